// The bus interface under test: the common module loaded with its stack
// "di", cards on the bus, and a test driver that claims cards by device id.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "busif_int.h"
#include "card/gen3.h"
#include "card/pci_card.h"
#include "common_fixture.h"
#include "ncx_ids.h"
#include "plat/kernel.h"

namespace busif_test
{
using namespace ncxcommon;

// What the test driver's callbacks saw and what they answer.
struct test_driver {
    // The members are atomic because callbacks can run at the same time on several threads: cards
    // of one type come up in parallel, and interrupts are delivered outside the test's own thread.
    std::atomic<int> inits{0}, starts{0}, stops{0}, isrs{0};
    std::atomic<int> init_rc{0}, start_rc{0}, stop_rc{0};
    std::atomic<int> fail_gw{-1}; // the gateway the rc apply to; -1: all
    std::atomic<void *> isr_priv{nullptr};
    std::atomic<gw_entry *> isr_entry{nullptr};
    std::function<void(int)> on_init; // runs inside init, before it answers
    int privs[GW_MAX_GATEWAYS] = {};  // the cards' interrupt private pointers

    // Returns counters and answers to their defaults between table rows. on_init and privs keep
    // their values, so a test that set on_init must clear it itself.
    void reset()
    {
        inits = starts = stops = isrs = 0;
        init_rc = start_rc = stop_rc = 0;
        fail_gw = -1;
        isr_priv = nullptr;
        isr_entry = nullptr;
    }
    // Picks the answer for one gateway. With fail_gw = 2 and init_rc = -EIO, gateway 2 gets -EIO
    // and gateway 0 gets 0; with fail_gw = -1 both get -EIO.
    int rc_for(int gw, const std::atomic<int> &rc) const
    {
        return (fail_gw < 0 || fail_gw == gw) ? rc.load() : 0;
    }
};
// The gw_ops callbacks reach their state through this global. It must stay valid as long as a
// registered callback can still run.
inline test_driver *td;

// A failing answer returns before the private pointer is set, so a failed init leaves the entry
// without one. Bring-up calls this with global_lock held, so an on_init hook must not wait for
// that lock.
inline int td_init(int gw)
{
    td->inits++;
    if (td->on_init) td->on_init(gw);
    if (int rc = td->rc_for(gw, td->init_rc)) return rc;
    return gw_set_isr_priv((u32)gw, &td->privs[gw], 0);
}
inline int td_start(int gw)
{
    td->starts++;
    return td->rc_for(gw, td->start_rc);
}
inline int td_stop(int gw)
{
    td->stops++;
    return td->rc_for(gw, td->stop_rc);
}
inline int td_isr(void *priv, gw_entry *e)
{
    td->isr_priv = priv;
    td->isr_entry = e;
    // Counted last, so a test that waits for isrs to rise finds the pointer and the entry already
    // stored.
    td->isrs++;
    return 1;
}
inline const gw_ops td_ops = {td_init, td_start, td_stop, td_isr};
inline const gw_ops td_ops_no_isr = {td_init, td_start, td_stop, nullptr};

inline std::unique_ptr<ncxcard::pci_card> gen3_card()
{
    std::string why;
    auto c = ncxcard::gen3_card::create({}, &why);
    EXPECT_TRUE(c) << why;
    return c;
}

inline std::unique_ptr<ncxcard::pci_card>
bare_card(u16 device, const std::function<void(ncxcard::bare_config &)> &tweak = {})
{
    ncxcard::bare_config cfg = ncxcard::bare_defaults(device);
    if (tweak) tweak(cfg);
    return std::make_unique<ncxcard::bare_card>(cfg);
}

// The state flags of a slot, or -1 when it is empty.
inline int slot_state(u32 gw)
{
    down(&global_lock);
    int s = gwtable[gw] ? (int)gw_state(gwtable[gw]) : -1;
    up(&global_lock);
    return s;
}

// Takes and releases global_lock once per slot, so the sum is exact only while no card is being
// probed or removed.
inline int used_slots()
{
    int n = 0;
    for (u32 i = 0; i < GW_MAX_GATEWAYS; i++)
        n += slot_state(i) >= 0;
    return n;
}

// The limit passed to show() counts its terminator: len = 20 yields at most 19 characters. A
// negative result becomes an empty string.
inline std::string info_text(int len = 4096)
{
    std::vector<char> buf((size_t)len + 1, '\0');
    int n = global_vreg.show(&global_vreg, buf.data(), len);
    return std::string(buf.data(), (size_t)std::max(n, 0));
}

class busif : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        drv_ = std::make_unique<test_driver>();
        td = drv_.get();
    }
    // Unregistration may still call td_stop, so td is cleared last. The cards are destroyed after
    // the module is gone, when no driver is bound to them.
    void TearDown() override
    {
        for (auto &[type, priv] : regs_) {
            EXPECT_EQ(gw_unregister_cb(type, priv), 0);
        }
        regs_.clear();
        if (loaded_) {
            EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        }
        loaded_ = false;
        plat::fault_clear();
        cards_.clear();
        td = nullptr;
    }

    // A failed assertion leaves only this helper, not the test. loaded_ then stays false and
    // TearDown does not try to remove the module.
    void load()
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
        loaded_ = true;
    }
    void unload()
    {
        ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
        loaded_ = false;
    }

    // attach() returns 0 even when the driver refuses the card, so a failed probe shows in
    // pdev()->driver and not here. The returned pointer stays valid until the card leaves cards_.
    ncxcard::pci_card *add(std::unique_ptr<ncxcard::pci_card> c)
    {
        EXPECT_EQ(c->attach(), 0);
        cards_.push_back(std::move(c));
        return cards_.back().get();
    }

    // Only accepted registrations are remembered, with their private pointer, because
    // unregistering with a different pointer is refused.
    int reg(u32 type, const gw_ops *ops = &td_ops, void *priv = nullptr)
    {
        int rc = gw_register_cb(type, ops, priv);
        if (!rc) regs_.emplace_back(type, priv);
        return rc;
    }
    int unreg(u32 type, void *priv = nullptr)
    {
        int rc = gw_unregister_cb(type, priv);
        if (!rc) std::erase(regs_, std::make_pair(type, priv));
        return rc;
    }

    ncx_test::manual_clock clock_;
    std::unique_ptr<test_driver> drv_;
    std::vector<std::unique_ptr<ncxcard::pci_card>> cards_;
    std::vector<std::pair<u32, void *>> regs_;
    bool loaded_ = false;
};
} // namespace busif_test
