// A third-generation card with the superbuffer engine on the bus, the real
// NAND array (in memory) behind it, and a minimal host ring driver: superbuffer groups, the
// completion ring and the error queue in mapped host memory, commands built
// as the scheduler builds them, the doorbell rung through BAR 0.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card/gen3.h"
#include "card/gen3_engine.h"
#include "card/gen3_sram.h"
#include "card/nand_array.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "test_support.h"

#include "hwdef/mc_tables.h"

namespace ncx_test
{

// The command words as the scheduler's generators build them.
struct cmds {
    static constexpr int FAMILY = ncx_hw::MCF_PARDIX_NUMONYX_GW3F2;
    static constexpr int SLOT = 4 * FAMILY; // its run-time program
    // Two of these bits hold the subchannel, which leaves 7 for the row: the fixture's 8 blocks x
    // 4 pages x 4 sectors are 128 rows. A change of the geometry has to change this too.
    u32 row_bits = 9;

    static u32 word(int instr)
    {
        return 0x80000000u | ncx_hw::mc_build::offset(FAMILY, ncx_hw::MC_PHASE_RT, instr) << 16;
    }
    // Neither ch nor sub is masked, so both must be below 4. Position (7, 3, 1) gives 7 << 4 | 3
    // << 2 | 1 = 0x7D.
    static u32 pos(u32 slice, u32 ch, u32 sub) { return slice << 4 | ch << 2 | sub; }
    // Subchannel 2 and row 25 (block 1, page 2, sector 1: 16 + 8 + 1) give 2 << 7 | 25 = 281 below
    // bit 63 in the upper half. The lower half stays zero for the instruction word and the sector.
    u64 row_word(u32 row, u32 sub) const
    {
        return 1ull << 63 | (u64)(row | sub << (row_bits - 2)) << 32;
    }
    struct cmd {
        u64 q1, q2;
    };
    // The sector is a place in the SRAM, not on the page: the data lands there, and a data_out
    // from word sector x 132 takes it on to the host.
    cmd nand_read(u32 p, u32 row, u32 sector) const
    {
        return {0x08 | (u64)p << 16 | 0x8400ull << 48, row_word(row, p & 3) | word(2) | sector};
    }
    cmd erase(u32 p, u32 row) const
    {
        return {0x08 | (u64)p << 16 | 0x8400ull << 48, row_word(row, p & 3) | word(0)};
    }
    cmd program(u32 p, u32 row, u32 sector, u32 planes) const
    {
        return {0x08 | (u64)p << 16 | 0x8400ull << 48,
                row_word(row, p & 3) | word(planes == 2 ? 7 : 6) | sector};
    }
    cmd dw_start(u32 p, u32 row, u32 sector, u32 planes) const
    {
        return {0x08 | (u64)p << 16 | 0x8000ull << 48,
                row_word(row, p & 3) | 0x40000000u | word(planes == 2 ? 7 : 6) | sector};
    }
    // Carries no instruction word and no sector: those come from the dw_start still open for the
    // row, and without one the engine refuses the commit.
    cmd dw_commit(u32 p, u32 row) const
    {
        return {0x04 | (u64)p << 16 | 0x8400ull << 48, row_word(row, p & 3)};
    }
    static cmd xfer(u32 opf, u32 p, u32 sram_word, u32 len, u64 bus)
    {
        // The length goes in as len - 1, so 512 bytes are stored as 511 and len must not be 0. The
        // SRAM address counts 4-byte words and must fit bits 24 to 38, as the channel starts at
        // bit 39.
        return {(u64)(len - 1) | (u64)p << 16 | (u64)sram_word << 24 | (u64)((p >> 2) & 3) << 39 |
                    1ull << 41 | (u64)opf << 48,
                bus};
    }
    static cmd data_in(u32 p, u32 w, u32 len, u64 bus) { return xfer(0x2000, p, w, len, bus); }
    static cmd data_out(u32 p, u32 w, u32 len, u64 bus) { return xfer(0x3400, p, w, len, bus); }
    static cmd nop() { return {0, 0}; }
};

// A test writes commands into groups_, rings the doorbell, waits for a tail register to move and
// takes entries from ring_ and errq_. The engine's threads write those queues meanwhile, so an
// entry must not be taken before the tail has passed it. head_, phase_ and eq_head_ are the host's
// place in the queues; only host_init and the take functions move them.
class engine_test : public ::testing::Test, public cmds
{
  protected:
    static constexpr u32 SLICES = 12, CH = 4, SUBS = 4;
    static constexpr u32 SB_MAPPED = 64; // superbuffers 0-63 (groups 0-3)

