// Writes without DW of the second generation on the card model: Non-DW-WR
// nios submitted as the FTL submits them move their write block into write
// SRAM by DMA, wait at the head of their write queue until that completes,
// then go to NAND by one synchronous back-end write entry a column; the
// zone's reads return the data. Polled: the test reads the response ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "ndm_mgmt_v2.h"
#include "op_queue.h"
#include "plat/dma.h"
#include "plat/log.h"
#include "plat/uaccess.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_ndw.h"
#include "sch_ops.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

class v2_ndw : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        past_first(MSC_REQ_OP_NONEWT_WR);
    }

    nio *make(u32 op, u64 off, u32 len, u8 *buf, u32 iouf = 0)
    {
        return make_nio_buf(op, off, len, buf, iouf);
    }
    // A Non-DW-WR of write block `wb` from `data`, submitted.
    nio *write(u32 wb, std::vector<u8> &data, u32 iouf = 0, u8 skip0 = 0)
    {
        nio *io = make(NIO_OP_WRITE, (u64)wb * wb_size(), (u32)data.size(), data.data(), iouf);
        if (!io) return nullptr;
        if (skip0) {
            io->iou[0].flags |= IOU_F_SKIP_SLICE;
            io->iou[0].iou_skip_slice_mask[0] = skip0;
        }
        EXPECT_EQ(ndm_submit_io(io, 1), 0);
        return io;
    }
    // The data of write block `wb` through the zone's reads.
    std::vector<u8> read_back(u32 wb, u32 len)
    {
        std::vector<u8> out(len, 0xEE);
        const u32 rb = (u32)zd_->z.read_block_size;
        for (u32 at = 0; at < len; at += rb) {
            const u32 n = len - at < rb ? len - at : rb;
            nio *io = make(NIO_OP_READ, (u64)wb * wb_size() + at, n, out.data() + at);
            if (!io) break;
            EXPECT_EQ(ndm_submit_io(io, 1), 0);
            poll();
            EXPECT_EQ(ended(io).count, 1) << at;
            EXPECT_EQ(ended(io).result, 0) << at;
        }
        return out;
    }
    // The first byte where two buffers differ, -1 none.
    static long first_diff(const std::vector<u8> &a, const std::vector<u8> &b)
    {
        if (a.size() != b.size()) return 0;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i] != b[i]) return (long)i;
        return -1;
    }
    static std::vector<u8> pattern(u32 len, u32 seed)
    {
        std::vector<u8> v(len);
        for (u32 i = 0; i < len; i++)
            v[i] = (u8)(i * 7 + (i >> 9) * 13 + seed);
        return v;
    }

    sch_mdb_state *du0() { return &s_->mdbs[0]; }
    sch_wrgrp_state *wrgrp0() { return container_of(du0()->rec.wrgrp, sch_wrgrp_state, rec); }
    // Responses read until the card is idle; a completion may issue the
    // next stage, served until nothing new.
    void poll() { v2_sched_io::poll(6); }
    void drain()
    {
        sch_wrgrp_state *g = wrgrp0();
        ASSERT_TRUE(rq_trylock(&g->drain_lock));
        drain_wrq(s_, g);
        rq_unlock(&g->drain_lock);
    }
    static bool is_dma(const entry &e) { return e[0] & BIT(54); }
    static std::vector<entry> only(const std::vector<entry> &v, bool dma)
    {
        std::vector<entry> o;
        for (const entry &e : v)
            if (is_dma(e) == dma) o.push_back(e);
        return o;
    }
    u64 wb_size() const { return zd_->z.write_block_size; }
    u32 data_len() const { return (u32)zd_->z.data_write_block_size; }
    u32 rows() const { return zone_rbs_per_wb(&zd_->z); }
    // The first write block of erase block `eb`: each test writes its
    // erase blocks in order from there, and it starts a card page.
    u32 wb_of_eb(u32 eb) const { return eb * (u32)(zd_->z.erase_block_size / wb_size()); }
    u32 W(unsigned k) const { return gw2::cmd_word(true, imem_get_instr_offset(ctl_, k)); }
};

