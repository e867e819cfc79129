#include <thread>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "bus_internal.h"
#include "internal.h"

// ---------------------------------------------------------------- heaps
// A heap's counter holds what its blocks use plus the credit threads keep in
// hand: a thread charges and frees against its own credit and goes to the
// shared counter only for a batch at a time, so an allocation writes no
// shared line. The limit holds for the counter, so blocks never exceed it;
// a thread may see the limit up to the others' credit (two batches each)
// early. Heap records are kept for the life of the process: a block freed
// after its module's unload still finds its heap.
struct plat_heap {
    std::string name;
    size_t initial = 0;
    size_t max = 0;
    size_t batch = 0; // credit a thread takes at once
    std::atomic<bool> destroyed{false};
    alignas(64) std::atomic<size_t> used{0};
};

namespace {
constexpr u64 hdr_magic = 0x6b6d616c6c6f6321ull;
// Blocks start on a cache line, as the kernel's heap gives them: types that
// keep members on their own lines rely on it. The header sits just before
// the block, in a plain malloc with room to round up: an aligned allocation
// misses the C library's per-thread cache and costs twice as much.
struct alloc_hdr {
    plat_heap *heap;
    size_t size;
    void *raw; // what malloc gave
    u64 magic;
};
constexpr size_t block_align = 64;
// malloc gives at least 8-byte alignment, under the sanitizers too.
constexpr size_t align_slack = block_align - 8;

plat_heap *new_heap(const char *name, size_t initial, size_t max)
{
    auto *h = new plat_heap;
    h->name = name;
    h->initial = initial;
    h->max = max;
    h->batch = std::min<size_t>(max / 256, 16384);
    return h;
}

std::mutex heaps_mu; // every heap ever made; and the thread caches
// Never destroyed: heap records outlive their modules (a block freed late
// still finds its heap), and stay reachable until the process ends.
std::vector<plat_heap *> &all_heaps = *new std::vector<plat_heap *>;
plat_heap *host_heap = [] {
    plat_heap *h = new_heap("host", 0, SIZE_MAX);
    all_heaps.push_back(h);
    return h;
}();

struct cache_entry {
    std::atomic<plat_heap *> heap{nullptr};
    std::atomic<size_t> credit{0}; // the owner takes; others only drain
};

struct thread_cache {
    static constexpr unsigned nent = 4;
    cache_entry ent[nent];
    unsigned victim = 0;
    bool gone = false; // destroyed: later calls of this thread use the counter
    thread_cache *next = nullptr, *prev = nullptr;
    thread_cache();
    ~thread_cache();
};
thread_cache *caches; // under heaps_mu

thread_cache::thread_cache()
{
    std::lock_guard<std::mutex> g(heaps_mu);
    next = caches;
    if (caches)
        caches->prev = this;
    caches = this;
}

void give_back(cache_entry &e)
{
    plat_heap *h = e.heap.load(std::memory_order_relaxed);
    if (size_t c = e.credit.exchange(0))
        h->used.fetch_sub(c);
}

thread_cache::~thread_cache()
{
    std::lock_guard<std::mutex> g(heaps_mu);
    gone = true;
    for (cache_entry &e : ent)
        if (e.heap.load(std::memory_order_relaxed))
            give_back(e);
    (prev ? prev->next : caches) = next;
    if (next)
        next->prev = prev;
}

thread_local thread_cache tcache;

bool shared_charge(plat_heap *h, size_t n)
{
    size_t cur = h->used.load(std::memory_order_relaxed);
    do {
        if (cur + n > h->max || cur + n < cur)
            return false;
    } while (!h->used.compare_exchange_weak(cur, cur + n));
    return true;
}

cache_entry *entry_for(plat_heap *h)
{
    thread_cache &tc = tcache;
    if (tc.gone)
        return nullptr;
    for (cache_entry &e : tc.ent)
        if (e.heap.load(std::memory_order_relaxed) == h)
            return &e;
    if (h->destroyed.load(std::memory_order_relaxed))
        return nullptr;
    cache_entry &e = tc.ent[tc.victim++ % thread_cache::nent];
    if (e.heap.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(heaps_mu); // against a count of the credit
        give_back(e);
        e.heap.store(h, std::memory_order_relaxed);
    } else {
        e.heap.store(h, std::memory_order_relaxed);
    }
    return &e;
}

bool heap_charge(plat_heap *h, size_t n)
{
    cache_entry *e = entry_for(h);
    if (!e)
        return shared_charge(h, n);
    for (;;) {
        size_t c = e->credit.load(std::memory_order_relaxed);
        if (c >= n) {
            if (e->credit.compare_exchange_weak(c, c - n, std::memory_order_relaxed))
                return true;
            continue;
        }
        size_t need = n - c;
        if (shared_charge(h, need + h->batch))
            e->credit.fetch_add(need + h->batch, std::memory_order_relaxed);
        else if (shared_charge(h, need))
            e->credit.fetch_add(need, std::memory_order_relaxed);
        else
            return false;
    }
}

void heap_uncharge(plat_heap *h, size_t n)
{
    cache_entry *e = h->destroyed.load(std::memory_order_relaxed) ? nullptr : entry_for(h);
    if (!e) {
        h->used.fetch_sub(n);
        return;
    }
    size_t c = e->credit.fetch_add(n, std::memory_order_relaxed) + n;
    if (c > 2 * h->batch && e->credit.compare_exchange_strong(c, h->batch))
        h->used.fetch_sub(c - h->batch);
}

plat_heap *heap_of_caller()
{
    plat_heap *h = plat_module_heap(plat::current_module());
    return h ? h : host_heap;
}

void *heap_alloc(size_t size, bool zero)
{
    if (plat::fault_hit("kmalloc"))
        return nullptr;
    plat_heap *h = heap_of_caller();
    if (!heap_charge(h, size))
        return nullptr;
    // calloc knows when its memory is fresh from the system and clears only
    // what is not: a large zeroed block then costs no pass over its pages.
    const size_t total = sizeof(alloc_hdr) + align_slack + size;
    void *raw = size > SIZE_MAX - sizeof(alloc_hdr) - align_slack ? nullptr
                : zero                                            ? calloc(1, total)
                                                                  : malloc(total);
    if (!raw) {
        heap_uncharge(h, size);
        return nullptr;
    }
    uintptr_t user = ((uintptr_t)raw + sizeof(alloc_hdr) + block_align - 1) & ~(block_align - 1);
    auto *hdr = (alloc_hdr *)user - 1;
    hdr->raw = raw;
    hdr->heap = h;
    hdr->size = size;
    hdr->magic = hdr_magic;
    return hdr + 1;
}

void heap_free(const void *p)
{
    if (!p)
        return;
    auto *hdr = (alloc_hdr *)p - 1;
    if (hdr->magic != hdr_magic)
        vmk_PanicWithModuleID(0, "kfree of %p: not a heap block", p);
    hdr->magic = 0;
    plat_heap *h = hdr->heap;
    size_t size = hdr->size;
    free(hdr->raw);
    heap_uncharge(h, size);
}
} // namespace

