// The bad-block handler: ring capacities and refusals, the erase-block
// bitmap, dispatch order and retries, the read-only policy, the callbacks,
// "bb_credits", and producers on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "bbh_fixture.h"
#include "blk_status.h"
#include "plat/log.h"

namespace ncx_test
{
namespace
{
struct bbh_handler : bbh_fixture {
};

// What the end callbacks saw: filled on the handler's thread, read on the
// test's, so behind a lock (the handler's own counters are statistics and
// order nothing).
struct ended_log {
    std::mutex m;
    std::vector<u64> v;
    void add(u64 x)
    {
        std::lock_guard<std::mutex> g(m);
        v.push_back(x);
    }
    std::vector<u64> get()
    {
        std::lock_guard<std::mutex> g(m);
        return v;
    }
};

// Each ring holds one item fewer than its slots; a full one refuses with
// -28 and counts the refusal, the priority ring included (a burst of media
// errors must not stop the host).
TEST_F(bbh_handler, full_rings_refuse_and_count)
{
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(add_wl_work(bbh(), i, 1), 0);
    EXPECT_EQ(add_wl_work(bbh(), 4, 2), -ENOSPC);
    EXPECT_EQ(ld(ring(BBH_RING_WL).add_fail), 1u);
    // Three references held, the refused one's given back.
    EXPECT_EQ(bb_refs(0) + bb_refs(1), 3);
    EXPECT_EQ(bb_refs(2), 0);
    for (u32 i = 0; i < BBH_PRIO_SLOTS - 1; i++)
        ASSERT_EQ(add_badblock_work_read_resubmit(bbh(), 0, i, 0, 1, 0), 0);
    EXPECT_EQ(add_badblock_work_read_resubmit(bbh(), 0, 1, 2, 1, 3), -ENOSPC);
    EXPECT_EQ(ld(ring(BBH_RING_PRIO).add_fail), 1u);
    EXPECT_EQ(pending(BBH_RING_PRIO), (int)BBH_PRIO_SLOTS - 1);
    EXPECT_EQ(atomic_read(&bbh()->pending), (int)BBH_PRIO_SLOTS - 1 + 3);
    EXPECT_EQ(pending(BBH_RING_NORMAL), 0);
}

// A RELOCATE per erase block: the second is refused (-17; the facade
// answers 0 and keeps one reference); BAD_DU_RELOCATE bypasses the bitmap;
// once the thread has taken the first, the erase block is accepted again.
// A failed add does not leave the erase block marked.
TEST_F(bbh_handler, one_relocate_per_erase_block)
{
    const u32 eb = 3, p = pbn_of_eb(eb);
    EXPECT_EQ(add_badblock_work_relocate(bbh(), p, RELOCATE, 3, 0, 0), 0);
    EXPECT_EQ(add_badblock_work_relocate(bbh(), p + 5, RELOCATE, 3, 0, 0), -EEXIST);
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, p + 6, 3, 0, 0), 0);
    EXPECT_EQ(bb_refs(1), 0) << "the refused one gives its reference back";
    EXPECT_EQ(add_badblock_work_relocate(bbh(), p + 7, BAD_DU_RELOCATE, 3, 12, 0), 0);
    EXPECT_EQ(pending(BBH_RING_NORMAL), 2);
    // A full ring: refused, and the bit of the erase block cleared again.
    bbh_work_queue &q = ring(BBH_RING_NORMAL);
    const u32 tail = q.tail;
    q.tail = (q.head + 1) % q.slots;
    EXPECT_EQ(add_badblock_work_relocate(bbh(), pbn_of_eb(5), RELOCATE, 3, 0, 0), -ENOSPC);
    q.tail = tail;
    EXPECT_EQ(add_badblock_work_relocate(bbh(), pbn_of_eb(5), RELOCATE, 3, 0, 0), 0);
    // The references the facade would have taken, for the thread to give back.
    qftl_btu_get_seg_bb_reference(fi, p, 2);
    qftl_btu_get_seg_bb_reference(fi, pbn_of_eb(5), 1);
    start();
    ASSERT_TRUE(finish(3));
    EXPECT_EQ(bb_refs(1), 0);
    EXPECT_EQ(bb_refs(2), 0);
    // Held still, so the reference the facade takes can be seen.
    stop();
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, p, 3, 0, 0), 0);
    EXPECT_EQ(bb_refs(1), 1);
    start();
    ASSERT_TRUE(finish(4));
    EXPECT_EQ(bb_refs(1), 0);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).done), 4u);
}

