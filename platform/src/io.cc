// MMIO: a mapping is a reserved, inaccessible address range; each access on
// it is routed to the model of the device whose BAR it maps.
#include <sys/mman.h>

#include <map>

#include "bus_internal.h"
#include "plat/io.h"

namespace {
struct mmio_map {
    size_t len;
    plat_pci_node *node; // referenced while mapped
    int bar;
    u64 bar_off; // offset of the mapping's start inside the BAR
    size_t reserved;
};
std::shared_mutex map_mu;
std::map<uintptr_t, mmio_map> maps;

struct target {
    plat_pci_node *node;
    int bar;
    u64 off;
};

target find_target(const volatile void *addr, unsigned size, bool write)
{
    uintptr_t a = (uintptr_t)addr;
    {
        std::shared_lock<std::shared_mutex> lk(map_mu);
        auto it = maps.upper_bound(a);
        if (it != maps.begin()) {
            --it;
            const mmio_map &m = it->second;
            if (a - it->first < m.len && a - it->first + size <= m.len) {
                plat::pci_node_get(m.node);
                return {m.node, m.bar, m.bar_off + (a - it->first)};
            }
        }
    }
    vmk_PanicWithModuleID(0, "MMIO %s of %u bytes at %p outside every mapping",
                          write ? "write" : "read", size, (const void *)addr);
}

u64 mmio_read(const volatile void *addr, unsigned size)
{
    target t = find_target(addr, size, false);
    u64 v = ~0ull;
    {
        std::shared_lock<std::shared_mutex> lk(t.node->model_mu);
        if (t.node->model)
            v = t.node->model->mmio_read(t.bar, t.off, size);
    }
    plat::pci_node_put(t.node);
    return size == 8 ? v : v & ((1ull << (8 * size)) - 1);
}

void mmio_write(volatile void *addr, unsigned size, u64 val)
{
    target t = find_target(addr, size, true);
    {
        std::shared_lock<std::shared_mutex> lk(t.node->model_mu);
        if (t.node->model)
            t.node->model->mmio_write(t.bar, t.off, val, size);
    }
    plat::pci_node_put(t.node);
}
} // namespace

void __iomem *ioremap_nocache(phys_addr_t addr, unsigned long size)
{
    if (!size || plat::fault_hit("ioremap"))
        return nullptr;
    int bar = -1;
    plat_pci_node *n = plat::pci_find_mem_bar(addr, size, &bar);
    if (!n) {
        printk(KERN_ERR "ioremap: 0x%llx+0x%lx is not inside a device's memory BAR",
               (unsigned long long)addr, size);
        return nullptr;
    }
    size_t reserved = (size + PAGE_SIZE - 1) & PAGE_MASK;
    void *base =
        mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        plat::pci_node_put(n);
        return nullptr;
    }
    std::unique_lock<std::shared_mutex> lk(map_mu);
    maps[(uintptr_t)base] = {size, n, bar, addr - n->dev.resource[bar].start, reserved};
    return base;
}

void __iomem *ioremap(phys_addr_t addr, unsigned long size) { return ioremap_nocache(addr, size); }

void iounmap(volatile void __iomem *addr)
{
    mmio_map m;
    {
        std::unique_lock<std::shared_mutex> lk(map_mu);
        auto it = maps.find((uintptr_t)addr);
        if (it == maps.end()) {
            lk.unlock();
            printk(KERN_ERR "iounmap: %p is not a mapping", (void *)addr);
            return;
        }
        m = it->second;
        maps.erase(it);
    }
    munmap((void *)addr, m.reserved);
    plat::pci_node_put(m.node);
}

u8 readb(const volatile void __iomem *addr) { return (u8)mmio_read(addr, 1); }
u16 readw(const volatile void __iomem *addr) { return (u16)mmio_read(addr, 2); }
u32 readl(const volatile void __iomem *addr) { return (u32)mmio_read(addr, 4); }
u64 readq(const volatile void __iomem *addr) { return mmio_read(addr, 8); }
void writeb(u8 val, volatile void __iomem *addr) { mmio_write(addr, 1, val); }
void writew(u16 val, volatile void __iomem *addr) { mmio_write(addr, 2, val); }
void writel(u32 val, volatile void __iomem *addr) { mmio_write(addr, 4, val); }
void writeq(u64 val, volatile void __iomem *addr) { mmio_write(addr, 8, val); }

namespace plat {
size_t mmio_live_mappings()
{
    std::shared_lock<std::shared_mutex> lk(map_mu);
    return maps.size();
}
} // namespace plat
