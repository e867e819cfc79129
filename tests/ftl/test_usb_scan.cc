// The start-up scan of sector-granular segments on a drive of the model
// card: metadata areas written through the scheduler, read back by the
// scan, and what lands in the forward map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "btu_fseg.h"
#include "btu_usb.h"
#include "card/gen3_assembly.h"
#include "card/gen3_engine.h"
#include "card/host.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "nio.h"
#include "plat/fault.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{

constexpr u32 POOLS = 2, PER_POOL = 6;
constexpr u32 BASE_SEG = 1, BASE_EC = 9; // the segment base blocks lie in

class usb_scan : public sch_api_shared
{
  protected:
    void SetUp() override
    {
        sch_api_shared::SetUp();
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        build(0, 0);
    }
    void TearDown() override
    {
        teardown();
        if (card_) card_->nand()->clear_faults();
        usb_scan_factor = 0;
    }
    void teardown()
    {
        if (!h_) return;
        ftl_instance &f = *h_->fi;
        btu_usb_deinit_scan(&f);
        if (f.mod[FTL_MOD_TRANS]) btu_trans_deinit(&f);
        if (f.dbg) {
            ncxcommon::fmmdebug_deinit_dbuf(f.dbg);
            ncxcommon::fmmdebug_unregister(f.dbg);
        }
        ncxcommon::default_severity = severity_;
        h_.reset();
    }

    // An instance over the drive's zone: POOLS pools of PER_POOL segments of
    // two erase blocks, every segment free but BASE_SEG, which holds the
    // base blocks with erase count BASE_EC.
    void build(u32 raid, u64 features)
    {
        teardown();
        severity_ = ncxcommon::default_severity;
        ncxcommon::default_severity = 3;
        h_ = std::make_unique<hand_instance>(8, raid, 8192);
        ftl_instance &f = *h_->fi;
        ASSERT_EQ(zone_->du_wr_page, f.wb_size);
        f.zone = zone_;
        f.feature_flags = features;
        f.slice_rb_size = f.rb_size / f.slices;
        f.eb_size = zone_->du_eb;
        f.wbs_per_eb = f.eb_size / f.wb_size;
        f.ebs_per_seg = 2;
        f.wbs_per_seg = 2 * f.wbs_per_eb;
        f.blks_per_eb = f.eb_size / f.blk_size;
        f.blks_per_seg = 2 * f.blks_per_eb;
        ASSERT_EQ(f.blks_per_seg & (f.blks_per_seg - 1), 0u);
        f.seg_shift = (u32)__builtin_ctz(f.blks_per_seg);
        f.seg_size = 2 * f.eb_size;
        f.pool_count = POOLS;
        f.total_segs = POOLS * PER_POOL;
        f.pool_size = (u64)PER_POOL * f.seg_size;
        f.device_size = (u64)f.total_segs * f.seg_size;
        f.lsize = f.device_size / 2;
        h_->segs.assign(f.total_segs, segment_descriptor{});
        for (u32 s = 0; s < f.total_segs; s++) {
            h_->segs[s].hdr.seg_no = s;
            h_->segs[s].hdr.first_wb = s * f.wbs_per_seg;
            h_->segs[s].hdr.type = SEG_TYPE_FREE;
            h_->segs[s].pool = s / PER_POOL;
        }
        h_->segs[BASE_SEG].hdr.type = SEG_TYPE_PASSIVE;
        h_->segs[BASE_SEG].hdr.erase_count = BASE_EC;
        f.segs = h_->segs.data();
        snprintf(f.name, sizeof(f.name), "u0");
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("usbtest", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
        // The ring keeps the information lines the console leaves out.
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf_with_line_sz(f.dbg, 1 << 20, 256), 0);
        ASSERT_EQ(btu_trans_init(&f, nullptr), 0);
        // The writer's view of the placement, in a table of the test's own.
        table_.assign(usb_meta_table_entries(&f), 0);
        f.usb_meta_offset_table = table_.data();
        geo_ = {};
        setup_meta_lookup_table(&f, &geo_);
        f.usb_meta_offset_table = nullptr;
        rows_ = geo_.meta_len / f.rb_size;
        const u64 d = zone_->du_wr_page - (u64)zone_->ecc_enable * zone_->du_rd_page;
        ASSERT_GE(d, (u64)geo_.data_len + geo_.meta_len);
        wb_bytes_ = d;
    }
    ftl_instance &fi() { return *h_->fi; }
    u32 spw() { return fi().wb_size / fi().sec_size; }
    // Row 0 of write block k of the base segment.
    u32 base_pbn(u32 k)
    {
        return BASE_SEG * fi().blks_per_seg + k % fi().wbs_per_seg * fi().blks_per_wb;
    }
    u64 wb_of(u32 seg, u32 w) { return (u64)seg * fi().wbs_per_seg + w; }

