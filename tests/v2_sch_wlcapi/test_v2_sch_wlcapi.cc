// The word-line context API and the erase-unit fix-up of reads on a polled
// zone of the second-generation card model: the fix-up's reads and its
// dummy writes (writes without DW) run on the card; what they programmed is
// read back from the card's array and through the zone's reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/gen2/gw_regs.h"
#include "osprin_regs.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "port_init.h"
#include "port_services.h"
#include "sch_dw.h"
#include "sch_erase.h"
#include "sch_rq.h"
#include "v2_sched_zone.h"
#include "wlc_api.h"

namespace
{
using namespace ncxv2;
namespace hw = ncx_hw::gw2;

class v2_wlcapi : public ncx_test::v2_sched_zone
{
  protected:
    int polled() const override { return 1; }
    void SetUp() override
    {
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(attach_ctl());
        log_every_line();
        ASSERT_NO_FATAL_FAILURE(attach_b2mu());
        dw_columns_idle();
        wbs_ = zd_->z.write_block_size;
        ebs_ = zd_->z.erase_block_size;
    }
    void TearDown() override
    {
        if (ctx_made_) {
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

    void make_contexts()
    {
        wl_ctx_type *t = nullptr;
        ASSERT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, NDM_WL_CTX_TYPES), 0);
        for (u32 i = 0; i < NDM_WL_CTX_TYPES; i++) {
            t[i].id = i;
            memset(t[i].tmpl_buf, 0xA0 + (int)i, t[i].tmpl_len);
        }
        ASSERT_EQ(ndm_alloc_wl_ctx(zd_.get()), 0);
        ctx_made_ = true;
    }

    // What the fix-up's lines say it wrote: write buffer, mask, result.
    struct fixup_write {
        u32 wb;
        u32 mask;
        int rc;
    };
    static std::vector<fixup_write> fixup_writes(const plat::log_capture &cap)
    {
        std::vector<fixup_write> v;
        for (const std::string &t : cap.texts()) {
            const size_t at = t.find("EU-FIXUP : cid");
            if (at == std::string::npos) continue;
            const size_t wb = t.find(", wb-num ", at), wm = t.find(", wm ", at),
                         rc = t.find(", rc ", at);
            if (wb == std::string::npos || wm == std::string::npos || rc == std::string::npos)
                continue;
            v.push_back({(u32)std::stoul(t.substr(wb + 9)),
                         (u32)std::stoul(t.substr(wm + 5), 0, 16), std::stoi(t.substr(rc + 5))});
        }
        return v;
    }
    static std::vector<u32> wbs_of(const std::vector<fixup_write> &w)
    {
        std::vector<u32> v;
        for (const fixup_write &x : w)
            v.push_back(x.wb);
        return v;
    }
    static std::vector<u32> span(u32 first, u32 last)
    {
        std::vector<u32> v;
        for (u32 w = first; w <= last; w++)
            v.push_back(w);
        return v;
    }
    static std::string hex(u64 v)
    {
        char b[24];
        snprintf(b, sizeof b, "%llx", (unsigned long long)v);
        return b;
    }
    u8 all_lanes() const { return (u8)((1u << (2 * zd_->z.mbi)) - 1); }

    // The data of the write buffer at zone offset `off` through the zone's
    // reads: 0 and the bytes, or the first read's errno.
    int read_wb(u64 off, std::vector<u8> *out)
    {
        const u32 rb = (u32)zd_->z.read_block_size;
        const u32 len = (u32)zd_->z.data_write_block_size;
        out->assign(len, 0xEE);
        for (u32 at = 0; at < len; at += rb) {
            nio *io = read_nio({off + at}, 0);
            if (!io) return -ENOMEM;
            const int rc = ndm_submit_io(io, 0);
            const u32 n = len - at < rb ? len - at : rb;
            memcpy(out->data() + at, bufs_.back().data(), n);
            ndm_put_early_io(io);
            if (rc) return rc;
        }
        return 0;
    }
    // Every byte of the write buffer reads back as `v`.
    void expect_wb_reads(u64 off, u8 v)
    {
        std::vector<u8> got;
        ASSERT_EQ(read_wb(off, &got), 0) << off / wbs_;
        const size_t bad =
            (size_t)(std::find_if(got.begin(), got.end(), [v](u8 b) { return b != v; }) -
                     got.begin());
        EXPECT_EQ(bad, got.size()) << "WB " << off / wbs_ << " byte " << bad;
    }

