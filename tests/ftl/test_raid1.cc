// The FTL's mirrored metadata flash table over nio on a drive of the model
// card: copies round trip, masked and failed columns lose only their copy,
// erased blocks answer as such, bad ones read as zeros, erases (synchronous
// and not) and the bad-block unit; then the mirroring interface itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "btu_super.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "ftl_raid1.h"
#include "ftl_standin.h"
#include "ndm_api.h"
#include "plat/module.h"
#include "plat/wait.h"

namespace ncx_test
{
namespace
{

// Erase blocks of the suite's zone, one per case, so that cases never meet
// (the bad-block marks of one stay for the suite).
struct at {
    u32 du, eb;
};
constexpr at EB_ROUND_TRIP{0, 1}, EB_MASKED{0, 2}, EB_FAULT{1, 1}, EB_ERASED{1, 2}, EB_BAD{1, 3},
    EB_MARK{2, 1}, EB_ASYNC{2, 2}, EB_BAD_COL{2, 3}, EB_READ_FAULT{3, 1}, EB_SEGH{3, 2},
    EB_FIXUP{3, 3}, EB_WIDE{4, 1}, EB_ERASE_FAULT{4, 2}, EB_PLACE{5, 1}, EB_SLICE_FAIL{5, 2},
    EB_GONE{5, 3}, EB_UNITS{6, 1}, EB_REBUILD{6, 2};

class ftl_raid1 : public sch_api_shared
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(4); }

    void SetUp() override
    {
        sch_api_shared::SetUp();
        mod_ = plat::module_find("ncxv3");
        ASSERT_NE(mod_, nullptr);
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        ASSERT_GE(zone_->num_dus, 5u);
        fi_ = std::make_unique<ftl_instance>();
        plat::module_scope s(mod_);
        ASSERT_EQ(ndm_get_zone_params(zone_, &zp_), 0);
        ASSERT_EQ(ftl_fill_from_zone(fi_.get(), nullptr, zone_->dev->feature, zone_, &zp_), 0);
        ASSERT_EQ(ftl_flash_attach(fi_.get()), 0);
        io_ = fi_->flash;
        ASSERT_NE(io_, nullptr);
        copies_ = zone_->ncols / 2;
        unit_ = (zone_->du_wr_page - zone_->ecc_enable * zone_->du_rd_page) / copies_;
    }
    void TearDown() override
    {
        card_->nand()->clear_faults();
        plat::module_scope s(mod_);
        ftl_flash_detach(fi_.get());
    }

    u64 off(at a, u32 wb = 0) const
    {
        return (u64)a.du * zone_->du_bytes + (u64)a.eb * zone_->du_eb + (u64)wb * zone_->du_wr_page;
    }
    std::vector<u8> pattern(u8 seed) const
    {
        std::vector<u8> b(unit_);
        for (u32 i = 0; i < unit_; i++)
            b[i] = (u8)(seed + i * 7 + i / 251);
        return b;
    }
    int write(u64 o, const std::vector<u8> &b, u8 mask = 0, u32 opts = 0, u8 *err = nullptr)
    {
        plat::module_scope s(mod_);
        return io_->write(io_->ctx, o, b.data(), unit_, copies_, mask, opts, err);
    }
    int read(u64 o, std::vector<u8> *out, u32 opts = 0, u8 *err = nullptr)
    {
        plat::module_scope s(mod_);
        out->assign((size_t)unit_ * copies_, 0);
        return io_->read(io_->ctx, o, out->data(), unit_, copies_, opts, err);
    }
    int erase(u64 o, u8 *cols = nullptr)
    {
        plat::module_scope s(mod_);
        return io_->erase(io_->ctx, o, cols);
    }
    bool copy_is(const std::vector<u8> &all, u32 i, const std::vector<u8> &want) const
    {
        return memcmp(all.data() + (size_t)i * unit_, want.data(), unit_) == 0;
    }
    // The NAND die of a DU's column, for the model's fault injection.
    int die_of(u32 du, u32 col) const
    {
        const col_desc &cd = zone_->scbs[du].cols[col];
        const ncxcard::gen3_engine_layout l = ncxcard::gen3_engine_layout_for(
            card_->layout(), card_->nand()->geometry(), card_->ports());
        if (cd.slice >= l.slices.size()) return -1;
        return (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel, cd.subchannel, 0);
    }
    // An FTL instance of the zone as the format fills it (no superblock
    // loaded) with its word-line contexts, whose superblock region is the 16
    // erase blocks from zone block `first`, on the zone's mirrored table.
    ftl_instance *up_ftl(u32 first)
    {
        plat::module_scope s(mod_);
        if (ndm_get_zone_params(zone_, &zp_)) return nullptr;
        auto *fi = static_cast<ftl_instance *>(kzalloc(sizeof(ftl_instance), GFP_KERNEL));
        if (!fi) return nullptr;
        if (ftl_fill_from_zone(fi, nullptr, zone_->dev->feature, zone_, &zp_)) {
            kfree(fi);
            return nullptr;
        }
        fi->blk_size = 4096;
        fi->sec_size = 512;
        fi->seg_size = 2 * fi->eb_size;
        fi->feature_flags = FTL_FEAT_WLC;
        btu_super_derive(fi, nullptr);
        fi->sb_first = (u64)first * zone_->du_eb;
        fi->sb_last = (u64)(first + 15) * zone_->du_eb;
        if (wl_context_init(fi)) {
            kfree(fi);
            return nullptr;
        }
        if (ftl_flash_attach(fi)) {
            wl_context_fixup_targets_deinit(fi);
            wl_context_types_deinit(fi);
            kfree(fi);
            return nullptr;
        }
        return fi;
    }
    void down_ftl(ftl_instance *fi)
    {
        plat::module_scope s(mod_);
        ftl_flash_detach(fi);
        wl_context_fixup_targets_deinit(fi);
        wl_context_types_deinit(fi);
        kfree(fi);
    }

