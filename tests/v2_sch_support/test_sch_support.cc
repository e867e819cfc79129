// The second generation's scheduler primitives as the scheduler core uses
// them: tag and buffer slots taken and returned, workers woken across
// threads, queues fed by many producers, pools that stop a card whose
// accounting broke.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "card/gen2.h"
#include "fmm_fixture.h"
#include "plat/dma.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "sch_req.h"
#include "sch_support.h"

namespace
{
using namespace ncxv2;

// Shared base of the tests below. It supplies the feature handle and the freeze word that the
// queue and pool set-up calls take.
class support : public ncx_test::fmm_test
{
  protected:
    void SetUp() override
    {
        fmm_test::SetUp();
        feat_ = feature("v2sch");
    }
    ncxcommon::debugctrl *feat_ = nullptr;
    // Goes to 1 when a queue or pool finds its accounting broken. Nothing sets it back, so a test
    // that expects a second verdict must write 0 here first.
    u32 frozen_ = 0;
};

// ---- tag pools

TEST_F(support, TagPoolSizes)
{
    // A map word covers eight slots, rounded up: 8 tags need 1 word, 9 need 2, 56 need 7. Zero
    // tags is a valid, empty pool, while 57 is refused.
    struct row {
        int count, rc;
        u32 map_words, bitmap_words;
    } rows[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {8, 0, 1, 1}, {9, 0, 2, 1}, {56, 0, 7, 1},
                {57, -EINVAL, 0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.count);
        tagpool p{};
        ASSERT_EQ(tagpool_init(&p, 100, r.count), r.rc);
        // A refused pool is neither inspected nor cleaned up.
        if (r.rc) continue;
        EXPECT_EQ(p.map_words, r.map_words);
        EXPECT_EQ(tagpool_get_mtag(&p), 100);
        // The map has one byte per slot, 1 meaning free. Bytes past the count must stay 0, or a
        // pool of 9 could hand out slots 9 to 15 of its second word.
        for (int s = 0; s < TAGPOOL_MAX_TAGS; s++)
            EXPECT_EQ(p.map[s], s < r.count ? 1 : 0) << s;
        tagpool_stat_snapshot st{};
        tagpool_get_stat(&p, &st);
        EXPECT_EQ(st.bitmap_words, r.bitmap_words);
        EXPECT_EQ(st.count, r.count);
        EXPECT_EQ(st.base, 100);
        // An empty pool has no bitmap word to compare.
        if (r.bitmap_words) {
            EXPECT_EQ(st.bitmap[0], (1ull << r.count) - 1);
        }
        tagpool_cleanup(&p);
    }
}

TEST_F(support, TagPoolTakesLowestFirstAndReturnsExactlyTheSlot)
{
    tagpool p{};
    ASSERT_EQ(tagpool_init(&p, 40, 56), 0);
    // A tag is the base plus its slot number, so slots 0 to 55 come out as 40 to 95 in rising
    // order.
    for (int i = 0; i < 56; i++)
        ASSERT_EQ(tagpool_take(&p), 40 + i);
    // An exhausted pool answers -1 and counts a failure, not a take: 56 takes and 1 failure below.
    EXPECT_EQ(tagpool_take(&p), -1);
    tagpool_stat_snapshot st{};
    tagpool_get_stat(&p, &st);
    EXPECT_EQ(st.bitmap[0], 0u);
    EXPECT_EQ(st.allocs, 56u);
    EXPECT_EQ(st.alloc_fails, 1u);

    // Tag 77 is slot 37. It is then the sole free slot, so the next take has to find it.
    ASSERT_EQ(tagpool_put(&p, 40 + 37), 0);
    tagpool_get_stat(&p, &st);
    EXPECT_EQ(st.bitmap[0], 1ull << 37);
    EXPECT_EQ(st.returns, 1u);
    EXPECT_EQ(tagpool_take(&p), 40 + 37);

    // A tag that is not the pool's, or not out, changes nothing.
    for (int bad : {39, 40 + 56, 1000, -1})
        EXPECT_EQ(tagpool_put(&p, bad), -EINVAL) << bad;
    // Tag 41 is slot 1. The second return finds the slot already free and is refused, so the count
    // of returns stays at 2: slot 37 before, slot 1 now.
    ASSERT_EQ(tagpool_put(&p, 41), 0);
    EXPECT_EQ(tagpool_put(&p, 41), -EINVAL);
    tagpool_get_stat(&p, &st);
    EXPECT_EQ(st.returns, 2u);
    EXPECT_EQ(st.bitmap[0], 1ull << 1);

    // A reset clears the counters but not the map: slot 1 is still free afterwards.
    tagpool_reset_stat(&p);
    tagpool_get_stat(&p, &st);
    EXPECT_EQ(st.allocs + st.returns + st.alloc_fails, 0u);
    EXPECT_EQ(st.bitmap[0], 1ull << 1);
    tagpool_cleanup(&p);
}

// Returns from other threads while the owner takes: the snapshot adds up.
TEST_F(support, TagPoolStatsMatchTakesAndReturnsAcrossThreads)
{
    tagpool p{};
    ASSERT_EQ(tagpool_init(&p, 0, 56), 0);
    // A ring that carries tags from the taker to the returner, with -1 marking an empty cell. The
    // taker alone moves head and the returner alone moves tail.
    std::atomic<int> handed[64];
    for (auto &h : handed)
        h = -1;
    std::atomic<int> head{0}, tail{0};
    const int rounds = ncx_test::stress(3000);
    std::thread returner([&] {
        for (int done = 0; done < rounds;) {
            int t = tail.load();
            if (t == head.load()) {
                std::this_thread::yield();
                continue;
            }
            // Leaving -1 behind makes a cell that is read twice, or before it is filled, fail the
            // check on the next line.
            int tag = handed[t % 64].exchange(-1);
            ASSERT_GE(tag, 0);
            ASSERT_EQ(tagpool_put(&p, tag), 0);
            // The tail moves after the tag is back in the pool, so head minus tail never counts
            // fewer tags than are really out.
            tail.store(t + 1);
            done++;
        }
    });
    for (int i = 0; i < rounds;) {
        // At most 50 tags are out at once. That is below the 56 slots of the pool and the 64 cells
        // of the ring, so a cell still waiting to be read is not overwritten.
        if (head.load() - tail.load() >= 50) {
            std::this_thread::yield();
            continue;
        }
        int tag = tagpool_take(&p);
        // A failed take is tried again without advancing i, so the number of successful takes
        // still equals rounds.
        if (tag < 0) continue;
        // The cell is filled before head moves, because the returner reads it as soon as head has
        // passed it.
        handed[head.load() % 64] = tag;
        head.fetch_add(1);
        i++;
    }
    returner.join();
    tagpool_stat_snapshot st{};
    tagpool_get_stat(&p, &st);
    EXPECT_EQ(st.allocs, (u64)rounds);
    EXPECT_EQ(st.returns, (u64)rounds);
    // Every tag has come home, so all 56 low bits are set again.
    EXPECT_EQ(st.bitmap[0], (1ull << 56) - 1);
    tagpool_cleanup(&p);
}

TEST_F(support, BytemapToBitmap)
{
    // Any nonzero byte counts as set, hence the values 0xff and 2 besides 1. Three words cover 24
    // bytes, and byte 23 is the last of them.
    u8 bytes[24] = {};
    bytes[0] = 1;
    bytes[7] = 0xff;
    bytes[9] = 2;
    bytes[23] = 1;
    // Starting from all ones shows that the conversion clears bits, including the second output
    // word, for which there are no input bytes.
    u64 bits[2] = {~0ull, ~0ull};
    bmap_bytemap2bitmap(bits, 2, bytes, 3);
    EXPECT_EQ(bits[0], (1ull << 0) | (1ull << 7) | (1ull << 9) | (1ull << 23));
    EXPECT_EQ(bits[1], 0u);
    // Only the words given are read.
    bmap_bytemap2bitmap(bits, 1, bytes, 1);
    // One input word covers bytes 0 to 7, so bits 9 and 23 are gone although their bytes are still
    // set.
    EXPECT_EQ(bits[0], (1ull << 0) | (1ull << 7));
}

// ---- single-thread queues

TEST_F(support, StqMove)
{
    stq_elem a{}, b{};
    // The result combines two reasons for refusal: 1 when the destination is not empty and 2 when
    // the source is empty, so 3 means both. The move happens on 0 alone.
    struct row {
        bool dst_full, src_full;
        int rc;
    } rows[] = {{false, true, 0}, {true, true, 1}, {false, false, 2}, {true, false, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.rc);
        stq dst, src;
        stq_init(&dst);
        stq_init(&src);
        // A queue of one element has first and last pointing at the same element.
        if (r.dst_full) dst = {&a, &a};
        if (r.src_full) src = {&b, &b};
        // Copies taken before the call show that a refused move leaves both heads as they were.
        const stq d0 = dst, s0 = src;
        EXPECT_EQ(stq_move(&dst, &src), r.rc);
        if (r.rc) {
            EXPECT_EQ(dst.first, d0.first);
            EXPECT_EQ(src.first, s0.first);
        } else {
            EXPECT_EQ(dst.first, &b);
            EXPECT_EQ(dst.last, &b);
            EXPECT_EQ(src.first, nullptr);
            EXPECT_EQ(src.last, nullptr);
        }
    }
}

// ---- counter groups

TEST_F(support, CounterGroupLimitAndReset)
{
    mp_ctr_grp g{};
    // With this maximum, 39 counters are accepted and 40 refused, which makes 38 the highest index
    // used below.
    EXPECT_EQ(mp_ctr_grp_init_ctrs(&g, 40, MP_CTR_GRP_MAX_V2), -EINVAL);
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&g, 39, MP_CTR_GRP_MAX_V2), 0);
    // Each CPU's slots start on a 64-byte boundary.
    for (int cpu = 0; cpu < num_online_cpus(); cpu++)
        EXPECT_EQ((uintptr_t)g.percpu[cpu]->slots % 64, 0u) << cpu;
    // The two additions may run on different CPUs and so land in different blocks. Reading the
    // value must add the blocks up: 5 + 2 = 7.
    std::thread other([&] { mp_ctr_grp_add(&g, 38, 5); });
    other.join();
    mp_ctr_grp_add(&g, 38, 2);
    mp_ctr_grp_add(&g, 0, 1);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 38), 7u);
    // Resetting one index leaves the others alone, so counter 38 keeps its 7 until the reset of
    // all.
    mp_ctr_grp_reset_ctrs(&g, 0);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 0), 0u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 38), 7u);
    mp_ctr_grp_reset_ctrs(&g, MP_CTR_ALL);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 38), 0u);
    mp_ctr_grp_cleanup_ctrs(&g);
}