    // Where lane `lane` of the WB at zone offset `off` lies on the card: the
    // page a read of that offset reaches.
    struct nand_loc {
        u32 die, block, page;
    };
    nand_loc loc(u64 off, u32 lane)
    {
        ndm_pbn pbn{};
        EXPECT_EQ(lbn2pbn(&zd_->z, off, &pbn), 0);
        sch_mdb_state *d = get_mdb_from_index(s_, 0, pbn.du);
        sch_mscb_state *m = container_of(d->rec.mscb, sch_mscb_state, rec);
        const dumap_col &dc = zd_->z.map->du[pbn.du].col[lane / 2];
        const u32 ms =
            lane & 1 ? hw::metaslice_b(true, dc.msl_in_ctl) : hw::metaslice_a(true, dc.msl_in_ctl);
        const ncxcard::nand_geometry &g = model_->nand()->geometry();
        const u32 pg = pbn.RBN / (g.sectors_per_page * 512 / model_->row_bytes());
        return {model_->die_of(m->rec.ctrlr, ms, dc.channel, dc.subchannel), pg / g.pages_per_block,
                pg % g.pages_per_block};
    }
    void program(u64 off, u32 lane)
    {
        const nand_loc l = loc(off, lane);
        std::vector<u8> data(model_->nand()->geometry().page_bytes(), 0x5A);
        model_->nand()->program(l.die, l.block, 1, l.page, data, 0);
    }
    // The lanes of WB `wb` the card holds programmed.
    u8 programmed_lanes(u32 wb)
    {
        u8 m = 0;
        std::vector<u8> data(model_->nand()->geometry().page_bytes());
        for (u32 lane = 0; lane < 2u * (u32)zd_->z.mbi; lane++) {
            const nand_loc l = loc((u64)wb * wbs_, lane);
            if (model_->nand()->read(l.die, l.block, 1, l.page, data, 0).result !=
                ncxcard::nand_result::erased)
                m = (u8)(m | (1u << lane));
        }
        return m;
    }
    void program_wb(u32 wb, u32 lanes = 0xFF)
    {
        for (u32 lane = 0; lane < 2u * (u32)zd_->z.mbi; lane++)
            if ((lanes >> lane) & 1) program((u64)wb * wbs_, lane);
    }

