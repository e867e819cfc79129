// Card sensors: temperatures (Kelvin; 273 is 0 C), supply voltage, power and
// current behind the I2C monitor, the on-chip temperature register, and reads
// of the secondary controller's PCIe configuration space. Without working
// sensors the readers answer neutral values (273 K, 0).
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

#include "port_card.h"

namespace NCX_NS
{

#define KELVIN_0C 273

int fc_temperature_read(port_controller *ctl);
int fc_fpgatemperature_read_v2(port_controller *ctl);
int fc_pcbtemperature_read_v2(port_controller *ctl);
int fc_temperature_read_pardix(port_controller *ctl);
int gw_temperature_read(port_card *card);
void gw_seq_printf_temperature(seq_file *m, const char *label, int kelvin);

int gw_read_voltage_mV(port_card *card);
int gw_read_power_mW(port_card *card);
int gw_read_current_mA(port_card *card);

int read_secondary_pcie_config_dword(port_card *card, u32 offset, u32 *out);
int read_secondary_pcie_config_word(port_card *card, u32 offset, u16 *out);
int read_secondary_pcie_config_byte(port_card *card, u32 offset, u8 *out);

// verify_got_val, the read-back comparison of the register code, is declared
// with the direct access in osprin_regs.h.

} // namespace NCX_NS
