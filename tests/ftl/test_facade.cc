// The facade on a hand-built instance with the map, the metadata log's ring
// and the bad-block handler stand-ins: look-ups and their references, map
// updates and their slots, deletes and barriers completed by the writer
// thread, segment events, bad-block work, alternates.
#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <thread>
#include <tuple>

#include "btu_dump.h"
#include "ftl_geo.h"
#include "rmap_bare.h"
#include "ftl_standin.h"
#include "mtlog_tap.h"
#include "blk_status.h"
#include "plat/fault.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
// Geometry of hand_instance: 128 blocks a segment, 64 an erase block, 8
// sectors a block, 4 segments.
constexpr u32 SEG1 = 128, SEG2 = 256, SEG3 = 384;

struct facade : ::testing::Test {
    common_loaded common;
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    std::unique_ptr<rmap_bare> rm;

    void SetUp() override
    {
        mtlog_tap_install(true);
        sema_init(&fi->force_commit_sem, 1);
        spin_lock_init(&fi->state_lock);
        // Every block unwritten: a written block lowers its segment's
        // invalid count, the old block's release raises it again.
        for (auto &s : h.segs) {
            spin_lock_init(&s.lock);
            s.invalid_count = fi->blks_per_seg;
            // The allocation references of the writes, which the writer drops.
            s.alloc_refs = 1 << 20;
        }
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        ASSERT_EQ(btu_ns_init(fi), 0);
        // The writer applies what it writes to the reverse map.
        rm = std::make_unique<rmap_bare>(fi);
        ASSERT_EQ(rm->rc, 0);
        ASSERT_EQ(btu_mtlog_init_ds(fi, 512), 0);
        ASSERT_EQ(badblock_handler_init_ds(fi), 0);
        ASSERT_EQ(btu_rdwl_init(fi, nullptr), 0);
    }
    void TearDown() override
    {
        btu_mtlog_deinit_thread(fi);
        btu_mtlog_deinit_ds(fi, 1);
        btu_rdwl_deinit(fi);
        badblock_handler_deinit_ds(fi);
        rm.reset();
        btu_ns_deinit(fi);
        btu_trans_deinit(fi);
        seg_ref_busy_hook = nullptr;
        mtlog_tap_install(false);
        mtlog_tap_set_reserve_result(0);
    }
    // The map kind is chosen when the context is made.
    void remake(u64 features)
    {
        btu_ns_deinit(fi);
        btu_trans_deinit(fi);
        fi->feature_flags |= features;
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        ASSERT_EQ(btu_ns_init(fi), 0);
    }
    // A namespace of the sparse map with `n` key ranges (tree mode).
    void ns_up(u32 ns, ftlkr *r, u32 n, u64 dirty_blocks = 0)
    {
        const ns_setup_params p{0, 1, (s32)ns, n, r, 1ull << 30, 1ull << 30, dirty_blocks << 12};
        ASSERT_EQ(btu_ns_setup(fi, &p, 1), 0);
    }
    void map(u32 ns, u64 lbn, u32 pbn, u32 cls = 0, u32 attr = 0)
    {
        btu_trans_write_map_pbn(fi, ns, lbn, pbn, TRANS_WR_STATS, cls, attr);
    }
    u32 pbn_of(u32 ns, u64 lbn)
    {
        u32 p = 0;
        (void)qftl_btu_read_map_pbn(fi, ns, lbn, &p, nullptr);
        return p;
    }
    int refs(u32 pbn) { return qftl_btu_read_seg_reference(fi, pbn); }
    // Runs the writer and waits (a barrier) until everything queued is
    // durable; what it made durable, the barrier last.
    std::vector<mtlog_applied> flush()
    {
        if (!writer) {
            EXPECT_EQ(btu_mtlog_init_thread(fi), 0);
        }
        writer = true;
        qftl_btu_mtlog_barrier(fi);
        return mtlog_tap_applied(fi);
    }
    // Sector-level entry for (ns, lbn) over `base` with sector `sector` at
    // physical sector `psn`.
    void l4(u32 ns, u64 lbn, u32 sector, u64 psn, bool record = true)
    {
        u32 base = 0, seq = 0, ec = 0, isnew = 0;
        qftl_lock_lbn(fi, ns, lbn);
        ASSERT_GT(qftl_init_map_sector(fi, ns, lbn, 1, &base, &seq, &ec, &isnew, 0), 0);
        if (record) {
            ASSERT_EQ(qftl_write_map_sector(fi, ns, lbn, 1, 0, base, ec, sector, psn), 0);
        }
        qftl_unlock_lbn(fi, ns, lbn);
    }
    bool writer = false;
};

