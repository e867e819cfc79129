// The log's collapse on a formatted zone of the model card: a cycle gives
// back every segment that was passive when it began, oldest first, marks
// their failing erase blocks bad and refills the free list; with the
// collapse thread running, a long run of commits never runs out of log
// segments and the zone comes up again afterwards.
#include "btu_fseg.h"
#include "btu_mtseg.h"
#include "btu_super.h"
#include "mtlog_tap.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "qftl_facade.h"
#include "test_support.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
// On a zone of 64 erase blocks a subchannel (the spare it fits): the log
// has as many segments of the same size as on a bigger zone, whose tables
// only make each bring-up cost more.
class collapse : public ftl_zone
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    void SetUp() override
    {
        ftl_zone::SetUp();
        saved_ = mtlog_collapse_enable;
        mtlog_tap_install(false);
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
    }
    void TearDown() override
    {
        mtlog_collapse_enable = saved_;
        ftl_zone::TearDown();
    }
    // n write segments closed: each barrier is one record, each commit
    // moves the log to its next segment.
    void close_segments(ftl_instance *fi, u32 n)
    {
        plat::module_scope sc(mod_);
        for (u32 i = 0; i < n; i++) {
            qftl_btu_mtlog_barrier(fi);
            btu_initiate_metalog_retention(fi, 1, 1);
        }
    }
    // Both stages up with the thread at rest, and `n` log segments passive.
    ftl_instance *up_with_passive(u32 n)
    {
        mtlog_collapse_enable = 0;
        ftl_instance *fi = full_up();
        if (!fi) return nullptr;
        close_segments(fi, n);
        EXPECT_EQ(mtlog_of(fi)->passive_count, n);
        return fi;
    }
    u32 list_len(list_head *h, spinlock_t *lk)
    {
        u32 n = 0;
        spin_lock(lk);
        for (list_head *p = h->next; p != h; p = p->next)
            n++;
        spin_unlock(lk);
        return n;
    }
    u32 seg_type(ftl_instance *fi, u32 s)
    {
        spin_lock(&fi->segs[s].lock);
        const u32 t = fi->segs[s].hdr.type;
        spin_unlock(&fi->segs[s].lock);
        return t;
    }
    // One cycle on the test's thread, then a commit request: served after
    // whatever the cycle queued, so the writer is idle once it returns.
    void cycle_and_settle(ftl_instance *fi)
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(mt_commit_collapsed_data(fi), 0);
        btu_initiate_metalog_retention(fi, 1, 1);
    }
    u32 saved_ = 1;
};

// Thread off: the cycles run here, one at a time. The cycle's reverse-map
// sync may send the writer on to a new segment (taken from the free list,
// the old one made passive); a commit request after the cycle lets the
// writer finish that before the lists are counted.
TEST_F(collapse, a_cycle_releases_the_passive_segments_and_refills_the_free_list)
{
    ftl_instance *fi = up_with_passive(3);
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    std::vector<u32> released;
    for (list_head *p = c->passive.next; p != &c->passive; p = p->next)
        released.push_back(list_entry(p, mtlog_seg_node, link)->seg->hdr.seg_no);
    const u32 cur_seg = c->cur->seg->hdr.seg_no;
    const u32 free0 = list_len(&c->free, &c->free_lock);
    cycle_and_settle(fi);
    // Each segment the writer took meanwhile left one passive behind.
    const u32 passive = c->passive_count;
    EXPECT_LE(passive, 1u);
    EXPECT_EQ(list_len(&c->free, &c->free_lock) + passive, free0 + 3);
    for (u32 s : released)
        EXPECT_NE(seg_type(fi, s) & SEG_TYPE_MTLOG_BIT, SEG_TYPE_MTLOG_BIT) << s;
    EXPECT_EQ(seg_type(fi, cur_seg) & SEG_TYPE_MTLOG_BIT, SEG_TYPE_MTLOG_BIT)
        << "the write segment stays in the log";
    EXPECT_EQ(c->clps_released, 3u);

    // Whatever is passive now is released; the refill takes k spare nodes,
    // or up to 8 with nothing passive.
    const u32 spare = list_len(&c->spare, &c->spare_lock) + passive;
    const u32 free1 = list_len(&c->free, &c->free_lock);
    cycle_and_settle(fi);
    const u32 refill = passive ? passive : std::min(spare, 8u);
    EXPECT_EQ(list_len(&c->free, &c->free_lock) + c->passive_count, free1 + refill);
    EXPECT_EQ(c->clps_passes, 2u);

    // The log goes on and a clean restart reads it back.
    close_segments(fi, 2);
    const u64 last = c->last_seq;
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(mtlog_of(fi)->last_seq, last);
    full_down(fi);
}

