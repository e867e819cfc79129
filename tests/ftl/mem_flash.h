// The FTL's mirrored metadata flash held in memory: each erase block's or
// write block's failures can be chosen, and what was written, erased and
// marked is kept for the checks.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "btu_super.h"

namespace ncx_test
{
using namespace ncxv3;

// The region's blocks: bad-column masks, chosen failures, what was written.
struct mem_flash {
    std::map<u64, u8> bad;
    // The bad-block table's calls come from the erase thread too; a copy
    // or reset of the table takes a fresh lock.
    struct table_lock : std::mutex {
        table_lock() = default;
        table_lock(const table_lock &) {}
        table_lock &operator=(const table_lock &) { return *this; }
    } bb_mu;
    // The metadata's writers (superblock, segment headers, the log's
    // segment switch) run on threads of their own.
    table_lock data_mu;
    std::map<u64, int> erase_rc, write_rc, read_rc;
    // Write blocks whose program was torn: they read -EIO until erased.
    std::set<u64> torn;
    std::map<u64, int> mark_rc; // a marking at that offset fails with it
    std::vector<std::pair<u64, u8>> forced; // forced markings, in order
    std::map<u64, std::vector<u8>> data;
    std::vector<std::pair<u64, u8>> marked;
    std::vector<u64> written;
    std::map<u64, u8> factory;
    std::map<u64, u8> err_cols;   // what a failing write at that offset reports
    std::map<u64, u8> erase_cols; // what a failing erase at that offset reports
    // With an erase-block size an erase clears every write block of the
    // block, not only the one at its offset.
    u64 eb_size = 0;
    // Writes that store their data and still fail (a column lost in flight).
    std::map<u64, int> write_rc_stored;
    std::map<u64, u8> masks; // the column mask of the last write at each offset
    u32 erases = 0;
    // Background erases: done at once, or held until finish_erases.
    bool defer_erases = false;
    struct held_erase {
        u64 off;
        void (*done)(void *, int);
        void *arg;
    };
    std::vector<held_erase> held;

    int erase_at(u64 off)
    {
        std::lock_guard<std::mutex> g(data_mu);
        erases++;
        if (eb_size) {
            data.erase(data.lower_bound(off), data.lower_bound(off + eb_size));
            torn.erase(torn.lower_bound(off), torn.lower_bound(off + eb_size));
        } else {
            data.erase(off);
            torn.erase(off);
        }
        return erase_rc.count(off) ? erase_rc[off] : 0;
    }
    // Ends the held erases in order, each with its chosen result.
    void finish_erases()
    {
        auto h = std::move(held);
        held.clear();
        for (auto &e : h)
            e.done(e.arg, erase_at(e.off));
    }

    static mem_flash &of(void *c) { return *static_cast<mem_flash *>(c); }
    sb_flash_ops ops()
    {
        sb_flash_ops o{};
        o.ctx = this;
        o.is_bad = [](void *c, u64 off, u8 *cols) {
            auto &r = of(c);
            std::lock_guard<std::mutex> g(r.bb_mu);
            auto it = r.bad.find(off);
            *cols = it == r.bad.end() ? 0 : it->second;
            return it == r.bad.end() ? 0 : 1;
        };
        o.mark_bad = [](void *c, u64 off, u8 cols, int) {
            auto &r = of(c);
            std::lock_guard<std::mutex> g(r.bb_mu);
            if (r.mark_rc.count(off)) return r.mark_rc[off];
            r.marked.emplace_back(off, cols);
            r.bad[off] |= cols;
            return 0;
        };
        o.mark_bad_forced = [](void *c, u64 off, u8 cols) {
            auto &r = of(c);
            std::lock_guard<std::mutex> g(r.bb_mu);
            if (r.mark_rc.count(off)) return r.mark_rc[off];
            r.forced.emplace_back(off, cols);
            r.bad[off] |= cols;
            return 0;
        };
        o.erase = [](void *c, u64 off, u8 *cols) {
            auto &r = of(c);
            const int rc = r.erase_at(off);
            if (cols) *cols = rc && r.erase_cols.count(off) ? r.erase_cols[off] : 0;
            return rc;
        };
        o.erase_async = [](void *c, u64 off, void (*done)(void *, int), void *arg) {
            auto &r = of(c);
            if (r.defer_erases)
                r.held.push_back({off, done, arg});
            else
                done(arg, r.erase_at(off));
            return 0;
        };
        o.write = [](void *c, u64 off, const void *buf, u32 unit, u32 copies, u8 mask, u32,
                     u8 *err_cols) {
            auto &r = of(c);
            std::lock_guard<std::mutex> g(r.data_mu);
            if (err_cols) *err_cols = r.err_cols.count(off) ? r.err_cols[off] : 0;
            r.masks[off] = mask;
            if (r.write_rc.count(off)) return r.write_rc[off];
            auto &d = r.data[off];
            d.resize((size_t)unit * copies);
            for (u32 i = 0; i < copies; i++)
                memcpy(d.data() + (size_t)i * unit, buf, unit);
            r.written.push_back(off);
            return r.write_rc_stored.count(off) ? r.write_rc_stored[off] : 0;
        };
        o.read = [](void *c, u64 off, void *buf, u32 unit, u32 copies, u32, u8 *err_cols) {
            auto &r = of(c);
            std::lock_guard<std::mutex> g(r.data_mu);
            if (err_cols) *err_cols = 0;
            if (r.read_rc.count(off)) return r.read_rc[off];
            if (r.torn.count(off)) return -EIO;
            auto it = r.data.find(off);
            if (it == r.data.end()) return -ENODATA;
            memcpy(buf, it->second.data(), std::min(it->second.size(), (size_t)unit * copies));
            return 0;
        };
        o.static_cols = [](void *c, u64 off) {
            auto &r = of(c);
            return r.factory.count(off) ? r.factory[off] : u8(0);
        };
        return o;
    }
};

} // namespace ncx_test
