// The second generation's bad-block manager on the card model's NOR
// partition "bb": marks persisted and reloaded, the reason codes' rules,
// the subchannel thresholds and their recovery timer, the layout version
// kept in the software data fields, and refused bring-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "b2mu_v2.h"
#include "card/gen2.h"
#include "common_fixture.h"
#include "enor.h"
#include "fmm_timer.h"
#include "nand_params.h"
#include "plat/log.h"
#include "plat/seq_file.h"
#include "port_init.h"
#include "reg_show.h"
#include "sch_qformat.h"
#include "test_support.h"
#include "v2_sched_card.h"

namespace
{
using namespace ncxv2;

// What the FTL's mark-subchannel-bad callback was asked.
std::mutex calls_mu;
std::vector<std::string> calls;
std::atomic<int> hook_rc{0};
int ftl_hook(void *, int sl, int ch, int sch)
{
    std::lock_guard<std::mutex> g(calls_mu);
    calls.push_back(std::to_string(sl) + "/" + std::to_string(ch) + "/" + std::to_string(sch));
    return hook_rc.load();
}

using ncx_test::reg_text;

class v2_bb : public ncx_test::v2_sched_card
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(v2_sched_card::SetUp());
        calls.clear();
        hook_rc = 0;
    }

    void TearDown() override
    {
        b2mu_shutdown(st_);
        st_ = nullptr;
        v2_sched_card::TearDown();
    }

    b2mu_desc desc(u32 e = 0)
    {
        b2mu_desc d{};
        d.drive_id = pc_->drive_id;
        snprintf(d.drive_name, sizeof(d.drive_name), "%s", pc_->name);
        d.slice_mask = np_.working_slice_mask;
        d.eb_per_subchannel = e ? e : np_.eb_per_subchannel;
        d.subchannels_per_channel = np_.subchannels_per_channel;
        d.channels_per_slice = np_.channels_per_slice;
        d.num_dbs = np_.slices_per_db ? 16 / np_.slices_per_db : 0;
        d.card = pc_;
        d.cb_data = &dev_;
        d.recover = ftl_hook; // the FTL's callback as the drive hands it
        d.dev = &dev_;
        return d;
    }
    int up(u32 e = 0)
    {
        b2mu_desc d = desc(e);
        return b2mu_init(&d, &st_);
    }
    void restart(u32 e = 0)
    {
        b2mu_shutdown(st_);
        st_ = nullptr;
        card_down();
        ASSERT_NO_FATAL_FAILURE(card_up());
        ASSERT_EQ(up(e), 0);
    }

    u32 E() const { return st_->core.p.epsc; }
    u32 index(u32 sl, u32 ch, u32 sch, u32 eb) const
    {
        return sl * st_->core.p.eps + ch * st_->core.p.epc + sch * E() + eb;
    }
    static bb_phys_addr at(u32 eb) { return {7, eb}; }
    static bb_column_list one(u32 sl, u32 ch, u32 sch)
    {
        bb_column_list l{};
        l.col[0] = {sl, ch, sch};
        l.slice_mask = 1ull << sl;
        l.count = 1;
        return l;
    }
    int mark(u32 sl, u32 ch, u32 sch, u32 eb, int code)
    {
        int rc = b2mu_mark_tobe_bad(st_, sl, ch, sch, at(eb), code, 0);
        if (rc) return rc;
        bb_column_list l = one(sl, ch, sch);
        return b2mu_mark_bad(st_, &l, at(eb), 0, 1);
    }
    // Enough test failures in plane 0 to pass the 0 % limit: one percent
    // of the plane's erase blocks.
    u32 fail_tests(u32 sl, u32 ch, u32 sch)
    {
        const u32 n = E() / 2 / 100 + 1;
        for (u32 k = 0; k < n; k++)
            EXPECT_EQ(mark(sl, ch, sch, 2 * k, BT_TEST), 0);
        return n;
    }
    u8 reason(u32 sl, u32 ch, u32 sch, u32 eb)
    {
        u8 r = 0xEE;
        b2mu_isbad_in_slice(st_, sl, ch, sch, at(eb), 0, &r);
        return r;
    }
    ncxcommon::proc_reg *reg(const char *name)
    {
        for (int i = 0; i < st_->core.nregs; i++)
            if (!strcmp(st_->core.regs[i].name, name)) return &st_->core.regs[i];
        return nullptr;
    }
    std::string stat_line(const char *name)
    {
        std::string s = reg_text(reg("stats"));
        size_t p = s.find(name);
        return p == std::string::npos ? "" : s.substr(p, s.find('\n', p) - p);
    }
    // The partition's bytes, as the next bring-up reads them (in the
    // chip's 2-byte units).
    u8 nor_nibble(u32 i)
    {
        enor_handle h;
        EXPECT_EQ(enor_open(pc_->drive_id, ENOR_PART_BB, &h), 0);
        u8 w[2] = {};
        EXPECT_EQ(enor_read(h, w, i / 4 * 2, 2), 0);
        enor_close(h);
        return (w[i / 2 % 2] >> 4 * (i % 2)) & 0xF;
    }
    void nor_put(u32 i, u8 code)
    {
        enor_handle h;
        ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_BB, &h), 0);
        u8 w[2];
        ASSERT_EQ(enor_read(h, w, i / 4 * 2, 2), 0);
        u8 &b = w[i / 2 % 2];
        b = (u8)((b & ~(0xF << 4 * (i % 2))) | code << 4 * (i % 2));
        ASSERT_EQ(enor_write(h, w, i / 4 * 2, 2), 0);
        enor_close(h);
    }
    // Field B2MU_VER as stored: -1 missing, else its value.
    int stored_version() { return layout_field(B2MU_VER_SDF_ID); }
    void put_version(u16 v) { put_layout_field(B2MU_VER_SDF_ID, v); }

    b2mu_state *st_ = nullptr;
};

