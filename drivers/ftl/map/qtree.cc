// The radix-tree forward map: root, L1 nodes of lock and node pointer per
// 1024 keys, L0 nodes of 1024 values, attributes in chunks of their own so
// that an L0 node stays one page for the map dump.
#include "qtree.h"

#include <cstring>

#include "fmm_log.h"
#include "plat/page_pool.h"
#include "plat/sched.h"
#include "tsr_malloc.h"

namespace ncxv3
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
// Values and attributes are read without the LBN lock by some callers: each
// word is loaded and stored whole.
u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
void st(u32 *p, u32 v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

qtree_l1_entry *entry_of(qtree *q, u32 key)
{
    return &q->l1[key >> QTREE_L1_SHIFT][(key >> QTREE_L0_SHIFT) & (QTREE_L1_ENTRIES - 1)];
}

qtree_l0_node *node_of(qtree_l1_entry *e)
{
    return __atomic_load_n(&e->l0, __ATOMIC_ACQUIRE);
}

size_t root_size(u32 num_l1)
{
    return sizeof(qtree) + (size_t)num_l1 * sizeof(qtree_l1_entry *);
}

size_t written_size(u32 max_l0_nodes)
{
    return BITS_TO_LONGS(max_l0_nodes) * sizeof(unsigned long);
}

// The node's bit is set before its first store: a reader that finds it
// set under the LBN lock sees what was stored.
void mark_written(qtree *q, u32 node)
{
    unsigned long *w = &q->written[node / BITS_PER_LONG];
    const unsigned long m = 1ul << (node % BITS_PER_LONG);
    if (!(__atomic_load_n(w, __ATOMIC_RELAXED) & m)) __atomic_fetch_or(w, m, __ATOMIC_RELEASE);
}

bool is_written(const qtree *q, u32 node)
{
    return __atomic_load_n(&q->written[node / BITS_PER_LONG], __ATOMIC_ACQUIRE) &
           (1ul << (node % BITS_PER_LONG));
}

// A zero-filled node for the entry; null when the pool has none.
qtree_l0_node *node_alloc(qtree *q, qtree_l1_entry *e)
{
    auto *n = static_cast<qtree_l0_node *>(tsr_alloc_vmkp(QTREE_NODE_SIZE));
    if (!n) return nullptr;
    // Most of a zone's nodes stay unmapped: clearing them would fault in the
    // whole map at every bring-up.
    if (!plat_mempool_zero_filled) memset(n, 0, QTREE_NODE_SIZE);
    __atomic_store_n(&e->l0, n, __ATOMIC_RELEASE);
    atomic_inc(&q->l0_count);
    q->mem_usage += QTREE_NODE_SIZE;
    return n;
}

qtree_l1_entry *l0_slot(qtree *q, u32 node)
{
    FMM_ASSERT(node < q->max_l0_nodes);
    return &q->l1[node >> (QTREE_L1_SHIFT - QTREE_L0_SHIFT)][node & (QTREE_L1_ENTRIES - 1)];
}

int install(qtree *q, u32 node, const void *buf)
{
    qtree_l1_entry *e = l0_slot(q, node);
    qtree_l0_node *n = node_of(e);
    if (!n && !(n = node_alloc(q, e))) return -ENOMEM;
    // Most of a dump's nodes are empty: one never written stays untouched.
    if (!is_written(q, node)) {
        static const qtree_l0_node empty{};
        if (!memcmp(buf, &empty, QTREE_NODE_SIZE)) return 0;
        mark_written(q, node);
    }
    memcpy(n, buf, QTREE_NODE_SIZE);
    return 0;
}

// The attribute word of a key: its chunk and its place inside.
void *attr_at(qtree *q, u32 key)
{
    const u64 off = (u64)key << q->attr_shift;
    const u64 chunk = off >> q->chunk_shift;
    FMM_ASSERT(chunk < QTREE_ATTR_CHUNKS && q->attr_chunk[chunk]);
    return (u8 *)q->attr_chunk[chunk] + (off & q->chunk_mask);
}
} // namespace

