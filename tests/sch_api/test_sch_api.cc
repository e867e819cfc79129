// The FTL's superbuffer interface: support calls, decode, dumps and submission.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "plat/fault.h"
#include "sch_zone.h"
#include "test_support.h"
#include "plat/log.h"
#include "port_card.h"
#include "sch_decode.h"
#include "plat/clock.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "sch_submit.h"

// Sizing, chains, re-initialisation, return and DMA mappings of the FTL's
// superbuffer interface on a drive brought up by the module.
namespace ncx_test
{
namespace
{

// Mappings must start on a 128-byte boundary.
alignas(4096) u8 dma_buf[8192];

struct sizing_case {
    u32 flags;
    u32 pages;
    u32 min_units;
    int sbs;
};

TEST_F(sch_api_shared, sizing_follows_commands_per_page)
{
    ASSERT_EQ(zone_->rps, 512u);
    ASSERT_EQ(zone_->ncols, 8u);
    const sizing_case cases[] = {
        {NDM_REQ_READ, 192, 0, 1},
        {NDM_REQ_READ, 193, 0, 2},
        {NDM_REQ_READ | NDM_REQ_X3, 128, 0, 1},
        {NDM_REQ_READ | NDM_REQ_X3, 129, 0, 2},
        {NDM_REQ_WRITE, 384, 0, 1},
        {NDM_REQ_WRITE, 385, 0, 2},
        {NDM_REQ_WRITE | NDM_REQ_X3, 193, 0, 2},
        {NDM_REQ_WRITE | NDM_REQ_X4, 96, 0, 1},
        {NDM_REQ_WRITE | NDM_REQ_X4, 97, 0, 2},
        {NDM_REQ_READ, 0, 193, 2}, // the minimum wins over the length
        {NDM_REQ_READ, 1, 0, 1},
        {NDM_REQ_OTHER, 100000, 0, 1}, // erase: one command per column
        {NDM_REQ_OTHER, 1, 5000, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ndm_get_num_sb(zone_, c.flags, c.pages * 512, c.min_units), c.sbs)
            << std::hex << c.flags << std::dec << " " << c.pages << " " << c.min_units;
}

TEST_F(sch_api, chain_is_taken_reinitialised_and_returned_with_its_mappings)
{
    const int ftl_before = atomic_read(&pool_->ftl_cnt);
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_READ, 193 * 512, 0, nullptr, &head, 0x100000), 0);
    ASSERT_NE(head, nullptr);
    ndm_scratch *hs = sb_scratch(head);
    ASSERT_EQ(hs->chain_len, 2);
    EXPECT_EQ(hs->chain[0], head);
    superbuf *second = hs->chain[1];
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, head);
    for (superbuf *s : {head, second}) {
        EXPECT_EQ(sb_scratch(s)->chain_head, head);
        EXPECT_EQ(sb_state(s), SB_STATE_ALLOC | 0x100000u);
        EXPECT_EQ(s->hdr.sb_class, (u32)SB_CLASS_FTL);
    }
    EXPECT_EQ(atomic_read(&pool_->ftl_cnt), ftl_before + 2);

    // Type byte, type tag, error entries of the members filled so far.
    ndm_set_sb_euctx_type(zone_, head, 3);
    u8 t = 0;
    EXPECT_EQ(ndm_get_sb_euctx_type(zone_, head, &t), 3);
    EXPECT_EQ(t, 3);
    head->hdr.sb_type_tag = SB_TYPE_READ;
    u32 tag = 0;
    EXPECT_EQ(ndm_sb_type(head, &tag), SB_TYPE_READ);
    EXPECT_EQ(tag, SB_TYPE_READ);
    hs->err_count = 2;
    sb_scratch(second)->err_count = 5;
    EXPECT_EQ(ndm_get_num_errors(head), 2u);
    hs->chain_idx = 1;
    EXPECT_EQ(ndm_get_num_errors(head), 7u);

    // A mapping into the second member outlives a re-initialisation and is
    // undone when the chain goes back.
    const u32 maps = (u32)atomic_read(&pdh_pci_maps);
    const u32 unmaps = (u32)atomic_read(&pdh_pci_unmaps);
    EXPECT_NE(ndm_get_wr_dma_addr(zone_, second, dma_buf, 0, 4096), 0u);
    EXPECT_NE(ndm_get_rd_dma_addr(zone_, head, dma_buf, 512), 0u);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps + 2);
    EXPECT_EQ(sb_scratch(second)->maps[0].dir, 1u);
    EXPECT_EQ(hs->maps[0].dir, 0u);

    ndm_sb_init(zone_, head, 0);
    EXPECT_EQ(hs->chain_len, 2);
    EXPECT_EQ(hs->chain[1], second);
    EXPECT_EQ(hs->chain_idx, 0);
    EXPECT_EQ(hs->err_count, 0u);
    EXPECT_EQ(sb_scratch(second)->chain_head, head);
    EXPECT_EQ(sb_scratch(second)->dma_maps, 1);
    EXPECT_EQ(sb_state(second), SB_STATE_ALLOC | 0x100000u);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps);

    ndm_put_sb(zone_, head);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps + 2);
    EXPECT_EQ(sb_state(head), SB_STATE_FREE);
    EXPECT_EQ(sb_state(second), SB_STATE_FREE);
    EXPECT_EQ(atomic_read(&pool_->ftl_cnt), ftl_before);

    // Sector-granular: one superbuffer of the other reservation kind.
    const int user_before = atomic_read(&pool_->user_cnt);
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_READ | NDM_REQ_SECTOR, 4096, 0, nullptr, &head, 0), 0);
    EXPECT_EQ(sb_scratch(head)->chain_len, 1);
    EXPECT_EQ(head->hdr.sb_class, (u32)SB_CLASS_USER);
    EXPECT_EQ(atomic_read(&pool_->user_cnt), user_before + 1);
    ndm_put_sb(zone_, head);
    EXPECT_EQ(atomic_read(&pool_->user_cnt), user_before);

    // No superbuffers to be had.
    plat::fault_arm("ndm_get_sb");
    head = reinterpret_cast<superbuf *>(1);
    EXPECT_EQ(ndm_get_sb(zone_, NDM_REQ_READ, 512, 0, nullptr, &head, 0), -ENOMEM);
    EXPECT_EQ(head, nullptr);

    // Command contexts.
    inc_cmd_ctx_count(zone_);
    inc_cmd_ctx_count(zone_);
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &head, 0), 0);
    dec_cmd_ctx_count(head);
    EXPECT_EQ(zone_->cmd_ctx_count, 1);
    ndm_put_sb(zone_, head);
    EXPECT_EQ(sch_get_dma_pool_handle(zone_), zone_->dma_pool);
}

TEST_F(sch_api_shared, offset_info_names_the_column_and_its_offset)
{
    const nand_params *p = &dev_->params;
    const u32 du = zone_->num_dus > 1 ? 1 : 0;
    // Second write block of the DU, third page stripe, column 5.
    const u64 off =
        du * zone_->du_bytes + zone_->du_wr_page + 2 * zone_->du_rd_page + 5 * zone_->rps + 100;
    u32 sl = 99, ch = 99, sch = 99, coff = 0;
    const int rc = ndm_get_offset_info(zone_, off, du, &sl, &ch, &sch, &coff);
    const col_desc &c = zone_->scbs[du].cols[5];
    EXPECT_EQ(sl, c.slice);
    EXPECT_EQ(ch, c.channel);
    EXPECT_EQ(sch, c.subchannel);
    EXPECT_EQ(rc, (int)c.subchannel);
    EXPECT_EQ(coff, 2 * zone_->rps + p->wb_size);
}

// A mapping the platform refuses: the address is 0 for writes as for
// reads, and nothing is recorded to undo.
TEST_F(sch_api_shared, refused_mapping_answers_zero)
{
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    for (int dir : {1, 0}) {
        plat::fault_arm("dma_map_single");
        EXPECT_EQ(dir ? ndm_get_wr_dma_addr(zone_, sb, dma_buf, 0, 512)
                      : ndm_get_rd_dma_addr(zone_, sb, dma_buf, 512),
                  0u)
            << dir;
        EXPECT_EQ(sb_scratch(sb)->dma_maps, 0);
    }
    plat::fault_clear("dma_map_single");
    ndm_put_sb(zone_, sb);
}

using sch_api_death = sch_api;

