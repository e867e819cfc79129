// Read command generation: for every page of every column a read touches, a
// NAND read into the column's read SRAM and a data-out to the host, after
// the write-back cache had its chance; pages still held in a write SRAM come
// out of that SRAM instead. Also the skip-bad-block mask and the read-queue
// line.
#include <cstring>

#include "b2mu.h"
#include "plat/seq_file.h"
#include "ndm_api.h"
#include "sch_gen_int.h"
#include "wbcache.h"

namespace ncxv3
{

namespace gen
{

// A request's commands all go into one member: when the current one lacks room for the whole of
// `need`, chain_idx moves on and the slots left over stay unused. The index lives in the head's
// scratch, so later requests on the same chain carry on from the member reached here.
superbuf *take_member(zone_desc *zone, superbuf *sb, u32 need, u32 len, u32 flags, u64 zone_off,
                      u32 type)
{
    superbuf *head = sb_scratch(sb)->chain_head;
    if (!head) FMM_ERR(zone->dev->feature, "get_next_sb\n");
    FMM_ASSERT(head);
    FMM_ASSERT(need <= NDM_SB_CMDS);
    ndm_scratch *hs = sb_scratch(head);
    // A chain_len of zero stands for a lone superbuf, which is its own head and sits at index 0.
    const u32 n = hs->chain_len ? hs->chain_len : 1;
    superbuf *m = member(head, hs->chain_idx);
    if (m->hdr.cmd_cnt[1] + need > NDM_SB_CMDS) {
        // The chain has a fixed length, so running out means the caller packed in more requests
        // than it holds. With n = 1 any overflow of the head ends here.
        if (hs->chain_idx + 1u >= n) {
            FMM_ERR(zone->dev->feature, "start_sb %p cg1_cmd_count %d num_cmds %d panic\n", head,
                    (int)m->hdr.cmd_cnt[1], (int)need);
            FMM_ASSERT(false);
        }
        hs->chain_idx++;
        m = member(head, hs->chain_idx);
        FMM_ASSERT(m);
        m->hdr.zone = zone;
    }
    ndm_scratch *ms = sb_scratch(m);
    // Requests sharing a member add up their lengths, while flags, mode, type and offset are
    // overwritten and describe the latest request.
    ms->sub.xfer_len += len;
    ms->flags = flags;
    ms->mode = (u8)((flags >> 12) & 1);
    m->hdr.sb_type_tag = type;
    ms->gen_off = zone_off;
    ms->euc_type = hs->euc_type;
    // Zero can only mean not set yet, since group-1 slots start at 32. After this put_cmd keeps
    // next_slot one past the slot it filled.
    if (!ms->next_slot) ms->next_slot = cg1_first + m->hdr.cmd_cnt[1];
    stamp_first(m);
    return m;
}

u32 wr_sram_word(zone_desc *zone, scb_state *du, u32 col, u32 flags)
{
    // The metadata block holds one plane: two-plane writes go through the
    // column's own blocks (submission chooses the same).
    const bool meta = (flags & GEN_F_META_BLK) && !(flags & GEN_F_TWO_PLANE);
    const u32 s = meta && zone->has_meta_blk ? (u32)zone->meta_blk : 0;
    // The metadata block's number is the slot itself. Other writes have s = 0 and go through the
    // column's wr_sram_blk, so block 7 gives slot 7. issue_rd_slow_at picks its slot by the same
    // rule, and the two must stay in step or reads would look in the wrong block.
    const u32 slot = zone->has_meta_blk && (u32)zone->meta_blk == s ? s
                                                                     : (s + du->wr_sram_blk[col]) % 256;
    const col_desc *c = &du->cols[col];
    const u32 idx = wr_sram_index(c->slice, c->channel, slot);
    FMM_ASSERT(zone->dev->wr_sram_table && idx < NDM_WR_SRAM_ENTRIES);
    return zone->dev->wr_sram_table[idx].off_words;
}

sb_cmd nand_read_cmd(zone_desc *zone, const col_desc *c, u32 sector_off, u32 row, bool cont)
{
    // `cont` only adds bit 7 to the low byte. The credit is sampled when the command is built, so
    // a later change of rd_credit does not reach commands already in a slot.
    const u64 q1 = (cont ? 0x88u : 0x08u) | (u64)(READ_ONCE(zone->dev->rd_credit) & 0xFF) << 8 |
                   (u64)(c->pos & 0xFF) << 16 | chan_code(c->channel) | 0x8400ull << 48;
    // The sector offset is ORed with the opcode word, not added, so it must stay within bits the
    // opcode leaves clear. The row and subchannel fill the high half.
    const u64 q2 = (u64)(sector_off | regs0(zone)->op_cmd_words[2]) | row_word(zone, row, c->subchannel);
    return {q1, q2};
}

} // namespace gen

using namespace gen;

namespace
{

// The class is taken from the head, so every member of a chain is counted by the same rule.
bool sector_chain(superbuf *sb)
{
    superbuf *head = sb_scratch(sb)->chain_head;
    return head && head->hdr.sb_class == SB_CLASS_USER;
}

// Commands a read of `len` bytes from `byte` on needs in one member.
u32 read_need(superbuf *sb, u32 rps, s32 byte, u32 len, u32 flags)
{
    // Each started 4096 bytes costs a fixed 13 commands, or 17 when tagged. A read of 4096 bytes
    // from byte 512 gives (512 + 4096 + 4095) / 4096 = 2, so 26 commands are asked for.
    if (sector_chain(sb)) return ((u32)byte + len + 4095) / 4096 * ((flags & GEN_F_TAGGED) ? 17 : 13);
    const u32 pages = max_t(u32, ((u32)byte + len) / rps, 1);
    // Two commands a page are the NAND read and the data-out; a tagged read puts a tag command
    // before them.
    return pages * ((flags & GEN_F_TAGGED) ? 3 : 2);
}

// Before the last unit is added, units * rps + rem equals len, which lets unit_xfer work the
// length back out. With rps 4096, 10000 bytes from byte 0 give 2 units and rem 1808, then 3 units;
// 1000 bytes give 1 unit and rem -3096.
void fill_rd_rec(ndm_rd_rec *r, const flash_addr *fa, u32 rps, u32 len)
{
    r->first_unit = (u16)fa->unit;
    u32 units = ((u32)fa->byte + len) / rps;
    if (units < 1) units = 1;
    r->rem = (s32)len - (s32)(units * rps);
    if (r->rem > 0) units++;
    r->units = (u8)units;
}

// Bytes the data-out of unit `i` moves: a whole page, but never past the
// read's length, so a short read into the caller's buffer stays inside it.
u32 unit_xfer(const ndm_rd_rec *r, u32 rps, u32 i)
{
    // A positive rem means the record already counts the partial page, so that page is taken off
    // again. For 3 units and rem 1808 this gives 2 * 4096 + 1808 = 10000, and unit 2 then moves
    // 1808 bytes.
    const s64 len = r->rem > 0 ? (s64)(r->units - 1) * rps + r->rem : (s64)r->units * rps + r->rem;
    const s64 left = len - (s64)i * rps;
    // The card moves whole words; a transfer is at least one.
    return left < 4 ? 4 : left < rps ? (u32)left : rps;
}

// Whether the column's open write holds the write block the read wants.
bool in_wr_sram(const scb_state *du, u32 col, const flash_addr *fa)
{
    // A span of zero means the column has no open write. Otherwise it covers `planes` successive
    // eb values: first 2 with span 2 matches 2 and 3. Without col_lock the answer is only a
    // snapshot, which is why claim_sram_cols asks again under the lock.
    const u32 span = READ_ONCE(du->rsub[col].planes);
    if (!span) return false;
    const s32 first = READ_ONCE(du->rsub[col].eb);
    return fa->eb >= first && fa->eb < first + (s32)span && READ_ONCE(du->rd[col].open_wb) == fa->wb;
}

// The FTL serves reads of its data contexts (0xB0, 0xB1) from the write-back
// cache, never from a write SRAM. A read of such a context that meets one
// (a raw read, which carries 0xB0, of a block being written) is refused
// before any column is claimed, as an unsubmitted read never gives its
// columns back.
bool rdbdw_refused(zone_desc *zone, const ndm_scratch *ms, u64 zone_off)
{
    const u8 euc = (u8)ms->euc_type;
    if (euc != 0xB0 && euc != 0xB1) return false;
    FMM_ERR(zone->dev->feature, "Unexpected RDBDW is seen. Offset=%llu\n",
            (unsigned long long)zone_off);
    return true;
}

// Marks the columns of `cand` still in a write SRAM as read from there;
// whether any is.
bool claim_sram_cols(ndm_scratch *ms, scb_state *du, const flash_addr *fa, u16 cand)
{
    bool slow = false;
    ndm_du_cols *dc = &ms->sub.du_cols[du->du_index];
    spin_lock(&du->col_lock);
    for (u32 c = 0; c < NDM_MAX_COLS; c++) {
        // The write may have moved on since the caller built `cand`, so each column is tested
        // again under the lock. If none is left the function returns false and the caller reads
        // from NAND.
        if (!((cand >> c) & 1) || !in_wr_sram(du, c, fa)) continue;
        // The raw bit makes a superbuf count once per column in rd_inprog, however many of its
        // reads touch that column.
        if (!((dc->raw >> c) & 1)) {
            dc->raw |= (u16)(1u << c);
            __atomic_add_fetch(&du->rd[c].rd_inprog, 1u, __ATOMIC_SEQ_CST);
        }
        slow = true;
    }
    spin_unlock(&du->col_lock);
    if (slow) ms->sub.read_mode = 1;
    return slow;
}

// The page of unit `e` of one column: NAND read and data-out.
void emit_page(zone_desc *zone, superbuf *m, scb_state *du, const flash_addr *fa,
               const layout_entry *e, void *host, u64 bus, u32 xlen, u32 flags, bool cont)
{
    const u32 c = e->col;
    const col_desc *cd = &du->cols[c];
    // The row is the sum of three parts: the DU's base, the write block's row within the DU and
    // the unit's stripe within the write block. Base 1000, row 68 and stripe 1 give 1069.
    const u32 row = base_row(du) + (u32)fa->row + e->stripe;
    // The NAND read must come before the data-out, as it fills the read SRAM the data-out empties.
    // The same buffer is addressed in sectors here and in words there. The host address is 0
    // because this command moves nothing to the host.
    put_cmd(m, nand_read_cmd(zone, cd, du->rd_sram_sectors[c], row, cont), 0);
    if (flags & GEN_F_NO_DATA_OUT) return;
    const u32 op = (flags & GEN_F_TAGGED) ? 0x3428 : 0x3400;
    put_cmd(m, xfer_cmd(op, cd, du->rd_sram_words[c], xlen, bus), (u64)host);
}

void issue_rd_slow_at(zone_desc *zone, superbuf *m, scb_state *du, const flash_addr *fa, u64 bus,
                      void *host, u32 flags, u64 zone_off, u64 tag, int tagged, const ndm_rd_rec *rec);

} // namespace

// Splits the offset step by step into DU, eb, write block, page unit and byte. With du_bytes
// 4194304, du_eb 1048576, du_wr_page 65536, du_rd_page 16384 and rps 4096, offset 5328896 gives du
// 1, eb 1, wb 1, unit 5, byte 0, row (1048576 + 65536) / 16384 = 68 and wb_start 5308416. The
// sizes must be nonzero, and du is not checked against the zone, so callers do that.
void ndm_decompose(const zone_desc *zone, u64 zone_off, flash_addr *fa)
{
    const u64 in_du = zone_off % zone->du_bytes;
    const u64 eb = in_du / zone->du_eb;
    const u64 in_eb = in_du % zone->du_eb;
    const u64 wb = in_eb / zone->du_wr_page;
    const u64 in_wb = in_eb % zone->du_wr_page;
    // Rows count page stripes from the DU's base row, which the
    // generators add.
    fa->row = (s32)((eb * zone->du_eb + wb * zone->du_wr_page) / zone->du_rd_page);
    fa->du = (s32)(zone_off / zone->du_bytes);
    fa->eb = (s32)eb;
    fa->wb = (s32)wb;
    fa->unit = (s32)(in_wb / zone->rps);
    fa->byte = (s32)(in_wb % zone->rps);
    fa->wb_start = zone_off - in_wb;
}

// Bit c of the result means column c is to be left out. Without a bad-block table, or for a DU
// outside the zone, the mask is empty and all columns are read.
u32 get_skip_bb_mask(zone_desc *zone, const flash_addr *fa, u32 flags)
{
    dev_instance *dev = zone->dev;
    if (!dev->b2mu || fa->du < 0 || fa->du >= zone->num_dus) return 0;
    const scb_state *du = &zone->scbs[fa->du];
    const u32 block = ndm_du_block(zone, (u32)fa->du, (u64)fa->eb * zone->du_eb);
    u32 m = 0;
    for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++) {
        const col_desc *cd = &du->cols[c];
        u8 reason = 0;
        if (!b2mu_isbad(dev->b2mu, cd->slice, cd->channel, cd->subchannel, block, 0, &reason))
            continue;
        // GEN_F_SKIP_BB drops a bad column whatever the reason, GEN_F_SKIP_BB5 only one with
        // reason 5. With neither flag the mask stays 0.
        if ((flags & GEN_F_SKIP_BB) || ((flags & GEN_F_SKIP_BB5) && reason == 5)) m |= 1u << c;
    }
    // Columns 2k and 2k+1 form a pair, and one bad column takes its partner with it: mask 0100
    // becomes 1100, and so does 1000.
    if (flags & GEN_F_PAIR_COLS) m = (m | (m >> 1 & 0x5555) | (m << 1 & 0xAAAA)) & 0xFFFF;
    return m;
}

