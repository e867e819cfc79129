// The error simulator: chosen NAND commands of a completing superbuffer get
// a fabricated error entry, as if the controller had reported them.
#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_zone.h"

namespace ncxv3
{

void ndm_errsim_cleanup(void *) {}

int get_col_index_from_dumap(u32 abs_sch, dev_instance *dev)
{
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    return get_du_col_info_from_abs_sch(dev, abs_sch, &z, &du, &col, 1, 0) ? (int)col : -1;
}

} // namespace ncxv3
