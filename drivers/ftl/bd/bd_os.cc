// The block-layer shim of a zone's device: its gendisk, queue, block_device
// and management character device, the block major its card's two zones
// share, and the entry of every request with the split of unaligned writes.
#include <cstring>

#include "bd.h"
#include "bd_standin.h"
#include "scsi_adapter_bd.h"
#include "fmm_log.h"
#include "plat/mem.h"
#include "qftl_access.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Connects a zone's device to the kernel's block layer and steers its requests to the read and
// write paths. Setup takes the card's shared block major, then the disk, queue, block_device and
// character major; teardown gives them back. A request takes an I/O count on entry, passes the
// state checks and goes out as a read, a whole-block write, a sector-granular write or a split
// write. Completions meet in tsr_bio_endio, which drops that count, except that parts of a split
// first gather in their slot and the last one ends the parent. Split writes need the vector pool
// of bd_split_init.
char *drive_name;

u64 now_us(void)
{
    // Wall-clock time in microseconds: 3 s and 250000 us give 3250000. The cast widens the seconds
    // before the multiplication.
    timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec * 1000000u + (u64)tv.tv_usec;
}

namespace
{
// One entry per card, indexed by dev_id and guarded by major_sem. major is 0 while nothing is
// registered; refs counts the zones using it.
struct major_entry {
    int major;
    int refs;
};
major_entry major_tab[NDM_MAX_DRIVES];

// "ncx" and the zone name without its last character: both zones of a
// card name their major alike.
void major_name(const ndm_zone_params *zp, char out[14])
{
    char full[32];
    snprintf(full, sizeof(full), "ncx%s", zp->name);
    size_t n = strlen(full);
    // A zone name of "0a" gives "ncx0a", cut to "ncx0". The test keeps the prefix whole when the
    // zone name is empty.
    if (n > 3) n--;
    // Thirteen characters and the terminator fill the caller's 14 bytes.
    if (n > 13) n = 13;
    memcpy(out, full, n);
    out[n] = 0;
}

bool is_hd_name(const char *s)
{
    // Takes exactly "hda" to "hdz". The tests run left to right and stop at a terminator, so a
    // shorter string is not read past its end.
    return s[0] == 'h' && s[1] == 'd' && s[2] >= 'a' && s[2] <= 'z' && s[3] == 0;
}

void name_disk(fmm_bdev *dev)
{
    gendisk *d = dev->disk;
    if (!drive_name || !drive_name[0]) {
        snprintf(d->disk_name, sizeof(d->disk_name), "ncx%s", dev->zp.name);
        return;
    }
    char name[sizeof(d->disk_name)];
    snprintf(name, sizeof(name), "%s", drive_name);
    // At least 1, since an empty drive_name returned above; name[n - 1] therefore exists.
    const size_t n = strlen(name);
    char hint[2] = {name[n - 1], 0}, letter[2] = {};
    // Emptied first, so each early return below leaves an empty name.
    d->disk_name[0] = 0;
    if (hint[0] < 'a' || hint[0] > 'z') return;
    if (ncxcommon::fmmdebug_get_boot_drive_name(hint, letter)) return;
    // The granted letter replaces the hint: "hdc" with letter "d" becomes "hdd". If the result is
    // not an hd name the letter is given back, as the disk does not use it.
    name[n - 1] = letter[0];
    if (is_hd_name(name))
        memcpy(d->disk_name, name, sizeof(name));
    else
        ncxcommon::fmmdebug_put_boot_drive_name(letter);
}

// Sectors of 512 bytes per FTL block.
u32 block_sectors(const fmm_bdev *dev)
{
    // Blocks of 4096 bytes give 8. It is 0 while block_size is unset, so the request entry tests
    // it before dividing by it.
    return dev->block_size / 512;
}

// Claims the lowest free slot and sleeps when there is none, so the caller must be able to sleep.
// The lock is dropped for the wait, and the mask is tested again afterwards because another writer
// may have taken the freed slot.
split_bio_slot *split_get(fmm_bdev *dev)
{
    spin_lock(&dev->split_lock);
    // The release clears its bit without the lock.
    while (__atomic_load_n(&dev->split_busy, __ATOMIC_SEQ_CST) == ~0ull) {
        spin_unlock(&dev->split_lock);
        wait_event(dev->split_wq, READ_ONCE(dev->split_free) != 0);
        spin_lock(&dev->split_lock);
    }
    // A busy mask of 0b0111 yields slot 3. The loop has ruled out a full mask, for which the count
    // of trailing zeros is undefined; bits are set only under the lock, so the slot found stays
    // free until claimed.
    const int i = __builtin_ctzll(~__atomic_load_n(&dev->split_busy, __ATOMIC_SEQ_CST));
    __atomic_fetch_or(&dev->split_busy, 1ull << i, __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&dev->split_free, 1, __ATOMIC_SEQ_CST);
    spin_unlock(&dev->split_lock);
    return &dev->split[i];
}

void split_put(fmm_bdev *dev, int i)
{
    // The bit is cleared before the count rises and the waiters wake; the other order could wake a
    // writer that still finds the mask full.
    __atomic_fetch_and(&dev->split_busy, ~(1ull << i), __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&dev->split_free, 1, __ATOMIC_SEQ_CST);
    wake_up_all(&dev->split_wq);
}

void end_bio(fmm_bdev *dev, bio *b, int error)
{
    // An error reports 0 bytes done, success the whole size.
    tsr_bio_endio(dev, b, error ? 0 : b->bi_size, error);
}

// An unaligned write across FTL blocks: an unaligned head, an aligned
// middle and an unaligned tail, each its own part of one split slot.
void split_write(fmm_bdev *dev, bio *b, u64 start_us, u32 nsid, u32 attr)
{
    const u32 m = dev->max_io_size / 512, u = block_sectors(dev);
    // The slot's vector areas hold a request the queue's limits allow.
    if (!dev->vec_pool || b->bi_size > dev->max_io_size || b->bi_vcnt > m) {
        end_bio(dev, b, -EINVAL);
        return;
    }
    split_bio_slot *s = split_get(dev);
    // From here all positions are in 512-byte sectors; e is the first sector past the request.
    const u64 o = b->bi_sector, n = b->bi_size / 512, e = o + n;
    // Rounds the start up and the end down to a block. With u = 8, o = 5 and n = 20: e = 25, a = 8
    // and bnd = 24, so the parts hold 3, 16 and 1 sectors and start at 5, 8 and 24.
    const u64 a = (o + u - 1) / u * u, bnd = e / u * u;
    // A request of at most one block stays a single part, even across a block boundary.
    u64 len[3] = {n, 0, 0};
    // A part can be empty: o = 5, n = 10 and u = 8 give 3, 0 and 7. The loops below skip empty
    // parts.
    if (n > u) {
        len[0] = a - o;
        len[1] = bnd - a;
        len[2] = e - bnd;
    }
    const u64 at[3] = {o, o + len[0], o + len[0] + len[1]};

    s->result[0] = s->result[1] = s->result[2] = 0;
    s->parent = b;
    b->bi_cur = b->bi_io_vec;
    // Copying consumes its source, so the parts are cut from this working copy and the parent
    // keeps its own vectors.
    do_copy_bio(b, &s->work, o, b->bi_size);
    b->bi_cur = b->bi_io_vec;
    // The parts' vectors follow one another in the slot's first area: a
    // part never holds more vectors than it has sectors, so together they
    // fit where fixed areas per part could overrun the next one.
    bio_vec *next = dev->vec_pool + (size_t)2 * m * s->index;
    int parts = 0;
    bool cut[3] = {};
    for (int k = 0; k < 3; k++) {
        if (!len[k]) continue;
        bio *p = &s->part[k];
        p->bi_io_vec = next;
        do_copy_bio(&s->work, p, at[k], (u32)(len[k] * 512));
        p->bi_flags = b->bi_flags;
        p->bi_bdev = b->bi_bdev;
        // This handler is also the mark by which tsr_bio_endio tells a part from an ordinary bio.
        p->bi_end_io = bdev_split_bio_endio;
        p->bi_private = s;
        next += p->bi_vcnt;
        cut[k] = true;
        parts++;
    }
    // The full count must stand before the first submission; otherwise a part that ends at once
    // could bring it to zero and end the parent while others are still unsent.
    atomic_set(&s->outstanding, parts);
    atomic64_inc(&dev->stats->splits);
    // Once the last part is submitted the slot may already be free again.
    bio *part[3] = {&s->part[0], &s->part[1], &s->part[2]};
    for (int k = 0; k < 3; k++) {
        if (!cut[k]) continue;
        ioctx io;
        ioctx_init_bio(&io, part[k]);
        atomic64_inc(&dev->stats->writes_received);
        // Only the middle consists of whole blocks, so only it takes the aggregated write path;
        // head, tail and a lone part go to the sector-granular one.
        if (k == 1)
            dev->dw_aggr_write(dev, nsid, dev->stats, &io, at[k], (u32)len[k], start_us, attr, 0);
        else
            bd_paths.do_usb_write(dev, nsid, dev->stats, &io, at[k], (u32)len[k], start_us, attr,
                                  0);
    }
}
} // namespace