// ---- look-ups
TEST_F(facade, get_map_references_only_mapped_plain_blocks_of_a_built_map)
{
    u32 cls, pbn, seq, r4;
    // Unmapped: 0, pbn 0, no reference.
    EXPECT_EQ(qftl_btu_get_map(fi, 0, 5, 0, &cls, &pbn, &seq, &r4, 1, nullptr), 0);
    EXPECT_EQ(pbn, 0u);
    // Mapped before the map is built: the pbn, a counted read, no reference.
    map(0, 5, SEG1 + 3);
    EXPECT_EQ(qftl_btu_get_map(fi, 0, 5, 0, &cls, &pbn, &seq, &r4, 1, nullptr), 0);
    EXPECT_EQ(pbn, SEG1 + 3);
    EXPECT_EQ(refs(SEG1), 0);
    EXPECT_EQ(fi->reads, 1u);
    EXPECT_EQ(h.segs[1].cache_ctr[SEGD_C_READ], 1u);
    EXPECT_EQ(btu_rdwl_get_cnt(fi, (SEG1 + 3) / 64, 1), 0u);
    // Built: a reference of the kind asked, and the read-disturb count.
    qftl_set_fmap_read_state(fi, 1);
    EXPECT_EQ(qftl_btu_get_map(fi, 0, 5, 0, &cls, &pbn, &seq, &r4, 2, nullptr), 0);
    EXPECT_EQ(refs(SEG1), 2);
    EXPECT_EQ(btu_rdwl_get_cnt(fi, (SEG1 + 3) / 64, 1), 1u);
    qftl_btu_put_map(fi, SEG1 + 3, 2);
    EXPECT_EQ(refs(SEG1), 0);
    // A sector-level block: its base pbn, its sequence, no reference.
    l4(0, 5, 2, (u64)SEG2 * 8 + 17);
    EXPECT_EQ(qftl_btu_get_map(fi, 0, 5, 0, &cls, &pbn, &seq, &r4, 1, nullptr), 0);
    EXPECT_EQ(pbn, SEG1 + 3);
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(refs(SEG1), 0);
    EXPECT_EQ(fi->reads, 2u);
}

TEST_F(facade, get_map_class_and_key_range_of_a_sparse_namespace)
{
    remake(FTL_FEAT_SPARSE);
    ftlkr r{0, 99, 0, nullptr};
    ns_up(1, &r, 1);
    void *node = nullptr;
    ASSERT_EQ(key_range_lookup(btu_get_kr_handle_from_nsid(fi, 1), 10, &node), 0);
    map(1, 10, SEG1 + 1, 3);
    u32 cls, pbn, seq, r4;
    EXPECT_EQ(qftl_btu_get_map(fi, 1, 10, 2, &cls, &pbn, &seq, &r4, 1, nullptr), 0);
    EXPECT_EQ(pbn, 0u) << "another class than expected";
    EXPECT_EQ(qftl_btu_get_map(fi, 1, 10, 3, &cls, &pbn, &seq, &r4, 1, nullptr), 0);
    EXPECT_EQ(pbn, SEG1 + 1);
    EXPECT_EQ(cls, 3u);
    EXPECT_EQ(static_cast<key_range_node *>(node)->class_reads[3], 1u);
    EXPECT_EQ(qftl_btu_get_map(fi, 1, 100, 0, &cls, &pbn, &seq, &r4, 1, nullptr), -ENOENT);
}

// A segment that turns out wholly invalid answers -11: the look-up reads
// the map again and references the segment the block moved to.
TEST_F(facade, get_map_looks_again_after_a_changing_segment)
{
    qftl_set_fmap_read_state(fi, 1);
    map(0, 7, SEG1 + 9);
    h.segs[1].hdr.type = SEG_TYPE_PASSIVE;
    h.segs[1].invalid_count = fi->blks_per_seg;
    static facade *self;
    self = this;
    seg_ref_busy_hook = [](ftl_instance *, u32) { self->map(0, 7, SEG2 + 4); };
    u32 cls, pbn, seq, r4;
    EXPECT_EQ(qftl_btu_get_map(fi, 0, 7, 0, &cls, &pbn, &seq, &r4, 1, nullptr), 0);
    EXPECT_EQ(pbn, SEG2 + 4);
    EXPECT_EQ(refs(SEG1), 0);
    EXPECT_EQ(refs(SEG2), 1);
}

