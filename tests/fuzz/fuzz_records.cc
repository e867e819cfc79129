// Records read back from NOR and flash, fed to the checks and readers that
// take them: the serial-information (OTP) and OEM records, the FTL's
// superblock and segment headers, metadata-log records, the software data
// fields of the format record (the reverse map's log is fuzz_rmap's). A
// damaged card must get a refusal, never memory outside the record or a
// record called good that is not.
//
// Input: [kind][flags][record bytes...]; the record is copied into a buffer
// of exactly its size (zero-filled past the input). With flags bit 0 the
// harness writes the record's right CRCs first, so the checks behind them
// are reached too; the other bits pick a kind's variant (see each kind).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btu_seg.h"
#include "btu_super.h"
#include "hand_instance.h"
#include "btu_mtseg.h"
#include "fuzz_host.h"
#include "ncxcommon.h"
#include "oem_info.h"
#include "plat/clock.h"
#include "plat/module.h"
#include "qftl_btu.h"
#include "sdf.h"
#include "tsr_crc32.h"
#include "tsr_otp.h"

using namespace ncxv3;

namespace
{
[[noreturn]] void fail(const char *what) { fuzz_host::fail("fuzz_records", what); }

// An instance with the default card's geometry, built by hand: the checks
// read only its sizes.
struct instance : ncx_test::hand_instance {
    instance() { fi->device_size = (u64)fi->total_segs * fi->ebs_per_seg * fi->eb_size; }
};
instance *inst;

void otp(u8 *rec, bool seal)
{
    auto *r = (otp_record *)rec;
    const size_t off = otp_crc_offset(r->version);
    if (seal && off) {
        memset(rec + off, 0, 4);
        const u32 crc = tsr_crc32_le(OTP_CRC_SEED, rec, otp_record_len(r->version));
        memcpy(rec + off, &crc, 4);
    }
    const int rc = check_otp_crc(nullptr, 0, rec);
    if (seal && off && rc) fail("a sealed OTP record refused");
    if (rc) return;
    // What bring-up takes from a record that passed.
    char serial[64];
    get_serial_number(rec, serial, sizeof(serial));
    if (!memchr(serial, 0, sizeof(serial))) fail("serial not terminated");
    (void)get_temp_calib(rec);
    otp_mfg_info mi;
    (void)otp_get_mfg_info(&mi, rec);
    dump_otp_info(nullptr, 0, rec);
}

void oem(const u8 *rec)
{
    oem_info o;
    (void)oem_conv_nor_to_oem(&o, rec);
}

void superblock(u8 *rec, bool seal)
{
    auto *sb = (ftl_superblock *)rec;
    if (seal) ftl_sb_seal(sb);
    const int rc = btu_super_check_copy(inst->fi.get(), sb);
    if (rc == 0 && (sb->magic != FTL_SB_MAGIC || sb->eb_size != inst->fi->eb_size ||
                    sb->device_size != inst->fi->device_size))
        fail("a superblock of another card called good");
}

void segment_header(u8 *rec, bool seal)
{
    auto *r = (segment_header_record *)rec;
    if (seal) segh_seal(r);
    const int rc = btu_segh_check_record(inst->fi.get(), r);
    if (rc == 0 && (r->seg_no >= inst->fi->total_segs ||
                    (u64)r->seg_no * inst->fi->wbs_per_seg != r->first_wb))
        fail("a segment header outside the zone called good");
}

// A metadata-log record of each layout (flags bits 1-2: the sparse map's
// 64-byte records, attributes kept), exactly its size.
void mtlog(u8 *rec, u8 flags)
{
    ftl_instance &f = *inst->fi;
    f.feature_flags = (flags & 2 ? FTL_FEAT_SPARSE : 0) | (flags & 4 ? FTL_FEAT_DATTR1 : 0);
    const u32 sz = mtlog_rec_size(&f);
    std::unique_ptr<u8[]> r(new u8[sz]);
    memcpy(r.get(), rec, sz);
    if (flags & 1) {
        const u32 crc = tsr_crc32_le(f.seed, r.get() + 4, sz - 4);
        memcpy(r.get(), &crc, 4);
    }
    map_update_entry out[4];
    u64 seq = 0;
    u32 n = ~0u;
    const int rc = mtlog_record_decode(&f, r.get(), &seq, out, &n);
    f.feature_flags = 0;
    if (rc == 0 && n > 3) fail("a metadata-log record with more entries than it holds decoded");
}

// The software data fields of the format record's scheduler part (its
// shortest length; the record bytes fill the fields' area). With the CRCs
// sealed every field found reads; a field written reads back.
sdf_state *sdf;
void sdf_fields(u8 *rec, u8 flags)
{
    u8 *area = sdf->area_start;
    const size_t len = sdf->area_end - area;
    memcpy(area, rec, len);
    if (flags & 1) {
        for (size_t at = 0; at + SDF_RECORD_SIZE <= len; at += SDF_RECORD_SIZE) {
            auto *r = (sdf_record *)(area + at);
            u32 c = tsr_crc32_le(SDF_HDR_CRC_SEED, r, 16);
            memcpy(&r->hdr_crc, &c, 4);
            c = tsr_crc32_le(SDF_REC_CRC_SEED, r, 60);
            memcpy(&r->rec_crc, &c, 4);
        }
    }
    u8 v[SDF_VALUE_SIZE + 8];
    for (int id = 0; id < SDF_NAMED_IDS + 2; id++) {
        const int rc = read_sdf(sdf, id, v);
        if (rc != 2 && rc != -1 && rc != -2) fail("a field read gave no known answer");
        if ((flags & 1) && rc == -2) fail("a sealed field refused");
    }
    u16 id;
    memcpy(&id, rec + len, 2);
    u8 in[SDF_VALUE_SIZE] = {};
    memcpy(in, rec + len + 2, 8);
    if (add_modify_sdf(sdf, id, SDF_U64, in) == 0) {
        memset(v, 0, sizeof(v));
        if (read_sdf(sdf, id, v) != 2) fail("a field written does not read");
        int found;
        const sdf_record *r = find_sdf(sdf, id, &found);
        if (r->type == SDF_U64 && memcmp(v, in, 8)) fail("a field written reads otherwise");
    }
    seq_file m;
    static char out[65536];
    plat_seq_init(&m, out, sizeof(out));
    u64 iter = 0;
    sdf->reg.seq_show(&m, &sdf->reg, &iter);
}

struct kind {
    size_t size;
    void (*run)(u8 *rec, u8 flags);
};
const kind kinds[] = {
    {sizeof(otp_record), [](u8 *r, u8 f) { otp(r, f & 1); }},
    {sizeof(oem_nor_record), [](u8 *r, u8) { oem(r); }},
    {sizeof(ftl_superblock), [](u8 *r, u8 f) { superblock(r, f & 1); }},
    {sizeof(segment_header_record), [](u8 *r, u8 f) { segment_header(r, f & 1); }},
    {64, mtlog},
    {sdf_layout_v3.min_part_len - sdf_layout_v3.area_offset + 10, sdf_fields},
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The log gate the checks report through.
    fuzz_host::common_up("fuzz_records");
    inst = new instance;
    // The format record's scheduler part, its shortest.
    static std::unique_ptr<u8[]> part(new u8[sdf_layout_v3.min_part_len]());
    sdf = new sdf_state{};
    sdf->layout = sdf_layout_v3;
    sdf->sched_part = part.get();
    sdf->sched_len = sdf_layout_v3.min_part_len;
    sdf->persist = [](void *) { return 0; };
    // The drive's feature the fields' register hangs under.
    if (ncxcommon::fmmdebug_register_impl("fuzz", 1, -1, 0, &sdf->dbg, FMM_REVISION, "NCX") ||
        init_sdf(sdf))
        fail("sdf");
    atexit([] {
        cleanup_sdf(sdf);
        ncxcommon::fmmdebug_unregister(sdf->dbg);
        delete sdf;
        delete inst;
        fuzz_host::common_down("fuzz_records");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const kind &k = kinds[data[0] % (sizeof(kinds) / sizeof(kinds[0]))];
    const u8 flags = data[1];
    data += 2;
    size -= 2;
    // Exactly the record's size, so a read past it is caught.
    std::unique_ptr<u8[]> rec(new u8[k.size]());
    memcpy(rec.get(), data, size < k.size ? size : k.size);
    k.run(rec.get(), flags);
    return 0;
}
