// The erase thread. On a hand-built instance over flash held in memory,
// with the erase submissions caught so that the cases choose when and how
// each erase ends: credits, completion order, pool choice, retirement
// without an erase, the delayed list and static wear levelling. Then on a
// zone of the model card: a segment's whole way from free to free again,
// and an erase that fails on the card.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "btu_fseg.h"
#include "btu_segh.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "nio.h"
#include "plat/fault.h"
#include "plat/seq_file.h"
#include "test_support.h"
#include "zone_fixture.h"

namespace
{
using namespace ncxv3;
using ncx_test::eventually;
using ncx_test::hand_instance;
using ncx_test::mem_flash;

// The memory flash behind a lock: the erase thread and the case both use it.
struct locked_flash {
    mem_flash m;
    sb_flash_ops inner = m.ops();
    sb_flash_ops ops{};
    spinlock_t lock{};

    static locked_flash &of(void *c) { return *static_cast<locked_flash *>(c); }
    template <class F> auto with(F f)
    {
        spin_lock(&lock);
        auto r = f(m);
        spin_unlock(&lock);
        return r;
    }
    locked_flash()
    {
        ops = inner;
        ops.ctx = this;
        ops.is_bad = [](void *c, u64 o, u8 *cols) {
            return of(c).with(
                [&](mem_flash &) { return of(c).inner.is_bad(of(c).inner.ctx, o, cols); });
        };
        ops.mark_bad = [](void *c, u64 o, u8 cols, int tb) {
            return of(c).with(
                [&](mem_flash &) { return of(c).inner.mark_bad(of(c).inner.ctx, o, cols, tb); });
        };
        ops.mark_bad_forced = [](void *c, u64 o, u8 cols) {
            return of(c).with(
                [&](mem_flash &) { return of(c).inner.mark_bad_forced(of(c).inner.ctx, o, cols); });
        };
        ops.erase = [](void *c, u64 o, u8 *cols) {
            return of(c).with(
                [&](mem_flash &) { return of(c).inner.erase(of(c).inner.ctx, o, cols); });
        };
        ops.erase_async = nullptr;
        ops.write = [](void *c, u64 o, const void *b, u32 u, u32 n, u8 mask, u32 opt, u8 *e) {
            return of(c).with([&](mem_flash &) {
                return of(c).inner.write(of(c).inner.ctx, o, b, u, n, mask, opt, e);
            });
        };
        ops.read = [](void *c, u64 o, void *b, u32 u, u32 n, u32 opt, u8 *e) {
            return of(c).with(
                [&](mem_flash &) { return of(c).inner.read(of(c).inner.ctx, o, b, u, n, opt, e); });
        };
    }
};

// One erase as it was submitted (the pool's nio is reused afterwards).
struct submitted {
    u32 seg;
    std::vector<u64> offs;
    u32 flags;
};

// The submissions the erase thread makes: recorded, and held until the
// case ends them, or ended at once (`autocomplete`), or `batch` at a time
// from inside the thread's own submission.
struct catcher {
    spinlock_t lock{};
    std::vector<submitted> log;
    std::vector<nio *> held;
    std::map<u64, u16> status; // unit status by row offset; 0 otherwise
    size_t batch = 0;
    bool autocomplete = false;
    int rc = 0;
    int rc_once = 0; // the next submission only

    static void end(nio *io, const std::map<u64, u16> &st)
    {
        for (s32 i = 0; i < io->cnt; i++) {
            auto it = st.find(io->iounits[i].offset);
            io->iounits[i].status[0] = it == st.end() ? 0 : it->second;
        }
        io->callback(io, 0);
    }
    int submit(nio *io)
    {
        spin_lock(&lock);
        if (rc || rc_once) {
            const int r = rc ? rc : rc_once;
            rc_once = 0;
            spin_unlock(&lock);
            return r;
        }
        submitted s{static_cast<segment_descriptor **>(io->priv)[1]->hdr.seg_no, {}, io->flags};
        for (s32 i = 0; i < io->cnt; i++)
            s.offs.push_back(io->iounits[i].offset);
        log.push_back(s);
        held.push_back(io);
        std::vector<nio *> now;
        if (autocomplete || (batch && held.size() >= batch)) now.swap(held);
        const auto st = status;
        spin_unlock(&lock);
        for (nio *n : now)
            end(n, st);
        return 0;
    }
    // Ends the oldest held erase; false when none is held.
    bool finish_one()
    {
        spin_lock(&lock);
        if (held.empty()) {
            spin_unlock(&lock);
            return false;
        }
        nio *io = held.front();
        held.erase(held.begin());
        const auto st = status;
        spin_unlock(&lock);
        end(io, st);
        return true;
    }
    size_t submissions()
    {
        spin_lock(&lock);
        const size_t n = log.size();
        spin_unlock(&lock);
        return n;
    }
    submitted at(size_t i)
    {
        spin_lock(&lock);
        submitted s = log.at(i);
        spin_unlock(&lock);
        return s;
    }
};
catcher *g_catch;
int catch_submit(nio *io)
{
    return g_catch->submit(io);
}

// An erase nio as the pools' start-up makes one: private area {instance,
// segment}.
struct fake_nio {
    nio io{};
    iounit units[SEG_MAX_EBS]{};
    void *priv[2]{};
};

// A hand-built instance of `pools` pools of `per_pool` segments with its
// segment-header area over the memory flash, pools and trees built from the
// segments' types as the start-up does, and the erase thread running over
// caught submissions.
struct erase_hand : testing::Test {
    ncx_test::virtual_clock clock;
    ncx_test::page_pool pool_; // the bad-block handler's rings
    hand_instance h;
    ftl_instance &f = *h.fi;
    locked_flash fl;
    catcher cat;
    std::vector<wl_pool> pools;
    std::vector<fake_nio> nios;
    std::vector<u32> delayed;
    int severity = ncxcommon::default_severity;
    bool thread = false;

