// The port submodule on model cards: start and stop through the common
// module, their failure paths, the upper layer's callbacks on a real card,
// the handler table's removal, and the services that touch registers.
#include <atomic>

#include "card/gen3_i2c.h"
#include "card/gen3_timers.h"
#include "fmm_mgmt.h"
#include "port_main_fixture.h"
#include "port_mgmt.h"

namespace
{
using namespace ncx_test;

int mgmt_a(u64, u64, int)
{
    return -ENODEV;
}
int mgmt_b(u64, u64, int)
{
    return -ENODEV;
}

int ops_init(int)
{
    return 0;
}

// Both slots of management module 0 are free.
bool module0_free()
{
    bool a = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_a) == 0;
    bool b = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_b) == 0;
    if (a) ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_a);
    if (b) ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_b);
    return a && b;
}

class port_main : public port_stack
{
  protected:
    ncxcard::gen3_card *model(int i = 0) { return (ncxcard::gen3_card *)ncxcard::host_card(i); }

    // The model's BAR 0 offset of a register of a controller's table.
    u64 reg_off(port_controller *ctl, int pos) { return (u64)(fc_reg(ctl, pos) - ctl->card->csr); }
    void poke(port_controller *ctl, int pos, u64 v)
    {
        model()->regs().poke(reg_off(ctl, pos), v, 8);
    }
};

TEST_F(port_main, BringsTheCardsUpAndDown)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(add_card(), 1);
    plat::log_capture up;
    std::string why;
    ASSERT_EQ(load_port(&why), 0) << why;
    EXPECT_TRUE(up.contains("Drive 'a' detected successfully"));
    EXPECT_TRUE(up.contains("Drive 'b' detected successfully"));
    for (u32 id : {0u, 1u}) {
        port_card *card = find_gateway_by_id(id);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->ready, 1u);
        EXPECT_EQ(card->intr_table, &card->default_intr);
    }
    // Management module 0 is the port's: one slot is left.
    EXPECT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_a), 0);
    EXPECT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_b), -EEXIST);
    EXPECT_EQ(ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_a), 0);

    plat::log_capture down;
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_TRUE(down.contains("Device ncxa has been shutdown."));
    EXPECT_TRUE(down.contains("Device ncxb has been shutdown."));
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    EXPECT_TRUE(module0_free());
    EXPECT_EQ(down.count("Failed to unregister"), 0u);
}

TEST_F(port_main, AFailedClaimRegistersNothing)
{
    ASSERT_EQ(add_card(), 0);
    int token;
    const ncxcommon::gw_ops other = {ops_init, ops_init, ops_init, nullptr};
    ASSERT_EQ(ncxcommon::gw_register_cb(PORT_DEVICE_ID, &other, &token), 0);
    plat::log_capture cap;
    EXPECT_EQ(load_port(), -EINVAL);
    EXPECT_TRUE(cap.contains("Failed to register callback with bus driver. rc=-22"));
    EXPECT_TRUE(module0_free());
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    // The claim stayed with its owner.
    EXPECT_EQ(ncxcommon::gw_unregister_cb(PORT_DEVICE_ID, &token), 0);
}

TEST_F(port_main, AFailedManagementRegistrationStopsTheCards)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_a), 0);
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_b), 0);
    plat::log_capture cap;
    EXPECT_EQ(load_port(), -EEXIST);
    EXPECT_TRUE(cap.contains("Drive 'a' detected successfully"));
    EXPECT_TRUE(cap.contains("Device ncxa has been shutdown."));
    EXPECT_TRUE(cap.contains("Failed to register callback with bus driver. rc=-17"));
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_a);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_b);
    // Nothing of the failed load holds the id: a new load claims the card.
    ASSERT_EQ(load_port(), 0);
    EXPECT_NE(find_gateway_by_id(0), nullptr);
}

std::atomic<int> init_calls;
port_card *init_card;
int count_init(u32 id, port_card *card, void *)
{
    init_calls++;
    init_card = id == 0 ? card : nullptr;
    return 0;
}
int refuse_cleanup(u32)
{
    return -EBUSY;
}

TEST_F(port_main, UpperLayerCallbacksOnARealCard)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    init_calls = 0;
    init_card = nullptr;
    ASSERT_EQ(tsr_nand_chip_register_init_callback(count_init, nullptr), 0);
    EXPECT_EQ(init_calls.load(), 1);
    EXPECT_EQ(init_card, card);

    // A cleanup callback that refuses keeps the card up, and says why.
    ASSERT_EQ(tsr_nand_chip_register_cleanup_callback(refuse_cleanup), 0);
    EXPECT_EQ(chip_shutdown_lock(0), -EBUSY);
    EXPECT_EQ(find_gateway_by_id(0), card);
    EXPECT_EQ(card->completed, 1);
    tsr_nand_chip_unregister_cleanup_callback();
    tsr_nand_chip_unregister_init_callback();
}

void noop_handler(void *) {}

TEST_F(port_main, RemovingTheHandlerTableWaitsForTheQueues)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    nand_intr_handlers table = {noop_handler, nullptr};
    tsr_nand_register_interrupt_handlers(card, &table);
    EXPECT_EQ(card->intr_table, &table);

    // Responses the host has not taken yet, then errors.
    poke(ctl, CR_RESPONSEQUEUEINSERTIONPTR, 0x40);
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0);
    poke(ctl, CR_ERRQUEUEINSERTIONPTR, 0x20);
    poke(ctl, CR_ERRQUEUEREMOVALPOINTER, 0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        tsr_nand_unregister_interrupt_handlers(card);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0x40);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(card->intr_table, &table);
    poke(ctl, CR_ERRQUEUEREMOVALPOINTER, 0x20);
    t.join();
    EXPECT_EQ(card->intr_table, &card->default_intr);
}