    void make_usb(u32 seg)
    {
        fi().segs[seg].hdr.type = SEG_TYPE_USB_PASSIVE;
        for (u32 e = 0; e < 2; e++)
            ASSERT_EQ(io(NIO_ERASE, (u64)seg * fi().seg_size + (u64)e * fi().eb_size, nullptr), 0);
    }
    int io(u32 op, u64 off, const u8 *data)
    {
        iorp rp{op, 0, 1, data ? 1 : 0, 16, 0, 0};
        nio *n = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone_, &rp, &n), 0);
        if (!n) return -ENOMEM;
        n->iounits[0].offset = off;
        n->iounits[0].len = data ? wb_bytes_ : zone_->du_eb;
        if (data) {
            n->iodescs[0] = {(u64)data, wb_bytes_};
            n->iounits[0].iodesc = &n->iodescs[0];
        }
        const int rc = ndm_submit_io(n, nullptr);
        ndm_put_early_io(n);
        return rc;
    }

    // A metadata area being laid down for one write block.
    struct area {
        std::vector<u8> meta;
    };
    area blank() { return area{std::vector<u8>(geo_.meta_len, 0xFF)}; }
    // Sector `lsec` written to slot `slot` of write block `wb`.
    void put(area &a, u64 wb, u32 slot, u64 lsec, u32 seq, u32 base, u32 ec = BASE_EC,
             u64 psec = ~0ull)
    {
        usb_meta_record r{};
        if (psec == ~0ull) psec = wb * spw() + slot;
        r.lsec_lo = (u32)lsec;
        r.lsec_hi = (u16)(lsec >> 32);
        r.psec_lo = (u32)psec;
        r.psec_hi = (u16)(psec >> 32);
        r.seq = seq;
        r.base_pbn = base;
        r.ec = ec;
        r.tag = 0x5;
        usb_meta_seal(&fi(), &r);
        fi().usb_meta_offset_table = table_.data();
        usb_meta_put_record(&fi(), &geo_, a.meta.data(), slot, &r);
        fi().usb_meta_offset_table = nullptr;
    }
    void write(u64 wb, const area &a)
    {
        std::vector<u8> img(wb_bytes_, 0);
        memcpy(img.data() + geo_.data_len, a.meta.data(), geo_.meta_len);
        ASSERT_EQ(io(NIO_NOEWT_WRITE, wb * fi().wb_size, img.data()), 0) << wb;
    }
    void map_base(u64 lbn, u32 pbn) { btu_trans_write_map_pbn(&fi(), 0, lbn, pbn, 0, 0, 0); }
    // The physical sector the map holds at (lbn, p) from a sector-level
    // entry, or ~0 when the position still lies in the base block.
    u64 mapped(u64 lbn, u32 p, u32 ns = 0)
    {
        u64 psn = 0;
        u32 seq = 0, cls = 0, present = 0;
        btu_trans_read_map_sector(&fi(), ns, lbn, p, &psn, &seq, &cls, &present);
        return present ? psn : ~0ull;
    }
    u32 l4_seq(u64 lbn, u32 ns = 0)
    {
        u32 seq = 0;
        btu_trans_read_map_pbn(&fi(), ns, lbn, nullptr, &seq, nullptr, nullptr, nullptr, nullptr, 0,
                               0);
        return seq;
    }
    u32 stat(u32 k) { return fi().usb_scan_stats[k]; }
    // Lines of the instance's log ring that hold `text`.
    size_t logged(const std::string &text)
    {
        const ncxcommon::debugctrl *d = fi().dbg;
        size_t n = 0;
        for (int off = 0; off + d->rb_line <= d->rb_size; off += d->rb_line) {
            const char *p = d->rb_pages[off / FMM_RING_PAGE] + off % FMM_RING_PAGE;
            if (std::string(p, strnlen(p, d->rb_line)).find(text) != std::string::npos) n++;
        }
        return n;
    }
    int die_of(u64 off, u32 col)
    {
        const u32 du = (u32)(off / zone_->du_bytes);
        const col_desc &cd = zone_->scbs[du].cols[col];
        const ncxcard::gen3_engine_layout l = ncxcard::gen3_engine_layout_for(
            card_->layout(), card_->nand()->geometry(), card_->ports());
        if (cd.slice >= l.slices.size()) return -1;
        return (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel, cd.subchannel, 0);
    }
    // The first read of the column after this fails uncorrectable.
    void fail_next_read(u64 off, u32 col)
    {
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::read;
        nf.result = ncxcard::nand_result::uncorrectable;
        nf.die = die_of(off, col);
        nf.mode = ncxcard::nand_fault::when::once;
        ASSERT_GE(nf.die, 0);
        card_->nand()->add_fault(nf);
    }

    ncxcard::gen3_card *card_ = nullptr;
    std::unique_ptr<hand_instance> h_;
    std::vector<u32> table_;
    usb_scan_ctx geo_{};
    u32 rows_ = 0;
    u64 wb_bytes_ = 0;
    int severity_ = 0;
};

