// Completion, the default interrupt handling, the image-scrub switch and
// shut-down of a card brought up through the common module.
#include "bringup_fixture.h"

#include <cstring>

#include "plat/irq.h"
#include "port_services.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace bringup_test
{
namespace
{
std::atomic<int> upper_inits{0};
// What upper_cleanup returns: 0 lets a stop go on, and a test stores -EBUSY here to have it
// refused.
std::atomic<int> cleanup_answer{0};
int upper_init(u32 id, port_card *card, void *data)
{
    EXPECT_EQ(id, card->drive_id);
    // The address of upper_inits serves as the registered context, so this shows that the pointer
    // comes back unchanged.
    EXPECT_EQ(data, (void *)&upper_inits);
    upper_inits++;
    return 0;
}
int upper_cleanup(u32)
{
    return cleanup_answer;
}

class completion : public bringup
{
  protected:
    void TearDown() override
    {
        // The callbacks go first, so that a cleanup_answer of -EBUSY left by a test cannot refuse
        // a stop made during the base teardown.
        sch_callbacks = {};
        bringup::TearDown();
    }
    // Call this before up(), because the upper layer is called during the bring-up. The counters
    // are at namespace scope and outlive a test, so they are reset before the callbacks are
    // installed.
    void with_upper_layer()
    {
        upper_inits = 0;
        cleanup_answer = 0;
        sch_callbacks = {upper_init, &upper_inits, upper_cleanup};
    }
    u64 reg(u64 off) { return cards_[0]->regs().peek(off, 8); }
    void poke(u64 off, u64 v) { cards_[0]->regs().poke(off, v, 8); }
};

TEST_F(completion, ReadyCardCallsTheUpperLayerOnce)
{
    with_upper_layer();
    add_card();
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(start_rc[0], 0);
    EXPECT_EQ(upper_inits, 1);
    EXPECT_EQ(reg(0x10110), 1u); // queue interrupt armed
    EXPECT_EQ(reg(0x10070), 1u); // response interrupts enabled
    EXPECT_NE(card()->start_time, 0u);
}

TEST_F(completion, ControllerWithoutItsQueueAreaLeavesTheCardNotReady)
{
    with_upper_layer();
    two_controller_card();
    // One allocation is let through and the next one fails, so controller 0 gets its queue area
    // and controller 1 does not.
    plat::fault_arm("dma_alloc_coherent", 1, 1); // controller 1's queue area
    ASSERT_EQ(up(), 0);
    // Losing one controller does not fail the start. The card carries on with controller 0 and
    // slices 0 to 5 (0x3F), but it is not ready, so the upper layer is not called.
    ASSERT_EQ(start_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(card_controller_mask(c), 1u);
    EXPECT_EQ(c->ready, 0u);
    EXPECT_EQ(c->completed, 1);
    EXPECT_EQ(upper_inits, 0);
    EXPECT_EQ(c->slice_mask, 0x3Full);
    // The failed controller's registers and feature are gone.
    EXPECT_EQ(c->controllers[1].dbg, nullptr);
    EXPECT_EQ(ctl_regs(&c->controllers[1])->chip_regs, nullptr);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("ncxporta1"), nullptr);
    down();
    EXPECT_TRUE(nothing_left());
}

TEST_F(completion, RefusingUpperLayerKeepsTheCardCompleted)
{
    with_upper_layer();
    add_card();
    ASSERT_EQ(up(), 0);
    // The answer is changed after up(), so only the stop sees it. The refusal comes early enough
    // that the card is still completed afterwards.
    cleanup_answer = -EBUSY;
    down();
    EXPECT_EQ(stop_rc[0], -EBUSY);
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(card()->completed, 1);
    // With the callbacks removed nothing refuses any more, and the release below can finish.
    sch_callbacks = {};
    // The port submodule's exit releases what its stop could not.
    port_release_cards();
    EXPECT_TRUE(nothing_left());
}

TEST_F(completion, BusyNorKeepsTheCardListedAndReportsIt)
{
    add_card();
    ASSERT_EQ(up(), 0);
    auto init_ok = [](u32, u32, void *) { return 0; };
    auto cleanup_busy = [](u32, u32, void *) { return -EBUSY; };
    // The NOR user is registered on a running card, and its cleanup refuses to let go. Unlike a
    // refusal by the upper layer, this one stops the shut-down after the controllers have gone.
    ASSERT_EQ(enor_register_cb(init_ok, cleanup_busy, nullptr), 0);
    down();
    EXPECT_EQ(stop_rc[0], -EBUSY);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    // Consistent: no controller, no feature, NOR handles open again.
    EXPECT_EQ(c->completed, 0);
    EXPECT_EQ(card_controller_mask(c), 0u);
    EXPECT_EQ(c->dbg, nullptr);
    EXPECT_NE(c->serial_part, nullptr);
    EXPECT_NE(c->qf.qf_part, nullptr);
    EXPECT_TRUE(log_.contains("shut-down stopped, NOR busy"));
    // Unregistering takes the same pair of functions that was registered. It removes the busy
    // answer, so that the release can complete.
    ASSERT_EQ(enor_unregister_cb(init_ok, cleanup_busy), 0);
    port_release_cards();
    EXPECT_TRUE(nothing_left());
}

// A handler table as the scheduler installs one: it serves the response
// queue it was given.
std::atomic<int> table_runs{0};
volatile u16 *table_queue = nullptr;
void table_handler(void *)
{
    table_runs++;
    (void)table_queue[0];
}

TEST_F(completion, InterruptDuringShutDownFindsTheCardDetached)
{
    add_card();
    ASSERT_EQ(up(true), 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    table_runs = 0;
    table_queue = (volatile u16 *)c->controllers[0].resp_q;
    nand_intr_handlers table = {table_handler, c};
    tsr_nand_register_interrupt_handlers(c, &table);
    // The number is saved now because the hook below needs it while the stop is taking the card
    // apart.
    const unsigned irq = c->pdev->irq;
    EXPECT_TRUE(cards_[0]->raise_msi());
    // This first run proves that the handler is reachable. Without it, the final count would not
    // show that the stop detached the card.
    ASSERT_TRUE(ncx_test::eventually([&] { return table_runs == 1; }));

    // The stop's store to "dimmreset" comes after the queue area is freed:
    // the card raises its interrupt there and the stop goes on once it ran.
    const u64 dimmreset = 0x1F10;
    std::atomic<int> raised{0};
    cards_[0]->regs().on(dimmreset, 8, nullptr, [&](u64, u64 v, unsigned) {
        // The hook stands in for the plain store, so it has to put the value in the register
        // itself. poke does not come back into the hook, or this would recurse without end.
        cards_[0]->regs().poke(dimmreset, v, 8);
        if (raised++) return;
        // The count is read before the interrupt is raised, so a quick run cannot be missed. It
        // counts runs of the interrupt line, since table_handler is expected not to run.
        const u64 runs = plat::irq_get_stats(irq).runs;
        if (cards_[0]->raise_msi()) {
            EXPECT_TRUE(ncx_test::eventually([&] { return plat::irq_get_stats(irq).runs > runs; }));
        }
    });
    down();
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(table_runs, 1); // the handler never ran on what the stop freed
    EXPECT_TRUE(nothing_left());
}

TEST_F(completion, InterruptWithEmptyQueuesLeavesItDisarmed)
{
    two_controller_card();
    ASSERT_EQ(up(), 0);
    // The interrupt is disarmed by hand and the handler called directly with nothing queued. It
    // re-arms only after finding responses, so the register must still be 0 at the end.
    poke(0x10110, 0);
    default_isr(card());
    EXPECT_EQ(log_.count("Not enabling interrupt !!"), 1u);
    EXPECT_TRUE(log_.contains("Drive 'a' : ctrlr 2 : Not enabling interrupt !!"));
    EXPECT_EQ(log_.count(", 0x00900 = "), 2u); // one state line per controller
    EXPECT_TRUE(log_.contains("ctrlr 1, slice 5, global-status 0x"));
    EXPECT_EQ(reg(0x10110), 0u);
}

TEST_F(completion, InterruptDrainsResponsesAndWrapsTheRing)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_controller *ctl = &card()->controllers[0];
    u8 *q = (u8 *)ctl->resp_q;
    *(u16 *)q = 0x1005;       // tag 5, misc
    *(u16 *)(q + 2) = 0xA007; // error code 5, tag 7
    // The pointer counts bytes: two entries of 2 bytes make 4. The fields are printed masked but
    // not shifted, so 0x1005 gives misc 0x1000 = 4096 and 0xA007 gives error code 0xA000 = 40960.
    poke(0x10050, 4);         // insertion pointer moved
    poke(0x10110, 0);
    default_isr(card());
    EXPECT_TRUE(log_.contains("ctrlr 0, tag 5, misc 4096, error-code 0, check-sum"));
    EXPECT_TRUE(log_.contains("ctrlr 0, tag 7, misc 0, error-code 40960, check-sum"));
    EXPECT_EQ(ctl->resp_q_rem, 4);
    // A served entry is cleared, and the new removal offset, 4, is written back to the card at
    // 0x10060.
    EXPECT_EQ(*(u16 *)q, 0);
    EXPECT_EQ(reg(0x10060), 4u);
    EXPECT_EQ(reg(0x10110), 1u); // re-armed
    EXPECT_FALSE(log_.contains("Not enabling interrupt"));

    // The ring is 65536 bytes, so 65534 is its last entry, and stepping 2 past it wraps to 0 and
    // raises resp_wrap. The offset ends at 0 although the insertion pointer is 2: the entry at 0
    // was cleared by the first drain.
    ctl->resp_q_rem = 65534;
    *(u16 *)(q + 65534) = 0x0009;
    poke(0x10050, 2);
    default_isr(card());
    EXPECT_EQ(ctl->resp_q_rem, 0);
    EXPECT_EQ(ctl->resp_wrap, 1u);
    EXPECT_TRUE(log_.contains("tag 9, misc 0"));
}

TEST_F(completion, QueueDumpLines)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_controller *ctl = &card()->controllers[0];
    const u32 req[4] = {0x10, 0x20, 0x30, 0x40};
    // Entry 1 starts at byte 16 in the request queue, 2 in the response queue and 32 in the error
    // queue. The dumps print the words of an entry from the highest to the lowest.
    memcpy((u8 *)ctl->req_q + 16, req, sizeof(req));
    *(u16 *)((u8 *)ctl->resp_q + 2) = 0xBEEF;
    u32 err[8];
    for (u32 i = 0; i < 8; i++)
        err[i] = i;
    memcpy((u8 *)ctl->err_q + 32, err, sizeof(err));
    auto dump = [](void (*fn)(seq_file *, port_controller *, u64), port_controller *ctl, u64 i) {
        char buf[256] = {};
        seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        fn(&m, ctl, i);
        return std::string(buf, m.count);
    };
    EXPECT_EQ(dump(init_req_queue_dump, ctl, 1),
              " Offset    16 : H 00000040 00000030 00000020 00000010  L");
    EXPECT_EQ(dump(init_resp_queue_dump, ctl, 1), " Offset     2 : H beefL \n");
    EXPECT_EQ(dump(init_err_queue_dump, ctl, 1),
              "Offset    32 : H 00000007 00000006 00000005 00000004 00000003 00000002 00000001 "
              "00000000 L");
    // The index wraps at 4096 entries: 4097 * 16 = 65552, which is 16 past the end of a 65536-byte
    // ring, so entry 1 is shown again.
    EXPECT_EQ(dump(init_req_queue_dump, ctl, 4097).substr(0, 14), " Offset    16 ");
}

TEST_F(completion, ImageScrubSwitch)
{
    add_card();
    ASSERT_EQ(up(), 0);
    constexpr u64 parity = 0xB00, misc = 0xF00;
    EXPECT_EQ(image_scrub_intr_control(card(), 1), 0);
    EXPECT_EQ(reg(parity) & 0x10, 0x10u);
    EXPECT_EQ(image_scrub_intr_control(card(), 0), 0);
    EXPECT_EQ(reg(parity) & 0x10, 0u);

    // An error is already pending when the switch is turned on, so the call reports it with
    // -EINTR.
    poke(misc, 1);
    EXPECT_EQ(image_scrub_intr_control(card(), 1), -EINTR);
    EXPECT_TRUE(log_.contains("HW Error(CRAM): All I/O operations would be stopped"));

    enable_cram = 0;
    // The register is cleared so that the check below can show it was left alone. With enable_cram
    // at 0 the call returns 0 without setting the bit, even though misc still holds the error.
    poke(parity, 0);
    EXPECT_EQ(image_scrub_intr_control(card(), 1), 0);
    EXPECT_EQ(reg(parity), 0u);
}
} // namespace
} // namespace bringup_test
