// The bus interface: the PCI driver, the gateway registry and management module 6.

#include <array>
#include <cstring>
#include <gmock/gmock.h>
#include <thread>

#include "busif_fixture.h"

// The PCI driver of the common module: probe, slots, masks, MSI, removal and
// the register "info".
namespace busif_test
{
namespace
{
using ::testing::HasSubstr;

// Builds the line logged when a probe returns an error. The code appears as a signed number, so
// -ENODEV reads "error -19".
std::string probe_failed(const ncxcard::pci_card *c, int rc)
{
    return std::string("ncxinit: probe of ") + pci_name(c->pdev()) + " failed with error " +
           std::to_string(rc);
}

TEST_F(busif, ProbeRecordsTheParametersOfEachKindOfCard)
{
    struct row {
        u16 device;
        u16 bar2_kind;
        u32 dma_width;
    };
    // Two groups: 0x11 and 0x31 have a BAR2 window and 40-bit DMA, the others have no BAR2 and
    // 48-bit DMA. The checks below derive the expected masks and BAR2 values from these columns.
    const row rows[] = {{0x50, 0, 48}, {0x40, 0, 48}, {0x41, 0, 48}, {0x42, 0, 48},
                        {0x43, 0, 48}, {0x11, 2, 40}, {0x31, 2, 40}};
    load();
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        auto *c = add(r.device == 0x50 ? gen3_card() : bare_card(r.device));
        pci_dev *pdev = c->pdev();
        gw_params p;
        ASSERT_EQ(gw_get_params(0, &p, 1), 0);
        EXPECT_EQ(p.gw_index, 0u);
        EXPECT_EQ(p.pdev, pdev);
        EXPECT_EQ(p.revision, 1);
        // The location packs the bus above devfn: bus 1, device 0, function 0 gives 0x100.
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
        EXPECT_EQ(pci_get_drvdata(pdev), gwtable[0]);
        EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
        // The region is the card's now.
        EXPECT_EQ(pci_request_region(pdev, 0, "other"), -EBUSY);
        // Detaching in each round frees slot 0 again, which is why every row can look its card up
        // as gateway 0.
        c->detach();
        EXPECT_EQ(used_slots(), 0);
        cards_.pop_back();
    }
}

// Device 0x32 is bound and made a bus master but gets no slot, no MSI and no claim on BAR0. The
// region request succeeds only because the probe did not keep the region.
TEST_F(busif, PassiveIdIsClaimedAndLeftAlone)
{
    load();
    auto *c = add(bare_card(0x32));
    EXPECT_NE(c->pdev()->driver, nullptr);
    EXPECT_TRUE(c->pdev()->is_busmaster);
    EXPECT_FALSE(c->pdev()->msi_enabled);
    EXPECT_EQ(used_slots(), 0);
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
    // The number in brackets is the card's location in hex. Each card sits on its own bus counting
    // from 1, so the 25th is on bus 0x19 and prints as 1900.
    EXPECT_TRUE(cap.contains("Drive (1900): No more slots in the table"));
    EXPECT_TRUE(cap.contains(probe_failed(last, -ENODEV)));
    EXPECT_EQ(last->pdev()->driver, nullptr);
    EXPECT_EQ(pci_request_region(last->pdev(), 0, "other"), 0);
    pci_release_region(last->pdev(), 0);
    for (u32 i = 0; i < GW_MAX_GATEWAYS; i++) {
        gw_params p;
        ASSERT_EQ(gw_get_params(i, &p, 1), 0);
        EXPECT_EQ(p.pdev, cards_[i]->pdev());
    }
    // A freed slot is the next probe's.
    cards_[3]->detach();
    // The refused card is still on the bus without a driver. Detaching and attaching it again
    // triggers a new probe, which now finds slot 3, the only free one.
    last->detach();
    ASSERT_EQ(last->attach(), 0);
    gw_params p;
    ASSERT_EQ(gw_get_params(3, &p, 1), 0);
    EXPECT_EQ(p.pdev, last->pdev());
}

// Each row breaks one step of the probe, by an injected fault or by a changed card, and then
// checks that the earlier steps were undone: no driver, no drvdata, MSI off, no slot used and BAR0
// free to claim.
TEST_F(busif, ProbeFailuresUndoWhatWasDone)
{
    struct row {
        const char *what;
        u16 device;
        std::function<void(ncxcard::bare_config &)> tweak;
        const char *fault;
        int count;
        int rc;
        const char *msg;
    };
    // A count of 1 fails a single call. The mask rows use -1, which keeps failing until
    // fault_clear(), because one refusal would only send the probe on to its 32-bit attempt and
    // the card would still come up.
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
             c.bars[0] = {0x100, IORESOURCE_IO, 0};
         },
         nullptr, 0, -ENODEV, "BAR0 Resource: Flag mismatch"},
        {"no BAR0", 0x40, [](ncxcard::bare_config &c) { c.bars[0] = {}; }, nullptr, 0, -ENODEV,
         "Ncxinit: Resources not assigned. Device 0000:01:00.0 bar 0."},
        {"no BAR2", 0x31, [](ncxcard::bare_config &c) { c.bars[2] = {}; }, nullptr, 0, -ENODEV,
         "Unable to determine pci resource 1"},
        {"BAR2 not prefetchable", 0x31,
         [](ncxcard::bare_config &c) {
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
        // Cleared before the checks, since the region request below goes through the same call
        // that the "region" row makes fail.
        plat::fault_clear();
        pci_dev *pdev = c->pdev();
        EXPECT_TRUE(cap.contains(probe_failed(c, r.rc)));
        if (r.msg) {
            EXPECT_TRUE(cap.contains(r.msg));
        }
        EXPECT_EQ(pdev->driver, nullptr);
        EXPECT_EQ(pci_get_drvdata(pdev), nullptr);
        EXPECT_FALSE(pdev->msi_enabled);
        EXPECT_EQ(used_slots(), 0);
        // The rows without BAR0, or with BAR0 as I/O space, have no memory region to claim, so the
        // release check applies to the others only.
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

// The streaming and the coherent mask fall back independently, and dma_width follows the coherent
// one. In the first row the streaming mask drops to 32 bits while the recorded width stays 48; in
// the second it is the other way round.
TEST_F(busif, RefusedWideMaskFallsBackTo32Bits)
{
    struct row {
        u16 device;
        std::vector<const char *> faults;
        u64 streaming;
        u32 width;
    };
    // The number after the colon limits the fault to requests for that width, so the 32-bit
    // request that follows goes through.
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

// 32 MiB is 0x2000000, so 0xa1000000 rounds down to 0xa0000000. Only the recorded start moves: the
// recorded length stays 0x4000000 and the PCI resource keeps its own address.
TEST_F(busif, Bar2StartIsRoundedDownTo32MB)
{
    load();
    WRITE_ONCE(global_debugctrl->severity, 4);
    plat::log_capture cap;
    auto *c = add(bare_card(0x31, [](ncxcard::bare_config &cfg) {
        cfg.bars[2] = {0x4000000, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0xa1000000};
    }));
    EXPECT_TRUE(cap.contains("Ncxinit: Region 1 clamped: old 0xa1000000 new 0xa0000000"));
    gw_params p;
    ASSERT_EQ(gw_get_params(0, &p, 1), 0);
    EXPECT_EQ(p.bar2_start, 0xa0000000u);
    EXPECT_EQ(p.bar2_len, 0x4000000u);
    EXPECT_EQ(pci_resource_start(c->pdev(), 2), 0xa1000000u);
}

TEST_F(busif, UnloadRemovesEveryCardAndReloadProbesThemAgain)
{
    // Both cards are on the bus before the module is loaded, so here it is the driver's
    // registration that probes them and not their attach.
    auto *a = add(gen3_card());
    auto *b = add(bare_card(0x40));
    plat::log_capture cap;
    load();
    EXPECT_FALSE(cap.contains("INFO. No drives detected."));
    EXPECT_TRUE(cap.contains("INFO. Loading ncxinit driver version"));
    ASSERT_EQ(used_slots(), 2);
    unload();
    EXPECT_TRUE(cap.contains("INFO. Unloading ncxinit driver."));
    // An unbound card must be as it was before the probe. Claiming BAR0 under another name works
    // only if the removal released it.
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
    plat::fault_arm("pci_register_driver");
    plat::log_capture cap;
    // Calls insmod_common directly because load() asserts success. The armed fault is used up by
    // this attempt, so the load below needs no fault_clear().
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
    // This card takes slot 1 and is detached again, which leaves a gap: the drive letter comes
    // from the slot, so the list goes from 'a' to 'c', and the bus numbers skip 02 as well.
    add(bare_card(0x40));
    add(bare_card(0x41));
    cards_[1]->detach();
    ASSERT_EQ(reg(0x50), 0);
    std::string full = info_text();
    // The state is printed as flags: 0x3 is probed and started, 0x1 is probed only. The 0x40
    // registration was never made, and 0x41 has no driver either, so drive 'c' stays idle.
    EXPECT_EQ(full, "a 0000:01:00.0 Gen 2 x8, init-state 0x3\n"
                    "c 0000:03:00.0 Gen 0 x0, init-state 0x1\n");
    // Bounded by the buffer.
    EXPECT_EQ(info_text(20), full.substr(0, 19));
    // The link cannot be read.
    plat::fault_arm("pci_read_config", -1);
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
    std::atomic<int> half{0}, rounds{0};
    std::thread reader([&] {
        while (!stop) {
            if (info_text().find("init-state 0x0") != std::string::npos) half++;
            // Walks the table for cards of the type, using each entry's id.
            if (gw_register_cb(0x40, &td_ops, nullptr) == 0) {
                // Undone at once so that the next round can register the type again; a second
                // registration of the same type is refused.
                EXPECT_EQ(gw_unregister_cb(0x40, nullptr), 0);
            }
            rounds++;
        }
    });
    // Waits for the reader's first full round, so that the probes below really overlap with it.
    while (rounds == 0)
        std::this_thread::yield();
    // Runs at least 200 probes and goes on until the reader has made 50 rounds, so a slow reader
    // thread cannot make the test pass without any overlap.
    for (int i = 0; i < 200 || rounds < 50; i++) {
        // The probe fails in its last step every other time.
        if (i % 2) plat::fault_arm("pci_enable_msi", -1);
        auto *c = add(bare_card(0x40));
        plat::fault_clear();
        c->detach();
        cards_.pop_back();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(half.load(), 0);
    EXPECT_EQ(used_slots(), 0);
}

using BusifDeathTest = busif;

// GoogleTest runs suites whose names end in DeathTest before the others, hence the alias of the
// fixture.
TEST_F(BusifDeathTest, MsiLeftOnAtRemovalStopsTheHost)
{
    load();
    auto *c = add(bare_card(0x40));
    plat::fault_arm("pci_disable_msi", -1);
    // The statement runs in a child process, so the panic and the half-done removal do not touch
    // this one. Here the card is still attached, and the fault must be cleared before TearDown
    // removes it normally.
    EXPECT_DEATH(c->detach(), "PANIC: BUG: drivers/busif/busif.cc:[0-9]+");
    plat::fault_clear();
}

} // namespace
} // namespace busif_test

// The gateway registry: registration brings cards up, unregistration takes
// them down, interrupts reach the registered isr.
namespace busif_test
{
namespace
{
// Heap bytes charged to the common module, or 0 when it is not loaded. Comparing the value before
// and after a refused call shows whether the call left an allocation behind.
size_t common_heap_used()
{
    for (const auto &m : plat::module_list())
        if (m.name == "ncxcommon") return m.heap_used;
    return 0;
}

// With MSI enabled, pdev->irq holds the MSI vector. The slot must be in use, so a test that needs
// the number after a removal has to read it first.
int irq_of(u32 gw)
{
    gw_params p;
    EXPECT_EQ(gw_get_params(gw, &p, 1), 0);
    return (int)p.pdev->irq;
}

TEST_F(busif, CardProbedBeforeRegistrationComesUpWithIt)
{
    add(gen3_card());
    add(gen3_card());
    load();
    EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
    EXPECT_EQ(td->inits, 0);

    plat::log_capture cap;
    // Registration returns only after the bring-up of the waiting cards has finished, so the
    // counters can be checked without waiting.
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(td->inits, 2);
    EXPECT_EQ(td->starts, 2);
    for (u32 gw : {0u, 1u}) {
        EXPECT_EQ(slot_state(gw), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
        char line[80];
        snprintf(line, sizeof(line), "Drive '%c' detected successfully. IRQ %d (MSI).", 'a' + gw,
                 irq_of(gw));
        EXPECT_TRUE(cap.contains(line)) << line;
    }

    // Each card's interrupt reaches the isr with that card's private pointer.
    ASSERT_TRUE(cards_[1]->raise_msi());
    // Delivery is not tied to raise_msi() returning, so the test polls. The second card is used so
    // that a handler passing the first card's pointer or entry would be noticed.
    ASSERT_TRUE(ncx_test::eventually([] { return td->isrs == 1; }));
    EXPECT_EQ(td->isr_priv, &td->privs[1]);
    EXPECT_EQ(td->isr_entry, gwtable[1]);
    EXPECT_EQ(plat::irq_get_stats(irq_of(1)).handled, 1u);
}

TEST_F(busif, CardProbedAfterRegistrationComesUpInItsProbe)
{
    load();
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(td->inits, 0);
    add(bare_card(0x40)); // not the registered type: stays idle
    add(gen3_card());
    // Slot 0 holds the 0x40 card, which shows that the bring-up inside a probe depends on the
    // registered type and not just on some registration being present.
    EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
    EXPECT_EQ(slot_state(1), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
    EXPECT_EQ(td->inits, 1);

    // Removal of a started card stops it first.
    cards_[1]->detach();
    EXPECT_EQ(td->stops, 1);
    EXPECT_EQ(slot_state(1), -1);
}

TEST_F(busif, RemovedCardLeavesNoInterruptBehindWhenItsStopFails)
{
    load();
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    add(gen3_card());
    // Read before the detach, because afterwards slot 0 is empty and its parameters are no longer
    // available.
    int irq = irq_of(0);
    td->stop_rc = -EBUSY;
    cards_[0]->detach();
    EXPECT_EQ(td->stops, 1);
    EXPECT_EQ(slot_state(0), -1);
    // Its vector has no handler left to run on the freed entry.
    EXPECT_FALSE(plat::irq_raise((unsigned)irq));
}

TEST_F(busif, FailedBringUpLeavesTheCardProbedAndIdle)
{
    struct row {
        const char *what;
        int init_rc, start_rc;
        const char *fault;
        int rc;
        int stops;
    };
    // The stops column tells how far the bring-up got. A failed init is not followed by stop; a
    // failed start and a failed interrupt request each are, so that the driver can undo its init.
    const row rows[] = {
        {"init", -EIO, 0, nullptr, -EIO, 0},
        {"start", 0, -EIO, nullptr, -EIO, 1},
        {"interrupt", 0, 0, "request_irq", -EBUSY, 1},
    };
    load();
    add(gen3_card());
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        td->reset();
        td->init_rc = r.init_rc;
        td->start_rc = r.start_rc;
        if (r.fault) plat::fault_arm(r.fault);
        plat::log_capture cap;
        // Registration itself succeeds even though the card fails; the failure is visible only in
        // the log and in the slot's state.
        ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
        plat::fault_clear();
        // All the numbers are hex: 100 is bus 1 shifted left by 8 plus devfn 0, and 50 is the
        // device id.
        EXPECT_TRUE(cap.contains("Callback: FAILED, gw 0 (devfn 100) type 50"));
        if (r.fault) {
            EXPECT_TRUE(cap.contains("Failed to allocate IRQ"));
        }
        EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
        EXPECT_EQ(td->stops, r.stops);
        EXPECT_FALSE(cards_[0]->raise_msi()); // no handler left
        // td_init had already set this pointer in the "start" and "interrupt" rows, so the failed
        // bring-up has to clear it again.
        EXPECT_EQ(gwtable[0]->isr_priv, nullptr);

        // The same failure in the probe of a later card refuses that card.
        if (r.fault) plat::fault_arm(r.fault);
        // The outcome differs from that of the first card: a bring-up that fails inside the probe
        // fails the whole probe, so this card gets no driver and no slot.
        auto *late = add(gen3_card());
        plat::fault_clear();
        EXPECT_TRUE(cap.contains(std::string("ncxinit: probe of ") + pci_name(late->pdev()) +
                                 " failed with error " + std::to_string(r.rc)));
        EXPECT_EQ(late->pdev()->driver, nullptr);
        EXPECT_EQ(used_slots(), 1);
        cards_.pop_back();

        ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
        // One stop came from the registration and one from the late card's probe, so the "start"
        // row ends at 2 and the "init" row at 0. Unregistering adds none, because the remaining
        // card was never started.
        EXPECT_EQ(td->stops, 2 * r.stops);
    }
}

TEST_F(busif, RegistrationErrorsLeaveNothingBehind)
{
    load();
    add(gen3_card());
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    size_t heap = common_heap_used();
    // Only its address matters: it differs from the null pointer the type was registered with.
    static int other;
    const gw_ops no_stop = {td_init, td_start, nullptr, td_isr};

    struct row {
        const char *what;
        std::function<int()> call;
        int rc;
    };
    const row rows[] = {
        {"same type twice", [] { return gw_register_cb(NCX_PCI_DEVICE_GEN3, &td_ops, nullptr); },
         -EINVAL},
        {"no callbacks", [] { return gw_register_cb(0x40, nullptr, nullptr); }, -EINVAL},
        {"no stop", [&] { return gw_register_cb(0x40, &no_stop, nullptr); }, -EINVAL},
        {"type 0", [] { return gw_register_cb(0, &td_ops, nullptr); }, -EINVAL},
        {"another private pointer", [] { return gw_unregister_cb(NCX_PCI_DEVICE_GEN3, &other); },
         -EINVAL},
        {"never registered", [] { return gw_unregister_cb(0x40, nullptr); }, -ESRCH},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.rc);
        // down_trylock returns 0 when it gets the semaphore, which proves that the refused call
        // released it. It is now held here and must be given back before the next row.
        EXPECT_EQ(down_trylock(&global_lock), 0);
        up(&global_lock);
        // A count above zero would mean that a refused call kept its reference on a registration
        // row.
        for (const auto &row : cbtable)
            EXPECT_EQ(atomic_read(&row.refcnt), 0);
        EXPECT_EQ(common_heap_used(), heap);
    }
    // The card kept its first registration and stayed started.
    EXPECT_EQ(td->inits, 1);
    EXPECT_EQ(td->stops, 0);
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));

    // Six rows; a seventh type finds none.
    for (u32 type : {0x11u, 0x31u, 0x40u, 0x41u, 0x42u})
        ASSERT_EQ(reg(type), 0);
    EXPECT_EQ(gw_register_cb(0x43, &td_ops, nullptr), -ESRCH);
    EXPECT_EQ(down_trylock(&global_lock), 0);
    up(&global_lock);
    EXPECT_EQ(common_heap_used(), heap);
    // A freed row is taken again.
    ASSERT_EQ(unreg(0x11), 0);
    EXPECT_EQ(reg(0x43), 0);
}

TEST_F(busif, UnregistrationStopsTheStartedCardsOfItsType)
{
    load();
    add(gen3_card());
    add(bare_card(0x40));
    add(gen3_card());
    // A different type is registered as well, to show that unregistering gen3 leaves the 0x40 card
    // in slot 1 started.
    ASSERT_EQ(reg(0x40, &td_ops_no_isr), 0);
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    int irq0 = irq_of(0);
    plat::log_capture cap;
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(td->stops, 2);
    EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
    EXPECT_EQ(slot_state(2), (int)GW_STATE_PROBED);
    EXPECT_EQ(slot_state(1), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
    EXPECT_TRUE(cap.contains("Freeing up real->irq " + std::to_string(irq0)));
    EXPECT_FALSE(cards_[0]->raise_msi());
    for (const auto &row : cbtable)
        EXPECT_NE(row.type, (u32)NCX_PCI_DEVICE_GEN3);

    // Registered again, the cards come back.
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
}

// Unregistration succeeds although the driver's stop fails. The card then stays marked as started
// with its interrupt attached but with no callbacks behind it, and the rest of the test checks
// each path that could still reach the old driver.
TEST_F(busif, FailedStopKeepsTheCardStartedWithoutItsDriver)
{
    load();
    add(gen3_card());
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    td->stop_rc = -EBUSY;
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));

    // Its interrupt is still taken, but nothing of the driver is called.
    plat::log_capture cap;
    ASSERT_TRUE(cards_[0]->raise_msi());
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return cap.contains("Interrupt dropped -- no downstream handler."); }));
    EXPECT_EQ(td->isrs, 0);

    // A new registration does not bring it up a second time.
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    // Still 1, from the first registration: a card already marked as started is skipped.
    EXPECT_EQ(td->inits, 1);

    // Unloading frees it without calling the old driver.
    int stops = td->stops;
    unload();
    EXPECT_EQ(td->stops, stops);
    EXPECT_EQ(cards_[0]->pdev()->driver, nullptr);
}

