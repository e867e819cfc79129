// NOR chip driver: word protocol on the controller's NOR registers.
#include <cstring>

#include "fmm_log.h"
#include "ynor.h"
#include "port_freeze.h"

using ncxcommon::scnprintf;

namespace NCX_NS
{

namespace
{
constexpr u32 kind_pardix = 0x31;
constexpr long busy_ticks = 600;
constexpr u64 yield_us = 150;
constexpr u32 chipsel_bit = 1u << 15;
constexpr u32 all_ones = 0xffffffffu;

// Only a manufacturing tool would set this to YNOR_MFG_ENABLE; nothing in
// the driver does, so the hardware table is never written by word programs.
constexpr u32 ynor_mfg_enable = 0x4d464721;
u32 ynor_mfg_mode;

nor_per_gw_t nor_per_gw[YNOR_MAX_GW];
nor_partition_desc *part_id_to_part[YNOR_MAX_GW][YNOR_MAX_PARTS];

const nor_partition_desc v2_hw_flash_partitions[] = {
    {0x2100000, 0x3C00000, 0x20000, "v2_image"},
    {0x2100000, 0x5E00000, 0x20000, "v2_secondary_image"},
    {},
};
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
const nor_partition_desc colvet_hw_flash_partitions[] = {
    {0x530000, 0, 0x10000, "lorsk_image"},
    {0x40000, 0x530000, 0x10000, "hw_bad_block"},
    {0x270000, 0x580000, 0x10000, "osprin_image"},
    {0x2000, 0x7F0000, 0x2000, "serial_info"},
    {},
};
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
constexpr int sw(int r)
{
    return 16 + r;
}
const int v2_part_map[YNOR_MAX_PARTS] = {hw(0), hw(1), sw(1), sw(2), sw(4), -1,
                                         sw(5), sw(3), sw(0), -1,    sw(6), sw(7)};
const int pardix_part_map[YNOR_MAX_PARTS] = {hw(0), -1,    sw(1), sw(2), sw(4), hw(2),
                                             hw(3), sw(3), sw(0), hw(1), -1,    -1};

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
            last = vmk_GetTimerCycles();
        }
    }
};

bool gone(const nor_per_gw_t *c)
{
    return READ_ONCE(c->gone) != 0;
}

u32 waddr(const nor_partition_desc *d, u64 off)
{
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
    const ynor_chip *ch = d->chip;
    const nor_per_gw_t *c = ch->card;
    u32 ar = reg(d, ch->addr_reg);
    u32 da = erase_step ? 0 : reg(d, ch->data_reg);
    u32 st = ch->status_reg ? reg(d, ch->status_reg) : 0;
    FMM_ERR(nullptr,
            "Busy flag check timedout while %s operation to RFlash. Drive %s part %s offset %llu "
            "pid %d AR 0x%x DA 0x%x ST 0x%x\n",
            step, c->name, d->name, (unsigned long long)w, pid(), ar, da, st);
    // No card object here (the NOR-only stack has none): no flag to set.
    port_freeze(nullptr, nullptr,
                "Drive %s, put in FREEZE state due to RFlash operation timing out", c->name);
    return -ETIMEDOUT;
}

bool v2_range_bad(const nor_partition_desc *d, u64 off, u64 len, const char *op)
{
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
    return &d->unlocked[off / d->erase_size];
}

// Unlocks the block holding byte `off` once per bring-up. Card lock held.
int unlock_once(nor_partition_desc *d, u64 off, bool for_erase)
{
    u8 *flag = unlock_flag(d, off);
    if (*flag) return 0;
    const ynor_chip *ch = d->chip;
    u32 w = waddr(d, off);
    put(d, ch->addr_reg, YNOR_CMD_UNLOCK | (w & YNOR_WADDR_MASK));
    if (FLASH_CHECK_BUSY_FLAG_VESK(ch->card->pdev, ch->card->csr, ch->status_reg))
        return ynor_freeze(d, for_erase ? "UnlockE" : "UnlockW", w, for_erase);
    *flag = 1;
    return 0;
}

void set_chipsel(nor_per_gw_t *c, bool chip1)
{
    u32 v = readl(c->csr + YNOR_CHIPSEL_REG);
    writel(chip1 ? v | chipsel_bit : v & ~chipsel_bit, c->csr + YNOR_CHIPSEL_REG);
}

