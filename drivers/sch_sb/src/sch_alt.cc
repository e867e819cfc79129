// Alternate write locations: two spare write blocks of a DU where the
// controller continues a program that failed. Set through a synchronous
// nio of one alternate-set command per column and copy; this generation
// knows of no alternate to scan or clear.
#include "sch_alt.h"

#include "fmm_log.h"
#include "nio.h"
#include "port_card.h"
#include "port_regs.h"
#include "sch_gen_int.h"
#include "sch_zone.h"

namespace ncxv3
{

namespace
{

u32 row_width_bits(dev_instance *dev)
{
    return ctl_regs(&dev->card->controllers[0])->lba_bits[0][0];
}

// Builds the one command that names the alternate at zone_off for a single column. q1 carries the
// position code and the copy number; q2 carries the row with the subchannel folded into it.
sb_cmd alt_set_cmd(zone_desc *zone, const scb_state *du, const col_desc *cd, u64 zone_off,
                   int copy)
{
    u64 q1 = 0x04 | (u64)(cd->pos & 0xFF) << 16 | 1ull << 29 | 0x34ull << 48;
    // The combined field has two bits per index here, so an index above 3 fills the field with
    // ones instead. Otherwise copy 2 adds 4 to the subchannel: subchannel 1 gives 1 for the first
    // copy and 5 for the second.
    if (cd->subchannel > 3 || cd->channel > 3)
        q1 |= 0x3FFull << 24;
    else
        q1 |= (u64)(cd->subchannel + (copy == 2 ? 4 : 0)) << 24 | (u64)cd->channel << 31;
    // The row is the DU's base row plus the read page within the DU. With du_bytes 1048576 and
    // du_rd_page 4096, zone_off 1060864 leaves 12288 and so adds 3.
    const u32 r = du->du_off + (u32)(zone_off % zone->du_bytes / zone->du_rd_page);
    const u32 w = row_width_bits(zone->dev);
    // The subchannel replaces the top two of the w row bits. With w = 20, low is 0x3FFFF and
    // subchannel 3 becomes 0xC0000; bit 31 of the row is kept apart from this.
    const u32 low = w >= 2 ? (1u << (w - 2)) - 1 : 0;
    const u64 q2 = (r & 0x80000000u) | (u64)(cd->subchannel & 3) << (w >= 2 ? w - 2 : 0) | (r & low);
    return {q1, q2};
}

} // namespace

// Returns 0 only for two aligned, distinct offsets within one DU. Negative values must be refused
// first, since the later checks cast to u64 and would take them for huge offsets.
int validate_alt_locations(zone_desc *zone, s64 alt1, s64 alt2)
{
    const char *fn = "validate_alt_locations";
    auto *f = zone->dev->feature;
    if (alt1 < 0 || alt2 < 0 || alt1 == alt2) {
        FMM_ERR(f, "%s: Invalid alternates set\n", fn);
        return -EINVAL;
    }
    const u64 wbs = zone->du_wr_page;
    if ((u64)alt1 % wbs || (u64)alt2 % wbs) {
        FMM_ERR(f, "%s: alt1 or alt2 not aligned to WB\n", fn);
        return -EINVAL;
    }
    if ((u64)alt1 / zone->du_bytes != (u64)alt2 / zone->du_bytes) {
        FMM_ERR(f, "%s: alt1 and alt2 not on same SCB\n", fn);
        return -EINVAL;
    }
    // Distinct offsets of one DU are distinct write blocks once aligned;
    // the check stays for what the offsets name, not how they are spelt.
    const u64 in1 = (u64)alt1 % zone->du_bytes, in2 = (u64)alt2 % zone->du_bytes;
    // Compares the erase-block index and the write block within it. With du_eb 16 and wbs 4,
    // offsets 4 and 20 are both write block 1 but of erase blocks 0 and 1, so they pass.
    if (in1 / zone->du_eb == in2 / zone->du_eb && in1 % zone->du_eb / wbs == in2 % zone->du_eb / wbs) {
        FMM_ERR(f, "%s: alt1 and alt2 are same write blocks\n", fn);
        return -EINVAL;
    }
    return 0;
}

int ndm_set_alternate_write_locations(zone_desc *zone, s64 alt1, s64 alt2, u32)
{
    FMM_ASSERT(zone != nullptr);
    auto *f = zone->dev->feature;
    if (!(zone->caps & NDM_CAP_ALT_WRITE)) {
        FMM_ERR(f, "Set alternate not supported\n");
        return -ENOSYS;
    }
    if (validate_alt_locations(zone, alt1, alt2)) {
        FMM_ERR(f, "Invalid alternate locations specified\n");
        return -EINVAL;
    }
    // One iounit per alternate, each a write page long, so io_sz has to stay the sum of the two
    // lengths.
    iorp rp{};
    rp.op = NIO_ALT_SET;
    rp.io_sz = 2ull * zone->du_wr_page;
    rp.num_iounits = 2;
    nio *io = nullptr;
    if (ndm_get_early_io(zone, &rp, &io) || !io) {
        FMM_ERR(f, "Failed to allocate NIO for Alt set\n");
        return -ENOMEM;
    }
    io->iounits[0].offset = (u64)alt1;
    io->iounits[0].len = zone->du_wr_page;
    io->iounits[1].offset = (u64)alt2;
    io->iounits[1].len = zone->du_wr_page;
    const int rc = ndm_submit_io(io, nullptr);
    // The nio is given back whether or not the submission succeeded, and its result is what the
    // caller gets.
    ndm_put_early_io(io);
    return rc;
}

// Fills one entry per rps-sized part of a read page with all ones; 4096 over 512 gives 8 entries,
// for which out must have room. A zero rps writes nothing and still returns 0.
int ndm_scan_alternate_write_locations(zone_desc *zone, u64, u64, u64, u64 *out)
{
    const u32 n = zone->rps ? zone->du_rd_page / zone->rps : 0;
    for (u32 i = 0; i < n; i++)
        out[i] = ~0ull;
    return 0;
}

void ndm_clear_alternate_write_locations(zone_desc *) {}

int ndm_gen_cmd_for_alt_set(zone_desc *zone, superbuf *sb, u64 zone_off, int copy)
{
    const u32 d = (u32)(zone_off / zone->du_bytes);
    FMM_ASSERT(d < zone->num_dus);
    FMM_ASSERT(copy == 1 || copy == 2);
    const scb_state *du = &zone->scbs[d];
    ndm_scratch *sc = sb_scratch(sb);
    sb->hdr.sb_type_tag = SB_TYPE_ALT_SET;
    // Both copies set the same DU bit, and OR keeps the second call harmless.
    sc->sub.du_mask[d / 64] |= 1ull << (d % 64);
    // The second copy follows the first: both go to the controller.
    u32 k = sb->hdr.cmd_cnt[1];
    // Checked before the loop, so no command is written past the group. With 8 columns, copy 1
    // takes entries 0 to 7 of group 1 and copy 2 takes 8 to 15, provided the count was zero before
    // copy 1.
    FMM_ASSERT(k + zone->ncols <= sbe_group_max[1]);
    for (u32 c = 0; c < zone->ncols; c++) {
        sb->cmds[sbe_group_first[1] + k++] = alt_set_cmd(zone, du, &du->cols[c], zone_off, copy);
        sc->sub.du_cols[d].cols |= 1ull << c;
    }
    sb->hdr.cmd_cnt[1] = (u16)k;
    sc->next_slot = sbe_group_first[1] + k;
    return 0;
}

// Each column gets 12 bytes of the result at 12 * c, so column 3 starts at byte 36 and the buffer
// needs 12 bytes for each column. A null host stays 0 for each column rather than becoming a small
// offset.
int ndm_gen_cmd_scan_alt(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off)
{
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    scb_state *du = gen::du_of(zone, &fa);
    ndm_scratch *sc = sb_scratch(sb);
    sb->hdr.sb_type_tag = SB_TYPE_ALT_SCAN;
    sb->hdr.cmd_cnt[1] = 0;
    gen::set_du(sc, (u32)fa.du);
    const u32 row = gen::base_row(du) + (u32)fa.row;
    const u32 scan_word = gen::regs0(zone)->op_cmd_words[5];
    for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLS; c++) {
        const col_desc *cd = &du->cols[c];
        // A NAND read with the scan instruction, then 12 bytes of its result.
        const sb_cmd rd = {
            0x08u | (u64)(READ_ONCE(zone->dev->rd_credit) & 0xFF) << 8 |
                (u64)(cd->pos & 0xFF) << 16 | gen::chan_code(cd->channel) | 0x8400ull << 48,
            (u64)(du->rd_sram_sectors[c] | scan_word) | gen::row_word(zone, row, cd->subchannel)};
        gen::put_cmd(sb, rd, 0);
        gen::put_cmd(sb, gen::xfer_cmd(0x3400, cd, du->rd_sram_words[c], 12, bus + 12ull * c),
                     host ? (u64)host + 12ull * c : 0);
        gen::set_col(sc, (u32)fa.du, c);
    }
    return 0;
}

} // namespace ncxv3
