// Combined commits (WOW) of a board that grants them: a DW-Commit that
// names the last commit of its columns without a dependency programs with
// it, and its completion is the completion of both. The partner's own
// completion, held back for a short window, is then never sent (the host
// completes the partner through the early completion it saved); a partner
// that failed is sent when its program ended instead, ahead of the
// combining commit, so the host sees it complete on its own.
#include <algorithm>

#include "card/gen2.h"
#include "gen2_engine_state.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/gen2/queues.h"

namespace ncxcard
{

using namespace ncx_hw::gw2;

void gen2_card::set_wow(bool on, u64 window_ns)
{
    std::lock_guard<std::mutex> g(eng_->mu);
    eng_->wow = on;
    eng_->wow_window_ns = window_ns;
    if (on) return;
    for (auto &c : eng_->c) {
        c.wow_waiting.clear();
        c.wow_taken.clear();
    }
}

u64 gen2_card::wow_combined() const
{
    std::lock_guard<std::mutex> g(eng_->mu);
    return eng_->wow_combined;
}

namespace
{
// Whether a response is a counted completion of one of `tags`.
bool final_of(const std::pair<u16, u16> &r, const std::vector<u32> &tags)
{
    const u16 kind = r.first & RESP_KIND;
    if (kind != RESP_DONE && kind != RESP_ERR_DONE && kind != RESP_FORCED_DONE) return false;
    return std::find(tags.begin(), tags.end(), (u32)(r.first & TAG_MASK)) != tags.end();
}
} // namespace

void gen2_card::engine_wow_combine(unsigned ctrl, std::vector<engine_post> &posts)
{
    std::vector<std::vector<u32>> taken;
    u64 window;
    {
        std::lock_guard<std::mutex> g(eng_->mu);
        taken.swap(eng_->c[ctrl].wow_taken);
        window = eng_->wow_window_ns;
    }
    if (taken.empty()) return;
    std::lock_guard<std::mutex> g(pmu_);
    for (const auto &tags : taken) {
        auto holds = [&](const engine_post &p) {
            return std::any_of(p.resp.begin(), p.resp.end(),
                               [&](const auto &r) { return final_of(r, tags); });
        };
        // Still in this batch (the two came in one ring read).
        auto it = std::find_if(posts.begin(), posts.end(), holds);
        if (it != posts.end()) {
            if (it->errors.empty())
                posts.erase(it);
            else
                it->due -= window;
            continue;
        }
        auto pit = std::find_if(pending_.begin(), pending_.end(), [&](const pending_post &p) {
            return p.ctrl == ctrl && holds(p.p);
        });
        if (pit == pending_.end()) continue; // sent already: the host had it first
        // A failed partner goes when its program ended, after its early
        // completion and before the combining commit's completion.
        if (pit->p.errors.empty())
            pending_.erase(pit);
        else
            pit->due -= window;
        std::make_heap(pending_.begin(), pending_.end(), later);
    }
}

} // namespace ncxcard
