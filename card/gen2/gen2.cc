// The second-generation card: identity, windows and the gateway's registers.
#include "card/gen2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "card/gen2_factory.h"
#include "gen2_engine_state.h"
#include "card/gen2_nor.h"
#include "card/host.h"
#include "card/nor_flash.h"
#include "hwdef/card_info.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"
#include "hwdef/gw_watermark.h"
#include "ncx_ids.h"
#include "plat/clock.h"


namespace ncxcard
{
using namespace ncx_hw::gw2;
using namespace ncx_hw;

namespace
{
// An empty value takes the default. Base 0 lets strtoull read the hex that hex() writes ("0x43" is
// 67) as well as plain decimal; text with no leading number gives 0.
unsigned number(const image &img, const char *key, unsigned long long dflt)
{
    std::string v = img.get(key);
    return v.empty() ? (unsigned)dflt : (unsigned)strtoull(v.c_str(), nullptr, 0);
}

std::string hex(unsigned v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

// The secondary endpoint's configuration space: a PCI Express capability
// at 0x40 (list at 0x34); device status at +10, link status at +18
// (gen 2, x4).
constexpr unsigned SEC_CAP = 0x40;
} // namespace

bool gen2_card::newer() const
{
    return is_newer(cfg_.device);
}
unsigned gen2_card::slices() const
{
    return newer() ? NEWER_SLICES : OLDER_SLICES;
}
unsigned gen2_card::metaslices() const
{
    return newer() ? NEWER_METASLICES : OLDER_METASLICES;
}

// Settles the identity before any of it is stored: saved values are merged in, zeros get defaults,
// and ranges are checked, so a rejected configuration is never written to the image. On failure
// the result is null and *why, if given, holds the reason.
std::unique_ptr<gen2_card> gen2_card::create(const gen2_config &cfg, std::string *why)
{
    auto say = [&](const std::string &w) {
        if (why) *why = w;
        return nullptr;
    };
    std::unique_ptr<image> img;
    if (cfg.image_dir.empty()) {
        img = std::make_unique<image>();
    } else {
        img = image::open(cfg.image_dir, why);
        if (!img) return nullptr;
    }
    gen2_config c = cfg;
    // A card found again keeps its saved identity: a stored key beats the caller's configuration,
    // which serves only as the default for a key the image lacks.
    if (!img->created()) {
        if (img->get("kind") != "gen2")
            return say("image " + cfg.image_dir + " holds a '" + img->get("kind") + "' card");
        c.device = (u16)number(*img, "device", c.device);
        c.controllers = number(*img, "controllers", c.controllers);
        c.subsystem = (u16)number(*img, "subsystem", c.subsystem);
        c.revision = (u8)number(*img, "revision", c.revision);
        c.board_id = (u8)number(*img, "board_id", c.board_id);
        c.cpld = number(*img, "cpld", c.cpld);
        c.rtl_rev = number(*img, "rtl_rev", c.rtl_rev);
        c.freq_mhz = number(*img, "freq_mhz", c.freq_mhz);
        c.secondary_image = number(*img, "secondary_image", c.secondary_image);
        c.dbid = number(*img, "dbid", c.dbid);
    }
    // Computed after the merge, because the stored device id may differ from the one the caller
    // asked for. The limits and defaults below depend on it.
    bool nw = is_newer(c.device);
    if (!nw && c.device != DEV_OLDER)
        return say("no second-generation card has device id " + hex(c.device));
    if (c.controllers < 1 || c.controllers > (nw ? NEWER_MAX_CONTROLLERS : 1))
        return say("device " + hex(c.device) + " cannot have " + std::to_string(c.controllers) +
                   " controllers");
    if (c.board_id > BOARDID_ID_MASK || c.cpld > FLST_CPLD_MASK || c.freq_mhz > 0xFF)
        return say("board id, CPLD version or frequency out of range");
    // Zero means "not given" for these four fields, so a caller cannot ask for a real zero. A zero
    // read back from the image is filled in the same way.
    if (!c.subsystem) c.subsystem = nw ? c.device : SUBSYS_OLDER_LP;
    if (!c.revision) c.revision = nw ? 1 : 4;
    if (!c.rtl_rev) c.rtl_rev = nw ? 0xEE69 : 0x81E0;
    // A board whose flash offers the device's ECC level (0x43: level 2).
    if (!c.dbid) c.dbid = !nw ? 0x89000000 : c.device == 0x43 ? 0x05000000 : 0x01000000;
    if (img->created())
        img->set({{"kind", "gen2"},
                  {"device", hex(c.device)},
                  {"controllers", std::to_string(c.controllers)},
                  {"subsystem", hex(c.subsystem)},
                  {"revision", std::to_string(c.revision)},
                  {"board_id", std::to_string(c.board_id)},
                  {"cpld", std::to_string(c.cpld)},
                  {"rtl_rev", hex(c.rtl_rev)},
                  {"freq_mhz", std::to_string(c.freq_mhz)},
                  {"secondary_image", std::to_string(c.secondary_image)},
                  {"dbid", hex(c.dbid)}});
    std::string nor_why;
    // The older card has two NOR chips, which share one blob; loader_cmd picks the chip. 0xff is
    // what erased flash reads as.
    if (!img->get_blob("nor", nw ? NOR2_SIZE : 2 * NOR1_CHIP_SIZE, 0xff, 4096, &nor_why))
        return say("cannot use the card's NOR: " + nor_why);
    // Built from c, the merged identity, not from the caller's cfg. The card takes over the image
    // here, so img is null afterwards.
    auto card = std::unique_ptr<gen2_card>(new gen2_card(c, std::move(img)));
    // Opened before the card is switched on, since power_up powers the NAND only if nand_ is set.
    if (!card->open_nand(why)) return nullptr;
    card->install();
    card->power_on();
    // A new card leaves the factory with its records; one found again keeps
    // them.
    std::string fwhy;
    card->serial_ = gen2_factory_prepare(*card, {}, &fwhy);
    // An empty serial number is how the factory step reports failure; its reason is in fwhy.
    if (card->serial_.empty()) return say(fwhy);
    u8 cal[2];
    card->nor()->inspect(gen2_nor_part_addr(nw, NORP_SERIAL_INFO, 196), cal, 2);
    // The calibration is stored low byte first: bytes 0x2C, 0x01 give 0x012C, 300 K. The older
    // card's TemperatureRead counts from it.
    card->set_temp_calib((u16)(cal[0] | cal[1] << 8));
    // The host's power loss takes this card with it, at that instant.
    gen2_card *raw = card.get();
    // The callback holds a raw pointer, so the id is kept for the destructor to unregister before
    // the card goes.
    card->power_id_ = host_power_register([raw] { raw->power_cut_from_inside(); });
    return card;
}

// The order matters: newer() reads cfg_, which the initializer list has set, and the register file
// takes its size from BAR 0, so the BARs are described first.
gen2_card::gen2_card(const gen2_config &cfg, std::unique_ptr<image> img)
    : pci_card(std::move(img), false), cfg_(cfg)
{
    desc_.vendor = NCX_PCI_VENDOR_ID;
    desc_.device = cfg.device;
    desc_.subvendor = NCX_PCI_VENDOR_ID;
    desc_.subdevice = cfg.subsystem;
    desc_.revision = cfg.revision;
    // PCI class 01 (mass storage), subclass 80 (other).
    desc_.class_code = 0x018000;
    // Newer: 2 MB, so that each of two controllers has a 1 MB window.
    desc_.bars[0] = {newer() ? 2 * WINDOW_MIN : WINDOW_MIN, IORESOURCE_MEM, 0};
    if (!newer()) desc_.bars[2] = {0x4000000, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0};
    desc_.msi = true;
    // PCI Express endpoint, capability version 2; the link gen 2 x8.
    std::vector<u8> body(58, 0);
    body[0] = 2;
    u16 link = 2 | (8 << 4);
    for (unsigned at : {PCI_EXP_LNKCAP - 2, PCI_EXP_LNKSTA - 2}) {
        body[at] = (u8)link;
        body[at + 1] = (u8)(link >> 8);
    }
    desc_.caps.push_back({PCI_CAP_ID_EXP, body});
    regs_ = std::make_unique<regfile>(desc_.bars[0].len);
    nor_ = std::make_unique<gen2_nor_regs>(*img_, newer());
    eng_ = std::make_unique<gen2_engine_state>();
    init_waitqueue_head(&pwq_);
    read_page_ = row_bytes();
}

// The NAND behind the slices: a die per (slice, channel, subchannel) of
// every controller, sized by the daughter board's row; in the image folder
// beside the NOR, or in memory.
bool gen2_card::open_nand(std::string *why)
{
    const card_info_entry &r = card_row();
    nand_geometry geo;
    unsigned card_slices = cfg_.controllers * present_slices();
    // Four channels per slice, over the slices of all controllers. Two controllers with 8 slices
    // each would give 64 channels.
    geo.channels = card_slices * 4;
    // A row that gives no subchannel count (0) is taken to have 4.
    geo.dies = geo.channels * (r.subchannels_per_channel ? r.subchannels_per_channel : 4);
    geo.planes = 2;
    geo.sectors_per_page = r.page_size / 512;
    // An erase block is 2^eb_exp bytes. With eb_exp 21 and 8192-byte pages that is 256 pages; the
    // 1ull keeps the shift in 64 bits.
    geo.pages_per_block = (u32)((1ull << r.eb_exp) / r.page_size);
    geo.blocks = (u32)(r.die_size >> r.eb_exp);
    std::string nwhy;
    nand_ = nand_array::open(geo, cfg_.image_dir, {}, &nwhy);
    if (!nand_) {
        if (why) *why = "cannot use the card's NAND: " + nwhy;
        return false;
    }
    // Both hooks capture this and are set after the open succeeded, so a cut during normal running
    // finds the engine's hold-up first and nand_cut after it.
    nand_->on_hold_up([this] { return engine_hold_up(); });
    nand_->on_cut([this] { nand_cut(); });
    return true;
}

// A NAND cut: the hold-up has programmed the open writes; the card goes
// dark at once and, for a cut that reaches the host, the host with it.
void gen2_card::nand_cut()
{
    // The cut's details are copied before anything is switched off. A card already dark is not cut
    // again, and the host goes last, with a message built from the copy.
    nand_cut_info c = nand_->last_cut();
    if (powered()) power_cut_from_inside();
    if (c.reach == nand_cut_reach::host)
        host_power_lost("gen2 card at " + (c.at.empty() ? std::string("once") : c.at) + ": " +
                        std::to_string(c.torn) + " operations torn, " +
                        std::to_string(c.never_started) + " never started");
}

// The host's hook goes first, so that a host power loss can no longer call into a card being torn
// down. The id is tested because create may give up before it registers one.
gen2_card::~gen2_card()
{
    if (power_id_) host_power_unregister(power_id_);
    detach();
    power_off();
}

nor_flash *gen2_card::nor()
{
    return nor_ ? &nor_->flash() : nullptr;
}

// Rebuilds the volatile state under mu_, then brings up the NOR, the engine and the NAND. The
// queues start last, when what they work on is ready.
void gen2_card::power_up()
{
    regs_->reset();
    {
        std::lock_guard<std::mutex> g(mu_);
        // Dropping the areas is enough to clear the SRAM: sram_area makes a zeroed one at the next
        // access.
        sram_.clear();
        for (controller &c : ctl_) {
            // Also forgets the loaded FPGA, the DIMM reset phase, the daughter-board sequence and
            // any I2C transfer under way.
            c = controller{};
            // What the slices hold at power-on: the daughter-board id, the
            // module controller's revision, power good.
            for (unsigned s = 0; s < present_slices(); s++) {
                // The daughter-board id sits in the top byte; the lower 24 bits of dbid are not
                // shown to the host here.
                c.slice[s][0x81C0] = cfg_.dbid & 0xFF000000;
                c.slice[s][0x8100] = 0x61033;
                // The controller image's watermark.
                c.slice[s][GW_WATERMARK_REG0 * 64] = gw_watermark0;
                c.slice[s][GW_WATERMARK_REG1 * 64] = gw_watermark1;
                // The newer card has one such word per slice, the older one per channel, 0x2000
                // apart: 0x0780, 0x2780, 0x4780 and 0x6780.
                if (newer()) {
                    c.slice[s][0x8900] = 0x80000000;
                } else {
                    for (unsigned ch = 0; ch < 4; ch++)
                        c.slice[s][0x0780 + ch * 0x2000] = 0x80000000;
                }
            }
        }
        // Starting point of the delay after which BoardId shows BOARDID_CC.
        power_on_ns_ = plat::clock_now_ns();
        last_reset_ = RESET_POWER_CYCLE;
        // The board's readings stay what they are (18 W at first); the
        // monitor's settings start afresh.
        u16 power = first_power_ ? 9000 : mon_.reg[6];
        first_power_ = false;
        mon_.reg.fill(0);
        mon_.reg[6] = power;
        mon_.reg[MONITOR_ID_REG] = MONITOR_DEVICE_ID;
    }
    // Called after the block above has released mu_: it takes the same lock, and a std::mutex
    // taken twice by one thread deadlocks.
    set_temperature_k(temp_k_);
    nor_->power_on();
    engine_reset();
    if (nand_ && !nand_->powered()) nand_->power_on();
    start_queues();
}

// The queues stop before the NAND is cut, so they hand it no new work. Without a cut the NAND
// stays powered, which is why power_up tests its state before switching it on.
void gen2_card::power_down(bool cut)
{
    stop_queues();
    // A cut reaches the NAND: the hold-up programs the open writes, an
    // erase in flight is torn.
    if (cut && nand_ && nand_->powered()) nand_->cut_power_now(nand_cut_reach::card);
}

// Call with mu_ held and use the pointer only under it, since power_up clears the map. The key
// packs the three indexes: controller 1, slice 5, channel 2 is 256 + 20 + 2 = 278. Indexes out of
// range give null; a first access creates a zeroed area.
std::vector<u8> *gen2_card::sram_area(unsigned ctrl, unsigned slice, unsigned ch)
{
    if (ctrl >= cfg_.controllers || slice >= present_slices() || ch >= 4) return nullptr;
    std::vector<u8> &v = sram_[(ctrl << 8) | (slice << 2) | ch];
    if (v.empty()) v.assign(sram_bytes(), 0);
    return &v;
}

bool gen2_card::sram_read(unsigned ctrl, unsigned slice, unsigned ch, u64 off, void *buf,
                          size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<u8> *a = sram_area(ctrl, slice, ch);
    // Checking off first keeps size - off from wrapping, and no sum of off and len is formed that
    // could overflow. In a 100-byte area, off 90 allows a len of 10 but not 11.
    if (!a || off > a->size() || len > a->size() - off) return false;
    memcpy(buf, a->data() + off, len);
    return true;
}

bool gen2_card::sram_write(unsigned ctrl, unsigned slice, unsigned ch, u64 off, const void *buf,
                           size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<u8> *a = sram_area(ctrl, slice, ch);
    // Same overflow-proof bounds test as in sram_read; a write that does not fit is refused whole,
    // not cut short.
    if (!a || off > a->size() || len > a->size() - off) return false;
    memcpy(a->data() + off, buf, len);
    return true;
}

// A slice register: plain storage, but for the SRAM windows (a word is 4
// bytes of the channel's SRAM) and the subchannel status words (0xF0000000
// resets them).
u32 gen2_card::slice_write(unsigned ctrl, unsigned slice, u32 addr, u32 val)
{
    // Works on ctl_ and sram_ without locking, so the caller holds mu_, as write_reg does. ctrl is
    // used as an index unchecked; a slice the card does not have swallows the write.
    controller &c = ctl_[ctrl];
    if (slice >= present_slices()) return 0;
    unsigned ch = 0, word = 0;
    bool sram = false;
    if (newer() && (addr & 0xC00000) == 0x400000) {
        // Newer layout: bits 20-21 are the channel, bits 6-19 the word. Address 0x5000C0 is
        // channel 1, word 3, so bytes 12-15 of that SRAM.
        ch = (addr >> 20) & 3;
        word = (addr >> 6) & 0x3FFF;
        sram = true;
    } else if (!newer() && (addr & 0xE00000) == 0xC00000) {
        // Older layout: bits 19-20 are the channel, bits 6-18 the word. Address 0xC80080 is
        // channel 1, word 2.
        ch = (addr >> 19) & 3;
        word = (addr >> 6) & 0x1FFF;
        sram = true;
    }
    if (sram) {
        std::vector<u8> *a = sram_area(ctrl, slice, ch);
        // A word past the end of the SRAM is dropped, though val is still returned.
        if (a && (size_t)word * 4 + 4 <= a->size()) memcpy(a->data() + word * 4, &val, 4);
        return val;
    }
    // The first 0x8000 addresses are four channel blocks of 0x2000, so the low 13 bits are the
    // offset in a block and bits 13-14 the channel. Address 0x3400 is offset 0x1400 of channel 1,
    // a status word.
    unsigned low = addr & 0x1FFF;
    bool status =
        addr < 0x8000 && (low == 0x0C00 || low == 0x1000 || low == 0x1400 || low == 0x1800);
    if (status && val == 0xF0000000) val = 0; // reset: not finished
    // Bit 31 written at offset 0x40 of a channel block starts a direct operation. Its other
    // operand is the register 0x40 below, which must be written first and counts as 0 if it never
    // was: 0x4040 runs on channel 2 with the value at 0x4000.
    if (addr < 0x8000 && low == 0x0040 && (val & 0x80000000)) {
        // Stored before the call, so that anything direct_op leaves in this register is not
        // overwritten afterwards.
        c.slice[slice][addr] = val;
        auto it = c.slice[slice].find(addr - 0x40);
        direct_op(ctrl, slice, (addr >> 13) & 3, it == c.slice[slice].end() ? 0 : it->second, val);
        return val;
    }
    // Instruction memory: the engine decodes by what it holds.
    if ((addr & 0xE00000) == (newer() ? 0x200000u : 0x800000u))
        imem_gen_.fetch_add(1, std::memory_order_release);
    c.slice[slice][addr] = val;
    return val;
}

// The window decoding must stay the same as in slice_write, or a word would read back from another
// place. Needs mu_ held. Registers never written read as 0, and find() keeps such reads from
// adding entries.
u32 gen2_card::slice_read(unsigned ctrl, unsigned slice, u32 addr)
{
    controller &c = ctl_[ctrl];
    if (slice >= present_slices()) return 0;
    unsigned ch = 0, word = 0;
    bool sram = false;
    if (newer() && (addr & 0xC00000) == 0x400000) {
        ch = (addr >> 20) & 3;
        word = (addr >> 6) & 0x3FFF;
        sram = true;
    } else if (!newer() && (addr & 0xE00000) == 0xC00000) {
        ch = (addr >> 19) & 3;
        word = (addr >> 6) & 0x1FFF;
        sram = true;
    }
    if (sram) {
        std::vector<u8> *a = sram_area(ctrl, slice, ch);
        u32 v = 0;
        if (a && (size_t)word * 4 + 4 <= a->size()) memcpy(&v, a->data() + word * 4, 4);
        return v;
    }
    auto it = c.slice[slice].find(addr);
    return it == c.slice[slice].end() ? 0 : it->second;
}

void gen2_card::install()
{
    // The beacon: plain storage in the card window.
    for (unsigned i = 0; i < cfg_.controllers; i++)
        install_controller(i);
}

void gen2_card::install_controller(unsigned i)
{
    // The handlers get offsets within BAR 0 and subtract base to make them window-relative. A
    // newer card with one controller gives it the whole 2 MB; with two, each has half.
    u64 base = window(i);
    // Every register of the table, plus the slice windows: the whole
    // window goes through the gateway; plain storage where nothing more
    // happens.
    regs_->on(
        base, bar0_len() / cfg_.controllers,
        [this, i, base](u64 off, unsigned size) { return read_reg(i, off - base, size); },
        [this, i, base](u64 off, u64 val, unsigned size) { write_reg(i, off - base, val, size); });
}

u32 gen2_card::beacon() const
{
    return (u32)regs_->peek(CSR_BEACON, 4);
}

// Looks at the stored registers alone: SRAM words live in sram_ and do not show here. Indexes are
// masked, not refused, so controller 2 means 0 and slice 16 means 0.
u32 gen2_card::slice_reg(unsigned ctrl, unsigned slice, u32 addr)
{
    std::lock_guard<std::mutex> g(mu_);
    auto &m = ctl_[ctrl & 1].slice[slice & 15];
    auto it = m.find(addr);
    return it == m.end() ? 0 : it->second;
}

// A bare store with none of slice_write's effects: no direct operation starts, no SRAM changes and
// imem_gen_ does not move.
void gen2_card::set_slice_reg(unsigned ctrl, unsigned slice, u32 addr, u32 val)
{
    std::lock_guard<std::mutex> g(mu_);
    ctl_[ctrl & 1].slice[slice & 15][addr] = val;
}

// ---- board facts
void gen2_card::set_power_good(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    pg_ = on;
}
// Counted from power_up, not from this call, and compared at each BoardId read. Raising it on a
// running card can therefore make BOARDID_CC disappear again.
void gen2_card::set_cc_delay_ms(u64 ms)
{
    std::lock_guard<std::mutex> g(mu_);
    cc_delay_ms_ = ms;
}
// The next n completed daughter-board sequences report an error, each using one up in loader_cmd:
// with 2, the third succeeds.
void gen2_card::set_db_errors(unsigned n)
{
    std::lock_guard<std::mutex> g(mu_);
    db_errors_ = n;
}
// While set, any secondary command, a configuration read included, just clears LatchCompletion.
void gen2_card::set_latch_fails(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    latch_fails_ = on;
}
void gen2_card::set_reset_detect_error(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    reset_error_ = on;
}
// Records the cause without resetting anything. The host sees it in ResetDetectStatus after its
// next DIMM reset cycle.
void gen2_card::reboot()
{
    std::lock_guard<std::mutex> g(mu_);
    last_reset_ = RESET_REBOOT;
}
// Fault injection: a misc interrupt source (CRAM, data or SRAM parity)
// and the power alert reach the host as a misc-interrupt response.
void gen2_card::set_misc_intr(u64 bits)
{
    {
        // The lock covers the store alone and is released before post_misc, because the queues'
        // lock must be taken before this one. Bits of 0 clear the sources without an interrupt.
        std::lock_guard<std::mutex> g(mu_);
        misc_ = bits;
    }
    if (bits && powered()) post_misc(0);
}
// Interrupts on the change from off to on: setting an alert that is already on posts nothing more.
// Once the host has cleared it through AlertStatus, setting it posts again.
void gen2_card::set_power_alert(bool on)
{
    bool raise;
    {
        std::lock_guard<std::mutex> g(mu_);
        raise = on && !alert_;
        alert_ = on;
    }
    if (raise && powered()) post_misc(0);
}
void gen2_card::set_temp_calib(u16 k)
{
    std::lock_guard<std::mutex> g(mu_);
    temp_calib_ = k;
}

void gen2_card::set_temperature_k(unsigned k)
{
    std::lock_guard<std::mutex> g(mu_);
    temp_k_ = k;
    // The monitor's four temperatures: 1/16 degree C in bits 3-15, neither
    // flag (bit 0 DO, bit 1 PVLD) set.
    int sixteenths = ((int)k - 273) * 16;
    u16 w = (u16)(((unsigned)sixteenths & 0x1FFF) << 3);
    for (unsigned r = 8; r <= 11; r++)
        mon_.reg[r] = w;
}

unsigned gen2_card::temperature_k() const
{
    std::lock_guard<std::mutex> g(mu_);
    return temp_k_;
}

// The division rounds down to whole monitor units and the result is capped at 16 bits, so power_mw
// may return a little less than was set.
void gen2_card::set_power_mw(unsigned mw)
{
    std::lock_guard<std::mutex> g(mu_);
    mon_.reg[6] = (u16)std::min(mw / mw_per_unit, 0xFFFFu);
}

unsigned gen2_card::power_mw() const
{
    std::lock_guard<std::mutex> g(mu_);
    return mon_.reg[6] * mw_per_unit;
}

// The limit is a monitor setting, not a reading, so both a power cycle and a monitor reset put it
// back to 0.
void gen2_card::set_power_limit_mw(unsigned mw)
{
    std::lock_guard<std::mutex> g(mu_);
    mon_.reg[0x10] = (u16)std::min(mw / mw_per_unit, 0xFFFFu);
}

unsigned gen2_card::power_limit_mw() const
{
    std::lock_guard<std::mutex> g(mu_);
    return mon_.reg[0x10] * mw_per_unit;
}

// Stands in for a running timer reaching zero; a timer whose value is 0 is not running and gives
// false. Timer 2 sets status bit 4. A masked timer still expires and returns true, but posts no
// interrupt.
bool gen2_card::expire_timer(unsigned ctrl, unsigned t)
{
    if (ctrl >= cfg_.controllers || t > 3 || !powered()) return false;
    u64 w = window(ctrl);
    bool raise;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!regs_->peek(w + gwtimerval(t), 8)) return false;
        regs_->poke(w + gwtimerval(t), 0, 8);
        regs_->poke(w + gwtimerstatus, regs_->peek(w + gwtimerstatus, 8) | 1u << t, 8);
        raise = regs_->peek(w + gwtimermask, 8) & (1u << t);
    }
    if (raise) post_misc(ctrl);
    return true;
}

