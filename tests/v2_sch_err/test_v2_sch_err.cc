// The second generation's error side on a zone of its card model, polled
// (no threads): reads that meet erased or failing slices end once with the
// status the analysis gives, their error-queue entries taken and
// acknowledged; the analysis's cases on requests built as the split builds
// them; the error queue's parking and its stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/gen2/queues.h"
#include "plat/log.h"
#include "port_regs.h"
#include "port_services.h"
#include "sch_err.h"
#include "sch_rq.h"
#include "v2_sched_zone.h"

namespace
{
using namespace ncxv2;
namespace hw = ncx_hw::gw2;

class v2_err : public ncx_test::v2_sched_zone
{
  protected:
    int polled() const override { return 1; }
    void SetUp() override
    {
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(attach_ctl());
        log_every_line();
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
        m_ = &s_->mscbs[0];
        du_ = m_->dus[0];
        probe_.zone = zd_.get();
        probe_.mscb = &m_->rec;
        probe_.mdb = &du_->rec;
    }
    void TearDown() override
    {
        for (nio *n : nios_)
            ndm_put_early_io(n);
        detach_b2mu();
        ncx_test::v2_sched_zone::TearDown();
    }

    struct end_seen {
        std::atomic<int> count{0};
        std::atomic<s32> result{0};
    };
    static end_seen &ended(nio *n) { return *reinterpret_cast<end_seen *>(n->caller_ctx); }

    // A read nio of `len` bytes at zone offset `off`, as the FTL builds one.
    nio *make_read(u64 off, u32 len, u32 nflags = 0)
    {
        early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        nios_.push_back(io);
        io->op = NIO_OP_READ;
        bufs_.emplace_back(len, 0xEE);
        io->iou[0] = {};
        io->iou[0].offset = off;
        io->iou[0].len = len;
        io->iou[0].iod = &io->iodesc[0];
        io->iodesc[0] = {(u64)(uintptr_t)bufs_.back().data(), len};
        io->cnt = 1;
        io->flags = nflags;
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](nio *n, s32 r) {
            ended(n).result = r;
            ended(n).count++;
        };
        return io;
    }
    // Submitted, then polled as the FTL polls until it has ended.
    bool run(nio *io)
    {
        EXPECT_EQ(ndm_submit_io(io, 1), 0);
        return ncx_test::eventually([&] {
            poll_on_respq(s_, 0);
            do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
            return ended(io).count.load() > 0;
        });
    }

    const dumap_col &col(u32 c) const { return zd_->z.map->du[du_->rec.du].col[c]; }
    u32 die(u32 c, u32 slot) const
    {
        const dumap_col &dc = col(c);
        const u32 ms =
            slot ? hw::metaslice_b(true, dc.msl_in_ctl) : hw::metaslice_a(true, dc.msl_in_ctl);
        return model_->die_of(m_->rec.ctrlr, ms, dc.channel, dc.subchannel);
    }
    void program(u32 c, u32 slot)
    {
        ncxcard::nand_array *nand = model_->nand();
        std::vector<u8> p(nand->geometry().page_bytes(), 0x5A);
        nand->program(die(c, slot), 0, 1, 0, p, 0);
    }
    u32 slice(u32 c, u32 slot) const { return rq_slot_loc(&probe_, c, slot).slice; }
    bool tobe_bad(u32 c, u32 slot, u32 rbn = 0)
    {
        const slot_loc l = rq_slot_loc(&probe_, c, slot);
        return b2mu_is_tobe_bad_unlocked(bb_, l.slice, l.ch, l.sch, {du_->rec.du, rbn},
                                         s_->zinfo[0].eb_shift);
    }
    u32 col_size() const { return (u32)(zd_->z.read_block_size / (u32)zd_->z.mbi); }
    bool err_ring_acked() const
    {
        return fc_reg_read(ctl_, CR_ERRQUEUEINSERTIONPTR) ==
               fc_reg_read(ctl_, CR_ERRQUEUEREMOVALPOINTER);
    }
    size_t lines_with(const plat::log_capture &cap, const std::string &needle, int level)
    {
        size_t n = 0;
        for (const auto &l : cap.lines())
            if (l.text.find(needle) != std::string::npos && l.level == level) n++;
        return n;
    }

