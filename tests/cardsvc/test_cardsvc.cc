// The card services over the NOR: bad blocks, P/E counts and a power cycle.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "cardsvc_fixture.h"
#include "fmm_log.h"
#include "plat/fault.h"
#include "plat/reboot.h"
#include "tsr_crc32.h"
#include "card/gen3_factory.h"
#include "port_qformat.h"

// The bad-block unit over the card's NOR partition "bb".
namespace cardsvc_test
{
namespace
{

struct recover_log {
    std::mutex mu;
    std::vector<std::string> calls;
    std::atomic<int> rc{0};
};

int recover_cb(void *arg, int sl, int ch, int sch)
{
    auto *l = (recover_log *)arg;
    std::lock_guard<std::mutex> g(l->mu);
    l->calls.push_back(std::to_string(sl) + "/" + std::to_string(ch) + "/" + std::to_string(sch));
    return l->rc.load();
}

class b2mu_test : public cardsvc
{
  protected:
    void TearDown() override
    {
        down();
        cardsvc::TearDown();
    }

    b2mu_init_params params(u32 epsc = 64, u64 mask = 0x3)
    {
        b2mu_init_params p{};
        p.sch_per_ch = 4;
        p.ch_per_slice = 4;
        p.epsc = epsc;
        p.cb_arg = &rec_;
        p.slice_mask = mask;
        p.tag = "NCX";
        p.drive_id = drive;
        snprintf(p.drive_name, sizeof(p.drive_name), "a");
        p.recover = recover_cb;
        return p;
    }
    int up(u32 epsc = 64, u64 mask = 0x3)
    {
        p_ = params(epsc, mask);
        return b2mu_init(&p_, &u_);
    }
    void down()
    {
        b2mu_shutdown(u_);
        u_ = nullptr;
    }
    u32 eps() const { return p_.eps; }
    // Gives block (slice, ch, sch, eb) the reason and commits it.
    int mark(u32 sl, u32 ch, u32 sch, u32 eb, int reason)
    {
        int rc = b2mu_mark_tobe_bad(u_, sl, ch, sch, eb, reason, 0);
        if (rc) return rc;
        return b2mu_mark_bad(u_, sl, ch, sch, eb, 0);
    }
    u8 reason(u32 sl, u32 ch, u32 sch, u32 eb)
    {
        u8 r = 0xee;
        b2mu_isbad(u_, sl, ch, sch, eb, 0, &r);
        return r;
    }
    // A table nibble written straight into NOR.
    void put_entry(u32 i, u8 code)
    {
        u8 b;
        nor_->inspect(bb_at + i / 2, &b, 1);
        b = (u8)((b & ~(0xF << 4 * (i % 2))) | code << 4 * (i % 2));
        nor_->load(bb_at + i / 2, &b, 1);
    }
    ncxcommon::proc_reg *reg(const char *name)
    {
        for (auto &r : u_->regs)
            if (!strcmp(r.name, name)) return &r;
        return nullptr;
    }

