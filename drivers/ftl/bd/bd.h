// Block devices of the zones: the device table, the per-device reference
// lock, the block-layer objects the driver supplies itself (gendisk, request
// queue, block_device, bio, block majors) and the request entry.
#pragma once

#include "bd_stats.h"
#include "cmd_ctx.h"
#include "fmm_debug.h"
#include "handoff.h"
#include "ioctx.h"
#include "ndm_api.h"
#include "plat/reboot.h"
#include "plat/chrdev.h"
#include "plat/sync.h"
#include "plat/wait.h"

namespace ncxv3
{

struct fmm_bdev;
struct ftl_instance;
struct zone_desc;
struct dw_aggr;
struct dw_wthru_pool;
struct usb_state;
struct raid_state;

// ---- block-layer objects

struct bio_vec {
    u8 *addr;
    u32 len;
};

struct bio;
struct block_device;
typedef int (*bio_end_io_t)(bio *b, u32 bytes, int error);

#define BIO_UPTODATE 0x1ull
#define BIO_FTL_INTERNAL (1ull << 16) // I/O the FTL issues through its own device
#define BIO_ALLOC_FLAGS 0x1000000000000001ull
#define BIO_RW_WRITE 0x1ull
#define BIO_RW_BARRIER 0x4ull

struct bio {
    u64 bi_sector;
    bio *bi_next;
    block_device *bi_bdev;
    u64 bi_flags;
    u64 bi_rw;
    u16 bi_vcnt;
    u16 bi_idx;
    u32 bi_size;
    bio_vec *bi_io_vec;
    bio_vec *bi_cur;
    bio_vec *bi_io_vec2;
    bio_vec *bi_cur2;
    u32 array_mode;
    void *sg_array;
    void *sg_array2;
    bio_end_io_t bi_end_io;
    atomic_t bi_cnt;
    void *bi_private;
};

struct request_queue;
typedef int (*make_request_fn)(request_queue *q, bio *b);

struct request_queue {
    make_request_fn make_request;
    void *queuedata;
    spinlock_t queue_lock;
    spinlock_t *queue_lock_ptr;
    u64 bounce_pfn;
    u32 max_sectors;
    u32 max_hw_sectors;
    u16 hardsect_size;
    u16 max_phys_segments;
    u16 max_hw_segments;
    u32 ra_pages;
};

struct gendisk;
struct hd_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    unsigned long start;
};

struct block_device_operations {
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
    int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*direct_access)(block_device *, u64, void **, unsigned long *);
    int (*media_changed)(gendisk *);
    int (*revalidate_disk)(gendisk *);
    int (*getgeo)(block_device *, hd_geometry *);
    plat_module *owner;
};

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[32];
    const block_device_operations *fops;
    request_queue *queue;
    void *private_data;
    u64 capacity; // 512-byte sectors
    int ro;
};

struct block_device {
    u32 bd_dev; // major << 20 | minor
    void *bd_inode;
    int invalidated;
    gendisk *bd_disk;
    block_device *next; // all_bdevs
};

struct scsi_target_slot {
    u8 present;
    u32 target_id;
    u32 depth;
    gendisk *disk;
    u64 sas_address;
};

#define BLK_MAJORS 255
#define BLK_TARGETS 256

struct block_major_record {
    void *adapter;
    const block_device_operations *ops;
    fmm_bdev *owner;
    u32 target_count;
    scsi_target_slot *slots;
    int major;
    int minor_shift;
    u32 total_depth;
    u32 completion_worlds;
    atomic64_t reg_state; // 0 not registered, 1 changing, 2 registered
    u64 sas_address;
};

extern block_major_record *blockDevices[BLK_MAJORS];

request_queue *blk_alloc_queue(gfp_t flags);
void blk_cleanup_queue(request_queue *q);
void blk_put_queue(request_queue *q);
void blk_queue_max_sectors(request_queue *q, u32 sectors);
void blk_queue_bounce_limit(request_queue *q, u64 addr);
void blk_queue_hardsect_size(request_queue *q, u32 size);
void blk_queue_max_phys_segments(request_queue *q, u16 n);
void blk_queue_max_hw_segments(request_queue *q, u16 n);
gendisk *alloc_disk(int minors);
void put_disk(gendisk *disk);
void add_disk(gendisk *disk);
int esx_del_gendisk(gendisk *disk);
void set_capacity(gendisk *disk, u64 sectors);
block_device *bdget(u32 dev);
void bdput(block_device *bd);
bio *bio_alloc(gfp_t flags, int vecs);
bio *ncx_bio_alloc(gfp_t flags, int vecs);
void bio_init(bio *b);
void bio_put(bio *b);
// Ends the request: the up-to-date flag goes on an error, then the bio's
// completion runs once.
void bio_endio(bio *b, u32 bytes, int error);
int ncxlnx_register_blkdev(int major, const char *name, fmm_bdev *dev);
int unregister_blkdev(int major, const char *name);
// The adapter's and a target's SAS address from the card's serial number.
u64 ncx_sas_address(const char *serial, u32 low12);
// Module load and unload of the block layer's tables.
void ncxlnx_blk_init(void);
void ncxlnx_blk_exit(void);

