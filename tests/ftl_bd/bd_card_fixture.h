// A zone of the model card formatted and brought to the full FTL through
// management module 2, with its block device found; taken down again and
// checked for leaked command contexts at the end of each case.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "bd.h"
#include "bd_dw.h"
#include "bd_usb.h"
#include "card/gen3.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "qftl_facade.h"
#include "plat/uaccess.h"
#include "zone_bdev.h"
#include "zone_fixture.h"

namespace ncx_test
{

// `b` made a request for n sectors at s in `buf`, written when `write`,
// ended through `end` with `owner` as its private word.
inline void bio_for(bio &b, bio_vec &v, u64 s, u32 n, u8 *buf, bool write, bio_end_io_t end,
                    void *owner, u64 flags = 0)
{
    b = bio{};
    v = {buf, n * 512};
    b.bi_sector = s;
    b.bi_size = n * 512;
    b.bi_vcnt = 1;
    b.bi_io_vec = b.bi_cur = &v;
    b.bi_flags = BIO_UPTODATE | flags;
    b.bi_rw = write ? BIO_RW_WRITE : 0;
    b.bi_end_io = end;
    b.bi_private = owner;
}

// One block-device request, started once and waited on by its `done`.
struct req {
    bio b{};
    bio_vec v{};
    std::atomic<int> done{0};
    int error = 1;
    // Ends of a request that had ended already.
    static inline std::atomic<int> ended_twice{0};
    static int ended(bio *b, u32, int error)
    {
        auto *self = static_cast<req *>(b->bi_private);
        self->error = error;
        if (self->done.exchange(1)) ended_twice++;
        return 0;
    }
    void start(fmm_bdev *d, u64 s, u32 n, u8 *buf, bool write)
    {
        bio_for(b, v, s, n, buf, write, ended, this);
        fmm_bdev_make_request(d->queue, &b);
    }
};
// How long a request may take before a case calls it lost. Only a request
// that never ends reaches it: a read rebuilt from its row took over 5 s
// under ThreadSanitizer on a loaded machine.
constexpr int request_bound_ms = 120000;

// Waits for a started request's end. One that has not ended in time stays
// the driver's (leaked, never freed under it) and the wait fails.
inline bool wait_end(std::unique_ptr<req> &r)
{
    if (eventually([&] { return r->done.load() == 1; }, request_bound_ms)) return true;
    (void)r.release();
    return false;
}

using namespace ncxv3;

class bd_card : public ftl_zone
{
  protected:
    // Everything acknowledged committed and logged: a cut after it loses
    // none of it.
    void commit_and_log()
    {
        EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
        EXPECT_EQ(usb_force_commit(bd_, 0, 1, 1), 0);
        usb_wait_service_idle(bd_);
        qftl_btu_mtlog_barrier(bd_->fi);
    }
    // The metadata flash as it stands.
    using image = std::map<u64, std::vector<u8>>;
    image metadata()
    {
        std::lock_guard<std::mutex> g(mem_.data_mu);
        return mem_.data;
    }
    void SetUp() override
    {
        ftl_zone::SetUp();
        {
            plat::module_scope s(mod_);
            ASSERT_EQ(fmm_module_init(), 0);
        }
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_PREPARE), 0);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        bd_ = zone_bdev(zp_);
        ASSERT_NE(bd_, nullptr);
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    }
    void TearDown() override
    {
        if (bd_ && bd_->fi) {
            EXPECT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
            EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
            EXPECT_EQ(bd_->fi, nullptr);
            EXPECT_EQ(bd_->dw, nullptr);
            // The way down commits what was open: every context is back.
            EXPECT_EQ(atomic64_read(&bd_->stats->nio_alloc), bd_->cc.nio_freed);
        }
        EXPECT_EQ(req::ended_twice.exchange(0), 0);
        {
            plat::module_scope s(mod_);
            fmm_module_exit();
        }
        ftl_zone::TearDown();
    }

    int mgmt(u32 op)
    {
        ftl_mgmt_request r{};
        r.version = FTL_MGMT_VERSION;
        strncpy(r.zone, zp_.name, sizeof(r.zone) - 1);
        r.op = op;
        r.prepare = request(4096, raid_, spare_);
        plat::user_buffer ub(&r, sizeof(r));
        fmm_mgmt_req q{FMM_REQ_VERSION, FMM_MGMT_FTL, (u64)(uintptr_t)&r, sizeof(r)};
        return ncxcommon::fmm_process_mgmt_request(&q, 0);
    }

    // One request through the device's entry, waited for; its error.
    int io(u64 s, u32 n, u8 *buf, bool write)
    {
        auto r = std::make_unique<req>();
        r->start(bd_, s, n, buf, write);
        if (!wait_end(r)) {
            ADD_FAILURE() << "request at " << s << " did not end in time";
            return -ETIMEDOUT;
        }
        return r->error;
    }

    // Command contexts the zone has out.
    s32 contexts_out()
    {
        spin_lock(&zone_->cmd_ctx_lock);
        const s32 n = zone_->cmd_ctx_count;
        spin_unlock(&zone_->cmd_ctx_lock);
        return n;
    }

    // Every nth program of the card fails from now on; the fault's id.
    int fail_every_nth_program(u32 nth)
    {
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::program;
        nf.result = ncxcard::nand_result::program_failed;
        nf.mode = ncxcard::nand_fault::when::every_nth;
        nf.nth = nth;
        return card_->nand()->add_fault(nf);
    }

    // A program fault on every open sector-granular write block, set under
    // its context's semaphore: a commit holds it from the block's state
    // change to its submission, so a block seen open is committed after its
    // fault is set. The fault ids; none when the FTL's own forced commits
    // (its metadata writes may need the pool at any time) left none open.
    std::vector<int> fail_open_usb_blocks(
        ncxcard::nand_fault::when mode = ncxcard::nand_fault::when::always)
    {
        std::vector<int> ids;
        for (u32 i = 0; i < bd_->usb->count; i++) {
            usb_ctx *c = &bd_->usb->ctx[i];
            ::down(&c->sem);
            if (c->state == USB_CTX_OPEN) {
                ncxcard::nand_fault nf = program_fail_at(c->plane[0].open_off);
                nf.mode = mode;
                EXPECT_GE(nf.die, 0) << i;
                if (nf.die >= 0) ids.push_back(card_->nand()->add_fault(nf));
            }
            ::up(&c->sem);
        }
        return ids;
    }

    ncxcard::gen3_card *card_ = nullptr;
    fmm_bdev *bd_ = nullptr;
    u32 raid_ = 0;   // the format's RAID value
    u32 spare_ = 40; // the format's spare share, percent
};
} // namespace ncx_test
