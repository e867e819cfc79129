// The data path end to end on the model card, through nio and the drive's
// own threads: what is written reads back byte for byte, erased blocks read
// as erased, bad columns are left out, the throttling credits ride in every
// NAND command, NAND failures come back as the unit statuses, and writes
// far ahead of the NAND wait for the write-back cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_ftl.h"
#include "drive_suite.h"
#include "sch_ctrs.h"
#include "ndm_api.h"
#include "pd_hw_hal.h"
#include "plat/fault.h"
#include "port_card.h"
#include "sch_regs.h"
#include "sch_zone.h"
#include "test_support.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{

constexpr u32 NIO_F_SKIP_BB = 0x2; // builders: leave out columns on bad blocks

// Erase blocks of each DU, one per case, so that the cases of the suite's
// one drive never meet.
enum : u32 {
    EB_ROUND_TRIP = 1,
    EB_BAD_COL = 2,
    EB_ERASED = 3,
    EB_CREDITS = 4,
    EB_FAULTS = 5,
    EB_STATS = 6
};

// First differing byte, or -1.
long first_diff(const u8 *a, const u8 *b, u64 n)
{
    for (u64 i = 0; i < n; i++)
        if (a[i] != b[i]) return (long)i;
    return -1;
}

class data_path : public drive_suite
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(drive_);
        ftl_ = std::make_unique<data_ftl>(drive_->zone);
    }
    void TearDown() override
    {
        if (drive_) drive_->nand->clear_faults();
        ftl_.reset();
    }
    ncxcard::gen3_engine_counters engine() { return drive_->engine->counters(); }

    std::unique_ptr<data_ftl> ftl_;
};

// Over every DU: a delayed-write block and a non-EWT block of one erase
// block, read back through page reads (several passes) and sector-granular
// reads of one column's consecutive rows.
TEST_F(data_path, writes_read_back_through_page_and_sector_reads_on_every_du)
{
    data_ftl &f = *ftl_;
    const u64 before = engine().model_errors;
    std::vector<u8> halves(f.wb() / 2), data(f.data()), out(f.wb());
    for (u32 du = 0; du < f.dus(); du++) {
        SCOPED_TRACE("DU " + std::to_string(du));
        const u64 dw_at = f.wb_off(du, EB_ROUND_TRIP, 0), nw_at = f.wb_off(du, EB_ROUND_TRIP, 1);
        ASSERT_EQ(f.erase(dw_at).rc, 0);

        fill_pattern(halves.data(), halves.size(), du);
        ASSERT_EQ(f.dw_block(dw_at, halves.data()).rc, 0);
        const std::vector<u8> img = f.dw_image(halves.data());
        fill_pattern(data.data(), data.size(), 100 + du);
        ASSERT_EQ(f.write_noewt(nw_at, data.data(), data.size(), f.stripe()).rc, 0);

        memset(out.data(), 0, out.size());
        io_result r = f.read(dw_at, out.data(), f.wb(), f.stripe());
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(first_diff(out.data(), img.data(), f.wb()), -1);
        memset(out.data(), 0, out.size());
        r = f.read(nw_at, out.data(), f.data(), f.stripe());
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(first_diff(out.data(), data.data(), f.data()), -1);

        // Sector k of a column's run is the zone's byte at off + k stripes.
        const u64 col_byte = (du % f.cols()) * f.page();
        for (const auto &[at, src] : {std::pair{dw_at, img.data()}, {nw_at, data.data()}}) {
            u8 sect[2048];
            memset(sect, 0, sizeof(sect));
            r = f.read_sectors(at + col_byte + f.stripe(), sect, sizeof(sect));
            ASSERT_EQ(r.rc, 0);
            for (u32 k = 0; k < sizeof(sect) / 512; k++)
                EXPECT_EQ(first_diff(sect + 512 * k, src + col_byte + (k + 1) * f.stripe(), 512), -1)
                    << "sector " << k;
        }
    }
    EXPECT_EQ(engine().model_errors, before);
}

