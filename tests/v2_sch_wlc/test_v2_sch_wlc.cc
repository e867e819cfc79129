// The word-line cache of the second generation on the card model's zone:
// what a write block's start records, what its program adopts and
// releases, reads served from the copies, an erase of the cached block,
// and the dummy writes that stabilize an erase block the FTL leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "plat/dma.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "port_services.h"
#include "sch_helper.h"
#include "sch_dw.h"
#include "sch_erase.h"
#include "sch_nio.h"
#include "sch_ops.h"
#include "sch_wlc.h"
#include "test_support.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;

// The attribute of one 512-byte sector: CRC-16, reflected 0xA001, from
// 0xFFFF, not inverted.
u16 crc16(const u8 *p)
{
    u16 c = 0xFFFF;
    for (int i = 0; i < 512; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (u16)((c >> 1) ^ 0xA001) : (u16)(c >> 1);
    }
    return c;
}

TEST(v2_wlc_rules, PageTypes)
{
    // EL0 0, EL1 1, EL2 2, OL0 3, OL1 4, OL2 5, EU0 6, EU1 7, OU 8.
    struct row {
        u32 wb;
        int type;
    } rows[] = {{0, 0},   {1, 3},   {2, -1},   {3, -1},          {4, 1},  {5, 4},
                {6, 6},   {7, 8},   {8, 2},    {9, 5},           {10, 7}, {11, 8},
                {12, 0},  {14, 6},  {15, 8},   {13, 3},          {18, 7}, {509, 4},
                {510, 6}, {511, 8}, {512, -1}, {0xFFFFFFFFu, -1}};
    for (const row &r : rows)
        EXPECT_EQ(wl_pg_index(r.wb), r.type) << r.wb;
}

