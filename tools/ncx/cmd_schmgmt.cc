// The scheduler's management requests (module 1) through "ncx-fmm": a
// drive's zone configuration and diagnostics, its power and temperature
// settings, erasing its software data fields, reconfiguring it, and the
// request version.
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "fmm_client.h"

#include "../../drivers/sch_sb/include/sch_mgmt_req.h"

namespace ncx
{
namespace
{
using ncxv3::ndm_mgmt_request;

constexpr u32 sch_module = 1;

// Payload offsets of the diagnostics record.
constexpr u32 d_read_bytes = 32, d_write_bytes = 32800, d_user_read = 98800, d_user_write = 98808,
              d_power_on = 98816, d_power_cycles = 98820, d_reboots = 98824,
              d_temp_shutdowns = 98828, d_unrecovered = 98832, d_recovered = 98836,
              d_configs = 98840, d_pe_max = 98788, d_temp_state = 98860, d_pwr_state = 98864,
              d_perf = 98868;

// One record serves both directions: a caller puts arguments at byte offsets in the payload,
// send() passes it on, and at() or at64() reads the reply from the same payload. It lives on the
// heap because the diagnostics offsets run past 98,000 bytes, a lot for a stack frame.
struct sch_req {
    std::unique_ptr<ndm_mgmt_request> r{new ndm_mgmt_request{}};
    // Copies the bytes out rather than casting the pointer, so the offset needs no alignment and
    // aliasing rules hold. The caller must keep off + 4 within the payload.
    u32 at(u32 off) const
    {
        u32 v;
        memcpy(&v, r->payload + off, 4);
        return v;
    }
    u64 at64(u32 off) const
    {
        u64 v;
        memcpy(&v, r->payload + off, 8);
        return v;
    }
    void put(u32 off, u32 v) { memcpy(r->payload + off, &v, 4); }
    // Fills in the header itself, so callers set only the payload. A negative result is an error
    // code, which callers test before they read the reply.
    int send(const std::string &drive, u32 op)
    {
        r->version = NDM_MGMT_VERSION;
        r->op = op;
        // The name has to fit with its terminating NUL, which the copy below includes through
        // size() + 1. An empty name passes, and the version request relies on that.
        if (drive.size() >= sizeof(r->drive)) return -EINVAL;
        memcpy(r->drive, drive.c_str(), drive.size() + 1);
        return fmm_mgmt_request(sch_module, r.get(), sizeof(*r));
    }
};

int sch_config(const std::string &d)
{
    sch_req q;
    int r = q.send(d, ncxv3::NDM_MGMT_OP_GET_CONFIG);
    if (r < 0) return fail("schmgmt config %s: %s", d.c_str(), errno_text(r).c_str());
    u32 zones = q.at(0);
    printf("drive %s: zones %u\n", d.c_str(), zones);
    // Entry z starts at 4 + 12 * z, so zone 1 has its columns at 16, slices at 20 and read page at
    // 24. The count comes from the reply, so a cap of 16 keeps the reads below offset 4 + 12 * 16
    // = 196; the line above still prints the count as reported.
    for (u32 z = 0; z < zones && z < 16; z++)
        printf("drive %s: zone %u: columns %u, slices %u, read page %u bytes\n", d.c_str(), z,
               q.at(4 + 12 * z), q.at(8 + 12 * z), q.at(12 + 12 * z));
    return 0;
}

int sch_diags(const std::string &d)
{
    sch_req q;
    int r = q.send(d, ncxv3::NDM_MGMT_OP_GET_DIAG);
    if (r < 0) return fail("schmgmt diags %s: %s", d.c_str(), errno_text(r).c_str());
    const char *n = d.c_str();
    printf("drive %s: diags bytes read %llu written %llu, user read %llu written %llu\n", n,
           (unsigned long long)q.at64(d_read_bytes), (unsigned long long)q.at64(d_write_bytes),
           (unsigned long long)q.at64(d_user_read), (unsigned long long)q.at64(d_user_write));
    printf("drive %s: diags power-on minutes %u, power cycles %u, reboots %u, "
           "configurations %u\n",
           n, q.at(d_power_on), q.at(d_power_cycles), q.at(d_reboots), q.at(d_configs));
    printf("drive %s: diags thermal shutdowns %u, unrecovered errors %u, recovered errors %u, "
           "highest P/E %u\n",
           n, q.at(d_temp_shutdowns), q.at(d_unrecovered), q.at(d_recovered), q.at(d_pe_max));
    printf("drive %s: monitor temperature throttle state %u, power throttle state %u, "
           "performance %u%%\n",
           n, q.at(d_temp_state), q.at(d_pwr_state), q.at(d_perf));
    return 0;
}

// A drive alone shows the settings; one option or more changes them. The caller must have checked
// that a[2] exists.
int sch_power(const args_t &a)
{
    const std::string &d = a[2];
    sch_req q;
    if (a.size() == 3) {
        int r = q.send(d, ncxv3::NDM_MGMT_OP_GET_PWR);
        if (r < 0) return fail("schmgmt power %s: %s", d.c_str(), errno_text(r).c_str());
        printf("drive %s: power mode %s, limit %u\n", d.c_str(), q.at(0) ? "limited" : "turbo",
               q.at(4));
        return 0;
    }
    // An option left out is sent as the not-given marker and not as zero, which for the mode would
    // mean turbo. If an option is repeated, the last one wins.
    u32 mode = NDM_NOT_GIVEN_PWR, limit = NDM_NOT_GIVEN_PWR;
    for (size_t i = 3; i < a.size(); i++) {
        unsigned long long v;
        if (a[i] == "mode=turbo")
            mode = 0;
        else if (a[i] == "mode=limited")
            mode = 1;
        else if (a[i].rfind("limit=", 0) == 0 && parse_number(a[i].substr(6), 10, 0xffff, &v))
            limit = (u32)v;
        else
            return fail("usage: schmgmt power DRIVE [mode=turbo|limited] [limit=N]");
    }
    q.put(0, mode);
    q.put(4, limit);
    int r = q.send(d, ncxv3::NDM_MGMT_OP_SET_PWR);
    if (r < 0) return fail("schmgmt power %s: %s", d.c_str(), errno_text(r).c_str());
    printf("drive %s: power settings changed\n", d.c_str());
    return 0;
}

int sch_temp(const args_t &a)
{
    const std::string &d = a[2];
    sch_req q;
    if (a.size() == 3) {
        int r = q.send(d, ncxv3::NDM_MGMT_OP_GET_TEMP);
        if (r < 0) return fail("schmgmt temp %s: %s", d.c_str(), errno_text(r).c_str());
        printf("drive %s: temperature shutdown %u, warning %u, throttle %u\n", d.c_str(), q.at(0),
               q.at(4), q.at(8));
        return 0;
    }
    // All ones marks a threshold that was not given; parsed values stop at 200, so the two can't
    // collide. This array, names and the payload words share one index order.
    u32 t[3] = {~0u, ~0u, ~0u}; // shutdown, warning, throttle
    static const char *const names[3] = {"shutdown=", "warning=", "throttle="};
    for (size_t i = 3; i < a.size(); i++) {
        bool ok = false;
        // With warning=85, k = 0 fails on the prefix, k = 1 matches and parses the text after its
        // eight characters, t[1] becomes 85 and goes out at offset 4. A known name with a bad
        // number leaves ok false and ends in the usage message.
        for (int k = 0; k < 3 && !ok; k++) {
            size_t len = strlen(names[k]);
            unsigned long long v;
            if (a[i].rfind(names[k], 0) == 0 && parse_number(a[i].substr(len), 10, 200, &v)) {
                t[k] = (u32)v;
                ok = true;
            }
        }
        if (!ok) return fail("usage: schmgmt temp DRIVE [shutdown=C] [warning=C] [throttle=C]");
    }
    for (int k = 0; k < 3; k++)
        q.put(4 * k, t[k]);
    int r = q.send(d, ncxv3::NDM_MGMT_OP_SET_TEMP);
    if (r < 0) return fail("schmgmt temp %s: %s", d.c_str(), errno_text(r).c_str());
    printf("drive %s: temperature thresholds changed\n", d.c_str());
    return 0;
}

// Serves requests that need no payload arguments and whose reply isn't read. The what text names
// the subcommand in the failure message; done is printed on success.
int sch_simple(const std::string &d, u32 op, const char *what, const char *done)
{
    sch_req q;
    int r = q.send(d, op);
    if (r < 0) return fail("schmgmt %s %s: %s", what, d.c_str(), errno_text(r).c_str());
    printf("drive %s: %s\n", d.c_str(), done);
    return 0;
}

int sch_configure(const args_t &a)
{
    const std::string &d = a[2];
    // An omitted slices goes out as 0 and an omitted rps as 512. The 32-bit parse limit means the
    // casts below lose nothing.
    unsigned long long slices = 0, rps = 512;
    for (size_t i = 3; i < a.size(); i++) {
        if (a[i].rfind("slices=", 0) == 0 &&
            parse_number(a[i].substr(7), 10, 0xffffffffull, &slices))
            continue;
        if (a[i].rfind("rps=", 0) == 0 && parse_number(a[i].substr(4), 10, 0xffffffffull, &rps))
            continue;
        return fail("usage: schmgmt configure DRIVE [slices=N] [rps=N]");
    }
    sch_req q;
    // Offsets 0 to 12 follow the layout that sch_config() prints: one zone with 8 columns, the
    // given slices, and rps where the read page size stands.
    q.put(0, 1);
    q.put(4, 8);
    q.put(8, (u32)slices);
    q.put(12, (u32)rps);
    q.put(196, ~0u);
    int r = q.send(d, ncxv3::NDM_MGMT_OP_SET_CONFIG);
    if (r < 0) return fail("schmgmt configure %s: %s", d.c_str(), errno_text(r).c_str());
    printf("drive %s: reconfigured\n", d.c_str());
    return 0;
}

int cmd_sch(const args_t &a)
{
    // With no subcommand sub is empty, matches nothing below and ends in the usage message. Fixed
    // forms test for an exact argument count, so an extra word lands there too; power, temp and
    // configure check their own options.
    const std::string sub = a.size() > 1 ? a[1] : "";
    if (a.size() == 2 && sub == "version") {
        sch_req q;
        int r = q.send("", ncxv3::NDM_MGMT_OP_VERSION);
        if (r < 0) return fail("schmgmt version: %s", errno_text(r).c_str());
        // send() stored NDM_MGMT_VERSION in this field beforehand, so the number printed is the
        // field as it stands after the call.
        printf("scheduler management: version 0x%x\n", q.r->version);
        return 0;
    }
    if (a.size() == 3 && sub == "config") return sch_config(a[2]);
    if (a.size() == 3 && sub == "diags") return sch_diags(a[2]);
    if (a.size() >= 3 && sub == "power") return sch_power(a);
    if (a.size() >= 3 && sub == "temp") return sch_temp(a);
    if (a.size() == 3 && sub == "erase-sdf")
        return sch_simple(a[2], ncxv3::NDM_MGMT_OP_ERASE_SDF, "erase-sdf",
                          "software data fields erased");
    if (a.size() >= 3 && sub == "configure") return sch_configure(a);
    // Second-generation drives only.
    if (a.size() == 3 && sub == "persist-pe")
        return sch_simple(a[2], ncxv3::NDM_MGMT_OP_PERSIST_PE, "persist-pe",
                          "program/erase counts persisted");
    if (a.size() == 3 && sub == "downgrade")
        return sch_simple(a[2], ncxv3::NDM_MGMT_OP_DOWNGRADE, "downgrade",
                          "NOR layouts downgraded to version 5");
    return fail(
        "usage: schmgmt version | config DRIVE | diags DRIVE | power DRIVE [mode=turbo|limited] "
        "[limit=N] | temp DRIVE [shutdown=C] [warning=C] [throttle=C] | erase-sdf DRIVE | "
        "configure DRIVE [slices=N] [rps=N] | persist-pe DRIVE | downgrade DRIVE");
}

const command_group schmgmt_commands{{
    {"schmgmt",
     "schmgmt version | config DRIVE | diags DRIVE | power DRIVE [mode=turbo|limited] [limit=N] | "
     "temp DRIVE [shutdown=C] [warning=C] [throttle=C] | erase-sdf DRIVE | configure DRIVE "
     "[slices=N] [rps=N] | persist-pe DRIVE | downgrade DRIVE",
     "the scheduler's management requests (module 1): a drive's zones and diagnostics, its "
     "power and temperature settings (shown without options), erasing its software data "
     "fields, reconfiguring it, the request version; a second-generation drive's program/erase "
     "counts persisted, its NOR layouts downgraded",
     cmd_sch},
}};

} // namespace
} // namespace ncx
