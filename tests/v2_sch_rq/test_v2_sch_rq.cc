// The issue side of the second-generation scheduler on the card model: read
// requests become 16-byte entries in the controller's operation queue (read
// back from the queue, and run by the card; both controller layouts), the
// try-lock and pending-byte protocol with the scheduler thread, reads
// served from host memory or into registered buffers, the skip rules and
// their counts, rate-limit parking and the aggregated submission's limit.
// Nothing here completes a read through the response ring: a test that
// needs a read finished gives its tags back itself (`finish`). A read
// finished without the controller goes through the completion queues,
// drained here by hand.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "b2mu_v2.h"
#include "hwdef/gen2/ops.h"
#include "plat/log.h"
#include "microcode.h"
#include "op_queue.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_ops.h"
#include "sch_rq.h"
#include "v2_sched_zone.h"

namespace
{
using namespace ncxv2;
using entry = std::array<u64, 2>;

class v2_rq : public ncx_test::v2_sched_zone
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(attach_ctl());
    }
    void TearDown() override
    {
        // The scheduler thread goes before the reads it may still touch.
        if (state_made_ && s_->sch_thread_made) {
            gworker_cleanup(&s_->sch_thread);
            s_->sch_thread_made = 0;
        }
        for (nio *n : nios_) {
            if (!n->caller_ctx || !ended(n).count) nio_core_end_zio(nio_to_zio(n), 0);
            ndm_put_early_io(n);
        }
        if (state_made_)
            for (u32 i = 0; i < s_->nmscbs; i++)
                for (sch_rq *q : {&s_->mscbs[i].rd_req_q, &s_->mscbs[i].usr_rd_req_q})
                    while (mpscq_take(&q->list)) {
                    }
        enable_rd_qos = 1;
        enable_rate_limit = 1;
        ncx_test::v2_sched_zone::TearDown();
    }
    // The ends of a nio's callback: how often and with what.
    struct end_seen {
        std::atomic<int> count{0};
        std::atomic<s32> result{0};
    };
    static end_seen &ended(nio *n) { return *reinterpret_cast<end_seen *>(n->caller_ctx); }
    // The completion queues drained as a submitter would (the completion
    // state is not attached here): the requests completed.
    int drain_compqs() { return do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0); }

    // The operation queue's committed entries from slot `from` on, read
    // under the queue's commit lock.
    u64 pos() const { return ncx_test::opq_pos(ctl_); }
    std::vector<entry> entries_since(u64 from) const
    {
        return ncx_test::opq_entries_since(ctl_, from);
    }

    // A read of the zone through the FTL's entry.
    nio *read(u64 off, u32 len, u32 nflags = 0)
    {
        nio *io = make_read(off, len, nflags);
        if (io) {
            EXPECT_EQ(ndm_submit_io(io, 1), 0);
        }
        return io;
    }
    nio *make_read(u64 off, u32 len, u32 nflags = 0)
    {
        early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        io->op = NIO_OP_READ;
        iounit &u = io->iou[0];
        u.offset = off;
        u.len = len;
        u.iod = &io->iodesc[0];
        io->iodesc[0] = {(u64)(uintptr_t)next_buf(len), len};
        io->cnt = 1;
        io->flags = nflags;
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](nio *n, s32 r) {
            ended(n).result = r;
            ended(n).count++;
        };
        nios_.push_back(io);
        return io;
    }
    msc_req *req_of(nio *n) { return zio_req(nio_to_zio(n), 0); }
    // Each read its own part of the buffer, as an FTL's reads have: the
    // card may still be writing an earlier one.
    u8 *next_buf(u32 len)
    {
        if (buf_off_ + len > buf_.size() / 2) buf_off_ = 0;
        u8 *p = buf_.data() + buf_.size() / 2 + buf_off_;
        buf_off_ += (len + 4095) & ~4095u;
        return p;
    }
    sch_mscb_state *mscb0() { return &s_->mscbs[0]; }
    sch_mdb_state *du0() { return container_of(mscb0()->rec.dus[0], sch_mdb_state, rec); }
    u32 col_size() const { return (u32)(zd_->z.read_block_size / zd_->z.mbi); }
    // The first read block of a DU of queue block `i` (~0 when none is):
    // a queue block's read pool may hold a single read's tags.
    u64 off_on_mscb(u32 i)
    {
        for (s32 d = 0; d < zd_->z.ndus; d++) {
            const u64 off = (u64)d << zd_->z.l2p->du_shift;
            ndm_pbn p{};
            if (lbn2pbn(&zd_->z, off, &p)) break;
            if (container_of(s_->mdbs[p.du].rec.mscb, sch_mscb_state, rec) == &s_->mscbs[i])
                return off;
        }
        return ~0ull;
    }
    u32 ncols() const { return (u32)zd_->z.mbi; }

    // What the completion would do for the tags: they go back to their pool.
    void finish(msc_req *r)
    {
        sch_mscb_state *m = rq_mscb(r);
        for (u32 i = 0; i < r->num_mtags; i++) {
            for (tagpool *p : {&m->rd.pool, &m->usr_rd.pool})
                if (r->mtags[i] >= p->base && r->mtags[i] < p->base + p->count)
                    tagpool_put(p, r->mtags[i]);
        }
        s_->mtags[0][r->mtags[r->num_mtags - 1]].stats.ctr0_got++;
    }
    // Tests that serve the queues themselves.
    void stop_sched_thread()
    {
        gworker_cleanup(&s_->sch_thread);
        s_->sch_thread_made = 0;
    }
    // Past the first read of an op, which is sampled.
    void skip_sample() { mscb0()->rd_path_count[MSC_REQ_OP_READ] = 1; }
    void check_fast_shapes();

    std::vector<u8> buf_ = std::vector<u8>(1 << 20);
    std::vector<nio *> nios_;
    std::deque<end_seen> seen_;
    u64 buf_off_ = 0;
};

// Word-0 fields the checks below read.
u32 tag(const entry &e)
{
    return (u32)(e[0] & 0xFFF);
}
u32 count(const entry &e)
{
    return (u32)(e[0] >> 13) & 7;
}
u32 prev(const entry &e)
{
    return (u32)(e[0] >> 16) & 0xFFF;
}
bool is_be(const entry &e)
{
    return (e[0] & (BIT(29) | BIT(53) | BIT(55))) == (BIT(29) | BIT(53) | BIT(55)) &&
           !(e[0] & BIT(51));
}
bool is_fe(const entry &e)
{
    return (e[0] & BIT(51)) && !(e[0] & (BIT(29) | BIT(53)));
}

