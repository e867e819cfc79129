// A zone's management device on a zone of the model card: the commands by
// device state and lock, the administrator's requests, the format, raw
// access, the application area, the FTL's own management request, and the
// block device's counters and registers.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bd.h"
#include "bd_ftl.h"
#include "bd_mgmt.h"
#include "bd_stats.h"
#include "card/gen3.h"
#include "card/host.h"
#include "b2mu.h"
#include "ndm_api.h"
#include "btu_rebuild.h"
#include "btu_seg.h"
#include "fmm_dev.h"
#include "fmm_mgmt.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/uaccess.h"
#include "sch_gen.h"
#include "zone_bdev.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

class zone_mgmt : public ftl_zone
{
  protected:
    // Most cases format the zone: 64 erase blocks a subchannel, at a spare
    // its reserves fit in, cost an eighth of the default zone's. A case of
    // the format's own defaults runs on the default zone (zone_mgmt_defaults).
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }

    void SetUp() override
    {
        ftl_zone::SetUp();
        {
            plat::module_scope s(mod_);
            ASSERT_EQ(fmm_module_init(), 0);
        }
        bd_ = zone_bdev(zp_);
        ASSERT_NE(bd_, nullptr);
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
        node_ = std::string("ncx") + zp_.name;
        h_ = plat::chrdev_open(node_, FMODE_READ | FMODE_WRITE);
        ASSERT_GE(h_, 0);
    }
    void TearDown() override
    {
        if (h_ >= 0) plat::chrdev_close(h_);
        {
            plat::module_scope s(mod_);
            fmm_module_exit();
        }
        ftl_zone::TearDown();
    }

    template <class T> long ioc(unsigned cmd, T *rec, int h = -1)
    {
        plat::user_buffer ub(rec, sizeof(T));
        return plat::chrdev_ioctl(h < 0 ? h_ : h, cmd, (unsigned long)(uintptr_t)rec);
    }
    long ioc0(unsigned cmd, int h = -1) { return plat::chrdev_ioctl(h < 0 ? h_ : h, cmd, 0); }

    long prepare(u64 blk = 4096, u64 sec = 0, prepare_params *out = nullptr)
    {
        prepare_params p{};
        p.block_size = blk;
        p.sector_size = sec;
        p.spare_pct = spare_;
        const long rc = ioc(FMM_IOC_PREPARE, &p);
        if (out) *out = p;
        return rc;
    }

    long raw(u32 op, u64 off, u32 len, u32 flags = 0, void *buf = nullptr, raw_op *out = nullptr)
    {
        raw_op r{};
        r.op = op;
        r.flags = flags;
        r.offset = off;
        r.len = len;
        r.buf = (u64)(uintptr_t)buf;
        std::optional<plat::user_buffer> ub;
        if (buf) ub.emplace(buf, len);
        const long rc = ioc(FMM_IOC_RAWOP, &r);
        if (out) *out = r;
        return rc;
    }

    ncxcommon::proc_reg *reg(const char *name)
    {
        ncxcommon::proc_reg *p;
        list_for_each_entry(p, &bd_->dbg->regs, link) if (!strcmp(p->name, name)) return p;
        return nullptr;
    }
    std::string read_reg(const char *name)
    {
        ncxcommon::proc_reg *r = reg(name);
        EXPECT_NE(r, nullptr) << name;
        return r ? show(r) : std::string();
    }

    fmm_bdev *bd_ = nullptr;
    std::string node_;
    int h_ = -1;
    u32 spare_ = 80; // the format's spare share, percent
};

// The cases that meet a thread of their own: the drain's waiter, the
// status read while the rebuild's workers run, the delayed-write listing
// while the write's commit may run. A suite apart, so that ThreadSanitizer
// runs them and may leave the others to the other builds.
class zone_mgmt_threads : public zone_mgmt
{
};

// Version, information and statistics answer in any state; everything else
// is refused while the device is detached. Statistics need the FTL.
TEST_F(zone_mgmt, commands_by_device_state)
{
    struct row {
        u32 state;
        unsigned cmd;
        long want;
    };
    const row rows[] = {
        {FMM_BDEV_LIMITED, FMM_IOC_VERSION, 0},
        {FMM_BDEV_LIMITED, FMM_IOC_INFO, 0},
        {FMM_BDEV_LIMITED, FMM_IOC_STATS, -ENODEV},
        {FMM_BDEV_LIMITED, FMM_IOC_4, -EOPNOTSUPP},
        {FMM_BDEV_LIMITED, FMM_IOC_ZONE_INFO, 0},
        {FMM_BDEV_LIMITED, _IO(0xA5, 1), -EINVAL},
        {FMM_BDEV_LIMITED, _IO(0xA6, 99), -EINVAL},
        {FMM_BDEV_DETACHED, FMM_IOC_VERSION, 0},
        {FMM_BDEV_DETACHED, FMM_IOC_INFO, 0},
        {FMM_BDEV_DETACHED, FMM_IOC_STATS, -ENODEV},
        {FMM_BDEV_DETACHED, FMM_IOC_ZONE_INFO, -EINVAL},
        {FMM_BDEV_DETACHED, FMM_IOC_RAWOP, -EINVAL},
        {FMM_BDEV_DETACHED, FMM_IOC_OFFLINE, -EINVAL},
        {FMM_BDEV_DETACHED, FMM_IOC_PREPARE, -EINVAL},
        {FMM_BDEV_DETACHED, FMM_IOC_CLEAR, -EINVAL},
    };
    for (const row &r : rows) {
        bd_->state = r.state;
        u8 rec[128] = {};
        EXPECT_EQ(ioc(r.cmd, &rec), r.want) << std::hex << r.cmd << " state " << r.state;
        if (r.cmd == FMM_IOC_VERSION) {
            EXPECT_EQ(reinterpret_cast<fmm_bdev_version *>(rec)->version, 115u);
        }
        if (r.cmd == FMM_IOC_INFO) {
            const auto *in = reinterpret_cast<fmm_bdev_info *>(rec);
            EXPECT_EQ(in->state, r.state);
            // Limited here because the creation's bring-up found no format.
            if (r.state == FMM_BDEV_DETACHED) {
                EXPECT_EQ(in->bringup, 7u);
            } else {
                EXPECT_LT((s32)in->bringup, 0);
            }
            EXPECT_EQ(in->flash_size, 0u); // nothing of the FTL's without it
        }
    }
    bd_->state = FMM_BDEV_LIMITED;
    fmm_zone_info z{};
    ASSERT_EQ(ioc(FMM_IOC_ZONE_INFO, &z), 0);
    EXPECT_EQ(z.zone_size, zp_.zone_size);
    EXPECT_EQ(z.rb_size, zp_.ps_size) << "a read block is a page stripe, not one column's page";
    EXPECT_EQ(z.wb_size, zp_.wb_size);
    EXPECT_EQ(z.eb_size, zp_.eb_size);
    EXPECT_EQ(z.num_dus, zp_.num_dus);
}

