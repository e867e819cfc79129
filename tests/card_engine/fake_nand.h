// A small in-memory NAND array for the engine's tests and benchmark: pages in
// a hash map, a program only on an erased page, erased pages read as such,
// factory-bad blocks, faults, per-die and per-channel timing, a power cut.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "card/nand_array.h"

namespace ncx_test
{

class fake_nand : public ncxcard::nand_array
{
  public:
    using nr = ncxcard::nand_result;

    explicit fake_nand(const ncxcard::nand_geometry &g)
        : geo_(g), die_free_(g.dies, 0), ch_free_(g.channels, 0)
    {
    }

    const ncxcard::nand_geometry &geometry() const override { return geo_; }

    ncxcard::nand_done read(u32 die, u32 block, u32 planes, u32 page, std::span<u8> out,
                            u64 start_ns, std::span<nr> per_plane = {}) override
    {
        std::lock_guard<std::mutex> g(mu_);
        nr worst = nr::ok;
        for (u32 p = 0; p < planes; p++) {
            u8 *dst = out.data() + (size_t)p * geo_.page_bytes();
            nr r = nr::ok;
            if (!powered_) {
                r = nr::dead;
            } else if (bad(die, block + p)) {
                r = nr::bad_block;
            } else {
                auto it = pages_.find(key(die, block + p, page));
                if (it == pages_.end()) {
                    memset(dst, 0xFF, geo_.page_bytes());
                    r = nr::erased;
                } else {
                    memcpy(dst, it->second.data(), geo_.page_bytes());
                }
                fire(ncxcard::nand_op::read, die, block + p, page, r);
            }
            counters_.reads++;
            if (p < per_plane.size()) per_plane[p] = r;
            if (r != nr::ok && worst == nr::ok) worst = r;
        }
        return {worst, busy(die, start_ns, t_.read_ns)};
    }

    ncxcard::nand_done program(u32 die, u32 block, u32 planes, u32 page, std::span<const u8> in,
                               u64 start_ns, std::span<nr> per_plane = {}) override
    {
        std::lock_guard<std::mutex> g(mu_);
        nr worst = nr::ok;
        for (u32 p = 0; p < planes; p++) {
            nr r = nr::ok;
            u64 k = key(die, block + p, page);
            if (!powered_ || cut_tick(ncxcard::nand_op::program)) {
                r = nr::dead;
            } else if (bad(die, block + p)) {
                r = nr::bad_block;
            } else if (pages_.count(k)) {
                r = nr::program_failed; // a second program of a page
                counters_.model_errors++;
            } else {
                fire(ncxcard::nand_op::program, die, block + p, page, r);
                if (r == nr::ok) {
                    const u8 *src = in.data() + (size_t)p * geo_.page_bytes();
                    pages_[k].assign(src, src + geo_.page_bytes());
                }
            }
            counters_.programs++;
            if (p < per_plane.size()) per_plane[p] = r;
            if (r != nr::ok && worst == nr::ok) worst = r;
        }
        return {worst, busy(die, start_ns, t_.program_ns)};
    }

    ncxcard::nand_done erase(u32 die, u32 block, u32 planes, u64 start_ns,
                             std::span<nr> per_plane = {}) override
    {
        std::lock_guard<std::mutex> g(mu_);
        nr worst = nr::ok;
        for (u32 p = 0; p < planes; p++) {
            nr r = nr::ok;
            if (!powered_ || cut_tick(ncxcard::nand_op::erase)) {
                r = nr::dead;
            } else if (bad(die, block + p)) {
                r = nr::bad_block;
            } else {
                fire(ncxcard::nand_op::erase, die, block + p, 0, r);
                if (r == nr::ok)
                    for (u32 pg = 0; pg < geo_.pages_per_block; pg++)
                        pages_.erase(key(die, block + p, pg));
            }
            counters_.erases++;
            if (p < per_plane.size()) per_plane[p] = r;
            if (r != nr::ok && worst == nr::ok) worst = r;
        }
        return {worst, busy(die, start_ns, t_.erase_ns)};
    }

    u64 transfer(u32 die, u32 bytes, u64 start_ns) override
    {
        std::lock_guard<std::mutex> g(mu_);
        u64 &f = ch_free_[die % geo_.channels];
        u64 s = std::max(f, start_ns);
        f = s + bytes * t_.transfer_ns_per_kib / 1024;
        return f;
    }

