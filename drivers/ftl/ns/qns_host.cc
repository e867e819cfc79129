// The in-driver owner interface as the host program calls it.
#include "qns_host.h"

#include "plat/module.h"
#include "qns.h"

namespace ncxv3
{
static_assert(sizeof(qns_host_range) == sizeof(kr_record));
}

extern "C" PLAT_EXPORT int ncxv3_qns_host_owner(const char *dev_name, uint32_t nsid, uint32_t kind)
{
    if (!dev_name) return -EINVAL;
    ncxv3::fmm_bdev *b = ncxv3::qns_find_bdev(dev_name);
    return b ? ncxv3::qns_save_ns_owner(b, nsid, kind) : -ENODEV;
}