    void SetUp() override
    {
        ncxcommon::default_severity = 3;
        g_catch = &cat;
        ftl_erase_submit_override = catch_submit;
        snprintf(f.name, sizeof(f.name), "e0");
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("erasetest", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"),
            0);
    }
    void TearDown() override
    {
        if (thread) {
            // Whatever is left is erased on the way out.
            spin_lock(&cat.lock);
            cat.autocomplete = true;
            cat.rc = 0;
            spin_unlock(&cat.lock);
            while (cat.finish_one()) {
            }
            btu_fseg_deinit_thread(&f);
        }
        ftl_erase_submit_override = nullptr;
        g_catch = nullptr;
        if (f.mod[FTL_MOD_BBH]) badblock_handler_deinit_ds(&f);
        if (f.mod[FTL_MOD_SEG]) btu_seg_deinit(&f, 0);
        f.wl_pools = nullptr;
        f.delayed_segs = nullptr;
        if (f.dbg) ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
    }

    u32 per_pool = 0;
    // The area formatted and brought up: every segment outside it free.
    void build(u32 npools, u32 segs_per_pool)
    {
        per_pool = segs_per_pool;
        ncx_test::segh_geometry(f, &fl.ops, npools * segs_per_pool, npools);
        fl.m.eb_size = f.eb_size;
        for (u32 p = 0; p < npools; p++)
            f.du[p].wrgrp = (u16)p; // a write group of its own each
        f.ec_window = 1024;
        f.seq_window = 8192;
        f.bb_limit = f.bb_warning_limit = ~0ull;
        f.low_reserve_warn = 300;
        ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
        ASSERT_EQ(btu_seg_prepare(&f), 0);
        ASSERT_EQ(btu_seg_init(&f), 0);
        ASSERT_EQ(badblock_handler_init_ds(&f), 0);
        for (u32 s = 0; s < f.total_segs; s++)
            if (f.segs[s].hdr.type != SEG_TYPE_RESERVED) f.segs[s].hdr.type = SEG_TYPE_FREE;
    }
    // The i-th segment of a pool counted from its end (the area takes the
    // first segments of the zone).
    u32 seg_of(u32 pool, u32 i = 0)
    {
        const u32 s = (pool + 1) * per_pool - 1 - i;
        EXPECT_NE(f.segs[s].hdr.type, SEG_TYPE_RESERVED) << "segment " << s;
        return s;
    }
    void set(u32 s, u32 type, u32 ec = 0, u32 seq = 0)
    {
        f.segs[s].hdr.type = type;
        f.segs[s].hdr.erase_count = ec;
        f.segs[s].hdr.alloc_seq = seq;
    }
    u64 row(u32 s, u32 r) { return (u64)s * f.seg_size + (u64)r * f.eb_size; }

    // The pools as the start-up builds them, then the thread.
    void start()
    {
        const u32 np = f.pool_count;
        pools.assign(np, wl_pool{});
        nios.assign(np, fake_nio{});
        delayed.assign(16 * np, 0);
        f.wl_pools = pools.data();
        f.delayed_segs = delayed.data();
        const bool ha = f.feature_flags & FTL_FEAT_TAZO;
        for (u32 p = 0; p < np; p++) {
            wl_pool &w = pools[p];
            w.pool_no = p;
            w.first_seg = p * per_pool;
            w.last_seg = w.first_seg + per_pool - 1;
            spin_lock_init(&w.lock);
            btu_wl_init_tree(&w.free_tree, ha ? get_key_as_seq_no : get_key_as_erase_cnt);
            btu_wl_init_tree(&w.free_bad_tree, ha ? get_key_as_seq_no : get_key_as_erase_cnt);
            btu_wl_init_tree(&w.used_tree, get_key_as_erase_cnt);
            btu_wl_init_tree(&w.dirty_tree, get_key_as_erase_cnt);
            btu_wl_init_tree(&w.dirty_bad_tree, get_key_as_erase_cnt);
            fake_nio &n = nios[p];
            n.io.opcode = NIO_ERASE;
            n.io.iounits = n.units;
            n.io.priv = n.priv;
            n.io.callback = seg_erase_callback;
            n.priv[0] = &f;
            w.erase_nio = &n.io;
        }
        for (u32 s = 0; s < f.total_segs; s++) {
            segment_descriptor *sd = &f.segs[s];
            const u32 t = sd->hdr.type;
            if (t == SEG_TYPE_RESERVED) continue;
            wl_pool &w = pools[sd->pool];
            ASSERT_EQ(btu_wl_populate_tree(&f, &w, sd), 0);
            if (t == SEG_TYPE_FREE) atomic_inc(&f.free_segs);
            if (t == SEG_TYPE_DIRTY) {
                w.dirty_cnt++;
                atomic_inc(&f.dirty_segs);
            }
            atomic_inc(&w.total_cnt);
            if (sd->hdr.alloc_seq > w.alloc_seq) w.alloc_seq = sd->hdr.alloc_seq;
            if (sd->hdr.erase_count > w.max_ec) {
                w.max_ec = sd->hdr.erase_count;
                w.max_ec_seg = s;
            }
        }
        for (auto &w : pools)
            if (w.dirty_cnt) atomic_inc(&f.ee_pools);
        f.erase_credits = f.erase_credits_max = np / 32 ? np / 32 : 1;
        free0 = free_segs();
        ASSERT_EQ(btu_fseg_init_thread(&f), 0);
        thread = true;
    }

