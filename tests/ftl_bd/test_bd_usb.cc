// The sector-granular write path on a zone of the model card brought to the
// full FTL: writes that do not cover whole FTL blocks read back byte-exact
// (over data written before, across a restart), the placement in the open
// write blocks, forced commits, and what a failed write gives back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bd.h"
#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "bd_read.h"
#include "bd_usb.h"
#include "btu_bbh.h"
#include "btu_gc.h"
#include "btu_usb.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "plat/fault.h"
#include "proc_reg.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "wbcache.h"

namespace ncx_test::usb
{
namespace
{
using namespace ncxv3;

u8 byte_of(u64 sector, u32 i, u32 seed)
{
    return (u8)(sector * 13 + i / 5 + seed * 31 + 7);
}

// One request through the device's entry, waited for.
class bd_usb_card : public bd_card
{
  protected:
    // A zone of 64 erase blocks a subchannel (the spare it fits): the
    // blocks, write blocks and layouts of the bigger zone, whose format and
    // bring-up each case would only pay more for.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    bd_usb_card() { spare_ = 80; }
    void SetUp() override
    {
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(bd_->usb, nullptr);
        spb_ = 1u << bd_->blk_shift;
        qftl_btu_mtlog_barrier(bd_->fi);
        shadow_.assign((size_t)span_ * 512, 0);
    }
    // Writes n sectors at s with `seed` and records them in the shadow.
    int write(u64 s, u32 n, u32 seed)
    {
        page_buf w = page_aligned(n * 512, 0);
        for (u32 k = 0; k < n; k++)
            for (u32 i = 0; i < 512; i++)
                w.get()[k * 512 + i] = byte_of(s + k, i, seed);
        const int rc = io(s, n, w.get(), true);
        if (!rc) memcpy(&shadow_[s * 512], w.get(), (size_t)n * 512);
        return rc;
    }
    // The whole span read back equals the shadow.
    void check(const char *what)
    {
        // In reads the queue's limits allow.
        constexpr u32 chunk = 64;
        page_buf r = page_aligned(chunk * 512, 0xEE);
        for (u32 at = 0; at < span_; at += chunk) {
            ASSERT_EQ(io(at, chunk, r.get(), false), 0) << what;
            for (u32 s = 0; s < chunk; s++)
                ASSERT_EQ(memcmp(r.get() + s * 512, &shadow_[(size_t)(at + s) * 512], 512), 0)
                    << what << " sector " << at + s;
        }
    }
    usb_ctx *ctx0() { return &bd_->usb->ctx[0]; }
    ncxcommon::proc_reg *reg(const char *name)
    {
        ncxcommon::proc_reg *p;
        list_for_each_entry(p, &bd_->dbg->regs, link) if (!strcmp(p->name, name)) return p;
        return nullptr;
    }
    std::string dw_usb()
    {
        ncxcommon::proc_reg *r = reg("dw_usb");
        EXPECT_NE(r, nullptr);
        return r ? show(r) : std::string();
    }
    u32 left(usb_ctx *c)
    {
        u32 n = 0;
        for (s32 p = 0; p < c->planes; p++)
            n += c->plane[p].ksect_left;
        return n;
    }

    // Unaligned writes of any offset and length land byte-exact, over holes
    // and over blocks written whole before; a write longer than a block is
    // cut into head, whole blocks and tail.
    void unaligned_writes_read_back_byte_exact();