TEST_F(facade, read_map_sector_references_the_sector_not_its_base)
{
    qftl_set_fmap_read_state(fi, 1);
    map(0, 3, SEG1 + 2);
    const u64 psn = (u64)SEG2 * 8 + 21;
    l4(0, 3, 4, psn);
    u64 got = 0;
    u32 seq = 0, cls, present = 0;
    EXPECT_EQ(qftl_read_map_sector(fi, 0, 3, 4, &got, 0, &seq, &cls, &present), 0);
    EXPECT_EQ(got, psn);
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(refs(SEG2), 1);
    EXPECT_EQ(refs(SEG1), 0);
    // Another sequence than expected: nothing, no reference.
    EXPECT_EQ(qftl_read_map_sector(fi, 0, 3, 4, &got, 9, &seq, &cls, &present), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(refs(SEG2), 1);
    // A sector still in the base block: its place there, a reference on it.
    EXPECT_EQ(qftl_read_map_sector(fi, 0, 3, 5, &got, 0, &seq, &cls, &present), 0);
    EXPECT_EQ(present, 0u);
    EXPECT_EQ(got * 512 / 4096, SEG1 + 2);
    EXPECT_EQ(refs(SEG1), 1);
}

TEST_F(facade, read_map_sector_that_finds_the_sector_gone_on_the_retry)
{
    map(0, 3, SEG1 + 2);
    l4(0, 3, 1, (u64)SEG2 * 8 + 3);
    h.segs[2].hdr.type = SEG_TYPE_USB_PASSIVE;
    h.segs[2].invalid_count = fi->blks_per_seg * 8;
    static facade *self;
    self = this;
    seg_ref_busy_hook = [](ftl_instance *, u32) { self->map(0, 3, 0); };
    u64 got = 1;
    u32 seq = 0, cls, present;
    EXPECT_EQ(qftl_read_map_sector(fi, 0, 3, 1, &got, 0, &seq, &cls, &present), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(refs(SEG2), 0);
}

TEST_F(facade, cond_update)
{
    remake(FTL_FEAT_SPARSE);
    h.segs[1].hdr.erase_count = 7;
    map(0, 1, SEG1 + 5, 1, 4);
    map(0, 2, SEG1 + 6, 1, 4);
    l4(0, 2, 0, 0, false); // a sector write not yet recorded
    const struct {
        u64 lbn;
        u32 pbn, ec, seq;
        int want;
        u32 cls_after;
    } cases[] = {
        {9, 2, 0, 0, -EINVAL, 0},       // not mapped
        {1, SEG1 + 5, 6, 0, 0, 1},      // another erase count
        {1, SEG1 + 4, 7, 0, 0, 1},      // another pbn
        {1, SEG1 + 5, 7, 3, 0, 1},      // another sequence
        {1, SEG1 + 5, 7, 0, 1, 3},      // as expected
        {1, QFTL_PBN_ANY, 1, 1, 1, 3},  // any: no checks
        {2, QFTL_PBN_ANY, 0, 0, 2, 1},  // sector writes pending
    };
    // The attribute the block device changes is the entry's class; its
    // data attribute stays.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        SCOPED_TRACE(c.pbn);
        EXPECT_EQ(qftl_btu_cond_update(fi, 0, c.lbn, c.pbn, c.ec, c.seq, 3), c.want);
        u32 cls = 0, attr = 0;
        btu_trans_get_entry(fi, 0, c.lbn, nullptr, &attr, &cls);
        EXPECT_EQ(cls, c.cls_after);
        EXPECT_EQ(attr, c.lbn == 9 ? 0u : 4u);
    }
}

// ---- updates
TEST_F(facade, update_map_writes_the_map_and_queues_the_old_entry)
{
    h.segs[1].hdr.erase_count = 3;
    map(0, 40, SEG1 + 1);
    const qftl_map_update u{40, SEG2 + 8, 0, 6};
    int dropped = 0;
    EXPECT_EQ(qftl_btu_update_map(fi, &u, SEG1 + 1, 3, 0, &dropped, 0, 2), 0);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(pbn_of(0, 40), SEG2 + 8);
    EXPECT_EQ(fi->repeat_updates, 0u);
    EXPECT_EQ(qftl_btu_lbn_collison(fi, 0, 40), -1);
    const qftl_map_update again{40, SEG2 + 9, 0, 6};
    EXPECT_EQ(qftl_btu_update_map(fi, &again, SEG2 + 8, 0, 0, &dropped, 0, 2), 0);
    EXPECT_EQ(fi->repeat_updates, 1u);
    const auto a = flush();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].slot.e.lbn, 40u);
    EXPECT_EQ(a[0].slot.e.pbn, SEG2 + 8);
    EXPECT_EQ(a[0].slot.e.attr, 6u);
    EXPECT_EQ(a[0].slot.old_pbn, SEG1 + 1);
    EXPECT_EQ(a[0].slot.caller_class, 2u);
    EXPECT_EQ(a[1].slot.old_pbn, SEG2 + 8);
    EXPECT_EQ(a[2].slot.e.lbn, SPECIAL_LBN_BARRIER);
}

// A stale update: dropped, the new block put back, a cleared slot queued.
TEST_F(facade, update_map_drops_a_stale_update)
{
    h.segs[1].hdr.erase_count = 3;
    map(0, 40, SEG1 + 1);
    const struct {
        u32 old, ec;
        u32 flags;
        int refs;
    } cases[] = {
        {SEG1 + 1, 4, 0, 0},                    // another erase count
        {SEG1 + 2, 3, 0, 0},                    // another pbn
        {SEG1 + 1, 3, QFTL_UPD_CHECK_REFS, 1},  // the old segment is being read
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.old);
        atomic_set(&h.segs[1].read_refs, c.refs);
        h.segs[2].alloc_refs = 5;
        const qftl_map_update u{40, SEG2 + 8, 0, 0};
        int dropped = 0;
        EXPECT_EQ(qftl_btu_update_map(fi, &u, c.old, c.ec, 0, &dropped, c.flags, 0), 0);
        EXPECT_EQ(dropped, 1);
        EXPECT_EQ(h.segs[2].alloc_refs, 4);
        EXPECT_EQ(pbn_of(0, 40), SEG1 + 1);
    }
    atomic_set(&h.segs[1].read_refs, 0);
    const auto a = flush();
    ASSERT_EQ(a.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a[i].slot.e.lbn, 0u);
        EXPECT_EQ(a[i].slot.e.pbn, 0u);
    }
}

struct iter_src {
    struct item {
        u32 ns;
        u64 lbn;
        u32 pbn, cls;
        int valid;
    };
    std::vector<item> items;
    size_t at = 0;
    static int next(void *ctx, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *, int *valid)
    {
        auto *s = static_cast<iter_src *>(ctx);
        if (s->at == s->items.size()) return 1;
        const item &i = s->items[s->at++];
        *ns = i.ns, *lbn = i.lbn, *pbn = i.pbn, *cls = i.cls, *valid = i.valid;
        return 0;
    }
};

