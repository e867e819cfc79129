// Command decode, write-SRAM table helpers and one-command dumps on a drive
// brought up by the module.
#include <string>

#include "api_fixture.h"
#include "plat/log.h"
#include "port_card.h"
#include "sch_decode.h"
#include "sch_zone.h"

namespace ncx_test
{
namespace
{

// Checks the decode and print helpers against command words built by hand: opcode names, address
// fields, the way from a NAND command back to a zone offset, the write-SRAM table helpers, and the
// exact text of one-command dumps. The cases share one drive brought up for the suite, so the
// table entries, zone fields and superbuffer they touch are put back at their end. nand_cmd
// supplies the NAND commands for the offset checks, and its field layout has to agree with what
// the decoder reads from the card's registers.
sb_cmd nand_cmd(u32 op, u32 pos, u32 row, u32 subchannel, u32 w)
{
    // The row takes the low w - 2 bits of q2's upper half and the subchannel the two bits above
    // it. With w = 20, subchannel 3 and row 18 that half is 0x80000000 | 3 << 18 | 18.
    return {(u64)op << 48 | (u64)pos << 16, 1ull << 63 | (u64)(row | subchannel << (w - 2)) << 32};
}

TEST_F(sch_api_shared, decode_names_fields_and_zone_offsets)
{
    const char *names[16] = {"NOP",       "DMA-S-BB", "DMA-H-S",  "DMA-S-H",   "DMA-E-S", "DMA-S-E",
                             "DMA-H-WPI", "DMA-S-S",  "MVI-S",    "WRT-GLCRC", "MVI-WPI", "MVI-RPI",
                             "RESERVED",  "RESERVED", "RESERVED", "RESERVED"};
    // The counter is 64 bits wide because it is shifted into the top four bits of q1.
    for (u64 op = 0; op < 16; op++) {
        sb_cmd c{op << 60, 0};
        EXPECT_STREQ(ds_opcode(&c), names[op]) << op;
    }
    // 0x5B is 0101 10 11 in binary: subchannel 3 in the low two bits, channel 2 in the next two,
    // slice 5 above them. A selector past 2 answers -1.
    const sb_cmd pc{0x5Bull << 16, 0};
    EXPECT_EQ(ds_entry(&pc, 0), 3);
    EXPECT_EQ(ds_entry(&pc, 1), 2);
    EXPECT_EQ(ds_entry(&pc, 2), 5);
    EXPECT_EQ(ds_entry(&pc, 3), -1);

    // Width of the row and subchannel field together. It must exceed 2, or the unsigned w - 2 used
    // in the shifts would wrap.
    const u32 w = dev_->card->regs.ctl[0].lba_bits[0][0];
    ASSERT_GT(w, 2u);
    // Rows in one write page of a column, a row holding rps bytes.
    const u32 n = dev_->params.wb_size / zone_->rps;
    ASSERT_GT(n, 1u);
    // The first and the last DU: every DU's rows lie within its die.
    for (const u32 du : {0u, (u32)zone_->num_dus - 1}) {
        const u32 col = 3;
        const scb_state *scb = &zone_->scbs[du];
        const col_desc &cd = scb->cols[col];
        // Second write page of the DU, its third read page.
        const u32 row = scb->du_off + n + 2;
        ASSERT_LT(row, 1u << (w - 2)) << du;
        EXPECT_EQ(
            get_flash_block_from_pardix_cmd(nand_cmd(0x8400, 0, row, cd.subchannel, w).q2, dev_),
            row);
        // Skips the DUs before this one, then one write page, then two read pages of ncols
        // columns, then three columns. With 8 columns of 512 bytes the last term is (2 * 8 + 3) *
        // 512 = 9728.
        const u64 want =
            du * zone_->du_bytes + zone_->du_wr_page + (2 * zone_->ncols + col) * zone_->rps;
        for (u32 op : {0x8400u, 0x8C00u}) {
            // The command sits in slot 1 behind an empty one, so the index argument has to be
            // honoured.
            sb_cmd cmds[2] = {{0, 0}, nand_cmd(op, cd.pos, row, cd.subchannel, w)};
            u32 bit = 0;
            EXPECT_EQ(pardix_cmd_to_off(cmds, 1, &bit, zone_), want) << std::hex << op << " du " << du;
            // The column comes back as a mask, here 1 << 3 = 8.
            EXPECT_EQ(bit, 1u << col);
        }
    }
    const scb_state *scb = &zone_->scbs[0];
    const col_desc &cd = scb->cols[3];
    const u32 row = scb->du_off + n + 2;
    {
        plat::log_capture cap;
        // Op 0x8000 has no offset to report: the answer is 0 without a log line, unlike the
        // unmatched position below, which also answers 0 but logs two messages.
        sb_cmd start = nand_cmd(0x8000, cd.pos, row, cd.subchannel, w);
        EXPECT_EQ(pardix_cmd_to_off(&start, 0, nullptr, zone_), 0u);
        EXPECT_TRUE(cap.texts().empty());
        // A position code no column has.
        sb_cmd lost = nand_cmd(0x8400, 0xFF, row, cd.subchannel, w);
        EXPECT_EQ(pardix_cmd_to_off(&lost, 0, nullptr, zone_), 0u);
        EXPECT_EQ(cap.count("not able to match command "), 1u);
        EXPECT_EQ(cap.count("unable to decode command "), 1u);
    }

    zone_desc *z = nullptr;
    u32 d = 99, c = 99;
    // With the flag at 1 the search goes by position code, with 0 by column id. The result is
    // checked by following d and c back to the entry, so a match in another DU passes as well.
    EXPECT_EQ(get_du_col_info_from_abs_sch(dev_, cd.pos, &z, &d, &c, 1, 0), 1);
    EXPECT_EQ(z, zone_);
    EXPECT_EQ(zone_->scbs[d].cols[c].pos, cd.pos);
    EXPECT_EQ(get_du_col_info_from_abs_sch(dev_, 0, &z, &d, &c, 0, cd.col_id), 1);
    EXPECT_EQ(zone_->scbs[d].cols[c].col_id, cd.col_id);
    EXPECT_EQ(get_du_col_info_from_abs_sch(dev_, 0, &z, &d, &c, 0, 0xFFFF), 0);

    u8 dyn[2] = {0, 0};
    EXPECT_EQ(ndm_get_du_dyn_state(zone_, 0, dyn), 0);
    EXPECT_EQ(dyn[0], 1);
    EXPECT_EQ(dyn[1], 1);
}

TEST_F(sch_api_shared, write_sram_blocks_follow_the_column_and_the_meta_block)
{
    // A relative block counts from the column's first block, but the metadata block is absolute.
    // With first block 2 and metadata block 5, relative block 1 is entry 3, while block 5 stays
    // entry 5.
    scb_state *scb = &zone_->scbs[0];
    const col_desc &cd = scb->cols[1];
    const u8 blk = scb->wr_sram_blk[1];
    const int has = zone_->has_meta_blk, meta = zone_->meta_blk;
    scb->wr_sram_blk[1] = 2;
    zone_->has_meta_blk = 1;
    zone_->meta_blk = 5;
    wr_sram_entry *t = dev_->wr_sram_table;
    // Whole entries are copied before the calls: they give the offsets to expect and are written
    // back at the end, which also undoes the state changes.
    const wr_sram_entry e5 = t[wr_sram_index(cd.slice, cd.channel, 5)];
    const wr_sram_entry e3 = t[wr_sram_index(cd.slice, cd.channel, 3)];

    set_scb_col_wrsram_state(scb, 1, 5, 1); // the meta block, not 7
    EXPECT_EQ(t[wr_sram_index(cd.slice, cd.channel, 5)].state, 1u);
    // The front end addresses the block in words, the back end in sectors.
    EXPECT_EQ(get_scb_col_fe_wrsram_offset(scb, 1, 5), e5.off_words);
    EXPECT_EQ(get_scb_col_be_wrsram_blk(scb, 1, 1), e3.off_sectors);
    set_scb_col_wrsram_state(scb, 1, 1, 1);
    EXPECT_EQ(t[wr_sram_index(cd.slice, cd.channel, 3)].state, 1u);

    t[wr_sram_index(cd.slice, cd.channel, 5)] = e5;
    t[wr_sram_index(cd.slice, cd.channel, 3)] = e3;
    scb->wr_sram_blk[1] = blk;
    zone_->has_meta_blk = has;
    zone_->meta_blk = meta;
}

TEST_F(sch_api_shared, command_dumps)
{
    char buf[512];
    // A command with both words zero prints nothing. The NOP further down has a nonzero q2 and is
    // therefore printed.
    const sb_cmd zero{0, 0};
    EXPECT_EQ(dump_cmd(1, buf, sizeof(buf), 0, &zero, 0, 0), 0);

    // DMA-S-H of 512 bytes from SRAM word 0x1234 of slice 2 channel 1 subchannel 3.
    const sb_cmd out{0x3ull << 60 | 2ull << 20 | 1ull << 18 | 3ull << 16 | 0x1234ull << 24 | 0xFF,
                     0xABC000};
    int n = dump_cmd(4, buf, sizeof(buf), 0, &out, 77, 9);
    const std::string s2p =
        "4 Q1 0x30000012342700ff : op: DMA-S-H Sch:3 Ch:1 Sl:2 count 255 addr 0x1234 loff 77 "
        "comp_time 9\n4 Q2 0x0000000000abc000\n";
    EXPECT_EQ(std::string(buf, n), s2p);

    const sb_cmd nop{0, 5};
    n = dump_cmd(0, buf, sizeof(buf), 0, &nop, 0, 0);
    EXPECT_EQ(std::string(buf, n),
              "0 Q1 0x0000000000000000 : op: NOP Sch:0 Ch:0 Sl:0 count 0 addr 0x0 loff 0 "
              "comp_time 0\n0 Q2 0x0000000000000005\n");

    // The source is in q1 and the destination in q2, with the same field positions: 3 << 18 | 2 <<
    // 16 is the 0xe0000 in the text, channel 3 and subchannel 2.
    const sb_cmd copy{0x7ull << 60 | 1ull << 20 | 0x10ull << 24 | 0x1FF,
                      3ull << 18 | 2ull << 16 | 0x20ull << 24};
    n = dump_cmd(2, buf, sizeof(buf), 0, &copy, 0, 0);
    EXPECT_EQ(std::string(buf, n),
              "2 Q1 0x70000000101001ff : op: DMA-S-S Sl,Ch,Sch: 1 0 0 count 511 src_addr 0x10 "
              "loff 0 comp_time 0\n2 Q2 0x00000000200e0000 : Sl,Ch,Sch: 0 3 2 dst_addr 0x20\n");

    // For this opcode the count is the low four bits, so 0x5F prints as 15.
    const sb_cmd imm{0x8ull << 60 | 0x5F, 1};
    n = dump_cmd(3, buf, sizeof(buf), 0, &imm, 0, 0);
    EXPECT_EQ(std::string(buf, n),
              "3 Q1 0x800000000000005f : op: MVI-S Sl,Ch,Sch: 0 0 0 count "
              "15 src_addr 0x0 loff 0 comp_time 0\n3 Q2 0x0000000000000001 \n");

    const sb_cmd tag{0xDull << 60, 0};
    n = dump_cmd(5, buf, sizeof(buf), 0, &tag, 1, 2);
    EXPECT_EQ(std::string(buf, n), "5 Q1 0xd000000000000000 : op: RESERVED Sl,Ch,Sch: 0 0 0 loff 1 "
                                   "comp_time 2\n5 Q2 0x0000000000000000\n");

    // Appended at the position, cut at the size.
    const int first = dump_cmd(4, buf, sizeof(buf), 0, &out, 77, 9);
    // The size is the end of the buffer counted from its start, not the room left. Of the 20 bytes
    // after first, 19 take text and the last is kept for the terminator.
    n = dump_cmd(4, buf, first + 20, first, &out, 77, 9);
    EXPECT_EQ(n, 19);
    EXPECT_EQ(std::string(buf + first, n), s2p.substr(0, 19));
    EXPECT_EQ(std::string(buf, first), s2p);

    // Through a superbuffer: nothing without a zone.
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    sb->cmds[40] = {0x3400ull << 48 | 0xFF, 0x9000};
    EXPECT_GT(sb_dump_cmd(sb, buf, 0, sizeof(buf), 40, 0), 0);
    EXPECT_EQ(std::string(buf).substr(0, 3), "40 ");
    sb->hdr.zone = nullptr;
    EXPECT_EQ(sb_dump_cmd(sb, buf, 0, sizeof(buf), 40, 0), 0);
    // The zone goes back in before the superbuffer is dumped again and returned.
    sb->hdr.zone = zone_;
    plat::log_capture cap;
    // The length printed is the count field plus one: 0xFF gives 256.
    sb_scratch(sb)->slot_addr[40] = 0x5000;
    ndm_sb_addr_len_dump(sb);
    EXPECT_TRUE(cap.contains(" [ndm_sb_addr_len_dump:717]: cmd_area: sb " +
                             std::to_string(sb->host.sb_num) + " cmd 40 vaddr 5000 len 256"));
    ndm_put_sb(zone_, sb);
}

} // namespace
} // namespace ncx_test