int fill_chip(u32 gw, u32 id, u32 index)
{
    const nor_partition_desc *table;
    if (is_v2(id))
        table = index ? v2_sw_flash_partitions : v2_hw_flash_partitions;
    else if (id == kind_pardix)
        table = index ? colvet_sw_flash_partitions : colvet_hw_flash_partitions;
    else
        return -EINVAL;
    nor_per_gw_t *c = &nor_per_gw[gw];
    ynor_chip *ch = &c->chips[index];
    memset(ch->parts, 0, sizeof(ch->parts));
    ch->write_unit = ch->read_unit = ch->addr_unit = 2;
    ch->card = c;
    ch->index = index;
    for (int i = 0; i < YNOR_MAX_CHIP_PARTS && table[i].size; i++) {
        ch->parts[i] = table[i];
        ch->parts[i].chip = ch;
    }
    return 0;
}

void free_unlock_flags(ynor_chip *ch)
{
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
        if (v != all_ones && (v & YNOR_BUSY)) return 0;
        if (time_after(jiffies, start + busy_ticks)) return -ETIMEDOUT;
        if (!sleep) cpu_relax();
    }
}
} // namespace

const nor_chip_fns v2_fns = {ynor_read_v2, ynor_buffered_program_v2, ynor_block_erase_v2,
                             ynor_program};
const nor_chip_fns pardix_fns = {ynor_read, ynor_program, ynor_block_erase, ynor_program};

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
        if (time_after(jiffies, start + busy_ticks)) return -ETIMEDOUT;
        cpu_relax();
    }
}

int FLASH_STATUS_READ(pci_dev *, u8 __iomem *csr, u32 r)
{
    unsigned long long status = (readl(csr + r) >> 16) & 0xff;
    if (status == YNOR_STATUS_FAILED) {
        FMM_ERR(nullptr, "Programming Error. Error = 0x%llx\n", status);
        return -EPERM;
    }
    return 0;
}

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

int ynor_init_one(u32 gw, ynor_chip *chip, u32 device_id)
{
    nor_per_gw_t *c = &nor_per_gw[gw];
    chip->addr_reg = YNOR_ADDR_REG;
    chip->data_reg = YNOR_DATA_REG;
    chip->status_reg = 0;
    if (is_v2(device_id)) {
        chip->status_reg = YNOR_STATUS_REG;
        for (int i = 0; chip->parts[i].size; i++) {
            nor_partition_desc *p = &chip->parts[i];
            u64 n = p->size / p->erase_size;
            p->unlocked = (u8 *)kzalloc(n, GFP_KERNEL);
            if (!p->unlocked) {
                FMM_ERR(nullptr,
                        "Failed to allocated mem %llx bytes while initing %d partition %d.\n",
                        (unsigned long long)n, (int)gw, i);
                free_unlock_flags(chip);
                return -ENOMEM;
            }
        }
    } else if (device_id == kind_pardix) {
        down(&c->lock);
        set_chipsel(c, chip->index == 1);
        up(&c->lock);
    }
    chip->initialised = 1;
    return 0;
}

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
    WRITE_ONCE(c->gone, 0u);
    memset(c->name, 0, sizeof(c->name));
    c->name[0] = (char)('a' + gw);
    sema_init(&c->lock, 1);

    u32 id = c->device_id;
    int err = ynor_fill_hw_geo(gw, id);
    if (!err) err = ynor_init_one(gw, &c->chips[0], id);
    if (err) return err;
    err = ynor_fill_sw_geo(gw, id);
    if (!err) err = ynor_init_one(gw, &c->chips[1], id);
    if (err) {
        ynor_cleanup_one(gw, &c->chips[0], id);
        return err;
    }
    if (id == kind_pardix) {
        down(&c->lock);
        set_chipsel(c, false);
        up(&c->lock);
    }
    ynor_init_part_id_to_part_table(gw, id);
    return 0;
}

void ynor_shutdown(u32 gw, pci_dev *)
{
    if (gw >= YNOR_MAX_GW) return;
    nor_per_gw_t *c = &nor_per_gw[gw];
    // Handles opened before do not outlive the chip state.
    memset(part_id_to_part[gw], 0, sizeof(part_id_to_part[gw]));
    ynor_cleanup_one(gw, &c->chips[0], c->device_id);
    ynor_cleanup_one(gw, &c->chips[1], c->device_id);
    if (c->device_id == kind_pardix) {
        down(&c->lock);
        set_chipsel(c, false);
        up(&c->lock);
    }
}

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
    if (!part_id_to_part[dev][part]) return -ENODEV;
    *out = part_id_to_part[dev][part];
    return 0;
}

