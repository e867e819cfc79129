// The NOR simulator: a management node for every NOR partition of every
// card, read and written through the NOR partition layer, with the
// read-only mask of the `ro` parameter.
#include <cstring>

#include "enor.h"
#include "fmm_log.h"
#include "ncx_module_self.h"
#include "nn.h"
#include "tsr_malloc.h"

namespace ncxv3
{

int ro = 1;

namespace
{
struct qsim_nor_entry {
    mgmt_node node; // node.priv points back here
    char name[NN_NAME_LEN];
    enor_handle handle;
    enor_part_params params;
    u32 read_only; // all ones when the partition is in the read-only mask
    int minor;     // -1 while the entry is free
};

qsim_nor_entry *entries;
semaphore entries_sem;
u32 ropartmask;
u32 partmask;

constexpr size_t entries_bytes = sizeof(qsim_nor_entry) * QSIM_NOR_MAX_ENTRIES;

qsim_nor_entry *entry_of(mgmt_node *n)
{
    return (qsim_nor_entry *)n->priv;
}

bool aligned(u64 off, u64 len, u64 unit)
{
    return unit && off % unit == 0 && len % unit == 0;
}

int qsim_nor_read(mgmt_node *n, u64 off, u64 len, u64 *done, void *buf)
{
    qsim_nor_entry *e = entry_of(n);
    if (!aligned(off, len, n->read_block_size)) return -EINVAL;
    int err = enor_read(e->handle, buf, off, len);
    if (!err) *done = len;
    return err;
}

int qsim_nor_write(mgmt_node *n, u64 off, u64 len, u64 *done, void *buf)
{
    qsim_nor_entry *e = entry_of(n);
    if (e->read_only) return -ENOSYS;
    if (!aligned(off, len, n->write_block_size)) return -EINVAL;
    int err = enor_write(e->handle, buf, off, len);
    if (!err) *done = len;
    return err;
}

int qsim_nor_info(mgmt_node *n, unsigned long arg)
{
    nn_info_record r;
    memset(&r, 0, sizeof(r));
    r.type = n->type;
    r.size = n->size;
    r.erase_block_size = n->erase_block_size;
    r.write_block_size = n->write_block_size;
    r.read_block_size = n->read_block_size;
    r.info = n->info;
    r.gateway = n->gateway;
    r.partition = n->partition;
    memcpy(r.name, n->name, strnlen(n->name, sizeof(r.name) - 1));
    return copy_to_user((void __user *)arg, &r, sizeof(r)) ? -EFAULT : 0;
}

int qsim_nor_erase(mgmt_node *n, unsigned long arg)
{
    qsim_nor_entry *e = entry_of(n);
    if (e->read_only) return -ENOSYS;
    nn_erase_req req;
    if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) return -EFAULT;
    // The range must lie within the node, whatever the sum would wrap to.
    if (req.offset < 0 || req.length > n->size || (u64)req.offset > n->size - req.length)
        return -EINVAL;
    if (!aligned((u64)req.offset, req.length, n->erase_block_size)) return -EINVAL;
    return enor_erase(e->handle, (u64)req.offset, req.length);
}

int qsim_nor_option(mgmt_node *n, unsigned long arg)
{
    qsim_nor_entry *e = entry_of(n);
    // The option word could lift the partition's own write protection.
    if (e->read_only) return -ENOSYS;
    s32 value;
    if (copy_from_user(&value, (const void __user *)arg, sizeof(value))) return -EFAULT;
    enor_ioctl_req req = {ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, (u64)(s64)value};
    return enor_ioctl(e->handle, &req);
}

int qsim_nor_ioctl(mgmt_node *n, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case QSIM_NOR_IOC_INFO:
        return qsim_nor_info(n, arg);
    case QSIM_NOR_IOC_ERASE:
        return qsim_nor_erase(n, arg);
    case QSIM_NOR_IOC_RESERVED3:
    case QSIM_NOR_IOC_RESERVED4:
        return -ENOSYS;
    case QSIM_NOR_IOC_OPTION:
        return qsim_nor_option(n, arg);
    default:
        return -ENOTTY;
    }
}

// Under entries_sem. Open files lose the node rather than keep an entry
// that is about to be freed, or a partition whose card is going.
int qsim_nor_cleanup_one(qsim_nor_entry *e)
{
    int rc = nn_revoke(e->minor);
    if (rc) {
        FMM_ERR(nullptr, "nn_unregister failed for device. name = %s, minor = %d. rc = %d\n",
                e->node.name, e->minor, rc);
        return rc;
    }
    enor_close(e->handle);
    memset(e, 0, sizeof(*e));
    e->minor = -1;
    return 0;
}
} // namespace

