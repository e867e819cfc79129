#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "internal.h"

// ---------------------------------------------------------------- heaps
// A heap lives until its owner destroyed it and its last block is freed: a
// block left at unload may still be freed later.
struct plat_heap {
    std::string name;
    size_t initial = 0;
    size_t max = 0;
    std::atomic<size_t> used{0};
    std::atomic<long> refs{1}; // the owner plus one per live block
};

namespace {
constexpr u64 hdr_magic = 0x6b6d616c6c6f6321ull;
struct alignas(16) alloc_hdr {
    plat_heap *heap;
    size_t size;
    u64 magic;
    u64 pad;
};

plat_heap host_heap_obj{"host", 0, SIZE_MAX, {0}, {1}};

void heap_unref(plat_heap *h)
{
    if (h->refs.fetch_sub(1) == 1)
        delete h;
}

plat_heap *heap_of_caller()
{
    plat_heap *h = plat_module_heap(plat::current_module());
    return h ? h : &host_heap_obj;
}

bool heap_charge(plat_heap *h, size_t n)
{
    size_t cur = h->used.load();
    do {
        if (cur + n > h->max || cur + n < cur)
            return false;
    } while (!h->used.compare_exchange_weak(cur, cur + n));
    return true;
}

void *heap_alloc(size_t size, bool zero)
{
    if (plat::fault_hit("kmalloc"))
        return nullptr;
    plat_heap *h = heap_of_caller();
    if (!heap_charge(h, size))
        return nullptr;
    auto *hdr = (alloc_hdr *)(zero ? calloc(1, sizeof(alloc_hdr) + size)
                                   : malloc(sizeof(alloc_hdr) + size));
    if (!hdr) {
        h->used.fetch_sub(size);
        return nullptr;
    }
    h->refs.fetch_add(1);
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
    h->used.fetch_sub(hdr->size);
    free(hdr);
    heap_unref(h);
}
} // namespace

plat_heap *plat_heap_create(const char *name, size_t initial, size_t max)
{
    auto *h = new plat_heap;
    h->name = name;
    h->initial = initial;
    h->max = max;
    return h;
}

void plat_heap_destroy(plat_heap *h) { heap_unref(h); }
size_t plat_heap_used(const plat_heap *h) { return h->used.load(); }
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
void *vmalloc(size_t size) { return heap_alloc(size, false); }
void *vzalloc(size_t size) { return heap_alloc(size, true); }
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
namespace {
struct ma_range {
    uintptr_t va;
    size_t len;
};
std::mutex ma_mu;
std::map<vmk_MA, ma_range> by_ma;      // start machine address -> range
// start host address -> machine address; one host range may be registered
// more than once (a buffer mapped twice), each with its own machine address
std::multimap<uintptr_t, vmk_MA> by_va;
size_t ma_longest = 0;                 // no range is longer: bounds a search
vmk_MA ma_next = 0x100000000ull;       // above 4 GB, so 32-bit truncation shows
constexpr vmk_MA ma_limit = 1ull << 48;
} // namespace

namespace plat {
vmk_MA ma_register(void *va, size_t len, size_t misalign)
{
    std::lock_guard<std::mutex> g(ma_mu);
    uintptr_t v = (uintptr_t)va;
    // Keep the offset within the page, then leave a guard page behind.
    vmk_MA ma = ma_next + (v & (PAGE_SIZE - 1)) + misalign;
    ma_next = (ma + len + 2 * PAGE_SIZE - 1) & PAGE_MASK;
    by_ma[ma] = {v, len ? len : 1};
    by_va.emplace(v, ma);
    ma_longest = std::max(ma_longest, len);
    return ma;
}

void ma_unregister(vmk_MA ma)
{
    std::lock_guard<std::mutex> g(ma_mu);
    auto it = by_ma.find(ma);
    if (it == by_ma.end())
        return;
    auto [lo, hi] = by_va.equal_range(it->second.va);
    for (auto vit = lo; vit != hi; ++vit)
        if (vit->second == ma) {
            by_va.erase(vit);
            break;
        }
    by_ma.erase(it);
}

void *ma_to_host(vmk_MA ma, size_t len)
{
    std::lock_guard<std::mutex> g(ma_mu);
    auto it = by_ma.upper_bound(ma);
    if (it == by_ma.begin())
        return nullptr;
    --it;
    u64 off = ma - it->first;
    if (off + len > it->second.len || off + len < off)
        return nullptr;
    return (void *)(it->second.va + off);
}

bool host_to_ma(const void *va, size_t len, vmk_MA *ma)
{
    std::lock_guard<std::mutex> g(ma_mu);
    uintptr_t v = (uintptr_t)va;
    // The newest registration that holds the whole range, nearest start first.
    for (auto it = by_va.upper_bound(v); it != by_va.begin();) {
        --it;
        u64 off = v - it->first;
        if (off >= ma_longest)
            break;
        auto r = by_ma.find(it->second);
        if (r != by_ma.end() && off + len <= r->second.len) {
            *ma = it->second + off;
            return true;
        }
    }
    return false;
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
struct plat_mempool {
    std::string name;
    u64 limit_pages = 0;
    std::mutex mu;
    struct block {
        void *mem;
        u64 npages;
        std::vector<bool> live;
        u64 nlive;
    };
    std::map<vmk_MPN, block> blocks; // by first page
    u64 in_use = 0;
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
    void *mem = aligned_alloc(PAGE_SIZE, num_pages * PAGE_SIZE);
    if (!mem)
        return VMK_NO_MEMORY;
    memset(mem, 0, num_pages * PAGE_SIZE);
    vmk_MA ma = plat::ma_register(mem, num_pages * PAGE_SIZE);
    vmk_MPN mpn = vmk_MA2MPN(ma);
    pool->blocks[mpn] = {mem, num_pages, std::vector<bool>(num_pages, true), num_pages};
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
        free(b.mem);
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

void *vmk_SlabAllocWithTimeout(vmk_SlabID s, u32 timeout_ms)
{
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
