// The per-controller steps the second generation's bring-up takes from the
// shared geometry, microcode, slice-register, identification and
// calibration code, named in one place (namespace gen2_seams) so the
// bring-up reads as the list of its steps.
#pragma once

#include "microcode.h"
#include "osprin_regs.h"
#include "pcie_calib.h"
#include "port_display.h"
#include "port_init.h"
#include "port_card.h"
#include "queue_config.h"
#include "tsr_nand_cfi.h"

namespace ncxv2
{
namespace gen2_seams
{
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
// Geometry, identification, PCIe DMA calibration and the write SRAM's
// clearing: the shared code, with this generation's part of port_gen.
using ncxv2::init_find_gw_geometry;
using ncxv2::pcie_calib;
using ncxv2::sram_init;
using ncxv2::update_info_from_cfi;
} // namespace gen2_seams
} // namespace ncxv2