    recover_log rec_;
    b2mu_init_params p_{};
    b2mu *u_ = nullptr;
};

TEST_F(b2mu_test, ErasedTableHoldsNoBadBlocks)
{
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(p_.eps, 1024u);
    EXPECT_EQ(p_.capacity, 16u * 1024);
    for (u32 sl : {0u, 1u, 15u})
        EXPECT_EQ(b2mu_isbad(u_, sl, 3, 3, 63, 0, nullptr), 0);
    u64 fa[16];
    b2mu_get_static_bad_block_counts(u_, fa);
    for (u64 c : fa)
        EXPECT_EQ(c, 0u);
    EXPECT_EQ(show(reg("dump")), "pbn      re sl ch sc eb   \n");
    EXPECT_EQ(show(reg("info")),
              "Length of persisted BB Information = 1024\nNumber of NAND EBs = 16384\n");
}

// A poison entry fails creation after every one is logged; unused marks are
// logged and counted.
TEST_F(b2mu_test, StartScanOfTheNorTable)
{
    ncxcommon::default_severity = 7;
    put_entry(5, BT_FACTORY);
    put_entry(1024 + 2 * 64 + 7, BT_FACTORY); // slice 1, ch 0, sch 2, eb 7
    put_entry(9, 4);
    put_entry(1024 + 10, 7);
    put_entry(11, 14);
    {
        plat::log_capture log;
        ASSERT_EQ(up(), 0);
        EXPECT_TRUE(log.contains("Found BT_UNUSED Mark:0x4 sl=0, ch=0, sch=0, eb=9, drive 'a'."));
        EXPECT_TRUE(log.contains("Found BT_UNUSED Mark:0x7 sl=1, ch=0, sch=0, eb=10, drive 'a'."));
        EXPECT_TRUE(log.contains("Found BT_UNUSED Mark:0xe sl=0, ch=0, sch=0, eb=11, drive 'a'."));
    }
    EXPECT_EQ(u_->total_bad, 5u);
    u64 fa[16];
    b2mu_get_static_bad_block_counts(u_, fa);
    EXPECT_EQ(fa[0], 1u);
    EXPECT_EQ(fa[1], 1u);
    EXPECT_EQ(reason(1, 0, 2, 7), BT_FACTORY);
    EXPECT_NE(show(reg("dump")).find("00001159 05 01 00 02 00007\n"), std::string::npos);
    down();

    put_entry(20, BT_POISON);
    put_entry(1024 + 3 * 256 + 30, BT_POISON);
    plat::log_capture log;
    EXPECT_EQ(up(), -EINVAL);
    EXPECT_EQ(u_, nullptr);
    EXPECT_EQ(log.count("Error: Bad block scan encountered BT_POISON."), 2u);
    EXPECT_TRUE(log.contains("BT_POISON. sl=1, ch=3, sch=0, eb=30, drive 'a'."));
    // Nothing of the unit is left: it can be created again once NOR is sound.
    put_entry(20, BT_GOOD);
    put_entry(1024 + 3 * 256 + 30, BT_GOOD);
    EXPECT_EQ(up(), 0);
}

// The present slices are those of the mask, not the first ones: a mask
// without slice 1 scans, counts and shows slice 2 and leaves slice 1 alone.
TEST_F(b2mu_test, SparseSliceMask)
{
    put_entry(2 * 1024 + 64 + 7, BT_FACTORY); // slice 2, ch 0, sch 1, eb 7
    ASSERT_EQ(up(64, 0x5), 0);
    u64 fa[16];
    b2mu_get_static_bad_block_counts(u_, fa);
    EXPECT_EQ(fa[1], 0u);
    EXPECT_EQ(fa[2], 1u);
    EXPECT_EQ(u_->total_bad, 1u);
    EXPECT_EQ(show(reg("dump")), "pbn      re sl ch sc eb   \n00002119 05 02 00 01 00007\n");
    std::string s = show(reg("stats"));
    EXPECT_NE(s.find("s0\t1024\t0\t"), std::string::npos) << s;
    EXPECT_NE(s.find("s2\t1023\t1\t0\t"), std::string::npos) << s;
    EXPECT_EQ(s.find("s1\t"), std::string::npos) << s;
    EXPECT_NE(s.find("BB_Count = 1\n"), std::string::npos) << s;
    EXPECT_EQ(show(reg("info")),
              "Length of persisted BB Information = 1024\nNumber of NAND EBs = 16384\n");
    down();

    put_entry(1024 + 5, BT_POISON); // slice 1 is not present
    ASSERT_EQ(up(64, 0x5), 0);
    down();
    put_entry(2 * 1024 + 3 * 256 + 30, BT_POISON);
    EXPECT_EQ(up(64, 0x5), -EINVAL);
}

TEST_F(b2mu_test, ReasonValidation)
{
    ASSERT_EQ(up(), 0);
    u32 eb = 0;
    for (int r : {1, 2, 4, 7, 8, 11, 13, 14, 15, -1, 16}) {
        plat::log_capture log;
        EXPECT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, eb, r, 0), -EINVAL) << r;
        EXPECT_TRUE(log.contains("Invalid bb reason " + std::to_string(r))) << r;
        EXPECT_EQ(b2mu_mark_bad(u_, 0, 0, 0, eb, 0), -EINVAL) << r; // nothing pending
        eb++;
    }
    for (int r : {0, 3, 5, 6, 9, 10, 12}) {
        EXPECT_EQ(mark(0, 1, 0, eb, r), 0) << r;
        EXPECT_EQ(reason(0, 1, 0, eb), r);
        eb++;
    }
    EXPECT_EQ(u_->stats.mark_skipped, 11u);
    EXPECT_EQ(u_->stats.tobe_req, 7u);
}

// 12 then 3 is the one overwrite, counted as an error; 12 then 9 keeps 12.
TEST_F(b2mu_test, PendingReasonTransitions)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, 1, BT_CE_LIMIT, 0), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, 1, BT_UE, 0), 0);
    EXPECT_EQ(u_->stats.tobe_err, 1u);
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, 2, BT_CE_LIMIT, 0), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, 2, BT_WRITE_ERR, 0), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, 2, BT_CE_LIMIT, 0), 0);
    EXPECT_EQ(u_->stats.tobe_err, 2u);
    EXPECT_EQ(u_->stats.tobe_repeat, 1u);
    ASSERT_EQ(b2mu_mark_bad(u_, 0, 0, 0, 1, 0), 0);
    ASSERT_EQ(b2mu_mark_bad(u_, 0, 0, 0, 2, 0), 0);
    EXPECT_EQ(reason(0, 0, 0, 1), BT_UE);
    EXPECT_EQ(reason(0, 0, 0, 2), BT_CE_LIMIT);
}

// Entry 6 lives in the word at offset 2, bits 8-11; a repeat writes nothing.
TEST_F(b2mu_test, CommitWritesOneNibbleInPlace)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(mark(0, 0, 0, 6, BT_WRITE_ERR), 0);
    EXPECT_EQ(nor_word(bb_at + 2), 0xF9FF);
    EXPECT_EQ(nor_word(bb_at), 0xFFFF);
    u32 writes = u_->nor->stats.write_ops;
    ASSERT_EQ(b2mu_mark_bad(u_, 0, 0, 0, 6, 0), 0);
    EXPECT_EQ(u_->stats.mark_repeat, 1u);
    EXPECT_EQ(u_->nor->stats.write_ops, writes);
    EXPECT_EQ(u_->stats.mark_done, 1u);
    EXPECT_EQ(u_->total_bad, 1u);
    // Slice 3, ch 2, sch 1, eb 5 keeps the nine-slice table's offset.
    ASSERT_EQ(mark(3, 2, 1, 5, BT_TEST), 0);
    u32 i = 3 * 1024 + 2 * 256 + 64 + 5;
    EXPECT_EQ(nor_bytes(bb_at + i / 2, 1)[0], 0x6F);
}

