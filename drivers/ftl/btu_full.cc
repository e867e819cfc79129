// The full stage of an instance: the segment services on top of the basic
// stage, the erase thread, the instance UUID; undone in reverse.
#include "btu_aseg.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/random.h"
#include "qftl_btu.h"

namespace ncxv3
{

namespace
{
enum full_step : u32 {
    FULL_FSEG = 1u << 0,
    FULL_ASEG = 1u << 1,
    FULL_PSEG = 1u << 2,
    FULL_ERASE = 1u << 3,
};

void full_undo(ftl_instance *fi, u32 steps)
{
    if (steps & FULL_ERASE) btu_fseg_deinit_thread(fi);
    if (steps & FULL_PSEG) btu_pseg_deinit(fi);
    if (steps & FULL_ASEG) btu_aseg_deinit2(fi);
    if (steps & FULL_FSEG) btu_fseg_deinit_ds(fi);
}

// Pools set in BLOCKED, among the instance's own.
u32 blocked_pools(const ftl_instance *fi)
{
    u32 n = 0;
    for (u32 p = 0; p < fi->pool_count; p++)
        n += (READ_ONCE(fi->bmap[PB_BLOCKED].w[p / 64]) >> (p % 64)) & 1;
    return n;
}

void draw_uuid(ftl_instance *fi)
{
    get_random_bytes(fi->uuid, sizeof(fi->uuid));
    fi->uuid[6] = (u8)((fi->uuid[6] & 0x0F) | 0x40);
    fi->uuid[8] = (u8)((fi->uuid[8] & 0x3F) | 0x80);
}
} // namespace

int qftl_init_full_ftl(ftl_instance *fi, ndm_zone_params *zp, void *, void *)
{
    u32 steps = 0;
    int rc;
    // The forward map is not built here yet: nothing to read back.
    fi->fmap_read_state = 1;
    if ((rc = btu_fseg_init_ds(fi))) {
        FMM_ERR(fi->dbg, "Unable to init free segment %d ", rc);
        goto fail;
    }
    steps |= FULL_FSEG;
    if ((rc = btu_aseg_init2(fi, zp))) {
        FMM_ERR(fi->dbg, "Unable to init the active segments %d ", rc);
        goto fail;
    }
    steps |= FULL_ASEG;
    if ((rc = btu_pseg_init(fi))) {
        FMM_ERR(fi->dbg, "Unable to init the PASSIVE segments %d ", rc);
        goto fail;
    }
    steps |= FULL_PSEG;
    btu_fseg_rdwl_update_thr(fi);
    if ((rc = btu_fseg_init_thread(fi))) goto fail;
    steps |= FULL_ERASE;
    draw_uuid(fi);
    // Enough free segments and few blocked dies before the writers start,
    // unless nothing is left to erase or the instance gave up.
    while (((u32)atomic_read(&fi->free_segs) < 5 * fi->pool_count || blocked_pools(fi) > 2) &&
           atomic_read(&fi->dirty_segs) && !btu_is_readonly(fi))
        msleep(5);
    WRITE_ONCE(fi->running, 1);
    check_gc_triggers(fi);
    fi->full_steps = steps;
    return 0;
fail:
    full_undo(fi, steps);
    return rc;
}

void qftl_deinit_write(ftl_instance *fi) { WRITE_ONCE(fi->running, 0); }

void qftl_deinit_full_ftl(ftl_instance *fi)
{
    // The erase thread was stopped by the caller first.
    full_undo(fi, fi->full_steps & ~FULL_ERASE);
    fi->full_steps = 0;
}

} // namespace ncxv3