// An erased block reads ERASEDB on every column, all ones, through both reads.
TEST_F(data_path, erased_block_reads_erased)
{
    data_ftl &f = *ftl_;
    for (u32 du : {0u, f.dus() - 1}) {
        SCOPED_TRACE("DU " + std::to_string(du));
        const u64 at = f.wb_off(du, EB_ERASED, 2);
        ASSERT_EQ(f.erase(f.wb_off(du, EB_ERASED, 0)).rc, 0);
        std::vector<u8> out(f.stripe(), 0);
        io_result r = f.read(at, out.data(), f.stripe(), f.stripe());
        EXPECT_EQ(r.rc, -ENODATA);
        ASSERT_EQ(r.units.size(), 1u);
        EXPECT_EQ(r.units[0].blk(), (u32)BLK_ERASEDB);
        for (u32 c = 0; c < f.cols(); c++)
            EXPECT_EQ(r.units[0].col[c], BLK_ERASEDB) << "column " << c;
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xFF), (long)out.size());
        u8 sect[1024];
        r = f.read_sectors(at, sect, sizeof(sect));
        EXPECT_EQ(r.rc, -ENODATA);
        EXPECT_EQ(r.worst, (u32)BLK_ERASEDB);
    }
}

// A column marked bad gets no commands from an erase or a read that skip
// bad columns (a read leaves out the column's pair); the other columns'
// data reads back.
TEST_F(data_path, bad_column_is_left_out_by_erase_and_read)
{
    data_ftl &f = *ftl_;
    const u32 du = 1, bad = 3;
    const u64 eb_at = f.wb_off(du, EB_BAD_COL, 0);
    auto e0 = engine();
    ASSERT_EQ(f.erase(eb_at).rc, 0);
    EXPECT_EQ(engine().erases - e0.erases, f.cols());
    std::vector<u8> data(f.data()), out(f.data(), 0);
    fill_pattern(data.data(), data.size(), 7);
    ASSERT_EQ(f.write_noewt(eb_at, data.data(), data.size(), f.stripe()).rc, 0);

    // Through the to-be-bad step: the table commits only a pending reason.
    ASSERT_EQ(ndm_block_mark_bad(f.zone(), eb_at, f.eb(), 1u << bad, 1), 0);
    const u64 stripes = 4;
    e0 = engine();
    io_result r = f.read(eb_at, out.data(), stripes * f.stripe(), f.stripe(), NIO_F_SKIP_BB);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(engine().nand_reads - e0.nand_reads, stripes * (f.cols() - 2));
    for (u64 s = 0; s < stripes; s++)
        for (u32 c = 0; c < f.cols(); c++) {
            if (c / 2 == bad / 2) continue;
            const u64 o = s * f.stripe() + c * f.page();
            EXPECT_EQ(first_diff(out.data() + o, data.data() + o, f.page()), -1)
                << "stripe " << s << " column " << c;
        }

    e0 = engine();
    EXPECT_EQ(f.erase(eb_at, NIO_F_SKIP_BB).rc, 0);
    EXPECT_EQ(engine().erases - e0.erases, f.cols() - 1u);

    // Erased: the columns read are all erased, and those left out do not
    // make the unit partly erased.
    r = f.read(eb_at, out.data(), f.stripe(), f.stripe(), NIO_F_SKIP_BB);
    EXPECT_EQ(r.rc, -ENODATA);
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].blk(), (u32)BLK_ERASEDB);
}