    int free0 = 0; // free segments when the thread started
    int free_segs() { return atomic_read(&f.free_segs); }
    u32 erased() { return __atomic_load_n(&f.erased, __ATOMIC_RELAXED); }
    u32 delayed_len() { return __atomic_load_n(&f.delayed_len, __ATOMIC_ACQUIRE); }
    u32 credits() { return __atomic_load_n(&f.erase_credits, __ATOMIC_RELAXED); }
    // A pool's figures, read as the erase thread writes them.
    u32 dirty_of(u32 p)
    {
        spin_lock(&f.fseg_lock);
        const u32 d = pools[p].dirty_cnt;
        spin_unlock(&f.fseg_lock);
        return d;
    }
    bool in_erase_set(u32 p)
    {
        return (__atomic_load_n(&f.bmap[PB_ERASE].w[p / 64], __ATOMIC_RELAXED) >> (p % 64)) & 1;
    }
    // Settled: nothing held, pending or in flight, and no pool eligible.
    bool idle()
    {
        return !atomic_read(&f.ee_pools) && !atomic_read(&f.erase_completed) &&
               !atomic_read(&f.erase_inflight) && credits() == f.erase_credits_max &&
               !delayed_len();
    }
    // A segment's record and bad-row count, a pool's figures, read under
    // the locks the erase thread writes them under.
    segment_header_record hdr(u32 s)
    {
        spin_lock(&f.segs[s].lock);
        const segment_header_record r = f.segs[s].hdr;
        spin_unlock(&f.segs[s].lock);
        return r;
    }
    u32 bad_ebs(u32 s)
    {
        spin_lock(&f.segs[s].lock);
        const u32 n = f.segs[s].bad_ebs;
        spin_unlock(&f.segs[s].lock);
        return n;
    }
    template <class F> u32 pool_val(u32 p, F get)
    {
        btu_wl_lock_pool(&pools[p]);
        const u32 v = get(pools[p]);
        btu_wl_unlock_pool(&pools[p]);
        return v;
    }
    u32 seg_type(u32 s)
    {
        spin_lock(&f.segs[s].lock);
        const u32 t = f.segs[s].hdr.type;
        spin_unlock(&f.segs[s].lock);
        return t;
    }
    std::string header_stats()
    {
        return ncx_test::seq_text([&](seq_file *m) { EXPECT_EQ(btu_segh_stats_show(m, &f), 0); });
    }
};

// With 20 pools one erase at a time: the second dirty pool waits for the
// first erase to end.
TEST_F(erase_hand, twenty_pools_erase_one_at_a_time)
{
    build(20, 8);
    const u32 a = seg_of(15), b = seg_of(17);
    set(a, SEG_TYPE_DIRTY);
    set(b, SEG_TYPE_DIRTY);
    start();
    EXPECT_EQ(f.erase_credits_max, 1u);
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 1; }));
    EXPECT_EQ(cat.at(0).seg, a);
    EXPECT_EQ(credits(), 0u);
    EXPECT_EQ(atomic_read(&f.ee_pools), 1);
    EXPECT_TRUE(in_erase_set(15));
    EXPECT_EQ(atomic_read(&f.erase_inflight), 1);
    ASSERT_TRUE(cat.finish_one());
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 2; }));
    EXPECT_EQ(cat.at(1).seg, b);
    EXPECT_FALSE(in_erase_set(15));
    ASSERT_TRUE(cat.finish_one());
    ASSERT_TRUE(eventually([&] { return idle() && free_segs() == free0 + 2; }));
    EXPECT_EQ(erased(), 2u);
    EXPECT_EQ(atomic_read(&f.dirty_segs), 0);
    EXPECT_EQ(seg_type(a), SEG_TYPE_FREE);
    EXPECT_EQ(hdr(a).erase_count, 1u);
}