// A Non-DW-WR of a whole write block: the DMA packets of every column and
// row, the last row as one final group; then one back-end write entry a
// column naming its write-SRAM block; one end; the zone's reads return
// the data byte for byte.
TEST_F(v2_ndw, WritesABlockThatReadsBackByteForByte)
{
    std::vector<u8> data = pattern(data_len(), 3);
    const u64 p0 = pos();
    nio *a = write(wb_of_eb(1), data);
    msc_req *r = req(a);
    sch_mdb_state *d = du_of(r);
    EXPECT_EQ(d->rec.pend_nonewt_sp, ended(a).count ? 0 : 1);
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, 0);
    EXPECT_EQ(d->rec.pend_nonewt_sp, 0);
    const auto all = entries_since(p0);
    const auto dma = only(all, true), be = only(all, false);
    const u32 n = ncols(), H = rows();
    ASSERT_EQ(dma.size(), (size_t)n * H);
    const u32 page = (u32)(zd_->z.read_block_size / n);
    for (size_t i = 0; i < dma.size(); i++) {
        const bool final = i >= dma.size() - n;
        EXPECT_EQ((dma[i][0] >> 51) & 1, final ? 1u : 0u) << i;
        EXPECT_EQ((dma[i][0] >> 13) & 7, i == dma.size() - n ? n : 0u) << i;
        EXPECT_EQ(dma[i][1] >> 48, page / 64) << i;
    }
    // The back-end write: golden entries.
    ASSERT_EQ(be.size(), n);
    const u32 base = (u32)r->mtags[r->num_mtags - 1] << 3;
    for (u32 c = 0; c < n; c++) {
        const dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
        const wr_sram_slot *sl = dw_sram_slot(d, c, r->sram_idx[c]);
        ASSERT_NE(sl, nullptr);
        EXPECT_EQ(sl->state, WR_SRAM_IDLE) << c; // idled by the early completion
        const u32 A =
            ((dc.subchannel & 3) << (ctl_->ms_lba_bits[dc.msl_in_ctl] - 2)) | r->phys_loc.RBN;
        const u64 w0 = (base + c) | (c ? 0 : (u64)n << 13) | BIT(29) | gw2::ch_code(dc.channel) |
                       BIT(51) | BIT(53) | BIT(55) | ((u64)dc.subchannel << 56) |
                       ((u64)dc.channel << 58) | ((u64)dc.msl_in_ctl << 60);
        EXPECT_EQ(be[c][0] & ~(0xFFFull << 16) & ~(3ull << 30), w0) << c;
        EXPECT_EQ(be[c][1], ((u64)(A | 0x80000000u) << 32) | (sl->page | W(17))) << c;
        EXPECT_EQ(s_->mscbs[0].last_tag[c], base + c);
    }
    EXPECT_EQ(model_->engine_counters().be_writes, n);
    EXPECT_EQ(first_diff(read_back(wb_of_eb(1), data_len()), data), -1);
}

// While its DMA is in flight a Non-DW-WR answers -16 at the head of its
// write queue and the write behind it waits; a block of its DU still busy
// with op 4 makes the next one wait although another block is free.
TEST_F(v2_ndw, WaitsWhileItsDmaIsInFlight)
{
    sch_mdb_state *d = du0();
    // A previous Non-DW-WR's block whose early completion has not come.
    wr_sram_slot *x = dw_sram_slot(d, 0, 0);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(dw_sram_slot(d, 0, 1)->state, WR_SRAM_IDLE);
    const wr_sram_slot keep = *x;
    *x = {WR_SRAM_BUSY, d->blk.du, MSC_REQ_OP_NONEWT_WR, keep.addr, keep.page};
    std::vector<u8> da = pattern(data_len(), 1), db = pattern(data_len(), 2);
    const u64 p = pos();
    nio *a = write(wb_of_eb(1), da);
    msc_req *ra = req(a);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(mpscq_peek(&d->wr_req_q.list), &ra->qnode);
    *x = keep;
    // Its DMA went out and has not completed.
    ra->sif |= MSC_REQ_SI_FLAG_NONEWT_STAGE1;
    EXPECT_EQ(prep_and_issue_nonewt_wr(d, ra, &d->wr_req_q), -EBUSY);
    nio *b = write(wb_of_eb(1) + 1, db);
    drain();
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(b).count, 0);
    EXPECT_EQ(mpscq_peek(&d->wr_req_q.list), &ra->qnode);
    // Let it go: both run in order and end.
    ra->sif &= ~MSC_REQ_SI_FLAG_NONEWT_STAGE1;
    drain();
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(b).count, 1);
    EXPECT_EQ(ended(b).result, 0);
    EXPECT_EQ(first_diff(read_back(wb_of_eb(1) + 1, data_len()), db), -1);
}

