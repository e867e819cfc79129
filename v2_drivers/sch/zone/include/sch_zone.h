// A zone's layout: its geometry, the map of its DUs onto metaslices,
// channels, subchannels and ways, their grouping into MSCBs and write
// groups, the write-SRAM slots of every column, the read-SRAM slots, the
// block-number conversion, the division of each controller's meta tags
// into pools, and the zone information calls the FTL makes.
//
// The layout is computed from a small record of card figures
// (`zone_card`, filled from the port's parameters by zone_card_from_params)
// so that it can be checked for any card shape.
#pragma once

#include "plat/types.h"
#include "plat/wait.h"

#include "fmm_debug.h"
#include "mp_ctr.h"
#include "sch_req.h"

struct pci_dev;

namespace ncxv2
{

struct nand_params;
struct port_card;
struct port_controller;
struct b2mu_state;
struct pemu_state;

#define ZN_MAX_DUS 128
#define ZN_MAX_MSCBS 128
#define ZN_MAX_WRGRPS 128
#define ZN_MAX_MCBS 128
#define ZN_MAX_COLS 4
#define ZN_MAX_CTRLRS 2
#define ZN_MAX_DBS 8
#define ZN_MAX_CHANS 4
#define ZN_MAX_SUBCH 8
#define ZN_MAX_CHAN_ENTRIES (ZN_MAX_DBS * ZN_MAX_CHANS)
#define ZN_SRAM_BLKS 6 // write-SRAM slots addressable per (metaslice, channel)
#define ZN_MSCBS_PER_WRGRP 4
#define ZN_DUS_PER_MSCB 2 // one, two with WOW ways
#define ZN_DUS_PER_WRGRP (ZN_MSCBS_PER_WRGRP * ZN_DUS_PER_MSCB)
#define ZN_PARAMS_DUS 256

// What the layout reads of a card.
struct zone_card {
    u64 flags; // parameter flags (NAND_F_*)
    u32 write_page_size;
    u32 erase_block_size; // physical
    u32 eb_per_schan;     // erase blocks per subchannel
    u32 subchannels;
    u32 channels;
    u32 slices_per_db;
    u64 slice_size; // bytes
    u32 sram_block_size;
    u32 sram_blocks_per_channel;
    u32 reserved_sectors; // of a write page
    int is_v2;            // tsr_nand_is_v2
    int dp;               // dev_flags 0x20: two slots, doubled buffers
    u32 du_ways;          // 2 in WOW mode
    u32 ndbs;
    u32 db_slices[ZN_MAX_DBS][2]; // slice pair of each daughter board
    u32 nctrlrs;
    struct {
        u64 db_mask; // its daughter boards, card-wide
        u32 first_db;
        u32 mtags;
        port_controller *handle; // null: nothing is programmed
    } ctl[ZN_MAX_CTRLRS];
    u64 good_slices[ZN_MAX_CHANS][ZN_MAX_SUBCH]; // working slices per (channel, subchannel)
    u32 stags_per_mtag;
    u32 rd_align, wr_align; // DMA alignment
    u32 drive;
    u64 pe_cycles;
    u32 variant;
    u64 reconstruct_mask; // the drive's reconstruct-pending slices
    u64 esr_excluded;     // slices kept out of ESR
    const void *ident;    // the card's identity record
    const char *dbg_name; // the card's name in its debug features, or null
    const char *serial;   // the card's serial number, or null
};

// The card figures of the port's parameters; `mtags` meta tags per
// controller (the port gives no count: the tag space of the card).
void zone_card_from_params(const nand_params *np, u32 mtags, zone_card *c);

// ---- the DU map (the zone section of the drive's `dumap`)

struct dumap_chan {
    u32 db;        // drive-wide
    u32 db_in_ctl; // within its controller
    u32 channel;
    u32 ctl;
};
struct dumap_col {
    u32 msl, msl_in_ctl, channel, subchannel, way;
    u32 wr_sram_blk;
};
struct dumap_du {
    dumap_col col[ZN_MAX_COLS];
    u32 wrgrp;
    s32 ctl;
};
struct dumap_mscb {
    u32 du[ZN_DUS_PER_MSCB];
    u32 ndus;
    s32 ctl;
};
struct dumap_wrgrp {
    u32 du[ZN_DUS_PER_WRGRP];
    u32 ndus;
    u32 mscb[ZN_MSCBS_PER_WRGRP];
    u32 nmscbs;
    s32 ctl;
};
struct dumap_mcb {
    dumap_chan col[ZN_MAX_COLS];
    u32 ncols;
    u64 db_map, slice_mask;
    s32 ctl;
    u32 wrgrp[ZN_MAX_SUBCH]; // per subchannel
};
struct dumap_zone {
    u32 wr_sram_v2;   // write SRAM left on v2 cards, else 0
    u32 rd_sram;      // read SRAM ahead of the write SRAM (0 on v2 cards)
    u32 wr_sram_left; // write SRAM left
    u32 nmcbs;
    dumap_mcb mcb[ZN_MAX_MCBS];
    u32 subch_per_mcb, dus_per_mcb, ndus;
    dumap_du du[ZN_MAX_DUS];
    u32 nmscbs;
    dumap_mscb mscb[ZN_MAX_MSCBS];
    u32 wrgrps_per_mcb, nwrgrps;
    dumap_wrgrp wrgrp[ZN_MAX_WRGRPS];
};

// The static map of an 18-package card: per zone 128 DUs of four columns,
// 128 write groups of four DU ids and their counts. Only zone 0 is filled.
struct static_du_col {
    u32 msl, channel, subchannel, way;
};
struct mapping_row_map {
    u32 ndus[8];
    static_du_col du[8][128][4];
    u32 wrgrp[8][128][4];
    u32 wrgrp_ndus[8][128];
    u32 nwrgrps[8];
    int uses_way; // the row expects dev_flags 0x400
};
// The map both 18-package rows carry.
const mapping_row_map *static_map_18pkg();

// ---- block-number conversion

struct lbn2pbn_params {
    u32 ndus;
    u64 du_size;
    u32 rb_size;
    u64 start;
};
struct l2p_state {
    u32 du_shift;
    u32 rb_mask; // read blocks of a DU - 1
    u32 ndus;
    u32 off_mask; // read block size - 1
    u32 rb_shift;
    u64 start;
    ncxcommon::debugctrl *dbg;
};
struct zone_pbn {
    u32 du;
    u32 rb; // in the DU
};
int lbn2pbn_init(const lbn2pbn_params *p, l2p_state **out, ncxcommon::debugctrl *dbg);
void lbn2pbn_cleanup(l2p_state *s);
int zone_pbn2lbn(const l2p_state *s, const zone_pbn *p, u64 *offset);

// ---- the zone

struct sch_zone;
typedef void (*zone_poll_fn)(void *arg);

struct zone_mscb_state {
    u32 index;
    s32 ctl;
    u32 ndus;
    u32 du[ZN_DUS_PER_MSCB];
    u32 missing_lmask;
    u32 user_missing_lmask;
    // read SRAM per column, a second slot when rd_sram_overlap
    u32 rd_sram_off[ZN_MAX_COLS][2];
    u32 rd_sram_page[ZN_MAX_COLS][2];
    int rd_sram_overlap;
    semaphore set_sem, scan_sem; // of alternate locations; taken by try-lock only
};

// The read-unit table of a write page: entry k is the pair {a, b} of read
// unit k beyond the data sectors.
#define ZN_READ_UNITS 64
#define ZN_READ_UNIT_SLOTS 4
struct zone_read_unit {
    u32 a, b;
};

struct sch_zone {
    u32 slot;
    u32 zone_index;
    char name[10];
    u64 start, size;
    s32 mbi;
    s32 data_sectors;
    u32 rps;
    u8 degraded, esr_off, esr_on;
    u32 user_cap_mask;
    u64 read_block_size, sector_size, write_block_size, data_write_block_size;
    u64 erase_block_size;
    u32 eb_shift; // log2 erase_block_size
    u64 slice_mask, db_mask, missing_slice_mask, cap_mask;
    u32 fmt_ok, phys_ok, need_reconstruct;
    s32 ndus;
    u32 nmscbs, nwrgrps;
    u32 wr_sram_slots; // per (metaslice, channel)
    u32 rps_shift;
    u32 eb_rps_shift; // log2 physical erase block - log2 rps
    u32 rd_sram_base; // the read SRAM's start: 0, behind the write SRAM on v2 controllers
    u8 ru_n, ru_m;    // read units beyond the data sectors; their share per slot
    zone_read_unit ru[ZN_READ_UNITS];
    u8 ru_ctr[ZN_READ_UNIT_SLOTS];
    zone_mscb_state mscb[ZN_MAX_MSCBS];
    l2p_state *l2p;
    const zone_card *card;
    dumap_zone *map;
    zone_poll_fn poll_fn;
    void *poll_arg;
    ncxcommon::debugctrl *dbg; // the zone's own feature, with its ring
    u32 *frozen;               // the device's frozen word
    u8 du_mscb[ZN_MAX_DUS];    // the MSCB of each DU
    u8 du_in_mscb[ZN_MAX_DUS]; // its index among the MSCB's DUs
    b2mu_state *b2mu;          // the card's bad-block manager, or null
    pemu_state *pemu;          // its program/erase counts, or null
    void *dfc_fn;              // deferred completion, set by the completion queues
    mp_ctr req_ctrs[2];        // the zone's request counters
    u32 last_state;
};

// The module parameters the zone set-up reads.
extern s64 eb_per_schan;
extern s64 start_eb;

// A zone's format: block interleave, read page size, slices, missing
// slices, whether it passed its checks.
struct zone_fmt {
    u32 bi;
    u32 rps;
    u64 slice_mask;
    u64 missing_slices;
    u32 fmt_ok, phys_ok;
};

// The layout part of the zone set-up: geometry, the sizes, the zone's
// debug feature and its ring, the conversion state, the SRAM budget, the DU map (`rowmap` for a
// card with a mapping row, else computed from `chans`), write-SRAM slots, MSCB state, capability
// bits. 0 or a negative errno; nothing is left allocated on failure.
int zone_layout_init(sch_zone *z, const zone_card *c, u32 zone_index, u32 slot,
                     const char *drive_name, const zone_fmt *f, const mapping_row_map *rowmap,
                     const dumap_chan *chans, u32 nchans, dumap_zone *map);
void zone_layout_cleanup(sch_zone *z);

// The card's channel entries: per controller, the channels of each of its
// daughter boards, channel-major.
u32 zone_build_chan_entries(const zone_card *c, dumap_chan *out);

// Subchannel order of the computed map: even ascending, then odd.
void zone_subch_order(u32 subchannels, u32 *order);

u32 get_rd_sram_per_sch(const sch_zone *z);
// An SRAM byte offset as the page the controller's commands name: the
// card's SRAM block (512 bytes), not its write page.
u32 zone_sram_page(const zone_card *c, u32 off);
u32 get_num_wrbuf_pools(const sch_zone *z);
int lbn2pbn(const sch_zone *z, u64 offset, ndm_pbn *pbn);
int pbn2lbn(const sch_zone *z, const ndm_pbn *pbn, u64 *offset);
// The lanes of a DU in column order: lane 2p the first slice of column
// p's metaslice, 2p + 1 its second.
void du_lanes(const sch_zone *z, u32 du, struct bb_column_list *l);
u32 sch_get_user_wrg_idx(const sch_zone *z);
// Read blocks of a write block: the zone's write-buffer multiplier.
u32 zone_rbs_per_wb(const sch_zone *z);

// ---- the division of meta tags

// The per-request mtag counts of a zone's operations, in their order.
enum {
    OPM_READ,
    OPM_DWST,
    OPM_DWWR_W,
    OPM_DWWR_2W,
    OPM_DWWR,
    OPM_DWCOMMIT,
    OPM_NONDW_W,
    OPM_NONDW_2W,
    OPM_DWCOMMIT2,
    OPM_ERASE,
    OPM_ALTSET,
    OPM_ALTSCAN,
    OPM_SUBBI,
    OPM_COUNT
};
void zone_op_mtags(const sch_zone *z, u32 stags_per_mtag, u32 wrbuf_mult, u8 out[OPM_COUNT]);

// A contiguous range of one controller's mtags.
struct mtag_range {
    u16 first;
    u16 count;
};
struct mscb_budget {
    mtag_range fewr; // its own front-end pool (count 0 when the group shares one)
    mtag_range rd, usr_rd, er, dwc_extra, dwst;
    mtag_range bewr[ZN_DUS_PER_MSCB];
};
struct wrgrp_budget {
    int shared_fewr;
    int has_dwcommit_extra;
    mtag_range fewr; // the group's shared pool
    u32 ctl;
};
struct zone_budget {
    u8 op[OPM_COUNT];
    wrgrp_budget wrgrp[ZN_MAX_WRGRPS];
    mscb_budget mscb[ZN_MAX_MSCBS];
};
struct tag_budget {
    zone_budget zone[8];
    u16 next_free[ZN_MAX_CTRLRS];
};
// Divides every controller's mtags between the zones, their write groups
// and queue blocks and lays the pools out as contiguous ranges, in the
// order the pools are built. `wrbuf_mult` 0: each zone's own (its read
// blocks per write block). 0, or -12 with the "insuff meta-tags" message
// when a controller's share is below the minimum.
int sch_tag_budget(const zone_card *c, sch_zone *const *zones, u32 nzones, u32 wrbuf_mult,
                   tag_budget *out);

// ---- zone information calls

struct ndm_zone_params {
    u8 raw[2696];
};
// The per-DU entry, at 128 + 10 × DU.
struct ndm_zone_du_entry {
    u16 flags;
    u16 wrg;
    u16 reconstruct;
    u16 missing;
    u16 on_ctl0;
};
// Fills the record, cleared first (the FTL hands it to user space).
int ndm_get_zone_params(sch_zone *z, ndm_zone_params *p);
// The program/erase count of the erase block at a zone offset, or -22.
int ndm_get_ec_count(sch_zone *z, u64 offset);
int ndm_set_zone_capability_mask(sch_zone *z, u32 mask);
int ndm_is_eu_page(sch_zone *z, u32 page);
void ndm_register_poll_completion_callback(sch_zone *z, zone_poll_fn fn, void *arg);
void ndm_unregister_poll_completion_callback(sch_zone *z);

struct rl_state;
struct zone_power {
    u32 power_budget;
    u32 power_budget_cur;
    rl_state *rl; // the credit account whose limit follows power_budget_cur, once made
};
void ndm_rate_limit_set_perf_threshold(zone_power *dev, u32 percent);

struct pci_map_desc {
    void *host;
    u64 dma;
    u64 size;
    u32 slack;
    u32 offset;
};
int ndm_alloc_pci_map(sch_zone *z, pci_dev *pdev, u64 size, pci_map_desc *d);
void ndm_free_pci_unmap(sch_zone *z, pci_dev *pdev, u64 size, pci_map_desc *d);

} // namespace ncxv2
