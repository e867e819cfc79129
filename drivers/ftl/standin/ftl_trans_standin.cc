// Stand-ins of the map paging layer, the reverse map's reads, the
// metadata log's map-update ring and writer and segment references; see
// ftl_trans_standin.h.
#include "ftl_trans_standin.h"

#include <new>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "plat/wait.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "wb_layout.h"

namespace ncxv3
{

// Keeps per-segment reference counts and a scripted answer for read resubmission. The counts are
// atomics in the segment descriptors, while the resubmission state is created on first use, hangs
// off the translation context and is guarded by its own lock. That context must exist before any
// resubmission call, and trans_standin_free releases the state with it.
int rdwl_disable;

namespace
{
u32 sects_per_blk(const ftl_instance *fi)
{
    // Falls back to 1 when the sector size is zero or not below the block size; 4096-byte blocks
    // with 512-byte sectors give 8.
    return fi->sec_size && fi->blk_size > fi->sec_size ? fi->blk_size / fi->sec_size : 1;
}

// A spin lock held for a scope.
struct held {
    spinlock_t *l;
    explicit held(spinlock_t *x) : l(x) { spin_lock(l); }
    ~held() { spin_unlock(l); }
    held(const held &) = delete;
};

// The stand-ins' state, hung off the translation context, made at its
// first use.
struct trans_state {
    spinlock_t lock; // the fields below
    u32 resubmit_calls = 0;
    int resubmit_result = 0;
};

trans_state *ts_must(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    FMM_ASSERT(t);
    auto *s = static_cast<trans_state *>(__atomic_load_n(&t->standin, __ATOMIC_ACQUIRE));
    if (s) return s;
    auto *n = new (std::nothrow) trans_state;
    FMM_ASSERT(n);
    spin_lock_init(&n->lock);
    void *expected = nullptr;
    // Threads may race to install the state. The loser deletes its own copy and returns the
    // winner's, which the failed exchange has stored in `expected`.
    if (__atomic_compare_exchange_n(&t->standin, &expected, n, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return n;
    delete n;
    return static_cast<trans_state *>(expected);
}
} // namespace

void trans_standin_free(trans_ctx *t)
{
    // No other caller may still be using the state; clearing the pointer lets a later call build a
    // fresh one.
    delete static_cast<trans_state *>(t->standin);
    t->standin = nullptr;
}

// ---- segment references
void (*seg_ref_busy_hook)(ftl_instance *fi, u32 pbn);

int btu_get_seg_reference(ftl_instance *fi, u32 pbn, int n)
{
    segment_descriptor *sd = seg_of(fi, pbn);
    // Counted before the state is looked at, so the reader is already visible while the decision
    // is made.
    atomic_add(n, &sd->read_refs);
    spin_lock(&sd->lock);
    const u32 type = sd->hdr.type, inv = sd->invalid_count;
    spin_unlock(&sd->lock);
    // A passive segment with nothing valid left is refused. The second type counts invalid
    // sectors, so 256 blocks of 8 sectors reach the limit at 2048.
    if ((type == SEG_TYPE_PASSIVE && inv >= fi->blks_per_seg) ||
        (type == SEG_TYPE_USB_PASSIVE && inv >= fi->blks_per_seg * sects_per_blk(fi))) {
        // On -EAGAIN the caller holds no reference and must not put one; the hook runs after the
        // drop and outside the segment lock.
        atomic_sub(n, &sd->read_refs);
        if (seg_ref_busy_hook) seg_ref_busy_hook(fi, pbn);
        return -EAGAIN;
    }
    return 0;
}

void btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n)
{
    FMM_ASSERT(atomic_sub_return(n, &seg_of(fi, pbn)->read_refs) >= 0);
}
int btu_read_seg_reference(ftl_instance *fi, u32 pbn) { return atomic_read(&seg_of(fi, pbn)->read_refs); }
void btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n) { atomic_add(n, &seg_of(fi, pbn)->bb_refs); }
void btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n)
{
    FMM_ASSERT(atomic_sub_return(n, &seg_of(fi, pbn)->bb_refs) >= 0);
}
int btu_read_seg_bb_reference(ftl_instance *fi, u32 pbn) { return atomic_read(&seg_of(fi, pbn)->bb_refs); }

// ---- read resubmission
int btu_read_resubmit(ftl_instance *fi, superbuf *)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    // Counted whatever the result, so refused resubmissions show up too.
    t->resubmit_calls++;
    return t->resubmit_result;
}

u32 read_resubmit_standin_calls(ftl_instance *fi)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    return t->resubmit_calls;
}

void read_resubmit_standin_set(ftl_instance *fi, int result)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->resubmit_result = result;
}

} // namespace ncxv3