void ynor_close(nor_partition_desc *) {}

const char *ynor_get_name(u32 gw)
{
    return gw < YNOR_MAX_GW ? nor_per_gw[gw].name : "";
}

bool ynor_same_space(const nor_partition_desc *a, const nor_partition_desc *b)
{
    if (!a || !b || !a->chip || !b->chip) return false;
    if (a->chip == b->chip) return true;
    return a->chip->card == b->chip->card && is_v2(a->chip->card->device_id);
}

int ynor_get_params(nor_partition_desc *d, ynor_part_params *out)
{
    if (!out) return -EINVAL;
    out->size = (u32)d->size;
    out->erase_size = (u32)d->erase_size;
    out->write_unit = d->chip->write_unit;
    out->read_unit = d->chip->read_unit;
    memset(out->name, 0, sizeof(out->name));
    strncpy(out->name, d->name, sizeof(out->name) - 1);
    out->fns = is_v2(d->chip->card->device_id) ? &v2_fns : &pardix_fns;
    return 0;
}

int ynor_read_v2(nor_partition_desc *d, void *buf, u64 off, u64 len)
{
    if (v2_range_bad(d, off, len, "read")) return -ENOSPC;
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    auto *p = (u8 *)buf;
    u32 first = waddr(d, off);
    const u64 words = len / ch->read_unit;
    yielder y;
    for (u64 i = 0; i < words; i++) {
        u32 w = first + (u32)i;
        // The lock is taken per buffer's worth of words, not per word: other
        // users still get in between, and a long read does not spend its
        // time on the lock.
        if (i % YNOR_BUFFER_WORDS == 0) {
            if (i) up(&c->lock);
            down(&c->lock);
        }
        if (gone(c)) {
            up(&c->lock);
            return -ENODEV;
        }
        put(d, ch->addr_reg, w & YNOR_WADDR_MASK);
        if (FLASH_CHECK_BUSY_FLAG_VESK(c->pdev, c->csr, ch->status_reg)) {
            int err = ynor_freeze(d, "Read", w, false);
            up(&c->lock);
            return err;
        }
        u32 v = reg(d, ch->data_reg);
        p[2 * i] = (u8)(v >> 16);
        p[2 * i + 1] = (u8)(v >> 24);
        y.tick();
    }
    if (words) up(&c->lock);
    return 0;
}

int ynor_buffered_program_v2(nor_partition_desc *d, const void *buf, u64 off, u64 len)
{
    if (v2_range_bad(d, off, len, "write")) return -ENOSPC;
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    auto *src = (const u8 *)buf;
    u64 total = len / ch->write_unit;
    u32 first = waddr(d, off), batch = first;
    yielder y;
    int err = 0;
    down(&c->lock);
    if (gone(c)) err = -ENODEV;
    for (u64 i = 0; !err && i < total; i++) {
        u32 w = first + (u32)i;
        err = unlock_once(d, off + 2 * i, false);
        if (err) break;
        u32 word = src[2 * i] | (u32)src[2 * i + 1] << 8;
        put(d, ch->data_reg, (u32)(i & (YNOR_BUFFER_WORDS - 1)) << 16 | word);
        if ((i + 1) % YNOR_BUFFER_WORDS == 0 || i + 1 == total) {
            put(d, ch->addr_reg, YNOR_CMD_PROGRAM | (batch & YNOR_WADDR_MASK));
            if (FLASH_CHECK_BUSY_FLAG_VESK(c->pdev, c->csr, ch->status_reg)) {
                err = ynor_freeze(d, "Write", w, false);
                break;
            }
            if (FLASH_STATUS_READ(c->pdev, c->csr, ch->status_reg)) {
                FMM_ERR(nullptr,
                        "Write of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %u, "
                        "data = 0x%x, pid = %d, AR 0x%x , DA 0x%x , ST 0x%x, LK 0x%x\n",
                        c->name, d->name, (unsigned long long)w, ch->write_unit, word, pid(),
                        reg(d, ch->addr_reg), reg(d, ch->data_reg), reg(d, ch->status_reg),
                        *unlock_flag(d, off + 2 * i));
                err = -EPERM;
                break;
            }
            batch = w + 1;
        }
        y.tick();
    }
    up(&c->lock);
    return err;
}

