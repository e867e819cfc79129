// Alternate write locations: per pool an alternate segment from which the
// two fallback write blocks (ALT1 in the even erase-block groups, ALT2 in
// the odd ones) are carved and handed to the scheduler, their advance, the
// mark-bad of failed ones and the start-up recovery of redirected writes.
#pragma once

#include "ndm_api.h"
#include "proc_reg.h"
#include "qftl_btu.h"

namespace ncxv3
{

struct alt_write_location {
    segment_descriptor **alt_segment; // per pool, or null
    u32 *need_ewt_recovery;           // per pool
    u32 **orig_pwbn;                  // per DU column: pool * 2 + plane, ~0u when none
    u32 *alt_seq;                     // per pool
    u32 *alt1_bad;                    // pool * 2 + plane
    u32 *alloc_failed;                // per pool
    u32 cols;
    ncxcommon::proc_reg reg; // "alt_info"
};

// Where the alternates' words live in an alternate segment's header record.
#define ALT_HDR_ALT1 32u
#define ALT_HDR_ALT2 36u
#define ALT_HDR_SEQ 40u
#define ALT_HDR_ZERO 44u
u32 btu_alt_hdr_word(const segment_descriptor *sd, u32 off);

int btu_alt_seg_init1(ftl_instance *fi);
void btu_alt_seg_deinit1(ftl_instance *fi);
int btu_alt_seg_init2(ftl_instance *fi);
void btu_alt_seg_deinit2(ftl_instance *fi);
// Column 0 is ALT1, 1 is ALT2: 0, or -1 when the pool has no alternate segment.
int btu_get_current_alt_wb(ftl_instance *fi, u32 pool, u32 col, u32 *wb);
int btu_allocate_alt_wb(ftl_instance *fi, u32 pool, int col, int program);
int try_to_allocate_new_alts(ftl_instance *fi, u32 pool);
int btu_alt_mark_bad(ftl_instance *fi, u32 pool, u32 status);
void btu_set_need_ewt_recovery(ftl_instance *fi, u32 pool, u32 du_col, u32 plane, u32 pwbn,
                               u16 status);
int btu_alt_alloc_failed(ftl_instance *fi, u32 pool);
int btu_get_next_fast_pwbn(const ftl_instance *fi, u32 pwbn, u32 *out);
int is_wb_bad(ftl_instance *fi, u32 pool, u32 pwbn);
int get_set_free_alt_seg(ftl_instance *fi, u32 pool);
int btu_alt_seg_info(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);

// Bounds of the start-up recovery: relocation attempts per original write
// block (the wait doubles from 1 ms between them), after which the instance
// goes read-only and the stage fails with -EIO.
#define ALT_RELOCATE_TRIES 8u

// Tests only: a member set here replaces the call the module would make
// (the scheduler, the bad-block table, the free-segment manager, the header
// write, the mark-bad, the relocations the bad-block handler will supply).
struct alt_seams {
    int (*set_locations)(zone_desc *zone, s64 alt1, s64 alt2, u32 degraded);
    int (*block_is_bad)(ftl_instance *fi, u64 off, u64 len, bb_check_result *res);
    segment_descriptor *(*get_free_seg)(ftl_instance *fi, u32 type, u32 pool, int order,
                                        int filter);
    void (*set_passive)(ftl_instance *fi, segment_descriptor *sd);
    int (*seg_write)(ftl_instance *fi, segment_descriptor *sd, u32 flags);
    int (*mark_bad)(ftl_instance *fi, u64 off, u32 col_mask, int variant);
    int (*relocate_wb)(ftl_instance *fi, u64 fb, u32 reason);
    int (*relocate_eb)(ftl_instance *fi, u32 eb);
};
extern const alt_seams *btu_alt_seams;

} // namespace ncxv3
