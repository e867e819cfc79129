// The end of a write without DW: what its nio reports once the card has
// programmed (or failed to program) its block, on the card model, and how
// a completion folds its plane statuses and decides the nio's end.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "card/nand_array.h"
#include "plat/log.h"
#include "sch_ndw.h"
#include "sch_ops.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;

class v2_ndw_comp : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        past_first(MSC_REQ_OP_NONEWT_WR);
        // The error analysis's informational lines printed.
        zd_->z.dbg->severity = 7;
        zd_->z.dbg->catmask = 0xff;
    }
    void TearDown() override
    {
        model_->nand()->clear_faults();
        ncx_test::v2_sched_io::TearDown();
    }

    u64 wb_size() const { return zd_->z.write_block_size; }
    u32 data_len() const { return (u32)zd_->z.data_write_block_size; }
    u32 wb_of_eb(u32 eb) const { return eb * (u32)(zd_->z.erase_block_size / wb_size()); }
    static std::vector<u8> pattern(u32 len, u32 seed)
    {
        std::vector<u8> v(len);
        for (u32 i = 0; i < len; i++)
            v[i] = (u8)(i * 11 + (i >> 9) * 5 + seed);
        return v;
    }
    // A Non-DW-WR of write block `wb`, submitted and served until the
    // card is idle.
    nio *write(u32 wb, std::vector<u8> &data)
    {
        nio *io =
            submit(make_nio_buf(NIO_OP_WRITE, (u64)wb * wb_size(), (u32)data.size(), data.data()));
        poll(6);
        return io;
    }
    // What the zone's reads of write block `wb` end with, and their data.
    s32 read_back(u32 wb, std::vector<u8> *out)
    {
        out->assign(data_len(), 0xEE);
        const u32 rb = (u32)zd_->z.read_block_size;
        s32 worst = 0;
        for (u32 at = 0; at < out->size(); at += rb) {
            const u32 n = (u32)out->size() - at < rb ? (u32)out->size() - at : rb;
            nio *io =
                submit(make_nio_buf(NIO_OP_READ, (u64)wb * wb_size() + at, n, out->data() + at));
            if (!io) return -ENOMEM;
            poll();
            EXPECT_EQ(ended(io).count, 1) << at;
            if (ended(io).result) worst = ended(io).result;
        }
        return worst;
    }
};

// A clean write ends 0 and reads back; one whose program the card fails
// (one slice) ends with the bad block's -110 and the error analysis's
// line, its iounit carries the status and asks for a status scan.
TEST_F(v2_ndw_comp, WriteEndsWithWhatTheCardDid)
{
    struct row {
        const char *name;
        bool fail;
        s32 result;
        u8 status;
    } rows[] = {
        {"clean", false, 0, NDM_BLOCK_STATUS_SUCCESS},
        {"program failed", true, -ETIMEDOUT, NDM_BLOCK_STATUS_BAD_BLOCK},
    };
    u32 eb = 1;
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        if (c.fail) {
            ncxcard::nand_fault f;
            f.op = ncxcard::nand_op::program;
            f.result = ncxcard::nand_result::program_failed;
            f.mode = ncxcard::nand_fault::when::once;
            ASSERT_GE(model_->nand()->add_fault(f), 0);
        }
        std::vector<u8> data = pattern(data_len(), eb);
        plat::log_capture log;
        nio *io = write(wb_of_eb(eb), data);
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(ended(io).count, 1);
        EXPECT_EQ(ended(io).result, c.result);
        EXPECT_EQ(io->iou[0].p0_status & BLK_STATUS_MASK, c.status);
        EXPECT_EQ((io->estatus & NIO_ESTATUS_NEED_SCAN) != 0, c.fail);
        EXPECT_EQ(log.count("Write/Erase Timeout Error: "), c.fail ? 1u : 0u);
        EXPECT_EQ(model_->nand()->counters().faults_fired, c.fail ? 1u : 0u);
        EXPECT_EQ(du_of(req(io))->rec.pend_nonewt_sp, 0);
        // The block reads back; after a failed program it may fail to,
        // but never returns other data as good.
        std::vector<u8> got;
        const s32 rd = read_back(wb_of_eb(eb), &got);
        if (!c.fail) {
            EXPECT_EQ(rd, 0);
        }
        if (!rd) {
            EXPECT_EQ(got, data);
        }
        eb++;
    }
}

