// The stand-in zone handle (zone_desc_standin.h).
#include "zone_desc_standin.h"

namespace ncxv2
{

int zone_desc_standin_init(zone_desc *zd, sch_zone *z, sch_dev_state *dev, u32 slot,
                           port_card *card, pci_dev *pdev, int drive, nio_core_standin *core)
{
    zd->core = core;
    zd->z = z;
    zd->slot = slot;
    zd->dev = dev;
    zd->card = card;
    zd->pdev = pdev;
    // Without a device the frozen flag comes from the zone, so `z` must not be null.
    zd->fz = {dev ? &dev->frozen : z->frozen, z->dbg, drive, z->name};
    // On failure `io.ctrs` is left unset and submit_init does not run.
    if (int rc = mp_ctr_grp_init_ctrs(&zd->ctrs, SCH_DS_CTRS, MP_CTR_GRP_MAX_V2)) return rc;
    zd->io.ctrs = &zd->ctrs;
    submit_init(zd);
    return 0;
}

void zone_desc_standin_cleanup(zone_desc *zd)
{
    // The pointer is cleared first so `io` does not keep referring to counters being torn down.
    zd->io.ctrs = nullptr;
    mp_ctr_grp_cleanup_ctrs(&zd->ctrs);
}

} // namespace ncxv2
