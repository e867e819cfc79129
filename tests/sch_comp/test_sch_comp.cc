// Completion and the nio on a drive brought up on the model card.

#include <cstring>
#include <new>
#include <thread>

#include "comp_fixture.h"
#include "sch_ctrs.h"
#include "sch_decode.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "plat/fault.h"

// Completion of superbuffers on a drive brought up on the model card: what
// each type gives back, when a request is complete, and how complete
// requests reach their owners through the completion queues.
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
TEST_F(comp_drive_test, two_queues_behind_wake_the_scheduler_thread)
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
TEST_F(comp_drive_test, deferred_completion_drains_four_entries_per_unit_on_the_callers_thread)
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

// The nio on a drive brought up on the model card: allocation, passes,
// completion with the error entries a scripted builder leaves in the
// superbuffers, and the status tables.
namespace ncx_test
{
namespace
{

// An error entry the script puts in a pass's superbuffer: the command it
// names (a read of `off` unless off is 0) and the status word.
struct scripted_err {
    u64 off;
    u32 status;
};

// The scripted builder: `units_per_pass` units a pass, one NOP for the
// engine, and the pass's error entries in the head's list as the error
// queue would have stored them.
struct script {
    static inline u32 tag = SB_TYPE_READ;
    static inline int units_per_pass = 1 << 30;
    static inline std::vector<std::vector<scripted_err>> errs;
    static inline int passes = 0;
    static inline u32 excess = 0; // entries the list had no room for
    static inline bool fill_bounce = false; // as the engine's reads would
    static inline bool refused = false;