// ---- block-layer objects of a device

int os_block_device_init(fmm_bdev *dev)
{
    // Returns 0 or a negative error. After a failure the labels at the end release what was
    // already taken, newest first, so a new step needs its undo at the matching place.
    const u32 drive = dev->zp.dev_id;
    FMM_ASSERT(drive < NDM_MAX_DRIVES);
    char mname[14];
    major_name(&dev->zp, mname);
    down(&major_sem);
    major_entry *me = &major_tab[drive];
    // The first zone of a card asks the kernel for a free major by passing 0; a later one shares
    // it and adds a reference.
    if (me->major == 0) {
        int major = ncxlnx_register_blkdev(0, mname, dev);
        if (major > 0) {
            me->major = major;
            me->refs = 1;
        }
        dev->blk_major = major;
    } else {
        me->refs++;
        dev->blk_major = me->major;
    }
    up(&major_sem);
    // No reference was taken in this case, so the function returns without going through
    // put_major.
    if (dev->blk_major <= 0) {
        const int rc = dev->blk_major;
        dev->blk_major = 0;
        return rc ? rc : -EINVAL;
    }

    int rc;
    const u32 zi = dev->zp.zone_index;
    // Each zone has 16 minors: zone 0 starts at 0, zone 1 at 16.
    if (!(dev->disk = alloc_disk(16))) {
        rc = -EIO;
        goto put;
    }
    if (!(dev->queue = blk_alloc_queue(GFP_KERNEL))) {
        rc = -ENXIO;
        goto disk;
    }
    // The device number holds the major above 20 bits of minor; major 250 and zone 1 give 250 <<
    // 20 | 16.
    if (!(dev->bdev = bdget((u32)dev->blk_major << 20 | zi * 16))) {
        rc = -ENXIO;
        goto queue;
    }
    dev->bdev->bd_disk = dev->disk;
    dev->queue->make_request = fmm_bdev_make_request_wrapper;
    dev->queue->queuedata = dev;
    dev->direct_submit = fmm_bdev_make_request;
    dev->disk->major = dev->blk_major;
    dev->disk->first_minor = (int)zi * 16;
    dev->disk->fops = &fmm_bdev_ops;
    dev->disk->queue = dev->queue;
    dev->disk->private_data = dev;
    name_disk(dev);

    // Passing 0 asks for a free character major, returned as a positive number. The name comes
    // from name_disk, which must have run before.
    rc = register_chrdev(0, dev->disk->disk_name, &fmm_cdev_fops);
    if (rc <= 0) {
        rc = rc ? rc : -EINVAL;
        goto name;
    }
    dev->chr_major = rc;
    // Read-ahead covers num_dus write blocks in 4096-byte pages: 16 of 32768 bytes give 128 pages.
    dev->queue->ra_pages = (u32)(dev->zp.num_dus * dev->zp.wb_size / 4096);
    FMM_INFO(dev->dbg, "bdev: setup device completed");
    return 0;

name:
    // Only an hd name holds a boot-drive letter, the third character; a default "ncx" name has
    // none to return.
    if (drive_name && drive_name[0] && is_hd_name(dev->disk->disk_name))
        ncxcommon::fmmdebug_put_boot_drive_name(dev->disk->disk_name + 2);
    bdput(dev->bdev);
    dev->bdev = nullptr;
queue:
    blk_cleanup_queue(dev->queue);
    dev->queue = nullptr;
disk:
    put_disk(dev->disk);
    dev->disk = nullptr;
put:
    put_major(&dev->zp, dev->blk_major);
    dev->blk_major = 0;
    return rc;
}

