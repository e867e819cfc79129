// Commands built through the write-buffer layouts on a drive of the model
// card: the requests of the host read, the DW program, the GC read and the
// GC programs, and a write block programmed through the DW program and read
// back through the host read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api_fixture.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ioctx.h"
#include "nio.h"
#include "plat/fault.h"
#include "plat/mem.h"
#include "sch_gen.h"
#include "sch_submit.h"
#include "test_support.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{

// Host memory the card reaches at machine addresses, so that a run of
// cells is a run of DMA addresses too.
struct dma_buf {
    struct freer {
        void operator()(u8 *p) const { free(p); }
    };
    std::unique_ptr<u8, freer> p;
    size_t len;
    vmk_MA ma;
    explicit dma_buf(size_t n) : p(static_cast<u8 *>(aligned_alloc(4096, n))), len(n)
    {
        memset(p.get(), 0, n);
        ma = plat::ma_register(p.get(), n);
    }
    ~dma_buf() { plat::ma_unregister(ma); }
    u8 *at(size_t o) { return p.get() + o; }
};

// An instance of the layouts over the drive's zone: 8 slices, two erase
// blocks a segment, the zone's erase-block size (or four write blocks for
// a geometry the card does not have), enough segments for `segs`.
struct zone_instance : hand_instance {
    cmd_ctx cc{};
    zone_instance(zone_desc *zone, u32 raid, u32 slice_wb, u32 nsegs)
        : hand_instance(8, raid, slice_wb)
    {
        ftl_instance &f = *fi;
        f.zone = zone;
        if (zone->du_wr_page == f.wb_size) f.eb_size = (u32)zone->du_eb;
        f.wbs_per_eb = f.eb_size / f.wb_size;
        f.wbs_per_seg = 2 * f.wbs_per_eb;
        f.blks_per_eb = f.eb_size / f.blk_size;
        f.blks_per_seg = 2 * f.blks_per_eb;
        f.seg_shift = (u32)__builtin_ctz(f.blks_per_seg);
        f.total_segs = nsegs;
        segs.resize(nsegs);
        for (u32 s = 0; s < nsegs; s++)
            segs[s].hdr.seg_no = s;
        f.segs = segs.data();
        cc.fi = &f;
    }
    u32 pbn(u32 wb, u32 row) const { return wb * fi->blks_per_wb + row; }
};

// A tracker over runs of a buffer, {offset, units} each: the memory
// buffers of a one-extent namespace command.
struct io_ctx : ioctx {
    io_ctx(dma_buf &b, std::initializer_list<std::pair<u32, u32>> segs) : ioctx{}
    {
        ncx_cio_init(&cmd, 0, NCX_CIO_READ);
        ncx_cio_extent &x = cmd.ext[0];
        x.mem_kind = NCX_CIO_MEM_BUFS;
        x.mb = mb;
        for (auto [o, n] : segs) {
            mb[x.mb_count++] = {b.at(o), 0, n * 512ull};
            x.kcount += n;
        }
        cmd.nr_ext = 1;
        type = IOCTX_CIO;
        ioctx_tracker_init(this, &cmd);
        ioctx_begin_parse(this);
    }
    io_ctx(const io_ctx &o) : ioctx{} { *this = o; }
    // The copy points at its own command and buffers.
    io_ctx &operator=(const io_ctx &o)
    {
        static_cast<ioctx &>(*this) = o;
        cmd = o.cmd;
        memcpy(mb, o.mb, sizeof(mb));
        cmd.ext[0].mb = mb;
        cio = &cmd;
        return *this;
    }
    ncx_cio cmd{};
    ncx_cio_mbuf mb[16]{};
};
io_ctx make_io(dma_buf &b, std::initializer_list<std::pair<u32, u32>> segs)
{
    return io_ctx(b, segs);
}

