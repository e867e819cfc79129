// What the "wl_cache" register shows of a context's work on the card
// model's zone: the erase-unit fix-up's dummy writes, the stabilizations of
// erase blocks the FTL moved away from, and the plane type of the last
// write the context recorded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plat/fault.h"
#include "reg_show.h"
#include "sch_stats.h"
#include "sch_wlc.h"
#include "v2_sched_zone.h"
#include "wlc_api.h"

namespace
{
using namespace ncxv2;

class v2_wlc_view : public ncx_test::v2_sched_zone
{
  protected:
    int polled() const override { return 1; }
    void SetUp() override
    {
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(attach_ctl());
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
        dw_columns_idle();
        wbs_ = zd_->z.write_block_size;
        ebs_ = zd_->z.erase_block_size;
        wl_ctx_type *t = nullptr;
        ASSERT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, NDM_WL_CTX_TYPES), 0);
        for (u32 i = 0; i < NDM_WL_CTX_TYPES; i++) {
            t[i].id = i;
            memset(t[i].tmpl_buf, 0xB0 + (int)i, t[i].tmpl_len);
        }
        ASSERT_EQ(ndm_alloc_wl_ctx(zd_.get()), 0);
        made_ = true;
        // The register's view of the zone's DUs.
        zst_.number = 0;
        zst_.wl_cache = 1;
        view_.nzones = 1;
        view_.zones[0] = &zst_;
        view_.plane_shift = 1;
        for (u32 d = 0; d < (u32)zd_->z.ndus; d++)
            dus_.push_back(&get_mdb_from_index(s_, zd_slot(zd_.get()), d)->rec);
        view_.ndus = (u32)dus_.size();
        view_.dus = dus_.data();
        st_->dev = &view_;
        reg_.data = st_.get();
        reg_.items = (int)view_.ndus;
        reg_.seq_show = wl_cache_show;
    }
    void TearDown() override
    {
        if (made_) {
            for (u32 d = 0; d < zd_->wlc.ndus; d++)
                for (u32 t = 0; t < zd_->wlc.ntypes; t++)
                    cleanup_cached_wb_ctx(zd_.get(), wlc_du_ctx(zd_.get(), d, t));
            ndm_free_wl_ctx(zd_.get());
        }
        ndm_free_wl_ctx_types(zd_.get());
        detach_b2mu();
        plat::fault_clear();
        ncx_test::v2_sched_zone::TearDown();
    }

    u32 du_of(u64 off)
    {
        ndm_pbn pbn;
        EXPECT_EQ(lbn2pbn(&zd_->z, off, &pbn), 0);
        return pbn.du;
    }
    // The value the register shows after a context's label, -1 when the
    // label is not there.
    long long shown(u32 du, const char *ctx, const char *what)
    {
        const std::string t = ncx_test::reg_text(&reg_);
        char label[96];
        snprintf(label, sizeof label, "\tz00du%02u %s %s", du, ctx, what);
        const size_t at = t.find(label);
        if (at == std::string::npos) return -1;
        const size_t colon = t.find(" : ", at);
        if (colon == std::string::npos) return -1;
        return std::stoll(t.substr(colon + 3));
    }
    // A write-side request of DU `du` at zone offset `off` for context type
    // `type`, laid out as the split lays it out.
    msc_req *write_req(u64 off, s32 type, u32 rqf)
    {
        early_iorp rp = {NIO_OP_WRITE, 1, 0, 0, 0};
        nio *n = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &n), 0);
        if (!n) return nullptr;
        nios_.push_back(n);
        n->op = NIO_OP_WRITE;
        n->euc = type;
        n->cnt = 1;
        n->iou[0] = {};
        n->iou[0].offset = off;
        n->iou[0].len = zd_->z.data_write_block_size;
        zio *z = nio_to_zio(n);
        msc_req *r = zio_req(z, 0);
        ndm_pbn pbn;
        EXPECT_EQ(lbn2pbn(&zd_->z, off, &pbn), 0);
        sch_mdb_state *d = get_mdb_from_index(s_, zd_slot(zd_.get()), pbn.du);
        r->phys_loc = pbn;
        r->zone = zd_.get();
        r->mdb = &d->rec;
        r->mscb = d->rec.mscb;
        r->zio = z;
        r->iou = &n->iou[0];
        r->op = MSC_REQ_OP_NONEWT_WR;
        r->rqf = rqf;
        r->sif = 0;
        return r;
    }
    // A read of one read block at `off` for context type `euc`.
    nio *read_nio(u64 off, u32 nflags, s32 euc)
    {
        const u64 rb = zd_->z.read_block_size;
        early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        data_.emplace_back(rb, 0xEE);
        io->op = NIO_OP_READ;
        io->flags = nflags;
        io->euc = euc;
        io->cnt = 1;
        io->iou[0] = {};
        io->iou[0].offset = off;
        io->iou[0].len = rb;
        io->iou[0].iod = &io->iodesc[0];
        io->iodesc[0] = {(u64)(uintptr_t)data_.back().data(), rb};
        io->end_io = nullptr;
        return io;
    }
    std::vector<msc_req *> take_wrq(sch_mdb_state *d)
    {
        std::vector<msc_req *> v;
        while (mpscq_node *q = mpscq_take(&d->wr_req_q.list))
            v.push_back(container_of(q, msc_req, qnode));
        return v;
    }
    void end_nios()
    {
        for (nio *n : nios_)
            ndm_put_early_io(n);
        nios_.clear();
    }

    u64 wbs_ = 0, ebs_ = 0;
    bool made_ = false;
    sch_zone_st zst_{};
    sch_stats_dev view_{};
    std::unique_ptr<sch_stats> st_ = std::make_unique<sch_stats>();
    ncxcommon::proc_reg reg_{};
    std::vector<sch_mdb *> dus_;
    std::vector<nio *> nios_;
    std::vector<std::vector<u8>> data_;
};

