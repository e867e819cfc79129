// The NAND array model: per-block records (erase count, bad marks, page
// states) and page data, in memory or in two sparse files of the image
// folder; per-die locks and busy times, per-channel transfer times, faults
// and power cuts.
#include "card/nand_array.h"
#include "card/file_io.h"
#include "card/image.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "plat/clock.h"

namespace ncxcard
{

const char *nand_result_name(nand_result r)
{
    switch (r) {
    case nand_result::ok: return "ok";
    case nand_result::corrected: return "corrected";
    case nand_result::erased: return "erased";
    case nand_result::partly_erased: return "partly_erased";
    case nand_result::uncorrectable: return "uncorrectable";
    case nand_result::program_failed: return "program_failed";
    case nand_result::erase_failed: return "erase_failed";
    case nand_result::timeout: return "timeout";
    case nand_result::bad_block: return "bad_block";
    case nand_result::hang: return "hang";
    case nand_result::dead: return "dead";
    }
    return "?";
}

// Arrays without a partial path of their own read the whole page.
nand_done nand_array::read_part(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out,
                                u64 start_ns)
{
    std::vector<u8> whole(geometry().page_bytes());
    nand_done d = read(die, block, 1, page, whole, start_ns);
    if (offset < whole.size())
        memcpy(out.data(), whole.data() + offset, std::min(out.size(), whole.size() - offset));
    return d;
}

void nand_array::peek(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out)
{
    read_part(die, block, page, offset, out, 0);
}

u32 nand_stabilizer_page(u32 page, u32 pages_per_block)
{
    u32 last = pages_per_block ? pages_per_block - 1 : 0;
    u32 base = page - page % 4;
    u64 s = page % 4 >= 2 ? (u64)base + 7 : (u64)base + 11;
    return s > last ? last : (u32)s;
}

namespace {
thread_local bool finish_at_cut = false;
}

void nand_finish_at_cut(bool on) { finish_at_cut = on; }

std::vector<u32> nand_unstable_pages(u32 page, u32 pages_per_block)
{
    std::vector<u32> v;
    for (u32 w = page > 12 ? page - 12 : 0; w < page; w++)
        if (nand_stabilizer_page(w, pages_per_block) >= page)
            v.push_back(w);
    return v;
}

// MLC figures: a page read into the register in 60 us, a program in 1.3 ms,
// a block erase in 4 ms, and 2.5 us per KiB on a channel (about 400 MB/s).
nand_timing nand_timing::realistic()
{
    nand_timing t;
    t.read_ns = 60'000;
    t.program_ns = 1'300'000;
    t.erase_ns = 4'000'000;
    t.transfer_ns_per_kib = 2'500;
    return t;
}

namespace
{

// ---- on-disk layout
// nand.blk: a 4 KiB header, then one record per erase block, die-major. A
// record never written reads as zeroes: a block fresh from the factory, all
// pages erased, not yet asked whether it is factory bad.
// nand.dat: page_bytes per page at ((die * blocks + block) * pages + page),
// holes where nothing was programmed.
constexpr char blk_magic[8] = {'N', 'C', 'X', 'N', 'A', 'N', 'D', '1'};
constexpr u64 hdr_bytes = 4096;
constexpr u32 rec_ready = 0x4b4c424e; // the factory-bad mark has been taken
// A byte per die (non-zero: dead) from here in the header; a header written
// before dies could die has zeroes there.
constexpr u64 hdr_dead_off = 512;
constexpr u64 hdr_dead_max = hdr_bytes - hdr_dead_off;

struct file_header {
    char magic[8];
    u32 record_bytes;
    u32 channels, dies, planes, blocks, pages_per_block, sectors_per_page;
};

struct rec_head {
    u32 ready;
    u32 erase_count;
    u8 flags;
    u8 pad[7];
};
constexpr u8 bf_factory_bad = 1, bf_grown_bad = 2, bf_partly_erased = 4;
constexpr u8 pg_erased = 0, pg_programmed = 1, pg_torn = 2;
// Erased blocks of a die whose disk room is given back together.
constexpr size_t punch_batch = 64;



std::string geo_text(const nand_geometry &g)
{
    char b[160];
    snprintf(b, sizeof(b), "%u channels, %u dies, %u planes, %u blocks, %u pages, %u sectors",
             g.channels, g.dies, g.planes, g.blocks, g.pages_per_block, g.sectors_per_page);
    return b;
}

nand_result worse(nand_result a, nand_result b) { return (u8)a >= (u8)b ? a : b; }

struct fault_entry {
    int id;
    nand_fault f;
    u64 matches = 0;
};

struct fired {
    bool hit = false;
    nand_result result = nand_result::ok;
    u64 latency_ns = 0;
};

// A program or erase whose end was still ahead of the clock when it was
// taken: a cut before its start puts back what it changed, a cut while it
// runs tears it. What an erase gives up (page buffers in memory, disk room
// in a file) is given up once it is past.
struct pending_op {
    nand_op op = nand_op::read;
    u32 block = 0, page = 0, planes = 0;
    u32 done_planes = 0; // bit per plane that the operation changed
    bool cutting = false; // the operation the cut came with
    u64 t0 = 0, done_ns = 0;
    std::vector<u8> recs;                   // the blocks' records before it
    std::vector<std::pair<u64, u8 *>> bufs; // memory: pages an erase took away
    std::vector<u8> old_data;               // file: pages a program wrote over
    u32 old_planes = 0;                     // bit per plane kept in old_data
    u32 give_planes = 0;                    // file: blocks an erase emptied
};

// Page buffers of one die in memory: carved from 2 MiB chunks (huge pages
// where the system gives them, so that writing costs few page faults), and
// reused after an erase.
class page_slab
{
  public:
    static constexpr size_t chunk = 2u << 20;
    ~page_slab()
    {
        for (void *c : chunks_)
            munmap(c, chunk);
    }
    u8 *get(u32 bytes)
    {
        if (free_.empty() && !grow(bytes))
            return nullptr;
        u8 *p = free_.back();
        free_.pop_back();
        return p;
    }
    void put(u8 *p) { free_.push_back(p); }

  private:
    bool grow(u32 bytes)
    {
        // Twice the size, then keep the 2 MiB-aligned middle.
        void *m = mmap(nullptr, 2 * chunk, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED)
            return false;
        uintptr_t lo = (uintptr_t)m, al = (lo + chunk - 1) & ~(uintptr_t)(chunk - 1);
        if (al > lo)
            munmap(m, al - lo);
        munmap((void *)(al + chunk), lo + chunk - al);
        madvise((void *)al, chunk, MADV_HUGEPAGE);
        chunks_.push_back((void *)al);
        for (size_t n = chunk / bytes; n--;)
            free_.push_back((u8 *)al + n * bytes);
        return true;
    }
    std::vector<void *> chunks_;
    std::vector<u8 *> free_;
};

// Page buffers of one die in memory by (block, page): a table of pages for
// each block that holds one, made at its first program (a few KiB), so a
// look-up is two loads. Changed under the die's lock; peek_unlocked() may
// read it without (a buffer stays mapped while the array is open, so a stale
// one is harmless memory to fetch).
class page_table
{
  public:
    using entry = std::atomic<u8 *>;
    ~page_table()
    {
        if (auto *d = dir_.load(std::memory_order_relaxed)) {
            for (u32 b = 0; b < blocks_; b++)
                delete[] d[b].load(std::memory_order_relaxed);
            delete[] d;
        }
    }
    void setup(u32 blocks, u32 ppb) { blocks_ = blocks, ppb_ = ppb; }
    u8 *find(u32 block, u32 page) const
    {
        entry *t = table(block);
        return t ? t[page].load(std::memory_order_relaxed) : nullptr;
    }
    u8 *peek_unlocked(u32 block, u32 page) const { return find(block, page); }
    // Sets the page's buffer, its block's table made when missing.
    void set(u32 block, u32 page, u8 *buf)
    {
        std::atomic<entry *> *d = dir_.load(std::memory_order_relaxed);
        if (!d) {
            d = new std::atomic<entry *>[blocks_]();
            dir_.store(d, std::memory_order_release);
        }
        entry *t = d[block].load(std::memory_order_relaxed);
        if (!t) {
            t = new entry[ppb_]();
            d[block].store(t, std::memory_order_release);
        }
        t[page].store(buf, std::memory_order_relaxed);
    }

