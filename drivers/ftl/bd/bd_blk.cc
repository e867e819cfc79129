// The block layer the driver supplies itself: request queues, gendisks,
// block_device records, bios, and the table of block majors whose disks
// become the SCSI targets of one adapter each.
#include <cstring>

#include "bd.h"
#include "bd_standin.h"
#include "fmm_log.h"
#include "ndm_dev.h"
#include "plat/mem.h"
#include "port_card.h"
#include "scsi_adapter_bd.h"

namespace ncxv3
{

// Keeps the driver's own block-layer objects and ties each block major to one SCSI adapter with a
// table of target slots. ncxlnx_blk_init must run first, then ncxlnx_register_blkdev fills an
// entry here, and add_disk places gendisks in its slots by minor number; esx_del_gendisk and
// unregister_blkdev take them out again. The major table has no lock of its own in these
// functions, so callers must not change it concurrently. The block_device list is separate:
// bdev_sem orders its writers, while lookups walk it without the semaphore.
block_major_record *blockDevices[BLK_MAJORS];

namespace
{
// The company identifier of the SAS addresses.
constexpr u64 sas_company_id = 0x00C0DEull;

block_device *all_bdevs;
semaphore bdev_sem;

// Lock-free walkers of all_bdevs, counted per generation: a record unlinked
// under bdev_sem is freed only after every walker of the generation that
// could still see it has left.
u32 walk_gen;
// Indexed by the low bit of the generation: 6 counts in slot 0, 7 in slot 1. Two slots are enough
// because a drain empties the old one before bdev_sem lets the next drain flip again.
atomic_t walkers[2];

u32 walk_enter()
{
    for (;;) {
        const u32 g = __atomic_load_n(&walk_gen, __ATOMIC_SEQ_CST);
        atomic_inc(&walkers[g & 1]);
        // The generation may move between the read and the increment, and a drain may then have
        // missed this walker. Only an unchanged generation proves the count was seen; otherwise it
        // is taken back and the walk retried.
        if (__atomic_load_n(&walk_gen, __ATOMIC_SEQ_CST) == g) return g;
        atomic_dec(&walkers[g & 1]);
    }
}

// Takes the value walk_enter returned, not the current generation, which may have advanced during
// the walk.
void walk_leave(u32 g)
{
    atomic_dec(&walkers[g & 1]);
}

// Under bdev_sem, after the unlink.
void walk_drain()
{
    // The fetch returns the old generation, so new walkers count in the other slot and the wait
    // below cannot be prolonged by them. The wait spins, so walks must stay short and must not
    // sleep.
    const u32 g = __atomic_fetch_add(&walk_gen, 1, __ATOMIC_SEQ_CST);
    while (atomic_read(&walkers[g & 1]) != 0)
        cpu_relax();
}

// The caller must be inside walk_enter and walk_leave or hold bdev_sem, or a record could be freed
// under the walk. The acquire loads pair with the release stores in bdget and bdput.
block_device *find_bdev(u32 dev)
{
    for (block_device *b = __atomic_load_n(&all_bdevs, __ATOMIC_ACQUIRE); b;
         b = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE))
        if (__atomic_load_n(&b->bd_dev, __ATOMIC_ACQUIRE) == dev) return b;
    return nullptr;
}

// The target index is the disk's position in units of its minor count: first_minor 32 with 16
// minors gives 2. Valid indexes are 0 to 255.
bool disk_index(const gendisk *disk, int *index)
{
    // Guards the division; the index is still set because callers log it on failure.
    if (disk->minors <= 0) {
        *index = 0;
        return false;
    }
    *index = disk->first_minor / disk->minors;
    return disk->first_minor >= 0 && *index <= BLK_TARGETS - 1;
}

// Needs a non-null device, which ncxlnx_register_blkdev ensures for a record's owner; any missing
// link behind it yields an empty string rather than null.
const char *owner_serial(const fmm_bdev *dev)
{
    if (!dev->zone || !dev->zone->dev || !dev->zone->dev->card) return "";
    return dev->zone->dev->card->serial;
}
} // namespace

void ncxlnx_blk_init(void)
{
    memset(blockDevices, 0, sizeof(blockDevices));
    all_bdevs = nullptr;
    sema_init(&bdev_sem, 1);
}

// Majors and block_device records are not released here; unregister_blkdev and bdput do that one
// by one.
void ncxlnx_blk_exit(void)
{
    bd_scsi_io_spares_free();
}

