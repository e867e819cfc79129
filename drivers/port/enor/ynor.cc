// NOR chip driver: word protocol on the controller's NOR registers.
#include <cstring>

#include "fmm_log.h"
#include "plat/panic.h"
#include "port_freeze.h"
#include "port_gen.h"
#include "ynor.h"

using ncxcommon::scnprintf;

namespace NCX_NS
{

namespace
{
// On this device id the two partition tables sit on two separate chips behind one set of
// registers, so chip select decides which one a command reaches.
constexpr u32 kind_pardix = 0x31;
constexpr u64 yield_us = 150;
constexpr u32 chipsel_bit = 1u << 15;
// A PCI device that has dropped off the bus reads as all ones. That value also has bit 31 set,
// which means busy in the status register but done in the pardix address register, so the waits
// that care test for it first.
constexpr u32 all_ones = 0xffffffffu;

// Only a manufacturing tool would set this to YNOR_MFG_ENABLE; nothing in
// the driver does, so the hardware table is never written by word programs.
constexpr u32 ynor_mfg_enable = 0x4d464721;
// Zero from static initialisation. ynor_program and ynor_block_erase compare it before touching
// chip index 0; the buffered v2 program and the v2 erase do not consult it.
u32 ynor_mfg_mode;

// One static record per card number. Descriptors handed out by ynor_open point into it, so their
// addresses stay valid even after a shutdown, though the unlock flags behind them do not.
nor_per_gw_t nor_per_gw[YNOR_MAX_GW];
// Points at rows of chips[].parts, null where the card has no such partition or is not set up.
// ynor_init fills a card's entries last and ynor_shutdown clears them first.
nor_partition_desc *part_id_to_part[YNOR_MAX_GW][YNOR_MAX_PARTS];

// The third generation's cut of the 0x40-0x43 and 0x50 NOR.
const nor_partition_desc v2_hw_flash_partitions[] = {
    {0x2100000, 0x3C00000, 0x20000, "v2_image"},
    {0x2100000, 0x5E00000, 0x20000, "v2_secondary_image"},
    {},
};
// Row order matters in each of these tables, because the partition maps below refer to rows by
// position. Every size is a whole multiple of its erase size, which the unlock-flag count relies
// on.
const nor_partition_desc v2_sw_flash_partitions[] = {
    {0x100000, 0x200000, 0x80000, "diags"},
    {0x800000, 0x900000, 0x80000, "pecounts"},
    {0x600000, 0x300000, 0x80000, "bb"},
    {0x100000, 0, 0x80000, "qformat"},
    {0x80000, 0x100000, 0x80000, "dieid"},
    {0x80000, 0x180000, 0x80000, "serial_info"},
    {0x80000, 0x3C00000, 0x80000, "oem_info"},
    {0x400000, 0x2000000, 0x80000, "option_rom"},
    {},
};
// The second generation's: software records below 0x4000000, the two
// controller images above.
const nor_partition_desc gen2_v2_hw_flash_partitions[] = {
    {0x2000000, 0x4000000, 0x20000, "v2_image"},
    {0x2000000, 0x6000000, 0x20000, "v2_secondary_image"},
    {},
};
// Erase sizes differ between rows: qformat's 0x10000 bytes at 0x8000 per block make two blocks,
// while pecounts' 0x800000 at 0x20000 make 64.
const nor_partition_desc gen2_v2_sw_flash_partitions[] = {
    {0x100000, 0x100000, 0x20000, "diags"},
    {0x800000, 0x800000, 0x20000, "pecounts"},
    {0x600000, 0x200000, 0x20000, "bb"},
    {0x10000, 0, 0x8000, "qformat"},
    {0x8000, 0x10000, 0x8000, "dieid"},
    {0x8000, 0x18000, 0x8000, "serial_info"},
    {0x20000, 0x3c00000, 0x20000, "oem_info"},
    {0x400000, 0x2000000, 0x20000, "option_rom"},
    {},
};
const nor_partition_desc colvet_hw_flash_partitions[] = {
    {0x530000, 0, 0x10000, "lorsk_image"},
    {0x40000, 0x530000, 0x10000, "hw_bad_block"},
    {0x270000, 0x580000, 0x10000, "osprin_image"},
    {0x2000, 0x7F0000, 0x2000, "serial_info"},
    {},
};
// Offsets start again at 0 here because this table describes the second chip, not more of the
// first one.
const nor_partition_desc colvet_sw_flash_partitions[] = {
    {0x100000, 0, 0x10000, "diags"},     {0x400000, 0x100000, 0x10000, "pecounts"},
    {0x200000, 0x500000, 0x10000, "bb"}, {0x4000, 0x7F0000, 0x2000, "qformat"},
    {0x2000, 0x7F4000, 0x2000, "dieid"}, {},
};

// Partition number -> chip * 16 + row, -1 for an absent partition.
constexpr int hw(int r)
{
    return r;
}
// A map entry packs chip and row as chip * 16 + row, which works because a chip's table has at
// most 16 rows. sw(5) is 21, which unpacks to chip 21 / 16 = 1 and row 21 % 16 = 5.
constexpr int sw(int r)
{
    return 16 + r;
}
// Indexed by partition number. Number 6 is sw(5), the serial_info row; numbers 5 and 9 do not
// exist on these cards, so opening them gives -ENODEV.
const int v2_part_map[YNOR_MAX_PARTS] = {hw(0), hw(1), sw(1), sw(2), sw(4), -1,
                                         sw(5), sw(3), sw(0), -1,    sw(6), sw(7)};
const int pardix_part_map[YNOR_MAX_PARTS] = {hw(0), -1,    sw(1), sw(2), sw(4), hw(2),
                                             hw(3), sw(3), sw(0), hw(1), -1,    -1};

// Indexed by ynor_op, so the order must follow that enum.
const char *const op_names[YNOR_OPS] = {"READ", "WRITE", "ERASE", "UNLOCK", "LOCK"};

const ynor_generation &gen()
{
    return *port_gen.nor;
}

// Splits the driver in two: these ids have a status register, per-block unlock flags and the v2
// function table, and both their tables address one NOR.
bool is_v2(u32 id)
{
    return (id >= 0x40 && id <= 0x43) || id == 0x50;
}

int pid()
{
    return task_pid(current);
}

// Yields the processor whenever 150 microseconds have passed.
struct yielder {
    vmk_TimerCycles last = vmk_GetTimerCycles();
    void tick()
    {
        if (vmk_TimerTCToUS(vmk_GetTimerCycles() - last) >= yield_us) {
            vmk_WorldYield();
            // Read again after the yield, so time spent off the processor does not count towards
            // the next 150 microseconds.
            last = vmk_GetTimerCycles();
        }
    }
};

// ynor_card_gone sets this flag without the card lock. Operations therefore test it after taking
// the lock, which also catches a card that went away while they waited.
bool gone(const nor_per_gw_t *c)
{
    return READ_ONCE(c->gone) != 0;
}

u32 waddr(const nor_partition_desc *d, u64 off)
{
    // An addr_unit of 2 shifts by one and gives a word address, so byte 0x3C00000 becomes
    // 0x1E00000. An addr_unit of 1 shifts by zero and keeps the byte address.
    return (u32)((d->offset + off) >> (d->chip->addr_unit / 2));
}

u32 reg(const nor_partition_desc *d, u32 off)
{
    return readl(d->chip->card->csr + off);
}

void put(const nor_partition_desc *d, u32 off, u32 v)
{
    writel(v, d->chip->card->csr + off);
}

// A NOR operation that never completes: the card is frozen. The thread
// stays parked, holding the card NOR lock, so nothing touches the NOR any
// more; it returns only when the host releases it (unload, test teardown).
int ynor_freeze(nor_partition_desc *d, const char *step, u32 w, bool erase_step)
{
    // Callers hold the card lock and still have to release it after this returns, because the
    // -ETIMEDOUT path only comes back once the parked thread is let go. The registers are read
    // before parking so that the log shows the state at the timeout.
    const ynor_chip *ch = d->chip;
    const nor_per_gw_t *c = ch->card;
    u32 ar = reg(d, ch->addr_reg);
    // The third generation's erase steps leave the data register alone.
    u32 da = erase_step && !gen().status_80_ok ? 0 : reg(d, ch->data_reg);
    // A status_reg of 0 marks a chip without a status register; the log then shows 0 instead of
    // reading whatever sits at offset 0.
    u32 st = ch->status_reg ? reg(d, ch->status_reg) : 0;
    FMM_ERR(nullptr,
            "Busy flag check timedout while %s operation to RFlash. Drive %s part %s offset %llu "
            "pid %d AR 0x%x DA 0x%x ST 0x%x\n",
            step, c->name, d->name, (unsigned long long)w, pid(), ar, da, st);
    // No card object here (the NOR-only stack has none): no flag to set.
    char reason[96];
    // The text lives on this thread's stack, which stays in place for as long as the thread is
    // parked below.
    scnprintf(reason, sizeof(reason),
              "Drive %s, put in FREEZE state due to RFlash operation timing out", c->name);
    port_dump_stack(nullptr);
    FMM_ALWAYS(nullptr, 3, 'E',
               "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information "
               "using ncx-diags utility. Then, %s%s\n",
               pid(), gen().freeze_advice, reason);
    plat::park_thread(reason);
    return -ETIMEDOUT;
}

bool v2_range_bad(const nor_partition_desc *d, u64 off, u64 len, const char *op)
{
    // Testing len first keeps size - len from wrapping, and subtracting instead of adding off +
    // len keeps huge values from wrapping into range. With size 0x80000 and len 0x20000 the last
    // accepted off is 0x60000. An empty request at off == size passes.
    if (len <= d->size && off <= d->size - len) return false;
    FMM_ERR(nullptr,
            "Unexpected request, request to access a offset beyond the partiton. Drive = %s, part "
            "= %s, absoffset 0x%llx , reloffset = %llu, len = %llu, pid = %d\n op =%s\n",
            d->chip->card->name, d->name, (unsigned long long)(d->offset + off),
            (unsigned long long)off, (unsigned long long)len, pid(), op);
    return true;
}

u8 *unlock_flag(nor_partition_desc *d, u64 off)
{
    // One byte per erase block: with 0x20000-byte blocks, offset 0x45000 uses flag 2. Only valid
    // for v2 cards and an offset inside the partition, since ynor_init_one allocates flags for no
    // other kind.
    return &d->unlocked[off / d->erase_size];
}

void note_wait(nor_per_gw_t *c, int kind, u64 polls, u64 tsc)
{
    // Called with the card lock held, for waits that timed out as well as those that completed;
    // the histogram in long_busy_wait counts only the completed ones. The minima start at all
    // ones, so the first wait replaces them.
    ynor_op_stats &s = c->stats[kind];
    s.polls_max = max_t(u64, s.polls_max, polls);
    s.polls_min = min_t(u64, s.polls_min, polls);
    s.polls_total += polls;
    s.polls_last = polls;
    s.tsc_max = max_t(u64, s.tsc_max, tsc);
    s.tsc_min = min_t(u64, s.tsc_min, tsc);
    s.tsc_total += tsc;
    s.tsc_last = tsc;
}

// The second generation's busy wait on the status register: a spin, then
// a read every millisecond (an erase only the latter). Card lock held.
int long_busy_wait(nor_per_gw_t *c, u32 st_reg, int kind, bool sleep_only)
{
    const ynor_generation &g = gen();
    const vmk_TimerCycles t0 = vmk_GetTimerCycles();
    const unsigned long j0 = jiffies;
    u64 spins = 0, sleeps = 0;
    u32 v = 0;
    bool done = false;
    if (!sleep_only) {
        for (;;) {
            // The register is read before the deadline is tested, so even a thread that was
            // delayed past the deadline gets one look at the status before it gives up spinning.
            v = readl(c->csr + st_reg);
            spins++;
            if (!(v & YNOR_BUSY)) {
                done = true;
                break;
            }
            if (vmk_TimerTCToUS(vmk_GetTimerCycles() - t0) >= g.spin_us) break;
            cpu_relax();
        }
    }
    // The sleeping phase gets its own start time, so its budget is added to the spin. With the
    // second generation's values a step may take 8 s plus 240 s before it fails, and an erase,
    // which skips the spin, 240 s.
    const vmk_TimerCycles t1 = vmk_GetTimerCycles();
    while (!done) {
        v = readl(c->csr + st_reg);
        sleeps++;
        // All ones has the busy bit set, so here a card that stopped answering counts as busy
        // until the time runs out.
        if (!(v & YNOR_BUSY)) {
            done = true;
            break;
        }
        if (vmk_TimerTCToUS(vmk_GetTimerCycles() - t1) >= g.sleep_us) break;
        msleep(1);
    }
    note_wait(c, kind, spins + sleeps, vmk_GetTimerCycles() - t0);
    if (done) {
        // Indexed by elapsed ticks and clamped: a wait of 37 ticks adds to counter 37, one of 950
        // ticks to counter 800, the extra last element of the array.
        c->hist[kind][min_t(unsigned long, jiffies - j0, YNOR_HIST_TICKS)]++;
        return 0;
    }
    FMM_ERR(nullptr,
            "RFlash timeout. val:0x%llx s:%lu c:%lu bto:%llu, sto:%llu, bcount: %llu, "
            "scount:%llu\n",
            (unsigned long long)v, j0, jiffies, (unsigned long long)(sleep_only ? 0 : g.spin_us),
            (unsigned long long)spins, (unsigned long long)g.sleep_us, (unsigned long long)sleeps);
    return -ETIMEDOUT;
}

// Waits for the end of a second-protocol step other than an erase.
int busy_wait(nor_partition_desc *d, int kind)
{
    nor_per_gw_t *c = d->chip->card;
    // A nonzero spin_us selects the timed wait that keeps statistics. The other branch records
    // nothing, so `kind` has no effect there.
    if (gen().spin_us) return long_busy_wait(c, d->chip->status_reg, kind, false);
    return FLASH_CHECK_BUSY_FLAG_VESK(c->pdev, c->csr, d->chip->status_reg);
}

// Waits for the end of an erase, sleeping between reads.
int erase_wait(nor_partition_desc *d)
{
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    if (gen().spin_us) return long_busy_wait(c, ch->status_reg, YNOR_OP_ERASE, true);
    unsigned long start = jiffies;
    for (unsigned long long sleeps = 1;; sleeps++) {
        // Sleeps before the first read, so an erase gives up the processor at least once even if
        // it finishes quickly.
        msleep(1);
        u32 st = reg(d, ch->status_reg);
        // Must be tested before the busy bit, which all ones also has set. Such a read ends the
        // wait at once instead of after busy_ticks.
        if (st == all_ones)
            FMM_ERR(nullptr, "GW returned all FFs. counter:%llu\n", sleeps);
        else if (!(st & YNOR_BUSY))
            return 0;
        if (st == all_ones || time_after(jiffies, start + gen().busy_ticks)) return -ETIMEDOUT;
    }
}

// Sends a lock or unlock command for the block holding byte `off` and waits
// for it. Card lock held.
int block_cmd(nor_partition_desc *d, u64 off, u32 cmd, int kind, const char *step, bool erase)
{
    u32 w = waddr(d, off);
    // The command occupies the bits above the 27 address bits. Unlocking byte 0x200000 of the NOR
    // with word addressing (w = 0x100000) writes 0x60100000.
    put(d, d->chip->addr_reg, cmd | (w & YNOR_WADDR_MASK));
    // A timeout here does not simply return: ynor_freeze parks the thread with the card lock still
    // held.
    if (busy_wait(d, kind)) return ynor_freeze(d, step, w, erase);
    return 0;
}

// Unlocks the block holding byte `off` once per bring-up. Card lock held.
int unlock_once(nor_partition_desc *d, u64 off, bool for_erase)
{
    u8 *flag = unlock_flag(d, off);
    // The flag remembers that the driver sent an unlock, not what the chip currently holds. The
    // program loops can therefore call this for every word and pay only a table lookup after the
    // first one in a block.
    if (*flag) return 0;
    int err = block_cmd(d, off, YNOR_CMD_UNLOCK, YNOR_OP_UNLOCK, for_erase ? "UnlockE" : "UnlockW",
                        for_erase);
    // Set only after the command completed, so a failed unlock is sent again on the next attempt.
    if (!err) *flag = 1;
    return err;
}

// The status byte after a program or erase: 0, or the byte when it reports
// a failure.
int status_check(nor_partition_desc *d)
{
    const ynor_chip *ch = d->chip;
    // The byte 0x80 has opposite meanings: a failure on the third generation, ready without error
    // on the second. FLASH_STATUS_READ handles the first meaning and the lines below the second.
    if (!gen().status_80_ok)
        return FLASH_STATUS_READ(ch->card->pdev, ch->card->csr, ch->status_reg) ? YNOR_STATUS_80
                                                                                : 0;
    // The status byte is bits 16 to 23 of the register: 0x00a20000 yields 0xa2, the locked-block
    // code that the v2 erase looks for.
    u32 status = (reg(d, ch->status_reg) >> 16) & 0xff;
    if (status == YNOR_STATUS_80) return 0;
    FMM_ERR(nullptr, "NOR flash Programming Error. AR 0x%x ST 0x%x\n", reg(d, ch->addr_reg),
            status);
    return (int)status;
}

void set_chipsel(nor_per_gw_t *c, bool chip1)
{
    // A read-modify-write that preserves the register's other bits. The caller must hold the card
    // lock, both to keep the update whole and because the selection applies to every later command
    // on the card.
    const ynor_generation &g = gen();
    u8 __iomem *r = c->csr + g.chipsel_reg;
    if (g.chipsel_wide) {
        u64 v = readq(r);
        // The cast must come before the inversion. Inverting the 32-bit constant gives 0xffff7fff,
        // which would widen with zeros on top and clear the upper half of the 64-bit register.
        writeq(chip1 ? v | chipsel_bit : v & ~(u64)chipsel_bit, r);
        return;
    }
    u32 v = readl(r);
    writel(chip1 ? v | chipsel_bit : v & ~chipsel_bit, r);
}

// Copies the constant table for this id into the card's runtime rows and links each row to its
// chip. It has to run before ynor_init_one, which sizes the unlock flags from these rows. An
// unknown id is refused before anything is changed.
int fill_chip(u32 gw, u32 id, u32 index)
{
    const ynor_generation &g = gen();
    const nor_partition_desc *table;
    if (is_v2(id))
        table = index ? g.v2_sw : g.v2_hw;
    else if (id == kind_pardix)
        table = index ? colvet_sw_flash_partitions : colvet_hw_flash_partitions;
    else
        return -EINVAL;
    nor_per_gw_t *c = &nor_per_gw[gw];
    ynor_chip *ch = &c->chips[index];
    // Clears the terminating size-0 row and the `unlocked` pointers too. The pointers are dropped
    // without being freed, so an earlier bring-up must have been cleaned up first.
    memset(ch->parts, 0, sizeof(ch->parts));
    ch->write_unit = ch->read_unit = 2;
    ch->addr_unit = is_v2(id) ? g.v2_addr_unit : 2;
    ch->card = c;
    ch->index = index;
    // Stops after 16 rows at most, which leaves the seventeenth zeroed as the end marker for the
    // loops that walk parts.
    for (int i = 0; i < YNOR_MAX_CHIP_PARTS && table[i].size; i++) {
        ch->parts[i] = table[i];
        ch->parts[i].chip = ch;
    }
    return 0;
}

void free_unlock_flags(ynor_chip *ch)
{
    // Also works on a half-allocated table: rows not reached yet hold null, which kfree ignores.
    // Resetting each pointer makes a second call harmless.
    for (nor_partition_desc *p = ch->parts; p->size; p++) {
        kfree(p->unlocked);
        p->unlocked = nullptr;
    }
}

// The pardix completion signal: bit 31 of the address register set.
int pardix_wait(nor_partition_desc *d, bool sleep)
{
    unsigned long start = jiffies;
    for (;;) {
        if (sleep) msleep(1);
        u32 v = reg(d, d->chip->addr_reg);
        // Bit 31 has the reverse sense of the status register's busy bit: set means finished. All
        // ones must be excluded, or a card that no longer answers would look as if it had
        // completed.
        if (v != all_ones && (v & YNOR_BUSY)) return 0;
        if (time_after(jiffies, start + gen().pardix_ticks)) return -ETIMEDOUT;
        if (!sleep) cpu_relax();
    }
}

void reset_stats(nor_per_gw_t *c)
{
    memset(c->hist, 0, sizeof(c->hist));
    // The initialisers are positional and follow ynor_op_stats: max, min, total, last for polls,
    // then the same for cycles. A minimum that no wait has replaced yet is all ones and prints as
    // -1 in enor_optimes.
    for (ynor_op_stats &s : c->stats)
        s = {0, ~0ull, 0, 0, 0, ~0ull, 0, 0};
}
} // namespace

// A zero spin_us steers busy_wait and erase_wait to the tick-based waits, so busy_ticks is the
// limit that counts here. buffer_words must be a power of two, because the buffered program masks
// with buffer_words - 1.
const ynor_generation gen3_nor = {
    .addr_reg = 0x80,
    .data_reg = 0x88,
    .status_reg = 0x98,
    .chipsel_reg = 0x90,
    .chipsel_wide = false,
    .v2_hw = v2_hw_flash_partitions,
    .v2_sw = v2_sw_flash_partitions,
    .buffer_words = 1024,
    .v2_addr_unit = 2,
    .status_80_ok = false,
    .spin_us = 0,
    .sleep_us = 0,
    .busy_ticks = 600,
    .pardix_ticks = 600,
    .pardix_program_da_first = false,
    .erase_relock = false,
    .op_times = false,
    .alloc_error_names_chip = false,
    .freeze_advice = "replace this card.",
};

// Here spin_us is nonzero, so the buffered program, read and erase use long_busy_wait. The v2
// address unit of 1 makes consecutive 16-bit words two addresses apart in the address register.
const ynor_generation gen2_nor = {
    .addr_reg = 0xf0000,
    .data_reg = 0xf0100,
    .status_reg = 0xf0300,
    .chipsel_reg = 0xf0200,
    .chipsel_wide = true,
    .v2_hw = gen2_v2_hw_flash_partitions,
    .v2_sw = gen2_v2_sw_flash_partitions,
    .buffer_words = 512,
    .v2_addr_unit = 1,
    .status_80_ok = true,
    .spin_us = 8000000,
    .sleep_us = 240000000,
    .busy_ticks = 0,
    .pardix_ticks = 800,
    .pardix_program_da_first = true,
    .erase_relock = true,
    .op_times = true,
    .alloc_error_names_chip = true,
    .freeze_advice = "power cycle the machine.",
};

const nor_chip_fns v2_fns = {ynor_read_v2, ynor_buffered_program_v2, ynor_block_erase_v2,
                             ynor_program};
// Kind 0x31 has no buffered program, so both program slots hold the word-at-a-time routine.
const nor_chip_fns pardix_fns = {ynor_read, ynor_program, ynor_block_erase, ynor_program};

const char *get_op_string(int op)
{
    return op >= 0 && op < YNOR_OPS ? op_names[op] : "UNKNOWN";
}

// Spins with no sleep until the busy bit clears, and does no accounting. All ones fails at once,
// since that value would otherwise look busy until busy_ticks had passed.
int FLASH_CHECK_BUSY_FLAG_VESK(pci_dev *, u8 __iomem *csr, u32 r)
{
    unsigned long start = jiffies;
    for (unsigned long long reads = 1;; reads++) {
        u32 v = readl(csr + r);
        if (v == all_ones) {
            FMM_ERR(nullptr, "GW returned all FFs. counter:%llu\n", reads);
            return -ETIMEDOUT;
        }
        if (!(v & YNOR_BUSY)) return 0;
        if (time_after(jiffies, start + gen().busy_ticks)) return -ETIMEDOUT;
        cpu_relax();
    }
}

// Follows the third generation's rule: a status byte of 0x80 is logged and gives -EPERM, and other
// values pass.
int FLASH_STATUS_READ(pci_dev *, u8 __iomem *csr, u32 r)
{
    unsigned long long status = (readl(csr + r) >> 16) & 0xff;
    if (status == YNOR_STATUS_80) {
        FMM_ERR(nullptr, "Programming Error. Error = 0x%llx\n", status);
        return -EPERM;
    }
    return 0;
}

// Reads the registers without taking the card lock. A chip whose status_reg is 0 has no such
// register and prints 0 for it.
void dump_nor_reg(ynor_chip *chip, nor_per_gw_t *card)
{
    printk("\n Address(%x) = %x, Data(%x) = %x, Status(%x) = %x", chip->addr_reg,
           readl(card->csr + chip->addr_reg), chip->data_reg, readl(card->csr + chip->data_reg),
           chip->status_reg, chip->status_reg ? readl(card->csr + chip->status_reg) : 0);
}

int ynor_fill_hw_geo(u32 gw, u32 device_id)
{
    return fill_chip(gw, device_id, 0);
}

int ynor_fill_sw_geo(u32 gw, u32 device_id)
{
    return fill_chip(gw, device_id, 1);
}

// Needs the rows that fill_chip has copied. On v2 cards it gives every partition its unlock flags;
// on kind 0x31 it switches chip select to the chip being set up. On failure it releases what it
// allocated itself, so the caller has nothing to undo for this chip.
int ynor_init_one(u32 gw, ynor_chip *chip, u32 device_id)
{
    const ynor_generation &g = gen();
    nor_per_gw_t *c = &nor_per_gw[gw];
    chip->addr_reg = g.addr_reg;
    chip->data_reg = g.data_reg;
    // Zero stands for "no status register" and stays that way on kind 0x31, which signals
    // completion in the address register.
    chip->status_reg = 0;
    if (is_v2(device_id)) {
        chip->status_reg = g.status_reg;
        for (int i = 0; chip->parts[i].size; i++) {
            nor_partition_desc *p = &chip->parts[i];
            u64 n = p->size / p->erase_size;
            // Zeroed memory means every block counts as locked after bring-up, so the first
            // program or erase in a block sends an unlock.
            p->unlocked = (u8 *)kzalloc(n, GFP_KERNEL);
            if (!p->unlocked) {
                FMM_ERR(
                    nullptr, "Failed to allocated mem %llx bytes while initing %d partition %d.\n",
                    (unsigned long long)n, (int)(g.alloc_error_names_chip ? chip->index : gw), i);
                free_unlock_flags(chip);
                return -ENOMEM;
            }
        }
    } else if (device_id == kind_pardix) {
        // ynor_init must have initialised the semaphore by now. Chip select stays on this chip
        // afterwards; ynor_init returns it to chip 0 once both are done.
        down(&c->lock);
        set_chipsel(c, chip->index == 1);
        up(&c->lock);
    }
    chip->initialised = 1;
    return 0;
}

// The flags are freed without taking the card lock, so operations on this chip must have ended
// before the call. On kind 0x31 it leaves this chip selected, and ynor_shutdown puts the selection
// back.
void ynor_cleanup_one(u32 gw, ynor_chip *chip, u32 device_id)
{
    nor_per_gw_t *c = &nor_per_gw[gw];
    if (is_v2(device_id)) free_unlock_flags(chip);
    chip->initialised = 0;
    if (device_id == kind_pardix) {
        down(&c->lock);
        set_chipsel(c, chip->index == 1);
        up(&c->lock);
    }
}

// Stores pointers to the runtime rows, not copies, so everyone who opens a partition shares the
// same unlock flags. Ids other than v2 get the pardix map; ynor_init has already turned away
// unknown ids through fill_chip.
int ynor_init_part_id_to_part_table(u32 gw, u32 device_id)
{
    const int *map = is_v2(device_id) ? v2_part_map : pardix_part_map;
    for (int p = 0; p < YNOR_MAX_PARTS; p++)
        part_id_to_part[gw][p] =
            map[p] < 0 ? nullptr : &nor_per_gw[gw].chips[map[p] / 16].parts[map[p] % 16];
    return 0;
}

int ynor_init(u32 gw, u8 __iomem *csr, pci_dev *pdev)
{
    if (gw >= YNOR_MAX_GW || !pdev) return -EINVAL;
    nor_per_gw_t *c = &nor_per_gw[gw];
    c->gw = gw;
    c->device_id = pdev->device;
    c->csr = csr;
    c->pdev = pdev;
    // Bring-up is the one place that clears this, which makes a card usable again after
    // ynor_card_gone.
    WRITE_ONCE(c->gone, 0u);
    memset(c->name, 0, sizeof(c->name));
    // Card 0 is "a" and card 23, the highest allowed, is "x"; the zeroed rest of the array
    // terminates the name.
    c->name[0] = (char)('a' + gw);
    // Has to come before ynor_init_one, which takes the lock on kind 0x31.
    sema_init(&c->lock, 1);

    u32 id = c->device_id;
    int err = ynor_fill_hw_geo(gw, id);
    if (!err) err = ynor_init_one(gw, &c->chips[0], id);
    if (err) return err;
    err = ynor_fill_sw_geo(gw, id);
    if (!err) err = ynor_init_one(gw, &c->chips[1], id);
    // The second chip cleans up after itself when it fails, so only the first one is undone here.
    // The partition table has not been filled yet.
    if (err) {
        ynor_cleanup_one(gw, &c->chips[0], id);
        return err;
    }
    if (id == kind_pardix) {
        down(&c->lock);
        // Setting up the software chip left chip 1 selected. Chip 0 is the resting state that the
        // read, program and erase paths also return to.
        set_chipsel(c, false);
        up(&c->lock);
    }
    // Done after both chips are ready, because ynor_open succeeds as soon as an entry is not null.
    ynor_init_part_id_to_part_table(gw, id);
    reset_stats(c);
    return 0;
}

void ynor_shutdown(u32 gw, pci_dev *)
{
    if (gw >= YNOR_MAX_GW) return;
    nor_per_gw_t *c = &nor_per_gw[gw];
    // Handles opened before do not outlive the chip state.
    memset(part_id_to_part[gw], 0, sizeof(part_id_to_part[gw]));
    // New opens already fail with -ENODEV at this point, since the table was cleared above. A
    // descriptor obtained earlier still points at its row, but the flags that v2 programs and
    // erases need are gone.
    ynor_cleanup_one(gw, &c->chips[0], c->device_id);
    ynor_cleanup_one(gw, &c->chips[1], c->device_id);
    if (c->device_id == kind_pardix) {
        down(&c->lock);
        set_chipsel(c, false);
        up(&c->lock);
    }
}

// Takes no lock on purpose of reach: it works even while another thread holds the card lock in a
// long wait. An operation in progress notices the flag at its next check, and later ones return
// -ENODEV.
void ynor_card_gone(u32 gw)
{
    if (gw < YNOR_MAX_GW) WRITE_ONCE(nor_per_gw[gw].gone, 1u);
}

int ynor_open(u32 dev, u32 part, nor_partition_desc **out)
{
    *out = nullptr;
    if (dev >= YNOR_MAX_GW) {
        FMM_ERR(nullptr, "NOR open requested on invalid device %d.  Valid GWs are 0-%d.\n",
                (int)dev, YNOR_MAX_GW - 1);
        return -EINVAL;
    }
    if (part >= YNOR_MAX_PARTS) {
        FMM_ERR(nullptr, "NOR open requested on invalid device %d partition %d.\n", (int)dev,
                (int)part);
        return -EINVAL;
    }
    // Covers both a partition number this card kind lacks and a card that is not set up or has
    // been shut down.
    if (!part_id_to_part[dev][part]) return -ENODEV;
    *out = part_id_to_part[dev][part];
    return 0;
}

// Nothing to release: ynor_open hands out a pointer into the static table and keeps no count of
// users.
void ynor_close(nor_partition_desc *) {}

const char *ynor_get_name(u32 gw)
{
    return gw < YNOR_MAX_GW ? nor_per_gw[gw].name : "";
}

bool ynor_same_space(const nor_partition_desc *a, const nor_partition_desc *b)
{
    if (!a || !b || !a->chip || !b->chip) return false;
    if (a->chip == b->chip) return true;
    // On kind 0x31 equal offsets on the two chips are different bytes, so sharing a card is not
    // enough there.
    return a->chip->card == b->chip->card && is_v2(a->chip->card->device_id);
}

int ynor_get_params(nor_partition_desc *d, ynor_part_params *out)
{
    if (!out) return -EINVAL;
    // Narrowing to 32 bits loses nothing with these tables, whose largest partition is 0x2100000
    // bytes.
    out->size = (u32)d->size;
    out->erase_size = (u32)d->erase_size;
    out->write_unit = d->chip->write_unit;
    out->read_unit = d->chip->read_unit;
    memset(out->name, 0, sizeof(out->name));
    // The longest name, "v2_secondary_image", has 18 characters and fits the 20-byte field.
    // Copying at most 19 after the memset keeps the result terminated in any case.
    strncpy(out->name, d->name, sizeof(out->name) - 1);
    out->fns = is_v2(d->chip->card->device_id) ? &v2_fns : &pardix_fns;
    return 0;
}

int nor_optime_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *c = (nor_per_gw_t *)reg->data;
    // Held for the whole report, so the numbers of the five kinds belong to one moment and no wait
    // changes them halfway.
    down(&c->lock);
    for (int k = 0; k < YNOR_OPS; k++) {
        const char *name = op_names[k];
        seq_printf(m, "Status cleared for %s operation with in %d secs and more:", name,
                   YNOR_HIST_TICKS / 100);
        // Condenses the 800 tick counters into eight sums of 100 ticks each; a wait of 250 ticks
        // appears in the third. The ninth number printed is the counter for 800 ticks and more.
        // Calling the columns seconds assumes 100 ticks per second.
        for (int b = 0; b < YNOR_HIST_TICKS; b += 100) {
            u64 sum = 0;
            for (int t = b; t < b + 100; t++)
                sum += c->hist[k][t];
            seq_printf(m, " %lld", (long long)sum);
        }
        seq_printf(m, " %lld\n", (long long)c->hist[k][YNOR_HIST_TICKS]);
        const ynor_op_stats &s = c->stats[k];
        seq_printf(m, "%s status-read-counts Min/Max/Total/Last: %lld/%lld/%lld/%lld\n", name,
                   (long long)s.polls_min, (long long)s.polls_max, (long long)s.polls_total,
                   (long long)s.polls_last);
        seq_printf(m, "%s tsc Min/Max/Total/Last: %lld/%lld/%lld/%lld\n", name,
                   (long long)s.tsc_min, (long long)s.tsc_max, (long long)s.tsc_total,
                   (long long)s.tsc_last);
    }
    up(&c->lock);
    *iter = REG_ITER_END;
    return 0;
}

