// A hand-built instance with a bad-block handler: 4 segments of 2 erase
// blocks of 64 blocks, two planes, a debug feature for the registers.
#pragma once

#include <mutex>
#include <vector>

#include "btu_bbh.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "qftl_facade.h"
#include "test_support.h"

namespace ncx_test
{
// The actions as the tests see them.
enum bbh_action { BBH_ACT_WE, BBH_ACT_RE, BBH_ACT_WL, BBH_ACT_READ_RETRY, BBH_ACT_REALIGN };
// What the handler's actions were asked, in order, and what they answer.
struct action_log {
    struct call {
        int action;
        u32 where, arg;
    };
    std::mutex m;
    std::vector<call> calls;
    std::vector<int> answers; // taken front first; 0 once empty
    int answer(int action, u32 where, u32 arg)
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({action, where, arg});
        if (answers.empty()) return 0;
        const int r = answers.front();
        answers.erase(answers.begin());
        return r;
    }
    std::vector<call> seen()
    {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};
inline action_log *g_actions;

// Each action answers what the log says; read retry and realign then run
// their real callback and queueing part (the relocation they would run
// answers 0 while no relocation hook is set).
inline const bbh_actions logged_actions = {
    [](ftl_instance *, u32 pbn, int bad_die) {
        return g_actions->answer(BBH_ACT_WE, pbn, (u32)bad_die);
    },
    [](ftl_instance *, u32 pbn, int, u32 reason) {
        return g_actions->answer(BBH_ACT_RE, pbn, reason);
    },
    [](ftl_instance *, u32 eb, int write_wl) {
        return g_actions->answer(BBH_ACT_WL, eb, (u32)write_wl);
    },
    [](ftl_instance *fi, bbh_ctx *h, const bbh_pl_read_retry *p) {
        const int r = g_actions->answer(BBH_ACT_READ_RETRY, 0, 0);
        return r ? r : bbh_handle_read_retry(fi, h, p);
    },
    [](ftl_instance *fi, bbh_ctx *h, u32 value, bbh_pl_realign *p, bool *refs_back) {
        const int r = g_actions->answer(BBH_ACT_REALIGN, p->pbn, p->mask);
        return r ? r : bbh_realign(fi, h, value, p, refs_back);
    },
    // A hand-built instance has nothing to move.
    [](ftl_instance *fi, void *, u32, int, int) { return btu_is_readonly(fi) ? -EROFS : 0; },
    [](ftl_instance *fi, void *, u32, int) { return btu_is_readonly(fi) ? -EROFS : 0; },
};

struct bbh_fixture : ::testing::Test {
    page_pool pool_;
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    action_log actions;
    bool thread = false;

    void SetUp() override
    {
        snprintf(fi->name, sizeof(fi->name), "b0");
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("bbhtest", 1, 6, 0, &fi->dbg, FMM_REVISION, "NCX"),
            0);
        fi->planes = 2;
        fi->seg_size = 2 * fi->eb_size;
        fi->pool_count = 2;
        sema_init(&fi->force_commit_sem, 1);
        spin_lock_init(&fi->state_lock);
        for (auto &s : h.segs)
            spin_lock_init(&s.lock);
        g_actions = &actions;
        ASSERT_EQ(badblock_handler_init_ds(fi), 0);
        bbh()->act = &logged_actions;
    }
    void TearDown() override
    {
        stop();
        badblock_handler_deinit_ds(fi);
        g_actions = nullptr;
        ncxcommon::fmmdebug_unregister(fi->dbg);
    }
    void start()
    {
        ASSERT_EQ(badblock_handler_init_thread(fi), 0);
        thread = true;
    }
    void stop()
    {
        if (thread) badblock_handler_deinit_thread(fi);
        thread = false;
    }
    bbh_ctx *bbh() { return bbh_of(fi); }
    bbh_work_queue &ring(int n) { return bbh()->q[n]; }
    int pending(int n) { return atomic_read(&ring(n).pending); }
    u32 ld(const u32 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
    // Items finished for good (done or failed) on all rings.
    u32 finished()
    {
        u32 n = 0;
        for (const bbh_work_queue &q : bbh()->q)
            n += ld(q.done) + ld(q.fail);
        return n;
    }
    bool finish(u32 n)
    {
        return eventually([&] { return finished() >= n; });
    }
    int bb_refs(u32 seg) { return qftl_btu_read_seg_bb_reference(fi, seg); }
    // Erase block e's first block.
    u32 pbn_of_eb(u32 e) const { return e * fi->blks_per_eb; }
};
} // namespace ncx_test
