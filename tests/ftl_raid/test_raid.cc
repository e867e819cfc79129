// Parity, reconstruction and data-attribute checks against a scalar model
// of the pair layout on random rows; the work buffers shared by threads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "btu_full.h"
#include "btu_mseg.h"
#include "btu_rebuild.h"
#include "btu_trans.h"
#include "ftl_parity.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "test_support.h"
#include "zone_fixture.h"

using namespace ncxv3;

namespace
{
// ---- the scalar model: 16-byte word w of column c of a row in pair layout
u8 *word(u8 *row, u32 unit, u32 c, u32 w)
{
    return row + (u64)(c / 2) * 2 * unit + 32ull * w + (c & 1) * 16;
}

void xor16(u8 *dst, const u8 *src)
{
    for (int i = 0; i < 16; i++)
        dst[i] ^= src[i];
}

// The XOR of word w over every column.
void ref_parity_word(u8 *row, u32 unit, u32 cols, u32 w, u8 out[16])
{
    memset(out, 0, 16);
    for (u32 c = 0; c < cols; c++)
        xor16(out, word(row, unit, c, w));
}

struct aligned_buf {
    std::vector<u8> mem;
    u8 *p;
    explicit aligned_buf(size_t n) : mem(n + 16)
    {
        p = reinterpret_cast<u8 *>(((uintptr_t)mem.data() + 15) & ~(uintptr_t)15);
    }
};

struct work_bufs {
    raid5_work_bufs *b = raid_5_init();
    ~work_bufs() { raid_5_fini(b); }
};

// A row of random bytes described by descriptors of random whole-sector
// lengths, as a unit's buffers would be.
struct row {
    raid_geometry geo{};
    aligned_buf data;
    std::vector<iodesc> desc;
    iounit iou{};
    row(u32 unit, u32 cols, std::mt19937 &rng) : data((size_t)unit * cols)
    {
        geo.unit = unit;
        geo.cols = cols;
        const u32 r = unit * cols;
        for (u32 i = 0; i < r; i++)
            data.p[i] = (u8)rng();
        for (u32 o = 0; o < r;) {
            const u32 n = std::min<u32>(512 * (1 + rng() % 4), r - o);
            desc.push_back({(u64)(uintptr_t)(data.p + o), n});
            o += n;
        }
        iou.iodesc = desc.data();
        iou.len = r;
    }
};

struct geo_case {
    u32 unit, cols;
};
const geo_case GEOS[] = {{256, 2}, {512, 8}, {2048, 4}, {4096, 16}, {256, 64}};

// ---- parity of a row, both modes
TEST(ftl_parity, row_parity_matches_the_scalar_model)
{
    std::mt19937 rng(59);
    work_bufs wb;
    ASSERT_NE(wb.b, nullptr);
    for (const geo_case &g : GEOS) {
        for (int mode = 0; mode < 2; mode++) {
            SCOPED_TRACE(testing::Message() << g.unit << "x" << g.cols << " mode " << mode);
            row r(g.unit, g.cols, rng);
            aligned_buf out(2 * g.unit);
            memset(out.p, 0x5A, 2 * g.unit);
            if (mode)
                raid_55_gen_parity_from_iou(&r.geo, &r.iou, wb.b, out.p, 0);
            else
                raid_15_gen_parity_from_iou(&r.geo, &r.iou, wb.b, out.p, 0);
            u8 odd_untouched[16];
            memset(odd_untouched, 0x5A, 16);
            for (u32 w = 0; w < g.unit / 16; w++) {
                u8 ref[16];
                ref_parity_word(r.data.p, g.unit, g.cols, w, ref);
                ASSERT_EQ(memcmp(out.p + 32 * w, ref, 16), 0) << "word " << w;
                ASSERT_EQ(memcmp(out.p + 32 * w + 16, mode ? odd_untouched : ref, 16), 0)
                    << "odd word " << w;
            }
        }
    }
}

TEST(ftl_parity, dma_addressed_units_give_the_same_parity)
{
    std::mt19937 rng(7);
    work_bufs wb;
    row r(1024, 8, rng);
    aligned_buf host(2048), dma(2048);
    raid_15_gen_parity_from_iou(&r.geo, &r.iou, wb.b, host.p, 0);
    const u64 bus = 0x40000000ull;
    iou_dma_map map{(u64)(uintptr_t)r.data.p, bus, 8192};
    for (iodesc &d : r.desc)
        d.buf = d.buf - map.host + bus;
    r.iou.flags |= IOU_F_CALLER_DMA;
    r.iou.dma_map = &map;
    raid_15_gen_parity_from_iou(&r.geo, &r.iou, wb.b, dma.p, 1);
    EXPECT_EQ(memcmp(host.p, dma.p, 2048), 0);
}

// ---- column fix-up after RAID15 parity: any column, either parity copy
TEST(ftl_parity, fixup_restores_any_column_with_either_parity_index)
{
    std::mt19937 rng(15);
    work_bufs wb;
    for (const geo_case &g : GEOS) {
        row r(g.unit, g.cols, rng);
        const u32 len = g.unit * g.cols;
        aligned_buf par(2 * g.unit);
        raid_15_gen_parity_from_iou(&r.geo, &r.iou, wb.b, par.p, 0);
        const std::vector<u8> orig(r.data.p, r.data.p + len);
        for (u32 k = 0; k < g.cols; k++) {
            for (u32 p = 0; p < 2; p++) {
                for (u32 w = 0; w < g.unit / 16; w++)
                    memset(word(r.data.p, g.unit, k, w), (int)rng(), 16);
                raid_fixup_column(g.unit, r.data.p, par.p, p, k, g.cols / 2);
                ASSERT_EQ(memcmp(r.data.p, orig.data(), len), 0)
                    << g.unit << "x" << g.cols << " column " << k << " parity " << p;
            }
        }
    }
}

TEST(ftl_parity_death, fixup_of_a_column_past_the_pairs_is_a_failed_check)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    aligned_buf d(1024), p(512);
    EXPECT_DEATH(raid_fixup_column(256, d.p, p.p, 0, 4, 2), "BUG");
}

