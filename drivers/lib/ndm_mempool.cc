// The scheduler's I/O memory pools over the common module's slab caches and
// reserve pools.
#include <cstring>

#include "fmm_log.h"
#include "ndm_mempool.h"

namespace NCX_NS
{

namespace
{
// The scheduler's allocation flags for the reserve pool, with and without
// the may-wait bit.
constexpr gfp_t reserve_nowait = 0x200;
constexpr gfp_t reserve_wait = reserve_nowait | __GFP_WAIT;

bool has_limit(const ndm_mempool *p)
{
    return p->limit != NDM_MP_NO_LIMIT;
}

// Sends one wake-up per returned object. The waiter count spares the queue when nobody sleeps,
// which is why admit counts itself before it tests its condition.
void wake_sleepers(ndm_mempool *p, int k)
{
    if (atomic_read(&p->waiters) <= 0) return;
    for (int i = 0; i < k; i++)
        wake_up(&p->limit_wq);
}

// Admits k objects under the limit: 0, or -ENOMEM for a caller that may not
// wait. Sleepers are exclusive, so a return of k objects wakes at most k.
int admit(ndm_mempool *p, int k, unsigned int flags)
{
    if (!has_limit(p)) return 0;
    for (;;) {
        // Adds first and backs out if that went over. With a limit of 10, 8 outstanding and k = 3
        // the sum is 11, so 3 come off again and the caller sleeps until at most 7 are
        // outstanding.
        if (atomic_add_return(k, &p->outstanding) <= p->limit) return 0;
        atomic_sub(k, &p->outstanding);
        // The short-lived surplus may have made a sleeper find the limit reached, so sleepers are
        // told to look again.
        wake_sleepers(p, k);
        if (flags & NDM_MP_NOWAIT) return -ENOMEM;
        atomic_inc(&p->waiters);
        PLAT_MIGHT_SLEEP("ndm_mempool");
        plat::wait_event_common(
            &p->limit_wq, [&] { return atomic_read(&p->outstanding) <= p->limit - k; }, -1, false,
            true);
        // Being woken is no admission: another caller may have been quicker, so the loop adds and
        // tests again.
        atomic_dec(&p->waiters);
    }
}

void unadmit(ndm_mempool *p, int k)
{
    if (!has_limit(p)) return;
    atomic_sub(k, &p->outstanding);
    wake_sleepers(p, k);
}

int ndm_mem_pool_seq_show(seq_file *, ncxcommon::proc_reg *, u64 *iter)
{
    *iter = REG_ITER_END;
    return 0;
}

// Any write clears the counters; the text is ignored and len reports it as consumed.
int ndm_mem_pool_seq_write(ncxcommon::proc_reg *reg, u64, const char *, int len, u64 *)
{
    memset((void *)reg->value, 0, NDM_MP_STATS_SIZE);
    return len;
}
} // namespace

int ndm_mempool_create(ncxcommon::debugctrl *feature, const char *name, size_t obj_size,
                       size_t align, int min, int limit, ndm_mempool **result, int *overflow)
{
    *result = nullptr;
    if (min < 1) return -EINVAL;
    // A limit below min is refused, which also keeps limit - k in admit from going negative,
    // because ndm_mempool_multi_alloc takes at most min objects.
    if (limit != NDM_MP_NO_LIMIT && (limit < 1 || limit < min)) return -EINVAL;
    auto *p = (ndm_mempool *)kzalloc(sizeof(ndm_mempool), GFP_KERNEL);
    if (!p) return -ENOMEM;
    p->cache =
        ncxcommon::tsr_cache_create_vmkslab(name, obj_size, align, nullptr, nullptr, min, limit);
    if (!p->cache) goto free_header;
    p->reserve = ncxcommon::tsr_mempool_create_vmkslab_pool(min, p->cache);
    if (!p->reserve) goto free_cache;
    if (ncxcommon::init_reg_single2(NDM_MP_STATS_SIZE, &p->reg, name, 0, 0x1a3, feature, p))
        goto free_reserve;
    p->reg.seq_show = ndm_mem_pool_seq_show;
    p->reg.seq_write = ndm_mem_pool_seq_write;

    init_waitqueue_head(&p->limit_wq);
    sema_init(&p->serialiser, 1);
    atomic_set(&p->outstanding, 0);
    atomic_set(&p->waiters, 0);
    p->mode = 0;
    p->obj_size = obj_size;
    p->min = min;
    p->limit = limit;
    // The pointer is kept for later writes, so what it points to must outlive the pool.
    p->overflow = overflow;
    p->over_free = ndm_mempool_over_free_flag;
    p->feature = feature;
    *result = p;
    return 0;

free_reserve:
    ncxcommon::tsr_mempool_destroy(p->reserve);
free_cache:
    ncxcommon::tsr_cache_destroy_vmkslab(p->cache);
free_header:
    kfree(p);
    return -ENOMEM;
}

void ndm_mempool_over_free_flag(ndm_mempool *p, int, int)
{
    if (p->overflow) WRITE_ONCE(*p->overflow, 1);
}

void ndm_mempool_set_over_free(ndm_mempool *p, ndm_mempool_over_free_fn fn)
{
    p->over_free = fn ? fn : ndm_mempool_over_free_flag;
}

// Takes down in the reverse order of creation: the register, whose data is the pool, then the
// reserve, then the cache the reserve was built on.
void ndm_mempool_destroy(ndm_mempool *p)
{
    ncxcommon::cleanup_some_registers2(&p->reg, 1);
    ncxcommon::tsr_mempool_destroy(p->reserve);
    ncxcommon::tsr_cache_destroy_vmkslab(p->cache);
    kfree(p);
}

void *ndm_mempool_alloc(ndm_mempool *p, unsigned int flags)
{
    if (admit(p, 1, flags)) return nullptr;
    // Read once, so that up matches down even if the mode changes in between.
    bool serial = test_bit(NDM_MP_SERIAL_BIT, &p->mode);
    if (serial) down(&p->serialiser);
    void *obj = ncxcommon::tsr_mempool_alloc(p->reserve, (flags & NDM_MP_NOWAIT) ? reserve_nowait
                                                                                 : reserve_wait);
    if (serial) up(&p->serialiser);
    if (!obj) unadmit(p, 1);
    return obj;
}

// Gives all n objects or none. The first pass does not wait unless serial mode is already on. If
// it comes up short, the objects go back, serial mode is turned on and the next pass may wait
// while holding the serialiser. Callers that each kept a part and waited for the rest could
// otherwise block one another.
int ndm_mempool_multi_alloc(ndm_mempool *p, int n, unsigned int flags, void **objs)
{
    // The reserve is created for min objects, so a larger batch could not be promised from it.
    if (n > p->min) return -EINVAL;
    if (n < 1) return n ? -EINVAL : 0;
    if (admit(p, n, flags)) return -ENOMEM;
    bool held = false, set_mode = false;
    for (;;) {
        gfp_t gfp = reserve_nowait;
        if (test_bit(NDM_MP_SERIAL_BIT, &p->mode)) {
            down(&p->serialiser);
            held = true;
            if (!(flags & NDM_MP_NOWAIT)) gfp = reserve_wait;
        }
        int got = 0;
        while (got < n && (objs[got] = ncxcommon::tsr_mempool_alloc(p->reserve, gfp)))
            got++;
        if (got == n) {
            // Just the call that switched serial mode on switches it off; one that found it on
            // leaves the bit alone.
            if (set_mode) clear_bit(NDM_MP_SERIAL_BIT, &p->mode);
            if (held) up(&p->serialiser);
            return 0;
        }
        while (got > 0) {
            got--;
            ncxcommon::tsr_mempool_free(objs[got], p->reserve);
            objs[got] = nullptr;
        }
        if (held || (flags & NDM_MP_NOWAIT)) {
            if (set_mode) clear_bit(NDM_MP_SERIAL_BIT, &p->mode);
            if (held) up(&p->serialiser);
            unadmit(p, n);
            return -ENOMEM;
        }
        // Short without waiting: try again with waiting allowed, one
        // waiter on the reserve at a time.
        set_mode = !test_and_set_bit(NDM_MP_SERIAL_BIT, &p->mode);
    }
}

void ndm_mempool_free(ndm_mempool *p, void *obj)
{
    ndm_mempool_multi_free(p, 1, &obj);
}

void ndm_mempool_multi_free(ndm_mempool *p, int n, void **objs)
{
    if (n < 1) return;
    // With over_free_stops set, a return of more than is outstanding is reported and none of it is
    // freed.
    if (p->over_free_stops && has_limit(p)) {
        const int out = atomic_read(&p->outstanding);
        if (n > out) {
            p->over_free(p, n, out);
            return;
        }
    }
    // Objects go back before the count drops, so that a sleeper admitted by the drop can find them
    // in the reserve.
    for (int i = 0; i < n; i++)
        ncxcommon::tsr_mempool_free(objs[i], p->reserve);
    if (!has_limit(p)) return;
    // Only what is outstanding comes off: a count driven below zero would
    // admit more than the limit from then on.
    int cur = atomic_read(&p->outstanding), take;
    for (;;) {
        // Returning 5 with 3 outstanding takes 3 off, leaves 0 and reports 5 against 3. If another
        // thread changed the count meanwhile, the exchange yields the newer value and the loop
        // works from that.
        take = std::min(cur, n);
        if (take <= 0) break;
        int seen = atomic_cmpxchg(&p->outstanding, cur, cur - take);
        if (seen == cur) break;
        cur = seen;
    }
    if (take > 0) wake_sleepers(p, take);
    // After the wake-up: an action that stops this thread holds up no one.
    if (take < n) p->over_free(p, n, std::max(take, 0));
}

} // namespace NCX_NS