// Ring 0 drains before ring 1, ring 2 waits for both; an item failing with
// -11 goes to the back of its own ring.
TEST_F(bbh_handler, dispatch_by_ring_priority_and_retry_on_its_own_ring)
{
    // Answers in the order the thread asks: the first ring-1 item -11.
    actions.answers = {0, -EAGAIN};
    static std::atomic<int> *calls;
    calls = new std::atomic<int>(0);
    badblock_register_resubmit_callback(
        bbh(), [](u64, u64, u32) { return calls->fetch_add(1), 0; }, nullptr);
    EXPECT_EQ(add_wl_work(bbh(), 6, 1), 0);
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(2), 3, 0, 0), 0);
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(4), 3, 0, 0), 0);
    EXPECT_EQ(add_badblock_work_read_resubmit(bbh(), 0, 1, 2, 1, 3), 0);
    EXPECT_EQ(add_badblock_work_read_retry(bbh(), 7, 1, 1, 2, 3, 4, 5, 6, 7, 8), 0);
    start();
    ASSERT_TRUE(finish(5));
    const auto seen = actions.seen();
    // The read retry (ring 0), then ring 1 in order with the retried one at
    // the back, then the wear-level work.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].action, BBH_ACT_READ_RETRY);
    EXPECT_EQ(seen[1].where, pbn_of_eb(2));
    EXPECT_EQ(seen[2].where, pbn_of_eb(4));
    EXPECT_EQ(seen[3].where, pbn_of_eb(2));
    EXPECT_EQ(seen[4].action, BBH_ACT_WL);
    EXPECT_EQ(seen[4].where, 6u);
    EXPECT_EQ(calls->load(), 1) << "the resubmission ran first, in ring 0";
    EXPECT_EQ(ring(BBH_RING_NORMAL).readd, 1u);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).done), 2u);
    EXPECT_EQ(ld(ring(BBH_RING_PRIO).done), 2u);
    EXPECT_EQ(ld(ring(BBH_RING_WL).done), 1u);
    EXPECT_EQ(bb_refs(1) + bb_refs(2) + bb_refs(3), 0);
    EXPECT_FALSE(btu_is_readonly(fi));
    stop();
    delete calls;
}

// A REALIGN failing with -22 gives back one reference per plane bit,
// counts a failure and makes the instance read-only once; a read-only
// instance still hands WRITE_RESUBMIT to the block device, other write or
// wear-level items fail with -30 without a new message.
TEST_F(bbh_handler, fatal_results_end_in_read_only_once)
{
    static std::atomic<int> *writes;
    writes = new std::atomic<int>(0);
    badblock_register_resubmit_callback(
        bbh(), nullptr, [](u64, u32, u64, u32, u32, u64, u32) { return writes->fetch_add(1), 5; });
    actions.answers = {-EINVAL};
    plat::log_capture log;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(qftl_add_badblock_work_realign(fi, nullptr, pbn_of_eb(2) + 1, 0x3, 0, 1, 0), 0);
    EXPECT_EQ(bb_refs(1), 4);
    start();
    ASSERT_TRUE(finish(2));
    EXPECT_EQ(bb_refs(1), 0);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).fail), 2u);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(log.count("READ-ONLY"), 1u);
    EXPECT_EQ(log.count("Badblock handler encountered error: -22"), 1u);
    // Read-only from here.
    EXPECT_EQ(add_badblock_work_write_resubmit(bbh(), 1, 1, 2, 3, 0, 4, 5, 6, 7), 0);
    qftl_btu_get_seg_bb_reference(fi, pbn_of_eb(4), 1);
    EXPECT_EQ(add_badblock_work_relocate(bbh(), pbn_of_eb(4), RELOCATE, 3, 0, 0), 0);
    EXPECT_EQ(add_wl_work(bbh(), 7, 1), 0);
    ASSERT_TRUE(finish(5));
    EXPECT_EQ(writes->load(), 1);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).fail), 4u);
    EXPECT_EQ(ld(ring(BBH_RING_WL).fail), 1u);
    EXPECT_EQ(bb_refs(2) + bb_refs(3), 0);
    EXPECT_EQ(log.count("READ-ONLY"), 1u);
    EXPECT_EQ(actions.seen().size(), 1u) << "no action runs once read-only";
    stop();
    delete writes;
}

