// Management module 1 of the second generation, the diagnostics record, the
// NOR statistics record and the drive's "info", "format", "stats" and
// "credits" registers, on a drive brought up on the gen2 card model.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "card/gen2.h"
#include "card/nor_flash.h"
#include "enor.h"
#include "ncx_crc32.h"
#include "ndm_mgmt_v2.h"
#include "plat/cred.h"
#include "plat/log.h"
#include "plat/module.h"
#include "plat/uaccess.h"
#include "port_services.h"
#include "reg_request.h"
#include "sch_ops.h"
#include "test_support.h"
#include "v2_sched_card.h"

using namespace ncxv2;

namespace
{

const auto rd32 = ndm_mgmt_rd32;
const auto rd64 = ndm_mgmt_rd64;
const auto wr32 = ndm_mgmt_wr32;

// A request as a tool builds it.
struct mgmt_req {
    std::unique_ptr<ndm_mgmt_request> r{new ndm_mgmt_request{}};
    int send(const char *drive, u32 op, u64 len = NDM_MGMT_REQ_LEN, u32 version = NDM_MGMT_VERSION)
    {
        r->version = version;
        r->op = op;
        snprintf(r->drive, sizeof(r->drive), "%s", drive);
        plat::user_buffer ub(r.get(), sizeof(*r));
        return ndm_mgmt_fn((u64)(uintptr_t)r.get(), len, 0);
    }
    u8 *pl() { return r->payload; }
};

// A drive's management fixture on a card of its own for each case
// (`v2_mgmt`) or on one a suite shares (`v2_mgmt_up`).
class mgmt_fixture : public ncx_test::v2_sched_port
{
  protected:
    explicit mgmt_fixture(ncx_test::v2_port_ground *shared = nullptr) : v2_sched_port(shared) {}
    void SetUp() override
    {
        diags_module_init();
        ncx_test::v2_sched_port::SetUp();
    }
    int down_drive()
    {
        plat::module_scope scope(v2_);
        return ndm_shutdown_lock(0);
    }
    int op(mgmt_req &q, u32 o, const char *drive = "a")
    {
        plat::module_scope scope(v2_);
        return q.send(drive, o);
    }
    int reg(char o, const char *name, std::string *text)
    {
        plat::module_scope scope(v2_);
        return ncx_test::reg_request(o, "ncxscha", name, text);
    }
    std::string read_reg(const char *name)
    {
        std::string t;
        EXPECT_GE(reg(FMM_PROC_READ, name, &t), 0) << name;
        return t;
    }
    // Reads a register from record `from` on (reg_request reads from 0).
    int read_from(const char *name, u64 from, std::string *out)
    {
        plat::module_scope scope(v2_);
        static char buf[FMM_PROC_MAX_BUF];
        memset(buf, 0, sizeof(buf));
        plat::user_buffer ub(buf, sizeof(buf));
        fmm_proc_req req = {};
        req.version = FMM_REQ_VERSION;
        req.op = FMM_PROC_READ;
        snprintf(req.reg_name, sizeof(req.reg_name), "%s", name);
        snprintf(req.feature, sizeof(req.feature), "%s", "ncxscha");
        req.buf = (u64)(uintptr_t)buf;
        req.len = sizeof(buf);
        req.iterator = from;
        req.blocking = 1;
        int rc = ncxcommon::fmm_process_proc_request(&req);
        if (rc >= 0) *out = std::string(buf, strnlen(buf, (size_t)req.len));
        return rc;
    }
    std::unique_ptr<nor_stats_record> read_nor()
    {
        auto rec = std::make_unique<nor_stats_record>();
        enor_handle h;
        EXPECT_EQ(enor_open(pc_->drive_id, ENOR_PART_DIAGS, &h), 0);
        EXPECT_EQ(enor_read(h, rec.get(), 0, sizeof(*rec)), 0);
        enor_close(h);
        return rec;
    }
    void write_nor(const void *p, size_t len)
    {
        enor_handle h;
        ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_DIAGS, &h), 0);
        ASSERT_EQ(enor_write(h, p, 0, len), 0);
        enor_close(h);
    }
    // One column's counters of statistics index x of DU 0, column 0.
    diags_col_stats &col0() { return dev()->diags->du[0].col[0]; }
    const dumap_col &map0() { return dev()->zone_table[0]->map->du[0].col[0]; }
    u32 slice_of(u32 half)
    {
        const auto &ms = dev()->params.metaslice_slices[map0().msl];
        return half ? ms.slice_b : ms.slice_a;
    }
    // The diagnostics entry of class c at a slice's position.
    u32 entry_off(u32 c, u32 slice)
    {
        const u32 spdb = dev()->params.slices_per_db;
        const u32 p = 16 * (slice % spdb) + 4 * map0().channel + map0().subchannel;
        return ((c * 16 + slice / spdb) * 32 + p) * 64;
    }
};

class v2_mgmt : public mgmt_fixture
{
};

// One drive brought up for the suite: its cases read it, or change only
// what they put back, or what no other case reads (the software data
// fields a setting stores, each row of its table starting from none).
class v2_mgmt_up : public mgmt_fixture
{
  protected:
    v2_mgmt_up() : mgmt_fixture(&ground_) {}
    static void SetUpTestSuite()
    {
        diags_module_init();
        ground_.put_up_drive(0x40);
    }
    static void TearDownTestSuite() { take_down_suite(&ground_); }
    void SetUp() override
    {
        mgmt_fixture::SetUp();
        ASSERT_NE(dev(), nullptr) << "the suite's drive did not come up";
    }

