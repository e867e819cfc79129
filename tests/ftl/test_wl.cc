// Wear-levelling trees and passive segments on a hand-built instance: bad
// rows come from a flash table held in memory, bad columns from the
// segments' own records through the layouts.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btu_fseg.h"
#include "ftl_geo.h"
#include "mem_flash.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;
using ncx_test::hand_instance;
using ncx_test::mem_flash;

// Every segment number a case uses must stay below this, as seg() indexes h.segs with no range
// check.
constexpr u32 NSEGS = 64;

// Red-black shape of a tree, its order and parent links; the members in
// order, or a failure.
struct tree_check {
    const seg_tree *t;
    std::vector<u32> order;
    bool ok = true;

    // Returns the black height below and including `n`, counting an empty child as 1, so a black
    // node with two red leaves gets 1 from each side and returns 2. Colour 0 is red. A mismatch
    // only clears `ok` and the walk goes on, so `order` still lists the members for the failure
    // message.
    int walk(const segment_descriptor *n, const segment_descriptor *parent)
    {
        if (!n) return 1;
        if (n->rb_parent != parent) ok = false;
        const bool red = n->rb_colour == 0;
        // A red node may not have a red child; a missing child counts as black.
        if (red && ((n->rb_left && n->rb_left->rb_colour == 0) ||
                    (n->rb_right && n->rb_right->rb_colour == 0)))
            ok = false;
        // The node is recorded between its two subtrees, which is what makes `order` the tree's
        // key order.
        const int lh = walk(n->rb_left, n);
        order.push_back(n->hdr.seg_no);
        const int rh = walk(n->rb_right, n);
        if (lh != rh) ok = false;
        return lh + (red ? 0 : 1);
    }
    explicit tree_check(const seg_tree *tree) : t(tree)
    {
        // A red root breaks no rule that walk() tests, so it needs its own check. An empty tree
        // passes with an empty `order`.
        if (t->root && t->root->rb_colour == 0) ok = false;
        walk(t->root, nullptr);
    }
};

// Each case places segments by hand in the trees of one pool and then compares tree contents, pool
// counts and the instance's two bad-block counters with known values. SetUp() must leave nothing
// of an earlier row behind, since the table cases call it once more for each row.
struct wl : testing::Test {
    hand_instance h;
    // Bound while the fixture is constructed, so `h` has to be declared before it.
    ftl_instance &f = *h.fi;
    mem_flash mf;
    sb_flash_ops ops{};
    wl_pool pool{};

    // Also run again by table cases to start each row afresh.
    void SetUp() override
    {
        mf = mem_flash{};
        ops = mf.ops();
        // make_pool() only ever sets its feature flag, so a row that asked for sequence keys would
        // pass them on to the next row without this.
        f.feature_flags = 0;
        // These counters live in the instance and not in the pool, so rebuilding the pool does not
        // reset them, and the cases compare absolute values.
        atomic_set(&f.free_bbr_ebs, 0);
        atomic_set(&f.free_bad_ebs, 0);
        f.flash = &ops;
        f.seg_size = f.eb_size * f.ebs_per_seg;
        f.total_segs = NSEGS;
        // Fresh descriptors drop the tree links, erase counts and bad-column records of the
        // previous row.
        h.segs.assign(NSEGS, segment_descriptor{});
        for (u32 s = 0; s < NSEGS; s++) {
            h.segs[s].hdr.seg_no = s;
            h.segs[s].hdr.type = SEG_TYPE_FREE;
        }
        // Taken again after the assign, which may have moved the array.
        f.segs = h.segs.data();
        f.wl_pools = &pool;
        make_pool(false);
    }
    // `pool` is declared after `h` and is destroyed before it, so the instance must not go on
    // pointing at it.
    void TearDown() override { f.wl_pools = nullptr; }

    // With `ha` the two free trees are keyed by allocation sequence; the used and dirty trees stay
    // keyed by erase count either way. Call it only while no segment is in a tree: it drops the
    // roots without unlinking the members, and a key function changed later would not match the
    // order already built.
    void make_pool(bool ha)
    {
        if (ha) f.feature_flags |= FTL_FEAT_TAZO;
        pool = wl_pool{};
        pool.last_seg = NSEGS - 1;
        spin_lock_init(&pool.lock);
        const seg_key_fn fk = ha ? get_key_as_seq_no : get_key_as_erase_cnt;
        btu_wl_init_tree(&pool.free_tree, fk);
        btu_wl_init_tree(&pool.free_bad_tree, fk);
        btu_wl_init_tree(&pool.used_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&pool.dirty_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&pool.dirty_bad_tree, get_key_as_erase_cnt);
    }