TEST_F(busif, InterruptWithoutIsrIsDroppedAsNotHandled)
{
    load();
    add(gen3_card());
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3, &td_ops_no_isr), 0);
    plat::log_capture cap;
    ASSERT_TRUE(cards_[0]->raise_msi());
    int irq = irq_of(0);
    // td_ops_no_isr registers a null isr. The interrupt still arrives, but it is answered as not
    // handled and counted under unhandled.
    ASSERT_TRUE(ncx_test::eventually([&] { return plat::irq_get_stats(irq).unhandled == 1; }));
    EXPECT_TRUE(cap.contains("Interrupt dropped -- no downstream handler."));
    // A null device pointer must be answered with IRQ_NONE as well, without touching an entry.
    EXPECT_EQ(gateway_intr_handler(irq, nullptr), IRQ_NONE);
}

TEST_F(busif, ParamsAndIsrPrivOfBadSlotsAreRefused)
{
    load();
    add(gen3_card());
    gw_params p;
    int x;
    // Two kinds of bad slot are tried: an index one past the end of the table, and index 1, which
    // is in range but empty.
    EXPECT_EQ(gw_get_params(GW_MAX_GATEWAYS, &p, 1), -EINVAL);
    EXPECT_EQ(gw_get_params(1, &p, 0), -EINVAL);
    EXPECT_EQ(gw_set_isr_priv(GW_MAX_GATEWAYS, &x, 1), -EINVAL);
    EXPECT_EQ(gw_set_isr_priv(1, &x, 0), -EINVAL);
    EXPECT_EQ(gw_get_params(0, &p, 0), 0);
    EXPECT_EQ(gw_set_isr_priv(0, &x, 1), 0);
    EXPECT_EQ(gwtable[0]->isr_priv, &x);
}

