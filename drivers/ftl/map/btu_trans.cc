// The translation context: bring-up, look-ups, map writes with their block
// accounting, the block locks, the pending-update bitmap, segment-free
// helpers and the map registers. The sector-level table is btu_trans_l4.cc.
#include "btu_trans.h"

#include <cstring>

#include "btu_dump.h"
#include "btu_report.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "plat/page_pool.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "tsr_malloc.h"

namespace ncxv3
{
using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

// btu_trans_init refuses a value outside 1 to 8 with -EINVAL before it allocates anything.
int num_init_thrs = 8;
u32 usb_l4_max_seq = 30;

namespace
{
#define BITMAP_CHUNK_MAX 0x4000000ull // bytes of the first chunk at most

// The sparse map's bucket lock this thread holds through
// btu_trans_lock_lbn, so that a look-up made under it does not take it
// again, and one made without it does.
struct held_lock {
    // Bucket numbers of two maps can coincide, so a lock is known by the map and the bucket
    // together.
    const void *map;
    u32 bucket;
};
// Per thread, so it is read and changed without a lock. Only the first nheld slots count, and they
// are in no particular order, since an unlock fills the gap with the last one.
thread_local held_lock held[8];
thread_local u32 nheld;

// Works by bucket, not by LBN: a thread that locked one LBN also holds the lock for any other LBN
// that falls in the same bucket.
bool holds(const qtree_sparse *m, u32 ns, u64 lbn)
{
    const u32 b = qtree_sparse_bucket_index(m, ns, lbn);
    for (u32 i = 0; i < nheld; i++)
        if (held[i].map == m && held[i].bucket == b) return true;
    return false;
}

u64 device_blocks(const ftl_instance *fi)
{
    // Widened before the multiplication, so a device with more blocks than 32 bits can count does
    // not wrap.
    return (u64)fi->total_segs * fi->blks_per_seg;
}

// Gives a bitmap of nbits zero bits in one or two chunks. On -ENOMEM the first chunk may already
// be there, so the caller still has to pass the bitmap to bits_free, directly or through
// trans_free or bits_put.
int bits_alloc(trans_bits *b, u64 nbits)
{
    memset(b, 0, sizeof(*b));
    b->nbits = nbits;
    // Rounds up to whole bytes: 8 bits take 1 byte, 9 bits take 2. An empty bitmap still gets one
    // byte, so chunk 0 exists whenever the allocation succeeds.
    const u64 bytes = nbits ? ((nbits - 1) >> 3) + 1 : 1;
    // A full first chunk covers 0x4000000 * 8 = 0x20000000 keys. trans_bitmap_locate must split
    // the keys at that same point, or a bit would land outside its chunk.
    b->bytes[0] = bytes > BITMAP_CHUNK_MAX ? BITMAP_CHUNK_MAX : bytes;
    b->bytes[1] = bytes - b->bytes[0];
    for (int i = 0; i < 2; i++) {
        if (!b->bytes[i]) continue;
        b->chunk[i] = static_cast<u8 *>(tsr_alloc_vmkp(b->bytes[i]));
        if (!b->chunk[i]) return -ENOMEM;
        // The pool's pages come zeroed: clearing them would make the whole
        // bitmap resident where only the keys written touch it.
        if (!plat_mempool_zero_filled) memset(b->chunk[i], 0, b->bytes[i]);
    }
    return 0;
}

void bits_free(trans_bits *b)
{
    for (int i = 0; i < 2; i++)
        if (b->chunk[i]) tsr_free_vmkp(b->chunk[i], b->bytes[i]);
    // With nbits back at 0, bit_byte answers null for every key and a second bits_free finds
    // nothing to free.
    memset(b, 0, sizeof(*b));
}

// Finds the byte and the mask of a key: key 13 is in byte 1 with mask 0x20. Null for a key past
// the end or a bitmap marked failed; the mask is then left unset, so callers test the pointer
// first.
u8 *bit_byte(trans_bits *b, u64 key, u8 *mask)
{
    if (key >= b->nbits || b->failed) return nullptr;
    u32 c;
    u64 bit;
    trans_bitmap_locate(key, &c, &bit);
    *mask = (u8)(1u << (bit & 7));
    return &b->chunk[c][bit >> 3];
}

// The bitmap of a namespace; null when it has none yet and `make` is off.
// It is made by btu_trans_bitmap_prepare, before any lock is taken: one
// still missing when a key is set (a namespace never set up) is not made
// under the caller's locks; the namespace gets the bitmap that reads every
// key pending.
trans_bits *bits_of(ftl_instance *fi, trans_ctx *t, u32 ns, bool make)
{
    // The radix tree has no per-namespace bitmaps, so all its namespaces share the context's own
    // one, as does namespace 0 of a sparse map.
    if (!t->ns_bits || ns == 0) return &t->bits;
    if (ns > QTREE_SPARSE_NS_MAX) return nullptr;
    // Pairs with the release stores that publish the pointer, so a reader that sees the bitmap
    // also sees its fields and chunks filled in.
    trans_bits *b = __atomic_load_n(&t->ns_bits[ns], __ATOMIC_ACQUIRE);
    if (b || !make) return b;
    spin_lock(&t->ns_bits_lock);
    // Checked again under the lock: btu_trans_bitmap_prepare may have published a real bitmap
    // since the load above, and that one must not be replaced.
    if (!(b = t->ns_bits[ns])) {
        b = &t->no_bits;
        __atomic_store_n(&t->ns_bits[ns], b, __ATOMIC_RELEASE);
    }
    spin_unlock(&t->ns_bits_lock);
    if (b == &t->no_bits) FMM_ERR(fi->dbg, "no bitmap for namespace %u\n", ns);
    return b;
}

void bits_put(trans_ctx *t, trans_bits *b)
{
    // no_bits is a member of the context and may stand in several namespace slots at once, so it
    // is never freed from here.
    if (!b || b == &t->no_bits) return;
    bits_free(b);
    kfree(b);
}

int sparse_ns_ok(ftl_instance *fi, u32 ns)
{
    // The radix tree does not key on the namespace, so any number passes there.
    return !trans_sparse(fi) || qtree_sparse_ns_check(ns) == 0;
}

// A key the map can hold.
bool key_ok(ftl_instance *fi, trans_ctx *t, u32 ns, u64 lbn)
{
    if (trans_sparse(fi)) return qtree_sparse_ns_check(ns) == 0;
    // max_key, not nlbn, is the limit, because the tree also holds the dump's map keys above the
    // last LBN.
    return lbn <= t->max_key;
}

void cls_add(ftl_instance *fi, u32 pbn, u32 cls, s32 n)
{
    if (cls >= TRANS_CLASSES) return;
    // A negative n works by wrap-around: -1 becomes 0xFFFFFFFF, and adding that takes one off. The
    // 64-bit total below needs the sign extended first, or it would grow by 4294967295 instead.
    __atomic_fetch_add(&seg_of(fi, pbn)->cls_blocks[cls], (u32)n, __ATOMIC_RELAXED);
    __atomic_fetch_add(&fi->valid_cls[cls], (u64)(s64)n, __ATOMIC_RELAXED);
}

// Moves the block counts for one entry going from old to nw, where 0 means unmapped. Going from
// block 100 in class 1 to block 200 in class 2 adds one to class 2 and takes one from class 1,
// each in its block's segment and in the totals, and takes one off the invalid count of 200's
// segment; valid_blocks stays. The invalid count of old's segment is not raised here:
// btu_trans_invalidate_lbn does that itself.
void trans_update_pbn_stats(ftl_instance *fi, u32 ns, u32 old, u32 nw, u32 old_cls, u32 new_cls)
{
    if (nw) {
        cls_add(fi, nw, new_cls, 1);
        btu_ns_attr_fb_inc(fi, ns, new_cls);
    }
    if (!old) {
        if (nw) seg_inval_add(fi, nw, -1);
        __atomic_fetch_add(&fi->valid_blocks, 1ull, __ATOMIC_RELAXED);
        btu_ns_valid_fb_inc(fi, ns);
        return;
    }
    cls_add(fi, old, old_cls, -1);
    btu_ns_attr_fb_dec(fi, ns, old_cls);
    // Only the class changed, as when btu_trans_update_map_attr passes the same block twice. The
    // block counts must not move.
    if (old == nw) return;
    if (nw) {
        seg_inval_add(fi, nw, -1);
    } else {
        __atomic_fetch_sub(&fi->valid_blocks, 1ull, __ATOMIC_RELAXED);
        btu_ns_valid_fb_dec(fi, ns);
    }
}

void trans_update_kr_stats(ftl_instance *fi, u32 ns, u64 lbn, u32 old, u32 old_cls, u32 new_cls)
{
    void *kr = btu_get_kr_handle_from_nsid(fi, ns);
    void *range = nullptr;
    // A nonzero answer means the LBN lies in no key range, so there is nothing to count.
    if (!kr || key_range_lookup(kr, lbn, &range)) return;
    key_range_attr_inc(fi, ns, range, new_cls);
    // An entry that was unmapped was never counted in its range, so there is no old class to take
    // off.
    if (old) key_range_attr_dec(fi, ns, range, old_cls);
}

int show_lbn_bitmap(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_map(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_map_bin(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);

struct reg_desc {
    const char *name;
    ncxcommon::reg_seq_show_fn show;
};
} // namespace

bool trans_sparse(const ftl_instance *fi)
{
    // Read from the feature flags rather than from the context, so btu_trans_init can ask before
    // the map exists.
    return (fi->feature_flags & FTL_FEAT_SPARSE) != 0;
}

trans_ctx *trans_of(ftl_instance *fi)
{
    auto *t = static_cast<trans_ctx *>(fi->mod[FTL_MOD_TRANS]);
    // Callers need a context that is up. Functions that may run without one, such as
    // btu_fmap_mem_usage and btu_trans_max_nodes, read the slot themselves and test it.
    FMM_ASSERT(t);
    return t;
}

void trans_bitmap_locate(u64 key, u32 *chunk, u64 *bit)
{
    *chunk = key >= TRANS_BITMAP_SPLIT;
    *bit = *chunk ? key - TRANS_BITMAP_SPLIT : key;
}

void seg_inval_add(ftl_instance *fi, u32 pbn, s32 n)
{
    // Atomic because this runs without the segment's lock; a negative n subtracts by wrap-around.
    __atomic_fetch_add(&seg_of(fi, pbn)->invalid_count, (u32)n, __ATOMIC_RELAXED);
}

u32 trans_lookup(ftl_instance *fi, trans_ctx *t, u32 ns, u64 lbn, u32 *cls, u32 *attr, u32 *hit,
                 int bump)
{
    // A namespace or key the map cannot hold leaves these at zero, so it reads as unmapped rather
    // than as an error. The radix tree fills in only the value and the attribute; class and hit
    // stay 0 for it.
    u32 v = 0, c = 0, a = 0, h = 0;
    if (t->sparse) {
        if (qtree_sparse_ns_check(ns) == 0) {
            // A compaction frees nodes a walk may stand in: look up under
            // the bucket's lock unless this thread already holds it.
            const bool mine = holds(t->sparse, ns, lbn);
            // Taking the bucket lock a second time on the same thread would wait for itself, hence
            // the test against the locks btu_trans_lock_lbn recorded.
            if (!mine) qtree_sparse_lock(t->sparse, ns, lbn);
            qtree_sparse_lookup_unlocked(t->sparse, ns, lbn, &v, &c, &a, &h, bump);
            if (!mine) qtree_sparse_unlock(t->sparse, ns, lbn);
        }
    } else if (lbn <= t->max_key) {
        qtree_lookup_unlocked(t->tree, (u32)lbn, &v, &a);
    }
    (void)fi;
    if (cls) *cls = c;
    if (attr) *attr = a;
    if (hit) *hit = h;
    return v;
}

int trans_store(ftl_instance *fi, trans_ctx *t, u32 ns, u64 lbn, u32 value, u32 cls, u32 attr,
                u32 hit)
{
    if (!key_ok(fi, t, ns, lbn)) return -EINVAL;
    if (t->sparse) return qtree_sparse_modify(t->sparse, ns, lbn, value, cls, attr, hit);
    // The tree has no place for a class or a hit, so both are dropped here. The key fits 32 bits
    // because key_ok has held it to max_key.
    qtree_modify(t->tree, (u32)lbn, value, attr);
    return 0;
}

// ---- bring-up and tear-down
namespace
{
// The order is shared with reg_at and with the index tests in btu_trans_init, which size the
// registers and treat entry 3 as the L4 one. A new entry has to be placed in all three.
const reg_desc regs[4] = {
    {"lbn_bitmap", show_lbn_bitmap},
    {"map", show_map},
    {"map.bin", show_map_bin},
    {"map_l4", trans_l4_show},
};

ncxcommon::proc_reg *reg_at(trans_ctx *t, u32 i)
{
    ncxcommon::proc_reg *r[4] = {&t->reg_bitmap, &t->reg_map, &t->reg_map_bin, &t->reg_l4};
    return r[i];
}

// Also undoes a bring-up that stopped half way: the context starts zeroed, so a part never reached
// is a null pointer or a zero count.
void trans_free(ftl_instance *, trans_ctx *t)
{
    // Registers go first, as their show functions walk the map and the bitmap freed below. regs_up
    // counts those that came up, and they are taken down last to first.
    for (u32 i = t->regs_up; i-- > 0;)
        ncxcommon::cleanup_some_registers2(reg_at(t, i), 1);
    btu_paging_free(t);
    if (t->sparse) {
        // The cursors belong to the map and are reset through it, so this has to come before the
        // map itself goes.
        qtree_sparse_cursor_reset(t->sparse, &t->map_view.cur);
        qtree_sparse_cursor_reset(t->sparse, &t->bin_view.cur);
        qtree_sparse_deinit(t->sparse);
    }
    if (t->tree) qtree_deinit(t->tree);
    trans_l4_deinit(t);
    if (t->ns_bits) {
        // Slot 0 stays null, since namespace 0 uses the context's own bitmap; bits_put accepts
        // null.
        for (u32 i = 0; i <= QTREE_SPARSE_NS_MAX; i++)
            bits_put(t, t->ns_bits[i]);
        kfree(t->ns_bits);
    }
    bits_free(&t->bits);
    kfree(t);
}
} // namespace

// Builds in order of need: the bitmaps and the L4 table, then the map, then paging, which fills
// the map from its stored nodes, and last the registers that expose it all. On an error everything
// built so far is released and the module slot is left null.
int btu_trans_init(ftl_instance *fi, ndm_zone_params *)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_TRANS]);
    if (num_init_thrs < 1 || num_init_thrs > 8) {
        FMM_ERR(fi->dbg,
                "Requested number of threads = %d, to create during init time falls out of "
                "range.\n",
                num_init_thrs);
        return -EINVAL;
    }
    // A zero block size gives zero LBNs and is refused below. That check also keeps the nlbn - 1
    // and dev_blocks - 1 further down from wrapping.
    const u64 nlbn = fi->blk_size ? fi->lsize / fi->blk_size : 0;
    const u64 dev_blocks = device_blocks(fi);
    if (!nlbn || !dev_blocks) return -EINVAL;
    auto *t = static_cast<trans_ctx *>(kzalloc(sizeof(trans_ctx), GFP_KERNEL));
    if (!t) return -ENOMEM;
    t->nlbn = nlbn;
    sema_init(&t->view_sem, 1);
    spin_lock_init(&t->ns_bits_lock);
    // no_bits has no chunks at all. The failed mark makes bit_byte answer null for each key, so
    // every key reads pending, and setting or clearing one does nothing.
    t->no_bits.nbits = nlbn;
    t->no_bits.failed = 1;
    // A position of all ones means the view has shown nothing yet, so view_seek starts from the
    // beginning.
    t->map_view.pos = t->bin_view.pos = ~0ull;
    const bool sparse = trans_sparse(fi);
    // The radix tree's keys go past nLBN (the dump's map keys): every key
    // of the map gets its bit.
    const u64 max_key = sparse ? nlbn - 1 : nlbn + ((nlbn - 2) >> 10);
    // One bit more than the highest key, as keys start at 0. With 2050 LBNs on the tree, max_key
    // is 2050 + (2048 >> 10) = 2052 and the bitmap has 2053 bits.
    int rc = bits_alloc(&t->bits, max_key + 1);
    if (!rc && sparse) {
        t->ns_bits = static_cast<trans_bits **>(
            kzalloc((QTREE_SPARSE_NS_MAX + 1) * sizeof(trans_bits *), GFP_KERNEL));
        if (!t->ns_bits) rc = -ENOMEM;
    }
    if (!rc) rc = trans_l4_init(fi, t);
    if (rc) {
        // The module slot is not set yet, so the context is freed directly instead of through the
        // fail label.
        trans_free(fi, t);
        return rc;
    }
    WRITE_ONCE(fi->usb_seq_hit_state, 0u);
    // Published before the map is built, because the paging calls below are handed only the
    // instance.
    fi->mod[FTL_MOD_TRANS] = t;
    snprintf(t->name, sizeof(t->name), "ncx_fnd%s", fi->name);
    if (sparse) {
        // Both limits are the highest valid number, not a count, hence the - 1 on each.
        t->sparse = qtree_sparse_init(nlbn - 1, (u32)(dev_blocks - 1), 0, t->name);
        if (!t->sparse) rc = -EINVAL;
    } else if (max_key > 0xFFFFFFFFull) {
        // Tree keys are 32 bits wide; a larger map would have its keys cut short by the casts to
        // u32.
        rc = -EINVAL;
    } else {
        t->max_key = (u32)max_key;
        rc = qtree_init(&t->tree, (u32)max_key, (u32)(dev_blocks - 1), 0,
                        ftl_dattr_type(fi->feature_flags), (u32)nlbn);
    }
    if (rc) {
        FMM_ERR(fi->dbg, "Unable to initialize the qtree %d\n", rc);
        goto fail;
    }
    if ((rc = btu_paging_init(fi))) goto fail;
    rc = btu_paging_read_map_nodes(fi, 0);
    FMM_INFO(fi->dbg, "paging: read map nodes done: ret=%d\n", rc);
    // -ENOENT and -EIO do not stop bring-up: the instance comes up with whatever the read left in
    // the map. Any other error does.
    if (rc && rc != -ENOENT && rc != -EIO) goto fail;
    // Comes after the stored nodes have been read in.
    if (t->tree && (rc = qtree_alloc_all_nodes(t->tree))) goto fail;
    // An instance without a debug feature (built by hand) has no registers.
    for (u32 i = 0; i < 4 && fi->dbg; i++) {
        // Without L4 entries there is nothing to show, so the register is left out. It is the last
        // one, so stopping here skips no other.
        if (i == 3 && !t->l4.count) break;
        ncxcommon::proc_reg *r = reg_at(t, i);
        rc = ncxcommon::init_reg_single2(0, r, regs[i].name, 0, 0x101, fi->dbg, fi);
        if (rc) {
            FMM_ERR(fi->dbg,
                    i == 3 ? "failed to init map l4 proc %d\n" : "failed to init map proc %d\n",
                    rc);
            goto fail;
        }
        r->seq_show = regs[i].show;
        // The number of positions each register walks: keys for the bitmap, entries for the L4
        // table, LBNs for the tree views. The sparse map view shows one mapped entry per position
        // and is sized by the device's blocks.
        r->items = (int)(i == 0   ? t->bits.nbits
                         : i == 1 ? (sparse ? dev_blocks : nlbn)
                         : i == 2 ? nlbn
                                  : t->l4.count);
        if (i == 3) r->seq_write = trans_l4_write;
        // Raised only once the register is up, so trans_free never cleans up one whose init
        // failed.
        t->regs_up = i + 1;
    }
    return 0;
fail:
    fi->mod[FTL_MOD_TRANS] = nullptr;
    trans_free(fi, t);
    return rc ? rc : -EINVAL;
}

