// What the loader finds in ncxv2.so. Kept apart from the module's other
// objects so that a program linking several modules statically does not get
// this symbol twice.
#include "ncxv2.h"

PLAT_MODINFO(name, "name=ncxv2");
PLAT_MODINFO(requires_ncx, "requires=com.vmware.ncx 9.2.2.0");
PLAT_MODINFO(requires_vmkapi, "requires=com.vmware.vmkapi v2_2_0_0");
PLAT_MODINFO(requires_driverapi, "requires=com.vmware.driverAPI 9.2.2.0");

extern "C" PLAT_EXPORT const plat_module_desc *plat_module_descriptor(void)
{
    return &ncxv2::ncxv2_module_desc;
}
