// The program/erase count manager of one drive ("ncx_pe_mgr"): an exact
// erase count per erase block in memory, persisted coarsely in NOR
// partition "pecounts" as one u16 per segment (at least 2 MiB of NAND) that
// holds the largest count of its blocks, shifted right by 4 when the rated
// cycles are 65536 or more. A thread persists every 20 seconds what moved by
// 16 or more; reboot and shut-down persist with force.
//
// Erase-block index as the bad-block unit's: slice x EPS + channel x EPC +
// subchannel x EPSC + (block >> shift).
#pragma once

#include "enor.h"
#include "fmm_debug.h"
#include "plat/kernel.h"
#include "plat/reboot.h"
#include "plat/sync.h"
#include "plat/wait.h"

namespace NCX_NS
{

#define PEMU_NUM_DBS 16
#define PEMU_FEATURE_ID 22
#define PEMU_MIN_SEG_SIZE (2ull << 20)
#define PEMU_PASS_SLEEPS 20           // one-second sleeps per pass
#define PEMU_MIN_PERSIST_INTERVAL 600 // seconds
#define PEMU_LOW_LIFE 500             // hundredths of a percent

// Superbuffer command area: four groups of 16-byte commands, one after the
// other.
#define SB_CMD_SIZE 16
#define SB_CMD_GROUPS 4
#define SB_CMD_SLOTS 480
extern const u16 superbuf_cnt_reg_max_cmds[SB_CMD_GROUPS]; // 32, 384, 32, 32
extern const u16 superbuf_cmd_group_start[SB_CMD_GROUPS];  // 0, 32, 416, 448

struct pemu;

struct pemu_params {
    u32 drive_id;
    char drive_name[9];
    u64 eb_size; // bytes, a power of two
    u32 num_dbs; // 16
    u32 num_ebs; // EPS x present slices
    u32 rated_pe;
    u32 eps;
    u32 epsc;
    u32 sch_per_ch;
    const char *serial; // the card's serial number
    const char *tag;    // display tag of the debug feature
    // Mask of the flash-block bits of a command's address word (bits 32 and
    // up); 0 takes all 31 bits below the word's flag bit.
    u32 blk_addr_mask;
    // What "pe_counts" calls a group of erase blocks; null is "Slice".
    const char *db_label;
    // Run between reading the store and loading the counts from it (a
    // layout check may re-lay the image there); its error fails bring-up.
    int (*check_store)(void *arg, pemu *m);
    void *check_arg;
};

typedef int (*pemu_persist_fn)(void *arg);

struct pemu {
    u32 drive_id;
    char drive_name[9];
    enor_handle nor;
    enor_part_params nor_params;
    u32 rated_pe;
    u32 num_dbs;
    u64 eb_size;
    u64 seg_size;
    u32 segments;
    u32 pec_bits_ignored;
    u32 num_ebs;
    u32 ebs_per_db;
    u32 nor_lebs;
    u32 vals_per_leb;
    u32 log2_eb;
    u32 log2_seg;
    u32 eps, epsc, epc;
    u32 blk_addr_mask;
    u32 largest; // atomic

    u8 *area; // counts, seg_now, persisted, NOR image, seg_moved
    size_t area_size;
    u32 *counts;    // per erase block, atomic
    u32 *seg_now;   // per segment: the largest count of its blocks
    u32 *persisted; // per segment: what NOR holds, unshifted
    u16 *image;     // per segment: the NOR image
    // Per segment, atomic: a count of its blocks rose since the last pass
    // took its largest. A pass reads only those segments' counts: the
    // rest keep theirs (a drive has millions of erase blocks).
    u8 *seg_moved;