    segment_descriptor *seg(u32 n) { return &h.segs[n]; }
    // Sets the fields the trees use as keys, so call it only for a segment that is in no tree: a
    // new key on a linked node would leave it in the wrong place. The one-argument form changes
    // nothing and is the one to use for members.
    segment_descriptor *seg(u32 n, u32 ec, u32 seq = 0, u32 type = SEG_TYPE_FREE)
    {
        segment_descriptor *s = seg(n);
        s->hdr.erase_count = ec;
        s->hdr.alloc_seq = seq;
        s->hdr.type = type;
        return s;
    }
    // An erase block of a segment bad in `cols`, as the bad-block unit and
    // the segment's record both tell it.
    void bad_eb(u32 n, u32 eb, u8 cols)
    {
        // The table is keyed by the byte offset at which the row starts: the segment's start plus
        // whole erase blocks.
        mf.bad[(u64)n * f.seg_size + (u64)eb * f.eb_size] = cols;
        // The column mask sits in the low bits and the number of bad columns above it. For `cols`
        // 0x5 that is 0x5 with 2 shifted up by SEG_EB_COLS_COUNT_SHIFT.
        h.segs[n].hdr.eb_cols[eb] = (u16)(cols | __builtin_popcount(cols) << SEG_EB_COLS_COUNT_SHIFT);
    }
    // Checks the red-black rules on each call as well, so every comparison of members also tests
    // the tree's shape. A broken shape is reported but does not end the case, because a fatal
    // assertion cannot be used in a function that returns a value.
    std::vector<u32> members(const seg_tree &t)
    {
        tree_check c(&t);
        EXPECT_TRUE(c.ok);
        return c.order;
    }
    // Passing null asks for the first member and passing a member asks for its successor. The pool
    // lock is held over the whole walk so that the tree cannot change between two steps.
    std::vector<u32> used_walk()
    {
        std::vector<u32> v;
        btu_wl_lock_pool(&pool);
        for (segment_descriptor *s = btu_wl_next_used_seg(&pool, nullptr); s;
             s = btu_wl_next_used_seg(&pool, s))
            v.push_back(s->hdr.seg_no);
        btu_wl_unlock_pool(&pool);
        return v;
    }
    int bbr() { return atomic_read(&f.free_bbr_ebs); }
    int bad() { return atomic_read(&f.free_bad_ebs); }
};

// ---- start-up placement and marking

TEST_F(wl, PopulatePlacesByTypeAndBadRows)
{
    // The bad rows must be recorded before the segments are placed, as the tree is chosen at that
    // moment.
    bad_eb(2, 1, 0x4);
    bad_eb(4, 0, 0x1);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(1, 5)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(2, 5)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(3, 5, 0, SEG_TYPE_DIRTY)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(4, 5, 0, SEG_TYPE_DIRTY)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(5, 9, 0, SEG_TYPE_PASSIVE)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(6, 1, 0, SEG_TYPE_ZOMBIE)), 0);
    EXPECT_EQ(members(pool.free_tree), std::vector<u32>{1});
    EXPECT_EQ(members(pool.free_bad_tree), std::vector<u32>{2});
    EXPECT_EQ(members(pool.dirty_tree), std::vector<u32>{3});
    EXPECT_EQ(members(pool.dirty_bad_tree), std::vector<u32>{4});
    // Passive and zombie segments share the used tree, where erase count 1 comes before 9.
    EXPECT_EQ(used_walk(), (std::vector<u32>{6, 5}));
    EXPECT_EQ(pool.free_cnt, 2u);
    EXPECT_EQ(pool.used_cnt, 2u);
    // Two dirty segments were placed, yet this count stays at 0: start-up placement does not touch
    // it.
    EXPECT_EQ(pool.dirty_cnt, 0u);
    // Only segment 2 adds to the counter. Segment 4 has a bad row too, but it lies in a dirty
    // tree, and only members of the free bad tree are counted.
    EXPECT_EQ(bbr(), 1);
    EXPECT_EQ(bad(), 0);
}

