// A port card on a model card: the common module loaded, a third-generation
// model card on the bus with its meta-slice ports, BAR 0 mapped, and the
// card's register fields set up with controller 0 described as the current
// family's single controller (12 slices in 6 meta-slices, 4 channels).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "card/gen3.h"
#include "card/gen3_ports.h"
#include "card_info.h"
#include "card_rows.h"
#include "common_fixture.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "plat/io.h"
#include "plat/pci.h"
#include "port_regs.h"

namespace ncx_test
{
using namespace ncxv3;

class regs_card : public common_module
{
  protected:
    explicit regs_card(unsigned controllers = 1) : controllers_(controllers) {}
    // Register polls wait with delays: time flows by itself.
    virtual_clock vclock_;

    void SetUp() override
    {
        common_module::SetUp();
        std::string why;
        model_ = ncxcard::gen3_card::create({}, &why);
        ASSERT_TRUE(model_) << why;
        ASSERT_EQ(model_->attach(), 0);
        ports =
            std::make_unique<ncxcard::gen3_ports>(model_->regs(), controllers_, 12 / controllers_);
        pci_dev *dev = model_->pdev();
        bar_len_ = pci_resource_len(dev, 0);
        csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), bar_len_);
        ASSERT_NE(csr, nullptr);

        card = std::make_unique<port_card>();
        fields = &card->regs;
        card->drive_id = 0;
        card->csr = csr;
        strcpy(card->name, "a");
        fields->slices = 12;
        fields->current_family = 1;
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("ncxporta", 0, 3, 0, &card->dbg, FMM_REVISION,
                                                    nullptr),
                  0);
        for (unsigned c = 0; c < controllers_; c++) {
            port_controller *ctl = &card->controllers[c];
            ctl->card = card.get();
            ctl->index = c;
            ctl->regs = csr + c * (bar_len_ / controllers_);
            char name[32];
            snprintf(name, sizeof(name), "ncxporta%u", c);
            ASSERT_EQ(
                ncxcommon::fmmdebug_register_impl(name, 0, 3, 0, &ctl->dbg, FMM_REVISION, nullptr),
                0);
            describe(ctl, 12 / controllers_, row_of(0x04000000));
            blocks_[c] = std::make_unique<ncxcommon::proc_reg[]>(FC_CHIP_REGS);
            ASSERT_NE(init_fc_chip_regs(ctl, ctl->regs, ctl->dbg, blocks_[c].get(), 1), nullptr);
        }
        fields->first_controller = &card->controllers[0];
        ncx_gwucode_init();
        ncxfw_init();
    }

    void TearDown() override
    {
        for (unsigned c = 0; c < controllers_; c++) {
            port_controller *ctl = &card->controllers[c];
            cleanup_fc_pseudo_regs(ctl);
            cleanup_fc_chip_regs(ctl);
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(ctl->dbg), 0);
        }
        cleanup_gw_pseudo_regs(card.get());
        EXPECT_EQ(ncxcommon::fmmdebug_unregister(card->dbg), 0);
        fields = nullptr;
        iounmap(csr);
        ports.reset();
        model_->detach();
        common_module::TearDown();
    }

    // The current family's controller with `slices` slices: meta-slice m
    // pairs slices 2m and 2m + 1; every slice and channel has row-address
    // width 27, as the model.
    static void describe(port_controller *ctl, u32 slices, const card_info_entry *row)
    {
        port_ctl_regs *r = ctl_regs(ctl);
        r->slices = slices;
        r->meta_slices = slices / 2;
        r->meta_slice_mask = (1ull << r->meta_slices) - 1;
        r->channels_per_slice = 4;
        r->row = row;
        r->clock = 125;
        r->resp_entry_size = 2;
        for (u32 m = 0; m < PORT_MAX_META_SLICES; m++) {
            r->ms_pairs[m][0] = (s32)(2 * m);
            r->ms_pairs[m][1] = (s32)(2 * m + 1);
            r->ms_mask[m] = 1u << m;
        }
        for (u32 s = 0; s < PORT_MAX_SLICES; s++) {
            r->s2ms[s] = (s32)(s / 2);
            memset(r->lba_bits[s], 27, sizeof(r->lba_bits[s]));
        }
    }

    port_controller *ctl(unsigned c = 0) { return &card->controllers[c]; }
    port_ctl_regs *cregs(unsigned c = 0) { return ctl_regs(ctl(c)); }

    // The model's internal-register writes to `addr` on meta-slice `meta`.
    std::vector<u32> writes_to(u32 addr, unsigned meta = 0, unsigned c = 0)
    {
        std::vector<u32> out;
        for (const auto &w : ports->reg_writes(c))
            if (w.addr == addr && w.meta_slice == meta) out.push_back(w.data);
        return out;
    }

    std::unique_ptr<ncxcard::gen3_ports> ports;
    std::unique_ptr<port_card> card;
    port_card_regs *fields = nullptr; // part of *card
    u8 *csr = nullptr;

  private:
    unsigned controllers_;
    std::unique_ptr<ncxcard::gen3_card> model_;
    std::unique_ptr<ncxcommon::proc_reg[]> blocks_[PORT_MAX_CONTROLLERS];
    u64 bar_len_ = 0;
};
} // namespace ncx_test