// Each init announces itself and then waits for the other one. If the cards came up one after the
// other, the first would give up waiting and saw_both would stay below 2.
TEST_F(busif, CardsOfOneTypeComeUpInParallelUnderTheLock)
{
    add(gen3_card());
    add(gen3_card());
    load();
    std::atomic<int> entered{0}, saw_both{0}, lock_held{0};
    td->on_init = [&](int) {
        // A non-zero result means the semaphore was already taken, so a total of 2 shows that it
        // was held during both inits.
        lock_held += down_trylock(&global_lock) != 0;
        entered++;
        // Sequential bring-ups would never see the other card's init.
        saw_both += ncx_test::eventually([&] { return entered == 2; }, 3000);
    };
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(saw_both, 2);
    EXPECT_EQ(lock_held, 2);
    EXPECT_EQ(td->starts, 2);
}

TEST_F(busif, WithoutKernelThreadsTheWorkRunsInline)
{
    add(gen3_card());
    add(gen3_card());
    load();
    // Every thread creation fails until the fault is cleared. It stays armed across the
    // unregistration too, so the stops are covered as well as the bring-ups.
    plat::fault_arm("kthread_create", -1);
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
    EXPECT_EQ(slot_state(1), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(td->stops, 2);
    EXPECT_EQ(slot_state(1), (int)GW_STATE_PROBED);
    plat::fault_clear();
}

} // namespace
} // namespace busif_test

