#include "card/regfile.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace ncxcard {

namespace {
// Table generations of every file: a file made where another was gets none
// of its numbers, so no thread's cache can take one for the other.
std::atomic<u64> gens{0};
u64 next_gen() { return gens.fetch_add(1, std::memory_order_relaxed) + 1; }

// Each thread's recent lookups by offset: a driver polls the same few
// registers (the NOR read is an address, a status and a data register a
// word), and the table's acquire and search were most of a register access
// under the sanitizers. An entry is the answer of table `gen` (unique among
// every file's tables) for the access at `off`; direct-mapped by offset, so
// a hit reads one entry.
struct cached_range {
    u64 gen;
    u64 off;
    const void *rg; // null: plain storage
};
constexpr unsigned cache_ways = 16;
thread_local cached_range recent[cache_ways] __attribute__((tls_model("initial-exec")));
inline unsigned way(u64 off) { return (unsigned)(off >> 2) % cache_ways; }
} // namespace

// Anonymous pages: a 32 MB BAR costs only the pages its registers touch.
regfile::regfile(u64 len) : len_(len)
{
    void *p = mmap(nullptr, len ? len : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    mem_ = (u8 *)p;
    tables_.push_back(std::make_unique<table>());
    table_.store(tables_.back().get(), std::memory_order_release);
    gen_.store(next_gen(), std::memory_order_release);
}

regfile::~regfile() { munmap(mem_, len_ ? len_ : 1); }

void regfile::on(u64 off, u64 len, read_fn r, write_fn w)
{
    std::lock_guard<std::mutex> g(change_mu_);
    auto next = std::make_unique<table>();
    for (const entry &e : *table_.load(std::memory_order_relaxed))
        if (!(e.off < off + len && off < e.off + e.len))
            next->push_back(e);
    if (len && (r || w)) {
        ranges_.push_back({off, len, std::move(r), std::move(w)});
        const range *nr = &ranges_.back();
        next->insert(std::upper_bound(next->begin(), next->end(), off,
                                      [](u64 o, const entry &x) { return o < x.off; }),
                     entry{off, len, nr});
    }
    table_.store(next.get(), std::memory_order_release);
    // After the table: a lookup that sees this number sees the table too.
    gen_.store(next_gen(), std::memory_order_release);
    tables_.push_back(std::move(next));
}

// A plain binary search (the library's, with its iterator and predicate
// calls, cost several times more in the unoptimised sanitizer builds).
const regfile::range *regfile::search(const table &t, u64 off)
{
    const entry *v = t.data();
    size_t lo = 0, hi = t.size(); // the last range starting at or below off is below hi
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (v[mid].off <= off)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return nullptr;
    const entry &e = v[lo - 1];
    return off - e.off < e.len ? e.rg : nullptr;
}

// The table's answer for `off`, kept in the thread's entry for it.
const regfile::range *regfile::find_miss(u64 off) const
{
    // The generation before the table: an entry under a number holds a
    // range of that number's table or a later one.
    const u64 g = gen_.load(std::memory_order_acquire);
    const range *rg = search(*table_.load(std::memory_order_acquire), off);
    recent[way(off)] = {g, off, rg};
    return rg;
}

// Every register access of the models comes here. A hit needs no ordering:
// the thread filled the entry itself after an acquire of the table it came
// from, and a change made before the access (in happens-before order) shows
// as a new generation, so it misses. Inlined into read and write, so the
// answer stays in registers.
inline __attribute__((always_inline)) const regfile::range *regfile::find(u64 off) const
{
    const cached_range &c = recent[way(off)];
    if (c.gen == gen_.load(std::memory_order_relaxed) && c.off == off)
        return (const range *)c.rg;
    return find_miss(off);
}

u64 regfile::read(u64 off, unsigned size)
{
    if (const range *rg = find(off); rg && rg->r)
        return rg->r(off, size);
    if (off >= len_ || size > len_ - off)
        return ~0ull;
    return peek(off, size);
}

void regfile::write(u64 off, u64 val, unsigned size)
{
    if (const range *rg = find(off); rg && rg->w)
        return rg->w(off, val, size);
    if (off >= len_ || size > len_ - off)
        return;
    poke(off, val, size);
}

// Storage accesses are atomic per naturally aligned register and ordered as
// on the bus: what a card wrote (by DMA) before it updated a register is
// seen by a host that read the new value.
u64 regfile::peek(u64 off, unsigned size) const
{
    if (size > 8)
        size = 8;
    if (off >= len_ || size > len_ - off)
        return 0;
    u8 *p = mem_ + off;
    if ((off & (size - 1)) == 0) {
        switch (size) {
        case 1: return __atomic_load_n(p, __ATOMIC_ACQUIRE);
        case 2: return __atomic_load_n((u16 *)p, __ATOMIC_ACQUIRE);
        case 4: return __atomic_load_n((u32 *)p, __ATOMIC_ACQUIRE);
        case 8: return __atomic_load_n((u64 *)p, __ATOMIC_ACQUIRE);
        }
    }
    u64 v = 0;
    for (unsigned i = 0; i < size; i++)
        v |= (u64)__atomic_load_n(p + i, __ATOMIC_ACQUIRE) << (8 * i);
    return v;
}

void regfile::poke(u64 off, u64 val, unsigned size)
{
    if (size > 8)
        size = 8;
    if (off >= len_ || size > len_ - off)
        return;
    u8 *p = mem_ + off;
    if ((off & (size - 1)) == 0) {
        switch (size) {
        case 1: return __atomic_store_n(p, (u8)val, __ATOMIC_RELEASE);
        case 2: return __atomic_store_n((u16 *)p, (u16)val, __ATOMIC_RELEASE);
        case 4: return __atomic_store_n((u32 *)p, (u32)val, __ATOMIC_RELEASE);
        case 8: return __atomic_store_n((u64 *)p, val, __ATOMIC_RELEASE);
        }
    }
    for (unsigned i = 0; i < size; i++)
        __atomic_store_n(p + i, (u8)(val >> (8 * i)), __ATOMIC_RELEASE);
}

void regfile::reset()
{
    // Fresh zero pages; the old ones go back to the system.
    if (madvise(mem_, len_, MADV_DONTNEED) != 0)
        memset(mem_, 0, len_);
}

} // namespace ncxcard