// ---- golden entries

// A one-column read and a whole read block, as the controller gets them,
// in the layout of the card's controller: word 1 of the back end and the
// front end's SRAM address differ between the newer (`sram_slot_low`) and
// the older (device 0x31) one. The card decodes and runs them.
void v2_rq::check_fast_shapes()
{
    skip_sample();
    const bool low = pc_->regs.current_family != 0;
    const u32 cs = col_size(), nc = ncols();
    const u32 off2 = imem_get_instr_offset(ctl_, 2);
    const u32 P =
        low ? 0x80000000u | ((off2 << 16) & 0xFF0000u) : 0x800FFFFFu | ((off2 << 24) & 0xF000000u);
    struct row {
        u64 off;
        u32 len;
        u32 nbe; // back-end entries, then as many front-end ones
        u32 first_col, fe_len, fe_sram_off;
    } rows[] = {
        {cs + 512, cs - 512, 1, 1, cs - 512, 256}, // inside column 1: its scaled offset
        {(u64)cs * nc, cs * nc, nc, 0, cs, 0},     // the next read block, whole
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.off);
        sch_du_blk *b = &du0()->blk;
        u8 bank[SCH_COLS];
        memcpy(bank, b->rd_bank, sizeof(bank));
        const u64 p0 = pos();
        nio *n = read(w.off, w.len);
        ASSERT_NE(n, nullptr);
        msc_req *r = req_of(n);
        const std::vector<entry> e = entries_since(p0);
        ASSERT_EQ(e.size(), 2 * w.nbe);
        const u32 mt = r->mtags[0];
        for (u32 i = 0; i < w.nbe; i++) {
            const u32 col = w.first_col + i;
            const dumap_col &dc = zd_->z.map->du[0].col[col];
            const entry &be = e[i], &fe = e[w.nbe + i];
            const u64 sram = b->rd_sram[col][b->rd_double ? bank[col] : 0];
            const u32 sh = ctl_->ms_lba_bits[dc.msl_in_ctl] ? ctl_->ms_lba_bits[dc.msl_in_ctl] : 26;
            const u32 A = (dc.subchannel << (sh - 2)) | r->phys_loc.RBN;
            const u32 S = (u32)(sram / c_.sram_block_size);
            // Back end: tag mtag << 3 | column; 29, 53, 55; column at 56-63.
            EXPECT_EQ(tag(be), (mt << 3) | col);
            EXPECT_TRUE(is_be(be));
            EXPECT_EQ(be[0] & (BIT(12) | (7ull << 13)), 0u);
            EXPECT_EQ((be[0] >> 56) & 3, dc.subchannel);
            EXPECT_EQ((be[0] >> 58) & 3, dc.channel);
            EXPECT_EQ(be[0] >> 60, dc.msl_in_ctl);
            // Word 1, newer: the address | bit 31 above P | S. Older: the
            // address bits 26-27 (at 29-30) | P below, the address bits 0-24
            // | bit 31 | S at 25-30 above.
            if (low) {
                EXPECT_EQ((u32)be[1], P | S);
                EXPECT_EQ((u32)(be[1] >> 32), A | 0x80000000u);
            } else {
                EXPECT_EQ((u32)be[1], ((A << 3) & 0x30000000u) | P);
                EXPECT_EQ((u32)(be[1] >> 32), (A & 0x1FFFFFFu) | 0x80000000u | (S << 25));
            }
            // Front end: stag ncols + column, the count on the first only,
            // after the column's back end (kind 1), its bytes to the host.
            EXPECT_EQ(tag(fe), (mt << 3) | (nc + col));
            EXPECT_TRUE(is_fe(fe));
            EXPECT_EQ(count(fe), i == 0 ? w.nbe : 0u);
            EXPECT_EQ(prev(fe), (mt << 3) | col);
            EXPECT_EQ(fe[0] & (BIT(31) | BIT(30)), BIT(31));
            EXPECT_EQ(fe[0] >> 60, dc.msl_in_ctl);
            // The SRAM word address, the channel and the format bits:
            // newer 32-45, 46-47, bit 48; older 32-44, 45-46, bits 48-49.
            const u64 word = (sram + w.fe_sram_off) >> 2;
            if (low) {
                EXPECT_EQ((fe[0] >> 32) & 0x3FFF, word & 0x3FFF);
                EXPECT_EQ((fe[0] >> 46) & 3, dc.channel & 3);
                EXPECT_EQ((fe[0] >> 48) & 3, 1u);
            } else {
                EXPECT_EQ((fe[0] >> 32) & 0x1FFF, word & 0x1FFF);
                EXPECT_EQ((fe[0] >> 45) & 3, dc.channel & 3);
                EXPECT_EQ((fe[0] >> 47) & 7, 6u); // 47 clear, 48-49 set
            }
            EXPECT_EQ(fe[1] >> 48, w.fe_len / 64);
            EXPECT_EQ(fe[1] & 0xFFFFFFFFFFFFull, r->data_map->bus + (u64)w.fe_len * i);
        }
        finish(r);
    }
    ASSERT_TRUE(model_->queues_idle());
    const auto ec = model_->engine_counters();
    EXPECT_EQ(ec.refused, 0u);
    EXPECT_EQ(ec.be_reads, 1u + nc);
}

TEST_F(v2_rq, FastShapesGoldenEntries)
{
    check_fast_shapes();
}

// A column's next command waits for its last one, across requests.
TEST_F(v2_rq, LastTagChainsCommandsOnAColumn)
{
    skip_sample();
    nio *a = read(0, 512);
    finish(req_of(a));
    const u64 p0 = pos();
    nio *b = read(512, 512);
    const std::vector<entry> e = entries_since(p0);
    ASSERT_EQ(e.size(), 2u);
    const u32 fe_a = ((u32)req_of(a)->mtags[0] << 3) | ncols();
    EXPECT_EQ(prev(e[0]), fe_a);
    // Kind 2 behind a front end with two read-SRAM slots, else kind 1.
    const u64 kind = du0()->blk.rd_double ? BIT(30) : BIT(31);
    EXPECT_EQ(e[0][0] & (BIT(30) | BIT(31)), kind);
    finish(req_of(b));
}

// ---- the general path