// Bits 8-15 of every NAND read, program and erase carry the drive's current
// read, write and erase credit; credits reset to 0 show as 0.
TEST_F(data_path, credits_ride_in_the_nand_commands)
{
    data_ftl &f = *ftl_;
    dev_instance *dev = drive_->dev;
    const u64 at = f.wb_off(0, EB_CREDITS, 0);
    f.keep_commands(true);
    // The NAND commands (opcode word 0x8400) of the last chain and their
    // credit byte: every one must equal `want`.
    auto credits_are = [&](u32 want) {
        superbuf *sb = f.last_chain();
        if (!sb) return ::testing::AssertionFailure() << "no chain";
        int n = 0;
        for (u32 g = 0; g < 3; g++)
            for (u32 i = 0; i < sb->hdr.cmd_cnt[g]; i++) {
                const sb_cmd &c = sb->cmds[sbe_group_first[g] + i];
                if ((c.q1 >> 48 & ~0x200u) != 0x8400) continue;
                n++;
                if ((c.q1 >> 8 & 0xFF) != want)
                    return ::testing::AssertionFailure()
                           << "slot " << sbe_group_first[g] + i << " credit " << (c.q1 >> 8 & 0xFF)
                           << ", want " << want;
            }
        if (!n) return ::testing::AssertionFailure() << "no NAND command";
        return ::testing::AssertionSuccess();
    };
    std::vector<u8> data(f.data()), out(f.stripe());
    fill_pattern(data.data(), data.size(), 3);
    auto round = [&](u64 eb_at, u64 wb_at) {
        SCOPED_TRACE(std::to_string(dev->rd_credit) + "/" + std::to_string(dev->wr_credit) + "/" +
                     std::to_string(dev->er_credit));
        ASSERT_EQ(f.erase(eb_at).rc, 0);
        EXPECT_TRUE(credits_are(dev->er_credit));
        ASSERT_EQ(f.write_noewt(wb_at, data.data(), data.size(), f.stripe()).rc, 0);
        EXPECT_TRUE(credits_are(dev->wr_credit));
        ASSERT_EQ(f.read(wb_at, out.data(), f.stripe(), f.stripe()).rc, 0);
        EXPECT_TRUE(credits_are(dev->rd_credit));
    };
    ASSERT_NE(dev->rd_credit | dev->wr_credit | dev->er_credit, 0u);
    round(at, at);
    dpt_op_credit_set_reset(dev, 0);
    EXPECT_EQ(dev->rd_credit | dev->wr_credit | dev->er_credit, 0u);
    round(f.wb_off(0, EB_CREDITS + 1, 0), f.wb_off(0, EB_CREDITS + 1, 0));
    dpt_op_credit_set_reset(dev, 1);
    EXPECT_NE(dev->rd_credit | dev->wr_credit | dev->er_credit, 0u);
    f.drop_last();
}

