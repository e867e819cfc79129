// Erases and the bad-block API on the second-generation card model: the
// packets an erase hands the controller (both word-1 layouts), its column
// chaining, marker and quality-of-service holds on a zone and its state;
// and on a brought-up drive an erase the FTL submits ending once with its
// P/E count, a failed one counted too, and the bad-block calls on the
// drive's own manager.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/gw_regs.h"
#include "microcode.h"
#include "ndm_mgmt_v2.h"
#include "op_queue.h"
#include "plat/log.h"
#include "port_card.h"
#include "port_regs.h"
#include "reg_show.h"
#include "port_services.h"
#include "sch_dev.h"
#include "sch_erase.h"
#include "sch_ops.h"
#include "v2_sched_zone.h"

using namespace ncxv2;

namespace
{
using entry = std::array<u64, 2>;

struct end_seen {
    std::atomic<int> count{0};
    std::atomic<s32> result{0};
};
end_seen &ended(nio *n)
{
    return *reinterpret_cast<end_seen *>(n->caller_ctx);
}

// What an erase nio of the FTL carries: one iounit, no buffers.
nio *make_erase(zone_desc *zd, u64 off, std::deque<end_seen> &seen, std::vector<nio *> &nios)
{
    early_iorp rp = {NIO_OP_ERASE, 1, 0, 0, 0};
    nio *io = nullptr;
    EXPECT_EQ(ndm_get_early_io(zd, &rp, &io), 0);
    if (!io) return nullptr;
    io->op = NIO_OP_ERASE;
    io->iou[0].offset = off;
    io->iou[0].len = zd->z.erase_block_size;
    io->cnt = 1;
    io->caller_ctx = (u64)(uintptr_t)&seen.emplace_back();
    io->end_io = [](nio *n, s32 r) {
        ended(n).result = r;
        ended(n).count++;
    };
    nios.push_back(io);
    return io;
}

// ---- on a zone and its state without the completion side: nothing
// completes unless asked, and the queues are served only by the test

class v2_er : public ncx_test::v2_sched_zone
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        gworker_cleanup(&s_->sch_thread);
        s_->sch_thread_made = 0;
        ASSERT_NO_FATAL_FAILURE(attach_ctl()); // the card's answers are left on the ring
        // Past the first erase of the queue block, which is marked.
        m0()->rd_path_count[MSC_REQ_OP_ERASE] = 1;
    }
    void TearDown() override
    {
        // What a failed case left queued goes first: the state's release
        // stops the card on a queue that is not empty.
        if (state_made_)
            for (u32 i = 0; i < s_->nmscbs; i++)
                for (sch_rq *q : {&s_->mscbs[i].rd_req_q, &s_->mscbs[i].er_req_q})
                    while (mpscq_take(&q->list)) {
                    }
        for (nio *n : nios_)
            ndm_put_early_io(n);
        enable_rd_qos = 1;
        enable_wr_qos = 1;
        ncx_test::v2_sched_zone::TearDown();
    }
    sch_mscb_state *m0() { return &s_->mscbs[0]; }
    sch_mdb_state *du0() { return container_of(m0()->rec.dus[0], sch_mdb_state, rec); }
    u32 ncols() const { return (u32)zd_->z.mbi; }
    u64 ebs() const { return zd_->z.erase_block_size; }
    msc_req *req_of(nio *n) { return zio_req(nio_to_zio(n), 0); }

    nio *erase(u64 off)
    {
        nio *io = make_erase(zd_.get(), off, seen_, nios_);
        if (io) {
            EXPECT_EQ(ndm_submit_io(io, 1), 0);
        }
        return io;
    }
    u64 pos() const { return ncx_test::opq_pos(ctl_); }
    std::vector<entry> entries_since(u64 from) const
    {
        return ncx_test::opq_entries_since(ctl_, from);
    }
    // The response the card gave: the erase's tags back in their pool.
    void finish(msc_req *r)
    {
        for (u32 i = 0; i < r->num_mtags; i++)
            tagpool_put(&m0()->er, r->mtags[i]);
        s_->mtags[0][r->mtags[0]].stats.ctr0_got++;
    }
    // The golden packets of an erase of erase block 2 on `slot_low`'s
    // layout.
    void golden(bool slot_low)
    {
        ASSERT_EQ(diags_dev_init(dev_.get()), 0);
        const u64 p0 = pos();
        const u64 erases0 = model_->nand()->counters().erases;
        u32 last[4];
        for (u32 c = 0; c < 4; c++)
            last[c] = m0()->last_tag[c];
        nio *n = erase(2 * ebs());
        ASSERT_NE(n, nullptr);
        msc_req *r = req_of(n);
        const std::vector<entry> e = entries_since(p0);
        ASSERT_EQ(e.size(), ncols());
        const u32 mt = r->mtags[0];
        const u32 off = imem_get_instr_offset(ctl_, 0);
        const u32 W = slot_low ? 0x80000000u | ((off << 16) & 0xFF0000)
                               : 0x800FFFFFu | ((off << 24) & 0xF000000);
        const u64 chcode[] = {0, 0x8000000000ull, 0x10000000000ull, 0x18000000000ull};
        for (u32 c = 0; c < ncols(); c++) {
            SCOPED_TRACE(c);
            const dumap_col &dc = zd_->z.map->du[0].col[c];
            const u64 w0 = ((mt << 3) | c) | (c == 0 ? (u64)ncols() << 13 : 0) |
                           (u64)last[c] << 16 | chcode[dc.channel] | 0x0008000000000000ull |
                           0xa0000020000000ull | (u64)dc.subchannel << 56 | (u64)dc.channel << 58 |
                           (u64)dc.msl_in_ctl << 60;
            EXPECT_EQ(e[c][0], w0);
            const u32 shift =
                ctl_->ms_lba_bits[dc.msl_in_ctl] ? ctl_->ms_lba_bits[dc.msl_in_ctl] : 26;
            const u32 row = r->phys_loc.RBN;
            if (slot_low) {
                EXPECT_EQ((u32)e[c][1], W);
                EXPECT_EQ((u32)(e[c][1] >> 32), row | 0x80000000u | dc.subchannel << (shift - 2));
            } else {
                const u32 A = (dc.subchannel << (shift - 2)) | row;
                EXPECT_EQ((u32)e[c][1], W | ((A << 3) & 0x30000000u));
                EXPECT_EQ((u32)(e[c][1] >> 32), (A & 0x1ffffff) | 0x80000000u);
            }
        }
        // The card erased the block in both slices of every column.
        ASSERT_TRUE(model_->queues_idle());
        EXPECT_EQ(model_->engine_counters().refused, 0u);
        EXPECT_EQ(model_->nand()->counters().erases - erases0, 2u * ncols());
        // Each column's erase counted once in the DU's statistics.
        const diags_col_stats *cs = dev_->diags->du[du0()->rec.global].col;
        for (u32 c = 0; c < ncols(); c++)
            EXPECT_EQ(cs[c].issued[MSC_REQ_OP_ERASE], 1u) << c;
        diags_dev_cleanup(dev_.get());
        finish(r);
    }

    std::deque<end_seen> seen_;
    std::vector<nio *> nios_;
};

