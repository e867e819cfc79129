// The NOR chip driver against the card's NOR registers.
#include <atomic>
#include <thread>

#include "enor_fixture.h"
#include "ynor.h"

namespace
{
using namespace enor_test;

// Works below the enor handles: tests open partitions with ynor_open and call the chip's function
// table v2_fns directly.
class chip : public enor_up
{
  protected:
    // A failed open is recorded and yields null without ending the test, so a caller that must not
    // go on has to check the pointer.
    nor_partition_desc *part(u32 num)
    {
        nor_partition_desc *d = nullptr;
        EXPECT_EQ(ynor_open(0, num, &d), 0);
        return d;
    }
};

TEST_F(chip, OpenKnowsThePartitionTable)
{
    struct row {
        u32 num;
        const char *name;
        u64 offset, size, erase;
    } rows[] = {
        {0, "v2_image", 0x3C00000, 0x2100000, 0x20000},
        {1, "v2_secondary_image", 0x5E00000, 0x2100000, 0x20000},
        {2, "pecounts", 0x900000, 0x800000, 0x80000},
        {3, "bb", 0x300000, 0x600000, 0x80000},
        {4, "dieid", 0x100000, 0x80000, 0x80000},
        {6, "serial_info", 0x180000, 0x80000, 0x80000},
        {7, "qformat", 0, 0x100000, 0x80000},
        {8, "diags", 0x200000, 0x100000, 0x80000},
        {10, "oem_info", 0x3C00000, 0x80000, 0x80000},
        {11, "option_rom", 0x2000000, 0x400000, 0x80000},
    };
    for (const row &r : rows) {
        nor_partition_desc *d = part(r.num);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(d->offset, r.offset);
        EXPECT_EQ(d->size, r.size);
        EXPECT_EQ(d->erase_size, r.erase);
        ynor_part_params pp;
        ASSERT_EQ(ynor_get_params(d, &pp), 0);
        EXPECT_EQ(pp.fns, &v2_fns);
        EXPECT_EQ(pp.write_unit, 2u);
    }
    nor_partition_desc *d = nullptr;
    // 5 and 9 are within the valid numbers but have no partition here, hence -ENODEV; partition 12
    // and card 24 are out of range, hence -EINVAL. None of these failures may touch the output
    // pointer.
    EXPECT_EQ(ynor_open(0, 5, &d), -ENODEV);
    EXPECT_EQ(ynor_open(0, 9, &d), -ENODEV);
    EXPECT_EQ(ynor_open(0, 12, &d), -EINVAL);
    EXPECT_EQ(ynor_open(24, 0, &d), -EINVAL);
    EXPECT_EQ(d, nullptr);
    EXPECT_STREQ(ynor_get_name(0), "a");
}

TEST_F(chip, RangeChecksAtTheEndOfAPartition)
{
    nor_partition_desc *d = part(4);
    u8 buf[4];
    EXPECT_EQ(v2_fns.read(d, buf, d->size - 2, 2), 0);
    plat::log_capture cap;
    // The first byte is inside the partition and the second is not. The message gives the absolute
    // byte: 0x100000 + 0x7ffff = 0x17ffff.
    EXPECT_EQ(v2_fns.read(d, buf, d->size - 1, 2), -ENOSPC);
    EXPECT_TRUE(cap.contains("request to access a offset beyond the partiton. Drive = a, part = "
                             "dieid, absoffset 0x17ffff"));
    EXPECT_EQ(v2_fns.program(d, buf, d->size, 2), -ENOSPC);
    // Two blocks also break the one-block rule tested below, so -ENOSPC shows that the range check
    // comes first.
    EXPECT_EQ(v2_fns.erase(d, d->size - peb, 2 * peb), -ENOSPC);

    // One erase block at a time: the last one of the partition is fine.
    nor_partition_desc *bb = part(3);
    EXPECT_EQ(v2_fns.erase(bb, 0, 2 * peb), -EINVAL);
    EXPECT_EQ(v2_fns.erase(bb, bb->size - peb, peb), 0);
}

TEST_F(chip, BufferedProgramBatchesOf1024WordsFromTheFirstWord)
{
    nor_partition_desc *d = part(3);
    struct row {
        // Batches are counted from the first word of the call: 2050 words make 1024, 1024 and 2.
        // They ignore erase block borders, so 1024 words from peb - 2 put one word in the first
        // block and 1023 in the next, yet take one program.
        u64 off, words, programs;
    } rows[] = {
        {0, 2050, 3}, // after words 1024 and 2048 and at the last
        {4096, 1, 1},
        {peb - 2, 1024, 1}, // crosses into the next erase block
        {8192, 1024, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.off);
        std::vector<u8> data(r.words * 2);
        // The row at 4096 rewrites a word that the first row programmed; the pattern gives bytes 0
        // and 7 there both times, so the rewrite needs no erase in between.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (u8)(i * 7 + r.off);
        nor_->reset_counters();
        // This count is not reset for each row, so the difference is compared; it equals the word
        // count when no word is loaded twice.
        u64 loads = ncxcard::gen3_nor_data_loads(*card_);
        ASSERT_EQ(v2_fns.program(d, data.data(), r.off, data.size()), 0);
        EXPECT_EQ(nor_->counters().programs, r.programs);
        EXPECT_EQ(nor_->counters().words, r.words);
        EXPECT_EQ(ncxcard::gen3_nor_data_loads(*card_) - loads, r.words);
        std::vector<u8> back(data.size());
        // Looks at the chip's contents directly, so a fault in the driver's read path cannot mask
        // a bad write.
        nor_->inspect(bb_at + r.off, back.data(), back.size());
        EXPECT_EQ(back, data);
    }
}

TEST_F(chip, UnlockOncePerEraseBlockPerBringUp)
{
    nor_partition_desc *d = part(3);
    nor_->reset_counters();
    ASSERT_EQ(v2_fns.erase(d, 0, peb), 0);
    ASSERT_EQ(v2_fns.erase(d, 0, peb), 0);
    // The first erase unlocks the block and the second finds it already unlocked.
    EXPECT_EQ(nor_->counters().unlocks, 1u);
    u8 w[2] = {1, 2};
    ASSERT_EQ(v2_fns.program(d, w, 10, 2), 0); // same block: already unlocked
    ASSERT_EQ(v2_fns.erase(d, peb, peb), 0);
    EXPECT_EQ(nor_->counters().unlocks, 2u);

    // A new bring-up starts with every flag clear.
    bring_down();
    ASSERT_EQ(bring_up(), 0);
    d = part(3);
    ASSERT_EQ(v2_fns.erase(d, 0, peb), 0);
    // The counters were not reset, so this is the two earlier unlocks plus one for a block that
    // had been unlocked before the bring-down.
    EXPECT_EQ(nor_->counters().unlocks, 3u);
}

TEST_F(chip, RefusedProgramOrEraseStatusIsMinusOne)
{
    nor_partition_desc *d = part(3);
    u8 data[8] = {};
    nor_->fail_programs();
    plat::log_capture cap;
    EXPECT_EQ(v2_fns.program(d, data, 0, sizeof(data)), -EPERM);
    EXPECT_TRUE(cap.contains("Programming Error. Error = 0x80"));
    EXPECT_TRUE(cap.contains("Write of Rflash failed. Drive = a, part = bb"));
    nor_->fail_erases();
    EXPECT_EQ(v2_fns.erase(d, 0, peb), -EPERM);
    EXPECT_TRUE(cap.contains("Erase of Rflash failed. Drive = a, part = bb"));
}

TEST_F(chip, WordProgramUnlocksAndReportsARefusedWord)
{
    nor_partition_desc *d = part(3);
    u8 data[4] = {0x0f, 0x00, 0xf0, 0x00};
    nor_->reset_counters();
    ASSERT_EQ(v2_fns.nonbuf_program(d, data, 2 * peb, 4), 0);
    // Two words cost two programs, where the buffered path would batch them into one; the unlock
    // still happens once for the block.
    EXPECT_EQ(nor_->counters().programs, 2u);
    EXPECT_EQ(nor_->counters().unlocks, 1u);
    u8 back[4];
    nor_->inspect(bb_at + 2 * peb, back, 4);
    EXPECT_EQ(memcmp(back, data, 4), 0);

    nor_->fail_programs(1, 1);
    EXPECT_EQ(v2_fns.nonbuf_program(d, data, 0, 4), -EPERM);

    // The hardware table is never written word by word.
    nor_partition_desc *img = part(0);
    EXPECT_EQ(v2_fns.nonbuf_program(img, data, 0, 2), -ENOSYS);
}

// A NOR operation that never ends freezes the card: the thread parks for
// good holding the card's NOR lock, and no other NOR access gets through.
TEST_F(chip, BusyThatNeverClearsFreezesHoldingTheNorLock)
{
    // Two different partitions, to show that the lock covers the card and not just the partition
    // being read.
    nor_partition_desc *d = part(4), *other = part(6);
    nor_->set_hang(true);
    plat::log_capture cap;
    std::atomic<int> rc{1}, rc2{1};
    // The read needs its own thread because it parks there until release_parks lets it go; a 1
    // left in rc means it has not returned.
    std::thread t([&] {
        u8 b[2];
        rc = v2_fns.read(d, b, 0, 2);
    });
    ASSERT_TRUE(ncx_test::advance_until([] { return !plat::parked_threads().empty(); }, 100));
    // The offset in the message is a word address: dieid starts at byte 0x100000, which is word
    // 0x80000 = 524288.
    EXPECT_TRUE(cap.contains("Busy flag check timedout while Read operation to RFlash. Drive a "
                             "part dieid offset 524288"));
    EXPECT_TRUE(cap.contains("CRITICAL. The card is in frozen state"));
    EXPECT_TRUE(cap.contains("Call Trace: (thread "));
    // The chip works again before the second read starts, so the held lock is what keeps that read
    // waiting.
    nor_->set_hang(false);
    std::thread t2([&] {
        u8 b[2];
        rc2 = v2_fns.read(other, b, 0, 2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rc2.load(), 1); // waits for the NOR lock
    // Lets the parked read return -ETIMEDOUT and give up the lock, after which the second read
    // completes.
    plat::release_parks();
    t.join();
    t2.join();
    EXPECT_EQ(rc.load(), -ETIMEDOUT);
    EXPECT_EQ(rc2.load(), 0);
}

TEST_F(chip, CardAnsweringAllOnesFreezesAtOnce)
{
    struct row {
        const char *step;
        bool erase;
    } rows[] = {{"Write", false}, {"Erase", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.step);
        nor_partition_desc *d = part(3);
        // Unlock first, so that the dead chip meets the step itself.
        ASSERT_EQ(v2_fns.erase(d, 0, peb), 0);
        nor_->set_dead(true);
        plat::log_capture cap;
        std::atomic<int> rc{1};
        std::thread t([&] {
            u8 b[2] = {};
            rc = r.erase ? v2_fns.erase(d, 0, peb) : v2_fns.program(d, b, 0, 2);
        });
        ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
        // The count of 1 shows that the all-ones answer is acted on at its first occurrence.
        EXPECT_TRUE(cap.contains("GW returned all FFs. counter:1"));
        EXPECT_TRUE(cap.contains(std::string("Busy flag check timedout while ") + r.step));
        plat::release_parks();
        t.join();
        EXPECT_EQ(rc.load(), -ETIMEDOUT);
        nor_->set_dead(false);
    }
}

TEST_F(chip, EraseThatNeverEndsFreezesAfter600Ticks)
{
    nor_partition_desc *d = part(3);
    ncxcard::nor_timing t;
    // About 292 years in nanoseconds, so the erase cannot finish before the driver gives up.
    t.erase_ns = ~0ull / 2;
    nor_->set_timing(t);
    // Taken before the thread starts, so the whole wait is counted; unsigned subtraction keeps the
    // difference right even if jiffies wraps.
    unsigned long start = jiffies;
    std::atomic<int> rc{1};
    std::thread th([&] { rc = v2_fns.erase(d, 0, peb); });
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    EXPECT_GE(jiffies - start, 600u); // the 1 ms sleeps moved the clock
    plat::release_parks();
    th.join();
    EXPECT_EQ(rc.load(), -ETIMEDOUT);
}

} // namespace
