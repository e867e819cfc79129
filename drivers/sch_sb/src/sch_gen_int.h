// What the read and write generators share: the chain member to fill, the
// command words and the write-SRAM arithmetic.
#pragma once

#include "fmm_log.h"
#include "plat/clock.h"
#include "port_card.h"
#include "sch_gen.h"
#include "sch_zone.h"

namespace ncxv3
{
namespace gen
{

constexpr u32 cg1_first = 32; // first slot of command group 1
constexpr u64 tag_host = 0xDEADBEEFDEADBEEFull;
constexpr u32 sram_blk_words = 3960;
constexpr u32 sector_words = 132; // 528-byte sector slot

inline superbuf *member(superbuf *head, u32 i)
{
    return i ? sb_scratch(head)->chain[i] : head;
}

inline u64 now()
{
    return vmk_GetTimerCycles();
}

inline void stamp_first(superbuf *sb)
{
    if (!sb->hdr.gen1_ts) sb->hdr.gen1_ts = now();
}

inline void stamp_last(superbuf *sb)
{
    sb->hdr.gen2_ts = now();
}

inline void set_du(ndm_scratch *sc, u32 du)
{
    __atomic_fetch_or(&sc->sub.du_mask[du / 64], 1ull << (du % 64), __ATOMIC_RELAXED);
}

inline void set_col(ndm_scratch *sc, u32 du, u32 col)
{
    __atomic_fetch_or(&sc->sub.du_cols[du].cols, 1ull << col, __ATOMIC_RELAXED);
}

inline port_ctl_regs *regs0(const zone_desc *zone)
{
    return ctl_regs(&zone->dev->card->controllers[0]);
}

inline u32 row_bits(const zone_desc *zone)
{
    return regs0(zone)->lba_bits[0][0];
}

// Word 1 high half of a NAND operation: the row with the subchannel above it.
inline u64 row_word(const zone_desc *zone, u32 row, u32 subchannel)
{
    const u32 w = row_bits(zone);
    const u32 hi = (row | (w >= 2 ? subchannel << (w - 2) : 0)) & 0x7FFFFFFFu;
    return (u64)hi << 32 | 1ull << 63;
}

// Word 0 bits 24-33 of a NAND operation: the channel, or all ones.
inline u64 chan_code(u32 channel)
{
    return channel <= 3 ? (u64)channel << 31 : 0x3FFull << 24;
}

// A transfer between host and SRAM (data in / data out).
inline sb_cmd xfer_cmd(u32 op, const col_desc *c, u32 word, u32 len, u64 bus)
{
    const u64 n = (u64)((len & ~3u) - 1) & 0xFFFF;
    return {n | (u64)(c->pos & 0xFF) << 16 | (u64)(word & 0x7FFF) << 24 |
                (u64)(c->channel & 3) << 39 | 1ull << 41 | (u64)op << 48,
            bus};
}

inline sb_cmd tag_cmd(u32 op, const col_desc *c, u64 tag)
{
    return {(u64)(c->pos & 0xFF) << 16 | 1ull << 41 | (u64)op << 48,
            (u64)__builtin_bswap32((u32)tag) << 32};
}

// The layout the generators address by: one entry per page unit of a
// write block, unit k in column k mod ncols of page stripe k / ncols.
inline const layout_entry *unit_entry(const zone_desc *zone, u32 unit)
{
    const layout_table *t = zone->layout->tables[1];
    FMM_ASSERT(t->n_entries != 0);
    return &t->entries[unit % t->n_entries];
}

// Whether `units` page units from `first` lie in one write block: the
// layout addresses the units of one block, and a unit past its end would
// land on the block's first stripe.
inline bool units_fit(const zone_desc *zone, u32 first, u32 units)
{
    const u32 n = zone->layout->tables[1]->n_entries;
    return first < n && units <= n - first;
}

inline bool du_in_zone(const zone_desc *zone, const flash_addr *fa)
{
    return fa->du >= 0 && fa->du < zone->num_dus;
}

inline u32 rows_per_eb(const zone_desc *zone)
{
    return zone->du_rd_page ? zone->du_eb / zone->du_rd_page : 0;
}

// The DU's first page row: its offset in page stripes, as the command
// decoder and the bad-block calls count it.
inline u32 base_row(const scb_state *du)
{
    return du->du_off;
}

inline scb_state *du_of(zone_desc *zone, const flash_addr *fa)
{
    FMM_ASSERT(fa->du >= 0 && fa->du < zone->num_dus);
    scb_state *du = &zone->scbs[fa->du];
    FMM_ASSERT(du->zone == zone);
    return du;
}

// Write-SRAM word address of block `slot`-relative data of a column.
u32 wr_sram_word(zone_desc *zone, scb_state *du, u32 col, u32 flags);

// The chain member that takes `need` more group-1 commands, made ready for
// a request of `len` bytes.
superbuf *take_member(zone_desc *zone, superbuf *sb, u32 need, u32 len, u32 flags, u64 zone_off,
                      u32 type);

// Appends one group-1 command at the member's next slot.
inline u32 put_cmd(superbuf *m, sb_cmd c, u64 host, u8 hint = 0)
{
    ndm_scratch *sc = sb_scratch(m);
    const u32 n = m->hdr.cmd_cnt[1];
    FMM_ASSERT(n < SBE_CMD_SLOTS - cg1_first && n < 384);
    const u32 slot = cg1_first + n;
    m->cmds[slot] = c;
    sc->slot_addr[slot] = host;
    sc->slot_hint[slot] = hint;
    m->hdr.cmd_cnt[1] = (u16)(n + 1);
    sc->next_slot = slot + 1;
    return slot;
}

sb_cmd nand_read_cmd(zone_desc *zone, const col_desc *c, u32 sector_off, u32 row, bool cont);

} // namespace gen
} // namespace ncxv3
