// The bad-block handler's actions on a hand-built instance: the wait for
// open writes, relocation then retirement, wear levelling, the die-group
// force commit, read retry and realign. The relocation itself answers what
// each test scripts and records what it was asked.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "bbh_fixture.h"
#include "blk_status.h"
#include "btu_fseg.h"
#include "mem_flash.h"
#include "plat/log.h"

namespace ncx_test
{
namespace
{
struct reloc_call {
    u32 where;
    int reason, scrub, wb;
};
struct reloc_log {
    std::vector<reloc_call> calls;
    std::vector<int> answers; // front first; 0 once empty
    u32 rsv_seen = 0;         // the write-wear-level reserve flag during the last call
};
reloc_log *g_reloc;

struct commit_call {
    u32 die, kinds, f, g;
};
struct commit_log {
    std::vector<commit_call> calls;
    std::map<u32, int> answer; // by die
};

int commit_cb(void *arg, u32 die, u32 kinds, u32 f, u32 g)
{
    auto *c = static_cast<commit_log *>(arg);
    c->calls.push_back({die, kinds, f, g});
    return c->answer.count(die) ? c->answer[die] : 0;
}

// The relocation the actions run: recorded, answered from the script.
int scripted(ftl_instance *f, u32 where, int reason, int scrub, int wb)
{
    if (btu_is_readonly(f)) return -EROFS;
    g_reloc->calls.push_back({where, reason, scrub, wb});
    g_reloc->rsv_seen = __atomic_load_n(&f->rsv_wrwl, __ATOMIC_RELAXED);
    if (g_reloc->answers.empty()) return 0;
    const int r = g_reloc->answers.front();
    g_reloc->answers.erase(g_reloc->answers.begin());
    return r;
}

struct bbh_actions_test : bbh_fixture {
    bbh_actions acts{};
    mem_flash flash;
    sb_flash_ops ops = flash.ops();
    reloc_log reloc;
    commit_log commits;

