// The metadata log's state on a formatted zone of the model card: built at
// the basic bring-up from the log's segments the zone holds, its markers
// stored at tear-down and read by the next bring-up.
#include "btu_fseg.h"
#include "btu_gc.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "ftl_standin.h"
#include "mtlog_tap.h"
#include "nio.h"
#include "nio_unit.h"
#include "plat/fault.h"
#include "qftl_facade.h"
#include "sch_submit.h"
#include "writer_only_zone.h"

#include <atomic>
#include <thread>

namespace ncx_test
{
namespace
{
// The writer alone: the collapse cycles these tests want run here. On a
// zone of 64 erase blocks a subchannel (the spare it fits): the log's
// segments and write buffers are the bigger zone's.
class mtlog_card : public writer_only_zone
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    mtlog_card() { spare_ = 80; }
    // `len` bytes of the zone at `off` through the scheduler's read.
    std::vector<u8> nand_read(u64 off, u32 len)
    {
        std::vector<u8> out(len);
        nio *io = unit_nio(zone_, NIO_READ, off, len, out.data());
        if (!io) return out;
        EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
        ndm_put_io(io);
        return out;
    }

    // The records of row 0 of pair 0 of a log segment's first write
    // buffer, up to the first that does not decode; both DUs of the pair
    // must hold the same bytes.
    std::vector<std::pair<u64, map_update_entry>> records(ftl_instance *fi, segment_descriptor *sd)
    {
        const u32 P = mtlog_of(fi)->du_page;
        const std::vector<u8> row = nand_read((u64)fi->wb_size * sd->hdr.first_wb, fi->rb_size);
        EXPECT_EQ(memcmp(row.data(), row.data() + P, P), 0) << "the second copy";
        std::vector<std::pair<u64, map_update_entry>> v;
        const u32 sz = mtlog_rec_size(fi);
        for (u32 o = 0; o + sz <= P; o += sz) {
            map_update_entry e[3];
            u64 seq = 0;
            u32 n = 0;
            if (mtlog_record_decode(fi, row.data() + o, &seq, e, &n)) break;
            for (u32 i = 0; i < n; i++)
                v.push_back({seq, e[i]});
        }
        return v;
    }
};

TEST_F(mtlog_card, a_formatted_zone_has_an_empty_log)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_EMPTY);
    EXPECT_EQ(c->ring->slots, mt_ring_slots(fi->wb_size, fi->reserved_blks_per_wb * fi->blk_size));
    EXPECT_EQ(c->credits.max, c->ring->slots / 2);
    EXPECT_EQ(mtlog_credits_left(c), (s64)c->ring->slots / 2);
    EXPECT_EQ(c->qtf_sync_thr, 2u) << "the reverse map's node pool over its reserve, less 2";
    EXPECT_EQ(c->du_page, fi->slice_rb_unit);
    // A new format starts dirty: no marker is read.
    EXPECT_EQ(c->start_marker, MTLOG_NO_SEQ);
    EXPECT_NE(c->reg_meta_stats.owner, nullptr);
    EXPECT_NE(show(&c->reg_meta_stats).find("CURRENT SEGMENT : NONE"), std::string::npos);
    down(fi);
}

// A segment made the log's on flash is gathered by the next bring-up, and
// the markers a clean tear-down stores are read back. (The header area
// checks bytes 32-47 of every record as column words, so the sequence the
// segment carries there is 0.)
TEST_F(mtlog_card, segments_and_markers_survive_a_restart)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    u32 seg = fi->total_segs;
    while (seg-- > 0 && fi->segs[seg].hdr.type != SEG_TYPE_DIRTY) {
    }
    ASSERT_LT(seg, fi->total_segs);
    {
        plat::module_scope sc(mod_);
        segment_descriptor *sd = &fi->segs[seg];
        sd->hdr.type = SEG_TYPE_MTLOG_PASSIVE;
        mtlog_set_seg_seq(sd, 0);
        ASSERT_EQ(btu_seg_write(fi, sd, 1), 0);
    }
    down(fi);
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    mtlog_ctx *c = mtlog_of(fi);
    EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_START);
    EXPECT_EQ(c->seg_seq, 0u);
    EXPECT_EQ(c->last_alloc_seg, seg);
    mtlog_seg_node *n = list_first_entry(&c->spare, mtlog_seg_node, link);
    ASSERT_NE(n->seg, nullptr);
    EXPECT_EQ(n->seg->hdr.seg_no, seg);
    // Nothing was written to the log: the stored markers are all ones.
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, 0u);
    EXPECT_EQ(c->start_marker, MTLOG_NO_SEQ);
    EXPECT_EQ(c->end_marker, MTLOG_NO_SEQ);
    down(fi);
}