class v2_wlc : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        // The cases write chosen pages of a block; the tables stay.
        sch_wr_order_check = 0;
        dw_ready();
        past_first(MSC_REQ_OP_READ);
        past_first(MSC_REQ_OP_ERASE);
        ASSERT_EQ(ndm_allocate_dppbuf_pool(zd_.get(), "wlc", 16, 0, 0, 0), 0);
        pool_made_ = true;
        // Type 0 keeps copies; type 1 widens its dummy range.
        for (u32 t = 0; t < 2; t++) {
            tmpl_[t].assign(zd_->z.write_block_size, (u8)(0xA0 + t));
            types_[t] = {t, tmpl_[t].data(), zd_->z.write_block_size, t == 1, t == 0};
        }
        ctxs_.resize(s_->ndus);
        for (u32 i = 0; i < s_->ndus; i++) {
            ctxs_[i].resize(2);
            for (u32 t = 0; t < 2; t++) {
                ctxs_[i][t].ctx_type = (u8)t;
                ctxs_[i][t].type = &types_[t];
                ASSERT_EQ(init_cached_wb_ctx(zd_.get(), &s_->mdbs[i], &ctxs_[i][t]), 0);
            }
            s_->mdbs[i].blk.wlc = ctxs_[i].data();
            s_->mdbs[i].blk.nwlc = 2;
        }
        zi()->wlctx_alloc = 1;
        wpe_ = (u32)(zd_->z.erase_block_size / zd_->z.write_block_size);
        if (wpe_ < 32) GTEST_SKIP() << "erase blocks of " << wpe_ << " write blocks";
    }
    void TearDown() override
    {
        end_nios();
        for (u32 i = 0; i < ctxs_.size(); i++) {
            for (cached_wb_ctx &c : ctxs_[i]) {
                for (wlc_entry &e : c.slots)
                    wlc_release_slot(zd_.get(), &e);
                cleanup_cached_wb_ctx(zd_.get(), &c);
            }
            s_->mdbs[i].blk.wlc = nullptr;
            s_->mdbs[i].blk.nwlc = 0;
        }
        for (dma_buf_desc *b : held_)
            ndm_free_dma_buffer(zd_.get(), b, 0);
        if (pool_made_) ndm_free_dppbuf_pool(zd_.get(), 0);
        ncx_test::v2_sched_io::TearDown();
    }

    sch_zone_info *zi() { return &s_->zinfo[0]; }
    u64 wb_off(u32 eb, u32 wb) const { return ((u64)eb * wpe_ + wb) * zd_->z.write_block_size; }
    // An early nio of one iounit, not submitted.
    nio *make(u32 op, u64 off, u64 len, u32 iouf, s32 euc, pci_map *m, u32 nflags = 0, int bufs = 0)
    {
        nio *io = make_nio(op, off, len, iouf, nflags, bufs);
        if (!io) return nullptr;
        io->euc = euc;
        io->dma_map = m;
        return io;
    }
    nio *dw(u32 eb, u32 wb, u32 iouf, s32 euc, pci_map *m = nullptr)
    {
        return submit(make(NIO_OP_DW, wb_off(eb, wb), zd_->z.data_write_block_size, iouf, euc, m));
    }
    // A write-side request of a nio laid out as the split lays it out,
    // for the calls made straight.
    msc_req *direct(nio *n, u32 op)
    {
        msc_req *r = req(n);
        ndm_pbn pbn;
        EXPECT_EQ(lbn2pbn(&zd_->z, n->iou[0].offset, &pbn), 0);
        r->phys_loc = pbn;
        r->zone = zd_.get();
        sch_mdb_state *d = get_mdb_from_index(s_, 0, pbn.du);
        r->mdb = &d->rec;
        r->mscb = d->rec.mscb;
        r->zio = nio_to_zio(n);
        r->iou = &n->iou[0];
        r->op = op;
        r->rqf = n->iou[0].flags & RQF_IOU_MASK;
        r->sif = 0;
        return r;
    }
    sch_mdb_state *du0() { return &s_->mdbs[0]; }
    // A DW-Start into erase block 1 under the stabilization check, parked
    // behind the dummy writes it queued; those taken off DU 0's write queue.
    void parked_start(msc_req **r, std::vector<msc_req *> *q)
    {
        nio *n =
            make(NIO_OP_DW, wb_off(1, 0), zd_->z.data_write_block_size, IOU_F_DW_START, 0, nullptr);
        ASSERT_NE(n, nullptr);
        *r = direct(n, MSC_REQ_OP_DW_START);
        (*r)->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
        ASSERT_EQ(stabilize_mdb(*r, &du0()->rdbdw, nullptr), -EBUSY);
        *q = take_wrq(du0());
    }
    cached_wb_ctx &ctx(u32 type) { return ctxs_[0][type]; }
    // DU 0's context of `type`, its last write in WB `lwb` of erase block
    // 0, `in_wb` bytes into it.
    cached_wb_ctx &left_at(u32 type, u32 lwb, u64 in_wb = 0)
    {
        cached_wb_ctx &c = ctx(type);
        c.lwb = lwb;
        c.leb = 0;
        c.lwb_offset = wb_off(0, lwb) + in_wb;
        return c;
    }
    dma_buf_desc *buffer(u8 seed)
    {
        dma_buf_desc *b = nullptr;
        EXPECT_EQ(ndm_get_dma_buffer(zd_.get(), &b, 0), 0);
        if (!b) return nullptr;
        u8 *p = (u8 *)b->map.host;
        for (u64 i = 0; i < b->map.size; i++)
            p[i] = (u8)(i * 7 + seed);
        held_.push_back(b);
        return b;
    }
    u64 copies_adopted() const { return mp_ctr_grp_get_val(&ctrs_, WLC_CACHED_COPIES_CTR); }
    // The requests queued on a DU's write queue, taken off it.
    std::vector<msc_req *> take_wrq(sch_mdb_state *d)
    {
        std::vector<msc_req *> v;
        while (mpscq_node *n = mpscq_take(&d->wr_req_q.list))
            v.push_back(container_of(n, msc_req, qnode));
        return v;
    }

    bool pool_made_ = false;
    std::vector<u8> tmpl_[2];
    wl_ctx_type types_[2] = {};
    std::vector<std::vector<cached_wb_ctx>> ctxs_;
    std::vector<dma_buf_desc *> held_;
    u32 wpe_ = 0;
};