// Takes mu_ itself, so call it without that lock. The lock keeps two counts from reading the same
// old value.
void gen2_card::count_interrupt(unsigned ctrl, bool acked)
{
    u64 base = window(ctrl);
    u64 off = base + (acked ? IntrAcked : IntrRequsted);
    std::lock_guard<std::mutex> g(mu_);
    regs_->poke(off, regs_->peek(off, 8) + 1, 8);
}

// Packs two neighbouring 16-bit registers into one word, the lower number in the low half: 0x2328
// in register 6 and 1 in register 7 give 0x00012328. Call with mu_ held.
u64 gen2_card::mirror(unsigned r)
{
    return (u64)mon_.take(r) | ((u64)mon_.take(r + 1) << 16);
}

// Adds the words behind any already waiting for that register; a register number outside the table
// is ignored.
void gen2_card::queue_monitor_reads(unsigned reg, const std::vector<u16> &words)
{
    std::lock_guard<std::mutex> g(mu_);
    if (reg < mon_.queued.size())
        mon_.queued[reg].insert(mon_.queued[reg].end(), words.begin(), words.end());
}

u32 gen2_card::secondary_config(unsigned off) const
{
    // Rounds down to a 32-bit word and stays within 4 KB, so 0x35 reads the word at 0x34. Fields
    // at odd 16-bit offsets, such as the status at 6 and the link status at +18, appear in the
    // upper half of the word.
    off &= 0xFFC;
    if (off == 0) return NCX_PCI_VENDOR_ID | ((u32)cfg_.device << 16);
    if (off == 4) return 0x10u << 16; // status: a capability list
    if (off == 0x34) return SEC_CAP;
    if (off == SEC_CAP) return 0x10 | (2u << 16);              // id, next 0, version 2
    if (off == SEC_CAP + 8) return 0;                          // device control / status
    if (off == SEC_CAP + 16) return (u32)(2 | (4 << 4)) << 16; // link status: gen 2, x4
    return 0;
}

