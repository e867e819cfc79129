#include "card/gen3_assembly.h"

#include <set>

#include "card/gen3_bringup.h"
#include "card/gen3_engine.h"
#include "card/gen3_factory.h"
#include "card/gen3_i2c.h"
#include "card/gen3_ident.h"
#include "card/gen3_legacyq.h"
#include "card/gen3_ports.h"
#include "card/gen3_queues.h"
#include "card/gen3_timers.h"
#include "card/host.h"

namespace ncxcard
{
namespace
{
// The engine in the card's parts: power-on starts its threads, power-off
// stops them (a cut first stops all work).
class engine_part : public card_part
{
  public:
    explicit engine_part(std::unique_ptr<gen3_engine> e) : e_(std::move(e)) {}
    void power_on() override { e_->start(); }
    void power_off(bool cut) override { e_->power_off(cut); }
    gen3_engine &engine() { return *e_; }

  private:
    std::unique_ptr<gen3_engine> e_;
};

// About 0.2 % of the blocks leave the factory bad, never block 0: a hash of
// the position, so every open of an image agrees with the first.
bool factory_bad_block(u32 die, u32 block)
{
    if (!block) return false;
    u64 h = 0xcbf29ce484222325ull;
    for (u32 v : {die, block})
        for (int i = 0; i < 4; i++)
            h = (h ^ (u8)(v >> (8 * i))) * 0x100000001b3ull;
    h ^= h >> 29;
    return h % 512 == 0;
}

} // namespace

gen3_engine_layout gen3_engine_layout_for(const gen3_layout &l, const nand_geometry &geo,
                                          gen3_ports *ports)
{
    gen3_engine_layout e;
    for (u32 c = 0; c < l.controllers; c++)
        for (u32 s = 0; s < l.slices_per_controller; s++) {
            u32 card_slice = c * l.slices_per_controller + s;
            if (gen3_slice_serves(~l.working_slices, card_slice))
                e.slices.push_back({c, s, card_slice});
        }
    e.card_slices = l.slices;
    e.channels = l.channels;
    e.subchannels = l.subchannels;
    e.dies = 1; // one die per target: the layout's die() numbering
    e.row_bits = l.row_width;
    e.geometry = geo;
    e.imem_slot = [ports](u32 c, u32 s, u32 ch) { return ports->imem_slot(c, s / 2, ch); };
    return e;
}

bool gen3_factory_bad_block(u32 die, u32 block)
{
    return factory_bad_block(die, block);
}

std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why)
{
    auto card = gen3_card::create(cfg, why);
    if (!card) return card;
    const gen3_layout &l = card->layout();

    gen3_factory_info info;
    info.controllers = l.controllers;
    // Serial numbers are counted per process: skip those of the cards the
    // host already has, so no two cards on one host share one.
    std::set<std::string> taken;
    for (const host_card_info &c : host_list())
        if (pci_card *other = host_card(c.index)) taken.insert(other->img().get("serial"));
    do
        info.serial = gen3_factory_next_serial();
    while (taken.count(info.serial));
    info.dead_slices = card->config().dead_slices;
    std::string ferr;
    if (gen3_factory_prepare(*card, info, &ferr).empty() && !ferr.empty()) {
        if (why) *why = ferr;
        return nullptr;
    }

    // Built with the power off; the power-on below sets them up in order.
    card->power_off();
    gen3_parts &p = card->parts();
    p.ports = std::make_unique<gen3_ports>(*card);
    p.legacyq = std::make_unique<gen3_legacyq>(*card, l.controllers);
    p.queues = std::make_unique<gen3_queues>(card->regs());
    p.bringup = std::make_unique<gen3_bringup>(*card, *p.ports);
    gen3_i2c_attach(*card);
    gen3_timers_attach(*card, l.controllers);
    for (unsigned c = 0; c < l.controllers; c++)
        gen3_ident_load(*card, *p.ports, c, l.slices_per_controller);

    // The NAND: next to the NOR in the image folder, or in memory.
    const gen3_layout &lay = card->layout();
    std::string nwhy;
    auto nand = nand_array::open(lay.nand, card->img().dir(), factory_bad_block, &nwhy,
                                 cfg.nand_cache_bytes ? cfg.nand_cache_bytes : nand_cache_default);
    if (!nand) {
        if (why) *why = "cannot use the card's NAND: " + nwhy;
        return nullptr;
    }
    nand_array &array = *nand;
    card->set_nand(std::move(nand));
    const gen3_engine_layout el = gen3_engine_layout_for(lay, array.geometry(), p.ports.get());
    // The SRAM and the engine's open writes kept beside the NAND: a killed
    // process leaves them for the next power-on to finish.
    if (card->img().persistent() &&
        !card->sram().keep_in(card->img().dir() + "/sram.dat", gen3_engine::kept_bytes(el), &nwhy)) {
        if (why) *why = "cannot keep the card's SRAM: " + nwhy;
        return nullptr;
    }
    auto engine = gen3_engine::create(*card, card->regs(), card->sram(), array, el, &nwhy);
    if (!engine) {
        if (why) *why = "cannot build the card's superbuffer engine: " + nwhy;
        return nullptr;
    }
    gen3_engine *eng = engine.get();
    card->set_engine(std::make_unique<engine_part>(std::move(engine)));
    // The array may lose its power on any thread, an engine thread included:
    // the engine stops at once, the card is marked cut, and its threads are
    // joined later by whoever changes its power next. A cut that reaches
    // the host ends it there (host_power_lost), when the host has a handler.
    gen3_card *cp = card.get();
    nand_array *ap = &array;
    array.on_hold_up([eng] { return eng->hold_up(); });
    array.on_cut([eng, cp, ap] {
        eng->cut_now();
        cp->power_cut_from_inside();
        nand_cut_info c = ap->last_cut();
        if (c.reach == nand_cut_reach::host) host_power_lost(gen3_cut_text(*cp, c));
    });
    card->power_on();
    return card;
}

std::string gen3_cut_text(gen3_card &card, const nand_cut_info &c)
{
    std::string who = card.host_index() >= 0 ? "card " + std::to_string(card.host_index())
                                             : std::string("a card");
    if (card.img().persistent()) who += " (image " + card.img().dir() + ")";
    auto ops = [](u32 n) { return std::to_string(n) + (n == 1 ? " operation" : " operations"); };
    return who + (c.at.empty() ? " now" : " at the " + c.at) + ": " + ops(c.torn) + " torn, " +
           ops(c.never_started) + " never started" +
           (c.finished ? ", " + std::to_string(c.finished) +
                             (c.finished == 1 ? " program" : " programs") + " finished by the hold-up"
                       : std::string());
}

gen3_ports *gen3_ports_of(gen3_card &card)
{
    return card.ports();
}

gen3_queues *gen3_queues_of(gen3_card &card)
{
    return card.queues();
}

gen3_bringup *gen3_bringup_of(gen3_card &card)
{
    return card.bringup();
}

gen3_engine *gen3_engine_of(gen3_card &card)
{
    auto *e = dynamic_cast<engine_part *>(card.engine());
    return e ? &e->engine() : nullptr;
}

} // namespace ncxcard
