// The second generation's record for the shared port code. Its card
// sequences are in v2_drivers/port/src (gen2_init.cc, gen2_complete.cc).
#include "nand_params.h"
#include "gen2_port.h"
#include "port_gen.h"
#include "ynor.h"
#include "port_init.h"
#include "port_regs.h"

namespace ncxv2
{

namespace
{
bool card_gone_standin(port_card *)
{
    return false;
}

constexpr u32 beacon_devices[] = {NCX_PCI_DEVICE_GEN2_40, NCX_PCI_DEVICE_GEN2_41,
                                  NCX_PCI_DEVICE_GEN2_42, NCX_PCI_DEVICE_GEN2_43,
                                  NCX_PCI_DEVICE_GEN2_31};
} // namespace

constinit const port_generation port_gen = {
    .chip_init = chip_init,
    .chip_complete_init = chip_complete_init,
    .chip_shutdown = chip_shutdown,
    .card_gone = card_gone_standin,
    .ucode_ranges = gen2_ucode_ranges,
    .enor_device_ids = gen2_enor_device_ids,
    .nor = &gen2_nor,
    .nand_param_code = [](const nand_params *p) { return p->flash_type; },
    .nand_controllers = [](const nand_params *p) { return p->num_controllers; },
    .nand_card_slice_mask = [](const nand_params *p, u32 c) -> u64 {
        return c < PORT_MAX_CONTROLLERS ? p->ctrl_params[c].card_slice_mask : 0;
    },
    .imem_images = mc_imem_images_gen2,
    .cardinfo = cardinfo_gen2,
    .chip_regs = &gen2_chip_regs,
    .otp = &gen2_otp_layout,
    .oem = &gen2_oem_layout,
    .qformat = &gen2_qformat_layout,
    .sim_3ch_default = 0,
    .api = &gen2_port_api,
    // Slices by mask bit, in groups of three with capability bit 13, and
    // only those of the golden DBID.
    .masks_by_slice = true,
    .groups_of_3_bit = 1u << 13,
    .dbid_limits_slices = true,
    // The generation's own geometry steps (gen2_geometry.cc).
    .gw_params = gen2_gw_params,
    .select_ecc_row = gen2_select_ecc_row,
    .channel_config = gen2_channel_config,
    .gw_types = gen2_gw_types, // types 4-7 by device; 8 unexpected
    .fw_versions = gen2_fw_versions,
    .web_timing = {0x79, 9},
    .flash_config_base = 0,
    .column_offset_by_bch24 = false,
    .decc_default_40 = -1, // bch_24
    // Write SRAM: 24 KB older, 40 KB newer; transfers in groups of four.
    .sram_bytes = {24576, 40960},
    .sram_word_addr = gen2_sram_word_addr,
    .sram_xfer_entry = gen2_sram_xfer_entry,
    .sram_zero_group = 4,
    .calib_sum_rc = -ENXIO,
    // The monitor's limits; only the first protocol resets it.
    .i2c_limits = gen2_i2c_limits,
    .i2c_reset_v2 = false,
    // Management module 0: the beacon in the card window, DECC changes with
    // capability bit 10, the beacon of a probed card of any of the five
    // ids; the views: this family's controller name and sensor lines,
    // data-path protection and queue state per controller, endurance by ECC
    // level, the OEM record's OUI24, manufacturing records up to version 5.
    .views = {.beacon_reg = 0x500,
              .decc_capability = 1u << 10,
              .beacon_devices = beacon_devices,
              .info_health = true,
              .hw_name = "Lumenrax II/III",
              .sensor_prefix = "v2",
              .dpp_shown = true,
              .hw_state_shown = true,
              .by_ecc_level = true,
              .oem_oui24_shown = true,
              .otp_v6_shown = false,
              .dbghwregs = false},
};

} // namespace ncxv2
