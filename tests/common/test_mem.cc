// Page pool, slab caches and reserve pools.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common_fixture.h"
#include "tsr_malloc.h"

using namespace ncxcommon;

namespace
{

// Adds nothing to the shared fixture; it names the suite and serves as the base that Pool's SetUp
// and TearDown call through.
class Mem : public ncx_test::common_module
{
};

// Asks for a translation of the entire range, so the answer tells how far a mapping reaches: a
// length ending exactly at the allocation's last page succeeds, one byte more fails.
bool mapped(void *p, size_t len)
{
    vmk_MA ma;
    return vmk_VA2MA((vmk_VA)p, len, &ma) == VMK_OK;
}

TEST_F(Mem, PagesComeWhole)
{
    // Sizes round up to whole pages: 4096 bytes fit in one page, 4097 need two, so for that row
    // 8192 bytes must translate and 8193 must not.
    struct row {
        size_t size, pages;
    } rows[] = {{1, 1}, {4096, 1}, {4097, 2}, {3 * 4096, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        void *p = tsr_alloc_vmkp(r.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % PAGE_SIZE, 0u);
        EXPECT_TRUE(mapped(p, r.pages * PAGE_SIZE));
        EXPECT_FALSE(mapped(p, r.pages * PAGE_SIZE + 1));
        EXPECT_EQ(tsr_free_vmkp(p, r.size), 0);
        EXPECT_FALSE(mapped(p, 1));
    }
    EXPECT_EQ(tsr_alloc_vmkp(0), nullptr);
    plat::log_capture cap;
    int local;
    EXPECT_NE(tsr_free_vmkp(&local, 1), 0);
    EXPECT_TRUE(cap.contains("tsr_malloc: Can't convert VA to MA"));
}

TEST_F(Mem, CacheConstructorsGetTheCache)
{
    // Static because the constructor and destructor are lambdas without captures; hence the
    // counters are reset on entry.
    static std::atomic<int> constructed, destroyed;
    static tsr_cache *seen;
    constructed = destroyed = 0;
    auto ctor = [](void *, tsr_cache *c, unsigned long flags) {
        seen = c;
        EXPECT_EQ(flags, 0u);
        constructed++;
    };
    auto dtor = [](void *, tsr_cache *, unsigned long) { destroyed++; };
    // The last two arguments are the minimum and maximum object counts. The minimum of 2 is built
    // during creation, before anything is allocated.
    tsr_cache *c = tsr_cache_create_vmkslab("ctor_cache", 100, 0, ctor, dtor, 2, 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->magic, TSR_CACHE_MAGIC);
    EXPECT_EQ(constructed.load(), 2);
    EXPECT_EQ(seen, c);
    void *o = tsr_cache_alloc_vmkslab(c, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ((uintptr_t)o % 64, 0u);
    tsr_cache_free_vmkslab(c, o);
    EXPECT_EQ(tsr_cache_destroy_vmkslab(c), 0);
    // Compared with the constructor count rather than with 2, so the check still holds if the
    // cache built more than its minimum.
    EXPECT_EQ(destroyed.load(), constructed.load());

    tsr_cache *plain = tsr_cache_create_vmkslab("plain", 100, 0, nullptr, nullptr, 0, -1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->max_obj, TSR_NO_MAX);
    tsr_cache_free_vmkslab(plain, tsr_cache_alloc_vmkslab(plain, 0));
    EXPECT_EQ(tsr_cache_destroy_vmkslab(plain), 0);
    EXPECT_EQ(tsr_cache_create_vmkslab("a_name_that_is_far_too_long_for_a_slab", 8, 0, nullptr,
                                       nullptr, 0, 1),
              nullptr);
}

class Pool : public Mem
{
  protected:
    void SetUp() override
    {
        Mem::SetUp();
        cache_ = tsr_cache_create_vmkslab("pooltest", 256, 0, nullptr, nullptr, 1, 4);
        ASSERT_NE(cache_, nullptr);
        // A reserve of 2 over a cache limited to 4 objects. The four allocations below reach that
        // limit, and an avail of -1 is the exhausted state the tests start from.
        pool_ = tsr_mempool_create_vmkslab_pool(2, cache_);
        ASSERT_NE(pool_, nullptr);
        for (void *&o : objs_)
            ASSERT_NE(o = tsr_mempool_alloc(pool_, GFP_KERNEL), nullptr);
        EXPECT_EQ(atomic_read(&pool_->avail), -1);
    }
    void TearDown() override
    {
        // Objects go back before the pool, and the pool before the cache behind it. Tests null a
        // member once they have given it up, which keeps it from being released twice here.
        for (void *o : objs_)
            if (o) tsr_mempool_free(o, pool_);
        if (pool_) tsr_mempool_destroy(pool_);
        if (cache_) tsr_cache_destroy_vmkslab(cache_);
        Mem::TearDown();
    }
    // Allocates in a thread of its own; `result` once it returns.
    struct taker {
        std::atomic<bool> done{false};
        void *result = nullptr;
        u64 started = 0, ended = 0;
        std::thread th;
        taker(tsr_mempool *p, gfp_t flags)
        {
            started = jiffies;
            // Started in the constructor body, after the members are initialised. done is stored
            // last, so a test that sees it true may read result and ended.
            th = std::thread([this, p, flags] {
                result = tsr_mempool_alloc(p, flags);
                ended = jiffies;
                done = true;
            });
        }
        ~taker() { th.join(); }
    };

    tsr_cache *cache_ = nullptr;
    tsr_mempool *pool_ = nullptr;
    void *objs_[4] = {};
};

TEST_F(Pool, FifthWaitsForAFreeOrFailsAtOnce)
{
    EXPECT_EQ(tsr_mempool_alloc(pool_, GFP_ATOMIC), nullptr);

    taker t(pool_, GFP_KERNEL);
    // The free below must find a thread already queued, or the wake-up would not be exercised.
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&pool_->wait); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(t.done.load());
    tsr_mempool_free(objs_[3], pool_);
    objs_[3] = nullptr;
    ASSERT_TRUE(ncx_test::eventually([&] { return t.done.load(); }));
    EXPECT_NE(t.result, nullptr);
    objs_[3] = t.result;
    EXPECT_EQ(atomic_read(&pool_->avail), -1);
}

TEST_F(Pool, ExhaustedPoolGivesUpAfterSixtyWaits)
{
    plat::log_capture cap;
    taker t(pool_, GFP_KERNEL);
    EXPECT_TRUE(ncx_test::advance_until([&] { return t.done.load(); }, 300, 400));
    EXPECT_EQ(t.result, nullptr);
    // Sixty waits of 300 ticks make 18000 ticks. Six log lines over them work out to one per ten
    // waits, or 3000 ticks.
    EXPECT_GE(t.ended - t.started, 60u * 300u);
    EXPECT_EQ(cap.count("tsr_malloc : tsr_mempool_alloc failed slept for 30 sec for slab pooltest"),
              6u);
}

TEST_F(Pool, ShortOfMemoryRetriesForTenSeconds)
{
    // Not exhausted (one object back), but the cache cannot make objects.
    tsr_mempool_free(objs_[0], pool_);
    objs_[0] = nullptr;
    plat::fault_arm("slab_alloc", -1);
    plat::log_capture cap;
    taker t(pool_, GFP_KERNEL);
    EXPECT_TRUE(ncx_test::advance_until([&] { return t.done.load(); }, 50, 400));
    plat::fault_clear("slab_alloc");
    EXPECT_EQ(t.result, nullptr);
    EXPECT_GE(t.ended - t.started, 10u * HZ);
    EXPECT_TRUE(
        cap.contains("tsr_malloc : tsr_mempool_alloc failed tried for 10 sec for slab pooltest"));
}

TEST_F(Pool, DestroyWithAnObjectOutReportsIt)
{
    for (int i = 1; i < 4; i++) {
        tsr_mempool_free(objs_[i], pool_);
        objs_[i] = nullptr;
    }
    plat::log_capture cap;
    tsr_mempool_destroy(pool_);
    pool_ = nullptr;
    EXPECT_TRUE(cap.contains("tsr_malloc: Unrelease objects at destruction of pool("));
    EXPECT_TRUE(cap.contains(") cu_nr(2) min_nr(2) slab(pooltest) s_min_obj(1) s_max_obj(4)"));
    // The pool is gone, so the object left out returns straight to the cache, before TearDown
    // destroys that.
    tsr_cache_free_vmkslab(cache_, objs_[0]);
    objs_[0] = nullptr;
}

} // namespace