    void SetUp() override
    {
        bbh_fixture::SetUp();
        acts = bbh_default_actions;
        acts.reloc_eb = [](ftl_instance *f, void *, u32 eb, int reason, int scrub) {
            return scripted(f, eb, reason, scrub, 0);
        };
        acts.reloc_wb = [](ftl_instance *f, void *, u32 pbn, int reason) {
            return scripted(f, pbn, reason, 0, 1);
        };
        bbh()->act = &acts;
        fi->flash = &ops;
        fi->bb_limit = fi->bb_warning_limit = ~0ull;
        for (u32 s = 0; s < fi->total_segs; s++) {
            h.segs[s].hdr.type = SEG_TYPE_PASSIVE;
            h.segs[s].pool = s % fi->pool_count;
        }
        g_reloc = &reloc;
        fi->force_commit = commit_cb;
        fi->force_commit_arg = &commits;
    }
    void TearDown() override
    {
        g_reloc = nullptr;
        bbh_fixture::TearDown();
    }
    void in_use(u32 die, bool on)
    {
        u64 &w = fi->bmap[PB_INUSE].w[die / 64];
        w = on ? w | 1ull << (die % 64) : w & ~(1ull << (die % 64));
    }
    void open_writes(u32 seg, s32 n) { h.segs[seg].alloc_refs = n; }
    u64 eb_off(u32 eb) const { return (u64)eb * fi->eb_size; }
};

// Every erase-block action waits while writes into the segment are open:
// it asks the segment's die to commit (flag 1), reads nothing, raises its
// retry counter and asks to be tried again; once committed it relocates
// and, for write errors and uncorrectable reads, marks the erase block bad.
TEST_F(bbh_actions_test, open_writes_wait_then_relocate_and_retire)
{
    enum kind { WE, RE, WL };
    struct row {
        const char *name;
        kind k;
        int mark_bad;
        u32 reason;
        u32 ftl_err_stats::*retry; // null: none
        int scrub;
        bool retired;
    } rows[] = {
        {"write error", WE, 0, FTL_RELOC_WE, &ftl_err_stats::retry_we, 0, true},
        {"uncorrectable", RE, 1, FTL_RELOC_UE, &ftl_err_stats::retry_ue, 0, true},
        {"correctable", RE, 0, FTL_RELOC_CE, &ftl_err_stats::retry_ce, 1, false},
        {"data protection", RE, 0, FTL_RELOC_DPP, &ftl_err_stats::retry_dpp, 0, false},
        {"read disturb", WL, 0, FTL_RELOC_RDWL, nullptr, 0, false},
    };
    const u32 eb = 3, seg = eb / fi->ebs_per_seg, pbn = pbn_of_eb(eb) + 5;
    const u32 die = h.segs[seg].pool;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reloc.calls.clear();
        commits.calls.clear();
        flash.marked.clear();
        fi->err = {};
        auto run = [&] {
            switch (r.k) {
            case WE:
                return bbh_handle_we(fi, pbn, 0);
            case RE:
                return bbh_handle_re(fi, pbn, r.mark_bad, r.reason);
            default:
                return bbh_handle_wl(fi, eb, 0);
            }
        };
        open_writes(seg, 2);
        in_use(die, true);
        EXPECT_EQ(run(), -EAGAIN);
        EXPECT_TRUE(reloc.calls.empty());
        ASSERT_EQ(commits.calls.size(), 1u);
        EXPECT_EQ(commits.calls[0].die, die);
        EXPECT_EQ(commits.calls[0].kinds, 3u);
        EXPECT_EQ(commits.calls[0].f, 1u);
        if (r.retry) {
            EXPECT_EQ(fi->err.*r.retry, 1u);
        }
        EXPECT_EQ(fi->err.retry_we + fi->err.retry_ue + fi->err.retry_ce + fi->err.retry_dpp,
                  r.retry ? 1u : 0u);

        open_writes(seg, 0);
        in_use(die, false);
        EXPECT_EQ(run(), 0);
        ASSERT_EQ(reloc.calls.size(), 1u);
        EXPECT_EQ(reloc.calls[0].where, eb);
        EXPECT_EQ(reloc.calls[0].reason, (int)r.reason);
        EXPECT_EQ(reloc.calls[0].scrub, r.scrub);
        if (r.retired) {
            ASSERT_EQ(flash.marked.size(), 1u);
            EXPECT_EQ(flash.marked[0].first, eb_off(eb));
            EXPECT_EQ(flash.marked[0].second, 0xFF);
        } else {
            EXPECT_TRUE(flash.marked.empty());
        }
    }
    EXPECT_FALSE(btu_is_readonly(fi));
}

// A relocation that fails leaves the erase block unmarked; -11 from it
// counts a write-error retry; a die being retired is marked whatever its
// table says; a failed marking ends writing and is returned.
TEST_F(bbh_actions_test, relocation_and_marking_failures)
{
    const u32 eb = 2;
    reloc.answers = {-EAGAIN, -EIO};
    EXPECT_EQ(bbh_handle_we(fi, pbn_of_eb(eb), 0), -EAGAIN);
    EXPECT_EQ(fi->err.retry_we, 1u);
    EXPECT_EQ(bbh_handle_re(fi, pbn_of_eb(eb), 1, FTL_RELOC_UE), -EIO);
    EXPECT_TRUE(flash.marked.empty());

    EXPECT_EQ(bbh_handle_we(fi, pbn_of_eb(eb), 1), 0);
    ASSERT_EQ(flash.forced.size(), 1u);
    EXPECT_EQ(flash.forced[0].first, eb_off(eb));
    EXPECT_TRUE(flash.marked.empty());

    plat::log_capture log;
    flash.mark_rc[eb_off(eb + 1)] = -EIO;
    EXPECT_EQ(bbh_handle_we(fi, pbn_of_eb(eb + 1), 0), -EIO);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(log.count("Failed to mark a block bad with error -5"), 1u);
    EXPECT_EQ(log.count("Markbad failed at"), 1u);
}

// Only data segments are wear-levelled; an active one stops taking
// allocations first.
TEST_F(bbh_actions_test, wear_level_only_moves_data_segments)
{
    const struct {
        u32 type;
        bool moved;
    } rows[] = {
        {SEG_TYPE_FREE, false},          {SEG_TYPE_MTLOG_ACTIVE, false},
        {SEG_TYPE_MTLOG_PASSIVE, false}, {SEG_TYPE_RMAPL0_PASSIVE, false},
        {SEG_TYPE_PASSIVE, true},        {SEG_TYPE_ACTIVE, true},
    };
    fi->feature_flags |= FTL_FEAT_SEG_SEQ;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        reloc.calls.clear();
        h.segs[1].hdr.type = r.type;
        h.segs[1].target_flags = 0;
        EXPECT_EQ(bbh_handle_wl(fi, fi->ebs_per_seg, 1), 0);
        EXPECT_EQ(reloc.calls.size(), r.moved ? 1u : 0u);
        if (r.moved) {
            EXPECT_EQ(reloc.calls[0].reason, FTL_RELOC_WRWL);
        }
        EXPECT_EQ(h.segs[1].target_flags != 0, r.type == SEG_TYPE_ACTIVE);
    }
    EXPECT_TRUE(flash.marked.empty());
}