TEST_F(b2mu_test, StatsRegister)
{
    put_entry(3, BT_FACTORY);
    put_entry(4, BT_STATIC_EE);
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(mark(0, 0, 0, 10, BT_WRITE_ERR), 0);
    ASSERT_EQ(mark(0, 0, 0, 11, BT_OTHER), 0);
    ASSERT_EQ(mark(1, 0, 0, 11, BT_UE), 0);
    b2mu_isbad(u_, 0, 0, 0, 0, 0, nullptr);
    std::string s = show(reg("stats"));
    EXPECT_NE(s.find("s0\t1020\t4\t2\t1\t0\t0\t0\t1\t0\t         1   0   1   0   0   0\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("s1\t1023\t1\t1\t0\t0\t0\t1\t0\t0\t"), std::string::npos) << s;
    EXPECT_NE(s.find("BB_Count = 5\nGBB_Count = 3\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Mark_bad done = 3\n"), std::string::npos) << s;
    EXPECT_NE(s.find("NOR_write pending = 0\n"), std::string::npos) << s;
}

// EPSC 1024: 512 blocks per plane.
TEST_F(b2mu_test, ThresholdsMarkTheSubchannel)
{
    ncxcommon::default_severity = 7;
    ASSERT_EQ(up(1024), 0);
    // Code 0 over 10 %: the 57th block of plane 0.
    for (u32 k = 0; k < 56; k++)
        ASSERT_EQ(mark(0, 1, 2, 2 * k, BT_OTHER), 0);
    EXPECT_FALSE(b2mu_subchannel_marked(u_, 0, 1, 2));
    {
        plat::log_capture log;
        ASSERT_EQ(mark(0, 1, 2, 2 * 56, BT_OTHER), 0);
        EXPECT_TRUE(b2mu_subchannel_marked(u_, 0, 1, 2));
        EXPECT_TRUE(log.contains(
            "Drive 'a': Marking sl=0, ch=1, sch=2 bad (type 0, limit 10%, reason other)."));
    }
    // Code 6 over 0 %: the sixth block of plane 1.
    for (u32 k = 0; k < 5; k++)
        ASSERT_EQ(mark(0, 2, 0, 2 * k + 1, BT_TEST), 0);
    EXPECT_FALSE(b2mu_subchannel_marked(u_, 0, 2, 0));
    ASSERT_EQ(mark(0, 2, 0, 11, BT_TEST), 0);
    EXPECT_TRUE(b2mu_subchannel_marked(u_, 0, 2, 0));
    // A mix that crosses no code's limit: the 262nd block crosses the total.
    std::vector<int> codes;
    codes.insert(codes.end(), 50, BT_OTHER);
    codes.insert(codes.end(), 5, BT_TEST);
    codes.insert(codes.end(), 100, BT_WRITE_ERR);
    codes.insert(codes.end(), 100, BT_ERASE_ERR);
    codes.insert(codes.end(), 7, BT_CE_LIMIT);
    ASSERT_EQ(codes.size(), 262u);
    plat::log_capture log;
    for (u32 k = 0; k < 262; k++) {
        ASSERT_FALSE(b2mu_subchannel_marked(u_, 1, 3, 3)) << k;
        ASSERT_EQ(mark(1, 3, 3, 2 * k, codes[k]), 0);
    }
    EXPECT_TRUE(b2mu_subchannel_marked(u_, 1, 3, 3));
    EXPECT_TRUE(log.contains("Marking sl=1, ch=3, sch=3 bad (type 0, limit 50%, reason "
                             "total-limit-plane0)."));
    EXPECT_EQ(log.count("Marking sl="), 1u);
}

// Marked subchannels of present slices go to the callback at every run;
// other slices never do. Unexpected answers are logged.
TEST_F(b2mu_test, RecoveryTimer)
{
    ASSERT_EQ(up(64, 0x1), 0); // slice 1 absent
    for (u32 k = 0; k < 6; k++) {
        ASSERT_EQ(mark(0, 0, 3, 2 * k, BT_TEST), 0);
        ASSERT_EQ(mark(1, 1, 1, 2 * k, BT_TEST), 0);
    }
    ASSERT_TRUE(b2mu_subchannel_marked(u_, 1, 1, 1));
    // The timer service calls it once its period has passed.
    ASSERT_TRUE(ncx_test::eventually([&] {
        std::lock_guard<std::mutex> g(rec_.mu);
        return !rec_.calls.empty();
    }));
    // The timer may have run more than once meanwhile: each run names the
    // one marked subchannel of the present slice.
    auto only_present = [&] {
        std::lock_guard<std::mutex> g(rec_.mu);
        for (auto &c : rec_.calls)
            if (c != "0/0/3") return false;
        return true;
    };
    EXPECT_TRUE(only_present());
    for (int rc : {0, -ENODEV, -ENOENT, -EBUSY, -EIO}) {
        rec_.rc = rc;
        plat::log_capture log;
        u32 period = 0;
        b2mu_timer_handler(u_, &period);
        EXPECT_EQ(period, 120u);
        EXPECT_EQ(log.contains("Drive 'a', sl=0, ch=0, sch=3 recovery could not be started. rc=" +
                               std::to_string(rc)),
                  rc == -EIO);
    }
    EXPECT_TRUE(only_present());
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_GE(rec_.calls.size(), 6u);
}

// Addresses beyond the table: lookups answer bad, marks are refused.
TEST_F(b2mu_test, AddressesBeyondTheTable)
{
    ASSERT_EQ(up(), 0);
    struct {
        u32 sl, ch, sch, blk, shift;
    } const bad[] = {{16, 0, 0, 0, 0}, {0, 4, 0, 0, 0},   {0, 0, 4, 0, 0},
                     {0, 0, 0, 64, 0}, {0, 0, 0, 128, 1}, {0, 0, 0, 1, 40}};
    for (auto &a : bad) {
        plat::log_capture log;
        u8 r = 0xee;
        EXPECT_EQ(b2mu_isbad(u_, a.sl, a.ch, a.sch, a.blk, a.shift, &r), 1);
        EXPECT_NE(r, BT_GOOD);
        EXPECT_TRUE(log.contains("is-bad request beyond the table"));
        EXPECT_EQ(b2mu_mark_tobe_bad(u_, a.sl, a.ch, a.sch, a.blk, BT_OTHER, a.shift), -EINVAL);
        EXPECT_EQ(b2mu_mark_bad(u_, a.sl, a.ch, a.sch, a.blk, a.shift), -EINVAL);
    }
    // The last block of slice 15 is in range.
    EXPECT_EQ(b2mu_mark_tobe_bad(u_, 15, 3, 3, 126, BT_OTHER, 1), 0);
    EXPECT_EQ(b2mu_mark_bad(u_, 15, 3, 3, 126, 1), 0);
    EXPECT_EQ(b2mu_isbad(u_, 15, 3, 3, 63, 0, nullptr), 1);
    EXPECT_EQ(u_->total_bad, 1u);
}

// A commit NOR did not take stays pending, shows in "stats" and goes to NOR
// with the timer or at shut-down.
TEST_F(b2mu_test, FailedNorWriteIsRetried)
{
    ASSERT_EQ(up(), 0);
    nor_->fail_programs(1, 0, bb_at, bb_at + 0x600000);
    ASSERT_EQ(mark(0, 0, 1, 9, BT_ERASE_ERR), 0);
    u32 i = 64 + 9;
    EXPECT_EQ(nor_bytes(bb_at + i / 2, 1)[0], 0xFF);
    EXPECT_EQ(reason(0, 0, 1, 9), BT_ERASE_ERR);
    std::string s = show(reg("stats"));
    EXPECT_NE(s.find("NOR_write errors = 1\nNOR_write pending = 1\n"), std::string::npos) << s;
    u32 period;
    b2mu_timer_handler(u_, &period);
    EXPECT_EQ(nor_bytes(bb_at + i / 2, 1)[0], 0xAF);
    EXPECT_EQ(u_->nor_pending_count, 0u);

    // At shut-down, after the timer also failed.
    nor_->fail_programs(2, 0, bb_at, bb_at + 0x600000);
    ASSERT_EQ(mark(0, 0, 1, 20, BT_CE_LIMIT), 0);
    b2mu_timer_handler(u_, &period);
    EXPECT_EQ(u_->nor_pending_count, 1u);
    down();
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(reason(0, 0, 1, 20), BT_CE_LIMIT);
}

// A new unit on the same NOR finds every committed mark; pending reasons
// that were never committed are gone.
TEST_F(b2mu_test, MarksSurviveReload)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(mark(0, 3, 2, 1, BT_TEST), 0);
    ASSERT_EQ(mark(1, 0, 0, 63, BT_OTHER), 0);
    ASSERT_EQ(mark(12, 1, 1, 7, BT_UE), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 0, 0, 0, BT_WRITE_ERR, 0), 0);
    down();
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(reason(0, 3, 2, 1), BT_TEST);
    EXPECT_EQ(reason(1, 0, 0, 63), BT_OTHER);
    EXPECT_EQ(reason(12, 1, 1, 7), BT_UE);
    EXPECT_EQ(reason(0, 0, 0, 0), BT_GOOD);
    EXPECT_EQ(u_->total_bad, 2u); // slice 12 is not present
    // The reloaded reason is pending too: another one is an error, and the
    // commit a repeat.
    ASSERT_EQ(b2mu_mark_tobe_bad(u_, 0, 3, 2, 1, BT_WRITE_ERR, 0), 0);
    EXPECT_EQ(u_->stats.tobe_err, 1u);
    ASSERT_EQ(b2mu_mark_bad(u_, 0, 3, 2, 1, 0), 0);
    EXPECT_EQ(u_->stats.mark_repeat, 1u);
    EXPECT_EQ(reason(0, 3, 2, 1), BT_TEST);
}

