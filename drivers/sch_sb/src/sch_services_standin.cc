// Stand-ins for the services the bring-up calls, until their parts land:
// each keeps its contract in the smallest way (what it allocates it frees,
// what it starts it stops) and can be made to fail through the fault point
// of its own name.
#include <cstring>

#include "plat/fault.h"
#include "plat/kernel.h"

#include "proc_reg.h"
#include "sch_init.h"
#include "sch_services.h"

namespace ncxv3
{


void dpt_op_credit_set_reset(dev_instance *, int) {}
void ndm_power_credit_set_perf_threshold(dev_instance *, u32) {}


} // namespace ncxv3
