// The gateway registry: registration brings cards up, unregistration takes
// them down, interrupts reach the registered isr.
#include <gmock/gmock.h>

#include <thread>

#include "busif_fixture.h"

namespace busif_test
{
namespace
{
// Heap bytes in use by the common module, or 0 if it is not in the list. Comparing two readings
// shows whether a failed call kept memory.
size_t common_heap_used()
{
    for (const auto &m : plat::module_list())
        if (m.name == "ncxcommon") return m.heap_used;
    return 0;
}

// Reads the irq through the slot's device, so call it while the card is still in its slot.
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
    // The load probes the cards that are already there. With no callbacks registered yet, they
    // stop at PROBED.
    load();
    EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
    EXPECT_EQ(td->inits, 0);

    plat::log_capture cap;
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(td->inits, 2);
    EXPECT_EQ(td->starts, 2);
    for (u32 gw : {0u, 1u}) {
        EXPECT_EQ(slot_state(gw), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
        char line[80];
        // Slot 0 is drive 'a' and slot 1 is drive 'b'.
        snprintf(line, sizeof(line), "Drive '%c' detected successfully. IRQ %d (MSI).", 'a' + gw,
                 irq_of(gw));
        EXPECT_TRUE(cap.contains(line)) << line;
    }

    // Each card's interrupt reaches the isr with that card's private pointer.
    ASSERT_TRUE(cards_[1]->raise_msi());
    // The isr need not have run when raise_msi returns, so its count is polled.
    ASSERT_TRUE(ncx_test::eventually([] { return td->isrs == 1; }));
    // Raising the interrupt of the second card tells the two apart: a mix-up would deliver
    // privs[0].
    EXPECT_EQ(td->isr_priv, &td->privs[1]);
    EXPECT_EQ(td->isr_entry, gwtable[1]);
    EXPECT_EQ(plat::irq_get_stats(irq_of(1)).handled, 1u);
}

TEST_F(busif, CardProbedAfterRegistrationComesUpInItsProbe)
{
    load();
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    // Nothing to start yet, but the registration stays and is applied to cards probed later.
    EXPECT_EQ(td->inits, 0);
    add(bare_card(0x40)); // not the registered type: stays idle
    add(gen3_card());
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
    // Has to be read before the detach, which empties the slot.
    int irq = irq_of(0);
    // Removal cannot be refused: the slot is emptied and the handler freed even though the
    // driver's stop reports an error.
    td->stop_rc = -EBUSY;
    cards_[0]->detach();
    EXPECT_EQ(td->stops, 1);
    EXPECT_EQ(slot_state(0), -1);
    // Its vector has no handler left to run on the freed entry.
    EXPECT_FALSE(plat::irq_raise((unsigned)irq));
}

TEST_F(busif, FailedBringUpLeavesTheCardProbedAndIdle)
{
    // One way to make a bring-up fail, the error a probe then returns, and the number of stop
    // calls that the clean-up makes.
    struct row {
        const char *what;
        int init_rc, start_rc;
        const char *fault;
        int rc;
        int stops;
    };
    // The steps run in the order init, start, interrupt. A failed init is not followed by a stop,
    // while a failure in either later step is undone with one.
    const row rows[] = {
        {"init", -EIO, 0, nullptr, -EIO, 0},
        {"start", 0, -EIO, nullptr, -EIO, 1},
        {"interrupt", 0, 0, "request_irq", -EBUSY, 1},
    };
    load();
    add(gen3_card());
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the counters and return codes of the previous row, so the stop counts below start
        // at 0.
        td->reset();
        td->init_rc = r.init_rc;
        td->start_rc = r.start_rc;
        if (r.fault) plat::fault_arm(r.fault);
        plat::log_capture cap;
        // Registration succeeds even if a card fails to come up; the failure shows only in the log
        // and in the slot's state.
        ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
        plat::fault_clear();
        // Both numbers are hex: bus 1, devfn 0 gives 1 << 8 | 0 = 0x100, and the type is device id
        // 0x50.
        EXPECT_TRUE(cap.contains("Callback: FAILED, gw 0 (devfn 100) type 50"));
        if (r.fault) {
            EXPECT_TRUE(cap.contains("Failed to allocate IRQ"));
        }
        EXPECT_EQ(slot_state(0), (int)GW_STATE_PROBED);
        EXPECT_EQ(td->stops, r.stops);
        EXPECT_FALSE(cards_[0]->raise_msi()); // no handler left
        EXPECT_EQ(gwtable[0]->isr_priv, nullptr);

        // The same failure in the probe of a later card refuses that card.
        if (r.fault) plat::fault_arm(r.fault);
        // The registration is still in place, so this probe tries the bring-up itself and, unlike
        // the registration, passes the error on.
        auto *late = add(gen3_card());
        plat::fault_clear();
        EXPECT_TRUE(cap.contains(std::string("ncxinit: probe of ") + pci_name(late->pdev()) +
                                 " failed with error " + std::to_string(r.rc)));
        EXPECT_EQ(late->pdev()->driver, nullptr);
        EXPECT_EQ(used_slots(), 1);
        // The refused card is dropped so that the next row again starts with card 0 alone.
        cards_.pop_back();

        ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
        // One round of clean-up for card 0 and one for the late card. Unregistering adds none,
        // because card 0 is not started.
        EXPECT_EQ(td->stops, 2 * r.stops);
    }
}

TEST_F(busif, RegistrationErrorsLeaveNothingBehind)
{
    load();
    add(gen3_card());
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    // Taken after the successful registration, so each refused call below must return to exactly
    // this level.
    size_t heap = common_heap_used();
    static int other;
    // A missing stop is refused, whereas a missing isr is accepted, as td_ops_no_isr shows in
    // other tests.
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
        // down_trylock returns 0 when it gets the semaphore, so this proves that the refused call
        // released it. The up() hands it back before the next call needs it.
        EXPECT_EQ(down_trylock(&global_lock), 0);
        up(&global_lock);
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
    // Running out of rows must release the lock and any memory just like the refusals above.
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
    // The card in slot 1 gets callbacks under another type, to show that unregistering one type
    // leaves the others running.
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
    // The row gives up its type, which lets the same type be registered again below.
    for (const auto &row : cbtable)
        EXPECT_NE(row.type, (u32)NCX_PCI_DEVICE_GEN3);

    // Registered again, the cards come back.
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
}

TEST_F(busif, FailedStopKeepsTheCardStartedWithoutItsDriver)
{
    load();
    add(gen3_card());
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    td->stop_rc = -EBUSY;
    // The driver's failed stop does not fail the unregistration; the callbacks go away regardless.
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    // The STARTED bit stays because the stop did not succeed. It is also what keeps a later
    // registration from running init on this card again.
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));

    // Its interrupt is still taken, but nothing of the driver is called.
    plat::log_capture cap;
    ASSERT_TRUE(cards_[0]->raise_msi());
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return cap.contains("Interrupt dropped -- no downstream handler."); }));
    EXPECT_EQ(td->isrs, 0);

    // A new registration does not bring it up a second time.
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(td->inits, 1);

    // Unloading frees it without calling the old driver.
    int stops = td->stops;
    unload();
    // The type is registered again at this point, yet removal must not call its stop for a card
    // that the new registration never started.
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
    // Returning "not handled" is what makes the interrupt layer count it as unhandled; polled
    // because handling may lag behind the raise.
    ASSERT_TRUE(ncx_test::eventually([&] { return plat::irq_get_stats(irq).unhandled == 1; }));
    EXPECT_TRUE(cap.contains("Interrupt dropped -- no downstream handler."));
    // Called directly with no entry, the handler must return without using the pointer.
    EXPECT_EQ(gateway_intr_handler(irq, nullptr), IRQ_NONE);
}