// ---- bad-block-replacement rows: M / 2 - 1 data pairs, the moved pair,
// then the parity pair
TEST(ftl_parity, bbr_reconstruct_rebuilds_the_failed_column)
{
    std::mt19937 rng(55);
    const u32 unit = 512, cols = 8, r = unit * cols, pairs = cols / 2 - 1;
    aligned_buf buf(r + 4 * unit);
    for (u32 i = 0; i < r + 2 * unit; i++)
        buf.p[i] = (u8)rng();
    u8 *par = buf.p + r + 2 * unit;
    for (u32 w = 0; w < unit / 16; w++) {
        u8 pw[16];
        ref_parity_word(buf.p, unit, 2 * pairs, w, pw);
        memcpy(par + 32 * w, pw, 16);
        memcpy(par + 32 * w + 16, pw, 16);
    }
    const std::vector<u8> orig(buf.p, buf.p + r + 4 * unit);
    raid_geometry geo{unit, cols, 0, {0, 0}};
    iodesc d{(u64)(uintptr_t)buf.p, r};
    iounit iou{};
    iou.iodesc = &d;
    iou.offset = 0;         // first pair
    iou.len = 2 * unit * 3; // skipped pair 3
    struct {
        u32 failed;
        bool changes;
    } const cases[] = {{3, true}, {0, true}, {5, true}, {6, false}, {7, false}};
    for (const auto &c : cases) {
        memcpy(buf.p, orig.data(), orig.size());
        for (u32 w = 0; w < unit / 16; w++)
            memset(word(buf.p, unit, c.failed, w), 0xEE, 16);
        std::vector<u8> damaged(buf.p, buf.p + orig.size());
        raid_bbr_reconstruct(&geo, &iou, c.failed);
        // A failed first pair also takes the moved pair's place back.
        std::vector<u8> want = orig;
        if (c.failed / 2 == 0) memcpy(want.data() + r - 2 * unit, orig.data() + r, 2 * unit);
        if (c.changes)
            EXPECT_EQ(memcmp(buf.p, want.data(), orig.size()), 0) << "column " << c.failed;
        else
            EXPECT_EQ(memcmp(buf.p, damaged.data(), orig.size()), 0) << "column " << c.failed;
    }
}

// ---- two-stage RAID55 parity over the cells of a buffer
struct r55_model {
    raid55_parity_table t{};
    std::vector<raid55_cell> cells;
    aligned_buf buf{1 << 16};
};