// A DW-Start at WB 0 (EL0) pends its buffer; the commit adopts it with one
// reference; a read of that page is served from the copy: its bytes, no
// card work, the attribute folded and the columns marked.
TEST_F(v2_wlc, CommitAdoptsTheCopyAndReadsAreServedFromIt)
{
    dma_buf_desc *b = buffer(3);
    ASSERT_NE(b, nullptr);
    nio *a = dw(0, 0, IOU_F_DW_START, 0, &b->map);
    cached_wb_ctx &c = ctx(0);
    EXPECT_EQ(c.lwb, 0);
    EXPECT_EQ(c.leb, 0);
    EXPECT_EQ(c.tobe_cached, 1);
    EXPECT_EQ(c.cache_counter, 1u);
    EXPECT_EQ(c.slots[0].user_dma_desc, &b->map);
    EXPECT_EQ(c.slots[0].cached_dma_desc, nullptr);
    poll();
    EXPECT_EQ(ended(a).count, 1);
    const u64 adopted = copies_adopted();
    nio *m = dw(0, 0, IOU_F_DW_COMMIT, 0);
    EXPECT_EQ(c.tobe_cached, 0);
    EXPECT_EQ(c.slots[0].cached_dma_desc, b);
    EXPECT_EQ(c.slots[0].cached_wb, 0);
    EXPECT_EQ(c.slots[0].cached_eb, 0);
    EXPECT_EQ(b->ref.load(), 2u);
    EXPECT_EQ(copies_adopted(), adopted + 1);
    poll();
    EXPECT_EQ(ended(m).count, 1);
    EXPECT_EQ(du0()->rec.wl[0].cached_wb[0], 0); // the "wl cache" register's view
    // The next write block's DW would move the read-before-DW state on: the
    // page is then no longer in write SRAM.
    mdb_reset_rdbdw_per_col_ctx(du0(), 1);

    // The FTL lets go of its buffer: the cache still holds it.
    held_.clear();
    ndm_free_dma_buffer(zd_.get(), b, 0);
    EXPECT_EQ(b->ref.load(), 1u);

    const u32 rb = (u32)zd_->z.read_block_size;
    std::vector<u8> out(rb, 0);
    nio *r = make(NIO_OP_READ, wb_off(0, 0) + rb, rb, 0, 0, nullptr, NIO_F_DATA_ATTR, 1);
    r->iou[0].iod = &r->iodesc[0];
    r->iodesc[0] = {(u64)(uintptr_t)out.data(), rb};
    r->iou[0].iou_chksum = IOU_CHKSUM_INIT;
    const u64 p0 = pos();
    ASSERT_EQ(ndm_submit_io(r, 1), 0);
    poll();
    EXPECT_EQ(pos(), p0); // nothing for the card
    EXPECT_EQ(ended(r).count, 1);
    EXPECT_EQ(ended(r).result, 0);
    const u8 *src = (const u8 *)b->map.host + rb;
    EXPECT_EQ(memcmp(out.data(), src, rb), 0);
    u16 want = IOU_CHKSUM_INIT;
    for (u32 o = 0; o < rb; o += 512)
        want = (u16)(want - crc16(src + o));
    EXPECT_EQ(r->iou[0].iou_chksum, want);
    EXPECT_EQ(r->iou[0].sw_src_cmask, (u8)((1u << zd_->z.mbi) - 1));
}

// An erase of the cached erase block forgets the context, gives the copy
// back to its pool and clears the block's stabilized point.
TEST_F(v2_wlc, EraseOfTheCachedBlockResetsTheContext)
{
    dma_buf_desc *b = buffer(5);
    ASSERT_NE(b, nullptr);
    dw(1, 0, IOU_F_DW_START, 0, &b->map);
    poll();
    dw(1, 0, IOU_F_DW_COMMIT, 0);
    poll();
    cached_wb_ctx &c = ctx(0);
    ASSERT_EQ(c.slots[0].cached_dma_desc, b);
    held_.clear();
    ndm_free_dma_buffer(zd_.get(), b, 0);
    ASSERT_EQ(b->ref.load(), 1u);
    sch_mscb_state *m = container_of(du0()->rec.mscb, sch_mscb_state, rec);
    m->stabilized_wb[1] = 7;
    // What the "wl_cache" register shows of the context.
    const wl_cache_ctx &shown = du0()->rec.wl[0];
    ASSERT_EQ(shown.latest_active_page, 0);
    ASSERT_EQ(shown.cached_eb[0], 1);
    nio *e = make(NIO_OP_ERASE, wb_off(1, 0), zd_->z.erase_block_size, 0, 0, nullptr);
    ASSERT_EQ(ndm_submit_io(e, 1), 0);
    poll();
    EXPECT_EQ(ended(e).count, 1);
    EXPECT_EQ(c.lwb, -1);
    EXPECT_EQ(c.leb, -1);
    EXPECT_EQ(c.slots[0].cached_dma_desc, nullptr);
    EXPECT_EQ(c.slots[0].cached_eb, -1);
    EXPECT_EQ(b->ref.load(), 0u); // back in its pool
    EXPECT_EQ(m->stabilized_wb[1], -1);
    EXPECT_EQ(shown.latest_active_page, -1);
    EXPECT_EQ(shown.cached_wb[0], -1);
    EXPECT_EQ(shown.cached_eb[0], -1);
}

