// The namespace control object: the namespaces of every sparse-map block
// device, loaded from namespace 0 at the full bring-up into the FTL's
// namespace table and saved (dirty flags, state bytes) on the way back to
// limited; the register "qns_info"; the control device "ncx-qns-ctrl".
// The in-driver interface exists but nothing in the driver calls it.
#pragma once

#include "bd.h"
#include "key_range.h"
#include "plat/list.h"
#include "proc_reg.h"
#include "qns_flash.h"

namespace ncxv3
{
struct ftl_instance;

struct qns_device {
    tsr_ref_lock lock;
    list_head link;
    fmm_bdev *bdev;
    ftl_instance *ftl;
    ncxcommon::debugctrl *feature;
    char name[256];
    u8 ns0_id;
    u64 capacity;
    u32 max_io, block_size;
    spinlock_t list_lock;
    u64 total_assigned, dirty_assigned;
    u32 ns_count;
    list_head namespaces; // ascending id
    ncxcommon::proc_reg reg;
    u32 reg_up;
    u32 max_namespaces, max_key_ranges, highest_nsid;
    u32 deleting; // the id a control request deletes with the device held
};

struct qns_namespace {
    tsr_ref_lock lock;
    list_head link;
    qns_device *device;
    u32 nsid;
    ns_record record;
    u8 state;
};

typedef void (*qns_notify_fn)(const char *dev_name, u32 nsid, void *data, u32 len);

// Made ready, empty, when the block-device submodule starts.
void qns_registry_init(void);
void qns_registry_exit(void);

int qns_add_one_ns0(fmm_bdev *bdev, ftl_instance *ftl, ncxcommon::debugctrl *feature,
                    const char *name, u64 capacity, u32 max_io, u32 block_size);
int qns_remove_one_ns0(fmm_bdev *bdev);
void qns_namespaces_setup_init(qns_device *d);
int qns_add_ns_ftl(qns_namespace *ns, ftlkr *ranges, int create);
int qns_release_ns_ftl(qns_namespace *ns, ftlkr *ranges);
int qns_delete_ns_ftl(qns_namespace *ns, int now);
qns_device *qns_find_device(fmm_bdev *bdev);
// The block device of the namespace 0 named (ncx and the zone), or null.
fmm_bdev *qns_find_bdev(const char *dev_name);

// ---- the control device; the in-driver interface (not called by the driver)

// What a create request carries (its fields at their offsets in the
// 4432-byte request); ranges in bytes, first and last byte of each.
struct qns_create_args {
    const char *dev_name;
    const char *ns_name;
    u64 size, total_capacity, dirty_capacity;
    u8 cbyte;
    const char *text;
    u32 kr_count;
    const kr_record *ranges;
    u8 kr_mode;
    u8 ebyte;
};

int qns_module_init(void);
void qns_module_exit(void);
long qns_ctrl_ioctl(struct file *f, unsigned cmd, unsigned long arg);
// The bodies of create and delete, with the request already in memory.
int qns_ctrl_create(const qns_create_args *a, u32 *nsid_out);
int qns_ctrl_delete(const char *dev_name, const char *ns_name);
// A new size and capacities for a namespace; its key ranges, their counts
// and its other fields stay (the request's ranges are not read).
int qns_ctrl_modify(const qns_create_args *a);
void qns_delete_ns_callback(ftl_instance *fi, u32 nsid);

int qns_save_ns_owner(fmm_bdev *bdev, u32 nsid, u32 kind);
int qns_save_ns_lbn_attr(fmm_bdev *bdev, u32 nsid, u32 dirty_attr, u32 clean_attr);
int qns_write_ns_user_pvt(fmm_bdev *bdev, u32 nsid, u32 offset, void *buf, u32 len,
                          ns0_done_fn cb, void *arg);
int qns_read_ns_user_pvt(fmm_bdev *bdev, u32 nsid, u32 offset, void *buf, u32 len,
                         ns0_done_fn cb, void *arg);
int qns_register_notify_callback(u32 kind, qns_notify_fn cb);
void qns_unregister_notify_callback(u32 kind);
int qns_add_ns_device(void);
void qns_remove_ns_device(void);

// The block device's wrappers of the in-driver interface, for a module
// holding the device open: each takes the device shared for its run and
// answers -EINVAL while it is held exclusive (a prepare, the way down).
struct ncx_qns_info {
    u32 sector_size, block_size;
    u64 size, dirty_capacity; // bytes
    u32 kr_count, max_io;
    u64 dirty_count; // blocks
};
int ncx_qns_save_ns_lbn_attr(fmm_bdev *bdev, u32 nsid, u32 dirty_attr, u32 clean_attr);
int ncx_qns_save_ns_owner(fmm_bdev *bdev, u32 nsid, u32 kind);
int ncx_qns_ns_info(fmm_bdev *bdev, u32 nsid, ncx_qns_info *out);
int ncx_register_qns_notify_callback(fmm_bdev *bdev, u32 kind, qns_notify_fn cb);
int ncx_unregister_qns_notify_callback(fmm_bdev *bdev, u32 kind);

} // namespace ncxv3