    ncxcard::nand_block_info block_info(u32 die, u32 block) const override
    {
        std::lock_guard<std::mutex> g(mu_);
        ncxcard::nand_block_info i;
        i.factory_bad = factory_bad_.count(key(die, block, 0)) > 0;
        return i;
    }
    void mark_grown_bad(u32 die, u32 block) override
    {
        std::lock_guard<std::mutex> g(mu_);
        factory_bad_.insert(key(die, block, 0));
    }
    void set_timing(const ncxcard::nand_timing &t) override
    {
        std::lock_guard<std::mutex> g(mu_);
        t_ = t;
    }
    ncxcard::nand_timing timing() const override
    {
        std::lock_guard<std::mutex> g(mu_);
        return t_;
    }
    ncxcard::nand_counters counters() const override
    {
        std::lock_guard<std::mutex> g(mu_);
        return counters_;
    }
    int add_fault(const ncxcard::nand_fault &f) override
    {
        std::lock_guard<std::mutex> g(mu_);
        faults_.push_back({f, true, 0});
        return (int)faults_.size() - 1;
    }
    void clear_fault(int id) override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (id >= 0 && (size_t)id < faults_.size()) faults_[id].live = false;
    }
    void clear_faults() override
    {
        std::lock_guard<std::mutex> g(mu_);
        faults_.clear();
    }
    void cut_power_at(ncxcard::nand_op op, u64 n) override
    {
        std::lock_guard<std::mutex> g(mu_);
        cut_op_ = op;
        cut_n_ = n;
    }
    void cut_power_now() override
    {
        std::lock_guard<std::mutex> g(mu_);
        powered_ = false;
    }
    bool powered() const override
    {
        std::lock_guard<std::mutex> g(mu_);
        return powered_;
    }
    void on_cut(std::function<void()>) override {}

    // Test helpers.
    void set_factory_bad(u32 die, u32 block) { mark_grown_bad(die, block); }
    bool programmed(u32 die, u32 block, u32 page) const
    {
        std::lock_guard<std::mutex> g(mu_);
        return pages_.count(key(die, block, page)) > 0;
    }
    std::vector<u8> page_data(u32 die, u32 block, u32 page) const
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = pages_.find(key(die, block, page));
        return it == pages_.end() ? std::vector<u8>() : it->second;
    }
    void put_page(u32 die, u32 block, u32 page, const std::vector<u8> &d)
    {
        std::lock_guard<std::mutex> g(mu_);
        pages_[key(die, block, page)] = d;
    }

  private:
    struct live_fault {
        ncxcard::nand_fault f;
        bool live;
        u32 hits;
    };
    static u64 key(u32 die, u32 block, u32 page)
    {
        return (u64)die << 40 | (u64)block << 16 | page;
    }
    bool bad(u32 die, u32 block) const { return factory_bad_.count(key(die, block, 0)) > 0; }
    u64 busy(u32 die, u64 start, u64 ns)
    {
        u64 &f = die_free_[die];
        f = std::max(f, start) + ns;
        return f;
    }
    bool cut_tick(ncxcard::nand_op op)
    {
        if (!cut_n_ || op != cut_op_) return false;
        if (--cut_n_) return false;
        powered_ = false;
        return true;
    }
    void fire(ncxcard::nand_op op, u32 die, u32 block, u32 page, nr &r)
    {
        for (live_fault &lf : faults_) {
            const ncxcard::nand_fault &f = lf.f;
            if (!lf.live || f.op != op || (f.die >= 0 && (u32)f.die != die) ||
                block < f.first_block || block > f.last_block || page < f.first_page ||
                page > f.last_page)
                continue;
            lf.hits++;
            if (f.mode == ncxcard::nand_fault::when::once) lf.live = false;
            if (f.mode == ncxcard::nand_fault::when::every_nth && lf.hits % f.nth) continue;
            counters_.faults_fired++;
            if (f.result != nr::ok) r = f.result;
            return;
        }
    }

    ncxcard::nand_geometry geo_;
    mutable std::mutex mu_;
    std::unordered_map<u64, std::vector<u8>> pages_;
    std::set<u64> factory_bad_;
    std::vector<live_fault> faults_;
    std::vector<u64> die_free_, ch_free_;
    ncxcard::nand_timing t_;
    ncxcard::nand_counters counters_;
    bool powered_ = true;
    ncxcard::nand_op cut_op_ = ncxcard::nand_op::program;
    u64 cut_n_ = 0;
};

} // namespace ncx_test