    size_t heap() const
    {
        for (const auto &m : plat::module_list())
            if (m.name == "ncxv3") return m.heap_used;
        return 0;
    }

    plat_module *mod_ = nullptr;
    ncxcard::gen3_card *card_ = nullptr;
    std::unique_ptr<ftl_instance> fi_;
    const sb_flash_ops *io_ = nullptr;
    u32 copies_ = 0, unit_ = 0;
    ndm_zone_params zp_{};
};

// Every copy reads back, back to back, with and without the segment-header
// tag (an erase block is written under one tag, in write-block order); the
// write block after them stays erased.
TEST_F(ftl_raid1, copies_round_trip)
{
    ASSERT_GE(copies_, 2u);
    for (const auto &[eb, opts] : {std::pair{EB_ROUND_TRIP, 0u}, {EB_SEGH, FTL_IO_SEGH}}) {
        SCOPED_TRACE("options " + std::to_string(opts));
        ASSERT_EQ(erase(off(eb)), 0);
        for (u32 wb = 0; wb < 2; wb++) {
            SCOPED_TRACE("write block " + std::to_string(wb));
            const std::vector<u8> b = pattern((u8)(1 + wb + opts));
            u8 err = 0xEE;
            ASSERT_EQ(write(off(eb, wb), b, 0, opts, &err), 0);
            EXPECT_EQ(err, 0);
            std::vector<u8> out;
            err = 0xEE;
            ASSERT_EQ(read(off(eb, wb), &out, opts | FTL_IO_VERSION, &err), 0);
            EXPECT_EQ(err, 0);
            for (u32 i = 0; i < copies_; i++)
                EXPECT_TRUE(copy_is(out, i, b)) << "copy " << i;
        }
        std::vector<u8> out;
        EXPECT_EQ(read(off(eb, 2), &out, opts), -ENODATA);
    }
}

// A masked column is left out with its partner: that copy reads back
// zeroed (erased, its columns in err_cols), every other copy intact.
TEST_F(ftl_raid1, masked_column_loses_only_its_copy)
{
    const u32 col = 3, lost = col / 2;
    ASSERT_LT(col, zone_->ncols);
    ASSERT_EQ(erase(off(EB_MASKED)), 0);
    const std::vector<u8> b = pattern(9);
    u8 err = 0xEE;
    ASSERT_EQ(write(off(EB_MASKED), b, 1u << col, 0, &err), 0);
    EXPECT_EQ(err, 0);
    std::vector<u8> out;
    ASSERT_EQ(read(off(EB_MASKED), &out, 0, &err), 0);
    EXPECT_EQ(err, 3u << (2 * lost));
    for (u32 i = 0; i < copies_; i++)
        EXPECT_EQ(copy_is(out, i, b), i != lost) << "copy " << i;
    EXPECT_EQ(std::count(out.begin() + (long)(lost * unit_),
                         out.begin() + (long)((lost + 1) * unit_), (u8)0),
              (long)unit_);

    // Every column masked: nothing to write on.
    EXPECT_EQ(write(off(EB_MASKED, 1), b, (u8)((1u << zone_->ncols) - 1)), -EINVAL);
}

// A program failure on one column fails the write with the scheduler's code
// for it and names the column; the copies on other columns read back.
TEST_F(ftl_raid1, program_fault_names_its_column)
{
    const u32 col = 5;
    ASSERT_EQ(erase(off(EB_FAULT)), 0);
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::program;
    nf.result = ncxcard::nand_result::program_failed;
    nf.die = die_of(EB_FAULT.du, col);
    ASSERT_GE(nf.die, 0);
    const int id = card_->nand()->add_fault(nf);
    const std::vector<u8> b = pattern(20);
    u8 err = 0;
    const int rc = write(off(EB_FAULT), b, 0, 0, &err);
    card_->nand()->clear_fault(id);
    // A failed non-EWT program is a bad block to the scheduler.
    EXPECT_EQ(rc, -ETIMEDOUT);
    EXPECT_TRUE(err & (1u << col)) << std::hex << (u32)err;
    EXPECT_FALSE(err & ~(3u << (col & ~1u))) << std::hex << (u32)err;
    std::vector<u8> out;
    ASSERT_EQ(read(off(EB_FAULT), &out, 0, &err), 0);
    EXPECT_TRUE(err & (1u << col));
    for (u32 i = 0; i < copies_; i++)
        if (i != col / 2) {
            EXPECT_TRUE(copy_is(out, i, b)) << "copy " << i;
        }
    // The failure left a to-be-bad reason: marking the block for every
    // column without the step commits exactly that column.
    plat::module_scope s(mod_);
    ASSERT_EQ(io_->mark_bad(io_->ctx, off(EB_FAULT), 0xFF, 0), 0);
    u8 cols = 0;
    ASSERT_EQ(io_->is_bad(io_->ctx, off(EB_FAULT), &cols), 1);
    EXPECT_EQ(cols, 1u << col);
}

