// DMA: each device has its own domain of mappings. A fresh mapping takes a
// slot of the domain; its bus address encodes the domain, a size class, the
// slot and the slot's generation, so the card's translation is a table
// lookup and an address kept after its unmap never reaches the slot's next
// mapping. Slots come from
// per-thread shards of free lists, and a card access pins its slot with a
// count on the slot's own line, so map, unmap and translation share nothing
// global. Memory that already has a machine address (page pools) keeps it;
// those mappings sit in a small ordered table of the domain.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bus_internal.h"
#include "plat/dma.h"

namespace {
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
constexpr unsigned class_bits(unsigned c) { return class_shift - min_slot_shift - c; }
constexpr unsigned gen_bits(unsigned c) { return class_bits(c) / 2 < 6 ? class_bits(c) / 2 : 6; }
constexpr unsigned index_bits(unsigned c) { return class_bits(c) - gen_bits(c); }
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

struct dma_slot {
    std::atomic<u64> state{0}; // live_bit, and card accesses in progress
    u64 start = 0;             // bus address of the mapping
    u32 gen = 0;               // of the slot's latest mapping
    size_t len = 0;
    char *host = nullptr;
    int dir = 0;
    bool coherent = false;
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
    std::atomic<long> live{0}; // slot mappings made minus those undone here
};

struct fixed_map {
    size_t len;
    char *host;
    int dir;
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
    if (errors.size() > max_errors)
        errors.pop_front();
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
    std::shared_mutex fixed_mu; // the table below
    std::multimap<u64, fixed_map> fixed;
    size_t fixed_longest = 0; // bounds the search for a mapping holding an address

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
        if ((bus >> dom_shift) != ((stream_bit >> dom_shift) | id))
            return nullptr;
        unsigned c = (unsigned)(bus >> class_shift) & 31;
        if (c >= nclasses)
            return nullptr;
        return slot_at(c, slot_index(bus, c));
    }

    static u32 slot_index(u64 bus, unsigned c)
    {
        return (u32)(bus >> (min_slot_shift + c)) & ((1u << index_bits(c)) - 1);
    }

    bool alloc(unsigned c, u32 *idx);
    void release(unsigned c, u32 idx);
};