    static int gen(nio *io)
    {
        superbuf *sb = io->sb;
        zone_desc *zone = io->zone;
        ndm_scratch *sc = sb_scratch(sb);
        sb->hdr.sb_type_tag = tag;
        sb->cmds[sbe_group_first[1]] = {0, 0};
        sb->hdr.cmd_cnt[1] = 1;
        // DU 0, column 0, for the controller.
        sc->sub.du_mask[0] |= 1;
        sc->sub.du_cols[0].cols = 1;
        sc->sub.rd_flags = NDM_RD_CTRL;
        sc->obj.du = 0;
        if (refused) {
            // A command the card refuses: its error entry comes from the
            // engine, through the error queue.
            sb->cmds[sbe_group_first[1] + 1] = {0xF000ull << 48, 0};
            sb->hdr.cmd_cnt[1] = 2;
        }
        io->gen_pos = std::min<s64>(io->cnt, (s64)io->gen_pos + units_per_pass);
        const int pass = passes++;
        if (pass < (int)errs.size()) {
            for (const scripted_err &e : errs[pass]) {
                const u32 k = 1 + sc->err_count; // beyond the commands rung
                u32 pos = zone->scbs[0].cols[0].pos;
                if (e.off) {
                    const u32 c = (u32)((e.off % zone->du_rd_page) / zone->rps);
                    const u32 row = zone->scbs[0].du_off + (u32)(e.off / zone->du_rd_page);
                    pos = zone->scbs[0].cols[c].pos;
                    sb->cmds[sbe_group_first[1] + k] = {0x8400ull << 48 | (u64)pos << 16,
                                                        (u64)row << 32};
                } else {
                    sb->cmds[sbe_group_first[1] + k] = {0xA000ull << 48, 0};
                }
                eqe &q = sb_err_list(sb)[sc->err_count++];
                memset(&q, 0, sizeof(q));
                q.w[0] = pos << SBE_EQE_POS_SHIFT | SBE_EQE_LEVEL_BE << SBE_EQE_LEVEL_SHIFT;
                q.w[1] = e.status;
                q.w[7] = SBE_EQE_VALID | 1u << SBE_EQE_GROUP_SHIFT |
                         sb->host.sb_num << SBE_EQE_SB_SHIFT | k;
            }
        }
        sc->err_excess = excess;
        if (fill_bounce && io->bounce_buf)
            for (u64 k = 0; k < io->io_sz; k++)
                static_cast<u8 *>(io->bounce_buf)[k] = (u8)(k * 7 + 1);
        return 0;
    }
    static void reset()
    {
        tag = SB_TYPE_READ;
        units_per_pass = 1 << 30;
        errs.clear();
        passes = 0;
        excess = 0;
        fill_bounce = false;
        refused = false;
    }
};

struct nio_done {
    std::atomic<int> calls{0};
    std::atomic<int> result{1};
};
void nio_cb(nio *io, int result)
{
    auto *d = static_cast<nio_done *>(io->priv);
    d->result = result;
    d->calls++;
}

template <class Base> class nio_fixture : public Base
{
  protected:
    using Base::zone_;

    void SetUp() override
    {
        Base::SetUp();
        script::reset();
        for (u32 op = 0; op <= NIO_OP_MAX; op++)
            saved_[op] = nio_gen_cmd[op];
        for (u32 op : {NIO_READ, NIO_DW, NIO_NOEWT_WRITE, NIO_ERASE})
            nio_gen_cmd[op] = script::gen;
        page_ = zone_->rps;
        stripe_ = zone_->du_rd_page;
    }
    void TearDown() override
    {
        for (nio *io : nios_)
            ndm_put_early_io(io);
        for (u32 op = 0; op <= NIO_OP_MAX; op++)
            nio_gen_cmd[op] = saved_[op];
        Base::TearDown();
    }
    // A nio of `units` units at these offsets, one page each unless given;
    // asynchronous (its result in the private area) unless `sync`.
    nio *make(u32 op, std::vector<std::pair<u64, u64>> units, bool sync = false, u32 flags = 0)
    {
        iorp rp{};
        rp.op = op;
        rp.num_iounits = (s32)units.size();
        rp.priv_sz = sizeof(nio_done);
        rp.flags = flags;
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
        if (!io) return nullptr;
        nios_.push_back(io);
        new (io->priv) nio_done;
        for (size_t i = 0; i < units.size(); i++) {
            io->iounits[i].offset = units[i].first;
            io->iounits[i].len = units[i].second;
            io->iounits[i].flags = IOU_F_CALLER_DMA; // no data to copy
        }
        if (!sync) io->callback = nio_cb;
        return io;
    }
    static nio_done *done_of(nio *io) { return static_cast<nio_done *>(io->priv); }
    int run(nio *io)
    {
        EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
        EXPECT_TRUE(eventually([&] { return done_of(io)->calls == 1; }));
        return done_of(io)->result;
    }

    nio_gen_fn saved_[NIO_OP_MAX + 1] = {};
    std::vector<nio *> nios_;
    u64 page_ = 0, stripe_ = 0;
};

class nio_test : public nio_fixture<comp_test>
{
};

class nio_drive_test : public nio_fixture<comp_drive_test>
{
};

TEST_F(nio_test, allocation_refuses_bad_parameters)
{
    struct {
        u32 op;
        s32 units, bufs, priv;
        int rc;
    } cases[] = {
        {8, 1, 0, 0, -EINVAL},  {0, 0, 0, 0, -EINVAL}, {0, 1, -1, 0, -EINVAL},
        {0, 1, 0, -1, -EINVAL}, {7, 1, 0, 0, 0},       {4, 2, 3, 16, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.op);
        iorp rp{c.op, 0, c.units, c.bufs, c.priv, 0, 0};
        nio *io = reinterpret_cast<nio *>(1);
        EXPECT_EQ(ndm_get_early_io(zone_, &rp, &io), c.rc);
        EXPECT_EQ(rp.sector_size, c.op > NIO_OP_MAX ? 0 : 512);
        if (c.rc) continue;
        // One allocation: units, then descriptors, then the private area.
        EXPECT_EQ((u8 *)io->iodescs, (u8 *)io->iounits + c.units * sizeof(iounit));
        EXPECT_EQ((u8 *)io->priv, (u8 *)io->iodescs + c.bufs * sizeof(iodesc));
        EXPECT_EQ(io->cnt, c.units);
        ndm_put_early_io(io);
    }
}

TEST_F(nio_test, submission_refuses_what_cannot_run)
{
    struct {
        u32 op;
        s32 cnt;
        u32 flags;
        int rc;
    } cases[] = {{NIO_READ, 0, 0, -EINVAL},
                 {NIO_OP_4, 1, 0, -ENOSYS},
                 {NIO_OP_7, 1, 0, -ENOSYS}};
    for (auto c : cases) {
        SCOPED_TRACE(c.op);
        nio *io = make(c.op, {{0, page_}});
        io->cnt = c.cnt;
        io->flags |= c.flags;
        EXPECT_EQ(ndm_submit_io(io, nullptr), c.rc);
        EXPECT_EQ(io->busy, 0);
        EXPECT_EQ(io->sb, nullptr); // the chain taken went back
    }
    nio *io = make(NIO_READ, {{0, page_}});
    io->opcode = 8;
    EXPECT_EQ(ndm_submit_io(io, nullptr), -EINVAL);
}

// A pre-reserved nio keeps its chain and bounce buffer across submissions;
// without superbuffers to reserve it comes back without them.
TEST_F(nio_test, pre_reservation_holds_the_chain_until_release)
{
    nio *io = make(NIO_READ, {{0, page_}}, false, IORP_PRERESERVE);
    ASSERT_EQ(io->prereserved, 1);
    ASSERT_NE(io->bounce_buf, nullptr);
    superbuf *sb = io->sb;
    EXPECT_TRUE(sb_state(sb) & SB_STATE_NIO);
    EXPECT_TRUE(io->flags & NIO_F_PRERESERVED);
    EXPECT_EQ(run(io), 0);
    EXPECT_EQ(io->sb, sb);
    done_of(io)->calls = 0;
    EXPECT_EQ(run(io), 0);

    plat::fault_arm("ndm_get_sb");
    iorp rp{NIO_READ, 0, 1, 0, 0, 0, IORP_PRERESERVE};
    nio *bare = nullptr;
    ASSERT_EQ(ndm_get_early_io(zone_, &rp, &bare), 0);
    EXPECT_EQ(rp.flags & IORP_PRERESERVE, 0u);
    EXPECT_EQ(bare->prereserved, 0);
    EXPECT_EQ(bare->sb, nullptr);
    ndm_put_early_io(bare);
}

// Read data goes from the bounce buffer into the units' descriptors, in
// order, each unit taking its length.
TEST_F(nio_test, read_data_reaches_the_unit_buffers)
{
    script::fill_bounce = true;
    iorp rp{NIO_READ, 0, 2, 3, sizeof(nio_done), 0, IORP_PRERESERVE};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
    nios_.push_back(io);
    new (io->priv) nio_done;
    io->callback = nio_cb;
    std::vector<u8> a(512), b(256), c(768);
    io->iodescs[0] = {(u64)a.data(), a.size()};
    io->iodescs[1] = {(u64)b.data(), b.size()};
    io->iodescs[2] = {(u64)c.data(), c.size()};
    io->iounits[0] = {};
    io->iounits[0].iodesc = &io->iodescs[0];
    io->iounits[0].len = 768;
    io->iounits[1] = {};
    io->iounits[1].iodesc = &io->iodescs[2];
    io->iounits[1].offset = stripe_;
    io->iounits[1].len = 768;
    EXPECT_EQ(run(io), 0);
    std::vector<u8> got;
    for (auto *v : {&a, &b, &c})
        got.insert(got.end(), v->begin(), v->end());
    for (size_t k = 0; k < got.size(); k++)
        ASSERT_EQ(got[k], (u8)(k * 7 + 1)) << k;
}

// Reads run a pass at a time; the owner hears once, after the last pass,
// with the worst status of all of them.
TEST_F(nio_test, read_in_passes_calls_back_once_with_the_worst_status)
{
    script::units_per_pass = 1;
    script::errs = {{}, {{0, SBE_ST_UNCORRECTABLE}}, {}};
    nio *io = make(NIO_READ, {{0, page_}, {page_, page_}, {2 * page_, page_}});
    EXPECT_EQ(run(io), -EIO);
    EXPECT_EQ(script::passes, 3);
    EXPECT_EQ(io->worst_status, (u32)BLK_STATUS_UE);
    EXPECT_EQ(io->busy, 0);
    EXPECT_EQ(io->done, 1);
    EXPECT_EQ(ndm_is_blkstatus_scan_needed(io), 1);
}

// Which units an entry marks, and how two entries on one plane combine.
TEST_F(nio_test, error_entries_mark_the_units_that_hold_their_offset)
{
    const u64 far = 40 * stripe_; // in the DU, beyond every unit
    struct {
        std::vector<scripted_err> errs;
        u16 unit0, unit1; // plane-0 status words
        int result;
    } cases[] = {
        {{{0, SBE_ST_CORRECTED}}, BLK_CE | 3 << 12, BLK_CE | 3 << 12, 0},
        {{{far, SBE_ST_UNCORRECTABLE}}, 0, 0, 0},
        {{{stripe_, SBE_ST_CORRECTED}, {stripe_, SBE_ST_UNCORRECTABLE}},
         0,
         BLK_STATUS_UE | 3 << 12 | IOU_ST_REPEAT,
         -EIO},
        {{{stripe_, SBE_ST_UNCORRECTABLE}, {stripe_, SBE_ST_CORRECTED}},
         0,
         BLK_STATUS_UE | 3 << 12 | IOU_ST_REPEAT,
         -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.errs.size());
        script::reset();
        script::errs = {c.errs};
        nio *io = make(NIO_READ, {{0, page_}, {stripe_, page_}});
        EXPECT_EQ(run(io), c.result);
        EXPECT_EQ(io->iounits[0].status[0], c.unit0);
        EXPECT_EQ(io->iounits[1].status[0], c.unit1);
        EXPECT_EQ(io->iounits[1].status[1], 0);
    }
}

// A unit whose covered columns all read erased stays erased; some but not
// all make it partly erased.
TEST_F(nio_test, erased_columns_decide_between_erased_and_partly_erased)
{
    struct {
        u32 erased_cols;
        u32 status;
        int result;
    } cases[] = {{2, BLK_ERASEDB, -ENODATA}, {1, BLK_PART_ERASEDB, -EIO}};
    for (auto c : cases) {
        SCOPED_TRACE(c.erased_cols);
        script::reset();
        std::vector<scripted_err> errs;
        for (u32 col = 0; col < c.erased_cols; col++)
            errs.push_back({stripe_ + col * page_, SBE_ST_ERASED});
        script::errs = {errs};
        nio *io = make(NIO_READ, {{stripe_, 2 * page_}});
        EXPECT_EQ(run(io), c.result);
        EXPECT_EQ(io->iounits[0].status[0] & IOU_ST_MASK, c.status);
        EXPECT_EQ(io->worst_status, c.status);
    }
}

// Each column keeps its own status: an uncorrectable column does not make
// the erased column after it read uncorrectable.
TEST_F(nio_test, a_column_keeps_its_own_status)
{
    script::errs = {{{stripe_, SBE_ST_UNCORRECTABLE}, {stripe_ + page_, SBE_ST_ERASED}}};
    nio *io = make(NIO_READ, {{stripe_, 2 * page_}});
    EXPECT_EQ(run(io), -EIO);
    EXPECT_EQ(io->iounits[0].status[0] & IOU_ST_MASK, (u32)BLK_STATUS_UE);
    EXPECT_EQ(io->iounits[0].col_status[0], (u8)BLK_STATUS_UE);
    EXPECT_EQ(io->iounits[0].col_status[1], (u8)BLK_ERASEDB);
}

// Entries the error list had no room for leave the request UNEXPECTED,
// never clean.
TEST_F(nio_test, error_entries_beyond_the_list_complete_as_unexpected)
{
    script::excess = 3;
    nio *io = make(NIO_READ, {{0, page_}, {stripe_, page_}});
    EXPECT_EQ(run(io), -EIO);
    EXPECT_EQ(io->worst_status, (u32)BLK_UNEXPECTED);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(io->iounits[i].status[0] & IOU_ST_MASK, (u32)BLK_UNEXPECTED) << i;
}

TEST(nio_status, tables_map_codes_and_back_end_bits)
{
    init_blk_to_sio_statuses();
    init_be_to_blk_statuses();
    struct {
        u32 status;
        int result;
    } results[] = {{BLK_CE, 0},           {BLK_DPP, 0},          {BLK_DIF_CRC_ERR, 0},
                   {BLK_DIF_APPTAG_ERR, 0}, {BLK_DIF_REFTAG_ERR, 0}, {BLK_EWT_ALT1_USED, 0},
                   {BLK_EWT_ALT2_USED, 0}, {BLK_BB, -110},        {BLK_EWT_BLOCKED, -13},
                   {BLK_ERASEDB, -61},     {BLK_PART_ERASEDB, -5}, {BLK_RETRY, -16},
                   {BLK_SUB_BI_RD_INVALID, -22}, {BLK_UNEXPECTED, -5}};
    for (auto c : results)
        EXPECT_EQ(ndm_blk_to_sio_status(c.status), c.result) << blk_status_str[c.status];
    EXPECT_STREQ(blk_status_str[BLK_SUCCESS], "SUCCESS (0)");
    EXPECT_STREQ(blk_status_str[BLK_UNEXPECTED], "UNEXPECTED (18)");

    static superbuf sbuf;
    superbuf *sb = &sbuf;
    struct {
        u32 tag, be, status;
    } rows[] = {{SB_TYPE_READ, 0, BLK_IO},              {SB_TYPE_READ, 0x400, BLK_ERASEDB},
                {SB_TYPE_READ, 0x8, BLK_UNEXPECTED},     {SB_TYPE_ERASE, 0, BLK_BB},
                {SB_TYPE_READ, 0x420, BLK_CE},           {SB_TYPE_DW_COMMIT, 0x1000, BLK_EWT_ALT2_USED},
                {SB_TYPE_ERASE, 0x200, BLK_BB},          {SB_TYPE_NOEWT, 0x4, BLK_STATUS_UE},
                {SB_TYPE_DMA, 0x2, BLK_UNEXPECTED},      {SB_TYPE_ALT_SET, 0x1, BLK_IO},
                {SB_TYPE_DW_WRITE, 0x2, BLK_SUCCESS},
                // A status the card gave for a superbuffer of no NAND type.
                {0, 0x2, BLK_UNEXPECTED}};
    for (auto r : rows) {
        sb->hdr.sb_type_tag = r.tag;
        u32 out = 99;
        EXPECT_EQ(ndm_be_to_blk_status(sb, r.be, &out), r.status) << r.tag << " " << r.be;
        EXPECT_EQ(out, r.status);
    }
}

// An error the card itself reports (a refused command, no offset) marks
// every unit with the I/O error its flags say, and the owner hears the
// result of that status.
TEST_F(nio_test, error_reported_by_the_card_reaches_every_unit)
{
    script::refused = true;
    nio *io = make(NIO_READ, {{0, page_}, {stripe_, page_}});
    EXPECT_EQ(run(io), -EIO);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(io->iounits[i].status[0], BLK_IO | SBE_EQE_LEVEL_STS << IOU_ST_LEVEL_SHIFT)
            << i;
    EXPECT_EQ(io->worst_status, (u32)BLK_IO);
}

int sync_submitter(void *p)
{
    auto *io = static_cast<nio *>(p);
    auto *d = static_cast<nio_done *>(io->priv);
    d->result = ndm_submit_io(io, nullptr);
    d->calls = 1;
    return 0;
}

// A synchronous submitter that a signal interrupts keeps waiting: it
// returns only once the completion has let go of the nio.
TEST_F(nio_drive_test, synchronous_submission_outlasts_a_signal)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card);
    const u64 before = engine->counters().superbuffers;
    stop_compq();
    script::errs = {{{0, SBE_ST_CORRECTED}}};
    nio *io = make(NIO_READ, {{0, page_}}, true);
    task_struct *t = nullptr;
    {
        plat::module_scope scope(plat::module_find("ncxv3"));
        t = kthread_run(sync_submitter, io, "sync_submitter");
    }
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&io->waitq); }));
    plat::send_signal(t);
    // The superbuffer is back from the engine, but nothing drains the ring.
    ASSERT_TRUE(eventually([&] { return engine->counters().superbuffers > before; }));
    // The signal wakes the submitter once; it goes back to waiting.
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&io->waitq); }));
    EXPECT_EQ(done_of(io)->calls, 0);
    ASSERT_TRUE(eventually([&] {
        sb_drain_pass(dev_, pool_);
        return done_of(io)->calls == 1;
    }));
    EXPECT_EQ(done_of(io)->result, 0);
    EXPECT_EQ(io->iounits[0].status[0] & IOU_ST_MASK, (u32)BLK_CE);
    kthread_stop(t);
}

} // namespace
} // namespace ncx_test
