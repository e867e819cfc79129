// Stand-ins of the second generation's submodules, until each lands: every
// init succeeds and every exit returns, doing and logging nothing. The stack,
// its /proc entry and its parameters are the real ones (ncxv2_main.cc). Each
// goes from here when its submodule is built: `m` and `E` with the shared
// card services and NOR layer, the others with the driver's own code.
#include "ncxv2.h"

namespace ncxv2
{

int flash_module_init(void)
{
    return 0;
}

void flash_module_shutdown(void) {}

int qsim_nor_init(void)
{
    return 0;
}

void qsim_nor_exit(void) {}

int ndm_module_init(void)
{
    return 0;
}

void ndm_module_exit(void) {}

int fmm_module_init(void)
{
    return 0;
}

void fmm_module_exit(void) {}

int enor_module_init(void)
{
    return 0;
}

void enor_module_shutdown(void) {}

} // namespace ncxv2