TEST_F(b2mu_test, CreationFailures)
{
    b2mu_init_params p = params();
    p.ch_per_slice = 5;
    b2mu *u = (b2mu *)1;
    EXPECT_EQ(b2mu_init(&p, &u), -EINVAL);
    EXPECT_EQ(u, nullptr);
    p = params();
    p.drive_id = 7; // no NOR
    EXPECT_EQ(b2mu_init(&p, &u), -ENODEV);
    plat::fault_arm("kmalloc");
    EXPECT_EQ(up(), -ENOMEM);
    // The feature name is taken: creation undoes what it did.
    ncxcommon::debugctrl *other = nullptr;
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("b2mua", 1, -1, 0, &other, FMM_REVISION, "X"), 0);
    EXPECT_EQ(up(), -EINVAL);
    ncxcommon::fmmdebug_unregister(other);
    EXPECT_EQ(up(), 0);
}

} // namespace
} // namespace cardsvc_test

// The program/erase count manager over the card's NOR partition "pecounts".
// A stand-in for the superbuffer pool's type and its two accessors, found
// by argument-dependent lookup as the pool's own will be.
namespace fake_sb
{
struct superbuf {
    std::vector<u8> cmds = std::vector<u8>(SB_CMD_SLOTS * SB_CMD_SIZE);
    u16 counts[SB_CMD_GROUPS] = {};
};
const u8 *superbuf_cmd_area(const superbuf *sb)
{
    return sb->cmds.data();
}
void superbuf_cmd_counts(const superbuf *sb, u16 out[SB_CMD_GROUPS])
{
    memcpy(out, sb->counts, sizeof(sb->counts));
}
} // namespace fake_sb

