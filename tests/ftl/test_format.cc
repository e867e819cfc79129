// The format of a zone: the request's checks before anything is written,
// the geometry and record it leaves, its failures, and a zone formatted
// over the card's own flash path coming up again with what it was given.
#include <algorithm>
#include <functional>
#include <set>

#include "btu_segh.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
class ftl_format : public ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        set_location(1, 2); // a sentinel no format writes
    }

    // The record of the region's first block, as written.
    ftl_superblock record()
    {
        ftl_superblock sb{};
        const sb_location_record loc = location();
        auto it = mem_.data.find(loc.first);
        EXPECT_NE(it, mem_.data.end());
        if (it != mem_.data.end()) memcpy(&sb, it->second.data(), sizeof(sb));
        EXPECT_EQ(sb.magic, FTL_SB_MAGIC);
        return sb;
    }

    bool nothing_written()
    {
        const sb_location_record loc = location();
        return mem_.written.empty() && mem_.erases == 0 && mem_.marked.empty() && loc.first == 1 &&
               loc.last == 2;
    }
};

// One read block of 4-byte entries describes 1024 blocks: a segment of at
// least two erase blocks, rounded down to whole ones.
TEST_F(ftl_format, segment_size)
{
    struct {
        u64 eb, blk;
        u32 seg;
    } cases[] = {{4 << 20, 4096, 8 << 20}, {1 << 20, 4096, 4 << 20}, {16 << 20, 4096, 32 << 20}};
    for (const auto &c : cases) {
        ndm_zone_params zp = zp_;
        zp.eb_size = c.eb;
        ASSERT_EQ(format(request(c.blk), &zp), 0) << c.eb;
        const ftl_superblock sb = record();
        EXPECT_EQ(sb.seg_size, c.seg) << c.eb;
        EXPECT_EQ(sb.blk_size, c.blk);
        EXPECT_EQ(sb.eb_size, c.eb);
        EXPECT_EQ(sb.feature_flags, FTL_FEAT_WLC | FTL_FEAT_GC_MAP | FTL_FEAT_SEG_SEQ);
        mem_ = mem_flash{};
        mem_.eb_size = c.eb;
    }
}

TEST_F(ftl_format, spare_percentage)
{
    struct {
        u32 type, asked, pct;
        bool bad;
    } cases[] = {{4, 0, 23, false}, {3, 0, 23, false}, {5, 0, 23, false}, {1, 0, 27, false},
                 {2, 0, 27, false}, {9, 0, 27, true},  {4, 30, 30, false}};
    for (const auto &c : cases) {
        ndm_zone_params zp = zp_;
        zp.param_code = c.type;
        plat::log_capture log;
        ASSERT_EQ(format(request(4096, 0, c.asked), &zp), 0) << c.type;
        EXPECT_EQ(record().gc_spare_pct, c.pct) << c.type;
        EXPECT_EQ(log.contains("Got bad Flash Type " + std::to_string(c.type)), c.bad);
    }
}

TEST_F(ftl_format, data_raid)
{
    ASSERT_EQ(zp_.caps & 0x4, 0x4u);
    ASSERT_EQ(format(request(4096, 1)), 0);
    EXPECT_EQ(record().raid, 1u);
}