int os_block_device_deinit(fmm_bdev *dev)
{
    // Without a disk there is nothing to undo: setup failed or this already ran.
    if (!dev->disk) return 0;
    // The disk goes out of service first, before the queue and block_device behind it are
    // released. The disk structure goes last because the steps between still read its name.
    esx_del_gendisk(dev->disk);
    unregister_chrdev((unsigned)dev->chr_major, dev->disk->disk_name);
    dev->chr_major = 0;
    bdput(dev->bdev);
    dev->bdev = nullptr;
    blk_cleanup_queue(dev->queue);
    dev->queue = nullptr;
    if (drive_name && drive_name[0] && is_hd_name(dev->disk->disk_name))
        ncxcommon::fmmdebug_put_boot_drive_name(dev->disk->disk_name + 2);
    put_disk(dev->disk);
    dev->disk = nullptr;
    put_major(&dev->zp, dev->blk_major);
    dev->blk_major = 0;
    return 0;
}

void put_major(const ndm_zone_params *zp, int major)
{
    // Drops one zone's share of the major. The last one unregisters it and zeroes the entry, so
    // the next setup registers anew; the semaphore spans both steps to keep a concurrent setup
    // from picking up a dying major.
    char mname[14];
    major_name(zp, mname);
    down(&major_sem);
    major_entry *me = &major_tab[zp->dev_id];
    FMM_ASSERT(me->refs > 0);
    FMM_ASSERT(me->major == major);
    if (--me->refs == 0) {
        unregister_blkdev(major, mname);
        me->major = 0;
    }
    up(&major_sem);
}

