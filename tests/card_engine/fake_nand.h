// A small in-memory NAND array for the engine's tests and benchmark: pages in
// a hash map, a program only on an erased page, erased pages read as such,
// factory-bad blocks, faults, per-die and per-channel timing, a power cut.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "card/nand_array.h"

namespace ncx_test
{

// Simulates flash timing and failures without waiting: read, program and erase return at once with
// a result and the time at which the die would be done. They take the die's lock and go through
// the planes one by one, checking power and then bad blocks before they touch the page map, and an
// armed fault can change the result. An erased page is one with no entry in the map. The fault
// list and the power-cut countdown are shared by all dies under fmu_, which is taken inside a
// die's lock and never the other way round.
class fake_nand : public ncxcard::nand_array
{
  public:
    using nr = ncxcard::nand_result;

    explicit fake_nand(const ncxcard::nand_geometry &g)
        : geo_(g), dies_(new die_state[g.dies]), chans_(new chan_state[g.channels])
    {
    }

    const ncxcard::nand_geometry &geometry() const override { return geo_; }

    ncxcard::nand_done read(u32 die, u32 block, u32 planes, u32 page, std::span<u8> out,
                            u64 start_ns, std::span<nr> per_plane = {}) override
    {
        die_state &d = dies_[die];
        std::lock_guard<std::mutex> g(d.mu);
        nr worst = nr::ok;
        for (u32 p = 0; p < planes; p++) {
            u8 *dst = out.data() + (size_t)p * geo_.page_bytes();
            nr r = nr::ok;
            // A plane that is dead or in a bad block leaves its part of out untouched.
            if (!powered_.load()) {
                r = nr::dead;
            } else if (d.bad.count(block + p)) {
                r = nr::bad_block;
            } else {
                auto it = d.pages.find(key(block + p, page));
                if (it == d.pages.end()) {
                    memset(dst, 0xFF, geo_.page_bytes());
                    r = nr::erased;
                } else {
                    memcpy(dst, it->second.data(), geo_.page_bytes());
                }
                // Runs after the copy, so a fault changes the result while out still holds the
                // page's bytes.
                fire(ncxcard::nand_op::read, die, block + p, page, r);
            }
            // Counts planes, not calls, failed ones included.
            reads_++;
            if (p < per_plane.size()) per_plane[p] = r;
            // Keeps the first failure in plane order; nothing ranks the codes by severity.
            if (r != nr::ok && worst == nr::ok) worst = r;
        }
        return {worst, busy(d, start_ns, read_ns_.load())};
    }

    ncxcard::nand_done program(u32 die, u32 block, u32 planes, u32 page, std::span<const u8> in,
                               u64 start_ns, std::span<nr> per_plane = {}) override
    {
        die_state &d = dies_[die];
        std::lock_guard<std::mutex> g(d.mu);
        nr worst = nr::ok;
        for (u32 p = 0; p < planes; p++) {
            nr r = nr::ok;
            u64 k = key(block + p, page);
            // The tick is per plane and only under power: a cut at program 2 during a two-plane
            // program stores plane 0 and finds plane 1 dead.
            if (!powered_.load() || cut_tick(ncxcard::nand_op::program)) {
                r = nr::dead;
            } else if (d.bad.count(block + p)) {
                r = nr::bad_block;
            } else if (d.pages.count(k)) {
                r = nr::program_failed; // a second program of a page
                model_errors_++;
            } else {
                fire(ncxcard::nand_op::program, die, block + p, page, r);
                // A failing fault keeps the page out of the map, so it stays erased and can be
                // programmed later.
                if (r == nr::ok) {
                    const u8 *src = in.data() + (size_t)p * geo_.page_bytes();
                    d.pages[k].assign(src, src + geo_.page_bytes());
                }
            }
            programs_++;
            if (p < per_plane.size()) per_plane[p] = r;
            if (r != nr::ok && worst == nr::ok) worst = r;
        }
        return {worst, busy(d, start_ns, program_ns_.load())};
    }

