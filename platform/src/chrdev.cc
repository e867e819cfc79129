// Character devices: majors with their operations, and open files that user
// space (ncx, tests) works on through handles.
#include <map>
#include <memory>

#include "internal.h"
#include "plat/chrdev.h"

namespace {
// Highest major a caller may ask for; larger ones get -EINVAL.
constexpr unsigned max_major = 511;
// The search for a free major starts here and goes down to 1.
constexpr unsigned first_dynamic_major = 254;

// One registration, shared by the table and the files opened through it, so it outlives
// unregister_chrdev while a file still uses it.
struct chrdev_reg {
    unsigned major;
    std::string name;
    // Not copied: the table must stay valid for as long as the registration or an open file refers
    // to it.
    const file_operations *fops;
    plat_module *mod; // the module that registered the device
    unsigned mode = CHRDEV_NODE_MODE; // node permissions, under cd_mu
    uid_t uid = GLOBAL_ROOT_UID;
    gid_t gid = GLOBAL_ROOT_GID;
};

struct open_file {
    struct file f {};
    struct inode ino {};
    // The opener's credentials as they were at open; f.f_cred points here, so it is valid as long
    // as this object.
    struct cred cred {};
    std::shared_ptr<chrdev_reg> reg;
    plat_module *owner = nullptr; // held in use while the file exists
    // Calls running on the file, and whether it was closed (both under
    // cd_mu): the release runs once the last of them is done, as the
    // kernel's last fput does.
    int users = 0;
    bool closed = false;
    ~open_file() { module_put(owner); }
};

std::mutex cd_mu;
// Keyed by major. Key 0 does not occur, since 0 asks for a dynamic major.
std::map<unsigned, std::shared_ptr<chrdev_reg>> regs;
std::map<int, std::shared_ptr<open_file>> files;
// Only counts up, under cd_mu, so an old handle does not come to name a newer file.
int next_handle = 3;

// Must be called without cd_mu, since it runs driver code, and once per file: either chrdev_close
// finds no users, or the last file_use finds the file closed.
int run_release(open_file &of)
{
    if (!of.f.f_op->release)
        return 0;
    plat::module_scope scope(of.reg->mod);
    return of.f.f_op->release(&of.ino, &of.f);
}

// A call's hold on an open file: a close while it runs leaves the release
// to the last call to end.
class file_use {
  public:
    explicit file_use(int h)
    {
        std::lock_guard<std::mutex> g(cd_mu);
        auto it = files.find(h);
        if (it == files.end())
            return;
        of_ = it->second;
        of_->users++;
    }
    ~file_use()
    {
        if (!of_)
            return;
        bool last;
        {
            std::lock_guard<std::mutex> g(cd_mu);
            // Decided under the lock together with the count. A closed file has left the table, so
            // its count can no longer rise and only one call sees zero.
            last = --of_->users == 0 && of_->closed;
        }
        // Outside the lock, and with of_ still holding the file, so the module is put only after
        // its release handler returned. The result is dropped, as chrdev_close has already
        // returned 0.
        if (last)
            run_release(*of_);
    }
    file_use(const file_use &) = delete;
    file_use &operator=(const file_use &) = delete;
    open_file *operator->() const { return of_.get(); }
    explicit operator bool() const { return of_ != nullptr; }

  private:
    std::shared_ptr<open_file> of_;
};

bool file_exists(int h)
{
    std::lock_guard<std::mutex> g(cd_mu);
    return files.count(h) != 0;
}

long ioctl_result(long r) { return r == -ENOIOCTLCMD ? -ENOTTY : r; }

// The permission bits of the node that apply to `c`, as rwx in bits 2..0.
unsigned node_perm(const chrdev_reg &r, const struct cred &c)
{
    if (c.uid == r.uid)
        return (r.mode >> 6) & 7;
    if (c.gid == r.gid)
        return (r.mode >> 3) & 7;
    return r.mode & 7;
}

bool may_open(const chrdev_reg &r, const struct cred &c, fmode_t mode)
{
    if (cred_capable(&c, CAP_DAC_OVERRIDE))
        return true;
    // Every requested bit must be granted. With mode 0640 a group member opening for read and
    // write wants 6, has 4, and is refused.
    unsigned want = ((mode & FMODE_READ) ? 4u : 0u) | ((mode & FMODE_WRITE) ? 2u : 0u);
    std::lock_guard<std::mutex> g(cd_mu);
    return (node_perm(r, c) & want) == want;
}
} // namespace

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    if (!name || !fops || major > max_major)
        return -EINVAL;
    if (plat::fault_hit("register_chrdev"))
        return -EBUSY;
    std::lock_guard<std::mutex> g(cd_mu);
    unsigned m = major;
    if (m == 0) {
        // With 254 and 253 taken this picks 252; m stays 0 when nothing is free.
        for (unsigned c = first_dynamic_major; c > 0 && !m; c--)
            if (!regs.count(c))
                m = c;
        if (!m)
            return -EBUSY;
    } else if (regs.count(m)) {
        return -EBUSY;
    }
    regs[m] = std::make_shared<chrdev_reg>(chrdev_reg{m, name, fops, plat::current_module()});
    // A dynamic request learns its major from the result; a fixed one gets 0 on success.
    return major == 0 ? (int)m : 0;
}

