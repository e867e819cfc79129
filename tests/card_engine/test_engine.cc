// The superbuffer engine through a minimal host ring driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
using E = ncxcard::gen3_engine;
using nr = ncxcard::nand_result;

constexpr u32 P = 0x12;        // compact slice 1, channel 0, subchannel 2
constexpr u32 RD_AREA = 2 * 4; // the subchannel's read area, in sectors

u32 sb_of(u32 entry)
{
    return (entry >> 4) & 0x3FF;
}

TEST_F(engine_test, ReadBringsProgrammedDataToTheHost)
{
    auto page = pattern(3);
    put_page(die(1, 0, 2), 1, 2, page);
    // Rows of block 1, page 2: 16 x 1 + 4 x 2 + sector.
    const u32 row = 16 + 8 + 1;
    fill(5, 1, {nand_read(P, row, RD_AREA), data_out(P, RD_AREA * 132, 512, data_bus(0))});
    std::vector<eqe> errs;
    u32 e = run(5, 0, 2, 0, 0, &errs);
    EXPECT_EQ(e, 5u << 4 | 1);
    EXPECT_TRUE(errs.empty());
    EXPECT_EQ(memcmp(data_.data(), page.data() + 528, 512), 0);
    auto c = engine_->counters();
    EXPECT_EQ(c.nand_reads, 1u);
    EXPECT_EQ(c.data_out, 1u);
    EXPECT_EQ(c.superbuffers, 1u);
    EXPECT_EQ(slot_calls_.load(), 1);
}

// Rows of one page one after the other: the die reads the page once and
// each row comes out of its register, programmed or erased.
TEST_F(engine_test, RowsOfOnePageComeFromOneArrayRead)
{
    const auto page = pattern(4);
    put_page(die(1, 0, 2), 1, 2, page);
    for (const u32 pg : {2u, 3u}) {
        SCOPED_TRACE(pg == 2 ? "programmed" : "erased");
        const u32 row = 16 + 4 * pg; // block 1, sector 0 of the page
        const u64 reads = nand_->counters().reads, rows = engine_->counters().nand_reads;
        fill(6, 1,
             {nand_read(P, row + 2, RD_AREA), data_out(P, RD_AREA * 132, 512, data_bus(0)),
              nand_read(P, row + 1, RD_AREA + 1),
              data_out(P, (RD_AREA + 1) * 132, 512, data_bus(512))});
        std::vector<eqe> errs;
        EXPECT_EQ(sb_of(run(6, 0, 4, 0, 0, &errs)), 6u);
        EXPECT_EQ(errs.size(), pg == 2 ? 0u : 2u);
        const std::vector<u8> got(data_.begin(), data_.begin() + 1024);
        std::vector<u8> want(1024, 0xFF);
        if (pg == 2) {
            memcpy(want.data(), page.data() + 2 * 528, 512);
            memcpy(want.data() + 512, page.data() + 528, 512);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(nand_->counters().reads - reads, 1u);
        EXPECT_EQ(engine_->counters().nand_reads - rows, 2u);
    }
}

TEST_F(engine_test, RingWrapsAt2048WithThePhaseFlip)
{
    fill(1, 1, {nop()});
    for (u32 k = 0; k < 2050; k++) {
        ring(1, 0, 1);
        ASSERT_TRUE(wait_ready(1)) << k;
        u32 at = head_;
        u32 e = take_entry();
        EXPECT_EQ(e & 1, k < 2048 ? 1u : 0u) << k;
        EXPECT_EQ(at, k % 2048);
    }
    EXPECT_EQ(engine_->counters().superbuffers, 2050u);
}

TEST_F(engine_test, HostThatStopsConsumingMakesTheCardWait)
{
    fill(2, 1, {nop()});
    for (u32 k = 0; k < 2048 + 3; k++)
        ring(2, 0, 1);
    ASSERT_TRUE(eventually([&] { return engine_->counters().ring_stalls > 0; }));
    EXPECT_EQ(ring_tail(), head_); // 2048 unconsumed, nothing overwritten
    EXPECT_EQ(engine_->counters().superbuffers, 2048u);
    EXPECT_EQ(peek_entry(0) & 1, 1u);
    for (u32 k = 0; k < 2; k++)
        take_entry();
    ASSERT_TRUE(eventually([&] { return ring_tail() == 2; }));
    EXPECT_EQ(peek_entry(2045) & 1, 1u); // slot 2047, first pass
    EXPECT_EQ(peek_entry(2046) & 1, 0u); // slots 0 and 1: second pass
    EXPECT_EQ(peek_entry(2047) & 1, 0u);
    take_entry(); // room for the last one
    ASSERT_TRUE(eventually([&] { return ring_tail() == 3; }));
    EXPECT_EQ(engine_->counters().superbuffers, 2051u);
}

TEST_F(engine_test, FullErrorQueueStallsTheCardUntilTheHostConsumes)
{
    // Every superbuffer reads an erased page: one error entry each.
    fill(3, 1, {nand_read(P, 0, RD_AREA)});
    for (u32 k = 0; k < 513; k++) {
        ring(3, 0, 1);
        if (k < 512) {
            ASSERT_TRUE(wait_ready(1)) << k;
            EXPECT_EQ(take_entry() >> 24, 2u) << k; // group 1 had errors
        }
    }
    ASSERT_TRUE(eventually([&] { return engine_->counters().errq_stalls > 0; }));
    EXPECT_EQ(ring_ready(), 0u);
    EXPECT_EQ(errq_ready(), 0u); // 512 unconsumed: tail back at the head
    take_error();
    ASSERT_TRUE(wait_ready(1));
    take_entry();
    EXPECT_EQ(engine_->counters().errors_posted, 513u);
}

// A poster that stalls for room publishes what it posted and interrupts: the
// host takes entries when told, and only its taking makes the room.
TEST_F(engine_test, PosterStalledForRoomInterrupts)
{
    enable_irq();
    const std::array<u32, 8> err = {0, 0, 0, 0, 0, 0, 0, 0xFF000000u | 3u << 12};
    // Error queue: one report with more entries than the queue holds.
    {
        const std::vector<std::array<u32, 8>> errors(520, err);
        std::thread t([&] { engine_->post_raw(errors, 3u << 4); });
        ASSERT_TRUE(eventually([&] { return engine_->counters().errq_stalls > 0; }));
        EXPECT_TRUE(eventually([&] { return irqs_.load() == 1; }));
        for (u32 k = 0; k < 512; k++)
            take_error();
        ASSERT_TRUE(wait_ready(1));
        join_idle(t);
        EXPECT_EQ(take_entry(), 3u << 4 | 1);
        EXPECT_EQ(errq_ready(), 8u);
        while (errq_ready())
            take_error();
    }
    // Completion ring: full while the host is armed (it re-armed with
    // entries still there, as it may when it takes them in its own time).
    writeq(1, csr_ + E::INTR_REARM);
    for (u32 k = 0; k < 2048; k++)
        engine_->post_raw({}, 4u << 4);
    ASSERT_TRUE(eventually([&] { return irqs_.load() == 2; }));
    writeq(1, csr_ + E::INTR_REARM); // entries wait: interrupts at once
    ASSERT_TRUE(eventually([&] { return irqs_.load() == 3; }));
    writeq(1, csr_ + E::INTR_REARM);
    {
        std::thread t([&] { engine_->post_raw({}, 5u << 4); });
        ASSERT_TRUE(eventually([&] { return engine_->counters().ring_stalls > 0; }));
        EXPECT_TRUE(eventually([&] { return irqs_.load() == 4; }));
        take_entry();
        join_idle(t);
    }
    EXPECT_EQ(engine_->counters().interrupts, 4u);
}

// A poster stalled for room in one queue is woken by the host's head write
// of the other too; it must still hear the head write that makes its room.
TEST_F(engine_test, PosterStalledForRoomResumesAfterTheHostTakesFromTheOtherQueueFirst)
{
    const std::array<u32, 8> err = {0, 0, 0, 0, 0, 0, 0, 0xFF000000u | 3u << 12};
    const std::vector<std::array<u32, 8>> errors(513, err);
    struct room_case {
        const char *name;
        bool errq; // stalls for error room (else for ring room)
    };
    const room_case cases[] = {{"error room, a completion taken first", true},
                               {"ring room, an error entry taken first", false}};
    for (const room_case &c : cases) {
        for (u32 round = 0; round < 3; round++) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            const auto stalls = [&] {
                auto n = engine_->counters();
                return c.errq ? n.errq_stalls : n.ring_stalls;
            };
            const u64 before = stalls();
            // What the host has not taken yet from the other queue.
            if (c.errq) {
                engine_->post_raw({}, 6u << 4);
            } else {
                engine_->post_raw({err}, 6u << 4 | 1u << 25);
                for (u32 k = 1; k < 2048; k++)
                    engine_->post_raw({}, 8u << 4);
            }
            std::atomic<task_struct *> poster{nullptr};
            std::thread t([&] {
                poster.store(current);
                engine_->post_raw(c.errq ? errors : std::vector<std::array<u32, 8>>{}, 7u << 4);
            });
            ASSERT_TRUE(eventually([&] { return stalls() > before; }));
            ASSERT_TRUE(comes_to_wait(poster));
            if (c.errq)
                EXPECT_EQ(sb_of(take_entry()), 6u);
            else
                take_error();
            // The poster looks again, finds no room and sleeps on; only
            // then does the host make its room. (A spin: the look is brief.)
            const auto t0 = std::chrono::steady_clock::now();
            while (plat::task_sleeping(poster.load()) &&
                   std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100)) {
            }
            ASSERT_TRUE(comes_to_wait(poster));
            if (c.errq) {
                for (u32 k = 0; k < 512; k++)
                    take_error();
                ASSERT_TRUE(wait_ready(1));
            } else {
                const u32 tail = ring_tail();
                EXPECT_EQ(sb_of(take_entry()), 6u);
                ASSERT_TRUE(eventually([&] { return ring_tail() != tail; }));
                for (u32 k = 1; k < 2048; k++)
                    take_entry();
            }
            join_idle(t);
            EXPECT_EQ(sb_of(take_entry()), 7u);
            ASSERT_EQ(errq_ready(), c.errq ? 1u : 0u);
            if (c.errq) take_error();
        }
    }
}

