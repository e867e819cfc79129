// The map dump on a formatted zone of the model card: the map nodes saved
// at shut-down into dump segments and installed by the next start, once;
// the dumps that are never written and those a start must not use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <vector>

#include "btu_dump.h"
#include "btu_fseg.h"
#include "btu_full.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "btu_trans.h"
#include "bd_dw.h"
#include "ndm_api.h"
#include "bd_card_fixture.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

class map_dump : public ftl_zone
{
  protected:
    // Every case formats the zone and starts it at least twice: 64 erase
    // blocks a subchannel (at a spare its reserves fit in) still hold a map
    // of several pools and many nodes, at an eighth of the default's cost.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }

    void SetUp() override
    {
        dump_flags = 3;
        ftl_zone::SetUp();
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
    }
    void TearDown() override
    {
        dump_flags = 0;
        ftl_zone::TearDown();
    }

    // Every map key of a data node holds a block of the zone, as the saved
    // data nodes leave it; `hole` (when below the count) stays unmapped.
    static void map_keys(ftl_instance *fi, u32 hole = ~0u)
    {
        u32 nd = 0, nm = 0;
        btu_trans_max_nodes(fi, &nd, &nm);
        const u32 first = btu_trans_map_start(fi);
        for (u32 d = 0; d < nd; d++) {
            btu_trans_lock_lbn(fi, 0, first + d);
            ASSERT_EQ(btu_trans_write_map_pbn(fi, 0, first + d, d == hole ? 0 : 100 + d, 0, 0, 0),
                      0);
            btu_trans_unlock_lbn(fi, 0, first + d);
        }
    }
    static std::vector<u32> map_nodes(ftl_instance *fi)
    {
        u32 nd = 0, nm = 0;
        btu_trans_max_nodes(fi, &nd, &nm);
        std::vector<u32> v;
        for (u32 i = 0; i < nm; i++) {
            const u32 *n = static_cast<const u32 *>(btu_trans_get_map_node(fi, i));
            v.insert(v.end(), n, n + 1024);
        }
        return v;
    }
    // The dump segments of the instance: complete word and index of each.
    static std::vector<std::pair<u32, u32>> dump_segs(ftl_instance *fi)
    {
        std::vector<std::pair<u32, u32>> v;
        for (u32 s = 0; s < fi->total_segs; s++) {
            // The erase thread rewrites other segments' headers meanwhile.
            segment_descriptor *sd = &fi->segs[s];
            spin_lock(&sd->lock);
            if (sd->hdr.type == SEG_TYPE_DUMP)
                v.emplace_back(dump_seg_word(sd, DUMP_WORD_COMPLETE),
                               dump_seg_word(sd, DUMP_WORD_INDEX));
            spin_unlock(&sd->lock);
        }
        return v;
    }
    // The free segments, each with its erase count.
    static std::map<u32, u32> free_segs(ftl_instance *fi)
    {
        std::map<u32, u32> v;
        for (u32 s = 0; s < fi->total_segs; s++) {
            segment_descriptor *sd = &fi->segs[s];
            spin_lock(&sd->lock);
            if (sd->hdr.type == SEG_TYPE_FREE) v[s] = sd->hdr.erase_count;
            spin_unlock(&sd->lock);
        }
        return v;
    }
    // Those of `before` that left the free pool for anything but the log
    // or the reverse map (the collapse thread takes its segments while a
    // test runs), or were taken and given back (erased once more).
    static std::vector<u32> taken_since(ftl_instance *fi, const std::map<u32, u32> &before)
    {
        constexpr u32 theirs = 0x8u | SEG_TYPE_RMAPL0_ACTIVE | SEG_TYPE_RMAPL1_ACTIVE,
                      gone = SEG_TYPE_DIRTY | SEG_TYPE_ZOMBIE | SEG_TYPE_DUMP;
        std::vector<u32> v;
        for (const auto &[s, ec] : before) {
            segment_descriptor *sd = &fi->segs[s];
            spin_lock(&sd->lock);
            const u32 t = sd->hdr.type;
            const bool kept =
                t == SEG_TYPE_FREE ? sd->hdr.erase_count == ec : (t & theirs) && !(t & gone);
            spin_unlock(&sd->lock);
            if (!kept) v.push_back(s);
        }
        return v;
    }
    // The data nodes' save done: the map dump as the shut-down runs it.
    void dump(ftl_instance *fi)
    {
        plat::module_scope sc(mod_);
        btu_trans_map_dump_set_state(fi, DUMP_ST_SAVED);
        btu_paging_dump_map_nodes(fi);
    }
    // Up to the full FTL with the map keys saved and the map dumped, down
    // cleanly: what the dump holds.
    std::vector<u32> dumped_run()
    {
        ftl_instance *fi = full_up();
        if (!fi) return {};
        map_keys(fi);
        std::vector<u32> want = map_nodes(fi);
        dump(fi);
        EXPECT_EQ(dump_segs(fi), (std::vector<std::pair<u32, u32>>{{1, 0}}));
        full_down(fi);
        return want;
    }
};