// The first plain read of an op is sampled (bit 12 on every entry), the
// next sampled one is the 2048th; partial multi-column reads and a wrap
// into the next read block take the general path too.
TEST_F(v2_rq, SampledAndGeneralPathReads)
{
    const u32 cs = col_size(), nc = ncols();
    struct row {
        const char *what;
        u64 path_count;
        u64 off;
        u32 len;
        bool sampled;
        std::vector<u32> be_cols, be_rb_plus; // per back-end entry
        std::vector<u32> fe_lens;
    } rows[] = {
        {"first read", 0, 0, 512, true, {0}, {0}, {512}},
        {"2048th", 2048, 0, 512, true, {0}, {0}, {512}},
        {"plain", 5, 0, 512, false, {0}, {0}, {512}},
        {"two columns", 5, cs - 512, 1024, false, {0, 1}, {0, 0}, {512, 512}},
        {"wrap", 5, (u64)(nc - 1) * cs + cs / 2, cs, false, {nc - 1, 0}, {0, 1}, {cs / 2, cs / 2}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        mscb0()->rd_path_count[MSC_REQ_OP_READ] = w.path_count;
        const u64 p0 = pos();
        nio *n = read(w.off, w.len);
        msc_req *r = req_of(n);
        const std::vector<entry> e = entries_since(p0);
        const u32 nbe = (u32)w.be_cols.size();
        ASSERT_EQ(e.size(), nbe + w.fe_lens.size());
        EXPECT_EQ((r->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT) != 0, w.sampled);
        for (const entry &x : e)
            EXPECT_EQ((x[0] & BIT(12)) != 0, w.sampled);
        u64 host = 0;
        for (u32 i = 0; i < nbe; i++) {
            EXPECT_TRUE(is_be(e[i]));
            EXPECT_EQ(tag(e[i]) & 7, w.be_cols[i]);
            EXPECT_EQ((e[i][1] >> 32) & 0xFFFFFF, r->phys_loc.RBN + w.be_rb_plus[i]);
        }
        for (u32 i = 0; i < w.fe_lens.size(); i++) {
            const entry &f = e[nbe + i];
            EXPECT_TRUE(is_fe(f));
            EXPECT_EQ(count(f), i == 0 ? (u32)w.fe_lens.size() : 0u);
            EXPECT_EQ(f[1] >> 48, w.fe_lens[i] / 64);
            EXPECT_EQ(f[1] & 0xFFFFFFFFFFFFull, r->data_map->bus + host);
            host += w.fe_lens[i];
        }
        // The counter moves for plain NAND reads only.
        EXPECT_EQ(mscb0()->rd_path_count[MSC_REQ_OP_READ], w.path_count + 1);
        if (w.sampled) {
            EXPECT_EQ(s_->mtags[0][r->mtags[r->num_mtags - 1]].fep_pend_stag_mask, 1u << ncols());
        }
        finish(r);
    }
    ASSERT_TRUE(model_->queues_idle());
    EXPECT_EQ(model_->engine_counters().refused, 0u);
}

// Columns whose write block sits in the DU's read-before-DW buffer are
// copied at once; a read that needs nothing of the controller completes
// on the spot.
TEST_F(v2_rq, ReadFromReadBeforeDwBufferCompletesOnTheSpot)
{
    skip_sample();
    sch_mdb_state *d = du0();
    ASSERT_NE(d->rdbdw_buf.host, nullptr);
    const u32 rb_size = (u32)zd_->z.read_block_size;
    for (u32 i = 0; i < d->rdbdw_len; i++)
        d->rdbdw_buf.host[i] = (u8)(i * 7 + 3);
    // Read block 1 of the write block that starts at the DU's first block.
    const u32 wb0 = zio_req(nio_to_zio(read(0, 512)), 0)->phys_loc.RBN;
    finish(req_of(nios_.back()));
    for (u32 c = 0; c < ncols(); c++) {
        d->rdb_col[c].wb = (s32)wb0;
        d->rdb_col[c].flags = RDBDW_F_IN_BUF;
    }
    const u64 p0 = pos();
    const u32 len = 2 * col_size() - 512;
    nio *n = read(rb_size + 512, len); // columns 0 and 1 of read block 1
    msc_req *r = req_of(n);
    EXPECT_EQ(entries_since(p0).size(), 0u);
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_NO_HW);
    EXPECT_EQ(ended(n).count, 0); // waits on its completion queue
    EXPECT_EQ(r->rbuf_mask, 0x3u);
    const u8 *got = (const u8 *)(uintptr_t)r->data_map->cpu;
    for (u32 i = 0; i < len; i++)
        ASSERT_EQ(got[i], d->rdbdw_buf.host[rb_size + 512 + i]) << i;
    // Its one response is accounted as received.
    const mtag_record &rec = s_->mtags[0][r->mtags[r->num_mtags - 1]];
    EXPECT_EQ(rec.stats.ctr0_got, rec.stats.ctr0_exp);
    // The software-computed attribute of the two columns.
    EXPECT_EQ(r->iou->sw_src_cmask, 0x3u);
    // Its completion delivers the data and gives its tags back.
    tagpool_stat_snapshot st0{}, st1{};
    tagpool_get_stat(&mscb0()->rd.pool, &st0);
    EXPECT_EQ(drain_compqs(), 1);
    EXPECT_EQ(ended(n).count, 1);
    EXPECT_EQ(ended(n).result, 0);
    EXPECT_EQ(
        memcmp((const void *)(uintptr_t)n->iodesc[0].addr, &d->rdbdw_buf.host[rb_size + 512], len),
        0);
    tagpool_get_stat(&mscb0()->rd.pool, &st1);
    EXPECT_EQ(st1.returns, st0.returns + r->num_mtags);
}

