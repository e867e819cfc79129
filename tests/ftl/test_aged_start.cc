// A start on data weeks old: a zone of the model card written, stopped (in
// order, or as a cut leaves it) and started again fifteen days later, when
// every segment is over its retention age. The start's first retention pass
// moves and reads everything at once, and the card's read errors fill its
// error queue and stall it for room: the start must still complete, the
// card stay the host's, and every block read back as written or fail, never
// read wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "bd_usb.h"
#include "btu_gc.h"
#include "btu_super.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "test_support.h"

namespace ncx_test::aged_start
{
namespace
{
using namespace ncxv3;

constexpr u64 DAY_NS = 86400ull * 1000000000ull;
// A start that has not ended by then never will: the run stops rather than
// hang (a stuck start holds the drive, nothing after it could go on).
constexpr int start_bound_ms = 240000;

class aged_start : public bd_card
{
  protected:
    static void SetUpTestSuite() { SetUpSmallGeometrySuite(); }
    void SetUp() override
    {
        spare_ = 70;
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        spb_ = 1u << bd_->blk_shift;
    }

    // Each sector carries its LBN, its sector and a version.
    static void stamp(u8 *p, u64 lbn, u32 sector, u32 ver)
    {
        for (u32 i = 0; i < 512; i += 16) {
            memcpy(p + i, &lbn, 8);
            memcpy(p + i + 8, &sector, 4);
            memcpy(p + i + 12, &ver, 4);
        }
    }
    void write_blocks(u64 count, u32 ver)
    {
        page_buf b = page_aligned(spb_ * 512, 0);
        for (u64 l = 0; l < count; l++) {
            for (u32 s = 0; s < spb_; s++)
                stamp(b.get() + s * 512, l, s, ver);
            ASSERT_EQ(io(l * spb_, spb_, b.get(), true), 0) << l;
        }
    }
    // Blocks that fail to read are counted; one read wrong fails the case.
    u64 check_blocks(u64 count, u32 ver)
    {
        page_buf got = page_aligned(spb_ * 512, 0);
        std::vector<u8> want(spb_ * 512);
        u64 failed = 0;
        for (u64 l = 0; l < count; l++) {
            for (u32 s = 0; s < spb_; s++)
                stamp(want.data() + s * 512, l, s, ver);
            memset(got.get(), 0xEE, spb_ * 512);
            if (io(l * spb_, spb_, got.get(), false)) {
                failed++;
                continue;
            }
            EXPECT_EQ(memcmp(got.get(), want.data(), want.size()), 0) << "block " << l;
        }
        return failed;
    }

    // The start on its own thread, waited for while virtual time runs.
    int start_bounded()
    {
        std::atomic<bool> done{false};
        int rc = 1;
        std::thread t([&] {
            rc = mgmt(FTL_MGMT_OP_UP);
            done.store(true);
        });
        if (!eventually([&] { return done.load(); }, start_bound_ms)) {
            fprintf(stderr, "aged start: the start did not end (card %s)\n",
                    READ_ONCE(pool_->card_gone) ? "declared gone" : "still there");
            fflush(stderr);
            std::_Exit(1);
        }
        join_idle(t);
        return rc;
    }

    void TearDown() override
    {
        if (card_) card_->nand()->clear_faults();
        bd_card::TearDown();
    }
    // What the drive said, less its report of each corrected read.
    static void print_log(const plat::log_capture &cap)
    {
        for (const std::string &t : cap.texts())
            if (t.find("blk_status=CE") == std::string::npos &&
                t.find("eul_page") == std::string::npos)
                fprintf(stderr, "log: %s\n", t.c_str());
    }
    static u32 at(const u32 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

    u32 spb_ = 8;
};

struct stop_case {
    const char *name;
    bool clean;
};

// Each of the start's reads brings an error entry: the card stalls for
// error room again and again, woken by the host taking completions as much
// as by its taking of error entries, and must go on posting through all
// of it (a poster that slept on past its room left a superbuffer
// unanswered and the drive read-only).
TEST_F(aged_start, start_fifteen_days_on_completes_and_every_block_reads_back)
{
    const stop_case cases[] = {
        {"orderly stop", true},
        {"stop that never finished", false},
    };
    const u64 N = 512;
    u32 ver = 1;
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.name);
        ver++;
        ASSERT_NO_FATAL_FAILURE(write_blocks(N, ver));
        commit_and_log();
        const image kept = metadata();
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
        if (!c.clean) {
            // The unload's metadata writes lost, its end marker with them.
            std::lock_guard<std::mutex> g(mem_.data_mu);
            mem_.data = kept;
        }
        plat::clock_advance_ns(15 * DAY_NS);
        // Data this old reads with bits to correct: every read of the
        // start and of its first retention pass brings an error entry.
        ncxcard::nand_fault aged;
        aged.op = ncxcard::nand_op::read;
        aged.result = ncxcard::nand_result::corrected;
        const int fault = card_->nand()->add_fault(aged);
        ASSERT_GE(fault, 0);

        plat::log_capture cap;
        ASSERT_EQ(start_bounded(), 0);
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
        ftl_instance *fi = bd_->fi;
        ASSERT_NE(fi, nullptr);
        EXPECT_EQ((fi->state & FTL_ST_UNCLEAN) != 0, !c.clean);
        EXPECT_FALSE(btu_is_readonly(fi));
        EXPECT_EQ(READ_ONCE(pool_->card_gone), 0u);
        // The start's retention pass moves what is over age.
        {
            const gc_ret_stats &r = fi->gc.rst;
            plat::idle_scope idle;
            EXPECT_TRUE(eventually([&] { return at(r.user) > 0; }, 60000))
                << show(&fi->gc.reg_ret);
        }
        card_->nand()->clear_fault(fault);

        // Data over age may read an error; never another block's data.
        const u64 failed = check_blocks(N, ver);
        EXPECT_LT(failed, N);
        if (HasFailure()) print_log(cap);
        // Writable: the next version lands and reads back.
        ver++;
        ASSERT_NO_FATAL_FAILURE(write_blocks(N, ver));
        EXPECT_EQ(check_blocks(N, ver), 0u);
        EXPECT_EQ(READ_ONCE(pool_->card_gone), 0u);
    }
}

} // namespace
} // namespace ncx_test::aged_start