// A read failure on one column: the read answers 0 (the caller checks the
// copies), the column is named and only its copy is lost.
TEST_F(ftl_raid1, read_fault_answers_zero_and_names_its_column)
{
    const u32 col = 2;
    ASSERT_EQ(erase(off(EB_READ_FAULT)), 0);
    const std::vector<u8> b = pattern(30);
    ASSERT_EQ(write(off(EB_READ_FAULT), b), 0);
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::uncorrectable;
    nf.die = die_of(EB_READ_FAULT.du, col);
    ASSERT_GE(nf.die, 0);
    const int id = card_->nand()->add_fault(nf);
    std::vector<u8> out;
    u8 err = 0;
    const int rc = read(off(EB_READ_FAULT), &out, 0, &err);
    card_->nand()->clear_fault(id);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, 1u << col);
    auto zeroed = [&](u32 i) {
        return std::count(out.begin() + (long)(i * unit_), out.begin() + (long)((i + 1) * unit_),
                          (u8)0) == (long)unit_;
    };
    for (u32 i = 0; i < copies_; i++)
        EXPECT_TRUE(i == col / 2 ? zeroed(i) : copy_is(out, i, b)) << "copy " << i;
    // Counted as the superblock's, or with the tag as the header area's.
    EXPECT_GE(fi_->err.sb_ue, 1u);
    EXPECT_EQ(fi_->err.segh_ue, 0u);
    const u32 sb_ue = fi_->err.sb_ue;
    const int id2 = card_->nand()->add_fault(nf);
    ASSERT_EQ(read(off(EB_READ_FAULT), &out, FTL_IO_SEGH, &err), 0);
    card_->nand()->clear_fault(id2);
    EXPECT_GE(fi_->err.segh_ue, 1u);
    EXPECT_EQ(fi_->err.sb_ue, sb_ue);

    // The slice under rebuild is not trusted either, errors or not; only
    // while the rebuild runs.
    const u32 slice = 7;
    fi_->failing_slice[EB_READ_FAULT.du] = slice;
    for (const u32 state : {0u, FTL_ST_REBUILD}) {
        SCOPED_TRACE(state);
        fi_->state = state;
        ASSERT_EQ(read(off(EB_READ_FAULT), &out, 0, &err), 0);
        EXPECT_EQ(err, 0);
        for (u32 i = 0; i < copies_; i++)
            EXPECT_TRUE(state && i == slice / 2 ? zeroed(i) : copy_is(out, i, b)) << "copy " << i;
    }
    fi_->state = 0;
}

// Erased reads -ENODATA, before a write and again after an erase.
TEST_F(ftl_raid1, erased_block_reads_no_data)
{
    std::vector<u8> out;
    ASSERT_EQ(erase(off(EB_ERASED)), 0);
    EXPECT_EQ(read(off(EB_ERASED), &out), -ENODATA);
    ASSERT_EQ(write(off(EB_ERASED), pattern(40)), 0);
    ASSERT_EQ(read(off(EB_ERASED), &out), 0);
    ASSERT_EQ(erase(off(EB_ERASED)), 0);
    u8 err = 0;
    EXPECT_EQ(read(off(EB_ERASED), &out, 0, &err), -ENODATA);
    EXPECT_EQ(err, (u8)((1u << zone_->ncols) - 1));
}

// A block bad on every column: the write and the erase answer -ETIMEDOUT
// without touching it; a read answers 0 with every copy zeroed.
TEST_F(ftl_raid1, bad_block_is_not_touched)
{
    plat::module_scope s(mod_);
    ASSERT_EQ(erase(off(EB_BAD)), 0);
    ASSERT_EQ(io_->mark_bad(io_->ctx, off(EB_BAD), 0xFF, 1), 0);
    u8 err = 0;
    EXPECT_EQ(write(off(EB_BAD), pattern(50), 0, 0, &err), -ETIMEDOUT);
    EXPECT_EQ(err, (u8)((1u << zone_->ncols) - 1));
    std::vector<u8> out;
    EXPECT_EQ(read(off(EB_BAD), &out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), (u8)0), (long)out.size());
    EXPECT_EQ(erase(off(EB_BAD)), -ETIMEDOUT);
}

// One bad column: writes leave its pair out. A plain read does not read the
// block at all (every copy zeroed); with the version flag it is read with
// the pair skipped (no error reported for it: nothing was read there), its
// copy zeroed and the others whole.
TEST_F(ftl_raid1, bad_column_is_left_out)
{
    const u32 col = 6;
    ASSERT_EQ(erase(off(EB_BAD_COL)), 0);
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(io_->mark_bad(io_->ctx, off(EB_BAD_COL), (u8)(1u << col), 1), 0);
    }
    const std::vector<u8> b = pattern(60);
    u8 err = 0;
    EXPECT_EQ(write(off(EB_BAD_COL), b, 0, 0, &err), 0);
    EXPECT_EQ(err, 1u << col);
    std::vector<u8> out;
    ASSERT_EQ(read(off(EB_BAD_COL), &out, 0, &err), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), (u8)0), (long)out.size());
    ASSERT_EQ(read(off(EB_BAD_COL), &out, FTL_IO_VERSION, &err), 0);
    EXPECT_EQ(err, 0u);
    for (u32 i = 0; i < copies_; i++)
        EXPECT_EQ(copy_is(out, i, b), i != col / 2) << "copy " << i;
    EXPECT_EQ(std::count(out.begin() + (long)(col / 2 * unit_),
                         out.begin() + (long)((col / 2 + 1) * unit_), (u8)0),
              (long)unit_);
}