TEST_F(port_main, QueuesThatNeverDrainFreezeTheCard)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    nand_intr_handlers table = {noop_handler, nullptr};
    tsr_nand_register_interrupt_handlers(card, &table);
    poke(ctl, CR_RESPONSEQUEUEINSERTIONPTR, 0x40);
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0);

    plat::log_capture cap;
    size_t before = plat::parked_threads().size();
    std::thread t([&] { tsr_nand_unregister_interrupt_handlers(card); });
    // Not before the bound.
    clock_.advance_ticks(PORT_DRAIN_TIMEOUT - 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plat::parked_threads().size(), before);
    EXPECT_TRUE(advance_until([&] { return plat::parked_threads().size() > before; }, 10, 100));
    EXPECT_TRUE(cap.contains("CRITICAL. The card is in frozen state"));
    EXPECT_TRUE(cap.contains("queues did not drain"));
    plat::release_parks();
    t.join();
    // Whatever the card does now, the upper layer's handler is out.
    EXPECT_EQ(card->intr_table, &card->default_intr);
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0x40);
}

TEST_F(port_main, MiscellaneousInterrupts)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    poke(ctl, CR_ALERTSTATUS, 0);
    poke(ctl, CR_MISCINTRSTATUS, 0);
    u64 status = 1;
    int frozen = 0;
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 1, &frozen), 0u);
    EXPECT_EQ(status, 0u);

    // Timer 2 expires while the power alert is up.
    ncxcard::gen3_timers *timers = ncxcard::gen3_timers_of(*model());
    ASSERT_NE(timers, nullptr);
    fc_reg_write(ctl, CR_GWTIMERVAL0 + 2, 1000);
    ASSERT_TRUE(timers->expire(0, 2));
    poke(ctl, CR_ALERTSTATUS, 1);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 1, &frozen),
              MISC_INTR_TIMER | MISC_INTR_ALERT);
    EXPECT_EQ(status, 0x4u);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen), MISC_INTR_TIMER);
    tsr_nand_clear_alert_status(ctl);

    // A CRAM error counts only while the image scrub is on.
    enable_cram = 0;
    poke(ctl, CR_MISCINTRSTATUS, 0x1);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen), MISC_INTR_TIMER);
    EXPECT_EQ(frozen, 0);
    enable_cram = 1;

    poke(ctl, CR_MISCINTRSTATUS, 0x10);
    plat::log_capture cap;
    EXPECT_TRUE(parks([&] { tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen); }));
    EXPECT_EQ(frozen, 1);
    EXPECT_TRUE(cap.contains("HW Error(DPARITY): All I/O operations would be stopped (Power Cycle "
                             "Needed) (val 0x10)"));
    EXPECT_TRUE(cap.contains("Drive a stopped (HW Error : Power Cycle Needed)"));
    EXPECT_EQ(cap.count("HW Error("), 1u);
    poke(ctl, CR_MISCINTRSTATUS, 0);
}

TEST_F(port_main, ServicesOnTheCardsRegisters)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];

    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card, &p), 0);
    EXPECT_EQ(p.capacity, card->capacity);
    EXPECT_NE(p.eb_per_subchannel, 0u);
    EXPECT_EQ(p.qformat, card->qf.buf + 53);
    EXPECT_EQ(p.qformat_len + 53, card->qf.len);

    tsr_nand_enable_power_alert_intr(card);
    EXPECT_EQ(model()->regs().peek(reg_off(ctl, CR_ALERTINTENABLE), 8), 1u);
    tsr_nand_disable_power_alert_intr(card);
    EXPECT_EQ(model()->regs().peek(reg_off(ctl, CR_ALERTINTENABLE), 8), 0u);

    // The monitor takes the limit in units of 3 mW, its polling paused meanwhile.
    ncxcard::gen3_monitor *mon = ncxcard::gen3_i2c(*model());
    ASSERT_NE(mon, nullptr);
    ASSERT_TRUE(card->periph.sensors_ready);
    EXPECT_EQ(tsr_nand_set_power_limit(card, 30000), 0);
    ASSERT_FALSE(mon->writes().empty());
    EXPECT_EQ(mon->writes().back(), (16u << 16) | 10000u);
    EXPECT_TRUE(mon->polling());

    // Read page size 1024 on meta slice 0: both its slices get it and the
    // row-address width that goes with it.
    const u32 rps[8] = {1024, 512, 512, 512, 512, 512, 512, 512};
    ASSERT_EQ(tsr_nand_config_rps(ctl, rps, 0x1), 0);
    s32 a = ctl_regs(ctl)->ms_pairs[0][0], b = ctl_regs(ctl)->ms_pairs[0][1];
    EXPECT_EQ(ctl->slice_page_size[a], 1024);
    EXPECT_EQ(ctl->slice_page_size[b], 1024);
    u8 want = (u8)(__builtin_ctzll(ctl->die_size * 4) - 10);
    EXPECT_EQ(tsr_nand_get_lba_bits(ctl, b, 0), want);
    EXPECT_EQ(ctl->slice[a].lba_bits[0], want);
}

} // namespace
