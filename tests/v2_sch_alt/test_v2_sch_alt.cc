// Alternate write locations of the second generation on the card model:
// the API's Alt-Set nio goes through the write queue's dispatcher, becomes
// Alt-Set entries that arm the card's columns, and its completion makes
// the blocked columns idle; the API's scan reads the alternates back,
// finds the originals whose data the card redirected there, reads them
// back and marks the failed blocks to be retired.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <thread>
#include <cstring>
#include <vector>

#include "b2mu_v2.h"
#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "plat/dma.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "sch_nio.h"
#include "op_queue.h"
#include "port_card.h"
#include "sch_alt.h"
#include "sch_dw.h"
#include "v2_sched_io.h"
#include "wlc_api.h"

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

// ---- the scan API

namespace
{
using namespace ncxv2;

class v2_alt_scan_api : public v2_alt
{
  protected:
    void SetUp() override
    {
        v2_alt::SetUp();
        if (HasFatalFailure()) return;
        // The card answers an alternate nothing went to with EraseDB.
        dev_->dev_flags |= ALT_DEV_ERASED_OK;
        zd_->z.esr_on = 1; // not the fix-up phase
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
        EB = (s64)zd_->z.erase_block_size;
        W = wb();
        A1 = EB;
        A2 = 2 * EB;
        ASSERT_EQ(lbn2pbn(&zd_->z, (u64)A1, &p1_), 0);
        ASSERT_EQ(lbn2pbn(&zd_->z, (u64)A2, &p2_), 0);
    }
    void TearDown() override
    {
        plat::fault_clear();
        v2_alt::TearDown();
    }
    const dumap_col &col(u32 c) const { return zd_->z.map->du[0].col[c]; }
    u32 slice_of(u32 c, u32 s) const { return c_.db_slices[col(c).msl][s]; }
    u32 die_of(u32 c, u32 s) const
    {
        return model_->die_of(0, slice_of(c, s), col(c).channel, col(c).subchannel);
    }
    // Where the card programs slot s of column c of the write block at
    // zone offset `off`: its die, block and page.
    void where(s64 off, u32 c, u32 s, u32 *die, u32 *blk, u32 *pg) const
    {
        ndm_pbn p{};
        EXPECT_EQ(lbn2pbn(&zd_->z, (u64)off, &p), 0);
        const u32 rpp = 8192 / model_->row_bytes();
        const u32 ppb = model_->nand()->geometry().pages_per_block;
        *die = die_of(c, s);
        *blk = p.RBN / rpp / ppb;
        *pg = p.RBN / rpp % ppb;
    }
    // What the card leaves after redirecting a failed program of slot s of
    // column c of write block `wbi`: in the alternate, the page with sector
    // 0's spare holding the original block three times (one copy spoilt
    // when `spoil`); at the original, the column's other slot as written.
    void redirected(s64 alt, u32 c, u32 s, u32 wbi, bool spoil = false)
    {
        const u32 orig = rbn_of_wb(wbi);
        u32 die, blk, pg;
        where(alt, c, s, &die, &blk, &pg);
        std::vector<u8> page(model_->nand()->geometry().page_bytes(), 0x3C);
        const u32 cp[3] = {orig, spoil ? orig ^ 0x5u : orig, orig};
        memcpy(page.data() + 512, cp, sizeof(cp));
        ASSERT_EQ(model_->nand()->program(die, blk, 1, pg, page, 0).result,
                  ncxcard::nand_result::ok);
        where(off_of_wb(wbi), c, 1 - s, &die, &blk, &pg);
        if (!model_->nand()->page_erased(die, blk, pg)) return;
        std::fill(page.begin(), page.end(), (u8)0xA5);
        ASSERT_EQ(model_->nand()->program(die, blk, 1, pg, page, 0).result,
                  ncxcard::nand_result::ok);
    }
    // A program of that slot that failed there (the page unreadable).
    void failed_there(s64 alt, u32 c, u32 s)
    {
        u32 die, blk, pg;
        where(alt, c, s, &die, &blk, &pg);
        ncxcard::nand_fault f;
        f.op = ncxcard::nand_op::program;
        f.result = ncxcard::nand_result::program_failed;
        f.die = (int)die;
        f.first_block = f.last_block = blk;
        f.first_page = f.last_page = pg;
        const int id = model_->nand()->add_fault(f);
        ASSERT_GE(id, 0);
        std::vector<u8> page(model_->nand()->geometry().page_bytes(), 0);
        model_->nand()->program(die, blk, 1, pg, page, 0);
        model_->nand()->clear_fault(id);
    }
    // The original block of write block `wb` of DU 0 and its zone offset.
    u32 rbn_of_wb(u32 wbi) const { return (u32)(wbi * (W / zd_->z.read_block_size)); }
    s64 off_of_wb(u32 wbi) const { return (s64)wbi * W; }
    bool tobe(u32 c, u32 s, u32 blkb)
    {
        return b2mu_is_tobe_bad_unlocked(bb_, slice_of(c, s), col(c).channel, col(c).subchannel,
                                         {0, blkb}, zd_->z.eb_rps_shift);
    }
    int scan(u8 skip = 0)
    {
        return ndm_scan_alternate_write_locations(zd_.get(), A1, A2, skip, origs_, &count_,
                                                  &result_);
    }
    size_t heap_used() const
    {
        for (const auto &m : plat::module_list())
            if (m.name == "ncxv2") return m.heap_used;
        return 0;
    }
    sch_mscb_state *m0() { return mscb0(); }
    // The scan in a thread of the module: true when it ended without
    // stopping the card (a stop parks it; released, the case fails rather
    // than hangs).
    bool scan_unstopped(int *rc)
    {
        const size_t before = plat::parked_threads().size();
        std::atomic<bool> done{false};
        std::thread t([&] {
            plat::module_scope scope(v2_);
            *rc = scan();
            done = true;
        });
        const bool parked = ncx_test::eventually(
            [&] { return done.load() || plat::parked_threads().size() > before; });
        const bool stopped = plat::parked_threads().size() > before;
        plat::release_parks();
        ncx_test::join_idle(t);
        return parked && !stopped;
    }