    u32 spb_ = 8;
    u32 span_ = 64;
    std::vector<u8> shadow_;
};

void bd_usb_card::unaligned_writes_read_back_byte_exact()
{
    ASSERT_EQ(write(16, 3 * spb_, 1), 0); // whole blocks under some cases
    struct {
        u64 s;
        u32 n;
    } cases[] = {
        {0, 1},         // first sector of a hole
        {7, 1},         // last sector of a block
        {2, 3},         // middle of a block
        {6, 4},         // across a block boundary
        {17, 1},        // over a block written whole
        {20, 5},        // its tail, then the next block's head
        {3, 2 * 8 + 2}, // head, one whole block, tail
        {33, 14},       // tail of one block and head of the next, two pieces
        {17, 1},        // the same sector again
    };
    u32 seed = 2;
    for (auto &c : cases) {
        ASSERT_EQ(write(c.s, c.n, seed++), 0) << c.s << "+" << c.n;
        check("after write");
    }
    EXPECT_GT(__atomic_load_n(&bd_->usb->usb_sect_alloc, __ATOMIC_RELAXED), 0u);
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    usb_wait_service_idle(bd_);
    check("after commit");
}

TEST_F(bd_usb_card, unaligned_writes_read_back_byte_exact)
{
    unaligned_writes_read_back_byte_exact();
}

// On a raided zone every sector and its record also go to the mirror half
// of the write block; the same writes read back byte-exact, from the card
// and, through the start-up scan, after a restart.
class bd_usb_raid_card : public bd_usb_card
{
  protected:
    bd_usb_raid_card() { raid_ = 1; }
};

TEST_F(bd_usb_raid_card, unaligned_writes_read_back_byte_exact_and_after_a_restart)
{
    ASSERT_TRUE(bd_->raided);
    const u64 written0 = __atomic_load_n(&bd_->usb->usb_sect_written, __ATOMIC_RELAXED);
    ASSERT_NO_FATAL_FAILURE(unaligned_writes_read_back_byte_exact());
    EXPECT_GT(__atomic_load_n(&bd_->usb->usb_sect_written, __ATOMIC_RELAXED), written0);
    do_usb_gc_on_rmmod = 0; // the start reads the sectors' records
    const int down = mgmt(FTL_MGMT_OP_DOWN);
    do_usb_gc_on_rmmod = 1;
    ASSERT_EQ(down, 0);
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    EXPECT_GT(bd_->fi->usb_scan_stats[USB_SC_VALID], 0u);
    EXPECT_EQ(bd_->fi->usb_scan_stats[USB_SC_CRC], 0u);
    check("after restart");
}

// The raided zone's DMA buffers: one goes with each open write block and
// comes back when its commit completes, first in first out.
class bd_usb_dbuf : public bd_usb_raid_card
{
  protected:
    void SetUp() override
    {
        bd_usb_raid_card::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(bd_->raided);
        pool_ = &bd_->usb->dbufs;
        ASSERT_NE(pool_->ents, nullptr);
        commit_all();
        ASSERT_EQ(free_count(), USB_DBUF_COUNT);
    }
    void commit_all()
    {
        ASSERT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        usb_wait_service_idle(bd_);
    }
    s32 free_count()
    {
        ::down(&pool_->sem);
        const s32 n = pool_->free_count;
        ::up(&pool_->sem);
        return n;
    }
    // The buffer attached to context i, read as its writers leave it.
    s32 dbuf_id(u32 i)
    {
        usb_ctx *c = &bd_->usb->ctx[i];
        ::down(&c->sem);
        const s32 id = c->dbuf ? c->dbuf->id : -1;
        ::up(&c->sem);
        return id;
    }
    // Takes every free buffer but `leave`.
    void hold_all_but(u32 leave)
    {
        while ((u32)free_count() > leave)
            held_.push_back(usb_dbuf_alloc(bd_, nullptr));
    }
    void give_back_held()
    {
        for (usb_dbuf *d : held_)
            usb_dbuf_free(bd_, d);
        held_.clear();
    }
    void TearDown() override
    {
        give_back_held();
        bd_usb_raid_card::TearDown();
    }
    usb_dbuf_pool *pool_ = nullptr;
    std::vector<usb_dbuf *> held_;
};

// An open write block holds a buffer ("CTX DBUF" names it), its commit
// gives it back, and buffers are taken in the order they came back.
// "dw_usb" lists every buffer's state and the free count. The FTL may
// commit the open block on its own at any time; a run that saw that is
// run again.
TEST_F(bd_usb_dbuf, an_open_block_holds_a_buffer_until_its_commit)
{
    bd_->usb->count = 1;
    std::string t = dw_usb();
    EXPECT_NE(t.find("Current USB DBUF Context information\n"
                     "        DBUF ID                 :  0\n"
                     "        DBUF state              :  0xdeadbeef\n"
                     "        DBUF ID                 :  1\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("        DBUF ID                 :  63\n"
                     "        DBUF state              :  0xdeadbeef\n"
                     "DBUF Free Count \t\t: 64 \n"
                     "Max Sectors Allocation Count    : " +
                     std::to_string(2 * bd_->usbs_per_wb) +
                     " \n"
                     "Total sectors allocated"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\tCTX DBUF\t\t:  -1\n"), std::string::npos) << t;
    u32 seed = 1;
    for (int run = 0; run < 5; run++) {
        // The queue's order: entry k is taken at the k-th open since the
        // last time every buffer was back.
        std::vector<s32> ids;
        for (int k = 0; k < 3; k++) {
            ASSERT_EQ(write(1 + 8 * k, 2, seed++), 0);
            ids.push_back(dbuf_id(0));
            t = dw_usb();
            commit_all();
        }
        // Not in the queue's order only when a block of the FTL's own came
        // in between, or one was committed before it was looked at.
        if (ids[0] < 0 || ids[1] != (ids[0] + 1) % USB_DBUF_COUNT ||
            ids[2] != (ids[0] + 2) % USB_DBUF_COUNT ||
            t.find("\tCTX state\t\t:  0x1\n") == std::string::npos)
            continue;
        // The last listing, taken while the third block was open.
        EXPECT_NE(
            t.find("\tCTX state\t\t:  0x1\n\tCTX DBUF\t\t:  " + std::to_string(ids[2]) + "\n"),
            std::string::npos)
            << t;
        EXPECT_NE(t.find("DBUF Free Count \t\t: 63 \n"), std::string::npos) << t;
        char line[80];
        snprintf(line, sizeof(line),
                 "        DBUF ID                 :  %d\n"
                 "        DBUF state              :  0x1\n",
                 ids[2]);
        EXPECT_NE(t.find(line), std::string::npos) << t;
        EXPECT_EQ(free_count(), USB_DBUF_COUNT);
        EXPECT_EQ(dbuf_id(0), -1);
        check("after the commits");
        return;
    }
    FAIL() << "no run took the buffers in the queue's order";
}

// With every buffer taken, a write that needs a fresh write block waits
// until one comes back, and then lands.
TEST_F(bd_usb_dbuf, the_65th_open_block_waits_for_a_buffer)
{
    bd_->usb->count = 1;
    hold_all_but(0);
    ASSERT_EQ(free_count(), 0);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = write(3, 2, 9); });
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&pool_->wq); }));
    EXPECT_EQ(rc.load(), 1);
    usb_dbuf_free(bd_, held_.back());
    held_.pop_back();
    join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    give_back_held();
    check("after the wait");
}