// Every refused request or geometry: -22, nothing erased or written on
// flash, the format record's location untouched.
TEST_F(ftl_format, refused_before_anything_is_written)
{
    using zp_fn = std::function<void(ndm_zone_params &)>;
    auto req = [](u64 blk, u64 sec, u32 spare = 0, u32 raid = 0, u32 rsv = 0) {
        ftl_prepare_req r = request(blk, raid, spare);
        r.sec_size = sec;
        r.reserved = rsv;
        return r;
    };
    struct {
        const char *what;
        ftl_prepare_req r;
        zp_fn zp;
        const char *line;
    } cases[] = {
        {"pool not a multiple of the segment", req(4096, 512),
         [](ndm_zone_params &z) { z.zone_size -= z.eb_size; },
         "is not an integral multiple of segment size"},
        {"field 32 above 3", req(4096, 512, 0, 0, 4), nullptr, nullptr},
        {"sector not a power of two", req(4096, 768), nullptr, nullptr},
        {"sector below 512", req(4096, 256), nullptr, nullptr},
        {"block not a power of two", req(3072, 512), nullptr, nullptr},
        {"block below the sector", req(512, 1024), nullptr, nullptr},
        {"block past the write block's data", req(65536, 512), nullptr, nullptr},
        {"spare above 100", req(4096, 512, 101), nullptr, nullptr},
        {"RAID without the capability", req(4096, 512, 0, 1),
         [](ndm_zone_params &z) { z.caps &= ~0x4ull; }, "but device capabiltiy not present (0)"},
        {"RAID mode 2", req(4096, 512, 0, 2), nullptr, nullptr},
        {"more than 8 erase blocks a segment", req(4096, 512),
         [](ndm_zone_params &z) { z.eb_size = 256 << 10; },
         "FTL prepare: erase blocks per segment"},
        // Every layout row places one 4096-byte block.
        {"block of two layout rows", req(8192, 512), nullptr, "FTL prepare: block size"},
        {"block of half a layout row", req(2048, 512), nullptr, "FTL prepare: block size"},
        {"more than 128 pools", req(4096, 512), [](ndm_zone_params &z) { z.num_dus = 144; },
         nullptr},
        {"more than 8 columns", req(4096, 512), [](ndm_zone_params &z) { z.page_size = 256; },
         nullptr},
        {"more data blocks than the parity record holds", req(4096, 512),
         [](ndm_zone_params &z) { z.wb_size *= 4; }, "FTL prepare: write block geometry"},
    };
    const size_t before = heap();
    for (const auto &c : cases) {
        ndm_zone_params zp = zp_;
        if (c.zp) c.zp(zp);
        plat::log_capture log;
        EXPECT_EQ(format(c.r, &zp), -EINVAL) << c.what;
        EXPECT_TRUE(nothing_written()) << c.what;
        EXPECT_TRUE(log.contains("FTL prepare on device a0 failed due to incorrect parameter"))
            << c.what;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.what;
        }
        EXPECT_EQ(heap(), before) << c.what;
    }
    EXPECT_EQ(qftl_btu_prepare(nullptr, nullptr, zone_, &zp_, nullptr), -EINVAL);
}

// A zone with a slice reconstruction pending is formatted all the same:
// the format discards it.
TEST_F(ftl_format, pending_reconstruction)
{
    ndm_zone_params zp = zp_;
    zp.du[3].reserved = 0x10;
    ASSERT_EQ(format(request(), &zp), 0);
    EXPECT_FALSE(nothing_written());
}

// Failures on the way: each with its line, nothing left allocated.
TEST_F(ftl_format, flash_failures)
{
    const size_t before = heap();
    {
        // No sixteen usable blocks in the zone.
        for (u64 off = 0; off < zp_.zone_size; off += zp_.eb_size)
            mem_.bad[off] = 0xFF;
        plat::log_capture log;
        EXPECT_EQ(format(request()), -ENOSPC);
        EXPECT_TRUE(log.contains("FTL prepare failed on device a0 due unavailable META area"));
        EXPECT_TRUE(nothing_written());
        mem_.bad.clear();
    }
    {
        // Every copy of the region refused.
        for (u64 off = 0; off < 16 * zp_.eb_size; off += zp_.eb_size)
            mem_.write_rc[off] = -EIO;
        plat::log_capture log;
        EXPECT_LT(format(request()), 0);
        EXPECT_TRUE(log.contains("FTL failed to write SB META on device a0 error"));
        mem_ = mem_flash{};
        mem_.eb_size = zp_.eb_size;
    }
    {
        // The segment-header area refuses every write.
        ASSERT_EQ(format(request()), 0);
        const ftl_superblock sb = record();
        for (u64 off = sb.segh0_start; off <= sb.segh1_end; off += zp_.wb_size)
            mem_.write_rc[off] = -EIO;
        plat::log_capture log;
        EXPECT_LT(format(request()), 0);
        EXPECT_TRUE(log.contains("FTL failed to write SEG META on device a0 error"));
    }
    EXPECT_EQ(heap(), before);
}

