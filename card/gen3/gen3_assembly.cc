#include "card/gen3_assembly.h"

#include <map>
#include <set>
#include <mutex>

#include "card/gen3_bringup.h"
#include "card/gen3_factory.h"
#include "card/gen3_i2c.h"
#include "card/gen3_ident.h"
#include "card/gen3_ports.h"
#include "card/gen3_queues.h"
#include "card/gen3_timers.h"
#include "card/host.h"

namespace ncxcard
{
namespace
{
// The parts the card keeps; members go in reverse order, the personality
// first, then the parts it relies on.
struct assembly {
    std::unique_ptr<gen3_ports> ports;
    std::unique_ptr<gen3_queues> queues;
    std::unique_ptr<gen3_bringup> bringup;
};

std::mutex assemblies_mu;
std::map<const gen3_card *, std::weak_ptr<assembly>> assemblies;

std::shared_ptr<assembly> find(const gen3_card &card)
{
    std::lock_guard<std::mutex> g(assemblies_mu);
    auto it = assemblies.find(&card);
    if (it == assemblies.end()) return nullptr;
    auto a = it->second.lock();
    if (!a) assemblies.erase(it);
    return a;
}
} // namespace

std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why)
{
    auto card = gen3_card::create(cfg, why);
    if (!card) return card;
    const unsigned controllers = card->config().controllers == 2 ? 2 : 1;
    const unsigned slices = GEN3_CARD_SLICES / controllers;

    gen3_factory_info info;
    info.controllers = controllers;
    // Serial numbers are counted per process: skip those of the cards the
    // host already has, so no two cards on one host share one.
    std::set<std::string> taken;
    for (const host_card_info &c : host_list())
        if (pci_card *other = host_card(c.index)) taken.insert(other->img().get("serial"));
    do
        info.serial = gen3_factory_next_serial();
    while (taken.count(info.serial));
    gen3_factory_prepare(*card, info);

    auto a = std::make_shared<assembly>();
    a->ports = std::make_unique<gen3_ports>(card->regs(), controllers, slices);
    a->queues = std::make_unique<gen3_queues>(card->regs());
    a->bringup = std::make_unique<gen3_bringup>(*card, *a->ports);
    gen3_i2c_attach(*card);
    gen3_timers_attach(*card, controllers);
    for (unsigned c = 0; c < controllers; c++) {
        gen3_ident_load(*card, *a->ports, c, slices);
        a->ports->set_row_width(c, gen3_row_width(*card));
    }
    {
        std::lock_guard<std::mutex> g(assemblies_mu);
        assemblies[card.get()] = a;
    }
    card->keep(a);
    return card;
}

gen3_ports *gen3_ports_of(gen3_card &card)
{
    auto a = find(card);
    return a ? a->ports.get() : nullptr;
}

gen3_queues *gen3_queues_of(gen3_card &card)
{
    auto a = find(card);
    return a ? a->queues.get() : nullptr;
}

gen3_bringup *gen3_bringup_of(gen3_card &card)
{
    auto a = find(card);
    return a ? a->bringup.get() : nullptr;
}

} // namespace ncxcard
