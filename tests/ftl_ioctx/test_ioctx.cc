// The I/O tracker layer: namespace commands cut into trackers, map
// conditions over a hand-built instance's translation context, the sector
// bitmaps, the data cursors of both tracker kinds and the command's single
// completion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bd.h"
#include "bd_ftl.h"
#include "bd_standin.h"
#include "btu_trans.h"
#include "common_fixture.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ioctx.h"
#include "plat/log.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;
using ncx_test::hand_instance;

struct ioctx_dev : ncx_test::common_module {
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    fmm_bdev *dev = nullptr;
    bd_io_paths saved{};
    // What the paths were handed: (kind, start, count, bitmap offset).
    struct seen {
        char kind;
        u64 start, count;
        u32 bmap_off;
    };
    static inline std::vector<seen> log;
    static inline int path_result;

    void SetUp() override
    {
        common_module::SetUp();
        spin_lock_init(&fi->state_lock);
        for (auto &s : h.segs)
            spin_lock_init(&s.lock);
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        dev = static_cast<fmm_bdev *>(kzalloc(sizeof(fmm_bdev), GFP_KERNEL));
        ASSERT_EQ(bdev_init_stats(dev), 0);
        dev->fi = fi;
        dev->state = FMM_BDEV_READY;
        dev->block_size = 4096; // 8 sectors a block
        dev->blk_shift = 3;
        dev->sector_size = 512;
        dev->usbs_per_wb = 16;
        dev->dw_aggr_write = record_dw;
        saved = bd_paths;
        bd_paths = {record_read, record_usb};
        log.clear();
        path_result = 0;
    }
    void TearDown() override
    {
        bd_paths = saved;
        bdev_deinit_stats(dev);
        kfree(dev);
        btu_trans_deinit(fi);
        common_module::TearDown();
    }
    static void take(char k, ioctx *io, u64 s, u32 n)
    {
        log.push_back({k, s, n, io->bmap_off});
        ioctx_endio(nullptr, io, path_result);
    }
    static int record_read(fmm_bdev *, u32, bdev_stats *, ioctx *io, u64 s, u32 n, u64, u32)
    {
        take('r', io, s, n);
        return 0;
    }
    static int record_usb(fmm_bdev *, u32, bdev_stats *, ioctx *io, u64 s, u32 n, u64, u32, int)
    {
        take('u', io, s, n);
        return 0;
    }
    static int record_dw(fmm_bdev *, u32, bdev_stats *, ioctx *io, u64 s, u32 n, u64, u32, int)
    {
        take('d', io, s, n);
        return 0;
    }
    void map(u64 lbn, u32 pbn)
    {
        btu_trans_lock_lbn(fi, 0, lbn);
        ASSERT_EQ(btu_trans_write_map_pbn(fi, 0, lbn, pbn, 0, 0, 0), 0);
        btu_trans_unlock_lbn(fi, 0, lbn);
    }
};

// A command over one buffer: n sectors from `start`, every sector asked for.
struct command {
    ncx_cio c{};
    ncx_cio_mbuf mb[2]{};
    std::vector<u8> data;
    int done = 0, error = 1;

    command(u32 op, u64 start, u32 n, u32 cond = 0) : data((size_t)n * 512)
    {
        ncx_cio_init(&c, 0, op);
        add(start, n, cond, data.data());
        c.done = [](void *d, int e) {
            auto *self = static_cast<command *>(d);
            self->done++;
            self->error = e;
        };
        c.done_data = this;
    }
    void add(u64 start, u32 n, u32 cond, u8 *buf)
    {
        ncx_cio_extent &x = c.ext[c.nr_ext];
        x.mem_kind = NCX_CIO_MEM_BUFS;
        x.mb_count = 1;
        x.mb = &mb[c.nr_ext];
        mb[c.nr_ext] = {buf, 0, (u64)n * 512};
        x.kstart = start;
        x.kcount = n;
        x.cond = cond;
        for (u32 i = c.bmap_len; i < c.bmap_len + n; i++)
            c.requested[i / 64] |= 1ull << (i % 64);
        c.bmap_len = (u16)(c.bmap_len + n);
        c.nr_ext++;
    }
    void ask_only(std::initializer_list<std::pair<u32, u32>> runs)
    {
        memset(c.requested, 0, sizeof(c.requested));
        for (auto [a, n] : runs)
            for (u32 i = a; i < a + n; i++)
                c.requested[i / 64] |= 1ull << (i % 64);
    }
    bool bit(const u64 *m, u32 i) const { return (m[i / 64] >> (i % 64)) & 1; }
};

