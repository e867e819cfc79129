// SCSI command handling of the adapter.
#include "scsi_adapter.h"

#include <algorithm>
#include <cstring>

#include "fmm_log.h"

namespace ncxv3
{
namespace
{
const char driver_release[] = "5.1";

enum : u8 {
    ASC_INVALID_OPCODE = 0x20,
    ASC_LBA_OUT_OF_RANGE = 0x21,
    ASC_INVALID_FIELD = 0x24,
};

void put_be16(u8 *p, u32 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

void put_be32(u8 *p, u32 v)
{
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}

void put_be64(u8 *p, u64 v)
{
    put_be32(p, u32(v >> 32));
    put_be32(p + 4, u32(v));
}

// `width` bytes of `s`, padded with spaces.
void put_text(u8 *p, const char *s, size_t width)
{
    size_t n = s ? strnlen(s, width) : 0;
    memcpy(p, s, n);
    memset(p + n, ' ', width - n);
}

void put_serial(u8 *p, const scsi_disk *d, size_t width)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%s-%d", d->serial ? d->serial : "", (int)d->zone_index);
    buf[width - 1] = 0;
    put_text(p, buf, width);
}

void run_batch(list_head *batch)
{
    scsi_deferred *a, *n;
    list_for_each_entry_safe(a, n, batch, link)
    {
        list_del(&a->link);
        if (a->run) {
            a->run(a);
            continue;
        }
        vmk_ScsiCommand *cmd = a->cmd;
        kfree(a);
        tsr_scsi_upcall(cmd);
    }
}

int deferred_thread(void *arg)
{
    auto *ctx = (scsi_adapter_ctx *)arg;
    for (;;) {
        wait_event_interruptible(ctx->wait, kthread_should_stop() || ctx->queued.load() != 0);
        LIST_HEAD(batch);
        unsigned long flags;
        spin_lock_irqsave(&ctx->lock, flags);
        while (!list_empty(&ctx->deferred)) {
            list_head *e = ctx->deferred.next;
            list_del(e);
            list_add_tail(e, &batch);
        }
        ctx->queued.store(0);
        spin_unlock_irqrestore(&ctx->lock, flags);
        if (list_empty(&batch) && kthread_should_stop()) return 0;
        run_batch(&batch);
    }
}

// Completes the command later, from the deferred-completion thread.
VMK_ReturnStatus defer(scsi_adapter_ctx *ctx, vmk_ScsiCommand *cmd)
{
    auto *a = (scsi_deferred *)kmalloc(sizeof(scsi_deferred), GFP_ATOMIC);
    if (!a) return VMK_NO_MEMORY; // not taken: the stack keeps the command
    a->cmd = cmd;
    a->run = nullptr;
    scsi_adapter_defer(ctx, a);
    return VMK_OK;
}

u64 capacity_of(const scsi_disk *d)
{
    return d->ops->capacity ? d->ops->capacity(d) : d->capacity;
}

void sense(vmk_ScsiCommand *cmd, u8 asc, u8 field)
{
    tsr_scsi_build_sense(cmd->senseData, asc, field);
    cmd->status.device = VMK_SCSI_DEVICE_CHECK_CONDITION;
    cmd->status.host = VMK_SCSI_HOST_OK;
}

// Copies the answer into the command's buffer.
void respond(vmk_ScsiCommand *cmd, const u8 *data, u64 len)
{
    if (vmk_SgCopyTo(cmd->sgArray, data, len) != VMK_OK) {
        cmd->status.host = VMK_SCSI_HOST_ERROR;
        return;
    }
    cmd->bytesXferred = len;
    cmd->status.host = VMK_SCSI_HOST_OK;
}

u64 buffer_len(const vmk_ScsiCommand *cmd)
{
    return vmk_SgGetDataLen(cmd->sgArray);
}

void inquiry(scsi_adapter_ctx *ctx, scsi_target *t, vmk_ScsiCommand *cmd)
{
    u8 d[96] = {};
    u64 len;
    const scsi_disk *disk = t->disk;
    if (!(cmd->cdb[1] & 1)) {
        d[2] = 0x02;
        d[4] = 0x5C;
        d[7] = 0x73;
        put_text(d + 8, disk->vendor, 8);
        put_text(d + 16, disk->product, 16);
        put_text(d + 32, driver_release, 4);
        put_serial(d + 36, disk, 20);
        len = 96;
    } else {
        d[1] = cmd->cdb[2];
        switch (cmd->cdb[2]) {
        case 0x00: {
            static const u8 pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1};
            memcpy(d + 4, pages, sizeof(pages));
            len = 9;
            break;
        }
        case 0x80:
            put_serial(d + 4, disk, 32);
            len = 36;
            break;
        case 0x83:
            d[4] = 0x01;
            d[5] = 0x03;
            d[7] = 0x08;
            put_be64(d + 8, disk->sas_address | 3);
            len = 16;
            break;
        case 0xB0:
            put_be32(d + 8, disk->max_io_bytes / 512);
            put_be32(d + 12, disk->max_io_bytes / 512);
            len = 60;
            break;
        case 0xB1:
            put_be16(d + 4, 0x0001);
            len = 64;
            break;
        case 0xC0: {
            static const u8 id[] = {0x3F, 0x66, 0x74, 0x77};
            memcpy(d + 4, id, sizeof(id));
            u32 tid = t->target_id;
            memcpy(d + 12, &tid, 4); // little-endian, as the host is
            memcpy(d + 20, ctx->name.string, VMK_MISC_NAME_MAX);
            len = 52;
            break;
        }
        default:
            sense(cmd, ASC_INVALID_OPCODE, 1);
            return;
        }
        put_be16(d + 2, u32(len - 4));
    }
    // No more than the initiator asked for, nor than its buffer holds.
    u64 alloc = ((u32)cmd->cdb[3] << 8) | cmd->cdb[4];
    respond(cmd, d, std::min({len, alloc, buffer_len(cmd)}));
}

void read_capacity10(const scsi_disk *disk, vmk_ScsiCommand *cmd)
{
    u8 d[8];
    u64 cap = capacity_of(disk);
    put_be32(d, cap > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(cap - 1));
    put_be32(d + 4, 512);
    respond(cmd, d, std::min<u64>(8, buffer_len(cmd)));
}

void read_capacity16(const scsi_disk *disk, vmk_ScsiCommand *cmd)
{
    u8 d[32] = {};
    const u64 cap = capacity_of(disk);
    put_be64(d, cap ? cap - 1 : 0);
    put_be32(d + 8, 512);
    d[13] = 0x03;
    d[15] = 0x08;
    respond(cmd, d, std::min<u64>(32, buffer_len(cmd)));
}

void report_luns(vmk_ScsiCommand *cmd)
{
    u8 d[16] = {};
    put_be32(d, 8);
    u64 alloc =
        ((u32)cmd->cdb[6] << 24) | ((u32)cmd->cdb[7] << 16) | ((u32)cmd->cdb[8] << 8) | cmd->cdb[9];
    respond(cmd, d, std::min({u64(16), alloc, buffer_len(cmd)}));
}

void request_sense(vmk_ScsiCommand *cmd)
{
    u8 d[64] = {};
    d[0] = 0xF0;
    d[7] = 0x0A;
    // Like INQUIRY and REPORT LUNS: no further than the allocation length.
    respond(cmd, d, std::min<u64>({64, cmd->cdb[4], buffer_len(cmd)}));
}

void io_done(void *arg, int error, u32 bytes)
{
    auto *cmd = (vmk_ScsiCommand *)arg;
    if (error) {
        FMM_ERR(nullptr, "SCSCI HOST TIMEOUT\n");
        cmd->status.host = VMK_SCSI_HOST_TIMEOUT;
        // The status says time-out whatever happened; the operator's
        // tools show the real error.
        cmd->driverError = error;
    } else {
        cmd->status.host = VMK_SCSI_HOST_OK;
        cmd->bytesXferred = bytes;
    }
    cmd->status.device = VMK_SCSI_DEVICE_GOOD;
    tsr_scsi_upcall(cmd);
}

// The CDB byte where a READ's or WRITE's transfer length starts.
u8 length_field(u8 opcode)
{
    switch (opcode >> 5) {
    case 0:
        return 4;
    case 4:
        return 10;
    default:
        return 7;
    }
}

// A WRITE (6, 10, 16); the other I/O opcodes are READs.
bool writes(u8 opcode)
{
    return opcode == 0x0A || opcode == 0x2A || opcode == 0x8A;
}

// The blocks a READ or WRITE names, checked against the disk: false with
// the sense set when the CDB is malformed, the range passes the end or the
// count passes the transfer limit.
bool io_range(scsi_disk *disk, vmk_ScsiCommand *cmd, u64 *lba, u32 *count)
{
    if (vmk_ScsiGetLbaLbc(cmd->cdb, cmd->cdbLen, 0, lba, count) != VMK_OK) {
        sense(cmd, ASC_INVALID_FIELD, 0);
        return false;
    }
    const u64 cap = capacity_of(disk);
    if (*lba > cap || *count > cap - *lba) {
        sense(cmd, ASC_LBA_OUT_OF_RANGE, 1);
        return false;
    }
    // The path's transfer limit: the disk's request entry and its paths
    // are sized for no more, so a longer command is refused, not cut.
    if (disk->max_io_bytes && *count > disk->max_io_bytes / 512) {
        FMM_INFO(nullptr, "%s of %u blocks over the transfer limit of %u\n",
                 writes(cmd->cdb[0]) ? "WRITE" : "READ", *count, disk->max_io_bytes / 512);
        sense(cmd, ASC_INVALID_FIELD, length_field(cmd->cdb[0]));
        return false;
    }
    return true;
}

VMK_ReturnStatus handle_io(scsi_adapter_ctx *ctx, scsi_target *t, vmk_ScsiCommand *cmd)
{
    scsi_disk *disk = t->disk;
    u64 lba;
    u32 count;
    if (!io_range(disk, cmd, &lba, &count)) {
        if (cmd->senseData[12] == ASC_LBA_OUT_OF_RANGE)
            FMM_INFO(nullptr, "%s past end of device on target %u - %llu + %u > %llu\n",
                     writes(cmd->cdb[0]) ? "WRITE" : "READ", t->target_id, (unsigned long long)lba,
                     count, (unsigned long long)capacity_of(disk));
        return defer(ctx, cmd);
    }
    // The opcode says which way the data goes: a READ whose buffer the
    // stack marked as going out would write the disk.
    const bool write = writes(cmd->cdb[0]);
    if (write == bool(cmd->isReadCdb)) {
        sense(cmd, ASC_INVALID_FIELD, 0);
        return defer(ctx, cmd);
    }
    if (count == 0) return defer(ctx, cmd);
    // The range was checked for `count` blocks: a buffer of another size
    // would move data past it (or leave part of it untouched).
    u64 size = vmk_SgGetDataLen(cmd->sgArray);
    if (size != u64(count) * 512) {
        FMM_ERR(nullptr, "got %llu sectors, expected %u\n", (unsigned long long)(size / 512),
                count);
        sense(cmd, ASC_INVALID_FIELD, 0);
        return defer(ctx, cmd);
    }
    int rc = disk->ops->submit(disk, write, lba, count, cmd->sgArray, io_done, cmd);
    if (rc == -ENOMEM) return VMK_NO_MEMORY;
    if (rc == -EINVAL) {
        // The disk cannot move this buffer (see its submit).
        sense(cmd, ASC_INVALID_FIELD, 0);
        return defer(ctx, cmd);
    }
    if (rc) {
        FMM_ERR(nullptr, " Trying to access a non-existent block device\n");
        return VMK_BAD_PARAM;
    }
    return VMK_OK;
}
} // namespace