// A clean stop's dump is installed by the next start (state 1, the same map
// nodes), and only by that one: its segments are dirty from then on, on
// flash too, so a later start that found no new dump rebuilds.
TEST_F(map_dump, clean_restart_installs_the_dump_once)
{
    const std::vector<u32> want = dumped_run();
    ASSERT_FALSE(want.empty());
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(btu_trans_map_dump_read_state(fi), DUMP_ST_MAP_NODES);
    EXPECT_EQ(map_nodes(fi), want);
    EXPECT_TRUE(dump_segs(fi).empty());
    down(fi);

    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(btu_trans_map_dump_read_state(fi), 0u);
    u32 nd = 0, nm = 0;
    btu_trans_max_nodes(fi, &nd, &nm);
    const u32 first = btu_trans_map_start(fi);
    u32 v = 0;
    qtree_lookup_unlocked(trans_of(fi)->tree, first, &v, nullptr);
    EXPECT_EQ(v, 0u) << "the old dump's map key";
    down(fi);
}

// A dump whose stop did not finish afterwards (no end marker: the next
// start is a dirty one) is found but never installed, and is gone for the
// start after it too.
TEST_F(map_dump, dirty_start_never_uses_the_dump)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    map_keys(fi);
    dump(fi);
    ASSERT_EQ(dump_segs(fi).size(), 1u);
    full_down(fi, false);
    for (int run = 0; run < 2; run++) {
        int err = 1;
        fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        EXPECT_EQ(btu_trans_map_dump_read_state(fi), 0u) << run;
        EXPECT_TRUE(dump_segs(fi).empty()) << run;
        u32 v = 1;
        qtree_lookup_unlocked(trans_of(fi)->tree, btu_trans_map_start(fi), &v, nullptr);
        EXPECT_EQ(v, 0u) << run;
        down(fi);
    }
}

