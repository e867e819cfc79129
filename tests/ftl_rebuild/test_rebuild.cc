// The forward map rebuilt at the full bring-up of a zone of the model card,
// after a clean stop and after a stop that left the zone dirty: the map
// holds exactly what the metadata log acknowledged, the segments' invalid
// counts agree with it, and a block held by two keys takes the instance
// read-only instead of stopping the host. A power cut of host and card at a
// chosen program of the log gives back one prefix of the log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "btu_fseg.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "btu_trans.h"
#include "mtlog_tap.h"
#include "qftl_facade.h"
#include "test_support.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
// Map updates through the facade on a zone of the model card.
class rebuild_ops : public ftl_zone
{
  protected:
    // Under the segment's lock: the collapse thread reads it meanwhile.
    static void hold_refs(ftl_instance *fi, u32 seg)
    {
        spin_lock(&fi->segs[seg].lock);
        fi->segs[seg].alloc_refs = 1 << 20;
        spin_unlock(&fi->segs[seg].lock);
    }
    // A free segment the updates take their blocks from, announced to the
    // log as a data segment.
    u32 data_segment(ftl_instance *fi)
    {
        // Under each segment's lock: the erase thread retypes segments.
        auto type = [fi](u32 k) {
            spin_lock(&fi->segs[k].lock);
            const u32 t = fi->segs[k].hdr.type;
            spin_unlock(&fi->segs[k].lock);
            return t;
        };
        u32 s = fi->total_segs;
        while (s-- > 0 && type(s) != SEG_TYPE_FREE) {
        }
        EXPECT_LT(s, fi->total_segs);
        hold_refs(fi, s);
        const u32 base = s << fi->seg_shift;
        plat::module_scope sc(mod_);
        EXPECT_EQ(btu_mtlog_reserve_entries(fi, 1), 0);
        EXPECT_EQ(qftl_btu_set_data_segment_map(fi, base, 0), 0);
        return base;
    }
    // `old`: the block the key holds now (0: none).
    void map(ftl_instance *fi, u64 lbn, u32 pbn, u32 old = 0)
    {
        plat::module_scope sc(mod_);
        const qftl_map_update u{lbn, pbn, 0, 0};
        const u32 ec = old ? fi->segs[old >> fi->seg_shift].hdr.erase_count : 0;
        int dropped = 0;
        ASSERT_EQ(qftl_btu_update_map(fi, &u, old, ec, 0, &dropped, 0, 0), 0);
        ASSERT_EQ(dropped, 0);
    }
    u32 lookup(ftl_instance *fi, u64 lbn)
    {
        return btu_trans_read_map_pbn(fi, 0, lbn, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, 0);
    }
    void log_barrier(ftl_instance *fi)
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
    }
};

class rebuild : public rebuild_ops
{
  protected:
    // Every case formats and restarts the zone, and each start recounts all
    // of it: on 64 erase blocks a subchannel (at a spare its reserves fit
    // in) every recount worker still gets a range of its own, at an eighth
    // of the default zone's cost.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }

    void SetUp() override
    {
        ftl_zone::SetUp();
        saved_thrs_ = num_init_thrs;
        mtlog_tap_install(false);
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
    }
    void TearDown() override
    {
        num_init_thrs = saved_thrs_;
        ftl_zone::TearDown();
    }

    // `twice`: a second clean restart with nothing written between.
    void restart_case(bool clean, int thrs, bool synced = false, bool twice = false);

    int saved_thrs_ = 0;
};

