// Stand-in for submodule `m` ("ncxmgmt") until the NOR management submodule exists: it loads
// and unloads without doing anything. Tests make it fail through the fault
// point "qsim_nor_init".
#include "ncxv3.h"
#include "plat/fault.h"

namespace ncxv3
{

int qsim_nor_init(void)
{
    return plat::fault_hit("qsim_nor_init") ? -EIO : 0;
}

void qsim_nor_exit(void) {}

} // namespace ncxv3
