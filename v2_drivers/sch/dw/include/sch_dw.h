// The delayed-write (DW) side of a DU: the write queue's dispatcher that
// owns the DW state machine of the DU's columns, the DW-Start and DW-Commit
// command entries, and what the completion side does when a DW-Start or a
// DW-Commit ends. The dispatcher runs under the write group's drain
// try-lock; the entry builders under the queue block's issue try-lock.
#pragma once

#include "sch_cq.h"
#include "sch_rq.h"
#include "sch_wlc.h"

namespace ncxv2
{

enum MSCB_DW_STATE : u32 {
    MSCB_DW_BLOCKED = 0,
    MSCB_DW_IDLE = 1,
    MSCB_DW_START_ISSUED = 2,
    MSCB_DW_OPEN = 3,
    MSCB_DW_COMMIT_ISSUED = 4,
};

#define DW_CTX_NORMAL 0
#define DW_CTX_OVERLAP 1
#define DW_NO_SAVED_TAG 0xFFFFu

// What a write request needs of its zone, queue block and DU.
struct dw_env {
    sch_dev_state *s;
    sch_mscb_state *m;
    sch_mdb_state *d;
    sch_wrgrp_state *g;
    zone_desc *zd;
    sch_zone *z;
    sch_zone_info *zi;
    const dumap_du *du;
    port_controller *ctl;
    u32 ncols; // the zone's columns of a DU
    u32 mtag_shift;
    bool slot_low;
};
bool dw_env_of(msc_req *r, dw_env *e);
const frozen_zone *dw_fz(const msc_req *r);

static inline u32 dw_col_pt(const msc_req *r, u32 c)
{
    return (r->plane_type >> (2 * c)) & 3;
}
static inline bool dw_dp(const msc_req *r)
{
    return (r->rqf & IOU_F_DOUBLE_PLANE) != 0;
}
// The block base of a column of plane type `pt`; -1 after the stop for an
// invalid plane type.
s64 dw_blkb(const dw_env &e, const msc_req *r, u32 pt);
// Whether the block a write or commit names in column c (its row, the
// next row for a wrapped column, the plane type's base for two planes) is
// the one the context holds open, or for a two-plane column the same block
// of the next erase block: 1 or 0, -5 after the stop for an invalid plane
// type.
int dw_blk_match(const dw_env &e, const msc_req *r, const dw_ctx *info, u32 c);
// The column state of a context (normal or overlap).
u32 *dw_state_of(sch_mdb_state *d, int ctx, u32 c);
static inline dw_ctx *dw_info_of(sch_mdb_state *d, int ctx)
{
    return ctx ? &d->rec.overlap_dw_info : &d->rec.dw_info;
}
static inline u32 dw_load(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline void dw_store(u32 *p, u32 v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
// floor(log2(v)), 0 for 0: the shift of a power-of-two size.
static inline u32 dw_log2(u64 v)
{
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}
// Appends r to a DU's hold list (held until its DW commits).
static inline void dw_hold(stq *l, msc_req *r)
{
    r->hlink.next = nullptr;
    if (l->last)
        l->last->next = &r->hlink;
    else
        l->first = &r->hlink;
    l->last = &r->hlink;
}
// The write-SRAM slot of column c's block `blk` (relative to the DU's
// first), or null when that slot is not laid out.
wr_sram_slot *dw_sram_slot(sch_mdb_state *d, u32 c, u32 blk);
// Column c's `blks` write-SRAM blocks from `first`, done with by their DW:
// held while readers still copy from them (their last reader frees them),
// else free. Under the rdbdw lock.
void dw_sram_leave(sch_mdb_state *d, u32 c, u32 first, u32 blks);
// The DU's read-before-DW record of each column of DW-Start r: its block
// (`blkb`, per column), its write-SRAM blocks, its plane bits, the user
// buffer of a noewt-dw. At the DW-Start's issue, or where a DW opens
// without one (auto non-DW). false after the stop for an invalid plane type.
bool dw_take_record(const dw_env &e, msc_req *r, s64 *blkb);
// The zone's ESR is usable: switched on and the zone not exempt.
bool dw_esr_usable(const dw_env &e);

// The column list and plane types of a request over every column of its
// DU (skip masks applied); the zone's mtag count of an operation.
void wr_prep_all_cols(msc_req *r, const dw_env &e);
u32 wr_zone_mtags(const dw_env &e, u32 opm);
// The entries a request issues: its columns not skipped whole.
u32 wr_issue_count(const msc_req *r);
// Word 1 of a program without EWT of column c (plane type `pt`) from the
// request's write-SRAM block.
u64 sync_wr_w1(const dw_env &e, const msc_req *r, u32 c, u32 pt, u32 blkb);

// The write-SRAM blocks of each column of a request (index from the DU's
// first): a double-plane one needs the first two idle; otherwise the first
// idle one, none while a block is still busy for this DU and op (its
// previous data is still there). 0, or -16 with nothing marked.
int wr_find_sram_blks(const dw_env &e, const msc_req *r, u8 *idx);

// The write queue's mtag allocation: the first taken is the primary, named
// last. 0, -12 when short (nothing kept), -5 after a stop. Given back with
// the primary's issue count undone.
int wrq_take_mtags(dw_env &e, msc_req *r, tagpool *p);
void wrq_give_mtags_back(dw_env &e, msc_req *r);
// The popped head of `q` (none: nothing) must be the request; false after
// the stop.
bool wrq_pop(dw_env &e, msc_req *r, sch_rq *q);
// The issue hand-over: built now under the queue block's issue lock (after
// what others handed over), else handed to its holder through `non_rdq`.
typedef void (*dw_builder)(sch_mscb_state *m, msc_req *r);
void wrq_hand_over(dw_env &e, msc_req *r, dw_builder build, bool wow_candidate);

// Prints the nio of a request under `label` and a backtrace.
void dw_dump_nio(const dw_env &e, const msc_req *r, const char *label);

// Ends a request that does not reach the controller (with block status
// `st` on column `col` when `with_status`); a DW-Start or Non-DW-WR counts
// in its DU's DW-Start sequence as if issued: sibling DUs wait on it.
// Returns 0.
int dw_end_noissue(dw_env &e, msc_req *r, sch_rq *q, int with_status, u8 st, u32 col);

// The status consolidation of every write completion, once a request.
void consolidate_wr_status(msc_req *rq);

// After a DW-Commit or Non-DW-WR is issued (or ends without issue): an
// erase held for the DU's writes goes once they are all issued or the
// window's count is reached; true when the erase queue is to be woken.
bool wr_erase_hold_release(const dw_env &e);
// A DU statistic of the write side (the "dustats" register's slots).
void dw_count(sch_mdb_state *d, u32 slot);
#define MDB_OVERLAP_AUTO_NONDW 400
#define MDB_AUTO_NONDW_ESR 401
#define MDB_NOEWT_DW 402
#define MDB_NOEWT_DW_ESR 403

// ---- what this side calls of other parts: the DW-Write (dww/), the write
// without DW (ndw/), the DW recovery reads (rec/)
int prep_and_issue_dwwrite(sch_mdb_state *d, msc_req *r, sch_rq *curq);
int prep_and_issue_nonewt_wr(sch_mdb_state *d, msc_req *r, sch_rq *curq);
void check_submit_dw_recovery_rd_rqs(sch_mdb_state *d, rdbdw_ctx *ctx, u32 mask);

} // namespace ncxv2