// Updates, an overwrite and a delete, then a stop and a start: the rebuilt
// map, the recount and the instance's totals agree with what was written.
void rebuild::restart_case(bool clean, int thrs, bool synced, bool twice)
{
    num_init_thrs = thrs;
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 base = data_segment(fi);
    // The i-th block the data path could write: none of a write block's
    // ECC share, which the reverse map's nodes on flash leave out.
    const u32 data = fi->blks_per_wb - rmap_of(fi)->g.lost;
    auto blk = [&](u32 i) { return base + i / data * fi->blks_per_wb + i % data; };
    const u32 n = std::min<u32>(fi->blks_per_seg / 2, 300);
    for (u32 i = 0; i < n; i++)
        map(fi, 10 + i, blk(i));
    map(fi, 10, blk(n), blk(0)); // blk(0) no longer holds anything
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(qftl_btu_delete_map(fi, 0, 11, 1, 0), 0);
    }
    log_barrier(fi);
    if (synced) {
        // The reverse map's nodes on flash: the start reads them back.
        plat::module_scope sc(mod_);
        ASSERT_EQ(btu_rmap_sync(fi), 0);
    }
    const u32 seg = base >> fi->seg_shift;
    full_down(fi, clean);

    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ((fi->state & FTL_ST_UNCLEAN) != 0, !clean);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(lookup(fi, 10), blk(n));
    EXPECT_EQ(lookup(fi, 11), 0u) << "deleted";
    for (u32 i = 2; i < n; i++)
        ASSERT_EQ(lookup(fi, 10 + i), blk(i)) << i;
    EXPECT_EQ(lookup(fi, 10 + n), 0u) << "never written";
    // Blocks 2 .. n are valid: n - 1 of them.
    EXPECT_EQ(fi->segs[seg].invalid_count, fi->blks_per_seg - (n - 1));
    EXPECT_EQ(fi->valid_blocks, (u64)(n - 1));
    EXPECT_EQ(fi->segs[seg].hdr.type & ~SEG_TYPE_ACTIVE, SEG_TYPE_PASSIVE);
    if (twice) {
        // The stop keeps the log it read back, though it wrote nothing.
        full_down(fi);
        fi = full_up();
        ASSERT_NE(fi, nullptr);
        EXPECT_FALSE(btu_is_readonly(fi));
        EXPECT_EQ(lookup(fi, 10), blk(n));
        for (u32 i = 2; i < n; i++)
            ASSERT_EQ(lookup(fi, 10 + i), blk(i)) << i;
        EXPECT_EQ(fi->valid_blocks, (u64)(n - 1));
    }
    // Writable: the log goes on from where it was.
    hold_refs(fi, seg);
    map(fi, 5, blk(1));
    log_barrier(fi);
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
}

TEST_F(rebuild, acknowledged_mappings_come_back_after_a_clean_stop)
{
    restart_case(true, 8);
}
TEST_F(rebuild, acknowledged_mappings_come_back_after_two_clean_restarts)
{
    restart_case(true, 8, false, true);
}
TEST_F(rebuild, acknowledged_mappings_come_back_after_an_unclean_stop)
{
    restart_case(false, 8);
}
// One recount thread: the caller covers every block alone.
TEST_F(rebuild, one_recount_thread_counts_the_same)
{
    restart_case(false, 1);
}
// The reverse map's nodes read back from flash, by eight workers and by
// the reader alone.
TEST_F(rebuild, reverse_map_nodes_read_back_by_eight_workers)
{
    restart_case(true, 8, true);
}
TEST_F(rebuild, reverse_map_nodes_read_back_by_the_reader_alone)
{
    restart_case(true, 1, true);
}
// A stop that left the zone dirty after a sync: the log is replayed on top
// of the nodes read back.
TEST_F(rebuild, reverse_map_nodes_and_the_log_after_an_unclean_stop)
{
    restart_case(false, 8, true);
}
TEST_F(rebuild, reverse_map_nodes_and_the_log_after_an_unclean_stop_one_worker)
{
    restart_case(false, 1, true);
}

