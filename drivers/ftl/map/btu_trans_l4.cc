// The sector-level (L4) table: entries that record, for a block whose
// sectors were rewritten one by one, where each newer sector lies. Entries
// move between the free, in-use and GC lists under the L4 lock, taken
// inside a block's lock, never the reverse.
#include <cstring>

#include "btu_gc.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "tsr_malloc.h"
#include "wb_layout.h"

namespace ncxv3
{
using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
// One more than the highest sector number the device can have; it bounds every number stored and
// decides whether numbers take 4 or 8 bytes.
u64 device_sectors(const ftl_instance *fi, u32 spb)
{
    // The cast comes first so that the whole product is computed in 64 bits.
    return (u64)fi->total_segs * fi->blks_per_seg * spb;
}

// Block 0 stands for no block and gives 0. Writers compare this count with the one they were
// handed, to notice that a segment was erased in between.
u32 seg_ec(ftl_instance *fi, u32 pbn)
{
    return pbn ? seg_of(fi, pbn)->hdr.erase_count : 0;
}

// The lists are circular with the head as sentinel, so an empty head points at itself and no link
// is ever null.
void list_init(l4_link *h)
{
    h->next = h->prev = h;
}
void list_del(l4_link *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // Linking the entry to itself makes a second removal harmless: it would only rewrite the
    // entry's own links.
    e->next = e->prev = e;
}
void list_add_tail(l4_link *e, l4_link *h)
{
    e->prev = h->prev;
    e->next = h;
    h->prev->next = e;
    h->prev = e;
}
void list_add_head(l4_link *e, l4_link *h)
{
    // Adding before the first element is adding right after the head; on an empty list h->next is
    // h itself, and the same call still works.
    list_add_tail(e, h->next);
}
bool list_empty(const l4_link *h)
{
    return h->next == h;
}

// The cast holds only while the link sits at offset 0 of l4_entry.
l4_entry *entry_of(l4_link *l)
{
    return reinterpret_cast<l4_entry *>(l);
}
// The inverse of trans_l4_at. Entries have a run-time size, so the distance is taken in bytes and
// divided, not left to pointer arithmetic.
u32 index_of(trans_ctx *t, const l4_entry *e)
{
    return (u32)(((const u8 *)e - t->l4.array) / t->l4.entry_size);
}

// Sector numbers follow the entry header, psn_width bytes each: with width 4, sector 3 occupies
// bytes 12 to 15 after the header. A result of 0 means the sector has no newer copy. The memcpy
// spares the tail any alignment rule.
u64 psn_get(const l4_table *l, const l4_entry *e, u32 s)
{
    const u8 *p = reinterpret_cast<const u8 *>(e + 1) + (u64)s * l->psn_width;
    if (l->psn_width == 8) {
        u64 v;
        memcpy(&v, p, 8);
        return v;
    }
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
void psn_set(const l4_table *l, l4_entry *e, u32 s, u64 v)
{
    u8 *p = reinterpret_cast<u8 *>(e + 1) + (u64)s * l->psn_width;
    if (l->psn_width == 8) {
        memcpy(p, &v, 8);
    } else {
        // Nothing is lost in the narrowing: width 4 is chosen only when the device's sector count
        // fits 32 bits, and btu_trans_write_map_sector asserts that the number is below that
        // count.
        const u32 w = (u32)v;
        memcpy(p, &w, 4);
    }
}
// Attributes come after all the sector numbers. With 8 sectors, width 4 and 2 attribute bytes,
// sector 3 is at 8 * 4 + 3 * 2 = 38 bytes past the header.
u8 *attr_at(const l4_table *l, l4_entry *e, u32 s)
{
    return reinterpret_cast<u8 *>(e + 1) + (u64)l->spb * l->psn_width + (u64)s * l->attr_bytes;
}
u32 attr_get(const l4_table *l, l4_entry *e, u32 s)
{
    if (!l->attr_bytes) return 0;
    // Zeroed first because a one-byte attribute fills only part of the variable. An attribute must
    // not be wider than these two bytes.
    u16 v = 0;
    memcpy(&v, attr_at(l, e, s), l->attr_bytes);
    return v;
}
void attr_set(const l4_table *l, l4_entry *e, u32 s, u32 v)
{
    if (!l->attr_bytes) return;
    const u16 w = (u16)v;
    memcpy(attr_at(l, e, s), &w, l->attr_bytes);
}
void sectors_clear(const l4_table *l, l4_entry *e)
{
    // Covers exactly the part of an entry behind its header, numbers and attributes both, and
    // leaves link, lbn, base and counters alone.
    memset(e + 1, 0, (u64)l->spb * (l->psn_width + l->attr_bytes));
}

// The segment of a physical sector: sector-granular segments count
// invalid sectors.
u32 psn_pbn(const l4_table *l, u64 psn)
{
    // With 8 sectors per block, sector 8003 lies in block 1000.
    return (u32)(psn / l->spb);
}

// The entry a value refers to, null for a plain value.
l4_entry *entry_of_value(trans_ctx *t, u32 v)
{
    return TRANS_IS_L4_REF(v) ? trans_l4_at(t, TRANS_L4_IDX(v)) : nullptr;
}

void force_collection(ftl_instance *fi)
{
    // The same request that btu_trans_init_map_sector queues when use reaches gc_start; here it
    // serves the case where the free list has already run dry.
    gc_enque_rq(fi, 1, 0, 0, 2);
}

// The in-use list under the L4 lock: whether some entry reached the limit.
bool any_at_limit(trans_ctx *t)
{
    // The limit is a power of two: an exponent of 10 would put it at 1024.
    const u32 lim = 1u << usb_l4_max_seq;
    for (l4_link *p = t->l4.used.next; p != &t->l4.used; p = p->next) {
        __builtin_prefetch(p->next);
        if (entry_of(p)->seq >= lim) return true;
    }
    return false;
}
} // namespace

// Header plus one number and one attribute per sector: 8 sectors, width 4 and 2 attribute bytes
// add 8 * 6 = 48 bytes to the header.
u32 l4_entry_size(u32 spb, u64 device_sectors, u32 attr_bytes)
{
    const u32 psn_width = device_sectors > 0xFFFFFFFFull ? 8 : 4;
    return (u32)sizeof(l4_entry) + spb * (psn_width + attr_bytes);
}

l4_entry *trans_l4_at(trans_ctx *t, u32 idx)
{
    // Also catches a reference used while there is no table, since a count of 0 admits no index.
    FMM_ASSERT(idx < t->l4.count);
    return reinterpret_cast<l4_entry *>(t->l4.array + (u64)idx * t->l4.entry_size);
}

// Sets up the lock, the lists and, where sectors are smaller than blocks, one array holding all
// entries. Returns -ENOMEM if the array can't be had.
int trans_l4_init(ftl_instance *fi, trans_ctx *t)
{
    l4_table *l = &t->l4;
    spin_lock_init(&l->lock);
    // Done before the early return, so that code which locks and walks the lists, such as
    // trans_l4_write, finds valid empty ones even without a table.
    list_init(&l->free), list_init(&l->used), list_init(&l->gc);
    // A block that is a single sector can't be partly rewritten, so no table is needed and this
    // counts as success.
    if (!fi->sec_size || fi->sec_size >= fi->blk_size) return 0;
    l->count = L4_ENTRIES;
    l->gc_start = L4_GC_START;
    l->gc_stop = L4_GC_STOP;
    l->spb = fi->blk_size / fi->sec_size;
    const u64 sectors = device_sectors(fi, l->spb);
    // Must follow the same rule as l4_entry_size; a wider number here than there would make the
    // last sectors run into the next entry.
    l->psn_width = sectors > 0xFFFFFFFFull ? 8 : 4;
    l->attr_bytes = ftl_dattr_type(fi->feature_flags) == 2 ? 2 : ftl_dattr_type(fi->feature_flags);
    l->entry_size = l4_entry_size(l->spb, sectors, l->attr_bytes);
    l->array_bytes = (u64)l->entry_size * l->count;
    l->array = static_cast<u8 *>(tsr_alloc_vmkp(l->array_bytes));
    if (!l->array) {
        // With count 0, btu_trans_init_map_sector refuses sector writes and index checks fail
        // before they reach the null array.
        l->count = 0;
        return -ENOMEM;
    }
    // All zeros is the state of a free entry: no base, no sequence, no newer sectors.
    memset(l->array, 0, l->array_bytes);
    // At the head in index order: the free list runs from the highest index.
    for (u32 i = 0; i < l->count; i++) {
        l4_entry *e = trans_l4_at(t, i);
        e->link.next = e->link.prev = &e->link;
        list_add_head(&e->link, &l->free);
    }
    return 0;
}

// Takes no lock and leaves the list heads as they are, so nobody may use the lists afterwards
// until trans_l4_init has run again. A second call frees nothing.
void trans_l4_deinit(trans_ctx *t)
{
    if (t->l4.array) tsr_free_vmkp(t->l4.array, t->l4.array_bytes);
    t->l4.array = nullptr;
    t->l4.count = 0;
}

// Resets an entry's sequence and reference count, which btu_trans_invalidate_entry requires to be
// zero before it frees the entry. The device-wide limit state is dropped here too, once no in-use
// entry is at the limit.
void trans_l4_detach(ftl_instance *fi, trans_ctx *t, l4_entry *e)
{
    // The walk only matters while the state is set.
    if (e->seq < (1u << usb_l4_max_seq) && READ_ONCE(fi->usb_seq_hit_state)) {
        spin_lock(&t->l4.lock);
        const bool at_limit = any_at_limit(t);
        spin_unlock(&t->l4.lock);
        if (!at_limit) WRITE_ONCE(fi->usb_seq_hit_state, 0u);
    }
    WRITE_ONCE(e->seq, 0u);
    WRITE_ONCE(e->refs, 0u);
}

// Opens a sector write: finds the block's entry or creates one, then takes a reference and the
// next sequence number. Success returns the reference count, so at least 1; 0 or a negative value
// means no reference was taken. The caller closes with btu_trans_write_map_sector, or
// btu_trans_map_sector_drop_ref if the write is given up, passing back the base block and erase
// count it got here.
int btu_trans_init_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 *base_pbn, u32 *seq,
                              u32 *ec, u32 *new_entry, u8 mount)
{
    trans_ctx *t = trans_of(fi);
    l4_table *l = &t->l4;
    // Gives every output a defined value on refusal, so that a caller can't carry on with a block
    // or sequence left from an earlier call.
    auto refuse = [&](int rc) {
        if (new_entry) *new_entry = 0;
        if (seq) *seq = 255;
        if (ec) *ec = 0;
        if (base_pbn) *base_pbn = 0;
        return rc;
    };
    if (!l->count || (trans_sparse(fi) && qtree_sparse_ns_check(ns))) return refuse(-EINVAL);
    const bool cached = btu_ns_quorl_enabled(fi, ns);
    // The attribute starts as a marker; if it still has that value when a new entry is stored, 0
    // is written instead.
    u32 cur_cls = 0, attr = 0xFF00FF00u;
    const u32 v = trans_lookup(fi, t, ns, lbn, &cur_cls, &attr, nullptr, 0);
    if (cached) {
        FMM_ASSERT(cls != 0);
        if (cur_cls == 1 && cls != 1)
            FMM_ALERT(fi->dbg, "<1> %s:%d %d:%ld->%d unexpected attrbute situation %d->%d\n",
                      __func__, __LINE__, (int)ns, (long)lbn, (int)v, (int)cur_cls, (int)cls);
        if (!v) return refuse(0);
    }
    // Outside namespaces with this feature enabled the class passed in is ignored and the current
    // one stays.
    const bool cls_change = cached && cls != cur_cls;
    l4_entry *e = entry_of_value(t, v);
    if (e) {
        if (new_entry) *new_entry = 0;
        // Reaching the limit doesn't refuse the write: the state is raised, collection is forced
        // and the sequence goes on climbing. At mount none of this is done.
        if (!mount && e->seq >= (1u << usb_l4_max_seq)) {
            WRITE_ONCE(fi->usb_seq_hit_state, 1u);
            __atomic_fetch_add(&fi->usb_seq_hits, 1u, __ATOMIC_RELAXED);
            FMM_INFO(fi->dbg, "USB max seq hit for lbn %llu seq %u\n", (unsigned long long)lbn,
                     e->seq);
            // Only a forced collection goes on until the entry is merged.
            force_usb_gc(fi);
        }
        if (cls_change) {
            if (!e->base) {
                FMM_ALERT(fi->dbg, "<1> %s:%d %d:%ld->%d unexpected orig pbn situation %d->%d\n",
                          __func__, __LINE__, (int)ns, (long)lbn, (int)v, (int)cur_cls, (int)cls);
                return refuse(0);
            }
            // The mapping still refers to the same entry; only its class changes.
            trans_store(fi, t, ns, lbn, v, cls, attr, 1);
        }
    } else {
        spin_lock(&l->lock);
        if (list_empty(&l->free)) {
            // Every entry is in use: never hand one out twice; the caller
            // retries once the collector has freed some.
            spin_unlock(&l->lock);
            force_collection(fi);
            return refuse(-EAGAIN);
        }
        // Entries are taken at the head and given back at the tail, so a freed entry is reused
        // only after those already waiting.
        e = entry_of(l->free.next);
        list_del(&e->link);
        list_add_tail(&e->link, &l->used);
        const u32 inuse = ++l->inuse;
        l->n_alloc++;
        spin_unlock(&l->lock);
        // Queued after the unlock, from the count captured under the lock, because inuse may have
        // moved on by now.
        if (READ_ONCE(fi->running) && inuse >= l->gc_start) gc_enque_rq(fi, 1, 0, 0, 2);
        // The old map value becomes the base, so sectors not yet rewritten still resolve to the
        // old block. All of this must be in place before trans_store makes the entry reachable
        // through the map.
        e->lbn = lbn, e->ns = ns, e->seq = 0, e->refs = 0, e->base = v;
        sectors_clear(l, e);
        const u32 ref = TRANS_L4_REF(index_of(t, e));
        if (trans_store(fi, t, ns, lbn, ref, cls_change ? cls : cur_cls,
                        attr == 0xFF00FF00u ? 0 : attr, 1)) {
            // No room in the map for the reference: the entry goes back.
            e->lbn = 0, e->base = 0, e->ns = L4_NS_FREE;
            spin_lock(&l->lock);
            list_del(&e->link);
            list_add_tail(&e->link, &l->free);
            l->inuse--;
            spin_unlock(&l->lock);
            return refuse(-ENOMEM);
        }
        if (new_entry) *new_entry = 1;
    }
    // Moves the block from its old class to the new one in the key-range, per-class and
    // per-namespace counts. An old class of 0 was never counted, so there is nothing to take off.
    if (cls_change) {
        FMM_ASSERT(cls != 0);
        void *kr = btu_get_kr_handle_from_nsid(fi, ns);
        void *range = nullptr;
        if (kr && !key_range_lookup(kr, lbn, &range)) {
            key_range_attr_inc(fi, ns, range, cls);
            if (e->base) key_range_attr_dec(fi, ns, range, cur_cls);
        }
        if (cur_cls) {
            if (cur_cls < TRANS_CLASSES)
                __atomic_fetch_sub(&fi->valid_cls[cur_cls], 1ull, __ATOMIC_RELAXED);
            btu_ns_attr_fb_dec(fi, ns, cur_cls);
        }
        if (cls < TRANS_CLASSES) __atomic_fetch_add(&fi->valid_cls[cls], 1ull, __ATOMIC_RELAXED);
        btu_ns_attr_fb_inc(fi, ns, cls);
    }
    FMM_ASSERT((s32)e->refs >= 0 && (s32)e->seq >= 0);
    // The sequence counts opened writes, not finished ones. Two writers on a fresh entry get
    // sequence 1 and 2 with references at 1 and 2; when one finishes, references fall to 1 and the
    // sequence stays 2.
    const u32 refs = e->refs + 1, s = e->seq + 1;
    WRITE_ONCE(e->refs, refs);
    WRITE_ONCE(e->seq, s);
    if (base_pbn) *base_pbn = e->base;
    if (seq) *seq = s;
    if (ec) *ec = seg_ec(fi, e->base);
    return (int)refs;
}