// Tries three sources in order: the write-back cache, the open write SRAMs and NAND. A hit in the
// cache leaves no commands in the member, only the flags and DU bit that mark it as served.
int ndm_gen_cmd_read(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off, u64 tag,
                     u32 len, u32 flags, int tagged, int cont)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    // Its data-outs move whole pages from a column's read SRAM, and its
    // pages stay in one write block: a read inside a page or past the
    // block's end would return other bytes.
    const u32 pages = max_t(u32, (len + zone->rps - 1) / zone->rps, 1);
    // Refusing before take_member leaves the superbuf untouched. In a write block of 16 units, 3
    // pages from unit 14 are refused because only 2 remain.
    if (fa.byte || !du_in_zone(zone, &fa) || !units_fit(zone, (u32)fa.unit, pages)) return -EINVAL;
    superbuf *m = take_member(zone, sb, read_need(sb, zone->rps, fa.byte, len, flags), len, flags,
                              zone_off, SB_TYPE_READ);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *ms = sb_scratch(m);
    ndm_rd_rec *rec = &ms->rd[fa.du];
    fill_rd_rec(rec, &fa, zone->rps, len);
    ms->last_du = (u16)fa.du;
    ms->obj.du = (u8)fa.du;

    if (wbcache_lookup_copy(zone, du, &fa, zone_off, len, host, (u8)ms->euc_type, flags)) {
        ms->sub.rd_flags |= NDM_RD_CACHED;
        set_du(ms, (u32)fa.du);
        stamp_last(m);
        return 0;
    }
    ms->sub.rd_flags |= NDM_RD_CTRL;
    set_du(ms, (u32)fa.du);
    const u32 skip = (flags & GEN_F_SKIP_BB) ? get_skip_bb_mask(zone, &fa, flags) : 0;
    // Kept in the scratch because issue_rd_slow_at reads the mask from there; it must be stored
    // before that path is taken.
    ms->skip_mask = (u16)skip;

    u16 cand = 0;
    for (u32 i = 0; i < rec->units; i++) {
        const u32 c = unit_entry(zone, rec->first_unit + i)->col;
        if (!((skip >> c) & 1) && in_wr_sram(du, c, &fa)) cand |= (u16)(1u << c);
    }
    // This has to stand between the lock-free search and the claim, since the claim raises
    // rd_inprog and an error return would not lower it.
    if (cand && rdbdw_refused(zone, ms, zone_off)) return -EBUSY;
    // One column in a write SRAM sends the whole read down the slow path, which still reads its
    // other columns from NAND. If the claim finds none left, the normal loop below does the work.
    if (cand && claim_sram_cols(ms, du, &fa, cand)) {
        issue_rd_slow(m, du, &fa, bus, host, flags, zone_off, tag, tagged);
        stamp_last(m);
        return 0;
    }

    u8 *h = static_cast<u8 *>(host);
    for (u32 i = 0; i < rec->units; i++) {
        const layout_entry *e = unit_entry(zone, rec->first_unit + i);
        const u32 c = e->col;
        if (!((skip >> c) & 1)) {
            set_col(ms, (u32)fa.du, c);
            // The tag goes up only for columns that are read, so a skipped column uses up buffer
            // space but no tag.
            if ((flags & GEN_F_TAGGED) && tagged) put_cmd(m, tag_cmd(0xB400, &du->cols[c], tag++), tag_host);
            emit_page(zone, m, du, &fa, e, h, bus, unit_xfer(rec, zone->rps, i), flags, cont);
        }
        // A skipped column still takes its page of the buffer.
        if (h) h += zone->rps;
        bus += zone->rps;
    }
    stamp_last(m);
    return 0;
}

