// Management nodes: the table of 362 minors, one character device per node,
// and the generic file operations that call the node's registrant.
#include <cstring>

#include "fmm_log.h"
#include "ncx_module_names.h"
#include "ncx_module_self.h"
#include "nn.h"
#include "proc_reg.h"
#include "plat/mem.h"
#include "tsr_malloc.h"

namespace NCX_NS
{

// Gives each registered management node its own character device and routes seeks, reads, writes
// and requests on it to the node's data and callbacks. nn_register copies a node into a free slot
// of its gateway's block, and nn_open finds that slot again by the major number. After start-up,
// slots, user counts and states change under nn_minors_mutex. A call on an open file goes through
// node_call, which holds the file's nn_live shared, so nn_revoke can wait for running calls before
// it detaches the node. nn_init_module must run before the rest, and nn_exit_module after the
// nodes are gone.
int ncxmgmt_serialize_ioctl = 1;

namespace
{
// Null before nn_init_module and after nn_exit_module. The index into it is the minor that
// nn_register hands back.
nn_slot *nn_table;
// Guards the slots and the file counts in nn_live. Where both locks are needed it is taken before
// nn_live::ops, as in nn_revoke.
semaphore nn_minors_mutex;
ncxcommon::debugctrl *nn_dbg;
ncxcommon::proc_reg nn_info_reg;

// Shared by the allocation and the release, because tsr_free_vmkp is passed the size as well.
constexpr size_t table_bytes = sizeof(nn_slot) * NN_MAX_MINORS;

// A failed check of the table stops the host; the report names this
// module's copy of the framework.
#define NN_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (unlikely(!(cond))) {                                                                   \
            FMM_ALWAYS(nullptr, 1, 'A', "BUG: failure at %s:%d/%s()! (%s)\n", nn_source_path,      \
                       __LINE__, __func__, "inside vmklinux");                                     \
            vmk_PanicWithModuleID(0, "BUG: %s:%d", nn_source_path, __LINE__);                      \
        }                                                                                          \
    } while (0)
// The single sleep nn_cleanup grants users to leave. It counts scheduler ticks, so the real time
// depends on the tick rate.
constexpr long cleanup_wait_ticks = 2000;

bool registered(const nn_slot *s)
{
    // A zeroed slot would count as registered, which is why nn_init_module sets free to 1 in each
    // slot after clearing the table.
    return !s->free;
}

bool in_block(u32 gateway, int minor)
{
    // Blocks start at index 1, so index 0 belongs to no gateway: gateway 0 owns 1 to
    // NN_MINORS_PER_GW, gateway 1 the equally long run after it.
    int first = (int)gateway * NN_MINORS_PER_GW + 1;
    return minor >= first && minor < first + NN_MINORS_PER_GW;
}

// Changes to a node need the administrator, both as the opener and as the
// caller now.
bool nn_admin(const struct file *f)
{
    // The first test looks at the running task, the second at the credentials kept from open, so a
    // descriptor handed to another process is refused if either side lacks the capability.
    return capable(CAP_SYS_ADMIN) && cred_capable(f->f_cred, CAP_SYS_ADMIN);
}

// Put back what a refused or interrupted clean-up closed.
void reopen_block(u32 gateway)
{
    // The caller holds nn_minors_mutex. Free slots are skipped, or they would end up marked as
    // registered in their state.
    int first = (int)gateway * NN_MINORS_PER_GW + 1;
    for (int m = first; m < first + NN_MINORS_PER_GW; m++)
        if (registered(&nn_table[m])) nn_table[m].state = NN_STATE_REGISTERED;
}

bool block_has_users(u32 gateway)
{
    // Open files and nn_get references both raise users, so either kind keeps the block busy.
    int first = (int)gateway * NN_MINORS_PER_GW + 1;
    for (int m = first; m < first + NN_MINORS_PER_GW; m++)
        if (registered(&nn_table[m]) && nn_table[m].users) return true;
    return false;
}

} // namespace

