// Until the drive's bring-up makes zones: the zone handle the FTL holds,
// with what this folder reads of it (the zone's layout and scheduler
// state, the card, the frozen-state identity) and the zone's I/O part. It
// goes when the drive object defines `zone_desc`, which then embeds
// `nio_zone` and offers the same accessors.
#pragma once

#include "nio_core_standin.h"
#include "sch_frozen.h"
#include "sch_nio.h"
#include "sch_state.h"

struct pci_dev;

namespace ncxv2
{

struct port_card;

struct zone_desc {
    sch_zone *z;
    sch_dev_state *dev;
    u32 slot; // the zone's index in the state
    port_card *card;
    pci_dev *pdev;
    frozen_zone fz;
    nio_zone io;
    mp_ctr_grp ctrs;        // the drive's statistics, while no drive keeps them
    nio_core_standin *core; // the device's, shared by its zones
};

inline sch_zone *zd_zone(zone_desc *zd)
{
    return zd->z;
}
inline nio_zone *zd_io(zone_desc *zd)
{
    return &zd->io;
}
inline sch_dev_state *zd_dev(zone_desc *zd)
{
    return zd->dev;
}
inline const frozen_zone *zd_frozen(zone_desc *zd)
{
    return zd ? &zd->fz : nullptr;
}
inline ncxcommon::debugctrl *zd_dbg(zone_desc *zd)
{
    return zd->z->dbg;
}

// A zone handle over a laid-out zone and its card's scheduler state
// (zone slot `slot` of the state): the submission table filled, the
// drive's counters made. 0 or -ENOMEM.
int zone_desc_standin_init(zone_desc *zd, sch_zone *z, sch_dev_state *dev, u32 slot,
                           port_card *card, pci_dev *pdev, int drive, nio_core_standin *core);
void zone_desc_standin_cleanup(zone_desc *zd);

} // namespace ncxv2
