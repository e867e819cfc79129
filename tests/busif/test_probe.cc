// The PCI driver of the common module: probe, slots, masks, MSI, removal and
// the register "info".
#include <gmock/gmock.h>

#include <thread>

#include "busif_fixture.h"

namespace busif_test
{
namespace
{
using ::testing::HasSubstr;

// The line logged when a probe is refused. The code is printed as a signed decimal, so -ENODEV
// ends in "error -19".
std::string probe_failed(const ncxcard::pci_card *c, int rc)
{
    return std::string("ncxinit: probe of ") + pci_name(c->pdev()) + " failed with error " +
           std::to_string(rc);
}

TEST_F(busif, ProbeRecordsTheParametersOfEachKindOfCard)
{
    // What differs between the device ids. A bar2_kind of 0 means that no second region is
    // recorded, and its start and length are then expected to be 0.
    struct row {
        u16 device;
        u16 bar2_kind;
        u32 dma_width;
    };
    // Only 0x11 and 0x31 use BAR2, and they are also the two limited to 40 address bits; the
    // others get 48.
    const row rows[] = {{0x50, 0, 48}, {0x40, 0, 48}, {0x41, 0, 48}, {0x42, 0, 48},
                        {0x43, 0, 48}, {0x11, 2, 40}, {0x31, 2, 40}};
    load();
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        auto *c = add(r.device == 0x50 ? gen3_card() : bare_card(r.device));
        pci_dev *pdev = c->pdev();
        gw_params p;
        // Every row looks at slot 0, which works because each card is detached before the next is
        // added.
        ASSERT_EQ(gw_get_params(0, &p, 1), 0);
        EXPECT_EQ(p.gw_index, 0u);
        EXPECT_EQ(p.pdev, pdev);
        EXPECT_EQ(p.revision, 1);
        // Bus number in the high byte, devfn in the low one: bus 1, devfn 0 is 0x100.
        EXPECT_EQ(p.pci_loc, pdev->bus->number << 8 | pdev->devfn);
        EXPECT_EQ(p.bar0_start, pci_resource_start(pdev, 0));
        EXPECT_EQ(p.bar0_len, pci_resource_len(pdev, 0));
        EXPECT_EQ(p.bar2_kind, r.bar2_kind);
        EXPECT_EQ(p.bar2_start, r.bar2_kind ? pci_resource_start(pdev, 2) : 0);
        EXPECT_EQ(p.bar2_len, r.bar2_kind ? 0x4000000u : 0u);
        EXPECT_EQ(p.dma_width, r.dma_width);
        EXPECT_EQ(pdev->dev.coherent_dma_mask, DMA_BIT_MASK(r.dma_width));
        EXPECT_EQ(pdev->dma_mask, DMA_BIT_MASK(r.dma_width));
        EXPECT_TRUE(pdev->msi_enabled);
        EXPECT_TRUE(pdev->is_busmaster);
        // The driver data points at the table entry itself, so it must not outlive the slot.
        EXPECT_EQ(pci_get_drvdata(pdev), gwtable[0]);
        EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
        // The region is the card's now.
        EXPECT_EQ(pci_request_region(pdev, 0, "other"), -EBUSY);
        c->detach();
        EXPECT_EQ(used_slots(), 0);
        cards_.pop_back();
    }
}

TEST_F(busif, PassiveIdIsClaimedAndLeftAlone)
{
    load();
    auto *c = add(bare_card(0x32));
    // The driver binds to this id and enables bus mastering, but takes no slot, no MSI and no
    // region.
    EXPECT_NE(c->pdev()->driver, nullptr);
    EXPECT_TRUE(c->pdev()->is_busmaster);
    EXPECT_FALSE(c->pdev()->msi_enabled);
    EXPECT_EQ(used_slots(), 0);
    // Succeeds only if BAR0 is unclaimed. It is released again so that the check leaves no trace.
    EXPECT_EQ(pci_request_region(c->pdev(), 0, "other"), 0);
    pci_release_region(c->pdev(), 0);
}

TEST_F(busif, TwentyFifthCardFindsNoSlot)
{
    load();
    for (int i = 0; i < GW_MAX_GATEWAYS; i++)
        add(bare_card(0x40));
    plat::log_capture cap;
    auto *last = add(bare_card(0x40));
    // The location is printed in hex: the 25th card is on bus 25, and 0x19 << 8 is 0x1900.
    EXPECT_TRUE(cap.contains("Drive (1900): No more slots in the table"));
    EXPECT_TRUE(cap.contains(probe_failed(last, -ENODEV)));
    EXPECT_EQ(last->pdev()->driver, nullptr);
    // A probe refused for lack of a slot must not keep BAR0 either.
    EXPECT_EQ(pci_request_region(last->pdev(), 0, "other"), 0);
    pci_release_region(last->pdev(), 0);
    // The refused card must not have displaced another: slot i still holds the i-th card added.
    for (u32 i = 0; i < GW_MAX_GATEWAYS; i++) {
        gw_params p;
        ASSERT_EQ(gw_get_params(i, &p, 1), 0);
        EXPECT_EQ(p.pdev, cards_[i]->pdev());
    }
    // A freed slot is the next probe's.
    cards_[3]->detach();
    // The refused card is taken off and attached again to get a second probe. Slot 3 is now the
    // only hole, so it must land there.
    last->detach();
    ASSERT_EQ(last->attach(), 0);
    gw_params p;
    ASSERT_EQ(gw_get_params(3, &p, 1), 0);
    EXPECT_EQ(p.pdev, last->pdev());
}

TEST_F(busif, ProbeFailuresUndoWhatWasDone)
{
    // A row breaks the probe either through tweak, which alters the card before it is added, or
    // through a fault armed by name and count. A null msg means that only the general "probe
    // failed" line is checked.
    struct row {
        const char *what;
        u16 device;
        std::function<void(ncxcard::bare_config &)> tweak;
        const char *fault;
        int count;
        int rc;
        const char *msg;
    };
    // Errors from reading the revision and enabling the device are passed on as -EIO. Every later
    // failure is turned into -ENODEV, as with the refused MSI, whose own -22 appears only in the
    // message.
    const row rows[] = {
        {"revision read", 0x40, {}, "pci_read_config", 1, -EIO, nullptr},
        {"enable", 0x40, {}, "pci_enable_device", 1, -EIO, "Error enabling the device.."},
        {"region", 0x40, {}, "pci_request_region", 1, -ENODEV, "Failed to allocate BAR0 resource"},
        {"streaming masks",
         0x40,
         {},
         "pci_set_dma_mask",
         -1,
         -ENODEV,
         "Both 64 and 32 bit DMA mask not supported"},
        {"coherent masks",
         0x31,
         {},
         "pci_set_consistent_dma_mask",
         -1,
         -ENODEV,
         "Both 64 and 32 bit consistent DMA mask not supported"},
        {"MSI refused",
         0x50,
         {},
         "pci_enable_msi",
         -1,
         -ENODEV,
         "ncxinit: enable msi failed with ret -22 (System doesnt support MSI ?)"},
        {"no MSI", 0x40, [](ncxcard::bare_config &c) { c.msi = false; }, nullptr, 0, -ENODEV,
         "enable msi failed"},
        {"BAR0 not memory", 0x40,
         [](ncxcard::bare_config &c) {
             // BAR0 has a length but is I/O space, so it gets past the "not assigned" check and
             // fails on its flags.
             c.bars[0] = {0x100, IORESOURCE_IO, 0};
         },
         nullptr, 0, -ENODEV, "BAR0 Resource: Flag mismatch"},
        {"no BAR0", 0x40, [](ncxcard::bare_config &c) { c.bars[0] = {}; }, nullptr, 0, -ENODEV,
         "Ncxinit: Resources not assigned. Device 0000:01:00.0 bar 0."},
        {"no BAR2", 0x31, [](ncxcard::bare_config &c) { c.bars[2] = {}; }, nullptr, 0, -ENODEV,
         "Unable to determine pci resource 1"},
        {"BAR2 not prefetchable", 0x31,
         [](ncxcard::bare_config &c) {
             // Same size as a valid BAR2, with only the prefetch flag missing. The driver's
             // messages call this region 1, although it is PCI resource 2.
             c.bars[2] = {0x4000000, IORESOURCE_MEM, 0};
         },
         nullptr, 0, -ENODEV, "IO Resource : Flag mismatch for BAR1"},
    };
    load();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.fault) plat::fault_arm(r.fault, r.count);
        plat::log_capture cap;
        auto *c = add(bare_card(r.device, r.tweak));
        // Disarmed before the checks, which make PCI calls of their own.
        plat::fault_clear();
        pci_dev *pdev = c->pdev();
        EXPECT_TRUE(cap.contains(probe_failed(c, r.rc)));
        if (r.msg) {
            EXPECT_TRUE(cap.contains(r.msg));
        }
        EXPECT_EQ(pdev->driver, nullptr);
        EXPECT_EQ(pci_get_drvdata(pdev), nullptr);
        // Holds for every row, whether the probe failed before MSI was enabled or while enabling
        // it.
        EXPECT_FALSE(pdev->msi_enabled);
        EXPECT_EQ(used_slots(), 0);
        // The rows without a memory BAR0 have nothing to request. For the others, a successful
        // request proves that the probe gave the region back.
        if (pci_resource_len(pdev, 0) && (pci_resource_flags(pdev, 0) & IORESOURCE_MEM)) {
            EXPECT_EQ(pci_request_region(pdev, 0, "other"), 0);
            pci_release_region(pdev, 0);
        }
        c->detach();
        cards_.pop_back();
    }
    // Nothing left behind: the next card takes slot 0.
    add(gen3_card());
    EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
}