// Closes a write opened by btu_trans_init_map_sector by recording where the sector landed. Returns
// 0 when recorded, or 1 when the mapping no longer matches, in which case nothing is changed, the
// reference count included.
int btu_trans_write_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 cls,
                               u32 sect_attr, u32 ec, u32 sector, u64 psn)
{
    trans_ctx *t = trans_of(fi);
    l4_table *l = &t->l4;
    FMM_ASSERT(l->count && psn < device_sectors(fi, l->spb) && sector < l->spb);
    if (trans_sparse(fi) && qtree_sparse_ns_check(ns)) return 1;
    u32 cur_cls = 0;
    const u32 v = trans_lookup(fi, t, ns, lbn, &cur_cls, nullptr, nullptr, 0);
    if (!v && t->sparse) {
        FMM_ALERT(fi->dbg,
                  "<1>%s:%d underlying pbn not found on (%d,%lld,%d) type %d; Old unit %d\n",
                  __func__, __LINE__, (int)ns, (long long)lbn, (int)sector, (int)cls, 0);
        FMM_ASSERT(v);
    }
    l4_entry *e = entry_of_value(t, v);
    // Base block and erase count together identify what the writer started from. If it opened on
    // block 40 at erase count 7 and that segment has since been erased and reused, the count reads
    // 8 and the stale write is turned away.
    if (!e || e->base != base_pbn || (base_pbn && seg_ec(fi, base_pbn) != ec)) return 1;
    const u64 old = psn_get(l, e, sector);
    // A replaced newer copy turns invalid, while the sector just mapped stops being counted
    // invalid. The copy in the base block isn't counted here; that block is counted as a whole
    // when the entry is invalidated.
    if (old) seg_inval_add(fi, psn_pbn(l, old), 1);
    seg_inval_add(fi, psn_pbn(l, psn), -1);
    psn_set(l, e, sector, psn);
    attr_set(l, e, sector, sect_attr);
    // A class change belongs to btu_trans_init_map_sector, which also moves the counts; by this
    // point the classes must agree.
    if (t->sparse && cur_cls != cls) {
        FMM_ALERT(fi->dbg,
                  cur_cls == 1
                      ? "%s:%d %s on (%d,%ld,%d)->%d l4 %d; seq %d ref %d attr old/new %d %d\n"
                      : "%s:%d ERR %s on (%d,%ld,%d)->%d l4 %d; seq %d ref %d attr old/new %d %d\n",
                  __func__, __LINE__,
                  cur_cls == 1 ? "invalid insert" : "unexpectedly changing attr", (int)ns,
                  (long)lbn, (int)sector, (int)base_pbn, (int)index_of(t, e), (int)e->seq,
                  (int)e->refs, (int)cur_cls, (int)cls);
        FMM_ASSERT(cur_cls == cls);
    }
    FMM_ASSERT(e->refs != 0);
    // Dropped only after the number is stored, because btu_trans_get_l4nodes passes over an entry
    // while it has references.
    WRITE_ONCE(e->refs, e->refs - 1);
    return 0;
}