// ---- the gateway
u64 gen2_card::read_reg(unsigned ctrl, u64 off, unsigned size)
{
    // Lookups run in lock order: the interrupt state under qmu_, which is released again, the NOR
    // registers with no card lock, and the rest under mu_. An offset with no special meaning reads
    // its stored value.
    u64 wbase = window(ctrl);
    auto stored = [&] { return regs_->peek(wbase + off, size); };
    if (off == gatewaydiagread) {
        // "Intr Pending": the card's interrupt went out and waits for its
        // re-arm. (The queues' lock comes before the gateway's.)
        std::lock_guard<std::mutex> q(qmu_);
        return armed_ ? 0 : 1;
    }
    // The NOR registers need nothing of the card's state: the driver polls
    // them for every word it reads, without the card's lock.
    switch (off) {
    case flashloaderaddr:
        if (!newer()) {
            // Bit 31 is left out of the comparison. Once the load address has been written, reads
            // give FPGA_LOADED until the address changes, as the DIMM reset does by writing 0.
            u32 ar = nor_->read_ar();
            if ((ar & 0x7FFFFFFF) == (FPGA_LOAD & 0x7FFFFFFF)) return FPGA_LOADED;
            return ar;
        }
        return nor_->read_ar();
    case flashloaderdata:
        return nor_->read_da();
    case flashloaderstatus: {
        u32 v = nor_->status_bits();
        if (v == 0xFFFFFFFF) return v;
        if (cfg_.rtl_rev > RTLREV_HAS_CPLD) v |= (cfg_.cpld & FLST_CPLD_MASK) << FLST_CPLD_SHIFT;
        if (cfg_.secondary_image) v |= FLST_SECONDARY_IMAGE;
        // The daughter-board result is the one part taken from storage, where loader_cmd puts it;
        // the other bits are worked out at each read.
        return v | (u32)(stored() & (FLST_DB_SUCCESS | FLST_DB_ERROR));
    }
    default:
        break;
    }
    std::lock_guard<std::mutex> g(mu_);
    controller &c = ctl_[ctrl];
    switch (off) {
    case BoardId: {
        u64 v = cfg_.board_id & BOARDID_ID_MASK;
        if (cfg_.controllers == 2) v |= BOARDID_TWO_CONTROLLERS;
        if (pg_) v |= BOARDID_PG;
        if (plat::clock_now_ns() - power_on_ns_ >= cc_delay_ms_ * 1000000ull) v |= BOARDID_CC;
        return v;
    }
    case gatewayrtlrev:
        return cfg_.rtl_rev;
    case gwfrequency:
        return cfg_.freq_mhz;
    case MiscIntrStatus:
        return misc_;
    case AlertStatus:
        return alert_ ? ALERT_POWER : 0;
    case ResetDetectStatus: {
        // A DIMM reset on a newer card sets the counter to 1. The first read then returns the
        // cause and uses it up, the second finds 0 and reports settled, and from there the counter
        // is negative and stays so. last_reset_ belongs to the card, so a cause is given out once.
        if (c.reset_reads < 0) return reset_error_ ? RESET_NONE : RESET_SETTLED;
        if (c.reset_reads-- == 1) {
            u64 v = last_reset_;
            last_reset_ = RESET_NONE;
            return v;
        }
        return reset_error_ ? RESET_NONE : RESET_SETTLED;
    }
    case TemperatureRead: {
        if (newer()) return stored();
        // Steps of 504/65536 degree above the calibration point: 330 K with a calibration of 273
        // gives 57 * 65536 / 504 = 7411. Below the calibration point, or too large for 16 bits,
        // the reading is 0xFFFF.
        int v = ((int)temp_k_ - temp_calib_) * 65536 / 504;
        return v < 0 || v >= 0xFFFF ? 0xFFFF : (u64)v;
    }
    case _DeviceId:
        return (u64)mon_.reg[MONITOR_ID_REG] << 16;
    case _ConfigReg:
        return mirror(0);
    case _Status_AlertMaskReg:
        return mirror(2);
    case __Shunt_BusVoltageReg:
        return mirror(4);
    case _Power_CurrentReg:
        return mirror(6);
    case _LocalTemp_RemoteTemp1Reg:
        return mirror(8);
    case _RemoteTemp2_3Reg:
        return mirror(10);
    case TempCommandReg:
        return c.i2c_status;
    case TempTransmitReg:
        return c.i2c_rx;
    default:
        break;
    }
    if (off >= slicedirectreaddata0 && (off - slicedirectreaddata0) % SLICEDIRECT_STRIDE == 0 &&
        (off - slicedirectreaddata0) / SLICEDIRECT_STRIDE < metaslices() &&
        (off - slicedirectreaddata0) / SLICEDIRECT_STRIDE < SLICEDIRECT_COUNT) {
        // k picks a metaslice, a pair of slices read at the address last written to its
        // read-address register. The first slice fills the low 32 bits, the second the high 32.
        // The slices are read now, so later changes show without writing the address again.
        unsigned k = (unsigned)((off - slicedirectreaddata0) / SLICEDIRECT_STRIDE);
        u32 a = c.readaddr[k];
        return slice_read(ctrl, metaslice_a(newer(), k), a) |
               ((u64)slice_read(ctrl, metaslice_b(newer(), k), a) << 32);
    }
    return stored();
}

