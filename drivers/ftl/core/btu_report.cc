// The FTL's statistics registers ("stats", "info", "du_params",
// "dpp_stats", and the text of "wlc_info") and the reports the block device
// asks for. Everything is read as it stands, without locks, while the
// FTL's threads go on: counts taken here need not add up.
#include "btu_report.h"

#include "btu_fseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "rate_ctl.h"

namespace ncxv3
{

namespace
{
// One untorn load of a field other threads may be changing. Relaxed order promises nothing between
// two loads, so two counters read in a row can come from different moments; code that needs one
// value twice has to keep the result in a local.
template <class T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// Valid just for registers whose data pointer is the instance. btu_report_init gives "dpp_stats"
// the counter block instead, so show_dpp_stats must not go through here.
ftl_instance *reg_fi(ncxcommon::proc_reg *reg)
{
    return static_cast<ftl_instance *>(reg->data);
}

// Pool 70 is bit 6 of word 1. Neither index is checked: the caller keeps the pool below
// FTL_MAX_POOLS.
bool in_set(const ftl_instance *fi, u32 set, u32 pool)
{
    return (ld(fi->bmap[set].w[pool / 64]) >> (pool % 64)) & 1;
}

// n * 10000 / d, 0 for nothing (or a negative figure) to divide.
u64 per_10000(s64 n, s64 d)
{
    // Multiplying first keeps two decimals of a percentage: 1 of 8 gives 1250, which
    // print_fraction shows as 12.50. The result is rounded down. The product wraps for n above
    // about 1.8e15, which matters because callers pass byte counts.
    return n > 0 && d > 0 ? (u64)n * 10000 / (u64)d : 0;
}

// Bit 0 of a record's flag is what counts a pool as present. The loop stops at the lower of the
// two limits, so a large pool_count cannot run past FTL_MAX_POOLS.
u32 present_dus(const ftl_instance *fi)
{
    u32 n = 0;
    for (u32 d = 0; d < fi->pool_count && d < FTL_MAX_POOLS; d++)
        n += fi->du[d].flag & 1;
    return n;
}

// A recorded target's allocation sequence; a number past the zone has none.
u32 target_seq(const ftl_instance *fi, u32 seg)
{
    return fi->segs && seg < fi->total_segs ? ld(fi->segs[seg].hdr.alloc_seq) : 0;
}

// The classes overlap, so the fields need not add up to total_segs: one type word with both the
// active bit and 0x10 is counted in active and in map.
struct seg_counts {
    u32 active, passive, free, dirty, bad, meta, map, l1rec;
};
seg_counts count_segs(const ftl_instance *fi)
{
    seg_counts c{};
    for (u32 s = 0; fi->segs && s < fi->total_segs; s++) {
        // The word is loaded once per segment, so all the tests below judge the same value even if
        // the segment changes type meanwhile. Passive, dirty and bad compare the whole word, so a
        // type carrying one more bit is left out of them; the others test for bits.
        const u32 t = ld(fi->segs[s].hdr.type);
        c.active += (t & SEG_TYPE_ACTIVE) != 0;
        c.passive += t == SEG_TYPE_PASSIVE;
        c.free += (t & SEG_TYPE_FREE) != 0;
        c.dirty += t == SEG_TYPE_DIRTY;
        c.bad += t == SEG_TYPE_BAD;
        c.meta += (t & 0x8u) != 0;
        c.map += (t & 0x10u) != 0;
        c.l1rec += (t & 0x80u) != 0;
    }
    return c;
}

struct reserve_segs {
    u32 max_map, max_l1, max_meta;
};
reserve_segs reserves(const ftl_instance *fi)
{
    const ftl_super_state *st = btu_super_state(fi);
    // Without superblock state the limits read as 0, and the callers print or add them without a
    // test of their own.
    if (!st) return {};
    return {st->max_map_seg, st->max_l1_seg, st->max_meta_seg};
}

// Erase failures are counted in three places: the instance, the segment-header code and the
// superblock code. A part whose statistics do not exist adds nothing, so this also works on an
// instance that is only partly set up.
u32 erase_errors(ftl_instance *fi)
{
    u32 n = ld(fi->erase_errs);
    if (const segh_stats *s = btu_segh_stats(fi)) n += ld(s->erase_errs);
    if (const ftl_super_state *st = btu_super_state(fi)) n += ld(st->stats.erase_errs);
    return n;
}

// Same scheme as erase_errors, except that the instance's own share is spread over four counters.
// A new write path with its own counter has to be added here to show up in the total.
u32 write_errors(ftl_instance *fi)
{
    u32 n = ld(fi->we_meta_first) + ld(fi->we_data_first) + ld(fi->we_rmapl0) + ld(fi->we_rmapl1);
    if (const segh_stats *s = btu_segh_stats(fi)) n += ld(s->write_errs);
    if (const ftl_super_state *st = btu_super_state(fi)) n += ld(st->stats.write_errs);
    return n;
}

u32 correctable_errors(const ftl_instance *fi)
{
    return ld(fi->ce_bbr_reads) + ld(fi->ce_data_reads) + ld(fi->ce_usb_bbr_reads) +
           ld(fi->ce_mtlog_reads) + ld(fi->ce_usb_meta_reads) + ld(fi->ce_segh_reads) +
           ld(fi->ce_sb_reads) + ld(fi->ce_rmapl0_reads) + ld(fi->ce_rmapl1_reads);
}

// Takes hundredths of a percent, as per_10000 returns them. The format must consume exactly two
// unsigned long longs, the second padded to two digits: 1205 has to print as 12.05, not 12.5.
void print_fraction(seq_file *m, const char *fmt, u64 x)
{
    seq_printf(m, fmt, (unsigned long long)(x / 100), (unsigned long long)(x % 100));
}

// The print order of "dpp_stats": counter numbers from 1.
const struct {
    // Handed to seq_printf from a variable, so each string must hold exactly one %llu for the
    // single counter passed with it.
    const char *fmt;
    // Not the array index: show_dpp_stats reads ctr[n - 1]. The table is in print order, which is
    // why 2 comes after 7 and 9 after 12. dpp_update_user_stats uses the same numbers, so both
    // must change together.
    u32 ctr;
} dpp_lines[12] = {
    {"Relocation Read unrecoverable DPP Error        (ATTR Coll): %llu\n", 1},
    {"Relocation Read unrecoverable DPP Error (REG: Multi Slice): %llu\n", 3},
    {"Relocation Read unrecoverable DPP Error (BBR: Multi Slice): %llu\n", 4},
    {"Relocation Read unrecoverable DPP Error (USB: Multi Slice): %llu\n", 5},
    {"Relocation Read unrecoverable DPP Error   (FMAP Corrupted): %llu\n", 6},
    {"Relocation Read unrecoverable DPP Err  (FMAP Corrupted AC): %llu\n", 7},
    {"Relocation Read recoverable   DPP Error                   : %llu\n", 2},
    {"      User Read unrecoverable DPP Error        (ATTR Coll): %llu\n", 8},
    {"      User Read unrecoverable DPP Error (REG: Multi Slice): %llu\n", 10},
    {"      User Read unrecoverable DPP Error (BBR: Multi Slice): %llu\n", 11},
    {"      User Read unrecoverable DPP Error (USB: Multi Slice): %llu\n", 12},
    {"      User Read recoverable   DPP Error                   : %llu\n", 9},
};
} // namespace

int ftl_wlc_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    ftl_instance *fi = reg_fi(reg);
    const wl_fixup_targets *t = fi->fixup;
    // The targets may be absent. The completion flag then prints as 0, the record counts still
    // follow, and the output ends before anything that would read through the pointer.
    seq_printf(m, "\nInit-time EU-stabilization completed : %d\n\n",
               t ? (int)ld(t->stabilised) : 0);
    seq_puts(m, "WLC records read\n[DATA, USB, GC, MTLOG, L0, L1, SEGH] : ");
    for (u32 i = 0; i < WLC_TYPES; i++)
        seq_printf(m, "%u ", ld(fi->wlc_records_read[i]));
    seq_puts(m, "\n\n");
    if (!t) return 0;
    seq_printf(m, "SEGH EBs                             : %u %u\n", t->segh_eb[0], t->segh_eb[1]);
    seq_printf(m, "L1 segment                           : %u\n", t->l1_seg);
    seq_printf(m, "L0 segment                           : %u\n", t->l0_seg);
    seq_printf(m, "Metalog segment                      : %u\n\n", t->mtlog_seg);
    seq_puts(m, "Data segments                        :\n\n");
    for (u32 d = 0; d < fi->pool_count; d++) {
        // Three entries per pool, in the order data, GC, USB: pool 2 owns entries 6 to 8. The
        // figure in brackets is the allocation sequence the segment has now, looked up at print
        // time.
        const u32 *g = &t->targets[d * 3];
        seq_printf(m, "DU %2u : D %u [%u],\tG %u [%u],\tU %u [%u]\n", d, g[0], target_seq(fi, g[0]),
                   g[1], target_seq(fi, g[1]), g[2], target_seq(fi, g[2]));
    }
    seq_puts(m, "\nDATA/GC WBs                          :\n\n");
    // Runs on through both inner loops and all pools and must not be reset. Each pool holds
    // ebs_per_seg data entries followed by as many GC entries: with 4 erase blocks per segment,
    // pool 1 has its data at 8 to 11 and its GC at 12 to 15. The column masks share the index.
    u32 i = 0;
    for (u32 d = 0; d < fi->pool_count; d++) {
        seq_printf(m, "DU %2u: DATA : ", d);
        for (u32 e = 0; e < fi->ebs_per_seg; e++, i++)
            seq_printf(m, "%10u [%02x] ", t->wbs[i], t->col_masks[i]);
        seq_printf(m, "\nDU %2u:   GC : ", d);
        for (u32 e = 0; e < fi->ebs_per_seg; e++, i++)
            seq_printf(m, "%10u [%02x] ", t->wbs[i], t->col_masks[i]);
        seq_puts(m, "\n");
    }
    return 0;
}