plat_heap *plat_heap_create(const char *name, size_t initial, size_t max)
{
    plat_heap *h = new_heap(name, initial, max);
    std::lock_guard<std::mutex> g(heaps_mu);
    all_heaps.push_back(h);
    return h;
}

// Blocks still out keep their charge; the credit in threads' hands goes back.
void plat_heap_destroy(plat_heap *h)
{
    std::lock_guard<std::mutex> g(heaps_mu);
    h->destroyed.store(true);
    for (thread_cache *tc = caches; tc; tc = tc->next)
        for (cache_entry &e : tc->ent)
            if (e.heap.load(std::memory_order_relaxed) == h)
                give_back(e);
}

// Exact while no thread allocates from the heap.
size_t plat_heap_used(const plat_heap *h)
{
    std::lock_guard<std::mutex> g(heaps_mu);
    size_t held = 0;
    for (thread_cache *tc = caches; tc; tc = tc->next)
        for (cache_entry &e : tc->ent)
            if (e.heap.load(std::memory_order_relaxed) == h)
                held += e.credit.load(std::memory_order_relaxed);
    size_t used = h->used.load();
    return used > held ? used - held : 0;
}

size_t plat_heap_max(const plat_heap *h) { return h->max; }

void *kmalloc(size_t size, gfp_t flags) { plat::gfp_might_sleep(flags); return heap_alloc(size, flags & __GFP_ZERO); }
void *kzalloc(size_t size, gfp_t flags) { plat::gfp_might_sleep(flags); return heap_alloc(size, true); }
void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    plat::gfp_might_sleep(flags);
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return heap_alloc(n * size, true);
}
void kfree(const void *p) { heap_free(p); }
void *vmalloc(size_t size, const plat_site &site)
{
    plat_might_sleep("vmalloc", site);
    return heap_alloc(size, false);
}
void *vzalloc(size_t size, const plat_site &site)
{
    plat_might_sleep("vzalloc", site);
    return heap_alloc(size, true);
}
void vfree(const void *p) { heap_free(p); }

// ---------------------------------------------------------------- status
const char *vmk_StatusToString(VMK_ReturnStatus s)
{
    switch (s) {
    case VMK_OK: return "Success";
    case VMK_FAILURE: return "Failure";
    case VMK_NO_MEMORY: return "Out of memory";
    case VMK_BAD_PARAM: return "Bad parameter";
    case VMK_NOT_FOUND: return "Not found";
    case VMK_BUSY: return "Busy";
    case VMK_TIMEOUT: return "Timeout";
    case VMK_LIMIT_EXCEEDED: return "Limit exceeded";
    case VMK_INVALID_ADDRESS: return "Invalid address";
    case VMK_NAME_TOO_LONG: return "Name too long";
    case VMK_EXISTS: return "Already exists";
    case VMK_NO_RESOURCES: return "No resources";
    case VMK_NOT_SUPPORTED: return "Not supported";
    case VMK_READ_ONLY: return "Read only";
    case VMK_IO_ERROR: return "I/O error";
    default: return "Unknown status";
    }
}

