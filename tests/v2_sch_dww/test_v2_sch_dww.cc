// The DW-Write data path of the second generation on the card model: DW
// nios submitted as the FTL submits them, in polled mode (the test reads
// the response ring). The data a DW-Write carries reaches the card's write
// SRAM through DMA-write packets, the commit programs it and a read gives
// it back; the packets of each layout are checked word by word.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "hwdef/gen2/ops.h"
#include "op_queue.h"
#include "plat/dma.h"
#include "plat/uaccess.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_dww.h"
#include "sch_nio.h"
#include "sch_ops.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

constexpr u64 FINAL = 1ull << 51, DEP = 1ull << 30;

class v2_dww : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dw_ready();
        // Copies, whatever the measurement at set-up found; a test that
        // wants direct mappings asks for them.
        s_->copy_mode = 0;
    }
    void TearDown() override
    {
        end_nios();
        dma_mode = 2;
        plat::dma_set_misalign(0);
        ncx_test::v2_sched_io::TearDown();
    }

    // A DW nio of one iounit at zone offset `off` of `len` bytes, stages
    // `iouf`; a DW-Write stage carries `data` in one iodesc.
    nio *make_dw(u64 off, u64 len, u32 iouf, const u8 *data = nullptr, u32 nflags = 0)
    {
        return make_nio_buf(NIO_OP_DW, off, len, data, iouf, nflags);
    }
    nio *dw(u64 off, u64 len, u32 iouf, const u8 *data = nullptr, u32 nflags = 0)
    {
        return submit(make_dw(off, len, iouf, data, nflags));
    }
    nio *read(u64 off, u32 len, u8 *buf)
    {
        return submit(make_nio_buf(NIO_OP_READ, off, len, buf));
    }
    u32 col_page() const { return (u32)(zd_->z.read_block_size / zd_->z.mbi); }
    u64 wb_bytes() const { return zd_->z.write_block_size; }
    u32 half_rows() const { return (u32)(zd_->z.write_block_size / zd_->z.read_block_size); }
    static std::vector<u8> pattern(size_t n, u32 seed)
    {
        std::vector<u8> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = (u8)(i * 7 + seed + (i >> 9));
        return v;
    }
    // A DW stage over the whole of write block `wb`, run to its one good end.
    void stage_dw(u32 wb, u32 iouf)
    {
        nio *n = dw((u64)wb * wb_bytes(), zd_->z.data_write_block_size, iouf);
        ASSERT_NE(n, nullptr);
        poll();
        ASSERT_EQ(ended(n).count, 1);
        ASSERT_EQ(ended(n).result, 0);
    }
    // A DW opened on write block `wb`, its columns OPEN.
    void open_dw(u32 wb) { stage_dw(wb, IOU_F_DW_START); }
    void commit_dw(u32 wb) { stage_dw(wb, IOU_F_DW_COMMIT); }
    // Word 0 of a packet for column c of DU `du` without tag and
    // dependency fields, from the hardware layout.
    u64 w0_of(u32 du, u32 c, u32 sram, u64 flags) const
    {
        const dumap_col &dc = zd_->z.map->du[du].col[c];
        return gw2::dma_write_w0(true, 0, 0, 0, false, false, dc.msl_in_ctl & 7, dc.channel, sram) |
               flags;
    }
    static u32 tag(const entry &e) { return (u32)(e[0] & 0xFFF); }
    static u32 prev(const entry &e) { return (u32)((e[0] >> 16) & 0xFFF); }
    static u64 body(const entry &e) { return e[0] & ~(0xFFFull | (0xFFFull << 16) | DEP); }
};

// The data a DW-Write carries reaches the NAND through its commit and a
// read gives it back byte for byte: a whole row of the DU (one packet a
// column) and a piece inside one column.
TEST_F(v2_dww, WrittenDataReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size, cp = col_page();
    std::vector<u8> row = pattern(rb, 3), piece = pattern(cp / 2, 11);
    const u64 p0 = pos();
    nio *a = dw(0, rb, IOU_F_DW_WRITE, row.data());
    // A second row of the block: a piece in its second column.
    nio *b = dw(rb + cp, piece.size(), IOU_F_DW_WRITE, piece.data());
    EXPECT_EQ(entries_since(p0).size(), ncols() + 1u);
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, 0);
    EXPECT_EQ(ended(b).count, 1);
    EXPECT_EQ(ended(b).result, 0);
    // The DW-Writes' mtags and buffers are back.
    const tagpool *fe = s_->mscbs[0].rec.fewr;
    for (u32 i = 0; i < fe->count; i++)
        EXPECT_EQ(fe->map[i], 1u) << i;
    for (u32 p = 0; p < s_->mscbs[0].nwrbufs; p++)
        for (u32 i = 0; i < s_->mscbs[0].wrbufs[p].count; i++)
            EXPECT_EQ(s_->mscbs[0].wrbufs[p].map[i], 1u) << p << " " << i;
    ASSERT_NO_FATAL_FAILURE(commit_dw(0));

    std::vector<u8> got(rb, 0xEE), got2(piece.size(), 0xEE);
    nio *r = read(0, rb, got.data());
    nio *r2 = read(rb + cp, (u32)piece.size(), got2.data());
    poll();
    ASSERT_EQ(ended(r).count, 1);
    EXPECT_EQ(ended(r).result, 0);
    EXPECT_EQ(ended(r2).result, 0);
    EXPECT_EQ(memcmp(got.data(), row.data(), rb), 0);
    EXPECT_EQ(memcmp(got2.data(), piece.data(), piece.size()), 0);
}