    // A request of the first DU over its first `ncols` columns, for the
    // analysis: every slot issued, a first error seen.
    msc_req *request(u32 ncols, u32 nflags = 0)
    {
        nio *io = make_read(0, ncols * col_size(), nflags);
        reqs_.emplace_back();
        msc_req *r = &reqs_.back();
        r->op = MSC_REQ_OP_READ;
        r->stats_class = MSC_REQ_OP_READ;
        r->zone = zd_.get();
        r->mscb = &m_->rec;
        r->mdb = &du_->rec;
        r->zio = nio_to_zio(io);
        r->iou = &io->iou[0];
        r->num_cols = (u8)ncols;
        for (u32 k = 0; k < ncols; k++)
            r->cols[k] = (u8)k;
        r->phys_loc.du = du_->rec.du;
        r->sif = MSC_REQ_SI_FLAG_COL_STATUS;
        r->rd_retry_count = 0xFF;
        return r;
    }

    sch_mscb_state *m_ = nullptr;
    sch_mdb_state *du_ = nullptr;
    msc_req probe_{}; // where a slot of the first DU lies
    std::vector<nio *> nios_;
    std::deque<end_seen> seen_;
    std::deque<std::vector<u8>> bufs_;
    std::deque<msc_req> reqs_;
};

// ---- on the card

// A sampled first read of clean pages: its forced entries are taken, the
// error ring acknowledged, and the nio ends once without error.
TEST_F(v2_err, SampledReadTakesItsForcedEntries)
{
    program(0, 0);
    program(0, 1);
    ASSERT_EQ(m_->rd_path_count[MSC_REQ_OP_READ], 0u); // the first read is sampled
    const u16 rem = ctl_->err_q_rem;
    nio *io = make_read(0, col_size());
    ASSERT_TRUE(run(io));
    EXPECT_EQ(ended(io).result.load(), 0);
    EXPECT_NE(ctl_->err_q_rem, rem); // taken
    EXPECT_TRUE(err_ring_acked());
    EXPECT_FALSE(s_->frozen);
    EXPECT_FALSE(ncx_test::eventually(
        [&] {
            poll_on_respq(s_, 0);
            return ended(io).count.load() > 1;
        },
        50));
}

