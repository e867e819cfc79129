// The third-generation card's parts, its power and its NAND layout.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/gen3_bringup.h"
#include "card/gen3_i2c.h"
#include "card/gen3_ident.h"
#include "card/gen3_legacyq.h"
#include "card/gen3_ports.h"
#include "card/gen3_queues.h"
#include "card/gen3_timers.h"
#include "card/nand_array.h"
#include "card/nor_flash.h"
#include "hwdef/card_info.h"
#include "hwdef/mc_tables.h"
#include "plat/io.h"
#include "plat/pci.h"
#include "test_support.h"

namespace
{
using namespace ncxcard;
using ports = gen3_ports;

std::unique_ptr<gen3_card> assembled()
{
    std::string why;
    auto c = gen3_assemble({}, &why);
    EXPECT_TRUE(c) << why;
    return c;
}

// The driver's side of a meta-slice port, straight on the register file.
struct port_driver {
    gen3_card &card;
    unsigned meta = 0;
    u64 base() const { return ports::PORT_STRIDE * meta; }
    void store(u32 addr, u32 data) { card.regs().write(base() + ports::DIRECT_WRITE, (u64)data << 32 | addr, 8); }
    u64 load(u32 addr)
    {
        card.regs().write(base() + ports::DIRECT_READ_ADDR, addr, 8);
        return card.regs().read(base() + ports::DIRECT_READ_DATA, 8);
    }
    void set_reg(unsigned num, u32 v) { store(num << 6, v); }
    u32 reg(unsigned num) { return (u32)load(num << 6); }
    // Loads the run-time program of family 0 into a channel's IMEM.
    void load_program(unsigned ch)
    {
        const u8 *img = ncxv3::mc_imem_images[0];
        for (unsigned w = 0; w < 256; w++)
            store(0x200000 | ch << 14 | w << 6, ncxv3::mc_imem_word(img, (int)w));
    }
    static u32 offset_of(int instr)
    {
        const u8 *remap = ncxv3::mc_imem_images[1];
        for (s32 k = 0; k < ncxv3::mc_count(remap); k++)
            if ((int)ncxv3::mc_le32(remap + UCODE_HDR_LEN + 8 * k) == instr)
                return ncxv3::mc_le32(remap + UCODE_HDR_LEN + 8 * k + 4);
        return 0xFF;
    }
    // Runs an instruction; the status of slice a of the pair.
    u32 run(int instr, unsigned ch, unsigned sub, u32 unit)
    {
        const unsigned w = card.layout().row_width;
        set_reg(ports::REG_DMA_CONTROL + ports::CHAN_REGS * ch, offset_of(instr) << 16);
        set_reg(ports::REG_DMA_DESCRIPTOR + ports::CHAN_REGS * ch,
                0x80000000u | sub << (w - 2) | unit);
        return reg(ports::REG_SUBCHAN_STATUS0 + 16 * sub + ports::CHAN_REGS * ch);
    }
};

// Just enough of a NAND array to see what the ports ask of it.
struct fake_nand : nand_array {
    struct op {
        nand_op what;
        u32 die, block, page;
    };
    nand_geometry geo;
    std::vector<op> ops;
    bool cut = false;
    nand_result answer = nand_result::ok;

