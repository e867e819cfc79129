// The forward map brought up to date when the full FTL comes up: the
// reverse map's log (and its nodes, unless the map dump gave the data
// nodes), the metadata log replayed into both maps, then the segments'
// invalid counts recounted from the forward map and their states and write
// targets set from the result.
#include <algorithm>
#include <cstring>

#include "btu_aseg.h"
#include "btu_fseg.h"
#include "btu_full.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "btu_rdwl.h"
#include "btu_segh.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/page_pool.h"
#include "plat/sched.h"
#include "tsr_malloc.h"

namespace ncxv3
{
using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
constexpr u32 BUILD_CAT = 0x8;
constexpr u32 BITMAP_SHIFT = 29;
constexpr u32 BAD_MAP_TYPES = 0x80000000u | 0xDCu;

bool dirty_mode(const ftl_instance *fi)
{
    return (READ_ONCE(fi->state) & FTL_ST_UNCLEAN) != 0;
}

bool is_data_type(u32 type)
{
    const u32 t = type & ~0x20000000u;
    return t == SEG_TYPE_PASSIVE || t == SEG_TYPE_ACTIVE;
}

// The seen-block bitmap of the recount: two chunks split at 2^29 bits.
struct seen_bits {
    u8 *chunk[2];
    size_t bytes[2];
};

int seen_alloc(seen_bits *b, u64 blocks)
{
    const u64 total = ((blocks ? blocks - 1 : 0) >> 3) + 1;
    const u64 first = total < (1ull << (BITMAP_SHIFT - 3)) ? total : 1ull << (BITMAP_SHIFT - 3);
    b->bytes[0] = (size_t)first;
    b->bytes[1] = (size_t)(total - first);
    for (u32 i = 0; i < 2; i++) {
        b->chunk[i] = nullptr;
        if (!b->bytes[i]) continue;
        b->chunk[i] = static_cast<u8 *>(tsr_alloc_vmkp(b->bytes[i]));
        if (!b->chunk[i]) return -ENOMEM;
        // Zeroed pages from the pool: only the bits of mapped blocks are
        // ever touched.
        if (!plat_mempool_zero_filled) memset(b->chunk[i], 0, b->bytes[i]);
    }
    return 0;
}

void seen_free(seen_bits *b)
{
    for (u32 i = 0; i < 2; i++)
        if (b->chunk[i]) tsr_free_vmkp(b->chunk[i], b->bytes[i]);
}

// Sets the block's bit: true when it was set already.
bool seen_test_and_set(seen_bits *b, u32 pbn, bool atomic_ops)
{
    const u32 c = pbn >> BITMAP_SHIFT;
    const u32 bit = pbn & ((1u << BITMAP_SHIFT) - 1);
    u32 *w = reinterpret_cast<u32 *>(b->chunk[c]) + bit / 32;
    const u32 m = 1u << (bit % 32);
    if (atomic_ops) return (__atomic_fetch_or(w, m, __ATOMIC_RELAXED) & m) != 0;
    const bool was = (*w & m) != 0;
    *w |= m;
    return was;
}

struct recount_worker {
    ftl_instance *fi;
    u64 first, last;
    completion *finished; // on the caller's stack: completed under its own lock
    seen_bits *bits;
    u64 mapped;
    bool atomic_ops;
};

void readonly_once(ftl_instance *fi, const char *why)
{
    if (!btu_is_readonly(fi)) btu_set_readonly(fi, why);
}

// One mapped block: counted, its segment's invalid count lowered, its bit
// set. A block in a segment of the wrong kind or held by two keys takes the
// instance read-only; reads are still served.
void count_block(ftl_instance *fi, seen_bits *bits, u32 ns, u64 lbn, u32 pbn, bool atomic_ops)
{
    const u32 seg = pbn >> fi->seg_shift;
    if (seg >= fi->total_segs || (u64)pbn >> BITMAP_SHIFT > 1) {
        FMM_LOG(fi->dbg, 3, 'E', 0, "Bad map: ns %d lbn %llu pbn %d seg %d type 0x%x\n", (int)ns,
                (unsigned long long)lbn, (int)pbn, (int)seg, 0u);
        readonly_once(fi, "map pointing to invalid segment");
        return;
    }
    segment_descriptor *sd = &fi->segs[seg];
    const u32 type = READ_ONCE(sd->hdr.type);
    if (type & BAD_MAP_TYPES) {
        FMM_LOG(fi->dbg, 3, 'E', 0, "Bad map: ns %d lbn %llu pbn %d seg %d type 0x%x\n", (int)ns,
                (unsigned long long)lbn, (int)pbn, (int)seg, type);
        readonly_once(fi, "map pointing to invalid segment");
    }
    if (atomic_ops)
        __atomic_fetch_sub(&sd->invalid_count, 1u, __ATOMIC_RELAXED);
    else
        sd->invalid_count--;
    if (seen_test_and_set(bits, pbn, atomic_ops)) {
        FMM_LOG(fi->dbg, 3, 'E', 0,
                "map corrupted ns %d lbn %llu pbn %u seg %u seg-type %x icnt %d \n", (int)ns,
                (unsigned long long)lbn, pbn, seg, type,
                (int)__atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED));
        readonly_once(fi, "map corrupted");
    }
}

