// Stand-ins of the second generation's submodules, until each lands: every
// init succeeds and every exit returns, logging nothing. The stack,
// its /proc entry and its parameters are the real ones (ncxv2_main.cc). `p`
// (port/main), `m` and `E` are real; each other goes from here when its
// submodule is built, and so does management module 0's answer.
#include "ncxv2.h"
#include "port_main.h"

namespace ncxv2
{

// Management module 0 answers no request until the port's management
// requests are built.
int osprin_mgmt_fn_standin(u64, u64, int)
{
    return -ENODEV;
}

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

} // namespace ncxv2
