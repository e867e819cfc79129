// A DW-Commit that the card fails, end to end on the card model: the DW's
// own DW-Start leaves the planes of its open block for the commit's
// completion, which starts the recovery reads; they copy the open block
// from write SRAM into the DU's read-before-DW buffer. Polled: the test
// reads the response ring and drains the read queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/ops.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "port_card.h"
#include "sch_alt.h"
#include "sch_dw.h"
#include "sch_rec.h"
#include "sch_rq.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

class v2_rec_dw : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dev_->dev_flags |= ALT_DEV_USES_ALT1 | ALT_DEV_USES_ALT2;
        zd_->z.cap_mask |= ALT_ZONE_EWT;
        // Both alternates armed, in the erase block after the DW's; the
        // set leaves the columns idle.
        const s64 eb = (s64)zd_->z.erase_block_size, wb = (s64)zd_->z.write_block_size;
        ASSERT_EQ(ndm_set_alternate_write_locations(zd_.get(), eb, eb + wb, 0), 0);
        past_first(MSC_REQ_OP_DW_COMMIT);
    }
    // Runs `fn` on a thread of its own: a freeze parks that thread, and the
    // test ends with the freeze's message rather than hanging. Whether it
    // parked.
    static bool parked_in(const std::function<void()> &fn)
    {
        const size_t before = plat::parked_threads().size();
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        ncx_test::eventually([&] { return done || plat::parked_threads().size() > before; });
        const bool parked = !done;
        if (parked) plat::release_parks();
        ncx_test::join_idle(t);
        return parked;
    }
    void TearDown() override
    {
        model_->nand()->clear_faults();
        ncx_test::v2_sched_io::TearDown();
    }
};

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
    const u32 ctrl = m->rec.ctrlr, n = ncols();
    const u32 rb = (u32)zd_->z.read_block_size, col = rb / n;
    const u32 half = dw_recov_plane0_count(s_, d);
    for (u32 c = 0; c < n; c++) {
        ASSERT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_OPEN) << c;
        const dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
        const wr_sram_slot *sl = dw_sram_slot(d, c, ra->sram_idx[c]);
        ASSERT_NE(sl, nullptr) << c;
        std::vector<u8> data(half * col / 2);
        for (u32 k = 0; k < 2; k++) {
            for (u32 i = 0; i < data.size(); i++)
                data[i] = (u8)(i * 7 + c * 31 + k * 101 + 3);
            const u32 slice =
                k ? gw2::metaslice_b(true, dc.msl_in_ctl) : gw2::metaslice_a(true, dc.msl_in_ctl);
            ASSERT_TRUE(
                model_->sram_write(ctrl, slice, dc.channel, sl->addr, data.data(), data.size()));
        }
    }
    // Column 0's first slice refuses the program at the DW's row.
    ncxcard::nand_array *nand = model_->nand();
    const dumap_col &dc0 = zd_->z.map->du[d->rec.du].col[0];
    const u32 rpp = (u32)(nand->geometry().page_bytes() / zd_->z.rps);
    const u32 ppb = nand->geometry().pages_per_block, pg = ra->phys_loc.RBN / rpp;
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::program;
    f.result = ncxcard::nand_result::program_failed;
    f.die = (int)model_->die_of(ctrl, gw2::metaslice_a(true, dc0.msl_in_ctl), dc0.channel,
                                dc0.subchannel);
    f.first_block = f.last_block = pg / ppb;
    f.first_page = f.last_page = pg % ppb;
    f.mode = ncxcard::nand_fault::when::once;
    ASSERT_GE(nand->add_fault(f), 0);
    memset(d->rdbdw_buf.host, 0, d->rdbdw_len);
    const u64 used = model_->engine_counters().alt_used;

    nio *b = submit(make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_COMMIT));
    ASSERT_NE(b, nullptr);
    {
        // A frozen card ends the test with its message.
        plat::log_capture cap;
        const bool parked = parked_in([&] { poll(6); });
        if (parked) {
            for (const std::string &t : cap.texts())
                ADD_FAILURE() << t;
            s_->frozen = 0;
            FAIL() << "the card froze";
        }
    }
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
            for (u32 w = 0; w < col; w += 16) {
                const u32 k = (w / 16) & 1, si = i * col / 2 + (w / 32) * 16;
                ASSERT_EQ(buf[o + w], (u8)(si * 7 + c * 31 + k * 101 + 3))
                    << "rb " << i << " col " << c << " off " << w;
            }
        }
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d->rdb_col[c].flags, RDBDW_F_IN_BUF) << c;
}

} // namespace