// The full stage's refill takes as many segments as are free by then: none
// when it runs before the erase thread has freed any after the format, up
// to one a node when the erase thread got there first. Each row runs the
// case with the free list as the start left it, and filled to its last
// node, the start's other outcome.
class mtlog_card_log : public mtlog_card, public ::testing::WithParamInterface<bool>
{
  protected:
    void fill_free_list(ftl_instance *fi)
    {
        mtlog_ctx *c = mtlog_of(fi);
        ASSERT_TRUE(eventually([&] {
            return (u32)atomic_read(&fi->free_segs) >= 4 * fi->pool_count + 2 * MTLOG_SEG_NODES;
        })) << atomic_read(&fi->free_segs);
        plat::module_scope sc(mod_);
        populate_mtlog_dirty_list(fi, MTLOG_SEG_NODES);
        spin_lock(&c->spare_lock);
        const bool spare_left = !list_empty(&c->spare);
        spin_unlock(&c->spare_lock);
        ASSERT_FALSE(spare_left);
    }
};

// The log's segments on flash in sequence order: the closed ones, the
// write segment, then the free list's, allocated and never written.
std::vector<u32> log_segments(mtlog_ctx *c)
{
    std::vector<u32> v;
    mtlog_seg_node *n;
    spin_lock(&c->passive_lock);
    list_for_each_entry(n, &c->passive, link)
    {
        v.push_back(n->seg->hdr.seg_no);
    }
    spin_unlock(&c->passive_lock);
    if (c->cur) v.push_back(c->cur->seg->hdr.seg_no);
    spin_lock(&c->free_lock);
    list_for_each_entry(n, &c->free, link)
    {
        v.push_back(n->seg->hdr.seg_no);
    }
    spin_unlock(&c->free_lock);
    return v;
}

