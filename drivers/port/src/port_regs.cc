/*
 * Builds the register entries of cards and controllers and supplies the hooks behind them. A table
 * of hardware registers, and a hand-written list of pseudo registers, are turned into entries of a
 * block the caller provides, all through init_reg_wrapper(). Each init call allocates a context
 * with the owner, the CSR base and the log feature; hooks reach their card or controller through
 * it unless set-up put the card itself into the entry. On success block and context are recorded
 * in the owner's state, where the matching cleanup call finds them. Entries must be cleaned up
 * before their context is freed, because they point to it.
 */
#include "port_regs.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "port_display.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_parse.h"
#include "port_qformat.h"
#include "plat/cred.h"

namespace NCX_NS
{
using ncxcommon::debugctrl;
using ncxcommon::proc_reg;

// ---- creation and removal

u32 fc_chip_reg_count()
{
    // The number of block positions this generation uses. Set-up and cleanup both go by it, so the
    // caller's block needs at least this many entries.
    return port_gen.chip_regs->count;
}

int init_reg_wrapper(u64 value, proc_reg *reg, const char *name, char suffix, u64 flags,
                     pseudo_reg_ctx *ctx)
{
    // For an indirect register `value` is an offset and becomes an address inside the controller's
    // window, so ctx->csr_base must be set. For others it goes through unchanged, as the entry's
    // starting value.
    if (flags & REG_F_INDIRECT) {
        value += (u64)(uintptr_t)ctx->csr_base;
        // An indirect register is hidden unless it is also flagged REG_F_SEQ.
        if (!(flags & REG_F_SEQ)) flags |= REG_F_HIDDEN;
    }
    return ncxcommon::init_reg_single2(value, reg, name, suffix, flags, ctx->feature, ctx);
}

// Sets up `count` neighbouring entries or none: when one fails, those before it are cleaned up and
// its error is returned.
int init_reg_multiple(u64 offset, proc_reg *first, const char *base, int count, u64 stride,
                      u64 flags, pseudo_reg_ctx *ctx)
{
    // The suffix is a single hexadecimal digit, which limits a run to 16 names.
    if (count > 16) {
        FMM_ERR(ctx->feature, "Too many (%d) entries in the call to init_reg_multiple(), max %d\n",
                count, 16);
        return -EINVAL;
    }
    for (int i = 0; i < count; i++) {
        // Index 9 gives '9', 10 gives 'A' and 15 gives 'F'.
        char suffix = (char)(i < 10 ? '0' + i : 'A' + i - 10);
        int rc = init_reg_wrapper(offset + stride * i, &first[i], base, suffix, flags, ctx);
        if (rc) {
            // Entry i is the one that failed, so just the i entries before it are undone.
            ncxcommon::cleanup_some_registers2(first, i);
            return rc;
        }
    }
    return 0;
}

namespace
{
// A run of hardware registers: `count` 1 is a single register; more are
// named by suffix.
struct chip_reg_run {
    // Position of the run's first register in the block; a run of 8 occupies pos to pos + 7.
    int pos;
    const char *name;
    u64 offset[2]; // by chip_reg_set::column: the second generation's, the third's
    int count;
    // Distance in bytes between neighbours, unused when count is 1. The four gwtimerval registers
    // with stride 16 lie at 0x50000, 0x50010, 0x50020 and 0x50030.
    u64 stride;
    u64 flags;
    bool current_only; // only on current-family controllers
};

// Rows must stay in position order, as setup_chip_registers() stops at the first row past the
// generation's count. A new row needs an offset for both columns, and its CR_ position must follow
// directly on the run before it.
constexpr chip_reg_run chip_reg_table[] = {
    {CR_GATEWAYCMD, "gatewaycmd", {0x70000, 0x70000}, 1, 0, FC_REG_W, false},
    {CR_GATEWAYDIAGREAD, "gatewaydiagread", {0x70200, 0x70200}, 1, 0, FC_REG_R, false},
    {CR_GATEWAYHTDMAWRITE, "gatewayhtdmawrite", {0x70700, 0x70700}, 1, 0, FC_REG_R, false},
    {CR_GATEWAYMISCCONFIG, "gatewaymiscconfig", {0x70A00, 0x70A00}, 1, 0, FC_REG_W, false},
    {CR_GATEWAYRTLREV, "gatewayrtlrev", {0x70900, 0x70900}, 1, 0, FC_REG_R_NL, false},
    {CR_FLASHLOADERADDR, "flashloaderaddr", {0xF0000, 0x80}, 1, 0, FC_REG_W, false},
    {CR_FLASHLOADERDATA, "flashloaderdata", {0xF0100, 0x88}, 1, 0, FC_REG_W, false},
    {CR_FLASHLOADERSTATUS, "flashloaderstatus", {0xF0300, 0x98}, 1, 0, FC_REG_R, false},
    {CR_BAR1INBAR0, "bar1inbar0", {0x0, 0x0}, 1, 0, FC_REG_W, false},
    {CR_PCIEPKTSIZE, "pciepktsize", {0x200, 0x200}, 1, 0, FC_REG_W, false},
    {CR_GWFREQUENCY, "gwfrequency", {0x300, 0x300}, 1, 0, FC_REG_R, false},
    {CR_INTRREQUESTED, "IntrRequsted", {0x40000, 0x40000}, 1, 0, FC_REG_R, true},
    {CR_INTRACKED, "IntrAcked", {0x40010, 0x40010}, 1, 0, FC_REG_R, true},
    {CR_INTRSUMMARYWRITES, "IntrSummaryWrites", {0x40020, 0x40020}, 1, 0, FC_REG_R, true},
    {CR_DIMMRESET, "dimmreset", {0x40200, 0x1F10}, 1, 0, FC_REG_W, false},
    {CR_OSPRININTERRUPTCMD, "osprininterruptcmd", {0x40300, 0x40300}, 1, 0, FC_REG_W, false},
    {CR_OSPRININTERRUPTSTATUS, "osprininterruptstatus", {0x40310, 0x40310}, 1, 0, FC_REG_W, false},
    {CR_FLASHLOADERCMD, "flashloadercmd", {0xF0200, 0x90}, 1, 0, FC_REG_W, false},
    {CR_TEMPERATUREREAD, "TemperatureRead", {0xE0000, 0xE0000}, 1, 0, FC_REG_R, false},
    {CR_SLICEDIRECTWRITE0, "slicedirectwrite", {0x30800, 0x40800}, 8, 0x1000, FC_REG_W, false},
    {CR_SLICEDIRECTREADADDR0, "slicedirectreadaddr", {0x30810, 0x40810}, 8, 0x1000, FC_REG_W, false},
    {CR_SLICEDIRECTREADDATA0, "slicedirectreaddata", {0x30820, 0x40820}, 8, 0x1000, FC_REG_R, false},
    {CR_OPERATIONQUEUEPTRBASE, "operationqueueptrbase", {0x10000, 0x10000}, 1, 0, FC_REG_W, false},
    {CR_OPERATIONQUEUEINSERTIONPTR, "operationqueueinsertionptr", {0x10010, 0x10010}, 1, 0, FC_REG_W, false},
    {CR_OPERATIONQUEUEREMOVALPOINTER, "operationqueueremovalpointer", {0x10020, 0x10020}, 1, 0, FC_REG_R,
     false},
    {CR_RESPONSEQUEUEPTRBASE, "responsequeueptrbase", {0x10040, 0x10040}, 1, 0, FC_REG_W, false},
    {CR_RESPONSEQUEUEINSERTIONPTR, "responsequeueinsertionptr", {0x10050, 0x10050}, 1, 0, FC_REG_W, false},
    {CR_RESPONSEQUEUEREMOVALPOINTER, "responsequeueremovalpointer", {0x10060, 0x10060}, 1, 0, FC_REG_R, false},
    {CR_ERRQUEUEPTRBASE, "errqueueptrbase", {0x10080, 0x10080}, 1, 0, FC_REG_W, false},
    {CR_ERRQUEUEINSERTIONPTR, "errqueueinsertionptr", {0x10090, 0x10090}, 1, 0, FC_REG_R, false},
    {CR_ERRQUEUEREMOVALPOINTER, "errqueueremovalpointer", {0x100A0, 0x100A0}, 1, 0, FC_REG_W, false},
    {CR_QUEUEPROCESSCONTROL, "queueprocesscontrol", {0x10100, 0x10100}, 1, 0, FC_REG_W, false},
    {CR_QUEUEPROCESSINTRSTATUS, "queueprocessintrstatus", {0x10110, 0x10110}, 1, 0, FC_REG_R, false},
    {CR_RESPQUEUEINTRENABLE, "respqueueintrenable", {0x10070, 0x10070}, 1, 0, FC_REG_W, false},
    {CR_TEMPERATUREINTRENABLE, "TemperatureIntrEnable", {0xE0300, 0xE0300}, 1, 0, FC_REG_W, false},
    {CR_TEMPERATUREINTRSTATUS, "TemperatureIntrStatus", {0xE0400, 0xE0400}, 1, 0, FC_REG_W, false},
    {CR_PERFREG, "PerfReg", {0x400, 0x400}, 1, 0, FC_REG_W, false},
    {CR_SRCTAGALLOC, "SrcTagAlloc", {0xC00, 0xC00}, 1, 0, FC_REG_W, true},
    {CR_ENDPOINTBAR0, "EndpointBar0", {0xD0140, 0xD0140}, 1, 0, FC_REG_W, true},
    {CR_SECONDARYPCIECTRL, "SecondaryPCIeCtrl", {0xD0200, 0xD0200}, 1, 0, FC_REG_W, true},
    {CR_SECONDARYPCIWDATA, "SecondaryPciWdata", {0xD0210, 0xD0210}, 1, 0, FC_REG_W, true},
    {CR_SECONDARYPCIRDATA, "SecondaryPciRdata", {0xD0220, 0xD0220}, 1, 0, FC_REG_W, true},
    {CR_LATCHCOMPLETION, "LatchCompletion", {0xD0280, 0xD0280}, 1, 0, FC_REG_W, true},
    {CR_DMAREADPARITYDETECTION, "DmaReadParityDetection", {0xB00, 0xB00}, 1, 0, FC_REG_W, true},
    {CR_PRESCALEREGLO, "PreScaleReglo", {0xE0800, 0xE0800}, 1, 0, FC_REG_W, true},
    {CR_PRESCALEREGHI, "PreScaleReghi", {0xE0900, 0xE0900}, 1, 0, FC_REG_W, true},
    {CR_TEMPCTR, "TempCTR", {0xE0A00, 0xE0A00}, 1, 0, FC_REG_W, true},
    {CR_TEMPTRANSMITREG, "TempTransmitReg", {0xE0B00, 0xE0B00}, 1, 0, FC_REG_W, true},
    {CR_TEMPCOMMANDREG, "TempCommandReg", {0xE0C00, 0xE0C00}, 1, 0, FC_REG_W, true},
    {CR_MISCINTRSTATUS, "MiscIntrStatus", {0xF00, 0xF00}, 1, 0, FC_REG_R, true},
    {CR_CRAMERRORSIMULATOR, "CramErrorSimulator", {0x70400, 0x70400}, 1, 0, FC_REG_W, true},
    {CR_RESETDETECTSTATUS, "ResetDetectStatus", {0xE0700, 0xE0700}, 1, 0, FC_REG_R, true},
    {CR_GWTIMERVAL0, "gwtimerval", {0x50000, 0x50000}, 4, 16, FC_REG_W, true},
    {CR_GWTIMERSTATUS, "gwtimerstatus", {0x50040, 0x50040}, 1, 0, FC_REG_W, true},
    {CR_GWTIMERMASK, "gwtimermask", {0x50050, 0x50050}, 1, 0, FC_REG_W, true},
    {CR_BOARDID, "BoardId", {0x900, 0x900}, 1, 0, FC_REG_R, true},
    {CR_CAPCHARGETIMER, "CapChargeTimer", {0xE0600, 0xE0600}, 1, 0, FC_REG_R, true},
    {CR_ALERTINTENABLE, "AlertIntEnable", {0x1000, 0x1000}, 1, 0, FC_REG_W, true},
    {CR_ALERTSTATUS, "AlertStatus", {0x1100, 0x1100}, 1, 0, FC_REG_W, true},
    {CR_TMPINDIRCTRL, "_TmpIndirCtrl", {0xE2000, 0xE2000}, 1, 0, FC_REG_W, true},
    {CR_TMPINDIRSTAT, "_TmpIndirStat", {0xE2100, 0xE2100}, 1, 0, FC_REG_R, true},
    {CR_TMPPOLLCTRL, "_TmpPollCtrl", {0xE2200, 0xE2200}, 1, 0, FC_REG_W, true},
    {CR_TMPI2CCFG, "_TmpI2CCfg", {0xE2300, 0xE2300}, 1, 0, FC_REG_W, true},
    {CR_CONFIGREG, "_ConfigReg", {0xE3000, 0xE3000}, 1, 0, FC_REG_R, true},
    {CR_STATUS_ALERTMASKREG, "_Status_AlertMaskReg", {0xE3100, 0xE3100}, 1, 0, FC_REG_R, true},
    {CR_SHUNT_BUSVOLTAGEREG, "__Shunt_BusVoltageReg", {0xE3200, 0xE3200}, 1, 0, FC_REG_R, true},
    {CR_POWER_CURRENTREG, "_Power_CurrentReg", {0xE3300, 0xE3300}, 1, 0, FC_REG_R, true},
    {CR_LOCALTEMP_REMOTETEMP1REG, "_LocalTemp_RemoteTemp1Reg", {0xE3400, 0xE3400}, 1, 0, FC_REG_R, true},
    {CR_REMOTETEMP2_3REG, "_RemoteTemp2_3Reg", {0xE3500, 0xE3500}, 1, 0, FC_REG_R, true},
    {CR_DEVICEID, "_DeviceId", {0xE3F00, 0xE3F00}, 1, 0, FC_REG_R, true},
    {CR_DBGMODECFGREG, "DbgModeCfgreg", {0, 0x60000}, 1, 0, FC_REG_R, false},
    {CR_TIMEOUTMODECFGREG, "TimeoutModeCfgreg", {0, 0x60010}, 1, 0, FC_REG_R, false},
    {CR_SBPENDREG, "SBPendreg", {0, 0x60020}, 1, 0, FC_REG_R, false},
    {CR_CMDPENDDREG, "CMDPendDreg", {0, 0x60030}, 1, 0, FC_REG_R, false},
    {CR_OPSTAGECNTREG, "OPStageCntreg", {0, 0x60040}, 1, 0, FC_REG_R, false},
    {CR_DEPENDCNTREG, "DependCntreg", {0, 0x60050}, 1, 0, FC_REG_R, false},
    {CR_SEMACNTREG, "SemaCntreg", {0, 0x60060}, 1, 0, FC_REG_R, false},
    {CR_COMPLETIONCNTREG, "CompletionCntreg", {0, 0x60070}, 1, 0, FC_REG_R, false},
    {CR_WOWWRITECNTREG, "WOWwriteCntreg", {0, 0x600F0}, 1, 0, FC_REG_R, false},
};

// The runs cover positions 0 to 102 in order, each once; a generation's
// set is the first `count` positions.
constexpr bool chip_table_dense()
{
    // `next` is the position the coming row must have. The slicedirectwrite run has eight
    // registers, so the row after it must start eight positions higher; a gap, an overlap or a
    // swapped pair makes the check fail.
    int next = 0;
    for (const chip_reg_run &r : chip_reg_table) {
        if (r.pos != next) return false;
        next += r.count;
    }
    // Comparing the total as well catches rows missing at the end, which the loop alone would
    // accept.
    return next == FC_CHIP_REGS;
}
static_assert(chip_table_dense());

// Stops at the first error and leaves the entries made so far; init_fc_chip_regs() cleans up the
// whole block.
int setup_chip_registers(proc_reg *block, pseudo_reg_ctx *ctx, int current_family)
{
    const chip_reg_set &set = *port_gen.chip_regs;
    for (const chip_reg_run &r : chip_reg_table) {
        // A run is taken whole if its first position is below the count, so a generation's count
        // has to end on a run boundary.
        if (r.pos >= (int)set.count) break;
        // The skipped positions are not written at all, yet cleanup goes over them too. The block
        // must therefore arrive in a state that cleanup accepts for entries never set up.
        if (r.current_only && !current_family) continue;
        // The same register can sit elsewhere in each generation: flashloaderaddr is at 0xF0000 in
        // column 0 and at 0x80 in column 1.
        const u64 off = r.offset[set.column];
        int rc = r.count == 1 ? init_reg_wrapper(off, &block[r.pos], r.name, 0, r.flags, ctx)
                              : init_reg_multiple(off, &block[r.pos], r.name, r.count, r.stride,
                                                  r.flags, ctx);
        if (rc) return rc;
    }
    return 0;
}
} // namespace

// Returns the context, or null if the allocation or the set-up failed. The block is not freed here
// in either case, while the context belongs to the controller's state until
// cleanup_fc_chip_regs().
pseudo_reg_ctx *init_fc_chip_regs(port_controller *ctl, u8 __iomem *csr_base, debugctrl *feature,
                                  proc_reg *block, int current_family)
{
    pseudo_reg_ctx *ctx = (pseudo_reg_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) return nullptr;
    ctx->owner = ctl;
    ctx->csr_base = csr_base;
    ctx->feature = feature;
    if (setup_chip_registers(block, ctx, current_family)) {
        FMM_ERR(feature, "Call to setup_chip_registers() failed\n");
        // Covers the full count, since set-up does not report how far it got.
        ncxcommon::cleanup_some_registers2(block, (int)fc_chip_reg_count());
        kfree(ctx);
        return nullptr;
    }
    port_ctl_regs *r = ctl_regs(ctl);
    // Recorded only after full success, so a failed set-up never leaves a pointer to a freed
    // context here.
    r->chip_regs = block;
    r->chip_ctx = ctx;
    return ctx;
}

void cleanup_fc_chip_regs(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    // A null context means that nothing is set up, which makes a repeated cleanup, or one after a
    // failed init, harmless.
    if (!r->chip_ctx) return;
    ncxcommon::cleanup_some_registers2(r->chip_regs, (int)fc_chip_reg_count());
    kfree(r->chip_ctx);
    r->chip_ctx = nullptr;
}

// ---- pseudo registers

int setup_pseudo_registers(proc_reg *set, pseudo_reg_ctx *ctx, int current_family, int which)
{
    // `which` is 0 for the card's set and nonzero for a controller's. It also decides the type
    // ctx->owner is cast to, so the two must agree.
    int rc = 0;
    // The first failure stays in rc: later calls then create nothing and return null, so the hook
    // assignments below are skipped without a check of their own.
    auto reg = [&](int pos, u64 value, const char *name, u64 flags) {
        if (!rc) rc = init_reg_wrapper(value, &set[pos], name, 0, flags, ctx);
        return rc ? nullptr : &set[pos];
    };
    if (which == 0) {
        port_card *card = (port_card *)ctx->owner;
        if (proc_reg *r = reg(PR_GW_INFO, 0, "info", 0x180)) r->seq_show = show_gw_info;
        if (proc_reg *r = reg(PR_GW_DIEID_PERSIST, 0, "dieid_persist", REG_F_WRITABLE)) {
            r->write = whook_dieid_persist;
            // Replaces the context that the entry's data otherwise points to, because
            // whook_dieid_persist() casts it straight to a port_card. Hook and data have to be
            // changed together.
            r->data = card;
        }
        // Created only for generations that have this view. Otherwise the position stays unused.
        if (port_gen.views.dbghwregs)
            if (proc_reg *r = reg(PR_GW_DBGHWREGS, 0, "dbghwregs", 0x180)) {
                r->seq_show = hw_regs_show;
                r->data = card;
            }
        if (proc_reg *r = reg(PR_GW_MS2SLINFO, 0, "ms2slinfo", 0x180)) {
            r->seq_show = show_ms2slinfo;
            r->data = card;
        }
        // The default passed here is the entry's starting value; whook_i2c_sampling_factor() later
        // overwrites it in place.
        if (current_family)
            if (proc_reg *r =
                    reg(PR_GW_I2C_SF, I2C_SAMPLING_FACTOR_DEFAULT, "i2c_sampling_factor", 0)) {
                r->data = card;
                r->write = whook_i2c_sampling_factor;
            }
        if (proc_reg *r = reg(PR_GW_DIAGS, 0, "diags", 0x180)) {
            r->seq_show = show_diags;
            r->items = GW_DIAGS_ITEMS;
            r->data = card;
        }
    } else {
        port_controller *ctl = (port_controller *)ctx->owner;
        // Read once at set-up, so the controller's response entry size must be known before
        // init_fc_pseudo_regs() is called.
        u8 entry = ctl_regs(ctl)->resp_entry_size;
        if (proc_reg *r = reg(PR_FC_INFO, 0, "info", 0x180)) r->seq_show = show_info;
        if (proc_reg *r = reg(PR_FC_GWQUEUE_REQ, GWQUEUE_DUMP_BUF, "gwqueue_req", 0x1A0)) {
            r->seq_show = rhook_gw_queue_req;
            r->items = GWQUEUE_REQ_ITEMS;
        }
        if (proc_reg *r = reg(PR_FC_GWQUEUE_RESP, GWQUEUE_DUMP_BUF, "gwqueue_resp", 0x1A0)) {
            r->seq_show = rhook_gw_queue_resp;
            // As many entries as fit in the dump buffer: an entry size of 8 gives an eighth of its
            // bytes. A size of zero is replaced by 2 to avoid dividing by zero.
            r->items = GWQUEUE_DUMP_BUF / (entry ? entry : 2);
        }
        if (proc_reg *r = reg(PR_FC_GWQUEUE_ERR, GWQUEUE_DUMP_BUF, "gwqueue_err", 0x1A0)) {
            r->seq_show = rhook_gw_queue_err;
            r->items = GWQUEUE_ERR_ITEMS;
        }
        // A two-step access: writing stores an offset in the entry, and showing it reads the
        // register at that offset. Until the first write the offset is 0.
        if (proc_reg *r = reg(PR_FC_GREAD, 0, "genericread", REG_F_WRITABLE | REG_F_CARRIED)) {
            r->show = rhook_gread;
            r->write = whook_gread;
        }
        if (proc_reg *r = reg(PR_FC_GWRITE, 0, "genericwrite", REG_F_WRITABLE))
            r->write = whook_gwrite;
    }
    if (rc) {
        // Cleans all positions of the set, used or not, so this block too must arrive in a state
        // that cleanup accepts.
        ncxcommon::cleanup_some_registers2(set, PSEUDO_REG_SET);
        FMM_ERR(ctx->feature, "Call to setup_pseudo_registers() failed\n");
        // Whatever the cause was, the caller sees -ENOMEM.
        return -ENOMEM;
    }
    return 0;
}

// Returns a zeroed context with the three common fields filled in, or null if there is no memory.
// The caller owns it until it is stored in the card's or controller's state.
static pseudo_reg_ctx *pseudo_ctx_new(void *owner, u8 __iomem *csr_base, debugctrl *feature)
{
    pseudo_reg_ctx *ctx = (pseudo_reg_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (ctx) {
        ctx->owner = owner;
        ctx->csr_base = csr_base;
        ctx->feature = feature;
    }
    return ctx;
}

pseudo_reg_ctx *init_gw_pseudo_regs(port_card *card, debugctrl *feature, proc_reg *set,
                                    int current_family)
{
    // The card's set has no CSR window, so none of its entries may be flagged REG_F_INDIRECT or
    // use ctx->csr_base.
    pseudo_reg_ctx *ctx = pseudo_ctx_new(card, nullptr, feature);
    if (!ctx) return nullptr;
    if (setup_pseudo_registers(set, ctx, current_family, 0)) {
        // Set-up has already cleaned its entries when it fails, so the context can go at once.
        kfree(ctx);
        return nullptr;
    }
    port_card_regs *r = card_regs(card);
    r->pseudo_regs = set;
    r->pseudo_ctx = ctx;
    return ctx;
}

pseudo_reg_ctx *init_fc_pseudo_regs(port_controller *ctl, u8 __iomem *csr_base, debugctrl *feature,
                                    proc_reg *set, int current_family)
{
    pseudo_reg_ctx *ctx = pseudo_ctx_new(ctl, csr_base, feature);
    if (!ctx) return nullptr;
    // The 1 is added because 0 selects the card's set: controller 0 passes 1 and controller 1
    // passes 2.
    if (setup_pseudo_registers(set, ctx, current_family, (int)ctl->index + 1)) {
        kfree(ctx);
        return nullptr;
    }
    port_ctl_regs *r = ctl_regs(ctl);
    r->pseudo_regs = set;
    r->pseudo_ctx = ctx;
    return ctx;
}

void cleanup_gw_pseudo_regs(port_card *card)
{
    port_card_regs *r = card_regs(card);
    if (!r->pseudo_ctx) return;
    // The entries go first, as some still hold the context in their data; clearing the pointer
    // afterwards marks the set as gone.
    ncxcommon::cleanup_some_registers2(r->pseudo_regs, PSEUDO_REG_SET);
    kfree(r->pseudo_ctx);
    r->pseudo_ctx = nullptr;
}

void cleanup_fc_pseudo_regs(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    // Same order and same null test as for the card's set, so a second call does nothing.
    if (!r->pseudo_ctx) return;
    ncxcommon::cleanup_some_registers2(r->pseudo_regs, PSEUDO_REG_SET);
    kfree(r->pseudo_ctx);
    r->pseudo_ctx = nullptr;
}

// ---- hooks

// Generic CSR accesses are 8 bytes, aligned, inside the controller's
// window: anything else would reach another controller's registers or
// nothing at all.
bool gcsr_offset_ok(const pseudo_reg_ctx *ctx, u64 off)
{
    u64 limit = FC_CSR_SPAN;
    u64 len = ctl_regs((port_controller *)ctx->owner)->regs_len;
    // A recorded length of zero does not narrow the window; a length below the span does.
    if (len && len < limit) limit = len;
    // With a limit of 0x1000 the last offset accepted is 0xFF8. The test for at least 8 comes
    // before the subtraction, which would otherwise wrap to a huge bound.
    return !(off & 7) && limit >= 8 && off <= limit - 8;
}

int whook_gread(proc_reg *reg, u64, const char *text, int len)
{
    // Reading a controller register can clear what it reports:
    // administrators only, as for genericwrite.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    u64 off;
    if (port_parse_u64(text, 16, ~0ull, &off) || !gcsr_offset_ok((pseudo_reg_ctx *)reg->data, off))
        return -EINVAL;
    // Only the offset is kept; the register itself is not read until rhook_gread() runs.
    reg->value = off;
    return len;
}

int rhook_gread(proc_reg *reg, char *buf, int len)
{
    pseudo_reg_ctx *ctx = (pseudo_reg_ctx *)reg->data;
    u64 off = reg->value;
    // Checked again at the point of use, because the stored value can also be the one from set-up.
    if (!gcsr_offset_ok(ctx, off)) return -EINVAL;
    if (len <= 0) return 0;
    int n = snprintf(buf, (size_t)len, "%llx", (unsigned long long)readq(ctx->csr_base + off));
    // snprintf() returns the length it wanted, not what it stored. With len 4 and a register value
    // of 0x12345 it returns 5, but three digits are in the buffer, so 3 is reported.
    return n < len ? n : len - 1;
}

int whook_gwrite(proc_reg *reg, u64, const char *text, int len)
{
    // A raw store into the controller: administrators only, whoever routes
    // the write here.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    pseudo_reg_ctx *ctx = (pseudo_reg_ctx *)reg->data;
    static const u64 max[2] = {~0ull, ~0ull};
    u64 v[2];
    // The text holds the offset and then the value. Both are parsed and the offset is checked
    // before the store, so refused input changes nothing.
    if (port_parse_u64s(text, 16, max, v, 2) || !gcsr_offset_ok(ctx, v[0])) return -EINVAL;
    writeq(v[1], ctx->csr_base + v[0]);
    return len;
}

int whook_i2c_sampling_factor(proc_reg *reg, u64, const char *text, int len)
{
    u64 v;
    // Accepts 1 to I2C_SAMPLING_FACTOR_MAX; zero is refused and the old factor stays.
    if (port_parse_u64(text, 16, I2C_SAMPLING_FACTOR_MAX, &v) || v < 1) return -EINVAL;
    // A single store, so that a reader running at the same time gets the old or the new factor and
    // not a mixture.
    WRITE_ONCE(reg->value, v);
    return len;
}

// Valid only for controller entries whose data is still the context. The entries that set-up gave
// a card pointer must not be passed here.
static port_controller *reg_ctl(proc_reg *reg)
{
    return (port_controller *)((pseudo_reg_ctx *)reg->data)->owner;
}

int rhook_gw_queue_req(seq_file *m, proc_reg *reg, u64 *iter)
{
    // The three queue hooks pass the position by value, so they do not advance the caller's
    // iterator.
    init_req_queue_dump(m, reg_ctl(reg), *iter);
    return 0;
}

int rhook_gw_queue_resp(seq_file *m, proc_reg *reg, u64 *iter)
{
    init_resp_queue_dump(m, reg_ctl(reg), *iter);
    return 0;
}

int rhook_gw_queue_err(seq_file *m, proc_reg *reg, u64 *iter)
{
    init_err_queue_dump(m, reg_ctl(reg), *iter);
    return 0;
}

int show_info(seq_file *m, proc_reg *reg, u64 *)
{
    print_driver_data(m, reg_ctl(reg));
    return 0;
}

int show_gw_info(seq_file *m, proc_reg *reg, u64 *)
{
    // Goes through the context, unlike the other card hooks, since set-up does not replace the
    // data of the card's "info" entry.
    print_gw_data(m, (port_card *)((pseudo_reg_ctx *)reg->data)->owner);
    return 0;
}

int show_ms2slinfo(seq_file *m, proc_reg *reg, u64 *)
{
    print_sl2ms_data(m, (port_card *)reg->data);
    return 0;
}

int show_diags(seq_file *m, proc_reg *reg, u64 *iter)
{
    return diags_dynamic_info_show(m, reg, iter);
}

// Any number rewrites the partition; text that is no number is refused,
// and so is reporting a rewrite that failed as done.
int whook_dieid_persist(proc_reg *reg, u64, const char *text, int len)
{
    // Parsed just to validate the text; the number itself has no effect.
    u64 v;
    if (port_parse_u64(text, 16, ~0ull, &v)) return -EINVAL;
    int rc = erase_write_dieid(&((port_card *)reg->data)->qf);
    return rc ? rc : len;
}

int hw_regs_show(seq_file *m, proc_reg *reg, u64 *)
{
    // Shows the card's first controller only. Without one the output is empty and the call still
    // succeeds.
    port_controller *ctl = card_regs((port_card *)reg->data)->first_controller;
    if (!ctl) return 0;
    static const struct {
        int pos;
        const char *label;
        // True for registers holding two 16-bit counts, which are printed separately and as a
        // difference.
        bool counts;
    } rows[] = {
        {CR_DBGMODECFGREG, "Debug mode reg 0x60000", false},
        {CR_TIMEOUTMODECFGREG, "Timeout mode reg 0x60010", false},
        {CR_SBPENDREG, "Pending SBUF reg 0x60020", true},
        {CR_CMDPENDDREG, "Pending CMDS reg 0x60030", true},
        {CR_OPSTAGECNTREG, "Op Stage Count reg 0x60040", true},
        {CR_DEPENDCNTREG, "Depend Count reg 0x60050", true},
        {CR_SEMACNTREG, "Sema Count reg 0x60060", true},
        {CR_COMPLETIONCNTREG, "Completion Count reg 0x60070", true},
    };
    for (const auto &row : rows) {
        u64 v = fc_reg_read(ctl, row.pos);
        if (!row.counts) {
            seq_printf(m, "%-40s = 0x%08llx\n", row.label, (unsigned long long)v);
            continue;
        }
        // A value of 0x00030005 splits into 3 and 5 and prints as "(3 / 5) - 2 Pending".
        int hi = (int)((v >> 16) & 0xFFFF), lo = (int)(v & 0xFFFF);
        seq_printf(m, "%-40s = 0x%08llx (%d / %d) - %d Pending\n", row.label, (unsigned long long)v,
                   hi, lo, lo - hi);
    }
    u64 wow = fc_reg_read(ctl, CR_WOWWRITECNTREG);
    seq_printf(m, "%-40s = 0x%08llx\n", "WOW write Count reg 0x600f0", (unsigned long long)wow);
    // One 64-bit register carries both totals: 0x0000000200000007 means 2 WOW writes and 7 normal
    // ones.
    seq_printf(m, "%-40s = %u \n", "WOW write issued", (unsigned)(wow >> 32));
    seq_printf(m, "%-40s = %u \n", "Normal write issued", (unsigned)wow);
    // The two counters are read one after the other, so they may not belong to the same instant
    // while mappings are going on.
    seq_printf(m, "%-40s = %d/%d \n", "pdh_pci_maps/unmaps", atomic_read(&pdh_pci_maps),
               atomic_read(&pdh_pci_unmaps));
    return 0;
}

} // namespace NCX_NS
