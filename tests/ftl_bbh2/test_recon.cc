// Read reconstruction on a drive of the model card: a read that fails on
// one slice is rebuilt from its write buffer's row parity, a sector-granular
// sector from its second copy; what cannot be rebuilt is an error. The card
// computes no parity, so each case writes its write buffer, parity included,
// as raw data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "api_fixture.h"
#include "blk_status.h"
#include "btu_recon.h"
#include "btu_seg.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/gen3_engine.h"
#include "card/host.h"
#include "cmd_ctx.h"
#include "ftl_geo.h"
#include "nio.h"
#include "qftl_access.h"
#include "plat/log.h"
#include "plat/module.h"
#include "sch_gen.h"

namespace ncx_test
{
namespace
{

class recon_test : public sch_api_shared
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(4); }

    void SetUp() override
    {
        sch_api_shared::SetUp();
        mod_ = plat::module_find("ncxv3");
        ASSERT_NE(mod_, nullptr);
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(zone_->du_wr_page, 65536u);
        ftl_instance &f = *h_.fi;
        f.zone = zone_;
        f.planes = 1;
        f.eb_size = (u32)zone_->du_eb;
        f.wbs_per_eb = f.eb_size / f.wb_size;
        f.wbs_per_seg = 2 * f.wbs_per_eb;
        f.blks_per_eb = f.eb_size / f.blk_size;
        f.blks_per_seg = 2 * f.blks_per_eb;
        f.seg_shift = (u32)__builtin_ctz(f.blks_per_seg);
        f.wb_data_size = f.wb_size - f.wb_hdr_size - f.rb_size * f.raid;
        off_ = zone_->du_bytes + zone_->du_eb; // DU 1, erase block 1
        const u32 segs = (u32)((off_ >> f.blk_shift) >> f.seg_shift) + 1;
        h_.segs.assign(segs, segment_descriptor{});
        for (u32 s = 0; s < segs; s++)
            h_.segs[s].hdr.seg_no = s;
        f.segs = h_.segs.data();
        f.total_segs = segs;
        plat::module_scope s(mod_);
        ASSERT_EQ(btu_recon_init(&f), 0);
        ASSERT_EQ(ndm_alloc_pci_map(zone_, f.wb_size, &rd_), 0);
    }
    void TearDown() override
    {
        card_->nand()->clear_faults();
        plat::module_scope s(mod_);
        ndm_free_pci_unmap(zone_, 0, &rd_);
        btu_recon_deinit(h_.fi.get());
    }

    ftl_instance *fi() { return h_.fi.get(); }
    segment_descriptor &seg() { return h_.segs[(u32)((off_ >> 12) >> fi()->seg_shift)]; }
    u32 piece() const { return h_.fi->rb_size / h_.fi->slices; }
    u32 rows() const { return h_.fi->wb_data_size / h_.fi->rb_size; }

