// The operation queue's ring and commit protocol, with the insertion pointer
// register on a model card.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "op_queue.h"
#include "port_fixture.h"

namespace
{
using namespace ncxv3;

// Poked into the pointer register beforehand, so that a missing write shows. None of the offsets
// expected in the table below equals it.
constexpr u64 untouched = 0xbad0;

// Runs controller 0 on a ring in ordinary memory. Slots are 16 bytes and the register holds a byte
// offset into the ring, so slot 5 reads as 0x50.
class OpQueue : public ncx_test::port_card_test
{
  protected:
    void SetUp() override
    {
        port_card_test::SetUp();
        // req_q keeps the vector's address, so the ring must not be resized once that is set.
        ring_.assign(OPQ_RING_BYTES, 0);
        ctl_ = &card_->controllers[0];
        ctl_->regs = card_->csr;
        ctl_->card = card_.get();
        ctl_->req_q = ring_.data();
        model_->regs().poke(OPQ_INSERTION_PTR_REG, untouched, 8);
    }
    void TearDown() override
    {
        if (ctl_ && ctl_->opq) {
            // Cleanup freezes the card while commit records are pending, and one forced commit may
            // leave some behind, so this repeats until none remain.
            while (force_commit_opq_slots(ctl_->opq) == -EAGAIN)
                ;
            opq_cleanup(ctl_->opq);
        }
        port_card_test::TearDown();
    }
    // Starts a queue at the given slot and makes it the controller's. A queue made earlier must be
    // cleaned up first, as its pointer is overwritten.
    op_queue *make(u64 slot)
    {
        ctl_->opq = opq_init(ctl_, slot * OPQ_SLOT_SIZE);
        return ctl_->opq;
    }
    u64 ptr() { return reg(OPQ_INSERTION_PTR_REG); }
    // Takes an absolute position, which keeps growing over the laps; with 4096 slots, position
    // 4100 is slot 4.
    const nand_op &slot(u64 pos) { return ((const nand_op *)ring_.data())[pos % OPQ_SLOTS]; }