TEST_F(wl, DuplicateInsertChangesNothing)
{
    struct row {
        u32 type;
        bool bad_row;
    } rows[] = {{SEG_TYPE_FREE, false}, {SEG_TYPE_FREE, true}, {SEG_TYPE_PASSIVE, false},
                {SEG_TYPE_DIRTY, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        SetUp();
        if (r.bad_row) bad_eb(7, 0, 0x3);
        ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(7, 3, 0, r.type)), 0);
        const u32 fc = pool.free_cnt, uc = pool.used_cnt;
        const int b1 = bbr(), b2 = bad();
        // The one-argument seg() keeps the key, so the second insert meets an equal pair of key
        // and segment number, and the refusal has to come before any counter moves.
        EXPECT_EQ(btu_wl_populate_tree(&f, &pool, seg(7)), -EBADMSG);
        EXPECT_EQ(pool.free_cnt, fc);
        EXPECT_EQ(pool.used_cnt, uc);
        EXPECT_EQ(bbr(), b1);
        EXPECT_EQ(bad(), b2);
        const seg_tree *trees[] = {&pool.free_tree, &pool.free_bad_tree, &pool.used_tree,
                                   &pool.dirty_tree, &pool.dirty_bad_tree};
        // Summed over all five trees, so a second insert that landed in some other tree would show
        // up too.
        u32 seen = 0;
        for (const seg_tree *t : trees) seen += (u32)members(*t).size();
        EXPECT_EQ(seen, 1u);
    }
}

TEST_F(wl, EqualKeysOrderBySegmentNumber)
{
    // Inserted as 9, 3, 6 so that the expected order cannot come from the order of insertion.
    for (u32 s : {9u, 3u, 6u}) ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(s, 4)), 0);
    // Same segment number again with the same key is the same member.
    EXPECT_EQ(insert_seg(&pool.free_tree, seg(6)), -EBADMSG);
    EXPECT_EQ(members(pool.free_tree), (std::vector<u32>{3, 6, 9}));
}

TEST_F(wl, BadColumnsCountedWhileInFreeBadTree)
{
    // An erase block with exactly one bad column adds to `bbr`, one with two or more adds to
    // `bad`, and one with none adds to neither. For 0x5/0x8 the first block has two bad columns
    // and the second has one, giving 1 and 1; for 0x7/0x6 both have several, giving 0 and 2.
    struct row {
        u8 eb0, eb1;
        int bbr, bad;
    } rows[] = {
        {0x1, 0x2, 2, 0}, // one bad column in each erase block
        {0x3, 0x0, 0, 1}, // two in one, the other clean
        {0x5, 0x8, 1, 1},
        {0x7, 0x6, 0, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)r.eb0 << "/" << (int)r.eb1);
        SetUp();
        bad_eb(10, 0, r.eb0);
        bad_eb(10, 1, r.eb1);
        ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(10, 1)), 0);
        EXPECT_EQ(members(pool.free_bad_tree), std::vector<u32>{10});
        EXPECT_EQ(bbr(), r.bbr);
        EXPECT_EQ(bad(), r.bad);
        segment_descriptor *out = nullptr;
        // Allocation moves the segment from the free bad tree to the used tree, so its blocks must
        // leave both counters.
        ASSERT_EQ(btu_wl_alloc_seg(&f, &pool, 2, 0, &out), 0);
        EXPECT_EQ(out, seg(10));
        EXPECT_EQ(bbr(), 0);
        EXPECT_EQ(bad(), 0);
        // Back in through the free path, out through get_free_seg.
        ASSERT_EQ(btu_wl_mark_dirty(&f, &pool, seg(10)), 0);
        // Filter 2 takes from the dirty bad tree only. The segment is then in no tree, which it
        // has to be before it can be marked free again.
        ASSERT_EQ(btu_wl_get_dirty_seg(&f, &pool, 2, &out), 0);
        ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(10)), 0);
        EXPECT_EQ(bbr(), r.bbr);
        // This way out must take the blocks off the counters just as allocation does.
        ASSERT_EQ(btu_wl_get_free_seg(&f, &pool, &out), 0);
        EXPECT_EQ(bbr(), 0);
        EXPECT_EQ(bad(), 0);
    }
}

TEST_F(wl, SegmentBadWhenAnyRowIsBad)
{
    mf.bad[(u64)5 * f.seg_size + f.eb_size] = 0x10; // last row of segment 5
    // This is the last byte of segment 6. Rows are looked up by their start offset, so the entry
    // must make neither segment 6 nor segment 7 bad.
    mf.bad[(u64)7 * f.seg_size - 1] = 0x1;          // not a row start
    EXPECT_TRUE(btu_wl_is_seg_bad(&f, seg(5)));
    EXPECT_FALSE(btu_wl_is_seg_bad(&f, seg(4)));
    EXPECT_FALSE(btu_wl_is_seg_bad(&f, seg(6)));
    EXPECT_FALSE(btu_wl_is_seg_bad(&f, seg(7)));
}

