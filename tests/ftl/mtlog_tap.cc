/*
 * Takes the place of the metadata log's write step: while installed, it copies each batch per
 * instance, matches its records to the ring slots they came from and answers with a chosen status.
 * The writer and the tests' queries share one table under one mutex. Installing or removing the
 * tap clears that table, statuses included, so results are read before removal and a status is set
 * after installing.
 */
#include <gtest/gtest.h>

#include "mtlog_tap.h"

#include <map>
#include <mutex>

#include "plat/fault.h"
#include "rate_ctl.h"

namespace ncx_test
{
namespace
{
struct tap {
    std::vector<mtlog_applied> applied;
    std::vector<std::vector<u8>> batches;
    int status = 0;
};
std::mutex mu;
std::map<ftl_instance *, tap> taps;

int tap_write(ftl_instance *fi, const u8 *recs, u32 bytes, u32 first)
{
    mtlog_ctx *c = mtlog_of(fi);
    metalog_map_ring *r = c->ring;
    std::lock_guard<std::mutex> g(mu);
    tap &t = taps[fi];
    const u32 sz = mtlog_rec_size(fi);
    t.batches.emplace_back(recs, recs + bytes);
    // Slot numbers are counted up from `first`, one per decoded entry, and wrapped to the ring:
    // with 8 slots and first 7, the second entry comes from slot 0.
    u32 slot = first;
    for (u32 o = 0; o + sz <= bytes; o += sz) {
        map_update_entry e[3];
        u64 seq = 0;
        u32 n = 0;
        EXPECT_EQ(mtlog_record_decode(fi, recs + o, &seq, e, &n), 0);
        for (u32 i = 0; i < n; i++, slot++) {
            const u32 k = slot % r->slots;
            t.applied.push_back(
                {{r->entry[k], r->cb[k], r->old_pbn[k], r->caller_class[k]}, t.status});
        }
    }
    return t.status;
}
} // namespace

void mtlog_tap_install(bool on)
{
    mtlog_write_seam = on ? tap_write : nullptr;
    std::lock_guard<std::mutex> g(mu);
    taps.clear();
}

std::vector<mtlog_applied> mtlog_tap_applied(ftl_instance *fi)
{
    std::lock_guard<std::mutex> g(mu);
    return taps[fi].applied;
}

std::vector<std::vector<u8>> mtlog_tap_batches(ftl_instance *fi)
{
    std::lock_guard<std::mutex> g(mu);
    return taps[fi].batches;
}

// The ring lock and `mu` are taken in turn, not nested, so the counts are no single snapshot while
// the writer runs.
mtlog_tap_counts mtlog_tap_counts_of(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    mtlog_tap_counts k{};
    spin_lock(&c->ring->lock);
    k.reserved_slots = c->ring->unconsumed;
    spin_unlock(&c->ring->lock);
    // The controller counts the first S/2 credits as returned ones.
    k.reserved = (u64)rate_limit_stats(c->credits.id, 1);
    k.returned = (u64)(rate_limit_stats(c->credits.id, 0) - c->credits.max);
    k.served = __atomic_load_n(&c->ret_served, __ATOMIC_ACQUIRE);
    std::lock_guard<std::mutex> g(mu);
    k.durable = taps[fi].applied.size();
    return k;
}

void mtlog_tap_set_write_status(ftl_instance *fi, int status)
{
    std::lock_guard<std::mutex> g(mu);
    taps[fi].status = status;
}

void mtlog_tap_set_reserve_result(int result)
{
    // Only zero or non-zero matters here; the value itself is not passed on.
    if (result)
        plat::fault_arm("ftl_mtlog_credits", -1);
    else
        plat::fault_clear("ftl_mtlog_credits");
}

} // namespace ncx_test