// A collapse cycle gives the log back only once the card can no longer
// tear the map units it wrote: the pages the next program of their erase
// blocks would leave open (the card's own rule) hold fillers alone. The
// L1 read at the next start steps over the fillers.
TEST_F(rebuild, a_collapse_cycle_leaves_no_map_unit_open_to_the_next_program)
{
    const u32 saved = mtlog_collapse_enable;
    mtlog_collapse_enable = 0; // the cycle runs here
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 base = data_segment(fi);
    const u32 data = fi->blks_per_wb - rmap_of(fi)->g.lost;
    for (u32 i = 0; i < 40; i++)
        map(fi, 10 + i, base + i / data * fi->blks_per_wb + i % data);
    log_barrier(fi);
    rmap_state *r = rmap_of(fi);
    const u32 stab0[2] = {r->l0.stab_units, r->l1.stab_units};
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(mt_commit_collapsed_data(fi), 0);
    }
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    const u32 ppb = card->nand()->geometry().pages_per_block, per = fi->wbs_per_eb;
    ASSERT_EQ(per, ppb) << "a write block is one page of each die";
    const map_seg_list *lists[2] = {&r->l0, &r->l1};
    for (u32 k = 0; k < 2; k++) {
        const u32 fillers = lists[k]->stab_units - stab0[k], next = lists[k]->wpos % per;
        EXPECT_GT(fillers, 0u) << "L" << k;
        const u32 first_filler = next - fillers;
        for (u32 w : ncxcard::nand_unstable_pages(next, ppb))
            EXPECT_GE(w, first_filler) << "L" << k << " page " << w << " next " << next;
    }
    full_down(fi);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(btu_is_readonly(fi));
    for (u32 i = 0; i < 40; i++)
        EXPECT_EQ(lookup(fi, 10 + i), base + i / data * fi->blks_per_wb + i % data) << i;
    full_down(fi);
    mtlog_collapse_enable = saved;
}

// Two keys on one block: the recount sees it and the instance comes up
// read-only, serving reads.
TEST_F(rebuild, a_block_held_by_two_keys_makes_the_instance_read_only)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 base = data_segment(fi);
    map(fi, 7, base + 3);
    map(fi, 8, base + 3);
    log_barrier(fi);
    full_down(fi);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(lookup(fi, 7), base + 3);
    EXPECT_EQ(lookup(fi, 8), base + 3);
    // The instance's threads read the state word as it changes.
    __atomic_fetch_and(&fi->state, ~FTL_ST_READONLY, __ATOMIC_SEQ_CST);
    full_down(fi);
}

// A failed program of a log commit: the log's write buffers are written
// again at the next erase block of its segment and the log goes on there;
// the start after a clean stop brings back every update, writable. The
// collapse stays off: its release of the failed segment marks the erase
// block bad, and on this small zone one grown bad row uses up the spare
// reserve (read-only, as it should be).
TEST_F(rebuild, a_failed_log_program_loses_no_update)
{
    struct keep_off {
        u32 saved = mtlog_collapse_enable;
        keep_off() { mtlog_collapse_enable = 0; }
        ~keep_off() { mtlog_collapse_enable = saved; }
    } off;
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 base = data_segment(fi);
    const u32 data = fi->blks_per_wb - rmap_of(fi)->g.lost;
    auto blk = [&](u32 i) { return base + i / data * fi->blks_per_wb + i % data; };
    // Enough to fill a few DU pairs of the log, so that commits come
    // while updates still stream in.
    const u32 n = std::min<u32>(fi->blks_per_seg / 2, 1500);
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::program;
    nf.result = ncxcard::nand_result::program_failed;
    nf.mode = ncxcard::nand_fault::when::once;
    const int id = card->nand()->add_fault(nf);
    for (u32 i = 0; i < n; i++) {
        {
            plat::module_scope sc(mod_);
            ASSERT_EQ(btu_mtlog_reserve_entries(fi, 1), 0);
        }
        map(fi, 10 + i, blk(i));
    }
    log_barrier(fi);
    card->nand()->clear_fault(id);
    EXPECT_GT(mtlog_of(fi)->commit_failures, 0u) << "the fault met a log commit";
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);

    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_FALSE(btu_is_readonly(fi));
    u32 kept = 0;
    for (u32 i = 0; i < n; i++)
        kept += lookup(fi, 10 + i) == blk(i);
    EXPECT_EQ(kept, n);
    EXPECT_EQ(fi->valid_blocks, (u64)n);
    // A read-only instance stops as any other.
    __atomic_fetch_and(&fi->state, ~FTL_ST_READONLY, __ATOMIC_SEQ_CST);
    full_down(fi);
}

