// Stand-in for the sector-granular write path until it is built: it ends
// what reaches it with -EOPNOTSUPP and says so once, so a request the entry
// dispatched is never left hanging.
#include "bd.h"
#include "bd_read.h"
#include "fmm_log.h"

namespace ncxv3
{

namespace
{
u32 said;

void refuse(fmm_bdev *dev, ioctx *io, u32 bit, const char *path)
{
    if (!(__atomic_fetch_or(&said, bit, __ATOMIC_RELAXED) & bit))
        FMM_ERR(dev->dbg, "bdev: the %s path is not built: its requests fail (%d)", path,
                -EOPNOTSUPP);
    ioctx_end(dev, io, -EOPNOTSUPP);
}

int standin_usb_write(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64, u32, u64, u32, int)
{
    refuse(dev, io, 2, "sector-granular write");
    return 0;
}
} // namespace

bd_io_paths bd_paths = {do_read, standin_usb_write};

} // namespace ncxv3
