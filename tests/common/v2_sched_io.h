// A polled zone (see v2_sched_zone.h) that tests submit nios to as the FTL
// submits them: early nios with what their end saw, the response ring read
// by the test, and the operation queue read back.
#pragma once

#include <deque>
#include <vector>

#include "sch_nio.h"
#include "v2_sched_zone.h"

namespace ncx_test
{
class v2_sched_io : public v2_sched_zone
{
  protected:
    using entry = std::array<u64, 2>;

    int polled() const override { return 1; }
    // The zone with controller 0 attached, polled, the scheduler in the
    // mode it has without the drive's threads.
    void SetUp() override
    {
        ncxv2::sch_in_uefi_mode = 1;
        v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(attach_ctl());
    }
    void TearDown() override
    {
        end_nios();
        ncxv2::sch_in_uefi_mode = 0;
        ncxv2::sch_tunables_reset();
        v2_sched_zone::TearDown();
    }
    // Where the DW suites start: Alt-Set has made every column usable and
    // each queue block's first commit is behind it.
    void dw_ready()
    {
        dw_columns_idle();
        past_first(ncxv2::MSC_REQ_OP_DW_COMMIT);
    }
    // Before the subclass's own undoing: the nios still out are ended.
    void end_nios()
    {
        for (ncxv2::nio *n : nios_) {
            if (!ended(n).count && ncxv2::nio_to_zio(n)->in_use)
                ncxv2::nio_core_end_zio(ncxv2::nio_to_zio(n), 0);
            ncxv2::ndm_put_early_io(n);
        }
        nios_.clear();
    }

    struct end_seen {
        int count = 0;
        s32 result = 0;
    };
    static end_seen &ended(ncxv2::nio *n) { return *reinterpret_cast<end_seen *>(n->caller_ctx); }

    // An early nio of one iounit at zone offset `off` of `len` bytes with
    // the iounit flags `iouf`, not submitted; `bufs` is what the early
    // request asks buffers for.
    ncxv2::nio *make_nio(u32 op, u64 off, u64 len, u32 iouf = 0, u32 nflags = 0, s32 bufs = 0)
    {
        ncxv2::early_iorp rp = {op, 1, bufs, 0, 0};
        ncxv2::nio *io = nullptr;
        EXPECT_EQ(ncxv2::ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        io->op = op;
        ncxv2::iounit &u = io->iou[0];
        u.offset = off;
        u.len = len;
        u.flags = iouf;
        io->cnt = 1;
        io->flags = nflags;
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](ncxv2::nio *n, s32 r) {
            ended(n).result = r;
            ended(n).count++;
        };
        nios_.push_back(io);
        return io;
    }
    // The same with the data in one iodesc over `buf`.
    ncxv2::nio *make_nio_buf(u32 op, u64 off, u64 len, const void *buf, u32 iouf = 0,
                             u32 nflags = 0)
    {
        ncxv2::nio *io = make_nio(op, off, len, iouf, nflags, 1);
        if (!io) return nullptr;
        io->iou[0].iod = &io->iodesc[0];
        io->iodesc[0] = {(u64)(uintptr_t)buf, len};
        return io;
    }
    // Submitted, as the FTL does.
    ncxv2::nio *submit(ncxv2::nio *io)
    {
        if (io) {
            EXPECT_EQ(ncxv2::ndm_submit_io(io, 1), 0);
        }
        return io;
    }

    // Responses read until the card is idle; a completion may issue the
    // next request, served for `rounds` rounds.
    void poll(int rounds = 4)
    {
        for (int i = 0; i < rounds; i++) {
            ASSERT_TRUE(model_->queues_idle());
            ncxv2::poll_on_respq(s_, 0);
            ncxv2::do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
        }
    }
    u64 pos() const { return opq_pos(ctl_); }
    std::vector<entry> entries_since(u64 from) const { return opq_entries_since(ctl_, from); }
    u32 ncols() const { return (u32)zd_->z.mbi; }
    ncxv2::msc_req *req(ncxv2::nio *n, s32 i = 0)
    {
        return ncxv2::zio_req(ncxv2::nio_to_zio(n), i);
    }
    static ncxv2::sch_mdb_state *du_of(ncxv2::msc_req *r)
    {
        return container_of(r->mdb, ncxv2::sch_mdb_state, rec);
    }

    std::vector<ncxv2::nio *> nios_;
    std::deque<end_seen> seen_;
};
} // namespace ncx_test