// Works from the record in rd[] for this DU, so the caller must have filled it and claimed the
// columns first.
int issue_rd_slow(superbuf *sb, scb_state *du, const flash_addr *fa, u64 bus, void *host,
                  u32 flags, u64 zone_off, u64 tag, int tagged)
{
    issue_rd_slow_at(du->zone, sb, du, fa, bus, host, flags, zone_off, tag, tagged,
                     &sb_scratch(sb)->rd[du->du_index]);
    return 0;
}

namespace
{

// Emits each unit from the write SRAM if its raw bit is set, else from NAND. It relies on
// claim_sram_cols having set those bits and on skip_mask being current. The record is a parameter
// so that ndm_gen_cmd_read_pbn2 can pass one unit at a time without touching rd[].
void issue_rd_slow_at(zone_desc *zone, superbuf *m, scb_state *du, const flash_addr *fa, u64 bus,
                      void *host, u32 flags, u64 zone_off, u64 tag, int tagged, const ndm_rd_rec *rec)
{
    ndm_scratch *ms = sb_scratch(m);
    ms->slow = 1;
    const u8 euc = (u8)ms->euc_type;
    // ndm_gen_cmd_read and ndm_gen_cmd_read_pbn2 turn these contexts away with -EBUSY before
    // claiming, so neither gets here with one.
    if (euc == 0xB0 || euc == 0xB1) {
        FMM_ERR(zone->dev->feature, "Unexpected RDBDW is seen. Offset=%llu\n",
                (unsigned long long)zone_off);
        FMM_ASSERT(false);
    }
    const u16 raw = ms->sub.du_cols[du->du_index].raw;
    const u32 skip = ms->skip_mask;
    const u32 op = (flags & GEN_F_TAGGED) && tagged ? 0x3428 : 0x3400;
    u8 *h = static_cast<u8 *>(host);
    for (u32 i = 0; i < rec->units; i++) {
        const layout_entry *e = unit_entry(zone, rec->first_unit + i);
        const u32 c = e->col;
        const col_desc *cd = &du->cols[c];
        if ((skip >> c) & 1) {
            // nothing for this column
        } else if ((raw >> c) & 1) {
            const u32 b = du->rsub[c].rel;
            const u32 slot =
                zone->has_meta_blk && (u32)zone->meta_blk == b ? b : (b + du->wr_sram_blk[c]) % 256;
            const u32 idx = wr_sram_index(cd->slice, cd->channel, slot);
            FMM_ASSERT(zone->dev->wr_sram_table && idx < NDM_WR_SRAM_ENTRIES);
            const u32 span = du->rsub[c].planes;
            FMM_ASSERT(span != 0);
            // With a span of 2, odd eb values lie in the second plane's part of the block. A
            // nonzero block number is allowed only with k = 0, as the metadata block holds a
            // single plane.
            const u32 k = (u32)fa->eb % span;
            FMM_ASSERT(b == 0 || k == 0);
            // Each plane takes 3960 words, room for 30 sector slots of 132. For k = 1, stripe 5
            // and byte 0 the data starts 3960 + 660 = 4620 words past the block's offset.
            const u32 word = (u32)fa->byte / 4 + zone->dev->wr_sram_table[idx].off_words +
                             sram_blk_words * k + sector_words * e->stripe;
            set_col(ms, du->du_index, c);
            if ((flags & GEN_F_TAGGED) && tagged) put_cmd(m, tag_cmd(0xB400, cd, tag++), tag_host);
            put_cmd(m, xfer_cmd(op, cd, word, unit_xfer(rec, zone->rps, i), bus), (u64)h);
        } else {
            set_col(ms, du->du_index, c);
            // Clearing GEN_F_TAGGED makes the data-out use 0x3400, since no tag command is put in
            // front of it on this branch.
            emit_page(zone, m, du, fa, e, h, bus, unit_xfer(rec, zone->rps, i), flags & ~GEN_F_TAGGED,
                      false);
        }
        if (h) h += zone->rps;
        bus += zone->rps;
    }
}

} // namespace