int qtree_init(qtree **out, u32 max_key, u32 max_value, u32 min_value, u32 attr_type, u32 map_start)
{
    if (attr_type > QTREE_ATTR_32) return -EINVAL;
    // In 64 bits: a maximum key of 0xFFFFFFFF has 2^32 attributes, which
    // more than 64 chunks would hold.
    const u32 attr_shift = attr_type == QTREE_ATTR_32 ? 2 : attr_type == QTREE_ATTR_16 ? 1 : 0;
    if (((u64)max_key + 1) << attr_shift > (u64)QTREE_ATTR_CHUNKS << QTREE_ATTR_CHUNK_SHIFT)
        return -ENOMEM;
    const u32 num_l1 = (max_key >> QTREE_L1_SHIFT) + 1;
    auto *q = static_cast<qtree *>(kzalloc(root_size(num_l1), GFP_KERNEL));
    if (!q) return -ENOMEM;
    q->l1 = reinterpret_cast<qtree_l1_entry **>(q + 1);
    q->num_l1 = num_l1;
    q->max_l0_nodes = max_key / QTREE_L0_KEYS + 1;
    q->max_key = max_key;
    q->max_value = max_value;
    q->min_value = min_value;
    q->map_start = map_start;
    q->attr_type = attr_type;
    q->attr_shift = attr_shift;
    q->chunk_shift = QTREE_ATTR_CHUNK_SHIFT;
    q->chunk_mask = QTREE_ATTR_CHUNK_MASK;
    q->mem_usage = root_size(num_l1);
    q->written = static_cast<unsigned long *>(kzalloc(written_size(q->max_l0_nodes), GFP_KERNEL));
    q->l0_block = static_cast<qtree_l0_node **>(kcalloc(num_l1, sizeof(*q->l0_block), GFP_KERNEL));
    q->l0_block_nodes = static_cast<u32 *>(kcalloc(num_l1, sizeof(u32), GFP_KERNEL));
    if (!q->written || !q->l0_block || !q->l0_block_nodes) goto fail;
    q->empty = static_cast<qtree_l0_node *>(tsr_alloc_vmkp(QTREE_NODE_SIZE));
    if (!q->empty) goto fail;
    if (!plat_mempool_zero_filled) memset(q->empty, 0, QTREE_NODE_SIZE);

    // Every lock of the tree is of one class, that of this line.
    spinlock_t unlocked;
    spin_lock_init(&unlocked);
    for (u32 i = 0; i < num_l1; i++) {
        auto *l1 = static_cast<qtree_l1_entry *>(tsr_alloc_vmkp(QTREE_NODE_SIZE));
        if (!l1) goto fail;
        memset(l1, 0, QTREE_NODE_SIZE);
        for (u32 j = 0; j < QTREE_L1_ENTRIES; j++)
            l1[j].lock = unlocked;
        q->l1[i] = l1;
        atomic_inc(&q->l1_count);
        q->mem_usage += QTREE_NODE_SIZE;
    }
    if (attr_type != QTREE_ATTR_NONE) {
        const u64 bytes = ((u64)max_key + 1) << q->attr_shift;
        for (u64 have = 0; have < bytes; have += 1ull << QTREE_ATTR_CHUNK_SHIFT) {
            const u64 c = have >> QTREE_ATTR_CHUNK_SHIFT;
            void *chunk = tsr_alloc_vmkp(1ull << QTREE_ATTR_CHUNK_SHIFT);
            if (!chunk) goto fail;
            if (!plat_mempool_zero_filled) memset(chunk, 0, 1ull << QTREE_ATTR_CHUNK_SHIFT);
            q->attr_chunk[c] = chunk;
            q->mem_usage += 1ull << QTREE_ATTR_CHUNK_SHIFT;
        }
    }
    *out = q;
    return 0;
fail:
    qtree_deinit(q);
    return -ENOMEM;
}

void qtree_deinit(qtree *q)
{
    if (!q) return;
    for (void *&c : q->attr_chunk) {
        if (c) tsr_free_vmkp(c, 1ull << QTREE_ATTR_CHUNK_SHIFT);
        c = nullptr;
    }
    for (u32 i = 0; i < q->num_l1; i++) {
        qtree_l1_entry *l1 = q->l1[i];
        if (!l1) continue;
        const u8 *block = q->l0_block ? reinterpret_cast<const u8 *>(q->l0_block[i]) : nullptr;
        const u64 block_bytes = block ? (u64)q->l0_block_nodes[i] * QTREE_NODE_SIZE : 0;
        for (u32 j = 0; j < QTREE_L1_ENTRIES; j++) {
            const u8 *n = reinterpret_cast<const u8 *>(l1[j].l0);
            if (n && !(block && n >= block && n < block + block_bytes))
                tsr_free_vmkp(l1[j].l0, QTREE_NODE_SIZE);
        }
        if (block) tsr_free_vmkp(q->l0_block[i], block_bytes);
        tsr_free_vmkp(l1, QTREE_NODE_SIZE);
        q->l1[i] = nullptr;
        cond_resched();
    }
    if (q->empty) tsr_free_vmkp(q->empty, QTREE_NODE_SIZE);
    kfree(q->l0_block_nodes);
    kfree(q->l0_block);
    kfree(q->written);
    kfree(q);
}

void qtree_lock(qtree *q, u32 key)
{
    if (key <= q->max_key) spin_lock(&entry_of(q, key)->lock);
}

void qtree_unlock(qtree *q, u32 key)
{
    if (key <= q->max_key) spin_unlock(&entry_of(q, key)->lock);
}

