// Wear-levelling trees: red-black trees linked through the descriptors, one
// set of five per pool, and the choices made from their ends.
#include "btu_wl.h"

#include "btu_super.h"
#include "fmm_log.h"
#include "qftl_btu.h"
#include "plat/seq_file.h"

namespace ncxv3
{

// Keeps each pool's segments in red-black trees by state (used, free and dirty, the last two split
// by whether the segment has a bad erase block) and picks segments from the trees' low or high
// ends. Populating files a segment by its type; allocation moves it from free to used, marking
// dirty moves it on, and taking a dirty or free segment leaves it in no tree. A descriptor has one
// set of links, so it may sit in only one tree at a time. Its key must not change while it is
// linked, as lookups descend by the current key.
u32 get_key_as_erase_cnt(const segment_descriptor *sd) { return sd->hdr.erase_count; }
u32 get_key_as_seq_no(const segment_descriptor *sd) { return sd->hdr.alloc_seq; }

namespace
{
constexpr u32 RB_RED = 0, RB_BLACK = 1;

// Key first, then segment number: 0 only for the same segment.
int seg_compare(const seg_tree *ctx, const segment_descriptor *a, const segment_descriptor *b)
{
    // Many segments can share a key, so the segment number keeps them apart: with erase count 5 on
    // both, segment 7 sorts before 9. Without it insert_seg would refuse the second as a
    // duplicate.
    const u32 ka = ctx->key(a), kb = ctx->key(b);
    if (ka != kb) return ka < kb ? -1 : 1;
    if (a->hdr.seg_no != b->hdr.seg_no) return a->hdr.seg_no < b->hdr.seg_no ? -1 : 1;
    return 0;
}

// A missing child counts as black, so the fix-ups can test absent uncles and nephews directly.
bool is_red(const segment_descriptor *n) { return n && n->rb_colour == RB_RED; }

// Needs a right child on x. That child takes x's place and hands its left subtree to x, which
// keeps the in-order sequence; colours are left to the caller.
void rotate_left(seg_tree *t, segment_descriptor *x)
{
    segment_descriptor *y = x->rb_right;
    x->rb_right = y->rb_left;
    if (y->rb_left) y->rb_left->rb_parent = x;
    y->rb_parent = x->rb_parent;
    if (!x->rb_parent)
        t->root = y;
    else if (x == x->rb_parent->rb_left)
        x->rb_parent->rb_left = y;
    else
        x->rb_parent->rb_right = y;
    y->rb_left = x;
    x->rb_parent = y;
}

// Mirror of rotate_left; x must have a left child.
void rotate_right(seg_tree *t, segment_descriptor *x)
{
    segment_descriptor *y = x->rb_left;
    x->rb_left = y->rb_right;
    if (y->rb_right) y->rb_right->rb_parent = x;
    y->rb_parent = x->rb_parent;
    if (!x->rb_parent)
        t->root = y;
    else if (x == x->rb_parent->rb_right)
        x->rb_parent->rb_right = y;
    else
        x->rb_parent->rb_left = y;
    y->rb_right = x;
    x->rb_parent = y;
}

// A new node is red, so black counts stay right and the one possible breach is a red parent. A red
// uncle is solved by recolouring and moving two levels up; a black one ends the loop after one or
// two rotations.
void insert_fixup(seg_tree *t, segment_descriptor *z)
{
    while (is_red(z->rb_parent)) {
        // The grandparent exists: the root is kept black, so a red parent is never the root.
        segment_descriptor *p = z->rb_parent, *g = p->rb_parent;
        if (p == g->rb_left) {
            segment_descriptor *u = g->rb_right;
            if (is_red(u)) {
                p->rb_colour = u->rb_colour = RB_BLACK;
                g->rb_colour = RB_RED;
                z = g;
                continue;
            }
            // An inner grandchild is first turned into an outer one. With g=30, p=10, z=20, this
            // rotation puts 20 above 10, and the one around g then leaves 20 on top of 10 and 30.
            // p is read again because the rotation changed it.
            if (z == p->rb_right) {
                z = p;
                rotate_left(t, z);
                p = z->rb_parent;
            }
            p->rb_colour = RB_BLACK;
            g->rb_colour = RB_RED;
            rotate_right(t, g);
        } else {
            segment_descriptor *u = g->rb_left;
            if (is_red(u)) {
                p->rb_colour = u->rb_colour = RB_BLACK;
                g->rb_colour = RB_RED;
                z = g;
                continue;
            }
            if (z == p->rb_left) {
                z = p;
                rotate_right(t, z);
                p = z->rb_parent;
            }
            p->rb_colour = RB_BLACK;
            g->rb_colour = RB_RED;
            rotate_left(t, g);
        }
    }
    // Covers the first insertion and a recolouring that reached the root.
    t->root->rb_colour = RB_BLACK;
}

// Puts v where u was (u's subtree links are the caller's business).
void transplant(seg_tree *t, segment_descriptor *u, segment_descriptor *v)
{
    if (!u->rb_parent)
        t->root = v;
    else if (u == u->rb_parent->rb_left)
        u->rb_parent->rb_left = v;
    else
        u->rb_parent->rb_right = v;
    if (v) v->rb_parent = u->rb_parent;
}

segment_descriptor *leftmost(segment_descriptor *n)
{
    if (n)
        while (n->rb_left) n = n->rb_left;
    return n;
}

segment_descriptor *rightmost(segment_descriptor *n)
{
    if (n)
        while (n->rb_right) n = n->rb_right;
    return n;
}

// Without a right subtree, climbs until it leaves a left child; null after the last node. An
// erased node has null links and so ends a walk, so step on before removing.
segment_descriptor *successor(segment_descriptor *n)
{
    if (n->rb_right) return leftmost(n->rb_right);
    segment_descriptor *p = n->rb_parent;
    while (p && n == p->rb_right) {
        n = p;
        p = p->rb_parent;
    }
    return p;
}

// x (possibly null) carries an extra black; xp is its parent.
void erase_fixup(seg_tree *t, segment_descriptor *x, segment_descriptor *xp)
{
    while (x != t->root && !is_red(x)) {
        if (x == xp->rb_left) {
            // The sibling is not null: x's side is one black short, so the other side holds at
            // least one black node.
            segment_descriptor *w = xp->rb_right;
            // Turns a red sibling into a black one, the form the cases below expect.
            if (is_red(w)) {
                w->rb_colour = RB_BLACK;
                xp->rb_colour = RB_RED;
                rotate_left(t, xp);
                w = xp->rb_right;
            }
            // Reddening the sibling makes both sides equally short, so the missing black moves up
            // to the parent.
            if (!is_red(w->rb_left) && !is_red(w->rb_right)) {
                w->rb_colour = RB_RED;
                x = xp;
                xp = x->rb_parent;
                continue;
            }
            // Only the near nephew is red here; rotating it outwards gives the last case its red
            // far nephew.
            if (!is_red(w->rb_right)) {
                w->rb_left->rb_colour = RB_BLACK;
                w->rb_colour = RB_RED;
                rotate_right(t, w);
                w = xp->rb_right;
            }
            // The rotation adds a black on x's side while the subtree's top keeps its old colour,
            // so nothing above changes. Setting x to the root ends the loop.
            w->rb_colour = xp->rb_colour;
            xp->rb_colour = RB_BLACK;
            if (w->rb_right) w->rb_right->rb_colour = RB_BLACK;
            rotate_left(t, xp);
            x = t->root;
        } else {
            segment_descriptor *w = xp->rb_left;
            if (is_red(w)) {
                w->rb_colour = RB_BLACK;
                xp->rb_colour = RB_RED;
                rotate_right(t, xp);
                w = xp->rb_left;
            }
            if (!is_red(w->rb_left) && !is_red(w->rb_right)) {
                w->rb_colour = RB_RED;
                x = xp;
                xp = x->rb_parent;
                continue;
            }
            if (!is_red(w->rb_left)) {
                w->rb_right->rb_colour = RB_BLACK;
                w->rb_colour = RB_RED;
                rotate_left(t, w);
                w = xp->rb_left;
            }
            w->rb_colour = xp->rb_colour;
            xp->rb_colour = RB_BLACK;
            if (w->rb_left) w->rb_left->rb_colour = RB_BLACK;
            rotate_right(t, xp);
            x = t->root;
        }
    }
    if (x) x->rb_colour = RB_BLACK;
}

// With two children, the in-order successor is relinked into z's place; contents cannot be
// swapped, because the node is the descriptor itself.
void erase_node(seg_tree *t, segment_descriptor *z)
{
    segment_descriptor *x, *xp;
    u32 removed_colour = z->rb_colour;
    if (!z->rb_left) {
        x = z->rb_right;
        xp = z->rb_parent;
        transplant(t, z, x);
    } else if (!z->rb_right) {
        x = z->rb_left;
        xp = z->rb_parent;
        transplant(t, z, x);
    } else {
        segment_descriptor *y = leftmost(z->rb_right);
        // What leaves the tree's structure is y's old position, so y's colour, not z's, decides
        // whether a black went missing.
        removed_colour = y->rb_colour;
        x = y->rb_right;
        if (y->rb_parent == z) {
            // y moves up with x still below it, so x's parent is y; y's own parent link still
            // names z, which is leaving.
            xp = y;
        } else {
            xp = y->rb_parent;
            transplant(t, y, x);
            y->rb_right = z->rb_right;
            y->rb_right->rb_parent = y;
        }
        transplant(t, z, y);
        y->rb_left = z->rb_left;
        y->rb_left->rb_parent = y;
        y->rb_colour = z->rb_colour;
    }
    if (removed_colour == RB_BLACK) erase_fixup(t, x, xp);
    z->rb_left = z->rb_right = z->rb_parent = nullptr;
    z->rb_colour = RB_RED;
}

segment_descriptor *find(seg_tree *t, const segment_descriptor *sd)
{
    segment_descriptor *n = t->root;
    while (n) {
        const int c = seg_compare(t->ctx, sd, n);
        if (!c) return n;
        n = c < 0 ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

// -2 unless this very descriptor is a member.
int remove_seg(seg_tree *t, segment_descriptor *sd)
{
    // Compares pointers, since another descriptor with equal key and segment number would also be
    // found. Erasing a non-member would rewire the tree through unrelated links.
    if (find(t, sd) != sd) return -ENOENT;
    erase_node(t, sd);
    return 0;
}

segment_descriptor *first_of(seg_tree *t) { return leftmost(t->root); }
segment_descriptor *last_of(seg_tree *t) { return rightmost(t->root); }

// Erase blocks of a free_bad_tree member: with one bad column (a layout
// with a non-zero mask) and without any layout (two or more).
void bad_col_ebs(ftl_instance *fi, segment_descriptor *sd, int *bbr, int *bad)
{
    *bbr = *bad = 0;
    for (u32 eb = 0; eb < fi->ebs_per_seg; eb++) {
        wbl_eb_view view;
        if (!wbl_object_get_seg_eb(fi, sd, eb, 0, &view))
            (*bad)++;
        else if (view.bad_cols)
            (*bbr)++;
    }
}

// Called with 1 when a segment enters free_bad_tree and -1 when it leaves. The counters belong to
// the instance while locks are per pool, hence the atomic adds.
void account_free_bad(ftl_instance *fi, segment_descriptor *sd, int sign)
{
    int bbr, bad;
    bad_col_ebs(fi, sd, &bbr, &bad);
    if (bbr) atomic_add(sign * bbr, &fi->free_bbr_ebs);
    if (bad) atomic_add(sign * bad, &fi->free_bad_ebs);
}

bool ha_markers(const ftl_instance *fi) { return fi->feature_flags & FTL_FEAT_TAZO; }

// Free placement of populate and mark_free; the pool lock is held.
int insert_free(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    // free_cnt covers both free trees and rises only after a successful insertion, so a refused
    // duplicate leaves the counts alone.
    if (btu_wl_is_seg_bad(fi, sd)) {
        const int rc = insert_seg(&p->free_bad_tree, sd);
        if (rc) return rc;
        p->free_cnt++;
        account_free_bad(fi, sd, 1);
        return 0;
    }
    const int rc = insert_seg(&p->free_tree, sd);
    if (!rc) p->free_cnt++;
    return rc;
}

int insert_dirty(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    return insert_seg(btu_wl_is_seg_bad(fi, sd) ? &p->dirty_bad_tree : &p->dirty_tree, sd);
}

} // namespace

// The tree points to itself through ctx, so it must not be copied or moved afterwards. Any nodes
// already linked are dropped without being touched.
void btu_wl_init_tree(seg_tree *t, seg_key_fn key)
{
    t->root = nullptr;
    t->ctx = t;
    t->key = key;
}

// Returns -EBADMSG for a duplicate before writing any link, leaving tree and descriptor as they
// were. A descriptor still linked in another tree is not noticed, and its links there would be
// overwritten.
int insert_seg(seg_tree *t, segment_descriptor *sd)
{
    segment_descriptor *parent = nullptr, **link = &t->root;
    int c = 0;
    while (*link) {
        parent = *link;
        c = seg_compare(t->ctx, sd, parent);
        if (!c) return -EBADMSG;
        link = c < 0 ? &parent->rb_left : &parent->rb_right;
    }
    sd->rb_left = sd->rb_right = nullptr;
    sd->rb_parent = parent;
    sd->rb_colour = RB_RED;
    *link = sd;
    insert_fixup(t, sd);
    return 0;
}

void btu_wl_lock_pool(wl_pool *p) { spin_lock(&p->lock); }
void btu_wl_unlock_pool(wl_pool *p) { spin_unlock(&p->lock); }

// Null starts the walk at the lowest key. No lock is taken here, so hold the pool lock for the
// whole walk.
segment_descriptor *btu_wl_next_used_seg(wl_pool *p, segment_descriptor *sd)
{
    return sd ? successor(sd) : first_of(&p->used_tree);
}

bool btu_wl_is_seg_bad(ftl_instance *fi, segment_descriptor *sd)
{
    // Widened before multiplying: segment 5000 of 1 MiB segments starts at 5,242,880,000, beyond
    // 32 bits.
    const u64 base = (u64)sd->hdr.seg_no * fi->seg_size;
    for (u32 eb = 0; eb < fi->ebs_per_seg; eb++) {
        u8 cols = 0;
        const int rc = fi->flash->is_bad(fi->flash->ctx, base + (u64)eb * fi->eb_size, &cols);
        FMM_ASSERT(rc >= 0);
        // One bad erase block is enough to class the whole segment as bad.
        if (rc) return true;
    }
    return false;
}

int btu_wl_populate_tree(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    int rc;
    spin_lock(&p->lock);
    if (sd->hdr.type == SEG_TYPE_FREE) {
        rc = insert_free(fi, p, sd);
    } else if (sd->hdr.type == SEG_TYPE_DIRTY) {
        rc = insert_dirty(fi, p, sd);
    } else {
        // Every type other than free and dirty lands here.
        rc = insert_seg(&p->used_tree, sd);
        if (!rc) p->used_cnt++;
    }
    spin_unlock(&p->lock);
    return rc;
}

// Removes nothing, so the segment must already be out of its tree, for instance through
// btu_wl_get_dirty_seg.
int btu_wl_mark_free(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    spin_lock(&p->lock);
    const int rc = insert_free(fi, p, sd);
    spin_unlock(&p->lock);
    return rc;
}

// A segment that is not in the used tree gives -ENOENT and changes nothing.
int btu_wl_mark_dirty(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    spin_lock(&p->lock);
    int rc = remove_seg(&p->used_tree, sd);
    if (!rc) {
        p->used_cnt--;
        rc = insert_dirty(fi, p, sd);
    }
    spin_unlock(&p->lock);
    return rc;
}

// For a segment that is in no tree: unlike btu_wl_mark_dirty, it neither searches the used tree
// nor lowers used_cnt.
int btu_wl_mark_isolated_seg_dirty(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    spin_lock(&p->lock);
    const int rc = insert_dirty(fi, p, sd);
    spin_unlock(&p->lock);
    return rc;
}

// An order of 2 takes the low end, any other value the high end. Filter 1 limits the choice to
// free_tree, 2 to free_bad_tree, and 0 weighs one candidate from each.
int btu_wl_alloc_seg(ftl_instance *fi, wl_pool *p, int order, int filter,
                     segment_descriptor **out)
{
    FMM_ASSERT(filter >= 0 && filter <= 2);
    const bool least = order == 2;
    spin_lock(&p->lock);
    segment_descriptor *cand = nullptr;
    seg_tree *from = nullptr;
    if (filter) {
        from = filter == 1 ? &p->free_tree : &p->free_bad_tree;
        cand = least ? first_of(from) : last_of(from);
    } else {
        segment_descriptor *a = least ? first_of(&p->free_tree) : last_of(&p->free_tree);
        segment_descriptor *b = least ? first_of(&p->free_bad_tree) : last_of(&p->free_bad_tree);
        bool take_a;
        if (!a || !b) {
            // With one tree empty the other's candidate wins; with both empty cand becomes null
            // and the result is -ENOENT.
            take_a = a != nullptr;
        } else if (least) {
            // With the feature flag set, sequence 35 beats 40 even if its segment has been erased
            // more often.
            const seg_key_fn key = ha_markers(fi) ? get_key_as_seq_no : get_key_as_erase_cnt;
            const u32 ka = key(a), kb = key(b);
            take_a = ka != kb ? ka < kb : a->hdr.seg_no < b->hdr.seg_no;
        } else {
            // The most worn by erase count, whatever the trees are keyed by.
            const u32 ea = a->hdr.erase_count, eb = b->hdr.erase_count;
            // Ties go to the higher segment number, matching the order at a tree's high end: at 9
            // erases each, segment 6 beats 4.
            take_a = ea != eb ? ea > eb : a->hdr.seg_no > b->hdr.seg_no;
        }
        cand = take_a ? a : b;
        from = take_a ? &p->free_tree : &p->free_bad_tree;
    }
    int rc = -ENOENT;
    // Removal comes first because both trees use the same links in the descriptor.
    if (cand && !remove_seg(from, cand)) {
        p->free_cnt--;
        if (from == &p->free_bad_tree) account_free_bad(fi, cand, -1);
        if (!insert_seg(&p->used_tree, cand)) {
            p->used_cnt++;
            rc = 0;
        }
    }
    spin_unlock(&p->lock);
    *out = rc ? nullptr : cand;
    return rc;
}

// Falls back on free_bad_tree only when free_tree is empty. The segment is not put in the used
// tree, so the caller must file it again.
int btu_wl_get_free_seg(ftl_instance *fi, wl_pool *p, segment_descriptor **out)
{
    spin_lock(&p->lock);
    seg_tree *from = p->free_tree.root ? &p->free_tree : &p->free_bad_tree;
    segment_descriptor *sd = first_of(from);
    if (sd) {
        erase_node(from, sd);
        p->free_cnt--;
        if (from == &p->free_bad_tree) account_free_bad(fi, sd, -1);
    }
    spin_unlock(&p->lock);
    *out = sd;
    return sd ? 0 : -ENOENT;
}

// Filter 0 considers both dirty trees, 1 the plain one, 2 the bad one; other values find nothing.
// The segment leaves its tree, and no counter changes.
int btu_wl_get_dirty_seg(ftl_instance *, wl_pool *p, int filter, segment_descriptor **out)
{
    spin_lock(&p->lock);
    segment_descriptor *a = filter == 0 || filter == 1 ? first_of(&p->dirty_tree) : nullptr;
    segment_descriptor *b = filter == 0 || filter == 2 ? first_of(&p->dirty_bad_tree) : nullptr;
    bool take_a = a != nullptr;
    if (a && b) {
        const u32 ea = a->hdr.erase_count, eb = b->hdr.erase_count;
        // The less worn one wins: 10 erases beat 12, and equal counts go to the lower segment
        // number.
        take_a = ea != eb ? ea < eb : a->hdr.seg_no < b->hdr.seg_no;
    }
    segment_descriptor *sd = take_a ? a : b;
    if (sd) erase_node(take_a ? &p->dirty_tree : &p->dirty_bad_tree, sd);
    spin_unlock(&p->lock);
    *out = sd;
    return sd ? 0 : -ENOENT;
}

u32 btu_wl_seg_get_seq_no(ftl_instance *fi, u32 pool)
{
    wl_pool *p = &fi->wl_pools[pool];
    spin_lock(&p->lock);
    const segment_descriptor *a = first_of(&p->free_tree);
    const segment_descriptor *b = first_of(&p->free_bad_tree);
    const u32 sa = a ? a->hdr.alloc_seq : 0;
    const u32 sb = b ? b->hdr.alloc_seq : 0xFFFFFFFFu;
    spin_unlock(&p->lock);
    return sa < sb ? sa : sb;
}

// Prints in key order, so segment 42 with key 7 in pool 1 and letter F gives "1: 42,F,7". The
// caller must keep the tree from changing meanwhile.
void btu_wl_dump_tree(seg_tree *t, seq_file *m, u32 pool_no, char letter)
{
    for (segment_descriptor *n = first_of(t); n; n = successor(n))
        seq_printf(m, "%d: %d,%c,%d\n", (int)pool_no, (int)n->hdr.seg_no, letter, (int)t->key(n));
}

} // namespace ncxv3