void os_queue_ops(fmm_bdev *dev)
{
    request_queue *q = dev->queue;
    // Needs max_io_size, which bd_split_init sets: 1 MiB gives 2048 sectors. The limit matches the
    // request size the split slots are built for.
    blk_queue_max_sectors(q, dev->max_io_size / 512);
    blk_queue_max_phys_segments(q, 128);
    blk_queue_max_hw_segments(q, 128);
    // The highest possible address as limit, so no page needs a bounce buffer.
    blk_queue_bounce_limit(q, ~0ull);
    blk_queue_hardsect_size(q, dev->sector_size);
}

void set_disk_ro(gendisk *disk, int ro)
{
    WRITE_ONCE(disk->ro, ro);
}

void os_set_ro(fmm_bdev *dev, int ro)
{
    set_disk_ro(dev->disk, ro);
}

// Only raises the flag. The new sector size and capacity take effect when check_disk_change next
// runs the revalidation.
void os_set_media_changed(fmm_bdev *dev)
{
    WRITE_ONCE(dev->media_changed, 1);
}

int os_trigger_disk_change(fmm_bdev *dev)
{
    return check_disk_change(dev->bdev);
}

// Returns 1 when a change was pending, else 0. Revalidation clears the flag, so one change is
// normally reported once.
int check_disk_change(block_device *bd)
{
    gendisk *disk = bd->bd_disk;
    if (!disk || !disk->fops->media_changed(disk)) return 0;
    if (disk->fops->revalidate_disk) disk->fops->revalidate_disk(disk);
    if (disk->minors > 1) bd->invalidated = 1;
    return 1;
}

// Returns 0 when the device is ready and 1 otherwise, the reverse of what the name suggests.
int check_disk_ready(fmm_bdev *dev)
{
    return READ_ONCE(dev->state) != FMM_BDEV_READY;
}

void os_accumulate_disk_stat(fmm_bdev *, int, u32) {}

// Capacity in 512-byte sectors whatever the sector size: 1 GiB less a reserved tail of 1 MiB gives
// 2095104. A limited device, one without an FTL or one in sparse mode shows 0.
u64 fmm_bdev_capacity(const fmm_bdev *dev)
{
    if (READ_ONCE(dev->state) == FMM_BDEV_LIMITED || !dev->fi || qftl_drolm_sparse_enabled(dev->fi))
        return 0;
    return (dev->user_capacity - dev->reserved_tail) / 512;
}

