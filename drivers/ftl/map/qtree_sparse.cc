// The sparse forward map: buckets of chained hash nodes from a slab cache,
// sized by the device's blocks; deleted slots are reused in place and a
// chain is compacted once it holds more than a node's worth of them.
#include "qtree_sparse.h"

#include <climits>
#include <cstring>

#include "fmm_log.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "tsr_malloc.h"

namespace ncxv3
{

int hash_node_size = 512;
int nodes_per_bucket = 4;

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_cache_alloc_vmkslab;
using ncxcommon::tsr_cache_create_vmkslab;
using ncxcommon::tsr_cache_destroy_vmkslab;
using ncxcommon::tsr_cache_free_vmkslab;
using ncxcommon::tsr_free_vmkp;

namespace
{
// A node allocation never waits.
constexpr gfp_t NODE_GFP = 0x200;
// Larger nodes than this are no hash node but a mistyped parameter.
constexpr u32 NODE_SIZE_MAX = 65536;

u32 *lo_of(qtree_sparse_node *n)
{
    return reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(n) + QTREE_SPARSE_NODE_HDR);
}

qtree_sparse_entry *ent_of(const qtree_sparse *m, qtree_sparse_node *n)
{
    return reinterpret_cast<qtree_sparse_entry *>(reinterpret_cast<u8 *>(n) +
                                                  QTREE_SPARSE_NODE_HDR + m->entry_off);
}

qtree_sparse_bucket *bucket_of(qtree_sparse *m, u32 ns, u64 lbn)
{
    return &m->buckets[qtree_sparse_bucket_index(m, ns, lbn)];
}

// Chain links are written under the bucket lock; an iteration peeks at a
// bucket's first node without it to pass over empty buckets.
qtree_sparse_node *first_of(const qtree_sparse_bucket *b)
{
    return __atomic_load_n(&b->first, __ATOMIC_RELAXED);
}
void set_link(qtree_sparse_node **p, qtree_sparse_node *n)
{
    __atomic_store_n(p, n, __ATOMIC_RELAXED);
}

void stat_add(u32 *s, u32 n)
{
    __atomic_add_fetch(s, n, __ATOMIC_RELAXED);
}
void mem_add(qtree_sparse *m, s64 n)
{
    __atomic_add_fetch(&m->mem_usage, (u64)n, __ATOMIC_RELAXED);
}

bool matches(u32 lo, const qtree_sparse_entry &e, u32 ns, u64 lbn)
{
    return lo == (u32)lbn && e.ns == (u16)ns && e.hi == (u32)(lbn >> 32);
}

bool slot_free(u32 lo, const qtree_sparse_entry &e)
{
    return lo == 0 && e.value == 0;
}

void clear_slot(u32 *lo, qtree_sparse_entry *e)
{
    *lo = 0;
    *e = qtree_sparse_entry{0, (u16)QTREE_SPARSE_NS_UNUSED, 0, 0, 0, 0};
}

qtree_sparse_node *node_alloc(qtree_sparse *m)
{
    if (plat::fault_hit("ftl_sparse_node")) return nullptr;
    auto *n = static_cast<qtree_sparse_node *>(tsr_cache_alloc_vmkslab(m->cache, NODE_GFP));
    if (!n) return nullptr;
    memset(n, 0, m->node_size);
    qtree_sparse_entry *e = ent_of(m, n);
    for (u32 i = 0; i < m->entries_per_node; i++)
        e[i].ns = (u16)QTREE_SPARSE_NS_UNUSED;
    stat_add(&m->allocs, 1);
    atomic_inc(&m->nodes_in_use);
    mem_add(m, m->node_size);
    return n;
}

void node_free(qtree_sparse *m, qtree_sparse_node *n)
{
    tsr_cache_free_vmkslab(m->cache, n);
    stat_add(&m->frees, 1);
    atomic_dec(&m->nodes_in_use);
    mem_add(m, -(s64)m->node_size);
}

u32 free_slots(qtree_sparse *m, qtree_sparse_bucket *b)
{
    u32 n = 0;
    for (qtree_sparse_node *x = b->first; x; x = x->next) {
        const u32 *lo = lo_of(x);
        const qtree_sparse_entry *e = ent_of(m, x);
        for (u32 i = 0; i < m->entries_per_node; i++)
            n += slot_free(lo[i], e[i]);
    }
    return n;
}

// Packs the live slots of the chain to its front, in chain and slot order,
// and frees the nodes left empty. It needs no node of its own, so it
// cannot fail. Under the bucket lock, with no iteration standing in it.
void compact(qtree_sparse *m, qtree_sparse_bucket *b)
{
    const u32 E = m->entries_per_node;
    stat_add(&m->compactions, 1);
    qtree_sparse_node *w = b->first;
    u32 wi = 0;
    for (qtree_sparse_node *r = b->first; r; r = r->next) {
        u32 *rlo = lo_of(r);
        qtree_sparse_entry *re = ent_of(m, r);
        for (u32 i = 0; i < E; i++) {
            if (re[i].value == 0) continue;
            if (r != w || i != wi) {
                lo_of(w)[wi] = rlo[i];
                ent_of(m, w)[wi] = re[i];
                clear_slot(&rlo[i], &re[i]);
            }
            if (++wi == E) w = w->next, wi = 0;
        }
    }
    // Every slot from the write position on is free now.
    qtree_sparse_node *drop = wi ? w->next : w;
    if (!drop) return;
    set_link(drop->back, nullptr);
    while (drop) {
        qtree_sparse_node *next = drop->next;
        node_free(m, drop);
        drop = next;
    }
}

// A compaction waits while an iteration stands in the bucket.
void compact_or_defer(qtree_sparse *m, qtree_sparse_bucket *b)
{
    if (b->cursors)
        b->compact_pending = 1;
    else
        compact(m, b);
}

// The cursor leaves its bucket (under the bucket lock).
void cursor_leave(qtree_sparse *m, qtree_sparse_bucket *b, qtree_sparse_cursor *c)
{
    if (!c->standing) return;
    c->standing = 0;
    if (--b->cursors || !b->compact_pending) return;
    b->compact_pending = 0;
    if (free_slots(m, b) > m->entries_per_node) compact(m, b);
}
} // namespace