// Each buffer strategy moves its data: premapped (no copy), a direct
// mapping (no copy), a pool buffer, the primary mtag's buffer when the
// pool is empty, a misaligned direct mapping falling back to a pool
// buffer, and user memory (copied, never mapped as a kernel address).
TEST_F(v2_dww, EachBufferStrategyReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size;
    sch_mscb_state *m = &s_->mscbs[0];
    dma_wrbuf *pool = get_dmawr_pool(m->wrbufs, (int)m->nwrbufs, (u64)rb);
    ASSERT_NE(pool, nullptr);
    enum kind { PREMAPPED, DIRECT, POOL, MTAG, MISALIGNED, USER };
    struct row {
        kind k;
        const char *name;
    } rows[] = {{PREMAPPED, "premapped"}, {DIRECT, "direct"},         {POOL, "pool"},
                {MTAG, "mtag buffer"},    {MISALIGNED, "misaligned"}, {USER, "user"}};
    std::vector<ncx_test::page_buf> bufs;
    std::vector<std::unique_ptr<plat::user_buffer>> users;
    pci_map pm{};
    u32 k = 0;
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        ncx_test::page_buf b = ncx_test::page_aligned(rb, 0);
        const std::vector<u8> want = pattern(rb, 20 + k);
        memcpy(b.get(), want.data(), rb);
        s_->copy_mode = (w.k == DIRECT || w.k == MISALIGNED || w.k == USER) ? 1 : 0;
        if (w.k == MISALIGNED) plat::dma_set_misalign(8);
        u8 saved[DMA_WRBUF_MAX];
        memcpy(saved, pool->map, sizeof saved);
        if (w.k == MTAG) memset(pool->map, 0, sizeof pool->map);
        const u64 aligns = dev_->stats_blk.dma_map_align_fails;
        u32 nflags = 0;
        nio *n = make_dw((u64)k * rb, rb, IOU_F_DW_WRITE, b.get());
        ASSERT_NE(n, nullptr);
        if (w.k == PREMAPPED) {
            pm.host = b.get();
            pm.dma = dma_map_single(&pc_->pdev->dev, b.get(), rb, DMA_TO_DEVICE);
            pm.size = rb;
            n->dma_map = &pm;
            n->iou[0].flags |= IOU_F_PCI_MAPPED;
            n->iodesc[0].addr = pm.dma;
        }
        if (w.k == USER) {
            users.push_back(std::make_unique<plat::user_buffer>((const void *)b.get(), rb));
            nflags = NIO_F_USER_BUF;
        }
        n->flags = nflags;
        const u64 p = pos();
        ASSERT_EQ(ndm_submit_io(n, 1), 0);
        plat::dma_set_misalign(0);
        msc_req *r = req(n);
        auto e = entries_since(p);
        ASSERT_EQ(e.size(), ncols());
        const u64 bus = e[0][1] & gw2::W1_HOST;
        const u32 sif = r->sif;
        switch (w.k) {
        case PREMAPPED:
            EXPECT_EQ(sif & (MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_MAPPED),
                      MSC_REQ_SI_FLAG_DEV_ADDR);
            EXPECT_EQ(bus, pm.dma);
            break;
        case DIRECT: {
            // (Its mapping may be gone already: the submitter's own poll
            // can have completed it.)
            EXPECT_TRUE(sif & MSC_REQ_SI_FLAG_DEV_ADDR);
            EXPECT_EQ(r->dma_map.cpu, (u64)(uintptr_t)b.get());
            for (u32 i = 0; i < pool->count; i++)
                EXPECT_NE(pool->bufs[i].dma, bus);
            break;
        }
        case MTAG: {
            const u32 prim = r->mtags[r->num_mtags - 1];
            sch_wrgrp_state *g = container_of(du_of(r)->rec.wrgrp, sch_wrgrp_state, rec);
            const dbuf_tagpool &fp = g->shared_fewr ? g->fewr : m->fewr_own;
            EXPECT_EQ(bus, fp.bufs[prim - fp.pool.base].dma);
            break;
        }
        case MISALIGNED:
            EXPECT_EQ(dev_->stats_blk.dma_map_align_fails, aligns + 1);
            [[fallthrough]];
        case POOL:
        case USER: {
            EXPECT_EQ(sif & (MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_MAPPED), 0u);
            bool in_pool = false;
            for (u32 i = 0; i < pool->count; i++)
                if (pool->bufs[i].dma == bus) in_pool = true;
            EXPECT_TRUE(in_pool);
            break;
        }
        }
        poll();
        EXPECT_EQ(ended(n).count, 1);
        EXPECT_EQ(ended(n).result, 0);
        if (w.k == MTAG) memcpy(pool->map, saved, sizeof saved);
        for (u32 i = 0; i < pool->count; i++)
            EXPECT_EQ(pool->map[i], 1u) << i;
        if (w.k == PREMAPPED) dma_unmap_single(&pc_->pdev->dev, pm.dma, rb, DMA_TO_DEVICE);
        bufs.push_back(std::move(b));
        k++;
    }
    ASSERT_NO_FATAL_FAILURE(commit_dw(0));
    for (u32 i = 0; i < k; i++) {
        SCOPED_TRACE(rows[i].name);
        std::vector<u8> got(rb, 0xEE);
        nio *r = read((u64)i * rb, rb, got.data());
        poll();
        ASSERT_EQ(ended(r).count, 1);
        EXPECT_EQ(memcmp(got.data(), pattern(rb, 20 + i).data(), rb), 0);
    }
}

