/*
 * Brings up the error, operation and response rings in that order. For each, the host takes its
 * start from the controller's insertion offset, then writes the ring's bus address to the base
 * register. A failure returns at once and leaves the rings before it set up.
 */
#include "queue_config.h"

#include "fmm_log.h"
#include "op_queue.h"
#include "port_regs.h"

namespace ncxv2
{

namespace
{
// The insertion offset of a ring that the controller has drained, or -1
// after logging the mismatch.
s64 idle_offset(port_controller *ctl, const char *name, int ins_reg, int rem_reg)
{
    const u32 ins = (u32)fc_reg_read(ctl, ins_reg);
    const u32 rem = (u32)fc_reg_read(ctl, rem_reg);
    // The s64 result keeps -1 distinct from every 32-bit offset.
    if (ins == rem) return ins;
    FMM_ERR(ctl->dbg,
            "%s q. Controller ins offset = 0x%x, controller rem offset = 0x%x are not equal. "
            "Returning from init\n",
            name, ins, rem);
    return -1;
}
} // namespace

int init_queue_config(port_controller *ctl)
{
    s64 off = idle_offset(ctl, "err", CR_ERRQUEUEINSERTIONPTR, CR_ERRQUEUEREMOVALPOINTER);
    if (off < 0) return -EINVAL;
    ctl->err_q_rem = (u16)off;
    fc_reg_write(ctl, CR_ERRQUEUEPTRBASE, ctl->err_q_bus);

    off = idle_offset(ctl, "op", CR_OPERATIONQUEUEINSERTIONPTR, CR_OPERATIONQUEUEREMOVALPOINTER);
    if (off < 0) return -EINVAL;
    ctl->opq = opq_init(ctl, (u64)off);
    if (!ctl->opq) return -ENOMEM;
    fc_reg_write(ctl, CR_OPERATIONQUEUEPTRBASE, ctl->req_q_bus);

    off = idle_offset(ctl, "resp", CR_RESPONSEQUEUEINSERTIONPTR, CR_RESPONSEQUEUEREMOVALPOINTER);
    if (off < 0) return -EINVAL;
    ctl->resp_q_rem = ctl->resp_q_last = (u16)off;
    // The offset is in bytes, so it is added before the cast: 8 lands four u16 entries in.
    ctl->resp_cur = (u16 *)((u8 *)ctl->resp_q + (u16)off);
    fc_reg_write(ctl, CR_RESPONSEQUEUEPTRBASE, ctl->resp_q_bus);
    return 0;
}

} // namespace ncxv2