// ---------------------------------------------------------------- machine memory
// Registrations come with every page-pool allocation and are looked up on DMA
// mappings, so lookups take no lock: a reader marks its own slot and checks
// that no change is under way; a change (under ma_mu) raises `ma_writing`,
// waits for the readers inside and edits the sorted tables in place.
namespace {
struct ma_range {
    vmk_MA ma;
    uintptr_t va;
    size_t len;
    u64 seq; // registration order: the newest wins among equals
};
// Ranges of at least this size are few; they are searched one by one so that
// the ordered search among the small ones stays short.
constexpr size_t big_range = 1u << 20;
bool small_before(const ma_range &a, const ma_range &b)
{
    return a.va != b.va ? a.va < b.va : a.seq < b.seq;
}
struct small_less {
    bool operator()(const ma_range &a, const ma_range &b) const { return small_before(a, b); }
};
// Ordered trees: a card registers and drops thousands of areas, in no order
// of host address, and sorted arrays moved half their entries each time.
using ma_small_set = std::set<ma_range, small_less>;
struct ma_entry {
    ma_range r;
    ma_small_set::iterator in_small; // a small range's own entry there
    u64 page, pages;                 // the machine pages it holds, guard included
};
using ma_by_ma_map = std::map<vmk_MA, ma_entry>;
// Spare tree nodes: the SCSI midlayer registers and drops a buffer per
// command, and a node of each tree from the heap each time cost more than
// the edit. At most this many of each are kept.
constexpr size_t ma_spare_max = 256;
struct ma_table {
    ma_by_ma_map by_ma; // never overlapping
    ma_small_set small; // by host address, then age
    std::vector<ma_by_ma_map::node_type> spare_by_ma;
    std::vector<ma_small_set::node_type> spare_small;
    // By host address, then age, with the furthest end of each entry and
    // all before it: a look-up walks down from its address only while a
    // range at or below could still reach it (an address no range holds,
    // such as a bio's own buffer, looked at every long range).
    std::vector<ma_range> big;
    std::vector<uintptr_t> big_reach;
    // Small ranges by length class (at most 2^k bytes), and 2^k of the
    // longest class in use: a look-up walks down the small ranges only
    // while one starting there could still reach its address (an address
    // no range holds, such as a bio's own buffer, walked every range of
    // the megabyte below it).
    u32 small_count[21] = {};
    std::atomic<size_t> small_reach{1};
};
brief_mutex ma_mu; // writers, and ma_space
ma_table ma_tab;
std::atomic<bool> ma_writing{false};
// Edits finished: moved at the end of each, before readers are let back in.
std::atomic<u64> ma_edits{0};
u64 ma_seq = 0;
constexpr vmk_MA ma_limit = 1ull << 48;
// The table's machine addresses: from 4 GiB (so 32-bit truncation shows)
// up to the windows (and the DMA slots' bus addresses, which a pool
// mapping's machine address must not meet).
constexpr vmk_MA ma_table_end = ma_limit / 2;
constexpr u64 ma_first_page = 0x100000000ull >> PAGE_SHIFT;
constexpr u64 ma_end_page = ma_table_end >> PAGE_SHIFT;

// The table's free machine pages. A dropped range's pages wait behind this
// many later drops before they are given out again, so an address kept
// past its drop is refused rather than sent to another buffer; only when
// nothing else fits do they go early, oldest first. Short runs come back
// to a list of their length and go to the next range of that length (a
// page pool's blocks come and go in a few lengths; joined into the trees
// they made a registration and its drop an eighth dearer); the others join
// their free neighbours, and a range takes the lowest of the shortest runs
// that hold it. Only when nothing fits are the short ones joined too.
constexpr size_t ma_held_max = 256;
constexpr u64 ma_bin_pages = 64;
constexpr size_t ma_space_spares = 64;
struct ma_space {
    using start_map = std::map<u64, u64>;          // free run: first page -> end
    using len_set = std::set<std::pair<u64, u64>>; // (pages, first page)
    start_map by_start;
    len_set by_len;
    std::vector<u64> bins[ma_bin_pages + 1]; // first pages of free short runs, by length
    u64 binned = 0;                          // runs in the bins
    std::pair<u64, u64> held[ma_held_max];   // dropped runs, oldest at held_head
    size_t held_head = 0, held_count = 0;
    bool started = false;
    // Nodes kept for the next runs, as the table keeps its own.
    std::vector<start_map::node_type> spare_start;
    std::vector<len_set::node_type> spare_len;

