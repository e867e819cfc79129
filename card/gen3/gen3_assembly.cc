#include "card/gen3_assembly.h"

#include <set>

#include "card/gen3_bringup.h"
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
    card->power_on();
    return card;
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

} // namespace ncxcard