// Erases that end together are completed newest first: the later erase's
// failed row is marked bad before the earlier one's.
TEST_F(erase_hand, completions_newest_first)
{
    build(64, 4);
    const u32 a = seg_of(40), b = seg_of(41);
    set(a, SEG_TYPE_DIRTY);
    set(b, SEG_TYPE_DIRTY);
    cat.batch = 2;
    cat.status[row(a, 1)] = BLK_BB;
    cat.status[row(b, 1)] = BLK_BB;
    start();
    EXPECT_EQ(f.erase_credits_max, 2u);
    ASSERT_TRUE(eventually([&] { return erased() == 2 && idle(); }));
    ASSERT_EQ(cat.submissions(), 2u);
    EXPECT_EQ(cat.at(0).seg, a);
    const auto marked = fl.with([](mem_flash &m) { return m.marked; });
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[0].first, row(b, 1));
    EXPECT_EQ(marked[1].first, row(a, 1));
    EXPECT_EQ(__atomic_load_n(&f.erase_errs, __ATOMIC_RELAXED), 2u);
}

// A segment whose unusable rows reach half of one parity leaves service
// without an erase; a row with one bad column is still erased, the
// generator told to leave its bad columns out.
struct rowcase {
    u32 row;
    u8 cols;
    bool retired;
};
struct erase_rows : erase_hand, testing::WithParamInterface<rowcase> {
};
TEST_P(erase_rows, unusable_rows_retire_the_segment_without_an_erase)
{
    const rowcase c = GetParam();
    build(4, 64);
    const u32 s = seg_of(3, 2);
    set(s, SEG_TYPE_DIRTY, 7);
    fl.with([&](mem_flash &m) { return m.bad[row(s, c.row)] = c.cols; });
    cat.autocomplete = true;
    start();
    ASSERT_TRUE(eventually([&] { return idle() && !atomic_read(&f.dirty_segs); }));
    EXPECT_EQ(bad_ebs(s), c.retired ? f.ebs_per_seg : 1u);
    if (c.retired) {
        EXPECT_EQ(cat.submissions(), 0u);
        EXPECT_EQ(seg_type(s), SEG_TYPE_BAD);
        EXPECT_EQ(atomic_read(&f.bad_segs), 1);
        EXPECT_EQ(atomic_read(&pools[3].total_cnt), (int)per_pool - 1);
        EXPECT_EQ(free_segs(), free0);
        EXPECT_EQ(erased(), 0u);
        // Every row retired: a record the start-up accepts.
        for (u32 e = 0; e < f.ebs_per_seg; e++)
            EXPECT_EQ(hdr(s).eb_cols[e], 0xCFFFu) << e;
        segment_header_record r = hdr(s);
        segh_seal(&r);
        EXPECT_EQ(btu_segh_check_record(&f, &r), 0);
    } else {
        ASSERT_EQ(cat.submissions(), 1u);
        EXPECT_EQ(cat.at(0).offs, (std::vector<u64>{row(s, 0), row(s, 1)}));
        EXPECT_TRUE(cat.at(0).flags & 0x2);
        EXPECT_EQ(seg_type(s), SEG_TYPE_FREE);
        EXPECT_EQ(hdr(s).erase_count, 8u);
        EXPECT_EQ(hdr(s).eb_cols[c.row], (u16)(c.cols | 1u << 12));
        EXPECT_EQ(free_segs(), free0 + 1);
    }
    EXPECT_EQ(credits(), 1u);
    EXPECT_FALSE(in_erase_set(3));
}
INSTANTIATE_TEST_SUITE_P(rows, erase_rows,
                         testing::Values(rowcase{0, 0x3, true}, rowcase{1, 0xC, true},
                                         rowcase{0, 0x10, false}));

// An erased segment whose header stays queued waits on the delayed list:
// free only when 2 x pools wait (one forced sync for them all) or the
// thread has nothing else to do.
TEST_F(erase_hand, queued_headers_hold_segments_until_the_list_fills)
{
    build(4, 64);
    for (u32 p = 0; p < 4; p++)
        for (u32 i = 3; i < 6; i++)
            set(seg_of(p, i), SEG_TYPE_DIRTY);
    start();
    for (u32 n = 1; n <= 7; n++) {
        ASSERT_TRUE(eventually([&] { return cat.submissions() == n; })) << n;
        ASSERT_TRUE(cat.finish_one());
        ASSERT_TRUE(eventually([&] { return delayed_len() == n; })) << n;
        EXPECT_EQ(free_segs(), free0) << n;
    }
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 8; }));
    ASSERT_TRUE(cat.finish_one());
    ASSERT_TRUE(eventually([&] { return free_segs() == free0 + 8; }));
    EXPECT_EQ(f.erase_hdr_stats[1], 1u); // one forced sync
    EXPECT_EQ(f.erase_hdr_stats[3], 8u); // for eight segments
    spin_lock(&cat.lock);
    cat.autocomplete = true;
    spin_unlock(&cat.lock);
    while (cat.finish_one()) {
    }
    ASSERT_TRUE(eventually([&] { return idle() && free_segs() == free0 + 12; }));
    const std::string st = header_stats();
    EXPECT_NE(st.find("Delayed EC syncs: im/ex : 0/2\n"), std::string::npos) << st;
    EXPECT_NE(st.find("Delayed EC segs: im/ex : 0/12\n"), std::string::npos) << st;
    EXPECT_NE(st.find("Delayed EC segs total/bogus : 12/0\n"), std::string::npos) << st;
    // Each pool's erases numbered in turn.
    for (u32 p = 0; p < 4; p++)
        EXPECT_EQ(pool_val(p, [](const wl_pool &w) { return w.alloc_seq; }), 3u) << p;
}

