// Only in the shared object: the static library leaves it out, so that tests
// can link several modules' libraries.
#include "testmod_a.h"

PLAT_MODINFO(provides, "provides=com.example.test 1.0");
PLAT_MODINFO(name, "name=testmod_a");

extern "C" __attribute__((visibility("default"))) const plat_module_desc *
plat_module_descriptor(void)
{
    return &testmod_a::desc;
}