// More contexts than buffers: when every buffer sits in an open write
// block no one fills, the writer that needs one commits such a block
// rather than wait for good.
TEST_F(bd_usb_dbuf, a_writer_short_of_buffers_commits_an_idle_open_block)
{
    ASSERT_GE(bd_->usb->count, 2u);
    bd_->usb->count = 2;
    usb_state *u = bd_->usb;
    // The FTL may commit the open block on its own, or send a write of its
    // own to a context in between; a run that saw either is run again.
    for (int run = 0; run < 5; run++) {
        commit_all();
        give_back_held();
        hold_all_but(1);
        // One context opens a block with the last buffer; the next write
        // is sent to the other one.
        ASSERT_EQ(write(16 * run + 1, 2, 3), 0);
        if (free_count() != 0) continue;
        const u32 holder = dbuf_id(0) >= 0 ? 0 : 1;
        const u64 fc0 = __atomic_load_n(&u->usb_forced_commits, __ATOMIC_RELAXED);
        __atomic_store_n(&u->next, holder, __ATOMIC_RELAXED);
        std::atomic<int> rc{1};
        std::thread t([&] { rc = write(16 * run + 9, 2, 4); });
        const bool done = eventually([&] { return rc.load() != 1; }, request_bound_ms);
        if (!done) give_back_held(); // lets the writer end before the join
        join_idle(t);
        ASSERT_TRUE(done) << "the writer waited for a buffer no commit would give back";
        ASSERT_EQ(rc.load(), 0);
        if (__atomic_load_n(&u->usb_forced_commits, __ATOMIC_RELAXED) == fc0) continue;
        give_back_held();
        commit_all();
        check("after the reclaim");
        return;
    }
    FAIL() << "no run had the second write need the buffer the first held";
}

