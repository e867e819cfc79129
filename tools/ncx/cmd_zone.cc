// A zone's management device "ncx<zone>" as an operator's tool uses it:
// version and state, geometry, format, admin offline and online, clear and
// purge, raw flash access, statistics, and the FTL's own request through
// "ncx-fmm". One fact a line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "commands.h"
#include "fmm_client.h"
#include "plat/log.h"

#include "../../drivers/ftl/bd/bd_mgmt_ioctl.h"

namespace ncx
{
namespace
{
using namespace ncxv3;

// Handed to fail() as the argument of "%s", not as the format, so a percent sign added to this
// text later stays plain text.
const char *const usage =
    "usage: zone info ZONE | geometry ZONE | stats ZONE | offline ZONE | online ZONE | "
    "prepare ZONE [blk=N] [sec=N] [spare=N] [raid=N] [app=N] [api=N] [level=N] | "
    "clear ZONE [verify] [verbose] | purge ZONE [verify] [verbose] | "
    "raw read ZONE OFFSET LEN | raw write ZONE OFFSET LEN [BYTE] | raw erase ZONE OFFSET LEN | "
    "raw isbad ZONE OFFSET | raw markbad ZONE OFFSET [MASK] | uptime";

// An open of the zone's device for one request.
class zone_file
{
  public:
    // Zone "0" opens "ncx0". A failed open leaves its negative error in h_, and ioctl() and
    // ioctl0() return that in place of a result, so a caller checks one value for both the open
    // and the request.
    zone_file(const std::string &zone, fmode_t mode) : h_(plat::chrdev_open("ncx" + zone, mode)) {}
    ~zone_file()
    {
        // A negative h_ is an error, not a handle, so there is nothing to close.
        if (h_ >= 0) plat::chrdev_close(h_);
    }
    // The object owns its handle; a copy would close the same one a second time.
    zone_file(const zone_file &) = delete;
    zone_file &operator=(const zone_file &) = delete;
    // The open's error, or the ioctl's result with `rec` as user memory.
    template <class T> long ioctl(unsigned cmd, T *rec)
    {
        if (h_ < 0) return h_;
        // The registration must cover the whole ioctl: ub is destroyed after the return value has
        // been computed, not before.
        plat::user_buffer ub(rec, sizeof(T));
        return plat::chrdev_ioctl(h_, cmd, (unsigned long)(uintptr_t)rec);
    }
    // For requests without a record: the argument is 0, so no user memory is registered.
    long ioctl0(unsigned cmd) { return h_ < 0 ? h_ : plat::chrdev_ioctl(h_, cmd, 0); }