    static ncx_test::v2_port_ground ground_;
};
ncx_test::v2_port_ground v2_mgmt_up::ground_;

TEST_F(v2_mgmt, RequestFraming)
{
    mgmt_req q;
    // The version is answered before anything else is looked at.
    memset(q.pl(), 0x5A, 16);
    EXPECT_EQ(q.send("zz", NDM_MGMT_OP_VERSION, NDM_MGMT_REQ_LEN, 7), 0);
    EXPECT_EQ(q.r->version, 120u);
    EXPECT_EQ(q.pl()[0], 0x5A);
    {
        plat::log_capture log;
        EXPECT_EQ(q.send("a", NDM_MGMT_OP_VERSION, 99416), -EINVAL);
        EXPECT_TRUE(log.contains("Length mismatch in ncxsch configuration, expected: 99417, "
                                 "found: 99416."));
    }
    // No port card announced for drive "a" yet.
    EXPECT_EQ(op(q, NDM_MGMT_OP_GET_CONFIG), -ENODEV);
    ASSERT_EQ(bring_up(), 0);
    for (const char *name : {"y", "ab", "", "A", "abc", "a1"})
        EXPECT_EQ(op(q, NDM_MGMT_OP_GET_CONFIG, name), -EINVAL) << name;
    {
        plat::log_capture log;
        EXPECT_EQ(q.send("a", NDM_MGMT_OP_GET_CONFIG, NDM_MGMT_REQ_LEN, 121), -EINVAL);
        EXPECT_TRUE(log.contains("Format version mismatch in ncxsch MGMT ioctl, expected: 120, "
                                 "found: 121."));
        EXPECT_EQ(op(q, 12), -EINVAL);
        EXPECT_TRUE(log.contains("Invalid op 12 provided as part of MGMT request."));
    }
    EXPECT_EQ(op(q, 1), -EINVAL);
    // Changing a drive is the administrator's; reading it is not.
    {
        plat::cred_scope user(plat::user_cred(1000, 1000));
        for (u32 o : {0u, 4u, 6u, 8u, 9u, 11u})
            EXPECT_EQ(op(q, o), -EPERM) << o;
        EXPECT_EQ(op(q, NDM_MGMT_OP_GET_CONFIG), 0);
    }
    EXPECT_EQ(rd32(q.pl(), 0), 1u);
    const sch_zone &z = dev()->zone_table[0]->z;
    EXPECT_EQ(rd32(q.pl(), 4), 2u * (u32)z.mbi);
    EXPECT_EQ(rd32(q.pl(), 8), (u32)__builtin_popcountll(z.slice_mask));
    EXPECT_EQ(rd32(q.pl(), 12), z.rps);
    EXPECT_EQ(op(q, NDM_MGMT_OP_PERSIST_PE), 0);
    q.r->op = NDM_MGMT_OP_SET_CONFIG;
    EXPECT_EQ(ndm_get_mgmt_op(q.r.get(), NDM_MGMT_REQ_LEN), 1);
    EXPECT_EQ(ndm_get_mgmt_op(q.r.get(), NDM_MGMT_REQ_LEN - 1), 0);
    q.r->op = NDM_MGMT_OP_GET_CONFIG;
    EXPECT_EQ(ndm_get_mgmt_op(q.r.get(), NDM_MGMT_REQ_LEN), 0);

    // A drive that is down: the operations' own refusals.
    ASSERT_EQ(down_drive(), 0);
    plat::module_scope scope(v2_);
    active_nand_st_list[0] = pc_; // still announced
    plat::log_capture log;
    EXPECT_EQ(q.send("a", NDM_MGMT_OP_GET_DIAG), -ENOENT);
    EXPECT_EQ(q.send("a", NDM_MGMT_OP_GET_TEMP), -ENODEV);
    EXPECT_TRUE(log.contains("Drive 'a' is not ready for ncxsch get-configuration."));
    EXPECT_EQ(q.send("a", NDM_MGMT_OP_ERASE_SDF), -ENODEV);
    EXPECT_TRUE(log.contains("Drive 'a' is not ready for ncxsch set-configuration."));
    active_nand_st_list[0] = nullptr;
}

TEST_F(v2_mgmt_up, TemperatureThresholds)
{
    mgmt_req q;
    const u32 keep = ~0u;
    const struct {
        u32 sd, wn, th;
        int rc;
        bool f2, f3, f4;
    } cases[] = {
        {85, 85, 70, -EINVAL, false, false, false}, // warning must stay below shutdown
        {keep, keep, keep, -EINVAL, false, false, false},
        {86, 80, 75, -EINVAL, false, false, false},
        {80, 75, 75, 0, true, true, true},
        {84, keep, keep, 0, false, false, true},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(erase_all_sdf(&dev()->fmt->sdf), 0);
        wr32(q.pl(), 0, c.sd);
        wr32(q.pl(), 4, c.wn);
        wr32(q.pl(), 8, c.th);
        plat::log_capture log;
        EXPECT_EQ(op(q, NDM_MGMT_OP_SET_TEMP), c.rc) << c.sd << " " << c.wn << " " << c.th;
        u8 v[SDF_VALUE_SIZE];
        EXPECT_EQ(read_sdf(&dev()->fmt->sdf, 2, v) == 2, c.f2);
        EXPECT_EQ(read_sdf(&dev()->fmt->sdf, 3, v) == 2, c.f3);
        EXPECT_EQ(read_sdf(&dev()->fmt->sdf, 4, v) == 2, c.f4);
        if (c.rc)
            EXPECT_TRUE(log.contains("with invalid temperature parameters"));
        else
            EXPECT_TRUE(
                log.contains("Temperature threshold for thermal throttling added/modified"));
    }
    ASSERT_EQ(op(q, NDM_MGMT_OP_GET_TEMP), 0);
    EXPECT_EQ(rd32(q.pl(), 0), 84u);
    EXPECT_EQ(rd32(q.pl(), 4), 75u);
    EXPECT_EQ(rd32(q.pl(), 8), 75u);
}