// ---- the device and its registry

// Per-device reference lock: count -1 exclusive, 0 free, n shared.
struct tsr_ref_lock {
    spinlock_t lock;
    s32 count;
};

enum : u32 {
    FMM_BDEV_READY = 1,
    FMM_BDEV_LIMITED = 2,
    FMM_BDEV_DETACHED = 3,
    FMM_BDEV_OFFLINE = 4,
    FMM_BDEV_STOPPING = 5,
};

#define FMM_SPLIT_SLOTS 64

struct split_bio_slot {
    bio *parent;
    bio part[3]; // head, middle, tail
    bio work;    // the parent's vectors, from which the parts are cut
    s32 result[3];
    atomic_t outstanding;
    s32 index;
    fmm_bdev *dev;
};

// Resource usage of the device's requests (one record: CPU numbers are
// hints here).
struct bdev_rusage {
    atomic64_t reads, writes;
};

typedef int (*dw_aggr_write_fn)(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 sector,
                                u32 nsect, u64 start_us, u32 attr, int resubmit);

struct fmm_bdev {
    gendisk *disk;
    request_queue *queue;
    block_device *bdev;
    u32 media_changed;
    s32 blk_major;
    s32 chr_major;
    make_request_fn direct_submit;
    wait_queue_head_t drain_wq;
    atomic_t io_count;
    zone_desc *zone;
    dw_aggr_write_fn dw_aggr_write;
    ftl_instance *fi;
    ndm_zone_params zp;
    // geometry (the FTL's basic bring-up)
    u32 planes;
    u32 max_io_size;
    u32 block_size;
    u32 sector_size;
    u64 user_capacity;
    u32 reserved_tail;
    u32 usbs_per_wb;
    // derived at the full bring-up
    u32 blk_shift;  // 512-byte sectors per FTL block, as a shift
    u32 sect_mask;  // sectors per FTL block - 1
    u32 blk_bshift; // log2 of the block size in bytes
    u32 unit_shift; // 512-byte sectors per sector-granular unit, as a shift
    u32 rb_per_blk; // read blocks per FTL block
    u32 raided;
    u32 dattr_mode;
    u32 ecc_rbs;   // ECC read blocks per write block
    u32 ecc_blks;  // FTL blocks the ECC of a write block takes
    u32 dw_unit;   // bytes
    u32 dw_usable; // bytes of a DW unit that carry data
    u32 dw_data_blks;
    u32 usb_ctxs; // sector-granular write contexts
    struct bdev_rusage *rusage;
    struct pg_api_ctx *pg; // the map dump's data-node requests (bd_dnode.h)
    cmd_ctx_dev cc; // the device as its command contexts see it
    tsr_ref_lock ref;
    s32 quiesce;
    // split machinery
    bio_vec *vec_pool;
    size_t vec_pool_bytes;
    u64 split_busy;
    s32 split_free;
    wait_queue_head_t split_wq;
    spinlock_t split_lock;
    split_bio_slot split[FMM_SPLIT_SLOTS];
    u32 state;
    // The last full bring-up's result (0 or a negative errno), as the
    // information request reports it.
    s32 bringup_rc;
    ncxcommon::debugctrl *dbg;
    bdev_stats *stats;
    // Application-data requests, one at a time.
    mutex app_mutex;
    // Brought to stopping with holders left: the last holder frees it.
    u32 orphan;
    // The SCSI path's hand-off workers; zeroed while the disk has no path.
    handoff_context handoff;
    // Delayed-write groups and the write-through pool; null while the
    // device has no full FTL.
    dw_aggr *dw;
    dw_wthru_pool *wthru;
    // The sector-granular write contexts; null likewise.
    usb_state *usb;
    // A raided device's write state; null otherwise.
    raid_state *raid;
};

#define FTL_MAX_DEVS 48

struct ftl_global_state {
    spinlock_t lock;
    notifier_block reboot_nb;
    u32 stop;
    u32 open_files; // device files open on the zones (under the lock)
    u32 closing;    // a reload is taking the devices down: no new opens
    fmm_bdev *devs[FTL_MAX_DEVS];
};
extern ftl_global_state ftl_gst;
extern semaphore major_sem;
extern u64 module_load_time;

// Module parameters read here.
extern char *drive_name;
extern int enable_polling;

int try_dev_read_lock(tsr_ref_lock *l);
void dev_read_unlock(tsr_ref_lock *l);
// Shared, then exclusive when the caller is the sole holder; 0 or -EBUSY.
int take_exclusive(fmm_bdev *dev);
void release_exclusive(fmm_bdev *dev);
// A shared hold of a device given back; frees an orphaned device when it
// was the last (sleeps then: the device's I/O drains first).
void fmm_bdev_unhold(fmm_bdev *dev);
int try_upgrade_to_dev_write_lock(tsr_ref_lock *l);
void downgrade_to_dev_read_lock(tsr_ref_lock *l);

