// What the bring-up calls of parts not built yet, as stand-ins that keep
// their callers' contracts; each goes when its part lands: the bad-block
// hand-over to the P/E counts and the minimum-erase-count scan.
#include "sch_dev.h"

namespace ncxv2
{

int notify_pemu_about_bb(dev_instance *dev)
{
    pemu_reset_bb_pe_count(dev->pemu);
    return 0;
}

int ndm_chk_update_min_erase_count(dev_instance *)
{
    return 0;
}

} // namespace ncxv2