    s64 EB = 0, W = 0, A1 = 0, A2 = 0;
    ndm_pbn p1_{}, p2_{};
    s64 origs_[ALT_SCAN_MAX_ORIGS];
    u32 count_ = 99;
    u8 result_ = 0xEE;
};

// Alternates nothing was redirected to: no originals, result 0, no
// read-back, every slot's data where it was written and the locations
// recorded.
TEST_F(v2_alt_scan_api, NothingRedirected)
{
    const u64 scans0 = model_->engine_counters().scans;
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(count_, 0u);
    EXPECT_EQ(result_, 0u);
    for (s64 o : origs_)
        EXPECT_EQ(o, -1);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_FALSE(du0()->rdb_col[c].flags & RDBDW_F_IN_BUF) << c; // nothing read back
    for (u32 k = 0; k < 2 * ncols(); k++) {
        EXPECT_EQ(m0()->alt_state[k], ALT_ST_ORIGINAL) << k;
        EXPECT_EQ(m0()->alt_loc[k], -1) << k;
    }
    EXPECT_EQ(model_->engine_counters().scans, scans0 + 2 * ncols());
    EXPECT_EQ(m0()->rec.dw_alt_pbn[0], (s32)p1_.RBN);
    EXPECT_EQ(m0()->rec.dw_alt_pbn[1], (s32)p2_.RBN);
}

// A commit of column 1's first slice that failed at its block and at the
// first alternate and landed on the second: one original, result 11 with
// slot 2, the original and the first alternate marked to be retired, the
// write block read back whole.
TEST_F(v2_alt_scan_api, OneColumnInTheSecondAlternate)
{
    if (ncols() < 2) GTEST_SKIP() << "one column a DU";
    const u32 orig = rbn_of_wb(3);
    ASSERT_NO_FATAL_FAILURE(failed_there(A1, 1, 0));
    ASSERT_NO_FATAL_FAILURE(redirected(A2, 1, 0, 3));
    log_every_line();
    plat::log_capture log;
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(count_, 1u);
    EXPECT_EQ(origs_[0], off_of_wb(3));
    EXPECT_EQ(origs_[1], -1);
    EXPECT_EQ(result_, (u8)(NDM_BLOCK_STATUS_ALT2_USED | (2 << 4)));
    for (u32 k = 0; k < 2 * ncols(); k++) {
        EXPECT_EQ(m0()->alt_state[k], k == 2 ? ALT_ST_ALT2 : ALT_ST_ORIGINAL) << k;
        EXPECT_EQ(m0()->alt_loc[k], k == 2 ? (s32)orig : -1) << k;
    }
    EXPECT_TRUE(tobe(1, 0, orig));
    EXPECT_TRUE(tobe(1, 0, p1_.RBN));
    EXPECT_FALSE(tobe(1, 0, p2_.RBN));
    EXPECT_FALSE(tobe(1, 1, orig));
    EXPECT_FALSE(tobe(0, 0, orig));
    EXPECT_TRUE(log.contains("resulted in original location=" + std::to_string(off_of_wb(3)) +
                             ", DU=0, col=1"));
    // The write block read back whole: column 1 is held in the DU's
    // read-before-DW buffer, its slot-1 chunks as written at the original.
    const sch_mdb_state *d = du0();
    EXPECT_EQ(d->rdb_col[1].wb, (s32)orig);
    EXPECT_TRUE(d->rdb_col[1].flags & RDBDW_F_IN_BUF);
    EXPECT_FALSE(d->rdb_col[0].flags & RDBDW_F_IN_BUF);
    const u32 cs = (u32)(zd_->z.read_block_size / ncols());
    ASSERT_NE(d->rdbdw_buf.host, nullptr);
    EXPECT_EQ(d->rdbdw_buf.host[cs + 16], 0xA5);
}

// The scan during the erase-unit fix-up phase (the zone's ESR switched
// off): the read-back asks for the fix-up of word-line context 7 where the
// zone has it; without it the block is read back as it is, and the scan
// still finds and rebuilds the original.
class v2_alt_fixup : public v2_alt_scan_api
{
  protected:
    void TearDown() override
    {
        // Freeing the contexts cleans each up.
        if (ctx_made_) ndm_free_wl_ctx(zd_.get());
        ndm_free_wl_ctx_types(zd_.get());
        v2_alt_scan_api::TearDown();
    }
    void make_contexts()
    {
        wl_ctx_type *t = nullptr;
        ASSERT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, NDM_WL_CTX_TYPES), 0);
        for (u32 i = 0; i < NDM_WL_CTX_TYPES; i++)
            t[i].id = i;
        ASSERT_EQ(ndm_alloc_wl_ctx(zd_.get()), 0);
        ctx_made_ = true;
    }
    // Column 1's first slice of write block 3 landed on the second
    // alternate; the scan in the fix-up phase finds and rebuilds it.
    void scan_finds_the_original()
    {
        zd_->z.esr_on = 0;
        ASSERT_EQ(zd_->z.esr_off, 0);
        const u32 orig = rbn_of_wb(3);
        ASSERT_NO_FATAL_FAILURE(failed_there(A1, 1, 0));
        ASSERT_NO_FATAL_FAILURE(redirected(A2, 1, 0, 3));
        log_every_line();
        int rc = 1;
        ASSERT_TRUE(scan_unstopped(&rc));
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(count_, 1u);
        EXPECT_EQ(origs_[0], off_of_wb(3));
        const sch_mdb_state *d = du0();
        EXPECT_EQ(d->rdb_col[1].wb, (s32)orig);
        EXPECT_TRUE(d->rdb_col[1].flags & RDBDW_F_IN_BUF);
    }
    bool ctx_made_ = false;
};

