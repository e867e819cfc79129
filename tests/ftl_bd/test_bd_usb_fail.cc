// Sector-granular writes whose write block fails its program at the commit:
// every acknowledged sector reads back exact from the flash (the write-back
// cache off), before and after the FTL goes down and up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bd.h"
#include "plat/log.h"
#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "bd_usb.h"
#include "btu_bbh.h"
#include "btu_gc.h"
#include "btu_recon.h"
#include "qftl_btu.h"
#include "wbcache.h"

namespace ncx_test::usb_fail
{
namespace
{
using namespace ncxv3;

u8 byte_of(u64 sector, u32 i, u32 seed)
{
    return (u8)(sector * 29 + i / 3 + seed * 17 + 1);
}

// On the card's test geometry: what is tested is where a sector lands and
// how a failed block is moved, not how many blocks the zone has; a bigger
// zone only costs its format and bring-up.
class bd_usb_fail : public bd_card
{
  protected:
    static void SetUpTestSuite() { SetUpSmallGeometrySuite(); }
    void SetUp() override
    {
        spare_ = 70;
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(bd_->usb, nullptr);
        spb_ = 1u << bd_->blk_shift;
        shadow_.assign((size_t)span_ * 512, 0);
    }
    // Fills `buf` with n sectors of `seed` from s.
    static void fill(u8 *buf, u64 s, u32 n, u32 seed)
    {
        for (u32 k = 0; k < n; k++)
            for (u32 i = 0; i < 512; i++)
                buf[k * 512 + i] = byte_of(s + k, i, seed);
    }
    int write(u64 s, u32 n, u32 seed)
    {
        page_buf w = page_aligned(n * 512, 0);
        fill(w.get(), s, n, seed);
        const int rc = io(s, n, w.get(), true);
        if (!rc) memcpy(&shadow_[s * 512], w.get(), (size_t)n * 512);
        return rc;
    }
    // The span read back from the flash equals the shadow. Nothing may be
    // open then: an open block is read from the cache only.
    void check(const char *what)
    {
        EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
        EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        usb_wait_service_idle(bd_);
        settle();
        const int cached = READ_ONCE(eu_cache);
        WRITE_ONCE(eu_cache, 0);
        constexpr u32 chunk = 64;
        page_buf r = page_aligned(chunk * 512, 0xEE);
        for (u32 at = 0; at < span_ && !HasFailure(); at += chunk) {
            EXPECT_EQ(io(at, chunk, r.get(), false), 0) << what << " at " << at;
            for (u32 s = 0; s < chunk; s++)
                EXPECT_EQ(memcmp(r.get() + s * 512, &shadow_[(size_t)(at + s) * 512], 512), 0)
                    << what << " sector " << at + s;
        }
        WRITE_ONCE(eu_cache, cached);
    }
    // Sectors written into several open write blocks whose commits then
    // fail; the handler's realignment is held (it waits for the callback
    // semaphore, which the caller gives back).
    void fail_open_blocks_held()
    {
        const struct {
            u64 s;
            u32 n;
        } cases[] = {{1, 3}, {9, 5}, {20, 2}, {35, 7}, {50, 1}};
        u32 seed = 1;
        semaphore *cb = &bbh_of(bd_->fi)->cb_sem;
        std::vector<int> ids;
        // Written again when the FTL's own forced commits left no block open.
        for (int run = 0; run < 5 && ids.empty(); run++) {
            for (const auto &c : cases)
                ASSERT_EQ(write(c.s, c.n, seed++), 0) << c.s;
            ::down(cb);
            ids = fail_open_usb_blocks();
            if (ids.empty()) ::up(cb);
        }
        EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        usb_wait_service_idle(bd_);
        for (int id : ids)
            card_->nand()->clear_fault(id);
        ASSERT_FALSE(ids.empty());
    }
    // Until the handler has moved every failed block and retired its erase
    // block: it reads every write block's records of the erase block, which
    // takes long under a sanitizer.
    void settle()
    {
        constexpr int ms = 120000;
        EXPECT_TRUE(eventually([&] { return wbl_wb_saved_count(bd_->fi) == 0; }, ms));
        EXPECT_TRUE(
            eventually([&] { return bbh_get_pending_relocate_count(bbh_of(bd_->fi)) == 0; }, ms));
        qftl_btu_mtlog_barrier(bd_->fi);
    }
    void restart(const char *what)
    {
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0) << what;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0) << what;
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY) << what;
        check(what);
    }

    u32 spb_ = 8;
    u32 span_ = 256;
    std::vector<u8> shadow_;
};