// The information record carries the last bring-up's result: a zone that
// never came up says why, a format that brought it up says 0, and a refused
// second bring-up of the running zone changes nothing.
TEST_F(zone_mgmt, info_carries_the_bring_up_result)
{
    auto up = [this] {
        plat::module_scope s(mod_);
        return upgrade_to_full_ftl(bd_);
    };
    auto bringup = [this] {
        fmm_bdev_info in{};
        EXPECT_EQ(ioc(FMM_IOC_INFO, &in), 0);
        return (s32)in.bringup;
    };
    const int rc = up(); // nothing formatted on this case's metadata flash
    ASSERT_LT(rc, 0);
    EXPECT_EQ(bringup(), rc);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(bringup(), 0);
    EXPECT_EQ(up(), -EINVAL);
    EXPECT_EQ(bringup(), 0);
}

// The format: defaults come back, a sector size other than 512 is refused
// with its message, and the zone ends ready with its FTL's figures.
// The format's default spare fits the default zone only.
class zone_mgmt_defaults : public zone_mgmt
{
  protected:
    static void SetUpTestSuite() { ftl_zone::SetUpTestSuite(); }
    zone_mgmt_defaults() { spare_ = 40; }
};

TEST_F(zone_mgmt_defaults, prepare_applies_defaults_and_refuses_other_sector_sizes)
{
    {
        plat::log_capture log;
        EXPECT_EQ(prepare(4096, 4096), -EINVAL);
        EXPECT_TRUE(log.contains("Unsupported config sector_size 4096"));
        EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
    }
    prepare_params p{};
    ASSERT_EQ(prepare(0, 0, &p), 0);
    EXPECT_EQ(p.block_size, 4096u);
    EXPECT_EQ(p.sector_size, 512u);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    fmm_bdev_info in{};
    ASSERT_EQ(ioc(FMM_IOC_INFO, &in), 0);
    EXPECT_EQ(in.state, (u32)FMM_BDEV_READY);
    EXPECT_EQ(in.blk_size, 4096u);
    EXPECT_EQ(in.sec_size, 512u);
    EXPECT_EQ(in.ratio_scale, 100u);
    fmm_bdev_stats st{};
    ASSERT_EQ(ioc(FMM_IOC_STATS, &st), 0);
    EXPECT_GT(st.erase_blocks, 0u);
    // A level above 3 is refused, and a format of a ready zone starts over.
    prepare_params bad{};
    bad.level = 4;
    EXPECT_EQ(ioc(FMM_IOC_PREPARE, &bad), -EINVAL);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY);
}

// A request the format refuses is refused before the zone goes down: the
// running instance, and the data it serves, stay; a spare too small for
// the zone's reserves too.
TEST_F(zone_mgmt, prepare_refused_by_the_format_leaves_the_zone_up)
{
    ASSERT_EQ(prepare(), 0);
    ftl_instance *fi = bd_->fi;
    ASSERT_NE(fi, nullptr);
    struct {
        u64 blk;
        u32 spare;
        long rc;
    } cases[] = {{1, 0, -EINVAL},          {2048, 0, -EINVAL},   {8192, 0, -EINVAL},
                 {1ull << 40, 0, -EINVAL}, {4096, 101, -EINVAL}, {4096, 1, -ENOSPC}};
    for (const auto &c : cases) {
        prepare_params p{};
        p.block_size = c.blk;
        p.spare_pct = c.spare;
        EXPECT_EQ(ioc(FMM_IOC_PREPARE, &p), c.rc) << c.blk << " " << c.spare;
        EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY) << c.blk << " " << c.spare;
        EXPECT_EQ(bd_->fi, fi) << c.blk << " " << c.spare;
    }
}

// A second opener keeps the exclusive commands busy; shared ones run.
TEST_F(zone_mgmt, second_opener_keeps_exclusive_commands_busy)
{
    const int h2 = plat::chrdev_open(node_, FMODE_READ);
    ASSERT_GE(h2, 0);
    admin_result a{};
    EXPECT_EQ(prepare(), -EBUSY);
    EXPECT_EQ(ioc(FMM_IOC_CLEAR, &a), -EBUSY);
    EXPECT_EQ(ioc(FMM_IOC_PURGE, &a), -EBUSY);
    EXPECT_EQ(ioc0(FMM_IOC_4), -EBUSY);
    fmm_zone_info z{};
    EXPECT_EQ(ioc(FMM_IOC_ZONE_INFO, &z, h2), 0);
    EXPECT_EQ(bd_->ref.count, 2);
    plat::chrdev_close(h2);
    EXPECT_EQ(ioc0(FMM_IOC_4), -EOPNOTSUPP);
    EXPECT_EQ(bd_->ref.count, 1);
}

