// The requests management module 0 refuses before it looks for a card, and
// the line each logs: both generations' port layers refuse them alike.
// `make(op, drive)` builds a request, `call(&request, length)` sends it.
#pragma once

#include <gtest/gtest.h>

#include "plat/log.h"
#include "plat/types.h"

namespace ncx_test
{
template <typename Req, typename Make, typename Call>
void expect_port_mgmt_refusals(Make make, Call call)
{
    struct {
        const char *what;
        const char *drive;
        u32 version;
        u32 op;
        u64 len;
        const char *message;
    } cases[] = {
        {"1774 bytes", "a", PORT_MGMT_VERSION, 0, PORT_MGMT_REQ_LEN - 1,
         "Length mismatch in ncxport mgmt request, expected 1775, found 1774"},
        {"drive y", "y", PORT_MGMT_VERSION, 0, PORT_MGMT_REQ_LEN,
         "Invalid drive 'y' provided for ncxport mgmt request"},
        {"drive aa", "aa", PORT_MGMT_VERSION, 0, PORT_MGMT_REQ_LEN,
         "Invalid drive 'aa' provided for ncxport mgmt request"},
        {"drive ab", "ab", PORT_MGMT_VERSION, 0, PORT_MGMT_REQ_LEN,
         "Invalid drive 'ab' provided for ncxport mgmt request"},
        {"version", "a", 0x72, 0, PORT_MGMT_REQ_LEN,
         "Version mismatch in ncxport mgmt request, expected 115, found 114 for drive 'a'"},
        {"op 5", "a", PORT_MGMT_VERSION, 5, PORT_MGMT_REQ_LEN,
         "Unknown ncxport mgmt op, expected 0, found 5, for drive 'a'"},
    };
    for (const auto &c : cases) {
        Req r = make(c.op, c.drive);
        r.version = c.version;
        plat::log_capture log;
        EXPECT_EQ(call(&r, c.len), -EINVAL) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
    }
}
} // namespace ncx_test