TEST_F(engine_test, FailingReadsNameTheirNandReadBeforeTheCompletion)
{
    const u32 A = cmds::pos(0, 1, 0), B = cmds::pos(0, 2, 0);
    put_page(die(0, 1, 0), 0, 0, pattern(1));
    put_page(die(0, 2, 0), 0, 0, pattern(2));
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = nr::uncorrectable;
    f.die = (int)die(0, 1, 0);
    nand_->add_fault(f);
    std::vector<cmd> list;
    for (u32 r = 0; r < 4; r++) {
        list.push_back(nand_read(A, r, 0));
        list.push_back(data_out(A, 0, 512, data_bus(1024 * r)));
        list.push_back(nand_read(B, r, 4));
        list.push_back(data_out(B, 4 * 132, 512, data_bus(1024 * r + 512)));
    }
    fill(7, 1, list);
    ring(7, 0, list.size());
    ASSERT_TRUE(wait_ready(1));
    EXPECT_EQ(errq_ready(), 4u); // all there before the completion entry
    u32 e = take_entry();
    EXPECT_EQ(sb_of(e), 7u);
    EXPECT_EQ(e >> 24, 2u);
    for (u32 r = 0; r < 4; r++) {
        eqe q = take_error();
        EXPECT_EQ(q.w[0] >> 24, A);
        EXPECT_EQ((q.w[0] >> 21) & 7, 3u);
        EXPECT_EQ(q.w[1], E::ST_UNCORRECTABLE);
        EXPECT_EQ(q.w[7] & 0xFFF, 4 * r); // the NAND read, not its data out
        EXPECT_EQ((q.w[7] >> 12) & 0x3FF, 7u);
        EXPECT_EQ((q.w[7] >> 22) & 3, 1u);
        u64 q1;
        memcpy(&q1, groups_.data() + 7 * E::SB_BYTES + 16 * (32 + (q.w[7] & 0xFFF)), 8);
        EXPECT_EQ(q1 >> 48, 0x8400u);
    }
    EXPECT_EQ(memcmp(data_.data() + 512, pattern(2).data(), 512), 0);
}