// A node's pending-bad bits name erase blocks of its segment; they are
// marked bad on the way to the erase pool, the first and the last.
TEST_F(collapse, pending_bad_erase_blocks_are_marked_bad_on_release)
{
    ftl_instance *fi = up_with_passive(1);
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    mtlog_seg_node *n = list_first_entry(&c->passive, mtlog_seg_node, link);
    const u32 last = fi->ebs_per_seg - 1;
    ASSERT_GT(last, 0u);
    n->pending_bad = 1ull | 1ull << last;
    const u64 base = (u64)fi->seg_size * n->seg->hdr.seg_no;
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(mt_commit_collapsed_data(fi), 0);
    }
    for (u32 eb = 0; eb <= last; eb++) {
        u8 cols = 0;
        const bool bad = fi->flash->is_bad(fi->flash->ctx, base + (u64)eb * fi->eb_size, &cols) > 0;
        EXPECT_EQ(bad, eb == 0 || eb == last) << eb;
    }
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
}

// A release that fails keeps its node: here the pending-bad mark uses up a
// reserve of nothing, the zone goes read-only and marking the segment dirty
// fails. Every node is still on a list for the way down to free.
TEST_F(collapse, a_failed_release_keeps_every_log_node)
{
    ftl_instance *fi = up_with_passive(1);
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    list_first_entry(&c->passive, mtlog_seg_node, link)->pending_bad = 1;
    fi->bb_limit = 0;
    {
        plat::module_scope sc(mod_);
        EXPECT_NE(mt_commit_collapsed_data(fi), 0);
    }
    EXPECT_TRUE(btu_is_readonly(fi));
    // The writer may be moving its segment between the lists meanwhile.
    u32 held = 0;
    EXPECT_TRUE(eventually([&] {
        held = list_len(&c->passive, &c->passive_lock) + list_len(&c->free, &c->free_lock) +
               list_len(&c->spare, &c->spare_lock) + (READ_ONCE(c->cur) ? 1u : 0u);
        return held == MTLOG_SEG_NODES;
    })) << held;
    __atomic_fetch_and(&fi->state, ~FTL_ST_READONLY, __ATOMIC_SEQ_CST);
    full_down(fi);
}

// Thread on: many more commits than the log has segments; the thread gives
// them back as they go passive, so the writer never waits for good.
TEST_F(collapse, the_thread_keeps_the_log_within_its_segments)
{
    mtlog_collapse_enable = 1;
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    close_segments(fi, 3 * MTLOG_SEG_NODES);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_GT(__atomic_load_n(&c->clps_released, __ATOMIC_RELAXED), (u64)MTLOG_SEG_NODES);
    EXPECT_EQ(c->last_seq, 3 * MTLOG_SEG_NODES - 1);
    // What the log still holds depends on how far the stop's collapse got:
    // the zone comes up and its log goes on.
    full_down(fi);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(btu_is_readonly(fi));
    close_segments(fi, 2);
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
}

