// Command generation: how reads, writes and erases of zone bytes become
// controller commands in a superbuffer chain. The generators fill the chain
// the caller owns and never submit; the `nio` builders and the FTL's own
// command contexts call them.
#pragma once

#include "sb_mgmt.h"
#include "sch_services.h"

namespace ncxv3
{

struct scb_state;

// A zone offset taken apart; built on the stack by every generator and
// handed to the write-back cache and to get_skip_bb_mask.
struct flash_addr {
    s32 row;      // page row of the write block's first page (with the row base)
    s32 du;       // zone offset / DU size
    s32 eb;       // erase block within the DU
    s32 wb;       // write block within the erase block
    s32 unit;     // first page-sized unit of the write block touched
    s32 byte;     // offset within the page
    u64 wb_start; // zone offset of the write block's start
};

// Generator flags (ndm_scratch.flags).
#define GEN_F_ONE_UNIT 0x20u        // DW start / commit: first unit only
#define GEN_F_SKIP_BB 0x100u        // leave out columns on bad blocks
#define GEN_F_SKIP_BB5 0x200u       // ... of bad-block type 5 only
#define GEN_F_SKIP_MASKS 0x400u     // apply the caller's two skip masks
#define GEN_F_MIRROR 0x800u         // piece lists: mirror into the partner column
#define GEN_F_TWO_PLANE 0x1000u     // mode byte
#define GEN_F_PAIR_COLS 0x2000u     // widen skip masks to column pairs
#define GEN_F_TAGGED 0x4000u        // tag commands, 0x2028 / 0x3428
#define GEN_F_NO_CACHE 0x200000u    // never through the write-back cache
#define GEN_F_META_BLK 0x8000000u   // the zone's metadata write-SRAM block
#define GEN_F_GROUP2 0x10000000u    // sector-granular DW write into group 2
#define GEN_F_PAIR_CONT 0x20000000u // continuation bit on a pair's last sector
#define GEN_F_NO_DATA_OUT 0x40000000u

// One sector run of a piece-list read or write.
struct ndm_pbn_piece {
    u64 zone_off;
    u64 tag;
    u64 bus;
    u64 host;
    u16 len;
    u16 runs; // the caller's; not read here
    u8 partner_col;
    u8 tagged;
    u8 cont;
    u8 close; // reads: close the transfer after this piece; writes: write it
};
#define NDM_PBN_PIECES 8
struct ndm_pbn_req {
    u16 count;
    u16 total_len; // at most 4096
    u32 flags;
    ndm_pbn_piece piece[NDM_PBN_PIECES];
};

// One sector-granular piece written to several zone offsets.
struct ndm_usb_dwwrite_req {
    u64 zone_off[4];
    u64 host;
    u64 bus[4];
    u64 tag;
    u32 len;
    s32 copies;
    u32 flags;
};

void ndm_decompose(const zone_desc *zone, u64 zone_off, flash_addr *fa);
u32 get_skip_bb_mask(zone_desc *zone, const flash_addr *fa, u32 flags);

// Reads.
int ndm_gen_cmd_read(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off, u64 tag,
                     u32 len, u32 flags, int tagged, int cont);
int ndm_gen_cmd_read_ftl_mdata(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off,
                               u32 flags);
int ndm_gen_cmd_read_pbn2(zone_desc *zone, superbuf *sb, u64 zone_off, u32 len, u64 tag, void *host,
                          u64 bus, u32 flags);
int ndm_gen_cmd_read_pbn(zone_desc *zone, superbuf *sb, ndm_pbn_req *req);
// The pages of a read that sit in a write SRAM come from there; the others
// from the flash (the DU read record of `sb` says which).
int issue_rd_slow(superbuf *sb, scb_state *du, const flash_addr *fa, u64 bus, void *host,
                  u32 flags, u64 zone_off, u64 tag, int tagged);
// One line of the read-queue display (queues 0-11; line 0 restarts the totals).
void dump_rd_q(zone_desc *zone, seq_file *m, int idx);

// Writes and erases. Skip masks: [0] plane 0, [1] plane 1 (used with
// GEN_F_SKIP_MASKS); null means none.
int ndm_gen_cmd_dwstart(zone_desc *zone, superbuf *sb, u64 zone_off, const u16 *skip, u32 flags);
int ndm_gen_cmd_dwwrite(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off, u64 tag,
                        u32 len, u32 flags, int tagged);
int ndm_gen_cmd_dwwrite_pbn(zone_desc *zone, superbuf *sb, ndm_pbn_req *req);
int ndm_gen_cmd_usb_dwwrite(zone_desc *zone, superbuf *sb, ndm_usb_dwwrite_req *req);
int ndm_gen_cmd_dwcommit(zone_desc *zone, superbuf *sb, u64 zone_off, const u16 *skip, u32 flags);
int ndm_gen_cmd_noewt_write(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off,
                            u32 len, const u16 *skip, u32 flags);
int ndm_gen_cmd_noewt_pbn(zone_desc *zone, superbuf *sb, const u16 *skip, ndm_pbn_req *req);
int ndm_gen_noewt_be(zone_desc *zone, superbuf *sb, u64 zone_off, const u16 *skip, u32 flags);
int ndm_gen_cmd_for_erase(zone_desc *zone, superbuf *sb, u64 zone_off, u32 flags);

// Alternate write locations (copy 1 or 2); refused with -38 where the
// zone has no alternates.
int ndm_gen_cmd_for_alt_set(zone_desc *zone, superbuf *sb, u64 zone_off, int copy);

} // namespace ncxv3
