// Submodule `i` ("ncxinit") of the common module: the bus interface.
#pragma once

namespace ncxcommon
{
int htgw_init(void);
void htgw_exit(void);
} // namespace ncxcommon
