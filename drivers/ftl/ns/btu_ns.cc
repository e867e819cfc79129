// The namespace table; see btu_ns.h.
#include "btu_ns.h"

#include <cstring>

#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "plat/seq_file.h"
#include "qtree_sparse.h"

namespace ncxv3
{

namespace
{
// Serialises the delete-callback slot and the upcall; one for the module.
DEFINE_MUTEX(ns_cb_mutex);
// Null while no callback is registered. Registering, unregistering and the upcall touch it only
// under ns_cb_mutex.
qns_delete_cb qns_delete_callback;

// The entry of an id the table holds, else null (no table, id beyond it).
namespace_entry *entry(ftl_instance *fi, u32 nsid)
{
    // Without the sparse map the table has one entry, so only id 0 passes there.
    namespace_table *t = btu_ns_table(fi);
    return t && nsid < t->max_namespaces ? &t->entries[nsid] : nullptr;
}

s32 load(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Every mapping of the instance (sparse map only), yielding after each.
template <class F> void walk_mappings(ftl_instance *fi, F f)
{
    // The cursor carries the position from one call to the next, and the first non-zero return
    // ends the walk, whatever its reason. `f` cannot stop it early: a callback that has finished
    // must return at once for the remaining blocks, as the one in btu_ns_modify does.
    if (!fi->mod[FTL_MOD_TRANS]) return;
    qtree_sparse_cursor c{};
    u32 ns = 0, pbn = 0, cls = 0;
    u64 lbn = 0;
    while (btu_trans_lbn_get_next(fi, &c, &ns, &lbn, &pbn, &cls) == 0) {
        f(ns, lbn, cls);
        // The walk yields here, so no caller may hold a spinlock across it.
        cond_resched();
    }
}

// key_range_destroy_tree frees what the set owns but not the struct itself, hence the second step.
// Null is accepted, for a namespace that had no ranges.
void free_ranges(key_range *set)
{
    if (!set) return;
    key_range_destroy_tree(set);
    kfree(set);
}

// Ends a deletion. Zeroing the entry also clears NS_F_DELETE, so a later scan does not report the
// id again, and the callback finds the entry already blank. The id must be one the table holds,
// since the entry is used unchecked.
void do_qns_delete_upcall(ftl_instance *fi, u32 nsid)
{
    namespace_entry *e = entry(fi, nsid);
    if (e->kr_count) free_ranges(e->key_ranges);
    memset(e, 0, sizeof(*e));
    // The callback runs with the mutex held, so it must not register or unregister a callback
    // itself: it would wait for its own lock.
    mutex_lock(&ns_cb_mutex);
    if (qns_delete_callback) qns_delete_callback(fi, nsid);
    mutex_unlock(&ns_cb_mutex);
}

// Widens with the sign, so a counter below zero stands out in the listing: -1 becomes 2^64 - 1 and
// prints as "15EiB".
u64 sx(s32 v)
{
    return (u64)(s64)v;
}

int show_ns_info(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    namespace_table *t = btu_ns_table(static_cast<ftl_instance *>(reg->data));
    // The iterator is the namespace id, one entry per call; a missing table or an id past the end
    // finishes the listing.
    if (!t || *iter >= t->max_namespaces) {
        *iter = REG_ITER_END;
        return 0;
    }
    if (*iter == 0) {
        seq_printf(m, "max namespaces %d needs delete %d\n", (int)t->max_namespaces,
                   (int)READ_ONCE(t->needs_delete));
        seq_printf(m, "NSID\tFLAGS\t\tMODE\tDRTCAP\tTOTCAP\tVALID\tDIRTY\tREC_L\tREC_M\tRECH\tKRNUM"
                      "\tKRSZ\tSIZE\tCDROP\n");
    }
    const namespace_entry &e = t->entries[*iter];
    // No row for an entry without flags: one never set up, one wiped by its deletion, or one
    // dropped while NS_F_VALID was its only flag.
    if (!e.flags) return 0;
    seq_printf(m, "%u\t0x%08x\t%u\t", (unsigned)*iter, e.flags, e.mode);
    print_large_num(m, e.dirty_capacity, "\t");
    print_large_num(m, e.total_capacity, "\t");
    print_large_num(m, sx(load(&e.valid_count)), "\t");
    // Attributes 1 to 4 fill the columns DIRTY, REC_L, REC_M and RECH; attribute 0 has none. A
    // change of NS_ATTRS needs the heading above changed with it.
    for (u32 a = 1; a < NS_ATTRS; a++)
        print_large_num(m, sx(load(&e.attr_count[a])), "\t");
    print_large_num(m, e.kr_count, "\t");
    print_large_num(m, e.kr_size, "\t");
    print_large_num(m, e.size, "\t");
    print_large_num(m, READ_ONCE(e.cap_drop), "\n");
    return 0;
}

// Ranges must ascend without overlap; gaps pass. With mode 0 they must also be as long as the
// first: 0-99 and 100-199 pass, 0-99 and 100-149 do not. Lengths are compared as last - first,
// which cannot overflow where adding 1 could.
bool ranges_ok(const ns_setup_params *p)
{
    const ftlkr *r = p->ranges;
    if (!r) return false;
    for (u32 i = 0; i < p->kr_count; i++) {
        if (r[i].last < r[i].first) return false;
        if (i && r[i].first <= r[i - 1].last) return false;
        if (!p->mode && r[i].last - r[i].first != r[0].last - r[0].first) return false;
    }
    return true;
}
} // namespace

void print_large_num(seq_file *m, u64 v, const char *end)
{
    static const struct {
        u32 shift;
        const char *unit;
    } units[] = {{60, "EiB"}, {50, "PiB"}, {40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
    for (const auto &u : units)
        if (v >= (1ull << u.shift)) {
            // Rounds down: 1536 prints as "1KiB". A value below 1024 reaches no unit and is
            // printed plain after the loop.
            seq_printf(m, "%llu%s%s", (unsigned long long)(v >> u.shift), u.unit, end);
            return;
        }
    seq_printf(m, "%llu%s", (unsigned long long)v, end);
}

namespace_table *btu_ns_table(ftl_instance *fi)
{
    return static_cast<namespace_table *>(fi->mod[FTL_MOD_NS]);
}

u32 btu_ns_max(ftl_instance *fi)
{
    const namespace_table *t = btu_ns_table(fi);
    return t ? t->max_namespaces : NS_MAX_SPARSE;
}

// ---- set-up and tear-down
int btu_ns_init(ftl_instance *fi)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_NS]);
    if (plat::fault_hit("ftl_ns")) return -EIO;
    const bool sparse = (fi->feature_flags & FTL_FEAT_SPARSE) != 0;
    auto *t = static_cast<namespace_table *>(kzalloc(sizeof(namespace_table), GFP_KERNEL));
    if (!t) return -ENOMEM;
    t->max_namespaces = sparse ? NS_MAX_SPARSE : 1;
    t->entries = static_cast<namespace_entry *>(
        vzalloc((size_t)t->max_namespaces * sizeof(namespace_entry)));
    if (!t->entries) {
        kfree(t);
        return -ENOMEM;
    }
    namespace_entry &e0 = t->entries[0];
    // Namespace 0 is valid from the start and stays so, as btu_ns_drop refuses id 0; btu_ns_setup
    // therefore cannot get past its NS_F_VALID check for it.
    e0.flags = sparse ? NS_F_VALID | NS_F_QUORL2 : NS_F_VALID | NS_F_OWNED;
    // 2^63 bytes expressed in blocks, for example 2^51 when blk_shift is 12.
    e0.size = (1ull << 63) >> fi->blk_shift;
    e0.kr_size = 1ull << 63;
    e0.dirty_capacity = e0.total_capacity = fi->lsize >> fi->blk_shift;
    // Must come before the walk below: the counter functions find the table through fi->mod.
    fi->mod[FTL_MOD_NS] = t;
    // Counts namespace 0 alone. btu_ns_finalize_namespaces counts the others and skips 0, so no
    // block is counted by both.
    if (sparse)
        walk_mappings(fi, [&](u32 ns, u64, u32 cls) {
            if (ns) return;
            btu_ns_valid_fb_inc(fi, 0);
            btu_ns_attr_fb_inc(fi, 0, cls);
        });
    // An instance without a debug feature (built by hand) has no registers.
    if (fi->dbg) {
        const int rc = ncxcommon::init_reg_single2(0, &t->reg, "ns_info", 0, 0x101, fi->dbg, fi);
        // A failed registration undoes the whole set-up; the table is unhooked before it is freed,
        // so fi->mod does not keep a dangling pointer.
        if (rc) {
            fi->mod[FTL_MOD_NS] = nullptr;
            vfree(t->entries);
            kfree(t);
            return rc;
        }
        t->reg.items = (int)t->max_namespaces;
        t->reg.seq_show = show_ns_info;
        t->reg_up = 1;
    }
    return 0;
}

void btu_ns_deinit(ftl_instance *fi)
{
    namespace_table *t = btu_ns_table(fi);
    if (!t) return;
    // The register goes first, because show_ns_info reads the entries freed below.
    if (t->reg_up) ncxcommon::cleanup_some_registers2(&t->reg, 1);
    // A dropped namespace still owns its ranges, so kr_count decides here and not NS_F_VALID.
    for (u32 i = 0; i < t->max_namespaces; i++)
        if (t->entries[i].kr_count) free_ranges(t->entries[i].key_ranges);
    vfree(t->entries);
    kfree(t);
    fi->mod[FTL_MOD_NS] = nullptr;
}

void btu_ns_delete_scan(ftl_instance *fi)
{
    namespace_table *t = btu_ns_table(fi);
    if (!t || !t->needs_delete) return;
    // Cleared before the loop, so that a deletion that falls due while the scan runs raises it
    // again and is left for the next scan. The value only says that there is work; the loop looks
    // at every id from 1 up.
    t->needs_delete = 0;
    for (u32 id = 1; id < t->max_namespaces; id++) {
        const namespace_entry &e = t->entries[id];
        if ((e.flags & NS_F_DELETE) && load(&e.valid_count) == 0) do_qns_delete_upcall(fi, id);
    }
}

// Sets up a namespace that is not valid, either new (`create`) or again with its mapped blocks
// kept, as btu_ns_modify asks. The checks come first, so a refused request changes nothing; a
// later failure leaves the namespace not valid and without ranges.
int btu_ns_setup(ftl_instance *fi, const ns_setup_params *p, int create)
{
    if (!p || p->nsid < 0) return -EINVAL;
    const u32 nsid = (u32)p->nsid;
    namespace_entry *e = entry(fi, nsid);
    if (!e) return -EINVAL;
    if (create && load(&e->valid_count)) {
        printk("btu_ns_setup called with create when there are valid objects on the ns\n");
        return -EINVAL;
    }
    if (p->kr_count && !ranges_ok(p)) return -EINVAL;
    if (e->flags & NS_F_VALID) return -EEXIST;
    if (create) btu_ns_delete_scan(fi);
    // A dropped namespace keeps its ranges until it is set up again: the
    // old set goes then, whether the new one is created or replaces it.
    key_range *old = e->kr_count ? e->key_ranges : nullptr;
    const u32 shift = fi->blk_shift;
    e->kr_count = p->kr_count;
    // Bytes become blocks, rounded down: 10000 bytes with a shift of 12 give 2.
    e->total_capacity = p->total_capacity >> shift;
    e->dirty_capacity = p->dirty_capacity >> shift;
    e->size = p->size >> shift;
    int rc = 0;
    key_range *set = nullptr;
    if (p->kr_count) {
        set = static_cast<key_range *>(kzalloc(sizeof(key_range), GFP_KERNEL));
        if (!set) rc = -ENOMEM;
    }
    e->key_ranges = set;
    e->mode = p->mode;
    if (set) {
        // In array mode the first range gives the length for all, which ranges_ok has checked:
        // 0-99 gives 100. Tree mode has no common length.
        e->kr_size = p->mode ? ~0ull : p->ranges[0].last - p->ranges[0].first + 1;
        const kr_init_params kp{fi, p->mode, e->kr_size, p->kr_count, p->nsid};
        rc = key_range_init_tree(set, &kp);
        // key_range_init_tree releases its own allocations when it fails, so only the struct is
        // left. The null keeps the failure path below from freeing it again.
        if (rc) {
            kfree(set);
            set = e->key_ranges = nullptr;
        }
        for (u32 i = 0; !rc && i < p->kr_count; i++) {
            const ftlkr &r = p->ranges[i];
            rc = key_range_add_to_tree(set, kr_keys{r.first, r.last},
                                       p->all_dirty ? 1 : r.attribute);
            if (rc)
                printk("key-range-add-to-tree-failed with %d; Keyranges %d > %d\n", rc,
                       (int)e->kr_count, (int)set->kr_count);
        }
    }
    // kr_count goes to 0 together with the pointer, since other functions take a non-zero count as
    // the sign that the entry owns a set.
    if (rc) {
        free_ranges(e->key_ranges);
        e->key_ranges = nullptr;
        e->kr_count = 0;
    } else {
        // An assignment, not an OR: owner, delete and SDL flags from before are lost, so the owner
        // calls have to follow each set-up.
        e->flags = NS_F_VALID;
        // Its pending-update bitmap now, while no lock is held: the map
        // updates that set its bits run under the ring and block locks.
        if (fi->mod[FTL_MOD_TRANS]) (void)btu_trans_bitmap_prepare(fi, nsid);
    }
    free_ranges(old);
    return rc;
}

// Expects a namespace its caller has dropped. If the size in blocks is unchanged, only the
// capacities are taken and the ranges are not read. Otherwise btu_ns_setup rebuilds the entry, the
// range statistics are restored, and blocks that no longer fit are unmapped.
int btu_ns_modify(ftl_instance *fi, const ns_setup_params *p)
{
    if (!p || p->nsid < 0) return -EINVAL;
    const u32 nsid = (u32)p->nsid;
    namespace_entry *e = entry(fi, nsid);
    if (!e) return -EINVAL;
    const u32 shift = fi->blk_shift;
    if ((p->size >> shift) == e->size) {
        e->total_capacity = p->total_capacity >> shift;
        e->dirty_capacity = p->dirty_capacity >> shift;
        // Its caller dropped it: without this it stayed dropped, and
        // refused its next drop and the way down's.
        e->flags |= NS_F_VALID;
        return 0;
    }
    // Saved now, because btu_ns_setup overwrites e->size.
    const u64 old_size = e->size;
    int rc = btu_ns_setup(fi, p, 0);
    if (rc) return rc;
    key_range *set = e->key_ranges;
    for (u32 i = 0; set && i < p->kr_count; i++) {
        const ftlkr &r = p->ranges[i];
        void *node = nullptr;
        if (key_range_lookup(set, r.first, &node)) return -EINVAL;
        auto *n = static_cast<key_range_node *>(node);
        if (!r.stats) continue;
        spin_lock(&set->lock);
        memcpy(&n->stats, r.stats, sizeof(kr_node_stats));
        const s32 dirty = n->stats.attr_count[1];
        // The rebuilt node is in no list yet, so a dirty one is queued here. KR_F_KEEP_AGE
        // preserves the stamp just copied, and with it the range's place in the age order.
        if (dirty > 0) key_range_add_node(set, n, dirty, KR_F_KEEP_AGE);
        spin_unlock(&set->lock);
    }
    if (e->size < old_size) {
        // Shrinking from 100 to 60 blocks unmaps LBNs 60 to 99. After a first failure the callback
        // skips the rest, and that error is returned.
        walk_mappings(fi, [&](u32 ns, u64 lbn, u32) {
            if (ns != nsid || lbn < e->size || rc) return;
            rc = qftl_btu_delete_map(fi, nsid, lbn, 1, 7);
        });
    }
    return rc;
}

int btu_ns_drop(ftl_instance *fi, u32 nsid, ftlkr *ranges_out)
{
    namespace_entry *e = entry(fi, nsid);
    if (!e || !nsid || !(e->flags & NS_F_VALID)) return -EINVAL;
    // Mapped blocks, counters and ranges all stay. btu_ns_modify can bring the namespace back, or
    // btu_ns_delete, which insists on a dropped one, can remove it.
    e->flags &= ~NS_F_VALID;
    // `ranges_out` needs room for kr_count entries.
    if (ranges_out && e->kr_count && e->key_ranges) key_range_get_ftlkr(e->key_ranges, ranges_out);
    return 0;
}

int btu_ns_delete(ftl_instance *fi, u32 nsid, int now)
{
    namespace_entry *e = entry(fi, nsid);
    if (!e || !nsid || (e->flags & NS_F_VALID)) return -EINVAL;
    e->flags |= NS_F_DELETE;
    // Both defaults become 4, so that btu_ns_finalize_namespaces also moves blocks of clean and
    // dirty ranges to that attribute.
    e->clean_range_attr = e->dirty_range_attr = 4;
    // With nothing mapped, the deletion ends here or, when `now` is 0, at the next
    // btu_ns_delete_scan.
    if (load(&e->valid_count) == 0) {
        if (now)
            do_qns_delete_upcall(fi, nsid);
        else
            btu_ns_table(fi)->needs_delete++;
        return 0;
    }
    // Mapped blocks are not unmapped here but given attribute 4. The call returns 0 with the
    // deletion pending, whatever `now` says; once the last block goes, btu_ns_valid_fb_dec asks
    // for the scan.
    walk_mappings(fi, [&](u32 ns, u64 lbn, u32 cls) {
        if (ns != nsid || cls == 4) return;
        btu_trans_lock_lbn(fi, nsid, lbn);
        (void)qftl_btu_cond_update(fi, nsid, lbn, QFTL_PBN_ANY, 0, 0, 4);
        btu_trans_unlock_lbn(fi, nsid, lbn);
    });
    return 0;
}

// Adds to the counters rather than setting them, so it must run once, on counters still at zero,
// and after the namespaces and their ranges are set up.
int btu_ns_finalize_namespaces(ftl_instance *fi)
{
    namespace_table *t = btu_ns_table(fi);
    if (!t) return 0;
    walk_mappings(fi, [&](u32 ns, u64 lbn, u32 cls) {
        if (ns == 0 || ns == NS_RESERVED_ID) return;
        namespace_entry *e = entry(fi, ns);
        // A namespace id the table cannot hold (read from flash) is left
        // uncounted rather than stopping the host.
        if (!e) return;
        // Stays null without ranges or when the lookup fails. The block then still counts for its
        // namespace, just not for a range.
        key_range_node *n = nullptr;
        if (e->kr_count && e->key_ranges) {
            void *node = nullptr;
            const int rc = key_range_lookup(e->key_ranges, lbn, &node);
            if (rc)
                printk("key-range-lookup-failed with %d; looking for lbn %lld; kr-size %lld\n", rc,
                       (long long)lbn, (long long)e->kr_size);
            else
                key_range_attr_inc(fi, ns, node, cls);
            n = static_cast<key_range_node *>(node);
        }
        btu_ns_valid_fb_inc(fi, ns);
        btu_ns_attr_fb_inc(fi, ns, cls);
        // A block takes the clean default if the namespace has no ranges or its range has
        // attribute 0, and the dirty default if its range has attribute 1.
        u32 target;
        if (!e->kr_count || (n && n->attribute == 0))
            target = e->clean_range_attr;
        else if (n && n->attribute == 1)
            target = e->dirty_range_attr;
        else
            return; // a block in no range keeps its attribute
        // Attribute 0 is no attribute for a cached namespace: left alone.
        if (target == cls || (target == 0 && (e->flags & NS_F_QUORL))) return;
        btu_trans_lock_lbn(fi, ns, lbn);
        (void)qftl_btu_cond_update(fi, ns, lbn, QFTL_PBN_ANY, 0, 0, target);
        btu_trans_unlock_lbn(fi, ns, lbn);
    });
    // Only now are the counts complete. Before the walk, a deleted namespace with mapped blocks
    // could still read as empty and be wiped too early.
    btu_ns_delete_scan(fi);
    return 0;
}

int btu_ns_register_qns_delete_callback(qns_delete_cb cb)
{
    mutex_lock(&ns_cb_mutex);
    const int rc = qns_delete_callback ? -EEXIST : 0;
    if (!rc) qns_delete_callback = cb;
    mutex_unlock(&ns_cb_mutex);
    return rc;
}

void btu_ns_unregister_qns_delete_callback()
{
    // Taking the mutex waits out a running upcall, so after the return the old callback is neither
    // running nor called again.
    mutex_lock(&ns_cb_mutex);
    qns_delete_callback = nullptr;
    mutex_unlock(&ns_cb_mutex);
}

// ---- owner and defaults
namespace
{
// Only adds flags; those of an earlier owner stay.
void set_flags(ftl_instance *fi, u32 nsid, u32 f)
{
    if (namespace_entry *e = entry(fi, nsid)) e->flags |= f;
}
} // namespace

void btu_ns_owner_quorl(ftl_instance *fi, u32 nsid)
{
    // NS_F_QUORL and NS_F_QUORL2.
    set_flags(fi, nsid, 0x06);
}
void btu_ns_owner_plenx(ftl_instance *fi, u32 nsid)
{
    // NS_F_PLENX and NS_F_OWNED.
    set_flags(fi, nsid, 0x88);
}
void btu_ns_owner_tazo(ftl_instance *fi, u32 nsid)
{
    // NS_F_TAZO and NS_F_OWNED.
    set_flags(fi, nsid, 0x48);
}

void btu_ns_sdl(ftl_instance *fi, u32 nsid, int on)
{
    namespace_entry *e = entry(fi, nsid);
    if (!e) return;
    // Only the value 1 switches the flag on; any other, 2 included, clears it.
    if (on == 1)
        e->flags |= NS_F_SDL;
    else
        e->flags &= ~NS_F_SDL;
}

void btu_ns_def_attr(ftl_instance *fi, u32 nsid, u32 dirty_attr, u32 clean_attr)
{
    namespace_entry *e = entry(fi, nsid);
    if (!e) return;
    e->clean_range_attr = clean_attr;
    e->dirty_range_attr = dirty_attr;
    // Sticky: a later call with another dirty attribute leaves it set, until the deletion wipes
    // the entry.
    if (dirty_attr == 1) e->dirty_cache = 1;
}

// ---- queries
u32 btu_ns_get_kr_num(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? e->kr_count : 0;
}
u64 btu_ns_get_size(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? e->size : 0;
}
u64 btu_ns_get_total_capacity(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? e->total_capacity : 0;
}
u64 btu_ns_get_dirty_capacity(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? e->dirty_capacity : 0;
}

namespace
{
// Returns the bit itself, such as 0x20 for NS_F_SDL, so callers must test for non-zero and not for
// 1.
int flag(ftl_instance *fi, u32 nsid, u32 f)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? (int)(READ_ONCE(e->flags) & f) : 0;
}
} // namespace