// ---- request queues

request_queue *blk_alloc_queue(gfp_t flags)
{
    request_queue *q = static_cast<request_queue *>(kzalloc(sizeof(request_queue), flags));
    if (!q) return nullptr;
    spin_lock_init(&q->queue_lock);
    // The pointer refers into the queue itself, so a queue must not be copied or moved by value.
    q->queue_lock_ptr = &q->queue_lock;
    return q;
}

void blk_cleanup_queue(request_queue *q)
{
    kfree(q);
}

// There is no reference count: this and blk_cleanup_queue each free the queue at once, so a queue
// may go through only one of them.
void blk_put_queue(request_queue *q)
{
    kfree(q);
}

void blk_queue_max_sectors(request_queue *q, u32 sectors)
{
    // Limits under one 4096-byte page are raised to 8 sectors, and the soft limit is capped at
    // 1024 while the hardware limit keeps the request. So 4 sectors give 8 and 8, 256 give 256 and
    // 256, and 2048 give 1024 and 2048.
    const u32 bytes = sectors * 512u;
    if (bytes < 4096) {
        q->max_sectors = q->max_hw_sectors = 8;
    } else if (sectors < 1024) {
        q->max_sectors = q->max_hw_sectors = sectors;
    } else {
        q->max_sectors = 1024;
        q->max_hw_sectors = sectors;
    }
}

void blk_queue_bounce_limit(request_queue *q, u64 addr)
{
    // Stored as a page number, with 4096-byte pages.
    q->bounce_pfn = addr >> 12;
}

void blk_queue_hardsect_size(request_queue *q, u32 size)
{
    q->hardsect_size = (u16)size;
}

void blk_queue_max_phys_segments(request_queue *q, u16 n)
{
    q->max_phys_segments = n;
}

void blk_queue_max_hw_segments(request_queue *q, u16 n)
{
    q->max_hw_segments = n;
}

// ---- disks

gendisk *alloc_disk(int minors)
{
    gendisk *d = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (d) d->minors = minors;
    return d;
}

// Frees at once, so a disk that add_disk placed in a slot must leave it through esx_del_gendisk
// first.
void put_disk(gendisk *disk)
{
    kfree(disk);
}

void set_capacity(gendisk *disk, u64 sectors)
{
    WRITE_ONCE(disk->capacity, sectors);
}

// Returns nothing, so a refused disk shows only in the log. The caller must have set major,
// first_minor, fops and queue data beforehand, as alloc_disk fills in just the minor count.
void add_disk(gendisk *disk)
{
    FMM_INFO(nullptr, "add_disk major %d first_minor %d minors %d", disk->major, disk->first_minor,
             disk->minors);
    block_major_record *rec =
        disk->major > 0 && disk->major < BLK_MAJORS ? blockDevices[disk->major] : nullptr;
    if (!rec) {
        FMM_INFO(nullptr, "No device for major %d, minor %d", disk->major, 0);
        return;
    }
    int index;
    if (!disk_index(disk, &index)) {
        FMM_INFO(nullptr, "Drive #%d (max %d), incorrect values: first_minor (%d), minors (%d)",
                 index, BLK_TARGETS, disk->first_minor, disk->minors);
        return;
    }
    // For a power of two this is its logarithm: 16 minors give a shift of 4.
    const int shift = __builtin_ctz((unsigned)disk->minors);
    // The first disk of a major settles the operations and the shift; later disks must have the
    // same shift, since one record holds a single value for all its targets.
    if (rec->minor_shift == -1) {
        rec->ops = disk->fops;
        rec->minor_shift = shift;
    } else if (rec->minor_shift != shift) {
        FMM_INFO(nullptr, "Unequal minor shift, current %d prev %d", rec->minor_shift, shift);
        return;
    }
    scsi_target_slot *s = &rec->slots[index];
    if (s->present) {
        FMM_ERR(nullptr, "Major number %d is occupied", disk->major);
        return;
    }
    s->target_id = (u32)index;
    s->disk = disk;
    // The low bits run 4, 8, 12, 0 for indexes 0 to 3 and then repeat. They are multiples of 4 and
    // so differ from the adapter's own 0x001.
    s->sas_address = ncx_sas_address(owner_serial(rec->owner), (u32)((index + 1) % 4) * 4);
    WRITE_ONCE(s->present, 1);
    // One more than the highest index used, not the number of disks present; removing a disk does
    // not lower it.
    if (rec->target_count < (u32)index + 1) rec->target_count = (u32)index + 1;
    // On a registered adapter the path is added right away, and a failure empties the slot so it
    // can be used again. In other states the disk is only recorded in the slot.
    if (atomic64_read(&rec->reg_state) == 2) {
        if (tsr_add_scsi_path(rec, (u32)index)) memset(s, 0, sizeof(*s));
        FMM_INFO(nullptr, "add_disk major %d first_minor %d minors %d", disk->major,
                 disk->first_minor, disk->minors);
    }
}