// A double-plane Non-DW-WR needs the first two blocks of each column free:
// one busy makes it wait although other blocks are free.
TEST_F(v2_ndw, DoublePlaneNeedsTheFirstTwoBlocksFree)
{
    sch_mdb_state *d = du0();
    wr_sram_slot *x = dw_sram_slot(d, 1, 1);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(dw_sram_slot(d, 1, 2), nullptr);
    const wr_sram_slot keep = *x;
    *x = {WR_SRAM_BUSY, d->blk.du + 1, MSC_REQ_OP_DW_START, keep.addr, keep.page};
    std::vector<u8> data = pattern(2 * data_len(), 5);
    const u64 p = pos();
    nio *a = write(wb_of_eb(2), data, IOU_F_DOUBLE_PLANE);
    msc_req *r = req(a);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(a).count, 0);
    EXPECT_EQ(d->rec.pend_nonewt_dp, 1);
    *x = keep;
    drain();
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, 0);
    EXPECT_EQ(d->rec.pend_nonewt_dp, 0);
    const auto all = entries_since(p);
    const auto dma = only(all, true), be = only(all, false);
    EXPECT_EQ(dma.size(), (size_t)ncols() * 2 * rows());
    ASSERT_EQ(be.size(), ncols());
    for (u32 c = 0; c < ncols(); c++) {
        EXPECT_EQ(r->sram_idx[c], 0u);
        const wr_sram_slot *sl = dw_sram_slot(d, c, 0);
        EXPECT_EQ((u32)be[c][1], sl->page | W(16)) << c; // both planes from block 0 on
    }
}

// A back-end mtag shortage once the data is in write SRAM: the request
// waits with its data, and its next attempt sends only the back end.
TEST_F(v2_ndw, BackEndShortOfMtagsRetriesOnlyTheBackEnd)
{
    sch_mdb_state *d = du0();
    std::vector<int> held;
    for (int t; (t = tagpool_take(&d->bewr)) >= 0;)
        held.push_back(t);
    std::vector<u8> data = pattern(data_len(), 9);
    const u64 p = pos();
    nio *a = write(wb_of_eb(3), data);
    msc_req *r = req(a);
    poll();
    EXPECT_EQ(ended(a).count, 0);
    const auto first = entries_since(p);
    EXPECT_EQ(only(first, true).size(), (size_t)ncols() * rows());
    EXPECT_TRUE(only(first, false).empty());
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE2);
    EXPECT_EQ(mpscq_peek(&d->wr_req_q.list), &r->qnode);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_EQ(dw_sram_slot(d, c, r->sram_idx[c])->state, WR_SRAM_BUSY) << c;
    for (int t : held)
        tagpool_put(&d->bewr, t);
    const u64 p1 = pos();
    drain();
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, 0);
    const auto second = entries_since(p1);
    EXPECT_TRUE(only(second, true).empty());
    EXPECT_EQ(only(second, false).size(), ncols());
    EXPECT_EQ(first_diff(read_back(wb_of_eb(3), data_len()), data), -1);
}

