// Page pools, machine addresses and slabs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {
vmk_MemPool make_pool(u64 limit = 0)
{
    vmk_MemPoolProps props = {};
    snprintf(props.name, sizeof(props.name), "testpool");
    props.limit_pages = limit;
    vmk_MemPool pool = nullptr;
    EXPECT_EQ(vmk_MemPoolCreate(&props, &pool), VMK_OK);
    return pool;
}

TEST(PagePool, MachineAndVirtualAddressesConvertBothWays)
{
    vmk_MemPool pool = make_pool();
    vmk_MPN mpn;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 3, &mpn), VMK_OK);
    vmk_VA va;
    ASSERT_EQ(vmk_MA2VA(vmk_MPN2MA(mpn), 3 * PAGE_SIZE, &va), VMK_OK);
    EXPECT_EQ(va % PAGE_SIZE, 0u);
    memset((void *)va, 0xa5, 3 * PAGE_SIZE);
    vmk_MA ma;
    ASSERT_EQ(vmk_VA2MA(va + PAGE_SIZE + 10, 8, &ma), VMK_OK);
    EXPECT_EQ(ma, vmk_MPN2MA(mpn) + PAGE_SIZE + 10);
    // A range running past the allocation does not convert.
    EXPECT_NE(vmk_MA2VA(vmk_MPN2MA(mpn), 4 * PAGE_SIZE, &va), VMK_OK);

    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_BUSY);
    // Pages go back one part at a time.
    EXPECT_EQ(vmk_MemPoolFree(pool, mpn + 1, 2), VMK_OK);
    EXPECT_EQ(plat_mempool_pages_in_use(pool), 1u);
    EXPECT_NE(vmk_MemPoolFree(pool, mpn + 1, 1), VMK_OK); // twice
    EXPECT_EQ(vmk_MemPoolFree(pool, mpn, 1), VMK_OK);
    EXPECT_NE(vmk_MA2VA(vmk_MPN2MA(mpn), 1, &va), VMK_OK);
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

TEST(PagePool, LimitAndInjectedFailure)
{
    vmk_MemPool pool = make_pool(4);
    vmk_MPN a, b;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 4, &a), VMK_OK);
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &b), VMK_NO_MEMORY);
    EXPECT_EQ(vmk_MemPoolFree(pool, a, 4), VMK_OK);
    plat::fault_arm("mempool_alloc");
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &b), VMK_NO_MEMORY);
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &b), VMK_OK);
    EXPECT_EQ(vmk_MemPoolFree(pool, b, 1), VMK_OK);
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

std::atomic<int> ctor_calls{0}, dtor_calls{0};
VMK_ReturnStatus ctor(void *item, u32 size, void *, int)
{
    memset(item, 0x11, size);
    ctor_calls++;
    return VMK_OK;
}
void dtor(void *, u32, void *) { dtor_calls++; }