TEST_F(busif, RefusedWideMaskFallsBackTo32Bits)
{
    // The streaming and coherent masks fall back separately, so each has its own expectation;
    // width is the one reported in dma_width.
    struct row {
        u16 device;
        std::vector<const char *> faults;
        u64 streaming;
        u32 width;
    };
    // A ":48" or ":40" suffix refuses that width only, so the 32-bit retry goes through. The first
    // two rows show that the reported width follows the coherent mask: with only the streaming
    // mask refused it stays 48, and with only the coherent one refused it drops to 32.
    const row rows[] = {
        {0x40, {"pci_set_dma_mask:48"}, DMA_BIT_MASK(32), 48},
        {0x40, {"pci_set_consistent_dma_mask:48"}, DMA_BIT_MASK(48), 32},
        {0x50, {"pci_set_dma_mask:48", "pci_set_consistent_dma_mask:48"}, DMA_BIT_MASK(32), 32},
        {0x31, {"pci_set_consistent_dma_mask:40"}, DMA_BIT_MASK(40), 32},
    };
    load();
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        for (const char *f : r.faults)
            plat::fault_arm(f, -1);
        auto *c = add(bare_card(r.device));
        plat::fault_clear();
        gw_params p;
        ASSERT_EQ(gw_get_params(0, &p, 1), 0);
        EXPECT_EQ(p.dma_width, r.width);
        EXPECT_EQ(c->pdev()->dma_mask, r.streaming);
        EXPECT_EQ(c->pdev()->dev.coherent_dma_mask, DMA_BIT_MASK(r.width));
        c->detach();
        cards_.pop_back();
    }
}