TEST_F(engine_test, NandOutcomesBecomeStatusWords)
{
    const u32 d = die(1, 0, 2);
    put_page(d, 2, 1, pattern(4)); // programmed: a second program fails
    set_factory_bad(d, 4);
    struct {
        cmd c;
        u32 status;
    } rows[] = {
        {program(P, 2 * 16 + 4, 0, 1), E::ST_OP_FAILED | 1u << 16},
        {erase(P, 4 * 16), E::ST_OP_FAILED | 1u << 16},
        {nand_read(P, 6 * 16, RD_AREA), E::ST_ERASED},
    };
    u32 sb = 10;
    for (auto &r : rows) {
        fill(sb, 1, {r.c});
        std::vector<eqe> errs;
        u32 e = run(sb, 0, 1, 0, 0, &errs);
        EXPECT_EQ(sb_of(e), sb);
        ASSERT_EQ(errs.size(), 1u) << sb;
        EXPECT_EQ(errs[0].w[1], r.status) << sb;
        EXPECT_EQ(errs[0].w[0], P << 24 | 3u << 21);
        sb++;
    }
    EXPECT_EQ(page_data(d, 2, 1), pattern(4));
}

TEST_F(engine_test, DelayedWriteReachesNandOnlyAtTheCommit)
{
    const u32 d = die(1, 0, 2), row = 3 * 16 + 4; // block 3, page 1
    const u32 blk = 24;                           // write-SRAM block at sector 24
    fill(20, 0, {dw_start(P, row, blk, 1)});
    EXPECT_EQ(run(20, 1, 0) >> 24, 0u);

    auto page = pattern(9);
    memcpy(data_.data(), page.data(), page.size());
    std::vector<cmd> in;
    for (u32 s = 0; s < 4; s++)
        in.push_back(data_in(P, (blk + s) * 132, 528, data_bus(528 * s)));
    fill(21, 1, in);
    EXPECT_EQ(run(21, 0, 4) >> 24, 0u);

    // Before the commit the page reads erased.
    fill(22, 1, {nand_read(P, row, RD_AREA)});
    std::vector<eqe> errs;
    run(22, 0, 1, 0, 0, &errs);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], E::ST_ERASED);
    EXPECT_FALSE(programmed(d, 3, 1));

    // The commit asks for the early report: it comes first.
    fill(23, 0, {dw_commit(P, row)});
    ring(23, 1, 0, 0, 1ull << 16);
    ASSERT_TRUE(wait_ready(2));
    EXPECT_EQ(take_entry(), 23u << 4 | 1u << 17 | 1);
    EXPECT_EQ(take_entry(), 23u << 4 | 1);
    EXPECT_EQ(page_data(d, 3, 1), page);
    auto c = engine_->counters();
    EXPECT_EQ(c.dw_starts, 1u);
    EXPECT_EQ(c.dw_commits, 1u);
    EXPECT_EQ(c.early_reports, 1u);

    // Now the same read returns the data.
    fill(24, 1, {nand_read(P, row + 2, RD_AREA), data_out(P, RD_AREA * 132, 512, data_bus(4096))});
    errs.clear();
    run(24, 0, 2, 0, 0, &errs);
    EXPECT_TRUE(errs.empty());
    EXPECT_EQ(memcmp(data_.data() + 4096, page.data() + 2 * 528, 512), 0);
}

TEST_F(engine_test, TwoControllerCardRoutesCompactSlices)
{
    // Compact slice 7 is controller 1's local slice 1, card slice 7.
    const u32 p = cmds::pos(7, 3, 1), row = 16;
    auto page = pattern(5);
    memcpy(data_.data(), page.data(), page.size());
    std::vector<cmd> list;
    for (u32 s = 0; s < 4; s++)
        list.push_back(data_in(p, (60 + s) * 132, 528, data_bus(528 * s)));
    list.push_back(program(p, row, 60, 1));
    fill(30, 1, list);
    EXPECT_EQ(run(30, 0, list.size()) >> 24, 0u);
    EXPECT_EQ(page_data(die(7, 3, 1), 1, 0), page);
    EXPECT_EQ(last_slot_call_.load(), 1u << 16 | 1u << 8 | 3u);
    EXPECT_EQ(memcmp(sram_->at(7, 3).data() + 60 * 528, page.data(), page.size()), 0);
}

// The XOR engine: a parity cell starts from zero at its first fold after
// its block was programmed, whatever a write without folds left in the
// block; a cell written over after its folds is counted as a bad parity.
TEST_F(engine_test, ParityCellsFoldFromZeroWhateverTheBlockHeld)
{
    constexpr u32 A = 0x02, B = 0x22; // slices 0 and 2: data; P (slice 1): parity
    constexpr u32 blk = 30, w = blk * 132, page = 4 * 528;
    auto fold = [](u32 from, u32 to, u32 s) {
        const u32 sw = (blk + s) * 132;
        return cmd{527 | (u64)from << 16 | (u64)sw << 24 | 1ull << 41 | 0x7000ull << 48,
                   (u64)to << 16 | (u64)sw << 24 | 1ull << 41};
    };
    const u32 dp = die(1, 0, 2);
    for (u32 k = 0; k < 3; k++)
        memcpy(data_.data() + 4096 * k, pattern(k + 1).data(), page);
    // A write without folds leaves its data in P's block.
    fill(30, 1, {data_in(P, w, page, data_bus(0)), program(P, 16, blk, 1)});
    EXPECT_EQ(run(30, 0, 2) >> 24, 0u);
    ASSERT_EQ(page_data(dp, 1, 0), pattern(1));

    std::vector<cmd> list = {data_in(A, w, page, data_bus(4096)),
                             data_in(B, w, page, data_bus(8192))};
    for (u32 s = 0; s < 4; s++) {
        list.push_back(fold(A, P, s));
        list.push_back(fold(B, P, s));
    }
    list.push_back(program(P, 16 + 4, blk, 1));
    fill(31, 1, list);
    EXPECT_EQ(run(31, 0, (u32)list.size()) >> 24, 0u);
    std::vector<u8> want = pattern(2);
    const std::vector<u8> b = pattern(3);
    for (u32 i = 0; i < page; i++)
        want[i] ^= b[i];
    EXPECT_EQ(page_data(dp, 1, 1), want);
    EXPECT_EQ(engine_->counters().parity_bad, 0u);

    // Data put over a folded cell before the program.
    fill(32, 1, {fold(A, P, 0), data_in(P, w, 528, data_bus(0)), program(P, 16 + 8, blk, 1)});
    EXPECT_EQ(run(32, 0, 3) >> 24, 0u);
    EXPECT_EQ(engine_->counters().parity_bad, 1u);
    EXPECT_TRUE(log_.contains("not the XOR of their data"));
}

