// Stand-in for the SCSI adapter until it is built: a major's adapter is a
// bare record, never registered with the storage stack, so the disks of a
// major stay targets without paths.
#include "bd_standin.h"
#include "plat/mem.h"

namespace ncxv3
{

namespace
{
struct standin_adapter {
    u32 unused;
};
} // namespace

void *vmk_scsi_adapter_alloc(void)
{
    return kzalloc(sizeof(standin_adapter), GFP_KERNEL);
}

void vmk_scsi_adapter_free(void *adapter)
{
    kfree(adapter);
}

int tsr_add_scsi_path(block_major_record *, u32)
{
    return 0;
}

int tsr_remove_scsi_path(block_major_record *, u32)
{
    return 0;
}

void ncxlnx_block_init_done(int) {}

} // namespace ncxv3
