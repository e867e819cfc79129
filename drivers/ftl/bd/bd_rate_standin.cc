// Stand-in for the rate controllers until they are built: the table is
// there from the submodule's start to its end and holds nothing.
#include "bd_standin.h"

namespace ncxv3
{

int rate_limit_module_init(void)
{
    return 0;
}

void rate_limit_module_exit(void) {}

} // namespace ncxv3
