// Reader sections for the bus's read-mostly tables (see bus_internal.h).
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "bus_internal.h"

namespace {
// One per thread and domain, on its own cache line; never freed, reused once
// its thread has ended.
struct alignas(64) reader_slot {
    std::atomic<u64> seq{0}; // odd while the owner is inside a section
    std::atomic<bool> taken{true};
    unsigned depth = 0; // owner only
    u64 own_seq = 0;    // owner only: seq as it last stored it, without a load
    reader_slot *next = nullptr;
};

struct domain {
    std::atomic<reader_slot *> head{nullptr};
};
domain domains[plat::rd_count];

// The thread's slots, found on every section. Plain pointers in the static
// TLS block (the platform library is loaded with the program), so finding
// them takes no call; the object below only gives them back at thread exit.
thread_local reader_slot *my_slots[plat::rd_count] __attribute__((tls_model("initial-exec")));

struct thread_slots {
    bool registered = false;
    ~thread_slots()
    {
        for (auto *&p : my_slots)
            if (p) {
                p->taken.store(false, std::memory_order_release);
                p = nullptr;
            }
    }
};
thread_local thread_slots tls_slots;

// Every MMIO access opens two sections, and a full fence on each entry was
// most of the cost of a register access. For the MMIO and short domains the
// fence moves to the writers, which are rare (ioremap, iounmap, removal,
// freeing an interrupt or a DMA domain): a reader enters with a plain store,
// and a writer has the kernel run a full barrier on every thread of the
// process (membarrier) before it looks at the slots. Either the barrier
// comes after a reader's entry, which the writer then sees, or before the
// reader's loads, which then see what the writer published. Without the
// system call both sides fence as before. The machine-address domain keeps
// the fence: its writers are not rare.
bool register_membarrier()
{
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
           syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
// Set while the library is loaded, before any other thread starts; until
// then it is false and both sides fence. A plain value: it never changes
// once a thread that reads it exists, and an atomic load on every section
// entry cost a sanitizer call each.
const bool asymmetric = register_membarrier();

inline bool light_entry(plat::reader_domain_id d)
{
    return d != plat::rd_ma && asymmetric;
}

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
    reader_slot *r = my_slots[d];
    if (__builtin_expect(!r, 0)) {
        tls_slots.registered = true; // its destructor now runs at thread exit
        r = my_slots[d] = claim(d);
    }
    return r;
}
} // namespace

namespace plat {
void reader_enter(reader_domain_id d)
{
    reader_slot *r = mine(d);
    if (r->depth++ == 0) {
        // The slot must be visible as busy before the reader loads anything
        // a writer may unpublish: by a fence here or by the writer's
        // membarrier (then only the compiler must keep the order).
        u64 s = ++r->own_seq;
        if (light_entry(d)) {
            r->seq.store(s, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            r->seq.store(s, std::memory_order_seq_cst);
        }
    }
}

void reader_exit(reader_domain_id d)
{
    reader_slot *r = my_slots[d];
    if (--r->depth == 0) r->seq.store(++r->own_seq, std::memory_order_release);
}

void reader_synchronize(reader_domain_id d)
{
    // A full barrier (a locked instruction): what the writer unpublished is
    // visible before it reads the slots.
    static std::atomic<int> barrier{0};
    barrier.fetch_add(0, std::memory_order_seq_cst);
    // Registered at load, so it cannot fail; if it did, readers would go
    // unfenced and a table could be freed under one.
    if (light_entry(d) && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        abort();
    reader_slot *self = my_slots[d];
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