// Nothing written: every metadata unit reads erased, the map stays empty,
// the claimed flags go again and the register shows the counts.
TEST_F(usb_scan, an_erased_segment_changes_no_map)
{
    make_usb(3);
    fi().segs[3].flags = SEGD_F_USB_FILLER;
    ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
    EXPECT_EQ(stat(USB_SC_SEGS), 1u);
    EXPECT_EQ(stat(USB_SC_ERASED), fi().wbs_per_seg * rows_);
    EXPECT_EQ(stat(USB_SC_VALID), 0u);
    EXPECT_EQ(fi().segs[3].flags & (SEGD_F_USB_CLAIMED | SEGD_F_USB_FILLER), 0u);
    EXPECT_TRUE(logged("found usbseg 3"));
    EXPECT_TRUE(logged("usb scan done ret 0"));
    const std::string text = seq_text([&](seq_file *m) {
        for (u64 r = 0; r < fi().usb_n; r++)
            btu_usb_scan_show(m, &fi(), r);
    });
    EXPECT_NE(text.find("Num segments scanned\t: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Num wb skipped erased\t: " + std::to_string(fi().wbs_per_seg * rows_)),
              std::string::npos);
    EXPECT_NE(text.find("         sectors per WB : 88\n          num meta rows : 3\n"
                        "start meta offset in wb : 45056\n0 45056 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n87 "), std::string::npos);
    btu_usb_deinit_scan(&fi());
    EXPECT_EQ(fi().usb_meta_offset_table, nullptr);
}