void recount_range(recount_worker *w)
{
    ftl_instance *fi = w->fi;
    qtree *q = trans_of(fi)->tree;
    const u64 max_key = trans_of(fi)->max_key;
    u64 lbn = w->first;
    while (lbn <= w->last && lbn != ~0ull) {
        // A node at a time: most of a zone is unmapped, and a zero word
        // needs no lookup.
        const u64 end = std::min<u64>(w->last, lbn | (QTREE_L0_KEYS - 1));
        const qtree_l0_node *n = lbn <= max_key
                                     ? qtree_get_data_node(q, (u32)(lbn >> QTREE_L0_SHIFT), nullptr)
                                     : nullptr;
        for (; lbn <= end; lbn++) {
            if (n && !__atomic_load_n(&n->val[lbn & (QTREE_L0_KEYS - 1)], __ATOMIC_RELAXED))
                continue;
            const u32 pbn = btu_trans_read_map_pbn(fi, 0, lbn, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, 0, 0);
            if (pbn) {
                count_block(fi, w->bits, 0, lbn, pbn, w->atomic_ops);
                w->mapped++;
                // The tree knows one class: the per-segment class counts
                // that the map's accounting moves start from here.
                __atomic_fetch_add(&fi->segs[pbn >> fi->seg_shift].cls_blocks[0], 1u,
                                   __ATOMIC_RELAXED);
            }
        }
        if (end == ~0ull) break;
        cond_resched();
    }
}

int process_lbn_fn(void *arg)
{
    auto *w = static_cast<recount_worker *>(arg);
    recount_range(w);
    // Not a count and a wake-up: the caller could see the count, return and
    // leave the wake-up its dead stack.
    complete(w->finished);
    return 0;
}

// The radix tree, split over the mount threads; the calling thread takes
// the last range.
int recount_tree(ftl_instance *fi, seen_bits *bits)
{
    const u64 nlbn = trans_of(fi)->nlbn;
    const u32 n = (u32)num_init_thrs;
    auto *w = static_cast<recount_worker *>(kcalloc(n, sizeof(recount_worker), GFP_KERNEL));
    if (!w) return -ENOMEM;
    completion finished;
    init_completion(&finished);
    u32 created = 0;
    for (u32 k = 0; k + 1 < n; k++) {
        w[k] = recount_worker{fi, 0, 0, &finished, bits, 0, true};
        if (!btu_lbn_split(nlbn, n, k, false, &w[k].first, &w[k].last)) break;
        task_struct *t = kthread_run(process_lbn_fn, &w[k], "process_lbn_fn");
        if (IS_ERR(t)) {
            FMM_ERR(fi->dbg, "Thread creaction failed with err %d\n", (int)PTR_ERR(t));
            break;
        }
        created++;
    }
    // The caller takes the last range and those of the threads not made.
    recount_worker &me = w[n - 1];
    me = recount_worker{fi, 0, 0, &finished, bits, 0, created > 0};
    if (btu_lbn_split(nlbn, n, created, true, &me.first, &me.last)) recount_range(&me);
    for (u32 k = 0; k < created; k++)
        wait_for_completion(&finished);
    u64 total = me.mapped;
    for (u32 k = 0; k < created; k++)
        total += w[k].mapped;
    __atomic_fetch_add(&fi->valid_blocks, total, __ATOMIC_RELAXED);
    __atomic_fetch_add(&fi->valid_cls[0], total, __ATOMIC_RELAXED);
    kfree(w);
    return 0;
}