TEST_F(v2_mgmt_up, PowerSettings)
{
    mgmt_req q;
    const u32 ng = NDM_NOT_GIVEN_PWR;
    const struct {
        u32 mode, limit;
        int rc;
        bool f0, f1; // limit and mode fields written
    } cases[] = {
        {ng, ng, -EINVAL, false, false},    {2, ng, -EINVAL, false, false},
        {0, 20000, -EINVAL, false, false},  {0, ng, 0, false, true}, // turbo: only the mode
        {ng, 20000, -EINVAL, false, false},                          // a limit while in turbo mode
        {1, ng, -EINVAL, false, false},                              // compliant mode needs a limit
        {1, 26001, -EINVAL, false, false},  {1, 26000, 0, true, true},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(erase_all_sdf(&dev()->fmt->sdf), 0);
        wr32(q.pl(), 0, c.mode);
        wr32(q.pl(), 4, c.limit);
        EXPECT_EQ(op(q, NDM_MGMT_OP_SET_PWR), c.rc) << c.mode << " " << c.limit;
        u8 v[SDF_VALUE_SIZE];
        EXPECT_EQ(read_sdf(&dev()->fmt->sdf, 0, v) == 2, c.f0) << c.mode << " " << c.limit;
        EXPECT_EQ(read_sdf(&dev()->fmt->sdf, 1, v) == 2, c.f1) << c.mode << " " << c.limit;
    }
    ASSERT_EQ(op(q, NDM_MGMT_OP_GET_PWR), 0);
    EXPECT_EQ(rd32(q.pl(), 0), 1u);
    EXPECT_EQ(rd32(q.pl(), 4), 26000u);
}

TEST_F(v2_mgmt, ConfigureChecksAndReconfigures)
{
    ASSERT_EQ(bring_up(), 0);
    mgmt_req q;
    auto zone = [&](u32 i, u32 b, u32 n, u32 rps) {
        wr32(q.pl(), 4 + 12 * i, b);
        wr32(q.pl(), 8 + 12 * i, n);
        wr32(q.pl(), 12 + 12 * i, rps);
    };
    const struct {
        u32 zones;
        u32 z0[3], z1[3];
        const char *msg;
    } bad[] = {
        {9, {8, 0, 512}, {8, 0, 512}, "Invalid num_zones 9"},
        {1, {6, 0, 512}, {0, 0, 0}, "BI 6 for zone 0 not a power of 2"},
        {1, {8, 0, 500}, {0, 0, 0}, "Invalid rps of 500 for zone 0"},
        // Odd counts are refused before the total is looked at.
        {1, {8, 1, 512}, {0, 0, 0}, "Number of slices(1) in zone 0 is not a multiple of 2"},
        {2, {8, 10, 512}, {8, 8, 512}, "Invalid total number of slices 18"},
        {2,
         {8, 0, 512},
         {4, 0, 512},
         "All the zones num_slices is zero, but all bi's are not same"},
    };
    for (const auto &c : bad) {
        wr32(q.pl(), 0, c.zones);
        zone(0, c.z0[0], c.z0[1], c.z0[2]);
        zone(1, c.z1[0], c.z1[1], c.z1[2]);
        plat::log_capture log;
        EXPECT_EQ(op(q, NDM_MGMT_OP_SET_CONFIG), -EINVAL) << c.msg;
        EXPECT_TRUE(log.contains(c.msg)) << c.msg;
        EXPECT_EQ(log.count("ncxsch configure request failed"), 1u) << c.msg;
    }
    dev_instance *before = dev();
    EXPECT_NE(before, nullptr); // untouched by the refusals
    wr32(q.pl(), 0, 1);
    zone(0, 8, 0, 1024);
    wr32(q.pl(), 196, ~0u);
    plat::log_capture log;
    ASSERT_EQ(op(q, NDM_MGMT_OP_SET_CONFIG), 0) << [&] {
        std::string all;
        for (auto &t : log.texts())
            all += t;
        return all;
    }();
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(dev()->zone_count, 1);
    EXPECT_EQ(dev()->zone_table[0]->z.rps, 1024u);
    EXPECT_EQ(dev()->zone_table[0]->reconfigured, 1u);
}

