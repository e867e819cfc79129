// Inside the bus interface: the tables, their lock and the halves of a
// card's bring-up, shared by the PCI driver, the registry and module 6.
#pragma once

#include "fmm_debug.h"
#include "fmm_mgmt.h"
#include "htgw.h"
#include "plat/irq.h"
#include "plat/uaccess.h"
#include "proc_reg.h"

#define HTGW_DRIVER_NAME "ncxinit"

namespace ncxcommon
{
// Guards gwtable, cbtable, every entry's flags and every part-2 bring-up
// and tear-down.
extern semaphore global_lock;
extern wait_queue_head_t thread_sync_wq;
extern gw_entry *gwtable[GW_MAX_GATEWAYS];
// Taken (inside global_lock) where an entry goes into or out of gwtable, so
// that a reader that must not take global_lock can walk it.
extern struct mutex gwtable_mutex;
extern gw_registration cbtable[GW_MAX_TYPES];
extern debugctrl *global_debugctrl;
extern proc_reg global_vreg;

inline u32 gw_state(const gw_entry *e)
{
    return __atomic_load_n(&e->state, __ATOMIC_SEQ_CST);
}
inline void gw_state_set(gw_entry *e, u32 bits)
{
    __atomic_fetch_or(&e->state, bits, __ATOMIC_SEQ_CST);
}
inline void gw_state_clear(gw_entry *e, u32 bits)
{
    __atomic_fetch_and(&e->state, ~bits, __ATOMIC_SEQ_CST);
}
inline u32 gw_type(const gw_entry *e)
{
    return e->id->device;
}

// "a".."z", then two letters; `out` holds at least 3 characters.
void gw_drive_name(u32 index, char *out);

// The row for `type` with a reference taken, or null. Drop it with
// gw_put_registration.
gw_registration *gw_find_registration(u32 type);
inline void gw_put_registration(gw_registration *reg)
{
    atomic_dec(&reg->refcnt);
}

// Part 2 of a card: the driver's init, the interrupt, the driver's start.
int htgw_init_part2_unlocked(gw_entry *entry, gw_registration *reg);
// Undoes it: a nonzero stop result is returned and the card stays started.
int htgw_cleanup_part2_unlocked(gw_entry *entry);
// Undoes a probe; global_lock held.
void htgw_cleanup_part1_unlocked(gw_entry *entry);

int htgw_init_one(pci_dev *pdev, const pci_device_id *id);
void htgw_remove_one(pci_dev *pdev);
irqreturn_t gateway_intr_handler(int irq, void *entry);
int rhook_gw_info(proc_reg *reg, char *buf, int len);
int busif_get_pci_props(pci_dev *pdev, u16 *devsta, u16 *lnksta);

// Management module 6.
int busif_mgmt_fn(u64 addr, u64 len, int compat);

extern const pci_device_id htgw_tbl[];
} // namespace ncxcommon