// Fetches 128 bytes out of a single page, always from NAND: neither the cache nor the write SRAM
// is looked at. Its two commands are the `need` passed to take_member.
int ndm_gen_cmd_read_ftl_mdata(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off,
                               u32 flags)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    superbuf *m = take_member(zone, sb, 2, 128, flags, zone_off, SB_TYPE_READ);
    ndm_scratch *ms = sb_scratch(m);
    // Overrides the mode that take_member has just derived from bit 12 of the flags.
    ms->mode = 0;
    scb_state *du = du_of(zone, &fa);
    ms->rd[fa.du].first_unit = (u16)fa.unit;
    ms->rd[fa.du].units = 1;
    ms->last_du = (u16)fa.du;
    ms->obj.du = (u8)fa.du;
    ms->sub.rd_flags |= NDM_RD_CTRL;
    const layout_entry *e = unit_entry(zone, (u32)fa.unit);
    const u32 c = e->col;
    const col_desc *cd = &du->cols[c];
    set_col(ms, (u32)fa.du, c);
    set_du(ms, (u32)fa.du);
    put_cmd(m, nand_read_cmd(zone, cd, du->rd_sram_sectors[c], base_row(du) + (u32)fa.row + e->stripe, false),
            0);
    // The 130 counts words, so the transfer starts 520 bytes into the column's read SRAM.
    put_cmd(m, xfer_cmd(0x3400, cd, du->rd_sram_words[c] + 130, 128, bus), (u64)host);
    stamp_last(m);
    return 0;
}