// Every allocation of a format failing in turn leaves nothing behind.
TEST_F(ftl_format, every_allocation_failure_unwinds)
{
    const size_t before = heap();
    int fails = 0;
    for (int skip = 0; skip < 200; skip++) {
        plat::fault_arm("kmalloc", 1, skip);
        const int rc = format(request());
        plat::fault_clear("kmalloc");
        ASSERT_EQ(heap(), before) << skip;
        if (!rc) break;
        fails++;
    }
    EXPECT_GT(fails, 3);
}

// Over the card's own flash path: format, bring up, tear down cleanly and
// up again with the geometry and the record it was formatted with.
TEST_F(ftl_format, on_the_card_up_down_up)
{
    ftl_flash_override = nullptr;
    ASSERT_EQ(format(request(4096, 0, 30)), 0);
    const sb_location_record loc = location();
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(fi->sb_first, loc.first);
    EXPECT_EQ(fi->blk_size, 4096u);
    EXPECT_EQ(fi->gc_spare_pct, 30u);
    const u32 seg = fi->seg_size, segs = fi->total_segs, seed = fi->seed;
    const u64 created = fi->create_time;
    const std::string headers = show(&fi->reg_headers);
    EXPECT_NE(show(&fi->reg_sb).find("GC spare pct : 30"), std::string::npos);
    down(fi, 1);
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(fi->seg_size, seg);
    EXPECT_EQ(fi->total_segs, segs);
    EXPECT_EQ(fi->seed, seed);
    EXPECT_EQ(fi->create_time, created);
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, 0u);
    // Same segments and types; only the counts of the rewrites move on.
    EXPECT_EQ(lines(show(&fi->reg_headers)), lines(headers));
    down(fi, 1);
}

// A block of the header area with a column the bad-block unit knows about
// is read around that column: no read error and nothing listed to retire
// (a list that fills is a host stop), start after start, and the block
// keeps its other columns.
TEST_F(ftl_format, on_the_card_a_known_bad_column_is_no_read_error)
{
    ncxcommon::debugctrl *feat = zone_->dev->feature;
    const int sev = READ_ONCE(feat->severity);
    WRITE_ONCE(feat->severity, 7); // the scan's information lines too
    ftl_flash_override = nullptr;
    ASSERT_EQ(format(request()), 0);
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    const u64 blocks[2] = {fi->segh_start[0], fi->segh_start[1]};
    down(fi, 1);
    auto cols_of = [&](u64 off) {
        plat::module_scope s(mod_);
        bb_check_result r{};
        return ndm_block_is_bad(zone_, off, zp_.eb_size, &r) > 0 ? (u32)r.bad_columns : 0u;
    };
    {
        plat::module_scope s(mod_);
        for (u64 b : blocks)
            ASSERT_EQ(ndm_block_mark_bad(zone_, b, zp_.eb_size, 0x2, 1), 0);
    }
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        plat::log_capture log;
        fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        down(fi, 1);
        EXPECT_TRUE(log.contains("seg scan done"));
        EXPECT_EQ(log.count("ebh rd err"), 0u);
        EXPECT_EQ(log.count("Read ebh mark bad"), 0u);
        EXPECT_EQ(log.count("Read segh mark bad"), 0u);
        for (u64 b : blocks)
            EXPECT_EQ(cols_of(b), 0x2u) << b;
    }
    WRITE_ONCE(feat->severity, sev);
}

// The flash in memory with a power cut at the k-th program: that write is
// torn (unreadable), and nothing answers after it until the "restart".
struct cut_flash {
    mem_flash *m;
    sb_flash_ops in;
    u64 cut_at = 0, programs = 0;
    bool dead = false;