// The periodic marker and ESR: the first counted write of a queue block is
// marked and never ESR; a later one goes with ESR when the zone has it on;
// a write that skips a column has no marker, no ESR, no entry for the
// column and leaves the counter; a column with only its second slice
// skipped sets bit 63 on top of its target.
TEST_F(v2_ndw, MarkerAndEsrRules)
{
    struct row {
        const char *what;
        u64 counter;
        u8 skip0; // plane-0 skip mask (two bits a column)
        bool marked, esr;
        u64 counter_after;
        u32 col_skipped; // no entry (4: none)
        u32 second_only; // bit 63 (4: none)
        u32 iouf;
        u8 esr_on;
    } rows_[] = {
        {"first", 0, 0, true, false, 1, 4, 4, 0, 1},
        {"later", 5, 0, false, true, 6, 4, 4, 0, 1},
        {"skipped column", 2048, 0x0C, false, false, 2048, 1, 4, 0, 1},
        // Slices are left out one by one (with ESR off) only for the erase
        // units' fix-up writes, which keep no word-line cache.
        {"second slice", 0, 0x20, false, false, 0, 4, 2, IOU_F_QUIET, 0},
    };
    u32 eb = 4;
    for (const row &w : rows_) {
        SCOPED_TRACE(w.what);
        sch_mscb_state *m = &s_->mscbs[0];
        zd_->z.esr_on = w.esr_on;
        m->rd_path_count[MSC_REQ_OP_NONEWT_WR] = w.counter;
        const u32 slice_data = data_len() / (2 * ncols());
        std::vector<u8> data =
            pattern(data_len() - (u32)__builtin_popcount(w.skip0) * slice_data, eb);
        const u64 p = pos();
        nio *a = write(wb_of_eb(eb++), data, w.iouf, w.skip0);
        msc_req *r = req(a);
        poll();
        const u64 after = m->rd_path_count[MSC_REQ_OP_NONEWT_WR];
        EXPECT_EQ(ended(a).count, 1);
        EXPECT_EQ(ended(a).result, 0);
        EXPECT_EQ(!!(r->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT), w.marked);
        EXPECT_EQ(!!(r->sif & MSC_REQ_SI_FLAG_ESR), w.esr);
        EXPECT_EQ(after, w.counter_after);
        const auto be = only(entries_since(p), false);
        const u32 want = ncols() - (w.col_skipped < 4 ? 1 : 0);
        ASSERT_EQ(be.size(), want);
        u32 seen = 0;
        for (u32 i = 0; i < be.size(); i++) {
            const u32 c = (u32)(be[i][0] & 7);
            seen |= 1u << c;
            EXPECT_EQ((be[i][0] >> 13) & 7, i ? 0u : want);
            EXPECT_EQ(!!(be[i][0] & BIT(12)), w.marked) << c;
            EXPECT_EQ(!!(be[i][0] & BIT(52)), w.esr) << c;
            EXPECT_EQ(!!(be[i][0] & BIT(63)), c == w.second_only) << c;
            EXPECT_FALSE(be[i][0] & BIT(50)) << c;
        }
        if (w.col_skipped < 4) {
            EXPECT_FALSE(seen & (1u << w.col_skipped));
        }
    }
}