TEST_F(sch_api_death, full_mapping_list_refuses_and_oversized_sector_request_is_an_internal_error)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    const u32 unmaps = (u32)atomic_read(&pdh_pci_unmaps);
    for (int i = 0; i < NDM_DMA_MAPS_MAX; i++)
        ASSERT_NE(ndm_map_dma_addr(zone_, sb, dma_buf, 512, 1), 0u) << i;
    // One more is refused, not a host stop, and nothing is left mapped for it.
    const u32 maps = (u32)atomic_read(&pdh_pci_maps);
    EXPECT_EQ(ndm_map_dma_addr(zone_, sb, dma_buf, 512, 1), 0u);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps);
    EXPECT_EQ(sb_scratch(sb)->dma_maps, NDM_DMA_MAPS_MAX);
    EXPECT_DEATH(
        {
            superbuf *h = nullptr;
            ndm_get_sb(zone_, NDM_REQ_READ | NDM_REQ_SECTOR, 30 * 4096, 0, nullptr, &h, 0);
        },
        "PANIC: BUG: .*sch_support.cc");
    // A full list is what the return undoes too.
    ndm_put_sb(zone_, sb);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps + NDM_DMA_MAPS_MAX);
}

} // namespace
} // namespace ncx_test

// Command decode, write-SRAM table helpers and one-command dumps on a drive
// brought up by the module.
namespace ncx_test
{
namespace
{

sb_cmd nand_cmd(u32 op, u32 pos, u32 row, u32 subchannel, u32 w)
{
    return {(u64)op << 48 | (u64)pos << 16, 1ull << 63 | (u64)(row | subchannel << (w - 2)) << 32};
}

TEST_F(sch_api_shared, decode_names_fields_and_zone_offsets)
{
    const char *names[16] = {"NOP",       "DMA-S-BB", "DMA-H-S",  "DMA-S-H",   "DMA-E-S", "DMA-S-E",
                             "DMA-H-WPI", "DMA-S-S",  "MVI-S",    "WRT-GLCRC", "MVI-WPI", "MVI-RPI",
                             "RESERVED",  "RESERVED", "RESERVED", "RESERVED"};
    for (u64 op = 0; op < 16; op++) {
        sb_cmd c{op << 60, 0};
        EXPECT_STREQ(ds_opcode(&c), names[op]) << op;
    }
    const sb_cmd pc{0x5Bull << 16, 0};
    EXPECT_EQ(ds_entry(&pc, 0), 3);
    EXPECT_EQ(ds_entry(&pc, 1), 2);
    EXPECT_EQ(ds_entry(&pc, 2), 5);
    EXPECT_EQ(ds_entry(&pc, 3), -1);

    const u32 w = dev_->card->regs.ctl[0].lba_bits[0][0];
    ASSERT_GT(w, 2u);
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
        const u64 want =
            du * zone_->du_bytes + zone_->du_wr_page + (2 * zone_->ncols + col) * zone_->rps;
        for (u32 op : {0x8400u, 0x8C00u}) {
            sb_cmd cmds[2] = {{0, 0}, nand_cmd(op, cd.pos, row, cd.subchannel, w)};
            u32 bit = 0;
            EXPECT_EQ(pardix_cmd_to_off(cmds, 1, &bit, zone_), want) << std::hex << op << " du " << du;
            EXPECT_EQ(bit, 1u << col);
        }
    }
    const scb_state *scb = &zone_->scbs[0];
    const col_desc &cd = scb->cols[3];
    const u32 row = scb->du_off + n + 2;
    {
        plat::log_capture cap;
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
    scb_state *scb = &zone_->scbs[0];
    const col_desc &cd = scb->cols[1];
    const u8 blk = scb->wr_sram_blk[1];
    const int has = zone_->has_meta_blk, meta = zone_->meta_blk;
    scb->wr_sram_blk[1] = 2;
    zone_->has_meta_blk = 1;
    zone_->meta_blk = 5;
    wr_sram_entry *t = dev_->wr_sram_table;
    const wr_sram_entry e5 = t[wr_sram_index(cd.slice, cd.channel, 5)];
    const wr_sram_entry e3 = t[wr_sram_index(cd.slice, cd.channel, 3)];

    set_scb_col_wrsram_state(scb, 1, 5, 1); // the meta block, not 7
    EXPECT_EQ(t[wr_sram_index(cd.slice, cd.channel, 5)].state, 1u);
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

    const sb_cmd copy{0x7ull << 60 | 1ull << 20 | 0x10ull << 24 | 0x1FF,
                      3ull << 18 | 2ull << 16 | 0x20ull << 24};
    n = dump_cmd(2, buf, sizeof(buf), 0, &copy, 0, 0);
    EXPECT_EQ(std::string(buf, n),
              "2 Q1 0x70000000101001ff : op: DMA-S-S Sl,Ch,Sch: 1 0 0 count 511 src_addr 0x10 "
              "loff 0 comp_time 0\n2 Q2 0x00000000200e0000 : Sl,Ch,Sch: 0 3 2 dst_addr 0x20\n");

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
    sb->hdr.zone = zone_;
    plat::log_capture cap;
    sb_scratch(sb)->slot_addr[40] = 0x5000;
    ndm_sb_addr_len_dump(sb);
    EXPECT_TRUE(cap.contains(" [ndm_sb_addr_len_dump:717]: cmd_area: sb " +
                             std::to_string(sb->host.sb_num) + " cmd 40 vaddr 5000 len 256"));
    ndm_put_sb(zone_, sb);
}

} // namespace
} // namespace ncx_test

// Superbuffer dumps.
namespace ncx_test
{
namespace
{

TEST_F(sch_api, superbuffer_dump_by_type_and_detail)
{
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    char buf[4096];
    const u64 us = vmk_TimerCyclesPerSecond() / 1000000;
    ASSERT_GT(us, 0u);
    auto stamps = [&] {
        sb_hdr *h = &sb->hdr;
        h->alloc_ts = 1000 * us;
        h->gen1_ts = 1010 * us;
        h->gen2_ts = 1030 * us;
        h->submit_ts = 1060 * us;
        h->comp1_ts = 1100 * us;
        h->comp2_ts = 1150 * us;
        h->release_ts = 1210 * us;
    };
    const sb_cmd cmd{0x3ull << 60 | 0x7F, 0x1000};
    sb->cmds[0] = cmd;
    sb->cmds[32] = cmd;
    sb->cmds[416] = cmd;
    sb->hdr.cmd_cnt[0] = 1;
    sb->hdr.cmd_cnt[1] = 1;
    sb->hdr.cmd_cnt[2] = 1;
    sb->hdr.sb_type_tag = SB_TYPE_ERASE;
    stamps();

    std::string d1(buf, dump_sbuf(sb, buf, sizeof(buf), 1, 400));
    const std::string head = "SB " + std::to_string(sb->host.sb_num) + " ";
    EXPECT_EQ(d1.rfind(head, 0), 0u) << d1;
    EXPECT_NE(d1.find(" : ERASE : 600 10 20 30 40 0 110\n"), std::string::npos) << d1;
    EXPECT_NE(d1.find("SB CG0 Cmd cnt = 1\n0 Q1 0x300000000000007f"), std::string::npos) << d1;
    // CG1's first command is numbered after CG0's count.
    EXPECT_NE(d1.find("SB CG1 Cmd cnt = 1\n1 Q1 0x300000000000007f"), std::string::npos) << d1;
    EXPECT_EQ(d1.find("CG2"), std::string::npos);
    EXPECT_EQ(d1.find("COMPLETED"), std::string::npos);

    sb->hdr.done_cmds = 2;
    std::string d2(buf, dump_sbuf(sb, buf, sizeof(buf), 2, 0));
    EXPECT_NE(d2.find("SB COMPLETED CMDS: 2\n"), std::string::npos) << d2;
    EXPECT_NE(d2.find("SB CG2 Cmd cnt = 1\n255 Q1 "), std::string::npos) << d2;
    EXPECT_NE(d2.find("SB CG3 Cmd cnt = 0\n"), std::string::npos) << d2;
    std::string d0(buf, dump_sbuf(sb, buf, sizeof(buf), 0, 0));
    EXPECT_EQ(d0.find("Q1"), std::string::npos) << d0;

    sb->hdr.sb_type_tag = SB_TYPE_DW_COMMIT;
    sb->hdr.dw_off = 3 * zone_->du_bytes + 512;
    std::string dc(buf, dump_sbuf(sb, buf, sizeof(buf), 0, 0));
    EXPECT_NE(
        dc.find(" : DW_COMMIT " + std::to_string(sb->hdr.dw_off) + " 3 : 1000 10 20 30 40 50 60\n"),
        std::string::npos)
        << dc;
    sb->hdr.sb_type_tag = 0x1234;
    std::string du(buf, dump_sbuf(sb, buf, sizeof(buf), 0, 0));
    EXPECT_NE(du.find(" : UNKNOWN 4660 : "), std::string::npos) << du;

    // Cut at the size, terminated.
    const int cut = dump_sbuf(sb, buf, 16, 2, 0);
    EXPECT_EQ(cut, 15);
    EXPECT_EQ(strlen(buf), 15u);

    for (void (*dump)(superbuf *) : {dump_superbuf, ndm_dump_sb}) {
        plat::log_capture cap;
        dump(sb);
        EXPECT_TRUE(cap.contains(head));
        EXPECT_TRUE(cap.contains("SB CG1 Cmd cnt = 1"));
    }
    sb->hdr.zone = nullptr;
    EXPECT_EQ(dump_sbuf(sb, buf, sizeof(buf), 2, 0), 0);
    sb->hdr.zone = zone_;
    ndm_put_sb(zone_, sb);
}

} // namespace
} // namespace ncx_test