// ---- multi-producer queue

struct item {
    // The queue links this embedded node, and the consumer gets from it back to the item with
    // container_of.
    mpscq_node node;
    int producer, seq;
};

TEST_F(support, MpscqEveryNodeOnceInEachProducersOrder)
{
    mpscq q{};
    ASSERT_EQ(mpscq_init(&q, &frozen_, feat_), 0);
    const int producers = 4, per = ncx_test::stress(2000);
    // The arrays are filled in before any thread starts and outlive the joins, since the queue
    // links the items in place.
    std::vector<std::unique_ptr<item[]>> items;
    for (int p = 0; p < producers; p++)
        items.emplace_back(new item[per]());
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([&, p] {
            for (int i = 0; i < per; i++) {
                // Both fields are written before the append, because the consumer may read them as
                // soon as the node is linked.
                items[p][i].producer = p;
                items[p][i].seq = i;
                mpscq_append(&q, &items[p][i].node);
                // Often leave the consumer at the last node.
                if (i % 8 == 0) std::this_thread::yield();
            }
        });
    std::vector<int> next(producers, 0);
    int got = 0;
    while (got < producers * per) {
        mpscq_node *n = mpscq_take(&q);
        // Null can mean that the producers are merely behind, so the loop ends on the number of
        // nodes taken and not on the first null.
        if (!n) {
            std::this_thread::yield();
            continue;
        }
        item *it = container_of(n, item, node);
        // Order is promised per producer, not between them. A lost node shows as a jump in seq and
        // a repeated one as a step back.
        ASSERT_EQ(it->seq, next[it->producer]) << it->producer;
        next[it->producer]++;
        got++;
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(mpscq_take(&q), nullptr);
    EXPECT_TRUE(mpscq_empty(&q));
    mpscq_cleanup(&q);
    EXPECT_EQ(frozen_, 0u);
    EXPECT_TRUE(plat::parked_threads().empty());
}

TEST_F(support, MpscqCleanupWithNodesLeftStopsTheCard)
{
    mpscq q{};
    ASSERT_EQ(mpscq_init(&q, &frozen_, feat_), 0);
    item a{};
    mpscq_append(&q, &a.node);
    plat::log_capture log;
    // Clean-up of a queue that still holds a node parks the calling thread instead of returning,
    // so it runs under a helper that expects this.
    EXPECT_TRUE(ncx_test::parks([&] { mpscq_cleanup(&q); }));
    EXPECT_EQ(frozen_, 1u);
    EXPECT_TRUE(log.contains("Capture diagnostic information using ncx-diags utility. Then, "
                             "replace this card. mpscq is not empty"));
    // Taken again, the queue is empty and its clean-up quiet.
    EXPECT_EQ(mpscq_take(&q), &a.node);
    // Cleared by hand, so that the last check judges the second clean-up alone.
    frozen_ = 0;
    mpscq_cleanup(&q);
    EXPECT_EQ(frozen_, 0u);
}

// ---- worker threads

struct work_state {
    // Producers add to it and the worker swaps it for zero, so one call can cover several items.
    std::atomic<int> pending{0};
    std::atomic<int> done{0};
    std::vector<long> timeouts; // the worker's alone until it stops
    std::atomic<int> calls{0};
    gworker *w = nullptr;
};
// Tells the worker whether there is something to do; it only reads and takes nothing away.
int work_cond(void *d)
{
    return ((work_state *)d)->pending.load() > 0;
}
// Takes all pending work in one atomic exchange. An item added at the same moment is either part
// of n or still pending for the next check, never lost between a load and a store.
void work_fn(void *d, long t)
{
    auto *s = (work_state *)d;
    s->timeouts.push_back(t);
    s->calls.fetch_add(1);
    int n = s->pending.exchange(0);
    s->done.fetch_add(n);
}

// A producer sets its mark and kicks only while the worker is not working;
// with no time-out, a lost wake-up would leave work undone for good.
TEST_F(support, WorkerRaisedByAnotherThreadNeverMissesAWakeUp)
{
    work_state s;
    gworker w{};
    ASSERT_EQ(gworker_init(&w, &s, work_cond, work_fn, nullptr, "ncxsch_test_sch_long", feat_,
                           GWORKER_NO_TIMEOUT),
              0);
    // The name is cut to 15 characters, so the "_long" ending is dropped.
    EXPECT_STREQ(w.name, "ncxsch_test_sch");
    // One item at a time, so that the worker goes back to sleep between
    // them and every item needs its wake-up.
    const int n = ncx_test::stress(500);
    std::atomic<bool> stuck{false};
    std::thread producer([&] {
        for (int i = 0; i < n && !stuck; i++) {
            s.pending.fetch_add(1);
            gworker_kick(&w);
            // Waiting for done to reach i + 1 keeps at most one item pending. A missed wake-up
            // ends the loop here and fails the test instead of hanging it.
            if (!ncx_test::eventually([&] { return s.done.load() == i + 1; })) stuck = true;
        }
    });
    producer.join();
    EXPECT_FALSE(stuck.load());
    EXPECT_EQ(s.done.load(), n);
    // The worker must have stopped before its vector of time-outs may be read from this thread.
    gworker_cleanup(&w);
    for (long t : s.timeouts)
        EXPECT_EQ(t, GWORKER_NO_TIMEOUT);
}

TEST_F(support, WorkerWithWorkAtStartAndIdleTimeOuts)
{
    work_state s;
    // Set before the worker exists, so its first look at the condition already finds work.
    s.pending = 1;
    gworker w{};
    ASSERT_EQ(gworker_init(&w, &s, work_cond, work_fn, nullptr, "comp", feat_, 5), 0);
    // Work there at once: called with the full time-out.
    ASSERT_TRUE(ncx_test::eventually([&] { return s.calls.load() == 1; }));
    // Idle: once per 5 ticks, with 0. The clock steps in time with the
    // worker: a worker the host runs late must not find the ten ticks
    // already gone when it starts its wait.
    const std::atomic<task_struct *> task{w.thread};
    // Each round ends with at least one new call. Three rounds and the first call make up the four
    // entries required below.
    for (int i = 0; i < 3; i++) {
        const int before = s.calls.load();
        ASSERT_TRUE(ncx_test::advance_with(
            task, [&] { return s.calls.load() > before; }, 1, 10));
    }
    gworker_cleanup(&w);
    ASSERT_GE(s.timeouts.size(), 4u);
    // The first call was for work found without waiting and gets all 5 ticks; the calls after it
    // come from expired waits and get 0.
    EXPECT_EQ(s.timeouts[0], 5);
    for (size_t i = 1; i < s.timeouts.size(); i++)
        EXPECT_EQ(s.timeouts[i], 0) << i;
}

TEST_F(support, WorkerThreadCreationFailureLeavesNothing)
{
    work_state s;
    gworker w{};
    // With no thread made, init must leave the pointer null, and clean-up must cope with such a
    // worker.
    plat::fault_arm("kthread_create");
    EXPECT_EQ(gworker_init(&w, &s, work_cond, work_fn, nullptr, "x", feat_, 5), -ENOMEM);
    EXPECT_EQ(w.thread, nullptr);
    gworker_cleanup(&w);
}

// ---- DMA write-buffer pools, on the second-generation card

class wrbuf : public support
{
  protected:
    void SetUp() override
    {
        support::SetUp();
        ncxcard::gen2_config c;
        c.device = 0x41;
        std::string why;
        card_ = ncxcard::gen2_card::create(c, &why);
        ASSERT_TRUE(card_) << why;
        ASSERT_EQ(card_->attach(), 0);
        // Counted once the card is attached, so the card's own mappings are part of the baseline.
        mappings_ = plat::dma_live_mappings();
    }
    void TearDown() override
    {
        // The misalignment setting outlives a test, so it is put back before the next one maps
        // anything. The mapping count is compared before detach, while the card's own mappings are
        // still there.
        plat::dma_set_misalign(0);
        EXPECT_EQ(plat::dma_live_mappings(), mappings_);
        EXPECT_TRUE(plat::dma_errors().empty());
        plat::dma_errors_clear();
        card_->detach();
        card_.reset();
        support::TearDown();
    }
    std::unique_ptr<ncxcard::gen2_card> card_;
    size_t mappings_ = 0;
    dma_wrbuf pool_{};
};

TEST_F(wrbuf, CountsAndFreeMap)
{
    // Counts from 1 to 256 are valid. Unlike a tag pool, a buffer pool of 0 is refused, and a
    // refusal leaves nothing mapped.
    EXPECT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 1024, 257, 64, feat_), -EINVAL);
    EXPECT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 1024, 0, 64, feat_), -EINVAL);
    EXPECT_EQ(plat::dma_live_mappings(), mappings_);

    ASSERT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 1024, 256, 64, feat_), 0);
    // 256 buffers take 256 / 8 = 32 map words and 256 / 64 = 4 bitmap words.
    EXPECT_EQ(pool_.map_words, 32u);
    dma_wrbuf_stat st{};
    dma_wrbuf_get_stat(&pool_, &st);
    EXPECT_EQ(st.bitmap_words, 4u);
    for (u64 w : st.bitmap)
        EXPECT_EQ(w, ~0ull);
    dma_wrbuf_cleanup(&pool_);

    // Nine buffers spill into a second map word but fit one bitmap word, whose low nine bits give
    // 0x1ff.
    ASSERT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 2048, 9, 64, feat_), 0);
    EXPECT_EQ(pool_.map_words, 2u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(pool_.map[i], i < 9 ? 1 : 0) << i;
    dma_wrbuf_get_stat(&pool_, &st);
    EXPECT_EQ(st.bitmap_words, 1u);
    EXPECT_EQ(st.bitmap[0], 0x1ffu);
    EXPECT_EQ(st.size, 2048u);
    EXPECT_EQ(st.count, 9u);
    dma_wrbuf_cleanup(&pool_);
}

