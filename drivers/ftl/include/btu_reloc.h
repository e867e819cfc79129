// Erase-block relocation: the context each relocating user owns, the
// candidates still mapped where they lie, one FTL block out of a write-block
// image, and the retirement of an emptied erase block.
#pragma once

#include "plat/kernel.h"
#include "sch_services.h"

namespace ncxv3
{
struct ftl_instance;

struct bbh_reloc_ctx {
    ftl_instance *fi;
    // Source lists (reverse map or sector-granular metadata), src_cap each.
    u32 *src_ns;
    u64 *src_lbn;
    u32 *src_pbn;
    u32 src_cap;
    // Candidate lists, n each.
    u32 *pbn;
    u32 *ec;     // erase count of the PBN's segment when collected
    u32 *l4_seq; // 0xFFFFFFFF once the read found the entry stale
    u32 *ns;
    u64 *lbn;
    u32 *new_pbn;
    u32 *spare; // cleared with the others, carries nothing
    u32 n;
    void *lists;
    u64 lists_bytes;
    // I/O: a source write block rebuilt, the staging of one write over
    // every plane, one FTL block of scratch.
    ndm_pci_map src_img;
    ndm_pci_map staging;
    u8 *scratch;
};

#define RELOC_SEQ_STALE 0xFFFFFFFFu

// Null when something could not be made (nothing is left behind).
void *btu_bbh_reloc_alloc(ftl_instance *fi);
void btu_bbh_reloc_dealloc(ftl_instance *fi, void *ctx);
// The given context, or the bad-block handler's own for null, its first n
// candidate entries cleared.
bbh_reloc_ctx *relocate_get_init_ctx(ftl_instance *fi, bbh_reloc_ctx *c, u32 n);
// The first m source entries still mapped where they lie become candidates:
// their count, or -22 past the context's capacity.
int add_map_from_lbns(ftl_instance *fi, bbh_reloc_ctx *c, u32 m);
// The sources of `count` sector-granular write blocks from `wb0` on: each
// LBN with a sector whose record the map still follows, once, with the
// block beneath it (0 for none). Their count, or a negative errno (-11
// while a write of such a block has not reached the map yet).
int usb_meta_read_parse(ftl_instance *fi, bbh_reloc_ctx *c, u32 wb0, u32 count, u32 *ns, u64 *lbn,
                        u32 *pbn);
// FTL block `pbn` out of its write block's image through the erase block's
// layout: 0, or -5 for a block whose layout is gone or cannot place a cell.
int wbl_cp_pbn_from_wb_buf(ftl_instance *fi, u32 pbn, const void *img, void *dst);
// Moves the first m candidates in chunks of a write block per plane: 0, or
// the last failed chunk's result with its read and write errors out.
int do_relocate(ftl_instance *fi, bbh_reloc_ctx *c, u32 m, int reason, int usb, int *rd_err,
                int *wr_err);
// Counts the scrub and marks the whole erase block bad: the marking's result.
int eb_scrub(ftl_instance *fi, bbh_reloc_ctx *c, u32 eb);

} // namespace ncxv3
