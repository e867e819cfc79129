// Reads of the block one erase block above a DU's open delayed write, on
// the card model: only a DW that holds both planes owns that block (its
// plane-1 block); for a single-plane DW it is an ordinary block whose data
// is on the card. Polled: the test reads the response ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sch_dw.h"
#include "sch_err.h"
#include "sch_rq.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;

class v2_rq_plane : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dw_ready();
        past_first(MSC_REQ_OP_NONEWT_WR);
    }
    u64 wb_size() const { return zd_->z.write_block_size; }
    u32 data_len() const { return (u32)zd_->z.data_write_block_size; }
    // The zone offset of the write block that lies one erase block above
    // the one at zone offset 0, in the same DU; ~0 none.
    u64 plane1_off()
    {
        ndm_pbn p0{};
        EXPECT_EQ(lbn2pbn(&zd_->z, 0, &p0), 0);
        const u32 eb = 1u << s_->zinfo[0].eb_shift;
        for (u64 off = wb_size();; off += wb_size()) {
            ndm_pbn p{};
            if (lbn2pbn(&zd_->z, off, &p)) return ~0ull;
            if (p.du == p0.du && p.RBN == p0.RBN + eb) return off;
        }
    }
    // Each read block of `len` bytes at zone offset `off`, read back.
    std::vector<u8> read_back(u64 off, u32 len)
    {
        std::vector<u8> out(len, 0xEE);
        const u32 rb = (u32)zd_->z.read_block_size;
        for (u32 at = 0; at < len; at += rb) {
            const u32 n = len - at < rb ? len - at : rb;
            nio *io = submit(make_nio_buf(NIO_OP_READ, off + at, n, out.data() + at));
            if (!io) break;
            poll(6);
            EXPECT_EQ(ended(io).count, 1) << at;
            EXPECT_EQ(ended(io).result, 0) << at;
        }
        return out;
    }
};

// A single-plane DW open on the zone's first write block: the block one
// erase block up, written before, reads back from the card, not from the
// DW's write SRAM.
TEST_F(v2_rq_plane, SinglePlaneDwLeavesTheBlockOneEraseBlockUpToTheCard)
{
    const u64 up = plane1_off();
    ASSERT_NE(up, ~0ull);
    std::vector<u8> data(data_len());
    for (u32 i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + (i >> 9) * 13 + 5);
    nio *w = submit(make_nio_buf(NIO_OP_WRITE, up, data.size(), data.data()));
    ASSERT_NE(w, nullptr);
    poll(6);
    ASSERT_EQ(ended(w).count, 1);
    ASSERT_EQ(ended(w).result, 0);

    nio *a = submit(make_nio(NIO_OP_DW, 0, data_len(), IOU_F_DW_START));
    ASSERT_NE(a, nullptr);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    sch_mdb_state *d = du_of(req(a));
    for (u32 c = 0; c < ncols(); c++) {
        ASSERT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_OPEN) << c;
        ASSERT_EQ((d->rdbdw.plane_type >> (2 * c)) & 3, 1u) << c; // one plane
        ASSERT_NE(d->rdb_col[c].wb, -1) << c;
    }
    const u64 hits = d->stats.rdbdw[0][RDBDW_SUB];
    EXPECT_TRUE(read_back(up, data_len()) == data) << "not the card's data";
    EXPECT_EQ(d->stats.rdbdw[0][RDBDW_SUB], hits);

    // The same block of a DW holding both planes is its plane-1 block.
    for (u32 c = 0; c < ncols(); c++)
        d->rdbdw.plane_type = (u16)(d->rdbdw.plane_type | (3u << (2 * c)));
    msc_req r{};
    r.op = MSC_REQ_OP_SUB_BI_READ;
    r.mdb = &d->rec;
    r.mscb = req(a)->mscb;
    r.zone = req(a)->zone;
    r.phys_loc = req(a)->phys_loc;
    r.phys_loc.RBN += 1u << s_->zinfo[0].eb_shift;
    const slot_loc l = rq_slot_loc(&r, 0, 0);
    do_op_specific_fe_err_processing(&r, l.slice, 0, NDM_BLOCK_STATUS_UE, 0);
    EXPECT_EQ(d->rdb_col[0].st[0], (u8)NDM_BLOCK_STATUS_UE);
    d->rdb_col[0].st[0] = 0;
    // ... and not, for the same DW on one plane.
    d->rdbdw.plane_type = 0x5555 & (u16)((1u << (2 * ncols())) - 1);
    do_op_specific_fe_err_processing(&r, l.slice, 0, NDM_BLOCK_STATUS_UE, 0);
    EXPECT_EQ(d->rdb_col[0].st[0], 0u);
}

} // namespace