// A chain taken, mapped and filled through the FTL's interface reaches the
// model card's engine and comes back through the completion path.
namespace ncx_test
{
namespace
{

alignas(4096) u8 sram_copy[2048];

struct waiter {
    std::atomic<int> done{0};
    std::atomic<int> nerrs{-1};
};
void waiter_done(superbuf *, void *data, int nerrs)
{
    auto *w = static_cast<waiter *>(data);
    w->nerrs = nerrs;
    w->done++;
}

TEST_F(sch_api, chain_built_here_runs_on_the_card_and_unmaps_on_return)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card);
    ASSERT_NE(engine, nullptr);
    const auto before = engine->counters();
    const u32 unmaps = (u32)atomic_read(&pdh_pci_unmaps);

    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    memset(sram_copy, 0xAA, sizeof(sram_copy));
    const u64 bus = ndm_get_rd_dma_addr(zone_, sb, sram_copy, sizeof(sram_copy));
    ASSERT_NE(bus, 0u);
    // Slice 0, channel 0: the bring-up's sweep left its SRAM zeroed.
    ndm_gen_cmd_dma(sb, 0, bus, sram_copy, 0, sizeof(sram_copy), 0);
    waiter w;
    sb_scratch(sb)->comp_fn = waiter_done;
    sb_scratch(sb)->comp_data = &w;
    ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return w.done == 1; }));
    EXPECT_EQ(w.nerrs, 0);
    const auto after = engine->counters();
    EXPECT_EQ(after.doorbells, before.doorbells + 1);
    EXPECT_EQ(after.data_out, before.data_out + 1);
    EXPECT_EQ(after.model_errors, before.model_errors);
    for (u8 b : sram_copy)
        ASSERT_EQ(b, 0);

    ndm_put_sb(zone_, sb);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps + 1);
}

} // namespace
} // namespace ncx_test

