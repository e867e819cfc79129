// The port layer's card and controller objects.
//
// For now only the fields that the controller hardware layer and the
// operation queue use; card bring-up fills in the rest of both objects.
#pragma once

#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/pci.h"

#include "fmm_debug.h"
#include "pd_hw_hal.h"

namespace ncxv3
{

struct port_card;
struct op_queue;

#define PORT_MAX_CONTROLLERS 2

struct port_controller {
    u8 __iomem *regs; // register window: csr + index x (BAR 0 length / controllers)
    port_card *card;
    ncxcommon::debugctrl *dbg;
    u32 index;

    // Queue fields.
    void *req_q;    // request queue: 4096 entries of 16 bytes
    op_queue *opq;  // none unless someone issues through the operation queue
    u64 req_q_wrap; // passes of the operation queue over the end of the request queue
};

struct port_card {
    struct pci_dev *pdev; // the card's PCI device, from its gateway parameters
    u8 __iomem *csr;      // BAR 0, mapped uncached
    ncxcommon::debugctrl *dbg;
    char name[8];
    u32 drive_id;
    port_controller controllers[PORT_MAX_CONTROLLERS];
    pdh_hal hal; // controller hardware layer
};

} // namespace ncxv3
