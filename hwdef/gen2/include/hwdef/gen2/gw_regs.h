// The second-generation gateway's registers: offsets inside a controller's
// window of BAR 0 (window = BAR 0 + (CSR length / controllers) x index) and
// the bits both the driver and the card model decode. 64-bit registers
// unless noted.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{
namespace gw2
{

// ---- PCI identity
constexpr u16 DEV_OLDER = 0x31; // older gateway: one controller, 16 slices
constexpr u16 DEV_V2 = 0x40;
constexpr u16 DEV_V2_WEB = 0x41;
constexpr u16 DEV_V2_18PKG = 0x42;
constexpr u16 DEV_V2_WEB_NODECC = 0x43;
constexpr u16 SUBSYS_OLDER_TURBO = 0x35; // gateway type 0
constexpr u16 SUBSYS_OLDER_LP = 0x36;    // types 1, 2, 3 for PCI revisions 2, 3, 4

constexpr bool is_newer(u16 device)
{
    return device >= DEV_V2 && device <= DEV_V2_WEB_NODECC;
}

// ---- geometry
constexpr unsigned NEWER_SLICES = 12, NEWER_METASLICES = 6, NEWER_MAX_CONTROLLERS = 2;
constexpr unsigned OLDER_SLICES = 16, OLDER_METASLICES = 8;
// Slices of metaslice m, (a, b): newer (2m, 2m + 1); older (0,2), (1,3),
// (4,6), (5,7), ...
constexpr unsigned metaslice_a(bool newer, unsigned m)
{
    return newer ? 2 * m : (m / 2) * 4 + (m & 1);
}
constexpr unsigned metaslice_b(bool newer, unsigned m)
{
    return metaslice_a(newer, m) + (newer ? 1 : 2);
}

// ---- card window
constexpr u64 CSR_BEACON = 0x500; // 32-bit; its bits are the operator's

// ---- controller registers (the register table)
constexpr u64 bar1inbar0 = 0x00000;
constexpr u64 pciepktsize = 0x00200;
constexpr u64 gwfrequency = 0x00300; // low 8 bits MHz
constexpr u64 PerfReg = 0x00400;
constexpr u64 BoardId = 0x00900;
constexpr u64 DmaReadParityDetection = 0x00B00;
constexpr u64 SrcTagAlloc = 0x00C00;
constexpr u64 MiscIntrStatus = 0x00F00;
constexpr u64 AlertIntEnable = 0x01000;
constexpr u64 AlertStatus = 0x01100;
constexpr u64 operationqueueptrbase = 0x10000;
constexpr u64 operationqueueinsertionptr = 0x10010;
constexpr u64 operationqueueremovalpointer = 0x10020;
constexpr u64 responsequeueptrbase = 0x10040;
constexpr u64 responsequeueinsertionptr = 0x10050;
constexpr u64 responsequeueremovalpointer = 0x10060;
constexpr u64 respqueueintrenable = 0x10070;
constexpr u64 errqueueptrbase = 0x10080;
constexpr u64 errqueueinsertionptr = 0x10090;
constexpr u64 errqueueremovalpointer = 0x100A0;
constexpr u64 queueprocesscontrol = 0x10100;
constexpr u64 queueprocessintrstatus = 0x10110; // host writes 1 (32-bit): re-arm
constexpr u64 slicedirectwrite0 = 0x30800;
constexpr u64 slicedirectreadaddr0 = 0x30810;
constexpr u64 slicedirectreaddata0 = 0x30820;
constexpr u64 SLICEDIRECT_STRIDE = 0x1000; // register k at base + k x stride, k = 0-7
constexpr unsigned SLICEDIRECT_COUNT = 8;
constexpr u64 IntrRequsted = 0x40000;
constexpr u64 IntrAcked = 0x40010;
constexpr u64 IntrSummaryWrites = 0x40020;
constexpr u64 dimmreset = 0x40200;
constexpr u64 osprininterruptcmd = 0x40300;
constexpr u64 osprininterruptstatus = 0x40310;
constexpr u64 gwtimerval0 = 0x50000; // timer k at + 16 x k, k = 0-3
constexpr u64 gwtimerstatus = 0x50040;
constexpr u64 gwtimermask = 0x50050;
constexpr u64 gatewaycmd = 0x70000;
constexpr u64 gatewaydiagread = 0x70200;
constexpr u64 CramErrorSimulator = 0x70400;
constexpr u64 gatewayhtdmawrite = 0x70700;
constexpr u64 gatewayrtlrev = 0x70900;
constexpr u64 gatewaymiscconfig = 0x70A00;
constexpr u64 EndpointBar0 = 0xD0140;
constexpr u64 SecondaryPCIeCtrl = 0xD0200;
constexpr u64 SecondaryPciWdata = 0xD0210;
constexpr u64 SecondaryPciRdata = 0xD0220;
constexpr u64 LatchCompletion = 0xD0280;
constexpr u64 TemperatureRead = 0xE0000;
constexpr u64 TemperatureIntrEnable = 0xE0300;
constexpr u64 TemperatureIntrStatus = 0xE0400;
constexpr u64 CapChargeTimer = 0xE0600;
constexpr u64 ResetDetectStatus = 0xE0700;
constexpr u64 PreScaleReglo = 0xE0800;
constexpr u64 PreScaleReghi = 0xE0900;
constexpr u64 TempCTR = 0xE0A00;
constexpr u64 TempTransmitReg = 0xE0B00; // write: byte to send; read: byte received
constexpr u64 TempCommandReg = 0xE0C00;  // write: command; read: status
constexpr u64 _TmpIndirCtrl = 0xE2000;
constexpr u64 _TmpIndirStat = 0xE2100;
constexpr u64 _TmpPollCtrl = 0xE2200;
constexpr u64 _TmpI2CCfg = 0xE2300;
constexpr u64 _ConfigReg = 0xE3000;
constexpr u64 _Status_AlertMaskReg = 0xE3100;
constexpr u64 __Shunt_BusVoltageReg = 0xE3200;     // bits 0-15 monitor reg 4, 16-31 reg 5
constexpr u64 _Power_CurrentReg = 0xE3300;         // regs 6 / 7
constexpr u64 _LocalTemp_RemoteTemp1Reg = 0xE3400; // regs 8 / 9
constexpr u64 _RemoteTemp2_3Reg = 0xE3500;         // regs 10 / 11
constexpr u64 _DeviceId = 0xE3F00;                 // bits 16-31 the monitor's id
constexpr u64 flashloaderaddr = 0xF0000;           // NOR AR (32-bit)
constexpr u64 flashloaderdata = 0xF0100;           // NOR DA (32-bit)
constexpr u64 flashloadercmd = 0xF0200;
constexpr u64 flashloaderstatus = 0xF0300; // NOR ST (32-bit)
// A controller's registers lie below 1 MB: its window holds at least that.
constexpr u64 WINDOW_MIN = 0x100000;

constexpr u64 slicedirectwrite(unsigned k)
{
    return slicedirectwrite0 + SLICEDIRECT_STRIDE * k;
}
constexpr u64 slicedirectreadaddr(unsigned k)
{
    return slicedirectreadaddr0 + SLICEDIRECT_STRIDE * k;
}
constexpr u64 slicedirectreaddata(unsigned k)
{
    return slicedirectreaddata0 + SLICEDIRECT_STRIDE * k;
}
constexpr u64 gwtimerval(unsigned k)
{
    return gwtimerval0 + 16 * k;
}

// ---- BoardId
constexpr u64 BOARDID_PG = 1ull << 63;
constexpr u64 BOARDID_CC = 1ull << 56;
constexpr u64 BOARDID_TWO_CONTROLLERS = 1ull << 16;
constexpr u64 BOARDID_ID_MASK = 0xF;

// ---- flash loader
constexpr u32 FLCMD_OLDER_SELECT = 1u << 0; // cleared by the older bring-up; set at release
constexpr u32 FLCMD_CHIP_SELECT = 1u << 15; // older gateway: NOR chip 1
constexpr u32 FLCMD_STROBE = 1u << 23;      // newer loader strobe, held 1 us
constexpr u32 FLCMD_DB_A = 1u << 29;        // daughter-board configuration steps
constexpr u32 FLCMD_DB_B = 1u << 30;
constexpr u32 FLST_CPLD_SHIFT = 24, FLST_CPLD_MASK = 0xF;
constexpr u32 FLST_DB_SUCCESS = 1u << 28;
constexpr u32 FLST_SECONDARY_IMAGE = 1u << 29;
constexpr u32 FLST_DB_ERROR = 1u << 30;
constexpr u32 FLST_BUSY = 1u << 31;
constexpr u32 FLST_FLASH_SHIFT = 16, FLST_FLASH_MASK = 0xFF;
constexpr u32 FLASH_STATUS_OK = 0x80;
constexpr u32 FLASH_STATUS_LOCKED = 0xA2; // erase or program of a locked block
constexpr u32 FLASH_STATUS_FAILED = 0x90; // the chip refused the operation
// The CPLD fields of flashloaderstatus exist above this RTL revision.
constexpr u32 RTLREV_HAS_CPLD = 0xA82C;

// ---- older FPGA load through flashloaderaddr
constexpr u32 FPGA_DONE = 1u << 31;
constexpr u32 FPGA_RDBY = 1u << 28;
constexpr u32 FPGA_START = 0x10000000;
constexpr u32 FPGA_LOAD = 0x10800000;
constexpr u32 FPGA_LOADED = 0x90C00000;

// ---- ResetDetectStatus (low two bits)
constexpr u64 RESET_POWER_CYCLE = 0, RESET_REBOOT = 1, RESET_NONE = 2, RESET_SETTLED = 3;

// ---- secondary endpoint
constexpr u64 SECONDARY_LATCH = 1;      // SecondaryPCIeCtrl: latch EndpointBar0
constexpr u64 SECONDARY_CFG_READ = 0xD; // | ((offset & 0xFFF) << 8)
constexpr u64 LATCH_DONE = 1;

// ---- freeze marker (slicedirectwrite0)
constexpr u64 FREEZE_TAG = 0xBEEF;
constexpr u64 freeze_word(u32 status)
{
    return ((0xBEEF0000ull | (status & 0xFFFF)) << 32) | 0x8100;
}

// ---- MiscIntrStatus, DmaReadParityDetection
constexpr u64 MISC_CRAM = 1u << 0, MISC_DPARITY = 1u << 4, MISC_SPARITY = 1u << 12;
constexpr u64 DPP_ON = 1u << 8, DPP_CRAM_INTR = 1u << 4;
constexpr u64 ALERT_POWER = 1;

// ---- I2C monitor
constexpr u8 I2C_ADDR_W = 0xB8, I2C_ADDR_R = 0xB9;
constexpr u16 MONITOR_DEVICE_ID = 0x23FF;
constexpr u8 MONITOR_ID_REG = 0xFF;
constexpr u8 I2C_CTR_ENABLE = 0x80;
constexpr u8 I2C_CMD_START_WRITE = 0x90, I2C_CMD_WRITE = 0x10, I2C_CMD_WRITE_STOP = 0x50;
constexpr u8 I2C_CMD_READ_ACK = 0x20, I2C_CMD_READ_NACK_STOP = 0x68;
constexpr u8 I2C_ST_TIP = 0x3, I2C_ST_NACK = 0x80;
constexpr u64 INDIR_WRITE = 0x3000000; // _TmpIndirCtrl: (r << 16) | this | (msb << 8) | lsb
constexpr u64 INDIR_BUSY = 1u << 24, INDIR_ERROR = 1u << 26;
constexpr u64 POLL_STOP = 1u << 24;

} // namespace gw2
} // namespace ncx_hw
