// The NOR flash chip model.
#include "card/nor_flash.h"

#include <algorithm>
#include <cstring>

#include "plat/clock.h"

namespace ncxcard
{

// Uniform chip: one region from address 0 whose sectors are all block_size long.
nor_flash::nor_flash(image &img, u64 size) : nor_flash(img, size, {{0, block_size}}) {}

// The lookups below count on at least one region, the first starting at 0, and starts in ascending
// order. A region runs up to the start of the next, the last one up to size.
nor_flash::nor_flash(image &img, u64 size, std::vector<nor_sector_region> sectors)
    : size_(size), sectors_(std::move(sectors)), store_(img.get_blob("nor", size, 0xff))
{
    size_t n = 0;
    for (size_t i = 0; i < sectors_.size(); i++) {
        first_index_.push_back(n);
        u64 end = i + 1 < sectors_.size() ? sectors_[i + 1].start : size_;
        // Rounds up so that a partial sector at the end gets its own lock flag: 100 bytes in units
        // of 32 make 4 sectors.
        n += (end - sectors_[i].start + sectors_[i].unit - 1) / sectors_[i].unit;
    }
    unlocked_.assign(n, false);
    if (!store_) {
        // The folder cannot keep it: a chip that loses what it is given
        // would lie, so it answers as a dead one.
        store_ = own_.get_blob("nor", size, 0xff);
        // Dead only when the image is meant to persist; otherwise the private blob simply stands
        // in.
        no_store_ = img.persistent();
        dead_ = no_store_.load();
    }
}

size_t nor_flash::sector_index(u64 addr) const
{
    // Searches from the last region down to the one holding addr. With regions at 0 (unit 64) and
    // 256 (unit 16), address 300 falls in the second: 4 + 44 / 16 gives sector 6, which starts at
    // 288. Callers check addr against size_ first.
    size_t r = sectors_.size() - 1;
    while (r && sectors_[r].start > addr)
        r--;
    return first_index_[r] + (addr - sectors_[r].start) / sectors_[r].unit;
}

u64 nor_flash::sector_start(u64 addr) const
{
    size_t r = sectors_.size() - 1;
    while (r && sectors_[r].start > addr)
        r--;
    return addr - (addr - sectors_[r].start) % sectors_[r].unit;
}

u64 nor_flash::sector_len(u64 addr) const
{
    size_t r = sectors_.size() - 1;
    while (r && sectors_[r].start > addr)
        r--;
    // The last sector may be cut short by the end of the chip.
    return std::min(sectors_[r].unit, size_ - sector_start(addr));
}

// Counts down as it tests, so call it once per operation, and only for one that would otherwise go
// through. Ranges are half open. Skip 2 with count 1 lets two overlapping operations pass, strikes
// the third and is then spent; a negative count never runs out.
bool nor_flash::hit(fault &f, u64 lo, u64 hi)
{
    if (f.count == 0 || hi <= f.lo || lo >= f.hi) return false;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.count > 0) f.count--;
    return true;
}

// Relaxed: the busy state is a flag and a time, nothing is read on what it
// says, and the status poll runs on every word (a locked store, or an
// ordered one under the thread sanitizer, was a good part of its cost).
void nor_flash::start_busy(u64 ns)
{
    // Zero means no deadline, which also saves reading the clock.
    busy_until_ns_.store(ns ? plat::clock_now_ns() + ns : 0, std::memory_order_relaxed);
    busy_reads_left_.store(timing_.busy_reads, std::memory_order_relaxed);
}

// A busy chip takes no operation; its busy time is left as it is.
bool nor_flash::refuse_busy()
{
    if (!busy_now())
        return false;
    counters_.refused++;
    return true;
}