// User memory that cannot be read ends the write with -EFAULT; nothing
// reaches the card and the host goes on.
TEST_F(v2_dww, UnreadableUserDataFailsTheWrite)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size;
    std::vector<u8> data = pattern(rb, 1); // not registered as user memory
    s_->copy_mode = 0;
    const u64 p = pos();
    nio *n = dw(0, rb, IOU_F_DW_WRITE, data.data(), NIO_F_USER_BUF);
    poll();
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(n).count, 1);
    EXPECT_EQ(ended(n).result, -EFAULT);
    const tagpool *fe = s_->mscbs[0].rec.fewr;
    for (u32 i = 0; i < fe->count; i++)
        EXPECT_EQ(fe->map[i], 1u) << i;
}

// A sub-block write: one packet a column, the first carrying the count;
// the first batch on each DMA channel takes the channel's starting tag
// without the dependency bit, the next batch the last tag of the first
// with it; a dependency kind other than 0 and 2 stops the card.
TEST_F(v2_dww, SubBlockPacketsChainAcrossBatches)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size, cp = col_page(), n = ncols();
    std::vector<u8> a = pattern(rb, 5), b = pattern(rb - cp / 2, 6);
    sch_mscb_state *m = &s_->mscbs[0];
    const u64 p0 = pos();
    nio *na = dw(0, rb, IOU_F_DW_WRITE, a.data());
    msc_req *ra = req(na);
    sch_mdb_state *d = du_of(ra);
    const u32 du = d->rec.du;
    auto e1 = entries_since(p0);
    ASSERT_EQ(e1.size(), n);
    const u32 base = (u32)ra->mtags[ra->num_mtags - 1] << 3;
    // The buffer as the packets name it (the request may have completed
    // in the submitter's own poll and given it back).
    const u64 bus = e1[0][1] & gw2::W1_HOST;
    for (u32 c = 0; c < n; c++) {
        const u32 sram = dw_sram_slot(d, c, ra->sram_idx[c])->addr;
        const u64 f = FINAL | (c ? 0 : (u64)n << 13);
        EXPECT_EQ(body(e1[c]), w0_of(du, c, sram, f)) << c;
        EXPECT_EQ(tag(e1[c]), base + c) << c;
        EXPECT_EQ(prev(e1[c]), 0u) << c;
        EXPECT_EQ(e1[c][0] & DEP, 0u) << c;
        EXPECT_EQ(e1[c][1], gw2::host_w1(bus + (u64)c * cp, cp)) << c;
    }
    // The next row, starting inside its first column: a second batch on
    // other tags (the first's mtag held, should it be back already).
    poll();
    tagpool *fe = m->rec.fewr;
    const int held = tagpool_take(fe);
    ASSERT_EQ((u32)held, base >> 3);
    const u64 p1 = pos();
    nio *nb = dw(rb + cp / 2, b.size(), IOU_F_DW_WRITE, b.data());
    tagpool_put(fe, held);
    msc_req *rb_ = req(nb);
    auto e2 = entries_since(p1);
    ASSERT_EQ(e2.size(), n);
    const u32 base2 = (u32)rb_->mtags[rb_->num_mtags - 1] << 3;
    ASSERT_NE(base2, base);
    const u32 row1 = cp / 2; // one column page over two slices
    for (u32 c = 0; c < n; c++) {
        const u32 sram = dw_sram_slot(d, c, rb_->sram_idx[c])->addr + row1 + (c ? 0 : cp / 4);
        const u64 f = FINAL | (c ? 0 : (u64)n << 13);
        EXPECT_EQ(body(e2[c]), w0_of(du, c, sram, f)) << c;
        EXPECT_EQ(tag(e2[c]), base2 + c) << c;
        EXPECT_EQ(prev(e2[c]), base + c) << c;
        EXPECT_NE(e2[c][0] & DEP, 0u) << c;
        const u32 len = c ? cp : cp / 2;
        EXPECT_EQ(e2[c][1] & ~gw2::W1_HOST, gw2::host_w1(0, len)) << c;
    }
    poll();
    EXPECT_EQ(ended(na).result, 0);
    EXPECT_EQ(ended(nb).result, 0);
    for (u32 ch = 0; ch < DMAWR_CHANNELS; ch++)
        EXPECT_TRUE(m->dmawr_dep[ch] == 0 || m->dmawr_dep[ch] == 2) << ch;

    // A broken dependency kind on the channel of column 0.
    const u32 ch0 = zd_->z.map->du[du].col[0].msl_in_ctl & 7;
    m->dmawr_dep[ch0] = 1;
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { dw(2 * rb, rb, IOU_F_DW_WRITE, a.data()); }));
    EXPECT_TRUE(log.contains("Invalid dep_type 1"));
    s_->frozen = 0;
}

