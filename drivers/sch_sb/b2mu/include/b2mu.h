// The bad-block management unit of one drive: the 4-bit reason code of
// every erase block, kept in NOR partition "bb" (programmed in place: bits
// are only ever cleared) and in two maps in memory, the bad map (what NOR
// holds) and the to-be-bad map (reasons given but not yet committed). Every
// committed mark feeds per-plane reason counters; a plane crossing a
// threshold marks its subchannel, and a 120-second timer asks the scheduler
// to retire every marked subchannel.
//
// An erase block is addressed by (slice, channel, subchannel, block, shift);
// its entry index is slice x EPS + channel x EPC + subchannel x EPSC +
// (block >> shift), its plane bit 0 of (block >> shift).
#pragma once

#include "enor.h"
#include "fmm_debug.h"
#include "fmm_timer.h"
#include "plat/kernel.h"

namespace NCX_NS
{

#define B2MU_MAX_SLICES 16
#define B2MU_MAX_CHANNELS 4    // per slice
#define B2MU_MAX_SUBCHANNELS 4 // per channel
#define B2MU_NCODES 16
#define B2MU_FEATURE_ID 15
#define B2MU_TIMER_PERIOD 120 // seconds (timer-service units)

// Reason codes (4 bits). Accepted by b2mu_mark_tobe_bad: an even number of
// set bits, not 15.
#define BT_GOOD 0xF
#define BT_OTHER 0
#define BT_UE 3
#define BT_TEST 6
#define BT_WRITE_ERR 9
#define BT_ERASE_ERR 10
#define BT_CE_LIMIT 12
#define BT_FACTORY 5
#define BT_STATIC_WE 1
#define BT_STATIC_EE 2
#define BT_STATIC_CE 11
#define BT_STATIC_UE 13
#define BT_POISON 8

// The scheduler's recovery callback: retire the subchannel. 0, -19, -2 and
// -16 are expected answers; it is called again at every timer run.
typedef int (*b2mu_recover_fn)(void *arg, int slice, int channel, int subchannel);

struct b2mu_init_params {
    u32 sch_per_ch;   // subchannels per channel (1-4)
    u32 ch_per_slice; // channels per slice (1-4)
    u32 epsc;         // erase blocks per subchannel
    u32 epc;          // filled by b2mu_init: EPSC x subchannels per channel
    u32 eps;          // filled by b2mu_init: EPC x channels per slice
    u32 eps16;        // filled by b2mu_init: 16 x EPS
    u32 capacity;     // filled by b2mu_init: table entries, 16 x EPS
    void *cb_arg;     // the drive's scheduler state, for the callback
    u64 slice_mask;
    const char *tag; // display tag of the debug feature
    u32 drive_id;
    char drive_name[9];
    b2mu_recover_fn recover;
};

// One entry of the threshold tables; code -1 ends a table.
struct bb_threshold {
    int code;
    int limit; // percent of the plane's erase blocks
    const char *reason;
};

struct b2mu_stats {
    u64 isbad_req;
    u64 tobe_req;
    u64 tobe_repeat;
    u64 tobe_err;
    u64 mark_skipped;
    u64 mark_done;
    u64 mark_repeat;
    u64 mark_err;
    u64 nor_write_err; // committed marks whose NOR update failed
    u64 tobe_upgrade;  // 12 to 3 or 11 to 13 (counted as errors where unused)
    int cb_enodev;     // recovery callback answers -19, -2 and -16 (timer only)
    int cb_enoent;
    int cb_ebusy;
};

// The unit of one drive (the drive's scheduler state holds a `b2mu *`).
struct b2mu {
    spinlock_t map_lock; // both maps and the per-plane counters
    semaphore mark_sem;  // one commit at a time (it writes NOR)
    u8 *bad_map;
    u8 *tobe_map;
    u8 *maps; // one allocation: bad map, guard, to-be-bad map
    size_t maps_size;
    u32 map_len; // L: bytes of one map (and of the NOR table)

    enor_handle nor;
    enor_part_params nor_params;
    // An entry update reads and programs the nor_unit bytes around it with
    // nor_program.
    u32 nor_unit;
    // NOR holds the entries of one channel of a slice in runs of this many;
    // when set, NOR keeps them in the other channel layout (nor_xchg_pos)
    // than the maps, which keep the order the running driver indexes by.
    // 0: NOR order is map order.
    u32 nor_xchg_run;
    int (*nor_program)(enor_handle h, const void *buf, u64 off, u64 len);

    b2mu_stats stats; // atomic
    u64 total_bad;    // atomic
    u64 bad_per_slice[B2MU_MAX_SLICES];
    u32 factory_per_slice[B2MU_MAX_SLICES];
    u32 plane_ctr[B2MU_MAX_SLICES][B2MU_MAX_CHANNELS][B2MU_MAX_SUBCHANNELS][2][B2MU_NCODES];

    b2mu_init_params p;
    u32 capacity;

    // Committed marks NOR does not hold yet (a failed update), one bit per
    // entry, retried by the timer and at shut-down; under mark_sem.
    u64 *nor_pending;
    u32 nor_pending_count; // atomic reads outside mark_sem

