// A third-generation model card on the bus with BAR 0 mapped, its port card
// object, and the common module loaded, on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "card/gen3.h"
#include "card/gen3_queues.h"
#include "ncxcommon.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/pci.h"
#include "port_card.h"
#include "test_support.h"

namespace ncx_test
{
// SetUp builds the parts from the module up to the port card, and TearDown releases them and then
// checks for leaks. A derived fixture must call both: its own setup after this SetUp, its own
// cleanup before this TearDown.
class port_card_test : public ::testing::Test
{
  protected:
    // The controller layer's registers reach past 16 MB.
    static constexpr u64 bar0_len = 0x2000000;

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
        queues_ = std::make_unique<ncxcard::gen3_queues>(model_->regs());
        ASSERT_EQ(model_->attach(), 0);
        card_ = std::make_unique<ncxv3::port_card>();
        card_->pdev = model_->pdev();
        // Register accesses through csr land in the model, where reg() can look at them.
        card_->csr = (u8 *)ioremap_nocache(pci_resource_start(card_->pdev, 0), bar0_len);
        ASSERT_NE(card_->csr, nullptr);
        snprintf(card_->name, sizeof(card_->name), "a");
        // Old errors are dropped and the live mappings counted here, so TearDown judges this test
        // alone.
        plat::dma_errors_clear();
        live_mappings_ = plat::dma_live_mappings();
    }

    void TearDown() override
    {
        // Undoes a misalignment that a test may have set, which would otherwise carry over into
        // the next test.
        plat::dma_set_misalign(0);
        // The checks matter because TearDown also runs when an ASSERT stopped SetUp early. The
        // mapping goes before the model behind it.
        if (card_ && card_->csr) iounmap(card_->csr);
        card_.reset();
        queues_.reset();
        model_.reset();
        // Compared only after the card, queues and model are gone, so mappings they release on
        // destruction do not count as leaks.
        EXPECT_EQ(plat::dma_live_mappings(), live_mappings_);
        EXPECT_EQ(plat::dma_errors(), std::vector<std::string>{});
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        EXPECT_FALSE(log_.contains("tsr_malloc:")) << "page pool misuse";
    }

    // Reads the model's register directly, by byte offset, without going through the mapping.
    u64 reg(u64 off, unsigned size = 8) { return model_->regs().peek(off, size); }

    // Constructed before SetUp runs, so it is already in place when the module is loaded.
    plat::log_capture log_;
    manual_clock clock_;
    std::unique_ptr<ncxcard::gen3_card> model_;
    std::unique_ptr<ncxcard::gen3_queues> queues_;
    std::unique_ptr<ncxv3::port_card> card_;
    size_t live_mappings_ = 0;
};
} // namespace ncx_test
