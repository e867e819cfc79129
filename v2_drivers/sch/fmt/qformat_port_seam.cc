// The port's answers on the card's NAND parameters, over the fields the
// format record keeps of them, until the port hands this generation's
// nand_params to the scheduler; then the port's own functions serve.
#include "sch_qformat.h"

namespace ncxv2
{

bool tsr_nand_is_v2(const qformat_nand_params *p)
{
    return p->gen_code >= 3 && p->gen_code <= 5;
}

int tsr_nand_abs_slice_to_controller(const qformat_nand_params *p, u32 slice)
{
    for (u32 c = 0; slice < 64 && c < p->controllers && c < QF2_MAX_CONTROLLERS; c++)
        if (p->ctl_slices[c] >> slice & 1) return (int)c;
    return -ENOENT;
}

} // namespace ncxv2