namespace cardsvc_test
{
namespace
{

constexpr u16 op_erase = 0x8400;
constexpr u64 pecounts_at = 0x900000, peb_size = 512 << 10, leb_size = peb_size - ENOR_TRAILER_SIZE;

// Appends a command to group g: position (slice, ch, sch), row in word 1.
void add_cmd(fake_sb::superbuf &sb, int g, u32 sl, u32 ch, u32 sch, u32 row, u16 op = op_erase)
{
    u8 *c = &sb.cmds[(superbuf_cmd_group_start[g] + sb.counts[g]++) * SB_CMD_SIZE];
    memset(c, 0, SB_CMD_SIZE);
    c[2] = (u8)(sl << 4 | ch << 2 | sch);
    memcpy(c + 6, &op, 2);
    u64 w1 = 1ull << 63 | (u64)row << 32;
    memcpy(c + 8, &w1, 8);
}

class pemu_test : public cardsvc
{
  protected:
    void TearDown() override
    {
        down();
        cardsvc::TearDown();
    }
    // 4 x 4 subchannels of 64 erase blocks per slice, two slices.
    pemu_params params(u32 rated = 3000, u64 eb = 1 << 20)
    {
        pemu_params p{};
        p.drive_id = drive;
        snprintf(p.drive_name, sizeof(p.drive_name), "a");
        p.eb_size = eb;
        p.num_dbs = 16;
        p.num_ebs = 2048;
        p.rated_pe = rated;
        p.eps = 1024;
        p.epsc = 64;
        p.sch_per_ch = 4;
        p.serial = serial_.c_str();
        p.tag = "NCX";
        return p;
    }
    int up(u32 rated = 3000, u64 eb = 1 << 20)
    {
        pemu_params p = params(rated, eb);
        return pemu_init(&p, &m_);
    }
    void down()
    {
        pemu_shutdown(m_);
        m_ = nullptr;
    }
    // Erases block (slice, ch, sch, eb) n times.
    void erase(u32 sl, u32 ch, u32 sch, u32 eb, u32 n)
    {
        while (n) {
            fake_sb::superbuf sb;
            u32 k = n < 384 ? n : 384;
            for (u32 i = 0; i < k; i++)
                add_cmd(sb, 1, sl, ch, sch, eb);
            pemu_update_pe_count(m_, &sb, 1, 0);
            n -= k;
        }
    }
    u32 count(u32 sl, u32 ch, u32 sch, u32 eb) { return pemu_get_pe_count(m_, sl, ch, sch, eb, 0); }
    // NOR through a partition read costs a whole block: the tests look at
    // the chip itself, where LEB 0 of "pecounts" is now.
    u16 stored(u32 seg)
    {
        s32 peb = m_->nor->map[0].peb;
        EXPECT_GE(peb, 0);
        u16 v = 0;
        nor_->inspect(pecounts_at + (u64)peb * peb_size + 2 * seg, &v, 2);
        return v;
    }
    // The values as LEB 0 in PEB 0, then the card's NOR brought up again.
    void preload(const std::vector<u16> &img)
    {
        std::vector<u8> blk(peb_size, 0xFF);
        memset(blk.data(), 0, leb_size);
        memcpy(blk.data(), img.data(), img.size() * 2);
        enor_trailer t{};
        t.format = ENOR_TRAILER_FORMAT;
        t.data_crc = tsr_crc32_le(0, blk.data(), leb_size);
        t.leb = 0;
        t.sequence = 1;
        t.trailer_crc = tsr_crc32_le(0, &t, 32);
        t.magic = ENOR_TRAILER_MAGIC;
        memcpy(blk.data() + leb_size, &t, sizeof(t));
        ASSERT_TRUE(nor_->load(pecounts_at, blk.data(), blk.size()));
        take_down();
        bring_up();
    }
    u32 nor_writes() { return __atomic_load_n(&m_->nor->stats.write_ops, __ATOMIC_RELAXED); }
    ncxcommon::proc_reg *reg(const char *name)
    {
        for (auto &r : m_->regs)
            if (!strcmp(r.name, name)) return &r;
        return nullptr;
    }