int ynor_block_erase_v2(nor_partition_desc *d, u64 off, u64 len)
{
    if (v2_range_bad(d, off, len, "erase")) return -ENOSPC;
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    u32 w = waddr(d, off);
    if (len != d->erase_size) {
        FMM_ERR(nullptr,
                "Unexpected request, request of erase of more than 1 erase block. Drive = %s, part "
                "= %s, absoffset 0x%llx ,len = %llu, pid = %d\n",
                c->name, d->name, (unsigned long long)w, (unsigned long long)len, pid());
        return -EINVAL;
    }
    down(&c->lock);
    int err = gone(c) ? -ENODEV : unlock_once(d, off, true);
    if (err) {
        up(&c->lock);
        return err;
    }
    put(d, ch->addr_reg, YNOR_CMD_ERASE | (w & YNOR_WADDR_MASK));
    unsigned long start = jiffies;
    for (unsigned long long sleeps = 1;; sleeps++) {
        msleep(1);
        u32 st = reg(d, ch->status_reg);
        if (st == all_ones)
            FMM_ERR(nullptr, "GW returned all FFs. counter:%llu\n", sleeps);
        else if (!(st & YNOR_BUSY))
            break;
        if (st == all_ones || time_after(jiffies, start + busy_ticks)) {
            err = ynor_freeze(d, "Erase", w, true);
            up(&c->lock);
            return err;
        }
    }
    err = FLASH_STATUS_READ(c->pdev, c->csr, ch->status_reg);
    if (err)
        FMM_ERR(
            nullptr,
            "Erase of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %llu, pid = %d, "
            "AR 0x%x , ST 0x%x, LK 0x%x\n",
            c->name, d->name, (unsigned long long)w, (unsigned long long)d->erase_size, pid(),
            reg(d, ch->addr_reg), reg(d, ch->status_reg), *unlock_flag(d, off));
    up(&c->lock);
    return err;
}

// Word-at-a-time program (the bad-block table's writer). On the cards with a
// status register each block is unlocked once per bring-up and every word's
// status is checked, so a refused program is reported instead of losing the
// word silently.
int ynor_program(nor_partition_desc *d, const void *buf, u64 off, u64 len)
{
    const ynor_chip *ch = d->chip;
    nor_per_gw_t *c = ch->card;
    if (ch->index == 0 && ynor_mfg_mode != ynor_mfg_enable) {
        FMM_ERR(nullptr,
                "Attempting to write into MFG NOR flash. Drive = %s, part = %s, offset = %llu, len "
                "= %llu, pid = %d\n",
                c->name, d->name, (unsigned long long)off, (unsigned long long)len, pid());
        return -ENOSYS;
    }
    if (len > d->size || off > d->size - len) return -ENOSPC;
    bool v2 = is_v2(c->device_id);
    auto *src = (const u8 *)buf;
    u32 first = waddr(d, off);
    yielder y;
    for (u64 i = 0; i < len / ch->write_unit; i++) {
        u32 w = first + (u32)i;
        u32 word = src[2 * i] | (u32)src[2 * i + 1] << 8;
        down(&c->lock);
        int err = gone(c) ? -ENODEV : v2 ? unlock_once(d, off + 2 * i, false) : 0;
        if (!err) {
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
    for (u32 v : {0u, 0x50000000u, 0x57000000u})
        put(d, ch->addr_reg, v);
    udelay(50);
    for (u32 v : {0u, 0x50000000u})
        put(d, ch->addr_reg, v);
    if (pardix_wait(d, false)) err = ynor_freeze(d, "Grant", waddr(d, off), true);
    u64 end = off + (len + d->erase_size - 1) / d->erase_size * d->erase_size;
    for (u64 b = off; !err && b < end; b += d->erase_size) {
        u32 w = waddr(d, b);
        put(d, ch->addr_reg, 0x54000000u | (w & 0x3fffff));
        if (pardix_wait(d, true)) err = ynor_freeze(d, "Erase", w, true);
    }
    set_chipsel(c, false);
    up(&c->lock);
    return err;
}

} // namespace NCX_NS
