// Alternate write locations of the second generation on the card model:
// the API's Alt-Set nio goes through the write queue's dispatcher, becomes
// Alt-Set entries that arm the card's columns, and its completion makes
// the blocked columns idle.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "sch_nio.h"
#include "op_queue.h"
#include "port_card.h"
#include "sch_alt.h"
#include "sch_dw.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

class v2_alt : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dev_->dev_flags |= ALT_DEV_USES_ALT1 | ALT_DEV_USES_ALT2;
        zd_->z.cap_mask |= ALT_ZONE_EWT;
    }
    s64 wb() const { return (s64)zd_->z.write_block_size; }
    sch_mdb_state *du0() { return &s_->mdbs[0]; }
    sch_mscb_state *mscb0() { return &s_->mscbs[0]; }
};

// Word 0 bits 32-41 of the second alternate on channel 3, subchannel 2:
// subchannel, the alternate bit, bit 37 and the channel.
TEST(v2_alt_words, SecondAlternateOnChannel3Subchannel2)
{
    const u64 w0 = gw2::alt_set_w0(0x18, 4, 0x10, true, 1, 3, 2);
    EXPECT_EQ((w0 >> 32) & 0x3FF, 0b0110100110u);
    EXPECT_EQ(w0 & 0xFFF, 0x18u);
    EXPECT_EQ((w0 >> 13) & 7, 4u);
    EXPECT_EQ(w0 >> 56, (1u << 4) | (3u << 2) | 2u);
    // A channel above 3 fills 32-41.
    EXPECT_EQ((gw2::alt_set_w0(0, 0, 0, false, 0, 4, 0) >> 32) & 0x3FF, 0x3FFu);
}

// Both alternates installed: one entry a column per alternate, the
// alternate's row with the column's subchannel, the card armed, the
// columns idle and the queue block's locations recorded.
TEST_F(v2_alt, SetArmsEveryColumnWithBothAlternates)
{
    const u32 n = ncols();
    const u64 p0 = ncx_test::opq_pos(ctl_);
    const u64 armed0 = model_->engine_counters().alt_sets;
    ASSERT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, wb(), 0), 0);
    auto e = entries_since(p0);
    ASSERT_EQ(e.size(), 2 * n);
    ndm_pbn p1{}, p2{};
    ASSERT_EQ(lbn2pbn(&zd_->z, 0, &p1), 0);
    ASSERT_EQ(lbn2pbn(&zd_->z, (u64)wb(), &p2), 0);
    for (u32 k = 0; k < 2 * n; k++) {
        const u32 c = k % n;
        const bool second = k >= n;
        const dumap_col &dc = zd_->z.map->du[0].col[c];
        const u64 w0 = e[k][0];
        EXPECT_EQ((w0 >> 13) & 7, c ? 0u : n) << k;
        EXPECT_EQ(w0 & 7, c) << k; // column index in the stag bits
        const u64 f =
            ((u64)dc.subchannel << 32) | (second ? BIT(34) : 0) | BIT(37) | ((u64)dc.channel << 39);
        EXPECT_EQ((w0 >> 32) & 0x3FF, f >> 32) << k;
        EXPECT_EQ(w0 & (BIT(28) | BIT(51) | BIT(52) | BIT(55)),
                  BIT(28) | BIT(51) | BIT(52) | BIT(55));
        EXPECT_EQ(w0 >> 56, ((u64)dc.msl_in_ctl << 4) | ((u64)dc.channel << 2) | dc.subchannel);
        const u32 s = ctl_->ms_lba_bits[dc.msl_in_ctl] - 2;
        const u32 rbn = second ? p2.RBN : p1.RBN;
        EXPECT_EQ(e[k][1], (u64)((rbn & ((1u << s) - 1)) | (dc.subchannel << s))) << k;
    }
    EXPECT_EQ(model_->engine_counters().alt_sets, armed0 + 2 * n);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(du0()->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
    EXPECT_EQ(mscb0()->rec.dw_alt_pbn[0], (s32)p1.RBN);
    EXPECT_EQ(mscb0()->rec.dw_alt_pbn[1], (s32)p2.RBN);
    // The semaphore was given back: the next set is not refused as busy.
    sch_clear_dw_state(zd_.get());
    EXPECT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, wb(), 0), 0);
}

