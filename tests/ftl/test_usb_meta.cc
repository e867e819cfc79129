// Sector metadata of sector-granular write blocks on a hand-built instance:
// where each slot's copies lie, how the copies are reduced to one record,
// the cache-metadata units and the filler record.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "btu_usb.h"
#include "fmm_debug.h"
#include "fmm_log.h"
#include "ftl_geo.h"
#include "plat/log.h"
#include "tsr_crc32.h"

namespace ncx_test
{
namespace
{

// A hand-built instance with its offset table and a metadata area.
struct usb_meta_fixture : hand_instance {
    std::vector<u32> table;
    // The cache-metadata test splits qc_buf at byte 64, one half for each record of a unit.
    std::vector<u8> rec_buf = std::vector<u8>(256), qc_buf = std::vector<u8>(128);
    std::vector<u8> meta;
    usb_scan_ctx sc{};
    // Initialised before the constructor body raises the global, so the destructor can put the old
    // value back.
    int severity = ncxcommon::default_severity;

    explicit usb_meta_fixture(u32 raid) : hand_instance(8, raid)
    {
        ftl_instance &f = *fi;
        f.slice_rb_size = f.rb_size / f.slices;
        f.lsize = 1ull << 30;
        // The table must be sized and attached before setup_meta_lookup_table, which fills it
        // together with sc.n, sc.data_len and sc.meta_len. The metadata area can be sized only
        // after that call.
        table.assign(usb_meta_table_entries(&f), 0);
        f.usb_meta_offset_table = table.data();
        sc.rec_buf = rec_buf.data();
        sc.qc_buf = qc_buf.data();
        setup_meta_lookup_table(&f, &sc);
        // Erased flash reads as 0xFF, so a slot that nothing was put into looks unwritten.
        meta.assign(sc.meta_len, 0xFF);
        ncxcommon::default_severity = 7;
    }
    ~usb_meta_fixture()
    {
        ncxcommon::default_severity = severity;
        // The vector is destroyed before the hand_instance base, so the instance must not keep
        // pointing into it.
        fi->usb_meta_offset_table = nullptr;
    }

