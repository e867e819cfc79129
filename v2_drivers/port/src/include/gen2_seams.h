// The per-controller steps the second generation's bring-up takes from the
// controller's geometry, microcode, slice registers, card information and
// calibration, reached through namespace gen2_seams. Each is a stand-in in
// gen2_seams.cc until its own code serves this generation; it then leaves
// that file and its declaration here becomes `using ncxv2::<name>;`, so
// the bring-up's calls stay as they are.
#pragma once

#include "microcode.h"
#include "osprin_regs.h"
#include "port_card.h"
#include "queue_config.h"
#include "tsr_nand_cfi.h"

namespace ncxv2
{
namespace gen2_seams
{
// Geometry: FPGA version and reset detect, clock, working slices, the
// card-information row, channels per slice. 0 or a negative errno.
int init_find_gw_geometry(port_controller *ctl);
// Identification of every channel and subchannel: the subchannels' slice
// masks; the working slices that answered. 0 or a negative errno.
int update_info_from_cfi(port_controller *ctl);
// Served by the shared slice-register, identification and microcode code,
// and the second generation's ring configuration.
using ncxv2::dieid_read_all_chans_subchans;
using ncxv2::imem_init;
using ncxv2::init_global_wow_config;
using ncxv2::init_queue_config;
using ncxv2::nand_init_ic;
using ncxv2::osprin_check_delayed_write_support;
using ncxv2::osprin_write_chan_misc_setup;
using ncxv2::reset_subchan_status;
// PCIe DMA calibration and the write SRAM's clearing.
int pcie_calib(port_controller *ctl);
int sram_init(port_controller *ctl);
} // namespace gen2_seams
} // namespace ncxv2
