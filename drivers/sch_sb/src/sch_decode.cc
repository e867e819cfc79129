// Controller commands read back out of a superbuffer: opcode names, the
// position code and page row, the zone offset a NAND command addresses, the
// write-SRAM table entries of a DU column, and the one-command dumps.
#include <cstdarg>
#include <cstdio>

#include "fmm_log.h"
#include "port_card.h"

#include "sch_decode.h"
#include "sch_zone.h"

namespace ncxv3
{

namespace
{
// Indexed by the top four bits of q1, so the order of the names is the opcode numbering.
const char *const opcode_names[12] = {"NOP",     "DMA-S-BB",  "DMA-H-S",   "DMA-S-H",
                                      "DMA-E-S", "DMA-S-E",   "DMA-H-WPI", "DMA-S-S",
                                      "MVI-S",   "WRT-GLCRC", "MVI-WPI",   "MVI-RPI"};

// The width is taken from controller 0 alone and stands for the whole device; without a card it is
// 0, which makes the row decode return 0.
u32 row_width(const dev_instance *dev)
{
    return dev->card ? dev->card->regs.ctl[0].lba_bits[0][0] : 0;
}

// The position code sits in bits 16 to 22: two bits sch, two bits ch, three bits sl. A code of
// 0x36 reads as sch 2, ch 1, sl 3. dump_s2s applies the same helpers to q2.
u32 sl(u64 w)
{
    return (u32)((w >> 20) & 7);
}
u32 ch(u64 w)
{
    return (u32)((w >> 18) & 3);
}
u32 sch(u64 w)
{
    return (u32)((w >> 16) & 3);
}
u32 addr24(u64 w)
{
    return (u32)((w >> 24) & 0xFFFFFF);
}
} // namespace

// The row is in the upper half of the word, cut to two bits fewer than the row width: a width of
// 20 keeps 18 bits, mask 0x3FFFF. A width below 2 yields 0.
u32 get_flash_block_from_pardix_cmd(u64 word, dev_instance *dev)
{
    const u32 w = row_width(dev);
    const u32 hi = (u32)(word >> 32);
    if (w < 2) return 0;
    // Shifting a 32-bit value by 32 or more is undefined, so widths from 34 up take the whole
    // upper half.
    if (w - 2 >= 32) return hi;
    return hi & ((1u << (w - 2)) - 1);
}

// Field 0, 1 or 2 selects the same parts as sch, ch and sl above, so code 0x36 gives 2, 1 and 3.
// Other field numbers give -1.
int ds_entry(const sb_cmd *cmd, int field)
{
    const u32 pos = (u32)((cmd->q1 >> 16) & 0xFF);
    switch (field) {
    case 0:
        return (int)(pos & 3);
    case 1:
        return (int)((pos >> 2) & 3);
    case 2:
        return (int)((pos >> 4) & 7);
    default:
        return -1;
    }
}

const char *ds_opcode(const sb_cmd *cmd)
{
    const u32 op = (u32)(cmd->q1 >> 60);
    return op < 12 ? opcode_names[op] : "RESERVED";
}

// Returns 0 for the first column whose position matches and whose DU holds the row, else -1. The
// outputs are written while searching, so after -1 they hold the last pair tried and mean nothing.
int get_du_col_from_flash_params(zone_desc *zone, u32 pos, u32 row, u32 *du, u32 *col)
{
    // A DU spans this many rows from du_off: du_off 1000 with 256 pages covers rows 1000 to 1255.
    // A zero du_rd_page gives an empty span, so nothing matches.
    const u64 pages = zone->du_rd_page ? zone->du_bytes / zone->du_rd_page : 0;
    for (u32 d = 0; d < zone->num_dus; d++) {
        const scb_state *scb = &zone->scbs[d];
        for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++) {
            *du = d;
            *col = c;
            if (scb->cols[c].pos == pos && scb->du_off <= row && row < scb->du_off + pages)
                return 0;
        }
    }
    return -1;
}

// Returns a zone offset for the two opcodes tested below. 0 is returned for other commands and
// failed lookups as well as for the true offset 0, so it cannot serve as an error test.
u64 pardix_cmd_to_off(const sb_cmd *cmds, u32 i, u32 *col_bit, zone_desc *zone)
{
    const u32 op = (u32)(cmds[i].q1 >> 48);
    if (op != 0x8400 && op != 0x8C00) return 0;
    const u32 row = get_flash_block_from_pardix_cmd(cmds[i].q2, zone->dev);
    const u32 pos = (u32)((cmds[i].q1 >> 16) & 0xFF);
    u32 du = 0, col = 0;
    if (get_du_col_from_flash_params(zone, pos, row, &du, &col)) {
        printk("not able to match command \n");
        printk("unable to decode command \n");
        return 0;
    }
    // col_bit is optional and is written only after a match, so a caller that reads it should
    // preset it.
    if (col_bit) *col_bit = 1u << col;
    const u64 rel = row - zone->scbs[du].du_off;
    const u64 W = zone->rps;
    const u64 E = zone->dev->params.wb_size;
    const u64 n = W ? E / W : 0;
    // Catches both a zero W and an E smaller than W, either of which would lead to a division by
    // zero below.
    if (!n) return 0;
    const u64 q = rel / n;
    // q counts whole E-sized pieces and r the W-sized unit inside one. With W 4, E 16 and rel 6, n
    // is 4, q is 1 and r is (24 - 16) / 4 = 2; with 3 columns and col 1 the last term is (2 x 3 +
    // 1) x 4 = 28.
    const u64 r = (rel * W - q * E) / W;
    return (u64)du * zone->du_bytes + q * zone->du_wr_page + (r * zone->ncols + col) * W;
}

