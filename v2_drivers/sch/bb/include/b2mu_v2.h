// The second generation's bad-block manager: the shared unit (b2mu.h: the
// NOR table "bb", the two maps, the per-plane entry counts, the subchannel
// thresholds and the recovery timer) under the scheduler's column lists.
// Every entry of all 16 slices is counted at bring-up, the table's layout
// version is kept in the software data field B2MU_VER, and the tables in
// memory always hold the layout NOR holds.
#pragma once

#include "b2mu.h"
#include "port_card.h"
#include "sch_qformat.h"

namespace ncxv2
{

#define B2MU_MAX_COLUMNS 8
#define B2MU_VER_SDF_ID 6        // software data field B2MU_VER (u16)

// The flash positions of one DU: column j is bit j of the column masks.
struct bb_column {
    u32 slice;
    u32 channel;
    u32 subchannel;
};
struct bb_column_list {
    bb_column col[B2MU_MAX_COLUMNS];
    u64 slice_mask; // the slices named by the list
    s32 count;
};

// An erase block as the scheduler names it: its DU (for messages) and
// block number; the erase block is blkb >> shift.
struct bb_phys_addr {
    u32 du;
    u32 blkb;
};

struct b2mu_desc {
    u32 drive_id; // 0-23
    char drive_name[9];
    u64 slice_mask; // present slices
    u32 eb_per_subchannel;
    u32 subchannels_per_channel;
    u32 channels_per_slice;
    u32 num_dbs; // flash boards: 16 / slices per board
    port_card *card;
    void *cb_data; // the scheduler's device, for the callback
    b2mu_recover_fn recover;
    u32 version; // table layout 0 or 1, set by the version check
    // The device's format record and its software data fields, which keep
    // the layout version.
    qformat_dev *dev;
};

// One per card. The shared unit comes first: the timer and "dump" are
// handed the state as the unit.
struct b2mu_state {
    b2mu core;
    b2mu_desc desc;
};

void b2mu_module_init(void);
// 0 and the state, or a negative errno with nothing left behind.
int b2mu_init(b2mu_desc *desc, b2mu_state **out);
void b2mu_shutdown(b2mu_state *st);

// True when a column of the list is bad; bit `slice` of *bad_slices and bit
// j of *bad_cols for each bad column j, reasons[j] its code (when given).
bool b2mu_isbad(b2mu_state *st, const bb_column_list *cols, bb_phys_addr addr, u16 *bad_slices,
                u16 *bad_cols, u8 *reasons, u32 shift);
bool b2mu_isbad_in_slice(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, bb_phys_addr addr,
                         u32 shift, u8 *reason);
bool b2mu_is_tobe_bad_unlocked(b2mu_state *st, u32 slice, u32 channel, u32 subchannel,
                               bb_phys_addr addr, u32 shift);
// 0, or -22 for a code above 14 or an address beyond the table.
int b2mu_mark_tobe_bad(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, bb_phys_addr addr,
                       int reason, u32 shift);
// Persists the to-be-bad codes of the columns in `mask`: 0, -4 on a
// signal, -22 when no column was to be bad.
int b2mu_mark_bad(b2mu_state *st, const bb_column_list *cols, bb_phys_addr addr, u32 shift,
                  u32 mask);
// All bits set when the subchannel is marked bad, else 0.
u32 b2mu_is_schan_bad(b2mu_state *st, u32 slice, u32 channel, u32 subchannel);
// Per present slice: bad (codes 0-14), grown and good entries. Each array
// (16 entries) may be null.
void b2mu_rollup_by_slice(b2mu_state *st, u32 *bad, u32 *grown, u32 *good);
void handle_subchannel_changed(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, int code);

// The layout-version check of bring-up; 0 or a negative errno.
int check_and_migrate_b2mu(qformat_dev *dev, b2mu_state *st);
// The management downgrade: NOR back to layout 0, version 0.
int downgrade_b2mu_v1_v0(b2mu_state *st);

// ---- seams (b2mu_seams.cc)
// Re-lays a table image between layouts 0 and 1 in place (chunks of q
// bytes, the exchange its own inverse) and rewrites the partition from
// offset 0: 0, -22 (nothing touched), -12 or the NOR error.
int migrate_b2mu_pemu_stats_v0v1(enor_handle h, const enor_part_params *pp, u8 *image, u64 len,
                                 u64 q);
// The recovery callback the drive's bring-up hands the manager: the FTL's
// mark-subchannel-bad for the zone that uses the subchannel (`dev` is the
// drive's dev_instance; drive/sch_notify.cc).
int ndm_call_mark_schan_bad_callback(void *dev, int slice, int channel, int subchannel);

} // namespace ncxv2