// Two zones, their slice counts left to the drive: the populated slices
// are shared out evenly, each zone on slices of its own, and the layout
// read back is the one built.
TEST_F(v2_mgmt, ConfigureTwoZonesSharesTheSlices)
{
    ASSERT_EQ(bring_up(), 0);
    const u64 all = dev()->zone_table[0]->z.slice_mask;
    const u32 populated = (u32)__builtin_popcountll(all);
    ASSERT_EQ(populated % 4, 0u) << "two zones of whole boards each";
    mgmt_req q;
    wr32(q.pl(), 0, 2);
    for (u32 i = 0; i < 2; i++) {
        wr32(q.pl(), 4 + 12 * i, 8);
        wr32(q.pl(), 8 + 12 * i, 0);
        wr32(q.pl(), 12 + 12 * i, 512);
    }
    wr32(q.pl(), 196, ~0u);
    ASSERT_EQ(op(q, NDM_MGMT_OP_SET_CONFIG), 0);
    ASSERT_NE(dev(), nullptr);
    ASSERT_EQ(dev()->zone_count, 2);
    const sch_zone &a = dev()->zone_table[0]->z, &b = dev()->zone_table[1]->z;
    EXPECT_EQ((u32)__builtin_popcountll(a.slice_mask), populated / 2);
    EXPECT_EQ((u32)__builtin_popcountll(b.slice_mask), populated / 2);
    EXPECT_EQ(a.slice_mask & b.slice_mask, 0u);
    EXPECT_EQ(a.slice_mask | b.slice_mask, all);
    EXPECT_EQ(dev()->zone_table[0]->reconfigured, 1u);
    EXPECT_EQ(dev()->zone_table[1]->reconfigured, 1u);
    mgmt_req g;
    ASSERT_EQ(op(g, NDM_MGMT_OP_GET_CONFIG), 0);
    EXPECT_EQ(rd32(g.pl(), 0), 2u);
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(rd32(g.pl(), 4 + 12 * i), 8u) << i;
        EXPECT_EQ(rd32(g.pl(), 8 + 12 * i), populated / 2) << i;
        EXPECT_EQ(rd32(g.pl(), 12 + 12 * i), 512u) << i;
    }
}

// A record of an older version: the drive comes up unformatted with the
// P/E-count layout conversion pending; the whole-drive format save runs
// the conversion first, and a failed conversion saves nothing.
TEST_F(v2_mgmt, FormatSaveRunsThePendingConversion)
{
    ASSERT_EQ(bring_up(), 0);
    {
        qformat_dev *f = &dev()->fmt_dev;
        ASSERT_EQ(update_dev_qformat(dev()), 0);
        u8 *h = f->part;
        const u16 older = QF2_VERSION - 1;
        memcpy(h + QF2_VERSION_OFF, &older, 2);
        const u32 crc = tsr_crc32_le(QF2_HDR_CRC_SEED, h, QF2_HDR_CRC_OFF);
        memcpy(h + QF2_HDR_CRC_OFF, &crc, 4);
        ASSERT_EQ(ndm_persist_qformat(f), 0);
    }
    ASSERT_EQ(down_drive(), 0);
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(dev()->fmt_valid, 0u);
    EXPECT_NE(read_reg("info").find("Device PE layout conv pending = 1\n"), std::string::npos);
    std::string star = "*";
    {
        // The conversion cannot persist: nothing saved, still pending.
        model_->nor()->fail_programs(1000);
        plat::log_capture log;
        const int rc = reg(FMM_PROC_WRITE, "format", &star);
        model_->nor()->clear_faults();
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(log.contains("PE count layout migration during ncxsave failed with error " +
                                 std::to_string(rc) + "."));
        EXPECT_EQ(dev()->fmt_needs_upgrade, 1u);
        EXPECT_EQ(read_reg("format"), "0");
    }
    EXPECT_EQ(reg(FMM_PROC_WRITE, "format", &star), 1);
    EXPECT_EQ(read_reg("format"), "1");
    EXPECT_NE(read_reg("info").find("Device PE layout conv pending = 0\n"), std::string::npos);
    // The record saved is current: the next bring-up takes it as it is.
    ASSERT_EQ(down_drive(), 0);
    ASSERT_EQ(bring_up(), 0);
    EXPECT_EQ(dev()->fmt_valid, 1u);
    EXPECT_EQ(dev()->fmt_needs_upgrade, 0u);
}

