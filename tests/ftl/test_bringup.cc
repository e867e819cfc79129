// The FTL's basic bring-up and tear-down of a formatted zone on a drive of
// the model card: every failure undoes what was done.
#include "btu_fseg.h"
#include "ftl_geo.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
class ftl_bringup : public ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        ASSERT_EQ(format(request()), 0);
    }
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
    const sb_location_record loc = location();
    EXPECT_EQ(fi->sb_first, loc.first);
    EXPECT_EQ(fi->sb_last, loc.last);
    EXPECT_EQ(fi->seg_size, 2 * zp_.eb_size);
    EXPECT_EQ(fi->blk_size, 4096u);
    EXPECT_EQ(fi->total_segs, zp_.zone_size / fi->seg_size);
    EXPECT_NE(fi->superblock, nullptr);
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
    // As formatted: the region and the area reserved, the rest dirty.
    EXPECT_NE(h.find("\n0\t0x80000000\t"), std::string::npos);
    EXPECT_NE(h.find("\n" + std::to_string(fi->total_segs - 1) + "\t0x00000020\t"),
              std::string::npos);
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

// Records that cannot be taken fail the load, never succeed: another
// version, changed physical properties, no readable copy.
TEST_F(ftl_bringup, superblock_verdicts_fail_the_load)
{
    const size_t before = heap();
    const sb_location_record loc = location();
    struct {
        int verdict, err;
    } cases[] = {{2, -EINVAL}, {3, -EIO}, {-EIO, -EIO}};
    for (const auto &c : cases) {
        ASSERT_EQ(format(request()), 0);
        if (c.verdict == 2) patch_sb([](ftl_superblock &sb) { sb.version = 139; });
        if (c.verdict == 3) patch_sb([&](ftl_superblock &sb) { sb.device_size -= zp_.eb_size; });
        if (c.verdict < 0)
            for (u64 off = loc.first; off <= loc.last; off += zp_.eb_size)
                mem_.read_rc[off] = -EIO;
        int err = 0;
        plat::log_capture log;
        EXPECT_EQ(up(&err), nullptr);
        EXPECT_EQ(err, c.err) << c.verdict;
        EXPECT_TRUE(log.contains("Initialization failed (error " + std::to_string(c.err)));
        if (c.verdict > 0) {
            EXPECT_TRUE(log.contains("verdict " + std::to_string(c.verdict)));
        }
        EXPECT_EQ(heap(), before);
        mem_.read_rc.clear();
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
        ASSERT_EQ(format(request(4096, c.raid)), 0);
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
    patch_sb([](ftl_superblock &sb) { sb.feature_flags &= ~FTL_FEAT_WLC; });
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

// The same on a zone of 64 erase blocks a subchannel (the spare it fits):
// the steps and their allocations are the same, and each attempt costs a
// bring-up of the zone's tables.
class ftl_unwind : public ftl_zone
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    void SetUp() override
    {
        ftl_zone::SetUp();
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
    }
};

// Every failure of a step, by the module it belongs to and by every
// allocation in turn, leaves nothing behind; the next bring-up succeeds.
TEST_F(ftl_unwind, every_failure_unwinds)
{
    const size_t before = heap(), regs_before = regs();
    const char *points[] = {"ftl_raid5", "ftl_super", "ftl_aseg", "ftl_alt", "ftl_trans",
                            "ftl_rmap",  "ftl_mtlog", "ftl_ns",   "ftl_bbh"};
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
    // Every allocation in turn: the first stage starts no thread, so each
    // attempt unwinds on the test thread alone, as the module points above
    // do; ThreadSanitizer has nothing to add there and leaves the loop to
    // the other builds.
#if !defined(__SANITIZE_THREAD__)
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
#endif
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    // sb, layout, headers, quorl_headers, header_stats, wlc_info, alt_info,
    // lbn_bitmap, map, map.bin, map_l4, rmap_blocks, rmap_stats, rmap,
    // rmap.bin, rmap_cache, meta_stats, ns_info, bb_credits
    EXPECT_EQ(regs(), regs_before + 19);
    down(fi, 0);
    EXPECT_EQ(heap(), before);
    EXPECT_EQ(regs(), regs_before);
}

// ---- the spare budget on the instance's own layouts

TEST_F(ftl_bringup, one_column_rows_use_up_the_spare_budget)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    const u64 u = fi->wbl_default->data_blks_per_wb, u2 = fi->wbl_bbr->data_blks_per_wb;
    // The narrower layout leaves blocks out; a row with one bad column costs them.
    ASSERT_GT(u, u2);
    EXPECT_EQ(u - u2, (u64)(fi->wbl_default->rows - fi->wbl_bbr->rows));
    const u64 v = fi->usable_eb_bytes, col = (u - u2) * v / u;
    EXPECT_EQ(fi->col_loss_bytes, col);
    ASSERT_GT(col, 0u);
    ASSERT_GT(fi->bb_limit, 0u);

    // Whole rows up to just under the limit, then one-column rows: the
    // limit itself is still within the budget, one row past it is not.
    const u64 whole = fi->bb_limit / v, single = (fi->bb_limit - whole * v) / col;
    const u64 rows = fi->device_size / fi->eb_size;
    ASSERT_LT(whole + single + 1, rows / 2);
    u64 off = fi->device_size;
    plat::log_capture log;
    for (u64 i = 0; i < whole; i++)
        ASSERT_EQ(ftl_mark_bad(fi, off -= fi->eb_size, 0x3, FTL_MARK_NORMAL), 0);
    for (u64 i = 0; i < single; i++)
        ASSERT_EQ(ftl_mark_bad(fi, off -= fi->eb_size, 0x10, FTL_MARK_NORMAL), 0);
    EXPECT_LE(ftl_lost_capacity(fi), fi->bb_limit);
    EXPECT_FALSE(btu_is_readonly(fi));
    ASSERT_EQ(ftl_mark_bad(fi, off -= fi->eb_size, 0x10, FTL_MARK_NORMAL), 0);
    const u64 lost = whole * v + (single + 1) * col;
    EXPECT_EQ(ftl_lost_capacity(fi), lost);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_TRUE(log.contains("CRITICAL. Low flash reserves. Run ncx-diags"));
    EXPECT_TRUE(log.contains("Spare reserve exhausted (current:" + std::to_string(lost) +
                             " limit:" + std::to_string(fi->bb_limit) + ")."));
    const std::string t = seq_text([&](seq_file *m) { bb_stats_show(m, fi); });
    EXPECT_NE(t.find("EB Space Lost, Limit : " + std::to_string(lost) + " " +
                     std::to_string(fi->bb_limit) + "\n"),
              std::string::npos);
    EXPECT_NE(
        t.find("(Regular, BB-Reclaimed, Unusable) : " + std::to_string(rows - whole - single - 1) +
               " " + std::to_string(single + 1) + " " + std::to_string(whole) + "\n"),
        std::string::npos);
    down(fi);
}

} // namespace
} // namespace ncx_test
