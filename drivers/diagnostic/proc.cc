// The character device "ncx-fmm": its ioctls (native and 32-bit entry) and
// the dispatch of management requests to the components by module number.
#include <cstring>

#include "fmm_dev.h"
#include "fmm_log.h"
#include "ncxcommon.h"

namespace ncxcommon
{

namespace
{
// Serves ioctls on a character device and passes management requests to callbacks that other
// modules register in a small table. A request is copied from user space, checked for privilege
// where the command calls for it, and then goes to the register code, the event code or a callback
// slot; the 32-bit entry first turns its narrower record into the native one and joins the same
// path. The callback table is shared under mgmt_rwsem: dispatch holds it for reading, while
// registering, unregistering and resetting hold it for writing.
struct mgmt_slot {
    mgmt_callback fn;
    plat_module *mod; // the callback runs as its module
};

// The first index is the module number, the second the slot. A null fn marks a free slot, so
// zeroing the table empties it. Touch it only with mgmt_rwsem held.
mgmt_slot mgmt_callbacks[FMM_MGMT_MODULES][FMM_MGMT_SLOTS];
DECLARE_RWSEM(mgmt_rwsem);
unsigned major;

// Changing state through the device takes the administrator, both as the
// caller and as the one who opened the file: neither a handed-over file nor
// a privileged caller working on an unprivileged opener's file will do.
bool fmm_admin(const struct file *f)
{
    return capable(CAP_SYS_ADMIN) && cred_capable(f->f_cred, CAP_SYS_ADMIN);
}

void *user_ptr(u64 addr)
{
    return (void *)(uintptr_t)addr;
}

long fmm_proc_ioctl(struct file *f, unsigned long arg)
{
    fmm_proc_req req;
    if (copy_from_user(&req, user_ptr(arg), sizeof(req))) {
        FMM_ERR(nullptr, "Invalid user buffer provided for fmm configuration.\n");
        return -EFAULT;
    }
    // The check reads the kernel's copy of op, so user space cannot swap the operation between the
    // check and the request.
    if (req.op == FMM_PROC_WRITE && !fmm_admin(f)) return -EPERM;
    int res = fmm_process_proc_request(&req);
    if (res < 0) return res;
    // The whole record goes back because the request updates iterator and len: the caller passes
    // the iterator in again to continue a long read.
    if (copy_to_user(user_ptr(arg), &req, sizeof(req))) {
        FMM_ERR(nullptr, "Error: Copy to user failed, trying to copy %zu bytes.\n", sizeof(req));
        return -EFAULT;
    }
    return res;
}

long fmm_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case FMM_IOC_EVENT_REGISTER:
        return async_event_register(f);
    case FMM_IOC_EVENT_UNREGISTER:
        async_event_unregister(f);
        return 0;
    case FMM_IOC_EVENT_PUT:
        if (!(f->f_mode & FMODE_WRITE) || !fmm_admin(f)) return -EPERM;
        return async_event_put_user(arg);
    case FMM_IOC_EVENT_GET:
        return async_event_get(f, arg);
    case FMM_IOC_MGMT: {
        if (!fmm_admin(f)) return -EPERM;
        fmm_mgmt_req req;
        if (copy_from_user(&req, user_ptr(arg), sizeof(req))) {
            FMM_ERR(nullptr, "Invalid user buffer provided for fmm configuration.\n");
            return -EFAULT;
        }
        return fmm_process_mgmt_request(&req, 0);
    }
    case FMM_IOC_PROC:
        return fmm_proc_ioctl(f, arg);
    default:
        return -ENOTTY;
    }
}

// The 32-bit record read field by field into a native one.
bool proc_req_from_compat(fmm_proc_req *req, const fmm_proc_req32 __user *u)
{
    // The 32-bit record holds buf and len as 32-bit values, so they are read into locals of that
    // size and then zero-extended into the native fields.
    u32 buf, len;
    if (copy_from_user(&req->version, &u->version, sizeof(req->version)) ||
        copy_from_user(&req->iterator, &u->iterator, sizeof(req->iterator)) ||
        copy_from_user(&req->op, &u->op, sizeof(req->op)) ||
        copy_from_user(req->reg_name, u->reg_name, sizeof(req->reg_name)) ||
        copy_from_user(req->feature, u->feature, sizeof(req->feature)) ||
        copy_from_user(&buf, &u->buf, sizeof(buf)) || copy_from_user(&len, &u->len, sizeof(len)) ||
        copy_from_user(&req->blocking, &u->blocking, sizeof(req->blocking)))
        return false;
    req->buf = buf;
    req->len = len;
    return true;
}

// Returns just the fields a caller needs to continue; buf and the names stay as user space wrote
// them. Narrowing len loses nothing, since a successful request leaves it no larger than
// FMM_PROC_MAX_BUF.
bool proc_req_to_compat(fmm_proc_req32 __user *u, const fmm_proc_req *req)
{
    u32 len = (u32)req->len;
    return !copy_to_user(&u->version, &req->version, sizeof(req->version)) &&
           !copy_to_user(&u->iterator, &req->iterator, sizeof(req->iterator)) &&
           !copy_to_user(&u->op, &req->op, sizeof(req->op)) &&
           !copy_to_user(&u->len, &len, sizeof(len));
}