// An erase failing on one column fails the erase and names that column
// alone; a write leaving it out puts every other copy on flash.
TEST_F(ftl_raid1, erase_fault_names_its_column)
{
    const u32 col = 3;
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::erase;
    nf.result = ncxcard::nand_result::erase_failed;
    nf.die = die_of(EB_ERASE_FAULT.du, col);
    ASSERT_GE(nf.die, 0);
    const int id = card_->nand()->add_fault(nf);
    u8 cols = 0;
    const int rc = erase(off(EB_ERASE_FAULT), &cols);
    card_->nand()->clear_fault(id);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(cols, 1u << col);
    const std::vector<u8> b = pattern(70);
    u8 err = 0;
    EXPECT_EQ(write(off(EB_ERASE_FAULT), b, (u8)(1u << col), 0, &err), 0);
    std::vector<u8> out;
    ASSERT_EQ(read(off(EB_ERASE_FAULT), &out, 0, &err), 0);
    for (u32 i = 0; i < copies_; i++)
        if (i != col / 2) {
            EXPECT_TRUE(copy_is(out, i, b)) << "copy " << i;
        }
    ASSERT_EQ(erase(off(EB_ERASE_FAULT), &cols), 0);
    EXPECT_EQ(cols, 0u);
}

// Marks reach the bad-block unit through the to-be-bad step; without it a
// mark only commits what the scheduler noted, so a good block stays good.
// Neither is a factory mark.
TEST_F(ftl_raid1, mark_bad_round_trips_through_the_bad_block_unit)
{
    plat::module_scope s(mod_);
    const u64 o = off(EB_MARK);
    u8 cols = 0xEE;
    ASSERT_EQ(io_->is_bad(io_->ctx, o, &cols), 0);
    EXPECT_EQ(cols, 0);
    ASSERT_EQ(io_->mark_bad(io_->ctx, o, 0x30, 0), 0);
    ASSERT_EQ(io_->is_bad(io_->ctx, o, &cols), 0);
    ASSERT_EQ(io_->mark_bad(io_->ctx, o, 0x21, 1), 0);
    ASSERT_EQ(io_->is_bad(io_->ctx, o, &cols), 1);
    EXPECT_EQ(cols, 0x21);
    EXPECT_EQ(io_->static_cols(io_->ctx, o), 0);
    // The next erase block is untouched.
    ASSERT_EQ(io_->is_bad(io_->ctx, o + zone_->du_eb, &cols), 0);
}

// The asynchronous erase calls `done` once with the result; what was
// written is gone.
TEST_F(ftl_raid1, erase_async_calls_done_once)
{
    ASSERT_EQ(erase(off(EB_ASYNC)), 0);
    ASSERT_EQ(write(off(EB_ASYNC), pattern(70)), 0);
    struct waiter {
        wait_queue_head_t wq;
        int calls = 0, rc = 1;
    } w;
    init_waitqueue_head(&w.wq);
    auto done = [](void *arg, int rc) {
        auto *p = static_cast<waiter *>(arg);
        p->rc = rc;
        __atomic_add_fetch(&p->calls, 1, __ATOMIC_ACQ_REL);
        wake_up(&p->wq);
    };
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(io_->erase_async(io_->ctx, off(EB_ASYNC), done, &w), 0);
    }
    wait_event(w.wq, __atomic_load_n(&w.calls, __ATOMIC_ACQUIRE) > 0);
    // Detach waits for the erase to be wholly done.
    {
        plat::module_scope s(mod_);
        ftl_flash_detach(fi_.get());
        EXPECT_EQ(fi_->flash, nullptr);
        ASSERT_EQ(ftl_flash_attach(fi_.get()), 0);
        io_ = fi_->flash;
    }
    EXPECT_EQ(__atomic_load_n(&w.calls, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(w.rc, 0);
    std::vector<u8> out;
    EXPECT_EQ(read(off(EB_ASYNC), &out), -ENODATA);
}

// Fewer copies spread each over more column pairs: a failed column still
// loses only the copy on it. A skip mask cannot leave out a copy that spans
// more than one pair, so it is refused.
TEST_F(ftl_raid1, copies_over_several_pairs)
{
    const u32 data = zone_->du_wr_page - zone_->ecc_enable * zone_->du_rd_page;
    const u32 copies = copies_ / 2, unit = data / copies;
    ASSERT_GE(copies, 2u);
    ASSERT_EQ(erase(off(EB_WIDE)), 0);
    std::vector<u8> b(unit);
    for (u32 i = 0; i < unit; i++)
        b[i] = (u8)(i * 13 + i / 509);
    const u32 col = 5, lost = col / (zone_->ncols / copies);
    {
        plat::module_scope s(mod_);
        EXPECT_EQ(
            io_->write(io_->ctx, off(EB_WIDE, 1), b.data(), unit, copies, 1u << col, 0, nullptr),
            -EINVAL);
        ASSERT_EQ(io_->write(io_->ctx, off(EB_WIDE), b.data(), unit, copies, 0, 0, nullptr), 0);
    }
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::uncorrectable;
    nf.die = die_of(EB_WIDE.du, col);
    ASSERT_GE(nf.die, 0);
    const int id = card_->nand()->add_fault(nf);
    std::vector<u8> out((size_t)unit * copies);
    int rc;
    {
        plat::module_scope s(mod_);
        rc = io_->read(io_->ctx, off(EB_WIDE), out.data(), unit, copies, 0, nullptr);
    }
    card_->nand()->clear_fault(id);
    ASSERT_EQ(rc, 0);
    for (u32 i = 0; i < copies; i++)
        EXPECT_EQ(memcmp(out.data() + (size_t)i * unit, b.data(), unit) == 0, i != lost)
            << "copy " << i;
}

// Offsets that are not a block of the zone are refused, not sent to the
// card.
TEST_F(ftl_raid1, offsets_outside_the_zone_are_refused)
{
    const u64 end = (u64)zone_->num_dus * zone_->du_bytes;
    const std::vector<u8> b = pattern(90);
    std::vector<u8> out;
    for (u64 o : {end, end + zone_->du_eb, off(EB_ERASED) + 512}) {
        SCOPED_TRACE(o);
        EXPECT_EQ(write(o, b), -EINVAL);
        EXPECT_EQ(read(o, &out), -EINVAL);
    }
    EXPECT_EQ(erase(end), -EINVAL);
    plat::module_scope s(mod_);
    u8 cols = 0;
    EXPECT_EQ(io_->is_bad(io_->ctx, end, &cols), -EINVAL);
    EXPECT_EQ(io_->mark_bad(io_->ctx, end, 1, 1), -EINVAL);
}

// Attach and detach, and every operation between them, give back all they
// took; a second detach does nothing.
TEST_F(ftl_raid1, attach_detach_leak_nothing)
{
    ftl_instance other{};
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(ftl_fill_from_zone(&other, nullptr, zone_->dev->feature, zone_, &zp_), 0);
    }
    std::vector<u8> out;
    ASSERT_EQ(erase(off(EB_ERASED, 0)), 0);
    const size_t before = heap();
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(ftl_flash_attach(&other), 0);
        const sb_flash_ops *o = other.flash;
        out.assign((size_t)unit_ * copies_, 0);
        EXPECT_EQ(o->read(o->ctx, off(EB_ERASED, 0), out.data(), unit_, copies_, 0, nullptr),
                  -ENODATA);
        ftl_flash_detach(&other);
        EXPECT_EQ(other.flash, nullptr);
        EXPECT_EQ(other.flash_priv, nullptr);
        ftl_flash_detach(&other);
    }
    EXPECT_EQ(heap(), before);
    ftl_instance none{};
    EXPECT_EQ(ftl_flash_attach(&none), -EINVAL);
}