// Submission of superbuffers built through the FTL's interface: the
// doorbell and command words as the model card sees them, the DU column
// states, the write groups' queues and try-locks, splits of DW-writes, the
// non-EWT front and back end, read-queue choice and many writers at once.
// The completion is the scheduler's own: what a test needs held back (a
// DW-write still at the engine, a column still starting) it sets by hand.
namespace ncx_test
{
namespace
{

struct owner {
    std::atomic<int> done{0};
    std::atomic<int> nerrs{-1};
    std::function<void(superbuf *)> fn; // on the completion thread
};
void on_done(superbuf *sb, void *data, int nerrs)
{
    auto *o = static_cast<owner *>(data);
    if (o->fn) o->fn(sb);
    o->nerrs = nerrs;
    o->done++;
}

constexpr sb_cmd nop = {0, 0};
alignas(4096) u8 page_in[8192];
alignas(4096) u8 page_out[512];

template <class Base> class submit_fixture : public Base
{
  protected:
    using Base::zone_;

    void SetUp() override
    {
        Base::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        engine_ = ncxcard::gen3_engine_of(*card_);
        ASSERT_NE(engine_, nullptr);
        saved_ = {do_submit_split, submit_force_split};
    }
    void TearDown() override
    {
        do_submit_split = saved_[0];
        submit_force_split = saved_[1];
        clear_rd_q(zone_);
        for (superbuf *sb : taken_)
            ndm_put_sb(zone_, sb);
        taken_.clear();
        Base::TearDown();
    }

    superbuf *take(u32 tag, owner *o, u32 flags = NDM_REQ_OTHER, u32 len = 0)
    {
        superbuf *sb = nullptr;
        EXPECT_EQ(ndm_get_sb(zone_, flags, len, 0, nullptr, &sb, 0), 0);
        if (!sb) return nullptr;
        taken_.push_back(sb);
        sb->hdr.sb_type_tag = tag;
        sb_scratch(sb)->comp_fn = on_done;
        sb_scratch(sb)->comp_data = o;
        return sb;
    }
    // One DU, its columns and the targets of each column.
    void aim(superbuf *sb, u32 du, u64 cols, u32 row = 0, s32 wb = 7, s32 eb = 3)
    {
        ndm_sub *s = sb_sub(sb);
        sub_set_du(s, du);
        s->du_cols[du].cols = cols;
        sb_scratch(sb)->obj.du = (u8)du;
        for (u32 c = 0; c < NDM_MAX_COLS; c++)
            s->tgt[c] = {0, 1, row, wb, eb};
    }
    void cg(superbuf *sb, u32 g, std::vector<sb_cmd> cmds)
    {
        for (size_t i = 0; i < cmds.size(); i++)
            sb->cmds[sbe_group_first[g] + sb->hdr.cmd_cnt[g] + i] = cmds[i];
        sb->hdr.cmd_cnt[g] += (u16)cmds.size();
    }
    u64 last_db() { return card_->regs().read(SBE_REG_DOORBELL, 8); }
    // A submission rings at once unless the scheduler thread holds the
    // write group then; it rings for it a moment later.
    bool rings(u64 want)
    {
        return eventually([&] { return last_db() == want; });
    }
    u64 doorbells() { return engine_->counters().doorbells; }
    u32 rows_per_block() { return card_->nand()->geometry().pages_per_block * 16; }
    scb_state *du(u32 d) { return &zone_->scbs[d]; }
    // A column's state as the completion thread leaves it (under its lock).
    u32 col_state(u32 d, u32 c)
    {
        spin_lock(&du(d)->wrgrp->lock);
        const u32 st = du(d)->wr[c].state;
        spin_unlock(&du(d)->wrgrp->lock);
        return st;
    }
    // What the completion does for a column it opened, and the retry a
    // completion gives its write group.
    void open_cols(u32 d, u64 cols)
    {
        spin_lock(&du(d)->wrgrp->lock);
        for (u32 c = 0; c < NDM_MAX_COLS; c++)
            if ((cols >> c) & 1) du(d)->wr[c].state = COL_OPEN;
        spin_unlock(&du(d)->wrgrp->lock);
    }
    // A column as a DW-start leaves it, without ringing one.
    void started(u32 d, u32 c, s32 wb)
    {
        spin_lock(&du(d)->wrgrp->lock);
        du(d)->wr[c].state = COL_DW_STARTED;
        du(d)->wr[c].open_wb = wb;
        du(d)->wr[c].rel_blk = 0;
        du(d)->planes[c] = 1;
        spin_unlock(&du(d)->wrgrp->lock);
    }
    sbobj *head_of(u32 d)
    {
        wrgrp_state *wg = du(d)->wrgrp;
        if (wg->q.head.load() == &wg->q.stub) return nullptr;
        mpscq_node *n = wg->q.tail == &wg->q.stub ? wg->q.stub.next.load() : wg->q.tail;
        return n ? qentry_to_sbobj(n) : nullptr;
    }

    ncxcard::gen3_card *card_ = nullptr;
    ncxcard::gen3_engine *engine_ = nullptr;
    std::vector<superbuf *> taken_;
    std::array<int, 2> saved_{};
};

// One drive for the suite: a case puts back what it takes and changes.
class sch_submit : public submit_fixture<sch_api_shared>
{
};

// A drive of its own per case: the case leaves the card or the drive in a
// state only their teardown undoes.
class sch_submit_drive : public submit_fixture<sch_api>
{
};

sb_cmd data_in(u32 pos, u32 channel, u32 word, u32 len, u64 bus)
{
    return {(u64)(len - 1) | (u64)pos << 16 | (u64)word << 24 | (u64)channel << 39 |
                0x2000ull << 48,
            bus};
}
sb_cmd data_out(u32 pos, u32 channel, u32 word, u32 len, u64 bus)
{
    return {(u64)(len - 1) | (u64)pos << 16 | (u64)word << 24 | (u64)channel << 39 |
                0x3400ull << 48,
            bus};
}
sb_cmd nand_cmd(u32 pos, u32 row, u32 lo, u8 byte0 = 8)
{
    return {byte0 | (u64)pos << 16 | 0x8400ull << 48, 1ull << 63 | (u64)row << 32 | lo};
}

// A page goes to NAND through DW-start, DW-write and DW-commit, each with
// the doorbell and command words the card expects, and reads back.
TEST_F(sch_submit, dw_cycle_programs_the_page_the_card_was_given)
{
    const auto before = engine_->counters();
    const u32 row = 3 * rows_per_block();
    // DU 0, column 0: compact slice 0, channel 0, subchannel 0.
    owner start;
    superbuf *s = take(SB_TYPE_DW_START, &start);
    aim(s, 0, 1, row);
    ASSERT_EQ(ndm_submit_sb(s, zone_, 0), 0);
    // Open already only when the card has answered before the state is read.
    const u32 st = col_state(0, 0);
    EXPECT_TRUE(st == COL_DW_STARTED ||
                (st == COL_OPEN && eventually([&] { return start.done == 1; })))
        << st;
    EXPECT_TRUE(rings(1ull << 32 | (u64)s->host.sb_num << 4)) << std::hex << last_db();
    ASSERT_EQ(s->hdr.cmd_cnt[0], 1);
    const u32 sector = dev_->wr_sram_table[wr_sram_index(0, 0, 0)].off_sectors;
    EXPECT_EQ(s->cmds[0].q1, 8ull | 0x80ull << 56);
    EXPECT_EQ(s->cmds[0].q2, (u64)(0x80000000u | row) << 32 | 0x40000000u | sector |
                                 ctl_regs(&dev_->card->controllers[0])->op_cmd_words[6]);
    ASSERT_TRUE(eventually([&] { return start.done == 1; }));
    EXPECT_EQ(du(0)->wr[0].state, (u32)COL_OPEN);

    for (u32 i = 0; i < sizeof(page_in); i++)
        page_in[i] = (u8)(i * 7 + 1);
    owner wr;
    superbuf *w = take(SB_TYPE_DW_WRITE, &wr);
    const u64 bus = ndm_get_wr_dma_addr(zone_, w, page_in, 0, sizeof(page_in));
    ASSERT_NE(bus, 0u);
    const u32 word = dev_->wr_sram_table[wr_sram_index(0, 0, 0)].off_words;
    cg(w, 1, {data_in(0, 0, word, sizeof(page_in), bus)});
    sbobj *o = sb_obj(w, 0);
    o->du = 0;
    o->cols = 1;
    o->wb[0] = 7;
    o->r1_first = o->r1_last = 32;
    o->state = SBOBJ_QUEUED;
    sub_set_du(sb_sub(w), 0);
    ASSERT_EQ(ndm_submit_sb(w, zone_, NDM_SUBMIT_CHAIN), 0);
    EXPECT_TRUE(rings(1ull << 40 | (u64)w->host.sb_num << 4)) << std::hex << last_db();
    EXPECT_EQ(w->cmds[32].q1 & NDM_CMD_SKIP, 0u);
    ASSERT_TRUE(eventually([&] { return wr.done == 1; }));
    EXPECT_EQ(wr.nerrs, 0);
    EXPECT_EQ(o->state, SBOBJ_DONE);
    EXPECT_EQ(atomic_read(&du(0)->wr[0].dw_done), 1);
    EXPECT_EQ(sb_sub(w)->in_flight, 0u);

    owner commit;
    superbuf *c = take(SB_TYPE_DW_COMMIT, &commit);
    aim(c, 0, 1, row);
    cg(c, 0, {nand_cmd(0, row, 0, 4)});
    ASSERT_EQ(ndm_submit_sb(c, zone_, 0), 0);
    EXPECT_TRUE(rings(1ull << 32 | SBE_DB_EARLY_COMMIT | (u64)c->host.sb_num << 4))
        << std::hex << last_db();
    ASSERT_TRUE(eventually([&] { return commit.done == 1; }));
    EXPECT_EQ(commit.nerrs, 0);
    EXPECT_EQ(du(0)->wr[0].state, (u32)COL_FREE);
    EXPECT_EQ(dev_->wr_sram_table[wr_sram_index(0, 0, 0)].state, 0u);
    EXPECT_EQ(du(0)->mscb->one, 1u);

    // Read it back: the page's first sector into the subchannel's read
    // area and out.
    owner rd;
    superbuf *r = take(SB_TYPE_READ, &rd);
    aim(r, 0, 1);
    sb_sub(r)->rd_flags = NDM_RD_CTRL;
    memset(page_out, 0, sizeof(page_out));
    const u64 out = ndm_get_rd_dma_addr(zone_, r, page_out, sizeof(page_out));
    cg(r, 1,
       {nand_cmd(0, row, ctl_regs(&dev_->card->controllers[0])->op_cmd_words[2]),
        data_out(0, 0, 0, 512, out)});
    ASSERT_EQ(ndm_submit_sb(r, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return rd.done == 1; }));
    EXPECT_EQ(rd.nerrs, 0);
    EXPECT_EQ(memcmp(page_out, page_in, sizeof(page_out)), 0);
    // Each owner heard once, the column ended free.
    EXPECT_EQ(start.done + wr.done + commit.done + rd.done, 4);
    EXPECT_EQ(du(0)->wr[0].state, (u32)COL_FREE);
    const auto after = engine_->counters();
    EXPECT_EQ(after.dw_starts, before.dw_starts + 1);
    EXPECT_EQ(after.dw_commits, before.dw_commits + 1);
    EXPECT_EQ(after.model_errors, before.model_errors);
}

// Each queued or direct type rings its own counts.
TEST_F(sch_submit, doorbell_carries_the_counts_of_the_type)
{
    const struct {
        const char *what;
        u32 tag;
        u16 n[3];
        u64 db; // without the superbuffer number
    } cases[] = {
        {"erase", SB_TYPE_ERASE, {0, 2, 0}, 2ull << 40},
        {"alternate-location set", SB_TYPE_ALT_SET, {0, 1, 0}, 1ull << 40},
        {"alternate-location scan", SB_TYPE_ALT_SCAN, {0, 1, 0}, 1ull << 40},
        {"DMA", SB_TYPE_DMA, {0, 4, 0}, 4ull << 40},
        {"read, CG1 and CG2, on DU 5's queue", SB_TYPE_READ, {0, 2, 1},
         2ull << 40 | 1ull << 49 | 5ull << 20},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        owner o;
        superbuf *sb = take(k.tag, &o);
        aim(sb, 5, 1);
        sb_sub(sb)->rd_flags = NDM_RD_CTRL;
        for (u32 g = 0; g < 3; g++)
            cg(sb, g, std::vector<sb_cmd>(k.n[g], nop));
        const u64 rung = doorbells();
        ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
        EXPECT_TRUE(rings(k.db | (u64)sb->host.sb_num << 4)) << std::hex << last_db();
        EXPECT_EQ(doorbells(), rung + 1);
        ASSERT_TRUE(eventually([&] { return o.done == 1; }));
    }
}

// Nothing for the controller: completed in software, no doorbell.
TEST_F(sch_submit, work_without_controller_commands_completes_without_a_doorbell)
{
    const struct {
        const char *what;
        u32 tag;
        u32 req;
        u32 len;
    } cases[] = {
        {"erase without CG1", SB_TYPE_ERASE, NDM_REQ_OTHER, 0},
        {"alternate-location set without CG1", SB_TYPE_ALT_SET, NDM_REQ_OTHER, 0},
        {"read chain served from memory", SB_TYPE_READ, NDM_REQ_READ, 193 * 512},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        owner o;
        superbuf *sb = take(k.tag, &o, k.req, k.len);
        ndm_scratch *sc = sb_scratch(sb);
        for (u32 i = 0; i < (sc->chain_len ? sc->chain_len : 1u); i++) {
            superbuf *m = i ? sc->chain[i] : sb;
            aim(m, 4, 1);
            cg(m, 1, {nop}); // there, but the read does not need the controller
            if (k.tag != SB_TYPE_READ) m->hdr.cmd_cnt[1] = 0;
        }
        const u64 rung = doorbells();
        ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
        ASSERT_TRUE(eventually([&] { return o.done == 1; }));
        EXPECT_EQ(doorbells(), rung);
        EXPECT_EQ(sb_sub(sb)->finished, sb_sub(sb)->issued);
    }
}

// Members served from memory count as finished before any doorbell: the
// controller may finish the member it was given, and with it the request,
// before the submitter is back from ringing.
TEST_F(sch_submit, read_chain_completes_when_the_controller_is_first)
{
    owner o;
    superbuf *sb = take(SB_TYPE_READ, &o, NDM_REQ_READ, 193 * 512);
    ndm_scratch *sc = sb_scratch(sb);
    ASSERT_EQ(sc->chain_len, 2);
    for (u32 i = 0; i < 2; i++) {
        superbuf *m = i ? sc->chain[i] : sb;
        aim(m, 4, 1);
        cg(m, 1, {nop});
    }
    sb_sub(sb)->rd_flags = NDM_RD_CTRL; // the head needs the controller, member 1 not
    // The ringer is held up until the completion thread has counted the head.
    const u32 num = sb->host.sb_num;
    u32 *finished = &sb_sub(sb)->finished;
    engine_->after_doorbell([&](u64 db) {
        if (((db >> SBE_DB_SB_SHIFT) & SBE_DB_SB_MASK) != num) return;
        const u32 seen = __atomic_load_n(finished, __ATOMIC_ACQUIRE);
        eventually([&] { return __atomic_load_n(finished, __ATOMIC_ACQUIRE) > seen; });
    });
    ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
    engine_->after_doorbell(nullptr);
    EXPECT_TRUE(eventually([&] { return o.done == 1; }));
    EXPECT_EQ(__atomic_load_n(finished, __ATOMIC_ACQUIRE), 2u);
}

// A busy try-lock leaves the entry for its holder or the scheduler thread.
TEST_F(sch_submit_drive, busy_try_lock_leaves_the_du_to_the_scheduler_thread)
{
    wrgrp_state *wg = du(6)->wrgrp;
    __atomic_store_n(&wg->sub_busy, 1u, __ATOMIC_SEQ_CST);
    owner o;
    superbuf *sb = take(SB_TYPE_ERASE, &o);
    aim(sb, 6, 1);
    cg(sb, 1, {nop});
    const u64 rung = doorbells();
    ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
    EXPECT_EQ(head_of(6), &sb_scratch(sb)->obj);
    EXPECT_EQ(doorbells(), rung);
    EXPECT_EQ(ndm_submit_next_trylock(zone_, 6), 0);
    __atomic_store_n(&wg->sub_busy, 0u, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(eventually([&] { return o.done == 1; }));
    EXPECT_EQ(doorbells(), rung + 1);
    EXPECT_EQ(head_of(6), nullptr);
}

// The scheduler thread's mop-up, this test being that thread: entries left
// queued on DUs whose groups were busy, each DU in a write group of its own.
class sch_mop_up : public sch_submit_drive
{
  protected:
    void SetUp() override
    {
        sch_submit_drive::SetUp();
        if (HasFatalFailure()) return;
        stop_sch_thread(pool_);
        engine_->after_doorbell([this](u64 db) {
            const u32 num = (u32)(db >> SBE_DB_SB_SHIFT) & SBE_DB_SB_MASK;
            for (size_t i = 0; i < sbs_.size(); i++)
                if (sbs_[i]->host.sb_num == num) rung_.push_back(dus_[i]);
            if (during_) {
                auto fn = std::move(during_);
                during_ = nullptr;
                fn();
            }
        });
    }
    void TearDown() override
    {
        engine_->after_doorbell(nullptr);
        sch_submit_drive::TearDown();
    }
    // An erase for `d` whose group's try-lock another thread holds: it stays
    // queued and the DU is marked pending.
    void leave_queued(u32 d)
    {
        ASSERT_LT(d, (u32)zone_->num_dus);
        for (u32 e : dus_)
            ASSERT_NE(du(e)->wrgrp, du(d)->wrgrp) << "DUs " << e << " and " << d;
        owners_.emplace_back(std::make_unique<owner>());
        superbuf *sb = take(SB_TYPE_ERASE, owners_.back().get());
        ASSERT_NE(sb, nullptr);
        aim(sb, d, 1);
        cg(sb, 1, {nop});
        sbs_.push_back(sb);
        dus_.push_back(d);
        wrgrp_state *wg = du(d)->wrgrp;
        ASSERT_EQ(__atomic_exchange_n(&wg->sub_busy, 1u, __ATOMIC_SEQ_CST), 0u);
        EXPECT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
        __atomic_store_n(&wg->sub_busy, 0u, __ATOMIC_SEQ_CST);
        ASSERT_EQ(head_of(d), &sb_scratch(sb)->obj);
    }
    bool all_done()
    {
        return eventually([&] {
            for (auto &o : owners_)
                if (o->done != 1) return false;
            return true;
        });
    }
    bool pending(u32 d)
    {
        return __atomic_load_n(&dev_->sch_state->du_pending[d], __ATOMIC_SEQ_CST);
    }

    std::vector<std::unique_ptr<owner>> owners_;
    std::vector<superbuf *> sbs_;
    std::vector<u32> dus_;
    std::vector<u32> rung_;        // DUs as their doorbells rang
    std::function<void()> during_; // run at the next doorbell
};

struct mop_up_case {
    const char *name;
    std::vector<u32> dus; // in the order they are marked
};

// A pass serves every marked DU once, from DU 0 upward whatever the order
// of marking, across the boundaries of the words it reads them in.
TEST_F(sch_mop_up, serves_marked_dus_from_the_lowest_up)
{
    const mop_up_case cases[] = {
        {"one", {5}},
        {"first_and_last_of_a_word", {7, 0}},
        {"either_side_of_a_word_boundary", {8, 7}},
        {"three_words", {17, 2, 16, 9}},
    };
    for (const mop_up_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 d : c.dus)
            ASSERT_NO_FATAL_FAILURE(leave_queued(d));
        EXPECT_EQ(sch_work_fn(dev_, 0), (int)c.dus.size());
        std::vector<u32> want = c.dus;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rung_, want);
        EXPECT_TRUE(all_done());
        for (u32 d : c.dus) {
            EXPECT_EQ(head_of(d), nullptr) << d;
            EXPECT_FALSE(pending(d)) << d;
        }
        EXPECT_FALSE(sch_is_work_present(dev_));
        rung_.clear();
        dus_.clear();
        sbs_.clear();
        owners_.clear();
    }
}

