// Sizing, chains, re-initialisation, return and DMA mappings of the FTL's
// superbuffer interface on a drive brought up by the module.
#include <vector>

#include "api_fixture.h"
#include "plat/fault.h"
#include "sch_zone.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{

// Mappings must start on a 128-byte boundary.
alignas(4096) u8 dma_buf[8192];

// One request and its answer: flags, length in 512-byte pages, least number of units, and the
// superbuffers expected.
struct sizing_case {
    u32 flags;
    u32 pages;
    u32 min_units;
    int sbs;
};

// The limits in the table fit 384 command slots shared out by commands per page: a plain read at
// two gives 192 pages, an X3 read at three gives 128, a plain write at one gives 384 and an X4
// write at four gives 96. One page more takes a second superbuffer.
TEST_F(sch_api_shared, sizing_follows_commands_per_page)
{
    // The table's page counts hold for this geometry, so a different one stops the case here.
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
    // 193 pages is one more than a superbuffer takes for a plain read, hence a chain of two. The
    // last argument is a flag that shows up in the state of both members.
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
    // The sum runs from the head up to chain_idx: 2 while it is 0, then 2 + 5 = 7 once it is 1.
    hs->chain_idx = 1;
    EXPECT_EQ(ndm_get_num_errors(head), 7u);

    // A mapping into the second member outlives a re-initialisation and is
    // undone when the chain goes back.
    const u32 maps = (u32)atomic_read(&pdh_pci_maps);
    const u32 unmaps = (u32)atomic_read(&pdh_pci_unmaps);
    EXPECT_NE(ndm_get_wr_dma_addr(zone_, second, dma_buf, 0, 4096), 0u);
    EXPECT_NE(ndm_get_rd_dma_addr(zone_, head, dma_buf, 512), 0u);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps + 2);
    // Direction 1 marks a mapping made for a write, 0 one made for a read.
    EXPECT_EQ(sb_scratch(second)->maps[0].dir, 1u);
    EXPECT_EQ(hs->maps[0].dir, 0u);

    // Clears the head's chain_idx and err_count, set to 1 and 2 above, but keeps the chain's
    // links, the states and the recorded mappings.
    ndm_sb_init(zone_, head, 0);
    EXPECT_EQ(hs->chain_len, 2);
    EXPECT_EQ(hs->chain[1], second);
    EXPECT_EQ(hs->chain_idx, 0);
    EXPECT_EQ(hs->err_count, 0u);
    EXPECT_EQ(sb_scratch(second)->chain_head, head);
    EXPECT_EQ(sb_scratch(second)->dma_maps, 1);
    EXPECT_EQ(sb_state(second), SB_STATE_ALLOC | 0x100000u);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps);

    // Returning the head returns the whole chain: both members become free, the mapping of each is
    // undone and the reservation count drops by two.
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
    // A pointer that is not null, so the null checked below must have been written by the failing
    // call.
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
    // DU 1 if there is one, so that the du_bytes term counts in the offset.
    const u32 du = zone_->num_dus > 1 ? 1 : 0;
    // Second write block of the DU, third page stripe, column 5.
    const u64 off =
        du * zone_->du_bytes + zone_->du_wr_page + 2 * zone_->du_rd_page + 5 * zone_->rps + 100;
    // Values unlike the expected ones, so an output the call leaves alone is noticed.
    u32 sl = 99, ch = 99, sch = 99, coff = 0;
    const int rc = ndm_get_offset_info(zone_, off, du, &sl, &ch, &sch, &coff);
    const col_desc &c = zone_->scbs[du].cols[5];
    EXPECT_EQ(sl, c.slice);
    EXPECT_EQ(ch, c.channel);
    EXPECT_EQ(sch, c.subchannel);
    EXPECT_EQ(rc, (int)c.subchannel);
    // The column offset is that of the row's start: the 100 bytes into it are dropped. One write
    // block plus two rows of 512 bytes gives wb_size + 1024.
    EXPECT_EQ(coff, 2 * zone_->rps + p->wb_size);
}

using sch_api_death = sch_api;

TEST_F(sch_api_death, mapping_limit_and_oversized_sector_request_are_internal_errors)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    const u32 unmaps = (u32)atomic_read(&pdh_pci_unmaps);
    // Fills the list to its last entry, so that the next mapping is the first one too many.
    for (int i = 0; i < NDM_DMA_MAPS_MAX; i++)
        ASSERT_NE(ndm_map_dma_addr(zone_, sb, dma_buf, 512, 1), 0u) << i;
    // The statement runs in a child process, so the list and the superbuffer here stay as they
    // were for the steps that follow.
    EXPECT_DEATH(ndm_map_dma_addr(zone_, sb, dma_buf, 512, 1), "PANIC: BUG: .*sch_support.cc");
    EXPECT_DEATH(
        {
            superbuf *h = nullptr;
            ndm_get_sb(zone_, NDM_REQ_READ | NDM_REQ_SECTOR, 30 * 4096, 0, nullptr, &h, 0);
        },
        "PANIC: BUG: .*sch_support.cc");
    // The full list is the one limit the return refuses.
    sb_scratch(sb)->dma_maps = NDM_DMA_MAPS_MAX - 1;
    ndm_put_sb(zone_, sb);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps + NDM_DMA_MAPS_MAX - 1);
}

} // namespace
} // namespace ncx_test