TEST_F(zone_mgmt, admin_offline_and_online)
{
    EXPECT_EQ(ioc0(FMM_IOC_OFFLINE), -EINVAL); // limited
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(ioc0(FMM_IOC_ONLINE), -EINVAL);
    {
        plat::log_capture log;
        EXPECT_EQ(ioc0(FMM_IOC_OFFLINE), 0);
        EXPECT_TRUE(log.contains("is in ADMIN OFFLINE state"));
    }
    EXPECT_EQ(ioc0(FMM_IOC_OFFLINE), -EEXIST);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_OFFLINE);
    // The FTL's figures stay visible while offline.
    fmm_bdev_info in{};
    ASSERT_EQ(ioc(FMM_IOC_INFO, &in), 0);
    EXPECT_EQ(in.blk_size, 4096u);
    EXPECT_EQ(ioc0(FMM_IOC_ONLINE), 0);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY);
}

// Every request that changes the zone takes the administrator; refused, it
// changes nothing. Reads stay open.
TEST_F(zone_mgmt, unprivileged_caller_changes_nothing)
{
    ASSERT_EQ(prepare(), 0);
    const std::string bad = read_reg("bb_list"); // the factory's
    std::vector<u8> wb(zp_.wb_size);
    plat::cred_scope as(plat::user_cred(1000, 1000));
    admin_result a{};
    prepare_params p{};
    app_data_req ad{APP_DATA_WRITE, 0, 0, (u64)(uintptr_t)wb.data(), 512};
    EXPECT_EQ(ioc(FMM_IOC_PREPARE, &p), -EPERM);
    EXPECT_EQ(ioc(FMM_IOC_CLEAR, &a), -EPERM);
    EXPECT_EQ(ioc(FMM_IOC_PURGE, &a), -EPERM);
    EXPECT_EQ(ioc0(FMM_IOC_OFFLINE), -EPERM);
    EXPECT_EQ(ioc0(FMM_IOC_SCSI_REG), -EPERM);
    EXPECT_EQ(ioc(FMM_IOC_APP_DATA, &ad), -EPERM);
    for (u32 op : {RAW_OP_WRITE, RAW_OP_ERASE, RAW_OP_MARKBAD})
        EXPECT_EQ(raw(op, 0, (u32)zp_.wb_size, 0, wb.data()), -EPERM) << op;
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    EXPECT_NE(bd_->fi, nullptr);
    fmm_bdev_info in{};
    EXPECT_EQ(ioc(FMM_IOC_INFO, &in), 0);
    fmm_bdev_stats st{};
    EXPECT_EQ(ioc(FMM_IOC_STATS, &st), 0);
    EXPECT_EQ(read_reg("bb_list"), bad);
}

// Raw requests: argument checks (overflow-safe), the FTL's ownership of
// the flash while it is up, and a write read back.
TEST_F(zone_mgmt, raw_operations)
{
    const u32 w = (u32)zp_.wb_size;
    const u64 e = zp_.eb_size, zs = zp_.zone_size;
    std::vector<u8> buf(2 * w);
    struct row {
        u32 op;
        u64 off;
        u32 len;
        u32 flags;
        long want;
    };
    const row rows[] = {
        {0, 0, w, 0, -EINVAL},
        {RAW_OP_READ | RAW_OP_WRITE, 0, w, 0, -EINVAL},
        {RAW_OP_READ, 0, 100, 0, -EINVAL},
        {RAW_OP_READ, 100, 512, 0, -EINVAL},
        {RAW_OP_READ, 0, w + 512, 0, -EINVAL},
        {RAW_OP_READ, zs - 512, 1024, 0, -EINVAL},
        {RAW_OP_READ, ~0ull - 511, 1024, 0, -EINVAL},
        {RAW_OP_WRITE, 0, w, RAW_F_DOUBLE, -EINVAL},
        {RAW_OP_WRITE, 512, w, 0, -EINVAL},
        {RAW_OP_WRITE, ~0ull - w + 1, w, 0, -EINVAL},
        {RAW_OP_ERASE, e / 2, (u32)e, 0, -EINVAL},
        {RAW_OP_ERASE, zs, 0, 0, -EINVAL},
        {RAW_OP_ISBAD, zs, 0, 0, -EINVAL},
        {RAW_OP_MARKBAD, e + 1, 0, 0, -EINVAL},
        {RAW_OP_OFFINFO, zs, 0, 0, -EINVAL},
    };
    for (const row &r : rows) {
        plat::log_capture log;
        EXPECT_EQ(raw(r.op, r.off, r.len, r.flags, buf.data()), r.want)
            << r.op << " " << r.off << " " << r.len;
        if (r.op == RAW_OP_WRITE && r.flags == RAW_F_DOUBLE) {
            EXPECT_TRUE(log.contains("invalid args"));
        }
    }
    // On the limited zone: erase, write a pattern, read it back.
    ASSERT_EQ(raw(RAW_OP_ERASE, e, (u32)e), 0);
    for (u32 i = 0; i < w; i++)
        buf[i] = (u8)(i * 7 + 1);
    ASSERT_EQ(raw(RAW_OP_WRITE, e, w, 0, buf.data()), 0);
    std::vector<u8> back(2 * w, 0xEE);
    ASSERT_EQ(raw(RAW_OP_READ, e, 1024, 0, back.data()), 0);
    EXPECT_EQ(memcmp(back.data(), buf.data(), 1024), 0);
    // From inside the write block: its own bytes, to the block's end.
    back.assign(2 * w, 0xEE);
    ASSERT_EQ(raw(RAW_OP_READ, e + 1536, 1024, 0, back.data()), 0);
    EXPECT_EQ(memcmp(back.data(), buf.data() + 1536, 1024), 0);
    // An erase of length 0 erases the erase block at the offset: its first
    // write block takes a write again.
    EXPECT_EQ(raw(RAW_OP_WRITE, e, w, 0, buf.data()), -EINVAL);
    ASSERT_EQ(raw(RAW_OP_ERASE, e, 0), 0);
    ASSERT_EQ(raw(RAW_OP_WRITE, e, w, 0, buf.data()), 0);
    EXPECT_EQ(raw(RAW_OP_ISBAD, e, 0), 0);
    raw_op oi{};
    EXPECT_EQ(raw(RAW_OP_OFFINFO, e, 0, 0, nullptr, &oi), 0);

    // The FTL up: the destructive ones are refused, the reads run.
    ASSERT_EQ(prepare(), 0);
    for (u32 op : {RAW_OP_WRITE, RAW_OP_ERASE, RAW_OP_MARKBAD})
        EXPECT_EQ(raw(op, 0, (u32)e, 0, buf.data()), -EBUSY) << op;
    EXPECT_NE(raw(RAW_OP_READ, 0, w, 0, back.data()), -EBUSY);
}

