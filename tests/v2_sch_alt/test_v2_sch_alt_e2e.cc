// A failed commit, end to end on the card model: the card lands column 0's
// first slice on the first alternate; after a restart (the zone's DW state
// cleared as a new bring-up leaves it) the scan of the alternates finds
// the original, its sub-bi reads rebuild the write block into the DU's
// read-before-DW buffer (the redirected column; the others stay on the
// card) and a later read of it is served from there. Polled: the test reads the response ring and
// drains the read queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/gw_regs.h"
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

class v2_alt_e2e : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dev_->dev_flags |= ALT_DEV_USES_ALT1 | ALT_DEV_USES_ALT2 | ALT_DEV_ERASED_OK;
        zd_->z.cap_mask |= ALT_ZONE_EWT;
        zd_->z.esr_on = 1; // not the fix-up phase
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
        A1 = (s64)zd_->z.erase_block_size;
        A2 = A1 + (s64)zd_->z.write_block_size;
        ASSERT_EQ(ndm_set_alternate_write_locations(zd_.get(), A1, A2, 0), 0);
        past_first(MSC_REQ_OP_DW_COMMIT);
    }
    void TearDown() override
    {
        model_->nand()->clear_faults();
        ncx_test::v2_sched_io::TearDown();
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
    // The byte the test wrote at offset `w` of column `c` of read block `i`
    // of the write block: the column's two slices interleave in 16-byte
    // chunks.
    u8 written(u32 i, u32 c, u32 w) const
    {
        const u32 col = (u32)zd_->z.read_block_size / ncols();
        const u32 k = (w / 16) & 1, si = i * col / 2 + (w / 32) * 16 + w % 16;
        return (u8)(si * 7 + c * 31 + k * 101 + 3);
    }
    s64 A1 = 0, A2 = 0;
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
    const u32 ctrl = m->rec.ctrlr;
    // The whole write block's data in write SRAM, slice by slice.
    for (u32 c = 0; c < n; c++) {
        const dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
        const wr_sram_slot *sl = dw_sram_slot(d, c, ra->sram_idx[c]);
        ASSERT_NE(sl, nullptr) << c;
        for (u32 k = 0; k < 2; k++) {
            std::vector<u8> data(nrb * col / 2);
            for (u32 x = 0; x < data.size(); x++)
                data[x] = (u8)(x * 7 + c * 31 + k * 101 + 3);
            const u32 slice =
                k ? gw2::metaslice_b(true, dc.msl_in_ctl) : gw2::metaslice_a(true, dc.msl_in_ctl);
            ASSERT_TRUE(
                model_->sram_write(ctrl, slice, dc.channel, sl->addr, data.data(), data.size()))
                << c << " " << k;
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
    const u64 used = model_->engine_counters().alt_used;

    nio *b = submit(make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_COMMIT));
    ASSERT_NE(b, nullptr);
    {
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
        plat::log_capture cap;
        int rc = 1;
        const bool parked = parked_in([&] {
            plat::module_scope scope(v2_);
            rc = ndm_scan_alternate_write_locations(zd_.get(), A1, A2, 0, origs, &count, &result);
        });
        if (parked) {
            for (const std::string &t : cap.texts())
                ADD_FAILURE() << t;
            s_->frozen = 0;
            FAIL() << "the card froze";
        }
        if (rc)
            for (const std::string &t : cap.texts())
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