class v2_bb_remap : public v2_bb
{
  protected:
    u16 device() const override { return 0x41; }
};

// The cases that meet a thread of their own: a marking interrupted on
// another thread, the recovery timer's thread asking the FTL.
class v2_bb_threads : public v2_bb
{
};

// ---- a fresh card

TEST_F(v2_bb, AFreshTableHoldsOnlyGoodEntries)
{
    ASSERT_EQ(up(), 0);
    const u32 n = st_->core.capacity;
    EXPECT_EQ(n, 16 * E() * np_.subchannels_per_channel * np_.channels_per_slice);
    EXPECT_EQ(reg_text(reg("dump")), "pbn      re sl ch sc eb   \n");
    EXPECT_EQ(reg_text(reg("info")),
              "Number of DBs = " + std::to_string(st_->desc.num_dbs) +
                  "\nLength of persisted BB Information = " + std::to_string(n / 2) +
                  "\nNumber of NAND EBs = " + std::to_string(n) + "\n");
    const std::string s = reg_text(reg("stats"));
    const u32 per_slice = n / 16;
    char row[128];
    snprintf(row, sizeof(row), "s0\t%u\t0\t0\t0\t0\t0\t0\t0\t0\t   0   0   0   0   0   0\n",
             per_slice);
    EXPECT_NE(s.find(row), std::string::npos) << s;
    EXPECT_NE(s.find("BB_Count = 0\nGBB_Count = 0\n"), std::string::npos);
    EXPECT_NE(s.find("Bad subchannels =\n"), std::string::npos);
    u32 bad[16], grown[16], good[16];
    b2mu_rollup_by_slice(st_, bad, grown, good);
    for (u32 sl = 0; sl < 16; sl++) {
        EXPECT_EQ(bad[sl], 0u);
        EXPECT_EQ(good[sl], (np_.working_slice_mask >> sl & 1) ? per_slice : 0u) << sl;
    }
    // A plain card records layout 0.
    EXPECT_EQ(st_->desc.version, 0u);
    EXPECT_EQ(stored_version(), 0);
}