// A raw read of two write blocks reads both, not the first one twice.
TEST_F(zone_mgmt, raw_read_advances_between_steps)
{
    const u32 w = (u32)zp_.wb_size;
    const u64 e = zp_.eb_size;
    std::vector<u8> a(w, 0x11), b(w, 0x22), back(2 * w);
    ASSERT_EQ(raw(RAW_OP_ERASE, 0, (u32)e), 0);
    ASSERT_EQ(raw(RAW_OP_WRITE, 0, w, 0, a.data()), 0);
    ASSERT_EQ(raw(RAW_OP_WRITE, w, w, 0, b.data()), 0);
    ASSERT_EQ(raw(RAW_OP_READ, 0, 2 * w, 0, back.data()), 0);
    EXPECT_EQ(back[0], 0x11);
    EXPECT_EQ(back[w], 0x22);
    EXPECT_EQ(atomic64_read(&bd_->stats->raw_reads), 2);
}

// A raw read of a write block the FTL holds open in the write SRAM (as its
// DW-start leaves the columns) is refused, and the host goes on; no column
// stays claimed, and once the block is committed the read runs.
TEST_F(zone_mgmt, raw_read_of_a_block_open_in_the_write_sram_is_refused)
{
    const u32 w = (u32)zp_.wb_size;
    const u64 off = zp_.eb_size + w;
    flash_addr fa;
    ndm_decompose(zone_, off, &fa);
    scb_state *du = &zone_->scbs[fa.du];
    auto open = [&](bool on) {
        spin_lock(&du->col_lock);
        for (u32 c = 0; c < zone_->ncols; c++) {
            du->rsub[c].planes = on ? 1 : 0;
            du->rsub[c].eb = fa.eb;
            du->rd[c].open_wb = fa.wb;
        }
        spin_unlock(&du->col_lock);
    };
    std::vector<u8> back(w);
    open(true);
    {
        plat::log_capture log;
        EXPECT_EQ(raw(RAW_OP_READ, off, w, 0, back.data()), -EBUSY);
        EXPECT_TRUE(log.contains("Unexpected RDBDW is seen"));
    }
    for (u32 c = 0; c < zone_->ncols; c++)
        EXPECT_EQ(du->rd[c].rd_inprog, 0u) << c;
    open(false);
    const long rc = raw(RAW_OP_READ, off, w, 0, back.data());
    EXPECT_TRUE(rc == 0 || rc == -ENODATA) << rc;
}

// The flash takes an erase block's write blocks in order: a raw write
// anywhere else is refused with -22 (the host goes on), and the erase block
// still takes its next one, and the one after.
TEST_F(zone_mgmt, raw_write_only_at_the_erase_blocks_next_write_block)
{
    const u32 w = (u32)zp_.wb_size;
    const u64 e = zp_.eb_size;
    std::vector<u8> buf(2 * w, 0x5A), back(w, 0xEE);
    // Erase block 0, where the case before left the raw write context:
    // leaving another one would pad it with the padding buffer that the
    // FTL's way down freed (a fault of its own, not this one's).
    const u64 b = 0;
    ASSERT_EQ(raw(RAW_OP_ERASE, b, (u32)e), 0);
    const struct {
        u64 off;
        u32 len, flags;
        long want;
    } steps[] = {
        {b + w, w, 0, -EINVAL},                // its first write block not written yet
        {b + w, 2 * w, RAW_F_DOUBLE, -EINVAL}, // on either plane
        {b, w, 0, 0},
        {b, w, 0, -EINVAL},         // written already
        {b + 2 * w, w, 0, -EINVAL}, // one left out
        {b + w, 2 * w, 0, 0},       // the next two
        {b + 4 * w, w, 0, -EINVAL},
    };
    for (const auto &s : steps) {
        plat::log_capture log;
        EXPECT_EQ(raw(RAW_OP_WRITE, s.off, s.len, s.flags, buf.data()), s.want)
            << (s.off - b) / w << " " << s.len / w;
        if (s.want) {
            EXPECT_TRUE(log.contains("out of order")) << (s.off - b) / w;
        }
    }
    for (u32 k = 0; k < 3; k++) {
        ASSERT_EQ(raw(RAW_OP_READ, b + k * w, w, 0, back.data()), 0) << k;
        EXPECT_EQ(back[0], 0x5A) << k;
        EXPECT_EQ(back[w / 2], 0x5A) << k;
    }
    // An erase opens the erase block again from its first write block.
    ASSERT_EQ(raw(RAW_OP_ERASE, b, (u32)e), 0);
    EXPECT_EQ(raw(RAW_OP_WRITE, b + 3 * w, w, 0, buf.data()), -EINVAL);
    EXPECT_EQ(raw(RAW_OP_WRITE, b, w, 0, buf.data()), 0);
}