int btu_ns_quorl_enabled(ftl_instance *fi, u32 nsid)
{
    return flag(fi, nsid, NS_F_QUORL);
}
int btu_ns_strict_dirty_limit(ftl_instance *fi, u32 nsid)
{
    return flag(fi, nsid, NS_F_SDL);
}
int btu_ns_in_delete(ftl_instance *fi, u32 nsid)
{
    return flag(fi, nsid, NS_F_DELETE);
}
int is_ns_valid(ftl_instance *fi, u32 nsid)
{
    return flag(fi, nsid, NS_F_VALID);
}

int btu_ns_is_dirty_cache(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    // Namespace 0 also starts without NS_F_QUORL, so it answers 0 until btu_ns_owner_quorl has
    // marked it.
    if (!e || !(e->flags & NS_F_QUORL)) return 0;
    return nsid == 0 || e->dirty_cache ? 1 : 0;
}

void *btu_get_kr_handle_from_nsid(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? e->key_ranges : nullptr;
}

u32 btu_ns_valid_fb_count(ftl_instance *fi, u32 nsid)
{
    const namespace_entry *e = entry(fi, nsid);
    return e ? (u32)load(&e->valid_count) : 0;
}

u32 btu_ns_attr_fb_get(ftl_instance *fi, u32 nsid, u32 attr)
{
    const namespace_entry *e = entry(fi, nsid);
    return e && attr < NS_ATTRS ? (u32)load(&e->attr_count[attr]) : 0;
}