    // A record sealed under the instance's current seed. lsec and psec differ from slot to slot;
    // seq can be chosen to tell two valid records apart.
    usb_meta_record rec(u32 slot, u32 seq = 7) const
    {
        usb_meta_record r{};
        r.lsec_lo = 1000 + slot;
        r.psec_lo = 64 * 128 + slot;
        r.seq = seq;
        r.base_pbn = 77;
        r.ec = 3;
        usb_meta_seal(fi.get(), &r);
        return r;
    }
    // Offset in the metadata area of copy k (0, 1 primary; 2, 3 mirror).
    u32 copy_pos(u32 slot, u32 k) const
    {
        // A table entry addresses a 128-byte unit that is spread over a pair of columns, 64 bytes
        // in each. With 512-byte columns c2 is 1024. Slot 9 has t = 640: its pair starts at 0 and
        // the offset halves to 320, so copy 0 lies at 320 in column 0 and copy 1 at 320 + 512 =
        // 832 in column 1. Mirror entries follow the sc.n primary ones in the table.
        const u32 t = table[k < 2 ? slot : sc.n + slot] - sc.data_len, c2 = 2 * fi->slice_rb_size;
        return t - t % c2 + (t % c2) / 2 + (k & 1) * fi->slice_rb_size;
    }
    // The columns repeat with each read block, so the position is first reduced to one read block.
    u32 col(u32 pos) const { return (pos % fi->rb_size) / fi->slice_rb_size; }
    // One flipped bit is enough to fail a CRC. A second call on the same copy flips it back.
    void corrupt(u32 slot, u32 k) { meta[copy_pos(slot, k) + 9] ^= 0x10; }
    // err and skip are bit masks over columns, bit 2 standing for column 2. The write block number
    // 5 is arbitrary and turns up again in the expected log lines.
    int get(u32 slot, usb_meta_record *out, u16 err = 0, u32 skip = 0)
    {
        return get_good_metabuf(fi.get(), &sc, slot, meta.data(), 5, err, out, skip);
    }
};

TEST(usb_meta, geometry_of_the_area)
{
    // 64 KiB write block, 8 KiB header, read block 4 KiB: 88 slots of
    // 512 + 128 bytes; mirrored the data area holds both halves.
    const struct {
        // 88 slots of 128 bytes need 11264 bytes, rounded up to three read blocks, 12288. Data and
        // metadata then come to 45056 + 12288 = 57344, exactly the write block less its header.
        // Mirrored, the same 88 places hold 44 sectors twice.
        u32 raid, n, data_len, meta_len;
    } cases[] = {{0, 88, 88 * 512, 12288}, {1, 44, 88 * 512, 12288}};
    for (const auto &c : cases) {
        usb_meta_fixture h(c.raid);
        EXPECT_EQ(h.sc.n, c.n);
        EXPECT_EQ(h.sc.data_len, c.data_len);
        EXPECT_EQ(h.sc.meta_len, c.meta_len);
        EXPECT_EQ(h.table[0], c.data_len);
        // Slot 9: second read-block position, second 128-byte row.
        EXPECT_EQ(h.table[9], c.data_len + 512 + 128);
    }
}

// Every copy of every slot lies whole in the area, in the column pair of
// its slot's position (mirror: the pair half a read block on), and no two
// copies share a byte.
TEST(usb_meta, copies_are_disjoint_and_in_their_column_pair)
{
    for (u32 raid : {0u, 1u}) {
        usb_meta_fixture h(raid);
        const u32 spr = h.fi->rb_size / h.fi->sec_size;
        // Start offsets are enough to prove that no bytes are shared: each is a multiple of 64 and
        // each copy is 64 bytes long.
        std::set<u32> seen;
        for (u32 i = 0; i < h.sc.n; i++)
            for (u32 k = 0; k < (raid ? 4u : 2u); k++) {
                const u32 p = h.copy_pos(i, k);
                ASSERT_LE(p + 64, h.sc.meta_len) << i << " " << k;
                ASSERT_EQ(p % 64, 0u);
                ASSERT_TRUE(seen.insert(p).second) << "slot " << i << " copy " << k;
                // With 8 positions per read block, slot 10 has position 2 and its mirror position
                // 6, hence columns 2, 3 and 6, 7. Clearing the low bit gives the pair's even
                // column, which positions 2 and 3 share.
                const u32 s = k < 2 ? i % spr : (i % spr + spr / 2) % spr;
                EXPECT_EQ(h.col(p), (s & ~1u) + (k & 1)) << "slot " << i << " copy " << k;
            }
    }
}

TEST(usb_meta, copy_selection)
{
    plat::log_capture all;
    // The names count copies from 1, while bad and from count them from 0: "copy 2 bad" is bad =
    // {1}.
    struct step {
        const char *name;
        std::vector<u32> bad; // copies whose CRC fails
        u16 err;
        u32 skip;
        int rc;
        int from; // copy whose bytes come back
        // One line is expected when a single copy fails its CRC. Two failing copies give none of
        // these lines, and neither does a bad copy whose column is skipped.
        size_t crc_lines;
    };
    // Slot 10: position 2, columns 2 and 3.
    const step steps[] = {
        {"both good", {}, 0, 0, 0, 0, 0},
        {"copy 2 bad", {1}, 0, 0, 0, 0, 1},
        {"copy 1 bad", {0}, 0, 0, 0, 1, 1},
        {"both bad", {0, 1}, 0, 0, -EINVAL, -1, 0},
        {"copy 1 skipped", {0}, 0, 1u << 2, 0, 1, 0},
        {"copy 2 skipped", {}, 0, 1u << 3, 0, 0, 0},
        {"error on copy 1's column", {}, 1u << 2, 0, 0, 1, 0},
        {"error on copy 2's column", {}, 1u << 3, 0, 0, 0, 0},
        {"errors on both", {}, 0xC, 0, -EINVAL, -1, 0},
        {"errors elsewhere", {}, 0x33, 0, 0, 0, 0},
        {"copy 2 bad, copy 1 in an error column", {1}, 1u << 2, 0, -EINVAL, -1, 1},
    };
    // For slot 10, bits 2 and 3 are its own columns: 0xC hits both copies, while 0x33 sets bits 0,
    // 1, 4 and 5 and must change nothing. A copy in an error column is not used even if its bytes
    // are intact, so the last step finds no record.
    for (const step &s : steps) {
        usb_meta_fixture h(0);
        const u32 slot = 10;
        usb_meta_record r = h.rec(slot);
        usb_meta_put_record(h.fi.get(), &h.sc, h.meta.data(), slot, &r);
        for (u32 k : s.bad)
            h.corrupt(slot, k);
        // Started after the area is prepared, so that the count covers the lookup alone.
        plat::log_capture log;
        usb_meta_record out{};
        EXPECT_EQ(h.get(slot, &out, s.err, s.skip), s.rc) << s.name;
        if (s.from >= 0) {
            EXPECT_EQ(memcmp(&out, h.meta.data() + h.copy_pos(slot, (u32)s.from), 64), 0) << s.name;
            EXPECT_EQ(out.seq, 7u) << s.name;
        }
        EXPECT_EQ(log.count("CRC1 wb 5 crc"), s.crc_lines) << s.name;
    }
    // The line names the failing copy's CRC and the record's fields.
    usb_meta_fixture h(0);
    usb_meta_record r = h.rec(3);
    usb_meta_put_record(h.fi.get(), &h.sc, h.meta.data(), 3, &r);
    h.corrupt(3, 1);
    plat::log_capture log;
    usb_meta_record out{};
    ASSERT_EQ(h.get(3, &out), 0);
    // Read back after the corruption, because the log line shows the fields as they stand in the
    // damaged copy.
    usb_meta_record bad;
    memcpy(&bad, h.meta.data() + h.copy_pos(3, 1), 64);
    char want[128];
    // The CRC over a whole sealed record, its stored CRC included, comes out as 0. That is the
    // first value, for the good copy; the second is the nonzero result for the damaged one.
    snprintf(want, sizeof(want), "CRC1 wb 5 crc 0 %x lsec %x psec %x sq %u pbn 77 ec 3 0 0 0",
             ncxv3::tsr_crc32_le(h.fi->seed, &bad, 64), bad.lsec_lo, bad.psec_lo, bad.seq);
    EXPECT_TRUE(log.contains(want)) << want;
}

TEST(usb_meta, an_empty_or_foreign_slot_gives_no_record)
{
    usb_meta_fixture h(0);
    usb_meta_record out{};
    EXPECT_EQ(h.get(0, &out), -EINVAL); // erased
    std::fill(h.meta.begin(), h.meta.end(), 0);
    EXPECT_EQ(h.get(0, &out), -EINVAL); // zeros fail a nonzero seed
    h.fi->seed = 0x99;
    usb_meta_record r = h.rec(0);
    // The record keeps the CRC made under 0x99, as putting it into the area does not seal it
    // again.
    h.fi->seed = 0x1234;
    usb_meta_put_record(h.fi.get(), &h.sc, h.meta.data(), 0, &r);
    EXPECT_EQ(h.get(0, &out), -EINVAL); // another format's seed
    // Slots run from 0 to n - 1, so n itself must be refused.
    EXPECT_EQ(h.get(h.sc.n, &out), -EINVAL);
}

// Either pair can stand alone. When both are valid but differ there is no record, even though one
// has the higher sequence: the lookup does not choose by seq.
TEST(usb_meta, mirrored_copies)
{
    struct step {
        const char *name;
        std::vector<u32> bad;
        bool differ; // the mirror holds another valid record
        u16 err;
        int rc;
    };
    // 0x0C takes out both primary columns and 0xC0 both mirror columns, which leaves one pair and
    // so no conflict.
    const step steps[] = {
        {"all four agree", {}, false, 0, 0},
        {"primary lost, mirror stands", {0, 1}, false, 0, 0},
        {"mirror lost, primary stands", {2, 3}, false, 0, 0},
        {"all lost", {0, 1, 2, 3}, false, 0, -EINVAL},
        {"valid copies that differ", {}, true, 0, -EINVAL},
        {"differing mirror, primary in error columns", {}, true, 0x0C, 0},
        {"differing mirror in error columns", {}, true, 0xC0, 0},
    };
    for (const step &s : steps) {
        usb_meta_fixture h(1);
        const u32 slot = 10; // primary columns 2, 3; mirror 6, 7
        usb_meta_record r = h.rec(slot);
        usb_meta_put_record(h.fi.get(), &h.sc, h.meta.data(), slot, &r);
        if (s.differ) {
            // Sealed with its own seq and written to both mirror copies, so the mirror pair agrees
            // with itself and differs only from the primary.
            usb_meta_record m = h.rec(slot, 8);
            memcpy(h.meta.data() + h.copy_pos(slot, 2), &m, 64);
            memcpy(h.meta.data() + h.copy_pos(slot, 3), &m, 64);
        }
        for (u32 k : s.bad)
            h.corrupt(slot, k);
        usb_meta_record out{};
        EXPECT_EQ(h.get(slot, &out, s.err), s.rc) << s.name;
        if (s.rc == 0) {
            // Sequence 8 can come back only from the mirror, which is used here when the primary's
            // columns are in error.
            EXPECT_EQ(out.seq, s.differ && s.err == 0x0C ? 8u : 7u) << s.name;
        }
    }
}

TEST(usb_meta, cache_metadata_units)
{
    usb_meta_fixture h(0);
    usb_qcmeta_record a{}, b{};
    a.ns = 2;
    a.lsec = 0x1'0000'0005ull;
    a.psec = 99;
    a.seq = 4;
    a.tag = 0x31;
    usb_qcmeta_seal(h.fi.get(), &a);
    // The assignment also copies A's CRC, which no longer fits once seq changes, so B is sealed
    // again.
    b = a;
    b.seq = 5;
    usb_qcmeta_seal(h.fi.get(), &b);
    u8 unit[128];
    u8 *ba = h.qc_buf.data(), *bb = ba + 64;

    usb_qcmeta_put_unit(&a, &b, unit);
    usb_qcmeta_record *got = sparse_get_valid_metabuf(h.fi.get(), 0, &h.sc, unit, ba, bb);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got, &a, 64), 0);

