// A port card object built by hand around a third-generation model card:
// the common module with its bus interface, the model card probed and
// claimed by test callbacks (its interrupts reach the card's handler table),
// one controller of the current family described as a card of 6 working
// slices (3 meta-slices), its register table, queue area and legacy queue
// on the model, the card in the gateway list and management module 0
// registered. Everything bring-up would read from NOR is set by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/gen3.h"
#include "card/gen3_legacyq.h"
#include "card_info.h"
#include "common_fixture.h"
#include "fmm_debug.h"
#include "fmm_mgmt.h"
#include "gw.h"
#include "htgw.h"
#include "ncx_ids.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/log.h"
#include "plat/pci.h"
#include "plat/seq_file.h"
#include "port_card.h"
#include "port_init.h"
#include "port_mgmt.h"
#include "port_regs.h"
#include "port_services.h"

namespace ncx_test
{
using namespace ncxv3;

// Builds by hand what the driver's bring-up would produce, so that tests can run port code against
// a model card. SetUp creates the model, fills a port_card and its first controller, allocates the
// queues and tells the legacy queue where they are, then publishes the card here and registers
// pc_ops. An interrupt enters pc_isr with the card as its private pointer and goes on to whichever
// table intr_table holds at that moment. TearDown takes this apart with the card and the model
// kept alive until the callbacks are gone.
inline std::atomic<port_card *> pc_card{nullptr};

inline int pc_init(int)
{
    return 0;
}
// Claims the gateway by making the card its interrupt's private pointer, so pc_card has to be set
// before pc_ops is registered.
inline int pc_start(int gw)
{
    return ncxcommon::gw_set_isr_priv((u32)gw, pc_card.load(), 0);
}
// With the private pointer back to null, pc_isr returns 0 without touching a card.
inline int pc_stop(int gw)
{
    return ncxcommon::gw_set_isr_priv((u32)gw, nullptr, 0);
}
// What the port's interrupt entry does with the card's table.
inline int pc_isr(void *priv, ncxcommon::gw_entry *)
{
    auto *card = (port_card *)priv;
    if (!card) return 0;
    // Calibration puts its own table here and later restores the default, so the pointer is loaded
    // once, with acquire order, and handler and data come from the same table.
    nand_intr_handlers *t = __atomic_load_n(&card->intr_table, __ATOMIC_ACQUIRE);
    if (t) t->handler(t->data);
    return 1;
}
inline const ncxcommon::gw_ops pc_ops = {pc_init, pc_start, pc_stop, pc_isr};

// Counts for the whole process. SetUp does not reset it, so a test has to compare with a value it
// read beforehand.
inline std::atomic<int> default_isr_calls{0};
inline void pc_default_isr(void *)
{
    default_isr_calls++;
}

class periphery_card : public common_module
{
  protected:
    static constexpr u64 bar0_len = 0x200000;
    static constexpr u32 slices = 6;

    periphery_card() : common_module("di") {}

    void SetUp() override
    {
        common_module::SetUp();
        std::string why;
        model_ = ncxcard::gen3_card::create({}, &why);
        ASSERT_TRUE(model_) << why;
        lq = &ncxcard::gen3_legacyq_attach(*model_, 1);
        ASSERT_EQ(model_->attach(), 0);
        // These mutexes are globals that outlive a test, so each SetUp starts them again with a
        // count of 1, which means free.
        for (auto &s : port_config_mutex)
            sema_init(&s, 1);

        card_ = std::make_unique<port_card>();
        port_card *c = card_.get();
        ASSERT_EQ(ncxcommon::gw_get_params(0, &c->gw, 1), 0);
        c->params = &c->gw;
        c->pdev = c->gw.pdev;
        c->device_id = c->pdev->device;
        c->csr = (u8 *)ioremap_nocache(c->gw.bar0_start, c->gw.bar0_len);
        ASSERT_NE(c->csr, nullptr);
        c->csr_len = c->gw.bar0_len;
        c->key = (void *)0;
        strcpy(c->name, "a");
        strcpy(c->name_copy, "a");
        strcpy(c->serial, "NCX0000000042");
        c->drive_id = 0;
        c->ready = 1;
        c->completed = 1;
        // 3 TiB, which the card view shows as 3072 GB in total and 512 GB for each of the 6
        // slices.
        c->capacity = 3ull << 40;
        c->start_time = 1700000000000000ull;
        // (1 << 6) - 1 = 0x3F marks slices 0 to 5, and the next line gets (1 << 3) - 1 = 0x7 for
        // their three pairs.
        c->slice_mask = (1u << slices) - 1;
        c->meta_slice_mask = (1u << (slices / 2)) - 1;
        c->meta_slices = 6;
        c->ctl_per_family = 2;
        c->board_rev = 3;
        c->board_id = 0x10003;
        c->rom_revision = 7;
        c->qf.boot_flag = 1;
        oem_set_default(&c->oem);
        // Meta-slice m pairs slices 2m and 2m + 1, so meta-slice 2 gets 4 and 5. The map is filled
        // past the three working meta-slices.
        for (u32 m = 0; m < 2 * PORT_MAX_META_SLICES; m++) {
            c->ms_map[m][0] = (s32)(2 * m);
            c->ms_map[m][1] = (s32)(2 * m + 1);
        }
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("ncxporta", 0, 3, 0, &c->dbg, FMM_REVISION, nullptr),
            0);

        port_card_regs *r = &c->regs;
        r->slices = 12;
        r->current_family = 1;
        r->capability_mask = 0x700;
        r->first_controller = &c->controllers[0];
        c->periph.controller_count = 1;
        c->periph.controller_mask = 1;

