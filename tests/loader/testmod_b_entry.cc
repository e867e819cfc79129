/*
 * Exports the function that returns testmod_b's descriptor, and records the namespace it requires.
 */
#include "testmod_a.h"

namespace testmod_b
{
extern const plat_module_desc desc;
}

PLAT_MODINFO(requires, "requires=com.example.test 1.0");

extern "C" __attribute__((visibility("default"))) const plat_module_desc *
plat_module_descriptor(void)
{
    return &testmod_b::desc;
}