TEST_F(v2_alt_fixup, WithoutTheContextTheBlockIsReadAsItIs)
{
    if (ncols() < 2) GTEST_SKIP() << "one column a DU";
    plat::log_capture log;
    ASSERT_NO_FATAL_FAILURE(scan_finds_the_original());
    EXPECT_FALSE(log.contains("EU-FIXUP"));
}

TEST_F(v2_alt_fixup, WithTheContextTheReadBackAsksForTheFixUp)
{
    if (ncols() < 2) GTEST_SKIP() << "one column a DU";
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    plat::log_capture log;
    ASSERT_NO_FATAL_FAILURE(scan_finds_the_original());
    EXPECT_TRUE(log.contains("EU-FIXUP : cid 7, base-off " + std::to_string(off_of_wb(3))));
}

// Columns 0 and 3 redirected from one original into the first alternate,
// column 2 from another (one copy of its number spoilt): two originals in
// the order found, each read back once; result 10 with the first slot and
// the more-than-one bit; only the originals marked.
TEST_F(v2_alt_scan_api, OriginalsInTheFirstAlternate)
{
    if (ncols() < 4) GTEST_SKIP() << "four columns a DU";
    const u32 x = rbn_of_wb(5), y = rbn_of_wb(9);
    ASSERT_NO_FATAL_FAILURE(redirected(A1, 0, 1, 5));
    ASSERT_NO_FATAL_FAILURE(redirected(A1, 3, 1, 5));
    ASSERT_NO_FATAL_FAILURE(redirected(A1, 2, 0, 9, true));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(count_, 2u);
    EXPECT_EQ(origs_[0], off_of_wb(5));
    EXPECT_EQ(origs_[1], off_of_wb(9));
    EXPECT_EQ(result_, (u8)(NDM_BLOCK_STATUS_ALT1_USED | (1 << 4) | 0x80));
    EXPECT_EQ(m0()->alt_loc[4], (s32)y);
    EXPECT_TRUE(tobe(0, 1, x));
    EXPECT_TRUE(tobe(3, 1, x));
    EXPECT_TRUE(tobe(2, 0, y));
    EXPECT_FALSE(tobe(0, 1, p1_.RBN));
    for (u32 c = 0; c < 4; c++)
        EXPECT_EQ(du0()->rdb_col[c].wb, c == 1 ? -1 : (s32)(c == 2 ? y : x)) << c;

    // A slice awaiting reconstruction in the column of the second original:
    // the first original still reads back whole (the unusable slot is not
    // its column's), the second cannot deliver that slot (uncorrectable)
    // and the scan returns its error.
    c_.reconstruct_mask = 1ull << slice_of(2, 1);
    log_every_line();
    plat::log_capture log;
    EXPECT_EQ(scan(), -EIO);
    EXPECT_EQ(m0()->alt_state[5], ALT_ST_UNUSABLE);
    EXPECT_TRUE(log.contains("sub-bi-rd-fail(off=" + std::to_string(off_of_wb(9))));
    EXPECT_TRUE(log.contains("col=2, blkb_a=" + std::to_string(y) + ", blkb_b=-1, st_a=1, st_b=3"));
    c_.reconstruct_mask = 0;
}

