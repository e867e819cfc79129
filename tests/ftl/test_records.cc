// Segment-header records, erase-block headers and end markers: layout on
// flash, CRCs, the check of a record read back, the filler records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ftl_geo.h"
#include "tsr_crc32.h"

namespace ncx_test
{
namespace
{
// Callers alter single fields of this record, so it has to pass the check as built. `first_wb` is
// derived from `seg` because the check refuses a pair that disagrees. Anyone who changes a field
// must seal again, or only the CRC is tested.
segment_header_record good_record(ftl_instance &f, u32 seg)
{
    segment_header_record r{};
    r.seg_no = seg;
    r.first_wb = seg * f.wbs_per_seg;
    r.type = SEG_TYPE_PASSIVE;
    r.seq = 7;
    // The top four bits of the word count the bad columns and the low twelve are their mask:
    // 0x1008 is a count of 1 with bit 3 set. The check wants both halves to agree.
    r.eb_cols[1] = 0x1000 | 0x008; // one bad column in erase block 1
    segh_seal(&r);
    return r;
}
} // namespace

TEST(ftl_records, header_record_crc_is_seeded_and_checked)
{
    hand_instance h;
    segment_header_record r = good_record(*h.fi, 2);
    // The CRC is seeded and runs over the first 60 of the record's 64 bytes, so it does not cover
    // itself.
    EXPECT_EQ(r.crc, tsr_crc32_le(0x4C544651u, &r, 60));
    const u8 *b = reinterpret_cast<const u8 *>(&r);
    EXPECT_EQ(b[8], 0x00); // type at 8, little-endian 0x10000
    EXPECT_EQ(b[10], 0x01);
    EXPECT_EQ(b[34], 0x08); // eb_cols[1] at 34
    EXPECT_EQ(b[35], 0x10);
    EXPECT_EQ(btu_segh_check_record(h.fi.get(), &r), 0);
    // 7 becomes 6 without a new seal: one changed bit is enough for the stored CRC to disagree.
    r.seq ^= 1;
    EXPECT_FALSE(segh_crc_ok(&r));
    EXPECT_EQ(btu_segh_check_record(h.fi.get(), &r), -EBADMSG);
}

// Whatever a record read from flash holds, it is refused with -74, never
// taken in or stopping the host.
TEST(ftl_records, damaged_records_are_refused)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    struct bad {
        const char *what;
        // Captureless lambdas convert to this plain function pointer, so each row can hold its own
        // damage.
        void (*spoil)(segment_header_record &);
    } cases[] = {
        {"unknown type", [](segment_header_record &r) { r.type = 0x3; }},
        {"zombie-like unknown", [](segment_header_record &r) { r.type = 0x10001; }},
        {"first wb", [](segment_header_record &r) { r.first_wb += 1; }},
        {"segment beyond the zone", [](segment_header_record &r) { r.seg_no = 99; r.first_wb = 99 * 8; }},
        {"count without mask", [](segment_header_record &r) { r.eb_cols[0] = 0x1000; }},
        {"mask without count", [](segment_header_record &r) { r.eb_cols[0] = 0x0003; }},
        {"count 2 mask 1", [](segment_header_record &r) { r.eb_cols[1] = 0x2001; }},
        {"column the zone lacks", [](segment_header_record &r) { r.eb_cols[0] = 0x1100; }},
        {"word past the segment", [](segment_header_record &r) { r.eb_cols[5] = 0x1001; }},
        {"retired rows of a segment in use", [](segment_header_record &r) { r.eb_cols[0] = 0xCFFF; }},
    };
    for (const auto &c : cases) {
        segment_header_record r = good_record(f, 1);
        c.spoil(r);
        // Sealing again gives the damaged record a valid CRC, so a refusal can only come from the
        // checks of the fields.
        segh_seal(&r);
        EXPECT_EQ(btu_segh_check_record(&f, &r), -EBADMSG) << c.what;
    }
    segment_header_record r = good_record(f, 1);
    // The upper bound that still passes: a count of 8 with eight mask bits. The table's 0x1100
    // fails because bit 8 names a ninth column.
    r.eb_cols[0] = 0x8000 | 0x00FF; // every column of the zone
    segh_seal(&r);
    EXPECT_EQ(btu_segh_check_record(&f, &r), 0);
    // A retired segment records twelve bad columns in every row.
    r = good_record(f, 1);
    // The type decides here: 0xCFFF, a count of 12 with twelve mask bits, was refused above in a
    // passive record and is accepted in a bad one.
    r.type = SEG_TYPE_BAD;
    for (u32 e = 0; e < f.ebs_per_seg; e++)
        r.eb_cols[e] = 0xCFFF;
    segh_seal(&r);
    EXPECT_EQ(btu_segh_check_record(&f, &r), 0);
}

