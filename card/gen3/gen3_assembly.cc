#include "card/gen3_assembly.h"

#include "card/gen3_factory.h"

namespace ncxcard {
std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why)
{
    auto card = gen3_card::create(cfg, why);
    if (card)
        gen3_factory_prepare(*card);
    return card;
}
} // namespace ncxcard
