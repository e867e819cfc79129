// Management module 1 on a model card, as the common module hands requests
// over: intake checks, configuration and diagnostics, the power and
// temperature settings with their rules, the administrator's operations,
// erasing the fields and reconfiguration.
#include <cstring>
#include <memory>

#include "plat/cred.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/uaccess.h"
#include "sch_diags.h"
#include "sch_fixture.h"
#include "sch_mgmt.h"
#include "sch_services.h"

namespace
{
using namespace ncx_test;

// A request is built, filled by chained w() calls and run in place: the handler's answer lands in
// the same payload, where at() reads it.
struct req {
    // Value-initialised, so payload words a test does not set go in as zero, such as the word at
    // offset 4 in the reconfiguration requests.
    std::unique_ptr<ndm_mgmt_request> r{new ndm_mgmt_request{}};
    req(u32 op, const char *drive = "a", u32 version = NDM_MGMT_VERSION)
    {
        r->version = version;
        snprintf(r->drive, sizeof(r->drive), "%s", drive);
        r->op = op;
    }
    // off counts bytes, not words, and off + 4 must stay inside the payload.
    req &w(u32 off, u32 v)
    {
        memcpy(r->payload + off, &v, 4);
        return *this;
    }
    u32 at(u32 off) const
    {
        u32 v;
        memcpy(&v, r->payload + off, 4);
        return v;
    }
    // The buffer covers the whole request whatever len claims, so a wrong length can be passed
    // without shrinking the memory behind it. It must live until the call returns.
    int run(u64 len = NDM_MGMT_REQ_LEN)
    {
        plat::user_buffer ub(r.get(), sizeof(*r));
        return ndm_mgmt_fn((u64)(uintptr_t)r.get(), len, 0);
    }
};

int power(u32 mode, u32 limit)
{
    return req(NDM_MGMT_OP_SET_PWR).w(0, mode).w(4, limit).run();
}
// Payload order is shutdown, warning, throttle; ~0u leaves a value out.
int temp(u32 sd, u32 wn, u32 th)
{
    return req(NDM_MGMT_OP_SET_TEMP).w(0, sd).w(4, wn).w(8, th).run();
}
const u32 NG = NDM_NOT_GIVEN_PWR;

TEST_F(sch_stack, module_one_requests)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];

    // Intake.
    {
        plat::log_capture cap;
        EXPECT_EQ(req(NDM_MGMT_OP_GET_CONFIG).run(NDM_MGMT_REQ_LEN - 1), -EINVAL);
        EXPECT_TRUE(cap.contains("Length mismatch in ncxsch configuration, expected: 99417, "
                                 "found: 99416."));
    }
    // Neither the malformed drive name nor version 1 stops this operation; the reply overwrites
    // the version with the module's own.
    req v(NDM_MGMT_OP_VERSION, "zz", 1);
    EXPECT_EQ(v.run(), 0);
    EXPECT_EQ(v.r->version, 0x78u);
    // "y" and "A" are single characters yet refused as malformed, while "b" is well formed and
    // merely has no drive behind it, hence -ENODEV.
    const struct {
        const char *drive;
        u32 op, version;
        int rc;
    } intake[] = {
        {"y", 2, 0x78, -EINVAL}, {"ab", 2, 0x78, -EINVAL}, {"A", 2, 0x78, -EINVAL},
        {"b", 2, 0x78, -ENODEV}, {"a", 2, 0x77, -EINVAL},  {"a", 12, 0x78, -EINVAL},
        {"a", 1, 0x78, -EINVAL}, {"a", 4, 0x78, -EINVAL},  {"a", 11, 0x78, -EINVAL},
    };
    for (const auto &c : intake)
        EXPECT_EQ(req(c.op, c.drive, c.version).run(), c.rc) << c.drive << " op " << c.op;

    // Configuration and diagnostics.
    req cfg(NDM_MGMT_OP_GET_CONFIG);
    ASSERT_EQ(cfg.run(), 0);
    EXPECT_EQ(cfg.at(0), 1u);
    EXPECT_EQ(cfg.at(4), dev->zones[0]->ncols);
    EXPECT_EQ(cfg.at(8), 12u);
    EXPECT_EQ(cfg.at(12), dev->zones[0]->rps);
    req diag(NDM_MGMT_OP_GET_DIAG);
    ASSERT_EQ(diag.run(), 0);
    EXPECT_EQ(diag.at(DIAGS_CONST_100), 100u);
    EXPECT_EQ(diag.at(DIAGS_CFG_COUNT), 1u);
    // The words from byte 98304 are drive parameters, so they are compared with the live instance.
    EXPECT_EQ(diag.at(98304), dev->params.wb_size);
    EXPECT_EQ(diag.at(98304 + 4), dev->params.eb_size);

    // Power: Turbo takes no limit; mode 1 needs one.
    EXPECT_EQ(power(0, NG), 0);
    {
        plat::log_capture cap;
        // Depends on the call before it having left the drive in Turbo; the same form, a limit
        // without a mode, succeeds below once mode 1 is set.
        EXPECT_EQ(power(NG, 20000), -EINVAL);
        EXPECT_TRUE(cap.contains("cannot set Power limit as device is in Turbo mode"));
    }
    const struct {
        u32 m, l;
    } bad_power[] = {{NG, NG}, {2, NG}, {0, 20000}, {1, 11999}, {1, 26001}, {1, NG}};
    for (const auto &b : bad_power)
        EXPECT_EQ(power(b.m, b.l), -EINVAL) << b.m << "/" << b.l;
    EXPECT_EQ(power(1, 20000), 0);
    // Only the limit changes: the read that follows must still give mode 1, now with 21000 in
    // place of 20000.
    EXPECT_EQ(power(NG, 21000), 0);
    req gp(NDM_MGMT_OP_GET_PWR);
    ASSERT_EQ(gp.run(), 0);
    EXPECT_EQ(gp.at(0), 1u);
    EXPECT_EQ(gp.at(4), 21000u);

    // Temperatures: throttle <= warning < shutdown, all in 70 to 85.
    EXPECT_EQ(temp(85, 80, 80), 0);
    EXPECT_EQ(temp(85, 80, 81), -EINVAL);
    // A warning equal to the shutdown temperature is refused, while a throttle equal to the
    // warning was accepted above.
    EXPECT_EQ(temp(85, 85, 70), -EINVAL);
    EXPECT_EQ(temp(86, 80, 75), -EINVAL);
    EXPECT_EQ(temp(~0u, ~0u, ~0u), -EINVAL);
    req gt(NDM_MGMT_OP_GET_TEMP);
    // The four refused calls must have left 85/80/80 in place.
    ASSERT_EQ(gt.run(), 0);
    EXPECT_EQ(gt.at(0), 85u);
    EXPECT_EQ(gt.at(4), 80u);
    EXPECT_EQ(gt.at(8), 80u);
    // A monitor that refuses: its answer, and nothing reaches the fields.
    u8 before[SDF_VALUE_SIZE], after[SDF_VALUE_SIZE];
    ASSERT_EQ(read_sdf(&dev->sdf_state, 2, before), 2);
    plat::fault_arm("dm_change_settings");
    // 75 satisfies the rules against the stored 80 and 85, so the refusal can only come from the
    // armed fault.
    EXPECT_EQ(temp(~0u, ~0u, 75), -EINVAL);
    ASSERT_EQ(read_sdf(&dev->sdf_state, 2, after), 2);
    EXPECT_EQ(memcmp(before, after, 4), 0);

    // Changes are the administrator's; reading is anyone's.
    {
        // The credentials last for this block only; the erase after it runs as administrator
        // again. The power and temperature values are valid ones, leaving permission as the reason
        // for refusal.
        plat::cred_scope user(plat::user_cred(1000, 1000));
        EXPECT_EQ(power(1, 20000), -EPERM);
        EXPECT_EQ(temp(85, 80, 75), -EPERM);
        EXPECT_EQ(req(NDM_MGMT_OP_ERASE_SDF).run(), -EPERM);
        EXPECT_EQ(req(NDM_MGMT_OP_SET_CONFIG).w(0, 1).w(12, 512).run(), -EPERM);
        EXPECT_EQ(req(NDM_MGMT_OP_GET_PWR).run(), 0);
    }

    // Erasing the fields.
    EXPECT_EQ(req(NDM_MGMT_OP_ERASE_SDF).run(), 0);
    // read_sdf answered 2 while the field existed; -1 shows it is gone.
    EXPECT_EQ(read_sdf(&dev->sdf_state, 2, after), -1);
}