// The stops on this path: the card freezes where the fault is met, with
// the message of the fault.
TEST_F(v2_ndw, FaultsStopTheCard)
{
    sch_mdb_state *d = du0();
    sch_mscb_state *m = &s_->mscbs[0];
    wr_sram_slot *x = dw_sram_slot(d, 0, 0);
    ASSERT_NE(x, nullptr);
    const wr_sram_slot keep = *x;
    // Queued behind a block of its DU still busy with op 4.
    auto queued = [&](u32 eb, std::vector<u8> &data) {
        *x = {WR_SRAM_BUSY, d->blk.du, MSC_REQ_OP_NONEWT_WR, keep.addr, keep.page};
        nio *n = write(wb_of_eb(eb), data);
        EXPECT_EQ(ended(n).count, 0);
        return req(n);
    };
    auto stops = [&](const std::function<void()> &fn, const char *text) {
        plat::log_capture log;
        EXPECT_TRUE(ncx_test::parks(fn)) << text;
        EXPECT_TRUE(log.contains(text)) << text;
        s_->frozen = 0;
        return log;
    };
    auto give_back = [&](msc_req *r) {
        for (u32 i = 0; i < r->num_mtags; i++)
            tagpool_put(const_cast<tagpool *>(s_->mtags[m->rec.ctrlr][r->mtags[i]].pool),
                        r->mtags[i]);
        s_->mtags[m->rec.ctrlr][r->mtags[r->num_mtags - 1]].stats.ctr0_exp--;
        set_idle_wr_sram_state_on_all_cols(&d->blk, r, 1, 0);
    };
    std::vector<u8> data = pattern(data_len(), 4);
    {
        SCOPED_TRACE("more mtags than the pool");
        msc_req *r = queued(8, data);
        *x = keep;
        r->num_mtags = m->rec.fewr->count + 1;
        stops([&] { drain(); }, "are more than available FE write mtags");
        EXPECT_EQ(mpscq_take(&d->wr_req_q.list), &r->qnode);
    }
    {
        SCOPED_TRACE("an mtag still owed a response");
        msc_req *r = queued(7, data);
        *x = keep;
        const tagpool *fe = m->rec.fewr;
        for (u32 i = 0; i < fe->count; i++)
            s_->mtags[m->rec.ctrlr][fe->base + i].stats.ctr0_exp++;
        stops([&] { drain(); }, "Double mtag allocation on mtag=0x");
        for (u32 i = 0; i < fe->count; i++)
            s_->mtags[m->rec.ctrlr][fe->base + i].stats.ctr0_exp--;
        for (u32 i = 0; i < r->num_mtags; i++)
            tagpool_put(const_cast<tagpool *>(fe), r->mtags[i]);
        EXPECT_EQ(mpscq_take(&d->wr_req_q.list), &r->qnode);
    }
    {
        SCOPED_TRACE("not the head");
        msc_req *a = queued(9, data), *b = queued(10, data);
        *x = keep;
        b->sif |= MSC_REQ_SI_FLAG_NONEWT_STAGE2;
        b->num_mtags = 1;
        stops([&] { prep_and_issue_nonewt_wr(d, b, &d->wr_req_q); }, "rq != currq");
        EXPECT_EQ(mpscq_take(&d->wr_req_q.list), &b->qnode); // a was taken
        give_back(b);
        (void)a;
    }
    struct row {
        const char *what, *text;
        std::function<void(bool)> fault; // true: put it, false: take it away
    } rows_[] = {
        {"dependency kind", "Invalid dep_type 5",
         [&](bool on) {
             for (u32 c = 0; c < ZN_MAX_COLS; c++)
                 m->dep_type[c] = on ? 5 : 1;
         }},
        {"plane type", "get_blkb_for_col() : Invalid plane_type 1 off=0x7fffffff",
         [&](bool on) { s_->zinfo[0].base_blkb[1] = on ? SCH_BLKB_INVALID : 0; }},
    };
    // Neither stop names the zone.
    const std::string zone = std::string(", Zone ") + zd_->z.name;
    u32 eb = 11;
    for (const row &w : rows_) {
        SCOPED_TRACE(w.what);
        w.fault(true);
        nio *n = nullptr;
        plat::log_capture log = stops(
            [&] {
                n = write(wb_of_eb(eb++), data);
                poll();
            },
            w.text);
        EXPECT_FALSE(log.contains(zone)) << w.text;
        w.fault(false);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(ended(n).count, 0);
        give_back(req(n));
    }
}

// A write without data stage programs its reserved blocks as they are; it
// counts as drained like any other, so the write group's DW-Starts that
// wait for it go on.
TEST_F(v2_ndw, WriteWithoutDataStageCountsAsDrained)
{
    sch_mdb_state *d = du0();
    const u64 drained = d->rec.wr_drain;
    std::vector<u8> data = pattern(data_len(), 6);
    const u64 p = pos();
    nio *a = write(wb_of_eb(1), data, IOU_F_NO_DATA);
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, 0);
    const auto all = entries_since(p);
    EXPECT_TRUE(only(all, true).empty());
    EXPECT_EQ(only(all, false).size(), ncols());
    EXPECT_EQ(d->rec.wr_drain, drained + 1);
}

