// A DW-Commit that the card fails, end to end on the card model: the DW's
// own DW-Start leaves the planes of its open block for the commit's
// completion, which starts the recovery reads; they copy the open block
// from write SRAM into the DU's read-before-DW buffer. Polled: the test
// reads the response ring and drains the read queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hwdef/gen2/ops.h"
#include "sch_rec.h"
#include "v2_failed_commit.h"

namespace
{
using namespace ncxv2;

using v2_rec_dw = ncx_test::v2_failed_commit;

// The card fails column 0's program and lands it on the first alternate:
// the commit blocks the DU, the recovery batch of every column of the DW
// runs, and the buffer then holds what write SRAM held.
TEST_F(v2_rec_dw, FailedCommitRecoversTheOpenBlockIntoTheBuffer)
{
    nio *a = submit(make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_START));
    ASSERT_NE(a, nullptr);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    sch_mscb_state *m = rq_mscb(&d->recov[0]);
    ASSERT_NE(m, nullptr);
    const u32 n = ncols();
    const u32 rb = (u32)zd_->z.read_block_size, col = rb / n;
    const u32 half = dw_recov_plane0_count(s_, d);
    for (u32 c = 0; c < n; c++)
        ASSERT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_OPEN) << c;
    // The DW's data in write SRAM; column 0's first slice refuses the
    // program at the DW's row.
    ASSERT_NO_FATAL_FAILURE(fill_sram(ra, half));
    ASSERT_NO_FATAL_FAILURE(fail_column0(ra));
    memset(d->rdbdw_buf.host, 0, d->rdbdw_len);
    const u64 used = model_->engine_counters().alt_used;

    nio *b = submit(make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_COMMIT));
    ASSERT_NE(b, nullptr);
    ASSERT_NO_FATAL_FAILURE(poll_commit());
    ASSERT_EQ(ended(b).count, 1);
    EXPECT_EQ(model_->engine_counters().alt_used, used + 1);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_BLOCKED) << c;
    // The batch was queued by the commit's completion; the read pool's
    // tags come back as its requests complete.
    ASSERT_EQ(d->recov_busy, 1u);
    for (u32 k = 0; k < d->nrecov && d->recov_busy; k++) {
        rq_serve_rd_held(s_, m);
        ASSERT_NO_FATAL_FAILURE(poll());
    }
    EXPECT_EQ(d->recov_busy, 0u);
    const u8 *buf = (const u8 *)d->rdbdw_buf.host;
    for (u32 i = 0; i < half; i++)
        for (u32 c = 0; c < n; c++) {
            const u32 o = i * rb + c * col;
            for (u32 w = 0; w < col; w += 16)
                ASSERT_EQ(buf[o + w], written(i, c, w))
                    << "rb " << i << " col " << c << " off " << w;
        }
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d->rdb_col[c].flags, RDBDW_F_IN_BUF) << c;
}

} // namespace