    // A read nio of the FTL over the offsets given, with `nflags`.
    nio *read_nio(const std::vector<u64> &offs, u32 nflags, s32 euc = 0)
    {
        early_iorp rp = {NIO_OP_READ, (s32)offs.size(), (s32)offs.size(), 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        bufs_.emplace_back(offs.size() * zd_->z.read_block_size, 0xEE);
        io->op = NIO_OP_READ;
        io->flags = nflags;
        io->euc = euc;
        io->cnt = (s32)offs.size();
        for (size_t i = 0; i < offs.size(); i++) {
            io->iou[i] = {};
            io->iou[i].offset = offs[i];
            io->iou[i].len = zd_->z.read_block_size;
            io->iou[i].iod = &io->iodesc[i];
            io->iodesc[i] = {(u64)(uintptr_t)(bufs_.back().data() + i * zd_->z.read_block_size),
                             zd_->z.read_block_size};
        }
        io->end_io = nullptr;
        return io;
    }

    // The zone's slices on the first controller, in its own numbering.
    u64 local_mask() const
    {
        u64 out = 0;
        u32 k = 0;
        for (u32 s = 0; s < 64; s++)
            if ((ctl_->working_slice_mask >> s) & 1) {
                if ((zd_->z.slice_mask >> k) & 1) out |= 1ull << s;
                k++;
            }
        return out;
    }

    bool ctx_made_ = false;
    u64 wbs_ = 0, ebs_ = 0;
    std::deque<std::vector<u8>> bufs_;
};

// ---- context types and contexts

TEST_F(v2_wlcapi, ContextTypesAndTheirTemplates)
{
    wl_ctx_type *t = nullptr;
    EXPECT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, 0), -EINVAL);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(zd_->wlc.types, nullptr);
    // A template that cannot be had: nothing kept.
    plat::fault_arm("kmalloc", 1, 3);
    EXPECT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, NDM_WL_CTX_TYPES), -ENOMEM);
    EXPECT_EQ(zd_->wlc.types, nullptr);
    EXPECT_EQ(zd_->wlc.ntypes, 0u);
    plat::fault_clear();
    ASSERT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, NDM_WL_CTX_TYPES), 0);
    EXPECT_EQ(zd_->wlc.types, t);
    EXPECT_EQ(zd_->wlc.ntypes, (u32)NDM_WL_CTX_TYPES);
    for (u32 i = 0; i < NDM_WL_CTX_TYPES; i++) {
        EXPECT_EQ(t[i].tmpl_len, zd_->z.write_block_size);
        std::vector<u8> zero(t[i].tmpl_len, 0);
        EXPECT_EQ(memcmp(t[i].tmpl_buf, zero.data(), zero.size()), 0) << i;
    }
    ndm_free_wl_ctx_types(zd_.get());
    EXPECT_EQ(zd_->wlc.types, nullptr);
}

// Contexts per DU and type, the cache switched on, nine buffers a DU; freed,
// the switch off and the DUs' last written WBs forgotten.
TEST_F(v2_wlcapi, ContextsPerDuAndTheirRelease)
{
    EXPECT_EQ(ndm_alloc_wl_ctx(zd_.get()), -EINVAL); // no types yet
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    EXPECT_TRUE(wlc_enabled(zd_.get()));
    EXPECT_EQ(s_->zinfo[0].wlctx_alloc, 1u);
    EXPECT_EQ(ndm_get_num_bufs_for_wlc(zd_.get()), 9u * (u32)zd_->z.ndus);
    ASSERT_NE(zd_->wlc.map, nullptr);
    EXPECT_GE(zd_->wlc.map_len, zd_->z.read_block_size);
    for (u32 d = 0; d < (u32)zd_->z.ndus; d++)
        for (u32 t = 0; t < NDM_WL_CTX_TYPES; t++) {
            cached_wb_ctx *c = wlc_du_ctx(zd_.get(), d, t);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->lwb, -1);
            EXPECT_EQ(c->ctx_type, t);
            EXPECT_EQ(c->type, &zd_->wlc.types[t]);
            // The DU's own view, which the read, write and erase paths walk.
            EXPECT_EQ(wlc_ctx_of(get_mdb_from_index(s_, 0, d), (s32)t), c);
        }
    EXPECT_EQ(wlc_du_ctx(zd_.get(), (u32)zd_->z.ndus, 0), nullptr);
    sch_mscb_state *m = &s_->mscbs[0];
    if (m->wro.last_wb[0]) {
        m->wro.last_wb[0][0] = 5;
    }
    ndm_stabilize_wl_ctx(zd_.get()); // nothing written: every lwb is -1
    ndm_free_wl_ctx(zd_.get());
    ctx_made_ = false;
    EXPECT_FALSE(wlc_enabled(zd_.get()));
    EXPECT_EQ(zd_->wlc.map, nullptr);
    EXPECT_EQ(wlc_du_ctx(zd_.get(), 0, 0), nullptr);
    for (u32 d = 0; d < (u32)zd_->z.ndus; d++)
        EXPECT_EQ(wlc_ctx_of(get_mdb_from_index(s_, 0, d), 0), nullptr);
    if (m->wro.last_wb[0]) {
        EXPECT_EQ(m->wro.last_wb[0][0], -1);
    }
}