// The map's GC asking for another pass gets it at once: twice, then done,
// is three passes. Asked for ever, a stop ends the thread quietly: no
// read-only state, and the zone stops cleanly and comes up again.
TEST_F(collapse, another_pass_when_the_map_gc_asks_and_a_quiet_stop_while_it_asks)
{
    ftl_instance *fi = up_with_passive(1);
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    const u64 passes = c->clps_passes;
    plat::fault_arm("ftl_mtc_gc_again", 2);
    cycle_and_settle(fi);
    plat::fault_clear("ftl_mtc_gc_again");
    EXPECT_EQ(c->clps_passes, passes + 3);

    plat::log_capture log;
    plat::fault_arm("ftl_mtc_gc_again", -1);
    mtlog_collapse_enable = 1;
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(btu_mtlog_gc_init_thread(fi), 0);
    }
    const u64 running = __atomic_load_n(&c->clps_passes, __ATOMIC_RELAXED);
    EXPECT_TRUE(eventually(
        [&] { return __atomic_load_n(&c->clps_passes, __ATOMIC_RELAXED) > running + 2; }));
    {
        plat::module_scope sc(mod_);
        btu_mtlog_gc_deinit_thread(fi);
    }
    plat::fault_clear("ftl_mtc_gc_again");
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_FALSE(log.contains("CRITICAL"));
    EXPECT_FALSE(log.contains("fatal error"));
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(btu_mtlog_gc_init_thread(fi), 0);
    }
    close_segments(fi, 1);
    full_down(fi);
    EXPECT_FALSE(log.contains("CRITICAL"));
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
}

// A retention flag is taken once per log segment, never for another kind,
// and is gone once the segment is released.
TEST_F(collapse, a_log_segment_is_flagged_for_retention_once)
{
    ftl_instance *fi = up_with_passive(1);
    ASSERT_NE(fi, nullptr);
    segment_descriptor *sd = list_first_entry(&mtlog_of(fi)->passive, mtlog_seg_node, link)->seg;
    EXPECT_EQ(btu_meta_seg_retention_reloc(sd), 0);
    EXPECT_EQ(btu_meta_seg_retention_reloc(sd), 1);
    // Released, the segment goes to its next owner without the request.
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(mt_commit_collapsed_data(fi), 0);
    }
    EXPECT_EQ(segd_flags(sd) & SEGD_F_MTLOG_RETENTION, 0u);
    u32 s = fi->total_segs;
    while (s-- > 0 && seg_type(fi, s) != SEG_TYPE_FREE) {
    }
    ASSERT_LT(s, fi->total_segs);
    EXPECT_EQ(btu_meta_seg_retention_reloc(&fi->segs[s]), 1);
    full_down(fi);
}

// The collapse thread's start first fills the free list with 16 segments,
// so the writer finds room at hand; with the thread turned off the fill
// still runs. (Right after a format nothing is erased yet and the fill
// finds no free segment, so it is looked at on a second start. A zone
// whose free and dirty segments are down to what host writes wait for
// gives none: full_stage.last_wait_is_bounded.)
TEST_F(collapse, the_start_fills_the_free_list_with_16_segments)
{
    mtlog_collapse_enable = 0;
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    ASSERT_TRUE(eventually([&] { return get_total_free_segs(fi) > 4 * fi->pool_count + 16; }));
    const u32 free0 = list_len(&c->free, &c->free_lock);
    const u32 spare0 = list_len(&c->spare, &c->spare_lock);
    ASSERT_GE(spare0, 16u);
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(btu_mtlog_gc_init_thread(fi), 0);
    }
    EXPECT_EQ(list_len(&c->free, &c->free_lock), free0 + 16);
    EXPECT_EQ(c->free_count, free0 + 16);
    EXPECT_EQ(list_len(&c->spare, &c->spare_lock), spare0 - 16);
    // The log goes on and a clean restart reads it back.
    close_segments(fi, 2);
    const u64 last = c->last_seq;
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(mtlog_of(fi)->last_seq, last);
    full_down(fi);
}

} // namespace
} // namespace ncx_test
