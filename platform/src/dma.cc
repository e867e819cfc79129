// DMA: each device has its own domain of mappings. A fresh mapping takes a
// slot of the domain; its bus address encodes the domain, a size class, the
// slot and the slot's generation, so the card's translation is a table
// lookup and an address kept after its unmap never reaches the slot's next
// mapping. Slots come from
// per-thread shards of free lists, and a card access pins its slot with a
// count on the slot's own line, so map, unmap and translation share nothing
// global. Memory that already has a machine address (page pools) keeps it;
// such a mapping takes a slot too, found through an open-addressed table of
// the pages it covers, which readers walk without a lock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bus_internal.h"
#include "plat/dma.h"

namespace
{
// Bus addresses of slot mappings stay below 2^48 (what the cards carry):
// bit 47 set, then the domain id, the size class, and a window per class in
// which class c has slots of 2^(13 + c) bytes. Above a slot's offset bits
// sit its index, then its generation, which moves on every mapping of the
// slot: a stale address names the right slot but the wrong generation.
constexpr u64 stream_bit = 1ull << 47;
constexpr unsigned dom_shift = 41;
constexpr unsigned max_domains = 64;
constexpr unsigned class_shift = 36;
constexpr unsigned min_slot_shift = 13;
constexpr unsigned nclasses = 20; // slots of 8 KiB .. 4 GiB
// Index and generation bits of class c: up to 6 of generation, the rest
// index (131072 slots of 8 KiB, 8192 of 128 KiB, 64 of 16 MiB, 4 of 4 GiB).
constexpr unsigned class_bits(unsigned c)
{
    return class_shift - min_slot_shift - c;
}
constexpr unsigned gen_bits(unsigned c)
{
    return class_bits(c) / 2 < 6 ? class_bits(c) / 2 : 6;
}
constexpr unsigned index_bits(unsigned c)
{
    return class_bits(c) - gen_bits(c);
}
constexpr unsigned chunk_slots = 256;
constexpr unsigned nshards = 8;
// A freed slot waits behind this many others before it is used again; with
// the generation, a stale address of a small slot fails for 63 reuses of
// the slot: at least 16000 mappings of its class by the thread that freed it.
constexpr u32 quarantine = 256;
// Refused accesses kept for dma_errors(): the most recent ones.
constexpr size_t max_errors = 256;

constexpr u64 live_bit = 1ull << 63;
constexpr u64 users_mask = live_bit - 1;

// A line each: the pin count of a slot in use by one thread never moves a
// neighbour's.
struct alignas(64) dma_slot {
    std::atomic<u64> state{0}; // live_bit, and card accesses in progress
    u64 start = 0;             // bus address of the mapping
    u32 gen = 0;               // of the slot's latest mapping
    size_t len = 0;
    char *host = nullptr;
    int dir = 0;
    bool coherent = false;
    // A pool-memory mapping: its machine address is `start`, the slot only
    // holds it. `seq` orders mappings of one address (the newest unmaps first).
    bool fixed = false;
    u8 cls = 0;
    u8 home = 0; // shard of the thread that mapped it, which gets it back
    u32 idx = 0;
    u64 seq = 0;
};

struct slot_chunk {
    dma_slot s[chunk_slots];
};

struct size_class {
    u32 nslots = 0;
    u32 nchunks = 0;
    std::unique_ptr<std::atomic<slot_chunk *>[]> chunks;
    std::atomic<u32> next_chunk{0};
};

// Freed slot indices, oldest first.
struct slot_fifo {
    std::vector<u32> buf;
    size_t head = 0, count = 0;
    void push(u32 v)
    {
        if (count == buf.size()) {
            std::vector<u32> b(buf.empty() ? 64 : 2 * buf.size());
            for (size_t i = 0; i < count; i++)
                b[i] = buf[(head + i) % buf.size()];
            buf.swap(b);
            head = 0;
        }
        buf[(head + count++) % buf.size()] = v;
    }
    u32 pop()
    {
        u32 v = buf[head];
        head = (head + 1) % buf.size();
        count--;
        return v;
    }
};

// A shard is nearly always taken by its own thread, for a few instructions.
struct shard_lock {
    std::atomic<bool> held{false};
    void lock()
    {
        while (held.exchange(true, std::memory_order_acquire))
            while (held.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { held.store(false, std::memory_order_release); }
};

struct alignas(64) shard {
    shard_lock mu;
    slot_fifo fifo[nclasses];
    u32 carve_next[nclasses] = {};
    u32 carve_end[nclasses] = {};
    std::atomic<long> live{0}; // slot mappings made here not yet undone
};

// Pages of pool-memory mappings: one entry per page a mapping covers.
// Writers (under the domain's fixed_mu) fill an entry's key before its slot
// and later only turn the slot into `tomb`; a new page takes the first tomb
// of its run (a buffer mapped and unmapped over and over would otherwise
// lengthen its run by a tomb each time, and every walk with it), and a
// table that fills up is replaced by a new one (none once no mapping is
// left). A replaced table stays readable until no reader that may have
// loaded it is still inside (a module's load maps megabytes of pool memory:
// kept until the domain went, every load/unload cycle grew the process).
// What an entry names is checked against the slot itself (live, range), so
// a stale entry is harmless.
constexpr unsigned fixed_page_shift = 12;
dma_slot tomb;

// The entry also keeps the bounds of the mapping it was filled for, so a
// walk passes the many mappings of a page that cannot hold the access
// without pinning each: those written under the slot's release are the
// slot's own while it is live, and a stale pair only ever belongs to a slot
// already taken down.
struct fixed_ent {
    std::atomic<u64> page{0};
    std::atomic<dma_slot *> slot{nullptr};
    std::atomic<u64> lo{0}, hi{0}; // [start, start + len) of the mapping
};

struct fixed_table {
    explicit fixed_table(size_t n) : mask(n - 1), e(new fixed_ent[n]) {}
    size_t mask;
    size_t used = 0; // entries ever filled, tombs included
    std::unique_ptr<fixed_ent[]> e;
    size_t first(u64 page) const { return (size_t)((page * 0x9E3779B97F4A7C15ull) >> 32) & mask; }
};

std::atomic<unsigned> next_shard{0};
thread_local unsigned my_shard = next_shard.fetch_add(1, std::memory_order_relaxed) % nshards;

std::atomic<size_t> misalign{0};

std::mutex err_mu;
std::deque<std::string> errors;

void dma_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void dma_error(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_ERR "DMA: %s", buf);
    std::lock_guard<std::mutex> g(err_mu);
    errors.push_back(buf);
    if (errors.size() > max_errors) errors.pop_front();
}

const char *dir_name(int dir)
{
    static const char *names[] = {"bidirectional", "to device", "from device", "none"};
    return dir >= 0 && dir <= 3 ? names[dir] : "?";
}
} // namespace

struct plat_dma_domain {
    unsigned id = 0;
    std::atomic<bool> cut{false};
    size_class classes[nclasses];
    shard shards[nshards];
    brief_mutex fixed_mu; // changes to the table of pool-memory pages
    std::atomic<fixed_table *> fixed{nullptr};
    // Readers inside a table walk: a replaced table goes once none is (any
    // that comes later loads the new one).
    std::atomic<long> fixed_readers{0};
    size_t fixed_pages = 0; // live entries
    u64 fixed_seq = 0;
    std::unique_ptr<fixed_table> fixed_cur;
    std::vector<std::unique_ptr<fixed_table>> fixed_old; // replaced, maybe still read