void gen2_card::write_reg(unsigned ctrl, u64 off, u64 val, unsigned size)
{
    // No lock is held on entry: the helpers called below take their own, and mu_ is not recursive.
    // A case that touches shared state locks for itself.
    u64 wbase = window(ctrl);
    auto store = [&] { regs_->poke(wbase + off, val, size); };
    switch (off) {
    // What the card produces: host writes change nothing.
    case BoardId:
    case gatewayrtlrev:
    case gwfrequency:
    case MiscIntrStatus:
    case gatewaydiagread:
    case ResetDetectStatus:
    case IntrRequsted:
    case IntrAcked:
    case IntrSummaryWrites:
    case CapChargeTimer:
    case TemperatureRead:
    case operationqueueremovalpointer:
    case errqueueinsertionptr:
    case _TmpIndirStat:
    case _ConfigReg:
    case _Status_AlertMaskReg:
    case __Shunt_BusVoltageReg:
    case _Power_CurrentReg:
    case _LocalTemp_RemoteTemp1Reg:
    case _RemoteTemp2_3Reg:
    case _DeviceId:
        return;
    case gwtimerstatus: {
        // Write one to clear.
        std::lock_guard<std::mutex> g(mu_);
        // Status 0b0110 with 0b0010 written leaves 0b0100. expire_timer sets bits under the same
        // lock, so a timer expiring meanwhile is not lost.
        regs_->poke(wbase + off, regs_->peek(wbase + off, 8) & ~val, 8);
        return;
    }
    case AlertStatus: {
        // Write one to clear.
        std::lock_guard<std::mutex> g(mu_);
        if (val & ALERT_POWER) alert_ = false;
        return;
    }
    case flashloaderaddr:
        // Besides noting the load, the write still goes on to the NOR loader below. Controller 0
        // alone drives the NOR; address and data writes from the other are dropped.
        if (!newer() && ctrl == 0 && (u32)val == FPGA_LOAD) {
            std::lock_guard<std::mutex> g(mu_);
            ctl_[0].fpga_loaded = true;
        }
        if (ctrl == 0) nor_->write_ar((u32)val);
        return;
    case flashloaderdata:
        if (ctrl == 0) nor_->write_da((u32)val);
        return;
    case flashloaderstatus:
        return;
    case flashloadercmd:
        store();
        loader_cmd(ctrl, (u32)val);
        return;
    case dimmreset: {
        store();
        std::lock_guard<std::mutex> g(mu_);
        controller &c = ctl_[ctrl];
        // Low 16 bits all zero assert the reset and all ones release it; other values are just
        // stored. A release counts only after an assert, and on a newer card it makes the reset
        // cause readable.
        if ((val & 0xFFFF) == 0) {
            c.dimm_low = true;
            // A loaded FPGA's loader idles ready.
            if (!newer() && c.fpga_loaded) nor_->write_ar(0);
        } else if ((val & 0xFFFF) == 0xFFFF && c.dimm_low) {
            c.dimm_low = false;
            if (newer()) c.reset_reads = 1;
        }
        return;
    }
    case SecondaryPCIeCtrl:
        store();
        secondary_ctrl(ctrl, val);
        return;
    case operationqueueinsertionptr:
    case queueprocessintrstatus:
    case responsequeueremovalpointer:
    case errqueueremovalpointer:
        queue_write(ctrl, off, val);
        return;
    case TempCommandReg:
        // The command is acted on but not stored, because a read of this register returns the I2C
        // status instead.
        i2c_command(ctrl, (u8)val);
        return;
    case _TmpIndirCtrl:
        store();
        i2c_indirect(ctrl, val);
        return;
    default:
        break;
    }
    if (off >= slicedirectwrite0 && (off - slicedirectwrite0) % SLICEDIRECT_STRIDE <= 0x20 &&
        (off - slicedirectwrite0) / SLICEDIRECT_STRIDE < SLICEDIRECT_COUNT) {
        // Three registers per metaslice: +0 writes, +0x10 sets the read address, +0x20 is the
        // answer. For a write, the low half of val is the address and the high half the data:
        // 0x0000000500004000 puts 5 at 0x4000 in both slices.
        unsigned k = (unsigned)((off - slicedirectwrite0) / SLICEDIRECT_STRIDE);
        u64 r = (off - slicedirectwrite0) % SLICEDIRECT_STRIDE;
        std::lock_guard<std::mutex> g(mu_);
        controller &c = ctl_[ctrl];
        // The older gateway's mask bits (24-31) do not address: the
        // register picks the metaslice.
        u32 addr = (u32)val & (newer() ? 0xFFFFFFFF : 0x00FFFFFF);
        if (r == 0) {
            regs_->poke(wbase + off, val, size); // read back: the freeze marker
            if (k < metaslices()) {
                slice_write(ctrl, metaslice_a(newer(), k), addr, (u32)(val >> 32));
                slice_write(ctrl, metaslice_b(newer(), k), addr, (u32)(val >> 32));
            }
            return;
        }
        if (r == 0x10) {
            c.readaddr[k] = addr;
            regs_->poke(wbase + off, val, size);
            return;
        }
        if (r == 0x20) return; // the data the slices answer
    }
    store();
}

