// Error and relocation counters of an instance, the read-only policy of the
// error paths, and the verdicts over a completed read's unit statuses.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

namespace ncxv3
{
struct ftl_instance;
struct nio;
struct iounit;
struct superbuf;

// I/O kinds of the counting routines.
enum ftl_err_kind {
    ERR_KIND_DATA = 0, // host data, GC and relocation
    ERR_KIND_MTLOG = 1,
    ERR_KIND_SEGH = 2,
    ERR_KIND_USB = 3,
    ERR_KIND_SB = 4,
};

// Relocation reasons as update_reloc_stats sees them.
enum ftl_reloc_reason {
    FTL_RELOC_NONE = 0,
    FTL_RELOC_WE = 1,
    FTL_RELOC_CE = 2,
    FTL_RELOC_UE = 3,
    FTL_RELOC_RDWL = 4,
    FTL_RELOC_WRWL = 5,
    FTL_RELOC_WE2 = 6,
    FTL_RELOC_OTHER = 7,
    FTL_RELOC_DPP = 8,
};

// Read-error counters of one kind: CE, UE, erased, partly erased, I/O.
struct ftl_rd_errs {
    u32 ce, ue, erased, perased, io;
};
// Write-error counters of the data or metadata-log path.
struct ftl_wr_errs {
    u32 orig, alt1, alt2, non_ewt, blocked;
};
// Relocations by reason.
struct ftl_reloc_ctrs {
    u32 ce, ue, we, dpp, rdwl, wrwl;
};

// Plain counters (statistics: a lost update under contention is accepted);
// the bad erase-block counts are the instance's atomics bad_eb_count and
// bad_col_eb_count.
struct ftl_err_stats {
    ftl_wr_errs data_wr;
    ftl_rd_errs data_rd;
    u32 dpp_rd;
    u32 unrecoverable_rd;
    u32 retry_ce, retry_ue, retry_we, retry_dpp;
    ftl_reloc_ctrs reloc, usb_reloc;
    u32 scrub_fail, scrub_collide;
    u32 rmap_l0[5], rmap_l1[5]; // CE, UE, WE, partly erased, I/O
    ftl_wr_errs mtlog_wr;
    ftl_rd_errs mtlog_rd;
    ftl_rd_errs usb_meta_rd;
    u32 sb_ce, sb_ue, sb_we, sb_erased, sb_perased, sb_io;
    u32 segh_ce, segh_ue, segh_we, segh_io, segh_erase;
    u32 erase_errs;
    u32 bb_reloc_seg;
    u32 bad_du_segs[4]; // free, erase, GC, to-be-relocated
    u32 bad_ebs_allocated;
    u64 try_alloc_failures;
    u32 die_reloc_segs;
    u32 du_recovery_reloc_fail;
};

// Counts one completion status (low 8 bits) of the given kind.
void btu_update_err_stats(ftl_instance *fi, u32 status, u32 kind);
// Counts the unit statuses of a completed nio, when it carries any.
void btu_scan_nio_and_update_err_stats(ftl_instance *fi, nio *io, u32 kind);
// Counts each error of a completed superbuffer chain once per plane it hit.
void btu_scan_cmd_ctx_and_update_err_stats(ftl_instance *fi, superbuf *sb, u32 kind);
void update_reloc_stats(ftl_instance *fi, int reason, int usb, u32 count);
// 1 when these relocation errors leave the instance read-only, else 0.
int mark_ro_if_fatal(ftl_instance *fi, u32 pbn, int rd_err, int wr_err, int result);
// The "bb_stats" lines.
int bb_stats_show(seq_file *m, ftl_instance *fi);
// Registers / removes "bb_stats" (idempotent).
int btu_bb_stats_init(ftl_instance *fi);
void btu_bb_stats_deinit(ftl_instance *fi);

// ---- uncorrectable-error verdicts
struct ue_summary {
    u8 ue_count;
    u8 erased_count;
    u8 col_changes;
    u8 last_col; // 0xFF: none; UE_COL_UNKNOWN: a failure that named no column
};
#define UE_COL_UNKNOWN 8
static_assert(sizeof(ue_summary) == 4);

// Fills `s` from `count` units (mode must be 1); `preset` is a column
// already known to have failed, 0xFF for none.
void ue_get_errors(ftl_instance *fi, const iounit *ius, u32 count, int mode, ue_summary *s,
                   u8 preset);
int ue_validate(const ue_summary *s);
// 1: one column failed, 2: none, 0: more than one.
int ue_recoverable(const ue_summary *s);
// 1 when more than one column of the unit read uncorrectable.
int ue_is_multi_ue(ftl_instance *fi, const iounit *iu);
u32 default_fetch_rd_data_attr(const u16 *attrs, u32 index);

} // namespace ncxv3
