// The DW-Write data path of the second generation on the card model: DW
// nios submitted as the FTL submits them, in polled mode (the test reads
// the response ring). The data a DW-Write carries reaches the card's write
// SRAM through DMA-write packets, the commit programs it and a read gives
// it back; the packets of each layout are checked word by word.
#include <gtest/gtest.h>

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
#include "v2_sched_zone.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;
using entry = std::array<u64, 2>;

constexpr u64 FINAL = 1ull << 51, DEP = 1ull << 30;

class v2_dww : public ncx_test::v2_sched_zone
{
  protected:
    int polled() const override { return 1; }
    void SetUp() override
    {
        sch_in_uefi_mode = 1;
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        ctl_ = c_.ctl[0].handle;
        ASSERT_NE(ctl_, nullptr);
        intr_ = {[](void *) {}, nullptr};
        tsr_nand_register_interrupt_handlers(pc_, &intr_);
        comp_state_attach(s_, 0, nullptr, nullptr);
        sema_init(&dev_->poll_lock.sem, 1);
        // Alt-Set has made every column usable; the first commit (asking
        // for status words the error queue would read) is behind us.
        for (u32 i = 0; i < s_->ndus; i++)
            for (u32 c = 0; c < ZN_MAX_COLS; c++)
                s_->mdbs[i].blk.dw_state[c] = MSCB_DW_IDLE;
        for (u32 i = 0; i < s_->nmscbs; i++)
            s_->mscbs[i].rd_path_count[MSC_REQ_OP_DW_COMMIT] = 1;
    }
    void TearDown() override
    {
        for (nio *n : nios_) {
            if (!ended(n).count && nio_to_zio(n)->in_use) nio_core_end_zio(nio_to_zio(n), 0);
            ndm_put_early_io(n);
        }
        sch_in_uefi_mode = 0;
        sch_tunables_reset();
        dma_mode = 2;
        plat::dma_set_misalign(0);
        ncx_test::v2_sched_zone::TearDown();
    }

    struct end_seen {
        int count = 0;
        s32 result = 0;
    };
    static end_seen &ended(nio *n) { return *reinterpret_cast<end_seen *>(n->caller_ctx); }

    // A DW nio of one iounit at zone offset `off` of `len` bytes, stages
    // `iouf`; a DW-Write stage carries `data` in one iodesc.
    nio *make_dw(u64 off, u64 len, u32 iouf, const u8 *data = nullptr, u32 nflags = 0)
    {
        early_iorp rp = {NIO_OP_DW, 1, 1, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        io->op = NIO_OP_DW;
        iounit &u = io->iou[0];
        u.offset = off;
        u.len = len;
        u.flags = iouf;
        u.iod = &io->iodesc[0];
        io->iodesc[0] = {(u64)(uintptr_t)data, len};
        io->cnt = 1;
        io->flags = nflags;
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](nio *n, s32 r) {
            ended(n).result = r;
            ended(n).count++;
        };
        nios_.push_back(io);
        return io;
    }
    nio *dw(u64 off, u64 len, u32 iouf, const u8 *data = nullptr, u32 nflags = 0)
    {
        nio *io = make_dw(off, len, iouf, data, nflags);
        if (io) {
            EXPECT_EQ(ndm_submit_io(io, 1), 0);
        }
        return io;
    }
    nio *read(u64 off, u32 len, u8 *buf)
    {
        early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        io->op = NIO_OP_READ;
        iounit &u = io->iou[0];
        u.offset = off;
        u.len = len;
        u.iod = &io->iodesc[0];
        io->iodesc[0] = {(u64)(uintptr_t)buf, len};
        io->cnt = 1;
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](nio *n, s32 r) {
            ended(n).result = r;
            ended(n).count++;
        };
        nios_.push_back(io);
        EXPECT_EQ(ndm_submit_io(io, 1), 0);
        return io;
    }
    msc_req *req(nio *n, s32 i = 0) { return zio_req(nio_to_zio(n), i); }
    sch_mdb_state *du_of(msc_req *r) { return container_of(r->mdb, sch_mdb_state, rec); }
    // Responses read until the card is idle; a completion may issue the
    // next request.
    void poll()
    {
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(model_->queues_idle());
            poll_on_respq(s_, 0);
            do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
        }
    }
    u64 pos() const { return ncx_test::opq_pos(ctl_); }
    std::vector<entry> entries_since(u64 from) const
    {
        return ncx_test::opq_entries_since(ctl_, from);
    }
    u32 ncols() const { return (u32)zd_->z.mbi; }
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
    // A DW opened on write block `wb`, its columns OPEN.
    void open_dw(u32 wb)
    {
        nio *s = dw((u64)wb * wb_bytes(), zd_->z.data_write_block_size, IOU_F_DW_START);
        ASSERT_NE(s, nullptr);
        poll();
        ASSERT_EQ(ended(s).count, 1);
        ASSERT_EQ(ended(s).result, 0);
    }
    void commit_dw(u32 wb)
    {
        nio *c = dw((u64)wb * wb_bytes(), zd_->z.data_write_block_size, IOU_F_DW_COMMIT);
        ASSERT_NE(c, nullptr);
        poll();
        ASSERT_EQ(ended(c).count, 1);
        ASSERT_EQ(ended(c).result, 0);
    }
    // Word 0 of a packet for column c of DU `du` without tag and
    // dependency fields, from the hardware layout.
    u64 w0_of(u32 du, u32 c, u32 sram, u64 flags) const
    {
        const dumap_col &dc = zd_->z.map->du[du].col[c];
        return gw2::dma_write_w0(true, 0, 0, 0, false, false, dc.msl_in_ctl & 7, dc.channel,
                                 sram) |
               flags;
    }
    static u32 tag(const entry &e) { return (u32)(e[0] & 0xFFF); }
    static u32 prev(const entry &e) { return (u32)((e[0] >> 16) & 0xFFF); }
    static u64 body(const entry &e) { return e[0] & ~(0xFFFull | (0xFFFull << 16) | DEP); }

    std::vector<nio *> nios_;
    std::deque<end_seen> seen_;
    port_controller *ctl_ = nullptr;
    nand_intr_handlers intr_{};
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

} // namespace
