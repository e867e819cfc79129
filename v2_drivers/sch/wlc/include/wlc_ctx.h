// The word-line cache of a DU: per context type, the last write block the
// FTL wrote in the erase block it fills and the copies of the pages of that
// block that are not stable yet (their word line's upper page is still to
// be programmed). The record is shared by the write path that keeps it, the
// reads served from it, the erase that forgets it and the stabilization
// that closes an erase block left at an unstable point.
#pragma once

#include "plat/types.h"

#include "sch_req.h"

namespace ncxv2
{

struct nio;
struct pci_map;
struct dma_buf_desc;

#define WLC_PG_TYPES 9                    // "EL0" ... "OU"
#define WLC_SLOTS_MAX (WLC_PG_TYPES << 1) // with the card's scale bit set
#define WLC_MAX_CTX_TYPE 7                // highest valid context type
#define WLC_STAB_REQS 13                  // dummy writes one stabilization may need
#define WLC_LAST_WB 511                   // of an erase block
#define WLC_CACHED_COPIES_CTR 30          // of the drive's per-processor counters

// One context type, as the FTL fills it.
struct wl_ctx_type {
    u32 id;
    void *tmpl_buf; // filler data of one write block
    u64 tmpl_len;
    u32 ext_range; // nonzero: the dummy range also covers the next WB's group
    u32 copy_flag; // nonzero: the type keeps copies of its unstable pages
};

// One page type's slot of a context.
struct wlc_entry {
    pci_map *user_dma_desc;        // host buffer of the pending page
    dma_buf_desc *cached_dma_desc; // the page's copy, one reference held
    s32 cached_wb, cached_eb;
    u8 skip_slice_mask; // half-column bits the cached write skipped
    u64 cached_wb_offset;
};

struct cached_wb_ctx {
    s32 lwb;     // "LWB": -1 nothing cached
    s32 leb;     // "LEB": -1 none
    u32 rqflags; // bit 0: the last write ended inside its WB
    u64 lwb_offset;
    u8 tobe_cached;    // "page tobe cached"
    u64 cache_counter; // "cache counter"
    u32 nslots;
    wlc_entry slots[WLC_SLOTS_MAX];
    // The dummy data: one write block mapped towards the card.
    dmawr_buf data_buf;
    u8 *data_alloc;
    u32 data_alloc_len;
    nio *stab_nio; // WLC_STAB_REQS Non-DW-WR requests, one an iounit
    nio *nio2;     // one iounit, one buffer
    u8 ctx_type;
    u8 stab_pending;
    u64 stab_count;  // stabilizations started ("Num EB skip stab wrs")
    u64 eufixup_wrs; // dummy writes of the erase-unit fix-up ("Num eufixup writes")
    wl_ctx_type *type;
};

// Page type of write block p of an erase block, -1 for none.
int wl_pg_index(u32 p);

} // namespace ncxv2