int ftl_stats_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    ftl_instance *fi = reg_fi(reg);
    // Each read of the register walks the whole segment table. The totals printed below come from
    // this one pass, while the maxima beside them come from the superblock state.
    const seg_counts c = count_segs(fi);
    const reserve_segs r = reserves(fi);
    const long long gb = 1ll << 30;
    seq_printf(m, "                Device Name : %s\n", fi->name);
    seq_printf(m, "                 Flash Size : %lld (%lld GB) \n", (long long)fi->device_size,
               (long long)fi->device_size / gb);
    seq_printf(m, "               Logical Size : %lld (%lld GB) \n", (long long)fi->lsize,
               (long long)fi->lsize / gb);
    seq_printf(m, "                   FTL Time : %u\n", btu_fseg_age(fi));
    seq_printf(m, "         App Reserved Bytes : %u\n", fi->app_rsrvd);
    seq_printf(m, "                   API Mode : %u\n", fi->api_mode);
    seq_printf(m, "             Data Attr Type : %u\n", ftl_dattr_type(fi->feature_flags));
    seq_printf(m, "            FTL Sector Size : %u\n", fi->sec_size);
    seq_printf(m, "             FTL Block Size : %u\n", fi->blk_size);
    seq_printf(m, "         FTL App Block Size : %lld\n", (long long)fi->app_blk_size);
    seq_printf(m, "           Write Block Size : %u\n", fi->wb_size);
    seq_printf(m, "    ECC Size in Write Block : %u\n", fi->wb_hdr_size);
    seq_printf(m, "            Read Block Size : %u\n", fi->rb_size);
    seq_printf(m, "           Erase Block Size : %u (%u KB)\n", fi->eb_size, fi->eb_size >> 10);
    seq_printf(m, "               Segment Size : %u (%u MB)\n", fi->seg_size, fi->seg_size >> 20);
    seq_printf(m, "             Total segments : %u \n", fi->total_segs);
    seq_printf(m, "    Active/Passive segments : %u %u\n", c.active, c.passive);
    seq_printf(m, "    Free/Dirty/Bad segments : %u %u %u\n", c.free, c.dirty, c.bad);
    seq_printf(m, "  META segments (total/max) : %u %u\n", c.meta, r.max_meta);
    seq_printf(m, "   MAP segments (total/max) : %u %u\n", c.map, r.max_map);
    seq_printf(m, " L1REC segments (total/max) : %u %u\n", c.l1rec, r.max_l1);
    seq_printf(m, "reserved segments(GC/SPARE) : %u %u\n", fi->gc_rsrvd, fi->spare_rsrvd);
    seq_printf(m, "   header reserved segments : %u\n", fi->segh_rsrvd);
    seq_printf(m, "     Device capability mask : %x\n", fi->dev_caps);
    seq_printf(m, "          Generation number : %x\n", fi->seed);
    seq_printf(m, "                   FTL mode : R%c\n", btu_is_readonly(fi) ? 'O' : 'W');
    seq_printf(m, "             Pages skipped  : %u\n", ld(fi->pages_skipped));
    seq_printf(m, "              Feature Flags : 0x%llx\n", (unsigned long long)fi->feature_flags);
    // The cache counters are printed only for an instance with the sparse feature, so a reader of
    // this text cannot count on these lines being there.
    if (fi->feature_flags & FTL_FEAT_SPARSE) {
        seq_printf(m, "dirty/rec_l/rec_m/rec_h/read : %u %u %u %u %llu\n", ld(fi->cache_dirty),
                   ld(fi->cache_rec_l), ld(fi->cache_rec_m), ld(fi->cache_rec_h),
                   (unsigned long long)ld(fi->reads));
        seq_printf(m, "         rec_thr_hi/rec_thr_lo : %u %u\n", ld(fi->cache_rec_thr_hi),
                   ld(fi->cache_rec_thr_lo));
    }
    return 0;
}