TEST_F(wl, MarkDirtyOnlyFromUsedTree)
{
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(1, 2)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(2, 2, 0, SEG_TYPE_DIRTY)), 0);
    // The three refusals cover a free member, a segment already dirty and one in no tree. None may
    // move a segment or change a count, which the checks below confirm.
    EXPECT_EQ(btu_wl_mark_dirty(&f, &pool, seg(1)), -ENOENT);
    EXPECT_EQ(btu_wl_mark_dirty(&f, &pool, seg(2)), -ENOENT);
    EXPECT_EQ(btu_wl_mark_dirty(&f, &pool, seg(3, 2)), -ENOENT);
    EXPECT_EQ(members(pool.free_tree), std::vector<u32>{1});
    EXPECT_EQ(members(pool.dirty_tree), std::vector<u32>{2});
    EXPECT_TRUE(members(pool.used_tree).empty());
    EXPECT_EQ(pool.free_cnt, 1u);
    EXPECT_EQ(pool.used_cnt, 0u);

    bad_eb(4, 1, 0x2);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(4, 8, 0, SEG_TYPE_ACTIVE)), 0);
    ASSERT_EQ(btu_wl_mark_dirty(&f, &pool, seg(4)), 0);
    EXPECT_EQ(members(pool.dirty_bad_tree), std::vector<u32>{4});
    EXPECT_EQ(pool.used_cnt, 0u);
    // An isolated segment (in no tree) enters a dirty tree with no count.
    ASSERT_EQ(btu_wl_mark_isolated_seg_dirty(&f, &pool, seg(5, 1)), 0);
    // Erase count 1 puts segment 5 ahead of segment 2, which has 2.
    EXPECT_EQ(members(pool.dirty_tree), (std::vector<u32>{5, 2}));
    EXPECT_EQ(pool.free_cnt, 1u);
}

// ---- allocation and erase choices

TEST_F(wl, AllocChoiceAcrossBothFreeTrees)
{
    struct member {
        u32 seg, ec, seq;
        bool bad;
    };
    // Order 2 asks for the least key and order 1 for the most worn. Each row splits its members
    // over the two free trees, so the answer depends on comparing the candidates of both, with
    // ties settled by segment number. In the row with three members the free tree ends with
    // segment 2 (erase count 5) and the bad tree with segment 4 (erase count 20), so 4 wins
    // although segment 1 has 90.
    struct row {
        const char *what;
        bool ha;
        std::vector<member> m;
        int order;
        u32 want;
    } rows[] = {
        {"equal ec, least: lower number", false, {{5, 10, 0, false}, {3, 10, 0, true}}, 2, 3},
        {"equal ec, most: higher number", false, {{5, 10, 0, false}, {3, 10, 0, true}}, 1, 5},
        {"equal ec swapped, least", false, {{3, 10, 0, false}, {5, 10, 0, true}}, 2, 3},
        {"equal ec swapped, most", false, {{3, 10, 0, false}, {5, 10, 0, true}}, 1, 5},
        {"least ec wins", false, {{3, 20, 0, false}, {5, 10, 0, true}}, 2, 5},
        {"most ec wins", false, {{3, 20, 0, false}, {5, 10, 0, true}}, 1, 3},
        {"ha least: sequence, not ec", true, {{3, 50, 1, false}, {5, 10, 2, true}}, 2, 3},
        {"ha least: sequence, other way", true, {{3, 10, 9, false}, {5, 50, 2, true}}, 2, 5},
        {"ha equal sequence: lower number", true, {{7, 10, 4, false}, {5, 50, 4, true}}, 2, 5},
        {"ha most: ec of the last members", true, {{3, 10, 1, false}, {5, 50, 2, true}}, 1, 5},
        {"ha most: ec, not sequence", true, {{3, 50, 1, false}, {5, 10, 2, true}}, 1, 3},
        // The last member by sequence is 2 (ec 5), not 1 (ec 90).
        {"ha most: last by sequence",
         true,
         {{1, 90, 1, false}, {2, 5, 7, false}, {4, 20, 3, true}},
         1,
         4},
        {"only free_bad_tree", false, {{8, 1, 0, true}}, 2, 8},
        {"only free_tree", false, {{8, 100, 0, false}}, 1, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        // Comes after SetUp(), which builds a pool keyed by erase count, and before the first
        // insert, because the key function fixes the order of the tree.
        make_pool(r.ha);
        for (const member &m : r.m) {
            if (m.bad) bad_eb(m.seg, 0, 0x1);
            ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(m.seg, m.ec, m.seq)), 0);
        }
        segment_descriptor *out = nullptr;
        ASSERT_EQ(btu_wl_alloc_seg(&f, &pool, r.order, 0, &out), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->hdr.seg_no, r.want);
        EXPECT_EQ(used_walk(), std::vector<u32>{r.want});
        // The chosen segment has moved from free to used, so one count falls by one as the other
        // rises.
        EXPECT_EQ(pool.free_cnt, (u32)r.m.size() - 1);
        EXPECT_EQ(pool.used_cnt, 1u);
    }
}