// Map updates through the facade become records on the card: in ring
// order, CRC'd, sequenced from 0, twice in their pair of DUs; the barrier
// returns once they are written; a commit closes the segment, which the
// next bring-up finds, with every other segment of the log in its place
// and the markers of what was written.
TEST_P(mtlog_card_log, map_updates_become_records_on_the_card)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(fill_free_list(fi));
    }
    // Blocks of a data segment the writes are taken to have allocated.
    const u32 data = hold_free_segment(fi);
    ASSERT_LT(data, fi->total_segs);
    const u32 base = data << fi->seg_shift;
    int dropped = 0;
    ASSERT_NO_FATAL_FAILURE(map_and_log(fi, 100, base, 5, &dropped));
    EXPECT_EQ(dropped, 0);
    ASSERT_NE(c->cur, nullptr);
    segment_descriptor *log = c->cur->seg;
    EXPECT_EQ(log->hdr.type, SEG_TYPE_MTLOG_ACTIVE);
    EXPECT_EQ(mtlog_seg_seq(log), 0u) << "the first segment the log allocated";
    EXPECT_EQ(c->cur->first_seq, 0u);
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, 100 + i), 0) << "written: not pending";
    {
        plat::module_scope sc(mod_);
        btu_initiate_metalog_retention(fi, 1, 1);
    }
    EXPECT_EQ(log->hdr.type, SEG_TYPE_MTLOG_PASSIVE);
    EXPECT_NE(c->cur->seg, log) << "the log moved on";
    const auto recs = records(fi, log);
    ASSERT_EQ(recs.size(), 6u);
    // How the entries fall into records depends on when the writer woke;
    // the sequence starts at 0 and steps by one record at a time.
    EXPECT_EQ(recs[0].first, 0u);
    for (u32 i = 0; i < 6; i++) {
        if (i) {
            EXPECT_LE(recs[i].first - recs[i - 1].first, 1u) << i;
        }
        if (i < 5) {
            EXPECT_EQ(recs[i].second.lbn, 100u + i);
            EXPECT_EQ(recs[i].second.pbn, base + i);
        }
    }
    EXPECT_EQ(recs[5].second.lbn, SPECIAL_LBN_BARRIER);
    EXPECT_EQ(recs[5].second.pbn, 0u);
    const u64 last = c->last_seq;
    EXPECT_EQ(last, recs[5].first);
    const std::vector<u32> held = log_segments(c);
    ASSERT_GE(held.size(), 2u) << "the closed segment and the write segment";
    EXPECT_EQ(held[0], log->hdr.seg_no);
    if (GetParam()) {
        EXPECT_EQ(held.size(), MTLOG_SEG_NODES);
    }
    full_down(fi);

    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    c = mtlog_of(fi);
    EXPECT_EQ(c->start_marker, 0u);
    EXPECT_EQ(c->end_marker, last);
    // Gathered into the nodes by sequence, the first at the head.
    std::vector<u32> found;
    mtlog_seg_node *n;
    list_for_each_entry(n, &c->spare, link)
    {
        if (n->seg) found.push_back(n->seg->hdr.seg_no);
    }
    EXPECT_EQ(found, held);
    EXPECT_EQ(c->seg_seq, held.size() - 1) << "sequences from 0 without a gap";
    down(fi);
}

INSTANTIATE_TEST_SUITE_P(refill, mtlog_card_log, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "filled" : "as_the_start_left_it");
                         });

// Each commit closes the write segment and opens the next, one sequence
// higher; a collapse cycle gives the passive ones back (dirty, nodes spare)
// and the log goes on with newly allocated segments.
TEST_F(mtlog_card, commits_switch_segments_and_released_ones_are_reused)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    plat::module_scope sc(mod_);
    std::vector<u32> segs;
    for (u32 round = 0; round < 4; round++) {
        qftl_btu_mtlog_barrier(fi);
        ASSERT_NE(c->cur, nullptr);
        EXPECT_EQ(mtlog_seg_seq(c->cur->seg), round);
        segs.push_back(c->cur->seg->hdr.seg_no);
        btu_initiate_metalog_retention(fi, 1, 1);
        EXPECT_EQ(fi->segs[segs.back()].hdr.type, SEG_TYPE_MTLOG_PASSIVE);
        if (round == 1) {
            EXPECT_EQ(c->passive_count, 2u);
            ASSERT_EQ(mt_commit_collapsed_data(fi), 0);
            EXPECT_EQ(c->passive_count, 0u);
            // Given back dirty; the erase thread may have freed one already,
            // and the refill taken it for the log again.
            for (u32 k = 0; k < 2; k++) {
                segment_descriptor *sd = &fi->segs[segs[k]];
                spin_lock(&sd->lock);
                const u32 type = sd->hdr.type;
                spin_unlock(&sd->lock);
                EXPECT_TRUE(type == SEG_TYPE_DIRTY || type == SEG_TYPE_FREE ||
                            type == SEG_TYPE_MTLOG_ALLOC)
                    << k << " " << type;
            }
        }
    }
    EXPECT_EQ(c->passive_count, 2u);
    EXPECT_FALSE(btu_is_readonly(fi));
    // Each barrier is one record: sequences run on across the segments.
    EXPECT_EQ(c->last_seq, 3u);
    full_down(fi);
}