    explicit fake_nand(const nand_geometry &g) : geo(g) {}
    const nand_geometry &geometry() const override { return geo; }
    nand_done read(u32 die, u32 block, u32, u32 page, std::span<u8> out, u64,
                   std::span<nand_result>) override
    {
        ops.push_back({nand_op::read, die, block, page});
        for (size_t i = 0; i < out.size(); i++)
            out[i] = (u8)(i * 7 + page);
        return {answer, 0};
    }
    nand_done program(u32, u32, u32, u32, std::span<const u8>, u64, std::span<nand_result>) override
    {
        return {nand_result::program_failed, 0};
    }
    nand_done erase(u32 die, u32 block, u32, u64, std::span<nand_result>) override
    {
        ops.push_back({nand_op::erase, die, block, 0});
        return {answer, 0};
    }
    u64 transfer(u32, u32, u64 start) override { return start; }
    nand_block_info block_info(u32, u32) const override { return {}; }
    void mark_grown_bad(u32, u32) override {}
    void set_timing(const nand_timing &) override {}
    nand_timing timing() const override { return {}; }
    nand_counters counters() const override { return {}; }
    int add_fault(const nand_fault &) override { return 0; }
    void clear_fault(int) override {}
    void clear_faults() override {}
    void cut_power_at(nand_op, u64) override {}
    void cut_power_now() override { cut = true; }
    bool powered() const override { return !cut; }
    void on_cut(std::function<void()>) override {}
    std::vector<std::string> model_error_log() const override { return {}; }
};

TEST(Gen3Parts, AssembledCardOwnsEveryPart)
{
    auto c = assembled();
    EXPECT_NE(c->nor(), nullptr);
    EXPECT_NE(c->ports(), nullptr);
    EXPECT_NE(c->legacyq(), nullptr);
    EXPECT_NE(c->queues(), nullptr);
    EXPECT_NE(c->i2c(), nullptr);
    EXPECT_NE(c->timers(), nullptr);
    EXPECT_NE(c->bringup(), nullptr);
    ASSERT_NE(c->nand(), nullptr);
    EXPECT_NE(c->engine(), nullptr);
    ASSERT_NE(gen3_engine_of(*c), nullptr);
    EXPECT_TRUE(gen3_engine_of(*c)->running());
    EXPECT_EQ(c->nand()->geometry().dies, c->layout().nand.dies);
    EXPECT_EQ(c->nand()->geometry().blocks, c->layout().nand.blocks);
    // The lookups are the card's own parts.
    EXPECT_EQ(gen3_ports_of(*c), c->ports());
    EXPECT_EQ(gen3_timers_of(*c), c->timers());
    EXPECT_EQ(&gen3_legacyq_attach(*c, 1), c->legacyq());
    EXPECT_EQ(gen3_i2c(*c), c->i2c());
    EXPECT_EQ(c->sram().slices(), 12u);
    EXPECT_EQ(c->sram().channels(), 4u);
}

TEST(Gen3Parts, PortsAndLegacyQueueShareTheOneSram)
{
    auto c = assembled();
    port_driver d{*c, 1}; // slices 2 and 3
    d.store(0x800000 | 2u << 21 | 5u << 6, 0xA1B2C3D4);
    for (unsigned s : {2u, 3u}) {
        u32 w;
        memcpy(&w, c->sram().at(s, 2).data() + 20, 4);
        EXPECT_EQ(w, 0xA1B2C3D4u) << s;
        EXPECT_EQ(c->legacyq()->sram(0, s, 2).size(), gen3_sram::bytes);
        memcpy(&w, c->legacyq()->sram(0, s, 2).data() + 20, 4);
        EXPECT_EQ(w, 0xA1B2C3D4u) << s;
    }
    // What the legacy queue side writes, the port reads.
    c->legacyq()->fill_sram(0, 2, 0, 0x5A);
    EXPECT_EQ(d.load(0x800000 | 0u << 21 | 9u << 6) & 0xFFFFFFFF, 0x5A5A5A5Au);
    // Past the SRAM nothing is kept.
    const u32 past = gen3_sram::bytes / 4;
    d.store(0x800000 | 2u << 21 | past << 6, 0xFFFFFFFF);
    EXPECT_EQ(d.load(0x800000 | 2u << 21 | past << 6), 0u);
}

// Every card-information row's identification bytes decode back to its
// sizes; the ports place the subchannel with the same row width.
TEST(Gen3Layout, IdentBytesDecodeToEveryRowsGeometry)
{
    auto c = assembled();
    for (const auto &row : ncxv3::cardinfo) {
        if (!row.dbid) continue; // no card answers with the placeholder row
        gen3_ident_set_dbid(*c, row.dbid);
        const gen3_layout &l = c->layout();
        SCOPED_TRACE(row.part_name);
        EXPECT_EQ(l.die_bytes, row.die_size);
        EXPECT_EQ(l.page_bytes, row.page_size);
        EXPECT_EQ(l.row_width, (unsigned)__builtin_ctzll(4 * row.die_size) - 9);
        EXPECT_EQ(l.nand.sectors_per_page, row.page_size / 512);
        EXPECT_EQ((u64)l.nand.blocks * l.nand.pages_per_block * l.page_bytes, row.die_size);
        EXPECT_LE(l.nand.pages_per_block, 256u);
        EXPECT_EQ(l.nand.planes, row.planes ? row.planes : 1u);
        EXPECT_EQ(l.nand.dies, 12u * 4 * row.subchannels_per_channel);
    }
    EXPECT_EQ(gen3_row_width(*c), c->layout().row_width);
}

TEST(Gen3Layout, DeadSlicesAndControllers)
{
    gen3_config cfg;
    cfg.controllers = 2;
    cfg.dead_slices = 0x21;
    std::string why;
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->layout().controllers, 2u);
    EXPECT_EQ(c->layout().slices_per_controller, 6u);
    EXPECT_EQ(c->layout().working_slices, 0xFFFu & ~0x21u);
    EXPECT_EQ(c->layout().die(1, 2, 3), 3u * 48 + 4 + 2);
}