// A user buffer that refuses its copy ends the write with -14 before
// anything reaches the card, and gives back what the write took.
TEST_F(v2_ndw, RefusedUserCopyEndsTheWrite)
{
    sch_mdb_state *d = du0();
    sch_mscb_state *m = &s_->mscbs[0];
    const u32 free_before = m->rec.fewr->count;
    std::vector<u8> data = pattern(data_len(), 7); // not registered as user memory
    nio *a = make(NIO_OP_WRITE, (u64)wb_of_eb(1) * wb_size(), data_len(), data.data());
    ASSERT_NE(a, nullptr);
    a->flags |= NIO_F_USER_BUF;
    const u64 drained = d->rec.wr_drain;
    const u64 p = pos();
    EXPECT_EQ(ndm_submit_io(a, 1), 0);
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, -EFAULT);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(d->rec.wr_drain, drained + 1);
    EXPECT_EQ(d->wr_qos_issued[1], d->wr_qos_submitted[1]); // not outstanding for an erase
    u32 free_now = 0;
    for (u32 i = 0; i < m->rec.fewr->count; i++)
        free_now += m->rec.fewr->map[i];
    EXPECT_EQ(free_now, free_before);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_EQ(dw_sram_slot(d, c, 0)->state, WR_SRAM_IDLE) << c;
    // Registered, the same buffer goes through.
    plat::user_buffer ub(data.data(), data.size());
    nio *b = make(NIO_OP_WRITE, (u64)wb_of_eb(1) * wb_size(), data_len(), data.data());
    b->flags |= NIO_F_USER_BUF;
    EXPECT_EQ(ndm_submit_io(b, 1), 0);
    poll();
    EXPECT_EQ(ended(b).result, 0);
    EXPECT_EQ(first_diff(read_back(wb_of_eb(1), data_len()), data), -1);
}

// An erase held for the DU's writes is let go once the writes submitted
// have all been issued, a write that ends without reaching the card
// counting as issued: one skipping a slice in a degraded zone, a refused
// user copy.
TEST_F(v2_ndw, IssuedWritesReleaseTheEraseHold)
{
    sch_mdb_state *d = du0();
    sch_mscb_state *m = &s_->mscbs[0];
    struct row {
        const char *what;
        bool degraded;
        u32 nflags;
        s32 result;
    } rows_[] = {{"issued", false, 0, 0},
                 {"a slice skipped in a degraded zone", true, 0, 0},
                 {"user copy refused", false, NIO_F_USER_BUF, -EFAULT}};
    u32 eb = 1;
    for (const row &w : rows_) {
        SCOPED_TRACE(w.what);
        m->er_wr_hold = 1;
        m->er_wr_window = 1000;
        s_->erq_pending[m->rec.global] = 0;
        zd_->z.degraded = w.degraded;
        std::vector<u8> data = pattern(data_len(), 8 + eb);
        const u64 p = pos();
        // One slice skipped: its share of the block's data is not sent.
        const u32 len = w.degraded ? data_len() - data_len() / (2 * ncols()) : data_len();
        nio *a = make(NIO_OP_WRITE, (u64)wb_of_eb(eb++) * wb_size(), len, data.data());
        ASSERT_NE(a, nullptr);
        a->flags |= w.nflags;
        if (w.degraded) {
            a->iou[0].flags |= IOU_F_QUIET | IOU_F_SKIP_SLICE;
            a->iou[0].iou_skip_slice_mask[0] = 1;
        }
        ASSERT_EQ(ndm_submit_io(a, 1), 0);
        poll();
        zd_->z.degraded = 0;
        EXPECT_EQ(ended(a).count, 1);
        EXPECT_EQ(ended(a).result, w.result);
        if (w.degraded || w.nflags) {
            EXPECT_EQ(pos(), p); // nothing reached the card
        }
        EXPECT_EQ(d->wr_qos_issued[1], d->wr_qos_submitted[1]);
        EXPECT_EQ(m->er_wr_hold, 0);
        EXPECT_EQ(s_->erq_pending[m->rec.global], 1u);
    }
}