int recount_sparse(ftl_instance *fi, seen_bits *bits)
{
    qtree_sparse_cursor cur{};
    u32 ns = 0, pbn = 0, cls = 0;
    u64 lbn = 0;
    while (btu_trans_lbn_get_next(fi, &cur, &ns, &lbn, &pbn, &cls) == 0) {
        if (!pbn) continue;
        count_block(fi, bits, ns, lbn, pbn, false);
        const u32 seg = pbn >> fi->seg_shift;
        if (seg < fi->total_segs &&
            (s32)__atomic_load_n(&fi->segs[seg].invalid_count, __ATOMIC_RELAXED) < 0) {
            FMM_ERR(fi->dbg, "seg %d has negative inval count \n", (int)seg);
            qtree_sparse_cursor_reset(trans_of(fi)->sparse, &cur);
            return -EINVAL;
        }
        if (cls < TRANS_CLASSES && seg < fi->total_segs) {
            __atomic_fetch_add(&fi->segs[seg].cls_blocks[cls], 1u, __ATOMIC_RELAXED);
            __atomic_fetch_add(&fi->valid_cls[cls], 1ull, __ATOMIC_RELAXED);
        }
        __atomic_fetch_add(&fi->valid_blocks, 1ull, __ATOMIC_RELAXED);
    }
    return 0;
}

void set_type(segment_descriptor *sd, u32 type)
{
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, type);
    spin_unlock(&sd->lock);
}
} // namespace

bool btu_lbn_split(u64 nlbn, u32 n, u32 k, bool to_end, u64 *first, u64 *last)
{
    const u64 per = n ? nlbn / n : 0;
    *first = (u64)k * per;
    *last = to_end ? nlbn - 1 : *first + per - 1;
    return nlbn && *first < nlbn && (to_end || per);
}

int update_inval_counts(ftl_instance *fi, ndm_zone_params *zp)
{
    seen_bits bits{};
    const u64 blocks = (u64)fi->total_segs << fi->seg_shift;
    int rc = seen_alloc(&bits, blocks);
    if (!rc) rc = trans_of(fi)->sparse ? recount_sparse(fi, &bits) : recount_tree(fi, &bits);
    seen_free(&bits);
    if (rc) return rc;
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        const u32 type = READ_ONCE(sd->hdr.type);
        if (!is_data_type(type) && type != SEG_TYPE_FREE && type != SEG_TYPE_DIRTY) continue;
        const s32 inval = (s32)__atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED);
        if (inval < 0) {
            FMM_ERR(fi->dbg, "seg %d has negative inval count \n", (int)s);
            return -EINVAL;
        }
        if ((u32)inval == fi->blks_per_seg) {
            // A segment whose header already says so needs no new header; a
            // free one keeps its type, so that the first start after a
            // format does not erase the whole zone again.
            if (type != SEG_TYPE_FREE && type != SEG_TYPE_DIRTY) {
                set_type(sd, SEG_TYPE_DIRTY);
                (void)btu_seg_write(fi, sd, 2);
            }
        } else {
            if (type & SEG_TYPE_DIRTY) {
                char why[112];
                snprintf(why, sizeof(why),
                         "seg_no(%d) seg_tye(0x%x) has unexpected inval count(%d) expected "
                         "val(%d)",
                         (int)s, type, inval, (int)fi->blks_per_seg);
                FMM_ERR(fi->dbg, "%s\n", why);
                readonly_once(fi, why);
            }
            if (type == SEG_TYPE_ACTIVE && fi->mod[FTL_MOD_RDWL]) {
                const u32 t = btu_rdwl_get_thr(fi, zp, sd->hdr.erase_count);
                if (sd->hdr.read_count < t) sd->hdr.read_count += (t - sd->hdr.read_count) / 2;
            }
            set_type(sd, SEG_TYPE_PASSIVE);
            (void)btu_seg_write(fi, sd, 2);
        }
        // A segment marked for a slice rebuild that holds no data has
        // nothing to move: done, and erased before it is used again.
        const u32 now = READ_ONCE(sd->hdr.type);
        if ((now == SEG_TYPE_FREE || now == SEG_TYPE_DIRTY || now == SEG_TYPE_BAD) &&
            (READ_ONCE(fi->state) & FTL_ST_REBUILD) && (segd_flags(sd) & SEGD_F_NEEDS_REBUILD)) {
            btu_rebuild_seg_done(fi, sd);
            set_type(sd, SEG_TYPE_DIRTY);
            (void)btu_seg_write(fi, sd, 2);
        }
        cond_resched();
    }
    if (fi->total_segs) (void)btu_seg_write(fi, &fi->segs[0], 1);
    return 0;
}