void btu_trans_deinit(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    trans_free(fi, t);
    // Cleared last: the show functions go through trans_of, which asserts on an empty slot, so the
    // registers have to be gone first.
    fi->mod[FTL_MOD_TRANS] = nullptr;
}

// ---- look-ups
u32 btu_trans_read_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *l4_seq, u32 *l4_refs,
                           void **l4_handle, u32 *cls, u32 *tree_word, u32 sparse_flags, u32)
{
    // Reads an entry and follows it to a block. An entry that refers to the L4 table returns that
    // L4 entry's base block, with its seq, refs and handle; a plain one returns its own value and
    // leaves those at 0 and null. raw gets the entry as stored, before this step. No lock is taken
    // here for the L4 fields, so a caller that needs them to agree holds the LBN's lock, as
    // btu_get_map does.
    trans_ctx *t = trans_of(fi);
    if (l4_seq) *l4_seq = 0;
    if (l4_refs) *l4_refs = 0;
    if (l4_handle) *l4_handle = nullptr;
    u32 v = trans_lookup(fi, t, ns, lbn, cls, tree_word, nullptr, (int)(sparse_flags & 1));
    if (raw) *raw = v;
    if (TRANS_IS_L4_REF(v)) {
        l4_entry *e = trans_l4_at(t, TRANS_L4_IDX(v));
        if (l4_seq) *l4_seq = READ_ONCE(e->seq);
        if (l4_refs) *l4_refs = READ_ONCE(e->refs);
        if (l4_handle) *l4_handle = e;
        v = READ_ONCE(e->base);
    }
    return v;
}

