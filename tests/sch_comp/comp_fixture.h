// A drive brought up by the module on a one-controller model card, for the
// completion tests: superbuffers taken from its pool and filled by hand the
// way submission would leave them, and its completion queues.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "nio.h"
#include "plat/sched.h"
#include "sch_comp.h"
#include "api_fixture.h"
#include "test_support.h"

namespace ncx_test
{

// What an owner's callback saw.
struct cb_log {
    std::atomic<int> calls{0};
    std::atomic<int> nerrs{-1};
    std::atomic<task_struct *> thread{nullptr};
};
inline void log_cb(superbuf *, void *data, int nerrs)
{
    auto *l = static_cast<cb_log *>(data);
    l->nerrs = nerrs;
    l->thread = current;
    l->calls++;
}

template <class Base> class comp_fixture : public Base
{
  protected:
    using Base::dev_;
    using Base::pool_;
    using Base::zone_;

    void SetUp() override
    {
        Base::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        cs_ = dev_->comp_state;
        ASSERT_NE(cs_, nullptr);
    }
    void TearDown() override
    {
        for (superbuf *sb : taken_)
            ndm_put_sb(zone_, sb);
        taken_.clear();
        Base::TearDown();
    }

    // One superbuffer of the given type, owned by `log` (when given).
    superbuf *take(u32 tag, cb_log *log = nullptr)
    {
        superbuf *sb = nullptr;
        EXPECT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
        if (!sb) return nullptr;
        sb->hdr.sb_type_tag = tag;
        if (log) {
            sb_scratch(sb)->comp_fn = log_cb;
            sb_scratch(sb)->comp_data = log;
        }
        taken_.push_back(sb);
        return sb;
    }
    // Gone back to the pool some other way.
    void forget(superbuf *sb) { taken_.erase(std::remove(taken_.begin(), taken_.end(), sb), taken_.end()); }
    // Members after the head, each taken on its own.
    void link(superbuf *head, const std::vector<superbuf *> &more)
    {
        ndm_scratch *hs = sb_scratch(head);
        hs->chain_len = (u8)(1 + more.size());
        for (size_t i = 0; i < more.size(); i++) {
            hs->chain[i + 1] = more[i];
            sb_scratch(more[i])->chain_head = head;
        }
    }
    // Back to one-member chains, so that each goes back on its own.
    void unlink(superbuf *head)
    {
        ndm_scratch *hs = sb_scratch(head);
        for (u32 i = 1; i < hs->chain_len; i++) {
            sb_scratch(hs->chain[i])->chain_head = hs->chain[i];
            sb_scratch(hs->chain[i])->chain_len = 1;
            sb_scratch(hs->chain[i])->chain[0] = hs->chain[i];
            hs->chain[i] = nullptr;
        }
        hs->chain_len = 1;
    }
    static void nop(superbuf *sb)
    {
        sb->cmds[sbe_group_first[1]] = {0, 0};
        sb->hdr.cmd_cnt[1] = 1;
    }
    static void on_du(superbuf *sb, u32 du, u64 cols)
    {
        ndm_scratch *sc = sb_scratch(sb);
        sc->sub.du_mask[du / 64] |= 1ull << (du % 64);
        sc->sub.du_cols[du].cols = cols;
    }

    comp_queue *queue(u32 q) { return &cs_->nodes[0].queues[q]; }
    u64 pushed_total()
    {
        u64 n = 0;
        for (u32 q = 0; q < COMP_QUEUES; q++)
            n += __atomic_load_n(&queue(q)->pushed, __ATOMIC_RELAXED);
        return n;
    }
    // Nothing drains behind the test's back until it drains itself.
    void stop_compq() { stop_compq_thread(pool_); }

    comp_state *cs_ = nullptr;
    std::vector<superbuf *> taken_;
};

// One drive for the suite: a case puts back the superbuffers it took.
class comp_test : public comp_fixture<sch_api_shared>
{
};

// A drive of its own per case: the case stops its completion thread, or
// leaves what it did to the drive for the drive's teardown.
class comp_drive_test : public comp_fixture<sch_api>
{
};

} // namespace ncx_test