namespace
{
int seg_of_pbn(ftl_instance *fi, u32 pbn, segment_descriptor **sd)
{
    const u32 seg = pbn >> fi->seg_shift;
    if (seg >= fi->total_segs) {
        FMM_ERR(fi->dbg, "metalog entry pbn %u beyond the zone\n", pbn);
        return -EINVAL;
    }
    *sd = &fi->segs[seg];
    return 0;
}

// A deleted segment: what its blocks still mapped goes, and so does its
// reverse-map node.
int replay_delete_seg(ftl_instance *fi, u32 pbn)
{
    const u32 n = fi->blks_per_seg;
    auto *ns = static_cast<u32 *>(kcalloc(n, sizeof(u32), GFP_KERNEL));
    auto *lbn = static_cast<u64 *>(kcalloc(n, sizeof(u64), GFP_KERNEL));
    int rc = ns && lbn ? 0 : -ENOMEM;
    if (!rc) rc = btu_rmap_read(fi, pbn, n, ns, lbn, nullptr, nullptr);
    for (u32 j = 0; !rc && j < n; j++) {
        const s64 l = (s64)lbn[j];
        if (ns[j] == 0 && l >= -9 && l <= -2) continue;
        btu_trans_invalidate_lbn(fi, ns[j], lbn[j], pbn + j, 0x40);
    }
    if (!rc) rc = btu_rmap_del_node(fi, pbn);
    kfree(ns);
    kfree(lbn);
    return rc;
}

int replay_entry(ftl_instance *fi, const map_update_entry &e)
{
    const s64 key = (s64)e.lbn;
    if (e.ns == 0 && (key == -2 || key == -7)) return 0;
    if (e.ns == 0 && key == 0 && e.pbn == 0) return 0;
    const bool special = e.ns == 0 && key >= -9 && key <= -3;
    segment_descriptor *sd = nullptr;
    if (special || e.pbn > 1) {
        if (int rc = seg_of_pbn(fi, e.pbn, &sd)) return rc;
    }
    if (special && key == -3)
        FMM_INFO(fi->dbg, "found usblwbn seg %u type %x pbn %u\n", sd->hdr.seg_no, sd->hdr.type,
                 e.pbn);
    if (special && (key == -9 || key == -8)) {
        // Segment markers are written only with the data/GC segment map.
        if (!qftl_data_gc_map_enabled()) {
            FMM_ERR(fi->dbg, "segment marker %lld without a segment map\n", (long long)key);
            return -EINVAL;
        }
        if (key == -9)
            btu_set_seg_data_target(fi, sd);
        else
            btu_set_seg_gc_target(fi, sd);
    }
    if (dirty_mode(fi) && sd) {
        const u32 type = READ_ONCE(sd->hdr.type);
        if (special && key == -3 && (type == SEG_TYPE_PASSIVE || type == SEG_TYPE_FREE)) {
            FMM_INFO(fi->dbg, "setting seg %u to USB\n", sd->hdr.seg_no);
            set_type(sd, SEG_TYPE_USB_PASSIVE);
            sd->invalid_count =
                fi->sec_size ? (u32)((u64)fi->seg_size / fi->sec_size) : fi->blks_per_seg;
        } else if ((type & SEG_TYPE_USB_BIT) && !(special && key == -3)) {
            FMM_INFO(fi->dbg, "incorrect USBSEG %u type %x\n", sd->hdr.seg_no, type);
            set_type(sd, SEG_TYPE_PASSIVE);
            sd->invalid_count = fi->blks_per_seg;
        }
    }
    if (e.ns == 0 && key == -6) return replay_delete_seg(fi, e.pbn);
    if (special) return btu_rmap_add(fi, e.pbn, 0, e.lbn, e.attr, 1, 0);
    if (int rc = qtree_sparse_ns_check(e.ns)) return rc;
    if (e.pbn == 1) {
        btu_trans_lock_lbn(fi, e.ns, e.lbn);
        const u32 old = btu_trans_read_map_pbn(fi, e.ns, e.lbn, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, 0, 0);
        int rc = old ? btu_trans_write_map_pbn(fi, e.ns, e.lbn, 0, TRANS_WR_NO_LOOKUP, 0, 0) : 0;
        btu_trans_unlock_lbn(fi, e.ns, e.lbn);
        if (!rc && old) rc = btu_virt_rmap_add(fi, old, e.ns, e.lbn);
        // Short of virtual nodes the block's dropped entry still holds the
        // delete; the map collection runs once the instance does.
        return rc == -ENOSPC ? 0 : rc;
    }
    if (e.pbn == 0) return 0;
    btu_trans_lock_lbn(fi, e.ns, e.lbn);
    const int rc = btu_trans_write_map_pbn(fi, e.ns, e.lbn, e.pbn, TRANS_WR_NO_LOOKUP,
                                           (u32)(fi->feature_flags & FTL_FEAT_QUORL), e.attr);
    btu_trans_unlock_lbn(fi, e.ns, e.lbn);
    // A mapping the map could not take is never dropped silently.
    if (rc) {
        FMM_ERR(fi->dbg, "metalog replay of ns %u lbn %llu pbn %u failed %d\n", e.ns,
                (unsigned long long)e.lbn, e.pbn, rc);
        return rc;
    }
    return btu_rmap_add(fi, e.pbn, e.ns, e.lbn, e.attr, 1, 0);
}

int replay_mtlog(ftl_instance *fi, map_update_entry *buf)
{
    int rc;
    for (;;) {
        u32 n = 0;
        rc = btu_mtlog_read(fi, buf, fi->eb_size, &n);
        if (rc) break;
        for (u32 i = 0; i < n && !rc; i++)
            rc = replay_entry(fi, buf[i]);
        if (rc) break;
    }
    if (rc != -ENOENT) FMM_LOG(fi->dbg, 3, 'E', BUILD_CAT, "Error reading MTLOG %d\n", rc);
    FMM_INFO(fi->dbg, "metalog scan done ret %d\n", rc);
    return rc == -ENOENT ? 0 : rc;
}

// The write targets of the data segments, as their reverse-map nodes keep
// them: -EINVAL when one is neither, after all were seen.
int restore_targets(ftl_instance *fi)
{
    int err = 0;
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        if (!is_data_type(sd->hdr.type) ||
            __atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED) >= fi->blks_per_seg)
            continue;
        const u32 first = s << fi->seg_shift;
        const int target = btu_get_dataseg_target(fi, first);
        if (target == 2) {
            btu_set_seg_data_target(fi, sd);
        } else if (target == 4) {
            btu_set_seg_gc_target(fi, sd);
        } else {
            log_invalid_seg_target_info(fi, sd, (u32)target, first, 0);
            err = -EINVAL;
        }
    }
    return err;
}
} // namespace