struct done_rec {
    int calls = 0, status = 1;
    static void fn(void *arg, int st)
    {
        auto *d = static_cast<done_rec *>(arg);
        d->calls++;
        d->status = st;
    }
};

TEST_F(facade, update_map_iter_batches)
{
    remake(FTL_FEAT_SPARSE | FTL_FEAT_QUORL);
    ns_up(1, nullptr, 0, 2);
    btu_ns_owner_quorl(fi, 1);
    btu_ns_sdl(fi, 1, 1);
    btu_ns_attr_fb_set(fi, 1, 1, 2); // at the limit
    h.segs[2].alloc_refs = 3;
    iter_src src;
    src.items = {{0, 1, SEG1 + 1, 1, 1}, {0, 2, SEG2 + 1, 0, 0}, {1, 3, SEG1 + 3, 1, 1}};
    const u32 attrs[4] = {11, 12, 13, 14};
    done_rec d;
    EXPECT_EQ(qftl_btu_update_map_iter(fi, iter_src::next, &src, done_rec::fn, &d, 4, attrs, 5,
                                       0, 0),
              0);
    EXPECT_EQ(pbn_of(0, 1), SEG1 + 1);
    EXPECT_EQ(pbn_of(0, 2), 0u) << "not valid: not mapped";
    EXPECT_EQ(h.segs[2].alloc_refs, 2) << "its block put back";
    u32 cls = 0, attr = 0;
    btu_trans_get_entry(fi, 1, 3, nullptr, &attr, &cls);
    EXPECT_EQ(cls, 3u) << "over the dirty limit";
    EXPECT_EQ(attr, 13u);
    // No iterator: the slots, the completion on the last, no update.
    done_rec none;
    EXPECT_EQ(qftl_btu_update_map_iter(fi, nullptr, nullptr, done_rec::fn, &none, 2, nullptr, 0,
                                       0, 0),
              0);
    const auto a = flush();
    ASSERT_EQ(a.size(), 4u + 2u + 1u);
    EXPECT_EQ(a[0].slot.e.attr, 11u);
    EXPECT_EQ(a[0].slot.caller_class, 5u);
    EXPECT_EQ(a[1].slot.e.lbn, 0u);
    EXPECT_EQ(a[3].slot.cb.done, done_rec::fn);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, -ENOSPC);
    EXPECT_EQ(a[4].slot.e.lbn, 0u);
    EXPECT_EQ(a[5].slot.e.lbn, 0u);
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(none.status, 0);
}

// A sparse map with no node left for a new key: nothing is mapped or logged
// for it, its block goes back and the write is told; the stale-check update
// is dropped, the old mapping kept.
TEST_F(facade, an_update_the_sparse_map_has_no_room_for_fails)
{
    remake(FTL_FEAT_SPARSE);
    ns_up(1, nullptr, 0);
    map(1, 5, SEG1 + 5);
    plat::fault_arm("ftl_sparse_node", 1000);
    h.segs[2].alloc_refs = 3;
    iter_src src;
    src.items = {{1, 5, SEG2 + 1, 0, 1}, {1, 6, SEG2 + 2, 0, 1}};
    done_rec d;
    EXPECT_EQ(qftl_btu_update_map_iter(fi, iter_src::next, &src, done_rec::fn, &d, 2, nullptr, 0,
                                       0, 0),
              0);
    EXPECT_EQ(pbn_of(1, 5), SEG2 + 1) << "an existing key needs no node";
    EXPECT_EQ(pbn_of(1, 6), 0u);
    EXPECT_EQ(h.segs[2].alloc_refs, 2) << "the unmapped block put back";
    const qftl_map_update u{7, SEG2 + 3, 1, 0};
    int dropped = 0;
    EXPECT_EQ(qftl_btu_update_map(fi, &u, 0, 0, 0, &dropped, 0, 2), 0);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(pbn_of(1, 7), 0u);
    EXPECT_EQ(h.segs[2].alloc_refs, 1);
    plat::fault_clear("ftl_sparse_node");
    const auto a = flush();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].slot.e.pbn, SEG2 + 1);
    EXPECT_EQ(a[1].slot.e.lbn, 0u) << "no record of the unmapped key";
    EXPECT_EQ(a[1].slot.e.pbn, 0u);
    EXPECT_EQ(a[2].slot.e.pbn, 0u);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, -ENOMEM);
}

TEST_F(facade, update_map_iter_restore_writes_the_map_only)
{
    iter_src src;
    src.items = {{0, 8, SEG1 + 8, 0, 0}, {0, 9, SEG1 + 9, 0, 1}};
    EXPECT_EQ(qftl_btu_update_map_iter(fi, iter_src::next, &src, nullptr, nullptr, 0, nullptr, 0,
                                       1, fi->lsize / fi->sec_size),
              0);
    EXPECT_EQ(pbn_of(0, 8), SEG1 + 8);
    EXPECT_EQ(pbn_of(0, 9), SEG1 + 9);
    EXPECT_EQ(mtlog_tap_counts_of(fi).reserved_slots, 0u);
    EXPECT_EQ(qftl_btu_lbn_collison(fi, 0, 8), 0);
}

