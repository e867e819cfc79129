// A zone of the model card formatted and brought to the full FTL through
// management module 2, with its block device found; taken down again and
// checked for leaked command contexts at the end of each case.
#pragma once

#include <atomic>
#include <cstring>

#include "bd.h"
#include "card/gen3.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/uaccess.h"
#include "zone_fixture.h"

namespace ncx_test
{

// One block-device request, started once and waited on by its `done`.
struct req {
    bio b{};
    bio_vec v{};
    std::atomic<int> done{0};
    int error = 1;
    static int ended(bio *b, u32, int error)
    {
        auto *self = static_cast<req *>(b->bi_private);
        self->error = error;
        self->done.store(1);
        return 0;
    }
    void start(fmm_bdev *d, u64 s, u32 n, u8 *buf, bool write)
    {
        v = {buf, n * 512};
        b.bi_sector = s;
        b.bi_size = n * 512;
        b.bi_vcnt = 1;
        b.bi_io_vec = b.bi_cur = &v;
        b.bi_flags = BIO_UPTODATE;
        b.bi_rw = write ? BIO_RW_WRITE : 0;
        b.bi_end_io = ended;
        b.bi_private = this;
        fmm_bdev_make_request(d->queue, &b);
    }
};
using namespace ncxv3;

class bd_card : public ftl_zone
{
  protected:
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
        for (int i = 0; i < FTL_MAX_DEVS && !bd_; i++) {
            fmm_bdev *d = get_fmm_bdev_obj(i);
            if (d && !strncmp(d->zp.name, zp_.name, sizeof(d->zp.name))) bd_ = d;
        }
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

    // One request through the device's entry, waited for; its error. The
    // bound only catches a request that never ends: a read rebuilt from its
    // row took over 5 s under ThreadSanitizer on a loaded machine, and a
    // request given up on still writes into the caller's buffer.
    int io(u64 s, u32 n, u8 *buf, bool write)
    {
        req r;
        r.start(bd_, s, n, buf, write);
        EXPECT_TRUE(eventually([&] { return r.done.load() == 1; }, 120000));
        return r.error;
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

    ncxcard::gen3_card *card_ = nullptr;
    fmm_bdev *bd_ = nullptr;
    u32 raid_ = 0;   // the format's RAID value
    u32 spare_ = 40; // the format's spare share, percent
};
} // namespace ncx_test
