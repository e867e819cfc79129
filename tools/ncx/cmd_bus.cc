// The bus interface as a tool sees it: management module 6 through
// "ncx-fmm" (enumerate, find by PCI address, start, stop, version).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "fmm_client.h"

namespace ncx
{
namespace
{
// Turns the bus subcommands into requests to management module 6 and prints what comes back.
// cmd_bus matches the words to a handler, which fills a zeroed bus_request and hands it to
// request(); that stamps the version and operation and sends the whole buffer through
// fmm_mgmt_request. Answers are read from the buffer the request went out in, so its layout must
// match the module's byte for byte. A negative return is reported and the buffer is then not
// printed.
constexpr u32 bus_module = 6;
constexpr u32 bus_version = 2;
constexpr int max_drives = 24;

enum : u32 {
    op_enumerate = 37,
    op_find = 41,
    op_start = 45,
    op_stop = 50,
    op_version = 51,
};

// The request as the module lays it out (little-endian, packed).
struct __attribute__((packed)) drive_rec {
    u16 domain;
    u8 bus, dev, fn;
    u8 unused1[3];
    u16 vendor, device, subvendor, subdevice;
    u8 revision;
    u8 unused2[3];
    u8 irq, link_width, link_speed;
    u8 err_correctable, err_nonfatal, err_fatal, err_unsupported;
    u8 unused3;
    s32 pcie_result;
    u32 gw_index;
};
// The fields add up to 8 bytes of address, 8 of ids, 4 of revision, 8 of irq, link and error
// bytes, then two 4-byte words: 36. A field added or resized shifts gw_index and all the records
// after the first in a list.
static_assert(sizeof(drive_rec) == 36);

struct __attribute__((packed)) bus_request {
    u32 version;
    u32 op;
    // The three bodies share the bytes after the 8-byte header, so one request may use just the
    // member that belongs to its operation: drive.state lies over list.count.
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            u32 count;
            drive_rec recs[max_drives];
        } list;
        struct __attribute__((packed)) {
            u16 domain;
            u8 bus, dev, fn;
            u8 unused[3];
            drive_rec rec;
        } find;
        struct __attribute__((packed)) {
            u32 state;
            char name[max_drives * sizeof(drive_rec)];
        } drive;
    };
};
// 8 bytes of header and the largest body, 4 + 24 * 36 = 868, make 876. The drive body is equally
// long because its name array is sized from the records.
static_assert(sizeof(bus_request) == 876);

std::string drive_name(u32 index)
{
    std::string n;
    // Letters count like spreadsheet columns: 0 is "a", 25 "z", 26 "aa", 27 "ab", and 701 (26 * 26
    // + 25) is "zz", the last index two letters can spell.
    if (index >= 26) n += (char)('a' - 1 + index / 26);
    n += (char)('a' + index % 26);
    return n;
}

void print_drive(const drive_rec &r)
{
    char link[64];
    // A nonzero pcie_result is an error code, and the link speed and width are then not shown.
    if (r.pcie_result)
        snprintf(link, sizeof(link), "unknown (%s)", errno_text(r.pcie_result).c_str());
    else
        snprintf(link, sizeof(link), "Gen %u x%u", r.link_speed, r.link_width);
    printf("drive %s: gw %u at %04x:%02x:%02x.%x, id %04x:%04x sub %04x:%04x rev %u, irq %u, "
           "link %s, errors %u/%u/%u/%u\n",
           drive_name(r.gw_index).c_str(), r.gw_index, r.domain, r.bus, r.dev, r.fn, r.vendor,
           r.device, r.subvendor, r.subdevice, r.revision, r.irq, link, r.err_correctable,
           r.err_nonfatal, r.err_fatal, r.err_unsupported);
}

int request(bus_request *req, u32 version, u32 op)
{
    req->version = version;
    req->op = op;
    return fmm_mgmt_request(bus_module, req, sizeof(*req));
}

int bus_list()
{
    bus_request req{};
    int r = request(&req, bus_version, op_enumerate);
    if (r < 0) return fail("bus list: %s", errno_text(r).c_str());
    printf("drives: %u\n", req.list.count);
    // The count comes from the module, while recs holds 24 entries; the second test keeps the loop
    // inside the array. A count of 30 would print "drives: 30" and 24 drives.
    for (u32 i = 0; i < req.list.count && i < (u32)max_drives; i++)
        print_drive(req.list.recs[i]);
    return 0;
}

