// The simulated PCI bus: devices with configuration space and BARs, drivers
// probed against them, hot add and removal.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bus_internal.h"
#include "plat/dma.h"
#include "plat/irq.h"
#include "plat/pci.h"

namespace {
// Kept so that probe and remove can run in the scope of the module that was current at
// registration, whichever thread triggers them.
struct driver_rec {
    pci_driver *drv;
    plat_module *mod; // the module that registered the driver
};

// Held across every probe and remove, so drivers see one change at a time.
std::mutex op_mu;
// Taken after op_mu where both are needed, and dropped before a driver or model is called, since
// their code may call functions such as pci_get_device that lock it again.
std::mutex list_mu;                   // the two lists and the window allocator
std::vector<plat_pci_node *> devices; // present devices by bus, then devfn
std::vector<driver_rec> drivers;
unsigned next_seq;
u64 next_mem = 0x80000000ull;
u64 next_io = 0x1000ull;

constexpr unsigned first_legacy_irq = 16;
constexpr unsigned first_msi_vector = 0x1000;

// Configuration space is little-endian: bytes 0x34, 0x12 read with size 2 give 0x1234. There is no
// bounds check here, so off + size must already be known to fit.
u32 cfg_get(const plat_pci_node *n, unsigned off, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v |= (u32)n->config[off + i] << (8 * i);
    return v;
}

void cfg_put(plat_pci_node *n, unsigned off, unsigned size, u32 v)
{
    for (unsigned i = 0; i < size; i++)
        n->config[off + i] = (u8)(v >> (8 * i));
}

// Size 4 is handled apart because shifting a 32-bit value by 32 is undefined; size 2 gives 0xffff.
u32 all_ones(unsigned size) { return size == 4 ? ~0u : (1u << (8 * size)) - 1; }

// list_mu held, len not zero. Memory and I/O are separate address spaces, so equal addresses in
// the two do not clash. Both ends are inclusive: a window ending at 0x10ff leaves 0x1100 free.
bool overlaps(u64 start, u64 len, bool io)
{
    for (plat_pci_node *n : devices)
        for (int b = 0; b < PCI_NUM_BARS; b++) {
            const resource &r = n->dev.resource[b];
            if (!r.flags || !!(r.flags & IORESOURCE_IO) != io)
                continue;
            if (start <= r.end && r.start <= start + len - 1)
                return true;
        }
    return false;
}

// list_mu held. Rounds the cursor up to a multiple of len, which must be a power of two for the
// mask to work. With next at 0x80001000 and len 0x4000 the candidate is 0x80004000 and next
// becomes 0x80008000. The cursor moves on even when the candidate hits a window placed at a fixed
// address, so the loop makes progress.
u64 assign_window(u64 len, bool io)
{
    u64 &next = io ? next_io : next_mem;
    for (;;) {
        u64 c = (next + len - 1) & ~(len - 1);
        next = c + len;
        if (!overlaps(c, len, io))
            return c;
    }
}

// Returns the first entry that fits, or null; a null table fits nothing. The table ends at an
// entry whose vendor, device, subvendor and class_mask are all zero. The class is compared under
// the mask: class_ 0x010800 with mask 0xffff00 accepts 0x010802, and a zero mask accepts every
// class.
const pci_device_id *match_id(const pci_device_id *ids, const pci_dev *d)
{
    for (; ids && (ids->vendor || ids->device || ids->subvendor || ids->class_mask); ids++) {
        if ((ids->vendor == PCI_ANY_ID || ids->vendor == d->vendor) &&
            (ids->device == PCI_ANY_ID || ids->device == d->device) &&
            (ids->subvendor == PCI_ANY_ID || ids->subvendor == d->subsystem_vendor) &&
            (ids->subdevice == PCI_ANY_ID || ids->subdevice == d->subsystem_device) &&
            !((ids->class_ ^ d->class_) & ids->class_mask))
            return ids;
    }
    return nullptr;
}

// Locks list_mu itself, so the caller must not hold it. The record must still be in the list,
// which is why unregistering removes the devices first.
plat_module *driver_module(const pci_driver *drv)
{
    std::lock_guard<std::mutex> g(list_mu);
    for (auto &r : drivers)
        if (r.drv == drv)
            return r.mod;
    return nullptr;
}

// op_mu held.
int probe_one(const driver_rec &r, plat_pci_node *n, const pci_device_id *id)
{
    int err;
    {
        // Makes the driver's module current for the call, so memory the driver allocates is
        // charged to that module's heap. As op_mu is held, a probe must not add or remove devices
        // or register drivers on this thread.
        plat::module_scope scope(r.mod);
        err = r.drv->probe(&n->dev, id);
    }
    // A failed probe leaves the driver pointer as it was, null, so another driver may still take
    // the device.
    if (err == 0)
        n->dev.driver = r.drv;
    else
        printk(KERN_WARNING "%s: probe of %s failed with error %d", r.drv->name, n->name, err);
    return err;
}

// op_mu held.
void remove_one(plat_pci_node *n)
{
    // Does nothing for a device without a driver. The pointer is cleared after the callback, so
    // the driver still finds itself bound while it cleans up.
    pci_driver *drv = n->dev.driver;
    if (!drv)
        return;
    if (drv->remove) {
        plat::module_scope scope(driver_module(drv));
        drv->remove(&n->dev);
    }
    n->dev.driver = nullptr;
}

// Lays out the header and the capability list; false when it does not fit.
bool build_config(plat_pci_node *n, const plat::pci_device_desc &d)
{
    cfg_put(n, PCI_VENDOR_ID, 2, d.vendor);
    cfg_put(n, PCI_DEVICE_ID, 2, d.device);
    cfg_put(n, PCI_REVISION_ID, 1, d.revision);
    cfg_put(n, PCI_CLASS_PROG, 3, d.class_code);
    for (int b = 0; b < PCI_NUM_BARS; b++) {
        const resource &r = n->dev.resource[b];
        if (!r.flags)
            continue;
        // The low bits of a BAR register carry its type, so they are masked off the address first.
        // An I/O window at 0x1000 is stored as 0x1001, a prefetchable memory window at 0x80000000
        // as 0x80000008.
        u32 v = (r.flags & IORESOURCE_IO)
                    ? ((u32)r.start & ~3u) | PCI_BASE_ADDRESS_SPACE_IO
                    : ((u32)r.start & ~0xfu) |
                          ((r.flags & IORESOURCE_PREFETCH) ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0);
        cfg_put(n, PCI_BASE_ADDRESS_0 + 4 * b, 4, v);
    }
    cfg_put(n, PCI_SUBSYSTEM_VENDOR_ID, 2, d.subvendor);
    cfg_put(n, PCI_SUBSYSTEM_ID, 2, d.subdevice);
    cfg_put(n, PCI_INTERRUPT_LINE, 1, n->legacy_irq & 0xff);
    cfg_put(n, PCI_INTERRUPT_LINE + 1, 1, 1);
    // wmask holds the bits that cfg_write may change. In the command register these are bits 0 to
    // 10; cfg_put ignores the mask.
    n->wmask[PCI_COMMAND] = 0xff;
    n->wmask[PCI_COMMAND + 1] = 0x07;
    n->wmask[0x0c] = n->wmask[0x0d] = n->wmask[PCI_INTERRUPT_LINE] = 0xff;

    std::vector<plat::pci_cap_desc> caps = d.caps;
    // The 12-byte body plus the two header bytes makes a 14-byte capability. It goes last, which
    // is how the loop tells it from one with the same id in d.caps.
    if (d.msi)
        caps.push_back({PCI_CAP_ID_MSI, std::vector<u8>(12, 0)});
    // The offset of the byte that must point to the next capability: first the pointer in the
    // header, then the next field of the capability just written.
    unsigned prev_next = PCI_CAPABILITY_LIST;
    unsigned pos = 0x40;
    for (const auto &c : caps) {
        if (pos + 2 + c.body.size() > PCI_CFG_SPACE_SIZE)
            return false;
        n->config[prev_next] = (u8)pos;
        n->config[pos] = c.id;
        for (size_t i = 0; i < c.body.size(); i++) {
            n->config[pos + 2 + i] = c.body[i];
            n->wmask[pos + 2 + i] = 0xff;
        }
        if (c.id == PCI_CAP_ID_MSI && d.msi && &c == &caps.back()) {
            n->msi_cap = pos;
            cfg_put(n, pos + PCI_MSI_FLAGS, 2, 0x0080); // 64-bit capable, disabled
            // Makes the MSI flags read-only to configuration writes, so the enable bit cannot
            // drift from msi_on through cfg_write. pci_enable_msi and pci_disable_msi change both
            // together.
            n->wmask[pos + PCI_MSI_FLAGS] = n->wmask[pos + PCI_MSI_FLAGS + 1] = 0;
        }
        prev_next = pos + PCI_CAP_LIST_NEXT;
        // Capabilities start on 4-byte boundaries: one at 0x40 with a 12-byte body ends before
        // 0x4e, so the next goes to 0x50.
        pos = (pos + 2 + (unsigned)c.body.size() + 3) & ~3u;
    }
    if (!caps.empty())
        cfg_put(n, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    return true;
}

} // namespace

// Runs when the last reference goes, or when adding the device fails. A removed device's domain is
// cut at removal but destroyed here, so holders of the node do not lose it early.
plat_pci_node::~plat_pci_node() { plat::dma_domain_destroy(dma); }

namespace plat {
void pci_node_get(plat_pci_node *n) { n->refs.fetch_add(1); }

void pci_node_put(plat_pci_node *n)
{
    // fetch_sub returns the old count, so 1 means this was the last reference.
    if (n->refs.fetch_sub(1) == 1)
        delete n;
}

// Finds the memory BAR that holds the whole range; one that runs past the end, wraps around or has
// zero length finds nothing and leaves *bar alone. The reference is taken under list_mu, before a
// removal can drop the bus's own, and the caller must give it back with pci_node_put.
plat_pci_node *pci_find_mem_bar(u64 addr, u64 len, int *bar)
{
    std::lock_guard<std::mutex> g(list_mu);
    for (plat_pci_node *n : devices)
        for (int b = 0; b < PCI_NUM_BARS; b++) {
            const resource &r = n->dev.resource[b];
            if (!(r.flags & IORESOURCE_MEM) || addr < r.start || addr + len - 1 > r.end ||
                addr + len - 1 < addr)
                continue;
            pci_node_get(n);
            *bar = b;
            return n;
        }
    return nullptr;
}

pci_dev *pci_add_device(const pci_device_desc &d, pci_device_model *model)
{
    // Vendor 0xffff is refused because it is what a read from an absent device looks like.
    if (!model || d.vendor == 0 || d.vendor == 0xffff || d.devfn > 0xff)
        return nullptr;
    // A BAR of length zero is unused. Other lengths must be a power of two, tested by len & (len -
    // 1): 0x1000 & 0xfff is 0, while 0x1800 & 0x17ff is not.
    for (const auto &b : d.bars)
        if (b.len && ((b.len & (b.len - 1)) || !(b.flags & (IORESOURCE_MEM | IORESOURCE_IO))))
            return nullptr;

    // Held until the probes are done. A driver registering at the same time therefore finds the
    // device already on the bus, or is itself in the list copied below, but not both, and the pair
    // is not probed twice.
    std::lock_guard<std::mutex> op(op_mu);
    auto *n = new plat_pci_node;
    n->dma = dma_domain_create();
    if (!n->dma) {
        printk(KERN_ERR "pci: too many devices for DMA");
        delete n;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(list_mu);
        int busnr = d.bus;
        // A negative bus number asks for the lowest bus from 1 up with no device on it. If all are
        // taken the loop ends at 256, which the check below rejects.
        if (busnr < 0) {
            for (busnr = 1; busnr < 256; busnr++)
                if (std::none_of(devices.begin(), devices.end(),
                                 [&](plat_pci_node *o) { return o->bus.number == busnr; }))
                    break;
        }
        bool taken = std::any_of(devices.begin(), devices.end(), [&](plat_pci_node *o) {
            return o->bus.number == busnr && o->dev.devfn == d.devfn;
        });
        bool clash = false;
        for (const auto &b : d.bars)
            if (b.len && b.start && overlaps(b.start, b.len, b.flags & IORESOURCE_IO))
                clash = true;
        if (busnr > 255 || taken || clash) {
            delete n;
            return nullptr;
        }
        unsigned seq = next_seq++;
        n->bus.number = (unsigned char)busnr;
        n->bus.domain = 0;
        // Legacy numbers run from 16 to 0xfff and then repeat, so device 0 and device 4080 share
        // 16. MSI vectors do not wrap here: device 5 gets 0x1005.
        n->legacy_irq = first_legacy_irq + seq % (first_msi_vector - first_legacy_irq);
        n->msi_vector = first_msi_vector + seq;
        pci_dev &dev = n->dev;
        dev.bus = &n->bus;
        dev.devfn = d.devfn;
        dev.vendor = d.vendor;
        dev.device = d.device;
        dev.subsystem_vendor = d.subvendor;
        dev.subsystem_device = d.subdevice;
        dev.class_ = d.class_code & 0xffffff;
        dev.revision = d.revision;
        dev.dma_mask = DMA_BIT_MASK(32);
        // Points into the pci_dev, so dma_set_mask on the generic device updates the mask that PCI
        // code reads. Both masks start at 32 bits until the driver sets others.
        dev.dev.dma_mask = &dev.dma_mask;
        dev.dev.coherent_dma_mask = DMA_BIT_MASK(32);
        dev.dev.dma_domain = n->dma;
        dev.irq = n->legacy_irq;
        dev.node = n;
        snprintf(n->name, sizeof(n->name), "%04x:%02x:%02x.%x", 0, busnr, PCI_SLOT(d.devfn),
                 PCI_FUNC(d.devfn));
        for (int b = 0; b < PCI_NUM_BARS; b++) {
            const pci_bar_desc &bd = d.bars[b];
            if (!bd.len)
                continue;
            bool io = bd.flags & IORESOURCE_IO;
            resource &r = dev.resource[b];
            // A start of zero asks for an assigned window; the end is inclusive, so length 0x1000
            // at 0x80000000 ends at 0x80000fff.
            r.start = bd.start ? bd.start : assign_window(bd.len, io);
            r.end = r.start + bd.len - 1;
            r.flags = io ? IORESOURCE_IO : (bd.flags & (IORESOURCE_MEM | IORESOURCE_PREFETCH));
            r.name = n->name;
        }
        if (!build_config(n, d)) {
            delete n;
            return nullptr;
        }
        // Set before the node joins the list, so a lookup by address cannot find a device whose
        // model is not yet in place.
        n->model.store(model);
        // Inserting before the first node with a higher bus or devfn keeps the list sorted, which
        // is the order pci_get_device walks.
        auto pos = std::find_if(devices.begin(), devices.end(), [&](plat_pci_node *o) {
            return o->bus.number > busnr || (o->bus.number == busnr && o->dev.devfn > d.devfn);
        });
        devices.insert(pos, n);
    }
    printk(KERN_INFO "pci %s: [%04x:%04x] added", n->name, d.vendor, d.device);
    // Comes before the probes, so the model knows its device before a driver touches it.
    model->bus_attached(&n->dev);

    std::vector<driver_rec> drvs;
    {
        std::lock_guard<std::mutex> g(list_mu);
        // The probes run on a copy because list_mu must be free during them; op_mu keeps the list
        // from changing meanwhile.
        drvs = drivers;
    }
    for (const auto &r : drvs) {
        const pci_device_id *id = match_id(r.drv->id_table, &n->dev);
        // The first driver whose probe returns 0 gets the device; after a failure the next
        // matching one is tried.
        if (id && probe_one(r, n, id) == 0)
            break;
    }
    // The pointer carries no reference of its own. Whoever uses it beyond the device's removal
    // needs pci_dev_get.
    return &n->dev;
}

// op_mu held. The device stops answering: no more MMIO to the model (once the
// accesses in progress are over), configuration, MSI or DMA.
static pci_device_model *vanish(plat_pci_node *n)
{
    // The order matters. The flags and the null model turn new accesses away, then
    // reader_synchronize waits for readers that may have loaded the model earlier. After that the
    // returned model is no longer in use by them. A second call returns null.
    n->gone.store(true);
    n->msi_on.store(false);
    pci_device_model *m = n->model.exchange(nullptr);
    mmio_targets_changed();
    reader_synchronize(rd_mmio);
    dma_domain_cut(n->dma);
    return m;
}

// op_mu held; `m` the model taken from a vanished device, null otherwise.
static void take_off(plat_pci_node *n, pci_device_model *m)
{
    // The driver goes first. In an orderly removal the device still answers, so remove can shut it
    // down; after a surprise removal it is already dead. The model is told next, and the final
    // vanish changes nothing for a device that has vanished before.
    remove_one(n);
    if (!m)
        m = n->model.load();
    if (m)
        m->bus_detaching(&n->dev);
    vanish(n);
    std::lock_guard<std::mutex> g(list_mu);
    devices.erase(std::find(devices.begin(), devices.end(), n));
    n->present.store(false);
}

void pci_remove_device(pci_dev *dev)
{
    plat_pci_node *n = dev ? dev->node : nullptr;
    if (!n)
        return;
    {
        std::lock_guard<std::mutex> op(op_mu);
        // Checked under op_mu, so of two removals one takes the device off and drops the bus's
        // reference, and the other returns.
        if (!n->present.load())
            return;
        take_off(n, nullptr);
    }
    printk(KERN_INFO "pci %s: removed", n->name);
    // Last, because the node may be deleted here and its name is used just above.
    pci_node_put(n);
}

void pci_surprise_remove(pci_dev *dev)
{
    plat_pci_node *n = dev ? dev->node : nullptr;
    if (!n)
        return;
    {
        std::lock_guard<std::mutex> op(op_mu);
        if (!n->present.load())
            return;
        printk(KERN_WARNING "pci %s: surprise removal", n->name);
        // The argument is evaluated first, so the device is gone before the driver's remove runs.
        take_off(n, vanish(n));
    }
    printk(KERN_INFO "pci %s: removed", n->name);
    pci_node_put(n);
}

// True once power is lost, and it stays so until pci_power_restore. A cut can be armed for all
// operations as "power_cut" or for one: op "write" is checked as "power_cut:write".
bool pci_power_check(pci_dev *dev, const char *op)
{
    plat_pci_node *n = dev ? dev->node : nullptr;
    if (!n)
        return false;
    if (n->power_lost.load(std::memory_order_relaxed))
        return true;
    char point[64];
    snprintf(point, sizeof(point), "power_cut:%s", op ? op : "");
    if (!fault_hit("power_cut") && !fault_hit(point))
        return false;
    // exchange returns the old value, so when threads race here one of them logs the cut.
    if (!n->power_lost.exchange(true))
        printk(KERN_WARNING "pci %s: power cut at %s", n->name, op ? op : "?");
    return true;
}

void pci_power_cut(pci_dev *dev)
{
    if (dev && !dev->node->power_lost.exchange(true))
        printk(KERN_WARNING "pci %s: power cut", dev->node->name);
}

bool pci_power_lost(const pci_dev *dev) { return dev && dev->node->power_lost.load(); }

void pci_power_restore(pci_dev *dev)
{
    if (dev)
        dev->node->power_lost.store(false);
}

// False when MSI is off, including after removal, as vanish clears msi_on; otherwise the result of
// irq_raise.
bool pci_raise_msi(pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    if (!n->msi_on.load(std::memory_order_acquire))
        return false;
    return irq_raise(n->msi_vector);
}

// Reads the bytes without the fault points and the check for a removed device that cfg_read has.
// Out of range gives all ones.
u32 pci_config_peek(const pci_dev *dev, unsigned off, unsigned size)
{
    plat_pci_node *n = dev->node;
    if (off + size > PCI_CFG_SPACE_EXP_SIZE)
        return all_ones(size);
    std::lock_guard<std::mutex> g(n->cfg_mu);
    return cfg_get(n, off, size);
}

// Ignores wmask, so read-only bits can be set, and does not call config_written, so a model may
// use it inside that callback without recursion. Out of range is dropped.
void pci_config_poke(pci_dev *dev, unsigned off, unsigned size, u32 val)
{
    plat_pci_node *n = dev->node;
    if (off + size > PCI_CFG_SPACE_EXP_SIZE)
        return;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    cfg_put(n, off, size, val);
}
} // namespace plat

// ---------------------------------------------------------------- drivers
int pci_register_driver(struct pci_driver *drv)
{
    if (!drv || !drv->probe)
        return -EINVAL;
    std::lock_guard<std::mutex> op(op_mu);
    std::vector<plat_pci_node *> present;
    // The module is taken from the calling thread now; later probes may run on another thread.
    driver_rec rec{drv, plat::current_module()};
    {
        std::lock_guard<std::mutex> g(list_mu);
        for (auto &r : drivers)
            if (r.drv == drv) {
                printk(KERN_ERR "pci: driver %s is already registered", drv->name);
                return -EINVAL;
            }
        if (plat::fault_hit("pci_register_driver"))
            return -ENOMEM;
        drivers.push_back(rec);
        // Copied under the same lock that adds the driver, so the probes below can run without
        // list_mu.
        present = devices;
    }
    for (plat_pci_node *n : present) {
        if (n->dev.driver)
            continue;
        // A failed probe is logged but does not fail the registration, which also succeeds with no
        // matching device.
        if (const pci_device_id *id = match_id(drv->id_table, &n->dev))
            probe_one(rec, n, id);
    }
    return 0;
}

void pci_unregister_driver(struct pci_driver *drv)
{
    std::lock_guard<std::mutex> op(op_mu);
    std::vector<plat_pci_node *> present;
    {
        std::lock_guard<std::mutex> g(list_mu);
        present = devices;
    }
    // The devices are released while the driver is still listed, because remove_one looks its
    // module up there. op_mu keeps a new device from being probed in between.
    for (plat_pci_node *n : present)
        if (n->dev.driver == drv)
            remove_one(n);
    std::lock_guard<std::mutex> g(list_mu);
    drivers.erase(std::remove_if(drivers.begin(), drivers.end(),
                                 [&](const driver_rec &r) { return r.drv == drv; }),
                  drivers.end());
}

// ---------------------------------------------------------------- configuration space
static int cfg_read(const pci_dev *dev, int where, unsigned size, u32 *val)
{
    plat_pci_node *n = dev ? dev->node : nullptr;
    *val = all_ones(size);
    if (!n)
        return -ENODEV;
    // The sign is tested first because adding the unsigned size would turn a negative offset into
    // a huge one. Accesses must be aligned to their size: 0x3e with size 4 leaves 2 and gives
    // -EINVAL.
    if (where < 0 || where + size > PCI_CFG_SPACE_EXP_SIZE || (where & (size - 1)))
        return -EINVAL;
    if (plat::fault_hit("pci_read_config") || n->gone.load())
        return -EIO;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    *val = cfg_get(n, (unsigned)where, size);
    return 0;
}

static int cfg_write(const pci_dev *dev, int where, unsigned size, u32 val)
{
    plat_pci_node *n = dev ? dev->node : nullptr;
    if (!n)
        return -ENODEV;
    if (where < 0 || where + size > PCI_CFG_SPACE_EXP_SIZE || (where & (size - 1)))
        return -EINVAL;
    if (n->gone.load())
        return -EIO;
    {
        std::lock_guard<std::mutex> g(n->cfg_mu);
        for (unsigned i = 0; i < size; i++) {
            unsigned off = (unsigned)where + i;
            // The first 256 bytes obey wmask, the extended space is fully writable. Writing 0xffff
            // to a zero command register leaves 0x07ff.
            u8 m = off < PCI_CFG_SPACE_SIZE ? n->wmask[off] : 0xff;
            u8 b = (u8)(val >> (8 * i));
            n->config[off] = (u8)((n->config[off] & ~m) | (b & m));
        }
    }
    // vanish waits for this section to end, so the model stays usable through the callback. cfg_mu
    // is already released, so the model may peek and poke; it gets the value as written, before
    // masking.
    plat::reader_section rs(plat::rd_mmio);
    if (plat::pci_device_model *m = n->model.load(std::memory_order_acquire))
        m->config_written((unsigned)where, size, val);
    return 0;
}

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
    u32 v;
    // cfg_read fills v even when it fails, so the caller then sees 0xff along with the error.
    int r = cfg_read(dev, where, 1, &v);
    *val = (u8)v;
    return r;
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
    u32 v;
    int r = cfg_read(dev, where, 2, &v);
    *val = (u16)v;
    return r;
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
    return cfg_read(dev, where, 4, val);
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
    return cfg_write(dev, where, 1, val);
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
    return cfg_write(dev, where, 2, val);
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
    return cfg_write(dev, where, 4, val);
}