// A NAND failure on one column comes back as the unit status the
// operation's table gives, on the units that column holds; the rest reads
// back.
TEST_F(data_path, nand_failures_give_the_unit_statuses)
{
    data_ftl &f = *ftl_;
    const struct {
        const char *what;
        bool dw;          // written by delayed write (else non-EWT)
        ncxcard::nand_op op;
        ncxcard::nand_result fault;
        int write_rc;     // of the write (the commit for DW)
        u32 write_st;
        int read_rc;      // of a read of the failed column's stripe
        u32 read_st;      // of each unit
        u32 col_st;       // of the failed column in each unit
        bool data_ok;     // the failed column's data reads back too
    } cases[] = {
        {"non-EWT program failed", false, ncxcard::nand_op::program,
         ncxcard::nand_result::program_failed, -ETIMEDOUT, BLK_BB, -EIO, BLK_STATUS_UE, BLK_STATUS_UE, false},
        {"DW program failed", true, ncxcard::nand_op::program,
         ncxcard::nand_result::program_failed, -EIO, BLK_EWT_WRITE_FAIL, -EIO, BLK_STATUS_UE,
         BLK_STATUS_UE, false},
        {"read uncorrectable", false, ncxcard::nand_op::read, ncxcard::nand_result::uncorrectable,
         0, BLK_SUCCESS, -EIO, BLK_STATUS_UE, BLK_STATUS_UE, false},
        {"read corrected", false, ncxcard::nand_op::read, ncxcard::nand_result::corrected, 0,
         BLK_SUCCESS, 0, BLK_CE, BLK_CE, true},
        {"read of an erased page", false, ncxcard::nand_op::read, ncxcard::nand_result::erased, 0,
         BLK_SUCCESS, -EIO, BLK_PART_ERASEDB, BLK_ERASEDB, false},
    };
    u32 k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 du = 2 + k % (f.dus() - 2), col = (5 + k) % f.cols();
        const u64 at = f.wb_off(du, EB_FAULTS + k, 0);
        k++;
        ASSERT_EQ(f.erase(at).rc, 0);
        ncxcard::nand_fault nf;
        nf.op = c.op;
        nf.result = c.fault;
        nf.die = drive_->die_of(du, col);
        ASSERT_GE(nf.die, 0);
        const int id = drive_->nand->add_fault(nf);

        std::vector<u8> img(f.wb());
        io_result w;
        if (c.dw) {
            std::vector<u8> halves(f.wb() / 2);
            fill_pattern(halves.data(), halves.size(), 50 + k);
            w = f.dw_block(at, halves.data());
            img = f.dw_image(halves.data());
        } else {
            fill_pattern(img.data(), f.data(), 50 + k);
            w = f.write_noewt(at, img.data(), f.data(), f.stripe());
        }
        EXPECT_EQ(w.rc, c.write_rc);
        EXPECT_EQ(w.worst, c.write_st);

        // Every stripe of the data holds a page of the failed column.
        const u64 stripes = f.data() / f.stripe();
        std::vector<u8> out(f.data(), 0);
        io_result r = f.read(at, out.data(), f.data(), f.stripe());
        drive_->nand->clear_fault(id);
        EXPECT_EQ(r.rc, c.read_rc);
        ASSERT_EQ(r.units.size(), stripes);
        for (u64 s = 0; s < stripes; s++) {
            SCOPED_TRACE("stripe " + std::to_string(s));
            EXPECT_EQ(r.units[s].blk(), c.read_st);
            EXPECT_EQ(r.units[s].col[col], c.col_st);
            for (u32 cc = 0; cc < f.cols(); cc++) {
                if (cc == col && !c.data_ok) continue;
                const u64 o = s * f.stripe() + cc * f.page();
                EXPECT_EQ(first_diff(out.data() + o, img.data() + o, f.page()), -1)
                    << "column " << cc;
            }
        }
    }
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// The drive's statistics count what went through it: descriptors called
// back, superbuffer objects and DUs submitted with the largest of each, the
// delayed writes, and reads the write-back cache served.
class drive_stats : public drive_suite
{
  protected:
    u64 v(int k) { return mp_ctr_grp_get_val(drive_->dev->ctrs, k); }
};