// ---- counters
void btu_ns_valid_fb_inc(ftl_instance *fi, u32 nsid)
{
    if (namespace_entry *e = entry(fi, nsid))
        __atomic_fetch_add(&e->valid_count, 1, __ATOMIC_RELAXED);
}

void btu_ns_valid_fb_dec(ftl_instance *fi, u32 nsid)
{
    namespace_entry *e = entry(fi, nsid);
    if (!e) return;
    // The old value is returned, so of several concurrent decrements just the one that reaches
    // zero sees 1. The upcall takes a mutex and is left to btu_ns_delete_scan; here only the
    // request is counted.
    const s32 before = __atomic_fetch_sub(&e->valid_count, 1, __ATOMIC_RELAXED);
    if (before == 1 && (READ_ONCE(e->flags) & NS_F_DELETE))
        __atomic_fetch_add(&btu_ns_table(fi)->needs_delete, 1u, __ATOMIC_RELAXED);
}

void btu_ns_attr_fb_inc(ftl_instance *fi, u32 nsid, u32 attr)
{
    namespace_entry *e = entry(fi, nsid);
    // The bound matters: index 5 would fall outside the array, where valid_count follows.
    if (e && attr < NS_ATTRS) __atomic_fetch_add(&e->attr_count[attr], 1, __ATOMIC_RELAXED);
}

void btu_ns_attr_fb_dec(ftl_instance *fi, u32 nsid, u32 attr)
{
    namespace_entry *e = entry(fi, nsid);
    if (e && attr < NS_ATTRS) __atomic_fetch_sub(&e->attr_count[attr], 1, __ATOMIC_RELAXED);
}

void btu_ns_attr_fb_set(ftl_instance *fi, u32 nsid, u32 attr, s32 value)
{
    namespace_entry *e = entry(fi, nsid);
    if (e && attr < NS_ATTRS) __atomic_store_n(&e->attr_count[attr], value, __ATOMIC_RELAXED);
}

void btu_ns_cap_drop_inc(ftl_instance *fi, u32 nsid)
{
    if (namespace_entry *e = entry(fi, nsid))
        __atomic_fetch_add(&e->cap_drop, 1ull, __ATOMIC_RELAXED);
}

} // namespace ncxv3