// A paired write of one column with one mtag: both packets carry the same
// tag, so the second's previous tag is its own and the dependency bit stays
// clear; the pair's data lands in both places.
TEST_F(v2_dww, PairedOneColumnWrite)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size, cp = col_page();
    early_iorp rp = {NIO_OP_DW, 2, 2, 0, 0};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
    nios_.push_back(io);
    std::vector<u8> x = pattern(cp / 2, 40), y = pattern(cp / 4, 41);
    io->op = NIO_OP_DW;
    io->cnt = 2;
    // Column 1 of row 0, and the same column of row 2 a quarter page in.
    const u64 off[2] = {cp, 2ull * rb + cp + cp / 4};
    const std::vector<u8> *src[2] = {&x, &y};
    for (int i = 0; i < 2; i++) {
        iounit &u = io->iou[i];
        u.offset = off[i];
        u.len = src[i]->size();
        u.flags = IOU_F_DW_WRITE | IOU_F_ONESCH | (i ? 0 : IOU_F_DEP);
        u.iod = &io->iodesc[i];
        io->iodesc[i] = {(u64)(uintptr_t)src[i]->data(), src[i]->size()};
    }
    io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
    io->end_io = [](nio *n, s32 r) {
        ended(n).result = r;
        ended(n).count++;
    };
    s_->copy_mode = 0;
    const u64 p = pos();
    ASSERT_EQ(ndm_submit_io(io, 1), 0);
    msc_req *r = req(io);
    ASSERT_EQ(r->num_mtags, 1u);
    sch_mdb_state *d = du_of(r);
    auto e = entries_since(p);
    ASSERT_EQ(e.size(), 2u);
    const u32 t = ((u32)r->mtags[0] << 3) + 1;
    const u32 blk = dw_sram_slot(d, 1, r->sram_idx[1])->addr;
    EXPECT_EQ(body(e[0]), w0_of(d->rec.du, 1, blk, 0));
    EXPECT_EQ(body(e[1]), w0_of(d->rec.du, 1, blk + cp + cp / 8, FINAL | 1ull << 13));
    EXPECT_EQ(tag(e[0]), t);
    EXPECT_EQ(tag(e[1]), t);
    EXPECT_EQ(prev(e[1]), t);
    EXPECT_EQ(e[1][0] & DEP, 0u);
    const u64 bus = e[0][1] & gw2::W1_HOST;
    EXPECT_EQ(e[0][1], gw2::host_w1(bus, cp / 2));
    EXPECT_EQ(e[1][1], gw2::host_w1(bus + cp / 2, cp / 4));
    poll();
    EXPECT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, 0);
    ASSERT_NO_FATAL_FAILURE(commit_dw(0));
    // Each piece through a read of its column page (a read starts on one).
    for (int i = 0; i < 2; i++) {
        std::vector<u8> got(cp, 0xEE);
        const u64 at = off[i] - off[i] % cp;
        nio *rd = read(at, cp, got.data());
        poll();
        EXPECT_EQ(ended(rd).result, 0);
        EXPECT_EQ(memcmp(got.data() + (off[i] - at), src[i]->data(), src[i]->size()), 0) << i;
    }
}

// A one-plane whole block: H packets a column, the rows in order and the
// last row's packets as the final group whose first carries the group's
// size; the data reads back. A skipped column gets no packet and is not
// counted.
TEST_F(v2_dww, FullBlockPackets)
{
    const u32 n = ncols(), H = half_rows(), cp = col_page();
    const u64 wb = wb_bytes(), dwb = zd_->z.data_write_block_size;
    ASSERT_LT(dwb, wb); // pages with reserved sectors: the data is all a write carries
    sch_mscb_state *m = &s_->mscbs[0];
    dma_wrbuf *pool = get_dmawr_pool(m->wrbufs, (int)m->nwrbufs, wb);
    ASSERT_NE(pool, nullptr);
    // Stale bytes where the block's staging buffer will be.
    for (u32 i = 0; i < pool->count; i++)
        memset(pool->bufs[i].addr, 0xA5, wb);
    for (int skip = 0; skip < 2; skip++) {
        SCOPED_TRACE(skip ? "column 1 skipped" : "all columns");
        const u32 w = skip ? 2 : 0; // a write block on a card page of its own
        ASSERT_NO_FATAL_FAILURE(open_dw(w));
        std::vector<u8> data = pattern(dwb, 60 + skip);
        s_->copy_mode = 0;
        nio *io = make_dw(w * wb, dwb, IOU_F_DW_WRITE, data.data());
        if (skip) {
            io->iou[0].flags |= IOU_F_SKIP_SLICE | IOU_F_QUIET;
            io->iou[0].iou_skip_slice_mask[0] = 0x0C; // both slices of column 1
        }
        const u64 p = pos();
        ASSERT_EQ(ndm_submit_io(io, 1), 0);
        msc_req *r = req(io);
        sch_mdb_state *d = du_of(r);
        std::vector<u32> cols;
        for (u32 c = 0; c < n; c++)
            if (!(skip && c == 1)) cols.push_back(c);
        const u32 ne = (u32)cols.size();
        auto e = entries_since(p);
        ASSERT_EQ(e.size(), (size_t)ne * H);
        ASSERT_EQ(r->num_mtags, (u32)s_->budget->zone[0].op[OPM_DWWR_W]);
        const u64 bus = e[0][1] & gw2::W1_HOST;
        const u8 *staged = nullptr;
        for (u32 i = 0; i < pool->count; i++)
            if (pool->bufs[i].dma == bus) staged = (const u8 *)pool->bufs[i].addr;
        ASSERT_NE(staged, nullptr);
        const u64 sent = (u64)ne * H * cp;
        EXPECT_EQ(memcmp(staged, data.data(), dwb), 0);
        if (sent > dwb) { // the reserved part: zeroes, not stale bytes
            EXPECT_EQ(std::count(staged + dwb, staged + sent, 0), (long)(sent - dwb));
        }
        u64 used = 0;
        for (u32 row = 0; row < H; row++) {
            const bool last = row + 1 == H;
            const u32 mt = last ? r->mtags[r->num_mtags - 1] : r->mtags[row * n / 8];
            const u32 off = last ? 0 : (row * n) % 8;
            for (u32 j = 0; j < ne; j++) {
                const u32 c = cols[j];
                const entry &x = e[row * ne + j];
                const u32 sram = dw_sram_slot(d, c, r->sram_idx[c])->addr + row * (cp / 2);
                const u64 f = last ? FINAL | (j ? 0 : (u64)ne << 13) : 0;
                EXPECT_EQ(body(x), w0_of(d->rec.du, c, sram, f)) << row << " " << c;
                EXPECT_EQ(tag(x), (mt << 3) + off + c) << row << " " << c;
                EXPECT_EQ(x[1], gw2::host_w1(bus + used, cp)) << row << " " << c;
                used += cp;
            }
        }
        poll();
        EXPECT_EQ(ended(io).count, 1);
        EXPECT_EQ(ended(io).result, 0);
        for (u32 i = 0; i < pool->count; i++)
            EXPECT_EQ(pool->map[i], 1u) << i; // the buffer is back
        if (skip) break;                      // the skipped column's commit is the DW side's
        ASSERT_NO_FATAL_FAILURE(commit_dw(w));
        // What a read reaches of the block: its data, not its ECC area.
        const u64 rb = zd_->z.read_block_size;
        std::vector<u8> got(dwb, 0xEE);
        for (u64 o = 0; o < dwb; o += rb) {
            nio *rd = read(w * wb + o, (u32)std::min(rb, dwb - o), got.data() + o);
            poll();
            EXPECT_EQ(ended(rd).result, 0);
        }
        EXPECT_EQ(memcmp(got.data(), data.data(), dwb), 0);
    }
}