int esx_del_gendisk(gendisk *disk)
{
    block_major_record *rec =
        disk->major > 0 && disk->major < BLK_MAJORS ? blockDevices[disk->major] : nullptr;
    if (!rec) {
        FMM_INFO(nullptr, "No device for major %d, minor %d", disk->major, 0);
        return -ENODEV;
    }
    int index;
    if (!disk_index(disk, &index)) {
        FMM_ERR(nullptr, "Drive #%d (max %d), incorrect values: first_minor (%d), minors (%d)",
                index, BLK_TARGETS, disk->first_minor, disk->minors);
        return -EINVAL;
    }
    scsi_target_slot *s = &rec->slots[index];
    if (rec->minor_shift == -1 || !s->present) {
        FMM_INFO(nullptr, "No device for major %d, minor %d", disk->major, index);
        return -EBADF;
    }
    int rc = 0;
    if (atomic64_read(&rec->reg_state) == 2) rc = tsr_remove_scsi_path(rec, (u32)index);
    // A refused path removal keeps the slot, so the disk is still in use by the record and must
    // not be freed by the caller on a nonzero return.
    if (rc == 0) memset(s, 0, sizeof(*s));
    return rc;
}

// ---- block_device records

block_device *bdget(u32 dev)
{
    u32 g = walk_enter();
    block_device *b = find_bdev(dev);
    walk_leave(g);
    if (b) return b;
    down(&bdev_sem);
    // Another caller may have added the record since the lock-free look, so a second search under
    // the semaphore prevents duplicates.
    b = find_bdev(dev);
    if (!b) {
        b = static_cast<block_device *>(kzalloc(sizeof(block_device), GFP_KERNEL));
        if (b) {
            b->bd_dev = dev;
            b->next = all_bdevs;
            // Published last, with release order, so a lock-free walker sees the number and link
            // already filled in.
            __atomic_store_n(&all_bdevs, b, __ATOMIC_RELEASE);
        }
    }
    up(&bdev_sem);
    return b;
}

void bdput(block_device *bd)
{
    if (!bd) return;
    // Clearing the number first stops lookups for the old device number from matching while the
    // record is still linked.
    __atomic_store_n(&bd->bd_dev, 0u, __ATOMIC_RELEASE);
    down(&bdev_sem);
    for (block_device **pp = &all_bdevs; *pp; pp = &(*pp)->next) {
        if (*pp != bd) continue;
        __atomic_store_n(pp, bd->next, __ATOMIC_RELEASE);
        break;
    }
    // A walker that started before the unlink may be on the record still.
    walk_drain();
    up(&bdev_sem);
    kfree(bd);
}

// ---- bios

bio *bio_alloc(gfp_t flags, int vecs)
{
    bio *b = static_cast<bio *>(kzalloc(sizeof(bio), flags));
    if (!b) return nullptr;
    b->bi_flags = BIO_ALLOC_FLAGS;
    atomic_set(&b->bi_cnt, 1);
    // Only the counts are set; no vector array is allocated and bi_io_vec stays null.
    if (vecs) b->bi_vcnt = b->bi_idx = (u16)vecs;
    return b;
}

bio *ncx_bio_alloc(gfp_t flags, int vecs)
{
    return bio_alloc(flags, vecs);
}

void bio_init(bio *b)
{
    // Wipes everything, including bi_end_io and bi_private, so those must be set afterwards.
    memset(b, 0, sizeof(*b));
    b->bi_flags = BIO_UPTODATE;
    atomic_set(&b->bi_cnt, 1);
}

void bio_put(bio *b)
{
    // The last reference frees the bio only if it has no completion callback. A bio embedded in a
    // larger object must therefore have bi_end_io set when its count reaches zero.
    if (atomic_dec_and_test(&b->bi_cnt) && b->bi_end_io == nullptr) kfree(b);
}

