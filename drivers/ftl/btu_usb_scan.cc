// Placeholder until the start-up scan lands: there is nothing to scan.
#include "btu_usb.h"

namespace ncxv3
{
int btu_usb_init_scan(ftl_instance *) { return 0; }
void btu_usb_deinit_scan(ftl_instance *) {}
} // namespace ncxv3