// The record's counters: collated per slice position, restored from NOR at
// the next bring-up and added to what the drive counts after it.
TEST_F(v2_mgmt, NorRecordRoundTrip)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_NE(dev()->diags, nullptr);
    const u32 s0 = slice_of(0), s1 = slice_of(1);
    diags_col_stats &c = col0();
    c.issued[0] = 10; // Read
    c.samples[0] = 5;
    c.slice_ctr[0][0][0] = 50; // sampled cycles
    c.slice_ctr[0][0][6] = 3;
    c.slice_ctr[0][1][7] = 4;
    c.issued[13] = 7; // Non-DW-WR-DP: two planes an operation
    c.issued[5] = 2;  // Erase
    c.issued[1] = 99; // DW-Start is not collated
    mp_ctr_add(&dev()->dev_ctr[0], 4096);
    mp_ctr_add(&dev()->dev_ctr[1], 8192);
    mp_ctr_add(&dev()->zstats[0].ctr[2], 777);
    dev()->zstats[1].word[1] = 5;
    dev()->events.zone_reconfig = 2;
    clock_.advance_ms(150 * 1000);

    mgmt_req q;
    ASSERT_EQ(op(q, NDM_MGMT_OP_GET_DIAG), 0);
    const u8 *d = q.pl();
    const u64 rbytes = dev()->zone_table[0]->z.read_block_size;
    const u32 cols = (u32)dev()->zone_table[0]->z.mbi;
    const u32 shift = 63 - (u32)__builtin_clzll(2ull * cols);
    EXPECT_EQ(rd64(d, entry_off(0, s0)), 10u);
    EXPECT_EQ(rd64(d, entry_off(0, s0) + 8), 100u); // 10 x 50 / 5
    EXPECT_EQ(rd64(d, entry_off(0, s0) + 32), 10 * (rbytes >> shift));
    EXPECT_EQ(rd32(d, entry_off(0, s0) + 40), 3u);
    EXPECT_EQ(rd32(d, entry_off(0, s1) + 44), 4u);
    EXPECT_EQ(rd64(d, entry_off(1, s0)), 14u);
    EXPECT_EQ(rd64(d, entry_off(2, s1)), 2u);
    EXPECT_EQ(rd64(d, DIAGS_OFF_DEV), 4096u);
    EXPECT_EQ(rd64(d, DIAGS_OFF_DEV + 8), 8192u);
    EXPECT_EQ(rd32(d, DIAGS_OFF_POWER_ON), 2u);
    EXPECT_EQ(rd32(d, DIAGS_OFF_POWER_ON + 24), 2u); // configuration runs
    EXPECT_EQ(rd64(d, DIAGS_OFF_ZONES + 16), 777u);
    EXPECT_EQ(rd32(d, DIAGS_OFF_ZONES + 48 + 44), 5u);
    EXPECT_EQ(rd32(d, DIAGS_OFF_100), 100u);
    EXPECT_EQ(rd32(d, DIAGS_OFF_CLOCK), dev()->params.gw_frequency_mhz);

    // The shut-down persists; the next load starts from the record.
    ASSERT_EQ(down_drive(), 0);
    auto nor = read_nor();
    EXPECT_EQ(nor->version, 5u);
    EXPECT_EQ(nor->type, (u64)NOR_STATS_V5_TYPE);
    ASSERT_EQ(bring_up(), 0);
    mgmt_req q2;
    ASSERT_EQ(op(q2, NDM_MGMT_OP_GET_DIAG), 0);
    const u8 *e = q2.pl();
    for (u32 off : {entry_off(0, s0), entry_off(1, s0), entry_off(2, s1)})
        EXPECT_EQ(rd64(e, off), rd64(d, off)) << off;
    EXPECT_EQ(rd64(e, entry_off(0, s0) + 32), rd64(d, entry_off(0, s0) + 32));
    EXPECT_EQ(rd64(e, entry_off(0, s0) + 8), 0u); // cycles are not restored
    EXPECT_EQ(rd32(e, entry_off(0, s0) + 40), 3u);
    EXPECT_EQ(rd32(e, entry_off(0, s1) + 44), 4u);
    EXPECT_EQ(rd64(e, DIAGS_OFF_DEV), 4096u);
    EXPECT_EQ(rd64(e, DIAGS_OFF_DEV + 8), 8192u);
    EXPECT_EQ(rd32(e, DIAGS_OFF_POWER_ON), 2u);
    EXPECT_EQ(rd32(e, DIAGS_OFF_POWER_ON + 24), 2u);
    EXPECT_EQ(rd64(e, DIAGS_OFF_ZONES + 16), 777u);
    EXPECT_EQ(rd32(e, DIAGS_OFF_ZONES + 48 + 44), 5u);
    // Counted since the restore: added in.
    col0().issued[0] = 1;
    ASSERT_EQ(op(q2, NDM_MGMT_OP_GET_DIAG), 0);
    EXPECT_EQ(rd64(q2.pl(), entry_off(0, s0)), 11u);

    // After a conversion between versions 5 and 6 nothing is written.
    dev()->diags_persist_skip = 1;
    EXPECT_EQ(ndm_process_persist_request(dev()), 0);
    EXPECT_EQ(memcmp(read_nor().get(), nor.get(), sizeof(*nor)), 0);
}

// The diagnostics build in the scratch buffer the NOR persistence uses:
// they wait while a persistence holds it, or either record comes out mixed.
TEST_F(v2_mgmt_up, DiagnosticsWaitForTheNorPersistence)
{
    mgmt_req q;
    ::down(&dev()->persist_sem);
    std::atomic<task_struct *> who{nullptr};
    std::atomic<int> rc{1};
    std::thread t([&] {
        who = current;
        rc = op(q, NDM_MGMT_OP_GET_DIAG);
    });
    const bool waits = ncx_test::comes_to_wait(who);
    const int early = rc.load();
    ::up(&dev()->persist_sem);
    ncx_test::join_idle(t);
    EXPECT_TRUE(waits);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(rc.load(), 0);
}