bool nor_flash::read_word(u64 addr, u16 *word)
{
    std::lock_guard<std::mutex> g(mu_);
    if (refuse_busy()) {
        *word = 0xffff;
        return false;
    }
    // Ahead of the address check, so a bad address makes the chip busy too.
    start_busy(timing_.read_ns);
    if (addr >= size_ || (addr & 1)) {
        *word = 0xffff;
        return false;
    }
    u64 at = addr - addr % line_bytes;
    if (at != line_at_) {
        // Holds no valid address while the buffer is being refilled.
        line_at_ = no_line;
        store_->read(at, line_.data(), (size_t)std::min<u64>(line_bytes, size_ - at));
        line_at_ = at;
    }
    // Low byte first: bytes 0x34, 0x12 read as 0x1234.
    const u8 *b = &line_[addr - at];
    *word = (u16)(b[0] | b[1] << 8);
    counters_.reads++;
    return true;
}

bool nor_flash::unlock(u64 addr)
{
    std::lock_guard<std::mutex> g(mu_);
    if (refuse_busy()) return false;
    // Takes no time, but still arms the busy_reads polls.
    start_busy(0);
    if (addr >= size_) return false;
    unlocked_[sector_index(addr)] = true;
    counters_.unlocks++;
    return true;
}

bool nor_flash::lock(u64 addr)
{
    std::lock_guard<std::mutex> g(mu_);
    if (refuse_busy()) return false;
    start_busy(0);
    if (addr >= size_) return false;
    unlocked_[sector_index(addr)] = false;
    return true;
}

bool nor_flash::program(u64 addr, const u16 *words, size_t n)
{
    std::lock_guard<std::mutex> g(mu_);
    if (refuse_busy()) return false;
    counters_.programs++;
    start_busy(timing_.program_word_ns * n);
    u64 end = addr + 2 * (u64)n;
    // The last test catches an end that wrapped past zero.
    bool ok = !(addr & 1) && end <= size_ && end >= addr;
    // Every sector touched must be unlocked. A bad range or zero words starts at 1 with last 0, so
    // the loop is skipped and end - 1 is never looked up.
    for (size_t b = ok && n ? sector_index(addr) : 1, last = ok && n ? sector_index(end - 1) : 0;
         ok && b <= last; b++)
        ok = unlocked_[b];
    // The order matters: a program already refused does not use up an injected failure.
    if (!ok || hit(fail_prog_, addr, end)) {
        counters_.refused++;
        return false;
    }
    size_t todo = n;
    bool torn = hit(tear_, addr, end);
    // A tear after 3 words of 8 stores those 3, counts 3, sets dead_ and returns false.
    if (torn && tear_.words < n) todo = tear_.words;
    std::vector<u8> cur(2 * todo);
    store_->read(addr, cur.data(), cur.size());
    // Programming can only clear bits: 0xff00 over 0xf0f0 leaves 0xf000.
    for (size_t i = 0; i < todo; i++) {
        cur[2 * i] &= (u8)words[i];
        cur[2 * i + 1] &= (u8)(words[i] >> 8);
    }
    line_at_ = no_line; // whatever the write leaves, the next read sees it
    if (!store_->write(addr, cur.data(), cur.size())) {
        counters_.refused++;
        return false;
    }
    counters_.words += todo;
    if (torn) dead_ = true;
    return !torn;
}

bool nor_flash::erase(u64 addr)
{
    std::lock_guard<std::mutex> g(mu_);
    if (refuse_busy()) return false;
    counters_.erases++;
    start_busy(timing_.erase_ns);
    u64 start = addr < size_ ? sector_start(addr) : 0;
    u64 len = addr < size_ ? sector_len(addr) : 0;
    // The range test must come first, as it guards the flag lookup; the fault comes last so that a
    // locked sector does not spend it.
    if (addr >= size_ || !unlocked_[sector_index(addr)] ||
        hit(fail_erase_, start, start + len)) {
        counters_.refused++;
        return false;
    }
    line_at_ = no_line;
    if (!store_->discard(start, len)) {
        counters_.refused++;
        return false;
    }
    return true;
}