TEST_F(busif, Bar2StartIsRoundedDownTo32MB)
{
    load();
    // Set before the card is added, because the message checked below is logged during its probe.
    WRITE_ONCE(global_debugctrl->severity, 4);
    plat::log_capture cap;
    auto *c = add(bare_card(0x31, [](ncxcard::bare_config &cfg) {
        // 0xa1000000 lies 16 MB above a 32 MB boundary; clearing the low 25 bits gives 0xa0000000.
        cfg.bars[2] = {0x4000000, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0xa1000000};
    }));
    EXPECT_TRUE(cap.contains("Ncxinit: Region 1 clamped: old 0xa1000000 new 0xa0000000"));
    gw_params p;
    ASSERT_EQ(gw_get_params(0, &p, 1), 0);
    EXPECT_EQ(p.bar2_start, 0xa0000000u);
    // Only the start moves: the recorded length stays 64 MB and is not extended by the 16 MB
    // gained below. The PCI resource itself keeps its address, as the last check shows.
    EXPECT_EQ(p.bar2_len, 0x4000000u);
    EXPECT_EQ(pci_resource_start(c->pdev(), 2), 0xa1000000u);
}

TEST_F(busif, UnloadRemovesEveryCardAndReloadProbesThemAgain)
{
    // Added before the module is loaded, so the load itself has to find both cards.
    auto *a = add(gen3_card());
    auto *b = add(bare_card(0x40));
    plat::log_capture cap;
    load();
    EXPECT_FALSE(cap.contains("INFO. No drives detected."));
    EXPECT_TRUE(cap.contains("INFO. Loading ncxinit driver version"));
    ASSERT_EQ(used_slots(), 2);
    unload();
    EXPECT_TRUE(cap.contains("INFO. Unloading ncxinit driver."));
    // After the unload each device must look as if it had never been probed, or the reload below
    // could not claim it.
    for (auto *c : {a, b}) {
        EXPECT_EQ(c->pdev()->driver, nullptr);
        EXPECT_FALSE(c->pdev()->msi_enabled);
        EXPECT_EQ(pci_get_drvdata(c->pdev()), nullptr);
        EXPECT_EQ(pci_request_region(c->pdev(), 0, "other"), 0);
        pci_release_region(c->pdev(), 0);
    }
    EXPECT_EQ(used_slots(), 0);
    load();
    EXPECT_EQ(used_slots(), 2);
}

