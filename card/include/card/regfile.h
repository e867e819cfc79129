// A BAR's register file: plain storage, with handlers for the offsets whose
// accesses do more than store a value.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

#include "card/image.h"

namespace ncxcard {

class regfile {
  public:
    using read_fn = std::function<u64(u64 off, unsigned size)>;
    using write_fn = std::function<void(u64 off, u64 val, unsigned size)>;

    // `len` bytes of registers kept in `store` (at least `len` bytes), or in
    // memory when it is null.
    explicit regfile(u64 len, blob *store = nullptr);
    ~regfile();
    regfile(const regfile &) = delete;
    regfile &operator=(const regfile &) = delete;

    u64 size() const { return len_; }

    // Accesses starting inside [off, off + len) call the handlers with the
    // access's own offset; a null handler means plain storage. A new range
    // replaces the ranges it overlaps. Handlers run in the accessing thread,
    // possibly several at once, and do their own locking.
    void on(u64 off, u64 len, read_fn r, write_fn w);

    // What the bus calls: handlers first, storage otherwise. Outside the file
    // reads give all ones and writes are dropped.
    u64 read(u64 off, unsigned size);
    void write(u64 off, u64 val, unsigned size);

    // Storage only, for handlers and tests.
    u64 peek(u64 off, unsigned size) const;
    void poke(u64 off, u64 val, unsigned size);

  private:
    struct range {
        u64 len;
        read_fn r;
        write_fn w;
    };
    const range *find(u64 off) const;

    u64 len_;
    std::unique_ptr<image> own_; // memory storage when no blob was given
    blob *store_;
    mutable std::shared_mutex mu_;
    std::map<u64, range> ranges_;
};

} // namespace ncxcard