int qsim_nor_init_one(u32 dev, u32 part, void *)
{
    down(&entries_sem);
    qsim_nor_entry *e = nullptr;
    for (int i = 0; i < QSIM_NOR_MAX_ENTRIES && !e; i++)
        if (entries[i].minor == -1) e = &entries[i];
    if (!e) {
        up(&entries_sem);
        FMM_ERR(nullptr,
                "Device ID %d Partition ID %d could not be initialised due to insufficient MTD "
                "devices.  Max device supported: %d.\n",
                (int)dev, (int)part, QSIM_NOR_MAX_ENTRIES);
        return -ENOMEM;
    }
    enor_handle h = nullptr;
    int err = enor_open(dev, part, &h);
    if (!err) {
        err = enor_getparams(h, &e->params);
        if (err) enor_close(h);
    }
    if (err) {
        up(&entries_sem);
        return err;
    }
    e->handle = h;
    memset(&e->node, 0, sizeof(e->node));
    memset(e->name, 0, sizeof(e->name));
    char pname[sizeof(e->params.name) + 1] = {};
    memcpy(pname, e->params.name, sizeof(e->params.name));
    ncxcommon::scnprintf(e->name, sizeof(e->name), NN_NAME_PREFIX "%s", pname);
    mgmt_node *n = &e->node;
    memcpy(n->name, e->name, sizeof(n->name));
    n->type = 0;
    n->gateway = dev;
    n->partition = part;
    n->read_block_size = (u32)e->params.read_unit;
    n->write_block_size = (u32)e->params.write_unit;
    n->erase_block_size = (u32)e->params.leb_size;
    n->size = e->params.usable;
    n->read = qsim_nor_read;
    n->write = qsim_nor_write;
    n->ioctl = qsim_nor_ioctl;
    n->priv = e;
    n->owner = THIS_MODULE;
    // Read-only before the node can be opened.
    e->read_only = part < 32 && (ropartmask >> part) & 1 ? ~0u : 0;
    int minor = (int)part;
    err = nn_register(n, &minor);
    if (err) {
        FMM_ERR(nullptr,
                "nn_register failed for device. name = %s, gwid = %d, part-id = %d. rc = %d\n",
                n->name, (int)dev, (int)part, err);
        enor_close(h);
        memset(e, 0, sizeof(*e));
        e->minor = -1;
        up(&entries_sem);
        return err;
    }
    // The node's copy in the table is what the callbacks get: it carries the
    // same private pointer.
    e->minor = minor;
    up(&entries_sem);
    return 0;
}

// The card's partitions are going (the card stops or leaves the bus): its
// nodes go at once, open or not. A file kept open answers -ENODEV from
// then on and never reaches the card again.
int qsim_nor_cleanup(u32 dev, u32 part, void *)
{
    down(&entries_sem);
    int rc = 0;
    for (int i = 0; i < QSIM_NOR_MAX_ENTRIES; i++) {
        qsim_nor_entry *e = &entries[i];
        if (e->minor == -1 || e->node.gateway != dev) continue;
        if (part != (u32)-1 && e->node.partition != part) continue;
        if (int r = qsim_nor_cleanup_one(e); r && !rc) rc = r;
    }
    up(&entries_sem);
    if (rc) FMM_ERR(nullptr, "nn_cleanup failed for device ncx%c. rc = %d\n", 'a' + (int)dev, rc);
    return rc;
}

int qsim_nor_init(void)
{
    sema_init(&entries_sem, 1);
    entries = (qsim_nor_entry *)ncxcommon::tsr_alloc_vmkp(entries_bytes);
    if (!entries) return -ENOMEM;
    memset(entries, 0, entries_bytes);
    for (int i = 0; i < QSIM_NOR_MAX_ENTRIES; i++)
        entries[i].minor = -1;
    int err = nn_init_module();
    if (err) {
        ncxcommon::tsr_free_vmkp(entries, entries_bytes);
        entries = nullptr;
        return err;
    }
    partmask = QSIM_NOR_PARTMASK;
    ropartmask = READ_ONCE(ro) ? QSIM_NOR_ROPARTMASK : 0;
    err = enor_register_cb(qsim_nor_init_one, qsim_nor_cleanup, nullptr);
    if (err) {
        // The framework goes too, or its feature would refuse the next start.
        nn_exit_module();
        ncxcommon::tsr_free_vmkp(entries, entries_bytes);
        entries = nullptr;
        return err;
    }
    return 0;
}

void qsim_nor_exit(void)
{
    enor_unregister_cb(qsim_nor_init_one, qsim_nor_cleanup);
    down(&entries_sem);
    for (int i = 0; i < QSIM_NOR_MAX_ENTRIES; i++)
        if (entries[i].minor != -1) (void)qsim_nor_cleanup_one(&entries[i]);
    up(&entries_sem);
    ncxcommon::tsr_free_vmkp(entries, entries_bytes);
    entries = nullptr;
    nn_exit_module();
}

} // namespace ncxv3
