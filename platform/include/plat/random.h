// Random bytes for the kernel's callers.
#pragma once

#include "plat/types.h"

void get_random_bytes(void *buf, int nbytes);

namespace plat {
// Makes the sequence repeatable (tests); seeded from the host otherwise.
void random_seed(u64 seed);
} // namespace plat