// What a program releases: an upper page (OU) above 7 gives back the copies
// of the four pages its word lines make stable, then adopts its own; WB
// 511 gives back only its erase block's copies; WB 7 releases nothing.
TEST_F(v2_wlc, UpperPageProgramsReleaseTheStablePages)
{
    cached_wb_ctx &c = ctx(0);
    // Copies of WBs 0 (EL0), 1 (OL0), 6 (EU0), 7 (OU) and 5 (OL1) of EB 0.
    struct held {
        u32 wb;
        int slot;
        dma_buf_desc *b;
    } h[] = {{0, 0, nullptr}, {1, 3, nullptr}, {6, 6, nullptr}, {7, 8, nullptr}, {5, 4, nullptr}};
    for (held &x : h) {
        x.b = buffer((u8)x.wb);
        ASSERT_NE(x.b, nullptr);
        x.b->ref.fetch_add(1);
        c.slots[x.slot] = {nullptr, x.b, (s32)x.wb, 0, 0, 0};
    }
    c.lwb = 10;
    c.leb = 0;
    dma_buf_desc *own = buffer(11);
    nio *n =
        make(NIO_OP_DW, wb_off(0, 11), zd_->z.data_write_block_size, IOU_F_DW_START, 0, &own->map);
    msc_req *r = direct(n, MSC_REQ_OP_DW_START);
    save_wlc_state_cur_wb(r);
    EXPECT_EQ(c.lwb, 11);
    EXPECT_EQ(c.tobe_cached, 1);
    r->op = MSC_REQ_OP_DW_COMMIT;
    wlc_update_on_commit(r);
    for (u32 k = 0; k < 3; k++) {
        EXPECT_EQ(c.slots[h[k].slot].cached_dma_desc, nullptr) << h[k].wb;
        EXPECT_EQ(c.slots[h[k].slot].cached_wb, -1) << h[k].wb;
        EXPECT_EQ(h[k].b->ref.load(), 1u) << h[k].wb;
    }
    // The OU slot let WB 7 go and holds WB 11; OL1 stays.
    EXPECT_EQ(h[3].b->ref.load(), 1u);
    EXPECT_EQ(c.slots[8].cached_dma_desc, own);
    EXPECT_EQ(c.slots[8].cached_wb, 11);
    EXPECT_EQ(own->ref.load(), 2u);
    EXPECT_EQ(c.slots[4].cached_dma_desc, h[4].b);

    // WB 7: nothing released, its own copy adopted into the OU slot.
    dma_buf_desc *b7 = buffer(7);
    nio *n7 = make(NIO_OP_DW, wb_off(1, 7), zd_->z.data_write_block_size, 0, 0, &b7->map);
    msc_req *r7 = direct(n7, MSC_REQ_OP_DW_START);
    save_wlc_state_cur_wb(r7);
    wlc_update_on_commit(r7);
    EXPECT_EQ(c.slots[4].cached_dma_desc, h[4].b);
    EXPECT_EQ(c.slots[8].cached_dma_desc, b7);
    EXPECT_EQ(own->ref.load(), 1u); // the slot's earlier copy went
    EXPECT_EQ(s_->frozen, 0u);
}

// WB 511 (the last of a 512-page block) releases every slot of its erase
// block and no other, and never pends a copy of itself.
TEST_F(v2_wlc, LastWriteBlockReleasesItsEraseBlockOnly)
{
    // The helpers' view of 512 write blocks an erase block, for the calls
    // made straight (they read only the zone's shifts).
    const sch_zone_info keep = *zi();
    zi()->eb_size = 512 * zi()->wb_size;
    zi()->eb_shift = zi()->wb_shift + 9;
    cached_wb_ctx &c = ctx(0);
    dma_buf_desc *mine = buffer(1), *other = buffer(2);
    mine->ref.fetch_add(1);
    other->ref.fetch_add(1);
    c.slots[0] = {nullptr, mine, 504, 0, 0, 0};
    c.slots[3] = {nullptr, other, 1, 1, 0, 0};
    dma_buf_desc *own = buffer(3);
    const u64 off = (u64)511 * zd_->z.write_block_size;
    nio *n = make(NIO_OP_DW, off, zd_->z.data_write_block_size, 0, 0, &own->map);
    msc_req *r = direct(n, MSC_REQ_OP_DW_START);
    save_wlc_state_cur_wb(r);
    EXPECT_EQ(c.lwb, 511);
    EXPECT_EQ(c.tobe_cached, 0);
    wlc_update_on_commit(r);
    *zi() = keep;
    EXPECT_EQ(c.slots[0].cached_dma_desc, nullptr);
    EXPECT_EQ(mine->ref.load(), 1u);
    EXPECT_EQ(c.slots[3].cached_dma_desc, other);
    EXPECT_EQ(own->ref.load(), 1u);
}

