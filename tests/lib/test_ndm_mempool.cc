// ndm_mempool: creation rules, the limit with its sleepers, all-or-nothing
// multi-object allocation with the serialised retry, the overflow flag, the
// register, and concurrent use under a limit.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "fmm_fixture.h"
#include "ndm_mempool.h"
#include "plat/fault.h"

namespace
{
using namespace ncxv3;

class mempool : public ncx_test::fmm_test
{
  protected:
    void SetUp() override
    {
        fmm_test::SetUp();
        feat_ = feature("mptest");
    }
    void TearDown() override
    {
        if (pool_) ndm_mempool_destroy(pool_);
        fmm_test::TearDown();
    }
    ndm_mempool *make(int min, int limit, const char *name = "mp0")
    {
        EXPECT_EQ(ndm_mempool_create(feat_, name, 200, 8, min, limit, &pool_, &overflow_), 0);
        return pool_;
    }
    u32 slab_out() const { return plat_slab_objects_out(pool_->cache->slab); }

    ncxcommon::debugctrl *feat_ = nullptr;
    ndm_mempool *pool_ = nullptr;
    int overflow_ = 0;
};

TEST_F(mempool, CreationRules)
{
    struct row {
        int min, limit, rc;
    } rows[] = {{0, -1, -EINVAL}, {-3, -1, -EINVAL}, {1, 0, -EINVAL}, {4, 3, -EINVAL},
                {2, -2, -EINVAL}, {1, -1, 0},        {64, -1, 0},     {4, 4, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.min << " " << r.limit);
        ndm_mempool *p = (ndm_mempool *)1;
        EXPECT_EQ(ndm_mempool_create(feat_, "mpc", 64, 8, r.min, r.limit, &p, nullptr), r.rc);
        EXPECT_EQ(p != nullptr, r.rc == 0);
        if (p) ndm_mempool_destroy(p);
    }
    // Nothing is left behind by a failure: the name can be taken again.
    ndm_mempool *p = nullptr;
    EXPECT_EQ(
        ndm_mempool_create(feat_, "a-name-longer-than-a-register-takes", 64, 8, 1, -1, &p, nullptr),
        -ENOMEM);
    EXPECT_EQ(p, nullptr);
}

TEST_F(mempool, RegisterReadsEmptyAndAnyWriteClearsIt)
{
    make(2, -1);
    auto *stats = (ndm_mempool_stats *)pool_->reg.value;
    stats->counters64[1] = 7;
    stats->counters32[9] = 3;
    ncx_test::reg_reply r = read("mptest", "mp0");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_GE(write("mptest", "mp0", "whatever"), 0);
    EXPECT_EQ(stats->counters64[1], 0u);
    EXPECT_EQ(stats->counters32[9], 0u);
}

TEST_F(mempool, MultiAllocBeyondTheMinimumTouchesNothing)
{
    make(3, 6);
    void *objs[4] = {};
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 4, 0, objs), -EINVAL);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    EXPECT_EQ(slab_out(), 0u);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 3, 0, objs), 0);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 3);
    ndm_mempool_multi_free(pool_, 3, objs);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    EXPECT_EQ(overflow_, 0);
}

// The third object of four cannot be had: a caller that may not wait gets
// -ENOMEM at once and holds nothing; one that may wait retries in the
// serialised mode and gets all four, and the mode ends with it.
TEST_F(mempool, MultiAllocIsAllOrNothing)
{
    make(4, 8);
    void *objs[4] = {};
    plat::fault_arm("slab_alloc", 1, 2);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 4, NDM_MP_NOWAIT, objs), -ENOMEM);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    EXPECT_EQ(slab_out(), 0u);
    EXPECT_FALSE(test_bit(NDM_MP_SERIAL_BIT, &pool_->mode));

    plat::fault_arm("slab_alloc", 1, 2);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 4, 0, objs), 0);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 4);
    EXPECT_EQ(slab_out(), 4u);
    EXPECT_FALSE(test_bit(NDM_MP_SERIAL_BIT, &pool_->mode));
    ndm_mempool_multi_free(pool_, 4, objs);

    // Without a limit, the same: nothing held after a failure.
    plat::fault_arm("slab_alloc", 1, 1);
    ndm_mempool *free_pool = nullptr;
    ASSERT_EQ(ndm_mempool_create(feat_, "mp1", 64, 8, 2, -1, &free_pool, nullptr), 0);
    EXPECT_EQ(ndm_mempool_multi_alloc(free_pool, 2, NDM_MP_NOWAIT, objs), -ENOMEM);
    EXPECT_EQ(plat_slab_objects_out(free_pool->cache->slab), 0u);
    ndm_mempool_destroy(free_pool);
}