// A DU marked while a pass issues another is not lost: one ahead of the
// pass is served by it, one behind it by the next pass of the same work.
TEST_F(sch_mop_up, du_marked_during_a_pass_is_served)
{
    ASSERT_NO_FATAL_FAILURE(leave_queued(9));
    during_ = [this] {
        for (u32 d : {2u, 12u, 17u})
            leave_queued(d);
    };
    EXPECT_EQ(sch_do_wr_mop_up(dev_), 3);
    EXPECT_EQ(rung_, (std::vector<u32>{9, 12, 17}));
    EXPECT_NE(head_of(2), nullptr);
    EXPECT_TRUE(pending(2));
    EXPECT_TRUE(sch_is_work_present(dev_));
    EXPECT_EQ(sch_work_fn(dev_, 0), 1);
    EXPECT_EQ(rung_, (std::vector<u32>{9, 12, 17, 2}));
    EXPECT_TRUE(all_done());
    EXPECT_FALSE(sch_is_work_present(dev_));
}

// A commit waits at the head until its columns are open and their writes done.
TEST_F(sch_submit, dw_commit_waits_for_its_start_and_writes)
{
    const u32 row = 4 * rows_per_block();
    owner start;
    superbuf *s = take(SB_TYPE_DW_START, &start);
    aim(s, 1, 1, row);
    ASSERT_EQ(ndm_submit_sb(s, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return start.done == 1; }));

    EXPECT_EQ(du(1)->wr[0].state, (u32)COL_OPEN);
    // As if the start's completion had not come yet.
    du(1)->wr[0].state = COL_DW_STARTED;

    owner commit;
    superbuf *c = take(SB_TYPE_DW_COMMIT, &commit);
    aim(c, 1, 1, row);
    cg(c, 0, {nand_cmd(du(1)->cols[0].pos, row, 0, 4)});
    const u64 rung = doorbells();
    ASSERT_EQ(ndm_submit_sb(c, zone_, 0), 0);
    EXPECT_EQ(ndm_submit(zone_, &sb_scratch(c)->obj), -EBUSY); // column still starting
    open_cols(1, 1);
    atomic_set(&du(1)->wr[0].dw_issued, 1);
    EXPECT_EQ(ndm_submit_next_trylock(zone_, 1), 0); // a DW-write still out
    EXPECT_EQ(head_of(1), &sb_scratch(c)->obj);
    EXPECT_EQ(doorbells(), rung);
    atomic_set(&du(1)->wr[0].dw_done, 1);
    // The drive's scheduler thread, woken by the refusals above, may hold the
    // group or take the commit first: either way it goes now.
    EXPECT_LE(ndm_submit_next_trylock(zone_, 1), 1);
    EXPECT_TRUE(rings(1ull << 32 | SBE_DB_EARLY_COMMIT | (u64)c->host.sb_num << 4))
        << std::hex << last_db();
    ASSERT_TRUE(eventually([&] { return commit.done == 1; }));
    EXPECT_EQ(commit.nerrs, 0);
    EXPECT_EQ(du(1)->wr[0].state, (u32)COL_FREE);
    EXPECT_EQ(du(1)->mscb->one, 1u);
}

