// The stack both zone harnesses fuzz: the common module, one model card and
// ncxv3 with a small zone (it formats in no time), formatted and up, on the
// platform's virtual clock. Set up once per process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bd.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "fmm_mgmt.h"
#include "fuzz_host.h"
#include "ftl_mgmt_req.h"
#include "ncxcommon.h"
#include "ncxv3.h"
#include "plat/clock.h"
#include "plat/module.h"
#include "plat/uaccess.h"
#include "sch_zone.h"

namespace fuzz_zone
{
using fuzz_host::fail;

// A zone request of management module 2, as a tool sends it.
inline int ftl_request(ncxv3::fmm_bdev *dev, u32 op, u32 app_rsrvd)
{
    ncxv3::ftl_mgmt_request r{};
    r.version = FTL_MGMT_VERSION;
    strncpy(r.zone, dev->zp.name, sizeof(r.zone) - 1);
    r.op = op;
    r.prepare.blk_size = 4096;
    r.prepare.sec_size = 512;
    r.prepare.app_rsrvd = app_rsrvd;
    plat::user_buffer ub(&r, sizeof(r));
    fmm_mgmt_req req{FMM_REQ_VERSION, FMM_MGMT_FTL, (u64)(uintptr_t)&r, sizeof(r)};
    return ncxcommon::fmm_process_mgmt_request(&req, 0);
}

// The stack up, its zone formatted (with `app_rsrvd` bytes of application
// area) and up; its block device.
inline ncxv3::fmm_bdev *up(const char *harness, u32 app_rsrvd)
{
    fuzz_host::common_up(harness);
    std::string why;
    auto c = ncxcard::gen3_assemble(ncxcard::gen3_config{}, &why);
    if (!c || ncxcard::host_add(std::move(c)) < 0) fail(harness, why.c_str());
    ncxv3::eb_per_schan = 512;
    const int rc = plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pmsD"}, &why);
    ncxv3::eb_per_schan = 0;
    if (rc) fail(harness, why.c_str());
    ncxv3::fmm_bdev *dev = ncxv3::get_fmm_bdev_obj(0);
    if (!dev) fail(harness, "no block device");
    if (ftl_request(dev, ncxv3::FTL_MGMT_OP_PREPARE, app_rsrvd) ||
        ftl_request(dev, ncxv3::FTL_MGMT_OP_UP, app_rsrvd))
        fail(harness, "zone not up");
    return dev;
}

// The stack goes before the process's statics (the card models' among
// them): an unload that fails is a finding too.
inline void down(const char *harness)
{
    if (plat::module_remove("ncxv3")) fail(harness, "ncxv3 not unloaded");
    ncxcard::host_remove_all();
    fuzz_host::common_down(harness);
}
} // namespace fuzz_zone