// Dumps never written: nothing on flash and no segment taken.
TEST_F(map_dump, dumps_refused_take_no_segment)
{
    struct {
        const char *what;
        int flags;   // dump_flags before the start
        bool hole;   // a map key without its block
        bool frozen; // data nodes saved
        bool one_pool;
    } cases[] = {
        {"write bit clear", 1, false, true, false},
        {"a map node with a 0 entry", 3, true, true, false},
        {"data nodes not saved", 3, false, false, false},
        {"a zone with one pool", 3, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dump_flags = c.flags;
        ftl_instance *fi = full_up();
        ASSERT_NE(fi, nullptr);
        if (c.flags == 1) {
            EXPECT_EQ(dump_flags, 0) << "normalised at creation";
        }
        map_keys(fi, c.hole ? 0 : ~0u);
        const std::map<u32, u32> free_before = free_segs(fi);
        ASSERT_FALSE(free_before.empty());
        const u32 pools = fi->pool_count;
        if (c.one_pool) {
            // The erase thread walks the pools too, and the collapse's
            // releases feed it: both stop while the zone shows one pool.
            btu_mtlog_gc_deinit_thread(fi);
            ASSERT_EQ(qftl_btu_wait_for_erase(fi), 0);
            btu_fseg_deinit_thread(fi);
            fi->pool_count = 1;
        }
        {
            plat::module_scope sc(mod_);
            if (c.frozen) btu_trans_map_dump_set_state(fi, DUMP_ST_SAVED);
            btu_paging_dump_map_nodes(fi);
        }
        if (c.one_pool) {
            fi->pool_count = pools;
            plat::module_scope sc(mod_);
            ASSERT_EQ(btu_fseg_init_thread(fi), 0);
            ASSERT_EQ(btu_mtlog_gc_init_thread(fi), 0);
        }
        EXPECT_TRUE(dump_segs(fi).empty());
        EXPECT_EQ(taken_since(fi, free_before), std::vector<u32>{});
        full_down(fi);
        int err = 1;
        dump_flags = 3;
        fi = up(&err);
        ASSERT_NE(fi, nullptr);
        EXPECT_EQ(btu_trans_map_dump_read_state(fi), 0u);
        down(fi);
    }
}

// Two dump segments claiming index 0: the scan refuses the dump (-61)
// and the translation set-up ends with it.
TEST_F(map_dump, two_segments_with_one_index_refuse_the_dump)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    map_keys(fi);
    dump(fi);
    ASSERT_EQ(dump_segs(fi).size(), 1u);
    {
        plat::module_scope sc(mod_);
        segment_descriptor *sd = btu_get_free_seg(fi, SEG_TYPE_DUMP, fi->pool_count - 1, 2, 1);
        ASSERT_NE(sd, nullptr);
        dump_seg_word_set(sd, DUMP_WORD_COMPLETE, 1);
        dump_seg_word_set(sd, DUMP_WORD_INDEX, 0);
        ASSERT_EQ(btu_seg_write(fi, sd, 1), 0);
    }
    full_down(fi);
    plat::log_capture cap;
    int err = 1;
    fi = up(&err);
    EXPECT_EQ(fi, nullptr);
    EXPECT_EQ(err, -ENODATA);
    EXPECT_TRUE(cap.contains("has invalid data"));
}

// A dump whose segment of index 0 is not found (its header words say
// index 1): there is no header to read, so the start goes on without the
// dump (-5), rebuilds the map and releases the segment.
TEST_F(map_dump, dump_without_its_first_segment_is_not_used)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    map_keys(fi);
    dump(fi);
    ASSERT_EQ(dump_segs(fi).size(), 1u);
    {
        plat::module_scope sc(mod_);
        segment_descriptor *sd = nullptr;
        for (u32 s = 0; s < fi->total_segs && !sd; s++)
            if (READ_ONCE(fi->segs[s].hdr.type) == SEG_TYPE_DUMP) sd = &fi->segs[s];
        ASSERT_NE(sd, nullptr);
        spin_lock(&sd->lock);
        dump_seg_word_set(sd, DUMP_WORD_INDEX, 1);
        spin_unlock(&sd->lock);
        ASSERT_EQ(btu_seg_write(fi, sd, 1), 0);
    }
    full_down(fi);
    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(btu_trans_map_dump_read_state(fi), 0u);
    EXPECT_TRUE(dump_segs(fi).empty());
    u32 v = 1;
    qtree_lookup_unlocked(trans_of(fi)->tree, btu_trans_map_start(fi), &v, nullptr);
    EXPECT_EQ(v, 0u);
    down(fi);
}

