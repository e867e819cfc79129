// Garbage collection on a hand-built instance: the free-segment pools and
// the allocator of the segment code, the translation context, the metadata
// log's ring and writer, the reverse-map table of the stand-ins. Batches
// move through a table of the test's own (the flash is a map of blocks),
// so that reads and writes can fail and user writes can land between a
// batch's read and its map update.
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btu_dump.h"
#include "btu_aseg.h"
#include "btu_die.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_mtseg.h"
#include "btu_ns.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "btu_die.h"
#include "mem_flash.h"
#include "mtlog_tap.h"
#include "rmap_bare.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "test_support.h"
#include "gc_rig.h"

namespace ncx_test
{
namespace
{
// ---- the thresholds and the user share, on their own
TEST(gc_rate, regular_gc_starts_at_the_threshold_and_stops_below_the_hysteresis)
{
    constexpr u32 T = 100, P = 4;
    EXPECT_TRUE(gc_regular_needed(T, T, 0));
    EXPECT_FALSE(gc_regular_needed(T, T - 1, GC_RQ_REGULAR));
    EXPECT_TRUE(gc_regular_needed(T, 0, GC_RQ_SOS));
    EXPECT_TRUE(gc_regular_continues(T, T - 2 * P, P, 0));
    EXPECT_FALSE(gc_regular_continues(T, T - 2 * P - 1, P, 0));
    EXPECT_TRUE(gc_regular_continues(T, 0, P, GC_RQ_SOS));
}

TEST(gc_rate, the_user_share_follows_the_used_segments)
{
    constexpr u32 T = 100, P = 4, B = 128;
    struct {
        u32 u, rq;
        gc_share share;
        s64 credits; // from 1000
    } cases[] = {
        {T - 2 * P, 0, GC_SHARE_FULL, 1000}, // far enough below: unchanged
        {T - 2 * P + 1, 0, GC_SHARE_INC, 1000 + (2 * P - 1) * B},
        {T - 1, 0, GC_SHARE_INC, 1000 + B},
        {T, 0, GC_SHARE_FULL, 1000},
        {T + 3 * P, 0, GC_SHARE_FULL, 1000},
        {T + 3 * P + 1, 0, GC_SHARE_HALF, 500},
        {T + 5 * P, 0, GC_SHARE_HALF, 500},
        {T + 5 * P + 1, 0, GC_SHARE_ZERO, 0},
        {T - 1, GC_RQ_SOS, GC_SHARE_FULL, 1000}, // forced: no extra share
    };
    for (const auto &c : cases) {
        s64 cr = 1000;
        EXPECT_EQ(gc_user_share(T, c.u, P, B, c.rq, &cr), c.share) << c.u;
        EXPECT_EQ(cr, c.credits) << c.u;
    }
}

// ---- an instance


// ---- requests
TEST_F(gc_rig, a_request_without_regular_usb_or_sos_is_refused)
{
    build();
    for (u32 flags : {0u, GC_RQ_FORCED_USB}) {
        plat::log_capture log;
        gc_enque_rq(fi, 1, 2, 3, flags);
        EXPECT_TRUE(log.contains("Invalid gc req")) << flags;
        EXPECT_EQ(f.gc.request, 0u);
        EXPECT_EQ(f.gc.pending, 0u);
    }
    plat::log_capture log;
    gc_enque_rq(nullptr, 0, 0, 0, GC_RQ_REGULAR);
    EXPECT_TRUE(log.contains("Invalid gc req"));
}

// A request raised before the thread runs stays pending with the regular
// controller on; the thread, once started, serves it and turns it off.
TEST_F(gc_rig, a_request_before_the_thread_is_served_when_it_starts)
{
    build();
    {
        plat::log_capture log;
        gc_enque_rq(fi, 1, 0, 0, GC_RQ_REGULAR);
        EXPECT_TRUE(log.contains("No thread to process"));
    }
    EXPECT_EQ(f.gc.pending, 1u);
    EXPECT_EQ(f.gc.request, GC_RQ_REGULAR);
    EXPECT_EQ(rate_limit_get_credit(reg_rl, 0), 0);
    {
        // Both threads say they started.
        plat::log_capture log;
        const auto sev = f.dbg->severity;
        f.dbg->severity = 6;
        ASSERT_EQ(btu_gc_init_thread(fi), 0);
        f.dbg->severity = sev;
        EXPECT_TRUE(log.contains("Starting gc thread time "));
        EXPECT_TRUE(log.contains("Starting retention thread "));
    }
    ASSERT_TRUE(eventually([&] {
        return __atomic_load_n(&f.gc.request, __ATOMIC_SEQ_CST) == 0 &&
               __atomic_load_n(&f.gc.pending, __ATOMIC_SEQ_CST) == 0;
    }));
    btu_gc_deinit_thread(fi);
}

// Without the last sector-granular collection at unload, the map dump is
// turned off by the collector's first request.
TEST_F(gc_rig, without_the_collection_at_unload_a_request_turns_the_dump_off)
{
    build();
    const int saved_flags = dump_flags, saved_rmmod = do_usb_gc_on_rmmod;
    dump_flags = 3;
    do_usb_gc_on_rmmod = 0;
    ASSERT_EQ(btu_gc_init_thread(fi), 0);
    gc_enque_rq(fi, 1, 0, 0, GC_RQ_REGULAR);
    EXPECT_TRUE(eventually([&] {
        return __atomic_load_n(&f.gc.request, __ATOMIC_SEQ_CST) == 0 &&
               __atomic_load_n(&f.gc.pending, __ATOMIC_SEQ_CST) == 0;
    }));
    EXPECT_EQ(dump_flags, 0);
    btu_gc_deinit_thread(fi);
    do_usb_gc_on_rmmod = saved_rmmod;
    dump_flags = saved_flags;
}

// ---- victims
TEST_F(gc_rig, the_victim_of_a_pool_has_the_best_score_then_the_lower_erase_count)
{
    before_build = [&] {
        passive(0, 40, 9); // equal score, higher erase count
        passive(1, 40, 3);
        passive(2, 40, 3); // equal to 1: the lower segment stays
        passive(3, 10, 0);
        passive(SPP + 0, 20, 0);
        passive(SPP + 1, 30, 0);
    };
    build();
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    EXPECT_EQ(victim(0, 0), 1u);
    EXPECT_EQ(victim(0, 1), SPP + 1);
    EXPECT_EQ(f.gc.set[0].victims, 2u);
    EXPECT_EQ(f.segs[1].gc_count, 1u);
    // Skipped by the next two selections, of either set.
    select_victim_segments_and_fire_rmap(&f.gc, 1);
    EXPECT_EQ(victim(1, 0), 2u);
    EXPECT_EQ(victim(1, 1), SPP + 0);
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    EXPECT_EQ(victim(0, 0), 0u);
    EXPECT_EQ(victim(0, 1), ~0u) << "both marked";
    select_victim_segments_and_fire_rmap(&f.gc, 1);
    EXPECT_EQ(victim(1, 0), 1u);
    EXPECT_EQ(victim(1, 1), SPP + 1);
}

TEST_F(gc_rig, a_segment_whose_invalid_blocks_are_all_lost_to_bad_erase_blocks_is_never_chosen)
{
    before_build = [&] {
        passive(0, 64);
        h.segs[0].hdr.eb_cols[0] = SEG_EB_COLS_RETIRED; // a wholly bad erase block: 64 lost
    };
    build();
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    EXPECT_EQ(victim(0, 0), ~0u);
    EXPECT_EQ(f.gc.set[0].victims, 0u);
}

// In a pool whose die failed, a victim that still has a row in the failed
// column goes to the die's relocation and the pool gets no victim; one
// whose rows that column no longer serves is collected as usual.
TEST_F(gc_rig, a_victim_with_rows_in_a_failed_column_goes_to_the_die_relocation)
{
    struct row {
        const char *what;
        bool failed_pool;
        u8 cols; // bad columns of both rows of the segment
        bool relocated;
    } rows[] = {
        {"no failed die in the pool", false, 0, false},
        {"a row still in the failed column", true, 0, true},
        {"both rows retired in the failed column", true, 0x4, false},
        {"both rows bad in two other columns", true, 0x3, false},
    };
    // Each row's segment scores above the ones after it, and nothing once
    // its row is done.
    before_build = [&] {
        for (u32 i = 0; i < std::size(rows); i++)
            passive(1 + i, 70 - 10 * i);
    };
    build();
    f.wl_pools[0].dead_cols = 0x4;
    for (u32 i = 0; i < std::size(rows); i++) {
        const row &w = rows[i];
        SCOPED_TRACE(w.what);
        const u32 seg = 1 + i;
        for (u32 r = 0; r < 2; r++)
            if (w.cols) mf.bad[(u64)seg * f.seg_size + r * f.eb_size] = w.cols;
        const u64 mb = w.failed_pool ? 1 : 0;
        __atomic_store_n(&f.bmap[PB_MB].w[0], mb, __ATOMIC_SEQ_CST);
        const u32 before = f.err.bad_du_segs[2];
        select_victim_segments_and_fire_rmap(&f.gc, 0);
        (void)gc_wait_rmap_read(&f.gc, 0);
        EXPECT_EQ(victim(0, 0), w.relocated ? ~0u : seg);
        EXPECT_EQ(f.err.bad_du_segs[2] - before, w.relocated ? 1u : 0u);
        EXPECT_EQ((segd_flags(&f.segs[seg]) & SEGD_F_DIE_RELOC) != 0, w.relocated);
        h.segs[seg].invalid_count = 0;
    }
}

TEST_F(gc_rig, wholly_invalid_segments_are_released_without_a_read_even_in_a_skipped_pool)
{
    before_build = [&] {
        passive(0, BPS);
        passive(1, BPS);
        passive(SPP, 30);
    };
    build();
    // Pool 0 holds more free segments than the average plus four.
    btu_wl_lock_pool(&f.wl_pools[0]);
    f.wl_pools[0].free_cnt += 20;
    btu_wl_unlock_pool(&f.wl_pools[0]);
    h.segs[1].read_refs.counter = 1; // referenced: stays
    const int dirty = atomic_read(&f.dirty_segs);
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    f.wl_pools[0].free_cnt -= 20;
    EXPECT_EQ(h.segs[0].hdr.type, SEG_TYPE_DIRTY);
    EXPECT_EQ(h.segs[1].hdr.type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(atomic_read(&f.dirty_segs), dirty + 1);
    EXPECT_EQ(victim(0, 1), SPP);
    const std::string s = stats();
    EXPECT_NE(s.find("GC REG Erase       : 1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("GC DU skipped      : 1\n"), std::string::npos) << s;
    h.segs[1].read_refs.counter = 0;
}

// With namespaces the release waits until its delete-segment log is durable.
TEST_F(gc_rig, with_namespaces_a_release_follows_its_delete_segment_log)
{
    before_build = [&] {
        f.feature_flags |= FTL_FEAT_SPARSE;
        passive(0, BPS);
    };
    build();
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    EXPECT_EQ(h.segs[0].hdr.type, SEG_TYPE_DIRTY);
    EXPECT_EQ(segd_flags(&h.segs[0]) & SEGD_F_RELEASE_AFTER_BARRIER, 0u);
    bool logged = false;
    for (const auto &a : mtlog_tap_applied(fi))
        logged |= a.slot.e.lbn == SPECIAL_LBN_DEL_SEG && a.slot.e.pbn == 0;
    EXPECT_TRUE(logged);
}

// ---- batches
TEST_F(gc_rig, a_batch_takes_the_blocks_the_forward_map_still_points_at)
{
    before_build = [&] { passive(1, BPS - 4); };
    build();
    put(BPS + 0, 0, 100);
    put(BPS + 1, 0, 101);
    put(BPS + 5, 0, 105);
    put(BPS + 7, 0, 107);
    // A stale reverse-map entry: the LBN lives elsewhere now.
    ASSERT_EQ(rm->add(BPS + 3, 103, 0, 0), 0);
    put(15 * BPS, 0, 103);
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    ASSERT_EQ(gc_wait_rmap_read(&f.gc, 0), 0);
    f.gc.set[0].progress[0].valid = 4;
    update_pool_info_for_each_pool(&f.gc, 0);
    const int n = select_regular_src_blocks(fi, 0, 0, 0, GC_KIND_REG, 0);
    ASSERT_EQ(n, 4);
    std::set<u32> src;
    for (int i = 0; i < n; i++)
        src.insert(f.gc.batch.src[i]);
    EXPECT_EQ(src, (std::set<u32>{BPS, BPS + 1, BPS + 5, BPS + 7}));
    EXPECT_EQ(select_regular_src_blocks(fi, 0, 1, f.gc.slot_cap, GC_KIND_REG, 0), -2);
}

TEST_F(gc_rig, a_victim_erased_after_its_selection_yields_no_blocks)
{
    before_build = [&] { passive(1, BPS - 1); };
    build();
    put(BPS, 0, 1);
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    ASSERT_EQ(gc_wait_rmap_read(&f.gc, 0), 0);
    h.segs[1].hdr.erase_count++;
    EXPECT_EQ(select_regular_src_blocks(fi, 0, 0, 0, GC_KIND_REG, 0), -2);
}

TEST_F(gc_rig, a_crc_the_maps_disagree_on_makes_the_instance_read_only_and_the_block_still_moves)
{
    before_build = [&] {
        f.feature_flags |= FTL_FEAT_DATTR1;
        passive(1, BPS - 1);
    };
    build();
    btu_trans_lock_lbn(fi, 0, 9);
    btu_trans_write_map_pbn(fi, 0, 9, BPS + 2, 0, 0, 0x1234);
    btu_trans_unlock_lbn(fi, 0, 9);
    ASSERT_EQ(rm->add(BPS + 2, 9, 0, 0x4321), 0);
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    ASSERT_EQ(gc_wait_rmap_read(&f.gc, 0), 0);
    plat::log_capture log;
    EXPECT_EQ(select_regular_src_blocks(fi, 0, 0, 0, GC_KIND_REG, 0), 1);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_TRUE(log.contains("rmap and fmap disagress on crc lbn:9 pbn:130"));
}

// ---- relocation
struct reloc : gc_rig {
    // Two victims of 20 valid blocks each, one per pool.
    void fill()
    {
        before_build = [&] {
            passive(1, BPS - 20);
            passive(SPP + 1, BPS - 20);
        };
        build();
        for (u32 i = 0; i < 20; i++) {
            put(BPS + i * 3, 0, 1000 + i);
            put((SPP + 1) * BPS + i * 2, 0, 2000 + i);
        }
        select_victim_segments_and_fire_rmap(&f.gc, 0);
        ASSERT_EQ(victim(0, 0), 1u);
        ASSERT_EQ(victim(0, 1), SPP + 1);
    }
    // One pass over set 0, as the request runs it; `kinds` 3 runs the
    // sector-granular kind beside the regular one.
    int pass(u32 kinds = 1)
    {
        if (const int rc = gc_wait_rmap_read(&f.gc, 0)) return rc;
        for (u32 p = 0; p < POOLS; p++) {
            f.gc.set[0].progress[p].valid = 20;
            f.gc.set[0].pos[p] = 0;
        }
        update_pool_info_for_each_pool(&f.gc, 0);
        setup_iostate_for_start(fi, GC_KIND_REG);
        if (kinds & 2)
            setup_iostate_for_start(fi, GC_KIND_USB);
        else
            f.gc.ks[GC_KIND_USB].free_slots = 0;
        f.gc.clamp = 1; // no pacing on the users here
        u32 active = kinds;
        const int rc = gc_process_segs_andor_usb(&f.gc, &active, 0);
        wait_for_all_ios(fi, GC_KIND_USB);
        wait_for_all_ios(fi, GC_KIND_REG);
        return rc;
    }
};

TEST_F(reloc, every_valid_block_moves_and_reads_back)
{
    fill();
    ASSERT_EQ(pass(), 0);
    flush();
    for (u32 i = 0; i < 20; i++) {
        EXPECT_NE(pbn_of(0, 1000 + i) >> f.seg_shift, 1u);
        EXPECT_NE(pbn_of(0, 2000 + i) >> f.seg_shift, SPP + 1);
    }
    expect_data(0, 1000, 20);
    expect_data(0, 2000, 20);
    EXPECT_EQ(f.gc.st.blocks_moved, 40u) << stats() << reads << " " << writes;
    EXPECT_EQ(f.gc.st.collision, 0u);
    EXPECT_EQ(h.segs[1].invalid_count, BPS);
    EXPECT_EQ(h.segs[SPP + 1].invalid_count, BPS);
    EXPECT_EQ(f.gc.st.metalog_credits, 0u);
    EXPECT_GT(rate_limit_stats(reg_rl, 0), 0) << "the users were credited";
}

TEST_F(reloc, a_user_write_between_the_read_and_the_update_wins)
{
    fill();
    const u32 user_pbn = 15 * BPS + 1;
    bool once = false;
    between_read_and_update = [&](u32) {
        if (once) return;
        once = true;
        // The user's write of the batch's first LBN lands now.
        put(user_pbn, 0, f.gc.batch.lbn[0]);
    };
    ASSERT_EQ(pass(), 0);
    flush();
    EXPECT_EQ(f.gc.st.collision, 1u);
    u32 at_user = 0;
    for (u32 i = 0; i < 20; i++)
        at_user += pbn_of(0, 1000 + i) == user_pbn || pbn_of(0, 2000 + i) == user_pbn;
    EXPECT_EQ(at_user, 1u);
    expect_data(0, 1000, 20);
    expect_data(0, 2000, 20);
}

TEST_F(reloc, a_read_error_of_type_one_keeps_the_batch_another_abandons_it)
{
    fill();
    struct {
        u32 types;
        bool moved;
    } cases[] = {{1u << 1, true}, {1u << 3 | 1u << 1, false}};
    for (const auto &c : cases) {
        read_status = -5;
        read_types = c.types;
        const u32 before = pbn_of(0, 1000);
        ASSERT_EQ(pass(), 0);
        flush();
        EXPECT_EQ(pbn_of(0, 1000) != before, c.moved) << c.types;
        EXPECT_EQ(f.gc.read_failed, c.moved ? 0u : 1u);
        expect_data(0, 1000, 20);
        if (c.moved) {
            // Start again from fresh victims for the next case.
            f.gc.read_failed = 0;
            for (u32 i = 0; i < 20; i++) {
                put(3 * BPS + i, 0, 1000 + i);
                put((SPP + 3) * BPS + i, 0, 2000 + i);
            }
            h.segs[3].hdr.type = h.segs[SPP + 3].hdr.type = SEG_TYPE_PASSIVE;
            h.segs[3].invalid_count = h.segs[SPP + 3].invalid_count = BPS - 20;
            select_victim_segments_and_fire_rmap(&f.gc, 0);
            ASSERT_EQ(victim(0, 0), 3u);
        }
    }
}

// An abandoned regular read drops the carry-over of its own slot only: the
// sector-granular slot of the same number keeps what it carries.
TEST_F(reloc, an_abandoned_read_drops_its_own_slots_carry_over_only)
{
    fill();
    setup_iostate_for_start(fi, GC_KIND_REG);
    const u32 slot = 1;
    *gc_carry(&f.gc, GC_KIND_REG, slot) = 3;
    *gc_carry(&f.gc, GC_KIND_USB, slot) = 5;
    *gc_carry(&f.gc, GC_KIND_REG, 0) = 7;
    gc_bit_set(f.gc.ks[GC_KIND_REG].busy, slot);
    f.gc.ks[GC_KIND_REG].free_slots--;
    f.gc.ks[GC_KIND_REG].writes = 1;
    reg_relocate_done(fi, 0, slot, gc_slot_first(&f.gc, GC_KIND_REG, slot), 0, -5, 0);
    EXPECT_EQ(*gc_carry(&f.gc, GC_KIND_REG, slot), 0u);
    EXPECT_EQ(*gc_carry(&f.gc, GC_KIND_USB, slot), 5u);
    EXPECT_EQ(*gc_carry(&f.gc, GC_KIND_REG, 0), 7u);
    EXPECT_EQ(f.gc.ks[GC_KIND_REG].free_slots, (int)POOLS);
    EXPECT_EQ(f.gc.ks[GC_KIND_REG].writes, 0);
    *gc_carry(&f.gc, GC_KIND_USB, slot) = *gc_carry(&f.gc, GC_KIND_REG, 0) = 0;
}

// The forced sector-granular collection of the device's stop runs beside a
// regular pass with no sector-level entry to merge: that kind ends while
// regular batches are read, and the regular ones are still written (the
// loop must not keep asking the ended kind for batches). The pass runs on
// a thread of its own, so that a loop that never ends fails the case.
TEST_F(reloc, a_kind_that_ends_early_leaves_the_other_to_finish_the_pass)
{
    fill();
    __atomic_fetch_or(&f.gc.request, GC_RQ_USB | GC_RQ_FORCED_USB, __ATOMIC_SEQ_CST);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = pass(3); });
    const bool ended = eventually([&] { return rc.load() != 1; });
    // Let a looping pass go on with the regular kind, so that the case
    // fails rather than hangs.
    if (!ended) __atomic_store_n(&f.gc.ks[GC_KIND_USB].free_slots, 0, __ATOMIC_RELEASE);
    join_idle(t);
    ASSERT_TRUE(ended) << "the pass kept selecting batches of the ended kind";
    EXPECT_EQ(rc.load(), 0);
    flush();
    EXPECT_EQ(f.gc.ks[GC_KIND_REG].reads + f.gc.ks[GC_KIND_REG].writes, 0);
    EXPECT_EQ(f.gc.ks[GC_KIND_USB].reads + f.gc.ks[GC_KIND_USB].writes, 0);
    EXPECT_EQ(f.gc.request & GC_RQ_USB, 0u) << "no entry left: the kind is done";
    EXPECT_EQ(f.gc.st.blocks_moved, 40u) << stats();
    EXPECT_EQ(h.segs[1].invalid_count, BPS);
    EXPECT_EQ(h.segs[SPP + 1].invalid_count, BPS);
    expect_data(0, 1000, 20);
    expect_data(0, 2000, 20);
}

// The open delayed writes of the work groups in use commit after a GC
// allocation: the block device's callback is asked for exactly the pools in
// use, every kind, busy contexts included.
struct commits {
    std::vector<std::array<u32, 3>> calls;
    static int cb(void *arg, u32 pool, u32 kinds, u32 f, u32)
    {
        static_cast<commits *>(arg)->calls.push_back({pool, kinds, f});
        return 0;
    }
};

TEST_F(reloc, a_gc_allocation_commits_the_work_groups_in_use)
{
    fill();
    commits c;
    qftl_register_force_commit_callback(fi, commits::cb, &c);
    const struct {
        u64 in_use;
        std::vector<u32> pools;
    } cases[] = {{0, {}}, {1, {0}}, {2, {1}}, {3, {0, 1}}};
    const pool_bmap saved = f.bmap[PB_INUSE];
    for (const auto &k : cases) {
        SCOPED_TRACE(k.in_use);
        c.calls.clear();
        f.bmap[PB_INUSE] = pool_bmap{};
        f.bmap[PB_INUSE].w[0] = k.in_use;
        gc_commit_work_groups(fi);
        ASSERT_EQ(c.calls.size(), k.pools.size());
        for (size_t i = 0; i < k.pools.size(); i++)
            EXPECT_EQ(c.calls[i], (std::array<u32, 3>{k.pools[i], 3, 1}));
    }
    // A pass whose allocation finds pools sampled in use commits the pool
    // a writer holds (its group is its own).
    c.calls.clear();
    f.bmap[PB_INUSE].w[0] = f.bmap[PB_SAMPLED].w[0] = 2;
    ASSERT_EQ(pass(), 0);
    f.bmap[PB_INUSE] = saved;
    ASSERT_FALSE(c.calls.empty());
    for (const auto &k : c.calls)
        EXPECT_EQ(k, (std::array<u32, 3>{1, 3, 1}));
    qftl_unregister_force_commit_callback(fi);
}

TEST_F(reloc, a_failed_write_changes_no_mapping_and_gives_back_its_blocks_and_credits)
{
    fill();
    write_status = -5;
    std::vector<u32> before;
    for (u32 i = 0; i < 20; i++)
        before.push_back(pbn_of(0, 1000 + i));
    ASSERT_EQ(pass(), 0);
    flush();
    for (u32 i = 0; i < 20; i++)
        EXPECT_EQ(pbn_of(0, 1000 + i), before[i]);
    EXPECT_EQ(f.gc.st.blocks_moved, 0u);
    EXPECT_EQ(f.gc.st.metalog_credits, 0u);
    expect_data(0, 1000, 20);
}

// The pass opens a GC segment in each pool; the segment event takes the
// extra log entry its write reserved. Eight held entries keep the credits
// below the maximum, whose clamp would hide an entry given back twice.
TEST_F(reloc, a_pass_gives_back_only_the_log_entries_it_did_not_use)
{
    fill();
    mtlog_ctx *c = mtlog_of(fi);
    ASSERT_EQ(btu_mtlog_reserve_entries(fi, 8, 2), 0);
    ASSERT_EQ(pass(), 0);
    flush();
    btu_mtlog_deinit_thread(fi); // everything written is reaped
    EXPECT_EQ(mtlog_credits_left(c), (s64)c->credits.max - 8);
    btu_mtlog_return_entries(fi, 8, 2);
}

// A forced request runs five passes even below the threshold, then ends.
TEST_F(reloc, sos_runs_five_passes_below_the_threshold_and_ends_by_itself)
{
    before_build = [&] {
        for (u32 s = 1; s < 7; s++) {
            passive(s, BPS - 14);
            passive(SPP + s, BPS - 14);
        }
    };
    build();
    for (u32 s = 1; s < 7; s++)
        for (u32 i = 0; i < 14; i++) {
            put(s * BPS + i, 0, s * 100 + i);
            put((SPP + s) * BPS + i, 0, s * 100 + 50 + i);
        }
    __atomic_fetch_or(&f.gc.request, GC_RQ_SOS | GC_RQ_REGULAR, __ATOMIC_SEQ_CST);
    ASSERT_EQ(gc_process_request(&f.gc), 0);
    flush();
    EXPECT_EQ(f.gc.st.success, 5u);
    EXPECT_EQ(f.gc.st.sos, 5u);
    EXPECT_EQ(f.gc.st.times, 1u);
    EXPECT_EQ(f.gc.request, 0u);
    EXPECT_EQ(f.gc.st.blocks_moved, 5u * 2 * 14) << stats();
    for (u32 s = 1; s < 7; s++) {
        expect_data(0, s * 100, 14);
        expect_data(0, s * 100 + 50, 14);
    }
    const std::string s = stats();
    EXPECT_NE(s.find("GC SOS             : 5\n"), std::string::npos) << s;
}

// The share a pass leaves the users reaches the regular controller: half
// above T + 3P, none above T + 5P (and the pass is clamped).
TEST_F(reloc, the_used_count_sets_the_share_of_a_pass)
{
    fill();
    f.data_segs = 2; // T
    struct {
        u32 seg;   // this case's victims: seg and SPP + seg
        int extra; // used segments beyond the victims
        bool zero;
        const char *counter;
    } cases[] = {{1, 3 * POOLS + 1, false, "GC rate half       : 1\n"},
                 {3, 5 * POOLS + 1, true, "GC rate zero       : 1\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        for (u32 s : {c.seg, SPP + c.seg}) {
            segd_flags_clear(&h.segs[s], SEGD_F_GC_MARKS);
            if (h.segs[s].hdr.type == SEG_TYPE_PASSIVE) continue;
            passive(s, BPS - 20);
            for (u32 i = 0; i < 20; i++)
                put(s * BPS + i, 0, (s < SPP ? 1000 : 2000) + i);
        }
        // The last case's emptied victims go first, so that U is what it says.
        for (auto &sd : h.segs) {
            if (sd.hdr.type == SEG_TYPE_PASSIVE && sd.invalid_count == BPS) {
                ASSERT_EQ(btu_mark_dirty(fi, &sd), 0);
            }
        }
        atomic_set(&f.passive_segs, 2 + c.extra);
        s64 ratio = -1;
        between_read_and_update = [&](u32) {
            if (ratio < 0) ratio = rate_limit_stats(reg_rl, 7);
        };
        gc_enque_rq(fi, 0, 0, 0, GC_RQ_REGULAR);
        ASSERT_EQ(gc_process_request(&f.gc), 0);
        flush();
        EXPECT_EQ(f.gc.clamp, 1u);
        EXPECT_EQ(ratio == 0, c.zero) << ratio;
        EXPECT_NE(stats().find(c.counter), std::string::npos) << stats();
        expect_data(0, 1000, 20);
        expect_data(0, 2000, 20);
    }
}

// ---- the credits of a pass
// The rig with the geometry and the layouts a format derives: a write block
// of 16 blocks, two of them its header; a raided one gives two more rows to
// parity.
struct credit_case {
    const char *name;
    u32 raid;
    u16 bad_cols; // the victim's first erase block's bad-column word
    s64 places;   // user blocks of a segment of 8 write blocks
    friend void PrintTo(const credit_case &c, std::ostream *os) { *os << c.name; }
};

struct pass_credit : gc_rig, ::testing::WithParamInterface<credit_case> {
    bool layouts = false;
    void SetUp() override
    {
        gc_rig::SetUp();
        if (HasFatalFailure()) return;
        f.raid = GetParam().raid;
        f.layout_type = WBL_TYPE_V3;
        btu_super_derive(fi, nullptr);
        ASSERT_EQ(wb_layout_init(fi), 0);
        layouts = true;
    }
    void TearDown() override
    {
        if (layouts) wb_layout_deinit(fi);
        gc_rig::TearDown();
    }
};

// The users are credited with what the pass frees for them: the blocks the
// emptied victim places for them once rewritten, less the valid blocks the
// pass moves into such blocks.
TEST_P(pass_credit, a_pass_credits_the_users_with_the_blocks_its_victim_will_place)
{
    constexpr u32 valid = 10;
    before_build = [&] {
        passive(1, BPS - valid);
        h.segs[1].hdr.eb_cols[0] = GetParam().bad_cols;
    };
    build();
    for (u32 i = 0; i < valid; i++)
        put(BPS + i, 0, 500 + i);
    s64 ratio = -1;
    between_read_and_update = [&](u32) {
        if (ratio < 0) ratio = rate_limit_stats(reg_rl, 7);
    };
    __atomic_fetch_or(&f.gc.request, GC_RQ_SOS | GC_RQ_REGULAR, __ATOMIC_SEQ_CST);
    ASSERT_EQ(gc_process_request(&f.gc), 0);
    flush();
    EXPECT_EQ(ratio, calc_add_ratio(valid, GetParam().places - valid));
    expect_data(0, 500, valid);
}

INSTANTIATE_TEST_SUITE_P(layouts, pass_credit,
                         ::testing::Values(credit_case{"plain", 0, 0, 8 * 14},
                                           credit_case{"raided", 1, 0, 8 * 12},
                                           credit_case{"plain_bad_column", 0, 0x1001, 8 * 14 - 4 * 2},
                                           credit_case{"raided_bad_column", 1, 0x1001, 8 * 12 - 4 * 2}),
                         [](const auto &i) { return std::string(i.param.name); });

// A cache block is dropped when its segment's read hits, scaled, outweigh
// its own hit count; a namespace over its capacity drops it anyway and
// counts the drop.
TEST_F(gc_rig, a_cache_block_is_weighed_against_its_segments_read_hits)
{
    build();
    struct {
        u32 cls, need, seg_hits, hits;
        bool drop;
    } cases[] = {
        {3, 2, BPS / 4, 1, true},      // threshold 1 << 16
        {3, 2, BPS / 4 - 1, 1, false}, // just below
        {3, 2, BPS * 64, 129, false},  // a block read that often stays
        {2, 1, BPS, 1, true},          // class 2 weighs a quarter
        {2, 1, BPS - 1, 1, false},
        {3, 1, BPS * 64, 0, false}, // not asked for this class
        {4, 4, 0, 100, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gc_cache_drop(fi, 0, c.cls, c.need, c.seg_hits, c.hits), c.drop)
            << c.cls << " " << c.seg_hits << " " << c.hits;
    ASSERT_EQ(btu_ns_init(fi), 0);
    namespace_entry *e = &btu_ns_table(fi)->entries[0];
    e->total_capacity = 1;
    e->valid_count = 2;
    EXPECT_TRUE(gc_cache_drop(fi, 0, 3, 2, 0, 1));
    EXPECT_EQ(e->cap_drop, 1u);
    btu_ns_deinit(fi);
}

// ---- the sector-level branch of a batch read
struct sectors : gc_rig {
    static constexpr u32 E = 3;             // the batch entry under test
    std::vector<std::pair<u64, u32>> reads; // (physical sector, sector)
    static int rec(void *arg, u32, u64 psn, u32 sector)
    {
        static_cast<sectors *>(arg)->reads.push_back({psn, sector});
        return 0;
    }
    // LBN `lbn` of namespace 0 over `base` (0: none) with the sectors in
    // `written` rewritten at `psn0 + sector`; `hold` keeps the writer's
    // reference. The batch entry as selection leaves it.
    void make(u64 lbn, u32 base, std::initializer_list<u32> written, u64 psn0, u32 attr,
              bool hold = false)
    {
        btu_trans_lock_lbn(fi, 0, lbn);
        if (base) btu_trans_write_map_pbn(fi, 0, lbn, base, 0, 0, 0xA5A50000u);
        u32 b = 0, seq = 0, ec = 0, fresh = 0;
        // Each sector write takes a reference its record gives back.
        for (u32 sct : written) {
            ASSERT_GT(btu_trans_init_map_sector(fi, 0, lbn, 0, &b, &seq, &ec, &fresh, 0), 0);
            ASSERT_EQ(btu_trans_write_map_sector(fi, 0, lbn, b, 0, attr, ec, sct, psn0 + sct), 0);
        }
        if (hold) {
            ASSERT_GT(btu_trans_init_map_sector(fi, 0, lbn, 0, &b, &seq, &ec, &fresh, 0), 0);
        }
        u32 raw = 0;
        (void)btu_trans_read_map_pbn(fi, 0, lbn, &raw, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     0, 0);
        btu_trans_unlock_lbn(fi, 0, lbn);
        ASSERT_NE(raw & 0x80000000u, 0u);
        gc_batch &bt = f.gc.batch;
        bt.lbn[E] = lbn;
        bt.ns[E] = 0;
        bt.src[E] = bt.l4_idx[E] = raw;
        bt.l4_seq[E] = 1;
        bt.attr[E] = 0;
    }
    void expect_skipped()
    {
        EXPECT_EQ(f.gc.batch.l4_idx[E], 0u);
        EXPECT_EQ(f.gc.batch.l4_seq[E], (u32)-1);
        EXPECT_EQ(f.gc.batch.attr[E], GC_ATTR_SKIPPED);
    }
};

// Sectors still in the base block are read from it, rewritten ones from
// where they now lie; the entry takes the base block as its source.
TEST_F(sectors, a_block_is_folded_from_its_base_and_its_rewritten_sectors)
{
    build();
    make(40, 3 * BPS + 5, {2, 6}, 9000, 0);
    ASSERT_EQ(gc_resolve_sector_entry(fi, GC_KIND_REG, E, rec, this), 1);
    ASSERT_EQ(reads.size(), 8u);
    for (u32 s = 0; s < 8; s++) {
        EXPECT_EQ(reads[s].second, s);
        if (s == 2 || s == 6)
            EXPECT_EQ(reads[s].first, 9000u + s);
        else
            EXPECT_NE(reads[s].first, 0u);
    }
    EXPECT_EQ(f.gc.batch.src[E], 3 * BPS + 5);
    EXPECT_NE(f.gc.batch.l4_seq[E], 0u);
    EXPECT_NE(f.gc.batch.l4_idx[E] & 0x80000000u, 0u);
}

// Without a base, unwritten sectors are zero-filled and the folded data
// attribute says so: the check value gains 0x44bf per such sector, each
// field is 2 (16-bit attributes) or 0 (8-bit), a written sector gives its own.
TEST_F(sectors, holes_are_zero_filled_and_counted_in_the_data_attribute)
{
    struct {
        u64 feature;
        u32 want;
    } cases[] = {
        // Sector 3 written with attribute 1, seven holes.
        {FTL_FEAT_DATTR2,
         ((0xffffu + 7 * 0x44bfu) & 0xffff) | (((0xaaaau & ~(3u << 8)) | (1u << 8)) << 16)},
        {FTL_FEAT_DATTR1, ((0xffffu + 7 * 0x44bfu) & 0xff) | ((1u << 4) << 8)},
    };
    build();
    for (const auto &c : cases) {
        // The sector-level table keeps attributes of the width the
        // instance had when its map was made.
        btu_trans_deinit(fi);
        f.feature_flags = (f.feature_flags & ~(FTL_FEAT_DATTR1 | FTL_FEAT_DATTR2)) | c.feature;
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        reads.clear();
        const u64 lbn = 50 + c.feature;
        make(lbn, 0, {3}, 7000, 1);
        const u64 before = f.gc.st.usb_skip_sect;
        ASSERT_EQ(gc_resolve_sector_entry(fi, GC_KIND_REG, E, rec, this), 1);
        EXPECT_EQ(f.gc.st.usb_skip_sect - before, 7u);
        u32 zero = 0;
        for (const auto &r : reads)
            zero += r.first == ~0ull;
        EXPECT_EQ(zero, 7u);
        EXPECT_EQ(f.gc.batch.attr[E], c.want) << std::hex << f.gc.batch.attr[E];
    }
}

// An entry a writer still holds, or one no longer sector-mapped, is not
// read: it keeps its LBN with the marks that make its update collide.
TEST_F(sectors, a_held_or_remapped_entry_is_skipped)
{
    build();
    make(60, 0, {1}, 5000, 0, true);
    EXPECT_EQ(gc_resolve_sector_entry(fi, GC_KIND_REG, E, rec, this), 0);
    expect_skipped();
    EXPECT_EQ(f.gc.st.usb_skip_ref, 1u);
    make(61, 0, {1}, 5000, 0);
    btu_trans_lock_lbn(fi, 0, 61);
    btu_trans_write_map_pbn(fi, 0, 61, 4 * BPS, 0, 0, 0); // a whole-block write since
    btu_trans_unlock_lbn(fi, 0, 61);
    EXPECT_EQ(gc_resolve_sector_entry(fi, GC_KIND_REG, E, rec, this), 0);
    expect_skipped();
    EXPECT_EQ(f.gc.st.usb_skip_seq, 1u);
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(f.gc.reg_repeat, 2u);
}

// A hole in a cache namespace's sector-level block fails that block: it is
// logged and left where it is, and the host goes on.
TEST_F(sectors, a_hole_in_a_cache_namespace_fails_the_block_only)
{
    build();
    make(70, 0, {0, 1}, 3000, 0);
    ASSERT_EQ(btu_ns_init(fi), 0);
    btu_ns_owner_quorl(fi, 0);
    plat::log_capture log;
    const int rc = gc_resolve_sector_entry(fi, GC_KIND_REG, E, rec, this);
    btu_ns_deinit(fi);
    EXPECT_EQ(rc, -EIO);
    EXPECT_TRUE(log.contains("ERR 0:70->0"));
    expect_skipped();
    EXPECT_EQ(f.gc.st.usb_skip_sect, 0u) << "nothing zero-filled";
}

// ---- sector-granular batches
struct usb_batches : gc_rig {
    static constexpr u32 USEG = 6;                  // a passive sector-granular segment
    static constexpr u64 PSN0 = (u64)USEG * BPS * 8; // its first sector
    void SetUp() override
    {
        gc_rig::SetUp();
        before_build = [&] {
            h.segs[USEG].hdr.type = SEG_TYPE_USB_PASSIVE;
            h.segs[USEG].invalid_count = BPS * 8; // each sector written takes one off
            atomic_inc(&f.usb_passive_segs);
        };
    }
    // LBN `lbn` held sector by sector, its sector s at PSN0 + at + s.
    void sector_lbn(u64 lbn, u64 at, std::initializer_list<u32> written)
    {
        btu_trans_lock_lbn(fi, 0, lbn);
        for (u32 sct : written) {
            u32 b = 0, seq = 0, ec = 0, fresh = 0;
            ASSERT_GT(btu_trans_init_map_sector(fi, 0, lbn, 0, &b, &seq, &ec, &fresh, 0), 0);
            ASSERT_EQ(btu_trans_write_map_sector(fi, 0, lbn, b, 0, 0, ec, sct, PSN0 + at + sct), 0);
        }
        btu_trans_unlock_lbn(fi, 0, lbn);
    }
    // One pass of the sector-granular kind alone, forced.
    int pass()
    {
        setup_iostate_for_start(fi, GC_KIND_USB);
        f.gc.ks[GC_KIND_REG].free_slots = 0;
        f.gc.ks[GC_KIND_REG].rdone = 0;
        f.gc.clamp = 1;
        __atomic_or_fetch(&f.gc.request, GC_RQ_USB | GC_RQ_FORCED_USB, __ATOMIC_SEQ_CST);
        u32 active = 2;
        const int rc = gc_process_segs_andor_usb(&f.gc, &active, 0);
        wait_for_all_ios(fi, GC_KIND_USB);
        flush();
        return rc;
    }
    bool sector_mapped(u64 lbn)
    {
        u32 raw = 0;
        btu_trans_lock_lbn(fi, 0, lbn);
        (void)btu_trans_read_map_pbn(fi, 0, lbn, &raw, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     0, 0);
        btu_trans_unlock_lbn(fi, 0, lbn);
        return raw & 0x80000000u;
    }
};

// An LBN held sector by sector becomes one whole block: its sectors are
// read, written as a block, remapped, and its sectors count as invalid in
// the sector-granular segment, which the next scan releases; the
// sector-granular writers are credited.
TEST_F(usb_batches, a_sector_mapped_lbn_is_merged_into_a_whole_block)
{
    build();
    sector_lbn(90, 0, {0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_TRUE(sector_mapped(90));
    ASSERT_EQ(pass(), 0);
    EXPECT_FALSE(sector_mapped(90));
    const u32 p = pbn_of(0, 90);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(flash[p], (std::pair<u32, u64>{0, 90}));
    ASSERT_EQ(sector_reads.size(), 8u);
    for (u32 s = 0; s < 8; s++)
        EXPECT_EQ(sector_reads[s], (std::pair<u64, u32>{PSN0 + s, s}));
    EXPECT_EQ(f.gc.st.l4_got, 1u) << stats();
    EXPECT_EQ(f.gc.st.usb_sects_moved, 8u);
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), 0u);
    EXPECT_EQ(f.gc.request & GC_RQ_USB, 0u) << "the map has no entry left: the kind ends";
    EXPECT_GT(rate_limit_stats(usb_rl, 0), 0) << "the sector-granular writers were credited";
    EXPECT_EQ(h.segs[USEG].invalid_count, BPS * 8);
    scan_for_free_usb_segments(fi);
    EXPECT_EQ(h.segs[USEG].hdr.type, SEG_TYPE_DIRTY);
}

// With no sector-level entry the kind ends at once, without a read, and
// the request's flag 2 is cleared.
TEST_F(usb_batches, with_no_entry_the_kind_ends_at_once)
{
    build();
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(f.gc.request & GC_RQ_USB, 0u);
}

// A sector write between the read and the remap wins: the GC copy is
// dropped, the entry goes back to the sector-level map, and the next pass
// merges it with the newer sector.
TEST_F(usb_batches, a_sector_written_between_the_read_and_the_remap_wins)
{
    build();
    sector_lbn(91, 0, {0, 1, 2, 3, 4, 5, 6, 7});
    bool once = false;
    between_read_and_update = [&](u32) {
        if (once) return;
        once = true;
        sector_lbn(91, 64, {3});
    };
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(f.gc.st.collision, 1u) << stats();
    EXPECT_TRUE(sector_mapped(91));
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), 1u);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(f.gc.st.l4_got, 2u) << "taken again by the next pass";
    EXPECT_FALSE(sector_mapped(91));
    ASSERT_EQ(sector_reads.size(), 16u);
    EXPECT_EQ(sector_reads[8 + 3], (std::pair<u64, u32>{PSN0 + 64 + 3, 3u}));
    EXPECT_EQ(h.segs[USEG].invalid_count, BPS * 8);
}

// A wholly invalid passive sector-granular segment without references is
// released without a read; a referenced one stays.
// A sector-granular read that completes once only the regular kind is
// selected is still written before the pass ends: the regular kind ends,
// the sector-granular one with it, and nothing read is left behind.
struct late_usb_read {
    static inline u32 first = 0, slot = ~0u, n = 0;
    static inline bool usb_off = false;
    static inline int usb_rl = 0;
    static void complete(ftl_instance *fi)
    {
        const u32 s = slot;
        slot = ~1u;
        (void)gc_rig::rd(fi, first, s, n, GC_KIND_USB);
    }
    static int rd(ftl_instance *fi, u32 f, u32 s, u32 k, u32 kind)
    {
        if (kind == GC_KIND_USB && slot == ~0u) {
            first = f, slot = s, n = k;
            return 0;
        }
        if (kind == GC_KIND_REG && usb_off && slot < ~1u) complete(fi);
        return gc_rig::rd(fi, f, s, k, kind);
    }
    static int wr(ftl_instance *fi, u32 s, u32 f, u32 kind)
    {
        if (!usb_off) {
            usb_off = true;
            turn_off_rate_limit(usb_rl);
        }
        return gc_rig::wr(fi, s, f, kind);
    }
    static constexpr gc_io_ops table{rd, wr};
};

TEST_F(usb_batches, a_read_done_while_only_regular_is_selected_is_written)
{
    auto at = [](u32 seg, u32 i) { return seg * BPS + i / 14 * 16 + i % 14; };
    const auto usb_setup = before_build;
    before_build = [&] {
        usb_setup();
        passive(1, BPS - 100);
        passive(SPP + 1, BPS - 100);
    };
    build();
    for (u32 i = 0; i < 100; i++) {
        put(at(1, i), 0, 100 + i);
        put(at(SPP + 1, i), 0, 300 + i);
    }
    for (u32 i = 0; i < 64; i++)
        sector_lbn(600 + i, (u64)i * 8, {0});
    flush();
    select_victim_segments_and_fire_rmap(&f.gc, 0);
    ASSERT_EQ(gc_wait_rmap_read(&f.gc, 0), 0);
    for (u32 p = 0; p < POOLS; p++)
        f.gc.set[0].pos[p] = 0;
    update_pool_info_for_each_pool(&f.gc, 0);
    setup_iostate_for_start(fi, GC_KIND_REG);
    setup_iostate_for_start(fi, GC_KIND_USB);
    // Both kinds at their threshold until the first write turns the
    // sector-granular limiter off; the regular one stays there.
    turn_on_rate_limit(reg_rl);
    turn_on_rate_limit(usb_rl);
    rate_limit_set_producer_wait(reg_rl, 1 << 30);
    rate_limit_set_producer_wait(usb_rl, 1 << 30);
    late_usb_read::slot = ~0u;
    late_usb_read::usb_off = false;
    late_usb_read::usb_rl = usb_rl;
    f.gc.io = &late_usb_read::table;
    f.gc.clamp = 0;
    __atomic_or_fetch(&f.gc.request, GC_RQ_USB | GC_RQ_FORCED_USB, __ATOMIC_SEQ_CST);
    std::atomic<int> rc{1};
    u32 active = 3;
    std::thread t([&] { rc = gc_process_segs_andor_usb(&f.gc, &active, 0); });
    const bool ended = eventually([&] { return rc.load() != 1; });
    if (!ended && late_usb_read::slot < ~1u) late_usb_read::complete(fi);
    join_idle(t);
    ASSERT_TRUE(ended);
    EXPECT_EQ(rc.load(), 0);
    wait_for_all_ios(fi, GC_KIND_USB);
    wait_for_all_ios(fi, GC_KIND_REG);
    flush();
    ASSERT_EQ(late_usb_read::slot, ~1u) << "the held read completed in the pass";
    EXPECT_EQ(f.gc.ks[GC_KIND_USB].rdone, 0) << "a read left unwritten";
    EXPECT_EQ(f.gc.ks[GC_KIND_REG].rdone, 0);
    f.gc.io = &table;
}

TEST_F(usb_batches, a_wholly_invalid_segment_is_released_unless_referenced)
{
    before_build = [&] {
        for (u32 s : {USEG, USEG + 1}) {
            h.segs[s].hdr.type = SEG_TYPE_USB_PASSIVE;
            h.segs[s].invalid_count = BPS * 8;
            atomic_inc(&f.usb_passive_segs);
        }
    };
    build();
    h.segs[USEG + 1].bb_refs.counter = 1;
    scan_for_free_usb_segments(fi);
    EXPECT_EQ(h.segs[USEG].hdr.type, SEG_TYPE_DIRTY);
    EXPECT_EQ(h.segs[USEG + 1].hdr.type, SEG_TYPE_USB_PASSIVE);
    EXPECT_EQ(f.gc.st.usb_erase, 1u);
    h.segs[USEG + 1].bb_refs.counter = 0;
}

TEST_F(gc_rig, without_a_victim_the_request_logs_and_ends)
{
    f.data_segs = 0; // every request is needed
    build();
    gc_enque_rq(fi, 0, 0, 0, GC_RQ_REGULAR);
    plat::log_capture log;
    EXPECT_EQ(gc_process_request(&f.gc), 0);
    EXPECT_TRUE(log.contains("No segment found for GC"));
    EXPECT_EQ(f.gc.request, 0u);
}

} // namespace
} // namespace ncx_test
