// The map-update ring on a hand-built instance: hand-out and wrap, retire
// and invalidation, upcalls and reap, credits; producers and a writer on
// threads against a model of what each producer queued.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "btu_mtseg.h"
#include "common_fixture.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mtlog_tap.h"
#include "plat/log.h"
#include "plat/wait.h"
#include "rate_ctl.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
// A write buffer of 384 bytes: a ring of 64 slots, 32 credits.
constexpr u32 WB = 384, S = 64;

// The common module gives the page pool the ring is taken from.
struct ring_test : common_module {
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    mtlog_ctx *c = nullptr;

    void SetUp() override
    {
        common_module::SetUp();
        fi->wb_size = WB;
        fi->rb_size = 128;
        spin_lock_init(&fi->state_lock);
        for (auto &s : h.segs)
            spin_lock_init(&s.lock);
        // Records of the writer go to the tap: six 32-byte records a batch.
        mtlog_tap_install(true);
        ASSERT_EQ(btu_mtlog_init_ds(fi, 64), 0);
        c = mtlog_of(fi);
        ASSERT_EQ(c->ring->slots, S);
    }
    void TearDown() override
    {
        btu_mtlog_deinit_thread(fi);
        if (mtlog_of(fi)) btu_mtlog_deinit_ds(fi, 0);
        mtlog_tap_install(false);
        common_module::TearDown();
    }
    // Queues n slots keyed from `lbn`, each with `done` (may be null).
    u32 queue(u32 n, u64 lbn, map_update_done_fn done = nullptr, void *arg = nullptr,
              int *wrapped = nullptr)
    {
        u32 first = 0;
        const int w = get_map_buffer(fi, &first, n, nullptr);
        if (wrapped) *wrapped = w;
        for (u32 i = 0; i < n; i++) {
            *get_map_buf_from_index(fi, first + i) = map_update_entry{lbn + i, 100 + i, 1, 0, 0};
            get_cb_buf_from_index(fi, first + i)->done = done;
            get_cb_buf_from_index(fi, first + i)->arg = arg;
        }
        put_map_buffer_nowakeup(fi, nullptr);
        return first;
    }
    // The writer's steps for everything queued: 0 or the slots it took.
    u32 write_all(int status = 0)
    {
        u32 front = 0, n = 0;
        if (get_write_buffer(fi, &front, &n)) return 0;
        put_write_buffer(fi, front, n, status);
        mt_queue_upcalls(fi, n);
        return n;
    }
};

struct counter {
    std::atomic<int> calls{0}, last{0};
    static void fn(void *arg, int status)
    {
        auto *k = static_cast<counter *>(arg);
        k->last = status;
        k->calls++;
    }
};

TEST_F(ring_test, size_follows_the_write_buffer)
{
    const struct {
        u32 wb, reserved, slots;
    } cases[] = {{384, 0, 64}, {65536, 4096, 10240}, {391, 0, 65}, {390, 5, 64}, {6, 0, 1}};
    for (const auto &k : cases)
        EXPECT_EQ(mt_ring_slots(k.wb, k.reserved), k.slots) << k.wb << " " << k.reserved;
}

TEST_F(ring_test, a_reservation_past_the_end_wraps)
{
    (void)queue(S - 2, 0);
    EXPECT_EQ(write_all(), S - 2);
    int wrapped = -1;
    const u32 first = queue(4, 1000, nullptr, nullptr, &wrapped);
    EXPECT_EQ(wrapped, 1);
    EXPECT_EQ(first, S - 2);
    // The accessors wrap: slots 2 and 3 of the reservation are 0 and 1.
    EXPECT_EQ(get_map_buf_from_index(fi, first + 2), get_map_buf_from_index(fi, 0));
    EXPECT_EQ(get_map_buf_from_index(fi, 1)->lbn, 1003u);
    EXPECT_EQ(c->ring->rear, 2u);
    (void)queue(1, 2000, nullptr, nullptr, &wrapped);
    EXPECT_EQ(wrapped, 0);
    u32 front = 0, n = 0;
    ASSERT_EQ(get_write_buffer(fi, &front, &n), 0);
    EXPECT_EQ(std::make_pair(front, n), std::make_pair(S - 2, 5u));
}

TEST_F(ring_test, nothing_to_take)
{
    u32 front = 0, n = 0;
    EXPECT_EQ(get_write_buffer(fi, &front, &n), -ENOENT);
    btu_do_upcalls_if_needed(fi, 5, 1); // nothing pending: nothing runs
    EXPECT_EQ(c->awaiting_reap, 0u);
}

