// The namespace control object; see qns.h.
#include "qns.h"

#include <cstdio>
#include <cstring>

#include "btu_ns.h"
#include "fmm_log.h"
#include "ioctx.h"
#include "plat/mem.h"
#include "plat/seq_file.h"
#include "qftl_access.h"
#include "qns_host.h"
#include "ncx_module_self.h"
#include "plat/chrdev.h"

namespace ncxv3
{

namespace
{
// The devices whose FTL runs the sparse map. Statically ready: a device
// can be added before anything else of the component runs.
struct {
    // Guards the device list and the step from finding a device to taking its lock. It is a
    // spinlock, so only the try forms of the device locks are taken under it, and nothing that
    // sleeps may run there.
    spinlock_t lock;
    list_head devs;
} qgd = {{0, 0}, LIST_HEAD_INIT(qgd.devs)};
// Guards qns_notify_callback and stays held while a callback runs. A callback must therefore not
// register or unregister callbacks itself, as it would wait for its own caller.
DEFINE_MUTEX(cb_mutex);
// Indexed by owner kind, with one callback per kind for all devices together; a null entry means
// that nobody listens for that kind.
qns_notify_fn qns_notify_callback[4];
// Next number to hand to a device, taken and raised under qgd.lock. Numbers are not given back
// when a device goes, and the counter wraps to 0 after 255.
u8 ns0_id;

// Strings in a record read from flash may fill their field with no terminator. This is checked
// before the record's name is printed or compared as a C string.
bool has_nul(const char *s, size_t n)
{
    return memchr(s, 0, n) != nullptr;
}

// Values read from flash drive allocations and loops: checked first.
int check_header(qns_device *d)
{
    // highest_nsid sizes the state table and bounds the bring-up loop, and max_key_ranges is the
    // limit each record's range count is tested against. The caller puts defaults in place of zero
    // limits first, so a header with zero limits is not refused on that account.
    if (d->max_namespaces > NS0_DEF_MAX_NS || d->max_key_ranges > NS0_DEF_MAX_KR ||
        d->highest_nsid > d->max_namespaces) {
        FMM_ERR(d->feature, "ns0 header of %s invalid: max ns %u max kr %u highest nsid %u",
                d->name, d->max_namespaces, d->max_key_ranges, d->highest_nsid);
        return -EINVAL;
    }
    return 0;
}

// Returns null for a usable record, else a constant string naming the first bad field, for the log
// line. It runs before a record is handed to the FTL, so the set-up code sees only ranges, sizes
// and attributes within these bounds.
const char *record_fault(const qns_device *d, const ns_record &r)
{
    if (!has_nul(r.name, sizeof(r.name)) || !has_nul(r.text, sizeof(r.text))) return "text";
    if (r.kr_count > d->max_key_ranges) return "key-range count";
    // The block size is tested first because a zero would make the remainder a division by zero.
    if (!d->block_size || r.size % d->block_size) return "size";
    if (r.dirty_capacity > r.total_capacity) return "capacity";
    if (r.owner > QNS_OWNER_PLENX) return "owner";
    // Attributes index per-attribute counters of KR_ATTRS (5) entries, so 0 to 4 are the valid
    // values.
    if (r.dirty_attr > 4 || r.clean_attr > 4) return "attribute";
    if (r.pvt_len > NS0_PVT_MAX) return "private data length";
    return nullptr;
}

// Called with a rising *iter: 0 prints the heading, 1 to 1023 are tried as namespace ids, and 1024
// ends the walk. An id with no namespace prints nothing and is no error. Each call searches the
// list afresh under the lock, so namespaces may come and go between two lines.
int show_qns_info(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *d = static_cast<qns_device *>(reg->data);
    if (*iter >= 1024) {
        *iter = REG_ITER_END;
        return 0;
    }
    if (*iter == 0) {
        seq_printf(m, "NSID\tNAME\tSTATES\tOWNER\tDRTCAP\tTOTCAP\tKRNUM\tSIZE\n");
        return 0;
    }
    spin_lock(&d->list_lock);
    qns_namespace *ns;
    list_for_each_entry(ns, &d->namespaces, link)
    {
        if (ns->nsid != *iter) continue;
        const ns_record &r = ns->record;
        seq_printf(m, "%d\t%.6s\t%x/%x/%x/%x\t%d\t", (int)ns->nsid, r.name, ns->state, r.flags,
                   r.cbyte, r.kr_mode, (int)r.owner);
        print_large_num(m, r.dirty_capacity, "\t");
        print_large_num(m, r.total_capacity, "\t");
        print_large_num(m, r.kr_count, "\t");
        print_large_num(m, r.size, "\n");
        break;
    }
    spin_unlock(&d->list_lock);
    return 0;
}

// Gives null for a count of 0 as well as for a failed allocation, so callers test the count before
// they take null for -ENOMEM. The memory is zeroed, which leaves every stats pointer null until a
// caller sets it.
ftlkr *alloc_ranges(u32 n)
{
    return n ? static_cast<ftlkr *>(vzalloc((size_t)n * sizeof(ftlkr))) : nullptr;
}

// With `count` false the namespace is listed but takes no share of the capacity totals or of
// ns_count. That is for one whose deletion is still under way: it must stay findable by id, and
// its id must not be given out again. Callers add in ascending id order, which the list relies on.
void append(qns_device *d, qns_namespace *ns, bool count)
{
    spin_lock(&d->list_lock);
    list_add_tail(&ns->link, &d->namespaces);
    if (count) {
        d->total_assigned += ns->record.total_capacity;
        d->dirty_assigned += ns->record.dirty_capacity;
        d->ns_count++;
    }
    spin_unlock(&d->list_lock);
}

// Inserted in id order.
void insert_sorted(qns_device *d, qns_namespace *ns)
{
    // The caller holds list_lock. The ascending order is what lets qns_ctrl_create find the lowest
    // free id in one pass and lets the delete callback take the last remaining entry as the
    // highest id. Adding at the tail of `at` places the new entry just before it.
    qns_namespace *at;
    list_for_each_entry(at, &d->namespaces, link)
    {
        if (at->nsid > ns->nsid) {
            list_add_tail(&ns->link, &at->link);
            return;
        }
    }
    list_add_tail(&ns->link, &d->namespaces);
}

void free_device(qns_device *d)
{
    // reg_up is set only once the proc entry exists, so this also serves bring-up failures that
    // come before it. The device must already be off the list, or never have been on it.
    if (d->reg_up) ncxcommon::cleanup_some_registers2(&d->reg, 1);
    kfree(d);
}

// Under the registry lock: the device of a block device or of a name.
qns_device *find_locked(fmm_bdev *bdev, const char *name, ftl_instance *fi)
{
    // Each null argument switches its test off, so callers pass the one key they have; with all
    // three null nothing matches. Names are compared over 255 characters, the most that ctrl_names
    // keeps of a request's device name.
    qns_device *d;
    list_for_each_entry(d, &qgd.devs, link)
    {
        if (bdev && d->bdev == bdev) return d;
        if (name && !strncmp(d->name, name, 255)) return d;
        if (fi && d->ftl == fi) return d;
    }
    return nullptr;
}

qns_namespace *find_ns(qns_device *d, u32 nsid, const char *name)
{
    // An id of 0 or a null name switches that test off. A search by id also finds a namespace
    // being deleted, which the delete callback needs. A search by name passes over it, so the name
    // can be used again before the deletion has finished.
    qns_namespace *ns;
    list_for_each_entry(ns, &d->namespaces, link)
    {
        if (nsid && ns->nsid == nsid) return ns;
        // The record keeps at most its field less the NUL: a longer name
        // is the one stored under it.
        if (name && !(ns->state & QNS_ST_DELETE) &&
            !strncmp(ns->record.name, name, sizeof(ns->record.name) - 1))
            return ns;
    }
    return nullptr;
}

// A shared hold of the device named, or null.
qns_device *hold_device(fmm_bdev *bdev, const char *name, int exclusive)
{
    // The device lock is taken before qgd.lock is dropped, so the device found cannot be removed
    // in between. A busy device gives null just like a missing one, and the control requests
    // report both as -ENODEV.
    spin_lock(&qgd.lock);
    qns_device *d = find_locked(bdev, name, nullptr);
    if (d && try_dev_read_lock(&d->lock)) d = nullptr;
    // Exclusive use goes through the shared lock and then an upgrade. When the upgrade fails, the
    // shared hold has to be given back, or the device could never be taken exclusively again.
    if (d && exclusive && try_upgrade_to_dev_write_lock(&d->lock)) {
        dev_read_unlock(&d->lock);
        d = nullptr;
    }
    spin_unlock(&qgd.lock);
    return d;
}

void release_device(qns_device *d, int exclusive)
{
    // `exclusive` must match what was passed to hold_device: a write hold is first turned back
    // into a shared one, which is then dropped.
    if (exclusive) downgrade_to_dev_read_lock(&d->lock);
    dev_read_unlock(&d->lock);
}

// The namespaces of an owner kind (every kind with `only` 4) told to
// the kind's callback.
void notify(qns_device *d, u32 only = 4)
{
    // Walks without list_lock because the private data reads and the mutex may sleep; the caller's
    // hold on the device keeps the entries in place meanwhile. The callback is looked up again for
    // each namespace, so one unregistered midway is no longer called.
    qns_namespace *ns;
    list_for_each_entry(ns, &d->namespaces, link)
    {
        if ((ns->state & QNS_ST_DELETE) || (only < 4 && ns->record.owner != only)) continue;
        mutex_lock(&cb_mutex);
        const u32 kind = ns->record.owner;
        qns_notify_fn cb = kind < 4 ? qns_notify_callback[kind] : nullptr;
        // Only this kind gets its stored private data. With a length of 0 no buffer is made and
        // the callback receives null and 0. A failed read is logged and that namespace is not
        // told, while the walk goes on.
        if (cb && kind == QNS_OWNER_QUORL) {
            const u32 len = ns->record.pvt_len;
            void *buf = len ? vzalloc(len) : nullptr;
            int rc = len && !buf ? -ENOMEM : read_ns_pvt_from_flash(ns, buf, 0, len, nullptr, nullptr);
            if (rc)
                FMM_ERR(d->feature, "read ns private of nsid %u from flash failed with %d",
                        ns->nsid, rc);
            else
                cb(d->name, ns->nsid, buf, len);
            // Freed as soon as the callback has returned, so a callback must copy what it wants to
            // keep.
            vfree(buf);
        } else if (cb) {
            cb(d->name, ns->nsid, nullptr, 0);
        }
        mutex_unlock(&cb_mutex);
    }
}
} // namespace

void qns_registry_init(void)
{
    spin_lock_init(&qgd.lock);
    INIT_LIST_HEAD(&qgd.devs);
    mutex_init(&cb_mutex);
}

void qns_registry_exit(void) {}

qns_device *qns_find_device(fmm_bdev *bdev)
{
    // No hold is taken on the device returned: the pointer is good only while the caller keeps the
    // device from being removed by other means.
    spin_lock(&qgd.lock);
    qns_device *d = find_locked(bdev, nullptr, nullptr);
    spin_unlock(&qgd.lock);
    return d;
}

fmm_bdev *qns_find_bdev(const char *dev_name)
{
    qns_device *d = hold_device(nullptr, dev_name, 0);
    if (!d) return nullptr;
    fmm_bdev *b = d->bdev;
    release_device(d, 0);
    return b;
}

namespace
{
// The owner's flags and the default attributes of a namespace set up.
void apply_owner(qns_namespace *ns)
{
    // Used after a set-up from flash and after a modify, to put back in the FTL what the record
    // says. A record with no known owner skips the owner calls but still gets its default
    // attributes.
    const ns_record &r = ns->record;
    ftl_instance *fi = ns->device->ftl;
    switch (r.owner) {
    case QNS_OWNER_QUORL:
        qftl_btu_ns_owner_quorl(fi, ns->nsid);
        qftl_btu_ns_sdl(fi, ns->nsid, 0);
        break;
    case QNS_OWNER_TAZO:
        qftl_btu_ns_owner_tazo(fi, ns->nsid);
        qftl_btu_ns_sdl(fi, ns->nsid, 1);
        break;
    case QNS_OWNER_PLENX:
        qftl_btu_ns_owner_plenx(fi, ns->nsid);
        qftl_btu_ns_sdl(fi, ns->nsid, 1);
        break;
    default:
        break;
    }
    qftl_btu_ns_def_attr(fi, ns->nsid, r.dirty_attr, r.clean_attr);
}
} // namespace

int qns_add_ns_ftl(qns_namespace *ns, ftlkr *ranges, int create)
{
    // The first member carries the OPEN bit. At bring-up, a bit still set means the previous run
    // did not store this namespace's range counts on its way down, since qns_remove_one_ns0 clears
    // the bit only after that write succeeds. A create sets the bit itself and so passes 1 too.
    const ns_record &r = ns->record;
    const ns_setup_params p{(u8)((ns->state & QNS_ST_OPEN) ? 1 : 0),
                            r.kr_mode,
                            (s32)ns->nsid,
                            r.kr_count,
                            ranges,
                            r.size,
                            r.total_capacity,
                            r.dirty_capacity};
    const int rc = qftl_btu_ns_setup(ns->device->ftl, &p, create);
    // A namespace being created has no owner yet; qns_save_ns_owner supplies it later. Only a
    // namespace loaded from flash goes on to have its owner applied.
    if (rc || create) return rc;
    apply_owner(ns);
    return 0;
}

int qns_release_ns_ftl(qns_namespace *ns, ftlkr *ranges)
{
    // `ranges` may be null when the caller does not want the ranges back; otherwise it needs room
    // for the record's kr_count entries.
    return qftl_btu_ns_drop(ns->device->ftl, ns->nsid, ranges);
}

int qns_delete_ns_ftl(qns_namespace *ns, int now)
{
    (void)qns_release_ns_ftl(ns, nullptr);
    // The deletion may end in qns_delete_ns_callback, which frees the namespace, so callers must
    // not touch `ns` after this. `now` is 1 from a control request and 0 from bring-up.
    return qftl_btu_ns_delete(ns->device->ftl, ns->nsid, now);
}

void qns_namespaces_setup_init(qns_device *d)
{
    // Runs with the device held exclusively. Every id from 1 to highest_nsid has one byte in the
    // table, at index id - 1. A namespace that fails to load is skipped with its byte untouched,
    // so the table written back at the end keeps it for a later bring-up.
    const u32 high = d->highest_nsid;
    if (!high) return;
    auto *table = static_cast<u8 *>(vzalloc(ns_state_table_bytes(d)));
    if (!table) return;
    int rc = read_ns_state_from_flash(d, table);
    if (rc) {
        FMM_ERR(d->feature, "read ns state from flash failed with %d", rc);
        vfree(table);
        return;
    }
    for (u32 n = 1; n <= high; n++) {
        if (!(table[n - 1] & QNS_ST_EXISTS)) continue;
        auto *ns = static_cast<qns_namespace *>(kzalloc(sizeof(qns_namespace), GFP_KERNEL));
        if (!ns) continue;
        spin_lock_init(&ns->lock.lock);
        ns->device = d;
        ns->nsid = n;
        ns->state = table[n - 1];
        // The record goes through record_fault before any use, because its counts drive the
        // allocation and the loops that follow.
        if ((rc = read_ns_from_flash(ns))) {
            FMM_ERR(d->feature, "read ns info of nsid %u frm flash failed with %d", n, rc);
            kfree(ns);
            continue;
        }
        if (const char *what = record_fault(d, ns->record)) {
            FMM_ERR(d->feature, "ns %u of %s skipped: invalid %s in its record", n, d->name, what);
            kfree(ns);
            continue;
        }
        // A deletion cut short is taken up again here, and a record without an owner is dropped
        // the same way. Range count and capacities are zeroed so that the set-up asks for no
        // ranges and no space. The namespace is listed before the deletion starts because the
        // callback finds it by id in that list.
        if ((ns->state & QNS_ST_DELETE) || ns->record.owner == QNS_OWNER_NONE) {
            ns->record.kr_count = 0;
            ns->record.total_capacity = ns->record.dirty_capacity = 0;
            if (qns_add_ns_ftl(ns, nullptr, 0)) {
                kfree(ns);
                continue;
            }
            append(d, ns, false);
            (void)qns_delete_ns_ftl(ns, 0);
            continue;
        }
        ftlkr *ranges = nullptr;
        const u32 krn = ns->record.kr_count;
        // Each step runs only if the one before left rc at 0, and with no ranges nothing is read.
        // The stored counts are read only when OPEN is clear: a set bit means they were not saved
        // at the last shutdown and may be out of date, so only the range bounds are used.
        if (krn && !(ranges = alloc_ranges(krn))) rc = -ENOMEM;
        else if (krn && (rc = read_kr_from_flash(ns, ranges)))
            FMM_ERR(d->feature, "read kr info of nsid %u from flash failed with %d", n, rc);
        else if (krn && !(ns->state & QNS_ST_OPEN) && (rc = read_kr_state_from_flash(ns, ranges)))
            FMM_ERR(d->feature, "read kr state of nsid %u from flash failed with %d", n, rc);
        if (!rc && (rc = qns_add_ns_ftl(ns, ranges, 0)))
            FMM_ERR(d->feature, "ns %u of %s skipped: set-up failed with %d", n, d->name, rc);
        vfree(ranges);
        if (rc) {
            kfree(ns);
            continue;
        }
        // Marked open in memory and in the table, which is written once below. If the host then
        // stops without qns_remove_one_ns0, the bit is still set on flash and the next bring-up
        // leaves the stored counts alone.
        ns->state |= QNS_ST_OPEN;
        table[n - 1] = ns->state;
        append(d, ns, true);
    }
    (void)qftl_btu_ns_finalize_namespaces(d->ftl);
    // Comes after all set-ups, so callbacks see only namespaces ready for use. Kinds with no
    // callback yet are told later, by qns_register_notify_callback.
    notify(d);
    if ((rc = write_ns_state_to_flash(d, table)))
        FMM_ERR(d->feature, "write ns state to flash failed with %d", rc);
    vfree(table);
}

int qns_add_one_ns0(fmm_bdev *bdev, ftl_instance *ftl, ncxcommon::debugctrl *feature,
                    const char *name, u64 capacity, u32 max_io, u32 block_size)
{
    // The device is built privately and taken exclusively before it is listed. Until then a
    // failure needs only free_device; once it is listed nothing returns an error, and a namespace
    // that cannot be loaded is logged and skipped.
    auto *d = static_cast<qns_device *>(kzalloc(sizeof(qns_device), GFP_KERNEL));
    if (!d) return -ENOMEM;
    d->bdev = bdev;
    d->ftl = ftl;
    d->feature = feature;
    spin_lock_init(&d->lock.lock);
    spin_lock_init(&d->list_lock);
    INIT_LIST_HEAD(&d->namespaces);
    INIT_LIST_HEAD(&d->link);
    (void)try_dev_read_lock(&d->lock);
    (void)try_upgrade_to_dev_write_lock(&d->lock);
    // The stored name carries the prefix, so a device passed in as "a" is found by control
    // requests as "ncxa".
    snprintf(d->name, sizeof(d->name), "ncx%s", name);
    d->capacity = capacity;
    d->max_io = max_io;
    d->block_size = block_size;
    int rc = read_ns0_from_flash(d);
    if (rc) {
        FMM_ERR(feature, "read ns0 from flash failed with %d", rc);
        free_device(d);
        return rc;
    }
    if (feature) {
        if ((rc = ncxcommon::init_reg_single2(0, &d->reg, "qns_info", 0, 0x101, feature, d))) {
            free_device(d);
            return rc;
        }
        d->reg.items = 1024;
        d->reg.seq_show = show_qns_info;
        d->reg_up = 1;
    }
    // Zero limits in the header get the defaults here, before check_header compares highest_nsid
    // with max_namespaces.
    if (!d->max_namespaces) d->max_namespaces = NS0_DEF_MAX_NS;
    if (!d->max_key_ranges) d->max_key_ranges = NS0_DEF_MAX_KR;
    if ((rc = check_header(d))) {
        free_device(d);
        return rc;
    }
    // From here on others can find the device, but hold_device fails on it because its write lock
    // is held. The namespace list can therefore be filled without a request seeing it half done;
    // the lock is released only after that.
    spin_lock(&qgd.lock);
    d->ns0_id = ns0_id++;
    list_add_tail(&d->link, &qgd.devs);
    spin_unlock(&qgd.lock);
    qns_namespaces_setup_init(d);
    downgrade_to_dev_read_lock(&d->lock);
    dev_read_unlock(&d->lock);
    return 0;
}

int qns_remove_one_ns0(fmm_bdev *bdev)
{
    // Finding the device and locking it exclusively both happen under qgd.lock, so two removals
    // cannot both take it. The write lock is never released on success, since the device is freed
    // at the end; a device in use gives an error and is left as it was.
    spin_lock(&qgd.lock);
    qns_device *d = find_locked(bdev, nullptr, nullptr);
    int rc = !d ? -ENODEV : try_dev_read_lock(&d->lock);
    if (!rc && try_upgrade_to_dev_write_lock(&d->lock)) {
        dev_read_unlock(&d->lock);
        rc = -EBUSY;
    }
    spin_unlock(&qgd.lock);
    if (rc) return rc;
    // The table as stored: namespaces that were not loaded keep their
    // bytes. Unreadable, it is not written (the open bits stay set).
    u8 *table = d->highest_nsid ? static_cast<u8 *>(vzalloc(ns_state_table_bytes(d))) : nullptr;
    // On a failed read the removal goes on without a table. The loop still releases every
    // namespace, but no state byte is changed on flash.
    if (table && (rc = read_ns_state_from_flash(d, table))) {
        FMM_ERR(d->feature, "read ns state from flash failed with %d", rc);
        vfree(table);
        table = nullptr;
    }
    qns_namespace *ns, *next;
    list_for_each_entry_safe(ns, next, &d->namespaces, link)
    {
        spin_lock(&d->list_lock);
        list_del(&ns->link);
        spin_unlock(&d->list_lock);
        if (!(ns->state & QNS_ST_DELETE)) {
            const u32 krn = ns->record.kr_count;
            ftlkr *ranges = alloc_ranges(krn);
            // A namespace with no ranges is released too, with a null array. If the array could
            // not be allocated, both the release and the count write are skipped and OPEN stays
            // set, so the next bring-up does not take the old counts for current ones.
            if (!krn || ranges) {
                (void)qns_release_ns_ftl(ns, ranges);
                // OPEN is cleared only when this write succeeds, as the clear bit tells the next
                // bring-up that the stored counts can be used.
                if ((rc = write_kr_state_to_flash(ns, ranges)))
                    FMM_ERR(d->feature, "write kr state for nsid %u to flash failed with %d",
                            ns->nsid, rc);
                else
                    ns->state &= (u8)~QNS_ST_OPEN;
            }
            vfree(ranges);
        }
        // A namespace under deletion keeps its DELETE bit in the table, so that the next bring-up
        // takes the deletion up again.
        if (table && ns->nsid <= d->highest_nsid) table[ns->nsid - 1] = ns->state;
        kfree(ns);
    }
    if (table) {
        if ((rc = write_ns_state_to_flash(d, table)))
            FMM_ERR(d->feature, "write ns state to flash failed with %d", rc);
        vfree(table);
    }
    spin_lock(&qgd.lock);
    list_del(&d->link);
    spin_unlock(&qgd.lock);
    free_device(d);
    return 0;
}

// ---- the control device's requests

int qns_ctrl_create(const qns_create_args *a, u32 *nsid_out)
{
    // Device names begin with "ncx", so a namespace name with that prefix is refused before any
    // device is looked up.
    if (!strncmp(a->ns_name, "ncx", 3)) {
        FMM_INFO(nullptr, "no namespace is allowed with name %s", a->ns_name);
        return -EINVAL;
    }
    qns_device *d = hold_device(nullptr, a->dev_name, 1);
    if (!d) {
        FMM_INFO(nullptr, "search for ns0 of /dev/%s returned %d", a->dev_name, -ENODEV);
        return -ENODEV;
    }
    const u64 bs = d->block_size;
    // Rounded up to whole blocks; a value with no whole-block round-up in
    // 64 bits gives 0, which no check below lets through.
    auto up = [bs](u64 v) { return v > ~0ull - (bs - 1) ? 0 : (v + bs - 1) / bs * bs; };
    // A size of 0 is allowed; only a nonzero size that cannot be rounded up is refused. With
    // 4096-byte blocks, 5000 becomes 8192, while a value within 4095 of the 64-bit maximum would
    // overflow and gives 0.
    if (a->size && !up(a->size)) {
        FMM_INFO(d->feature, "size %llu total_capacity %llu dirty_capacity %llu is invalid",
                 (unsigned long long)a->size, (unsigned long long)a->total_capacity,
                 (unsigned long long)a->dirty_capacity);
        release_device(d, 1);
        return -EINVAL;
    }
    int rc = 0;
    ftlkr *ranges = nullptr;
    auto *ns = static_cast<qns_namespace *>(kzalloc(sizeof(qns_namespace), GFP_KERNEL));
    if (!ns) {
        release_device(d, 1);
        return -ENOMEM;
    }
    spin_lock_init(&ns->lock.lock);
    ns->device = d;
    ns_record &r = ns->record;
    strncpy(r.name, a->ns_name, sizeof(r.name) - 1);
    if (a->text) strncpy(r.text, a->text, sizeof(r.text) - 1);
    r.size = up(a->size);
    r.cbyte = a->cbyte;
    r.kr_mode = a->kr_mode;
    r.ebyte = a->ebyte;
    r.kr_count = a->kr_count;
    ns->state = QNS_ST_EXISTS | QNS_ST_OPEN;
    u64 total = a->total_capacity, dirty = a->dirty_capacity;
    // Booked under the list lock.
    spin_lock(&d->list_lock);
    // Clamped to 0 so that totals above the device's capacity cannot wrap round to a huge
    // remainder.
    const u64 left = d->capacity > d->total_assigned ? d->capacity - d->total_assigned : 0;
    // All ones is a request for a default: the whole remainder as total, and half the total as
    // dirty capacity. With 40960 bytes left, both defaults give 40960 and 20480. This must come
    // before the rounding, which would turn the marker into 0.
    if (total == ~0ull) total = left;
    if (dirty == ~0ull) dirty = total / 2;
    const u64 asked = total;
    // up() gives 0 both for 0 and for a value it cannot round, so this is worked out before the
    // values are replaced. Without it a huge request would pass on as a capacity of 0.
    const bool rounds = (!total || up(total)) && (!dirty || up(dirty));
    total = up(total);
    dirty = up(dirty);
    // Which check refused, for its message below.
    enum { NONE, MAX_NS, NO_CAP, KR, CAP, SIZES } why = NONE;
    // The first check that fails decides the error. Messages are printed after the spinlock is
    // dropped, which is why the reason is kept in `why`; a duplicate name is told by its -EEXIST
    // alone.
    if (d->ns_count >= d->max_namespaces) {
        why = MAX_NS;
        rc = -ENOSPC;
    } else if (!left) {
        why = NO_CAP;
        rc = -ENOSPC;
    } else if (a->kr_count > d->max_key_ranges) {
        why = KR;
        rc = -EINVAL;
    } else if (!rounds) {
        why = SIZES;
        rc = -EINVAL;
    } else if (total > left) {
        why = CAP;
        rc = -ENOSPC;
    } else if (dirty > total) {
        why = SIZES;
        rc = -EINVAL;
    } else if (find_ns(d, 0, a->ns_name)) {
        rc = -EEXIST;
    } else {
        // Booked in the same locked section as the checks. Every failure from here on has to give
        // the three amounts back, as the end of the function does.
        d->total_assigned += total;
        d->dirty_assigned += dirty;
        d->ns_count++;
    }
    spin_unlock(&d->list_lock);
    const u32 ns_count = d->ns_count;
    switch (why) {
    case MAX_NS:
        FMM_INFO(d->feature, "max number of NS created: %u", ns_count);
        break;
    case NO_CAP:
        FMM_ERR(d->feature, "Request for new NS failed. Zero capacity remaining.");
        break;
    case KR:
        FMM_INFO(d->feature, "more than max keyranges requested %u; max %u", a->kr_count,
                 d->max_key_ranges);
        break;
    case CAP:
        FMM_ERR(d->feature,
                "Request for new NS with capacity %llu failed. Capacity remaining for use %llu",
                (unsigned long long)asked, (unsigned long long)left);
        break;
    case SIZES:
        FMM_INFO(d->feature, "size %llu total_capacity %llu dirty_capacity %llu is invalid",
                 (unsigned long long)r.size, (unsigned long long)total,
                 (unsigned long long)dirty);
        break;
    case NONE:
        if (rc == -EEXIST)
            FMM_INFO(d->feature, "found an existing namespace with name %s", a->ns_name);
        break;
    }
    if (rc) {
        kfree(ns);
        release_device(d, 1);
        return rc;
    }
    r.total_capacity = total;
    r.dirty_capacity = dirty;
    // Bit 0x01 marks a namespace whose size is larger than its capacity; qns_ctrl_modify sets or
    // clears it again when either changes.
    if (total < r.size) r.flags |= 0x01;
    // The lowest free id.
    u32 id = 1;
    {
        qns_namespace *at;
        // Relies on the list being in id order. With ids 1, 2 and 4 in use, id goes 1, 2, 3 and
        // the walk stops at 4, giving 3. Namespaces still being deleted are listed too, so their
        // ids are passed over.
        list_for_each_entry(at, &d->namespaces, link)
        {
            if (at->nsid == id) id++;
            else if (at->nsid > id) break;
        }
    }
    ns->nsid = id;
    // An id past the header's limit (the lower ones still held by deletions
    // under way) would make the header written below refused at the next
    // load, and every namespace with it.
    if (id >= btu_ns_max(d->ftl) || id > d->max_namespaces) rc = -ENOSPC;
    // The shift equals a division only for a power-of-two block size. With 4096 it is 12, so a
    // range of bytes 0 to 8191 becomes blocks 0 to 1, with the last block still inclusive.
    const u32 blk_shift = (u32)__builtin_ctzll(bs);
    if (!rc && a->kr_count) {
        if (!(ranges = alloc_ranges(a->kr_count))) rc = -ENOMEM;
        for (u32 i = 0; !rc && i < a->kr_count; i++) {
            ranges[i].first = a->ranges[i].first >> blk_shift;
            ranges[i].last = a->ranges[i].last >> blk_shift;
        }
    }
    if (!rc) rc = qns_add_ns_ftl(ns, ranges, 1);
    bool listed = false;
    if (!rc) {
        spin_lock(&d->list_lock);
        insert_sorted(d, ns);
        listed = true;
        spin_unlock(&d->list_lock);
        // The state byte is written after the counts, the ranges and the record. If the host stops
        // before it, a bring-up does not find the EXISTS bit from this create and does not load a
        // half-written namespace.
        if ((rc = write_kr_state_to_flash(ns, ranges)))
            FMM_ERR(d->feature, "write kr state for nsid %u to flash failed with %d", id, rc);
        else if ((rc = write_kr_to_flash(ns, ranges)))
            FMM_ERR(d->feature, "write kr info for nsid %u to flash failed with %d", id, rc);
        else if ((rc = write_ns_to_flash(ns)))
            FMM_ERR(d->feature, "write ns info for nsid %u to flash failed with %d", id, rc);
        else if (id > d->highest_nsid) {
            // The state table grows with the header: the new byte's block
            // first, so that the header never names a byte not written.
            const u32 old = d->highest_nsid;
            d->highest_nsid = id;
            if ((rc = write_single_ns_state_to_flash(ns)))
                FMM_ERR(d->feature, "write single ns state for nsid %u to flash failed with %d",
                        id, rc);
            else if ((rc = write_ns0_to_flash(d)))
                FMM_ERR(d->feature, "write ns0 to flash failed with %d", rc);
            // Neither write may leave highest_nsid raised on failure, or later table writes would
            // cover an id that does not exist.
            if (rc) d->highest_nsid = old;
        } else if ((rc = write_single_ns_state_to_flash(ns))) {
            FMM_ERR(d->feature, "write single ns state for nsid %u to flash failed with %d", id,
                    rc);
        }
    }
    vfree(ranges);
    if (rc) {
        // Undoes the steps in turn: the FTL set-up, the list entry, then the booked amounts.
        // `listed` is true only after a successful set-up, so it decides both of the first two.
        if (listed) (void)qns_release_ns_ftl(ns, nullptr);
        spin_lock(&d->list_lock);
        if (listed) list_del(&ns->link);
        d->total_assigned -= total;
        d->dirty_assigned -= dirty;
        d->ns_count--;
        spin_unlock(&d->list_lock);
        kfree(ns);
    } else if (nsid_out) {
        *nsid_out = id;
    }
    release_device(d, 1);
    return rc;
}

int qns_ctrl_delete(const char *dev_name, const char *ns_name)
{
    qns_device *d = hold_device(nullptr, dev_name, 1);
    if (!d) {
        FMM_INFO(nullptr, "search for ns0 of /dev/%s returned %d", dev_name, -ENODEV);
        return -ENODEV;
    }
    qns_namespace *ns = find_ns(d, 0, ns_name);
    if (!ns) {
        FMM_INFO(d->feature, "search for ns %s of /dev/%s returned %d", ns_name, dev_name,
                 -ENODEV);
        release_device(d, 1);
        return -ENODEV;
    }
    // The DELETE bit goes to flash before anything is torn down. If the host stops midway, the
    // next bring-up sees the bit and deletes again; if the write fails, the bit is taken back and
    // the namespace stays in use.
    ns->state |= QNS_ST_DELETE;
    int rc = write_single_ns_state_to_flash(ns);
    if (rc) {
        FMM_ERR(d->feature, "write single ns state for nsid %u to flash failed with %d", ns->nsid,
                rc);
        ns->state &= (u8)~QNS_ST_DELETE;
    } else {
        // The totals first: the delete callback may free the namespace
        // before the deletion returns.
        spin_lock(&d->list_lock);
        d->total_assigned -= ns->record.total_capacity;
        d->dirty_assigned -= ns->record.dirty_capacity;
        d->ns_count--;
        spin_unlock(&d->list_lock);
        // Tells qns_delete_ns_callback that this request already holds the device. Without it the
        // callback would try to lock the device, fail, and leave the namespace pending.
        WRITE_ONCE(d->deleting, ns->nsid);
        (void)qns_delete_ns_ftl(ns, 1);
        WRITE_ONCE(d->deleting, 0u);
    }
    release_device(d, 1);
    return rc;
}

int qns_ctrl_modify(const qns_create_args *a)
{
    qns_device *d = hold_device(nullptr, a->dev_name, 1);
    if (!d) {
        FMM_INFO(nullptr, "search for ns0 of /dev/%s returned %d", a->dev_name, -ENODEV);
        return -ENODEV;
    }
    qns_namespace *ns = find_ns(d, 0, a->ns_name);
    if (!ns) {
        FMM_INFO(d->feature, "search for ns %s of /dev/%s returned %d", a->ns_name, a->dev_name,
                 -ENODEV);
        release_device(d, 1);
        return -ENODEV;
    }
    ns_record &r = ns->record;
    const u64 bs = d->block_size;
    // Unlike the rounding in qns_ctrl_create, success is returned apart from the value, so 0 stays
    // a valid size or capacity here.
    auto up = [bs](u64 v, u64 *out) {
        if (v > ~0ull - (bs - 1)) return false;
        *out = (v + bs - 1) / bs * bs;
        return true;
    };
    u64 size = 0, total = 0, dirty = 0;
    if (!up(a->size, &size)) {
        FMM_INFO(d->feature, "size %llu total_capacity %llu dirty_capacity %llu is invalid",
                 (unsigned long long)a->size, (unsigned long long)a->total_capacity,
                 (unsigned long long)a->dirty_capacity);
        release_device(d, 1);
        return -EINVAL;
    }
    // What is left to it: the device's room and its own capacity.
    spin_lock(&d->list_lock);
    // The namespace's own share counts as free to it. With a capacity of 100 blocks, 60 assigned
    // and 20 of them its own, the others hold 40 and up to 60 may be asked for.
    const u64 others = d->total_assigned - r.total_capacity;
    spin_unlock(&d->list_lock);
    const u64 left = d->capacity > others ? d->capacity - others : 0;
    const u64 want_total = a->total_capacity == ~0ull ? left : a->total_capacity;
    if (!up(want_total, &total) || total > left) {
        FMM_INFO(d->feature, "modified total capacity %llu for ns %u is invalid",
                 (unsigned long long)want_total, ns->nsid);
        release_device(d, 1);
        return -EINVAL;
    }
    const u64 want_dirty = a->dirty_capacity == ~0ull ? total / 2 : a->dirty_capacity;
    // The FTL is asked as well, since the new dirty capacity has to suit the namespace as it runs
    // now. All checks come before the release below, so a refused request leaves the namespace
    // undisturbed.
    if (!up(want_dirty, &dirty) || dirty > total ||
        !qftl_btu_ns_check_dirty_capacity(d->ftl, ns->nsid, dirty)) {
        FMM_INFO(d->feature, "modified dirty capacity %llu for ns %u is invalid",
                 (unsigned long long)want_dirty, ns->nsid);
        release_device(d, 1);
        return -EINVAL;
    }
    // The ranges with their counts, collected as the namespace is released
    // and handed back to the new set-up.
    const u32 krn = r.kr_count;
    ftlkr *ranges = alloc_ranges(krn);
    kr_node_stats *stats =
        krn ? static_cast<kr_node_stats *>(vzalloc((size_t)krn * sizeof(kr_node_stats))) : nullptr;
    // Allocated before the release: running out of memory afterwards would leave the namespace
    // torn down with its counts lost.
    if (krn && (!ranges || !stats)) {
        vfree(ranges);
        vfree(stats);
        release_device(d, 1);
        return -ENOMEM;
    }
    for (u32 i = 0; i < krn; i++)
        ranges[i].stats = &stats[i];
    // Each entry now points at its own stats slot, so the release fills in the counts and the
    // set-up below can start from them. Both arrays must live until the flash writes at the end.
    int rc = qns_release_ns_ftl(ns, ranges);
    if (!rc) {
        const ns_setup_params p{0, r.kr_mode, (s32)ns->nsid, krn, ranges, size, total, dirty};
        rc = qftl_btu_ns_modify(d->ftl, &p);
        if (rc) {
            // Back to what it was; the ranges' counts are still here.
            const ns_setup_params o{0,      r.kr_mode, (s32)ns->nsid,    krn,
                                    ranges, r.size,    r.total_capacity, r.dirty_capacity};
            const int back = qftl_btu_ns_modify(d->ftl, &o);
            if (back)
                FMM_ERR(d->feature, "ns %u could not be set up again after a failed modify: %d",
                        ns->nsid, back);
            else
                apply_owner(ns);
        }
    }
    if (!rc) {
        // A new set-up leaves only the valid flag: the owner goes back.
        apply_owner(ns);
        spin_lock(&d->list_lock);
        // The old share is taken off and the new one added in one locked step, before the record
        // is overwritten. With 60 assigned and a change from 20 to 35, the total becomes 75.
        d->total_assigned = d->total_assigned - r.total_capacity + total;
        d->dirty_assigned = d->dirty_assigned - r.dirty_capacity + dirty;
        r.size = size;
        r.total_capacity = total;
        r.dirty_capacity = dirty;
        r.flags = (u8)(total < size ? r.flags | 0x01 : r.flags & ~0x01);
        spin_unlock(&d->list_lock);
        // The namespace already runs with its new sizes at this point. A failed write is logged
        // and returned, but the change is not undone.
        if ((rc = write_ns_to_flash(ns)))
            FMM_ERR(d->feature, "write ns info for nsid %u to flash failed with %d", ns->nsid, rc);
        else if ((rc = write_kr_to_flash(ns, ranges)))
            FMM_ERR(d->feature, "write kr info for nsid %u to flash failed with %d", ns->nsid, rc);
        else if ((rc = write_kr_state_to_flash(ns, ranges)))
            FMM_ERR(d->feature, "write kr state for nsid %u to flash failed with %d", ns->nsid, rc);
    }
    vfree(stats);
    vfree(ranges);
    release_device(d, 1);
    return rc;
}

void qns_delete_ns_callback(ftl_instance *fi, u32 nsid)
{
    // Run inside a control request's deletion (the device held there), or
    // by the FTL's delete scan, which takes the device for itself. A device
    // held elsewhere (its bring-up or its way down) keeps the namespace
    // delete pending: the next bring-up deletes it again.
    spin_lock(&qgd.lock);
    qns_device *d = find_locked(nullptr, nullptr, fi);
    bool held = false;
    // When `deleting` names this id, the control request holds the device and will release it, so
    // no lock is taken and `held` stays false. Otherwise the lock is taken here and must be
    // dropped on every later return.
    if (d && READ_ONCE(d->deleting) != nsid) {
        if (try_dev_read_lock(&d->lock)) {
            d = nullptr;
        } else if (try_upgrade_to_dev_write_lock(&d->lock)) {
            dev_read_unlock(&d->lock);
            d = nullptr;
        } else {
            held = true;
        }
    }
    spin_unlock(&qgd.lock);
    if (!d) return;
    spin_lock(&d->list_lock);
    qns_namespace *ns = find_ns(d, nsid, nullptr);
    spin_unlock(&d->list_lock);
    if (!ns) {
        if (held) release_device(d, 1);
        return;
    }
    ns->state &= (u8)~(QNS_ST_EXISTS | QNS_ST_DELETE);
    int rc;
    // Deleting the highest id shrinks the table instead of writing a byte. With ids 1, 3 and 7,
    // deleting 7 makes the highest id 3, and the header no longer covers 7's byte. With none left
    // it becomes 0. The walk keeps the last id seen, which is the largest because the list is in
    // order.
    if (nsid == d->highest_nsid) {
        u32 high = 0;
        qns_namespace *at;
        list_for_each_entry(at, &d->namespaces, link) if (at != ns) high = at->nsid;
        d->highest_nsid = high;
        if ((rc = write_ns0_to_flash(d))) FMM_ERR(d->feature, "write ns0 to flash failed with %d", rc);
    } else if ((rc = write_single_ns_state_to_flash(ns))) {
        FMM_ERR(d->feature, "write single ns state for nsid %u to flash failed with %d", nsid, rc);
    }
    spin_lock(&d->list_lock);
    list_del(&ns->link);
    spin_unlock(&d->list_lock);
    kfree(ns);
    if (held) release_device(d, 1);
}

namespace
{
// Negative while the control device is not registered; qns_module_exit uses this to see that there
// is nothing to undo.
int ctrl_major = -1;

// Changing namespaces takes the administrator, as the caller and as the
// file's opener.
bool ctrl_admin(const struct file *f)
{
    return capable(CAP_SYS_ADMIN) && f && cred_capable(f->f_cred, CAP_SYS_ADMIN);
}

// The names of a request, NUL-terminated whatever the caller sent.
struct ctrl_names {
    // One byte more than is copied, for the terminator. A null namespace name, as a list request
    // passes, gives an empty string.
    char dev[256];
    char ns[4097];
    ctrl_names(const char *d, const char *n)
    {
        memcpy(dev, d, 255);
        dev[255] = 0;
        if (n) memcpy(ns, n, 4096);
        ns[n ? 4096 : 0] = 0;
    }
};

template <class T> int copy_in(T *req, unsigned long arg)
{
    // copy_from_user returns the number of bytes it could not copy, so a partial copy counts as a
    // failure too.
    return copy_from_user(req, reinterpret_cast<const void __user *>(arg), sizeof(T)) ? -EFAULT : 0;
}

template <class T> int copy_out(unsigned long arg, const T *req)
{
    return copy_to_user(reinterpret_cast<void __user *>(arg), req, sizeof(T)) ? -EFAULT : 0;
}

int ctrl_create(unsigned long arg)
{
    auto *req = static_cast<qns_ioc_create *>(vzalloc(sizeof(qns_ioc_create)));
    if (!req) return -ENOMEM;
    int rc = copy_in(req, arg);
    kr_record *ranges = nullptr;
    // The caller's count sizes the allocation below, so it is held to the fixed maximum first.
    // qns_ctrl_create tests it again against the device's own limit, which may be lower.
    if (!rc && req->kr_count > NS0_DEF_MAX_KR) {
        FMM_INFO(nullptr, "more than max keyranges requested %u; max %u", req->kr_count,
                 NS0_DEF_MAX_KR);
        rc = -EINVAL;
    }
    if (!rc && req->kr_count) {
        const size_t len = (size_t)req->kr_count * sizeof(kr_record);
        ranges = static_cast<kr_record *>(vzalloc(len));
        if (!ranges)
            rc = -ENOMEM;
        else if (copy_from_user(ranges, reinterpret_cast<const void __user *>(req->kr_addr), len))
            rc = -EFAULT;
    }
    if (!rc) {
        const ctrl_names n(req->dev_name, req->ns_name);
        // The text field may arrive without a terminator, so it is copied into a buffer one byte
        // longer and closed there.
        char text[sizeof(req->text) + 1];
        memcpy(text, req->text, sizeof(req->text));
        text[sizeof(req->text)] = 0;
        const qns_create_args a{
            n.dev, n.ns,          req->size, req->total_capacity, req->dirty_capacity, req->cbyte,
            text,  req->kr_count, ranges,    req->kr_mode,        req->ebyte};
        u32 id = 0;
        rc = qns_ctrl_create(&a, &id);
    }
    vfree(ranges);
    vfree(req);
    return rc;
}

// A modify request carries a create's layout; its ranges are not read.
int ctrl_modify(unsigned long arg)
{
    auto *req = static_cast<qns_ioc_create *>(vzalloc(sizeof(qns_ioc_create)));
    if (!req) return -ENOMEM;
    int rc = copy_in(req, arg);
    if (!rc) {
        const ctrl_names n(req->dev_name, req->ns_name);
        // Ranges and their count are passed as null and 0 because qns_ctrl_modify takes both from
        // the namespace's own record.
        const qns_create_args a{
            n.dev,   n.ns, req->size, req->total_capacity, req->dirty_capacity, 0, nullptr, 0,
            nullptr, 0,    0};
        rc = qns_ctrl_modify(&a);
    }
    vfree(req);
    return rc;
}

int ctrl_delete(unsigned long arg)
{
    auto *req = static_cast<qns_ioc_delete *>(vzalloc(sizeof(qns_ioc_delete)));
    if (!req) return -ENOMEM;
    int rc = copy_in(req, arg);
    if (!rc) {
        const ctrl_names n(req->dev_name, req->ns_name);
        rc = qns_ctrl_delete(n.dev, n.ns);
    }
    vfree(req);
    return rc;
}

int ctrl_list(unsigned long arg)
{
    qns_ioc_list req;
    int rc = copy_in(&req, arg);
    if (rc) return rc;
    const ctrl_names n(req.dev_name, nullptr);
    qns_device *d = hold_device(nullptr, n.dev, 0);
    if (!d) {
        FMM_INFO(nullptr, "search for ns0 of /dev/%s returned %d", n.dev, -ENODEV);
        return -ENODEV;
    }
    // Taken under the list lock, copied out after it.
    qns_ioc_list_entry *out = nullptr;
    u32 have = 0;
    const u32 want = req.count;
    // The buffer is sized by the smaller of the caller's count and the device's limit, so a huge
    // count cannot ask for a huge allocation. The copy loop uses the same two bounds.
    if (want && !(out = static_cast<qns_ioc_list_entry *>(
                      vzalloc((size_t)(want < d->max_namespaces ? want : d->max_namespaces) *
                              sizeof(qns_ioc_list_entry)))))
        rc = -ENOMEM;
    spin_lock(&d->list_lock);
    req.assigned = d->total_assigned;
    req.capacity = d->capacity;
    qns_namespace *ns;
    u32 count = 0;
    list_for_each_entry(ns, &d->namespaces, link)
    {
        if (ns->state & QNS_ST_DELETE) continue;
        if (out && have < want && have < d->max_namespaces) {
            qns_ioc_list_entry &e = out[have++];
            memcpy(e.name, ns->record.name, sizeof(e.name));
            e.nsid = ns->nsid;
            e.size = ns->record.size;
            e.total_capacity = ns->record.total_capacity;
        }
        count++;
    }
    spin_unlock(&d->list_lock);
    release_device(d, 0);
    // A count of 0 asks only how many there are: with three namespaces it returns 3 and copies no
    // entries. A count of 2 returns two entries and 2.
    req.count = want ? have : count;
    if (!rc && have &&
        copy_to_user(reinterpret_cast<void __user *>(req.entries_addr), out,
                     (unsigned long)have * sizeof(qns_ioc_list_entry)))
        rc = -EFAULT;
    vfree(out);
    return rc ? rc : copy_out(arg, &req);
}

int ctrl_describe(unsigned long arg)
{
    auto *req = static_cast<qns_ioc_describe *>(vzalloc(sizeof(qns_ioc_describe)));
    if (!req) return -ENOMEM;
    int rc = copy_in(req, arg);
    const ctrl_names n(req->dev_name, req->ns_name);
    qns_device *d = rc ? nullptr : hold_device(nullptr, n.dev, 0);
    if (!rc && !d) {
        FMM_INFO(nullptr, "search for ns0 of /dev/%s returned %d", n.dev, -ENODEV);
        rc = -ENODEV;
    }
    if (d) {
        spin_lock(&d->list_lock);
        qns_namespace *ns = find_ns(d, 0, n.ns);
        if (ns) {
            const ns_record &r = ns->record;
            req->size = r.size;
            req->total_capacity = r.total_capacity;
            req->dirty_capacity = r.dirty_capacity;
            req->cbyte = r.cbyte;
            memcpy(req->text, r.text, sizeof(req->text));
            req->nsid = ns->nsid;
            req->kr_count = r.kr_count;
            req->devno = 0; // no device number is ever given out
            // Makes ids unique across devices: device number 2 with namespace 5 gives 2 * 1024 + 5
            // = 2053.
            req->instance = (u32)d->ns0_id * 1024 + ns->nsid;
            req->kr_mode = r.kr_mode;
            req->ebyte = r.ebyte;
        }
        spin_unlock(&d->list_lock);
        // The FTL is asked after the spinlock is dropped, with the id already copied into the
        // request. `ns` is only tested here, to see whether the search succeeded.
        if (ns) {
            req->valid_bytes =
                (u64)qftl_btu_ns_get_valid_fb_count(d->ftl, req->nsid) * d->block_size;
            req->dirty_bytes = (u64)qftl_btu_ns_get_dirty_count(d->ftl, req->nsid) * d->block_size;
        } else {
            FMM_INFO(d->feature, "search for ns %s of /dev/%s returned %d", n.ns, n.dev, -ENODEV);
            rc = -ENODEV;
        }
        release_device(d, 0);
    }
    if (!rc) rc = copy_out(arg, req);
    vfree(req);
    return rc;
}

file_operations qns_ctrl_fops = {
    .owner = nullptr, // the module, set at init
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .ioctl = nullptr,
    .unlocked_ioctl = qns_ctrl_ioctl,
    .compat_ioctl = qns_ctrl_ioctl,
    .open = nullptr,
    .release = nullptr,
};
} // namespace

long qns_ctrl_ioctl(struct file *f, unsigned cmd, unsigned long arg)
{
    // Requests that change namespaces need the administrator check, while listing and describing
    // do not.
    switch (cmd) {
    case QNS_IOC_CREATE:
        return ctrl_admin(f) ? ctrl_create(arg) : -EPERM;
    case QNS_IOC_DELETE:
        return ctrl_admin(f) ? ctrl_delete(arg) : -EPERM;
    case QNS_IOC_MODIFY:
        return ctrl_admin(f) ? ctrl_modify(arg) : -EPERM;
    case QNS_IOC_LIST:
        return ctrl_list(arg);
    case QNS_IOC_DESCRIBE:
        return ctrl_describe(arg);
    default:
        return -EINVAL;
    }
}

int qns_module_init(void)
{
    mutex_init(&cb_mutex);
    // Lets the kernel hold a reference on the module while the control device is open, so its code
    // cannot be unloaded under a running request.
    qns_ctrl_fops.owner = THIS_MODULE;
    // A major of 0 asks the kernel to choose one, and the number chosen is the return value; a
    // negative value is an error.
    const int major = register_chrdev(0, QNS_CTRL_NAME, &qns_ctrl_fops);
    if (major < 0) return major;
    ctrl_major = major;
    const int rc = qftl_btu_ns_register_qns_delete_callback(qns_delete_ns_callback);
    if (rc) {
        unregister_chrdev((unsigned)ctrl_major, QNS_CTRL_NAME);
        ctrl_major = -1;
    }
    return rc;
}

void qns_module_exit(void)
{
    if (ctrl_major < 0) return;
    // The callback goes first, so that no finished deletion reaches this code while the devices
    // are taken down.
    qftl_btu_ns_unregister_qns_delete_callback();
    for (;;) {
        spin_lock(&qgd.lock);
        fmm_bdev *b =
            list_empty(&qgd.devs) ? nullptr : list_first_entry(&qgd.devs, qns_device, link)->bdev;
        spin_unlock(&qgd.lock);
        // A device that cannot be removed ends the loop. It would stay at the head of the list,
        // and going on would try the same one for ever.
        if (!b || qns_remove_one_ns0(b)) break;
    }
    unregister_chrdev((unsigned)ctrl_major, QNS_CTRL_NAME);
    ctrl_major = -1;
}

namespace
{
// The namespace of a device, both held shared; -19 and the line when
// either does not exist.
template <class F> int with_ns(fmm_bdev *bdev, u32 nsid, F f)
{
    // The shared hold is what keeps `ns` valid after list_lock is dropped: entries are freed only
    // by code that holds the device exclusively. `f` may therefore sleep, as the flash reads and
    // writes do.
    qns_device *d = hold_device(bdev, nullptr, 0);
    if (!d) {
        FMM_ERR(nullptr, "ns0 not found");
        return -ENODEV;
    }
    spin_lock(&d->list_lock);
    qns_namespace *ns = find_ns(d, nsid, nullptr);
    spin_unlock(&d->list_lock);
    if (!ns) {
        FMM_ERR(d->feature, "ns %u not found", nsid);
        release_device(d, 0);
        return -ENODEV;
    }
    const int rc = f(d, ns);
    release_device(d, 0);
    return rc;
}
} // namespace

int qns_save_ns_owner(fmm_bdev *bdev, u32 nsid, u32 kind)
{
    return with_ns(bdev, nsid, [&](qns_device *d, qns_namespace *ns) {
        if (kind < QNS_OWNER_QUORL || kind > QNS_OWNER_PLENX) {
            FMM_ERR(d->feature, "owner type 0x%x not supported", kind);
            return -EINVAL;
        }
        // Set in memory and in the FTL before the record is written. If the write fails, the
        // caller gets the error but the new owner stays in force until the next load.
        ns->record.owner = kind;
        ftl_instance *fi = d->ftl;
        if (kind == QNS_OWNER_QUORL) {
            qftl_btu_ns_owner_quorl(fi, nsid);
            qftl_btu_ns_sdl(fi, nsid, 0);
        } else {
            if (kind == QNS_OWNER_TAZO) qftl_btu_ns_owner_tazo(fi, nsid);
            else qftl_btu_ns_owner_plenx(fi, nsid);
            qftl_btu_ns_sdl(fi, nsid, 1);
        }
        return write_ns_to_flash(ns);
    });
}

int qns_save_ns_lbn_attr(fmm_bdev *bdev, u32 nsid, u32 dirty_attr, u32 clean_attr)
{
    return with_ns(bdev, nsid, [&](qns_device *d, qns_namespace *ns) {
        if (dirty_attr > 4 || clean_attr > 4) return -EINVAL;
        ns->record.dirty_attr = dirty_attr;
        ns->record.clean_attr = clean_attr;
        qftl_btu_ns_def_attr(d->ftl, nsid, dirty_attr, clean_attr);
        return write_ns_to_flash(ns);
    });
}

int qns_write_ns_user_pvt(fmm_bdev *bdev, u32 nsid, u32 offset, void *buf, u32 len,
                          ns0_done_fn cb, void *arg)
{
    return with_ns(bdev, nsid, [&](qns_device *d, qns_namespace *ns) {
        // Added in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFF0 with length 0x20
        // would come out as 0x10 and pass.
        if ((u64)offset + len > NS0_PVT_MAX) {
            FMM_ERR(d->feature, "write request too big (%d) for private data space",
                    (int)(offset + len));
            return -EINVAL;
        }
        int rc = write_ns_pvt_to_flash(ns, buf, offset, len, cb, arg);
        // The stored length only grows. At 100, a write of 50 bytes at offset 80 raises it to 130,
        // while one that ends at 90 leaves the record alone and saves a flash write.
        if (!rc && offset + len > ns->record.pvt_len) {
            ns->record.pvt_len = offset + len;
            rc = write_ns_to_flash(ns);
        }
        return rc;
    });
}

int qns_read_ns_user_pvt(fmm_bdev *bdev, u32 nsid, u32 offset, void *buf, u32 len,
                         ns0_done_fn cb, void *arg)
{
    return with_ns(bdev, nsid, [&](qns_device *d, qns_namespace *ns) {
        if ((u64)offset + len > NS0_PVT_MAX) {
            FMM_ERR(d->feature, "read request too big (%u) for private data space", offset + len);
            return -EINVAL;
        }
        return read_ns_pvt_from_flash(ns, buf, offset, len, cb, arg);
    });
}

int qns_register_notify_callback(u32 kind, qns_notify_fn cb)
{
    if (kind >= 4) return -EINVAL;
    mutex_lock(&cb_mutex);
    if (qns_notify_callback[kind]) {
        mutex_unlock(&cb_mutex);
        FMM_ERR(nullptr, "qns callback exists for owner %d", (int)kind);
        return -EEXIST;
    }
    // Stored before the devices are walked. A device still in its bring-up cannot be held below
    // and is left out, but it tells its namespaces itself when it is done and finds the callback
    // here by then.
    qns_notify_callback[kind] = cb;
    mutex_unlock(&cb_mutex);
    // Each device held while its namespaces are told: the reads of
    // private data sleep.
    qns_device *held[FTL_MAX_DEVS];
    u32 n = 0;
    spin_lock(&qgd.lock);
    qns_device *d;
    list_for_each_entry(d, &qgd.devs, link)
    {
        // The holds are gathered under the spinlock and the callbacks run after it, since those
        // may sleep. Each device is released as soon as its own namespaces have been told.
        if (n < FTL_MAX_DEVS && !try_dev_read_lock(&d->lock)) held[n++] = d;
    }
    spin_unlock(&qgd.lock);
    for (u32 i = 0; i < n; i++) {
        notify(held[i], kind);
        release_device(held[i], 0);
    }
    return 0;
}

void qns_unregister_notify_callback(u32 kind)
{
    if (kind >= 4) return;
    mutex_lock(&cb_mutex);
    // Taking the mutex waits for a callback that is running. Once this returns, the callback is no
    // longer called and its owner may go away.
    qns_notify_callback[kind] = nullptr;
    mutex_unlock(&cb_mutex);
}

int qns_add_ns_device(void)
{
    return 0;
}

void qns_remove_ns_device(void) {}

namespace
{
template <class F> int with_bdev(fmm_bdev *bdev, F f)
{
    // Guards the entry points for other modules: the block device's own reference is held for the
    // whole call, and one that is null or cannot be held gives -EINVAL.
    if (!bdev || try_dev_read_lock(&bdev->ref)) return -EINVAL;
    const int rc = f();
    dev_read_unlock(&bdev->ref);
    return rc;
}
} // namespace

int ncx_qns_save_ns_lbn_attr(fmm_bdev *bdev, u32 nsid, u32 dirty_attr, u32 clean_attr)
{
    return with_bdev(bdev, [&] {
        // The conversion takes a bad attribute for a broken caller and
        // stops the host: an outside module's value is refused first.
        if (dirty_attr > 4 || clean_attr > 4) return -EINVAL;
        return qns_save_ns_lbn_attr(bdev, nsid, get_qftl_attr_from_quorl_attr(dirty_attr),
                                    get_qftl_attr_from_quorl_attr(clean_attr));
    });
}

int ncx_qns_save_ns_owner(fmm_bdev *bdev, u32 nsid, u32 kind)
{
    return with_bdev(bdev, [&] { return qns_save_ns_owner(bdev, nsid, kind); });
}

int ncx_qns_ns_info(fmm_bdev *bdev, u32 nsid, ncx_qns_info *out)
{
    if (!out) return -EINVAL;
    return with_bdev(bdev, [&] {
        return with_ns(bdev, nsid, [&](qns_device *d, qns_namespace *ns) {
            // Cleared first so that members not set below read as zero to the caller.
            memset(out, 0, sizeof(*out));
            out->sector_size = bdev->sector_size;
            out->block_size = d->block_size;
            out->size = ns->record.size;
            out->dirty_capacity = ns->record.dirty_capacity;
            out->kr_count = qftl_btu_ns_get_kr_num(d->ftl, nsid);
            out->max_io = d->max_io;
            out->dirty_count = qftl_btu_ns_get_dirty_count(d->ftl, nsid);
            return 0;
        });
    });
}

int ncx_register_qns_notify_callback(fmm_bdev *bdev, u32 kind, qns_notify_fn cb)
{
    // Callbacks are kept per owner kind and not per device, so the callback is told about
    // namespaces on other devices too. `bdev` is only held for the length of the call.
    return with_bdev(bdev, [&] { return qns_register_notify_callback(kind, cb); });
}

int ncx_unregister_qns_notify_callback(fmm_bdev *bdev, u32 kind)
{
    return with_bdev(bdev, [&] {
        qns_unregister_notify_callback(kind);
        return 0;
    });
}

} // namespace ncxv3