// Without the segment-sequence feature a write wear level first commits
// the write-wear-level dies with the reserve flag set: -11 or a failure of
// the last die stops it (flag cleared, nothing moved); a failure followed
// by a die with nothing to commit lets the relocation go ahead.
TEST_F(bbh_actions_test, write_wear_level_commits_its_dies_first)
{
    fi->pool_count = 4;
    for (u32 d = 0; d < 4; d++)
        fi->du[d].wrgrp = (u16)d; // no peers
    fi->bmap[PB_WRWL].w[0] = 0b0101;
    const struct {
        const char *name;
        int die0, die2;
        bool die2_busy;
        int result;
        bool moved;
    } rows[] = {
        {"both commit", 0, 0, true, 0, true},
        {"last die fails", 0, -EIO, true, -EIO, false},
        {"first die busy", -EAGAIN, 0, true, -EAGAIN, false},
        {"first fails, last needs nothing", -EIO, 0, false, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reloc.calls.clear();
        commits.calls.clear();
        commits.answer = {{0, r.die0}, {2, r.die2}};
        in_use(0, true);
        in_use(2, r.die2_busy);
        EXPECT_EQ(bbh_handle_wl(fi, 0, 1), r.result);
        EXPECT_EQ(fi->rsv_wrwl, 0u);
        ASSERT_EQ(reloc.calls.size(), r.moved ? 1u : 0u);
        if (r.moved) {
            EXPECT_EQ(reloc.calls[0].reason, FTL_RELOC_WRWL);
            EXPECT_EQ(reloc.rsv_seen, 1u);
        }
        for (const commit_call &c : commits.calls)
            EXPECT_EQ(c.f, 0u);
    }
}

// The die-group force commit calls the die and then its busy peers in
// order, stops at the first nonzero answer, and with more than 8 peers
// ends writing but still commits the first 8.
TEST_F(bbh_actions_test, die_group_force_commit)
{
    fi->pool_count = 12;
    for (u32 d = 0; d < 12; d++)
        fi->du[d].wrgrp = 1;
    for (u32 d = 0; d < 12; d++)
        in_use(d, d != 3);
    plat::log_capture log;
    EXPECT_EQ(btu_dg_force_commit(fi, 5, 1), 0);
    std::vector<u32> dies;
    for (const commit_call &c : commits.calls) {
        dies.push_back(c.die);
        EXPECT_EQ(c.kinds, 3u);
        EXPECT_EQ(c.f, 1u);
        EXPECT_EQ(c.g, 0u);
    }
    EXPECT_EQ(dies, (std::vector<u32>{5, 0, 1, 2, 4, 6, 7, 8}));
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(log.count("can not handle a work group which serves more than two DUs"), 1u);

    commits.calls.clear();
    commits.answer[1] = -EAGAIN;
    EXPECT_EQ(btu_dg_force_commit(fi, 0, 0), -EAGAIN);
    EXPECT_EQ(commits.calls.size(), 2u);

    // Nobody of the group busy: no call, 0.
    commits.calls.clear();
    for (u32 d = 0; d < 12; d++)
        in_use(d, false);
    EXPECT_EQ(btu_dg_force_commit(fi, 0, 0), 0);
    EXPECT_TRUE(commits.calls.empty());
}

// Realign: each failed plane's write block is relocated, the references go
// back, the block device is told, then each plane's erase block is queued
// for retirement with its own status.
TEST_F(bbh_actions_test, realign_relocates_then_queues_each_plane)
{
    static struct {
        u64 ctx;
        u32 mask, pbn;
        u16 st[BBH_MAX_PLANES];
        int calls;
    } seen;
    seen = {};
    badblock_register_realign_callback(bbh(), [](u64 ctx, u32 mask, u32 pbn, u16 *st) {
        seen.ctx = ctx, seen.mask = mask, seen.pbn = pbn, seen.calls++;
        memcpy(seen.st, st, sizeof(seen.st));
        return 0;
    });
    const u32 p0 = pbn_of_eb(2) + 8;
    ASSERT_EQ(qftl_add_badblock_work_realign(fi, (void *)0x77, p0, 0x3,
                                             BLK_STATUS_UE | (u32)BLK_IO << 16,
                                             BBH_ORIGIN_HOST_WRITE, 0),
              0);
    EXPECT_EQ(bb_refs(1), 2);
    bbh_work_item it;
    {
        bbh_work_queue &q = ring(BBH_RING_NORMAL);
        it = q.items[q.tail];
        q.tail = (q.tail + 1) % q.slots;
        atomic_dec(&q.pending);
        atomic_dec(&bbh()->pending);
    }
    bbh_pl_realign p;
    memcpy(&p, it.payload, sizeof(p));
    bool back = false;
    down(&bbh()->cb_sem);
    EXPECT_EQ(bbh_realign(fi, bbh(), it.value, &p, &back), 0);
    up(&bbh()->cb_sem);
    EXPECT_TRUE(back);
    ASSERT_EQ(reloc.calls.size(), 2u);
    EXPECT_EQ(reloc.calls[0].where, p0);
    EXPECT_EQ(reloc.calls[1].where, p0 + fi->blks_per_eb);
    for (const reloc_call &c : reloc.calls) {
        EXPECT_EQ(c.reason, FTL_RELOC_WE2);
        EXPECT_EQ(c.wb, 1);
    }
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ctx, 0x77u);
    EXPECT_EQ(seen.mask, 3u);
    EXPECT_EQ(seen.pbn, p0);
    // Two RELOCATEs, one reference each, the realign's given back.
    EXPECT_EQ(pending(BBH_RING_NORMAL), 2);
    bbh_work_queue &q = ring(BBH_RING_NORMAL);
    const u16 want[2] = {BLK_STATUS_UE, BLK_IO};
    for (u32 k = 0; k < 2; k++) {
        const bbh_work_item &r = q.items[(q.tail + k) % q.slots];
        EXPECT_EQ(r.type, (u32)RELOCATE);
        EXPECT_EQ(r.value, BBH_ORIGIN_HOST_WRITE);
        bbh_pl_relocate rp;
        memcpy(&rp, r.payload, sizeof(rp));
        EXPECT_EQ(rp.pbn, p0 + k * fi->blks_per_eb);
        EXPECT_EQ(rp.status & 0xFFF, want[k]);
    }
    EXPECT_EQ(bb_refs(1), 2);

    // Mask 0: the block device is told, nothing is moved or queued.
    reloc.calls.clear();
    bbh_pl_realign z{};
    z.pbn = p0;
    back = false;
    down(&bbh()->cb_sem);
    EXPECT_EQ(bbh_realign(fi, bbh(), BBH_ORIGIN_HOST_WRITE, &z, &back), 0);
    up(&bbh()->cb_sem);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.mask, 0u);
    EXPECT_TRUE(reloc.calls.empty());
    EXPECT_EQ(pending(BBH_RING_NORMAL), 2);
}