  private:
    entry *table(u32 block) const
    {
        std::atomic<entry *> *d = dir_.load(std::memory_order_acquire);
        return d && block < blocks_ ? d[block].load(std::memory_order_acquire) : nullptr;
    }
    u32 blocks_ = 0, ppb_ = 0;
    std::atomic<std::atomic<entry *> *> dir_{nullptr};
};

// Page keys to cache slots: open addressing with linear probing over a
// table of twice the cache's pages, deletion by shifting back, so that a
// look-up is mostly one cache line (a node-based map costs a pointer chase
// and a division per look-up, and the engine looks every row up twice).
class slot_index
{
  public:
    void setup(u32 cap)
    {
        u64 n = 4;
        while (n < 2ull * cap)
            n <<= 1;
        size_ = n;
    }
    const u32 *find(u64 key) const
    {
        if (tab_.empty()) return nullptr;
        for (u64 i = home(key);; i = (i + 1) & mask()) {
            if (tab_[i].key == key) return &tab_[i].val;
            if (tab_[i].key == none) return nullptr;
        }
    }
    // `key` is not in the index.
    void insert(u64 key, u32 val)
    {
        if (tab_.empty()) tab_.assign(size_, {none, 0});
        u64 i = home(key);
        while (tab_[i].key != none)
            i = (i + 1) & mask();
        tab_[i] = {key, val};
        n_++;
    }
    bool erase(u64 key)
    {
        if (tab_.empty()) return false;
        u64 i = home(key);
        for (; tab_[i].key != key; i = (i + 1) & mask())
            if (tab_[i].key == none) return false;
        // Later entries of the run that may sit in the hole move back.
        for (u64 j = (i + 1) & mask(); tab_[j].key != none; j = (j + 1) & mask()) {
            const u64 h = home(tab_[j].key);
            if (((j - h) & mask()) >= ((j - i) & mask())) {
                tab_[i] = tab_[j];
                i = j;
            }
        }
        tab_[i].key = none;
        n_--;
        return true;
    }
    bool empty() const { return n_ == 0; }

  private:
    static constexpr u64 none = ~0ull;
    struct ent {
        u64 key;
        u32 val;
    };
    u64 mask() const { return size_ - 1; }
    u64 home(u64 k) const
    {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return k & mask();
    }
    u64 size_ = 4, n_ = 0;
    std::vector<ent> tab_;
};

// The pages of an image folder that were written or read lately, so that
// reads of them cost a copy, not a system call: at most `cap` pages of all
// the dies together (the dies a workload reads get the room, not a share
// each), in memory reserved when first used and touched only as it fills,
// the least recently used (near enough: a clock) going first. A page read
// from the file comes in at its second miss: a page read once (a scan at
// start-up) costs a read of the bytes asked and takes no room; the first
// miss leaves its key in a ring of `2 * cap` keys. The file stays the
// truth; the cache only ever holds what the file holds. A page's entry is
// made, filled and dropped only under its die's lock, and every use is
// under the cache's own lock (another die may evict).
class page_cache
{
  public:
    // What a page costs beside its bytes, at most: its index entries and
    // clock slot, and two keys of the ring with theirs.
    static constexpr u32 page_overhead = 224;

    ~page_cache()
    {
        if (arena_) munmap(arena_, (size_t)cap_ * pb_);
    }
    void setup(u32 cap, u32 pb)
    {
        cap_ = cap, pb_ = pb;
        where_.setup(cap);
        seen_.setup(2 * cap);
    }
    u8 *get(u64 key)
    {
        const u32 *e = where_.find(key);
        if (!e) return nullptr;
        ents_[*e].ref = true;
        return buf(*e);
    }
    // A buffer for `key`, filled by the caller; null when there is no room.
    u8 *put(u64 key)
    {
        if (u8 *b = get(key)) return b;
        u32 e;
        if (!take(&e)) return nullptr;
        ents_[e] = {key, true, false};
        where_.insert(key, e);
        return buf(e);
    }
    // A slot out of use (no page, not evicted) until publish() or
    // release(): the caller fills it without the lock.
    bool reserve(u32 *e)
    {
        if (!take(e)) return false;
        ents_[*e] = {none, false, true};
        return true;
    }
    u8 *slot(u32 e) const { return buf(e); }
    void publish(u32 e, u64 key)
    {
        if (where_.find(key)) return release(e);
        ents_[e] = {key, true, false};
        where_.insert(key, e);
    }
    void release(u32 e)
    {
        ents_[e] = {none, false, false};
        free_.push_back(e);
    }
    void drop(u64 key)
    {
        const u32 *e = where_.find(key);
        if (!e) return;
        release(*e);
        where_.erase(key);
    }
    bool empty() const { return where_.empty(); }
    // Whether `key` missed lately (it leaves the ring); if not, it is
    // put in, pushing out the oldest key.
    bool missed_before(u64 key)
    {
        if (seen_.erase(key)) return true;
        if (ring_.size() < 2ull * cap_) {
            ring_.push_back(key);
        } else if (cap_) {
            seen_.erase(ring_[ring_at_]);
            ring_[ring_at_] = key;
            ring_at_ = (ring_at_ + 1) % ring_.size();
        }
        seen_.insert(key, 0);
        return false;
    }

  private:
    static constexpr u64 none = ~0ull;
    struct ent {
        u64 key;
        bool ref, pinned;
    };
    u8 *buf(u32 e) const { return arena_ + (size_t)e * pb_; }
    bool take(u32 *e)
    {
        if (!free_.empty()) {
            *e = free_.back();
            free_.pop_back();
            return true;
        }
        if (ents_.size() < cap_) {
            if (!arena_) {
                void *m = mmap(nullptr, (size_t)cap_ * pb_, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (m == MAP_FAILED) return false;
                arena_ = (u8 *)m;
            }
            *e = (u32)ents_.size();
            ents_.push_back({none, false, false});
            return true;
        }
        // Twice round at most: the first clears the marks; slots being
        // filled are passed by.
        for (u64 n = 0; n < 2ull * ents_.size(); n++) {
            ent &v = ents_[hand_];
            const u32 at = hand_;
            hand_ = (hand_ + 1) % (u32)ents_.size();
            if (v.pinned) continue;
            if (v.ref) {
                v.ref = false;
                continue;
            }
            where_.erase(v.key);
            *e = at;
            return true;
        }
        return false;
    }
    u32 cap_ = 0, pb_ = 0, hand_ = 0;
    u8 *arena_ = nullptr;
    std::vector<ent> ents_;
    std::vector<u32> free_;
    slot_index where_;
    std::vector<u64> ring_;
    size_t ring_at_ = 0;
    slot_index seen_; // the keys in the ring (values unused)
};

struct alignas(64) die_state {
    mutable std::mutex mu;
    u64 busy_until = 0;
    nand_counters c;
    // Operations not yet past, in the order the die takes them: entries
    // [pend_head, pend_n) of `pend` (kept allocated for reuse).
    std::vector<pending_op> pend;
    size_t pend_head = 0, pend_n = 0;
    // In memory: page data.
    page_table pages;
    page_slab slab;
    // In a file: erased blocks whose old data still takes disk room, given
    // back in batches (a hole punched under the data mapping costs every CPU
    // running this process a TLB flush). A bit per block of the die, so a
    // block is listed once; pages programmed since the erase are kept.
    std::vector<u32> unpunched;
    std::vector<u64> unpunched_bits;
};

struct alignas(64) chan_state {
    std::atomic<u64> busy_until{0};
};

class nand_impl final : public nand_array
{
  public:
    nand_impl(const nand_geometry &g, std::function<bool(u32, u32)> factory_bad, u64 cache_bytes)
        : geo_(g), pb_(g.page_bytes()), factory_bad_(std::move(factory_bad)),
          dies_(new die_state[g.dies]), chans_(new chan_state[g.channels])
    {
        // A page at the least.
        const u64 cap = std::max<u64>(1, cache_bytes / (pb_ + page_cache::page_overhead));
        cache_.setup((u32)std::min<u64>(cap, 1u << 30), pb_);
        for (u32 i = 0; i < g.dies; i++)
            dies_[i].pages.setup(g.blocks, g.pages_per_block);
        rec_bytes_ = (u32)((sizeof(rec_head) + (g.pages_per_block + 3) / 4 + 7) / 8 * 8);
    }
    ~nand_impl() override;

    bool open_memory(std::string *why);
    bool open_dir(const std::string &dir, std::string *why);