// ---- end to end: marks reach NOR and come back after a restart

TEST_F(v2_bb, MarksPersistAndComeBackAfterARestart)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(mark(0, 1, 0, 5, BT_WRITE_ERR), 0);
    const u32 tests = fail_tests(1, 0, 1);
    // Only to be bad: not persisted.
    ASSERT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 0, at(3), BT_ERASE_ERR, 0), 0);
    EXPECT_TRUE(b2mu_is_tobe_bad_unlocked(st_, 0, 0, 0, at(3), 0));
    EXPECT_FALSE(b2mu_isbad_in_slice(st_, 0, 0, 0, at(3), 0, nullptr));
    EXPECT_EQ(nor_nibble(index(0, 1, 0, 5)), BT_WRITE_ERR);
    EXPECT_EQ(nor_nibble(index(1, 0, 1, 2 * (tests - 1))), BT_TEST);
    EXPECT_EQ(nor_nibble(index(0, 0, 0, 3)), BT_GOOD);
    EXPECT_EQ(b2mu_is_schan_bad(st_, 1, 0, 1), ~0u);
    const std::string dump = reg_text(reg("dump"));

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(reg_text(reg("dump")), dump);
    char line[64];
    snprintf(line, sizeof(line), "%08u 09 00 01 00 00005\n", index(0, 1, 0, 5));
    EXPECT_NE(dump.find(line), std::string::npos) << dump;
    EXPECT_EQ(reason(0, 1, 0, 5), BT_WRITE_ERR);
    EXPECT_EQ(reason(0, 0, 0, 3), BT_GOOD);
    // The counts rebuilt from NOR mark the subchannel again.
    EXPECT_EQ(b2mu_is_schan_bad(st_, 1, 0, 1), ~0u);
    EXPECT_EQ(b2mu_is_schan_bad(st_, 0, 1, 0), 0u);
    EXPECT_NE(stat_line("Bad subchannels =").find(" [1 0 1]"), std::string::npos);
    u32 bad[16], grown[16];
    b2mu_rollup_by_slice(st_, bad, grown, nullptr);
    EXPECT_EQ(bad[0], 1u);
    EXPECT_EQ(grown[1], tests);

    // A list query: the bad column's bit, its slice and its code.
    bb_column_list l{};
    l.col[0] = {0, 0, 0};
    l.col[1] = {0, 1, 0};
    l.col[2] = {2, 1, 0}; // slice not in the list's mask: good
    l.slice_mask = 0x1;
    l.count = 3;
    u16 slices = 0, cols = 0;
    u8 r[8] = {};
    EXPECT_TRUE(b2mu_isbad(st_, &l, at(5), &slices, &cols, r, 0));
    EXPECT_EQ(slices, 0x1);
    EXPECT_EQ(cols, 0x2);
    EXPECT_EQ(r[1], BT_WRITE_ERR);
    EXPECT_EQ(r[2], BT_GOOD);
}

// ---- mark to be bad: one counter per call, upgrades only 12 to 3 and 11
// to 13