TEST_F(wrbuf, AlignedMappingsTakeNoExtraMisalignedOnesMoveUp)
{
    ASSERT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 4096, 3, 4096, feat_), 0);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(pool_.bufs[i].extra, 0u);
        EXPECT_EQ(pool_.bufs[i].offset, 0u);
        EXPECT_EQ(pool_.bufs[i].index, i);
        EXPECT_EQ(pool_.bufs[i].pool, &pool_);
    }
    dma_wrbuf_cleanup(&pool_);

    // Mappings now land 8 bytes past a boundary. Reaching the next multiple of 512 takes 512 - 8 =
    // 504 bytes, and the 512 extra bytes leave room for the shifted 4096-byte buffer.
    plat::dma_set_misalign(8);
    ASSERT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 4096, 3, 512, feat_), 0);
    for (u32 i = 0; i < 3; i++) {
        const dma_wrbuf_entry &e = pool_.bufs[i];
        EXPECT_EQ(e.extra, 512u);
        EXPECT_EQ(e.offset, 504u);
        EXPECT_EQ(e.dma % 512, 0u);
        // The card sees the buffer's bytes at the DMA address.
        memset(e.addr, 0x5a, 4096);
    }
    dma_wrbuf_cleanup(&pool_);
}

TEST_F(wrbuf, AMappingThatFailsUnwindsTheWholePool)
{
    // Two mappings succeed and the third fails, so there are finished buffers to undo. The pool
    // can be set up again without a clean-up in between.
    plat::fault_arm("dma_map_single", 1, 2);
    EXPECT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 1024, 4, 64, feat_), -ENOMEM);
    EXPECT_EQ(plat::dma_live_mappings(), mappings_);
    // Misaligned: the second mapping of the third buffer fails.
    plat::dma_set_misalign(8);
    // A misaligned buffer is mapped twice, so five mappings succeed and the sixth fails.
    plat::fault_arm("dma_map_single", 1, 5);
    EXPECT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 1024, 4, 64, feat_), -ENOMEM);
    EXPECT_EQ(plat::dma_live_mappings(), mappings_);
}