    ncxcommon::proc_reg regs[3]; // "info", "dump", "stats"
    int nregs;
    ncxcommon::debugctrl *dbg;
    u32 present_slices;
    u64 bad_sch[4]; // 256 bits: (slice x ch_per_slice + ch) x sch_per_ch + sch
    ncxcommon::fmm_timer *timer;
};

// The channel exchange between the two NOR layouts of the remapped cards,
// on chunks numbered 4 x slice + channel: channel 1 of slice 2k trades
// places with channel 0 of slice 2k + 1, channel 3 of 2k with channel 2 of
// 2k + 1; the rest stay. Its own inverse.
inline u32 nor_xchg_chunk(u32 chunk)
{
    const u32 slice = chunk / 4, ch = chunk % 4;
    if (slice % 2 == 0 && ch % 2 == 1) return chunk + 3;
    if (slice % 2 == 1 && ch % 2 == 0) return chunk - 3;
    return chunk;
}
// Where the exchange puts position `pos` of a table kept in runs of `run`
// per (slice, channel) of 16 slices of 4 channels; beyond them, or with no
// run, the position stays.
inline u32 nor_xchg_pos(u32 pos, u32 run)
{
    if (!run || pos / run >= 64) return pos;
    return nor_xchg_chunk(pos / run) * run + pos % run;
}

// Entry i of a 4-bit table: the low nibble of byte i/2 for even i.
inline u8 b2mu_get_entry(const u8 *map, u32 i)
{
    return (map[i / 2] >> (4 * (i % 2))) & 0xF;
}
// The entry index of an address, or false when it lies beyond the table.
bool b2mu_entry_index(const b2mu *u, u32 slice, u32 ch, u32 sch, u32 block, u32 shift, u32 *idx);
void b2mu_decompose(const b2mu *u, u32 i, u32 *ch, u32 *sch, u32 *eb);
// Records a reason in the to-be-bad map under the lock: into a good entry,
// or as an upgrade (12 to 3, 11 to 13). Returns the entry's previous code.
u8 b2mu_tobe_update(b2mu *u, u32 i, u8 code);
// Programs entry i of the NOR table with `code` (bits only cleared), at
// the position NOR's layout keeps it (nor_xchg_run): the nor_unit bytes
// holding it are read, merged and written back. 0 or the error;
// *read_failed tells which step failed, *off where.
int b2mu_nor_update_entry(b2mu *u, u32 i, u8 code, bool *read_failed, u64 *off);
// The "dump" register: the non-good entries of the bad map, positions up to
// the register's items.
int b2mu_bb_dump(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
// Lines of the "stats" register: a slice's row (`static_gap` before the
// static columns), then the totals and request counters.
void b2mu_show_slice(seq_file *m, u32 slice, const u32 n[B2MU_NCODES], int bad, int gbb,
                     const char *static_gap);
void b2mu_show_counters(seq_file *m, int bb, int gbb, const b2mu_stats *st, bool upgrades);

// The steps of a unit's bring-up. Geometry the per-plane counters and the
// subchannel bitmap can hold (up to 4 channels of 4 subchannels).
bool b2mu_geometry_ok(u32 epsc, u32 sch_per_ch, u32 ch_per_slice);
// Opens NOR partition "bb" and readies the locks: 0 or the NOR error.
int b2mu_open(b2mu *u, u32 drive_id);
// Derives the sizes into `params` and keeps a copy.
void b2mu_set_geometry(b2mu *u, b2mu_init_params *params);
// The two maps with the guard between them, sized by the table's length
// in write units: 0, -ENOSPC (logged) when the partition is shorter, or
// -ENOMEM (for the caller to log).
int b2mu_alloc_maps(b2mu *u);
// The debug feature "b2mu" + drive name: 0 or the error (logged).
int b2mu_register_feature(b2mu *u, const char *tag);
// Adds a sequence register of the unit's feature (regs[nregs]); removal
// goes in reverse order.
int b2mu_add_reg(b2mu *u, const char *name, int items, ncxcommon::reg_seq_show_fn show);
void b2mu_remove_regs(b2mu *u);
// Frees the maps, closes NOR and frees the unit.
void b2mu_free(b2mu *u);
// Registers the recovery timer "bb" + drive name: 0 or -EINVAL (logged).
int b2mu_start_timer(b2mu *u);

int b2mu_init(b2mu_init_params *params, b2mu **out);
void b2mu_shutdown(b2mu *u);
// 1 when the block is bad (an address beyond the table is logged and
// answered bad with code 8), else 0; the code goes through `reason` when
// given.
int b2mu_isbad(b2mu *u, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift, u8 *reason);
// 0, or -22 for a refused reason or an address beyond the table.
int b2mu_mark_tobe_bad(b2mu *u, u32 slice, u32 channel, u32 subchannel, u32 block, int reason,
                       u32 shift);
// Commits the pending reason: 0, or -22 without one or for an address
// beyond the table.
int b2mu_mark_bad(b2mu *u, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift);
void b2mu_get_static_bad_block_counts(b2mu *u, u64 counts[B2MU_MAX_SLICES]);
int b2mu_get_bad_block_counts(b2mu *u, u64 counts[B2MU_MAX_SLICES]);
int b2mu_read_raw(b2mu *u, void *buf);
int b2mu_populate(b2mu *u, const void *buf);

// The recovery timer's callback; also retries NOR updates that failed.
void b2mu_timer_handler(void *data, u32 *period);
void mark_subchannel_bad(b2mu *u, u32 slice, u32 channel, u32 subchannel, const bb_threshold *t);
// Applies the thresholds of `code`'s row, or of every row for code -1,
// then the plane totals.
void handle_subchannel_changed(b2mu *u, u32 slice, u32 channel, u32 subchannel, int code);

// Whether the subchannel is marked for retirement.
bool b2mu_subchannel_marked(b2mu *u, u32 slice, u32 channel, u32 subchannel);

} // namespace NCX_NS