// Each issued back-end write counts its columns in the DU's statistics of
// its class (Non-DW-WR, Non-DW-WR-DP for a column of both planes) and
// the bytes it programs in the zone's flash bytes written.
TEST_F(v2_ndw, IssuedWritesAreCounted)
{
    ASSERT_EQ(diags_dev_init(dev_.get()), 0);
    mp_ctr &written = dev_->zstats[0].ctr[1];
    ASSERT_EQ(mp_ctr_init_ctrs(&written), 0);
    sch_mdb_state *d = du0();
    const diags_col_stats *cs = dev_->diags->du[d->rec.global].col;
    std::vector<u8> one = pattern(data_len(), 21), two = pattern(2 * data_len(), 22);
    nio *a = write(wb_of_eb(1), one);
    poll();
    EXPECT_EQ(ended(a).result, 0);
    for (u32 c = 0; c < ncols(); c++) {
        EXPECT_EQ(cs[c].issued[MSC_REQ_OP_NONEWT_WR], 1u) << c;
        EXPECT_EQ(cs[c].issued[13], 0u) << c;
    }
    EXPECT_EQ(mp_ctr_get_val(&written), wb_size());
    if (c_.dp) {
        nio *b = write(wb_of_eb(2), two, IOU_F_DOUBLE_PLANE);
        poll();
        EXPECT_EQ(ended(b).result, 0);
        for (u32 c = 0; c < ncols(); c++) {
            EXPECT_EQ(cs[c].issued[MSC_REQ_OP_NONEWT_WR], 1u) << c;
            EXPECT_EQ(cs[c].issued[13], 1u) << c;
        }
        EXPECT_EQ(mp_ctr_get_val(&written), 3 * wb_size());
    }
    mp_ctr_cleanup_ctrs(&written);
    diags_dev_cleanup(dev_.get());
}

// A stabilization write is neither drained nor issued in the DU's counts,
// is never marked, can go with ESR, and the last of its stabilization
// lets the erase queue go; the completion hands it to no one.
TEST_F(v2_ndw, StabilizationWriteIsNotCounted)
{
    sch_mdb_state *d = du0();
    sch_mscb_state *m = &s_->mscbs[0];
    zd_->z.esr_on = 1;
    m->rd_path_count[MSC_REQ_OP_NONEWT_WR] = 0; // a counted write would be marked
    d->rec.er_blocked_stab_wr = 1;
    wr_sram_slot *x = dw_sram_slot(d, 0, 0);
    const wr_sram_slot keep = *x;
    *x = {WR_SRAM_BUSY, d->blk.du, MSC_REQ_OP_NONEWT_WR, keep.addr, keep.page};
    std::vector<u8> data = pattern(data_len(), 10);
    nio *a = write(wb_of_eb(1), data);
    msc_req *r = req(a);
    r->sif |= MSC_REQ_SI_FLAG_STAB | MSC_REQ_SI_FLAG_STAB_LAST;
    *x = keep;
    const u64 drained = d->rec.wr_drain, issued = d->wr_qos_issued[1];
    const u64 p = pos();
    drain();
    poll();
    const auto be = only(entries_since(p), false);
    ASSERT_EQ(be.size(), ncols());
    for (const entry &e : be) {
        EXPECT_FALSE(e[0] & BIT(12));
        EXPECT_TRUE(e[0] & BIT(52));
    }
    EXPECT_EQ(m->rd_path_count[MSC_REQ_OP_NONEWT_WR], 0u);
    EXPECT_EQ(d->rec.wr_drain, drained);
    EXPECT_EQ(d->wr_qos_issued[1], issued);
    EXPECT_EQ(d->rec.er_blocked_stab_wr, 0);
    EXPECT_EQ(s_->erq_pending[m->rec.global], 1u);
    EXPECT_EQ(ended(a).count, 0);
}
} // namespace

