// The controller's error entries on the host: block statuses, the drain of
// the error queue into the failing superbuffers' error lists with the
// per-subchannel statistics and last errors, reading a stored entry back,
// and the bad-block hand-off of a completed superbuffer.
#pragma once

#include "blk_status.h"
#include "sb_mgmt.h"

namespace ncxv3
{


// Error levels of an entry (w0 bits 21-23).
#define EQE_LVL_FORCED 0
#define EQE_LVL_DIF 2
#define EQE_LVL_BE 3
#define EQE_LVL_STS 5

// Bits of enable_sb_log read outside the log.
#define SB_LOG_FORCE_ERR 0x4u
extern int enable_sb_log;

// An entry's fields: its error level, the subchannel position it reports,
// the command slot it names, and whether that slot lies inside its group.
u32 eqe_level(const eqe *e);
u32 eqe_pos(const eqe *e);
u32 eqe_slot(const eqe *e);
bool eqe_in_group(const eqe *e);
u32 get_block_status(superbuf *sb, u32 level, const eqe *e, u32 *plane_mask);
u32 check_read_be_status(superbuf *sb, u32 entry, u32 slot, u32 abs_sch, u32 *plane_mask);
int sb_eqe_parse(superbuf *sb, u32 entry, u64 *off, u32 *abs_sch, u32 *slice, u32 *plane_mask,
                 u32 *status, u32 *slot, u32 *col_mask);
int do_b2mu_processing(zone_desc *zone, superbuf *sb);
void update_eul_err_stats(zone_desc *zone, superbuf *sb, const eqe *e, int ctr);
void dump_eqe(const eqe *e);
int pard_err_simulate(void);
u32 supbuf_prev_cmd_grps_cmd_cnt(const sb_hdr *hdr, u32 group);

// The FTL's error accessors over a chain.
struct ndm_failed_addr {
    u64 zone_off;
    u32 sector_size;
    u64 bus;
    u64 host;
    u32 len;
    u64 resv0;
    void *resv1;
    u32 resv2;
};
int ndm_get_einfo(zone_desc *zone, superbuf *sb, u32 index, u64 *off, u32 *abs_sch, u32 *planes,
                  u32 *status, u32 *extra);
int ndm_get_failed_off_addr(zone_desc *zone, superbuf *sb, u32 index, ndm_failed_addr *rec);

} // namespace ncxv3