// The analysis's outcomes of reads that meet erased and failing slices on
// the card: the status and errno the nio ends with, the lines, the marks.
TEST_F(v2_err, ReadsOfErasedAndFailingSlicesEndWithTheirStatus)
{
    // Both columns erased (never written): EraseDB, no line, no mark.
    {
        plat::log_capture cap;
        nio *io = make_read(0, 2 * col_size());
        ASSERT_TRUE(run(io));
        EXPECT_EQ(ended(io).result.load(), -61);
        EXPECT_EQ(io->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_ERASEDB);
        EXPECT_FALSE(cap.contains("Partial Erased Block Error"));
        // Counted for the operator's "dustats".
        ASSERT_NE(du_->stats.ctrs, nullptr);
        EXPECT_EQ(mp_ctr_get_val(
                      &mdb_op_set(&du_->stats, MSC_REQ_OP_READ)->status[NDM_BLOCK_STATUS_ERASEDB]),
                  1u);
        for (u32 c = 0; c < 2; c++)
            for (u32 s = 0; s < 2; s++)
                EXPECT_FALSE(tobe_bad(c, s)) << c << s;
        EXPECT_TRUE(err_ring_acked());
    }
    // One of four slots erased: Part_EraseDB, one severity-3 line, the
    // erased slot's block marked.
    program(0, 0);
    program(0, 1);
    program(1, 0);
    {
        plat::log_capture cap;
        nio *io = make_read(0, 2 * col_size());
        ASSERT_TRUE(run(io));
        EXPECT_EQ(ended(io).count.load(), 1);
        EXPECT_EQ(ended(io).result.load(), -5);
        EXPECT_EQ(io->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_PART_ERASEDB);
        EXPECT_EQ((io->iou[0].p0_status & BLK_STATUS_SLOT_MASK) >> BLK_STATUS_SLOT_SHIFT, 3);
        EXPECT_EQ(lines_with(cap, "Partial Erased Block Error: Op=0(", 3), 1u);
        EXPECT_EQ(lines_with(cap, "s Partial Erased Block Error", 6), 0u);
        EXPECT_TRUE(tobe_bad(1, 1));
        EXPECT_FALSE(tobe_bad(1, 0));
        EXPECT_FALSE(tobe_bad(0, 0));
        EXPECT_TRUE(err_ring_acked());
    }
    // The same block again: the slot is already to be bad, so the line is
    // the expected one.
    {
        plat::log_capture cap;
        nio *io = make_read(0, 2 * col_size());
        ASSERT_TRUE(run(io));
        EXPECT_EQ(ended(io).result.load(), -5);
        EXPECT_EQ(lines_with(cap, "s Partial Erased Block Error: Op=0(", 6), 1u);
        EXPECT_EQ(lines_with(cap, "Partial Erased Block Error", 3), 0u);
    }
    // An uncorrectable slice: UE, the "Event R2" line, the RAID hint, the
    // block marked, and the read not reissued.
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = ncxcard::nand_result::uncorrectable;
    f.die = (int)die(0, 1);
    const int id = model_->nand()->add_fault(f);
    {
        plat::log_capture cap;
        nio *io = make_read(0, col_size());
        ASSERT_TRUE(run(io));
        EXPECT_EQ(ended(io).count.load(), 1);
        EXPECT_EQ(ended(io).result.load(), blk_status_to_zio_status[NDM_BLOCK_STATUS_UE]);
        EXPECT_EQ(io->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_UE);
        EXPECT_EQ(lines_with(cap, "Event R2: op=0(", 3), 1u);
        EXPECT_EQ(lines_with(cap, "It is strongly recommended to turn on RAID", 3), 1u);
        EXPECT_TRUE(tobe_bad(0, 1));
        EXPECT_TRUE(err_ring_acked());
    }
    model_->nand()->clear_fault(id);
}

// ---- the analysis, table-driven

struct consol_case {
    const char *what;
    u8 st[4];     // slots 0-3 (two columns)
    u8 ign;       // slots not issued
    u32 nflags;   // of the nio
    int tobe_bad; // a slot already to be bad, -1 none
    u8 want;      // plane-0 status
    s32 err;      // the nio's errno
    int line_sev; // "Partial Erased Block Error": 3, 6, or 0 for none
    u8 marked;    // slots marked to be bad
};