    const nand_geometry &geometry() const override { return geo_; }
    nand_done read(u32 die, u32 block, u32 planes, u32 page, std::span<u8> out, u64 start_ns,
                   std::span<nand_result> per_plane) override;
    nand_done read_part(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out,
                        u64 start_ns) override;
    void peek(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out) override;
    void prefetch(u32 die, u32 block, u32 page, u32 offset, u32 len) override;
    nand_done program(u32 die, u32 block, u32 planes, u32 page, std::span<const u8> in,
                      u64 start_ns, std::span<nand_result> per_plane) override;
    nand_done erase(u32 die, u32 block, u32 planes, u64 start_ns,
                    std::span<nand_result> per_plane) override;
    u64 transfer(u32 die, u32 bytes, u64 start_ns) override;

    nand_block_info block_info(u32 die, u32 block) const override;
    bool page_erased(u32 die, u32 block, u32 page) const override;
    void mark_grown_bad(u32 die, u32 block) override;
    void set_die_dead(u32 die, bool dead) override;
    bool die_dead(u32 die) const override;

    void set_timing(const nand_timing &t) override;
    nand_timing timing() const override;
    nand_counters counters() const override;

    int add_fault(const nand_fault &f) override;
    void clear_fault(int id) override;
    void clear_faults() override;

    void cut_power_at(nand_op op, u64 n, nand_cut_reach reach) override;
    void cut_power_now(nand_cut_reach reach) override;
    void power_on() override;
    bool powered() const override { return powered_.load(std::memory_order_acquire); }
    void on_cut(std::function<void()> fn) override;
    void on_hold_up(std::function<u64()> fn) override;
    void tear_programs_at_cut(bool on) override { tear_programs_.store(on); }
    nand_cut_info last_cut() const override;
    std::vector<std::string> model_error_log() const override;

  private:
    u64 block_index(u32 die, u32 block) const { return (u64)die * geo_.blocks + block; }
    u64 page_offset(u32 die, u32 block, u32 page) const
    {
        return (block_index(die, block) * geo_.pages_per_block + page) * pb_;
    }
    // The block's record, its factory mark taken on first use (die lock held).
    rec_head *rec(u32 die, u32 block) const;
    u8 *states(rec_head *r) const { return (u8 *)r + sizeof(rec_head); }
    u8 page_state(rec_head *r, u32 page) const { return (states(r)[page / 4] >> (page % 4 * 2)) & 3; }
    // A page above `page` is not erased (bits past the last page are zero).
    bool programmed_above(rec_head *r, u32 page) const
    {
        const u8 *st = states(r);
        u32 q = page + 1;
        for (; q < geo_.pages_per_block && q % 4; q++)
            if (page_state(r, q) != pg_erased) return true;
        for (; q < geo_.pages_per_block; q += 4)
            if (st[q / 4]) return true;
        return false;
    }
    void set_page_state(rec_head *r, u32 page, u8 st) const
    {
        u8 &b = states(r)[page / 4];
        b = (u8)((b & ~(3u << (page % 4 * 2))) | (u32)st << (page % 4 * 2));
    }

    bool valid(u32 die, u32 block, u32 planes, u32 page, size_t buf, bool data) const;
    nand_done refuse(nand_result r, u64 start_ns, u32 planes, std::span<nand_result> per_plane,
                     const std::string &what);
    void model_error(die_state *d, const std::string &what);
    bool cuts(nand_op op);
    fired match_fault(nand_op op, u32 die, u32 block, u32 page);
    nand_result bad(die_state &d, rec_head *r) const;
    // The result a dead die gives instead of the operation (die lock held).
    bool dead(die_state &d, u32 die) const
    {
        if (!dead_[die])
            return false;
        d.c.dead_die++;
        return true;
    }

    bool store_page(die_state &d, u32 die, u32 block, u32 page, const u8 *src);
    // `len` bytes from byte `off` of the page.
    void load_page(die_state &d, u32 die, u32 block, u32 page, u8 *dst, u32 off, u32 len) const;
    // The reads: `len` bytes from byte `off` of each plane's page, planes
    // one after the other in `out`.
    nand_done read_bytes(u32 die, u32 block, u32 planes, u32 page, u32 off, u32 len, u8 *out,
                         u64 start_ns, std::span<nand_result> per_plane);
    // Clears the block's pages; `keep` holds what a pending erase may have to
    // put back (its buffers in memory; in a file the room is not given back).
    void drop_block(die_state &d, u32 die, u32 block, rec_head *r, pending_op *keep);
    void give_back(die_state &d, u32 die, u32 block);
    void punch_pending(die_state &d, u32 die);

    // Pending operations (die lock held). A slot for the operation about to
    // run, holding the records of its blocks as they are.
    pending_op &pending_slot(die_state &d, u32 die, nand_op op, u32 block, u32 planes, u32 page,
                             u64 t0);
    bool erase_pending(const die_state &d, u32 block) const;
    void retire(die_state &d, u32 die, u64 now);
    void past(die_state &d, u32 die, pending_op &e);
    void undo(die_state &d, u32 die, pending_op &e);
    void tear(u32 die, const pending_op &e);
    // What the cut at `at` does to the die's pending operations.
    struct cut_counts {
        u32 torn = 0, undone = 0, finished = 0;
    };
    cut_counts settle(die_state &d, u32 die, u64 at);

    nand_done finish_dead(u64 at_ns, u32 planes, std::span<nand_result> per_plane);
    // The end of a program or erase: the die busy until `done`; the slot
    // kept while the operation is not past (or the cut came with it).
    nand_done finish_change(die_state &d, std::unique_lock<std::mutex> &lk, u32 die, pending_op &e,
                            u64 now, bool cut, nand_result all, u32 planes,
                            std::span<nand_result> per_plane);
    // The power goes at `at`: the first caller of a cut records it and
    // gets true; cut_instant() is the instant of the cut under way.
    bool begin_cut(u64 at, nand_cut_reach reach, std::string where);
    u64 cut_instant();
    void count_cut(const cut_counts &n);
    // Settles every die, then tells whoever asked (the first cutter only).
    void finish_cut();

    nand_geometry geo_;
    u32 pb_;
    u32 rec_bytes_ = 0;
    std::function<bool(u32, u32)> factory_bad_;
    std::unique_ptr<die_state[]> dies_;
    std::unique_ptr<chan_state[]> chans_;

    // A byte per die: in the mapped header of nand.blk, or in dead_mem_.
    // Read and written under the die's lock.
    std::vector<u8> dead_mem_;
    u8 *dead_ = nullptr;

    // Records: the whole nand.blk mapped (or anonymous memory).
    u8 *rec_map_ = nullptr;
    u64 rec_map_bytes_ = 0;
    u8 *recs_ = nullptr;
    // Data: nand.dat, written through with pwrite, read through each die's
    // bounded page cache (a mapping of the file would keep every page
    // written resident). -1 in memory.
    int data_fd_ = -1;
    int blk_fd_ = -1;
    u64 data_bytes_ = 0;
    u64 page_key(u32 block, u32 page) const { return (u64)block * geo_.pages_per_block + page; }
    u64 cache_key(u32 die, u32 block, u32 page) const
    {
        return block_index(die, block) * geo_.pages_per_block + page;
    }
    mutable std::mutex cache_mu_; // taken inside a die's lock, never the other way
    mutable page_cache cache_;

    std::atomic<u64> t_read_{0}, t_program_{0}, t_erase_{0}, t_xfer_{0};

    std::mutex fault_mu_;
    std::vector<fault_entry> faults_;
    std::atomic<int> nfaults_{0};
    int next_fault_id_ = 1;

    std::atomic<u8> cut_op_{0};
    std::atomic<u64> cut_left_{0};
    std::atomic<u8> cut_reach_{0}; // of the armed cut
    std::atomic<bool> powered_{true};
    mutable std::mutex cut_mu_; // a cut's start and its record
    u64 cut_at_ = 0;
    nand_cut_info cut_info_;
    std::mutex cb_mu_;
    std::vector<std::function<void()>> on_cut_;
    std::vector<std::function<u64()>> on_hold_up_;
    // A cut is under way (from its hold-up on) until power_on(): the first
    // cutter owns it, later ones find the power going.
    std::atomic<bool> cut_pending_{false};
    std::atomic<bool> tear_programs_{false}; // a failed hold-up, for tests
    u64 hold_up(u64 from);