int qtree_sparse_size(u32 max_value, u32 min_value, u32 node_size, u32 per_bucket,
                      qtree_sparse_geometry *g)
{
    if (node_size < QTREE_SPARSE_NODE_HDR + QTREE_SPARSE_SLOT_BYTES || node_size > NODE_SIZE_MAX ||
        per_bucket == 0 || max_value < min_value)
        return -EINVAL;
    const u32 E = (node_size - QTREE_SPARSE_NODE_HDR) / QTREE_SPARSE_SLOT_BYTES;
    const u64 nodes = (max_value - min_value) / E;
    // A device smaller than one bucket's nodes still gets a bucket.
    const u64 nbuckets = nodes / per_bucket ? nodes / per_bucket : 1;
    if (nodes + nbuckets > INT_MAX) return -EINVAL;
    *g = qtree_sparse_geometry{E, (u32)nodes, (u32)nbuckets, (u32)(nodes + nbuckets)};
    return 0;
}

qtree_sparse *qtree_sparse_init(u64 max_key, u32 max_value, u32 min_value, const char *name)
{
    qtree_sparse_geometry g;
    if (qtree_sparse_size(max_value, min_value, (u32)hash_node_size, (u32)nodes_per_bucket, &g))
        return nullptr;
    auto *m = static_cast<qtree_sparse *>(kzalloc(sizeof(qtree_sparse), GFP_KERNEL));
    if (!m) return nullptr;
    m->nbuckets = g.nbuckets;
    m->node_capacity = g.node_capacity;
    m->node_size = (u32)hash_node_size;
    m->entries_per_node = g.entries_per_node;
    m->entry_off = 4 * g.entries_per_node;
    m->max_key = max_key;
    m->max_value = max_value;
    m->min_value = min_value;
    m->mem_usage = sizeof(qtree_sparse);
    // Nodes are made as keys are mapped: a cache filled with the room for
    // every block of the zone at creation would hold it all resident.
    m->cache = tsr_cache_create_vmkslab(name, m->node_size, 0, nullptr, nullptr, 0, TSR_NO_MAX);
    const size_t bytes = (size_t)g.nbuckets * sizeof(qtree_sparse_bucket);
    if (m->cache) m->buckets = static_cast<qtree_sparse_bucket *>(tsr_alloc_vmkp(bytes));
    if (!m->buckets) {
        qtree_sparse_deinit(m);
        return nullptr;
    }
    memset(m->buckets, 0, bytes);
    // Every bucket lock is of one class, that of this line.
    spinlock_t unlocked;
    spin_lock_init(&unlocked);
    for (u32 i = 0; i < g.nbuckets; i++)
        m->buckets[i].lock = unlocked;
    m->mem_usage += bytes;
    return m;
}

void qtree_sparse_deinit(qtree_sparse *m)
{
    if (!m) return;
    if (m->buckets) {
        for (u32 i = 0; i < m->nbuckets; i++) {
            for (qtree_sparse_node *n = m->buckets[i].first; n;) {
                qtree_sparse_node *next = n->next;
                node_free(m, n);
                n = next;
            }
            if ((i & 0xFFFF) == 0xFFFF) cond_resched();
        }
        tsr_free_vmkp(m->buckets, (size_t)m->nbuckets * sizeof(qtree_sparse_bucket));
    }
    if (m->cache) tsr_cache_destroy_vmkslab(m->cache);
    kfree(m);
}

void qtree_sparse_lock(qtree_sparse *m, u32 ns, u64 lbn)
{
    qtree_sparse_bucket *b = bucket_of(m, ns, lbn);
    spin_lock(&b->lock);
    b->owner_cpu = (u32)smp_processor_id();
    b->caller = __builtin_return_address(0);
}

void qtree_sparse_unlock(qtree_sparse *m, u32 ns, u64 lbn)
{
    spin_unlock(&bucket_of(m, ns, lbn)->lock);
}