    pemu *m_ = nullptr;
};

TEST_F(pemu_test, DerivedSizes)
{
    ASSERT_EQ(up(3000, 4 << 20), 0);
    std::string want = "Segment Size = 4194304\nNumber of Segments = 2048\nNumber of NAND EBs = "
                       "2048\nNumber of NOR EBs = 1\nNumber of Segments per NOR EB = 262124\n"
                       "Number of DBs = 16\nLength of persisted PE count Information = 4096\n"
                       "Length of proc dump PE count Information = 8192\nPEC bits ignored = 0\n"
                       "BB Counts = ";
    for (int i = 0; i < 16; i++)
        want += "0 ";
    EXPECT_EQ(show(reg("info")), want + "\n");
    down();
    ASSERT_EQ(up(100000), 0);
    EXPECT_EQ(m_->seg_size, 2u << 20);
    EXPECT_EQ(m_->segments, 1024u);
    EXPECT_EQ(m_->pec_bits_ignored, 4u);
}

// 1 MiB blocks: two per segment, persisted as their maximum. (Both load the
// segment's value: RatedCyclesDropFourBits.)
TEST_F(pemu_test, SegmentsOfTwoBlocks)
{
    ASSERT_EQ(up(), 0);
    erase(0, 0, 0, 10, 5);
    erase(0, 0, 0, 11, 16);
    EXPECT_EQ(count(0, 0, 0, 11), 16u);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(stored(5), 16);
    EXPECT_EQ(stored(6), 0);
    pemu_stats st;
    pemu_get_stats(m_, &st);
    EXPECT_EQ(st.largest, 16u);
    EXPECT_EQ(st.total, 21u);
    EXPECT_EQ(st.avg[0], 0u); // 21 over the 128 blocks of DB 0
}

// Rated 100000: 4 bits dropped. 0x0100 loads as 4096 in both blocks of its
// segment; forced or not, a segment must move by 16.
TEST_F(pemu_test, RatedCyclesDropFourBits)
{
    std::vector<u16> img(1024, 0);
    img[0] = 0x0100;
    img[1] = 0xFFFF;
    preload(img);
    ASSERT_EQ(up(100000), 0);
    EXPECT_EQ(count(0, 0, 0, 0), 4096u);
    EXPECT_EQ(count(0, 0, 0, 1), 4096u);
    EXPECT_EQ(count(0, 0, 0, 2), 0xFFFF0u);
    erase(0, 0, 0, 1, 15);
    u32 w = nor_writes();
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 1), 0);
    EXPECT_EQ(nor_writes(), w);
}

// Values above 16 bits persist as 0xFFFF rather than their low bits.
TEST_F(pemu_test, PersistedValueSaturates)
{
    ASSERT_EQ(up(3000), 0);
    erase(0, 0, 0, 3, 0x10001);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(stored(1), 0xFFFF);
}

TEST_F(pemu_test, ForcedAndUnforcedThresholds)
{
    ASSERT_EQ(up(3000), 0);
    erase(1, 2, 3, 4, 1);
    u32 w = nor_writes();
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(nor_writes(), w);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 1), 0);
    EXPECT_EQ(nor_writes(), w + 1);
    u32 seg = (1024 + 2 * 256 + 3 * 64 + 4) / 2;
    EXPECT_EQ(stored(seg), 1);
    // An unforced persist writing at 16: SegmentsOfTwoBlocks.
}

// A command beyond the last block ends its group only; commands that are
// not NAND operations (or skipped) erase nothing.
TEST_F(pemu_test, CommandDecoding)
{
    ASSERT_EQ(up(), 0);
    fake_sb::superbuf sb;
    add_cmd(sb, 0, 0, 1, 2, 3 * 256);
    add_cmd(sb, 0, 2, 0, 0, 0); // slice 2 is beyond the drive
    add_cmd(sb, 0, 0, 1, 2, 4 * 256);
    add_cmd(sb, 1, 1, 3, 3, 63 * 256);
    add_cmd(sb, 1, 1, 3, 3, 62 * 256, 0x8C00);
    add_cmd(sb, 2, 0, 0, 0, 7 * 256, 0x8600); // skip bit
    add_cmd(sb, 2, 0, 0, 0, 8 * 256, 0x2000); // data in
    add_cmd(sb, 3, 0, 0, 1, 64 * 256);        // block 64 of a 64-block subchannel: next one's
    add_cmd(sb, 3, 0, 0, 0, 5 * 256 + 255);
    plat::log_capture log;
    pemu_update_pe_count(m_, &sb, 256, 0);
    EXPECT_EQ(log.count("Got a pe count update request on an invalid peb"), 1u);
    EXPECT_TRUE(log.contains("invalid peb 2048"));
    EXPECT_EQ(count(0, 1, 2, 3), 1u);
    EXPECT_EQ(count(0, 1, 2, 4), 0u);
    EXPECT_EQ(count(1, 3, 3, 63), 1u);
    EXPECT_EQ(count(1, 3, 3, 62), 1u);
    EXPECT_EQ(count(0, 0, 0, 7), 0u);
    EXPECT_EQ(count(0, 0, 0, 8), 0u);
    EXPECT_EQ(count(0, 0, 2, 0), 1u);
    EXPECT_EQ(count(0, 0, 0, 5), 1u);
    // Out of range: zero, not what lies behind the counts (the segments'
    // values once a persist ran).
    erase(0, 0, 0, 0, 3);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(pemu_get_pe_count(m_, 2, 0, 0, 0, 0), 0u);
    EXPECT_EQ(pemu_get_pe_count(m_, 0, 0, 0, 1, 40), 0u);
    // A group count beyond its room is cut to the room.
    fake_sb::superbuf big;
    for (int i = 0; i < 32; i++)
        add_cmd(big, 0, 0, 0, 3, 9 * 256);
    big.counts[0] = 500;
    pemu_update_pe_count(m_, &big, 256, 0);
    EXPECT_EQ(count(0, 0, 3, 9), 32u);
    pemu_stats st;
    pemu_get_stats(m_, &st);
    EXPECT_EQ(st.total, 40u);
    EXPECT_EQ(st.largest, 32u);
}

std::atomic<int> cb_calls{0};
std::atomic<unsigned long> cb_at{0};
int persist_cb(void *arg)
{
    EXPECT_EQ(arg, &cb_calls);
    if (cb_calls.load() == 0) cb_at = jiffies; // seen once cb_calls moves
    cb_calls++;
    return 0;
}