// Writes the cache keeps no state of, and a stabilization write's state.
TEST_F(v2_wlc, WritesThatLeaveTheContextAlone)
{
    cached_wb_ctx &c = ctx(0);
    dma_buf_desc *b = buffer(1);
    struct row {
        const char *what;
        u32 iouf, nflags, sif;
    } rows[] = {{"quiet iounit", IOU_F_QUIET, 0, 0}, {"no WL cache", 0, NIO_F_NO_WL_CACHE, 0}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        nio *n = make(NIO_OP_DW, wb_off(0, 4), zd_->z.data_write_block_size, w.iouf, 0, &b->map,
                      w.nflags);
        msc_req *r = direct(n, MSC_REQ_OP_DW_START);
        save_wlc_state_cur_wb(r);
        EXPECT_EQ(c.lwb, -1);
        EXPECT_EQ(c.cache_counter, 0u);
    }
    // A stabilization write: its position only.
    nio *n = make(NIO_OP_WRITE, wb_off(0, 5), zd_->z.data_write_block_size, 0, 0, &b->map);
    msc_req *r = direct(n, MSC_REQ_OP_NONEWT_WR);
    r->sif = MSC_REQ_SI_FLAG_STAB;
    save_wlc_state_cur_wb(r);
    EXPECT_EQ(c.lwb, 5);
    EXPECT_EQ(c.leb, 0);
    EXPECT_EQ(c.lwb_offset, (u64)-1);
    EXPECT_EQ(c.cache_counter, 0u);
    EXPECT_EQ(c.tobe_cached, 0);
    EXPECT_EQ(c.slots[4].user_dma_desc, nullptr);
}

// A host buffer that is none of the zone's DMA buffers pends but is never
// taken as a copy: it has no reference count to hold.
TEST_F(v2_wlc, ForeignHostBufferIsNotKept)
{
    cached_wb_ctx &c = ctx(0);
    struct {
        pci_map map;
        u64 after; // where a reference count would be
    } foreign = {};
    nio *n = make(NIO_OP_DW, wb_off(0, 4), zd_->z.data_write_block_size, 0, 0, &foreign.map);
    msc_req *r = direct(n, MSC_REQ_OP_DW_START);
    save_wlc_state_cur_wb(r);
    wlc_update_on_commit(r);
    EXPECT_EQ(foreign.after, 0u);
    EXPECT_EQ(c.slots[1].cached_dma_desc, nullptr);
    EXPECT_EQ(c.tobe_cached, 0);
}

// Ranges of the dummy writes.
TEST_F(v2_wlc, DummyWriteRanges)
{
    const u64 wbs = zd_->z.write_block_size;
    const u64 colpg = wbs / (u64)zd_->z.mbi;
    struct row {
        s32 lwb;
        u32 type;
        u32 rqflags;
        u64 in_wb; // where in its write block the last write started
        u32 start, end;
    } rows[] =
        {
            {5, 0, 0, 0, 6, 15},   {11, 0, 0, 0, 12, 19},    {11, 1, 0, 0, 12, 23},
            {8, 0, 0, 0, 9, 19},   {510, 0, 0, 0, 511, 511}, {12, 1, 0, 0, 13, 23},
            {11, 1, 1, 0, 11, 23}, // partly written: the same WB is completed, 13 writes
            {4, 0, 1, 0, 4, 15},
        };
    for (const row &w : rows) {
        SCOPED_TRACE(w.lwb);
        cached_wb_ctx c = ctx(w.type);
        c.lwb = w.lwb;
        c.rqflags = w.rqflags;
        c.lwb_offset = (u64)w.lwb * wbs + w.in_wb;
        wlc_range rg;
        ASSERT_TRUE(get_wlc_dummy_wr_start_end_pg(zd_.get(), &c, &rg));
        EXPECT_EQ(rg.start, w.start);
        EXPECT_EQ(rg.end, w.end);
        EXPECT_EQ(rg.base, (u64)w.start * wbs + (w.start == (u32)w.lwb ? w.in_wb : 0));
        EXPECT_LE(rg.end - rg.start + 1, (u32)WLC_STAB_REQS);
    }
    // The last column written: the write block counts as complete.
    cached_wb_ctx c = ctx(0);
    c.lwb = 4;
    c.rqflags = 1;
    c.lwb_offset = 4 * wbs + (u64)(zd_->z.mbi - 1) * colpg;
    wlc_range rg;
    ASSERT_TRUE(get_wlc_dummy_wr_start_end_pg(zd_.get(), &c, &rg));
    EXPECT_EQ(rg.start, 5u);
    EXPECT_EQ(rg.base, 5 * wbs);
}