// Every column skipped: failed without controller work. A read at or past
// where stabilisation closed its erase block gives EraseDB (with the
// check asked for); one below is read.
TEST_F(v2_rq, SkippedAndStabilizedReadsNeedNoController)
{
    skip_sample();
    sch_zone *z = &zd_->z;
    const dumap_col &dc = z->map->du[0].col[0];
    const u64 col0 = (1ull << c_.db_slices[dc.msl][0]) | (1ull << c_.db_slices[dc.msl][1]);
    struct skip_row {
        const char *what;
        u32 missing_lanes;
        u64 reconstruct;
        u32 nflags;
        bool skipped;
    } skips[] = {
        {"both lanes missing", 0x3, 0, 0, true},
        {"one lane missing", 0x1, 0, 0, false},
        {"reconstructing, asked to skip", 0, col0, NIO_F_SKIP_RECON_SLICES, true},
        {"reconstructing, not asked", 0, col0, 0, false},
    };
    u64 p0;
    for (const skip_row &w : skips) {
        SCOPED_TRACE(w.what);
        z->mscb[0].missing_lmask = w.missing_lanes;
        c_.reconstruct_mask = w.reconstruct;
        p0 = pos();
        nio *n = read(0, 512, w.nflags);
        EXPECT_EQ(entries_since(p0).size(), w.skipped ? 0u : 2u);
        EXPECT_EQ(drain_compqs(), w.skipped ? 1 : 0);
        EXPECT_EQ(ended(n).count, w.skipped ? 1 : 0);
        EXPECT_EQ((req_of(n)->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE) != 0, w.skipped);
        if (!w.skipped) {
            // One slot left out: bit 50 on the back end.
            if (w.missing_lanes) {
                EXPECT_NE(entries_since(p0)[0][0] & BIT(50), 0u);
            }
            finish(req_of(n));
        }
        z->mscb[0].missing_lmask = 0;
        c_.reconstruct_mask = 0;
    }

    const sch_zone_info *zi = &s_->zinfo[0];
    const u64 wb_bytes = z->write_block_size;
    mscb0()->stabilized_wb[0] = 3;
    struct row {
        u32 wb;
        u32 nflags;
        bool erasedb;
    } rows[] = {{3, NIO_F_STAB_CHECK, true},
                {4, NIO_F_STAB_CHECK, true},
                {2, NIO_F_STAB_CHECK, false},
                {3, 0, false}};
    (void)zi;
    for (const row &w : rows) {
        SCOPED_TRACE(w.wb);
        p0 = pos();
        nio *n = read(w.wb * wb_bytes, 512, w.nflags);
        EXPECT_EQ(entries_since(p0).size(), w.erasedb ? 0u : 2u);
        EXPECT_EQ(drain_compqs(), w.erasedb ? 1 : 0);
        EXPECT_EQ(ended(n).count, w.erasedb ? 1 : 0);
        if (w.erasedb) {
            EXPECT_EQ(req_of(n)->plane_status[0] & BLK_STATUS_MASK, NDM_BLOCK_STATUS_ERASEDB);
            EXPECT_EQ(ended(n).result, sch_zio_status(NDM_BLOCK_STATUS_ERASEDB));
            EXPECT_NE(ended(n).result, 0);
        } else {
            finish(req_of(n));
        }
    }
}

// A queued read that fails without issue leaves its queue: left at the
// head it would be tried again on every visit.
TEST_F(v2_rq, QueuedEraseDbReadLeavesItsQueue)
{
    skip_sample();
    stop_sched_thread();
    sch_mscb_state *m = mscb0();
    m->stabilized_wb[0] = 1;
    ASSERT_TRUE(rq_trylock(&m->issue_lock));
    nio *n = read(2 * zd_->z.write_block_size, 512, NIO_F_STAB_CHECK);
    ASSERT_FALSE(mpscq_empty(&m->rd_req_q.list));
    const u64 p0 = pos();
    EXPECT_EQ(rd_service(s_, m, ~0ull >> 2), RD_STOP_EMPTY);
    rq_unlock(&m->issue_lock);
    EXPECT_TRUE(mpscq_empty(&m->rd_req_q.list));
    EXPECT_EQ(entries_since(p0).size(), 0u);
    EXPECT_FALSE(s_->frozen); // it was the head it was taken from
    EXPECT_EQ(drain_compqs(), 1);
    EXPECT_EQ(ended(n).count, 1);
    EXPECT_EQ(ended(n).result, sch_zio_status(NDM_BLOCK_STATUS_ERASEDB));
}

// ---- the queues and the scheduler thread