// High priority: at most 14 sub-block writes a controller go without the
// chain; the 15th is chained and counted as refused; a high-priority write
// gives its place back when it completes.
TEST_F(v2_dww, FifteenthHighPriorityWriteIsChained)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size, n = ncols();
    std::vector<u8> a = pattern(rb, 70);
    // A chained write first, so that a chained packet names a last tag.
    nio *c0 = dw(0, rb, IOU_F_DW_WRITE, a.data());
    const u32 t0 = (u32)req(c0)->mtags[0] << 3;
    const u32 ctrl = s_->mscbs[0].rec.ctrlr;
    struct row {
        s32 out;
        bool hipri;
    } rows[] = {{DMAWR_HIPRI_MAX - 1, true}, {DMAWR_HIPRI_MAX, false}};
    u32 k = 1;
    for (const row &w : rows) {
        SCOPED_TRACE(w.out);
        s_->dmawr_hipri[ctrl] = w.out;
        const u64 refused = s_->dmawr_hipri_refused[ctrl];
        const u64 p = pos();
        nio *h = dw((u64)k++ * rb, rb, IOU_F_DW_WRITE, a.data(), NIO_F_HIPRI);
        msc_req *r = req(h);
        auto e = entries_since(p);
        ASSERT_EQ(e.size(), n);
        EXPECT_EQ((r->sif & MSC_REQ_SI_FLAG_HIPRI_SUB) != 0, w.hipri);
        // Counted while out (the submitter's own poll may have finished it).
        EXPECT_EQ(s_->dmawr_hipri[ctrl].load(), w.hipri && !ended(h).count ? w.out + 1 : w.out);
        EXPECT_EQ(s_->dmawr_hipri_refused[ctrl].load(), refused + (w.hipri ? 0 : 1));
        for (u32 c = 0; c < n; c++) {
            EXPECT_EQ(prev(e[c]), w.hipri ? 0u : t0 + c) << c;
            // Chained: the dependency bit when the tag differs from the last.
            EXPECT_EQ((e[c][0] & DEP) != 0, !w.hipri && prev(e[c]) != tag(e[c])) << c;
        }
        if (w.hipri) {
            poll();
            EXPECT_EQ(ended(h).result, 0);
            EXPECT_EQ(s_->dmawr_hipri[ctrl].load(), w.out);
        }
    }
    poll();
    s_->dmawr_hipri[ctrl] = 0;
}

// The column states a DW-Write meets: a column whose DW-Start is still out
// makes it wait, and it goes once the start completes; the other states
// end it, log, or stop the card.
TEST_F(v2_dww, ColumnStates)
{
    const u32 rb = (u32)zd_->z.read_block_size;
    std::vector<u8> a = pattern(rb, 80);
    {
        SCOPED_TRACE("start still out");
        ASSERT_NO_FATAL_FAILURE(open_dw(0));
        sch_mdb_state *d = &s_->mdbs[0];
        const u32 n = ncols();
        // Every column but the last open, the last's DW-Start still out.
        d->blk.dw_state[n - 1] = MSCB_DW_START_ISSUED;
        const u64 p = pos();
        nio *w = dw(0, rb, IOU_F_DW_WRITE, a.data());
        EXPECT_EQ(pos(), p);
        EXPECT_EQ(ended(w).count, 0);
        // The start completes: the write goes.
        d->blk.dw_state[n - 1] = MSCB_DW_OPEN;
        sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
        ASSERT_TRUE(rq_trylock(&g->drain_lock));
        EXPECT_EQ(drain_wrq(s_, g), 0);
        rq_unlock(&g->drain_lock);
        EXPECT_EQ(entries_since(p).size(), n);
        poll();
        EXPECT_EQ(ended(w).count, 1);
        EXPECT_EQ(ended(w).result, 0);
        ASSERT_NO_FATAL_FAILURE(commit_dw(0));
    }
    struct row {
        u32 state;
        s32 open; // the open block, in write blocks
        u8 status;
        const char *text; // logged, or the stop's reason
        bool stops;
    } rows[] = {
        {MSCB_DW_BLOCKED, 0, NDM_BLOCK_STATUS_DW_BLOCKED, nullptr, false},
        {MSCB_DW_IDLE, 0, NDM_BLOCK_STATUS_INVALID, "DW-Write req obtained in invalid state.",
         false},
        {MSCB_DW_COMMIT_ISSUED, 0, NDM_BLOCK_STATUS_INVALID,
         "DW-Write req obtained in invalid state.", false},
        {MSCB_DW_START_ISSUED, 1, NDM_BLOCK_STATUS_INVALID,
         "DW-Write req obtained on invalid block.", false},
        {MSCB_DW_OPEN, 1, 0, "active dw block", true},
        {7, 0, 0, "Invalid\tMSCB_DW_STATE 7 in dw-write", true},
    };
    sch_mdb_state *d = &s_->mdbs[0];
    for (const row &w : rows) {
        SCOPED_TRACE(w.state);
        for (u32 c = 0; c < ZN_MAX_COLS; c++) {
            d->blk.dw_state[c] = w.state;
            d->rec.dw_info.col[c].blkb = (s32)((u32)w.open << s_->zinfo[0].wb_shift);
        }
        plat::log_capture log;
        const u64 p = pos();
        nio *n = nullptr;
        if (w.stops) {
            // Queued behind a DW-Start still out, then met in the state.
            for (u32 c = 0; c < ZN_MAX_COLS; c++) {
                d->blk.dw_state[c] = MSCB_DW_START_ISSUED;
                d->rec.dw_info.col[c].blkb = 0;
            }
            n = dw(0, rb, IOU_F_DW_WRITE, a.data());
            ASSERT_EQ(ended(n).count, 0);
            for (u32 c = 0; c < ZN_MAX_COLS; c++) {
                d->blk.dw_state[c] = w.state;
                d->rec.dw_info.col[c].blkb = (s32)((u32)w.open << s_->zinfo[0].wb_shift);
            }
            sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
            EXPECT_TRUE(ncx_test::parks([&] {
                if (rq_trylock(&g->drain_lock)) {
                    drain_wrq(s_, g);
                    rq_unlock(&g->drain_lock);
                }
            }));
            s_->frozen = 0;
            EXPECT_EQ(ended(n).count, 0);
            EXPECT_EQ(mpscq_take(&d->wr_req_q.list), &req(n)->qnode);
        } else {
            n = dw(0, rb, IOU_F_DW_WRITE, a.data());
            poll();
            EXPECT_EQ(ended(n).count, 1);
            EXPECT_EQ(n->iou[0].p0_status & BLK_STATUS_MASK, w.status);
        }
        EXPECT_EQ(pos(), p);
        EXPECT_TRUE(!w.text || log.contains(w.text));
        const tagpool *fe = s_->mscbs[0].rec.fewr;
        for (u32 i = 0; i < fe->count; i++)
            EXPECT_EQ(fe->map[i], 1u) << i;
    }
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->blk.dw_state[c] = MSCB_DW_IDLE;
}

