// Submodule `i` ("ncxinit") of the common module: the PCI driver of every
// card generation and the registry through which a driver claims the cards
// of one PCI device id.
//
// A probed card is a gateway with an index 0 to 23 (the drivers' drive id).
// A driver registers four card callbacks for its device id; every probed card
// of that id is then brought up (init, interrupt request, start), and taken
// down (stop, interrupt free) when the driver unregisters. The common
// module's interrupt handler forwards each interrupt to the registered isr.
#pragma once

#include <cstddef>

#include "plat/kernel.h"
#include "plat/pci.h"

#include "ncxcommon_api.h"

#define GW_MAX_GATEWAYS 24
#define GW_MAX_TYPES 6

// gw_entry.state
#define GW_STATE_PROBED 0x1u
#define GW_STATE_STARTED 0x2u

namespace ncxcommon
{
struct gw_entry;

// Card callbacks, copied at registration. They run with global_lock held
// (except when a late probe brings a card up), so from them, and from
// anything they call, use gw_get_params and gw_set_isr_priv with lock 0.
struct gw_ops {
    int (*init)(int gw);
    int (*start)(int gw);
    int (*stop)(int gw); // nonzero: the card stays started
    // 1 when handled, 0 when not; may be absent (interrupts are dropped).
    int (*isr)(void *isr_priv, gw_entry *entry);
};

// A card's parameters, filled at probe.
struct gw_params {
    u32 gw_index;
    u8 revision;
    u16 pci_loc;   // bus number << 8 | devfn
    u16 bar2_kind; // 2 when BAR2 is in use, else 0
    u64 bar0_start;
    u64 bar0_len;
    u64 bar2_start; // rounded down to 32 MB where the id table asks for it
    u64 bar2_len;
    pci_dev *pdev;
    u32 dma_width; // 48, 40 or 32: the coherent mask in use
    u64 reserved;
};
static_assert(sizeof(gw_params) == 72);
static_assert(offsetof(gw_params, bar0_start) == 16);
static_assert(offsetof(gw_params, pdev) == 48);
static_assert(offsetof(gw_params, reserved) == 64);

// One row of the registration table.
struct gw_registration {
    u32 type; // PCI device id; 0: free row
    void *priv;
    gw_ops ops;
    atomic_t refcnt;    // operations using the row right now
    plat_module *owner; // the registrant: its callbacks run as its code
};

// The common module's record of one probed card.
struct gw_entry {
    void *isr_priv;
    u32 state; // GW_STATE_*; read and changed atomically
    u32 msi;
    gw_registration *reg;    // the registration that serves the card
    const pci_device_id *id; // its device id is the card's type
    gw_params params;
};

NCXCOMMON_API int gw_register_cb(u32 type, const gw_ops *ops, void *priv);
NCXCOMMON_API int gw_unregister_cb(u32 type, void *priv);
// 0, or -22 for an index above 23 or a slot without a probed card.
NCXCOMMON_API int gw_get_params(u32 gw, gw_params *out, int lock);
// 0, or -22 for an index above 23 or an empty slot.
NCXCOMMON_API int gw_set_isr_priv(u32 gw, void *priv, int lock);

// Row `i` of the common module's stack.
int htgw_init(void);
void htgw_exit(void);
} // namespace ncxcommon
