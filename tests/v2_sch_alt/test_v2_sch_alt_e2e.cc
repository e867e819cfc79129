// A failed commit, end to end on the card model: the card lands column 0's
// first slice on the first alternate; after a restart (the zone's DW state
// cleared as a new bring-up leaves it) the scan of the alternates finds
// the original, its sub-bi reads rebuild the write block into the DU's
// read-before-DW buffer (the redirected column; the others stay on the
// card) and a later read of it is served from there. Polled: the test reads the response ring and
// drains the read queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hwdef/gen2/ops.h"
#include "sch_rec.h"
#include "v2_failed_commit.h"

namespace
{
using namespace ncxv2;

class v2_alt_e2e : public ncx_test::v2_failed_commit
{
  protected:
    void before_alt_set() override
    {
        dev_->dev_flags |= ALT_DEV_ERASED_OK;
        zd_->z.esr_on = 1; // not the fix-up phase
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
    }
};

TEST_F(v2_alt_e2e, RestartScanRebuildsTheRedirectedWriteBlock)
{
    const u32 n = ncols(), rb = (u32)zd_->z.read_block_size, col = rb / n;
    // The data's read blocks; the write block's reserved sectors are not
    // the DW's data.
    const u32 W = (u32)zd_->z.write_block_size, nrb = W / rb;
    const u32 nd = (u32)(zd_->z.data_write_block_size / rb);
    ASSERT_GT(nd, 0u);
    // A DW with EWT: with ESR on, a full-width DW would otherwise program
    // without it and the card would redirect nothing.
    nio *a = submit(
        make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_START | IOU_F_NO_NOEWT_DW));
    ASSERT_NE(a, nullptr);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    sch_mscb_state *m = rq_mscb(&d->recov[0]);
    ASSERT_NE(m, nullptr);
    // The whole write block's data in write SRAM; column 0's first slice
    // refuses the program at the DW's row.
    ASSERT_NO_FATAL_FAILURE(fill_sram(ra, nrb));
    ASSERT_NO_FATAL_FAILURE(fail_column0(ra));
    const u64 used = model_->engine_counters().alt_used;

    nio *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(b = commit_polled());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ended(b).count, 1);
    ASSERT_EQ(model_->engine_counters().alt_used, used + 1);
    // The commit's recovery batch runs out before the host goes down.
    for (u32 k = 0; k < d->nrecov && d->recov_busy; k++) {
        rq_serve_rd_held(s_, m);
        ASSERT_NO_FATAL_FAILURE(poll());
    }
    ASSERT_EQ(d->recov_busy, 0u);

    // The restart: nothing of the DU's DW state or its buffer survives.
    sch_clear_dw_state(zd_.get());
    memset(d->rdbdw_buf.host, 0, d->rdbdw_len);
    for (u32 c = 0; c < n; c++)
        ASSERT_FALSE(d->rdb_col[c].flags & RDBDW_F_IN_BUF) << c;

    s64 origs[ALT_SCAN_MAX_ORIGS];
    u32 count = 99;
    u8 result = 0xEE;
    {
        log_every_line();
        std::vector<std::string> lines;
        int rc = 1;
        ASSERT_NO_FATAL_FAILURE(unfrozen(
            [&] {
                plat::module_scope scope(v2_);
                rc = ndm_scan_alternate_write_locations(zd_.get(), A1, A2, 0, origs, &count,
                                                        &result);
            },
            &lines));
        if (rc)
            for (const std::string &t : lines)
                ADD_FAILURE() << t;
        ASSERT_EQ(rc, 0);
    }
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(origs[0], 0);
    EXPECT_EQ(origs[1], -1);
    // The first alternate, slot 0 (column 0's first slice).
    EXPECT_EQ(result, (u8)(NDM_BLOCK_STATUS_ALT1_USED | (0 << 4)));
    EXPECT_EQ(m->alt_state[0], ALT_ST_ALT1);
    EXPECT_EQ(m->alt_loc[0], (s32)ra->phys_loc.RBN);

    // The scan's read-back: the redirected column is rebuilt in the
    // buffer (its first slice from the alternate, its second from the
    // original); the others stay served by the original on the card.
    ASSERT_GE(d->rdbdw_len, W);
    const u8 *buf = (const u8 *)d->rdbdw_buf.host;
    EXPECT_EQ(d->rdb_col[0].wb, (s32)ra->phys_loc.RBN);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ((d->rdb_col[c].flags & RDBDW_F_IN_BUF) != 0, c == 0) << c;
    for (u32 i = 0; i < nd; i++)
        for (u32 w = 0; w < col; w++)
            ASSERT_EQ(buf[i * rb + w], written(i, 0, w)) << "rb " << i << " off " << w;

    // Later reads: column 0's part of a read block from host memory
    // without the card; the whole read block with column 0 from there and
    // the others from the card.
    std::vector<u8> got(rb);
    for (u32 i = 0; i < nd; i++) {
        for (const u32 len : {col, rb}) {
            std::fill(got.begin(), got.end(), (u8)0x5A);
            const u64 p0 = pos();
            nio *r = submit(make_nio_buf(NIO_OP_READ, (u64)i * rb, len, got.data()));
            ASSERT_NE(r, nullptr);
            ASSERT_NO_FATAL_FAILURE(poll());
            ASSERT_EQ(ended(r).count, 1) << i << " " << len;
            EXPECT_EQ(ended(r).result, 0) << i << " " << len;
            EXPECT_EQ(req(r)->rbuf_mask, 1u) << i << " " << len;
            if (len == col) {
                EXPECT_EQ(entries_since(p0).size(), 0u) << i;
            }
            for (u32 x = 0; x < len; x++)
                ASSERT_EQ(got[x], written(i, x / col, x % col))
                    << "read rb " << i << " len " << len << " off " << x;
        }
    }
}

} // namespace
