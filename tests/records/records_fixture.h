// A third-generation model card fresh from the factory, on the bus with
// BAR 0 mapped and its NOR brought up through the partition layer as drive
// 0, with the common module loaded, on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card/gen3.h"
#include "card/gen3_factory.h"
#include "card/gen3_nor.h"
#include "enor.h"
#include "ncxcommon.h"
#include "plat/io.h"
#include "plat/log.h"
#include "plat/pci.h"
#include "test_support.h"

namespace ncx_test
{
// Each test gets its own card and its own load of the common module. SetUp works upwards from
// module to model to mapped drive, and TearDown undoes this in reverse. bring_up and take_down
// touch only the driver's side, so a test can call them in turn to restart the partition layer
// over the same model_.
class records_nor : public ::testing::Test
{
  protected:
    static constexpr u32 drive = 0;

    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(
            plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=d"}, &why), 0)
            << why;
        ncxcard::gen3_config cfg;
        cfg.image_dir = image_dir();
        model_ = ncxcard::gen3_card::create(cfg, &why);
        ASSERT_TRUE(model_) << why;
        // The factory contents go in before attach and bring_up, so enor_init starts on a prepared
        // NOR.
        serial_ = ncxcard::gen3_factory_prepare(*model_);
        nor_ = ncxcard::gen3_nor(*model_);
        ASSERT_NE(nor_, nullptr);
        ASSERT_EQ(model_->attach(), 0);
        bring_up();
    }

    void TearDown() override
    {
        // Must precede the reset of model_: the cleanup still needs the card's pci_dev.
        take_down();
        model_.reset();
        // The severity is global, so a test that raised it would otherwise change the logging of
        // the next one.
        ncxcommon::default_severity = 3;
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    // The card's image folder; empty: memory.
    virtual std::string image_dir() { return ""; }

    void bring_up()
    {
        pci_dev *pdev = model_->pdev();
        csr_ = (u8 *)ioremap_nocache(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
        ASSERT_NE(csr_, nullptr);
        ncxv3::enor_module_global_init();
        ASSERT_EQ(ncxv3::enor_init(drive, csr_, pdev), 0);
        up_ = true;
    }

    void take_down()
    {
        // up_ is set only after enor_init succeeded. If SetUp stopped early, model_ may be null
        // and is not touched here.
        if (up_) {
            EXPECT_EQ(ncxv3::enor_cleanup(drive, model_->pdev()), 0);
        }
        up_ = false;
        ncxv3::enor_module_global_cleanup();
        // Unmapped only after enor_cleanup, since enor_init was handed this mapping. Clearing csr_
        // keeps a second take_down from unmapping it again.
        if (csr_) iounmap(csr_);
        csr_ = nullptr;
    }

    // The caller must close the handle. A failed open is recorded but does not stop the test.
    ncxv3::enor_handle open_part(u32 part)
    {
        ncxv3::enor_handle h = nullptr;
        EXPECT_EQ(ncxv3::enor_open(drive, part, &h), 0);
        return h;
    }

    std::vector<u8> read_part(u32 part, u64 off, u64 len)
    {
        std::vector<u8> b(len);
        ncxv3::enor_handle h = open_part(part);
        EXPECT_EQ(ncxv3::enor_read(h, b.data(), off, len), 0);
        ncxv3::enor_close(h);
        return b;
    }

    void write_part(u32 part, u64 off, const void *buf, u64 len)
    {
        ncxv3::enor_handle h = open_part(part);
        EXPECT_EQ(ncxv3::enor_write(h, buf, off, len), 0);
        ncxv3::enor_close(h);
    }

    virtual_clock clock_;
    std::unique_ptr<ncxcard::gen3_card> model_;
    ncxcard::nor_flash *nor_ = nullptr;
    std::string serial_;
    u8 __iomem *csr_ = nullptr;
    bool up_ = false;
};
} // namespace ncx_test
