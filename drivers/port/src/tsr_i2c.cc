/*
 * Reads and writes the 16-bit registers of the card's monitor chip over I2C in two ways, picked on
 * each call by the card's capability level. Level 2 reads values out of controller registers and
 * writes through an indirect control register; the other way drives the bus step by step and polls
 * after each command. Bus transfers are serialised by a semaphore in the card's shared data, which
 * setup initialises, so setup must run first. Setup then checks the device ID and loads the limit
 * table through the same write path.
 */
#include "tsr_i2c.h"

#include "fmm_log.h"
#include "port_gen.h"
#include "port_periph.h"

namespace NCX_NS
{

namespace
{
bool use_v2(port_controller *ctl)
{
    return card_periph(ctl->card)->capability_level == 2;
}

semaphore *i2c_sem(port_controller *ctl)
{
    return &card_periph(ctl->card)->i2c_sem;
}

// The version 1 core wants 2 ms between bus steps; meant for thread context.
void i2c_step_delay(port_controller *ctl)
{
    // udelay spins instead of sleeping: a version 1 read contains five of these waits and so holds
    // the CPU for at least 10 ms.
    PORT_WARN_ONCE_IN_IRQ(ctl->dbg, "i2c busy wait in interrupt context");
    udelay(1000);
    udelay(1000);
}

u64 i2c_status(port_controller *ctl)
{
    return fc_reg_read(ctl, CR_TEMPCOMMANDREG);
}

bool tip(u64 status)
{
    return (status & I2C_STATUS_TIP) == I2C_STATUS_TIP;
}

void i2c_fail(port_controller *ctl, const char *what, u32 val)
{
    FMM_ERR(ctl->dbg, "Failed while trying to do %s on 0x%x", what, val);
}

// Transmits a byte with a command and waits for the operation.
int i2c_send(port_controller *ctl, u32 byte, u32 cmd)
{
    fc_reg_write(ctl, CR_TEMPTRANSMITREG, byte);
    fc_reg_write(ctl, CR_TEMPCOMMANDREG, cmd);
    return I2c_check_op_done(ctl);
}

// Issues a read command, waits for the transfer and takes the byte received.
int i2c_receive(port_controller *ctl, u32 cmd, u8 *byte)
{
    fc_reg_write(ctl, CR_TEMPCOMMANDREG, cmd);
    int rc = I2c_check_for_tip(ctl);
    if (!rc) *byte = (u8)fc_reg_read(ctl, CR_TEMPTRANSMITREG);
    return rc;
}
} // namespace

// Reads the status once and then up to 100 times more without a delay, so the time limit depends
// on how long a register read takes.
int I2c_check_for_tip(port_controller *ctl)
{
    u64 status = i2c_status(ctl);
    if (!tip(status)) return 0;
    for (int i = 0; i < 100; i++) {
        status = i2c_status(ctl);
        if (!tip(status)) return 0;
    }
    FMM_ERR(ctl->dbg, "Did not recieve an acknowledegment. Command reg = 0x%llx",
            (unsigned long long)status);
    return -EINVAL;
}

// Works in two stages, each with its own polling limit: the transfer has to end before the
// acknowledge state of its byte means anything.
int I2c_check_op_done(port_controller *ctl)
{
    int rc = I2c_check_for_tip(ctl);
    if (rc) return rc;
    u64 status = i2c_status(ctl);
    if (!(status & I2C_STATUS_NOACK)) return 0;
    for (int i = 0; i < 100; i++) {
        status = i2c_status(ctl);
        if (!(status & I2C_STATUS_NOACK)) return 0;
    }
    FMM_ERR(ctl->dbg, "Did not recieve an acknowledegment. Command reg = 0x%llx",
            (unsigned long long)status);
    return -EINVAL;
}

// Addresses the chip for writing, sends the register number, then starts again for reading. The
// high byte arrives first, so 0x12 and 0x34 give 0x1234; *val is left alone if a step failed.
int tsr_i2c_reg_read_v1(port_controller *ctl, u32 reg, u16 *val)
{
    u8 hi = 0, lo = 0;
    int rc;

    down(i2c_sem(ctl));
    udelay(160);

    // Each step runs only while the earlier ones succeeded; the 2 ms waits
    // between the steps are kept either way.
    rc = i2c_send(ctl, I2C_MONITOR_WRITE, I2C_CMD_START_WRITE);
    if (rc) i2c_fail(ctl, "start", I2C_MONITOR_WRITE);
    i2c_step_delay(ctl);

    if (!rc) {
        rc = i2c_send(ctl, reg, I2C_CMD_WRITE);
        if (rc) i2c_fail(ctl, "start-write", reg);
    }
    i2c_step_delay(ctl);

    if (!rc) {
        rc = i2c_send(ctl, I2C_MONITOR_READ, I2C_CMD_START_WRITE);
        if (rc) i2c_fail(ctl, "start-read", I2C_MONITOR_WRITE);
    }
    i2c_step_delay(ctl);

    if (!rc) {
        rc = i2c_receive(ctl, I2C_CMD_READ, &hi);
        if (rc) i2c_fail(ctl, "msb-data-read", reg);
    }
    i2c_step_delay(ctl);

    if (!rc) {
        rc = i2c_receive(ctl, I2C_CMD_READ_NACK_STOP, &lo);
        if (rc) i2c_fail(ctl, "lsb-data-read", reg);
    }
    i2c_step_delay(ctl);

    if (!rc) *val = (u16)((hi << 8) | lo);
    up(i2c_sem(ctl));
    return rc;
}

int tsr_i2c_reg_write_v1(port_controller *ctl, u32 reg, u32 hi, u32 lo)
{
    const struct {
        u32 byte;
        u32 cmd;
        const char *what;
        u32 shown;
    } steps[] = {
        {I2C_MONITOR_WRITE, I2C_CMD_START_WRITE, "start", I2C_MONITOR_WRITE},
        {reg, I2C_CMD_WRITE, "start-write", reg},
        {hi, I2C_CMD_WRITE, "msb-data-write", reg},
        {lo, I2C_CMD_WRITE_STOP, "lsb-data-write", reg},
    };

    down(i2c_sem(ctl));
    for (const auto &s : steps) {
        fc_reg_write(ctl, CR_TEMPTRANSMITREG, s.byte);
        fc_reg_write(ctl, CR_TEMPCOMMANDREG, s.cmd);
        i2c_step_delay(ctl);
        int rc = I2c_check_op_done(ctl);
        if (rc) {
            i2c_fail(ctl, s.what, s.shown);
            up(i2c_sem(ctl));
            return rc;
        }
    }
    up(i2c_sem(ctl));
    return 0;
}

// Starts no bus transfer and takes no semaphore: each controller register used here packs two
// 16-bit values. With 0x1234ABCD in the shared one, register 6 returns 0xABCD and register 7
// returns 0x1234. Numbers outside 5 to 11 are refused.
int tsr_i2c_reg_read_v2(port_controller *ctl, u32 reg, u16 *val)
{
    int pos;
    bool high;
    switch (reg) {
    case 5:
        pos = CR_SHUNT_BUSVOLTAGEREG;
        high = true;
        break;
    case 6:
    case 7:
        pos = CR_POWER_CURRENTREG;
        high = reg == 7;
        break;
    case 8:
    case 9:
        pos = CR_LOCALTEMP_REMOTETEMP1REG;
        high = reg == 9;
        break;
    case 10:
    case 11:
        pos = CR_REMOTETEMP2_3REG;
        high = reg == 11;
        break;
    default:
        FMM_ERR(ctl->dbg, "I2C Reg offset %x: Read not handled", reg);
        *val = 0;
        return -EINVAL;
    }
    u64 v = fc_reg_read(ctl, pos);
    *val = (u16)(high ? v >> 16 : v);
    return 0;
}

int tsr_i2c_reg_write_v2(port_controller *ctl, u32 reg, u32 hi, u32 lo)
{
    // Register 5 with bytes 0x12 and 0x34 becomes 0x3051234.
    const u64 req = ((u64)reg << 16) | 0x3000000 | ((hi & 0xFF) << 8) | (lo & 0xFF);
    int rc = 0;

    down(i2c_sem(ctl));
    // Two attempts at most: the error flag causes the whole request to be sent again once, then
    // ends in -EIO. Clearing rc each time keeps a timeout of the first attempt from outliving a
    // good second one.
    for (int attempt = 0;; attempt++) {
        rc = 0;
        udelay(32);
        fc_reg_write(ctl, CR_TMPINDIRCTRL, req);
        udelay(32);
        u64 st = fc_reg_read(ctl, CR_TMPINDIRSTAT);
        // Sleeps up to 99 times, so a stuck request costs at least 198 ms per attempt. A timeout
        // without the error flag is not retried and returns -EINVAL.
        for (int i = 0; (st & I2C_INDIR_BUSY) && i < 99; i++) {
            msleep(2);
            st = fc_reg_read(ctl, CR_TMPINDIRSTAT);
        }
        if (st & I2C_INDIR_BUSY) {
            FMM_ERR(ctl->dbg,
                    "Did not receive an acknowledegment. offset %x, reg-val 0x%llx, TmpIndirCtrl "
                    "0x%llx",
                    reg, (unsigned long long)st,
                    (unsigned long long)fc_reg_read(ctl, CR_TMPINDIRCTRL));
            rc = -EINVAL;
        }
        if (!(st & I2C_INDIR_ERROR)) break;
        if (attempt) {
            FMM_ERR(
                ctl->dbg,
                "Error seen in writing to TMP Ctrl reg: %x, reg-val 0x%llx, TmpIndirCtrl 0x%llx",
                reg, (unsigned long long)st, (unsigned long long)fc_reg_read(ctl, CR_TMPINDIRCTRL));
            rc = -EIO;
            break;
        }
    }
    up(i2c_sem(ctl));
    return rc;
}

int tsr_i2c_reg_read(port_controller *ctl, u32 reg, u16 *val)
{
    return use_v2(ctl) ? tsr_i2c_reg_read_v2(ctl, reg, val) : tsr_i2c_reg_read_v1(ctl, reg, val);
}

int tsr_i2c_reg_write(port_controller *ctl, u32 reg, u32 hi, u32 lo)
{
    return use_v2(ctl) ? tsr_i2c_reg_write_v2(ctl, reg, hi, lo)
                       : tsr_i2c_reg_write_v1(ctl, reg, hi, lo);
}

void enable_i2c_polling(port_controller *ctl)
{
    fc_reg_write(ctl, CR_TMPPOLLCTRL, fc_reg_read(ctl, CR_TMPPOLLCTRL) & ~(u64)I2C_POLL_STOP);
    msleep(2);
}

void disable_i2c_polling(port_controller *ctl)
{
    fc_reg_write(ctl, CR_TMPPOLLCTRL, fc_reg_read(ctl, CR_TMPPOLLCTRL) | I2C_POLL_STOP);
    msleep(2);
}

int tsr_i2c_setup(port_controller *ctl)
{
    port_card_periph *p = card_periph(ctl->card);
    const bool v2 = use_v2(ctl);
    int rc;

    // Has to precede the first transfer, which takes this semaphore. It belongs to the card, so no
    // other controller of the card may be in a transfer while setup runs.
    sema_init(&p->i2c_sem, 1);

    if (!v2) {
        fc_reg_write(ctl, CR_TEMPCTR, 0x80);
        // A clock value of 200 gives 200000000 / 2000000 - 1 = 99; the cast makes the product 64
        // bits wide.
        fc_reg_write(ctl, CR_PRESCALEREGLO, (u64)ctl_regs(ctl)->clock * 1000000 / 2000000 - 1);
        fc_reg_write(ctl, CR_PRESCALEREGHI, 0);
    }

    if (!v2 || port_gen.i2c_reset_v2) {
        rc = tsr_i2c_reg_write(ctl, 0, 0x80, 0x00);
        if (rc) return rc;
    }

    u16 id = 0;
    // Version 2 finds the ID in the upper half of a controller register; version 1 must ask the
    // chip for register 255.
    if (v2)
        id = (u16)(fc_reg_read(ctl, CR_DEVICEID) >> 16);
    else
        rc = tsr_i2c_reg_read(ctl, 255, &id);
    if (id != I2C_MONITOR_ID) {
        FMM_ERR(ctl->dbg, "Could not init TMP13. Expected Device ID = 0x%x, Found 0x%x",
                I2C_MONITOR_ID, id);
        return rc ? rc : -EINVAL;
    }

    if (v2) disable_i2c_polling(ctl);

    static const i2c_limit_row gen3_limits[] = {
        {12, {0x0A, 0x50}, {0x83, 0x00}}, {14, {0x0C, 0xB4}, {0x0C, 0xB2}},
        {16, {0x22, 0x1D}, {0x2D, 0x12}}, {17, {0x23, 0x00}, {0x23, 0x00}},
        {18, {0x2A, 0x80}, {0x2A, 0x80}}, {19, {0x2A, 0x80}, {0x2A, 0x80}},
        {20, {0x23, 0x00}, {0x23, 0x00}}, {21, {0x58, 0xE2}, {0xD4, 0xF2}},
        {3, {0x08, 0x00}, {0x08, 0x00}},  {0, {0x0D, 0xEF}, {0x0D, 0xEF}},
        {1, {0xF9, 0x02}, {0xF9, 0x02}},
    };
    // A non-empty table in port_gen replaces the built-in rows as a whole; the two are not merged.
    const std::span<const i2c_limit_row> limits =
        port_gen.i2c_limits.empty() ? std::span<const i2c_limit_row>(gen3_limits) : port_gen.i2c_limits;
    for (const auto &r : limits) {
        // The high byte comes first in a pair: register 14 gets 0x0CB4 or 0x0CB2, depending on
        // revE.
        const u8 *b = p->revE ? r.rev_e : r.other;
        rc = tsr_i2c_reg_write(ctl, r.reg, b[0], b[1]);
        if (rc) return rc;
    }

    if (v2) enable_i2c_polling(ctl);
    return 0;
}

} // namespace NCX_NS