class layout_gen : public sch_api_shared
{
  protected:
    void TearDown() override
    {
        for (superbuf *sb : chains_)
            ndm_put_sb(zone_, sb);
        chains_.clear();
    }
    superbuf *chain(u32 req)
    {
        superbuf *sb = nullptr;
        EXPECT_EQ(ndm_get_sb(zone_, req, 4096, 0, nullptr, &sb, 0), 0);
        if (!sb) return nullptr;
        sb->hdr.zone = zone_;
        chains_.push_back(sb);
        return sb;
    }
    // Submits a chain and waits for it: its error count. A DW write chain
    // is submitted whole (NDM_SUBMIT_CHAIN).
    int submit(superbuf *sb, u32 flags = 0)
    {
        struct done {
            std::atomic<int> calls{0}, nerrs{-1};
        } d;
        ndm_scratch *sc = sb_scratch(sb);
        sc->comp_fn = [](superbuf *, void *p, int nerrs) {
            auto *x = static_cast<done *>(p);
            x->nerrs = nerrs;
            x->calls++;
        };
        sc->comp_data = &d;
        EXPECT_EQ(ndm_submit_sb(sb, zone_, flags), 0);
        // A chain that never completes would write into this frame later.
        if (!eventually([&] { return d.calls == 1; })) std::abort();
        return d.nerrs;
    }
    int erase(u64 off)
    {
        iorp rp{NIO_ERASE, 0, 1, 0, 16, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
        if (!io) return -ENOMEM;
        io->iounits[0].offset = off;
        io->iounits[0].len = zone_->du_eb;
        const int rc = ndm_submit_io(io, nullptr);
        ndm_put_early_io(io);
        return rc;
    }

    std::vector<superbuf *> chains_;
};

using piece = ndm_pbn_piece;

// The wide-page layout without RAID: FTL block 0 of a write block is
// column 0, slots 0 to 7.
TEST_F(layout_gen, host_read_of_a_block_in_one_column)
{
    zone_instance z(zone_, 0, 16384, 4);
    ftl_instance &f = *z.fi;
    ASSERT_EQ(f.wbl_default->row[0].flags, WBL_ROW_ONE_COLUMN | WBL_ROW_RUN);
    const u32 wb = 2, pbn = z.pbn(wb, 0);
    dma_buf b(8192);
    const struct {
        const char *what;
        u32 next;
        u8 last_cont;
    } cases[] = {
        {"last block of the request", 0, 0},
        {"next block below in the same column", z.pbn(wb, 1), 1},
        {"next block in another write block", z.pbn(wb + 1, 1), 0},
        {"next block in another column", z.pbn(wb, 4), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR);
        io_ctx io = make_io(b, {{0, 8}});
        pbn_cmd_req req;
        z.cc.prev_cell = nullptr;
        wbl_req_data_read(&z.cc, pbn, c.next, &io, sb, 0, 8, 1000, &req);
        EXPECT_EQ(req.flags, WBL_RD_FLAGS);
        EXPECT_EQ(sb_scratch(sb)->euc_type, WBL_TAG_DATA);
        ASSERT_EQ(req.count, 8);
        EXPECT_EQ(req.total_len, 4096);
        for (u32 n = 0; n < 8; n++) {
            const piece &e = req.piece[n];
            SCOPED_TRACE(n);
            EXPECT_EQ(e.zone_off, (u64)wb * f.wb_size + n * 8 * 512);
            EXPECT_EQ(e.len, 512);
            EXPECT_EQ(e.tagged, n == 0);
            EXPECT_EQ(e.tag, n == 0 ? 1000u : 0u);
            EXPECT_EQ(e.cont, n < 7 ? 1 : c.last_cont);
            EXPECT_EQ(e.close, 0);
            EXPECT_EQ(e.host, (u64)b.at(512 * n));
            EXPECT_EQ(e.bus, req.piece[0].bus + 512 * n);
        }
        // Every cell read and a block after it: the last cell is carried.
        if (c.next) {
            EXPECT_EQ(z.cc.prev_cell, &f.wbl_default->row[0].cell[7]);
            EXPECT_EQ(z.cc.prev_slot, 7u);
            EXPECT_EQ(z.cc.prev_wb, wb);
        } else {
            EXPECT_EQ(z.cc.prev_cell, nullptr);
        }
    }
    // The next block's own request starts a run again.
    superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR);
    io_ctx io = make_io(b, {{0, 8}});
    pbn_cmd_req req;
    wbl_req_data_read(&z.cc, z.pbn(wb, 1), 0, &io, sb, 0, 8, 1008, &req);
    EXPECT_EQ(req.piece[0].zone_off, (u64)wb * f.wb_size + 8 * 8 * 512);
    EXPECT_EQ(req.piece[0].tagged, 1);
    EXPECT_EQ(req.piece[0].tag, 1008u);
}