TEST_F(v2_bb, MarkToBeBadRules)
{
    ASSERT_EQ(up(), 0);
    struct {
        int first, second;
        u8 kept;
        const char *counter;
    } cases[] = {
        {BT_WRITE_ERR, BT_WRITE_ERR, BT_WRITE_ERR, "Mark_to_bad repeats = 1"},
        {BT_CE_LIMIT, BT_UE, BT_UE, "Mark_to_bad upgrades = 1"},
        {BT_STATIC_CE, BT_STATIC_UE, BT_STATIC_UE, "Mark_to_bad upgrades = 2"},
        {BT_WRITE_ERR, BT_ERASE_ERR, BT_WRITE_ERR, "Mark_to_bad errors = 1"},
        {BT_UE, BT_CE_LIMIT, BT_UE, "Mark_to_bad errors = 2"},
    };
    u32 eb = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.counter);
        ASSERT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 0, at(eb), c.first, 0), 0);
        ASSERT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 0, at(eb), c.second, 0), 0);
        EXPECT_EQ(b2mu_get_entry(st_->core.tobe_map, index(0, 0, 0, eb)), c.kept);
        EXPECT_NE(reg_text(reg("stats")).find(c.counter), std::string::npos);
        eb++;
    }
    EXPECT_EQ(stat_line("Mark_to_bad requests"), "Mark_to_bad requests = 5");
    for (int code : {15, 16, -1})
        EXPECT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 0, at(eb), code, 0), -EINVAL) << code;
    // Beyond the table: refused, never written.
    EXPECT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 0, at(E()), BT_UE, 0), -EINVAL);
    EXPECT_EQ(b2mu_mark_tobe_bad(st_, 16, 0, 0, at(0), BT_UE, 0), -EINVAL);
    EXPECT_EQ(b2mu_get_entry(st_->core.tobe_map, index(0, 0, 0, eb)), BT_GOOD);
}

// ---- mark bad

TEST_F(v2_bb, MarkBadPersistsOnlyWhatWasToBeBad)
{
    ASSERT_EQ(up(), 0);
    bb_column_list l{};
    l.col[0] = {0, 0, 1};
    l.col[1] = {0, 0, 2};
    l.slice_mask = 1;
    l.count = 2;
    {
        plat::log_capture log;
        EXPECT_EQ(b2mu_mark_bad(st_, &l, at(4), 0, 0x1), -EINVAL);
        EXPECT_TRUE(log.contains("Mark Bad request failed on du=7 blkb=4."));
    }
    EXPECT_EQ(stat_line("Mark_bad skipped"), "Mark_bad skipped = 1");
    EXPECT_EQ(b2mu_mark_bad(st_, &l, at(4), 0, 0), -EINVAL); // empty mask
    // Bits past the list's count are not columns.
    EXPECT_EQ(b2mu_mark_bad(st_, &l, at(4), 0, 0x4), -EINVAL);

    ASSERT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 2, at(4), BT_CE_LIMIT, 0), 0);
    EXPECT_EQ(b2mu_mark_bad(st_, &l, at(4), 0, 0x3), 0); // one skipped, one done
    EXPECT_EQ(stat_line("Mark_bad skipped"), "Mark_bad skipped = 2");
    EXPECT_EQ(stat_line("Mark_bad done"), "Mark_bad done = 1");
    EXPECT_EQ(b2mu_mark_bad(st_, &l, at(4), 0, 0x2), 0);
    EXPECT_EQ(stat_line("Mark_bad repeats"), "Mark_bad repeats = 1");
    // Upgraded after persisting: the persisted code stays.
    ASSERT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 2, at(4), BT_UE, 0), 0);
    EXPECT_EQ(b2mu_mark_bad(st_, &l, at(4), 0, 0x2), 0);
    EXPECT_EQ(stat_line("Mark_bad errors"), "Mark_bad errors = 1");
    EXPECT_EQ(reason(0, 0, 2, 4), BT_CE_LIMIT);
    EXPECT_EQ(nor_nibble(index(0, 0, 2, 4)), BT_CE_LIMIT);
    // The counts moved from good to the code.
    u32 good[16];
    b2mu_rollup_by_slice(st_, nullptr, nullptr, good);
    EXPECT_EQ(good[0], st_->core.capacity / 16 - 1);
}

TEST_F(v2_bb_threads, MarkBadInterruptedBySignal)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(st_, 0, 0, 0, at(1), BT_UE, 0), 0);
    bb_column_list l = one(0, 0, 0);
    ::down(&st_->core.mark_sem); // another request is running
    int rc = 0;
    plat::log_capture log;
    std::thread t([&] {
        plat::send_signal(current);
        rc = b2mu_mark_bad(st_, &l, at(1), 0, 1);
        flush_signals(current);
    });
    ncx_test::join_idle(t);
    ::up(&st_->core.mark_sem);
    EXPECT_EQ(rc, -EINTR);
    EXPECT_TRUE(log.contains("Mark Bad request failed on du=7 blkb=1 due to a signal."));
    EXPECT_EQ(reason(0, 0, 0, 1), BT_GOOD);
}