u32 btu_get_map(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *l4_seq, u32 *l4_refs,
                void **l4_handle, u32 *cls, u32 *tree_word, u32 sparse_flags)
{
    // Held across both the entry and the L4 fields, so they belong to the same mapping. The answer
    // may be out of date as soon as the lock is dropped.
    btu_trans_lock_lbn(fi, ns, lbn);
    const u32 p = btu_trans_read_map_pbn(fi, ns, lbn, nullptr, l4_seq, l4_refs, l4_handle, cls,
                                         tree_word, sparse_flags, 0);
    btu_trans_unlock_lbn(fi, ns, lbn);
    if (pbn) *pbn = p;
    return p;
}

u32 btu_get_map_stats(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *l4_seq, u32 *l4_refs,
                      u32 *raw, u32 *cls, u32 *attr, u32 *hit)
{
    trans_ctx *t = trans_of(fi);
    btu_trans_lock_lbn(fi, ns, lbn);
    const u32 p =
        btu_trans_read_map_pbn(fi, ns, lbn, raw, l4_seq, l4_refs, nullptr, cls, attr, 0, 0);
    // btu_trans_read_map_pbn does not hand out the hit, so it takes a second look-up. Both run
    // under the one lock and so describe the same entry.
    if (hit) trans_lookup(fi, t, ns, lbn, nullptr, nullptr, hit, 0);
    btu_trans_unlock_lbn(fi, ns, lbn);
    if (pbn) *pbn = p;
    return p;
}

