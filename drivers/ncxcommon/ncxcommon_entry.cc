// What the loader finds in ncxcommon.so. Kept apart from the module's other
// objects so that a program linking several modules statically does not get
// this symbol twice.
#include "ncxcommon.h"

PLAT_MODINFO(name, "name=ncxcommon");
PLAT_MODINFO(provides, "provides=com.vmware.ncx 9.2.2.0");
PLAT_MODINFO(requires_vmkapi, "requires=com.vmware.vmkapi v2_2_0_0");
PLAT_MODINFO(requires_driverapi, "requires=com.vmware.driverAPI 9.2.2.0");

extern "C" __attribute__((visibility("default"))) const plat_module_desc *
plat_module_descriptor(void)
{
    return &ncxcommon::ncxcommon_module_desc;
}