// Every allocation of the set-up failing in turn: -12 and nothing kept.
TEST_F(v2_wlcapi, ContextSetUpFailuresUnwind)
{
    wl_ctx_type *t = nullptr;
    ASSERT_EQ(ndm_alloc_wl_ctx_types(zd_.get(), &t, NDM_WL_CTX_TYPES), 0);
    const u64 early0 = zd_io(zd_.get())->early_submitted.load();
    for (int skip = 0; skip < 6; skip++) {
        plat::fault_arm("kmalloc", 1, skip);
        const int rc = ndm_alloc_wl_ctx(zd_.get());
        plat::fault_clear();
        if (!rc) {
            ndm_stabilize_wl_ctx(zd_.get());
            ndm_free_wl_ctx(zd_.get());
            continue;
        }
        EXPECT_EQ(rc, -ENOMEM) << skip;
        EXPECT_EQ(zd_->wlc.map, nullptr) << skip;
        EXPECT_EQ(zd_->wlc.du_ctx, nullptr) << skip;
        EXPECT_FALSE(wlc_enabled(zd_.get())) << skip;
    }
    plat::fault_arm("dma_map_single", 1, 0);
    EXPECT_EQ(ndm_alloc_wl_ctx(zd_.get()), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(zd_->wlc.map, nullptr);
    EXPECT_EQ(zd_io(zd_.get())->early_submitted.load(), early0);
}

// Freeing the contexts while a DMA buffer pool of the zone is live stops the
// card and frees nothing.
TEST_F(v2_wlcapi, FreeingWithALivePoolStops)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zd_.get(), "wlc", 2, 3, 0, 0), 0);
    plat::log_capture cap;
    EXPECT_TRUE(ncx_test::parks([&] { ndm_free_wl_ctx(zd_.get()); }));
    EXPECT_TRUE(cap.contains("EU ctx freeing when DPP buf pool 3 not freed"));
    EXPECT_TRUE(wlc_enabled(zd_.get()));
    ndm_free_dppbuf_pool(zd_.get(), 3);
    s_->frozen = 0;
}

// The page copies held by the cache go back to their pool; the slots empty.
TEST_F(v2_wlcapi, FreeallGivesTheCopiesBack)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zd_.get(), "wlc", 2, 1, 0, 0), 0);
    dma_buf_desc *a = nullptr, *b = nullptr;
    ASSERT_EQ(ndm_get_dma_buffer(zd_.get(), &a, 1), 0);
    ASSERT_EQ(ndm_get_dma_buffer(zd_.get(), &b, 1), 0);
    EXPECT_TRUE(ndm_is_dma_pool_empty(zd_.get(), 1));
    cached_wb_ctx *c0 = wlc_du_ctx(zd_.get(), 0, 0);
    cached_wb_ctx *c1 = wlc_du_ctx(zd_.get(), (u32)zd_->z.ndus - 1, 7);
    c0->slots[1] = {nullptr, a, 4, 0, 0, 4 * wbs_};
    c1->slots[8] = {nullptr, b, 11, 2, 0, 11 * wbs_};
    ndm_freeall_wlc_cache(zd_.get());
    EXPECT_FALSE(ndm_is_dma_pool_empty(zd_.get(), 1));
    for (wlc_entry *s : {&c0->slots[1], &c1->slots[8]}) {
        EXPECT_EQ(s->cached_dma_desc, nullptr);
        EXPECT_EQ(s->cached_wb, -1);
        EXPECT_EQ(s->cached_eb, -1);
    }
    ndm_free_dppbuf_pool(zd_.get(), 1); // every buffer back: no stop
    EXPECT_FALSE(s_->frozen);
}