// A retention request without force closes the write segment only once it
// is older than the retention age of its erase count.
TEST_F(mtlog_card, a_retention_pass_closes_the_write_segment_once_it_is_over_age)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    plat::module_scope sc(mod_);
    qftl_btu_mtlog_barrier(fi);
    ASSERT_NE(c->cur, nullptr);
    segment_descriptor *log = c->cur->seg;
    const u32 thr = get_age_threshold(&fi->gc, log->hdr.erase_count);
    ASSERT_LT(thr, 0xFFFFFFFFu) << "the collector's table is chosen";
    // A zone a year old, so its log segment can have been erased weeks ago.
    __atomic_fetch_add(&fi->up_time, 365ull * 86400, __ATOMIC_RELAXED);
    auto erased_ago = [&](u32 secs) {
        spin_lock(&log->lock);
        log->hdr.erase_time = btu_fseg_age(fi) - secs;
        spin_unlock(&log->lock);
    };
    erased_ago(thr - 600);
    btu_initiate_metalog_retention(fi, 0, 1);
    EXPECT_EQ(c->cur->seg, log) << "young: the log stays";
    EXPECT_EQ(log->hdr.type, SEG_TYPE_MTLOG_ACTIVE);
    erased_ago(thr + 1);
    btu_initiate_metalog_retention(fi, 0, 1);
    EXPECT_EQ(log->hdr.type, SEG_TYPE_MTLOG_PASSIVE);
    EXPECT_NE(c->cur->seg, log) << "over age: the log moved on";
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
}

// A commit that fails on the card: the uncommitted write buffer is written
// again at the start of the next segment, the failing erase block is noted
// in the segment's pending-bad bits, the pool is left alone by the log, and
// the log goes on without losing the record.
TEST_F(mtlog_card, a_failed_commit_is_rewritten_elsewhere)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
    }
    ASSERT_NE(c->cur, nullptr);
    segment_descriptor *first = c->cur->seg;
    const ncxcard::nand_fault nf = program_fail_at((u64)fi->wb_size * first->hdr.first_wb);
    ASSERT_GE(nf.die, 0);
    const int id = card->nand()->add_fault(nf);
    {
        plat::module_scope sc(mod_);
        btu_initiate_metalog_retention(fi, 1, 1);
    }
    card->nand()->clear_fault(id);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_GE(c->commit_failures, 1u);
    EXPECT_EQ(c->last_failed_pool, 0xFFFFFFFFu) << "handled";
    EXPECT_EQ(first->hdr.type, SEG_TYPE_MTLOG_PASSIVE);
    mtlog_seg_node *n = list_first_entry(&c->passive, mtlog_seg_node, link);
    EXPECT_EQ(n->seg, first);
    EXPECT_EQ(n->pending_bad, 1ull) << "the first erase block";
    ASSERT_NE(c->cur->seg, first);
    EXPECT_NE(c->cur->seg->pool, first->pool) << "the failed pool is left alone";
    EXPECT_EQ(c->cur->first_seq, 0u);
    const auto recs = records(fi, c->cur->seg);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].first, 0u);
    EXPECT_EQ(recs[0].second.lbn, SPECIAL_LBN_BARRIER);
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
    }
    EXPECT_EQ(c->last_seq, 1u) << "the log goes on";
    full_down(fi);
}

