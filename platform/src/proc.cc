// /proc entries: a flat registry of paths with read and write handlers.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <vector>

#include "internal.h"
#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/proc.h"

struct plat_proc_node {
    std::string path;
    proc_dir_entry entry{};
    plat_module *mod = nullptr; // the module that created the entry
    int users = 0;              // reads and writes in progress
    bool removed = false;
};

namespace {
std::mutex proc_mu;
std::condition_variable proc_cv;
std::map<std::string, plat_proc_node *> proc_nodes;

std::string entry_path(const char *name, const proc_dir_entry *parent)
{
    if (parent && parent->node)
        return parent->node->path + "/" + name;
    return name;
}

plat_proc_node *get_node(const std::string &path)
{
    std::lock_guard<std::mutex> g(proc_mu);
    auto it = proc_nodes.find(path);
    if (it == proc_nodes.end())
        return nullptr;
    it->second->users++;
    return it->second;
}

// Entries belong to root, as the kernel's do; the mode decides the rest. The
// mode is read once at open, like a file's permissions.
bool may_open(const proc_dir_entry &e, const struct cred &c, unsigned want)
{
    if (cred_capable(&c, CAP_DAC_OVERRIDE))
        return true;
    unsigned perm;
    if (c.uid == GLOBAL_ROOT_UID)
        perm = (e.mode >> 6) & 7;
    else if (c.gid == GLOBAL_ROOT_GID)
        perm = (e.mode >> 3) & 7;
    else
        perm = e.mode & 7;
    return (perm & want) == want;
}

void put_node(plat_proc_node *n)
{
    std::lock_guard<std::mutex> g(proc_mu);
    if (--n->users == 0)
        proc_cv.notify_all();
}

// Reads like the kernel's page-at-a-time /proc read: the handler fills one
// page from offset `off`. Without *start it wrote its text from the
// beginning, of which the part past `off` is new; with *start pointing into
// the page it delivered that many bytes there.
int read_all(const proc_dir_entry *e, std::string *out)
{
    std::vector<char> page(PAGE_SIZE);
    long off = 0;
    int eof = 0;
    // A handler that never ends is cut off rather than hanging the reader.
    constexpr size_t max_total = 64u << 20;
    while (!eof && out->size() < max_total) {
        char *start = nullptr;
        int n = e->read_proc(page.data(), &start, off, (int)PAGE_SIZE, &eof, e->data);
        if (n == 0)
            break;
        if (n < 0)
            return out->empty() ? n : 0;
        if (!start) {
            if (n > (int)PAGE_SIZE)
                n = (int)PAGE_SIZE;
            if (n <= off)
                break;
            out->append(page.data() + off, (size_t)(n - off));
            off = n;
        } else {
            char *end = page.data() + PAGE_SIZE;
            if (start < page.data() || start > end) {
                printk(KERN_ERR "proc: read handler of %s gave a start outside its page",
                       e->name);
                return out->empty() ? -EIO : 0;
            }
            if (n > end - start)
                n = (int)(end - start);
            out->append(start, (size_t)n);
            off += n;
        }
    }
    return 0;
}
} // namespace

proc_dir_entry *create_proc_entry(const char *name, unsigned short mode, proc_dir_entry *parent)
{
    if (!name || !*name || plat::fault_hit("create_proc_entry"))
        return nullptr;
    std::string path = entry_path(name, parent);
    std::lock_guard<std::mutex> g(proc_mu);
    if (proc_nodes.count(path))
        return nullptr;
    auto *n = new plat_proc_node;
    n->path = path;
    n->mod = plat::current_module();
    n->entry.name = n->path.c_str() + (path.size() - strlen(name));
    // No permission bits at all means readable by everyone, as in the kernel.
    n->entry.mode = (mode & 0777) ? mode : (unsigned short)(mode | 0444);
    n->entry.node = n;
    proc_nodes[path] = n;
    return &n->entry;
}

void remove_proc_entry(const char *name, proc_dir_entry *parent, const plat_site &site)
{
    plat_might_sleep("remove_proc_entry", site);
    if (!name)
        return;
    std::string path = entry_path(name, parent);
    std::unique_lock<std::mutex> lk(proc_mu);
    auto it = proc_nodes.find(path);
    if (it == proc_nodes.end()) {
        lk.unlock();
        printk(KERN_WARNING "proc: removing %s, which does not exist", path.c_str());
        return;
    }
    plat_proc_node *n = it->second;
    proc_nodes.erase(it);
    n->removed = true;
    // The handlers belong to the caller, which may go away once this returns.
    proc_cv.wait(lk, [&] { return n->users == 0; });
    lk.unlock();
    delete n;
}

namespace plat {
int proc_read(const std::string &path, std::string *out)
{
    out->clear();
    plat_proc_node *n = get_node(path);
    if (!n)
        return -ENOENT;
    int err = -EIO;
    if (!may_open(n->entry, *current_cred(), 4))
        err = -EACCES;
    else if (n->entry.read_proc) {
        module_scope scope(n->mod);
        err = read_all(&n->entry, out);
    }
    put_node(n);
    return err;
}

long proc_write(const std::string &path, const std::string &text)
{
    plat_proc_node *n = get_node(path);
    if (!n)
        return -ENOENT;
    long r = -EIO;
    struct cred opener = *current_cred();
    if (!may_open(n->entry, opener, 2)) {
        r = -EACCES;
    } else if (n->entry.write_proc) {
        // The handler sees the text as user memory, as from write(2).
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        user_buffer ub((const void *)copy.data(), text.size());
        struct file f {};
        f.f_mode = FMODE_WRITE;
        f.f_cred = &opener;
        module_scope scope(n->mod);
        r = n->entry.write_proc(&f, copy.data(), text.size(), n->entry.data);
    }
    put_node(n);
    return r;
}

std::vector<std::string> proc_list()
{
    std::lock_guard<std::mutex> g(proc_mu);
    std::vector<std::string> v;
    for (auto &kv : proc_nodes)
        v.push_back(kv.first);
    return v;
}
} // namespace plat