// A pool that holds the header area (or the write streams) is erased only
// when no other pool has dirty segments.
TEST_F(erase_hand, busy_pools_are_erased_last)
{
    build(4, 64);
    const u32 a = seg_of(1, 4), b = seg_of(2, 4);
    set(a, SEG_TYPE_DIRTY);
    set(b, SEG_TYPE_DIRTY);
    f.bmap[PB_SEGH].w[0] = 1u << 1;
    start();
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 1; }));
    EXPECT_EQ(cat.at(0).seg, b);
    ASSERT_TRUE(cat.finish_one());
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 2; }));
    EXPECT_EQ(cat.at(1).seg, a);
}

// Static wear levelling when an erased segment goes back to the free trees:
// a passive segment far below the pool's most worn one and written long
// ago is queued for relocation; recently written ones are misses; with HA
// markers nothing is queued.
struct wlcase {
    const char *what;
    u32 ec[2], seq[2]; // two passive segments
    bool ha;
    u32 hits, misses;
    int winner; // index of the queued segment, -1 none
};
struct erase_wl : erase_hand, testing::WithParamInterface<wlcase> {
};
TEST_P(erase_wl, static_wear_levelling)
{
    const wlcase c = GetParam();
    build(4, 64);
    if (c.ha) f.feature_flags |= FTL_FEAT_TAZO;
    const u32 p = 2;
    const u32 pass[2] = {seg_of(p, 1), seg_of(p, 2)};
    for (u32 i = 0; i < 2; i++)
        set(pass[i], SEG_TYPE_PASSIVE, c.ec[i], c.seq[i]);
    set(seg_of(p, 3), SEG_TYPE_FREE, 0, 20000); // the pool's sequence
    const u32 d = seg_of(p, 4);
    set(d, SEG_TYPE_DIRTY, 5000);
    cat.autocomplete = true;
    start();
    ASSERT_TRUE(eventually([&] { return idle() && erased() == 1; }));
    EXPECT_EQ(pool_val(p, [](const wl_pool &w) { return w.max_ec; }), 5001u);
    EXPECT_EQ(pool_val(p, [](const wl_pool &w) { return w.max_ec_seg; }), d);
    EXPECT_EQ(hdr(d).alloc_seq, 20001u);
    EXPECT_EQ(pool_val(p, [](const wl_pool &w) { return w.wl_hits; }), c.hits);
    EXPECT_EQ(pool_val(p, [](const wl_pool &w) { return w.wl_misses; }), c.misses);
    // The wear-level ring (no handler thread runs): the queued item.
    const bbh_work_queue &q = bbh_of(&f)->q[BBH_RING_WL];
    EXPECT_EQ(atomic_read(&q.pending), c.winner < 0 ? 0 : 1);
    if (c.winner >= 0) {
        const bbh_work_item &it = q.items[0];
        u32 eb;
        memcpy(&eb, it.payload, 4);
        EXPECT_EQ(eb, pass[c.winner] * f.ebs_per_seg);
        EXPECT_EQ(it.type, (u32)WRWL);
        EXPECT_EQ(it.value, BBH_ORIGIN_WL);
        EXPECT_EQ(pool_val(p, [](const wl_pool &w) { return w.wl_last_seg; }), pass[c.winner]);
    }
}
INSTANTIATE_TEST_SUITE_P(
    wl, erase_wl,
    testing::Values(wlcase{"cold", {100, 1000}, {1, 2}, false, 1, 0, 0},
                    wlcase{"ha_markers", {100, 1000}, {1, 2}, true, 0, 0, -1},
                    wlcase{"all_recent", {100, 1000}, {19000, 19500}, false, 0, 2, -1},
                    // Near the average: not worth a relocation.
                    wlcase{"level", {1000, 1100}, {1, 2}, false, 0, 0, -1},
                    // A recent, less worn segment ahead of the winner pulls
                    // the average below it: no lag, nothing queued.
                    wlcase{"recent_below_winner", {100, 1000}, {19000, 2}, false, 0, 1, -1}),
    [](const testing::TestParamInfo<wlcase> &i) { return std::string(i.param.what); });

// A submission refused as bad data gives the segment up (it stays out of
// every tree) and releases the pool; a bad row that cannot be marked stops
// the thread and leaves the instance read-only.
TEST_F(erase_hand, refused_submission_gives_the_segment_up)
{
    build(4, 64);
    const u32 s = seg_of(2, 5);
    set(s, SEG_TYPE_DIRTY);
    cat.rc = -EBADMSG;
    start();
    ASSERT_TRUE(eventually([&] { return idle() && !atomic_read(&f.dirty_segs); }));
    EXPECT_EQ(free_segs(), free0);
    EXPECT_EQ(dirty_of(2), 0u);
    EXPECT_FALSE(in_erase_set(2));
    EXPECT_EQ(seg_type(s), SEG_TYPE_DIRTY);
    EXPECT_FALSE(btu_is_readonly(&f));
}

