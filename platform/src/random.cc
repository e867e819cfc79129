// get_random_bytes over one seeded generator.
#include <cstring>
#include <mutex>
#include <random>

#include "plat/random.h"

namespace {
// Guards the one generator for both filling and seeding, so a reseed cannot fall in the middle of
// a buffer.
std::mutex rnd_mu;
std::mt19937_64 &gen()
{
    static std::mt19937_64 g{std::random_device{}()};
    return g;
}
} // namespace

void get_random_bytes(void *buf, int nbytes)
{
    std::lock_guard<std::mutex> lk(rnd_mu);
    auto *p = (unsigned char *)buf;
    // Each draw gives 8 bytes and the last may be used in part: 13 bytes take two draws, copying 8
    // and then 5.
    while (nbytes > 0) {
        u64 v = gen()();
        int n = nbytes < 8 ? nbytes : 8;
        memcpy(p, &v, (size_t)n);
        p += n;
        nbytes -= n;
    }
}

namespace plat {
void random_seed(u64 seed)
{
    std::lock_guard<std::mutex> lk(rnd_mu);
    gen().seed(seed);
}
} // namespace plat