    int die_of(u32 col) const
    {
        const col_desc &cd = zone_->scbs[1].cols[col];
        const ncxcard::gen3_engine_layout l = ncxcard::gen3_engine_layout_for(
            card_->layout(), card_->nand()->geometry(), card_->ports());
        return (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel, cd.subchannel, 0);
    }
    int fault(u32 col, ncxcard::nand_result r = ncxcard::nand_result::uncorrectable)
    {
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::read;
        nf.result = r;
        nf.die = die_of(col);
        return card_->nand()->add_fault(nf);
    }
    int raw(u32 op, u64 len, void *buf)
    {
        iorp rp{op, 0, 1, buf ? 1 : 0, 16, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
        if (!io) return -ENOMEM;
        io->iounits[0].offset = off_;
        io->iounits[0].len = len;
        if (buf) {
            io->iodescs[0] = {(u64)buf, len};
            io->iounits[0].iodesc = &io->iodescs[0];
        }
        const int rc = ndm_submit_io(io, nullptr);
        ndm_put_early_io(io);
        return rc;
    }
    // Erases the erase block and writes the write buffer's data part.
    void write_wb(std::vector<u8> &img)
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(raw(NIO_ERASE, zone_->du_eb, nullptr), 0);
        ASSERT_EQ(raw(NIO_NOEWT_WRITE, fi()->wb_data_size, img.data()), 0);
    }
    // Each row holds data only in slice `m` and, as its parity, in the
    // row's parity column: whatever else the row's metadata names, the
    // parity alone rebuilds m. Where m is the parity column the row is 0.
    std::vector<u8> raid_image(u32 m, u8 seed)
    {
        std::vector<u8> img(fi()->wb_size, 0);
        const wb_layout_object *l = fi()->wbl_default;
        for (u32 i = 0; i < rows(); i++) {
            const u32 pc = l->parity_col[i];
            if (pc == m) continue;
            u8 *d = img.data() + (size_t)i * fi()->rb_size;
            for (u32 b = 0; b < piece(); b++)
                d[m * piece() + b] = d[pc * piece() + b] = (u8)(seed + i * 31 + b * 7 + b / 251);
        }
        return img;
    }
    // Reads the data part row by row, or the sectors given, as a host read
    // would, into rd_:
    // the error superbuffer, to be put back by the caller.
    superbuf *failed_read(const std::vector<u64> &sectors = {})
    {
        plat::module_scope s(mod_);
        superbuf *sb = nullptr;
        EXPECT_EQ(alloc_cmd_ctx_tracker(zone_, &sb, fi()->wb_size, 1, CMD_CTX_WR_CHAIN), 0);
        if (!sb) return nullptr;
        cmd_ctx_clear(zone_, sb, 0);
        cmd_ctx_init(sb, 0, 0, nullptr, nullptr);
        memset(rd_.host, 0xEE, fi()->wb_size);
        const u32 R = fi()->rb_size;
        u8 *host = static_cast<u8 *>(rd_.host);
        for (u32 i = 0; i < rows() && sectors.empty(); i++)
            EXPECT_EQ(ndm_gen_cmd_read(zone_, host + (u64)i * R, rd_.bus + (u64)i * R, sb,
                                       off_ + (u64)i * R, 0, R, 0x100, 1, 0),
                      0);
        for (u64 o : sectors)
            EXPECT_EQ(ndm_gen_cmd_read(zone_, host + (o - off_), rd_.bus + (o - off_), sb, o, 0,
                                       512, 0, 1, 0),
                      0);
        (void)cmd_ctx_submit(sb, 1, 0, nullptr);
        return sb;
    }
    int resubmit(superbuf *sb)
    {
        plat::module_scope s(mod_);
        const int rc = btu_read_resubmit(fi(), sb);
        put_cmd_ctx(sb, 1);
        return rc;
    }
    const u8 *rd() const { return static_cast<const u8 *>(rd_.host); }

    plat_module *mod_ = nullptr;
    ncxcard::gen3_card *card_ = nullptr;
    hand_instance h_{8, 1, 8192};
    u64 off_ = 0;
    ndm_pci_map rd_{};
};

