// The second generation's program/erase count manager: the shared unit
// (pemu.h: exact counts in memory, the u16-per-segment store "pecounts",
// the persistence thread, the registers and the reboot notifier) under the
// scheduler's column lists, with retired-block accounting, wear and life
// per board, and the store's layout version in software data field
// PEMU_VER.
#pragma once

#include "b2mu_v2.h"
#include "pemu.h"
#include "port_card.h"
#include "sch_qformat.h"

namespace ncxv2
{

#define PEMU_VER_SDF_ID 5      // software data field PEMU_VER (u16)
#define PEMU_HEAVY_RETIRED 100 // retired blocks of a subchannel beyond which a board's are heavy

struct pemu_desc {
    void *dev_inst; // the scheduler's device
    u32 drive_id;   // 0-23
    char drive_name[9];
    u64 eb_size;    // bytes
    u32 num_slices; // 16
    u32 num_dbs;
    u32 num_ebs; // T
    u32 rated_pe;
    u32 subchannel_shift; // log2(erase blocks per subchannel)
    u32 channel_shift;    // log2(erase blocks per channel)
    u32 eb_per_slice;
    port_card *card;
    u32 version; // store layout 0 or 1, set by the version check
    // The device's format record and its software data fields.
    qformat_dev *dev;
};

struct pemu_state {
    pemu *core;
    pemu_desc desc;
    u32 ebs_per_subchannel, subchannels, channels;
    u32 smallest; // 0: none
    // Retired blocks: per subchannel, and per board those of subchannels
    // above PEMU_HEAVY_RETIRED (heavy, in core->db_retired) or not (light),
    // with the sum of their counts.
    u32 sch_retired[B2MU_MAX_SLICES][4][4]; // atomic
    u64 db_light[PEMU_NUM_DBS];             // atomic
    u64 db_retired_sum[PEMU_NUM_DBS];       // atomic
};

void pemu_module_init(void);
// 0 and the state, or a negative errno with nothing left behind.
int pemu_init(pemu_desc *desc, pemu_state **out);
void pemu_shutdown(pemu_state *st);

void pemu_update_pe_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr, u32 shift);
u32 pemu_get_pe_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr, u32 shift);
void pemu_clear_min_erase_count(pemu_state *st);
void pemu_update_min_erase_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr,
                                 u32 shift);
void pemu_reset_bb_pe_count(pemu_state *st);
void pemu_update_bb_pe_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr,
                             u32 shift);
// Wear and life per board; `out->remaining` of a board whose blocks are
// all retired is left as the caller had it.
void pemu_get_stats(pemu_state *st, pemu_stats *out);
int pemu_force_persist_stats_ec(pemu_state *st);
int pemu_conv_and_persist_ec_counts(pemu_state *st);

// The layout-version check of bring-up, on the store image just read.
int check_and_migrate_pemu(qformat_dev *dev, pemu_state *st);
// The management downgrade: NOR back to layout 0, version 0. The counts in
// memory keep their order; later persists write NOR in layout 0.
int downgrade_pemu_v1_v0(pemu_state *st);

} // namespace ncxv2
