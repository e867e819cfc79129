// A second-generation card model claimed through the port, with the
// device's format record and software data fields set up as the
// scheduler's bring-up sets them: the ground the scheduler's NOR-backed
// managers are tested on.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "b2mu_v2.h"
#include "card/gen2.h"
#include "nand_params.h"
#include "plat/fault.h"
#include "plat/module.h"
#include "plat/panic.h"
#include "port_services.h"
#include "sch_dev.h"
#include "sch_ops.h"
#include "sch_qformat.h"
#include "test_support.h"
#include "v2_port_stack.h"

namespace ncx_test
{
inline int v2_card_init(int gw)
{
    return ncxv2::chip_init_lock(gw);
}
inline int v2_card_start(int gw)
{
    return ncxv2::chip_complete_init_lock(gw);
}
inline int v2_card_stop(int gw)
{
    return ncxv2::chip_shutdown_lock(gw);
}
// The card callbacks the port's own registration installs.
inline const ncxcommon::gw_ops v2_card_ops = {v2_card_init, v2_card_start, v2_card_stop,
                                              ncxv2::chip_handle_interrupt_pardix20};

// The port's stack loaded and a card model of `device` on the bus; and
// after the card's callbacks are unregistered, all of it gone again.
inline void gen2_card_on_bus(u16 device, plat_module **v2,
                             std::unique_ptr<ncxcard::gen2_card> *model)
{
    ASSERT_NO_FATAL_FAILURE(load_v2_port_stack(v2));
    std::string why;
    ncxcard::gen2_config cfg;
    cfg.device = device;
    *model = ncxcard::gen2_card::create(cfg, &why);
    ASSERT_TRUE(*model) << why;
    ASSERT_EQ((*model)->attach(), 0);
}
inline void gen2_card_off_bus(std::unique_ptr<ncxcard::gen2_card> *model)
{
    ncxv2::port_release_cards();
    ncxv2::enor_module_global_cleanup();
    EXPECT_EQ(plat::module_remove("ncxv2"), 0);
    model->reset();
    EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
}

// What a drive is brought up on: the port's stack loaded, a card model of
// `device` claimed through the port, the scheduler module's state as its
// load leaves it, the platform clock in virtual time: a case's own or a
// suite's (`v2_sched_port`).
struct v2_port_ground {
    std::optional<virtual_clock> clock;
    plat_module *v2 = nullptr;
    std::unique_ptr<ncxcard::gen2_card> model;
    ncxv2::port_card *pc = nullptr;
    u16 device = 0x40;

    void put_up(u16 dev)
    {
        device = dev;
        if (!clock) clock.emplace();
        ASSERT_NO_FATAL_FAILURE(gen2_card_on_bus(device, &v2, &model));
        sema_init(&ncxv2::port_callback_mutex, 1); // as the port submodule's start does
        sema_init(&ncxv2::callback_mutex, 1);      // as the scheduler's load does
        ncxv2::sch_module_init();        // its operation table sizes every bring-up's tag budget
        ncxcommon::default_severity = 7; // the informational lines too
        ncxv2::ndm_tunables_reset();
        plat::module_scope scope(v2);
        ASSERT_EQ(ncxcommon::gw_register_cb(device, &v2_card_ops, nullptr), 0);
        pc = ncxv2::find_gateway_by_id(0);
        ASSERT_NE(pc, nullptr);
    }
    // The card and its drive, for a suite whose cases share both.
    void put_up_drive(u16 dev)
    {
        ASSERT_NO_FATAL_FAILURE(put_up(dev));
        plat::module_scope scope(v2);
        ASSERT_EQ(ncxv2::ndm_init_lock(0, pc, &ncxv2::init_cb_data), 0);
    }
    // After the drive is down.
    void take_down()
    {
        if (v2) {
            plat::module_scope scope(v2);
            EXPECT_EQ(ncxcommon::gw_unregister_cb(device, nullptr), 0);
        }
        ncxv2::ndm_tunables_reset();
        ncxcommon::default_severity = 3;
        if (v2) gen2_card_off_bus(&model);
        v2 = nullptr;
        pc = nullptr;
        clock.reset();
    }
};

// The ground a drive is brought up on (`bring_up`): a card of its own for
// each case, for cases that change the card; or, constructed with a
// suite's static ground (put up in SetUpTestSuite, taken down in
// TearDownTestSuite after `shut_down_drive`), one card for the whole suite,
// for cases that only read the drive or put back what they change: between
// those cases the drive stays as the last case left it.
class v2_sched_port : public ::testing::Test
{
  protected:
    explicit v2_sched_port(v2_port_ground *shared = nullptr)
        : shared_(shared != nullptr), g_(shared ? *shared : own_)
    {
    }
    virtual u16 device() const { return 0x40; }
    // What goes before the port lets the card go: the drive.
    virtual void drive_down() { ncxv2::ndm_shutdown_lock(0); }

