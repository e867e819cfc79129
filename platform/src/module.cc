// The module loader: module files, parameters, heaps, namespaces and use
// counts.
//
// One insert or remove runs at a time (op_lock), and init/exit run under it
// so that a module never sees another one half loaded or half gone. Lookups
// (module_find, module_list, use counts) only take list_lock, which is never
// held while module code runs, so init/exit may call them freely.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal.h"
#include "module_internal.h"
#include "plat/cred.h"

namespace
{

// Both sizes are in bytes, 256 KiB and 1 GiB. insert_desc starts from them, and a module changes
// them by declaring integer parameters named heap_initial and heap_max and being given values for
// them.
constexpr size_t default_heap_initial = 262144;
constexpr size_t default_heap_max = 1073741824;

// Namespaces the platform itself provides to every module.
constexpr const char *platform_namespaces[] = {
    "com.vmware.vmkapi v2_2_0_0",
    "com.vmware.driverAPI 9.2.2.0",
};

// When both locks are needed, op_lock is taken first and list_lock inside it. Neither is
// recursive, so a function that locks list_lock itself, such as module_dir, must be called without
// it held.
struct loader_state {
    std::mutex op_lock;
    std::mutex list_lock;               // guards everything below
    std::vector<plat_module *> modules; // in load order
    std::string dir;
    // Kept apart from dir so that a directory set to an empty string still counts as set and does
    // not bring back the default.
    bool dir_set = false;
};

// Never destroyed: modules may still be loaded while the process exits.
loader_state &loader()
{
    static loader_state *s = new loader_state;
    return *s;
}

// Set while this thread runs an insert or remove, so a module whose init
// tries to load or unload a module gets an error instead of a deadlock.
thread_local bool in_loader_op = false;

// Callers must test owner before doing anything: a nested guard on the same thread holds no lock
// and leaves owner false. A different thread simply waits here until the running operation ends.
struct op_guard {
    std::unique_lock<std::mutex> lock;
    bool owner = false;
    op_guard()
    {
        if (in_loader_op) return;
        lock = std::unique_lock<std::mutex>(loader().op_lock);
        owner = in_loader_op = true;
    }
    ~op_guard()
    {
        // Only the outermost guard clears the flag, so a refused nested call leaves it set for the
        // operation still running. The body runs before the lock member is destroyed, so the flag
        // is cleared while op_lock is still held.
        if (owner) in_loader_op = false;
    }
    op_guard(const op_guard &) = delete;
    op_guard &operator=(const op_guard &) = delete;
};

// Returns err unchanged so that callers can report and return in one statement. why may be null,
// and is written only on failure.
int fail(std::string *why, int err, const std::string &text)
{
    if (why) *why = text;
    return err;
}

// "NAMESPACE VERSION" with any run of blanks between the two.
struct ns_id {
    std::string name;
    std::string version;
    bool operator==(const ns_id &) const = default;
    std::string text() const { return name + " " + version; }
};

// Finds the two words by position: name is [a, b) and version is [c, d), with d npos when the text
// ends at the version. For " a  b " this gives a=1, b=2, c=4, d=5. A null string, a single word or
// a third word returns false and leaves *out untouched, so "a b c" is refused.
bool parse_ns(const char *s, ns_id *out)
{
    if (!s) return false;
    std::string t(s);
    const char *blank = " \t";
    size_t a = t.find_first_not_of(blank);
    if (a == std::string::npos) return false;
    size_t b = t.find_first_of(blank, a);
    if (b == std::string::npos) return false;
    size_t c = t.find_first_not_of(blank, b);
    if (c == std::string::npos) return false;
    size_t d = t.find_first_of(blank, c);
    // Blanks after the version are allowed, but anything else there means a third word.
    if (d != std::string::npos && t.find_first_not_of(blank, d) != std::string::npos) return false;
    out->name = t.substr(a, b - a);
    out->version = t.substr(c, d == std::string::npos ? std::string::npos : d - c);
    return true;
}

// ---- module files

class fd_holder
{
  public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder()
    {
        if (fd_ >= 0) close(fd_);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads exactly len bytes or fails. A zero length within the file succeeds without touching buf,
// so an empty vector's data pointer may be passed.
bool read_at(int fd, u64 file_size, u64 off, u64 len, void *buf)
{
    // Comparing by subtraction avoids the overflow that off + len could have. With a 100 byte
    // file, off 90 and len 20, 20 > 10 refuses the read.
    if (off > file_size || len > file_size - off) return false;
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for instance because it shrank after its size was
        // taken. That counts as failure since the buffer would be only partly filled.
        if (n <= 0) return false;
        p += n;
        off += (u64)n;
        len -= (u64)n;
    }
    return true;
}

// Reads the NUL-separated "key=value" strings of the ".ncx_modinfo" section.
// 0 (also when there is no such section), -ENOENT or -EINVAL.
int read_modinfo(const std::string &path, std::vector<std::string> *entries, std::string *why)
{
    // These limits bound the allocations made from sizes that the file itself states.
    constexpr u64 max_modinfo = 64 * 1024;
    constexpr u64 max_sections = 1u << 20;
    constexpr u64 max_strtab = 16u << 20;

    fd_holder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        int e = errno;
        return fail(why, e == ENOENT ? -ENOENT : -EINVAL,
                    "cannot open " + path + ": " + strerror(e));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(why, -EINVAL, path + ": not a regular file");
    u64 size = (u64)st.st_size;
    auto bad = [&](const char *what) { return fail(why, -EINVAL, path + ": " + what); };

    Elf64_Ehdr eh;
    if (!read_at(fd.get(), size, 0, sizeof eh, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return bad("not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return bad("not a little-endian ELF64 file");
    if (eh.e_type != ET_DYN) return bad("not a shared object");
    if (eh.e_shoff == 0) return 0;
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) return bad("bad section header size");

    Elf64_Shdr first;
    if (!read_at(fd.get(), size, eh.e_shoff, sizeof first, &first))
        return bad("section headers outside the file");
    // ELF keeps large counts in the first section header: a zero e_shnum means the real count is
    // in its sh_size, and SHN_XINDEX means the name table index is in its sh_link. That is why one
    // header is read before the whole table.
    u64 shnum = eh.e_shnum ? eh.e_shnum : first.sh_size;
    u64 shstrndx = eh.e_shstrndx == SHN_XINDEX ? first.sh_link : eh.e_shstrndx;
    if (shnum == 0 || shnum > max_sections) return bad("bad section count");
    if (shstrndx >= shnum) return bad("bad section name table index");
    std::vector<Elf64_Shdr> sh(shnum);
    if (!read_at(fd.get(), size, eh.e_shoff, shnum * sizeof(Elf64_Shdr), sh.data()))
        return bad("section headers outside the file");

    const Elf64_Shdr &strsh = sh[shstrndx];
    // A NOBITS section takes no space in the file, so its offset and size do not describe bytes
    // that can be read.
    if (strsh.sh_type == SHT_NOBITS || strsh.sh_size > max_strtab)
        return bad("bad section name table");
    std::vector<char> names(strsh.sh_size);
    if (!read_at(fd.get(), size, strsh.sh_offset, strsh.sh_size, names.data()))
        return bad("section name table outside the file");

    static constexpr char wanted[] = ".ncx_modinfo";
    const Elf64_Shdr *info = nullptr;
    for (const Elf64_Shdr &s : sh) {
        // The first test keeps the subtraction in the second from wrapping. sizeof wanted is 13,
        // the 12 characters and the NUL, so the comparison below matches the whole name and not a
        // longer one that starts the same way.
        if (s.sh_name >= names.size() || names.size() - s.sh_name < sizeof wanted) continue;
        if (memcmp(&names[s.sh_name], wanted, sizeof wanted) == 0) {
            info = &s;
            break;
        }
    }
    if (!info) return 0;
    if (info->sh_type == SHT_NOBITS || info->sh_size > max_modinfo)
        return bad("bad .ncx_modinfo section");
    std::vector<char> text(info->sh_size);
    if (!read_at(fd.get(), size, info->sh_offset, info->sh_size, text.data()))
        return bad(".ncx_modinfo outside the file");

    size_t i = 0;
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && text[end] != '\0')
            end++;
        // Each entry needs its own NUL, including the last one; text running to the end of the
        // section is refused and not taken as an entry.
        if (end == text.size()) return bad("unterminated .ncx_modinfo entry");
        // Empty strings, such as padding between entries, are skipped.
        if (end > i) {
            std::string e(&text[i], end - i);
            if (e.find('=') == std::string::npos || e[0] == '=')
                return bad("malformed .ncx_modinfo entry");
            entries->push_back(std::move(e));
        }
        i = end + 1;
    }
    return 0;
}

// Returns the values in file order and keeps duplicates, so a key may occur several times. The '='
// must follow the key directly: for "provides=a v1" klen is 8 and e[8] is '=', while the key
// "provide" finds 's' at index 7 and does not match.
std::vector<std::string> modinfo_values(const std::vector<std::string> &entries, const char *key)
{
    std::vector<std::string> out;
    size_t klen = strlen(key);
    for (const std::string &e : entries)
        if (e.size() > klen && e.compare(0, klen, key) == 0 && e[klen] == '=')
            out.push_back(e.substr(klen + 1));
    return out;
}

// ---- namespaces (callers hold list_lock)

const plat_module *provider_of(const ns_id &want, ns_id *other_version)
{
    for (const plat_module *m : loader().modules) {
        ns_id have;
        if (!parse_ns(m->provides.c_str(), &have) || have.name != want.name) continue;
        if (have.version == want.version) return m;
        if (other_version) *other_version = have;
    }
    return nullptr;
}

bool platform_provides(const ns_id &want)
{
    for (const char *p : platform_namespaces) {
        ns_id have;
        if (parse_ns(p, &have) && have == want) return true;
    }
    return false;
}

// Stops at the first requirement that is not met. module_insert calls it with the file's entries
// before dlopen, and insert_desc calls it again with the descriptor's list, which is also the only
// check for built-in modules.
int check_requires(const std::string &name, const std::vector<std::string> &reqs, std::string *why)
{
    for (const std::string &r : reqs) {
        ns_id want;
        if (!parse_ns(r.c_str(), &want))
            return fail(why, -EINVAL, name + ": bad required namespace '" + r + "'");
        if (platform_provides(want)) continue;
        ns_id other;
        if (provider_of(want, &other)) continue;
        std::string text = name + " requires namespace " + want.text();
        if (!other.name.empty())
            text += ", but only version " + other.version + " is loaded";
        else
            text += ", which no loaded module provides";
        return fail(why, -ENOPKG, text);
    }
    return 0;
}

// Derives the dependents from the namespaces each time, so no separate list has to be kept in
// step. A module that provides nothing has no users here, whatever its use count.
std::vector<std::string> users_of(const plat_module *m)
{
    std::vector<std::string> out;
    ns_id mine;
    if (!parse_ns(m->provides.c_str(), &mine)) return out;
    for (const plat_module *o : loader().modules) {
        if (o == m) continue;
        for (const std::string &r : o->requires_) {
            ns_id want;
            if (parse_ns(r.c_str(), &want) && want == mine) {
                out.push_back(o->name);
                // One match is enough; without the break a module naming the namespace twice would
                // be listed twice.
                break;
            }
        }
    }
    return out;
}

plat_module *find_locked(const std::string &name)
{
    for (plat_module *m : loader().modules)
        if (m->name == name) return m;
    return nullptr;
}

// ---- parameters

size_t param_size(plat_param_type t)
{
    switch (t) {
    case PLAT_PARAM_CHARP:
        return sizeof(char *);
    case PLAT_PARAM_INT:
        return sizeof(int);
    case PLAT_PARAM_UINT:
        return sizeof(unsigned);
    case PLAT_PARAM_LONG:
        return sizeof(long);
    case PLAT_PARAM_ULONG:
        return sizeof(unsigned long);
    case PLAT_PARAM_BOOL:
        return sizeof(bool);
    }
    return 0;
}

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. The whole string must be
// used, so "5k" fails, and *out changes only on success.
bool parse_signed(const char *s, long long lo, long long hi, long long *out)
{
    if (!*s) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_unsigned(const char *s, unsigned long long hi, unsigned long long *out)
{
    while (*s == ' ' || *s == '\t')
        s++;
    // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest value.
    // Spaces and tabs are skipped first so that " -1" is caught too.
    if (!*s || *s == '-') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno || *end || v > hi) return false;
    *out = v;
    return true;
}

// Matches whole words and is case sensitive, so "True" is refused. *out is left alone when nothing
// matches.
bool parse_bool(const char *s, bool *out)
{
    static constexpr const char *yes[] = {"1", "y", "Y", "true"};
    static constexpr const char *no[] = {"0", "n", "N", "false"};
    for (const char *y : yes)
        if (strcmp(s, y) == 0) return *out = true, true;
    for (const char *n : no)
        if (strcmp(s, n) == 0) return *out = false, true;
    return false;
}

// Sets one parameter from "name=value" ("name" alone for a bool).
int apply_arg(plat_module *m, const std::string &arg, std::vector<bool> *given, std::string *why)
{
    const plat_module_desc *d = m->desc;
    size_t eq = arg.find('=');
    std::string pname = arg.substr(0, eq);
    const char *value = eq == std::string::npos ? nullptr : arg.c_str() + eq + 1;
    size_t idx = 0;
    while (idx < d->nparams && pname != d->params[idx].name)
        idx++;
    if (pname.empty() || idx == d->nparams)
        return fail(why, -EINVAL, m->name + ": unknown parameter '" + pname + "'");
    const plat_module_param &p = d->params[idx];
    if (!value && p.type != PLAT_PARAM_BOOL)
        return fail(why, -EINVAL, m->name + ": parameter '" + pname + "' needs a value");

    // Uses value as a string, so it must not be called when value is null. Only a bool can get
    // this far without a value, and then no parsing is done.
    auto bad = [&]() {
        return fail(why, -EINVAL,
                    m->name + ": bad value '" + value + "' for parameter '" + pname + "'");
    };
    long long s;
    unsigned long long u;
    switch (p.type) {
    case PLAT_PARAM_CHARP: {
        size_t n = strlen(value);
        // value points into arg, which need not outlive the load, so the module gets its own copy.
        // Moving the unique_ptr into charp_values does not move the characters, so the address
        // stored in the parameter stays valid until restore_params frees them.
        auto copy = std::make_unique<char[]>(n + 1);
        memcpy(copy.get(), value, n + 1);
        *static_cast<char **>(p.addr) = copy.get();
        m->charp_values.push_back(std::move(copy));
        break;
    }
    case PLAT_PARAM_INT:
        if (!parse_signed(value, INT_MIN, INT_MAX, &s)) return bad();
        *static_cast<int *>(p.addr) = (int)s;
        break;
    case PLAT_PARAM_UINT:
        if (!parse_unsigned(value, UINT_MAX, &u)) return bad();
        *static_cast<unsigned *>(p.addr) = (unsigned)u;
        break;
    case PLAT_PARAM_LONG:
        if (!parse_signed(value, LONG_MIN, LONG_MAX, &s)) return bad();
        *static_cast<long *>(p.addr) = (long)s;
        break;
    case PLAT_PARAM_ULONG:
        if (!parse_unsigned(value, ULONG_MAX, &u)) return bad();
        *static_cast<unsigned long *>(p.addr) = (unsigned long)u;
        break;
    case PLAT_PARAM_BOOL: {
        bool b = true;
        if (value && !parse_bool(value, &b)) return bad();
        *static_cast<bool *>(p.addr) = b;
        break;
    }
    default:
        return fail(why, -EINVAL, m->name + ": parameter '" + pname + "' has an unknown type");
    }
    // The module's own flag is optional; the given vector is the loader's record for this load and
    // is what given_size consults.
    if (p.given) *p.given = true;
    (*given)[idx] = true;
    return 0;
}

// Must run before any argument is applied, because it records the defaults. Entry i belongs to
// params[i], the pairing restore_params relies on. For a string parameter the pointer is saved,
// not the text.
void save_params(plat_module *m)
{
    const plat_module_desc *d = m->desc;
    for (size_t i = 0; i < d->nparams; i++) {
        const plat_module_param &p = d->params[i];
        size_t n = param_size(p.type);
        auto *src = static_cast<const unsigned char *>(p.addr);
        m->saved_params.emplace_back(src, src + n);
        m->saved_given.push_back(p.given ? *p.given : false);
    }
}

// Puts the pointers back before freeing the strings, so no parameter is left pointing at freed
// memory. Must run while the module is still mapped, since the parameters may lie in its image. It
// does nothing when save_params has not run, as after an early failure. A built-in module stays in
// memory, so this also gives its next load the original defaults.
void restore_params(plat_module *m)
{
    const plat_module_desc *d = m->desc;
    for (size_t i = 0; i < m->saved_params.size() && i < d->nparams; i++) {
        const plat_module_param &p = d->params[i];
        memcpy(p.addr, m->saved_params[i].data(), m->saved_params[i].size());
        if (p.given) *p.given = m->saved_given[i];
    }
    m->saved_params.clear();
    m->saved_given.clear();
    m->charp_values.clear();
}

// The value of an integer parameter that was given; false otherwise.
bool given_size(const plat_module *m, const std::vector<bool> &given, const char *name,
                long long *out)
{
    const plat_module_desc *d = m->desc;
    for (size_t i = 0; i < d->nparams; i++) {
        const plat_module_param &p = d->params[i];
        if (strcmp(p.name, name) != 0 || !given[i]) continue;
        switch (p.type) {
        case PLAT_PARAM_INT:
            *out = *static_cast<const int *>(p.addr);
            return true;
        case PLAT_PARAM_UINT:
            *out = *static_cast<const unsigned *>(p.addr);
            return true;
        case PLAT_PARAM_LONG:
            *out = *static_cast<const long *>(p.addr);
            return true;
        case PLAT_PARAM_ULONG:
            *out = (long long)std::min<unsigned long>(*static_cast<const unsigned long *>(p.addr),
                                                      LLONG_MAX);
            return true;
        default:
            return false;
        }
    }
    return false;
}

// ---- load and unload (callers hold op_lock)

void warn_leftovers(plat_module *m, const char *when)
{
    size_t used = m->heap ? plat_heap_used(m->heap) : 0;
    if (used)
        printk(KERN_WARNING "module %s: %zu bytes still allocated on its heap %s\n",
               m->name.c_str(), used, when);
}

// Undoes a load that did not complete; `m` is not in the list.
void discard(plat_module *m)
{
    if (m->desc) restore_params(m);
    if (m->heap) {
        warn_leftovers(m, "after a failed load");
        plat_heap_destroy(m->heap);
    }
    if (m->handle) dlclose(m->handle);
    plat_kthreads_forget(m);
    delete m;
}

// Shared by file and built-in modules. On failure it returns an error without cleaning up, and the
// caller must pass m to discard; on success the module list holds m. Callers test for nonzero, so
// a positive result from init must not be passed on.
int insert_desc(plat_module *m, const std::vector<std::string> &args, std::string *why)
{
    const plat_module_desc *d = m->desc;
    if (!d->name || !*d->name) return fail(why, -EINVAL, "module descriptor without a name");
    // A built-in module arrives without a name and takes the descriptor's. One from a file was
    // looked up by file name, and the two must agree or it would be listed under a name nobody
    // asked for.
    if (m->name.empty())
        m->name = d->name;
    else if (m->name != d->name)
        return fail(why, -EINVAL,
                    "module file " + m->name + ".so holds module " + std::string(d->name));
    if (d->nparams && !d->params) return fail(why, -EINVAL, m->name + ": parameter table missing");

    ns_id prov;
    if (d->provides) {
        if (!parse_ns(d->provides, &prov))
            return fail(why, -EINVAL, m->name + ": bad namespace '" + d->provides + "'");
        m->provides = prov.text();
    }
    if (d->requires_ns)
        for (const char *const *r = d->requires_ns; *r; r++)
            m->requires_.push_back(*r);
    {
        std::lock_guard<std::mutex> g(loader().list_lock);
        // Once these checks pass they hold until the module is added below, although list_lock is
        // released in between: op_lock keeps any other insert or remove out.
        if (find_locked(m->name))
            return fail(why, -EEXIST, "module " + m->name + " is already loaded");
        if (int err = check_requires(m->name, m->requires_, why)) return err;
        if (d->provides) {
            ns_id any;
            // The version is ignored here, so two loaded modules cannot provide the same namespace
            // even in different versions.
            for (const plat_module *o : loader().modules) {
                if (parse_ns(o->provides.c_str(), &any) && any.name == prov.name)
                    return fail(why, -EEXIST,
                                "namespace " + prov.name + " is already provided by " + o->name);
            }
            if (platform_provides(prov))
                return fail(why, -EEXIST, "namespace " + prov.name + " belongs to the platform");
        }
    }

    save_params(m);
    std::vector<bool> given(d->nparams, false);
    for (const std::string &a : args)
        if (int err = apply_arg(m, a, &given, why)) return err;

    long long initial = default_heap_initial, max = default_heap_max;
    bool initial_given = given_size(m, given, "heap_initial", &initial);
    given_size(m, given, "heap_max", &max);
    // For example heap_max=131072 alone lowers initial from 262144 to 131072. An explicit
    // heap_initial is not adjusted: 2147483648 with the default maximum of 1073741824 is refused.
    if (!initial_given && initial > max)
        initial = max; // a small heap_max alone is a complete request
    if (initial < 0 || max <= 0 || initial > max)
        return fail(why, -EINVAL,
                    m->name + ": bad heap size (heap_initial " + std::to_string(initial) +
                        ", heap_max " + std::to_string(max) + ")");
    m->heap = plat_heap_create(m->name.c_str(), (size_t)initial, (size_t)max);
    if (!m->heap) return fail(why, -ENOMEM, m->name + ": cannot create its heap");

    // Set before init runs so that init can already use its own module pointer. It is cleared
    // again if init fails, because discard then deletes m.
    if (d->self) *d->self = m;
    int ret = 0;
    if (d->init) {
        plat::module_scope scope(m);
        ret = d->init();
    }
    if (ret < 0) {
        if (d->self) *d->self = nullptr;
        return fail(why, ret, m->name + ": init failed (" + std::to_string(ret) + ")");
    }
    if (ret > 0)
        printk(KERN_WARNING "module %s: init returned %d, taken as success\n", m->name.c_str(),
               ret);
    // The module joins the list only after init succeeded, so module_find does not return it while
    // init is still running. Appending keeps the list in load order.
    m->live = true;
    std::lock_guard<std::mutex> g(loader().list_lock);
    loader().modules.push_back(m);
    return 0;
}

// Loading and unloading code into the kernel is the administrator's alone.
int may_load(std::string *why, const char *what, const std::string &name)
{
    if (capable(CAP_SYS_MODULE)) return 0;
    return fail(why, -EPERM, std::string("not permitted to ") + what + " module " + name);
}

// The name becomes part of a path, so a '/' would reach outside the module directory. An embedded
// NUL would cut the path short once it is passed as a C string.
bool valid_module_name(const std::string &name)
{
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

} // namespace

plat_heap *plat_module_heap(plat_module *m)
{
    return m ? m->heap : nullptr;
}

// A null module stands for the kernel itself and always succeeds. A negative count means
// module_remove has claimed the module, and no new use may start. A failed exchange reloads r, so
// the sign is tested again on each attempt.
bool try_module_get(plat_module *m)
{
    if (!m) return true;
    int r = m->refs.load();
    while (r >= 0)
        if (m->refs.compare_exchange_weak(r, r + 1)) return true;
    return false;
}

void module_put(plat_module *m)
{
    if (!m) return;
    int r = m->refs.load();
    // Never takes the count below zero: an unmatched put would otherwise make it negative, which
    // the other functions read as a module being unloaded.
    while (r > 0)
        if (m->refs.compare_exchange_weak(r, r - 1)) return;
    printk(KERN_WARNING "module %s: module_put without a use count\n", m->name.c_str());
}

const char *module_name(const plat_module *m)
{
    return m ? m->name.c_str() : "kernel";
}

int module_refcount(const plat_module *m)
{
    if (!m) return 0;
    int r = m->refs.load();
    // The marker for a module being unloaded is reported as no uses.
    return r < 0 ? 0 : r;
}

namespace plat
{

void module_set_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> g(loader().list_lock);
    loader().dir = dir;
    loader().dir_set = true;
}

std::string module_dir()
{
    std::lock_guard<std::mutex> g(loader().list_lock);
    if (loader().dir_set) return loader().dir;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "lib";
    // Goes up from the executable's directory: /opt/x/bin/prog gives /opt/x/lib. If the link
    // cannot be read, "lib" is relative to the working directory.
    return (exe.parent_path().parent_path() / "lib").string();
}

// Runs from cheap checks to costly ones: permission, name, duplicates, the file's stated
// requirements, and only then dlopen, which may already run the module's static constructors.
int module_insert(const std::string &name, const std::vector<std::string> &args, std::string *why)
{
    if (int err = may_load(why, "load", name)) return err;
    if (!valid_module_name(name)) return fail(why, -EINVAL, "bad module name '" + name + "'");
    op_guard op;
    if (!op.owner)
        return fail(why, -EDEADLK, "module " + name + " loaded from a module's init or exit");
    {
        std::lock_guard<std::mutex> g(loader().list_lock);
        if (find_locked(name)) return fail(why, -EEXIST, "module " + name + " is already loaded");
    }
    std::string path = module_dir() + "/" + name + ".so";
    struct stat st;
    // Only a missing file is reported here; other errors from stat are left for read_modinfo to
    // meet when it opens the file.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return fail(why, -ENOENT, "module " + name + " not found (" + path + ")");

    std::vector<std::string> info;
    if (int err = read_modinfo(path, &info, why)) return err;
    std::vector<std::string> provides = modinfo_values(info, "provides");
    {
        std::lock_guard<std::mutex> g(loader().list_lock);
        if (int err = check_requires(name, modinfo_values(info, "requires"), why)) return err;
    }

    // A provider goes into the global scope so that the modules loaded after
    // it bind to its exported symbols.
    int flags = RTLD_NOW | (provides.empty() ? RTLD_LOCAL : RTLD_GLOBAL);
    // Clears any earlier error so that the text read after a failed dlopen belongs to that call.
    dlerror();
    void *handle = dlopen(path.c_str(), flags);
    if (!handle) {
        const char *e = dlerror();
        return fail(why, -ENOEXEC, "cannot open " + path + ": " + (e ? e : "unknown error"));
    }
    // From here on m owns the handle, so each failure path goes through discard.
    auto *m = new plat_module;
    m->name = name;
    m->handle = handle;
    auto entry = reinterpret_cast<plat_module_entry_fn>(dlsym(handle, PLAT_MODULE_ENTRY_SYMBOL));
    m->desc = entry ? entry() : nullptr;
    if (!m->desc) {
        discard(m);
        return fail(why, -EINVAL, path + " has no module descriptor");
    }
    if (m->desc->provides && provides.empty()) {
        // Not announced in its file: make its symbols global now.
        void *again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
        // RTLD_NOLOAD reopens the library already loaded and changes its scope, but still adds a
        // reference. Dropping it here lets the later dlclose release the last one taken by the
        // loader.
        if (again) dlclose(again);
    }
    int err = insert_desc(m, args, why);
    if (err) discard(m);
    return err;
}

// Has no file and no dlopen handle, so the scope and file checks do not apply. The descriptor must
// stay valid while the module is loaded, because m keeps the pointer.
int module_insert_builtin(const plat_module_desc *desc, const std::vector<std::string> &args,
                          std::string *why)
{
    if (!desc) return fail(why, -EINVAL, "no module descriptor");
    if (int err = may_load(why, "load", desc->name ? desc->name : "?")) return err;
    op_guard op;
    if (!op.owner)
        return fail(why, -EDEADLK,
                    std::string("module ") + (desc->name ? desc->name : "?") +
                        " loaded from a module's init or exit");
    auto *m = new plat_module;
    m->desc = desc;
    int err = insert_desc(m, args, why);
    if (err) discard(m);
    return err;
}

// First claims the module under list_lock, then runs exit without that lock, then takes the module
// apart. m stays valid in between because op_lock keeps other removals out.
int module_remove(const std::string &name, std::string *why)
{
    if (int err = may_load(why, "unload", name)) return err;
    op_guard op;
    if (!op.owner)
        return fail(why, -EDEADLK, "module " + name + " unloaded from a module's init or exit");
    plat_module *m;
    {
        std::lock_guard<std::mutex> g(loader().list_lock);
        m = find_locked(name);
        if (!m) return fail(why, -ENOENT, "module " + name + " is not loaded");
        std::vector<std::string> users = users_of(m);
        if (!users.empty()) {
            std::string list;
            for (const std::string &u : users)
                list += (list.empty() ? "" : ", ") + u;
            return fail(why, -EBUSY, "module " + name + " is in use by " + list);
        }
        int zero = 0;
        // Testing for zero and marking the module as going is one atomic step, so try_module_get
        // cannot slip in between. The strong form is used because there is no retry loop, and a
        // spurious failure would report a busy module. On a real failure zero receives the current
        // count, which the message prints.
        if (!m->refs.compare_exchange_strong(zero, plat_module::refs_going))
            return fail(why, -EBUSY,
                        "module " + name + " is in use (use count " + std::to_string(zero) + ")");
        // Hides the module from module_find and module_list while exit runs, though it stays in
        // the list until exit has finished.
        m->live = false;
    }

    if (m->desc->exit) {
        plat::module_scope scope(m);
        // A frozen card found during the unload must not hold it up for good.
        plat::host_stopping_scope stopping;
        m->desc->exit();
    }
    if (m->desc->self) *m->desc->self = nullptr;
    {
        std::lock_guard<std::mutex> g(loader().list_lock);
        auto &mods = loader().modules;
        mods.erase(std::find(mods.begin(), mods.end(), m));
    }
    warn_leftovers(m, "at unload");
    // The heap goes only after exit, which may still free from it, and after the leftover check,
    // which reads it. The parameters are restored next, before dlclose can unmap them.
    plat_heap_destroy(m->heap);
    m->heap = nullptr;
    restore_params(m);
    // A failed close is only logged: exit has run and the module is off the list, so the removal
    // cannot be undone and still returns 0.
    if (m->handle && dlclose(m->handle) != 0) {
        const char *e = dlerror();
        printk(KERN_WARNING "module %s: close failed: %s\n", name.c_str(), e ? e : "?");
    }
    plat_kthreads_forget(m);
    delete m;
    return 0;
}

std::vector<module_info> module_list()
{
    std::lock_guard<std::mutex> g(loader().list_lock);
    std::vector<module_info> out;
    for (const plat_module *m : loader().modules) {
        // Skips a module whose exit is running. The results are copies, so they stay usable after
        // the lock is released but may be out of date by then.
        if (!m->live) continue;
        module_info i;
        i.name = m->name;
        i.use_count = module_refcount(m);
        i.provides = m->provides;
        i.used_by = users_of(m);
        i.heap_used = plat_heap_used(m->heap);
        i.heap_max = plat_heap_max(m->heap);
        out.push_back(std::move(i));
    }
    return out;
}

plat_module *module_find(const std::string &name)
{
    std::lock_guard<std::mutex> g(loader().list_lock);
    plat_module *m = find_locked(name);
    // A module being unloaded is treated as not found, even though its entry is still in the list.
    return m && m->live ? m : nullptr;
}

} // namespace plat