TEST_F(v2_err, ConsolidationCases)
{
    const u8 E = NDM_BLOCK_STATUS_ERASEDB, U = NDM_BLOCK_STATUS_UE;
    const consol_case cases[] = {
        {"all erased", {E, E, E, E}, 0, 0, -1, E, -61, 0, 0},
        {"one of four erased", {0, 0, 0, E}, 0, 0, -1, NDM_BLOCK_STATUS_PART_ERASEDB, -5, 3, 0x8},
        {"already to be bad", {0, 0, 0, E}, 0, 0, 3, NDM_BLOCK_STATUS_PART_ERASEDB, -5, 6, 0x8},
        {"no partial erase",
         {0, E, 0, 0},
         0,
         NIO_F_NO_PARTIAL_ERASE,
         -1,
         NDM_BLOCK_STATUS_PART_ERASEDB,
         -5,
         6,
         0},
        {"scan 2 erased 1 UE", {E, E, U, 0}, 0x8, NIO_F_SCAN, -1, E, -61, 0, 0},
        {"scan 1 erased 2 UE",
         {E, U, U, 0},
         0x8,
         NIO_F_SCAN,
         -1,
         U,
         blk_status_to_zio_status[U],
         0,
         0x6},
        {"one UE", {0, U, 0, 0}, 0, 0, -1, U, blk_status_to_zio_status[U], 0, 0x2},
    };
    u32 rbn = 0;
    for (const consol_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a block of its own, so marks do not carry over.
        rbn += 1u << s_->zinfo[0].eb_shift;
        msc_req *r = request(2, c.nflags);
        r->phys_loc.RBN = rbn;
        for (u32 k = 0; k < 2; k++) {
            r->col_err[k].st0 = c.st[2 * k];
            r->col_err[k].st1 = c.st[2 * k + 1];
            r->ign_flag[k] = (u8)((c.ign >> (2 * k)) & 3);
        }
        if (c.tobe_bad >= 0) {
            const slot_loc l = rq_slot_loc(r, (u32)c.tobe_bad / 2, (u32)c.tobe_bad % 2);
            ASSERT_EQ(b2mu_mark_tobe_bad(bb_, l.slice, l.ch, l.sch, {du_->rec.du, rbn}, 0,
                                         s_->zinfo[0].eb_shift),
                      0);
        }
        plat::log_capture cap;
        consolidate_per_slice_status_slow_for_plane(r, 0);
        EXPECT_EQ(r->iou->p0_status & BLK_STATUS_MASK, c.want);
        EXPECT_EQ(r->zio->result, c.err);
        EXPECT_EQ(lines_with(cap, "s Partial Erased Block Error", 6), c.line_sev == 6 ? 1u : 0u);
        EXPECT_EQ(lines_with(cap, "Partial Erased Block Error", 3), c.line_sev == 3 ? 1u : 0u);
        for (u32 s = 0; s < 4; s++)
            if ((int)s != c.tobe_bad) {
                EXPECT_EQ(tobe_bad(s / 2, s % 2, rbn), ((c.marked >> s) & 1) != 0) << s;
            }
        // The slots' statuses are the iounit's too.
        const u8 *det = (const u8 *)&r->iou->p0_det_status;
        for (u32 s = 0; s < 4; s++)
            EXPECT_EQ(det[s], c.st[s]) << s;
    }
}

TEST_F(v2_err, BackEndStatusOfAnErrorWord)
{
    msc_req *r = request(1);
    EXPECT_EQ(get_be_status(r, 0), be_status[MSC_REQ_OP_READ][0]); // zero word: entry 0
    EXPECT_EQ(get_be_status(r, 0x400), NDM_BLOCK_STATUS_ERASEDB);
    r->op = MSC_REQ_OP_DW_COMMIT;
    ASSERT_EQ(be_status[MSC_REQ_OP_DW_COMMIT][13], NDM_BLOCK_STATUS_ALT2_FAIL);
    EXPECT_EQ(get_be_status(r, 0x2000), NDM_BLOCK_STATUS_ALT2_USED);
    dev_->dev_flags |= 0x1000;
    EXPECT_EQ(get_be_status(r, 0x2000), NDM_BLOCK_STATUS_ALT2_FAIL);
    dev_->dev_flags &= ~0x1000ull;
    // A DU that commits without EWT: a bad block is recovered as after a
    // used alternate; an alternate's status is impossible and stops.
    du_->dw_noewt[0] = 1;
    for (u32 k = 0; k < SCH_BE_BITS; k++) {
        const u8 st = be_status[MSC_REQ_OP_DW_COMMIT][k];
        const u32 w = 1u << k;
        SCOPED_TRACE(k);
        if (st == NDM_BLOCK_STATUS_BAD_BLOCK) {
            EXPECT_EQ(get_be_status(r, w), NDM_BLOCK_STATUS_ALT1_USED);
        } else if (st >= NDM_BLOCK_STATUS_ALT1_USED && st <= NDM_BLOCK_STATUS_ALT2_FAIL) {
            plat::log_capture cap;
            EXPECT_TRUE(ncx_test::parks([&] { get_be_status(r, w); }));
            char line[96];
            snprintf(line, sizeof line, "Unexpected status %d for noewt DW(hwerr: %u, DU=%d).",
                     (int)st, w, (int)du_->rec.du);
            EXPECT_TRUE(cap.contains(line));
            EXPECT_TRUE(cap.contains("Invalid error status for noewt dw"));
            s_->frozen = 0;
        } else {
            EXPECT_EQ(get_be_status(r, w), st);
        }
    }
    // Only commits are of that mode.
    r->op = MSC_REQ_OP_NONEWT_WR;
    for (u32 k = 0; k < SCH_BE_BITS; k++) {
        if (be_status[MSC_REQ_OP_NONEWT_WR][k] == NDM_BLOCK_STATUS_BAD_BLOCK) {
            EXPECT_EQ(get_be_status(r, 1u << k), NDM_BLOCK_STATUS_BAD_BLOCK) << k;
        }
    }
    du_->dw_noewt[0] = 0;
}

