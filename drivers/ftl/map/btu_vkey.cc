// Virtual keys of the reverse-map tree (btu_vkey.h).
#include "btu_vkey.h"

#include "fmm_log.h"
#include "qtree_flash.h"

namespace ncxv3
{
namespace
{
bool is_free(const qtf_tree *t, u32 v)
{
    return t->vbitmap[v / 64] & (1ull << (v % 64));
}

void take(qtf_tree *t, u32 v)
{
    t->vbitmap[v / 64] &= ~(1ull << (v % 64));
    t->vfree--;
    t->vtaken++;
}

bool has_flash_version(const qtf_l1_entry *e)
{
    return e->node_num != QTF_NODE_NEVER && e->node_num != QTF_NODE_DROPPED;
}

// The special logical blocks a deletion may record in namespace 0.
bool special_lbn(u64 lbn)
{
    const s64 v = (s64)lbn;
    return v >= -9 && v <= -3;
}

bool lost_slots(const qtf_tree *t)
{
    return t->p.lost_slot && t->p.slots_per_group;
}

// The position at which a node is full: the last lost slots of every group
// never hold an entry (the map-segment layer drops them when it compacts a
// node), the last group's included.
u32 end_position(const qtf_tree *t)
{
    return lost_slots(t) ? t->epn - t->p.lost_per_group : t->epn;
}
} // namespace

s32 virt_l1_entry_bit_select(qtf_tree *t, s32 start)
{
    const u32 n = t->vcount;
    if (!n || !t->vfree) return -1;
    const u32 from = start < 0 || (u32)start >= n ? 0 : (u32)start;
    for (u32 k = 0; k < n; k++) {
        const u32 v = (from + k) % n;
        if (is_free(t, v)) return (s32)v;
    }
    return -1;
}

s32 virt_take_node(qtf_tree *t, s32 from)
{
    // A node still carrying a version on flash is not free whatever its bit
    // says (a start that skipped the node read leaves the bits set): it is
    // counted taken and passed over.
    s32 v = -1;
    while ((v = virt_l1_entry_bit_select(t, from)) >= 0) {
        qtf_l1_entry *e = qtf_detail::l1e(t, t->real_nodes + (u32)v);
        spin_lock(&e->lock);
        const bool stale = has_flash_version(e);
        spin_unlock(&e->lock);
        take(t, (u32)v);
        if (!stale) return v;
        from = v;
    }
    return -1;
}

void virt_give_back(qtf_tree *t, u32 v)
{
    spin_lock(&t->vlock);
    if (!is_free(t, v)) {
        t->vbitmap[v / 64] |= 1ull << (v % 64);
        t->vfree++;
        t->vfreed++;
    }
    spin_unlock(&t->vlock);
}

int qtf_add_virt_key(qtf_tree *t, u32 prev_key, u32 ns, u64 lbn)
{
    const bool in_range =
        prev_key >= t->p.min_key && prev_key <= t->p.max_real_key && lbn <= (u64)t->p.max_value;
    if (!t->vbitmap || !(in_range || (ns == 0 && special_lbn(lbn)))) return -EINVAL;

    spin_lock(&t->vlock);
    u32 pos = t->vpos;
    bool fresh = false;
    if (t->vcur < 0 || pos >= end_position(t)) {
        const s32 v = virt_take_node(t, t->vcur);
        if (v < 0) {
            spin_unlock(&t->vlock);
            FMM_ERR(t->p.dbg, "no free virtual node: %u of %u free\n", t->vfree, t->vcount);
            return -ENOSPC;
        }
        t->vcur = v;
        pos = 0;
        fresh = true;
    }
    if (lost_slots(t) && (pos & (t->p.slots_per_group - 1)) == t->first_lost)
        pos += t->p.lost_per_group;
    const u32 idx = t->real_nodes + (u32)t->vcur;
    const u32 key = pos + t->epn * idx;
    if (fresh) {
        qtf_l1_entry *e = qtf_detail::l1e(t, idx);
        spin_lock(&e->lock);
        e->present = 0;
        e->flags = 0;
        spin_unlock(&e->lock);
    }
    t->vpos = pos + 1;
    spin_unlock(&t->vlock);
    return __qtf_add(t, key, prev_key, ns, lbn, prev_key, 0);
}

int qtf_check_virt_key_gc_thres(qtf_tree *t)
{
    if (!t->vcount) return 0;
    spin_lock(&t->vlock);
    const u32 used = 100 - t->vfree * 100 / t->vcount;
    spin_unlock(&t->vlock);
    if (used >= 80) return 17;
    if (used >= 50) return 13;
    return 0;
}

} // namespace ncxv3