// The block device going while write resubmissions are still queued: each
// is ended through the end callback, exactly once and never run; later
// ones are refused; the thread passes over the ended slots without error.
// Stopping the thread ends what is queued the same way.
TEST_F(bbh_handler, queued_write_resubmissions_end_when_the_device_goes)
{
    static std::atomic<int> *runs;
    static ended_log *ended;
    runs = new std::atomic<int>(0);
    ended = new ended_log;
    auto run = [](u64, u32, u64, u32, u32, u64, u32) { return runs->fetch_add(1), 0; };
    auto end = [](u64 w1, u32, u64 w2, u32, u32, u64, u32 w7) {
        ended->add(w1 * 100 + w2 * 10 + w7);
        return 0;
    };
    badblock_register_write_end_callback(bbh(), end);
    EXPECT_EQ(add_badblock_work_write_resubmit(bbh(), 1, 1, 2, 0, 0, 0, 0, 0, 3), -ENODEV)
        << "no block device to run it";
    badblock_register_resubmit_callback(bbh(), nullptr, run);
    for (u64 i = 1; i <= 3; i++)
        ASSERT_EQ(add_badblock_work_write_resubmit(bbh(), 1, i, 2, 0, (int)(i == 2), 0, 0, 0, 4),
                  0);
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(2), 3, 0, 0), 0);
    badblock_unregister_resubmit_callback(bbh());
    EXPECT_EQ(ended->get(), (std::vector<u64>{224, 124, 324})) << "the priority ring first";
    EXPECT_EQ(add_badblock_work_write_resubmit(bbh(), 1, 9, 2, 0, 0, 0, 0, 0, 4), -ENODEV);
    start();
    ASSERT_TRUE(finish(4));
    EXPECT_EQ(runs->load(), 0);
    EXPECT_EQ(ended->get().size(), 3u);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).fail) + ld(ring(BBH_RING_PRIO).fail), 0u);
    EXPECT_FALSE(btu_is_readonly(fi));
    // A thread stopped with a resubmission queued (an offline instance
    // runs nothing) ends it.
    badblock_register_resubmit_callback(bbh(), nullptr, run);
    const u32 st = fi->state;
    WRITE_ONCE(fi->state, st | FTL_ST_OFFLINE);
    ASSERT_EQ(add_badblock_work_write_resubmit(bbh(), 1, 5, 2, 0, 0, 0, 0, 0, 4), 0);
    stop();
    EXPECT_EQ(ended->get().back(), 524u);
    EXPECT_EQ(runs->load(), 0);
    WRITE_ONCE(fi->state, st);
    badblock_unregister_resubmit_callback(bbh());
    badblock_register_write_end_callback(bbh(), nullptr);
    delete runs;
    delete ended;
}

