// The segment-header area written from several threads at once, with the
// register read alongside: every record changed reaches the flash. The
// area's and the superblock's writes against pool selection on another
// thread.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "btu_aseg.h"
#include "btu_fseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
TEST(segh_mt, WritersOnManyThreadsLoseNoRecord)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("seghmt", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
    segh_geometry(f, &io, 64, 2);
    fl.eb_size = f.eb_size;
    ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
    ASSERT_EQ(btu_seg_prepare(&f), 0);
    ASSERT_EQ(btu_seg_init(&f), 0);

    const int n = stress(60);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(4096);
        while (!stop.load()) {
            seq_file m;
            plat_seq_init(&m, buf.data(), buf.size());
            btu_segh_stats_show(&m, &f);
        }
    });
    std::vector<std::thread> writers;
    for (u32 t = 0; t < 3; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < n; i++) {
                segment_descriptor *d = &f.segs[40 + t * 8 + i % 8];
                spin_lock(&d->lock);
                d->hdr.type = i % 2 ? SEG_TYPE_FREE : SEG_TYPE_DIRTY;
                spin_unlock(&d->lock);
                // Half of them queued only, a few switching the area.
                const u32 flags = i % 2 ? 2 : i % 13 == 0 ? 4 : 1;
                EXPECT_EQ(btu_seg_write(&f, d, flags), 0);
            }
        });
    for (auto &w : writers)
        w.join();
    stop = true;
    reader.join();

    ASSERT_EQ(btu_seg_write(&f, &f.segs[0], 1), 0); // what is still queued
    std::vector<segment_header_record> before(f.total_segs);
    for (u32 s = 0; s < f.total_segs; s++)
        before[s] = f.segs[s].hdr;
    btu_seg_deinit(&f, 1);
    ASSERT_EQ(btu_seg_init(&f), 0);
    for (u32 s = 0; s < f.total_segs; s++) {
        EXPECT_EQ(f.segs[s].hdr.type, before[s].type) << s;
        EXPECT_EQ(f.segs[s].hdr.seq, before[s].seq) << s;
    }
    btu_seg_deinit(&f, 0);
    ncxcommon::fmmdebug_unregister(f.dbg);
}

// A writer that selects a pool while the area or the superblock is being
// written. 128 segments in 4 pools of 32: the superblock region and the
// area fill pool 0 and the start of pool 1, which share a write group; only
// pool 1 has free segments.
struct quiesce_race : ::testing::Test {
    static constexpr u32 NSEGS = 128, POOLS = 4, PER_POOL = 32, FIRST_FREE = 38;
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops inner = fl.ops();
    sb_flash_ops io{};
    ndm_zone_params zp{};
    ftl_superblock rec{};
    // What reaches the flash and the force-commits, in order, once armed:
    // 'w' a write, 'c' a commit of pool 1.
    std::mutex mu;
    std::string events;
    std::atomic<bool> armed{false};