    plat_dma_domain()
    {
        for (unsigned c = 0; c < nclasses; c++) {
            size_class &k = classes[c];
            k.nslots = 1u << index_bits(c);
            k.nchunks = (k.nslots + chunk_slots - 1) / chunk_slots;
            k.chunks.reset(new std::atomic<slot_chunk *>[k.nchunks]);
            for (u32 i = 0; i < k.nchunks; i++)
                k.chunks[i].store(nullptr, std::memory_order_relaxed);
        }
    }
    ~plat_dma_domain()
    {
        for (auto &k : classes)
            for (u32 i = 0; i < k.nchunks; i++)
                delete k.chunks[i].load(std::memory_order_relaxed);
    }

    u64 slot_bus(unsigned c, u32 idx, u32 gen) const
    {
        return stream_bit | (u64)id << dom_shift | (u64)c << class_shift |
               (u64)gen << (min_slot_shift + c + index_bits(c)) | (u64)idx << (min_slot_shift + c);
    }

    dma_slot *slot_at(unsigned c, u32 idx) const
    {
        slot_chunk *ch = classes[c].chunks[idx / chunk_slots].load(std::memory_order_acquire);
        return ch ? &ch->s[idx % chunk_slots] : nullptr;
    }

    // The slot a bus address of this domain falls in, or null.
    dma_slot *find(u64 bus) const
    {
        if ((bus >> dom_shift) != ((stream_bit >> dom_shift) | id)) return nullptr;
        unsigned c = (unsigned)(bus >> class_shift) & 31;
        if (c >= nclasses) return nullptr;
        return slot_at(c, slot_index(bus, c));
    }