class v2_er_31 : public v2_er
{
  protected:
    u16 device() const override { return 0x31; }
};

TEST_F(v2_er, GoldenPackets)
{
    golden(true);
}

TEST_F(v2_er_31, GoldenPackets)
{
    golden(false);
}

// An erase waits for the column's last command of another tag: bit 31
// after kind 1, bit 30 after kind 2, with that tag in bits 16-27; then the
// column's next command waits for the erase (kind 1, its tag).
TEST_F(v2_er, ErasesWaitOnTheColumnsLastCommand)
{
    struct row {
        u8 dep_type;
        bool other_tag;
        u64 bits;
    } rows[] = {{1, true, 1ull << 31}, {2, true, 1ull << 30}, {0, true, 0}, {1, false, 0}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.dep_type * 10 + w.other_tag);
        const u16 mt = (u16)m0()->er.base; // the pool's only tag is the next one
        for (u32 c = 0; c < ncols(); c++) {
            m0()->last_tag[c] = w.other_tag ? 0x123u + c : ((u32)mt << 3) + c;
            m0()->dep_type[c] = w.dep_type;
        }
        const u64 p0 = pos();
        nio *n = erase(0);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(req_of(n)->mtags[0], mt);
        const std::vector<entry> e = entries_since(p0);
        ASSERT_EQ(e.size(), ncols());
        for (u32 c = 0; c < ncols(); c++) {
            SCOPED_TRACE(c);
            EXPECT_EQ(e[c][0] & (1ull << 31 | 1ull << 30), w.bits);
            EXPECT_EQ((e[c][0] >> 16) & 0xFFF, w.other_tag ? 0x123u + c : ((u32)mt << 3) + c);
            EXPECT_EQ(m0()->last_tag[c], ((u32)mt << 3) + c);
            EXPECT_EQ(m0()->dep_type[c], 1u);
        }
        EXPECT_EQ(m0()->last_op, (u32)MSC_REQ_OP_ERASE);
        ASSERT_TRUE(model_->queues_idle());
        finish(req_of(n));
    }
    // Any other kind stops the card.
    m0()->dep_type[0] = 3;
    m0()->last_tag[0] = 0x123;
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { erase(0); }));
    EXPECT_TRUE(log.contains("Invalid dep_type 3"));
    s_->frozen = 0;
}

// The counter's multiples of 2048 mark the erase: every packet, the flag,
// and the columns the card must report forced entries for.
TEST_F(v2_er, EveryTwoThousandFortyEighthEraseIsMarked)
{
    struct row {
        u64 counter;
        bool marked;
    } rows[] = {{0, true}, {2047, false}, {2048, true}, {4097, false}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.counter);
        m0()->rd_path_count[MSC_REQ_OP_ERASE] = w.counter;
        const u64 p0 = pos();
        nio *n = erase(0);
        ASSERT_NE(n, nullptr);
        msc_req *r = req_of(n);
        const std::vector<entry> e = entries_since(p0);
        ASSERT_EQ(e.size(), ncols());
        for (const entry &x : e)
            EXPECT_EQ((x[0] >> 12) & 1, w.marked ? 1u : 0u);
        EXPECT_EQ((r->sif & 0x40) != 0, w.marked);
        EXPECT_EQ(s_->mtags[0][r->mtags[0]].fep_pend_stag_mask,
                  w.marked ? (1u << ncols()) - 1 : 0u);
        EXPECT_EQ(m0()->rd_path_count[MSC_REQ_OP_ERASE], w.counter + 1);
        ASSERT_TRUE(model_->queues_idle());
        finish(r);
    }
}

