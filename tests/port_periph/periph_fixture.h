// A two-controller third-generation model card on the bus with BAR 0 mapped,
// its monitor chip and timers, the port card object with its controllers'
// register tables and debug features, and the common module loaded, on the
// manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/gen3.h"
#include "card/gen3_i2c.h"
#include "card/gen3_ident.h"
#include "card/gen3_timers.h"
#include "card_info.h"
#include "fmm_debug.h"
#include "ncxcommon.h"
#include "plat/io.h"
#include "plat/pci.h"
#include "port_card.h"
#include "port_periph.h"
#include "port_regs.h"
#include "test_support.h"

namespace ncx_test
{
// Returns the first row of the table with this id, or null when there is none. The pointer leads
// into the table itself, so the caller must not free it.
inline const ncxv3::card_info_entry *card_row(u32 dbid)
{
    for (const auto &r : ncxv3::cardinfo)
        if (r.dbid == dbid) return &r;
    return nullptr;
}

class periph_test : public ::testing::Test
{
  protected:
    static constexpr u64 bar0_len = 0x200000;
    // Each controller gets half of BAR 0, so controller 1's registers start at 0x100000. SetUp and
    // reg() both rely on this split.
    static constexpr u64 window = bar0_len / 2;
    static constexpr u32 slices = 6; // of each controller
    static constexpr u32 clock_mhz = 125;

    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(
            plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=d"}, &why), 0)
            << why;
        ncxcard::gen3_config cfg;
        cfg.bar0_len = bar0_len;
        model_ = ncxcard::gen3_card::create(cfg, &why);
        ASSERT_TRUE(model_) << why;
        // The monitor and timers are attached before the card goes on the bus, so they are in
        // place when its device appears.
        monitor_ = &ncxcard::gen3_i2c_attach(*model_);
        timers_ = &ncxcard::gen3_timers_attach(*model_, 2);
        ASSERT_EQ(model_->attach(), 0);

        card_ = std::make_unique<ncxv3::port_card>();
        card_->pdev = model_->pdev();
        card_->csr = (u8 *)ioremap_nocache(pci_resource_start(card_->pdev, 0), bar0_len);
        ASSERT_NE(card_->csr, nullptr);
        snprintf(card_->name, sizeof(card_->name), "a");
        card_->drive_id = 0;

        regs_ = &card_->regs;
        periph_ = &card_->periph;
        regs_->capability_mask = 0x700;
        // The card-wide count covers both controllers, 12, while each controller's own record
        // below holds 6.
        regs_->slices = 2 * slices;
        regs_->current_family = 1;
        regs_->first_controller = &card_->controllers[0];
        periph_->capability_level = 2;
        periph_->controller_count = 2;
        periph_->controller_mask = 3;
        sema_init(&periph_->i2c_sem, 1);

        for (u32 c = 0; c < 2; c++) {
            ncxv3::port_controller &ctl = card_->controllers[c];
            ctl.regs = card_->csr + c * window;
            // Set early in the round because TearDown uses it to tell which controllers were
            // reached if an assertion ends SetUp halfway.
            ctl.card = card_.get();
            ctl.index = c;
            std::string name = "ncxporta" + std::to_string(c);
            ASSERT_EQ(ncxcommon::fmmdebug_register_impl(name.c_str(), 0, 3, 1 + (int)c, &ctl.dbg,
                                                        FMM_REVISION, nullptr),
                      0);
            ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf(ctl.dbg, 16384), 0);
            ncxv3::port_ctl_regs &cr = regs_->ctl[c];
            cr.slices = slices;
            cr.meta_slices = slices / 2;
            // Six slices form three meta-slices, so the mask is (1 << 3) - 1 = 7.
            cr.meta_slice_mask = (1u << (slices / 2)) - 1;
            cr.channels_per_slice = 4;
            cr.row = card_row(GEN3_DEFAULT_DBID);
            cr.clock = clock_mhz;
            cr.regs_len = window;
            // The vector gets its full size before its data pointer is passed on; growing it later
            // could move the entries.
            chip_regs_[c].assign(FC_CHIP_REGS, ncxcommon::proc_reg{});
            ASSERT_NE(ncxv3::init_fc_chip_regs(&ctl, ctl.regs, ctl.dbg, chip_regs_[c].data(), 1),
                      nullptr);
        }
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, so the card, each controller and the mapping
        // are checked before they are released.
        if (card_) {
            for (auto &ctl : card_->controllers) {
                if (!ctl.card) continue;
                ncxv3::cleanup_fc_chip_regs(&ctl);
                ncxcommon::fmmdebug_deinit_dbuf(ctl.dbg);
                EXPECT_EQ(ncxcommon::fmmdebug_unregister(ctl.dbg), 0);
            }
            if (card_->csr) iounmap(card_->csr);
        }
        // Both point into *card_, so they are cleared before it is freed.
        regs_ = nullptr;
        periph_ = nullptr;
        card_.reset();
        model_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    ncxv3::port_controller *ctl(unsigned c = 0) { return &card_->controllers[c]; }
    ncxv3::port_card *pc() { return card_.get(); }
    // A model register of controller c.
    u64 reg(unsigned c, u64 off) { return model_->regs().read(c * window + off, 8); }

    // Whether a line of the controller's log ring holds `text`.
    bool ring_has(unsigned c, const std::string &text)
    {
        const ncxcommon::debugctrl *d = ctl(c)->dbg;
        // Walks the ring in slots of rb_line bytes: the quotient by FMM_RING_PAGE picks the page
        // and the remainder the place in it. Slots are searched singly, so a text split over two
        // is not found.
        for (int off = 0; off + d->rb_line <= d->rb_size; off += d->rb_line) {
            const char *p = d->rb_pages[off / FMM_RING_PAGE] + off % FMM_RING_PAGE;
            // strnlen stops at the slot's end, so a line that fills it without a terminator does
            // not run into the next.
            if (std::string(p, strnlen(p, d->rb_line)).find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Members are destroyed in reverse order, so the log and the clock declared first outlive the
    // model and the card.
    plat::log_capture log_;
    virtual_clock clock_;
    std::unique_ptr<ncxcard::gen3_card> model_;
    ncxcard::gen3_monitor *monitor_ = nullptr;
    ncxcard::gen3_timers *timers_ = nullptr;
    std::unique_ptr<ncxv3::port_card> card_;
    ncxv3::port_card_regs *regs_ = nullptr; // parts of *card_
    ncxv3::port_card_periph *periph_ = nullptr;
    std::vector<ncxcommon::proc_reg> chip_regs_[2];
};
} // namespace ncx_test