// A skipped column gets no entry; the first entry counts the produced ones.
// Without the second alternate only one request goes out and its location
// is -1.
TEST_F(v2_alt, SkippedColumnAndFirstAlternateOnly)
{
    const u32 n = ncols();
    if (n < 2) GTEST_SKIP() << "one column a DU";
    dev_->dev_flags &= ~(u64)ALT_DEV_USES_ALT2;
    const u64 p0 = ncx_test::opq_pos(ctl_);
    // Column 1 skipped; the second location is not even converted.
    ASSERT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, (s64)zd_->z.size - wb(), 0x0C), 0);
    auto e = entries_since(p0);
    ASSERT_EQ(e.size(), n - 1);
    EXPECT_EQ((e[0][0] >> 13) & 7, n - 1);
    for (u32 k = 0; k < e.size(); k++) {
        EXPECT_NE(e[k][0] & 7, 1u) << k;
        EXPECT_FALSE(e[k][0] & BIT(34)) << k;
    }
    EXPECT_EQ(mscb0()->rec.dw_alt_pbn[1], -1);
}

// Bad pairs, masks and states, each refused before anything is issued.
TEST_F(v2_alt, SetRefusals)
{
    const s64 W = wb();
    ndm_pbn a{}, b{};
    ASSERT_EQ(lbn2pbn(&zd_->z, 0, &a), 0);
    // The first location of another DU.
    s64 other = -1;
    for (s64 off = W; (u64)off < zd_->z.size; off += W) {
        ASSERT_EQ(lbn2pbn(&zd_->z, (u64)off, &b), 0);
        if (b.du != a.du) {
            other = off;
            break;
        }
    }
    struct row {
        s64 a1, a2;
        u8 mask;
        int rc;
    } rows[] = {
        {0, 0, 0, -EINVAL},     {-W, W, 0, -EINVAL},   {0, (s64)zd_->z.size, 0, -EINVAL},
        {0, W / 2, 0, -EINVAL}, {0, W, 0x01, -EINVAL}, {0, W, 0xFF, -EINVAL},
    };
    const u64 p0 = ncx_test::opq_pos(ctl_);
    for (const row &r : rows)
        EXPECT_EQ(ndm_set_alternate_write_locations(zd_.get(), r.a1, r.a2, r.mask), r.rc)
            << r.a1 << " " << r.a2 << " " << (int)r.mask;
    if (other > 0) {
        EXPECT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, other, 0), -EINVAL);
    }
    // Busy: another set holds the queue block.
    semaphore *sem = &zd_->z.mscb[a.unit].set_sem;
    ASSERT_EQ(down_trylock(sem), 0);
    EXPECT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, W, 0), -EBUSY);
    up(sem);
    // A zone without early write termination.
    zd_->z.cap_mask &= ~(u64)ALT_ZONE_EWT;
    EXPECT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, W, 0), -EOPNOTSUPP);
    EXPECT_EQ(ncx_test::opq_pos(ctl_), p0);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_EQ(du0()->blk.dw_state[c], (u32)MSCB_DW_BLOCKED);
    // A mask with both bits of a column passes the check.
    zd_->z.cap_mask |= ALT_ZONE_EWT;
    EXPECT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, W, 0x03), 0);
}

// Clearing the locations blocks every column of the zone's DUs again and
// forgets their open blocks.
TEST_F(v2_alt, ClearResetsTheDwState)
{
    ASSERT_EQ(ndm_set_alternate_write_locations(zd_.get(), 0, wb(), 0), 0);
    sch_mdb_state *d = du0();
    d->rec.dw_info.col[0].blkb = 5;
    d->rec.dw_info.col[0].wr_issued = 3;
    EXPECT_EQ(ndm_clear_alternate_write_locations(zd_.get()), 0);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_BLOCKED) << c;
    EXPECT_EQ(d->rec.dw_info.col[0].blkb, -1);
    EXPECT_EQ(d->rec.dw_info.col[0].wr_issued, 0u);
    EXPECT_EQ(ndm_clear_alternate_write_locations(nullptr), -EINVAL);
}

// ---- Alt-Scan