// ---- subchannel thresholds (E = 128: 64 erase blocks per plane)

TEST_F(v2_bb, SubchannelThresholds)
{
    struct {
        const char *what;
        std::vector<std::pair<int, u32>> marks; // code, how many (plane 0 unless code 12)
        bool marked;
        const char *row;
    } cases[] = {
        {"7 write errors: 10 %", {{BT_WRITE_ERR, 7}}, false, ""},
        {"32 write errors: 50 %", {{BT_WRITE_ERR, 32}}, false, ""},
        {"33 write errors: 51 %",
         {{BT_WRITE_ERR, 33}},
         true,
         "(type 9, limit 50%, reason write-error)"},
        {"static and grown write errors",
         {{BT_STATIC_WE, 20}, {BT_WRITE_ERR, 13}},
         true,
         "(type 9, limit 50%, reason write-error)"},
        {"one test failure", {{BT_TEST, 1}}, true, "(type 6, limit 0%, reason test-limit)"},
        {"7 others: 10 %", {{BT_OTHER, 7}}, false, ""},
        {"8 others: 12 %", {{BT_OTHER, 8}}, true, "(type 0, limit 10%, reason other)"},
        {"plane 1 total",
         {{BT_CE_LIMIT, 33}},
         true,
         "(type 0, limit 50%, reason total-limit-plane1)"},
    };
    ASSERT_EQ(up(128), 0);
    u32 sl = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat::log_capture log;
        u32 k = 0;
        for (auto [code, n] : c.marks)
            for (u32 j = 0; j < n; j++, k++)
                ASSERT_EQ(mark(sl, 0, 0, 2 * k + (code == BT_CE_LIMIT), code), 0);
        EXPECT_EQ(b2mu_is_schan_bad(st_, sl, 0, 0) != 0, c.marked);
        char want[128];
        snprintf(want, sizeof(want), "Drive '%s': Marking sl=%u, ch=0, sch=0 bad %s", pc_->name, sl,
                 c.row);
        EXPECT_EQ(log.contains(want), c.marked);
        sl++;
    }
}

// ---- recovery timer

TEST_F(v2_bb_threads, RecoveryTimerAsksForEveryMarkedSubchannel)
{
    ASSERT_EQ(up(), 0);
    fail_tests(0, 1, 1);
    fail_tests(1, 0, 0);
    // From here the clock moves only when told, one wake-up of the timer
    // thread (500 ticks) at a time: one period, one run.
    plat::clock_set_mode(plat::clock_mode::manual);
    auto wake = [] {
        bool asleep = false;
        const u64 k = ncxcommon::fmm_timer_rounds(nullptr);
        EXPECT_TRUE(ncx_test::eventually(
            [&] { return ncxcommon::fmm_timer_rounds(&asleep) == k && asleep; }));
        plat::clock_advance_ticks(500);
        EXPECT_TRUE(ncx_test::eventually(
            [&] { return ncxcommon::fmm_timer_rounds(&asleep) == k + 1 && asleep; }));
    };
    auto called = [] {
        std::lock_guard<std::mutex> g(calls_mu);
        return calls;
    };
    struct {
        int rc;
        const char *line;
    } answers[] = {
        {-ENODEV, "CB ENODEV Errors = 2"},
        {-ENOENT, "CB ENOENT Errors = 2"},
        {-EBUSY, "CB EBUSY Errors  = 2"},
        {-EIO, nullptr},
    };
    for (auto &a : answers) {
        hook_rc = a.rc;
        {
            std::lock_guard<std::mutex> g(calls_mu);
            calls.clear();
        }
        plat::log_capture log;
        for (int w = 0; w < 25 && called().size() < 2; w++)
            wake();
        ASSERT_EQ(called().size(), 2u);
        EXPECT_EQ(called()[0], "0/1/1");
        EXPECT_EQ(called()[1], "1/0/0");
        if (a.line)
            EXPECT_NE(reg_text(reg("stats")).find(a.line), std::string::npos) << a.rc;
        else
            EXPECT_TRUE(ncx_test::eventually([&] {
                return log.contains("sl=1, ch=0, sch=0 recovery could not be started. rc=-5");
            }));
    }
}