// The read side alike: read resubmissions queued when the device goes end
// through the read-end callback, and so does one the thread finds with no
// read callback and one queued when the thread stops.
TEST_F(bbh_handler, queued_read_resubmissions_end_when_the_device_goes)
{
    static std::atomic<int> *runs;
    static ended_log *ended;
    runs = new std::atomic<int>(0);
    ended = new ended_log;
    auto run = [](u64, u64, u32) { return runs->fetch_add(1), 0; };
    auto end = [](u64 v0, u64 v1, u32 v2) {
        ended->add(v0 * 100 + v1 * 10 + v2);
        return -EIO;
    };
    badblock_register_read_end_callback(bbh(), end);
    badblock_register_resubmit_callback(bbh(), run, nullptr);
    for (u64 i = 1; i <= 3; i++)
        ASSERT_EQ(add_badblock_work_read_resubmit(bbh(), 0, i, 2, (int)(i == 2), 4), 0);
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(2), 3, 0, 0), 0);
    badblock_unregister_resubmit_callback(bbh());
    EXPECT_EQ(ended->get(), (std::vector<u64>{224, 124, 324})) << "the priority ring first";
    ASSERT_EQ(add_badblock_work_read_resubmit(bbh(), 0, 6, 2, 1, 4), 0);
    start();
    ASSERT_TRUE(finish(5));
    EXPECT_EQ(runs->load(), 0);
    EXPECT_EQ(ended->get().back(), 624u) << "found by the thread with no read callback";
    EXPECT_EQ(ended->get().size(), 4u);
    EXPECT_EQ(ld(fi->err.unrecoverable_rd), 0u) << "a request ended is no media error";
    EXPECT_FALSE(btu_is_readonly(fi));
    badblock_register_resubmit_callback(bbh(), run, nullptr);
    const u32 st = fi->state;
    WRITE_ONCE(fi->state, st | FTL_ST_OFFLINE);
    ASSERT_EQ(add_badblock_work_read_resubmit(bbh(), 0, 5, 2, 0, 4), 0);
    stop();
    EXPECT_EQ(ended->get().back(), 524u);
    EXPECT_EQ(runs->load(), 0);
    WRITE_ONCE(fi->state, st);
    badblock_unregister_resubmit_callback(bbh());
    badblock_register_read_end_callback(bbh(), nullptr);
    delete runs;
    delete ended;
}

// Read-origin erase-block items by their status: the action and its
// reason; an unknown status makes the instance read-only.
TEST_F(bbh_handler, read_errors_by_status)
{
    struct {
        u16 status;
        u32 reason;
    } cases[] = {{BLK_CE, FTL_RELOC_CE},           {BLK_ERASEDB, FTL_RELOC_UE},
                 {BLK_PART_ERASEDB, FTL_RELOC_UE}, {BLK_STATUS_UE, FTL_RELOC_UE},
                 {BLK_IO, FTL_RELOC_UE},           {BLK_DIF_CRC_ERR, FTL_RELOC_DPP}};
    plat::log_capture log;
    u32 e = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(e % 8) + e / 8, 0, c.status, 0), 0);
        e++;
    }
    start();
    ASSERT_TRUE(finish(6));
    const auto seen = actions.seen();
    ASSERT_EQ(seen.size(), 6u);
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(seen[i].action, BBH_ACT_RE) << i;
        EXPECT_EQ(seen[i].arg, cases[i].reason) << i;
    }
    EXPECT_EQ(log.count("CE seen, block"), 1u);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(7), 0, 30, 0), 0);
    ASSERT_TRUE(finish(7));
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(log.count("BB:unknown read error 30"), 1u);
    for (u32 s = 0; s < 4; s++)
        EXPECT_EQ(bb_refs(s), 0) << s;
}

