// The metadata log's state on a hand-built instance: the log's segments
// gathered in sequence order, the markers read and stored, the word-line
// template record, "meta_stats".
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstring>
#include <vector>

#include "btu_mtseg.h"
#include "common_fixture.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "plat/seq_file.h"
#include "tsr_crc32.h"

namespace ncx_test
{
namespace
{
// The common module gives the page pool the ring is taken from.
struct state_test : common_module {
    hand_instance h;
    ftl_instance *fi = h.fi.get();

    // Gives the instance twenty free segments, each with its number in its header and its lock
    // ready. A test marks the ones it wants as log segments before it calls btu_mtlog_init_ds,
    // which gathers them from these headers.
    void SetUp() override
    {
        common_module::SetUp();
        h.segs.resize(20);
        for (u32 s = 0; s < 20; s++) {
            h.segs[s].hdr.seg_no = s;
            h.segs[s].hdr.type = SEG_TYPE_FREE;
            spin_lock_init(&h.segs[s].lock);
        }
        // Growing the vector can move its storage, so the instance must be pointed at the
        // descriptors again after the resize.
        fi->segs = h.segs.data();
        fi->total_segs = 20;
        fi->seg_size = 2 * fi->eb_size;
        // Three segments of logical space: template_test relies on this number when it expects a
        // key of 2 * 3 * blks_per_seg.
        fi->lsize = 3ull * fi->seg_size;
        spin_lock_init(&fi->state_lock);
    }
    void TearDown() override
    {
        // Most tests tear the log down themselves, which leaves mtlog_of null; this catches one
        // that stopped at a failed assertion. It has to come before the common module goes, whose
        // page pool holds the ring.
        if (mtlog_of(fi)) btu_mtlog_deinit_ds(fi, 0);
        common_module::TearDown();
    }
    // Takes effect only at the next btu_mtlog_init_ds. The mark stays on the descriptor after the
    // log is torn down, so a test with several cases resets the types itself.
    void log_seg(u32 s, u64 seq, u32 type = SEG_TYPE_MTLOG_PASSIVE)
    {
        h.segs[s].hdr.type = type;
        mtlog_set_seg_seq(&h.segs[s], seq);
    }
    // The segments the spare nodes hold, in list order (-1 for none).
    std::vector<int> spare_segs()
    {
        // Walks the list without a lock, so it is for tests in which no other thread moves nodes.
        std::vector<int> v;
        mtlog_seg_node *n;
        list_for_each_entry(n, &mtlog_of(fi)->spare, link)
        {
            v.push_back(n->seg ? (int)n->seg->hdr.seg_no : -1);
        }
        return v;
    }
};

TEST_F(state_test, geometry_limits)
{
    // Two limits, each tried on both sides: 64 erase blocks in a segment pass and 65 are refused;
    // with 2 erase blocks, 8 slices pass and 10 are refused.
    const struct {
        u32 ebs;
        int rc;
        u32 slices;
    } cases[] = {{64, 0, 8}, {65, -EINVAL, 8}, {2, 0, 8}, {2, -EINVAL, 10}};
    for (const auto &k : cases) {
        fi->seg_size = k.ebs * fi->eb_size;
        fi->slices = k.slices;
        EXPECT_EQ(btu_mtlog_init_ds(fi, 0), k.rc) << k.ebs;
        // A refused init leaves no context behind, so only a successful one is torn down; the
        // pointer must be null either way.
        if (!k.rc) btu_mtlog_deinit_ds(fi, 0);
        EXPECT_EQ(mtlog_of(fi), nullptr);
    }
}

TEST_F(state_test, no_log_segment_is_an_empty_log)
{
    ASSERT_EQ(btu_mtlog_init_ds(fi, 0), 0);
    mtlog_ctx *c = mtlog_of(fi);
    EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_EMPTY);
    EXPECT_EQ(c->seg_seq, MTLOG_NO_SEQ);
    // All 16 nodes exist from the start and wait on the spare list without a segment.
    EXPECT_EQ(spare_segs(), std::vector<int>(16, -1));
    btu_mtlog_deinit_ds(fi, 0);
}

// Segments go to the node of their sequence from the smallest one; the
// sequence must run without a gap and fit the 16 nodes.
TEST_F(state_test, segments_in_sequence_order)
{
    // In the second row segments 3, 4 and 9 carry 7, 5 and 6, so the nodes hold 4, 9, 3, and the
    // last allocated segment is 3, the holder of the highest sequence. Sequence 21 after 5 is 16
    // places on, past the last node; 20 would land in node 15 but leaves a gap. The last row needs
    // all 64 bits: cut to 32, its sequence would read 6.
    const struct {
        std::vector<std::pair<u32, u64>> segs; // segment, sequence (descriptor order)
        int rc;
        u64 seq;
        u32 last_seg;
        std::vector<int> head; // the first nodes' segments
    } cases[] = {
        {{{3, 5}, {4, 6}, {9, 7}}, 0, 7, 9, {3, 4, 9, -1}},
        {{{3, 7}, {4, 5}, {9, 6}}, 0, 7, 3, {4, 9, 3, -1}},
        {{{3, 5}, {4, 6}, {9, 8}}, -EINVAL, 0, 0, {}},
        {{{3, 5}, {4, 5}}, -EINVAL, 0, 0, {}},
        {{{3, 5}, {4, 21}}, -EINVAL, 0, 0, {}},
        {{{3, 5}, {4, 20}}, -EINVAL, 0, 0, {}},
        {{{3, 0x100000005ull}, {4, 0x100000006ull}}, 0, 0x100000006ull, 4, {3, 4, -1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.segs.size());
        // The previous case's segments are still marked as log segments and would be gathered
        // again.
        for (auto &s : h.segs)
            s.hdr.type = SEG_TYPE_FREE;
        for (const auto &[s, q] : k.segs)
            log_seg(s, q);
        ASSERT_EQ(btu_mtlog_init_ds(fi, 0), k.rc);
        if (k.rc) {
            EXPECT_EQ(mtlog_of(fi), nullptr);
            continue;
        }
        mtlog_ctx *c = mtlog_of(fi);
        EXPECT_EQ(c->seg_seq, k.seq);
        EXPECT_EQ(c->last_alloc_seg, k.last_seg);
        EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_START);
        const auto v = spare_segs();
        // Only the first nodes are compared; the closing -1 in each list shows that no segment
        // follows the expected ones.
        EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + (long)k.head.size()), k.head);
        btu_mtlog_deinit_ds(fi, 0);
    }
}