TEST_F(wrbuf, TakesReturnsAndStatistics)
{
    ASSERT_EQ(dma_wrbuf_init(&pool_, card_->pdev(), 1024, 3, 64, feat_), 0);
    dma_wrbuf_entry *e[3];
    for (auto &x : e)
        ASSERT_NE(x = dma_wrbuf_take(&pool_), nullptr);
    EXPECT_EQ(dma_wrbuf_take(&pool_), nullptr);
    // A buffer may be returned by a thread other than the one that took it.
    std::thread other([&] { EXPECT_EQ(dma_wrbuf_put(&pool_, e[1]), 0); });
    other.join();
    // A second return and an entry that is not the pool's are both refused. Neither is counted:
    // returns stays at 1, and fails covers the one take that found the pool empty.
    EXPECT_EQ(dma_wrbuf_put(&pool_, e[1]), -EINVAL);
    dma_wrbuf_entry stray{};
    EXPECT_EQ(dma_wrbuf_put(&pool_, &stray), -EINVAL);
    dma_wrbuf_stat st{};
    dma_wrbuf_get_stat(&pool_, &st);
    EXPECT_EQ(st.allocs, 3u);
    EXPECT_EQ(st.returns, 1u);
    EXPECT_EQ(st.fails, 1u);
    EXPECT_EQ(st.bitmap[0], 1u << 1);
    dma_wrbuf_reset_stat(&pool_);
    dma_wrbuf_get_stat(&pool_, &st);
    EXPECT_EQ(st.allocs + st.returns + st.fails, 0u);
    // Two buffers are still out here. Clean-up releases their mappings too, which TearDown
    // confirms.
    dma_wrbuf_cleanup(&pool_);
}

