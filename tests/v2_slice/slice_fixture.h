// A second-generation port card on the gen2 card model: the common module
// loaded, the model on the bus with BAR 0 mapped, and controller 0 described
// as bring-up leaves it (its slices paired into metaslices, every slice
// working, the card-information and ECC rows of the model's DBID), with
// the register descriptors the shared code reaches the controller through.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "card/gen2.h"
#include "card_info.h"
#include "common_fixture.h"
#include "hwdef/gen2/gw_regs.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "plat/io.h"
#include "plat/pci.h"
#include "port_init.h"
#include "port_regs.h"

namespace ncx_test
{
using namespace ncxv2;

struct slice_card_cfg {
    u16 device = 0x41;
    unsigned controllers = 1;
    u32 dbid = 0x01000000;
    u32 ecc_level = 4;
};

class slice_card : public common_module
{
  protected:
    virtual_clock vclock_; // status polls wait with delays

    void start(const slice_card_cfg &cfg)
    {
        namespace gw = ncx_hw::gw2;
        ncxcard::gen2_config mc;
        mc.device = cfg.device;
        mc.controllers = cfg.controllers;
        mc.dbid = cfg.dbid;
        std::string why;
        model = ncxcard::gen2_card::create(mc, &why);
        ASSERT_TRUE(model) << why;
        ASSERT_EQ(model->attach(), 0);
        pci_dev *dev = model->pdev();
        bar_len_ = pci_resource_len(dev, 0);
        csr_ = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), bar_len_);
        ASSERT_NE(csr_, nullptr);

        card = std::make_unique<port_card>();
        card->device_id = cfg.device;
        card->pdev = dev;
        card->csr = csr_;
        strcpy(card->name, "a");
        const bool newer = cfg.device != 0x31;
        card->regs.slices = newer ? 12 : 16;
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("ncxporta0", 0, 3, 0, &card->dbg, FMM_REVISION,
                                                    nullptr),
                  0);
        port_controller *c = ctl();
        c->card = card.get();
        c->index = 0;
        c->regs = csr_;
        c->dbg = card->dbg;
        // The descriptors of the registers the shared code reaches.
        chip_regs_ = std::make_unique<ncxcommon::proc_reg[]>(FC_CHIP_REGS);
        auto at = [&](int pos, u64 off) { chip_regs_[pos].value = (u64)(uintptr_t)(csr_ + off); };
        at(CR_GATEWAYRTLREV, gw::gatewayrtlrev);
        for (unsigned k = 0; k < gw::SLICEDIRECT_COUNT; k++) {
            at(CR_SLICEDIRECTWRITE0 + (int)k, gw::slicedirectwrite(k));
            at(CR_SLICEDIRECTREADADDR0 + (int)k, gw::slicedirectreadaddr(k));
            at(CR_SLICEDIRECTREADDATA0 + (int)k, gw::slicedirectreaddata(k));
        }
        at(CR_OPERATIONQUEUEPTRBASE, gw::operationqueueptrbase);
        at(CR_OPERATIONQUEUEINSERTIONPTR, gw::operationqueueinsertionptr);
        at(CR_OPERATIONQUEUEREMOVALPOINTER, gw::operationqueueremovalpointer);
        at(CR_RESPONSEQUEUEPTRBASE, gw::responsequeueptrbase);
        at(CR_RESPONSEQUEUEINSERTIONPTR, gw::responsequeueinsertionptr);
        at(CR_RESPONSEQUEUEREMOVALPOINTER, gw::responsequeueremovalpointer);
        at(CR_ERRQUEUEPTRBASE, gw::errqueueptrbase);
        at(CR_ERRQUEUEINSERTIONPTR, gw::errqueueinsertionptr);
        at(CR_ERRQUEUEREMOVALPOINTER, gw::errqueueremovalpointer);
        cregs()->chip_regs = chip_regs_.get();

        describe(cfg);
        ncx_gwucode_init();
        ncxfw_init();
    }

    // The controller as bring-up describes it: newer metaslice m pairs
    // slices 2m and 2m + 1, older (0,2), (1,3), (4,6), ...; the LBA width of
    // every slice and channel as the model computes it.
    void describe(const slice_card_cfg &cfg)
    {
        port_ctl_regs *r = cregs();
        const bool newer = cfg.device != 0x31;
        r->slices = card->regs.slices;
        r->meta_slices = r->slices / 2;
        r->meta_slice_mask = (1ull << r->meta_slices) - 1;
        ctl()->working_slice_mask = (1ull << r->slices) - 1;
        r->row = get_card_info_table_entry(cfg.dbid, 0);
        ASSERT_NE(r->row, nullptr);
        r->ecc_row = get_per_ecclvl_cardinfo(cfg.ecc_level);
        r->channels_per_slice = r->row->channels_per_slice;
        r->clock = 100;
        for (u32 m = 0; m < r->meta_slices; m++) {
            const s32 a = newer ? (s32)(2 * m) : (s32)(4 * (m / 2) + m % 2);
            const s32 b = newer ? a + 1 : a + 2;
            r->ms_pairs[m][0] = a;
            r->ms_pairs[m][1] = b;
            r->ms_mask[m] = (1u << a) | (1u << b);
            r->s2ms[a] = r->s2ms[b] = (s32)m;
        }
        const u64 read_page = newer ? 512 : 1024;
        const u8 width = (u8)__builtin_ctzll((r->row->die_size * 4) >> __builtin_ctzll(read_page));
        for (u32 s = 0; s < PORT_MAX_SLICES; s++)
            memset(r->lba_bits[s], width, sizeof(r->lba_bits[s]));
    }

    void TearDown() override
    {
        if (card) {
            if (ctl()->opq) cleanup_queue_config(ctl());
            init_queue_free_pool(ctl());
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(card->dbg), 0);
        }
        if (csr_) iounmap(csr_);
        if (model) model->detach();
        common_module::TearDown();
    }

    port_controller *ctl() { return &card->controllers[0]; }
    port_ctl_regs *cregs() { return ctl_regs(ctl()); }
    u32 slice_reg(unsigned slice, u32 addr) { return model->slice_reg(0, slice, addr); }

    std::unique_ptr<ncxcard::gen2_card> model;
    std::unique_ptr<port_card> card;

  private:
    std::unique_ptr<ncxcommon::proc_reg[]> chip_regs_;
    u8 *csr_ = nullptr;
    u64 bar_len_ = 0;
};

// One card of a table's row, inside a test of its own.
class slice_rig : public slice_card
{
  public:
    explicit slice_rig(const slice_card_cfg &cfg)
    {
        SetUp();
        start(cfg);
    }
    ~slice_rig() override { TearDown(); }
    void TestBody() override {}
    using slice_card::model, slice_card::card, slice_card::ctl, slice_card::cregs,
        slice_card::slice_reg;
};

} // namespace ncx_test