bool nor_flash::busy()
{
    if (hang_.load(std::memory_order_relaxed)) return true;
    u32 n = busy_reads_left_.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so concurrent polls each take one count and never go below
    // zero. With busy_reads at 2, two polls report busy and the third goes by the clock.
    while (n && !busy_reads_left_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    if (n) return true;
    u64 until = busy_until_ns_.load(std::memory_order_relaxed);
    return until && plat::clock_now_ns() < until;
}

// Same answer as busy() without using up a poll. While polls are left, waiting out the time is not
// enough: operations are refused until busy() has been called often enough.
bool nor_flash::busy_now() const
{
    if (hang_.load(std::memory_order_relaxed) || busy_reads_left_.load(std::memory_order_relaxed))
        return true;
    u64 until = busy_until_ns_.load(std::memory_order_relaxed);
    return until && plat::clock_now_ns() < until;
}

void nor_flash::set_timing(const nor_timing &t)
{
    std::lock_guard<std::mutex> g(mu_);
    // Applies from the next operation; a busy period already running keeps its deadline.
    timing_ = t;
}

void nor_flash::fail_programs(int count, int skip, u64 lo, u64 hi)
{
    std::lock_guard<std::mutex> g(mu_);
    // The fault holds skip before count, the reverse of the parameters.
    fail_prog_ = {skip, count, lo, hi, 0};
}

void nor_flash::fail_erases(int count, int skip, u64 lo, u64 hi)
{
    std::lock_guard<std::mutex> g(mu_);
    fail_erase_ = {skip, count, lo, hi, 0};
}

void nor_flash::tear_program(u32 words, int skip, u64 lo, u64 hi)
{
    std::lock_guard<std::mutex> g(mu_);
    // Strikes once, at the first overlapping program after the skipped ones.
    tear_ = {skip, 1, lo, hi, words};
}

void nor_flash::set_hang(bool on)
{
    hang_ = on;
}

void nor_flash::set_dead(bool on)
{
    // A chip without its backing store cannot be revived.
    dead_ = on || no_store_;
}

void nor_flash::clear_faults()
{
    std::lock_guard<std::mutex> g(mu_);
    fail_prog_ = fail_erase_ = tear_ = fault{};
    hang_ = false;
    dead_ = no_store_.load();
}

void nor_flash::power_cycle()
{
    // Must come before the guard, since clear_faults takes the same mutex itself.
    clear_faults();
    std::lock_guard<std::mutex> g(mu_);
    // Every sector comes up locked; contents, timing and counters carry over.
    unlocked_.assign(unlocked_.size(), false);
    busy_until_ns_ = 0;
    busy_reads_left_ = 0;
}

// Writes straight to the store, past locks, busy state, faults and counters, and can set bits that
// program() could not. The line buffer is dropped so that read_word sees the new bytes.
bool nor_flash::load(u64 addr, const void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    line_at_ = no_line;
    return store_->write(addr, buf, len);
}

// Goes to the store rather than the line buffer, and works while the chip is busy.
void nor_flash::inspect(u64 addr, void *buf, size_t len) const
{
    store_->read(addr, buf, len);
}

// Ignores sector locks and passes the range on as given, without fitting it to sectors.
bool nor_flash::erase_raw(u64 addr, u64 len)
{
    std::lock_guard<std::mutex> g(mu_);
    line_at_ = no_line;
    return store_->discard(addr, len);
}

bool nor_flash::unlocked(u64 addr) const
{
    std::lock_guard<std::mutex> g(mu_);
    // An address off the chip reads as locked.
    return addr < size_ && unlocked_[sector_index(addr)];
}

nor_counters nor_flash::counters() const
{
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

void nor_flash::reset_counters()
{
    std::lock_guard<std::mutex> g(mu_);
    counters_ = nor_counters{};
}

} // namespace ncxcard