// Skipped units, data in pieces: the walk over the cells.
TEST_F(layout_gen, host_read_after_skipped_units)
{
    zone_instance z(zone_, 0, 16384, 4);
    ftl_instance &f = *z.fi;
    const u32 wb = 2, pbn = z.pbn(wb, 0);
    dma_buf b(16384);
    superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR);
    // Three units from one place, two from another.
    io_ctx io = make_io(b, {{0, 3}, {8192, 2}});
    pbn_cmd_req req;
    wbl_req_data_read(&z.cc, pbn, 0, &io, sb, 3, 5, 50, &req);
    ASSERT_EQ(req.count, 5);
    const u64 base = (u64)wb * f.wb_size;
    for (u32 n = 0; n < 5; n++) {
        SCOPED_TRACE(n);
        const piece &e = req.piece[n];
        EXPECT_EQ(e.zone_off, base + (3 + n) * 8 * 512); // from the fourth cell
        EXPECT_EQ(e.tagged, n == 0);
        EXPECT_EQ(e.tag, 50u + n);
        EXPECT_EQ(e.cont, n < 4);
        EXPECT_EQ(e.close, n == 2); // the data goes on elsewhere
        EXPECT_EQ(e.host, (u64)b.at(n < 3 ? 512 * n : 8192 + 512 * (n - 3)));
    }
    EXPECT_EQ(z.cc.prev_cell, nullptr);

    // The narrow layout's row runs across the columns of one slot: every
    // cell starts a run and none continues below.
    zone_instance x(zone_, 0, 8192, 4);
    io = make_io(b, {{0, 8}});
    wbl_req_data_read(&x.cc, x.pbn(1, 3), 0, &io, sb, 3, 5, 0, &req);
    ASSERT_EQ(req.count, 5);
    for (u32 n = 0; n < 5; n++) {
        EXPECT_EQ(req.piece[n].zone_off, (u64)x.fi->wb_size + (3 * 8 + 3 + n) * 512) << n;
        EXPECT_EQ(req.piece[n].tagged, 1) << n;
        EXPECT_EQ(req.piece[n].cont, 0) << n;
    }
}