// The way down waits until every buffer is back before it frees them.
TEST_F(bd_usb_dbuf, the_way_down_waits_for_every_buffer)
{
    hold_all_but(USB_DBUF_COUNT - 1);
    ASSERT_EQ(held_.size(), 1u);
    usb_dbuf *d = held_.back();
    held_.clear();
    std::atomic<int> rc{1};
    std::thread t([&] { rc = mgmt(FTL_MGMT_OP_DOWN); });
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&pool_->wq); }));
    EXPECT_EQ(rc.load(), 1);
    usb_dbuf_free(bd_, d);
    join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(bd_->usb, nullptr);
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    ASSERT_NE(bd_->usb, nullptr);
    EXPECT_EQ(bd_->usb->dbufs.free_count, USB_DBUF_COUNT);
}

// A mapping that fails while the buffers are made fails the set-up with
// every mapping made so far released.
TEST_F(bd_usb_dbuf, a_failed_mapping_releases_the_others)
{
    usb_dbuf_pool p;
    plat::fault_arm("ndm_alloc_pci_map", 1, 2 * 5 + 1);
    EXPECT_EQ(usb_dbuf_init(bd_, &p, 2, bd_->fi->wb_size - bd_->fi->wb_hdr_size), -ENOMEM);
    plat::fault_clear("ndm_alloc_pci_map");
    EXPECT_EQ(p.ents, nullptr);
    ASSERT_EQ(usb_dbuf_init(bd_, &p, 1, 4096), 0);
    EXPECT_EQ(p.free_count, USB_DBUF_COUNT);
    usb_dbuf_deinit(bd_, &p);
    EXPECT_EQ(p.ents, nullptr);
}

class bd_usb_one_ctx : public bd_usb_card
{
  protected:
    void SetUp() override
    {
        bd_usb_card::SetUp();
        if (HasFatalFailure()) return;
        // One context takes every request, so the cases follow its room.
        bd_->usb->count = 1;
        span_ = 8 * 80;
        shadow_.assign((size_t)span_ * 512, 0);
    }
    // A write of n < 8 sectors into a block of its own.
    int next_write(u32 n)
    {
        const u64 s = 8ull * next_++ + 1;
        EXPECT_LT(s + n, span_);
        return write(s, n, (u32)next_);
    }
    u32 cur_plane(usb_ctx *c) { return c->plane[0].ksect_left == 0 && c->planes > 1 ? 1 : 0; }
    // Fills the open write block until its current last plane has `r` left.
    void fill_to(u32 r)
    {
        usb_ctx *c = ctx0();
        for (;;) {
            const u32 p = cur_plane(c), l = c->plane[p].ksect_left;
            const bool last = p + 1 == (u32)c->planes;
            const u32 want = last ? l - r : l;
            if (!want) {
                if (last) return;
                continue;
            }
            ASSERT_EQ(next_write(want < 7 ? want : 7), 0);
        }
    }
    u64 nofit() { return __atomic_load_n(&bd_->usb->usb_nofit_pad, __ATOMIC_RELAXED); }
    // The forced commits so far, read under the open block's semaphore: a
    // forced commit holds it throughout, so the block's state read after
    // this agrees with the count.
    u64 forced()
    {
        usb_ctx *c = ctx0();
        ::down(&c->sem);
        const u64 n = __atomic_load_n(&bd_->usb->usb_forced_commits, __ATOMIC_RELAXED);
        ::up(&c->sem);
        return n;
    }
    // The open block's state, read as a commit leaves it.
    u32 state()
    {
        usb_ctx *c = ctx0();
        ::down(&c->sem);
        const u32 st = c->state;
        ::up(&c->sem);
        return st;
    }
    u64 next_ = 0;
};