// The read callbacks get what the block device queued; a nonzero answer is
// an unrecoverable read; an empty slot is skipped.
TEST_F(bbh_handler, read_callbacks_get_their_values)
{
    // Written by the handler's thread, read here once its item is counted.
    static std::atomic<u64> got[8];
    badblock_register_resubmit_callback(
        bbh(),
        [](u64 a, u64 b, u32 c) {
            got[0] = a, got[1] = b, got[2] = c;
            return -5;
        },
        nullptr);
    badblock_register_read_retry_callback(
        bbh(), [](u64 a0, u32 a1, u64 a2, u32 a3, u64 a4, u32 a5, u64 a6, u32 a7) {
            const u64 v[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
            for (u32 i = 0; i < 8; i++)
                got[i] = v[i];
            return 0;
        });
    EXPECT_EQ(add_badblock_work_read_resubmit(bbh(), 0, 0x1111, 0x2222, 1, 0x33), 0);
    start();
    ASSERT_TRUE(finish(1));
    EXPECT_EQ(got[0].load(), 0x1111u);
    EXPECT_EQ(got[1].load(), 0x2222u);
    EXPECT_EQ(got[2].load(), 0x33u);
    EXPECT_EQ(ld(fi->err.unrecoverable_rd), 1u);
    EXPECT_EQ(add_badblock_work_read_retry(bbh(), 9, 1, 1, 2, 3, 4, 5, 6, 7, 8), 0);
    ASSERT_TRUE(finish(2));
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(got[i].load(), i + 1) << i;
    badblock_unregister_resubmit_callback(bbh());
    EXPECT_EQ(add_badblock_work_read_resubmit(bbh(), 0, 7, 7, 1, 7), 0);
    ASSERT_TRUE(finish(3));
    EXPECT_EQ(got[0].load(), 1u);
    EXPECT_EQ(ld(fi->err.unrecoverable_rd), 1u);
}

// "bb_credits": the rings' counters once, then every slot that ever held
// an item, consumed or not; no host address is shown.
TEST_F(bbh_handler, bb_credits_shows_rings_and_slots)
{
    int ctx;
    EXPECT_EQ(add_badblock_work_read_resubmit(bbh(), 0, (u64)(uintptr_t)&ctx, 2, 1, 3), 0);
    EXPECT_EQ(add_badblock_work_read_resubmit(bbh(), 0, (u64)(uintptr_t)&ctx, 2, 1, 3), 0);
    EXPECT_EQ(add_badblock_work_relocate(bbh(), 130, RELOCATE, 3, 0x10F, 0), 0);
    EXPECT_EQ(add_wl_work(bbh(), 5, 2), 0);
    qftl_btu_get_seg_bb_reference(fi, 130, 1);
    start();
    EXPECT_STREQ(task_comm(bbh()->thread), "badblock_handler_thread_function");
    ASSERT_TRUE(finish(4));
    stop();
    ncxcommon::proc_reg *r = &bbh()->reg_credits;
    EXPECT_EQ(r->items, 132100);
    auto show = [&](u64 i) { return seq_text([&](seq_file *m) { r->seq_show(m, r, &i); }); };
    const std::string head = show(0);
    EXPECT_NE(head.find("BB Rate Limit STATS:\n"), std::string::npos);
    EXPECT_NE(head.find("WorkQ[0]: Add Fail:0 Num_Slots:1024 Head:2 Tail:2 Reloc:2 Pending:0 "
                        "Readd:0 Fail:0\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("0\t6\t4294967295\t5 WRWL\n"), std::string::npos) << head;
    const std::string slot1 = show(5);
    EXPECT_EQ(slot1, "1\t1\t0\t- READ_RESUBMIT\n");
    char addr[32];
    snprintf(addr, sizeof(addr), "%p", (void *)&ctx);
    EXPECT_EQ(slot1.find(addr), std::string::npos);
    EXPECT_EQ(show(1028), "0\t3\t3\t130\t10F RELOCATE\n");
    EXPECT_EQ(show(1029), "");
    EXPECT_EQ(r->seq_write(r, 0, "x", 1, nullptr), 1);
}

// Producers on several threads while the thread serves: every item runs
// once, every reference comes back.
TEST_F(bbh_handler, producers_on_several_threads)
{
    constexpr int N = 4;
    const int per = stress(200);
    start();
    std::vector<std::thread> t;
    std::atomic<u32> queued{0};
    for (int k = 0; k < N; k++)
        t.emplace_back([&, k] {
            for (int i = 0; i < per; i++) {
                const u32 eb = (u32)(k * 2 + (i & 1));
                if (qftl_add_badblock_work_relocate(fi, pbn_of_eb(eb) + (u32)i % 64, 3, 0, 0) == 0)
                    queued++;
                if (qftl_add_badblock_work_read_resubmit(fi, nullptr, (u32)i, 0, 0, 1) == 0)
                    queued++;
            }
        });
    for (auto &x : t)
        join_idle(x);
    // Nothing wraps: what was added is each ring's head.
    const u32 added = ring(BBH_RING_PRIO).head + ring(BBH_RING_NORMAL).head;
    EXPECT_EQ(ring(BBH_RING_PRIO).head, (u32)(N * per));
    EXPECT_TRUE(finish(added));
    stop();
    EXPECT_EQ(finished(), added);
    EXPECT_EQ(queued.load(), 2u * N * per) << "a relocation already queued is success";
    for (u32 s = 0; s < 4; s++)
        EXPECT_EQ(bb_refs(s), 0) << s;
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).fail) + ld(ring(BBH_RING_PRIO).fail), 0u);
}

} // namespace
} // namespace ncx_test