// Returns the base block and puts the sector's current place in psn. The present flag tells a
// newer copy from one worked out from the base, and psn stays 0 if there is neither.
u32 btu_trans_read_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 sector, u64 *psn, u32 *seq,
                              u32 *cls, u32 *present)
{
    trans_ctx *t = trans_of(fi);
    l4_table *l = &t->l4;
    if (psn) *psn = 0;
    if (seq) *seq = 0;
    if (present) *present = 0;
    const u32 v = trans_lookup(fi, t, ns, lbn, cls, nullptr, nullptr, 0);
    l4_entry *e = entry_of_value(t, v);
    u64 p = 0;
    u32 base = v;
    if (e) {
        FMM_ASSERT(sector < l->spb);
        p = psn_get(l, e, sector);
        base = e->base;
        if (seq) *seq = e->seq;
    }
    if (present) *present = p != 0;
    // Shifting by the trailing zero count divides by the sector size, 9 bits for 512 bytes; this
    // needs the size to be a nonzero power of two.
    if (!p && base) p = wbl_sect_pbn_off(fi, base, sector) >> __builtin_ctz(fi->sec_size);
    if (psn) *psn = p;
    return base;
}

// Gives up an opened write, after the same staleness check as btu_trans_write_map_sector. Returns
// the references left, or -1 if the entry is no longer the one opened. The sequence number isn't
// taken back.
int btu_trans_map_sector_drop_ref(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 ec)
{
    trans_ctx *t = trans_of(fi);
    l4_entry *e = entry_of_value(t, trans_lookup(fi, t, ns, lbn, nullptr, nullptr, nullptr, 0));
    if (!e || e->base != base_pbn || (base_pbn && seg_ec(fi, base_pbn) != ec)) return -1;
    FMM_ASSERT(e->refs != 0);
    WRITE_ONCE(e->refs, e->refs - 1);
    return (int)e->refs;
}

