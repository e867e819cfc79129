// Segment references (btu_seg_ref.h).
#include "btu_seg_ref.h"

#include "fmm_log.h"
#include "plat/fault.h"
#include "qftl_access.h"

namespace ncxv3
{

namespace
{
u32 sects_per_blk(const ftl_instance *fi)
{
    return fi->sec_size && fi->blk_size > fi->sec_size ? fi->blk_size / fi->sec_size : 1;
}
} // namespace

void (*seg_ref_busy_hook)(ftl_instance *fi, u32 pbn);

int btu_get_seg_reference(ftl_instance *fi, u32 pbn, int n)
{
    // A reference refused outright (tests).
    if (plat::fault_hit("seg_ref")) return -EIO;
    segment_descriptor *sd = seg_of(fi, pbn);
    // Taken first: an erase that starts after the check below sees it.
    atomic_add(n, &sd->read_refs);
    spin_lock(&sd->lock);
    // The map's invalidations add to the count without the lock.
    const u32 type = sd->hdr.type, inv = __atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED);
    spin_unlock(&sd->lock);
    if ((type == SEG_TYPE_PASSIVE && inv >= fi->blks_per_seg) ||
        (type == SEG_TYPE_USB_PASSIVE && inv >= fi->blks_per_seg * sects_per_blk(fi))) {
        atomic_sub(n, &sd->read_refs);
        if (seg_ref_busy_hook) seg_ref_busy_hook(fi, pbn);
        return -EAGAIN;
    }
    return 0;
}

void btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n)
{
    FMM_ASSERT(atomic_sub_return(n, &seg_of(fi, pbn)->read_refs) >= 0);
}

int btu_read_seg_reference(ftl_instance *fi, u32 pbn)
{
    return atomic_read(&seg_of(fi, pbn)->read_refs);
}

void btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n)
{
    atomic_add(n, &seg_of(fi, pbn)->bb_refs);
}

void btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n)
{
    FMM_ASSERT(atomic_sub_return(n, &seg_of(fi, pbn)->bb_refs) >= 0);
}

int btu_read_seg_bb_reference(ftl_instance *fi, u32 pbn)
{
    return atomic_read(&seg_of(fi, pbn)->bb_refs);
}

} // namespace ncxv3