// A DW-Write wider than a row of the DU has more columns than a request
// holds: it ends as invalid without reaching the card.
TEST_F(v2_dww, WiderThanARowEndsInvalid)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size;
    std::vector<u8> a = pattern(2 * rb, 90);
    const u64 p = pos();
    nio *n = dw(0, 2 * rb, IOU_F_DW_WRITE, a.data());
    poll();
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(n).count, 1);
    EXPECT_EQ(n->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_INVALID);
    EXPECT_LE(req(n)->num_cols, MSC_REQ_MAX_COLS);
}

// Sector-granular writes aggregated into one request: a pass a row, each
// column's last piece held for the final group, sent in column order with
// the group's size on the first; the pieces read back.
TEST_F(v2_dww, AggregatedSectorWrites)
{
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const u32 rb = (u32)zd_->z.read_block_size, cp = col_page();
    // Two sectors in column 0 (rows 0 and 1), one in column 2 (row 0), all
    // in one premapped buffer.
    const u64 off[3] = {0, rb, 2ull * cp};
    const u32 nio_n = 3, len = 512;
    ncx_test::page_buf buf = ncx_test::page_aligned(nio_n * len, 0);
    for (u32 i = 0; i < nio_n; i++)
        memcpy(buf.get() + i * len, pattern(len, 100 + i).data(), len);
    pci_map pm{};
    pm.host = buf.get();
    pm.dma = dma_map_single(&pc_->pdev->dev, buf.get(), nio_n * len, DMA_TO_DEVICE);
    pm.size = nio_n * len;
    early_iorp rp = {NIO_OP_DW, (s32)nio_n, (s32)nio_n, 0, 0};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
    nios_.push_back(io);
    io->op = NIO_OP_DW;
    io->cnt = (s32)nio_n;
    io->flags = NIO_F_USB_IOUS;
    io->dma_map = &pm;
    for (u32 i = 0; i < nio_n; i++) {
        iounit &u = io->iou[i];
        u.offset = off[i];
        u.len = len;
        u.flags = IOU_F_DW_WRITE | IOU_F_PCI_MAPPED;
        u.iod = &io->iodesc[i];
        io->iodesc[i] = {pm.dma + i * len, len};
    }
    io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
    io->end_io = [](nio *n, s32 r) {
        ended(n).result = r;
        ended(n).count++;
    };
    const u64 p = pos();
    ASSERT_EQ(ndm_submit_io(io, 1), 0);
    msc_req *r = req(io);
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_AGGR);
    sch_mdb_state *d = du_of(r);
    auto e = entries_since(p);
    ASSERT_EQ(e.size(), 3u);
    const u32 blk0 = dw_sram_slot(d, 0, r->sram_idx[0])->addr;
    const u32 blk2 = dw_sram_slot(d, 2, r->sram_idx[2])->addr;
    const u32 first = (u32)r->mtags[0] << 3, last = (u32)r->mtags[r->num_mtags - 1] << 3;
    // Pass 0: column 0's first sector (column 2's only one is held).
    EXPECT_EQ(body(e[0]), w0_of(d->rec.du, 0, blk0, 0));
    EXPECT_EQ(tag(e[0]), first + 0);
    EXPECT_EQ(e[0][1], gw2::host_w1(pm.dma, len));
    // The final group: column 0's second sector (row 1), then column 2's.
    EXPECT_EQ(body(e[1]), w0_of(d->rec.du, 0, blk0 + cp / 2, FINAL | 2ull << 13));
    EXPECT_EQ(tag(e[1]), last + 0);
    EXPECT_EQ(prev(e[1]), first + 0);
    EXPECT_EQ(e[1][1], gw2::host_w1(pm.dma + len, len));
    EXPECT_EQ(body(e[2]), w0_of(d->rec.du, 2, blk2, FINAL));
    EXPECT_EQ(tag(e[2]), last + 2);
    EXPECT_EQ(e[2][1], gw2::host_w1(pm.dma + 2 * len, len));
    poll();
    EXPECT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, 0);
    ASSERT_NO_FATAL_FAILURE(commit_dw(0));
    for (u32 i = 0; i < nio_n; i++) {
        std::vector<u8> got(len, 0xEE);
        nio *rd = read(off[i], len, got.data());
        poll();
        EXPECT_EQ(ended(rd).result, 0);
        EXPECT_EQ(memcmp(got.data(), buf.get() + i * len, len), 0) << i;
    }
    dma_unmap_single(&pc_->pdev->dev, pm.dma, nio_n * len, DMA_TO_DEVICE);
}