int ynor_init_optimes(u32 gw, ncxcommon::debugctrl *feature)
{
    if (gw >= YNOR_MAX_GW) return -EINVAL;
    nor_per_gw_t *c = &nor_per_gw[gw];
    // The card record goes in as the last argument for nor_optime_show, which takes it back from
    // reg->data. The show routine is attached only if the registration succeeded.
    int err = ncxcommon::init_reg_single2(0, &c->optimes, "enor_optimes", 0, 0x181, feature, c);
    if (!err) c->optimes.seq_show = nor_optime_show;
    return err;
}

void ynor_cleanup_optimes(u32 gw)
{
    if (gw < YNOR_MAX_GW) ncxcommon::cleanup_some_registers2(&nor_per_gw[gw].optimes, 1);
}

int ynor_read_v2(nor_partition_desc *d, void *buf, u64 off, u64 len)
{
    if (v2_range_bad(d, off, len, "read")) return -ENOSPC;
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    auto *p = (u8 *)buf;
    u32 first = waddr(d, off);
    // len should be even: the division drops an odd last byte, which would leave that byte of buf
    // unwritten.
    const u64 words = len / ch->read_unit;
    // With addr_unit 2 the address register counts words and the step is 1; with addr_unit 1 it
    // counts bytes and the step is 2.
    const u32 step = 2 / ch->addr_unit; // AR addresses per word
    const u32 batch = gen().buffer_words;
    yielder y;
    for (u64 i = 0; i < words; i++) {
        u32 w = first + (u32)i * step;
        // The lock is taken per buffer's worth of words, not per word: other
        // users still get in between, and a long read does not spend its
        // time on the lock.
        if (i % batch == 0) {
            // For i == 0 no lock is held yet; at every later batch boundary the previous batch's
            // lock has to be released first.
            if (i) up(&c->lock);
            down(&c->lock);
        }
        // Checked for every word, not only when the lock is taken, so a long read stops soon after
        // the card disappears.
        if (gone(c)) {
            up(&c->lock);
            return -ENODEV;
        }
        put(d, ch->addr_reg, w & YNOR_WADDR_MASK);
        if (busy_wait(d, YNOR_OP_READ)) {
            int err = ynor_freeze(d, "Read", w, false);
            up(&c->lock);
            return err;
        }
        u32 v = reg(d, ch->data_reg);
        // The word arrives in the upper half of the data register, low byte first in the buffer:
        // 0xBBAA0000 stores AA, then BB.
        p[2 * i] = (u8)(v >> 16);
        p[2 * i + 1] = (u8)(v >> 24);
        y.tick();
    }
    // The last batch leaves the loop with the lock held. A request of zero words never took it,
    // and releasing it then would let two users in at once.
    if (words) up(&c->lock);
    return 0;
}

