// The reverse-map tree while the instance runs: updates, node deletions,
// lookups from memory or flash, and the sync that writes changed nodes and
// their records.
#include <cstring>

#include "fmm_log.h"
#include "qftl_btu.h"
#include "btu_vkey.h"
#include "qtree_flash.h"
#include "tsr_crc32.h"
#include "tsr_malloc.h"

namespace ncxv3
{
// Keeps the map from physical to logical block current in memory and writes changed nodes to
// flash, with log records that say where each version lies. An update finds or installs the cached
// node, changes one entry, flags the node queued and puts a list element on the sync list. A sync
// takes that whole list, copies the nodes into an aggregation buffer, writes them and appends
// their records to a header node. L1 entries take a new place only once that header node is
// written, so after a failure the old version still counts and a sync's nodes are queued again.
// Relocation and header collection go through the same record path, told apart by the header's
// kind. Node memory is allocated and freed, and flash read and written, with no entry lock held.
int qftl_data_gc_map_enabled();

using namespace ncxcommon;
using namespace qtf_detail;

namespace
{
// A header buffer's record count, which the statistics dump reads while a
// sync fills it.
u32 *count_of(u8 *hdr)
{
    return reinterpret_cast<u32 *>(hdr + offsetof(rmap_header_node, count));
}

// Markers are negative, so as unsigned 64-bit numbers they exceed the 32-bit max_value and
// qtf_modify would refuse them without this test. The range accepted is -9 to -3; the empty value
// -2 lies outside it, so qtf_modify cannot be used to store an empty entry.
bool special(u32 ns, u64 lbn)
{
    const s64 s = (s64)lbn;
    return ns == 0 && s >= QTF_LBN_DATA && s <= QTF_LBN_USB;
}

bool is_marker(u32 ns, u64 lbn)
{
    return ns == 0 && ((s64)lbn == QTF_LBN_GC || (s64)lbn == QTF_LBN_DATA);
}

bool is_usb_marker(u32 ns, u64 lbn) { return ns == 0 && (s64)lbn == QTF_LBN_USB; }

// Must hold before l1e is called with key / epn: it bounds the node index by the node count and by
// the L1 blocks that exist. With 1024 entries per node, key 5000 gives node 4, which has to be
// below max_nodes, and 4 / l1_per_blk has to be below l1_blocks.
bool key_ok(const qtf_tree *t, u32 key)
{
    if (key < t->p.min_key || key > t->p.max_key) return false;
    const u32 idx = key / t->epn;
    return idx >= t->p.min_key / t->epn && idx < t->max_nodes && idx / t->l1_per_blk < t->l1_blocks;
}

// A record on flash or an old key that contradicts the tree: the instance
// can no longer trust its reverse map for writing.
void inconsistent(qtf_tree *t, const char *why)
{
    btu_set_readonly(t->p.fi, why);
}

// Writes one entry in the layout its size implies. 16 bytes: block number at 0, w2 at 8, ns at 12.
// 8 bytes: w2 at 0, low half of the block number at 4. 4 bytes: the low half of the block number
// alone. The caller holds the entry lock and adjusts the present count itself.
void store(qtf_tree *t, u8 *node, u32 slot, u32 ns, u64 lbn, u32 w2, bool virt)
{
    u8 *e = node + (size_t)slot * t->esize;
    // Virtual entries need w2 even without attributes, because it holds the previous block that
    // prepare_written later looks up. When it is not kept, the old bytes in that field stay as
    // they were.
    const bool keep_w2 = t->p.attribute || virt;
    switch (t->esize) {
    case 16:
        memcpy(e, &lbn, 8);
        if (keep_w2) memcpy(e + 8, &w2, 4);
        memcpy(e + 12, &ns, 4);
        break;
    case 8: {
        // Cutting to 32 bits keeps the markers readable: -3 is stored as 0xFFFFFFFD and sign
        // extension on reading gives -3 again.
        const u32 v = (u32)lbn;
        if (keep_w2) memcpy(e, &w2, 4);
        memcpy(e + 4, &v, 4);
        break;
    }
    default: {
        const u32 v = (u32)lbn;
        memcpy(e, &v, 4);
    }
    }
}

// Needed after a node is read from flash, since its entries are then counted anew instead of
// taking the number in its record.
u32 count_present(const qtf_tree *t, const u8 *node)
{
    u32 n = 0;
    for (u32 i = 0; i < t->epn; i++)
        n += !is_empty(t, node, i);
    return n;
}

qtf_sync_elem *take_elem(qtf_tree *t)
{
    // None at hand is -12 to the caller, who may retry; waiting here would
    // hold up the metadata-log writer.
    return (qtf_sync_elem *)tsr_mempool_alloc(t->elem_pool, GFP_ATOMIC);
}

void put_elem(qtf_tree *t, qtf_sync_elem *el)
{
    if (el) tsr_mempool_free(el, t->elem_pool);
}

// The caller has already set QTF_F_QUEUED under the entry lock, and that flag is what keeps a node
// from being on the list twice. The index is filled in before the element becomes visible to a
// sync.
void append(qtf_tree *t, qtf_sync_elem *el, u32 idx)
{
    el->l0_idx = idx;
    spin_lock(&t->sync_lock);
    list_add_tail(&el->link, &t->sync_list);
    spin_unlock(&t->sync_lock);
}

bool virtual_node(const qtf_tree *t, u32 idx) { return idx >= t->real_nodes; }

u32 nodes_per_wu(const qtf_tree *t) { return t->p.wu_size / t->p.node_size; }

// A node that a failed write carried goes back to the sync list with what it
// still has to write, so the next sync rewrites it. A cached node is the
// node's content since any deletion (a deletion request drops the copy), so
// it is written again even when its deletion record failed with it.
void restore(qtf_tree *t, u32 idx, bool deletion)
{
    // Taken before the entry lock and handed back if the node turns out to be queued already, for
    // instance by an update that came in while the write was running.
    qtf_sync_elem *el = take_elem(t);
    qtf_l1_entry *e = l1e(t, idx);
    spin_lock(&e->lock);
    if (deletion) {
        e->flags |= QTF_F_DELETE;
    } else if (cached(e)) {
        // Completeness is dropped along with setting dirty: a node still marked complete would be
        // freed from the cache by the next header that carries a record of it, and the sync judges
        // completeness again anyway.
        e->flags = (u16)((e->flags | QTF_F_DIRTY) & ~QTF_F_COMPLETE);
    }
    const bool queue = el && !(e->flags & QTF_F_QUEUED);
    if (queue) e->flags |= QTF_F_QUEUED;
    spin_unlock(&e->lock);
    if (queue)
        append(t, el, idx);
    else
        put_elem(t, el);
    if (!el)
        FMM_ERR(t->p.dbg, "rmap: node %u not requeued after a failed write (no list element)\n",
                idx);
}

// The header node's kind says what its records change: a sync's take the
// nodes' new versions (and free complete cached nodes), a relocation's only
// move the nodes, a header collection's only renumber them.
int sync_l0h(qtf_tree *t, u8 *hdr)
{
    auto *h = (rmap_header_node *)hdr;
    if (!h->count) return 0;
    const bool sync = h->kind == QTF_KIND_SYNC;
    const bool hdr_only = h->kind == QTF_KIND_HDR_GC;
    auto *recs = (rmap_l1_record *)(hdr + sizeof(rmap_header_node));
    // The checksum is taken in memory byte order, before the swap for flash, and skips its own
    // four bytes.
    h->crc = tsr_crc32_le(t->p.crc_seed, hdr + 4, t->p.hdr_size - 4);
    fix_hdnode_endianess(t, hdr);
    u32 hn = 0;
    const int rc = t->p.mseg_write_hdr(t->p.fi, hdr, &hn, h->kind);
    // Swapped back even after a failure, because the loop below reads the records from this same
    // buffer.
    fix_hdnode_endianess(t, hdr);
    const u32 npw = nodes_per_wu(t);
    // The start-up read wants the log's sequence numbers without a gap: a
    // lost header's are given back when nothing was numbered after them.
    if (rc && recs[h->count - 1].seq + 1 == __atomic_load_n(&t->next_seq, __ATOMIC_RELAXED))
        __atomic_store_n(&t->next_seq, recs[0].seq, __ATOMIC_RELAXED);
    for (u32 r = 0; r < h->count; r++) {
        const rmap_l1_record &rec = recs[r];
        if (rc) {
            if (sync) restore(t, rec.l0_idx, rec.node_num == QTF_NODE_DROPPED);
            continue;
        }
        if (rec.node_num == QTF_NODE_NEVER) {
            FMM_ERR(t->p.dbg, "Writing L0 header with INVALID_NODE_NUM. l1_num %u, l0_num %u\n",
                    rec.l1_blk, rec.l0_idx);
            FMM_ASSERT(rec.node_num != QTF_NODE_NEVER);
        }
        qtf_l1_entry *e = l1e(t, rec.l0_idx);
        void *to_free = nullptr;
        bool freed_virtual = false;
        spin_lock(&e->lock);
        // The old header and node numbers are saved before they are overwritten; the invalidations
        // after the unlock need them.
        const s32 old_hdr = e->hdr_num;
        e->hdr_num = (s32)hn;
        e->seq = rec.seq;
        const u32 old_nn = e->node_num;
        // A header collection only repeats an old deletion record. The node may have been taken
        // for new entries since, so freeing it again here would clear its count and offer it to a
        // second user.
        if (rec.node_num == QTF_NODE_DROPPED && virtual_node(t, rec.l0_idx) && !hdr_only) {
            freed_virtual = true;
            e->present = 0;
            e->flags &= (u16)~(QTF_F_RELOC_DROPPED | QTF_F_RELOC_SRC);
        }
        if (sync) {
            if (rec.node_num == QTF_NODE_DROPPED) {
                if (!virtual_node(t, rec.l0_idx))
                    __atomic_add_fetch(&t->del_done, 1, __ATOMIC_RELAXED);
            } else {
                // The cached copy goes only if it equals what was written and nothing more is
                // expected. Queued again means an update arrived after the copy was made, and
                // dropping the node would lose that update.
                if (cached(e) && !(e->flags & QTF_F_QUEUED) && (e->flags & QTF_F_COMPLETE)) {
                    to_free = node_ptr(e);
                    // Only the pointer bits are cleared; the state in the low bits survives. The
                    // memory itself is freed after the unlock.
                    e->node &= QTF_NS_MASK;
                    e->present = 0;
                } else {
                    __atomic_add_fetch(&t->partial, 1, __ATOMIC_RELAXED);
                }
                e->flags &= (u16)~QTF_F_COMPLETE;
            }
        }
        // A header collection leaves the node's place and its position in the order list alone. It
        // is walking that list when it gets here, and moving an entry to the tail would bring the
        // walk to it again.
        if (!hdr_only) {
            e->node_num = rec.node_num;
            e->crc = rec.crc;
            list_move_tail(&e->order, &t->order_list);
        }
        spin_unlock(&e->lock);
        if (to_free) qtf_free_l0_node(t, to_free);
        if (freed_virtual) {
            const u32 v = rec.l0_idx - t->real_nodes;
            spin_lock(&t->vlock);
            // A set bit means free. Testing it first keeps vfree from counting the same node
            // twice. With 64 nodes to a word, virtual node 70 is bit 6 of word 1.
            if (!(t->vbitmap[v / 64] & (1ull << (v % 64)))) {
                t->vbitmap[v / 64] |= 1ull << (v % 64);
                t->vfree++;
                t->vfreed++;
                t->vreclaimed++;
            }
            spin_unlock(&t->vlock);
        }
        // Both calls are made once per record, not once per header, so a header unit is validated
        // as often as it holds records and invalidated once for each node whose record moves on.
        if (old_hdr != QTF_HDR_NONE) t->p.seg_invalidate(t->p.fi, (u32)old_hdr);
        t->p.seg_validate(t->p.fi, hn);
        if (!hdr_only) {
            // Node numbers become write-unit numbers by division: with 4 nodes per unit, node 202
            // lies in unit 50. The two marker numbers name no unit and must not be divided.
            if (old_nn != QTF_NODE_NEVER && old_nn != QTF_NODE_DROPPED)
                t->p.seg_invalidate(t->p.fi, old_nn / npw);
            if (rec.node_num != QTF_NODE_DROPPED) t->p.seg_validate(t->p.fi, rec.node_num / npw);
        }
    }
    memset(hdr + sizeof(rmap_header_node), 0, (size_t)h->count * sizeof(rmap_l1_record));
    __atomic_store_n(count_of(hdr), 0u, __ATOMIC_RELAXED);
    h->crc = 0;
    return rc;
}

// The empty case returns before the begin callback, so begin and end stay paired around a real
// write. The two callbacks are optional.
int write_hdr(qtf_tree *t, u8 *hdr)
{
    if (!((rmap_header_node *)hdr)->count) return 0;
    if (t->p.begin_mseg_write_hdr) t->p.begin_mseg_write_hdr(t->p.fi);
    const int rc = sync_l0h(t, hdr);
    if (t->p.end_mseg_write_hdr) t->p.end_mseg_write_hdr(t->p.fi);
    return rc;
}

// The buffer's own kind picks the header, not the kind of the write: a relocation that borrows the
// sync's buffer also uses the sync's header.
u8 *hdr_of(qtf_tree *t, const qtf_aggr_buf *ab)
{
    return ab->kind == QTF_KIND_SYNC ? t->sync_hdr : t->reloc_hdr;
}

// Numbers the record and writes the header once it is full. The sequence number is taken here, so
// the order of calls is the order in the log. An error means the whole header failed, including
// the record just added.
int add_l0h_to_aggr_buf(qtf_tree *t, u8 *hdr, const qtf_l1_entry *copy, u32 node_num)
{
    auto *h = (rmap_header_node *)hdr;
    auto *rec = (rmap_l1_record *)(hdr + sizeof(rmap_header_node)) + h->count;
    rec->crc = copy->crc;
    rec->l1_blk = copy->l1_blk;
    rec->l0_idx = copy->l0_idx;
    rec->node_num = node_num;
    rec->seq = __atomic_fetch_add(&t->next_seq, 1, __ATOMIC_RELAXED);
    rec->present = copy->present;
    rec->flags = copy->flags;
    rec->priv = qftl_data_gc_map_enabled() ? copy->priv : 0;
    if (__atomic_add_fetch(count_of(hdr), 1u, __ATOMIC_RELAXED) < t->recs_per_hdr) return 0;
    return write_hdr(t, hdr);
}

// Writes the nodes collected so far and then adds their records, in that order, so no record can
// name a node that was not written. With flush, a partly filled header is written as well; without
// it, the records wait for more. The buffer is empty afterwards, whatever the result.
int sync_aggr_buf(qtf_tree *t, qtf_aggr_buf *ab, bool flush, u32 kind)
{
    u8 *hdr = hdr_of(t, ab);
    ((rmap_header_node *)hdr)->kind = kind;
    int rc = 0;
    if (ab->fill) {
        u32 wu[QTF_MAX_WU_PER_AGGR] = {};
        const u32 npw = nodes_per_wu(t);
        rc = t->p.mseg_write(t->p.fi, ab->data, wu, ab->kind);
        u32 i = 0;
        if (!rc) {
            for (; i < ab->fill; i++) {
                // Turns a position in the buffer into a flash node number. With 4 nodes per unit
                // and wu[1] = 50, buffer slot 6 becomes 2 + 4 * 50 = 202.
                const u32 nn = (i % npw) + npw * wu[i / npw];
                rc = add_l0h_to_aggr_buf(t, hdr, &ab->copies[i], nn);
                if (rc) {
                    i++; // its record went with the failed header
                    break;
                }
            }
        }
        // Nodes whose records never reached a header node are written again
        // (a relocation's keep their old place).
        if (rc && kind == QTF_KIND_SYNC)
            for (; i < ab->fill; i++)
                restore(t, ab->copies[i].l0_idx, false);
        // Cleared even after a failure. The next fill may be shorter, and leftover nodes in the
        // rest of a unit would be written again as if they had content.
        empty_aggr_data(t, ab);
        memset((void *)ab->copies, 0, (size_t)ab->cap * sizeof(qtf_l1_entry));
        __atomic_store_n(&ab->fill, 0u, __ATOMIC_RELAXED);
        if (rc) return rc;
    }
    if (flush) rc = write_hdr(t, hdr);
    return rc;
}

// Takes a node whose content is final: the checksum that goes into its record is computed here,
// before the byte swap, so a later change to the slot would not match it. The buffer is written as
// soon as it is full, which leaves room for one more node on every successful return.
int process_node_wr(qtf_tree *t, qtf_aggr_buf *ab, qtf_l1_entry *copy, u32 kind)
{
    u8 *slot = node_ptr(copy);
    copy->crc = tsr_crc32_le(t->p.crc_seed, slot, t->p.node_size);
    fix_node_endianess(t, slot);
    if (ab->fill < ab->cap) return 0;
    return sync_aggr_buf(t, ab, false, kind);
}

// Walks the copy of a node about to be written: counts what it holds and
// turns a virtual key's previous block into its map-segment sequence.
int prepare_written(qtf_tree *t, qtf_l1_entry *copy)
{
    u8 *slot = node_ptr(copy);
    u32 counted = 0;
    for (u32 i = 0; i < t->epn; i++) {
        if (is_empty(t, slot, i)) continue;
        counted++;
        const u32 key = copy->l0_idx * t->epn + i;
        // Real keys carry no previous block, so they are only counted.
        if (key <= t->p.max_real_key) continue;
        const u32 prev = get_w2(t, slot, i);
        u32 prev_nn = QTF_NODE_NEVER;
        if (prev / t->epn < t->max_nodes) {
            // The previous block's own node tells where its map data lies now. Only one entry lock
            // is held at a time, since no lock is held on the node being written.
            qtf_l1_entry *pe = l1e(t, prev / t->epn);
            spin_lock(&pe->lock);
            prev_nn = pe->node_num;
            spin_unlock(&pe->lock);
        }
        u64 seq = 0;
        const int rc = t->p.get_sgseq_from_ndnum(t->p.fi, prev_nn, &seq);
        if (rc) {
            FMM_ERR(t->p.dbg, "rmap: no map-segment sequence for node %u of key %u: %d\n", prev_nn,
                    key, rc);
            return rc;
        }
        const u32 ns = get_ns(t, slot, i);
        const u64 lbn = get_lbn(t, slot, i);
        // The entry has four bytes for this, so the low 32 bits of the sequence are stored.
        const u32 s32seq = (u32)seq;
        memcpy(slot + (size_t)i * t->esize + 8, &s32seq, 4);
        // Checked after the translation because the check is given the sequence, not the block
        // number. An entry found stale is left out of the written version but stays in the cached
        // node.
        if (t->p.l0_seg_check(t->p.fi, key, ns, lbn, s32seq, 0)) {
            set_empty(t, slot, i);
            counted--;
        }
    }
    if (counted != copy->present)
        FMM_INFO(t->p.dbg, "Node %u (%u) valid %u %u\n", copy->l0_idx, copy->node_num, counted,
                 copy->present);
    return 0;
}

// Decides whether a written node may leave the cache. For a real node the map-segment layer knows;
// a virtual node is complete when every slot that can hold an entry is taken.
bool node_complete(qtf_tree *t, const qtf_l1_entry *e)
{
    if (!virtual_node(t, e->l0_idx)) return t->p.mseg_node_done(t->p.fi, e->l0_idx) != 0;
    return e->present == virt_capacity(t);
}

// Copies field by field and leaves out the list link and the lock: a copied link would point into
// the order list without being part of it, and a copied lock would be taken with no one to release
// it.
void copy_entry(qtf_l1_entry *dst, const qtf_l1_entry *src)
{
    dst->node = src->node;
    dst->crc = src->crc;
    dst->l1_blk = src->l1_blk;
    dst->l0_idx = src->l0_idx;
    dst->node_num = src->node_num;
    dst->seq = src->seq;
    dst->present = src->present;
    dst->flags = src->flags;
    dst->priv = src->priv;
    dst->hdr_num = src->hdr_num;
}

// Reads a whole node without holding the lock during the read, so the node may be moved meanwhile
// and its old unit reused. If the node number differs afterwards, the result, good or bad, is
// dropped and the read starts again at the new place. A node without a version gives an empty node
// and 0.
int flash_lookup(qtf_tree *t, u32 key, void *buf)
{
    qtf_l1_entry *e = l1e(t, key / t->epn);
    for (;;) {
        spin_lock(&e->lock);
        const u32 nn = e->node_num, crc = e->crc;
        spin_unlock(&e->lock);
        if (nn == QTF_NODE_NEVER || nn == QTF_NODE_DROPPED) {
            qtf_init_entries(t, buf, t->epn);
            return 0;
        }
        const int rc = t->p.mseg_read(t->p.fi, buf, nn, crc, 0, t->epn, nullptr);
        spin_lock(&e->lock);
        const bool same = e->node_num == nn;
        spin_unlock(&e->lock);
        if (same) return rc;
    }
}
} // namespace

int qtf_modify(qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 lbn, u32 w2, int replay)
{
    if (key < t->p.min_key || key > t->p.max_key) return -EINVAL;
    if (lbn > t->p.max_value && !special(ns, lbn)) return -EINVAL;
    return __qtf_add(t, key, old_key, ns, lbn, w2, replay);
}

// Stores one entry and queues its node. An old_key of 0 means the block had no earlier place, and
// a replay skips that step altogether. The node is cached, and a list element is at hand or
// already on the list, before the entry changes, so -12 leaves the new key's node as it was.
int __qtf_add(qtf_tree *t, u32 key, u32 old_key, u32 ns, u64 lbn, u32 w2, int replay)
{
    if (!replay && old_key) {
        if (!key_ok(t, old_key)) {
            FMM_ERR(t->p.dbg, "invalid old key %u %u %u\n", old_key,
                    (old_key / t->epn) % t->l1_per_blk, old_key % t->epn);
            inconsistent(t, "Reverse map: invalid old key");
            return -EINVAL;
        }
        qtf_l1_entry *oe = l1e(t, old_key / t->epn);
        const u32 os = old_key % t->epn;
        spin_lock(&oe->lock);
        // Only a cached old node is changed. In one that is on flash alone the stale entry stays,
        // to be emptied when relocation filters that node.
        if (cached(oe)) {
            u8 *n = node_ptr(oe);
            const bool empty = is_empty(t, n, os);
            if (!empty && get_lbn(t, n, os) != lbn) {
                const u64 olbn = get_lbn(t, n, os);
                const u32 ons = get_ns(t, n, os);
                spin_unlock(&oe->lock);
                FMM_ERR(t->p.dbg, "invalid rmap lbn old %u new %u lbn %llu oldlbn %llu ns %u\n",
                        old_key, key, (unsigned long long)lbn, (unsigned long long)olbn, ons);
                inconsistent(t, "Reverse map: old entry holds another logical block");
                return -EINVAL;
            }
            if (!empty) {
                set_empty(t, n, os);
                oe->present--;
            }
        }
        spin_unlock(&oe->lock);
    }
    if (!key_ok(t, key)) {
        FMM_ERR(t->p.dbg, "Invalid key %u %u %u %u %u\n", key, key / t->epn,
                key / t->epn / t->l1_per_blk, (key / t->epn) % t->l1_per_blk, key % t->epn);
        return -EINVAL;
    }
    // Example with 1024 entries per node: key 5000 is slot 904 of node 4, and 4 * 1024 + 904 leads
    // back to the key.
    const u32 idx = key / t->epn, slot = key % t->epn;
    qtf_l1_entry *e = l1e(t, idx);
    const bool virt = key > t->p.max_real_key;
    u32 priv = 0;
    bool set_priv = false;
    const bool gcmap = qftl_data_gc_map_enabled();
    if ((gcmap || (t->p.fi->feature_flags & FTL_FEAT_TAZO)) && ns == 0) {
        if ((s64)lbn == QTF_LBN_GC) set_priv = true, priv = QTF_PRIV_GC;
        if ((s64)lbn == QTF_LBN_DATA) set_priv = true, priv = QTF_PRIV_DATA;
    }
    if (gcmap && is_usb_marker(ns, lbn)) set_priv = true, priv = QTF_PRIV_USB;

    // The list element is taken before the node changes, so a node is never
    // flagged queued without one on the list.
    qtf_sync_elem *el = nullptr;
    void *spare = nullptr;
    // Allocation, flash reads and taking an element happen without the lock, so each pass looks at
    // the entry again. The loop is left with the lock held, the node cached and either the queued
    // flag set or an element in hand.
    for (;;) {
        spin_lock(&e->lock);
        if (!cached(e)) {
            // While running, a node that is not cached starts empty and flash is not read. A
            // replay instead merges into the version on flash, unless a deletion is pending, no
            // version exists, or the USB marker starts the segment over.
            const bool start_empty = !replay || is_usb_marker(ns, lbn) ||
                                     (e->flags & QTF_F_DELETE) || e->node_num == QTF_NODE_NEVER;
            spin_unlock(&e->lock);
            u8 *n = (u8 *)alloc_l0_node(t, replay);
            if (!n) {
                put_elem(t, el);
                return -ENOMEM;
            }
            u32 present = 0;
            if (start_empty) {
                qtf_init_entries(t, n, t->epn);
            } else {
                // A failed read is reported as -12 like a failed allocation; nothing has been
                // installed yet.
                if (flash_lookup(t, key, n)) {
                    qtf_free_l0_node(t, n);
                    put_elem(t, el);
                    return -ENOMEM;
                }
                present = count_present(t, n);
                __atomic_add_fetch(&t->merged, 1, __ATOMIC_RELAXED);
            }
            spin_lock(&e->lock);
            if (cached(e)) {
                spare = n; // installed meanwhile: use that one
            } else {
                e->node = (uintptr_t)n | (e->node & QTF_NS_MASK);
                e->present = (u16)present;
            }
        }
        if ((e->flags & QTF_F_QUEUED) || el) break;
        spin_unlock(&e->lock);
        if (spare) {
            qtf_free_l0_node(t, spare);
            spare = nullptr;
        }
        // The lock was released for this, and a sync may have freed the cached node meanwhile. The
        // next pass therefore checks the cache again before it uses the element.
        el = take_elem(t);
        if (!el) return -ENOMEM;
    }
    if (set_priv) e->priv = priv;
    const bool was_queued = e->flags & QTF_F_QUEUED;
    e->flags |= QTF_F_QUEUED | QTF_F_DIRTY;
    // The two segment markers live in priv only and take no slot. The node is still queued and
    // dirty, so the next sync writes a record that carries the new kind.
    if (!is_marker(ns, lbn)) {
        u8 *n = node_ptr(e);
        // Counted before the store, while the slot still shows whether it was empty; overwriting
        // an entry must not raise the count.
        if (is_empty(t, n, slot)) e->present++;
        // The USB marker in slot 0 stands in until the first real entry arrives. Storing slot 5
        // over a lone marker takes the count from 1 to 2 and back to 1. For slot 0 itself the
        // store simply overwrites the marker.
        if (!is_usb_marker(ns, lbn) && slot != 0 && get_ns(t, n, 0) == 0 &&
            (s64)get_lbn(t, n, 0) == QTF_LBN_USB) {
            set_empty(t, n, 0);
            e->present--;
        }
        store(t, n, slot, ns, lbn, w2, virt);
    }
    spin_unlock(&e->lock);
    if (spare) qtf_free_l0_node(t, spare);
    if (!was_queued)
        append(t, el, idx);
    else
        put_elem(t, el);
    return 0;
}

// Unlike an update, this must load a node that is only on flash, because the entry to empty is
// there and the node's other entries have to survive the rewrite. A key above max_real_key, or one
// outside the tree, gives 0 with nothing done.
int qtf_drop_key(qtf_tree *t, u32 key, u32 ns, u64 lbn)
{
    if (!key_ok(t, key) || key > t->p.max_real_key) return 0;
    const u32 idx = key / t->epn, slot = key % t->epn;
    qtf_l1_entry *e = l1e(t, idx);
    qtf_sync_elem *el = nullptr;
    void *spare = nullptr;
    for (;;) {
        spin_lock(&e->lock);
        if (!cached(e)) {
            // No version on flash: nothing holds the entry.
            if ((e->flags & QTF_F_DELETE) || e->node_num == QTF_NODE_NEVER) {
                spin_unlock(&e->lock);
                put_elem(t, el);
                return 0;
            }
            spin_unlock(&e->lock);
            u8 *n = (u8 *)alloc_l0_node(t, 0);
            if (!n) {
                put_elem(t, el);
                return -ENOMEM;
            }
            if (flash_lookup(t, key, n)) {
                qtf_free_l0_node(t, n);
                put_elem(t, el);
                return -ENOMEM;
            }
            const u32 present = count_present(t, n);
            __atomic_add_fetch(&t->merged, 1, __ATOMIC_RELAXED);
            spin_lock(&e->lock);
            if (cached(e)) {
                spare = n;
            } else {
                e->node = (uintptr_t)n | (e->node & QTF_NS_MASK);
                e->present = (u16)present;
            }
        }
        u8 *n = node_ptr(e);
        // Tested on each pass under the lock, since the entry may have been replaced while the
        // lock was released. Only the 16-byte format stores ns, so the smaller ones compare the
        // block number alone.
        if (is_empty(t, n, slot) || get_lbn(t, n, slot) != lbn ||
            (t->esize == 16 && get_ns(t, n, slot) != ns)) {
            spin_unlock(&e->lock);
            if (spare) qtf_free_l0_node(t, spare);
            put_elem(t, el);
            return 0;
        }
        if ((e->flags & QTF_F_QUEUED) || el) break;
        spin_unlock(&e->lock);
        if (spare) {
            qtf_free_l0_node(t, spare);
            spare = nullptr;
        }
        el = take_elem(t);
        if (!el) return -ENOMEM;
    }
    const bool was_queued = e->flags & QTF_F_QUEUED;
    e->flags |= QTF_F_QUEUED | QTF_F_DIRTY;
    set_empty(t, node_ptr(e), slot);
    e->present--;
    spin_unlock(&e->lock);
    if (spare) qtf_free_l0_node(t, spare);
    if (!was_queued)
        append(t, el, idx);
    else
        put_elem(t, el);
    return 0;
}

// Drops the cached node at once and leaves the deletion record to the next sync. Entries stored
// afterwards go into a fresh node, and the delete flag stays set beside the dirty one, so that
// sync writes the deletion first and the new content after it.
int qtf_del_node(qtf_tree *t, u32 key)
{
    if (!key_ok(t, key)) {
        FMM_ERR(t->p.dbg, "Invalid key %u %u %u %u %u\n", key, key / t->epn,
                key / t->epn / t->l1_per_blk, (key / t->epn) % t->l1_per_blk, key % t->epn);
        return -EINVAL;
    }
    const u32 idx = key / t->epn;
    qtf_l1_entry *e = l1e(t, idx);
    qtf_sync_elem *el = nullptr;
    for (;;) {
        spin_lock(&e->lock);
        if ((e->flags & QTF_F_QUEUED) || el) break;
        spin_unlock(&e->lock);
        el = take_elem(t);
        if (!el) return -ENOMEM;
    }
    void *to_free = cached(e) ? node_ptr(e) : nullptr;
    e->node &= QTF_NS_MASK;
    e->present = 0;
    const bool was_queued = e->flags & QTF_F_QUEUED;
    // Dirty is cleared because the changes it stood for went with the cached copy; a sync that
    // found it set without a cached node would have nothing to copy.
    e->flags = (u16)((e->flags & ~(QTF_F_QUEUED | QTF_F_DIRTY | QTF_F_DELETE)) | QTF_F_QUEUED |
                     QTF_F_DELETE);
    spin_unlock(&e->lock);
    if (to_free) qtf_free_l0_node(t, to_free);
    if (was_queued) {
        put_elem(t, el);
        return 0;
    }
    append(t, el, idx);
    __atomic_add_fetch(&t->del_req, 1, __ATOMIC_RELAXED);
    return 0;
}

int qtf_complete_rmap_read(qtf_tree *t, u32 first, u32 count, u32 *ns, u64 *lbn, u32 *attr,
                           void *buf, int status)
{
    // Without output arrays the buffer is not freed and still belongs to the caller. With them it
    // is freed below, whether the read succeeded or not.
    if (!ns || !lbn) return status;
    const u8 *n = (const u8 *)buf;
    if (!status) {
        for (u32 i = 0; i < count && first + i < t->epn; i++) {
            lbn[i] = get_lbn(t, n, first + i);
            ns[i] = get_ns(t, n, first + i);
            if (attr)
                attr[i] = t->esize == 16 ? (t->p.attribute ? get_w2(t, n, first + i) : 0)
                                         : get_w2(t, n, first + i);
        }
    }
    qtf_free_l0_node(t, buf);
    return status;
}

// Serves a range inside one node: with 1024 entries per node, key 1020 with count 4 ends at 1023
// and is accepted, while count 5 would reach into the next node and gives -EINVAL. Without the
// flash mode, a node that is not cached gives -ENOENT.
int qtf_lookup(qtf_tree *t, u32 key, u32 count, u32 *ns, u64 *lbn, u32 *attr, u32 mode,
               rmap_read_request *rq)
{
    if (count > t->epn || key < t->p.min_key || key > t->p.max_key ||
        (count && (key + count - 1) / t->epn != key / t->epn) || !ns || !lbn) {
        FMM_ERR(t->p.dbg, "Lookup: invalid param %u %u %p %p %p %x\n", key, count, (void *)attr,
                (void *)ns, (void *)lbn, mode);
        return -EINVAL;
    }
    if ((mode & QTF_LOOKUP_ASYNC) && (!rq || !rq->fn)) return -EINVAL;
    void *buf = alloc_l0_node(t, 0);
    if (!buf) return -ENOMEM;
    qtf_l1_entry *e = l1e(t, key / t->epn);
    const u32 first = key % t->epn;
    // An asynchronous lookup goes straight to flash and does not look at the cached copy. The
    // output arrays are put into the request before the read is issued. If the read is accepted,
    // the buffer stays allocated until qtf_complete_rmap_read frees it.
    if (mode & QTF_LOOKUP_ASYNC) {
        rq->ns = ns;
        rq->lbn = lbn;
        rq->attr = attr;
        spin_lock(&e->lock);
        const u32 nn = e->node_num, crc = e->crc;
        spin_unlock(&e->lock);
        if (nn == QTF_NODE_NEVER || nn == QTF_NODE_DROPPED) {
            qtf_free_l0_node(t, buf);
            return -ENOENT;
        }
        const int rc = t->p.mseg_read(t->p.fi, buf, nn, crc, first, count, rq);
        if (rc) qtf_free_l0_node(t, buf);
        return rc;
    }
    int rc = -ENOENT;
    spin_lock(&e->lock);
    if (cached(e)) {
        const u8 *n = node_ptr(e);
        for (u32 i = 0; i < count; i++) {
            lbn[i] = get_lbn(t, n, first + i);
            ns[i] = get_ns(t, n, first + i);
            if (attr)
                attr[i] = t->esize == 16 ? (t->p.attribute ? get_w2(t, n, first + i) : 0)
                                         : get_w2(t, n, first + i);
        }
        rc = 0;
    }
    spin_unlock(&e->lock);
    if (rc && (mode & QTF_LOOKUP_FLASH)) {
        rc = flash_lookup(t, key, buf);
        return qtf_complete_rmap_read(t, first, count, ns, lbn, attr, buf, rc);
    }
    qtf_free_l0_node(t, buf);
    return rc;
}

// Writes every node queued at the start, each at most once, because a node queued again goes to
// the tree's list and not to the one being worked off. On error it stops, and what was not written
// returns to the sync list for the next call.
int qtf_sync(qtf_tree *t)
{
    const u64 start = get_cycles();
    qtf_aggr_buf *ab = &t->sync_ab;
    __atomic_add_fetch(&t->syncs, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&t->partial, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&ab->fill, 0u, __ATOMIC_RELAXED);
    ((rmap_header_node *)t->sync_hdr)->kind = QTF_KIND_SYNC;
    LIST_HEAD(todo);
    // Moves the whole list to a local head by relinking its ends, so updates are held up only for
    // a few pointer writes. The empty case is left out, as the copied links would point back at
    // the tree's own head.
    spin_lock(&t->sync_lock);
    if (!list_empty(&t->sync_list)) {
        todo.next = t->sync_list.next;
        todo.prev = t->sync_list.prev;
        todo.next->prev = &todo;
        todo.prev->next = &todo;
        INIT_LIST_HEAD(&t->sync_list);
    }
    spin_unlock(&t->sync_lock);

    int rc = 0;
    u32 counted = 0;
    if (list_empty(&todo)) {
        FMM_INFO(t->p.dbg, "Found Empty clist druing rmap sync\n");
        // The header may still hold records from an earlier sync that stopped before its flush, so
        // it is written even with nothing new.
        rc = sync_aggr_buf(t, ab, true, QTF_KIND_SYNC);
        goto out;
    }
    while (!list_empty(&todo)) {
        auto *el = list_first_entry(&todo, qtf_sync_elem, link);
        list_del(&el->link);
        qtf_l1_entry *e = l1e(t, el->l0_idx);
        bool write = false, deletion = false, requeue = false;
        qtf_l1_entry del{};
        spin_lock(&e->lock);
        FMM_ASSERT(ab->fill < ab->cap);
        qtf_l1_entry *copy = &ab->copies[ab->fill];
        copy_entry(copy, e);
        // Cleared under the same lock hold that copies the node. An update before this point is in
        // the copy; one after it finds the flag clear and queues the node again.
        e->flags &= (u16)~QTF_F_QUEUED;
        if (e->flags & QTF_F_DELETE) {
            copy_entry(&del, e);
            del.present = 0;
            del.crc = 0;
            del.node &= QTF_NS_MASK;
            counted++;
            __atomic_add_fetch(&t->del_sync, 1, __ATOMIC_RELAXED);
            e->flags &= (u16)~QTF_F_DELETE;
            deletion = true;
        }
        // A node updated since its deletion request is written in the same
        // sync, its record after the deletion record: left for a later sync,
        // a collapse after this one could give back the log that holds it.
        if ((e->flags & QTF_F_DIRTY) && (!deletion || cached(e))) {
            FMM_ASSERT(cached(e));
            u8 *slot = ab->data + (size_t)ab->fill * t->p.node_size;
            memcpy(slot, node_ptr(e), t->p.node_size);
            copy->node = (uintptr_t)slot;
            __atomic_add_fetch(&ab->fill, 1u, __ATOMIC_RELAXED);
            counted++;
            // An incomplete node stays dirty and goes back on the list, so each sync writes it
            // again until it is complete. A complete one is marked for release, which happens when
            // its record is on flash.
            if (node_complete(t, e))
                e->flags = (u16)((e->flags & ~QTF_F_DIRTY) | QTF_F_COMPLETE);
            else
                requeue = true;
            write = true;
        }
        spin_unlock(&e->lock);
        if (requeue) {
            // The lock was dropped in between, so an update may have queued the node with its own
            // element; then this one is returned.
            spin_lock(&e->lock);
            const bool queue = !(e->flags & QTF_F_QUEUED);
            if (queue) e->flags |= QTF_F_QUEUED;
            spin_unlock(&e->lock);
            if (queue)
                append(t, el, el->l0_idx);
            else
                put_elem(t, el);
        } else {
            put_elem(t, el);
        }
        // Added directly to the header, while the node's own record follows only when the
        // aggregation buffer is written. The deletion thus gets the lower sequence number.
        if (deletion) rc = add_l0h_to_aggr_buf(t, t->sync_hdr, &del, QTF_NODE_DROPPED);
        if (write && !rc) {
            rc = prepare_written(t, copy);
            if (!rc) {
                // The copy was made before the write, so its node number still tells whether the
                // node ever had a version.
                if (copy->node_num == QTF_NODE_NEVER) t->first_writes++;
                rc = process_node_wr(t, ab, copy, QTF_KIND_SYNC);
            } else {
                // Not written: it goes back with the rest.
                __atomic_sub_fetch(&ab->fill, 1u, __ATOMIC_RELAXED);
                restore(t, copy->l0_idx, false);
            }
        }
        if (rc) break;
    }
    if (!rc) rc = sync_aggr_buf(t, ab, true, QTF_KIND_SYNC);
    if (rc) {
        // What the aggregation buffer still holds was never written.
        for (u32 i = 0; i < ab->fill; i++)
            restore(t, ab->copies[i].l0_idx, false);
        __atomic_store_n(&ab->fill, 0u, __ATOMIC_RELAXED);
        if (!list_empty(&todo)) {
            spin_lock(&t->sync_lock);
            // The unprocessed nodes go to the front of the list, ahead of anything queued
            // meanwhile, so they keep their turn.
            list_head *first = todo.next, *last = todo.prev;
            list_head *head = &t->sync_list;
            last->next = head->next;
            head->next->prev = last;
            head->next = first;
            first->prev = head;
            spin_unlock(&t->sync_lock);
        }
    }
out:
    atomic_set(&t->collapse_state, 1);
    __atomic_store_n(&t->last_sync_nodes, counted, __ATOMIC_RELAXED);
    __atomic_store_n(&t->last_sync_cycles, get_cycles() - start, __ATOMIC_RELAXED);
    return rc;
}

void qtf_validate_cache(qtf_tree *t)
{
    for (u32 b = 0; b < t->l1_blocks; b++) {
        for (u32 i = 0; i < t->l1_per_blk; i++) {
            qtf_l1_entry *e = &t->l1[b][i];
            if (!cached(e) || e->l0_idx >= t->max_nodes) continue;
            u8 *n = node_ptr(e);
            u32 dropped = 0;
            for (u32 s = 0; s < t->epn; s++) {
                if (is_empty(t, n, s)) continue;
                const u32 key = e->l0_idx * t->epn + s;
                const bool big = t->esize == 16;
                if (t->p.l0_seg_check(t->p.fi, key, big ? get_ns(t, n, s) : 0, get_lbn(t, n, s),
                                      big ? get_w2(t, n, s) : 0, 0)) {
                    set_empty(t, n, s);
                    e->present--;
                    dropped++;
                }
            }
            if (dropped)
                FMM_INFO(t->p.dbg, "stale rmap cache key %u count %u \n", e->l0_idx * t->epn,
                         dropped);
        }
        // Gives up the processor after every tenth L1 block, at b = 9, 19 and so on.
        if (b % 10 == 9) cond_resched();
    }
}

int qtf_get_dataseg_flags(qtf_tree *t, u32 pbn)
{
    const u32 idx = pbn / t->epn;
    if (idx >= t->max_nodes) return -EINVAL;
    FMM_ASSERT(!t->p.mseg_get_dataseg_from_key ||
               t->p.mseg_get_dataseg_from_key(t->p.fi, pbn) == idx);
    qtf_l1_entry *e = l1e(t, idx);
    spin_lock(&e->lock);
    const u32 priv = e->priv;
    spin_unlock(&e->lock);
    // A segment whose kind was never recorded gives 0, which is not an error.
    if (!priv) return 0;
    if (qftl_data_gc_map_enabled()) {
        if (priv == QTF_PRIV_GC) return 4;
        if (priv == QTF_PRIV_DATA) return 2;
        if (priv == QTF_PRIV_USB) return 8;
    }
    FMM_ERR(t->p.dbg, "Invalid L1 PRIV Flag for seg_no(%d) l1_l0_off(0x%x) l1_priv_flag(0x%x)\n",
            (int)idx, idx % t->l1_per_blk, priv);
    inconsistent(t, "Reverse map: invalid segment kind in a node record");
    return -EIO;
}

// Finds the next entry in the cached nodes at or after the cursor and passes over nodes that are
// not in memory. On success the cursor stays on the key found, so the caller reads the key from it
// and has to step past it before the next call. The end is -ENOENT.
int qtf_next_cache_val(qtf_tree *t, u32 *cursor, u32 *ns, u64 *lbn, u32 *attr)
{
    if (!cursor || !ns || !lbn || !attr) return -EINVAL;
    if (*cursor > t->p.max_key) return -EINVAL;
    while (*cursor <= t->p.max_key) {
        const u32 idx = *cursor / t->epn;
        qtf_l1_entry *e = l1e(t, idx);
        spin_lock(&e->lock);
        if (cached(e)) {
            const u8 *n = node_ptr(e);
            for (u32 s = *cursor % t->epn; s < t->epn; s++, (*cursor)++) {
                if (is_empty(t, n, s)) continue;
                *ns = get_ns(t, n, s);
                *lbn = get_lbn(t, n, s);
                *attr = t->esize == 16 ? (t->p.attribute ? get_w2(t, n, s) : 0) : get_w2(t, n, s);
                spin_unlock(&e->lock);
                return 0;
            }
        }
        spin_unlock(&e->lock);
        // Jumps to the first key of the next node, or just past max_key. With 1024 entries per
        // node and max_key 2000, a cursor of 1500 becomes 2001, not 2048, and the walk ends. The
        // sum is held in 64 bits for the comparison.
        const u64 next = (u64)(idx + 1) * t->epn;
        *cursor = next > t->p.max_key ? t->p.max_key + 1 : (u32)next;
        cond_resched();
    }
    return -ENOENT;
}

// ---- relocation of a range of map-segment write units, header collection

namespace
{
bool has_version(u32 nn) { return nn != QTF_NODE_NEVER && nn != QTF_NODE_DROPPED; }

// Writes a node read from the range under its own key, with its stale
// entries emptied, into the aggregation buffer.
int move_node(qtf_tree *t, qtf_aggr_buf *ab, qtf_l1_entry *e, const u8 *node, u32 present)
{
    FMM_ASSERT(ab->fill < ab->cap);
    u8 *slot = ab->data + (size_t)ab->fill * t->p.node_size;
    memcpy(slot, node, t->p.node_size);
    qtf_l1_entry *copy = &ab->copies[ab->fill];
    spin_lock(&e->lock);
    copy_entry(copy, e);
    spin_unlock(&e->lock);
    copy->node = (uintptr_t)slot;
    copy->present = (u16)present;
    // Together with the relocation kind this makes the record change the node's place only: a
    // cached copy and its pending changes are left for the next sync.
    copy->flags = 0;
    __atomic_add_fetch(&ab->fill, 1u, __ATOMIC_RELAXED);
    return process_node_wr(t, ab, copy, QTF_KIND_RELOC);
}

// Reads the node at `nn` into `buf` and empties what slot 9 calls stale:
// the entries left, or the read's error.
int read_filtered(qtf_tree *t, u32 idx, u32 nn, u32 crc, u8 *buf, u32 *present)
{
    __atomic_add_fetch(&t->reloc_reads, 1, __ATOMIC_RELAXED);
    const int rc = t->p.mseg_read(t->p.fi, buf, nn, crc, 0, t->epn, nullptr);
    if (rc) return rc;
    fix_node_endianess(t, buf);
    const bool big = t->esize == 16;
    u32 n = 0;
    for (u32 i = 0; i < t->epn; i++) {
        if (is_empty(t, buf, i)) continue;
        if (t->p.l0_seg_check(t->p.fi, idx * t->epn + i, get_ns(t, buf, i), get_lbn(t, buf, i),
                              big ? get_w2(t, buf, i) : 0, 1))
            set_empty(t, buf, i);
        else
            n++;
    }
    *present = n;
    return 0;
}

// Takes now the nodes that `more` further entries of the node under
// construction will land in (the one it becomes, and the next when they
// overflow it): false when too few are free, and the caller moves the node
// as it is. Nodes taken stay reserved for the next entries.
bool reserve_virt(qtf_tree *t, u32 more)
{
    if (!more) return true;
    const bool need_build = t->vbuild < 0;
    const bool need_spare = t->vplaced + more > virt_capacity(t) && t->vspare < 0;
    spin_lock(&t->vlock);
    s32 got[2] = {-1, -1};
    const u32 need = (need_build ? 1u : 0u) + (need_spare ? 1u : 0u);
    // Stops before taking a node when the free ones cannot cover what is still needed.
    for (u32 i = 0; i < need && t->vfree >= need - i; i++) {
        if ((got[i] = virt_take_node(t, t->vlast_reloc)) < 0) break;
        t->vlast_reloc = got[i];
    }
    spin_unlock(&t->vlock);
    u32 have = 0;
    for (s32 v : got) {
        if (v < 0) continue;
        qtf_l1_entry *e = l1e(t, t->real_nodes + (u32)v);
        spin_lock(&e->lock);
        // Taken only without a version on flash, so never cached either.
        FMM_ASSERT(!has_version(e->node_num) && !cached(e));
        e->flags = QTF_F_RELOC_NEW;
        e->present = 0;
        spin_unlock(&e->lock);
        // The first node fills the build position if that is open, any other becomes the spare. A
        // node obtained although the request failed stays reserved, and settle_virtual returns it
        // if it never gets a version.
        if (t->vbuild < 0)
            t->vbuild = v;
        else
            t->vspare = v;
        have++;
    }
    return have == need;
}

// Closes the node under construction: its image goes to the aggregation buffer under the reserved
// number, the image is emptied, and the spare takes over as the next node. That step lets
// place_virt continue in the middle of a source node.
int qtf_alloc_and_sync_virt_node(qtf_tree *t, qtf_aggr_buf *ab)
{
    FMM_ASSERT(t->vbuild >= 0 && ab->fill < ab->cap);
    u8 *slot = ab->data + (size_t)ab->fill * t->p.node_size;
    memcpy(slot, t->vnode, t->p.node_size);
    qtf_l1_entry *e = l1e(t, t->real_nodes + (u32)t->vbuild);
    qtf_l1_entry *copy = &ab->copies[ab->fill];
    spin_lock(&e->lock);
    if (has_version(e->node_num)) {
        const u32 nn = e->node_num;
        spin_unlock(&e->lock);
        FMM_ERR(t->p.dbg, "*** Not a good init value %x, l1_num %u, l0_num %u ***\n", nn, e->l1_blk,
                e->l0_idx);
        FMM_ASSERT(!has_version(nn));
        return -EINVAL;
    }
    // The L1 entry counts cached entries, and this node is not cached; the real count travels in
    // the copy and reaches the record from there.
    e->present = 0;
    copy_entry(copy, e);
    spin_unlock(&e->lock);
    copy->node = (uintptr_t)slot;
    copy->present = (u16)t->vplaced;
    copy->flags = 0;
    __atomic_add_fetch(&ab->fill, 1u, __ATOMIC_RELAXED);
    qtf_init_entries(t, t->vnode, t->epn);
    t->vplaced = 0;
    t->vbuild = t->vspare;
    t->vspare = -1;
    return process_node_wr(t, ab, copy, QTF_KIND_RELOC);
}

// Appends a still-needed virtual entry to the node under construction,
// writing that node once it is complete.
int place_virt(qtf_tree *t, qtf_aggr_buf *ab, u32 ns, u64 lbn, u32 w2)
{
    FMM_ASSERT(t->vbuild >= 0);
    // Positions are counted without the lost slots, so the k-th entry may lie further along than
    // slot k.
    u8 *e = t->vnode + (size_t)virt_position(t, t->vplaced) * t->esize;
    memcpy(e, &lbn, 8);
    memcpy(e + 8, &w2, 4);
    memcpy(e + 12, &ns, 4);
    if (++t->vplaced < virt_capacity(t)) return 0;
    return qtf_alloc_and_sync_virt_node(t, ab);
}

// A dropped virtual node's deletion record; the node is free again once the
// record is on flash.
int qtf_invalidate_dropped_node(qtf_tree *t, u8 *hdr, qtf_l1_entry *e)
{
    qtf_l1_entry copy{};
    spin_lock(&e->lock);
    copy_entry(&copy, e);
    spin_unlock(&e->lock);
    copy.crc = 0;
    copy.present = 0;
    copy.flags = 0;
    __atomic_add_fetch(&t->vinval, 1, __ATOMIC_RELAXED);
    return add_l0h_to_aggr_buf(t, hdr, &copy, QTF_NODE_DROPPED);
}

// The virtual nodes of the range: their still-needed entries compacted into
// as few new nodes as the free ones allow; the current deletion node and
// nodes with changes not yet synced move as they are.
int relocate_virtual(qtf_tree *t, qtf_aggr_buf *ab, u64 lo, u64 hi)
{
    int rc = 0;
    for (u32 idx = t->real_nodes; idx < t->max_nodes && !rc; idx++) {
        qtf_l1_entry *e = l1e(t, idx);
        spin_lock(&e->lock);
        const u32 nn = e->node_num, crc = e->crc, fl = e->flags;
        // A node with a cached copy or pending work cannot be dissolved: its next sync would write
        // it under a number that had been freed.
        const bool busy = cached(e) || (fl & (QTF_F_QUEUED | QTF_F_DIRTY | QTF_F_DELETE));
        spin_unlock(&e->lock);
        if (!has_version(nn) || nn < lo || nn >= hi || (fl & QTF_F_RELOC_DROPPED)) continue;
        spin_lock(&t->vlock);
        const bool filling = t->vcur == (s32)(idx - t->real_nodes);
        spin_unlock(&t->vlock);
        u32 present = 0;
        u8 *node = t->vread_buf;
        if ((rc = read_filtered(t, idx, nn, crc, node, &present))) break;
        if (busy || filling || present > virt_capacity(t) || !reserve_virt(t, present)) {
            rc = move_node(t, ab, e, node, present);
            continue;
        }
        // Room for all of these was reserved above, so a node filling up midway has its successor
        // ready.
        for (u32 i = 0; i < t->epn && !rc; i++)
            if (!is_empty(t, node, i))
                rc = place_virt(t, ab, get_ns(t, node, i), get_lbn(t, node, i), get_w2(t, node, i));
        if (present == virt_capacity(t)) __atomic_add_fetch(&t->vfull, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&t->vgc, 1, __ATOMIC_RELAXED);
        spin_lock(&e->lock);
        // Only marked here. The deletion record has to wait until the compacted nodes hold the
        // entries, or a stop in between would lose them.
        e->flags |= QTF_F_RELOC_DROPPED | QTF_F_RELOC_SRC;
        spin_unlock(&e->lock);
    }
    if (!rc && t->vplaced) rc = qtf_alloc_and_sync_virt_node(t, ab);
    // The compacted nodes and their records go before any deletion record.
    if (!rc) rc = sync_aggr_buf(t, ab, false, QTF_KIND_RELOC);
    u8 *hdr = hdr_of(t, ab);
    ((rmap_header_node *)hdr)->kind = QTF_KIND_RELOC;
    // Covers all virtual nodes, not just the range, so nodes marked dropped earlier get their
    // deletion record here too.
    for (u32 idx = t->real_nodes; idx < t->max_nodes && !rc; idx++) {
        qtf_l1_entry *e = l1e(t, idx);
        spin_lock(&e->lock);
        const bool dropped = e->flags & QTF_F_RELOC_DROPPED;
        spin_unlock(&e->lock);
        if (dropped) rc = qtf_invalidate_dropped_node(t, hdr, e);
    }
    if (!rc) rc = write_hdr(t, hdr);
    return rc;
}

// After a relocation: a source whose deletion record did not land keeps its
// version on flash (its entries may now stand twice, which is harmless),
// and a node taken for compaction that got no version is free again.
void settle_virtual(qtf_tree *t)
{
    qtf_init_entries(t, t->vnode, t->epn);
    t->vplaced = 0;
    t->vbuild = t->vspare = -1;
    for (u32 idx = t->real_nodes; idx < t->max_nodes; idx++) {
        qtf_l1_entry *e = l1e(t, idx);
        spin_lock(&e->lock);
        const u16 fl = e->flags;
        // A successful header write gave the node a number, so one still without a version was
        // reserved in vain or its write failed.
        const bool unused = (fl & QTF_F_RELOC_NEW) && !has_version(e->node_num);
        // The record path clears both flags when the deletion lands. Finding the source flag here
        // means it did not, and clearing the dropped flag makes the old version count again.
        if (fl & QTF_F_RELOC_SRC) e->flags &= (u16)~(QTF_F_RELOC_SRC | QTF_F_RELOC_DROPPED);
        e->flags &= (u16)~QTF_F_RELOC_NEW;
        spin_unlock(&e->lock);
        if (unused) virt_give_back(t, idx - t->real_nodes);
    }
}
} // namespace

int qtf_relocate_wnode_range(qtf_tree *t, u32 first, u32 count, int use_sync)
{
    __atomic_add_fetch(&t->reloc_l0_moved, 1, __ATOMIC_RELAXED);
    qtf_aggr_buf *ab = use_sync ? &t->sync_ab : &t->reloc_ab;
    u8 *hdr = hdr_of(t, ab);
    __atomic_store_n(&ab->fill, 0u, __ATOMIC_RELAXED);
    // What a sync left pending goes first, under its own kind.
    int rc = write_hdr(t, t->sync_hdr);
    if (rc) return rc;
    const u32 npw = nodes_per_wu(t);
    // The unit range as node numbers, upper end excluded: with 4 nodes per unit, first 10 and
    // count 2 cover nodes 40 to 47.
    const u64 lo = (u64)first * npw, hi = (u64)(first + count) * npw;
    for (u32 idx = 0; idx < t->real_nodes && !rc; idx++) {
        qtf_l1_entry *e = l1e(t, idx);
        spin_lock(&e->lock);
        const u32 nn = e->node_num, crc = e->crc;
        spin_unlock(&e->lock);
        if (!has_version(nn) || nn < lo || nn >= hi) continue;
        u32 present = 0;
        if (!(rc = read_filtered(t, idx, nn, crc, ab->scratch, &present)))
            rc = move_node(t, ab, e, ab->scratch, present);
    }
    // The nodes already read and written keep their new places even when
    // a later read failed.
    const int wr = sync_aggr_buf(t, ab, true, QTF_KIND_RELOC);
    if (!rc) rc = wr;
    if (!rc && t->vbitmap) {
        rc = relocate_virtual(t, ab, lo, hi);
        // Runs after a failure as well, since the flags and reserved nodes are only meaningful
        // during one relocation.
        settle_virtual(t);
    }
    // Nodes still in the buffer after an error were never written and have no record, so dropping
    // them leaves their old versions in place.
    if (ab->fill) {
        empty_aggr_data(t, ab);
        memset((void *)ab->copies, 0, (size_t)ab->cap * sizeof(qtf_l1_entry));
        __atomic_store_n(&ab->fill, 0u, __ATOMIC_RELAXED);
    }
    ((rmap_header_node *)hdr)->kind = ab->kind;
    return rc;
}

int qtf_gc_hdr(qtf_tree *t)
{
    u8 *hdr = t->sync_hdr;
    auto *h = (rmap_header_node *)hdr;
    // Pending sync records go out first under their own kind. Written under the collection's kind,
    // they would only be renumbered and their new node numbers lost.
    int rc = write_hdr(t, hdr);
    if (rc) return rc;
    h->kind = QTF_KIND_HDR_GC;
    // The pass starts the log: a start finds nothing older, whether or not
    // the pass writes a record.
    const u64 old_start = t->log_start;
    __atomic_store_n(&t->log_start, t->next_seq, __ATOMIC_RELAXED);
    list_head *pos;
    list_for_each(pos, &t->order_list)
    {
        qtf_l1_entry *e = list_entry(pos, qtf_l1_entry, order);
        qtf_l1_entry copy{};
        spin_lock(&e->lock);
        // A node without a header number has no record in the log to carry over. Deletion records
        // do have one and are written again with the rest.
        const bool live = e->hdr_num != QTF_HDR_NONE;
        if (live) copy_entry(&copy, e);
        spin_unlock(&e->lock);
        if (live && (rc = add_l0h_to_aggr_buf(t, hdr, &copy, copy.node_num))) break;
    }
    if (!rc) rc = write_hdr(t, hdr);
    memset(hdr + sizeof(rmap_header_node), 0, (size_t)h->count * sizeof(rmap_l1_record));
    __atomic_store_n(count_of(hdr), 0u, __ATOMIC_RELAXED);
    h->kind = QTF_KIND_SYNC;
    // Some nodes may still have their only record in the older headers, so the log has to begin
    // where it did before.
    if (rc) __atomic_store_n(&t->log_start, old_start, __ATOMIC_RELAXED);
    return rc;
}

} // namespace ncxv3