TEST(wrbuf_pool, ChoosesTheSmallestPoolThatHoldsTheWrite)
{
    dma_wrbuf pools[3];
    struct row {
        // The length is 64 bits wide. Cut to 32 bits, 1 << 40 would become 0 and wrongly fit the
        // first pool.
        u64 len;
        int pool;
    } rows[] = {{1, 0}, {1024, 0}, {1025, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {4097, -1},
                {1ull << 40, -1}};
    // The limits are inclusive: 1024 still fits the first pool and 1025 moves to the second. Past
    // 4096 there is no pool and the answer is null.
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        dma_wrbuf *p = get_dmawr_pool(pools, 3, r.len);
        EXPECT_EQ(p ? (int)(p - pools) : -1, r.pool);
    }
}

TEST(wrbuf_pool, ARequestWithADwPartnerStagesBothLengths)
{
    dma_wrbuf pools[3];
    iounit iou{};
    msc_req partner{}, req{};
    partner.length = 1024;
    req.length = 1024;
    req.iou = &iou;
    req.partner = &partner;
    // With the dependency flag the two lengths add up, 1024 + 1024 = 2048, which needs the second
    // pool. Without it, or when the request is marked as aggregated, its own 1024 bytes decide.
    struct row {
        u32 iou_flags, sif;
        int pool;
    } rows[] = {{0, 0, 0},
                {IOU_F_DEP, 0, 1},
                {IOU_F_DEP, MSC_REQ_SI_FLAG_AGGR, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.iou_flags | r.sif);
        iou.flags = r.iou_flags;
        req.sif = r.sif;
        dma_wrbuf *p = get_dmawr_pool(pools, 3, &req);
        EXPECT_EQ(p ? (int)(p - pools) : -1, r.pool);
    }
}

