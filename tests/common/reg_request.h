// A register of the common module's tree read or written as a tool reaches
// it (a proc request through "ncx-fmm"): the request's result, with what a
// read gave in *text.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "fmm_ioctl.h"
#include "plat/uaccess.h"
#include "proc_reg.h"

namespace ncx_test
{
inline int reg_request(char op, const char *feature, const char *reg, std::string *text)
{
    static char buf[32768];
    memset(buf, 0, sizeof(buf));
    if (op == FMM_PROC_WRITE) snprintf(buf, sizeof(buf), "%s", text->c_str());
    plat::user_buffer ub(buf, sizeof(buf));
    fmm_proc_req req = {};
    req.version = FMM_REQ_VERSION;
    req.op = (u32)op;
    snprintf(req.reg_name, sizeof(req.reg_name), "%s", reg);
    snprintf(req.feature, sizeof(req.feature), "%s", feature);
    req.buf = (u64)(uintptr_t)buf;
    req.len = op == FMM_PROC_WRITE ? text->size() : sizeof(buf);
    req.blocking = 1;
    int rc = ncxcommon::fmm_process_proc_request(&req);
    if (op == FMM_PROC_READ && rc >= 0) *text = std::string(buf, (size_t)req.len);
    return rc;
}
} // namespace ncx_test