void btu_trans_get_entry(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *attr, u32 *cls)
{
    // Gives the stored word without following an L4 reference; the caller has to test for one.
    const u32 v = trans_lookup(fi, trans_of(fi), ns, lbn, cls, attr, nullptr, 0);
    if (raw) *raw = v;
}

int btu_trans_lbn_get_next(ftl_instance *fi, qtree_sparse_cursor *c, u32 *ns, u64 *lbn, u32 *pbn,
                           u32 *cls)
{
    trans_ctx *t = trans_of(fi);
    // Only the sparse map can be walked by cursor; tree users go key by key.
    if (!t->sparse) return -ENODATA;
    return qtree_sparse_get_next(t->sparse, c, ns, lbn, pbn, cls, nullptr, nullptr);
}

// ---- changes
int btu_trans_write_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags, u32 cls,
                            u32 attr)
{
    trans_ctx *t = trans_of(fi);
    // The map must not change while a dump is writing it out.
    FMM_ASSERT(READ_ONCE(t->dump_state) != TRANS_DUMP_WRITING);
    if (!key_ok(fi, t, ns, lbn)) return -EINVAL;
    u32 old = 0, old_cls = 0;
    // Compares the whole word, so the look-up is skipped only when this is the sole flag. Without
    // it old and old_cls stay 0, and the entry is treated as unmapped before.
    if (flags != TRANS_WR_NO_LOOKUP) {
        old = trans_lookup(fi, t, ns, lbn, &old_cls, nullptr, nullptr, 0);
        if (TRANS_IS_L4_REF(old)) {
            l4_entry *e = trans_l4_at(t, TRANS_L4_IDX(old));
            // The entry is about to stop referring to the L4 table, so it is detached first. The
            // base block read next is the one the statistics count as replaced; the detach has to
            // leave it in place.
            trans_l4_detach(fi, t, e);
            old = e->base;
        }
    }
    int rc;
    // Class 0 means no class given: the entry keeps the one it had and its hit restarts at 0. With
    // a class given, it is stored with a hit of 1.
    if (cls == 0) {
        rc = trans_store(fi, t, ns, lbn, pbn, old_cls, attr, 0);
    } else {
        rc = trans_store(fi, t, ns, lbn, pbn, cls, attr, 1);
        if (!rc && (flags & TRANS_WR_STATS) && cls != old_cls)
            trans_update_kr_stats(fi, ns, lbn, old, old_cls, cls);
    }
    // Counters move only after the store has succeeded, so a failed write leaves them matching the
    // map.
    if (rc) return rc;
    if (flags & TRANS_WR_STATS)
        trans_update_pbn_stats(fi, ns, old, pbn, old_cls, cls ? cls : old_cls);
    return 0;
}