// ---- I/O memory pools

class mempool : public support
{
  protected:
    void TearDown() override
    {
        // Destroying the pool here also covers tests that stop early at a failed assertion.
        if (pool_) ndm_mempool_destroy(pool_);
        support::TearDown();
    }
    ndm_mempool *pool_ = nullptr;
};

TEST_F(mempool, CreationCounts)
{
    // The bogus start value shows that a failed creation sets the pointer to null. A cap of 1
    // below the minimum of 2 is refused, while -1 means no cap.
    ndm_mempool *p = (ndm_mempool *)1;
    EXPECT_EQ(ndm_mempool_create(feat_, "mp2", 96, 2, 1, &p, &frozen_), -EINVAL);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(ndm_mempool_create(feat_, "mp2", 96, 2, -1, &pool_, &frozen_), 0);
    EXPECT_EQ(pool_->obj_size, 96u);
    void *o = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ((uintptr_t)o % 8, 0u);
    ndm_mempool_free(pool_, o);
}

TEST_F(mempool, CapBlocksASleepingTakerUntilAFree)
{
    ASSERT_EQ(ndm_mempool_create(feat_, "mp2", 64, 1, 4, &pool_, &frozen_), 0);
    void *out[4];
    for (int i = 0; i < 3; i++)
        ASSERT_NE(out[i] = ndm_mempool_alloc(pool_, 0), nullptr);
    // The fourth object reaches the cap of 4, so the next taker that may not wait gets null.
    ASSERT_NE(out[3] = ndm_mempool_alloc(pool_, NDM_MP_NOWAIT), nullptr);
    EXPECT_EQ(ndm_mempool_alloc(pool_, NDM_MP_NOWAIT), nullptr);
    std::atomic<void *> got{nullptr};
    std::atomic<task_struct *> task{nullptr};
    std::thread taker([&] {
        // Published so that the main thread can tell when this thread has gone to sleep.
        task = current;
        got = ndm_mempool_alloc(pool_, 0);
    });
    // The free must come after the taker is waiting; otherwise the taker could succeed without
    // ever having slept.
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    EXPECT_EQ(got.load(), nullptr);
    ndm_mempool_free(pool_, out[0]);
    ncx_test::join_idle(taker);
    ASSERT_NE(got.load(), nullptr);
    // The taker's object replaces the one freed above, so four objects are out again and the joint
    // free brings the count to 0.
    out[0] = got.load();
    ndm_mempool_multi_free(pool_, 4, out);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 0);
    EXPECT_EQ(frozen_, 0u);
}