TEST(Slab, MaximumWaitsForAFreeWithinTimeout)
{
    ncx_test::manual_clock clk;
    vmk_SlabCreateProps p = {};
    snprintf(p.name, sizeof(p.name), "objs");
    p.obj_size = 100;
    p.alignment = 64;
    p.min_obj = 1;
    p.max_obj = 2;
    p.constructor = ctor;
    p.destructor = dtor;
    ctor_calls = dtor_calls = 0;
    vmk_SlabID s;
    ASSERT_EQ(vmk_SlabCreate(&p, &s), VMK_OK);
    EXPECT_EQ(ctor_calls.load(), 1);
    void *a = vmk_SlabAlloc(s);
    void *b = vmk_SlabAlloc(s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((uintptr_t)a % 64, 0u);
    EXPECT_EQ(((unsigned char *)b)[99], 0x11);
    EXPECT_EQ(vmk_SlabAlloc(s), nullptr);

    std::atomic<void *> got{nullptr};
    std::atomic<bool> done{false};
    std::thread th([&] {
        got = vmk_SlabAllocWithTimeout(s, 1000);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done.load());
    vmk_SlabFree(s, a);
    th.join();
    EXPECT_EQ(got.load(), a);

    std::atomic<bool> done2{false};
    std::thread th2([&] {
        got = vmk_SlabAllocWithTimeout(s, 1000);
        done2 = true;
    });
    // Time passes until the wait gives up.
    EXPECT_TRUE(ncx_test::advance_until([&] { return done2.load(); }, 10, 500));
    th2.join();
    EXPECT_EQ(got.load(), nullptr);

    vmk_SlabFree(s, a);
    vmk_SlabFree(s, b);
    EXPECT_EQ(vmk_SlabDestroy(s), VMK_OK);
    EXPECT_EQ(dtor_calls.load(), 2);
}

TEST(Kmalloc, HostAllocationsAndInjectedFailure)
{
    char *p = (char *)kzalloc(64, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[63], 0);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    kfree(p);
    kfree(nullptr);
    plat::fault_arm("kmalloc");
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    p = (char *)kmalloc(8, GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    kfree(p);
    EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
}

// A module linked into the test; the loader reads its heap limit from its
// parameter heap_max.
int heap_max = 0;
plat_module *heap_mod = nullptr;
const plat_module_param heap_params[] = {PLAT_PARAM(heap_max, PLAT_PARAM_INT, "heap limit")};
size_t heap_used_of(const char *name)
{
    for (const auto &m : plat::module_list())
        if (m.name == name)
            return m.heap_used;
    return SIZE_MAX;
}

// Threads allocate against one module heap until it is full and keep their
// blocks; the limit holds for the sum, the heap is nearly full when they
// stop, and the accounting is exact once they are done, whoever frees.
TEST(Kmalloc, ModuleHeapLimitHoldsAcrossThreadsAndAccountingIsExact)
{
    static plat_module_desc desc = {};
    desc.name = "t_heap";
    desc.params = heap_params;
    desc.nparams = 1;
    desc.self = &heap_mod;
    const size_t limit = 1 << 20, block = 1000;
    std::string why;
    ASSERT_EQ(plat::module_insert_builtin(&desc, {"heap_max=" + std::to_string(limit)}, &why), 0)
        << why;
    ASSERT_NE(heap_mod, nullptr);
    std::mutex mu;
    std::vector<void *> blocks;
    std::atomic<size_t> full_at{0}; // bytes held when every thread had stopped
    std::atomic<int> stopped{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&] {
            plat::module_scope scope(heap_mod);
            std::vector<void *> mine;
            while (void *p = kmalloc(block, GFP_KERNEL))
                mine.push_back(p);
            full_at += mine.size() * block;
            stopped++;
            while (stopped.load() < 8)
                std::this_thread::yield();
            // A quarter goes back from the thread that took it.
            for (size_t i = 0; i < mine.size() / 4; i++)
                kfree(mine[i]);
            std::lock_guard<std::mutex> g(mu);
            blocks.insert(blocks.end(), mine.begin() + mine.size() / 4, mine.end());
        });
    for (auto &x : th)
        x.join();
    // Full within what the other threads had in hand.
    EXPECT_LE(full_at.load(), limit);
    EXPECT_GT(full_at.load(), limit * 9 / 10);
    size_t held = blocks.size() * block;
    EXPECT_EQ(heap_used_of("t_heap"), held);
    {
        plat::module_scope scope(heap_mod);
        void *p = kmalloc(block, GFP_KERNEL); // room again
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(heap_used_of("t_heap"), held + block);
        kfree(p);
    }
    for (void *p : blocks) // freed by a thread that never allocated them
        kfree(p);
    EXPECT_EQ(heap_used_of("t_heap"), 0u);
    EXPECT_EQ(plat::module_remove("t_heap", &why), 0) << why;
}
} // namespace