namespace
{
// The DW-Write's buffer strategy serves a Non-DW-WR: a pool buffer filled
// at submission, or (none free) its primary mtag's buffer at issue, or
// data in device memory, which holds only the data and so is staged too.
// The block's bytes beyond the data go out as zeroes, not as what the
// buffer last held; the card is not stopped for the short data; the
// buffer is back in its pool once the data is in write SRAM.
TEST_F(v2_ndw, EachBufferStrategySendsTheBlockWithZeroesPastTheData)
{
    sch_mscb_state *m = &s_->mscbs[0];
    const u64 wb = wb_size();
    dma_wrbuf *pool = get_dmawr_pool(m->wrbufs, (int)m->nwrbufs, wb);
    ASSERT_NE(pool, nullptr);
    sch_wrgrp_state *g = wrgrp0();
    const dbuf_tagpool &fp = g->shared_fewr ? g->fewr : m->fewr_own;
    enum kind { POOL, MTAG, DEVICE };
    const struct {
        kind k;
        const char *name;
    } rows[] = {{POOL, "pool"}, {MTAG, "mtag buffer"}, {DEVICE, "device memory"}};
    u32 eb = 1;
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        for (u32 i = 0; i < pool->count; i++)
            memset(pool->bufs[i].addr, 0xA5, wb);
        for (u32 i = 0; i < fp.pool.count; i++)
            memset(fp.bufs[i].host, 0xA5, fp.size);
        u8 saved[DMA_WRBUF_MAX];
        memcpy(saved, pool->map, sizeof saved);
        if (w.k == MTAG) memset(pool->map, 0, sizeof pool->map);
        ncx_test::page_buf b = ncx_test::page_aligned(data_len(), 0);
        std::vector<u8> data = pattern(data_len(), 30 + eb);
        memcpy(b.get(), data.data(), data.size());
        nio *a = make(NIO_OP_WRITE, (u64)wb_of_eb(eb) * wb, data_len(), b.get());
        ASSERT_NE(a, nullptr);
        pci_map pm{};
        if (w.k == DEVICE) {
            pm.host = b.get();
            pm.dma = dma_map_single(&pc_->pdev->dev, b.get(), data_len(), DMA_TO_DEVICE);
            pm.size = data_len();
            a->dma_map = &pm;
            a->iou[0].flags |= IOU_F_PCI_MAPPED;
            a->iodesc[0].addr = pm.dma;
        }
        const u64 p0 = pos();
        ASSERT_EQ(ndm_submit_io(a, 1), 0);
        const auto dma = only(entries_since(p0), true);
        ASSERT_FALSE(dma.empty());
        const u64 bus = dma[0][1] & gw2::W1_HOST;
        const u8 *staged = nullptr;
        bool in_fe = false;
        for (u32 i = 0; i < pool->count; i++)
            if (pool->bufs[i].dma == bus) staged = pool->bufs[i].addr;
        for (u32 i = 0; i < fp.pool.count; i++)
            if (fp.bufs[i].dma == bus) {
                staged = fp.bufs[i].host;
                in_fe = true;
            }
        ASSERT_NE(staged, nullptr);
        EXPECT_EQ(in_fe, w.k == MTAG); // a pool buffer otherwise
        EXPECT_EQ(memcmp(staged, data.data(), data_len()), 0);
        EXPECT_EQ(std::count(staged + data_len(), staged + wb, 0), (long)(wb - data_len()));
        poll();
        EXPECT_EQ(ended(a).count, 1);
        EXPECT_EQ(ended(a).result, 0);
        EXPECT_EQ(s_->frozen, 0);
        if (w.k == MTAG) memcpy(pool->map, saved, sizeof saved);
        for (u32 i = 0; i < pool->count; i++)
            EXPECT_EQ(pool->map[i], 1u) << i;
        EXPECT_EQ(first_diff(read_back(wb_of_eb(eb), data_len()), data), -1);
        if (w.k == DEVICE) dma_unmap_single(&pc_->pdev->dev, pm.dma, data_len(), DMA_TO_DEVICE);
        eb++;
    }
}
} // namespace
