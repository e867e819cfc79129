// Erases and the bad-block API: the erase request's prepare, issue and
// completion (one packet per column of its DU, the P/E counts on every
// completion), and the FTL's bad-block queries and marking over a zone's
// erase blocks with the P/E unit kept told which lanes left service.
#pragma once

#include "sch_rq.h"

namespace ncxv2
{

// ---- erase (the operation table's row 5)

// The erase side's part of the state's set-up: both quality-of-service
// windows closed. Called by sch_dev_state_init.
void er_state_init(sch_dev_state *s);

void prep_nolock_for_er(msc_req *r);
// 0 issued or completed without issue; -16 held for reads or writes; -12
// mtags short; the credit call's refusal. `curq`: the erase queue whose
// head the request is, or none for a direct issue.
int prep_and_issue_er(sch_mscb_state *m, msc_req *r, sch_rq *curq);
EndIO do_er_dcq_processing(msc_req *r);

// ---- bad-block API

// The FTL's "is bad" answer; its layout is user-visible.
struct bb_check_result {
    u16 bad_slices;
    u16 bad_lanes;
    u8 codes[8]; // per lane, 0xF good
};
static_assert(sizeof(bb_check_result) == 12);

int ndm_block_is_bad(zone_desc *zd, u64 offset, u64 length, bb_check_result *res);
int ndm_block_mark_bad(zone_desc *zd, u64 offset, u64 length, u32 lane_mask, int tobe_bad);
int ndm_block_mark_bad_noerr_check(zone_desc *zd, u64 offset, u64 length, u32 lane_mask);
int ndm_block_mark_bad_common(zone_desc *zd, u64 offset, u64 length, u32 lane_mask, int tobe_bad,
                              int reason);
int ndm_phys_mark_bad(dev_instance *dev, zone_desc *zd, u32 lane_mask, int tobe_bad, int reason,
                      const ndm_pbn *pbn);
int ndm_chk_update_min_erase_count(dev_instance *dev);
int notify_pemu_about_bb(dev_instance *dev);
// kind 0 a recovered read error, 1 an unrecovered one; anything else stops
// the card.
void ndm_inc_rd_error_stats(zone_desc *zd, s32 kind);

} // namespace ncxv2