TEST(Gen3Ports, EraseAndReadActOnTheNandArray)
{
    auto c = assembled();
    port_driver d{*c, 1}; // card slices 2 and 3
    const gen3_layout &l = c->layout();
    const unsigned ch = 2, sub = 1;
    d.load_program(ch);

    // Without a NAND array there is nothing to act on (the engine that uses
    // the array goes first).
    c->set_engine(nullptr);
    c->set_nand(nullptr);
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_ERASE, ch, sub, 0), ports::STATUS_ERROR);

    auto owned = std::make_unique<fake_nand>(l.nand);
    fake_nand *nand = owned.get();
    c->set_nand(std::move(owned));
    // The unit of the third page of block 5.
    const u32 unit = (u32)((5 * l.block_bytes + 2 * l.page_bytes) / 512);
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_ERASE, ch, sub, unit), ports::STATUS_SUCCESS);
    ASSERT_EQ(nand->ops.size(), 2u); // both slices of the meta-slice
    EXPECT_EQ(nand->ops[0].what, nand_op::erase);
    EXPECT_EQ(nand->ops[0].die, l.die(2, ch, sub));
    EXPECT_EQ(nand->ops[1].die, l.die(3, ch, sub));
    EXPECT_EQ(nand->ops[0].block, 5u);

    nand->ops.clear();
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_READ, ch, sub, unit), ports::STATUS_SUCCESS);
    ASSERT_EQ(nand->ops.size(), 2u);
    EXPECT_EQ(nand->ops[0].what, nand_op::read);
    EXPECT_EQ(nand->ops[0].block, 5u);
    EXPECT_EQ(nand->ops[0].page, 2u);
    // The page lands in the transfer buffer from word 0.
    std::span<u8> sram = c->sram().at(2, ch);
    for (size_t i : {(size_t)0, (size_t)1, (size_t)l.nand.page_bytes() - 1})
        EXPECT_EQ(sram[i], (u8)(i * 7 + 2)) << i;
    EXPECT_EQ(d.load(0x800000 | ch << 21 | 1u << 6) & 0xFF, (u8)(4 * 7 + 2));

    nand->answer = nand_result::uncorrectable;
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_READ, ch, sub, unit), ports::STATUS_ERROR);
    nand->answer = nand_result::erase_failed;
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_ERASE, ch, sub, unit), ports::STATUS_ERROR);
}