// The node as its open files hold it; it outlives the node until the last of
// them is closed. Calls hold `ops` shared while they use the node, and the
// node's removal takes it exclusively, so nothing is freed under a call and
// later calls find `slot` null.
struct nn_live {
    rw_semaphore ops;
    nn_slot *slot; // null once the node went away; changed under both locks
    u32 files;     // open files holding this, under nn_minors_mutex
};

namespace
{
// A call on an open file: the node, or null when it went away.
class node_call
{
  public:
    // Waits while nn_revoke holds ops exclusively. The slot read afterwards stays valid until the
    // destructor runs, also on an early return, but it may be null and has to be tested first.
    explicit node_call(struct file *f) : l_((nn_live *)f->private_data) { down_read(&l_->ops); }
    ~node_call() { up_read(&l_->ops); }
    node_call(const node_call &) = delete;
    node_call &operator=(const node_call &) = delete;
    nn_slot *slot() const { return l_->slot; }

  private:
    nn_live *l_;
};

// Under nn_minors_mutex, with no user left on the slot.
void unregister_slot(nn_slot *s)
{
    // Comes first because it needs the major and the name that the next lines clear.
    unregister_chrdev(s->major, s->node.name);
    memset(&s->node, 0, sizeof(s->node));
    s->major = 0;
    s->free = 1;
    s->state = NN_STATE_UNREGISTERED;
}

nn_slot *major_to_dev(unsigned major)
{
    // The caller holds nn_minors_mutex. Each node has a major of its own, so the first match is
    // the only one.
    for (int m = 0; m < NN_MAX_MINORS; m++)
        if (registered(&nn_table[m]) && nn_table[m].major == major) return &nn_table[m];
    return nullptr;
}

// An open file holds a user reference on its node, so the node is not
// unregistered under a read or a request; a closing node takes no new ones.
int nn_open(struct inode *ino, struct file *f)
{
    // Opening for reading needs no privilege; only the write mode does.
    if ((f->f_mode & FMODE_WRITE) && !nn_admin(f)) return -EPERM;
    down(&nn_minors_mutex);
    nn_slot *s = major_to_dev(imajor(ino));
    if (!s || s->state != NN_STATE_REGISTERED) {
        up(&nn_minors_mutex);
        return -ENODEV;
    }
    // One nn_live serves all files open on the node. The first open creates it, later ones share
    // it, and the last release frees it.
    nn_live *l = s->live;
    if (!l) {
        l = (nn_live *)kzalloc(sizeof(*l), GFP_KERNEL);
        if (!l) {
            up(&nn_minors_mutex);
            return -ENOMEM;
        }
        init_rwsem(&l->ops);
        l->slot = s;
        s->live = l;
    }
    l->files++;
    // Raised together with files, so that nn_revoke can tell file users from nn_get users by
    // comparing the two counts.
    s->users++;
    up(&nn_minors_mutex);
    f->private_data = l;
    return 0;
}

int nn_release(struct inode *, struct file *f)
{
    auto *l = (nn_live *)f->private_data;
    down(&nn_minors_mutex);
    FMM_ASSERT(l->files > 0);
    // Null after nn_revoke, which has already zeroed the slot's users; the slot may even hold
    // another node by now, so it is left alone.
    nn_slot *s = l->slot;
    if (s) {
        FMM_ASSERT(s->users > 0);
        s->users--;
    }
    bool last = --l->files == 0;
    // Detached under the mutex, so that a later open allocates a new nn_live instead of picking up
    // the one freed below.
    if (last && s) s->live = nullptr;
    up(&nn_minors_mutex);
    if (last) kfree(l);
    return 0;
}

loff_t nn_llseek(struct file *f, loff_t off, int whence)
{
    node_call c(f);
    if (!c.slot()) return -ENODEV;
    const mgmt_node *n = &c.slot()->node;
    loff_t base;
    // The values are the usual SEEK_SET, SEEK_CUR and SEEK_END.
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = f->f_pos;
        break;
    case 2:
        base = (loff_t)n->size;
        break;
    default:
        return -EINVAL;
    }
    loff_t to;
    // The end itself is a valid position, anything past it is not. With a size of 4096, whence 2
    // and off -96 give 4000, while off 1 gives 4097 and -EINVAL.
    if (__builtin_add_overflow(base, off, &to) || to < 0 || (u64)to > n->size) return -EINVAL;
    f->f_pos = to;
    return to;
}