TEST_F(state_test, seventeen_segments_are_too_many)
{
    // Segment 0 is active and the others passive, so both types have to count towards the limit.
    // The sequences 100 to 116 have no gap, which leaves their number as the reason for the
    // refusal; with segment 16 freed, 100 to 115 fill the 16 nodes exactly.
    for (u32 s = 0; s < 17; s++)
        log_seg(s, 100 + s, s ? SEG_TYPE_MTLOG_PASSIVE : SEG_TYPE_MTLOG_ACTIVE);
    EXPECT_EQ(btu_mtlog_init_ds(fi, 0), -EINVAL);
    h.segs[16].hdr.type = SEG_TYPE_FREE;
    ASSERT_EQ(btu_mtlog_init_ds(fi, 0), 0);
    EXPECT_EQ(mtlog_of(fi)->seg_seq, 115u);
    btu_mtlog_deinit_ds(fi, 0);
}

// Markers: read unless the zone starts dirty; stored at tear-down from the
// written segments (none: all ones), or left as they were when the
// bring-up unwinds.
TEST_F(state_test, markers)
{
    constexpr u64 NONE = MTLOG_NO_SEQ;
    const struct {
        bool dirty;
        int persist;
        u64 first_seq, last_seq; // of a passive node, of the log (NONE: no node)
        u64 read_start, read_end, stored_start, stored_end;
    } cases[] = {
        {false, 0, NONE, NONE, 4, 9, 4, 9},      {false, 1, NONE, NONE, 4, 9, NONE, NONE},
        {true, 0, NONE, NONE, NONE, NONE, 4, 9}, {true, 1, 10, 20, NONE, NONE, 10, 20},
        {false, 1, 10, 20, 4, 9, 10, 20},
    };
    // One log segment, so that the first spare node has a segment to move to the passive list
    // below.
    log_seg(7, 3);
    for (const auto &k : cases) {
        SCOPED_TRACE(&k - cases);
        fi->state = k.dirty ? FTL_ST_UNCLEAN : 0;
        // Stored before the init, which is where the markers are read.
        meta_write_end_marker(fi, 4, 9);
        ASSERT_EQ(btu_mtlog_init_ds(fi, 0), 0);
        mtlog_ctx *c = mtlog_of(fi);
        EXPECT_EQ(c->start_marker, k.read_start);
        EXPECT_EQ(c->end_marker, k.read_end);
        // Makes the node look like a written segment. The two stored values have different
        // sources: the start, 10, comes from the passive node's first_seq and the end, 20, from
        // the context's last_seq.
        if (k.first_seq != NONE) {
            mtlog_seg_node *n = list_first_entry(&c->spare, mtlog_seg_node, link);
            ASSERT_NE(n->seg, nullptr);
            list_del(&n->link);
            list_add_tail(&n->link, &c->passive);
            n->first_seq = k.first_seq;
            c->last_seq = k.last_seq;
        }
        btu_mtlog_deinit_ds(fi, k.persist);
        u64 s = 0, e = 0;
        // The context is gone by now, so the result is read back through the instance.
        meta_read_end_marker(fi, &s, &e);
        EXPECT_EQ(s, k.stored_start);
        EXPECT_EQ(e, k.stored_end);
    }
}