// At a clean shut-down: a context whose last WB is -1 or 3 writes nothing,
// one at WB 8 programs WBs 9 to 19 with its type's template on the card; a
// partly written last WB stops the card.
TEST_F(v2_wlcapi, CleanShutDownStabilizesEveryContext)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    cached_wb_ctx *c = wlc_du_ctx(zd_.get(), 0, 2);
    c->lwb = 3;
    c->lwb_offset = 3 * wbs_;
    plat::log_capture cap0;
    ndm_stabilize_wl_ctx(zd_.get());
    EXPECT_FALSE(cap0.contains("Stabilizing Cache"));
    for (u32 wb = 0; wb < 24; wb++)
        EXPECT_EQ(programmed_lanes(wb), 0) << wb;
    ndm_free_wl_ctx(zd_.get());
    ASSERT_EQ(ndm_alloc_wl_ctx(zd_.get()), 0);
    c = wlc_du_ctx(zd_.get(), 0, 2);
    c->lwb = 8;
    c->leb = 0;
    c->lwb_offset = 8 * wbs_;
    // WBs 0 to 8 written before, as the write-order check remembers them.
    ndm_pbn pbn{};
    ASSERT_EQ(lbn2pbn(&zd_->z, 8 * wbs_, &pbn), 0);
    sch_mscb_state *m =
        container_of(get_mdb_from_index(s_, 0, pbn.du)->rec.mscb, sch_mscb_state, rec);
    for (u32 col = 0; col < SCH_COLS && m->wro.num_ebs; col++)
        if (m->wro.last_wb[col]) m->wro.last_wb[col][0] = 8;
    plat::log_capture cap;
    ndm_stabilize_wl_ctx(zd_.get());
    EXPECT_EQ(s_->frozen, 0u);
    EXPECT_TRUE(cap.contains("Stabilizing Cache 2: Last unstable ctx cached WB -1 LWB 8"));
    EXPECT_TRUE(cap.contains("stab start WB 9 End WB 19"));
    EXPECT_TRUE(cap.contains("clear_wl_ctx_per_mdb."));
    EXPECT_FALSE(cap.contains("FAILED"));
    EXPECT_EQ(programmed_lanes(8), 0);
    for (u32 wb = 9; wb <= 19; wb++) {
        EXPECT_EQ(programmed_lanes(wb), all_lanes()) << wb;
        expect_wb_reads(wb * wbs_, 0xA2);
    }
    EXPECT_EQ(programmed_lanes(20), 0);
    ndm_free_wl_ctx(zd_.get());
    // A last WB only partly written.
    ASSERT_EQ(ndm_alloc_wl_ctx(zd_.get()), 0);
    c = wlc_du_ctx(zd_.get(), 0, 1);
    c->lwb = 8;
    c->rqflags = 1;
    c->lwb_offset = 8 * wbs_;
    plat::log_capture cap2;
    EXPECT_TRUE(ncx_test::parks([&] { ndm_stabilize_wl_ctx(zd_.get()); }));
    EXPECT_TRUE(cap2.contains("CTX 1: Partially written WB at clean shutdown, WB 8 DU 0"));
    s_->frozen = 0;
}

// ---- erase-unit fix-up

// The window of WB p: to 4 x (p / 4) + 11 (WB 3 too: 3 to 12), never past
// the erase block's last WB.
TEST(v2_eufixup, Windows)
{
    struct row {
        int p, per_eb, n;
    } rows[] = {{0, 512, 12},  {1, 512, 11},   {2, 512, 10},   {3, 512, 10},  {4, 512, 12},
                {7, 512, 9},   {500, 512, 12}, {504, 512, 8},  {510, 512, 2}, {511, 512, 1},
                {254, 256, 2}, {248, 256, 8},  {250, 1024, 10}};
    for (const row &r : rows)
        EXPECT_EQ(eu_fixup_window(r.p, r.per_eb), r.n) << r.p << " of " << r.per_eb;
}