int ynor_buffered_program_v2(nor_partition_desc *d, const void *buf, u64 off, u64 len)
{
    if (v2_range_bad(d, off, len, "write")) return -ENOSPC;
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    auto *src = (const u8 *)buf;
    const u64 total = len / ch->write_unit;
    const u32 step = 2 / ch->addr_unit;
    const u32 words = gen().buffer_words;
    // `batch` is the address where the words now being loaded will start; the program command
    // needs that address, not the one of the last word.
    u32 first = waddr(d, off), batch = first;
    yielder y;
    int err = 0;
    // Held for the whole transfer, unlike in the read: the buffer is filled over many register
    // writes, and another user's command in between would disturb it.
    down(&c->lock);
    if (gone(c)) err = -ENODEV;
    for (u64 i = 0; !err && i < total; i++) {
        u32 w = first + (u32)i * step;
        err = unlock_once(d, off + 2 * i, false);
        if (err) break;
        u32 word = src[2 * i] | (u32)src[2 * i + 1] << 8;
        // The upper half selects the buffer slot, the lower half carries the word. With 512-word
        // buffers, bytes 34 12 at i = 515 go out as slot 3, 0x00031234.
        put(d, ch->data_reg, (u32)(i & (words - 1)) << 16 | word);
        // Programs whenever the buffer is full and once more for a short tail: 1200 words with a
        // 512-word buffer are committed after words 512, 1024 and 1200.
        if ((i + 1) % words == 0 || i + 1 == total) {
            put(d, ch->addr_reg, YNOR_CMD_PROGRAM | (batch & YNOR_WADDR_MASK));
            if (busy_wait(d, YNOR_OP_WRITE)) {
                err = ynor_freeze(d, "Write", w, false);
                break;
            }
            // Buffers committed before a failing one stay programmed, so after an error the range
            // may be partly written.
            if (status_check(d)) {
                FMM_ERR(nullptr,
                        "Write of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %u, "
                        "data = 0x%x, pid = %d, AR 0x%x , DA 0x%x , ST 0x%x, LK 0x%x\n",
                        c->name, d->name, (unsigned long long)w, ch->write_unit, word, pid(),
                        reg(d, ch->addr_reg), reg(d, ch->data_reg), reg(d, ch->status_reg),
                        *unlock_flag(d, off + 2 * i));
                err = -EPERM;
                break;
            }
            batch = w + step;
        }
        y.tick();
    }
    up(&c->lock);
    return err;
}