// A DW-start the card refuses opens nothing there: its owner, who may still
// send its writes and commit, finds the column as it left it, and so does
// the next DW-start, which takes the column and its write-SRAM block.
TEST_F(sch_submit, dw_start_after_a_refused_one_on_the_same_column_goes)
{
    const auto before = engine_->counters();
    owner bad;
    superbuf *s = take(SB_TYPE_DW_START, &bad);
    aim(s, 0, 1, 1u << 30); // a row beyond every die
    ASSERT_EQ(ndm_submit_sb(s, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return bad.done == 1; }));
    EXPECT_GT(bad.nerrs, 0);
    EXPECT_EQ(du(0)->wr[0].state, (u32)COL_OPEN);
    EXPECT_GT(engine_->counters().model_errors, before.model_errors);

    const u32 row = 5 * rows_per_block();
    owner start, commit;
    superbuf *g = take(SB_TYPE_DW_START, &start);
    aim(g, 0, 1, row);
    ASSERT_EQ(ndm_submit_sb(g, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return start.done == 1; }));
    EXPECT_EQ(start.nerrs, 0);
    EXPECT_EQ(du(0)->wr[0].state, (u32)COL_OPEN);
    superbuf *c = take(SB_TYPE_DW_COMMIT, &commit);
    aim(c, 0, 1, row);
    cg(c, 0, {nand_cmd(0, row, 0, 4)});
    ASSERT_EQ(ndm_submit_sb(c, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return commit.done == 1; }));
    EXPECT_EQ(commit.nerrs, 0);
    EXPECT_EQ(du(0)->wr[0].state, (u32)COL_FREE);
    EXPECT_EQ(dev_->wr_sram_table[wr_sram_index(0, 0, 0)].state, 0u);
    EXPECT_EQ(engine_->counters().dw_commits, before.dw_commits + 1);
}

// A DW-start refuses columns in use.
TEST_F(sch_submit, dw_start_refuses_columns_in_use)
{
    const struct {
        const char *what;
        u32 state;
        u32 mscb_lock;
        int rc;
    } cases[] = {
        {"committing", COL_COMMITTING, 1, -EBUSY},
        {"MSCB write lock held", COL_FREE, 0, -EBUSY},
        {"already started", COL_DW_STARTED, 1, -EINVAL},
        {"open", COL_OPEN, 1, -EINVAL},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        du(7)->wr[2].state = k.state;
        du(7)->mscb->one = k.mscb_lock;
        owner o;
        superbuf *s = take(SB_TYPE_DW_START, &o);
        aim(s, 7, 1u << 2);
        sb_scratch(s)->obj.sb = s;
        EXPECT_EQ(ndm_submit(zone_, &sb_scratch(s)->obj), k.rc);
        EXPECT_EQ(s->hdr.cmd_cnt[0], 0);
        EXPECT_EQ(dev_->wr_sram_table[wr_sram_index(du(7)->cols[2].slice, du(7)->cols[2].channel,
                                                    du(7)->wr_sram_blk[2])]
                      .state,
                  0u);
    }
    du(7)->wr[2].state = COL_FREE;
    du(7)->mscb->one = 1;
}

// A column whose write-SRAM blocks fall beyond the table has none free: its
// DW-start waits instead of writing through a block that is not there.
TEST_F(sch_submit, dw_start_waits_when_the_blocks_fall_beyond_the_table)
{
    col_desc &cd = du(7)->cols[2];
    const u32 slice = cd.slice;
    cd.slice = NDM_WR_SRAM_ENTRIES / (NDM_SRAM_BLOCKS * NDM_SRAM_CHANNELS);
    std::vector<wr_sram_entry> table(dev_->wr_sram_table,
                                     dev_->wr_sram_table + NDM_WR_SRAM_ENTRIES);
    owner o;
    superbuf *s = take(SB_TYPE_DW_START, &o);
    aim(s, 7, 1u << 2);
    sb_scratch(s)->obj.sb = s;
    EXPECT_EQ(ndm_submit(zone_, &sb_scratch(s)->obj), -EBUSY);
    EXPECT_EQ(s->hdr.cmd_cnt[0], 0);
    EXPECT_EQ(du(7)->wr[2].state, (u32)COL_FREE);
    for (u32 i = 0; i < NDM_WR_SRAM_ENTRIES; i++)
        EXPECT_EQ(dev_->wr_sram_table[i].state, table[i].state) << i;
    cd.slice = slice;
}

// A read of a column whose commit is being rung waits for the ring.
TEST_F(sch_submit, read_sleeps_while_the_column_commit_is_pending)
{
    du(8)->wr[1].commit_pending = 1;
    owner o;
    superbuf *r = take(SB_TYPE_READ, &o);
    aim(r, 8, 1u << 1);
    sb_sub(r)->rd_flags = NDM_RD_CTRL;
    cg(r, 1, {nop});
    const u64 rung = doorbells();
    const u64 t0 = plat::clock_now_ns();
    std::thread t([&] { ndm_submit_sb(r, zone_, 0); });
    ASSERT_TRUE(eventually([&] { return plat::clock_now_ns() - t0 >= 5000000; }));
    EXPECT_EQ(doorbells(), rung);
    __atomic_store_n(&du(8)->wr[1].commit_pending, 0u, __ATOMIC_RELEASE);
    join_idle(t);
    ASSERT_TRUE(eventually([&] { return o.done == 1; }));
    EXPECT_EQ(doorbells(), rung + 1);
}