// Management module 6 as a tool sends it: a record in user memory.
namespace busif_test
{
namespace
{
// A 12-byte header and one 36-byte record for each of the 24 slots: 12 + 24 * 36 = 876.
constexpr size_t req_len = 876;

struct request {
    std::array<u8, req_len> b;
    request(u32 version, u32 op)
    {
        // A marker value, so that bytes the call does not write can be told from bytes it sets to
        // zero.
        b.fill(0xee);
        put32(0, version);
        put32(4, op);
    }
    // memcpy keeps the access valid at any offset of the byte array, whatever its alignment.
    void put32(size_t off, u32 v) { memcpy(&b[off], &v, 4); }
    void put16(size_t off, u16 v) { memcpy(&b[off], &v, 2); }
    u32 get32(size_t off) const
    {
        u32 v;
        memcpy(&v, &b[off], 4);
        return v;
    }
    u16 get16(size_t off) const
    {
        u16 v;
        memcpy(&v, &b[off], 2);
        return v;
    }
    // The drive name starts at offset 12 and is copied with its terminator, so the marker bytes
    // after it do not become part of the name.
    void name(const char *n) { memcpy(&b[12], n, strlen(n) + 1); }
    int send(size_t len = req_len)
    {
        // Makes the record accessible as user memory for the duration of this call only. The
        // stated length is separate from the real size, so a short request can be sent without
        // shrinking the buffer.
        plat::user_buffer ub(b.data(), b.size());
        return busif_mgmt_fn((u64)(uintptr_t)b.data(), len, 0);
    }
};

int drive_op(u32 op, const char *name, u32 *state = nullptr)
{
    request r(2, op);
    r.name(name);
    int rc = r.send();
    // The state word is read back after failures too. It holds the flags from before the
    // operation: a stop that succeeds on a started drive reports probed and started.
    if (state) *state = r.get32(8);
    return rc;
}
constexpr u32 op_start = 45, op_stop = 50;

// Cards in slots 0 (gen3) and 3 (bare 0x41).
class busif_mgmt : public busif
{
  protected:
    void SetUp() override
    {
        busif::SetUp();
        add(gen3_card());
        add(bare_card(0x40));
        add(bare_card(0x40));
        add(bare_card(0x41));
        // The four cards are probed together on load and fill slots 0 to 3. Detaching the middle
        // two leaves a gap, while the index in cards_ still equals the slot. No driver is
        // registered, so both remaining cards are idle.
        load();
        cards_[1]->detach();
        cards_[2]->detach();
    }
};

TEST_F(busif_mgmt, EnumerationListsTheProbedCardsInSlotOrder)
{
    request r(2, 37);
    ASSERT_EQ(r.send(), 0);
    // The header's word at offset 8 returns the number of records; the records follow from offset
    // 12.
    EXPECT_EQ(r.get32(8), 2u);

    pci_dev *g = cards_[0]->pdev();
    const u8 *a = &r.b[12];
    EXPECT_EQ(r.get16(12), 0); // domain
    EXPECT_EQ(a[2], 1);        // bus
    EXPECT_EQ(a[3], 0);        // device
    EXPECT_EQ(a[4], 0);        // function
    EXPECT_EQ(a[5], 0xee);     // not written
    EXPECT_EQ(r.get16(20), NCX_PCI_VENDOR_ID);
    EXPECT_EQ(r.get16(22), NCX_PCI_DEVICE_GEN3);
    EXPECT_EQ(r.get16(24), g->subsystem_vendor);
    EXPECT_EQ(r.get16(26), g->subsystem_device);
    EXPECT_EQ(a[16], 1); // revision
    EXPECT_EQ(a[17], 0xee);
    // The record has a single byte for the interrupt, so only the low 8 bits are compared.
    EXPECT_EQ(a[20], (u8)g->irq);
    EXPECT_EQ(a[21], 8); // link width
    EXPECT_EQ(a[22], 2); // link speed
    EXPECT_EQ(a[23] | a[24] | a[25] | a[26], 0);
    EXPECT_EQ(a[27], 0xee);
    EXPECT_EQ(r.get32(12 + 28), 0u);
    // The last word of a record is the slot: 0 here and 3 for the second card, although that one
    // is the second record. The position in the list therefore does not give the slot.
    EXPECT_EQ(r.get32(12 + 32), 0u);

    // The second record starts at 12 + 36 = 48, and a third would start at 84.
    const u8 *d = &r.b[48];
    EXPECT_EQ(d[2], 4);
    EXPECT_EQ(r.get16(48 + 10), 0x41);
    EXPECT_EQ(d[21], 0); // no PCI Express capability: nothing to report
    EXPECT_EQ(r.get32(48 + 28), 0u);
    EXPECT_EQ(r.get32(48 + 32), 3u);
    EXPECT_EQ(r.b[84], 0xee); // no third record
}

TEST_F(busif_mgmt, FindByPciAddress)
{
    request r(2, 41);
    r.put16(8, 0);
    r.b[10] = 4; // bus
    r.b[11] = 0;
    r.b[12] = 0;
    ASSERT_EQ(r.send(), 0);
    // For this operation the address takes up offsets 8 to 12 and the record is returned at offset
    // 16, not at 12 as in the enumeration.
    EXPECT_EQ(r.get16(16 + 10), 0x41);
    EXPECT_EQ(r.get32(16 + 32), 3u);

    request miss(2, 41);
    miss.put16(8, 0);
    // Bus 2 belonged to the card detached in SetUp, so the address is well formed but no slot
    // matches it.
    miss.b[10] = 2;
    miss.b[11] = 0;
    miss.b[12] = 0;
    EXPECT_EQ(miss.send(), -ENODEV);
}

TEST_F(busif_mgmt, StartAndStopADrive)
{
    // Added by hand after SetUp, the card takes the lowest free slot, 1, which makes it drive 'b'.
    // The registration below starts it together with drive 'a'.
    cards_.push_back(gen3_card()); // drive b
    ASSERT_EQ(cards_.back()->attach(), 0);
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    u32 state = 0;

    // Starting a started drive is an error, while stopping a stopped one, further down, succeeds
    // without calling the driver.
    EXPECT_EQ(drive_op(op_start, "b", &state), -EEXIST);
    EXPECT_EQ(drive_op(op_stop, "b", &state), 0);
    EXPECT_EQ(state, GW_STATE_PROBED | GW_STATE_STARTED);
    EXPECT_EQ(slot_state(1), (int)GW_STATE_PROBED);
    EXPECT_EQ(td->stops, 1);
    EXPECT_EQ(drive_op(op_stop, "b", &state), 0); // already stopped: nothing to do
    EXPECT_EQ(state, GW_STATE_PROBED);
    EXPECT_EQ(td->stops, 1);

    plat::log_capture cap;
    EXPECT_EQ(drive_op(op_start, "b", &state), 0);
    EXPECT_EQ(state, GW_STATE_PROBED);
    EXPECT_TRUE(cap.contains("Drive 'b' detected successfully."));
    EXPECT_EQ(slot_state(1), (int)(GW_STATE_PROBED | GW_STATE_STARTED));

    // Names and slots that are not a drive.
    EXPECT_EQ(drive_op(op_start, "x"), -ENOENT);
    EXPECT_EQ(drive_op(op_stop, "x"), -ENOENT);
    for (const char *bad : {"y", "ab", "B", "", "a1", "abc"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(drive_op(op_start, bad), -EINVAL);
        EXPECT_EQ(drive_op(op_stop, bad), -EINVAL);
    }

    // The drivers' own failures come back.
    td->start_rc = -EIO;
    td->stop_rc = -EBUSY;
    EXPECT_EQ(drive_op(op_stop, "b"), -EBUSY);
    EXPECT_TRUE(cap.contains("ncxinit ioctl: stop of drive 'b' failed. rc=-16"));
    td->stop_rc = 0;
    ASSERT_EQ(drive_op(op_stop, "b"), 0);
    EXPECT_EQ(drive_op(op_start, "b"), -EIO);
    EXPECT_TRUE(cap.contains("ncxinit ioctl: start of drive 'b' failed. rc=-5"));
    EXPECT_EQ(slot_state(1), (int)GW_STATE_PROBED);

    // Without a registration.
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    // With no callbacks registered, stop answers -EINVAL even though the drive is already idle,
    // while start answers -ENOENT. The state word is filled in all the same.
    EXPECT_EQ(drive_op(op_stop, "a", &state), -EINVAL);
    EXPECT_EQ(state, GW_STATE_PROBED);
    EXPECT_TRUE(
        cap.contains("ncxinit ioctl: could not find callbacks for drive 'a' (PCIe device 0x0050)"));
    EXPECT_EQ(drive_op(op_start, "a"), -ENOENT);
    // After all these starts and stops, including the failed ones, no operation may still hold a
    // reference on a row.
    for (const auto &row : cbtable)
        EXPECT_EQ(atomic_read(&row.refcnt), 0);
}

TEST_F(busif_mgmt, HeaderChecks)
{
    plat::log_capture cap;
    request shortreq(2, 37);
    EXPECT_EQ(shortreq.send(req_len - 1), -EINVAL);
    EXPECT_TRUE(
        cap.contains("Ncxinit ioctl: Invalid buffer length. Required: 876, Allocated: 875"));

    request old(1, 37);
    EXPECT_EQ(old.send(), -EINVAL);
    EXPECT_TRUE(cap.contains("Ncxinit ioctl: Version mismatch. Expected:2, Found:1"));

    // Operation 51 is accepted with an old version number and writes the current one, 2, into the
    // first word, so a tool can find out which version to use.
    request version(1, 51);
    EXPECT_EQ(version.send(), 0);
    EXPECT_EQ(version.get32(0), 2u);

    request unknown(2, 99);
    EXPECT_EQ(unknown.send(), -EINVAL);
    EXPECT_TRUE(cap.contains("Ncxinit ioctl: No such ioctl (op 99)"));

    // Memory the caller does not own.
    request r(2, 37);
    // Calls the handler directly, without the user_buffer that send() sets up, so the record does
    // not count as the caller's memory.
    EXPECT_EQ(busif_mgmt_fn((u64)(uintptr_t)r.b.data(), req_len, 0), -EFAULT);
}

} // namespace
} // namespace busif_test