int ftl_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    ftl_instance *fi = reg_fi(reg);
    const u8 *u = fi->uuid;
    const reserve_segs r = reserves(fi);
    seq_puts(m, "FTL Instance uuid = ");
    for (u32 i = 0; i < 4; i++)
        seq_printf(m, "%x", u[i]);
    seq_printf(m, "-%x%x", u[4], u[5]);
    seq_printf(m, "-%x%x", u[6], u[7]);
    seq_printf(m, "-%x%x-", u[8], u[9]);
    for (u32 i = 10; i < 16; i++)
        seq_printf(m, "%x", u[i]);
    // Widened to 64 bits because the products below are bytes: 1024 segments of 64 MiB make 64
    // GiB, which a 32-bit product would lose.
    const u64 seg = fi->seg_size;
    seq_printf(
        m,
        "\nFTL Version = %u\nFTL MIN Version = %u\nFlash Size = %llu\nLogical Size = "
        "%llu\nApp Reserved Bytes = %u\nApi mode = %u\nData Attr Type = %u\nFTL Sector "
        "Size = %u\nFTL Block Size = %u\nFTL App Block Size = %llu\nFTL Data Raid5 enabled "
        "= %u\nSegment Size = %u\nMETA Data Storage Space = %llu\nMETA Data DRAM usage = "
        "%llu\nGC Spare Reserved Space = %llu\nFactory Bad Blocks Space = %llu\n",
        140u, 140u, (unsigned long long)fi->device_size, (unsigned long long)fi->lsize,
        fi->app_rsrvd, fi->api_mode, ftl_dattr_type(fi->feature_flags), fi->sec_size, fi->blk_size,
        (unsigned long long)fi->app_blk_size, fi->raid, fi->seg_size,
        (unsigned long long)(seg * ((u64)r.max_map + r.max_meta + r.max_l1 + fi->segh_rsrvd)),
        (unsigned long long)(btu_fmap_mem_usage(fi) + btu_rmap_mem_usage(fi)),
        (unsigned long long)((u64)fi->spare_rsrvd * seg), (unsigned long long)fi->bb_reserve_bytes);
    // Both are kept in locals so that the recovered figure and the unrecoverable one printed after
    // it rest on the same values.
    const u32 ue = ld(fi->ue_data_reads), unrec = ld(fi->ue_data_unrecovered);
    seq_printf(m, "Total correctible errors = %u\n", correctable_errors(fi));
    // The handler thread counts the unrecovered ones after the reads
    // themselves: never report the difference below 0.
    seq_printf(m, "Total uncorrectable errors (RAID RECOVERED) = %u\n",
               ue > unrec ? ue - unrec : 0);
    seq_printf(m, "Total uncorrectable errors (UNRECOVERABLE) = %u\n", unrec);
    seq_printf(m, "Total flash erase errors = %u\n", erase_errors(fi));
    seq_printf(m, "Total number of flash write errors = %u\n", write_errors(fi));
    // The divisor of both fractions is the whole device, so they compare directly: 5 GiB lost of
    // 1000 GiB gives 50, printed as 0.50%. They show the two byte figures ftl_mark_bad compares
    // when it makes the instance read-only. Both are rounded down, so they can print alike while
    // the bytes still differ.
    const s64 size = (s64)fi->device_size;
    print_fraction(m, "Fraction of flash reserved space marked as BAD = %llu.%02llu%%\n",
                   per_10000((s64)ftl_lost_capacity(fi), size));
    print_fraction(m,
                   "Fraction of flash reserved space limit for card to go into RO mode = "
                   "%llu.%02llu%%\n",
                   per_10000((s64)fi->bb_limit, size));
    return 0;
}

