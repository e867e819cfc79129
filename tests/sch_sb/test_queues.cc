// The MPSC queue and the deferred queues.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "plat/mem.h"
#include "plat/seq_file.h"
#include "sb_mgmt.h"
#include "test_support.h"

namespace sb_test
{
namespace
{
using namespace ncxv3;

// Checks the order and emptiness of two kinds of queue. Items carry their own link node in the
// lock-free queue, where many threads may append but one takes; each item records its producer and
// sequence number so the consumer can verify order. The deferred queues are driven from a single
// thread through a zeroed, initialised state, with entries added at either end and always taken
// from the front.
struct item {
    int producer = 0, seq = 0;
    mpscq_node node;
};
item *of(mpscq_node *n)
{
    // Null has to be kept apart: container_of subtracts the node's offset and would turn it into a
    // bogus non-null pointer.
    return n ? container_of(n, item, node) : nullptr;
}

TEST(mpsc_queue, EmptyOneAndOrder)
{
    mpscq q;
    ASSERT_EQ(mpscq_init(&q), 0);
    EXPECT_EQ(mpscq_take(&q), nullptr);
    item a, b, c;
    mpscq_append(&q, &a.node);
    EXPECT_EQ(of(mpscq_take(&q)), &a);
    EXPECT_EQ(q.head.load(), &q.stub); // empty again
    EXPECT_EQ(mpscq_take(&q), nullptr);
    // A node may be appended again once it has been taken.
    mpscq_append(&q, &a.node);
    mpscq_append(&q, &b.node);
    EXPECT_EQ(of(mpscq_take(&q)), &a);
    mpscq_append(&q, &c.node);
    EXPECT_EQ(of(mpscq_take(&q)), &b);
    EXPECT_EQ(of(mpscq_take(&q)), &c);
    EXPECT_EQ(mpscq_take(&q), nullptr);
    mpscq_stat st{1, 2, 3};
    // The fields start non-zero, so a zero sum shows that the call wrote them; the operations
    // above are not counted.
    mpscq_get_stat(&q, &st);
    EXPECT_EQ(st.enq + st.deq + st.spins, 0u);
    mpscq_cleanup(&q);
}

// Producers append while the consumer takes; the queue often runs down to
// its last element, so takes race the appends that follow it.
TEST(mpsc_queue, ProducersAgainstTheConsumer)
{
    const int producers = 3, each = ncx_test::stress(20000);
    mpscq q;
    mpscq_init(&q);
    std::vector<std::unique_ptr<item[]>> items;
    // All arrays exist before the first thread starts, because the threads index this vector
    // without a lock. They also outlive the queue's use of the nodes inside them.
    for (int p = 0; p < producers; p++)
        items.emplace_back(new item[each]);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([&, p] {
            for (int i = 0; i < each; i++) {
                items[p][i].producer = p;
                items[p][i].seq = i;
                mpscq_append(&q, &items[p][i].node);
            }
        });
    std::vector<int> next(producers, 0);
    int got = 0;
    while (got < producers * each) {
        item *it = of(mpscq_take(&q));
        // Null only means nothing can be taken yet, so the loop ends on the count instead.
        if (!it) continue;
        // Order holds per producer; items of different producers may interleave freely.
        ASSERT_EQ(it->seq, next[it->producer]) << "producer " << it->producer;
        next[it->producer]++;
        got++;
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(mpscq_take(&q), nullptr);
    EXPECT_EQ(q.head.load(), &q.stub);
}

class deferred_queues : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        q_ = (defq_state *)kzalloc(sizeof(defq_state), GFP_KERNEL);
        init_defq(q_);
        for (u32 i = 0; i < 3; i++) {
            sbs_[i].host.sb_num = 10 + i;
            sbs_[i].hdr.state = SB_STATE_ALLOC;
            objs_[i].sb = &sbs_[i];
        }
    }
    void TearDown() override
    {
        // SuperbufferQueues has already called this itself, so it must also work on a state that
        // was drained before.
        deinit_defq(q_);
        kfree(q_);
    }
    defq_state *q_ = nullptr;
    superbuf sbs_[3] = {};
    sbobj objs_[3] = {};
};

TEST_F(deferred_queues, SuperbufferQueues)
{
    EXPECT_EQ(defq_dequeue(q_, 0, 2), nullptr);
    EXPECT_EQ(is_defq_empty(q_, 0, 2), 1);
    EXPECT_EQ(defqs_empty(q_, 0), 1);
    defq_enqueue_end(q_, &sbs_[0], 0, 2);
    EXPECT_EQ(defq_threshold_hit(q_, 0, 2), 0);
    defq_enqueue_end(q_, &sbs_[1], 0, 2);
    // Two queued entries reach the threshold for type 2, while type 7 stays unaffected.
    EXPECT_EQ(defq_threshold_hit(q_, 0, 2), 1);
    EXPECT_EQ(defq_threshold_hit(q_, 0, 7), 0);
    defq_enqueue_front(q_, &sbs_[2], 0, 2);
    EXPECT_EQ(atomic64_read(&q_->type_total[0][2]), 3);
    // The front insertion overtakes both earlier entries, giving the order 2, 0, 1.
    EXPECT_EQ(defq_dequeue(q_, 0, 2), &sbs_[2]);
    EXPECT_EQ(defq_dequeue(q_, 0, 2), &sbs_[0]);
    EXPECT_EQ(defqs_empty(q_, 0), 0);
    EXPECT_EQ(defq_dequeue(q_, 0, 2), &sbs_[1]);
    EXPECT_EQ(defqs_empty(q_, 0), 1);
    defq_enqueue_end(q_, &sbs_[0], 0, 1);
    deinit_defq(q_); // drops what is queued
    EXPECT_EQ(is_defq_empty(q_, 0, 1), 1);
    EXPECT_EQ(atomic64_read(&q_->type_total[0][1]), 0);
}

TEST_F(deferred_queues, DataUnitQueuesAndDump)
{
    EXPECT_EQ(is_du_queue_thresh(q_), 0);
    enqueue_du_tail(q_, &objs_[0], 5);
    enqueue_du_tail(q_, &objs_[1], 5);
    enqueue_du_head(q_, &objs_[2], 5);
    EXPECT_EQ(is_du_queue_thresh(q_), 1);
    EXPECT_EQ(is_du_queue_empty(q_, 5), 0);
    EXPECT_EQ(is_du_queue_empty(q_, 6), 1);
    char buf[512];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    dump_duq(q_, 5, &m);
    // The number after sbobj is the position in the queue: the head insertion puts superbuffer 12
    // at position 0. Dumping removes nothing, as the dequeues below show.
    EXPECT_EQ(std::string(buf, m.count), "du 5 sbobj 0 sb 12 op 2 \n"
                                         "du 5 sbobj 1 sb 10 op 2 \n"
                                         "du 5 sbobj 2 sb 11 op 2 \n");
    EXPECT_EQ(dequeue_du_queue(q_, 5), &objs_[2]);
    EXPECT_EQ(dequeue_du_queue(q_, 5), &objs_[0]);
    EXPECT_EQ(dequeue_du_queue(q_, 5), &objs_[1]);
    EXPECT_EQ(dequeue_du_queue(q_, 5), nullptr);
    // The total still reads 3 after draining, as it counts what was ever queued, whereas the
    // threshold follows what is queued now.
    EXPECT_EQ(atomic_read(&q_->du_total[5]), 3);
    EXPECT_EQ(is_du_queue_thresh(q_), 0);
}

} // namespace
} // namespace sb_test