class v2_alt_scan : public v2_alt
{
  protected:
    void TearDown() override
    {
        if (io_) ndm_put_early_io(io_);
        if (buf_.host) ndm_free_pci_unmap(&zd_->z, pc_->pdev, buf_.size, &buf_);
        v2_alt::TearDown();
    }
    // A synchronous Alt-Scan of the first alternate at `loc` into a
    // premapped buffer of 256 bytes a column.
    int scan(s64 loc)
    {
        const u32 len = 256 * ncols();
        if (!buf_.host) {
            EXPECT_EQ(ndm_alloc_pci_map(&zd_->z, pc_->pdev, len, &buf_), 0);
            if (!buf_.host) return -ENOMEM;
        }
        memset(buf_.host, 0x5A, len);
        early_iorp rp = {NIO_OP_ALT_SCAN, 1, 1, 0, 0};
        if (io_) ndm_put_early_io(io_);
        io_ = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io_), 0);
        if (!io_) return -ENOMEM;
        io_->op = NIO_OP_ALT_SCAN;
        io_->cnt = 1;
        iounit &u = io_->iou[0];
        u.offset = (u64)loc;
        u.len = zd_->z.write_block_size;
        u.flags = IOU_F_ALT1 | IOU_F_PCI_MAPPED;
        u.iod = &iod_;
        iod_ = {buf_.dma, len};
        return ndm_submit_io(io_, 0);
    }
    const u8 *data() const { return (const u8 *)buf_.host; }
    pci_map_desc buf_{};
    nio *io_ = nullptr;
    iodesc iod_{};
};

// A scan of alternates nothing was redirected to: a scan command and a
// transfer a column, and each column's 32 bytes read back erased.
TEST_F(v2_alt_scan, ScanOfErasedAlternatesOnTheCard)
{
    const u32 n = ncols();
    const u64 p0 = ncx_test::opq_pos(ctl_);
    const u64 scans0 = model_->engine_counters().scans;
    scan(wb());
    auto e = entries_since(p0);
    ASSERT_EQ(e.size(), 2 * n);
    msc_req *r = zio_req(nio_to_zio(io_), 0);
    const u32 first = (u32)r->mtags[0] << 3, last = (u32)r->mtags[r->num_mtags - 1] << 3;
    const u32 W5 = gw2::cmd_word(true, imem_get_instr_offset(ctl_, gw2::INSTR_SCAN));
    ndm_pbn p{};
    ASSERT_EQ(lbn2pbn(&zd_->z, (u64)wb(), &p), 0);
    for (u32 c = 0; c < n; c++) {
        const dumap_col &dc = zd_->z.map->du[0].col[c];
        const u64 scmd = e[c][0], xfer = e[n + c][0];
        EXPECT_EQ(scmd & 0xFFF, first + c);
        EXPECT_EQ(scmd & (BIT(29) | BIT(53) | BIT(55) | BIT(51)), BIT(29) | BIT(53) | BIT(55));
        EXPECT_EQ(scmd >> 56, ((u64)dc.msl_in_ctl << 4) | ((u64)dc.channel << 2) | dc.subchannel);
        const u32 A = (dc.subchannel << (ctl_->ms_lba_bits[dc.msl_in_ctl] - 2)) | p.RBN;
        EXPECT_EQ((u32)(e[c][1] >> 32) & ~0xFE000000u, A & 0x1FFFFFF) << c;
        EXPECT_EQ((u32)e[c][1] & 0xFFFF00, W5 & 0xFFFF00) << c;
        // The transfer: the last mtag's stag (one mtag: behind the scan
        // commands'), the count of scan commands on the first, 256 bytes
        // into the column's part of the buffer.
        const u32 xt = last + c + (r->num_mtags == 1 ? n : 0);
        EXPECT_EQ(xfer & 0xFFF, xt) << c;
        EXPECT_EQ((xfer >> 13) & 7, c ? 0u : n) << c;
        EXPECT_EQ(xfer & (BIT(48) | BIT(51)), BIT(48) | BIT(51));
        EXPECT_EQ(e[n + c][1], (buf_.dma + 256ull * c) | BIT(50)) << c;
        for (u32 b = 0; b < 32; b++)
            ASSERT_EQ(data()[256 * c + b], 0xFF) << c << " " << b;
    }
    EXPECT_EQ(model_->engine_counters().scans, scans0 + n);
    EXPECT_EQ(io_->iou[0].p0_status & 0xF, (u8)NDM_BLOCK_STATUS_ERASEDB);
}

// A DU with a column not waiting for its alternates is not scanned: the
// request ends at once, Invalid for that column.
TEST_F(v2_alt_scan, ColumnNotBlockedEndsInvalidWithoutIssue)
{
    du0()->blk.dw_state[ncols() - 1] = MSCB_DW_IDLE;
    const u64 p0 = ncx_test::opq_pos(ctl_);
    EXPECT_NE(scan(wb()), 0);
    EXPECT_EQ(ncx_test::opq_pos(ctl_), p0);
    EXPECT_EQ(io_->iou[0].p0_status & 0xF, (u8)NDM_BLOCK_STATUS_INVALID);
    EXPECT_EQ(data()[0], 0x5A);
}

} // namespace