// ---- block-device and character-device operations

int fmm_bdev_open(struct inode *ino, struct file *f)
{
    fmm_bdev *found = nullptr;
    int rc = -ENODEV;
    // Look-up, read lock and open count happen under one hold of the global state, so closing is
    // seen either before the device is taken or after it is counted.
    fgst_get();
    for (fmm_bdev *dev : ftl_gst.devs) {
        if (ftl_gst.closing || !dev || !dev->disk || dev->disk->major != (int)imajor(ino) ||
            dev->disk->first_minor != (int)iminor(ino))
            continue;
        // A failed lock ends the search, and its error goes to the caller instead of -ENODEV.
        rc = try_dev_read_lock(&dev->ref);
        if (!rc) found = dev;
        break;
    }
    if (found) ftl_gst.open_files++;
    fgst_put();
    if (!found) return rc;
    FMM_INFO(found->dbg, "bdev: inside open");
    f->private_data = found;
    // Applies a pending size change before the opener uses the disk.
    check_disk_change(found->bdev);
    return 0;
}

int fmm_bdev_release(struct inode *, struct file *f)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(f->private_data);
    FMM_INFO(dev->dbg, "bdev: inside release");
    fmm_bdev_file_closed(dev);
    return 0;
}

int fmm_bdev_ioctl(struct inode *, struct file *, unsigned int, unsigned long)
{
    return -ENOTTY;
}

int fmm_bdev_media_changed(gendisk *disk)
{
    return (int)READ_ONCE(static_cast<fmm_bdev *>(disk->private_data)->media_changed);
}

int fmm_bdev_revalidate_disk(gendisk *disk)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(disk->private_data);
    if (READ_ONCE(dev->media_changed)) {
        // Cleared before the sizes are read, so a change raised meanwhile sets the flag again and
        // is not lost.
        WRITE_ONCE(dev->media_changed, 0);
        blk_queue_hardsect_size(dev->queue, dev->sector_size);
        set_capacity(disk, fmm_bdev_capacity(dev));
    }
    return 0;
}

int fmm_bdev_getgeo(block_device *bd, hd_geometry *geo)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(bd->bd_disk->private_data);
    const u32 st = READ_ONCE(dev->state);
    if (st != FMM_BDEV_READY && st != FMM_BDEV_OFFLINE) return -1;
    // 255 heads of 128 sectors make the 32640 sectors per cylinder used below. With 512-byte
    // sectors, 10^12 bytes give 59838 cylinders; larger results are capped at 65535 to fit 16
    // bits.
    geo->heads = 255;
    geo->sectors = 128;
    u64 cyl = 0;
    if (dev->fi && !qftl_drolm_sparse_enabled(dev->fi) && dev->sector_size)
        cyl = (dev->user_capacity - dev->reserved_tail) / ((u64)dev->sector_size * 32640);
    geo->cylinders = (u16)(cyl > 65535 ? 65535 : cyl);
    return 0;
}

int fmm_cdev_open(struct inode *ino, struct file *f)
{
    // Each zone registers its own character major, so the major alone identifies the device and
    // the minor is ignored.
    fmm_bdev *dev = os_major_to_locked_dev((int)imajor(ino));
    if (!dev) {
        FMM_ERR(nullptr, "Could not create management cdev");
        return -ENODEV;
    }
    f->private_data = dev;
    return 0;
}

int fmm_cdev_release(struct inode *, struct file *f)
{
    fmm_bdev_file_closed(static_cast<fmm_bdev *>(f->private_data));
    return 0;
}

// The initializers are positional: their order must follow the members of block_device_operations,
// with nullptr for unused ones.
block_device_operations fmm_bdev_ops = {
    fmm_bdev_open, fmm_bdev_release,       fmm_bdev_ioctl,           nullptr,         nullptr,
    nullptr,       fmm_bdev_media_changed, fmm_bdev_revalidate_disk, fmm_bdev_getgeo, nullptr,
};