// Reads a run of 512-byte sectors from one column, each sector one row below the last. Reads are
// paired so that one data-out serves two of them where the slots allow.
int ndm_gen_cmd_read_pbn2(zone_desc *zone, superbuf *sb, u64 zone_off, u32 len, u64 tag, void *host,
                          u64 bus, u32 flags)
{
    FMM_ASSERT(len % 512 == 0);
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    superbuf *m = take_member(zone, sb, read_need(sb, zone->rps, fa.byte, len, flags), len, flags,
                              zone_off, SB_TYPE_READ);
    scb_state *du = du_of(zone, &fa);
    ndm_scratch *ms = sb_scratch(m);
    ndm_rd_rec *rec = &ms->rd[fa.du];
    rec->first_unit = (u16)fa.unit;
    rec->units = 1;
    rec->rem = 0;
    ms->last_du = (u16)fa.du;
    ms->obj.du = (u8)fa.du;
    if (wbcache_lookup_copy_pbn2(zone, du, &fa, zone_off, len, host, flags, (u8)ms->euc_type)) {
        ms->sub.rd_flags |= NDM_RD_CACHED;
        set_du(ms, (u32)fa.du);
        stamp_last(m);
        return 0;
    }
    ms->sub.rd_flags |= NDM_RD_CTRL;
    set_du(ms, (u32)fa.du);
    const layout_entry *e = unit_entry(zone, (u32)fa.unit);
    const u32 c = e->col;
    const col_desc *cd = &du->cols[c];
    set_col(ms, (u32)fa.du, c);
    // The map has one bit per position, 64 to a word: position 70 sets bit 6 of word 1.
    ms->schan_map[(cd->pos & 0xFF) / 64] |= 1ull << (cd->pos % 64);
    ms->cmd_bitmap |= 1ull << c;
    const bool sram = in_wr_sram(du, c, &fa);
    // As in ndm_gen_cmd_read, the refusal must come before the claim; here it also precedes the
    // tag command, so no stray command is left behind.
    if (sram && rdbdw_refused(zone, ms, zone_off)) return -EBUSY;
    if (flags & GEN_F_TAGGED) put_cmd(m, tag_cmd(0xB400, cd, tag), tag_host);

    u8 *h = static_cast<u8 *>(host);
    if (sram && claim_sram_cols(ms, du, &fa, (u16)(1u << c))) {
        // Each further sector is the column's next row, one page stripe on.
        flash_addr f = fa;
        for (u32 done = 0; done < len; done += 512) {
            // One unit with rem 0 makes unit_xfer return a full page. The tag command is already
            // out, so the call is made untagged.
            ndm_rd_rec r = {(u16)f.unit, 1, 0};
            issue_rd_slow_at(zone, m, du, &f, bus, h, flags & ~GEN_F_TAGGED, zone_off, tag, 0, &r);
            f.unit += zone->ncols;
            bus += 512;
            if (h) h += 512;
        }
        stamp_last(m);
        return 0;
    }

    const u32 row0 = base_row(du) + (u32)fa.row + e->stripe;
    const u32 nsec = len / 512;
    // The tag picks the first of the four slots. Five sectors with tag 3 go as 1 sector in slot 3,
    // then 2 in slots 0 and 1, then 2 in slots 2 and 3, which makes three data-outs.
    u32 s = (u32)(tag % 4);
    for (u32 k = 0; k < nsec;) {
        // A pair never runs past the subchannel's four sector slots.
        const u32 take = min_t(u32, min_t(u32, 2, nsec - k), 4 - s);
        for (u32 j = 0; j < take; j++) {
            // The first read of a group is marked as continued unless it is the lone last sector
            // of the request; the second only when GEN_F_PAIR_CONT says more follows.
            const bool cont = j == 0 ? !(take == 1 && k + 1 == nsec && !(flags & GEN_F_PAIR_CONT))
                                     : (flags & GEN_F_PAIR_CONT) != 0;
            put_cmd(m, nand_read_cmd(zone, cd, du->rd_sram_sectors[c] + s + j, row0 + k + j, cont), 0);
        }
        // Each transfer lands after the sectors before it (two per pair).
        put_cmd(m,
                xfer_cmd(0x3428, cd, s * 528 / 4 + du->rd_sram_words[c], take * zone->rps,
                         bus + 512ull * k),
                h ? (u64)(h + 512ull * k) : 0);
        k += take;
        s += take;
        if (s == 4) s = 0;
    }
    stamp_last(m);
    return 0;
}