// ---- delete, barrier, events
TEST_F(facade, delete_map)
{
    mtlog_tap_set_reserve_result(-EAGAIN);
    EXPECT_EQ(qftl_btu_delete_map(fi, 0, 4, 1, 0), -EAGAIN);
    EXPECT_EQ(mtlog_tap_counts_of(fi).reserved_slots, 0u);
    mtlog_tap_set_reserve_result(0);
    EXPECT_EQ(qftl_btu_delete_map(fi, 0, 4, 1, 0), -EINVAL) << "not mapped";
    auto c = mtlog_tap_counts_of(fi);
    EXPECT_EQ(c.reserved, 1u);
    EXPECT_EQ(c.returned, 1u);
    map(0, 4, SEG1 + 4);
    map(0, 5, SEG1 + 5);
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    writer = true;
    EXPECT_EQ(qftl_btu_delete_map(fi, 0, 4, 1, 6), 0);
    EXPECT_EQ(pbn_of(0, 4), 0u) << "durable once the wait ends";
    mtlog_tap_set_write_status(fi, -EIO);
    EXPECT_EQ(qftl_btu_delete_map(fi, 0, 5, 1, 6), -EIO) << "the durable delete's status";
    EXPECT_TRUE(btu_is_readonly(fi)) << "a failed log write";
    const auto a = mtlog_tap_applied(fi);
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a.back().status, -EIO);
    const mtlog_applied &del = a[a.size() - 2];
    EXPECT_EQ(del.slot.e.lbn, 4u);
    EXPECT_EQ(del.slot.e.pbn, 1u);
    EXPECT_EQ(del.slot.old_pbn, SEG1 + 4);
    EXPECT_EQ(del.slot.caller_class, 6u);
}

// Waiters issued before the writer runs sleep until it does; the barrier
// ends after everything queued before it.
TEST_F(facade, barrier_waits_for_the_writer)
{
    map(0, 1, SEG1 + 1);
    const qftl_map_update u{1, SEG1 + 2, 0, 0};
    int dropped = 0;
    ASSERT_EQ(qftl_btu_update_map(fi, &u, SEG1 + 1, 0, 0, &dropped, 0, 0), 0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        qftl_btu_mtlog_barrier(fi);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return mtlog_tap_counts_of(fi).reserved_slots == 2; }));
    EXPECT_FALSE(done.load());
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    writer = true;
    join_idle(t);
    EXPECT_TRUE(done.load());
    const auto a = mtlog_tap_applied(fi);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].slot.e.lbn, 1u);
    EXPECT_EQ(a[1].slot.e.lbn, SPECIAL_LBN_BARRIER);
    EXPECT_EQ(a[1].slot.caller_class, 3u);
}

// Without a metadata log there is nothing to wait for: the barrier returns.
TEST_F(facade, barrier_without_a_metadata_log_returns)
{
    btu_mtlog_deinit_ds(fi, 1);
    qftl_btu_mtlog_barrier(fi);
    ASSERT_EQ(btu_mtlog_init_ds(fi, 512), 0);
}

TEST_F(facade, segment_events)
{
    done_rec d;
    EXPECT_EQ(qftl_btu_update_usb_segment_map(fi, SEG2 + 77, done_rec::fn, &d, 1), 0);
    EXPECT_EQ(qftl_btu_set_gc_segment_map(fi, 11, 2), 0);
    EXPECT_EQ(qftl_btu_set_data_segment_map(fi, 12, 3), 0);
    EXPECT_EQ(btu_write_del_seg_log(fi, 13, 4), 0);
    mtlog_tap_set_reserve_result(-EAGAIN);
    EXPECT_EQ(btu_write_del_seg_log(fi, 14, 4), -EAGAIN);
    mtlog_tap_set_reserve_result(0);
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    writer = true;
    btu_initiate_metalog_retention(fi, 1, 1);
    EXPECT_EQ(mtlog_tap_counts_of(fi).durable, 4u);
    EXPECT_EQ(mtlog_tap_counts_of(fi).served, 1u);
    // Parity events do not wake the writer: they go with the next batch.
    EXPECT_EQ(qftl_btu_update_raid15_map(fi, 15, 5), 0);
    EXPECT_EQ(qftl_btu_mark_raid55_map(fi, 16, 6), 0);
    EXPECT_EQ(mtlog_tap_counts_of(fi).reserved_slots, 2u);
    const auto a = flush();
    const struct {
        u64 key;
        u32 value, cls;
    } want[] = {{SPECIAL_LBN_USB_SEG, SEG2, 1}, {SPECIAL_LBN_GC_SEG, 11, 2},
                {SPECIAL_LBN_DATA_SEG, 12, 3},  {SPECIAL_LBN_DEL_SEG, 13, 4},
                {SPECIAL_LBN_RAID15, 15, 5},    {SPECIAL_LBN_RAID55, 16, 6},
                {SPECIAL_LBN_BARRIER, 0, 3}};
    ASSERT_EQ(a.size(), std::size(want));
    for (size_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].slot.e.lbn, want[i].key);
        EXPECT_EQ(a[i].slot.e.pbn, want[i].value);
        EXPECT_EQ(a[i].slot.e.ns, 0u);
        EXPECT_EQ(a[i].slot.caller_class, want[i].cls);
    }
    EXPECT_EQ(d.calls, 1);
}

