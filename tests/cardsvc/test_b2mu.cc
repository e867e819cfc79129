// The bad-block unit over the card's NOR partition "bb".
#include <atomic>
#include <mutex>

#include "cardsvc_fixture.h"
#include "fmm_log.h"
#include "plat/fault.h"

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
