// The port layer as a tool sees it: management module 0 through "ncx-fmm"
// (drive information, beacon, request version, configuration). The card
// displays are registers: `reg read ncxportDRIVE info`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "fmm_client.h"

// The request record as the driver lays it out.
#include "../../drivers/port/src/include/port_mgmt_req.h"

namespace ncx
{
namespace
{
using ncxv3::port_mgmt_request;

constexpr u32 port_module = 0;
// Subtracted from the card's temperatures for printing: a raw 310 is shown as 37 C.
constexpr int kelvin_0c = 273;

// A terminated copy of a record text (the driver terminates them; a copy
// keeps the printing safe whatever came back).
template <size_t N> std::string text(const char (&f)[N])
{
    // strnlen stops at the end of the field if there is no terminator. N is deduced from the
    // array, so this takes only true array fields, not pointers.
    return std::string(f, strnlen(f, N));
}

// Fills the head common to the operations and sends the record. The same record carries the answer
// back, so callers read their results from it. They must zero it first, as only the version, the
// operation and the drive name are set here.
int request(port_mgmt_request *req, const std::string &drive, u32 op)
{
    req->version = PORT_MGMT_VERSION;
    req->op = op;
    // The comparison is >= because the terminator is copied as well. A name too long is reported
    // like an error of the driver, but no request is sent.
    if (drive.size() >= sizeof(req->drive)) return -EINVAL;
    memcpy(req->drive, drive.c_str(), drive.size() + 1);
    return fmm_mgmt_request(port_module, req, sizeof(*req));
}

int port_info(const std::string &drive)
{
    auto req = std::make_unique<port_mgmt_request>();
    memset(req.get(), 0, sizeof(*req));
    int r = request(req.get(), drive, ncxv3::PORT_MGMT_INFO);
    if (r < 0) return fail("port info %s: %s", drive.c_str(), errno_text(r).c_str());
    const port_mgmt_request &q = *req;
    const char *d = drive.c_str();
    printf("drive %s: serial %s\n", d, text(q.serial).c_str());
    printf("drive %s: manufacturing record version %llu: '%s' '%s' '%s'\n", d,
           (unsigned long long)q.otp_version, text(q.otp_text1).c_str(), text(q.otp_text2).c_str(),
           text(q.otp_text3).c_str());
    printf("drive %s: oem vendor '%s' product '%s' revision '%s' serial '%s' name '%s'\n", d,
           text(q.oem_vendor).c_str(), text(q.oem_product).c_str(), text(q.oem_revision).c_str(),
           text(q.oem_serial).c_str(), text(q.oem_mktng_name).c_str());
    printf("drive %s: card '%s', firmware %u (recommended %llu), module controller 0x%x, "
           "microcode %u, clock %u MHz\n",
           d, text(q.gw_type).c_str(), q.fpga_version, (unsigned long long)q.recommended_fpga,
           q.mc_rev, q.ucode_rev, q.clock_mhz);
    printf("drive %s: pci %04x:%02x:%02x.%x, id %04x:%04x sub %04x:%04x\n", d, q.pci_domain,
           q.pci_bus, q.pci_slot, q.pci_func, q.pci_vendor, q.pci_device, q.pci_subvendor,
           q.pci_subdevice);
    printf("drive %s: capacity %llu bytes\n", d, (unsigned long long)q.capacity);
    // Copied bytewise because the code is stored as a byte field: this needs no alignment and
    // takes the bytes in the machine's own order.
    u32 code;
    memcpy(&code, q.param_code, sizeof(code));
    printf("drive %s: flash '%s', parameter code %u, P/E %u, master id "
           "%02X-%02X-%02X-%02X-%02X, bch threshold %u, decker %u, decc supported %u\n",
           d, text(q.part_name).c_str(), code, q.pe_endurance, q.master_id[0], q.master_id[1],
           q.master_id[2], q.master_id[3], q.master_id[4], q.bch_threshold, q.decker_type,
           q.decc_supported);
    printf("drive %s: slices 0x%04x, watermark 0x%04x, daughter boards %u, slices/board %u, "
           "channels/slice %u, subchannels/channel %u\n",
           d, q.slice_mask, q.watermark_mask, q.daughter_boards, q.slices_per_db,
           q.channels_per_slice, q.subchannels_per_channel);
    printf("drive %s: slice size %llu GB, erase block %llu bytes, write page %u bytes\n", d,
           (unsigned long long)q.slice_size_gb, (unsigned long long)q.eb_size, q.write_page_size);
    // The casts make the subtraction signed, so a reading below 273 prints as a negative number
    // instead of wrapping round.
    printf("drive %s: temperature %d C, threshold %d C\n", d, (int)q.temperature - kelvin_0c,
           (int)q.temp_threshold - kelvin_0c);
    return 0;
}

// Sends two requests, a write and then a read. In the line printed at the end the word is the
// state asked for, while the hex value is what the second request returned.
int port_beacon(const std::string &drive, const std::string &state)
{
    // Checked first because the assignment to word36 below would take any word other than "on" as
    // off.
    if (state != "on" && state != "off") return fail("usage: port beacon DRIVE on|off");
    port_mgmt_request req{};
    req.sub_version = PORT_MGMT_SUBVERSION;
    // word32 selects writing or reading; word36 carries the value to the driver in a write and
    // back from it in a read.
    req.word32 = PORT_BEACON_WRITE;
    req.word36 = state == "on";
    int r = request(&req, drive, ncxv3::PORT_MGMT_BEACON);
    if (r < 0) return fail("port beacon %s: %s", drive.c_str(), errno_text(r).c_str());
    // Read back what the card's register holds now.
    port_mgmt_request back{};
    back.sub_version = PORT_MGMT_SUBVERSION;
    back.word32 = PORT_BEACON_READ;
    // Uses a fresh, zeroed record, so the value printed cannot be a leftover of the write request.
    r = request(&back, drive, ncxv3::PORT_MGMT_BEACON);
    if (r < 0) return fail("port beacon %s: %s", drive.c_str(), errno_text(r).c_str());
    printf("drive %s: beacon %s (register 0x%x)\n", drive.c_str(), state.c_str(), back.word36);
    return 0;
}

int port_version()
{
    port_mgmt_request req{};
    // The version operation answers whatever drive and version it is given.
    int r = request(&req, "", ncxv3::PORT_MGMT_VERSION_OP);
    if (r < 0) return fail("port version: %s", errno_text(r).c_str());
    // request() had put PORT_MGMT_VERSION into this field; what is printed is its content after
    // the driver answered.
    printf("port management: version 0x%x\n", req.version);
    return 0;
}

// port configure DRIVE [boot=on|off] [rom=N] [decc=default|on|off]
int port_configure(const args_t &args)
{
    // Present because cmd_port lets "configure" through only with three arguments or more.
    const std::string &drive = args[2];
    // Settings that are not named stay 0. That is why boot=off is 2 and the decc choices count
    // from 1: a chosen value can then be told from an option left out.
    port_mgmt_request req{};
    // All options are read before the one request is sent, so a bad one leaves the card's settings
    // alone. If a setting is repeated, the last one counts.
    for (size_t i = 3; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "boot=on") {
            req.boot = 1;
        } else if (a == "boot=off") {
            req.boot = 2;
        } else if (a == "decc=default") {
            req.word32 = 1;
        } else if (a == "decc=on") {
            req.word32 = 2;
        } else if (a == "decc=off") {
            req.word32 = 3;
        } else if (a.rfind("rom=", 0) == 0 && a.size() > 4) {
            // The rfind from position 0 is a test for the prefix, and the length test sends a bare
            // "rom=" to the usage message.
            unsigned long long v;
            // The bound is the largest 32-bit value, so the cast to u32 below loses nothing.
            if (!parse_number(a.substr(4), 0, 0xffffffffull, &v))
                return fail("port configure: bad option ROM '%s'", a.c_str());
            req.option_rom = (u32)v;
        } else {
            return fail("usage: port configure DRIVE [boot=on|off] [rom=N] [decc=default|on|off]");
        }
    }
    int r = request(&req, drive, ncxv3::PORT_MGMT_CONFIGURE);
    if (r < 0) return fail("port configure %s: %s", drive.c_str(), errno_text(r).c_str());
    printf("drive %s: configured\n", drive.c_str());
    return 0;
}

// Each operation is matched together with its argument count, so the handlers can index without
// checking; a known word with a wrong count ends at the usage too. "configure" with a drive alone
// is accepted and sends a request with no setting in it.
int cmd_port(const args_t &args)
{
    if (args.size() == 3 && args[1] == "info") return port_info(args[2]);
    if (args.size() == 4 && args[1] == "beacon") return port_beacon(args[2], args[3]);
    if (args.size() == 2 && args[1] == "version") return port_version();
    if (args.size() >= 3 && args[1] == "configure") return port_configure(args);
    return fail("usage: port info DRIVE | port beacon DRIVE on|off | port version | "
                "port configure DRIVE [boot=on|off] [rom=N] [decc=default|on|off]");
}

const command_group port_commands{{
    {"port", "port info DRIVE | beacon DRIVE on|off | version | configure DRIVE [OPTION...]",
     "the port layer's management requests (module 0): a drive's identity and geometry, its "
     "beacon, the request version, boot (boot=on|off), option ROM (rom=N) and DECC "
     "(decc=default|on|off) settings",
     cmd_port},
}};

} // namespace
} // namespace ncx