    // The order matters: the engine is built from the card, SRAM, array and finished layout, and
    // host_init comes last because it writes the bus addresses the mappings return.
    void SetUp() override
    {
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.bar0_len = 0x100000;
        card_ = ncxcard::gen3_card::create(cfg, &why);
        ASSERT_TRUE(card_) << why;
        ASSERT_EQ(card_->attach(), 0);
        csr_ = (u8 *)ioremap_nocache(pci_resource_start(card_->pdev(), 0), cfg.bar0_len);
        ASSERT_NE(csr_, nullptr);

        geo_.channels = SLICES * CH;
        geo_.dies = SLICES * CH * SUBS;
        geo_.planes = 2;
        geo_.blocks = 8;
        geo_.pages_per_block = 4;
        geo_.sectors_per_page = 4;
        std::string nwhy;
        nand_ = ncxcard::nand_array::open(
            geo_, "", [this](u32 d, u32 b) { return factory_bad_.count((u64)d << 32 | b) > 0; },
            &nwhy);
        ASSERT_TRUE(nand_) << nwhy;
        sram_ = std::make_unique<ncxcard::gen3_sram>(SLICES, CH);
        layout_.card_slices = SLICES;
        layout_.row_bits = row_bits;
        layout_.geometry = geo_;
        // Slices 0-5 go to controller 0 and 6-11 to controller 1: compact slice 7 becomes
        // controller 1, local slice 1, card slice 7.
        for (u32 s = 0; s < SLICES; s++)
            layout_.slices.push_back({s < 6 ? 0u : 1u, s % 6, s});
        layout_.imem_slot = [this](u32 ctl, u32 local, u32 ch) {
            slot_calls_++;
            last_slot_call_ = ctl << 16 | local << 8 | ch;
            return SLOT;
        };
        make_engine();

        plat::dma_errors_clear();
        groups_.resize((size_t)SB_MAPPED * ncxcard::gen3_engine::SB_BYTES);
        groups_bus_ = dma_map_single(&card_->pdev()->dev, groups_.data(), groups_.size(), DMA_BIDIRECTIONAL);
        ring_.assign(ncxcard::gen3_engine::RING_ENTRIES, 0);
        ring_bus_ = dma_map_single(&card_->pdev()->dev, ring_.data(), ring_.size() * 4, DMA_BIDIRECTIONAL);
        errq_.assign(ncxcard::gen3_engine::ERRQ_ENTRIES * 8, 0);
        errq_bus_ = dma_map_single(&card_->pdev()->dev, errq_.data(), errq_.size() * 4, DMA_BIDIRECTIONAL);
        data_.assign(64 * 1024, 0);
        data_bus_ = dma_map_single(&card_->pdev()->dev, data_.data(), data_.size(), DMA_BIDIRECTIONAL);
        host_init();
    }

    // create runs before the assignment drops an old engine, so tests reset engine_ first when
    // they rebuild. start resets the registers, so host_init has to follow before a doorbell.
    void make_engine()
    {
        std::string why;
        engine_ = ncxcard::gen3_engine::create(*card_, card_->regs(), *sram_, *nand_, layout_, &why);
        ASSERT_TRUE(engine_) << why;
        ASSERT_EQ(engine_->start(), 0);
    }

    // What the driver's set-up programs.
    void host_init()
    {
        // One base register covers 16 superbuffers, so superbuffer 20 is found through base 1.
        for (u32 g = 0; g < SB_MAPPED / 16; g++)
            writeq(groups_bus_ + (u64)g * 16 * ncxcard::gen3_engine::SB_BYTES,
                   csr_ + ncxcard::gen3_engine::GROUP_BASE + 8 * g);
        // Starting at the card's tail makes ring_ready zero, whatever older entries ring_ still
        // holds.
        head_ = (u32)readq(csr_ + ncxcard::gen3_engine::RING_TAIL);
        phase_ = 1;
        eq_head_ = (u32)readq(csr_ + ncxcard::gen3_engine::ERRQ_TAIL);
        writeq(eq_head_, csr_ + ncxcard::gen3_engine::ERRQ_HEAD);
        writeq(ring_bus_, csr_ + ncxcard::gen3_engine::RING_BASE);
        writeq(errq_bus_, csr_ + ncxcard::gen3_engine::ERRQ_BASE);
    }