// The erase command for the block at `w` and its wait. Card lock held.
int erase_cmd(nor_partition_desc *d, u32 w, const char *step)
{
    put(d, d->chip->addr_reg, YNOR_CMD_ERASE | (w & YNOR_WADDR_MASK));
    if (erase_wait(d)) return ynor_freeze(d, step, w, true);
    return 0;
}

int ynor_block_erase_v2(nor_partition_desc *d, u64 off, u64 len)
{
    if (v2_range_bad(d, off, len, "erase")) return -ENOSPC;
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    u32 w = waddr(d, off);
    // Exactly one erase block per call; a caller with a larger range has to loop.
    if (len != d->erase_size) {
        FMM_ERR(nullptr,
                "Unexpected request, request of erase of more than 1 erase block. Drive = %s, part "
                "= %s, absoffset 0x%llx ,len = %llu, pid = %d\n",
                c->name, d->name, (unsigned long long)w, (unsigned long long)len, pid());
        return -EINVAL;
    }
    down(&c->lock);
    // The unlock comes first because the chip refuses to erase a locked block. A card that is gone
    // is not touched at all.
    int err = gone(c) ? -ENODEV : unlock_once(d, off, true);
    if (!err) err = erase_cmd(d, w, "Erase");
    if (err) {
        up(&c->lock);
        return err;
    }
    int status = status_check(d);
    // A block that lost its unlock (a power cycle under the driver) is
    // locked once more and unlocked, and the erase tried again.
    if (status == YNOR_STATUS_LOCKED && gen().erase_relock) {
        // Uses block_cmd directly, because unlock_once would see the flag already set and send
        // nothing. The flag stays set, matching the unlocked state this sequence ends in.
        err = block_cmd(d, off, YNOR_CMD_LOCK, YNOR_OP_LOCK, "Lock2E", true);
        if (!err) err = block_cmd(d, off, YNOR_CMD_UNLOCK, YNOR_OP_UNLOCK, "Unlock2E", true);
        if (!err) err = erase_cmd(d, w, "Erase2");
        if (err) {
            up(&c->lock);
            return err;
        }
        // The second result replaces the first and there is no further retry, so a block that is
        // still locked ends as -EPERM below.
        status = status_check(d);
    }
    if (status) {
        FMM_ERR(
            nullptr,
            "Erase of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %llu, pid = %d, "
            "AR 0x%x , ST 0x%x, LK 0x%x\n",
            c->name, d->name, (unsigned long long)w, (unsigned long long)d->erase_size, pid(),
            reg(d, ch->addr_reg), reg(d, ch->status_reg), *unlock_flag(d, off));
        err = -EPERM;
    }
    up(&c->lock);
    return err;
}

