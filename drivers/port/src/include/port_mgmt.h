// Management module 0: requests of user-space tools naming a drive by its
// letter (identity and geometry, beacon, version, short status, boot /
// option-ROM / DECC settings). The record is in port_mgmt_req.h.
#pragma once

#include "plat/types.h"

namespace NCX_NS
{

// The module-0 callback of "ncx-fmm": `addr` and `len` describe the
// caller's request in user memory. 0 or a negative errno; -ENODEV for a
// drive this driver does not have.
int osprin_mgmt_fn(u64 addr, u64 len, int compat);

} // namespace NCX_NS