// A read failing on one slice comes back exact; on two slices of the same
// write buffer, or on a row whose parity column the layout cannot place, it
// is unrecoverable; a corrected read needs nothing.
TEST_F(recon_test, raid_row_rebuild)
{
    wb_layout_object broken = *fi()->wbl_bbr;
    broken.parity_col[0] = 7; // one column more than the erase block has
    const struct {
        const char *what;
        std::vector<u32> cols;
        ncxcard::nand_result fault;
        u32 eb_cols; // the erase block's bad columns, with their count
        int want;
        bool errors;
    } rows_[] = {
        {"one slice", {3}, ncxcard::nand_result::uncorrectable, 0, 0, true},
        {"one slice erased", {5}, ncxcard::nand_result::erased, 0, 0, true},
        {"corrected only", {3}, ncxcard::nand_result::corrected, 0, 0, true},
        {"two slices", {2, 6}, ncxcard::nand_result::uncorrectable, 0, -EIO, true},
        {"unplaceable parity column",
         {3},
         ncxcard::nand_result::uncorrectable,
         0x1 | 1u << SEG_EB_COLS_COUNT_SHIFT,
         -EIO,
         true},
    };
    for (const auto &c : rows_) {
        SCOPED_TRACE(c.what);
        std::vector<u8> img = raid_image(c.cols[0], 0x40);
        write_wb(img);
        seg().hdr.eb_cols[1] = c.eb_cols;
        fi()->wbl_slot[1][1] = c.eb_cols ? &broken : fi()->wbl_bbr;
        std::vector<int> ids;
        for (u32 col : c.cols)
            ids.push_back(fault(col, c.fault));
        superbuf *sb = failed_read();
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(ndm_get_num_errors(sb) != 0, c.errors);
        // Corrected entries need nothing: the caller's buffers stay as
        // they are.
        const bool corrected = c.fault == ncxcard::nand_result::corrected;
        if (corrected) memset(rd_.host, 0x5A, fi()->wb_size);
        plat::log_capture cap;
        EXPECT_EQ(resubmit(sb), c.want);
        if (corrected) {
            std::vector<u8> same(fi()->wb_size, 0x5A);
            EXPECT_EQ(memcmp(rd(), same.data(), fi()->wb_size), 0);
        } else if (c.want == 0) {
            EXPECT_EQ(memcmp(rd(), img.data(), fi()->wb_data_size), 0);
        }
        if (c.cols.size() == 2) {
            const u64 m = 1ull << c.cols[0] | 1ull << c.cols[1];
            char line[64];
            snprintf(line, sizeof(line), "mask %llx", (unsigned long long)m);
            EXPECT_TRUE(cap.contains("unrecoverable multi UE off")) << line;
            EXPECT_TRUE(cap.contains(line));
        }
        for (int id : ids)
            card_->nand()->clear_fault(id);
        seg().hdr.eb_cols[1] = 0;
    }
}

// The rebuild itself: the one failed slice of every row, read from a
// buffer of the caller's.
TEST_F(recon_test, wb_recon_rebuilds_into_the_callers_buffer)
{
    std::vector<u8> img = raid_image(4, 0x11);
    write_wb(img);
    const int id = fault(4);
    ndm_pci_map b{};
    plat::module_scope s(mod_);
    ASSERT_EQ(ndm_alloc_pci_map(zone_, fi()->wb_size, &b), 0);
    const u32 wb = (u32)(off_ / fi()->wb_size);
    EXPECT_EQ(wbl_wb_raid_recon(fi(), wb, b.host, b.bus), 0);
    EXPECT_EQ(memcmp(b.host, img.data(), fi()->wb_data_size), 0);
    const int id2 = fault(1);
    EXPECT_EQ(wbl_wb_raid_recon(fi(), wb, b.host, b.bus), -EIO);
    card_->nand()->clear_fault(id2);
    card_->nand()->clear_fault(id);
    ndm_free_pci_unmap(zone_, 0, &b);
}

// Every row of one write buffer failing on one slice: the write buffer is
// rebuilt once for all of them, as many commands to the card as a single
// rebuild takes.
TEST_F(recon_test, failed_units_of_one_write_buffer_rebuild_it_once)
{
    std::vector<u8> img = raid_image(6, 0x23);
    write_wb(img);
    const int id = fault(6);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card_);
    ndm_pci_map b{};
    u64 one = 0;
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(ndm_alloc_pci_map(zone_, fi()->wb_size, &b), 0);
        const u64 before = engine->counters().superbuffers;
        EXPECT_EQ(wbl_wb_raid_recon(fi(), (u32)(off_ / fi()->wb_size), b.host, b.bus), 0);
        one = engine->counters().superbuffers - before;
        ndm_free_pci_unmap(zone_, 0, &b);
    }
    ASSERT_GT(one, 0u);
    superbuf *sb = failed_read();
    ASSERT_NE(sb, nullptr);
    ASSERT_GE(ndm_get_num_errors(sb), 2u);
    const u64 before = engine->counters().superbuffers;
    EXPECT_EQ(resubmit(sb), 0);
    EXPECT_EQ(engine->counters().superbuffers - before, one);
    EXPECT_EQ(memcmp(rd(), img.data(), fi()->wb_data_size), 0);
    card_->nand()->clear_fault(id);
}

