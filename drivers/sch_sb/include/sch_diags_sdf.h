// The diagnostics software data fields of a drive (ids 9 to 24) and the
// single-field stores of the power (0, 1) and temperature (2 to 4)
// settings. The stores change the record buffer only; the caller holds
// sdf_lock and commits before it lets go.
#pragma once

#include "ndm_dev.h"

namespace NCX_NS
{

// 1: the counters are persisted.
extern int diags_persist;

// Field `id` into `out` in the width of `type` (0 when missing or corrupt).
void add_one_diags_sdf(dev_instance *dev, u32 id, u32 type, void *out);
// `value` narrowed to `type`, as field `id`: 0 or the store's error.
int ndm_persist_one_diags_sdf(dev_instance *dev, u64 value, u32 type, u32 id);
int set_pwr_sdf(dev_instance *dev, u32 id, u32 value);
int set_temp_sdf(dev_instance *dev, u32 id, u32 value);
// ndm_process_persist_request from within the drive's monitor (its
// semaphore held).
int ndm_process_persist_request_in_monitor(dev_instance *dev);
// The drive's diagnostics record with its P/E and zone figures.
int ndm_diags_get_stats(dev_instance *dev, u8 *block);

} // namespace NCX_NS
