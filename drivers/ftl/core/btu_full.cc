// The full stage of an instance: the forward map, the segment services on
// top of the basic stage, the start-up repairs (word lines an unclean stop
// left open, dies that failed while the card was off), the threads, the
// registers, a pending rebuild, the instance UUID; undone in reverse. Also
// the writers' waits for space and the map-dump forwards.
#include <cstdio>

#include "btu_aseg.h"
#include "btu_die.h"
#include "btu_dump.h"
#include "btu_full.h"
#include "btu_report.h"
#include "btu_segh.h"
#include "btu_trans.h"
#include "btu_usb.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "nio.h"
#include "plat/random.h"
#include "qftl_btu.h"
#include "wbcache.h"

namespace ncxv3
{

int (*ftl_fixup_submit_override)(nio *io);

namespace
{
// What the bring-up started, so that a failure undoes exactly that.
enum full_step : u32 {
    FULL_FSEG = 1u << 0,
    FULL_ASEG = 1u << 1,
    FULL_PSEG = 1u << 2,
    FULL_USB = 1u << 3,
    FULL_GC_DS = 1u << 4,
    FULL_ERASE = 1u << 5,
    FULL_MTLOG = 1u << 6,
    FULL_MTLOG_GC = 1u << 7,
    FULL_ALT2 = 1u << 8,
    FULL_GC_THREAD = 1u << 9,
    FULL_BBH_THREAD = 1u << 10,
    FULL_HA = 1u << 11,
    FULL_REPORT = 1u << 12,
};

// Die failures log under category 0x2, rebuild under 0x80.
#define FTL_CAT_DIE 0x2
#define FTL_CAT_REBUILD 0x80

// The wait bounds: the checks, and the time they stand for, whichever
// comes first (a sleep may run long).
#define ERASE_WAIT_CHECKS 300002u
#define ERASE_WAIT_MS 300002u
#define BLOCKED_WAIT_CHECKS 2002u
#define BLOCKED_WAIT_MS 2002u

void full_undo(ftl_instance *fi, u32 steps)
{
    if (steps & FULL_REPORT) btu_report_deinit(fi);
    if (steps & FULL_HA) btu_ha_deinit(fi);
    if (steps & FULL_BBH_THREAD) badblock_handler_deinit_thread(fi);
    if (steps & FULL_GC_THREAD) btu_gc_deinit_thread(fi);
    if (steps & FULL_ALT2) btu_alt_seg_deinit2(fi);
    if (steps & FULL_MTLOG_GC) btu_mtlog_gc_deinit_thread(fi);
    if (steps & FULL_MTLOG) btu_mtlog_deinit_thread(fi);
    if (steps & FULL_ERASE) btu_fseg_deinit_thread(fi);
    if (steps & FULL_GC_DS) btu_gc_deinit_ds(fi);
    if (steps & FULL_USB) btu_usb_deinit_scan(fi);
    if (steps & FULL_PSEG) btu_pseg_deinit(fi);
    if (steps & FULL_ASEG) btu_aseg_deinit2(fi);
    if (steps & FULL_FSEG) btu_fseg_deinit_ds(fi);
}

void draw_uuid(ftl_instance *fi)
{
    get_random_bytes(fi->uuid, sizeof(fi->uuid));
    fi->uuid[6] = (u8)((fi->uuid[6] & 0x0F) | 0x40);
    fi->uuid[8] = (u8)((fi->uuid[8] & 0x3F) | 0x80);
}

// A stall that lasted too long: read-only, unless something else already
// made it so.
void stalled(ftl_instance *fi, const char *fmt, int count)
{
    char why[80];
    snprintf(why, sizeof(why), fmt, count);
    btu_set_readonly(fi, why);
}

// ---- the word-line fix-up of an unclean start

// Recorded write block and bad-column mask of (DU, target, erase block).
u32 fixup_index(const ftl_instance *fi, u32 du, u32 target, u32 eb)
{
    return (du * 2 + target) * fi->ebs_per_seg + eb;
}

// Entries -9 to -2 of the reverse map are no data.
bool holds_data(u64 entry)
{
    const s64 v = (s64)entry;
    return v < -9 || v > -2;
}

// Reads the target segment's reverse map and records, per erase block, the
// last write block holding data and the block's bad columns.
int fixup_record(ftl_instance *fi, u32 du, u32 target, u32 seg, u64 *lbns, u32 *aux)
{
    wl_fixup_targets *fx = fi->fixup;
    int rc = btu_rmap_read(fi, seg * fi->blks_per_seg, fi->blks_per_seg, aux, lbns, nullptr,
                           nullptr);
    if (rc) {
        if (!btu_is_readonly(fi)) stalled(fi, "RMAP read failed during EU-fixup with ret %d", rc);
        FMM_ERR(fi->dbg, "error reading RMAP for EU-fixup of segment %u, ret %d\n", seg, rc);
        return rc < 0 ? rc : -EINVAL;
    }
    // The map refuses a segment outside the zone.
    FMM_ASSERT(seg < fi->total_segs);
    const segment_descriptor *sd = &fi->segs[seg];
    // The blocks past these hold the write block's ECC.
    const u32 looked = fi->blks_per_wb > fi->wb_hdr_blks ? fi->blks_per_wb - fi->wb_hdr_blks : 0;
    for (u32 e = 0; e < fi->ebs_per_seg; e++) {
        const u32 i = fixup_index(fi, du, target, e);
        fx->wbs[i] = 0;
        fx->col_masks[i] = 0;
        int open = -1;
        for (int w = (int)fi->wbs_per_eb - 1; w >= 0 && open < 0; w--) {
            const u64 *blk = lbns + (u64)(e * fi->wbs_per_eb + (u32)w) * fi->blks_per_wb;
            for (u32 b = 0; b < looked; b++)
                if (holds_data(blk[b])) {
                    open = w;
                    break;
                }
        }
        if (open < 0) continue;
        fx->wbs[i] = sd->hdr.first_wb + e * fi->wbs_per_eb + (u32)open;
        const u64 off = (u64)sd->hdr.first_wb * fi->wb_size + (u64)e * fi->eb_size;
        bb_check_result bb{};
        const int bad = ndm_block_is_bad(fi->zone, off, fi->eb_size, &bb);
        FMM_ASSERT(bad >= 0);
        fx->col_masks[i] = bb.bad_columns;
        if (__builtin_popcount(bb.bad_columns) > 1)
            FMM_INFO(fi->dbg, "EU-fixup: unusable EB found at segment %u, eb %u, offset %llu, colmask %x\n",
                     seg, e, (unsigned long long)off, bb.bad_columns);
    }
    return 0;
}

// One read nio per erase-block index and target, a unit per DU with a
// recorded write block: the scheduler programs what its caches held.
int fixup_submit(ftl_instance *fi, nio *io, u32 target)
{
    const wl_fixup_targets *fx = fi->fixup;
    io->euc_type = target ? WLC_TAG(WLC_GC) : WLC_TAG(WLC_DATA);
    for (u32 e = 0; e < fi->ebs_per_seg; e++) {
        s32 n = 0;
        for (u32 du = 0; du < fi->pool_count; du++) {
            const u32 i = fixup_index(fi, du, target, e);
            if (!fx->wbs[i]) continue;
            iounit *u = &io->iounits[n];
            u->iodesc = &io->iodescs[n];
            u->iodesc->buf = 0;
            u->iodesc->len = fi->blk_size;
            u->offset = (u64)fx->wbs[i] * fi->wb_size;
            u->len = fi->blk_size;
            u->flags = fx->col_masks[i] ? IOU_F_SKIP_SLICES : 0;
            u->skip_slice_mask[0] = u->skip_slice_mask[1] = fx->col_masks[i];
            n++;
        }
        if (!n) continue;
        io->cnt = n;
        const int rc =
            ftl_fixup_submit_override ? ftl_fixup_submit_override(io) : ndm_submit_io(io, nullptr);
        if (rc) {
            FMM_ERR(fi->dbg, "nio failed at seg_type %u, wb %u, ret %d\n", target, e, rc);
            return rc;
        }
    }
    return 0;
}

int eu_fixup(ftl_instance *fi)
{
    wl_fixup_targets *fx = fi->fixup;
    FMM_ASSERT(fx && fx->targets && fx->wbs && fx->col_masks);
    WRITE_ONCE(fx->stabilised, 1u);
    // A segment's reverse map is its erase blocks' write blocks in order.
    FMM_ASSERT((u64)fi->ebs_per_seg * fi->wbs_per_eb * fi->blks_per_wb <= fi->blks_per_seg);
    const u32 pools = fi->pool_count;
    auto *lbns = static_cast<u64 *>(kcalloc(fi->blks_per_seg, sizeof(u64), GFP_KERNEL));
    auto *aux = static_cast<u32 *>(kcalloc(fi->blks_per_seg, sizeof(u32), GFP_KERNEL));
    nio *io = nullptr;
    iorp rp{};
    rp.op = NIO_READ;
    rp.num_iounits = (s32)pools;
    rp.num_bufs = (s32)pools;
    int rc = -ENOMEM;
    if (!lbns || !aux || ndm_get_early_io(fi->zone, &rp, &io)) goto out;
    io->flags = NIO_F_EU_FIXUP_ONLY;
    rc = 0;
    for (u32 du = 0; du < pools && !rc; du++)
        for (u32 t = 0; t < 2 && !rc; t++) {
            const u32 seg = fx->targets[du * 3 + t];
            if (seg) rc = fixup_record(fi, du, t, seg, lbns, aux);
        }
    for (u32 t = 0; t < 2 && !rc; t++)
        rc = fixup_submit(fi, io, t);
out:
    if (io) ndm_put_early_io(io);
    kfree(aux);
    kfree(lbns);
    return rc;
}

// Start-up pass over the columns that failed while the card was off.
int bad_dies_at_start(ftl_instance *fi)
{
    for (u32 du = 0; du < fi->pool_count && du < FTL_MAX_POOLS; du++) {
        if (!(fi->du[du].flag & 1)) continue;
        for (u32 c = 0; c < fi->slices && c < 16; c++) {
            if (!(fi->du[du].degraded_cols & (1u << c))) continue;
            const int rc = btu_process_bad_sch(fi, du, 1u << c, 0);
            if (rc) {
                FMM_LOG(fi->dbg, 3, 'E', FTL_CAT_DIE, "Marking free segs bad for bad DU %d failed\n",
                        (int)du);
                return rc;
            }
        }
    }
    return 0;
}

// A pending rebuild: started and waited for, or the bring-up's end.
int start_rebuild(ftl_instance *fi)
{
    FMM_ASSERT(!fi->rebuild_multi);
    int rc = -EIO;
    if (fi->raid && !fi->rebuild_meta_failed) {
        rc = btu_rebuild_data_trigger(fi);
        btu_rebuild_wait_for_init(fi);
        if (!rc) return 0;
    }
    FMM_LOG(fi->dbg, 3, 'E', FTL_CAT_REBUILD,
            "Rebuild: failed (%d). Segments that need rebuilding %d; raid-enabled %d; multi slice "
            "failure %d; metadata rebuild failed %d\n",
            rc, (int)btu_rebuild_segs_pending(fi), (int)fi->raid, (int)fi->rebuild_multi,
            (int)fi->rebuild_meta_failed);
    return rc;
}

bool writers_may_start(const ftl_instance *fi)
{
    return (u32)atomic_read(&fi->free_segs) >= 5 * fi->pool_count && btu_num_du_blocked(fi) <= 2;
}
} // namespace

u32 btu_num_du_blocked(const ftl_instance *fi)
{
    if (!READ_ONCE(fi->aseg)) return 0;
    u32 n = 0;
    for (u32 p = 0; p < fi->pool_count && p < FTL_MAX_POOLS; p++)
        n += (READ_ONCE(fi->bmap[PB_BLOCKED].w[p / 64]) >> (p % 64)) & 1;
    return n;
}

// Both waits look before they read the clock: every write asks, and
// almost every time there is nothing to wait for.
int qftl_btu_wait_for_erase(ftl_instance *fi)
{
    if ((u32)atomic_read(&fi->free_segs) >= 4 * fi->pool_count) return 0;
    const unsigned long end = jiffies + msecs_to_jiffies(ERASE_WAIT_MS);
    for (u32 i = 0; i < ERASE_WAIT_CHECKS && !time_after(jiffies, end); i++) {
        if ((u32)atomic_read(&fi->free_segs) >= 4 * fi->pool_count) return 0;
        if (btu_is_readonly(fi)) return -EROFS;
        if (READ_ONCE(fi->running) == 1) check_gc_sos_triggers(fi, 0, 1);
        msleep(1);
    }
    if (!btu_is_readonly(fi))
        stalled(fi, "Not enough free segemnts for too long %d", atomic_read(&fi->free_segs));
    return -EROFS;
}

int qftl_btu_wait_for_blocked_du(ftl_instance *fi)
{
    if (btu_num_du_blocked(fi) <= 3) return 0;
    const unsigned long end = jiffies + msecs_to_jiffies(BLOCKED_WAIT_MS);
    for (u32 i = 0; i < BLOCKED_WAIT_CHECKS && !time_after(jiffies, end); i++) {
        if (btu_num_du_blocked(fi) <= 3) return 0;
        if (btu_is_readonly(fi)) return -EROFS;
        msleep(1);
    }
    if (!btu_is_readonly(fi)) stalled(fi, "Too many errors %d", (int)btu_num_du_blocked(fi));
    return -EROFS;
}

int qftl_init_full_ftl(ftl_instance *fi, ndm_zone_params *zp, void *gc_arg1, void *gc_arg2)
{
    u32 steps = 0;
    int rc;
    // 1
    if ((rc = btu_trans_build_fmap(fi, zp))) return rc;
    WRITE_ONCE(fi->fmap_read_state, 1);
    // 2-4
    if ((rc = btu_fseg_init_ds(fi))) {
        FMM_ERR(fi->dbg, "Unable to init free segment %d \n", rc);
        goto fail;
    }
    steps |= FULL_FSEG;
    if ((rc = btu_aseg_init2(fi, zp))) {
        FMM_ERR(fi->dbg, "Unable to init the active segments %d \n", rc);
        goto fail;
    }
    steps |= FULL_ASEG;
    if ((rc = btu_pseg_init(fi))) {
        FMM_ERR(fi->dbg, "Unable to init the PASSIVE segments %d \n", rc);
        goto fail;
    }
    steps |= FULL_PSEG;
    // 5: the read-disturb state belongs to the basic stage from here on; a
    // failed attempt on this instance may have left it.
    if (!fi->mod[FTL_MOD_RDWL] && (rc = btu_rdwl_init(fi, zp))) goto fail;
    btu_fseg_rdwl_update_thr(fi);
    btu_segh_rdwl_update_cnt(fi);
    // 6-7
    if ((rc = btu_usb_init_scan(fi))) goto fail;
    steps |= FULL_USB;
    // The collapse thread may mark the state read-only meanwhile.
    if (btu_wl_fixup_wanted(fi) && (rc = eu_fixup(fi))) goto fail;
    // 8-9
    if ((rc = btu_gc_init_ds(fi, gc_arg1, gc_arg2, zp))) {
        FMM_ERR(fi->dbg, "Unable to init GC %d\n", rc);
        goto fail;
    }
    steps |= FULL_GC_DS;
    if ((rc = btu_fseg_init_thread(fi))) goto fail;
    steps |= FULL_ERASE;
    // 10
    sema_init(&fi->die_sem, 1);
    if ((rc = bad_dies_at_start(fi))) goto fail;
    // 11-15
    if ((rc = btu_mtlog_init_thread(fi))) goto fail;
    steps |= FULL_MTLOG;
    if ((rc = btu_mtlog_gc_init_thread(fi))) goto fail;
    steps |= FULL_MTLOG_GC;
    if (fi->alt_enabled) {
        if ((rc = btu_alt_seg_init2(fi))) {
            FMM_ERR(fi->dbg, "Unable to init the spare segments %d %d \n", 2, rc);
            goto fail;
        }
        steps |= FULL_ALT2;
    }
    if ((rc = btu_gc_init_thread(fi))) goto fail;
    steps |= FULL_GC_THREAD;
    if ((rc = badblock_handler_init_thread(fi))) {
        FMM_ERR(fi->dbg, "Unable to init badblock handler %d\n", rc);
        goto fail;
    }
    steps |= FULL_BBH_THREAD;
    // The HA scratch buffers come with every full instance.
    if ((rc = btu_ha_init(fi))) goto fail;
    steps |= FULL_HA;
    // 16
    if ((rc = btu_report_init(fi))) goto fail;
    steps |= FULL_REPORT;
    // 17
    if ((btu_state(fi) & FTL_ST_REBUILD) && (rc = start_rebuild(fi))) goto fail;
    // 18-19: enough free segments and few blocked pools before the writers
    // start, unless nothing is left to erase or the instance gave up; a
    // stall as long as the writers' own wait allows makes it read-only.
    draw_uuid(fi);
    {
        const unsigned long end = jiffies + msecs_to_jiffies(ERASE_WAIT_MS);
        u32 i = 0;
        while (!writers_may_start(fi) && atomic_read(&fi->dirty_segs) && !btu_is_readonly(fi)) {
            if (i++ == ERASE_WAIT_CHECKS || time_after(jiffies, end)) {
                stalled(fi, "Not enough free segemnts for too long %d",
                        atomic_read(&fi->free_segs));
                break;
            }
            msleep(5);
        }
    }
    // 20
    fi->full_steps = steps;
    WRITE_ONCE(fi->running, 1);
    check_gc_triggers(fi);
    return 0;
fail:
    full_undo(fi, steps);
    return rc;
}

void qftl_deinit_write(ftl_instance *fi)
{
    btu_trans_map_dump_set_state(fi, 0);
    WRITE_ONCE(fi->running, 0);
    btu_rebuilders_exit(fi);
    btu_ha_deinit(fi);
    if (fi->full_steps & FULL_BBH_THREAD) badblock_handler_deinit_thread(fi);
    if (fi->full_steps & FULL_GC_THREAD) btu_gc_deinit_thread(fi);
    fi->full_steps &= ~(FULL_HA | FULL_BBH_THREAD | FULL_GC_THREAD);
}

void qftl_deinit_full_ftl(ftl_instance *fi)
{
    const u32 steps = fi->full_steps;
    if (steps & FULL_REPORT) btu_report_deinit(fi);
    btu_ha_deinit(fi);
    if (steps & FULL_ALT2) btu_alt_seg_deinit2(fi);
    if (steps & FULL_MTLOG_GC) btu_mtlog_gc_deinit_thread(fi);
    if (steps & FULL_MTLOG) btu_mtlog_deinit_thread(fi);
    if (fi->zone) {
        ndm_wait_for_early_io(fi->zone);
        ndm_stabilize_wl_ctx(fi->zone);
    }
    // The erase thread was stopped by the caller first.
    full_undo(fi, steps & (FULL_GC_DS | FULL_USB | FULL_PSEG | FULL_ASEG | FULL_FSEG));
    fi->full_steps = 0;
}

// ---- the map dump
void qftl_map_dump(ftl_instance *fi) { btu_paging_dump_map_nodes(fi); }
void qftl_set_dump_state(ftl_instance *fi, u32 state) { btu_trans_map_dump_set_state(fi, state); }
u32 qftl_get_dump_state(ftl_instance *fi) { return btu_trans_map_dump_read_state(fi); }
u32 qftl_map_start(ftl_instance *fi) { return btu_trans_map_start(fi); }
u32 qftl_map_end(ftl_instance *fi) { return btu_trans_map_end(fi); }
int qftl_add_data_node(ftl_instance *fi, u32 index, const void *node, int)
{
    return btu_trans_add_data_node(fi, index, node);
}
void *qftl_get_data_node(ftl_instance *fi, u32 index) { return btu_trans_get_data_node(fi, index); }
void qftl_max_nodes(ftl_instance *fi, u32 *data_nodes, u32 *map_nodes)
{
    btu_trans_max_nodes(fi, data_nodes, map_nodes);
}
u32 qftl_node_size(ftl_instance *fi) { return btu_trans_node_size(fi); }
void qftl_trigger_metalog_commit_and_sync(ftl_instance *fi, int commit, int wait)
{
    btu_initiate_metalog_retention(fi, commit, wait);
}

} // namespace ncxv3
