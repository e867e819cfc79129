// The SCSI adapter attached to the block devices: adapter creation and
// registration, a path per ready disk, READ and WRITE as one bio into the
// disk's request function, the adapter ioctl and the SAS transport.
#include "scsi_adapter_bd.h"

#include <algorithm>
#include <cstring>

#include "fmm_log.h"
#include "ndm_dev.h"
#include "plat/mem.h"
#include "port_card.h"

namespace ncxv3
{

// Presents the disks of a block major to the storage stack as targets of one SCSI adapter.
// vmk_scsi_adapter_alloc fills in the callbacks, ncxlnx_block_init_done registers the adapter and
// then calls tsr_add_scsi_path for the ready slots. After that a command reaches disk_submit,
// which wraps the scatter list in a bd_scsi_io and hands its bio to the disk's queue;
// tsr_scsi_bio_done receives the result on whichever thread the bio ends. The atomic phase in the
// record decides who completes and who frees it. The major's total_depth is shared with the stack
// by pointer and follows the paths as they come and go.
int hot_qd = 128;
int num_hot = 2;

namespace
{
// Adapter ioctls reach the block device's ioctl one at a time.
DEFINE_MUTEX(blkDrvSem);
std::atomic<u32> dummy_bh_calls;

constexpr u32 scan_tries = 60;
// Told to the stack as the adapter's limit; disk_submit does not test it and sizes its record from
// the list's own element count.
constexpr u32 max_sg_entries = 128;

// One READ or WRITE: its bio and the bio's vectors, one allocation. A bio
// that ends on its submitter's thread while that is still inside the command
// callback (run inline, or refused at the entry) is completed by the
// deferred-completion thread instead. One that ends on another thread (a
// hand-off worker, the completion thread) completes its command there and
// then, even before the submitter is back from the callback: a crossing to
// the deferred-completion thread would be one more for nothing; the io is
// freed by whichever of the two is last.
enum : int { io_submitting, io_ended_early, io_submitted, io_completed_elsewhere };
struct bd_scsi_io {
    bio b;
    // Embedded in the record, so that handing an early end to the completion thread needs no
    // allocation.
    scsi_deferred deferred;
    // Leaves io_submitting exactly once. The submitter and the completion both try to move it, and
    // the one whose exchange fails knows that the other was first and does what remains.
    std::atomic<int> phase;
    // Compared with `current` in tsr_scsi_bio_done to tell an end on the submitting thread from
    // one elsewhere.
    task_struct *submitter;
    int error;
    u32 bytes;
    scsi_io_done_fn done;
    void *arg;
    u32 cap; // vectors it has room for
    bio_vec vec[];
};

// Spare records of the usual size (a 4 KiB command has one or two
// vectors): one from the heap per READ or WRITE cost more than its hand-off.
// At most `spare_max` are kept, until the module's exit; larger commands
// use the heap.
constexpr u32 spare_vecs = 16;
constexpr u32 spare_max = 256;
DEFINE_SPINLOCK(spare_lock);
bd_scsi_io *spare_head; // linked through `arg`
u32 spare_count;

// Returns a record with room for at least `n` vectors, or null without memory. Two vectors are
// rounded up to 16 and may come from the spare list; 40 keep a capacity of 40 and go straight to
// the heap. The allocation must not sleep, hence GFP_ATOMIC.
bd_scsi_io *io_get(u32 n)
{
    const u32 cap = std::max(n, spare_vecs);
    bd_scsi_io *io = nullptr;
    if (cap == spare_vecs) {
        spin_lock(&spare_lock);
        if ((io = spare_head)) {
            spare_head = static_cast<bd_scsi_io *>(io->arg);
            spare_count--;
        }
        spin_unlock(&spare_lock);
    }
    // A spare still holds its previous command, so its header and the first `n` vectors are
    // cleared; later vectors keep old contents and are not read for this command.
    if (io)
        memset(static_cast<void *>(io), 0, sizeof(bd_scsi_io) + n * sizeof(bio_vec));
    else
        io = static_cast<bd_scsi_io *>(
            kzalloc(sizeof(bd_scsi_io) + cap * sizeof(bio_vec), GFP_ATOMIC));
    // Set again for spares too, because the memset has just wiped it and io_put picks the
    // destination from it.
    if (io) io->cap = cap;
    return io;
}

// Takes back a record nobody else will touch. The usual size goes to the spare list while that has
// fewer than 256 entries; everything else is freed.
void io_put(bd_scsi_io *io)
{
    if (io->cap == spare_vecs) {
        spin_lock(&spare_lock);
        if (spare_count < spare_max) {
            // The link overwrites the command's callback argument, so `done` must have been called
            // before the record comes here.
            io->arg = spare_head;
            spare_head = io;
            spare_count++;
            io = nullptr;
        }
        spin_unlock(&spare_lock);
    }
    // Null when the spare list took the record, which kfree ignores.
    kfree(io);
}

bd_scsi_adapter *adapter_of(const block_major_record *rec)
{
    return static_cast<bd_scsi_adapter *>(rec->adapter);
}

// The stack hands back clientData, which is the address of the embedded `ctx`, so the enclosing
// adapter is found by stepping back from that member.
bd_scsi_adapter *adapter_of(void *record)
{
    return container_of(static_cast<scsi_adapter_ctx *>(record), bd_scsi_adapter, ctx);
}

fmm_bdev *dev_of(const scsi_disk *d)
{
    return static_cast<fmm_bdev *>(d->priv);
}

// Null as soon as one link of the chain from device to card is absent; callers then show empty
// texts.
const port_card *card_of(const fmm_bdev *dev)
{
    return dev && dev->zone && dev->zone->dev ? dev->zone->dev->card : nullptr;
}

// The callback comes first, since its argument, error and byte count live in the record being
// given back.
void finish_io(bd_scsi_io *io)
{
    io->done(io->arg, io->error, io->bytes);
    io_put(io);
}

void run_deferred_io(scsi_deferred *d)
{
    finish_io(container_of(d, bd_scsi_io, deferred));
}

// Read afresh on each call, so a capacity changed at run time is seen; a device without a gendisk
// reports 0.
u64 disk_capacity(const scsi_disk *d)
{
    const fmm_bdev *dev = dev_of(d);
    return dev->disk ? READ_ONCE(dev->disk->capacity) : 0;
}

// A negative return means that `done` was not and will not be called and the record is already
// given back. After a return of 0 the result arrives through `done`, which may even have run
// before this function returns.
int disk_submit(scsi_disk *d, bool write, u64 lba, u32 count, vmk_SgArray *sg, scsi_io_done_fn done,
                void *arg)
{
    fmm_bdev *dev = dev_of(d);
    block_major_record *rec = blockDevices[dev->blk_major];
    scsi_target_slot *slot = &rec->slots[d->zone_index];
    // Major in the bits from 20 up, minor below. With major 252, target 2 and a minor shift of 4
    // the minor is 32, the first of that disk's 16 minors.
    const u32 devno = (u32)rec->major << 20 | slot->target_id << rec->minor_shift;
    block_device *bd = bdget(devno);
    if (!bd) {
        FMM_ERR(dev->dbg, "bdget() failed for major %d, minor %d", rec->major,
                slot->target_id << rec->minor_shift);
        return -ENODEV;
    }
    // A block_device that has not been opened may carry no disk yet, so the slot's is filled in
    // before the queue is looked up.
    if (!bd->bd_disk) bd->bd_disk = slot->disk;
    request_queue *q = bd->bd_disk ? bd->bd_disk->queue : nullptr;
    if (!q) {
        FMM_ERR(dev->dbg, " Trying to access a non-existent block device");
        return -ENODEV;
    }
    const u32 n = sg->numElems;
    bd_scsi_io *io = io_get(n);
    if (!io) {
        FMM_ERR(dev->dbg, "No Memory");
        return -ENOMEM;
    }
    bio *b = &io->b;
    u64 size = 0;
    // Each element is checked by itself, not just the sum: 4096 bytes cut into 1000 and 3096 are
    // refused although together they make eight sectors.
    for (u32 i = 0; i < n; i++) {
        // The block layer moves whole sectors: a scatter list cut inside
        // one (an unaligned buffer crossing a page) is refused, not
        // half-moved.
        if (sg->elem[i].length % 512) {
            FMM_ERR(dev->dbg, "data buffer element %u of %u bytes is not whole sectors\n", i,
                    sg->elem[i].length);
            io_put(io);
            return -EINVAL;
        }
        vmk_VA va;
        if (vmk_MA2VA(sg->elem[i].addr, sg->elem[i].length, &va) != VMK_OK) {
            io_put(io);
            return -EFAULT;
        }
        io->vec[i] = {reinterpret_cast<u8 *>(va), sg->elem[i].length};
        size += sg->elem[i].length;
    }
    b->bi_flags = BIO_ALLOC_FLAGS;
    b->bi_vcnt = b->bi_idx = (u16)n;
    b->bi_bdev = bd;
    // The way back from the bio to its record in tsr_scsi_bio_done.
    b->bi_private = io;
    b->bi_end_io = tsr_scsi_bio_done;
    b->bi_rw = write ? BIO_RW_WRITE : 0;
    b->bi_sector = lba;
    b->bi_size = (u32)size;
    b->bi_io_vec = b->bi_cur = io->vec;
    b->sg_array = sg;
    b->array_mode = 1;
    atomic_set(&b->bi_cnt, 2);
    io->done = done;
    io->arg = arg;
    // The bio can end inside make_request, so the callback, its argument, the submitter and the
    // phase must all be stored before that call.
    io->submitter = current;
    io->phase.store(io_submitting);
    (void)count; // the adapter checked the buffer against it
    q->make_request(q, b);
    // Three outcomes. The exchange succeeds when the bio is still running, and the record then
    // belongs to the completion and must not be touched here again. If it ended on another thread,
    // the command is already complete and only the record is left to release. If it ended on this
    // thread, nothing has been reported yet and the completion thread is asked to do it.
    int expect = io_submitting;
    if (!io->phase.compare_exchange_strong(expect, io_submitted)) {
        if (expect == io_completed_elsewhere) {
            io_put(io);
            return 0;
        }
        io->deferred.cmd = nullptr;
        io->deferred.run = run_deferred_io;
        scsi_adapter_defer(&adapter_of(rec)->ctx, &io->deferred);
    }
    return 0;
}

const scsi_disk_ops bd_disk_ops = {disk_submit, disk_capacity};

// Runs the common discovery first and then, for a target that now has a disk, has the block layer
// check for changed media.
VMK_ReturnStatus bd_scsi_discover(void *record, u32 action, int channel, int target, int lun,
                                  void **dev_data)
{
    VMK_ReturnStatus st = tsr_scsi_discover(record, action, channel, target, lun, dev_data);
    // After a failure or a destroy there is no target in `dev_data` to go on with.
    if (st != VMK_OK || action == VMK_SCSI_DISCOVER_DESTROY_DEVICE) return st;
    scsi_target *t = static_cast<scsi_target *>(*dev_data);
    if (t->disk) {
        fmm_bdev *dev = dev_of(t->disk);
        if (dev->bdev) check_disk_change(dev->bdev);
    }
    return VMK_OK;
}

// The disk a slot of the record carries, seen by the command handling.
void fill_disk(bd_scsi_adapter *ad, u32 index, fmm_bdev *dev)
{
    scsi_disk *d = &ad->disks[index];
    const port_card *card = card_of(dev);
    const block_major_record *rec = ad->rec;
    *d = {};
    d->ops = &bd_disk_ops;
    d->priv = dev;
    d->max_io_bytes = dev->queue ? (u32)dev->queue->hardsect_size * dev->queue->max_sectors : 0;
    // Used when the device has no queue yet or when the queue's limits multiply to zero.
    if (!d->max_io_bytes) d->max_io_bytes = dev->max_io_size;
    // A copy taken when the path is added; later changes of the device's state do not show up here
    // by themselves.
    d->state = (int)READ_ONCE(dev->state);
    d->zone_index = index;
    d->serial = card ? card->serial : "";
    d->vendor = card ? card->oem.vendor : "";
    d->product = card ? card->oem.product : "";
    d->sas_address = rec->slots[index].sas_address;
}
} // namespace

// ---- the adapter of a major

void bd_scsi_io_spares_free()
{
    // The whole list is detached under the lock and freed outside it, which keeps the locked
    // section short however many spares there are.
    spin_lock(&spare_lock);
    bd_scsi_io *io = spare_head;
    spare_head = nullptr;
    spare_count = 0;
    spin_unlock(&spare_lock);
    while (io) {
        bd_scsi_io *next = static_cast<bd_scsi_io *>(io->arg);
        kfree(io);
        io = next;
    }
}

// Builds the adapter in steps and undoes the earlier ones when a later one fails, so a null return
// leaves nothing allocated. The stack does not know the adapter until ncxlnx_block_init_done
// registers it.
bd_scsi_adapter *vmk_scsi_adapter_alloc(block_major_record *rec, const char *name)
{
    auto *ad = static_cast<bd_scsi_adapter *>(kzalloc(sizeof(bd_scsi_adapter), GFP_KERNEL));
    if (!ad) return nullptr;
    vmk_ScsiAdapter *va = nullptr;
    if (vmk_ScsiAllocateAdapter(&va) != VMK_OK) {
        kfree(ad);
        return nullptr;
    }
    ad->rec = rec;
    ad->ctx.adapter = va;
    vmk_NameFormat(&ad->ctx.name, "%s", name);
    if (scsi_adapter_start(&ad->ctx)) {
        vmk_ScsiFreeAdapter(va);
        kfree(ad);
        return nullptr;
    }
    ad->sas = {sas_my_addr,   sas_target_addr, sas_adapter_attr,
               sas_port_attr, sas_port_stats,  sas_port_reset};
    va->constraints = {~0ull, ~0ull, max_sg_entries, 512, 0, 0};
    va->sgConstraint = max_sg_entries;
    va->flags |= 0x4 | 0x8;
    va->command = tsr_scsi_command;
    va->taskMgmt = tsr_scsi_task_mgmt;
    va->dumpCommand = tsr_scsi_dump_command;
    va->close = tsr_scsi_close;
    va->dumpQueue = tsr_scsi_dump_queue;
    va->dumpPollHandler = tsr_scsi_dummy_bh;
    va->dumpPollHandlerData = reinterpret_cast<void *>(0xdeadbeefull);
    va->ioctl = tsr_scsi_ioctl;
    va->discover = bd_scsi_discover;
    va->modifyDeviceQueueDepth = tsr_scsi_modify_queue_depth;
    va->queryDeviceQueueDepth = tsr_scsi_get_queue_depth;
    va->moduleID = 0;
    // Comes back as `record` in the callbacks, where adapter_of turns it into the bd_scsi_adapter
    // again.
    va->clientData = &ad->ctx;
    va->channels = 1;
    va->maxLUNs = 1;
    va->paeCapable = true;
    va->maxCmdLen = VMK_SCSI_MAX_CDB_LEN;
    va->name = ad->ctx.name;
    vmk_NameFormat(&va->driverName, "ncxdrive");
    va->transportType = VMK_STORAGE_ADAPTER_SAS;
    va->transport = &ad->sas;
    return ad;
}

// A null adapter counts as freed. The order matters: unregister, stop the command handling, then
// release the memory.
bool vmk_scsi_adapter_free(bd_scsi_adapter *ad)
{
    if (!ad) return true;
    vmk_ScsiAdapter *va = ad->ctx.adapter;
    if (ad->registered) {
        // While the stack keeps the adapter it may still call into it, so a refusal returns with
        // everything intact and `registered` still set, and the caller can try again.
        VMK_ReturnStatus st = vmk_ScsiUnregisterAdapter(va);
        if (st != VMK_OK) {
            FMM_ERR(nullptr, "vmk_ScsiUnregisterAdapter Failed: %s", vmk_StatusToString(st));
            return false;
        }
        ad->registered = false;
    }
    scsi_adapter_stop(&ad->ctx);
    va->transportType = 0;
    vmk_ScsiFreeAdapter(va);
    kfree(ad);
    return true;
}

// Registers the major's adapter and adds its paths. Does nothing for a major out of range, without
// a record or without an adapter.
void ncxlnx_block_init_done(int major)
{
    block_major_record *rec = major > 0 && major < BLK_MAJORS ? blockDevices[major] : nullptr;
    if (!rec || !rec->adapter) return;
    long long zero = 0;
    // Only the caller that moves the state from 0 to 1 goes on, so the adapter is registered once.
    // A failed registration puts 0 back and allows another attempt; 2 marks the end of the path
    // scan.
    if (atomic64_cmpxchg(&rec->reg_state, zero, 1) != 0) return;
    bd_scsi_adapter *ad = adapter_of(rec);
    vmk_ScsiAdapter *va = ad->ctx.adapter;
    va->cmdsPerDevice = 256;
    rec->total_depth = 0;
    // The stack gets a pointer, not a number, so depths added or removed later with a path are
    // visible through it.
    va->qDepthPtr = &rec->total_depth;
    // The adapter's own id lies just past its disks: four disks are targets 0 to 3, the adapter is
    // 4, and maxTargets is 5.
    va->maxTargets = (int)rec->target_count + 1;
    va->targetId = (int)rec->target_count;
    va->sgConstraint = max_sg_entries;
    VMK_ReturnStatus st = vmk_ScsiRegisterAdapter(va);
    if (st != VMK_OK) {
        FMM_ERR(nullptr, "vmk_ScsiRegisterAdapter Failed: %s", vmk_StatusToString(st));
        atomic64_set(&rec->reg_state, 0);
        return;
    }
    ad->registered = true;
    // Needed before the loop, because tsr_add_scsi_path starts this many hand-off workers per
    // disk.
    rec->completion_worlds = vmk_ScsiGetNumCompObjects();
    FMM_ASSERT(rec->completion_worlds != 0);
    for (u32 i = 0; i < rec->target_count; i++) {
        scsi_target_slot *s = &rec->slots[i];
        if (!s->present) continue;
        const fmm_bdev *dev = static_cast<const fmm_bdev *>(s->disk->private_data);
        // A slot whose disk is not ready or whose path failed is cleared, so it no longer counts
        // as present for later calls.
        if (READ_ONCE(dev->state) != FMM_BDEV_READY || tsr_add_scsi_path(rec, i))
            memset(s, 0, sizeof(*s));
    }
    atomic64_set(&rec->reg_state, 2);
}

// Starts the disk's hand-off, accounts its depth, fills the target and only then asks the stack to
// scan. Returns 0 once the path is claimed, and a negative value otherwise. A failed scan also
// clears the slot.
int tsr_add_scsi_path(block_major_record *rec, u32 index)
{
    if (!rec) {
        FMM_INFO(nullptr, "No device for major %d, minor %d", 0, 0);
        return -ENODEV;
    }
    if (index >= BLK_TARGETS || !rec->slots[index].present) return -ENODEV;
    scsi_target_slot *s = &rec->slots[index];
    fmm_bdev *dev = static_cast<fmm_bdev *>(s->disk->private_data);
    int rc = handoff_init(&dev->handoff, dev->zp.name, (int)rec->completion_worlds, hot_qd,
                          dev->direct_submit, dev->queue, fmm_bdev_make_request_no_inc, dev->dbg);
    if (rc) return rc;
    s->depth = (u32)handoff_max_outstanding(&dev->handoff);
    rec->total_depth += s->depth;

    bd_scsi_adapter *ad = adapter_of(rec);
    fill_disk(ad, index, dev);
    scsi_target *t = &ad->ctx.slots[index];
    t->target_id = s->target_id;
    t->depth = s->depth;
    t->disk = &ad->disks[index];
    ad->ctx.target_count = std::max(ad->ctx.target_count, rec->target_count);
    // Set after the other fields, so that the target is complete by the time the scan looks for
    // it.
    WRITE_ONCE(t->present, 1);

    // Only VMK_BUSY is retried, with a sleep between calls: at most 60 calls and 59 sleeps.
    // Another status ends the loop at once.
    for (u32 call = 1;; call++) {
        VMK_ReturnStatus st = vmk_ScsiScanAndClaimPaths(&ad->ctx.name, 0, s->target_id, 0);
        if (st == VMK_OK) return 0;
        if (st != VMK_BUSY || call == scan_tries) break;
        vmk_WorldSleep(1000000);
    }
    WRITE_ONCE(t->present, 0);
    // Must precede the memset, since the cleanup takes the disk, the depth and the target number
    // from the slot.
    tsr_cleanup_disk_handoff_ctx(rec, s);
    memset(s, 0, sizeof(*s));
    return -1;
}

int tsr_remove_scsi_path(block_major_record *rec, u32 index)
{
    if (!rec) {
        FMM_INFO(nullptr, "No device for major %d, minor %d", 0, 0);
        return -ENODEV;
    }
    if (index >= BLK_TARGETS || !rec->slots[index].present) return -ENODEV;
    scsi_target_slot *s = &rec->slots[index];
    bd_scsi_adapter *ad = adapter_of(rec);
    // As long as the stack holds on to the path, commands can still arrive, so the hand-off and
    // the depth stay as they are.
    if (!vmk_ScsiRemovePath(ad->ctx.adapter, 0, s->target_id, 0)) {
        FMM_ERR(nullptr, "Cannot remove target %d lun %d", s->target_id, 0);
        return -EBUSY;
    }
    WRITE_ONCE(ad->ctx.slots[index].present, 0);
    tsr_cleanup_disk_handoff_ctx(rec, s);
    return 0;
}

// Gives the slot's depth back to the adapter's total and then stops the disk's hand-off. The slot
// must still point to its disk.
void tsr_cleanup_disk_handoff_ctx(block_major_record *rec, scsi_target_slot *slot)
{
    // Raising the total first makes the subtraction end at 0: with a total of 100 and a depth of
    // 128, plain unsigned arithmetic would wrap to a huge depth.
    if (rec->total_depth < slot->depth) {
        FMM_ERR(nullptr, "queue depth %u of target %u above the adapter's %u", slot->depth,
                slot->target_id, rec->total_depth);
        rec->total_depth = slot->depth;
    }
    rec->total_depth -= slot->depth;
    slot->depth = 0;
    adapter_of(rec)->ctx.slots[slot->target_id].depth = 0;
    handoff_cleanup(&static_cast<fmm_bdev *>(slot->disk->private_data)->handoff);
}

// ---- I/O

int do_handoff_enqueue(fmm_bdev *dev, bio *b)
{
    if (!dev->handoff.workers) return -EBUSY;
    // Resolves to the overload that takes the hand-off itself, not back to this function.
    return do_handoff_enqueue(&dev->handoff, b);
}

// End of a bio from disk_submit. The result is stored first, because the command may be completed
// later by another thread that finds it only in the record.
int tsr_scsi_bio_done(bio *b, u32 bytes, int error)
{
    auto *io = static_cast<bd_scsi_io *>(b->bi_private);
    io->error = error;
    io->bytes = bytes;
    int expect = io_submitting;
    if (io->submitter == current) {
        // Still inside the command callback: its submitter defers the rest.
        if (io->phase.compare_exchange_strong(expect, io_ended_early)) return 1;
        // The submitter had already left disk_submit and given up the record, so it can be
        // completed and released right here.
        finish_io(io);
        return 1;
    }
    // Must come before the exchange: once the phase has changed, the submitter may release the
    // record at any moment.
    io->done(io->arg, io->error, io->bytes);
    // The submitter, not yet back, frees it when it is.
    if (io->phase.compare_exchange_strong(expect, io_completed_elsewhere)) return 1;
    io_put(io);
    return 1;
}

// ---- the other callbacks

VMK_ReturnStatus tsr_scsi_ioctl(void *record, void *slot, u32 file_flags, u32 cmd, vmk_VA arg,
                                u32 caller_size, s32 *drv_err)
{
    if (!record || !slot) return VMK_NOT_FOUND;
    bd_scsi_adapter *ad = adapter_of(record);
    block_major_record *rec = ad->rec;
    const scsi_target *t = static_cast<const scsi_target *>(slot);
    gendisk *disk = rec->slots[t->target_id].disk;
    const block_device_operations *ops = rec->ops;
    if (!disk || !ops || !ops->ioctl) return VMK_NOT_SUPPORTED;
    auto *ino = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
    if (!ino) return VMK_NO_MEMORY;
    // Same device number layout as in disk_submit. The inode is a temporary one that exists only
    // to carry it into the block device's ioctl.
    ino->i_rdev = (u32)rec->major << 20 | t->target_id << rec->minor_shift;
    block_device *bd = bdget(ino->i_rdev);
    if (!bd) {
        kfree(ino);
        return VMK_NO_MEMORY;
    }
    if (!bd->bd_disk) bd->bd_disk = disk;
    bd->bd_inode = ino;
    struct file f = {};
    f.f_flags = file_flags;
    f.f_inode = ino;
    mutex_lock(&blkDrvSem);
    // A caller size of 0 takes the native entry and 1 the compat entry, if there is one; others
    // get -ENOIOCTLCMD. The driver's result travels in `drv_err`, so VMK_OK below says only that
    // the call was delivered.
    if (caller_size == 0)
        *drv_err = ops->ioctl(ino, &f, cmd, (unsigned long)arg);
    else if (caller_size == 1 && ops->compat_ioctl)
        *drv_err = (s32)ops->compat_ioctl(&f, cmd, (unsigned long)arg);
    else
        *drv_err = -ENOIOCTLCMD;
    mutex_unlock(&blkDrvSem);
    // Detached before the free, or the block_device would go on pointing at released memory.
    bd->bd_inode = nullptr;
    kfree(ino);
    return VMK_OK;
}

void tsr_scsi_close(void *) {}

void tsr_scsi_dump_queue(void *) {}

void tsr_scsi_dummy_bh(void *data)
{
    // fetch_add returns the count before the call, so only the calls that see 0 and 1 are logged
    // and a polling caller cannot flood the log.
    if (dummy_bh_calls.fetch_add(1) < 2) FMM_INFO(nullptr, "BLOCKBH data %p", data);
}

u64 sas_my_addr(void *record)
{
    return adapter_of(record)->rec->sas_address;
}

// A target outside the adapter's range leaves `addr` unwritten and still returns VMK_OK, so the
// caller should preset it.
VMK_ReturnStatus sas_target_addr(void *record, u64 *addr, u32, u32 target)
{
    if (!record || !addr) return VMK_OK;
    const block_major_record *rec = adapter_of(record)->rec;
    if (target < rec->target_count) *addr = rec->slots[target].sas_address;
    return VMK_OK;
}

namespace
{
// Target 0's device: the card the adapter's attributes describe.
const fmm_bdev *first_dev(const block_major_record *rec)
{
    const gendisk *disk = rec->slots[0].disk;
    return disk ? static_cast<const fmm_bdev *>(disk->private_data) : rec->owner;
}

// The array size is deduced from the destination, so longer texts are cut to fit and always
// terminated; null becomes an empty text.
template <size_t N> void set_text(char (&dst)[N], const char *src)
{
    snprintf(dst, N, "%s", src ? src : "");
}
} // namespace

VMK_ReturnStatus sas_adapter_attr(void *record, vmk_SasAdapterAttrs *a)
{
    if (!record || !a) return VMK_OK;
    const port_card *card = card_of(first_dev(adapter_of(record)->rec));
    set_text(a->Manufacturer, card ? card->oem.vendor : "");
    set_text(a->SerialNumber, card ? card->serial : "");
    set_text(a->Model, card ? card->oem.product : "");
    set_text(a->ModelDescription, card ? card->oem.marketing_name : "");
    set_text(a->HardwareVersion, card ? card->oem.revision : "");
    set_text(a->DriverName, "ncxdrive");
    set_text(a->HBASymbolicName, "ncx");
    a->NumberOfPorts = 1;
    return VMK_OK;
}

VMK_ReturnStatus sas_port_attr(void *record, u32 port, vmk_SasPortAttrs *a)
{
    if (!record || !a) return VMK_OK;
    const block_major_record *rec = adapter_of(record)->rec;
    a->PortType = 30;
    a->PortState = 2;
    a->NumberofDiscoveredPorts = 1;
    set_text(a->OSDeviceName, "ncx");
    // The port number doubles as a target index; a port beyond the targets reports the adapter's
    // own address.
    a->LocalSASAddress = port < rec->target_count ? rec->slots[port].sas_address : rec->sas_address;
    a->NumberofPhys = 1;
    a->PortProtocol = 1;
    a->AttachedSASAddress = 0;
    a->PhyIdentifier = 0;
    a->LinkRateNegotiated = 0;
    a->NegotiatedLinkRate = 8;
    a->ProgrammedMinLinkRate = 8;
    a->ProgrammedMaxLinkRate = 8;
    return VMK_OK;
}

VMK_ReturnStatus sas_port_stats(void *record, vmk_SasPortStats *st)
{
    if (!record || !st) return VMK_OK;
    const fmm_bdev *dev = first_dev(adapter_of(record)->rec);
    const u64 wr = dev && dev->stats ? (u64)atomic64_read(&dev->stats->writes_received) : 0;
    const u64 rd = dev && dev->stats ? (u64)atomic64_read(&dev->stats->reads_received) : 0;
    // The list counts from one: 9 clears counters[8] and 12 clears counters[11], so the write and
    // read counts stored below are not affected.
    for (int i : {1, 2, 3, 4, 5, 6, 7, 9, 12})
        st->counters[i - 1] = 0;
    st->counters[9] = st->counters[12] = wr;
    st->counters[10] = st->counters[13] = rd;
    return VMK_OK;
}

VMK_ReturnStatus sas_port_reset(void *, u32)
{
    return VMK_OK;
}

} // namespace ncxv3
