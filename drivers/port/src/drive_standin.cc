// Stand-in for submodule `D` ("ncxdrive") until the FTL and block devices exists: it loads
// and unloads without doing anything. Tests make it fail through the fault
// point "fmm_module_init".
#include "ncxv3.h"
#include "plat/fault.h"

namespace ncxv3
{

int fmm_module_init(void)
{
    return plat::fault_hit("fmm_module_init") ? -EIO : 0;
}

void fmm_module_exit(void) {}

} // namespace ncxv3
