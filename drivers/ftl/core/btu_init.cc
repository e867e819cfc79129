// The FTL instance of a zone: its basic bring-up (geometry from the zone,
// the superblock, every module's data structures, no thread) and its
// tear-down, and the DATA and GC word-line filler records.
#include <cstring>

#include "fmm_log.h"
#include "btu_report.h"
#include "btu_mseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "btu_usb.h"
#include "ftl_parity.h"
#include "ftl_standin.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "port_card.h"
#include "qftl_btu.h"

namespace ncxv3
{

// Builds and frees an instance as a ladder of steps. qftl_init_basic_ftl allocates it zeroed, has
// ftl_fill_from_zone check and copy the geometry, then runs the modules' init calls in a fixed
// order and sets a bit in up_steps once a step has succeeded. unwind reads those bits both for a
// failed bring-up and for the tear-down, and ends by freeing the instance. The state word is
// changed under state_lock with atomic operations, because btu_is_readonly loads it without the
// lock.
u32 meta_copies = 1;

// The rebuild messages carry category 0x80.
#define FTL_CAT_REBUILD 0x80
#define FTL_LOG_REBUILD(fi, sev, letter, fmt, ...)                                                 \
    FMM_LOG((fi)->dbg, sev, letter, FTL_CAT_REBUILD, fmt, ##__VA_ARGS__)

// DATTR2 wins when both bits are set. Step 19 of the bring-up uses the same precedence for the
// capability mask, so change the two together.
u32 ftl_dattr_type(u64 f)
{
    return (f & FTL_FEAT_DATTR2) ? 2 : (f & FTL_FEAT_DATTR1) ? 1 : 0;
}

// Needs slices, wb_size and wb_hdr_size to be set already. With 6 columns and a payload of 61440
// bytes it gives 3 copies of 20480 bytes, 320 records each, and 2 map copies.
void ftl_copy_geometry(ftl_instance *fi)
{
    const u32 payload = fi->wb_size - fi->wb_hdr_size;
    if (fi->slices <= 8) {
        fi->copy_count = fi->slices / 2;
        // A single column gives a copy count of 0; the test avoids the division and leaves size
        // and records at 0 too.
        fi->copy_size = fi->copy_count ? payload / fi->copy_count : 0;
        fi->copy_records = fi->copy_size / 64;
        // Half the columns, capped at 2: 3 columns give 1, 4 give 2, and 6 give 2 instead of 3.
        fi->map_copies = fi->slices >= 5 ? 2 : fi->slices / 2;
    } else {
        fi->copy_count = 4;
        fi->copy_size = payload / 4;
        // Same value as copy_size / 64, since dividing by 4 and then by 64 rounds down like
        // dividing by 256.
        fi->copy_records = payload / 256;
        fi->map_copies = 2;
    }
    // Taken from the global at this moment; a later change to the global does not reach an
    // instance already filled.
    fi->meta_copies = meta_copies;
}

// A relaxed load without the lock, cheap enough for wait loops. It tells only whether the bit is
// set and orders no other memory access.
bool btu_is_readonly(const ftl_instance *fi)
{
    return __atomic_load_n(&fi->state, __ATOMIC_RELAXED) & FTL_ST_READONLY;
}

// Only the caller that first sets the bit logs its reason. Later callers return silently, so the
// log keeps the original cause.
void btu_set_readonly(ftl_instance *fi, const char *reason)
{
    unsigned long flags;
    spin_lock_irqsave(&fi->state_lock, flags);
    // Test and set sit under one hold of the lock; otherwise two racing callers could both find
    // the bit clear and both log.
    const bool first = !(fi->state & FTL_ST_READONLY);
    __atomic_or_fetch(&fi->state, FTL_ST_READONLY, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fi->state_lock, flags);
    // Logging waits until the lock is dropped and interrupts are restored.
    if (!first) return;
    FMM_CRIT(fi->dbg,
             "SN %s: CRITICAL. Partition ncx%s is in READ-ONLY state. Run ncx-diags and send the "
             "diagnostics archive to technical support. Extra information follows:\n",
             fi->serial, fi->name);
    FMM_CRIT(fi->dbg, "%s\n", reason);
}

// Zero and negative values pass through unchanged. Positive verdicts become errors: 2 gives
// -EINVAL, while 3 and any other give -EIO.
int btu_super_verdict_errno(ftl_instance *fi, int verdict)
{
    if (verdict <= 0) return verdict;
    const int rc = verdict == 2 ? -EINVAL : -EIO;
    FMM_ERR(fi->dbg, "Superblock load verdict %d (%s): error %d\n", verdict,
            verdict == 2 ? "format version mismatch"
                         : verdict == 3 ? "physical properties changed" : "unknown",
            rc);
    return rc;
}

namespace
{
// Adds bits and never clears any. It takes the same lock as btu_set_readonly, so its test for the
// first caller stays exact.
void state_set(ftl_instance *fi, u32 bits)
{
    unsigned long flags;
    spin_lock_irqsave(&fi->state_lock, flags);
    __atomic_or_fetch(&fi->state, bits, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fi->state_lock, flags);
}

// DATA and GC fillers: a 4-byte pattern over one unit (a read block over
// half the columns), repeated unit by unit.
void fill_pattern(ftl_instance *fi, void *buf, u32 len, u32 word)
{
    memset(buf, 0, len);
    const u8 half = (u8)(fi->slices / 2);
    FMM_ASSERT(half);
    // With 8 columns and a read block of 32768 bytes, half is 4 and the unit 8192 bytes. An even
    // column count makes the unit exactly two columns' share of the read block.
    const u32 unit = fi->rb_size / half;
    FMM_ASSERT(unit && unit % 4 == 0);
    FMM_ASSERT(fi->rb_size && len % fi->rb_size == 0);
    u8 *p = static_cast<u8 *>(buf);
    // Bytes are laid out low byte first by hand, so the pattern in the buffer does not depend on
    // the host's byte order.
    const u8 b[4] = {(u8)word, (u8)(word >> 8), (u8)(word >> 16), (u8)(word >> 24)};
    for (u32 o = 0; o < unit; o += 4)
        memcpy(p + o, b, 4);
    // Copies the first unit over the rest. The last copy is clipped, because an odd column count
    // can leave a unit that does not divide the length evenly.
    for (u32 o = unit; o < len; o += unit)
        memcpy(p + o, p, len - o < unit ? len - o : unit);
}

struct wlc_def {
    wl_fill_fn fill;
    u32 flag;
};
// Indexed by type number: wl_context_init takes entry t for type t, so the order here must follow
// the WLC_ constants. The flag goes into both flag entries of the slot.
const wlc_def wlc_defs[WLC_TYPES] = {
    {wl_ctx_fill_template_data, 1},     {wl_ctx_fill_template_usb, 1},
    {wl_ctx_fill_template_gc, 1},       {wl_ctx_fill_template_mtlog, 0},
    {wl_ctx_fill_template_rmap_l0, 0},  {wl_ctx_fill_template_rmap_l1, 0},
    {wl_ctx_fill_template_segh, 0},
};

int wlc_info_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    return ftl_wlc_info_show(m, reg, iter);
}

} // namespace

// Step 18: the template table, the scheduler's types filled, the contexts
// attached and the fix-up targets; undoes its own part on failure.
int wl_context_init(ftl_instance *fi)
{
    auto *tab = static_cast<wl_ctx_template_table *>(kzalloc(sizeof(wl_ctx_template_table), GFP_KERNEL));
    if (!tab) return -ENOMEM;
    wl_ctx_type *types = nullptr;
    int rc = ndm_alloc_wl_ctx_types(fi->zone, &types, WLC_TYPES);
    if (rc) {
        kfree(tab);
        return rc;
    }
    // From here on wl_context_types_deinit can do the clean-up; it returns at once while this
    // pointer is null, which is why the failure above frees the table by hand.
    fi->wlc_table = tab;
    for (u32 t = 0; t < WLC_TYPES; t++) {
        wl_ctx_template_slot &s = tab->slot[t];
        s.type = &types[t];
        s.fill = wlc_defs[t].fill;
        s.type_id = t;
        s.flag[0] = s.flag[1] = wlc_defs[t].flag;
    }
    // A second loop, so that all slots are complete before the first fill function runs with the
    // instance in hand.
    for (u32 t = 0; t < WLC_TYPES; t++) {
        wl_ctx_template_slot &s = tab->slot[t];
        s.fill(fi, reinterpret_cast<void *>(s.type->host), (u32)s.type->len);
    }
    rc = ndm_alloc_wl_ctx(fi->zone);
    if (rc) {
        wl_context_types_deinit(fi);
        return rc;
    }
    auto *fx = static_cast<wl_fixup_targets *>(kzalloc(sizeof(wl_fixup_targets), GFP_KERNEL));
    // One entry per pool, target (DATA or GC) and erase block, matching fixup_index in the full
    // stage. With 4 pools and 8 erase blocks per segment that is 64 entries: 256 bytes of write
    // blocks and 128 bytes of column masks.
    const size_t n = (size_t)fi->pool_count * fi->ebs_per_seg * 2;
    if (fx) {
        // Three 4-byte segment numbers per pool; the fix-up reads entries du * 3 + 0 and du * 3 +
        // 1.
        fx->targets = static_cast<u32 *>(kzalloc((size_t)fi->pool_count * 12, GFP_KERNEL));
        fx->wbs = static_cast<u32 *>(kzalloc(n * 4, GFP_KERNEL));
        fx->col_masks = static_cast<u16 *>(kzalloc(n * 2, GFP_KERNEL));
    }
    // Stored before the check, even if null or partly allocated, so the deinit below can free
    // whatever was obtained.
    fi->fixup = fx;
    if (!fx || !fx->targets || !fx->wbs || !fx->col_masks) {
        wl_context_fixup_targets_deinit(fi);
        wl_context_types_deinit(fi);
        return -ENOMEM;
    }
    return 0;
}

namespace
{
// The undo list, latest step first: a failed bring-up runs it from where it
// got to, the tear-down runs all of it.
void unwind(ftl_instance *fi, ndm_zone_params *, int clean, bool teardown)
{
    const u32 up = fi->up_steps;
    // The register's show callback is given this instance, so it goes before the structures behind
    // it are freed.
    if (up & FTL_UP_WLC_REG) ncxcommon::cleanup_some_registers2(&fi->reg_wlc_info, 1);
    if (up & FTL_UP_BBH) badblock_handler_deinit_ds(fi);
    if (up & FTL_UP_NS) btu_ns_deinit(fi);
    if (up & FTL_UP_MTLOG) btu_mtlog_deinit_ds(fi, teardown ? 1 : 0);
    if (up & FTL_UP_RMAP) btu_rmap_deinit(fi);
    if (up & FTL_UP_TRANS) btu_trans_deinit(fi);
    if (teardown) {
        if (up & FTL_UP_ALT) btu_alt_seg_deinit1(fi);
        // The caller's clean value matters only here; a failed bring-up passes 0 instead.
        if (up & FTL_UP_SEG) btu_seg_deinit(fi, clean);
        // This state has no bit in up_steps: qftl_init_full_ftl creates it and leaves it in place
        // when it fails, so the module pointer tells whether there is anything to free.
        if (fi->mod[FTL_MOD_RDWL]) btu_rdwl_deinit(fi);
    } else {
        if (up & FTL_UP_SEG) btu_seg_deinit(fi, 0);
        if (up & FTL_UP_ALT) btu_alt_seg_deinit1(fi);
    }
    if (up & FTL_UP_ASEG) btu_aseg_deinit1(fi);
    // Without RAID, step 19 set the mask to 0 already, so there is nothing to reset.
    if ((up & FTL_UP_CAPMASK) && fi->raid) ndm_set_zone_capability_mask(fi->zone, 0);
    if (up & FTL_UP_WLC) {
        wl_context_fixup_targets_deinit(fi);
        wl_context_types_deinit(fi);
    }
    if (up & FTL_UP_SUPER) btu_super_deinit(fi);
    if (up & FTL_UP_REBUILD) btu_rebuild_deinit(fi);
    if (up & FTL_UP_RAID5) raid_5_fini(static_cast<raid5_work_bufs *>(fi->raid_stacks));
    // Opened as the first step and so closed last, after the modules that may still use the zone's
    // metadata path.
    if (up & FTL_UP_FLASH) ftl_flash_close(fi);
    // The instance is gone after this, so messages that need its name must be logged before the
    // jump to the failure path.
    kfree(fi);
}

u64 time_of_day_seconds()
{
    struct timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec;
}
} // namespace

void wl_ctx_fill_template_data(ftl_instance *fi, void *buf, u32 len)
{
    fill_pattern(fi, buf, len, 0x00ECAC4Eu);
}

// Differs from the DATA pattern in the top byte only: the buffer repeats 4E AC EC 6C instead of 4E
// AC EC 00.
void wl_ctx_fill_template_gc(ftl_instance *fi, void *buf, u32 len)
{
    fill_pattern(fi, buf, len, 0x6CECAC4Eu);
}

// The null pointer marks the work as done, so a second call does nothing.
void wl_context_types_deinit(ftl_instance *fi)
{
    if (!fi->wlc_table) return;
    ndm_free_wl_ctx_types(fi->zone);
    kfree(fi->wlc_table);
    fi->wlc_table = nullptr;
}

// Also copes with a partly built record, since kfree accepts null, and with a second call, since
// the pointer is cleared.
void wl_context_fixup_targets_deinit(ftl_instance *fi)
{
    wl_fixup_targets *fx = fi->fixup;
    if (!fx) return;
    kfree(fx->targets);
    kfree(fx->wbs);
    kfree(fx->col_masks);
    kfree(fx);
    fi->fixup = nullptr;
}

// Every refusal comes before the first write to the instance, so a caller that gets an error has
// nothing to undo but its own allocation. Messages use the dbg argument because fi->dbg is set
// only near the end.
int ftl_fill_from_zone(ftl_instance *fi, fmm_bdev *bdev, ncxcommon::debugctrl *dbg,
                       zone_desc *zone, const ndm_zone_params *zp)
{
    const u64 wbs = zp->wb_size;
    // A power of two shares no bit with the number below it: 65536 & 65535 is 0, while 49152 &
    // 49151 is 32768 and is refused. The upper bound keeps the later cast to u32 lossless.
    if (!wbs || (wbs & (wbs - 1)) || wbs > 0xFFFFFFFFull) {
        FMM_ERR(dbg, "unsupported write block size %u\n", (unsigned)wbs);
        return -EINVAL;
    }
    // The pool size below divides by this count.
    FMM_ASSERT(zp->num_dus);
    // The scheduler never reports more DUs than it keeps; refuse a record
    // that claims it rather than read past the table.
    if (zp->num_dus > FTL_MAX_POOLS || !zp->ps_size || !zp->page_size ||
        zp->ps_size % zp->page_size || zp->ps_size > 0xFFFFFFFFull || !zp->eb_size ||
        zp->eb_size > 0xFFFFFFFFull || zp->eb_size % wbs) {
        FMM_ERR(dbg, "unsupported zone geometry: dus %u rb %u unit %u\n", zp->num_dus,
                (unsigned)zp->ps_size, (unsigned)zp->page_size);
        return -EINVAL;
    }
    // 4-7: identity and geometry from the zone.
    fi->zone = zone;
    spin_lock_init(&fi->state_lock);
    // The precision stops the read at the end of the zone's name field, so the field need not be
    // terminated.
    snprintf(fi->name, sizeof(fi->name), "%.*s", (int)sizeof(zp->name), zp->name);
    if (zone && zone->dev && zone->dev->card)
        snprintf(fi->serial, sizeof(fi->serial), "%s", zone->dev->card->serial);
    fi->dev_id = zp->dev_id;
    fi->zone_index = zp->zone_index;
    fi->wb_size = (u32)zp->wb_size;
    fi->rb_size = (u32)zp->ps_size;
    fi->slice_rb_unit = (u32)zp->page_size;
    fi->eb_size = (u32)zp->eb_size;
    fi->device_size = zp->zone_size;
    fi->flash_type = zp->param_code;
    // An unknown flash type leaves a null pointer instead of reading past the table, so users of
    // page_info must allow for null.
    fi->page_info = fi->flash_type < FTL_PAGE_INFO_ROWS ? ftl_eb_page_info[fi->flash_type] : nullptr;
    // Exact, because an erase block that is not a whole number of write blocks was refused above.
    fi->wbs_per_eb = fi->eb_size / fi->wb_size;
    fi->rbs_per_eb = fi->eb_size / fi->rb_size;
    fi->pool_count = zp->num_dus;
    fi->write_blocks = (u32)(fi->device_size / fi->wb_size);
    fi->pool_size = fi->device_size / fi->pool_count;
    fi->planes = (zp->caps & 0x20) ? 2 : 1;
    fi->cap_sdw = (zp->caps >> 6) & 1;
    fi->cap10 = (zp->caps >> 10) & 1;
    fi->cap11 = (zp->caps >> 11) & 1;
    fi->cap8 = (zp->caps >> 8) & 1;
    // Used as a number of read blocks, not as a yes or no: a value of 2 with 32768-byte read
    // blocks makes a 65536-byte header.
    fi->wb_hdr_rbs = zp->ecc_enable;
    fi->wb_hdr_size = fi->wb_hdr_rbs * fi->rb_size;
    for (u32 d = 0; d < fi->pool_count; d++) {
        const ndm_zone_du &z = zp->du[d];
        // Filled by position, so the values must stay in the order of du_record's fields.
        fi->du[d] = du_record{z.flags, z.wrgrp, z.mscb, z.absent_cols, z.reserved, z.one};
    }
    fi->layout_type = WBL_TYPE_V3;
    // A 32768-byte read block with 4096-byte pages gives 8 columns; a 1 MiB write block then holds
    // 131072 bytes per column. ftl_copy_geometry depends on this value.
    fi->slices = fi->rb_size / fi->slice_rb_unit;
    fi->slice_wb_size = fi->wb_size / fi->slices;
    fi->slice_rb_size = fi->rb_size / fi->slices;
    // 8: the mirrored metadata copies.
    ftl_copy_geometry(fi);
    fi->dbg = dbg;
    fi->bdev = bdev;
    fi->dev_caps = (u32)zp->caps;
    fi->ec_window = 1024;
    fi->seq_window = 8192;
    return 0;
}

// Returns the instance, or null with the reason in *err. The other results are written only on
// success, so a caller must not read them after null.
ftl_instance *qftl_init_basic_ftl(fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                                  ndm_zone_params *zp, u64 *blk_size, u64 *sec_size, u64 *lsize,
                                  u64 *app_blk_size, u32 *raid, u32 *wb_hdr_rbs,
                                  u32 *spare_fb_per_wb, int *err, void *, void *, u32 *app_rsrvd,
                                  u32 *api_mode, int map_bufs, u32 *dattr_type)
{
    *err = -ENOMEM;
    auto *fi = static_cast<ftl_instance *>(kzalloc(sizeof(ftl_instance), GFP_KERNEL));
    if (!fi) return nullptr;
    int rc = ftl_fill_from_zone(fi, bdev, dbg, zone, zp);
    if (rc) {
        // A plain free is enough here, as no step has been recorded in up_steps yet.
        kfree(fi);
        *err = rc;
        return nullptr;
    }
    // 9-12
    fi->alt_enabled = (u32)(zp->caps & 1);
    state_set(fi, FTL_ST_UNCLEAN);
    fi->force_commit = nullptr;
    fi->force_commit_arg = nullptr;
    sema_init(&fi->force_commit_sem, 1);
    fi->map_bufs = map_bufs;
    fi->up_time = time_of_day_seconds();
    fi->up_tick = jiffies / 100;
    fi->low_reserve_warn = 300;
    fi->feature_flags |= FTL_FEAT_WLC;

    // The zone's metadata flash path, before anything reads the zone.
    rc = ftl_flash_open(fi);
    if (rc) goto fail;
    fi->up_steps |= FTL_UP_FLASH;

    // 13: RAID stacks.
    fi->raid_stacks = raid_5_init();
    if (!fi->raid_stacks) {
        rc = -ENOMEM;
        goto fail;
    }
    fi->up_steps |= FTL_UP_RAID5;

    // 14: a pending rebuild of a replaced slice.
    rc = btu_rebuild_needed(fi, zp->zone);
    if (rc == 0) {
        fi->rebuild_active = 0;
    } else if (rc > 0) {
        rc = btu_rebuild_init(fi, zp->zone);
        // A positive result means rebuild state now exists. Its bit is recorded before the check
        // for several replaced slices, so that exit still frees it. A result of 0 sets nothing and
        // the bring-up goes on without a rebuild.
        if (rc > 0) {
            fi->up_steps |= FTL_UP_REBUILD;
            state_set(fi, FTL_ST_REBUILD | FTL_ST_REBUILD_INIT);
            rc = 0;
            if (fi->rebuild_multi) {
                FTL_LOG_REBUILD(fi, 3, 'E',
                                "Data rebuild: multiple DBs replaced/bad. Unable to rebuild. Please "
                                "run ncx-config on ncx%s to re-configure the device\n",
                                fi->name);
                rc = -EIO;
            }
        }
    }
    // Catches a negative result from either rebuild call as well as the -EIO set just above.
    if (rc < 0) {
        FTL_LOG_REBUILD(fi, 3, 'E',
                        "Rebuild: error initing; retval %d. Please run ncx-config on ncx%s to "
                        "re-configure the device\n",
                        rc, fi->name);
        goto fail;
    }

    // 15-16: where the superblock lies.
    {
        sb_location_record loc;
        rc = ndm_read_meta_area(fi->zone, &loc, 0, (int)sizeof(loc));
        if (rc) goto fail;
        fi->sb_first = loc.first;
        fi->sb_last = loc.last;
        // Both ends must lie inside the device and the first strictly before the last, so a record
        // of zeros is refused as well.
        if (!(fi->sb_first < fi->device_size && fi->sb_last < fi->device_size &&
              fi->sb_first < fi->sb_last)) {
            rc = -EIO;
            goto fail;
        }
    }

    // 17: the superblock; a verdict is a failed load, never a success.
    (void)ndm_set_zone_capability_mask(fi->zone, 1);
    rc = btu_super_verdict_errno(fi, btu_super_init(fi));
    if (rc) {
        FMM_ERR(fi->dbg,
                "Initialization failed (error %d). Please run ncx-config on ncx%s to re-configure "
                "the device.\n",
                rc, fi->name);
        goto fail;
    }
    fi->up_steps |= FTL_UP_SUPER;

    // 18: word-line caching.
    if (fi->feature_flags & FTL_FEAT_WLC) {
        rc = wl_context_init(fi);
        if (rc) goto fail;
        fi->up_steps |= FTL_UP_WLC;
    }

    // 19: the zone's capability mask.
    {
        // Replaces the mask of 1 set before the superblock load. With RAID it becomes 5, 3 or 1,
        // DATTR2 taking precedence; without RAID it is 0.
        u64 mask = 0;
        if (fi->raid)
            mask = (fi->feature_flags & FTL_FEAT_DATTR2)   ? 5
                   : (fi->feature_flags & FTL_FEAT_DATTR1) ? 3
                                                           : 1;
        rc = ndm_set_zone_capability_mask(fi->zone, mask);
        if (rc) goto fail;
        fi->up_steps |= FTL_UP_CAPMASK;
    }

    // 20: reverse-map room per segment.
    {
        const u32 l0 = qtf_l0_entry_size((u32)(fi->feature_flags & FTL_FEAT_SPARSE),
                                         (u32)(fi->feature_flags & 0xC0));
        // Keeps the divisions below defined when the block size is 0.
        const u32 bs = fi->blk_size ? fi->blk_size : 1;
        // With 64 MiB segments, 4096-byte blocks and 8-byte entries this is 16384 * 8 = 131072
        // bytes. The usable part leaves out the entries of the header blocks, rounded up per write
        // block: 64 write blocks with 32768-byte headers take 64 * 8 * 8 = 4096 bytes, leaving
        // 126976.
        fi->rmap_bytes_per_seg = fi->seg_size / bs * l0;
        fi->rmap_usable_bytes_per_seg =
            fi->rmap_bytes_per_seg - fi->wbs_per_seg * ((fi->wb_hdr_size + bs - 1) / bs) * l0;
    }

    // 21
    if (btu_state(fi) & FTL_ST_REBUILD) {
        if (fi->raid) {
            // Holds because several replaced slices already ended the bring-up at step 14.
            FMM_ASSERT(!fi->rebuild_multi);
            FTL_LOG_REBUILD(fi, 4, 'W', "Data Rebuild: single-DB replaced. Trying rebuild.\n");
        } else {
            FTL_LOG_REBUILD(fi, 3, 'E',
                            "Rebuild: Cannot recover data post DB replacement: device not raided. "
                            "Please run ncx-config on ncx%s to re-configure the device.\n",
                            fi->name);
            rc = -EIO;
            goto fail;
        }
    }

    // 22-30: each module's data structures.
    if ((rc = btu_aseg_init1(fi))) {
        FMM_ERR(fi->dbg, "Unable to init the active segments %d \n", rc);
        goto fail;
    }
    fi->up_steps |= FTL_UP_ASEG;
    if ((rc = btu_seg_init(fi))) {
        FMM_ERR(fi->dbg, "Unable to init segment headers %d \n", rc);
        goto fail;
    }
    fi->up_steps |= FTL_UP_SEG;
    if (btu_state(fi) & FTL_ST_UNCLEAN) {
        FMM_EVENT(fi->dbg, "System validation in progress. This may take a little while.\n");
        if (btu_state(fi) & FTL_ST_REBUILD)
            FMM_EVENT(fi->dbg,
                      "Trying to do a rebuild post unclean shutdown. This is not recommended.\n");
    }
    if (fi->alt_enabled) {
        if ((rc = btu_alt_seg_init1(fi))) {
            // The 1 names the stage; the full stage prints 2 when btu_alt_seg_init2 fails.
            FMM_ERR(fi->dbg, "Unable to init the spare segments %d %d \n", 1, rc);
            goto fail;
        }
        fi->up_steps |= FTL_UP_ALT;
    }
    if ((rc = btu_trans_init(fi, zp))) {
        FMM_ERR(fi->dbg, "Unable to init the translation table %d \n", rc);
        goto fail;
    }
    fi->up_steps |= FTL_UP_TRANS;
    if ((rc = btu_rmap_init(fi))) {
        FMM_ERR(fi->dbg, "Unable to init the passive tree %d \n", rc);
        goto fail;
    }
    fi->up_steps |= FTL_UP_RMAP;
    if ((rc = btu_mtlog_init_ds(fi, fi->slice_rb_unit))) {
        FMM_ERR(fi->dbg, "Unable to init the META log %d \n", rc);
        goto fail;
    }
    fi->up_steps |= FTL_UP_MTLOG;
    if ((rc = btu_ns_init(fi))) goto fail;
    fi->up_steps |= FTL_UP_NS;
    if ((rc = badblock_handler_init_ds(fi))) {
        FMM_ERR(fi->dbg, "Unable to init badblock handler %d\n", rc);
        goto fail;
    }
    fi->up_steps |= FTL_UP_BBH;

    // 31
    if (fi->feature_flags & FTL_FEAT_WLC) {
        rc = ncxcommon::init_reg_single2(0, &fi->reg_wlc_info, "wlc_info", 0, 0x101, fi->dbg, fi);
        if (rc) goto fail;
        fi->reg_wlc_info.seq_show = wlc_info_seq;
        fi->up_steps |= FTL_UP_WLC_REG;
    }

    // 32
    *blk_size = fi->blk_size;
    *sec_size = fi->sec_size;
    *lsize = fi->lsize;
    *app_blk_size = fi->app_blk_size;
    *raid = fi->raid;
    *wb_hdr_rbs = fi->wb_hdr_rbs;
    *spare_fb_per_wb = fi->reserved_blks_per_wb + fi->data_blks_per_wb - fi->blks_per_wb;
    *app_rsrvd = fi->app_rsrvd;
    *api_mode = fi->api_mode;
    *dattr_type = ftl_dattr_type(fi->feature_flags);
    *err = 0;
    // qftl_init_full_ftl makes this call again once it has set running to 1.
    check_gc_triggers(fi);
    return fi;

fail:
    // The result is kept in a local variable because the instance no longer exists after this
    // call.
    unwind(fi, zp, 0, false);
    *err = rc;
    return nullptr;
}

// Accepts null. Threads and full-stage structures must be gone by now, as this frees the instance
// they work on; the caller's pointer is dead afterwards.
void qftl_deinit_basic_ftl(ftl_instance *fi, ndm_zone_params *zp, int clean)
{
    if (!fi) return;
    unwind(fi, zp, clean, true);
}

} // namespace ncxv3
