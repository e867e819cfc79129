// Completion of superbuffers: what each type gives back when the engine
// reports it, and the software completion queues through which complete
// requests reach their owners' callbacks (drained by the completion thread,
// by the scheduler thread when the completion thread falls behind, and by
// the FTL's own threads through sch_dfc_fn).
#pragma once

#include "sb_mgmt.h"
#include "sch_init.h"
#include "sch_services.h"
#include "sch_zone.h"

namespace ncxv3
{

// Who drains a completion queue.
#define COMP_BY_COMPQ 0
#define COMP_BY_SCH 1
#define COMP_BY_DFC 2

// Per-subchannel statistics kinds.
#define SCHAN_STAT_READ_NO_CTRL 0
#define SCHAN_STAT_DW_COMMIT 2
#define SCHAN_STAT_NOEWT 4
#define SCHAN_STAT_ERASE 5

// Deferred completion steals submitter time while this is nonzero.
extern int hijack_submitter_for_comp;

void free_sb_resource_without_submit(zone_desc *zone, superbuf *sb);
void read_comp_processing(superbuf *sb, zone_desc *zone, int *complete);
int drain_one_compq(dev_instance *dev, comp_node *n, int queue, int budget, int who);
int do_mopup_comp_work_on_node(dev_instance *dev, comp_node *n, int budget, int who, int start);
int do_sch_comp_work(dev_instance *dev, comp_state *c, int budget);
void sch_dfc_fn(zone_desc *zone, int n);
void update_schannel_stats(superbuf *sb, zone_desc *zone, int kind);
// The per-DU and per-controller statistics: the type of a superbuffer
// (0-9, two-plane programs as the -DP types; -1 for types the sets do not
// count), and the counting the submission and the completion share, so
// that every superbuffer counted submitted is counted completed once.
int sb_stats_type(const superbuf *sb);
void count_du_op(zone_desc *zone, u32 du, u32 kind, int type);
void count_du_ops(zone_desc *zone, const ndm_sub *s, u32 kind, int type);
void count_pc_bytes(zone_desc *zone, int type, u64 bytes);
// The head superbuffer of a completion-queue entry.
superbuf *qentry_to_sb(mpscq_node *link);

// What completion calls of the submission side.
int ndm_submit_next_trylock(zone_desc *zone, int du);
void wrgrp_state_free(zone_desc *zone, int du, u64 columns);
// Of the bad-block unit and the write-back cache.
int do_b2mu_processing(zone_desc *zone, superbuf *sb);

// The byte of the sch_state work word that asks the scheduler thread to
// drain completions.
static inline u8 *sch_overload_byte(sch_state *s)
{
    return reinterpret_cast<u8 *>(&s->work) + 5;
}

} // namespace ncxv3