// A realign whose relocation must wait keeps its references for the retry
// and tells nobody.
TEST_F(bbh_actions_test, realign_relocation_retry_keeps_the_item)
{
    static int told;
    told = 0;
    badblock_register_realign_callback(bbh(), [](u64, u32, u32, u16 *) { return ++told, 0; });
    reloc.answers = {0, -EAGAIN};
    bbh_pl_realign p{};
    p.pbn = pbn_of_eb(4);
    p.mask = 0x3;
    bool back = false;
    down(&bbh()->cb_sem);
    EXPECT_EQ(bbh_realign(fi, bbh(), BBH_ORIGIN_FTL_WRITE, &p, &back), -EAGAIN);
    up(&bbh()->cb_sem);
    EXPECT_FALSE(back);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(fi->err.retry_we, 1u);
    EXPECT_EQ(pending(BBH_RING_NORMAL), 0);
}

// Read retry: the block device first commits all its open writes (die 0,
// flag g set); a refusal is the action's answer and the retry waits.
TEST_F(bbh_actions_test, read_retry_commits_first)
{
    static u64 got[8];
    static int calls;
    calls = 0;
    badblock_register_read_retry_callback(
        bbh(), [](u64 a0, u32 a1, u64 a2, u32 a3, u64 a4, u32 a5, u64 a6, u32 a7) {
            const u64 v[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
            memcpy(got, v, sizeof(v));
            return ++calls, 0;
        });
    const bbh_pl_read_retry p{10, 11, 12, 13, 14, 15, 16, 17, 0};
    commits.answer[0] = -EAGAIN;
    EXPECT_EQ(bbh_handle_read_retry(fi, bbh(), &p), -EAGAIN);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(commits.calls.size(), 1u);
    EXPECT_EQ(commits.calls[0].die, 0u);
    EXPECT_EQ(commits.calls[0].kinds, 3u);
    EXPECT_EQ(commits.calls[0].f, 0u);
    EXPECT_EQ(commits.calls[0].g, 1u);
    commits.answer[0] = 0;
    EXPECT_EQ(bbh_handle_read_retry(fi, bbh(), &p), 0);
    EXPECT_EQ(calls, 1);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(got[i], 10u + i) << i;
}

// Through the thread: a RELOCATE of a host write's erase block with open
// writes is retried until the block device has committed, then the block
// is relocated and marked bad, and the item's reference goes back.
TEST_F(bbh_actions_test, relocate_item_waits_for_commit_through_the_thread)
{
    const u32 eb = 5, seg = eb / fi->ebs_per_seg;
    open_writes(seg, 1);
    ASSERT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(eb), BBH_ORIGIN_HOST_WRITE, BLK_IO, 0),
              0);
    start();
    ASSERT_TRUE(eventually([&] { return ld(fi->err.retry_we) >= 2; }));
    EXPECT_TRUE(flash.marked.empty());
    __atomic_store_n(&h.segs[seg].alloc_refs, 0, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(finish(1));
    stop();
    ASSERT_EQ(reloc.calls.size(), 1u);
    EXPECT_EQ(reloc.calls[0].where, eb);
    EXPECT_EQ(reloc.calls[0].reason, FTL_RELOC_WE);
    ASSERT_EQ(flash.marked.size(), 1u);
    EXPECT_EQ(flash.marked[0].first, eb_off(eb));
    EXPECT_EQ(bb_refs(seg), 0);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).done), 1u);
}