// A segment's kind is what its marker left in the node of its first block;
// a node flagged with two kinds, or with none, names no kind.
TEST_F(facade, segment_kind_from_the_reverse_map)
{
    const int saved = gc_map_enable;
    gc_map_enable = 1;
    const struct {
        u32 seg;
        u64 marker; // 0: none recorded
        u32 priv;   // set by hand when nonzero
        int want;
    } rows[] = {
        {0, 0, 0, 0},
        {1, SPECIAL_LBN_GC_SEG, 0, -8},
        {2, SPECIAL_LBN_DATA_SEG, 0, -9},
        {3, SPECIAL_LBN_USB_SEG, 0, -3},
        {3, 0, QTF_PRIV_GC | QTF_PRIV_DATA, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.seg);
        if (r.marker) {
            ASSERT_EQ(rm->add(r.seg * fi->blks_per_seg, r.marker, 0, 0), 0);
        }
        if (r.priv) {
            qtf_tree *t = rmap_of(fi)->tree;
            qtf_detail::l1e(t, r.seg * fi->blks_per_seg / qtf_entries_per_node(t))->priv = r.priv;
        }
        EXPECT_EQ(get_segment_special_lbn(fi, r.seg), r.want);
    }
    EXPECT_EQ(get_segment_special_lbn(fi, 1u << 30), 0) << "beyond the map";
    gc_map_enable = saved;
}

// An update takes the ring, then the block; a delete of the same block
// must take them in the same order (the lock checker stops the process on
// an inversion, and two threads would deadlock).
TEST_F(facade, delete_and_update_share_the_lock_order)
{
    map(0, 9, SEG1 + 9);
    const qftl_map_update u{9, SEG1 + 10, 0, 0};
    int dropped = 0;
    ASSERT_EQ(qftl_btu_update_map(fi, &u, SEG1 + 9, 0, 0, &dropped, 0, 0), 0);
    EXPECT_EQ(qftl_btu_delete_map(fi, 0, 9, 0, 0), 0);
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    writer = true;
    const int n = stress(200);
    std::thread del([&] {
        for (int i = 0; i < n; i++)
            (void)qftl_btu_delete_map(fi, 0, 9, i % 2, 0);
    });
    for (int i = 0; i < n; i++) {
        // Never a block onto itself: the writer releases the old block
        // and, for a delete, the block the key held.
        const u32 cur = pbn_of(0, 9);
        u32 p = SEG1 + 10 + (u32)(i % 50);
        if (p == cur) p = SEG1 + 10 + (u32)((i + 1) % 50);
        const qftl_map_update v{9, p, 0, 0};
        int dr = 0;
        qftl_btu_update_map(fi, &v, cur, 0, 0, &dr, 0, 0);
        // Keep within the ring, as the writers' credits do.
        if (i % 64 == 63) qftl_btu_mtlog_barrier(fi);
    }
    join_idle(del);
    (void)flush();
}

// ---- the stand-ins other modules build on
TEST_F(facade, sector_level_entries)
{
    h.segs[1].hdr.erase_count = 4;
    map(0, 6, SEG1 + 6);
    u32 base = 0, seq = 0, ec = 0, isnew = 0;
    qftl_lock_lbn(fi, 0, 6);
    EXPECT_EQ(qftl_init_map_sector(fi, 0, 6, 1, &base, &seq, &ec, &isnew, 0), 1);
    EXPECT_EQ(std::make_tuple(base, seq, ec, isnew), std::make_tuple(SEG1 + 6, 1u, 4u, 1u));
    EXPECT_EQ(qftl_init_map_sector(fi, 0, 6, 1, &base, &seq, &ec, &isnew, 0), 2);
    EXPECT_EQ(std::make_tuple(seq, isnew), std::make_tuple(2u, 0u));
    EXPECT_EQ(qftl_write_map_sector(fi, 0, 6, 1, 0, base, 3, 2, 1000), 1) << "another erase count";
    EXPECT_EQ(qftl_write_map_sector(fi, 0, 6, 1, 0, SEG1, 4, 2, 1000), 1) << "another base";
    EXPECT_EQ(qftl_write_map_sector(fi, 0, 6, 1, 0, base, 4, 2, 1000), 0);
    EXPECT_EQ(qftl_map_sector_drop_ref(fi, 0, 6, base, 4), 0);
    EXPECT_EQ(qftl_map_sector_drop_ref(fi, 0, 6, base, 5), -1);
    qftl_init_map_seq(fi, 0, 6, 40);
    qftl_unlock_lbn(fi, 0, 6);
    EXPECT_EQ(btu_trans_is_sector_from_orig_pbn(fi, 0, 6, 2), 0);
    EXPECT_EQ(btu_trans_is_sector_from_orig_pbn(fi, 0, 6, 3), 1);
    EXPECT_EQ(btu_trans_is_sector_from_orig_pbn(fi, 0, 99, 3), 1);
    u32 raw = 0, s4 = 0, r4 = 9;
    EXPECT_EQ(btu_trans_read_map_pbn(fi, 0, 6, &raw, &s4, &r4, nullptr, nullptr, nullptr, 0, 0),
              SEG1 + 6);
    EXPECT_TRUE(TRANS_IS_L4_REF(raw));
    EXPECT_EQ(std::make_pair(s4, r4), std::make_pair(40u, 0u));
    // A new mapping clears the entry.
    map(0, 6, SEG2);
    EXPECT_EQ(btu_trans_read_map_pbn(fi, 0, 6, &raw, &s4, &r4, nullptr, nullptr, nullptr, 0, 0),
              SEG2);
    EXPECT_EQ(std::make_pair(raw, s4), std::make_pair(SEG2, 0u));
    // A cache-owned namespace's unmapped block is refused.
    btu_ns_owner_quorl(fi, 0); // a radix-tree instance's table holds namespace 0 alone
    EXPECT_EQ(qftl_init_map_sector(fi, 0, 7, 1, &base, &seq, &ec, &isnew, 0), 0);
    EXPECT_EQ(std::make_pair(seq, isnew), std::make_pair(255u, 0u));
}

