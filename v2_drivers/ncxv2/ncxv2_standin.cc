// Stand-ins of the second generation's submodules, until each lands: every
// init succeeds and every exit returns, logging nothing. The stack,
// its /proc entry and its parameters are the real ones (ncxv2_main.cc). `m` and
// `E` are the shared NOR management nodes and NOR-only layer already; each
// other goes from here when its submodule is built.
#include "enor.h"
#include "ncxv2.h"
#include "port_init.h"
#include "port_services.h"

namespace ncxv2
{

// `p` stands in for the card bring-up, but sets up the state of the shared
// port code that `m` and `E` use (the NOR layer's registry and the port's
// locks), as the real one will.
int flash_module_init(void)
{
    sema_init(&port_callback_mutex, 1);
    for (semaphore &s : port_config_mutex)
        sema_init(&s, 1);
    enor_module_global_init();
    return 0;
}

void flash_module_shutdown(void)
{
    enor_module_global_cleanup();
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