TEST_F(pemu_test, PersistenceCallbackPeriod)
{
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(pemu_persist_register(m_, persist_cb, &cb_calls, 599), -EINVAL);
    cb_calls = 0;
    unsigned long start = jiffies;
    ASSERT_EQ(pemu_persist_register(m_, persist_cb, &cb_calls, 600), 0);
    EXPECT_EQ(m_->cb_period, 30u);
    ASSERT_TRUE(ncx_test::eventually([] { return cb_calls.load() > 0; }));
    unsigned long took = cb_at - start;
    EXPECT_GT(took, 29ul * 20 * HZ);
    EXPECT_LE(took, 31ul * 20 * HZ);
    pemu_persist_unregister(m_);
    EXPECT_EQ(m_->cb, nullptr);
    EXPECT_EQ(m_->cb_period, 0u);
}

// 95.00 % of the rated cycles used: warned once per manager. 32 blocks,
// two per DB.
TEST_F(pemu_test, LowLifeWarning)
{
    pemu_params p = params(3000);
    p.num_ebs = 32;
    ASSERT_EQ(pemu_init(&p, &m_), 0);
    for (u32 eb = 0; eb < 32; eb++)
        erase(0, 0, 0, eb, 2849);
    pemu_stats st;
    {
        plat::log_capture log;
        pemu_get_stats(m_, &st);
        EXPECT_FALSE(log.contains("Low remaining life"));
    }
    EXPECT_EQ(st.avg[0], 2849u);
    EXPECT_EQ(st.remaining[15], 503u);
    EXPECT_EQ(st.total, 2849ull * 32);
    for (u32 eb = 0; eb < 32; eb++)
        erase(0, 0, 0, eb, 1);
    plat::log_capture log;
    pemu_get_stats(m_, &st);
    pemu_get_stats(m_, &st);
    EXPECT_EQ(st.remaining[3], 500u);
    EXPECT_EQ(log.count("SN " + serial_ +
                        ": WARNING. Low remaining life (5.00%). Prepare to replace this drive "
                        "soon."),
              1u);
}

TEST_F(pemu_test, CreationFailures)
{
    pemu *m = (pemu *)1;
    pemu_params p = params();
    p.eb_size = 3 << 20;
    EXPECT_EQ(pemu_init(&p, &m), -EINVAL);
    EXPECT_EQ(m, nullptr);
    p = params();
    p.num_ebs = 8u << 20; // 4 Mi segments: 17 NOR blocks, 14 fit
    plat::log_capture log;
    EXPECT_EQ(pemu_init(&p, &m), -ENOSPC);
    EXPECT_TRUE(log.contains("Insufficient EBs for ncx_pe_mgr, required 17, available 15"));
    p = params();
    p.drive_id = 5;
    EXPECT_EQ(pemu_init(&p, &m), -ENODEV);
    plat::fault_arm("kmalloc");
    EXPECT_EQ(up(), -ENOMEM);
    plat::fault_arm("kthread_create:pe_counts_thr_fn");
    EXPECT_EQ(up(), -ENOMEM);
    EXPECT_EQ(up(), 0);
}

// The reboot notifier persists with force (a new manager starting from it:
// RatedCyclesDropFourBits, the restart test); the registers.
TEST_F(pemu_test, CountsSurviveReboot)
{
    ASSERT_EQ(up(), 0);
    erase(0, 3, 1, 20, 3);
    erase(1, 0, 2, 33, 1);
    EXPECT_GE(plat::simulate_reboot(), 1);
    EXPECT_EQ(stored(10 + 3 * 128 + 32), 3);
    EXPECT_EQ(stored((1024 + 128 + 33) / 2), 1);
    std::string s = show(reg("pe_counts"));
    EXPECT_EQ(s.rfind("PE counts of Slice0 = 0 0 ", 0), 0u) << s.substr(0, 80);
    size_t lines = 0;
    for (size_t at = 0; (at = s.find("PE counts of Slice", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 16u);
    std::string slice9 = "PE counts of Slice9 = ";
    for (int k = 0; k < 128; k++)
        slice9 += k == 33 ? "1 " : "0 ";
    EXPECT_NE(s.find("\n" + slice9 + "\n"), std::string::npos);
    std::string d = show(reg("pe_dump"));
    ASSERT_EQ(d.size(), 2048u * 4);
    u32 i = 3 * 256 + 64 + 20, v;
    memcpy(&v, d.data() + 4 * i, 4);
    EXPECT_EQ(v, 3u);
}

} // namespace
} // namespace cardsvc_test

// Marks, counts and fields survive a power cycle of a card kept in an image
// folder: the units are reloaded from the NOR of the same card image.
namespace cardsvc_test
{
namespace
{

class restart_test : public cardsvc
{
  protected:
    static std::string dir()
    {
        return (std::filesystem::temp_directory_path() /
                ("ncx-cardsvc-" + std::to_string(getpid())))
            .string();
    }
    std::string image_dir() override { return dir(); }
    static void SetUpTestSuite() { std::filesystem::remove_all(dir()); }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }

    void power_cycle()
    {
        take_down();
        model_.reset();
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.image_dir = dir();
        model_ = ncxcard::gen3_card::create(cfg, &why);
        ASSERT_TRUE(model_) << why;
        nor_ = &ncxcard::gen3_nor_attach(*model_); // the factory's marks stay erased
        ASSERT_EQ(model_->attach(), 0);
        bring_up();
    }

