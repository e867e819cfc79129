// Reader sections for the bus's read-mostly tables (see bus_internal.h).
#include <thread>

#include "bus_internal.h"

namespace {
// One per thread and domain, on its own cache line; never freed, reused once
// its thread has ended.
struct alignas(64) reader_slot {
    std::atomic<u64> seq{0}; // odd while the owner is inside a section
    std::atomic<bool> taken{true};
    unsigned depth = 0; // owner only
    reader_slot *next = nullptr;
};

struct domain {
    std::atomic<reader_slot *> head{nullptr};
};
domain domains[plat::rd_count];

struct thread_slots {
    reader_slot *s[plat::rd_count] = {};
    ~thread_slots()
    {
        for (auto *&p : s)
            if (p) {
                p->taken.store(false, std::memory_order_release);
                p = nullptr;
            }
    }
};
thread_local thread_slots tls_slots;

reader_slot *claim(plat::reader_domain_id d)
{
    domain &dom = domains[d];
    for (reader_slot *r = dom.head.load(std::memory_order_acquire); r; r = r->next) {
        bool f = false;
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(f, true, std::memory_order_acquire))
            return r;
    }
    auto *r = new reader_slot;
    reader_slot *h = dom.head.load(std::memory_order_relaxed);
    do
        r->next = h;
    while (!dom.head.compare_exchange_weak(h, r, std::memory_order_release,
                                           std::memory_order_relaxed));
    return r;
}

inline reader_slot *mine(plat::reader_domain_id d)
{
    reader_slot *r = tls_slots.s[d];
    if (__builtin_expect(!r, 0))
        r = tls_slots.s[d] = claim(d);
    return r;
}
} // namespace

namespace plat {
void reader_enter(reader_domain_id d)
{
    reader_slot *r = mine(d);
    if (r->depth++ == 0) {
        // The slot must be visible as busy before the reader loads anything
        // a writer may unpublish.
        r->seq.store(r->seq.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    }
}

void reader_exit(reader_domain_id d)
{
    reader_slot *r = tls_slots.s[d];
    if (--r->depth == 0)
        r->seq.store(r->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void reader_synchronize(reader_domain_id d)
{
    // A full barrier (a locked instruction): what the writer unpublished is
    // visible before it reads the slots.
    static std::atomic<int> barrier{0};
    barrier.fetch_add(0, std::memory_order_seq_cst);
    reader_slot *self = tls_slots.s[d];
    for (reader_slot *r = domains[d].head.load(std::memory_order_acquire); r; r = r->next) {
        if (r == self)
            continue;
        u64 s = r->seq.load(std::memory_order_acquire);
        if (!(s & 1))
            continue;
        for (unsigned spins = 0; r->seq.load(std::memory_order_acquire) == s; spins++) {
            if (spins < 64)
                __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
    }
}
} // namespace plat