// ---- the split of the keys over the recount workers

// Threads take ranges of nlbn / n keys; the caller takes the range after
// the threads it made up to the last key, also when some were not made.
TEST(lbn_split, ranges_of_the_workers_and_the_caller)
{
    struct {
        u64 nlbn;
        u32 n, k;
        bool to_end, some;
        u64 first, last;
    } cases[] = {
        {1000003, 8, 0, false, true, 0, 124999},
        {1000003, 8, 6, false, true, 750000, 874999},
        {1000003, 8, 7, true, true, 875000, 1000002}, // the caller after 7 threads
        {1000003, 8, 2, true, true, 250000, 1000002}, // the third thread not made
        {1000003, 1, 0, true, true, 0, 1000002},      // one worker: the caller alone
        {5, 8, 0, false, false, 0, 0},                // fewer keys than workers
        {5, 8, 0, true, true, 0, 4},
        {0, 8, 0, true, false, 0, 0},
    };
    for (const auto &c : cases) {
        u64 first = 0, last = 0;
        const bool some = btu_lbn_split(c.nlbn, c.n, c.k, c.to_end, &first, &last);
        EXPECT_EQ(some, c.some) << c.nlbn << "/" << c.n << " #" << c.k;
        if (!some) continue;
        EXPECT_EQ(first, c.first) << c.nlbn << "/" << c.n << " #" << c.k;
        EXPECT_EQ(last, c.last) << c.nlbn << "/" << c.n << " #" << c.k;
    }
}

// ---- a power cut of the host and the card, and the start after it

// Where power goes: `arm_at` updates into the workload (after the log
// switched segments, when it does there, and the collapse that follows is
// over; or, with `in_collapse`, just before that switch, so that the cut
// falls among the collapse's writes; a second switch at SWITCH2_AT when the
// cut is armed there, so that the cut falls among a collapse that follows
// one which gave its log back), at the `program`th program from
// then; `beyond`: log pairs written after the last forced commit come back
// too (the card's hold-up programs the open pair); -1: either.
// Programs of a collapse cycle the cut suite stops at, one case each: a
// cycle here takes some 50 (the log's commit, the map's nodes and header,
// the fillers, the segment headers of the release).
constexpr u32 CUT_PROGRAMS[] = {1, 4, 13, 34, 51};

struct cut_case {
    const char *what;
    u32 arm_at;
    u32 program;
    int beyond;
    bool in_collapse;
    // Cuts of one cycle differ in where the workload stops, not in which
    // threads meet in it or in the start after it: ThreadSanitizer runs one
    // cut a cycle, the other builds every one.
    bool under_tsan = true;
};

// The zone's card lives in an image folder that the workload's process
// (a death test's child, killed by the cut) and the start after it share.
class crash : public rebuild_ops, public ::testing::WithParamInterface<cut_case>
{
  public:
    static constexpr u32 SWITCH_AT = 150; // the workload's forced segment switch
    static constexpr u32 SWITCH2_AT = 300;

  protected:
    static constexpr const char *IMAGE_ENV = "NCX_TEST_REBUILD_CUT_IMAGE";
    // The parent's clock, for the child to start from. The child is a new
    // process whose clock starts near zero: on its own clock, what it writes
    // is as old to the parent as the parent's clock has run (weeks, after a
    // suite that ages data), and the parent's boot meets over-age data.
    static constexpr const char *CLOCK_ENV = "NCX_TEST_REBUILD_CUT_CLOCK";
    // The parent's clock starts the suite weeks on, as after a suite that
    // let data age, whatever ran before.
    static constexpr u64 SUITE_START_NS = 30ull * 86400 * 1000000000;
    static constexpr u32 UPDATES = 2000;
    static constexpr u64 LBN0 = 1000;

