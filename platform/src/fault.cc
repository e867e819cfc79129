/*
 * Decides whether a named point should fail now. Arming stores a skip and a count under the mutex,
 * and queries count them down. An atomic flag spares queries the lock while nothing is armed.
 */
#include <map>

#include "internal.h"

namespace {
struct armed {
    int count; // -1: every time
    int skip;
};
std::mutex fault_mu;
std::map<std::string, armed> points;
std::atomic<bool> any{false};
} // namespace

namespace plat {
void fault_arm(const char *point, int count, int skip)
{
    std::lock_guard<std::mutex> g(fault_mu);
    points[point] = {count, skip};
    any.store(true);
}

void fault_clear(const char *point)
{
    std::lock_guard<std::mutex> g(fault_mu);
    // Null disarms every point.
    if (point)
        points.erase(point);
    else
        points.clear();
    any.store(!points.empty());
}

bool fault_hit(const char *point)
{
    if (!any.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> g(fault_mu);
    auto it = points.find(point);
    if (it == points.end())
        return false;
    if (it->second.skip > 0) {
        it->second.skip--;
        return false;
    }
    // Skip 1 and count 2 give false, true, true, then the point is gone. A zero or negative count
    // never runs out.
    if (it->second.count > 0 && --it->second.count == 0)
        points.erase(it);
    any.store(!points.empty());
    return true;
}
} // namespace plat