u64 read_chunk(const mgmt_node *n)
{
    return n->type == 0 ? NN_CHUNK : n->write_block_size;
}

u64 write_chunk(const mgmt_node *n)
{
    // Writes of type 0 nodes go out in NN_CHUNK pieces, others in one write block or, with
    // double_write, two. The 2ull keeps the doubling in 64 bits.
    if (n->type == 0) return NN_CHUNK;
    return n->double_write ? 2ull * n->write_block_size : n->write_block_size;
}

ssize_t nn_read(struct file *f, char __user *ubuf, size_t count, loff_t *pos)
{
    node_call c(f);
    if (!c.slot()) return -ENODEV;
    mgmt_node *n = &c.slot()->node;
    // pread hands the position over without llseek's checks.
    if (*pos < 0 || (u64)*pos > n->size) return -EINVAL;
    // Cuts the request at the end of the node: size 10000, position 9000 and count 4096 leave
    // 1000. At the end nothing is left and the read returns 0.
    u64 left = std::min<u64>(count, n->size - (u64)*pos);
    if (!left) return 0;
    u64 chunk = read_chunk(n);
    // A node without a block size would give an empty buffer and a loop that moves nothing.
    if (!chunk) return -EINVAL;
    // The buffer holds one chunk at most. For 1200 bytes and a chunk of 512 the callback is asked
    // for 512, 512 and 176.
    u64 bsize = std::min(chunk, left);
    u8 *bounce = (u8 *)ncxcommon::tsr_alloc_vmkp(bsize);
    if (!bounce) return -ENOMEM;
    ssize_t total = 0;
    int err = 0;
    while (left) {
        u64 len = std::min(bsize, left), done = 0;
        err = n->read(n, (u64)*pos, len, &done, bounce);
        // These two codes do not stop the read: whatever the callback reports in done is still
        // copied out, and the code itself is dropped.
        if (err && err != -EUCLEAN && err != -EBADMSG) break;
        err = 0;
        // Keeps a callback that reports too much from making the copy run past the buffer or left
        // wrap below zero.
        done = std::min(done, len);
        if (copy_to_user(ubuf + total, bounce, done)) {
            FMM_ERR(nn_dbg, "Read failed. copy_to_user() failed.\n");
            err = -EFAULT;
            break;
        }
        *pos += (loff_t)done;
        total += (ssize_t)done;
        // A callback that delivers nothing ends the loop with the bytes read so far.
        if (!done || done >= left) break;
        left -= done;
    }
    ncxcommon::tsr_free_vmkp(bounce, bsize);
    return err ? err : total;
}