// ---------------------------------------------------------------- per-device calls
static void command_update(plat_pci_node *n, u16 set, u16 clear)
{
    // cfg_mu held, as this is a read-modify-write. A bit in both set and clear ends up clear.
    u16 cmd = (u16)cfg_get(n, PCI_COMMAND, 2);
    cfg_put(n, PCI_COMMAND, 2, (cmd | set) & ~clear);
}

int pci_enable_device(struct pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    if (plat::fault_hit("pci_enable_device") || n->gone.load())
        return -EIO;
    u16 set = 0;
    for (int b = 0; b < PCI_NUM_BARS; b++) {
        if (dev->resource[b].flags & IORESOURCE_MEM)
            set |= PCI_COMMAND_MEMORY;
        if (dev->resource[b].flags & IORESOURCE_IO)
            set |= PCI_COMMAND_IO;
    }
    std::lock_guard<std::mutex> g(n->cfg_mu);
    // Calls nest: after two enables the first disable changes nothing but the count, and the
    // second turns off decoding and bus mastering. Enabling does not turn mastering on; that takes
    // pci_set_master.
    n->enable_cnt++;
    command_update(n, set, 0);
    return 0;
}

void pci_disable_device(struct pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    if (n->enable_cnt == 0) {
        printk(KERN_WARNING "pci %s: disabling a device that is not enabled", n->name);
        return;
    }
    if (--n->enable_cnt == 0) {
        command_update(n, 0, PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER);
        dev->is_busmaster = 0;
    }
}

