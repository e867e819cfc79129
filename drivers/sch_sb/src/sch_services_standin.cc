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

namespace
{
int standin_fail(const char *point)
{
    return plat::fault_hit(point) ? -ENOMEM : 0;
}
} // namespace

void dpt_op_credit_set_reset(dev_instance *, int) {}
void ndm_power_credit_set_perf_threshold(dev_instance *, u32) {}

int proc_setup_sb_entries(dev_instance *)
{
    return standin_fail("proc_setup_sb_entries");
}
void proc_cleanup_sb_entries(dev_instance *) {}
// Of the drive's registers only "info" so far: the drive and zone state.
namespace
{
int info_show(ncxcommon::proc_reg *reg, char *buf, int len)
{
    return ndm_show_drive(static_cast<dev_instance *>(reg->data)->drive_id, buf, len);
}
} // namespace
int proc_setup_proc_entries(dev_instance *dev)
{
    if (int rc = standin_fail("proc_setup_proc_entries")) return rc;
    auto *reg =
        static_cast<ncxcommon::proc_reg *>(kzalloc(sizeof(ncxcommon::proc_reg), GFP_KERNEL));
    if (!reg) return -ENOMEM;
    int rc = ncxcommon::init_reg_single2(0, reg, "info", 0, 0, dev->feature, dev);
    if (rc) {
        kfree(reg);
        return rc;
    }
    reg->show = info_show;
    dev->regs = reg;
    return 0;
}
void proc_cleanup_proc_entries(dev_instance *dev)
{
    auto *reg = static_cast<ncxcommon::proc_reg *>(dev->regs);
    if (!reg) return;
    ncxcommon::cleanup_some_registers2(reg, 1);
    kfree(reg);
    dev->regs = nullptr;
}

void init_blk_to_sio_statuses(void) {}
void init_be_to_blk_statuses(void) {}
void ndm_errsim_cleanup(void *) {}

} // namespace ncxv3