// A drive short of superbuffers refuses the submission for now: the segment
// waits in its dirty tree and is erased at a later pass.
TEST_F(erase_hand, submission_without_superbuffers_is_tried_again)
{
    build(4, 64);
    const u32 s = seg_of(2, 5);
    set(s, SEG_TYPE_DIRTY);
    cat.autocomplete = true;
    cat.rc_once = -ENOMEM;
    start();
    ASSERT_TRUE(eventually([&] { return idle() && free_segs() == free0 + 1; }));
    EXPECT_EQ(cat.submissions(), 1u);
    EXPECT_EQ(seg_type(s), SEG_TYPE_FREE);
    EXPECT_EQ(dirty_of(2), 0u);
    EXPECT_FALSE(in_erase_set(2));
    EXPECT_EQ(credits(), 1u);
    EXPECT_FALSE(btu_is_readonly(&f));
}

TEST_F(erase_hand, failed_marking_is_fatal)
{
    build(4, 64);
    const u32 s = seg_of(2, 5);
    set(s, SEG_TYPE_DIRTY);
    cat.autocomplete = true;
    cat.status[row(s, 0)] = BLK_BB;
    fl.with([&](mem_flash &m) { return m.mark_rc[row(s, 0)] = -EIO; });
    start();
    ASSERT_TRUE(eventually([&] { return btu_is_readonly(&f) && credits() == 1u; }));
    EXPECT_EQ(bad_ebs(s), 0u);
    EXPECT_EQ(free_segs(), free0);
    EXPECT_EQ(seg_type(s), SEG_TYPE_DIRTY);
    EXPECT_EQ(__atomic_load_n(&f.erased, __ATOMIC_RELAXED), 0u);
}

// No thread: the error comes back and stays as the handle.
TEST_F(erase_hand, thread_that_cannot_start)
{
    build(4, 64);
    plat::fault_arm("kthread_create:erase_thread_fn");
    EXPECT_EQ(btu_fseg_init_thread(&f), -ENOMEM);
    plat::fault_clear();
    EXPECT_TRUE(IS_ERR(f.erase_thread));
    f.erase_thread = nullptr;
}

// A column of the pool fails while a segment is being erased: when the
// segment would go back to the free trees it is reworked instead (its rows
// marked bad for the column) and erased once more.
TEST_F(erase_hand, column_failed_during_the_erase_reworks_the_segment)
{
    build(4, 64);
    const u32 p = 2, s = seg_of(p, 3);
    set(s, SEG_TYPE_DIRTY);
    start();
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 1; }));
    pools[p].dead_cols = 0x4;
    f.du[p].degraded_cols = 0x4;
    __atomic_or_fetch(&f.bmap[PB_MB].w[0], 1ull << p, __ATOMIC_RELAXED);
    spin_lock(&cat.lock);
    cat.autocomplete = true;
    spin_unlock(&cat.lock);
    ASSERT_TRUE(cat.finish_one());
    ASSERT_TRUE(eventually([&] { return idle() && free_segs() == free0 + 1; }));
    EXPECT_EQ(__atomic_load_n(&f.segs_reworked_erase, __ATOMIC_RELAXED), 1u);
    ASSERT_EQ(cat.submissions(), 2u);
    EXPECT_EQ(cat.at(1).seg, s);
    EXPECT_TRUE(cat.at(1).flags & 0x2);
    const auto forced = fl.with([](mem_flash &m) { return m.forced; });
    EXPECT_EQ(forced, (std::vector<std::pair<u64, u8>>{{row(s, 0), 0x4}, {row(s, 1), 0x4}}));
    EXPECT_EQ(seg_type(s), SEG_TYPE_FREE);
    EXPECT_EQ(hdr(s).erase_count, 2u);
    for (u32 e = 0; e < f.ebs_per_seg; e++)
        EXPECT_EQ(hdr(s).eb_cols[e], 0x1004u) << e;
}

// Asked to stop, the thread first waits for its erases; it goes on erasing
// only while fewer segments than the stop target are free.
struct stopcase {
    const char *what;
    bool below_target;
    u32 erased;
};
struct erase_stop : erase_hand, testing::WithParamInterface<stopcase> {
};
TEST_P(erase_stop, stop_erases_on_below_the_target)
{
    const stopcase c = GetParam();
    build(4, 64);
    for (u32 s = 0; s < f.total_segs; s++)
        if (c.below_target && seg_type(s) == SEG_TYPE_FREE) set(s, SEG_TYPE_PASSIVE);
    for (u32 p = 2; p < 4; p++)
        set(seg_of(p, 7), SEG_TYPE_DIRTY);
    start();
    ASSERT_TRUE(eventually([&] { return cat.submissions() == 1; }));
    const u64 t0 = plat::clock_now_ns();
    std::thread stopper([&] { btu_fseg_deinit_thread(&f); });
    thread = false;
    // Waiting for the erase in flight, the stopping thread sleeps in steps:
    // virtual time moves only then.
    ASSERT_TRUE(eventually([&] { return plat::clock_now_ns() > t0; }));
    ASSERT_TRUE(cat.finish_one());
    spin_lock(&cat.lock);
    cat.autocomplete = true;
    spin_unlock(&cat.lock);
    while (cat.finish_one()) {
    }
    ncx_test::join_idle(stopper);
    EXPECT_EQ(erased(), c.erased);
    EXPECT_EQ(cat.submissions(), (size_t)c.erased);
    EXPECT_EQ(atomic_read(&f.dirty_segs), 2 - (int)c.erased);
}
INSTANTIATE_TEST_SUITE_P(stop, erase_stop,
                         testing::Values(stopcase{"plenty_free", false, 1},
                                         stopcase{"below_target", true, 2}),
                         [](const testing::TestParamInfo<stopcase> &i) {
                             return std::string(i.param.what);
                         });