// The window of a read: write buffers from the one read to its pairing
// boundary, each still erased programmed on the card with the type's
// template, in order, and read back as it.
TEST_F(v2_wlcapi, FixUpWindows)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    const u32 per_eb = (u32)(ebs_ / wbs_);
    struct row {
        u32 eb, wb, first, last;
    } rows[] = {
        {0, 0, 0, 11}, {1, 3, 3, 12}, {2, per_eb - 2, per_eb - 2, per_eb - 1}, {3, 2, 2, 11}};
    u64 stabs = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.wb);
        plat::log_capture cap;
        nio *io = read_nio({r.eb * ebs_ + r.wb * wbs_}, NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY, 3);
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(ndm_submit_io(io, 0), 0);
        EXPECT_EQ(s_->frozen, 0u);
        const std::vector<fixup_write> w = fixup_writes(cap);
        EXPECT_EQ(wbs_of(w), span(r.first, r.last));
        for (const fixup_write &x : w) {
            EXPECT_EQ(x.mask, 0u) << x.wb;
            EXPECT_EQ(x.rc, 0) << x.wb;
        }
        const std::string line = "EU-FIXUP : cid 3, base-off " +
                                 std::to_string(r.eb * ebs_ + r.wb * wbs_) + ", base-eb " +
                                 std::to_string(r.eb) + ", num-pgs " +
                                 std::to_string(r.last - r.first + 1);
        EXPECT_TRUE(cap.contains(line)) << line;
        EXPECT_FALSE(cap.contains("FAILED"));
        stabs += w.size();
        EXPECT_EQ(wlc_du_ctx(zd_.get(), 0, 3)->eufixup_wrs, stabs);
        ndm_put_early_io(io);
        // On the card: the window programmed with the template, nothing
        // around it.
        const u32 base = r.eb * per_eb;
        if (r.first) {
            EXPECT_EQ(programmed_lanes(base + r.first - 1), 0);
        }
        for (u32 wb = r.first; wb <= r.last; wb++) {
            EXPECT_EQ(programmed_lanes(base + wb), all_lanes()) << wb;
            expect_wb_reads((u64)(base + wb) * wbs_, 0xA3);
        }
        if (r.last + 1 < per_eb) {
            EXPECT_EQ(programmed_lanes(base + r.last + 1), 0);
        }
    }
}

// The window's last write buffer reads back: nothing is read further, nothing
// written. A write buffer already programmed is read but not written; one
// programmed on some slices only gets the others.
TEST_F(v2_wlcapi, FixUpWritesOnlyWhatIsErased)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    program_wb(11);
    plat::log_capture cap0;
    nio *io = read_nio({0}, NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY);
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    EXPECT_TRUE(fixup_writes(cap0).empty());
    for (u32 wb = 0; wb < 11; wb++)
        EXPECT_EQ(programmed_lanes(wb), 0) << wb;
    ndm_put_early_io(io);
    // Window 12..23 (WB 12), left by a stop as the card programs a block, in
    // order: 12 to 14 programmed, 15 on column 0 only, the rest erased.
    for (u32 wb = 12; wb <= 14; wb++)
        program_wb(wb);
    program_wb(15, 0x03);
    ASSERT_EQ(programmed_lanes(14), all_lanes());
    ASSERT_EQ(programmed_lanes(15), 0x03);
    ASSERT_EQ(programmed_lanes(16), 0);
    std::vector<u8> before14;
    ASSERT_EQ(read_wb(14 * wbs_, &before14), 0);
    plat::log_capture cap;
    io = read_nio({12 * wbs_}, NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY);
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    EXPECT_EQ(s_->frozen, 0u);
    const std::vector<fixup_write> w = fixup_writes(cap);
    EXPECT_EQ(wbs_of(w), span(15, 23));
    for (const fixup_write &x : w) {
        EXPECT_EQ(x.mask, x.wb == 15 ? 0x03u : 0u) << x.wb;
        char line[160];
        snprintf(line, sizeof line,
                 "wb-num %u, base-wb-num 12, base-pg-type 0, offset %llu, wm %08x, rc 0.", x.wb,
                 (unsigned long long)(x.wb * wbs_), x.mask);
        EXPECT_TRUE(cap.contains(line)) << line;
    }
    ndm_put_early_io(io);
    // On the card: every slice of the window programmed; WB 14 as it was,
    // WB 15 keeps its column 0 and has the template on the others.
    for (u32 wb = 12; wb <= 23; wb++)
        EXPECT_EQ(programmed_lanes(wb), all_lanes()) << wb;
    std::vector<u8> got;
    ASSERT_EQ(read_wb(14 * wbs_, &got), 0);
    EXPECT_EQ(got, before14);
    ASSERT_EQ(read_wb(15 * wbs_, &got), 0);
    const size_t kept = (size_t)std::count(got.begin(), got.end(), (u8)0x5A);
    const size_t tmpl = (size_t)std::count(got.begin(), got.end(), (u8)0xA0);
    EXPECT_EQ(kept + tmpl, got.size());
    EXPECT_EQ(kept, got.size() / zd_->z.mbi); // one column of the WB's data
    for (u32 wb = 16; wb <= 23; wb++)
        expect_wb_reads(wb * wbs_, 0xA0);
}