// The fix-up of a read at the start of an erase block programs its window's
// write blocks on the card: each is one "Num eufixup writes" of the read's
// context type on the DU, and no other context counts it.
TEST_F(v2_wlc_view, FixUpWritesAreShown)
{
    const u32 du = du_of(0);
    ASSERT_EQ(shown(du, "mtlog", "Num eufixup writes"), 0);
    nio *io = read_nio(0, NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY, 3);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    ndm_put_early_io(io);
    ASSERT_EQ(s_->frozen, 0u);
    const int n = eu_fixup_window(0, (int)(ebs_ / wbs_));
    EXPECT_EQ(shown(du, "mtlog", "Num eufixup writes"), n);
    EXPECT_EQ(shown(du, "mtlog", "Num EB skip stab wrs"), 0);
    EXPECT_EQ(shown(du, "gc_ftl", "Num eufixup writes"), 0);
    // The window's end now reads back: a second fix-up writes nothing.
    io = read_nio(0, NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY, 3);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    ndm_put_early_io(io);
    EXPECT_EQ(shown(du, "mtlog", "Num eufixup writes"), n);
}

// A write recorded by the context shows its plane type; a write into
// another erase block while the cached one was left at WB 5 stabilizes it
// once ("Num EB skip stab wrs"); a write into the cached block does not.
TEST_F(v2_wlc_view, PlaneTypeAndStabilizationsAreShown)
{
    const u64 per_eb = ebs_ / wbs_;
    if (per_eb < 16) GTEST_SKIP() << "erase blocks of " << per_eb << " write blocks";
    const u64 at5 = ebs_ + 5 * wbs_;
    const u32 du = du_of(at5);
    msc_req *w = write_req(at5, 1, IOU_F_DOUBLE_PLANE);
    ASSERT_NE(w, nullptr);
    save_wlc_state_cur_wb(w);
    EXPECT_EQ(shown(du, "usb_data", "cache latest active page scanned"), 5);
    EXPECT_EQ(shown(du, "usb_data", "cache plane type(DP/SP 1/0)"), 1);
    w = write_req(at5, 1, 0);
    ASSERT_NE(w, nullptr);
    save_wlc_state_cur_wb(w);
    EXPECT_EQ(shown(du, "usb_data", "cache plane type(DP/SP 1/0)"), 0);
    EXPECT_EQ(shown(du, "usb_data", "Num EB skip stab wrs"), 0);

    sch_mdb_state *d = get_mdb_from_index(s_, zd_slot(zd_.get()), du);
    // Into the cached erase block: nothing to stabilize.
    msc_req *same = write_req(ebs_ + 6 * wbs_, 1, 0);
    ASSERT_NE(same, nullptr);
    same->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    EXPECT_EQ(stabilize_mdb(same, &d->rdbdw, nullptr), 0);
    EXPECT_EQ(shown(du, "usb_data", "Num EB skip stab wrs"), 0);
    // Into another erase block of the DU.
    const u64 away = 2 * ebs_;
    ASSERT_EQ(du_of(away), du);
    msc_req *r = write_req(away, 1, 0);
    ASSERT_NE(r, nullptr);
    r->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    EXPECT_EQ(stabilize_mdb(r, &d->rdbdw, nullptr), -EBUSY);
    ASSERT_EQ(s_->frozen, 0u);
    EXPECT_EQ(shown(du, "usb_data", "Num EB skip stab wrs"), 1);
    EXPECT_EQ(shown(du, "usb_data", "Num eufixup writes"), 0);
    EXPECT_EQ(shown(du, "user_data", "Num EB skip stab wrs"), 0);
    // Its dummy writes (not run here): the last one's end lets the request
    // pass, stabilizing nothing more.
    std::vector<msc_req *> q = take_wrq(d);
    ASSERT_EQ(q.size(), 10u);
    wlc_stab_last_issued(q.back());
    wlc_stab_last_done(q.back());
    r->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    EXPECT_EQ(stabilize_mdb(r, &d->rdbdw, nullptr), 0);
    EXPECT_EQ(shown(du, "usb_data", "Num EB skip stab wrs"), 1);
    end_nios();
}

} // namespace