void btu_init_map_seq(ftl_instance *fi, u32 ns, u64 lbn, u32 seq)
{
    trans_ctx *t = trans_of(fi);
    l4_entry *e = entry_of_value(t, trans_lookup(fi, t, ns, lbn, nullptr, nullptr, nullptr, 0));
    // The sequence is overwritten without regard to writers, so this is allowed only before the
    // instance runs, and the entry must exist already.
    FMM_ASSERT(e && !READ_ONCE(fi->running));
    e->seq = seq;
}

// Blocks until the sequence reported for the block is below the limit, asking for collection again
// on each round. It sleeps, so it must not be called with a spinlock held.
void btu_trans_wait_for_l4_seq_rollover(ftl_instance *fi, u32 ns, u64 lbn)
{
    for (;;) {
        u32 seq = 0;
        btu_get_map(fi, ns, lbn, nullptr, &seq, nullptr, nullptr, nullptr, nullptr, 0);
        if (seq < (1u << usb_l4_max_seq)) return;
        force_usb_gc(fi);
        schedule_timeout_uninterruptible(1); // 10 ms
    }
}

u32 btu_trans_read_sector_attr(ftl_instance *fi, u32 ns, u64 lbn, u32 sector)
{
    trans_ctx *t = trans_of(fi);
    l4_entry *e = entry_of_value(t, trans_lookup(fi, t, ns, lbn, nullptr, nullptr, nullptr, 0));
    // Zero is also the answer for a block without an entry or a sector out of range, so it doesn't
    // prove that an attribute was stored.
    if (!e || sector >= t->l4.spb) return 0;
    return attr_get(&t->l4, e, sector);
}