// A dump that does not fit one segment: the writer goes on in write block
// 0 of a second segment (index 1), and the reader follows it there. The
// segments are made to hold fewer write blocks than the dump needs.
TEST_F(map_dump, dump_spanning_two_segments)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    map_keys(fi);
    const std::vector<u32> want = map_nodes(fi);
    auto *pg = static_cast<paging_ctx *>(trans_of(fi)->paging);
    const u32 wbs = 1 + pg->crc_wbs + (pg->ncrc - 1) / pg->nodes_per_wb + 1;
    ASSERT_GT(wbs, 1u);
    pg->seg_wbs = wbs - 1;
    pg->nsegs = 2;
    ncxcommon::debugctrl *f = fi->dbg;
    const int sev = f->severity;
    WRITE_ONCE(f->severity, 6);
    plat::log_capture cap;
    dump(fi);
    EXPECT_EQ(dump_segs(fi), (std::vector<std::pair<u32, u32>>{{1, 0}, {1, 1}}));
    int rc = 1;
    {
        plat::module_scope sc(mod_);
        btu_trans_map_dump_set_state(fi, 0);
        __atomic_fetch_and(&fi->state, ~FTL_ST_UNCLEAN, __ATOMIC_ACQ_REL);
        map_keys(fi, 0); // what the read installs must come from the dump
        rc = btu_paging_read_map_nodes(fi, 0);
        __atomic_fetch_or(&fi->state, FTL_ST_UNCLEAN, __ATOMIC_ACQ_REL);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cap.contains("selecting new seg for MAP scan"));
    EXPECT_FALSE(cap.contains("read partial dump"));
    EXPECT_EQ(btu_trans_map_dump_read_state(fi), DUMP_ST_MAP_NODES);
    EXPECT_EQ(map_nodes(fi), want);
    EXPECT_TRUE(dump_segs(fi).empty());
    WRITE_ONCE(f->severity, sev);
    full_down(fi);
}

// A damaged copy of a write block of the dump, read where the start reads
// it: a read fault on the NAND page of one column of the copy zeroes that
// copy. A CRC or node block is taken from its other copy; the header needs
// both, and a block lost on both copies loses the dump.
TEST_F(map_dump, damaged_copies)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    map_keys(fi);
    const std::vector<u32> want = map_nodes(fi);
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    const u32 crc_wbs = static_cast<paging_ctx *>(trans_of(fi)->paging)->crc_wbs;
    struct {
        const char *what;
        u32 wb;            // write block of the dump
        bool copy0, copy1; // copies damaged
        int rc;
        const char *log;
    } cases[] = {
        {"copy 0 of the CRC block", 1, true, false, 0, "CRC mismatch on first copy"},
        {"copy 1 of the header", 0, false, true, -EIO, nullptr},
        {"copy 0 of the header", 0, true, false, -EIO, nullptr},
        {"copy 0 of a node block", 1 + crc_wbs, true, false, 0, "crc validation failure"},
        {"both copies of the CRC block", 1, true, true, -EIO, "CRC mismatch on second copy"},
        {"both copies of a node block", 1 + crc_wbs, true, true, -EIO,
         "crc validation failed on both copies"},
    };
    const u32 ncols = zone_->ncols;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dump(fi);
        segment_descriptor *sd = nullptr;
        for (u32 s = 0; s < fi->total_segs && !sd; s++)
            if (READ_ONCE(fi->segs[s].hdr.type) == SEG_TYPE_DUMP) sd = &fi->segs[s];
        ASSERT_NE(sd, nullptr);
        const u64 off = ((u64)sd->hdr.first_wb + c.wb) * fi->wb_size;
        const u32 du = (u32)(off / zone_->du_bytes);
        std::vector<int> ids;
        for (u32 copy = 0; copy < 2; copy++) {
            if (!(copy ? c.copy1 : c.copy0)) continue;
            ncxcard::nand_fault nf;
            nf.op = ncxcard::nand_op::read;
            nf.result = ncxcard::nand_result::uncorrectable;
            nf.die = die_of(du, copy * ncols / 2);
            ASSERT_GE(nf.die, 0);
            nf.first_block = nf.last_block = ndm_du_block(zone_, du, off % zone_->du_bytes);
            nf.first_page = nf.last_page = (u32)(off % zone_->du_eb / zone_->du_wr_page);
            ids.push_back(card->nand()->add_fault(nf));
        }
        plat::log_capture cap;
        int rc = 1;
        {
            // As a clean start reads it (a running instance counts as unclean).
            plat::module_scope sc(mod_);
            btu_trans_map_dump_set_state(fi, 0);
            __atomic_fetch_and(&fi->state, ~FTL_ST_UNCLEAN, __ATOMIC_ACQ_REL);
            rc = btu_paging_read_map_nodes(fi, 0);
            __atomic_fetch_or(&fi->state, FTL_ST_UNCLEAN, __ATOMIC_ACQ_REL);
        }
        for (int id : ids)
            card->nand()->clear_fault(id);
        EXPECT_EQ(rc, c.rc);
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << c.log;
        }
        EXPECT_EQ(btu_trans_map_dump_read_state(fi), c.rc ? 0u : DUMP_ST_MAP_NODES);
        EXPECT_TRUE(dump_segs(fi).empty()) << "read once";
        if (!c.rc) {
            EXPECT_EQ(map_nodes(fi), want);
        }
        map_keys(fi);
    }
    full_down(fi);
}