        port_controller *ctl = &c->controllers[0];
        ctl->card = c;
        ctl->index = 0;
        ctl->regs = c->csr;
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("ncxporta0", 0, 3, 1, &ctl->dbg, FMM_REVISION,
                                                    nullptr),
                  0);
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf(ctl->dbg, 16384), 0);
        port_ctl_regs *cr = &r->ctl[0];
        cr->slices = 6;
        cr->meta_slices = 3;
        cr->meta_slice_mask = 7;
        cr->channels_per_slice = 4;
        cr->row = row_of(0x04000000);
        cr->clock = 125;
        cr->fpga_version = 0x1245f;
        cr->imem_version = 21;
        // Has to agree with the entry size passed to set_queues below; a test that wants 4 changes
        // both.
        cr->resp_entry_size = 2;
        for (u32 m = 0; m < PORT_MAX_META_SLICES; m++) {
            cr->ms_pairs[m][0] = (s32)(2 * m);
            cr->ms_pairs[m][1] = (s32)(2 * m + 1);
        }
        ctl->working_slice_mask = (1u << slices) - 1;
        ctl->watermark_slice_mask = 0x3f;
        ctl->die_size = cr->row->die_size;
        ctl->eb_size = 4u << 20;
        ctl->wb_size = 16384;
        ctl->mc_rev = 0x74847;
        ctl->recommended_fpga = 0x1245f;
        ctl->dbid = 0x04000000;
        ctl->capacity = c->capacity;
        ctl->gwtype_name = "ncx v2 web";
        for (u32 s = 0; s < slices; s++)
            ctl->slice_page_size[s] = 512;
        const u8 cfi[CFI_RAW_LEN] = {0x89, 0xA4, 0x08, 0x32, 0xA1, 0x00, 0, 0};
        memcpy(c->periph.ctl[0].master_cfi, cfi, sizeof(cfi));
        // The array gets its full size before its address is handed over, because growing a vector
        // can move its elements.
        chip_regs_.assign(FC_CHIP_REGS, ncxcommon::proc_reg{});
        ASSERT_NE(init_fc_chip_regs(ctl, ctl->regs, ctl->dbg, chip_regs_.data(), 1), nullptr);
        ASSERT_EQ(init_queue_alloc_pool(ctl), 0);
        // The bus addresses come from the pool, so this has to follow init_queue_alloc_pool.
        lq->set_queues(0, ctl->req_q_bus, ctl->resp_q_bus, ctl->err_q_bus, 2);

        c->default_intr = {pc_default_isr, c};
        c->intr_table = &c->default_intr;
        // pc_start reads pc_card and pc_isr reads the card's table, so both are in place before
        // the callbacks are registered.
        pc_card.store(c);
        ASSERT_EQ(ncxcommon::gw_register_cb(NCX_PCI_DEVICE_GEN3, &pc_ops, nullptr), 0);
        ASSERT_EQ(fc_add_gateway(0, c), 0);
        ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn), 0);
        // The baseline is taken with the queue pool already mapped, so TearDown's comparison shows
        // just what the test body left behind. Clearing the errors does the same for DMA errors.
        maps_ = plat::dma_live_mappings();
        plat::dma_errors_clear();
    }

    void TearDown() override
    {
        // Compared before the pool is freed, since the baseline includes the pool's mappings.
        EXPECT_EQ(plat::dma_live_mappings(), maps_);
        EXPECT_EQ(plat::dma_errors(), std::vector<std::string>{});
        EXPECT_EQ(ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn), 0);
        port_card *c = card_.get();
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no card
        // yet.
        if (c) {
            fc_remove_gateway(c);
            // Done while the card still exists, because the interrupt's private pointer refers to
            // it.
            EXPECT_EQ(ncxcommon::gw_unregister_cb(NCX_PCI_DEVICE_GEN3, nullptr), 0);
            port_controller *ctl = &c->controllers[0];
            EXPECT_EQ(ctl->opq, nullptr);
            init_queue_free_pool(ctl);
            cleanup_fc_chip_regs(ctl);
            ncxcommon::fmmdebug_deinit_dbuf(ctl->dbg);
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(ctl->dbg), 0);
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(c->dbg), 0);
            iounmap(c->csr);
        }
        pc_card.store(nullptr);
        card_.reset();
        model_.reset();
        common_module::TearDown();
    }

    // Searches the table in order and returns null for an unknown id. SetUp reads die_size through
    // the result, so the id it passes has to be in the table.
    static const card_info_entry *row_of(u32 dbid)
    {
        for (const card_info_entry &e : cardinfo)
            if (e.dbid == dbid) return &e;
        return nullptr;
    }

    port_card *card() { return card_.get(); }
    port_controller *ctl() { return &card_->controllers[0]; }
    ncxcard::gen3_card &model() { return *model_; }

    // A view's output.
    template <typename F> std::string view(F show)
    {
        std::vector<char> buf(1 << 16);
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        show(&m);
        // Takes exactly the m.count bytes written, so the text needs no terminator.
        return std::string(buf.data(), m.count);
    }

    ncxcard::gen3_legacyq *lq = nullptr;
    plat::log_capture log_;

  private:
    std::unique_ptr<ncxcard::gen3_card> model_;
    std::unique_ptr<port_card> card_;
    std::vector<ncxcommon::proc_reg> chip_regs_;
    size_t maps_ = 0;
};
} // namespace ncx_test