// With RAID each entry names its slot's parity column, and a parity run's
// length sits on its last entry.
TEST_F(layout_gen, dw_program_with_parity)
{
    dma_buf b(8192);
    const struct {
        const char *what;
        u32 slice_wb;
        std::vector<u32> slots, parity;
        std::vector<u16> runs, len;
        std::vector<u8> start;
    } cases[] = {
        // Column 0 down slots 0-6 and 8 (slot 7's cell is parity); the
        // parity column zig-zags, one slot each: every parity run is one.
        {"narrow",
         8192,
         {0, 1, 2, 3, 4, 5, 6, 8},
         {7, 6, 5, 4, 3, 2, 1, 1},
         {0, 0, 0, 0, 0, 0, 0, 0},
         {3584, 512, 512, 512, 512, 512, 512, 512},
         {1, 0, 0, 0, 0, 0, 0, 1}},
        // Column 0 down slots 4-11; parity in column 1 for slots 4-7, in
        // column 2 for 8-11: two runs of four.
        {"wide",
         16384,
         {4, 5, 6, 7, 8, 9, 10, 11},
         {1, 1, 1, 1, 2, 2, 2, 2},
         {0, 0, 0, 4, 0, 0, 0, 4},
         {4096, 512, 512, 512, 512, 512, 512, 512},
         {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zone_instance z(zone_, 1, c.slice_wb, 4);
        ftl_instance &f = *z.fi;
        superbuf *sb = chain(NDM_REQ_OTHER | NDM_REQ_SECTOR);
        io_ctx io = make_io(b, {{0, 8}});
        wbl_eb_view v{};
        ASSERT_NE(wbl_object_get(&f, z.pbn(2, 0), 1, &v), nullptr);
        pbn_cmd_req req;
        wbl_req_dw(&z.cc, &v, &io, sb, z.pbn(2, 0), WBL_F_TWO_PLANE, 700, &req);
        EXPECT_EQ(req.flags, WBL_DW_FLAGS | WBL_F_PARITY | WBL_F_TWO_PLANE);
        ASSERT_EQ(req.count, 8);
        EXPECT_EQ(req.total_len, 4096);
        for (u32 n = 0; n < 8; n++) {
            SCOPED_TRACE(n);
            const piece &e = req.piece[n];
            EXPECT_EQ(e.zone_off, 2ull * f.wb_size + c.slots[n] * 8 * 512);
            EXPECT_EQ(e.partner_col, c.parity[n]);
            EXPECT_EQ(e.runs, c.runs[n]);
            EXPECT_EQ(e.len, c.len[n]);
            EXPECT_EQ(e.tagged, c.start[n]);
            EXPECT_EQ(e.close, c.start[n]);
            EXPECT_EQ(e.tag, 700u + n);
        }
        // Without the switch no parity is asked for.
        do_xor = 0;
        io = make_io(b, {{0, 8}});
        wbl_req_dw(&z.cc, &v, &io, sb, z.pbn(2, 0), 0, 700, &req);
        do_xor = 1;
        EXPECT_EQ(req.flags, WBL_DW_FLAGS);
        EXPECT_EQ(req.piece[7].partner_col, 0);
        EXPECT_EQ(req.piece[7].runs, 0);
    }
}

TEST_F(layout_gen, gc_read_and_program_of_a_block)
{
    zone_instance z(zone_, 0, 16384, 4);
    ftl_instance &f = *z.fi;
    // One bad column in erase block 0 of segment 1: the narrower layout,
    // whose row 1 runs down column 0 from slot 8 and on into column 1.
    z.segs[1].hdr.eb_cols[0] = 0x1001;
    const u32 pbn = f.blks_per_seg + 1;
    superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR);
    pbn_cmd_req req;
    wbl_req_read_gc(&f, sb, pbn, 40, 0x100000, 0x7000000, &req);
    EXPECT_EQ(req.flags, WBL_GC_FLAGS);
    EXPECT_EQ(sb_scratch(sb)->euc_type, WBL_TAG_GC);
    ASSERT_EQ(req.count, 8);
    const wbl_row &row = f.wbl_bbr->row[1];
    for (u32 n = 0; n < 8; n++) {
        SCOPED_TRACE(n);
        const piece &e = req.piece[n];
        const u32 slot = wbl_cell_slot(row.cell[n]), vcol = wbl_cell_vcol(row.cell[n]);
        EXPECT_EQ(e.zone_off, (u64)(pbn / f.blks_per_wb) * f.wb_size + (slot * 8 + vcol + 1) * 512);
        EXPECT_EQ(e.bus, 0x100000u + 512 * n);
        EXPECT_EQ(e.host, 0x7000000u + 512 * n);
        const bool starts = n == 0 || vcol != wbl_cell_vcol(row.cell[n - 1]) ||
                            slot != wbl_cell_slot(row.cell[n - 1]) + 1;
        EXPECT_EQ(e.tagged, starts);
        EXPECT_EQ(e.tag, starts ? 40u + n : 0u);
        const bool below = n < 7 && wbl_cell_vcol(row.cell[n + 1]) == vcol &&
                           wbl_cell_slot(row.cell[n + 1]) == slot + 1;
        EXPECT_EQ(e.cont, below);
        EXPECT_EQ(e.close, 0);
    }

    wbl_eb_view v{};
    wbl_req_write_gc(&f, pbn, 40, &v, 0x100000, 0x7000000, 0, &req);
    EXPECT_EQ(v.layout, f.wbl_bbr);
    EXPECT_EQ(v.bad_cols, 1u);
    EXPECT_EQ(req.flags, WBL_GC_FLAGS);
    ASSERT_EQ(req.count, 8);
    u32 covered = 0;
    for (u32 n = 0; n < 8; n++) {
        EXPECT_EQ(req.piece[n].tag, 40u + n);
        if (req.piece[n].close) covered += req.piece[n].len;
    }
    EXPECT_EQ(covered, 4096u); // the run heads' lengths cover the block
}

TEST_F(layout_gen, whole_write_block_gc_program_masks)
{
    zone_instance z(zone_, 0, 8192, 4);
    ftl_instance &f = *z.fi;
    const u32 pbn = f.blks_per_seg; // segment 1, erase block 0
    const struct {
        u16 eb0, eb1;
        u16 m0, m1;
        u32 flags;
    } cases[] = {
        {0x0000, 0x1010, 0, 0x10, WBL_F_TWO_PLANE | WBL_F_SKIP_MASKS},
        {0x0000, 0x0000, 0, 0, WBL_F_TWO_PLANE},
        {0x1001, 0x0000, 1, 0, WBL_F_TWO_PLANE | WBL_F_SKIP_MASKS},
    };
    for (const auto &c : cases) {
        z.segs[1].hdr.eb_cols[0] = c.eb0;
        z.segs[1].hdr.eb_cols[1] = c.eb1;
        u16 m[2] = {0xFFFF, 0xFFFF};
        EXPECT_EQ(wbl_wb_masks(&f, pbn, 2, WBL_F_TWO_PLANE, m), c.flags);
        EXPECT_EQ(m[0], c.m0);
        EXPECT_EQ(m[1], c.m1);
    }
    // The program leaves column 4 out of plane 1 only.
    z.segs[1].hdr.eb_cols[0] = 0;
    z.segs[1].hdr.eb_cols[1] = 0x1010;
    superbuf *sb = chain(NDM_REQ_WRITE);
    wbl_wb_gen_write_gc(&f, sb, pbn, 2, WBL_F_TWO_PLANE);
    ndm_scratch *sc = sb_scratch(sb);
    EXPECT_EQ(sc->euc_type, WBL_TAG_GC);
    EXPECT_EQ(sc->be, 1);
    EXPECT_EQ(sc->sub.tgt[4].first_plane, 0);
    EXPECT_EQ(sc->sub.tgt[4].planes, 1);
    EXPECT_EQ(sc->sub.tgt[0].planes, 2);
}

// A write block of the RAID layout programmed block by block through the
// DW program and read back block by block through the host read, each
// block's read carrying on into the next; the parity cells hold what the
// card mirrored into them.
TEST_F(layout_gen, dw_program_reads_back_through_the_host_read)
{
    ASSERT_EQ(zone_->du_wr_page, 65536u);
    const u32 E = 40;
    const u64 eb_off = (u64)E * zone_->du_eb;
    zone_instance z(zone_, 1, 8192, (u32)(eb_off / (2 * zone_->du_eb)) + 1);
    ftl_instance &f = *z.fi;
    const u32 wb = (u32)(eb_off / f.wb_size), rows = f.wbl_default->rows;
    ASSERT_EQ(erase(eb_off), 0);

    dma_buf data(rows * 4096), back(rows * 4096);
    for (u32 i = 0; i < rows * 4096; i++)
        *data.at(i) = (u8)(i * 7 + i / 512);
    // Start and commit carry the data's word-line context, as the block
    // device's do.
    superbuf *sb = chain(NDM_REQ_OTHER);
    ndm_set_sb_euctx_type(zone_, sb, WBL_TAG_DATA);
    ndm_gen_cmd_dwstart(zone_, sb, eb_off, nullptr, 0);
    ASSERT_EQ(submit(sb), 0);
    // Each slot's parity cell: the XOR of every piece written into the slot.
    std::vector<std::vector<u8>> parity(16, std::vector<u8>(512, 0));
    std::vector<u32> in_slot(16, 0);
    for (u32 r = 0; r < rows; r++) {
        sb = chain(NDM_REQ_OTHER | NDM_REQ_SECTOR);
        io_ctx io = make_io(data, {{r * 4096, 8}});
        wbl_eb_view v{};
        ASSERT_NE(wbl_object_get(&f, z.pbn(wb, r), 1, &v), nullptr);
        wbl_pbn_gen_dw_cmd(&z.cc, &v, &io, sb, z.pbn(wb, r), 0, r * 8);
        ASSERT_EQ(submit(sb, NDM_SUBMIT_CHAIN), 0) << r;
        for (u32 n = 0; n < 8; n++) {
            const u32 s = wbl_cell_slot(v.layout->row[r].cell[n]);
            for (u32 b = 0; b < 512; b++)
                parity[s][b] ^= *data.at((r * 8 + n) * 512 + b);
            in_slot[s]++;
        }
    }
    sb = chain(NDM_REQ_OTHER);
    ndm_set_sb_euctx_type(zone_, sb, WBL_TAG_DATA);
    ndm_gen_cmd_dwcommit(zone_, sb, eb_off, nullptr, 0);
    ASSERT_EQ(submit(sb), 0);

    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *eng = ncxcard::gen3_engine_of(*card);
    const u64 model_errors = eng->counters().model_errors;
    auto read_back = [&] {
        memset(back.at(0), 0, rows * 4096);
        for (u32 r = 0; r < rows; r++) {
            superbuf *rd = chain(NDM_REQ_READ | NDM_REQ_SECTOR);
            io_ctx io = make_io(back, {{r * 4096, 8}});
            const u32 next = r + 1 < rows ? z.pbn(wb, r + 1) : 0;
            wbl_pbn_gen_data_cmd_read(&z.cc, z.pbn(wb, r), next, &io, rd, 0, 8, r * 8);
            ASSERT_EQ(submit(rd), 0) << r;
        }
    };
    // The write block's pages are still in the write-back cache...
    read_back();
    EXPECT_EQ(memcmp(back.at(0), data.at(0), rows * 4096), 0);
    // ... and on the flash.
    struct no_cache {
        int was = eu_cache;
        no_cache() { WRITE_ONCE(eu_cache, 0); }
        ~no_cache() { WRITE_ONCE(eu_cache, was); }
    } nc;
    const u64 nand_reads = eng->counters().nand_reads;
    read_back();
    EXPECT_EQ(memcmp(back.at(0), data.at(0), rows * 4096), 0);
    EXPECT_GE(eng->counters().nand_reads, nand_reads + rows * 8);
    EXPECT_EQ(eng->counters().model_errors, model_errors);

    // The parity cells, by a page read of the write block's slots.
    const u32 slots = 14;
    dma_buf page(slots * 4096);
    iorp rp{NIO_READ, 0, 1, 1, 16, 0, 0};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
    io->iodescs[0] = {(u64)page.at(0), slots * 4096ull};
    io->iounits[0].offset = eb_off;
    io->iounits[0].len = slots * 4096ull;
    io->iounits[0].iodesc = &io->iodescs[0];
    const int rc = ndm_submit_io(io, nullptr);
    ndm_put_early_io(io);
    ASSERT_EQ(rc, 0);
    for (u32 s = 0; s < slots; s++) {
        SCOPED_TRACE(s);
        ASSERT_GE(in_slot[s], 2u); // a copy would show only the last piece
        const u32 pc = f.wbl_default->parity_col[s];
        EXPECT_EQ(memcmp(page.at((s * 8 + pc) * 512), parity[s].data(), 512), 0);
    }
}

// A data mapping the platform refuses fails the request: nothing reaches
// the superbuffer and a read carries no cell on.
TEST_F(layout_gen, refused_data_mapping_fails_the_request)
{
    zone_instance z(zone_, 1, 16384, 4);
    ftl_instance &f = *z.fi;
    const u32 wb = 2;
    dma_buf b(16384);
    const struct {
        const char *what;
        bool dw;
        int skip; // mappings that succeed first
    } cases[] = {
        {"read, its first segment", false, 0},
        {"read, a later segment", false, 1},
        {"dw, its first cell", true, 0},
        {"dw, a later cell", true, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        superbuf *sb = chain((c.dw ? NDM_REQ_OTHER : NDM_REQ_READ) | NDM_REQ_SECTOR);
        ASSERT_NE(sb, nullptr);
        int rc;
        if (c.dw) {
            io_ctx io = make_io(b, {{0, 8}});
            wbl_eb_view v{};
            ASSERT_NE(wbl_object_get(&f, z.pbn(wb, 0), 1, &v), nullptr);
            plat::fault_arm("dma_map_single", 1, c.skip);
            rc = wbl_pbn_gen_dw_cmd(&z.cc, &v, &io, sb, z.pbn(wb, 0), 0, 0);
        } else {
            // A block read before this one carried its last cell.
            superbuf *first = chain(NDM_REQ_READ | NDM_REQ_SECTOR);
            io_ctx io0 = make_io(b, {{0, 8}});
            ASSERT_EQ(
                wbl_pbn_gen_data_cmd_read(&z.cc, z.pbn(wb, 0), z.pbn(wb, 1), &io0, first, 0, 8, 0),
                0);
            ASSERT_NE(z.cc.prev_cell, nullptr);
            io_ctx io = make_io(b, {{0, 3}, {8192, 5}});
            plat::fault_arm("dma_map_single", 1, c.skip);
            rc = wbl_pbn_gen_data_cmd_read(&z.cc, z.pbn(wb, 1), z.pbn(wb, 2), &io, sb, 0, 8, 8);
            EXPECT_EQ(z.cc.prev_cell, nullptr);
        }
        plat::fault_clear();
        EXPECT_EQ(rc, -ENOMEM);
        EXPECT_EQ(sb_scratch(sb)->next_slot, 0u);
        EXPECT_EQ(sb_scratch(sb)->dma_maps, (u16)c.skip);
    }
}

} // namespace
} // namespace ncx_test