// Two iounits in one write buffer stabilise it once; a fix-up read then
// reads what the fix-up wrote.
TEST_F(v2_wlcapi, OneFixUpPerWriteBufferThenTheRead)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    const u64 rb = zd_->z.read_block_size;
    plat::log_capture cap;
    nio *io = read_nio({24 * wbs_, 24 * wbs_ + rb}, NIO_F_EU_FIXUP, 5);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    EXPECT_EQ(cap.count("EU-FIXUP : cid 5, base-off "), 12u);
    EXPECT_EQ(wbs_of(fixup_writes(cap)), span(24, 35));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(io->iou[i].p0_status & BLK_STATUS_MASK, 0) << i;
        const u8 *d = bufs_.back().data() + i * rb;
        EXPECT_EQ(std::count(d, d + rb, (u8)0xA5), (long)rb) << i;
    }
    ndm_put_early_io(io);
}

// A slice that does not read (uncorrectable here) is logged, taken as
// programmed and not written over; the write buffer's erased slices are.
TEST_F(v2_wlcapi, UnreadableSliceIsNotWrittenOver)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    const nand_loc l = loc(44 * wbs_, 0);
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = ncxcard::nand_result::uncorrectable;
    f.die = (int)l.die;
    f.first_block = f.last_block = l.block;
    f.first_page = f.last_page = l.page;
    const int id = model_->nand()->add_fault(f);
    ASSERT_GE(id, 0);
    nio *io = read_nio({36 * wbs_}, NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY);
    plat::log_capture cap;
    EXPECT_EQ(ndm_submit_io(io, 0), 0);
    model_->nand()->clear_fault(id);
    ndm_put_early_io(io);
    EXPECT_EQ(s_->frozen, 0u);
    EXPECT_TRUE(cap.contains("EU stabilization Read FAILED : Ctx 0, plane 0, page 44, offset 0x" +
                             hex(44 * wbs_) + ", write-mask 0x00000000, "));
    const std::vector<fixup_write> w = fixup_writes(cap);
    EXPECT_EQ(wbs_of(w), span(36, 47));
    for (const fixup_write &x : w)
        EXPECT_EQ(x.mask, x.wb == 44 ? 0x01u : 0u) << x.wb;
    EXPECT_EQ(programmed_lanes(44), (u8)(all_lanes() & ~1u));
    EXPECT_EQ(programmed_lanes(45), all_lanes());
}

