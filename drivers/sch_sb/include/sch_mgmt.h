// Management module 1 of the common module's management device: the
// request, its operations and the scheduler's callback.
#pragma once

#include "ndm_dev.h"
#include "sch_mgmt_req.h"

namespace ncxv3
{

// 0 or a negative errno; -19 when the drive is not this driver's.
int ndm_mgmt_fn(u64 addr, u64 len, int compat);
int ndm_process_config_request(int drive, u32 reserved, const u8 *payload);
int ndm_process_set_temperature(int drive, const char *name, u32 reserved, const u8 *payload);

} // namespace ncxv3