// Two pools with a segment each: two batches of one, or one of both with
// the batch factor set. The higher sequence
// wins a sector; an equal one leaves the first; a record that no longer
// overlays the map's base block, or names another erase count or write
// block, is passed over.
TEST_F(usb_scan, records_enter_the_map_by_sequence)
{
    for (u32 factor : {0u, 1u}) {
        SCOPED_TRACE(factor);
        build(0, 0);
        usb_scan_factor = factor;
        const u32 A = 2, B = PER_POOL + 2; // pool 0 and pool 1
        make_usb(A);
        make_usb(B);
        for (u64 lbn = 10; lbn <= 15; lbn++)
            map_base(lbn, base_pbn((u32)lbn));
        const u64 wa = wb_of(A, 0), wb = wb_of(B, 1);
        area a = blank(), b = blank();
        put(a, wa, 0, 10 * 8 + 1, 5, base_pbn(10));
        put(b, wb, 0, 10 * 8 + 1, 7, base_pbn(10)); // newer
        put(a, wa, 1, 11 * 8 + 2, 6, base_pbn(11));
        put(b, wb, 1, 11 * 8 + 2, 6, base_pbn(11)); // equal
        put(a, wa, 2, 12 * 8 + 0, 9, base_pbn(12));
        put(b, wb, 2, 12 * 8 + 0, 3, base_pbn(12)); // older
        put(b, wb, 3, 10 * 8 + 3, 1, base_pbn(10)); // another position
        put(a, wa, 3, 13 * 8, 4, base_pbn(13) + 1); // not the map's base
        put(a, wa, 4, 14 * 8, 4, base_pbn(14), BASE_EC + 1);
        put(a, wa, 5, 15 * 8, 4, base_pbn(15), BASE_EC, wb * spw() + 5); // another write block
        put(a, wa, 6, 16 * 8 + 7, 2, 0, 0);                              // never mapped
        put(a, wa, 7, fi().lsize / 512 + 1, 2, 0, 0);                    // past the device
        write(wa, a);
        write(wb_of(B, 0), blank()); // a write block whose area is all unwritten
        write(wb, b);

        ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
        EXPECT_TRUE(logged("usb scan: scanning max segment " + std::to_string(factor ? POOLS : 1) +
                           " scan factor " + std::to_string(factor)));
        EXPECT_EQ(logged("found usbseg"), 2u);
        EXPECT_EQ(stat(USB_SC_SEGS), 2u);
        EXPECT_EQ(mapped(10, 1), wb * spw() + 0);
        EXPECT_EQ(l4_seq(10), 8u); // 7, raised once more by the entry at position 3
        EXPECT_EQ(mapped(10, 3), wb * spw() + 3);
        EXPECT_EQ(mapped(11, 2), wa * spw() + 1);
        EXPECT_EQ(mapped(12, 0), wa * spw() + 2);
        EXPECT_EQ(l4_seq(12), 9u);
        EXPECT_EQ(mapped(13, 0), ~0ull);
        EXPECT_EQ(mapped(14, 0), ~0ull);
        EXPECT_EQ(mapped(15, 0), ~0ull);
        EXPECT_EQ(mapped(16, 7), wa * spw() + 6);
        EXPECT_EQ(stat(USB_SC_VALID), 6u);
        EXPECT_EQ(stat(USB_SC_BASE_PBN), 3u); // B's three compared with A's
        EXPECT_EQ(stat(USB_SC_SEQ), 2u);
        EXPECT_EQ(stat(USB_SC_EC), 1u);
        EXPECT_EQ(stat(USB_SC_WB), 1u);
        EXPECT_EQ(stat(USB_SC_CRC), 0u);
        EXPECT_TRUE(logged("usb EC mismatch stored 10 current 9"));
        EXPECT_TRUE(logged("is beyond the device size"));
        EXPECT_EQ(logged("usb WB stored"), 1u);
        // Two segments of two erase blocks, three written write blocks.
        EXPECT_EQ(stat(USB_SC_ERASED), (2 * fi().wbs_per_seg - 3) * rows_);
    }
}

// The metadata columns that may fail: on eight columns one of each pair,
// and a whole pair only when its mirror pair reads.
TEST_F(usb_scan, column_trust)
{
    const struct {
        const char *name;
        u32 raid;
        std::vector<u32> cols;
        int rc;
    } cases[] = {
        {"columns 0 and 2", 0, {0, 2}, 0},
        {"columns 0 and 1", 0, {0, 1}, -EIO},
        {"columns 0 and 1, mirrored", 1, {0, 1}, 0},
        {"columns 0, 1, 4 and 5, mirrored", 1, {0, 1, 4, 5}, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.raid, 0);
        const u32 S = 4;
        make_usb(S);
        map_base(20, base_pbn(20));
        map_base(21, base_pbn(21));
        const u64 w = wb_of(S, 0);
        area a = blank();
        put(a, w, 0, 20 * 8, 3, base_pbn(20)); // columns 0, 1 (mirror 4, 5)
        put(a, w, 2, 21 * 8, 3, base_pbn(21)); // columns 2, 3
        write(w, a);
        for (u32 col : c.cols)
            fail_next_read((u64)S * fi().seg_size, col);
        const u32 ue0 = fi().err.usb_meta_rd.ue;
        ASSERT_EQ(btu_usb_init_scan(&fi()), c.rc);
        EXPECT_EQ(fi().err.usb_meta_rd.ue, ue0 + 1);
        if (c.rc) {
            EXPECT_TRUE(logged("Got a multiple UE/PE at offset"));
            EXPECT_TRUE(logged("usb scan done ret -5"));
            EXPECT_EQ(fi().usb_meta_offset_table, nullptr);
            continue;
        }
        EXPECT_EQ(mapped(20, 0), w * spw());
        EXPECT_EQ(mapped(21, 0), w * spw() + 2);
    }
}

