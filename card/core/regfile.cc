#include "card/regfile.h"

namespace ncxcard {

regfile::regfile(u64 len, blob *store) : len_(len), store_(store)
{
    if (!store_) {
        own_ = std::make_unique<image>();
        store_ = own_->get_blob("regs", len);
    }
}

regfile::~regfile() = default;

void regfile::on(u64 off, u64 len, read_fn r, write_fn w)
{
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (auto it = ranges_.begin(); it != ranges_.end();) {
        if (it->first < off + len && off < it->first + it->second.len)
            it = ranges_.erase(it);
        else
            ++it;
    }
    ranges_[off] = {len, std::move(r), std::move(w)};
}

const regfile::range *regfile::find(u64 off) const
{
    auto it = ranges_.upper_bound(off);
    if (it == ranges_.begin())
        return nullptr;
    --it;
    return off - it->first < it->second.len ? &it->second : nullptr;
}

u64 regfile::read(u64 off, unsigned size)
{
    read_fn r;
    {
        std::shared_lock<std::shared_mutex> lk(mu_);
        if (const range *rg = find(off))
            r = rg->r;
    }
    if (r)
        return r(off, size);
    if (off >= len_ || size > len_ - off)
        return ~0ull;
    return peek(off, size);
}

void regfile::write(u64 off, u64 val, unsigned size)
{
    write_fn w;
    {
        std::shared_lock<std::shared_mutex> lk(mu_);
        if (const range *rg = find(off))
            w = rg->w;
    }
    if (w)
        return w(off, val, size);
    if (off >= len_ || size > len_ - off)
        return;
    poke(off, val, size);
}

u64 regfile::peek(u64 off, unsigned size) const
{
    u64 v = 0;
    store_->read(off, &v, size > 8 ? 8 : size);
    return v;
}

void regfile::poke(u64 off, u64 val, unsigned size)
{
    store_->write(off, &val, size > 8 ? 8 : size);
}

} // namespace ncxcard
