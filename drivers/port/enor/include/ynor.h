// The NOR chip driver: the register protocol through which the host reads,
// programs and erases a card's NOR flash one 16-bit word at a time, the
// per-card lock that serialises it, and the two partition tables that cut
// the NOR into named ranges. Its only user is the NOR partition layer.
#pragma once

#include "fmm_debug.h"
#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/pci.h"

namespace NCX_NS
{

#define YNOR_MAX_GW 24
#define YNOR_MAX_PARTS 12      // partition numbers 0 to 11
#define YNOR_MAX_CHIP_PARTS 16 // rows of one chip's table

// Address-register command words of device ids 0x40 to 0x43 and 0x50.
#define YNOR_CMD_UNLOCK 0x60000000u
#define YNOR_CMD_LOCK 0x58000000u
#define YNOR_CMD_PROGRAM 0x30000000u
#define YNOR_CMD_ERASE 0x40000000u
#define YNOR_CMD_WORD_PROGRAM 0x28000000u
#define YNOR_WADDR_MASK 0x07ffffffu

#define YNOR_BUSY 0x80000000u
#define YNOR_STATUS_80 0x80
#define YNOR_STATUS_LOCKED 0xa2 // an erase refused on a locked block

// Operation kinds of the busy waits' statistics.
enum ynor_op { YNOR_OP_READ, YNOR_OP_WRITE, YNOR_OP_ERASE, YNOR_OP_UNLOCK, YNOR_OP_LOCK, YNOR_OPS };
#define YNOR_HIST_TICKS 800 // the last histogram counter: this many ticks or more

struct ynor_chip;
struct nor_partition_desc;

// What the two driver generations do differently with the same NOR chips:
// where the registers sit, the second protocol's tables, buffer, addressing,
// status and busy rules. Each module's port_gen record names one.
struct ynor_generation {
    u32 addr_reg, data_reg, status_reg;
    u32 chipsel_reg;                         // kind 0x31: bit 15 selects chip 1
    bool chipsel_wide;                       // that register is 64-bit
    const nor_partition_desc *v2_hw, *v2_sw; // tables of 0x40-0x43 and 0x50
    u32 buffer_words;                        // words one buffered program loads
    u32 v2_addr_unit;                        // a byte offset becomes an AR address by >> (unit / 2)
    // The status byte 0x80: ready without error (else it means failed).
    bool status_80_ok;
    // Busy waits of the second protocol: spin for spin_us, then read every
    // millisecond for sleep_us more (erases only the latter). Zero spin_us:
    // spin for busy_ticks, and a register reading all ones ends the wait.
    u64 spin_us, sleep_us;
    long busy_ticks;
    long pardix_ticks; // kind 0x31's completion polls
    // Kind 0x31's word program: data register first, then 0x53 with the
    // word address, done in AR bit 31 (else 0x28 then data, status busy).
    bool pardix_program_da_first;
    bool erase_relock; // an erase met by 0xa2 is retried after lock, unlock
    bool op_times;     // completion histograms, shown by "enor_optimes"
    // A failed unlock-flag allocation names the chip (else the card).
    bool alloc_error_names_chip;
    const char *freeze_advice; // what the frozen-state message asks for
};
extern const ynor_generation gen3_nor;
extern const ynor_generation gen2_nor;

// Chip operations, byte offsets relative to the partition.
struct nor_chip_fns {
    int (*read)(nor_partition_desc *d, void *buf, u64 off, u64 len);
    int (*program)(nor_partition_desc *d, const void *buf, u64 off, u64 len);
    int (*erase)(nor_partition_desc *d, u64 off, u64 len);
    int (*nonbuf_program)(nor_partition_desc *d, const void *buf, u64 off, u64 len);
};

// A row of the constant partition tables and of a chip's runtime copy.
struct nor_partition_desc {
    u64 size;
    u64 offset; // byte address in the NOR space
    u64 erase_size;
    const char *name;
    // Runtime copy only.
    u8 *unlocked; // one flag per erase block: unlocked since bring-up
    ynor_chip *chip;
};

struct nor_per_gw_t;

struct ynor_chip {
    u32 initialised;
    u32 addr_reg, data_reg, status_reg;
    u32 write_unit, read_unit, addr_unit;
    u32 index;                                         // 0: hardware table, 1: software table
    nor_partition_desc parts[YNOR_MAX_CHIP_PARTS + 1]; // ends with a row of size 0
    nor_per_gw_t *card;
};

// Status polls and timer cycles of one operation kind's busy waits.
struct ynor_op_stats {
    u64 polls_max, polls_min, polls_total, polls_last;
    u64 tsc_max, tsc_min, tsc_total, tsc_last;
};

// One card.
struct nor_per_gw_t {
    u32 gw;
    u32 device_id;
    char name[8];
    u8 __iomem *csr;
    semaphore lock; // the card NOR lock: all register access of the card
    ynor_chip chips[2];
    pci_dev *pdev;
    // The card no longer answers: its NOR is not touched again until the
    // next bring-up (each operation would wait for it, then freeze).
    u32 gone;
    // Busy waits that ended, by kind and ticks taken (the last counter: 800
    // and more), and their polls and cycles; under the card NOR lock.
    u64 hist[YNOR_OPS][YNOR_HIST_TICKS + 1];
    ynor_op_stats stats[YNOR_OPS];
    ncxcommon::proc_reg optimes; // "enor_optimes"
};

// What ynor_get_params reports.
struct ynor_part_params {
    u32 size;
    u32 erase_size;
    u32 write_unit;
    u32 read_unit;
    char name[20];
    const nor_chip_fns *fns;
};

extern const nor_chip_fns v2_fns;
extern const nor_chip_fns pardix_fns;

int ynor_init(u32 gw, u8 __iomem *csr, pci_dev *pdev);
void ynor_shutdown(u32 gw, pci_dev *pdev);
void ynor_card_gone(u32 gw);
int ynor_open(u32 dev, u32 part, nor_partition_desc **out);
void ynor_close(nor_partition_desc *d);
const char *ynor_get_name(u32 gw);
int ynor_get_params(nor_partition_desc *d, ynor_part_params *out);
// Whether two partitions of a card address one NOR space, so that their
// ranges can overlap: always on the current family, whose two tables cut
// one NOR; on device id 0x31 only within one chip.
bool ynor_same_space(const nor_partition_desc *a, const nor_partition_desc *b);

int ynor_fill_hw_geo(u32 gw, u32 device_id);
int ynor_fill_sw_geo(u32 gw, u32 device_id);
int ynor_init_one(u32 gw, ynor_chip *chip, u32 device_id);
void ynor_cleanup_one(u32 gw, ynor_chip *chip, u32 device_id);
int ynor_init_part_id_to_part_table(u32 gw, u32 device_id);

// "enor_optimes" of a set-up card, under `feature`; and its removal.
int ynor_init_optimes(u32 gw, ncxcommon::debugctrl *feature);
void ynor_cleanup_optimes(u32 gw);
int nor_optime_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
const char *get_op_string(int op);

int FLASH_CHECK_BUSY_FLAG_VESK(pci_dev *pdev, u8 __iomem *csr, u32 reg);
int FLASH_STATUS_READ(pci_dev *pdev, u8 __iomem *csr, u32 reg);
void dump_nor_reg(ynor_chip *chip, nor_per_gw_t *card);

// The operations of v2_fns and pardix_fns.
int ynor_read_v2(nor_partition_desc *d, void *buf, u64 off, u64 len);
int ynor_buffered_program_v2(nor_partition_desc *d, const void *buf, u64 off, u64 len);
int ynor_block_erase_v2(nor_partition_desc *d, u64 off, u64 len);
int ynor_program(nor_partition_desc *d, const void *buf, u64 off, u64 len);
int ynor_read(nor_partition_desc *d, void *buf, u64 off, u64 len);
int ynor_block_erase(nor_partition_desc *d, u64 off, u64 len);

} // namespace NCX_NS