// Which plane a slot's status belongs to, by the column's plane type and
// the slot's plane bits.
TEST_F(v2_err, StatusInPlane)
{
    msc_req *r = request(1);
    const u8 st = NDM_BLOCK_STATUS_BAD_BLOCK;
    EXPECT_EQ(get_status_in_plane(r, 0, 1, st, 0), st); // one plane: always its own
    EXPECT_EQ(get_status_in_plane(r, 0, 0, 0, 3), 0);
    r->rqf = IOU_F_DOUBLE_PLANE;
    struct {
        u16 type;
        u8 bits;
        u8 p0, p1;
    } cases[] = {{1, 1, st, 0}, {1, 2, 0, 0},  {2, 1, 0, st},  {2, 2, 0, 0},
                 {3, 1, st, 0}, {3, 2, 0, st}, {3, 3, st, st}, {3, 0, 0, 0}};
    for (const auto &c : cases) {
        r->plane_type = (u16)(c.type << 2); // column 1
        EXPECT_EQ(get_status_in_plane(r, 1, 0, st, c.bits), c.p0) << c.type << " " << (int)c.bits;
        EXPECT_EQ(get_status_in_plane(r, 1, 1, st, c.bits), c.p1) << c.type << " " << (int)c.bits;
    }
}

TEST_F(v2_err, IgnoredErrorsByOperationAndMask)
{
    struct {
        u32 op, mask, iouf;
        int cnt, want;
    } cases[] = {
        {NIO_OP_READ, 0, 0, 1, 0},
        {NIO_OP_READ, 1, 0, 1, 1},
        {NIO_OP_READ, 1, IOU_F_QUIET, 1, 0},
        {NIO_OP_READ, 1, 0, 0, 1},
        {NIO_OP_DW, 2, 0, 1, 1},
        {NIO_OP_WRITE, 1, 0, 1, 0},
        {NIO_OP_ERASE, 4, 0, 1, 1},
        {NIO_OP_ALT_SET, 7, 0, 1, 0},
    };
    for (const auto &c : cases) {
        msc_req *r = request(1);
        r->zio->io.op = c.op;
        r->zio->io.cnt = c.cnt;
        r->iou->flags = c.iouf;
        ignore_err_mask = c.mask;
        EXPECT_EQ(check_ign_err(r->zio), c.want) << c.op << " " << c.mask;
    }
    ignore_err_mask = 0;
}

// The common completion ends the nio once: for its last request after the
// nio was marked all-issued, and never twice for one request.
TEST_F(v2_err, CommonCompletionEndsTheNioOnce)
{
    msc_req *a = request(1);
    msc_req *b = request(1);
    b->zio = a->zio;
    b->iou = a->iou;
    a->sif = b->sif = 0;
    zio *z = a->zio;
    z->reqs_submitted = 2;
    z->last_part = 1;
    b->plane_status[0] = NDM_BLOCK_STATUS_IO;
    b->num_plane_status = 1;
    EXPECT_EQ(do_common_dcq_processing(a), ENDIO_PENDING);
    EXPECT_EQ(do_common_dcq_processing(b), ENDIO_DONE);
    EXPECT_EQ(do_common_dcq_processing(b), ENDIO_PENDING);
    EXPECT_EQ(a->iou->p0_status, NDM_BLOCK_STATUS_IO);
    EXPECT_EQ(z->result, blk_status_to_zio_status[NDM_BLOCK_STATUS_IO]);
}

