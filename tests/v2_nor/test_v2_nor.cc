// The NOR partition layer on the second-generation card model: every
// partition of both NOR layouts, the write rule, enhanced partitions and
// their scan.
#include "v2_nor_fixture.h"

namespace
{
using namespace v2nor_test;

// One device id for each layout: card_table() gives V1_PARTS for 0x31 and V2_PARTS for other ids.
constexpr u16 devices[] = {0x40, 0x31};

// What a user sees of each partition, against the card's own table.
TEST_F(nor_on_gen2, EveryPartitionOfTheCardsTableOpens)
{
    // Expected geometry of the enhanced partitions. A LEB is an erase block less the 40-byte
    // trailer, and one PEB is held back, so partition 7 of 0x40 has 32768 - 40 = 32728 bytes in
    // its single LEB, and partition 8 has 7 * 131032 = 917224 usable bytes from 8 PEBs.
    struct enhanced_row {
        u16 device;
        u8 id;
        u32 pebs;
        u64 leb_size, usable;
    } enhanced[] = {
        {0x40, 2, 64, 131032, 8255016}, {0x40, 7, 2, 32728, 32728}, {0x40, 8, 8, 131032, 917224},
        {0x31, 2, 64, 65496, 4126248},  {0x31, 7, 2, 8152, 8152},   {0x31, 8, 16, 65496, 982440},
    };
    for (u16 device : devices) {
        SCOPED_TRACE(device);
        add_card(device);
        ASSERT_EQ(bring_up(), 0);
        // Marks the ids found in the card's table, so that the last loop can check that the gaps
        // between them refuse to open.
        std::vector<bool> present(ENOR_MAX_PARTS, false);
        for (const gw2::nor_part &r : card_table(device)) {
            SCOPED_TRACE(r.name);
            present[r.id] = true;
            nor_partition_desc *d = nullptr;
            ASSERT_EQ(ynor_open(0, r.id, &d), 0);
            EXPECT_STREQ(d->name, r.name);
            EXPECT_EQ(d->size, r.size);
            EXPECT_EQ(ynor_get_params(d, nullptr), -EINVAL);
            ynor_part_params pp;
            ASSERT_EQ(ynor_get_params(d, &pp), 0);
            EXPECT_EQ(pp.fns, device == 0x31 ? &pardix_fns : &v2_fns);
            // Two routes to the same flash address: the table's chip and offset on the left, the
            // driver's own descriptor on the right.
            EXPECT_EQ(flat(device, r.id, 0),
                      ncxcard::gen2_nor_regs::flat(device != 0x31, d->chip->index, d->offset));
            EXPECT_EQ(d->erase_size, r.erase);

            enor_handle h = open(r.id);
            enor_part_params p;
            ASSERT_EQ(enor_getparams(h, &p), 0);
            EXPECT_EQ(std::string(p.name), std::string("a-") + r.name);
            EXPECT_EQ(p.read_unit, 2u);
            EXPECT_EQ(p.write_unit, 2u);
            EXPECT_EQ(p.capmask, gw2::nor_part_enhanced(r.id) ? ENOR_CAP_ENHANCED : 0);
            // Enhanced partitions lose space to trailers and the spare PEB, so their sizes are
            // checked against the rows above instead.
            if (!gw2::nor_part_enhanced(r.id)) {
                EXPECT_EQ(p.usable, r.size);
                EXPECT_EQ(p.leb_size, r.erase);
            }
        }
        for (const enhanced_row &e : enhanced) {
            if (e.device != device) continue;
            enor_handle h = open(e.id);
            EXPECT_EQ(h->peb_count, e.pebs) << (int)e.id;
            // The PEB left over gives a rewrite somewhere to go while the old copy is still
            // mapped.
            EXPECT_EQ(h->leb_count, e.pebs - 1) << (int)e.id;
            EXPECT_EQ(h->leb_size, e.leb_size) << (int)e.id;
            EXPECT_EQ(h->usable, e.usable) << (int)e.id;
        }
        for (u32 id = 0; id < ENOR_MAX_PARTS; id++) {
            if (present[id]) continue;
            // Starts non-null so that the check below proves a failed open clears the handle.
            enor_handle h = (enor_handle)1;
            EXPECT_EQ(enor_open(0, id, &h), -ENODEV) << id;
            EXPECT_EQ(h, nullptr);
        }
        enor_handle h;
        // An id or device number past the limit is -EINVAL; one within range that has nothing
        // behind it is -ENODEV.
        EXPECT_EQ(enor_open(0, ENOR_MAX_PARTS, &h), -EINVAL);
        EXPECT_EQ(enor_open(ENOR_MAX_DEVICES, 0, &h), -EINVAL);
        EXPECT_EQ(enor_open(1, 0, &h), -ENODEV);
        drop_card();
    }
}

// Every partition read, written and erased through its device's protocol,
// checked on the card's flash. The first chip of device 0x31 (the controller
// images and the factory's records) is never programmed or erased.
TEST_F(nor_on_gen2, EveryPartitionReadsWritesAndErases)
{
    for (u16 device : devices) {
        add_card(device);
        ASSERT_EQ(bring_up(), 0);
        for (const gw2::nor_part &r : card_table(device)) {
            SCOPED_TRACE(std::to_string(device) + " " + r.name);
            enor_handle h = open(r.id);
            ASSERT_EQ(allow_writes(h), 0);
            std::vector<u8> data(64);
            // The pattern starts at 16 times the partition id (32 for partition 2), so data that
            // landed in a neighbouring partition would not match.
            for (size_t i = 0; i < data.size(); i++)
                data[i] = (u8)(r.id * 16 + i);
            if (gw2::nor_part_enhanced(r.id)) {
                const u32 leb = h->leb_count - 1; // the last LEB
                // Two bytes in is the smallest non-zero offset that respects the 2-byte write
                // unit; it shows that offsets within a LEB are carried through.
                const u64 off = leb * h->leb_size + 2;
                ASSERT_EQ(enor_write(h, data.data(), off, data.size()), 0);
                EXPECT_EQ(read(h, off, data.size()), data);
                // The layer picks the PEB, so the flash address has to come from the map. An
                // unmapped LEB has -1 here, which the next check stops from becoming a bogus
                // address. Data keeps its LEB offset within the PEB because the trailer sits at
                // the end.
                const s32 peb = h->map[leb].peb;
                ASSERT_GE(peb, 0);
                EXPECT_EQ(inspect(flat(device, r.id, peb * r.erase + 2), data.size()), data);
                // Callers cannot erase an enhanced partition, even with writes allowed.
                EXPECT_EQ(enor_erase(h, 0, h->leb_size), -ENOSYS);
                continue;
            }
            const u64 last = r.size - r.erase; // the partition's last block
            if (device == 0x31 && r.chip == 0) {
                EXPECT_EQ(enor_erase(h, last, r.erase), -ENOSYS);
                EXPECT_EQ(enor_write(h, data.data(), last, data.size()), -ENOSYS);
                // The driver refuses to program this chip, so the pattern is put straight into the
                // model's flash and only the read path is exercised.
                ASSERT_TRUE(nor_->load(flat(device, r.id, last + 2), data.data(), data.size()));
                EXPECT_EQ(read(h, last + 2, data.size()), data);
                continue;
            }
            // NOR programming can only clear bits, so the block must be erased to 0xff before the
            // pattern is written.
            ASSERT_EQ(enor_erase(h, last, r.erase), 0);
            EXPECT_EQ(inspect(flat(device, r.id, last), 4), std::vector<u8>(4, 0xff));
            ASSERT_EQ(enor_write(h, data.data(), last + 2, data.size()), 0);
            EXPECT_EQ(inspect(flat(device, r.id, last + 2), data.size()), data);
            EXPECT_EQ(read(h, last + 2, data.size()), data);
            ASSERT_EQ(enor_erase(h, last, r.erase), 0);
            EXPECT_EQ(read(h, last + 2, 4), std::vector<u8>(4, 0xff));
        }
        drop_card();
    }
}

// The controller images and the option ROM are written and erased only
// once the writable word allows it.
TEST_F(nor_on_gen2, WritesAndErasesNeedTheWritableWord)
{
    add_card(0x40);
    ASSERT_EQ(bring_up(), 0);
    const u8 word[2] = {0x12, 0x34};
    for (u32 id : {0u, 1u, 11u}) {
        SCOPED_TRACE(id);
        enor_handle h = open(id);
        EXPECT_EQ(enor_write(h, word, 0, 2), -EPERM);
        EXPECT_EQ(enor_erase(h, 0, h->peb_size), -EPERM);
        // Refused writes are turned away before they are counted.
        EXPECT_EQ(h->stats.write_ops, 0u);
        EXPECT_EQ(allow_writes(h, 1), 0);
        EXPECT_EQ(enor_erase(h, 0, h->peb_size), 0);
        EXPECT_EQ(enor_write(h, word, 0, 2), 0);
        // Starting from the enabled state, 0 takes the permission away, and 2 does not give it
        // back although it is non-zero.
        for (u64 v : {0ull, 2ull}) {
            EXPECT_EQ(allow_writes(h, v), 0);
            EXPECT_EQ(enor_write(h, word, 0, 2), -EPERM);
            EXPECT_EQ(enor_erase(h, 0, h->peb_size), -EPERM);
        }
    }
    enor_handle h = open(3);
    plat::log_capture cap;
    enor_ioctl_req bad_version{ENOR_IOCTL_SET_OPTIONS, 2, 0};
    EXPECT_EQ(enor_ioctl(h, &bad_version), -EINVAL);
    EXPECT_TRUE(cap.contains("Format version mismatch in enor ioctl, expected: 1, found: 2."));
    enor_ioctl_req bad_op{7, ENOR_IOCTL_VERSION, 0};
    EXPECT_EQ(enor_ioctl(h, &bad_op), -EINVAL);
    EXPECT_TRUE(cap.contains("Invalid operation id in enor ioctl, expected: 1, found: 7."));
    // Neither bad request changed the options. Partition 3 is writable here without allow_writes()
    // having been called, unlike the three above.
    EXPECT_EQ(h->options, ENOR_OPT_WRITE_ENABLED);
}

// A blank enhanced partition: every LEB unmapped, every PEB spare, zeros
// read back; the first partial write starts from zeros and is version 0.
TEST_F(nor_on_gen2, BlankEnhancedPartitionStartsAtVersion0)
{
    add_card(0x40);
    ASSERT_EQ(bring_up(), 0);
    publish();
    enor_device *d = open(7)->dev;
    // 63 + 1 + 7 LEBs, none mapped.
    std::string want = "ENOR PartID,LEB,PEB,Version\n";
    // One line per LEB in partition order, 71 in all, with -1 for both PEB and version while
    // unmapped; the first is "2,0,-1,-1".
    for (auto [id, lebs] : {std::pair{2, 63}, {7, 1}, {8, 7}})
        for (int l = 0; l < lebs; l++)
            want += std::to_string(id) + "," + std::to_string(l) + ",-1,-1\n";
    EXPECT_EQ(show(&d->regs[2]), want);
    EXPECT_NE(show(&d->regs[1]).find("ENOR Part ID8 Spare PEB List = 0 1 2 3 4 5 6 7 \n"),
              std::string::npos);

    enor_handle q = open(7);
    EXPECT_EQ(read(q, 0, 8), std::vector<u8>(8, 0));
    const u8 rec[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(enor_write(q, rec, 100, sizeof(rec)), 0);
    EXPECT_EQ(q->map[0].peb, 0);
    EXPECT_EQ(q->map[0].sequence, 0u);
    // Counted as a read-modify-write even though there was no earlier copy to read.
    EXPECT_EQ(q->stats.rmw, 1u);
    // The window opens 4 bytes before the record at 100 and closes 2 after it. Zeros around it,
    // not 0xff, show that the rest of the LEB was filled from the zeros an unmapped LEB reads as.
    std::vector<u8> back = read(q, 96, 12);
    EXPECT_EQ(back, (std::vector<u8>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_NE(show(&d->regs[2]).find("7,0,0,0\n"), std::string::npos);
    EXPECT_NE(show(&d->regs[1]).find("ENOR Part ID7 Spare PEB List = 1 \n"), std::string::npos);
}

// Copies found at set-up, as the scan must judge them.
TEST_F(nor_on_gen2, ScanKeepsTheNewestValidCopy)
{
    // What one PEB holds before the scan. Without a trailer, put_copy() fills only half the LEB
    // and the version is never stored, so the 4 in the last row does not reach the flash.
    struct copy {
        u32 version;
        u8 fill;
        bool trailer;
    };
    struct row {
        const char *what;
        copy peb0, peb1;
        s32 leb0_peb;
        u8 reads;
    } rows[] = {
        {"higher version wins", {4, 0xa0, true}, {5, 0xa1, true}, 1, 0xa1},
        {"higher version wins, lower PEB", {7, 0xa0, true}, {5, 0xa1, true}, 0, 0xa0},
        {"equal versions: the lower PEB", {3, 0xa0, true}, {3, 0xa1, true}, 0, 0xa0},
        {"a program cut short before its trailer", {3, 0xa0, true}, {4, 0xa1, false}, 0, 0xa0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        add_card(0x40);
        // Both copies claim LEB 0 and must be in flash before bring_up(), which scans them.
        put_copy(7, 0, 0, r.peb0.version, r.peb0.fill, r.peb0.trailer);
        put_copy(7, 1, 0, r.peb1.version, r.peb1.fill, r.peb1.trailer);
        ASSERT_EQ(bring_up(), 0);
        enor_handle q = open(7);
        EXPECT_EQ(q->map[0].peb, r.leb0_peb);
        EXPECT_EQ(q->spare[r.leb0_peb], 0u);
        // Partition 7 has two PEBs, so 1 - leb0_peb is the losing one; it must return to the
        // spares or the next rewrite would have no target.
        EXPECT_EQ(q->spare[1 - r.leb0_peb], 1u);
        EXPECT_EQ(read(q, 10, 4), std::vector<u8>(4, r.reads));
        drop_card();
    }
}

// A trailer with the right magic and format but a wrong CRC fails the
// whole set-up.
TEST_F(nor_on_gen2, TrailerWithABadCrcFailsTheSetUp)
{
    add_card(0x40);
    // PEB 3 gets a trailer whose own CRC has its lowest bit flipped; its magic, format and data
    // CRC stay correct.
    put_copy(8, 3, 0, 1, 0x55, true, true);
    plat::log_capture cap;
    EXPECT_EQ(bring_up(), -ENODATA);
    EXPECT_TRUE(cap.contains("ENOR L2P prepare failed due to CRC error on PEB 3 Device 0 Part 8."));
    enor_handle h;
    // Partition 7 holds no bad trailer, yet it cannot be opened either: the error in partition 8
    // keeps the whole device from coming up.
    EXPECT_EQ(enor_open(0, 7, &h), -ENODEV);
}

// A rewrite whose program fails leaves the previous copy mapped, now and
// after a rescan; the next write skips a version.
TEST_F(nor_on_gen2, FailedRewriteKeepsThePreviousCopy)
{
    add_card(0x40);
    ASSERT_EQ(bring_up(), 0);
    enor_handle q = open(7);
    // Whole-LEB buffers, so each write replaces the full contents of LEB 0.
    std::vector<u8> a(q->leb_size, 0x5a), b(q->leb_size, 0xa5);
    ASSERT_EQ(enor_write(q, a.data(), 0, a.size()), 0);
    // Makes the next program fail, which hits the rewrite and not the first copy already stored.
    nor_->fail_programs(1);
    EXPECT_EQ(enor_write(q, b.data(), 0, b.size()), -EPERM);
    EXPECT_EQ(q->map[0].peb, 0);
    EXPECT_EQ(read(q, 0, 16), std::vector<u8>(16, 0x5a));
    // The card itself stays, and with it the flash contents; only the driver's state is rebuilt,
    // so the map now comes from the scan.
    bring_down();
    ASSERT_EQ(bring_up(), 0);
    // The old handle belonged to the device just torn down and must be opened again.
    q = open(7);
    EXPECT_EQ(q->map[0].peb, 0);
    // Still the first copy's version: the scan did not take the failed rewrite for a newer one.
    EXPECT_EQ(q->map[0].sequence, 0u);
    EXPECT_EQ(read(q, 0, 16), std::vector<u8>(16, 0x5a));
}

} // namespace
