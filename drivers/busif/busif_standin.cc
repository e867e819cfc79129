// Stand-in for the bus interface until the PCI driver and the gateway
// registry exist: it only registers and removes the feature "bus".
#include "fmm_log.h"
#include "htgw.h"

namespace ncxcommon
{

namespace
{
debugctrl *global_debugctrl;
}

int htgw_init(void)
{
    return fmmdebug_register_impl("bus", 8, READ_ONCE(default_severity), 0, &global_debugctrl,
                                  FMM_REVISION, nullptr);
}

void htgw_exit(void)
{
    FMM_EVENT(global_debugctrl, "INFO. Unloading %s driver.\n", "ncxinit");
    fmmdebug_unregister(global_debugctrl);
    global_debugctrl = nullptr;
}

} // namespace ncxcommon
