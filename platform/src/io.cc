// MMIO: a mapping is a reserved, inaccessible address range; each access on
// it is routed to the model of the device whose BAR it maps. The table of
// mappings is an immutable sorted array replaced on ioremap and iounmap, so an
// access takes no lock and writes nothing shared (only its own thread's
// reader slots).
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "bus_internal.h"
#include "plat/io.h"

namespace {
struct mmio_map {
    uintptr_t base;
    size_t len;
    plat_pci_node *node; // referenced while mapped
    int bar;
    u64 bar_off; // offset of the mapping's start inside the BAR
    size_t reserved;
};
struct mmio_table {
    std::vector<mmio_map> maps; // by base
};

std::mutex update_mu; // writers of the table
std::atomic<mmio_table *> table{nullptr};

// Each thread keeps where its last access went: a driver polls the same few
// registers, and the table's section and search were a good part of an
// access. The entry holds only what the access needs (the model, not the
// node a mapping references), and is used only while no mapping was made or
// undone and no device left since it was taken (targets_gen): a writer
// bumps it before waiting for the sections, so a later access misses it,
// and one already inside the MMIO section keeps the model alive as before.
std::atomic<u64> targets_gen{1};
struct cached_target {
    u64 gen = 0;
    uintptr_t base = 0;
    size_t len = 0;
    plat::pci_device_model *model = nullptr;
    int bar = 0;
    u64 bar_off = 0;
};
thread_local cached_target last_target __attribute__((tls_model("initial-exec")));

// Publishes `next` (under update_mu) and frees the table it replaces once no
// access can still be using it.
void publish(mmio_table *next)
{
    mmio_table *old = table.exchange(next, std::memory_order_seq_cst);
    targets_gen.fetch_add(1, std::memory_order_seq_cst);
    plat::reader_synchronize(plat::rd_short);
    delete old;
}

// Where an access goes: the model (null once the device has left) and the
// offset in its BAR.
struct target {
    plat::pci_device_model *model;
    int bar;
    u64 off;
};

// The table's search, for an access the thread's entry does not hold.
bool lookup_table(uintptr_t a, unsigned size, target *t)
{
    // Before the table: a count seen here comes with the table published
    // before it, so the entry made below is never newer than its number.
    const u64 gen = targets_gen.load(std::memory_order_acquire);
    plat::reader_section rs(plat::rd_short);
    const mmio_table *tab = table.load(std::memory_order_acquire);
    if (!tab)
        return false;
    // A plain binary search: every MMIO access comes here, and the
    // library's costs several times more in the unoptimised sanitizer builds.
    const mmio_map *v = tab->maps.data();
    size_t lo = 0, hi = tab->maps.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (v[mid].base <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return false;
    const mmio_map *it = &v[lo - 1];
    u64 off = a - it->base;
    if (off >= it->len || off + size > it->len)
        return false;
    // Relaxed: the model was complete before its BAR could be mapped, which
    // the table's acquire above already orders; removal only clears it, and
    // waits for the MMIO section before the model goes.
    *t = {it->node->model.load(std::memory_order_relaxed), it->bar, it->bar_off + off};
    last_target = {gen, it->base, it->len, t->model, it->bar, it->bar_off};
    return true;
}

// Inside an MMIO section (which keeps the model valid); false when no
// mapping holds [a, a + size). The table itself is only held in a short
// section, so a model handler that takes long never delays ioremap or
// iounmap elsewhere. Inlined: the target then stays in registers, which the
// sanitizers do not watch.
inline __attribute__((always_inline)) bool lookup(uintptr_t a, unsigned size, target *t)
{
    // Inside the MMIO section: a device leaving bumps the count before it
    // waits for the section, so the cached model is still there. A hit needs
    // no acquire: the entry is the thread's own, filled after the table's
    // acquire, and the section's entry (not this load's order) is what keeps
    // it valid against a writer.
    const cached_target &c = last_target;
    if (__builtin_expect(c.gen == targets_gen.load(std::memory_order_relaxed), 1) &&
        a - c.base < c.len && a - c.base + size <= c.len) {
        *t = {c.model, c.bar, c.bar_off + (a - c.base)};
        return true;
    }
    return lookup_table(a, size, t);
}

[[noreturn]] void outside(const volatile void *addr, unsigned size, bool write)
{
    vmk_PanicWithModuleID(0, "MMIO %s of %u bytes at %p outside every mapping",
                          write ? "write" : "read", size, (const void *)addr);
}

// The model runs inside an MMIO section: a removal waits for it to return.
u64 mmio_read(const volatile void *addr, unsigned size)
{
    u64 v = ~0ull;
    target t;
    plat::reader_enter(plat::rd_mmio);
    if (!lookup((uintptr_t)addr, size, &t)) {
        plat::reader_exit(plat::rd_mmio);
        outside(addr, size, false);
    }
    if (t.model)
        v = t.model->mmio_read(t.bar, t.off, size);
    plat::reader_exit(plat::rd_mmio);
    return size == 8 ? v : v & ((1ull << (8 * size)) - 1);
}

void mmio_write(volatile void *addr, unsigned size, u64 val)
{
    target t;
    plat::reader_enter(plat::rd_mmio);
    if (!lookup((uintptr_t)addr, size, &t)) {
        plat::reader_exit(plat::rd_mmio);
        outside(addr, size, true);
    }
    if (t.model)
        t.model->mmio_write(t.bar, t.off, val, size);
    plat::reader_exit(plat::rd_mmio);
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
    mmio_map m{(uintptr_t)base, size, n, bar, addr - n->dev.resource[bar].start, reserved};
    std::lock_guard<std::mutex> g(update_mu);
    auto *next = new mmio_table;
    if (const mmio_table *t = table.load(std::memory_order_relaxed))
        next->maps = t->maps;
    next->maps.insert(std::upper_bound(next->maps.begin(), next->maps.end(), m.base,
                                       [](uintptr_t x, const mmio_map &o) { return x < o.base; }),
                      m);
    publish(next);
    return base;
}

void __iomem *ioremap(phys_addr_t addr, unsigned long size) { return ioremap_nocache(addr, size); }

void iounmap(volatile void __iomem *addr)
{
    mmio_map m;
    {
        std::unique_lock<std::mutex> g(update_mu);
        const mmio_table *t = table.load(std::memory_order_relaxed);
        auto found = t ? std::find_if(t->maps.begin(), t->maps.end(),
                                      [&](const mmio_map &o) { return o.base == (uintptr_t)addr; })
                       : std::vector<mmio_map>::const_iterator();
        if (!t || found == t->maps.end()) {
            g.unlock();
            printk(KERN_ERR "iounmap: %p is not a mapping", (void *)addr);
            return;
        }
        m = *found;
        auto *next = new mmio_table;
        next->maps.reserve(t->maps.size() - 1);
        for (const mmio_map &o : t->maps)
            if (o.base != m.base)
                next->maps.push_back(o);
        publish(next);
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
void mmio_targets_changed()
{
    targets_gen.fetch_add(1, std::memory_order_seq_cst);
}

size_t mmio_live_mappings()
{
    reader_section rs(rd_short);
    const mmio_table *t = table.load(std::memory_order_acquire);
    return t ? t->maps.size() : 0;
}
} // namespace plat