TEST_F(v2_mgmt_up, DiagnosticsPositionsAndMonitor)
{
    const u32 s0 = slice_of(0), s1 = slice_of(1);
    auto kept = std::make_unique<diags_col_stats>();
    memcpy(kept.get(), &col0(), sizeof(*kept));
    col0().issued[0] = 6;
    dev()->zone_table[0]->z.missing_slice_mask = 1ull << s1;
    auto rec = std::make_unique<u8[]>(DIAGS_REC_LEN);
    ASSERT_EQ(diags_get_stats(dev(), rec.get()), 0);
    EXPECT_EQ(rd64(rec.get(), entry_off(0, s0)), 6u);
    EXPECT_EQ(rd64(rec.get(), entry_off(0, s1)), 0u); // missing: nothing
    dev()->zone_table[0]->z.missing_slice_mask = 0;
    // Boards of this card: the per-board arrays hold nothing past them.
    const u32 dbs = 16 / dev()->params.slices_per_db;
    for (u32 db = dbs; db < 16; db++)
        EXPECT_EQ(rd32(rec.get(), DIAGS_OFF_ACTIVE + 4 * db), 0u) << db;
    // The hardware status of a DU: read and cleared, per column.
    for (u32 k = 0; k < DIAGS_HW_CTRS; k++)
        col0().hw[4][k] = 100 + k; // Non-DW-WR
    std::vector<u8> hw(56 * ZN_MAX_COLS);
    EXPECT_EQ(ndm_get_hw_status(dev()->zone_table[0], 3, 0, hw.data()), -EINVAL);
    ASSERT_EQ(ndm_get_hw_status(dev()->zone_table[0], 1, 0, hw.data()), 0);
    EXPECT_EQ(rd32(hw.data(), 0), map0().channel);
    EXPECT_EQ(rd32(hw.data(), 8), s0);
    EXPECT_EQ(rd32(hw.data(), 12), 100u);
    EXPECT_EQ(rd32(hw.data(), 16), s1);
    EXPECT_EQ(rd64(hw.data(), 40), 104u);
    EXPECT_EQ(rd32(hw.data(), 52), 106u);
    ASSERT_EQ(ndm_get_hw_status(dev()->zone_table[0], 1, 0, hw.data()), 0);
    EXPECT_EQ(rd32(hw.data(), 12), 0u);
    // A v2 card whose monitor is not running reports it as not started.
    const u32 kept_active = dev()->dm->active;
    dev()->dm->active = 0;
    ASSERT_EQ(diags_get_stats(dev(), rec.get()), 0);
    EXPECT_EQ(rd32(rec.get(), DIAGS_OFF_THROTTLE + 8), 2u);
    EXPECT_EQ(rd32(rec.get(), DIAGS_OFF_THROTTLE + 12), 2u);
    EXPECT_EQ(rd32(rec.get(), DIAGS_OFF_THROTTLE + 20), dev()->dm->warn + 273);
    dev()->dm->active = kept_active;
    memcpy(&col0(), kept.get(), sizeof(*kept));
}

class v2_mgmt_old : public v2_mgmt
{
  protected:
    u16 device() const override { return 0x31; }
};

// A card without power/temperature management: fixed monitor figures, and
// its settings refused.
TEST_F(v2_mgmt_old, NoPowerManagement)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(dev()->is_v2, 0);
    auto rec = std::make_unique<u8[]>(DIAGS_REC_LEN);
    ASSERT_EQ(diags_get_stats(dev(), rec.get()), 0);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(rd32(rec.get(), DIAGS_OFF_THROTTLE + 4 * i), 0u);
    EXPECT_EQ(rd32(rec.get(), DIAGS_OFF_THROTTLE + 16), 100u);
    const u32 t = rd32(rec.get(), DIAGS_OFF_THROTTLE + 20);
    EXPECT_TRUE(t == 356 || t == 358) << t;
    mgmt_req q;
    plat::log_capture log;
    EXPECT_EQ(op(q, NDM_MGMT_OP_GET_PWR), -EINVAL);
    EXPECT_TRUE(log.contains("Drive 'a' set/get operation on power/temperature settings "
                             "unsupported on this card."));
}

class v2_mgmt_remapped : public v2_mgmt
{
  protected:
    u16 device() const override { return 0x41; }
};

// The downgrade takes the records back to version 5 and reloads the
// counters from them, which adds nothing twice.
TEST_F(v2_mgmt_remapped, DowngradeKeepsTheCounters)
{
    ASSERT_EQ(bring_up(), 0);
    mp_ctr_add(&dev()->dev_ctr[0], 4096);
    ASSERT_EQ(ndm_process_persist_request(dev()), 0);
    EXPECT_EQ(read_nor()->version, 6u);
    mgmt_req q;
    ASSERT_EQ(op(q, NDM_MGMT_OP_DOWNGRADE), 0);
    EXPECT_EQ(read_nor()->version, 5u);
    ASSERT_EQ(op(q, NDM_MGMT_OP_GET_DIAG), 0);
    EXPECT_EQ(rd64(q.pl(), DIAGS_OFF_DEV), 4096u);
}

// A version-4 record: converted to version 5 at bring-up, its rows moved.
TEST_F(v2_mgmt, VersionFourIsConverted)
{
    std::vector<u8> v4(NOR_STATS_V4_LEN, 0);
    const u64 hdr[4] = {NOR_STATS_V4_TYPE, NOR_STATS_V4_LEN, 4, 0};
    memcpy(v4.data(), hdr, sizeof(hdr));
    auto put = [&](u32 unit, u32 row, u32 pos, u64 v) {
        memcpy(&v4[32 + (size_t)unit * NOR_STATS_V4_ROWS * 256 + row * 256 + pos * 8], &v, 8);
    };
    put(0, 0, 1, 11);  // reads ops
    put(1, 15, 2, 22); // writes ops
    put(2, 28, 3, 33); // erases ops
    put(3, 42, 4, 44); // erases bytes
    put(3, 7, 4, 99);  // a row version 5 has no place for
    ASSERT_NO_FATAL_FAILURE(write_nor(v4.data(), v4.size()));
    plat::log_capture log;
    ASSERT_EQ(bring_up(), 0);
    EXPECT_TRUE(log.contains("INFO. Starting stats migration from v4 to v5 (detail: a)."));
    EXPECT_TRUE(log.contains("INFO. stats migration completed successfully(detail: a)."));
    auto nor = read_nor();
    EXPECT_EQ(nor->version, 5u);
    EXPECT_EQ(nor->length, (u64)NOR_STATS_LEN);
    EXPECT_EQ(nor->ctr[0][0][1], 11u);
    EXPECT_EQ(nor->ctr[1][16][2], 22u);
    EXPECT_EQ(nor->ctr[2][29][3], 33u);
    EXPECT_EQ(nor->ctr[3][43][4], 44u);
    for (u32 r = 7; r < 16; r++)
        EXPECT_EQ(nor->ctr[3][r][4], 0u) << r;
    EXPECT_EQ(dev()->stats->ctr[1][16][2], 22u);
}