// Returns 1 when found and 0 when not, the reverse of get_du_col_from_flash_params, and writes the
// outputs only on a match. by_pos chooses whether pos or id is compared; the other one is ignored.
int get_du_col_info_from_abs_sch(dev_instance *dev, u32 pos, zone_desc **zone, u32 *du, u32 *col,
                                 int by_pos, u32 id)
{
    for (int z = 0; z < dev->num_zones; z++) {
        zone_desc *zd = dev->zones[z];
        if (!zd) continue;
        for (u32 d = 0; d < zd->num_dus; d++)
            for (u32 c = 0; c < zd->ncols && c < NDM_MAX_COLS; c++) {
                const col_desc *cd = &zd->scbs[d].cols[c];
                if (by_pos ? cd->pos == pos : cd->col_id == id) {
                    *zone = zd;
                    *du = d;
                    *col = c;
                    return 1;
                }
            }
    }
    return 0;
}

// Returns the characters really stored, without the terminator, so callers can add it to their
// position and chain lines without running past size.
int dump_put(char *buf, int size, int pos, const char *fmt, ...)
{
    if (pos >= size) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, (size_t)(size - pos), fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    // vsnprintf reports the full length even when it cuts the text. With size 100 and pos 90, a
    // 30-character line counts as 9, and the next call at pos 99 adds 0.
    return min_t(int, n, size - pos - 1);
}

// Turns a block number relative to the column into its table entry, or logs and returns null when
// there is no table or the index is beyond it. The functions below all go through here.
wr_sram_entry *scb_col_wrsram_entry(scb_state *scb, u32 col, u32 rel)
{
    zone_desc *zone = scb->zone;
    dev_instance *dev = scb->dev;
    u32 abs;
    // The metadata block keeps its number in every column. Other blocks are shifted by the
    // column's base and wrap at 256: base 250 and rel 10 give block 4.
    if (zone->has_meta_blk && (int)(u8)rel == zone->meta_blk)
        abs = rel;
    else
        abs = (rel + scb->wr_sram_blk[col]) % 256;
    const col_desc *c = &scb->cols[col];
    const u32 idx = wr_sram_index(c->slice, c->channel, abs);
    if (!dev->wr_sram_table || idx >= NDM_WR_SRAM_ENTRIES) {
        FMM_ERR(dev->feature, "write SRAM block %u of DU %u column %u is beyond the table\n", abs,
                scb->du_index, col);
        return nullptr;
    }
    return &dev->wr_sram_table[idx];
}

void set_scb_col_wrsram_state(scb_state *scb, u32 col, u32 rel, u32 state)
{
    // The completion frees the block while a submitter looks for a free one.
    if (wr_sram_entry *e = scb_col_wrsram_entry(scb, col, rel))
        __atomic_store_n(&e->state, state, __ATOMIC_RELEASE);
}