void bio_endio(bio *b, u32 bytes, int error)
{
    if (error) b->bi_flags &= ~BIO_UPTODATE;
    // The callback may release the bio, so nothing may touch it afterwards.
    if (b->bi_end_io) b->bi_end_io(b, bytes, error);
}

// ---- block majors

u64 ncx_sas_address(const char *serial, u32 low12)
{
    int skip = 0;
    while (skip < 16 && ((serial[skip] >= 'A' && serial[skip] <= 'Z') ||
                         (serial[skip] >= 'a' && serial[skip] <= 'z')))
        skip++;
    u64 num = 0;
    for (const char *p = serial + skip; *p >= '0' && *p <= '9'; p++)
        num = num * 10 + (u64)(*p - '0');
    return 5ull << 60 | sas_company_id << 36 | (num & 0xFFFFFFull) << 12 | (low12 & 0xFFFu);
}

int ncxlnx_register_blkdev(int major, const char *name, fmm_bdev *dev)
{
    if (!dev) {
        FMM_ERR(nullptr, "Error: Null BDEV pointer passed.");
        return -EINVAL;
    }
    if (major < 0 || major > BLK_MAJORS - 1) {
        FMM_INFO(nullptr, " Major number %d out of range (1..%d)", major, BLK_MAJORS);
        return -EINVAL;
    }
    if (major == 0) {
        // Major 0 asks for a free number, searched from 254 down to 1; the chosen one is the
        // return value.
        for (int m = BLK_MAJORS - 1; m >= 1 && !major; m--)
            if (!blockDevices[m]) major = m;
        if (!major) {
            FMM_ERR(nullptr, "no major number avaialble for %s", name);
            return -EBUSY;
        }
    } else if (blockDevices[major]) {
        FMM_ERR(nullptr, "Major number %d is occupied", major);
        return -EBUSY;
    }
    auto *rec = static_cast<block_major_record *>(kzalloc(sizeof(block_major_record), GFP_KERNEL));
    auto *slots =
        static_cast<scsi_target_slot *>(kcalloc(BLK_TARGETS, sizeof(scsi_target_slot), GFP_KERNEL));
    void *adapter = rec && slots ? vmk_scsi_adapter_alloc(rec, name) : nullptr;
    if (!adapter) {
        kfree(slots);
        kfree(rec);
        FMM_ERR(nullptr, "No Memory");
        return -ENOMEM;
    }
    rec->adapter = adapter;
    rec->slots = slots;
    rec->owner = dev;
    rec->major = major;
    // Marks that no disk has set the shift yet; add_disk and esx_del_gendisk test for it.
    rec->minor_shift = -1;
    rec->sas_address = ncx_sas_address(owner_serial(dev), 0x001);
    atomic64_set(&rec->reg_state, 0);
    blockDevices[major] = rec;
    FMM_INFO(nullptr, "Device %s allocated major[%d]", name, major);
    return major;
}

int unregister_blkdev(int major, const char *name)
{
    block_major_record *rec = major > 0 && major < BLK_MAJORS ? blockDevices[major] : nullptr;
    if (!rec) {
        FMM_INFO(nullptr, "No device for major %d, minor %d", major, 0);
        return -ENODEV;
    }
    long long two = 2;
    // Only the caller that moves the state from 2 to 1 removes the paths; a major that was never
    // registered has none and goes straight to the adapter.
    if (atomic64_cmpxchg(&rec->reg_state, two, 1) == 2) {
        for (u32 i = 0; i < BLK_TARGETS; i++) {
            if (!rec->slots[i].present) continue;
            if (tsr_remove_scsi_path(rec, i)) {
                FMM_ERR(nullptr, "Cannot remove target %d lun %d", rec->slots[i].target_id, 0);
                return -EBUSY;
            }
            memset(&rec->slots[i], 0, sizeof(rec->slots[i]));
        }
    }
    // The stack keeps an adapter it will not let go: so does the table.
    if (!vmk_scsi_adapter_free(static_cast<bd_scsi_adapter *>(rec->adapter))) return -EBUSY;
    atomic64_set(&rec->reg_state, 0);
    // The entry is cleared before the record is freed, so later lookups by major find null instead
    // of freed memory.
    blockDevices[major] = nullptr;
    kfree(rec->slots);
    kfree(rec);
    FMM_INFO(nullptr, "Device %s unregistered.", name);
    return 0;
}

} // namespace ncxv3