// A log segment's header carries its log sequence in bytes 32-47, which
// other segments give to their bad columns: its record is taken whatever the
// sequence, and so is a dirty or free one's (the loader clears its words); a
// passive data segment with the same words is refused.
TEST(ftl_records, log_segment_sequence_is_not_read_as_bad_columns)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    for (const u32 type :
         {0x8u, SEG_TYPE_MTLOG_ACTIVE, SEG_TYPE_MTLOG_PASSIVE, SEG_TYPE_DIRTY, SEG_TYPE_FREE,
          SEG_TYPE_PASSIVE}) {
        segment_header_record r = good_record(f, 1);
        r.type = type;
        // Stored little-endian, this fills `eb_cols[0]` to `eb_cols[3]` with 0x0007, 0, 0x0005 and
        // 0. Read as bad columns, 0x0007 is a mask of three with a count of zero, which is why the
        // passive record fails.
        const u64 seq = 0x0000000500000007ull;
        memcpy(r.eb_cols, &seq, sizeof(seq));
        const u32 prev = 0xFFFFFFFFu;
        memcpy(&r.eb_cols[6], &prev, sizeof(prev));
        segh_seal(&r);
        EXPECT_EQ(btu_segh_check_record(&f, &r), type == SEG_TYPE_PASSIVE ? -EBADMSG : 0) << type;
    }
}

TEST(ftl_records, erase_block_header_and_end_marker)
{
    // Both structures follow one pattern: fill the fields, seal, then check raw bytes, so that a
    // moved field is noticed even when writer and reader still agree with each other.
    erase_block_header e{};
    e.signature = EBH_SIGNATURE;
    e.index = 3;
    e.sequence = 0x1122334455ull;
    ebh_seal(&e);
    const u8 *b = reinterpret_cast<const u8 *>(&e);
    EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{0x45, 0x42, 0x48, 0x00}));
    EXPECT_EQ(b[16], 0x55);
    EXPECT_EQ(e.crc, tsr_crc32_le(0x00454842u, &e, 60));
    EXPECT_TRUE(ebh_ok(&e));
    // The padding lies under the CRC too, so a stray byte there invalidates the header.
    e.pad[3] = 1;
    EXPECT_FALSE(ebh_ok(&e));

    hand_instance h;
    ftl_instance &f = *h.fi;
    segh_end_marker_init(&f);
    // Starting from 1 proves that the zeros below were stored by the read and were not there
    // before.
    u64 s = 1, t = 1;
    meta_read_end_marker(&f, &s, &t);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(t, 0u);
    meta_write_end_marker(&f, 10, 20);
    rmap_write_end_marker(&f, 30, 40);
    // The two writers fill separate pairs, rmap from byte 12 and meta from byte 28, under one CRC.
    // The seal therefore comes after both; a later write would need another.
    sem_seal(&f.end_marker);
    const u8 *m = reinterpret_cast<const u8 *>(&f.end_marker);
    EXPECT_EQ(std::vector<u8>(m, m + 4), (std::vector<u8>{0x53, 0x45, 0x4D, 0x00}));
    EXPECT_EQ(m[12], 30);
    EXPECT_EQ(m[28], 10);
    EXPECT_EQ(f.end_marker.crc, tsr_crc32_le(0x00534D45u, m, 60));
    EXPECT_TRUE(sem_ok(&f.end_marker));
    rmap_read_end_marker(&f, &s, &t);
    EXPECT_EQ(s, 30u);
    EXPECT_EQ(t, 40u);
    // Sealed again, the marker has a matching CRC but a foreign signature, so `sem_ok` must look
    // at the signature as well.
    f.end_marker.signature = EBH_SIGNATURE;
    sem_seal(&f.end_marker);
    EXPECT_FALSE(sem_ok(&f.end_marker));
}

TEST(ftl_records, segment_types)
{
    EXPECT_STREQ(seg_type_counter(SEG_TYPE_FREE), "fseg");
    EXPECT_STREQ(seg_type_counter(SEG_TYPE_USB_PASSIVE), "usbpseg");
    EXPECT_STREQ(seg_type_counter(SEG_TYPE_RESERVED), "rseg");
    // Being known and having a counter are separate matters: a zombie segment is a known type
    // without a counter name, so users of the name must expect null.
    EXPECT_EQ(seg_type_counter(SEG_TYPE_ZOMBIE), nullptr);
    EXPECT_TRUE(seg_type_known(SEG_TYPE_ZOMBIE));
    EXPECT_FALSE(seg_type_known(0x3));
    // A segment allocated for the metadata log is stored before it is written.
    EXPECT_TRUE(seg_type_known(SEG_TYPE_MTLOG_ALLOC));
    EXPECT_STREQ(seg_type_counter(SEG_TYPE_MTLOG_ALLOC), "mtsega");
}