// ---- refused bring-ups leave nothing behind

TEST_F(v2_bb, PoisonEntriesRefuseTheBringUpAfterLoggingEach)
{
    ASSERT_EQ(up(), 0);
    const u32 a = index(0, 0, 1, 3), b = index(1, 1, 0, 6);
    b2mu_shutdown(st_);
    st_ = nullptr;
    nor_put(a, BT_POISON);
    nor_put(b, BT_POISON);
    {
        plat::log_capture log;
        EXPECT_EQ(up(), -EINVAL);
        EXPECT_EQ(st_, nullptr);
        EXPECT_TRUE(
            log.contains("Error: Bad block scan encountered BT_POISON. sl=0, ch=0, sch=1, eb=3"));
        EXPECT_TRUE(
            log.contains("Error: Bad block scan encountered BT_POISON. sl=1, ch=1, sch=0, eb=6"));
    }
    // Nothing kept behind: a second try meets the same entries, not a
    // feature or register left registered.
    EXPECT_EQ(up(), -EINVAL);
}

TEST_F(v2_bb, GeometryTheTablesCannotHoldIsRefused)
{
    struct {
        u32 e, s, k;
        int rc;
    } cases[] = {
        {0, 4, 4, -EINVAL},  {64, 5, 4, -EINVAL},       {64, 4, 5, -EINVAL},
        {64, 0, 4, -EINVAL}, {1u << 20, 4, 4, -ENOSPC}, // a 128 MB table, a 6 MB partition
    };
    for (auto &c : cases) {
        b2mu_desc d = desc();
        d.eb_per_subchannel = c.e;
        d.subchannels_per_channel = c.s;
        d.channels_per_slice = c.k;
        EXPECT_EQ(b2mu_init(&d, &st_), c.rc) << c.e << " " << c.s << " " << c.k;
        EXPECT_EQ(st_, nullptr);
    }
    b2mu_desc d = desc();
    d.recover = nullptr;
    EXPECT_EQ(b2mu_init(&d, &st_), -EINVAL);
    EXPECT_EQ(up(), 0);
}

// ---- the layout version

TEST_F(v2_bb, AStoredLayoutThisCardDoesNotUseIsRefused)
{
    put_version(1);
    plat::log_capture log;
    EXPECT_EQ(up(), -EINVAL);
    EXPECT_TRUE(log.contains("B2MU Version not compatible (Expected 0, Got 1)."));
    EXPECT_TRUE(log.contains("Populating bad block bitmap failed with error -22"));
    EXPECT_EQ(stored_version(), 1);
    EXPECT_EQ(nor_nibble(0), BT_GOOD);
}

TEST_F(v2_bb, TheDowngradeNeedsLayoutOne)
{
    ASSERT_EQ(up(), 0);
    plat::log_capture log;
    EXPECT_EQ(downgrade_b2mu_v1_v0(st_), -EINVAL);
    EXPECT_TRUE(log.contains("B2MU Downgrade failed - Version mismatch (Expected 1, Got 0)."));
}

struct version_case {
    int stored; // -1: no field
    int rc;
    int kept; // the field afterwards
};

