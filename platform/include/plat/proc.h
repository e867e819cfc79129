// /proc entries with read and write handlers.
#pragma once

#include <string>
#include <vector>

#include "plat/types.h"
#include "plat/uaccess.h"

struct file;
typedef long off_t_;

// The read handler fills at most one page (count <= PAGE_SIZE) from offset
// `off`; it sets *eof when done and may point *start into the page.
typedef int(read_proc_t)(char *page, char **start, long off, int count, int *eof, void *data);
// The write handler gets user memory.
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count,
                          void *data);

struct proc_dir_entry {
    const char *name;
    unsigned short mode;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    void *data;
    struct plat_proc_node *node; // platform bookkeeping
};

// Null when the name exists or fault point "create_proc_entry" fires.
proc_dir_entry *create_proc_entry(const char *name, unsigned short mode, proc_dir_entry *parent);
// Waits for readers and writers still in the entry's handlers (a sleep:
// refused in atomic context).
void remove_proc_entry(const char *name, proc_dir_entry *parent,
                       const plat_site &site = PLAT_HERE);

namespace plat {
// As the calling task's read of /proc/PATH: 0 and the text, or a negative
// errno (-EACCES when the entry's mode, owner root, refuses the caller).
int proc_read(const std::string &path, std::string *out);
// As the calling task's write: -EACCES when the mode refuses it, otherwise the
// handler's result (bytes taken or a negative errno). The handler's file
// carries the writer's credentials in f_cred.
long proc_write(const std::string &path, const std::string &text);
std::vector<std::string> proc_list();
} // namespace plat
