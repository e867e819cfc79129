/*
 * Creates a gen3 card from a configuration and an image folder, and presents it as a PCI endpoint.
 * For an image that already exists, the description stored in it overrides most of the caller's
 * configuration; a new image gets its description written once the configuration has been checked.
 * The parts held in parts_ are installed later by other code, then powered up in one fixed order
 * and stopped in the reverse one. The NAND is kept outside that order, with its own steps in
 * power_up and stop_parts.
 */
#include "card/gen3.h"

#include <cstdlib>
#include <type_traits>

#include "card/gen3_bringup.h"
#include "card/host.h"
#include "card/gen3_i2c.h"
#include "card/gen3_ident.h"
#include "card/gen3_legacyq.h"
#include "card/gen3_nor.h"
#include "card/gen3_ports.h"
#include "card/gen3_queues.h"
#include "card/gen3_timers.h"
#include "card/nand_array.h"
#include "card/nor_flash.h"
#include "ncx_ids.h"

namespace ncxcard {
namespace {
constexpr unsigned pcie_cap_len = 60;

// Speed goes in bits 0-3 and width in bits 4-9, as the link registers have them: gen 2, width 4
// gives 0x42.
u16 link_word(unsigned gen, unsigned width) { return (u16)((gen & 0xf) | ((width & 0x3f) << 4)); }

void put16(std::vector<u8> &b, size_t at, u16 v)
{
    b[at] = (u8)v;
    b[at + 1] = (u8)(v >> 8);
}

// A missing key reads as an empty string and yields the default. Base 0 lets the image hold both
// decimal values and the "0x" ones that create() writes.
unsigned number(const image &img, const char *key, unsigned long long dflt)
{
    std::string v = img.get(key);
    return v.empty() ? (unsigned)dflt : (unsigned)strtoull(v.c_str(), nullptr, 0);
}
} // namespace

std::unique_ptr<gen3_card> gen3_card::create(const gen3_config &cfg, std::string *why)
{
    std::unique_ptr<image> img;
    if (cfg.image_dir.empty()) {
        img = std::make_unique<image>();
    } else {
        img = image::open(cfg.image_dir, why);
        if (!img)
            return nullptr;
    }
    gen3_config c = cfg;
    if (!img->created()) {
        if (img->get("kind") != "gen3") {
            if (why)
                *why = "image " + cfg.image_dir + " holds a '" + img->get("kind") + "' card";
            return nullptr;
        }
        c.revision = (u8)number(*img, "revision", c.revision);
        c.bar0_len = number(*img, "bar0_len", c.bar0_len);
        c.link_gen = number(*img, "link_gen", c.link_gen);
        c.link_width = number(*img, "link_width", c.link_width);
        c.controllers = number(*img, "controllers", c.controllers);
        c.dead_slices = number(*img, "dead_slices", c.dead_slices);
        // A negative value survives the unsigned helper: "-1" parses to all ones, is cut to
        // 0xffffffff, and the cast makes it -1 again.
        c.failing_controller =
            (int)number(*img, "failing_controller", (unsigned)c.failing_controller);
        // These two default to 0, not to the caller's value: they are written only when nonzero,
        // so a missing key means zero.
        c.dbid = number(*img, "dbid", 0);
        c.eb_pages = number(*img, "eb_pages", 0);
    }
    // A power of two shares no bit with itself minus one: 0x10000 & 0xffff is 0. Zero would pass
    // that test too, hence its own check.
    if (!c.bar0_len || (c.bar0_len & (c.bar0_len - 1))) {
        if (why)
            *why = "BAR 0 length must be a power of two";
        return nullptr;
    }
    if (img->created()) {
        // All at once: a description on disk is a whole one.
        char bar[32], dead[32];
        snprintf(bar, sizeof(bar), "0x%llx", (unsigned long long)c.bar0_len);
        snprintf(dead, sizeof(dead), "0x%x", c.dead_slices);
        std::vector<std::pair<std::string, std::string>> d{
            {"kind", "gen3"},
            {"revision", std::to_string(c.revision)},
            {"bar0_len", bar},
            {"link_gen", std::to_string(c.link_gen)},
            {"link_width", std::to_string(c.link_width)},
            {"controllers", std::to_string(c.controllers)},
            {"dead_slices", dead},
            {"failing_controller", std::to_string(c.failing_controller)}};
        if (c.dbid) {
            char id[16];
            snprintf(id, sizeof(id), "0x%08x", c.dbid);
            d.push_back({"dbid", id});
        }
        if (c.eb_pages) d.push_back({"eb_pages", std::to_string(c.eb_pages)});
        img->set(d);
    }
    // The NOR's files are checked now: a card whose flash cannot be kept
    // must not come up blank and lose what it is given.
    std::string nor_why;
    if (!img->get_blob("nor", nor_flash::default_size, 0xff, 4096, &nor_why)) {
        if (why)
            *why = "cannot use the card's NOR: " + nor_why;
        return nullptr;
    }
    // The register file must exist before power-on, because power_up resets it. No parts are
    // installed yet at this point.
    auto card = std::unique_ptr<gen3_card>(new gen3_card(c, std::move(img)));
    card->regs_ = std::make_unique<regfile>(c.bar0_len);
    card->update_layout();
    card->power_on();
    return card;
}

gen3_card::gen3_card(const gen3_config &cfg, std::unique_ptr<image> img)
    : pci_card(std::move(img), false), cfg_(cfg)
{
    desc_.vendor = NCX_PCI_VENDOR_ID;
    desc_.device = NCX_PCI_DEVICE_GEN3;
    desc_.subvendor = NCX_PCI_VENDOR_ID;
    desc_.subdevice = NCX_PCI_DEVICE_GEN3;
    desc_.revision = cfg.revision;
    desc_.class_code = 0x018000; // mass storage, other
    desc_.bars[0] = {cfg.bar0_len, IORESOURCE_MEM, 0};
    desc_.msi = true;

    // PCI Express endpoint, capability version 2.
    std::vector<u8> body(pcie_cap_len - 2, 0);
    // The body leaves out the capability's ID and next-pointer bytes, so each register sits 2
    // below its offset in the capability.
    put16(body, 0, 0x0002);
    put16(body, PCI_EXP_LNKCAP - 2, link_word(cfg.link_gen, cfg.link_width));
    put16(body, PCI_EXP_LNKSTA - 2, link_word(cfg.link_gen, cfg.link_width));
    desc_.caps.push_back({PCI_CAP_ID_EXP, body});
}

// The power callback goes first because it holds a raw pointer to the NAND array. Detaching and
// powering off happen here, while the parts still exist.
gen3_card::~gen3_card()
{
    if (power_id_) host_power_unregister(power_id_);
    detach();
    power_off();
}

void gen3_card::update_layout()
{
    u8 id[GEN3_IDENT_BYTES];
    gen3_ident_row_bytes(*this, id);
    layout_ = gen3_decode_layout(id, gen3_ident_dbid(*this), cfg_.controllers, cfg_.dead_slices);
}

nor_flash *gen3_card::nor()
{
    return parts_.nor ? &parts_.nor->flash() : nullptr;
}

// The old callback is unregistered before the assignment destroys the array it points to. A
// power_id_ of 0 means nothing is registered, which is also the result of passing null.
void gen3_card::set_nand(std::unique_ptr<nand_array> n)
{
    if (power_id_) host_power_unregister(power_id_);
    power_id_ = 0;
    parts_.nand = std::move(n);
    // When the host loses power, so does this card's flash.
    if (nand_array *a = parts_.nand.get())
        power_id_ = host_power_register([a] { a->cut_power_now(nand_cut_reach::card); });
}

// On a card that is already powered, the new engine has missed power_up, so it is started here;
// otherwise the next power-up starts it.
void gen3_card::set_engine(std::unique_ptr<card_part> e)
{
    parts_.engine = std::move(e);
    if (parts_.engine && powered())
        parts_.engine->power_on();
}

namespace {
// Parts that are not card parts (yet) have no power steps.
template <class T> card_part *as_part(T *p)
{
    if constexpr (std::is_base_of_v<card_part, T>)
        return p;
    else
        return nullptr;
}
} // namespace

// Absent parts are left out. Ports come before bring-up, whose power_on writes port registers, and
// the engine is last, so it starts after the others and stops before them.
std::vector<card_part *> gen3_card::power_order()
{
    std::vector<card_part *> v;
    for (card_part *p : std::initializer_list<card_part *>{
             parts_.nor.get(), parts_.ports.get(), parts_.legacyq.get(),
             as_part(parts_.queues.get()), parts_.i2c.get(),
             parts_.timers.get(), parts_.bringup.get(), parts_.engine.get()})
        if (p)
            v.push_back(p);
    return v;
}

// The reset has to come before the parts' power_on, which puts their starting values into the
// registers; the other way round would wipe them.
void gen3_card::power_up()
{
    regs_->reset();
    parts_.sram.clear();
    if (parts_.nand) parts_.nand->power_on();
    for (card_part *p : power_order())
        p->power_on();
}

// Only a cut takes the power from the NAND here, and only after the parts have stopped.
void gen3_card::stop_parts(bool cut)
{
    std::vector<card_part *> parts = power_order();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        (*it)->power_off(cut);
    if (cut && parts_.nand) parts_.nand->cut_power_now(nand_cut_reach::card);
}

// Changes the link status but not the link capability, so a link trained below its maximum can be
// shown. Relies on the PCI Express capability being the first in desc_.caps. The stored body is
// updated as well as the live configuration space, if the device is present.
void gen3_card::set_link(unsigned gen, unsigned width)
{
    cfg_.link_gen = gen;
    cfg_.link_width = width;
    auto &body = desc_.caps[0].body;
    put16(body, PCI_EXP_LNKSTA - 2, link_word(gen, width));
    if (pci_dev *d = pdev()) {
        // The capability list starts with this card's PCI Express capability.
        unsigned cap = plat::pci_config_peek(d, PCI_CAPABILITY_LIST, 1);
        plat::pci_config_poke(d, cap + PCI_EXP_LNKSTA, 2, link_word(gen, width));
    }
}

} // namespace ncxcard