// The superblock's format write and start-up over the zone's table: every
// copy of the region is written and the newest read back; blocks erased
// since are skipped, and a region with nothing left fails to start.
TEST_F(ftl_raid1, superblock_region_formats_and_starts_on_the_card)
{
    const u32 first = 8 * 4; // DUs 8-11: blocks no other case uses
    ASSERT_GE((u64)zone_->num_dus * zone_->du_bytes, (u64)(first + 16) * zone_->du_eb);
    ftl_instance *fi = up_ftl(first);
    ASSERT_NE(fi, nullptr);
    ftl_superblock sb{};
    sb.magic = FTL_SB_MAGIC;
    sb.version = FTL_SB_VERSION;
    sb.seg_size = fi->seg_size;
    sb.wb_size = fi->wb_size;
    sb.eb_size = fi->eb_size;
    sb.rb_size = fi->rb_size;
    sb.blk_size = fi->blk_size;
    sb.sec_size = fi->sec_size;
    sb.device_size = fi->device_size;
    sb.lsize = fi->lsize;
    sb.gen_num = 0x5eed;
    sb.feature_flags = fi->feature_flags;
    sb.layout_type = fi->layout_type;
    const sb_flash_ops *io = fi->flash;
    {
        plat::module_scope s(mod_);
        sb_stats st{};
        EXPECT_EQ(btu_super_write_region(fi, io, &sb, &st), 0);
        EXPECT_EQ(st.write_errs + st.erase_errs, 0u);
        ASSERT_EQ(btu_super_start(fi, io), 0);
        ASSERT_NE(fi->superblock, nullptr);
        EXPECT_EQ(memcmp(fi->superblock, &sb, sizeof(sb)), 0);
        btu_super_stop(fi);

        for (u32 b = 0; b < 15; b++)
            ASSERT_EQ(io->erase(io->ctx, (u64)(first + b) * zone_->du_eb, nullptr), 0);
        ASSERT_EQ(btu_super_start(fi, io), 0);
        EXPECT_EQ(fi->superblock->create_time, sb.create_time);
        btu_super_stop(fi);

        ASSERT_EQ(io->erase(io->ctx, (u64)(first + 15) * zone_->du_eb, nullptr), 0);
        EXPECT_EQ(btu_super_start(fi, io), -ENODATA);
        EXPECT_EQ(fi->superblock, nullptr);
    }
    down_ftl(fi);
}

// The fix-up read completes the word line of a partly written erase block
// (the write blocks up to its stabiliser are padded) before it reads; a
// plain read leaves the block as it is.
TEST_F(ftl_raid1, fixup_read_pads_the_word_line)
{
    ftl_instance *fi = up_ftl(8 * 4);
    ASSERT_NE(fi, nullptr);
    const u64 o = off(EB_FIXUP);
    ASSERT_EQ(erase(o), 0);
    const std::vector<u8> b = pattern(80);
    ASSERT_EQ(write(o, b, 0, FTL_IO_SEGH), 0);
    std::vector<u8> out;
    ASSERT_EQ(read(o, &out, FTL_IO_SEGH), 0);
    EXPECT_EQ(read(o + zone_->du_wr_page, &out, FTL_IO_SEGH), -ENODATA);
    // Only after a dirty start with word-line caching.
    fi_->state = FTL_ST_UNCLEAN;
    fi_->feature_flags = FTL_FEAT_WLC;
    ASSERT_EQ(read(o, &out, FTL_IO_SEGH | FTL_IO_FIXUP), 0);
    fi_->state = 0;
    fi_->feature_flags = 0;
    for (u32 i = 0; i < copies_; i++)
        EXPECT_TRUE(copy_is(out, i, b)) << "copy " << i;
    EXPECT_NE(read(o + zone_->du_wr_page, &out, FTL_IO_SEGH), -ENODATA);
    down_ftl(fi);
}