// ---- the error queue

// Entries written where the controller writes them, in the order under test.
class v2_errq : public v2_err
{
  protected:
    void put_entry(u32 i, const u32 w[8])
    {
        u32 *e = (u32 *)((u8 *)ctl_->err_q + (u16)(ctl_->err_q_rem + 32 * i));
        for (int k = 0; k < 7; k++)
            e[k] = w[k];
        __atomic_store_n(&e[7], w[7], __ATOMIC_RELEASE);
    }
    // A back-end entry of `tag` with the slots' status words.
    void be_entry(u32 i, u32 tag, u32 s0, u32 s1)
    {
        const dumap_col &dc = col(tag & 3);
        u32 w[8] = {hw::errq_be_w0(tag, dc.msl_in_ctl, dc.channel, dc.subchannel),
                    s0,
                    0,
                    0,
                    s1,
                    0,
                    0,
                    (u32)hw::ERR_VALID << 24};
        put_entry(i, w);
    }
    // An mtag of the first DU's read pool owned by a request, expecting
    // one response.
    msc_req *owned(u32 mtag)
    {
        msc_req *r = request(1);
        mtag_record *t = &s_->mtags[m_->rec.ctrlr][mtag];
        t->owner_req = r;
        t->stats.ctr0_exp = t->stats.ctr0_got + 1;
        r->sif = 0;
        return r;
    }
    u32 tag(u32 mtag, u32 stag) const { return (mtag << 3) + stag; }
};

// An entry found behind two entries of other tags parks them (one with
// its statuses, one marked as carrying none); their own responses use
// what was parked without reading the queue.
TEST_F(v2_errq, EntriesOfOtherTagsWaitInTheirRecords)
{
    msc_req *a = owned(10), *b = owned(11), *c = owned(12);
    be_entry(0, tag(10, 1), hw::SST_ERASED, hw::SST_OK);
    be_entry(1, tag(11, 0), hw::SST_ERASED | (1u << 13), hw::SST_ERASED); // no status
    be_entry(2, tag(12, 0), hw::SST_ERASED, hw::SST_ERASED);
    const u16 start = ctl_->err_q_rem;
    process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(12, 0), 0xC000);
    EXPECT_EQ(ctl_->err_q_rem, (u16)(start + 96));
    EXPECT_EQ(c->col_err[0].st0, NDM_BLOCK_STATUS_ERASEDB);
    EXPECT_EQ(c->col_err[0].st1, NDM_BLOCK_STATUS_ERASEDB);
    EXPECT_EQ(s_->mtags[0][10].err_bitmap, 1u << 1);
    EXPECT_EQ(s_->mtags[0][11].err_bitmap, 0u);
    EXPECT_EQ(s_->mtags[0][11].nostat_stag_mask, 1u << 0);
    EXPECT_EQ(a->sif & MSC_REQ_SI_FLAG_COL_STATUS, 0u); // untouched until its response
    process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(11, 0), 0xC000);
    process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(10, 1), 0xC000);
    EXPECT_EQ(ctl_->err_q_rem, (u16)(start + 96)); // nothing more read
    EXPECT_EQ(b->col_err[0].st0 | b->col_err[0].st1, 0);
    EXPECT_EQ(a->col_err[1].st0, NDM_BLOCK_STATUS_ERASEDB);
    EXPECT_EQ(a->col_err[1].st1, 0);
    EXPECT_EQ(s_->mtags[0][10].err_bitmap | s_->mtags[0][11].nostat_stag_mask, 0u);
    EXPECT_FALSE(s_->frozen);
}