// ---- on the model card

// A zone formatted and brought up basic over the card's own flash path,
// then its pools and the erase thread. The format leaves every segment
// dirty; the cases count all but the ones they dirty themselves as erased
// already, so the thread erases only those.
class erase_card : public ncx_test::ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        ftl_flash_override = nullptr;
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(format(request()), 0);
        start_up();
    }
    void TearDown() override
    {
        if (card_) card_->nand()->clear_faults();
        if (fi_) {
            stop();
            down(fi_, 1);
            fi_ = nullptr;
        }
        ftl_zone::TearDown();
    }
    void start_up()
    {
        int err = 1;
        fi_ = up(&err);
        ASSERT_NE(fi_, nullptr) << err;
        for (u32 s = 0; s < fi_->total_segs; s++)
            if (fi_->segs[s].hdr.type == SEG_TYPE_DIRTY) fi_->segs[s].hdr.type = SEG_TYPE_FREE;
        plat::module_scope ms(mod_);
        ASSERT_EQ(btu_fseg_init_ds(fi_), 0);
        // The formatted segments count as erased: nothing is taken before.
        for (u32 s = 0; s < fi_->total_segs; s++)
            segd_flags_clear(&fi_->segs[s], SEGD_F_UNERASED);
        ASSERT_EQ(btu_fseg_init_thread(fi_), 0);
        running_ = true;
    }
    void stop()
    {
        if (!running_) return;
        plat::module_scope ms(mod_);
        btu_fseg_deinit_thread(fi_);
        btu_fseg_deinit_ds(fi_);
        running_ = false;
    }
    // Stops and brings the zone up again from what is on flash.
    void restart()
    {
        stop();
        down(fi_, 1);
        int err = 1;
        fi_ = up(&err);
        ASSERT_NE(fi_, nullptr) << err;
    }
    int die_of(u32 du, u32 col) const
    {
        const col_desc &cd = zone_->scbs[du].cols[col];
        const ncxcard::gen3_engine_layout l = ncxcard::gen3_engine_layout_for(
            card_->layout(), card_->nand()->geometry(), card_->ports());
        if (cd.slice >= l.slices.size()) return -1;
        return (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel, cd.subchannel, 0);
    }
    // The last pool: no metadata of the format lives there.
    u32 pool() const { return fi_->pool_count - 1; }
    // Takes a free segment of the pool into use and lets it go dirty; its
    // erase count until then in `ec`.
    segment_descriptor *use_and_release(u32 *ec = nullptr)
    {
        plat::module_scope ms(mod_);
        segment_descriptor *sd = btu_get_free_seg(fi_, SEG_TYPE_ALT, pool(), 2, 0);
        EXPECT_NE(sd, nullptr);
        if (!sd) return nullptr;
        EXPECT_EQ(atomic_read(&fi_->free_segs), free0_ - 1);
        if (ec) *ec = sd->hdr.erase_count;
        EXPECT_EQ(btu_mark_dirty(fi_, sd), 0);
        return sd;
    }
    bool settled(u32 erased)
    {
        return __atomic_load_n(&fi_->erased, __ATOMIC_RELAXED) == erased &&
               atomic_read(&fi_->free_segs) == free0_ && !atomic_read(&fi_->dirty_segs) &&
               !__atomic_load_n(&fi_->delayed_len, __ATOMIC_ACQUIRE);
    }

    ncxcard::gen3_card *card_ = nullptr;
    ftl_instance *fi_ = nullptr;
    bool running_ = false;
    int free0_ = 0;
};