// Word-at-a-time program (the bad-block table's writer on the current
// family, every program on kind 0x31). On the cards with a status register
// each block is unlocked once per bring-up and every word's status is
// checked, so a refused program is reported instead of losing the word
// silently.
int ynor_program(nor_partition_desc *d, const void *buf, u64 off, u64 len)
{
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    if (ch->index == 0 && ynor_mfg_mode != ynor_mfg_enable) {
        FMM_ERR(nullptr,
                "Attempting to write into MFG NOR flash. Drive = %s, part = %s, offset = %llu, len "
                "= %llu, pid = %d\n",
                c->name, d->name, (unsigned long long)off, (unsigned long long)len, pid());
        port_dump_stack(nullptr);
        return -ENOSYS;
    }
    // The same wrap-free range test as v2_range_bad, but without a log message.
    if (len > d->size || off > d->size - len) return -ENOSPC;
    const bool v2 = is_v2(c->device_id);
    const bool da_first = !v2 && gen().pardix_program_da_first;
    auto *src = (const u8 *)buf;
    u32 first = waddr(d, off);
    yielder y;
    for (u64 i = 0; i < len / ch->write_unit; i++) {
        u32 w = first + (u32)i;
        u32 word = src[2 * i] | (u32)src[2 * i + 1] << 8;
        // Taken for each word, so other users can get in between words. If a later word fails,
        // those before it remain programmed.
        down(&c->lock);
        int err = gone(c) ? -ENODEV : v2 ? unlock_once(d, off + 2 * i, false) : 0;
        if (!err && da_first) {
            // Selecting the chip, programming and returning to chip 0 all happen under one hold of
            // the lock, so no other user sees the wrong chip selected.
            set_chipsel(c, ch->index == 1);
            put(d, ch->data_reg, word);
            put(d, ch->addr_reg, 0x53000000u | w);
            (void)reg(d, ch->addr_reg);
            (void)reg(d, ch->addr_reg);
            if (pardix_wait(d, false)) err = ynor_freeze(d, "Write", w, false);
            set_chipsel(c, false);
        } else if (!err) {
            // The reverse order of the branch above: here the command with the address goes first
            // and the data write follows it.
            put(d, ch->addr_reg, YNOR_CMD_WORD_PROGRAM | (w & YNOR_WADDR_MASK));
            put(d, ch->data_reg, word);
            if (FLASH_CHECK_BUSY_FLAG_VESK(c->pdev, c->csr, ch->status_reg))
                err = ynor_freeze(d, "Write", w, false);
        }
        if (!err && v2 && FLASH_STATUS_READ(c->pdev, c->csr, ch->status_reg)) {
            FMM_ERR(nullptr,
                    "Write of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %u, data "
                    "= 0x%x, pid = %d, AR 0x%x , DA 0x%x , ST 0x%x, LK 0x%x\n",
                    c->name, d->name, (unsigned long long)w, ch->write_unit, word, pid(),
                    reg(d, ch->addr_reg), reg(d, ch->data_reg), reg(d, ch->status_reg),
                    *unlock_flag(d, off + 2 * i));
            err = -EPERM;
        }
        up(&c->lock);
        if (err) return err;
        // Yields with the lock released, unlike the v2 loops, which may yield while holding it.
        y.tick();
    }
    return 0;
}

