// Placeholder until the statistics registers land.
#include "btu_report.h"

namespace ncxv3
{
int btu_report_init(ftl_instance *) { return 0; }
void btu_report_deinit(ftl_instance *) {}
} // namespace ncxv3
