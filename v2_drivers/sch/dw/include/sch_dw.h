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
// The write-SRAM slot of column c's block `blk` (relative to the DU's
// first), or null when that slot is not laid out.
wr_sram_slot *dw_sram_slot(sch_mdb_state *d, u32 c, u32 blk);
// The zone's ESR is usable: switched on and the zone not exempt.
bool dw_esr_usable(const dw_env &e);

// Prints the nio of a request under `label` and a backtrace.
void dw_dump_nio(const dw_env &e, const msc_req *r, const char *label);

// The status consolidation of every write completion, once a request.
void consolidate_wr_status(msc_req *rq);

// ---- what this side calls of parts not built yet (rq/sch_standin.cc)
int prep_and_issue_dwwrite(sch_mdb_state *d, msc_req *r, sch_rq *curq);
int prep_and_issue_nonewt_wr(sch_mdb_state *d, msc_req *r, sch_rq *curq);
void check_submit_dw_recovery_rd_rqs(sch_mdb_state *d, rdbdw_ctx *ctx, u32 mask);

} // namespace ncxv2