ssize_t nn_write(struct file *f, const char __user *ubuf, size_t count, loff_t *pos)
{
    node_call c(f);
    if (!c.slot()) return -ENODEV;
    mgmt_node *n = &c.slot()->node;
    // Asked again for each write, since the file may have changed hands since nn_open.
    if (!nn_admin(f)) return -EPERM;
    if (*pos < 0 || (u64)*pos > n->size) return -EINVAL;
    // Unlike a read, which returns 0 here, a write at the end reports that there is no room.
    if ((u64)*pos == n->size) return -ENOSPC;
    u64 left = std::min<u64>(count, n->size - (u64)*pos);
    if (!left) return 0;
    u64 chunk = write_chunk(n);
    if (!chunk) return -EINVAL;
    u64 bsize = std::min(chunk, left);
    u8 *bounce = (u8 *)ncxcommon::tsr_alloc_vmkp(bsize);
    if (!bounce) return -ENOMEM;
    ssize_t total = 0;
    int err = 0;
    while (left) {
        u64 len = std::min(bsize, left), done = 0;
        if (copy_from_user(bounce, ubuf + total, len)) {
            FMM_ERR(nn_dbg, "Could not write. copy_from_user()failed.\n");
            err = -EFAULT;
            break;
        }
        err = n->write(n, (u64)*pos, len, &done, bounce);
        if (err) break;
        // The same clamp as in nn_read; a short count makes the next round copy from where the
        // callback stopped.
        done = std::min(done, len);
        *pos += (loff_t)done;
        total += (ssize_t)done;
        // A callback that takes nothing would never let the loop end.
        if (!done || done >= left) break;
        left -= done;
    }
    ncxcommon::tsr_free_vmkp(bounce, bsize);
    return err ? err : total;
}

long nn_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    node_call c(f);
    nn_slot *s = c.slot();
    if (!s) return -ENODEV;
    if (!s->node.ioctl) return -ENOTTY;
    // Requests that hand the node data change it: the administrator's.
    if ((_IOC_DIR(cmd) & _IOC_WRITE) && !nn_admin(f)) return -EPERM;
    // Sampled once, so that the down and the up below match even if the setting changes during the
    // request. The semaphore belongs to the slot, so requests to different nodes do not wait for
    // each other.
    bool serial = READ_ONCE(ncxmgmt_serialize_ioctl) != 0;
    if (serial) down(&s->sem);
    long r = s->node.ioctl(&s->node, cmd, arg);
    if (serial) up(&s->sem);
    return r;
}

int nn_proc_read_info(ncxcommon::proc_reg *, char *buf, int len)
{
    int n = 0;
    // Held over the whole walk, so no node is registered or removed between two rows.
    down(&nn_minors_mutex);
    n += ncxcommon::scnprintf(buf + n, (size_t)(len - n), "GWID  MINOR  NAME\n");
    for (int m = 0; m < NN_MAX_MINORS; m++) {
        const nn_slot *s = &nn_table[m];
        if (!registered(s)) continue;
        n += ncxcommon::scnprintf(buf + n, (size_t)(len - n), "%4d  %5d  %s\n",
                                  (int)s->node.gateway, m, s->node.name);
    }
    up(&nn_minors_mutex);
    return n;
}

// Files of an earlier start may still point here (their node gone), so a
// restart must not rewrite the operations; only the owner is set at start.
file_operations nn_fops = {.owner = nullptr,
                           .llseek = nn_llseek,
                           .read = nn_read,
                           .write = nn_write,
                           .unlocked_ioctl = nn_ioctl,
                           .open = nn_open,
                           .release = nn_release};
} // namespace