// Serves a list of small pieces, each inside one page. Pieces that follow each other in one column
// form a run whose state is kept in the scratch, and up to two NAND reads share one data-out.
int ndm_gen_cmd_read_pbn(zone_desc *zone, superbuf *sb, ndm_pbn_req *req)
{
    FMM_ASSERT(req->count >= 1 && req->count <= NDM_PBN_PIECES);
    FMM_ASSERT(req->total_len <= 4096);
    const u32 flags = req->flags;
    flash_addr fa;
    ndm_decompose(zone, req->piece[0].zone_off, &fa);
    superbuf *m = take_member(zone, sb, read_need(sb, zone->rps, fa.byte, req->total_len, flags),
                              req->total_len, flags, req->piece[0].zone_off, SB_TYPE_READ);
    ndm_scratch *ms = sb_scratch(m);
    scb_state *du = du_of(zone, &fa);
    ms->last_du = (u16)fa.du;
    ms->obj.du = (u8)fa.du;
    // The cache is asked once for the whole request, using the address of the first piece; on a
    // miss each piece is placed by its own offset and may lie in another DU.
    if (wbcache_lookup_copy_pbn(zone, du, &fa, req, (u8)ms->euc_type)) {
        ms->sub.rd_flags |= NDM_RD_CACHED;
        set_du(ms, (u32)fa.du);
        stamp_last(m);
        return 0;
    }
    ms->sub.rd_flags |= NDM_RD_CTRL;
    const u32 op = (flags & GEN_F_TAGGED) ? 0x3428 : 0x3400;
    for (u32 i = 0; i < req->count; i++) {
        const ndm_pbn_piece *p = &req->piece[i];
        flash_addr f;
        ndm_decompose(zone, p->zone_off, &f);
        scb_state *pd = du_of(zone, &f);
        set_du(ms, (u32)f.du);
        ms->last_du = (u16)f.du;
        ndm_rd_rec *rec = &ms->rd[f.du];
        FMM_ASSERT((u32)f.byte + p->len <= zone->rps);
        fill_rd_rec(rec, &f, zone->rps, p->len);
        const layout_entry *e = unit_entry(zone, (u32)f.unit);
        const u32 c = e->col;
        const col_desc *cd = &pd->cols[c];
        set_col(ms, (u32)f.du, c);
        if (in_wr_sram(pd, c, &f) && claim_sram_cols(ms, pd, &f, (u16)(1u << c))) {
            issue_rd_slow_at(zone, m, pd, &f, p->bus, reinterpret_cast<void *>(p->host), flags,
                             p->zone_off, p->tag, p->tagged, rec);
            continue;
        }
        // run_col holds the column plus one, so zero can stand for no run. A change of column
        // starts again at sector slot 0 with nothing pending.
        if (ms->run_col != c + 1) {
            ms->run_col = (u8)(c + 1);
            ms->run_sector = 0;
            ms->run_pending = 0;
        }
        if (p->tagged && (flags & GEN_F_TAGGED)) put_cmd(m, tag_cmd(0xB400, cd, p->tag), tag_host);
        const u32 sidx = ms->run_sector;
        // The shared data-out uses only the first piece's addresses, so the second piece's buffer
        // must follow directly after it.
        if (!ms->run_pending) {
            ms->run_first = (u8)sidx;
            ms->run_bus = p->bus;
            ms->run_host = p->host;
        }
        put_cmd(m,
                nand_read_cmd(zone, cd, pd->rd_sram_sectors[c] + sidx,
                              base_row(pd) + (u32)f.row + e->stripe, p->cont != 0),
                0);
        ms->run_pending++;
        // Three pieces in one column, the first two with cont set and none with close, give a
        // data-out of two pages from slot 0 after the second, then one page from slot 2, word 264,
        // because the list ends.
        const bool close = p->close || ms->run_pending == 2 || !p->cont || sidx == 3 ||
                           i + 1 == req->count;
        if (close) {
            put_cmd(m,
                    xfer_cmd(op, cd, ms->run_first * 528u / 4 + pd->rd_sram_words[c],
                             ms->run_pending * zone->rps, ms->run_bus),
                    ms->run_host);
            ms->run_pending = 0;
        }
        ms->run_sector = (u8)(sidx == 3 ? 0 : sidx + 1);
    }
    stamp_last(m);
    return 0;
}