    ncxcard::nand_done erase(u32 die, u32 block, u32 planes, u64 start_ns,
                             std::span<nr> per_plane = {}) override
    {
        die_state &d = dies_[die];
        std::lock_guard<std::mutex> g(d.mu);
        nr worst = nr::ok;
        for (u32 p = 0; p < planes; p++) {
            nr r = nr::ok;
            if (!powered_.load() || cut_tick(ncxcard::nand_op::erase)) {
                r = nr::dead;
            } else if (d.bad.count(block + p)) {
                r = nr::bad_block;
            } else {
                // Passes page 0 for the whole block, so a fault whose page range starts higher
                // never matches an erase.
                fire(ncxcard::nand_op::erase, die, block + p, 0, r);
                if (r == nr::ok)
                    for (u32 pg = 0; pg < geo_.pages_per_block; pg++)
                        d.pages.erase(key(block + p, pg));
            }
            erases_++;
            if (p < per_plane.size()) per_plane[p] = r;
            if (r != nr::ok && worst == nr::ok) worst = r;
        }
        return {worst, busy(d, start_ns, erase_ns_.load())};
    }

    u64 transfer(u32 die, u32 bytes, u64 start_ns) override
    {
        chan_state &c = chans_[die % geo_.channels];
        std::lock_guard<std::mutex> g(c.mu);
        // Queues behind the channel's last transfer: 2112 bytes at 10000 ns per KiB add 20625 ns.
        c.free_ns = std::max(c.free_ns, start_ns) + bytes * xfer_ns_per_kib_.load() / 1024;
        return c.free_ns;
    }

    ncxcard::nand_block_info block_info(u32 die, u32 block) const override
    {
        std::lock_guard<std::mutex> g(dies_[die].mu);
        ncxcard::nand_block_info i;
        // Also true for a block marked bad at run time, as both kinds share one set.
        i.factory_bad = dies_[die].bad.count(block) > 0;
        return i;
    }
    void mark_grown_bad(u32 die, u32 block) override
    {
        std::lock_guard<std::mutex> g(dies_[die].mu);
        // The block's pages stay in the map: read refuses them from now on, but programmed and
        // page_data still see them.
        dies_[die].bad.insert(block);
    }
    void set_timing(const ncxcard::nand_timing &t) override
    {
        read_ns_ = t.read_ns;
        program_ns_ = t.program_ns;
        erase_ns_ = t.erase_ns;
        xfer_ns_per_kib_ = t.transfer_ns_per_kib;
    }
    ncxcard::nand_timing timing() const override
    {
        ncxcard::nand_timing t;
        t.read_ns = read_ns_;
        t.program_ns = program_ns_;
        t.erase_ns = erase_ns_;
        t.transfer_ns_per_kib = xfer_ns_per_kib_;
        return t;
    }
    ncxcard::nand_counters counters() const override
    {
        ncxcard::nand_counters c;
        c.reads = reads_;
        c.programs = programs_;
        c.erases = erases_;
        c.model_errors = model_errors_;
        return c;
    }
    int add_fault(const ncxcard::nand_fault &f) override
    {
        std::lock_guard<std::mutex> g(fmu_);
        faults_.push_back({f, true, 0});
        nfaults_++;
        return (int)faults_.size() - 1;
    }
    void clear_fault(int id) override
    {
        std::lock_guard<std::mutex> g(fmu_);
        // Only marked, not erased from the list, since ids are indexes into it and a removal would
        // shift the later ones.
        if (id >= 0 && (size_t)id < faults_.size()) faults_[id].live = false;
    }
    void clear_faults() override
    {
        std::lock_guard<std::mutex> g(fmu_);
        faults_.clear();
        nfaults_ = 0;
    }
    void cut_power_at(ncxcard::nand_op op, u64 n, ncxcard::nand_cut_reach) override
    {
        std::lock_guard<std::mutex> g(fmu_);
        cut_op_ = op;
        // Counts planes from now on: 1 cuts at the next one and 0 arms nothing. A later call
        // replaces the countdown.
        cut_n_ = n;
    }
    void cut_power_now(ncxcard::nand_cut_reach) override { powered_ = false; }
    void power_on() override { powered_ = true; }
    bool powered() const override { return powered_.load(); }
    void on_cut(std::function<void()>) override {}
    ncxcard::nand_cut_info last_cut() const override { return {}; }
    std::vector<std::string> model_error_log() const override { return {}; }