// A request of exactly the room left is placed without a commit; one
// sector more than is left commits the block first and pads what was left.
// The FTL may force the open block's commit at any time (its own metadata
// writes need the pool); a run that saw one is run again.
TEST_F(bd_usb_one_ctx, exact_fit_stays_and_one_more_commits_with_padding)
{
    usb_ctx *c = ctx0();
    for (int run = 0; run < 5; run++) {
        next_ = 0;
        if (state() == USB_CTX_OPEN) {
            ASSERT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
            usb_wait_service_idle(bd_);
        }
        const u64 pad0 = nofit(), fc0 = forced();
        ASSERT_EQ(next_write(1), 0);
        const u64 first = c->plane[0].open_off;
        fill_to(3);
        ASSERT_EQ(next_write(3), 0);
        if (forced() != fc0) continue;
        ASSERT_EQ(state(), (u32)USB_CTX_OPEN);
        EXPECT_EQ(c->plane[0].open_off, first);
        EXPECT_EQ(left(c), 0u);
        EXPECT_EQ(nofit(), pad0);
        ASSERT_EQ(next_write(2), 0); // nothing left: committed, nothing padded
        EXPECT_NE(c->plane[0].open_off, first);
        EXPECT_EQ(nofit(), pad0);
        const u64 second = c->plane[0].open_off;
        fill_to(3);
        const u64 fc1 = forced();
        ASSERT_EQ(next_write(4), 0);
        if (forced() != fc0 || fc1 != fc0) continue;
        EXPECT_NE(c->plane[0].open_off, second);
        EXPECT_EQ(nofit(), pad0 + 3u * 512);
        EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        usb_wait_service_idle(bd_);
        check("after the commits");
        return;
    }
    FAIL() << "every run saw a forced commit it did not ask for";
}

// A forced commit with nothing open changes nothing; with an open block it
// commits it once, padding what is left. "dw_usb" lists the open block and
// then the commit's figures. A run that saw a forced commit of the FTL's
// own (its metadata writes may need the pool at any time) before the
// listing is run again on a fresh block.
TEST_F(bd_usb_one_ctx, forced_commit_pads_an_open_block_only)
{
    usb_state *u = bd_->usb;
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    EXPECT_EQ(u->usb_forced_commits, 0u);
    usb_ctx *c = ctx0();
    for (int run = 0; run < 5; run++) {
        const u64 fc0 = forced(),
                  pad0 = __atomic_load_n(&u->usb_forced_commit_pad, __ATOMIC_RELAXED);
        ASSERT_EQ(next_write(5), 0);
        u32 total = 0;
        for (s32 p = 0; p < c->planes; p++)
            total += c->plane[p].ksect_in_wb;
        std::string t = dw_usb();
        if (forced() != fc0) continue;
        const std::string plane0 =
            "PLANE[0]\topen offset\t:  " + std::to_string(c->plane[0].open_off) +
            "\nPLANE[0]\tCurrent offset\t:  " + std::to_string(c->plane[0].cur_off) + "\n";
        EXPECT_EQ(t.rfind("Current USB aggregation information\nDelayed write context no\t:  0 \n" +
                              plane0,
                          0),
                  0u)
            << t;
        EXPECT_NE(t.find("\tSectors allocated\t:  5\n\tSectors submitted\t:  5\n"
                         "\tCTX state\t\t:  0x1\n\tCTX DBUF\t\t:  -1\n"),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("Total forced commits\t\t: " + std::to_string(fc0) + "\n"),
                  std::string::npos)
            << t;
        // Whoever commits the block now, the count and the padding are one
        // commit's.
        const u64 pad = (u64)(total - 5) * 512;
        EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        EXPECT_EQ(forced(), fc0 + 1);
        EXPECT_EQ(u->usb_forced_commit_pad, pad0 + pad);
        EXPECT_EQ(state(), (u32)USB_CTX_COMMITTED);
        EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        EXPECT_EQ(forced(), fc0 + 1);
        usb_wait_service_idle(bd_);
        t = dw_usb();
        EXPECT_NE(t.find("\tCTX state\t\t:  0x2\n"), std::string::npos) << t;
        EXPECT_NE(t.find("Total forced commits\t\t: " + std::to_string(fc0 + 1) +
                         "\nTotal forced commit retries\t: 0\n"
                         "Total forced commit padding\t: " +
                         std::to_string(pad0 + pad) + "\n"),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("Total service nio\t\t: 0xffffffffffffffff \n"), std::string::npos) << t;
        check("after the forced commit");
        return;
    }
    FAIL() << "every run saw a forced commit it did not ask for";
}