// Prints one line per queue and adds that queue to the running totals, so lines must be asked for
// in order from 0. If stat_first is 3 for queue 0 and 5 for queue 1, the total shows 3 and then 8.
void dump_rd_q(zone_desc *zone, seq_file *m, int idx)
{
    // The two running totals of each drive's zones, cleared by line 0.
    static u64 totals[NDM_MAX_DRIVES][NDM_MAX_ZONES][2];
    if (idx < 0 || idx >= NDM_RD_QUEUES) return;
    // The modulo keeps both indexes inside the table; ids that agree after it share one pair of
    // totals.
    u64 *t = totals[zone->dev->drive_id % NDM_MAX_DRIVES][zone->phys_index % NDM_MAX_ZONES];
    if (idx == 0) t[0] = t[1] = 0;
    rd_q *q = &zone->rdq[idx];
    const int out = atomic_read(&q->outstanding);
    t[0] += q->stat_first;
    t[1] += q->stat_balanced;
    seq_printf(m, "RDQ %d %d %d %d : 0x%016lx 0x%016lx : ", idx, out, (int)q->stat_first,
               (int)q->stat_balanced, (unsigned long)q->schan_map[0], (unsigned long)q->schan_map[1]);
    seq_printf(m, " 0x%016llx 0x%016llx : %d %d : 0x%016llx 0x%016llx\n", 0ull, 0ull, 0, 0,
               (unsigned long long)t[0], (unsigned long long)t[1]);
}

} // namespace ncxv3
