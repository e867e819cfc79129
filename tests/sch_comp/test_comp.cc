// Completion of superbuffers on a drive brought up on the model card: what
// each type gives back, when a request is complete, and how complete
// requests reach their owners through the completion queues.
#include <thread>

#include "comp_fixture.h"
#include "mp_ctr.h"
#include "sch_decode.h"

namespace ncx_test
{
namespace
{

// Reads of a chain: the owner hears once, when the members finished reach
// the members issued; members served without the controller count as
// finished when issued, and each member's completion gives back its read
// queue's load.
TEST_F(comp_test, read_chain_calls_back_once_after_its_last_member)
{
    struct {
        u32 served_from_memory;
    } cases[] = {{0}, {1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.served_from_memory);
        cb_log log;
        superbuf *head = take(SB_TYPE_READ, &log);
        superbuf *m1 = take(SB_TYPE_READ), *m2 = take(SB_TYPE_READ);
        link(head, {m1, m2});
        ndm_scratch *hs = sb_scratch(head);
        std::vector<superbuf *> to_engine = {head, m1, m2};
        to_engine.resize(3 - c.served_from_memory);
        for (superbuf *s : {head, m1, m2}) {
            nop(s);
            on_du(s, 2, 1);
        }
        sb_scratch(head)->obj.du = 2;
        for (superbuf *s : to_engine)
            sb_scratch(s)->sub.rd_flags = NDM_RD_CTRL;
        const u32 q = zone_->scbs[2].mscb->index % NDM_RD_QUEUES;
        const int load = atomic_read(&zone_->rdq[q].outstanding);
        ASSERT_EQ(ndm_submit_sb(head, zone_, 0), 0);
        ASSERT_TRUE(eventually([&] { return log.calls == 1; }));
        EXPECT_EQ(log.thread.load(), pool_->compq_task);
        EXPECT_EQ(hs->sub.issued, 3u);
        for (superbuf *s : to_engine)
            EXPECT_EQ(s->hdr.rd_q, q);
        EXPECT_EQ(atomic_read(&zone_->rdq[q].outstanding), load);
        EXPECT_EQ(hs->sub.finished, 3u);
        unlink(head);
    }
}

// A DW start opens its columns; the DW commit gives them, their write-SRAM
// blocks and the MSCB write lock back at its first report, early or final,
// and is complete only at the final one.
TEST_F(comp_test, dw_commit_releases_at_first_report_and_calls_back_at_final)
{
    struct {
        std::vector<int> reports;
    } cases[] = {{{SB_COMP_EARLY, SB_COMP_FINAL}}, {{SB_COMP_FINAL_NO_EARLY}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reports.size());
        cb_log started, log;
        scb_state *scb = &zone_->scbs[0];
        superbuf *start = take(SB_TYPE_DW_START, &started);
        on_du(start, 0, 0x3);
        for (u32 col : {0u, 1u})
            scb->wr[col].state = 2;
        ndm_free_sb_resource(dev_, start, SB_COMP_FINAL);
        EXPECT_EQ(sb_scratch(start)->sub.du_cols[0].cols, 0u);
        for (u32 col : {0u, 1u})
            EXPECT_EQ(scb->wr[col].state, 3u) << col;

        superbuf *sb = take(SB_TYPE_DW_COMMIT, &log);
        on_du(sb, 0, 0x3);
        for (u32 col : {0u, 1u}) {
            scb->wr[col].state = 4;
            scb->planes[col] = 1;
            set_scb_col_wrsram_state(scb, col, 0, 1);
        }
        scb->mscb->one = 0;
        const u64 pushed = pushed_total();
        ndm_free_sb_resource(dev_, sb, c.reports[0]);
        for (u32 col : {0u, 1u})
            EXPECT_EQ(scb->wr[col].state, 1u) << col;
        EXPECT_EQ(scb->mscb->one, 1u);
        if (c.reports.size() == 2) {
            EXPECT_EQ(pushed_total(), pushed);
            EXPECT_EQ(log.calls, 0);
            ndm_free_sb_resource(dev_, sb, c.reports[1]);
        }
        EXPECT_EQ(pushed_total(), pushed + 1);
        // The FTL's own thread may finish what the completion thread has not.
        ASSERT_TRUE(eventually([&] {
            sch_dfc_fn(zone_, 1);
            return log.calls == 1 && started.calls == 1;
        }));
    }
}

// A split copy of a DW write goes back to the pool at its completion; the
// parent stays in flight until its own completion, which completes the
// request once every queued sbobj of the chain has completed.
TEST_F(comp_test, dw_write_split_copy_returns_and_parent_completes_the_request)
{
    cb_log log;
    superbuf *parent = take(SB_TYPE_DW_WRITE, &log);
    superbuf *copy = take(SB_TYPE_DW_WRITE);
    ndm_scratch *ps = sb_scratch(parent), *cs = sb_scratch(copy);
    on_du(parent, 0, 0x1);
    on_du(parent, 1, 0x2);
    for (u32 i = 0; i < 2; i++) {
        sbobj *o = scratch_obj(ps, i);
        o->du = (u8)i;
        o->state = SBOBJ_ISSUED;
        o->cols = i ? 0x2 : 0x1;
        sbobj *co = scratch_obj(cs, i);
        co->du = o->du;
        co->state = o->state;
        co->cols = o->cols;
    }
    ps->sub.issue_mask = 0x1;
    cs->sub.issue_mask = 0x2;
    cs->split_from = parent;
    ps->sub.in_flight = ps->sub.split = 1;
    ps->sub.last_queued = 1;
    ps->sub.dw_queued = 2;
    const int done0 = atomic_read(&zone_->scbs[0].wr[0].dw_done);
    const int done1 = atomic_read(&zone_->scbs[1].wr[1].dw_done);

    ndm_free_sb_resource(dev_, copy, SB_COMP_FINAL);
    forget(copy);
    EXPECT_EQ(sb_state(copy) & 7, SB_STATE_FREE);
    EXPECT_EQ(ps->sub.split, 0u);
    EXPECT_EQ(ps->sub.in_flight, 1u);
    EXPECT_EQ(scratch_obj(ps, 1)->state, SBOBJ_DONE);
    EXPECT_EQ(atomic_read(&zone_->scbs[1].wr[1].dw_done), done1 + 1);
    sch_dfc_fn(zone_, 4);
    EXPECT_EQ(log.calls, 0);

    ndm_free_sb_resource(dev_, parent, SB_COMP_FINAL);
    EXPECT_EQ(ps->sub.in_flight, 0u);
    EXPECT_EQ(ps->sub.dw_completed, 2u);
    EXPECT_EQ(atomic_read(&zone_->scbs[0].wr[0].dw_done), done0 + 1);
    ASSERT_TRUE(eventually([&] {
        sch_dfc_fn(zone_, 1);
        return log.calls == 1;
    }));
}

// Non-EWT write: front-end members only count; the back end gives its
// write-SRAM blocks and the MSCB write lock back at its first report and
// completes the request at the final one.
TEST_F(comp_test, non_ewt_back_end_completes_after_its_front_end_members)
{
    cb_log log;
    superbuf *head = take(SB_TYPE_NOEWT, &log);
    superbuf *fe = take(SB_TYPE_NOEWT);
    link(head, {fe});
    on_du(head, 3, 0x1);
    ndm_scratch *hs = sb_scratch(head);
    hs->sub.issued = 2;
    scb_state *scb = &zone_->scbs[3];
    hs->sub.tgt[0].planes = 1; // the front end chose relative block 0
    hs->sub.rel[0] = 0;

    ndm_free_sb_resource(dev_, fe, SB_COMP_FINAL);
    ndm_free_sb_resource(dev_, head, SB_COMP_FINAL);
    EXPECT_EQ(hs->sub.finished, 2u);
    const u64 pushed = pushed_total();
    hs->g2_issued = 1;
    set_scb_col_wrsram_state(scb, 0, 0, 1);
    scb->mscb->one = 0;
    ndm_free_sb_resource(dev_, head, SB_COMP_EARLY);
    EXPECT_EQ(scb->mscb->one, 1u);
    EXPECT_EQ(pushed_total(), pushed);
    ndm_free_sb_resource(dev_, head, SB_COMP_FINAL);
    EXPECT_EQ(pushed_total(), pushed + 1);
    ASSERT_TRUE(eventually([&] {
        sch_dfc_fn(zone_, 1);
        return log.calls == 1;
    }));
    unlink(head);
}

// Polled requests are called back by the completion thread as soon as
// they complete, without a completion queue; others go through one.
TEST_F(comp_test, polled_request_calls_back_on_the_completion_thread_without_queueing)
{
    struct {
        u32 flags;
        u64 queued;
    } cases[] = {{NDM_SUBMIT_POLLED, 0}, {0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.flags);
        cb_log log;
        superbuf *sb = take(SB_TYPE_DMA, &log);
        nop(sb);
        sb_scratch(sb)->sub.submit_flags = c.flags;
        sb_scratch(sb)->sub.comp_q = 5;
        const u64 pushed = pushed_total();
        // Submission counts it: the completion thread polls until it is
        // called back.
        ASSERT_EQ(ndm_submit_sb(sb, zone_, c.flags), 0);
        ASSERT_TRUE(eventually([&] { return log.calls == 1; }));
        EXPECT_EQ(log.thread.load(), pool_->compq_task);
        EXPECT_EQ(pushed_total(), pushed + c.queued);
        EXPECT_EQ(log.nerrs, 0);
        ASSERT_TRUE(eventually([&] { return atomic_read(&cs_->polled) == 0; }));
    }
}

// Each of the twelve read queues serves the subchannels of the DUs of the
// MSCB of its index.
TEST_F(comp_test, read_queues_map_the_subchannels_of_their_dus)
{
    u64 want[NDM_RD_QUEUES][2] = {};
    for (u32 d = 0; d < zone_->num_dus; d++) {
        const scb_state *scb = &zone_->scbs[d];
        if (scb->mscb->index >= NDM_RD_QUEUES) continue; // no read queue of its own
        for (u32 c = 0; c < zone_->stripe_cols; c++) {
            const u32 p = scb->cols[c].pos & 0x7F; // 128 bits: slices 0-7
            want[scb->mscb->index][p / 64] |= 1ull << (p % 64);
        }
    }
    for (u32 q = 0; q < NDM_RD_QUEUES; q++) {
        SCOPED_TRACE(q);
        EXPECT_EQ(zone_->rdq[q].schan_map[0], want[q][0]);
        EXPECT_EQ(zone_->rdq[q].schan_map[1], want[q][1]);
        EXPECT_EQ(zone_->rdq[q].lock, 1u);
    }
}

// Per-subchannel statistics: each command of an erase counts once on the
// record of the column it addresses, with its share of the bytes.
TEST_F(comp_test, erase_statistics_land_on_the_addressed_subchannels)
{
    superbuf *sb = take(SB_TYPE_ERASE);
    const u32 ncmd = zone_->stripe_cols;
    const scb_state *scb = &zone_->scbs[0];
    for (u32 c = 0; c < ncmd; c++)
        sb->cmds[sbe_group_first[1] + c] = {0x8400ull << 48 | (u64)scb->cols[c].pos << 16,
                                            (u64)scb->du_off << 32};
    sb->hdr.cmd_cnt[1] = (u16)ncmd;
    sb_scratch(sb)->sub.xfer_len = ncmd * 4096;
    auto val = [&](u32 c, u32 kind) {
        const u32 slot = scb->cols[c].pos * 2 + scb->cols[c].die;
        EXPECT_LT(slot, dev_->schan_ctrs->count);
        return mp_ctr_get_val(schan_ctr(&dev_->schan_ctrs->recs[slot], kind, SCHAN_STAT_ERASE));
    };
    std::vector<u64> before, bytes;
    for (u32 c = 0; c < ncmd; c++) {
        before.push_back(val(c, SCHAN_REQUESTS));
        bytes.push_back(val(c, SCHAN_BYTES));
    }
    update_schannel_stats(sb, zone_, SCHAN_STAT_ERASE);
    for (u32 c = 0; c < ncmd; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(val(c, SCHAN_REQUESTS), before[c] + 1);
        EXPECT_EQ(val(c, SCHAN_BYTES), bytes[c] + 4096);
    }
}

// A complete request whose head has no callback is reported, not queued.
TEST_F(comp_test, complete_request_without_callback_is_not_queued)
{
    superbuf *sb = take(SB_TYPE_ERASE);
    const u64 pushed = pushed_total();
    ndm_free_sb_resource(dev_, sb, SB_COMP_FINAL);
    EXPECT_EQ(pushed_total(), pushed);
}

// A queue more than 3 entries behind is marked; two such queues wake the
// scheduler thread, which drains them and clears the marks.
TEST_F(comp_test, two_queues_behind_wake_the_scheduler_thread)
{
    stop_compq();
    cb_log log;
    auto push = [&](u32 q, int n) {
        for (int i = 0; i < n; i++) {
            superbuf *sb = take(SB_TYPE_ERASE, &log);
            sb_scratch(sb)->sub.comp_q = (u8)q;
            free_sb_resource_without_submit(zone_, sb);
        }
    };
    push(3, 3);
    EXPECT_EQ(cs_->behind, 0u);
    push(3, 1);
    EXPECT_EQ(cs_->behind, 1ull << 3);
    check_for_overloaded_comp(dev_);
    EXPECT_EQ(log.calls, 0);
    push(9, 4);
    EXPECT_EQ(cs_->behind, 1ull << 3 | 1ull << 9);
    check_for_overloaded_comp(dev_);
    ASSERT_TRUE(eventually([&] { return log.calls == 8; }));
    EXPECT_EQ(log.thread.load(), pool_->sch_task);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&cs_->behind, __ATOMIC_RELAXED) == 0; }));
    EXPECT_EQ(comp_is_work_present(dev_), 0);
}