// An idle queue block: the submitter issues. Its lock held elsewhere: the
// read is queued with its pending and event bytes set, and the scheduler
// thread serves it once the lock is free, without a new wake-up.
TEST_F(v2_rq, BusyLockQueuesForTheSchedulerThread)
{
    skip_sample();
    sch_mscb_state *m = mscb0();
    ASSERT_TRUE(rq_trylock(&m->issue_lock));
    const u64 p0 = pos();
    nio *n = read(0, 512);
    EXPECT_EQ(entries_since(p0).size(), 0u);
    msc_req *r = req_of(n);
    EXPECT_EQ(__atomic_load_n(&s_->rdq_pending[0], __ATOMIC_ACQUIRE), 1u);
    EXPECT_FALSE(mpscq_empty(&m->rd_req_q.list));
    rq_unlock(&m->issue_lock);
    ASSERT_TRUE(ncx_test::eventually([&] { return entries_since(p0).size() == 2; }));
    EXPECT_TRUE(ncx_test::eventually(
        [&] { return __atomic_load_n(&s_->rdq_pending[0], __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_TRUE(mpscq_empty(&m->rd_req_q.list));
    finish(r);
}

// Reads from several threads while a fourth thread takes the queue blocks'
// locks now and then: each read is issued exactly once.
TEST_F(v2_rq, EveryQueuedReadIsIssuedOnce)
{
    // Each read on a queue block of its own, from its read pool: no read
    // waits for a completion (nobody completes here).
    std::vector<u32> mscbs;
    std::vector<u64> offs;
    for (u32 i = 0; i < s_->nmscbs && mscbs.size() < 12; i++) {
        const u64 off = off_on_mscb(i);
        if (off == ~0ull || s_->mscbs[i].rd.pool.count < 1) continue;
        s_->mscbs[i].rd_path_count[MSC_REQ_OP_READ] = 1; // past the sampled first read
        mscbs.push_back(i);
        offs.push_back(off);
    }
    const u32 per = (u32)mscbs.size() / 3;
    ASSERT_GE(per, 1u);
    const u64 p0 = pos();
    std::atomic<bool> stop{false};
    std::thread locker([&] {
        for (u32 k = 0; !stop.load(); k++) {
            sch_mscb_state *m = &s_->mscbs[mscbs[k % mscbs.size()]];
            if (rq_trylock(&m->issue_lock)) {
                std::this_thread::yield();
                rq_unlock(&m->issue_lock);
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> ts;
    std::mutex mu;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&, t] {
            for (u32 i = 0; i < per; i++) {
                const u32 k = t * per + i;
                nio *n = nullptr;
                early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
                EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &n), 0);
                n->op = NIO_OP_READ;
                n->iou[0].offset = offs[k];
                n->iou[0].len = 512;
                n->iou[0].iod = &n->iodesc[0];
                n->iodesc[0] = {(u64)(uintptr_t)(buf_.data() + k * 4096), 512};
                n->cnt = 1;
                n->flags = (t & 1) ? NIO_F_COUNT_BYTES : 0;
                n->end_io = [](nio *, s32) {};
                EXPECT_EQ(ndm_submit_io(n, 1), 0);
                std::lock_guard<std::mutex> g(mu);
                nios_.push_back(n);
            }
        });
    for (auto &t : ts)
        t.join();
    const bool all = ncx_test::eventually([&] { return entries_since(p0).size() >= 6 * per; });
    stop = true;
    locker.join();
    ASSERT_TRUE(all);
    ASSERT_TRUE(model_->queues_idle());
    const std::vector<entry> e = entries_since(p0);
    ASSERT_EQ(e.size(), 6 * per);
    // One back-end entry per read, each on a tag of its own.
    std::set<u32> tags;
    for (const entry &x : e) {
        if (is_be(x)) {
            EXPECT_TRUE(tags.insert(tag(x)).second) << tag(x);
        }
    }
    EXPECT_EQ(tags.size(), 3 * per);
    for (u32 i : mscbs) {
        EXPECT_TRUE(mpscq_empty(&s_->mscbs[i].rd_req_q.list)) << i;
        EXPECT_TRUE(mpscq_empty(&s_->mscbs[i].usr_rd_req_q.list)) << i;
    }
}

// The read pool exhausted: with read QoS a user read behind the refused
// head still goes from the user-read pool; without it the service stops at
// the first refusal. Equal sequence numbers: the user queue's goes first.
TEST_F(v2_rq, ReadServiceOrderAndPools)
{
    skip_sample();
    stop_sched_thread();
    sch_mscb_state *m = mscb0();
    struct row {
        int qos;
        bool rd_empty; // the read pool exhausted
        bool same_seq;
        bool plain_issued, user_issued;
    } rows[] = {
        {1, true, false, false, true},
        {0, true, false, false, false},
        {1, false, true, true, true},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(::testing::Message() << w.qos << w.rd_empty << w.same_seq);
        enable_rd_qos = w.qos;
        std::vector<int> held;
        if (w.rd_empty)
            for (int t; (t = tagpool_take(&m->rd.pool)) >= 0;)
                held.push_back(t);
        // Both queued behind a busy lock, then served as the thread would.
        ASSERT_TRUE(rq_trylock(&m->issue_lock));
        msc_req *plain = req_of(read(0, 512));
        msc_req *user = req_of(read(512, 512, NIO_F_COUNT_BYTES));
        if (w.same_seq) user->rd_seq = plain->rd_seq;
        const u64 p0 = pos();
        rd_service(s_, m, ~0ull >> 2);
        rq_unlock(&m->issue_lock);
        const std::vector<entry> e = entries_since(p0);
        const bool plain_left = !mpscq_empty(&m->rd_req_q.list);
        const bool user_left = !mpscq_empty(&m->usr_rd_req_q.list);
        // The user read, served first, takes its tag from the read pool
        // (its first pool): the plain read follows only if one is left.
        const bool plain_issued = w.same_seq ? m->rd.pool.count > 1 : w.plain_issued;
        EXPECT_EQ(!plain_left, plain_issued);
        EXPECT_EQ(!user_left, w.user_issued);
        EXPECT_EQ(e.size(), 2u * (plain_issued + w.user_issued));
        if (w.same_seq) {
            ASSERT_GE(e.size(), 2u);
            EXPECT_EQ(tag(e[0]) >> 3, user->mtags[0]); // the user read first
            EXPECT_GE(user->mtags[0], m->rd.pool.base);
            EXPECT_LT(user->mtags[0], m->rd.pool.base + m->rd.pool.count);
        }
        if (w.user_issued && w.rd_empty) {
            EXPECT_GE(user->mtags[0], m->usr_rd.pool.base);
            EXPECT_LT(user->mtags[0], m->usr_rd.pool.base + m->usr_rd.pool.count);
        }
        for (int t : held)
            tagpool_put(&m->rd.pool, t);
        // What stays queued leaves as the service takes it later, each
        // issued read's tags back before the next service (a read pool may
        // hold one read's).
        bool plain_done = false, user_done = false;
        auto settle = [&] {
            if (!plain_done && mpscq_empty(&m->rd_req_q.list)) finish(plain), plain_done = true;
            if (!user_done && mpscq_empty(&m->usr_rd_req_q.list)) finish(user), user_done = true;
        };
        settle();
        for (int i = 0; i < 2 && !(plain_done && user_done); i++) {
            ASSERT_TRUE(rq_trylock(&m->issue_lock));
            rd_service(s_, m, ~0ull >> 2);
            rq_unlock(&m->issue_lock);
            settle();
        }
        ASSERT_TRUE(plain_done && user_done);
    }
}

// Rate-limit credits short: the read queue is parked with the request at
// its head, holding its tags; released, the scheduler thread issues it.
TEST_F(v2_rq, ShortCreditsParkTheQueue)
{
    if (!c_.is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    skip_sample();
    sch_mscb_state *m = mscb0();
    ncx_test::throttled_rl t; // below one read's need
    ASSERT_EQ(t.init(NIO_OP_READ), 0);
    s_->rl = &t.rl;
    enable_rate_limit = 1;
    const u64 p0 = pos();
    nio *n = read(0, 512);
    msc_req *r = req_of(n);
    EXPECT_EQ(entries_since(p0).size(), 0u);
    EXPECT_TRUE(m->rd_req_q.q.parked.load());
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_CREDITS);
    EXPECT_FALSE(mpscq_empty(&m->rd_req_q.list));
    // Its tag stays taken while it waits.
    int taken = 0;
    for (u32 i = 0; i < m->rd.pool.count; i++)
        taken += !m->rd.pool.map[i];
    EXPECT_EQ(taken, 1);
    // Credits back: the queue is released and marked for the thread.
    t.release();
    ASSERT_TRUE(ncx_test::eventually([&] { return entries_since(p0).size() == 2; }));
    EXPECT_TRUE(mpscq_empty(&m->rd_req_q.list));
    const std::vector<entry> e = entries_since(p0);
    EXPECT_EQ(tag(e[0]) >> 3, r->mtags[0]); // the tag it kept
    stop_sched_thread();                    // before the account goes
    s_->rl = nullptr;
    release_rate_limit_credits_on_rq(&t.rl, &m->cgs, r, 0);
    finish(r);
}

// Commits the port left pending: only the last submitter to leave wakes
// the scheduler thread, which performs them.
TEST_F(v2_rq, LastSubmitterHandsPendingCommitsToTheThread)
{
    skip_sample();
    op_queue *q = ctl_->opq;
    const u64 ops0 = model_->queue_counters().ops;
    s_->active_submitters->fetch_add(1); // another submitter in flight
    nio *n = make_read(0, 512);
    spin_lock(&q->lock); // the port's commit lock busy
    const int rc = ndm_submit_io(n, 1);
    spin_unlock(&q->lock);
    ASSERT_EQ(rc, 0);
    msc_req *r = req_of(n);
    // Queued in the controller's ring, not committed; nobody woken yet.
    EXPECT_EQ(__atomic_load_n(&s_->force_issue_pending, __ATOMIC_ACQUIRE), 1u);
    ASSERT_TRUE(model_->queues_idle());
    EXPECT_EQ(model_->queue_counters().ops, ops0);
    // The other submitter leaves: the pending commits go to the thread.
    s_->active_submitters->fetch_sub(1);
    ASSERT_GT(s_->nmscbs, 1u);
    const u64 off2 = off_on_mscb(1); // its own read pool: no wait for the first's tags
    ASSERT_NE(off2, ~0ull);
    s_->mscbs[1].rd_path_count[MSC_REQ_OP_READ] = 1;
    nio *n2 = read(off2, 512);
    ASSERT_TRUE(ncx_test::eventually([&] {
        model_->queues_idle();
        return model_->queue_counters().ops >= ops0 + 4;
    }));
    EXPECT_EQ(__atomic_load_n(&s_->force_issue_pending, __ATOMIC_ACQUIRE), 0u);
    finish(r);
    finish(req_of(n2));
}

// An aggregated submission takes at most 16 requests on one column.
TEST_F(v2_rq, AggregatedSubmissionRefusesASeventeenth)
{
    sch_mdb_state *d = du0();
    // The DU's DW-Start still out: an accepted aggregate waits at the head
    // of the DU's write queue.
    for (u32 c = 0; c < ZN_MAX_COLS; c++) {
        d->blk.dw_state[c] = 2; // MSCB_DW_START_ISSUED
        d->rec.dw_info.col[c].blkb = 0;
    }
    for (u32 n : {16u, 17u}) {
        SCOPED_TRACE(n);
        auto z = std::make_unique<zio>();
        std::vector<msc_req> reqs(n);
        z->zone = zd_.get();
        z->io.op = NIO_OP_DW;
        z->inline_reqs = reqs.data();
        z->inline_req_size = sizeof(msc_req);
        INIT_LIST_HEAD(&z->pending_link);
        std::vector<iounit> ious(n);
        for (u32 i = 0; i < n; i++) {
            msc_req &r = reqs[i];
            r.op = MSC_REQ_OP_DW_WRITE;
            r.zone = zd_.get();
            r.zio = z.get();
            r.iou = &ious[i];
            r.mdb = &d->rec;
            r.mscb = d->rec.mscb;
            r.phys_loc.rboff = 2 * col_size(); // column 2
            r.length = 4096;
        }
        u8 accepted = 9;
        sch_aggr_submit_zio(z.get(), 0, (s32)n, (s32)n, 1, 1, 0, &accepted);
        EXPECT_EQ(accepted, n <= 16 ? 1 : 0);
        mpscq_node *head = mpscq_take(&d->wr_req_q.list);
        EXPECT_EQ(head, n <= 16 ? &reqs[0].qnode : nullptr);
        if (n <= 16) {
            EXPECT_EQ(z->aggr_per_col[2], n);
            EXPECT_EQ(z->aggr_len, 4096u * n);
            EXPECT_TRUE(reqs[0].sif & MSC_REQ_SI_FLAG_AGGR);
        }
    }
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->blk.dw_state[c] = 0;
}

// The older controller (device 0x31, `sram_slot_low` clear).
class v2_rq_0x31 : public v2_rq
{
  protected:
    u16 device() const override { return 0x31; }
};

TEST_F(v2_rq_0x31, FastShapesGoldenEntries)
{
    ASSERT_EQ(pc_->regs.current_family, 0u) << "not the older layout";
    check_fast_shapes();
}

// ---- skip rules

// What the skip rules counted in the DU's statistics.
struct skip_counts {
    u64 op, bb, factory_bb, degraded, recon;
    bool operator==(const skip_counts &) const = default;
};
skip_counts skips_of(sch_mdb_state *d)
{
    const du_op_stats *o = mdb_op_set(&d->stats, MSC_REQ_OP_READ);
    return {o->skip_op, o->skip_bb, o->skip_factory_bb, o->skip_degraded,
            d->stats.ctrs[MDB_SKIP_RECON]};
}
skip_counts operator-(const skip_counts &a, const skip_counts &b)
{
    return {a.op - b.op, a.bb - b.bb, a.factory_bb - b.factory_bb, a.degraded - b.degraded,
            a.recon - b.recon};
}

// A one-column read of column 0 under each rule: a plane skipped leaves its
// slot out of the back end (bit 50 slot 0, bit 63 slot 1), both planes
// need no controller; each rule that fired is counted once for the DU.
TEST_F(v2_rq, SkipRulesAndTheirCounts)
{
    skip_sample();
    sch_zone *z = &zd_->z;
    const dumap_col &dc = z->map->du[0].col[0];
    ASSERT_LT(dc.msl_in_ctl, 8u); // bit 63 free for the slot flag
    const u64 lane0 = 1ull << c_.db_slices[dc.msl][0], lane1 = 1ull << c_.db_slices[dc.msl][1];
    const u32 quiet = IOU_F_QUIET | IOU_F_SKIP_SLICE;
    struct row {
        const char *what;
        u64 failed, recon;
        u32 missing, nflags, iouf;
        u8 iou_mask;
        u8 slots_off; // bit 0 slot 0, bit 1 slot 1; 3: nothing issued
        skip_counts d;
    } rows[] = {
        {"failed slice, both lanes", lane0 | lane1, 0, 0, 0, 0, 0, 3, {0, 0, 0, 1, 0}},
        {"failed slice, second lane", lane1, 0, 0, 0, 0, 0, 2, {0, 0, 0, 1, 0}},
        {"iounit mask, column 0", 0, 0, 0, 0, quiet, 0x3, 3, {1, 0, 0, 0, 0}},
        {"iounit mask, lane 1", 0, 0, 0, 0, quiet, 0x2, 2, {1, 0, 0, 0, 0}},
        {"iounit mask, another column", 0, 0, 0, 0, quiet, 0xC, 0, {1, 0, 0, 0, 0}},
        {"iounit mask, errors not expected", 0, 0, 0, 0, IOU_F_SKIP_SLICE, 0x3, 0, {}},
        {"missing lanes", 0, 0, 0x3, 0, 0, 0, 3, {0, 0, 0, 1, 0}},
        {"reconstructing", 0, lane0 | lane1, 0, NIO_F_SKIP_RECON_SLICES, 0, 0, 3, {0, 0, 0, 0, 1}},
        {"failed and missing", lane0, 0, 0x2, 0, 0, 0, 3, {0, 0, 0, 2, 0}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        s_->failed_slice_mask = w.failed;
        c_.reconstruct_mask = w.recon;
        z->mscb[0].missing_lmask = w.missing;
        const skip_counts before = skips_of(du0());
        const u64 p0 = pos();
        nio *n = make_read(0, 512, w.nflags);
        n->iou[0].flags = w.iouf;
        n->iou[0].iou_skip_slice_mask[0] = w.iou_mask;
        ASSERT_EQ(ndm_submit_io(n, 1), 0);
        msc_req *r = req_of(n);
        EXPECT_EQ(skips_of(du0()) - before, w.d);
        const std::vector<entry> e = entries_since(p0);
        if (w.slots_off == 3) {
            EXPECT_EQ(e.size(), 0u);
            EXPECT_EQ(drain_compqs(), 1);
            EXPECT_EQ(ended(n).count, 1);
        } else {
            ASSERT_EQ(e.size(), 2u);
            EXPECT_EQ((e[0][0] & BIT(50)) != 0, (w.slots_off & 1) != 0);
            EXPECT_EQ((e[0][0] & BIT(63)) != 0, (w.slots_off & 2) != 0);
            finish(r);
        }
        // A failed or reconstructing slice reads as good: status 0.
        if ((w.failed || w.recon) && !w.missing) {
            EXPECT_EQ(r->col_err[0].st0 | r->col_err[0].st1, 0);
        }
    }
    s_->failed_slice_mask = 0;
    c_.reconstruct_mask = 0;
    z->mscb[0].missing_lmask = 0;
}

// The bad-block rule, with the card's bad-block manager: a block recorded
// bad is skipped by a scan; a factory-bad one also when only those are to
// be skipped; each counted by its kind.
class v2_rq_bb : public v2_rq
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(v2_rq::SetUp());
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
    }
    void TearDown() override
    {
        detach_b2mu();
        v2_rq::TearDown();
    }
    // Both slices of the first column of the block at `off` recorded bad.
    void mark_bad(u64 off, int reason)
    {
        ndm_pbn pbn{};
        ASSERT_EQ(lbn2pbn(&zd_->z, off, &pbn), 0);
        const dumap_col &dc = zd_->z.map->du[pbn.du].col[0];
        const bb_phys_addr at = {pbn.du, pbn.RBN};
        for (u32 p = 0; p < 2; p++) {
            const u32 sl = c_.db_slices[dc.msl][p];
            ASSERT_EQ(b2mu_mark_tobe_bad(bb_, sl, dc.channel, dc.subchannel, at, reason,
                                         s_->zinfo[0].eb_shift),
                      0);
            bb_column_list l{};
            l.col[0] = {sl, dc.channel, dc.subchannel};
            l.slice_mask = 1ull << sl;
            l.count = 1;
            ASSERT_EQ(b2mu_mark_bad(bb_, &l, at, s_->zinfo[0].eb_shift, 1), 0);
        }
    }
};

TEST_F(v2_rq_bb, BadBlockSkipsAndTheirCounts)
{
    skip_sample();
    const u64 eb = zd_->z.read_block_size << s_->zinfo[0].eb_shift;
    struct row {
        const char *what;
        int reason;
        u32 nflags;
        bool skipped;
        skip_counts d;
    } rows[] = {
        {"factory bad, factory skips asked",
         BT_FACTORY,
         NIO_F_SKIP_BB_REASON5,
         true,
         {0, 0, 1, 0, 0}},
        {"write error, factory skips asked", BT_WRITE_ERR, NIO_F_SKIP_BB_REASON5, false, {}},
        {"write error, scan", BT_WRITE_ERR, NIO_F_SCAN, true, {0, 1, 0, 0, 0}},
        {"factory bad, scan", BT_FACTORY, NIO_F_SCAN, true, {0, 0, 1, 0, 0}},
    };
    u64 off = 0;
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        off += eb; // a block of its own
        ASSERT_NO_FATAL_FAILURE(mark_bad(off, w.reason));
        const skip_counts before = skips_of(du0());
        const u64 p0 = pos();
        nio *n = read(off, 512, w.nflags);
        msc_req *r = req_of(n);
        ASSERT_EQ(r->mdb, &du0()->rec);
        EXPECT_EQ(skips_of(du0()) - before, w.d);
        EXPECT_EQ(entries_since(p0).size(), w.skipped ? 0u : 2u);
        EXPECT_EQ((r->sif & MSC_REQ_SI_FLAG_BB_SKIP) != 0, w.skipped && w.nflags == NIO_F_SCAN);
        if (w.skipped) {
            EXPECT_EQ(r->col_err[0].st0, NDM_BLOCK_STATUS_UE);
            EXPECT_EQ(r->col_err[0].st1, NDM_BLOCK_STATUS_UE);
            EXPECT_EQ(drain_compqs(), 1);
        } else {
            finish(r);
        }
    }
}

// ---- registered buffers

// A read into a registered buffer (the nio's or the iounit's mapping): the
// controller gets the iodesc's bus address, the scheduler's own copies go
// to the same place through the mapping's CPU address.
TEST_F(v2_rq, RegisteredBufferReads)
{
    skip_sample();
    pci_map map{};
    ASSERT_EQ(ndm_alloc_pci_map(&zd_->z, pc_->pdev, 64 * 1024, &map), 0);
    // Only copied: the buffer is not remapped for them.
    pci_map other = map;
    other.slack = 64;
    other.offset = 32;
    sch_mdb_state *d = du0();
    for (u32 i = 0; i < d->rdbdw_len; i++)
        d->rdbdw_buf.host[i] = (u8)(i * 5 + 1);
    struct row {
        const char *what;
        bool iou_map;  // the iounit's own mapping
        bool from_buf; // the write block sits in the read-before-DW buffer
        u64 at;        // in the mapping
    } rows[] = {
        {"NAND, the nio's mapping", false, false, 4096},
        {"NAND, the iounit's mapping", true, false, 8192},
        {"read-before-DW buffer, the nio's mapping", false, true, 12288},
        {"read-before-DW buffer, the iounit's mapping", true, true, 16384 + 512},
    };
    // Inside column 0 of read block 1: one back end and one front end.
    const u32 rb = (u32)zd_->z.read_block_size, len = col_size() - 512;
    ndm_pbn wb0{};
    ASSERT_EQ(lbn2pbn(&zd_->z, 0, &wb0), 0);
    // Each row its own part of the buffer: the card may still be writing
    // an earlier row's.
    memset(map.host, 0, 64 * 1024);
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        for (u32 c = 0; c < ncols(); c++) {
            d->rdb_col[c].wb = w.from_buf ? (s32)wb0.RBN : -1;
            d->rdb_col[c].flags = w.from_buf ? RDBDW_F_IN_BUF : 0;
        }
        nio *n = make_read(rb + 512, len, w.iou_map ? NIO_F_USE_IOU_DMA_BUF : 0);
        pci_map *m = w.iou_map ? &other : &map;
        if (w.iou_map)
            n->iou[0].dma_map = m;
        else
            n->dma_map = m;
        n->iou[0].flags = IOU_F_PCI_MAPPED;
        n->iodesc[0] = {map.dma + w.at, len};
        const u64 p0 = pos();
        ASSERT_EQ(ndm_submit_io(n, 1), 0);
        msc_req *r = req_of(n);
        EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_DEV_ADDR);
        EXPECT_EQ(r->data_map->bus, map.dma + w.at);
        EXPECT_EQ(r->data_map->cpu, (u64)(uintptr_t)map.host + w.at);
        EXPECT_EQ(r->data_map->head_room, m->slack);
        EXPECT_EQ(r->data_map->head_off, m->offset);
        const std::vector<entry> e = entries_since(p0);
        if (w.from_buf) {
            EXPECT_EQ(e.size(), 0u);
            EXPECT_EQ(drain_compqs(), 1);
            EXPECT_EQ(ended(n).count, 1);
            EXPECT_EQ(ended(n).result, 0);
            EXPECT_EQ(memcmp((u8 *)map.host + w.at, &d->rdbdw_buf.host[rb + 512], len), 0);
        } else {
            ASSERT_EQ(e.size(), 2u);
            EXPECT_EQ(e[1][1] & 0xFFFFFFFFFFFFull, map.dma + w.at);
            finish(r);
        }
    }
    ASSERT_TRUE(model_->queues_idle());
    EXPECT_EQ(model_->engine_counters().refused, 0u);
    mdb_reset_rdbdw_per_col_ctx(d, 1);
    ndm_free_pci_unmap(&zd_->z, pc_->pdev, 64 * 1024, &map);
}