// A DW-Start into another erase block while the cached one was left at WB
// 5 (OL1): ten dummy writes of WBs 6..15 of the cached block go to the head
// of the DU's write queue in order, the last marked, the block's stabilized
// point at 6; the request waits once and passes its next turn.
TEST_F(v2_wlc, MovingOnQueuesDummyWritesFirst)
{
    cached_wb_ctx &c = left_at(0, 5);
    c.rqflags = 0;
    nio *n =
        make(NIO_OP_DW, wb_off(1, 0), zd_->z.data_write_block_size, IOU_F_DW_START, 0, nullptr);
    msc_req *r = direct(n, MSC_REQ_OP_DW_START);
    r->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    sch_mscb_state *m = container_of(du0()->rec.mscb, sch_mscb_state, rec);
    if (zd_->z.dbg) zd_->z.dbg->severity = 7;
    plat::log_capture log;
    EXPECT_EQ(stabilize_mdb(r, &du0()->rdbdw, nullptr), -EBUSY);
    EXPECT_EQ(r->sif & MSC_REQ_SI_FLAG_STAB_CHECK, 0u);
    EXPECT_TRUE(log.contains("Stabilizing Cache 0: Last unstable ctx cached WB -1 LWB 5 cached EB "
                             "-1 LEB 0, cur WB 0 cur EB 1"));
    EXPECT_TRUE(
        log.contains("stab start WB 6 End WB 15 rqflags 0x0 wl_pg_index 4: stabilize_mdb."));
    EXPECT_EQ(c.stab_pending, 1);
    EXPECT_EQ(c.stab_count, 1u);
    EXPECT_EQ(m->stabilized_wb[0], 6);
    EXPECT_EQ(du0()->rec.er_blocked_stab_wr, 1);

    // A second request of the DU into yet another block waits, flag kept;
    // one into the cached block is never held.
    nio *n2 =
        make(NIO_OP_DW, wb_off(2, 0), zd_->z.data_write_block_size, IOU_F_DW_START, 0, nullptr);
    msc_req *r2 = direct(n2, MSC_REQ_OP_DW_START);
    r2->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    EXPECT_EQ(stabilize_mdb(r2, &du0()->rdbdw, nullptr), -EBUSY);
    EXPECT_NE(r2->sif & MSC_REQ_SI_FLAG_STAB_CHECK, 0u);
    nio *n3 =
        make(NIO_OP_DW, wb_off(0, 6), zd_->z.data_write_block_size, IOU_F_DW_START, 0, nullptr);
    msc_req *r3 = direct(n3, MSC_REQ_OP_DW_START);
    r3->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    EXPECT_EQ(stabilize_mdb(r3, &du0()->rdbdw, nullptr), 0);
    EXPECT_EQ(r3->sif & MSC_REQ_SI_FLAG_STAB_CHECK, 0u);

    std::vector<msc_req *> q = take_wrq(du0());
    ASSERT_EQ(q.size(), 10u);
    for (u32 k = 0; k < q.size(); k++) {
        SCOPED_TRACE(k);
        const msc_req *d = q[k];
        EXPECT_EQ(d->op, (u32)MSC_REQ_OP_NONEWT_WR);
        EXPECT_EQ(get_wb_in_eb(zi(), d), 6 + k);
        EXPECT_EQ(d->phys_loc.RBN >> zi()->eb_shift, 0u);
        EXPECT_EQ(d->iou->offset, wb_off(0, 6 + k));
        // Staged in the context's whole-block buffer, not data in place.
        const u32 want = MSC_REQ_SI_FLAG_STAB | (k == 9 ? MSC_REQ_SI_FLAG_STAB_LAST : 0);
        EXPECT_EQ(d->sif, want);
        EXPECT_EQ(d->num_cols, (u8)zd_->z.mbi);
        EXPECT_EQ(d->length, (u32)zd_->z.data_write_block_size);
        EXPECT_EQ(d->data_map->bus, c.data_buf.bus);
        EXPECT_EQ(d->zio->io.euc, 0);
    }
    // The filler is the type's template.
    EXPECT_EQ(((const u8 *)(uintptr_t)c.data_buf.cpu)[0], 0xA0);

    // The last dummy write's program and end: the block is done with, the
    // erase hold goes, and a waiting request stabilizes no more.
    wlc_stab_last_issued(q[9]);
    EXPECT_EQ(c.leb, -1);
    EXPECT_EQ(du0()->rec.er_blocked_stab_wr, 0);
    wlc_stab_last_done(q[9]);
    EXPECT_EQ(c.stab_pending, 0);
    EXPECT_EQ(stabilize_mdb(r2, &du0()->rdbdw, nullptr), 0);
    EXPECT_TRUE(take_wrq(du0()).empty());
    EXPECT_EQ(s_->frozen, 0u);
}

