// The calibration and the SRAM zeroing on a card the driver brought up
// itself: its queue areas, its interrupt entry and its default handler table,
// with the model's legacy queue told where the controller's queues are.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "card/gen3_assembly.h"
#include "card/gen3_legacyq.h"
#include "common_fixture.h"
#include "enor.h"
#include "gw.h"
#include "htgw.h"
#include "microcode.h"
#include "ncx_ids.h"
#include "ncxv3.h"
#include "pcie_calib.h"
#include "pd_hw_hal.h"
#include "plat/dma.h"
#include "plat/log.h"
#include "port_display.h"
#include "port_init.h"
#include "port_main.h"
#include "port_regs.h"

namespace
{
using namespace ncxv3;

// Runs calibration and SRAM zeroing on a card that the driver's own callbacks set up. SetUp loads
// the modules, assembles the model and registers port_ops, which brings the card up; only then can
// the legacy queue be told the controller's queue addresses. The tests fetch nothing by hand from
// the card's memory: they check the queue's interrupt count, the model's SRAM and the text of the
// controller view, and that the default handler table is back afterwards.
const ncxcommon::gw_ops port_ops = {chip_init_lock, chip_complete_init_lock, chip_shutdown_lock,
                                    chip_handle_interrupt_pardix20};

class CalibBringup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
        ASSERT_EQ(plat::module_insert_builtin(&ncxv3_module_desc, {"mod_list="}, &why), 0) << why;
        v3_ = plat::module_find("ncxv3");
        // Module-wide state that the tests of this process share is put back to its starting
        // values, with each semaphore at 1, or free.
        for (semaphore &s : port_config_mutex)
            sema_init(&s, 1);
        sema_init(&pdh_dynamic_dma_mutex, 1);
        pdh_dynamic_dma_configured = 0;
        ncx_gwucode_init();
        ncxfw_init();
        enor_module_global_init();
        model_ = ncxcard::gen3_assemble({}, &why);
        ASSERT_TRUE(model_) << why;
        lq_ = &ncxcard::gen3_legacyq_attach(*model_, 1);
        ASSERT_EQ(model_->attach(), 0);
        {
            // Registration runs in the scope of the ncxv3 module, as does the unregistration in
            // TearDown.
            plat::module_scope scope(v3_);
            ASSERT_EQ(ncxcommon::gw_register_cb(NCX_PCI_DEVICE_GEN3, &port_ops, nullptr), 0);
        }
        card_ = find_gateway_by_id(0);
        ASSERT_NE(card_, nullptr);
        ASSERT_TRUE(card_->ready);
        ctl_ = card_first_controller(card_);
        // The entry size is read from the controller, so the model's responses have the layout the
        // driver expects.
        lq_->set_queues(0, ctl_->req_q_bus, ctl_->resp_q_bus, ctl_->err_q_bus,
                        ctl_regs(ctl_)->resp_entry_size);
        // Taken after bring-up, so the driver's own lasting mappings are in the baseline and
        // TearDown has to compare before it unregisters.
        maps_ = plat::dma_live_mappings();
    }

    void TearDown() override
    {
        EXPECT_EQ(plat::dma_live_mappings(), maps_);
        {
            plat::module_scope scope(v3_);
            EXPECT_EQ(ncxcommon::gw_unregister_cb(NCX_PCI_DEVICE_GEN3, nullptr), 0);
        }
        // The cards go after the callbacks are unregistered and before the module is removed; the
        // model outlives both.
        port_release_cards();
        enor_module_global_cleanup();
        EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        model_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    plat_module *v3_ = nullptr;
    std::unique_ptr<ncxcard::gen3_card> model_;
    ncxcard::gen3_legacyq *lq_ = nullptr;
    port_card *card_ = nullptr;
    port_controller *ctl_ = nullptr;
    size_t maps_ = 0;
    plat::log_capture log_;
};

TEST_F(CalibBringup, CalibrationIsShownByTheControllerView)
{
    u64 irqs = lq_->interrupts();
    ASSERT_EQ(pcie_calib(ctl_), 0);
    // One interrupt for the group of writes and one for the group of reads.
    EXPECT_EQ(lq_->interrupts(), irqs + 2);
    EXPECT_EQ(card_->intr_table, &card_->default_intr);
    pcie_calib_cycles c = pcie_calib_result(ctl_);
    EXPECT_GT(c.write_cycles, 0u);
    EXPECT_GT(c.read_cycles, 0u);
    std::vector<char> buf(1 << 16);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    print_driver_data(&m, ctl_);
    std::string s(buf.data(), m.count);
    char line[128];
    // This card has 12 slices, or 6 meta-slices, and 6 x 8 KB gives the 48K in the label. The time
    // is converted to whole microseconds first, so the nanoseconds are a multiple of 1000.
    snprintf(line, sizeof(line),
             "        PCIe Calibration (48K writes)     = %llu ns, %llu cpu cycles\n",
             (unsigned long long)vmk_TimerTCToUS(c.write_cycles) * 1000,
             (unsigned long long)c.write_cycles);
    EXPECT_NE(s.find(line), std::string::npos) << s;
    // The default handler never saw the calibration's interrupts.
    EXPECT_FALSE(log_.contains("Not enabling interrupt"));
}

TEST_F(CalibBringup, SramInitZeroesEveryWorkingSlice)
{
    u32 channels = ctl_regs(ctl_)->channels_per_slice;
    // A non-zero pattern goes in first, so zeros found later can only come from sram_init.
    for (u32 s = 0; s < 12; s++)
        for (u32 ch = 0; ch < channels; ch++)
            lq_->fill_sram(0, s, ch, 0x5A);
    ASSERT_EQ(sram_init(ctl_), 0);
    u32 size = sram_size(ctl_);
    for (u32 s = 0; s < 12; s++)
        for (u32 ch = 0; ch < channels; ch++) {
            std::vector<u8> v = lq_->sram(0, s, ch);
            // Just the first sram_size bytes are compared; the model's copy must be at least that
            // long.
            EXPECT_TRUE(std::all_of(v.begin(), v.begin() + size, [](u8 b) { return b == 0; }))
                << s << "/" << ch;
        }
    EXPECT_EQ(card_->intr_table, &card_->default_intr);
}

} // namespace