// The engine and the ports' direct NAND operations reach the same die for a
// target; the engine serves the working slices in the driver's compact order.
TEST(Gen3Engine, LayoutAgreesWithThePortsDieNumbers)
{
    gen3_config cfg;
    cfg.controllers = 2;
    cfg.dead_slices = 1u << 3; // meta-slice 1 of controller 0 goes
    std::string why;
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    const gen3_layout &l = c->layout();
    gen3_engine_layout e = gen3_engine_layout_for(l, c->nand()->geometry(), c->ports());
    std::vector<u32> compact;
    for (const gen3_engine_slice &s : e.slices) {
        EXPECT_EQ(s.card_slice, s.controller * 6 + s.local_slice);
        compact.push_back(s.card_slice);
    }
    EXPECT_EQ(compact, (std::vector<u32>{0, 1, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (u32 slice = 0; slice < l.slices; slice++)
        for (u32 ch = 0; ch < l.channels; ch++)
            for (u32 sub = 0; sub < l.subchannels; sub++)
                ASSERT_EQ(e.die_index(slice, ch, sub, 0), l.die(slice, ch, sub));
    EXPECT_EQ(e.geometry.channels, l.slices * l.channels);
}

// The assembled card's NAND: a page programmed into the array at a target's
// die is what the port reads for that target.
TEST(Gen3Ports, PortReadsWhatTheArrayHolds)
{
    auto c = assembled();
    port_driver d{*c, 1}; // card slices 2 and 3
    const gen3_layout &l = c->layout();
    const unsigned ch = 1, sub = 3;
    d.load_program(ch);
    std::vector<u8> page(l.nand.page_bytes());
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (u8)(i * 5 + 1);
    nand_array &nand = *c->nand();
    u32 block = 7;
    while (nand.block_info(l.die(2, ch, sub), block).factory_bad)
        block++;
    ASSERT_EQ(nand.erase(l.die(2, ch, sub), block, 1, 0).result, nand_result::ok);
    ASSERT_EQ(nand.program(l.die(2, ch, sub), block, 1, 3, page, 0).result, nand_result::ok);
    const u32 unit = (u32)((block * l.block_bytes + 3 * l.page_bytes) / 512);
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_READ, ch, sub, unit), ports::STATUS_SUCCESS);
    std::span<u8> sram = c->sram().at(2, ch);
    EXPECT_EQ(memcmp(sram.data(), page.data(), std::min(sram.size(), page.size())), 0);
}

// The array loses power in the middle of a port's erase, with the port's
// lock held: the card is cut at once without waiting for anything, and the
// next power change stops and restarts its parts.
TEST(Gen3Power, NandCutInsideAnOperationCutsTheCard)
{
    auto c = assembled();
    port_driver d{*c, 1};
    const unsigned ch = 0, sub = 0;
    d.load_program(ch);
    c->nand()->cut_power_at(nand_op::erase, 1);
    d.run(ncxv3::MC_INSTR_ERASE, ch, sub, 0);
    EXPECT_EQ(c->power_state(), card_power::cut);
    EXPECT_TRUE(gen3_engine_of(*c)->cut());
    EXPECT_FALSE(c->nand()->powered());
    c->power_on();
    EXPECT_TRUE(c->powered());
    EXPECT_TRUE(gen3_engine_of(*c)->running());
    EXPECT_FALSE(gen3_engine_of(*c)->cut());
    // The NAND stays dead until the card is opened again: its die never
    // answers (the program is loaded again after the power cycle).
    d.load_program(ch);
    EXPECT_EQ(d.run(ncxv3::MC_INSTR_ERASE, ch, sub, 0), 0u);
}

// A part with a thread, as the engine will be.
struct threaded_part : card_part {
    std::atomic<int> ons{0}, offs{0}, cuts{0};
    std::atomic<bool> run{false};
    std::thread th;
    void power_on() override
    {
        ons++;
        run = true;
        th = std::thread([this] {
            while (run.load())
                std::this_thread::yield();
        });
    }
    void power_off(bool cut) override
    {
        (cut ? cuts : offs)++;
        run = false;
        if (th.joinable()) th.join();
    }
    ~threaded_part() override { power_off(false); }
};

struct powered_card : ::testing::Test {
    void SetUp() override
    {
        card = assembled();
        ASSERT_TRUE(card);
        ASSERT_EQ(card->attach(), 0);
        pci_dev *d = card->pdev();
        csr = (u8 *)ioremap_nocache(pci_resource_start(d, 0), pci_resource_len(d, 0));
        ASSERT_NE(csr, nullptr);
    }
    void TearDown() override
    {
        if (csr) iounmap(csr);
    }
    std::unique_ptr<gen3_card> card;
    u8 *csr = nullptr;
};

TEST_F(powered_card, CutCardIsDeadToEveryAccessUntilPowerComesBack)
{
    auto owned = std::make_unique<threaded_part>();
    threaded_part *part = owned.get();
    card->set_engine(std::move(owned));
    EXPECT_EQ(part->ons, 1);
    auto nand_owned = std::make_unique<fake_nand>(card->layout().nand);
    fake_nand *nand = nand_owned.get();
    card->set_nand(std::move(nand_owned));
    writel(0x1234, csr + 0x60000);
    card->sram().at(0, 0)[0] = 0x77;

    card->power_cut();
    EXPECT_EQ(card->power_state(), card_power::cut);
    EXPECT_EQ(part->cuts, 1);
    EXPECT_FALSE(part->th.joinable()); // its thread has stopped
    EXPECT_TRUE(nand->cut);
    EXPECT_EQ(readl(csr + 0x60000), 0xFFFFFFFFu);
    EXPECT_EQ(readq(csr + gen3_bringup::BOARD_ID), ~0ull);
    writel(0x5678, csr + 0x60000);
    EXPECT_EQ(card->regs().peek(0x60000, 4), 0x1234u); // dropped
    u8 buf[4];
    EXPECT_EQ(card->dma_read(0x1000, buf, 4), -EIO);
    EXPECT_FALSE(card->raise_msi());
    card->power_cut(); // once is enough
    EXPECT_EQ(part->cuts, 1);

    card->power_on();
    EXPECT_EQ(card->power_state(), card_power::on);
    EXPECT_EQ(part->ons, 2);
    EXPECT_EQ(readl(csr + 0x60000), 0u);
    EXPECT_EQ(readq(csr + gen3_bringup::BOARD_ID), (u64)GEN3_BOARD_REV);
    EXPECT_EQ(card->sram().at(0, 0)[0], 0);
}

TEST_F(powered_card, CutFromInsideAnAccessReturns)
{
    card->regs().on(0x61000, 8, nullptr, [this](u64, u64, unsigned) { card->power_cut(); });
    writeq(1, csr + 0x61000);
    EXPECT_EQ(card->power_state(), card_power::cut);
    EXPECT_EQ(readl(csr + 0x60000), 0xFFFFFFFFu);
}

TEST_F(powered_card, CutWaitsForAccessesInProgress)
{
    std::atomic<bool> inside{false}, release{false}, cut_done{false};
    card->regs().on(0x61000, 8, [&](u64, unsigned) -> u64 {
        inside = true;
        while (!release.load())
            std::this_thread::yield();
        return 5;
    }, nullptr);
    u64 got = 0;
    std::thread reader([&] { got = readq(csr + 0x61000); });
    ASSERT_TRUE(ncx_test::eventually([&] { return inside.load(); }));
    std::thread cutter([&] {
        card->power_cut();
        cut_done = true;
    });
    EXPECT_FALSE(ncx_test::eventually([&] { return cut_done.load(); }, 50));
    release = true;
    cutter.join();
    reader.join();
    EXPECT_EQ(got, 5u); // the access that began with power finished
    EXPECT_TRUE(cut_done);
}

} // namespace
