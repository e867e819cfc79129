// How a zone's NAND columns are grouped: data units (DUs, `scb_state`),
// DUs sharing NAND resources (`mscb_state`), write groups sharing the write
// SRAM (`wrgrp_state`), the write-SRAM table, the static DU maps for the
// known package configurations and the zone layouts. Built once at bring-up;
// never changed while the drive is up.
#pragma once

#include "ndm_dev.h"

namespace ncxv3
{

#define NDM_SRAM_SLICES 16
#define NDM_SRAM_CHANNELS 4
#define NDM_SRAM_BLOCKS 12      // per slice and channel
#define NDM_SRAM_RD_BYTES 2112  // read area per subchannel
#define NDM_SRAM_WR_START 15840 // first byte of the write area
#define NDM_SRAM_BLK_SECTORS 30 // sectors per write-SRAM block
#define NDM_DUS_PER_MSCB 8
#define NDM_EUC_TYPES 7
#define NDM_WBC_OBJS 12
#define NDM_COL_LIST_MAX 64

// Layout codes.
#define NDM_LAYOUT_ROT_PARITY 0xB0050Au
#define NDM_LAYOUT_NO_PARITY 0xBAA1D0u
#define NDM_LAYOUT_FIXED_PARITY 0xB0050Bu

struct col_desc {
    u32 slice; // compact
    u32 channel;
    u32 subchannel;
    u32 pos;    // (slice & 0xF) << 4 | (channel x 4 & 0xC) | (subchannel & 3)
    u32 col_id; // (channel & 3) << 4 | (slice & 0xF) << 6 | (subchannel x 4 & 0xC) | (die & 3)
    u32 die;
};

static inline u32 ndm_pos_code(u32 slice, u32 channel, u32 subchannel)
{
    return (slice & 0xF) << 4 | ((channel * 4) & 0xC) | (subchannel & 3);
}

struct col_wr_state {
    u8 first;  // 0xFF until the first write
    u32 state; // 1 free
    s32 open_wb;
    u32 commit_pending;
    atomic_t dw_issued, dw_done; // DW-writes on the open write
    u8 rel_blk;                  // the relative write-SRAM block in use (planes[] has its count)
    s32 open_eb;                 // the erase block of the open write
    // The open write's DW-start was refused by the card: held for its
    // owner's writes and commit, until a new DW-start takes the column.
    u8 refused;
};

struct col_rd_state {
    u32 rd_inprog;
    s32 open_wb;
};

// Write-back cache: one entry per erase block of a subchannel, under the
// DU's eb_lock. Write blocks of both stages count up from -1.
#define EBS_STAB_ISSUED 0x2u
#define EBS_STABLE 0x4u
#define EBS_PURGE_WAIT 0x8u
#define EBS_PURGED 0x10u
struct eb_state {
    s32 last_wb_gen; // stage 0: generated
    s32 last_wb_sub; // stage 1: submitted
    u16 mask[2];     // columns of each stage's last write block
    u32 flags;       // EBS_*
    // Write blocks went through while the cache switch was off: their
    // copies were never taken, so a stabiliser finds none to release.
    u32 uncached;
};
static_assert(sizeof(eb_state) == 20);

struct wbcache_group;
// One cached write block: a host copy of one DU write page.
struct wbcache_obj {
    u32 index;
    s32 eb, wb; // -1 when free
    spinlock_t lock; // eb, wb and the buffer while read
    atomic_t ref;    // writes whose stabilisation still holds the copy
    u16 cols;
    u8 kept; // released from its writes, held for a failed commit's owner
    void *buf; // in the DU's wbc_area, aligned for the DMA mapping
    u64 bus;
    wbcache_group *grp;
};
// Per DU, EU-context type and plane.
struct wbcache_group {
    u64 free_bmap; // bit i: object i free
    spinlock_t lock;
    s32 cur_eb; // the type's write context's erase block on this plane, -1 none
    wl_ctx_type *wl;
    wbcache_obj objs[NDM_WBC_OBJS];
};

// What a read of the column needs of its open write.
struct col_rd_sub {
    u32 started;
    u8 rel;
    u8 planes;
    s32 eb; // open erase block less the first plane
};

struct scb_state {
    dev_instance *dev;
    zone_desc *zone;
    u32 du_index;
    u32 du_off; // in DU read pages
    mscb_state *mscb;
    col_desc cols[NDM_MAX_COLS];
    u32 rd_sram_words[NDM_MAX_COLS];   // the subchannel's read area, 4-byte words
    u32 rd_sram_sectors[NDM_MAX_COLS]; // the same in 528-byte sectors
    col_wr_state wr[NDM_MAX_COLS];
    col_rd_state rd[NDM_MAX_COLS];
    spinlock_t col_lock;
    u8 pos_to_col[256]; // 0xFF: no column
    u8 wr_sram_blk[NDM_MAX_COLS];
    u8 planes[NDM_MAX_COLS];
    u16 absent_cols; // columns whose slice the card lacks for that channel and subchannel
    u32 wrgrp_index;
    wrgrp_state *wrgrp;
    eb_state *eb_states; // one per erase block of a subchannel (module heap)
    u32 num_eb_states;
    col_rd_sub rsub[NDM_MAX_COLS];