// "bb_list" shows the blocks the card left its factory with, and a marked
// block among them.
TEST_F(zone_mgmt, bad_block_list)
{
    const std::string factory = read_reg("bb_list");
    ASSERT_EQ(factory.rfind("33 ", 0), 0u); // the first of the model card's
    const u64 e = zp_.eb_size;
    ASSERT_EQ(raw(RAW_OP_MARKBAD, 3 * e, 0, 0x1), 0);
    EXPECT_EQ(read_reg("bb_list"), "3 0x1\n" + factory);
    raw_op r{};
    EXPECT_GT(raw(RAW_OP_ISBAD, 3 * e, 0, 0, nullptr, &r), 0);
    EXPECT_EQ(r.len, 2 * (bd_->zone->dual_plane ? 2u : 1u));
}

// The application area: requests outside it or across an FTL block are
// refused; a block's bytes read back through the device.
TEST_F(zone_mgmt, application_data_bounds)
{
    prepare_params p{};
    p.app_reserved = 3 * 4096;
    p.spare_pct = spare_;
    ASSERT_EQ(ioc(FMM_IOC_PREPARE, &p), 0);
    ASSERT_EQ(p.app_reserved, 3u * 4096);
    std::vector<u8> buf(8192, 0x5A);
    struct row {
        u32 op;
        u64 off, len;
        long want;
    };
    const row rows[] = {
        {0x12, 0, 512, -EINVAL},
        {APP_DATA_READ, 0, 0, -EINVAL},
        {APP_DATA_READ, 4000, 200, -EINVAL},
        {APP_DATA_READ, 3 * 4096 - 1, 2, -EINVAL},
        {APP_DATA_READ, ~0ull, 1, -EINVAL},
        {APP_DATA_READ, 4096, 512, 0},
    };
    for (const row &r : rows) {
        app_data_req q{r.op, 0, r.off, (u64)(uintptr_t)buf.data(), r.len};
        plat::user_buffer ub(buf.data(), buf.size());
        EXPECT_EQ(ioc(FMM_IOC_APP_DATA, &q), r.want) << r.op << " " << r.off << " " << r.len;
    }
    // Never written: zeros.
    EXPECT_EQ(buf[0], 0);
}

TEST_F(zone_mgmt, ftl_map_lookup_of_an_unmapped_block)
{
    ASSERT_EQ(prepare(), 0);
    ftl_op_req r{1, 0, 5, 0, 0};
    EXPECT_EQ(ioc(FMM_IOC_FTL_OP, &r), -EINVAL);
    r.op = 2;
    EXPECT_EQ(ioc(FMM_IOC_FTL_OP, &r), -EINVAL);
    fmm_rebuild_status rs{};
    EXPECT_EQ(ioc(FMM_IOC_REBUILD, &rs), -EINVAL); // no rebuild
}

// Rebuild status: refused without a rebuild; during one (a failing slice
// put in the zone's parameters) the two running totals, and nothing else of
// the caller's record written.
TEST_F(zone_mgmt_threads, rebuild_status_gives_the_two_totals)
{
    auto zone_op = [this](u32 op) {
        ftl_mgmt_request r{};
        r.version = FTL_MGMT_VERSION;
        strncpy(r.zone, zp_.name, sizeof(r.zone) - 1);
        r.op = op;
        r.prepare = request(4096, 1, spare_);
        plat::user_buffer ub(&r, sizeof(r));
        fmm_mgmt_req q{FMM_REQ_VERSION, FMM_MGMT_FTL, (u64)(uintptr_t)&r, sizeof(r)};
        return ncxcommon::fmm_process_mgmt_request(&q, 0);
    };
    // The zone requests want the device to themselves.
    plat::chrdev_close(h_);
    h_ = -1;
    auto status = [this](fmm_rebuild_status *rs) {
        const int h = plat::chrdev_open(node_, FMODE_READ);
        EXPECT_GE(h, 0);
        const long rc = ioc(FMM_IOC_REBUILD, rs, h);
        plat::chrdev_close(h);
        return rc;
    };
    ASSERT_EQ(zone_op(FTL_MGMT_OP_PREPARE), 0);
    ASSERT_EQ(zone_op(FTL_MGMT_OP_UP), 0);
    fmm_rebuild_status rs{};
    EXPECT_EQ(status(&rs), -EINVAL);
    // No host data: a marked segment with none is done at the bring-up's
    // recount. One of pool 0 that left service stays marked (a bad one is
    // never erased), so once the thread has counted its pool the totals
    // hold still. Its erase blocks go bad, the format makes it dirty again
    // and the erase thread retires it.
    ftl_instance *fi = bd_->fi;
    const u32 per_pool = (u32)(fi->pool_size / fi->seg_size);
    u32 gone = per_pool;
    while (gone-- > 0 && READ_ONCE(fi->segs[gone].hdr.type) == SEG_TYPE_RESERVED) {
    }
    ASSERT_LT(gone, per_pool);
    const u64 at = (u64)gone * fi->seg_size, seg_size = fi->seg_size, eb = fi->eb_size;
    ASSERT_EQ(zone_op(FTL_MGMT_OP_DOWN), 0);
    {
        std::lock_guard<std::mutex> g(mem_.bb_mu);
        for (u64 o = at; o < at + seg_size; o += eb)
            mem_.bad[o] = 0xFF;
    }
    ASSERT_EQ(zone_op(FTL_MGMT_OP_PREPARE), 0);
    ASSERT_EQ(zone_op(FTL_MGMT_OP_UP), 0);
    ASSERT_TRUE(
        eventually([&] { return READ_ONCE(bd_->fi->segs[gone].hdr.type) == (u32)SEG_TYPE_BAD; }));
    ASSERT_EQ(zone_op(FTL_MGMT_OP_DOWN), 0);

    bd_->zp.du[0].reserved = 0x04;
    ASSERT_EQ(zone_op(FTL_MGMT_OP_UP), 0);
    fi = bd_->fi;
    ASSERT_NE(READ_ONCE(fi->state) & FTL_ST_REBUILD, 0u);
    rebuild_status want{};
    ASSERT_TRUE(eventually(
        [&] { return btu_rebuild_get_status(fi, &want) == 0 && want.segs_to_rebuild > 0; }));
    memset(&rs, 0xAB, sizeof(rs));
    EXPECT_EQ(status(&rs), 0);
    EXPECT_EQ(rs.done, want.segs_rebuilt);
    EXPECT_EQ(rs.total, want.segs_to_rebuild);
    for (u8 b : rs.unused)
        EXPECT_EQ(b, 0xAB);
}