long fmm_compat_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case FMM_IOC_MGMT32: {
        if (!fmm_admin(f)) return -EPERM;
        fmm_mgmt_req32 r32;
        if (copy_from_user(&r32, user_ptr(arg), sizeof(r32))) {
            FMM_ERR(nullptr, "Invalid user buffer provided for fmm configuration.\n");
            return -EFAULT;
        }
        // The initializer is positional: the order here must follow the field order of
        // fmm_mgmt_req.
        fmm_mgmt_req req = {r32.version, r32.module, r32.addr, r32.len};
        return fmm_process_mgmt_request(&req, 1);
    }
    case FMM_IOC_PROC32: {
        auto *u = (fmm_proc_req32 __user *)user_ptr(arg);
        fmm_proc_req req;
        memset(&req, 0, sizeof(req));
        if (!proc_req_from_compat(&req, u)) {
            FMM_ERR(nullptr, "Error: Copy from user failed for fmm proc configuration.\n");
            return -EFAULT;
        }
        if (req.op == FMM_PROC_WRITE && !fmm_admin(f)) return -EPERM;
        int res = fmm_process_proc_request(&req);
        if (res < 0) return res;
        if (!proc_req_to_compat(u, &req)) {
            FMM_ERR(nullptr, "Copy to user failed, error %d while trying to copy %zu bytes.\n",
                    -EFAULT, sizeof(fmm_proc_req));
            return -EFAULT;
        }
        // A positive result of the request is not passed on here, unlike in fmm_proc_ioctl; the
        // 32-bit caller learns the length from len.
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

int fmm_release(struct inode *, struct file *f)
{
    // Runs when the last reference to the open file goes, so no event registration outlives its
    // file.
    async_event_unregister(f);
    return 0;
}

file_operations fmm_dev_fops;

// A callback slot's result; an empty slot does not serve the request.
int call_slot(const mgmt_slot &s, const fmm_mgmt_req *req, int compat)
{
    if (!s.fn) return -ENODEV;
    plat::module_scope scope(s.mod);
    return s.fn(req->addr, req->len, compat);
}
} // namespace

int fmm_create_mgmt_device(void)
{
    // Files opened before a reload of `d` may still use the operations.
    fmm_dev_fops.owner = THIS_MODULE;
    fmm_dev_fops.unlocked_ioctl = fmm_ioctl;
    fmm_dev_fops.compat_ioctl = fmm_compat_ioctl;
    fmm_dev_fops.release = fmm_release;
    // Major 0 asks the kernel to pick a free number, which it returns as a positive value. The
    // operations must be complete before this call, because an open can follow at once.
    int res = register_chrdev(0, FMM_DEVICE_NAME, &fmm_dev_fops);
    if (res <= 0) {
        FMM_ERR(nullptr, "Failed to allocate device region for fmm management with err : %d\n",
                res);
        return res ? res : -EINVAL;
    }
    major = (unsigned)res;
    return 0;
}

void fmm_cleanup_mgmt_device(void)
{
    unregister_chrdev(major, FMM_DEVICE_NAME);
    major = 0;
}

// Taking the write side waits for callbacks still running, since dispatch keeps the read side
// during the call.
void fmm_mgmt_module_reset(void)
{
    down_write(&mgmt_rwsem);
    memset(mgmt_callbacks, 0, sizeof(mgmt_callbacks));
    up_write(&mgmt_rwsem);
}

// Puts fn into the module's first free slot and records the calling module as the one to run it
// as. The same function registered twice takes two slots.
int fmmdebug_register_mgmt_callback(u32 module, mgmt_callback fn)
{
    if (module >= FMM_MGMT_MODULES) {
        FMM_ERR(nullptr, "Invalid module given for fmm configuration.\n");
        return -EINVAL;
    }
    if (!fn) return -EINVAL;
    // Stays -EEXIST unless the loop finds a free slot, so a full row refuses the callback.
    int res = -EEXIST;
    down_write(&mgmt_rwsem);
    for (mgmt_slot &s : mgmt_callbacks[module]) {
        if (s.fn) continue;
        s.fn = fn;
        s.mod = plat::current_module();
        res = 0;
        break;
    }
    up_write(&mgmt_rwsem);
    if (res) FMM_ERR(nullptr, "Invalid module given for fmm configuration.\n");
    return res;
}

// Clears the first slot that holds fn. Once this returns, that slot's callback is no longer
// running, because the write lock waits for dispatch to finish. A callback must therefore not
// register or unregister from inside itself: it would wait for its own read lock.
int fmmdebug_unregister_mgmt_callback(u32 module, mgmt_callback fn)
{
    if (module >= FMM_MGMT_MODULES) {
        FMM_ERR(nullptr, "Invalid module given for fmm configuration.\n");
        return -EINVAL;
    }
    int res = -ENOENT;
    down_write(&mgmt_rwsem);
    for (mgmt_slot &s : mgmt_callbacks[module]) {
        // A null fn would otherwise match an empty slot and report success.
        if (!fn || s.fn != fn) continue;
        s = {};
        res = 0;
        break;
    }
    up_write(&mgmt_rwsem);
    return res;
}

int fmm_process_mgmt_request(const fmm_mgmt_req *req, int compat)
{
    if (req->version != FMM_REQ_VERSION) {
        FMM_ERR(nullptr, "Version mismatch in fmm configuration, expected: %d, found: %d.\n",
                FMM_REQ_VERSION, req->version);
        return -EINVAL;
    }
    if (req->module >= FMM_MGMT_MODULES) {
        FMM_ERR(nullptr, "Invalid module given for fmm configuration.\n");
        return -EINVAL;
    }
    down_read(&mgmt_rwsem);
    int res = call_slot(mgmt_callbacks[req->module][0], req, compat);
    // The second slot is tried when the first is empty, and also when the first callback itself
    // answers -ENODEV. Any other result, error or not, ends the dispatch.
    if (res == -ENODEV) res = call_slot(mgmt_callbacks[req->module][1], req, compat);
    up_read(&mgmt_rwsem);
    return res;
}

} // namespace ncxcommon
