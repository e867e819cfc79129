// Submodule `s` ("ncxsch"): the zone announcement over the FTL's callbacks
// (ndm_callbacks.h), the per-drive bring-up the port layer runs for every
// ready card, and its undo.
#pragma once

#include "ndm_callbacks.h"
#include "ndm_dev.h"

namespace ncxv3
{

// ---- the FTL's zone announcement

// A zone-init result that marks a zone that failed to come up.
#define SCH_ZONE_INIT_FAILED (-255)

// Takes the zone-init slot and announces every drive already up: 0,
// -EINVAL (also when a formatted zone failed to come up), -EEXIST, -ENOMEM.
int ndm_register_init_callback(sch_zone_init_fn cb, void *arg);

extern dev_instance *initialised_dev_instances[NDM_MAX_DRIVES];
extern port_card *active_nand_st_list[NDM_MAX_DRIVES];
extern semaphore sch_config_sem[NDM_MAX_DRIVES];
extern u32 init_cb_data;
extern u8 ndm_detailed_status_init_val[8];
extern nand_intr_handlers ndm_intr_handler[NDM_MAX_DRIVES];

// One zone being announced (or a drive being shut down).
struct zone_presence_record {
    s32 drive_id;
    s32 zone_index;
    s32 result;
    s32 done;
    task_struct *thread;
};

// The thread of a record (if any): waited for (1,000 ms polls of its done
// flag), then stopped.
void ndm_wait_presence_record(zone_presence_record *r);
// A record's thread ends its work: the result stored, done set, and the
// thread waits to be stopped. The result.
int ndm_presence_record_done(zone_presence_record *r, int result);

void ndm_notify_dev_presence(dev_instance *dev);
void ndm_notify_dev_presence_unlocked(dev_instance *dev, zone_presence_record rec[2],
                                      int *threaded);
int ndm_notify_zone_presence_unlocked(zone_desc *zone);
int ndm_call_offline_callback(dev_instance *dev);
int ndm_call_offline_callback_for_pwr(dev_instance *dev);
int ndm_call_offline_callback_for_temp(dev_instance *dev);
int ndm_call_mark_schan_bad_callback(dev_instance *dev, int slice, int channel, int subchannel);
int ndm_schan_to_zone_map(dev_instance *dev, int slice, int channel, int subchannel, int die,
                          s32 loc[2], s32 *zone);

// ---- per-drive bring-up

// Bits of dev_instance.up_steps.
enum : u32 {
    SCH_UP_SB_POOL = 1u << 0,
    SCH_UP_SCRATCH = 1u << 1,
    SCH_UP_ZONES = 1u << 2,
    SCH_UP_COMP = 1u << 3,
    SCH_UP_DU_QUEUES = 1u << 4,
    SCH_UP_SCH_STATE = 1u << 5,
    SCH_UP_CTRS = 1u << 6,
    SCH_UP_PC_CTRS = 1u << 7,
    SCH_UP_DU_CTRS = 1u << 8,
    SCH_UP_SCHAN_CTRS = 1u << 9,
    SCH_UP_B2MU = 1u << 10,
    SCH_UP_PEMU = 1u << 11,
    SCH_UP_SCH_INIT = 1u << 12,
    SCH_UP_COMPQ_THREAD = 1u << 13,
    SCH_UP_SCH_THREAD = 1u << 14,
    SCH_UP_INTR = 1u << 15,
    SCH_UP_FEATURE = 1u << 16,
    SCH_UP_SB_ENTRIES = 1u << 17,
    SCH_UP_LISTED = 1u << 18,
    SCH_UP_SDF = 1u << 19,
    SCH_UP_DM = 1u << 20,
    SCH_UP_PERSIST = 1u << 21,
    SCH_UP_REBOOT = 1u << 22,
    SCH_UP_PROC = 1u << 23,
};

int ndm_init_lock(u32 drive_id, port_card *card, void *data);
// The port's per-drive stop: under the drive's sch_config_sem.
int ndm_shutdown_lock(u32 drive_id);
// 0 (also for a drive that is not up), or the FTL's refusal, which keeps the
// drive up. The caller holds the drive's sch_config_sem.
int ndm_shutdown(int drive_id);
// The unload's shut-down of one drive: on a thread of its own while
// *threaded holds (the thread is returned), else inline (none).
task_struct *ndm_module_exit_threaded(zone_presence_record *rec, int *threaded);
int ndm_shutdown_thread(void *rec);
// Every drive that is up, one thread each in drive-id order, and waits.
void ndm_shutdown_all(void);
int init(u32 drive_id, port_card *card);
// Undoes whatever bring-up steps the drive went through and frees it:
// first it stops everything that runs for the drive (persisting pending
// diagnostics on the way when asked), then it frees what they used.
void ndm_release_drive(dev_instance *dev, bool persist);
// Gives the superbuffers' scheduler areas back and sets the zone's DU
// columns and write-SRAM blocks free as bring-up left them (the drive is
// then good only for its shut-down).
void ndm_deinit(zone_desc *zone);

// The power credits from the card's cost parameters; -1 (after the rest of
// the step) when a cost is negative.
int init_dpt_credits(dev_instance *dev);

int init_sram(zone_desc *zone, int clear);
int verify_sram_init(const u8 *buf, u32 len);
struct superbuf;
void sram_clear_cb(superbuf *sb, void *data, int nerrs);
void ndm_gen_cmd_dma(superbuf *sb, u32 addr_code, u64 dma, void *host, u32 sram_word, u32 len,
                     int to_sram);

// Completion state of a drive.
#define COMP_QUEUES 16
#define COMP_STATS 30
#define COMP_NODES_MAX 4
#define COMP_LOCK_FREE_OWNER 0xbadc0dedu
struct comp_queue {
    mpscq q;
    spinlock_t lock;
    u64 stats[3];
    // One drainer at a time: 1 free, taken by exchanging in 0.
    alignas(64) u32 trylock;
    u32 owner;
    void *caller;
    // Steer load only: a queue is behind when pushed runs more than 3
    // ahead of drained.
    alignas(64) u64 pushed;
    alignas(64) u64 drained;
};
struct comp_node {
    comp_queue queues[COMP_QUEUES];
    u32 nqueues;
    u32 nwords; // 64-bit words of work bytes
    u32 rr;
    alignas(8) u8 work[COMP_QUEUES]; // 1: the queue may hold entries
};
struct comp_qmap {
    u8 node, queue;
};
struct comp_state {
    comp_node *nodes;
    u32 num_nodes;
    u32 stats[COMP_STATS]; // stats[0] is the minimum
    mp_ctr_grp *ctrs;
    comp_qmap qmap[COMP_QUEUES]; // behind-map bit -> queue
    u32 node_ids[COMP_NODES_MAX]; // the listed nodes
    u32 nlist;
    u32 rr;
    u32 mopup_pos; // where the completion thread's next mop-up starts
    u64 behind;    // one bit per queue that has fallen behind
    u8 qbit[COMP_NODES_MAX][COMP_QUEUES]; // (node, queue) -> behind-map bit
    atomic_t polled;      // polled submissions outstanding
    atomic_t polled_done; // polled requests called back, not yet taken off
};
void sch_stats_reset_cq_global_stats(u32 stats[COMP_STATS]);
void sch_stats_reset_cq_perq_stats(comp_queue *q);

// For management and `ncx`: the drive's scheduler state in text, one fact a
// line. The length written.
int ndm_show_drive(u32 drive_id, char *buf, int len);

} // namespace ncxv3
