// A chain taken, mapped and filled through the FTL's interface reaches the
// model card's engine and comes back through the completion path.
#include <atomic>
#include <cstring>

#include "api_fixture.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{

// Takes one command the whole way: a superbuffer is taken, a host buffer mapped, a DMA out of the
// card's SRAM generated and submitted, and the callback awaited. The superbuffer is returned last,
// because the return undoes the mapping the card writes through.
alignas(4096) u8 sram_copy[2048];

struct waiter {
    std::atomic<int> done{0};
    std::atomic<int> nerrs{-1};
};
void on_done(superbuf *, void *data, int nerrs)
{
    auto *w = static_cast<waiter *>(data);
    // Stored before done goes up: the test waits on done and then reads nerrs.
    w->nerrs = nerrs;
    w->done++;
}

TEST_F(sch_api, chain_built_here_runs_on_the_card_and_unmaps_on_return)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card);
    ASSERT_NE(engine, nullptr);
    // Counters are compared as differences, so what the bring-up already added does not matter.
    const auto before = engine->counters();
    const u32 unmaps = (u32)atomic_read(&pdh_pci_unmaps);

    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    // A pattern other than zero, so the zeros found afterwards must have come from the card.
    memset(sram_copy, 0xAA, sizeof(sram_copy));
    const u64 bus = ndm_get_rd_dma_addr(zone_, sb, sram_copy, sizeof(sram_copy));
    ASSERT_NE(bus, 0u);
    // Slice 0, channel 0: the bring-up's sweep left its SRAM zeroed.
    ndm_gen_cmd_dma(sb, 0, bus, sram_copy, 0, sizeof(sram_copy), 0);
    waiter w;
    sb_scratch(sb)->comp_fn = on_done;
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