int btu_trans_is_sector_from_orig_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 sector)
{
    trans_ctx *t = trans_of(fi);
    l4_entry *e = entry_of_value(t, trans_lookup(fi, t, ns, lbn, nullptr, nullptr, nullptr, 0));
    // A plain value has no newer sectors, so every sector comes from the original block.
    if (!e) return 1;
    FMM_ASSERT(sector < t->l4.spb);
    return psn_get(&t->l4, e, sector) == 0;
}

// Resolves a map value to a block: the base for a reference, the value itself otherwise.
void btu_trans_get_orig_pbn(ftl_instance *fi, u32 value, u32 *out)
{
    l4_entry *e = entry_of_value(trans_of(fi), value);
    *out = e ? e->base : value;
}

// Lets a caller scan the table by index until -ENOENT. Returns 1 with the owner and the first
// block the test accepts, or 0 if the entry is free or no block matches.
int btu_trans_get_entry_from_usb_array(ftl_instance *fi, u32 idx, u32 *ns, u64 *lbn, u64 *block,
                                       l4_block_test_fn test, void *ctx)
{
    trans_ctx *t = trans_of(fi);
    l4_table *l = &t->l4;
    if (idx >= l->count) return -ENOENT;
    l4_entry *e = trans_l4_at(t, idx);
    // All three are needed to tell a free entry: one for lbn 0 without a base is still in use once
    // its sequence is above 0.
    if (!e->lbn && !e->base && !e->seq) return 0;
    FMM_ASSERT(e->ns != L4_NS_FREE);
    for (u32 s = 0; s < l->spb; s++) {
        u64 loc = psn_get(l, e, s);
        // A sector without a newer copy is looked for in the base: base 1000, sector 3 and 8 per
        // block give 8003, which divides back to block 1000.
        if (!loc) loc = (u64)e->base * l->spb + s;
        if (!loc) continue;
        if (test(fi, ctx, loc / l->spb, l->spb)) {
            *ns = e->ns, *lbn = e->lbn, *block = loc / l->spb;
            return 1;
        }
    }
    return 0;
}

