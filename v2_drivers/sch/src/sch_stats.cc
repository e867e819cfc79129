// The statistics names of the scheduler: filled by the statistics issue.
#include "sch_ops.h"

namespace ncxv2
{

void sch_stats_module_init(void) {}

} // namespace ncxv2
