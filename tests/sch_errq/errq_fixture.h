// A drive brought up by the module on a one-controller model card, with a
// superbuffer taken from its pool and helpers that write commands into it
// and error entries into the drive's error queue.
#pragma once

#include <vector>

#include "api_fixture.h"
#include "b2mu.h"
#include "sch_ctrs.h"
#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_zone.h"

namespace ncx_test
{

template <class Base> class errq_fixture : public Base
{
  protected:
    using Base::dev_;
    using Base::pool_;
    using Base::zone_;

    void SetUp() override
    {
        Base::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb_, 0), 0);
        sb_->hdr.zone = zone_;
        sb_->hdr.sb_type_tag = SB_TYPE_READ;
        w_ = dev_->card->regs.ctl[0].lba_bits[0][0];
        col_ = &zone_->scbs[0].cols[3];
        row_ = zone_->scbs[0].du_off + 2 * dev_->params.wb_size / zone_->rps + 1;
    }
    void TearDown() override
    {
        enable_sb_log = 0;
        if (sb_) ndm_put_sb(zone_, sb_);
        sb_ = nullptr;
        Base::TearDown();
    }

    static sb_cmd nand_cmd(u32 op, u32 pos, u32 row, u32 subchannel, u32 w)
    {
        return {(u64)op << 48 | (u64)pos << 16,
                1ull << 63 | (u64)(row | subchannel << (w - 2)) << 32};
    }
    // Group-1 command i (slot 32 + i) on column `col_`.
    void put_cmd(u32 i, u32 op, u32 row)
    {
        sb_->cmds[sbe_group_first[1] + i] = nand_cmd(op, col_->pos, row, col_->subchannel, w_);
        if (sb_->hdr.cmd_cnt[1] < i + 1) sb_->hdr.cmd_cnt[1] = (u16)(i + 1);
    }
    eqe entry(u32 level, u32 w1, u32 w5, u32 idx, u32 group = 1, superbuf *s = nullptr) const
    {
        eqe e{};
        e.w[0] = col_->pos << 24 | level << 21;
        e.w[1] = w1;
        e.w[5] = w5;
        e.w[7] = SBE_EQE_VALID | group << 22 | (s ? s : sb_)->host.sb_num << 12 | idx;
        return e;
    }
    // Queues the entries where the engine would and drains them as the
    // completion thread does while it completes the superbuffer.
    void drain(const std::vector<eqe> &es)
    {
        u64 h = pool_->errq_head[0];
        const u64 first = h;
        for (const eqe &e : es) {
            pool_->errq[0][h] = e;
            h = (h + 1) % SB_ERRQ_ENTRIES;
        }
        pool_->completing = sb_;
        process_pardix_errs(dev_, pool_, 0);
        pool_->completing = nullptr;
        ASSERT_EQ(pool_->errq_head[0], h);
        for (u64 i = first; i != h; i = (i + 1) % SB_ERRQ_ENTRIES)
            EXPECT_EQ(pool_->errq[0][i].w[7] & SBE_EQE_VALID, 0u);
    }
    u64 counter(u32 kind, u32 type = 0) const
    {
        schan_ctr_rec *r = &dev_->schan_ctrs->recs[2 * (col_->pos & 0x7F) + col_->die];
        return mp_ctr_get_val(schan_ctr(r, kind, type));
    }
    u32 stored() const { return sb_scratch(sb_)->err_count; }
    u64 off_of(u32 slot) const { return pardix_cmd_to_off(sb_->cmds, slot, nullptr, zone_); }

    superbuf *sb_ = nullptr;
    u32 w_ = 0;
    const col_desc *col_ = nullptr;
    u32 row_ = 0;
};

// One drive for the suite: a case puts back the superbuffer it took and
// reads counters and pool figures as differences.
class errq_test : public errq_fixture<sch_api_shared>
{
};

// A drive of its own per case: its superbuffer goes through the card and
// the completion thread, or it reads counters from zero.
class errq_drive_test : public errq_fixture<sch_api>
{
};

} // namespace ncx_test