// ---- the template record
struct template_test : state_test {
    // Leaves the feature flags set on the instance, so a check that follows runs under the flags
    // the record was built with.
    mtlog_template_record rec(u32 features)
    {
        fi->feature_flags = features;
        mtlog_template_record r;
        mtlog_template_record_fill(fi, &r);
        return r;
    }
};

TEST_F(template_test, the_record_and_its_check)
{
    fi->wlc_records_read[WLC_MTLOG] = 0;
    for (u32 features : {0u, 0x40u, 0x80u}) {
        const mtlog_template_record r = rec(features);
        // The CRC sits in the first 4 bytes and covers the rest, starting from the instance's
        // seed.
        EXPECT_EQ(r.crc,
                  tsr_crc32_le(fi->seed, reinterpret_cast<const u8 *>(&r) + 4, sizeof(r) - 4));
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.seq, ~0ull);
        EXPECT_EQ(r.key, 2 * 3 * fi->blks_per_seg);
        EXPECT_EQ(r.pbn, 0xFFFFFFFFu);
        EXPECT_EQ(r.attr, features ? 0xF0F0F0F0u : 0u);
        EXPECT_EQ(r.zero, 0u);
        EXPECT_EQ(is_wl_template_record_mtlog(fi, &r), 1);
    }
    EXPECT_EQ(fi->wlc_records_read[WLC_MTLOG], 3u);
    // Built with an attribute feature on, and the flags stay set for the rows below: with no
    // feature, an attribute word of 0 is what the filler itself writes, and the last row would
    // match.
    const mtlog_template_record base = rec(0x40);
    const struct {
        const char *what;
        void (*change)(mtlog_template_record &);
    } not_it[] = {
        {"count 2", [](mtlog_template_record &r) { r.count = 2; }},
        {"sequence 0", [](mtlog_template_record &r) { r.seq = 0; }},
        {"a real key", [](mtlog_template_record &r) { r.key = 5; }},
        {"a real block", [](mtlog_template_record &r) { r.pbn = 77; }},
        {"no attribute word", [](mtlog_template_record &r) { r.attr = 0; }},
    };
    for (const auto &k : not_it) {
        mtlog_template_record r = base;
        k.change(r);
        EXPECT_EQ(is_wl_template_record_mtlog(fi, &r), 0) << k.what;
    }
    // Still 3, from the three matches above: a record that is turned down is not counted.
    EXPECT_EQ(fi->wlc_records_read[WLC_MTLOG], 3u);
}

// The filler holds the record in every 32-byte slot of the buffer.
TEST_F(template_test, the_filler_repeats_the_record)
{
    const mtlog_template_record r = rec(0);
    fi->slices = 4;
    fi->rb_size = 512;
    // 4 * 512 bytes make 64 slots of 32 bytes. The 0xAB pattern differs from the record, so a slot
    // left unwritten shows up.
    std::vector<u8> buf(4 * fi->rb_size, 0xAB);
    wl_ctx_fill_template_mtlog(fi, buf.data(), (u32)buf.size());
    for (size_t o = 0; o < buf.size(); o += 32)
        ASSERT_EQ(memcmp(buf.data() + o, &r, 32), 0) << o;
}