// A line of `t` that holds `what`, from the end of `after` on.
std::string line_after(const std::string &t, const std::string &after, const std::string &what)
{
    size_t p = t.find(after);
    if (p == std::string::npos) return "";
    p = t.find(what, p);
    if (p == std::string::npos) return "";
    const size_t b = t.rfind('\n', p) + 1;
    return t.substr(b, t.find('\n', p) - b + 1);
}

// "credits" shows every parked queue of an MSCB, the write queues one a
// die between the user reads and the erases.
TEST_F(v2_mgmt_up, CreditsShowEachDiesWriteQueue)
{
    sch_mscb_state &ms = dev()->state.mscbs[0];
    ASSERT_GE(ms.ndus_made, 1u);
    sch_mdb_state *d = ms.dus[0];
    const u32 die = dev()->zone_table[0]->map->du[d->rec.du].col[0].way;
    msc_req_queue *qs[3] = {&ms.rd_req_q.q, &d->wr_req_q.q, &ms.er_req_q.q};
    for (u32 i = 0; i < 3; i++) {
        qs[i]->needed = 10 + i;
        qs[i]->requested = 20 + i;
        qs[i]->parked = 1;
    }
    const std::string t = read_reg("credits");
    for (msc_req_queue *q : qs)
        q->parked = 0;
    char wr[96];
    snprintf(wr, sizeof(wr), "%-40s : 1 11 21\n",
             ("z00mscb00die" + std::string(die < 10 ? " " : "") + std::to_string(die) + "-wr_req_q")
                 .c_str());
    const size_t rd = t.find("z00mscb00-rd_req_q                       : 1 10 20\n");
    const size_t w = t.find(wr),
                 er = t.find("z00mscb00-er_req_q                       : 1 12 22\n");
    ASSERT_NE(rd, std::string::npos) << t;
    ASSERT_NE(w, std::string::npos) << wr << t;
    ASSERT_NE(er, std::string::npos) << t;
    EXPECT_LT(rd, w);
    EXPECT_LT(w, er);
    EXPECT_EQ(t.find("-usr_rd_req_q"), std::string::npos) << "not parked: not shown";
    EXPECT_EQ(read_reg("credits").find("wr_req_q"), std::string::npos);
}

// The statistics registers "ospstats" and "diags" show the drive's own
// diagnostics statistics and device counters.
TEST_F(v2_mgmt, OspstatsAndDiagsShowTheDrivesStatistics)
{
    ASSERT_EQ(bring_up(), 0);
    const u32 s0 = slice_of(0), s1 = slice_of(1);
    col0().issued[0] = 6;          // reads
    col0().slice_ctr[0][0][6] = 3; // normal time-outs of the first slice
    col0().issued[13] = 2;         // Non-DW-WR-DP: counts twice
    dev()->zone_table[0]->z.missing_slice_mask = 1ull << s1;
    const u32 pos = 4 * map0().subchannel + map0().way;
    auto value = [&](const std::string &t, u32 slice, const char *what) {
        char sec[16];
        snprintf(sec, sizeof(sec), "slice%x:\n", slice);
        std::string l = line_after(t, sec, what);
        l = l.substr(l.find(':') + 1);
        std::istringstream in(l);
        u64 v = 0;
        for (u32 i = 0; i <= pos; i++)
            in >> v;
        return v;
    };
    std::string t;
    ASSERT_GE(read_from("ospstats", 0, &t), 0);
    EXPECT_EQ(value(t, s0, "num_read_requests"), 6u);
    EXPECT_EQ(value(t, s0, "read_normal_timeout"), 3u);
    EXPECT_EQ(value(t, s0, "num_write_requests"), 4u);
    EXPECT_EQ(value(t, s1, "num_read_requests"), 0u) << "a missing slice adds nothing";
    // A later record shows what the last record-0 read collated.
    col0().issued[0] = 100;
    dev()->zone_table[0]->z.missing_slice_mask = 0;
    const u32 later = s0 ? s0 : s1; // a record past 0
    ASSERT_GE(read_from("ospstats", later, &t), 0);
    EXPECT_EQ(value(t, later, "num_read_requests"), later == s0 ? 6u : 0u);

    dev()->diags->reboots = 2;
    dev()->diags->power_on_mins = 7;
    clock_.advance_ms(3 * 60 * 1000);
    mp_ctr_add(&dev()->dev_ctr[1], 8192);
    t = read_reg("diags");
    EXPECT_NE(t.find("power_on_mins = 10\n"), std::string::npos) << t;
    EXPECT_NE(t.find("reboot count = 2\n"), std::string::npos);
    EXPECT_NE(t.find("num_user_wr_bytes = 8192\n"), std::string::npos);
}