void btu_trans_update_map_attr(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 cls)
{
    trans_ctx *t = trans_of(fi);
    // Classes exist only in the sparse map, so calling this on a tree instance is a caller's
    // error.
    FMM_ASSERT(t->sparse && pbn < device_blocks(fi));
    if (!sparse_ns_ok(fi, ns)) return;
    u32 cur_cls = 0, attr = 0;
    const u32 raw = trans_lookup(fi, t, ns, lbn, &cur_cls, &attr, nullptr, 0);
    const u32 cur = TRANS_IS_L4_REF(raw) ? trans_l4_at(t, TRANS_L4_IDX(raw))->base : raw;
    // The caller names the block it believes is mapped, and a mismatch stops here. The value 2 is
    // accepted whatever the entry holds.
    FMM_ASSERT(pbn == 2 || pbn == cur);
    FMM_ASSERT(!(btu_ns_quorl_enabled(fi, ns) && cls == 0));
    if (cur_cls == cls) {
        FMM_INFO(fi->dbg, "%s:%d %d:%lld->%d (%x) attr %d->%d\n", "trans_update_attr", 590, (int)ns,
                 (long long)lbn, (int)cur, raw, (int)cur_cls, (int)cls);
        return;
    }
    u32 hit = 0;
    // A store replaces the whole entry, so the hit is fetched to be written back unchanged.
    trans_lookup(fi, t, ns, lbn, nullptr, nullptr, &hit, 0);
    // Stores raw and not cur: writing the resolved block would drop the entry's reference to the
    // L4 table.
    if (trans_store(fi, t, ns, lbn, raw, cls, attr, hit)) return;
    trans_update_kr_stats(fi, ns, lbn, cur, cur_cls, cls);
    trans_update_pbn_stats(fi, ns, cur, cur, cur_cls, cls);
}