// Free, in use, dirty, erased and free again: one erase more, the pool's
// next allocation number, and the record on flash says so after a restart.
TEST_F(erase_card, a_segment_goes_round)
{
    free0_ = atomic_read(&fi_->free_segs);
    const u32 seq0 = fi_->wl_pools[pool()].alloc_seq;
    u32 ec0 = 0;
    segment_descriptor *sd = use_and_release(&ec0);
    ASSERT_NE(sd, nullptr);
    const u32 n = sd->hdr.seg_no;
    ASSERT_TRUE(eventually([&] { return settled(1); }));
    EXPECT_EQ(sd->hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(sd->hdr.erase_count, ec0 + 1);
    EXPECT_EQ(sd->hdr.alloc_seq, seq0 + 1);
    EXPECT_EQ(fi_->wl_pools[pool()].alloc_seq, seq0 + 1);
    EXPECT_EQ(__atomic_load_n(&fi_->erase_errs, __ATOMIC_RELAXED), 0u);
    const std::string st = ncx_test::show(&fi_->reg_alloc_stats);
    EXPECT_NE(st.find("Outstanding: 0 (Max: 1) Completed: 0 In-flight: 0 EE Pools: 0 Erased: 1\n"),
              std::string::npos)
        << st;
    restart();
    EXPECT_EQ(fi_->segs[n].hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(fi_->segs[n].hdr.erase_count, ec0 + 1);
    EXPECT_EQ(fi_->segs[n].hdr.alloc_seq, seq0 + 1);
}

// After an unclean start a free segment is erased in the taker's thread
// before it is handed out; one whose erase fails goes to the erase thread,
// which retires the column, and the taker gets the next one.
TEST_F(erase_card, a_take_after_an_unclean_start_erases_first)
{
    for (u32 s = 0; s < fi_->total_segs; s++)
        if (fi_->segs[s].hdr.type == SEG_TYPE_FREE) segd_flags_set(&fi_->segs[s], SEGD_F_UNERASED);
    free0_ = atomic_read(&fi_->free_segs);
    // The pool's least worn: the first the take finds. Its first row fails
    // to erase on one column.
    const segment_descriptor *least = nullptr;
    for (u32 s = 0; s < fi_->total_segs; s++) {
        const segment_descriptor *c = &fi_->segs[s];
        if (c->pool != pool() || c->hdr.type != SEG_TYPE_FREE || c->bad_ebs) continue;
        if (!least || c->hdr.erase_count < least->hdr.erase_count) least = c;
    }
    ASSERT_NE(least, nullptr);
    const u32 failing = least->hdr.seg_no;
    const u64 row = (u64)least->hdr.first_wb * fi_->wb_size;
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::erase;
    nf.result = ncxcard::nand_result::erase_failed;
    nf.die = die_of(pool(), 3);
    nf.first_block = nf.last_block = ndm_du_block(zone_, pool(), row % zone_->du_bytes);
    ASSERT_GE(nf.die, 0);
    card_->nand()->add_fault(nf);
    segment_descriptor *sd = nullptr;
    {
        plat::module_scope ms(mod_);
        sd = btu_get_free_seg(fi_, SEG_TYPE_ALT, pool(), 2, 0);
    }
    ASSERT_NE(sd, nullptr);
    EXPECT_NE(sd->hdr.seg_no, failing);
    EXPECT_EQ(sd->hdr.type, (u32)SEG_TYPE_ALT);
    EXPECT_EQ(sd->bad_ebs, 0u);
    EXPECT_FALSE(segd_flags(sd) & SEGD_F_UNERASED);
    ASSERT_TRUE(eventually([&] {
        return __atomic_load_n(&fi_->erased, __ATOMIC_RELAXED) == 2 &&
               atomic_read(&fi_->free_segs) == free0_ - 1 && !atomic_read(&fi_->dirty_segs) &&
               !__atomic_load_n(&fi_->delayed_len, __ATOMIC_ACQUIRE);
    }));
    EXPECT_EQ(__atomic_load_n(&fi_->erase_errs, __ATOMIC_RELAXED), 1u);
    const segment_descriptor *f = &fi_->segs[failing];
    EXPECT_EQ(f->hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(f->bad_ebs, 1u);
    EXPECT_EQ(f->hdr.eb_cols[0], (u16)(1u << 3 | 1u << 12));
    EXPECT_FALSE(segd_flags(f) & SEGD_F_UNERASED);
    card_->nand()->clear_faults();
    plat::module_scope ms(mod_);
    EXPECT_EQ(btu_mark_dirty(fi_, sd), 0);
}

// An erase that fails on one column of the card: the row is marked bad for
// that column, counted against the spare, and the segment comes back with
// the column in its record.
TEST_F(erase_card, failed_erase_retires_the_column)
{
    free0_ = atomic_read(&fi_->free_segs);
    const u32 col = 3;
    const u32 bad_col0 = __atomic_load_n(&fi_->bad_col_eb_count, __ATOMIC_RELAXED);
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::erase;
    nf.result = ncxcard::nand_result::erase_failed;
    nf.die = die_of(pool(), col);
    nf.mode = ncxcard::nand_fault::when::once;
    ASSERT_GE(nf.die, 0);
    card_->nand()->add_fault(nf);
    segment_descriptor *sd = use_and_release();
    ASSERT_NE(sd, nullptr);
    const u32 n = sd->hdr.seg_no;
    ASSERT_TRUE(eventually([&] { return settled(1); }));
    EXPECT_EQ(__atomic_load_n(&fi_->erase_errs, __ATOMIC_RELAXED), 1u);
    EXPECT_EQ(__atomic_load_n(&fi_->bad_col_eb_count, __ATOMIC_RELAXED), bad_col0 + 1);
    EXPECT_EQ(sd->bad_ebs, 1u);
    u32 rows = 0;
    for (u32 e = 0; e < fi_->ebs_per_seg; e++)
        if (sd->hdr.eb_cols[e]) {
            EXPECT_EQ(sd->hdr.eb_cols[e], (u16)(1u << col | 1u << 12)) << e;
            rows++;
        }
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(sd->hdr.type, SEG_TYPE_FREE);
    u16 cols[SEG_MAX_EBS];
    memcpy(cols, sd->hdr.eb_cols, sizeof(cols));
    restart();
    EXPECT_EQ(memcmp(fi_->segs[n].hdr.eb_cols, cols, sizeof(cols)), 0);
    EXPECT_EQ(fi_->segs[n].bad_ebs, 1u);
}

} // namespace