void gen2_card::loader_cmd(unsigned ctrl, u32 val)
{
    // The older card's two NOR chips share the loader, so the chip is selected on every command,
    // before the daughter-board bits are looked at.
    if (!newer()) nor_->select_chip((val & FLCMD_CHIP_SELECT) ? 1 : 0);
    std::lock_guard<std::mutex> g(mu_);
    controller &c = ctl_[ctrl];
    u64 st_at = window(ctrl) + flashloaderstatus;
    // Neither bit, then B, then both, gives steps 1, 2 and a result. Repeating B at step 2 is
    // harmless; A alone starts over. Any command with both bits clear, a chip select included,
    // wipes the last result.
    u32 db = val & (FLCMD_DB_A | FLCMD_DB_B);
    // The daughter-board configuration: both clear, then B, then both.
    if (db == 0) {
        c.db_step = 1;
        regs_->poke(st_at, 0, 4);
    } else if (db == FLCMD_DB_B && c.db_step == 1) {
        c.db_step = 2;
    } else if (db == (FLCMD_DB_A | FLCMD_DB_B) && c.db_step == 2) {
        c.db_step = 0;
        bool err = db_errors_ > 0;
        if (err) db_errors_--;
        regs_->poke(st_at, err ? FLST_DB_ERROR : FLST_DB_SUCCESS, 4);
    } else if (db != FLCMD_DB_B || c.db_step != 2) {
        c.db_step = 0; // out of order: nothing configured
    }
}