int unregister_chrdev(unsigned int major, const char *name)
{
    std::lock_guard<std::mutex> g(cd_mu);
    auto it = regs.find(major);
    if (it == regs.end() || !name || it->second->name != name)
        return -EINVAL;
    // Open files keep their own reference to the registration and go on working; only new opens
    // fail.
    regs.erase(it);
    return 0;
}

namespace plat {
// Callers must have dropped cd_mu: may_open and the final insert take it, and the driver's open
// handler runs in between.
static int open_reg(std::shared_ptr<chrdev_reg> reg, unsigned minor, fmode_t mode)
{
    if (!reg)
        return -ENODEV;
    const file_operations *fops = reg->fops;
    if (!may_open(*reg, *current_cred(), mode))
        return -EACCES;
    if (!try_module_get(fops->owner))
        return -ENODEV;
    auto of = std::make_shared<open_file>();
    // From here on each early return drops the module reference through the destructor of
    // open_file.
    of->owner = fops->owner;
    of->reg = reg;
    of->cred = *current_cred();
    of->f.f_cred = &of->cred;
    of->ino.i_rdev = MKDEV(reg->major, minor);
    of->f.f_mode = mode;
    of->f.f_op = fops;
    of->f.f_inode = &of->ino;
    if (fops->open) {
        module_scope scope(reg->mod);
        int err = fops->open(&of->ino, &of->f);
        // A failed open gets no release call; the file was not yet in the table.
        if (err)
            return err;
    }
    // The handle is published only after the driver's open succeeded, so no other call can reach a
    // half-opened file.
    std::lock_guard<std::mutex> g(cd_mu);
    int h = next_handle++;
    files[h] = of;
    return h;
}

int chrdev_open(const std::string &name, fmode_t mode, unsigned int minor)
{
    std::shared_ptr<chrdev_reg> reg;
    {
        std::lock_guard<std::mutex> g(cd_mu);
        // If several majors share a name, the lowest one wins, by map order.
        for (auto &kv : regs)
            if (kv.second->name == name) {
                reg = kv.second;
                break;
            }
    }
    return open_reg(reg, minor, mode);
}

int chrdev_open(unsigned int major, unsigned int minor, fmode_t mode)
{
    std::shared_ptr<chrdev_reg> reg;
    {
        std::lock_guard<std::mutex> g(cd_mu);
        auto it = regs.find(major);
        if (it != regs.end())
            reg = it->second;
    }
    return open_reg(reg, minor, mode);
}

long chrdev_ioctl(int handle, unsigned int cmd, unsigned long arg, bool compat)
{
    file_use of(handle);
    if (!of)
        return -EBADF;
    const file_operations *fops = of->f.f_op;
    // Declared after the file_use, so it ends first; a release run by that destructor opens its
    // own scope.
    module_scope scope(of->reg->mod);
    // A compat call does not fall back to the native handlers.
    if (compat)
        return fops->compat_ioctl ? ioctl_result(fops->compat_ioctl(&of->f, cmd, arg)) : -ENOTTY;
    if (fops->unlocked_ioctl)
        return ioctl_result(fops->unlocked_ioctl(&of->f, cmd, arg));
    if (fops->ioctl)
        return ioctl_result(fops->ioctl(&of->ino, &of->f, cmd, arg));
    return -ENOTTY;
}

namespace {
ssize_t do_read(int handle, void *buf, size_t len, loff_t *pos)
{
    file_use of(handle);
    if (!of)
        return -EBADF;
    // Checked before the handler, so a file not opened for reading gives -EBADF even if the driver
    // has no read.
    if (!(of->f.f_mode & FMODE_READ))
        return -EBADF;
    if (!of->f.f_op->read)
        return -EINVAL;
    user_buffer ub(buf, len, true);
    module_scope scope(of->reg->mod);
    // Without an explicit position the handler works on the file's own f_pos.
    return of->f.f_op->read(&of->f, (char *)buf, len, pos ? pos : &of->f.f_pos);
}

ssize_t do_write(int handle, const void *buf, size_t len, loff_t *pos)
{
    file_use of(handle);
    if (!of)
        return -EBADF;
    if (!(of->f.f_mode & FMODE_WRITE))
        return -EBADF;
    if (!of->f.f_op->write)
        return -EINVAL;
    user_buffer ub(buf, len);
    module_scope scope(of->reg->mod);
    return of->f.f_op->write(&of->f, (const char *)buf, len, pos ? pos : &of->f.f_pos);
}
} // namespace

ssize_t chrdev_read(int handle, void *buf, size_t len)
{
    return do_read(handle, buf, len, nullptr);
}

ssize_t chrdev_write(int handle, const void *buf, size_t len)
{
    return do_write(handle, buf, len, nullptr);
}

ssize_t chrdev_pread(int handle, void *buf, size_t len, loff_t pos)
{
    // A bad handle takes precedence over a bad position.
    if (pos < 0)
        return file_exists(handle) ? -EINVAL : -EBADF;
    // The handler advances this local copy, so f_pos stays as it was.
    return do_read(handle, buf, len, &pos);
}

ssize_t chrdev_pwrite(int handle, const void *buf, size_t len, loff_t pos)
{
    if (pos < 0)
        return file_exists(handle) ? -EINVAL : -EBADF;
    return do_write(handle, buf, len, &pos);
}

loff_t chrdev_llseek(int handle, loff_t offset, int whence)
{
    file_use of(handle);
    if (!of)
        return -EBADF;
    if (!of->f.f_op->llseek)
        return -ESPIPE;
    module_scope scope(of->reg->mod);
    // f_pos is not updated here; that is left to the driver's handler.
    return of->f.f_op->llseek(&of->f, offset, whence);
}

int chrdev_close(int handle)
{
    std::shared_ptr<open_file> of;
    {
        std::lock_guard<std::mutex> g(cd_mu);
        auto it = files.find(handle);
        if (it == files.end())
            return -EBADF;
        of = it->second;
        // Later calls on the handle get -EBADF at once, even while the release is still pending.
        files.erase(it);
        of->closed = true;
        if (of->users)
            return 0; // the last running call releases
    }
    return run_release(*of);
}

int chrdev_chmod(const std::string &name, unsigned int mode)
{
    const struct cred *c = current_cred();
    std::lock_guard<std::mutex> g(cd_mu);
    for (auto &kv : regs) {
        chrdev_reg &r = *kv.second;
        if (r.name != name)
            continue;
        if (c->uid != r.uid && !cred_capable(c, CAP_SYS_ADMIN))
            return -EPERM;
        // Affects later opens only, since permissions are not checked again on open files.
        r.mode = mode & 07777u;
        return 0;
    }
    return -ENODEV;
}

int chrdev_close_all()
{
    // The handles are copied first because chrdev_close takes cd_mu itself and runs driver code.
    std::vector<int> handles;
    {
        std::lock_guard<std::mutex> g(cd_mu);
        for (auto &kv : files)
            handles.push_back(kv.first);
    }
    int n = 0;
    for (int h : handles)
        if (chrdev_close(h) != -EBADF)
            n++;
    return n;
}

std::vector<chrdev_info> chrdev_list()
{
    std::lock_guard<std::mutex> g(cd_mu);
    std::vector<chrdev_info> v;
    for (auto &kv : regs)
        v.push_back({kv.first, kv.second->name, kv.second->mode, kv.second->uid, kv.second->gid});
    return v;
}

int chrdev_open_count()
{
    std::lock_guard<std::mutex> g(cd_mu);
    // Files closed but still waiting for their last call are not included.
    return (int)files.size();
}
} // namespace plat
