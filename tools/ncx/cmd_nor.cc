// The NOR management nodes as a user-space tool uses them: the character
// devices "ncxmgmt<drive>-<partition>" opened with the caller's credentials,
// read, written and positioned like files, and their 'N' requests (info,
// erase, option). Reads go to host files and writes come from them, so a
// partition can be saved and written back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "commands.h"
#include "plat/chrdev.h"

// The requests and the info record as the driver lays them out.
#include "../../drivers/qsim/include/nn_ioctl.h"

namespace ncx
{
namespace
{
using ncxv3::nn_erase_req;
using ncxv3::nn_info_record;

constexpr size_t piece = 64 * 1024; // what one read or write call moves
constexpr u64 max_shown = 256;      // bytes a read without a file prints

// Nodes the operator opened, by name; each holds its position until
// `nor close` (or the end of the run).
std::map<std::string, int> &open_files()
{
    static std::map<std::string, int> f;
    return f;
}

std::string node_of(const std::string &arg)
{
    static const std::string prefix = "/dev/";
    return arg.compare(0, prefix.size(), prefix) == 0 ? arg.substr(prefix.size()) : arg;
}

// The operator's open file of the node, or a fresh one (closed with the
// object) for a single command.
class node_file
{
  public:
    node_file(const std::string &node, fmode_t mode)
    {
        auto it = open_files().find(node);
        if (it != open_files().end()) {
            h_ = it->second;
            return;
        }
        h_ = plat::chrdev_open(node, mode);
        own_ = h_ >= 0;
    }
    ~node_file()
    {
        if (own_) plat::chrdev_close(h_);
    }
    node_file(const node_file &) = delete;
    node_file &operator=(const node_file &) = delete;
    int handle() const { return h_; }

  private:
    int h_ = -1;
    bool own_ = false;
};

bool parse_u64(const std::string &s, u64 *out)
{
    unsigned long long v = 0;
    if (!parse_number(s, 0, ~0ull, &v)) return false;
    *out = v;
    return true;
}

// A number with an optional leading '-'.
bool parse_s64(const std::string &s, s64 *out)
{
    bool neg = !s.empty() && s[0] == '-';
    unsigned long long v = 0;
    if (!parse_number(neg ? s.substr(1) : s, 0, neg ? (1ull << 63) : (1ull << 63) - 1, &v))
        return false;
    *out = neg ? (s64)(0 - v) : (s64)v;
    return true;
}

// Reads up to `len` bytes (all of the node when `len` is ~0) at the file's
// position into `out`; the bytes read, or the read's negative errno.
s64 read_all(int h, u64 len, std::vector<u8> *out)
{
    std::vector<u8> buf(piece);
    u64 total = 0;
    while (total < len) {
        size_t want = (size_t)std::min<u64>(piece, len - total);
        ssize_t n = plat::chrdev_read(h, buf.data(), want);
        if (n < 0) return n;
        if (n == 0) break;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
        total += (u64)n;
    }
    return (s64)total;
}

s64 write_all(int h, const std::vector<u8> &data)
{
    u64 total = 0;
    while (total < data.size()) {
        size_t want = std::min<size_t>(piece, data.size() - total);
        ssize_t n = plat::chrdev_write(h, data.data() + total, want);
        if (n < 0) return n;
        if (n == 0) break;
        total += (u64)n;
    }
    return (s64)total;
}

// A host file to write into a node: a regular file no longer than the node
// (`max` bytes). A FIFO or a device is refused before it is opened: one
// would wait for a writer, the other may never end. Empty, or why not.
std::string load_file(const std::string &path, u64 max, std::vector<u8> *out)
{
    const std::string not_regular = "not a regular file";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return not_regular;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    std::string bad;
    if (fstat(fd, &st) != 0)
        bad = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        bad = not_regular;
    std::vector<u8> buf(piece);
    while (bad.empty()) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bad = strerror(errno);
        if (n <= 0) break;
        if ((u64)n > max - out->size())
            bad = "longer than the node (" + std::to_string(max) + " bytes)";
        else
            out->insert(out->end(), buf.begin(), buf.begin() + n);
    }
    close(fd);
    return bad;
}

// The node's size, from its info request: 0 or a negative errno.
long node_size(int h, u64 *size)
{
    nn_info_record r;
    memset(&r, 0, sizeof(r));
    long rc;
    {
        plat::user_buffer ub(&r, sizeof(r));
        rc = plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r);
    }
    *size = r.size;
    return rc < 0 ? rc : 0;
}