// Unmaps the LBN only if it still maps to pbn, and returns 1 if it did so. If LBN 7 maps to 500, a
// call with 500 clears it; if a write has since moved it to 600, the call leaves the new mapping
// alone and returns 0.
int btu_trans_invalidate_lbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags)
{
    if (!sparse_ns_ok(fi, ns)) return 0;
    int done = 0;
    btu_trans_lock_lbn(fi, ns, lbn);
    u32 seq = 0;
    const u32 cur = btu_trans_read_map_pbn(fi, ns, lbn, nullptr, &seq, nullptr, nullptr, nullptr,
                                           nullptr, 0, 0);
    // The test for zero keeps pbn 0 from matching an unmapped entry. An entry whose L4 seq is not
    // 0 is left as it is.
    if (cur && cur == pbn && seq == 0) {
        // Runs under the lock taken above; the look-up inside finds it recorded and does not take
        // it again. Passing class 0 keeps the entry's class.
        btu_trans_write_map_pbn(fi, ns, lbn, 0, flags, 0, 0);
        // trans_update_pbn_stats takes the block out of the class and valid counts but leaves its
        // segment's invalid count to this line.
        if (flags & TRANS_WR_STATS) seg_inval_add(fi, pbn, 1);
        done = 1;
    }
    btu_trans_unlock_lbn(fi, ns, lbn);
    return done;
}

int btu_trans_delete_one_lbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags)
{
    const int done = btu_trans_invalidate_lbn(fi, ns, lbn, pbn, flags);
    // Recorded only when this call did the unmapping, so a call that lost to a newer write adds
    // nothing.
    if (done) btu_virt_rmap_add(fi, pbn, ns, lbn);
    return done;
}

u64 btu_fmap_mem_usage(ftl_instance *fi)
{
    auto *t = static_cast<trans_ctx *>(fi->mod[FTL_MOD_TRANS]);
    if (!t) return 0;
    return t->sparse ? qtree_sparse_mem_usage(t->sparse) : t->tree ? qtree_mem_usage(t->tree) : 0;
}

// ---- pending-update bitmap
int btu_trans_bitmap_prepare(ftl_instance *fi, u32 ns)
{
    trans_ctx *t = trans_of(fi);
    // These use the context's own bitmap, which btu_trans_init has already made.
    if (!t->ns_bits || ns == 0) return 0;
    if (ns > QTREE_SPARSE_NS_MAX) return -EINVAL;
    if (__atomic_load_n(&t->ns_bits[ns], __ATOMIC_ACQUIRE)) return 0;
    // Made with no lock held; of two racing callers the first one's stays.
    auto *b = static_cast<trans_bits *>(kzalloc(sizeof(trans_bits), GFP_ATOMIC));
    if (b && bits_alloc(b, t->nlbn)) {
        // bits_alloc may have failed on its second chunk, so the first is freed together with the
        // descriptor.
        bits_put(t, b);
        b = nullptr;
    }
    if (!b) FMM_ERR(fi->dbg, "no bitmap for namespace %u\n", ns);
    spin_lock(&t->ns_bits_lock);
    if (!t->ns_bits[ns]) {
        // After a failed allocation the slot gets no_bits, so the namespace's keys read pending
        // instead of clear.
        __atomic_store_n(&t->ns_bits[ns], b ? b : &t->no_bits, __ATOMIC_RELEASE);
        // The slot owns the bitmap now. If another caller was first, b is kept and the bits_put
        // below frees it, outside the lock.
        b = nullptr;
    }
    spin_unlock(&t->ns_bits_lock);
    bits_put(t, b);
    return t->ns_bits[ns] == &t->no_bits ? -ENOMEM : 0;
}

int btu_trans_bitmap_is_lbn_set(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_ctx *t = trans_of(fi);
    trans_bits *b = bits_of(fi, t, ns, false);
    // No bitmap means no key of this namespace was ever set, so nothing is pending.
    if (!b) return 0;
    u8 mask;
    const u8 *p = bit_byte(b, lbn, &mask);
    // A key the bitmap cannot hold reads pending: never taken as written.
    if (!p) return -1;
    return (__atomic_load_n(p, __ATOMIC_RELAXED) & mask) ? -1 : 0;
}

void btu_trans_bitmap_set_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_ctx *t = trans_of(fi);
    trans_bits *b = bits_of(fi, t, ns, true);
    u8 mask;
    // Eight keys share a byte, so the bit is set atomically; a plain read and write could lose a
    // neighbour's change made at the same time.
    if (u8 *p = b ? bit_byte(b, lbn, &mask) : nullptr) __atomic_fetch_or(p, mask, __ATOMIC_RELAXED);
}

