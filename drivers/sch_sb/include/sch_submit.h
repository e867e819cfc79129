// Superbuffer submission: the write groups' queues and try-locks, the issue
// rules per superbuffer type, the DU column states and the scheduler
// thread's mop-up of entries that could not go at once.
#pragma once

#include "sb_mgmt.h"
#include "sch_zone.h"

namespace ncxv3
{

// Flags the command generator stores (ndm_scratch::flags; bits 7 and 22 in sb_mgmt.h).
#define NDM_GEN_RETRY_SCH (1u << 24) // busy: retry through the scheduler thread
#define NDM_GEN_META (1u << 27)      // metadata request
#define NDM_GEN_TWO_PLANE (1u << 12) // programs both planes

// DU column write-SRAM states.
#define COL_FREE 1u
#define COL_DW_STARTED 2u
#define COL_OPEN 3u
#define COL_COMMITTING 4u

#define NDM_CMD_SKIP (1ull << 57) // opcode field bit 9: the controller skips it
#define NDM_SRAM_BLK_WORDS 3960   // one write-SRAM block in 4-byte words
#define NDM_OWNER_FREE 0xbadc0dedu

// Tunables (module parameters).
extern int enable_esr;         // early reports of commits and back ends (1)
extern int do_submit_split;    // DW-writes of a superbuffer in flight go in a copy (1)
extern int submit_force_split; // ... also before the chain's last member is queued (0)

// sbobj i of a superbuffer (0 is the scratch's own).
sbobj *sb_obj(superbuf *sb, u32 i);
static inline ndm_sub *sb_sub(superbuf *sb)
{
    return &sb_scratch(sb)->sub;
}
static inline void sub_set_du(ndm_sub *s, u32 du)
{
    s->du_mask[du / 64] |= 1ull << (du % 64);
}

// Always 0: queues or issues the superbuffer.
int ndm_submit_sb(superbuf *sb, zone_desc *zone, u32 flags);
// The number of superbuffers issued (0 with the try-lock busy).
int ndm_submit_next_trylock(zone_desc *zone, int du);
int ndm_submit_next_trylock_sch(dev_instance *dev, int du);
void mark_du_pending(zone_desc *zone, int du);
// 0 issued (or finished without the controller), -EBUSY not yet, -EINVAL
// a column in a state the operation never accepts.
int ndm_submit(zone_desc *zone, sbobj *obj);
int submit_non_ewt_write_fe(superbuf *sb, zone_desc *zone);

// After a metadata-block write's completion: the zone's metadata block of
// the write SRAM is one per slice and channel, shared by the DUs there, so
// their queues are tried too (a head waiting for it hears of it only so).
void ndm_retry_meta_sharers(zone_desc *zone, superbuf *sb);
int sch_do_wr_mop_up(dev_instance *dev);
// Logs, for each write group with entries queued, what its head waits for
// (a write-SRAM block and the delayed write holding it, a cache object, its
// front end, the MSCB write lock): for a wait that has gone on too long.
void ndm_report_stalled_queues(zone_desc *zone, const char *who);
// Whether DUs wait for the mop-up; and the mop-up the completion thread
// runs in the parked scheduler thread's stead once the card is gone (it
// clears the mark first): the number issued.
int sch_mop_up_pending(dev_instance *dev);
int sch_do_gone_mop_up(dev_instance *dev);

struct wrgrp_block_rec {
    u8 du;
    u64 cols;
};
wrgrp_block_rec *ndm_wrgrp_state_block(zone_desc *zone, superbuf *sb);
void ndm_wrgrp_state_unblock(zone_desc *zone, wrgrp_block_rec *r);
// Every given column of the DU back to free, with its write-SRAM blocks.
void wrgrp_state_free(zone_desc *zone, int du, u64 columns);

void flush_du_rd_queue(zone_desc *zone, superbuf *sb);
void clear_rd_q(zone_desc *zone);

// What submission calls in the completion part.
void free_sb_resource_without_submit(zone_desc *zone, superbuf *sb);
void update_schannel_stats(superbuf *sb, zone_desc *zone, int arg);

} // namespace ncxv3
