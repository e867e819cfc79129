// Management requests through "ncx-fmm": components register one callback
// per module number; a request for that module is offered to slot 0, then,
// when slot 0 answers -ENODEV ("not my drive"), to slot 1.
#pragma once

#include "plat/kernel.h"

#include "ncxcommon_api.h"

#define FMM_MGMT_MODULES 14 // module numbers 0 to 13
#define FMM_MGMT_SLOTS 2

// Module numbers in use.
#define FMM_MGMT_PORT 0
#define FMM_MGMT_SCH 1
#define FMM_MGMT_FTL 2
#define FMM_MGMT_BUSIF 6

namespace ncxcommon
{
// Gets the address and length of the caller's request buffer in user memory
// (read and write it with copy_from_user / copy_to_user) and compat 1 when the
// request came through the 32-bit entry. 0 or a negative errno; -ENODEV means
// the request is for a drive this callback does not serve.
typedef int (*mgmt_callback)(u64 addr, u64 len, int compat);

// 0; -EINVAL for a module above 13; -EEXIST when both slots are taken.
NCXCOMMON_API int fmmdebug_register_mgmt_callback(u32 module, mgmt_callback fn);
// 0; -EINVAL for a module above 13; -ENOENT when `fn` holds no slot. Waits
// for requests running in the callback.
NCXCOMMON_API int fmmdebug_unregister_mgmt_callback(u32 module, mgmt_callback fn);
} // namespace ncxcommon