// What was written sector by sector survives taking the FTL down and up:
// the start-up scan finds the record of every sector, also where the
// records of neighbouring slots of one write block lie side by side.
TEST_F(bd_usb_one_ctx, unaligned_writes_survive_a_restart)
{
    ASSERT_EQ(write(8, 2 * spb_, 3), 0);
    ASSERT_EQ(write(9, 1, 5), 0);
    ASSERT_EQ(write(14, 5, 6), 0);
    next_ = 4;
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(next_write(1), 0);
    // Without the last collection before unload, which would merge every
    // sector into its block, the start reads the sectors' records.
    do_usb_gc_on_rmmod = 0;
    const int down = mgmt(FTL_MGMT_OP_DOWN);
    do_usb_gc_on_rmmod = 1;
    ASSERT_EQ(down, 0);
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    EXPECT_EQ(bd_->fi->usb_scan_stats[USB_SC_VALID], 1u + 5u + 60u);
    EXPECT_EQ(bd_->fi->usb_scan_stats[USB_SC_CRC], 0u);
    check("after restart");
    ASSERT_EQ(write(2, 1, 7), 0);
    check("written after restart");
}

// Sectors written after a restart survive the next one, over blocks
// written whole before the first: every context opens its write blocks in
// a run that did not format the zone. Mixed whole-block and sector writes
// over the same blocks keep the newest data across a third restart.
TEST_F(bd_usb_card, sector_writes_after_a_restart_survive_the_next)
{
    span_ = 16 * spb_;
    shadow_.assign((size_t)span_ * 512, 0);
    // "dw_usb" lives with the contexts: gone while the FTL is down.
    auto restart = [&](const char *what) {
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0) << what;
        EXPECT_EQ(reg("dw_usb"), nullptr) << what;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0) << what;
        EXPECT_NE(reg("dw_usb"), nullptr) << what;
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY) << what;
        check(what);
    };
    ASSERT_EQ(write(0, span_, 1), 0);
    restart("after the whole-block run");
    u32 seed = 2;
    for (u64 s = 0; s + 3 <= span_; s += 3)
        ASSERT_EQ(write(s, 3, seed++), 0) << s;
    check("sector writes before the restart");
    restart("after the sector run");
    for (u64 s = 1; s + 5 <= span_; s += 7)
        ASSERT_EQ(write(s, 5, seed++), 0) << s;
    ASSERT_EQ(write(4 * spb_, 2 * spb_, seed++), 0);
    restart("after the mixed run");
}

