// The second generation's card bring-up beyond what the shared port code
// declares (port_init.h: chip_init, chip_complete_init, chip_shutdown).
#pragma once

#include "plat/types.h"

#include "port_gen.h"

namespace ncxv2
{
// Tunable: 1 (default) waits up to 60 s for the CC bit and fails the
// bring-up on a clear PG or CC bit; 0 only logs them.
extern u32 check_pg_cc;

// ---- what the generation plugs into the shared geometry, SRAM and I2C
// code (gen2_geometry.cc; the record in v2_drivers/ncxv2/port_gen2.cc)

// Version tables by gateway type 0 to 7, gateway types by device id, and
// the I2C monitor's limits.
extern const fw_version_row *const gen2_fw_versions[8];
extern const gw_type_row gen2_gw_types[4];
extern const i2c_limit_row gen2_i2c_limits[11];
// Capability bits and I2C protocol by device id: 0, or -EINVAL for a
// device that is not a second-generation one (older gateway: nothing).
int set_gw_params(port_card *card);
// The geometry's gateway step: the gateway microcode for the FPGA version,
// the PCI revision and set_gw_params. 0 or a negative errno.
int gen2_gw_params(port_controller *ctl);
// The ECC level's row: by device on a newer gateway, by the row's flash
// type on the older one. 0, -EINVAL or -ENOENT.
int gen2_select_ecc_row(port_controller *ctl);
// Device 0x42 has three channels per slice.
void gen2_channel_config(port_controller *ctl);
// Direct-access address of SRAM word `word` of channel `ch`.
u32 gen2_sram_word_addr(const port_card *card, u32 ch, u32 word);
// The calibration and zeroing transfer entry.
void gen2_sram_xfer_entry(port_controller *ctl, nand_op *op, const sram_xfer &x);
// Logs each tunable that differs from its default.
void init_dump_module_params(void);
} // namespace ncxv2