// A device file opened on the zone with this management major: the device
// held shared and the file counted; null when there is none (or a reload is
// taking the devices down). fmm_bdev_file_closed undoes it.
fmm_bdev *os_major_to_locked_dev(int major);
void fmm_bdev_file_closed(fmm_bdev *dev);
void fgst_get(void);
void fgst_put(void);
fmm_bdev *get_fmm_bdev_obj(int index);
int fmm_bdev_get(int dev_id, int zone_id, fmm_bdev **out);

int bd_inc_io_count(fmm_bdev *dev, bio *b);
void bd_dec_io_count(fmm_bdev *dev);

int add_one_device(zone_desc *zone, u32 dev_id, u32 zone_index, void *ctx, int config_changed);
int remove_one_device(zone_desc *zone, u32 dev_id, u32 zone_index);
void dev_init_complete(u32 dev_id, u32 zone_slot);
int get_zone_status(u32 dev_id, u32 zone_index);
int fmm_bdev_offline_callback(u32 dev_id, u32 zone_index);
int ftl_notify_reboot(notifier_block *nb, unsigned long event, void *data);
u32 ftl_should_stop(void);
void remove_all_devices(ftl_global_state *st);
int cleanup_one_device_thread_fn(void *dev);
int init_bd(void);
void deinit_bd(void);

// ---- block-layer shim and request entry

// Their owner is the module (set at load), which an open file holds.
extern block_device_operations fmm_bdev_ops;
extern file_operations fmm_cdev_fops;

int os_block_device_init(fmm_bdev *dev);
int os_block_device_deinit(fmm_bdev *dev);
void put_major(const ndm_zone_params *zp, int major);
void os_queue_ops(fmm_bdev *dev);
void os_set_ro(fmm_bdev *dev, int ro);
void set_disk_ro(gendisk *disk, int ro);
void os_set_media_changed(fmm_bdev *dev);
int os_trigger_disk_change(fmm_bdev *dev);
int check_disk_change(block_device *bd);
int check_disk_ready(fmm_bdev *dev);
// The completion paths report each request here; nothing is kept.
void os_accumulate_disk_stat(fmm_bdev *dev, int write, u32 sectors);
// The gendisk's capacity as the device offers it: 0 unless it serves I/O.
u64 fmm_bdev_capacity(const fmm_bdev *dev);

int fmm_bdev_open(struct inode *ino, struct file *f);
int fmm_bdev_release(struct inode *ino, struct file *f);
int fmm_bdev_ioctl(struct inode *ino, struct file *f, unsigned int cmd, unsigned long arg);
int fmm_bdev_media_changed(gendisk *disk);
int fmm_bdev_revalidate_disk(gendisk *disk);
int fmm_bdev_getgeo(block_device *bd, hd_geometry *geo);
int fmm_cdev_open(struct inode *ino, struct file *f);
int fmm_cdev_release(struct inode *ino, struct file *f);

int fmm_bdev_make_request_wrapper(request_queue *q, bio *b);
int fmm_bdev_make_request(request_queue *q, bio *b);
int fmm_bdev_make_request_no_inc(request_queue *q, bio *b);
int os_issue_bio(fmm_bdev *dev, bio *b);
int fmm_bdev_make_request_internal(fmm_bdev *dev, ioctx *io, u32 nsid, u32 attr);

void tsr_bio_endio(fmm_bdev *dev, bio *b, u32 bytes, int error);
void tsr_bio_endio_wrapper(fmm_bdev *dev, bio *b, u32 ignored, int error);
int bdev_split_bio_endio(bio *part, u32 bytes, int error);
void init_split_bio(fmm_bdev *dev, split_bio_slot *slot, int index);
void do_copy_bio(bio *src, bio *dst, u64 sector, u32 bytes);
// The pool of I/O vectors and the split slots for a maximum I/O size (the
// full bring-up sets them up); 0 or -ENOMEM.
int bd_split_init(fmm_bdev *dev, u32 max_io_size);
void bd_split_deinit(fmm_bdev *dev);

// ---- what the request entry dispatches to

struct bd_io_paths {
    int (*do_read)(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 sector, u32 nsect,
                   u64 start_us, u32 attr);
    int (*do_usb_write)(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 sector, u32 nsect,
                        u64 start_us, u32 attr, int resubmit);
};
extern bd_io_paths bd_paths;
int dw_aggr_write(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 sector, u32 nsect,
                  u64 start_us, u32 attr, int resubmit);

// Ends a request a path has taken: through its bio.
void ioctx_end(fmm_bdev *dev, ioctx *io, int error);
// Microseconds of the time of day.
u64 now_us(void);

} // namespace ncxv3
