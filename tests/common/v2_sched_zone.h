// A zone of the second-generation card model with its scheduler state, set
// up as the drive's bring-up sets them but without the drive: the ground
// the scheduler's issue and I/O entry are tested on. A subclass undoes what
// it added (threads, nios, queued requests) before calling TearDown.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "op_queue.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_dev.h"
#include "sch_dw.h"
#include "sch_helper.h"
#include "sch_ops.h"
#include "v2_sched_card.h"

namespace ncx_test
{
// The operation queue's committed position, and its committed entries from
// slot `from` on, read under the queue's commit lock.
inline u64 opq_pos(const ncxv2::port_controller *ctl)
{
    spin_lock(&ctl->opq->lock);
    const u64 p = ctl->opq->committed_pos;
    spin_unlock(&ctl->opq->lock);
    return p;
}
inline std::vector<std::array<u64, 2>> opq_entries_since(const ncxv2::port_controller *ctl,
                                                         u64 from)
{
    std::vector<std::array<u64, 2>> v;
    const u8 *ring = (const u8 *)ctl->req_q;
    spin_lock(&ctl->opq->lock);
    for (u64 i = from; i < ctl->opq->committed_pos; i++) {
        std::array<u64, 2> e;
        memcpy(e.data(), ring + (i % OPQ_SLOTS) * OPQ_SLOT_SIZE, 16);
        v.push_back(e);
    }
    spin_unlock(&ctl->opq->lock);
    return v;
}

// A device rate-limit account over requests of one nio op, throttled below
// one request's need (20 credits a unit, limit 10) until `release`.
struct throttled_rl {
    ncxv2::rl_tables t{};
    ncxv2::comp_rl comp{};
    ncxv2::rl_state rl{};
    u32 frozen = 0;
    bool made = false;

    throttled_rl() = default;
    throttled_rl(const throttled_rl &) = delete;
    throttled_rl &operator=(const throttled_rl &) = delete;
    int init(u32 op)
    {
        t.units[op] = 1;
        t.credits[op] = 20;
        t.cg_threshold[op] = 4;
        t.unit_credits[0] = 20;
        comp.rl = &rl;
        const int rc = ncxv2::rl_init(&rl, 1000, &comp, &t, &frozen, nullptr);
        made = rc == 0;
        rl.limit = 10;
        return rc;
    }
    // Credits back: the queues parked on the account are released.
    void release()
    {
        rl.limit = 1000;
        ncxv2::msc_req_queue_unblock(&rl.waitq);
    }
    // After the device stops using it.
    ~throttled_rl()
    {
        if (!made) return;
        while (ncxv2::mpscq_take(&rl.waitq)) {
        }
        ncxv2::rl_cleanup(&rl);
    }
};

class v2_sched_zone : public v2_sched_card
{
  protected:
    virtual int polled() const { return 0; }

    void SetUp() override
    {
        using namespace ncxv2;
        v2_sched_card::SetUp();
        if (HasFatalFailure()) return;
        sch_module_init();
        zone_card_from_params(&np_, 4096 / 8, &c_);
        const u32 n = zone_build_chan_entries(&c_, chans_);
        // Read blocks of the card's rows, so an RBN on a card page reads
        // that page's row and no other.
        const zone_fmt f = {8, model_->row_bytes(), 0xfff, 0, 1, 1};
        ASSERT_EQ(zone_layout_init(&zd_->z, &c_, 0, 0, "a", &f, nullptr, chans_, n, map_.get()), 0);
        zone_made_ = true;
        sch_zone *zones[] = {&zd_->z};
        ASSERT_EQ(
            sch_dev_state_init(&dev_->state, &c_, zones, 1, pc_->pdev, "a", nullptr, polled()), 0);
        state_made_ = true;
        // The zone handle as the drive's bring-up fills it, over a drive
        // object that holds only the card and the state.
        dev_->card = pc_;
        zd_->dev = dev_.get();
        zd_->z.frozen = &dev_->state.frozen;
        ASSERT_EQ(mp_ctr_grp_init_ctrs(&ctrs_, SCH_DS_CTRS, MP_CTR_GRP_MAX_V2), 0);
        ctrs_made_ = true;
        zone_io_init(zd_.get(), &ctrs_);
        s_ = &dev_->state;
    }
    void TearDown() override
    {
        detach_b2mu();
        if (ctrs_made_) ncxv2::mp_ctr_grp_cleanup_ctrs(&ctrs_);
        if (state_made_) ncxv2::sch_dev_state_cleanup(s_);
        if (zone_made_) ncxv2::zone_layout_cleanup(&zd_->z);
        v2_sched_card::TearDown();
    }

    // Controller 0, with the card's interrupts going to a handler that
    // leaves the response and error rings to the test (it stays until the
    // card goes, since the card may still answer). Polled, the completion
    // state is attached and the submitter's poll lock made, as the
    // bring-up does without card threads.
    void attach_ctl()
    {
        ctl_ = c_.ctl[0].handle;
        ASSERT_NE(ctl_, nullptr);
        ASSERT_NE(ctl_->opq, nullptr);
        intr_ = {[](void *) {}, nullptr};
        ncxv2::tsr_nand_register_interrupt_handlers(pc_, &intr_);
        if (!polled()) return;
        ncxv2::comp_state_attach(s_, 0, nullptr, nullptr);
        sema_init(&dev_->poll_lock.sem, 1);
    }

    // Alt-Set has made every column of every DU usable.
    void dw_columns_idle()
    {
        for (u32 i = 0; i < s_->ndus; i++)
            for (u32 c = 0; c < ZN_MAX_COLS; c++)
                s_->mdbs[i].blk.dw_state[c] = ncxv2::MSCB_DW_IDLE;
    }
    // Each queue block past its first request of `op`, which is sampled
    // (it asks for status words the error queue would read).
    void past_first(u32 op)
    {
        for (u32 i = 0; i < s_->nmscbs; i++)
            s_->mscbs[i].rd_path_count[op] = 1;
    }
    // Every line of the zone logged, informational ones too.
    void log_every_line()
    {
        zd_->z.dbg->severity = 7;
        zd_->z.dbg->catmask = 0xff;
    }
    // A bad-block manager over the card with no FTL to recover into, the
    // zone's; gone again before the zone.
    void attach_b2mu()
    {
        ncxv2::b2mu_desc d = b2mu_desc_of_card([](void *, int, int, int) { return 0; });
        ASSERT_EQ(ncxv2::b2mu_init(&d, &bb_), 0);
        zd_->z.b2mu = bb_;
    }
    void detach_b2mu()
    {
        zd_->z.b2mu = nullptr;
        if (bb_) ncxv2::b2mu_shutdown(bb_);
        bb_ = nullptr;
    }

    ncxv2::zone_card c_{};
    ncxv2::dumap_chan chans_[ZN_MAX_CHAN_ENTRIES];
    std::unique_ptr<ncxv2::dumap_zone> map_ = std::make_unique<ncxv2::dumap_zone>();
    std::unique_ptr<ncxv2::dev_instance> dev_ = std::make_unique<ncxv2::dev_instance>();
    std::unique_ptr<ncxv2::zone_desc> zd_ = std::make_unique<ncxv2::zone_desc>();
    ncxv2::mp_ctr_grp ctrs_{};
    ncxv2::sch_dev_state *s_ = nullptr;
    ncxv2::port_controller *ctl_ = nullptr;
    ncxv2::nand_intr_handlers intr_{};
    ncxv2::b2mu_state *bb_ = nullptr;
    bool zone_made_ = false, state_made_ = false, ctrs_made_ = false;
};
} // namespace ncx_test