// Deferred completion on the FTL's thread: four entries of node 0 per unit
// asked for.
TEST_F(comp_test, deferred_completion_drains_four_entries_per_unit_on_the_callers_thread)
{
    stop_compq();
    cb_log log;
    for (int i = 0; i < 6; i++) {
        superbuf *sb = take(SB_TYPE_ERASE, &log);
        sb_scratch(sb)->sub.comp_q = 1;
        free_sb_resource_without_submit(zone_, sb);
    }
    EXPECT_EQ(comp_is_work_present(dev_), 1);
    sch_dfc_fn(zone_, 1);
    EXPECT_EQ(log.calls, 4);
    EXPECT_EQ(log.thread.load(), current);
    sch_dfc_fn(zone_, 1);
    EXPECT_EQ(log.calls, 6);
    EXPECT_EQ(comp_is_work_present(dev_), 0);
    EXPECT_EQ(*dev_->sch_state->dfc_callers, 0u);
}

// Producers on several threads, drained at once by the completion thread
// and by FTL threads: each request is called back exactly once.
TEST_F(comp_test, concurrent_completion_calls_each_request_back_once)
{
    constexpr int producers = 3;
    const int per = std::min(stress(40), 200);
    std::vector<cb_log> logs(producers * per);
    std::vector<superbuf *> sbs;
    for (int i = 0; i < producers * per; i++) {
        superbuf *sb = take(SB_TYPE_ERASE, &logs[i]);
        ASSERT_NE(sb, nullptr);
        sb_scratch(sb)->sub.comp_q = (u8)(i % COMP_QUEUES);
        sbs.push_back(sb);
    }
    std::atomic<int> running{producers};
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per; i++)
                free_sb_resource_without_submit(zone_, sbs[t * per + i]);
            running--;
        });
    std::thread ftl([&] {
        while (running)
            sch_dfc_fn(zone_, 2);
    });
    for (auto &t : threads)
        t.join();
    ftl.join();
    ASSERT_TRUE(eventually([&] {
        sch_dfc_fn(zone_, 8);
        for (auto &l : logs)
            if (l.calls == 0) return false;
        return true;
    }));
    for (size_t i = 0; i < logs.size(); i++)
        EXPECT_EQ(logs[i].calls, 1) << i;
}

} // namespace
} // namespace ncx_test