void pci_set_master(struct pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    command_update(n, PCI_COMMAND_MASTER, 0);
    dev->is_busmaster = 1;
}

void pci_clear_master(struct pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    command_update(n, 0, PCI_COMMAND_MASTER);
    dev->is_busmaster = 0;
}

int pci_request_region(struct pci_dev *dev, int bar, const char *name)
{
    plat_pci_node *n = dev->node;
    // A BAR of length zero is not implemented, so it cannot be reserved.
    if (bar < 0 || bar >= PCI_NUM_BARS || !pci_resource_len(dev, bar))
        return -EINVAL;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    // An injected fault also reports -EBUSY; the log names an owner only if there is one.
    if (n->region_claimed[bar] || plat::fault_hit("pci_request_region")) {
        printk(KERN_WARNING "pci %s: cannot reserve BAR %d for %s%s%s", n->name, bar,
               name ? name : "?", n->region_claimed[bar] ? ", held by " : "",
               n->region_claimed[bar] ? n->region_owner[bar].c_str() : "");
        return -EBUSY;
    }
    n->region_claimed[bar] = true;
    n->region_owner[bar] = name ? name : "";
    return 0;
}

void pci_release_region(struct pci_dev *dev, int bar)
{
    plat_pci_node *n = dev->node;
    if (bar < 0 || bar >= PCI_NUM_BARS)
        return;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    if (!n->region_claimed[bar])
        printk(KERN_WARNING "pci %s: releasing BAR %d, which is not reserved", n->name, bar);
    // An unreserved BAR draws a warning, and the clearing is then harmless.
    n->region_claimed[bar] = false;
    n->region_owner[bar].clear();
}