// Moves the state from 0 to 1 in one atomic step, so of several submitters only one gets true. A
// block in another state, or without a table entry, gives false. The acquire pairs with the
// release store in set_scb_col_wrsram_state.
bool claim_scb_col_wrsram(scb_state *scb, u32 col, u32 rel)
{
    wr_sram_entry *e = scb_col_wrsram_entry(scb, col, rel);
    u32 expect = 0;
    return e && __atomic_compare_exchange_n(&e->state, &expect, 1u, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
}

u32 get_scb_col_fe_wrsram_offset(scb_state *scb, u32 col, u32 rel)
{
    const wr_sram_entry *e = scb_col_wrsram_entry(scb, col, rel);
    return e ? e->off_words : 0;
}

u32 get_scb_col_be_wrsram_blk(scb_state *scb, u32 col, u32 rel)
{
    const wr_sram_entry *e = scb_col_wrsram_entry(scb, col, rel);
    return e ? e->off_sectors : 0;
}

// link has to be the node member inside an sbobj, because container_of merely subtracts that
// member's offset and checks nothing.
sbobj *qentry_to_sbobj(mpscq_node *link)
{
    return container_of(link, sbobj, node);
}

// Reports 1 for both states whatever zone and DU are passed.
int ndm_get_du_dyn_state(zone_desc *, u32, u8 out[2])
{
    out[0] = 1;
    out[1] = 1;
    return 0;
}

// ---- one-command dumps

int dump_s2p(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp)
{
    int n = dump_put(buf, size, pos,
                     "%d Q1 0x%016llx : op: %s Sch:%d Ch:%d Sl:%d count %d addr 0x%x loff %llu "
                     "comp_time %llu\n",
                     idx, (unsigned long long)c->q1, ds_opcode(c), (int)sch(c->q1), (int)ch(c->q1),
                     (int)sl(c->q1), (int)(c->q1 & 0xFF), addr24(c->q1), (unsigned long long)loff,
                     (unsigned long long)comp);
    n += dump_put(buf, size, pos + n, "%d Q2 0x%016llx\n", idx, (unsigned long long)c->q2);
    return n;
}

namespace
{
// The caller extracts count because its width depends on the command: 16 bits in dump_s2s, 4 bits
// in dump_imm2s.
int s2s_line1(int idx, char *buf, int size, int pos, const sb_cmd *c, u32 count, u64 loff, u64 comp)
{
    return dump_put(buf, size, pos,
                    "%d Q1 0x%016llx : op: %s Sl,Ch,Sch: %d %d %d count %d src_addr 0x%x loff %llu "
                    "comp_time %llu\n",
                    idx, (unsigned long long)c->q1, ds_opcode(c), (int)sl(c->q1), (int)ch(c->q1),
                    (int)sch(c->q1), (int)count, addr24(c->q1), (unsigned long long)loff,
                    (unsigned long long)comp);
}
} // namespace

int dump_s2s(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp)
{
    int n = s2s_line1(idx, buf, size, pos, c, (u32)(c->q1 & 0xFFFF), loff, comp);
    n += dump_put(buf, size, pos + n, "%d Q2 0x%016llx : Sl,Ch,Sch: %d %d %d dst_addr 0x%x\n", idx,
                  (unsigned long long)c->q2, (int)sl(c->q2), (int)ch(c->q2), (int)sch(c->q2),
                  addr24(c->q2));
    return n;
}

int dump_imm2s(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp)
{
    int n = s2s_line1(idx, buf, size, pos, c, (u32)(c->q1 & 0xF), loff, comp);
    n += dump_put(buf, size, pos + n, "%d Q2 0x%016llx \n", idx, (unsigned long long)c->q2);
    return n;
}

int dump_imm2pi(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp)
{
    int n = dump_put(buf, size, pos,
                     "%d Q1 0x%016llx : op: %s Sl,Ch,Sch: %d %d %d loff %llu comp_time %llu\n", idx,
                     (unsigned long long)c->q1, ds_opcode(c), (int)sl(c->q1), (int)ch(c->q1),
                     (int)sch(c->q1), (unsigned long long)loff, (unsigned long long)comp);
    n += dump_put(buf, size, pos + n, "%d Q2 0x%016llx\n", idx, (unsigned long long)c->q2);
    return n;
}

int dump_cmd(int idx, char *buf, int size, int pos, const sb_cmd *c, u64 loff, u64 comp)
{
    // An all-zero slot is taken as unused and prints nothing; a NOP with other bits set is still
    // dumped.
    if (!c->q1 && !c->q2) return 0;
    const u32 op = (u32)(c->q1 >> 60);
    if (op <= 6) return dump_s2p(idx, buf, size, pos, c, loff, comp);
    if (op == 7) return dump_s2s(idx, buf, size, pos, c, loff, comp);
    if (op == 8) return dump_imm2s(idx, buf, size, pos, c, loff, comp);
    // Opcodes 9 to 15 end up here, including those ds_opcode names RESERVED.
    return dump_imm2pi(idx, buf, size, pos, c, loff, comp);
}

// pos comes before size here, while dump_cmd and the functions under it take size first. Returns
// the characters added, 0 when the superbuffer has no zone or idx is out of range.
int sb_dump_cmd(superbuf *sb, char *buf, int pos, int size, u32 idx, int)
{
    zone_desc *zone = sb->hdr.zone;
    if (!zone || idx >= SBE_CMD_SLOTS) return 0;
    const u64 loff = pardix_cmd_to_off(sb->cmds, idx, nullptr, zone);
    // Per-command completion times are not logged yet.
    return dump_cmd((int)idx, buf, size, pos, &sb->cmds[idx], loff, 0);
}

void ndm_sb_addr_len_dump(superbuf *sb)
{
    ndm_scratch *sc = sb_scratch(sb);
    for (u32 i = 0; i < SBE_CMD_SLOTS; i++) {
        const u32 op = (u32)(sb->cmds[i].q1 >> 48);
        if (op != 0x3400 && op != 0x3428) continue;
        // The low 16 bits hold the length less one; the sum is rounded down to a multiple of 4 and
        // capped at 512. 0x1FF gives 512 and 0x0A gives 11, cut to 8.
        const u32 len = min_t(u32, (((u32)(sb->cmds[i].q1 & 0xFFFF) + 1) & ~3u), 512u);
        printk(" [%s:%d]: cmd_area: sb %d cmd %d vaddr %llx len %u\n", "ndm_sb_addr_len_dump", 717,
               (int)sb->host.sb_num, (int)i, (unsigned long long)(sc ? sc->slot_addr[i] : 0), len);
    }
}

} // namespace ncxv3
