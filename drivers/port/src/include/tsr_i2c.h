// The I2C master to the card's power and temperature monitor, behind
// controller 0. Capability level 2 uses the controller's indirect monitor
// interface (polled copies, indirect writes: bus protocol version 2); other
// cards drive the byte-level master core (version 1). The registers are
// controller 0's ("PreScaleReglo" to "TempCommandReg" of the core,
// "_TmpIndirCtrl" to "_DeviceId" of the indirect interface).
#pragma once

#include "plat/kernel.h"

#include "port_card.h"

namespace NCX_NS
{

#define I2C_INDIR_BUSY (1u << 24)
#define I2C_INDIR_ERROR (1u << 26)
#define I2C_POLL_STOP (1u << 24)

// Version 1 core commands and status.
#define I2C_CMD_START_WRITE 0x90u
#define I2C_CMD_WRITE 0x10u
#define I2C_CMD_WRITE_STOP 0x50u
#define I2C_CMD_READ 0x20u
#define I2C_CMD_READ_NACK_STOP 0x68u
#define I2C_STATUS_NOACK 0x80u
#define I2C_STATUS_TIP 0x3u

#define I2C_MONITOR_WRITE 0xB8u // bus address 0x5C
#define I2C_MONITOR_READ 0xB9u
#define I2C_MONITOR_ID 0x23FFu

// Monitor sensor registers.
#define I2C_REG_VOLTAGE 5
#define I2C_REG_POWER 6
#define I2C_REG_CURRENT 7
#define I2C_REG_PCB_TEMP0 8
#define I2C_REG_FPGA_TEMP0 9
#define I2C_REG_FPGA_TEMP1 10
#define I2C_REG_PCB_TEMP1 11

int tsr_i2c_setup(port_controller *ctl);
int tsr_i2c_reg_read(port_controller *ctl, u32 reg, u16 *val);
int tsr_i2c_reg_write(port_controller *ctl, u32 reg, u32 hi, u32 lo);
int tsr_i2c_reg_read_v1(port_controller *ctl, u32 reg, u16 *val);
int tsr_i2c_reg_write_v1(port_controller *ctl, u32 reg, u32 hi, u32 lo);
int tsr_i2c_reg_read_v2(port_controller *ctl, u32 reg, u16 *val);
int tsr_i2c_reg_write_v2(port_controller *ctl, u32 reg, u32 hi, u32 lo);
void enable_i2c_polling(port_controller *ctl);
void disable_i2c_polling(port_controller *ctl);
int I2c_check_for_tip(port_controller *ctl);
int I2c_check_op_done(port_controller *ctl);

} // namespace NCX_NS