    void start_units()
    {
        b2mu_init_params bp{};
        bp.sch_per_ch = 4;
        bp.ch_per_slice = 4;
        bp.epsc = 64;
        bp.slice_mask = 0x3;
        bp.tag = "NCX";
        bp.drive_id = drive;
        snprintf(bp.drive_name, sizeof(bp.drive_name), "a");
        ASSERT_EQ(b2mu_init(&bp, &bb_), 0);

        pemu_params pp{};
        pp.drive_id = drive;
        snprintf(pp.drive_name, sizeof(pp.drive_name), "a");
        pp.eb_size = 1 << 20;
        pp.num_dbs = 16;
        pp.num_ebs = 2048;
        pp.rated_pe = 3000;
        pp.eps = 1024;
        pp.epsc = 64;
        pp.sch_per_ch = 4;
        pp.serial = serial_.c_str();
        pp.tag = "NCX";
        ASSERT_EQ(pemu_init(&pp, &pe_), 0);

        qf_ = {};
        qf_.qf_part = open_part(QF_PART_QFORMAT);
        qf_.dieid_part = open_part(QF_PART_DIEID);
        enor_part_params np;
        ASSERT_EQ(enor_getparams(qf_.qf_part, &np), 0);
        qf_.len = (u32)np.usable;
        buf_.assign(qf_.len, 0);
        qf_.buf = buf_.data();
        qf_.serial = serial_.c_str();
        qf_.name = "a";
        qf_.device_id = 0x50;
        qf_.current_family = 1;
        ASSERT_EQ(format_check(&qf_, drive), 0);
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("schtest", 1, -1, 0, &dbg_, FMM_REVISION, "NCX"), 0);
        sema_init(&fmt_sem_, 1);
        sdf_ = {};
        sdf_.layout = sdf_layout_v3;
        sdf_.sched_part = buf_.data() + QF_PORT_HDR_LEN;
        sdf_.sched_len = qf_.len - QF_PORT_HDR_LEN;
        sdf_.dbg = dbg_;
        sdf_.fmt_sem = &fmt_sem_;
        sdf_.persist = [](void *arg) { return write_qformat((port_qformat *)arg); };
        sdf_.flash_format = sdf_.persist;
        sdf_.arg = &qf_;
        ASSERT_EQ(init_sdf(&sdf_), 0);
    }

    // In the drive shut-down's order.
    void stop_units()
    {
        cleanup_sdf(&sdf_);
        if (dbg_) ncxcommon::fmmdebug_unregister(dbg_);
        dbg_ = nullptr;
        pemu_shutdown(pe_);
        pe_ = nullptr;
        b2mu_shutdown(bb_);
        bb_ = nullptr;
    }

    void TearDown() override
    {
        stop_units();
        cardsvc::TearDown();
    }

    b2mu *bb_ = nullptr;
    pemu *pe_ = nullptr;
    port_qformat qf_{};
    std::vector<u8> buf_;
    semaphore fmt_sem_;
    ncxcommon::debugctrl *dbg_ = nullptr;
    sdf_state sdf_{};
};

TEST_F(restart_test, CardServicesSurviveRestart)
{
    start_units();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(b2mu_mark_tobe_bad(bb_, 1, 2, 3, 40, BT_WRITE_ERR, 0), 0);
    ASSERT_EQ(b2mu_mark_bad(bb_, 1, 2, 3, 40, 0), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(bb_, 0, 0, 0, 1, BT_OTHER, 0), 0); // never committed

    u8 cmds[SB_CMD_SLOTS * SB_CMD_SIZE] = {};
    u16 counts[SB_CMD_GROUPS] = {0, 3, 0, 0};
    for (int i = 0; i < 3; i++) {
        u8 *c = cmds + (32 + i) * SB_CMD_SIZE;
        c[2] = 0 << 4 | 1 << 2 | 2;
        c[7] = 0x84;
        u64 w1 = 1ull << 63 | (u64)(17 + i % 2) << 32;
        memcpy(c + 8, &w1, 8);
    }
    pemu_update_pe_count_cmds(pe_, cmds, counts, 1, 0);

    u8 v[SDF_VALUE_SIZE] = {};
    v[0] = 77;
    ASSERT_EQ(add_modify_sdf(&sdf_, 2, SDF_U32, v), 0);
    ASSERT_EQ(commit_sdf(&sdf_), 0);

    stop_units();
    power_cycle();
    ASSERT_FALSE(HasFatalFailure());
    start_units();
    ASSERT_FALSE(HasFatalFailure());

    u8 r = 0;
    EXPECT_EQ(b2mu_isbad(bb_, 1, 2, 3, 40, 0, &r), 1);
    EXPECT_EQ(r, BT_WRITE_ERR);
    EXPECT_EQ(b2mu_isbad(bb_, 0, 0, 0, 1, 0, nullptr), 0);
    EXPECT_EQ(bb_->total_bad, 1u);
    // Blocks 17 and 18 lie in two segments; each persisted its largest count.
    EXPECT_EQ(pemu_get_pe_count(pe_, 0, 1, 2, 16, 0), 2u);
    EXPECT_EQ(pemu_get_pe_count(pe_, 0, 1, 2, 17, 0), 2u);
    EXPECT_EQ(pemu_get_pe_count(pe_, 0, 1, 2, 18, 0), 1u);
    u8 out[SDF_VALUE_SIZE];
    EXPECT_EQ(read_sdf(&sdf_, 2, out), 2);
    EXPECT_EQ(out[0], 77);
}

} // namespace
} // namespace cardsvc_test
