// A drive's superbuffer pool on a model card brought up through the port
// layer: the pool set up against the card's controller, the scheduler areas
// allocated, the drive's interrupt handler installed, and helpers to fill,
// ring and wait for superbuffers. The completion call of the scheduler core
// is replaced by a recorder (test_sch_sb.cc) that notes every kind and then
// does what the module's stand-in does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "bringup_fixture.h"
#include "card/gen3_assembly.h"
#include "card/gen3_engine.h"
#include "ncx_dma_pool.h"
#include "ndm_dev.h"
#include "plat/irq.h"
#include "plat/panic.h"
#include "port_services.h"
#include "sb_mgmt.h"

namespace sb_test
{
using namespace ncxv3;

// What the completion call saw: (superbuffer number, kind), in order.
struct comp_record {
    std::mutex mu;
    std::vector<std::pair<u32, int>> kinds;
    std::atomic<int> calls{0};
    void clear()
    {
        std::lock_guard<std::mutex> g(mu);
        kinds.clear();
        calls = 0;
    }
    std::vector<int> kinds_of(u32 n)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<int> out;
        for (auto &k : kinds)
            if (k.first == n) out.push_back(k.second);
        return out;
    }
};
extern comp_record comp_seen;

// An owner's view of its superbuffer's completions.
struct owner {
    std::atomic<int> done{0};
    std::atomic<int> nerrs{-1};
    std::atomic<bool> put_back{false};
    common_sb *pool = nullptr;
    std::atomic<int> *pending = nullptr; // counted down (zone pending I/Os)
};
inline void owner_cb(superbuf *sb, void *data, int nerrs)
{
    auto *o = (owner *)data;
    o->nerrs = nerrs;
    if (o->pending) atomic_dec((atomic_t *)o->pending);
    if (o->put_back) put_early_sb(o->pool, sb);
    o->done++; // last: the owner may go once it sees this
}

class sb_pool : public bringup_test::bringup
{
  protected:
    void SetUp() override
    {
        bringup::SetUp();
        ASSERT_NE(add_card(), nullptr);
        ASSERT_EQ(up(true), 0);
        ASSERT_EQ(bringup_test::start_rc[0], 0);
        pc_ = card(0);
        ASSERT_NE(pc_, nullptr);
        engine_ = ncxcard::gen3_engine_of(*cards_[0]);
        ASSERT_NE(engine_, nullptr);
        dev_.reset(new dev_instance());
        dev_->card = pc_;
        snprintf(dev_->name, sizeof(dev_->name), "a");
        zone_.reset(new zone_desc());
        zone_->dev = dev_.get();
        ndm_init_cpu = 1;
        comp_thr_to = 50;
        comp_seen.clear();
        plat::module_scope scope(v3_);
        sb_ = init_common_sb(dev_.get());
        ASSERT_NE(sb_, nullptr);
        ASSERT_EQ(pdh_ndm_scratch_init(pc_, sizeof(ndm_scratch)), 0);
        table_ = {sb_intr_handler, dev_.get()};
        tsr_nand_register_interrupt_handlers(pc_, &table_);
    }

    void TearDown() override
    {
        if (sb_) {
            plat::module_scope scope(v3_);
            // As the drive's shut-down: threads, then the handler (and one
            // that may still run), then the pool.
            stop_sch_thread(sb_);
            stop_compq_thread(sb_);
            tsr_nand_register_interrupt_handlers(pc_, &pc_->default_intr);
            synchronize_irq(pc_->pdev->irq);
            pdh_ndm_scratch_deinit(pc_);
            deinit_common_sb(nullptr, sb_);
            sb_ = nullptr;
        }
        plat::release_parks();
        ndm_init_cpu = 1;
        comp_thr_to = 50;
        bringup::TearDown();
    }

    void start_threads()
    {
        plat::module_scope scope(v3_);
        ASSERT_EQ(sb_->compq_task, nullptr); // once per test
        ASSERT_EQ(start_compq_thread(dev_.get(), sb_), 0);
        ASSERT_EQ(start_sch_thread(dev_.get(), sb_), 0);
    }

    superbuf *get(int cls = SB_CLASS_USER)
    {
        superbuf *s = nullptr;
        EXPECT_EQ(get_early_sb(sb_, -1, cls, 1, 1, &s, 1), 0);
        return s;
    }

    // Commands in group 1 (NOPs unless given), the type and the owner.
    void fill(superbuf *s, u32 tag, owner *o, const std::vector<sb_cmd> &cmds = {{0, 0}})
    {
        for (size_t i = 0; i < cmds.size(); i++)
            s->cmds[sbe_group_first[1] + i] = cmds[i];
        s->hdr.cmd_cnt[1] = (u16)cmds.size();
        s->hdr.sb_type_tag = tag;
        if (o) {
            o->pool = sb_;
            sb_scratch(s)->comp_fn = owner_cb;
            sb_scratch(s)->comp_data = o;
        }
    }
    static u64 doorbell(const superbuf *s, u64 flags = 0)
    {
        return (u64)s->hdr.cmd_cnt[0] << SBE_DB_CG0_SHIFT |
               (u64)s->hdr.cmd_cnt[1] << SBE_DB_CG1_SHIFT |
               (u64)s->hdr.cmd_cnt[2] << SBE_DB_CG2_SHIFT | flags;
    }
    int submit(superbuf *s, u64 flags = 0) { return submit_superbuf(sb_, s, doorbell(s, flags)); }

    // An error entry as the engine writes one.
    static std::array<u32, 8> eqe_for(u32 n, u32 group, u32 index)
    {
        std::array<u32, 8> w{};
        w[0] = 5u << SBE_EQE_LEVEL_SHIFT;
        w[1] = SBE_ST_REFUSED;
        w[7] = SBE_EQE_VALID | group << SBE_EQE_GROUP_SHIFT | n << SBE_EQE_SB_SHIFT | index;
        return w;
    }

    bool parked_with(const std::string &text)
    {
        for (const auto &p : plat::parked_threads())
            if (p.reason.find(text) != std::string::npos) return true;
        return false;
    }

    port_card *pc_ = nullptr;
    ncxcard::gen3_engine *engine_ = nullptr;
    std::unique_ptr<dev_instance> dev_;
    std::unique_ptr<zone_desc> zone_;
    common_sb *sb_ = nullptr;
    nand_intr_handlers table_{};
};

} // namespace sb_test