namespace {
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

bool plat_dma_domain::alloc(unsigned c, u32 *idx)
{
    shard &own = shards[my_shard];
    {
        std::lock_guard<shard_lock> g(own.mu);
        if (take(this, own, c, idx, false)) {
            own.live.fetch_add(1, std::memory_order_relaxed);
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

void plat_dma_domain::release(unsigned c, u32 idx)
{
    shard &own = shards[my_shard];
    std::lock_guard<shard_lock> g(own.mu);
    own.fifo[c].push(idx);
    own.live.fetch_sub(1, std::memory_order_relaxed);
}

namespace {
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
    s->state.fetch_or(live_bit, std::memory_order_release);
    return s->start;
}

dma_addr_t map_range(plat_dma_domain *d, void *ptr, size_t size, int dir)
{
    vmk_MA ma;
    // Memory that already has a machine address (page pools) keeps it.
    if (!misalign.load(std::memory_order_relaxed) && plat::host_to_ma(ptr, size, &ma)) {
        std::unique_lock<std::shared_mutex> lk(d->fixed_mu);
        d->fixed.insert({ma, {size, (char *)ptr, dir}});
        d->fixed_longest = std::max(d->fixed_longest, size);
        return ma;
    }
    return map_slot(d, ptr, size, dir, false);
}

// Takes the slot mapping that starts at `addr` out of use; false when there
// is none of that kind. Waits for card accesses still copying through it.
bool unmap_slot(plat_dma_domain *d, u64 addr, bool coherent, size_t *len, int *dir, char **host)
{
    dma_slot *s = d->find(addr);
    if (!s)
        return false;
    u64 st = s->state.load(std::memory_order_acquire);
    do {
        if (!(st & live_bit) || s->start != addr || s->coherent != coherent)
            return false;
    } while (!s->state.compare_exchange_weak(st, st & ~live_bit, std::memory_order_acq_rel));
    *len = s->len;
    *dir = s->dir;
    *host = s->host;
    for (unsigned spins = 0; s->state.load(std::memory_order_acquire) & users_mask; spins++)
        if (spins > 64)
            std::this_thread::yield();
    unsigned c = (unsigned)(addr >> class_shift) & 31;
    d->release(c, plat_dma_domain::slot_index(addr, c));
    return true;
}

bool dir_allows(int dir, bool device_writes)
{
    int forbidden = device_writes ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    return dir != forbidden && dir != DMA_NONE;
}

void copy(char *host, void *buf, size_t len, bool device_writes)
{
    if (device_writes)
        memcpy(host, buf, len);
    else
        memcpy(buf, host, len);
}

// 1 copied, 0 no mapping here, -1 refused against the direction (`*dir`).
int fixed_access(plat_dma_domain *d, u64 bus, void *buf, size_t len, bool device_writes, int *dir)
{
    std::shared_lock<std::shared_mutex> lk(d->fixed_mu);
    if (d->fixed.empty())
        return 0;
    for (auto it = d->fixed.upper_bound(bus); it != d->fixed.begin();) {
        --it;
        const fixed_map &m = it->second;
        u64 off = bus - it->first;
        if (off >= d->fixed_longest)
            break;
        if (off >= m.len || off + len > m.len)
            continue;
        if (!dir_allows(m.dir, device_writes)) {
            *dir = m.dir;
            return -1;
        }
        copy(m.host + off, buf, len, device_writes);
        return 1;
    }
    return 0;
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

// The card's access through domain `d`: 1 done, 0 no mapping of `d` holds it,
// or a negative error already reported.
int domain_access(plat_dma_domain *d, u64 bus, void *buf, size_t len, bool device_writes)
{
    if (d->cut.load(std::memory_order_acquire))
        return -ENODEV;
    if (dma_slot *s = d->find(bus)) {
        u64 st = s->state.fetch_add(1, std::memory_order_acquire);
        int res = 0, dir = -1;
        if ((st & live_bit) && bus >= s->start && bus - s->start < s->len &&
            len <= s->len - (bus - s->start)) {
            if (dir_allows(s->dir, device_writes)) {
                copy(s->host + (bus - s->start), buf, len, device_writes);
                res = 1;
            } else {
                dir = s->dir;
                res = -1;
            }
        }
        s->state.fetch_sub(1, std::memory_order_release);
        return res < 0 ? refuse(bus, len, device_writes, dir) : res;
    }
    int dir = -1;
    int r = fixed_access(d, bus, buf, len, device_writes, &dir);
    return r < 0 ? refuse(bus, len, device_writes, dir) : r;
}

int card_access(plat_dma_domain *d, u64 bus, void *buf, size_t len, bool device_writes)
{
    if (len == 0)
        return 0;
    int r = domain_access(d, bus, buf, len, device_writes);
    if (r == 0)
        return refuse(bus, len, device_writes, -1);
    return r < 0 ? r : 0;
}

// Without a device: the domain named by a slot address, or every domain's
// table of pool-memory mappings.
int card_access_any(u64 bus, void *buf, size_t len, bool device_writes)
{
    if (len == 0)
        return 0;
    plat::reader_section rs(plat::rd_short);
    if ((bus & stream_bit) && (bus >> dom_shift) < (stream_bit >> dom_shift) + max_domains) {
        unsigned id = (unsigned)(bus >> dom_shift) & (max_domains - 1);
        plat_dma_domain *d = id ? registry[id].load(std::memory_order_acquire) : &host_domain;
        if (!d)
            return refuse(bus, len, device_writes, -1);
        return card_access(d, bus, buf, len, device_writes);
    }
    for (unsigned id = 0; id < max_domains; id++) {
        plat_dma_domain *d = id ? registry[id].load(std::memory_order_acquire) : &host_domain;
        if (!d)
            continue;
        int dir = -1;
        int r = fixed_access(d, bus, buf, len, device_writes, &dir);
        if (r > 0)
            return 0;
        if (r < 0)
            return refuse(bus, len, device_writes, dir);
    }
    return refuse(bus, len, device_writes, -1);
}

long domain_live(plat_dma_domain *d)
{
    long n = 0;
    for (shard &sh : d->shards)
        n += sh.live.load(std::memory_order_relaxed);
    std::shared_lock<std::shared_mutex> lk(d->fixed_mu);
    return n + (long)d->fixed.size();
}
} // namespace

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
    if (!found && !d->find(addr)) {
        std::unique_lock<std::shared_mutex> lk(d->fixed_mu);
        auto range = d->fixed.equal_range(addr);
        if (range.first != range.second) {
            auto it = std::prev(range.second); // the newest
            len = it->second.len;
            mdir = it->second.dir;
            d->fixed.erase(it);
            found = true;
        }
    }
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
    if (!size || plat::fault_hit("dma_alloc_coherent"))
        return nullptr;
    size_t rounded = (size + PAGE_SIZE - 1) & PAGE_MASK;
    void *p = aligned_alloc(PAGE_SIZE, rounded);
    if (!p)
        return nullptr;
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
    if (!vaddr)
        return;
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

namespace plat {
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
    if (!d)
        return;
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
    if (d)
        d->cut.store(true, std::memory_order_release);
}

void dma_set_misalign(size_t bytes) { misalign.store(bytes); }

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
        if (plat_dma_domain *d = registry[id].load(std::memory_order_acquire))
            n += domain_live(d);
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
    if (!dev || !dev->dev.dma_domain)
        return -ENODEV;
    return card_access(dev->dev.dma_domain, bus_addr, dst, len, false);
}

int dma_write(pci_dev *dev, u64 bus_addr, const void *src, size_t len)
{
    if (!dev || !dev->dev.dma_domain)
        return -ENODEV;
    return card_access(dev->dev.dma_domain, bus_addr, (void *)src, len, true);
}
} // namespace plat