// Clear takes the zone down to limited and erases it; the request's
// counters come back, those it resets reset. (A purge writes every write
// block of the zone: far too much for this zone; its refusals are above.)
TEST_F(zone_mgmt, clear_erases_the_zone)
{
    ASSERT_EQ(prepare(), 0);
    const u32 w = (u32)zp_.wb_size;
    const u64 e = zp_.eb_size;
    std::vector<u8> pat(w, 0x3C), back(w);
    u32 skipped[2] = {};
    for (int round = 0; round < 2; round++) {
        admin_result a{};
        a.erase_failed = 9;
        a.erase_skip_factory = 9;
        ASSERT_EQ(ioc(FMM_IOC_CLEAR, &a), 0) << round;
        EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
        EXPECT_EQ(bd_->fi, nullptr);
        EXPECT_EQ(a.erase_failed, 0u);
        // The factory-bad planes, counted afresh each time.
        skipped[round] = a.erase_skip_factory;
        EXPECT_EQ(a.write_failed, 0u);
        EXPECT_EQ(raw(RAW_OP_READ, e, w, 0, back.data()), -ENODATA); // erased
        // Data for the next round to take away.
        ASSERT_EQ(raw(RAW_OP_WRITE, e, w, 0, pat.data()), 0);
        ASSERT_EQ(raw(RAW_OP_READ, e, w, 0, back.data()), 0);
    }
    EXPECT_GT(skipped[0], 0u);
    EXPECT_EQ(skipped[1], skipped[0]);
}

// The FTL's own request: exactly 132 bytes, op 5 answers the version
// without looking further, op 0 the time since load.
TEST_F(zone_mgmt, ftl_management_request)
{
    auto send = [](void *buf, size_t len) {
        plat::user_buffer ub(buf, len);
        fmm_mgmt_req req{FMM_REQ_VERSION, FMM_MGMT_FTL, (u64)(uintptr_t)buf, len};
        return ncxcommon::fmm_process_mgmt_request(&req, 0);
    };
    struct row {
        size_t len;
        u32 version, op;
        int want;
    };
    const row rows[] = {
        {131, 2, 0, -EINVAL}, {133, 2, 0, -EINVAL}, {132, 1, 0, -EINVAL}, {132, 2, 4, -EINVAL},
        {132, 2, 2, -ENOENT}, {132, 2, 0, 0},       {132, 77, 5, 0},
    };
    for (const row &r : rows) {
        ftl_mgmt_req q{};
        memset(&q, 0xAB, sizeof(q));
        q.version = r.version;
        q.op = r.op;
        q.result = ~0ull;
        std::vector<u8> buf(r.len + 8);
        memcpy(buf.data(), &q, std::min(r.len, sizeof(q)));
        EXPECT_EQ(send(buf.data(), r.len), r.want) << r.len << " " << r.op;
        memcpy(&q, buf.data(), std::min(r.len, sizeof(q)));
        if (r.op == 5) {
            EXPECT_EQ(q.version, 2u);
        }
        if (r.op == 0 && r.want == 0) {
            EXPECT_LT(q.result, 1000000u);
        }
    }
}

// A write to "bdev" clears exactly the counters marked so.
TEST_F(zone_mgmt, bdev_write_clears_only_the_marked_counters)
{
    for (u32 i = 0; i < BDEV_STATS_COUNT; i++)
        atomic64_set(bdev_stat(bd_->stats, i), i + 1);
    ncxcommon::proc_reg *r = reg("bdev");
    ASSERT_NE(r, nullptr);
    u64 it = 0;
    EXPECT_EQ(r->seq_write(r, 0, "1", 1, &it), 1);
    const u32 kept[] = {1, 2, 3, 4, 5, 15, 17, 18, 20, 27, 28, 29, 30, 31, 32, 42, 45};
    const u32 gone[] = {0, 6, 7, 8, 10, 11, 12, 13, 14, 16, 21, 22, 23, 38, 39, 43, 44, 46, 52, 57};
    for (u32 i : kept)
        EXPECT_EQ(atomic64_read(bdev_stat(bd_->stats, i)), i + 1) << i;
    for (u32 i : gone)
        EXPECT_EQ(atomic64_read(bdev_stat(bd_->stats, i)), 0) << i;
}