// The first error of a request clears every column's slot statuses.
TEST_F(v2_errq, FirstErrorClearsEveryColumn)
{
    msc_req *r = owned(10);
    for (auto &ce : r->col_err)
        ce = {0, 9, 9, 3, 3};
    be_entry(0, tag(10, 2), hw::SST_OK, hw::SST_ERASED);
    process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(10, 2), 0xC000);
    for (u32 k = 0; k < MSC_REQ_MAX_COLS; k++) {
        const col_err &ce = r->col_err[k];
        EXPECT_EQ(ce.st0, 0) << k;
        EXPECT_EQ(ce.st1, k == 2 ? NDM_BLOCK_STATUS_ERASEDB : 0) << k;
        EXPECT_EQ(ce.planes0 | ce.planes1, 0) << k;
    }
}

// What stops the card: a slot whose status is Unexpected (even with the
// other slot clean), a forced entry for a request that asked for none, an
// error response on a tag nobody holds.
TEST_F(v2_errq, InconsistenciesStopTheCard)
{
    struct {
        const char *what, *line;
        u32 cls;
        u32 s1;
    } cases[] = {
        {"unexpected slot 1", "ERROR PACKET :H ", 0x600000, 0x8000u},
        {"forced, not sampled", "DMA Forced error packet received and was not expected.", 0, 0},
        {"unknown class", "Received unknown resp-type field", 0xE00000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        msc_req *r = owned(20);
        r->sif = MSC_REQ_SI_FLAG_COL_STATUS;
        err_queue_info e{};
        e.tag = (u16)tag(20, 0);
        e.resp_type = c.cls;
        e.status_a = 0x2; // success
        e.status_b = c.s1;
        e.status_level[0] = e.status_level[1] = e.status_count[0] = e.status_count[1] = -1;
        plat::log_capture cap;
        EXPECT_TRUE(ncx_test::parks([&] { process_einfo(s_, &e, r); }));
        EXPECT_TRUE(cap.contains(c.line));
        s_->frozen = 0;
    }
    plat::log_capture cap;
    EXPECT_TRUE(
        ncx_test::parks([&] { process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(30, 0), 0x8000); }));
    EXPECT_TRUE(
        cap.contains("Err Resp Recieved on ctrlr 0, tag 0xf0, ecode 0x8000 when not expected."));
    s_->frozen = 0;
}

// A forced entry of a sampled read is taken and changes nothing.
TEST_F(v2_errq, ForcedEntryOfASampledReadIsIgnored)
{
    msc_req *r = owned(20);
    r->sif = MSC_REQ_SI_FLAG_COL_STATUS | MSC_REQ_SI_FLAG_FORCED_ERR_PKT;
    err_queue_info e{};
    e.tag = (u16)tag(20, 1);
    process_einfo(s_, &e, r);
    EXPECT_FALSE(s_->frozen);
    for (const col_err &ce : r->col_err)
        EXPECT_EQ(ce.st0 | ce.st1, 0);
}

// A commit that fell back to the second alternate marks the first one's
// block; one that names no plane stops the card.
TEST_F(v2_errq, CommitOnTheSecondAlternateMarksTheFirst)
{
    const u32 alt1 = 3u << s_->zinfo[0].eb_shift;
    m_->rec.dw_alt_pbn[0] = (s32)alt1;
    msc_req *r = owned(20);
    r->op = MSC_REQ_OP_DW_COMMIT;
    r->sif = MSC_REQ_SI_FLAG_COL_STATUS;
    const slot_loc l = rq_slot_loc(r, 0, 0);
    do_op_specific_be_err_processing(r, l.slice, l.ch, l.sch, NDM_BLOCK_STATUS_ALT2_USED, 0, 1);
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_ALT_USED);
    EXPECT_TRUE(tobe_bad(0, 0, alt1));
    EXPECT_FALSE(tobe_bad(0, 0, 0));
    plat::log_capture cap;
    EXPECT_TRUE(ncx_test::parks([&] {
        do_op_specific_be_err_processing(r, l.slice, l.ch, l.sch, NDM_BLOCK_STATUS_ALT1_USED, 0, 0);
    }));
    EXPECT_TRUE(cap.contains("Plane failure mask 0, blk status is 10"));
    s_->frozen = 0;
}