void gen2_card::secondary_ctrl(unsigned ctrl, u64 val)
{
    u64 w = window(ctrl);
    std::lock_guard<std::mutex> g(mu_);
    if (latch_fails_) {
        regs_->poke(w + LatchCompletion, 0, 8);
        return;
    }
    if (val == SECONDARY_LATCH) {
        // The latch takes only the card's own BAR 0.
        u32 bar = 0;
        // The low four BAR bits are flags, not address. With no device attached bar stays 0, and
        // the test for a nonzero bar keeps an unset BAR from matching an EndpointBar0 of 0.
        if (pci_dev *d = pdev()) bar = plat::pci_config_peek(d, 0x10, 4) & ~0xFu;
        u32 got = (u32)regs_->peek(w + EndpointBar0, 8) & ~0xFu;
        regs_->poke(w + LatchCompletion, bar && got == bar ? LATCH_DONE : 0, 8);
    } else if ((val & 0xFF) == SECONDARY_CFG_READ) {
        // The configuration offset is in bits 8-19, so 0x34 is sent as 0x3400 plus the command
        // byte. The data is stored before the completion flag.
        regs_->poke(w + SecondaryPciRdata, secondary_config((unsigned)(val >> 8) & 0xFFF), 8);
        regs_->poke(w + LatchCompletion, LATCH_DONE, 8);
    }
}