// One call prints one pool's row, the pool number coming in through iter. This is the one register
// here for which btu_report_init sets an item count.
int ftl_duparams_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    const u64 e = *iter;
    // Tested before the heading, so an instance without pools prints nothing at all, and a number
    // past the table never reaches du[].
    if (e >= fi->pool_count || e >= FTL_MAX_POOLS) return 0;
    if (e == 0)
        seq_puts(m,
                 "DU\tFLAG\tWRGRP\tWOW_GRP\tRECONSTRUCT_COL_MASK\tDEGRADED_COL_MASK\tIS_FAST_DU\n");
    const du_record &d = fi->du[e];
    seq_printf(m, "%d\t0x%x\t%d\t%d\t0x%x\t\t\t0x%x\t\t\t%d\n", (int)e, d.flag, d.wrgrp, d.wow_grp,
               d.recon_cols, d.degraded_cols, d.fast_du);
    return 0;
}

int show_dpp_stats(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    const auto *b = static_cast<const ftl_instance::dpp_stats_block *>(reg->data);
    for (const auto &l : dpp_lines)
        seq_printf(m, l.fmt, (unsigned long long)ld(b->ctr[l.ctr - 1]));
    return 0;
}

// Picks one of the counters 8 to 12; relocation reads have 1 to 7. A multi-slice error outranks an
// attribute collision, and usb outranks bbr: multi_slice with bbr alone is counter 11, stored in
// ctr[10]. With neither multi_slice nor attr_collision the error counts as recoverable, number 9.
void dpp_update_user_stats(ftl_instance *fi, int attr_collision, int multi_slice, int usb, int bbr)
{
    u32 n; // counter number
    if (multi_slice)
        n = usb ? 12 : bbr ? 11 : 10;
    else
        n = attr_collision ? 8 : 9;
    __atomic_add_fetch(&fi->dpp_stats.ctr[n - 1], 1, __ATOMIC_RELAXED);
}

