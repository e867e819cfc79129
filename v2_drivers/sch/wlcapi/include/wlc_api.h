// The word-line context API of a zone (the FTL's context types with their
// templates, one cached write-block context per DU and type, the page
// copies the cache holds) and the erase-unit fix-up of reads with the ESR
// switches around it.
#pragma once

#include "plat/kernel.h"

#include "nio.h"
#include "sch_req.h"
#include "sch_zone.h"

namespace ncxv2
{

struct zone_desc;
struct pci_map;
struct dma_buf_desc;
struct sch_mdb_state;

#define NDM_WL_CTX_TYPES 8                // the types the FTL allocates
#define WLC_PG_TYPES 9                    // one slot per wl_pg_index
#define WLC_MAX_SLOTS (WLC_PG_TYPES << 1) // with the card's WL-cache scale bit
#define WLC_STAB_IOUS 13                  // the most one stabilization needs
#define WLC_BUFS_PER_DU 9

// One word-line context type: what the FTL fills after the allocation.
struct wl_ctx_type {
    u32 id;
    void *tmpl;    // the dummy data, the zone's write-block length, zeroed
    u64 tmpl_len;  // the zone's write-block length
    u32 ext_range; // widens a stabilization by the group of the next WB
    u32 copy;      // keeps copies of its unstable pages
};

// A slot of a context: one per page type.
struct cached_wb_slot {
    pci_map *user_dma_desc;        // the host buffer of a pending page
    dma_buf_desc *cached_dma_desc; // the copy kept of an unstable page
    s32 cached_wb, cached_eb;      // -1 none
    u8 skip_slice_mask;            // the half-column bits the cached write skipped
    u64 cached_wb_offset;          // -1 none
};

// The cached write-block context of one DU and type.
struct cached_wb_ctx {
    s32 lwb, leb; // the last written WB in its EB and that EB; -1 none
    cached_wb_slot slots[WLC_MAX_SLOTS];
    dmawr_buf data_buf; // the dummy data, one WB, mapped for the device
    u64 data_len;       // what data_buf was allocated and mapped with
    void *data_alloc;   // the allocation behind data_buf
    nio *stab_nio;      // NIO_OP_WRITE, WLC_STAB_IOUS iounits: the dummy writes
    nio *rsvd_nio;      // NIO_OP_WRITE, one iounit and one buffer
    u8 ctx_type;        // the nio's `euc`
    u8 stab_pending;
    u64 stab_count;
    u32 rqflags; // bit 0: the last cached write ended inside its WB
    u64 lwb_offset;
    u8 tobe_cached;
    u64 cache_counter;
    wl_ctx_type *type;
};

// The zone's word-line contexts.
struct wlc_zone {
    wl_ctx_type *types;
    u32 ntypes;
    cached_wb_ctx **du_ctx; // per DU, `ntypes` contexts in type order
    u32 ndus;
    pci_map *map; // the zone-wide map, also the fix-up's read buffer
    u64 map_len;
};

// ---- the FTL's calls

int ndm_alloc_wl_ctx_types(zone_desc *zd, wl_ctx_type **out, u32 count);
void ndm_free_wl_ctx_types(zone_desc *zd);
int ndm_alloc_wl_ctx(zone_desc *zd);
void ndm_free_wl_ctx(zone_desc *zd);
void ndm_stabilize_wl_ctx(zone_desc *zd);
void ndm_freeall_wlc_cache(zone_desc *zd);
u32 ndm_get_num_bufs_for_wlc(zone_desc *zd);

// The context of DU `du` and type `type`, or null.
cached_wb_ctx *wlc_du_ctx(zone_desc *zd, u32 du, u32 type);
// The zone's WL cache is on (its contexts exist).
bool wlc_enabled(zone_desc *zd);

// ---- erase-unit fix-up and ESR

void ndm_eufixup_start(zone_desc *zd);
void ndm_eufixup_end(zone_desc *zd);
void do_esr_enable(zone_desc *zd);
void do_esr_disable(zone_desc *zd);
// The page type of write buffer p of an erase block as the fix-up names it
// (`pg_type_name`), -1 for none.
int eu_pg_type(int p);
// The write buffers the fix-up of WB p stabilizes (p and those after it).
int eu_fixup_window(int p, int wbs_per_eb);
// The fix-up of every iounit of a read nio (before its requests are built):
// 0 or the first error.
int ndm_eu_fixup_nio(zone_desc *zd, nio *io);
int eu_fixup_stabilize_page(zone_desc *zd, nio *io, int iou_idx, int p, int n, u64 wb_off, u64 eb);
int submit_eu_dummy_read(zone_desc *zd, cached_wb_ctx *ctx, u64 offset, u8 skip_mask, int *status,
                         int wb_num, int euc, u8 *programmed, int *has_erased);
int submit_eu_dummy_write(zone_desc *zd, cached_wb_ctx *ctx, u64 offset, u8 skip_mask, int use_mask,
                          int euc, int reserved_nio);

// How a dummy write is submitted: null is `ndm_submit_io` (the Non-DW-WR
// path). Tests of this API set their own until writes without DW reach the
// card.
extern int (*eu_dummy_write_submit)(nio *io);

// ---- the word-line cache's own (its stabilization), which these call

int init_cached_wb_ctx(zone_desc *zd, sch_mdb_state *du, cached_wb_ctx *ctx);
void cleanup_cached_wb_ctx(zone_desc *zd, cached_wb_ctx *ctx);
// Page type of WB p in its EB ("EL0" 0 ... "OU" 8), -1 for none.
int wl_pg_index(u32 p);
// The dummy writes that stabilize `ctx` after its last WB p: 0 with the
// first and last WB and the first one's offset.
void get_wlc_dummy_wr_start_end_pg(zone_desc *zd, cached_wb_ctx *ctx, int p, int *start, int *end,
                                   u64 *base_offset);

} // namespace ncxv2