    static void SetUpTestSuite()
    {
        clock_ = std::make_unique<virtual_clock>();
        if (!getenv(IMAGE_ENV)) plat::clock_advance_ns(SUITE_START_NS);
        test_ftl::reset();
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        test_ftl::reset();
        clock_.reset();
    }
    void SetUp() override
    {
        // The parent makes the folder; the child finds it in its
        // environment.
        if (const char *d = getenv(IMAGE_ENV)) {
            dir_ = d;
            const char *t = getenv(CLOCK_ENV);
            ASSERT_NE(t, nullptr);
            const u64 at = strtoull(t, nullptr, 10), now = plat::clock_now_ns();
            if (at > now) plat::clock_advance_ns(at - now);
            return;
        }
        dir_ = (std::filesystem::temp_directory_path() /
                ("ncx-rebuild-cut-" + std::to_string(getpid())))
                   .string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv(IMAGE_ENV, dir_.c_str(), 1);
        setenv(CLOCK_ENV, std::to_string(plat::clock_now_ns()).c_str(), 1);
        owner_ = true;
    }
    void TearDown() override
    {
        stop();
        mtlog_collapse_enable = saved_collapse_;
        if (owner_) {
            unsetenv(IMAGE_ENV);
            unsetenv(CLOCK_ENV);
            std::filesystem::remove_all(dir_);
        }
    }

    // The card from its image, the driver on it and the zone's fixture.
    void boot()
    {
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.image_dir = dir_ + "/card";
        auto c = ncxcard::gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_EQ(ncxcard::host_add(std::move(c)), 0);
        ncxv3::eb_per_schan = 64;
        const int rc =
            plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pms"}, &why);
        ncxv3::eb_per_schan = 0;
        ASSERT_EQ(rc, 0) << why;
        ftl_zone::SetUp();
        ftl_flash_override = nullptr; // everything on the card's flash
        booted_ = true;
    }
    void stop()
    {
        if (!booted_) return;
        ftl_zone::TearDown();
        plat::release_parks();
        EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        ncxcard::host_remove_all();
        booted_ = false;
    }

    // The workload, a pure function of the data segment's first block:
    // fresh keys, overwrites and deletes (block 1), on the blocks the data
    // path writes (none of a write block's ECC share).
    struct step {
        u64 lbn;
        u32 pbn;
    };
    static std::vector<step> plan(ftl_instance *fi, u32 base)
    {
        const u32 per_wb = fi->blks_per_wb, data = per_wb - rmap_of(fi)->g.lost;
        std::vector<step> v;
        std::map<u64, u32> m;
        u32 j = 0;
        for (u32 i = 0; i < UPDATES; i++) {
            step s{LBN0 + i, 0};
            if (i % 7 == 6 && m.count(LBN0 + i - 6)) {
                s = {LBN0 + i - 6, 1};
                m.erase(s.lbn);
            } else {
                if (i % 5 == 4 && m.count(LBN0 + i - 4)) s.lbn = LBN0 + i - 4;
                s.pbn = base + j / data * per_wb + j % data;
                j++;
                m[s.lbn] = s.pbn;
            }
            v.push_back(s);
        }
        return v;
    }
    // What the map holds after the first n steps.
    static std::map<u64, u32> after(const std::vector<step> &v, u32 n)
    {
        std::map<u64, u32> m;
        for (u32 i = 0; i < n; i++)
            if (v[i].pbn == 1)
                m.erase(v[i].lbn);
            else
                m[v[i].lbn] = v[i].pbn;
        return m;
    }

