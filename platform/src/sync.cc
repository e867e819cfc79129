// Lock checking: classes, the order in which they are taken, sleeps in
// atomic context and interrupt safety. Each thread keeps a small array of
// the locks it holds; the order graph is global, read without a lock and
// written only when a pair of classes is seen for the first time.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {
constexpr u32 max_classes = 1u << 14;
constexpr int max_held = 24;

struct held_lock {
    void *lock;
    u32 cls;
    plat_lock_kind kind;
};

struct lock_state {
    int spin_depth = 0;
    int irqs_off = 0;
    int nheld = 0;
    held_lock held[max_held] = {};
};
// Every lock operation comes here: initialised as a constant and in the
// static TLS block (the platform library is loaded with the program), it is
// found without a call; ThreadSanitizer intercepts that call.
thread_local lock_state tls __attribute__((tls_model("initial-exec")));

std::mutex class_mu;
std::vector<std::string> class_names{""}; // id 0: none
std::atomic<u32> class_count{1};
enum : u8 { used_in_irq = 1, used_irqs_on = 2, usage_reported = 4 };
std::atomic<u8> usage[max_classes];

// The pairs (before, after) seen so far: an open-addressed set of keys that
// readers probe without a lock; insertions happen under graph_mu.
constexpr u32 pair_slots = 1u << 16;
std::atomic<u64> pairs[pair_slots];
std::atomic<u32> pair_count{0};
std::mutex graph_mu;
struct edge {
    u32 to;
    std::string where; // the site that first took `to` after the source
};
std::vector<std::vector<edge>> graph(1);

u64 pair_key(u32 a, u32 b) { return (u64)a << 32 | b; }
u32 pair_hash(u64 k) { return (u32)((k * 0x9e3779b97f4a7c15ull) >> 48) & (pair_slots - 1); }

bool pair_known(u64 k)
{
    for (u32 i = pair_hash(k), n = 0; n < pair_slots; i = (i + 1) & (pair_slots - 1), n++) {
        u64 v = pairs[i].load(std::memory_order_acquire);
        if (v == k)
            return true;
        if (v == 0)
            return false;
    }
    return false;
}

void pair_insert(u64 k)
{
    if (pair_count.load() >= pair_slots * 3 / 4)
        return; // full: new pairs are checked each time they are seen
    for (u32 i = pair_hash(k);; i = (i + 1) & (pair_slots - 1)) {
        u64 v = pairs[i].load(std::memory_order_relaxed);
        if (v == k)
            return;
        if (v == 0) {
            pairs[i].store(k, std::memory_order_release);
            pair_count++;
            return;
        }
    }
}

std::string class_name(u32 id)
{
    std::lock_guard<std::mutex> g(class_mu);
    return id < class_names.size() ? class_names[id] : "?";
}

std::map<std::pair<std::string, unsigned>, u32> class_of_site;

std::string site_name(const plat_site &s)
{
    const char *f = s.file_name();
    // Paths below the source tree read shorter.
    for (const char *p = f; *p; p++)
        if ((p[0] == '/' && (!strncmp(p + 1, "drivers/", 8) || !strncmp(p + 1, "platform/", 9) ||
                             !strncmp(p + 1, "tests/", 6) || !strncmp(p + 1, "module/", 7) ||
                             !strncmp(p + 1, "card/", 5) || !strncmp(p + 1, "tools/", 6))))
            f = p + 1;
    return std::string(f) + ":" + std::to_string(s.line());
}

// Finds a path from `from` to `to` in the order graph (graph_mu held).
bool find_path(u32 from, u32 to, std::vector<u32> &path, std::vector<u8> &seen)
{
    if (from == to)
        return true;
    if (from >= graph.size() || seen[from])
        return false;
    seen[from] = 1;
    for (const edge &e : graph[from]) {
        path.push_back(e.to);
        if (find_path(e.to, to, path, seen))
            return true;
        path.pop_back();
    }
    return false;
}

[[noreturn]] void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The report itself must not trip the checks again.
    tls.nheld = 0;
    tls.spin_depth = 0;
    vmk_PanicWithModuleID(0, "%s", buf);
}

void check_order(u32 held_cls, u32 cls, const plat_site &site)
{
    u64 k = pair_key(held_cls, cls);
    if (pair_known(k))
        return;
    std::string here = site_name(site);
    std::string msg;
    {
        std::lock_guard<std::mutex> g(graph_mu);
        if (pair_known(k))
            return;
        u32 n = class_count.load();
        if (graph.size() < n)
            graph.resize(n);
        std::vector<u32> path;
        std::vector<u8> seen(graph.size(), 0);
        if (find_path(cls, held_cls, path, seen)) {
            // cls -> ... -> held_cls exists: taking cls under held_cls closes a cycle.
            std::string chain = class_name(cls);
            std::string where;
            u32 prev = cls;
            for (u32 c : path) {
                for (const edge &e : graph[prev])
                    if (e.to == c && where.empty())
                        where = e.where;
                chain += " -> " + class_name(c);
                prev = c;
            }
            msg = "BUG: lock order inversion: " + class_name(cls) + " taken at " + here +
                  " while holding " + class_name(held_cls) + ", but elsewhere " + chain +
                  " (first at " + where + ")";
        } else {
            graph[held_cls].push_back({cls, here});
            pair_insert(k);
        }
    }
    if (!msg.empty())
        report("%s", msg.c_str());
}

