// Card bring-up through the common module: the common module with its bus
// interface, the ncxv3 module loaded with an empty stack (its heap charges
// what the card callbacks allocate), the port layer's module-wide state, and
// assembled model cards claimed with the three card callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "card/gen3_assembly.h"
#include "card/gen3_bringup.h"
#include "card/gen3_ports.h"
#include "common_fixture.h"
#include "port_left.h"
#include "enor.h"
#include "fmm_debug.h"
#include "gw.h"
#include "htgw.h"
#include "microcode.h"
#include "ncxv3.h"
#include "osprin_regs.h"
#include "pd_hw_hal.h"
#include "plat/dma.h"
#include "plat/log.h"
#include "port_init.h"
#include "port_main.h"
#include "port_periph.h"
#include "port_regs.h"

namespace bringup_test
{
using namespace ncxv3;

// What the card callbacks answered, by gateway index.
inline std::atomic<int> init_rc[PORT_MAX_DRIVES], start_rc[PORT_MAX_DRIVES],
    stop_rc[PORT_MAX_DRIVES];
inline std::atomic<int> inits{0}, starts{0}, stops{0};

inline int rec_init(int gw)
{
    inits++;
    return init_rc[gw] = chip_init_lock(gw);
}
inline int rec_start(int gw)
{
    starts++;
    return start_rc[gw] = chip_complete_init_lock(gw);
}
inline int rec_stop(int gw)
{
    stops++;
    return stop_rc[gw] = chip_shutdown_lock(gw);
}
inline const ncxcommon::gw_ops card_ops = {rec_init, rec_start, rec_stop, nullptr};
// With the port's interrupt entry, as the port submodule claims its cards.
inline const ncxcommon::gw_ops card_ops_isr = {rec_init, rec_start, rec_stop,
                                               chip_handle_interrupt_pardix20};

using ncx_test::heap_of;

class bringup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
        ASSERT_EQ(plat::module_insert_builtin(&ncxv3_module_desc, {"mod_list="}, &why), 0) << why;
        v3_ = plat::module_find("ncxv3");
        ASSERT_NE(v3_, nullptr);
        for (semaphore &s : port_config_mutex)
            sema_init(&s, 1);
        sema_init(&pdh_dynamic_dma_mutex, 1);
        pdh_dynamic_dma_configured = 0;
        ncx_gwucode_init();
        ncxfw_init();
        enor_module_global_init();
        for (int i = 0; i < PORT_MAX_DRIVES; i++)
            init_rc[i] = start_rc[i] = stop_rc[i] = 1000;
        inits = starts = stops = 0;
        heap0_ = heap_of("ncxv3");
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
        enable_cram = 1;
        EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        cards_.clear();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        plat::fault_clear();
    }

    // An assembled card on the bus (probed by the common module).
    ncxcard::gen3_card *add_card(ncxcard::gen3_config cfg = {})
    {
        std::string why;
        auto c = ncxcard::gen3_assemble(cfg, &why);
        EXPECT_TRUE(c) << why;
        if (!c) return nullptr;
        EXPECT_EQ(c->attach(), 0);
        cards_.push_back(std::move(c));
        return cards_.back().get();
    }
    ncxcard::gen3_card *two_controller_card()
    {
        ncxcard::gen3_config cfg;
        cfg.controllers = 2;
        return add_card(cfg);
    }

    // The driver claims its cards / lets them go, as its port submodule does.
    int up(bool with_isr = false)
    {
        plat::module_scope scope(v3_);
        int rc = ncxcommon::gw_register_cb(0x50, with_isr ? &card_ops_isr : &card_ops, nullptr);
        registered_ = rc == 0;
        return rc;
    }
    void down()
    {
        plat::module_scope scope(v3_);
        EXPECT_EQ(ncxcommon::gw_unregister_cb(0x50, nullptr), 0);
        registered_ = false;
    }

    bool nothing_left() { return ncx_test::port_nothing_left("ncxv3", heap0_, dma0_); }

    port_card *card(u32 id = 0) { return find_gateway_by_id(id); }
    ncxcard::gen3_bringup *personality(unsigned i = 0)
    {
        return ncxcard::gen3_bringup_of(*cards_[i]);
    }
    ncxcard::gen3_ports *ports(unsigned i = 0) { return ncxcard::gen3_ports_of(*cards_[i]); }

    ncx_test::virtual_clock clock_;
    plat::log_capture log_;
    plat_module *v3_ = nullptr;
    std::vector<std::unique_ptr<ncxcard::gen3_card>> cards_;
    bool registered_ = false;
    size_t heap0_ = 0, dma0_ = 0;
};
} // namespace bringup_test
