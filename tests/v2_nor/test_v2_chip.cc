// The NOR chip driver's second protocol on the second-generation card:
// buffered programs, erases one block at a time, the unlock and relock of
// blocks, the operation-time listing, and the frozen card.
#include <atomic>
#include <thread>

#include "plat/panic.h"
#include "v2_nor_fixture.h"

namespace
{
using namespace v2nor_test;

class gen2_chip : public nor_on_gen2
{
  protected:
    void SetUp() override
    {
        nor_on_gen2::SetUp();
        add_card(0x40);
        ASSERT_EQ(bring_up(), 0);
        nor_->reset_counters();
    }
    nor_partition_desc *part(u32 num)
    {
        nor_partition_desc *d = nullptr;
        EXPECT_EQ(ynor_open(0, num, &d), 0);
        return d;
    }
    static constexpr u64 bb_block = 0x20000;
};

TEST_F(gen2_chip, EraseOfTwoBlocksIsRefused)
{
    nor_partition_desc *bb = part(3);
    plat::log_capture cap;
    EXPECT_EQ(v2_fns.erase(bb, 0, 2 * bb_block), -EINVAL);
    EXPECT_TRUE(cap.contains("request of erase of more than 1 erase block. Drive = a, part = bb, "
                             "absoffset 0x200000 ,len = 262144"));
    EXPECT_EQ(v2_fns.erase(bb, bb->size - bb_block, 2 * bb_block), -ENOSPC);
    EXPECT_EQ(nor_->counters().erases, 0u);
    EXPECT_EQ(nor_->counters().unlocks, 0u);
    EXPECT_EQ(v2_fns.erase(bb, bb->size - bb_block, bb_block), 0);
}

// 515 words: one commit of the full 512-word buffer, one of 3 words.
TEST_F(gen2_chip, ProgramOf1030BytesCommitsTwice)
{
    nor_partition_desc *bb = part(3);
    ASSERT_EQ(v2_fns.erase(bb, 0, bb_block), 0);
    std::vector<u8> data(1030);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 1);
    nor_->reset_counters();
    ASSERT_EQ(v2_fns.program(bb, data.data(), 2, data.size()), 0);
    EXPECT_EQ(nor_->counters().programs, 2u);
    EXPECT_EQ(nor_->counters().words, 515u);
    EXPECT_EQ(inspect(0x200002, data.size()), data);
    std::vector<u8> back(data.size());
    ASSERT_EQ(v2_fns.read(bb, back.data(), 2, back.size()), 0);
    EXPECT_EQ(back, data);
}

// Each block is unlocked by the first program or erase that meets it after
// set-up, and only then.
TEST_F(gen2_chip, FirstProgramOfABlockUnlocksIt)
{
    nor_partition_desc *bb = part(3);
    const u8 w[4] = {1, 2, 3, 4};
    ASSERT_EQ(v2_fns.program(bb, w, 0, 2), 0);
    EXPECT_EQ(nor_->counters().unlocks, 1u);
    ASSERT_EQ(v2_fns.program(bb, w, 2, 2), 0);
    ASSERT_EQ(v2_fns.erase(bb, 0, bb_block), 0);
    EXPECT_EQ(nor_->counters().unlocks, 1u);
    // A program across into the next block unlocks that one.
    ASSERT_EQ(v2_fns.program(bb, w, bb_block - 2, 4), 0);
    EXPECT_EQ(nor_->counters().unlocks, 2u);
    EXPECT_EQ(inspect(0x200000 + bb_block - 2, 4), std::vector<u8>(w, w + 4));
}

