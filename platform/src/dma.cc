// DMA: one table of live mappings by bus (machine) address. The card model
// reaches host memory only through it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <vector>

#include "bus_internal.h"
#include "plat/dma.h"

namespace {
struct dma_map {
    size_t len;
    char *host;
    int dir;
    bool coherent;
    bool owns_ma; // registered in the machine-address table by this mapping
};
std::shared_mutex dma_mu;
std::multimap<u64, dma_map> live; // bus address -> mapping
size_t longest;                   // bounds the search for a mapping holding an address
std::atomic<size_t> misalign{0};

std::mutex err_mu;
std::vector<std::string> errors;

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
}

const char *dir_name(int dir)
{
    static const char *names[] = {"bidirectional", "to device", "from device", "none"};
    return dir >= 0 && dir <= 3 ? names[dir] : "?";
}

dma_addr_t map_range(void *ptr, size_t size, int dir, bool coherent)
{
    size_t off = misalign.load();
    vmk_MA ma;
    bool owns = false;
    // Memory that already has a machine address (page pools) keeps it.
    if (off || !plat::host_to_ma(ptr, size, &ma)) {
        ma = plat::ma_register(ptr, size, off);
        owns = true;
    }
    std::unique_lock<std::shared_mutex> lk(dma_mu);
    live.insert({ma, {size, (char *)ptr, dir, coherent, owns}});
    longest = size > longest ? size : longest;
    return ma;
}

// The mapping that starts at `addr` (the newest when several do); live.end()
// when none.
std::multimap<u64, dma_map>::iterator find_start(u64 addr, bool coherent)
{
    auto range = live.equal_range(addr);
    auto found = live.end();
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.coherent == coherent)
            found = it;
    return found;
}

// The mapping holding [addr, addr + len), or live.end().
std::multimap<u64, dma_map>::const_iterator find_holder(u64 addr, size_t len)
{
    for (auto it = live.upper_bound(addr); it != live.begin();) {
        --it;
        if (addr - it->first > longest)
            break;
        if (addr - it->first + len <= it->second.len && addr - it->first < it->second.len)
            return it;
    }
    return live.end();
}

int card_access(u64 bus, void *buf, size_t len, bool device_writes)
{
    if (len == 0)
        return 0;
    std::shared_lock<std::shared_mutex> lk(dma_mu);
    auto it = find_holder(bus, len);
    if (it == live.end()) {
        lk.unlock();
        dma_error("card %s 0x%llx+%zu outside every live mapping",
                  device_writes ? "write to" : "read from", (unsigned long long)bus, len);
        return -EFAULT;
    }
    const dma_map &m = it->second;
    int forbidden = device_writes ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    if (m.dir == forbidden || m.dir == DMA_NONE) {
        int dir = m.dir;
        lk.unlock();
        dma_error("card %s 0x%llx+%zu against a mapping %s",
                  device_writes ? "write to" : "read from", (unsigned long long)bus, len,
                  dir_name(dir));
        return -EFAULT;
    }
    char *host = m.host + (bus - it->first);
    if (device_writes)
        memcpy(host, buf, len);
    else
        memcpy(buf, host, len);
    return 0;
}
} // namespace

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    (void)dev;
    if (!ptr || !size || dir == DMA_NONE || plat::fault_hit("dma_map_single"))
        return DMA_MAPPING_ERROR;
    return map_range(ptr, size, dir, false);
}

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    (void)dev;
    std::unique_lock<std::shared_mutex> lk(dma_mu);
    auto it = find_start(addr, false);
    if (it == live.end()) {
        lk.unlock();
        dma_error("unmap of 0x%llx+%zu, which is not mapped", (unsigned long long)addr, size);
        return;
    }
    dma_map m = it->second;
    live.erase(it);
    lk.unlock();
    if (m.len != size || m.dir != (int)dir)
        dma_error("unmap of 0x%llx+%zu %s; it was mapped with %zu bytes %s",
                  (unsigned long long)addr, size, dir_name(dir), m.len, dir_name(m.dir));
    if (m.owns_ma)
        plat::ma_unregister(addr);
}

int dma_mapping_error(struct device *dev, dma_addr_t addr)
{
    (void)dev;
    return addr == DMA_MAPPING_ERROR;
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    (void)dev, (void)gfp;
    if (!size || plat::fault_hit("dma_alloc_coherent"))
        return nullptr;
    size_t rounded = (size + PAGE_SIZE - 1) & PAGE_MASK;
    void *p = aligned_alloc(PAGE_SIZE, rounded);
    if (!p)
        return nullptr;
    memset(p, 0, rounded);
    *handle = map_range(p, size, DMA_BIDIRECTIONAL, true);
    return p;
}

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
    (void)dev;
    if (!vaddr)
        return;
    std::unique_lock<std::shared_mutex> lk(dma_mu);
    auto it = find_start(handle, true);
    if (it == live.end() || it->second.host != vaddr) {
        lk.unlock();
        dma_error("free of coherent memory %p at 0x%llx+%zu, which is not allocated", vaddr,
                  (unsigned long long)handle, size);
        return;
    }
    dma_map m = it->second;
    live.erase(it);
    lk.unlock();
    if (m.owns_ma)
        plat::ma_unregister(handle);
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
void dma_set_misalign(size_t bytes) { misalign.store(bytes); }

std::vector<std::string> dma_errors()
{
    std::lock_guard<std::mutex> g(err_mu);
    return errors;
}

void dma_errors_clear()
{
    std::lock_guard<std::mutex> g(err_mu);
    errors.clear();
}

size_t dma_live_mappings()
{
    std::shared_lock<std::shared_mutex> lk(dma_mu);
    return live.size();
}

int dma_read(u64 bus_addr, void *dst, size_t len) { return card_access(bus_addr, dst, len, false); }

int dma_write(u64 bus_addr, const void *src, size_t len)
{
    return card_access(bus_addr, (void *)src, len, true);
}
} // namespace plat