// The listings: no RAID lines on a zone without RAID; "raw_stats" shows
// the raw-read line only once there was a raw read.
TEST_F(zone_mgmt, listings)
{
    atomic64_set(&bd_->stats->bytes_read, 4096);
    const std::string b = read_reg("bdev");
    EXPECT_NE(b.find("Bytes Read                    : 4096\n"), std::string::npos);
    EXPECT_EQ(b.find("Raid bytes recovered"), std::string::npos);
    EXPECT_EQ(b.find("DPP bytes"), std::string::npos);
    EXPECT_EQ(read_reg("raw_stats"), "raw writes in process                     : 0\n");
    std::vector<u8> buf(zp_.wb_size);
    ASSERT_EQ(raw(RAW_OP_ERASE, 0, (u32)zp_.eb_size), 0); // whatever a case before left there
    ASSERT_EQ(raw(RAW_OP_READ, 0, 512, 0, buf.data()), -ENODATA); // erased, still a read
    EXPECT_EQ(read_reg("raw_stats"), "raw reads (cur, total, iosz)             : 0 1 0\n"
                                     "raw writes in process                     : 0\n");
    EXPECT_EQ(read_reg("diags"), "Total Bytes Padded = 0\n");
}

// The drain of outstanding command contexts sleeps on the platform clock,
// says so once, and says how long once they are back; with nothing out it
// says nothing.
TEST_F(zone_mgmt_threads, wait_for_pending_sleeps_until_the_contexts_are_back)
{
    {
        plat::log_capture log;
        wait_for_pending(bd_);
        EXPECT_FALSE(log.contains("Pending IO"));
    }
    plat::log_capture log;
    const s64 freed = __atomic_load_n(&bd_->cc.nio_freed, __ATOMIC_ACQUIRE);
    atomic64_set(&bd_->stats->nio_alloc, freed + 2);
    std::atomic<bool> done{false};
    std::thread t([&] {
        plat::module_scope s(mod_);
        wait_for_pending(bd_);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return log.contains("Waiting for Pending IO to get cleared"); }));
    EXPECT_FALSE(done);
    __atomic_store_n(&bd_->cc.nio_freed, freed + 2, __ATOMIC_RELEASE);
    join_idle(t);
    EXPECT_EQ(log.count("Waiting for Pending IO to get cleared"), 1u);
    bool cleared = false;
    for (const std::string &l : log.texts())
        cleared |= std::regex_search(l, std::regex("Pending IO cleared \\([1-9][0-9]* ms\\)"));
    EXPECT_TRUE(cleared);
}

// "dw_info" lives with the delayed-write groups: absent while the device is
// limited; with the FTL up, each group and the context a write used, in the
// active list and in the list of all.
TEST_F(zone_mgmt_threads, dw_info_lists_groups_and_contexts)
{
    EXPECT_EQ(reg("dw_info"), nullptr);
    prepare_params p{};
    p.app_reserved = 4096;
    p.spare_pct = spare_;
    ASSERT_EQ(ioc(FMM_IOC_PREPARE, &p), 0);
    std::vector<u8> buf(512, 0x77);
    app_data_req w{APP_DATA_WRITE, 0, 0, (u64)(uintptr_t)buf.data(), buf.size()};
    {
        plat::user_buffer ub(buf.data(), buf.size());
        ASSERT_EQ(ioc(FMM_IOC_APP_DATA, &w), 0);
    }
    const std::string t = read_reg("dw_info");
    const std::string ctx = "\\s*\\d+\\s+\\d+\\s+\\d+\\s+\\d+\\s+\\d+ \\d+ \\d+ [1-9]\\d*";
    EXPECT_TRUE(std::regex_search(
        t, std::regex("^Num DW CTX GROUP : [1-4] MAX DW CTX : 128  MAX WB CTX : 1\n"
                      "Locus:0 free_bitmap:[0-9a-f]+ free_cnt:\\d+ needs_commit:0 "
                      "commit_pending: 0\n"
                      "fc wait stats: pbn_submit: \\d+ commit_submit: \\d+\n"
                      "stated seen Active sp:\\d+ fp:\\d+ nc:\\d+ cp:\\d+ free:\\d+\n"
                      "Active Contexts ::\n")))
        << t;
    // The write's context (committed by now or not) shows in both lists,
    // with the block it took counted submitted.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t, m,
                                  std::regex("Active Contexts ::\n(" + ctx +
                                             " (FREE|ACTIVE|NEEDS COMMIT|COMMIT PENDING))\n")))
        << t;
    EXPECT_NE(t.find("All Contexts ::\n" + m[1].str() + "\n"), std::string::npos) << t;
    admin_result a{};
    ASSERT_EQ(ioc(FMM_IOC_CLEAR, &a), 0);
    EXPECT_EQ(reg("dw_info"), nullptr);
}

// The scheduler's mark-subchannel-bad callback: no instance, a device held
// exclusively, and a slot out of range each answer without touching the
// FTL.
TEST_F(zone_mgmt, mark_subchannel_bad_needs_a_ready_device)
{
    s32 loc[2] = {0, 0};
    const u32 drive = bd_->zp.dev_id, zi = bd_->zp.zone_index;
    EXPECT_EQ(mark_schan_bad_in_zone(drive, zi, loc), -ENODEV);
    EXPECT_EQ(mark_schan_bad_in_zone(drive, 2, loc), -EINVAL);
    ASSERT_EQ(try_upgrade_to_dev_write_lock(&bd_->ref), 0); // the open file is the sole holder
    EXPECT_EQ(mark_schan_bad_in_zone(drive, zi, loc), -EBUSY);
    downgrade_to_dev_read_lock(&bd_->ref);
    EXPECT_EQ(bd_->ref.count, 1);
}