// A block locked again behind the driver's back (the card power-cycled)
// answers 0xa2: the erase is retried once after a lock and an unlock.
TEST_F(gen2_chip, EraseOfALockedBlockIsRetriedOnce)
{
    nor_partition_desc *bb = part(3);
    const u8 w[2] = {0, 0};
    ASSERT_EQ(v2_fns.erase(bb, 0, bb_block), 0);
    ASSERT_EQ(v2_fns.program(bb, w, 0, 2), 0);
    ASSERT_TRUE(nor_->lock(0x200000));
    nor_->reset_counters();
    EXPECT_EQ(v2_fns.erase(bb, 0, bb_block), 0);
    EXPECT_EQ(nor_->counters().unlocks, 1u);
    EXPECT_EQ(nor_->counters().erases, 1u);
    EXPECT_EQ(inspect(0x200000, 2), std::vector<u8>(2, 0xff));

    // The retry fails too: -1, with the registers in the log.
    ASSERT_TRUE(nor_->lock(0x200000));
    nor_->fail_erases(1);
    plat::log_capture cap;
    EXPECT_EQ(v2_fns.erase(bb, 0, bb_block), -EPERM);
    EXPECT_TRUE(cap.contains("NOR flash Programming Error. AR 0x40200000 ST 0x90"));
    EXPECT_TRUE(cap.contains("Erase of Rflash failed. Drive = a, part = bb, offset = 2097152, "
                             "len = 131072"));
    // Both statuses are reported: the locked block's, then the failure's.
    EXPECT_TRUE(cap.contains("NOR flash Programming Error. AR 0x40200000 ST 0xa2"));
    EXPECT_EQ(cap.count("NOR flash Programming Error"), 2u);
}

TEST_F(gen2_chip, RefusedProgramReturnsMinusOne)
{
    nor_partition_desc *bb = part(3);
    const u8 w[2] = {0x11, 0x22};
    nor_->fail_programs(1);
    plat::log_capture cap;
    EXPECT_EQ(v2_fns.program(bb, w, 0, 2), -EPERM);
    EXPECT_TRUE(cap.contains("Write of Rflash failed. Drive = a, part = bb, offset = 2097152, len "
                             "= 2, data = 0x2211"));
}

