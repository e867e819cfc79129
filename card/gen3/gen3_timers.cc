// The gen3 controllers' hardware timers.
#include "card/gen3_timers.h"

#include <map>
#include <memory>

namespace ncxcard
{

u64 gen3_timers::value(unsigned ctl, unsigned t) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl < MAX_CONTROLLERS && t < TIMERS ? val_[ctl][t] : 0;
}

u64 gen3_timers::status(unsigned ctl) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl < MAX_CONTROLLERS ? status_[ctl] : 0;
}

u64 gen3_timers::mask(unsigned ctl) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl < MAX_CONTROLLERS ? mask_[ctl] : 0;
}

bool gen3_timers::expire(unsigned ctl, unsigned t)
{
    bool raise;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (ctl >= MAX_CONTROLLERS || t >= TIMERS || !val_[ctl][t]) return false;
        val_[ctl][t] = 0;
        status_[ctl] |= 1ull << t;
        raise = mask_[ctl] & (1ull << t);
    }
    if (raise) card_.raise_msi();
    return true;
}

u64 gen3_timers::read(unsigned ctl, u64 reg)
{
    std::lock_guard<std::mutex> g(mu_);
    if (reg == STATUS) return status_[ctl];
    if (reg == MASK) return mask_[ctl];
    if (reg >= VAL && reg < VAL + 16 * TIMERS && (reg - VAL) % 16 == 0)
        return val_[ctl][(reg - VAL) / 16];
    return 0;
}

void gen3_timers::write(unsigned ctl, u64 reg, u64 val)
{
    std::lock_guard<std::mutex> g(mu_);
    if (reg == STATUS)
        status_[ctl] &= ~(val & 0xF);
    else if (reg == MASK)
        mask_[ctl] = val & 0xF;
    else if (reg >= VAL && reg < VAL + 16 * TIMERS && (reg - VAL) % 16 == 0)
        val_[ctl][(reg - VAL) / 16] = (u32)val;
}

namespace
{
std::mutex timers_mu;
std::map<const gen3_card *, std::weak_ptr<gen3_timers>> all_timers;

std::shared_ptr<gen3_timers> find(const gen3_card &card)
{
    std::lock_guard<std::mutex> g(timers_mu);
    auto it = all_timers.find(&card);
    if (it == all_timers.end()) return nullptr;
    auto p = it->second.lock();
    if (!p) all_timers.erase(it);
    return p;
}
} // namespace

gen3_timers &gen3_timers_attach(gen3_card &card, unsigned controllers)
{
    if (auto p = find(card)) return *p;
    if (controllers < 1) controllers = 1;
    if (controllers > gen3_timers::MAX_CONTROLLERS) controllers = gen3_timers::MAX_CONTROLLERS;
    auto tm = std::make_shared<gen3_timers>(card);
    const u64 window = card.config().bar0_len / controllers;
    for (unsigned c = 0; c < controllers; c++) {
        const u64 base = c * window;
        card.regs().on(
            base + gen3_timers::VAL, gen3_timers::MASK + 8 - gen3_timers::VAL,
            [tm, c, base](u64 off, unsigned) { return tm->read(c, off - base); },
            [tm, c, base](u64 off, u64 val, unsigned) { tm->write(c, off - base, val); });
    }
    std::lock_guard<std::mutex> g(timers_mu);
    all_timers[&card] = tm;
    return *tm;
}

gen3_timers *gen3_timers_of(gen3_card &card)
{
    auto p = find(card);
    return p ? p.get() : nullptr;
}

} // namespace ncxcard