file_operations fmm_cdev_fops = {
    .owner = nullptr, // the module, set at load
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .ioctl = fmm_cdev_ioctl,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .open = fmm_cdev_open,
    .release = fmm_cdev_release,
};

// ---- request entry

int fmm_bdev_make_request_wrapper(request_queue *q, bio *b)
{
    // Entry from the block layer. Errors reach the submitter through the bio's end; the returned 0
    // only says that the request was taken.
    FMM_ASSERT(q && q->queuedata);
    fmm_bdev *dev = static_cast<fmm_bdev *>(q->queuedata);
    if (bd_inc_io_count(dev, b)) {
        if (b->bi_rw & BIO_RW_WRITE)
            FMM_LOG(dev->dbg, 3, 'E', 4, "Received a write I/O request during shutdown");
        tsr_bio_endio(dev, b, 0, -ENODEV);
        return 0;
    }
    // A non-zero result means the request was not handed off and runs here. The count is already
    // taken, hence the variant that takes none.
    if (do_handoff_enqueue(dev, b)) fmm_bdev_make_request_no_inc(q, b);
    return 0;
}

// The entry without the hand-off, used for dev->direct_submit and os_issue_bio; the request runs
// in the caller's context.
int fmm_bdev_make_request(request_queue *q, bio *b)
{
    FMM_ASSERT(q && q->queuedata);
    fmm_bdev *dev = static_cast<fmm_bdev *>(q->queuedata);
    if (bd_inc_io_count(dev, b)) {
        tsr_bio_endio(dev, b, 0, -ENODEV);
        return 0;
    }
    return fmm_bdev_make_request_no_inc(q, b);
}

// The caller must already hold an I/O count for this bio, because its end drops one.
int fmm_bdev_make_request_no_inc(request_queue *q, bio *b)
{
    FMM_ASSERT(q && q->queuedata);
    fmm_bdev *dev = static_cast<fmm_bdev *>(q->queuedata);
    ioctx io;
    ioctx_init_bio(&io, b);
    return fmm_bdev_make_request_internal(dev, &io, 0, 0);
}

int os_issue_bio(fmm_bdev *dev, bio *b)
{
    return fmm_bdev_make_request(dev->queue, b);
}

namespace
{
// A write of blocks: per run the map condition selects, or whole.
void aligned_write(fmm_bdev *dev, ioctx *io, u32 nsid, u32 attr, u64 start_us)
{
    atomic64_inc(&dev->stats->writes_received);
    // Whole or split, the request counts as one received write, and one hold the caller took on io
    // is used up.
    if (!ioctx_map_split_needed(dev, io)) {
        dev->dw_aggr_write(dev, nsid, dev->stats, io, ioctx_get_start_sector(io),
                           ioctx_get_io_kcount(io), start_us, attr, 0);
        return;
    }
    ioctx run;
    run.type = io->type;
    u32 a = 0;
    while (ioctx_get_map_next_tracker(dev, io, &run, &a)) {
        ioctx_hold_ref(&run);
        dev->dw_aggr_write(dev, nsid, dev->stats, &run, run.kstart, (u32)run.kcount, start_us, attr,
                           0);
    }
    // The tracker's own hold: its runs hold their own.
    ioctx_endio(dev, io, 0);
}

// A namespace command cut into trackers, each with a hold of its own.
void cut_command(fmm_bdev *dev, ioctx *cmd, u32 nsid, u32 attr, u64 start_us)
{
    ioctx t;
    t.type = IOCTX_CIO;
    while (ioctx_get_next_tracker(dev, cmd, &t)) {
        // Each branch below passes this hold on to the path that ends the tracker.
        ioctx_hold_ref(&t);
        if (!ioctx_is_write(&t)) {
            atomic64_inc(&dev->stats->reads_received);
            bd_paths.do_read(dev, nsid, dev->stats, &t, t.kstart, (u32)t.kcount, start_us, attr);
        } else if (ioctx_needs_usb(dev, &t, t.kstart, t.kcount)) {
            atomic64_inc(&dev->stats->writes_received);
            bd_paths.do_usb_write(dev, nsid, dev->stats, &t, t.kstart, (u32)t.kcount, start_us,
                                  attr, 0);
        } else {
            aligned_write(dev, &t, nsid, attr, start_us);
        }
    }
}
} // namespace