// ---- the map area past the user capacity
class dump_area : public bd_card
{
  protected:
    static int ended(bio *b, u32, int error)
    {
        auto *self = static_cast<dump_area *>(b->bi_private);
        self->error_ = error;
        self->done_.store(1);
        return 0;
    }
    // n sectors at s through the device's request entry.
    int io(u64 s, u32 n, u8 *buf, bool write, u64 flags = 0)
    {
        done_ = 0;
        error_ = 1;
        bio b;
        bio_vec v;
        bio_for(b, v, s, n, buf, write, ended, this, flags);
        fmm_bdev_make_request(bd_->queue, &b);
        EXPECT_TRUE(eventually([&] { return done_.load() == 1; }));
        return error_;
    }

    // As map_dump's: 64 erase blocks a subchannel, at a spare the
    // reserves fit in.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    dump_area() { spare_ = 80; }

    void SetUp() override
    {
        dump_flags = 3;
        bd_card::SetUp();
    }
    void TearDown() override
    {
        dump_flags = 0;
        bd_card::TearDown();
    }

    // A fault's gate that opens at the stop's save of the data nodes and
    // stays open: the drive's timed jobs (log, collector) program at any
    // time before it, while the save's commits may reach the flash after
    // it ends. Read under the card's fault lock, so one at a time; once
    // open the instance is not read again (the stop frees it).
    static std::function<bool()> save_started(ftl_instance *fi)
    {
        auto open = std::make_shared<bool>(false);
        return [fi, open] {
            if (!*open) *open = btu_trans_map_dump_read_state(fi) & DUMP_ST_SAVING;
            return *open;
        };
    }

    std::atomic<int> done_{0};
    int error_ = 0;
};

