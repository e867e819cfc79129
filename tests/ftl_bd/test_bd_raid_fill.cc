// A raided zone of the card's test geometry filled to the capacity its
// device states, a part written again so that garbage collection must
// make room, and every block read back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "btu_gc.h"
#include "qftl_btu.h"
#include "wb_layout.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

// Every 16 bytes of a block carry its LBN and the version written.
void stamp(u8 *p, u32 bytes, u64 lbn, u32 ver)
{
    for (u32 i = 0; i < bytes; i += 16) {
        memcpy(p + i, &lbn, 8);
        memcpy(p + i + 8, &ver, 4);
        memcpy(p + i + 12, &i, 4);
    }
}

class bd_raid_fill : public bd_card
{
  protected:
    // 4 MB segments: the whole disk is some 600 MB at the least spare
    // the format takes here.
    static void SetUpTestSuite() { SetUpSmallGeometrySuite(); }
    void SetUp() override
    {
        raid_ = 1;
        spare_ = 70;
        bd_card::SetUp();
    }

    // Blocks [0, to) in requests of DW_CHUNK blocks by eight threads: those
    // of a request whose version `ver` (of its first block) is non-zero
    // written with it, or read and compared with it when !write. The
    // requests that failed, read back wrong, or never ended.
    template <class Ver> u64 pass(u64 to, Ver ver, bool write)
    {
        constexpr u32 threads = 8;
        const u32 bb = bd_->block_size, spb = bb / 512;
        std::atomic<u64> bad{0};
        std::vector<std::thread> t;
        for (u32 k = 0; k < threads; k++)
            t.emplace_back([&, k] {
                page_buf buf = page_aligned((size_t)DW_CHUNK * bb, 0);
                std::vector<u8> want((size_t)DW_CHUNK * bb);
                for (u64 b = (u64)k * DW_CHUNK; b < to; b += (u64)threads * DW_CHUNK) {
                    const u32 v = ver(b);
                    if (!v) continue;
                    const u32 n = (u32)(to - b < DW_CHUNK ? to - b : DW_CHUNK);
                    for (u32 i = 0; i < n; i++)
                        stamp((write ? buf.get() : want.data()) + (size_t)i * bb, bb, b + i, v);
                    auto r = std::make_unique<req>();
                    r->start(bd_, b * spb, n * spb, buf.get(), write);
                    if (!wait_end(r)) {
                        (void)buf.release(); // the card may still use it
                        bad++;
                        return;
                    }
                    if (r->error || (!write && memcmp(buf.get(), want.data(), (size_t)n * bb)))
                        bad++;
                }
            });
        for (auto &x : t)
            join_idle(x);
        return bad.load();
    }
};

// Each write block's layout holds fewer data blocks than its size less the
// ECC and one read block of parity: every block the disk states is
// written, the middle third written again (collection must make room), and
// all of it reads back with the zone still writable.
TEST_F(bd_raid_fill, every_stated_block_holds_through_collection)
{
    ftl_instance *fi = bd_->fi;
    ASSERT_EQ(fi->raid, 1u);
    ASSERT_NE(fi->wbl_default, nullptr);
    ASSERT_LT(fi->wbl_default->data_blks_per_wb, fi->data_blks_per_wb);
    const u64 blocks = fmm_bdev_capacity(bd_) * 512 / bd_->block_size;
    ASSERT_GT(blocks, 0u);
    auto all = [](u64) { return 1u; };
    // The middle third of the disk.
    auto again = [&](u64 b) { return b >= blocks / 3 && b < 2 * blocks / 3 ? 2u : 0u; };
    auto last = [&](u64 b) { return b >= blocks / 3 && b < 2 * blocks / 3 ? 2u : 1u; };
    EXPECT_EQ(pass(blocks, all, true), 0u);
    const u32 moved = __atomic_load_n(&fi->gc.st.success, __ATOMIC_RELAXED);
    ASSERT_EQ(pass(blocks, again, true), 0u);
    EXPECT_GT(__atomic_load_n(&fi->gc.st.success, __ATOMIC_RELAXED), moved)
        << "the second writes needed no collection";
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
    EXPECT_EQ(pass(blocks, last, false), 0u);
    EXPECT_FALSE(btu_is_readonly(fi));
}

} // namespace
} // namespace ncx_test