    mutable std::mutex log_mu_;
    std::deque<std::string> log_;
    std::atomic<u64> stray_errors_{0}; // model errors with no die to count them on
};

nand_impl::~nand_impl()
{
    // What is still pending is past now: an erase's room goes with the rest.
    for (u32 i = 0; i < geo_.dies; i++)
        for (size_t k = dies_[i].pend_head; k < dies_[i].pend_n; k++)
            past(dies_[i], i, dies_[i].pend[k]);
    if (data_fd_ >= 0)
        for (u32 i = 0; i < geo_.dies; i++)
            punch_pending(dies_[i], i);
    if (rec_map_)
        munmap(rec_map_, rec_map_bytes_);
    if (data_fd_ >= 0)
        close(data_fd_);
    if (blk_fd_ >= 0)
        close(blk_fd_);
}

bool nand_impl::open_memory(std::string *why)
{
    rec_map_bytes_ = block_index(geo_.dies, 0) * rec_bytes_;
    void *m = mmap(nullptr, rec_map_bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        *why = std::string("cannot map the NAND block records: ") + strerror(errno);
        return false;
    }
    rec_map_ = recs_ = (u8 *)m;
    dead_mem_.assign(geo_.dies, 0);
    dead_ = dead_mem_.data();
    return true;
}

bool nand_impl::open_dir(const std::string &dir, std::string *why)
{
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    std::string blk_path = dir + "/nand.blk", dat_path = dir + "/nand.dat";
    u64 rec_bytes = hdr_bytes + block_index(geo_.dies, 0) * rec_bytes_;
    data_bytes_ = block_index(geo_.dies, 0) * geo_.pages_per_block * pb_;
    auto fail = [&](const std::string &what) {
        *why = what + ": " + strerror(errno);
        return false;
    };

    file_header want{};
    memcpy(want.magic, blk_magic, sizeof(blk_magic));
    want.record_bytes = rec_bytes_;
    want.channels = geo_.channels, want.dies = geo_.dies, want.planes = geo_.planes;
    want.blocks = geo_.blocks, want.pages_per_block = geo_.pages_per_block;
    want.sectors_per_page = geo_.sectors_per_page;

    blk_fd_ = ::open(blk_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (blk_fd_ < 0 && errno == ENOENT) {
        // A new card: each file made whole and put in place, the records
        // last. A data file alone that holds nothing is what a creation cut
        // short leaves; one with data is not taken for a new card.
        struct stat st;
        if (lstat(dat_path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_blocks)) {
            *why = dat_path + " exists without its block records " + blk_path;
            return false;
        }
        int fd = make_whole_file(AT_FDCWD, dat_path, nullptr, 0, data_bytes_, false);
        if (fd < 0) return fail("cannot create " + dat_path);
        close(fd);
        blk_fd_ = make_whole_file(AT_FDCWD, blk_path, &want, sizeof(want), rec_bytes, true);
    }
    if (blk_fd_ < 0)
        return fail("cannot open " + blk_path);
    // Two arrays on one image would each think they own its dies.
    if (flock_exclusive(blk_fd_) != 0) {
        *why = "the NAND image in " + dir + " is in use" + flock_holder(blk_fd_);
        return false;
    }
    struct stat bst, dst;
    if (fstat(blk_fd_, &bst) != 0)
        return fail("cannot stat " + blk_path);
    if (!S_ISREG(bst.st_mode)) {
        *why = blk_path + " is not a regular file";
        return false;
    }

    file_header have{};
    static const file_header none{};
    // No header: a record file of an older making that ended before its
    // header (nothing was recorded then).
    bool fresh = (u64)bst.st_size < sizeof(have) || !pread_all(blk_fd_, &have, sizeof(have), 0) ||
                 memcmp(&have, &none, sizeof(have)) == 0;

    data_fd_ = ::open(dat_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT : 0), 0644);
    if (data_fd_ < 0)
        return fail("cannot open " + dat_path);
    if (fstat(data_fd_, &dst) != 0)
        return fail("cannot stat " + dat_path);
    if (!S_ISREG(dst.st_mode)) {
        *why = dat_path + " is not a regular file";
        return false;
    }

    if (!fresh) {
        if (memcmp(have.magic, blk_magic, sizeof(blk_magic)) != 0) {
            *why = blk_path + " is not a NAND image";
            return false;
        }
        if (memcmp(&have, &want, sizeof(have)) != 0) {
            nand_geometry g{have.channels, have.dies, have.planes, have.blocks, have.pages_per_block,
                            have.sectors_per_page};
            *why = "the NAND image in " + dir + " has another geometry (" + geo_text(g) +
                   ") than asked for (" + geo_text(geo_) + ")";
            return false;
        }
        if ((u64)bst.st_size != rec_bytes || (u64)dst.st_size != data_bytes_) {
            *why = "the NAND files in " + dir + " have the wrong size";
            return false;
        }
    } else {
        // Nothing recorded yet: the files only grow to their size.
        if (((u64)bst.st_size < rec_bytes && ftruncate(blk_fd_, (off_t)rec_bytes) != 0) ||
            ((u64)dst.st_size < data_bytes_ && ftruncate(data_fd_, (off_t)data_bytes_) != 0))
            return fail("cannot size the NAND files in " + dir);
        if (!pwrite_all(blk_fd_, &want, sizeof(want), 0))
            return fail("cannot write " + blk_path);
    }

    // The records are written through a mapping: their room is reserved now,
    // so that a full disk fails here and not as a fault in the middle of an
    // operation. (A few bytes per block; the data file stays sparse.)
    if (fallocate(blk_fd_, 0, 0, (off_t)rec_bytes) != 0 && errno != EOPNOTSUPP)
        return fail("cannot reserve room for " + blk_path);
    void *m = mmap(nullptr, rec_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, blk_fd_, 0);
    if (m == MAP_FAILED)
        return fail("cannot map " + blk_path);
    rec_map_ = (u8 *)m;
    rec_map_bytes_ = rec_bytes;
    recs_ = rec_map_ + hdr_bytes;
    if (geo_.dies <= hdr_dead_max) {
        dead_ = rec_map_ + hdr_dead_off;
    } else {
        // More dies than the header has room for: dead ones stay so while open.
        dead_mem_.assign(geo_.dies, 0);
        dead_ = dead_mem_.data();
    }
    return true;
}

rec_head *nand_impl::rec(u32 die, u32 block) const
{
    auto *r = (rec_head *)(recs_ + block_index(die, block) * rec_bytes_);
    if (r->ready != rec_ready) {
        if (factory_bad_ && factory_bad_(die, block))
            r->flags |= bf_factory_bad;
        r->ready = rec_ready;
    }
    return r;
}

bool nand_impl::valid(u32 die, u32 block, u32 planes, u32 page, size_t buf, bool data) const
{
    return die < geo_.dies && planes >= 1 && planes <= geo_.planes && block % planes == 0 &&
           (u64)block + planes <= geo_.blocks && page < geo_.pages_per_block &&
           (!data || buf >= (size_t)planes * pb_);
}

void nand_impl::model_error(die_state *d, const std::string &what)
{
    if (d)
        d->c.model_errors++;
    else
        stray_errors_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(log_mu_);
    if (log_.size() == 32)
        log_.pop_front();
    log_.push_back(what);
}

nand_done nand_impl::refuse(nand_result r, u64 start_ns, u32 planes, std::span<nand_result> per_plane,
                            const std::string &what)
{
    model_error(nullptr, what);
    for (size_t p = 0; p < per_plane.size() && p < planes; p++)
        per_plane[p] = r;
    return {r, start_ns};
}

bool nand_impl::cuts(nand_op op)
{
    if (cut_op_.load(std::memory_order_relaxed) != (u8)op + 1)
        return false;
    u64 n = cut_left_.load();
    while (n && !cut_left_.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

fired nand_impl::match_fault(nand_op op, u32 die, u32 block, u32 page)
{
    fired out;
    if (nfaults_.load(std::memory_order_acquire) == 0)
        return out;
    std::lock_guard<std::mutex> g(fault_mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const nand_fault &f = it->f;
        if (f.op != op || (f.die >= 0 && (u32)f.die != die) || block < f.first_block ||
            block > f.last_block || (op != nand_op::erase && (page < f.first_page || page > f.last_page)))
            continue;
        if (f.live && !f.live()) continue;
        it->matches++;
        if (f.mode == nand_fault::when::every_nth && it->matches % std::max(f.nth, 1u) != 0)
            continue;
        out = {true, f.result, f.latency_ns};
        if (f.mode == nand_fault::when::once) {
            faults_.erase(it);
            nfaults_.store((int)faults_.size(), std::memory_order_release);
        }
        break;
    }
    return out;
}

nand_result nand_impl::bad(die_state &d, rec_head *r) const
{
    if (r->flags & bf_factory_bad) {
        d.c.factory_bad++;
        return nand_result::bad_block;
    }
    if (r->flags & bf_grown_bad) {
        d.c.grown_bad++;
        return nand_result::bad_block;
    }
    return nand_result::ok;
}

bool nand_impl::store_page(die_state &d, u32 die, u32 block, u32 page, const u8 *src)
{
    if (data_fd_ >= 0) {
        u64 off = page_offset(die, block, page);
        const u64 key = cache_key(die, block, page);
        if (!pwrite_all(data_fd_, src, pb_, off)) {
            // What the file holds there is not known now.
            std::lock_guard<std::mutex> ck(cache_mu_);
            cache_.drop(key);
            return false;
        }
        std::lock_guard<std::mutex> ck(cache_mu_);
        if (u8 *c = cache_.put(key)) memcpy(c, src, pb_);
        return true;
    }
    u8 *buf = d.pages.find(block, page);
    if (!buf) {
        if (!(buf = d.slab.get(pb_))) return false;
        d.pages.set(block, page, buf);
    }
    memcpy(buf, src, pb_);
    return true;
}

void nand_impl::load_page(die_state &d, u32 die, u32 block, u32 page, u8 *dst, u32 off,
                          u32 len) const
{
    if (data_fd_ >= 0) {
        const u64 key = cache_key(die, block, page);
        // The file is read without the cache's lock, so that other dies'
        // reads go on meanwhile; this die's lock keeps the page as it is.
        u32 slot = 0;
        bool fill;
        {
            std::lock_guard<std::mutex> ck(cache_mu_);
            if (const u8 *c = cache_.get(key)) {
                memcpy(dst, c + off, len);
                return;
            }
            fill = cache_.missed_before(key) && cache_.reserve(&slot);
        }
        if (!fill) {
            if (!pread_all(data_fd_, dst, len, page_offset(die, block, page) + off))
                memset(dst, 0, len);
            return;
        }
        u8 *c = cache_.slot(slot);
        const bool got = pread_all(data_fd_, c, pb_, page_offset(die, block, page));
        if (got)
            memcpy(dst, c + off, len);
        else
            memset(dst, 0, len);
        std::lock_guard<std::mutex> ck(cache_mu_);
        if (got)
            cache_.publish(slot, key);
        else
            cache_.release(slot);
    } else {
        if (const u8 *b = d.pages.find(block, page))
            memcpy(dst, b + off, len);
        else
            memset(dst, 0, len);
    }
}

void nand_impl::drop_block(die_state &d, u32 die, u32 block, rec_head *r, pending_op *keep)
{
    u32 n = (geo_.pages_per_block + 3) / 4;
    const u8 *st = states(r);
    if (std::all_of(st, st + n, [](u8 b) { return b == 0; }))
        return;
    if (data_fd_ >= 0) {
        {
            std::lock_guard<std::mutex> ck(cache_mu_);
            if (!cache_.empty())
                for (u32 p = 0; p < geo_.pages_per_block; p++)
                    if (page_state(r, p) != pg_erased) cache_.drop(cache_key(die, block, p));
        }
        if (keep)
            keep->give_planes |= 1u << (block - keep->block);
        else
            give_back(d, die, block);
    } else {
        for (u32 p = 0; p < geo_.pages_per_block; p++) {
            u8 *b = d.pages.find(block, p);
            if (!b) continue;
            if (keep)
                keep->bufs.emplace_back(page_key(block, p), b);
            else
                d.slab.put(b);
            d.pages.set(block, p, nullptr);
        }
    }
    memset(states(r), 0, n);
}

// Only to give the space back; erased pages are never read.
void nand_impl::give_back(die_state &d, u32 die, u32 block)
{
    if (d.unpunched_bits.empty()) d.unpunched_bits.resize((geo_.blocks + 63) / 64);
    u64 &w = d.unpunched_bits[block / 64], bit = 1ull << (block % 64);
    if (!(w & bit)) {
        w |= bit;
        d.unpunched.push_back(block);
    }
    if (d.unpunched.size() >= punch_batch) punch_pending(d, die);
}

// Die lock held (or the array going). Only pages still erased lose their
// room; whole erased blocks next to each other go in one call.
void nand_impl::punch_pending(die_state &d, u32 die)
{
    std::vector<u32> &v = d.unpunched;
    std::sort(v.begin(), v.end());
    const u32 ppb = geo_.pages_per_block;
    u64 run_at = 0, run_len = 0;
    auto punch = [&](u64 off, u64 len) {
        if (run_len && run_at + run_len == off) {
            run_len += len;
            return;
        }
        if (run_len)
            fallocate(data_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)run_at,
                      (off_t)run_len);
        run_at = off, run_len = len;
    };
    for (u32 b : v) {
        d.unpunched_bits[b / 64] &= ~(1ull << (b % 64));
        rec_head *r = rec(die, b);
        for (u32 p = 0; p < ppb;) {
            if (page_state(r, p) != pg_erased) {
                p++;
                continue;
            }
            u32 q = p + 1;
            while (q < ppb && page_state(r, q) == pg_erased)
                q++;
            punch(page_offset(die, b, p), (u64)(q - p) * pb_);
            p = q;
        }
    }
    punch(~0ull, 0);
    v.clear();
}

std::string where(const char *op, u32 die, u32 block, u32 page, bool with_page = true)
{
    return std::string(op) + " of die " + std::to_string(die) + " block " + std::to_string(block) +
           (with_page ? " page " + std::to_string(page) : std::string());
}

bool passes(const fired &f) { return !f.hit || f.result == nand_result::ok || f.result == nand_result::corrected; }

// ---------------------------------------------------------------- operations

nand_done nand_impl::read(u32 die, u32 block, u32 planes, u32 page, std::span<u8> out,
                          u64 start_ns, std::span<nand_result> per_plane)
{
    if (!valid(die, block, planes, page, out.size(), true))
        return refuse(nand_result::uncorrectable, start_ns, planes, per_plane,
                      where("read", die, block, page) + ": bad address or buffer");
    return read_bytes(die, block, planes, page, 0, pb_, out.data(), start_ns, per_plane);
}

nand_done nand_impl::read_part(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out,
                               u64 start_ns)
{
    if (!valid(die, block, 1, page, 0, false) || offset > pb_ || out.size() > pb_ - offset)
        return refuse(nand_result::uncorrectable, start_ns, 1, {},
                      where("read", die, block, page) + ": bad address or buffer");
    return read_bytes(die, block, 1, page, offset, (u32)out.size(), out.data(), start_ns, {});
}

void nand_impl::peek(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out)
{
    if (!valid(die, block, 1, page, 0, false) || offset > pb_ || out.size() > pb_ - offset) {
        memset(out.data(), 0, out.size());
        return;
    }
    die_state &d = dies_[die];
    std::lock_guard<std::mutex> lk(d.mu);
    rec_head *r = rec(die, block);
    const u8 st = page_state(r, page);
    if (st == pg_programmed && !(r->flags & bf_partly_erased))
        load_page(d, die, block, page, out.data(), offset, (u32)out.size());
    else
        memset(out.data(), st == pg_erased ? 0xff : 0, out.size());
}

void nand_impl::prefetch(u32 die, u32 block, u32 page, u32 offset, u32 len)
{
    if (die >= geo_.dies || block >= geo_.blocks || page >= geo_.pages_per_block || offset > pb_)
        return;
    len = std::min(len, pb_ - offset);
    // The block's record, which the read looks at first.
    __builtin_prefetch(recs_ + block_index(die, block) * rec_bytes_);
    die_state &d = dies_[die];
    const u8 *src;
    if (data_fd_ >= 0) {
        // The buffer may go (an erase, an eviction) once the lock is let
        // go: a fetch of memory that is no longer the page's is harmless.
        std::lock_guard<std::mutex> ck(cache_mu_);
        src = cache_.get(cache_key(die, block, page));
    } else {
        src = d.pages.peek_unlocked(block, page);
    }
    if (!src) return;
    src += offset;
    for (u32 o = 0; o < len; o += 64)
        __builtin_prefetch(src + o);
}

nand_done nand_impl::read_bytes(u32 die, u32 block, u32 planes, u32 page, u32 off, u32 len,
                                u8 *out, u64 start_ns, std::span<nand_result> per_plane)
{
    die_state &d = dies_[die];
    std::unique_lock<std::mutex> lk(d.mu);
    if (!powered())
        return finish_dead(start_ns, planes, per_plane);
    bool cut = cuts(nand_op::read);
    u64 t0 = std::max(start_ns, d.busy_until), extra = 0;
    nand_result all = nand_result::ok;
    for (u32 p = 0; p < planes; p++) {
        u32 b = block + p;
        u8 *dst = out + (size_t)p * len;
        rec_head *r = rec(die, b);
        d.c.reads++;
        nand_result res = dead(d, die) ? nand_result::uncorrectable : bad(d, r);
        if (res == nand_result::ok) {
            fired f = match_fault(nand_op::read, die, b, page);
            if (f.hit)
                d.c.faults_fired++, extra = std::max(extra, f.latency_ns);
            if (!passes(f))
                res = f.result;
            else if (r->flags & bf_partly_erased)
                res = nand_result::partly_erased;
            else if (page_state(r, page) == pg_erased)
                res = nand_result::erased;
            else if (page_state(r, page) == pg_torn)
                res = nand_result::uncorrectable;
            else {
                load_page(d, die, b, page, dst, off, len);
                d.c.bytes_read += len;
                res = f.hit ? f.result : nand_result::ok;
            }
        }
        if (res == nand_result::erased || res == nand_result::partly_erased)
            memset(dst, 0xff, len);
        else if (res != nand_result::ok && res != nand_result::corrected)
            memset(dst, 0, len);
        if (p < per_plane.size())
            per_plane[p] = res;
        all = worse(all, res);
    }
    d.busy_until = t0 + t_read_.load(std::memory_order_relaxed) + extra;
    if (cut && !cut_pending_.exchange(true)) {
        // A read tears nothing of its own; the other dies' work is cut.
        lk.unlock();
        const u64 at = hold_up(t0);
        if (begin_cut(at, (nand_cut_reach)cut_reach_.load(), where("read", die, block, page)))
            finish_cut();
        return finish_dead(t0, planes, per_plane);
    }
    return {all, all == nand_result::hang ? ~0ull : d.busy_until};
}

// What a program or erase does to one plane, decided before anything changes.
enum class act : u8 { none, refuse_erased, refuse_order, fail, change };

nand_done nand_impl::program(u32 die, u32 block, u32 planes, u32 page, std::span<const u8> in,
                             u64 start_ns, std::span<nand_result> per_plane)
{
    if (!valid(die, block, planes, page, in.size(), true))
        return refuse(nand_result::program_failed, start_ns, planes, per_plane,
                      where("program", die, block, page) + ": bad address or buffer");
    die_state &d = dies_[die];
    std::unique_lock<std::mutex> lk(d.mu);
    if (!powered())
        return finish_dead(start_ns, planes, per_plane);
    bool cut = cuts(nand_op::program);
    const u64 now = plat::clock_now_ns();
    retire(d, die, now);
    u64 t0 = std::max(start_ns, d.busy_until), extra = 0;
    nand_result res[32];
    act what[32];
    for (u32 p = 0; p < planes; p++) {
        u32 b = block + p;
        rec_head *r = rec(die, b);
        d.c.programs++;
        const bool gone = dead(d, die);
        res[p] = gone ? nand_result::program_failed : bad(d, r);
        what[p] = act::none;
        if (gone || res[p] != nand_result::ok) continue;
        fired f = match_fault(nand_op::program, die, b, page);
        if (f.hit) d.c.faults_fired++, extra = std::max(extra, f.latency_ns);
        if (!passes(f)) {
            res[p] = f.result;
            what[p] = act::fail;
        } else if ((r->flags & bf_partly_erased) || page_state(r, page) != pg_erased) {
            what[p] = act::refuse_erased;
        } else if (programmed_above(r, page)) {
            what[p] = act::refuse_order;
        } else {
            res[p] = f.hit ? f.result : nand_result::ok;
            what[p] = act::change;
        }
    }
    pending_op &e = pending_slot(d, die, nand_op::program, block, planes, page, t0);
    e.done_ns = t0 + t_program_.load(std::memory_order_relaxed) + extra;
    const bool keep = cut || e.done_ns > now;
    nand_result all = nand_result::ok;
    for (u32 p = 0; p < planes; p++) {
        u32 b = block + p;
        rec_head *r = rec(die, b);
        switch (what[p]) {
        case act::none:
            break;
        case act::fail:
            // A failed program leaves nothing usable, and nothing erased.
            if (res[p] == nand_result::program_failed && !(r->flags & bf_partly_erased) &&
                page_state(r, page) == pg_erased)
                set_page_state(r, page, pg_torn);
            break;
        case act::refuse_erased:
            model_error(&d, where("program", die, b, page) + ": the page is not erased");
            res[p] = nand_result::program_failed;
            break;
        case act::refuse_order:
            model_error(&d, where("program", die, b, page) +
                                ": out of order, a later page of the block is programmed");
            res[p] = nand_result::program_failed;
            break;
        case act::change:
            // Data a pending erase may have to put back is kept first.
            if (keep && data_fd_ >= 0 && erase_pending(d, b)) {
                e.old_data.resize((size_t)planes * pb_);
                if (pread_all(data_fd_, e.old_data.data() + (size_t)p * pb_, pb_,
                              page_offset(die, b, page)))
                    e.old_planes |= 1u << p;
            }
            if (!store_page(d, die, b, page, in.data() + (size_t)p * pb_)) {
                // The host's disk, not the die: what the file holds there
                // is not known, so the page reads as a failed program's.
                model_error(&d, where("program", die, b, page) + ": cannot write the data file: " +
                                    std::strerror(errno));
                set_page_state(r, page, pg_torn);
                res[p] = nand_result::program_failed;
                break;
            }
            set_page_state(r, page, pg_programmed);
            d.c.bytes_programmed += pb_;
            e.done_planes |= 1u << p;
            break;
        }
        if (p < per_plane.size()) per_plane[p] = res[p];
        all = worse(all, res[p]);
    }
    return finish_change(d, lk, die, e, now, cut, all, planes, per_plane);
}

nand_done nand_impl::finish_change(die_state &d, std::unique_lock<std::mutex> &lk, u32 die,
                                   pending_op &e, u64 now, bool cut, nand_result all, u32 planes,
                                   std::span<nand_result> per_plane)
{
    d.busy_until = e.done_ns;
    // Another cut under way (in its hold-up) takes this operation as any other.
    if (cut && cut_pending_.exchange(true)) cut = false;
    if (!cut) {
        if (e.done_ns > now)
            d.pend_n++;
        else
            past(d, die, e);
        return {all, all == nand_result::hang ? ~0ull : d.busy_until};
    }
    std::string at_op = where(e.op == nand_op::erase ? "erase" : "program", die, e.block, e.page,
                              e.op != nand_op::erase);
    u64 from = e.t0;
    const bool finished = e.op == nand_op::program && (finish_at_cut || !tear_programs_.load());
    if (finished) {
        // Its data is in the controller's SRAM: the hold-up ends this
        // program first, and the cut finds it done.
        from = e.done_ns;
        if (e.done_ns > now)
            d.pend_n++;
        else
            past(d, die, e);
    } else {
        d.pend_n++;
        // Torn whatever the hold-up does next: it came with the cut (and is
        // never retired as done meanwhile).
        e.cutting = true;
    }
    const u64 t0 = e.t0;
    lk.unlock();
    const u64 at = hold_up(from);
    if (begin_cut(at, (nand_cut_reach)cut_reach_.load(), std::move(at_op))) {
        if (finished) count_cut({0, 0, 1});
        finish_cut();
    }
    return finish_dead(t0, planes, per_plane);
}

nand_done nand_impl::erase(u32 die, u32 block, u32 planes, u64 start_ns,
                           std::span<nand_result> per_plane)
{
    if (!valid(die, block, planes, 0, 0, false))
        return refuse(nand_result::erase_failed, start_ns, planes, per_plane,
                      where("erase", die, block, 0, false) + ": bad address");
    die_state &d = dies_[die];
    std::unique_lock<std::mutex> lk(d.mu);
    if (!powered())
        return finish_dead(start_ns, planes, per_plane);
    bool cut = cuts(nand_op::erase);
    const u64 now = plat::clock_now_ns();
    retire(d, die, now);
    u64 t0 = std::max(start_ns, d.busy_until), extra = 0;
    nand_result res[32];
    act what[32];
    for (u32 p = 0; p < planes; p++) {
        u32 b = block + p;
        rec_head *r = rec(die, b);
        d.c.erases++;
        const bool gone = dead(d, die);
        res[p] = gone ? nand_result::erase_failed : bad(d, r);
        what[p] = act::none;
        if (gone || res[p] != nand_result::ok) continue;
        fired f = match_fault(nand_op::erase, die, b, 0);
        if (f.hit) d.c.faults_fired++, extra = std::max(extra, f.latency_ns);
        if (!passes(f)) {
            res[p] = f.result;
            what[p] = act::fail;
        } else {
            res[p] = f.hit ? f.result : nand_result::ok;
            what[p] = act::change;
        }
    }
    pending_op &e = pending_slot(d, die, nand_op::erase, block, planes, 0, t0);
    e.done_ns = t0 + t_erase_.load(std::memory_order_relaxed) + extra;
    const bool keep = cut || e.done_ns > now;
    nand_result all = nand_result::ok;
    for (u32 p = 0; p < planes; p++) {
        u32 b = block + p;
        rec_head *r = rec(die, b);
        if (what[p] == act::fail && res[p] == nand_result::erase_failed) {
            // A failed erase stopped part way.
            r->flags |= bf_partly_erased, r->erase_count++;
        } else if (what[p] == act::change) {
            // Marked first: an image left during the erase reads partly erased.
            r->flags |= bf_partly_erased;
            drop_block(d, die, b, r, keep ? &e : nullptr);
            r->erase_count++;
            r->flags &= (u8)~bf_partly_erased;
            e.done_planes |= 1u << p;
        }
        if (p < per_plane.size()) per_plane[p] = res[p];
        all = worse(all, res[p]);
    }
    return finish_change(d, lk, die, e, now, cut, all, planes, per_plane);
}

u64 nand_impl::transfer(u32 die, u32 bytes, u64 start_ns)
{
    if (die >= geo_.dies || !powered())
        return start_ns;
    u64 len = (u64)bytes * t_xfer_.load(std::memory_order_relaxed) / 1024;
    std::atomic<u64> &busy = chans_[die % geo_.channels].busy_until;
    u64 cur = busy.load(std::memory_order_relaxed), end;
    do
        end = std::max(start_ns, cur) + len;
    while (!busy.compare_exchange_weak(cur, end, std::memory_order_relaxed));
    return end;
}

nand_done nand_impl::finish_dead(u64 at_ns, u32 planes, std::span<nand_result> per_plane)
{
    for (size_t p = 0; p < per_plane.size() && p < planes; p++)
        per_plane[p] = nand_result::dead;
    return {nand_result::dead, at_ns};
}

// ---------------------------------------------------------------- pending operations

pending_op &nand_impl::pending_slot(die_state &d, u32 die, nand_op op, u32 block, u32 planes,
                                    u32 page, u64 t0)
{
    if (d.pend_n == d.pend.size()) d.pend.emplace_back();
    pending_op &e = d.pend[d.pend_n];
    e.op = op, e.block = block, e.page = page, e.planes = planes;
    e.done_planes = e.old_planes = e.give_planes = 0;
    e.cutting = false;
    e.t0 = t0, e.done_ns = t0;
    e.bufs.clear();
    e.recs.resize((size_t)planes * rec_bytes_);
    for (u32 p = 0; p < planes; p++)
        memcpy(e.recs.data() + (size_t)p * rec_bytes_, rec(die, block + p), rec_bytes_);
    return e;
}

bool nand_impl::erase_pending(const die_state &d, u32 block) const
{
    for (size_t i = d.pend_head; i < d.pend_n; i++) {
        const pending_op &e = d.pend[i];
        if (e.op == nand_op::erase && block >= e.block && block < e.block + e.planes) return true;
    }
    return false;
}

void nand_impl::retire(die_state &d, u32 die, u64 now)
{
    while (d.pend_head < d.pend_n && d.pend[d.pend_head].done_ns <= now &&
           !d.pend[d.pend_head].cutting)
        past(d, die, d.pend[d.pend_head++]);
    if (d.pend_head == d.pend_n) d.pend_head = d.pend_n = 0;
}

// The operation is behind the die (done, or torn): an erase gives up what it
// took away.
void nand_impl::past(die_state &d, u32 die, pending_op &e)
{
    if (e.op != nand_op::erase) return;
    for (auto &kv : e.bufs)
        d.slab.put(kv.second);
    e.bufs.clear();
    for (u32 p = 0; p < e.planes; p++)
        if (e.give_planes & (1u << p)) give_back(d, die, e.block + p);
    e.give_planes = 0;
}

// The operation never started: its blocks as they were before it.
void nand_impl::undo(die_state &d, u32 die, pending_op &e)
{
    for (u32 p = 0; p < e.planes; p++) {
        const u32 b = e.block + p;
        if (e.op == nand_op::program && (e.done_planes & (1u << p))) {
            if (data_fd_ < 0) {
                if (u8 *buf = d.pages.find(b, e.page)) {
                    d.slab.put(buf);
                    d.pages.set(b, e.page, nullptr);
                }
            } else {
                {
                    std::lock_guard<std::mutex> ck(cache_mu_);
                    cache_.drop(cache_key(die, b, e.page));
                }
                if (e.old_planes & (1u << p))
                    pwrite_all(data_fd_, e.old_data.data() + (size_t)p * pb_, pb_,
                               page_offset(die, b, e.page));
            }
        }
        memcpy(rec(die, b), e.recs.data() + (size_t)p * rec_bytes_, rec_bytes_);
    }
    for (auto &kv : e.bufs)
        d.pages.set((u32)(kv.first / geo_.pages_per_block), (u32)(kv.first % geo_.pages_per_block),
                    kv.second);
    e.bufs.clear();
    e.give_planes = 0;
}

// The operation was cut: a program leaves its pages and the pages it could
// still disturb unreadable, an erase leaves its blocks partly erased.
void nand_impl::tear(u32 die, const pending_op &e)
{
    for (u32 p = 0; p < e.planes; p++) {
        if (!(e.done_planes & (1u << p))) continue;
        rec_head *r = rec(die, e.block + p);
        if (e.op == nand_op::erase) {
            r->flags |= bf_partly_erased;
            continue;
        }
        set_page_state(r, e.page, pg_torn);
        for (u32 w : nand_unstable_pages(e.page, geo_.pages_per_block))
            if (page_state(r, w) == pg_programmed)
                set_page_state(r, w, pg_torn);
    }
}

// Latest first, so that an undone operation finds the blocks as it left them.
nand_impl::cut_counts nand_impl::settle(die_state &d, u32 die, u64 at)
{
    u32 torn = 0, undone = 0, finished = 0;
    for (size_t i = d.pend_n; i-- > d.pend_head;) {
        pending_op &e = d.pend[i];
        const bool running = e.t0 <= at && at < e.done_ns;
        if (running && e.op == nand_op::program && !tear_programs_.load()) {
            // The hold-up finishes it from the SRAM; what is queued behind
            // it still never runs.
            past(d, die, e);
            finished++;
        } else if (e.cutting || running) {
            tear(die, e);
            past(d, die, e);
            torn++;
        } else if (e.t0 > at) {
            undo(d, die, e);
            undone++;
        } else {
            past(d, die, e);
        }
    }
    d.pend_head = d.pend_n = 0;
    return {torn, undone, finished};
}

// ---------------------------------------------------------------- power

bool nand_impl::begin_cut(u64 at, nand_cut_reach reach, std::string where)
{
    std::lock_guard<std::mutex> g(cut_mu_);
    if (!powered_.load()) return false;
    powered_.store(false, std::memory_order_release);
    cut_op_.store(0);
    cut_at_ = at;
    cut_info_ = {reach, std::move(where), 0, 0, 0};
    return true;
}

u64 nand_impl::cut_instant()
{
    std::lock_guard<std::mutex> g(cut_mu_);
    return cut_at_;
}

void nand_impl::count_cut(const cut_counts &n)
{
    std::lock_guard<std::mutex> g(cut_mu_);
    cut_info_.torn += n.torn;
    cut_info_.never_started += n.undone;
    cut_info_.finished += n.finished;
}

// Each die is settled once its operation in progress (if any) has let go of
// it; then the callbacks, with every die as the cut left it.
void nand_impl::finish_cut()
{
    const u64 at = cut_instant();
    for (u32 i = 0; i < geo_.dies; i++) {
        std::unique_lock<std::mutex> g(dies_[i].mu);
        auto n = settle(dies_[i], i, at);
        g.unlock();
        count_cut(n);
    }
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> g(cb_mu_);
        fns = on_cut_;
    }
    for (auto &fn : fns)
        fn();
}

void nand_impl::cut_power_at(nand_op op, u64 n, nand_cut_reach reach)
{
    cut_op_.store(0);
    cut_reach_.store((u8)reach);
    cut_left_.store(n);
    if (n)
        cut_op_.store((u8)((u8)op + 1));
}

void nand_impl::cut_power_now(nand_cut_reach reach)
{
    if (cut_pending_.exchange(true)) return;
    const u64 at = hold_up(plat::clock_now_ns());
    if (begin_cut(at, reach, "")) finish_cut();
}

// The power goes when the last hold-up operation ends.
u64 nand_impl::hold_up(u64 from)
{
    std::vector<std::function<u64()>> fns;
    {
        std::lock_guard<std::mutex> g(cb_mu_);
        fns = on_hold_up_;
    }
    u64 at = from;
    for (auto &fn : fns)
        at = std::max(at, fn());
    return std::max(at, plat::clock_now_ns());
}

void nand_impl::power_on()
{
    std::lock_guard<std::mutex> g(cut_mu_);
    cut_op_.store(0);
    cut_left_.store(0);
    cut_pending_.store(false);
    powered_.store(true, std::memory_order_release);
}

void nand_impl::on_cut(std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(cb_mu_);
    on_cut_.push_back(std::move(fn));
}

void nand_impl::on_hold_up(std::function<u64()> fn)
{
    std::lock_guard<std::mutex> g(cb_mu_);
    on_hold_up_.push_back(std::move(fn));
}

nand_cut_info nand_impl::last_cut() const
{
    std::lock_guard<std::mutex> g(cut_mu_);
    return cut_info_;
}

// ---------------------------------------------------------------- the rest

nand_block_info nand_impl::block_info(u32 die, u32 block) const
{
    if (die >= geo_.dies || block >= geo_.blocks)
        return {};
    std::lock_guard<std::mutex> g(dies_[die].mu);
    rec_head *r = rec(die, block);
    return {r->erase_count, (r->flags & bf_factory_bad) != 0, (r->flags & bf_grown_bad) != 0};
}

bool nand_impl::page_erased(u32 die, u32 block, u32 page) const
{
    if (die >= geo_.dies || block >= geo_.blocks || page >= geo_.pages_per_block) return false;
    std::lock_guard<std::mutex> g(dies_[die].mu);
    rec_head *r = rec(die, block);
    return !(r->flags & bf_partly_erased) && page_state(r, page) == pg_erased &&
           !programmed_above(r, page);
}

void nand_impl::mark_grown_bad(u32 die, u32 block)
{
    if (die >= geo_.dies || block >= geo_.blocks)
        return;
    std::lock_guard<std::mutex> g(dies_[die].mu);
    if (powered())
        rec(die, block)->flags |= bf_grown_bad;
}

void nand_impl::set_die_dead(u32 die, bool dead)
{
    if (die >= geo_.dies)
        return;
    std::lock_guard<std::mutex> g(dies_[die].mu);
    dead_[die] = dead ? 1 : 0;
}

bool nand_impl::die_dead(u32 die) const
{
    if (die >= geo_.dies)
        return false;
    std::lock_guard<std::mutex> g(dies_[die].mu);
    return dead_[die] != 0;
}

void nand_impl::set_timing(const nand_timing &t)
{
    t_read_.store(t.read_ns, std::memory_order_relaxed);
    t_program_.store(t.program_ns, std::memory_order_relaxed);
    t_erase_.store(t.erase_ns, std::memory_order_relaxed);
    t_xfer_.store(t.transfer_ns_per_kib, std::memory_order_relaxed);
}

nand_timing nand_impl::timing() const
{
    nand_timing t;
    t.read_ns = t_read_.load(std::memory_order_relaxed);
    t.program_ns = t_program_.load(std::memory_order_relaxed);
    t.erase_ns = t_erase_.load(std::memory_order_relaxed);
    t.transfer_ns_per_kib = t_xfer_.load(std::memory_order_relaxed);
    return t;
}

nand_counters nand_impl::counters() const
{
    nand_counters s;
    for (u32 i = 0; i < geo_.dies; i++) {
        std::lock_guard<std::mutex> g(dies_[i].mu);
        const nand_counters &c = dies_[i].c;
        s.reads += c.reads, s.programs += c.programs, s.erases += c.erases;
        s.bytes_read += c.bytes_read, s.bytes_programmed += c.bytes_programmed;
        s.factory_bad += c.factory_bad, s.grown_bad += c.grown_bad;
        s.faults_fired += c.faults_fired, s.model_errors += c.model_errors;
        s.dead_die += c.dead_die;
    }
    s.model_errors += stray_errors_.load(std::memory_order_relaxed);
    return s;
}

// A result the operation can give, a die the array has, ranges that hold
// something; `ok` only as extra latency.
bool fault_means_something(const nand_fault &f, u32 dies)
{
    if (f.die < -1 || (f.die >= 0 && (u32)f.die >= dies) || f.first_block > f.last_block ||
        f.first_page > f.last_page || (f.mode == nand_fault::when::every_nth && !f.nth))
        return false;
    switch (f.result) {
    case nand_result::ok:
        return f.latency_ns != 0;
    case nand_result::corrected:
    case nand_result::erased:
    case nand_result::partly_erased:
    case nand_result::uncorrectable:
        return f.op == nand_op::read;
    case nand_result::program_failed:
        return f.op == nand_op::program;
    case nand_result::erase_failed:
        return f.op == nand_op::erase;
    case nand_result::timeout:
    case nand_result::bad_block:
    case nand_result::hang:
        return true;
    case nand_result::dead:
        return false; // power is cut, not injected
    }
    return false;
}

int nand_impl::add_fault(const nand_fault &f)
{
    if (!fault_means_something(f, geo_.dies)) return -EINVAL;
    std::lock_guard<std::mutex> g(fault_mu_);
    int id = next_fault_id_++;
    faults_.push_back({id, f, 0});
    nfaults_.store((int)faults_.size(), std::memory_order_release);
    return id;
}

void nand_impl::clear_fault(int id)
{
    std::lock_guard<std::mutex> g(fault_mu_);
    std::erase_if(faults_, [id](const fault_entry &e) { return e.id == id; });
    nfaults_.store((int)faults_.size(), std::memory_order_release);
}

void nand_impl::clear_faults()
{
    std::lock_guard<std::mutex> g(fault_mu_);
    faults_.clear();
    nfaults_.store(0, std::memory_order_release);
}

std::vector<std::string> nand_impl::model_error_log() const
{
    std::lock_guard<std::mutex> g(log_mu_);
    return {log_.begin(), log_.end()};
}

} // namespace

std::unique_ptr<nand_array> nand_array::open(const nand_geometry &geo, const std::string &dir,
                                             std::function<bool(u32 die, u32 block)> factory_bad,
                                             std::string *why, u64 cache_bytes)
{
    std::string scratch;
    if (!why)
        why = &scratch;
    // Pages up to 1024 sectors (a slab chunk holds at least one), planes up
    // to 32 (a bit each), and a card that its files can address.
    u64 pages = 0, bytes = 0;
    if (!geo.channels || !geo.dies || !geo.planes || geo.planes > 32 || !geo.blocks ||
        !geo.pages_per_block || !geo.sectors_per_page || geo.sectors_per_page > 1024 ||
        __builtin_mul_overflow((u64)geo.dies * geo.blocks, geo.pages_per_block, &pages) ||
        __builtin_mul_overflow(pages, (u64)geo.page_bytes(), &bytes) || bytes >> 62) {
        *why = "impossible NAND geometry: " + geo_text(geo);
        return nullptr;
    }
    auto a = std::make_unique<nand_impl>(geo, std::move(factory_bad), cache_bytes);
    if (!(dir.empty() ? a->open_memory(why) : a->open_dir(dir, why)))
        return nullptr;
    return a;
}

} // namespace ncxcard