// The read queue: the first DU's, or the least loaded of the first three.
TEST_F(sch_submit, read_queue_follows_the_load_of_the_first_three_dus)
{
    const struct {
        const char *what;
        std::vector<u32> dus;
        std::vector<u32> load; // outstanding on queues 0, 1, 2
        u32 q;
    } cases[] = {
        {"5/3/3: the second", {0, 1, 2}, {5, 3, 3}, 1},
        {"one DU: its own, however loaded", {2}, {0, 0, 9}, 2},
        {"3/5/2: the third", {0, 1, 2}, {3, 5, 2}, 2},
        {"ties keep the first", {0, 1, 2}, {2, 2, 2}, 0},
        {"two DUs: the first stands in for the third", {1, 2}, {0, 4, 4}, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        for (u32 q = 0; q < 3; q++)
            atomic_set(&zone_->rdq[q].outstanding, (int)k.load[q]);
        owner o;
        superbuf *r = take(SB_TYPE_READ, &o);
        for (u32 d : k.dus)
            aim(r, d, 1);
        sb_scratch(r)->obj.du = (u8)k.dus[0];
        sb_sub(r)->rd_flags = NDM_RD_CTRL;
        cg(r, 1, {nop});
        ASSERT_EQ(ndm_submit_sb(r, zone_, 0), 0);
        EXPECT_EQ(r->hdr.rd_q, k.q);
        EXPECT_EQ((last_db() >> 20) & 0xF, k.q);
        // The card may finish before a look at the count: its completion
        // takes back what the submission added, so the queue ends where it
        // began (one short had nothing been added).
        ASSERT_TRUE(eventually([&] {
            return o.done == 1 && atomic_read(&zone_->rdq[k.q].outstanding) == (int)k.load[k.q];
        }));
        for (u32 q = 0; q < 3; q++)
            EXPECT_EQ(atomic_read(&zone_->rdq[q].outstanding), (int)k.load[q]);
    }
}

// A DW-write superbuffer at the engine carries its further DUs in a copy.
TEST_F(sch_submit, dw_write_of_a_superbuffer_in_flight_goes_in_a_split_copy)
{
    const struct {
        const char *what;
        int split, force;
        bool last; // the chain's last member queued
        bool copy;
    } cases[] = {
        {"splits off", 0, 0, true, false},
        {"before the chain's last member", 1, 0, false, false},
        {"after the chain's last member", 1, 0, true, true},
        {"forced", 1, 1, false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        started(9, 0, 11);
        started(10, 0, 12);
        owner o;
        superbuf *p = take(SB_TYPE_DW_WRITE, &o);
        cg(p, 1, {nop, nop});
        sbobj *a = sb_obj(p, 0);
        a->du = 9, a->cols = 1, a->wb[0] = 11, a->r1_first = a->r1_last = 32;
        a->state = SBOBJ_QUEUED;
        ASSERT_EQ(ndm_submit_sb(p, zone_, 0), 0);
        ASSERT_TRUE(eventually([&] { return atomic_read(&du(9)->wr[0].dw_done) == 1; }));
        EXPECT_EQ(atomic_read(&du(9)->wr[0].dw_issued), 1);
        EXPECT_EQ(o.done, 0); // the chain's last member is not queued yet
        // As if P were still at the engine, once its completion has let go.
        ASSERT_TRUE(eventually([&] { return __atomic_load_n(&sb_sub(p)->in_flight, __ATOMIC_ACQUIRE) == 0; }));
        __atomic_store_n(&sb_sub(p)->in_flight, 1u, __ATOMIC_RELEASE);

        do_submit_split = k.split;
        submit_force_split = k.force;
        sbobj *b = sb_obj(p, 1);
        b->du = 10, b->cols = 1, b->wb[0] = 12, b->r1_first = b->r1_last = 33;
        b->state = SBOBJ_QUEUED;
        const u64 rung = doorbells();
        ASSERT_EQ(ndm_submit_sb(p, zone_, k.last ? NDM_SUBMIT_CHAIN : 0), 0);
        if (!k.copy) {
            EXPECT_EQ(doorbells(), rung);
            EXPECT_EQ(head_of(10), b);
            // Let it go: a copy is allowed again, and forced.
            do_submit_split = 1;
            submit_force_split = 1;
            sb_sub(p)->split = 0;
            EXPECT_LE(ndm_submit_next_trylock(zone_, 10), 1); // or the scheduler thread
        }
        EXPECT_TRUE(eventually([&] { return doorbells() == rung + 1; }));
        const u32 n = (u32)((last_db() >> 4) & 0x3FF);
        ASSERT_NE(n, p->host.sb_num);
        superbuf *copy = sb_by_num(dev_->sb_pool, n);
        EXPECT_EQ(last_db(), 2ull << 40 | (u64)n << 4);
        // The copy may already be completing: only what it cannot undo.
        EXPECT_NE(copy->cmds[32].q1 & NDM_CMD_SKIP, 0u); // went with P
        EXPECT_EQ(copy->cmds[33].q1 & NDM_CMD_SKIP, 0u);
        EXPECT_NE(__atomic_load_n(&b->state, __ATOMIC_ACQUIRE), SBOBJ_QUEUED);
        EXPECT_EQ(atomic_read(&du(10)->wr[0].dw_issued), 1);
        EXPECT_EQ(head_of(10), nullptr);
        ASSERT_TRUE(eventually([&] { return atomic_read(&du(10)->wr[0].dw_done) == 1; }));
        ASSERT_TRUE(eventually([&] { return __atomic_load_n(&sb_sub(p)->split, __ATOMIC_ACQUIRE) == 0; }));
        EXPECT_EQ(b->state, SBOBJ_DONE);
        // The request ends when its last member's writes are done.
        if (k.last) {
            ASSERT_TRUE(eventually([&] { return o.done == 1; }));
        }
        EXPECT_EQ(o.done, k.last ? 1 : 0);
        wrgrp_state_free(zone_, 9, 1);
        wrgrp_state_free(zone_, 10, 1);
    }
}

// A DW-write superbuffer that writes two DUs, submitted once: both DUs are
// written before its owner hears of it.
TEST_F(sch_submit, dw_write_of_two_dus_in_one_call_writes_both)
{
    started(9, 0, 11);
    started(10, 0, 12);
    owner o;
    superbuf *p = take(SB_TYPE_DW_WRITE, &o);
    cg(p, 1, {nop, nop});
    sbobj *a = sb_obj(p, 0);
    a->du = 9, a->cols = 1, a->wb[0] = 11, a->r1_first = a->r1_last = 32;
    a->state = SBOBJ_QUEUED;
    sbobj *b = sb_obj(p, 1);
    b->du = 10, b->cols = 1, b->wb[0] = 12, b->r1_first = b->r1_last = 33;
    b->state = SBOBJ_QUEUED;
    ASSERT_EQ(ndm_submit_sb(p, zone_, NDM_SUBMIT_CHAIN), 0);
    ASSERT_TRUE(eventually([&] { return o.done == 1; }));
    EXPECT_EQ(atomic_read(&du(9)->wr[0].dw_done), 1);
    EXPECT_EQ(atomic_read(&du(10)->wr[0].dw_done), 1);
    EXPECT_EQ(a->state, SBOBJ_DONE);
    EXPECT_EQ(b->state, SBOBJ_DONE);
    wrgrp_state_free(zone_, 9, 1);
    wrgrp_state_free(zone_, 10, 1);
}

// Front end: every member rings; back end once they finished and the
// MSCB write lock is free, with one program per column.
TEST_F(sch_submit, non_ewt_back_end_follows_its_front_end_and_the_mscb_lock)
{
    const u32 row = 5 * rows_per_block();
    owner head_o, member_o;
    superbuf *h = take(SB_TYPE_NOEWT, &head_o, NDM_REQ_WRITE, 385 * 512);
    ASSERT_EQ(sb_scratch(h)->chain_len, 2);
    superbuf *m = sb_scratch(h)->chain[1];
    m->hdr.sb_type_tag = SB_TYPE_NOEWT;
    sb_scratch(m)->comp_fn = on_done;
    sb_scratch(m)->comp_data = &member_o;
    aim(h, 2, 1, row);
    cg(h, 1, {nop});
    cg(m, 1, {nop, nop});
    du(2)->mscb->one = 0; // a commit holds it
    const u64 rung = doorbells();
    ASSERT_EQ(ndm_submit_sb(h, zone_, 0), 0);
    EXPECT_EQ(doorbells(), rung + 2);
    EXPECT_EQ(sb_sub(h)->issued, 2u);
    // The front-end members finish without calling anyone back.
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&sb_sub(h)->finished, __ATOMIC_ACQUIRE) == 2; }));
    EXPECT_EQ(head_o.done + member_o.done, 0);
    EXPECT_EQ(ndm_submit_next_trylock(zone_, 2), 0);
    EXPECT_EQ(head_of(2), &sb_scratch(h)->obj);
    __atomic_store_n(&du(2)->mscb->one, 1u, __ATOMIC_RELEASE);
    EXPECT_LE(ndm_submit_next_trylock(zone_, 2), 1); // or the scheduler thread
    EXPECT_TRUE(eventually([&] { return head_of(2) == nullptr; }));
    EXPECT_TRUE(rings(1ull << 49 | SBE_DB_EARLY_PROGRAM | (u64)h->host.sb_num << 4))
        << std::hex << last_db();
    const col_desc &cd = du(2)->cols[0];
    const u32 sector = dev_->wr_sram_table[wr_sram_index(cd.slice, cd.channel,
                                                         du(2)->wr_sram_blk[0])]
                           .off_sectors;
    const u32 rb = ctl_regs(&dev_->card->controllers[0])->lba_bits[0][0];
    EXPECT_EQ(h->cmds[416].q1, 8ull | (u64)(READ_ONCE(dev_->wr_credit) & 0xFF) << 8 | (u64)cd.pos << 16 |
                                   (u64)cd.channel << 31 | 0x84ull << 56);
    EXPECT_EQ(h->cmds[416].q2,
              (u64)(cd.subchannel << (rb - 2) | 0x80000000u | row) << 32 | sector |
                  ctl_regs(&dev_->card->controllers[0])->op_cmd_words[6]);
    const auto before = engine_->counters();
    ASSERT_TRUE(eventually([&] { return head_o.done == 1; }));
    EXPECT_EQ(head_o.nerrs, 0);
    EXPECT_EQ(member_o.done, 0);
    EXPECT_EQ(engine_->counters().model_errors, before.model_errors);
    EXPECT_EQ(du(2)->mscb->one, 1u);
    EXPECT_EQ(dev_->wr_sram_table[wr_sram_index(cd.slice, cd.channel, du(2)->wr_sram_blk[0])].state,
              0u);
}