    // This damage stays in the unit, so the later one in B leaves no valid copy.
    unit[3] ^= 1; // in A's first piece
    got = sparse_get_valid_metabuf(h.fi.get(), 0, &h.sc, unit, ba, bb);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->seq, 5u);
    EXPECT_EQ(h.fi->usb_scan_stats[USB_SC_CRC], 0u);

    // The two records alternate in 16-byte pieces, A first: B's second piece starts at 32 + 16 =
    // 48.
    unit[32 + 16 + 1] ^= 1; // in B's second piece
    EXPECT_EQ(sparse_get_valid_metabuf(h.fi.get(), 0, &h.sc, unit, ba, bb), nullptr);
    // The count goes up once for the unit, not once per copy, and a unit with one good copy does
    // not count.
    EXPECT_EQ(h.fi->usb_scan_stats[USB_SC_CRC], 1u);
}

TEST(usb_meta, filler_records)
{
    usb_meta_fixture h(0);
    ftl_instance &f = *h.fi;
    // The 0xAB prefill would show up any part the template leaves unwritten.
    std::vector<u8> buf(2 * f.rb_size, 0xAB);
    wl_ctx_fill_template_usb(&f, buf.data(), (u32)buf.size());
    // Every 64 bytes of the first rb / (slices / 2) bytes, then repeated.
    const u32 e = f.rb_size / (f.slices / 2);
    for (u32 o = 0; o < buf.size(); o += 64) {
        const u8 *p = buf.data() + o;
        SCOPED_TRACE(o);
        EXPECT_EQ(memcmp(p, buf.data() + o % e, 64), 0);
        EXPECT_EQ(ncxv3::tsr_crc32_le(f.seed, p, 64), 0u);
    }
    usb_meta_record r;
    memcpy(&r, buf.data(), 64);
    // 2^30 bytes are 2097152 sectors; twice that, 4194304, lies past the end of the device, so it
    // cannot be a real sector's address.
    EXPECT_EQ(r.lsec_lo, (u32)((f.lsize >> 9) * 2));
    EXPECT_EQ(r.psec_lo, 0xFFFFFFFFu);
    EXPECT_EQ(r.tag, 0xF0F0u);
    // The OR is zero only if each of these fields is zero.
    EXPECT_EQ(r.seq | r.base_pbn | r.ec | r.lsec_hi | r.psec_hi | r.rsvd26, 0u);

    EXPECT_EQ(is_wl_template_record_usb(&f, buf.data()), 1);
    EXPECT_EQ(f.wlc_records_read[WLC_USB], 1u);
    usb_meta_record real = h.rec(0);
    EXPECT_EQ(is_wl_template_record_usb(&f, &real), 0);
    r.tag = 0xF0F1;
    EXPECT_EQ(is_wl_template_record_usb(&f, &r), 0);
    EXPECT_EQ(f.wlc_records_read[WLC_USB], 1u);

    // A filler laid down for a slot passes the copy checks.
    usb_meta_record fill;
    usb_filler_record(&f, &fill);
    usb_meta_put_record(&f, &h.sc, h.meta.data(), 4, &fill);
    usb_meta_record out{};
    ASSERT_EQ(h.get(4, &out), 0);
    EXPECT_EQ(is_wl_template_record_usb(&f, &out), 1);
}