// All columns but the last read erased and the last fails: the write block
// counts as erased.
TEST_F(usb_scan, a_unit_with_one_unerased_column_is_erased)
{
    const u32 S = 5;
    make_usb(S);
    fail_next_read((u64)S * fi().seg_size, 7);
    ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
    EXPECT_TRUE(logged(
        "Considering the block at off=" + std::to_string((u64)S * fi().seg_size + geo_.data_len) +
        " as Erased. Number of erased columns=7, ignored error status=10"));
    EXPECT_EQ(stat(USB_SC_ERASED), fi().wbs_per_seg * rows_);
}

// A filler in write block 3 ends the reading of its erase block; the next
// erase block is read again.
TEST_F(usb_scan, a_filler_stops_the_rest_of_its_erase_block)
{
    const u32 S = 3;
    make_usb(S);
    for (u64 lbn = 30; lbn < 36; lbn++)
        map_base(lbn, base_pbn((u32)lbn));
    for (u32 w = 0; w < 3; w++) {
        area a = blank();
        put(a, wb_of(S, w), 0, (30 + w) * 8, 1, base_pbn(30 + w));
        write(wb_of(S, w), a);
    }
    area fill = blank();
    wl_ctx_fill_template_usb(&fi(), fill.meta.data(), (u32)fill.meta.size());
    write(wb_of(S, 3), fill);
    area after = blank();
    put(after, wb_of(S, 4), 0, 34 * 8, 1, base_pbn(34));
    write(wb_of(S, 4), after);
    const u32 next = fi().wbs_per_eb;
    area second = blank();
    put(second, wb_of(S, next), 0, 35 * 8, 1, base_pbn(35));
    write(wb_of(S, next), second);

    const u32 fillers = fi().wlc_records_read[WLC_USB];
    ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
    EXPECT_EQ(fi().wlc_records_read[WLC_USB] - fillers, geo_.n);
    for (u32 w = 0; w < 3; w++)
        EXPECT_EQ(mapped(30 + w, 0), wb_of(S, w) * spw()) << w;
    EXPECT_EQ(mapped(34, 0), ~0ull);
    EXPECT_EQ(mapped(35, 0), wb_of(S, next) * spw());
    EXPECT_EQ(stat(USB_SC_VALID), 4u);
    // Only the second erase block's unwritten write blocks were read.
    EXPECT_EQ(stat(USB_SC_ERASED), (fi().wbs_per_eb - 1) * rows_);
    EXPECT_EQ(fi().segs[S].flags & SEGD_F_USB_FILLER, 0u);
}

// Sector records written over a block before a cut, the block written whole
// since, and the cut before its segment's header said so: at the start the
// segment is free by its header and unerased, and its count is the one the
// records name. An erase at its take would keep that count, the block could
// be mapped to the same key again, and the next start would put the old
// sectors over it. The scan marks such a segment so that its take leaves it
// to the erase thread, whose raised count reaches the flash first. Free
// segments the records do not name, or name with an older count, stay as
// they are.
TEST_F(usb_scan, a_free_segment_that_stale_records_name_is_not_erased_at_its_take)
{
    const u32 U = 2, F = 3, OLD = 4, PASSIVE = 5, UNNAMED = PER_POOL + 1;
    make_usb(U);
    auto first_of = [&](u32 seg) { return seg * fi().blks_per_seg; };
    struct {
        u32 seg, type, ec, rec_ec;
        bool named, marked;
    } cases[] = {
        {F, SEG_TYPE_FREE, 3, 3, true, true},
        {OLD, SEG_TYPE_FREE, 3, 2, true, false},
        {PASSIVE, SEG_TYPE_PASSIVE, 3, 3, true, false},
        {UNNAMED, SEG_TYPE_FREE, 3, 3, false, false},
    };
    area a = blank();
    u32 slot = 0;
    for (const auto &c : cases) {
        segment_descriptor &sd = fi().segs[c.seg];
        sd.hdr.type = c.type;
        sd.hdr.erase_count = c.ec;
        if (c.type == SEG_TYPE_FREE) sd.flags |= SEGD_F_UNERASED;
        // The key's block now lies in the base segment: written whole since.
        const u64 lbn = 50 + slot;
        map_base(lbn, base_pbn((u32)lbn));
        if (c.named) put(a, wb_of(U, 0), slot, lbn * 8 + 2, 7, first_of(c.seg) + 1, c.rec_ec);
        slot++;
    }
    write(wb_of(U, 0), a);

    ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
    EXPECT_EQ(stat(USB_SC_VALID), 0u);
    for (u32 i = 0; i < slot; i++)
        EXPECT_EQ(mapped(50 + i, 2), ~0ull) << i;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seg);
        EXPECT_EQ((fi().segs[c.seg].flags & SEGD_F_USB_STALE) != 0, c.marked);
        EXPECT_EQ(fi().segs[c.seg].hdr.erase_count, c.ec);
    }
    // Its take erases nothing and leaves it for the erase thread.
    EXPECT_EQ(btu_erase_before_use(&fi(), &fi().segs[F]), -EAGAIN);
    EXPECT_NE(fi().segs[F].flags & SEGD_F_UNERASED, 0u);
}