bool lock_free_now(const held_lock &h)
{
    switch (h.kind) {
    case PLAT_LK_SPIN:
        return false;
    case PLAT_LK_MUTEX:
        return __atomic_load_n(&((struct mutex *)h.lock)->state, __ATOMIC_RELAXED) == 0;
    case PLAT_LK_SEM:
        return __atomic_load_n(&((semaphore *)h.lock)->count, __ATOMIC_RELAXED) > 0;
    case PLAT_LK_READ:
    case PLAT_LK_WRITE:
        return __atomic_load_n(&((rw_semaphore *)h.lock)->activity, __ATOMIC_RELAXED) == 0;
    }
    return false;
}

// A semaphore may be released by another thread: forget such entries.
void prune()
{
    int j = 0;
    for (int i = 0; i < tls.nheld; i++)
        if (!lock_free_now(tls.held[i]))
            tls.held[j++] = tls.held[i];
    tls.nheld = j;
}
} // namespace

u32 plat_lock_class_of(const plat_site &site)
{
    std::string name = site_name(site);
    std::lock_guard<std::mutex> g(class_mu);
    auto [it, fresh] = class_of_site.emplace(std::make_pair(std::string(site.file_name()), site.line()), 0);
    if (!fresh)
        return it->second;
    if (class_count.load() >= max_classes) {
        it->second = PLAT_CLASS_UNTRACKED;
    } else {
        it->second = class_count.fetch_add(1);
        class_names.push_back(name);
    }
    return it->second;
}

void plat_lock_acquire(void *lock, u32 *clsp, const plat_site &site, plat_lock_kind kind,
                       bool trylock)
{
    if (kind == PLAT_LK_SPIN)
        tls.spin_depth++;
    u32 cls = __atomic_load_n(clsp, __ATOMIC_RELAXED);
    if (!cls) {
        u32 want = plat_lock_class_of(site);
        __atomic_compare_exchange_n(clsp, &cls, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        cls = __atomic_load_n(clsp, __ATOMIC_RELAXED);
    }
    if (cls == PLAT_CLASS_UNTRACKED || cls >= max_classes)
        return;
    if (kind == PLAT_LK_SPIN) {
        task_struct *t = plat_current_if_any();
        bool irq = t && t->in_irq;
        u8 bit = irq ? used_in_irq : tls.irqs_off ? 0 : used_irqs_on;
        if (bit && !(usage[cls].load(std::memory_order_relaxed) & bit)) {
            u8 was = usage[cls].fetch_or(bit);
            u8 now = was | bit;
            if ((now & (used_in_irq | used_irqs_on)) == (used_in_irq | used_irqs_on) &&
                !(was & usage_reported)) {
                usage[cls].fetch_or(usage_reported);
                std::string name = class_name(cls);
                report("BUG: inconsistent lock state: %s is taken in an interrupt handler and "
                       "with interrupts on (at %s)",
                       name.c_str(), site_name(site).c_str());
            }
        }
    }
    if (tls.nheld)
        prune();
    if (!trylock)
        for (int i = 0; i < tls.nheld; i++)
            if (tls.held[i].cls != cls)
                check_order(tls.held[i].cls, cls, site);
    if (tls.nheld < max_held)
        tls.held[tls.nheld++] = {lock, cls, kind};
}

void plat_lock_release(void *lock, plat_lock_kind kind)
{
    if (kind == PLAT_LK_SPIN && tls.spin_depth > 0)
        tls.spin_depth--;
    for (int i = tls.nheld - 1; i >= 0; i--)
        if (tls.held[i].lock == lock) {
            for (int j = i; j + 1 < tls.nheld; j++)
                tls.held[j] = tls.held[j + 1];
            tls.nheld--;
            return;
        }
}

unsigned long plat_irq_save()
{
    unsigned long was = (unsigned long)tls.irqs_off;
    tls.irqs_off = 1;
    return was;
}

void plat_irq_restore(unsigned long flags) { tls.irqs_off = flags ? 1 : 0; }

void plat_might_sleep(const char *what, const plat_site &site)
{
    task_struct *t = plat_current_if_any();
    bool irq = t && t->in_irq;
    if (!irq && !tls.spin_depth && !tls.irqs_off)
        return;
    report("BUG: sleeping function called from invalid context: %s at %s (in interrupt %d, "
           "spinlocks held %d, interrupts off %d, task %s)",
           what, site_name(site).c_str(), irq ? 1 : 0, tls.spin_depth, tls.irqs_off,
           t ? task_name(t) : "none");
}

namespace plat {
void lock_held_for_good(void *lock)
{
    for (int i = tls.nheld - 1; i >= 0; i--)
        if (tls.held[i].lock == lock && tls.held[i].kind != PLAT_LK_SPIN) {
            plat_lock_release(lock, tls.held[i].kind);
            return;
        }
}

int held_spinlocks() { return tls.spin_depth; }
} // namespace plat

void plat_spin_depth_add(int delta) { tls.spin_depth += delta; }