int nn_register(const mgmt_node *node, int *minor)
{
    // minor works both ways. On entry it is -1 for the first free slot, or a position within the
    // gateway's block; on success it becomes the table index. Gateway 0 with position 3 gives
    // index 4.
    long first = (long)node->gateway * NN_MINORS_PER_GW + 1;
    long end = first + NN_MINORS_PER_GW;
    if (first < 0 || first > NN_MAX_MINORS - 1 || end > NN_MAX_MINORS - 1) return -EINVAL;
    if (*minor != -1 && (*minor < 0 || *minor >= NN_MINORS_PER_GW)) return -EINVAL;
    down(&nn_minors_mutex);
    int target = -1;
    // Runs through the whole block even once a free slot is found, because a later slot may
    // already carry the same name.
    for (long m = first; m < end; m++) {
        nn_slot *s = &nn_table[m];
        if (registered(s)) {
            if (!strncmp(s->node.name, node->name, NN_NAME_LEN)) {
                up(&nn_minors_mutex);
                return -EEXIST;
            }
        } else if (*minor == -1 && target < 0) {
            target = (int)m;
        }
    }
    if (*minor != -1) {
        target = (int)first + *minor;
        if (registered(&nn_table[target])) {
            up(&nn_minors_mutex);
            return -EBUSY;
        }
    }
    if (target < 0) {
        up(&nn_minors_mutex);
        return -ENOENT;
    }
    nn_slot *s = &nn_table[target];
    s->node = *node;
    s->node.name[NN_NAME_LEN - 1] = 0;
    // Major 0 asks the kernel to pick one. The mutex is held until the slot is filled in, so an
    // open that arrives at once waits in nn_open rather than finding a free slot.
    int major = register_chrdev(0, s->node.name, &nn_fops);
    if (major < 0) {
        printk("<3>%s: can't get major %d\n", ncxmgmt_feature_name, major);
        // free is still 1 at this point, so clearing the copied node is enough to undo the
        // attempt.
        memset(&s->node, 0, sizeof(s->node));
        up(&nn_minors_mutex);
        return major;
    }
    s->major = (u32)major;
    s->users = 0;
    s->free = 0;
    s->state = NN_STATE_REGISTERED;
    up(&nn_minors_mutex);
    *minor = target;
    return 0;
}

int __nn_unregister(int minor)
{
    // The caller holds nn_minors_mutex; nn_unregister is the variant that takes it.
    if (minor < 0 || minor >= NN_MAX_MINORS) return -EINVAL;
    nn_slot *s = &nn_table[minor];
    if (!registered(s)) return -ENOENT;
    NN_ASSERT(in_block(s->node.gateway, minor));
    // Open files are not cut off here, in contrast to nn_revoke.
    if (s->users) return -EBUSY;
    unregister_slot(s);
    return 0;
}

int nn_unregister(int minor)
{
    down(&nn_minors_mutex);
    int rc = __nn_unregister(minor);
    up(&nn_minors_mutex);
    return rc;
}

int nn_revoke(int minor)
{
    if (minor < 0 || minor >= NN_MAX_MINORS) return -EINVAL;
    down(&nn_minors_mutex);
    nn_slot *s = &nn_table[minor];
    if (!registered(s)) {
        up(&nn_minors_mutex);
        return -ENOENT;
    }
    FMM_ASSERT(in_block(s->node.gateway, minor));
    nn_live *l = s->live;
    u32 files = l ? l->files : 0;
    // References from nn_get cannot be withdrawn, so they block the removal. Two open files and
    // one nn_get make users 3 against files 2, hence -EBUSY.
    if (s->users != files) {
        up(&nn_minors_mutex);
        return -EBUSY;
    }
    if (l) {
        // Calls under way finish on the node; none of them takes the mutex.
        down_write(&l->ops);
        // The files keep the nn_live itself, and the last nn_release frees it. From here on their
        // calls find no node.
        l->slot = nullptr;
        up_write(&l->ops);
        s->live = nullptr;
        // nn_release no longer lowers the count once the slot pointer is null, so it is settled
        // here.
        s->users = 0;
    }
    unregister_slot(s);
    up(&nn_minors_mutex);
    return 0;
}

int nn_cleanup(u32 gateway)
{
    int first = (int)gateway * NN_MINORS_PER_GW + 1;
    if (gateway >= NN_MAX_GATEWAYS) return -EINVAL;
    down(&nn_minors_mutex);
    // Closing nodes refuse nn_open and nn_get, so the number of users can only fall while this
    // waits. On success they stay closing, ready to be unregistered.
    for (int m = first; m < first + NN_MINORS_PER_GW; m++)
        if (registered(&nn_table[m])) nn_table[m].state = NN_STATE_CLOSING;
    if (!block_has_users(gateway)) {
        up(&nn_minors_mutex);
        return 0;
    }
    up(&nn_minors_mutex);
    // The mutex is released for the sleep, as nn_release and nn_put need it to drop their users.
    schedule_timeout_interruptible(cleanup_wait_ticks);
    down(&nn_minors_mutex);
    // Tested before the users: an interrupted clean-up reopens the block even if it has just
    // become idle.
    if (signal_pending(current)) {
        reopen_block(gateway);
        up(&nn_minors_mutex);
        return -EINTR;
    }
    if (block_has_users(gateway)) {
        reopen_block(gateway);
        up(&nn_minors_mutex);
        return -EBUSY;
    }
    up(&nn_minors_mutex);
    return 0;
}