// No host request reaches the saved data nodes: one that ends past the
// user capacity is refused whole, the FTL's own goes there.
TEST_F(dump_area, host_io_past_the_user_capacity_is_refused)
{
    const u64 end = bd_->user_capacity / 512;
    page_buf buf = page_aligned(8 * 512, 0x5A);
    struct {
        u64 sector;
        bool write;
        int want;
    } cases[] = {
        {end - 8, false, 0}, {end - 8, true, 0},    {end, false, -EIO},
        {end, true, -EIO},   {end - 4, true, -EIO}, {end + 800, false, -EIO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(io(c.sector, 8, buf.get(), c.write), c.want) << c.sector - end << " " << c.write;
    EXPECT_EQ(io(end, 8, buf.get(), false, BIO_FTL_INTERNAL), 0);
}

// A clean stop saves the data nodes and the map nodes; the next start
// reads both back (state 9, the node replay skipped) and has the map the
// writes left, and their data.
TEST_F(dump_area, clean_restart_reads_the_dump_back)
{
    const u64 nlbn = bd_->user_capacity / bd_->block_size;
    const u64 lbns[] = {0, 1, 7, 1500, nlbn - 1};
    page_buf buf = page_aligned(4096, 0);
    for (u64 l : lbns) {
        memset(buf.get(), (int)(l % 251) + 1, 4096);
        ASSERT_EQ(io(l * 8, 8, buf.get(), true), 0) << l;
    }
    auto mapped = [&] {
        std::vector<u32> v;
        for (u64 l : lbns)
            v.push_back(btu_trans_read_map_pbn(bd_->fi, 0, l, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, 0, 0));
        return v;
    };
    const std::vector<u32> want = mapped();
    for (u32 p : want)
        ASSERT_NE(p, 0u);
    ncxcommon::debugctrl *f = bd_->dbg;
    const int sev = f->severity;
    WRITE_ONCE(f->severity, 6);
    auto restart = [&](const char *expect) {
        plat::log_capture cap;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        EXPECT_TRUE(cap.contains(expect)) << expect;
        EXPECT_EQ(mapped(), want);
        for (u64 l : lbns) {
            ASSERT_EQ(io(l * 8, 8, buf.get(), false), 0);
            EXPECT_EQ(buf.get()[4095], (u8)(l % 251 + 1)) << l;
        }
    };
    restart("paging: read data nodes done: rmap_read_l0=0 9");
    WRITE_ONCE(f->severity, sev);
}

// A save that cannot finish leaves the dump state without "saved", so no
// map dump follows and the next start rebuilds the map from flash; the
// data written before reads back.
TEST_F(dump_area, failed_saves_leave_no_dump)
{
    struct {
        const char *what;
        bool read_only;
        const char *log; // said at the stop
    } cases[] = {
        {"a commit of the saved nodes fails", false, "dw commit of a map-dump context failed"},
        {"read-only at the stop", true, nullptr},
    };
    page_buf buf = page_aligned(4096, 0);
    ncxcommon::debugctrl *f = bd_->dbg;
    const int sev = f->severity;
    WRITE_ONCE(f->severity, 6);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (u64 l = 0; l < 64; l++) {
            memset(buf.get(), (int)l + 1, 4096);
            ASSERT_EQ(io(l * 8, 8, buf.get(), true), 0) << l;
        }
        int id = -1;
        if (c.read_only) {
            plat::module_scope sc(mod_);
            btu_set_readonly(bd_->fi, "test");
        } else {
            {
                plat::module_scope sc(mod_);
                ASSERT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
            }
            ncxcard::nand_fault nf;
            nf.op = ncxcard::nand_op::program;
            nf.result = ncxcard::nand_result::program_failed;
            nf.mode = ncxcard::nand_fault::when::once;
            nf.live = save_started(bd_->fi);
            id = card_->nand()->add_fault(nf);
        }
        plat::log_capture cap;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
        if (id >= 0) card_->nand()->clear_fault(id);
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << c.log;
        }
        EXPECT_FALSE(cap.contains("wrote map node seg"));
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        EXPECT_TRUE(cap.contains("paging: read data nodes done: rmap_read_l0=0 0"));
        for (u64 l = 0; l < 64; l++) {
            ASSERT_EQ(io(l * 8, 8, buf.get(), false), 0);
            EXPECT_EQ(buf.get()[4095], (u8)(l + 1)) << l;
        }
    }
    WRITE_ONCE(f->severity, sev);
}

