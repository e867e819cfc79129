// The reverse-map tree: creation and destruction, the node pool, entry
// formats, CRC and validity checks, accessors.
#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "qtree_flash.h"
#include "tsr_crc32.h"
#include "tsr_malloc.h"

namespace ncxv3
{
using namespace ncxcommon;

// Builds the in-memory side of a tree that maps a key to a logical block: L1 blocks laid out at
// creation hold one entry per L0 node, and the L0 nodes come and go through a slot pool or the
// system allocator. qtf_init checks the parameters, fixes the sizes and unwinds through free_tree,
// which destruction shares. Slot accessors hide three entry layouts chosen by esize, so the empty
// fill, the validity check and the dump of bad slots share one loop. pool_lock guards the slot
// bitmap, an entry's own lock its version fields, and vlock the virtual-node counters.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "on-flash records are little-endian; the fix-ups would swap here");

namespace
{
constexpr size_t CHUNK_MAX = 67108864;

// Copying through memcpy lets a field be read at any byte offset of a raw buffer, without
// alignment or aliasing trouble; the writers below do the same.
u32 rd32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
u64 rd64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
void wr32(u8 *p, u32 v) { memcpy(p, &v, 4); }
void wr64(u8 *p, u64 v) { memcpy(p, &v, 8); }

// Narrow entries store special markers as negative 32-bit numbers. Anything above max_value is
// sign-extended so that it compares equal to the 64-bit marker: 0xFFFFFFFE becomes
// 0xFFFFFFFFFFFFFFFE, while an ordinary block number passes unchanged.
u64 widen(const qtf_tree *t, u32 v)
{
    return v > t->p.max_value ? (u64)(s64)(s32)v : v;
}

// Also works on a half-built buffer, since each pointer is tested or may be null. The reset at the
// end leaves no stale pointers behind.
void free_aggr(qtf_aggr_buf *ab, u32 node_size)
{
    if (ab->data) tsr_free_vmkp(ab->data, ab->data_bytes);
    if (ab->scratch) tsr_free_vmkp(ab->scratch, node_size);
    kfree(ab->copies);
    *ab = qtf_aggr_buf{};
}

// On failure whatever was obtained stays in the buffer, and free_tree releases it. data_bytes is
// set before the allocation because freeing needs the same size. With 64 KiB write units, 4 per
// buffer and 4 KiB nodes, cap is 262144 / 4096 = 64 nodes.
int alloc_aggr(qtf_tree *t, qtf_aggr_buf *ab, u32 kind)
{
    ab->kind = kind;
    ab->data_bytes = (size_t)t->p.wu_size * (u32)t->p.wu_per_aggr;
    ab->cap = (u32)(ab->data_bytes / t->p.node_size);
    ab->copies = (qtf_l1_entry *)kcalloc(ab->cap, sizeof(qtf_l1_entry), GFP_KERNEL);
    ab->scratch = (u8 *)tsr_alloc_vmkp(t->p.node_size);
    ab->data = (u8 *)tsr_alloc_vmkp(ab->data_bytes);
    if (!ab->copies || !ab->scratch || !ab->data) return -ENOMEM;
    qtf_detail::empty_aggr_data(t, ab);
    return 0;
}

// Frees whatever the tree holds; creation's unwinding and destruction alike.
void free_tree(qtf_tree *t)
{
    const u32 ns = t->p.node_size;
    if (t->vbitmap) kfree(t->vbitmap);
    if (t->vread_buf) tsr_free_vmkp(t->vread_buf, ns);
    if (t->vnode) tsr_free_vmkp(t->vnode, ns);
    if (t->elem_pool) {
        list_head *pos, *n;
        // The elements must go back before their pool is destroyed, and the pool before the cache
        // it draws from. The safe iterator is needed because each element is released while the
        // list is being walked.
        list_for_each_safe(pos, n, &t->sync_list)
        {
            list_del(pos);
            tsr_mempool_free(list_entry(pos, qtf_sync_elem, link), t->elem_pool);
        }
        tsr_mempool_destroy(t->elem_pool);
    }
    if (t->elem_cache) tsr_cache_destroy_vmkslab(t->elem_cache);
    // Cached nodes go first: qtf_free_l0_node looks them up in the chunk table and clears bits in
    // the bitmap, so both must still exist here. A null block is one that creation never reached.
    if (t->l1) {
        for (u32 b = 0; b < t->l1_blocks; b++) {
            qtf_l1_entry *blk = t->l1[b];
            if (!blk) continue;
            for (u32 i = 0; i < t->l1_per_blk; i++)
                if (qtf_detail::cached(&blk[i])) qtf_free_l0_node(t, qtf_detail::node_ptr(&blk[i]));
            tsr_free_vmkp(blk, (size_t)t->l1_per_blk * sizeof(qtf_l1_entry));
        }
    }
    kfree(t->bitmap);
    if (t->chunks) {
        for (u32 c = 0; c < t->nchunks; c++)
            if (t->chunks[c]) tsr_free_vmkp(t->chunks[c], t->chunk_bytes);
        kfree(t->chunks);
    }
    if (t->sync_hdr) tsr_free_vmkp(t->sync_hdr, t->p.hdr_size);
    if (t->reloc_hdr) tsr_free_vmkp(t->reloc_hdr, t->p.hdr_size);
    free_aggr(&t->sync_ab, ns);
    free_aggr(&t->reloc_ab, ns);
    kfree(t->l1);
    kfree(t);
}

bool params_ok(const qtf_callbacks *p)
{
    if (!p || !p->node_size || !p->wu_size || p->wu_size < p->node_size) return false;
    if (p->min_key >= p->max_key || p->max_real_key > p->max_key || !p->max_value) return false;
    if (p->max_key == 0xFFFFFFFFu) return false; // a cursor must be able to pass it
    if (!p->flash_node_slots || !p->cache_size) return false;
    // Keeps cache_size - reserve above zero; that difference is the threshold at which allocation
    // asks for a collapse and pressure is reported.
    if (p->quarter_cache >= p->reserve || p->reserve >= p->cache_size) return false;
    if (!p->rnd_name[0] || !p->fi) return false;
    // What the arithmetic below divides by or loops on.
    if (p->node_size % qtf_l0_entry_size(p->extended, p->attribute)) return false;
    if (p->wu_per_aggr < 1 || p->wu_per_aggr > (s32)QTF_MAX_WU_PER_AGGR) return false;
    // Nodes must fill a write unit exactly, so an aggregation buffer divides into whole nodes and
    // whole entries with nothing left over.
    if (p->wu_size % p->node_size) return false;
    // One record's room is later taken off the count per header, so anything smaller would leave
    // no place for a record.
    if (p->hdr_size < 2 * sizeof(rmap_header_node) || p->hdr_size % sizeof(rmap_l1_record))
        return false;
    return true;
}
} // namespace

namespace qtf_detail
{
// Splits a node index into block and place: with 1024 entries per block, 2053 is entry 5 of block
// 2. There is no range check, so the caller must keep idx below max_nodes.
qtf_l1_entry *l1e(qtf_tree *t, u32 idx)
{
    return &t->l1[idx / t->l1_per_blk][idx % t->l1_per_blk];
}
// The word shares a node's address with low bits covered by QTF_NS_MASK. A value that fits in the
// mask has no address part, so no node is in memory; node_ptr strips the low bits and is
// meaningful only when this holds.
bool cached(const qtf_l1_entry *e) { return e->node > QTF_NS_MASK; }
u8 *node_ptr(const qtf_l1_entry *e) { return (u8 *)(e->node & ~(uintptr_t)QTF_NS_MASK); }

// The block number sits at byte 0 of a 16-byte entry, byte 4 of an 8-byte one and byte 0 of a
// 4-byte one. Only the 16-byte form stores all 64 bits; the others go through widen.
u64 get_lbn(const qtf_tree *t, const u8 *node, u32 slot)
{
    const u8 *e = node + (size_t)slot * t->esize;
    switch (t->esize) {
    case 16: return rd64(e);
    case 8: return widen(t, rd32(e + 4));
    default: return widen(t, rd32(e));
    }
}
u32 get_ns(const qtf_tree *t, const u8 *node, u32 slot)
{
    return t->esize == 16 ? rd32(node + (size_t)slot * 16 + 12) : 0;
}
// The second word is at byte 8 of a 16-byte entry but comes first in an 8-byte one. Four-byte
// entries have no room for it and read as 0.
u32 get_w2(const qtf_tree *t, const u8 *node, u32 slot)
{
    const u8 *e = node + (size_t)slot * t->esize;
    return t->esize == 16 ? rd32(e + 8) : t->esize == 8 ? rd32(e) : 0;
}
// Both parts must match: an entry with the empty marker but a nonzero namespace is not empty.
// Narrow entries report namespace 0, so for them the marker alone decides.
bool is_empty(const qtf_tree *t, const u8 *node, u32 slot)
{
    return get_ns(t, node, slot) == 0 && get_lbn(t, node, slot) == (u64)QTF_LBN_EMPTY;
}
void set_empty(const qtf_tree *t, u8 *node, u32 slot)
{
    u8 *e = node + (size_t)slot * t->esize;
    switch (t->esize) {
    case 16:
        wr64(e, (u64)QTF_LBN_EMPTY);
        wr32(e + 8, 0);
        wr32(e + 12, 0);
        break;
    case 8:
        wr32(e, 0);
        wr32(e + 4, (u32)QTF_LBN_EMPTY);
        break;
    default: wr32(e, (u32)QTF_LBN_EMPTY);
    }
}

void empty_aggr_data(qtf_tree *t, qtf_aggr_buf *ab)
{
    qtf_init_entries(t, ab->data, (u32)(ab->data_bytes / t->esize));
}

// Each full group of slots_per_group entries gives up lost_per_group of them. With 256 entries,
// groups of 32 and 4 lost, 256 - 8 * 4 = 224 remain. Without lost slots, or with a group size of 0
// that could not be divided by, the whole node counts.
u32 virt_capacity(const qtf_tree *t)
{
    if (!t->p.lost_slot || !t->p.slots_per_group) return t->epn;
    return t->epn - (t->epn / t->p.slots_per_group) * t->p.lost_per_group;
}

// Turns the k-th usable position into a slot number by stepping over the lost tail of each group.
// With groups of 32 and 4 lost, k = 27 stays 27, while k = 28 becomes (28 / 28) * 32 + 0 = 32.
u32 virt_position(const qtf_tree *t, u32 k)
{
    if (!t->p.lost_slot || !t->p.slots_per_group) return k;
    const u32 used = t->p.slots_per_group - t->p.lost_per_group;
    return (k / used) * t->p.slots_per_group + k % used;
}
} // namespace qtf_detail

using namespace qtf_detail;

// The extended format wins over the attribute flag when both are set.
u32 qtf_l0_entry_size(u32 extended, u32 attribute)
{
    return extended ? 16 : attribute ? 8 : 4;
}

// *out is written only on success. Every failure after the tree itself is allocated goes through
// free_tree, which relies on the zeroed root to tell what exists.
int qtf_init(qtf_tree **out, const qtf_callbacks *p)
{
    if (!params_ok(p)) {
        FMM_ERR(p ? p->dbg : nullptr, "Invalid tree parameters \n");
        return -EINVAL;
    }
    const u32 epn = p->node_size / qtf_l0_entry_size(p->extended, p->attribute);
    // The maximum key is inclusive, hence the + 1 here and in the node counts. With 256 entries
    // per node a block spans 262144 keys, so a maximum key of 1000000 gives 3 + 1 = 4 blocks and
    // 3906 + 1 = 3907 nodes.
    const u32 l1_blocks = p->max_key / (epn * 1024u) + 1;
    auto *t = (qtf_tree *)kzalloc(sizeof(qtf_tree), GFP_KERNEL);
    if (!t) return -ENOMEM;
    t->l1 = (qtf_l1_entry **)kcalloc(l1_blocks, sizeof(qtf_l1_entry *), GFP_KERNEL);
    t->p = *p;
    t->esize = qtf_l0_entry_size(p->extended, p->attribute);
    t->epn = epn;
    t->max_nodes = p->max_key / epn + 1;
    t->real_nodes = p->max_real_key / epn + 1;
    t->l1_blocks = l1_blocks;
    t->real_l1_blocks = p->max_real_key / (epn * 1024u) + 1;
    t->l1_per_blk = 1024;
    // Sequence numbers start at 1, so qtf_get_seqs reports 0 as the last one until a number has
    // been used.
    t->next_seq = 1;
    t->log_start = p->log_start;
    t->log_end = p->log_end;
    atomic_set(&t->collapse_state, 1);
    INIT_LIST_HEAD(&t->order_list);
    INIT_LIST_HEAD(&t->sync_list);
    spin_lock_init(&t->sync_lock);
    spin_lock_init(&t->pool_lock);
    spin_lock_init(&t->vlock);
    init_waitqueue_head(&t->pool_wait);
    t->vcur = t->vlast_reloc = t->vbuild = t->vspare = -1;
    // Tested only now because free_tree reads the copied parameters and the block count, which
    // must be in place before the first jump.
    if (!t->l1) goto nomem;

    t->elem_cache = tsr_cache_create_vmkslab(p->rnc_name, sizeof(qtf_sync_elem), 0, nullptr,
                                             nullptr, 0, TSR_NO_MAX);
    if (!t->elem_cache) goto nomem;
    t->elem_pool = tsr_mempool_create_vmkslab_pool((int)p->cache_size, t->elem_cache);
    if (!t->elem_pool) goto nomem;

    if (alloc_aggr(t, &t->sync_ab, QTF_KIND_SYNC) || alloc_aggr(t, &t->reloc_ab, QTF_KIND_RELOC))
        goto nomem;
    t->sync_hdr = (u8 *)tsr_alloc_vmkp(p->hdr_size);
    t->reloc_hdr = (u8 *)tsr_alloc_vmkp(p->hdr_size);
    if (!t->sync_hdr || !t->reloc_hdr) goto nomem;
    memset(t->sync_hdr, 0, p->hdr_size);
    memset(t->reloc_hdr, 0, p->hdr_size);
    ((rmap_header_node *)t->sync_hdr)->kind = QTF_KIND_SYNC;
    ((rmap_header_node *)t->reloc_hdr)->kind = QTF_KIND_RELOC;
    // Room for one record is held back from the header buffer's capacity.
    t->recs_per_hdr = p->hdr_size / sizeof(rmap_l1_record) - 1;

    {
        // Twice the cache size, so slots remain beyond the point where a collapse is first
        // requested.
        t->pool_slots = 2 * p->cache_size;
        // The chunks hold the slots and no more: a chunk larger than the
        // slots need would only be untouched memory.
        const size_t need = (size_t)t->pool_slots * p->node_size;
        // Rounded down to whole nodes so that no slot straddles two chunks. With 4 KiB nodes a
        // full chunk has 16384 slots; a cache size of 10000 needs 20000 slots and therefore two
        // chunks, while a pool that fits in one gets a single chunk of exactly its size.
        size_t chunk = (CHUNK_MAX / p->node_size) * p->node_size;
        if (need < chunk) chunk = need;
        t->chunk_bytes = (u32)chunk;
        t->slots_per_chunk = (u32)(chunk / p->node_size);
        t->nchunks = (u32)((need + chunk - 1) / chunk);
        t->chunks = (u8 **)kcalloc(t->nchunks, sizeof(u8 *), GFP_KERNEL);
        // The extra word covers a slot count that is not a multiple of 64. When it is a multiple,
        // the last word describes no slot at all, and the search in alloc_l0_node has to stop
        // there.
        t->bitmap = (u64 *)kcalloc(t->pool_slots / 64 + 1, sizeof(u64), GFP_KERNEL);
        if (!t->chunks || !t->bitmap) goto nomem;
        for (u32 c = 0; c < t->nchunks; c++)
            if (!(t->chunks[c] = (u8 *)tsr_alloc_vmkp(t->chunk_bytes))) goto nomem;
    }

    for (u32 b = 0; b < l1_blocks; b++) {
        const size_t bytes = (size_t)t->l1_per_blk * sizeof(qtf_l1_entry);
        auto *blk = (qtf_l1_entry *)tsr_alloc_vmkp(bytes);
        if (!blk) goto nomem;
        // Zeroing makes every entry read as not cached, which keeps free_tree from freeing garbage
        // if a later step fails.
        memset((void *)blk, 0, bytes);
        t->l1[b] = blk;
        for (u32 i = 0; i < t->l1_per_blk; i++) {
            qtf_l1_entry *e = &blk[i];
            spin_lock_init(&e->lock);
            e->hdr_num = QTF_HDR_NONE;
            INIT_LIST_HEAD(&e->order);
            e->l1_blk = b;
            e->l0_idx = b * t->l1_per_blk + i;
            // Until a version is recorded, qtf_get_node_info answers -ENOENT for this entry.
            e->node_num = QTF_NODE_NEVER;
        }
    }

    if (p->extended) {
        // Virtual nodes are those numbered after the last real one, and all of them start out
        // free.
        t->vcount = t->vfree = t->max_nodes - t->real_nodes;
        t->first_lost = p->slots_per_group - p->lost_per_group;
        t->vbitmap = (u64 *)kcalloc((t->vcount + 63) / 64 + 1, sizeof(u64), GFP_KERNEL);
        t->vread_buf = (u8 *)tsr_alloc_vmkp(p->node_size);
        t->vnode = (u8 *)tsr_alloc_vmkp(p->node_size);
        if (!t->vbitmap || !t->vread_buf || !t->vnode) goto nomem;
        // A set bit means free, the reverse of the slot bitmap. Bits past vcount stay clear, so
        // they never look available.
        for (u32 i = 0; i < t->vcount; i++) t->vbitmap[i / 64] |= 1ull << (i % 64);
        qtf_init_entries(t, t->vread_buf, epn);
        qtf_init_entries(t, t->vnode, epn);
    }
    *out = t;
    return 0;
nomem:
    free_tree(t);
    return -ENOMEM;
}

void qtf_deinit(qtf_tree *t)
{
    if (t) free_tree(t);
}

u32 qtf_entries_per_node(const qtf_tree *t) { return t->epn; }
u32 qtf_max_nodes(const qtf_tree *t) { return t->max_nodes; }
u32 qtf_get_cur_l0_nodes(qtf_tree *t) { return (u32)atomic_read(&t->nodes_held); }

// Counts pool slots only; nodes from the system allocator do not add to it, unlike nodes_held,
// which drives the collapse request. With a cache size of 1000 and a reserve of 200 it turns true
// at 800 slots.
int qtf_is_l0_node_pressure(qtf_tree *t)
{
    return __atomic_load_n(&t->slots_used, __ATOMIC_RELAXED) >= t->p.cache_size - t->p.reserve;
}

// Computed from a formula rather than tracked: after creation only the number of held nodes
// changes the result.
u64 qtf_mem_usage(qtf_tree *t)
{
    return (u64)(qtf_get_cur_l0_nodes(t) + 1) * t->p.node_size + 3ull * t->p.wu_size +
           8ull * t->l1_blocks + sizeof(qtf_tree) + 48;
}

// The outputs are filled under the entry's lock, so they all describe the same version. On
// -ENOENT, for an index out of range or a node without a version, they are left untouched.
int qtf_get_node_info(qtf_tree *t, u32 idx, u32 *crc, u32 *node_num, u64 *seq, s32 *hdr_num,
                      u16 *entries, u16 *flags, u32 *priv)
{
    if (idx >= t->max_nodes) return -ENOENT;
    qtf_l1_entry *e = l1e(t, idx);
    spin_lock(&e->lock);
    const u32 nn = e->node_num;
    if (nn == QTF_NODE_NEVER || nn == QTF_NODE_DROPPED) {
        spin_unlock(&e->lock);
        return -ENOENT;
    }
    *crc = e->crc;
    *node_num = nn;
    *seq = e->seq;
    *hdr_num = e->hdr_num;
    *entries = e->present;
    *flags = e->flags;
    *priv = e->priv;
    spin_unlock(&e->lock);
    return 0;
}

void qtf_get_seqs(qtf_tree *t, u64 *start, u64 *last)
{
    *start = t->log_start;
    *last = t->next_seq - 1;
}

void qtf_init_entries(qtf_tree *t, void *entries, u32 count)
{
    for (u32 i = 0; i < count; i++) set_empty(t, (u8 *)entries, i);
}

// Stops at the first slot that is not empty, logs its fields in the layout of the tree and returns
// 1; 0 means all were empty.
int qtf_check_init_entries(qtf_tree *t, const void *entries, u32 count)
{
    const u8 *n = (const u8 *)entries;
    for (u32 i = 0; i < count; i++) {
        if (is_empty(t, n, i)) continue;
        if (t->esize == 16)
            FMM_ERR(t->p.dbg, "found non init values %d %lld %d\n", (int)get_ns(t, n, i),
                    (long long)get_lbn(t, n, i), (int)get_w2(t, n, i));
        else if (t->esize == 8)
            FMM_ERR(t->p.dbg, "Found non init values %d %d\n", (int)get_lbn(t, n, i),
                    (int)get_w2(t, n, i));
        else
            FMM_ERR(t->p.dbg, "Found non init values %d\n", (int)get_lbn(t, n, i));
        return 1;
    }
    return 0;
}

// Nothing to swap, as the build insists on a little-endian host; the checksum code still calls
// both hooks before it reads a buffer.
void fix_node_endianess(qtf_tree *, void *) {}
void fix_hdnode_endianess(qtf_tree *, void *) {}

// A header carries its own checksum, so `expected` matters only for a node. *computed is filled
// even on a mismatch. -EIO means the checksum differs; -EINVAL means it matched but a node holds
// an impossible block number.
int qtf_check_crc32(qtf_tree *t, void *buf, u32 expected, int hdr, u32 *computed)
{
    if (hdr) {
        fix_hdnode_endianess(t, buf);
        // The sum starts after the first four bytes, so the stored checksum is not part of what it
        // covers.
        const u32 crc = tsr_crc32_le(t->p.crc_seed, (const u8 *)buf + 4, t->p.hdr_size - 4);
        if (computed) *computed = crc;
        const u32 stored = ((const rmap_header_node *)buf)->crc;
        if (crc == stored) return 0;
        FMM_INFO(t->p.dbg, "rmap hdr crc error %X %X\n", crc, stored);
        return -EIO;
    }
    fix_node_endianess(t, buf);
    const u32 crc = tsr_crc32_le(t->p.crc_seed, buf, t->p.node_size);
    if (computed) *computed = crc;
    if (crc != expected) {
        FMM_INFO(t->p.dbg, "rmap node crc error %X %X\n", crc, expected);
        return -EIO;
    }
    const u8 *n = (const u8 *)buf;
    for (u32 i = 0; i < t->epn; i++) {
        const u64 lbn = get_lbn(t, n, i);
        const u32 ns = get_ns(t, n, i);
        const s64 s = (s64)lbn;
        if (lbn <= t->p.max_value) continue;
        // Beyond max_value only the markers are legal, and only with namespace 0. The comparison
        // is signed because the markers are negative numbers.
        if (ns == 0 && (s == QTF_LBN_EMPTY || (s >= QTF_LBN_DATA && s <= QTF_LBN_USB))) continue;
        FMM_ERR(t->p.dbg, "Invalid lbn %llu %u %i\n", (unsigned long long)lbn, ns, (int)i);
        return -EINVAL;
    }
    return 0;
}

// Never returns null: without system memory it takes a pool slot, sleeping until one is free, so
// the caller must be able to block. The node's contents are not initialised. Release it with
// qtf_free_l0_node, whichever source it came from.
void *alloc_l0_node(qtf_tree *t, int sys_ok)
{
    // Counted before the node is obtained, so a caller still waiting for a slot already adds to
    // the pressure that triggers a collapse.
    const u32 held = (u32)atomic_inc_return(&t->nodes_held);
    if (held > t->p.cache_size - t->p.reserve) {
        // One collapse a sync period: the sync puts the state back to 1.
        if (atomic_dec_return(&t->collapse_state) == 0) {
            __atomic_add_fetch(&t->forced_collapses, 1, __ATOMIC_RELAXED);
            if (t->p.l0_seg_cache_full) t->p.l0_seg_cache_full(t->p.fi);
        }
    }
    if (sys_ok) {
        void *n = tsr_alloc_vmkp(t->p.node_size);
        if (n) {
            atomic_inc(&t->sys_alloc);
            return n;
        }
    }
    spin_lock(&t->pool_lock);
    for (;;) {
        const u32 words = t->pool_slots / 64 + 1;
        for (u32 w = 0; w < words; w++) {
            // A full word must be skipped, as counting trailing zeros of 0 is undefined. Otherwise
            // the lowest clear bit is the slot: a word of 0x7 at index 2 gives bit 3, slot 131.
            if (t->bitmap[w] == ~0ull) continue;
            const u32 bit = (u32)__builtin_ctzll(~t->bitmap[w]);
            const u32 slot = w * 64 + bit;
            // Only the tail of the last word lies past the pool; reaching it means that no slot is
            // free.
            if (slot >= t->pool_slots) break;
            t->bitmap[w] |= 1ull << bit;
            const u32 used = __atomic_add_fetch(&t->slots_used, 1, __ATOMIC_RELAXED);
            if (used > t->pool_max_used)
                __atomic_store_n(&t->pool_max_used, used, __ATOMIC_RELAXED);
            spin_unlock(&t->pool_lock);
            return t->chunks[slot / t->slots_per_chunk] +
                   (size_t)(slot % t->slots_per_chunk) * t->p.node_size;
        }
        __atomic_add_fetch(&t->pool_waits, 1, __ATOMIC_RELAXED);
        // The lock is dropped before sleeping because qtf_free_l0_node needs it to release a slot.
        // After waking, the scan starts over, since another caller may have taken that slot first.
        spin_unlock(&t->pool_lock);
        wait_event_interruptible(t->pool_wait, __atomic_load_n(&t->slots_used, __ATOMIC_RELAXED) <
                                                   t->pool_slots);
        spin_lock(&t->pool_lock);
    }
}

// The address tells where a node came from: inside a chunk it is a pool slot, otherwise it belongs
// to the system allocator. With 16384 slots per chunk and 4 KiB nodes, offset 8192 in chunk 1 is
// slot 16386.
void qtf_free_l0_node(qtf_tree *t, void *node)
{
    atomic_dec(&t->nodes_held);
    const u8 *n = (const u8 *)node;
    for (u32 c = 0; c < t->nchunks; c++) {
        const u8 *base = t->chunks[c];
        if (n < base || n >= base + t->chunk_bytes) continue;
        const u32 slot = c * t->slots_per_chunk + (u32)((size_t)(n - base) / t->p.node_size);
        spin_lock(&t->pool_lock);
        t->bitmap[slot / 64] &= ~(1ull << (slot % 64));
        __atomic_sub_fetch(&t->slots_used, 1, __ATOMIC_RELAXED);
        spin_unlock(&t->pool_lock);
        // Woken only after the used count has dropped, because that count is the condition waiters
        // test.
        wake_up(&t->pool_wait);
        return;
    }
    tsr_free_vmkp(node, t->p.node_size);
    atomic_inc(&t->sys_free);
}

namespace
{
template <typename T> T rd(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

u32 hdr_count(const u8 *hdr)
{
    return __atomic_load_n((const u32 *)(hdr + offsetof(rmap_header_node, count)), __ATOMIC_RELAXED);
}
} // namespace

int qtf_dump(qtf_tree *t, char *buf, size_t size)
{
    size_t n = 0;
    // snprintf returns the length it wanted, so n is clamped to size - 1. With size 10 and n at 6,
    // a text of 8 gives 14, cut to 9, and later calls do nothing. A size of 0 writes nothing.
    auto put = [&](const char *fmt, auto... a) {
        if (!size || n >= size - 1) return;
        const int k = snprintf(buf + n, size - n, fmt, a...);
        n += k > 0 ? (size_t)k : 0;
        if (n > size - 1) n = size - 1;
    };
    if (size) buf[0] = 0;
    put("        Max nodes (L0/L1) flash : %u %u\n", t->max_nodes, t->l1_blocks);
    put("              Entries Per L0/L1 : %u %u\n", t->epn, t->l1_per_blk);
    put("          key (min/max) val max : %u %u %u\n", t->p.min_key, t->p.max_key,
        t->p.max_value);
    put(" Cache rsrvd/max/cached/partial : %u %u %u %u %u\n", t->p.reserve, t->p.cache_size,
        qtf_get_cur_l0_nodes(t), rd(&t->partial), rd(&t->last_sync_nodes));
    put("                      L1 seq no : %lld %lld\n", (long long)rd(&t->log_start),
        (long long)rd(&t->next_seq));
    put("Collapse(state/forced/total/tm) : %u %u %u %llu\n", (u32)atomic_read(&t->collapse_state),
        rd(&t->forced_collapses), rd(&t->syncs), (unsigned long long)rd(&t->last_sync_cycles));
    put("   sync aggr data/hdr (max,cur) : %u %u %u %u\n", t->sync_ab.cap, rd(&t->sync_ab.fill),
        t->recs_per_hdr, hdr_count(t->sync_hdr));
    put("  reloc aggr data/hdr (max,cur) : %u %u %u %u\n", t->reloc_ab.cap, rd(&t->reloc_ab.fill),
        t->recs_per_hdr, hdr_count(t->reloc_hdr));
    put("       Reloc (data, hdr, reads) : %u %u %u\n", rd(&t->reloc_l0_moved),
        rd(&t->reloc_hdr_moved), rd(&t->reloc_reads));
    put("            Sys Pool Alloc/Free : %u %u\n", (u32)atomic_read(&t->sys_alloc),
        (u32)atomic_read(&t->sys_free));
    put("          Cache Pool Alloc/Free : %u %u\n", 0u, 0u);
    put("    L0 nodes merged during init : %u\n", rd(&t->merged));
    put("   L0 map verification failures : %u\n\n", rd(&t->verify_fail));
    // The virtual-node figures are copied under the lock and formatted after it is released, which
    // keeps the hold short.
    spin_lock(&t->vlock);
    const u32 vcount = t->vcount, vfree = t->vfree, vpos = t->vpos;
    const s32 vcur = t->vcur;
    const u64 vtaken = t->vtaken, vfreed = t->vfreed, vgc = rd(&t->vgc), vfull = rd(&t->vfull);
    const u64 vinval = rd(&t->vinval), vrecl = t->vreclaimed;
    spin_unlock(&t->vlock);
    put("         Total virtual L0 nodes : %u \n", vcount);
    put("          Virtual L0 free count : %u \n", vfree);
    // With no current node the -1 is printed as 4294967295.
    put("         Current L0 node number : %u \n", (u32)vcur);
    put("     Current virtual key in use : %u \n", vpos);
    put("      Virtual L0 alloc/free cnt : %llu/%llu\n", (unsigned long long)vtaken,
        (unsigned long long)vfreed);
    put("     Virt Node GC Cnt/Full Node : %llu/%llu\n", (unsigned long long)vgc,
        (unsigned long long)vfull);
    put("    Virt Node Inval/Reclaim Cnt : %llu/%llu\n", (unsigned long long)vinval,
        (unsigned long long)vrecl);
    put("Delete Node(Req/Sync/Ovwr/Done) : %u/%u/%u/%u\n", rd(&t->del_req), rd(&t->del_sync),
        rd(&t->del_ovwr), rd(&t->del_done));
    put("                   Cache Allocation Bitmap  : ");
    u32 set = 0;
    for (u32 w = 0; w < t->pool_slots / 64 + 1; w++) {
        // The lock is taken anew for each word, so allocations can slip in between and the total
        // is not a snapshot of one instant.
        spin_lock(&t->pool_lock);
        const u64 v = t->bitmap[w];
        spin_unlock(&t->pool_lock);
        set += (u32)__builtin_popcountll(v);
        put("%llx ", (unsigned long long)v);
    }
    put("\n");
    put("\t\t Cache nodes (cur, max taken, total) : %u %u %u\n", set, rd(&t->pool_max_used),
        t->pool_slots);
    put("\t\t\t  Num waits for Cache node alloc : %u\n", rd(&t->pool_waits));
    return (int)n;
}

} // namespace ncxv3