TEST_F(engine_test, SkippedCommandsAreNotRun)
{
    put_page(die(1, 0, 2), 0, 0, pattern(6));
    cmd out = data_out(P, RD_AREA * 132, 512, data_bus(0));
    out.q1 |= 0x0200ull << 48;
    fill(31, 1, {nand_read(P, 0, RD_AREA), out});
    EXPECT_EQ(run(31, 0, 2) >> 24, 0u);
    EXPECT_EQ(data_[0], 0);
    EXPECT_EQ(engine_->counters().skipped, 1u);
    EXPECT_EQ(engine_->counters().data_out, 0u);
}

TEST_F(engine_test, EarlyReportWhenTheDataLeftTheSramFinalWhenProgrammed)
{
    ncxcard::nand_timing t;
    t.program_ns = 1000000;        // 1 ms
    t.transfer_ns_per_kib = 10000; // 10 us per KiB
    nand_->set_timing(t);
    fill(40, 2, {program(P, 0, 0, 1)});
    ring(40, 0, 0, 1, 1ull << 18);
    ASSERT_TRUE(eventually([&] { return engine_->counters().programs == 1; }));
    const u64 xfer = 2112ull * 10000 / 1024;
    plat::clock_advance_ns(xfer - 1);
    EXPECT_FALSE(wait_ready(1, 50));
    plat::clock_advance_ns(1);
    ASSERT_TRUE(wait_ready(1));
    EXPECT_EQ(take_entry(), 40u << 4 | 1u << 17 | 1);
    EXPECT_FALSE(wait_ready(1, 50));
    plat::clock_advance_ns(t.program_ns);
    ASSERT_TRUE(wait_ready(1));
    EXPECT_EQ(take_entry(), 40u << 4 | 1);
}

TEST_F(engine_test, OneInterruptPerBatchAndRearmCatchesUp)
{
    enable_irq();
    ncxcard::nand_timing t;
    t.read_ns = 60000;
    nand_->set_timing(t);
    for (u32 sb = 0; sb < 8; sb++) {
        put_page(die(0, sb % 4, sb / 4), 0, 0, pattern(sb));
        fill(sb, 1, {nand_read(cmds::pos(0, sb % 4, sb / 4), 0, 0)});
        ring(sb, 0, 1);
    }
    ASSERT_TRUE(eventually([&] { return engine_->counters().nand_reads == 8; }));
    ASSERT_TRUE(advance_until([&] { return ring_ready() == 8; }, 1));
    ASSERT_TRUE(eventually([&] { return irqs_.load() == 1; }));
    EXPECT_EQ(engine_->counters().interrupts, 1u);
    // Posted while the host had not re-armed: the re-arm interrupts.
    fill(9, 1, {nop()});
    ring(9, 0, 1);
    ASSERT_TRUE(wait_ready(9));
    writeq(1, csr_ + E::INTR_REARM);
    ASSERT_TRUE(eventually([&] { return irqs_.load() == 2; }));
}

TEST_F(engine_test, RearmAfterTheHostTookWhatCameStaysQuiet)
{
    enable_irq();
    fill(3, 1, {nop()});
    ring(3, 0, 1);
    ASSERT_TRUE(wait_ready(1));
    ASSERT_TRUE(eventually([&] { return irqs_.load() == 1; }));
    // Disarmed: this one interrupts nobody, and the host takes both.
    ring(3, 0, 1);
    ASSERT_TRUE(wait_ready(2));
    take_entry();
    take_entry();
    writeq(1, csr_ + E::INTR_REARM);
    EXPECT_EQ(engine_->counters().interrupts, 1u);
    // Armed again: the next entry interrupts.
    ring(3, 0, 1);
    ASSERT_TRUE(eventually([&] { return irqs_.load() == 2; }));
    EXPECT_EQ(engine_->counters().interrupts, 2u);
}

TEST_F(engine_test, LostInterruptLeavesEntriesForThePoll)
{
    // No handler: the MSI goes nowhere, the ring still has the entry.
    writeq(1, csr_ + E::INTR_REARM);
    fill(4, 1, {nop()});
    ring(4, 0, 1);
    ASSERT_TRUE(wait_ready(1));
    EXPECT_EQ(take_entry(), 4u << 4 | 1);
    EXPECT_TRUE(eventually([&] { return engine_->counters().interrupts == 1; }));
}

TEST_F(engine_test, PowerCutStopsPosting)
{
    ncxcard::nand_timing t;
    t.read_ns = 60000;
    nand_->set_timing(t);
    fill(6, 1, {nand_read(P, 0, RD_AREA)});
    ring(6, 0, 1);
    ASSERT_TRUE(eventually([&] { return engine_->counters().nand_reads == 1; }));
    engine_->power_off(true); // returns with the timer still short of its time
    plat::clock_advance_ns(1000000);
    ring(6, 0, 1);
    EXPECT_FALSE(wait_ready(1, 50));
    EXPECT_EQ(engine_->counters().superbuffers, 0u);
    EXPECT_EQ(engine_->counters().doorbells_dropped, 1u);
    // Power back: registers reset, the host sets the queues up again.
    ASSERT_EQ(engine_->start(), 0);
    EXPECT_EQ(card_->regs().peek(E::RING_BASE, 8), 0u);
    host_init();
    fill(6, 1, {nop()});
    EXPECT_EQ(run(6, 0, 1), 6u << 4 | 1);
}