// The fold of a request's plane status into its iounit and zio, and the
// end it asks for, on a request of its own: two requests whose zio ends
// only with the second, after submission has finished.
class v2_ndw_fold : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The status maps the fold reads: what the module's load fills.
        sch_module_init();
        z_.reqs_submitted = 2;
        for (msc_req &r : r_) {
            r.op = MSC_REQ_OP_NONEWT_WR;
            r.zio = &z_;
            r.iou = &u_;
            r.num_plane_status = 1;
        }
    }
    zio z_{};
    iounit u_{};
    msc_req r_[2]{};
};

TEST_F(v2_ndw_fold, EndsOnceEveryRequestIsBackAfterSubmission)
{
    // Back before submission has finished: never the end.
    EXPECT_EQ(do_nonewt_wr_dcq_processing(&r_[0]), ENDIO_PENDING);
    z_.last_part = 1;
    EXPECT_EQ(do_nonewt_wr_dcq_processing(&r_[1]), ENDIO_DONE);
    EXPECT_EQ(z_.reqs_completed, 2);
    EXPECT_EQ(z_.result, 0);
}

TEST_F(v2_ndw_fold, WorstStatusWinsAndFirstErrorStays)
{
    struct row {
        const char *name;
        u8 unit, first, second; // the iounit's status before, the two requests'
        u8 want_unit;
        s32 want_result;
        bool scan;
    } rows[] = {
        {"both clean", 0, 0, 0, 0, 0, false},
        // A correctable status is worse than none but ends nothing.
        {"corrected", 0, NDM_BLOCK_STATUS_CE, 0, NDM_BLOCK_STATUS_CE, 0, true},
        // The iounit's earlier error is kept and ends the zio although
        // this request is clean.
        {"unit already bad", NDM_BLOCK_STATUS_BAD_BLOCK, 0, 0, NDM_BLOCK_STATUS_BAD_BLOCK,
         -ETIMEDOUT, false},
        {"bad block", 0, NDM_BLOCK_STATUS_BAD_BLOCK, 0, NDM_BLOCK_STATUS_BAD_BLOCK, -ETIMEDOUT,
         true},
        // A worse later status raises the iounit, the first errno stays.
        {"worse later", 0, NDM_BLOCK_STATUS_BAD_BLOCK, NDM_BLOCK_STATUS_INVALID,
         NDM_BLOCK_STATUS_INVALID, -ETIMEDOUT, true},
        // A milder later one leaves the iounit as it was.
        {"milder later", 0, NDM_BLOCK_STATUS_INVALID, NDM_BLOCK_STATUS_BAD_BLOCK,
         NDM_BLOCK_STATUS_INVALID, -EINVAL, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        z_ = {};
        z_.reqs_submitted = 2;
        z_.last_part = 1;
        u_ = {};
        u_.p0_status = c.unit;
        for (msc_req &r : r_)
            r.sif = 0;
        r_[0].plane_status[0] = c.first;
        r_[1].plane_status[0] = c.second;
        EXPECT_EQ(do_nonewt_wr_dcq_processing(&r_[0]), ENDIO_PENDING);
        EXPECT_EQ(do_nonewt_wr_dcq_processing(&r_[1]), ENDIO_DONE);
        EXPECT_EQ(u_.p0_status, c.want_unit);
        EXPECT_EQ(z_.result, c.want_result);
        EXPECT_EQ((z_.io.estatus & NIO_ESTATUS_NEED_SCAN) != 0, c.scan);
    }
}

} // namespace
