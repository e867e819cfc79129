// Fixtures of the scheduler submodule's tests: a test FTL that registers the
// six callbacks and records what the scheduler tells it, and the common
// module with model cards and ncxv3 on stack "pms".
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "card/gen3_assembly.h"
#include "card/host.h"
#include "common_fixture.h"
#include "ncxv3.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "sch_init.h"
#include "sch_zone.h"

namespace ncx_test
{
using namespace ncxv3;

// The test FTL: one line per call, e.g. "zone 0/0", "comp 1", "offline 0/0".
struct test_ftl {
    static inline std::mutex lock;
    static inline std::vector<std::string> events;
    static inline int offline_rc = 0;
    static inline int zone_rc = 0;
    static inline int busy = 0;
    static inline int cleanup_rc = 0;

    static void note(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(s);
    }
    static std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(lock);
        auto e = events;
        events.clear();
        return e;
    }
    static int zone_init(zone_desc *z, u32 drive, u32 idx, void *arg, int)
    {
        note("zone " + std::to_string(drive) + "/" + std::to_string(idx) +
             (arg == &events ? "" : " badarg") + (z && z->dev ? "" : " nozone"));
        return zone_rc;
    }
    static void init_comp(u32 drive, u32) { note("comp " + std::to_string(drive)); }
    static int cleanup(zone_desc *, u32 drive, u32 idx)
    {
        note("cleanup " + std::to_string(drive) + "/" + std::to_string(idx));
        return cleanup_rc;
    }
    static int status(u32, u32) { return busy; }
    static int offline(u32 drive, u32 idx)
    {
        note("offline " + std::to_string(drive) + "/" + std::to_string(idx));
        return offline_rc;
    }
    static int mark_bad(u32 drive, u32 idx, s32 loc[2])
    {
        note("bad " + std::to_string(drive) + "/" + std::to_string(idx) + " " +
             std::to_string(loc[0]) + "." + std::to_string(loc[1]));
        return 0;
    }

    // In the FTL's order; 0 or the first failure.
    static int register_all()
    {
        int rc = ndm_register_init_comp_callback(init_comp);
        if (!rc) rc = ndm_register_init_callback(zone_init, &events);
        if (!rc) rc = ndm_register_cleanup_callback(cleanup);
        if (!rc) rc = ndm_register_ftl_zone_status_callback(status);
        if (!rc) rc = ndm_register_offline_callback(offline);
        if (!rc) rc = ndm_register_mark_schan_bad_callback(mark_bad);
        return rc;
    }
    static void unregister_all()
    {
        ndm_unregister_mark_schan_bad_callback(mark_bad);
        ndm_unregister_offline_callback(offline);
        ndm_unregister_ftl_zone_status_callback(status);
        ndm_unregister_cleanup_callback(cleanup);
        ndm_unregister_init_callback(zone_init);
        ndm_unregister_init_comp_callback(init_comp);
    }
    static void reset()
    {
        take();
        offline_rc = zone_rc = busy = cleanup_rc = 0;
    }
};

// The common module on virtual time; cards are added with add_card and the
// driver loaded with load().
class sch_stack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        test_ftl::reset();
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
    }

    void TearDown() override
    {
        plat::release_parks();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        plat::fault_clear();
        test_ftl::reset();
    }

    int add_card(unsigned controllers = 1)
    {
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.controllers = controllers;
        auto c = ncxcard::gen3_assemble(cfg, &why);
        EXPECT_TRUE(c) << why;
        if (!c) return -1;
        return ncxcard::host_add(std::move(c));
    }

    // A small zone, as the e2e runs take, unless the case sizes the slice
    // itself: nothing here needs the card's thousands of erase blocks, and
    // every bring-up would build and tear down their state.
    int load(std::string *why = nullptr)
    {
        if (eb_per_schan || start_eb)
            return plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pms"}, why);
        return plat::module_insert_builtin(&ncxv3::ncxv3_module_desc,
                                           {"mod_list=pms", "eb_per_schan=512"}, why);
    }

    virtual_clock clock_;
};

} // namespace ncx_test