// Writers on one write group from several threads: each superbuffer is
// rung once, each writer's in the order it queued them.
TEST_F(sch_submit, many_writers_on_one_write_group)
{
    constexpr int writers = 4;
    const int per = stress(20);
    std::mutex mu;
    std::vector<std::vector<int>> seen(writers);
    struct tagged {
        owner o;
        int writer = 0, seq = 0;
    };
    std::vector<std::unique_ptr<tagged>> recs;
    std::vector<std::vector<superbuf *>> sbs(writers);
    for (int w = 0; w < writers; w++)
        for (int i = 0; i < per; i++) {
            auto t = std::make_unique<tagged>();
            t->writer = w, t->seq = i;
            tagged *tp = t.get();
            t->o.fn = [&, tp](superbuf *) {
                std::lock_guard<std::mutex> g(mu);
                seen[tp->writer].push_back(tp->seq);
            };
            superbuf *sb = take(SB_TYPE_ERASE, &t->o);
            aim(sb, 11, 1);
            cg(sb, 1, {nop});
            sbs[w].push_back(sb);
            recs.push_back(std::move(t));
        }
    const u64 rung = doorbells();
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([&, w] {
            // Polled: called back as each completes, in the order rung.
            for (superbuf *sb : sbs[w])
                ndm_submit_sb(sb, zone_, NDM_SUBMIT_POLLED);
        });
    for (auto &t : ts)
        join_idle(t);
    // Every callback has returned (done is its last step) before the
    // owners go.
    ASSERT_TRUE(eventually([&] {
        for (auto &r : recs)
            if (r->o.done.load() != 1) return false;
        return true;
    }));
    for (int w = 0; w < writers; w++) {
        std::vector<int> want(per);
        for (int i = 0; i < per; i++)
            want[i] = i;
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(seen[w], want) << "writer " << w;
    }
    EXPECT_EQ(doorbells(), rung + (u64)(writers * per));
    EXPECT_EQ(du(11)->wrgrp->queued, 0u);
}

// The block record names the DU and its columns; unblocking frees them.
// The metadata block is one block: a two-plane metadata DW-start takes
// two of the column's own blocks, and freeing the column gives back just
// those; no other column's entry is touched.
TEST_F(sch_submit, two_plane_metadata_start_takes_the_columns_own_blocks)
{
    const u32 d = 15, c = 4;
    ASSERT_GT(zone_->num_dus, (int)d);
    const int has = zone_->has_meta_blk, meta = zone_->meta_blk;
    zone_->has_meta_blk = 1;
    zone_->meta_blk = NDM_SRAM_BLOCKS - 1;
    const col_desc &cd = du(d)->cols[c];
    std::vector<wr_sram_entry> table(dev_->wr_sram_table,
                                     dev_->wr_sram_table + NDM_WR_SRAM_ENTRIES);
    owner o;
    superbuf *s = take(SB_TYPE_DW_START, &o);
    aim(s, d, 1u << c);
    sb_scratch(s)->flags = NDM_GEN_META | NDM_GEN_TWO_PLANE;
    sb_sub(s)->two_plane = 1;
    sb_sub(s)->tgt[c].planes = 2;
    ASSERT_EQ(ndm_submit_sb(s, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return o.done == 1; }));
    for (u32 i = 0; i < NDM_WR_SRAM_ENTRIES; i++) {
        const bool own = i == wr_sram_index(cd.slice, cd.channel, du(d)->wr_sram_blk[c]) ||
                         i == wr_sram_index(cd.slice, cd.channel, du(d)->wr_sram_blk[c] + 1);
        EXPECT_EQ(dev_->wr_sram_table[i].state, own ? 1u : table[i].state) << i;
    }
    EXPECT_EQ(sb_sub(s)->rel[c], 0);
    wrgrp_state_free(zone_, (int)d, 1u << c);
    for (u32 i = 0; i < NDM_WR_SRAM_ENTRIES; i++)
        EXPECT_EQ(dev_->wr_sram_table[i].state, table[i].state) << i;
    zone_->has_meta_blk = has;
    zone_->meta_blk = meta;
}

TEST_F(sch_submit, block_and_unblock_free_the_columns)
{
    started(12, 3, 40);
    dev_->wr_sram_table[wr_sram_index(du(12)->cols[3].slice, du(12)->cols[3].channel,
                                      du(12)->wr_sram_blk[3])]
        .state = 1;
    owner o;
    superbuf *sb = take(SB_TYPE_DW_WRITE, &o);
    aim(sb, 12, 1u << 3);
    cg(sb, 1, {nop});
    wrgrp_block_rec *r = ndm_wrgrp_state_block(zone_, sb);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->du, 12);
    EXPECT_EQ(r->cols, 1u << 3);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], 0);
    EXPECT_EQ(sb->hdr.sb_type_tag, 0u);
    ndm_wrgrp_state_unblock(zone_, r);
    EXPECT_EQ(du(12)->wr[3].state, (u32)COL_FREE);
    EXPECT_EQ(du(12)->wr[3].open_wb, -1);
    EXPECT_EQ(dev_->wr_sram_table[wr_sram_index(du(12)->cols[3].slice, du(12)->cols[3].channel,
                                                du(12)->wr_sram_blk[3])]
                  .state,
              0u);
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{
// A type submission does not know would block its write group for good:
// refused before it is queued.
TEST_F(sch_submit, unknown_type_is_refused_before_its_queue)
{
    owner o;
    superbuf *sb = take(0xacdc07, &o);
    aim(sb, 13, 1);
    cg(sb, 1, {nop});
    const u64 rung = doorbells();
    EXPECT_EQ(ndm_submit_sb(sb, zone_, 0), -EINVAL);
    EXPECT_EQ(head_of(13), nullptr);
    EXPECT_EQ(du(13)->wrgrp->queued, 0u);
    EXPECT_EQ(doorbells(), rung);
    EXPECT_EQ(o.done, 0);
}
} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{
alignas(4096) u8 block1_buf[512];

// A DW-write into relative block 1 moves its SRAM addresses one block on;
// commands without write-SRAM offsets stay as generated.
TEST_F(sch_submit, dw_write_into_block_one_moves_its_sram_addresses)
{
    const u32 d = 14;
    started(d, 0, 21);
    du(d)->wr[0].rel_blk = 1;
    const col_desc &cd = du(d)->cols[0];
    owner o;
    superbuf *w = take(SB_TYPE_DW_WRITE, &o);
    const u64 bus = ndm_get_wr_dma_addr(zone_, w, block1_buf, 0, sizeof(block1_buf));
    ASSERT_NE(bus, 0u);
    const sb_cmd copy = {(u64)(64 - 1) | (u64)cd.pos << 16 | 200ull << 24 |
                             (u64)cd.channel << 39 | 0x7000ull << 48,
                         (u64)cd.pos << 16 | 300ull << 24 | (u64)cd.channel << 39};
    const sb_cmd tag = {0xA000ull << 48 | (u64)cd.pos << 16 | 100ull << 24, 0};
    cg(w, 1, {data_in(cd.pos, cd.channel, 100, 512, bus), copy, tag});
    sbobj *a = sb_obj(w, 0);
    a->du = d, a->cols = 1, a->wb[0] = 21, a->r1_first = 32, a->r1_last = 34;
    a->state = SBOBJ_QUEUED;
    ASSERT_EQ(ndm_submit_sb(w, zone_, NDM_SUBMIT_CHAIN), 0);
    auto field = [](u64 word) { return (word >> 24) & 0xFFFFFF; };
    EXPECT_EQ(field(w->cmds[32].q1), 100u + NDM_SRAM_BLK_WORDS);
    EXPECT_EQ(field(w->cmds[33].q1), 200u + NDM_SRAM_BLK_WORDS);
    EXPECT_EQ(field(w->cmds[33].q2), 300u + NDM_SRAM_BLK_WORDS);
    EXPECT_EQ(w->cmds[34].q1, tag.q1);
    EXPECT_EQ(a->rel[0], 1);
    EXPECT_TRUE(rings(3ull << 40 | (u64)w->host.sb_num << 4)) << std::hex << last_db();
    ASSERT_TRUE(eventually([&] { return o.done == 1; }));
    EXPECT_EQ(o.nerrs, 0);
}
} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{
// Work for a frozen card is not issued: the scheduler thread says why and
// parks.
TEST_F(sch_submit_drive, scheduler_work_on_a_frozen_card_parks)
{
    // This test is the scheduler thread.
    stop_sch_thread(pool_);
    owner o;
    superbuf *sb = take(SB_TYPE_ERASE, &o);
    aim(sb, 15, 1);
    cg(sb, 1, {nop});
    __atomic_store_n(&du(15)->wrgrp->sub_busy, 1u, __ATOMIC_SEQ_CST);
    ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
    WRITE_ONCE(dev_->frozen, 1u);
    __atomic_store_n(&du(15)->wrgrp->sub_busy, 0u, __ATOMIC_SEQ_CST);
    const u64 rung = doorbells();
    plat::log_capture log;
    EXPECT_TRUE(parks([&] { sch_work_fn(dev_, 0); }));
    EXPECT_TRUE(log.contains("Freezing Scheduler thread for device"));
    EXPECT_EQ(doorbells(), rung);
    WRITE_ONCE(dev_->frozen, 0u);
    ASSERT_EQ(ndm_submit_next_trylock(zone_, 15), 1);
    ASSERT_TRUE(eventually([&] { return o.done == 1; }));
}
} // namespace
} // namespace ncx_test