  private:
    int h_;
};

// State 0 and anything above 5 both give "?", while 3 gives "detached". zone_info prints the
// number beside the name, so an unknown state can still be told apart.
const char *state_name(u32 s)
{
    // Indexed by the state number, so the order matters, and the bound in the return below must
    // grow with the table.
    static const char *const names[] = {"?",        "ready",         "limited",
                                        "detached", "admin offline", "stopping"};
    return s < 6 ? names[s] : "?";
}

// Base 0 lets the operator write 4096, 0x1000 or 010000 for the same value. On failure *v keeps
// what it held.
bool number(const std::string &s, unsigned long long max, unsigned long long *v)
{
    return parse_number(s, 0, max, v);
}

// Sends both requests on one open and prints nothing on stdout until both have succeeded.
int zone_info(const std::string &z)
{
    zone_file f(z, FMODE_READ);
    fmm_bdev_version v{};
    fmm_bdev_info in{};
    long rc = f.ioctl(FMM_IOC_VERSION, &v);
    // Sent only after the version request succeeded, so rc holds the first error of the two.
    if (!rc) rc = f.ioctl(FMM_IOC_INFO, &in);
    if (rc) return fail("zone info %s: %s", z.c_str(), errno_text((int)rc).c_str());
    printf("zone %s: version %u\n", z.c_str(), v.version);
    printf("zone %s: state %u (%s)\n", z.c_str(), in.state, state_name(in.state));
    // Printed signed, so that a negative code reads as one.
    printf("zone %s: bring-up %d\n", z.c_str(), (int)in.bringup);
    // With a block size of 0 the report ends here with status 0: version, state and bring-up are
    // printed, and the figures below are left out instead of shown as zeros.
    if (!in.blk_size) return 0;
    // Widening the fields to one type lets a single %llu print them all, whatever their width in
    // the record.
    const struct {
        const char *name;
        unsigned long long v;
    } facts[] = {
        {"flash size", in.flash_size},
        {"logical size", in.logical_size},
        {"segment size", in.seg_size},
        {"block size", in.blk_size},
        {"sector size", in.sec_size},
        {"spare percent", in.spare_pct},
        {"segments", in.total_segs},
        {"read-only", in.readonly},
        {"raid", in.raid},
        {"rebuild", in.rebuild},
        {"app reserved", in.app_reserved},
        {"api mode", in.api_mode},
        {"redundancy", in.redundancy}, // 1: the zone has DUs present
        {"die recovery", in.die_recovery},
        {"data attribute type", in.dattr_type},
        {"raw spare ratio", in.raw_spare_ratio},
        {"reserve ratio", in.reserve_ratio},
    };
    for (const auto &x : facts)
        printf("zone %s: %s %llu\n", z.c_str(), x.name, x.v);
    return 0;
}

// The record starts zeroed and any nonzero result is a failure, a failed open included, so the
// lines below print only after the request succeeded.
int zone_geometry(const std::string &z)
{
    zone_file f(z, FMODE_READ);
    fmm_zone_info g{};
    if (long rc = f.ioctl(FMM_IOC_ZONE_INFO, &g))
        return fail("zone geometry %s: %s", z.c_str(), errno_text((int)rc).c_str());
    printf("zone %s: read block %u\n", z.c_str(), g.rb_size);
    printf("zone %s: write block %u\n", z.c_str(), g.wb_size);
    printf("zone %s: erase block %u\n", z.c_str(), g.eb_size);
    printf("zone %s: size %llu\n", z.c_str(), (unsigned long long)g.zone_size);
    printf("zone %s: DUs %u\n", z.c_str(), g.num_dus);
    printf("zone %s: ECC bytes %u\n", z.c_str(), g.ecc_bytes);
    printf("zone %s: capabilities 0x%x\n", z.c_str(), g.caps);
    return 0;
}

int zone_stats(const std::string &z)
{
    zone_file f(z, FMODE_READ);
    fmm_bdev_stats s{};
    if (long rc = f.ioctl(FMM_IOC_STATS, &s))
        return fail("zone stats %s: %s", z.c_str(), errno_text((int)rc).c_str());
    printf("zone %s: erase blocks %u\n", z.c_str(), s.erase_blocks);
    printf("zone %s: usable erase blocks %u\n", z.c_str(), s.usable_blocks);
    printf("zone %s: relocations pending %u\n", z.c_str(), s.pending_relocate);
    return 0;
}

// Shared by `zone prepare` and `ftl format`; `what` only changes the wording of errors. The zone
// is the word before `first`, so the caller must make sure that a has at least `first` words.
int zone_prepare(const args_t &a, size_t first, const char *what)
{
    const std::string &z = a[first - 1];
    prepare_params p{};
    // Each word must be key=value. A repeated key is not refused: the later value overwrites the
    // earlier one.
    for (size_t i = first; i < a.size(); i++) {
        const size_t eq = a[i].find('=');
        // For "blk=4096" eq is 3, the key "blk" and the value 4096. Without '=' the key is empty,
        // and the check below refuses the word before substr(eq + 1) is evaluated.
        const std::string key = a[i].substr(0, eq == std::string::npos ? 0 : eq);
        unsigned long long v = 0;
        // The 32-bit limit is what makes the u32 casts below lossless.
        if (eq == std::string::npos || !number(a[i].substr(eq + 1), 0xffffffffull, &v))
            return fail("%s", usage);
        // The record takes 0 for the default: a size of 0 written out is a
        // mistake, not a request for the default, and the format wipes.
        if ((key == "blk" || key == "sec") && v == 0)
            return fail("%s %s: %s: %s=0 is no size (leave it out for the default)", what,
                        z.c_str(), errno_text(-EINVAL).c_str(), key.c_str());
        if (key == "blk")
            p.block_size = v;
        else if (key == "sec")
            p.sector_size = v;
        else if (key == "spare")
            p.spare_pct = (u32)v;
        else if (key == "raid")
            p.raid = (u32)v;
        else if (key == "app")
            p.app_reserved = (u32)v;
        else if (key == "api")
            p.api_mode = (u32)v;
        else if (key == "level" || key == "rsvd")
            p.level = (u32)v;
        else
            return fail("%s", usage);
    }
    // Opened only once the whole argument list has been accepted, so a mistyped option cannot
    // start a format.
    zone_file f(z, FMODE_READ | FMODE_WRITE);
    // Taken before the ioctl, so that a failure can look up the log lines from this request on and
    // not older ones.
    const u64 mark = plat::log_next_seq();
    if (long rc = f.ioctl(FMM_IOC_PREPARE, &p)) {
        fail("%s %s: %s", what, z.c_str(), errno_text((int)rc).c_str());
        // The driver's reasons, which -q keeps off the console: a bare
        // -22 does not tell a refused geometry from a refused argument.
        for (const plat::log_line &l : plat::log_lines(mark)) {
            // Lines without the ":E] " tag are skipped. The 4 added below is the tag's length, so
            // the operator sees just the message that follows it.
            const size_t at = l.text.find(":E] ");
            if (at != std::string::npos)
                fail("%s %s: %s", what, z.c_str(), l.text.c_str() + at + 4);
        }
        // The status is given here, as the results of the fail() calls above are dropped.
        return 1;
    }
    // Prints the record as it stands after the ioctl. A spare of 0 is marked as the default, since
    // that is what 0 asks for.
    printf("zone %s: formatted, block %llu, sector %llu, spare %u%s, raid %u\n", z.c_str(),
           (unsigned long long)p.block_size, (unsigned long long)p.sector_size, p.spare_pct,
           p.spare_pct ? "" : " (default)", p.raid);
    return 0;
}

// Handles both clear and purge; cmd_zone has checked that a[1] is one of them and that a[2]
// exists. One record carries the options in and the counters out.
int zone_admin(const args_t &a)
{
    const std::string &sub = a[1], &z = a[2];
    admin_result r{};
    for (size_t i = 3; i < a.size(); i++) {
        if (a[i] == "verify")
            r.verify = 1;
        else if (a[i] == "verbose")
            r.verbose = 1;
        else
            return fail("%s", usage);
    }
    zone_file f(z, FMODE_READ | FMODE_WRITE);
    // Status follows the ioctl's result alone: when it is 0, nonzero failure counters below are
    // printed but the command still succeeds.
    if (long rc = f.ioctl(sub == "clear" ? FMM_IOC_CLEAR : FMM_IOC_PURGE, &r))
        return fail("zone %s %s: %s", sub.c_str(), z.c_str(), errno_text((int)rc).c_str());
    printf("zone %s: %s done\n", z.c_str(), sub.c_str());
    printf("zone %s: erase failed %u, skipped factory %u, skipped grown %u\n", z.c_str(),
           r.erase_failed, r.erase_skip_factory, r.erase_skip_grown);
    // The write counters are shown for purge only, and the verify counters further down only if
    // the record has verify set.
    if (sub == "purge")
        printf("zone %s: write failed %u, skipped factory %u, skipped grown %u\n", z.c_str(),
               r.write_failed, r.write_skip_factory, r.write_skip_grown);
    if (r.verify)
        printf("zone %s: verify failed %u, skipped factory %u, skipped grown %u\n", z.c_str(),
               r.verify_failed, r.verify_skip_factory, r.verify_skip_grown);
    return 0;
}

// Checks its own word count, since cmd_zone passes raw on before its general check. The words are
// zone, raw, the operation, the zone and the offset, then a length for read, write and erase, then
// one optional number.
int zone_raw(const args_t &a)
{
    if (a.size() < 5) return fail("%s", usage);
    const std::string &sub = a[2], &z = a[3];
    unsigned long long off = 0, len = 0, extra = 0;
    if (!number(a[4], ~0ull, &off)) return fail("%s", usage);
    raw_op r{};
    r.offset = off;
    std::vector<u8> buf;
    const bool with_len = sub == "read" || sub == "write" || sub == "erase";
    if (with_len && (a.size() < 6 || !number(a[5], 0xffffffffull, &len))) return fail("%s", usage);
    // Index of the optional number: 6 after a length, as in "raw write 0 4096 512 0xff", and 5
    // without one, as in "raw markbad 0 4096 3". Anything beyond it is refused.
    const size_t opt = with_len ? 6 : 5;
    if (a.size() > opt + 1 || (a.size() == opt + 1 && !number(a[opt], 0xff, &extra)))
        return fail("%s", usage);
    // Lossless, as len was limited to 32 bits when parsed.
    r.len = (u32)len;
    if (sub == "read")
        r.op = RAW_OP_READ;
    else if (sub == "write")
        r.op = RAW_OP_WRITE;
    else if (sub == "erase")
        r.op = RAW_OP_ERASE;
    else if (sub == "isbad")
        r.op = RAW_OP_ISBAD;
    else if (sub == "markbad")
        r.op = RAW_OP_MARKBAD, r.flags = (u32)extra;
    else
        return fail("%s", usage);
    if (sub == "read" || sub == "write") {
        // A length the device refuses is its to refuse; the buffer holds it.
        buf.assign(len ? len : 1, (u8)extra);
        // assign() above may allocate, so the address is taken after it; buf must not be resized
        // from here until the ioctl has returned.
        r.buf = (u64)(uintptr_t)buf.data();
    }
    // read and isbad change nothing on the zone and open it for reading; the other operations need
    // write access too.
    zone_file f(z, sub == "read" || sub == "isbad" ? FMODE_READ : FMODE_READ | FMODE_WRITE);
    std::optional<plat::user_buffer> ub;
    // The data buffer needs a registration of its own, since ioctl() registers just the record. It
    // is skipped for operations without data and lasts until the function returns.
    if (!buf.empty()) ub.emplace(buf.data(), buf.size());
    const long rc = f.ioctl(FMM_IOC_RAWOP, &r);
    // Only negative results are errors here, because isbad answers with a positive value.
    if (rc < 0)
        return fail("zone raw %s %s: %s", sub.c_str(), z.c_str(), errno_text((int)rc).c_str());
    if (sub == "isbad") {
        // For isbad the result is the answer: 0 is good, anything above it is bad and is printed
        // as the plane mask, so 5 gives "bad, planes 0x5".
        printf("zone %s: offset %llu %s", z.c_str(), off, rc ? "bad" : "good");
        if (rc) printf(", planes 0x%lx", rc);
        printf("\n");
        return 0;
    }
    printf("zone %s: raw %s at %llu done\n", z.c_str(), sub.c_str(), off);
    if (sub == "read") {
        printf("zone %s: status 0x%x\n", z.c_str(), r.status);
        // Shows at most the first 64 bytes, 16 a line. Both loops also stop at the buffer's end,
        // so 20 bytes give one full line and one of 4.
        for (size_t i = 0; i < buf.size() && i < 64; i += 16) {
            printf("zone %s: %08zx", z.c_str(), i);
            for (size_t j = i; j < i + 16 && j < buf.size(); j++)
                printf(" %02x", buf[j]);
            printf("\n");
        }
    }
    return 0;
}

// Needs no zone: the request goes through "ncx-fmm" to module 2, and the answer comes back in the
// same record.
int zone_uptime()
{
    ftl_mgmt_req r{};
    r.version = FTL_MGMT_REQ_VERSION;
    r.op = 0;
    if (int rc = fmm_mgmt_request(2, &r, sizeof(r)))
        return fail("zone uptime: %s", errno_text(rc).c_str());
    printf("ftl: loaded %llu s ago\n", (unsigned long long)r.result);
    return 0;
}

// The order of the tests matters: uptime takes no zone and raw counts its own words, so both
// precede the check for a zone. prepare, clear and purge accept further words, so they precede the
// check for exactly three.
int cmd_zone(const args_t &a)
{
    // A bare "zone" gives an empty sub and ends in the usage.
    const std::string sub = a.size() > 1 ? a[1] : "";
    if (sub == "uptime" && a.size() == 2) return zone_uptime();
    if (sub == "raw") return zone_raw(a);
    if (a.size() < 3) return fail("%s", usage);
    const std::string &z = a[2];
    if (sub == "prepare") return zone_prepare(a, 3, "zone prepare");
    if (sub == "clear" || sub == "purge") return zone_admin(a);
    if (a.size() != 3) return fail("%s", usage);
    if (sub == "info") return zone_info(z);
    if (sub == "geometry") return zone_geometry(z);
    if (sub == "stats") return zone_stats(z);
    if (sub == "offline" || sub == "online") {
        zone_file f(z, FMODE_READ | FMODE_WRITE);
        if (long rc = f.ioctl0(sub == "offline" ? FMM_IOC_OFFLINE : FMM_IOC_ONLINE))
            return fail("zone %s %s: %s", sub.c_str(), z.c_str(), errno_text((int)rc).c_str());
        printf("zone %s: %s\n", z.c_str(), sub == "offline" ? "admin offline" : "online");
        return 0;
    }
    return fail("%s", usage);
}

// Constructing this object enters the command in the table during static initialization, before
// main looks anything up.
const command_group zone_commands{{
    {"zone",
     "zone info|geometry|stats|offline|online ZONE | prepare ZONE [blk=N] [sec=N] [spare=N] "
     "[raid=N] [app=N] [api=N] [level=N] | clear|purge ZONE [verify] [verbose] | raw "
     "read|write|erase ZONE OFFSET LEN [BYTE] | raw isbad|markbad ZONE OFFSET [MASK] | uptime",
     "the zone's management device ncxZONE: state and FTL figures, geometry, the FTL's erase-block "
     "statistics, admin offline and online, format (prepare), clear and purge (the zone left "
     "limited), raw flash access while the FTL is down; uptime asks the FTL (module 2)",
     cmd_zone},
}};

} // namespace

// `ftl format` is the zone's format through its management device.
int zone_format(const args_t &a)
{
    // With `first` 3 the zone is a[2], as in "ftl format ZONE blk=4096".
    return zone_prepare(a, 3, "ftl format");
}

} // namespace ncx