// Skipped slices: bit 50 for the first, bit 63 for the second, no packet
// for a column without both, and no packet at all when every column is
// skipped (the request completes at once, and the counter is left alone).
TEST_F(v2_er, SkippedSlices)
{
    ASSERT_EQ(ncols(), 4u);
    struct row {
        u32 lanes; // missing lanes of the queue block
        u32 packets;
        u64 bits0, bits1; // of the first two columns' packets
    } rows[] = {
        {0x01, 4, 1ull << 50, 0},
        {0x02, 4, 1ull << 63, 0},
        {0x0C, 3, 0, 0}, // column 1 both: the first packet is column 0's, then column 2's
        {0xFF, 0, 0, 0},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.lanes);
        zd_->z.mscb[0].missing_lmask = w.lanes;
        const u64 ctr = m0()->rd_path_count[MSC_REQ_OP_ERASE];
        const u64 p0 = pos();
        nio *n = erase(0);
        ASSERT_NE(n, nullptr);
        const std::vector<entry> e = entries_since(p0);
        ASSERT_EQ(e.size(), w.packets);
        EXPECT_EQ(m0()->rd_path_count[MSC_REQ_OP_ERASE], ctr);
        if (w.packets) {
            EXPECT_EQ((e[0][0] >> 13) & 7, w.packets);
            EXPECT_EQ(e[0][0] & (1ull << 50 | 1ull << 63), w.bits0);
            EXPECT_EQ(e[1][0] & (1ull << 50 | 1ull << 63), w.bits1);
            for (u32 i = 1; i < w.packets; i++)
                EXPECT_EQ((e[i][0] >> 13) & 7, 0u);
            ASSERT_TRUE(model_->queues_idle());
            finish(req_of(n));
        } else {
            EXPECT_EQ(do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0), 1);
            EXPECT_EQ(ended(n).count.load(), 1);
        }
    }
    zd_->z.mscb[0].missing_lmask = 0;
}