// A put leaves the ring's unconsumed count in the writer's work word and
// wakes it; the no-wake put leaves both, so the slots go with the next batch.
TEST_F(ring_test, the_no_wake_put_leaves_the_writer_asleep)
{
    (void)queue(2, 1);
    EXPECT_EQ(c->mtw.word, 0u);
    EXPECT_EQ(c->ring->unconsumed, 2u);
    u32 first = 0;
    (void)get_map_buffer(fi, &first, 1, nullptr);
    put_map_buffer(fi, nullptr);
    EXPECT_EQ(c->mtw.word, 3u);
    EXPECT_EQ(write_all(), 3u);
    EXPECT_EQ(c->mtw.word, 0u);
}

// Every slot is marked done and reaped, with or without an upcall; each
// gives its credit back.
TEST_F(ring_test, slots_without_upcalls_are_reaped_and_credited)
{
    counter k;
    ASSERT_EQ(btu_mtlog_reserve_entries(fi, 3), 0);
    EXPECT_EQ(mtlog_credits_left(c), S / 2 - 3);
    (void)queue(1, 1);
    (void)queue(1, 2, counter::fn, &k);
    (void)queue(1, 3);
    EXPECT_EQ(write_all(), 3u);
    EXPECT_EQ(mt_reap_upcalls(fi), 0u) << "no upcall step yet";
    btu_do_upcalls_if_needed(fi, 5, 1);
    EXPECT_EQ(k.calls, 1);
    EXPECT_EQ(c->awaiting_reap, 3u);
    EXPECT_EQ(mt_reap_upcalls(fi), 3u);
    EXPECT_EQ(mtlog_credits_left(c), S / 2);
    EXPECT_EQ(c->reap_idx, 3u);
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(get_cb_buf_from_index(fi, i)->done_flag, 0u);
}

// A runner passes at most `limit` upcalls, and every slot without one on
// its way.
TEST_F(ring_test, upcalls_run_in_groups)
{
    counter k;
    const bool with[] = {false, true, false, true, true, false};
    for (u32 i = 0; i < 6; i++)
        (void)queue(1, i, with[i] ? counter::fn : nullptr, &k);
    ASSERT_EQ(write_all(), 6u);
    const struct {
        int limit;
        int calls;
        u64 idx;
    } steps[] = {{0, 0, 0}, {2, 2, 4}, {2, 3, 6}, {2, 3, 6}};
    for (const auto &s : steps) {
        btu_do_upcalls_if_needed(fi, s.limit, 1);
        EXPECT_EQ(k.calls, s.calls) << s.limit;
        EXPECT_EQ(c->upcall_idx, s.idx);
    }
    EXPECT_EQ(c->pending_upcalls, 0u);
}

// Upcalls get each slot's own status in normal work, the given one at
// shutdown.
TEST_F(ring_test, upcall_status)
{
    counter k;
    (void)queue(1, 1, counter::fn, &k);
    get_cb_buf_from_index(fi, 0)->status = -EIO;
    (void)queue(1, 2, counter::fn, &k);
    ASSERT_EQ(write_all(-EIO), 2u);
    mt_do_cb_write_buffer(fi, 0, 1, 1, 1);
    EXPECT_EQ(k.last, -EIO);
    mt_do_cb_write_buffer(fi, 1, 1, -ENODEV, 1);
    EXPECT_EQ(k.last, -ENODEV);
    EXPECT_EQ(mt_reap_upcalls(fi), 2u);
}

// A retired slot releases the block its update replaced, unless it is a
// segment event, a delete, has no old block, or the write failed.
TEST_F(ring_test, retire_invalidates_the_replaced_block)
{
    const u32 SEG1 = fi->blks_per_seg;
    const struct {
        u64 key;
        u32 ns, pbn, old;
        int status;
        u32 invalid;
    } cases[] = {
        {5, 0, 300, SEG1 + 1, 0, 1},
        {SPECIAL_LBN_GC_SEG, 0, 7, SEG1 + 1, 0, 0},
        {SPECIAL_LBN_GC_SEG, 2, 7, SEG1 + 1, 0, 1},
        {(u64)-2, 0, 7, SEG1 + 1, 0, 1},
        {5, 0, 1, SEG1 + 1, 0, 0},
        {5, 0, 300, 0, 0, 0},
        {5, 0, 300, SEG1 + 1, -EIO, 0},
    };
    for (const auto &k : cases) {
        h.segs[1].invalid_count = 0;
        u32 first = 0;
        (void)get_map_buffer(fi, &first, 1, nullptr);
        *get_map_buf_from_index(fi, first) = map_update_entry{k.key, k.pbn, k.ns, 0, 0};
        *get_old_parr_buf_from_index(fi, first) = k.old;
        put_map_buffer_nowakeup(fi, nullptr);
        (void)write_all(k.status);
        EXPECT_EQ(h.segs[1].invalid_count, k.invalid) << (s64)k.key << " " << k.pbn;
    }
}