// The credit limiter is a rate controller labelled "MTL" holding S/2;
// without a reverse-map tree the sync threshold is 1.
TEST_F(state_test, meta_stats)
{
    log_seg(5, 40);
    ASSERT_EQ(btu_mtlog_init_ds(fi, 0), 0);
    mtlog_ctx *c = mtlog_of(fi);
    EXPECT_EQ(c->qtf_sync_thr, 1u);
    const std::string s = seq_text([&](seq_file *m) {
        u64 it = 0;
        EXPECT_EQ(c->reg_meta_stats.seq_show(m, &c->reg_meta_stats, &it), 0);
    });
    // The credits are printed shifted left by 16 bits: a ring of 64 slots would give 32 << 16, or
    // 2097152. The sequence 40 in the expected text is that of the segment marked above.
    const u32 slots = c->ring->slots;
    for (const std::string &want :
         {std::string("RATE LIMITER STATS :\n"),
          std::string("                                CURRENT SEGMENT : NONE \n"),
          "MTL RL Cur credits     : " + std::to_string((u64)(slots / 2) << 16) + "\n",
          std::string("         METALOG sync (max,cur, force_passives) : 1 0 0\n"),
          std::string("MTLOG COPIES, COLLAPSE TRIGGER CNT, CUR SEG SEQ : 2 8 40\n"),
          std::string("               METALOG RINGBUFFER (front, rear) : 0 0\n"),
          "        RINGBUFFER logs (valid, buf MAX, total) : 0 " + std::to_string(slots) + " 0\n"})
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
    btu_mtlog_deinit_ds(fi, 0);
}

// The register read while the writer and the collapse move a segment
// between the lists shows it at most once, and never a list's head.
TEST_F(state_test, meta_stats_while_segments_move)
{
    log_seg(5, 40);
    ASSERT_EQ(btu_mtlog_init_ds(fi, 0), 0);
    mtlog_ctx *c = mtlog_of(fi);
    mtlog_seg_node *n = list_first_entry(&c->spare, mtlog_seg_node, link);
    ASSERT_TRUE(n->seg && n->seg->hdr.seg_no == 5u);
    list_del(&n->link);
    list_add_tail(&n->link, &c->passive);
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        for (int i = 0; !stop.load(); i++) {
            // Even rounds move the node from passive to free, odd ones back, matching its start on
            // the passive list. The two locks are never held together, so between them the node is
            // on neither list, and a read that shows it zero times is allowed.
            spinlock_t *from = i % 2 ? &c->free_lock : &c->passive_lock;
            spinlock_t *to = i % 2 ? &c->passive_lock : &c->free_lock;
            spin_lock(from);
            list_del(&n->link);
            spin_unlock(from);
            spin_lock(to);
            list_add_tail(&n->link, i % 2 ? &c->passive : &c->free);
            spin_unlock(to);
        }
    });
    // Holds the number of the first bad round, counted from 1 so that 0 means none. The checks
    // wait until the thread is joined, since leaving the test with it still joinable would end the
    // process.
    int bad = 0;
    for (int r = 0; r < 3000 && !bad; r++) {
        const std::string s = seq_text([&](seq_file *m) {
            u64 it = 0;
            (void)c->reg_meta_stats.seq_show(m, &c->reg_meta_stats, &it);
        });
        size_t seen = 0;
        for (size_t at = s.find("[5]"); at != std::string::npos; at = s.find("[5]", at + 1))
            seen++;
        if (seen > 1 || s.find("[-1") != std::string::npos) bad = r + 1;
    }
    stop = true;
    mover.join();
    EXPECT_EQ(bad, 0);
    // The mover may have stopped after either kind of round, so the node can be on the passive or
    // the free list; both locks are taken before it is unlinked and put back at the head of the
    // spare list.
    spin_lock(&c->passive_lock);
    spin_lock(&c->free_lock);
    list_del(&n->link);
    list_add(&n->link, &c->spare);
    spin_unlock(&c->free_lock);
    spin_unlock(&c->passive_lock);
    btu_mtlog_deinit_ds(fi, 0);
}

} // namespace
} // namespace ncx_test