// A dummy write refused ends the fix-up with its error: logged, nothing
// more written, the read not made and its nio free again. Here ESR was left
// on for the fix-up and the write buffer has one slice programmed: the
// write of the others is not of ESR's length alignment, which submission
// refuses while ESR is on.
TEST_F(v2_wlcapi, FailedDummyWriteEndsTheFixUp)
{
    ASSERT_NO_FATAL_FAILURE(make_contexts());
    zd_->z.esr_off = 0;
    do_esr_enable(zd_.get());
    program_wb(36, 0x01);
    nio *io = read_nio({36 * wbs_}, NIO_F_EU_FIXUP);
    plat::log_capture cap;
    EXPECT_EQ(ndm_submit_io(io, 0), -EINVAL);
    do_esr_disable(zd_.get());
    EXPECT_EQ(wbs_of(fixup_writes(cap)), std::vector<u32>{36});
    EXPECT_TRUE(cap.contains("The IOUnit length is not aligned. Length: "));
    EXPECT_TRUE(cap.contains("EU stabilization write FAILED : Ctx 0, plane 0, page 0, offset 0x" +
                             hex(36 * wbs_) + ", write-mask 0x00000001, "));
    EXPECT_TRUE(cap.contains("wb-num 36, base-wb-num 36, base-pg-type 0, offset " +
                             std::to_string(36 * wbs_) + ", wm 00000001, rc -22."));
    EXPECT_FALSE(nio_to_zio(io)->in_use);
    EXPECT_EQ(io->end_io, nullptr);
    EXPECT_EQ(io->iou[0].p0_status, 0); // not read
    EXPECT_EQ(programmed_lanes(36), 0x01);
    EXPECT_EQ(programmed_lanes(37), 0);
    ndm_put_early_io(io);
}

// A fix-up without a context of its type is refused, the nio free again.
TEST_F(v2_wlcapi, FixUpWithoutAContextIsRefused)
{
    nio *io = read_nio({0}, NIO_F_EU_FIXUP);
    plat::log_capture cap;
    EXPECT_EQ(ndm_submit_io(io, 0), -EINVAL);
    EXPECT_TRUE(cap.contains("EU-FIXUP : no word-line context for cid 0"));
    EXPECT_FALSE(nio_to_zio(io)->in_use);
    EXPECT_EQ(io->end_io, nullptr);
    ndm_put_early_io(io);
}

// ---- ESR

// The zone's ESR switches every controller's slices of the zone; with ESR
// not permitted the fix-up's switches do nothing.
TEST_F(v2_wlcapi, EsrSwitchesTheZonesSlices)
{
    auto esr_ports = [&] {
        u32 v[16] = {};
        direct_read_all(ctl_, osp_reg_addr(OSP_REG_NAND_CONFIG), OSP_NO_MASK, v);
        u32 m = 0;
        for (int n = 0; n < 16; n++)
            if (v[n] & 8) m |= 1u << n;
        return m;
    };
    const u32 ports = (u32)port_mask_of(ctl_, local_mask());
    ASSERT_NE(ports, 0u);
    EXPECT_EQ(esr_ports() & ports, 0u);
    zd_->z.esr_off = 0;
    ndm_eufixup_end(zd_.get()); // off, so switched on
    EXPECT_EQ(zd_->z.esr_on, 1);
    EXPECT_EQ(esr_ports() & ports, ports);
    ndm_eufixup_end(zd_.get());
    EXPECT_EQ(zd_->z.esr_on, 1);
    ndm_eufixup_start(zd_.get());
    EXPECT_EQ(zd_->z.esr_on, 0);
    EXPECT_EQ(esr_ports() & ports, 0u);
    // Not permitted: nothing either way.
    zd_->z.esr_off = 1;
    ndm_eufixup_end(zd_.get());
    EXPECT_EQ(zd_->z.esr_on, 0);
    EXPECT_EQ(esr_ports() & ports, 0u);
    do_esr_enable(zd_.get());
    ndm_eufixup_start(zd_.get());
    EXPECT_EQ(zd_->z.esr_on, 1);
    do_esr_disable(zd_.get());
}

} // namespace
