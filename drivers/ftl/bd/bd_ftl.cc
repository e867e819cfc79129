// The full-FTL upgrade of a zone's device and the way back to limited,
// detached or stopping (bd_ftl.h).
#include "bd_ftl.h"
#include "btu_recon.h"

#include <cstring>

#include "bd_dnode.h"
#include "bd_dw.h"
#include "bd_raid.h"
#include "bd_read.h"
#include "bd_standin.h"
#include "bd_stats.h"
#include "bd_usb.h"
#include "btu_fseg.h"
#include "btu_full.h"
#include "fmm_log.h"
#include "ioctx.h"
#include "ncxv3.h"
#include "plat/mem.h"
#include "plat/sched.h"
#include "port_card.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "qns.h"
#include "sch_init.h"

namespace ncxv3
{

namespace
{
// Each log2 of the geometry: trailing zero bits, -1 for 0.
s32 lg(u64 v)
{
    return v ? __builtin_ctzll(v) : -1;
}

const char *serial_of(const fmm_bdev *dev)
{
    if (!dev->zone || !dev->zone->dev || !dev->zone->dev->card) return "";
    return dev->zone->dev->card->serial;
}

int realign_write_completion_callback(u64, u32, u32, u16 *)
{
    return 0;
}

void unregister_callbacks(ftl_instance *fi)
{
    qftl_unregister_read_retry_callback(fi);
    qftl_unregister_realign_callback(fi);
    qftl_unregister_resubmit_callback(fi);
    if (bbh_ctx *h = bbh_of(fi)) badblock_register_read_end_callback(h, nullptr);
}

void derive_geometry(fmm_bdev *dev)
{
    const u64 b = dev->block_size, w = dev->zp.wb_size;
    // The read block is a page stripe (ps_size); page_size is one column's
    // share of it, and the ECC is counted in read blocks.
    const u64 rb = dev->zp.ps_size ? dev->zp.ps_size : b;
    dev->blk_shift = (u32)lg(b / 512);
    dev->sect_mask = (1u << dev->blk_shift) - 1;
    dev->blk_bshift = (u32)lg(b);
    dev->unit_shift = (u32)lg(dev->sector_size / 512);
    dev->rb_per_blk = (u32)(b / rb);
    const u64 u = b > w ? b : w;
    dev->dw_unit = (u32)u;
    const u64 h = (u64)dev->ecc_rbs * rb;
    dev->ecc_blks = (u32)((h + b - 1) / b);
    dev->dw_usable = (u32)(dev->raided ? u - h - b : u - h);
    dev->dw_data_blks = (u32)((u / b) - dev->ecc_blks - (dev->raided ? 1 : 0));
}
} // namespace

int calculate_available_pools(fmm_bdev *dev)
{
    const u32 p = dev->zp.num_dus;
    u32 g = 0;
    for (u32 i = 0; i < p; i++) {
        u32 same = 0;
        for (u32 j = 0; j < p; j++)
            same += dev->zp.du[j].wrgrp == dev->zp.du[i].wrgrp;
        if (same > g) g = same;
    }
    if (!g) return 0;
    const s32 reserve = qftl_btu_can_do_spl_dw_and_sync_wr(dev->fi) ? 4 : 4 * (s32)g;
    const s32 e = ((s32)p - reserve - (s32)qftl_btu_num_erase_dus(dev->fi) - 3) / (s32)g;
    qftl_set_max_wr_pools(dev->fi, g);
    return e / 2 > 0 ? e / 2 : 0;
}

int bdev_rusage_cache_init(fmm_bdev *dev)
{
    dev->rusage = static_cast<bdev_rusage *>(kzalloc(sizeof(bdev_rusage), GFP_KERNEL));
    return dev->rusage ? 0 : -ENOMEM;
}

void bdev_rusage_cache_fini(fmm_bdev *dev)
{
    kfree(dev->rusage);
    dev->rusage = nullptr;
}

int post_attach_initializations(fmm_bdev *dev)
{
    // Sector-granular write contexts: how many, and their units.
    const u32 n = (u32)calculate_available_pools(dev) & 0xFF;
    dev->usb_ctxs = n ? n : 1;
    dev->usbs_per_wb = qftl_btu_usbs_per_wb(dev->fi);
    derive_geometry(dev);

    dev->cc.zone = dev->zone;
    dev->cc.fi = dev->fi;
    dev->cc.dbg = dev->dbg;
    dev->cc.hw_sector_size = dev->sector_size;
    dev->cc.stripe_ratio = 1;
    int rc = init_cmd_ctx(&dev->cc);
    if (rc) return rc;
    dev->max_io_size = dev->cc.max_io;
    os_queue_ops(dev);
    if (dev->raided && (rc = raid_init_state(dev))) goto undo;
    if (dev->sector_size != 512) {
        FMM_ERR(dev->dbg, "Bdev: Invalid sector_size or block_size or wb/rb sizes ");
        rc = -EINVAL;
        goto undo;
    }
    // A write's allocation record holds a fixed number of blocks: a block
    // size that would need more for the largest request is refused.
    if (!dev->block_size || dev->max_io_size / dev->block_size > DW_WR_MAX_BLKS) {
        FMM_ERR(dev->dbg, "Bdev: block size %u too small for I/O of %u bytes", dev->block_size,
                dev->max_io_size);
        rc = -EINVAL;
        goto undo;
    }
    if ((rc = bd_split_init(dev, dev->max_io_size))) goto undo;
    if ((rc = dw_aggr_init(dev))) {
        bd_split_deinit(dev);
        goto undo;
    }
    if ((rc = bdev_usb_init(dev))) {
        dw_aggr_shutdown(dev);
        bd_split_deinit(dev);
        goto undo;
    }
    if ((rc = bdev_init_dw_info(dev))) {
        bdev_usb_deinit(dev);
        dw_aggr_shutdown(dev);
        bd_split_deinit(dev);
        goto undo;
    }
    return 0;
undo:
    if (dev->raid) raid_free_state(dev, dev->raid);
    ndm_cleanup_io_structures(dev->zone);
    return rc;
}

void post_attach_deinitializations(fmm_bdev *dev)
{
    (void)dw_aggr_force_commit(dev, 0, 1, 1, 1);
    bdev_usb_deinit(dev);
    unregister_callbacks(dev->fi);
    qftl_unregister_force_commit_callback(dev->fi);
    bd_split_deinit(dev);
    bdev_deinit_dw_info(dev);
    dw_aggr_shutdown(dev);
    if (dev->raided) {
        raid_free_state(dev, dev->raid);
        ndm_set_zone_capability_mask(dev->zone, 0);
    }
    ndm_cleanup_io_structures(dev->zone);
}

namespace
{
// The data of a failed program lives in memory until the bad-block handler
// has written it elsewhere: the map saved on the way down must name the new
// place. A read-only instance writes nothing more (no data, log or map), so
// its copies cannot be moved and waiting for them is pointless: their loss
// is said at once, loudly, since those writes were acknowledged.
void wait_for_failed_programs(fmm_bdev *dev)
{
    constexpr int limit_ms = 10000;
    int ms = 0;
    while (wbl_wb_saved_count(dev->fi) && ms < limit_ms && !qftl_is_ro(dev->fi)) {
        msleep(1);
        ms++;
    }
    const u32 n = wbl_wb_saved_count(dev->fi);
    if (!n) return;
    if (qftl_is_ro(dev->fi))
        FMM_CRIT(dev->dbg,
                 "SN %s: CRITICAL. %u failed write buffers of acknowledged writes could not be "
                 "written again on the read-only partition ncx%s; their blocks read as failed "
                 "from now on\n",
                 serial_of(dev), n, dev->zp.name);
    else
        FMM_ERR(dev->dbg, "%u failed write buffers not written again after %d ms\n", n, ms);
}
} // namespace

int bdev_deinit_full_ftl(fmm_bdev *dev)
{
    ftl_instance *fi = dev->fi;
    (void)dw_aggr_force_commit(dev, 0, 1, 1, 1);
    wait_for_failed_programs(dev);
    // Open sector-granular write blocks are committed before the log
    // and the map are written for the last time.
    (void)usb_force_commit(dev, 0, 1, 1);
    usb_wait_service_idle(dev);
    if (qftl_get_dump_state(fi) & 0x10) return 0;
    unregister_callbacks(fi);
    qftl_deinit_write(fi);
    bdev_dump_data_nodes(dev);
    qftl_trigger_metalog_commit_and_sync(fi, 1, 1);
    qftl_map_dump(fi);
    wait_for_pending(dev);
    // No writer is left: the controllers go with the full FTL.
    if (dev->dw) dev->dw->rl_id = 0;
    if (dev->usb) dev->usb->rl_user = dev->usb->rl_sect = 0;
    qftl_deinit_full_ftl(fi);
    return 0;
}

void wait_for_pending(fmm_bdev *dev)
{
    // The contexts count their own releases; a release never runs ahead of
    // its allocation, so "ahead" is all there is to wait for.
    auto pending = [dev] {
        return atomic64_read(&dev->stats->nio_alloc) >
               (s64)__atomic_load_n(&dev->cc.nio_freed, __ATOMIC_ACQUIRE);
    };
    if (!pending()) return;
    FMM_LOG(dev->dbg, 3, 'E', 4, "Waiting for Pending IO to get cleared");
    // They differed a moment ago: the first sleep is due whatever a second
    // look would say.
    int ms = 0;
    do {
        msleep(1);
        ms++;
    } while (pending());
    FMM_LOG(dev->dbg, 3, 'E', 4, "Pending IO cleared (%d ms)", ms);
}

int upgrade_to_full_ftl(fmm_bdev *dev)
{
    const u32 st = READ_ONCE(dev->state);
    int rc = 0;
    bool attached = false, full = false;
    ftl_instance *fi = nullptr;
    if (st == FMM_BDEV_READY || st == FMM_BDEV_OFFLINE) {
        rc = -EINVAL;
        goto fail;
    }
    // The outstanding count is left alone: a refused request may still be
    // on its way out of the entry.
    {
        u64 bs = 0, ss = 0, ls = 0, abs = 0;
        u32 raid = 0, hdr = 0, spare = 0, rsv = 0, api = 0, dattr = 0;
        fi = qftl_init_basic_ftl(nullptr, dev->dbg, dev->zone, &dev->zp, &bs, &ss, &ls, &abs, &raid,
                                 &hdr, &spare, &rc, nullptr, nullptr, &rsv, &api, 33, &dattr);
        if (!fi) {
            if (!rc) rc = -EIO;
            goto fail;
        }
        dev->fi = fi;
        dev->block_size = (u32)bs;
        dev->sector_size = (u32)ss;
        dev->user_capacity = ls;
        dev->reserved_tail = rsv;
        dev->raided = raid;
        dev->ecc_rbs = hdr;
        dev->dattr_mode = dattr;
    }
    if (dev->sector_size != 512) {
        FMM_ERR(dev->dbg,
                "Platform does not support the configured sector size %d. Pls reconfigure the "
                "partition.",
                (int)dev->sector_size);
        rc = -EINVAL;
        goto undo;
    }
    if ((rc = post_attach_initializations(dev))) goto undo;
    attached = true;
    if ((rc = bdev_dump_init(dev, 4096))) goto undo;
    (void)bdev_read_data_nodes(dev, 0);
    {
        int reg_rl = 0, sect_rl = 0;
        if ((rc = qftl_init_full_ftl(fi, &dev->zp, &reg_rl, &sect_rl))) goto undo;
        full = true;
        // User writes pay the collector's share from here on; without the
        // ids they never drew on it and GC's pace waited on nothing.
        if (dev->dw) dev->dw->rl_id = reg_rl;
        if (dev->usb) {
            dev->usb->rl_user = reg_rl;
            dev->usb->rl_sect = sect_rl;
        }
    }
    if (!(qftl_get_dump_state(fi) & 0x10)) {
        if (bbh_ctx *h = bbh_of(fi)) badblock_register_read_end_callback(h, ioctx_end_read_cb);
        qftl_register_resubmit_callback(fi, ioctx_resubmit_read_cb, ioctx_resubmit_write_cb);
        qftl_register_realign_callback(fi, realign_write_completion_callback);
        qftl_register_force_commit_callback(fi, bdev_force_commit_cb, dev);
        qftl_register_read_retry_callback(fi, ioctx_read_retry_cb);
    }
    if ((rc = bdev_rusage_cache_init(dev))) goto undo;
    dev->media_changed = 1;
    WRITE_ONCE(dev->state, FMM_BDEV_READY);
    // The namespace metadata moves as namespace-0 commands, which only a
    // ready device with its write paths takes.
    if (qftl_drolm_sparse_enabled(fi) &&
        (rc = qns_add_one_ns0(dev, fi, dev->dbg, dev->zp.name, dev->user_capacity,
                              dev->max_io_size, dev->block_size))) {
        WRITE_ONCE(dev->state, st);
        bdev_rusage_cache_fini(dev);
        goto undo;
    }
    WRITE_ONCE(dev->bringup_rc, 0);
    if (dev->disk) set_disk_ro(dev->disk, qftl_is_ro(fi));
    FMM_INFO(
        dev->dbg, "SN %s: INFO. Started device ncx%s. Size %lld bytes", serial_of(dev),
        dev->zp.name,
        (long long)(qftl_drolm_sparse_enabled(fi) ? 0 : dev->user_capacity - dev->reserved_tail));
    return 0;

undo:
    if (full) {
        btu_fseg_deinit_thread(fi);
        (void)bdev_deinit_full_ftl(dev);
    }
    if (attached) post_attach_deinitializations(dev);
    bdev_dump_deinit(dev);
    qftl_deinit_basic_ftl(fi, &dev->zp, 0);
    dev->fi = nullptr;
fail:
    // A refused upgrade of a running device leaves its record as it was.
    if (st != FMM_BDEV_READY && st != FMM_BDEV_OFFLINE) WRITE_ONCE(dev->bringup_rc, rc);
    FMM_LOG(dev->dbg, 3, 'E', 4,
            "SN %s: CRITICAL. Partition ncx%s is in NOT READY state. Run ncx-diags and send the "
            "diagnostics archive to technical support.",
            serial_of(dev), dev->zp.name);
    return rc;
}

int downgrade_to_limited_ftl(fmm_bdev *dev, u32 state)
{
    if (dev->fi) wait_for_pending(dev);
    const u32 st = READ_ONCE(dev->state);
    if (st != FMM_BDEV_READY && st != FMM_BDEV_OFFLINE) return 0;
    // The disk leaves the host first: a limited zone answers no SCSI
    // command, and its slot is free for the disk the next upgrade adds. A
    // disk never added (or whose path was refused) has nothing to remove.
    int rc = dev->disk ? esx_del_gendisk(dev->disk) : 0;
    if (rc == -EBADF) rc = 0;
    if (rc && state != FMM_BDEV_STOPPING) return rc;
    // Saved while namespace-0 commands are still taken.
    if (dev->fi && qftl_drolm_sparse_enabled(dev->fi)) (void)qns_remove_one_ns0(dev);
    dev->media_changed = 1;
    WRITE_ONCE(dev->state, state);
    // The last request's end wakes no one short of stopping (the device
    // may be gone right after): look every tick, and say after the first
    // 500 that I/O is still out.
    u32 waited = 0;
    bool said = false;
    while (atomic_read(&dev->io_count) != 0) {
        (void)wait_event_timeout(dev->drain_wq, atomic_read(&dev->io_count) == 0, 1);
        if (!said && ++waited >= 500 && atomic_read(&dev->io_count) != 0) {
            FMM_ERR(dev->dbg, "Dev(ncx%s : %p) has num_outstanding_io(%d). Waiting to drain them",
                    dev->zp.name, (void *)dev, atomic_read(&dev->io_count));
            said = true;
        }
    }
    ftl_instance *fi = dev->fi;
    if (fi) {
        bdev_rusage_cache_fini(dev);
        btu_fseg_deinit_thread(fi);
        (void)bdev_deinit_full_ftl(dev);
        post_attach_deinitializations(dev);
        bdev_dump_deinit(dev);
        qftl_deinit_basic_ftl(fi, &dev->zp, 1);
        dev->fi = nullptr;
    }
    if (dev->disk) set_capacity(dev->disk, 0);
    return rc;
}

} // namespace ncxv3