// A combined commit's entry (bit 15 of a slot's word) is also its
// partner's: the commit of the sibling DU whose early completion that DU
// saved gets the same slot statuses on its own column; a combined status
// without a saved tag stops the card.
TEST_F(v2_errq, CombinedCommitStatusIsThePartnersToo)
{
    // A sibling DU for the queue block (the zone has one a queue block).
    sch_mdb_state *sib = &s_->mdbs[1];
    m_->dus[1] = sib;
    m_->ndus_made = 2;
    msc_req *p = owned(21), *r = owned(22);
    p->op = r->op = MSC_REQ_OP_DW_COMMIT;
    r->phys_loc.mdb_idx = 0;
    sib->saved_commit_tag = (u16)tag(21, 0);
    // A program that succeeded combined: the port reads 0x8002.
    const u32 combined = 0x90000000u;
    be_entry(0, tag(22, 1), combined, hw::SST_OK);
    process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(22, 1), 0xC000);
    const u8 st = be_status[MSC_REQ_OP_DW_COMMIT][1];
    EXPECT_EQ(r->col_err[1].st0, st);
    EXPECT_TRUE(p->sif & MSC_REQ_SI_FLAG_COL_STATUS);
    EXPECT_EQ(p->col_err[1].st0, st);
    EXPECT_EQ(p->col_err[0].st0, 0);
    EXPECT_FALSE(s_->frozen);
    // Not combined: the partner is left alone.
    msc_req *q = owned(23);
    q->op = MSC_REQ_OP_DW_COMMIT;
    p->sif = 0;
    be_entry(0, tag(23, 0), hw::SST_TIMEOUT, hw::SST_OK);
    process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(23, 0), 0xC000);
    EXPECT_EQ(p->sif & MSC_REQ_SI_FLAG_COL_STATUS, 0u);
    // No saved tag.
    sib->saved_commit_tag = DW_NO_SAVED_TAG;
    msc_req *t = owned(24);
    t->op = MSC_REQ_OP_DW_COMMIT;
    be_entry(0, tag(24, 0), combined, hw::SST_OK);
    plat::log_capture cap;
    EXPECT_TRUE(
        ncx_test::parks([&] { process_err_resp(s_, ctl_, m_->rec.ctrlr, tag(24, 0), 0xC000); }));
    EXPECT_TRUE(cap.contains("Bad saved tag value extracted from combined err resp on DU"));
    s_->frozen = 0;
    m_->dus[1] = nullptr;
    m_->ndus_made = 1;
}

// A UE on a zone whose FTL protects it (capability bit 0) is expected: the
// quiet line only, and no RAID hint.
TEST_F(v2_errq, UeOnAProtectedZoneIsLoggedQuietly)
{
    for (u32 cap_bit : {0u, 1u}) {
        SCOPED_TRACE(cap_bit);
        zd_->z.user_cap_mask = cap_bit;
        msc_req *r = owned(20);
        r->sif = MSC_REQ_SI_FLAG_COL_STATUS;
        err_queue_info e{};
        e.tag = (u16)tag(20, 0);
        e.resp_type = 0x600000;
        e.status_a = 0x4;
        e.status_b = 0x2;
        e.status_level[0] = e.status_level[1] = e.status_count[0] = e.status_count[1] = -1;
        plat::log_capture cap;
        process_einfo(s_, &e, r);
        EXPECT_EQ(r->col_err[0].st0, NDM_BLOCK_STATUS_UE);
        EXPECT_EQ(lines_with(cap, "s Event R2: op=0(", 6), cap_bit ? 1u : 0u);
        EXPECT_EQ(lines_with(cap, "Event R2: op=0(", 3), cap_bit ? 0u : 1u);
        EXPECT_EQ(cap.count("It is strongly recommended"), cap_bit ? 0u : 1u);
        EXPECT_EQ(du_->err_stats.be_kind[MSC_REQ_OP_READ][SCH_BE_KIND_UE], cap_bit ? 2u : 1u);
    }
    zd_->z.user_cap_mask = 0;
}

} // namespace