// Checks the request, then picks its path. The result is 0 in each case, refusals included; errors
// go through the request's end.
int fmm_bdev_make_request_internal(fmm_bdev *dev, ioctx *io, u32 nsid, u32 attr)
{
    const bool write = ioctx_is_write(io);
    const u64 start_us = now_us();
    // Keeps io valid until dispatch is over, even if a path completes it at once.
    ioctx_hold_ref(io);
    const u64 bflags = ioctx_bio_flags(io);
    const u32 st = READ_ONCE(dev->state);
    // A refusal ends the request: that end takes the entry's hold.
    auto end = [&](int error) {
        ioctx_endio(dev, io, error);
        return 0;
    };
    // Tested before readiness, so an offline device answers -EIO, also to the FTL's own requests,
    // which the next test would let through.
    if (st == FMM_BDEV_OFFLINE) return end(-EIO);
    // No geometry yet: nothing to place the request with.
    if ((st != FMM_BDEV_READY && !(bflags & BIO_FTL_INTERNAL)) || !block_sectors(dev))
        return end(-ENODEV);
    // Holds for the FTL's own writes as well; reads still pass.
    if (write && dev->fi && qftl_is_ro(dev->fi)) return end(-EROFS);
    // The logical space past the user capacity holds the map dump's data
    // nodes: only the FTL's own requests go there.
    if (!(bflags & BIO_FTL_INTERNAL) && dev->fi && dev->pg && !nsid &&
        !qftl_drolm_sparse_enabled(dev->fi) &&
        ioctx_get_start_sector(io) + ioctx_get_io_kcount(io) > dev->user_capacity / 512)
        return end(-EIO);
    if (ioctx_is_barrier_io(io)) {
        FMM_INFO(dev->dbg, "Bdev: Got a barrier bio ");
        return end(-EOPNOTSUPP);
    }
    // New requests wait here, polling every millisecond while quiesce is set, so the caller must
    // be able to sleep.
    while (READ_ONCE(dev->quiesce))
        msleep(1);

    if (ioctx_is_usb_or_discontig_or_multiple(dev, io)) {
        cut_command(dev, io, nsid, attr, start_us);
        // With no tracker cut the command ends with 0 here.
        ioctx_drop_ref(io);
        return 0;
    }
    const u64 sector = ioctx_get_start_sector(io);
    const u32 nsect = ioctx_get_io_kcount(io), u = block_sectors(dev);
    // An empty request succeeds without reaching a path.
    if (nsect == 0) return end(0);
    // The path's end takes this hold, the entry's goes below.
    ioctx_hold_ref(io);
    if (!write) {
        atomic64_inc(&dev->stats->reads_received);
        bd_paths.do_read(dev, nsid, dev->stats, io, sector, nsect, start_us, attr);
    } else if (sector % u == 0 && nsect % u == 0) {
        // Both start and length are whole blocks: with u = 8, sector 16 and 24 sectors qualify.
        aligned_write(dev, io, nsid, attr, start_us);
    } else if (nsect < u && (u64)nsect * 512 <= (u64)dev->usbs_per_wb * dev->sector_size) {
        // Less than a block and small enough for one write block's usbs_per_wb sectors: 4 sectors
        // of 512 bytes fit when that is 4. What fits neither case is split.
        atomic64_inc(&dev->stats->writes_received);
        bd_paths.do_usb_write(dev, nsid, dev->stats, io, sector, nsect, start_us, attr, 0);
    } else {
        split_write(dev, io->bio_, start_us, nsid, attr);
    }
    ioctx_drop_ref(io);
    return 0;
}

// ---- completion

void tsr_bio_endio(fmm_bdev *dev, bio *b, u32 bytes, int error)
{
    // Parts hold no I/O count of their own; the parent's single count is dropped when its last
    // part ends.
    if (b->bi_end_io == bdev_split_bio_endio) {
        bdev_split_bio_endio(b, bytes, error);
        return;
    }
    bd_dec_io_count(dev);
    bio_endio(b, bytes, error);
}

void tsr_bio_endio_wrapper(fmm_bdev *dev, bio *b, u32, int error)
{
    // Ignores the byte count passed in and reports the whole size, also on an error.
    tsr_bio_endio(dev, b, b->bi_size, error);
}