// ---- The mirroring interface itself: configuration, placement, reads
// that zero what must not be trusted, completions.

// Slice counts and copies that cannot share rows evenly, more than four
// copies, and sizes that do not fill whole data shares are refused; the
// record of an accepted one says how a row is cut.
TEST_F(ftl_raid1, config_accepts_only_geometries_that_mirror)
{
    ftl_instance g{};
    g.slices = 16;
    g.rb_size = 16 * 4096;
    g.wb_size = 4 * g.rb_size;
    const u32 D = g.wb_size;
    const struct {
        u32 slices, unit, units, copies;
        int want;
    } cases[] = {
        {16, D / 4, 1, 4, 0},       {16, D / 2, 1, 2, 0},
        {16, D / 8, 2, 4, 0},       {16, D / 5, 1, 5, -EINVAL},
        {16, D / 4, 1, 3, -EINVAL}, {16, D / 8, 1, 4, -EINVAL}, // half a share
        {8, D / 2, 1, 16, -EINVAL}, {16, 3 * D / 8, 2, 4, -EINVAL},
    };
    plat::module_scope s(mod_);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.slices) + " slices " + std::to_string(c.copies) +
                     " copies of " + std::to_string(c.unit) + " x " + std::to_string(c.units));
        g.slices = c.slices;
        raid1_cfg *cfg = reinterpret_cast<raid1_cfg *>(1);
        ASSERT_EQ(raid1_config(&g, &cfg, c.unit, c.units, c.copies, nullptr, nullptr), c.want);
        if (c.want) {
            EXPECT_EQ(cfg, nullptr);
            continue;
        }
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->piece, g.rb_size / c.copies);
        EXPECT_EQ(cfg->total, c.unit * c.units * c.copies);
        raid1_free_config(cfg);
    }
}

class ftl_raid1_io : public ftl_raid1
{
  protected:
    void SetUp() override
    {
        ftl_raid1::SetUp();
        plat::module_scope s(mod_);
        ASSERT_EQ(raid1_config(fi_.get(), &cfg_, unit_, 1, copies_, read_cb, nullptr), 0);
        ASSERT_EQ(raid1_get_write_nio(&wio_, cfg_, fi_.get(), 0), 0);
        ASSERT_EQ(raid1_get_read_nio(&rio_, cfg_, fi_.get(), sizeof(this)), 0);
        init_waitqueue_head(&wq_);
    }
    void TearDown() override
    {
        {
            plat::module_scope s(mod_);
            raid1_put_read_nio(rio_);
            raid1_put_write_nio(wio_);
            raid1_free_config(cfg_);
        }
        ftl_raid1::TearDown();
    }
    static void read_cb(nio *, void *buf, u8 status, void *priv)
    {
        auto *t = *static_cast<ftl_raid1_io **>(priv);
        t->cb_buf_ = buf;
        t->cb_status_ = status;
        __atomic_add_fetch(&t->cb_calls_, 1, __ATOMIC_ACQ_REL);
        wake_up(&t->wq_);
    }
    int wr(u64 o, const std::vector<u8> &b, u16 skip, u8 *st)
    {
        plat::module_scope s(mod_);
        return raid1_write(cfg_, fi_.get(), wio_, o, b.data(), (u32)b.size(), 1, st, skip);
    }
    int rd(u64 o, int quiet, u8 *st, const u8 **buf)
    {
        plat::module_scope s(mod_);
        void *p = nullptr;
        const int rc = raid1_read(cfg_, fi_.get(), rio_, o, 0, 1, &p, st, 1, quiet, 0);
        *buf = static_cast<const u8 *>(p);
        return rc;
    }
    bool copy_at(const u8 *buf, u32 i, const std::vector<u8> &want) const
    {
        return memcmp(buf + (size_t)i * unit_, want.data(), unit_) == 0;
    }
    bool zero_at(const u8 *buf, u32 i) const
    {
        return std::all_of(buf + (size_t)i * unit_, buf + (size_t)(i + 1) * unit_,
                           [](u8 v) { return v == 0; });
    }
    int fault_on(at a, u32 col, ncxcard::nand_result r = ncxcard::nand_result::uncorrectable)
    {
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::read;
        nf.result = r;
        nf.die = die_of(a.du, col);
        return nf.die < 0 ? -1 : card_->nand()->add_fault(nf);
    }

    raid1_cfg *cfg_ = nullptr;
    nio *wio_ = nullptr, *rio_ = nullptr;
    wait_queue_head_t wq_;
    void *cb_buf_ = nullptr;
    u8 cb_status_ = 0xEE;
    int cb_calls_ = 0;
};