// Refused before the card sees anything, the semaphore free afterwards.
TEST_F(v2_alt_scan_api, Refusals)
{
    const u64 p0 = ncx_test::opq_pos(ctl_);
    struct row {
        s64 a1, a2;
        u8 mask;
        int rc;
    } rows[] = {{0, 0, 0, -EINVAL},
                {A1, A1 + W / 2, 0, -EINVAL},
                {A1, A2, 0x01, -EINVAL},
                {A1, A2, 0xFF, -EINVAL}};
    for (const row &r : rows) {
        count_ = 7;
        result_ = 7;
        origs_[0] = 5;
        EXPECT_EQ(ndm_scan_alternate_write_locations(zd_.get(), r.a1, r.a2, r.mask, origs_, &count_,
                                                     &result_),
                  r.rc);
        EXPECT_EQ(count_, 0u);
        EXPECT_EQ(result_, 0u);
        EXPECT_EQ(origs_[0], -1);
    }
    semaphore *sem = &zd_->z.mscb[p1_.unit].scan_sem;
    ASSERT_EQ(down_trylock(sem), 0);
    EXPECT_EQ(scan(), -EBUSY);
    up(sem);
    zd_->z.cap_mask &= ~(u64)ALT_ZONE_EWT;
    EXPECT_EQ(scan(), -EOPNOTSUPP);
    EXPECT_EQ(ncx_test::opq_pos(ctl_), p0);
    zd_->z.cap_mask |= ALT_ZONE_EWT;
    EXPECT_EQ(scan(), 0);
}

