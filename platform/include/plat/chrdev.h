// Character devices: a registry of majors with their file operations, and the
// user-space side (open, read, write, ioctl, close) that ncx and tests use.
//
// Each registered device has a node whose mode and owner decide who may open
// it: root-only (0600, uid 0, gid 0) until the operator changes the mode. An
// open file carries its opener's credentials.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "plat/cred.h"
#include "plat/ioctl.h"
#include "plat/types.h"
#include "plat/uaccess.h"

struct plat_module;

typedef unsigned int fmode_t;
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))

struct inode {
    dev_t i_rdev;
};
static inline unsigned int iminor(const struct inode *i) { return MINOR(i->i_rdev); }
static inline unsigned int imajor(const struct inode *i) { return MAJOR(i->i_rdev); }

struct file_operations;

// One open of a device; lives from open to the end of the last call on it.
struct file {
    fmode_t f_mode;
    unsigned int f_flags;
    loff_t f_pos;
    const struct file_operations *f_op;
    struct inode *f_inode;
    const struct cred *f_cred; // the opener's, for the life of the file
    void *private_data;
};

// Slots in declaration order (designated initialisers must follow it).
struct file_operations {
    plat_module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
};

// major 0 asks for a free one, which is returned; a fixed major returns 0.
// -EBUSY when the major is taken or none is free or fault point
// "register_chrdev" fires; -EINVAL for a bad major or missing operations.
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
// 0, or -EINVAL when `major` is not registered under `name`. Files still open
// keep working until they are closed.
int unregister_chrdev(unsigned int major, const char *name);

#define CHRDEV_NODE_MODE 0600u // a new node's mode: root only

namespace plat {
// Opens the device like a user's open(2): a handle >= 0 or a negative errno
// (-ENODEV when nothing is registered, -EACCES when the node's mode does not
// let the calling thread's credentials read or write as `mode` asks, the open
// operation's error). The module that owns the operations is held in use
// while the file is open.
int chrdev_open(const std::string &name, fmode_t mode, unsigned int minor = 0);
int chrdev_open(unsigned int major, unsigned int minor, fmode_t mode);
// `arg` is passed as it is: user memory it points to must be registered by
// the caller (plat::user_buffer), so bad pointers stay testable. `compat`
// takes the 32-bit entry. -ENOTTY when the device has no such entry or the
// handler answers -ENOIOCTLCMD; -EBADF for a bad handle.
long chrdev_ioctl(int handle, unsigned int cmd, unsigned long arg, bool compat = false);
// The buffer is registered as user memory for the call.
ssize_t chrdev_read(int handle, void *buf, size_t len);
ssize_t chrdev_write(int handle, const void *buf, size_t len);
// Positional I/O (pread/pwrite): at `pos`, leaving the file position alone;
// the device sees the position without its llseek. -EINVAL for a negative
// position.
ssize_t chrdev_pread(int handle, void *buf, size_t len, loff_t pos);
ssize_t chrdev_pwrite(int handle, const void *buf, size_t len, loff_t pos);
// lseek(2): the new position or a negative errno; -ESPIPE when the device
// has no llseek operation.
loff_t chrdev_llseek(int handle, loff_t offset, int whence);
// The handle is gone at once; the release operation runs when the last call
// still running on the file ends (at once when none runs). The release
// operation's result when it ran here, 0 when it is left to a running call,
// or -EBADF.
int chrdev_close(int handle);
// Closes every file still open, as the exit of the user process would; the
// number closed.
int chrdev_close_all();

// The operator's chmod of the node: 0, -ENODEV without such a device,
// -EPERM unless the caller owns the node or is the administrator. Open
// files keep what they were opened with.
int chrdev_chmod(const std::string &name, unsigned int mode);

struct chrdev_info {
    unsigned int major;
    std::string name;
    unsigned int mode; // permission bits of the node
    uid_t uid;
    gid_t gid;
};
std::vector<chrdev_info> chrdev_list();
int chrdev_open_count(); // files not yet closed
} // namespace plat