void tsr_scsi_build_sense(u8 *s, u8 asc, u8 field)
{
    memset(s, 0, VMK_SCSI_SENSE_BUFFER_SIZE);
    s[0] = 0xF0;
    s[2] = 0x05;
    s[7] = 0x0A;
    s[12] = asc;
    s[15] = 0xC0;
    s[16] = field;
}

void tsr_scsi_upcall(vmk_ScsiCommand *cmd)
{
    bool good = cmd->status.host == VMK_SCSI_HOST_OK && cmd->status.device == VMK_SCSI_DEVICE_GOOD;
    if (good && cmd->bytesXferred < cmd->requiredDataLen) {
        cmd->status.host = VMK_SCSI_HOST_ERROR;
        good = false;
    }
    if (!good)
        FMM_INFO(nullptr, "Command 0x%x bytes %d failed xfer status: 0x%x, 0x%x\n", cmd->cdb[0],
                 (int)cmd->bytesXferred, cmd->status.host, cmd->status.device);
    cmd->done(cmd);
}

VMK_ReturnStatus tsr_scsi_command(void *record, vmk_ScsiCommand *cmd, void *slot)
{
    auto *ctx = (scsi_adapter_ctx *)record;
    auto *t = (scsi_target *)slot;
    cmd->status = {VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD};
    cmd->bytesXferred = 0;
    if (!t || t->target_id >= ctx->target_count || !t->present || !t->disk) {
        cmd->status.host = VMK_SCSI_HOST_NO_CONNECT;
        return defer(ctx, cmd);
    }
    switch (cmd->cdb[0]) {
    case 0x00: // TEST UNIT READY
    case 0x04: // FORMAT UNIT
    case 0x16: // RESERVE (6)
    case 0x17: // RELEASE (6)
    case 0x1B: // START STOP UNIT
    case 0x2F: // VERIFY (10)
    case 0x35: // SYNCHRONIZE CACHE (10)
        break;
    case 0x03:
        request_sense(cmd);
        break;
    case 0x08:
    case 0x28:
    case 0x88:
    case 0x0A:
    case 0x2A:
    case 0x8A:
        return handle_io(ctx, t, cmd);
    case 0x12:
        inquiry(ctx, t, cmd);
        break;
    case 0x1A: // MODE SENSE (6)
        sense(cmd, ASC_INVALID_OPCODE, 2);
        break;
    case 0x25:
        read_capacity10(t->disk, cmd);
        break;
    case 0x9E:
        if ((cmd->cdb[1] & 0x1F) == 0x10)
            read_capacity16(t->disk, cmd);
        else
            sense(cmd, ASC_INVALID_OPCODE, 0);
        break;
    case 0xA0:
        report_luns(cmd);
        break;
    default:
        sense(cmd, ASC_INVALID_OPCODE, 0);
        break;
    }
    return defer(ctx, cmd);
}