// A two-plane whole block: 2H rows a column over the column's two
// write-SRAM blocks, 16 mtags, the last row as the final group.
TEST_F(v2_dww, TwoPlaneFullBlockPackets)
{
    if (!c_.dp) GTEST_SKIP() << "a one-plane card";
    const u32 n = ncols(), H = half_rows(), cp = col_page();
    const u64 wb = wb_bytes();
    zd_io(zd_.get())->submit_table[NIO_OP_DW].max_iou_len = wb;
    // A two-plane DW open on write block 0 of every column.
    sch_mdb_state *d = &s_->mdbs[0];
    for (u32 c = 0; c < n; c++) {
        d->blk.dw_state[c] = MSCB_DW_OPEN;
        d->rec.dw_info.col[c].blkb = 0;
        d->dw_sram_idx[DW_CTX_NORMAL][c] = 0;
    }
    d->rec.dw_info.plane_type_colmask = (1u << (2 * n)) - 1;
    std::vector<u8> data = pattern(2 * wb, 77);
    nio *io = make_dw(0, 2 * wb, IOU_F_DW_WRITE | IOU_F_DOUBLE_PLANE, data.data());
    const u64 p = pos();
    ASSERT_EQ(ndm_submit_io(io, 1), 0);
    msc_req *r = req(io);
    ASSERT_EQ(r->num_mtags, (u32)s_->budget->zone[0].op[OPM_DWWR_2W]);
    auto e = entries_since(p);
    ASSERT_EQ(e.size(), (size_t)n * 2 * H);
    const u64 bus = e[0][1] & gw2::W1_HOST;
    for (u32 row = 0; row < 2 * H; row++) {
        const bool last = row + 1 == 2 * H;
        const u32 mt = last ? r->mtags[r->num_mtags - 1] : r->mtags[row * n / 8];
        const u32 off = last ? 0 : (row * n) % 8;
        for (u32 c = 0; c < n; c++) {
            const entry &x = e[row * n + c];
            // The second half in the column's next block, right behind.
            const u32 sram = dw_sram_slot(d, c, 0)->addr + row * (cp / 2);
            ASSERT_EQ(dw_sram_slot(d, c, 1)->addr, dw_sram_slot(d, c, 0)->addr + H * (cp / 2));
            const u64 f = last ? FINAL | (c ? 0 : (u64)n << 13) : 0;
            EXPECT_EQ(body(x), w0_of(d->rec.du, c, sram, f)) << row << " " << c;
            EXPECT_EQ(tag(x), (mt << 3) + off + c) << row << " " << c;
            EXPECT_EQ(x[1], gw2::host_w1(bus + ((u64)row * n + c) * cp, cp)) << row << " " << c;
        }
    }
    poll();
    EXPECT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, 0);
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->blk.dw_state[c] = MSCB_DW_IDLE;
}

// A DW-Commit counts for the erase's write hold as submitted at its
// submission and as issued at its issue, or when it ends without reaching
// the card (no DW open): the last one lets a held erase go.
TEST_F(v2_dww, CommitCountsForTheEraseHold)
{
    sch_mdb_state *d = &s_->mdbs[0];
    sch_mscb_state *m = &s_->mscbs[0];
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "issued" : "ended without issue");
        const u32 wb = open ? 0 : 1;
        if (open) {
            ASSERT_NO_FATAL_FAILURE(open_dw(wb));
        }
        const u64 sub = d->wr_qos_submitted[0], iss = d->wr_qos_issued[0], p = pos();
        m->er_wr_hold = 1;
        m->er_wr_window = 1000;
        s_->erq_pending[m->rec.global] = 0;
        nio *n = dw((u64)wb * wb_bytes(), zd_->z.data_write_block_size, IOU_F_DW_COMMIT);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(d->wr_qos_submitted[0], sub + 1);
        poll();
        EXPECT_EQ(ended(n).count, 1);
        EXPECT_EQ(ended(n).result == 0, open);
        EXPECT_EQ(pos() != p, open);
        EXPECT_EQ(d->wr_qos_issued[0], iss + 1);
        EXPECT_EQ(m->er_wr_hold, 0);
        EXPECT_EQ(s_->erq_pending[m->rec.global], 1u);
    }
}

} // namespace