    static quiesce_race *self;
    void note(char c)
    {
        if (!armed.load()) return;
        std::lock_guard<std::mutex> g(mu);
        events += c;
    }
    void SetUp() override
    {
        self = this;
        io = inner;
        io.ctx = this;
        io.is_bad = [](void *, u64 o, u8 *c) { return self->inner.is_bad(self->inner.ctx, o, c); };
        io.mark_bad = [](void *, u64 o, u8 c, int t) {
            return self->inner.mark_bad(self->inner.ctx, o, c, t);
        };
        io.erase = [](void *, u64 o, u8 *c) { return self->inner.erase(self->inner.ctx, o, c); };
        io.read = [](void *, u64 o, void *b, u32 u, u32 n, u32 opt, u8 *e) {
            return self->inner.read(self->inner.ctx, o, b, u, n, opt, e);
        };
        io.write = [](void *, u64 o, const void *b, u32 u, u32 n, u8 m, u32 opt, u8 *e) {
            self->note('w');
            return self->inner.write(self->inner.ctx, o, b, u, n, m, opt, e);
        };
        io.erase_async = nullptr;
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("qrace", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"),
                  0);
        segh_geometry(f, &io, NSEGS, POOLS);
        fl.eb_size = f.eb_size;
        f.planes = 1;
        f.data_segs = 40;
        f.bb_limit = f.bb_warning_limit = ~0ull;
        spin_lock_init(&f.state_lock);
        ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
        ASSERT_EQ(btu_seg_prepare(&f), 0);
        ASSERT_EQ(btu_seg_init(&f), 0);
        ASSERT_LT(f.segh_end[1], (u64)FIRST_FREE * f.seg_size);
        ASSERT_GE(f.segh_end[1], f.pool_size) << "the area reaches into pool 1";
        for (u32 s = 0; s < NSEGS; s++)
            f.segs[s].pool = s / PER_POOL;
        for (u32 s = FIRST_FREE; s < 2 * PER_POOL; s++)
            f.segs[s].hdr.type = SEG_TYPE_FREE;
        zp.num_dus = POOLS;
        for (u32 p = 0; p < POOLS; p++) {
            zp.du[p].flags = 1;
            zp.du[p].wrgrp = zp.du[p].mscb = (u16)(p < 2 ? 1 : p + 1);
            f.du[p].wrgrp = f.du[p].wow_grp = zp.du[p].wrgrp;
        }
        ASSERT_EQ(btu_aseg_init1(&f), 0);
        ASSERT_EQ(btu_fseg_init_ds(&f), 0);
        ASSERT_EQ(btu_aseg_init2(&f, &zp), 0);
        f.force_commit = [](void *, u32 pool, u32, u32, u32) {
            if (pool == 1) self->note('c');
            return 0;
        };
        f.force_commit_arg = this;
        rec.magic = FTL_SB_MAGIC;
        ftl_sb_seal(&rec);
    }
    void TearDown() override
    {
        f.superblock = nullptr;
        btu_aseg_deinit2(&f);
        btu_fseg_deinit_ds(&f);
        btu_aseg_deinit1(&f);
        btu_seg_deinit(&f, 0);
        ncxcommon::fmmdebug_unregister(f.dbg);
        self = nullptr;
    }

    // A writer selects pool 1 while `write` runs: it has passed the look at
    // the area's and the superblock's pool sets (and holds the allocator's
    // lock), and waits for pool 0's count of free segments while `write`
    // starts. Whichever comes first, the write must not go to flash while
    // the writer's blocks of the group stay uncommitted.
    void race(const std::function<int()> &write)
    {
        wl_pool *p0 = &f.wl_pools[0];
        btu_wl_lock_pool(p0);
        alloc_pool_set aps{};
        int arc = 1;
        u32 pbn = 0;
        std::thread writer([&] {
            u32 flags = 0;
            int fc = 0, sk = 0, tc = 0;
            arc = btu_alloc_blocks(&f, f.blks_per_wb, &pbn, &aps, ASEG_SLOT_GC, ALLOC_GC, 0, &fc,
                                   &flags, &sk, &tc, 1);
        });
        ASSERT_TRUE(eventually([&] { return spin_is_locked(&f.aseg_lock); }));
        armed = true;
        std::atomic<int> wrc{1};
        std::atomic<bool> done{false};
        std::thread quiescer([&] {
            wrc = write();
            done = true;
        });
        // A write that does not wait for the selection is done by now.
        eventually([&] { return done.load(); }, 200);
        btu_wl_unlock_pool(p0);
        join_idle(writer);
        join_idle(quiescer);
        armed = false;
        EXPECT_EQ(arc, 0);
        EXPECT_EQ(f.segs[pbn >> f.seg_shift].pool, 1u);
        EXPECT_EQ(wrc.load(), 0);
        const size_t c = events.find('c'), w = events.find('w');
        ASSERT_NE(w, std::string::npos) << events;
        EXPECT_LT(c, w) << "written before the selection's writes were committed: " << events;
        btu_put_blocks(&f, (int)f.blks_per_wb, pbn);
        btu_commit_alloc(&f, &aps);
    }
};
quiesce_race *quiesce_race::self = nullptr;

TEST_F(quiesce_race, HeaderWrite)
{
    race([&] { return btu_seg_write(&f, &f.segs[40], 1); });
}

TEST_F(quiesce_race, SuperblockRewrite)
{
    f.superblock = &rec;
    race([&] {
        sb_stats st{};
        return btu_super_rewrite(&f, &io, &st);
    });
}

} // namespace
} // namespace ncx_test
