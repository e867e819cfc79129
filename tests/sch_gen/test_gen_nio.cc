// One round trip through the nio on the model card: an erased block reads
// as erased, a non-EWT write and a DW start / write / commit read back the
// same bytes page by page (the DW write's also before its commit, out of
// the write SRAM), and a sector-granular read of the column's rows finds
// them too; the card refuses none of the commands.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "gen_fixture.h"
#include "nio.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{

struct nio_done {
    std::atomic<int> calls{0};
    std::atomic<int> result{1};
};
void on_nio(nio *io, int result)
{
    auto *d = static_cast<nio_done *>(io->priv);
    d->result = result;
    d->calls++;
}

struct sb_done {
    std::atomic<int> calls{0};
    std::atomic<int> nerrs{-1};
};
void on_sb(superbuf *, void *data, int nerrs)
{
    auto *d = static_cast<sb_done *>(data);
    d->nerrs = nerrs;
    d->calls++;
}

class gen_nio : public gen_base<sch_api_shared>
{
  protected:
    void TearDown() override
    {
        for (nio *io : nios_)
            ndm_put_io(io);
        nios_.clear();
        gen_base<sch_api_shared>::TearDown();
    }
    // One unit at `o` of `len` bytes; with `data`, one descriptor over it.
    nio *make(u32 op, u64 o, u64 len, u8 *data, u32 unit_flags = 0)
    {
        iorp rp{op, 0, 1, data ? 1 : 0, sizeof(nio_done), 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_io(zone_, &rp, &io), 0);
        if (!io) return nullptr;
        nios_.push_back(io);
        new (io->priv) nio_done;
        io->callback = on_nio;
        iounit *u = &io->iounits[0];
        u->offset = o;
        u->len = len;
        u->flags = unit_flags;
        if (data) {
            io->iodescs[0] = {(u64)data, len};
            u->iodesc = &io->iodescs[0];
        }
        return io;
    }
    int run(nio *io)
    {
        EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
        EXPECT_TRUE(eventually([&] { return static_cast<nio_done *>(io->priv)->calls == 1; }));
        return static_cast<nio_done *>(io->priv)->result;
    }
    static void fill(std::vector<u8> &v, u32 seed)
    {
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (u8)(i * 131 + seed + i / 512);
    }

    std::vector<nio *> nios_;
};

TEST_F(gen_nio, data_written_reads_back_and_erased_blocks_read_erased)
{
    ncxcard::gen3_engine *eng = engine();
    ASSERT_NE(eng, nullptr);
    const u64 model_errors = eng->counters().model_errors;
    const u32 rps = zone_->rps, eb = 30;
    const u64 d = zone_->du_wr_page - 2ull * zone_->du_rd_page;

    for (u32 b : {eb, eb + 1})
        ASSERT_EQ(run(make(NIO_ERASE, off(0, b), zone_->du_eb, nullptr)), 0) << b;
    std::vector<u8> got(d);
    nio *er = make(NIO_READ, off(0, eb), 8 * rps, got.data());
    EXPECT_EQ(run(er), -ENODATA);
    EXPECT_EQ(er->iounits[0].status[0] & IOU_ST_MASK, (u16)BLK_ERASEDB);

    // Non-EWT: a pass of data, page-granular read back.
    std::vector<u8> data(d);
    fill(data, 7);
    ASSERT_EQ(run(make(NIO_NOEWT_WRITE, off(0, eb), d, data.data())), 0);
    ASSERT_EQ(run(make(NIO_READ, off(0, eb), d, got.data())), 0);
    EXPECT_EQ(memcmp(got.data(), data.data(), d), 0);

    // Sector-granular: four rows down column 2.
    superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR, 4096);
    alignas(4096) static u8 sec[2048];
    memset(sec, 0, sizeof(sec));
    const u64 bus = ndm_get_rd_dma_addr(zone_, sb, sec, sizeof(sec));
    ASSERT_NE(bus, 0u);
    ASSERT_EQ(ndm_gen_cmd_read_pbn2(zone_, sb, off(0, eb, 0, 2 * rps), sizeof(sec), 0, sec, bus, 0), 0);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], 6); // four reads, two pair transfers
    sb_done sd;
    sb_scratch(sb)->comp_fn = on_sb;
    sb_scratch(sb)->comp_data = &sd;
    ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return sd.calls == 1; }));
    EXPECT_EQ(sd.nerrs, 0);
    for (u32 k = 0; k < 4; k++)
        EXPECT_EQ(memcmp(sec + k * 512, data.data() + 2 * rps + k * zone_->du_rd_page, 512), 0) << k;

    // DW: start, write (each 512 bytes kept on a column pair), commit.
    std::vector<u8> dw(1024);
    fill(dw, 99);
    const u64 o = off(0, eb + 1);
    ASSERT_EQ(run(make(NIO_DW, o, 0, nullptr, 0x8)), 0);
    ASSERT_EQ(run(make(NIO_DW, o, dw.size(), dw.data(), 0x10)), 0);
    // Not committed yet: the pages come out of the write SRAM, not the flash.
    std::vector<u8> early(2 * rps);
    const u64 nand_reads = eng->counters().nand_reads;
    ASSERT_EQ(run(make(NIO_READ, o, early.size(), early.data())), 0);
    EXPECT_EQ(eng->counters().nand_reads, nand_reads);
    EXPECT_EQ(memcmp(early.data(), dw.data(), rps), 0);
    EXPECT_EQ(memcmp(early.data() + rps, dw.data(), rps), 0);
    EXPECT_EQ(zone_->scbs[0].rd[0].rd_inprog, 0u); // the commit may go
    ASSERT_EQ(run(make(NIO_DW, o, 0, nullptr, 0x20)), 0);
    std::vector<u8> back(2 * rps);
    ASSERT_EQ(run(make(NIO_READ, o, back.size(), back.data())), 0);
    EXPECT_EQ(memcmp(back.data(), dw.data(), rps), 0);
    EXPECT_EQ(memcmp(back.data() + rps, dw.data(), rps), 0);

    EXPECT_EQ(eng->counters().model_errors, model_errors);
}

} // namespace
} // namespace ncx_test