    // Test helpers.
    void set_factory_bad(u32 die, u32 block) { mark_grown_bad(die, block); }
    bool programmed(u32 die, u32 block, u32 page) const
    {
        std::lock_guard<std::mutex> g(dies_[die].mu);
        return dies_[die].pages.count(key(block, page)) > 0;
    }
    std::vector<u8> page_data(u32 die, u32 block, u32 page) const
    {
        std::lock_guard<std::mutex> g(dies_[die].mu);
        auto it = dies_[die].pages.find(key(block, page));
        return it == dies_[die].pages.end() ? std::vector<u8>() : it->second;
    }
    void put_page(u32 die, u32 block, u32 page, const std::vector<u8> &data)
    {
        std::lock_guard<std::mutex> g(dies_[die].mu);
        // Replaces the page whatever it held. The data must be at least a page long, as read
        // copies page_bytes() from it.
        dies_[die].pages[key(block, page)] = data;
    }

  private:
    struct live_fault {
        ncxcard::nand_fault f;
        bool live;
        u32 hits;
    };
    struct die_state {
        mutable std::mutex mu;
        std::unordered_map<u64, std::vector<u8>> pages;
        std::set<u32> bad;
        u64 free_ns = 0;
    };
    struct chan_state {
        std::mutex mu;
        u64 free_ns = 0;
    };
    // The page has the low 16 bits to itself and must stay below 65536; block 1, page 2 is
    // 0x10002.
    static u64 key(u32 block, u32 page) { return (u64)block << 16 | page; }
    static u64 busy(die_state &d, u64 start, u64 ns)
    {
        // Work waits for the die: one free at 60000 ns, asked at 10000 for 60000 ns of work, ends
        // at 120000. The caller holds the die's lock.
        d.free_ns = std::max(d.free_ns, start) + ns;
        return d.free_ns;
    }
    bool cut_tick(ncxcard::nand_op op)
    {
        std::lock_guard<std::mutex> g(fmu_);
        if (!cut_n_ || op != cut_op_) return false;
        // From 3, the first two matching calls return false and the third reaches 0, cuts the
        // power and returns true. The countdown is then disarmed, so later calls return false.
        if (--cut_n_) return false;
        powered_ = false;
        return true;
    }
    void fire(ncxcard::nand_op op, u32 die, u32 block, u32 page, nr &r)
    {
        // Lets runs without faults skip the shared lock, which would make the dies wait for one
        // another.
        if (!nfaults_.load()) return;
        std::lock_guard<std::mutex> g(fmu_);
        for (live_fault &lf : faults_) {
            const ncxcard::nand_fault &f = lf.f;
            // A negative die matches any die; block and page ranges include both ends.
            if (!lf.live || f.op != op || (f.die >= 0 && (u32)f.die != die) ||
                block < f.first_block || block > f.last_block || page < f.first_page ||
                page > f.last_page)
                continue;
            lf.hits++;
            if (f.mode == ncxcard::nand_fault::when::once) lf.live = false;
            // With nth 3, hits 1 and 2 pass on to the next fault in the list and hit 3 takes
            // effect; nth must not be 0.
            if (f.mode == ncxcard::nand_fault::when::every_nth && lf.hits % f.nth) continue;
            if (f.result != nr::ok) r = f.result;
            return;
        }
    }

    ncxcard::nand_geometry geo_;
    std::unique_ptr<die_state[]> dies_;
    std::unique_ptr<chan_state[]> chans_;
    std::mutex fmu_;
    std::vector<live_fault> faults_;
    std::atomic<int> nfaults_{0};
    std::atomic<u64> read_ns_{0}, program_ns_{0}, erase_ns_{0}, xfer_ns_per_kib_{0};
    std::atomic<u64> reads_{0}, programs_{0}, erases_{0}, model_errors_{0};
    std::atomic<bool> powered_{true};
    ncxcard::nand_op cut_op_ = ncxcard::nand_op::program;
    u64 cut_n_ = 0;
};

} // namespace ncx_test