    u64 db_total[PEMU_NUM_DBS]; // atomic
    u64 db_retired[PEMU_NUM_DBS];
    task_struct *thread;
    ncxcommon::proc_reg regs[3]; // "pe_counts", "info", "pe_dump"
    int nregs;
    notifier_block reboot_nb;
    bool reboot_registered;
    semaphore persist_sem;
    semaphore reg_sem;
    pemu_persist_fn cb;
    void *cb_arg;
    u32 cb_interval;
    u32 cb_period; // passes
    u32 cb_pass;
    ncxcommon::debugctrl *dbg;
    const char *serial;
    u32 low_life_warned;
    u32 invalid_logged; // atomic: an invalid command was logged
    const char *db_label;
    // NOR holds the values of one channel of a slice in runs of this many;
    // when set, runs of channel 1 and 3 of an even slice trade places with
    // channel 0 and 2 of the odd one on the way to NOR. 0: NOR order is
    // segment order.
    u32 nor_xchg_run;
    // A forced persist: the requester waits until the thread served it.
    spinlock_t force_lock;
    wait_queue_head_t force_wq;
    bool force_busy;
    u32 force_req; // atomic
    u32 stopping;  // atomic: the thread is gone or going
    u64 cb_calls;  // periodic callback calls and failures
    u64 cb_failures;
};

// The wear record of the diagnostics.
struct pemu_stats {
    u64 total;
    u32 largest;
    u32 avg[PEMU_NUM_DBS];
    u32 remaining[PEMU_NUM_DBS]; // hundredths of a percent
    u32 smallest;
};

int pemu_init(const pemu_params *p, pemu **out);
void pemu_shutdown(pemu *m);

// Counts one erasure for each filled command of an erase superbuffer's
// command area (SB_CMD_SLOTS commands) with `counts` commands per group.
void pemu_update_pe_count_cmds(pemu *m, const u8 *cmds, const u16 counts[SB_CMD_GROUPS],
                               u32 blk_divisor, u32 blk_shift);
// The same for a completed erase superbuffer. The superbuffer pool gives,
// next to its type (found by argument-dependent lookup):
//   const u8 *superbuf_cmd_area(const superbuf *sb);  // SB_CMD_SLOTS x 16 bytes
//   void superbuf_cmd_counts(const superbuf *sb, u16 counts[SB_CMD_GROUPS]);
template <typename SB> void pemu_update_pe_count(pemu *m, SB *sb, u32 blk_divisor, u32 blk_shift)
{
    u16 counts[SB_CMD_GROUPS];
    superbuf_cmd_counts(sb, counts);
    pemu_update_pe_count_cmds(m, superbuf_cmd_area(sb), counts, blk_divisor, blk_shift);
}

// Counts one erasure of one erase block: 0, or -22 (logged) for an address
// beyond the drive.
int pemu_count_erase(pemu *m, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift);
// The count of one erase block; 0 for an address beyond the drive.
u32 pemu_get_pe_count(pemu *m, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift);
void pemu_get_stats(pemu *m, pemu_stats *out);
// 0, or -22 for an interval (seconds) below 600.
int pemu_persist_register(pemu *m, pemu_persist_fn cb, void *arg, u32 interval);
void pemu_persist_unregister(pemu *m);
int pemu_notify_reboot(notifier_block *nb, unsigned long action, void *data);

// Writes every NOR chunk one of whose segments moved by the threshold (1
// with force when no bits are dropped, else 16). 0 or the NOR error.
int scan_and_persist_ec_counts(pemu *m, int force);
int pe_counts_thr_fn(void *data);
// Has the thread persist with force and run the periodic callback now: 0,
// -16 while another forced persist waits, -19 when the thread is gone.
int pemu_force_persist_stats_ec(pemu *m);
// Without dropped bits, multiplies every stored value by 16 (saturating)
// and rewrites the store, then reloads the counts: 0 or the NOR error.
int pemu_conv_and_persist_ec_counts(pemu *m);
// Every erase block's count from the image: the value of its segment.
void pemu_load_counts(pemu *m);
// The segment whose value NOR keeps at position `pos`.
u32 pemu_nor_source(const pemu *m, u32 pos);

} // namespace NCX_NS