TEST_F(wl, AllocFilterTakesOneTreeOnly)
{
    bad_eb(1, 0, 0x1);
    bad_eb(2, 1, 0x1);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(1, 1)), 0);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(2, 9)), 0);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(3, 5)), 0);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(4, 7)), 0);
    // Filter 1 sees only the free tree and filter 2 only the free bad tree. The rows share one
    // pool and use it up: the free tree gives 3 (erase count 5) and then its last member 4, and
    // the bad tree gives 1 (erase count 1) and then 2.
    struct row {
        int order, filter;
        u32 want;
    } rows[] = {{2, 1, 3}, {1, 1, 4}, {2, 2, 1}, {1, 2, 2}};
    segment_descriptor *out = nullptr;
    for (const row &r : rows) {
        ASSERT_EQ(btu_wl_alloc_seg(&f, &pool, r.order, r.filter, &out), 0);
        EXPECT_EQ(out->hdr.seg_no, r.want) << r.order << "/" << r.filter;
    }
    // Starts out non-null so that the check below proves a failed allocation clears it.
    out = seg(0);
    EXPECT_EQ(btu_wl_alloc_seg(&f, &pool, 2, 1, &out), -ENOENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(btu_wl_alloc_seg(&f, &pool, 1, 0, &out), -ENOENT);
    EXPECT_EQ(pool.free_cnt, 0u);
    EXPECT_EQ(pool.used_cnt, 4u);
    // By erase count: 1, 5, 7, 9.
    EXPECT_EQ(used_walk(), (std::vector<u32>{1, 3, 4, 2}));
}

TEST_F(wl, GetFreeSegPrefersCleanSegments)
{
    // Segment 1 is the least worn with erase count 0, yet it must come last: the bad tree is used
    // only once the free tree is empty.
    bad_eb(1, 0, 0x1);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(1, 0)), 0);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(2, 50)), 0);
    ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(3, 40)), 0);
    std::vector<u32> got;
    segment_descriptor *out = nullptr;
    while (btu_wl_get_free_seg(&f, &pool, &out) == 0) got.push_back(out->hdr.seg_no);
    EXPECT_EQ(got, (std::vector<u32>{3, 2, 1}));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pool.free_cnt, 0u);
    // Unlike allocation, this call hands segments out without entering them in the used tree.
    EXPECT_EQ(pool.used_cnt, 0u);
    EXPECT_TRUE(used_walk().empty());
    EXPECT_EQ(bbr(), 0);
}