int ynor_read(nor_partition_desc *d, void *buf, u64 off, u64 len)
{
    if (len > d->size || off > d->size - len) return -ENOSPC;
    ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    auto *p = (u8 *)buf;
    u32 first = waddr(d, off);
    yielder y;
    for (u64 i = 0; i < len / ch->read_unit; i++) {
        u32 w = first + (u32)i;
        down(&c->lock);
        if (gone(c)) {
            up(&c->lock);
            return -ENODEV;
        }
        // Chip select is set for each word, because another operation may have used the other chip
        // since the lock was last dropped.
        set_chipsel(c, ch->index == 1);
        put(d, ch->addr_reg, 0x52000000u | w);
        if (pardix_wait(d, false)) {
            int err = ynor_freeze(d, "Read", w, false);
            up(&c->lock);
            return err;
        }
        u32 v = reg(d, ch->data_reg);
        set_chipsel(c, false);
        up(&c->lock);
        // On this protocol the word is in the lower half of the data register, where the v2 read
        // finds it in the upper half: 0x0000BBAA stores AA, then BB.
        p[2 * i] = (u8)v;
        p[2 * i + 1] = (u8)(v >> 8);
        y.tick();
    }
    return 0;
}

int ynor_block_erase(nor_partition_desc *d, u64 off, u64 len)
{
    ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    if (ch->index == 0 && ynor_mfg_mode != ynor_mfg_enable) {
        FMM_ERR(nullptr,
                "Attempting to erase MFG NOR flash. Drive = %s, part = %s, offset = %llu, len = "
                "%llu, pid = %d\n",
                c->name, d->name, (unsigned long long)off, (unsigned long long)len, pid());
        port_dump_stack(nullptr);
        return -ENOSYS;
    }
    if (len > d->size || off > d->size - len) return -ENOSPC;
    down(&c->lock);
    if (gone(c)) {
        up(&c->lock);
        return -ENODEV;
    }
    int err = 0;
    set_chipsel(c, ch->index == 1);
    // This fixed sequence, with its pause and second pass, precedes the block commands once per
    // call. Its completion is awaited as the "Grant" step, and if that fails no block is erased.
    for (u32 v : {0u, 0x50000000u, 0x57000000u})
        put(d, ch->addr_reg, v);
    udelay(50);
    for (u32 v : {0u, 0x50000000u})
        put(d, ch->addr_reg, v);
    if (pardix_wait(d, false)) err = ynor_freeze(d, "Grant", waddr(d, off), true);
    // Rounds the length up to whole blocks: 0x12000 bytes with 0x10000-byte blocks erase two.
    // `off` should be on a block boundary, as the loop steps from it; the end then stays inside
    // the partition because sizes are multiples of the erase size.
    u64 end = off + (len + d->erase_size - 1) / d->erase_size * d->erase_size;
    for (u64 b = off; !err && b < end; b += d->erase_size) {
        u32 w = waddr(d, b);
        // The mask keeps 22 address bits. The highest partition end in these tables, byte
        // 0x7F6000, is word 0x3FB000 and fits.
        put(d, ch->addr_reg, 0x54000000u | (w & 0x3fffff));
        // Sleeps between polls, where the grant above spins. The card lock is kept until the last
        // block is done, so other NOR users of the card wait for the whole range.
        if (pardix_wait(d, true)) err = ynor_freeze(d, "Erase", w, true);
    }
    set_chipsel(c, false);
    up(&c->lock);
    return err;
}

} // namespace NCX_NS