// Every open sector-granular write block fails its program when committed:
// the sectors acknowledged into it (heads, middles and tails of writes,
// over holes and over whole blocks written before) are moved from the copy
// kept of the failed block, and later writes land elsewhere.
TEST_F(bd_usb_fail, failed_commit_of_open_sector_blocks_keeps_every_sector)
{
    ASSERT_EQ(write(16, 4 * spb_, 1), 0);
    const struct {
        u64 s;
        u32 n;
    } cases[] = {{0, 1},         {7, 1},   {2, 3},  {6, 4},  {17, 1}, {20, 5},
                 {3, 2 * 8 + 2}, {33, 14}, {17, 2}, {41, 3}, {70, 9}, {99, 1}};
    u32 seed = 2;
    std::vector<int> ids;
    // Written again when the FTL's own forced commits left no block open.
    for (int run = 0; run < 5 && ids.empty(); run++) {
        for (const auto &c : cases)
            ASSERT_EQ(write(c.s, c.n, seed++), 0) << c.s << "+" << c.n;
        ids = fail_open_usb_blocks();
    }
    ASSERT_FALSE(ids.empty());
    const u64 fired = card_->nand()->counters().faults_fired;
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    usb_wait_service_idle(bd_);
    for (int id : ids)
        card_->nand()->clear_fault(id);
    EXPECT_GT(card_->nand()->counters().faults_fired, fired);
    settle();
    check("after the failed commits");
    ASSERT_EQ(write(5, 6, seed++), 0);
    ASSERT_EQ(write(18, 1, seed++), 0);
    check("written after the failure");
    restart("after a restart");
}

// Sector-granular GC that comes to a failed write block before the
// bad-block handler has moved it takes the sectors from the image kept of
// it (the flash holds nothing of them, the write-back cache is off).
TEST_F(bd_usb_fail, gc_ahead_of_the_relocation_reads_the_kept_copy)
{
    fail_open_blocks_held();
    if (HasFatalFailure()) return;
    ftl_instance *fi = bd_->fi;
    bbh_ctx *h = bbh_of(fi);
    EXPECT_GT(wbl_wb_saved_count(fi), 0u);
    const int cached = READ_ONCE(eu_cache);
    WRITE_ONCE(eu_cache, 0);
    auto moved = [&] { return __atomic_load_n(&fi->gc.st.usb_sects_moved, __ATOMIC_RELAXED); };
    const u64 before = moved();
    force_usb_gc(fi);
    EXPECT_TRUE(eventually([&] { return moved() > before; }, 120000)) << "GC moved nothing";
    ::up(&h->cb_sem);
    WRITE_ONCE(eu_cache, cached);
    check("after the collection and the relocation");
}

