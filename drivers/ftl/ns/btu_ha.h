// HA markers: per pool and allocation type (data, GC, sector-granular) the
// sequence number of the segment being written and the offset of its next
// write, under the instance's seed and a CRC; and the scratch buffers the
// queries between two markers read a segment's reverse map into.
#pragma once

#include "plat/list.h"
#include "plat/sync.h"
#include "plat/types.h"
#include "plat/wait.h"

namespace ncxv3
{
struct ftl_instance;
struct fmm_bdev;

#define HA_ALLOC_TYPES 3
#define HA_BUFS 8
// The slot of the instance's full-stage services the scratch buffers take.
#define FTL_FULL_MOD_HA 0

struct __attribute__((packed)) ha_marker_entry {
    u32 seq;
    u32 locus; // blocks, 0 to the blocks per segment
};
struct __attribute__((packed)) ha_marker_head {
    u32 crc; // over bytes 4 to the end, seeded with `seed`
    u32 seed;
    u32 size; // 12 + 24 x pools
};
static_assert(sizeof(ha_marker_head) == 12);

struct ha_buf {
    list_head link;
    u32 *ns;  // a segment's reverse-map entries: namespace
    u64 *lbn; // and LBN of each block
};

struct ha_bufs {
    list_head list;
    atomic_t count;
    semaphore sem; // guards the list
    wait_queue_head_t wq;
};

u32 ha_marker_bytes(const ftl_instance *fi);
// 1 when the marker carries the instance's seed, size and a valid CRC.
int btu_marker_valid(ftl_instance *fi, const void *marker);

int btu_ha_init(ftl_instance *fi);
int btu_ha_deinit(ftl_instance *fi);
ha_buf *btu_alloc_ha_buf(ftl_instance *fi);
void btu_deallocate_ha_buf(ftl_instance *fi, ha_buf *b);

int btu_get_marker_size(ftl_instance *fi, u32 *size);
int btu_get_init_marker(ftl_instance *fi, void *marker);
int btu_get_base_marker(ftl_instance *fi, void *marker);
int btu_normalize_user_data_marker(ftl_instance *fi, void *marker, u32 pbn);
int btu_finalize_marker(ftl_instance *fi, void *marker);
int btu_get_lbn_count_between_markers(ftl_instance *fi, u32 ns, const void *from, const void *to,
                                      u64 *count, int *complete);
int btu_get_lbns_between_markers(ftl_instance *fi, u32 ns, void *from, const void *to, u64 *lbns,
                                 u32 capacity, s64 *count, int stop);

// The block device's entry points.
int ha_get_marker_size(fmm_bdev *dev, u32 *size);
int ha_get_init_marker(fmm_bdev *dev, void *marker);
int ha_get_current_marker(fmm_bdev *dev, void *marker);
int ha_get_lbn_count_between_markers(fmm_bdev *dev, u32 ns, const void *from, const void *to,
                                     u64 *count, int *complete);
int ha_get_lbns_between_markers(fmm_bdev *dev, u32 ns, void *from, const void *to, u64 *lbns,
                                u32 capacity, s64 *count, int stop);

// What the high-availability layer gets for a device: its value, the
// device, the zone's name and the marker operations.
struct tazo_dev_ops {
    int (*get_marker_size)(fmm_bdev *dev, u32 *size);
    int (*get_init_marker)(fmm_bdev *dev, void *marker);
    int (*get_current_marker)(fmm_bdev *dev, void *marker);
    int (*get_lbn_count_between_markers)(fmm_bdev *dev, u32 ns, const void *from, const void *to,
                                         u64 *count, int *complete);
    int (*get_lbns_between_markers)(fmm_bdev *dev, u32 ns, void *from, const void *to, u64 *lbns,
                                    u32 capacity, s64 *count, int stop);
};
struct tazo_dev {
    u64 value;
    fmm_bdev *dev;
    char name[16];
    tazo_dev_ops ops;
};
// -EINVAL unless the device is ready and its FTL runs the high-availability
// feature.
int tazo_register_device(fmm_bdev *dev, u64 value, tazo_dev *out);
void tazo_unregister_device(tazo_dev *td);

} // namespace ncxv3
