// Hand-off workers: node batches and their limits, the wake-up of an empty
// queue, the statistics register, and many submitters against few workers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fmm_debug.h"
#include "handoff.h"
#include "test_support.h"
#include "tsr_malloc.h"

namespace ncx_test
{
namespace
{
using ncxv3::bio;
using ncxv3::handoff_context;

// The request function: records what ran, on which thread, and can hold
// the worker inside a request until the test lets it go.
struct runner {
    std::mutex mu;
    std::vector<uintptr_t> ran;
    std::atomic<int> count{0};
    std::atomic<bool> hold{false};
    std::atomic<int> held{0};
};
runner *the_runner;

int run_fn(ncxv3::request_queue *, bio *b)
{
    runner *r = the_runner;
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->ran.push_back((uintptr_t)b);
    }
    r->count++;
    if (r->hold) {
        r->held++;
        plat::idle_scope idle;
        while (r->hold)
            std::this_thread::yield();
        r->held--;
    }
    return 0;
}

bio *tag(uintptr_t n)
{
    return (bio *)(n << 4);
}

struct handoff : ::testing::Test {
    handoff_context ctx{};
    runner r;
    ncxcommon::debugctrl *feature = nullptr;
    void SetUp() override
    {
        the_runner = &r;
        ASSERT_EQ(ncxcommon::tsr_malloc_setup(), 0);
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("hotest", 1, 3, 0, &feature, FMM_REVISION, "NCX"), 0);
    }
    void TearDown() override
    {
        r.hold = false;
        ncxv3::handoff_cleanup(&ctx);
        ncxcommon::fmmdebug_unregister(feature);
        ncxcommon::tsr_malloc_teardown();
        plat::set_online_cpus(0);
        plat::fault_clear();
    }
    int init(int workers, int batch)
    {
        return ncxv3::handoff_init(&ctx, "ncxa", workers, batch, nullptr, nullptr, run_fn, feature);
    }
    // Enqueues or, when no node is free, runs inline as the request entry does.
    void submit(bio *b)
    {
        if (ncxv3::do_handoff_enqueue(&ctx, b)) run_fn(nullptr, b);
    }
    std::string stats()
    {
        char buf[512];
        int n = ncxv3::hm_stats_show(&ctx.hm_stats, buf, sizeof(buf));
        return std::string(buf, n);
    }
};

TEST_F(handoff, WorkerCountsBeyondTheWorldsAreRefusedAndNoneIsANoOp)
{
    int live = plat::kthread_live_count();
    EXPECT_EQ(init(9, 128), -EINVAL);
    EXPECT_EQ(plat::kthread_live_count(), live);
    EXPECT_EQ(ctx.worker, nullptr);
    EXPECT_EQ(init(0, 128), 0);
    EXPECT_EQ(ctx.workers, 0);
    EXPECT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(1)), -EBUSY);
    EXPECT_EQ(plat::kthread_live_count(), live);
}

TEST_F(handoff, DepthGivenToThePathCountsEveryNode)
{
    plat::set_online_cpus(8);
    ASSERT_EQ(init(4, 128), 0);
    EXPECT_EQ(ncxv3::handoff_max_outstanding(&ctx), 4 + 256 + 8 - 2);
    EXPECT_EQ(ctx.batch_count, 12);
}

TEST_F(handoff, OneCpuOneWorkerBatchOneHoldsTwoNodesThenRunsInline)
{
    plat::set_online_cpus(1);
    ASSERT_EQ(init(1, 1), 0);
    r.hold = true;
    ASSERT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(1)), 0);
    ASSERT_TRUE(eventually([&] { return r.held == 1; }));
    // The running request's node is back; two can wait, the next cannot.
    EXPECT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(2)), 0);
    EXPECT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(3)), 0);
    EXPECT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(4)), -EBUSY);
    r.hold = false;
    ASSERT_TRUE(eventually([&] { return r.count == 3; }));
    EXPECT_EQ(r.ran,
              (std::vector<uintptr_t>{(uintptr_t)tag(1), (uintptr_t)tag(2), (uintptr_t)tag(3)}));
    // The nodes came back: the hand-off takes requests again.
    EXPECT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(5)), 0);
    ASSERT_TRUE(eventually([&] { return r.count == 4; }));
}

