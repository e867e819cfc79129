// The word-line context API of a zone (the FTL's context types with their
// templates, one cached write-block context per DU and type, the page
// copies the cache holds) and the erase-unit fix-up of reads with the ESR
// switches around it.
#pragma once

#include "plat/kernel.h"

#include "nio.h"
#include "sch_req.h"
#include "sch_wlc.h"
#include "sch_zone.h"

namespace ncxv2
{

struct zone_desc;

#define NDM_WL_CTX_TYPES 8 // the types the FTL allocates
#define WLC_BUFS_PER_DU 9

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

} // namespace ncxv2
