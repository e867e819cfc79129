// The SCSI adapter's command handling: the command callback that answers
// every SCSI command of a card's targets, READ and WRITE handed to the disk
// as one I/O, sense data, and task management.
//
// It sees a disk through `scsi_disk` alone (capacity, identity, state and
// an I/O submit), so the block devices plug in behind it. Every answer
// without I/O is completed later by the adapter's deferred-completion
// thread, never inside the command callback.
#pragma once

#include <atomic>

#include "plat/kernel.h"
#include "plat/scsi.h"

namespace ncxv3
{
struct scsi_disk;
typedef void (*scsi_io_done_fn)(void *arg, int error, u32 bytes);

struct scsi_disk_ops {
    // Moves `count` blocks at `lba` through `sg`; 0 when started (`done`
    // then runs once, never inside the command callback), -errno when not
    // (-ENOMEM: the stack is told it lacks memory).
    int (*submit)(scsi_disk *d, bool write, u64 lba, u32 count, vmk_SgArray *sg,
                  scsi_io_done_fn done, void *arg);
    // The capacity as it is now, when it changes under the path; without
    // it the `capacity` field holds.
    u64 (*capacity)(const scsi_disk *d);
};

struct scsi_disk {
    const scsi_disk_ops *ops;
    void *priv;
    u64 capacity;     // 512-byte sectors
    u32 max_io_bytes; // 0xD000
    int state;        // 1 ready
    u32 zone_index;
    const char *serial;
    const char *vendor;  // OEM record, 8 characters
    const char *product; // OEM record, 16 characters
    u64 sas_address;
};

#define SCSI_MAX_TARGETS 256

struct scsi_target {
    u8 present;
    u32 target_id;
    u32 depth;
    scsi_disk *disk;
};

// A completion handed to the deferred-completion thread: `run` completes
// it there (null: the command's answer is complete, it is sent up).
struct scsi_deferred {
    list_head link;
    vmk_ScsiCommand *cmd;
    void (*run)(scsi_deferred *d);
};

// The adapter's client data.
struct scsi_adapter_ctx {
    vmk_ScsiAdapter *adapter;
    vmk_Name name;
    u32 target_count;
    scsi_target slots[SCSI_MAX_TARGETS];
    spinlock_t lock; // the deferred list
    list_head deferred;
    std::atomic<u32> queued; // answers on the list
    wait_queue_head_t wait;
    task_struct *thread;
};

// Starts and stops the deferred-completion thread (answers still queued at
// stop are completed first). 0 or -errno.
int scsi_adapter_start(scsi_adapter_ctx *ctx);
void scsi_adapter_stop(scsi_adapter_ctx *ctx);
// Queues `d` to the deferred-completion thread; takes no memory.
void scsi_adapter_defer(scsi_adapter_ctx *ctx, scsi_deferred *d);

VMK_ReturnStatus tsr_scsi_command(void *record, vmk_ScsiCommand *cmd, void *slot);
VMK_ReturnStatus tsr_scsi_task_mgmt(void *record, vmk_ScsiTaskMgmt *tm, void *slot);
// The dump path: writes only, from the first scatter-gather element.
VMK_ReturnStatus tsr_scsi_dump_command(void *record, vmk_ScsiCommand *cmd, void *slot);
#define SCSI_DISCOVER_BAD_ACTION 0x0BAD0057
VMK_ReturnStatus tsr_scsi_discover(void *record, u32 action, int channel, int target, int lun,
                                   void **dev_data);
int tsr_scsi_modify_queue_depth(void *record, int depth, void *slot);
int tsr_scsi_get_queue_depth(void *record, void *slot);
void tsr_scsi_build_sense(u8 *sense, u8 asc, u8 field);
void tsr_scsi_upcall(vmk_ScsiCommand *cmd);
} // namespace ncxv3