void ioctx_end(fmm_bdev *dev, ioctx *io, int error)
{
    if (io->type == IOCTX_BIO)
        end_bio(dev, io->bio_, error);
    else
        ioctx_endio(dev, io, error);
}

int bdev_split_bio_endio(bio *part, u32, int error)
{
    split_bio_slot *s = static_cast<split_bio_slot *>(part->bi_private);
    // The part's place in the slot's array selects its result: 0 head, 1 middle, 2 tail.
    s->result[part - s->part] = error;
    // Only the last part to end goes on; the results of the others are stored by then.
    if (!atomic_dec_and_test(&s->outstanding)) return 0;
    fmm_bdev *dev = s->dev;
    // Read before split_put, after which another writer may reuse the slot.
    bio *parent = s->parent;
    // With several failures the tail's error wins, then the middle's, then the head's.
    int err = s->result[2];
    if (!err) err = s->result[1];
    if (!err) err = s->result[0];
    if (!err) err = error;
    split_put(dev, s->index);
    bd_dec_io_count(dev);
    bio_endio(parent, parent->bi_size, err);
    return 0;
}

void init_split_bio(fmm_bdev *dev, split_bio_slot *slot, int index)
{
    const size_t m = dev->max_io_size / 512;
    memset(slot, 0, sizeof(*slot));
    slot->index = index;
    slot->dev = dev;
    // Each slot owns 2 * m vectors: the first m for the parts, the next m for the working copy.
    // With m = 256, slot 3 has its parts at 1536 and its copy at 1792.
    slot->work.bi_io_vec = dev->vec_pool + 2 * m * index + m;
    for (bio &p : slot->part)
        p.bi_io_vec = dev->vec_pool + 2 * m * index;
}

// Moves the next bytes of src into dst as vectors, without copying data. dst needs its vector area
// set and src must still hold that many bytes from bi_cur on, as the loop has no other end.
void do_copy_bio(bio *src, bio *dst, u64 sector, u32 bytes)
{
    dst->bi_sector = sector;
    dst->bi_size = 0;
    dst->bi_vcnt = 0;
    dst->bi_rw = BIO_RW_WRITE;
    dst->bi_cur = dst->bi_io_vec;
    while (bytes) {
        bio_vec *v = src->bi_cur;
        bio_vec *out = &dst->bi_io_vec[dst->bi_vcnt++];
        if (v->len > bytes) {
            *out = {v->addr, bytes};
            // Trims the source so that the next call resumes here: taking 1536 of a 4096-byte
            // vector leaves 2560 bytes, starting 1536 further on.
            v->addr += bytes;
            v->len -= bytes;
        } else {
            *out = *v;
            src->bi_cur++;
        }
        dst->bi_size += out->len;
        bytes -= out->len;
    }
    dst->bi_cur = dst->bi_io_vec;
    dst->bi_idx = 0;
}

int bd_split_init(fmm_bdev *dev, u32 max_io_size)
{
    const size_t m = max_io_size / 512;
    const size_t bytes = FMM_SPLIT_SLOTS * 2 * m * sizeof(bio_vec);
    dev->vec_pool = static_cast<bio_vec *>(ncxcommon::tsr_alloc_vmkp(bytes));
    if (!dev->vec_pool) return -ENOMEM;
    dev->vec_pool_bytes = bytes;
    // Must be set, like vec_pool, before the loop, because init_split_bio computes the slots'
    // areas from both.
    dev->max_io_size = max_io_size;
    for (int i = 0; i < FMM_SPLIT_SLOTS; i++)
        init_split_bio(dev, &dev->split[i], i);
    dev->split_busy = 0;
    dev->split_free = FMM_SPLIT_SLOTS;
    return 0;
}

void bd_split_deinit(fmm_bdev *dev)
{
    if (!dev->vec_pool) return;
    ncxcommon::tsr_free_vmkp(dev->vec_pool, dev->vec_pool_bytes);
    // split_write refuses with -EINVAL once this is null.
    dev->vec_pool = nullptr;
    dev->vec_pool_bytes = 0;
}

} // namespace ncxv3