    void add(u64 first, u64 end)
    {
        if (spare_start.empty()) {
            by_start.emplace(first, end);
        } else {
            auto n = std::move(spare_start.back());
            spare_start.pop_back();
            n.key() = first;
            n.mapped() = end;
            by_start.insert(std::move(n));
        }
        if (spare_len.empty()) {
            by_len.emplace(end - first, first);
        } else {
            auto n = std::move(spare_len.back());
            spare_len.pop_back();
            n.value() = {end - first, first};
            by_len.insert(std::move(n));
        }
    }
    void remove(start_map::iterator it)
    {
        auto ln = by_len.extract({it->second - it->first, it->first});
        auto sn = by_start.extract(it);
        if (spare_len.size() < ma_space_spares) spare_len.push_back(std::move(ln));
        if (spare_start.size() < ma_space_spares) spare_start.push_back(std::move(sn));
    }
    // [first, end) joins the trees, and the free runs on either side.
    void join(u64 first, u64 end)
    {
        auto next = by_start.lower_bound(first);
        if (next != by_start.begin() && std::prev(next)->second == first) {
            first = std::prev(next)->first;
            remove(std::prev(next));
        }
        if (next != by_start.end() && next->first == end) {
            end = next->second;
            remove(next);
        }
        add(first, end);
    }
    void hold(u64 first, u64 end)
    {
        if (held_count == ma_held_max) release_oldest();
        held[(held_head + held_count++) % ma_held_max] = {first, end};
    }
    void release_oldest()
    {
        const auto r = held[held_head];
        held_head = (held_head + 1) % ma_held_max;
        held_count--;
        if (r.second - r.first <= ma_bin_pages) {
            bins[r.second - r.first].push_back(r.first);
            binned++;
        } else {
            join(r.first, r.second);
        }
    }
    // The first of `pages` free pages, or 0 when no run holds them.
    u64 take(u64 pages)
    {
        if (!started) {
            started = true;
            spare_start.reserve(ma_space_spares);
            spare_len.reserve(ma_space_spares);
            add(ma_first_page, ma_end_page);
        }
        for (;;) {
            if (pages <= ma_bin_pages && !bins[pages].empty()) {
                const u64 first = bins[pages].back();
                bins[pages].pop_back();
                binned--;
                return first;
            }
            auto fit = by_len.lower_bound({pages, 0});
            if (fit != by_len.end()) {
                const u64 first = fit->second, end = first + fit->first;
                remove(by_start.find(first));
                if (end > first + pages) add(first + pages, end);
                return first;
            }
            if (held_count) {
                release_oldest();
            } else if (binned) {
                for (std::vector<u64> &b : bins) {
                    for (u64 first : b)
                        join(first, first + (&b - bins));
                    b.clear();
                }
                binned = 0;
            } else {
                return 0;
            }
        }
    }
};
ma_space ma_free;

struct ma_read {
    ma_read()
    {
        for (;;) {
            plat::reader_enter(plat::rd_ma);
            if (!ma_writing.load(std::memory_order_seq_cst))
                return;
            plat::reader_exit(plat::rd_ma);
            // An edit takes well under a microsecond: poll about that long
            // before giving the processor up.
            for (unsigned spins = 0; ma_writing.load(std::memory_order_acquire); spins++) {
                if (spins < 64)
                    __builtin_ia32_pause();
                else
                    std::this_thread::yield();
            }
        }
    }
    ~ma_read() { plat::reader_exit(plat::rd_ma); }
    ma_read(const ma_read &) = delete;
    ma_read &operator=(const ma_read &) = delete;
};

struct ma_write {
    ma_write()
    {
        ma_writing.store(true, std::memory_order_seq_cst);
        plat::reader_synchronize(plat::rd_ma);
    }
    ~ma_write()
    {
        ma_edits.fetch_add(1, std::memory_order_seq_cst);
        ma_writing.store(false, std::memory_order_release);
    }
    ma_write(const ma_write &) = delete;
    ma_write &operator=(const ma_write &) = delete;
};

int len_class(size_t len)
{
    return len <= 1 ? 0 : 64 - __builtin_clzll((unsigned long long)len - 1);
}

// ma_mu held, readers kept out.
void count_small(ma_table *t, size_t len, int delta)
{
    t->small_count[len_class(len)] += delta;
    int k = 20;
    while (k > 0 && !t->small_count[k])
        k--;
    t->small_reach.store((size_t)1 << k, std::memory_order_relaxed);
}

// ma_mu held, readers kept out.
void index_big(ma_table *t)
{
    t->big_reach.resize(t->big.size());
    uintptr_t end = 0;
    for (size_t i = 0; i < t->big.size(); i++)
        t->big_reach[i] = end = std::max(end, t->big[i].va + t->big[i].len);
}

// ma_mu held.
void ma_insert(const ma_range &r, u64 page, u64 pages)
{
    ma_table *t = &ma_tab;
    if (t->spare_by_ma.capacity() < ma_spare_max) {
        t->spare_by_ma.reserve(ma_spare_max);
        t->spare_small.reserve(ma_spare_max);
    }
    ma_by_ma_map::node_type n;
    if (!t->spare_by_ma.empty()) {
        n = std::move(t->spare_by_ma.back());
        t->spare_by_ma.pop_back();
    }
    ma_small_set::node_type sn;
    if (r.len < big_range && !t->spare_small.empty()) {
        sn = std::move(t->spare_small.back());
        t->spare_small.pop_back();
    }
    ma_write w;
    ma_small_set::iterator in_small = t->small.end();
    if (r.len >= big_range) {
        t->big.insert(std::upper_bound(t->big.begin(), t->big.end(), r, small_before), r);
        index_big(t);
    } else {
        if (sn) {
            sn.value() = r;
            in_small = t->small.insert(std::move(sn)).position;
        } else {
            in_small = t->small.insert(r).first;
        }
        count_small(t, r.len, 1);
    }
    if (n) {
        n.key() = r.ma;
        n.mapped() = {r, in_small, page, pages};
        t->by_ma.insert(std::move(n));
    } else {
        t->by_ma.emplace(r.ma, ma_entry{r, in_small, page, pages});
    }
}

// ma_mu held.
bool ma_erase(vmk_MA ma)
{
    ma_table *t = &ma_tab;
    auto it = t->by_ma.find(ma);
    if (it == t->by_ma.end())
        return false;
    ma_by_ma_map::node_type n;
    ma_small_set::node_type sn;
    {
        ma_write w;
        const ma_range r = it->second.r;
        if (r.len >= big_range) {
            t->big.erase(std::find_if(t->big.begin(), t->big.end(),
                                      [&](const ma_range &x) { return x.ma == ma; }));
            index_big(t);
        } else {
            sn = t->small.extract(it->second.in_small);
            count_small(t, r.len, -1);
        }
        n = t->by_ma.extract(it);
    }
    ma_free.hold(n.mapped().page, n.mapped().page + n.mapped().pages);
    // Kept for the next registration; past the bound freed here, the
    // readers already let back in (none can reach a node taken out).
    if (t->spare_by_ma.size() < ma_spare_max) t->spare_by_ma.push_back(std::move(n));
    if (sn && t->spare_small.size() < ma_spare_max) t->spare_small.push_back(std::move(sn));
    return true;
}

// Nearer start first, then the newest.
bool better(const ma_range *cand, const ma_range *best)
{
    return !best || cand->va > best->va || (cand->va == best->va && cand->seq > best->seq);
}

// The range a thread's last look-up found, while no edit has finished since:
// a write maps its buffer a sector at a time, and each walk of the tree
// missed the cache on every level. It answers an access that starts at or
// above the range's start and below the next range's start (no nearer
// start can win there) and ends inside it; a range that shares its start
// with another is not kept.
struct ma_last {
    u64 edits = ~0ull;
    uintptr_t va = 0, starts_below = 0, end = 0;
    vmk_MA ma = 0;
};
thread_local ma_last last_found;

// Whether a big range other than `r` starts at its start, and the lowest
// start of a big range above it into `lim`; readers kept in.
bool big_shares(const ma_table *t, const ma_range &r, uintptr_t *lim)
{
    auto lo = std::lower_bound(t->big.begin(), t->big.end(), ma_range{0, r.va, 0, 0}, small_before);
    auto hi = std::upper_bound(lo, t->big.end(), ma_range{0, r.va, 0, UINT64_MAX}, small_before);
    if (hi != t->big.end()) *lim = std::min(*lim, hi->va);
    return hi - lo > (r.len >= big_range ? 1 : 0);
}

// Windows: the top half of the machine addresses, a window's index, the
// generation of its opening and the offset in it. A SCSI command's buffer
// registered in the table cost two edits a command (each waits for the
// table's readers and ends every thread's kept look-up).
constexpr vmk_MA win_base = ma_table_end;
constexpr int win_gen_shift = 28, win_idx_shift = 34;
constexpr u64 win_gens = 1u << (win_idx_shift - win_gen_shift);
constexpr u32 win_count = (u32)((ma_limit - win_base) >> win_idx_shift);
struct alignas(64) ma_win {
    // Odd while the opener or closer edits the fields; readers retry.
    std::atomic<u64> seq{0};
    std::atomic<uintptr_t> va{0};
    std::atomic<size_t> len{0}; // 0: closed
    std::atomic<u64> gen{0};
};
ma_win ma_wins[win_count];
std::atomic<u32> ma_wins_used{0};

void win_set(ma_win &w, uintptr_t va, size_t len, u64 gen)
{
    w.seq.fetch_add(1, std::memory_order_acq_rel);
    w.va.store(va, std::memory_order_relaxed);
    w.len.store(len, std::memory_order_relaxed);
    w.gen.store(gen, std::memory_order_relaxed);
    w.seq.fetch_add(1, std::memory_order_release);
}

void *win_to_host(vmk_MA ma, size_t len)
{
    const u64 rel = ma - win_base;
    const u64 idx = rel >> win_idx_shift;
    if (idx >= ma_wins_used.load(std::memory_order_acquire)) return nullptr;
    const ma_win &w = ma_wins[idx];
    uintptr_t va;
    size_t wlen;
    u64 gen;
    for (unsigned spins = 0;; spins++) {
        // Acquire loads keep the second read of the count after the fields.
        const u64 s1 = w.seq.load(std::memory_order_acquire);
        va = w.va.load(std::memory_order_acquire);
        wlen = w.len.load(std::memory_order_acquire);
        gen = w.gen.load(std::memory_order_acquire);
        if (!(s1 & 1) && w.seq.load(std::memory_order_relaxed) == s1) break;
        if (spins < 64)
            __builtin_ia32_pause();
        else
            std::this_thread::yield(); // the editor lost its processor
    }
    const u64 in = rel & ((1ull << win_gen_shift) - 1);
    const u64 at = va & (PAGE_SIZE - 1);
    if (!wlen || ((rel >> win_gen_shift) & (win_gens - 1)) != gen || in < at) return nullptr;
    const u64 off = in - at;
    if (off + len > wlen || off + len < off) return nullptr;
    return (void *)(va + off);
}
} // namespace

