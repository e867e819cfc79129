// Namespaces of a sparse-map zone: create, modify, delete and describe through
// the driver's control device "ncx-qns-ctrl", as a tool would; the owner
// through the in-driver interface, as the module owning the namespace
// would; the list is the register "qns_info" read through "ncx-fmm".
#include <dlfcn.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "fmm_client.h"
#include "plat/chrdev.h"
#include "plat/module.h"
#include "plat/sched.h"
#include "qns_host.h"

namespace ncx
{
namespace
{

// Printed by ns_create for missing arguments and again behind a bad option. The option names here,
// the comparisons in ns_create and the help in the command table below are separate copies, so a
// new option has to go into all three.
const char *const create_usage =
    "usage: ns create ZONE NAME size=BYTES [total=BYTES|rest] [dirty=BYTES|half] "
    "[kr=FIRST-LAST[,FIRST-LAST...]] [kr_mode=N] [cbyte=N] [ebyte=N] [text=TEXT] "
    "[owner=quorl|tazo|plenx]";

// Digits with an optional k, m, g or t (powers of 1024).
bool ns_bytes(std::string s, uint64_t *out)
{
    // Stays 0 for a plain number. "4k" sets 10 and loses its last character, so the result is 4 <<
    // 10 = 4096.
    unsigned shift = 0;
    if (!s.empty()) {
        switch (s.back()) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: break;
        }
        if (shift) s.pop_back();
    }
    unsigned long long v;
    // The bound shrinks with the suffix, so the shift below cannot push bits out at the top: with
    // "k" the largest number taken is 2^54 - 1. On failure *out keeps its old value.
    if (!parse_number(s, 0, ~0ull >> shift, &v)) return false;
    *out = v << shift;
    return true;
}

// The ranges of "kr=": byte ranges, first and last byte of each, ascending.
bool ns_ranges(const std::string &s, std::vector<qns_host_range> *out)
{
    size_t at = 0;
    // The test is <= so that an empty string or a trailing comma still yields one empty piece,
    // which has no dash and is refused. After the last piece at becomes size + 1 and the loop
    // ends.
    while (at <= s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const std::string one = s.substr(at, end - at);
        const size_t dash = one.find('-');
        qns_host_range r;
        // Both ends belong to the range, so first may equal last. A suffix on the last byte is
        // taken literally: "0-4k" ends at byte 4096 and covers 4097 bytes.
        if (dash == std::string::npos || !ns_bytes(one.substr(0, dash), &r.first) ||
            !ns_bytes(one.substr(dash + 1), &r.last) || r.last < r.first)
            return false;
        out->push_back(r);
        at = end + 1;
    }
    return !out->empty();
}

// A symbol of the loaded ncxv3, called with the module held and charged.
template <class F, class Call> int ns_driver_call(const char *symbol, Call call, std::string *why)
{
    plat_module *m = plat::module_find("ncxv3");
    // The reference keeps the module from going away between the lookup and the call; module_put
    // below gives it back on each path that got this far.
    if (!m || !try_module_get(m)) {
        *why = "ncxv3 is not loaded";
        return -ENOENT;
    }
    int rc;
    // RTLD_NOLOAD gives a handle only for a library that is already resident, so the symbol comes
    // from the running driver and a second copy is not loaded by accident.
    void *h = dlopen((plat::module_dir() + "/ncxv3.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    void *fn = h ? dlsym(h, symbol) : nullptr;
    // Reached for a missing library as well as a missing symbol. *why is filled only when the call
    // was not made, which is how a caller tells a failed lookup from the driver's own error.
    if (!fn) {
        *why = std::string("ncxv3 has no ") + symbol;
        rc = -ENOSYS;
    } else {
        // The scope ends with this block, before the library handle and the module reference are
        // released.
        plat::module_scope s(m);
        rc = call(reinterpret_cast<F>(fn));
    }
    if (h) dlclose(h);
    module_put(m);
    return rc;
}

// One request on the control device, the record and `extra` (the ranges)
// as user memory. The open's error, or the ioctl's result.
template <class T>
long ns_ctrl(unsigned cmd, T *req, const void *extra = nullptr, size_t extra_len = 0,
             fmode_t mode = FMODE_READ | FMODE_WRITE)
{
    // A negative handle is already the error to report, and there is nothing to close yet.
    const int h = plat::chrdev_open(QNS_CTRL_NAME, mode);
    if (h < 0) return h;
    long rc;
    {
        // The inner block ends the life of the buffers before the device is closed. ub2 has to
        // live through the ioctl too, which is why the call stands once in each branch instead of
        // once after them.
        plat::user_buffer ub(req, sizeof(T));
        if (extra_len) {
            plat::user_buffer ub2(extra, extra_len);
            rc = plat::chrdev_ioctl(h, cmd, (unsigned long)(uintptr_t)req);
        } else {
            rc = plat::chrdev_ioctl(h, cmd, (unsigned long)(uintptr_t)req);
        }
    }
    plat::chrdev_close(h);
    return rc;
}

// The zone and namespace names at the head of a request.
template <class T> void ns_names(T *req, const std::string &dev, const std::string *ns)
{
    // At most the field's size is copied and no terminator is written. The zeros behind a shorter
    // name come from the record itself, which the callers get value-initialised from make_unique.
    memcpy(req->dev_name, dev.data(), std::min(dev.size(), sizeof(req->dev_name)));
    if (ns) memcpy(req->ns_name, ns->data(), std::min(ns->size(), sizeof(req->ns_name)));
}

// What an error of the control device means to the operator.
int ns_fail(const char *op, const args_t &a, long rc)
{
    // Needs a[2], so it may be called only after the argument count was checked.
    const std::string who = std::string(op) + " " + a[2] + (a.size() > 3 ? " " + a[3] : "");
    // -ENODEV has more than one cause. The module is looked up again because it may have gone
    // since the caller's own check; if it is still there, the zone or the namespace is what is
    // missing.
    if (rc == -ENODEV && !plat::module_find("ncxv3")) return fail("%s: ncxv3 is not loaded", op);
    if (rc == -ENODEV)
        return fail("%s: %s: no namespace 0 (not a zone up in the sparse map mode) or no such "
                    "namespace",
                    who.c_str(), errno_text((int)rc).c_str());
    return fail("%s: %s", who.c_str(), errno_text((int)rc).c_str());
}

// Parses and checks everything before the first request, so a bad option changes nothing. Then it
// creates the namespace, describes it by name to learn its id, and sets the owner by that id. When
// one of the later steps fails the command reports failure, but the namespace created before it
// stays.
int ns_create(const args_t &a)
{
    if (a.size() < 4) return fail("%s", create_usage);
    const std::string dev = "ncx" + a[2];
    auto req = std::make_unique<qns_ioc_create>();
    qns_ioc_create &r = *req;
    // All ones is also what "rest" and "half" send, so leaving the option out and writing the word
    // make the same request.
    r.total_capacity = ~0ull;
    r.dirty_capacity = ~0ull;
    std::vector<qns_host_range> ranges;
    std::string text;
    bool sized = false;
    uint32_t owner = 0;
    // Options may come in any order, and a repeated one replaces the earlier: "size=4k size=8k"
    // asks for 8192 bytes.
    for (size_t i = 4; i < a.size(); i++) {
        // Only the first '=' splits, so a value may hold more of them: "text=a=b" has the key
        // "text" and the value "a=b". An argument without '=' goes straight to the usage message.
        const size_t eq = a[i].find('=');
        const std::string k = a[i].substr(0, eq == std::string::npos ? a[i].size() : eq);
        const std::string v = eq == std::string::npos ? "" : a[i].substr(eq + 1);
        unsigned long long n = 0;
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (k == "size") {
            uint64_t b = 0;
            // A size of 0 parses but is refused here.
            ok = ns_bytes(v, &b) && b;
            r.size = b;
            sized = true;
        } else if (k == "total") {
            // Preset to all ones, which "rest" leaves alone because ns_bytes is then not called;
            // "half" below works the same way.
            uint64_t b = ~0ull;
            ok = v == "rest" || ns_bytes(v, &b);
            r.total_capacity = b;
        } else if (k == "dirty") {
            uint64_t b = ~0ull;
            ok = v == "half" || ns_bytes(v, &b);
            r.dirty_capacity = b;
        } else if (k == "kr") {
            // Cleared so that a second kr= replaces the first list instead of adding to it.
            ranges.clear();
            ok = ns_ranges(v, &ranges);
        } else if (k == "kr_mode" || k == "cbyte" || k == "ebyte") {
            // The limit of 255 makes the narrowing to uint8_t lossless. The nested conditional
            // below selects the field that is assigned.
            ok = parse_number(v, 0, 255, &n);
            (k == "kr_mode" ? r.kr_mode : k == "cbyte" ? r.cbyte : r.ebyte) = (uint8_t)n;
        } else if (k == "owner") {
            // 0 stands for an unknown name here, which is refused, and after the loop for no owner
            // given.
            owner = v == "quorl" ? 1 : v == "tazo" ? 2 : v == "plenx" ? 3 : 0;
            ok = owner != 0;
        } else if (k == "text") {
            text = v;
        } else {
            ok = false;
        }
        if (!ok) return fail("ns create: bad '%s'; %s", a[i].c_str(), create_usage);
    }
    if (!sized) return fail("ns create: size= is needed; %s", create_usage);
    if (a[3].empty() || a[3].size() > 255) return fail("ns create: a name of 1 to 255 bytes");
    // Keeps the memcpy into r.text within the field. A text that fills the field exactly goes out
    // without a terminator; ns_describe allows for that when printing.
    if (text.size() > sizeof(r.text))
        return fail("ns create: a text of at most %zu bytes", sizeof(r.text));
    if (!plat::module_find("ncxv3")) return fail("ns create: ncxv3 is not loaded");
    ns_names(&r, dev, &a[3]);
    memcpy(r.text, text.data(), text.size());
    r.kr_count = (uint32_t)ranges.size();
    // The record carries the address of the vector's storage, so ranges must neither change nor go
    // out of scope before the ioctl returns. The same storage is handed to ns_ctrl as the extra
    // user memory; without ranges its length is 0 and only the record is registered.
    r.kr_addr = (uint64_t)(uintptr_t)ranges.data();
    long rc = ns_ctrl(QNS_IOC_CREATE, &r, ranges.data(), ranges.size() * sizeof(qns_host_range));
    if (rc) return ns_fail("ns create", a, rc);
    // The id the control device gave it.
    auto d = std::make_unique<qns_ioc_describe>();
    ns_names(d.get(), dev, &a[3]);
    // Describing opens the device for reading only, while create, modify and delete take the
    // read-write default of ns_ctrl.
    rc = ns_ctrl(QNS_IOC_DESCRIBE, d.get(), nullptr, 0, FMODE_READ);
    if (rc) return ns_fail("ns create", a, rc);
    const uint32_t id = d->nsid;
    std::string why;
    printf("ns %s: created %s, nsid %u\n", a[2].c_str(), a[3].c_str(), id);
    if (!owner) return 0;
    // Without an owner the next bring-up takes the namespace for a
    // leftover and deletes it.
    const int orc = ns_driver_call<qns_host_owner_fn>(
        QNS_HOST_OWNER, [&](qns_host_owner_fn f) { return f(dev.c_str(), id, owner); }, &why);
    // Tested before orc: when why is filled the driver function was not called, and orc tells only
    // about the lookup.
    if (!why.empty()) return fail("ns create: %s", why.c_str());
    if (orc)
        return fail("ns create %s %s: owner: %s", a[2].c_str(), a[3].c_str(),
                    errno_text(orc).c_str());
    printf("ns %s: %s owned by %s\n", a[2].c_str(), a[3].c_str(), owner == 1 ? "quorl" : owner == 2 ? "tazo" : "plenx");
    return 0;
}

// A new size and capacities; what is not given stays as described.
int ns_modify(const args_t &a)
{
    const char *usage = "usage: ns modify ZONE NAME [size=BYTES] [total=BYTES|rest] "
                        "[dirty=BYTES|half]";
    // Five arguments mean at least one option, so a request that changes nothing by omission is
    // refused.
    if (a.size() < 5) return fail("%s", usage);
    if (!plat::module_find("ncxv3")) return fail("ns modify: ncxv3 is not loaded");
    const std::string dev = "ncx" + a[2];
    auto d = std::make_unique<qns_ioc_describe>();
    ns_names(d.get(), dev, &a[3]);
    long rc = ns_ctrl(QNS_IOC_DESCRIBE, d.get(), nullptr, 0, FMODE_READ);
    if (rc) return ns_fail("ns modify", a, rc);
    // Modify uses the record of create, but only the names, the size and the two capacities are
    // filled in; the other fields go out as zero.
    auto req = std::make_unique<qns_ioc_create>();
    qns_ioc_create &r = *req;
    // The request carries all three values at once, so it starts from the described ones. With
    // only "total=rest" given, size and dirty go back as they were read.
    r.size = d->size;
    r.total_capacity = d->total_capacity;
    r.dirty_capacity = d->dirty_capacity;
    for (size_t i = 4; i < a.size(); i++) {
        const size_t eq = a[i].find('=');
        const std::string k = a[i].substr(0, eq == std::string::npos ? a[i].size() : eq);
        const std::string v = eq == std::string::npos ? "" : a[i].substr(eq + 1);
        // All ones unless ns_bytes stores a number, so "rest" and "half" pass it on. After a
        // failed parse the value lands in r too, but the function returns before r is sent.
        uint64_t b = ~0ull;
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (k == "size") {
            ok = ns_bytes(v, &b) && b;
            r.size = b;
        } else if (k == "total") {
            ok = v == "rest" || ns_bytes(v, &b);
            r.total_capacity = b;
        } else if (k == "dirty") {
            ok = v == "half" || ns_bytes(v, &b);
            r.dirty_capacity = b;
        } else {
            ok = false;
        }
        if (!ok) return fail("ns modify: bad '%s'; %s", a[i].c_str(), usage);
    }
    ns_names(&r, dev, &a[3]);
    rc = ns_ctrl(QNS_IOC_MODIFY, &r);
    if (rc) return ns_fail("ns modify", a, rc);
    printf("ns %s: modified %s\n", a[2].c_str(), a[3].c_str());
    return 0;
}

int ns_delete(const args_t &a)
{
    // The exact count makes a stray extra word stop the command before anything is deleted.
    if (a.size() != 4) return fail("usage: ns delete ZONE NAME");
    if (!plat::module_find("ncxv3")) return fail("ns delete: ncxv3 is not loaded");
    auto req = std::make_unique<qns_ioc_delete>();
    ns_names(req.get(), "ncx" + a[2], &a[3]);
    const long rc = ns_ctrl(QNS_IOC_DELETE, req.get());
    if (rc) return ns_fail("ns delete", a, rc);
    printf("ns %s: deleted %s\n", a[2].c_str(), a[3].c_str());
    return 0;
}

int ns_describe(const args_t &a)
{
    if (a.size() != 4) return fail("usage: ns describe ZONE NAME");
    if (!plat::module_find("ncxv3")) return fail("ns describe: ncxv3 is not loaded");
    auto d = std::make_unique<qns_ioc_describe>();
    ns_names(d.get(), "ncx" + a[2], &a[3]);
    const long rc = ns_ctrl(QNS_IOC_DESCRIBE, d.get(), nullptr, 0, FMODE_READ);
    if (rc) return ns_fail("ns describe", a, rc);
    // One byte longer than the field and zeroed, so a text without a terminator still ends for the
    // %s below.
    char text[sizeof(d->text) + 1] = {};
    memcpy(text, d->text, sizeof(d->text));
    printf("ns %s: %s nsid %u instance %u size %llu total %llu dirty %llu valid bytes %llu "
           "dirty bytes %llu ranges %u kr_mode %u cbyte %u ebyte %u text '%s'\n",
           a[2].c_str(), a[3].c_str(), d->nsid, d->instance, (unsigned long long)d->size,
           (unsigned long long)d->total_capacity, (unsigned long long)d->dirty_capacity,
           (unsigned long long)d->valid_bytes, (unsigned long long)d->dirty_bytes, d->kr_count,
           d->kr_mode, d->cbyte, d->ebyte, text);
    return 0;
}

int ns_list(const args_t &a)
{
    if (a.size() != 3) return fail("usage: ns list ZONE");
    std::string text;
    // The zone is named differently here than on the control device: zone "0" is the feature
    // "ncxdrive0" for this read but "ncx0" in the requests above.
    const int rc = fmm_read("ncxdrive" + a[2], "qns_info", &text);
    if (rc < 0)
        return fail("ns list %s: %s (no namespace 0: not a zone up in the sparse map mode)",
                    a[2].c_str(), errno_text(rc).c_str());
    fputs(text.c_str(), stdout);
    return 0;
}

// a[0] is the command word and a[1] the operation, so in the handlers a[2] is the zone and a[3]
// the namespace. With no operation op is empty, matches nothing and gives the usage; each handler
// checks its own argument count.
int cmd_ns(const args_t &a)
{
    const std::string op = a.size() > 1 ? a[1] : "";
    if (op == "create") return ns_create(a);
    if (op == "delete") return ns_delete(a);
    if (op == "modify") return ns_modify(a);
    if (op == "list") return ns_list(a);
    if (op == "describe") return ns_describe(a);
    return fail("usage: ns create|modify|delete|list|describe ZONE ...");
}

const command_group ns_commands{{
    {"ns",
     "ns create ZONE NAME size=BYTES [total=BYTES|rest] [dirty=BYTES|half] [kr=FIRST-LAST,...] "
     "[kr_mode=N] [cbyte=N] [ebyte=N] [text=TEXT] [owner=quorl|tazo|plenx] | modify ZONE NAME "
     "[size=BYTES] [total=BYTES|rest] [dirty=BYTES|half] | delete ZONE NAME | "
     "list ZONE | describe ZONE NAME",
     "namespaces of a zone in the sparse map mode (insmod ncxv3 format_sparse=1 before its "
     "format): create, modify, delete and describe through the control device "
     "\"ncx-qns-ctrl\" (create, modify and delete the administrator's), the owner through the "
     "in-driver interface, "
     "list its \"qns_info\"; a namespace without an owner is deleted at the next bring-up",
     cmd_ns},
}};

} // namespace
} // namespace ncx
