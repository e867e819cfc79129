// The scheduler's small calls for the FTL besides I/O: bad blocks, erase
// counts, hardware status, the zone's geometry record, the meta area, the
// buffers of the EU-context types, timers, notifications, throttling
// credits and the entries that do nothing in this generation.
#pragma once

#include "ndm_dev.h"
#include "sch_qformat.h"
#include "sch_services.h"

namespace ncxcommon
{
struct gw_params;
}

namespace ncxv3
{

struct bb_check_result {
    u16 bad_slices;  // bit s: some column on slice s has a bad block
    u16 bad_columns; // bit c: column c has a bad block
    u8 bb_type[8];   // per column, the type of the last bad block found
};

// One per EU-context type (0xB0..0xB6 in order); the zone keeps the array.
struct wl_ctx_type {
    u64 host; // DMA-coherent buffer of one write block
    u64 bus;
    u64 len;
    // The write-back cache's own fields follow (wbcache.h).
    u8 cache[24];
};
static_assert(sizeof(wl_ctx_type) == 48);
#define NDM_WL_CTX_TYPES 7

#define NDM_ZP_MAX_DUS 192
struct ndm_zone_du {
    u16 flags; // bit 0 present
    u16 wrgrp;
    u16 mscb;
    u16 absent_cols;
    u8 reserved;
    u8 one; // 1
};

typedef void (*ndm_dfc_fn)(zone_desc *zone, int n); // sch_dfc_fn

struct ndm_zone_params {
    zone_desc *zone;
    char name[11];
    u32 dev_id;
    u32 zone_index;
    u64 caps;
    u64 zone_size;
    u64 eb_size;
    u64 wb_size;
    u64 ps_size;
    u64 cols;
    u64 pe_endurance;
    u32 ecc_enable;
    u32 param_code;
    u32 num_dus;
    u64 page_size;
    ndm_dfc_fn dfc;
    ndm_zone_du du[NDM_ZP_MAX_DUS];
    ncxcommon::gw_params *gw;
};

// One subchannel's entry of ndm_get_hw_status.
struct ndm_hw_status {
    s32 channel;
    s32 subchannel;
    s32 slice;
    s32 status;
    u64 row;
    u64 reserved;
    u64 zone_off;
    s32 valid;
};

// Block number of the bad-block unit and the P/E counters for the erase
// block at `du_rel` bytes into DU `du`: the DU's base block (its base row
// over pages per erase block) plus the erase block within the DU. Every
// caller of those two units numbers with it.
u32 ndm_du_block(const zone_desc *zone, u32 du, u64 du_rel);

int ndm_block_is_bad(zone_desc *zone, u64 offset, u64 len, bb_check_result *res);
// 0 when the write block at `zone_off` is the next one its erase block
// (and, with 2 planes, the next erase block too) may be written with: the
// erase block's write blocks go in order, and none goes into one whose
// padding has begun. -EINVAL otherwise, with *next (when given) the write
// block that could go there, -1 for none.
int ndm_wb_write_allowed(zone_desc *zone, u64 zone_off, u32 planes, s32 *next);
int ndm_block_mark_bad(zone_desc *zone, u64 offset, u64 len, u32 col_mask, int check);
int ndm_block_mark_bad_noerr_check(zone_desc *zone, u64 offset, u64 len, u32 col_mask);
int ndm_block_mark_bad_common(zone_desc *zone, u64 offset, u64 len, u32 col_mask, int check,
                              int reason);
u32 ndm_get_ec_count(zone_desc *zone, u64 offset);
int ndm_get_hw_status(zone_desc *zone, int kind, u32 du, ndm_hw_status *out);
int ndm_get_zone_params(zone_desc *zone, ndm_zone_params *p);
int sp_ndm_get_zone_params(zone_desc *zone, ndm_zone_params *p);
int ndm_alloc_wl_ctx_types(zone_desc *zone, wl_ctx_type **out, u32 count);
void ndm_free_wl_ctx_types(zone_desc *zone);
// The write-back cache's (wbcache).
int ndm_alloc_wl_ctx(zone_desc *zone);
int ndm_alloc_timer(zone_desc *zone);
void ndm_free_timer(zone_desc *zone, int index);
int ndm_notify_zone_reconfig(zone_desc *zone);
int ndm_notify_zone_secure_erase(zone_desc *zone);
void ndm_inc_rd_error_stats(zone_desc *zone, int kind);

// Nothing to do in this generation.
int ndm_set_zone_capability_mask(zone_desc *zone, u64 mask);
int ndm_init_io_structures(zone_desc *zone);
void ndm_cleanup_io_structures(zone_desc *zone);
void ndm_clear_eu_cache_ctx(zone_desc *zone);
int ndm_submit_partial_io(zone_desc *zone, void *io);
int ndm_wake_after(zone_desc *zone, u64 when);
void ndm_wait_for_wake_after(zone_desc *zone);
int ndm_notify_du_bad(zone_desc *zone, u32 du);
int ndm_notify_reconstruct_done(zone_desc *zone);
int write_sys(const char *text, u32 len);

} // namespace ncxv3