namespace plat {
u32 ma_window_new()
{
    u32 n = ma_wins_used.load(std::memory_order_relaxed);
    do
        if (n >= win_count) return ma_no_window;
    while (!ma_wins_used.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return n;
}

vmk_MA ma_window_open(u32 w, void *va, size_t len)
{
    const uintptr_t v = (uintptr_t)va;
    const u64 at = v & (PAGE_SIZE - 1);
    len = len ? len : 1;
    // A guard page's worth left at the end, as between table ranges.
    if (w >= win_count || len > (1ull << win_gen_shift) - PAGE_SIZE - at) return 0;
    ma_win &m = ma_wins[w];
    const u64 gen = (m.gen.load(std::memory_order_relaxed) + 1) & (win_gens - 1);
    win_set(m, v, len, gen);
    return win_base + ((u64)w << win_idx_shift) + (gen << win_gen_shift) + at;
}

void ma_window_close(u32 w)
{
    if (w >= win_count) return;
    ma_win &m = ma_wins[w];
    win_set(m, 0, 0, m.gen.load(std::memory_order_relaxed));
}

vmk_MA ma_register(void *va, size_t len, size_t misalign)
{
    const uintptr_t v = (uintptr_t)va;
    len = len ? len : 1;
    // Keep the offset within the page, then leave a guard page behind.
    const u64 at = (v & (PAGE_SIZE - 1)) + misalign;
    const u64 room = (ma_end_page - ma_first_page) << PAGE_SHIFT;
    u64 pages = 0;
    if (len < room && at < room - len && v + len - 1 >= v)
        pages = (at + len + PAGE_SIZE - 1) / PAGE_SIZE + 1;
    if (pages > ma_end_page - ma_first_page) pages = 0; // not worth emptying the held runs
    {
        std::lock_guard<brief_mutex> g(ma_mu);
        if (const u64 page = pages ? ma_free.take(pages) : 0) {
            const vmk_MA ma = (page << PAGE_SHIFT) + at;
            ma_insert({ma, v, len, ++ma_seq}, page, pages);
            return ma;
        }
    }
    printk(KERN_ERR "machine addresses: no room for %zu bytes at %p\n", len, va);
    return 0;
}

void ma_unregister(vmk_MA ma)
{
    std::lock_guard<brief_mutex> g(ma_mu);
    ma_erase(ma);
}

void *ma_to_host(vmk_MA ma, size_t len)
{
    if (ma >= win_base) return win_to_host(ma, len);
    ma_read rs;
    const ma_table *t = &ma_tab;
    auto it = t->by_ma.upper_bound(ma);
    if (it == t->by_ma.begin())
        return nullptr;
    const ma_range &r = std::prev(it)->second.r;
    u64 off = ma - r.ma;
    if (off + len > r.len || off + len < off)
        return nullptr;
    return (void *)(r.va + off);
}

bool host_to_ma(const void *va, size_t len, vmk_MA *ma)
{
    uintptr_t v = (uintptr_t)va;
    ma_last &last = last_found;
    if (last.edits == ma_edits.load(std::memory_order_acquire) && v >= last.va &&
        v < last.starts_below && len <= last.end - v) {
        *ma = last.ma + (v - last.va);
        return true;
    }
    ma_read rs;
    const ma_table *t = &ma_tab;
    // No edit runs while this reader is in, so the count is the table's.
    const u64 edits = ma_edits.load(std::memory_order_acquire);
    auto holds = [&](const ma_range &r) { return v >= r.va && v - r.va + len <= r.len; };
    const ma_range *best = nullptr;
    ma_small_set::const_iterator best_it = t->small.end();
    // Walk down from the last start at or below v while a small range
    // starting there could still reach v.
    const size_t reach = t->small_reach.load(std::memory_order_relaxed);
    auto it = t->small.upper_bound(ma_range{0, v, 0, UINT64_MAX});
    while (it != t->small.begin()) {
        const ma_range &r = *--it;
        if (v - r.va >= reach) break;
        if (holds(r) && better(&r, best)) {
            best = &r;
            best_it = it;
            break; // the rest start lower, or equally and older
        }
    }
    size_t i = std::upper_bound(t->big.begin(), t->big.end(), ma_range{0, v, 0, UINT64_MAX},
                                small_before) -
               t->big.begin();
    while (i-- > 0 && t->big_reach[i] > v) {
        const ma_range &r = t->big[i];
        if (holds(r)) {
            if (better(&r, best)) {
                best = &r;
                best_it = t->small.end();
            }
            break; // the rest start lower, or equally and older
        }
    }
    if (!best)
        return false;
    *ma = best->ma + (v - best->va);
    // Kept for the next look-up when no other range starts with it; the
    // small neighbours come from the walk (a found big range asks the tree).
    uintptr_t lim = best->va + best->len;
    bool shared = big_shares(t, *best, &lim);
    auto next = best_it != t->small.end()
                    ? std::next(best_it)
                    : t->small.upper_bound(ma_range{0, best->va, 0, UINT64_MAX});
    if (next != t->small.end()) {
        shared = shared || next->va == best->va;
        lim = std::min(lim, next->va);
    }
    if (best_it != t->small.end() && best_it != t->small.begin())
        shared = shared || std::prev(best_it)->va == best->va;
    else if (best_it == t->small.end() && next != t->small.begin())
        shared = shared || std::prev(next)->va == best->va;
    if (!shared) last = {edits, best->va, lim, best->va + best->len, best->ma};
    return true;
}
} // namespace plat

VMK_ReturnStatus vmk_MA2VA(vmk_MA ma, u64 len, vmk_VA *va)
{
    void *p = plat::ma_to_host(ma, len);
    if (!p)
        return VMK_INVALID_ADDRESS;
    *va = (vmk_VA)p;
    return VMK_OK;
}

VMK_ReturnStatus vmk_VA2MA(vmk_VA va, u64 len, vmk_MA *ma)
{
    return plat::host_to_ma((const void *)va, len, ma) ? VMK_OK : VMK_INVALID_ADDRESS;
}

vmk_MA vmk_MachMemMaxAddr() { return ma_limit - 1; }

// ---------------------------------------------------------------- page pools
// A pool hands out blocks carved from chunks it maps fresh from the system:
// their pages are zero until first written, so a block needs no clearing,
// and the sanitizers see one mapping per chunk instead of one heap block per
// call (a drive takes thousands of small blocks; under ThreadSanitizer each
// heap block cost more than the drive's own work in it). Carved memory is
// never reused: a chunk goes back to the system when its last block is
// freed. A block larger than a quarter of a chunk gets a mapping of its own.
// Every block is followed by a page of gap, which AddressSanitizer sees as
// out of bounds, as it sees a freed block.
namespace {
constexpr size_t pool_chunk_bytes = 4u << 20;

struct pool_chunk {
    u8 *base = nullptr;
    size_t len = 0;
    size_t used = 0; // carved so far
    u64 nblocks = 0; // blocks carved here and not yet freed
};

void poison(void *p, size_t len)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(p, len);
#else
    (void)p;
    (void)len;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
// A page after every block that the sanitizer keeps out of bounds.
constexpr size_t block_gap = PAGE_SIZE;
#else
// Unguarded, a gap catches nothing.
constexpr size_t block_gap = 0;
#endif

// Small pages, huge pages refused whatever the host's default: a block costs
// resident memory only for the pages written, as its user fills it. With
// huge pages one write made 2 MiB resident, blocks of other users around it
// included, and the sparse users (the write-back cache's buffers, the
// scratch areas, the forward map's nodes) cost 130 MiB more at the default
// scenario's peak; the run's CPU showed no change beyond the noise.
pool_chunk *map_chunk(size_t len)
{
    len = (len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    madvise(m, len, MADV_NOHUGEPAGE);
    auto *c = new pool_chunk;
    c->base = (u8 *)m;
    c->len = len;
    poison(c->base, len);
    return c;
}

void unmap_chunk(pool_chunk *c)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(c->base, c->len);
#endif
    munmap(c->base, c->len);
    delete c;
}
} // namespace

struct plat_mempool {
    std::string name;
    u64 limit_pages = 0;
    std::mutex mu;
    struct block {
        pool_chunk *chunk;
        void *mem;
        u64 npages;
        std::vector<bool> live;
        u64 nlive;
    };
    std::map<vmk_MPN, block> blocks; // by first page
    u64 in_use = 0;
    pool_chunk *open = nullptr; // the chunk small blocks are carved from