// Through the thread, with the clock standing: an item whose segment keeps
// its writes open is not taken again and again but waits (the thread sleeps
// after one try), while new work is served at once and the stop is heard;
// once the writes are released, the clock's next move lets it relocate and
// retire the erase block.
TEST_F(bbh_actions_test, held_item_waits_while_other_work_and_the_stop_are_served)
{
    manual_clock clk;
    const u32 held = 5, seg = held / fi->ebs_per_seg, other = 0;
    ASSERT_NE(other / fi->ebs_per_seg, seg);
    open_writes(seg, 1);
    ASSERT_EQ(
        qftl_add_badblock_work_relocate(fi, pbn_of_eb(held), BBH_ORIGIN_HOST_WRITE, BLK_IO, 0), 0);
    start();
    const std::atomic<task_struct *> task{bbh()->thread};
    ASSERT_TRUE(eventually([&] { return ld(fi->err.retry_we) >= 1; }));
    ASSERT_TRUE(comes_to_wait(task)) << "the thread takes the held item again and again";
    EXPECT_EQ(ld(fi->err.retry_we), 1u);
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).readd), 1u);

    // New work does not wait for the clock.
    ASSERT_EQ(
        qftl_add_badblock_work_relocate(fi, pbn_of_eb(other), BBH_ORIGIN_HOST_WRITE, BLK_IO, 0), 0);
    ASSERT_TRUE(finish(1)) << "new work waited for the held item's rest";
    ASSERT_TRUE(comes_to_wait(task));
    EXPECT_EQ(pending(BBH_RING_NORMAL), 1);

    __atomic_store_n(&h.segs[seg].alloc_refs, 0, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(advance_until([&] { return finished() >= 2; }, 1));
    EXPECT_EQ(bb_refs(seg), 0);

    // Held again: the stop ends the rest without the clock moving.
    open_writes(seg, 1);
    const u32 tries = ld(fi->err.retry_we);
    ASSERT_EQ(
        qftl_add_badblock_work_relocate(fi, pbn_of_eb(held), BBH_ORIGIN_HOST_WRITE, BLK_IO, 0), 0);
    ASSERT_TRUE(eventually([&] { return ld(fi->err.retry_we) > tries; }));
    ASSERT_TRUE(comes_to_wait(task));
    std::atomic<bool> stopped{false};
    std::thread t([&] {
        stop();
        stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 2000))
        << "the stop waited for the clock";
    while (!stopped)
        clk.advance_ticks(1), std::this_thread::yield();
    join_idle(t);

    ASSERT_EQ(reloc.calls.size(), 2u);
    EXPECT_EQ(reloc.calls[0].where, other);
    EXPECT_EQ(reloc.calls[1].where, held);
    ASSERT_EQ(flash.marked.size(), 2u);
    EXPECT_EQ(flash.marked[1].first, eb_off(held));
    EXPECT_EQ(ld(ring(BBH_RING_NORMAL).done), 2u);
    EXPECT_FALSE(btu_is_readonly(fi));
}