VMK_ReturnStatus tsr_scsi_task_mgmt(void *, vmk_ScsiTaskMgmt *tm, void *)
{
    // Nothing is aborted or reset: every command completes on its own.
    if (tm->type <= VMK_SCSI_TASKMGMT_BUS_RESET) return VMK_OK;
    FMM_ERR(nullptr, "Command Not Implemented %s:%d\n", __FILE__, __LINE__);
    return VMK_NOT_SUPPORTED;
}

VMK_ReturnStatus tsr_scsi_dump_command(void *record, vmk_ScsiCommand *cmd, void *slot)
{
    auto *ctx = (scsi_adapter_ctx *)record;
    auto *t = (scsi_target *)slot;
    cmd->status = {VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD};
    cmd->bytesXferred = 0;
    if (cmd->cdb[0] == 0x17) // RELEASE (6)
        return defer(ctx, cmd);
    if (!t || t->target_id >= ctx->target_count || !t->present || !t->disk) return VMK_BAD_PARAM;
    // This path only writes: any command but a WRITE would have its buffer
    // written over the blocks it names (a READ among them).
    const u8 op = cmd->cdb[0];
    if (!writes(op) || cmd->isReadCdb) {
        sense(cmd, ASC_INVALID_OPCODE, 0);
        return defer(ctx, cmd);
    }
    scsi_disk *disk = t->disk;
    u64 lba;
    u32 count;
    if (!io_range(disk, cmd, &lba, &count)) return defer(ctx, cmd);
    // Only the first element is written: it must hold exactly the range.
    vmk_SgArray *sg = cmd->sgArray;
    if (!sg || sg->numElems == 0 || sg->elem[0].length != u64(count) * 512) {
        FMM_ERR(nullptr, "sg array has %u sect, cmd has %u\n",
                sg && sg->numElems ? sg->elem[0].length / 512 : 0, count);
        sense(cmd, ASC_INVALID_FIELD, 0);
        return defer(ctx, cmd);
    }
    if (count == 0) return defer(ctx, cmd);
    static vmk_SgArray first; // one dump command at a time
    first = {1, 1, sg->elem};
    if (disk->ops->submit(disk, true, lba, count, &first, io_done, cmd)) return VMK_BAD_PARAM;
    return VMK_OK;
}