int nn_get(int minor)
{
    if (minor < 0 || minor >= NN_MAX_MINORS) return -EINVAL;
    down(&nn_minors_mutex);
    nn_slot *s = &nn_table[minor];
    int err = 0;
    if (!registered(s))
        err = -ENOENT;
    else if (s->state == NN_STATE_CLOSING)
        err = -ENOLINK;
    else if (!try_module_get(s->node.owner))
        err = -EINVAL;
    else
        s->users++;
    up(&nn_minors_mutex);
    return err;
}

int nn_put(int minor)
{
    if (minor < 0 || minor >= NN_MAX_MINORS) return -EINVAL;
    down(&nn_minors_mutex);
    nn_slot *s = &nn_table[minor];
    NN_ASSERT(registered(s) && s->users > 0);
    s->users--;
    // Done before the mutex is released, because afterwards the node may be unregistered and its
    // owner pointer cleared.
    module_put(s->node.owner);
    up(&nn_minors_mutex);
    return 0;
}

int nn_init_module(void)
{
    nn_table = (nn_slot *)ncxcommon::tsr_alloc_vmkp(table_bytes);
    if (!nn_table) return -ENOMEM;
    memset(nn_table, 0, table_bytes);
    for (int m = 0; m < NN_MAX_MINORS; m++) {
        nn_table[m].free = 1;
        nn_table[m].minor = (u32)m;
        nn_table[m].state = NN_STATE_UNREGISTERED;
        // Initialised once per slot. Registering and unregistering replace only the node, so the
        // semaphore survives them.
        sema_init(&nn_table[m].sem, 1);
    }
    sema_init(&nn_minors_mutex, 1);
    if (nn_fops.owner != THIS_MODULE) nn_fops.owner = THIS_MODULE;

    // The name is the module's own: the common module's features are global,
    // and both drivers serve "ncxmgmt".
    int rc = ncxcommon::fmmdebug_register_impl(ncxmgmt_feature_name, 23, 3, 0, &nn_dbg,
                                               FMM_REVISION, nullptr);
    if (rc) {
        printk("fmmdebug_register() failed for ncxmgmt. rc = %d\n", rc);
        ncxcommon::tsr_free_vmkp(nn_table, table_bytes);
        nn_table = nullptr;
        return rc;
    }
    memset(&nn_info_reg, 0, sizeof(nn_info_reg));
    // A failure here undoes the earlier steps in reverse order and is reported as -ENOENT,
    // whatever the call returned.
    if (ncxcommon::init_reg_single2(0, &nn_info_reg, "info", 0, 0x80, nn_dbg, nullptr)) {
        ncxcommon::fmmdebug_unregister(nn_dbg);
        nn_dbg = nullptr;
        ncxcommon::tsr_free_vmkp(nn_table, table_bytes);
        nn_table = nullptr;
        return -ENOENT;
    }
    nn_info_reg.show = nn_proc_read_info;
    return 0;
}

void nn_exit_module(void)
{
    // Goes first, since nn_proc_read_info walks the table freed below.
    ncxcommon::cleanup_some_registers2(&nn_info_reg, 1);
    ncxcommon::fmmdebug_unregister(nn_dbg);
    nn_dbg = nullptr;
    ncxcommon::tsr_free_vmkp(nn_table, table_bytes);
    nn_table = nullptr;
}

} // namespace NCX_NS