    static u32 slot_index(u64 bus, unsigned c)
    {
        return (u32)(bus >> (min_slot_shift + c)) & ((1u << index_bits(c)) - 1);
    }

    bool alloc(unsigned c, u32 *idx);
    void prefetch_next(const shard &sh, unsigned c) const;
    void release(unsigned c, u32 idx, unsigned home);
    void fixed_add(dma_slot *s);  // fixed_mu held
    void fixed_drop(dma_slot *s); // fixed_mu held
    // fixed_mu held: `t` (or none) becomes the table readers find.
    void fixed_replace(std::unique_ptr<fixed_table> t)
    {
        fixed.store(t.get(), std::memory_order_seq_cst);
        if (fixed_cur) fixed_old.push_back(std::move(fixed_cur));
        fixed_cur = std::move(t);
        fixed_reclaim();
    }
    void fixed_reclaim() // fixed_mu held
    {
        if (!fixed_old.empty() && fixed_readers.load(std::memory_order_seq_cst) == 0)
            fixed_old.clear();
    }
};

namespace
{
u64 first_page(const dma_slot *s)
{
    return s->start >> fixed_page_shift;
}
u64 last_page(const dma_slot *s)
{
    return (s->start + s->len - 1) >> fixed_page_shift;
}
} // namespace

void plat_dma_domain::fixed_add(dma_slot *s)
{
    const size_t pages = last_page(s) - first_page(s) + 1;
    fixed_table *t = fixed.load(std::memory_order_relaxed);
    if (!t || 2 * (t->used + pages) > t->mask + 1) {
        size_t n = 1024;
        while (n < 4 * (fixed_pages + pages))
            n *= 2;
        auto nt = std::make_unique<fixed_table>(n);
        for (size_t i = 0; t && i <= t->mask; i++) {
            dma_slot *o = t->e[i].slot.load(std::memory_order_relaxed);
            if (!o || o == &tomb) continue;
            u64 pg = t->e[i].page.load(std::memory_order_relaxed);
            size_t k = nt->first(pg);
            while (nt->e[k].slot.load(std::memory_order_relaxed))
                k = (k + 1) & nt->mask;
            nt->e[k].page.store(pg, std::memory_order_relaxed);
            nt->e[k].lo.store(t->e[i].lo.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
            nt->e[k].hi.store(t->e[i].hi.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
            nt->e[k].slot.store(o, std::memory_order_relaxed);
            nt->used++;
        }
        t = nt.get();
        fixed_replace(std::move(nt));
    }
    for (u64 pg = first_page(s); pg <= last_page(s); pg++) {
        size_t k = t->first(pg);
        dma_slot *o;
        while ((o = t->e[k].slot.load(std::memory_order_relaxed)) && o != &tomb)
            k = (k + 1) & t->mask;
        t->e[k].page.store(pg, std::memory_order_relaxed);
        t->e[k].lo.store(s->start, std::memory_order_relaxed);
        t->e[k].hi.store(s->start + s->len, std::memory_order_relaxed);
        t->e[k].slot.store(s, std::memory_order_release);
        if (!o) t->used++;
    }
    fixed_pages += pages;
}

void plat_dma_domain::fixed_drop(dma_slot *s)
{
    fixed_table *t = fixed.load(std::memory_order_relaxed);
    for (u64 pg = first_page(s); pg <= last_page(s); pg++) {
        for (size_t k = t->first(pg);; k = (k + 1) & t->mask) {
            dma_slot *o = t->e[k].slot.load(std::memory_order_relaxed);
            if (!o) break;
            if (o == s && t->e[k].page.load(std::memory_order_relaxed) == pg) {
                t->e[k].slot.store(&tomb, std::memory_order_release);
                break;
            }
        }
    }
    fixed_pages -= last_page(s) - first_page(s) + 1;
    if (!fixed_pages)
        fixed_replace(nullptr);
    else
        fixed_reclaim();
}

namespace
{
plat_dma_domain host_domain; // mappings made without a device
std::mutex registry_mu;      // ids in use
std::atomic<plat_dma_domain *> registry[max_domains];
std::vector<unsigned> free_ids;
unsigned next_id = 1;

// Takes a never used or long freed slot of class c from `sh` (its lock held).
bool take(plat_dma_domain *d, shard &sh, unsigned c, u32 *idx, bool fresh_only)
{
    slot_fifo &f = sh.fifo[c];
    if (f.count > quarantine) {
        *idx = f.pop();
        return true;
    }
    if (sh.carve_next[c] == sh.carve_end[c]) {
        size_class &k = d->classes[c];
        u32 ch = k.next_chunk.load(std::memory_order_relaxed);
        while (ch < k.nchunks && !k.next_chunk.compare_exchange_weak(ch, ch + 1))
            ;
        if (ch < k.nchunks) {
            k.chunks[ch].store(new slot_chunk, std::memory_order_release);
            sh.carve_next[c] = ch * chunk_slots;
            sh.carve_end[c] = std::min(ch * chunk_slots + chunk_slots, k.nslots);
        }
    }
    if (sh.carve_next[c] < sh.carve_end[c]) {
        *idx = sh.carve_next[c]++;
        return true;
    }
    if (!fresh_only && f.count) {
        *idx = f.pop();
        return true;
    }
    return false;
}
} // namespace

// The slot the shard's next mapping of class c takes, fetched ahead: its
// line was last written by another thread (the unmap, the card's pin) or
// long ago, and the mapping's first store to it would wait for it.
void plat_dma_domain::prefetch_next(const shard &sh, unsigned c) const
{
    const slot_fifo &f = sh.fifo[c];
    u32 next;
    if (f.count > quarantine)
        next = f.buf[f.head];
    else if (sh.carve_next[c] < sh.carve_end[c])
        next = sh.carve_next[c];
    else
        return;
    if (const dma_slot *s = slot_at(c, next)) __builtin_prefetch(s, 1);
}

bool plat_dma_domain::alloc(unsigned c, u32 *idx)
{
    shard &own = shards[my_shard];
    {
        std::lock_guard<shard_lock> g(own.mu);
        if (take(this, own, c, idx, false)) {
            own.live.fetch_add(1, std::memory_order_relaxed);
            prefetch_next(own, c);
            return true;
        }
    }
    // Out of address space in this class: what another shard carved but
    // has not used, or a slot it freed.
    for (shard &sh : shards) {
        std::lock_guard<shard_lock> g(sh.mu);
        if (sh.carve_next[c] < sh.carve_end[c])
            *idx = sh.carve_next[c]++;
        else if (sh.fifo[c].count)
            *idx = sh.fifo[c].pop();
        else
            continue;
        own.live.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// To the mapper's shard, whoever unmaps: a thread that maps what others
// unmap (the data path's submitter) would otherwise never see its slots
// again and take every slot of the class in turn, each a cache miss.
void plat_dma_domain::release(unsigned c, u32 idx, unsigned home)
{
    shard &own = shards[home];
    std::lock_guard<shard_lock> g(own.mu);
    own.fifo[c].push(idx);
    own.live.fetch_sub(1, std::memory_order_relaxed);
}

namespace
{
plat_dma_domain *domain_of(struct device *dev)
{
    return dev && dev->dma_domain ? dev->dma_domain : &host_domain;
}

dma_addr_t map_slot(plat_dma_domain *d, void *ptr, size_t size, int dir, bool coherent)
{
    u64 off = ((uintptr_t)ptr & (PAGE_SIZE - 1)) + misalign.load(std::memory_order_relaxed);
    unsigned c = 0;
    while (c < nclasses && (1ull << (min_slot_shift + c)) < off + size)
        c++;
    u32 idx;
    if (c == nclasses || !d->alloc(c, &idx)) {
        printk(KERN_ERR "DMA: no bus address for %zu bytes", size);
        return DMA_MAPPING_ERROR;
    }
    dma_slot *s = d->slot_at(c, idx);
    s->gen = (s->gen + 1) & ((1u << gen_bits(c)) - 1);
    s->start = d->slot_bus(c, idx, s->gen) + off;
    s->len = size;
    s->host = (char *)ptr;
    s->dir = dir;
    s->coherent = coherent;
    s->fixed = false;
    s->cls = (u8)c;
    s->home = (u8)my_shard;
    s->idx = idx;
    s->state.fetch_or(live_bit, std::memory_order_release);
    return s->start;
}

// A pool-memory mapping at its machine address `ma`.
dma_addr_t map_fixed(plat_dma_domain *d, u64 ma, void *ptr, size_t size, int dir)
{
    unsigned c = 0;
    while (c + 1 < nclasses && (1ull << (min_slot_shift + c)) < size)
        c++;
    u32 idx;
    if (!d->alloc(c, &idx)) {
        printk(KERN_ERR "DMA: no room to map %zu bytes", size);
        return DMA_MAPPING_ERROR;
    }
    dma_slot *s = d->slot_at(c, idx);
    std::lock_guard<brief_mutex> g(d->fixed_mu);
    s->start = ma;
    s->len = size;
    s->host = (char *)ptr;
    s->dir = dir;
    s->coherent = false;
    s->fixed = true;
    s->cls = (u8)c;
    s->home = (u8)my_shard;
    s->idx = idx;
    s->seq = ++d->fixed_seq;
    s->state.fetch_or(live_bit, std::memory_order_release);
    d->fixed_add(s);
    return ma;
}

// Takes `s` out of use once no card access copies through it.
void retire(plat_dma_domain *d, dma_slot *s)
{
    for (unsigned spins = 0; s->state.load(std::memory_order_acquire) & users_mask; spins++)
        if (spins > 64) std::this_thread::yield();
    d->release(s->cls, s->idx, s->home);
}

// Clears the live bit of `s` if it still holds a live mapping at `addr` of
// the kind asked; false otherwise.
bool take_down(dma_slot *s, u64 addr, bool coherent, bool fixed)
{
    u64 st = s->state.load(std::memory_order_acquire);
    do {
        if (!(st & live_bit) || s->start != addr || s->coherent != coherent || s->fixed != fixed)
            return false;
    } while (!s->state.compare_exchange_weak(st, st & ~live_bit, std::memory_order_acq_rel));
    return true;
}

// Undoes the newest pool-memory mapping at `addr`; false when there is none.
bool unmap_fixed(plat_dma_domain *d, u64 addr, size_t *len, int *dir)
{
    dma_slot *s = nullptr;
    {
        std::lock_guard<brief_mutex> g(d->fixed_mu);
        fixed_table *t = d->fixed.load(std::memory_order_relaxed);
        if (!t) return false;
        const u64 pg = addr >> fixed_page_shift;
        for (size_t k = t->first(pg);; k = (k + 1) & t->mask) {
            dma_slot *o = t->e[k].slot.load(std::memory_order_relaxed);
            if (!o) break;
            if (o == &tomb || t->e[k].page.load(std::memory_order_relaxed) != pg ||
                t->e[k].lo.load(std::memory_order_relaxed) != addr)
                continue;
            if ((o->state.load(std::memory_order_acquire) & live_bit) && o->start == addr &&
                (!s || o->seq > s->seq))
                s = o;
        }
        if (!s || !take_down(s, addr, false, true)) return false;
        d->fixed_drop(s);
    }
    *len = s->len;
    *dir = s->dir;
    retire(d, s);
    return true;
}

dma_addr_t map_range(plat_dma_domain *d, void *ptr, size_t size, int dir)
{
    vmk_MA ma;
    // Memory that already has a machine address (page pools) keeps it.
    if (!misalign.load(std::memory_order_relaxed) && plat::host_to_ma(ptr, size, &ma))
        return map_fixed(d, ma, ptr, size, dir);
    return map_slot(d, ptr, size, dir, false);
}

// Takes the slot mapping that starts at `addr` out of use; false when there
// is none of that kind. Waits for card accesses still copying through it.
bool unmap_slot(plat_dma_domain *d, u64 addr, bool coherent, size_t *len, int *dir, char **host)
{
    dma_slot *s = d->find(addr);
    if (!s || !take_down(s, addr, coherent, false)) return false;
    *len = s->len;
    *dir = s->dir;
    *host = s->host;
    retire(d, s);
    return true;
}

bool dir_allows(int dir, bool device_writes)
{
    int forbidden = device_writes ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    return dir != forbidden && dir != DMA_NONE;
}

// One aligned word of `w` bytes stored at once.
void store_word(char *at, const char *src, size_t w, int order)
{
    switch (w) {
    case 8: {
        uint64_t v;
        memcpy(&v, src, 8);
        __atomic_store_n((uint64_t *)at, v, order);
        break;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, src, 4);
        __atomic_store_n((uint32_t *)at, v, order);
        break;
    }
    case 2: {
        uint16_t v;
        memcpy(&v, src, 2);
        __atomic_store_n((uint16_t *)at, v, order);
        break;
    }
    default:
        __atomic_store_n(at, *src, order);
    }
}

void copy(char *host, void *buf, size_t len, bool device_writes)
{
    if (device_writes && len <= 16) {
        // A small entry (a response, a status word) lands with its first
        // word last, as one store of the word's size: a host that polls
        // that word with an acquire load sees the old word or the whole new
        // entry, never a word half written.
        size_t w = 8;
        while (w > 1 && (len % w || ((uintptr_t)host & (w - 1))))
            w >>= 1;
        const char *src = (const char *)buf;
        for (size_t i = len; i > w;) {
            i -= w;
            store_word(host + i, src + i, w, __ATOMIC_RELEASE);
        }
        store_word(host, src, w, __ATOMIC_RELEASE);
        return;
    }
    if (device_writes)
        memcpy(host, buf, len);
    else
        memcpy(buf, host, len);
}

// The pool-memory mapping holding the whole access, pinned; null when there
// is none, or when the one found goes against the access (`*dir`). Of the
// mappings that hold it, the one starting nearest decides, and of those
// starting there the newest.
dma_slot *fixed_pin(plat_dma_domain *d, u64 bus, size_t len, bool device_writes, int *dir)
{
    if (!d->fixed.load(std::memory_order_acquire)) return nullptr;
    d->fixed_readers.fetch_add(1, std::memory_order_seq_cst);
    const fixed_table *t = d->fixed.load(std::memory_order_seq_cst);
    if (!t) {
        d->fixed_readers.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    const u64 pg = bus >> fixed_page_shift;
    dma_slot *best = nullptr; // pinned
    for (size_t k = t->first(pg);; k = (k + 1) & t->mask) {
        dma_slot *s = t->e[k].slot.load(std::memory_order_acquire);
        if (!s) break;
        if (s == &tomb || s == best || t->e[k].page.load(std::memory_order_relaxed) != pg) continue;
        // Neither holding the access nor starting nearer than the best so
        // far: not worth a pin (the checks below decide on the slot itself).
        const u64 lo = t->e[k].lo.load(std::memory_order_relaxed);
        const u64 hi = t->e[k].hi.load(std::memory_order_relaxed);
        if (bus < lo || bus >= hi || len > hi - bus || (best && lo < best->start)) continue;
        u64 st = s->state.fetch_add(1, std::memory_order_acquire);
        if ((st & live_bit) && s->fixed && bus >= s->start && bus - s->start < s->len &&
            len <= s->len - (bus - s->start) &&
            (!best || s->start > best->start || (s->start == best->start && s->seq > best->seq)))
            std::swap(s, best);
        if (s) s->state.fetch_sub(1, std::memory_order_release);
    }
    d->fixed_readers.fetch_sub(1, std::memory_order_release);
    if (best && !dir_allows(best->dir, device_writes)) {
        *dir = best->dir;
        best->state.fetch_sub(1, std::memory_order_release);
        return nullptr;
    }
    return best;
}

// 1 copied, 0 no mapping here, -1 refused against the direction (`*dir`).
int fixed_access(plat_dma_domain *d, u64 bus, void *buf, size_t len, bool device_writes, int *dir)
{
    dma_slot *s = fixed_pin(d, bus, len, device_writes, dir);
    if (!s) return *dir >= 0 ? -1 : 0;
    copy(s->host + (bus - s->start), buf, len, device_writes);
    s->state.fetch_sub(1, std::memory_order_release);
    return 1;
}

int refuse(u64 bus, size_t len, bool device_writes, int dir)
{
    const char *what = device_writes ? "write to" : "read from";
    if (dir < 0)
        dma_error("card %s 0x%llx+%zu outside every live mapping", what, (unsigned long long)bus,
                  len);
    else
        dma_error("card %s 0x%llx+%zu against a mapping %s", what, (unsigned long long)bus, len,
                  dir_name(dir));
    return -EFAULT;
}

// The mapping of `d` that holds the whole access, pinned: 1 found, 0 no
// mapping of `d` holds it, or a negative error already reported.
int domain_pin(plat_dma_domain *d, u64 bus, size_t len, bool device_writes, dma_slot **out)
{
    if (d->cut.load(std::memory_order_acquire)) return -ENODEV;
    int dir = -1;
    if (dma_slot *s = d->find(bus)) {
        u64 st = s->state.fetch_add(1, std::memory_order_acquire);
        if ((st & live_bit) && bus >= s->start && bus - s->start < s->len &&
            len <= s->len - (bus - s->start)) {
            if (dir_allows(s->dir, device_writes)) {
                *out = s;
                return 1;
            }
            dir = s->dir;
        }
        s->state.fetch_sub(1, std::memory_order_release);
        return dir >= 0 ? refuse(bus, len, device_writes, dir) : 0;
    }
    if ((*out = fixed_pin(d, bus, len, device_writes, &dir))) return 1;
    return dir >= 0 ? refuse(bus, len, device_writes, dir) : 0;
}

// The card's access through domain `d`: 1 done, 0 no mapping of `d` holds it,
// or a negative error already reported.
int domain_access(plat_dma_domain *d, u64 bus, void *buf, size_t len, bool device_writes)
{
    dma_slot *s;
    int r = domain_pin(d, bus, len, device_writes, &s);
    if (r <= 0) return r;
    copy(s->host + (bus - s->start), buf, len, device_writes);
    s->state.fetch_sub(1, std::memory_order_release);
    return 1;
}

int card_access(plat_dma_domain *d, u64 bus, void *buf, size_t len, bool device_writes)
{
    if (len == 0) return 0;
    int r = domain_access(d, bus, buf, len, device_writes);
    if (r == 0) return refuse(bus, len, device_writes, -1);
    return r < 0 ? r : 0;
}

// Without a device: the domain named by a slot address, or every domain's
// table of pool-memory mappings.
int card_access_any(u64 bus, void *buf, size_t len, bool device_writes)
{
    if (len == 0) return 0;
    plat::reader_section rs(plat::rd_short);
    if ((bus & stream_bit) && (bus >> dom_shift) < (stream_bit >> dom_shift) + max_domains) {
        unsigned id = (unsigned)(bus >> dom_shift) & (max_domains - 1);
        plat_dma_domain *d = id ? registry[id].load(std::memory_order_acquire) : &host_domain;
        if (!d) return refuse(bus, len, device_writes, -1);
        return card_access(d, bus, buf, len, device_writes);
    }
    for (unsigned id = 0; id < max_domains; id++) {
        plat_dma_domain *d = id ? registry[id].load(std::memory_order_acquire) : &host_domain;
        if (!d) continue;
        int dir = -1;
        int r = fixed_access(d, bus, buf, len, device_writes, &dir);
        if (r > 0) return 0;
        if (r < 0) return refuse(bus, len, device_writes, dir);
    }
    return refuse(bus, len, device_writes, -1);
}

long domain_live(plat_dma_domain *d)
{
    long n = 0;
    for (shard &sh : d->shards)
        n += sh.live.load(std::memory_order_relaxed);
    return n;
}
} // namespace

void plat::dma_prefetch(dma_addr_t addr)
{
    if (!(addr & stream_bit) || (addr >> dom_shift) >= (stream_bit >> dom_shift) + max_domains)
        return;
    const unsigned id = (unsigned)(addr >> dom_shift) & (max_domains - 1);
    const plat_dma_domain *d = id ? registry[id].load(std::memory_order_acquire) : &host_domain;
    if (const dma_slot *s = d ? d->find(addr) : nullptr) __builtin_prefetch(s, 1);
}

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    if (!ptr || !size || dir == DMA_NONE || plat::fault_hit("dma_map_single"))
        return DMA_MAPPING_ERROR;
    return map_range(domain_of(dev), ptr, size, dir);
}

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    plat_dma_domain *d = domain_of(dev);
    size_t len = 0;
    int mdir = 0;
    char *host;
    bool found = unmap_slot(d, addr, false, &len, &mdir, &host);
    if (!found && !d->find(addr)) found = unmap_fixed(d, addr, &len, &mdir);
    if (!found) {
        dma_error("unmap of 0x%llx+%zu, which is not mapped", (unsigned long long)addr, size);
        return;
    }
    if (len != size || mdir != (int)dir)
        dma_error("unmap of 0x%llx+%zu %s; it was mapped with %zu bytes %s",
                  (unsigned long long)addr, size, dir_name(dir), len, dir_name(mdir));
}

int dma_mapping_error(struct device *dev, dma_addr_t addr)
{
    (void)dev;
    return addr == DMA_MAPPING_ERROR;
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    plat::gfp_might_sleep(gfp);
    if (!size || plat::fault_hit("dma_alloc_coherent")) return nullptr;
    size_t rounded = (size + PAGE_SIZE - 1) & PAGE_MASK;
    void *p = aligned_alloc(PAGE_SIZE, rounded);
    if (!p) return nullptr;
    memset(p, 0, rounded);
    dma_addr_t h = map_slot(domain_of(dev), p, size, DMA_BIDIRECTIONAL, true);
    if (h == DMA_MAPPING_ERROR) {
        free(p);
        return nullptr;
    }
    *handle = h;
    return p;
}

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
    if (!vaddr) return;
    plat_dma_domain *d = domain_of(dev);
    dma_slot *s = d->find(handle);
    size_t len;
    int dir;
    char *host = nullptr;
    // Check the owner before taking the slot out of use.
    if (!s || (s->state.load(std::memory_order_acquire) & live_bit && s->host != vaddr) ||
        !unmap_slot(d, handle, true, &len, &dir, &host)) {
        dma_error("free of coherent memory %p at 0x%llx+%zu, which is not allocated", vaddr,
                  (unsigned long long)handle, size);
        return;
    }
    free(vaddr);
}

dma_addr_t pci_map_single(struct pci_dev *pdev, void *ptr, size_t size, int dir)
{
    return dma_map_single(pdev ? &pdev->dev : nullptr, ptr, size, (dma_data_direction)dir);
}

void pci_unmap_single(struct pci_dev *pdev, dma_addr_t addr, size_t size, int dir)
{
    dma_unmap_single(pdev ? &pdev->dev : nullptr, addr, size, (dma_data_direction)dir);
}

int pci_dma_mapping_error(struct pci_dev *pdev, dma_addr_t addr)
{
    return dma_mapping_error(pdev ? &pdev->dev : nullptr, addr);
}

void *pci_alloc_consistent(struct pci_dev *pdev, size_t size, dma_addr_t *handle)
{
    return dma_alloc_coherent(pdev ? &pdev->dev : nullptr, size, handle, GFP_ATOMIC);
}

void pci_free_consistent(struct pci_dev *pdev, size_t size, void *vaddr, dma_addr_t handle)
{
    dma_free_coherent(pdev ? &pdev->dev : nullptr, size, vaddr, handle);
}

namespace plat
{
plat_dma_domain *dma_domain_create()
{
    auto *d = new plat_dma_domain;
    std::lock_guard<std::mutex> g(registry_mu);
    if (!free_ids.empty()) {
        d->id = free_ids.back();
        free_ids.pop_back();
    } else if (next_id < max_domains) {
        d->id = next_id++;
    } else {
        delete d;
        return nullptr;
    }
    registry[d->id].store(d, std::memory_order_release);
    return d;
}

void dma_domain_destroy(plat_dma_domain *d)
{
    if (!d) return;
    if (long left = domain_live(d))
        printk(KERN_WARNING "DMA: %ld mappings of a removed device were never undone", left);
    registry[d->id].store(nullptr, std::memory_order_release);
    reader_synchronize(rd_short);
    {
        std::lock_guard<std::mutex> g(registry_mu);
        free_ids.insert(free_ids.begin(), d->id); // the oldest id comes back first
    }
    delete d;
}

void dma_domain_cut(plat_dma_domain *d)
{
    if (d) d->cut.store(true, std::memory_order_release);
}

void dma_set_misalign(size_t bytes)
{
    misalign.store(bytes);
}

std::vector<std::string> dma_errors()
{
    std::lock_guard<std::mutex> g(err_mu);
    return {errors.begin(), errors.end()};
}

void dma_errors_clear()
{
    std::lock_guard<std::mutex> g(err_mu);
    errors.clear();
}

size_t dma_live_mappings()
{
    reader_section rs(rd_short);
    long n = domain_live(&host_domain);
    for (unsigned id = 1; id < max_domains; id++)
        if (plat_dma_domain *d = registry[id].load(std::memory_order_acquire)) n += domain_live(d);
    return n < 0 ? 0 : (size_t)n;
}

int dma_read(u64 bus_addr, void *dst, size_t len)
{
    return card_access_any(bus_addr, dst, len, false);
}

int dma_write(u64 bus_addr, const void *src, size_t len)
{
    return card_access_any(bus_addr, (void *)src, len, true);
}

int dma_read(pci_dev *dev, u64 bus_addr, void *dst, size_t len)
{
    if (!dev || !dev->dev.dma_domain) return -ENODEV;
    return card_access(dev->dev.dma_domain, bus_addr, dst, len, false);
}

int dma_write(pci_dev *dev, u64 bus_addr, const void *src, size_t len)
{
    if (!dev || !dev->dev.dma_domain) return -ENODEV;
    return card_access(dev->dev.dma_domain, bus_addr, (void *)src, len, true);
}

int dma_hold(pci_dev *dev, u64 bus_addr, size_t len, bool device_writes, dma_window *w)
{
    *w = {};
    if (!dev || !dev->dev.dma_domain) return -ENODEV;
    if (!len) return 0;
    dma_slot *s;
    int r = domain_pin(dev->dev.dma_domain, bus_addr, len, device_writes, &s);
    if (r == 0) return refuse(bus_addr, len, device_writes, -1);
    if (r < 0) return r;
    w->bus = s->start;
    w->len = s->len;
    w->host = s->host;
    w->device_writes = device_writes;
    w->pin = s;
    return 0;
}

bool dma_window::holds(u64 addr, size_t n) const
{
    // An unmap started since the hold (it waits for the release) leaves the
    // mapping to no further copy, as a new look-up would.
    return pin && addr >= bus && addr - bus < len && n <= len - (addr - bus) &&
           (static_cast<const dma_slot *>(pin)->state.load(std::memory_order_acquire) & live_bit);
}

void dma_release(dma_window *w)
{
    if (w->pin) static_cast<dma_slot *>(w->pin)->state.fetch_sub(1, std::memory_order_release);
    *w = {};
}
} // namespace plat
