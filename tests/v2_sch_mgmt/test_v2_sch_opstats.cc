// The per-DU operation statistics the diagnostics views collate, counted
// by the scheduler as a read, an erase and a write go through it to the
// card model: operations issued per column and class, flash bytes per
// zone, completions per class and bytes done per controller and class.
#include <gtest/gtest.h>

#include <vector>

#include "mp_ctr.h"
#include "ndm_mgmt_v2.h"
#include "sch_ops.h"
#include "sch_stats.h"
#include "v2_sched_io.h"

using namespace ncxv2;

namespace
{

class v2_opstats : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        // No sampled packets: their forced error responses are another
        // suite's.
        for (u32 op : {MSC_REQ_OP_READ, MSC_REQ_OP_ERASE, MSC_REQ_OP_NONEWT_WR})
            past_first(op);
        ASSERT_EQ(diags_dev_init(dev_.get()), 0);
        for (mp_ctr &c : dev_->zstats[0].ctr)
            ASSERT_EQ(mp_ctr_init_ctrs(&c), 0);
        for (mp_ctr &c : dev_->stats_blk.ctrl_ctrs[0])
            ASSERT_EQ(mp_ctr_init_ctrs(&c), 0);
        ctrs_made_ = true;
    }
    void TearDown() override
    {
        end_nios();
        if (ctrs_made_) {
            for (mp_ctr &c : dev_->stats_blk.ctrl_ctrs[0])
                mp_ctr_cleanup_ctrs(&c);
            for (mp_ctr &c : dev_->zstats[0].ctr)
                mp_ctr_cleanup_ctrs(&c);
        }
        diags_dev_cleanup(dev_.get());
        ncx_test::v2_sched_io::TearDown();
    }

    // `op` of `len` bytes at zone offset `off` over `buf`, submitted and
    // served until the card is idle; the DU it went to.
    sch_mdb_state *run(u32 op, u64 off, u64 len, void *buf)
    {
        nio *io = make_nio_buf(op, off, len, buf);
        if (!io) return nullptr;
        EXPECT_EQ(ndm_submit_io(io, 1), 0);
        sch_mdb_state *d = du_of(req(io));
        poll(6);
        EXPECT_EQ(ended(io).count, 1) << op;
        EXPECT_EQ(ended(io).result, 0) << op;
        return d;
    }

    bool ctrs_made_ = false;
};

// After an erase, a write and a read of one block, each column of the DU
// shows one operation of each class and the zone and controller their
// bytes; no other class moves.
TEST_F(v2_opstats, ReadEraseAndWriteAreCountedPerClass)
{
    const sch_zone &z = zd_->z;
    const u64 eb = z.erase_block_size, wb = z.write_block_size, rb = z.read_block_size;
    const u64 wlen = z.data_write_block_size; // what a write block carries
    std::vector<u8> data(wlen), back(rb, 0xEE);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 3);
    const u64 off = eb; // the second erase block: no bring-up state on it
    sch_mdb_state *d = run(NIO_OP_ERASE, off, eb, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(run(NIO_OP_WRITE, off, wlen, data.data()), d);
    ASSERT_EQ(run(NIO_OP_READ, off, rb, back.data()), d);
    EXPECT_EQ(memcmp(back.data(), data.data(), rb), 0) << "the read went to the flash";

    const diags_col_stats *cs = dev_->diags->du[d->rec.global].col;
    for (u32 c = 0; c < ZN_MAX_COLS; c++) {
        SCOPED_TRACE(c);
        const u64 want = c < ncols() ? 1 : 0;
        for (u32 x = 0; x < DIAGS_STATS_IDX; x++) {
            const bool counted =
                x == MSC_REQ_OP_READ || x == MSC_REQ_OP_ERASE || x == MSC_REQ_OP_NONEWT_WR;
            EXPECT_EQ(cs[c].issued[x], counted ? want : 0u) << msc_req_stats_opstr[x];
        }
    }
    // The zone's flash bytes: read, written, erased.
    const mp_ctr *zc = dev_->zstats[0].ctr;
    EXPECT_EQ(mp_ctr_get_val(&zc[NDM_ZSTAT_FLASH_RD]), rb);
    EXPECT_EQ(mp_ctr_get_val(&zc[NDM_ZSTAT_FLASH_WR]), wb);
    EXPECT_EQ(mp_ctr_get_val(&zc[NDM_ZSTAT_FLASH_ER]), eb);

    // Completions of each class in the DU, bytes done on the controller.
    ASSERT_NE(d->stats.ctrs, nullptr);
    const u32 ctl = container_of(d->rec.mscb, sch_mscb_state, rec)->rec.ctrlr;
    ASSERT_EQ(ctl, 0u);
    const struct {
        u32 cls;
        u64 bytes;
    } done[] = {{MSC_REQ_OP_READ, rb}, {MSC_REQ_OP_ERASE, eb}, {MSC_REQ_OP_NONEWT_WR, wlen}};
    for (const auto &w : done) {
        SCOPED_TRACE(msc_req_stats_opstr[w.cls]);
        EXPECT_EQ(mp_ctr_get_val(&mdb_op_set(&d->stats, w.cls)->completed), 1u);
        EXPECT_EQ(mp_ctr_get_val(&dev_->stats_blk.ctrl_ctrs[0][w.cls]), w.bytes);
    }
    EXPECT_EQ(mp_ctr_get_val(&mdb_op_set(&d->stats, MSC_REQ_OP_DW_COMMIT)->completed), 0u);
}

} // namespace