VMK_ReturnStatus tsr_scsi_discover(void *record, u32 action, int, int target, int, void **dev_data)
{
    auto *ctx = (scsi_adapter_ctx *)record;
    if (action == VMK_SCSI_DISCOVER_DESTROY_DEVICE) {
        *dev_data = nullptr;
        return VMK_OK;
    }
    if (action != VMK_SCSI_DISCOVER_CREATE_DEVICE && action != VMK_SCSI_DISCOVER_CONFIGURE_DEVICE)
        return SCSI_DISCOVER_BAD_ACTION;
    if (target < 0 || target >= SCSI_MAX_TARGETS) return VMK_BAD_PARAM;
    scsi_target *t = &ctx->slots[target];
    *dev_data = t;
    if (t->disk && ctx->adapter)
        vmk_ScsiSetPathXferLimit(ctx->adapter, 0, (u32)target, 0, t->disk->max_io_bytes);
    return VMK_OK;
}

int tsr_scsi_modify_queue_depth(void *, int, void *slot)
{
    return (int)((scsi_target *)slot)->depth;
}

int tsr_scsi_get_queue_depth(void *, void *slot)
{
    return (int)((scsi_target *)slot)->depth;
}

int scsi_adapter_start(scsi_adapter_ctx *ctx)
{
    spin_lock_init(&ctx->lock);
    INIT_LIST_HEAD(&ctx->deferred);
    init_waitqueue_head(&ctx->wait);
    task_struct *th = kthread_run(deferred_thread, ctx, "scsi_deferred");
    if (IS_ERR_OR_NULL(th)) return th ? (int)PTR_ERR(th) : -ENOMEM;
    ctx->thread = th;
    return 0;
}

void scsi_adapter_stop(scsi_adapter_ctx *ctx)
{
    if (!ctx->thread) return;
    kthread_stop(ctx->thread);
    ctx->thread = nullptr;
    // A thread stopped before it first ran leaves its answers here.
    run_batch(&ctx->deferred);
}

void scsi_adapter_defer(scsi_adapter_ctx *ctx, scsi_deferred *d)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    list_add_tail(&d->link, &ctx->deferred);
    ctx->queued.fetch_add(1);
    spin_unlock_irqrestore(&ctx->lock, flags);
    wake_up_interruptible(&ctx->wait);
}
} // namespace ncxv3