// Reconstructions from several threads share the instance's tracker and
// buffers one at a time: each rebuild is exact.
TEST_F(recon_test, concurrent_rebuilds_do_not_mix)
{
    std::vector<u8> img = raid_image(5, 0x77);
    write_wb(img);
    const int id = fault(5);
    const u32 wb = (u32)(off_ / fi()->wb_size);
    ndm_pci_map b[2]{};
    std::atomic<int> bad{0};
    {
        plat::module_scope s(mod_);
        for (auto &m : b)
            ASSERT_EQ(ndm_alloc_pci_map(zone_, fi()->wb_size, &m), 0);
    }
    std::vector<std::thread> t;
    for (u32 k = 0; k < 2; k++)
        t.emplace_back([&, k] {
            plat::module_scope s(mod_);
            for (int n = 0; n < 40; n++) {
                memset(b[k].host, 0xA5, fi()->wb_size);
                if (wbl_wb_raid_recon(fi(), wb, b[k].host, b[k].bus) ||
                    memcmp(b[k].host, img.data(), fi()->wb_data_size))
                    bad++;
            }
        });
    for (auto &x : t)
        x.join();
    EXPECT_EQ(bad.load(), 0);
    card_->nand()->clear_fault(id);
    plat::module_scope s(mod_);
    for (auto &m : b)
        ndm_free_pci_unmap(zone_, 0, &m);
}

// Sector-granular sectors come from the copy that reads; nine go as a
// batch of eight and one; both copies failed is unrecoverable.
TEST_F(recon_test, usb_second_copy)
{
    seg().hdr.type = SEG_TYPE_USB_BIT;
    ftl_instance &f = *fi();
    const u32 s = f.sec_size;
    // First copies in the first rows of the sector area: five of column 2
    // and four of column 3.
    const u32 first_row = (f.wb_data_size - qftl_btu_usbs_per_wb(&f) * 2 * s) / f.rb_size;
    std::vector<u8> img(f.wb_size, 0);
    std::vector<u64> first, second;
    for (u32 k = 0; k < 9; k++) {
        const u32 col = k < 5 ? 2 : 3, row = first_row + (k < 5 ? k : k - 5);
        const u64 o = off_ + (u64)row * f.rb_size + (u64)col * s;
        const u64 o2 = usb_second_copy(&f, o);
        ASSERT_EQ(o2 / s % (f.rb_size / s), col + 4);
        ASSERT_LT(o2 - off_, f.wb_data_size);
        for (u32 b = 0; b < s; b++)
            img[o - off_ + b] = img[o2 - off_ + b] = (u8)(k * 17 + b);
        first.push_back(o);
        second.push_back(o2);
    }
    write_wb(img);
    const int ids[] = {fault(2), fault(3)};
    {
        plat::module_scope sc(mod_);
        std::vector<std::vector<u8>> out(8, std::vector<u8>(s, 0xEE));
        void *dst[8];
        for (u32 k = 0; k < 8; k++)
            dst[k] = out[k].data();
        EXPECT_EQ(usb_recon(&f, first.data(), 8, dst), 0);
        for (u32 k = 0; k < 8; k++)
            EXPECT_EQ(memcmp(out[k].data(), img.data() + (first[k] - off_), s), 0) << k;
    }
    // Through the resubmission: the nine failed sectors of a read.
    superbuf *sb = failed_read(first);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(ndm_get_num_errors(sb), 9u);
    EXPECT_EQ(resubmit(sb), 0);
    for (u64 o : first)
        EXPECT_EQ(memcmp(rd() + (o - off_), img.data() + (o - off_), s), 0) << o;

    // Both copies of one sector failed.
    const int id2 = fault(6);
    sb = failed_read(first);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(resubmit(sb), -EIO);
    card_->nand()->clear_fault(id2);
    for (int id : ids)
        card_->nand()->clear_fault(id);
    seg().hdr.type = 0;
}

} // namespace
} // namespace ncx_test
