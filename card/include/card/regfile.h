// A BAR's register file: plain storage in memory, with handlers for the
// offsets whose accesses do more than store a value. Registers are not kept
// in the image: a card's power-on sets them (reset()), its parts then put
// their power-on values in.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/types.h"

namespace ncxcard {

class regfile {
  public:
    using read_fn = std::function<u64(u64 off, unsigned size)>;
    using write_fn = std::function<void(u64 off, u64 val, unsigned size)>;

    // `len` bytes of registers, all zero.
    explicit regfile(u64 len);
    ~regfile();
    regfile(const regfile &) = delete;
    regfile &operator=(const regfile &) = delete;

    u64 size() const { return len_; }

    // Accesses starting inside [off, off + len) call the handlers with the
    // access's own offset; a null handler means plain storage. A new range
    // replaces the ranges it overlaps. Handlers run in the accessing thread,
    // possibly several at once, and do their own locking. Meant for
    // assembly: accesses find handlers without a lock, so a change is
    // published as a new table and the old ones are kept until the file goes.
    void on(u64 off, u64 len, read_fn r, write_fn w);

    // What the bus calls: handlers first, storage otherwise. Outside the file
    // reads give all ones and writes are dropped.
    u64 read(u64 off, unsigned size);
    void write(u64 off, u64 val, unsigned size);

    // Storage only, for handlers and tests.
    u64 peek(u64 off, unsigned size) const;
    void poke(u64 off, u64 val, unsigned size);

    // Every register back to zero (handlers stay).
    void reset();

  private:
    struct range {
        u64 off, len;
        read_fn r;
        write_fn w;
    };
    // A range's bounds kept beside its pointer: a lookup reads one entry a
    // step instead of an entry and the range it points to.
    struct entry {
        u64 off, len;
        const range *rg;
    };
    using table = std::vector<entry>; // sorted by offset, disjoint
    inline const range *find(u64 off) const; // defined where it is used
    const range *find_miss(u64 off) const;
    static const range *search(const table &t, u64 off);

    u64 len_;
    u8 *mem_;
    std::atomic<const table *> table_{nullptr};
    // Which table is current, unique among every file's: a thread's cache
    // of its last lookups is good while it is unchanged.
    std::atomic<u64> gen_{0};
    std::mutex change_mu_;                        // writers of the table
    std::deque<range> ranges_;                    // every range ever installed
    std::vector<std::unique_ptr<table>> tables_; // every table ever published
};

} // namespace ncxcard