// The monitor's reset: its settings back to zero, its readings (registers
// 4-11) and id as they are.
void gen2_card::monitor_reset()
{
    // The caller holds mu_. The power limit at 0x10 is cleared, while power in 6 and the
    // temperatures in 8-11 survive.
    for (unsigned r = 0; r < mon_.reg.size(); r++)
        if ((r < 4 || r > 11) && r != MONITOR_ID_REG) mon_.reg[r] = 0;
}

void gen2_card::i2c_indirect(unsigned ctrl, u64 val)
{
    std::lock_guard<std::mutex> g(mu_);
    u64 st = window(ctrl) + _TmpIndirStat;
    if ((val & INDIR_WRITE) != INDIR_WRITE) {
        regs_->poke(st, INDIR_ERROR, 8);
        return;
    }
    // Bits 16-23 are the register and the low 16 bits its value: 0x102328 under the write bits
    // puts 0x2328 in register 0x10. 0x8000 in register 0 resets the monitor, which clears register
    // 0 too.
    unsigned r = (unsigned)(val >> 16) & 0xFF;
    mon_.reg[r] = (u16)(((val >> 8) & 0xFF) << 8 | (val & 0xFF));
    if (r == 0 && mon_.reg[0] == 0x8000) monitor_reset();
    regs_->poke(st, 0, 8);
}