TEST_F(busif, ParamsAndIsrPrivOfBadSlotsAreRefused)
{
    load();
    add(gen3_card());
    gw_params p;
    int x;
    // Two kinds of bad slot: an index one past the table, and slot 1, which is in range but empty.
    // The last argument is tried as both 1 and 0.
    EXPECT_EQ(gw_get_params(GW_MAX_GATEWAYS, &p, 1), -EINVAL);
    EXPECT_EQ(gw_get_params(1, &p, 0), -EINVAL);
    EXPECT_EQ(gw_set_isr_priv(GW_MAX_GATEWAYS, &x, 1), -EINVAL);
    EXPECT_EQ(gw_set_isr_priv(1, &x, 0), -EINVAL);
    EXPECT_EQ(gw_get_params(0, &p, 0), 0);
    EXPECT_EQ(gw_set_isr_priv(0, &x, 1), 0);
    EXPECT_EQ(gwtable[0]->isr_priv, &x);
}

TEST_F(busif, CardsOfOneTypeComeUpInParallelUnderTheLock)
{
    add(gen3_card());
    add(gen3_card());
    load();
    // Atomic because the init callbacks of the two cards run at the same time.
    std::atomic<int> entered{0}, saw_both{0}, lock_held{0};
    td->on_init = [&](int) {
        // Nonzero means that the lock is already held. The failed try takes nothing, so no up()
        // follows.
        lock_held += down_trylock(&global_lock) != 0;
        entered++;
        // Sequential bring-ups would never see the other card's init.
        saw_both += ncx_test::eventually([&] { return entered == 2; }, 3000);
    };
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(saw_both, 2);
    // Both callbacks found the lock taken: the registration holds it while the cards come up. A
    // callback that tried to take it with down() would therefore wait forever.
    EXPECT_EQ(lock_held, 2);
    EXPECT_EQ(td->starts, 2);
}

TEST_F(busif, WithoutKernelThreadsTheWorkRunsInline)
{
    add(gen3_card());
    add(gen3_card());
    load();
    // Stays armed until fault_clear, so that both the registration and the unregistration have to
    // manage without threads.
    plat::fault_arm("kthread_create", -1);
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(slot_state(0), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
    EXPECT_EQ(slot_state(1), (int)(GW_STATE_PROBED | GW_STATE_STARTED));
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    // Stopping the cards falls back to inline work in the same way as starting them.
    EXPECT_EQ(td->stops, 2);
    EXPECT_EQ(slot_state(1), (int)GW_STATE_PROBED);
    plat::fault_clear();
}

} // namespace
} // namespace busif_test