TEST_F(wl, DirtyChoiceLeastWornFirst)
{
    // Filter 0 looks at both dirty trees, 1 at the dirty tree and 2 at the dirty bad tree. With
    // filter 0, segment 4 (erase count 2) leads, then 1 and 2 tie at 5 across the two trees and
    // the lower number goes first, then 3 with 9.
    struct row {
        int filter;
        std::vector<u32> want;
    } rows[] = {{0, {4, 1, 2, 3}}, {1, {1, 3}}, {2, {4, 2}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        SetUp();
        bad_eb(2, 0, 0x1);
        bad_eb(4, 0, 0x1);
        ASSERT_EQ(btu_wl_mark_isolated_seg_dirty(&f, &pool, seg(1, 5)), 0);
        ASSERT_EQ(btu_wl_mark_isolated_seg_dirty(&f, &pool, seg(2, 5)), 0);
        ASSERT_EQ(btu_wl_mark_isolated_seg_dirty(&f, &pool, seg(3, 9)), 0);
        ASSERT_EQ(btu_wl_mark_isolated_seg_dirty(&f, &pool, seg(4, 2)), 0);
        std::vector<u32> got;
        segment_descriptor *out = nullptr;
        while (btu_wl_get_dirty_seg(&f, &pool, r.filter, &out) == 0) got.push_back(out->hdr.seg_no);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(wl, SequenceQueryLooksAtBothFirstMembers)
{
    // The answer is the smaller sequence number of the two trees' first members, but 0 whenever
    // the free tree is empty, even if the bad tree has a member.
    struct row {
        std::vector<std::pair<u32, bool>> m; // alloc_seq, bad
        u32 want;
    } rows[] = {
        {{}, 0},
        {{{7, true}}, 0}, // free_tree empty
        {{{7, false}}, 7},
        {{{7, false}, {3, true}}, 3},
        {{{4, false}, {9, false}, {5, true}}, 4},
    };
    for (const row &r : rows) {
        SetUp();
        make_pool(true);
        u32 n = 1;
        for (auto [sq, b] : r.m) {
            if (b) bad_eb(n, 1, 0x2);
            // Erase counts fall as the numbers rise, so trees wrongly keyed by erase count would
            // be noticed: in the last row the free tree would start with sequence 9 instead of 4,
            // and the answer would be 5.
            ASSERT_EQ(btu_wl_mark_free(&f, &pool, seg(n, 100 - n, sq)), 0);
            n++;
        }
        EXPECT_EQ(btu_wl_seg_get_seq_no(&f, 0), r.want) << r.m.size();
    }
}

TEST_F(wl, DumpListsMembersInOrder)
{
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(12, 7, 0, SEG_TYPE_PASSIVE)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(4, 9, 0, SEG_TYPE_ACTIVE)), 0);
    ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(30, 7, 0, SEG_TYPE_MTLOG_ACTIVE)), 0);
    std::string out(256, '\0');
    seq_file m;
    plat_seq_init(&m, out.data(), out.size());
    btu_wl_dump_tree(&pool.used_tree, &m, 3, 'U');
    // Cuts off the unused zero bytes, which would otherwise make the comparison fail.
    out.resize(m.count);
    EXPECT_EQ(out, "3: 12,U,7\n3: 30,U,7\n3: 4,U,9\n");
}