TEST_F(drive_stats, counters_follow_the_data_path)
{
    ASSERT_TRUE(drive_);
    data_ftl f(drive_->zone);
    f.set_euc_type(0xB0); // the data context: its writes stay cached until stable
    const u64 at = f.wb_off(0, EB_STATS, 0);
    const u64 submitted = v(DS_NIO_SUBMIT), called = v(DS_NIO_CALLBACK),
              objs = v(DS_SBOBJ_SUBMITTED), dus = v(DS_DU_SUBMITTED),
              cached = v(DS_CACHED_WB_READS);
    const u64 dw = __atomic_load_n(&ndm_total_dw_writes, __ATOMIC_RELAXED);
    ASSERT_EQ(f.erase(at).rc, 0);
    std::vector<u8> halves(f.wb() / 2), out(f.wb());
    fill_pattern(halves.data(), halves.size(), 6);
    ASSERT_EQ(f.dw_block(at, halves.data()).rc, 0);
    ASSERT_EQ(f.read(at, out.data(), f.stripe(), f.stripe()).rc, 0);
    // Every descriptor submitted (erase, start, writes, commit, read) came back.
    EXPECT_GE(v(DS_NIO_SUBMIT), submitted + 4);
    EXPECT_EQ(v(DS_NIO_CALLBACK) - called, v(DS_NIO_SUBMIT) - submitted);
    EXPECT_GT(v(DS_SBOBJ_SUBMITTED), objs);
    EXPECT_GT(v(DS_DU_SUBMITTED), dus);
    EXPECT_GT(__atomic_load_n(&ndm_total_dw_writes, __ATOMIC_RELAXED), dw);
    EXPECT_GE(READ_ONCE(ndm_max_du), 1);
    EXPECT_GE(READ_ONCE(ndm_max_sbobj), 1);
    EXPECT_EQ(v(DS_CACHED_WB_READS), cached + 1);
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// Requests the generators cannot build as asked are refused before anything
// reaches the card, and their bounce buffers go back to the pool; a read of
// several passes keeps its bounce buffer, and a pass that cannot be built
// ends its nio with the error.
enum : u32 { EB_REFUSED = 20, EB_PASSES = 21 };

u32 free_bounce_buffers(port_card *card)
{
    u32 n = 0;
    for (u32 b = 0; b < no_of_mem_pool; b++)
        n += test_bit(b, card->hal.pool_bitmap);
    return n;
}

// A unit running past its write block would go on at the block's first
// stripe: a read would return the wrong bytes as good ones, a write would
// program them. A read starting inside a page would get the page's start.
TEST_F(data_path, units_past_a_write_block_or_inside_a_page_are_refused)
{
    data_ftl &f = *ftl_;
    const u32 du = 3;
    const u64 w0 = f.wb_off(du, EB_REFUSED, 0), w1 = f.wb_off(du, EB_REFUSED, 1);
    const u64 w2 = f.wb_off(du, EB_REFUSED, 2);
    ASSERT_EQ(f.erase(w0).rc, 0);
    std::vector<u8> h0(f.wb() / 2), h1(f.wb() / 2);
    fill_pattern(h0.data(), h0.size(), 41);
    fill_pattern(h1.data(), h1.size(), 42);
    ASSERT_EQ(f.dw_block(w0, h0.data()).rc, 0);
    ASSERT_EQ(f.dw_block(w1, h1.data()).rc, 0);
    const std::vector<u8> img0 = f.dw_image(h0.data()), img1 = f.dw_image(h1.data());
    const u64 s = f.stripe(), cross = w1 - s;
    const u32 free0 = free_bounce_buffers(drive_->dev->card);

    std::vector<u8> out(2 * s, 0);
    EXPECT_EQ(f.read(cross, out.data(), 2 * s, 2 * s).rc, -EINVAL);
    EXPECT_EQ(f.read(w0 + f.page() + 256, out.data(), 256, 256).rc, -EINVAL);
    std::vector<u8> data(2 * s, 0x6B);
    EXPECT_EQ(f.write_noewt(w2 + f.wb() - s, data.data(), 2 * s, 2 * s).rc, -EINVAL);
    EXPECT_EQ(free_bounce_buffers(drive_->dev->card), free0);

    // A unit per block reads what each holds; the block after stays erased.
    ASSERT_EQ(f.read(cross, out.data(), 2 * s, s).rc, 0);
    EXPECT_EQ(first_diff(out.data(), img0.data() + f.wb() - s, s), -1);
    EXPECT_EQ(first_diff(out.data() + s, img1.data(), s), -1);
    EXPECT_EQ(f.read(w2, out.data(), s, s).rc, -ENODATA);
}

// Refused at the first pass (a unit larger than a pass): each refusal gives
// its bounce buffer back.
TEST_F(data_path, refused_submissions_give_their_bounce_buffers_back)
{
    data_ftl &f = *ftl_;
    const u64 at = f.wb_off(4, EB_REFUSED, 0);
    const u64 len = f.data() + f.stripe();
    ASSERT_LE(len, f.wb());
    std::vector<u8> out(len);
    const u32 free0 = free_bounce_buffers(drive_->dev->card);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(f.read(at, out.data(), len, len).rc, -EINVAL) << i;
    EXPECT_EQ(free_bounce_buffers(drive_->dev->card), free0);
}

// A read of two passes: the second reuses the first's bounce buffer, so a
// pool with none to spare by then does not fail it (the fault point stands
// for the buffer another thread took in between).
TEST_F(data_path, second_pass_reuses_the_bounce_buffer)
{
    data_ftl &f = *ftl_;
    const u64 at = f.wb_off(5, EB_PASSES, 0);
    ASSERT_EQ(f.erase(at).rc, 0);
    std::vector<u8> halves(f.wb() / 2), out(f.wb(), 0);
    fill_pattern(halves.data(), halves.size(), 43);
    ASSERT_EQ(f.dw_block(at, halves.data()).rc, 0);
    const u32 free0 = free_bounce_buffers(drive_->dev->card);
    plat::fault_arm("nio_bounce", 1, 1);
    const io_result r = f.read(at, out.data(), f.wb(), f.stripe());
    plat::fault_clear("nio_bounce");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(first_diff(out.data(), f.dw_image(halves.data()).data(), f.wb()), -1);
    EXPECT_EQ(free_bounce_buffers(drive_->dev->card), free0);
}

// The second pass cannot be built (its unit asks for the caller's DMA
// buffer, which the nio lacks): the nio completes with -EINVAL, the first
// pass's unit with its data and status, the second's marked invalid.
TEST_F(data_path, a_pass_that_cannot_be_built_ends_the_nio_with_its_error)
{
    data_ftl &f = *ftl_;
    const u64 at = f.wb_off(6, EB_PASSES, 0);
    ASSERT_EQ(f.erase(at).rc, 0);
    std::vector<u8> data(f.data()), out(f.data(), 0);
    fill_pattern(data.data(), data.size(), 44);
    ASSERT_EQ(f.write_noewt(at, data.data(), data.size(), f.stripe()).rc, 0);
    const u32 free0 = free_bounce_buffers(drive_->dev->card);
    iorp rp{};
    rp.op = NIO_READ;
    rp.num_iounits = 2;
    rp.num_bufs = 1;
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(f.zone(), &rp, &io), 0);
    io->iodescs[0] = {reinterpret_cast<u64>(out.data()), f.data()};
    io->iounits[0].offset = at;
    io->iounits[0].len = f.data();
    io->iounits[0].iodesc = &io->iodescs[0];
    io->iounits[1].offset = f.wb_off(6, EB_PASSES, 1);
    io->iounits[1].len = f.stripe();
    io->iounits[1].flags = IOU_F_CALLER_DMA;
    EXPECT_EQ(ndm_submit_io(io, nullptr), -EINVAL);
    EXPECT_EQ(io->iounits[0].status[0] & IOU_ST_MASK, (u32)BLK_SUCCESS);
    EXPECT_EQ(io->iounits[1].status[0] & IOU_ST_MASK, (u32)BLK_INVALID);
    EXPECT_EQ(first_diff(out.data(), data.data(), f.data()), -1);
    EXPECT_EQ(io->sb, nullptr);
    ndm_put_early_io(io);
    EXPECT_EQ(free_bounce_buffers(drive_->dev->card), free0);
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// Delayed writes kept in flight far ahead of slow programs, as an FTL's
// write contexts keep them: each commit's early report frees its write
// SRAM long before its program ends, so one DU's cached copies pile up
// until their stabilizer pages complete. The writes that find the cache
// full wait at the head of their write group and go as the programs end;
// nothing stops the host and every block reads back.
enum : u32 { EB_DEEP = 22 };

TEST_F(data_path, writes_far_ahead_of_slow_programs_wait_for_the_cache)
{
    data_ftl &f = *ftl_;
    const u32 du = 2;
    const u64 at = f.wb_off(du, EB_DEEP, 0);
    ASSERT_EQ(f.erase(at).rc, 0);
    for (u32 c = 0; c < f.cols(); c++) {
        ncxcard::nand_fault slow;
        slow.op = ncxcard::nand_op::program;
        slow.result = ncxcard::nand_result::ok;
        slow.die = drive_->die_of(du, c);
        slow.latency_ns = 50'000'000;
        ASSERT_GE(drive_->nand->add_fault(slow), 0);
    }
    f.set_euc_type(0xB0);
    const u32 wbs = NDM_WBC_OBJS + 2;
    std::vector<std::vector<u8>> halves(wbs, std::vector<u8>(f.wb() / 2));
    f.queue(true);
    // One data nio per write block: each holds a bounce buffer until the
    // block's start has gone.
    for (u32 w = 0; w < wbs; w++) {
        const u64 wb = f.wb_off(du, EB_DEEP, w);
        fill_pattern(halves[w].data(), halves[w].size(), 100 + w);
        ASSERT_EQ(f.dw_start(wb).rc, 0) << w;
        ASSERT_EQ(f.dw_write(wb, halves[w].data(), f.wb()).rc, 0) << w;
        ASSERT_EQ(f.dw_commit(wb).rc, 0) << w;
    }
    EXPECT_EQ(f.wait_queued(), 0);
    f.queue(false);
    drive_->nand->clear_faults();
    std::vector<u8> out(f.wb());
    for (u32 w = 0; w < wbs; w++) {
        ASSERT_EQ(f.read(f.wb_off(du, EB_DEEP, w), out.data(), f.wb(), f.stripe()).rc, 0) << w;
        EXPECT_EQ(first_diff(out.data(), f.dw_image(halves[w].data()).data(), f.wb()), -1) << w;
    }
    EXPECT_EQ(f.erase(at).rc, 0);
}

// The last write block of an erase block stabilises itself, so its commit
// releases its own copy. When that program fails, the commit's owner is
// called back with the copy still in the cache (it writes the block again
// from there), and every object comes back once the owner is done.
enum : u32 { EB_LAST = 23 };

struct kept_probe {
    zone_desc *zone;
    u64 off;
    std::vector<u8> seen;
    u32 served = 0;
    int result = 0;
};

void probe_copy(nio *, int result, void *arg)
{
    auto *k = static_cast<kept_probe *>(arg);
    k->result = result;
    flash_addr fa;
    ndm_decompose(k->zone, k->off, &fa);
    k->served = wbcache_lookup_copy(k->zone, &k->zone->scbs[fa.du], &fa, k->off,
                                    (u32)k->seen.size(), k->seen.data(), 0xB0, 0);
}

TEST_F(data_path, failed_last_write_block_keeps_its_copy_until_the_owner_is_called_back)
{
    data_ftl &f = *ftl_;
    zone_desc *zone = drive_->zone;
    const u32 du = 3, last = wbc_last_wb(zone);
    ASSERT_EQ(f.erase(f.wb_off(du, EB_LAST, 0)).rc, 0);
    f.set_euc_type(0xB0);
    std::vector<u8> halves(f.wb() / 2);
    for (u32 w = 0; w < last; w++) {
        fill_pattern(halves.data(), halves.size(), 300 + w);
        ASSERT_EQ(f.dw_block(f.wb_off(du, EB_LAST, w), halves.data()).rc, 0) << w;
    }
    // Every page before it is programmed: only the last one meets the fault.
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::program;
    nf.result = ncxcard::nand_result::program_failed;
    nf.die = drive_->die_of(du, 0);
    nf.first_block = nf.last_block = ndm_du_block(zone, du, (u64)EB_LAST * f.eb());
    ASSERT_GE(drive_->nand->add_fault(nf), 0);
    const u64 at = f.wb_off(du, EB_LAST, last);
    fill_pattern(halves.data(), halves.size(), 300 + last);
    ASSERT_EQ(f.dw_start(at).rc, 0);
    ASSERT_EQ(f.dw_write(at, halves.data(), f.wb()).rc, 0);
    kept_probe k{zone, at, std::vector<u8>(f.wb(), 0xEE)};
    f.done_hook = probe_copy;
    f.done_hook_arg = &k;
    f.no_wait(true);
    ASSERT_EQ(f.dw_commit(at).rc, 0);
    ASSERT_TRUE(eventually([&] { return f.pending()->completed(); }));
    f.drop_pending();
    f.no_wait(false);
    f.done_hook = nullptr;
    EXPECT_NE(k.result, 0);
    EXPECT_EQ(k.served, f.wb());
    EXPECT_EQ(first_diff(k.seen.data(), f.dw_image(halves.data()).data(), f.wb()), -1);
    const u64 all = (1ull << NDM_WBC_OBJS) - 1;
    auto free_bmap = [&](u32 p) {
        wbcache_group *g = &zone->scbs[du].wbc[0][p];
        spin_lock(&g->lock);
        const u64 m = g->free_bmap;
        spin_unlock(&g->lock);
        return m;
    };
    EXPECT_TRUE(eventually([&] { return free_bmap(0) == all && free_bmap(1) == all; }));
    drive_->nand->clear_faults();
    EXPECT_EQ(f.erase(f.wb_off(du, EB_LAST, 0)).rc, 0);
}

} // namespace
} // namespace ncx_test

