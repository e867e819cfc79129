// What callers of the page pools (plat/mem.h) may rely on beyond the calls.
#pragma once

// Blocks come zero-filled: each is carved once from a fresh mapping. A caller
// that wants cleared pages need not write them, which would fault in memory
// a sparse user (the forward map's nodes) may never touch.
constexpr bool plat_mempool_zero_filled = true;