// A map whose blocks carry data attributes is never dumped: a data node
// holds only the values, so a start from it would zero every attribute.
// The next start rebuilds the map from flash, attributes with it. (The
// device takes its attribute mode from the format at each start.)
TEST_F(dump_area, no_dump_of_a_map_with_data_attributes)
{
    page_buf buf = page_aligned(4096, 0);
    for (u64 l = 0; l < 64; l++) {
        memset(buf.get(), (int)l + 1, 4096);
        ASSERT_EQ(io(l * 8, 8, buf.get(), true), 0) << l;
    }
    ncxcommon::debugctrl *f = bd_->dbg;
    const int sev = f->severity;
    WRITE_ONCE(f->severity, 6);
    bd_->dattr_mode = 1;
    plat::log_capture cap;
    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    EXPECT_TRUE(cap.contains("paging: blocks carry data attributes, no dump"));
    EXPECT_FALSE(cap.contains("wrote map node seg"));
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    EXPECT_TRUE(cap.contains("paging: read data nodes done: rmap_read_l0=0 0"));
    WRITE_ONCE(f->severity, sev);
    for (u64 l = 0; l < 64; l++) {
        ASSERT_EQ(io(l * 8, 8, buf.get(), false), 0);
        EXPECT_EQ(buf.get()[4095], (u8)(l + 1)) << l;
    }
}

// The card's test geometry (4 MB segments): a workload that fills several
// segments of every pool, saved at a clean stop and read back at the next
// start (state 9) with the map and the data it left.
class dump_small : public dump_area
{
  protected:
    static void SetUpTestSuite() { SetUpSmallGeometrySuite(); }
    void SetUp() override
    {
        spare_ = 70;
        dump_area::SetUp();
    }
};

TEST_F(dump_small, several_segments_a_pool_read_back)
{
    ftl_instance *fi = bd_->fi;
    const u32 P = fi->pool_count;
    const u64 per_seg = fi->blks_per_seg;
    // A quarter past one segment's worth a pool: the pools open a second.
    const u64 n = P * (per_seg + per_seg / 4);
    ASSERT_LE(n * bd_->block_size, bd_->user_capacity);
    const u32 spb = bd_->block_size / 512;
    const u32 run = 8; // blocks a request (the most a read takes)
    page_buf buf = page_aligned(run * bd_->block_size, 0);
    auto fill = [&](u64 first) {
        for (u64 b = 0; b < run; b++)
            memset(buf.get() + b * bd_->block_size, (int)((first + b) % 251) + 1, bd_->block_size);
    };
    for (u64 l = 0; l < n; l += run) {
        fill(l);
        ASSERT_EQ(io(l * spb, run * spb, buf.get(), true), 0) << l;
    }
    // The pools reached past their first segment (all but two at least:
    // the writes do not spread evenly).
    std::vector<u32> used(P, 0);
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        spin_lock(&sd->lock);
        const u32 t = sd->hdr.type;
        if ((t == SEG_TYPE_ACTIVE || t == SEG_TYPE_PASSIVE) && sd->pool < P) used[sd->pool]++;
        spin_unlock(&sd->lock);
    }
    EXPECT_GE(std::count_if(used.begin(), used.end(), [](u32 u) { return u >= 2; }), P - 2);
    auto mapped = [&] {
        std::vector<u32> v;
        for (u64 l = 0; l < n; l++)
            v.push_back(btu_trans_read_map_pbn(bd_->fi, 0, l, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, 0, 0));
        return v;
    };
    const std::vector<u32> want = mapped();
    ncxcommon::debugctrl *f = bd_->dbg;
    const int sev = f->severity;
    WRITE_ONCE(f->severity, 6);
    plat::log_capture cap;
    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    EXPECT_TRUE(cap.contains("wrote map node seg"));
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    EXPECT_TRUE(cap.contains("paging: read data nodes done: rmap_read_l0=0 9"));
    WRITE_ONCE(f->severity, sev);
    EXPECT_EQ(mapped(), want);
    page_buf want_buf = page_aligned(run * bd_->block_size, 0);
    for (u64 l = 0; l < n; l += run) {
        fill(l);
        ASSERT_EQ(io(l * spb, run * spb, want_buf.get(), false), 0) << l;
        ASSERT_EQ(memcmp(want_buf.get(), buf.get(), run * bd_->block_size), 0) << l;
    }
}

} // namespace
} // namespace ncx_test