int bus_find(const std::string &addr)
{
    unsigned long long domain, bus, dev, fn;
    // A missing colon carries npos into the next search, which then also yields npos, so testing
    // dot alone covers all three separators. In "0000:3b:00.0" they are found at 4, 7 and 10,
    // which makes the bus substr(5, 2), "3b".
    size_t c1 = addr.find(':'), c2 = addr.find(':', c1 == std::string::npos ? c1 : c1 + 1);
    size_t dot = addr.find('.', c2 == std::string::npos ? c2 : c2 + 1);
    // The parts are hex, and the limits are the widths of a PCI address: 16 bits of domain, 8 of
    // bus, 5 of device and 3 of function. They also make the narrowing casts below lossless.
    if (dot == std::string::npos || !parse_number(addr.substr(0, c1), 16, 0xffff, &domain) ||
        !parse_number(addr.substr(c1 + 1, c2 - c1 - 1), 16, 0xff, &bus) ||
        !parse_number(addr.substr(c2 + 1, dot - c2 - 1), 16, 0x1f, &dev) ||
        !parse_number(addr.substr(dot + 1), 16, 7, &fn))
        return fail("bus find: bad PCI address '%s' (DOMAIN:BUS:DEV.FN)", addr.c_str());
    bus_request req{};
    req.find.domain = (u16)domain;
    req.find.bus = (u8)bus;
    req.find.dev = (u8)dev;
    req.find.fn = (u8)fn;
    int r = request(&req, bus_version, op_find);
    if (r < 0) return fail("bus find %s: %s", addr.c_str(), errno_text(r).c_str());
    print_drive(req.find.rec);
    return 0;
}

// N is a drive name ("a", "ab") or a gateway index.
int bus_start_stop(bool start, const std::string &which)
{
    std::string name = which;
    // A leading digit means an index, which is turned into a name because the request carries
    // names only: "27" is sent as "ab". Anything else goes to the module as typed.
    if (!which.empty() && isdigit((unsigned char)which[0])) {
        unsigned long long n;
        if (!parse_number(which, 10, 701, &n))
            return fail("bus %s: bad drive '%s'", start ? "start" : "stop", which.c_str());
        name = drive_name((u32)n);
    }
    bus_request req{};
    // The >= keeps a byte for the terminator that the memcpy below copies along with the name.
    if (name.size() >= sizeof(req.drive.name))
        return fail("bus %s: bad drive '%s'", start ? "start" : "stop", which.c_str());
    memcpy(req.drive.name, name.c_str(), name.size() + 1);
    int r = request(&req, bus_version, start ? op_start : op_stop);
    if (r < 0)
        return fail("bus %s %s: %s", start ? "start" : "stop", which.c_str(),
                    errno_text(r).c_str());
    printf("drive %s: %s (state was 0x%x)\n", name.c_str(), start ? "started" : "stopped",
           req.drive.state);
    return 0;
}

int bus_version_cmd()
{
    bus_request req{};
    // The version operation answers whatever version it is asked with.
    int r = request(&req, 1, op_version);
    if (r < 0) return fail("bus version: %s", errno_text(r).c_str());
    // The answer arrives in the header field that carried the asked version, so this prints what
    // the module left there.
    printf("bus interface: version %u\n", req.version);
    return 0;
}

int cmd_bus(const args_t &args)
{
    if (args.size() == 2 && args[1] == "list") return bus_list();
    if (args.size() == 3 && args[1] == "find") return bus_find(args[2]);
    if (args.size() == 3 && (args[1] == "start" || args[1] == "stop"))
        return bus_start_stop(args[1] == "start", args[2]);
    if (args.size() == 2 && args[1] == "version") return bus_version_cmd();
    return fail("usage: bus list | bus find DOMAIN:BUS:DEV.FN | bus start N | bus stop N | "
                "bus version");
}

const command_group bus_commands{{
    {"bus", "bus list | find DOMAIN:BUS:DEV.FN | start N | stop N | version",
     "the cards the common module probed (management module 6): list, find by PCI address, "
     "start or stop a drive (name or index), request version",
     cmd_bus},
}};

} // namespace
} // namespace ncx