    std::vector<u8> ring_;
    port_controller *ctl_ = nullptr;
};

// Gives each entry an identity: producer, sequence and index in its run. The constant last word is
// not zero, so a cleared slot can be told from a written one.
nand_op stamp(u32 who, u32 seq, u32 i)
{
    nand_op op;
    u32 w[4] = {who, seq, i, 0x0b0e0a0d};
    memcpy(op.bytes, w, sizeof(w));
    return op;
}

bool same(const nand_op &a, const nand_op &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Reserves and fills a run of n stamped entries; returns its first position.
u64 reserve_filled(op_queue *q, u32 who, u32 n)
{
    // Reserving and filling leave the pointer alone; the caller still has to commit the run. The
    // first position serves as the stamp's sequence number.
    u64 first = get_opq_slot(q, n);
    std::vector<nand_op> ops;
    for (u32 i = 0; i < n; i++)
        ops.push_back(stamp(who, (u32)first, i));
    fill_opq_slots(q, ops.data(), first, n);
    return first;
}

// The pointer moves over full groups of 8 slots, or up to the last reserved slot when all are
// written. Start 3 with a run of 5 ends at slot 8, giving 0x80. In the wrap row 4090 + 20 - 4096 =
// 14, giving 0xE0.
TEST_F(OpQueue, PointerMovesOnlyOverWrittenSlots)
{
    const struct {
        const char *what;
        u64 start;
        std::vector<u32> runs;   // reserved in this order
        std::vector<int> order;  // committed in this order
        std::vector<u64> expect; // the register after each commit
    } rows[] = {
        {"first group completed", 3, {5}, {0}, {0x80}},
        {"a hole keeps it back", 0, {3, 5}, {0, 1}, {untouched, 0x80}},
        {"out of order", 0, {3, 5}, {1, 0}, {untouched, 0x80}},
        {"idle queue: every reserved slot", 0, {3}, {0}, {0x30}},
        {"across a group", 0, {10}, {0}, {0xA0}},
        {"whole group, then the rest", 0, {8, 4}, {0, 1}, {0x80, 0xC0}},
        {"wrap", 4090, {20}, {0}, {0xE0}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        model_->regs().poke(OPQ_INSERTION_PTR_REG, untouched, 8);
        op_queue *q = make(r.start);
        ASSERT_NE(q, nullptr);
        std::vector<u64> firsts;
        // All runs are reserved before any commit, which is what creates the holes.
        for (size_t i = 0; i < r.runs.size(); i++)
            firsts.push_back(reserve_filled(q, (u32)i, r.runs[i]));
        EXPECT_EQ(firsts[0], r.start);
        u64 writes = 0;
        for (size_t i = 0; i < r.order.size(); i++) {
            int k = r.order[i];
            EXPECT_EQ(commit_opq_slots(q, firsts[k], r.runs[k], 0), 0);
            EXPECT_EQ(ptr(), r.expect[i]) << "after commit " << i;
            // A write is expected only where the register value changes; comparing with
            // insertion_writes also catches a repeated write of the same value.
            writes += r.expect[i] != (i ? r.expect[i - 1] : untouched);
        }
        EXPECT_EQ(q->insertion_writes, writes);
        for (size_t k = 0; k < r.runs.size(); k++)
            for (u32 i = 0; i < r.runs[k]; i++)
                EXPECT_TRUE(same(slot(firsts[k] + i), stamp((u32)k, (u32)firsts[k], i)));
        opq_cleanup(q);
        // Cleared so that TearDown does not touch the freed queue.
        ctl_->opq = nullptr;
    }
}

TEST_F(OpQueue, CopyWrapsAtTheEndOfTheRing)
{
    op_queue *q = make(4090);
    u64 first = reserve_filled(q, 7, 20);
    EXPECT_EQ(ctl_->req_q_wrap, 1u);
    EXPECT_TRUE(same(slot(4095), stamp(7, 4090, 5))); // 6 at the end
    EXPECT_TRUE(same(slot(0), stamp(7, 4090, 6)));    // 14 at the start
    EXPECT_TRUE(same(slot(13), stamp(7, 4090, 19)));
    // Byte 12 begins the marker word, so zero shows that the copy stopped after slot 13.
    EXPECT_EQ(slot(14).bytes[12], 0);

    // Group 0 lies inside the run: full before any lock is taken.
    spin_lock(&q->lock);
    // The lock is held by this very thread, so an ordinary commit cannot get it and leaves a
    // record instead of waiting.
    EXPECT_EQ(commit_opq_slots(q, first, 20, 0), -EAGAIN);
    EXPECT_EQ(q->group_count[0], 8);
    EXPECT_EQ(ptr(), untouched);
    spin_unlock(&q->lock);
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(ptr(), 0xE0u);

    // A copy that ends exactly at the end of the ring also counts.
    opq_cleanup(q);
    q = make(4088);
    // 4088 + 8 = 4096 touches the end without crossing it. The next run fills slots 0 to 7 and
    // leaves the wrap count at 2. The count lives in the controller and so survives the change of
    // queue.
    reserve_filled(q, 1, 8);
    EXPECT_EQ(ctl_->req_q_wrap, 2u);
    reserve_filled(q, 1, 8);
    EXPECT_EQ(ctl_->req_q_wrap, 2u);
}

TEST_F(OpQueue, BusyLockLeavesARecordThatIsNotLost)
{
    op_queue *q = make(0);
    u64 a = reserve_filled(q, 1, 3);
    u64 b = reserve_filled(q, 2, 5);
    // A submitter holds the lock while another commits.
    spin_lock(&q->lock);
    // -EAGAIN means that the commit was recorded, not refused; the caller must not commit the run
    // again.
    EXPECT_EQ(commit_opq_slots(q, b, 5, 0), -EAGAIN);
    EXPECT_EQ(ptr(), untouched);
    spin_unlock(&q->lock);
    // The holder's own commit applies the record too.
    EXPECT_EQ(commit_opq_slots(q, a, 3, 0), 0);
    EXPECT_EQ(ptr(), 0x80u);
    EXPECT_EQ(q->rec_consumer, q->rec_producer);

    // Or a forced commit does.
    u64 c = reserve_filled(q, 3, 2);
    spin_lock(&q->lock);
    EXPECT_EQ(commit_opq_slots(q, c, 2, 0), -EAGAIN);
    spin_unlock(&q->lock);
    EXPECT_EQ(ptr(), 0x80u);
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(ptr(), 0xA0u);
    EXPECT_EQ(force_commit_opq_slots(q), 0); // nothing pending: no lock, no write
    // One write for 0x80 and one for 0xA0; the empty forced commit added none.
    EXPECT_EQ(q->insertion_writes, 2u);

    // The no-fail commit waits for the lock instead.
    u64 d = reserve_filled(q, 4, 1);
    spin_lock(&q->lock);
    // Starts at 1, which is neither success nor -EAGAIN, so a 1 later on means that the commit has
    // not returned.
    std::atomic<int> rc{1};
    std::thread t([&] { rc = commit_opq_slots(q, d, 1, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc, 1);
    spin_unlock(&q->lock);
    t.join();
    EXPECT_EQ(rc, 0);
    // Slot 10 was the last one taken, so the pointer stands at 11 * 16 = 0xB0.
    EXPECT_EQ(ptr(), 0xB0u);
}

TEST_F(OpQueue, CommitHandsOnAfterFourPointerMoves)
{
    op_queue *q = make(0);
    std::vector<u64> runs;
    spin_lock(&q->lock);
    for (int i = 0; i < 6; i++) {
        runs.push_back(reserve_filled(q, i, 8));
        // Each run fills a whole group, so six separate pointer moves are waiting when the lock is
        // released.
        EXPECT_EQ(commit_opq_slots(q, runs.back(), 8, 0), -EAGAIN);
    }
    spin_unlock(&q->lock);
    u64 last = reserve_filled(q, 6, 8);
    // This commit gets the lock but stops after four of the seven groups. Its -EAGAIN tells the
    // caller that work remains for someone to force.
    EXPECT_EQ(commit_opq_slots(q, last, 8, 0), -EAGAIN);
    EXPECT_EQ(ptr(), 4 * 8 * 16u);
    EXPECT_EQ(q->insertion_writes, 4u);

    // A forced commit moves the pointer once per call.
    int calls = 1;
    while (force_commit_opq_slots(q) == -EAGAIN)
        calls++;
    // Groups 5, 6 and 7 take one call each; the first two return -EAGAIN and the last returns 0.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ptr(), 7 * 8 * 16u);
}

TEST_F(OpQueue, FullRecordRingMakesTheCommitWaitInsteadOfOverwriting)
{
    op_queue *q = make(0);
    spin_lock(&q->lock);
    // One record for each single-slot commit, until the record ring has no room left.
    for (int i = 0; i < OPQ_RECORDS; i++)
        ASSERT_EQ(commit_opq_slots(q, reserve_filled(q, i, 1), 1, 0), -EAGAIN);
    u64 extra = reserve_filled(q, OPQ_RECORDS, 1);
    std::atomic<int> rc{1};
    // The last argument is 0, yet the commit waits: with no free record it cannot hand its work
    // on, and returning early would lose it.
    std::thread t([&] { rc = commit_opq_slots(q, extra, 1, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc, 1);
    spin_unlock(&q->lock);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ptr(), (OPQ_RECORDS + 1) * 16u);
    // Equal indices mean an empty record ring: the waiting commit also applied the records left
    // before it.
    EXPECT_EQ(q->rec_consumer, q->rec_producer);
}

TEST_F(OpQueue, CleanUp)
{
    opq_cleanup(nullptr);
    op_queue *q = make(0);
    u64 a = reserve_filled(q, 1, 2);
    spin_lock(&q->lock);
    EXPECT_EQ(commit_opq_slots(q, a, 2, 0), -EAGAIN);
    spin_unlock(&q->lock);

    // A pending record: the card freezes and the queue stays.
    std::thread t([&] { opq_cleanup(q); });
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    EXPECT_TRUE(log_.contains("CRITICAL. The card is in frozen state (detail:"));
    EXPECT_TRUE(log_.contains("Then, replace this card.pending_commitq_not_empty"));
    EXPECT_TRUE(log_.contains("Call Trace: (thread "));
    plat::release_parks();
    t.join();
    // The cleanup that was parked did not free the queue, so its record can still be applied.
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(ptr(), 0x20u);
    opq_cleanup(q); // empty now: freed
    ctl_->opq = nullptr;
}

TEST_F(OpQueue, IssueFunctions)
{
    const nand_op ops[3] = {stamp(1, 0, 0), stamp(1, 0, 1), stamp(1, 0, 2)};
    // The length is in bytes, not entries. Without a queue, issuing fails but forcing has nothing
    // to do and returns 0.
    EXPECT_EQ(tsr_nand_issue_ops(ctl_, ops, sizeof(ops)), -ENODEV); // no queue
    EXPECT_EQ(tsr_nand_force_issue_ops(ctl_), 0);

    op_queue *q = make(0x10);
    EXPECT_EQ(tsr_nand_issue_ops(ctl_, ops, 2 * OPQ_SLOT_SIZE), 0);
    // Slot 0x10 plus two entries is slot 18, and 18 * 16 = 0x120.
    EXPECT_EQ(ptr(), 0x120u);
    spin_lock(&q->lock);
    EXPECT_EQ(tsr_nand_issue_ops(ctl_, ops, sizeof(ops)), -EAGAIN);
    spin_unlock(&q->lock);
    EXPECT_EQ(tsr_nand_force_issue_ops(ctl_), 0);
    EXPECT_EQ(ptr(), 0x150u);
    EXPECT_EQ(tsr_nand_nofail_issue_ops(ctl_, ops, sizeof(ops)), 0);
    EXPECT_EQ(ptr(), 0x180u);
    // 0x15 is slot 21, where the no-fail run began after runs of 2 and 3 from slot 16.
    EXPECT_TRUE(same(slot(0x15), ops[0]));
}

// Producers on every thread with mixed ordinary and no-fail commits, many
// times around the ring. The model plays the controller: at every pointer
// write it takes the entries the pointer passed, which must all be written,
// each thread's in the order it issued them, and clears their slots.
// Producers keep within one ring of the controller, as submitters must, and
// force pending commits while they wait for room.
TEST_F(OpQueue, ConcurrentProducers)
{
    constexpr u64 start = 3000;
    constexpr u32 threads = 4, issues = 1500, max_run = 9;
    struct progress {
        // The issue and the index within it that the controller expects next from one producer.
        u32 issue = 0, next = 0;
    };
    std::mutex mu;
    // Producers count from 1 and element 0 stays unused, so a cleared slot never looks like a
    // valid producer.
    std::vector<progress> taken(threads + 1);
    std::vector<std::string> faults;
    std::atomic<u64> removed{start}; // absolute slot the controller took up to
    std::vector<u32> run_len(size_t(threads + 1) * issues);

    model_->regs().on(OPQ_INSERTION_PTR_REG, 8, nullptr, [&](u64 off, u64 val, unsigned size) {
        // The hook stores the value itself, so that ptr() still reads it back.
        model_->regs().poke(off, val, size);
        std::lock_guard<std::mutex> g(mu);
        u64 pos = removed.load(std::memory_order_relaxed);
        // Distance forward around the ring: from position 4090 to offset 0xE0 it is 14 + 4096 -
        // 4090 = 20. A move of exactly one whole ring would look like 0.
        u64 delta = (val / OPQ_SLOT_SIZE + OPQ_SLOTS - pos % OPQ_SLOTS) % OPQ_SLOTS;
        if (!delta) faults.push_back("pointer written without moving");
        // Stops once ten faults are noted, so one early error does not flood the output.
        for (u64 p = pos; p < pos + delta && faults.size() < 10; p++) {
            nand_op &op = ((nand_op *)ring_.data())[p % OPQ_SLOTS];
            u32 w[4];
            memcpy(w, op.bytes, 16);
            if (w[3] != 0x0b0e0a0d || w[0] < 1 || w[0] > threads || w[1] >= issues) {
                faults.push_back("pointer passed an unwritten slot " + std::to_string(p));
                continue;
            }
            progress &t = taken[w[0]];
            if (w[1] != t.issue || w[2] != t.next)
                faults.push_back("out of order at slot " + std::to_string(p));
            // Follows the stamp actually found, so a single misplaced entry is not reported again
            // for each one after it.
            t.issue = w[1];
            t.next = w[2] + 1;
            if (t.next == run_len[w[0] * issues + w[1]]) {
                t.issue++;
                t.next = 0;
            }
            // Without clearing, a stamp from the previous lap could pass for a newly written
            // entry.
            memset(&op, 0, sizeof(op));
        }
        // Published after the slots are cleared. The release pairs with the producers' acquire
        // load, so no producer refills a slot that is still being read or wiped.
        removed.store(pos + delta, std::memory_order_release);
    });
    op_queue *q = make(start);

    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (u32 w = 1; w <= threads; w++) {
        ts.emplace_back([&, w] {
            // Seeded with the producer's number, so the run lengths are the same each time while
            // the interleaving varies.
            std::mt19937 rng(w);
            while (!go)
                ;
            for (u32 i = 0; i < issues; i++) {
                u32 n = 3 + rng() % (max_run - 2);
                // Recorded before the run is issued, since the hook needs the length to know where
                // the run ends.
                run_len[w * issues + i] = n;
                // Several producers can pass this test before any of them reserves. The margin of
                // 4 * 9 = 36 slots covers a longest run from each of them.
                while (__atomic_load_n(&q->reserve_pos, __ATOMIC_ACQUIRE) + n + threads * max_run >
                       removed.load(std::memory_order_acquire) + OPQ_SLOTS) {
                    tsr_nand_force_issue_ops(ctl_);
                    std::this_thread::yield();
                }
                std::vector<nand_op> ops;
                for (u32 k = 0; k < n; k++)
                    ops.push_back(stamp(w, i, k));
                if (i % 5 == 4) {
                    EXPECT_EQ(tsr_nand_nofail_issue_ops(ctl_, ops.data(), n * OPQ_SLOT_SIZE), 0);
                } else {
                    int rc = tsr_nand_issue_ops(ctl_, ops.data(), n * OPQ_SLOT_SIZE);
                    // An ordinary issue may hand its commit on, so -EAGAIN counts as success and
                    // the run is not issued again.
                    EXPECT_TRUE(rc == 0 || rc == -EAGAIN) << rc;
                }
            }
        });
    }
    go = true;
    for (auto &t : ts)
        t.join();
    int forced = 0;
    // With the producers finished only recorded commits remain; the limit turns a drain that never
    // ends into a failure.
    while (tsr_nand_force_issue_ops(ctl_) == -EAGAIN)
        ASSERT_LT(++forced, 100000);

    u64 end = q->reserve_pos;
    // Equality shows that no reserved slot was left uncommitted.
    EXPECT_EQ(q->committed_pos, end);
    EXPECT_EQ(removed.load(), end);
    EXPECT_EQ(ptr(), (end * OPQ_SLOT_SIZE) % OPQ_RING_BYTES);
    // Positions are absolute, so the number of times the copies reached the ring's end is the
    // final position divided by the ring size.
    EXPECT_EQ(ctl_->req_q_wrap, end / OPQ_SLOTS);
    EXPECT_GT(ctl_->req_q_wrap, 5u);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(faults, std::vector<std::string>{});
    for (u32 w = 1; w <= threads; w++)
        EXPECT_EQ(taken[w].issue, issues) << "thread " << w;
    // The hook refers to this function's locals, so it must be gone before they are.
    model_->regs().on(OPQ_INSERTION_PTR_REG, 8, nullptr, nullptr);
}

} // namespace