void qtree_lookup_unlocked(qtree *q, u32 key, u32 *value, u32 *attr)
{
    FMM_ASSERT(key <= q->max_key);
    *value = 0;
    const qtree_l0_node *n = node_of(entry_of(q, key));
    if (!n) return;
    if (!is_written(q, key >> QTREE_L0_SHIFT)) {
        if (attr && q->attr_type != QTREE_ATTR_NONE) *attr = 0;
        return;
    }
    *value = ld(&n->val[key & (QTREE_L0_KEYS - 1)]);
    if (!attr || q->attr_type == QTREE_ATTR_NONE) return;
    void *a = attr_at(q, key);
    if (q->attr_type == QTREE_ATTR_16)
        *attr = __atomic_load_n(static_cast<u16 *>(a), __ATOMIC_RELAXED);
    else
        *attr = ld(static_cast<u32 *>(a));
}

void qtree_modify(qtree *q, u32 key, u32 value, u32 attr)
{
    FMM_ASSERT(key <= q->max_key);
    qtree_l0_node *n = node_of(entry_of(q, key));
    FMM_ASSERT(n);
    mark_written(q, key >> QTREE_L0_SHIFT);
    st(&n->val[key & (QTREE_L0_KEYS - 1)], value);
    if (q->attr_type == QTREE_ATTR_NONE) return;
    void *a = attr_at(q, key);
    if (q->attr_type == QTREE_ATTR_16)
        __atomic_store_n(static_cast<u16 *>(a), (u16)attr, __ATOMIC_RELAXED);
    else
        st(static_cast<u32 *>(a), attr);
}

int qtree_add_data_node(qtree *q, u32 node, const void *buf)
{
    FMM_ASSERT(node <= q->map_start >> QTREE_L0_SHIFT);
    return install(q, node, buf);
}

int qtree_add_map_node(qtree *q, u32 map_node, const void *buf)
{
    return install(q, (q->map_start >> QTREE_L0_SHIFT) + map_node, buf);
}

qtree_l0_node *qtree_get_data_node(qtree *q, u32 node, qtree_l0_node **out)
{
    qtree_l0_node *n = node_of(l0_slot(q, node));
    if (n && !is_written(q, node)) n = q->empty;
    if (out) *out = n;
    return n;
}

qtree_l0_node *qtree_get_map_node(qtree *q, u32 map_node, qtree_l0_node **out)
{
    return qtree_get_data_node(q, (q->map_start >> QTREE_L0_SHIFT) + map_node, out);
}

// The absent nodes of each L1 node come from one page-pool block: a zone
// has hundreds of thousands of them, and a pool allocation each costs the
// host more than the node.
int qtree_alloc_all_nodes(qtree *q)
{
    for (u32 i = 0; i < q->num_l1; i++) {
        qtree_l1_entry *l1 = q->l1[i];
        u32 absent = 0;
        for (u32 j = 0; j < QTREE_L1_ENTRIES; j++)
            absent += !node_of(&l1[j]);
        if (!absent) continue;
        FMM_ASSERT(!q->l0_block[i]);
        auto *block = static_cast<qtree_l0_node *>(tsr_alloc_vmkp((u64)absent * QTREE_NODE_SIZE));
        if (!block) return -ENOMEM;
        if (!plat_mempool_zero_filled) memset(block, 0, (u64)absent * QTREE_NODE_SIZE);
        q->l0_block[i] = block;
        q->l0_block_nodes[i] = absent;
        for (u32 j = 0; j < QTREE_L1_ENTRIES; j++) {
            if (node_of(&l1[j])) continue;
            __atomic_store_n(&l1[j].l0, block++, __ATOMIC_RELEASE);
            atomic_inc(&q->l0_count);
            q->mem_usage += QTREE_NODE_SIZE;
        }
        cond_resched();
    }
    return 0;
}

bool qtree_node_written(const qtree *q, u32 node)
{
    FMM_ASSERT(node < q->max_l0_nodes);
    return is_written(q, node);
}

void qtree_max_nodes(qtree *q, u32 *data_nodes, u32 *map_nodes)
{
    const u32 d = q->map_start >> QTREE_L0_SHIFT;
    *data_nodes = d;
    *map_nodes = q->max_l0_nodes - d;
}

u64 qtree_mem_usage(qtree *q)
{
    return q->mem_usage;
}
u32 qtree_l0_ndsz(qtree *)
{
    return QTREE_NODE_SIZE;
}
u32 qtree_map_start(qtree *q)
{
    return q->map_start;
}
u32 qtree_map_end(qtree *q)
{
    return q->max_key;
}
u32 qtree_get_l2_map_key_start_allign(qtree *q)
{
    return q->map_start & (QTREE_L0_KEYS - 1);
}

} // namespace ncxv3