    void SetUp() override
    {
        if (!shared_) {
            ASSERT_NO_FATAL_FAILURE(own_.put_up(device()));
            return;
        }
        ASSERT_NE(pc_, nullptr) << "the suite's card did not come up";
        ncxv2::ndm_tunables_reset();
    }
    void TearDown() override
    {
        if (shared_) {
            // What a case's own clock clears as it goes.
            plat::fault_clear();
            plat::release_parks();
            ncxv2::ndm_tunables_reset();
            return;
        }
        if (own_.v2) {
            plat::module_scope scope(v2_);
            drive_down();
        }
        own_.take_down();
    }
    static void shut_down_drive(v2_port_ground *g)
    {
        if (!g->v2) return;
        plat::module_scope scope(g->v2);
        ncxv2::ndm_shutdown_lock(0);
    }
    // A suite's ground, drive and card, in TearDownTestSuite.
    static void take_down_suite(v2_port_ground *g)
    {
        shut_down_drive(g);
        g->take_down();
    }

    int bring_up()
    {
        plat::module_scope scope(v2_);
        return ncxv2::ndm_init_lock(0, pc_, &ncxv2::init_cb_data);
    }
    ncxv2::dev_instance *dev() const { return ncxv2::initialised_dev_instances[0]; }

  private:
    static virtual_clock &clock_of(v2_port_ground &g)
    {
        if (!g.clock) g.clock.emplace();
        return *g.clock;
    }
    const bool shared_;
    v2_port_ground own_;
    v2_port_ground &g_;

  protected:
    virtual_clock &clock_ = clock_of(g_);
    plat_module *&v2_ = g_.v2;
    std::unique_ptr<ncxcard::gen2_card> &model_ = g_.model;
    ncxv2::port_card *&pc_ = g_.pc;
};

class v2_sched_card : public ::testing::Test
{
  protected:
    virtual u16 device() const { return 0x40; }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(gen2_card_on_bus(device(), &v2_, &model_));
        ASSERT_NO_FATAL_FAILURE(card_up());
    }

    // After the manager under test is shut down.
    void TearDown() override
    {
        card_down();
        gen2_card_off_bus(&model_);
    }

    void card_up()
    {
        {
            plat::module_scope scope(v2_);
            ASSERT_EQ(ncxcommon::gw_register_cb(device(), &v2_card_ops, nullptr), 0);
            registered_ = true;
        }
        pc_ = ncxv2::find_gateway_by_id(0);
        ASSERT_NE(pc_, nullptr);
        ASSERT_EQ(ncxv2::tsr_nand_get_params(pc_, &np_), 0);
        dev_ = {};
        ncxv2::qformat_dev_attach(&dev_, pc_);
        dev_.dbg = pc_->dbg;
        ASSERT_EQ(ncxv2::qformat_init_sdf(&dev_), 0);
    }
    void card_down()
    {
        if (!registered_) return;
        ncxv2::cleanup_sdf(&dev_.sdf);
        plat::module_scope scope(v2_);
        EXPECT_EQ(ncxcommon::gw_unregister_cb(device(), nullptr), 0);
        registered_ = false;
    }

    // The bad-block manager's description of this card, as the drive's
    // bring-up gives it.
    ncxv2::b2mu_desc b2mu_desc_of_card(ncxv2::b2mu_recover_fn recover)
    {
        ncxv2::b2mu_desc d{};
        d.drive_id = pc_->drive_id;
        snprintf(d.drive_name, sizeof(d.drive_name), "%s", pc_->name);
        d.slice_mask = np_.working_slice_mask;
        d.eb_per_subchannel = np_.eb_per_subchannel;
        d.subchannels_per_channel = np_.subchannels_per_channel;
        d.channels_per_slice = np_.channels_per_slice;
        d.num_dbs = np_.slices_per_db ? 16 / np_.slices_per_db : 0;
        d.card = pc_;
        d.cb_data = &dev_;
        d.recover = recover;
        d.dev = &dev_;
        return d;
    }

    // A u16 software data field (the layout versions) as stored: -1
    // missing, else its value; and storing one.
    int layout_field(u32 id)
    {
        u8 v[SDF_VALUE_SIZE] = {};
        if (ncxv2::read_sdf(&dev_.sdf, id, v) != 2) return -1;
        return v[0] | v[1] << 8;
    }
    void put_layout_field(u32 id, u16 v)
    {
        u8 val[SDF_VALUE_SIZE] = {};
        memcpy(val, &v, 2);
        ASSERT_EQ(ncxv2::add_modify_sdf(&dev_.sdf, id, ncxv2::SDF_U16, val), 0);
        ASSERT_EQ(ncxv2::commit_sdf(&dev_.sdf), 0);
    }

    virtual_clock clock_;
    plat_module *v2_ = nullptr;
    std::unique_ptr<ncxcard::gen2_card> model_;
    bool registered_ = false;
    ncxv2::port_card *pc_ = nullptr;
    ncxv2::nand_params np_{};
    ncxv2::qformat_dev dev_{};
};
} // namespace ncx_test
