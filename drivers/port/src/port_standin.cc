// Stand-in for submodule `p` ("ncxport") until the port layer exists: it loads
// and unloads without doing anything. Tests make it fail through the fault
// point "flash_module_init".
#include "ncxv3.h"
#include "plat/fault.h"

namespace ncxv3
{

int flash_module_init(void)
{
    return plat::fault_hit("flash_module_init") ? -EIO : 0;
}

void flash_module_shutdown(void) {}

} // namespace ncxv3