void qftl_btu_get_stats(ftl_instance *fi, ftl_usage_stats *out)
{
    // The loss is worked out once, since its counts can grow at any time: the test against the
    // limit and the subtraction below must use the same value. Results are whole erase blocks
    // rounded down: a limit of 10 blocks with 2.5 lost leaves 7. An erase-block size of 0 gives 0
    // for both.
    const u64 eb = fi->eb_size, lim = fi->bb_limit, lost = ftl_lost_capacity(fi);
    out->bb_budget = eb ? (u32)(lim / eb) : 0;
    // A loss past the budget leaves nothing, not a wrapped figure.
    out->bb_left = eb && lost < lim ? (u32)((lim - lost) / eb) : 0;
    out->pending_relocate = bbh_get_pending_relocate_count(bbh_of(fi));
}

void qftl_btu_get_info(ftl_instance *fi, ftl_info_record *out)
{
    // Loaded once so that the read-only and rebuild answers describe the same state word.
    const u32 state = ld(fi->state);
    out->device_size = fi->device_size;
    out->lsize = fi->lsize;
    out->seg_size = fi->seg_size;
    out->blk_size = fi->blk_size;
    out->sec_size = fi->sec_size;
    out->gc_spare_pct = fi->gc_spare_pct;
    out->total_segs = fi->total_segs;
    out->readonly = (state & FTL_ST_READONLY) ? 1 : 0;
    out->raid = fi->raid;
    out->feat_200 = (fi->feature_flags & 0x200) ? 1 : 0;
    out->wb_hdr_rbs = fi->wb_hdr_rbs;
    // The masked bit goes in as it stands, whereas readonly above is reduced to 0 or 1.
    out->rebuild = state & FTL_ST_REBUILD;
    out->app_rsrvd = fi->app_rsrvd;
    out->api_mode = fi->api_mode;
    const u32 n = present_dus(fi);
    // The whole "or" is the condition: 0 with no pool present, or with RAID and a single one
    // present, else 1.
    out->redundancy = n == 0 || (fi->raid && n == 1) ? 0 : 1;
    // Ends as 0 with no pool present, 1 if some pool is in the PB_MB set and not marked unusable,
    // and 2 if none is. Without the wl_pools table, membership of the set is enough. The search
    // covers every pool number in range, not just the present ones.
    u32 die = n ? 2 : 0;
    for (u32 p = 0; n && p < fi->pool_count && p < FTL_MAX_POOLS; p++)
        if (in_set(fi, PB_MB, p) && !(fi->wl_pools && ld(fi->wl_pools[p].unusable))) {
            die = 1;
            break;
        }
    out->die_recovery = die;
    out->dattr_type = ftl_dattr_type(fi->feature_flags);
    s64 spare = 0;
    u64 size = 0;
    btu_get_spare_ratio_raw(fi, &spare, &size);
    out->raw_spare_ratio = (u32)per_10000(spare, (s64)size);
    s64 left = 0, before = 0;
    // The reserve is asked for only once a superblock is there. Otherwise both figures stay 0, and
    // per_10000 turns that into a ratio of 0 instead of dividing by it.
    if (fi->superblock) btu_get_spare_ratio_reserve(fi, &left, &before);
    out->reserve_ratio = (u32)per_10000(left, before);
    // Both ratios above are in ten-thousandths; divided by this they are percentages, 1250 being
    // 12.5.
    out->ratio_scale = 100;
}