static int set_mask(const char *point, u64 mask)
{
    char name[64];
    // Adds the width to the fault point, so one width can be refused alone: a 32-bit mask is
    // checked as "pci_set_dma_mask:32". A zero mask is refused outright.
    snprintf(name, sizeof(name), "%s:%d", point, fls64(mask));
    if (!mask || plat::fault_hit(point) || plat::fault_hit(name))
        return -EIO;
    return 0;
}

int dma_set_mask(struct device *dev, u64 mask)
{
    int err = set_mask("pci_set_dma_mask", mask);
    // On failure the previous mask stays in force, so a driver can retry with a narrower one.
    if (!err && dev && dev->dma_mask)
        *dev->dma_mask = mask;
    return err;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    int err = set_mask("pci_set_consistent_dma_mask", mask);
    if (!err && dev)
        dev->coherent_dma_mask = mask;
    return err;
}

int pci_set_dma_mask(struct pci_dev *dev, u64 mask) { return dma_set_mask(&dev->dev, mask); }

int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask)
{
    return dma_set_coherent_mask(&dev->dev, mask);
}

int pci_enable_msi(struct pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    // msi_cap is an offset, and capabilities start at 0x40, so zero means the device has none.
    if (!n->msi_cap || n->gone.load() || plat::fault_hit("pci_enable_msi"))
        return -EINVAL;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    if (n->msi_on.load())
        return -EINVAL;
    cfg_put(n, n->msi_cap + PCI_MSI_FLAGS, 2,
            cfg_get(n, n->msi_cap + PCI_MSI_FLAGS, 2) | PCI_MSI_FLAGS_ENABLE);
    dev->msi_enabled = 1;
    // The interrupt number changes here, so a driver must read dev->irq after this call, not
    // before. pci_disable_msi puts the legacy number back.
    dev->irq = n->msi_vector;
    // Stored last, so pci_raise_msi starts delivering once the registers and the number are set.
    n->msi_on.store(true);
    return 0;
}