TEST_F(facade, map_dump_reverse_map_and_retention)
{
    btu_paging_dump_map_nodes(fi); // logs: no data nodes dumped
    // A dump's data node goes whole into the radix tree, under its number.
    EXPECT_EQ(btu_trans_map_start(fi), (u32)trans_of(fi)->nlbn);
    u32 dnode[1024] = {};
    dnode[5] = SEG1 + 5;
    ASSERT_EQ(btu_trans_add_data_node(fi, 0, dnode), 0);
    EXPECT_EQ(static_cast<const u32 *>(btu_trans_get_data_node(fi, 0))[5], SEG1 + 5);
    dnode[5] = 0;
    ASSERT_EQ(btu_trans_add_data_node(fi, 0, dnode), 0);
    btu_trans_map_dump_set_state(fi, 0x10);
    EXPECT_EQ(btu_trans_map_dump_read_state(fi), 0x10u);
    ASSERT_EQ(rm->add(SEG1 + 1, 77, 0, 0), 0);
    u64 lbns[3];
    u32 nsids[3];
    ASSERT_EQ(btu_rmap_read(fi, SEG1, 3, nsids, lbns, nullptr, nullptr), 0);
    EXPECT_EQ((s64)lbns[0], QTF_LBN_EMPTY);
    EXPECT_EQ(lbns[1], 77u);
    EXPECT_EQ(nsids[1], 0u);
    EXPECT_EQ(btu_rmap_read(fi, 4 * 128 - 1, 2, nsids, lbns, nullptr, nullptr), -EINVAL);
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    writer = true;
    btu_initiate_metalog_retention(fi, 0, 1);
    btu_initiate_metalog_retention(fi, 1, 1);
    const auto c = mtlog_tap_counts_of(fi);
    EXPECT_EQ(c.served, 2u) << "a retention pass and a commit";
}

TEST_F(facade, broken_contracts_stop_the_host)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    btu_trans_map_dump_set_state(fi, TRANS_DUMP_WRITING);
    EXPECT_DEATH(map(0, 1, SEG1), "BUG");
    btu_trans_map_dump_set_state(fi, 0);
    EXPECT_DEATH(qftl_init_map_seq(fi, 0, 1, 5), "BUG") << "no sector-level entry";
    EXPECT_DEATH(qftl_btu_put_seg_reference(fi, SEG1, 1), "BUG");
    u32 first;
    get_map_buffer(fi, &first, mtlog_of(fi)->ring->slots, nullptr);
    put_map_buffer_nowakeup(fi, nullptr);
    EXPECT_DEATH(get_map_buffer(fi, &first, 1, nullptr), "BUG");
}

// ---- bad-block work, credits, callbacks, alternates
// The handler's rings (no handler thread runs here).
bbh_work_queue &ring(ftl_instance *fi, int n) { return bbh_of(fi)->q[n]; }
int pending(ftl_instance *fi, int n) { return atomic_read(&ring(fi, n).pending); }
const bbh_work_item &last_item(ftl_instance *fi, int n)
{
    const bbh_work_queue &q = ring(fi, n);
    return q.items[(q.head + q.slots - 1) % q.slots];
}

TEST_F(facade, relocate_holds_one_reference_per_queued_erase_block)
{
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, SEG1 + 1, 0, BLK_STATUS_UE, 0), 0);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 1), 1);
    // The same erase block again: already queued, 0, no extra reference.
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, SEG1 + 2, 0, 0, 1), 0);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 1), 1);
    EXPECT_EQ(pending(fi, BBH_RING_NORMAL), 1);
    EXPECT_EQ(pending(fi, BBH_RING_PRIO), 0);
    EXPECT_EQ(last_item(fi, BBH_RING_NORMAL).type, (u32)RELOCATE);
    EXPECT_EQ(bbh_get_pending_relocate_count(bbh_of(fi)), 1u);
    // The ring refuses (full): its code, the reference dropped.
    bbh_work_queue &q = ring(fi, BBH_RING_NORMAL);
    const u32 tail = q.tail;
    q.tail = (q.head + 1) % q.slots;
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, SEG2 + 1, 0, 0, 0), -ENOSPC);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 2), 0);
    q.tail = tail;
    // ... and the erase block is not left marked as queued.
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, SEG2 + 1, 0, 0, 0), 0);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 2), 1);
}

