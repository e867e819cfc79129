// The raided device's write state (bd_raid.h).
#include "bd_raid.h"

#include "bd.h"
#include "cmd_ctx.h"
#include "fmm_log.h"
#include "plat/mem.h"
#include "qftl_access.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Builds and releases the write state of a raided device: two command contexts, two buffers, a
// stack of entries and optional attribute areas. The zeroed state is attached to dev->raid at
// once, and a failing step hands it to raid_free_state, which skips what was never obtained. Sizes
// come from the device's request, block and unit sizes, so these must be set first.
int raid_init_state(fmm_bdev *dev)
{
    auto *st = static_cast<raid_state *>(kzalloc(sizeof(raid_state), GFP_KERNEL));
    if (!st) return -ENOMEM;
    dev->raid = st;
    const u64 m = dev->max_io_size, b = dev->block_size, u = dev->dw_unit;
    const u32 tags[2] = {RAID_CC_TAG_A, RAID_CC_TAG_B};
    for (u32 i = 0; i < 2; i++) {
        if (alloc_cmd_ctx(dev->zone, tags[i], &st->cc[i])) goto fail;
        cmd_ctx_init(st->cc[i], 0, 16, nullptr, nullptr);
        cmd_ctx *cc = cmd_ctx_of(st->cc[i]);
        cc->io.bdev = &dev->cc;
        cc->fi = dev->fi;
        cmd_ctx_set_priv(st->cc[i], 0);
    }
    // Room for the largest request's blocks spread over whole units,
    // plus two sector-sized records per sector of it.
    st->buf_bytes[0] = (size_t)(((m + b) / b * (u / b) + 2 * m / 512) * b);
    st->buf_bytes[1] = (size_t)u;
    for (u32 i = 0; i < 2; i++)
        if (!(st->buf[i] = ncxcommon::tsr_alloc_vmkp(st->buf_bytes[i]))) goto fail;
    init_waitqueue_head(&st->stack.wq);
    // One entry per block of the largest request and one more: 1 MiB with a shift of 12 gives 257.
    st->stack.nent = (u32)(m >> dev->blk_bshift) + 1;
    st->stack.ent = static_cast<u64 *>(kzalloc(sizeof(u64) * st->stack.nent, GFP_KERNEL));
    if (!st->stack.ent) goto fail;
    // Without dattr_mode both pointers stay null, which kfree accepts.
    if (dev->dattr_mode) {
        st->attr[0] = kzalloc(RAID_ATTR_BYTES_A, GFP_KERNEL);
        st->attr[1] = kzalloc(RAID_ATTR_BYTES_B, GFP_KERNEL);
        if (!st->attr[0] || !st->attr[1]) goto fail;
    }
    st->ftl_stacks = qftl_get_raid_stacks(dev->fi);
    return 0;
fail:
    raid_free_state(dev, st);
    return -ENOMEM;
}

void raid_free_state(fmm_bdev *dev, raid_state *st)
{
    FMM_ASSERT(dev->raided);
    if (!st) return;
    kfree(st->attr[0]);
    kfree(st->attr[1]);
    kfree(st->stack.ent);
    for (u32 i = 0; i < 2; i++) {
        // Freeing needs the recorded size, so buf_bytes is set before the allocation.
        if (st->buf[i]) ncxcommon::tsr_free_vmkp(st->buf[i], st->buf_bytes[i]);
        if (st->cc[i]) put_cmd_ctx(st->cc[i], 0);
    }
    // Detached before the memory goes, so dev->raid does not point at freed state.
    if (dev->raid == st) dev->raid = nullptr;
    kfree(st);
}

} // namespace ncxv3
