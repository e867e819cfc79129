// A DW whose commit the card fails, on the polled zone (v2_sched_io.h):
// the alternates armed, the DW's data put into write SRAM slice by slice,
// column 0's first slice made to refuse the program, and a freeze of the
// card turned into a failure with its lines rather than a hang.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/gw_regs.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "port_card.h"
#include "sch_alt.h"
#include "sch_dw.h"
#include "sch_rq.h"
#include "test_support.h"
#include "v2_sched_io.h"

namespace ncx_test
{
class v2_failed_commit : public v2_sched_io
{
  protected:
    // Both alternates armed (the first in the erase block after the DW's,
    // the second a write block behind it); the set leaves the columns idle.
    void SetUp() override
    {
        v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dev_->dev_flags |= ALT_DEV_USES_ALT1 | ALT_DEV_USES_ALT2;
        zd_->z.cap_mask |= ALT_ZONE_EWT;
        ASSERT_NO_FATAL_FAILURE(before_alt_set());
        A1 = (s64)zd_->z.erase_block_size;
        A2 = A1 + (s64)zd_->z.write_block_size;
        ASSERT_EQ(ncxv2::ndm_set_alternate_write_locations(zd_.get(), A1, A2, 0), 0);
        past_first(ncxv2::MSC_REQ_OP_DW_COMMIT);
    }
    void TearDown() override
    {
        model_->nand()->clear_faults();
        v2_sched_io::TearDown();
    }
    virtual void before_alt_set() {}

    // Runs `fn` on a thread of its own: a freeze parks that thread, and the
    // test ends with the freeze's message rather than hanging. Whether it
    // parked.
    static bool parked_in(const std::function<void()> &fn)
    {
        const size_t before = plat::parked_threads().size();
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        eventually([&] { return done || plat::parked_threads().size() > before; });
        const bool parked = !done;
        if (parked) plat::release_parks();
        join_idle(t);
        return parked;
    }
    // `fn` where a freeze fails the test with the lines logged; `lines`,
    // when given, gets them too.
    void unfrozen(const std::function<void()> &fn, std::vector<std::string> *lines = nullptr)
    {
        plat::log_capture cap;
        const bool parked = parked_in(fn);
        if (lines) *lines = cap.texts();
        if (!parked) return;
        for (const std::string &t : cap.texts())
            ADD_FAILURE() << t;
        s_->frozen = 0;
        FAIL() << "the card froze";
    }

    // The byte of the DW's data at offset `w` of column `c` of read block
    // `i`: the column's two slices interleave in 16-byte chunks, and slice
    // k's byte x is slice_byte(x, c, k).
    static u8 slice_byte(u32 x, u32 c, u32 k) { return (u8)(x * 7 + c * 31 + k * 101 + 3); }
    u8 written(u32 i, u32 c, u32 w) const
    {
        const u32 col = (u32)zd_->z.read_block_size / ncols();
        const u32 k = (w / 16) & 1, x = i * col / 2 + (w / 32) * 16 + w % 16;
        return slice_byte(x, c, k);
    }
    // The first `nrb` read blocks of the DW in write SRAM, slice by slice.
    void fill_sram(ncxv2::msc_req *ra, u32 nrb)
    {
        namespace gw2 = ncx_hw::gw2;
        ncxv2::sch_mdb_state *d = du_of(ra);
        ncxv2::sch_mscb_state *m = ncxv2::rq_mscb(&d->recov[0]);
        ASSERT_NE(m, nullptr);
        const u32 col = (u32)zd_->z.read_block_size / ncols();
        for (u32 c = 0; c < ncols(); c++) {
            const ncxv2::dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
            const ncxv2::wr_sram_slot *sl = ncxv2::dw_sram_slot(d, c, ra->sram_idx[c]);
            ASSERT_NE(sl, nullptr) << c;
            for (u32 k = 0; k < 2; k++) {
                std::vector<u8> data(nrb * col / 2);
                for (u32 x = 0; x < data.size(); x++)
                    data[x] = slice_byte(x, c, k);
                const u32 slice = k ? gw2::metaslice_b(true, dc.msl_in_ctl)
                                    : gw2::metaslice_a(true, dc.msl_in_ctl);
                ASSERT_TRUE(model_->sram_write(m->rec.ctrlr, slice, dc.channel, sl->addr,
                                               data.data(), data.size()))
                    << c << " " << k;
            }
        }
    }
    // Column 0's first slice refuses the program at the DW's row, once.
    void fail_column0(ncxv2::msc_req *ra)
    {
        namespace gw2 = ncx_hw::gw2;
        ncxv2::sch_mdb_state *d = du_of(ra);
        ncxv2::sch_mscb_state *m = ncxv2::rq_mscb(&d->recov[0]);
        ASSERT_NE(m, nullptr);
        ncxcard::nand_array *nand = model_->nand();
        const ncxv2::dumap_col &dc0 = zd_->z.map->du[d->rec.du].col[0];
        const u32 rpp = (u32)(nand->geometry().page_bytes() / zd_->z.rps);
        const u32 ppb = nand->geometry().pages_per_block, pg = ra->phys_loc.RBN / rpp;
        ncxcard::nand_fault f;
        f.op = ncxcard::nand_op::program;
        f.result = ncxcard::nand_result::program_failed;
        f.die = (int)model_->die_of(m->rec.ctrlr, gw2::metaslice_a(true, dc0.msl_in_ctl),
                                    dc0.channel, dc0.subchannel);
        f.first_block = f.last_block = pg / ppb;
        f.first_page = f.last_page = pg % ppb;
        f.mode = ncxcard::nand_fault::when::once;
        ASSERT_GE(nand->add_fault(f), 0);
    }
    // The DW's commit of the whole write block submitted, its completion
    // and what that issues polled: in polled mode the submission may
    // already run the completion, so both go on the thread a freeze parks.
    ncxv2::nio *commit_polled()
    {
        ncxv2::nio *b = nullptr;
        unfrozen([&] {
            b = submit(
                make_nio(ncxv2::NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_COMMIT));
            if (b) poll(6);
        });
        return b;
    }

    s64 A1 = 0, A2 = 0;
};
} // namespace ncx_test
