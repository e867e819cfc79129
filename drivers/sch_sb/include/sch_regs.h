// A drive's scheduler registers and its superbuffer log.
#pragma once

#include "sb_mgmt.h"

namespace ncxv3
{

#define SB_LOG_RING_BYTES 49152u
#define SB_LOG_TEXT_BYTES 65536u
#define SB_LOG_COMPACT_SLOTS 174u // 280-byte host headers
#define SB_LOG_FULL_SLOTS 6u      // whole superbuffers

// The superbuffer log of a drive (while enable_sb_log was set at bring-up).
struct sb_log_ring {
    u8 *ring;
    char *text; // one slot formatted for listing
    u32 ring_size;
    u64 start;   // slot where the current listing began
    u64 invalid; // list empty or skipped slots as invalid
    atomic64_t logged;
    atomic64_t cycles; // time-stamp-counter cycles spent logging
    superbuf *scratch; // a compact slot laid out as a superbuffer for the dump
};

// Slots of the log for a value of enable_sb_log (0: no log).
u32 sb_log_slots(int mode);
// Every submitted superbuffer; nothing while enable_sb_log is 0.
void add_sbuf_to_sb_log(dev_instance *dev, superbuf *sb);
// Into the superbuffer's slot while the slot is still its own: a completion
// report's time (first, then second) or, with `release`, its release's.
void sb_log_stamp(superbuf *sb, bool release);

// Submission switches that "dustats" sets, and figures "stats" shows.
extern int do_submit_split;
extern int submit_force_split;
extern u64 ndm_total_dw_writes;
extern int ndm_max_du;
extern int ndm_max_sbobj;

} // namespace ncxv3
