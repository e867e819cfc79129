// The NOR partition layer: requests, enhanced partitions and their recovery,
// the callback registry and the statistics registers.
#include <atomic>
#include <thread>

#include "enor_fixture.h"

namespace
{
using namespace enor_test;

// Twelve partition numbers (0 to 11) and 24 device numbers are in range. A number in range with
// nothing behind it gives -ENODEV, and one past the range gives -EINVAL.
TEST_F(enor_up, OpenAndParameters)
{
    enor_handle h = nullptr;
    plat::log_capture cap;
    EXPECT_EQ(enor_open(0, 5, &h), -ENODEV);
    EXPECT_EQ(enor_open(0, 9, &h), -ENODEV);
    // Checked before the -EINVAL calls, so an empty log shows that asking for an absent partition
    // is answered quietly.
    EXPECT_TRUE(cap.texts().empty());
    EXPECT_EQ(enor_open(0, 12, &h), -EINVAL);
    EXPECT_EQ(enor_open(24, 0, &h), -EINVAL);
    EXPECT_EQ(enor_open(1, 0, &h), -ENODEV); // no such card
    // A failed open leaves the caller's handle as it was.
    EXPECT_EQ(h, nullptr);

    // Capability 1 marks the enhanced partitions. Their LEB is a PEB less the 40-byte trailer, and
    // one PEB is held back as a spare, so the two PEBs of a-qformat give one usable LEB. The
    // others use the plain erase block as their LEB: 0x600000 for a-bb is 12 blocks of 512 KiB.
    struct row {
        u32 part;
        const char *name;
        u64 capmask, leb_size, usable;
    } rows[] = {
        {7, "a-qformat", 1, leb, leb},
        {2, "a-pecounts", 1, leb, 15 * leb},
        {3, "a-bb", 0, peb, 0x600000},
        {0, "a-v2_image", 0, 0x20000, 0x2100000},
    };
    for (const row &r : rows) {
        enor_part_params pp;
        ASSERT_EQ(enor_getparams(open(r.part), &pp), 0);
        EXPECT_STREQ(pp.name, r.name);
        EXPECT_EQ(pp.capmask, r.capmask);
        EXPECT_EQ(pp.leb_size, r.leb_size);
        EXPECT_EQ(pp.usable, r.usable);
        EXPECT_EQ(pp.read_unit, 2u);
        EXPECT_EQ(pp.write_unit, 2u);
    }
}

TEST_F(enor_up, RequestValidation)
{
    enor_handle bb = open(3), q = open(7), img = open(0);
    u8 buf[8] = {};
    // Requests of every kind share one table. The qformat read starts at leb - 2 and asks for 4
    // bytes, so it ends 2 bytes past the single LEB. An erase must cover exactly one block, which
    // is why both 2 bytes and 2 * peb are refused.
    struct row {
        const char *what;
        // Lambdas without captures convert to this plain pointer type, which lets an erase, having
        // no buffer, sit beside reads and writes.
        int (*op)(enor_handle, u8 *, u64, u64);
        enor_handle h;
        u64 off, len;
        int want;
    } rows[] = {
        {"odd offset", [](enor_handle h, u8 *b, u64 o, u64 l) { return enor_write(h, b, o, l); },
         bb, 1, 2, -EINVAL},
        {"odd length", [](enor_handle h, u8 *b, u64 o, u64 l) { return enor_write(h, b, o, l); },
         bb, 0, 3, -EINVAL},
        {"read past the end",
         [](enor_handle h, u8 *b, u64 o, u64 l) { return enor_read(h, b, o, l); }, q, leb - 2, 4,
         -EINVAL},
        {"read odd offset",
         [](enor_handle h, u8 *b, u64 o, u64 l) { return enor_read(h, b, o, l); }, bb, 0x600000 - 1,
         2, -EINVAL},
        {"erase part of a block",
         [](enor_handle h, u8 *, u64 o, u64 l) { return enor_erase(h, o, l); }, bb, 0, 2, -EINVAL},
        {"erase two blocks", [](enor_handle h, u8 *, u64 o, u64 l) { return enor_erase(h, o, l); },
         bb, 0, 2 * peb, -EINVAL},
        {"erase an enhanced partition",
         [](enor_handle h, u8 *, u64 o, u64 l) { return enor_erase(h, o, l); }, q, 0, leb, -ENOSYS},
        {"non-buffered write on enhanced",
         [](enor_handle h, u8 *b, u64 o, u64 l) { return enor_nonbuf_write(h, b, o, l); }, q, 0, 2,
         -ENOSYS},
        {"write a write-disabled partition",
         [](enor_handle h, u8 *b, u64 o, u64 l) { return enor_write(h, b, o, l); }, img, 0, 2,
         -EPERM},
        {"erase a write-disabled partition",
         [](enor_handle h, u8 *, u64 o, u64 l) { return enor_erase(h, o, l); }, img, 0, 0x20000,
         -EPERM},
        {"erase the last block",
         [](enor_handle h, u8 *, u64 o, u64 l) { return enor_erase(h, o, l); }, bb, 0x600000 - peb,
         peb, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // This has to be a copy. The counters add up across rows that share a handle, so each row
        // is judged by the difference, while s below refers to the live values.
        enor_part_stats before = r.h->stats;
        EXPECT_EQ(r.op(r.h, buf, r.off, r.len), r.want);
        const enor_part_stats &s = r.h->stats;
        u32 ops = s.read_ops + s.write_ops + s.erase_ops - before.read_ops - before.write_ops -
                  before.erase_ops;
        u32 errs = s.read_errs + s.write_errs + s.erase_errs - before.read_errs -
                   before.write_errs - before.erase_errs;
        // A write-disabled partition refuses before anything is counted.
        EXPECT_EQ(ops, r.want == -EPERM ? 0u : 1u);
        // A refused request still counts as an operation, and as an error too. That includes
        // -ENOSYS, so only success and -EPERM leave the error count alone.
        EXPECT_EQ(errs, r.want == 0 || r.want == -EPERM ? 0u : 1u);
    }
}

TEST_F(enor_up, WriteEnableIsSetThroughIoctl)
{
    enor_handle rom = open(11);
    // The fields are command, version and value. This request has a wrong version, and the next
    // has a right version with an unknown command.
    enor_ioctl_req req{ENOR_IOCTL_SET_OPTIONS, 2, ENOR_OPT_WRITE_ENABLED};
    EXPECT_EQ(enor_ioctl(rom, &req), -EINVAL);
    req = {7, ENOR_IOCTL_VERSION, ENOR_OPT_WRITE_ENABLED};
    EXPECT_EQ(enor_ioctl(rom, &req), -EINVAL);
    u8 w[2] = {0x12, 0x34};
    // Still refused, so neither rejected ioctl changed the option.
    EXPECT_EQ(enor_erase(rom, 0, peb), -EPERM);
    req = {ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, ENOR_OPT_WRITE_ENABLED};
    ASSERT_EQ(enor_ioctl(rom, &req), 0);
    // The erase comes first because programming NOR can only turn 1 bits into 0; the two bytes
    // read back exactly only from an erased block.
    EXPECT_EQ(enor_erase(rom, 0, peb), 0);
    EXPECT_EQ(enor_write(rom, w, 0, 2), 0);
    EXPECT_EQ(read(rom, 0, 2), (std::vector<u8>{0x12, 0x34}));
    // Command and version stay as set above, so only the value changes: zero takes the
    // write-enable option away again.
    req.value = 0;
    ASSERT_EQ(enor_ioctl(rom, &req), 0);
    EXPECT_EQ(enor_write(rom, w, 0, 2), -EPERM);
}

TEST_F(enor_up, WritesReachingAWriteDisabledPartitionAreRefused)
{
    // oem_info (write-enabled) lies on the first blocks of v2_image.
    enor_handle oem = open(10), img = open(0);
    u8 w[2] = {0x5A, 0xA5};
    // Blanks the shared block beneath the layer. The 0xFF check below then proves that no refused
    // write got through, and the later permitted write needs no erase of its own.
    nor_->erase_raw(0x3C00000, 0x80000);
    EXPECT_EQ(enor_write(oem, w, 0, 2), -EPERM);
    EXPECT_EQ(enor_nonbuf_write(oem, w, 0x100, 2), -EPERM);
    EXPECT_EQ(enor_erase(oem, 0, peb), -EPERM);
    // The overlap refusal, like the partition's own write-disable, comes before any counting.
    EXPECT_EQ(oem->stats.write_ops + oem->stats.erase_ops, 0u);
    u8 raw[2];
    nor_->inspect(0x3C00000, raw, 2);
    EXPECT_EQ(raw[0], 0xFF);

    enor_ioctl_req req{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, ENOR_OPT_WRITE_ENABLED};
    // Only v2_image's option changes here, yet it is oem_info that becomes writable: the check
    // looks at the current option of the partition being overlapped.
    ASSERT_EQ(enor_ioctl(img, &req), 0);
    EXPECT_EQ(enor_write(oem, w, 0, 2), 0);
    // Both partitions start at the same NOR address, so offset 0 of one is offset 0 of the other.
    EXPECT_EQ(read(img, 0, 2), (std::vector<u8>{0x5A, 0xA5}));
    // Write-disables v2_image again, so that the last write succeeds because a-bb does not overlap
    // it and not because the option was left on.
    req.value = 0;
    ASSERT_EQ(enor_ioctl(img, &req), 0);
    // Partitions that share nothing with a write-disabled one write as before.
    EXPECT_EQ(enor_write(open(3), w, 0, 2), 0);
}

TEST_F(enor_up, NormalPartitionIsAWindowOntoItsRange)
{
    enor_handle bb = open(3);
    std::vector<u8> data(64);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(0x40 + i);
    ASSERT_EQ(enor_erase(bb, peb, peb), 0);
    ASSERT_EQ(enor_write(bb, data.data(), peb + 100, data.size()), 0);
    std::vector<u8> raw(data.size());
    // Looks at the chip directly: partition base plus offset, 0x300000 + 0x80000 + 100 = 0x380064.
    // There is no translation and no trailer in between.
    nor_->inspect(bb_at + peb + 100, raw.data(), raw.size());
    EXPECT_EQ(raw, data);
    EXPECT_EQ(read(bb, peb + 100, data.size()), data);
    EXPECT_EQ(bb->stats.write_bytes, data.size());
    EXPECT_EQ(bb->stats.erase_bytes, peb);
}

TEST_F(enor_up, NeverWrittenEnhancedPartitionReadsZeros)
{
    // An unmapped LEB has no PEB to read, so the layer supplies zeros and not the 0xFF of erased
    // flash.
    EXPECT_EQ(read(open(7), 0, 64), std::vector<u8>(64, 0));
    // Starts 8 bytes before the end of LEB 2, so 8 bytes come from each of two unmapped LEBs.
    EXPECT_EQ(read(open(2), 3 * leb - 8, 16), std::vector<u8>(16, 0));
}

TEST_F(enor_up, WriteAcrossTwoLebsRewritesEachOntoASparePeb)
{
    enor_handle pe = open(2);
    std::vector<u8> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 524240 is leb - 8, so bytes 1 to 8 end LEB 0 while 9 and 10 begin LEB 1. Each part is
    // smaller than its LEB, and so each costs a read-modify-write and an erase of a spare.
    ASSERT_EQ(enor_write(pe, data.data(), 524240, data.size()), 0);
    EXPECT_EQ(pe->stats.rmw, 2u);
    EXPECT_EQ(pe->stats.enh_erases, 2u);
    // Spares are handed out in PEB order on a blank partition. A LEB's first copy has sequence 0.
    EXPECT_EQ(pe->map[0].peb, 0);
    EXPECT_EQ(pe->map[1].peb, 1);
    EXPECT_EQ(pe->map[0].sequence, 0u);
    EXPECT_EQ(pe->next_spare, 2u);
    // The read starts 4 bytes before the data, so the 16 bytes are 4 zeros, the 10 written bytes
    // and 2 more zeros.
    std::vector<u8> want(16, 0);
    std::copy(data.begin(), data.end(), want.begin() + 4);
    EXPECT_EQ(read(pe, 524236, 16), want);

    // The stored form: data then a trailer at the end of the PEB.
    enor_trailer t;
    // LEB 1 landed on PEB 1, and its trailer follows that PEB's data, at peb + leb from the start
    // of the partition.
    nor_->inspect(pecounts_at + peb + leb, &t, sizeof(t));
    EXPECT_EQ(t.magic, ENOR_TRAILER_MAGIC);
    EXPECT_EQ(t.format, 3u);
    EXPECT_EQ(t.leb, 1u);
    // The trailer's own CRC covers its first 32 bytes, which leaves out the CRC field and the
    // magic.
    EXPECT_EQ(t.trailer_crc, crc32_le(0, &t, 32));
    // The data CRC covers the whole LEB and not just the bytes written. The rest is zeros because
    // the LEB was unmapped when it was merged.
    std::vector<u8> l1(leb, 0);
    l1[0] = 9;
    l1[1] = 10;
    EXPECT_EQ(t.data_crc, crc32_le(0, l1.data(), leb));
}

TEST_F(enor_up, TwoPebPartitionAlternatesAndCountsSequences)
{
    enor_handle q = open(7);
    std::vector<u8> rec(leb);
    // With one LEB on two PEBs, every write goes to the PEB not in use: PEB 0, 1, 0 with sequences
    // 0, 1, 2.
    for (u32 i = 0; i < 3; i++) {
        memset(rec.data(), (int)(0x10 + i), rec.size());
        ASSERT_EQ(enor_write(q, rec.data(), 0, rec.size()), 0);
        EXPECT_EQ(q->map[0].peb, (s32)(i % 2));
        EXPECT_EQ(q->map[0].sequence, i);
    }
    EXPECT_EQ(q->stats.rmw, 0u); // whole-LEB writes read nothing back

    // A new bring-up finds the newest copy again.
    bring_down();
    // The map is rebuilt from the trailers: PEB 0 holds sequence 2 and PEB 1 holds sequence 1, so
    // PEB 0 wins and PEB 1 becomes the spare.
    ASSERT_EQ(bring_up(), 0);
    q = open(7);
    EXPECT_EQ(q->map[0].peb, 0);
    EXPECT_EQ(q->map[0].sequence, 2u);
    EXPECT_EQ(q->spare[1], 1u);
    u8 head[2];
    nor_->inspect(qformat_at, head, 2);
    // 0x12 is the fill of the third pass, so PEB 0 was erased and reprogrammed over the 0x10 of
    // the first.
    EXPECT_EQ(head[1], 0x12);
}

// Set-up that runs out of memory undoes itself and reports what it missed.
TEST_F(enor_card, AllocationFailuresAtBringUp)
{
    // skip is how many calls of that allocator succeed before one fails, so each row stops the
    // set-up at a different depth.
    struct row {
        const char *point;
        int skip;
        const char *line;
    } rows[] = {
        {"kmalloc", 0, "Failed to allocated mem 108 bytes while initing 0 partition 0."},
        {"kmalloc", 3, "Failed to allocated mem 10 bytes while initing 0 partition 1."},
        {"mempool_alloc", 0, "Component tmp_buf size 524288."},
        {"kmalloc", 10, "Component l2p size 120."},
        {"kmalloc", 11, "Component peb_info size 64."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        plat::fault_arm(r.point, 1, r.skip);
        plat::log_capture cap;
        EXPECT_EQ(bring_up(), -ENOMEM);
        EXPECT_TRUE(cap.contains(r.line));
        plat::fault_clear();
        // A full bring-up straight after the failure shows that the undo left nothing in the way.
        ASSERT_EQ(bring_up(), 0);
        bring_down();
    }
}

// Copies found at bring-up, as the scan must judge them.
TEST_F(enor_card, ScanKeepsTheNewestValidCopy)
{
    // Both copies sit on the two PEBs of qformat, which has only LEB 0. That is why a copy
    // claiming LEB 1 is ignored despite its sequence 9. A copy without a trailer has no sequence
    // at all, so the torn one cannot win.
    struct row {
        const char *what;
        leb_copy peb0, peb1;
        int leb0_peb; // -1: unmapped
        // An unmapped LEB carries a sequence of all ones, and its data reads as zeros whatever the
        // PEBs hold.
        u32 seq;
        u8 reads; // the data LEB 0 reads back
        bool read_back;
    } rows[] = {
        {"higher sequence wins", {0, 4, 0xa0}, {0, 5, 0xa1}, 1, 5, 0xa1, false},
        {"higher sequence wins, lower PEB", {0, 7, 0xa0}, {0, 5, 0xa1}, 0, 7, 0xa0, false},
        {"equal sequences: the lower PEB", {0, 3, 0xa0}, {0, 3, 0xa1}, 0, 3, 0xa0, true},
        {"torn before its trailer",
         {0, 3, 0xa0},
         {0, 4, 0xa1, false, false, true},
         0,
         3,
         0xa0,
         false},
        {"LEB number out of range", {0, 3, 0xa0}, {1, 9, 0xa1}, 0, 3, 0xa0, false},
        {"nothing valid",
         {0, 3, 0xa0, false, false, true},
         {0, 0, 0, false, false, true},
         -1,
         ~0u,
         0,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Both PEBs are loaded whole, so nothing from the previous row remains. It must happen
        // before the bring-up, which does the scan.
        put_copy(*nor_, qformat_at, 0, r.peb0);
        put_copy(*nor_, qformat_at, 1, r.peb1);
        ASSERT_EQ(bring_up(), 0);
        enor_handle q = open(7);
        EXPECT_EQ(q->map[0].peb, r.leb0_peb);
        EXPECT_EQ(q->map[0].sequence, r.seq);
        // A PEB is spare exactly when no LEB maps to it; with leb0_peb at -1 both are.
        for (int b = 0; b < 2; b++)
            EXPECT_EQ(q->spare[b] != 0, b != r.leb0_peb) << b;
        if (r.read_back) {
            EXPECT_EQ(read(q, 100, 4), std::vector<u8>(4, r.reads));
        }
        bring_down();
    }
}

TEST_F(enor_card, TrailerWithValidMagicAndBadCrcFailsTheBringUp)
{
    // The magic is right and only the trailer's CRC is off by one bit. A missing trailer is passed
    // over as a torn write, but this one stops the bring-up.
    put_copy(*nor_, diags_at, 1, {0, 3, 0x55, false, true});
    plat::log_capture cap;
    EXPECT_EQ(bring_up(), -ENODATA);
    EXPECT_TRUE(cap.contains("ENOR L2P prepare failed due to CRC error on PEB 1 Device 0 Part 8"));
    enor_handle h;
    // The damage is in partition 8, yet partition 7 cannot be opened either: one failed scan keeps
    // the whole device from becoming ready.
    EXPECT_EQ(enor_open(0, 7, &h), -ENODEV); // the device is not ready
    // Nothing stays behind: a repaired NOR comes up.
    nor_->erase_raw(diags_at + peb, peb);
    EXPECT_EQ(bring_up(), 0);
}

TEST_F(enor_card, DamagedDataIsRefusedUntilTheLebIsRewrittenWhole)
{
    // Only the data CRC is wrong. The scan accepts the copy on its trailer alone, so the damage
    // shows up when the data is read.
    put_copy(*nor_, qformat_at, 0, {0, 1, 0x33, true});
    ASSERT_EQ(bring_up(), 0);
    enor_handle q = open(7);
    u8 small[4] = {};
    read(q, 0, 4, -ENODATA);
    // A partial write has to read the old copy to merge with it, and fails there. Otherwise the
    // damaged bytes would be stored again under a fresh, valid CRC.
    EXPECT_EQ(enor_write(q, small, 0, 4), -ENODATA);
    EXPECT_EQ(q->map[0].peb, 0);
    std::vector<u8> rec(leb, 0x44);
    // A whole-LEB write needs nothing from the old copy, so it is the way out of the damaged
    // state.
    ASSERT_EQ(enor_write(q, rec.data(), 0, rec.size()), 0);
    EXPECT_EQ(q->map[0].peb, 1);
}

TEST_F(enor_card, FailedUpdateKeepsTheOldCopy)
{
    put_copy(*nor_, qformat_at, 0, {0, 6, 0x61});
    ASSERT_EQ(bring_up(), 0);
    enor_handle q = open(7);
    u8 w[2] = {9, 9};
    // The failing range is PEB 1 alone, the spare that the update must go to.
    nor_->fail_programs(1, 0, qformat_at + peb, qformat_at + 2 * peb);
    EXPECT_EQ(enor_write(q, w, 0, 2), -EPERM);
    EXPECT_EQ(q->map[0].peb, 0);
    // The failed target goes back to being a spare. It is the partition's only one, so losing it
    // would leave no room for another update.
    EXPECT_EQ(q->spare[1], 1u);
    // The second attempt fails one step earlier, while erasing the spare.
    nor_->fail_erases(1);
    EXPECT_EQ(enor_write(q, w, 0, 2), -EPERM);
    EXPECT_EQ(q->map[0].peb, 0);
    EXPECT_EQ(q->stats.write_errs, 2u);
    // The sequence moved on with each attempt; the next copy is newer still.
    ASSERT_EQ(enor_write(q, w, 0, 2), 0);
    // The stored copy had sequence 6; the two failed attempts used up 7 and 8, so this one gets 9.
    EXPECT_EQ(q->map[0].sequence, 9u);
    EXPECT_EQ(read(q, 0, 4), (std::vector<u8>{9, 9, 0x61, 0x61}));
}

// ---- the callback registry
struct calls {
    // Device and partition of each call, in order of arrival.
    std::vector<std::pair<u32, u32>> inits, cleanups;
    int cleanup_rc = 0;
};
// Set by the fixture so that the callbacks, being plain functions, can reach the running test's
// record.
calls *seen;
int cb_init(u32 dev, u32 part, void *data)
{
    // The pointer given at registration must come back unchanged.
    EXPECT_EQ(data, seen);
    seen->inits.emplace_back(dev, part);
    return 0;
}
int cb_cleanup(u32 dev, u32 part, void *)
{
    seen->cleanups.emplace_back(dev, part);
    // A nonzero value here makes enor_cleanup fail with that value.
    return seen->cleanup_rc;
}

class registry : public enor_card
{
  protected:
    void SetUp() override
    {
        enor_card::SetUp();
        seen = &calls_;
    }
    // The order matters. The result is reset and the pair unregistered before the base class
    // brings the device down, so no callback can refuse that. The unregister result is ignored
    // because a test may have unregistered already.
    void TearDown() override
    {
        calls_.cleanup_rc = 0;
        enor_unregister_cb(cb_init, cb_cleanup);
        enor_card::TearDown();
        seen = nullptr;
    }
    calls calls_;
    // Ascending, without 5 and 9, the two numbers that cannot be opened on this card.
    const std::vector<std::pair<u32, u32>> all_parts = {{0, 0}, {0, 1}, {0, 2}, {0, 3},  {0, 4},
                                                        {0, 6}, {0, 7}, {0, 8}, {0, 10}, {0, 11}};
};

TEST_F(registry, RegisteringWhileReadyAnnouncesEveryPresentPartition)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(enor_register_cb(cb_init, cb_cleanup, &calls_), 0);
    EXPECT_EQ(calls_.inits, all_parts);
    EXPECT_EQ(enor_register_cb(cb_init, cb_cleanup, &calls_), -EEXIST);
    EXPECT_EQ(enor_register_cb(nullptr, cb_cleanup, &calls_), -EINVAL);
    // Neither the duplicate nor the invalid registration announced the partitions a second time.
    EXPECT_EQ(calls_.inits.size(), all_parts.size());

    bring_down();
    // Cleanup is announced once for the whole device, with -1 as the partition, unlike the one
    // call per partition at init.
    EXPECT_EQ(calls_.cleanups, (std::vector<std::pair<u32, u32>>{{0, (u32)-1}}));
}

TEST_F(registry, RegisteredFirstHearsOfTheDeviceWhenItComesUp)
{
    ASSERT_EQ(enor_register_cb(cb_init, cb_cleanup, &calls_), 0);
    EXPECT_TRUE(calls_.inits.empty());
    ASSERT_EQ(bring_up(), 0);
    EXPECT_EQ(calls_.inits, all_parts);
    // Unregistering calls nothing and needs the same pair.
    EXPECT_EQ(enor_unregister_cb(cb_init, nullptr), -EINVAL);
    EXPECT_EQ(enor_unregister_cb(cb_init, cb_cleanup), 0);
    bring_down();
    EXPECT_TRUE(calls_.cleanups.empty());
}

TEST_F(registry, RefusingCleanupLeavesTheDeviceReady)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(enor_register_cb(cb_init, cb_cleanup, &calls_), 0);
    calls_.cleanup_rc = -EBUSY;
    // Called directly, since bring_down() expects success and would mark the device as down.
    EXPECT_EQ(enor_cleanup(0, pdev_), -EBUSY);
    enor_handle h;
    EXPECT_EQ(enor_open(0, 7, &h), 0);
    calls_.cleanup_rc = 0;
}

// ---- registers
TEST_F(enor_up, StatisticsRegistersShowAndClear)
{
    ncxcommon::debugctrl *f = nullptr;
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("enortest", 19, -1, 0, &f, FMM_REVISION, nullptr),
              0);
    ASSERT_EQ(enor_init_stats(0, f), 0);
    EXPECT_EQ(enor_init_stats(1, f), -EINVAL);
    enor_device *d = open(7)->dev;
    EXPECT_STREQ(d->regs[0].name, "enor_info");
    EXPECT_STREQ(d->regs[1].name, "enor_stats");
    EXPECT_STREQ(d->regs[2].name, "enor_map");

    std::string info = show(&d->regs[0]);
    EXPECT_TRUE(info.starts_with("ENOR Device ID = 0\nENOR Device Ready State = 1\nENOR Device "
                                 "Name = a\nENOR Part ID0 Name = v2_image\n"))
        << info;
    // Size is the usable part, one LEB of 524248 bytes, though the partition occupies two PEBs of
    // 524288.
    EXPECT_NE(info.find("ENOR Part ID7 Name = qformat\nENOR Part ID7 Size = 524248\nENOR Part ID7 "
                        "RB Size = 2\nENOR Part ID7 WB Size = 2\nENOR Part ID7 LEB Size = "
                        "524248\nENOR Part ID7 Capability Mask = 0x1\nENOR Part ID7 PEB size = "
                        "524288\nENOR Part ID7 Num PEBs = 2\n"),
              std::string::npos);
    // For a normal partition the capability mask is the last line; the PEB lines appear only for
    // enhanced ones.
    EXPECT_NE(info.find("ENOR Part ID3 Capability Mask = 0x0\nENOR Part ID4 Name"),
              std::string::npos);

    enor_handle q = open(7);
    read(q, 0, 2);
    u8 w[2] = {1, 1};
    ASSERT_EQ(enor_write(q, w, 0, 2), 0);
    std::string map = show(&d->regs[2]);
    // 28 is the length of the header line with its newline.
    EXPECT_EQ(map.substr(0, 28), "ENOR PartID,LEB,PEB,Version\n");
    // One row per LEB, with -1,-1 for an unmapped one. Partition 2 ends at LEB 14, and the write
    // above put LEB 0 of partition 7 on PEB 0 as version 0.
    EXPECT_NE(map.find("2,14,-1,-1\n7,0,0,0\n8,0,-1,-1\n"), std::string::npos);
    std::string stats = show(&d->regs[1]);
    // The first line counts callers' requests only. The spare's erase and the merge's read inside
    // the write show up as Erases/RMW = 1/1, so the erase column stays at 0/0/0.
    EXPECT_NE(stats.find("ENOR Part ID7 Read,Write,Erase Stats(op/bytes/err) = 1/2/0 1/2/0 "
                         "0/0/0\nENOR Part ID7 Enh Mode Stats(Erases/RMW) = 1/1\nENOR Part ID7 "
                         "Next Spare PEB = 1\nENOR Part ID7 Spare PEB List = 1 \n"),
              std::string::npos);

    // Writing to the register clears both the request counters and the enhanced-mode counters.
    EXPECT_EQ(d->regs[1].seq_write(&d->regs[1], 0, "0", 1, nullptr), 1);
    EXPECT_NE(show(&d->regs[1])
                  .find("ID7 Read,Write,Erase Stats(op/bytes/err) = 0/0/0 0/0/0 0/0/0\n"
                        "ENOR Part ID7 Enh Mode Stats(Erases/RMW) = 0/0"),
              std::string::npos);

    // The registers were attached to f, so they are detached, leaving no owner, before f itself is
    // unregistered.
    enor_cleanup_stats(0);
    EXPECT_EQ(d->regs[0].owner, nullptr);
    EXPECT_EQ(ncxcommon::fmmdebug_unregister(f), 0);
}

} // namespace