// Hands up to max idle entries to the collector and parks them on the GC list. From there
// btu_trans_invalidate_entry frees them or btu_trans_add_back_to_ulist returns them. Unless
// forced, it acts only while use exceeds both max and gc_stop. Returns the number found, or
// -ENOENT.
int btu_trans_get_l4nodes(ftl_instance *fi, u32 *refs, u32 *nss, u64 *lbns, int max, int force)
{
    trans_ctx *t = trans_of(fi);
    l4_table *l = &t->l4;
    spin_lock(&l->lock);
    int n = 0;
    if ((force || (l->inuse > (u32)(max > 0 ? max : 0) && l->inuse > l->gc_stop)) && max > 0 &&
        l->inuse && !list_empty(&l->used)) {
        // Busy entries go back to the tail of this same list, so the loop is bounded by the count
        // at the start: three entries, all referenced, are each looked at once and the loop ends.
        for (u32 seen = 0, total = l->inuse; seen < total && n < max && !list_empty(&l->used);
             seen++) {
            l4_entry *e = entry_of(l->used.next);
            __builtin_prefetch(e->link.next);
            list_del(&e->link);
            if (READ_ONCE(e->refs)) {
                list_add_tail(&e->link, &l->used);
                l->n_gc_fail_ref++;
                continue;
            }
            list_add_tail(&e->link, &l->gc);
            // Nothing has been written through an entry with sequence 0, or it is already
            // detached; it moves to the GC list but isn't reported.
            if (!READ_ONCE(e->seq)) {
                l->n_gc_fail_seq++;
                continue;
            }
            refs[n] = TRANS_L4_REF(index_of(t, e));
            nss[n] = e->ns;
            lbns[n] = e->lbn;
            n++;
            l->n_gc++;
        }
    }
    spin_unlock(&l->lock);
    return n ? n : -ENOENT;
}