// The log keeps its pair's delayed write open between batches. A plain
// write of the data path into the same DU must still go beside it: the
// open pair holds the zone's metadata block of the write SRAM, never the
// column's own, and both the plain write and the log's next batch finish.
TEST_F(mtlog_card, a_plain_write_goes_beside_the_open_pair)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
    }
    ASSERT_NE(c->cur, nullptr);
    ASSERT_EQ(c->dw[c->cur_pair].state, MTLOG_DW_OPEN);
    const u64 start = (u64)fi->wb_size * c->cur->seg->hdr.first_wb;
    const u32 du = (u32)(start / zone_->du_bytes);
    const scb_state &scb = zone_->scbs[du];
    for (u32 col = 0; col < zone_->ncols; col++) {
        const col_desc &cd = scb.cols[col];
        const u32 blk = wr_sram_index(cd.slice, cd.channel, scb.wr_sram_blk[col]);
        ASSERT_EQ(zone_->dev->wr_sram_table[blk].state, 0u) << "column " << col;
    }
    // A whole write buffer at the end of the log's segment, where the log
    // does not reach in this case.
    const u32 len = c->wb_img_len;
    std::vector<u8> data(len);
    for (u32 i = 0; i < len; i++)
        data[i] = (u8)(i * 7 + 3);
    nio *io = unit_nio(zone_, NIO_NOEWT_WRITE,
                       start + (u64)fi->wbs_per_seg * fi->wb_size - fi->wb_size, len, data.data());
    ASSERT_NE(io, nullptr);
    static std::atomic<int> done;
    done = 0;
    io->callback = [](nio *, int r) { done = r ? -1 : 1; };
    ASSERT_EQ(ndm_submit_io(io, nullptr), 0);
    ASSERT_TRUE(eventually([] { return done.load() != 0; })) << "the plain write waits for ever";
    EXPECT_EQ(done.load(), 1);
    ndm_put_io(io);
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
    }
    EXPECT_EQ(c->last_seq, 1u);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(nand_read(start + (u64)fi->wbs_per_seg * fi->wb_size - fi->wb_size, 512),
              std::vector<u8>(data.begin(), data.begin() + 512));
    full_down(fi);
}

// A DW start of the log's pair that the card refuses on one of its two
// columns and opens on the other: the log commits the pair before it
// leaves the segment, so neither the card's open write nor the
// scheduler's columns stay taken (with them the metadata block of the
// write SRAM, which the DUs on their slice and channel share and the log's
// next pairs and the stop's padding need); the log goes on, and the next
// start reads it to its last record.
TEST_F(mtlog_card, a_start_refused_on_one_column_leaves_nothing_open)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
        // The segment closed: the next batch opens the next one's first pair.
        btu_initiate_metalog_retention(fi, 1, 1);
    }
    ASSERT_NE(c->cur, nullptr);
    ASSERT_EQ(c->dw[0].state, MTLOG_DW_FREE);
    segment_descriptor *refused = c->cur->seg;
    const u32 du = (u32)((u64)fi->wb_size * refused->hdr.first_wb / zone_->du_bytes);
    ncxcard::gen3_engine *eng =
        ncxcard::gen3_engine_of(*dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0)));
    ASSERT_NE(eng, nullptr);
    // Columns with a write open at the card, as the card and as the
    // scheduler count them.
    auto card_open = [&] { return eng->counters().dw_starts - eng->counters().dw_commits; };
    auto sched_open = [&] {
        u64 n = 0;
        for (int d = 0; d < zone_->num_dus; d++)
            for (u32 col = 0; col < zone_->ncols; col++) {
                const col_wr_state &w = zone_->scbs[d].wr[col];
                n += (w.state == COL_DW_STARTED || w.state == COL_OPEN) && !w.refused;
            }
        return n;
    };
    const u64 card0 = card_open(), sched0 = sched_open();
    plat::fault_arm("sch_meta_dw_start_refused");
    std::atomic<bool> logged{false};
    std::thread t([&] {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
        logged = true;
    });
    // Columns of the refused pair still taken are let go here, so that
    // what waits for them (the log's next start, the stop's padding) ends.
    auto let_go = [&] {
        u64 cols = 0;
        for (u32 col = 0; col < zone_->ncols; col++)
            if (zone_->scbs[du].wr[col].state != COL_FREE) cols |= 1ull << col;
        if (cols) wrgrp_state_free(zone_, (int)du, cols);
        return cols;
    };
    const bool went = eventually([&] { return logged.load(); }, 20000);
    if (!went) let_go();
    join_idle(t);
    EXPECT_TRUE(went) << "the log's next start waits for the metadata block";
    EXPECT_NE(c->cur->seg, refused) << "the log moved on";
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(card_open() - card0, sched_open() - sched0) << "a write the card keeps open";
    EXPECT_EQ(let_go(), 0u) << "columns of the refused pair still taken";
    const u64 last = c->last_seq;
    full_down(fi);
    // The pair's page the commit programmed is no record: the next start
    // reads the log to its last one.
    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(mtlog_of(fi)->end_marker, last);
    down(fi);
}