TEST_F(mempool, AtTheLimitNoWaitFailsAndAWaiterSleepsUntilAFree)
{
    make(1, 2);
    void *a = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    void *b = ndm_mempool_alloc(pool_, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ndm_mempool_alloc(pool_, NDM_MP_NOWAIT), nullptr);
    void *two[2];
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 1, NDM_MP_NOWAIT, two), -ENOMEM);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 2);

    std::atomic<void *> got{nullptr};
    std::thread waiter([&] { got = ndm_mempool_alloc(pool_, 0); });
    ASSERT_TRUE(ncx_test::eventually([&] { return atomic_read(&pool_->waiters) == 1; }));
    EXPECT_EQ(got.load(), nullptr);
    ndm_mempool_free(pool_, a);
    ncx_test::join_idle(waiter);
    EXPECT_NE(got.load(), nullptr);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 2);
    EXPECT_EQ(atomic_read(&pool_->waiters), 0);
    void *rest[2] = {b, got.load()};
    ndm_mempool_multi_free(pool_, 2, rest);
    EXPECT_EQ(overflow_, 0);
}

// One object more comes back than went out: the flag is set, and the limit
// still holds afterwards.
TEST_F(mempool, ReturningMoreThanOutstandingSetsTheOverflowFlag)
{
    make(1, 2);
    void *a = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    void *stray = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    ASSERT_TRUE(a && stray);
    ndm_mempool_free(pool_, a);
    EXPECT_EQ(overflow_, 0);
    ndm_mempool_free(pool_, stray);
    EXPECT_EQ(overflow_, 1);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    void *x = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    void *y = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    EXPECT_TRUE(x && y);
    EXPECT_EQ(ndm_mempool_alloc(pool_, NDM_MP_NOWAIT), nullptr);
    void *both[2] = {x, y};
    ndm_mempool_multi_free(pool_, 2, both);
}

// A driver's own over-free action replaces the flag: it learns how many
// came back and how many were out, and the limit holds as before.
struct over_free_call {
    ndm_mempool *pool;
    int n, out;
};
std::vector<over_free_call> over_free_calls;
void record_over_free(ndm_mempool *pool, int n, int out)
{
    over_free_calls.push_back({pool, n, out});
}

TEST_F(mempool, OverFreeRunsTheDriversAction)
{
    make(2, 3);
    over_free_calls.clear();
    ndm_mempool_set_over_free(pool_, record_over_free);
    void *a = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    void *s0 = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    void *s1 = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    ASSERT_TRUE(a && s0 && s1);
    void *three[3] = {a, s0, s1};
    ndm_mempool_multi_free(pool_, 3, three);
    void *s2 = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    ASSERT_TRUE(s2);
    ndm_mempool_free(pool_, s2);
    ASSERT_EQ(over_free_calls.size(), 2u);
    EXPECT_EQ(over_free_calls[0].pool, pool_);
    EXPECT_EQ(over_free_calls[0].n, 3);
    EXPECT_EQ(over_free_calls[0].out, 1);
    EXPECT_EQ(over_free_calls[1].n, 1);
    EXPECT_EQ(over_free_calls[1].out, 0);
    EXPECT_EQ(overflow_, 0);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    void *got[3];
    for (void *&o : got)
        o = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    EXPECT_TRUE(got[0] && got[1] && got[2]);
    EXPECT_EQ(ndm_mempool_alloc(pool_, NDM_MP_NOWAIT), nullptr);
    ndm_mempool_multi_free(pool_, 3, got);
    // Back to the default: the flag.
    ndm_mempool_set_over_free(pool_, nullptr);
    ndm_mempool_free(pool_, ncxcommon::tsr_mempool_alloc(pool_->reserve, 0));
    EXPECT_EQ(overflow_, 1);
    EXPECT_EQ(over_free_calls.size(), 2u);
}

// Threads allocate one or several objects (waiting or not), hold them a
// moment and return them. No more than the limit is ever held, and all
// comes back.
TEST_F(mempool, ConcurrentUseKeepsTheLimit)
{
    constexpr int limit = 6, min = 3, threads = 4;
    make(min, limit);
    std::atomic<int> held{0}, most{0}, failures{0};
    const int rounds = ncx_test::stress(300);
    auto worker = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        for (int i = 0; i < rounds; i++) {
            int n = 1 + (int)(rng() % min);
            unsigned flags = rng() % 4 == 0 ? NDM_MP_NOWAIT : 0;
            void *objs[min] = {};
            if (n == 1) {
                objs[0] = ndm_mempool_alloc(pool_, flags);
                if (!objs[0]) {
                    failures += flags ? 0 : 1;
                    continue;
                }
            } else if (ndm_mempool_multi_alloc(pool_, n, flags, objs)) {
                failures += flags ? 0 : 1;
                continue;
            }
            int now = held += n;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            for (int k = 0; k < n; k++)
                memset(objs[k], k, 200);
            held -= n;
            if (n == 1)
                ndm_mempool_free(pool_, objs[0]);
            else
                ndm_mempool_multi_free(pool_, n, objs);
        }
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back(worker, 17u + (unsigned)t);
    for (auto &t : ts)
        ncx_test::join_idle(t);
    EXPECT_LE(most.load(), limit);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    EXPECT_EQ(atomic_read(&pool_->waiters), 0);
    EXPECT_EQ(slab_out(), 0u);
    EXPECT_EQ(overflow_, 0);
    EXPECT_FALSE(test_bit(NDM_MP_SERIAL_BIT, &pool_->mode));
}

} // namespace
