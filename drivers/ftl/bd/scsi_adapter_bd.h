// The SCSI adapter attached to the block devices: one adapter per block
// major (its zones' disks are its targets, LUN 0), registered with the
// storage stack once block initialisation is done, a path per ready disk
// with the disk's hand-off workers behind it, the adapter ioctl into the
// block device's, and the SAS transport's addresses and attributes.
#pragma once

#include "bd.h"
#include "scsi_adapter.h"

namespace ncxv3
{

// Hand-off depth per worker (module parameter, default 128); `num_hot` is
// only shown.
extern int hot_qd;
extern int num_hot;

// The adapter of a major: `ctx` is the client data the stack hands every
// callback, its slots the targets that have a path.
struct bd_scsi_adapter {
    scsi_adapter_ctx ctx;
    block_major_record *rec;
    vmk_SasTransportOps sas;
    bool registered; // with the stack
    scsi_disk disks[BLK_TARGETS];
};

// Creates the adapter of `rec` (not registered), named `name`; null
// without memory.
bd_scsi_adapter *vmk_scsi_adapter_alloc(block_major_record *rec, const char *name);
// Unregisters it from the stack when registered and frees it; false (and
// nothing freed) when the stack keeps it.
bool vmk_scsi_adapter_free(bd_scsi_adapter *ad);
// Frees the spare READ and WRITE records (the module's exit: none in
// flight).
void bd_scsi_io_spares_free();

void ncxlnx_block_init_done(int major);
int tsr_add_scsi_path(block_major_record *rec, u32 index);
int tsr_remove_scsi_path(block_major_record *rec, u32 index);
void tsr_cleanup_disk_handoff_ctx(block_major_record *rec, scsi_target_slot *slot);

// 0 when the device's hand-off took the bio, -EBUSY when the submitter
// runs it (no path, or no node free).
int do_handoff_enqueue(fmm_bdev *dev, bio *b);
int tsr_scsi_bio_done(bio *b, u32 bytes, int error);

// Callbacks of the adapter beyond the command handling.
VMK_ReturnStatus tsr_scsi_ioctl(void *record, void *slot, u32 file_flags, u32 cmd, vmk_VA arg,
                                u32 caller_size, s32 *drv_err);
void tsr_scsi_close(void *record);
void tsr_scsi_dump_queue(void *record);
void tsr_scsi_dummy_bh(void *data);
u64 sas_my_addr(void *record);
VMK_ReturnStatus sas_target_addr(void *record, u64 *addr, u32 channel, u32 target);
VMK_ReturnStatus sas_adapter_attr(void *record, vmk_SasAdapterAttrs *attrs);
VMK_ReturnStatus sas_port_attr(void *record, u32 port, vmk_SasPortAttrs *attrs);
VMK_ReturnStatus sas_port_stats(void *record, vmk_SasPortStats *stats);
VMK_ReturnStatus sas_port_reset(void *record, u32 port);

} // namespace ncxv3