// "enor_optimes": per kind the completions by second, then the status
// reads and timer cycles of its waits.
TEST_F(gen2_chip, OperationTimesAreListed)
{
    nor_partition_desc *bb = part(3);
    const u8 w[4] = {1, 2, 3, 4};
    ASSERT_EQ(v2_fns.erase(bb, 0, bb_block), 0);
    ASSERT_EQ(v2_fns.program(bb, w, 0, 4), 0);
    u8 r[6];
    ASSERT_EQ(v2_fns.read(bb, r, 0, 6), 0);
    publish();
    const std::string text = "\n" + show(&part(3)->chip->card->optimes);
    auto line_of = [&](const std::string &head) {
        size_t at = text.find("\n" + head);
        if (at == std::string::npos) return std::string();
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    // The set-up's scan read too: reads are only seen to end within 1 s.
    EXPECT_EQ(line_of("Status cleared for WRITE"),
              "Status cleared for WRITE operation with in 8 secs and more: 1 0 0 0 0 0 0 0 0");
    EXPECT_EQ(line_of("Status cleared for ERASE"),
              "Status cleared for ERASE operation with in 8 secs and more: 1 0 0 0 0 0 0 0 0");
    EXPECT_EQ(line_of("Status cleared for UNLOCK"),
              "Status cleared for UNLOCK operation with in 8 secs and more: 1 0 0 0 0 0 0 0 0");
    EXPECT_EQ(line_of("Status cleared for LOCK"),
              "Status cleared for LOCK operation with in 8 secs and more: 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(line_of("LOCK status-read-counts"),
              "LOCK status-read-counts Min/Max/Total/Last: -1/0/0/0");
    EXPECT_EQ(line_of("WRITE status-read-counts"),
              "WRITE status-read-counts Min/Max/Total/Last: 1/1/1/1");
    EXPECT_NE(line_of("READ tsc Min/Max/Total/Last: "), "");
    const std::string read_line = line_of("Status cleared for READ");
    EXPECT_EQ(read_line.rfind(" 0 0 0 0 0 0 0 0"), read_line.size() - 16);
}

// A NOR that stays busy: the spin of 8 s, then 240 s of reads a
// millisecond apart, then the card freezes and the caller parks for good,
// holding the card's NOR lock.
TEST_F(gen2_chip, BusyTimeOutFreezesTheCardAndParks)
{
    ncx_test::manual_clock clock;
    struct row {
        const char *step;
        u64 min_ticks, max_ticks; // from the start to the park
    } rows[] = {// Each step waits for the thread to see the clock; a step may still
                // fall between two of its reads (before its spin starts, between
                // the spin and the reads, before a read's sleep, before the park):
                // at most four steps late, far short of the spin.
                {"Read", 24800, 25000},
                {"Erase", 24000, 24200}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.step);
        nor_partition_desc *d = part(4);
        const bool erase = std::string(r.step) == "Erase";
        if (erase) {
            ASSERT_EQ(v2_fns.erase(d, 0, d->erase_size), 0); // unlocked first
        }
        nor_->set_hang(true);
        plat::log_capture cap;
        std::atomic<int> rc{1};
        std::atomic<task_struct *> task{nullptr};
        const unsigned long start = jiffies;
        std::thread t([&] {
            task = current;
            u8 b[2];
            rc = erase ? v2_fns.erase(d, 0, d->erase_size) : v2_fns.read(d, b, 0, 2);
        });
        ASSERT_TRUE(ncx_test::advance_with(
            task, [] { return !plat::parked_threads().empty(); }, 50, 1000));
        const unsigned long took = jiffies - start;
        EXPECT_GE(took, r.min_ticks);
        EXPECT_LE(took, r.max_ticks);
        EXPECT_TRUE(cap.contains(erase ? "bto:0, sto:0, " : "bto:8000000, sto:"));
        EXPECT_TRUE(cap.contains("bcount: 240000000, scount:"));
        EXPECT_TRUE(cap.contains(std::string("Busy flag check timedout while ") + r.step +
                                 " operation to RFlash. Drive a part dieid offset 65536 pid "));
        EXPECT_TRUE(cap.contains("Capture diagnostic information using ncx-diags utility. Then, "
                                 "power cycle the machine.Drive a, put in FREEZE state due to "
                                 "RFlash operation timing out"));
        EXPECT_TRUE(cap.contains("Call Trace: (thread "));
        nor_->set_hang(false);
        plat::release_parks();
        ncx_test::join_idle(t);
        EXPECT_EQ(rc.load(), -ETIMEDOUT);
    }
}

// Power lost while an enhanced rewrite programs its new PEB: the writer
// meets a dead card (and parks, the card frozen); after a power cycle the
// scan maps the LEB to its previous copy, whole.
TEST_F(gen2_chip, CutDuringARewriteLeavesThePreviousCopy)
{
    ncx_test::manual_clock clock;
    enor_handle q = open(7);
    std::vector<u8> a(q->leb_size, 0x5a), b(q->leb_size, 0xa5);
    ASSERT_EQ(enor_write(q, a.data(), 0, a.size()), 0);
    ASSERT_EQ(q->map[0].peb, 0);
    // Eight commits of the new PEB (PEB 1) done, the ninth cut short.
    nor_->tear_program(100, 8, 0x8000, 0x10000);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = enor_write(q, b.data(), 0, b.size()); });
    ASSERT_TRUE(ncx_test::advance_until([] { return !plat::parked_threads().empty(); }, 500, 100));
    plat::release_parks();
    ncx_test::join_idle(t);
    EXPECT_EQ(rc.load(), -ETIMEDOUT);

    card_->power_off();
    card_->power_on();
    bring_down();
    ASSERT_EQ(bring_up(), 0);
    q = open(7);
    EXPECT_EQ(q->map[0].peb, 0);
    EXPECT_EQ(q->map[0].sequence, 0u);
    EXPECT_EQ(read(q, 0, q->leb_size), a);
}

} // namespace