void qtree_sparse_lookup_unlocked(qtree_sparse *m, u32 ns, u64 lbn, u32 *value, u32 *cls, u32 *attr,
                                  u32 *hit, int bump)
{
    FMM_ASSERT(ns <= QTREE_SPARSE_NS_MAX);
    *value = 0;
    if (cls) *cls = 0;
    for (qtree_sparse_node *n = first_of(bucket_of(m, ns, lbn)); n; n = n->next) {
        __builtin_prefetch(n->next);
        const u32 *lo = lo_of(n);
        qtree_sparse_entry *e = ent_of(m, n);
        for (u32 i = 0; i < m->entries_per_node; i++) {
            if (!matches(lo[i], e[i], ns, lbn)) continue;
            *value = e[i].value;
            if (attr) *attr = e[i].attr;
            if (e[i].value) {
                if (cls) *cls = e[i].cls;
                if (bump && e[i].hit < QTREE_SPARSE_HIT_MAX) e[i].hit++;
            }
            if (hit) *hit = e[i].hit;
            return;
        }
    }
}

int qtree_sparse_modify(qtree_sparse *m, u32 ns, u64 lbn, u32 value, u32 cls, u32 attr, u32 hit)
{
    FMM_ASSERT(ns <= QTREE_SPARSE_NS_MAX);
    const u8 new_hit = cls == 1 ? 0 : (u8)hit;
    const u32 E = m->entries_per_node;
    qtree_sparse_bucket *b = bucket_of(m, ns, lbn);
    qtree_sparse_node *free_node = nullptr;
    u32 free_slot = 0, nfree = 0;
    for (qtree_sparse_node *n = b->first; n; n = n->next) {
        __builtin_prefetch(n->next);
        u32 *lo = lo_of(n);
        qtree_sparse_entry *e = ent_of(m, n);
        for (u32 i = 0; i < E; i++) {
            if (matches(lo[i], e[i], ns, lbn)) {
                if (value) {
                    e[i].cls = (u8)cls;
                    if (e[i].value != value) e[i].hit = new_hit;
                    e[i].value = value;
                    e[i].attr = attr;
                    return 0;
                }
                // Emptied with the unused namespace, so that a key whose
                // low word is 0 never meets it.
                clear_slot(&lo[i], &e[i]);
            } else if (!slot_free(lo[i], e[i])) {
                continue;
            }
            if (!nfree++) free_node = n, free_slot = i;
        }
    }
    if (!value) {
        if (nfree > E) compact_or_defer(m, b);
        return 0;
    }
    if (!free_node) {
        if (!(free_node = node_alloc(m))) return -ENOMEM;
        free_slot = 0;
        free_node->next = b->first;
        free_node->back = &b->first;
        if (b->first) b->first->back = &free_node->next;
        set_link(&b->first, free_node);
    }
    lo_of(free_node)[free_slot] = (u32)lbn;
    ent_of(m, free_node)[free_slot] =
        qtree_sparse_entry{(u32)(lbn >> 32), (u16)ns, (u8)cls, new_hit, value, attr};
    return 0;
}

int qtree_sparse_get_next(qtree_sparse *m, qtree_sparse_cursor *c, u32 *ns, u64 *lbn, u32 *value,
                          u32 *cls, u32 *attr, u32 *hit)
{
    const u32 E = m->entries_per_node;
    for (; c->bucket < m->nbuckets; c->bucket++, c->node = nullptr, c->slot = 0) {
        qtree_sparse_bucket *b = &m->buckets[c->bucket];
        if (!c->standing && !first_of(b)) continue;
        spin_lock(&b->lock);
        // A standing cursor's node is still in the chain: nothing compacts
        // a bucket while an iteration stands in it.
        qtree_sparse_node *n = c->standing ? c->node : b->first;
        for (u32 i = c->standing ? c->slot : 0; n; n = n->next, i = 0) {
            const u32 *lo = lo_of(n);
            const qtree_sparse_entry *e = ent_of(m, n);
            for (; i < E; i++) {
                if (!e[i].value) continue;
                *ns = e[i].ns;
                *lbn = (u64)e[i].hi << 32 | lo[i];
                *value = e[i].value;
                *cls = e[i].cls;
                if (attr) *attr = e[i].attr;
                if (hit) *hit = e[i].hit;
                c->node = n;
                c->slot = i + 1;
                if (!c->standing) {
                    FMM_ASSERT(b->cursors < 0xFFFF);
                    b->cursors++;
                    c->standing = 1;
                }
                spin_unlock(&b->lock);
                return 0;
            }
        }
        cursor_leave(m, b, c);
        spin_unlock(&b->lock);
    }
    return -ENODATA;
}

void qtree_sparse_cursor_reset(qtree_sparse *m, qtree_sparse_cursor *c)
{
    if (c->standing && c->bucket < m->nbuckets) {
        qtree_sparse_bucket *b = &m->buckets[c->bucket];
        spin_lock(&b->lock);
        cursor_leave(m, b, c);
        spin_unlock(&b->lock);
    }
    *c = qtree_sparse_cursor{};
}

u64 qtree_sparse_mem_usage(qtree_sparse *m)
{
    return __atomic_load_n(&m->mem_usage, __ATOMIC_RELAXED);
}

} // namespace ncxv3
