// Key ranges; see key_range.h.
#include "key_range.h"

#include <cstdio>
#include <cstring>

#include "btu_fseg.h"
#include "btu_ns.h"
#include "fmm_log.h"
#include "qftl_btu.h"

namespace ncxv3
{

namespace
{
// The opaque `stats` handle is the node pointer that key_range_lookup gave out.
key_range_node *node_of(void *stats)
{
    return static_cast<key_range_node *>(stats);
}

s32 load(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Bucket b holds counts b * width + 1 to (b + 1) * width, hence the count - 1: with width 4,
// counts 1 to 4 go to bucket 0 and 5 goes to bucket 1. A count of 0 would wrap around and end in
// the top bucket.
u32 bucket_for(const key_range *set, s64 count)
{
    const u64 b = (u64)(count - 1) / set->bucket_width;
    // A count above max_dirty (a drifted counter) stays in the top bucket.
    return b < set->bucket_n ? (u32)b : set->bucket_n - 1;
}

// Takes no lock, and its callers hold none: the index is filled during set-up and only read
// afterwards.
key_range_node *find(key_range *set, u64 key)
{
    if (set->tree_mode) {
        // Binary search over the half-open span lo to hi; it works because the ranges are sorted
        // by first key and never overlap.
        u32 lo = 0, hi = set->key_n;
        while (lo < hi) {
            const u32 mid = lo + (hi - lo) / 2;
            key_range_node *n = set->keys[mid];
            if (key < n->first)
                hi = mid;
            else if (key <= n->last)
                return n;
            else
                lo = mid + 1;
        }
        return nullptr;
    }
    // The slot follows from the key alone: with kr_size 100, key 250 is in slot 2.
    const u64 slot = key / set->kr_size;
    if (slot >= set->kr_count) return nullptr;
    key_range_node *n = set->slots[slot];
    // A range shorter than kr_size leaves keys of its slot uncovered.
    return n && key >= n->first && key <= n->last ? n : nullptr;
}
} // namespace

int init_dirty_count_buckets(key_range *set)
{
    const u64 w = set->bucket_width;
    // Division rounded up, then held between 1 and KR_MAX_BUCKETS. For a range of 100 blocks the
    // width is 4, which gives 25 buckets: 1-4, 5-8 and so on to 97-100.
    u64 n = set->max_dirty / w + (set->max_dirty % w != 0);
    if (n > KR_MAX_BUCKETS) n = KR_MAX_BUCKETS;
    if (n == 0) n = 1;
    set->buckets = static_cast<dirty_bucket *>(kcalloc(n, sizeof(dirty_bucket), GFP_KERNEL));
    if (!set->buckets) return -ENOMEM;
    set->bucket_n = (u32)n;
    for (u32 i = 0; i < n; i++) {
        dirty_bucket &b = set->buckets[i];
        b.count = 0;
        b.low = (s32)(i * w + 1);
        b.high = (s32)((i + 1) * w);
        INIT_LIST_HEAD(&b.list);
    }
    set->top_bucket = 0;
    return 0;
}

// Expects a zeroed set and a kr_size of at least 1. On failure it has released whatever it
// allocated, so the caller frees only the struct.
int key_range_init_tree(key_range *set, const kr_init_params *p)
{
    set->tree_mode = p->mode != 0;
    set->kr_count = p->kr_count;
    set->ftl = p->ftl;
    set->nsid = (u32)p->nsid;
    set->kr_size = p->kr_size;
    set->max_dirty = p->kr_size;
    spin_lock_init(&set->lock);
    INIT_LIST_HEAD(&set->age);
    set->keys = nullptr;
    set->key_n = 0;
    // kr_size / 32 rounded up, so that at most 32 buckets cover a range: 100 gives 4, and anything
    // up to 32 gives 1.
    set->bucket_width = ((p->kr_size - 1) >> 5) + 1;
    if (init_dirty_count_buckets(set)) return -ENOMEM;
    char name[64];
    snprintf(name, sizeof(name), "kr_node_cache_%s%s%d", p->ftl->name, "ns", p->nsid);
    name[sizeof(set->cache_name) - 1] = '\0'; // cut to 31 characters
    memcpy(set->cache_name, name, sizeof(set->cache_name));
    // The node cache: exactly kr_count nodes.
    set->node_pool =
        static_cast<key_range_node *>(vzalloc((size_t)p->kr_count * sizeof(key_range_node)));
    if (set->tree_mode && set->node_pool)
        set->keys = static_cast<key_range_node **>(vzalloc((size_t)p->kr_count * sizeof(void *)));
    if (!set->node_pool || (set->tree_mode && !set->keys)) {
        printk("Failed creating kmem_cache for %s\n", set->cache_name);
        vfree(set->node_pool);
        set->node_pool = nullptr;
        kfree(set->buckets);
        set->buckets = nullptr;
        return -ENOMEM;
    }
    set->free_nodes = nullptr;
    // Chained from the back, so the list starts at node 0 and hands the nodes out in pool order.
    for (u32 i = p->kr_count; i-- > 0;) {
        set->node_pool[i].next_free = set->free_nodes;
        set->free_nodes = &set->node_pool[i];
    }
    if (set->tree_mode) return 0;
    FMM_INFO(p->ftl->dbg,
             "key_range_init_tree() : Starting keyranges in ARRAY mode; keyranges %d; "
             "krp->kr_size %llx\n",
             (int)p->kr_count, (unsigned long long)p->kr_size);
    // One slot per range, indexed by first key / kr_size.
    set->slots = static_cast<key_range_node **>(vzalloc((size_t)p->kr_count * sizeof(void *)));
    if (!set->slots) {
        printk("Failed to allocate key range array. Keyranges = %d\n", (int)p->kr_count);
        vfree(set->node_pool);
        set->node_pool = nullptr;
        kfree(set->buckets);
        set->buckets = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Gives back a node that key_range_add_to_tree took but could not place.
void put_node(key_range_node *node, key_range *set)
{
    node->next_free = set->free_nodes;
    set->free_nodes = node;
}

// Takes no lock, so the ranges must all be added before the set is used concurrently. Fails with
// -ENOMEM once the kr_count nodes of the pool are used up.
int key_range_add_to_tree(key_range *set, kr_keys keys, u32 attribute)
{
    key_range_node *n = set->free_nodes;
    if (!n) return -ENOMEM;
    // Must precede the memset, which wipes next_free.
    set->free_nodes = n->next_free;
    memset(n, 0, sizeof(*n));
    n->first = keys.first;
    n->last = keys.last;
    n->attribute = attribute;
    // -1 means that the node is in neither the dirty nor the age order; a new range has no dirty
    // blocks.
    n->bucket = -1;
    n->stats.created = btu_fseg_age(set->ftl);
    INIT_LIST_HEAD(&n->dirty_link);
    INIT_LIST_HEAD(&n->age_link);
    if (set->tree_mode) {
        // The search either hits a range that contains the new first key, which is refused, or
        // ends with `lo` at the place where the new node belongs.
        u32 lo = 0, hi = set->key_n;
        while (lo < hi) {
            const u32 mid = lo + (hi - lo) / 2;
            key_range_node *o = set->keys[mid];
            if (keys.first < o->first) {
                hi = mid;
            } else if (keys.first <= o->last) {
                put_node(n, set);
                return -EEXIST;
            } else {
                lo = mid + 1;
            }
        }
        // The nodes never overlap: a range reaching into its successor is
        // refused too.
        if (lo < set->key_n && keys.last >= set->keys[lo]->first) {
            put_node(n, set);
            return -EEXIST;
        }
        // There is room for one more: `keys` has kr_count places, and a node was still free.
        memmove(&set->keys[lo + 1], &set->keys[lo], (set->key_n - lo) * sizeof(void *));
        set->keys[lo] = n;
        set->key_n++;
        return 0;
    }
    const u64 slot = keys.first / set->kr_size;
    if (slot >= set->kr_count) {
        printk("Keyrange is outside limits arr-ind %d (%lld/%lld); num-keyranges %d\n", (int)slot,
               (long long)keys.first, (long long)set->kr_size, (int)set->kr_count);
        put_node(n, set);
        return -EINVAL;
    }
    if (set->slots[slot]) {
        put_node(n, set);
        return -EEXIST;
    }
    set->slots[slot] = n;
    return 0;
}

// Leaves the struct itself to the caller. Node pointers obtained from key_range_lookup are dead
// after this.
void key_range_destroy_tree(key_range *set)
{
    spin_lock(&set->lock);
    // The nodes live in the set's own pool: dropping the index frees them.
    set->free_nodes = nullptr;
    spin_unlock(&set->lock);
    vfree(set->slots);
    vfree(set->keys);
    vfree(set->node_pool);
    kfree(set->buckets);
    set->slots = nullptr;
    set->keys = nullptr;
    set->node_pool = nullptr;
    set->buckets = nullptr;
    set->key_n = 0;
}

// `node_out` may be null for a mere test, and it is not written on failure, so callers that read
// it afterwards set it to null first.
int key_range_lookup(void *range, u64 key, void **node_out)
{
    auto *set = static_cast<key_range *>(range);
    if (!set->tree_mode && key / set->kr_size >= set->kr_count) {
        printk("Keyrange is outside limits arr-ind %d (%lld/%lld); num-keyranges %lld\n",
               (int)(key / set->kr_size), (long long)key, (long long)set->kr_size,
               (long long)set->kr_count);
        return -ENOENT;
    }
    key_range_node *n = find(set, key);
    if (!n) return -ENOENT;
    if (node_out) *node_out = n;
    return 0;
}

// ---- the dirty order
void insert_into_dirty_list(key_range *set, key_range_node *node, s64 count)
{
    // The caller holds set->lock. Joining at the tail makes nodes of one bucket come out in the
    // order they entered.
    const u32 b = bucket_for(set, count);
    list_add_tail(&node->dirty_link, &set->buckets[b].list);
    set->buckets[b].count++;
    // Stored atomically because the counting functions read the bucket before they take the lock.
    __atomic_store_n(&node->bucket, (s32)b, __ATOMIC_RELAXED);
    // The top bucket is only raised here; get_dirtiest lowers it when it finds buckets empty.
    if (count > set->buckets[set->top_bucket].high) set->top_bucket = (s32)b;
}

void key_range_add_node(key_range *set, key_range_node *node, s64 count, u32 flags)
{
    // A node already queued is left alone, so callers need not check.
    if (node->bucket != -1) return;
    if (!(flags & KR_F_KEEP_AGE)) node->stats.age_stamp = btu_fseg_age(set->ftl);
    insert_into_dirty_list(set, node, count);
    // After every node of an equal or older stamp.
    list_head *pos = set->age.prev;
    // The age list runs from oldest to newest. A fresh stamp normally stops at the tail at once; a
    // kept one walks back to its place: stamp 5 goes into 3, 5, 9 directly after the 5.
    while (pos != &set->age &&
           list_entry(pos, key_range_node, age_link)->stats.age_stamp > node->stats.age_stamp)
        pos = pos->prev;
    __list_add(&node->age_link, pos, pos->next);
}

void __key_range_remove_node(key_range *set, key_range_node *node)
{
    if (node->bucket == -1) return;
    list_del_init(&node->dirty_link);
    list_del_init(&node->age_link);
    set->buckets[node->bucket].count--;
    __atomic_store_n(&node->bucket, -1, __ATOMIC_RELAXED);
}

// Moves the node between buckets only. Its place in the age order stays, as the range has been
// dirty all along.
void key_range_dirty_reposition(key_range *set, key_range_node *node, s64 count)
{
    // Counts come from the map's counters; one outside 1..max_dirty is
    // left where it is rather than stopping the host.
    if (count <= 0 || node->bucket == -1) return;
    list_del_init(&node->dirty_link);
    set->buckets[node->bucket].count--;
    insert_into_dirty_list(set, node, count);
}

// ---- counting
void key_range_attr_inc(ftl_instance *fi, u32 nsid, void *stats, u32 attr)
{
    auto *set = static_cast<key_range *>(btu_get_kr_handle_from_nsid(fi, nsid));
    if (!set || !stats || attr >= KR_ATTRS) return;
    key_range_node *n = node_of(stats);
    const s32 c = __atomic_add_fetch(&n->stats.attr_count[attr], 1, __ATOMIC_RELAXED);
    // Only attribute 1 feeds the dirty order. A held node is counted but not queued; key_range_put
    // queues it by its count when it comes back.
    if (attr != 1 || load(&n->hold_count)) return;
    const s32 b = load(&n->bucket);
    // Spares the lock while the count stays inside its bucket: in bucket 5-8, going from 6 to 7
    // ends here, while 8 to 9 goes on to move the node.
    if (b != -1 && c <= set->buckets[b].high) return;
    spin_lock(&set->lock);
    // Tested again under the lock, because a key_range_get may have taken or held the node since
    // the unlocked reads.
    if (!n->hold_count) {
        if (n->bucket == -1)
            key_range_add_node(set, n, c, 0);
        else
            key_range_dirty_reposition(set, n, c);
    }
    spin_unlock(&set->lock);
}

void key_range_attr_dec(ftl_instance *fi, u32 nsid, void *stats, u32 attr)
{
    auto *set = static_cast<key_range *>(btu_get_kr_handle_from_nsid(fi, nsid));
    if (!set || !stats || attr >= KR_ATTRS) return;
    key_range_node *n = node_of(stats);
    const s32 c = __atomic_sub_fetch(&n->stats.attr_count[attr], 1, __ATOMIC_RELAXED);
    // A negative count means the bookkeeping no longer matches the map, so the instance is turned
    // read-only with the range as the reason. If it already is, nothing more is reported.
    if (c < 0) {
        if (btu_is_readonly(fi)) return;
        char why[128];
        snprintf(why, sizeof(why),
                 "Attribute Counter has become negative. (attr %d, nsid %d, keyrange %llu-%llu)",
                 (int)attr, (int)nsid, (unsigned long long)n->first, (unsigned long long)n->last);
        btu_set_readonly(fi, why);
        return;
    }
    if (attr != 1 || load(&n->hold_count)) return;
    const s32 b = load(&n->bucket);
    // Nothing to do for a node that is not queued or still within its bucket: in bucket 5-8, a
    // drop from 6 to 5 ends here, and 5 to 4 goes on.
    if (b == -1 || (c != 0 && c >= set->buckets[b].low)) return;
    spin_lock(&set->lock);
    if (!n->hold_count && n->bucket != -1) {
        // At zero the range leaves both orders. From bucket 0 there is no lower one to move to.
        if (c == 0)
            __key_range_remove_node(set, n);
        else if (n->bucket > 0)
            key_range_dirty_reposition(set, n, c);
    }
    spin_unlock(&set->lock);
}

void key_range_count_read(void *stats, u32 attr)
{
    if (stats && attr < KR_ATTRS)
        __atomic_fetch_add(&node_of(stats)->class_reads[attr], 1ull, __ATOMIC_RELAXED);
}

// ---- get and put
int get_oldest(key_range *set, key_range_node **node_out)
{
    // Only looks at the head; key_range_get does the removal.
    if (list_empty(&set->age)) return -ENOENT;
    *node_out = list_first_entry(&set->age, key_range_node, age_link);
    return 0;
}

int get_dirtiest(key_range *set, key_range_node **node_out)
{
    // Starts from the highest bucket that may hold nodes and remembers how far down it went, so
    // empty buckets are not searched again. The result is exact only to the bucket: in 97-100, a
    // range with 97 queued first comes before one with 100.
    s32 b = set->top_bucket;
    while (list_empty(&set->buckets[b].list) && b > 0)
        set->top_bucket = --b;
    if (set->buckets[b].count == 0) return -ENOENT;
    *node_out = list_first_entry(&set->buckets[b].list, key_range_node, dirty_link);
    return 0;
}

int key_range_get(void *range, kr_get_result *result, u32 flags)
{
    auto *set = static_cast<key_range *>(range);
    if (!set || !result) return -EINVAL;
    const u32 sel = flags & KR_SEL_MASK;
    // Exactly one of the two orders must be selected.
    if (sel != KR_SEL_OLDEST && sel != KR_SEL_DIRTIEST) return -EINVAL;
    spin_lock(&set->lock);
    key_range_node *n = nullptr;
    const int rc = sel == KR_SEL_OLDEST ? get_oldest(set, &n) : get_dirtiest(set, &n);
    if (rc) {
        spin_unlock(&set->lock);
        return rc;
    }
    // Taken out of both orders, so the next caller gets another range. Without KR_F_HOLD a new
    // dirty block may queue it again before key_range_put; with it the range stays out until then.
    __key_range_remove_node(set, n);
    n->ref_count++;
    if (flags & KR_F_HOLD) __atomic_store_n(&n->hold_count, n->hold_count + 1, __ATOMIC_RELAXED);
    result->first = n->first;
    result->last = n->last;
    // How long ago the range was stamped, in units of btu_fseg_age.
    result->age = btu_fseg_age(set->ftl) - n->stats.age_stamp;
    result->dirty = (u32)load(&n->stats.attr_count[1]);
    spin_unlock(&set->lock);
    return 0;
}

// Any key inside the range will do, not just its first. KR_F_HOLD must be passed if it was passed
// to key_range_get, otherwise the hold remains.
int key_range_put(void *range, const u64 *key, u32 flags)
{
    auto *set = static_cast<key_range *>(range);
    if (!set || !key) return -EINVAL;
    if (!set->tree_mode && *key / set->kr_size >= set->kr_count) {
        printk("Keyrange is outside limits\n");
        return -ENOENT;
    }
    key_range_node *n = find(set, *key);
    if (!n) return -ENOENT;
    spin_lock(&set->lock);
    // A range not taken (or not held) is the caller's error: refused, the
    // node unchanged.
    if (n->ref_count < 1 || ((flags & KR_F_HOLD) && n->hold_count < 1)) {
        spin_unlock(&set->lock);
        return -EINVAL;
    }
    n->ref_count--;
    const s32 dirty = load(&n->stats.attr_count[1]);
    // A range that is still dirty is queued again, with its old stamp if KR_F_KEEP_AGE is passed;
    // a clean one stays out until its next dirty block.
    if (dirty > 0) key_range_add_node(set, n, dirty, flags);
    if (flags & KR_F_HOLD) __atomic_store_n(&n->hold_count, n->hold_count - 1, __ATOMIC_RELAXED);
    spin_unlock(&set->lock);
    return 0;
}

// `out` needs room for kr_count entries, and each `stats` in it must be null or point to a buffer.
void key_range_get_ftlkr(key_range *set, ftlkr *out)
{
    auto fill = [](ftlkr &e, key_range_node *n) {
        e.first = n->first;
        e.last = n->last;
        // Says whether the range has dirty blocks now, not the attribute it was set up with.
        e.attribute = load(&n->stats.attr_count[1]) != 0;
        if (e.stats) memcpy(e.stats, &n->stats, sizeof(kr_node_stats));
    };
    spin_lock(&set->lock);
    if (set->tree_mode) {
        for (u32 i = 0; i < set->key_n; i++)
            fill(out[i], set->keys[i]);
    } else {
        // In array mode the output index is the slot, so entries of empty slots are left
        // untouched.
        for (u32 i = 0; i < set->kr_count; i++)
            if (set->slots[i]) fill(out[i], set->slots[i]);
    }
    spin_unlock(&set->lock);
}

} // namespace ncxv3