// Runs one I2C bus step per command, keeping its place in the controller's fields. A write is
// start, register number, then two data bytes; a read is start, register number, a second start
// with the read address, then two reads.
void gen2_card::i2c_command(unsigned ctrl, u8 cmd)
{
    u64 w = window(ctrl);
    std::lock_guard<std::mutex> g(mu_);
    controller &c = ctl_[ctrl];
    if (!(regs_->peek(w + TempCTR, 8) & I2C_CTR_ENABLE)) {
        c.i2c_status = I2C_ST_NACK;
        return;
    }
    // The host puts the byte in TempTransmitReg before the command. Reading that register gives
    // the received byte, not this one.
    u8 tx = (u8)regs_->peek(w + TempTransmitReg, 8);
    c.i2c_status = 0;
    if (cmd == I2C_CMD_START_WRITE) {
        // Start: the address byte.
        if (tx == I2C_ADDR_W) {
            // A new write address forgets the register number, so the next byte sent is taken as
            // one.
            c.i2c_read = false;
            c.i2c_have_reg = false;
            c.i2c_wbytes = 0;
        } else if (tx == I2C_ADDR_R && c.i2c_have_reg) {
            c.i2c_read = true;
            c.i2c_rbytes = 0;
        } else {
            c.i2c_status = I2C_ST_NACK; // nobody at that address
        }
        return;
    }
    if (cmd == I2C_CMD_WRITE || cmd == I2C_CMD_WRITE_STOP) {
        if (!c.i2c_have_reg) {
            c.i2c_reg = tx;
            c.i2c_have_reg = true;
        } else {
            // High byte first: 0x23 then 0x28 make 0x2328, stored after the second byte. The
            // register number does not advance, so another pair overwrites the same register.
            c.i2c_wval = (u16)(c.i2c_wval << 8 | tx);
            if (++c.i2c_wbytes == 2) {
                mon_.reg[c.i2c_reg] = c.i2c_wval;
                if (c.i2c_reg == 0 && c.i2c_wval == 0x8000) monitor_reset();
                c.i2c_wbytes = 0;
            }
        }
        // A stop drops the register number, so a read must follow the register byte with a new
        // start and no stop between.
        if (cmd == I2C_CMD_WRITE_STOP) c.i2c_have_reg = false;
        return;
    }
    if ((cmd == I2C_CMD_READ_ACK || cmd == I2C_CMD_READ_NACK_STOP) && c.i2c_read) {
        // Taken once, at the first byte, so both halves come from the same reading even if the
        // monitor changes in between. Reads after the second repeat the low byte.
        if (c.i2c_rbytes == 0) c.i2c_word = mon_.take(c.i2c_reg);
        const u16 v = c.i2c_word;
        c.i2c_rx = c.i2c_rbytes++ == 0 ? (u8)(v >> 8) : (u8)v;
        if (cmd == I2C_CMD_READ_NACK_STOP) {
            c.i2c_read = false;
            c.i2c_have_reg = false;
        }
        return;
    }
    // Unknown commands, and reads without an accepted read address, get no acknowledge.
    c.i2c_status = I2C_ST_NACK;
}

} // namespace ncxcard
