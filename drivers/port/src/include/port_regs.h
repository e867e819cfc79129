// The controller's register map and the port layer's pseudo registers.
//
// Each controller gets a table of its hardware registers as register
// descriptors (hidden: never in the register tree); every CSR access of the
// register programming, the microcode loader and the sensors goes through
// the address held in one of them. The card and each controller publish
// pseudo registers (displays, queue dumps, generic CSR access).
//
// The card and controller fields that these parts use are grouped in the
// card object (port_card_regs, port_card.h), reached through card_regs and
// ctl_regs.
#pragma once

#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/seq_file.h"

#include "fmm_debug.h"
#include "hwdef/mc_tables.h"
#include "port_card.h"
#include "proc_reg.h"

namespace NCX_NS
{
using namespace ncx_hw;

#define FC_CHIP_REGS 103     // positions of the hardware tables (the largest generation's)
#define PSEUDO_REG_SET 13    // descriptors of a pseudo-register set
#define FC_CSR_SPAN 0x100000 // offsets the generic CSR registers may reach

// Owner, CSR base and feature of one register set; the hooks find it
// through the descriptor's data pointer.
struct pseudo_reg_ctx {
    void *owner;          // port_card (card-level set) or port_controller
    u8 __iomem *csr_base; // controller's register window; null for the card
    ncxcommon::debugctrl *feature;
};

static inline port_card_regs *card_regs(port_card *card)
{
    return &card->regs;
}
static inline port_ctl_regs *ctl_regs(port_controller *ctl)
{
    return &ctl->card->regs.ctl[ctl->index];
}

// Positions in a controller's hardware table.
enum fc_chip_reg {
    CR_GATEWAYCMD = 0,
    CR_GATEWAYDIAGREAD,
    CR_GATEWAYHTDMAWRITE,
    CR_GATEWAYMISCCONFIG,
    CR_GATEWAYRTLREV,
    CR_FLASHLOADERADDR,
    CR_FLASHLOADERDATA,
    CR_FLASHLOADERSTATUS,
    CR_BAR1INBAR0,
    CR_PCIEPKTSIZE,
    CR_GWFREQUENCY,
    CR_INTRREQUESTED = 11,
    CR_INTRACKED,
    CR_INTRSUMMARYWRITES,
    CR_DIMMRESET,
    CR_OSPRININTERRUPTCMD,
    CR_OSPRININTERRUPTSTATUS,
    CR_FLASHLOADERCMD,
    CR_TEMPERATUREREAD,
    CR_SLICEDIRECTWRITE0 = 19,    // + meta-slice
    CR_SLICEDIRECTREADADDR0 = 27, // + meta-slice
    CR_SLICEDIRECTREADDATA0 = 35, // + meta-slice
    CR_OPERATIONQUEUEPTRBASE = 43,
    CR_OPERATIONQUEUEINSERTIONPTR,
    CR_OPERATIONQUEUEREMOVALPOINTER,
    CR_RESPONSEQUEUEPTRBASE,
    CR_RESPONSEQUEUEINSERTIONPTR,
    CR_RESPONSEQUEUEREMOVALPOINTER,
    CR_ERRQUEUEPTRBASE,
    CR_ERRQUEUEINSERTIONPTR,
    CR_ERRQUEUEREMOVALPOINTER,
    CR_QUEUEPROCESSCONTROL,
    CR_QUEUEPROCESSINTRSTATUS,
    CR_RESPQUEUEINTRENABLE,
    CR_TEMPERATUREINTRENABLE = 55,
    CR_TEMPERATUREINTRSTATUS,
    CR_PERFREG,
    CR_SRCTAGALLOC = 58,
    CR_ENDPOINTBAR0,
    CR_SECONDARYPCIECTRL,
    CR_SECONDARYPCIWDATA,
    CR_SECONDARYPCIRDATA,
    CR_LATCHCOMPLETION,
    CR_DMAREADPARITYDETECTION,
    CR_PRESCALEREGLO,
    CR_PRESCALEREGHI,
    CR_TEMPCTR,
    CR_TEMPTRANSMITREG,
    CR_TEMPCOMMANDREG,
    CR_MISCINTRSTATUS,
    CR_CRAMERRORSIMULATOR,
    CR_RESETDETECTSTATUS,
    CR_GWTIMERVAL0 = 73, // + timer
    CR_GWTIMERSTATUS = 77,
    CR_GWTIMERMASK,
    CR_BOARDID = 79,
    CR_CAPCHARGETIMER,
    CR_ALERTINTENABLE,
    CR_ALERTSTATUS,
    CR_TMPINDIRCTRL,
    CR_TMPINDIRSTAT,
    CR_TMPPOLLCTRL,
    CR_TMPI2CCFG,
    CR_CONFIGREG,
    CR_STATUS_ALERTMASKREG,
    CR_SHUNT_BUSVOLTAGEREG,
    CR_POWER_CURRENTREG,
    CR_LOCALTEMP_REMOTETEMP1REG,
    CR_REMOTETEMP2_3REG,
    CR_DEVICEID,
    CR_DBGMODECFGREG = 94,
    CR_TIMEOUTMODECFGREG,
    CR_SBPENDREG,
    CR_CMDPENDDREG,
    CR_OPSTAGECNTREG,
    CR_DEPENDCNTREG,
    CR_SEMACNTREG,
    CR_COMPLETIONCNTREG,
    CR_WOWWRITECNTREG,
};
static_assert(CR_WOWWRITECNTREG == FC_CHIP_REGS - 1);

// The CSR address of a hardware-table register of the controller.
static inline u8 __iomem *fc_reg(port_controller *ctl, int pos)
{
    return (u8 __iomem *)(uintptr_t)ctl_regs(ctl)->chip_regs[pos].value;
}
static inline u64 fc_reg_read(port_controller *ctl, int pos)
{
    return readq(fc_reg(ctl, pos));
}
static inline void fc_reg_write(port_controller *ctl, int pos, u64 val)
{
    writeq(val, fc_reg(ctl, pos));
}

// Register flags of the register sets (the tree's flags plus 0x01 and 0x80,
// which the tree carries: 0x80 keeps an indirect register listed).
#define REG_F_CARRIED 0x01ull
#define REG_F_SEQ 0x80ull
#define FC_REG_W 0x07ull    // writable hardware register
#define FC_REG_R 0x05ull    // read-only hardware register
#define FC_REG_R_NL 0x45ull // read-only, not listed

// ---- creation and removal

// init_reg_single2 with the context's feature as owner and the context as
// data; an indirect register gets the context's CSR base added to its value
// and, unless flag 0x80 is given, is hidden.
int init_reg_wrapper(u64 value, ncxcommon::proc_reg *reg, const char *name, char suffix, u64 flags,
                     pseudo_reg_ctx *ctx);
// `count` descriptors named `base` plus '0'..'9', 'A'..'F', the CSR offset
// advancing by `stride`. -EINVAL above 16; 0 for none; rolls back on error.
int init_reg_multiple(u64 offset, ncxcommon::proc_reg *first, const char *base, int count,
                      u64 stride, u64 flags, pseudo_reg_ctx *ctx);

// A generation's hardware table: the first `count` positions of the shared
// table, at the offsets of its column (0 the second generation's, 1 the
// third's). The second generation's ends with `_DeviceId` (94 descriptors).
struct chip_reg_set {
    u8 column;
    u32 count;
};
inline constexpr chip_reg_set gen2_chip_regs = {0, CR_DEVICEID + 1};
inline constexpr chip_reg_set gen3_chip_regs = {1, FC_CHIP_REGS};
static_assert(gen2_chip_regs.count == 94);
// Descriptors of a controller of this module's generation.
u32 fc_chip_reg_count();

// The controller's hardware table in `block` (fc_chip_reg_count()
// descriptors); the context, also kept in the controller, or null.
pseudo_reg_ctx *init_fc_chip_regs(port_controller *ctl, u8 __iomem *csr_base,
                                  ncxcommon::debugctrl *feature, ncxcommon::proc_reg *block,
                                  int current_family);
void cleanup_fc_chip_regs(port_controller *ctl);

// `which`: 0 for the card-level set, controller number + 1 for a
// controller's. 0 or -ENOMEM (the whole set removed).
int setup_pseudo_registers(ncxcommon::proc_reg *set, pseudo_reg_ctx *ctx, int current_family,
                           int which);
pseudo_reg_ctx *init_gw_pseudo_regs(port_card *card, ncxcommon::debugctrl *feature,
                                    ncxcommon::proc_reg *set, int current_family);
pseudo_reg_ctx *init_fc_pseudo_regs(port_controller *ctl, u8 __iomem *csr_base,
                                    ncxcommon::debugctrl *feature, ncxcommon::proc_reg *set,
                                    int current_family);
void cleanup_gw_pseudo_regs(port_card *card);
void cleanup_fc_pseudo_regs(port_controller *ctl);

// ---- hooks
int rhook_gread(ncxcommon::proc_reg *reg, char *buf, int len);
int whook_gread(ncxcommon::proc_reg *reg, u64 value, const char *text, int len);
int whook_gwrite(ncxcommon::proc_reg *reg, u64 value, const char *text, int len);
int rhook_gw_queue_req(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int rhook_gw_queue_resp(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int rhook_gw_queue_err(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_info(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_gw_info(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_ms2slinfo(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_diags(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int hw_regs_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int whook_dieid_persist(ncxcommon::proc_reg *reg, u64 value, const char *text, int len);
// 1 to I2C_SAMPLING_FACTOR_MAX (hexadecimal text); -EINVAL otherwise.
int whook_i2c_sampling_factor(ncxcommon::proc_reg *reg, u64 value, const char *text, int len);

// Whether a generic CSR access of 8 bytes at `off` stays inside the window.
bool gcsr_offset_ok(const pseudo_reg_ctx *ctx, u64 off);


// Positions in a pseudo-register set.
enum {
    PR_GW_INFO,
    PR_GW_DIEID_PERSIST,
    PR_GW_DBGHWREGS,
    PR_GW_MS2SLINFO,
    PR_GW_I2C_SF,
    PR_GW_DIAGS
};
enum {
    PR_FC_INFO,
    PR_FC_GWQUEUE_REQ,
    PR_FC_GWQUEUE_RESP,
    PR_FC_GWQUEUE_ERR,
    PR_FC_GREAD,
    PR_FC_GWRITE
};

#define GWQUEUE_DUMP_BUF 65536
#define GWQUEUE_REQ_ITEMS 4096
#define GWQUEUE_ERR_ITEMS 2048
#define GW_DIAGS_ITEMS 16
#define I2C_SAMPLING_FACTOR_DEFAULT 16
// Each sample is one I2C transfer of the reading it averages: 256 keeps a
// power or current reading well under a second on a real bus (about 128 ms
// at 0.5 ms a transfer) while averaging far more than the noise needs.
#define I2C_SAMPLING_FACTOR_MAX 256

} // namespace NCX_NS