// With 8 sectors a block, writes are cut at block boundaries and into whole
// blocks; a gap in the asked-for sectors or a second extent starts a new
// tracker even for a read. Each tracker goes where its alignment says, and
// the command completes once, after the last.
TEST_F(ioctx_dev, commands_are_cut_into_trackers)
{
    using runs = std::vector<std::tuple<char, u64, u64>>;
    const struct {
        const char *what;
        u32 op;
        u64 start;
        u32 n;
        std::vector<std::pair<u32, u32>> ask; // empty: all
        runs want;
    } cases[] = {
        {"12 at 4", NCX_CIO_WRITE, 4, 12, {}, {{'u', 4, 4}, {'d', 8, 8}}},
        {"20 at 0", NCX_CIO_WRITE, 0, 20, {}, {{'d', 0, 16}, {'u', 16, 4}}},
        {"read with a gap", NCX_CIO_READ, 0, 12, {{0, 4}, {8, 4}}, {{'r', 0, 4}, {'r', 8, 4}}},
        {"write with a gap", NCX_CIO_WRITE, 0, 16, {{0, 8}, {12, 4}}, {{'d', 0, 8}, {'u', 12, 4}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        log.clear();
        command cmd(k.op, k.start, k.n);
        if (!k.ask.empty()) {
            memset(cmd.c.requested, 0, sizeof(cmd.c.requested));
            for (auto [a, n] : k.ask)
                for (u32 i = a; i < a + n; i++)
                    cmd.c.requested[i / 64] |= 1ull << (i % 64);
        }
        ASSERT_EQ(ncx_cio_submit_io(dev, &cmd.c), 0);
        runs got;
        for (const auto &s : log)
            got.emplace_back(s.kind, s.start, s.count);
        EXPECT_EQ(got, k.want);
        EXPECT_EQ(cmd.done, 1);
        EXPECT_EQ(cmd.error, 0);
        EXPECT_EQ(atomic_read(&cmd.c.outstanding), 0);
    }
}

// Two extents: a tracker per extent, none across them, each tracker's data
// in its own extent's buffer.
TEST_F(ioctx_dev, runs_never_cross_an_extent)
{
    command cmd(NCX_CIO_READ, 100, 3);
    std::vector<u8> second(5 * 512);
    cmd.add(40, 5, 0, second.data());
    ioctx t{}, cur{};
    cur.type = t.type = IOCTX_CIO;
    ioctx_tracker_init(&cur, &cmd.c);
    EXPECT_EQ(cur.kstart, IOCTX_UNSET);
    ASSERT_EQ(ioctx_get_next_tracker(dev, &cur, &t), 1);
    EXPECT_EQ(t.kstart, 100u);
    EXPECT_EQ(t.kcount, 3u);
    ASSERT_EQ(ioctx_get_next_tracker(dev, &cur, &t), 1);
    EXPECT_EQ(t.kstart, 40u);
    EXPECT_EQ(t.kcount, 5u);
    EXPECT_EQ(t.bmap_off, 3u);
    void *d = nullptr;
    u32 got = 0;
    ioctx_begin_parse(&t);
    ioctx_get_current_data(&t, 8, &d, nullptr, &got);
    EXPECT_EQ(d, second.data());
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(ioctx_get_next_tracker(dev, &cur, &t), 0);
}

// Condition 2 writes only the blocks that are not mapped, condition 1 only
// those that are: each run of them goes to the write path, and the skipped
// blocks are counted by condition.
TEST_F(ioctx_dev, map_conditions_select_the_runs_written)
{
    map(1, 200);
    const struct {
        u32 cond;
        std::vector<std::pair<u64, u64>> want;
        u64 skipped;
    } cases[] = {
        {IOCTX_COND_UNMAPPED, {{0, 8}, {16, 8}}, 1},
        {IOCTX_COND_MAPPED, {{8, 8}}, 2},
        {IOCTX_COND_ALWAYS, {{0, 24}}, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cond);
        log.clear();
        command cmd(NCX_CIO_WRITE, 0, 24, k.cond);
        ASSERT_EQ(ncx_cio_submit_io(dev, &cmd.c), 0);
        std::vector<std::pair<u64, u64>> got;
        for (const auto &s : log) {
            EXPECT_EQ(s.kind, 'd');
            EXPECT_EQ(s.bmap_off, (u32)s.start) << "the bitmap follows the run";
            got.emplace_back(s.start, s.count);
        }
        EXPECT_EQ(got, k.want);
        EXPECT_EQ(cmd.done, 1);
        // The per-block check the write path makes counts what it skips.
        ioctx io{};
        io.type = IOCTX_CIO;
        ioctx_tracker_init(&io, &cmd.c);
        const s64 before = atomic64_read(&dev->stats->cond_skip[k.cond]);
        u64 said_no = 0;
        for (u64 b = 0; b < 3; b++)
            said_no += !ioctx_should_update_map(dev, &io, 0, b, nullptr);
        EXPECT_EQ(said_no, k.skipped);
        EXPECT_EQ(atomic64_read(&dev->stats->cond_skip[k.cond]) - before, (s64)k.skipped);
    }
}

// The first error other than -EAGAIN is the command's; the last end
// completes it once.
TEST_F(ioctx_dev, command_completes_once_with_its_first_real_error)
{
    const struct {
        std::vector<int> ends;
        int want;
    } cases[] = {
        {{-EAGAIN, 0}, 0},
        {{0, -EIO, -ENOSPC}, -EIO},
        {{-EAGAIN, -ENOSPC}, -ENOSPC},
    };
    for (const auto &k : cases) {
        command cmd(NCX_CIO_READ, 0, 8);
        atomic_set(&cmd.c.outstanding, (int)k.ends.size());
        for (size_t i = 0; i < k.ends.size(); i++) {
            EXPECT_EQ(cmd.done, 0);
            tsr_cio_endio(&cmd.c, k.ends[i]);
        }
        EXPECT_EQ(cmd.done, 1);
        EXPECT_EQ(cmd.error, k.want);
    }
}

// A path's failure reaches the command; a device not ready refuses before
// anything is cut.
TEST_F(ioctx_dev, submission_by_opcode)
{
    path_result = -EIO;
    command rd(NCX_CIO_READ, 0, 16);
    ASSERT_EQ(ncx_cio_submit_io(dev, &rd.c), 0);
    EXPECT_EQ(rd.done, 1);
    EXPECT_EQ(rd.error, -EIO);
    path_result = 0;

    plat::log_capture cap;
    command bad(7, 0, 8);
    EXPECT_EQ(ncx_cio_submit_io(dev, &bad.c), -EINVAL);
    EXPECT_TRUE(cap.contains("cio_submit_io invalid opcode:7"));
    command attr1(NCX_CIO_COND_ATTR, 0, 8);
    attr1.c.attr = 1;
    EXPECT_EQ(ncx_cio_submit_io(dev, &attr1.c), -EINVAL);

    dev->state = FMM_BDEV_LIMITED;
    log.clear();
    command wr(NCX_CIO_WRITE, 0, 8);
    EXPECT_EQ(ncx_cio_submit_io(dev, &wr.c), -ENODEV);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(wr.done, 0);
}

// Sectors found by a read are marked present, and dirty when their block
// has attribute 1; the bit index follows the tracker's bitmap offset.
TEST_F(ioctx_dev, bitmaps_follow_the_tracker)
{
    command cmd(NCX_CIO_READ, 0, 16);
    cmd.ask_only({{0, 4}, {8, 8}});
    ioctx cur{}, t{};
    cur.type = t.type = IOCTX_CIO;
    ioctx_tracker_init(&cur, &cmd.c);
    ASSERT_EQ(ioctx_get_next_tracker(dev, &cur, &t), 1);
    ASSERT_EQ(ioctx_get_next_tracker(dev, &cur, &t), 1);
    EXPECT_EQ(t.bmap_off, 8u);
    ioctx_mark_ksects_present(&t, 10, 2, 0, 1);
    ioctx_mark_ksects_inserted(&t, 8, 14, 1);
    for (u32 i = 0; i < 16; i++) {
        EXPECT_EQ(cmd.bit(cmd.c.present, i), i == 10 || i == 11 || i == 14) << i;
        EXPECT_EQ(cmd.bit(cmd.c.dirty, i), i == 10 || i == 11) << i;
    }
}

// The bio cursor walks its vectors, zeroing where asked; the command
// cursor walks its buffers from the tracker's place.
TEST_F(ioctx_dev, cursors_walk_the_data_of_both_kinds)
{
    std::vector<u8> a(3 * 512, 0xAA), b(2 * 512, 0xBB);
    bio_vec v[2] = {{a.data(), 3 * 512}, {b.data(), 2 * 512}};
    bio bi{};
    bi.bi_io_vec = v;
    bi.bi_vcnt = 2;
    bi.bi_size = 5 * 512;
    ioctx io;
    ioctx_init_bio(&io, &bi);
    void *d = nullptr;
    u32 got = 0;
    ioctx_get_current_data(&io, 2, &d, nullptr, &got);
    EXPECT_EQ(d, a.data());
    EXPECT_EQ(got, 2u);
    ioctx_zero_and_skip(&io, 2); // the last of a, the first of b
    EXPECT_EQ(a[2 * 512], 0);
    EXPECT_EQ(a[2 * 512 - 1], 0xAA);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[512], 0xBB);
    ioctx_get_current_data(&io, 8, &d, nullptr, &got);
    EXPECT_EQ(d, b.data() + 512);
    EXPECT_EQ(got, 1u);
    ioctx_get_current_data(&io, 8, &d, nullptr, &got);
    EXPECT_EQ(got, 0u);

    std::vector<u8> m(8 * 512, 0xCC);
    command cmd(NCX_CIO_READ, 0, 8);
    cmd.mb[0] = {m.data(), 1024, 6 * 512}; // the buffer starts 2 sectors in
    cmd.c.ext[0].kcount = 6;
    cmd.c.bmap_len = 6;
    ioctx cur{}, t{};
    cur.type = t.type = IOCTX_CIO;
    ioctx_tracker_init(&cur, &cmd.c);
    ASSERT_EQ(ioctx_get_next_tracker(dev, &cur, &t), 1);
    ioctx_begin_parse(&t);
    ioctx_skip(&t, 1);
    ioctx_get_current_data(&t, 2, &d, nullptr, &got);
    EXPECT_EQ(d, m.data() + 1024 + 512);
    EXPECT_EQ(got, 2u);
    ioctx_zero_and_skip(&t, 1);
    EXPECT_EQ(m[1024 + 3 * 512], 0);
    EXPECT_EQ(m[1024 + 4 * 512], 0xCC);
}

} // namespace