// Every row carries all copies of its piece, the descriptors pointing at
// the caller's bytes; with a skip mask each row carries one copy fewer, the
// unit is flagged and shorter by the pair left out, and reading back gives
// every copy but the one whose pair was left out (zeroed, not erased bytes).
TEST_F(ftl_raid1_io, write_places_every_copy_and_skip_leaves_one_out)
{
    ASSERT_EQ(copies_, zone_->ncols / 2); // a copy per column pair
    const u32 D = unit_ * copies_, rows = D / fi_->rb_size, piece = fi_->rb_size / copies_;
    ASSERT_EQ(erase(off(EB_PLACE)), 0);
    const std::vector<u8> b = pattern(101);
    u8 st = 0xEE;
    ASSERT_EQ(wr(off(EB_PLACE), b, 0, &st), 0);
    EXPECT_EQ(st, 0);
    const iounit &u = wio_->iounits[0];
    EXPECT_EQ(u.offset, off(EB_PLACE));
    EXPECT_EQ(u.len, D);
    EXPECT_EQ(u.flags, 0u);
    for (u32 k = 0; k < rows; k++)
        for (u32 c = 0; c < copies_; c++) {
            const iodesc &d = u.iodesc[k * copies_ + c];
            EXPECT_EQ(d.buf, reinterpret_cast<u64>(b.data() + (size_t)k * piece)) << k << " " << c;
            EXPECT_EQ(d.len, piece);
        }

    const u32 col = 3, lost = col / 2;
    ASSERT_EQ(wr(off(EB_PLACE, 1), b, 1u << col, &st), 0);
    EXPECT_EQ(u.flags, (u32)IOU_F_SKIP_SLICES);
    EXPECT_EQ(u.len, D - D / (fi_->slices / 2));
    EXPECT_EQ(u.skip_slice_mask[0], 3u << (2 * lost));
    EXPECT_EQ(u.iodesc[copies_ - 1].buf, reinterpret_cast<u64>(b.data() + piece)); // row 1
    const u8 *buf = nullptr;
    EXPECT_EQ(rd(off(EB_PLACE, 1), 1, &st, &buf), 0);
    EXPECT_NE(st, 0);
    for (u32 i = 0; i < copies_; i++)
        EXPECT_TRUE(i == lost ? zero_at(buf, i) : copy_at(buf, i, b)) << "copy " << i;

    // A wrong length is refused before anything is sent.
    EXPECT_EQ(wr(off(EB_PLACE, 2), std::vector<u8>(unit_ - 1), 0, &st), -EINVAL);
    EXPECT_EQ(rd(off(EB_PLACE, 2), 1, &st, &buf), -ENODATA);
    EXPECT_EQ(st, 0);
}