TEST_F(v2_bb_remap, VersionCheckOnARemappedCard)
{
    const version_case cases[] = {
        {-1, 0, 1},      // recorded without conversion
        {1, 0, 1},       // in use
        {2, -EINVAL, 2}, // unknown
        {0, 0, 1},       // converted (entry 5 lies in a channel that stays)
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(erase_all_sdf(&dev_.sdf), 0);
        if (c.stored >= 0) {
            ASSERT_NO_FATAL_FAILURE(put_version((u16)c.stored));
        }
        nor_put(5, BT_FACTORY);
        plat::log_capture log;
        EXPECT_EQ(up(), c.rc);
        EXPECT_EQ(stored_version(), c.kept);
        EXPECT_EQ(nor_nibble(5), BT_FACTORY); // the table as it was
        if (c.stored == 0) {
            EXPECT_TRUE(log.contains("B2MU migration completed successfully(detail: " +
                                     std::string(pc_->name)));
        }
        if (!c.rc) {
            EXPECT_EQ(st_->desc.version, 1u);
            EXPECT_EQ(reason(0, 0, 0, 5), BT_FACTORY);
        }
        b2mu_shutdown(st_);
        st_ = nullptr;
    }
    // A field failing its CRC: layout 0 stays in use, unconverted, and is
    // recorded.
    ASSERT_NO_FATAL_FAILURE(put_version(1));
    int found = 0;
    sdf_record *r = find_sdf(&dev_.sdf, B2MU_VER_SDF_ID, &found);
    ASSERT_EQ(found, 1);
    r->rec_crc ^= 1;
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(st_->desc.version, 0u);
    EXPECT_EQ(stored_version(), 0);
    EXPECT_EQ(reason(0, 0, 0, 5), BT_FACTORY);
    b2mu_shutdown(st_);
    st_ = nullptr;
    // The field survives a restart of the card.
    ASSERT_EQ(erase_all_sdf(&dev_.sdf), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(st_->desc.version, 1u);
    b2mu_shutdown(st_);
    st_ = nullptr;
    card_down();
    ASSERT_NO_FATAL_FAILURE(card_up());
    EXPECT_EQ(stored_version(), 1);
}

// After a downgrade NOR holds layout 0 while the maps keep the order the
// running driver indexes by: a mark lands where layout 0 keeps its entry,
// and the next bring-up, back in layout 1, finds it where it was made.
TEST_F(v2_bb_remap, MarksAfterADowngradeFollowTheTablesLayout)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(downgrade_b2mu_v1_v0(st_), 0);
    EXPECT_EQ(stored_version(), 0);
    // Channel 1 of slice 0 trades places with channel 0 of slice 1.
    ASSERT_EQ(mark(0, 1, 0, 3, BT_WRITE_ERR), 0);
    EXPECT_EQ(reason(0, 1, 0, 3), BT_WRITE_ERR);
    EXPECT_EQ(nor_nibble(index(1, 0, 0, 3)), BT_WRITE_ERR);
    EXPECT_EQ(nor_nibble(index(0, 1, 0, 3)), BT_GOOD);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(st_->desc.version, 1u);
    EXPECT_EQ(reason(0, 1, 0, 3), BT_WRITE_ERR);
    EXPECT_EQ(reason(1, 0, 0, 3), BT_GOOD);
}

// A downgrade whose NOR rewrite fails keeps layout 1 and the tables the
// running driver indexes.
TEST_F(v2_bb_remap, AFailedDowngradeKeepsLayoutOne)
{
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(mark(1, 0, 0, 3, BT_WRITE_ERR), 0);
    const std::string dump = reg_text(reg("dump"));
    plat::log_capture log;
    enor_ioctl_req off{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, 0};
    ASSERT_EQ(enor_ioctl(st_->core.nor, &off), 0);
    EXPECT_EQ(downgrade_b2mu_v1_v0(st_), -EPERM);
    enor_ioctl_req on{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, ENOR_OPT_WRITE_ENABLED};
    ASSERT_EQ(enor_ioctl(st_->core.nor, &on), 0);
    EXPECT_TRUE(log.contains("Starting B2MU migration from v1 to v0"));
    EXPECT_EQ(st_->desc.version, 1u);
    EXPECT_EQ(stored_version(), 1);
    EXPECT_EQ(reg_text(reg("dump")), dump);
    EXPECT_EQ(reason(1, 0, 0, 3), BT_WRITE_ERR);
}

} // namespace