    // Neither asked for nor busy: what a commit woke has finished.
    static bool collapse_idle(ftl_instance *fi)
    {
        mtlog_ctx *mc = mtlog_of(fi);
        return eventually(
            [&] { return !READ_ONCE(mc->mtc.word) && !READ_ONCE(mc->collapse_in_progress); });
    }

    // The child's end when the workload itself goes wrong.
    [[noreturn]] static void fail(const char *why)
    {
        fprintf(stderr, "workload: %s\n", why);
        _exit(1);
    }
    void note(int fd, char kind, u32 n)
    {
        char line[32];
        const int len = snprintf(line, sizeof(line), "%c %u\n", kind, n);
        if (write(fd, line, (size_t)len) != len) fail("note");
    }

    // In the child: format, bring up, write until the power goes.
    void workload(const cut_case &c)
    {
        mtlog_collapse_enable = c.in_collapse ? 1 : 0;
        ncxcard::host_set_power_loss([](const std::string &) { _exit(3); });
        boot();
        if (HasFatalFailure()) fail("boot");
        if (format(request(4096, 0, 80))) fail("format");
        ftl_instance *fi = full_up();
        if (!fi) fail("bring-up");
        const int fd = open((dir_ + "/steps").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) fail(("open steps: " + std::string(strerror(errno))).c_str());
        const u32 base = data_segment(fi);
        note(fd, 'B', base);
        const std::vector<step> v = plan(fi, base);
        if ((v.back().pbn >> fi->seg_shift) != (base >> fi->seg_shift)) fail("segment too small");
        auto commit = [&](u32 done, bool settle) {
            plat::module_scope sc(mod_);
            btu_initiate_metalog_retention(fi, 1, 1);
            note(fd, 'D', done);
            // The commit wakes the collapse: let it finish first.
            if (settle && !collapse_idle(fi)) fail("collapse");
        };
        auto arm = [&] {
            auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
            card->nand()->cut_power_at(ncxcard::nand_op::program, c.program);
        };
        commit(0, true);
        std::map<u64, u32> m;
        for (u32 i = 0; i < UPDATES; i++) {
            const bool cut_here = i == c.arm_at && c.in_collapse;
            if (cut_here) arm();
            if (i == SWITCH_AT || (i == SWITCH2_AT && c.arm_at == SWITCH2_AT))
                commit(i, !cut_here);
            if (i == c.arm_at && !c.in_collapse) arm();
            note(fd, 'I', i + 1);
            const step &s = v[i];
            plat::module_scope sc(mod_);
            if (s.pbn == 1) {
                if (qftl_btu_delete_map(fi, 0, s.lbn, 0, 0)) fail("delete");
                m.erase(s.lbn);
                continue;
            }
            const auto it = m.find(s.lbn);
            const u32 old = it == m.end() ? 0 : it->second;
            const qftl_map_update u{s.lbn, s.pbn, 0, 0};
            int dropped = 0;
            if (btu_mtlog_reserve_entries(fi, 1)) fail("credit");
            const u32 ec = old ? fi->segs[old >> fi->seg_shift].hdr.erase_count : 0;
            if (qftl_btu_update_map(fi, &u, old, ec, 0, &dropped, 0, 0) || dropped) fail("update");
            m[s.lbn] = s.pbn;
        }
        qftl_btu_mtlog_barrier(fi);
        // The updates can outrun the cycle the cut was armed in: its later
        // programs come after the last update.
        if (c.in_collapse && !collapse_idle(fi)) fail("collapse");
        _exit(0); // the power never went
    }

    std::string dir_;
    bool owner_ = false, booted_ = false;
    u32 saved_collapse_ = mtlog_collapse_enable;
};