// Random placements, dirty marking and erasing against an ordered set: every
// tree stays a valid red-black tree in (key, number) order.
TEST_F(wl, RandomOperationsKeepTreesOrderedAndBalanced)
{
    // A fixed seed, so a failure comes back at the same round.
    std::mt19937 rng(42);
    using key = std::pair<u32, u32>; // erase count, segment
    // Pairs compare by erase count first and then by segment number, the same order the trees
    // keep, so the sets serve as the model.
    std::set<key> used, dirty, dirty_bad;
    // Every fifth segment gets one bad row, in its first or second erase block by turns.
    for (u32 s = 0; s < NSEGS; s += 5) bad_eb(s, s % 2, 0x1);
    std::vector<int> where(NSEGS, 0); // 0 none, 1 used, 2 dirty
    const int rounds = ncx_test::stress(3000);
    for (int i = 0; i < rounds; i++) {
        const u32 s = rng() % NSEGS;
        const bool isbad = s % 5 == 0;
        // Of the eight values four place a segment, three mark one dirty and one erases, so the
        // trees fill faster than they drain.
        const u32 op = rng() % 8;
        if (op < 4) { // place into used_tree
            // A segment still in a tree is left alone, as setting a new erase count on it would
            // break the tree's order.
            if (where[s]) continue;
            const u32 ec = rng() % 8; // many equal keys
            ASSERT_EQ(btu_wl_populate_tree(&f, &pool, seg(s, ec, 0, SEG_TYPE_PASSIVE)), 0);
            used.insert({ec, s});
            where[s] = 1;
        } else if (op < 7) { // dirty any member, or refuse a non-member
            const int rc = btu_wl_mark_dirty(&f, &pool, seg(s));
            // Holds both for segments in no tree and for those already dirty.
            if (where[s] != 1) {
                ASSERT_EQ(rc, -ENOENT);
                continue;
            }
            ASSERT_EQ(rc, 0);
            const key k{(u32)h.segs[s].hdr.erase_count, s};
            used.erase(k);
            (isbad ? dirty_bad : dirty).insert(k);
            where[s] = 2;
        } else { // erase the least worn dirty segment
            segment_descriptor *out = nullptr;
            const int rc = btu_wl_get_dirty_seg(&f, &pool, 0, &out);
            // Filter 0 has to find the least pair over both dirty trees, which is the first
            // element of the merged set.
            std::set<key> both(dirty);
            both.insert(dirty_bad.begin(), dirty_bad.end());
            if (both.empty()) {
                ASSERT_EQ(rc, -ENOENT);
                continue;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(out->hdr.seg_no, both.begin()->second);
            // Only one of the two sets holds the key; erasing it from the other does nothing.
            dirty.erase(*both.begin());
            dirty_bad.erase(*both.begin());
            where[out->hdr.seg_no] = 0;
        }
        // Comparing whole trees costs time in proportion to their size, so it is done only now and
        // then.
        if (i % 50 == 0 || i == rounds - 1) {
            auto nums = [](const std::set<key> &k) {
                std::vector<u32> v;
                for (auto &e : k) v.push_back(e.second);
                return v;
            };
            ASSERT_EQ(members(pool.used_tree), nums(used));
            ASSERT_EQ(members(pool.dirty_tree), nums(dirty));
            ASSERT_EQ(members(pool.dirty_bad_tree), nums(dirty_bad));
            ASSERT_EQ(pool.used_cnt, used.size());
        }
    }
}

// ---- passive segments

struct pseg : wl {
    // The switch is global and outlives the case, so its value is kept here and put back in
    // TearDown().
    int saved_map = gc_map_enable;
    void TearDown() override
    {
        gc_map_enable = saved_map;
        // The override hides the base version, which still has to detach the pool.
        wl::TearDown();
    }
    int passive() { return atomic_read(&f.passive_segs); }
    int usb() { return atomic_read(&f.usb_passive_segs); }
};

TEST_F(pseg, InitCountsOnlyThePassiveDataTypes)
{
    const u32 types[] = {SEG_TYPE_PASSIVE,       SEG_TYPE_USB_PASSIVE, SEG_TYPE_MTLOG_PASSIVE,
                         SEG_TYPE_PASSIVE,       SEG_TYPE_ACTIVE,      SEG_TYPE_RMAPL0_PASSIVE,
                         SEG_TYPE_USB_PASSIVE,   SEG_TYPE_PASSIVE,     SEG_TYPE_DIRTY};
    // Three entries are plain passive and two are USB passive. The metadata log and RMAPL0 passive
    // types must be left out of both counts.
    for (u32 i = 0; i < std::size(types); i++) seg(i)->hdr.type = types[i];
    // Starting from 40 shows that the init sets the counters afresh instead of adding to them.
    atomic_set(&f.passive_segs, 40);
    atomic_set(&f.usb_passive_segs, 40);
    EXPECT_EQ(btu_pseg_init(&f), 0);
    EXPECT_EQ(passive(), 3);
    EXPECT_EQ(usb(), 2);
    btu_pseg_deinit(&f);
}

TEST_F(pseg, ClearActiveSetsThePassiveForm)
{
    // The raw values show the bits at work: 0x20000002 loses bit 0x2 and gains 0x10000 to become
    // 0x20010000, and counts as passive. 0x10002 only loses bit 0x2 and moves neither counter.
    struct row {
        u32 from, to;
        int passive, usb;
    } rows[] = {
        {SEG_TYPE_ACTIVE, SEG_TYPE_PASSIVE, 1, 0},
        {0x20000002u, 0x20010000u, 1, 0},
        {SEG_TYPE_USB_ACTIVE, SEG_TYPE_USB_PASSIVE, 0, 1},
        {SEG_TYPE_MTLOG_ACTIVE, SEG_TYPE_MTLOG_PASSIVE, 0, 0},
        {0x10002u, 0x10000u, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.from);
        SetUp();
        // SetUp() does not reset these two, so each row has to.
        atomic_set(&f.passive_segs, 0);
        atomic_set(&f.usb_passive_segs, 0);
        seg(9)->hdr.type = r.from;
        btu_clear_active_set_passive(&f, seg(9));
        EXPECT_EQ(seg(9)->hdr.type, r.to);
        EXPECT_EQ(passive(), r.passive);
        EXPECT_EQ(usb(), r.usb);
    }
}

TEST_F(pseg, SetPassiveCountsAndRetypes)
{
    seg(1)->hdr.type = SEG_TYPE_ACTIVE;
    seg(2)->hdr.type = SEG_TYPE_USB_ACTIVE;
    seg(3)->hdr.type = SEG_TYPE_ALT;
    // Different non-zero starts show that each call adds to its own counter: 5 plus segments 1 and
    // 3 gives 7, and 6 plus segment 2 gives 7.
    atomic_set(&f.passive_segs, 5);
    atomic_set(&f.usb_passive_segs, 6);
    btu_set_passive(&f, seg(1));
    btu_set_usb_passive(&f, seg(2));
    btu_set_passive(&f, seg(3));
    EXPECT_EQ(seg(1)->hdr.type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(seg(2)->hdr.type, SEG_TYPE_USB_PASSIVE);
    EXPECT_EQ(seg(3)->hdr.type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(passive(), 7);
    EXPECT_EQ(usb(), 7);
}

TEST_F(pseg, TargetFlagsFollowTheGcDataMap)
{
    // A target flag survives only with the map on and a plain active data type, and even then only
    // the GC or DATA bit is kept: GC with DEACTIVATED and 0x100 becomes GC. For the other types,
    // or with the map off, the result is 0.
    struct row {
        int map;
        u32 type, flags, want;
    } rows[] = {
        {1, SEG_TYPE_ACTIVE, SEG_TGT_GC, SEG_TGT_GC},
        {1, SEG_TYPE_ACTIVE, SEG_TGT_DATA, SEG_TGT_DATA},
        {1, SEG_TYPE_ACTIVE, SEG_TGT_GC | SEG_TGT_DEACTIVATED | 0x100, SEG_TGT_GC},
        {1, SEG_TYPE_ACTIVE, SEG_TGT_DEACTIVATED, 0},
        {1, 0x20000002u, SEG_TGT_DATA | SEG_TGT_DEACTIVATED, SEG_TGT_DATA},
        {1, SEG_TYPE_USB_ACTIVE, SEG_TGT_DATA, 0},
        {1, SEG_TYPE_ALT, SEG_TGT_GC, 0},
        {0, SEG_TYPE_ACTIVE, SEG_TGT_GC, 0},
        {0, SEG_TYPE_ACTIVE, SEG_TGT_DATA, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.map << " " << std::hex << r.type << " " << r.flags);
        gc_map_enable = r.map;
        EXPECT_EQ(qftl_data_gc_map_enabled(), r.map != 0);
        segment_descriptor *sd = seg(11);
        sd->hdr.type = r.type;
        sd->target_flags = r.flags;
        btu_set_passive(&f, sd);
        EXPECT_EQ(sd->target_flags, r.want);
        EXPECT_EQ(sd->hdr.type, SEG_TYPE_PASSIVE);
        // The start-up path applies the same rule.
        if (!(r.type & SEG_TYPE_ACTIVE)) continue;
        // The first call has already changed both the type and the flags, so they are set again
        // before the second path is tried.
        sd->hdr.type = r.type;
        sd->target_flags = r.flags;
        btu_clear_active_set_passive(&f, sd);
        EXPECT_EQ(sd->target_flags, r.want);
    }
}

TEST_F(pseg, InconsistentStatesStopTheHost)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    gc_map_enable = 1;
    seg(1)->hdr.type = SEG_TYPE_ACTIVE;
    // One segment cannot be a target for data and for GC at once. The map has to be on here, since
    // with it off the flags are simply cleared.
    seg(1)->target_flags = SEG_TGT_DATA | SEG_TGT_GC;
    EXPECT_DEATH(btu_set_passive(&f, seg(1)), "BUG");
    seg(2)->hdr.type = SEG_TYPE_PASSIVE;
    // Clearing the active state demands an active segment; one that is already passive is a fatal
    // error.
    EXPECT_DEATH(btu_clear_active_set_passive(&f, seg(2)), "BUG");
}

TEST_F(wl, InconsistentStatesStopTheHost)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    segment_descriptor *out = nullptr;
    // The filters in use are 0, 1 and 2, so 3 has to stop the host.
    EXPECT_DEATH(btu_wl_alloc_seg(&f, &pool, 2, 3, &out), "BUG");
    // The instance holds a pointer to `ops`, so replacing the callback takes effect at once.
    ops.is_bad = [](void *, u64, u8 *) { return -EIO; };
    // A failed bad-block query must stop the host, as neither a good nor a bad answer would be
    // known to be right.
    EXPECT_DEATH(btu_wl_is_seg_bad(&f, seg(1)), "BUG");
}

} // namespace