void ref_raid55(const raid55_parity_table &t, u8 *b, bool skip_first)
{
    const u32 first_cells = t.cells - t.outs, gs = (1u << t.group_shift) - 1;
    for (u32 k = 0; !skip_first && k < first_cells; k++)
        for (u32 x = 0; x < t.cell_len; x += 32) {
            u8 a[16] = {};
            for (u32 s = 0; s < t.srcs; s++) {
                const u8 *p = b + t.cell[k].second + ((u64)s << t.stride_shift) + x;
                xor16(a, p);
                xor16(a, p + 16);
            }
            memcpy(b + t.cell[k].first + x, a, 16);
        }
    for (u32 o = 0; o < t.outs; o++)
        for (u32 x = 0; x < t.cell_len; x += 32) {
            u8 a[16] = {};
            for (u32 c = 0; c < t.out_srcs; c++)
                xor16(a, b + t.cell[c + o * gs].first + x);
            memcpy(b + t.cell[first_cells + o].first + x, a, 16);
        }
}

TEST(ftl_parity, raid55_two_stage_parity_matches_the_model)
{
    std::mt19937 rng(555);
    work_bufs wb;
    for (int skip = 0; skip < 2; skip++) {
        r55_model m;
        // Six cells of 512 bytes: four first-stage outputs each over three
        // sources 1 KiB apart, then two outputs over pairs of them.
        m.t = {3, 6, 2, 2, 512, 10, 1, nullptr};
        for (u32 k = 0; k < 6; k++)
            m.cells.push_back({0x8000 + k * 512, k * 4096});
        m.t.cell = m.cells.data();
        for (u32 i = 0; i < (1u << 16); i++)
            m.buf.p[i] = (u8)rng();
        std::vector<u8> want(m.buf.p, m.buf.p + (1 << 16));
        ref_raid55(m.t, want.data(), skip);
        raid_55_gen_parity(&m.t, wb.b, m.buf.p, skip);
        EXPECT_EQ(memcmp(m.buf.p, want.data(), want.size()), 0) << "skip " << skip;
    }
}

// ---- data-path-protection tag and check
TEST(ftl_parity, dpp_tag_marks_the_unit_and_extracts_the_expected_value)
{
    struct {
        int mode, whole, csum_ok;
        u32 off, len, attr, flag, want;
    } const cases[] = {
        {1, 0, 1, 2048, 1024, 0xA500, DPP_VERIFY_BITS, 0x29},
        {1, 0, 0, 0, 512, 0x8000, DPP_VERIFY_BITS, 1},
        {0, 0, 1, 0, 512, 0xC0000000, DPP_VERIFY_BITS, 3},
        {0, 0, 1, 3584, 512, 0x00020000, DPP_VERIFY_BITS, 2},
        {1, 1, 1, 0, 4096, 0x12A5, DPP_VERIFY_ATTR, 0xA5},
        {0, 1, 1, 0, 4096, 0xABCD1234, DPP_VERIFY_ATTR, 0xABCD1234},
        {1, 1, 0, 0, 4096, 0x12A5, DPP_NO_VERIFY, 0},
    };
    for (const auto &c : cases) {
        iounit u{};
        u.len = c.len;
        EXPECT_EQ(tag_iounit_for_dpp_verification(&u, c.off, c.csum_ok, c.whole, c.mode, c.attr),
                  c.want)
            << std::hex << c.attr << " at " << c.off;
        EXPECT_EQ(u.flags, c.flag);
    }
}

TEST(ftl_parity, dpp_check_reports_contradictions_only)
{
    struct {
        u32 flags, len;
        int mode;
        u32 expected, found;
        int err;
    } const cases[] = {
        // 0xFF + 2 + 2 = 0x103: bit 0 must be set
        {0, 1024, 1, 0b11, 1, 0},
        {0, 1024, 1, 0b11, 0, 1},
        {0, 1024, 1, 0b11, 0x2, 1},
        {0, 0, 0, 0, 3, 0}, // no sectors: 0xFF
        {0, 0, 0, 0, 2, 1},
        {0, 512, 0, 0b10, 2, 0}, // 0xFF + 3 = 0x102
        {DPP_VERIFY_ATTR, 4096, 1, 0x12A5, 0x34A5, 0},
        {DPP_VERIFY_ATTR, 4096, 1, 0x12A5, 0x12A4, 1},
        {DPP_VERIFY_ATTR, 4096, 0, 0x1234, 0x11234, 0},
        {DPP_VERIFY_ATTR, 4096, 0, 0x1234, 0x1235, 1},
        {DPP_NO_VERIFY, 4096, 1, 0x12A5, 0, 0},
    };
    for (const auto &c : cases) {
        iounit u{};
        u.flags = c.flags;
        u.len = c.len;
        EXPECT_EQ(check_iounit_for_dpp_errors(&u, c.mode, c.expected, c.found), c.err)
            << std::hex << c.flags << " " << c.expected << " vs " << c.found;
    }
}