// Under virtual time a held item does not hold the clock still: another
// thread's time-out ends while the writes stay open, and the item, tried
// again as time runs, relocates once they are released.
TEST_F(bbh_actions_test, held_item_lets_virtual_time_run)
{
    virtual_clock clk;
    const u32 eb = 5, seg = eb / fi->ebs_per_seg;
    open_writes(seg, 1);
    ASSERT_EQ(qftl_add_badblock_work_relocate(fi, pbn_of_eb(eb), BBH_ORIGIN_HOST_WRITE, BLK_IO, 0),
              0);
    start();
    ASSERT_TRUE(eventually([&] { return ld(fi->err.retry_we) >= 1; }));
    std::atomic<bool> timed_out{false};
    std::thread t([&] {
        msleep(1000);
        timed_out = true;
    });
    EXPECT_TRUE(eventually([&] { return timed_out.load(); }, 3000)) << "the clock stood still";
    while (!timed_out)
        clk.advance_ms(1000), std::this_thread::yield();
    join_idle(t);
    EXPECT_EQ(finished(), 0u);
    __atomic_store_n(&h.segs[seg].alloc_refs, 0, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(finish(1));
    stop();
    ASSERT_EQ(reloc.calls.size(), 1u);
    EXPECT_EQ(reloc.calls[0].where, eb);
    ASSERT_EQ(flash.marked.size(), 1u);
    EXPECT_EQ(bb_refs(seg), 0);
}

} // namespace
} // namespace ncx_test