    static cut_flash &of(void *c) { return *static_cast<cut_flash *>(c); }
    sb_flash_ops ops()
    {
        sb_flash_ops o = in;
        o.ctx = this;
        o.is_bad = [](void *c, u64 off, u8 *cols) { return of(c).in.is_bad(of(c).in.ctx, off, cols); };
        o.mark_bad = [](void *c, u64 off, u8 cols, int t) {
            return of(c).dead ? -EIO : of(c).in.mark_bad(of(c).in.ctx, off, cols, t);
        };
        o.erase = [](void *c, u64 off, u8 *cols) {
            return of(c).dead ? -EIO : of(c).in.erase(of(c).in.ctx, off, cols);
        };
        o.erase_async = [](void *c, u64 off, void (*done)(void *, int), void *arg) {
            if (of(c).dead) return -EIO;
            return of(c).in.erase_async(of(c).in.ctx, off, done, arg);
        };
        o.write = [](void *c, u64 off, const void *buf, u32 unit, u32 copies, u8 mask, u32 opts,
                     u8 *err_cols) {
            cut_flash &f = of(c);
            if (err_cols) *err_cols = 0;
            if (f.dead) return -EIO;
            if (++f.programs == f.cut_at) {
                f.dead = true;
                f.m->data.erase(off);
                f.m->torn.insert(off);
                return -EIO;
            }
            return f.in.write(f.in.ctx, off, buf, unit, copies, mask, opts, err_cols);
        };
        o.read = [](void *c, u64 off, void *buf, u32 unit, u32 copies, u32 opts, u8 *err_cols) {
            return of(c).dead ? -EIO : of(c).in.read(of(c).in.ctx, off, buf, unit, copies, opts, err_cols);
        };
        return o;
    }
};

// A power cut at a program of a format over a formatted zone: the next
// start-up comes up with the previous format or the new one, or refuses the
// zone with one of the answers that mean "no complete format here" (what
// the operator is told to format again for), and a new format then brings it
// back; never a zone that comes up with anything else. CI cuts at some eight
// programs over the format, the first and the last among them;
// NCX_STRESS_SCALE=8 or more cuts at every one.
TEST_F(ftl_format, power_cut_during_a_format)
{
    NCX_STRESS_NOT_UNDER_TSAN();
    ASSERT_EQ(format(request(4096)), 0);
    const mem_flash old = mem_;
    const size_t programs = [&] {
        mem_.written.clear();
        EXPECT_EQ(format(request(4096, 0, 30)), 0);
        return mem_.written.size();
    }();
    ASSERT_GT(programs, 16u);
    const size_t before = heap();
    u32 refused = 0, newer = 0, older = 0, cuts = 0;
    std::set<int> answers;
    const u64 samples = (u64)stress(8), step = std::max<u64>(1, (programs - 1) / (samples - 1));
    for (u64 k = 1; k <= programs; k = k == programs ? k + 1 : std::min<u64>(k + step, programs)) {
        cuts++;
        mem_ = old;
        cut_flash cut{&mem_, mem_.ops()};
        cut.cut_at = k;
        sb_flash_ops cops = cut.ops();
        ftl_flash_override = &cops;
        EXPECT_NE(format(request(4096, 0, 30)), 0) << k;
        ASSERT_TRUE(cut.dead) << k;
        ftl_flash_override = &ops_; // the restart: the same flash, powered
        int err = 0;
        ftl_instance *fi = up(&err);
        if (!fi) {
            EXPECT_TRUE(err == -EIO || err == -EAGAIN || err == -EINVAL || err == -ENODATA ||
                        err == -EBADMSG)
                << k << " " << err;
            answers.insert(err);
            refused++;
            ASSERT_EQ(format(request(4096, 0, 30)), 0) << k;
            fi = up(&err);
            ASSERT_NE(fi, nullptr) << k << " " << err;
            EXPECT_EQ(fi->gc_spare_pct, 30u) << k;
            down(fi);
        } else {
            EXPECT_TRUE(fi->gc_spare_pct == 23 || fi->gc_spare_pct == 30) << k;
            EXPECT_EQ(fi->total_segs, zp_.zone_size / fi->seg_size) << k;
            (fi->gc_spare_pct == 30 ? newer : older)++;
            down(fi);
        }
        ASSERT_EQ(heap(), before) << k;
    }
    printf("cut at %u of %zu programs: previous format %u, new format %u, refused %u (", cuts,
           programs, older, newer, refused);
    for (int a : answers)
        printf(" %d", a);
    printf(" )\n");
    EXPECT_EQ(older + newer + refused, cuts);
}

} // namespace
} // namespace ncx_test