void qftl_diag_show(ftl_instance *fi, seq_file *m)
{
    // An id of 0 means there is no rate limiter to ask, and both wait figures print as 0. The id
    // is loaded once so that the two queries address the same limiter.
    const int id = (int)ld(fi->gc_rl_id);
    const s64 waiting = id ? rate_limit_stats(id, 5) : 0;
    const s64 waits = id ? rate_limit_stats(id, 3) : 0;
    // Held in 64 bits so that the block counts below become byte figures without wrapping at 4
    // GiB.
    const u64 blk = fi->blk_size;
    seq_printf(m,
               "GC Active = %d\nGC Data Moved = %llu\nNumber of User writes waiting = %llu\nRL "
               "wait count = %llu\nTotal Valid Data = %llu\nTotal Invalid Data = %llu\n",
               ld(fi->gc_active), (unsigned long long)(blk * ld(fi->gc_blocks_moved)),
               (unsigned long long)waiting, (unsigned long long)waits,
               (unsigned long long)(blk * (u64)(s64)ld(fi->gc_valid_blocks)),
               (unsigned long long)(blk * (u64)(s64)ld(fi->gc_invalid_blocks)));
}

// ---- registration
namespace
{
struct report_reg {
    const char *name;
    // A pointer to member, so one constant table serves every instance; nth_reg applies it to the
    // instance at hand.
    ncxcommon::proc_reg ftl_instance::*reg;
    ncxcommon::reg_seq_show_fn show;
};
const report_reg text_regs[] = {
    {"stats", &ftl_instance::reg_stats, ftl_stats_show},
    {"info", &ftl_instance::reg_info, ftl_info_show},
    {"du_params", &ftl_instance::reg_du_params, ftl_duparams_show},
};
// The three entries of text_regs plus "dpp_stats", which comes last as index 3. The literal 3 in
// nth_reg and btu_report_init is the length of that table, so a new entry means changing all of
// them.
constexpr u32 REPORT_REGS = 4;

// Set-up and teardown both find registers through this, so an index means the same register in
// each. Any index from 3 up yields the "dpp_stats" register.
ncxcommon::proc_reg *nth_reg(ftl_instance *fi, u32 i)
{
    return i < 3 ? &(fi->*text_regs[i].reg) : &fi->dpp_stats.reg;
}
} // namespace