    void TearDown() override
    {
        if (irq_on_) free_irq(card_->pdev()->irq, this);
        // The engine goes before the unmaps, as its threads use the mapped memory while it runs.
        engine_.reset();
        dma_unmap_single(&card_->pdev()->dev, groups_bus_, groups_.size(), DMA_BIDIRECTIONAL);
        dma_unmap_single(&card_->pdev()->dev, ring_bus_, ring_.size() * 4, DMA_BIDIRECTIONAL);
        dma_unmap_single(&card_->pdev()->dev, errq_bus_, errq_.size() * 4, DMA_BIDIRECTIONAL);
        dma_unmap_single(&card_->pdev()->dev, data_bus_, data_.size(), DMA_BIDIRECTIONAL);
        if (csr_) iounmap(csr_);
        card_.reset();
    }

    static irqreturn_t isr(int, void *arg)
    {
        ((engine_test *)arg)->irqs_++;
        return IRQ_HANDLED;
    }
    void enable_irq()
    {
        // MSI comes first, since pdev->irq holds the MSI's number only once it is enabled.
        ASSERT_EQ(pci_enable_msi(card_->pdev()), 0);
        ASSERT_EQ(request_irq(card_->pdev()->irq, isr, 0, "t-engine", this), 0);
        irq_on_ = true;
        // Arms the first interrupt. The engine raises one per arming, so a test that wants another
        // writes this register again.
        writeq(1, csr_ + ncxcard::gen3_engine::INTR_REARM);
    }

    // ---- superbuffers
    void put(u32 sb, u32 slot, cmd c)
    {
        u8 *p = groups_.data() + (size_t)sb * ncxcard::gen3_engine::SB_BYTES + 16 * slot;
        memcpy(p, &c.q1, 8);
        memcpy(p + 8, &c.q2, 8);
    }
    // Fills group `g` of `sb` from its first slot.
    void fill(u32 sb, u32 g, const std::vector<cmd> &list)
    {
        for (size_t i = 0; i < list.size(); i++)
            put(sb, ncxcard::gen3_engine::group_first[g] + (u32)i, list[i]);
    }
    void ring(u32 sb, u64 cg0, u64 cg1, u64 cg2 = 0, u64 flags = 0)
    {
        // Two commands in group 1 of superbuffer 5 ring as 5 << 4 | 2 << 40 = 0x20000000050. The
        // tests pass bit 16 or 18 in flags to ask for an early report on group 0 or 2.
        writeq(flags | (u64)sb << 4 | cg0 << 32 | cg1 << 40 | cg2 << 49,
               csr_ + ncxcard::gen3_engine::DOORBELL);
    }

    // ---- the host's side of the queues (entries are read once the tail
    // register says they are there)
    u32 ring_tail() { return (u32)card_->regs().peek(ncxcard::gen3_engine::RING_TAIL, 8); }
    // Works over the wrap: head 2046 and tail 1 give 3. A full ring has its tail back at the head
    // and reads as 0, so at most 2047 entries can be waited for.
    u32 ring_ready() { return (ring_tail() + 2048 - head_) % 2048; }
    bool wait_ready(u32 n, int ms = 5000)
    {
        return eventually([&] { return ring_ready() >= n; }, ms);
    }
    u32 peek_entry(u32 k = 0) { return ring_[(head_ + k) % 2048]; }
    // Consumes the entry at the head (must be new) and writes the head.
    u32 take_entry()
    {
        u32 e = ring_[head_];
        EXPECT_EQ(e & 1, phase_) << "entry " << head_;
        head_ = (head_ + 1) % 2048;
        // The card flips the phase bit on each pass of the ring, so the expected value flips with
        // the wrap.
        if (head_ == 0) phase_ ^= 1;
        writeq(head_, csr_ + ncxcard::gen3_engine::RING_HEAD);
        return e;
    }
    u32 errq_ready()
    {
        return ((u32)card_->regs().peek(ncxcard::gen3_engine::ERRQ_TAIL, 8) + 512 - eq_head_) % 512;
    }
    // As the tests read it, w[0] holds the position from bit 24, w[1] the status, and w[7] the
    // command's index in its group (bits 0-11), the superbuffer (12-21), the group (22-23) and the
    // 0xFF marker.
    struct eqe {
        u32 w[8];
    };
    eqe take_error()
    {
        eqe e;
        memcpy(e.w, &errq_[8 * eq_head_], 32);
        EXPECT_EQ(e.w[7] >> 24, 0xFFu);
        // The cleared marker makes a stale entry fail the check above on the next pass. This has
        // to come before the head write, after which the card may put a new entry here.
        errq_[8 * eq_head_ + 7] &= 0x00FFFFFF;
        eq_head_ = (eq_head_ + 1) % 512;
        writeq(eq_head_, csr_ + ncxcard::gen3_engine::ERRQ_HEAD);
        return e;
    }
    // Runs one superbuffer and returns its final entry (after an early one
    // when asked for), with the error entries before it.
    u32 run(u32 sb, u64 cg0, u64 cg1, u64 cg2 = 0, u64 flags = 0, std::vector<eqe> *errs = nullptr)
    {
        // Needs an empty ring, as the code below takes whatever entry comes first.
        ring(sb, cg0, cg1, cg2, flags);
        EXPECT_TRUE(wait_ready(1));
        u32 e = take_entry();
        if (e & (1u << 17)) {
            EXPECT_TRUE(wait_ready(1));
            e = take_entry();
        }
        // The card posts a superbuffer's errors before its completion, so none can still be on the
        // way here.
        while (errq_ready()) {
            eqe q = take_error();
            if (errs) errs->push_back(q);
        }
        return e;
    }