    // Write-back cache
    spinlock_t eb_lock; // eb_states
    wait_queue_head_t eb_wait;
    wbcache_group wbc[NDM_EUC_TYPES][2];
    void *wbc_area; // the cached objects' buffers, one page-pool area
    u64 wbc_area_len;
    // Pads from here once the FTL's padding buffers are gone (the area's
    // last page).
    void *wbc_pad;
    u64 wbc_pad_bus;
};

struct mscb_state {
    dev_instance *dev;
    zone_desc *zone;
    u32 index;
    u32 num_dus;
    scb_state *dus[NDM_DUS_PER_MSCB];
    mscb_state *self;
    zone_desc *zone2;
    dev_instance *dev2;
    u32 one; // the MSCB write lock: 1 free, taken by swapping in 0 (a commit or non-EWT back end holds it while at the engine)
};

struct wrgrp_state {
    u8 index;
    u8 planes;
    mscb_state *mscbs[NDM_MAX_MSCBS_PER_WRGRP];
    scb_state *dus[NDM_MAX_DUS_PER_WRGRP];
    u32 num_mscbs;
    u32 num_dus;
    u32 zero;
    spinlock_t lock;
    mpscq q; // pending writes
    spinlock_t lock2;
    // Submission: entries queued, and the try-lock over issuing them (0
    // free, so that the zeroed bring-up state is the free one).
    u32 queued;
    u32 sub_busy;
    u32 sub_owner; // CPU, 0xbadc0ded when free
    void *sub_caller;
};

struct wr_sram_entry {
    u32 state; // 0 free
    u32 off_words;
    u32 off_sectors;
};

static inline u32 wr_sram_index(u32 slice, u32 channel, u32 block)
{
    return block + channel * NDM_SRAM_BLOCKS + slice * NDM_SRAM_BLOCKS * NDM_SRAM_CHANNELS;
}

struct layout_entry {
    u8 stripe;
    u8 col;
    u8 par_col;
    u8 ff;
    u8 zero;
    u8 row;
    u16 rps;
};
static_assert(sizeof(layout_entry) == 8);

struct layout_table {
    u64 n_entries;
    u64 rows; // cleared once built
    u8 rps_log2;
    u8 row_log2;
    u8 type;
    layout_entry *entries;
};

struct zone_layouts {
    u32 num_dus;
    u32 rps;
    u8 rps_shift;
    u64 du_bytes, du_rd_page, du_wr_page, du_eb;
    u8 du_bytes_log2, du_rd_page_log2, du_wr_page_log2, du_eb_log2;
    u64 first_eb;
    layout_table *tables[3]; // 0xB0050A, 0xBAA1D0, 0xB0050B
};

// A static DU map for one package configuration.
struct dumap_col {
    u32 slice, channel, subchannel, die;
};
struct dumap_table {
    char name[52];
    u32 major, minor;
    u32 zones;
    u32 cols_per_du;
    u32 slices;
    u32 channels;
    u32 dual_plane;
    u32 wow;
    u32 num_dus;
    u32 num_wrgrps;
    dumap_col du[NDM_MAX_DUS][NDM_MAX_COLS];
    u32 wrgrp_du[NDM_MAX_DUS][NDM_MAX_DUS_PER_WRGRP];
    u32 wrgrp_cnt[NDM_MAX_DUS];
};
#define NDM_DUMAPS 4
// The four tables in their order of choice.
const dumap_table *ndm_dumap(unsigned i);

// One entry of the controllers' column list.
struct col_list_entry {
    u32 slice;       // compact, card-wide
    u32 local_slice; // the controller's
    u32 channel;
    u32 controller;
};

// Working tables of one bring-up.
struct layout_scratch {
    col_list_entry cols[NDM_COL_LIST_MAX];
    u32 ncols_list;
    u32 controllers;
    // per DU its columns
    dumap_col du_cols[NDM_MAX_DUS][NDM_MAX_COLS];
    // per MSCB its DUs
    u32 mscb_dus[NDM_MAX_MSCBS][NDM_DUS_PER_MSCB];
    u32 mscb_cnt[NDM_MAX_MSCBS];
    // per write group its MSCBs and DUs
    u32 wg_mscbs[NDM_MAX_DUS][NDM_MAX_MSCBS_PER_WRGRP];
    u32 wg_mscb_cnt[NDM_MAX_DUS];
    u32 wg_dus[NDM_MAX_DUS][NDM_MAX_DUS_PER_WRGRP];
    u32 wg_du_cnt[NDM_MAX_DUS];
    u32 du_wg[NDM_MAX_DUS];
    u32 du_mscb[NDM_MAX_DUS];
    // per column, block assigned (by DU and column)
    u8 du_blk[NDM_MAX_DUS][NDM_MAX_COLS];
};

// Globals of bring-up.
extern u64 eb_per_schan;
extern u64 start_eb;
extern int burnin;
extern int bi;
extern int enable_dp;
extern int enable_extra_sram;
extern int p_config;
extern int tune_dpt;
extern int dm_mode;
extern u32 rd_credits, wr_credits, er_credits, dpt_credits;

// Fills the controllers' column list of the scratch from the parameters.
void ndm_fill_col_list(const nand_params *p, layout_scratch *ls);

int init_one_zone_state(dev_instance *dev, int index, zone_desc *zone, layout_scratch *ls);
// Frees what init_one_zone_state built (also a partly built zone); the
// zone object itself stays.
void cleanup_one_zone_state(zone_desc *zone);
int init_one_mscb_state(zone_desc *zone, layout_scratch *ls, u32 m);
int zone_wrgrps_init(zone_desc *zone, layout_scratch *ls);
void ndm_init_zone_layout(zone_desc *zone, u32 code);
u32 get_par_col_for_row(const zone_desc *zone, u32 code, u32 stripe);
void dev_init_wr_sram_blk(dev_instance *dev, u32 slice, u32 channel, u32 block, u32 offset);
u32 ndm_get_working_slicemask(const zone_desc *zone);

} // namespace ncxv3
