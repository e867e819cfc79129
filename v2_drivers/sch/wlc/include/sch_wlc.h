// The word-line cache's work on the write path: what a write block's start
// records, what its program releases and adopts, the dummy writes that
// stabilize an erase block before the FTL moves on, and the set-up of one
// context.
#pragma once

#include "sch_rq.h"
#include "wlc_ctx.h"

namespace ncxv2
{

struct zone_desc;

// The dummy-write range of a context whose last write block has a page
// type: write blocks start .. end from zone offset `base`.
struct wlc_range {
    u32 start, end;
    u64 base;
};
// The range after last WB `lwb` (its extended-range flag included), as
// computed: the caller checks end >= start.
void get_wlc_dummy_wr_start_end_pg(zone_desc *zd, const cached_wb_ctx *ctx, int lwb, int *start,
                                   int *end, u64 *base);
// The same for the context's `lwb`; false (after the stop) for a range that
// ends before it starts.
bool get_wlc_dummy_wr_start_end_pg(zone_desc *zd, const cached_wb_ctx *ctx, wlc_range *out);
// Zone offset of write block `start + k` of a range.
u64 wlc_range_offset(const sch_zone *z, u64 base, u32 k);

// The DU's context of a type, null when it has none.
cached_wb_ctx *wlc_ctx_of(sch_mdb_state *d, s32 type);

// What the "wl_cache" register shows of each of the DU's contexts, again:
// after a change made outside this file (an erase's reset).
void wlc_publish_du(sch_mdb_state *d);

// When a write block's data starts for the controller (DW-Start issue,
// Non-DW-WR front-end stage).
void save_wlc_state_cur_wb(msc_req *r);
// When its program is issued (DW-Commit, synchronous back-end write), under
// the queue block's issue lock.
void wlc_update_on_commit(msc_req *r);

// The dispatcher's check of a request carrying the stabilization check:
// 0 go on, -16 wait (dummy writes queued ahead, or some in flight).
int stabilize_mdb(msc_req *r, rdbdw_ctx *ctx, sch_rq *curq);
void prep_stabilization_wr(sch_mdb_state *d, zone_desc *zd, cached_wb_ctx *ctx, u32 type, u32 wb,
                           msc_req *r, u64 offset, int pg);
// The last dummy write of a stabilization: its program issued (the write
// side) and its completion (the completion side).
void wlc_stab_last_issued(msc_req *r);
void wlc_stab_last_done(msc_req *r);

// One context of a DU, its `ctx_type` and `type` set by the caller: 0 or
// -12 with nothing kept.
int init_cached_wb_ctx(zone_desc *zd, sch_mdb_state *d, cached_wb_ctx *ctx);
void cleanup_cached_wb_ctx(zone_desc *zd, cached_wb_ctx *ctx);
// Gives a slot's copy back and empties it.
void wlc_release_slot(zone_desc *zd, wlc_entry *e);

// The card's word-line-cache scale bit (0 or 1): the slots a context keeps
// are 9 << it.
u32 wlc_scale_bit(const zone_desc *zd);

} // namespace ncxv2