TEST_F(sch_stack, module_one_reconfiguration)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    auto config = [](u32 zones, u32 slices, u32 rps) {
        return req(NDM_MGMT_OP_SET_CONFIG).w(0, zones).w(8, slices).w(12, rps).run();
    };
    {
        plat::log_capture cap;
        EXPECT_EQ(config(1, 3, 512), -EINVAL);
        EXPECT_TRUE(cap.contains("Number of slices(3) in zone 0 is not a multiple of 2"));
    }
    EXPECT_EQ(config(2, 0, 512), -EINVAL);
    EXPECT_EQ(config(1, 0, 500), -EINVAL);
    // 18 is even, so it passes the multiple-of-2 rule, but it exceeds the model card's 12 slices.
    EXPECT_EQ(config(1, 18, 512), -EINVAL);

    ASSERT_EQ(test_ftl::register_all(), 0);
    // Registering announces the drive that is already up; those events are dropped so that the
    // final comparison sees only the reconfiguration's.
    test_ftl::take();
    dev_instance *dev = initialised_dev_instances[0];
    test_ftl::busy = -EBUSY;
    {
        plat::log_capture cap;
        EXPECT_EQ(config(1, 0, 512), -EBUSY);
        EXPECT_TRUE(cap.contains("CRITICAL. Couldn't stop device ncxa. Device is busy."));
    }
    // A refused stop must leave the very same instance listed, not a rebuilt one.
    EXPECT_EQ(initialised_dev_instances[0], dev);
    test_ftl::busy = 0;

    // Down and up again: the FTL lets go of the zone and is told of it anew.
    EXPECT_EQ(config(1, 0, 512), 0);
    EXPECT_NE(initialised_dev_instances[0], nullptr);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"cleanup 0/0", "zone 0/0", "comp 0"}));
    test_ftl::unregister_all();
}

} // namespace
