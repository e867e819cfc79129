#include "card/pci_card.h"

#include <thread>

#include "ncx_ids.h"

namespace ncxcard {

pci_card::pci_card(std::unique_ptr<image> img, bool powered)
    : img_(std::move(img)), power_(powered ? card_power::on : card_power::off)
{
}

pci_card::~pci_card() { detach(); }

int pci_card::attach()
{
    std::lock_guard<std::mutex> g(attach_mu_);
    if (pdev_.load())
        return -EEXIST;
    if (off_by_detach_.load() && power_state() == card_power::off)
        power_on();
    off_by_detach_.store(false);
    // The bus publishes the device (bus_attached) before drivers probe it.
    return plat::pci_add_device(desc_, this) ? 0 : -EBUSY;
}

void pci_card::bus_attached(pci_dev *dev)
{
    pdev_.store(pci_dev_get(dev));
}

void pci_card::bus_detaching(pci_dev *)
{
    // Runs inside detach() (attach_mu_ held) or a surprise removal.
    if (power_state() == card_power::on) {
        power_off();
        off_by_detach_.store(true);
    } else if (stop_owed()) {
        std::lock_guard<std::mutex> g(power_mu_);
        settle_cut();
    }
}

void pci_card::detach()
{
    std::lock_guard<std::mutex> g(attach_mu_);
    pci_dev *d = pdev_.load();
    if (!d)
        return;
    plat::pci_remove_device(d);
    pdev_.store(nullptr);
    // A raise that saw the device may still be using it.
    while (raisers_.total())
        std::this_thread::yield();
    pci_dev_put(d);
}

bool pci_card::raise_msi()
{
    std::atomic<int> &line = raisers_.enter(); // before the check: a power change waits for it
    pci_dev *d = pdev_.load();
    bool sent = powered() && d && plat::pci_raise_msi(d);
    inflight::leave(line);
    return sent;
}

// Callers are the card's MMIO handlers and its threads, which stop before the
// device leaves the bus (bus_detaching), so the device outlives the call.
int pci_card::dma_read(u64 bus, void *buf, size_t len)
{
    if (!powered())
        return -EIO;
    pci_dev *d = pdev_.load();
    return d ? plat::dma_read(d, bus, buf, len) : -ENODEV;
}

int pci_card::dma_write(u64 bus, const void *buf, size_t len)
{
    if (!powered())
        return -EIO;
    pci_dev *d = pdev_.load();
    return d ? plat::dma_write(d, bus, buf, len) : -ENODEV;
}

int pci_card::dma_hold(u64 bus, size_t len, bool to_host, plat::dma_window *w)
{
    *w = {};
    if (!powered())
        return -EIO;
    pci_dev *d = pdev_.load();
    return d ? plat::dma_hold(d, bus, len, to_host, w) : -ENODEV;
}

namespace {
std::atomic<unsigned> inflight_threads{0};
// The thread's line plus one, 0 until it has one: a zero-initialised
// thread-local needs no guard on every access.
thread_local unsigned inflight_line = 0;
} // namespace

std::atomic<int> &pci_card::inflight::line()
{
    unsigned mine = inflight_line;
    if (__builtin_expect(!mine, 0))
        mine = inflight_line = inflight_threads.fetch_add(1) % LINES + 1;
    return slots_[mine - 1].n;
}

namespace {
// The card whose access this thread is in, and how deep: a cut from inside
// an access does not wait for itself.
thread_local const pci_card *access_card = nullptr;
thread_local int access_depth = 0;
} // namespace

// Counted before power is checked, so a power change sees every access that
// may still touch the card.
struct pci_card::access {
    pci_card &c;
    const pci_card *outer_card;
    int outer_depth;
    std::atomic<int> &line;
    explicit access(pci_card &card)
        : c(card), outer_card(access_card), outer_depth(access_depth), line(c.accesses_.enter())
    {
        access_depth = access_card == &c ? access_depth + 1 : 1;
        access_card = &c;
    }
    ~access()
    {
        access_card = outer_card;
        access_depth = outer_depth;
        inflight::leave(line);
    }
    bool live() const { return c.power_.load() == card_power::on; }
};

u64 pci_card::mmio_read(int bar, u64 off, unsigned size)
{
    access a(*this);
    if (!a.live())
        return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    regfile *r = bar_regs(bar);
    return r ? r->read(off, size) : 0;
}

void pci_card::mmio_write(int bar, u64 off, u64 val, unsigned size)
{
    access a(*this);
    if (!a.live())
        return;
    if (regfile *r = bar_regs(bar))
        r->write(off, val, size);
}

void pci_card::power_on()
{
    std::lock_guard<std::mutex> g(power_mu_);
    if (power_.load() == card_power::on)
        return;
    settle_cut();
    power_up();
    power_.store(card_power::on);
}

void pci_card::power_off() { power_drop(card_power::off); }

void pci_card::power_cut() { power_drop(card_power::cut); }

// The cut and the stop it owes are one step to a power change: one that saw
// the cut before the debt would start the parts again over threads still
// running.
void pci_card::power_cut_from_inside()
{
    std::lock_guard<std::mutex> g(cut_mu_);
    card_power on = card_power::on;
    if (power_.compare_exchange_strong(on, card_power::cut))
        stop_owed_.store(true);
}

bool pci_card::stop_owed()
{
    std::lock_guard<std::mutex> g(cut_mu_);
    return stop_owed_.load();
}

void pci_card::settle_cut()
{
    {
        std::lock_guard<std::mutex> g(cut_mu_);
        if (!stop_owed_.exchange(false))
            return;
    }
    int own = access_card == this ? access_depth : 0;
    while (accesses_.total() > own)
        std::this_thread::yield();
    while (raisers_.total())
        std::this_thread::yield();
    power_down(true);
}

void pci_card::power_drop(card_power to)
{
    std::lock_guard<std::mutex> g(power_mu_);
    card_power was = power_.exchange(to);
    if (was != card_power::on) {
        settle_cut();
        return;
    }
    int own = access_card == this ? access_depth : 0;
    while (accesses_.total() > own)
        std::this_thread::yield();
    while (raisers_.total())
        std::this_thread::yield();
    power_down(to == card_power::cut);
}

bare_config bare_defaults(u16 device)
{
    bare_config c;
    c.device = device;
    c.bars[0] = {0x100000, IORESOURCE_MEM, 0};
    if (device == 0x11 || device == 0x31)
        c.bars[2] = {0x4000000, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0};
    return c;
}

bare_card::bare_card(const bare_config &cfg) : pci_card(std::make_unique<image>())
{
    desc_.vendor = NCX_PCI_VENDOR_ID;
    desc_.device = cfg.device;
    desc_.subvendor = NCX_PCI_VENDOR_ID;
    desc_.subdevice = cfg.device;
    desc_.revision = cfg.revision;
    desc_.class_code = 0x018000;
    desc_.bars = cfg.bars;
    desc_.msi = cfg.msi;
}

bare_card::~bare_card() { detach(); }

} // namespace ncxcard