namespace
{
// The pools the sector-granular write contexts may use: the largest write
// group, a reserve of 4 (or 4 per group member), the erase pools and 3 held
// back, halved; never below 0. The group size goes to the instance.
TEST_F(ioctx_dev, available_pools)
{
    const struct {
        u32 pools, group_size, sdw;
        int want;
        u32 max_write_pools;
    } cases[] = {
        {16, 2, 0, 1, 8}, // (16 - 8 - 1 - 3) / 2 = 2
        {16, 2, 1, 2, 8}, // (16 - 4 - 1 - 3) / 2 = 4
        {4, 1, 0, 0, 4},  // negative
        {32, 4, 0, 1, 8}, // (32 - 16 - 1 - 3) / 4 = 3
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.pools);
        dev->zp.num_dus = k.pools;
        for (u32 p = 0; p < k.pools; p++)
            dev->zp.du[p].wrgrp = (u16)(p / k.group_size);
        fi->pool_count = k.pools;
        fi->cap_sdw = k.sdw;
        EXPECT_EQ(calculate_available_pools(dev), k.want);
        EXPECT_EQ(fi->max_write_pools, k.max_write_pools);
    }
}
} // namespace

namespace
{
// A downgrade with a request still out waits for it, saying so once
// however long the drain takes; a limited device's downgrade does nothing.
TEST_F(ioctx_dev, downgrade_drains_and_says_so_once)
{
    ncx_test::virtual_clock clock;
    plat::log_capture cap;
    dev->fi = nullptr; // nothing to tear down: the drain alone
    atomic_set(&dev->io_count, 1);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = downgrade_to_limited_ftl(dev, FMM_BDEV_LIMITED); });
    EXPECT_TRUE(ncx_test::eventually([&] { return cap.count("Waiting to drain them") == 1; }));
    clock.advance_ticks(2000);
    EXPECT_EQ(rc.load(), 1) << "still draining";
    EXPECT_EQ(dev->state, (u32)FMM_BDEV_LIMITED);
    atomic_set(&dev->io_count, 0);
    ncx_test::join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(cap.count("Waiting to drain them"), 1u);

    EXPECT_EQ(downgrade_to_limited_ftl(dev, FMM_BDEV_DETACHED), 0);
    EXPECT_EQ(dev->state, (u32)FMM_BDEV_LIMITED);
}
} // namespace