std::atomic<int> wakes;
void counting_wake(ncxv3::handoff_worker *w, void *d)
{
    wakes++;
    ncxv3::worker_wakeup_handler(w, d);
}
const ncxv3::workq_fns counting_fns = {counting_wake};

TEST_F(handoff, OnlyARequestIntoAnEmptyQueueWakesTheWorker)
{
    plat::set_online_cpus(1);
    ASSERT_EQ(init(1, 4), 0);
    r.hold = true;
    ASSERT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(1)), 0);
    ASSERT_TRUE(eventually([&] { return r.held == 1; }));
    wakes = 0;
    ctx.worker[0].fns = &counting_fns;
    ASSERT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(2)), 0); // the queue was empty
    ASSERT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(3)), 0);
    ASSERT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(4)), 0);
    EXPECT_EQ(wakes, 1);
    r.hold = false;
    ASSERT_TRUE(eventually([&] { return r.count == 4; }));
    // Drained: the next one wakes it again.
    ASSERT_TRUE(eventually([&] { return ctx.worker[0].tail.load() == &ctx.worker[0].stub; }));
    ASSERT_EQ(ncxv3::do_handoff_enqueue(&ctx, tag(5)), 0);
    EXPECT_EQ(wakes, 2);
    ASSERT_TRUE(eventually([&] { return r.count == 5; }));
}

TEST_F(handoff, StatisticsShowEachWorkerAndAWriteZeroesOnlyThem)
{
    plat::set_online_cpus(2);
    ASSERT_EQ(init(2, 4), 0);
    for (int i = 1; i <= 6; i++)
        submit(tag(i));
    ASSERT_TRUE(eventually([&] { return r.count == 6; }));
    // One submitter's CPU deals its requests to the workers in turn.
    ctx.stack_overflow_cnt = 5;
    EXPECT_EQ(stats(), "Worker0 rqs processed                = 3\n"
                       "Worker1 rqs processed                = 3\n"
                       "Handoff cnt(due to stak overflow)    = 5\n"
                       "Handoff cnt(due to force_handoff set)= 0\n");
    EXPECT_EQ(ncxv3::hm_stats_write(&ctx.hm_stats, 0, "0", 1), 1);
    EXPECT_EQ(stats(), "Worker0 rqs processed                = 0\n"
                       "Worker1 rqs processed                = 0\n"
                       "Handoff cnt(due to stak overflow)    = 5\n"
                       "Handoff cnt(due to force_handoff set)= 0\n");
    EXPECT_EQ(ctx.hm_stats.owner, feature);
}

TEST_F(handoff, AFailedThreadUndoesEverything)
{
    int live = plat::kthread_live_count();
    plat::fault_arm("kthread_create:thr_fun", 1, 1); // the second worker
    EXPECT_EQ(init(2, 4), -ENOMEM);
    EXPECT_EQ(plat::kthread_live_count(), live);
    EXPECT_EQ(ctx.workers, 0);
    ncxcommon::proc_reg *reg;
    list_for_each_entry(reg, &feature->regs, link) EXPECT_STRNE(reg->name, "hm_stats");
    plat::fault_arm("kmalloc", 1, 0);
    EXPECT_EQ(init(2, 4), -ENOMEM);
    EXPECT_EQ(plat::kthread_live_count(), live);
}

// Submitters on several threads against fewer workers: every request runs
// exactly once, inline or on a worker, also those still queued when the
// workers are stopped (a worker stopped before it first ran never runs).
TEST_F(handoff, ManySubmittersEveryRequestRunsOnce)
{
    plat::set_online_cpus(4);
    ASSERT_EQ(init(3, 4), 0);
    const int threads = 4, per = stress(2000);
    std::vector<std::thread> subs;
    for (int t = 0; t < threads; t++)
        subs.emplace_back([&, t] {
            for (int i = 0; i < per; i++)
                submit(tag(uintptr_t(t * per + i + 1)));
        });
    for (auto &s : subs)
        s.join();
    ncxv3::handoff_cleanup(&ctx);
    ASSERT_EQ(r.count, threads * per);
    std::vector<int> seen(threads * per + 1);
    for (uintptr_t b : r.ran)
        seen[b >> 4]++;
    for (int i = 1; i <= threads * per; i++)
        ASSERT_EQ(seen[i], 1) << i;
}
} // namespace
} // namespace ncx_test