void pci_disable_msi(struct pci_dev *dev)
{
    plat_pci_node *n = dev->node;
    // Does nothing if MSI is off. An injected fault leaves it on, and the caller gets no error.
    if (!dev->msi_enabled || plat::fault_hit("pci_disable_msi"))
        return;
    std::lock_guard<std::mutex> g(n->cfg_mu);
    n->msi_on.store(false);
    cfg_put(n, n->msi_cap + PCI_MSI_FLAGS, 2,
            cfg_get(n, n->msi_cap + PCI_MSI_FLAGS, 2) & ~PCI_MSI_FLAGS_ENABLE);
    dev->msi_enabled = 0;
    dev->irq = n->legacy_irq;
}

const char *pci_name(const struct pci_dev *dev) { return dev->node->name; }

// Walks the bus: null starts at the front, and passing the last result continues after it. The
// result carries a reference and the one on from is dropped, so a loop run to its end holds none,
// while one left early owes a pci_dev_put. If from has left the bus, the search ends with null.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    pci_dev *found = nullptr;
    {
        std::lock_guard<std::mutex> g(list_mu);
        size_t i = 0;
        if (from) {
            auto it = std::find(devices.begin(), devices.end(), from->node);
            i = it == devices.end() ? devices.size() : (size_t)(it - devices.begin()) + 1;
        }
        for (; i < devices.size() && !found; i++) {
            pci_dev &d = devices[i]->dev;
            if ((vendor == PCI_ANY_ID || vendor == d.vendor) &&
                (device == PCI_ANY_ID || device == d.device)) {
                plat::pci_node_get(devices[i]);
                found = &d;
            }
        }
    }
    // Dropped after the search, since this may delete the node that marks the position.
    if (from)
        pci_dev_put(from);
    return found;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
    if (dev)
        plat::pci_node_get(dev->node);
    return dev;
}

void pci_dev_put(struct pci_dev *dev)
{
    if (dev)
        plat::pci_node_put(dev->node);
}