TEST_F(facade, realign_references_each_column)
{
    int ctx;
    EXPECT_EQ(qftl_add_badblock_work_realign(fi, &ctx, SEG3 + 1, 0x29, 15 | 16u << 16, 1, 0), 0);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 3), 3);
    bbh_pl_realign p;
    memcpy(&p, last_item(fi, BBH_RING_NORMAL).payload, sizeof(p));
    EXPECT_EQ(p.mask, 0x29u);
    EXPECT_EQ(p.ctx, (u64)(uintptr_t)&ctx);
    EXPECT_EQ(last_item(fi, BBH_RING_NORMAL).value, 1u);
    bbh_work_queue &q = ring(fi, BBH_RING_NORMAL);
    q.tail = (q.head + 1) % q.slots;
    EXPECT_EQ(qftl_add_badblock_work_realign(fi, nullptr, SEG3 + 1, 0x3, 0, 1, 0), -ENOSPC);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 3), 3);
}

TEST_F(facade, work_that_would_write_is_refused_once_read_only)
{
    btu_set_readonly(fi, "test");
    u32 pbn = 0;
    alloc_pool_set aps{};
    EXPECT_EQ(qftl_btu_alloc_blocks(fi, 16, &pbn, &aps, 0, ALLOC_HOST, 0, nullptr, nullptr,
                                    nullptr, nullptr, 0),
              -EROFS);
    EXPECT_EQ(qftl_btu_try_alloc_blocks(fi, 16, &pbn, &aps, 0, ALLOC_HOST, 0, nullptr, nullptr,
                                        nullptr, 0),
              -EROFS);
    EXPECT_EQ(qftl_add_badblock_work_write_resubmit(fi, nullptr, SEG1, 0, 0, 0), -EROFS);
    EXPECT_EQ(qftl_add_badblock_work_realign(fi, nullptr, SEG1, 1, 0, 0, 0), -EROFS);
    EXPECT_EQ(qftl_add_badblock_work_relocate(fi, SEG1, 0, 0, 0), -EROFS);
    EXPECT_EQ(qftl_btu_update_map_iter(fi, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, 0,
                                       0),
              -EROFS);
    EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, 1), 0);
    EXPECT_EQ(mtlog_tap_counts_of(fi).reserved_slots, 0u);
    // Reads go on.
    EXPECT_EQ(qftl_add_badblock_work_read_retry(fi, 0, 1, 0, SEG1, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_item(fi, BBH_RING_PRIO).type, (u32)READ_RETRY);
    EXPECT_EQ(qftl_add_badblock_work_read_resubmit(fi, nullptr, SEG1, 0, 0, 1), 0);
    EXPECT_EQ(last_item(fi, BBH_RING_PRIO).type, (u32)READ_RESUBMIT);
    EXPECT_EQ(pending(fi, BBH_RING_PRIO), 2);
    EXPECT_EQ(pending(fi, BBH_RING_NORMAL), 0);
}

int rd_cb(u64, u64, u32) { return 1; }
int wr_cb(u64, u32, u64, u32, u32, u64, u32) { return 2; }
int realign_cb(u64, u32, u32, u16 *) { return 3; }
int retry_cb(u64, u32, u64, u32, u64, u32, u64, u32) { return 4; }
int commit_cb(void *, u32, u32, u32, u32) { return 0; }

TEST_F(facade, callbacks_credits_and_statistics)
{
    int arg;
    qftl_register_force_commit_callback(fi, commit_cb, &arg);
    EXPECT_EQ(fi->force_commit, commit_cb);
    EXPECT_EQ(fi->force_commit_arg, &arg);
    qftl_unregister_force_commit_callback(fi);
    EXPECT_EQ(fi->force_commit, nullptr);
    const bbh_callbacks &r = bbh_of(fi)->cb;
    qftl_register_resubmit_callback(fi, rd_cb, wr_cb);
    qftl_register_realign_callback(fi, realign_cb);
    qftl_register_read_retry_callback(fi, retry_cb);
    EXPECT_EQ(r.read_resubmit, rd_cb);
    EXPECT_EQ(r.write_resubmit, wr_cb);
    EXPECT_EQ(r.realign, realign_cb);
    EXPECT_EQ(r.read_retry, retry_cb);
    qftl_unregister_resubmit_callback(fi);
    qftl_unregister_realign_callback(fi);
    qftl_unregister_read_retry_callback(fi);
    EXPECT_EQ(r.read_resubmit, nullptr);
    EXPECT_EQ(r.write_resubmit, nullptr);
    EXPECT_EQ(r.realign, nullptr);
    EXPECT_EQ(r.read_retry, nullptr);
    EXPECT_EQ(qftl_get_badblock_credit(fi), 0);
    qftl_put_badblock_credit(fi);
    qftl_btu_update_err_stats(fi, BLK_STATUS_UE, 3);
    EXPECT_EQ(fi->err.usb_meta_rd.ue, 1u);
    // Without its reconstruction buffers the repair refuses, and the
    // facade answers what it answered.
    EXPECT_EQ(qftl_fixup_err_sb(fi, nullptr), -ENOMEM);
}

} // namespace
} // namespace ncx_test