// A failed read on one slice: the read answers 0 with the status, the
// surviving copies intact and the failed one zeroed (a corrected one is
// kept), synchronously and through the completion; failures on two copies
// are beyond mirroring.
TEST_F(ftl_raid1_io, one_slice_failure_keeps_the_surviving_copies)
{
    ASSERT_GE(copies_, 3u);
    ASSERT_EQ(erase(off(EB_SLICE_FAIL)), 0);
    const std::vector<u8> b = pattern(111);
    u8 st = 0;
    ASSERT_EQ(wr(off(EB_SLICE_FAIL), b, 0, &st), 0);
    const u32 col = 2, lost = col / (zone_->ncols / copies_);
    const u8 *buf = nullptr;
    const struct {
        ncxcard::nand_result fault;
        u8 status;
        bool zeroed;
    } cases[] = {
        {ncxcard::nand_result::corrected, BLK_CE, false},
        {ncxcard::nand_result::uncorrectable, BLK_STATUS_UE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.status);
        const int id = fault_on(EB_SLICE_FAIL, col, c.fault);
        ASSERT_GE(id, 0);
        st = 0xEE;
        const int rc = rd(off(EB_SLICE_FAIL), 0, &st, &buf);
        card_->nand()->clear_fault(id);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(st, c.status);
        for (u32 i = 0; i < copies_; i++)
            EXPECT_TRUE(i == lost && c.zeroed ? zero_at(buf, i) : copy_at(buf, i, b))
                << "copy " << i;
        EXPECT_EQ(raid1_is_multi_slice_error(rio_), 0);
    }

    const int id = fault_on(EB_SLICE_FAIL, col);
    ASSERT_GE(id, 0);
    *static_cast<ftl_raid1_io **>(raid1_priv(rio_)) = this;
    {
        plat::module_scope s(mod_);
        void *p = reinterpret_cast<void *>(1);
        u8 ast = 0xEE;
        ASSERT_EQ(raid1_read(cfg_, fi_.get(), rio_, off(EB_SLICE_FAIL), 0, 0, &p, &ast, 1, 0, 0),
                  0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(ast, 0);
    }
    wait_event(wq_, __atomic_load_n(&cb_calls_, __ATOMIC_ACQUIRE) > 0);
    EXPECT_EQ(cb_status_, (u8)BLK_STATUS_UE);
    buf = static_cast<const u8 *>(cb_buf_);
    for (u32 i = 0; i < copies_; i++)
        EXPECT_TRUE(i == lost ? zero_at(buf, i) : copy_at(buf, i, b)) << "copy " << i;

    const u32 col2 = zone_->ncols - 1;
    const int id2 = fault_on(EB_SLICE_FAIL, col2);
    ASSERT_GE(id2, 0);
    EXPECT_EQ(rd(off(EB_SLICE_FAIL), 0, &st, &buf), 0);
    card_->nand()->clear_fault(id2);
    card_->nand()->clear_fault(id);
    EXPECT_EQ(raid1_is_multi_slice_error(rio_), 1);
    for (u32 i = 0; i < copies_; i++)
        EXPECT_TRUE(i == lost || i == copies_ - 1 ? zero_at(buf, i) : copy_at(buf, i, b))
            << "copy " << i;
}

// While slice f of the pool is rebuilt, a rebuild-aware read zeroes copy
// f / (S / copies) with no error reported; a read that is not
// rebuild-aware takes every copy as it is.
TEST_F(ftl_raid1_io, rebuild_aware_reads_drop_the_failing_slice)
{
    ASSERT_EQ(erase(off(EB_REBUILD)), 0);
    const std::vector<u8> b = pattern(141);
    u8 st = 0;
    ASSERT_EQ(wr(off(EB_REBUILD), b, 0, &st), 0);
    const u32 slice = 1, lost = slice / (fi_->slices / copies_);
    fi_->failing_slice[EB_REBUILD.du] = slice;
    fi_->state = FTL_ST_REBUILD;
    for (const int aware : {0, 1}) {
        SCOPED_TRACE(aware);
        void *p = nullptr;
        {
            plat::module_scope s(mod_);
            ASSERT_EQ(
                raid1_read(cfg_, fi_.get(), rio_, off(EB_REBUILD), 0, 1, &p, &st, aware, 0, 0), 0);
        }
        EXPECT_EQ(st, 0);
        const u8 *buf = static_cast<const u8 *>(p);
        for (u32 i = 0; i < copies_; i++)
            EXPECT_TRUE(aware && i == lost ? zero_at(buf, i) : copy_at(buf, i, b)) << "copy " << i;
    }
    fi_->state = 0;
    fi_->failing_slice[EB_REBUILD.du] = 255;
}

// Several units in one write: each unit reads back from its own rows (or,
// when the zone keeps parity read blocks, the whole write comes back), copy
// after copy.
TEST_F(ftl_raid1_io, units_read_back_from_their_rows)
{
    const u32 unit = unit_ / 2;
    raid1_cfg *cfg = nullptr;
    nio *w = nullptr, *r = nullptr;
    plat::module_scope s(mod_);
    ASSERT_EQ(raid1_config(fi_.get(), &cfg, unit, 2, copies_, nullptr, nullptr), 0);
    ASSERT_EQ(raid1_get_write_nio(&w, cfg, fi_.get(), 0), 0);
    ASSERT_EQ(raid1_get_read_nio(&r, cfg, fi_.get(), 0), 0);
    ASSERT_EQ(erase(off(EB_UNITS)), 0);
    const std::vector<u8> b = pattern(131); // both units
    u8 st = 0;
    ASSERT_EQ(raid1_write(cfg, fi_.get(), w, off(EB_UNITS), b.data(), unit_, 1, &st, 0), 0);
    const bool whole = fi_->wb_hdr_rbs != 0;
    for (u32 u = 0; u < 2; u++) {
        SCOPED_TRACE(u);
        void *p = nullptr;
        ASSERT_EQ(raid1_read(cfg, fi_.get(), r, off(EB_UNITS), u, 1, &p, &st, 1, 0, 0), 0);
        EXPECT_EQ(st, 0);
        const u32 region = whole ? unit_ : unit;
        const u8 *want = b.data() + (whole ? 0 : (size_t)u * unit);
        for (u32 c = 0; c < copies_; c++)
            EXPECT_EQ(memcmp(static_cast<u8 *>(p) + (size_t)c * region, want, region), 0)
                << "copy " << c;
    }
    raid1_put_read_nio(r);
    raid1_put_write_nio(w);
    raid1_free_config(cfg);
}

// A block the bad-block unit calls bad is not read: the whole bounce buffer
// comes back zero-filled with result and status 0 (an injected read fault
// would have shown otherwise), and asynchronously the completion has run
// before the call returns. A quiet read reads it, leaving the bad pair out
// and its copy zeroed.
TEST_F(ftl_raid1_io, bad_erase_block_is_not_read)
{
    ASSERT_EQ(erase(off(EB_GONE)), 0);
    const std::vector<u8> b = pattern(121);
    u8 st = 0;
    ASSERT_EQ(wr(off(EB_GONE), b, 0, &st), 0);
    const u32 col = 6;
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(io_->mark_bad(io_->ctx, off(EB_GONE), (u8)(1u << col), 1), 0);
    }
    const int id = fault_on(EB_GONE, 0);
    ASSERT_GE(id, 0);
    const auto *h = static_cast<const raid1_nio_header *>(rio_->priv);
    memset(h->bounce, 0x5A, (size_t)h->bounce_size);
    const u8 *buf = nullptr;
    st = 0xEE;
    EXPECT_EQ(rd(off(EB_GONE), 0, &st, &buf), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(buf, h->bounce);
    EXPECT_TRUE(std::all_of(h->bounce, h->bounce + h->bounce_size, [](u8 v) { return v == 0; }));

    *static_cast<ftl_raid1_io **>(raid1_priv(rio_)) = this;
    {
        plat::module_scope s(mod_);
        void *p = nullptr;
        ASSERT_EQ(raid1_read(cfg_, fi_.get(), rio_, off(EB_GONE), 0, 0, &p, &st, 1, 0, 0), 0);
        EXPECT_EQ(__atomic_load_n(&cb_calls_, __ATOMIC_ACQUIRE), 1);
    }
    EXPECT_EQ(cb_status_, 0);
    card_->nand()->clear_fault(id);

    memset(h->bounce, 0x5A, (size_t)h->bounce_size);
    ASSERT_EQ(rd(off(EB_GONE), 1, &st, &buf), 0);
    for (u32 i = 0; i < copies_; i++)
        EXPECT_TRUE(i == col / 2 ? zero_at(buf, i) : copy_at(buf, i, b)) << "copy " << i;
}

} // namespace
} // namespace ncx_test