// Records that cannot be: a base block the map does not have with an
// erase count fails the start-up, and nothing of the scan stays.
TEST_F(usb_scan, an_erase_count_on_no_base_block_fails_the_start)
{
    const u32 S = 2;
    make_usb(S);
    area a = blank();
    put(a, wb_of(S, 0), 0, 40 * 8, 1, 0, 4);
    write(wb_of(S, 0), a);
    EXPECT_EQ(btu_usb_init_scan(&fi()), -EBADMSG);
    EXPECT_TRUE(logged("Unexpected, found valid ec=4 on unexisting basepbn"));
    EXPECT_TRUE(logged("usb buf scan failed off"));
    EXPECT_TRUE(logged("usb scan done ret -74"));
    EXPECT_EQ(fi().usb_meta_offset_table, nullptr);
}

// A read that reached nothing (no superbuffer) fails the start-up instead
// of passing over the write block's sectors.
TEST_F(usb_scan, a_read_that_reads_nothing_fails_the_start)
{
    const u32 S = 2;
    make_usb(S);
    map_base(41, base_pbn(41));
    area a = blank();
    put(a, wb_of(S, 0), 0, 41 * 8, 1, base_pbn(41));
    write(wb_of(S, 0), a);
    plat::fault_arm("ndm_get_sb");
    EXPECT_EQ(btu_usb_init_scan(&fi()), -ENOMEM);
    plat::fault_clear("ndm_get_sb");
    EXPECT_EQ(mapped(41, 0), ~0ull);
    EXPECT_EQ(fi().usb_meta_offset_table, nullptr);
    // A failed scan leaves its flags; a new instance starts without them.
    EXPECT_EQ(fi().segs[S].flags, SEGD_F_USB_CLAIMED);
    fi().segs[S].flags = 0;
    ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
    EXPECT_EQ(mapped(41, 0), wb_of(S, 0) * spw());
}

// The namespace form: one 128-byte unit per record, the namespace's own
// map.
TEST_F(usb_scan, cache_metadata_records_enter_their_namespace)
{
    build(0, FTL_FEAT_SPARSE);
    const u32 S = 4;
    make_usb(S);
    const u64 w = wb_of(S, 0);
    btu_trans_write_map_pbn(&fi(), 1, 50, base_pbn(50), 0, 0, 0);
    area a = blank();
    usb_qcmeta_record r{};
    r.ns = 1;
    r.lsec = 50 * 8 + 4;
    r.psec = w * spw() + 9;
    r.seq = 3;
    r.base_pbn = base_pbn(50);
    r.ec = BASE_EC;
    r.tag = 0x31;
    usb_qcmeta_seal(&fi(), &r);
    usb_qcmeta_record bad = r;
    bad.seq = 4; // CRC no longer matches: copy B carries the sector
    usb_qcmeta_put_unit(&bad, &r, a.meta.data() + 5 * 128);
    write(w, a);
    ASSERT_EQ(btu_usb_init_scan(&fi()), 0);
    EXPECT_EQ(mapped(50, 4, 1), w * spw() + 9);
    EXPECT_EQ(mapped(50, 4, 0), ~0ull);
    EXPECT_EQ(stat(USB_SC_VALID), 1u);
    // Every other unit of the written area holds no valid copy.
    EXPECT_EQ(stat(USB_SC_CRC), geo_.meta_len / 128 - 1);
}

} // namespace
} // namespace ncx_test