// The card's hold-up energy programs its open delayed writes when the power
// fails, and finishes the commit the cut came with (its data is still in the
// SRAM); any other operation the cut came with is torn.
TEST_F(engine_test, HoldUpProgramsOpenDelayedWritesWhenThePowerFails)
{
    nand_->on_hold_up([this] { return engine_->hold_up(); });
    // A plain program the cut comes with is torn: the delayed writes are
    // still programmed.
    nand_->tear_programs_at_cut(true);
    using ncxcard::nand_op;
    const u32 P2 = cmds::pos(1, 0, 3); // the same SRAM area, another die
    const u32 blk = 24, blk2 = 60;     // their write-SRAM blocks
    enum { NOW, PROGRAM_ELSEWHERE, ERASE_ELSEWHERE, THE_COMMIT };
    const struct {
        const char *name;
        int cut;
    } cases[] = {{"cut now", NOW},
                 {"cut at a program of the other die", PROGRAM_ELSEWHERE},
                 {"cut at an erase of the other die", ERASE_ELSEWHERE},
                 {"cut at the commit of the first write", THE_COMMIT}};
    u32 sb = 30;
    for (u32 k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(cases[k].name);
        const u32 block = 4 + k, row = block * 16;
        const auto a = pattern(20 + k), b = pattern(40 + k);
        fill(sb, 0, {dw_start(P, row, blk, 1), dw_start(P2, row, blk2, 1)});
        ASSERT_EQ(run(sb++, 2, 0) >> 24, 0u);
        memcpy(data_.data(), a.data(), a.size());
        memcpy(data_.data() + 8192, b.data(), b.size());
        std::vector<cmd> in;
        for (u32 s = 0; s < 4; s++) {
            in.push_back(data_in(P, (blk + s) * 132, 528, data_bus(528 * s)));
            in.push_back(data_in(P2, (blk2 + s) * 132, 528, data_bus(8192 + 528 * s)));
        }
        fill(sb, 1, in);
        ASSERT_EQ(run(sb++, 0, 8) >> 24, 0u);

        switch (cases[k].cut) {
        case NOW:
            nand_->cut_power_now(ncxcard::nand_cut_reach::card);
            break;
        case PROGRAM_ELSEWHERE:
            nand_->cut_power_at(nand_op::program, 1, ncxcard::nand_cut_reach::card);
            fill(sb, 1, {program(P2, 16, 120, 1)});
            ring(sb++, 0, 1);
            break;
        case ERASE_ELSEWHERE:
            nand_->cut_power_at(nand_op::erase, 1, ncxcard::nand_cut_reach::card);
            fill(sb, 1, {erase(P2, 32)});
            ring(sb++, 0, 1);
            break;
        case THE_COMMIT:
            nand_->cut_power_at(nand_op::program, 1, ncxcard::nand_cut_reach::card);
            fill(sb, 0, {dw_commit(P, row)});
            ring(sb++, 1, 0);
            break;
        }
        ASSERT_TRUE(eventually([&] { return !nand_->powered(); }));
        engine_->stop();
        nand_->power_on();
        EXPECT_EQ(page_data(die(1, 0, 2), block, 0), a);
        EXPECT_EQ(page_data(die(1, 0, 3), block, 0), b);
        const bool torn = cases[k].cut == PROGRAM_ELSEWHERE || cases[k].cut == ERASE_ELSEWHERE;
        EXPECT_EQ(nand_->last_cut().torn, torn ? 1u : 0u);

        ASSERT_EQ(engine_->start(), 0);
        host_init();
    }
}

