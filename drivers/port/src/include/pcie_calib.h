// PCIe calibration: how long a controller takes to move one 8 KB chunk per
// meta-slice between host memory and its write SRAM, each way, through its
// operation and response queues. The second generation's bring-up runs it;
// the third's does not. Each generation builds its own transfer entry
// (port_gen.sram_xfer_entry).
//
// The same queue runs the SRAM zeroing (port_display.h): both own the
// controller's queues while they run, before the scheduler installs its
// interrupt handler table and with no other operation outstanding.
#pragma once

#include "plat/kernel.h"

#include "op_queue.h"
#include "port_card.h"
#include "port_gen.h"

namespace NCX_NS
{

// 0, -ENOMEM, the generation's calib_sum_rc (a checksum mismatch), -EINVAL
// (a response for a group that was not sent, a failed transfer), -ETIME (no
// response or no interrupt for 9 seconds; also without a working metaslice,
// whose group 0 never answers), -ENODEV (the controller has no queue area).
int pcie_calib(port_controller *ctl);

// For each 512-byte sector of `buf` subtracts the sector's CRC-16 from `acc`.
void calculate_checksum(const u8 *buf, u32 len, u16 *acc);

// Handler of the temporary interrupt table: marks the interrupt as seen in
// the controller's run state (its data).
void my_handler(void *state);

// Processor cycles of the last calibration of this controller's card (both
// 0 when none ran since the card was brought up).
struct pcie_calib_cycles {
    u64 write_cycles;
    u64 read_cycles;
};
pcie_calib_cycles pcie_calib_result(port_controller *ctl);
// The card goes: its calibrations are forgotten.
void pcie_calib_forget(port_card *card);

// ---- one run of entries through the legacy queue

// The queue and the interrupt table a run needs: an operation queue (made
// for the session when the controller has none, from the controller's
// insertion pointer) and {my_handler, ctl} installed. 0, -ENODEV without a
// queue area, -ENOMEM.
struct lq_session {
    port_controller *ctl;
    op_queue *own_opq; // made here; freed by lq_end
};
int lq_begin(port_controller *ctl, lq_session *s);
// Puts the card's default interrupt table back and frees a queue made here.
void lq_end(lq_session *s);

struct lq_phase {
    const char *fail_text;    // logged per error entry: "SRAM Write Failed"
    const char *silence_text; // no response: "did not get a response in ..."
    const char *no_intr_text; // responses came, the interrupt did not
    u32 group;                // entries per response: 4, or 1
    bool check_sum;           // compare each response's checksum with `sum`
    u16 sum;
    // results
    bool failed;       // an error response came
    bool sum_mismatch; // a response's checksum differed
    u64 cycles;        // from issuing to the interrupt
};
// Issues `n` entries (at most 8) and collects one response per group;
// waits for the interrupt and hands the consumed queue positions back to
// the controller. 0, -EINVAL for a response naming a group not awaited,
// -ETIME after 9 seconds without a response or the interrupt, or the issue
// error.
int lq_run(port_controller *ctl, const nand_op *ops, u32 n, lq_phase *ph);

// The working metaslices of the controller, lowest first (at most 8).
u32 lq_metaslices(port_controller *ctl, u32 metas[8]);
// Tag and group count of entry i of n in groups of `group`.
void lq_group_tag(u32 i, u32 n, u32 group, sram_xfer *x);
// The generation's SRAM transfer entry (port_gen.sram_xfer_entry).
void lq_sram_entry(port_controller *ctl, nand_op *op, const sram_xfer &x);

// Bus mappings of the host buffers, counted with the hardware layer's;
// DMA_MAPPING_ERROR when the mapping fails.
u64 lq_map(port_controller *ctl, void *buf, u32 len, int to_device);
void lq_unmap(port_controller *ctl, u64 bus, u32 len, int to_device);

} // namespace NCX_NS