TEST_F(busif, RefusedDriverRegistrationFailsTheLoadCleanly)
{
    add(gen3_card());
    // Armed without a count, the fault hits a single call: the load() further down registers the
    // driver with no fault_clear in between.
    plat::fault_arm("pci_register_driver");
    plat::log_capture cap;
    // Loads the module directly, since the return code is what is being tested.
    EXPECT_EQ(ncx_test::insmod_common({"mod_list=di"}), -ENOMEM);
    EXPECT_TRUE(cap.contains("Failed to register the ncxinit driver"));
    // Nothing stayed registered: the next load claims the card.
    load();
    EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
}

TEST_F(busif, LoadWithoutCardsSaysSo)
{
    plat::log_capture cap;
    load();
    EXPECT_TRUE(cap.contains("INFO. No drives detected."));
}

TEST_F(busif, InfoListsCardsByDriveName)
{
    load();
    EXPECT_EQ(info_text(), "");
    // Slots 0 and 2: a started card and an idle one.
    add(gen3_card());
    add(bare_card(0x40));
    add(bare_card(0x41));
    // Empties slot 1, to show that letters follow the slots: the list goes from a to c without
    // closing the gap.
    cards_[1]->detach();
    ASSERT_EQ(reg(0x50), 0);
    // Kept as the reference for the bounded read: a 20-byte buffer returns the first 19
    // characters, which leaves one byte for the terminator.
    std::string full = info_text();
    // 0x3 is PROBED and STARTED, 0x1 is PROBED alone. The bare card has no PCI Express capability,
    // so its link shows as zeros.
    EXPECT_EQ(full, "a 0000:01:00.0 Gen 2 x8, init-state 0x3\n"
                    "c 0000:03:00.0 Gen 0 x0, init-state 0x1\n");
    // Bounded by the buffer.
    EXPECT_EQ(info_text(20), full.substr(0, 19));
    // The link cannot be read.
    plat::fault_arm("pci_read_config", -1);
    // An unreadable link must not drop the card from the list: name, address and state are still
    // printed.
    EXPECT_EQ(info_text(), "a 0000:01:00.0 Gen-Unknown x?, init-state 0x3\n"
                           "c 0000:03:00.0 Gen-Unknown x?, init-state 0x1\n");
    plat::fault_clear();
}

// A card is in the table only once its probe has finished: readers of the
// table never meet an entry without its device or id, nor one half probed.
TEST_F(busif, ReadersNeverSeeACardBeingProbed)
{
    load();
    std::atomic<bool> stop{false};
    // half counts the listings that showed an entry with no state bit set. PROBED is 0x1, so 0x0
    // would be a card whose probe has not finished.
    std::atomic<int> half{0}, rounds{0};
    std::thread reader([&] {
        while (!stop) {
            if (info_text().find("init-state 0x0") != std::string::npos) half++;
            // Walks the table for cards of the type, using each entry's id.
            if (gw_register_cb(0x40, &td_ops, nullptr) == 0) {
                // Unregisters only after a successful registration, since the type would otherwise
                // be unknown. While it is registered, cards of the type can be brought up and
                // stopped by either thread.
                EXPECT_EQ(gw_unregister_cb(0x40, nullptr), 0);
            }
            rounds++;
        }
    });
    // Waits for the reader's first round, so that the probes below really overlap with it.
    while (rounds == 0)
        std::this_thread::yield();
    // Runs at least 200 probes and goes on until the reader has done 50 rounds, so a slow reader
    // still gets its share of overlap.
    for (int i = 0; i < 200 || rounds < 50; i++) {
        // The probe fails in its last step every other time.
        if (i % 2) plat::fault_arm("pci_enable_msi", -1);
        auto *c = add(bare_card(0x40));
        plat::fault_clear();
        // Also runs for the refused cards, so every round ends with the slot free.
        c->detach();
        cards_.pop_back();
    }
    // The reader uses this function's locals, so it has to be stopped and joined before they are
    // checked or go out of scope.
    stop = true;
    reader.join();
    EXPECT_EQ(half.load(), 0);
    EXPECT_EQ(used_slots(), 0);
}

using BusifDeathTest = busif;

// googletest runs suites whose names end in DeathTest before the others, which is what the alias
// is for: the child process is best forked before other tests have left threads running.
TEST_F(BusifDeathTest, MsiLeftOnAtRemovalStopsTheHost)
{
    load();
    auto *c = add(bare_card(0x40));
    // With the disable failing, the device still has MSI enabled when the removal checks it, and
    // the removal ends in a BUG instead of carrying on.
    plat::fault_arm("pci_disable_msi", -1);
    // The detach runs in a child process. Here in the parent the card stays attached and the fault
    // armed, so it must be cleared before the fixture takes the card down.
    EXPECT_DEATH(c->detach(), "PANIC: BUG: drivers/busif/busif.cc:[0-9]+");
    plat::fault_clear();
}

} // namespace
} // namespace busif_test