// A process killed while the card runs takes no hold-up with it: the SRAM
// and the open writes are kept in the image, and the next power-on programs
// what the hold-up would have. A write committed before the kill is not
// programmed again; one the engine forgot at an orderly power-off stays
// forgotten.
TEST_F(engine_test, OpenWritesOfAKilledProcessAreProgrammedAtTheNextPowerOn)
{
    // The parent makes the folder; the child (the test run again up to the
    // kill) finds it in its environment.
    const char *env = "NCX_ENGINE_KILL_DIR";
    const std::string dir = getenv(env) ? std::string(getenv(env))
                                        : (std::filesystem::temp_directory_path() /
                                           ("ncx-engine-kill-" + std::to_string(getpid())))
                                              .string();
    if (!getenv(env)) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv(env, dir.c_str(), 1);
    }
    auto kept = [&] {
        engine_.reset();
        nand_.reset();
        std::string why;
        nand_ = ncxcard::nand_array::open(geo_, dir, [](u32, u32) { return false; }, &why);
        ASSERT_TRUE(nand_) << why;
        sram_ = std::make_unique<ncxcard::gen3_sram>(SLICES, CH);
        ASSERT_TRUE(sram_->keep_in(dir + "/sram.dat", E::kept_bytes(layout_), &why)) << why;
        make_engine();
        host_init();
    };
    const u32 P2 = cmds::pos(1, 0, 3), P3 = cmds::pos(1, 0, 1);
    const u32 blk = 24, blk2 = 60, blk3 = 90;
    const auto a = pattern(5), b = pattern(6), c = pattern(7);
    auto open_write = [&](u32 sb, u32 pos, u32 row, u32 block, const std::vector<u8> &d) {
        fill(sb, 0, {dw_start(pos, row, block, 1)});
        ASSERT_EQ(run(sb, 1, 0) >> 24, 0u);
        memcpy(data_.data(), d.data(), d.size());
        std::vector<cmd> in;
        for (u32 s = 0; s < 4; s++)
            in.push_back(data_in(pos, (block + s) * 132, 528, data_bus(528 * s)));
        fill(sb + 1, 1, in);
        ASSERT_EQ(run(sb + 1, 0, 4) >> 24, 0u);
    };
    EXPECT_EXIT(
        {
            kept();
            open_write(30, P, 16, blk, a);  // open at the kill
            open_write(32, P2, 16, blk2, b); // committed before it
            fill(34, 0, {dw_commit(P2, 16)});
            if (run(34, 1, 0) >> 24) _exit(1);
            kill(getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    kept();
    EXPECT_EQ(page_data(die(1, 0, 2), 1, 0), a);
    EXPECT_EQ(page_data(die(1, 0, 3), 1, 0), b);
    EXPECT_EQ(nand_->counters().model_errors, 0u);

    // Opened, then an orderly power-off: nothing for the next power-on.
    open_write(40, P3, 32, blk3, c);
    engine_->power_off(false);
    kept();
    EXPECT_FALSE(programmed(die(1, 0, 1), 2, 0));
    engine_.reset();
    nand_.reset();
    sram_.reset();
    unsetenv(env);
    std::filesystem::remove_all(dir);
}

// The array as it stands, but the process dies as the n-th program starts.
class killed_at_program : public ncxcard::nand_array
{
  public:
    killed_at_program(std::unique_ptr<nand_array> in, int n) : in_(std::move(in)), left_(n) {}
    const ncxcard::nand_geometry &geometry() const override { return in_->geometry(); }
    ncxcard::nand_done read(u32 d, u32 b, u32 pl, u32 p, std::span<u8> o, u64 t,
                            std::span<ncxcard::nand_result> r) override
    {
        return in_->read(d, b, pl, p, o, t, r);
    }
    ncxcard::nand_done read_part(u32 d, u32 b, u32 p, u32 off, std::span<u8> o, u64 t) override
    {
        return in_->read_part(d, b, p, off, o, t);
    }
    void peek(u32 d, u32 b, u32 p, u32 off, std::span<u8> o) override
    {
        in_->peek(d, b, p, off, o);
    }
    ncxcard::nand_done program(u32 d, u32 b, u32 pl, u32 p, std::span<const u8> i, u64 t,
                               std::span<ncxcard::nand_result> r) override
    {
        if (--left_ == 0) kill(getpid(), SIGKILL);
        return in_->program(d, b, pl, p, i, t, r);
    }
    ncxcard::nand_done erase(u32 d, u32 b, u32 pl, u64 t,
                             std::span<ncxcard::nand_result> r) override
    {
        return in_->erase(d, b, pl, t, r);
    }
    u64 transfer(u32 d, u32 n, u64 t) override { return in_->transfer(d, n, t); }
    ncxcard::nand_block_info block_info(u32 d, u32 b) const override
    {
        return in_->block_info(d, b);
    }
    bool page_erased(u32 d, u32 b, u32 p) const override { return in_->page_erased(d, b, p); }
    void mark_grown_bad(u32 d, u32 b) override { in_->mark_grown_bad(d, b); }
    void set_timing(const ncxcard::nand_timing &t) override { in_->set_timing(t); }
    ncxcard::nand_timing timing() const override { return in_->timing(); }
    ncxcard::nand_counters counters() const override { return in_->counters(); }
    int add_fault(const ncxcard::nand_fault &f) override { return in_->add_fault(f); }
    void clear_fault(int id) override { in_->clear_fault(id); }
    void clear_faults() override { in_->clear_faults(); }
    void cut_power_at(ncxcard::nand_op op, u64 n, ncxcard::nand_cut_reach r) override
    {
        in_->cut_power_at(op, n, r);
    }
    void cut_power_now(ncxcard::nand_cut_reach r) override { in_->cut_power_now(r); }
    void power_on() override { in_->power_on(); }
    bool powered() const override { return in_->powered(); }
    void on_cut(std::function<void()> fn) override { in_->on_cut(std::move(fn)); }
    void on_hold_up(std::function<u64()> fn) override { in_->on_hold_up(std::move(fn)); }
    void tear_programs_at_cut(bool on) override { in_->tear_programs_at_cut(on); }
    ncxcard::nand_cut_info last_cut() const override { return in_->last_cut(); }
    std::vector<std::string> model_error_log() const override { return in_->model_error_log(); }

  private:
    std::unique_ptr<nand_array> in_;
    int left_;
};

// A kill during the next power-on's finishing of the kept writes leaves
// what it has not programmed yet to the power-on after it: nothing the
// first kill left open is lost, nor programmed twice.
TEST_F(engine_test, AKillWhileFinishingTheKeptWritesLeavesTheRestToTheNextPowerOn)
{
    const char *env = "NCX_ENGINE_KILL2_DIR";
    const std::string dir = getenv(env) ? std::string(getenv(env))
                                        : (std::filesystem::temp_directory_path() /
                                           ("ncx-engine-kill2-" + std::to_string(getpid())))
                                              .string();
    if (!getenv(env)) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv(env, dir.c_str(), 1);
    }
    // kill_at: the process dies as the array's kill_at-th program starts.
    auto kept = [&](int kill_at) {
        engine_.reset();
        nand_.reset();
        std::string why;
        nand_ = ncxcard::nand_array::open(
            geo_, dir, [](u32, u32) { return false; }, &why);
        ASSERT_TRUE(nand_) << why;
        if (kill_at) nand_ = std::make_unique<killed_at_program>(std::move(nand_), kill_at);
        sram_ = std::make_unique<ncxcard::gen3_sram>(SLICES, CH);
        ASSERT_TRUE(sram_->keep_in(dir + "/sram.dat", E::kept_bytes(layout_), &why)) << why;
        make_engine();
        host_init();
    };
    const u32 P2 = cmds::pos(1, 0, 3);
    const u32 blk = 24, blk2 = 60;
    const auto a = pattern(8), b = pattern(9);
    auto open_write = [&](u32 sb, u32 pos, u32 row, u32 block, const std::vector<u8> &d) {
        fill(sb, 0, {dw_start(pos, row, block, 1)});
        ASSERT_EQ(run(sb, 1, 0) >> 24, 0u);
        memcpy(data_.data(), d.data(), d.size());
        std::vector<cmd> in;
        for (u32 s = 0; s < 4; s++)
            in.push_back(data_in(pos, (block + s) * 132, 528, data_bus(528 * s)));
        fill(sb + 1, 1, in);
        ASSERT_EQ(run(sb + 1, 0, 4) >> 24, 0u);
    };
    EXPECT_EXIT(
        {
            kept(0);
            open_write(30, P, 16, blk, a);
            open_write(32, P2, 16, blk2, b);
            kill(getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Killed as the second of the two programs starts, the first landed.
    EXPECT_EXIT(kept(2), ::testing::KilledBySignal(SIGKILL), "");
    kept(0);
    EXPECT_EQ(page_data(die(1, 0, 2), 1, 0), a);
    EXPECT_EQ(page_data(die(1, 0, 3), 1, 0), b);
    EXPECT_EQ(nand_->counters().model_errors, 0u);
    engine_.reset();
    nand_.reset();
    sram_.reset();
    unsetenv(env);
    std::filesystem::remove_all(dir);
}

// Finished, the commit the cut comes with leaves the earlier pages of its
// block that its program would have left unstable as they were.
TEST_F(engine_test, ACutAtACommitKeepsTheEarlierPagesOfItsBlock)
{
    nand_->on_hold_up([this] { return engine_->hold_up(); });
    const u32 block = 2, blk = 24, last = 2;
    u32 sb = 30;
    std::vector<std::vector<u8>> want;
    for (u32 page = 0; page <= last; page++) {
        const u32 row = block * 16 + 4 * page;
        want.push_back(pattern(60 + page));
        fill(sb, 0, {dw_start(P, row, blk, 1)});
        ASSERT_EQ(run(sb++, 1, 0) >> 24, 0u);
        memcpy(data_.data(), want.back().data(), want.back().size());
        std::vector<cmd> in;
        for (u32 s = 0; s < 4; s++)
            in.push_back(data_in(P, (blk + s) * 132, 528, data_bus(528 * s)));
        fill(sb, 1, in);
        ASSERT_EQ(run(sb++, 0, 4) >> 24, 0u);
        fill(sb, 0, {dw_commit(P, row)});
        if (page < last) {
            ASSERT_EQ(run(sb++, 1, 0) >> 24, 0u);
            continue;
        }
        nand_->cut_power_at(ncxcard::nand_op::program, 1, ncxcard::nand_cut_reach::card);
        ring(sb++, 1, 0);
    }
    ASSERT_TRUE(eventually([&] { return !nand_->powered(); }));
    engine_->stop();
    nand_->power_on();
    for (u32 page = 0; page <= last; page++)
        EXPECT_EQ(page_data(die(1, 0, 2), block, page), want[page]) << page;
    EXPECT_EQ(nand_->last_cut().torn, 0u);
    ASSERT_EQ(engine_->start(), 0);
    host_init();
}

TEST_F(engine_test, TwoExecutorsNeverSplitAReadFromItsDataOut)
{
    engine_.reset();
    layout_.threads = 2;
    make_engine();
    host_init();
    // 32 superbuffers read pages of one column through the same SRAM sector.
    const u32 p = cmds::pos(0, 0, 0), d = die(0, 0, 0);
    for (u32 pg = 0; pg < 32; pg++)
        put_page(d, pg / 4, pg % 4, pattern(pg));
    for (u32 sb = 0; sb < 32; sb++) {
        std::vector<cmd> list;
        for (u32 r = 0; r < 4; r++) {
            list.push_back(nand_read(p, 4 * sb + r, 0));
            list.push_back(data_out(p, 0, 512, data_bus(2048 * sb + 512 * r)));
        }
        fill(sb, 1, list);
    }
    for (u32 sb = 0; sb < 32; sb++)
        ring(sb, 0, 8);
    ASSERT_TRUE(wait_ready(32));
    for (u32 sb = 0; sb < 32; sb++) {
        auto page = pattern(sb);
        for (u32 r = 0; r < 4; r++)
            EXPECT_EQ(memcmp(data_.data() + 2048 * sb + 512 * r, page.data() + 528 * r, 512), 0)
                << sb << " " << r;
    }
}

// Executors side by side: superbuffers on one column run in doorbell order
// (each die's pages are programmed upwards, each from its own data), while
// those of other columns go on beside them.
TEST_F(engine_test, ExecutorsSideBySideKeepEachColumnsOrder)
{
    engine_.reset();
    layout_.threads = 4;
    make_engine();
    host_init();
    constexpr u32 cols = 8, pages = 3, bytes = 4 * 528;
    for (u32 sb = 0; sb < cols * pages; sb++) {
        const u32 p = cmds::pos(sb % cols, 0, 0), k = sb / cols;
        auto page = pattern(sb);
        memcpy(data_.data() + (size_t)bytes * sb, page.data(), bytes);
        fill(sb, 1, {data_in(p, 0, bytes, data_bus((size_t)bytes * sb)), program(p, 4 * k, 0, 1)});
    }
    for (u32 sb = 0; sb < cols * pages; sb++)
        ring(sb, 0, 2);
    ASSERT_TRUE(wait_ready(cols * pages));
    EXPECT_EQ(errq_ready(), 0u);
    for (u32 sb = 0; sb < cols * pages; sb++) {
        const u32 k = sb / cols;
        EXPECT_EQ(page_data(die(sb % cols, 0, 0), k / 4, k % 4), pattern(sb)) << sb;
    }
    EXPECT_EQ(engine_->counters().model_errors, 0u);
}

TEST_F(engine_test, HungOperationNeverCompletesDeadArrayCutsTheCard)
{
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = nr::hang;
    f.die = (int)die(1, 0, 2);
    nand_->add_fault(f);
    fill(8, 1, {nand_read(P, 0, RD_AREA)});
    ring(8, 0, 1);
    fill(9, 1, {nop()});
    EXPECT_EQ(run(9, 0, 1), 9u << 4 | 1); // the hung one never answers
    ASSERT_TRUE(eventually([&] { return engine_->counters().hung == 1; }));
    EXPECT_EQ(ring_ready(), 0u);

    nand_->cut_power_now();
    fill(10, 1, {nand_read(cmds::pos(0, 0, 0), 0, 0)});
    ring(10, 0, 1);
    ASSERT_TRUE(eventually([&] { return engine_->cut(); }));
    ring(9, 0, 1);
    EXPECT_FALSE(wait_ready(1, 50));
    EXPECT_EQ(engine_->counters().superbuffers, 1u);
}

TEST_F(engine_test, RefusedCommandsAreReportedNeverSilent)
{
    std::vector<u8> unmapped(64);
    struct row {
        const char *log;
        std::vector<cmd> list;
        u32 cg0, cg1;
    } rows[] = {
        {"unknown opcode", {{0x5000ull << 48 | (u64)P << 16, 0}}, 0, 1},
        {"command count beyond its group", {nop()}, 33, 0},
        {"SRAM range beyond", {data_in(P, 23760 - 4, 512, data_bus(0))}, 0, 1},
        {"slice not on this card", {data_out(cmds::pos(12, 0, 0), 0, 512, data_bus(0))}, 0, 1},
        {"DMA outside a live mapping", {data_out(P, 0, 64, 0x10)}, 0, 1},
        {"DW commit without a DW start", {dw_commit(P, 16)}, 1, 0},
        {"instruction word decodes",
         {{0x08 | (u64)P << 16 | 0x8400ull << 48, row_word(0, 2) | 0x80FF0000u}},
         0,
         1},
    };
    u32 sb = 40;
    for (auto &r : rows) {
        plat::log_capture cap;
        fill(sb, r.cg0 ? 0 : 1, r.list);
        std::vector<eqe> errs;
        u32 e = run(sb, r.cg0, r.cg1, 0, 0, &errs);
        EXPECT_EQ(sb_of(e), sb) << r.log;
        EXPECT_NE(e >> 24, 0u) << r.log;
        ASSERT_EQ(errs.size(), 1u) << r.log;
        EXPECT_EQ((errs[0].w[0] >> 21) & 7, 5u) << r.log;
        EXPECT_EQ(errs[0].w[1], E::ST_REFUSED) << r.log;
        EXPECT_TRUE(cap.contains(r.log)) << r.log;
        sb++;
    }
    EXPECT_EQ(engine_->counters().model_errors, std::size(rows));
    plat::dma_errors_clear();

    // Data in that would cross the end of the open write's SRAM block.
    fill(50, 0, {dw_start(P, 16, 24, 1)});
    run(50, 1, 0);
    fill(51, 1, {data_in(P, (24 + 29) * 132, 1056, data_bus(0))});
    std::vector<eqe> errs;
    run(51, 0, 1, 0, 0, &errs);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], E::ST_REFUSED);
    EXPECT_TRUE(log_.contains("beyond the open write's SRAM block"));
    // Logged once per kind.
    fill(52, 1, {{0x5000ull << 48 | (u64)P << 16, 0}});
    run(52, 0, 1);
    EXPECT_EQ(log_.count("unknown opcode"), 1u);
}

// Transfers of one superbuffer share the mapping found for the first, yet
// each is checked as if looked up alone: the second of a pair, against the
// mapping's direction or past its end, is refused.
TEST_F(engine_test, EachTransferOfASuperbufferIsCheckedAgainstItsMapping)
{
    std::vector<u8> host_only(1024, 0);
    const u64 m =
        dma_map_single(&card_->pdev()->dev, host_only.data(), host_only.size(), DMA_FROM_DEVICE);
    memset(sram_->at(1, 0).data(), 0x5A, 512);
    struct row {
        const char *what;
        cmd second;
    } rows[] = {
        {"a read by the card of memory only it may write", data_in(P, 132, 512, m)},
        {"a write past the mapping's end", data_out(P, 132, 512, m + 768)},
    };
    u32 sb = 60;
    for (const row &r : rows) {
        std::fill(host_only.begin(), host_only.end(), 0);
        fill(sb, 1, {data_out(P, 0, 512, m), r.second});
        std::vector<eqe> errs;
        u32 e = run(sb, 0, 2, 0, 0, &errs);
        EXPECT_NE(e >> 24, 0u) << r.what;
        ASSERT_EQ(errs.size(), 1u) << r.what;
        EXPECT_EQ(errs[0].w[1], E::ST_REFUSED) << r.what;
        EXPECT_EQ(host_only[0], 0x5A) << r.what; // the first one went through
        sb++;
    }
    EXPECT_EQ(plat::dma_errors().size(), std::size(rows));
    plat::dma_errors_clear();
    dma_unmap_single(&card_->pdev()->dev, m, host_only.size(), DMA_FROM_DEVICE);
}

// A superbuffer's record read through one mapping look-up: a group that
// lies past the end of the mapping holding the first is refused.
TEST_F(engine_test, ARecordRunningPastItsMappingIsRefused)
{
    const size_t first_group = 16 * (size_t)E::group_first[1];
    void *mem = aligned_alloc(4096, 4096);
    ASSERT_TRUE(mem);
    memset(mem, 0, 4096);
    const u64 b = dma_map_single(&card_->pdev()->dev, mem, first_group, DMA_BIDIRECTIONAL);
    writeq(b, csr_ + E::GROUP_BASE);
    const cmd n = nop();
    memcpy(mem, &n, sizeof(n));
    std::vector<eqe> errs;
    u32 e = run(0, 1, 1, 0, 0, &errs);
    EXPECT_NE(e >> 24, 0u);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], E::ST_REFUSED);
    EXPECT_TRUE(log_.contains("DMA outside a live mapping"));
    plat::dma_errors_clear();
    writeq(groups_bus_, csr_ + E::GROUP_BASE);
    dma_unmap_single(&card_->pdev()->dev, b, first_group, DMA_BIDIRECTIONAL);
    free(mem);
}