// ---- work buffers
TEST(ftl_parity, work_buffers_one_per_cpu_and_none_left_on_a_failure)
{
    plat::set_online_cpus(4);
    raid5_work_bufs *b = raid_5_init();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ncpu, 4u);
    for (u32 i = 0; i < NR_CPUS; i++)
        EXPECT_EQ(b->buf[i] != nullptr, i < 4) << i;
    raid_5_fini(b);
    EXPECT_EQ(RAID_WORK_BUF_BYTES, 1424u);
    // The array, two buffers, then the third buffer fails: a leak shows
    // under the address sanitizer.
    plat::fault_arm("kmalloc", 1, 3);
    EXPECT_EQ(raid_5_init(), nullptr);
    plat::fault_clear();
    plat::set_online_cpus(0);
}

TEST(ftl_parity, threads_sharing_a_cpu_number_never_share_a_buffer)
{
    // One buffer for everyone: each caller must wait for it.
    plat::set_online_cpus(1);
    work_bufs wb;
    plat::set_online_cpus(0);
    std::atomic<int> bad{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 4; i++)
        t.emplace_back([&, i] {
            std::mt19937 rng(100 + i);
            for (int n = 0; n < 20; n++) {
                row r(512, 16, rng);
                aligned_buf out(1024);
                raid_15_gen_parity_from_iou(&r.geo, &r.iou, wb.b, out.p, 0);
                for (u32 w = 0; w < 32; w++) {
                    u8 ref[16];
                    ref_parity_word(r.data.p, 512, 16, w, ref);
                    if (memcmp(out.p + 32 * w, ref, 16)) bad++;
                }
            }
        });
    for (auto &x : t)
        x.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace

// ---- the rebuild of a failing slice on a zone of the model card whose
// failing-slice mask the test sets

namespace
{
std::vector<int> reloc_script;
std::vector<u32> reloc_ebs;
std::mutex reloc_mu;

int scripted_relocate(ftl_instance *, void *, u32 eb)
{
    std::lock_guard<std::mutex> g(reloc_mu);
    reloc_ebs.push_back(eb);
    if (reloc_script.empty()) return 0;
    const int rc = reloc_script.front();
    reloc_script.erase(reloc_script.begin());
    return rc;
}

class rebuild_zone : public ncx_test::ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        reloc_script.clear();
        reloc_ebs.clear();
        rebuild_relocate_override = scripted_relocate;
    }
    void TearDown() override
    {
        // A case that failed half-way leaves its instance up, perhaps with
        // the rebuild threads running: stopped here, or the case hangs.
        if (live_) {
            if (full_)
                stop(live_);
            else
                down(live_);
        }
        rebuild_relocate_override = nullptr;
        ftl_zone::TearDown();
    }
    // The basic stage with pool 0's failing-slice mask set.
    ftl_instance *basic(u8 mask, int *err)
    {
        EXPECT_EQ(format(request(4096, 1)), 0);
        ndm_zone_params zp = zp_;
        zp.du[0].reserved = mask;
        live_ = up(err, &zp);
        return live_;
    }
    int full(ftl_instance *fi)
    {
        plat::module_scope s(mod_);
        const int rc = qftl_init_full_ftl(fi, &zp_, nullptr, nullptr);
        full_ = rc == 0;
        return rc;
    }
    // The threads and the full stage stopped by the case itself.
    void stopped_by_hand() { full_ = false; }
    void stop(ftl_instance *fi)
    {
        if (full_) {
            full_ = false;
            plat::module_scope s(mod_);
            btu_fseg_deinit_thread(fi);
            qftl_deinit_write(fi);
            qftl_deinit_full_ftl(fi);
        }
        down(fi);
    }
    void down(ftl_instance *fi)
    {
        live_ = nullptr;
        ftl_zone::down(fi);
    }
    // Pool 0's segments, marked or not.
    std::vector<u32> pool0(ftl_instance *fi, bool marked)
    {
        std::vector<u32> v;
        for (u32 s = 0; s < fi->total_segs; s++)
            if (fi->segs[s].pool == 0 &&
                ((segd_flags(&fi->segs[s]) & SEGD_F_NEEDS_REBUILD) != 0) == marked)
                v.push_back(s);
        return v;
    }
    // Every formatted dirty segment counts as erased and every mark but
    // those of `keep` is cleared as the erase would clear it.
    void settle(ftl_instance *fi, const std::vector<u32> &keep)
    {
        for (u32 s = 0; s < fi->total_segs; s++) {
            segment_descriptor &d = fi->segs[s];
            if (d.hdr.type == SEG_TYPE_DIRTY) d.hdr.type = SEG_TYPE_FREE;
            if (std::find(keep.begin(), keep.end(), s) == keep.end()) btu_rebuild_seg_done(fi, &d);
        }
    }
    // Segment `s` made passive data as a metadata-log replay would leave
    // it: its data-segment marker and every data block but the first
    // `holes` mapped (to keys from `*lbn` on). The recount at the full bring-up
    // then finds it holding data, so its rebuild mark stays for the threads.
    void give_data(ftl_instance *fi, u32 s, u32 holes, u64 *lbn)
    {
        plat::module_scope sc(mod_);
        const u32 first = s * fi->blks_per_seg;
        fi->segs[s].hdr.type = SEG_TYPE_PASSIVE;
        ASSERT_EQ(btu_rmap_add(fi, first, 0, (u64)-9, 0, 1, 0), 0);
        for (u32 j = holes; j < fi->blks_per_seg; j++) {
            // The ECC share of a write block holds no data.
            if (j % fi->blks_per_wb >= fi->data_blks_per_wb) continue;
            btu_trans_lock_lbn(fi, 0, *lbn);
            const int rc =
                btu_trans_write_map_pbn(fi, 0, *lbn, first + j, TRANS_WR_NO_LOOKUP, 0, 0);
            btu_trans_unlock_lbn(fi, 0, *lbn);
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(btu_rmap_add(fi, first + j, 0, *lbn, 0, 1, 0), 0);
            (*lbn)++;
        }
    }
    static bool rebuilding(ftl_instance *fi) { return READ_ONCE(fi->state) & FTL_ST_REBUILD; }

    ftl_instance *live_ = nullptr; // the basic stage is up
    bool full_ = false;            // and the full stage with its threads
};