// Refusals before and after the sectors were reserved: the request ends
// with the refusal, every credit, the log entry and the command go back,
// the reserved room counts as submitted so the commit does not wait for
// it, and the sectors keep what they held.
TEST_F(bd_usb_card, refused_writes_give_everything_back)
{
    struct {
        const char *what;
        int sect_credits, user_credits; // -1: no controller
        u64 s;
        u32 n, have;
        int rc;
    } cases[] = {
        {"sector-table credit refused", 0, -1, 1, 3, 3, -EAGAIN},
        {"user-write credit refused", 100, 0, 1, 3, 3, -EAGAIN},
        {"more sectors than a command holds", -1, -1, 1, 17, 17, -EINVAL},
        {"data shorter than the request", 100, 100, 1, 3, 1, -EINVAL},
    };
    ASSERT_EQ(write(0, 3 * spb_, 1), 0);
    ASSERT_EQ(write(2, 1, 2), 0); // an open write block to commit later
    const int bb = bbh_of(bd_->fi)->rl_id;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ids[2] = {0, 0};
        const int credits[2] = {c.sect_credits, c.user_credits};
        for (int k = 0; k < 2; k++) {
            if (credits[k] < 0) continue;
            ids[k] = init_rate_limit(0);
            ASSERT_GT(ids[k], 0);
            turn_on_rate_limit(ids[k]);
            // Not 1:1: what goes back is what was taken, not priced again.
            rate_limit_set_ratio(ids[k], calc_add_ratio(3, 2));
            if (credits[k]) rate_limit_add_credit(ids[k], (u64)credits[k]);
        }
        bd_->usb->rl_sect = ids[0];
        bd_->dw->rl_id = ids[1];
        const s64 before[2] = {ids[0] ? rate_limit_stats(ids[0], 6) : 0,
                               ids[1] ? rate_limit_stats(ids[1], 6) : 0};
        const s64 bb_credits = rate_limit_stats(bb, 6);
        page_buf w = page_aligned(c.n * 512, 0x5A);
        req r;
        r.v = {w.get(), c.have * 512};
        r.b.bi_sector = c.s;
        r.b.bi_size = c.have * 512;
        r.b.bi_vcnt = 1;
        r.b.bi_io_vec = r.b.bi_cur = &r.v;
        r.b.bi_flags = BIO_UPTODATE;
        r.b.bi_rw = BIO_RW_WRITE;
        r.b.bi_end_io = req::ended;
        r.b.bi_private = &r;
        ASSERT_EQ(bd_inc_io_count(bd_, &r.b), 0);
        ioctx io;
        ioctx_init_bio(&io, &r.b);
        EXPECT_EQ(do_usb_write(bd_, 0, bd_->stats, &io, c.s, c.n, 0, 0, 0), 0);
        EXPECT_TRUE(eventually([&] { return r.done.load() == 1; }, request_bound_ms));
        EXPECT_EQ(r.error, c.rc);
        bd_->usb->rl_sect = 0;
        bd_->dw->rl_id = 0;
        for (int k = 0; k < 2; k++) {
            if (!ids[k]) continue;
            EXPECT_EQ(rate_limit_stats(ids[k], 6), before[k]) << k;
            turn_off_rate_limit(ids[k]);
            deinit_rate_limit(ids[k]);
        }
        EXPECT_EQ(rate_limit_stats(bb, 6), bb_credits);
        // The earlier write's command context goes back from the log's upcall.
        EXPECT_TRUE(eventually([&] {
            return atomic64_read(&bd_->stats->nio_alloc) ==
                   (s64)__atomic_load_n(&bd_->cc.nio_freed, __ATOMIC_ACQUIRE);
        }));
        for (u32 i = 0; i < bd_->usb->count; i++) {
            usb_ctx *x = &bd_->usb->ctx[i];
            EXPECT_EQ(__atomic_load_n(&x->sect_submitted, __ATOMIC_ACQUIRE), x->sect_alloc) << i;
        }
        check("after the refusal");
    }
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    usb_wait_service_idle(bd_);
    check("after the commit");
}

