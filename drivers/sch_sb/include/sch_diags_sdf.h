// The diagnostics software data fields of a drive (ids 9 to 24). The
// single-field stores of the power and temperature settings are sdf.h's
// set_pwr_sdf and set_temp_sdf.
#pragma once

#include "ndm_dev.h"

namespace ncxv3
{

// 1: the counters are persisted.
extern int diags_persist;

// Field `id` into `out` in the width of `type` (0 when missing or corrupt).
void add_one_diags_sdf(dev_instance *dev, u32 id, u32 type, void *out);
// `value` narrowed to `type`, as field `id`: 0 or the store's error.
int ndm_persist_one_diags_sdf(dev_instance *dev, u64 value, u32 type, u32 id);
// ndm_process_persist_request from within the drive's monitor (its
// semaphore held).
int ndm_process_persist_request_in_monitor(dev_instance *dev);
// The drive's diagnostics record with its P/E and zone figures.
int ndm_diags_get_stats(dev_instance *dev, u8 *block);

} // namespace ncxv3
