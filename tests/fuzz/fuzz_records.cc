// Records read back from NOR and flash, fed to the checks and readers that
// take them: the serial-information (OTP) and OEM records, the FTL's
// superblock and segment headers. A damaged card must get a refusal, never
// memory outside the record or a record called good that is not.
//
// Input: [kind][seal][record bytes...]; the record is copied into a buffer
// of exactly its size (zero-filled past the input). With `seal` odd the
// harness writes the record's right CRC first, so the checks behind the
// CRC are reached too.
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
#include "ncxcommon.h"
#include "oem_info.h"
#include "plat/clock.h"
#include "plat/module.h"
#include "qftl_btu.h"
#include "tsr_crc32.h"
#include "tsr_otp.h"

using namespace ncxv3;

namespace
{
[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_records: %s\n", what);
    abort();
}

// An instance with the default card's geometry, built by hand: the checks
// read only its sizes.
struct instance {
    std::unique_ptr<ftl_instance> fi = std::make_unique<ftl_instance>();
    std::vector<segment_descriptor> segs;
    instance()
    {
        ftl_instance &f = *fi;
        f.slices = 8;
        f.slice_wb_size = 8192;
        f.wb_size = 8192 * 8;
        f.rb_size = 512 * 8;
        f.wb_hdr_size = 2 * f.rb_size;
        f.blk_size = 4096;
        f.blk_shift = 12;
        f.sec_size = 512;
        f.eb_size = f.wb_size * 4;
        f.ebs_per_seg = 2;
        f.wbs_per_eb = 4;
        f.wbs_per_seg = 8;
        f.blks_per_wb = f.wb_size / f.blk_size;
        f.blks_per_eb = f.eb_size / f.blk_size;
        f.blks_per_seg = f.blks_per_eb * 2;
        f.total_segs = 4;
        f.logical_segs = 3;
        f.device_size = (u64)f.total_segs * f.ebs_per_seg * f.eb_size;
        f.seed = 0x1234;
        segs.resize(f.total_segs);
        f.segs = segs.data();
    }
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

struct kind {
    size_t size;
    void (*run)(u8 *rec, bool seal);
};
const kind kinds[] = {
    {sizeof(otp_record), otp},
    {sizeof(oem_nor_record), [](u8 *r, bool) { oem(r); }},
    {sizeof(ftl_superblock), superblock},
    {sizeof(segment_header_record), segment_header},
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat::clock_set_mode(plat::clock_mode::virtual_time);
    std::string why;
    // The log gate the checks report through.
    if (plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=di"}, &why))
        fail(why.c_str());
    inst = new instance;
    atexit([] {
        delete inst;
        if (plat::module_remove("ncxcommon")) fail("ncxcommon not unloaded");
        plat::clock_set_mode(plat::clock_mode::real);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const kind &k = kinds[data[0] % (sizeof(kinds) / sizeof(kinds[0]))];
    const bool seal = data[1] & 1;
    data += 2;
    size -= 2;
    // Exactly the record's size, so a read past it is caught.
    std::unique_ptr<u8[]> rec(new u8[k.size]());
    memcpy(rec.get(), data, size < k.size ? size : k.size);
    k.run(rec.get(), seal);
    return 0;
}