// Returns an entry the collector didn't merge to the in-use list. Despite its name, idx is a map
// reference as filled in by btu_trans_get_l4nodes.
void btu_trans_add_back_to_ulist(ftl_instance *fi, u32 idx)
{
    trans_ctx *t = trans_of(fi);
    l4_entry *e = trans_l4_at(t, TRANS_L4_IDX(idx));
    spin_lock(&t->l4.lock);
    // Sequence 0 means the entry was detached and may already be free; moving it would put a free
    // entry on the in-use list.
    if (READ_ONCE(e->seq)) {
        list_del(&e->link);
        list_add_tail(&e->link, &t->l4.used);
        t->l4.n_abu++;
    } else {
        t->l4.n_abu_seq++;
    }
    spin_unlock(&t->l4.lock);
}

// Counts as invalid what an old map value pointed to, and frees the entry if it was a reference.
// Newer sectors are always counted, a plain block or a base only with TRANS_WR_STATS.
void btu_trans_invalidate_entry(ftl_instance *fi, u32 value, u32 flags)
{
    if (!value) return;
    u32 raised = 0;
    if (!TRANS_IS_L4_REF(value)) {
        if (!(flags & TRANS_WR_STATS)) return;
        seg_inval_add(fi, value, 1);
        raised = value;
    } else {
        trans_ctx *t = trans_of(fi);
        l4_table *l = &t->l4;
        l4_entry *e = trans_l4_at(t, TRANS_L4_IDX(value));
        // trans_l4_detach must have run first; an entry with an open write must not be freed.
        FMM_ASSERT(!e->seq && !e->refs);
        for (u32 s = 0; s < l->spb; s++) {
            const u64 p = psn_get(l, e, s);
            if (!p) continue;
            seg_inval_add(fi, psn_pbn(l, p), 1);
            psn_set(l, e, s, 0);
        }
        if ((flags & TRANS_WR_STATS) && e->base) {
            seg_inval_add(fi, e->base, 1);
            raised = e->base;
        }
        // Wiped before it joins the free list, because once the lock is released another writer
        // may take the entry and fill it.
        e->lbn = 0, e->base = 0, e->ns = L4_NS_FREE;
        sectors_clear(l, e);
        spin_lock(&l->lock);
        list_del(&e->link);
        list_add_tail(&e->link, &l->free);
        l->inuse--;
        l->n_free++;
        spin_unlock(&l->lock);
    }
    // Only a whole block's segment is checked against blks_per_seg; segments of single sectors
    // count in sectors, so that bound doesn't apply to them.
    if (raised) {
        const u32 c = __atomic_load_n(&seg_of(fi, raised)->invalid_count, __ATOMIC_RELAXED);
        if (c > fi->blks_per_seg) {
            FMM_ERR(fi->dbg, "segment %d going beyond max inval %d > %d\n",
                    (int)(raised >> fi->seg_shift), (int)c, (int)fi->blks_per_seg);
            FMM_ASSERT(c <= fi->blks_per_seg);
        }
    }
}

u32 btu_trans_inuse_l4_count(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    spin_lock(&t->l4.lock);
    const u32 n = t->l4.inuse;
    spin_unlock(&t->l4.lock);
    return n;
}