// An update's upcall that notes whether `watch` (a key of a later batch) was
// still waiting for its record then, and, given a gate, holds the writer
// there until the gate opens.
struct upcall_probe {
    ftl_instance *fi = nullptr;
    u64 watch = 0;
    std::atomic<bool> *gate = nullptr;
    std::atomic<int> ran{0};
    std::atomic<int> watch_pending{-1};
};

void probe_upcall(void *arg, int)
{
    auto *p = static_cast<upcall_probe *>(arg);
    if (p->watch) p->watch_pending = btu_trans_bitmap_is_lbn_set(p->fi, 0, p->watch) != 0;
    p->ran = 1;
    for (int i = 0; p->gate && !p->gate->load() && i < 20000000; i++)
        std::this_thread::yield();
}

struct one_update {
    u64 lbn;
    u32 pbn;
    bool given = false;
};

int one_update_iter(void *ctx, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *, int *valid)
{
    auto *o = static_cast<one_update *>(ctx);
    if (o->given) return 1;
    o->given = true;
    *ns = 0, *lbn = o->lbn, *pbn = o->pbn, *cls = 0, *valid = 1;
    return 0;
}

// A written batch's upcalls all run while the writer's next log write is on
// its way, so the writes of a round are acknowledged together rather than a
// pair of them then and the rest only once that next write is on flash. The
// writer is held in upcalls to lay the batches out: B0 (a, x, y1..y5) is
// written and its upcalls begin (a holds them) while B1 (z) waits in the
// ring; the writer then runs a and x, issues B1 and runs what is left.
TEST_F(mtlog_card, a_batch_is_acknowledged_while_the_next_log_write_is_in_flight)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 data = hold_free_segment(fi);
    ASSERT_LT(data, fi->total_segs);
    const u32 base = data << fi->seg_shift;
    std::atomic<bool> open_g{false}, open_a{false};
    struct opener {
        std::atomic<bool> &g, &a;
        ~opener() { g = a = true; }
    } guard{open_g, open_a};
    constexpr u64 z_lbn = 200;
    upcall_probe g, a, x, y[5], z;
    for (upcall_probe *p : {&g, &a, &x, &y[0], &y[1], &y[2], &y[3], &y[4], &z})
        p->fi = fi;
    g.gate = &open_g;
    a.gate = &open_a;
    for (upcall_probe &p : y)
        p.watch = z_lbn;
    auto update = [&](u64 lbn, u32 pbn, upcall_probe *p) {
        plat::module_scope sc(mod_);
        one_update o{lbn, pbn};
        return qftl_btu_update_map_iter(fi, one_update_iter, &o, probe_upcall, p, 1, nullptr, 0, 0,
                                        0);
    };
    ASSERT_EQ(update(100, base, &g), 0);
    ASSERT_TRUE(eventually([&] { return g.ran.load() == 1; })) << "the writer holds at g";
    upcall_probe *b0[] = {&a, &x, &y[0], &y[1], &y[2], &y[3], &y[4]};
    for (u32 i = 0; i < 7; i++)
        ASSERT_EQ(update(101 + i, base + 1 + i, b0[i]), 0) << i;
    open_g = true;
    ASSERT_TRUE(eventually([&] { return a.ran.load() == 1; })) << "B0 written, held at a";
    ASSERT_EQ(update(z_lbn, base + 8, &z), 0);
    open_a = true;
    ASSERT_TRUE(eventually([&] { return z.ran.load() == 1; }));
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(y[i].ran.load(), 1) << i;
        EXPECT_EQ(y[i].watch_pending.load(), 1) << "y" << i + 1 << " ran after B1 was written";
    }
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, z_lbn), 0);
    full_down(fi);
}

} // namespace
} // namespace ncx_test
