// The DMA object pool on a model card's device.
#include <cstring>
#include <string>

#include "bringup_fixture.h"
#include "ncx_dma_pool.h"
#include "plat/dma.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace sb_test
{
namespace
{
using namespace ncxv3;

// Exercises how pool objects are handed out, tracked in a free bitmap, aligned for the device and
// released, and how bad arguments, failed mappings and misuse end. The fixture brings up one card
// and keeps its device, and make() and destroy() enter the module's scope around the pool calls.
// An object taken must be put back before its pool is destroyed, or destroying it ends the
// process.
class dma_pool : public bringup_test::bringup
{
  protected:
    void SetUp() override
    {
        bringup::SetUp();
        ASSERT_NE(add_card(), nullptr);
        pdev_ = cards_[0]->pdev();
    }
    void TearDown() override
    {
        // GoogleTest runs this after a failed assertion too, so a misalignment can't carry over
        // into the next test.
        plat::dma_set_misalign(0);
        bringup::TearDown();
    }
    ncx_dma_pool *make(u32 count, u32 size = 4096, u32 align = 4096, const char *name = "a-sch-4K")
    {
        plat::module_scope scope(v3_);
        ncx_dma_pool *p = nullptr;
        EXPECT_EQ(ncx_dma_pool_create(pdev_, size, align, count, name, &p), 0);
        return p;
    }
    void destroy(ncx_dma_pool *p)
    {
        plat::module_scope scope(v3_);
        ncx_dma_pool_destroy(pdev_, p);
    }
    static std::string stats(ncx_dma_pool *p)
    {
        char buf[1024];
        seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        ncx_dma_pool_get_stats(p, &m);
        return std::string(buf, m.count);
    }
    pci_dev *pdev_ = nullptr;
};

TEST_F(dma_pool, BitmapWordsAndStatistics)
{
    ncx_dma_pool *p = make(600);
    ASSERT_NE(p, nullptr);
    // A set bit marks a free object. 600 objects fill nine 64-bit words (576) and leave 24 for the
    // tenth, whose upper 40 bits stay clear because no object stands behind them.
    EXPECT_EQ(p->bitmap[9], 0xffffffull);
    for (int w = 0; w < 9; w++)
        EXPECT_EQ(p->bitmap[w], ~0ull);
    dma_pool_obj *o = ncx_dma_pool_get_obj(p);
    EXPECT_EQ(o->index, 0u);
    // Words print from the highest down, so taking object 0 shows as the cleared lowest bit of the
    // last word.
    EXPECT_EQ(stats(p), "Pool Name      : a-sch-4K\n"
                        "   Object Size : 4096\n"
                        "   Num Objects : 600\n"
                        "   Bitmap      : ffffff ffffffffffffffff ffffffffffffffff "
                        "ffffffffffffffff ffffffffffffffff ffffffffffffffff ffffffffffffffff "
                        "ffffffffffffffff ffffffffffffffff fffffffffffffffe\n");
    ncx_dma_pool_put_obj(p, o);
    destroy(p);

    p = make(128);
    EXPECT_EQ(p->bitmap[0], ~0ull);
    EXPECT_EQ(p->bitmap[1], ~0ull);
    destroy(p);
    ncx_dma_pool_get_stats(nullptr, nullptr); // nothing to print
}

TEST_F(dma_pool, LowestIndexFirstAndExhaustion)
{
    ncx_dma_pool *p = make(5);
    dma_pool_obj *o[5];
    for (u32 i = 0; i < 5; i++) {
        o[i] = ncx_dma_pool_get_obj(p);
        ASSERT_NE(o[i], nullptr);
        EXPECT_EQ(o[i]->index, i);
        EXPECT_EQ(o[i]->dma_addr % 4096, 0u);
    }
    EXPECT_EQ(ncx_dma_pool_get_obj(p), nullptr);
    ncx_dma_pool_put_obj(p, o[2]);
    EXPECT_EQ(ncx_dma_pool_get_obj(p), o[2]);
    // Object 4 goes back before object 0, yet 0 is handed out next: the lowest free index counts,
    // not the longest free.
    ncx_dma_pool_put_obj(p, o[4]);
    ncx_dma_pool_put_obj(p, o[0]);
    EXPECT_EQ(ncx_dma_pool_get_obj(p), o[0]);
    for (u32 i : {0u, 1u, 2u, 3u})
        ncx_dma_pool_put_obj(p, o[i]);
    destroy(p);
}

TEST_F(dma_pool, LongNameIsCut)
{
    ncx_dma_pool *p = make(1, 4096, 4096, "a-very-long-zone-name-sch-4K");
    EXPECT_STREQ(p->name, "a-very-long-zon");
    EXPECT_NE(stats(p).find("Pool Name      : a-very-long-zon\n"), std::string::npos);
    destroy(p);
}

TEST_F(dma_pool, AlignmentByReallocation)
{
    ncx_dma_pool *p = make(2);
    EXPECT_EQ(p->objs[0].slack, 0u);
    EXPECT_EQ(p->objs[0].offset, 0u);
    destroy(p);

    plat::dma_set_misalign(512);
    p = make(2);
    for (u32 i = 0; i < 2; i++) {
        const dma_pool_obj &o = p->objs[i];
        EXPECT_EQ(o.slack, 4096u);
        // Memory now lands 512 bytes past a 4096 boundary, so the object starts 3584 bytes in, at
        // the next boundary; the slack makes room for that shift.
        EXPECT_EQ(o.offset, 4096u - 512);
        EXPECT_EQ(o.dma_addr % 4096, 0u);
    }
    // The card reaches the object at its aligned bus address.
    memset(p->objs[1].addr, 0x5A, 4096);
    u8 seen[8] = {};
    EXPECT_EQ(cards_[0]->dma_read(p->objs[1].dma_addr + 4088, seen, 8), 0);
    EXPECT_EQ(seen[7], 0x5A);
    destroy(p);
}

TEST_F(dma_pool, BadArgumentsAndExhaustedMemory)
{
    plat::module_scope scope(v3_);
    ncx_dma_pool *p = (ncx_dma_pool *)this; // must stay unwritten on -22
    EXPECT_EQ(ncx_dma_pool_create(nullptr, 4096, 4096, 1, "x", &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 1, nullptr, &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 0, "x", &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 3000, 1, "x", &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 1, "x", nullptr), -EINVAL);
    EXPECT_EQ(p, (ncx_dma_pool *)this);
    // The third mapping fails: what was made is released.
    plat::fault_arm("dma_map_single", 1, 2);
    // Unlike the argument errors above, a failure while building overwrites the caller's pointer
    // with null.
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 8, "x", &p), -ENOMEM);
    EXPECT_EQ(p, nullptr);
    // Misaligned: the second object's larger mapping fails.
    plat::dma_set_misalign(512);
    // Each misaligned object maps twice, first at its plain size and then with slack. The first
    // object uses mappings one and two, so letting three pass fails the second object's larger
    // one.
    plat::fault_arm("dma_map_single", 1, 3);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 4, "x", &p), -ENOMEM);
    EXPECT_EQ(p, nullptr);
    plat::fault_clear();
}

TEST_F(dma_pool, MisuseIsCaught)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    ncx_dma_pool *p = make(3);
    dma_pool_obj *o = ncx_dma_pool_get_obj(p);
    // The death check runs its statement in a child process, so the pool here is unchanged and o
    // can still be put back.
    EXPECT_DEATH(ncx_dma_pool_destroy(pdev_, p), "ncx_dma_pool.cc");
    ncx_dma_pool_put_obj(p, o);
    EXPECT_DEATH(ncx_dma_pool_put_obj(p, o), "ncx_dma_pool.cc");
    dma_pool_obj foreign = *o;
    // Three objects have indexes 0 to 2, so 3 is the first out of range.
    foreign.index = 3;
    EXPECT_DEATH(ncx_dma_pool_put_obj(p, &foreign), "ncx_dma_pool.cc");
    destroy(p);
}

} // namespace
} // namespace sb_test