TEST_F(rebuild_zone, failing_slice_per_pool_from_the_mask)
{
    int err = 1;
    ftl_instance *fi = basic(0x04, &err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(btu_rebuild_needed(fi, zone_), 1);
    EXPECT_EQ(btu_rebuild_get_failing_slice(fi, 0), 2u);
    for (u32 p = 1; p < fi->pool_count; p++)
        EXPECT_EQ(btu_rebuild_get_failing_slice(fi, p), 255u) << p;
    EXPECT_EQ(btu_rebuild_segs_pending(fi), (u32)pool0(fi, true).size());
    down(fi);

    fi = basic(0, &err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(fi->state & FTL_ST_REBUILD, 0u);
    for (u32 p = 0; p < fi->pool_count; p++)
        EXPECT_EQ(btu_rebuild_get_failing_slice(fi, p), 255u) << p;
    rebuild_status st;
    EXPECT_EQ(btu_rebuild_get_status(fi, &st), -EINVAL);
    down(fi);
}

TEST_F(rebuild_zone, two_failing_slices_refuse_the_bring_up_without_a_thread)
{
    const int threads = plat::kthread_live_count();
    plat::log_capture log;
    int err = 1;
    EXPECT_EQ(basic(0x06, &err), nullptr);
    EXPECT_EQ(err, -EIO);
    EXPECT_TRUE(log.contains("Data rebuild: multiple DBs replaced/bad"));
    EXPECT_EQ(plat::kthread_live_count(), threads);
}

TEST_F(rebuild_zone, seg_done_counts_a_marked_segment_once)
{
    int err = 1;
    ftl_instance *fi = basic(0x04, &err);
    ASSERT_NE(fi, nullptr) << err;
    const std::vector<u32> marked = pool0(fi, true), unmarked = pool0(fi, false);
    ASSERT_FALSE(marked.empty());
    const u32 pending = btu_rebuild_segs_pending(fi);
    btu_rebuild_seg_done(fi, &fi->segs[marked[0]]);
    btu_rebuild_seg_done(fi, &fi->segs[marked[0]]);
    EXPECT_EQ(btu_rebuild_segs_pending(fi), pending - 1);
    if (!unmarked.empty()) btu_rebuild_seg_done(fi, &fi->segs[unmarked[0]]);
    for (u32 s = 0; s < fi->total_segs; s++)
        if (fi->segs[s].pool != 0) btu_rebuild_seg_done(fi, &fi->segs[s]);
    EXPECT_EQ(btu_rebuild_segs_pending(fi), pending - 1);
    down(fi);
}

TEST_F(rebuild_zone, relocation_retries_and_gives_up_after_three_attempts)
{
    struct {
        std::vector<int> script;
        int rc, failures, repeats;
        bool ro;
    } const cases[] = {
        {{0}, 0, 0, 0, false},
        {{-EAGAIN, -EAGAIN, -EIO, 0}, 0, 3, 1, false},
        {{-EAGAIN, -EIO, -EAGAIN, -ENOSPC, -EIO}, -EROFS, 5, 1, true},
    };
    for (const auto &c : cases) {
        int err = 1;
        ftl_instance *fi = basic(0x04, &err);
        ASSERT_NE(fi, nullptr) << err;
        reloc_script = c.script;
        rebuilder_record rec{};
        plat::log_capture log;
        EXPECT_EQ(relocate_eb_retry(fi, nullptr, 3, 7, &rec), c.rc);
        EXPECT_EQ(rec.eb_failures, c.failures);
        EXPECT_EQ(rec.repeats, c.repeats);
        EXPECT_EQ(btu_is_readonly(fi), c.ro);
        EXPECT_EQ(log.contains("Rebuild on 7 persistently failed with -5"), c.ro);
        down(fi);
    }
}

// Passive segments are rebuilt (fully valid ones too), every erase block
// in order; a marked segment the recount finds without data is done there
// (made dirty, never relocated); the last thread ends the rebuild.
TEST_F(rebuild_zone, rebuild_relocates_every_marked_passive_segment)
{
    int err = 1;
    ftl_instance *fi = basic(0x04, &err);
    ASSERT_NE(fi, nullptr) << err;
    const std::vector<u32> marked = pool0(fi, true);
    ASSERT_GE(marked.size(), 4u);
    const u32 a = marked[0], b = marked[1], c = marked[2], empty = marked[3];
    settle(fi, {a, b, c, empty});
    ASSERT_EQ(fi->segs[empty].hdr.type, (u32)SEG_TYPE_FREE);
    // b has the best score, a every data block valid, c a bad erase block
    // that costs more than it has invalid.
    u64 lbn = 0;
    give_data(fi, b, 5, &lbn);
    give_data(fi, a, 0, &lbn);
    give_data(fi, c, 0, &lbn);
    fi->segs[c].bad_ebs = 1;
    const int threads = plat::kthread_live_count();
    plat::log_capture log;
    ASSERT_EQ(full(fi), 0);
    EXPECT_EQ(segd_flags(&fi->segs[empty]) & SEGD_F_NEEDS_REBUILD, 0u);
    EXPECT_NE(READ_ONCE(fi->segs[empty].hdr.type), (u32)SEG_TYPE_PASSIVE);
    ASSERT_TRUE(ncx_test::eventually([&] { return !rebuilding(fi); }));
    // Each segment moves once, its erase blocks in order, in whatever
    // order the thread found them.
    {
        std::lock_guard<std::mutex> g(reloc_mu);
        const u32 per = fi->ebs_per_seg;
        ASSERT_EQ(reloc_ebs.size(), 3u * per);
        std::vector<u32> segs;
        for (u32 i = 0; i < reloc_ebs.size(); i += per) {
            const u32 s = reloc_ebs[i] / per;
            segs.push_back(s);
            for (u32 e = 0; e < per; e++)
                EXPECT_EQ(reloc_ebs[i + e], s * per + e);
        }
        std::sort(segs.begin(), segs.end());
        std::vector<u32> want{a, b, c};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(segs, want);
    }
    EXPECT_EQ(btu_rebuild_segs_pending(fi), 0u);
    EXPECT_TRUE(log.contains("Starting RAID rebuild for device ncx"));
    EXPECT_TRUE(log.contains("RAID rebuild ended for for device ncx"));
    EXPECT_FALSE(btu_is_readonly(fi));
    rebuild_status st;
    EXPECT_EQ(btu_rebuild_get_status(fi, &st), -EINVAL);
    stop(fi);
    EXPECT_EQ(plat::kthread_live_count(), threads);
}

// The rebuild thread's choice over a hand-built pool: the best signed score
// (bad erase blocks cost their blocks) first, the first on a tie, skipped
// ones left out but reported, unmarked ones ignored. Two marked decoys with
// the best scores stand before the pool, which starts at segment 2.
TEST(rebuild_select, best_score_first_and_skipped_ones_reported)
{
    // Kinds: 'm' marked, 's' marked and skipped, 'u' unmarked, 'x' unmarked
    // with its skipped byte set.
    struct seg {
        char kind;
        u32 invalid, bad_ebs;
    };
    const struct {
        const char *what;
        std::vector<seg> pool;
        long want;
        bool any_skipped;
    } cases[] = {
        {"best score", {{'m', 5, 0}, {'m', 9, 0}, {'m', 12, 1}, {'u', 90, 0}}, 1, false},
        {"tie: the first", {{'m', 7, 0}, {'m', 3, 0}, {'m', 7, 0}}, 0, false},
        {"fully valid", {{'u', 8, 0}, {'m', 0, 0}}, 1, false},
        {"negative scores", {{'m', 0, 2}, {'m', 5, 1}}, 1, false},
        {"skipped best", {{'s', 50, 0}, {'m', 1, 0}}, 1, true},
        {"only skipped", {{'s', 5, 0}, {'u', 6, 0}}, -1, true},
        {"none marked", {{'u', 5, 0}, {'x', 6, 0}}, -1, false},
        {"empty", {}, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ftl_instance fi{};
        fi.blks_per_eb = 10;
        std::vector<segment_descriptor> segs(2 + c.pool.size());
        fi.segs = segs.data();
        std::vector<u8> skipped;
        for (u32 i = 0; i < segs.size(); i++) {
            const seg s = i < 2 ? seg{'m', 1000, 0} : c.pool[i - 2];
            if (s.kind == 'm' || s.kind == 's') segd_flags_set(&segs[i], SEGD_F_NEEDS_REBUILD);
            segs[i].invalid_count = s.invalid;
            segs[i].bad_ebs = s.bad_ebs;
            if (i >= 2) skipped.push_back(s.kind == 's' || s.kind == 'x');
        }
        bool any = !c.any_skipped;
        EXPECT_EQ(select_segment(&fi, 2, (u32)c.pool.size(), skipped.data(), &any), c.want);
        EXPECT_EQ(any, c.any_skipped);
    }
}

// A marked segment of another kind (a bad one, which the recount does not
// walk) is counted once and waited for; the threads stopped at unload leave
// the partition writable and the rebuild pending.
TEST_F(rebuild_zone, stopped_rebuild_leaves_the_partition_writable)
{
    int err = 1;
    ftl_instance *fi = basic(0x04, &err);
    ASSERT_NE(fi, nullptr) << err;
    const std::vector<u32> marked = pool0(fi, true);
    ASSERT_FALSE(marked.empty());
    // The bring-up waits for 5 rebuilt segments per pool.
    ASSERT_GT(marked.size(), 5 * fi->pool_count);
    const u32 s = marked.back();
    settle(fi, {s});
    fi->segs[s].hdr.type = SEG_TYPE_BAD;
    plat::log_capture log;
    ASSERT_EQ(full(fi), 0);
    rebuild_status st{};
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return btu_rebuild_get_status(fi, &st) == 0 && st.unexpected_failures == 1; }));
    EXPECT_EQ(st.segs_to_rebuild, 1u);
    EXPECT_EQ(st.segs_rebuilt, 0u);
    EXPECT_EQ(st.pools_needing, 1u);
    EXPECT_EQ(st.workers, 1u);
    stopped_by_hand();
    {
        plat::module_scope sc(mod_);
        btu_fseg_deinit_thread(fi);
        qftl_deinit_write(fi);
    }
    EXPECT_TRUE(rebuilding(fi));
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_FALSE(log.contains("Unable to Rebuild"));
    EXPECT_EQ(btu_rebuild_get_status(fi, &st), 0);
    EXPECT_EQ(st.unexpected_failures, 1u) << "counted once";
    EXPECT_EQ(st.workers, 0u);
    {
        plat::module_scope sc(mod_);
        qftl_deinit_full_ftl(fi);
    }
    down(fi);
}
} // namespace