void btu_trans_bitmap_unset_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_ctx *t = trans_of(fi);
    // Looks without making one: a namespace with no bitmap has no bit to clear.
    trans_bits *b = bits_of(fi, t, ns, false);
    u8 mask;
    if (u8 *p = b ? bit_byte(b, lbn, &mask) : nullptr)
        __atomic_fetch_and(p, (u8)~mask, __ATOMIC_RELAXED);
}

// ---- block locks
void btu_trans_lock_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_ctx *t = trans_of(fi);
    if (t->sparse) {
        // A namespace the map refuses takes no lock. btu_trans_unlock_lbn makes the same test, so
        // the pair stays balanced.
        if (qtree_sparse_ns_check(ns)) return;
        qtree_sparse_lock(t->sparse, ns, lbn);
        // A thread can hold at most eight recorded locks at a time; a ninth would write past the
        // array.
        FMM_ASSERT(nheld < 8);
        // Recorded after the lock is taken, so holds never reports a lock the thread is still
        // waiting for.
        held[nheld++] = held_lock{t->sparse, qtree_sparse_bucket_index(t->sparse, ns, lbn)};
    } else if (lbn <= t->max_key) {
        qtree_lock(t->tree, (u32)lbn);
    }
}

void btu_trans_unlock_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_ctx *t = trans_of(fi);
    if (t->sparse) {
        if (qtree_sparse_ns_check(ns)) return;
        const u32 b = qtree_sparse_bucket_index(t->sparse, ns, lbn);
        for (u32 i = nheld; i-- > 0;)
            if (held[i].map == t->sparse && held[i].bucket == b) {
                // The last record fills the gap: releasing A from A, B, C leaves C, B. Locks may
                // therefore be released in any order.
                held[i] = held[--nheld];
                break;
            }
        qtree_sparse_unlock(t->sparse, ns, lbn);
    } else if (lbn <= t->max_key) {
        qtree_unlock(t->tree, (u32)lbn);
    }
}

// ---- dump state, nodes
void btu_trans_map_dump_set_state(ftl_instance *fi, u32 state)
{
    // Once this is TRANS_DUMP_WRITING, btu_trans_write_map_pbn asserts, so map writers have to be
    // stopped before it is set.
    WRITE_ONCE(trans_of(fi)->dump_state, (u8)state);
}
u32 btu_trans_map_dump_read_state(ftl_instance *fi)
{
    return READ_ONCE(trans_of(fi)->dump_state);
}

// The sparse map has no nodes to page: none.
void btu_trans_max_nodes(ftl_instance *fi, u32 *l1_nodes, u32 *l0_nodes)
{
    auto *t = static_cast<trans_ctx *>(fi->mod[FTL_MOD_TRANS]);
    *l1_nodes = *l0_nodes = 0;
    // Without a context or a tree both counts stay at the zeros set above.
    if (t && t->tree) qtree_max_nodes(t->tree, l1_nodes, l0_nodes);
}
u32 btu_trans_node_size(ftl_instance *)
{
    return QTREE_NODE_SIZE;
}
u64 btu_trans_get_l4size(ftl_instance *fi)
{
    // With 4096-byte blocks this is 4096 << 18, or 1 GiB. The cast comes first because blocks of
    // 16 KiB would already overflow 32 bits.
    return fi->mod[FTL_MOD_TRANS] ? (u64)fi->blk_size << 18 : 0;
}