// The filler differs from a real record in seg_no, seq and generation; each
// alone makes a real record.
TEST(ftl_records, segh_filler_is_whole_records_and_recognised)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    // The 0xAA background exposes any byte the filler leaves unwritten.
    std::vector<u8> buf(f.wb_size, 0xAA);
    wl_ctx_fill_template_segh(&f, buf.data(), (u32)buf.size());
    segment_header_record t;
    segh_template_record(&f, &t);
    EXPECT_EQ(t.seg_no, 6u);
    const u32 e = f.rb_size / (f.slices / 2);
    for (u32 o = 0; o < buf.size(); o += 64) {
        ASSERT_EQ(memcmp(buf.data() + o, &t, 64), 0) << o;
        ASSERT_TRUE(segh_crc_ok(reinterpret_cast<segment_header_record *>(buf.data() + o)));
    }
    // A multiple of 64 means that whole records fit this portion of a read block and none
    // straddles its end.
    EXPECT_EQ(e % 64, 0u);
    EXPECT_TRUE(is_wl_template_record_segh(&f, &t));
    for (int k = 0; k < 3; k++) {
        segment_header_record r = t;
        if (k == 0) r.seg_no++;
        if (k == 1) r.seq = 5;
        if (k == 2) r.generation++;
        EXPECT_FALSE(is_wl_template_record_segh(&f, &r)) << k;
    }
    // Recognising a filler also counts it. The one match above raised the counter, and the three
    // altered records left it alone.
    EXPECT_EQ(f.wlc_records_read[WLC_SEGH], 1u);
}

TEST(ftl_records, data_and_gc_fillers)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    std::vector<u8> buf(2 * f.rb_size, 0xAA);
    struct {
        void (*fill)(ftl_instance *, void *, u32);
        u8 last;
    } kinds[] = {{wl_ctx_fill_template_data, 0x00}, {wl_ctx_fill_template_gc, 0x6C}};
    // The second fill runs over the first one's output, so it must replace every word, including
    // the last byte in which the two patterns differ.
    for (const auto &k : kinds) {
        k.fill(&f, buf.data(), (u32)buf.size());
        for (size_t o = 0; o < buf.size(); o += 4) {
            const u8 want[4] = {0x4E, 0xAC, 0xEC, k.last};
            ASSERT_EQ(memcmp(buf.data() + o, want, 4), 0) << o;
        }
    }
}

TEST(ftl_records, copy_geometry_by_slices)
{
    struct {
        u32 slices, copies, map_copies;
    } cases[] = {{16, 4, 2}, {8, 4, 2}, {4, 2, 2}, {2, 1, 1}};
    for (const auto &c : cases) {
        // Everything else stays zero, so the results can depend only on the slice count and the
        // two sizes set here.
        ftl_instance f{};
        f.slices = c.slices;
        f.wb_size = 8192 * c.slices;
        f.wb_hdr_size = 2 * 512 * c.slices;
        ftl_copy_geometry(&f);
        EXPECT_EQ(f.copy_count, c.copies) << c.slices;
        EXPECT_EQ(f.map_copies, c.map_copies) << c.slices;
        // With 16 slices, 131072 bytes less a 16384-byte header leave 114688. Four copies get
        // 28672 bytes each, which is 448 records of 64 bytes.
        EXPECT_EQ(f.copy_size, (f.wb_size - f.wb_hdr_size) / c.copies) << c.slices;
        EXPECT_EQ(f.copy_records, (f.wb_size - f.wb_hdr_size) / c.copies / 64) << c.slices;
        EXPECT_EQ(f.meta_copies, 1u);
    }
}

} // namespace ncx_test

namespace ncx_test
{
// From the superblock region's first segment to the area's last, plus one.
TEST(ftl_records, segment_header_reserve)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    f.seg_size = 1u << 20;
    struct {
        u64 sb_first, end1;
        u32 want;
    } cases[] = {
        {0, 3 * (1ull << 20), 4},
        {0, 3 * (1ull << 20) + 65536, 5},
        {(1ull << 20) + 4096, 2 * (1ull << 20) + 1, 3},
    };
    // The start is rounded down and the end up to whole segments. In the last case the start lies
    // in segment 1 and the end one byte into segment 2, so two segments plus one give 3. An end
    // exactly on a boundary adds no segment.
    for (const auto &c : cases) {
        f.sb_first = c.sb_first;
        f.segh_end[1] = c.end1;
        EXPECT_EQ(btu_segh_reserved_sz(&f), c.want) << c.sb_first << " " << c.end1;
    }
}
} // namespace ncx_test

#include "plat/log.h"

namespace ncx_test
{
TEST(ftl_records, read_only_is_told_once)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    snprintf(f.name, sizeof(f.name), "a0");
    // The capture has to exist before the first call that may log. The second call leaves the
    // state as it is and its reason is dropped, so the log keeps the original cause.
    plat::log_capture log;
    EXPECT_FALSE(btu_is_readonly(&f));
    btu_set_readonly(&f, "first reason");
    btu_set_readonly(&f, "second reason");
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_EQ(log.count("Partition ncxa0 is in READ-ONLY state"), 1u);
    EXPECT_TRUE(log.contains("first reason"));
    EXPECT_FALSE(log.contains("second reason"));
}
} // namespace ncx_test