// A sector whose segment reference is refused fails the read, and the
// segment's references come out even: none given back that was not taken.
TEST_F(bd_usb_card, refused_sector_reference_fails_the_read)
{
    ASSERT_EQ(write(2, 1, 1), 0); // block 0 kept sector by sector
    qftl_btu_mtlog_barrier(bd_->fi);
    auto refs_all = [&] {
        s64 n = 0;
        for (u32 g = 0; g < bd_->fi->total_segs; g++)
            n += qftl_btu_read_seg_reference(bd_->fi, g << bd_->fi->seg_shift);
        return n;
    };
    const s64 refs = refs_all();
    page_buf r = page_aligned(spb_ * 512, 0xEE);
    plat::fault_arm("seg_ref");
    EXPECT_EQ(io(0, spb_, r.get(), false), -EIO);
    plat::fault_clear("seg_ref");
    EXPECT_EQ(refs_all(), refs);
    check("after the refusal");
}

// A program that fails when an open write block is committed: the writes
// were acknowledged when the card held them, the failure goes to the
// bad-block handler, and every sector still reads back.
TEST_F(bd_usb_card, failed_program_at_commit_keeps_the_sectors)
{
    const u64 fired = card_->nand()->counters().faults_fired;
    std::vector<int> ids;
    // Written again when the FTL's own forced commits left no block open.
    for (u32 run = 0; run < 5 && ids.empty(); run++) {
        ASSERT_EQ(write(8, spb_, 1 + run), 0);
        ASSERT_EQ(write(1, 5, 2 + run), 0);
        ASSERT_EQ(write(10, 3, 3 + run), 0);
        ASSERT_EQ(write(20, 7, 4 + run), 0);
        ids = fail_open_usb_blocks(ncxcard::nand_fault::when::once);
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    usb_wait_service_idle(bd_);
    EXPECT_TRUE(eventually([&] { return card_->nand()->counters().faults_fired > fired; }));
    for (int id : ids)
        card_->nand()->clear_fault(id);
    check("after the failed commit");
    ASSERT_EQ(write(3, 2, 5), 0);
    check("written after the failure");
}

// A sector whose read fails on a zone without RAID has no second copy: the
// read ends with -5, never with the data of the sector that lies where a
// mirror would. Sectors of the other columns read back exact.
TEST_F(bd_usb_one_ctx, unreadable_sector_without_a_mirror_fails_the_read)
{
    ASSERT_FALSE(bd_->raided);
    // Enough sectors that the places a mirror would take hold other data.
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(next_write(3), 0);
    usb_ctx *c = ctx0();
    const u64 wb = c->plane[0].open_off;
    EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
    usb_wait_service_idle(bd_);
    qftl_btu_mtlog_barrier(bd_->fi);
    const ftl_instance *fi = bd_->fi;
    const u32 col = (u32)((wb % fi->rb_size) / fi->slice_rb_size);
    ncxcard::nand_fault nf = program_fail_at(wb);
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::uncorrectable;
    nf.die = die_of((u32)(wb / zone_->du_bytes), col);
    ASSERT_GE(nf.die, 0);
    const int id = card_->nand()->add_fault(nf);
    const int cached = eu_cache;
    WRITE_ONCE(eu_cache, 0); // the sectors from the flash, not the write-back cache
    page_buf r = page_aligned(3 * 512, 0xEE);
    u32 failed = 0;
    for (u64 k = 0; k < next_; k++) {
        const u64 s = 8 * k + 1;
        memset(r.get(), 0xEE, 3 * 512);
        const int rc = io(s, 3, r.get(), false);
        if (rc == 0)
            EXPECT_EQ(memcmp(r.get(), &shadow_[(size_t)s * 512], 3 * 512), 0) << s;
        else
            EXPECT_EQ(rc, -EIO) << s;
        failed += rc != 0;
    }
    card_->nand()->clear_fault(id);
    WRITE_ONCE(eu_cache, cached);
    EXPECT_GT(failed, 0u) << "no read met the fault";
}

} // namespace
} // namespace ncx_test::usb