// A zone's pools, once its FTL has made them: each nio pool is a register
// of the zone's feature, each DPP buffer pool has its lines in "stats",
// whose write zeroes their counts.
TEST_F(v2_mgmt_up, PoolsShowWhileTheZoneHoldsThem)
{
    zone_desc *zd = dev()->zone_table[0];
    auto pool_reg = [&](std::string *t) {
        plat::module_scope scope(v2_);
        return ncx_test::reg_request(FMM_PROC_READ, "ncxscha0", "ncxsch_a0_r4", t);
    };
    std::string t;
    EXPECT_LT(pool_reg(&t), 0) << "no pools yet";
    EXPECT_EQ(read_reg("stats").find("dppbuf-"), std::string::npos);
    io_sizing_params p{};
    p.normal_rd_sz = zd->z.read_block_size;
    p.rd_io_sz = 65536;
    p.rd_iou_sz = 4096;
    p.normal_wr_sz = zd->z.write_block_size;
    p.wr_io_sz = 2 * zd->z.write_block_size;
    p.wr_iou_sz = zd->z.write_block_size;
    p.er_io_sz = zd->z.erase_block_size;
    p.er_iou_sz = zd->z.erase_block_size;
    p.dw_io_sz = 16384;
    p.dw_sect_sz = 512;
    p.usb_io_sz = 131072;
    p.dw_iou_sz = zd->z.data_write_block_size;
    p.iodesc_sz = 4096;
    p.priv_sz = 64;
    p.small_objs = 8;
    {
        plat::module_scope scope(v2_);
        ASSERT_EQ(ndm_init_io_structures(zd, &p), 0);
        ASSERT_EQ(ndm_allocate_dppbuf_pool(zd, "gc_buffers", 2, 3, 0, 1), 0);
    }
    EXPECT_GE(pool_reg(&t), 0);
    dma_buf_desc *b = nullptr;
    {
        plat::module_scope scope(v2_);
        ASSERT_EQ(ndm_get_dma_buffer(zd, &b, 3), 0);
    }
    t = read_reg("stats");
    EXPECT_NE(t.find("Zone0 dppbuf-gc_buffer info(dp=0, waited=1, num_dbufs=2)\n"
                     "Zone0 dppbuf-gc_buffer allocs = 1\n"
                     "Zone0 dppbuf-gc_buffer frees = 0\n"
                     "Zone0 dppbuf-gc_buffer alloc_fail = 0\n"
                     "Zone0 dppbuf-gc_buffer waited_alloc = 0\n"),
              std::string::npos)
        << t;
    std::string any = "1";
    EXPECT_EQ(reg(FMM_PROC_WRITE, "stats", &any), 1);
    EXPECT_NE(read_reg("stats").find("Zone0 dppbuf-gc_buffer allocs = 0\n"), std::string::npos);
    {
        plat::module_scope scope(v2_);
        ndm_free_dma_buffer(zd, b, 3);
        ndm_free_dppbuf_pool(zd, 3);
        ndm_cleanup_io_structures(zd);
    }
    EXPECT_EQ(read_reg("stats").find("dppbuf-"), std::string::npos);
    EXPECT_LT(pool_reg(&t), 0);
}

TEST_F(v2_mgmt_up, Registers)
{
    EXPECT_EQ(read_reg("format"), "0");
    std::string info = read_reg("info");
    EXPECT_NE(info.find("Device Name = a\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Zone0 Degraded DU list(DU(missing_lmask, user_missing_lmask)) = None\n"),
              std::string::npos)
        << info;
    const size_t u = info.find("NDM Instance uuid = ");
    ASSERT_EQ(u, 0u);
    const std::string uuid = info.substr(0, info.find('\n'));
    clock_.advance_ms(1000);
    std::string any = "1";
    EXPECT_EQ(reg(FMM_PROC_WRITE, "stats", &any), 1);
    EXPECT_NE(read_reg("info").substr(0, uuid.size()), uuid);
    EXPECT_EQ(read_reg("stats").find("Total Bytes Read = 0\n"), 0u);
    EXPECT_NE(read_reg("credits").find("Max credits = "), std::string::npos);

    // A format save of the whole drive, then a zone that does not exist.
    std::string star = "*";
    EXPECT_EQ(reg(FMM_PROC_WRITE, "format", &star), 1);
    EXPECT_EQ(read_reg("format"), "1");
    EXPECT_EQ(dev()->fmt_data_valid, 1u);
    std::string two = "2";
    plat::log_capture log;
    EXPECT_EQ(reg(FMM_PROC_WRITE, "format", &two), -EINVAL);
    EXPECT_TRUE(log.contains("ncxsave request on device a partition 2 is invalid since it is a "
                             "non-existent partition."));
    std::string zero = "0\n";
    EXPECT_EQ(reg(FMM_PROC_WRITE, "format", &zero), 2);
    std::string junk = "x";
    EXPECT_EQ(reg(FMM_PROC_WRITE, "format", &junk), -EINVAL);
    // Kept apart from a configure request or shut-down of the drive.
    down(&sch_config_sem[0]);
    EXPECT_EQ(reg(FMM_PROC_WRITE, "format", &star), -EBUSY);
    up(&sch_config_sem[0]);
    // Writes are the administrator's.
    plat::cred_scope user(plat::user_cred(1000, 1000));
    EXPECT_EQ(read_reg("format"), "1");
}

} // namespace
