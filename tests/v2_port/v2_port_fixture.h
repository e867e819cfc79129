// The fixture of the second generation's port tests: the common module and
// ncxv2 loaded, cards of the second-generation model claimed through the
// card callbacks, and a check that nothing of the port layer is left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "card/gen2_factory.h"
#include "card/nor_flash.h"
#include "common_fixture.h"
#include "port_left.h"
#include "v2_port_stack.h"
#include "enor.h"
#include "gen2_port.h"
#include "gw.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"
#include "microcode.h"
#include "ncxv2.h"
#include "oem_info.h"
#include "plat/dma.h"
#include "plat/log.h"
#include "port_init.h"
#include "port_qformat.h"
#include "port_regs.h"
#include "tsr_otp.h"

namespace v2_port_test
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

inline std::atomic<int> init_rc{1000}, start_rc{1000}, stop_rc{1000};
inline int rec_init(int gw)
{
    return init_rc = chip_init_lock(gw);
}
inline int rec_start(int gw)
{
    return start_rc = chip_complete_init_lock(gw);
}
inline int rec_stop(int gw)
{
    return stop_rc = chip_shutdown_lock(gw);
}
inline const ncxcommon::gw_ops card_ops = {rec_init, rec_start, rec_stop,
                                           chip_handle_interrupt_pardix20};

using ncx_test::heap_of;

inline u32 crc32_seed0(const void *p, size_t len)
{
    return tsr_crc32_le(0, p, len);
}

class v2_port : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ncx_test::load_v2_port_stack(&v2_));
        ncxcommon::default_severity = 7;
        heap0_ = heap_of("ncxv2");
        dma0_ = plat::dma_live_mappings();
    }

    void TearDown() override
    {
        if (registered_) down();
        port_release_cards();
        EXPECT_TRUE(nothing_left());
        enor_module_global_cleanup();
        turbo = 0;
        pcie_pkt_size = 128;
        user_slice_mask = 0;
        check_pg_cc = 1;
        ncxcommon::default_severity = 3;
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        cards_.clear();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    ncxcard::gen2_card *add_card(u16 device, unsigned controllers = 1, unsigned cpld = 4)
    {
        ncxcard::gen2_config cfg;
        cfg.device = device;
        cfg.controllers = controllers;
        cfg.cpld = cpld;
        std::string why;
        auto c = ncxcard::gen2_card::create(cfg, &why);
        EXPECT_TRUE(c) << why;
        if (!c) return nullptr;
        EXPECT_EQ(c->attach(), 0);
        cards_.push_back(std::move(c));
        return cards_.back().get();
    }

    // The driver claims the cards of `device` / lets them go, as its port
    // submodule does.
    int up(u16 device)
    {
        plat::module_scope scope(v2_);
        init_rc = start_rc = stop_rc = 1000;
        device_ = device;
        int rc = ncxcommon::gw_register_cb(device, &card_ops, nullptr);
        registered_ = rc == 0;
        return rc;
    }
    void down()
    {
        plat::module_scope scope(v2_);
        EXPECT_EQ(ncxcommon::gw_unregister_cb(device_, nullptr), 0);
        registered_ = false;
    }

    bool nothing_left() { return ncx_test::port_nothing_left("ncxv2", heap0_, dma0_); }

    port_card *card(u32 id = 0) { return find_gateway_by_id(id); }
    u64 reg(ncxcard::gen2_card *c, u64 off, unsigned i = 0)
    {
        return c->mmio_read(0, c->window(i) + off, 8);
    }
    // Raw bytes into the card's NOR, as the factory writes its records.
    void nor_load(ncxcard::gen2_card *c, u8 part, u64 off, const void *p, size_t n)
    {
        c->nor()->load(ncxcard::gen2_nor_part_addr(c->newer(), part, off), p, n);
    }

    // The card's partition 6 as the factory wrote it ("serial_info": the
    // serial record at 0, the OEM record at 0x7000).
    std::vector<u8> factory_serial_info(ncxcard::gen2_card *c)
    {
        std::vector<u8> v(0x8000);
        c->nor()->inspect(ncxcard::gen2_nor_part_addr(c->newer(), gw2::NORP_SERIAL_INFO, 0),
                          v.data(), v.size());
        return v;
    }
    // Partition 6 of the listed card rewritten through the NOR layer, so
    // the records lie where the layer's partition table has them.
    void write_serial_info(const std::vector<u8> &v)
    {
        enor_part_params pp;
        ASSERT_EQ(enor_getparams(card()->serial_part, &pp), 0);
        ASSERT_EQ(enor_erase(card()->serial_part, 0, pp.leb_size), 0);
        ASSERT_EQ(enor_write(card()->serial_part, v.data(), 0, v.size()), 0);
    }
    // Whether the NOR layer has this generation's partition table (its
    // "dieid" one 32 KB erase block): what the card's factory records and
    // a rewrite of a partition rely on.
    bool gen2_nor_table()
    {
        enor_handle h = nullptr;
        enor_part_params pp{};
        if (enor_open(0, ENOR_PART_DIEID, &h)) return false;
        int rc = enor_getparams(h, &pp);
        enor_close(h);
        return rc == 0 && pp.leb_size == 0x8000;
    }

    ncx_test::virtual_clock clock_;
    plat::log_capture log_;
    plat_module *v2_ = nullptr;
    std::vector<std::unique_ptr<ncxcard::gen2_card>> cards_;
    bool registered_ = false;
    u16 device_ = 0;
    size_t heap0_ = 0, dma0_ = 0;
};

} // namespace v2_port_test