// A zone of one erase block per subchannel, small enough for a purge to
// write every write block and a verify to read them all; on the card's test
// geometry (256 KB erase blocks of 32 pages), so that both cover a fraction
// of the pages the default card's larger blocks hold.
class small_zone_mgmt : public zone_mgmt
{
  protected:
    static void SetUpTestSuite()
    {
        suite_card_.dbid = 0x06000000;
        suite_card_.eb_pages = 32;
        SetUpSuiteWithEbPerSchan(1);
        suite_card_ = {};
    }
    u64 programs() { return card()->nand()->counters().programs; }
    ncxcard::gen3_card *card() { return dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0)); }
};

// Columns of one write block read back as not erased, each read block a
// unit.
u64 unerased_per_wb(const zone_desc *z)
{
    const u64 data = z->du_wr_page - (u64)z->ecc_enable * z->du_rd_page;
    return data / z->du_rd_page * std::min<u32>(z->ncols, 8);
}

// The verify counts what is not erased by column, a bad column by its kind
// instead; an odd number of write blocks stops it before it reads.
TEST_F(small_zone_mgmt, verify_counts_what_is_not_erased)
{
    admin_result a{};
    a.verify = 1;
    a.verify_skip_grown = 4; // accumulates on what was passed in
    ASSERT_EQ(ioc(FMM_IOC_CLEAR, &a), 0);
    const u32 base = a.verify_failed;
    EXPECT_EQ(a.verify_skip_factory, 0u);
    EXPECT_EQ(a.verify_skip_grown, 4u);

    const u64 e = zp_.eb_size, w = zp_.wb_size;
    std::vector<u8> pat(w, 0x5C);
    ASSERT_EQ(raw(RAW_OP_WRITE, e, (u32)w, 0, pat.data()), 0);
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(ndm_block_mark_bad_common(zone_, 2 * e, e, 0x2, 1, BT_FACTORY), 0);
    }
    ASSERT_EQ(raw(RAW_OP_WRITE, 2 * e, (u32)w, 0, pat.data()), 0);
    admin_result v{};
    fmm_admin_verify_erase_all(bd_, &v);
    const u64 per_wb = unerased_per_wb(zone_), units = per_wb / std::min<u32>(zone_->ncols, 8);
    EXPECT_EQ(v.verify_failed, base + 2 * per_wb - units);
    EXPECT_EQ(v.verify_skip_factory, units);
    EXPECT_EQ(v.verify_skip_grown, 0u);

    admin_result odd{};
    const u64 zs = bd_->zp.zone_size;
    bd_->zp.zone_size = zs - w;
    fmm_admin_verify_erase_all(bd_, &odd);
    bd_->zp.zone_size = zs;
    EXPECT_EQ(odd.verify_failed, 0u); // the written blocks were not read
}

// Purge: every write block written once between two erases, the planes of
// a factory-bad block and their pairs left out and counted; the zone ends
// erased and limited.
TEST_F(small_zone_mgmt, purge_writes_the_zone_and_erases_it_again)
{
    const u64 e = zp_.eb_size, w = zp_.wb_size, zs = zp_.zone_size;
    std::vector<u8> pat(w, 0xA5), back(w);
    ASSERT_EQ(raw(RAW_OP_ERASE, e, (u32)e), 0);
    const u64 before = programs();
    ASSERT_EQ(raw(RAW_OP_WRITE, e, (u32)w, 0, pat.data()), 0);
    const u64 per_wb = programs() - before, cols = std::min<u32>(zone_->ncols, 8);
    ASSERT_EQ(per_wb % cols, 0u);
    // The card's own factory-bad planes count too: what the purge skips
    // of them is a plane and its pair, a write block at a time.
    u32 erase_skip = 1, write_skip = 2 * (u32)(e / w);
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(ndm_block_mark_bad_common(zone_, 3 * e, e, 0x4, 1, BT_FACTORY), 0);
        for (u64 off = 0; off < zs; off += e) {
            bb_check_result b{};
            if (off == 3 * e || ndm_block_is_bad(zone_, off, e, &b) <= 0) continue;
            u32 fb = 0;
            for (u32 c = 0; c < 8; c++)
                if ((b.bad_columns >> c & 1) && b.bb_type[c] == BT_FACTORY) fb |= 1u << c;
            erase_skip += (u32)__builtin_popcount(fb);
            write_skip +=
                (u32)__builtin_popcount(fb | (fb & 0x55) << 1 | (fb & 0xAA) >> 1) * (u32)(e / w);
        }
    }
    admin_result a{};
    a.write_failed = a.write_skip_factory = a.erase_skip_factory = 7;
    a.verify = 1;
    const u64 p0 = programs();
    ASSERT_EQ(ioc(FMM_IOC_PURGE, &a), 0);
    // The planes left out are not programmed at all.
    EXPECT_EQ(programs() - p0, (zs / w * cols - write_skip) * (per_wb / cols));
    EXPECT_EQ(a.write_failed, 0u);
    EXPECT_EQ(a.write_skip_grown, 0u);
    EXPECT_EQ(a.erase_failed, 0u);
    EXPECT_EQ(a.write_skip_factory, write_skip);
    EXPECT_EQ(a.erase_skip_factory, erase_skip);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
    EXPECT_EQ(raw(RAW_OP_READ, e, (u32)w, 0, back.data()), -ENODATA);
}

} // namespace
} // namespace ncx_test
