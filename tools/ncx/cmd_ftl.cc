// The FTL's management requests (module 2) through "ncx-fmm": format a
// zone with the prepare request the block device's management path sends,
// and bring the zone's FTL instance up and down.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "fmm_client.h"

#include "../../drivers/ftl/include/ftl_mgmt_req.h"

namespace ncx
{
namespace
{
using ncxv3::ftl_mgmt_request;

constexpr u32 ftl_module = 2;
const char *const usage = "usage: ftl format ZONE [blk=N] [sec=N] [spare=N] [raid=N] [app=N] "
                          "[api=N] [rsvd=N] | up ZONE | down ZONE";

int send(const std::string &zone, u32 op, ftl_mgmt_request *r)
{
    r->version = FTL_MGMT_VERSION;
    r->op = op;
    if (zone.size() >= sizeof(r->zone)) return -EINVAL;
    memcpy(r->zone, zone.c_str(), zone.size() + 1);
    return fmm_mgmt_request(ftl_module, r, sizeof(*r));
}

int ftl_format(const args_t &a)
{
    ftl_mgmt_request r{};
    r.prepare.blk_size = 4096;
    r.prepare.sec_size = 512;
    for (size_t i = 3; i < a.size(); i++) {
        const size_t eq = a[i].find('=');
        const std::string key = a[i].substr(0, eq == std::string::npos ? 0 : eq);
        unsigned long long v = 0;
        if (eq == std::string::npos || !parse_number(a[i].substr(eq + 1), 0, 0xffffffffull, &v))
            return fail("%s", usage);
        if (key == "blk")
            r.prepare.blk_size = v;
        else if (key == "sec")
            r.prepare.sec_size = v;
        else if (key == "spare")
            r.prepare.gc_spare_pct = (u32)v;
        else if (key == "raid")
            r.prepare.raid = (u32)v;
        else if (key == "app")
            r.prepare.app_rsrvd = (u32)v;
        else if (key == "api")
            r.prepare.api_mode = (u32)v;
        else if (key == "rsvd")
            r.prepare.reserved = (u32)v;
        else
            return fail("%s", usage);
    }
    const int rc = send(a[2], ncxv3::FTL_MGMT_OP_PREPARE, &r);
    if (rc < 0) return fail("ftl format %s: %s", a[2].c_str(), errno_text(rc).c_str());
    printf("zone %s: formatted, block %llu, sector %llu, spare %u%s, raid %u\n", a[2].c_str(),
           (unsigned long long)r.prepare.blk_size, (unsigned long long)r.prepare.sec_size,
           r.prepare.gc_spare_pct, r.prepare.gc_spare_pct ? "" : " (default)", r.prepare.raid);
    return 0;
}

// What a bring-up answers when the zone holds no complete format: nothing
// readable where the superblock or the segment headers belong (never
// formatted, or a format cut short), or copies that do not add up.
bool no_complete_format(int rc)
{
    return rc == -EIO || rc == -EAGAIN || rc == -EINVAL || rc == -ENODATA || rc == -EBADMSG;
}

int cmd_ftl(const args_t &a)
{
    const std::string sub = a.size() > 1 ? a[1] : "";
    if (a.size() >= 3 && sub == "format") return ftl_format(a);
    if (a.size() == 3 && (sub == "up" || sub == "down")) {
        ftl_mgmt_request r{};
        const int rc =
            send(a[2], sub == "up" ? ncxv3::FTL_MGMT_OP_UP : ncxv3::FTL_MGMT_OP_DOWN, &r);
        if (rc < 0 && sub == "up" && no_complete_format(rc))
            return fail("ftl up %s: %s: the zone is not formatted or its format did not complete; "
                        "format it again (ftl format %s)",
                        a[2].c_str(), errno_text(rc).c_str(), a[2].c_str());
        if (rc < 0) return fail("ftl %s %s: %s", sub.c_str(), a[2].c_str(), errno_text(rc).c_str());
        printf("zone %s: %s\n", a[2].c_str(), sub == "up" ? "up" : "down");
        return 0;
    }
    return fail("%s", usage);
}

const command_group ftl_commands{{
    {"ftl",
     "ftl format ZONE [blk=N] [sec=N] [spare=N] [raid=N] [app=N] [api=N] [rsvd=N] | up ZONE | down "
     "ZONE",
     "the FTL's management requests (module 2): format a zone (block 4096, sector 512, the "
     "flash type's spare unless given), bring its instance up, take it down cleanly",
     cmd_ftl},
}};

} // namespace
} // namespace ncx