TEST_F(mempool, FailedMultiAllocHoldsNothing)
{
    ASSERT_EQ(ndm_mempool_create(feat_, "mp2", 64, 4, 8, &pool_, &frozen_), 0);
    void *one = ndm_mempool_alloc(pool_, 0);
    void *objs[5] = {};
    // One object is out, so five more would fit under the cap of 8. It is the minimum of 4 that
    // limits a single call.
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 5, 0, objs), -EINVAL);
    // The fault strikes when part of the four is already in hand. Both counts below stay at 1, the
    // object in one, so that part was given back.
    plat::fault_arm("slab_alloc", 1, 2);
    EXPECT_EQ(ndm_mempool_multi_alloc(pool_, 4, NDM_MP_NOWAIT, objs), -ENOMEM);
    EXPECT_EQ(atomic_read(&pool_->outstanding), 1);
    EXPECT_EQ(plat_slab_objects_out(pool_->cache->slab), 1u);
    ndm_mempool_free(pool_, one);
}

// More back than a capped pool handed out: the card stops, and nothing is
// put into the pool.
TEST_F(mempool, OverReturnOnACappedPoolStopsTheCard)
{
    ASSERT_EQ(ndm_mempool_create(feat_, "mp2", 64, 2, 4, &pool_, &frozen_), 0);
    void *a = ndm_mempool_alloc(pool_, 0);
    // Taken straight from the reserve, these two bypass the pool's count: three objects are held,
    // but outstanding is 1.
    void *s0 = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    void *s1 = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    ASSERT_TRUE(a && s0 && s1);
    {
        plat::log_capture log;
        void *two[2] = {a, s0};
        EXPECT_TRUE(ncx_test::parks([&] { ndm_mempool_multi_free(pool_, 2, two); }));
        EXPECT_EQ(frozen_, 1u);
        EXPECT_TRUE(log.contains("Then, replace this card.cannot free 2 objs,only 1 objs "
                                 "available"));
        // The refused call took nothing off the count, so a is still out and can be freed
        // normally.
        EXPECT_EQ(atomic_read(&pool_->outstanding), 1);
    }
    // This brings outstanding to 0, so the single free that follows meets the other check, with
    // its own message.
    ndm_mempool_free(pool_, a);
    frozen_ = 0;
    {
        plat::log_capture log;
        EXPECT_TRUE(ncx_test::parks([&] { ndm_mempool_free(pool_, s0); }));
        EXPECT_EQ(frozen_, 1u);
        EXPECT_TRUE(log.contains("Then, replace this card. No objs in mempool"));
    }
    // The strays were never put into the pool: back to the reserve by hand.
    ncxcommon::tsr_mempool_free(s0, pool_->reserve);
    ncxcommon::tsr_mempool_free(s1, pool_->reserve);
}

TEST_F(mempool, UncappedReturnsAreNotCounted)
{
    ASSERT_EQ(ndm_mempool_create(feat_, "mp2", 64, 2, -1, &pool_, &frozen_), 0);
    // The same uncounted object as in the capped case. Without a cap there is no count to
    // contradict, so the pool accepts it.
    void *s = ncxcommon::tsr_mempool_alloc(pool_->reserve, 0);
    ASSERT_NE(s, nullptr);
    ndm_mempool_free(pool_, s);
    EXPECT_EQ(frozen_, 0u);
    EXPECT_TRUE(plat::parked_threads().empty());
}

} // namespace