// The engine's CPU figure covers its running threads and keeps what the
// stopped ones used.
TEST_F(engine_test, CpuOfTheThreadsIsCountedWhileRunningAndAfterStop)
{
    put_page(die(1, 0, 2), 1, 2, pattern(3));
    for (u32 k = 0; k < 4; k++) {
        fill(5, 1,
             {nand_read(P, 16 + 8 + 1, RD_AREA), data_out(P, RD_AREA * 132, 512, data_bus(0))});
        EXPECT_EQ(run(5, 0, 2, 0, 0), 5u << 4 | 1);
    }
    const u64 running = engine_->counters().cpu_ns;
    EXPECT_GT(running, 0u);
    EXPECT_GE(engine_->counters().cpu_ns, running); // read again: the clocks only grow
    engine_->stop();
    const u64 stopped = engine_->counters().cpu_ns;
    EXPECT_GE(stopped, running);
    EXPECT_EQ(engine_->counters().cpu_ns, stopped); // nothing runs any more
}

// A superbuffer's early report reaches the host before its final one even
// when the final one falls due while its executor is still held on a later
// superbuffer of the same batch: the host would take a late early report
// as news of the superbuffer's next use.
TEST_F(engine_test, EarlyReportPrecedesTheFinalWhileItsBatchIsHeld)
{
    ncxcard::nand_timing t;
    t.program_ns = 1000000; // the data leaves the SRAM at once
    nand_->set_timing(t);
    const u32 row = 3 * 16 + 4, blk = 24;
    fill(40, 0, {dw_start(P, row, blk, 1)});
    EXPECT_EQ(run(40, 1, 0) >> 24, 0u);
    auto page = pattern(3);
    memcpy(data_.data(), page.data(), page.size());
    std::vector<cmd> in;
    for (u32 s = 0; s < 4; s++)
        in.push_back(data_in(P, (blk + s) * 132, 528, data_bus(528 * s)));
    fill(41, 1, in);
    EXPECT_EQ(run(41, 0, 4) >> 24, 0u);
    const u64 programs = nand_->counters().programs;

    // C holds the executor alone; A (the commit) and B then make one batch,
    // in which B waits for its SRAM area after A has run.
    fill(42, 0, {dw_commit(P, row)});
    fill(43, 1, {data_in(cmds::pos(5, 2, 0), 60 * 132, 528, data_bus(8192))});
    fill(44, 1, {data_in(cmds::pos(7, 3, 1), 60 * 132, 528, data_bus(8192))});
    std::unique_lock<std::mutex> hold_c(sram_->lock(5, 2)), hold_b(sram_->lock(7, 3));
    ring(43, 0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring(42, 1, 0, 0, 1ull << 16);
    ring(44, 0, 1);
    hold_c.unlock();
    ASSERT_TRUE(wait_ready(1));
    EXPECT_EQ(sb_of(take_entry()), 43u);
    ASSERT_TRUE(eventually([&] { return nand_->counters().programs > programs; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A's program time passes while its early report is still unposted.
    clock_.advance_ms(5);
    EXPECT_FALSE(wait_ready(1, 200)) << std::hex << peek_entry();
    hold_b.unlock();
    ASSERT_TRUE(wait_ready(3));
    std::vector<u32> got;
    for (int i = 0; i < 3; i++)
        got.push_back(take_entry() & ~1u);
    const u32 early = 42u << 4 | 1u << 17, fin = 42u << 4;
    EXPECT_EQ(got[0], early);
    EXPECT_EQ(std::count(got.begin(), got.end(), fin), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 44u << 4), 1);
}

} // namespace
} // namespace ncx_test