// An instance without a zone has nothing to read: it comes up only without
// sector-granular segments. The register shows each slot's record and
// mirror offsets.
TEST(usb_meta, scan_without_a_zone)
{
    usb_meta_fixture h(1);
    ftl_instance &f = *h.fi;
    // The scan has to build its own table; the fixture's stays in h.table as the reference for the
    // offsets shown.
    f.usb_meta_offset_table = nullptr;
    f.seg_size = 2 * f.eb_size;
    f.pool_count = 1;
    f.pool_size = (u64)f.total_segs * f.seg_size;
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("usbmeta", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"),
              0);
    ASSERT_EQ(btu_usb_init_scan(&f), 0);
    ASSERT_NE(f.usb_meta_offset_table, nullptr);
    EXPECT_EQ(f.usb_scan_stats[USB_SC_SEGS], 0u);
    const std::string text = seq_text([&](seq_file *m) {
        for (u64 r = 0; r < f.usb_n; r++)
            btu_usb_scan_show(m, &f, r);
    });
    char row[64];
    // The leading newline ties the match to the start of a row, so slots such as 15 or 25 cannot
    // satisfy it. Entry 44 + 5 is the mirror offset of slot 5.
    snprintf(row, sizeof(row), "\n5 %u %u\n", h.table[5], h.table[44 + 5]);
    EXPECT_NE(text.find("         sectors per WB : 44\n"), std::string::npos) << text;
    EXPECT_NE(text.find(row), std::string::npos) << text;
    btu_usb_deinit_scan(&f);
    EXPECT_EQ(f.usb_meta_offset_table, nullptr);

    // With one such segment present the missing zone becomes an error, and the failed start leaves
    // no table behind.
    h.segs[2].hdr.type = SEG_TYPE_USB_PASSIVE;
    EXPECT_EQ(btu_usb_init_scan(&f), -ENODEV);
    EXPECT_EQ(f.usb_meta_offset_table, nullptr);
    ncxcommon::fmmdebug_unregister(f.dbg);
}

} // namespace
} // namespace ncx_test