    // `len` zeroed bytes on a page boundary and the chunk they come from.
    void *carve(size_t len, pool_chunk **from)
    {
        const size_t need = len + block_gap;
        pool_chunk *c;
        if (need > pool_chunk_bytes / 4) {
            c = map_chunk(need);
        } else {
            if (!open || open->len - open->used < need) {
                pool_chunk *fresh = map_chunk(pool_chunk_bytes);
                if (!fresh)
                    return nullptr;
                retire_open();
                open = fresh;
            }
            c = open;
        }
        if (!c)
            return nullptr;
        u8 *p = c->base + c->used;
        c->used += need;
        c->nblocks++;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(p, len);
#endif
        *from = c;
        return p;
    }

    void release(pool_chunk *c, void *mem, size_t len)
    {
        poison(mem, len);
        if (--c->nblocks == 0 && c != open)
            unmap_chunk(c);
    }

    // The open chunk takes no more blocks; it goes once its own are freed.
    void retire_open()
    {
        pool_chunk *c = open;
        open = nullptr;
        if (c && c->nblocks == 0)
            unmap_chunk(c);
    }
};

VMK_ReturnStatus vmk_MemPoolCreate(const vmk_MemPoolProps *props, vmk_MemPool *pool)
{
    if (!props || !pool)
        return VMK_BAD_PARAM;
    if (plat::fault_hit("mempool_create"))
        return VMK_NO_MEMORY;
    auto *p = new plat_mempool;
    p->name = props->name;
    p->limit_pages = props->limit_pages;
    *pool = p;
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool)
{
    if (!pool)
        return VMK_BAD_PARAM;
    {
        std::lock_guard<std::mutex> g(pool->mu);
        if (pool->in_use)
            return VMK_BUSY;
        pool->retire_open();
    }
    delete pool;
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolAlloc(vmk_MemPool pool, u64 num_pages, vmk_MPN *first)
{
    if (!pool || !num_pages || !first)
        return VMK_BAD_PARAM;
    if (plat::fault_hit("mempool_alloc"))
        return VMK_NO_MEMORY;
    std::lock_guard<std::mutex> g(pool->mu);
    if (pool->limit_pages && pool->in_use + num_pages > pool->limit_pages)
        return VMK_NO_MEMORY;
    pool_chunk *chunk = nullptr;
    void *mem = pool->carve(num_pages * PAGE_SIZE, &chunk);
    if (!mem)
        return VMK_NO_MEMORY;
    vmk_MA ma = plat::ma_register(mem, num_pages * PAGE_SIZE);
    if (!ma) {
        pool->release(chunk, mem, num_pages * PAGE_SIZE);
        return VMK_NO_MEMORY;
    }
    vmk_MPN mpn = vmk_MA2MPN(ma);
    pool->blocks[mpn] = {chunk, mem, num_pages, std::vector<bool>(num_pages, true), num_pages};
    pool->in_use += num_pages;
    *first = mpn;
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolFree(vmk_MemPool pool, vmk_MPN first, u64 num_pages)
{
    if (!pool || !num_pages)
        return VMK_BAD_PARAM;
    std::lock_guard<std::mutex> g(pool->mu);
    auto it = pool->blocks.upper_bound(first);
    if (it == pool->blocks.begin())
        return VMK_NOT_FOUND;
    --it;
    auto &b = it->second;
    u64 off = first - it->first;
    if (off + num_pages > b.npages)
        return VMK_NOT_FOUND;
    for (u64 i = off; i < off + num_pages; i++)
        if (!b.live[i])
            return VMK_NOT_FOUND;
    for (u64 i = off; i < off + num_pages; i++)
        b.live[i] = false;
    b.nlive -= num_pages;
    pool->in_use -= num_pages;
    if (b.nlive == 0) {
        plat::ma_unregister(vmk_MPN2MA(it->first));
        pool->release(b.chunk, b.mem, b.npages * PAGE_SIZE);
        pool->blocks.erase(it);
    }
    return VMK_OK;
}

u64 plat_mempool_pages_in_use(vmk_MemPool pool)
{
    std::lock_guard<std::mutex> g(pool->mu);
    return pool->in_use;
}

// ---------------------------------------------------------------- slabs
struct plat_slab {
    vmk_SlabCreateProps props;
    size_t stride;
    spinlock_t lock;
    std::vector<void *> free_objs;
    u32 out = 0;
    u32 total = 0;
    wait_queue_head_t wait;
};

static void *slab_new_object(plat_slab *s)
{
    void *o = aligned_alloc(s->props.alignment, s->stride);
    if (!o)
        return nullptr;
    memset(o, 0, s->stride);
    if (s->props.constructor &&
        s->props.constructor(o, s->props.obj_size, s->props.arg, 0) != VMK_OK) {
        free(o);
        return nullptr;
    }
    return o;
}

VMK_ReturnStatus vmk_SlabCreate(const vmk_SlabCreateProps *props, vmk_SlabID *slab)
{
    if (!props || !slab || !props->obj_size)
        return VMK_BAD_PARAM;
    if (plat::fault_hit("slab_create"))
        return VMK_NO_MEMORY;
    auto *s = new plat_slab;
    s->props = *props;
    if (s->props.alignment < 16)
        s->props.alignment = 16;
    size_t a = s->props.alignment;
    s->stride = (props->obj_size + a - 1) / a * a;
    spin_lock_init(&s->lock);
    init_waitqueue_head(&s->wait);
    for (u32 i = 0; i < props->min_obj; i++) {
        void *o = slab_new_object(s);
        if (!o)
            break;
        s->free_objs.push_back(o);
        s->total++;
    }
    *slab = s;
    return VMK_OK;
}

static void *slab_try(plat_slab *s, bool *full)
{
    *full = false;
    if (plat::fault_hit("slab_alloc"))
        return nullptr;
    spin_lock(&s->lock);
    if (s->props.max_obj != VMK_SLAB_NO_MAX && s->out >= s->props.max_obj) {
        spin_unlock(&s->lock);
        *full = true;
        return nullptr;
    }
    void *o = nullptr;
    if (!s->free_objs.empty()) {
        o = s->free_objs.back();
        s->free_objs.pop_back();
    }
    s->out++;
    spin_unlock(&s->lock);
    if (!o) {
        o = slab_new_object(s);
        spin_lock(&s->lock);
        if (o)
            s->total++;
        else
            s->out--;
        spin_unlock(&s->lock);
    }
    return o;
}

void *vmk_SlabAlloc(vmk_SlabID s)
{
    bool full;
    return slab_try(s, &full);
}

void *vmk_SlabAllocWithTimeout(vmk_SlabID s, u32 timeout_ms, const plat_site &site)
{
    plat_might_sleep("vmk_SlabAllocWithTimeout", site);
    void *o = nullptr;
    bool full = false;
    long ticks = timeout_ms == 0xFFFFFFFFu ? -1 : (long)msecs_to_jiffies(timeout_ms);
    plat::wait_event_common(
        &s->wait, [&] { return (o = slab_try(s, &full)) != nullptr || !full; }, ticks, false);
    return o;
}

void vmk_SlabFree(vmk_SlabID s, void *item)
{
    if (!item)
        return;
    spin_lock(&s->lock);
    s->free_objs.push_back(item);
    s->out--;
    spin_unlock(&s->lock);
    wake_up(&s->wait);
}

VMK_ReturnStatus vmk_SlabDestroy(vmk_SlabID s)
{
    if (!s)
        return VMK_BAD_PARAM;
    if (s->out)
        printk(KERN_WARNING "slab %s destroyed with %u objects out\n", s->props.name, s->out);
    for (void *o : s->free_objs) {
        if (s->props.destructor)
            s->props.destructor(o, s->props.obj_size, s->props.arg);
        free(o);
    }
    delete s;
    return VMK_OK;
}

u32 plat_slab_objects_out(vmk_SlabID s)
{
    spin_lock(&s->lock);
    u32 n = s->out;
    spin_unlock(&s->lock);
    return n;
}
