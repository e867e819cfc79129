// The FTL's basic bring-up and tear-down on a drive of the model card, cut
// to a few erase blocks per subchannel: every failure undoes what was done.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fmm_debug.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/module.h"
#include "plat/sched.h"
#include "api_fixture.h"
#include "plat/log.h"
#include "plat/seq_file.h"
#include "sch_qformat.h"

namespace ncx_test
{
namespace
{
std::string show(ncxcommon::proc_reg *r)
{
    std::vector<char> buf(1 << 20);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    for (u64 it = 0; it < (u64)(r->items > 0 ? r->items : 1); it++)
        EXPECT_EQ(r->seq_show(&m, r, &it), 0);
    return std::string(buf.data(), m.count);
}

size_t lines(const std::string &s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

// One drive for the suite (its bring-up is most of what a case costs); each
// case puts back the superblock location and the stand-ins' format.
class ftl_bringup : public sch_api_shared
{
  protected:
    static void SetUpTestSuite()
    {
        suite_eb_per_schan_ = 4;
        sch_api_shared::SetUpTestSuite();
        suite_eb_per_schan_ = 0;
    }

    void SetUp() override
    {
        ftl_standin_fmt = ftl_standin_format{};
        sch_api_shared::SetUp();
        mod_ = plat::module_find("ncxv3");
        ASSERT_NE(mod_, nullptr);
        ASSERT_EQ(ndm_get_zone_params(zone_, &zp_), 0);
        // Superblock region: the first two erase blocks.
        set_location(0, zp_.eb_size);
    }
    void TearDown() override
    {
        ftl_standin_fmt = ftl_standin_format{};
        plat::fault_clear();
    }

    void set_location(u64 first, u64 last)
    {
        sb_location_record loc{first, last};
        ASSERT_EQ(ndm_write_meta_area(zone_, &loc, 0, sizeof(loc)), 0);
    }

    // Registers linked under the drive's feature, which the FTL uses.
    size_t regs()
    {
        ncxcommon::debugctrl *f = zone_->dev->feature;
        size_t n = 0;
        list_head *p;
        ::down(&f->reg_sem);
        list_for_each(p, &f->regs) n++;
        ::up(&f->reg_sem);
        return n;
    }

    size_t heap()
    {
        for (const auto &m : plat::module_list())
            if (m.name == "ncxv3") return m.heap_used;
        return 0;
    }

    ftl_instance *up(int *err, ndm_zone_params *zp = nullptr)
    {
        plat::module_scope s(mod_);
        u64 bs = 0, ss = 0, ls = 0, abs = 0;
        u32 raid = 9, hdr = 0, spare = 0, rsv = 0, api = 0, dattr = 9;
        return qftl_init_basic_ftl(nullptr, zone_->dev->feature, zone_, zp ? zp : &zp_, &bs, &ss,
                                   &ls, &abs, &raid, &hdr, &spare, err, nullptr, nullptr, &rsv,
                                   &api, 33, &dattr);
    }
    void down(ftl_instance *fi, int clean = 1)
    {
        plat::module_scope s(mod_);
        qftl_deinit_basic_ftl(fi, &zp_, clean);
    }

    plat_module *mod_ = nullptr;
    ndm_zone_params zp_{};
};

TEST_F(ftl_bringup, instance_from_the_zone_and_back)
{
    const size_t before = heap();
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fi->pool_count, zp_.num_dus);
    EXPECT_EQ(fi->slices, 8u);
    EXPECT_EQ(fi->slice_wb_size, fi->wb_size / 8);
    EXPECT_EQ(fi->copy_count, 4u);
    EXPECT_EQ(fi->device_size, zp_.zone_size);
    EXPECT_EQ(fi->state & (FTL_ST_UNCLEAN | FTL_ST_READONLY), FTL_ST_UNCLEAN);
    EXPECT_EQ(fi->sb_last, zp_.eb_size);
    ASSERT_NE(fi->wlc_table, nullptr);
    ASSERT_NE(fi->fixup, nullptr);
    EXPECT_EQ(fi->wlc_table->slot[WLC_GC].flag[0], 1u);
    EXPECT_EQ(fi->wlc_table->slot[WLC_SEGH].flag[0], 0u);
    const u8 *data = reinterpret_cast<const u8 *>(fi->wlc_table->slot[WLC_DATA].type->host);
    EXPECT_EQ(data[0], 0x4E);
    EXPECT_EQ(data[3], 0x00);
    EXPECT_NE(fi->reg_wlc_info.owner, nullptr);
    EXPECT_NE(fi->reg_layout.owner, nullptr);
    EXPECT_NE(fi->reg_headers.owner, nullptr);
    EXPECT_EQ(fi->reg_headers.items, (int)fi->total_segs + 1);
    EXPECT_GT(fi->total_segs, 0u);
    EXPECT_GT(heap(), before);
    down(fi);
    EXPECT_EQ(heap(), before);
}

TEST_F(ftl_bringup, registers)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    const std::string h = show(&fi->reg_headers);
    EXPECT_EQ(h.rfind("SEG#NO\tTYPE\t\tSEQ#\tERS_CNT", 0), 0u);
    EXPECT_EQ(lines(h), fi->total_segs + 1u);
    EXPECT_NE(h.find("\n1\t0x00000001\t"), std::string::npos);
    const std::string q = show(&fi->reg_quorl_headers);
    EXPECT_EQ(q.rfind("SEG#NO\tTYPE\t\tINVAL\t\tIGNORE", 0), 0u);
    EXPECT_EQ(lines(q), fi->total_segs + 1u);
    const std::string l = show(&fi->reg_layout);
    EXPECT_EQ(lines(l), 14u + 1 + 12);
    EXPECT_EQ(l.rfind("PBN 0 0 : [0, 0] [0, 1] ", 0), 0u);
    EXPECT_NE(l.find("\nBBR LAYOUT\n"), std::string::npos);
    down(fi);
}

TEST_F(ftl_bringup, refused_before_anything_is_allocated)
{
    const size_t before = heap();
    int err = 0;
    ndm_zone_params zp = zp_;
    zp.wb_size = 3 * 16384;
    EXPECT_EQ(up(&err, &zp), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(heap(), before);
}

TEST_F(ftl_bringup, superblock_location_out_of_range)
{
    const size_t before = heap();
    struct {
        u64 first, last;
    } cases[] = {{zp_.eb_size, zp_.eb_size}, {0, zp_.zone_size}, {2 * zp_.eb_size, zp_.eb_size}};
    for (const auto &c : cases) {
        set_location(c.first, c.last);
        int err = 0;
        EXPECT_EQ(up(&err), nullptr);
        EXPECT_EQ(err, -EIO) << c.first << " " << c.last;
        EXPECT_EQ(heap(), before);
    }
}

// Verdicts of a superblock that cannot be taken are errors, never success.
TEST_F(ftl_bringup, superblock_verdicts_fail_the_load)
{
    const size_t before = heap();
    struct {
        int verdict, err;
    } cases[] = {{2, -EINVAL}, {3, -EIO}, {-EIO, -EIO}};
    for (const auto &c : cases) {
        ftl_standin_fmt.verdict = c.verdict;
        int err = 0;
        plat::log_capture log;
        EXPECT_EQ(up(&err), nullptr);
        EXPECT_EQ(err, c.err) << c.verdict;
        EXPECT_TRUE(log.contains("Initialization failed (error " + std::to_string(c.err)));
        if (c.verdict > 0) {
            EXPECT_TRUE(log.contains("verdict " + std::to_string(c.verdict)));
        }
        EXPECT_EQ(heap(), before);
    }
}

TEST_F(ftl_bringup, rebuild_pending)
{
    const size_t before = heap();
    struct {
        u8 recon;
        u32 raid;
        int err;
    } cases[] = {{0x04, 0, -EIO}, {0x06, 1, -EIO}, {0x04, 1, 0}};
    for (const auto &c : cases) {
        ndm_zone_params zp = zp_;
        zp.du[0].reserved = c.recon;
        ftl_standin_fmt.raid = c.raid;
        int err = 1;
        plat::log_capture log;
        ftl_instance *fi = up(&err, &zp);
        EXPECT_EQ(err, c.err) << (int)c.recon << " raid " << c.raid;
        EXPECT_EQ(log.contains("Data rebuild: multiple DBs replaced/bad"), c.recon == 0x06);
        EXPECT_EQ(log.contains("Rebuild: error initing; retval -5"), c.recon == 0x06);
        EXPECT_EQ(log.contains("device not raided"), c.raid == 0);
        if (fi) {
            EXPECT_EQ(fi->state & (FTL_ST_REBUILD | FTL_ST_REBUILD_INIT),
                      FTL_ST_REBUILD | FTL_ST_REBUILD_INIT);
            EXPECT_EQ(fi->failing_slice[0], 2);
            down(fi);
        }
        EXPECT_EQ(heap(), before);
    }
}

TEST_F(ftl_bringup, without_word_line_caching)
{
    ftl_standin_fmt.feature_flags = FTL_FEAT_SPARSE;
    const size_t before = heap();
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(fi->wlc_table, nullptr);
    EXPECT_EQ(fi->fixup, nullptr);
    EXPECT_EQ(fi->reg_wlc_info.owner, nullptr);
    EXPECT_EQ(zone_->wl_ctx_types, nullptr);
    down(fi);
    EXPECT_EQ(heap(), before);
}

// Every failure of a step, by the module it belongs to and by every
// allocation in turn, leaves nothing behind; the next bring-up succeeds.
TEST_F(ftl_bringup, every_failure_unwinds)
{
    const size_t before = heap(), regs_before = regs();
    const char *points[] = {"ftl_raid5", "ftl_super", "ftl_aseg", "ftl_seg",  "ftl_alt",
                            "ftl_trans", "ftl_rmap",  "ftl_mtlog", "ftl_ns", "ftl_bbh"};
    zp_.caps |= 1; // alternates, so their step runs
    for (const char *p : points) {
        plat::fault_arm(p);
        int err = 0;
        EXPECT_EQ(up(&err), nullptr) << p;
        EXPECT_NE(err, 0) << p;
        EXPECT_EQ(heap(), before) << p;
        EXPECT_EQ(regs(), regs_before) << p;
        plat::fault_clear(p);
    }
    int fails = 0;
    for (int skip = 0; skip < 200; skip++) {
        plat::fault_arm("kmalloc", 1, skip);
        int err = 0;
        ftl_instance *fi = up(&err);
        plat::fault_clear("kmalloc");
        if (fi) {
            EXPECT_EQ(err, 0);
            down(fi);
            EXPECT_EQ(heap(), before);
            break;
        }
        fails++;
        EXPECT_NE(err, 0) << skip;
        ASSERT_EQ(heap(), before) << skip;
        ASSERT_EQ(regs(), regs_before) << skip;
    }
    EXPECT_GT(fails, 10);
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(regs(), regs_before + 4); // layout, headers, quorl_headers, wlc_info
    down(fi, 0);
    EXPECT_EQ(heap(), before);
    EXPECT_EQ(regs(), regs_before);
}

} // namespace
} // namespace ncx_test
