// The per-controller steps the second generation's bring-up takes from the
// controller's geometry, microcode, slice registers, card information and
// calibration, reached through namespace gen2_seams. Each is a stand-in in
// gen2_seams.cc until its own code serves this generation; it then leaves
// that file and its declaration here becomes `using ncxv2::<name>;`, so
// the bring-up's calls stay as they are.
#pragma once

#include "port_card.h"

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
// Die ids of every channel and subchannel of the slices, checked.
int dieid_read_all_chans_subchans(port_controller *ctl, u64 slice_mask, int channels,
                                  int subchannels, s32 *subchannel_masks);
// Microcode of a phase ("init", "rt").
int imem_init(port_controller *ctl, const char *phase);
void nand_init_ic(port_controller *ctl);
void osprin_write_chan_misc_setup(port_controller *ctl, u32 value);
int osprin_check_delayed_write_support(port_controller *ctl);
void init_global_wow_config(port_controller *ctl);
void reset_subchan_status(port_controller *ctl, u32 subchannel, u32 channel, u64 mask);
// The three rings' registers at start.
int init_queue_config(port_controller *ctl);
// PCIe DMA calibration and the write SRAM's clearing.
int pcie_calib(port_controller *ctl);
int sram_init(port_controller *ctl);
} // namespace gen2_seams
} // namespace ncxv2