// A write block left part-written (its last write ended in column 1) is
// completed first: its written columns are skipped whole, not written
// again, and the length is what is left.
TEST_F(v2_wlc, PartWrittenBlockIsCompletedFirst)
{
    if (zd_->z.mbi < 3) GTEST_SKIP() << "fewer than three columns";
    const u64 colpg = zd_->z.write_block_size / (u64)zd_->z.mbi;
    cached_wb_ctx &c = left_at(0, 5, colpg);
    c.rqflags = IOU_F_ONESCH;
    msc_req *r = nullptr;
    std::vector<msc_req *> q;
    ASSERT_NO_FATAL_FAILURE(parked_start(&r, &q));
    ASSERT_EQ(q.size(), 11u); // WBs 5 to 15
    const msc_req *d = q[0];
    EXPECT_EQ(get_wb_in_eb(zi(), d), 5u);
    EXPECT_EQ(d->ign_flag[0], 3);
    EXPECT_EQ(d->ign_flag[1], 3);
    for (s32 k = 2; k < zd_->z.mbi; k++) {
        EXPECT_EQ(d->ign_flag[k], 0) << k;
        EXPECT_EQ((d->plane_type >> (2 * k)) & 3, 1u) << k;
    }
    EXPECT_EQ(d->plane_type & 0xF, 0u);
    const u32 len = (u32)zd_->z.data_write_block_size;
    EXPECT_EQ(d->length, len - 4 * (len / (2 * (u32)zd_->z.mbi)));
    EXPECT_EQ(d->iou->iou_skip_slice_mask[0], 0xF);
    EXPECT_EQ(q[1]->ign_flag[0], 0); // the next block whole
    EXPECT_EQ(q[1]->length, len);
}

// Where nothing is to be written: no page type (WB 3), nothing cached, the
// last page of a block, a nio that asks for no cache.
TEST_F(v2_wlc, NothingToStabilize)
{
    cached_wb_ctx &c = ctx(0);
    struct row {
        s32 lwb;
        u32 nflags;
        s32 euc;
    } rows[] = {{3, 0, 0}, {-1, 0, 0}, {511, 0, 0}, {5, NIO_F_NO_WL_CACHE, 0}, {5, 0, -1}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.lwb);
        c.lwb = w.lwb;
        c.leb = 0;
        c.rqflags = 0;
        c.lwb_offset = wb_off(0, 5);
        nio *n = make(NIO_OP_DW, wb_off(1, 0), zd_->z.data_write_block_size, IOU_F_DW_START, w.euc,
                      nullptr, w.nflags);
        msc_req *r = direct(n, MSC_REQ_OP_DW_START);
        r->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
        EXPECT_EQ(stabilize_mdb(r, &du0()->rdbdw, nullptr), 0);
        EXPECT_EQ(r->sif & MSC_REQ_SI_FLAG_STAB_CHECK, 0u);
        EXPECT_TRUE(take_wrq(du0()).empty());
        EXPECT_EQ(c.stab_pending, 0);
    }
}

// A write the FTL made in a new block after the dummy writes were queued
// keeps its block when the last dummy write's program is issued.
TEST_F(v2_wlc, LastDummyWriteKeepsANewerBlock)
{
    cached_wb_ctx &c = left_at(0, 5);
    msc_req *r = nullptr;
    std::vector<msc_req *> q;
    ASSERT_NO_FATAL_FAILURE(parked_start(&r, &q));
    ASSERT_EQ(q.size(), 10u);
    save_wlc_state_cur_wb(r); // the DW-Start, on its next turn
    EXPECT_EQ(c.leb, 1);
    wlc_stab_last_issued(q.back());
    EXPECT_EQ(c.leb, 1);
    EXPECT_EQ(c.lwb, 0);
}

// The cached block erased between the check and the lock (the erase resets
// the context under the DU's lock): nothing is written, nothing held.
TEST_F(v2_wlc, BlockErasedBeforeTheLockIsNotStabilized)
{
    cached_wb_ctx &c = left_at(0, 5);
    nio *n =
        make(NIO_OP_DW, wb_off(1, 0), zd_->z.data_write_block_size, IOU_F_DW_START, 0, nullptr);
    msc_req *r = direct(n, MSC_REQ_OP_DW_START);
    r->sif = MSC_REQ_SI_FLAG_STAB_CHECK;
    sch_mscb_state *m = container_of(du0()->rec.mscb, sch_mscb_state, rec);
    if (zd_->z.dbg) zd_->z.dbg->severity = 7;
    plat::log_capture log;
    unsigned long flags;
    spin_lock_irqsave(&du0()->rdbdw.lock, flags);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = stabilize_mdb(r, &du0()->rdbdw, nullptr); });
    const bool checked = ncx_test::eventually(
        [&] { return log.contains("Stabilizing Cache 0: Last unstable ctx cached WB -1 LWB 5"); });
    reset_wlctx_on_erase(0, 0, &du0()->blk, zi()); // what the erase does under the lock
    spin_unlock_irqrestore(&du0()->rdbdw.lock, flags);
    t.join();
    ASSERT_TRUE(checked);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(r->sif & MSC_REQ_SI_FLAG_STAB_CHECK, 0u);
    EXPECT_TRUE(log.contains("Stabilizing Cache 0, already erased: Last unstable ctx cached WB -1 "
                             "LWB -1 cached EB -1 LEB -1, cur WB 0 cur EB 1 cached WB offset "));
    EXPECT_TRUE(log.contains("stab start WB 6 End WB 15 wl_pg_index 4."));
    EXPECT_TRUE(take_wrq(du0()).empty());
    EXPECT_EQ(c.stab_pending, 0);
    EXPECT_EQ(c.stab_count, 0u);
    EXPECT_EQ(m->stabilized_wb[0], -1);
    EXPECT_EQ(du0()->rec.er_blocked_stab_wr, 0);
}