// A zone that goes read-only while failed write blocks wait to be moved:
// their acknowledged sectors read back exact from the kept copy while the
// instance is up (the flash holds nothing of them); the way down says the
// loss at once rather than wait. After it those sectors read as failed,
// and the relocations such reads start come to an end.
TEST_F(bd_usb_fail, read_only_with_failed_blocks_pending_keeps_them_readable)
{
    fail_open_blocks_held();
    if (HasFatalFailure()) return;
    ftl_instance *fi = bd_->fi;
    bbh_ctx *h = bbh_of(fi);
    const u32 kept = wbl_wb_saved_count(fi);
    ASSERT_GT(kept, 0u);
    btu_set_readonly(fi, "test: the segment-header area is worn out");
    ::up(&h->cb_sem);
    EXPECT_TRUE(eventually([&] { return bbh_get_pending_relocate_count(h) == 0; }, 120000));
    EXPECT_EQ(wbl_wb_saved_count(fi), kept) << "nothing moves on a read-only instance";
    const int cached = READ_ONCE(eu_cache);
    WRITE_ONCE(eu_cache, 0);
    page_buf r = page_aligned(64 * 512, 0xEE);
    ASSERT_EQ(io(0, 64, r.get(), false), 0);
    for (u32 s = 0; s < 64; s++)
        EXPECT_EQ(memcmp(r.get() + s * 512, &shadow_[(size_t)s * 512], 512), 0) << "sector " << s;
    plat::log_capture log;
    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    EXPECT_TRUE(log.contains("failed write buffers of acknowledged writes could not be"));
    EXPECT_FALSE(log.contains("not written again after"));
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    // A lost sector reads as failed, never as other data, and each read
    // ends: on the instance that comes up writable, whose reads start
    // relocations of the failed blocks (they end, what read before still
    // reads, and the way down ends), then on one still read-only.
    std::vector<bool> readable(64);
    auto lost = [&](const char *what) {
        int failed = 0;
        for (u32 s = 0; s < 64; s++) {
            const int rc = io(s, 1, r.get(), false);
            EXPECT_TRUE(rc == 0 || rc == -EIO) << what << " sector " << s << " " << rc;
            if (!rc)
                EXPECT_EQ(memcmp(r.get(), &shadow_[(size_t)s * 512], 512), 0)
                    << what << " sector " << s;
            else if (readable[s])
                ADD_FAILURE() << what << ": sector " << s << " read before";
            failed += rc != 0;
            readable[s] = rc == 0;
        }
        return failed;
    };
    EXPECT_GT(lost("up again"), 0);
    h = bbh_of(bd_->fi);
    EXPECT_TRUE(eventually([&] { return bbh_get_pending_relocate_count(h) == 0; }, 120000));
    EXPECT_GT(lost("after the relocations"), 0);
    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    EXPECT_GT(lost("restarted"), 0);
    btu_set_readonly(bd_->fi, "test: the segment-header area is still worn out");
    EXPECT_GT(lost("read-only"), 0);
    WRITE_ONCE(eu_cache, cached);
}

// Four writers, eight unaligned writes in flight each, while every 50th
// program fails: what was last acknowledged in every sector reads back,
// also after a restart. A commit can fail before a write into its block is
// in the map; that block is moved once it is.
TEST_F(bd_usb_fail, failed_programs_under_concurrent_unaligned_writers)
{
    constexpr u32 writers = 4, depth = 8, slot = 24, passes = 6;
    span_ = writers * depth * slot;
    shadow_.assign((size_t)span_ * 512, 0);
    const int id = fail_every_nth_program(50);
    std::atomic<int> bad{0};
    std::vector<std::thread> t;
    for (u32 k = 0; k < writers; k++)
        t.emplace_back([&, k] {
            std::vector<page_buf> bufs;
            for (u32 i = 0; i < depth; i++)
                bufs.push_back(page_aligned(slot * 512, 0));
            std::vector<req> rs(depth);
            for (u32 p = 0; p < passes; p++) {
                u64 s[depth];
                u32 n[depth];
                for (u32 i = 0; i < depth; i++) {
                    // Offsets and lengths that cut blocks at every place.
                    const u32 off = (i * 5 + p * 3 + k) % 9, len = 1 + (i * 7 + p * 11 + k) % 15;
                    s[i] = (u64)(k * depth + i) * slot + off;
                    n[i] = len;
                    fill(bufs[i].get(), s[i], n[i], p + 1);
                    rs[i].done = 0;
                    rs[i].start(bd_, s[i], n[i], bufs[i].get(), true);
                }
                for (u32 i = 0; i < depth; i++) {
                    if (!eventually([&] { return rs[i].done.load() == 1; }, request_bound_ms) || rs[i].error) {
                        bad++;
                        continue;
                    }
                    memcpy(&shadow_[s[i] * 512], bufs[i].get(), (size_t)n[i] * 512);
                }
            }
        });
    for (auto &x : t)
        join_idle(x);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    usb_wait_service_idle(bd_);
    card_->nand()->clear_fault(id);
    EXPECT_GT(card_->nand()->counters().faults_fired, 0u);
    settle();
    check("after the writers");
    restart("after a restart");
}

} // namespace
} // namespace ncx_test::usb_fail
