// Deferred superbuffer queues and the per-DU queues of submission objects,
// with their counters and dump. Callers provide the locking of the lists.
#include "fmm_log.h"
#include "port_freeze.h"
#include "sb_mgmt.h"

namespace ncxv3
{

namespace
{
void check_st(int s, int t)
{
    // Set 0 is the one set the queue calls accept, although init and deinit walk all DEFQ_SETS.
    FMM_ASSERT(s == 0 && t >= 0 && t < DEFQ_TYPES);
}
void check_du(int d)
{
    FMM_ASSERT(d >= 0 && d < NDM_MAX_DUS);
}
} // namespace

// Must run before the other calls: an empty list is a head that points to itself, which zeroed
// memory is not.
int init_defq(defq_state *q)
{
    for (int s = 0; s < DEFQ_SETS; s++) {
        for (int t = 0; t < DEFQ_TYPES; t++) {
            INIT_LIST_HEAD(&q->q[s][t]);
            atomic_set(&q->type_cnt[s][t], 0);
            atomic64_set(&q->type_total[s][t], 0);
        }
        atomic_set(&q->set_cnt[s], 0);
    }
    for (int d = 0; d < NDM_MAX_DUS; d++) {
        INIT_LIST_HEAD(&q->du_q[d]);
        spin_lock_init(&q->du_lock[d]);
        atomic_set(&q->du_cnt[d], 0);
        atomic_set(&q->du_total[d], 0);
    }
    atomic_set(&q->du_all, 0);
    return 0;
}

int deinit_defq(defq_state *q)
{
    for (int s = 0; s < DEFQ_SETS; s++) {
        atomic_set(&q->set_cnt[s], 0);
        for (int t = 0; t < DEFQ_TYPES; t++) {
            // The superbuffers are unlinked, not freed. list_del_init leaves each link pointing to
            // itself, so no superbuffer keeps a pointer into these heads.
            while (!list_empty(&q->q[s][t]))
                list_del_init(q->q[s][t].next);
            atomic_set(&q->type_cnt[s][t], 0);
            atomic64_set(&q->type_total[s][t], 0);
        }
    }
    for (int d = 0; d < NDM_MAX_DUS; d++) {
        atomic_set(&q->du_cnt[d], 0);
        atomic_set(&q->du_total[d], 0);
    }
    atomic_set(&q->du_all, 0);
    return 0;
}

// set_cnt and type_cnt follow what is queued now and fall on dequeue, while type_total keeps
// growing until deinit. After two enqueues and one dequeue they stand at 1, 1 and 2.
static void defq_added(defq_state *q, int s, int t)
{
    atomic_inc(&q->set_cnt[s]);
    atomic_inc(&q->type_cnt[s][t]);
    atomic64_inc(&q->type_total[s][t]);
}

int defq_enqueue_end(defq_state *q, superbuf *sb, int s, int t)
{
    check_st(s, t);
    list_add_tail(&sb->hdr.link, &q->q[s][t]);
    defq_added(q, s, t);
    return 0;
}

int defq_enqueue_front(defq_state *q, superbuf *sb, int s, int t)
{
    check_st(s, t);
    // Dequeue takes from the head, so this superbuffer is the next one out of its type's queue.
    list_add(&sb->hdr.link, &q->q[s][t]);
    defq_added(q, s, t);
    return 0;
}

superbuf *defq_dequeue(defq_state *q, int s, int t)
{
    check_st(s, t);
    if (list_empty(&q->q[s][t])) return nullptr;
    superbuf *sb = list_first_entry(&q->q[s][t], superbuf, hdr.link);
    list_del_init(&sb->hdr.link);
    atomic_dec(&q->set_cnt[s]);
    atomic_dec(&q->type_cnt[s][t]);
    return sb;
}

int is_defq_empty(defq_state *q, int s, int t)
{
    check_st(s, t);
    // Answered from the counter, without touching the list; the counter changes after the list
    // does, so a caller without the list's lock may see the two apart.
    return atomic_read(&q->type_cnt[s][t]) == 0;
}

int defqs_empty(defq_state *q, int s)
{
    FMM_ASSERT(s == 0);
    return atomic_read(&q->set_cnt[s]) == 0;
}

int defq_threshold_hit(defq_state *q, int s, int t)
{
    FMM_ASSERT(s == 0);
    // A type out of range is answered with 0 here, where the other calls assert.
    if (t < 0 || t >= DEFQ_TYPES) return 0;
    // Hit from the second queued superbuffer on: a count of 1 gives 0, a count of 2 gives 1.
    return atomic_read(&q->type_cnt[s][t]) > 1;
}

// du_cnt is what this DU has queued, du_all the same summed over the DUs; dequeue lowers both.
// du_total counts arrivals and is not lowered by a dequeue.
static void du_added(defq_state *q, int d)
{
    atomic_inc(&q->du_cnt[d]);
    atomic_inc(&q->du_total[d]);
    atomic_inc(&q->du_all);
}

int enqueue_du_head(defq_state *q, sbobj *o, int d)
{
    check_du(d);
    list_add(&o->du_link, &q->du_q[d]);
    du_added(q, d);
    return 0;
}

int enqueue_du_tail(defq_state *q, sbobj *o, int d)
{
    check_du(d);
    list_add_tail(&o->du_link, &q->du_q[d]);
    du_added(q, d);
    return 0;
}

sbobj *dequeue_du_queue(defq_state *q, int d)
{
    check_du(d);
    if (list_empty(&q->du_q[d])) return nullptr;
    list_head *first = q->du_q[d].next;
    sbobj *o = list_entry(first, sbobj, du_link);
    if (!o) {
        FMM_ERR(nullptr, "err in %s(): null sbobj \n", __func__);
        port_dump_stack(nullptr);
        return nullptr;
    }
    list_del_init(first);
    atomic_dec(&q->du_cnt[d]);
    atomic_dec(&q->du_all);
    return o;
}

int is_du_queue_empty(defq_state *q, int d)
{
    check_du(d);
    return atomic_read(&q->du_cnt[d]) == 0;
}

int is_du_queue_thresh(defq_state *q)
{
    // One queued object on any DU is enough.
    return atomic_read(&q->du_all) > 0;
}

void dump_duq(defq_state *q, int d, seq_file *m)
{
    check_du(d);
    int i = 0;
    list_head *p;
    list_for_each(p, &q->du_q[d])
    {
        sbobj *o = list_entry(p, sbobj, du_link);
        // An object without a superbuffer is listed as sb -1 and op 0. The walk follows live
        // links, so the DU's list must not change meanwhile.
        seq_printf(m, "du %d sbobj %d sb %d op %x \n", d, i++, o->sb ? (int)o->sb->host.sb_num : -1,
                   o->sb ? sb_state(o->sb) : 0);
    }
}

} // namespace ncxv3