    u32 die(u32 slice, u32 ch, u32 sub) const { return layout_.die_index(slice, ch, sub, 0); }

    // ---- the array, as a test sets it up and looks at it
    // Before the block's first use.
    void set_factory_bad(u32 d, u32 block) { factory_bad_.insert((u64)d << 32 | block); }
    void put_page(u32 d, u32 block, u32 page, const std::vector<u8> &data)
    {
        ASSERT_EQ(nand_->program(d, block, 1, page, data, 0).result, ncxcard::nand_result::ok);
    }
    ncxcard::nand_result read_page(u32 d, u32 block, u32 page, std::vector<u8> *out = nullptr)
    {
        std::vector<u8> buf(geo_.page_bytes());
        ncxcard::nand_result r = nand_->read(d, block, 1, page, buf, 0).result;
        if (out) *out = buf;
        return r;
    }
    // Empty unless the read is ok, so an erased or failed page never equals an expected pattern.
    std::vector<u8> page_data(u32 d, u32 block, u32 page)
    {
        std::vector<u8> buf;
        return read_page(d, block, page, &buf) == ncxcard::nand_result::ok ? buf
                                                                            : std::vector<u8>();
    }
    bool programmed(u32 d, u32 block, u32 page)
    {
        return read_page(d, block, page) != ncxcard::nand_result::erased;
    }
    u64 data_bus(size_t off) const { return data_bus_ + off; }
    // A page of distinct bytes.
    std::vector<u8> pattern(u32 seed) const
    {
        // Byte i is i * 7 + seed modulo 256. With seed 3, sector 0 starts with 3 and sector 1, at
        // offset 528, with 115, so data from the wrong sector shows.
        std::vector<u8> v(geo_.page_bytes());
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (u8)(i * 7 + seed);
        return v;
    }

    manual_clock clock_;
    plat::log_capture log_;
    ncxcard::nand_geometry geo_;
    ncxcard::gen3_engine_layout layout_;
    std::unique_ptr<ncxcard::gen3_card> card_;
    std::set<u64> factory_bad_; // (die << 32 | block)
    std::unique_ptr<ncxcard::nand_array> nand_;
    std::unique_ptr<ncxcard::gen3_sram> sram_;
    std::unique_ptr<ncxcard::gen3_engine> engine_;
    std::atomic<int> slot_calls_{0};
    std::atomic<u32> last_slot_call_{0};
    std::atomic<int> irqs_{0};
    bool irq_on_ = false;
    u8 *csr_ = nullptr;
    std::vector<u8> groups_;
    std::vector<u32> ring_, errq_;
    std::vector<u8> data_;
    dma_addr_t groups_bus_ = 0, ring_bus_ = 0, errq_bus_ = 0, data_bus_ = 0;
    u32 head_ = 0, phase_ = 1, eq_head_ = 0;
};

} // namespace ncx_test