TEST(v2_rq_rules, DmaToCpuAddressInsideTheMapping)
{
    u8 buf[256];
    pci_map m{};
    m.host = buf;
    m.dma = 0x10000;
    m.size = sizeof(buf);
    struct row {
        u64 bus, len, cpu_off; // ~0: none
    } rows[] = {{0x10000, 256, 0},  {0x10010, 16, 16}, {0x100F0, 16, 240},  {0x100F0, 17, ~0ull},
                {0xFFFF, 1, ~0ull}, {0x10100, 0, 256}, {0x10101, 0, ~0ull}, {~0ull, 2, ~0ull}};
    for (const row &w : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << w.bus << " " << w.len);
        EXPECT_EQ(ndm_dma_to_cpuaddr(&m, w.bus, w.len),
                  w.cpu_off == ~0ull ? 0 : (u64)(uintptr_t)buf + w.cpu_off);
    }
    EXPECT_EQ(ndm_dma_to_cpuaddr(nullptr, 0x10000, 1), 0u);
}
} // namespace

namespace
{
using namespace ncxv2;

class v2_rq_thread : public v2_rq
{
};

// The thread's condition: any event byte, or more than one backlogged
// completion queue; with two it drains completions, with one it leaves
// them to the completion thread. A read failed without issue waits on its
// completion queue for the drain.
TEST_F(v2_rq_thread, ConditionAndCompletionHelp)
{
    stop_sched_thread();
    skip_sample();
    zd_->z.mscb[0].missing_lmask = 0x3; // column 0 has no lane
    struct row {
        int event;      // -1 none
        u32 backlogged; // queues marked, the read's first
        int cond;
        int drained;
    } rows[] = {
        {-1, 0, 0, 0}, {-1, 1, 0, 0}, {-1, 2, 1, 1}, {SCH_EV_RDQ, 0, 1, 0}, {SCH_EV_COMP, 1, 1, 1}};
    for (const row &w : rows) {
        SCOPED_TRACE(::testing::Message() << w.event << " " << w.backlogged);
        nio *n = read(0, 512);
        ASSERT_EQ(ended(n).count, 0);
        const u32 k = nio_to_zio(n)->comp_q % CQ_QUEUES;
        s_->backlog_mask = 0;
        for (u32 i = 0; i < w.backlogged; i++)
            s_->backlog_mask |= 1ull << ((k + i) % CQ_QUEUES);
        if (w.event >= 0) s_->events[w.event] = 1;
        EXPECT_EQ(sch_wait_cond_fn(s_), w.cond);
        sch_work_fn(s_, 0); // one pass: nothing to issue
        EXPECT_EQ(ended(n).count, w.drained);
        s_->backlog_mask = 0;
        for (u8 &e : s_->events)
            EXPECT_EQ(e, 0u);
        drain_compqs();
        EXPECT_EQ(ended(n).count, 1);
    }
}

// After the device is frozen the thread's next pass stops it with its own
// reason.
TEST_F(v2_rq_thread, FrozenDeviceStopsTheThread)
{
    plat::log_capture log;
    s_->frozen = 1;
    std::atomic_ref<u8>(s_->events[SCH_EV_RDQ]).store(1);
    rq_wake_sched(s_);
    EXPECT_TRUE(ncx_test::eventually(
        [&] { return log.contains("Freezing Scheduler thread for device\t0"); }));
}
} // namespace