namespace
{
// A DW opened and committed on the first write block of an erase block,
// then the next write block of the same erase block: its DW-Start, a
// DW-Write and the commit all go through and the data reads back.
TEST_F(v2_dww, SecondWriteBlockOfAnEraseBlock)
{
    const u64 wb = wb_bytes(), rb = zd_->z.read_block_size;
    ASSERT_GE(zd_->z.erase_block_size / wb, 2u);
    ASSERT_NO_FATAL_FAILURE(open_dw(0));
    const std::vector<u8> first = pattern(zd_->z.data_write_block_size, 89);
    nio *f = dw(0, first.size(), IOU_F_DW_WRITE, first.data());
    ASSERT_NE(f, nullptr);
    poll();
    EXPECT_EQ(ended(f).result, 0);
    ASSERT_NO_FATAL_FAILURE(commit_dw(0));
    ASSERT_NO_FATAL_FAILURE(open_dw(1));
    const std::vector<u8> data = pattern(rb, 90);
    nio *w = dw(wb, rb, IOU_F_DW_WRITE, data.data());
    ASSERT_NE(w, nullptr);
    poll();
    EXPECT_EQ(ended(w).result, 0);
    ASSERT_NO_FATAL_FAILURE(commit_dw(1));
    std::vector<u8> got(rb, 0xEE);
    nio *r = read(wb, (u32)rb, got.data());
    poll();
    EXPECT_EQ(ended(r).result, 0);
    EXPECT_EQ(memcmp(got.data(), data.data(), rb), 0);
    EXPECT_EQ(s_->frozen, 0);
}
} // namespace
namespace
{
// Every device kind of the card model: the zone's write-SRAM layout fits
// the card's SRAM, and a DW opened on each write-SRAM block of a column in
// turn (the blocks below it held by another user) programs and reads back.
class v2_dww_slots : public v2_dww, public ::testing::WithParamInterface<u16>
{
  protected:
    u16 device() const override { return GetParam(); }
    // What the card did with a stage: each column's operation of that kind
    // done, else it refused one, and the error response it answered with
    // would stop the card when served: the case fails without serving it.
    bool took_all(const ncxcard::gen2_engine_counters &before,
                  u64 ncxcard::gen2_engine_counters::*field)
    {
        EXPECT_TRUE(model_->queues_idle());
        const u64 got = model_->engine_counters().*field - before.*field;
        EXPECT_EQ(got, (u64)ncols()) << "the card refused an operation";
        if (got != ncols()) return false;
        poll();
        return true;
    }
    // A DW stage over the whole of write block `wb`, served.
    bool stage(u32 wb, u32 iouf, u64 ncxcard::gen2_engine_counters::*field)
    {
        const auto before = model_->engine_counters();
        nio *n = dw((u64)wb * wb_bytes(), zd_->z.data_write_block_size, iouf);
        if (!n || !took_all(before, field)) return false;
        EXPECT_EQ(ended(n).count, 1);
        EXPECT_EQ(ended(n).result, 0);
        return ended(n).count == 1 && ended(n).result == 0;
    }
};

TEST_P(v2_dww_slots, EveryWriteSramBlockOfAColumn)
{
    sch_zone &z = zd_->z;
    sch_mdb_state *d = &s_->mdbs[0];
    const u32 n = ncols(), rb = (u32)z.read_block_size;
    ASSERT_GE(z.wr_sram_slots, 1u);
    // The layout against the card: the write blocks and the read SRAM
    // behind (or ahead of) them inside the channel's SRAM, apart.
    const u32 wp = c_.write_page_size;
    for (u32 c = 0; c < n; c++)
        for (u32 j = 0; j < z.wr_sram_slots; j++) {
            const wr_sram_slot *x = dw_sram_slot(d, c, j);
            ASSERT_NE(x, nullptr) << c << " " << j;
            EXPECT_LE(x->addr + wp, model_->sram_bytes()) << c << " " << j;
            EXPECT_EQ(x->page * c_.sram_block_size, x->addr) << c << " " << j;
            if (!z.map->rd_sram)
                EXPECT_LE(x->addr + wp, (u32)z.rd_sram_base) << c << " " << j;
            else
                EXPECT_GE(x->addr, z.map->rd_sram) << c << " " << j;
        }
    for (u32 j = 0; j < z.wr_sram_slots; j++) {
        SCOPED_TRACE(j);
        std::vector<wr_sram_slot> keep;
        for (u32 c = 0; c < n; c++)
            for (u32 i = 0; i < j; i++) {
                wr_sram_slot *x = dw_sram_slot(d, c, i);
                keep.push_back(*x);
                *x = {WR_SRAM_BUSY, WR_SRAM_NO_DU, WR_SRAM_NO_OP, x->addr, x->page};
            }
        // Write block j of erase block 0: the blocks in order.
        const u64 at = (u64)j * wb_bytes();
        ASSERT_TRUE(stage(j, IOU_F_DW_START, &ncxcard::gen2_engine_counters::dw_starts));
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(d->rdb_col[c].cur_sram, j) << c;
        const std::vector<u8> data = pattern(rb, 40 + j);
        const auto before = model_->engine_counters();
        nio *w = dw(at, rb, IOU_F_DW_WRITE, data.data());
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(took_all(before, &ncxcard::gen2_engine_counters::dma_writes));
        EXPECT_EQ(ended(w).result, 0);
        ASSERT_TRUE(stage(j, IOU_F_DW_COMMIT, &ncxcard::gen2_engine_counters::dw_commits));
        std::vector<u8> got(rb, 0xEE);
        nio *r = read(at, rb, got.data());
        poll();
        EXPECT_EQ(ended(r).result, 0);
        EXPECT_EQ(memcmp(got.data(), data.data(), rb), 0);
        EXPECT_EQ(s_->frozen, 0);
        u32 k = 0;
        for (u32 c = 0; c < n; c++)
            for (u32 i = 0; i < j; i++)
                *dw_sram_slot(d, c, i) = keep[k++];
    }
}
INSTANTIATE_TEST_SUITE_P(Devices, v2_dww_slots, ::testing::Values(0x40, 0x41, 0x43, 0x31),
                         [](const ::testing::TestParamInfo<u16> &i) {
                             char b[8];
                             snprintf(b, sizeof b, "0x%02x", i.param);
                             return std::string(b);
                         });
} // namespace