// A queued read holds an erase back (-16) and arms the read mark; the erase
// goes once the read issue disarms it, or once the read service drains the
// read queue, and its issue closes the window.
TEST_F(v2_er, QueuedReadsHoldAnErase)
{
    sch_mscb_state *m = m0();
    for (int release_by_service = 0; release_by_service < 2; release_by_service++) {
        SCOPED_TRACE(release_by_service);
        msc_req queued = {};
        mpscq_append(&m->rd_req_q.list, &queued.qnode);
        const u64 p0 = pos();
        m->issue_bytes = 1000;
        nio *n = erase(0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(entries_since(p0).size(), 0u);
        EXPECT_EQ(m->issue_mark_armed, 1u);
        EXPECT_EQ(m->issue_bytes_mark, 1000 + 128 * zd_->z.write_block_size);
        EXPECT_EQ(du0()->stats.ctrs[MDB_ER_BLOCKED_RD], (u64)release_by_service + 1);
        EXPECT_EQ(m->rec.er_blocked_rd, 1u);
        ASSERT_FALSE(mpscq_empty(&m->er_req_q.list));
        // Held while the mark is armed.
        EXPECT_EQ(prep_and_issue_er(m, req_of(n), &m->er_req_q), -EBUSY);
        if (release_by_service) {
            ASSERT_NE(mpscq_take(&m->rd_req_q.list), nullptr);
            rd_service(s_, m, ~0ull);
            EXPECT_EQ(m->er_wait, 0u);
            EXPECT_EQ(s_->erq_pending[m->rec.global], 1u);
        } else {
            m->issue_mark_armed = 0; // the read issue reached the mark
        }
        er_service(s_, m);
        EXPECT_EQ(entries_since(p0).size(), ncols());
        EXPECT_TRUE(mpscq_empty(&m->er_req_q.list));
        EXPECT_EQ(m->issue_bytes_mark, ~0ull);
        EXPECT_EQ(m->rec.er_blocked_rd, 0u);
        while (mpscq_take(&m->rd_req_q.list)) {
        }
        ASSERT_TRUE(model_->queues_idle());
        finish(req_of(n));
        s_->erq_pending[m->rec.global] = 0;
    }
    // Without read quality of service nothing is held.
    enable_rd_qos = 0;
    msc_req queued = {};
    mpscq_append(&m->rd_req_q.list, &queued.qnode);
    const u64 p0 = pos();
    nio *n = erase(0);
    EXPECT_EQ(entries_since(p0).size(), ncols());
    while (mpscq_take(&m->rd_req_q.list)) {
    }
    ASSERT_TRUE(model_->queues_idle());
    finish(req_of(n));
}

// Outstanding writes on the DU hold an erase back with a window of 8 more
// issued writes; it goes once the write side clears the hold.
TEST_F(v2_er, OutstandingWritesHoldAnErase)
{
    sch_mscb_state *m = m0();
    sch_mdb_state *d = du0();
    d->wr_qos_submitted[0] = 5;
    d->wr_qos_submitted[1] = 2;
    d->wr_qos_issued[0] = 3;
    d->wr_qos_issued[1] = 1;
    const u64 p0 = pos();
    nio *n = erase(0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(entries_since(p0).size(), 0u);
    EXPECT_EQ(m->er_wr_hold, 1u);
    EXPECT_EQ(m->er_wr_window, 4 + 8);
    EXPECT_EQ(d->stats.ctrs[MDB_ER_BLOCKED_WR], 1u);
    EXPECT_EQ(prep_and_issue_er(m, req_of(n), &m->er_req_q), -EBUSY);
    m->er_wr_hold = 0; // the write issue's release
    er_service(s_, m);
    EXPECT_EQ(entries_since(p0).size(), ncols());
    EXPECT_EQ(m->er_wr_window, -1);
    ASSERT_TRUE(model_->queues_idle());
    finish(req_of(n));
    // All issued: no hold.
    d->wr_qos_issued[0] = 5;
    d->wr_qos_issued[1] = 2;
    const u64 p1 = pos();
    n = erase(0);
    EXPECT_EQ(entries_since(p1).size(), ncols());
    ASSERT_TRUE(model_->queues_idle());
    finish(req_of(n));
}

// Rate-limit credits short: the submitter's own attempt (no queue) gives
// its mtags back; from the erase queue the erase is parked reserved,
// keeping its mtags, and once released goes on those mtags past the holds
// it met before. A high-priority nio is not metered.
TEST_F(v2_er, ShortCreditsParkTheEraseQueue)
{
    if (!c_.is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    sch_mscb_state *m = m0();
    ncx_test::throttled_rl t; // below one erase's need
    ASSERT_EQ(t.init(NIO_OP_ERASE), 0);
    s_->rl = &t.rl;
    auto taken = [&] {
        int n = 0;
        for (int i = 0; i < m->er.count; i++)
            n += !m->er.map[i];
        return n;
    };
    const u64 p0 = pos();
    nio *n = erase(0);
    ASSERT_NE(n, nullptr);
    msc_req *r = req_of(n);
    EXPECT_EQ(entries_since(p0).size(), 0u);
    EXPECT_TRUE(m->er_req_q.q.parked.load());
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_CREDITS);
    EXPECT_FALSE(mpscq_empty(&m->er_req_q.list));
    // One set of mtags held, counted once: the first attempt's went back.
    EXPECT_EQ(taken(), (int)r->num_mtags);
    const mtag_record &rec = s_->mtags[0][r->mtags[0]];
    EXPECT_EQ(rec.stats.ctr0_exp, rec.stats.ctr0_got + 1);
    // Parked, the queue is not served.
    er_service(s_, m);
    EXPECT_EQ(entries_since(p0).size(), 0u);
    // A read queued meanwhile would hold a fresh erase; not this one.
    msc_req queued = {};
    mpscq_append(&m->rd_req_q.list, &queued.qnode);
    const u16 kept = r->mtags[0];
    t.release();
    EXPECT_FALSE(m->er_req_q.q.parked.load());
    er_service(s_, m);
    const std::vector<entry> e = entries_since(p0);
    ASSERT_EQ(e.size(), ncols());
    EXPECT_EQ((e[0][0] & 0xFFF) >> 3, kept); // the mtag it kept
    EXPECT_TRUE(mpscq_empty(&m->er_req_q.list));
    EXPECT_EQ(m->issue_mark_armed, 0u);
    EXPECT_EQ(taken(), (int)r->num_mtags);
    ASSERT_TRUE(model_->queues_idle());
    release_rate_limit_credits_on_rq(&t.rl, &m->cgs, r, 0);
    finish(r);
    while (mpscq_take(&m->rd_req_q.list)) {
    }

    // Throttled still: a high-priority erase goes at once, without credits.
    t.rl.limit = 10;
    nio *h = make_erase(zd_.get(), ebs(), seen_, nios_);
    ASSERT_NE(h, nullptr);
    h->flags |= NIO_F_HIPRI;
    const u64 p1 = pos();
    ASSERT_EQ(ndm_submit_io(h, 1), 0);
    EXPECT_EQ(entries_since(p1).size(), ncols());
    EXPECT_FALSE(req_of(h)->sif & MSC_REQ_SI_FLAG_CREDITS);
    EXPECT_FALSE(m->er_req_q.q.parked.load());
    ASSERT_TRUE(model_->queues_idle());
    finish(req_of(h));
    s_->rl = nullptr;
}

// The completion folds the request's plane status into its iounit and the
// nio's first error once; the last request of the zio ends it.
TEST_F(v2_er, CompletionFoldsTheStatusOnce)
{
    nio *n = make_erase(zd_.get(), 0, seen_, nios_);
    ASSERT_NE(n, nullptr);
    zio *z = nio_to_zio(n);
    msc_req r = {};
    r.op = MSC_REQ_OP_ERASE;
    r.zone = zd_.get();
    r.zio = z;
    r.iou = &n->iou[0];
    r.length = (u32)ebs();
    r.num_plane_status = 1;
    r.plane_status[0] = NDM_BLOCK_STATUS_BAD_BLOCK;
    z->reqs_submitted = 2;
    z->reqs_completed = 0;
    z->last_part = 1;
    z->result = 0;
    EXPECT_EQ(do_er_dcq_processing(&r), ENDIO_PENDING);
    EXPECT_EQ(n->iou[0].p0_status & 0xF, NDM_BLOCK_STATUS_BAD_BLOCK);
    EXPECT_EQ(z->result, -110);
    EXPECT_TRUE(n->estatus & NIO_ESTATUS_NEED_SCAN);
    // Folded once: a second run changes nothing but the count.
    r.plane_status[0] = NDM_BLOCK_STATUS_UNEXPECTED;
    EXPECT_EQ(do_er_dcq_processing(&r), ENDIO_DONE);
    EXPECT_EQ(n->iou[0].p0_status & 0xF, NDM_BLOCK_STATUS_BAD_BLOCK);
    EXPECT_EQ(s_->er_bytes_done, 2 * ebs());
}

// ---- on a brought-up drive

class v2_er_drive : public ncx_test::v2_sched_card
{
  protected:
    virtual int polled() const { return 0; }
    void SetUp() override
    {
        ncx_test::v2_sched_card::SetUp();
        if (HasFatalFailure()) return;
        sema_init(&port_callback_mutex, 1);
        sema_init(&callback_mutex, 1);
        sch_module_init();
        ndm_tunables_reset();
        sch_tunables_reset();
        sch_in_uefi_mode = polled();
        plat::module_scope scope(v2_);
        ASSERT_EQ(ndm_init_lock(0, pc_, &init_cb_data), 0);
        dev_i_ = initialised_dev_instances[0];
        ASSERT_NE(dev_i_, nullptr);
        zd_ = dev_i_->zone_table[0];
        ASSERT_NE(zd_, nullptr);
        ASSERT_NE(zd_->z.b2mu, nullptr);
        ASSERT_NE(zd_->z.pemu, nullptr);
    }
    void TearDown() override
    {
        for (nio *n : nios_)
            ndm_put_early_io(n);
        {
            plat::module_scope scope(v2_);
            ndm_shutdown(0);
        }
        sch_in_uefi_mode = 0;
        ndm_tunables_reset();
        sch_tunables_reset();
        ncx_test::v2_sched_card::TearDown();
    }
    u64 ebs() const { return zd_->z.erase_block_size; }
    // The dies of the DU's column 0 behind zone offset `off`.
    u32 die0(u64 off, u32 half)
    {
        ndm_pbn p;
        EXPECT_EQ(lbn2pbn(&zd_->z, off, &p), 0);
        const dumap_col &c = zd_->z.map->du[p.du].col[0];
        const u32 ms = half ? ncx_hw::gw2::metaslice_b(true, c.msl_in_ctl)
                            : ncx_hw::gw2::metaslice_a(true, c.msl_in_ctl);
        return model_->die_of(zd_->z.mscb[zd_->z.du_mscb[p.du]].ctl, ms, c.channel, c.subchannel);
    }
    // What one lane's retired tally holds: lanes by DU column order.
    u32 retired(const bb_column_list &l, u32 k)
    {
        const bb_column &c = l.col[k];
        return zd_->z.pemu->sch_retired[c.slice][c.channel][c.subchannel];
    }
    nio *erase(u64 off)
    {
        nio *io = make_erase(zd_, off, seen_, nios_);
        if (io) {
            EXPECT_EQ(ndm_submit_io(io, 1), 0);
        }
        return io;
    }

    dev_instance *dev_i_ = nullptr;
    zone_desc *zd_ = nullptr;
    std::deque<end_seen> seen_;
    std::vector<nio *> nios_;
};

// The drive's bad-block, P/E and read-error calls made from the test
// thread, with no request issued.
class v2_er_drive_calls : public v2_er_drive
{
};

// The FTL's erase reaches the card through the erase queue, the card
// erases, the completion ends the nio once and counts the block's P/E.
TEST_F(v2_er_drive, EraseEndsOnceWithItsPeCount)
{
    const u64 off = 4 * ebs();
    ncxcard::nand_array *nand = model_->nand();
    const u32 pb = nand->geometry().page_bytes();
    std::vector<u8> page(pb, 0x5A), back(pb);
    ndm_pbn p;
    ASSERT_EQ(lbn2pbn(&zd_->z, off, &p), 0);
    const u32 blk = p.RBN >> zd_->z.eb_rps_shift;
    nand->program(die0(off, 0), blk, 1, 0, page, 0);
    const int pe0 = ndm_get_ec_count(&zd_->z, off);
    nio *n = erase(off);
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(ncx_test::eventually([&] { return ended(n).count.load() == 1; }));
    EXPECT_EQ(ended(n).result.load(), 0);
    EXPECT_EQ(ndm_get_ec_count(&zd_->z, off), pe0 + 1);
    EXPECT_EQ(nand->read(die0(off, 0), blk, 1, 0, back, 0).result, ncxcard::nand_result::erased);
    EXPECT_EQ(nio_to_zio(n)->in_use, 0u);
    EXPECT_EQ(dev_i_->state.er_bytes_done, ebs());
    const tagpool &er = dev_i_->state.mscbs[zd_->z.du_mscb[p.du]].er;
    EXPECT_TRUE(ncx_test::eventually([&] {
        for (u32 i = 0; i < er.count; i++)
            if (er.map[i] != 1) return false;
        return true;
    }));
    EXPECT_FALSE(ncx_test::eventually([&] { return ended(n).count.load() > 1; }, 50));
}

// A failed erase ends once too, as Bad_Block, its failed lane to be bad
// for the erase, and its block's P/E count still grows.
TEST_F(v2_er_drive, FailedEraseEndsOnceAndIsCounted)
{
    const u64 off = 6 * ebs();
    ndm_pbn p;
    ASSERT_EQ(lbn2pbn(&zd_->z, off, &p), 0);
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::erase;
    f.result = ncxcard::nand_result::erase_failed;
    f.die = (int)die0(off, 1);
    f.first_block = f.last_block = p.RBN >> zd_->z.eb_rps_shift;
    ASSERT_GE(model_->nand()->add_fault(f), 0);
    const int pe0 = ndm_get_ec_count(&zd_->z, off);
    nio *n = erase(off);
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(ncx_test::eventually([&] { return ended(n).count.load() == 1; }));
    EXPECT_EQ(ended(n).result.load(), -110);
    EXPECT_EQ(ndm_get_ec_count(&zd_->z, off), pe0 + 1);
    EXPECT_GE(model_->nand()->counters().faults_fired, 1u);
    EXPECT_FALSE(ncx_test::eventually([&] { return ended(n).count.load() > 1; }, 50));
    model_->nand()->clear_faults();
    // Column 0's second slice (lane 1) alone is to be bad; made bad, it
    // shows the erase's reason.
    bb_column_list l;
    du_lanes(&zd_->z, p.du, &l);
    const u32 sh = zd_->z.eb_rps_shift;
    for (u32 k = 0; k < 2; k++)
        EXPECT_EQ(b2mu_is_tobe_bad_unlocked(zd_->z.b2mu, l.col[k].slice, l.col[k].channel,
                                            l.col[k].subchannel, {p.du, p.RBN}, sh),
                  k == 1)
            << k;
    ASSERT_EQ(ndm_block_mark_bad(zd_, off, ebs(), 1u << 1, 0), 0);
    bb_check_result r;
    EXPECT_EQ(ndm_block_is_bad(zd_, off, ebs(), &r), 1);
    EXPECT_EQ(r.bad_lanes, 1u << 1);
    EXPECT_EQ(r.codes[1], 10u);
}

// An erase held for the DU's outstanding writes waits in the erase queue,
// as "dumisc" shows, until the write side releases it.
TEST_F(v2_er_drive, HeldEraseShowsAndGoesOnRelease)
{
    const u64 off = 10 * ebs();
    ndm_pbn p;
    ASSERT_EQ(lbn2pbn(&zd_->z, off, &p), 0);
    sch_dev_state *s = &dev_i_->state;
    sch_mscb_state *m = &s->mscbs[zd_->z.du_mscb[p.du]];
    sch_mdb_state *d = container_of(m->rec.dus[zd_->z.du_in_mscb[p.du]], sch_mdb_state, rec);
    d->wr_qos_submitted[0] = 2;
    nio *n = erase(off);
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(ncx_test::eventually([&] { return ended(n).count.load() > 0; }, 50));
    auto line = [&](const std::string &t, const std::string &what) {
        const size_t a = t.find(what);
        return a == std::string::npos ? std::string() : t.substr(a, t.find('\n', a) - a);
    };
    char du[16];
    snprintf(du, sizeof(du), "z%02udu%02u ", zd_->z.zone_index, p.du);
    std::string t = ncx_test::reg_text(&dev_i_->stats_blk.regs[SR_DUMISC]);
    EXPECT_NE(line(t, std::string(du) + "Erase blocked for WR").find(": 1"), std::string::npos);
    EXPECT_NE(line(t, std::string(du) + "WR count for Erase unblock").find(": 8"),
              std::string::npos);
    EXPECT_NE(line(t, std::string(du) + "Pending ER cnt").find(": 1"), std::string::npos);
    // The hold is counted where the statistics show it.
    t = ncx_test::reg_text(&dev_i_->stats_blk.regs[SR_DUSTATS]);
    EXPECT_NE(line(t, std::string(du) + "ER blocked due to WR").find(": 1"), std::string::npos);
    // The writes went out; the write side clears the hold and wakes the
    // erase queue.
    d->wr_qos_issued[0] = 2;
    m->er_wr_hold = 0;
    rq_mark_erq(s, m);
    rq_wake_sched(s);
    ASSERT_TRUE(ncx_test::eventually([&] { return ended(n).count.load() == 1; }));
    EXPECT_EQ(ended(n).result.load(), 0);
    t = ncx_test::reg_text(&dev_i_->stats_blk.regs[SR_DUMISC]);
    EXPECT_NE(line(t, std::string(du) + "Erase blocked for WR").find(": 0"), std::string::npos);
    EXPECT_TRUE(ncx_test::eventually([&] {
        return line(ncx_test::reg_text(&dev_i_->stats_blk.regs[SR_DUMISC]),
                    std::string(du) + "Pending ER cnt")
                   .find(": 0") != std::string::npos;
    }));
}

TEST_F(v2_er_drive_calls, BadBlockQueries)
{
    const u64 e = ebs();
    struct row {
        u64 off, len;
        const char *line;
    } bad[] = {
        {e / 2, e, "BB check query offset is not aligned. Zone: "},
        {e, 0, "BB check query length is invalid. Zone: "},
        {e, e + 512, "BB check query length is invalid. Zone: "},
    };
    for (const row &w : bad) {
        SCOPED_TRACE(w.line);
        plat::log_capture log;
        bb_check_result r;
        EXPECT_EQ(ndm_block_is_bad(zd_, w.off, w.len, &r), -EINVAL);
        EXPECT_TRUE(log.contains(w.line));
    }
    {
        plat::log_capture log;
        EXPECT_EQ(ndm_block_mark_bad(zd_, e / 2, e, 1, 1), -EINVAL);
        EXPECT_TRUE(log.contains("Mark BB requested for unaligned offset. Zone: " +
                                 std::string(zd_->z.name) + " Offset: " + std::to_string(e / 2) +
                                 " Alignment Boundary: " + std::to_string(e) + "."));
        EXPECT_EQ(ndm_block_mark_bad(zd_, e, 0, 1, 1), -EINVAL);
        EXPECT_TRUE(log.contains("Mark BB requested with invalid length. Zone:" +
                                 std::string(zd_->z.name) + " Length: 0"));
    }
    // Three good blocks.
    bb_check_result r;
    memset(&r, 0x55, sizeof(r));
    const u32 lanes = 2 * (u32)zd_->z.mbi;
    ASSERT_EQ(lanes, 8u);
    EXPECT_EQ(ndm_block_is_bad(zd_, 8 * e, 3 * e, &r), 0);
    EXPECT_EQ(r.bad_slices, 0u);
    EXPECT_EQ(r.bad_lanes, 0u);
    for (u32 k = 0; k < 8; k++)
        EXPECT_EQ(r.codes[k], 0xF) << k;
    // The second of three bad in lane 5: it is the one described.
    ASSERT_EQ(ndm_block_mark_bad(zd_, 9 * e, e, 1u << 5, 1), 0);
    EXPECT_EQ(ndm_block_is_bad(zd_, 8 * e, 3 * e, &r), 1);
    EXPECT_EQ(r.bad_lanes, 1u << 5);
    EXPECT_EQ(r.codes[5], 0u); // reason 0
    ndm_pbn p;
    ASSERT_EQ(lbn2pbn(&zd_->z, 9 * e, &p), 0);
    bb_column_list l;
    du_lanes(&zd_->z, p.du, &l);
    EXPECT_EQ(r.bad_slices, 1u << l.col[5].slice);
    EXPECT_EQ(dev_i_->tobe_bad_reqs, 1u);
    EXPECT_EQ(dev_i_->bb_changed, 1u);
    // The no-error-check form records reason 6.
    ASSERT_EQ(ndm_block_mark_bad_noerr_check(zd_, 12 * e, e, 1u << 2), 0);
    EXPECT_EQ(ndm_block_is_bad(zd_, 12 * e, e, &r), 1);
    EXPECT_EQ(r.codes[2], 6u);
}

// Which lanes the P/E unit hears left service, by the columns bad before
// and after a marking.
TEST_F(v2_er_drive_calls, MarkingTellsThePeUnitTheLanesLeavingService)
{
    struct row {
        u32 before; // lanes already bad
        u32 mark;
        u32 reported;
    } rows[] = {
        {0, 1u << 3, 0x0C},    // one column: both its lanes
        {0x0C, 1u << 0, 0xF3}, // a second column: the lanes of the columns good before
        {0x05, 1u << 4, 0},    // two columns bad already: nothing
        {0x04, 1u << 3, 0},    // the other lane of the one bad column: nothing new
    };
    u64 off = 16 * ebs();
    for (const row &w : rows) {
        SCOPED_TRACE(w.mark);
        off += 2 * ebs();
        ndm_pbn p;
        ASSERT_EQ(lbn2pbn(&zd_->z, off, &p), 0);
        bb_column_list l;
        du_lanes(&zd_->z, p.du, &l);
        if (w.before) {
            ASSERT_EQ(ndm_block_mark_bad(zd_, off, ebs(), w.before, 1), 0);
        }
        u32 t0[8];
        for (u32 k = 0; k < 8; k++)
            t0[k] = retired(l, k);
        ASSERT_EQ(ndm_block_mark_bad(zd_, off, ebs(), w.mark, 1), 0);
        u32 got = 0;
        for (u32 k = 0; k < 8; k++) {
            const u32 d = retired(l, k) - t0[k];
            EXPECT_LE(d, 1u) << k;
            if (d) got |= 1u << k;
        }
        EXPECT_EQ(got, w.reported);
    }
}

// The minimum-erase-count scan runs again within 30 seconds only when a
// block was marked in between; the bring-up tally skips nothing it need
// not.
TEST_F(v2_er_drive_calls, MinEraseCountScanRunsAgainOnlyAfterMarking)
{
    b2mu_stats &st = zd_->z.b2mu->core.stats;
    ASSERT_EQ(ndm_chk_update_min_erase_count(dev_i_), 0); // the first scan
    EXPECT_EQ(dev_i_->bb_changed, 0u);
    const u64 q0 = st.isbad_req;
    clock_.advance_ms(10000);
    ASSERT_EQ(ndm_chk_update_min_erase_count(dev_i_), 0);
    EXPECT_EQ(st.isbad_req, q0);
    ASSERT_EQ(ndm_block_mark_bad(zd_, 2 * ebs(), ebs(), 1, 1), 0);
    clock_.advance_ms(10000);
    const u64 q1 = st.isbad_req;
    ASSERT_EQ(ndm_chk_update_min_erase_count(dev_i_), 0);
    EXPECT_GT(st.isbad_req, q1);
    EXPECT_EQ(dev_i_->bb_changed, 0u);
    // 30 seconds on, without a marking.
    clock_.advance_ms(30000);
    const u64 q2 = st.isbad_req;
    ASSERT_EQ(ndm_chk_update_min_erase_count(dev_i_), 0);
    EXPECT_GT(st.isbad_req, q2);
}

// A block marked while the scan runs is not lost: the next call within
// 30 seconds scans again. The scan is held at its first look-up (the
// bad-block map's lock) while the marking's flag is raised.
TEST_F(v2_er_drive, AMarkingDuringTheMinEraseCountScanIsKept)
{
    auto &u = zd_->z.b2mu->core;
    const u64 q0 = __atomic_load_n(&u.stats.isbad_req, __ATOMIC_ACQUIRE);
    std::atomic<int> rc{1};
    spin_lock(&u.map_lock);
    std::thread scan([&] { rc = ndm_chk_update_min_erase_count(dev_i_); });
    const bool held = ncx_test::eventually(
        [&] { return __atomic_load_n(&u.stats.isbad_req, __ATOMIC_ACQUIRE) > q0; });
    __atomic_store_n(&dev_i_->bb_changed, (u16)1, __ATOMIC_RELEASE);
    spin_unlock(&u.map_lock);
    scan.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(dev_i_->bb_changed, 1u);
    clock_.advance_ms(10000);
    const u64 q1 = u.stats.isbad_req;
    ASSERT_EQ(ndm_chk_update_min_erase_count(dev_i_), 0);
    EXPECT_GT(u.stats.isbad_req, q1);
    EXPECT_EQ(dev_i_->bb_changed, 0u);
}

TEST_F(v2_er_drive_calls, ReadErrorStatistics)
{
    const u32 zi = zd_->z.zone_index;
    ASSERT_LT(zi, 2u);
    ndm_inc_rd_error_stats(zd_, 0);
    ndm_inc_rd_error_stats(zd_, 0);
    ndm_inc_rd_error_stats(zd_, 1);
    // The card's counts as the diagnostics record shows them.
    auto rec = std::make_unique<u8[]>(DIAGS_REC_LEN);
    ASSERT_EQ(diags_get_stats(dev_i_, rec.get()), 0);
    EXPECT_EQ(ndm_mgmt_rd32(rec.get(), DIAGS_OFF_DEV + 32), 1u); // unrecovered
    EXPECT_EQ(ndm_mgmt_rd32(rec.get(), DIAGS_OFF_DEV + 36), 2u); // recovered
    EXPECT_EQ(dev_i_->zstats[zi].word[1], 2u);
    EXPECT_EQ(dev_i_->zstats[zi].word[0], 1u);
}

// No threads: none of them may see the frozen word and stop with it.
class v2_er_drive_polled : public v2_er_drive
{
  protected:
    int polled() const override { return 1; }
};

TEST_F(v2_er_drive_polled, InvalidReadErrorKindStopsTheCard)
{
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { ndm_inc_rd_error_stats(zd_, 2); }));
    EXPECT_TRUE(log.contains("Got invalid err_type 2 in rd error stats update. on device 0, Zone " +
                             std::string(zd_->z.name)));
    EXPECT_NE(dev_i_->state.frozen, 0u);
    dev_i_->state.frozen = 0;
    EXPECT_EQ(dev_i_->diags->unrecov_errors + dev_i_->diags->recov_errors, 0u);
}

} // namespace