// ---- "map_l4"
int trans_l4_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *fi = static_cast<ftl_instance *>(reg->data);
    trans_ctx *t = trans_of(fi);
    l4_table *l = &t->l4;
    down(&t->view_sem);
    if (*iter == 0) {
        spin_lock(&l->lock);
        // Copied under the lock so that the counters agree with one another, while the printing
        // happens after the spinlock is released.
        const l4_table s = *l;
        spin_unlock(&l->lock);
        seq_printf(m, "TOTAL L4: %u INUSE: %u GC start: %u GC stop: %u L4 Size: %u MAP Size: %u\n",
                   s.count, s.inuse, s.gc_start, s.gc_stop, s.entry_size, s.psn_width);
        seq_printf(
            m,
            "ALLOC: %llu FREE: %llu GC: %llu GC fail ::  ref: %llu seq: %llu abu: %llu "
            "abu_seq: %llu\nusb_max_seq_hits: %u usb_max_seq_state: %u\n",
            (unsigned long long)s.n_alloc, (unsigned long long)s.n_free, (unsigned long long)s.n_gc,
            (unsigned long long)s.n_gc_fail_ref, (unsigned long long)s.n_gc_fail_seq,
            (unsigned long long)s.n_abu, (unsigned long long)s.n_abu_seq,
            __atomic_load_n(&fi->usb_seq_hits, __ATOMIC_RELAXED), READ_ONCE(fi->usb_seq_hit_state));
        seq_printf(m, " SNo\t\t\tNS\t\tLBN\t\tPBN\tSEQNO\tREFCNT\tATTR\tSECTORS\n");
    }
    // Free entries print nothing: passed over inside the call.
    u64 k = *iter;
    bool shown = false;
    // Prints at most one entry per call and passes over at most 65536 slots, which bounds the time
    // view_sem is held.
    for (; k < l->count && k < *iter + 0x10000; k++) {
        l4_entry *e = trans_l4_at(t, (u32)k);
        // Read without the L4 lock, so the columns of a row may come from slightly different
        // moments.
        const u64 lbn = READ_ONCE(e->lbn);
        const u32 base = READ_ONCE(e->base), ns = READ_ONCE(e->ns);
        if (!lbn && !base) continue;
        u32 cls = 0;
        if (t->sparse && !qtree_sparse_ns_check(ns))
            trans_lookup(fi, t, ns, lbn, &cls, nullptr, nullptr, 0);
        seq_printf(m, "%8u\t%10u\t%10llu\t%10u\t%u\t%u\t%u\t", (u32)k, ns, (unsigned long long)lbn,
                   base, READ_ONCE(e->seq), READ_ONCE(e->refs), cls);
        for (u32 s = 0; s < l->spb; s++)
            seq_printf(m, "%llu ", (unsigned long long)psn_get(l, e, s));
        if (l->attr_bytes) {
            seq_printf(m, "\n%64s", " ");
            for (u32 s = 0; s < l->spb; s++)
                seq_printf(m, "%04x ", attr_get(l, e, s));
        }
        seq_printf(m, "\n");
        shown = true;
        break;
    }
    *iter = shown ? k : k >= l->count ? REG_ITER_END : k - 1;
    up(&t->view_sem);
    return 0;
}

// The written text is ignored: any write logs the length of the three lists, counted under one
// hold of the lock so that no entry is missed or counted twice while moving. Returning len accepts
// the whole write.
int trans_l4_write(ncxcommon::proc_reg *reg, u64, const char *, int len, u64 *)
{
    auto *fi = static_cast<ftl_instance *>(reg->data);
    trans_ctx *t = trans_of(fi);
    int nf = 0, nu = 0, ng = 0;
    spin_lock(&t->l4.lock);
    for (l4_link *p = t->l4.free.next; p != &t->l4.free; p = p->next)
        nf++;
    for (l4_link *p = t->l4.used.next; p != &t->l4.used; p = p->next)
        nu++;
    for (l4_link *p = t->l4.gc.next; p != &t->l4.gc; p = p->next)
        ng++;
    spin_unlock(&t->l4.lock);
    FMM_INFO(fi->dbg, "free_cnt:%d use_cnt:%d gc_cnt:%d\n", nf, nu, ng);
    return len;
}

} // namespace ncxv3