// Power goes at a chosen program while updates stream into the log; the
// start after it, a dirty one, gives back the updates of one prefix of the
// log: at least every update a forced commit made durable, no update never
// issued, and no later update without the earlier ones. The instance is
// writable afterwards.
TEST_P(crash, the_map_comes_back_as_a_prefix_of_the_log)
{
    const cut_case c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (!c.under_tsan) GTEST_SKIP() << "another cut of the same cycle: run in the other builds";
#endif
    EXPECT_EXIT(workload(c), ::testing::ExitedWithCode(3), "");
    std::map<char, u32> noted; // the last of each kind
    {
        std::ifstream in(dir_ + "/steps");
        char kind = 0;
        u32 n = 0;
        while (in >> kind >> n)
            noted[kind] = n;
    }
    const u32 durable = noted['D'], issued = noted['I'], base = noted['B'];
    ASSERT_GT(issued, 0u);
    mtlog_collapse_enable = c.in_collapse ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(boot());
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_NE(fi->state & FTL_ST_UNCLEAN, 0u);
    EXPECT_FALSE(btu_is_readonly(fi));
    const std::vector<step> v = plan(fi, base);
    std::map<u64, u32> got;
    for (u32 i = 0; i < UPDATES; i++)
        if (const u32 p = lookup(fi, LBN0 + i)) got[LBN0 + i] = p;
    u32 prefix = ~0u;
    for (u32 n = durable; n <= issued && prefix == ~0u; n++)
        if (after(v, n) == got) prefix = n;
    ASSERT_NE(prefix, ~0u) << c.what << ": " << got.size() << " keys mapped, durable " << durable
                           << ", issued " << issued;
    if (c.beyond >= 0) {
        EXPECT_EQ(prefix > durable, c.beyond != 0) << prefix << " of " << issued;
    }
    EXPECT_EQ(fi->valid_blocks, (u64)got.size());
    // Writable: a new update goes through the log and stays, also once the
    // reverse map's nodes that hold it are on flash (the collapse writes
    // them on a commit; with no collapse thread, the sync is the test's).
    // The update takes the last block of the segment that the data path
    // writes: none of a write block's ECC share, which those nodes leave
    // out.
    hold_refs(fi, base >> fi->seg_shift);
    const u32 data = fi->blks_per_wb - rmap_of(fi)->g.lost;
    const u32 spare = base + fi->blks_per_seg - fi->blks_per_wb + data - 1;
    ASSERT_LT(v.back().pbn, spare);
    map(fi, 7, spare);
    log_barrier(fi);
    {
        plat::module_scope sc(mod_);
        if (c.in_collapse) {
            btu_initiate_metalog_retention(fi, 1, 1);
            EXPECT_TRUE(collapse_idle(fi));
        } else {
            EXPECT_EQ(btu_rmap_sync(fi), 0);
        }
    }
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(lookup(fi, 7), spare);
    full_down(fi);
}

std::string case_name(const ::testing::TestParamInfo<cut_case> &i)
{
    std::string n = i.param.what;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(cuts, crash,
                         ::testing::Values(cut_case{"early", 0, 1, 1, false},
                                           cut_case{"mid-log-segment", crash::SWITCH_AT, 3, 1,
                                                    false},
                                           cut_case{"just after a log-segment switch",
                                                    crash::SWITCH_AT, 1, 1, false, false}),
                         case_name);

// With the collapse thread on: the same cut, and cuts at each program of
// the collapse cycle a log-segment switch starts, the first one and one
// after a cycle that gave log segments back (a cut there must not tear the
// map units that stand for the released log).
std::vector<cut_case> collapse_cuts()
{
    static std::deque<std::string> names; // the cases keep pointers into it
    std::vector<cut_case> v{{"early", 0, 1, -1, true}};
    for (u32 at : {crash::SWITCH_AT, crash::SWITCH2_AT})
        for (u32 k : CUT_PROGRAMS) {
            names.push_back((at == crash::SWITCH_AT ? "first cycle " : "later cycle ") +
                            std::to_string(k));
            v.push_back({names.back().c_str(), at, k, -1, true, k == CUT_PROGRAMS[2]});
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(cuts_in_collapse, crash, ::testing::ValuesIn(collapse_cuts()), case_name);

} // namespace
} // namespace ncx_test