int btu_trans_build_fmap(ftl_instance *fi, ndm_zone_params *zp)
{
    if (plat::fault_hit("ftl_build_fmap")) return -EIO;
    auto *buf = static_cast<map_update_entry *>(tsr_alloc_vmkp(fi->eb_size));
    if (!buf) {
        FMM_LOG(fi->dbg, 3, 'E', BUILD_CAT, "Unable to allocate memory for reading META log\n");
        return -ENOMEM;
    }
    int rc = 0;
    if (fi->mod[FTL_MOD_RMAP]) {
        rc = btu_rmap_read_log(fi, (qftl_get_dump_state(fi) & 0x8) ? 0 : 1);
        if (rc) FMM_ERR(fi->dbg, "Error reading reverse map %d\n", rc);
    }
    if (!rc) {
        qftl_set_dump_state(fi, 0);
        if (mtlog_of(fi)) rc = replay_mtlog(fi, buf);
    }
    if (!rc) rc = update_inval_counts(fi, zp);
    if (!rc && fi->mod[FTL_MOD_RMAP]) {
        btu_rmap_cache_verify(fi);
        if (qftl_data_gc_map_enabled()) rc = restore_targets(fi);
    }
    tsr_free_vmkp(buf, fi->eb_size);
    return rc;
}

} // namespace ncxv3