// The staleness check of the reverse map asks whether an update made over
// a block is still in the ring: namespace, block and old block all match,
// across the ring's end too, until the writer retires it.
TEST_F(ring_test, an_update_is_found_over_its_old_block_until_retired)
{
    EXPECT_EQ(lookup_lbn_in_mtbuf(fi, 2, 5, 300), 0) << "empty ring";
    (void)queue(S - 2, 0);
    ASSERT_EQ(write_all(), S - 2);
    u32 first = 0;
    (void)get_map_buffer(fi, &first, 4, nullptr);
    for (u32 i = 0; i < 4; i++) {
        *get_map_buf_from_index(fi, first + i) = map_update_entry{5 + i, 400 + i, 2, 0, 0};
        *get_old_parr_buf_from_index(fi, first + i) = 300 + i;
    }
    put_map_buffer_nowakeup(fi, nullptr);
    const struct {
        u32 ns;
        u64 lbn;
        u32 old;
        int want;
    } rows[] = {
        {2, 5, 300, 1}, {2, 8, 303, 1}, // the last one past the ring's end
        {3, 5, 300, 0}, {2, 5, 301, 0}, {2, 9, 304, 0}, {2, 5, 400, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(lookup_lbn_in_mtbuf(fi, r.ns, r.lbn, r.old), r.want) << r.ns << " " << r.lbn;
    u32 front = 0, n = 0;
    ASSERT_EQ(get_write_buffer(fi, &front, &n), 0);
    EXPECT_EQ(lookup_lbn_in_mtbuf(fi, 2, 8, 303), 1) << "taken, not yet retired";
    put_write_buffer(fi, front, n, 0);
    EXPECT_EQ(lookup_lbn_in_mtbuf(fi, 2, 5, 300), 0);
    EXPECT_EQ(lookup_lbn_in_mtbuf(fi, 2, 8, 303), 0);
}

// The limiter holds a producer beyond S/2 slots in flight until a reap.
TEST_F(ring_test, a_producer_beyond_the_credits_sleeps_until_the_reap)
{
    ASSERT_EQ(btu_mtlog_reserve_entries(fi, S / 2), 0);
    (void)queue(S / 2, 0);
    std::atomic<bool> got{false};
    std::thread t([&] {
        EXPECT_EQ(btu_mtlog_reserve_entries(fi, 1), 0);
        got = true;
    });
    ASSERT_TRUE(eventually([&] { return rate_limit_stats(c->credits.id, 5) == 1; }));
    EXPECT_FALSE(got.load());
    ASSERT_EQ(write_all(), S / 2);
    btu_do_upcalls_if_needed(fi, S, 1);
    EXPECT_EQ(mt_reap_upcalls(fi), S / 2);
    join_idle(t);
    EXPECT_TRUE(got.load());
    EXPECT_EQ(mtlog_credits_left(c), S / 2 - 1);
    // Returns beyond the maximum (a producer that queued without a credit)
    // are an error, logged and dropped; the log goes on.
    plat::log_capture log;
    btu_mtlog_return_entries(fi, 5);
    EXPECT_EQ(mtlog_credits_left(c), S / 2) << "never above the maximum";
    EXPECT_TRUE(log.contains("max_credits"));
    EXPECT_FALSE(btu_is_readonly(fi));
}

TEST_F(ring_test, handing_out_more_than_the_ring_is_a_failed_check)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    (void)queue(S - 1, 0);
    u32 first = 0;
    EXPECT_DEATH(get_map_buffer(fi, &first, 2, nullptr), "BUG");
    EXPECT_DEATH(get_map_buffer(fi, &first, S + 1, nullptr), "BUG");
}

// ---- producers and a writer on threads
struct model {
    std::atomic<int> upcalls{0};
    static void fn(void *arg, int) { static_cast<model *>(arg)->upcalls++; }
};

// Producers queue runs of 1 to 3 updates of their own keys under credits;
// a writer takes, retires and reaps them while a block-device thread runs
// upcalls too. Each producer's keys come out once each and in its order.
TEST_F(ring_test, producers_and_a_writer_lose_and_repeat_nothing)
{
    constexpr u32 P = 4;
    const u32 per = (u32)stress(400);
    model m;
    std::vector<u64> next(P, 0);
    std::atomic<bool> producers_done{false}, stop{false};
    std::atomic<u64> taken{0}, bad{0};
    std::thread writer([&] {
        for (;;) {
            wait_event(c->mtw.wq, READ_ONCE(c->mtw.word) || stop.load() ||
                                      __atomic_load_n(&c->awaiting_reap, __ATOMIC_ACQUIRE));
            u32 front = 0, n = 0;
            if (!get_write_buffer(fi, &front, &n)) {
                for (u32 i = 0; i < n; i++) {
                    const map_update_entry *e = get_map_buf_from_index(fi, front + i);
                    const u32 p = (u32)(e->lbn >> 32);
                    if (p >= P || (e->lbn & 0xFFFFFFFFu) != next[p]++) bad++;
                }
                put_write_buffer(fi, front, n, 0);
                mt_queue_upcalls(fi, n);
                taken += n;
            }
            btu_do_upcalls_if_needed(fi, 2, 1);
            (void)mt_reap_upcalls(fi);
            if (stop.load() && !READ_ONCE(c->mtw.word) && !READ_ONCE(c->pending_upcalls) &&
                !READ_ONCE(c->awaiting_reap))
                return;
        }
    });
    std::thread bdev([&] {
        while (!producers_done.load() || READ_ONCE(c->pending_upcalls)) {
            btu_do_upcalls_if_needed(fi, 5, 0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> prod;
    for (u32 p = 0; p < P; p++)
        prod.emplace_back([&, p] {
            u64 seq = 0;
            while (seq < per) {
                const u32 n = (u32)std::min<u64>(1 + (seq + p) % 3, per - seq);
                ASSERT_EQ(btu_mtlog_reserve_entries(fi, n), 0);
                u32 first = 0;
                (void)get_map_buffer(fi, &first, n, nullptr);
                for (u32 i = 0; i < n; i++) {
                    *get_map_buf_from_index(fi, first + i) =
                        map_update_entry{((u64)p << 32) | (seq + i), 10, 1, 0, 0};
                    get_cb_buf_from_index(fi, first + i)->done = model::fn;
                    get_cb_buf_from_index(fi, first + i)->arg = &m;
                }
                put_map_buffer(fi, nullptr);
                seq += n;
            }
        });
    for (auto &t : prod)
        join_idle(t);
    producers_done = true;
    join_idle(bdev);
    stop = true;
    wake_up_all(&c->mtw.wq);
    join_idle(writer);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(taken.load(), (u64)P * per);
    for (u32 p = 0; p < P; p++)
        EXPECT_EQ(next[p], per) << p;
    EXPECT_EQ(m.upcalls.load(), (int)(P * per));
    EXPECT_EQ(c->ring->in_flight, 0u);
    EXPECT_EQ(mtlog_credits_left(c), S / 2);
    EXPECT_EQ(c->reap_idx, (u64)P * per);
}

// The writer stand-in drives the same ring: a barrier waits for it.
TEST_F(ring_test, the_writer_thread_retires_and_reaps)
{
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    const int n = stress(200);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(btu_mtlog_reserve_entries(fi, 1), 0);
        u32 first = 0;
        (void)get_map_buffer(fi, &first, 1, nullptr);
        *get_map_buf_from_index(fi, first) = map_update_entry{(u64)i, 10, 1, 0, 0};
        put_map_buffer(fi, nullptr);
    }
    qftl_btu_mtlog_barrier(fi);
    const auto a = mtlog_tap_applied(fi);
    ASSERT_EQ(a.size(), (size_t)n + 1);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(a[i].slot.e.lbn, (u64)i);
    btu_mtlog_deinit_thread(fi);
    EXPECT_EQ(c->ring->in_flight, 0u);
    EXPECT_EQ(mtlog_credits_left(c), S / 2);
}

} // namespace
} // namespace ncx_test