// Each allocation of a context's set-up failing in turn: -12, and what was
// taken before it given back.
TEST_F(v2_wlc, ContextSetUpFailuresLeaveNothing)
{
    wl_ctx_type t = types_[0];
    const size_t maps = plat::dma_live_mappings();
    int failed = 0;
    for (int skip = 0; skip < 40; skip++) {
        SCOPED_TRACE(skip);
        cached_wb_ctx c{};
        c.ctx_type = 0;
        c.type = &t;
        plat::fault_arm("kmalloc", 1, skip);
        const int rc = init_cached_wb_ctx(zd_.get(), du0(), &c);
        plat::fault_clear();
        if (!rc) {
            cleanup_cached_wb_ctx(zd_.get(), &c);
            break;
        }
        failed++;
        EXPECT_EQ(rc, -ENOMEM);
        EXPECT_EQ(c.stab_nio, nullptr);
        EXPECT_EQ(c.nio2, nullptr);
        EXPECT_EQ(c.data_alloc, nullptr);
        EXPECT_EQ(plat::dma_live_mappings(), maps);
    }
    EXPECT_GE(failed, 3); // the two nios' allocations and the data buffer
    cached_wb_ctx c{};
    c.type = &t;
    plat::fault_arm("dma_map_single", 1, 0);
    EXPECT_EQ(init_cached_wb_ctx(zd_.get(), du0(), &c), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(c.stab_nio, nullptr);
    EXPECT_EQ(c.nio2, nullptr);
    EXPECT_EQ(c.data_alloc, nullptr);
    EXPECT_EQ(plat::dma_live_mappings(), maps);
}

// On the card: a DW-Start into a new block after the cached one was left
// at WB 5 sends the dummy writes ahead of itself (each a write without DW:
// its data to the card's write SRAM, then its program) and is issued behind
// them; a read of the stabilized block at its stabilized point is EraseDB
// without card work, one below goes to the card.
TEST_F(v2_wlc, StabilizationOnTheCard)
{
    cached_wb_ctx &c = left_at(0, 5);
    const u64 p0 = pos();
    nio *a = dw(1, 0, IOU_F_DW_START, 0);
    EXPECT_EQ(pos(), p0);
    EXPECT_EQ(c.stab_pending, 1);
    // What the scheduler thread does when woken for the write group, until
    // the dummy writes and the DW-Start behind them are done.
    sch_wrgrp_state *g = container_of(du0()->rec.wrgrp, sch_wrgrp_state, rec);
    EXPECT_NE(s_->wrq_pending[g->rec.global], 0);
    for (int i = 0; i < 200 && ended(a).count == 0 && !s_->frozen; i++) {
        ASSERT_TRUE(rq_trylock(&g->drain_lock));
        drain_wrq(s_, g);
        rq_unlock(&g->drain_lock);
        poll();
    }
    EXPECT_EQ(s_->frozen, 0u);
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(c.leb, 1);
    EXPECT_EQ(c.stab_pending, 0); // the last dummy write ended
    EXPECT_EQ(du0()->rec.er_blocked_stab_wr, 0);

    const u32 rb = (u32)zd_->z.read_block_size;
    std::vector<u8> out(rb);
    for (u32 wb : {6u, 5u}) {
        SCOPED_TRACE(wb);
        nio *r = make(NIO_OP_READ, wb_off(0, wb), rb, 0, 0, nullptr, NIO_F_STAB_CHECK, 1);
        r->iou[0].iod = &r->iodesc[0];
        r->iodesc[0] = {(u64)(uintptr_t)out.data(), rb};
        const u64 p1 = pos();
        ASSERT_EQ(ndm_submit_io(r, 1), 0);
        poll();
        EXPECT_EQ(ended(r).count, 1);
        if (wb == 6) {
            EXPECT_EQ(pos(), p1);
            EXPECT_EQ(ended(r).result, sch_zio_status(NDM_BLOCK_STATUS_ERASEDB));
        } else {
            EXPECT_GT(pos(), p1);
        }
    }
}

} // namespace
