// Stand-ins of the second generation's submodules, until each lands: every
// init succeeds and every exit returns, logging nothing. The stack,
// its /proc entry and its parameters are the real ones (ncxv2_main.cc). `p`
// (port/main), `m`, `s` (sch/drive) and `E` are real; each other goes from here when its
// submodule is built.
#include "ncxv2.h"

namespace ncxv2
{

int fmm_module_init(void)
{
    return 0;
}

void fmm_module_exit(void) {}

} // namespace ncxv2
