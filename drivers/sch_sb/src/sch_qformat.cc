// The card's format record as the scheduler writes it: the port layer owns
// the record and its NOR copy; the scheduler only asks for the whole record
// to be written after it changed its own part.
#include "fmm_debug.h"
#include "ndm_dev.h"
#include "port_services.h"
#include "sch_services.h"

namespace ncxv3
{

int ndm_persist_qformat(dev_instance *dev)
{
    int rc = tsr_nand_flash_format(dev->persist_card);
    if (rc) printk("Error writing meta area to NOR\n");
    return rc;
}

} // namespace ncxv3