// ---- registers
namespace
{
ftl_instance *reg_fi(ncxcommon::proc_reg *reg)
{
    return static_cast<ftl_instance *>(reg->data);
}

// Positions with nothing to print are passed over inside one call (at
// most SCAN_STEP of them), so a mostly empty view costs no call per key.
#define SCAN_STEP 0x10000ull

// Prints one set key per call and leaves the iterator on it; the next call starts one further. If
// a whole step has no set bit, the iterator is left on the step's last key: from 0 it goes to
// 0xFFFF and the next call begins at 0x10000.
int show_lbn_bitmap(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    trans_ctx *t = trans_of(fi);
    if (*iter == 0) {
        seq_printf(m, "collisions in metalog buffer: %u\n",
                   __atomic_load_n(&fi->repeat_updates, __ATOMIC_RELAXED));
        seq_printf(m, "metalog buffer lookup(Hit/Miss): %u %u\n", READ_ONCE(t->rmap_hits),
                   READ_ONCE(t->rmap_misses));
    }
    // Covers the context's own bitmap only, not those made for single namespaces.
    const u64 end = t->bits.nbits, stop = *iter + SCAN_STEP < end ? *iter + SCAN_STEP : end;
    for (u64 k = *iter; k < stop; k++) {
        u8 mask;
        const u8 *p = bit_byte(&t->bits, k, &mask);
        if (p && (__atomic_load_n(p, __ATOMIC_RELAXED) & mask)) {
            seq_printf(m, "%u\n", (u32)k);
            *iter = k;
            return 0;
        }
    }
    *iter = stop >= end ? REG_ITER_END : stop - 1;
    return 0;
}

// Brings the view to position `pos`: the entry shown there again, the next
// one, or a walk from the start for any other position.
bool view_seek(trans_ctx *t, trans_view *v, u64 pos)
{
    // The same position asked for again is answered from the saved entry, without moving the
    // cursor, which already stands past it.
    if (v->pos != ~0ull && pos == v->pos) return !v->at_end;
    if (v->pos == ~0ull || pos != v->pos + 1) {
        qtree_sparse_cursor_reset(t->sparse, &v->cur);
        v->at_end = 0;
        // Reads and drops the entries before pos; the read further down then fetches pos itself.
        // For position 3 this loop consumes entries 0, 1 and 2.
        for (u64 i = 0; i < pos && !v->at_end; i++)
            v->at_end = qtree_sparse_get_next(t->sparse, &v->cur, &v->ns, &v->lbn, &v->value,
                                              &v->cls, &v->attr, &v->hit) != 0;
        if (v->at_end) {
            v->pos = pos;
            return false;
        }
    }
    v->pos = pos;
    // Skipped when the walk has already ended, so positions past the end keep answering false
    // instead of starting over.
    if (!v->at_end)
        v->at_end = qtree_sparse_get_next(t->sparse, &v->cur, &v->ns, &v->lbn, &v->value, &v->cls,
                                          &v->attr, &v->hit) != 0;
    if (v->at_end) qtree_sparse_cursor_reset(t->sparse, &v->cur);
    return !v->at_end;
}

// A sparse view: one entry per position, the end ends the walk. Readers
// of the instance's views take turns, so no view moves another's cursor.
template <class F> int sparse_view(ftl_instance *fi, trans_view *v, u64 *iter, F print)
{
    trans_ctx *t = trans_of(fi);
    // Held through the print as well, since the print reads the view's saved entry, which another
    // reader's seek would overwrite.
    down(&t->view_sem);
    // A read from the start forgets the saved entry, which may have changed since an earlier read
    // of the register.
    if (*iter == 0) v->pos = ~0ull;
    const bool ok = view_seek(t, v, *iter);
    if (ok) print(*v);
    up(&t->view_sem);
    if (!ok) *iter = REG_ITER_END;
    return 0;
}

bool has_dattr(const ftl_instance *fi)
{
    return (fi->feature_flags & (FTL_FEAT_DATTR1 | FTL_FEAT_DATTR2)) != 0;
}

int show_map(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    trans_ctx *t = trans_of(fi);
    if (t->sparse)
        return sparse_view(fi, &t->map_view, iter, [&](const trans_view &v) {
            if (has_dattr(fi))
                seq_printf(m, "ns %u lbn %llu pbn %u attr %x data-attr 0x%x hit %d\n", v.ns,
                           (unsigned long long)v.lbn, v.value, v.cls, v.attr, (int)v.hit);
            else
                seq_printf(m, "ns %u lbn %llu pbn %u attr %x hit %d\n", v.ns,
                           (unsigned long long)v.lbn, v.value, v.cls, (int)v.hit);
        });
    // The tree view shows one mapped key per call and passes over unmapped ones, up to SCAN_STEP
    // keys at a time.
    const u64 end = (u64)reg->items, stop = *iter + SCAN_STEP < end ? *iter + SCAN_STEP : end;
    for (u64 k = *iter; k < stop; k++) {
        u32 v = 0, a = 0;
        qtree_lookup_unlocked(t->tree, (u32)k, &v, &a);
        if (!v) continue;
        if (t->tree->attr_type)
            seq_printf(m, "%u %u 0x%x\n", (u32)k, v, a);
        else
            seq_printf(m, "%u %u\n", (u32)k, v);
        *iter = k;
        return 0;
    }
    *iter = stop >= end ? REG_ITER_END : stop - 1;
    return 0;
}

// At up to 8 bytes a key, one call writes at most 512 bytes of tree records.
#define BIN_RUN 64ull

// Writes the low bytes of v, lowest first, whatever the host's byte order: 0x0102 in 4 bytes gives
// 02 01 00 00.
void put_le(seq_file *m, u64 v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        seq_putc(m, (char)(u8)(v >> (8 * i)));
}

int show_map_bin(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    trans_ctx *t = trans_of(fi);
    // The header is four 4-byte fields and 48 zero bytes, 64 in all, and goes out only ahead of
    // the first record.
    if (*iter == 0) {
        put_le(m, 1, 4);
        put_le(m, 64, 4);
        put_le(m, ftl_dattr_type(fi->feature_flags), 4);
        put_le(m, t->sparse ? 4 : 0, 4);
        for (int i = 0; i < 48; i++)
            seq_putc(m, 0);
    }
    if (t->sparse)
        return sparse_view(fi, &t->bin_view, iter, [&](const trans_view &v) {
            // A sparse record has no padding: 2 + 8 + 4 + 1 + 1 = 16 bytes, or 20 with the data
            // attribute, which sits before the hit. The header's third field is the data attribute
            // type.
            put_le(m, v.ns, 2);
            put_le(m, v.lbn, 8);
            put_le(m, v.value, 4);
            put_le(m, v.cls, 1);
            if (has_dattr(fi)) put_le(m, v.attr, 4);
            put_le(m, v.hit, 1);
        });
    // A run of keys per call; a run the buffer cannot take is shown again
    // whole by the next read.
    const u64 end = (u64)reg->items, stop = *iter + BIN_RUN < end ? *iter + BIN_RUN : end;
    // Unmapped keys are written too, as zeros, because a tree record does not carry its key: key k
    // is found 64 + 4k bytes in, or 64 + 8k with attributes.
    for (u64 k = *iter; k < stop; k++) {
        u32 v = 0, a = 0;
        qtree_lookup_unlocked(t->tree, (u32)k, &v, &a);
        put_le(m, v, 4);
        if (t->tree->attr_type) put_le(m, a, 4);
    }
    *iter = stop - 1;
    return 0;
}
} // namespace

} // namespace ncxv3