bool save_file(const std::string &path, const std::vector<u8> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

int nor_failed(const char *what, const std::string &node, long err)
{
    return fail("nor %s %s: %s", what, node.c_str(), errno_text((int)err).c_str());
}

int nor_list()
{
    for (const auto &d : plat::chrdev_list())
        if (d.name.rfind(NN_NAME_PREFIX, 0) == 0)
            printf("node %s: major %u mode %04o\n", d.name.c_str(), d.major, d.mode);
    return 0;
}

int nor_open(const args_t &args)
{
    const std::string node = node_of(args[2]);
    fmode_t mode = FMODE_READ;
    if (args.size() == 4 && args[3] == "rw")
        mode |= FMODE_WRITE;
    else if (args.size() == 4 && args[3] != "ro")
        return fail("usage: nor open NODE [ro|rw]");
    if (open_files().count(node)) return fail("nor open %s: already open", node.c_str());
    int h = plat::chrdev_open(node, mode);
    if (h < 0) return nor_failed("open", node, h);
    open_files()[node] = h;
    printf("nor %s: open %s\n", node.c_str(), mode & FMODE_WRITE ? "read-write" : "read-only");
    return 0;
}

int nor_close(const std::string &node)
{
    auto it = open_files().find(node);
    if (it == open_files().end()) return fail("nor close %s: not open", node.c_str());
    plat::chrdev_close(it->second);
    open_files().erase(it);
    printf("nor %s: closed\n", node.c_str());
    return 0;
}

int nor_seek(const args_t &args)
{
    const std::string node = node_of(args[2]);
    s64 off = 0;
    if (!parse_s64(args[3], &off)) return fail("nor seek: bad offset %s", args[3].c_str());
    int whence = 0;
    if (args.size() == 5) {
        if (args[4] == "cur")
            whence = 1;
        else if (args[4] == "end")
            whence = 2;
        else if (args[4] != "set")
            return fail("usage: nor seek NODE OFFSET [set|cur|end]");
    }
    auto it = open_files().find(node);
    if (it == open_files().end()) return fail("nor seek %s: not open", node.c_str());
    loff_t r = plat::chrdev_llseek(it->second, off, whence);
    if (r < 0) return nor_failed("seek", node, (long)r);
    printf("nor %s: position %lld\n", node.c_str(), (long long)r);
    return 0;
}

// nor read NODE LENGTH [FILE]: at the position of the open file (or from
// the start of a fresh one), stopping at the end of the node.
int nor_read(const args_t &args)
{
    const std::string node = node_of(args[2]);
    u64 len = 0;
    if (!parse_u64(args[3], &len)) return fail("nor read: bad length %s", args[3].c_str());
    if (args.size() == 4 && len > max_shown)
        return fail("nor read: at most %" PRIu64 " bytes without a file", max_shown);
    node_file f(node, FMODE_READ);
    if (f.handle() < 0) return nor_failed("read", node, f.handle());
    std::vector<u8> data;
    s64 n = read_all(f.handle(), len, &data);
    if (n < 0) return nor_failed("read", node, (long)n);
    if (args.size() == 5) {
        if (!save_file(args[4], data))
            return fail("nor read: cannot write %s: %s", args[4].c_str(), strerror(errno));
        printf("nor %s: read %lld bytes to %s\n", node.c_str(), (long long)n, args[4].c_str());
        return 0;
    }
    printf("nor %s: read %lld bytes:", node.c_str(), (long long)n);
    for (u8 b : data)
        printf(" %02x", b);
    printf("\n");
    return 0;
}

// nor write NODE FILE: the host file's bytes at the position (or at the
// start of a fresh open).
int nor_write(const args_t &args)
{
    const std::string node = node_of(args[2]);
    node_file f(node, FMODE_READ | FMODE_WRITE);
    if (f.handle() < 0) return nor_failed("write", node, f.handle());
    u64 size = 0;
    if (long rc = node_size(f.handle(), &size)) return nor_failed("write", node, rc);
    std::vector<u8> data;
    std::string bad = load_file(args[3], size, &data);
    if (!bad.empty()) return fail("nor write: cannot read %s: %s", args[3].c_str(), bad.c_str());
    s64 n = write_all(f.handle(), data);
    if (n < 0) return nor_failed("write", node, (long)n);
    printf("nor %s: wrote %lld bytes from %s\n", node.c_str(), (long long)n, args[3].c_str());
    return 0;
}

int nor_info(const std::string &node)
{
    node_file f(node, FMODE_READ);
    if (f.handle() < 0) return nor_failed("info", node, f.handle());
    nn_info_record r;
    memset(&r, 0, sizeof(r));
    long rc;
    {
        plat::user_buffer ub(&r, sizeof(r));
        rc = plat::chrdev_ioctl(f.handle(), QSIM_NOR_IOC_INFO, (unsigned long)&r);
    }
    if (rc < 0) return nor_failed("info", node, rc);
    printf("nor %s: type %u size %" PRIu64 " erase block %u write block %u read block %u "
           "info %u gateway %u partition %u name %.*s\n",
           node.c_str(), r.type, (u64)r.size, r.erase_block_size, r.write_block_size,
           r.read_block_size, r.info, r.gateway, r.partition, (int)sizeof(r.name) - 1, r.name);
    return 0;
}

// Requests that change the node: the node's mode decides the open, the
// driver decides the request (the administrator's).
int nor_erase(const args_t &args)
{
    const std::string node = node_of(args[2]);
    s64 off = 0;
    u64 len = 0;
    if (!parse_s64(args[3], &off) || !parse_u64(args[4], &len))
        return fail("nor erase: bad range %s %s", args[3].c_str(), args[4].c_str());
    node_file f(node, FMODE_READ);
    if (f.handle() < 0) return nor_failed("erase", node, f.handle());
    nn_erase_req req{off, len};
    long rc;
    {
        plat::user_buffer ub(&req, sizeof(req));
        rc = plat::chrdev_ioctl(f.handle(), QSIM_NOR_IOC_ERASE, (unsigned long)&req);
    }
    if (rc < 0) return nor_failed("erase", node, rc);
    printf("nor %s: erased %lld bytes at %lld\n", node.c_str(), (long long)len, (long long)off);
    return 0;
}

int nor_option(const args_t &args)
{
    const std::string node = node_of(args[2]);
    unsigned long long v = 0;
    if (!parse_number(args[3], 0, 0xffffffffull, &v))
        return fail("nor option: bad value %s", args[3].c_str());
    node_file f(node, FMODE_READ);
    if (f.handle() < 0) return nor_failed("option", node, f.handle());
    u32 value = (u32)v;
    long rc;
    {
        plat::user_buffer ub(&value, sizeof(value));
        rc = plat::chrdev_ioctl(f.handle(), QSIM_NOR_IOC_OPTION, (unsigned long)&value);
    }
    if (rc < 0) return nor_failed("option", node, rc);
    printf("nor %s: option 0x%x\n", node.c_str(), value);
    return 0;
}

int cmd_nor(const args_t &args)
{
    const size_t n = args.size();
    const std::string what = n > 1 ? args[1] : "";
    if (what == "list" && n == 2) return nor_list();
    if (what == "open" && (n == 3 || n == 4)) return nor_open(args);
    if (what == "close" && n == 3) return nor_close(node_of(args[2]));
    if (what == "seek" && (n == 4 || n == 5)) return nor_seek(args);
    if (what == "read" && (n == 4 || n == 5)) return nor_read(args);
    if (what == "write" && n == 4) return nor_write(args);
    if (what == "info" && n == 3) return nor_info(node_of(args[2]));
    if (what == "erase" && n == 5) return nor_erase(args);
    if (what == "option" && n == 4) return nor_option(args);
    return fail("usage: nor list | open NODE [ro|rw] | close NODE | seek NODE OFFSET "
                "[set|cur|end] | read NODE LENGTH [FILE] | write NODE FILE | info NODE | "
                "erase NODE OFFSET LENGTH | option NODE VALUE");
}

const command_group nor_commands{{
    {"nor",
     "nor list | open NODE [ro|rw] | close NODE | seek NODE OFFSET [set|cur|end] | "
     "read NODE LENGTH [FILE] | write NODE FILE | info NODE | erase NODE OFFSET LENGTH | "
     "option NODE VALUE",
     "the NOR management nodes (/dev/ncxmgmt<drive>-<partition>, submodule m) as a tool "
     "uses them, with the caller's credentials: read (to a host file or shown) and write "
     "(from a host file) at the position of a node kept open or from the start of a fresh "
     "open, seek, and the node's info, erase and option requests",
     cmd_nor},
}};

} // namespace
} // namespace ncx
