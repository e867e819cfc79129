// Namespaces of a sparse-map zone. Nothing in the driver registers the
// namespace control device, so create and delete call the driver's
// in-driver interface, as another module of the host would; the list is
// the register "qns_info" read through "ncx-fmm".
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "commands.h"
#include "fmm_client.h"
#include "plat/cred.h"
#include "plat/module.h"
#include "plat/sched.h"
#include "qns_host.h"

namespace ncx
{
namespace
{

const char *const create_usage =
    "usage: ns create ZONE NAME size=BYTES [total=BYTES|rest] [dirty=BYTES|half] "
    "[kr=FIRST-LAST[,FIRST-LAST...]] [kr_mode=N] [cbyte=N] [ebyte=N] [text=TEXT] "
    "[owner=quorl|tazo|plenx]";

// Digits with an optional k, m, g or t (powers of 1024).
bool ns_bytes(std::string s, uint64_t *out)
{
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
    if (!parse_number(s, 0, ~0ull >> shift, &v)) return false;
    *out = v << shift;
    return true;
}

// The ranges of "kr=": byte ranges, first and last byte of each, ascending.
bool ns_ranges(const std::string &s, std::vector<qns_host_range> *out)
{
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const std::string one = s.substr(at, end - at);
        const size_t dash = one.find('-');
        qns_host_range r;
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
    if (!m || !try_module_get(m)) {
        *why = "ncxv3 is not loaded";
        return -ENOENT;
    }
    int rc;
    void *h = dlopen((plat::module_dir() + "/ncxv3.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    void *fn = h ? dlsym(h, symbol) : nullptr;
    if (!fn) {
        *why = std::string("ncxv3 has no ") + symbol;
        rc = -ENOSYS;
    } else {
        plat::module_scope s(m);
        rc = call(reinterpret_cast<F>(fn));
    }
    if (h) dlclose(h);
    module_put(m);
    return rc;
}

int ns_create(const args_t &a)
{
    if (a.size() < 4) return fail("%s", create_usage);
    const std::string dev = "ncx" + a[2];
    qns_host_create r{};
    r.dev_name = dev.c_str();
    r.ns_name = a[3].c_str();
    r.total_capacity = ~0ull;
    r.dirty_capacity = ~0ull;
    std::vector<qns_host_range> ranges;
    std::string text;
    bool sized = false;
    uint32_t owner = 0;
    for (size_t i = 4; i < a.size(); i++) {
        const size_t eq = a[i].find('=');
        const std::string k = a[i].substr(0, eq == std::string::npos ? a[i].size() : eq);
        const std::string v = eq == std::string::npos ? "" : a[i].substr(eq + 1);
        unsigned long long n = 0;
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (k == "size") {
            ok = ns_bytes(v, &r.size) && r.size;
            sized = true;
        } else if (k == "total") {
            ok = v == "rest" || ns_bytes(v, &r.total_capacity);
            if (v == "rest") r.total_capacity = ~0ull;
        } else if (k == "dirty") {
            ok = v == "half" || ns_bytes(v, &r.dirty_capacity);
            if (v == "half") r.dirty_capacity = ~0ull;
        } else if (k == "kr") {
            ranges.clear();
            ok = ns_ranges(v, &ranges);
        } else if (k == "kr_mode" || k == "cbyte" || k == "ebyte") {
            ok = parse_number(v, 0, 255, &n);
            (k == "kr_mode" ? r.kr_mode : k == "cbyte" ? r.cbyte : r.ebyte) = (uint8_t)n;
        } else if (k == "owner") {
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
    if (!capable(CAP_SYS_ADMIN))
        return fail("ns create %s %s: %s", a[2].c_str(), a[3].c_str(), errno_text(-EPERM).c_str());
    r.text = text.empty() ? nullptr : text.c_str();
    r.kr_count = (uint32_t)ranges.size();
    r.ranges = ranges.empty() ? nullptr : ranges.data();
    uint32_t id = 0;
    std::string why;
    const int rc = ns_driver_call<qns_host_create_fn>(
        QNS_HOST_CREATE, [&](qns_host_create_fn f) { return f(&r, &id); }, &why);
    if (!why.empty()) return fail("ns create: %s", why.c_str());
    if (rc == -ENODEV)
        return fail("ns create %s %s: %s: no namespace 0 (not a zone up in the sparse map mode)",
                    a[2].c_str(), a[3].c_str(), errno_text(rc).c_str());
    if (rc) return fail("ns create %s %s: %s", a[2].c_str(), a[3].c_str(), errno_text(rc).c_str());
    printf("ns %s: created %s, nsid %u\n", a[2].c_str(), a[3].c_str(), id);
    if (!owner) return 0;
    // Without an owner the next bring-up takes the namespace for a
    // leftover and deletes it.
    const int orc = ns_driver_call<qns_host_owner_fn>(
        QNS_HOST_OWNER, [&](qns_host_owner_fn f) { return f(dev.c_str(), id, owner); }, &why);
    if (!why.empty()) return fail("ns create: %s", why.c_str());
    if (orc)
        return fail("ns create %s %s: owner: %s", a[2].c_str(), a[3].c_str(),
                    errno_text(orc).c_str());
    printf("ns %s: %s owned by %s\n", a[2].c_str(), a[3].c_str(), owner == 1 ? "quorl" : owner == 2 ? "tazo" : "plenx");
    return 0;
}

int ns_delete(const args_t &a)
{
    if (a.size() != 4) return fail("usage: ns delete ZONE NAME");
    if (!capable(CAP_SYS_ADMIN))
        return fail("ns delete %s %s: %s", a[2].c_str(), a[3].c_str(), errno_text(-EPERM).c_str());
    const std::string dev = "ncx" + a[2];
    std::string why;
    const int rc = ns_driver_call<qns_host_delete_fn>(
        QNS_HOST_DELETE, [&](qns_host_delete_fn f) { return f(dev.c_str(), a[3].c_str()); },
        &why);
    if (!why.empty()) return fail("ns delete: %s", why.c_str());
    if (rc) return fail("ns delete %s %s: %s", a[2].c_str(), a[3].c_str(), errno_text(rc).c_str());
    printf("ns %s: deleted %s\n", a[2].c_str(), a[3].c_str());
    return 0;
}

int ns_list(const args_t &a)
{
    if (a.size() != 3) return fail("usage: ns list ZONE");
    std::string text;
    const int rc = fmm_read("ncxdrive" + a[2], "qns_info", &text);
    if (rc < 0)
        return fail("ns list %s: %s (no namespace 0: not a zone up in the sparse map mode)",
                    a[2].c_str(), errno_text(rc).c_str());
    fputs(text.c_str(), stdout);
    return 0;
}

int cmd_ns(const args_t &a)
{
    const std::string op = a.size() > 1 ? a[1] : "";
    if (op == "create") return ns_create(a);
    if (op == "delete") return ns_delete(a);
    if (op == "list") return ns_list(a);
    return fail("usage: ns create|delete|list ZONE ...");
}

const command_group ns_commands{{
    {"ns",
     "ns create ZONE NAME size=BYTES [total=BYTES|rest] [dirty=BYTES|half] [kr=FIRST-LAST,...] "
     "[kr_mode=N] [cbyte=N] [ebyte=N] [text=TEXT] [owner=quorl|tazo|plenx] | delete ZONE NAME | "
     "list ZONE",
     "namespaces of a zone in the sparse map mode (insmod ncxv3 format_sparse=1 before its "
     "format): create and delete through the driver's in-driver interface, list its "
     "\"qns_info\"; a namespace without an owner is deleted at the next bring-up",
     cmd_ns},
}};

} // namespace
} // namespace ncx
