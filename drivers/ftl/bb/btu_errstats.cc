// Error and relocation counters of an instance, the read-only verdict of a
// failed relocation, and the "bb_stats" register.
#include <cstdio>

#include "blk_status.h"
#include "btu_errstats.h"
#include "btu_fseg.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "nio.h"
#include "qftl_btu.h"
#include "sch_errq.h"
#include "sch_services.h"

namespace ncxv3
{

namespace
{
// Turns status codes into counts in fi->err and prints them. The two scan functions take a
// finished nio or superbuf apart and hand each status to btu_update_err_stats, which picks a
// counter group by kind and lets count_rd and count_wr pick the counter. Relocation code reports
// through update_reloc_stats and asks mark_ro_if_fatal whether an error must stop writes.
// bb_stats_show loads the same counters without a lock, so two numbers in one printout may come
// from different moments. The register that prints them exists between btu_bb_stats_init and
// btu_bb_stats_deinit.
template <class T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
// Readers (registers, tests) load these while the handler counts.
template <class T> void inc(T &v)
{
    // Atomic so that two contexts counting at once lose nothing; relaxed because a count orders no
    // other memory access.
    __atomic_add_fetch(&v, 1, __ATOMIC_RELAXED);
}

// A code not listed counts nothing. That lets btu_update_err_stats pass one status to both this
// and count_wr without knowing whether it came from a read or a write.
void count_rd(ftl_rd_errs &e, u32 st)
{
    switch (st) {
    case BLK_CE:
        inc(e.ce);
        break;
    case BLK_ERASEDB:
        inc(e.erased);
        break;
    case BLK_PART_ERASEDB:
        inc(e.perased);
        break;
    case BLK_STATUS_UE:
        inc(e.ue);
        break;
    case BLK_IO:
        inc(e.io);
        break;
    default:
        break;
    }
}

// Data (kind 0) and metadata-log (kind 1) writes share one table.
void count_wr(ftl_wr_errs &e, u32 st)
{
    switch (st) {
    case BLK_EWT_BLOCKED:
    case BLK_EWT_WRITE_FAIL:
        inc(e.blocked);
        break;
    case BLK_BB:
        inc(e.non_ewt);
        break;
    // The counters name the attempts that failed, not the one that succeeded. Landing on the first
    // alternate means the original failed (orig +1); landing on the second means the original and
    // the first alternate failed (orig +1, alt1 +1).
    case BLK_EWT_ALT1_USED:
        inc(e.orig);
        break;
    case BLK_EWT_ALT2_USED:
        inc(e.orig);
        inc(e.alt1);
        break;
    default:
        break;
    }
}
} // namespace

void btu_update_err_stats(ftl_instance *fi, u32 status, u32 kind)
{
    ftl_err_stats &s = fi->err;
    // The code is the low byte; higher bits are dropped here, so 0x1A3 and 0x0A3 count alike.
    const u32 st = status & 0xFF;
    switch (kind) {
    case ERR_KIND_DATA:
        // A range test, so it depends on the numeric order of the codes: a new code placed between
        // these two would count as DPP as well. The status still goes on to both tables below.
        if (st >= BLK_DPP && st <= BLK_DIF_REFTAG_ERR) inc(s.dpp_rd);
        count_rd(s.data_rd, st);
        count_wr(s.data_wr, st);
        break;
    case ERR_KIND_MTLOG:
        count_rd(s.mtlog_rd, st);
        count_wr(s.mtlog_wr, st);
        break;
    case ERR_KIND_SEGH:
        if (st == BLK_CE) inc(s.segh_ce);
        if (st == BLK_STATUS_UE) inc(s.segh_ue);
        if (st == BLK_IO) inc(s.segh_io);
        break;
    case ERR_KIND_USB:
        // Write codes reported under this kind are dropped, since only the read table is
        // consulted.
        count_rd(s.usb_meta_rd, st);
        break;
    case ERR_KIND_SB:
        if (st == BLK_CE) inc(s.sb_ce);
        if (st == BLK_PART_ERASEDB) inc(s.sb_perased);
        if (st == BLK_STATUS_UE) inc(s.sb_ue);
        if (st == BLK_IO) inc(s.sb_io);
        break;
    default:
        break;
    }
}

void btu_scan_nio_and_update_err_stats(ftl_instance *fi, nio *io, u32 kind)
{
    if (!io || !ndm_is_blkstatus_scan_needed(io)) return;
    // Clamped to 1..2, so the loop below reads status[0] and at most status[1]: planes 0 gives 1,
    // planes 4 gives 2.
    const u32 planes = fi->planes ? (fi->planes > 2 ? 2 : fi->planes) : 1;
    for (s32 i = 0; i < io->cnt; i++) {
        const iounit &u = io->iounits[i];
        // A unit without this flag has only status[0] looked at; one with it can add two counts,
        // one for each plane that failed.
        const u32 n = (u.flags & 0x2000) ? planes : 1;
        for (u32 p = 0; p < n; p++)
            if (u.status[p] & 0xFFF) btu_update_err_stats(fi, u.status[p], kind);
    }
}

void btu_scan_cmd_ctx_and_update_err_stats(ftl_instance *fi, superbuf *sb, u32 kind)
{
    if (!sb) return;
    const u32 n = ndm_get_num_errors(sb);
    for (u32 i = 0; i < n; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, status = 0, extra = 0;
        // A nonzero return skips the entry, so the zeroed locals are never counted as a status.
        if (ndm_get_einfo(fi->zone, sb, i, &off, &sch, &planes, &status, &extra)) continue;
        // Clears the lowest set bit each round, giving one count per plane named in the low byte.
        // Planes 0x05 goes to 0x04 and then 0, counting the same status twice; planes 0 counts
        // nothing.
        for (u32 p = planes & 0xFF; p; p &= p - 1)
            btu_update_err_stats(fi, status, kind);
    }
}

void update_reloc_stats(ftl_instance *fi, int reason, int usb, u32 count)
{
    ftl_reloc_ctrs &r = usb ? fi->err.usb_reloc : fi->err.reloc;
    u32 *c = nullptr;
    switch (reason) {
    case FTL_RELOC_WE:
    case FTL_RELOC_WE2:
        c = &r.we;
        break;
    case FTL_RELOC_CE:
        c = &r.ce;
        break;
    case FTL_RELOC_UE:
        c = &r.ue;
        break;
    case FTL_RELOC_RDWL:
        c = &r.rdwl;
        break;
    case FTL_RELOC_WRWL:
        c = &r.wrwl;
        break;
    case FTL_RELOC_DPP:
        c = &r.dpp;
        break;
    default:
        // Leaving here keeps c from being null at the add below; an unknown reason changes no
        // counter.
        return;
    }
    __atomic_add_fetch(c, count, __ATOMIC_RELAXED);
}

// Returns 1 when either error is fatal, 0 when both are absent or tolerated. -EIO and -EAGAIN are
// tolerated on both sides, -ETIMEDOUT only on the write side: rd_err=-ETIMEDOUT gives 1,
// wr_err=-ETIMEDOUT alone gives 0.
int mark_ro_if_fatal(ftl_instance *fi, u32 pbn, int rd_err, int wr_err, int result)
{
    char why[96];
    int verdict = 0;
    if (rd_err && rd_err != -EIO && rd_err != -EAGAIN) {
        // An instance that is already read-only keeps its first reason, but the verdict is still
        // fatal for the caller.
        if (!btu_is_readonly(fi)) {
            snprintf(why, sizeof(why), "relocate failed at pbn=%u with unexpected read error=%d",
                     pbn, result);
            btu_set_readonly(fi, why);
        }
        verdict = 1;
    }
    if (wr_err && wr_err != -EIO && wr_err != -EAGAIN && wr_err != -ETIMEDOUT) {
        // Also taken when the read branch above has just made the instance read-only, so one call
        // with two fatal errors records the read error alone.
        if (btu_is_readonly(fi)) return 1;
        snprintf(why, sizeof(why), "relocate failed at pbn=%u with unexpected write error=%d", pbn,
                 result);
        btu_set_readonly(fi, why);
        return 1;
    }
    return verdict;
}

int bb_stats_show(seq_file *m, ftl_instance *fi)
{
    const ftl_err_stats &s = fi->err;
    const ftl_super_state *ss = btu_super_state(fi);
    const u32 unusable = ld(fi->bad_eb_count), reclaimed = ld(fi->bad_col_eb_count);
    const u32 ebs = fi->eb_size ? (u32)(fi->device_size / fi->eb_size) : 0;
    // The comparison keeps the unsigned subtraction from wrapping. 1000 blocks with 10 unusable
    // and 20 reclaimed give 970; if the two counts reach or pass the total, 0 is shown.
    const u32 regular = ebs > unusable + reclaimed ? ebs - unusable - reclaimed : 0;
    const u32 rsv_ebs = fi->usable_eb_bytes ? (u32)(fi->bb_reserve_bytes / fi->usable_eb_bytes) : 0;
    // Superblock write errors are kept in two places and shown as one sum. The superblock state
    // may be null, and then its share is 0.
    const u32 sb_we = ld(s.sb_we) + (ss ? ld(ss->stats.write_errs) : 0);
    seq_printf(m, "                              EB Space Lost, Limit : %llu %llu\n",
               (unsigned long long)ftl_lost_capacity(fi), (unsigned long long)fi->bb_limit);
    seq_printf(m, "                         Bad EB (Static, Reserved) : %u %u\n",
               ss ? ss->total_bad_eb : 0, rsv_ebs);
    seq_printf(m, "                 (Regular, BB-Reclaimed, Unusable) : %u %u %u\n", regular,
               reclaimed, unusable);
    seq_printf(m, "     Data Write Errors (Orig, Alt1, Alt2, non-EWT) : %u %u %u %u\n",
               ld(s.data_wr.orig), ld(s.data_wr.alt1), ld(s.data_wr.alt2), ld(s.data_wr.non_ewt));
    seq_printf(m, "                       Data write blocked (no-alt) : %u\n",
               ld(s.data_wr.blocked));
    seq_printf(m, "    Data Read Errors (CE, UE, Erased, PErased, IO) : %u %u %u %u %u\n",
               ld(s.data_rd.ce), ld(s.data_rd.ue), ld(s.data_rd.erased), ld(s.data_rd.perased),
               ld(s.data_rd.io));
    seq_printf(m, "                                   DPP Read Errors : %u\n", ld(s.dpp_rd));
    seq_printf(m, "                              Retries (CE, UE, WE) : %u %u %u\n", ld(s.retry_ce),
               ld(s.retry_ue), ld(s.retry_we));
    seq_printf(m, "                                       DPP Retries : %u\n", ld(s.retry_dpp));
    const ftl_reloc_ctrs &r = s.reloc, &u = s.usb_reloc;
    seq_printf(m, "                        BB Relocation (CE, UE, WE) : %u %u %u\n", ld(r.ce),
               ld(r.ue), ld(r.we));
    seq_printf(m, "                                    DPP Relocation : %u\n", ld(r.dpp));
    seq_printf(m, "                                   RDWL Relocation : %u\n", ld(r.rdwl));
    seq_printf(m, "                       Write Wear Level Relocation : %u\n", ld(r.wrwl));
    seq_printf(m, "                    USB BB Relocation (CE, UE, WE) : %u %u %u\n", ld(u.ce),
               ld(u.ue), ld(u.we));
    seq_printf(m, "                                USB DPP Relocation : %u\n", ld(u.dpp));
    seq_printf(m, "                               USB RDWL Relocation : %u\n", ld(u.rdwl));
    seq_printf(m, "                   USB Write Wear Level Relocation : %u\n", ld(u.wrwl));
    seq_printf(m, "                                 EB scrub failures : %u\n", ld(s.scrub_fail));
    seq_printf(m, "                                  EB scrub collide : %u\n", ld(s.scrub_collide));
    // Slots 0 to 4 of each array are CE, UE, WE, PErased and IO; whoever counts into them must
    // keep this order.
    const u32 *rm[2] = {s.rmap_l0, s.rmap_l1};
    for (int k = 0; k < 2; k++)
        seq_printf(m, "          RMAP L%d errors (CE, UE, WE, PErased, IO) : %u %u %u %u %u\n", k,
                   ld(rm[k][0]), ld(rm[k][1]), ld(rm[k][2]), ld(rm[k][3]), ld(rm[k][4]));
    seq_printf(m, "      META Write errors (Orig, Alt1, Alt2, non-DW) : %u %u %u %u\n",
               ld(s.mtlog_wr.orig), ld(s.mtlog_wr.alt1), ld(s.mtlog_wr.alt2),
               ld(s.mtlog_wr.non_ewt));
    seq_printf(m, "                       META write blocked (no-alt) : %u\n",
               ld(s.mtlog_wr.blocked));
    const ftl_rd_errs *rd[2] = {&s.mtlog_rd, &s.usb_meta_rd};
    // Both prefixes are four characters wide, so the two lines stay aligned.
    for (int k = 0; k < 2; k++)
        seq_printf(m, "%sMETA Read Errors (CE, UE, Erased, PErased, IO) : %u %u %u %u %u\n",
                   k ? "USB " : "    ", ld(rd[k]->ce), ld(rd[k]->ue), ld(rd[k]->erased),
                   ld(rd[k]->perased), ld(rd[k]->io));
    seq_printf(m, "Superblock error (CE, UE, WE, Erased, PErased, IO) : %u %u %u %u %u %u\n",
               ld(s.sb_ce), ld(s.sb_ue), sb_we, ld(s.sb_erased), ld(s.sb_perased), ld(s.sb_io));
    seq_printf(m, "                    HEADER errors (CE, UE, WE, IO) : %u %u %u %u\n",
               ld(s.segh_ce), ld(s.segh_ue), ld(s.segh_we), ld(s.segh_io));
    seq_printf(m, "                               HEADER erase errors : %u\n", ld(s.segh_erase));
    // Adds a counter from the error block to one held directly in the instance; the bad-DU and
    // die-failure lines below do the same.
    seq_printf(m, "                                      Erase errors : %u\n",
               ld(s.erase_errs) + ld(fi->erase_errs));
    seq_printf(m, "                                   BB Relocate seg : %u\n", ld(s.bb_reloc_seg));
    seq_printf(m, "                 Alternates recovered (Alt1, Alt2) : %u %u\n",
               ld(fi->alt_recovered[0]), ld(fi->alt_recovered[1]));
    seq_printf(m, " Segs marked bad in bad DUs (Free, Erase, GC, TBR) : %u %u %u %u\n",
               ld(s.bad_du_segs[0]) + ld(fi->segs_reworked_free),
               ld(s.bad_du_segs[1]) + ld(fi->segs_reworked_erase), ld(s.bad_du_segs[2]),
               ld(s.bad_du_segs[3]));
    seq_printf(m, "                        Bad erase blocks allocated : %u\n",
               ld(s.bad_ebs_allocated));
    seq_printf(m, "                                Try alloc failures : %llu\n",
               (unsigned long long)ld(s.try_alloc_failures));
    seq_printf(m, "            DATA segments relocated on die failure : %u\n",
               ld(s.die_reloc_segs) + ld(fi->relocated_segs));
    seq_printf(m, "          EB relocations failed during DU recovery : %u\n",
               ld(s.du_recovery_reloc_fail));
    return 0;
}

namespace
{
// The cast needs the register's data pointer to be the ftl_instance, which btu_bb_stats_init
// passes as its last argument.
int bb_stats_rhook(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    return bb_stats_show(m, static_cast<ftl_instance *>(reg->data));
}
} // namespace

int btu_bb_stats_init(ftl_instance *fi)
{
    // A repeated call succeeds without registering twice.
    if (fi->bb_stats_up) return 0;
    const int rc =
        ncxcommon::init_reg_single2(0, &fi->reg_bb_stats, "bb_stats", 0, 0x101, fi->dbg, fi);
    // The flag stays 0 on failure, so btu_bb_stats_deinit has nothing to undo and a later init can
    // try again.
    if (rc) return rc;
    fi->reg_bb_stats.seq_show = bb_stats_rhook;
    fi->bb_stats_up = 1;
    return 0;
}

void btu_bb_stats_deinit(ftl_instance *fi)
{
    // Makes deinit harmless before init, after a failed init, or when called twice in a row.
    if (!fi->bb_stats_up) return;
    ncxcommon::cleanup_some_registers2(&fi->reg_bb_stats, 1);
    fi->bb_stats_up = 0;
}

} // namespace ncxv3