// An allocation that fails ends the scan with -12, nothing frozen, nothing
// kept (buffers, mappings, nios) and the semaphore free: the scan nio and
// each scan buffer (nothing issued), then every later allocation in turn,
// the read-backs' nios and buffers among them (the second original's after
// the first was read back).
TEST_F(v2_alt_scan_api, AllocationFailuresUndoAndReturn)
{
    if (ncols() < 3) GTEST_SKIP() << "three columns a DU";
    ASSERT_NO_FATAL_FAILURE(redirected(A1, 0, 0, 5));
    ASSERT_NO_FATAL_FAILURE(redirected(A1, 2, 0, 9));
    ASSERT_EQ(scan(), 0); // the heap's first use is not a leak
    ASSERT_EQ(count_, 2u);
    log_every_line();
    const std::string first_done =
        "resulted in original location=" + std::to_string(off_of_wb(5)) + ",";
    struct row {
        const char *point;
        int skip;
    } rows[] = {{"kmalloc", 0}, {"dma_map_single", 0}, {"dma_map_single", 1}};
    const auto fails_clean = [&](const char *point, int skip, bool *after_first) {
        const size_t heap0 = heap_used(), maps0 = plat::dma_live_mappings();
        const u64 p0 = ncx_test::opq_pos(ctl_);
        plat::log_capture log;
        plat::fault_arm(point, 1, skip);
        int rc = 0;
        EXPECT_TRUE(scan_unstopped(&rc)) << point << " " << skip;
        plat::fault_clear();
        const bool failed = rc != 0;
        if (failed) {
            EXPECT_EQ(rc, -ENOMEM) << point << " " << skip;
            EXPECT_EQ(count_, 0u);
            EXPECT_EQ(heap_used(), heap0) << point << " " << skip;
            EXPECT_EQ(plat::dma_live_mappings(), maps0) << point << " " << skip;
            if (after_first)
                *after_first = *after_first || log.contains(first_done);
            else
                EXPECT_EQ(ncx_test::opq_pos(ctl_), p0) << point << " " << skip;
        }
        EXPECT_EQ(s_->frozen, 0u);
        s_->frozen = 0;
        EXPECT_EQ(scan(), 0) << point << " " << skip;
        return failed;
    };
    for (const row &r : rows)
        EXPECT_TRUE(fails_clean(r.point, r.skip, nullptr)) << r.point << " " << r.skip;
    // Every allocation after the scan's own, until one is no longer hit.
    for (const row &r : {row{"kmalloc", 1}, row{"dma_map_single", 2}}) {
        bool after_first = false;
        int skip = r.skip;
        while (skip < 256 && fails_clean(r.point, skip, &after_first))
            skip++;
        EXPECT_LT(skip, 256) << r.point;
        EXPECT_TRUE(after_first) << r.point;
    }
}

// A read-back that fails on the card (the page of the original that holds
// a slot's data is uncorrectable) is logged and returned, its buffer given
// back and the semaphore free.
TEST_F(v2_alt_scan_api, FailedReadBackIsReturned)
{
    ASSERT_NO_FATAL_FAILURE(redirected(A1, 0, 0, 5));
    u32 die, blk, pg;
    where(off_of_wb(5), 0, 1, &die, &blk, &pg);
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = ncxcard::nand_result::uncorrectable;
    f.die = (int)die;
    f.first_block = f.last_block = blk;
    f.first_page = f.last_page = pg;
    const int id = model_->nand()->add_fault(f);
    ASSERT_GE(id, 0);
    const size_t maps0 = plat::dma_live_mappings();
    plat::log_capture log;
    int rc = 0;
    EXPECT_TRUE(scan_unstopped(&rc));
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(log.contains("sub-bi-rd-fail(off=" + std::to_string(off_of_wb(5))));
    EXPECT_EQ(plat::dma_live_mappings(), maps0);
    model_->nand()->clear_fault(id);
    s_->frozen = 0;
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(count_, 1u);
}