// Creates the four registers in index order, then the bad-block statistics. Any failure undoes
// what was made and returns the error, leaving report_regs at 0 so that a later call can start
// afresh.
int btu_report_init(ftl_instance *fi)
{
    // A nonzero count means the registers already exist, so a repeated call succeeds without
    // creating them twice.
    if (fi->report_regs) return 0;
    for (u32 i = 0; i < REPORT_REGS; i++) {
        ncxcommon::proc_reg *r = nth_reg(fi, i);
        const char *name = i < 3 ? text_regs[i].name : "dpp_stats";
        void *data = i < 3 ? static_cast<void *>(fi) : static_cast<void *>(&fi->dpp_stats);
        const int rc = ncxcommon::init_reg_single2(0, r, name, 0, 0x101, fi->dbg, data);
        if (rc) {
            FMM_ERR(fi->dbg, "Failed to create %s entry %d\n", name, rc);
            // report_regs still holds the number made before this one, so a failure at index 2
            // removes 1 and 0 and leaves the failed one alone. This also calls btu_bb_stats_deinit
            // before btu_bb_stats_init has run, which that function has to tolerate.
            btu_report_deinit(fi);
            return rc;
        }
        r->seq_show = i < 3 ? text_regs[i].show : show_dpp_stats;
        if (r == &fi->reg_du_params) r->items = (int)fi->pool_count;
        // Raised after each success, not once at the end, because btu_report_deinit relies on it
        // to know how far the set-up got.
        fi->report_regs = i + 1;
    }
    const int rc = btu_bb_stats_init(fi);
    if (rc) {
        FMM_ERR(fi->dbg, "Failed to create %s entry %d\n", "bb_stats", rc);
        btu_report_deinit(fi);
    }
    return rc;
}

// Undoes btu_report_init in reverse, the bad-block statistics first as they were made last. It
// works after a partial set-up too.
void btu_report_deinit(ftl_instance *fi)
{
    btu_bb_stats_deinit(fi);
    // The decrement sits in the test because i is unsigned: a count of 4 visits 3, 2, 1, 0, and a
    // count of 0 never enters the body.
    for (u32 i = fi->report_regs; i-- > 0;)
        ncxcommon::cleanup_some_registers2(nth_reg(fi, i), 1);
    // Lets btu_report_init run again, and keeps a second teardown from cleaning up the same
    // registers twice.
    fi->report_regs = 0;
}

} // namespace ncxv3
