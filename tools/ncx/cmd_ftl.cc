// A zone's FTL: its format through the zone's management device (which
// brings the FTL up), and the zone requests "up" and "down" of the FTL's
// management module 2.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "fmm_client.h"

#include "../../drivers/ftl/include/ftl_mgmt_req.h"

namespace ncx
{
int zone_format(const args_t &a); // cmd_zone.cc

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
    if (a.size() >= 3 && sub == "format") return zone_format(a);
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
     "format a zone through its management device (block 4096, sector 512, the flash type's "
     "spare unless given; the FTL comes up), bring its instance up, take it down cleanly "
     "(module 2)",
     cmd_ftl},
}};

} // namespace
} // namespace ncx