// Without the erased-alternate capability an erased alternate fails the
// scan's submission: the card is stopped (as the API has it), the buffers
// given back first; released, the call returns the error with the
// semaphore free.
TEST_F(v2_alt_scan_api, FailedScanSubmissionStopsTheCard)
{
    dev_->dev_flags &= ~(u64)ALT_DEV_ERASED_OK;
    const size_t maps0 = plat::dma_live_mappings();
    plat::log_capture log;
    int rc = 0;
    EXPECT_TRUE(ncx_test::parks([&] { rc = scan(); }));
    char want[96];
    snprintf(want, sizeof(want), "Submit scan alt failed for alt1 = 0x%llx, alt2 = 0x%llx",
             (unsigned long long)A1, (unsigned long long)A2);
    EXPECT_TRUE(log.contains(want));
    EXPECT_NE(rc, 0);
    EXPECT_EQ(plat::dma_live_mappings(), maps0);
    s_->frozen = 0;
    semaphore *sem = &zd_->z.mscb[p1_.unit].scan_sem;
    ASSERT_EQ(down_trylock(sem), 0);
    up(sem);
}

// The interpretation of scan data: copies voted bit by bit; the second
// alternate's finding first; a slot whose data names no block keeps its
// data where it was written on a card without the erased-alternate
// capability, a skipped column is not read, a missing lane is unusable.
TEST_F(v2_alt_scan_api, ScanDataInterpretation)
{
    if (ncols() < 4) GTEST_SKIP() << "four columns a DU";
    dev_->dev_flags &= ~(u64)ALT_DEV_ERASED_OK;
    const u32 n = ncols();
    std::vector<u8> b1(256 * n, 0xFF), b2(256 * n, 0xFF);
    auto put = [](std::vector<u8> &b, u32 c, u32 s, u32 a, u32 bb, u32 cc) {
        const u32 v[3] = {a, bb, cc};
        memcpy(b.data() + 256 * c + 16 * s, v, 12);
    };
    put(b1, 0, 0, 0x30, 0x30, 0x70); // voted 0x30
    put(b2, 0, 1, 0x50, 0x50, 0x50); // second alternate ...
    put(b1, 0, 1, 0x60, 0x60, 0x60); // ... over the first
    put(b1, 3, 0, 0x90, 0x90, 0x90); // column 3 skipped
    nio scan{};
    iounit u[2]{};
    u[0].flags = IOU_F_ALT1;
    u[1].flags = IOU_F_ALT2;
    scan.iou = u;
    scan.cnt = 2;
    sch_mscb_state *m = m0();
    for (u32 k = 0; k < 8; k++) {
        m->alt_loc[k] = -1;
        m->alt_state[k] = ALT_ST_UNSCANNED;
    }
    zd_->z.mscb[p1_.unit].missing_lmask = 1u << 3; // column 1's second slice
    ASSERT_EQ(sch_process_alt_scan_info(zd_.get(), A1, A2, 0xC0, b1.data(), b2.data(), &scan), 0);
    zd_->z.mscb[p1_.unit].missing_lmask = 0;
    const struct {
        u32 slot;
        s32 loc;
        u8 state;
    } want[] = {{0, 0x30, ALT_ST_ALT1},   {1, 0x50, ALT_ST_ALT2},   {2, -1, ALT_ST_ORIGINAL},
                {3, -1, ALT_ST_UNUSABLE}, {6, -1, ALT_ST_ORIGINAL}, {7, -1, ALT_ST_ORIGINAL}};
    for (const auto &w : want) {
        EXPECT_EQ(m->alt_loc[w.slot], w.loc) << w.slot;
        EXPECT_EQ(m->alt_state[w.slot], w.state) << w.slot;
    }
    EXPECT_EQ(m->rec.dw_alt_pbn[0], (s32)p1_.RBN);
    EXPECT_EQ(m->rec.dw_alt_pbn[1], (s32)p2_.RBN);
}

} // namespace
