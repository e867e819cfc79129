// Stand-in for submodule `s` ("ncxsch") until the scheduler exists: it loads
// and unloads without doing anything. Tests make it fail through the fault
// point "ndm_module_init".
#include "ncxv3.h"
#include "plat/fault.h"

namespace ncxv3
{

int ndm_module_init(void)
{
    return plat::fault_hit("ndm_module_init") ? -EIO : 0;
}

void ndm_module_exit(void) {}

} // namespace ncxv3
