// Tag pools: the command tags a controller operation carries, one byte per
// slot so that returns from any CPU need no atomic read-modify-write.
#include <cstring>

#include "fmm_log.h"
#include "sch_support.h"
#include "tsr_malloc.h"

namespace ncxv2
{

// Slot n becomes bit n % 64 of word n / 64, so slot 70 sets bit 6 of word 1. A bytemap longer than
// the bitmap is cut off by the early return, which keeps the write inside the array. Bytes are
// loaded one at a time, so a pool in use gives no picture of a single instant.
void bmap_bytemap2bitmap(u64 *bitmap, u32 bitmap_words, const u8 *bytemap, u32 bytemap_words)
{
    memset(bitmap, 0, (size_t)bitmap_words * sizeof(u64));
    for (u32 i = 0; i < bytemap_words; i++) {
        for (u32 j = 0; j < 8; j++) {
            const u32 bit = 8 * i + j;
            if (bit / 64 >= bitmap_words) return;
            if (bmap_load(&bytemap[bit])) bitmap[bit / 64] |= 1ull << (bit % 64);
        }
    }
}

int tagpool_init(tagpool *p, u16 base, int count)
{
    if (count > TAGPOOL_MAX_TAGS || count < 0) {
        FMM_ERR(nullptr, "SCH Init fail(inval mtags=%d, err=%d).\n", count, -EINVAL);
        return -EINVAL;
    }
    p->stat = (tagpool_stat *)kzalloc(sizeof(tagpool_stat), GFP_KERNEL);
    if (!p->stat) {
        FMM_ERR(nullptr, "SCH Init fail(init sequence=tpool_stat_alloc, err=%d).\n", -ENOMEM);
        return -ENOMEM;
    }
    int err = mp_ctr_init_ctrs(&p->stat->returns);
    if (err) {
        kfree(p->stat);
        p->stat = nullptr;
        FMM_ERR(nullptr, "SCH Init fail(init sequence=tpool_stat_init, err=%d).\n", err);
        return err;
    }
    p->base = base;
    p->count = (u16)count;
    // Rounded up to whole groups of eight: 20 tags give 3 words, 24 slots. Slots 20 to 23 stay 0,
    // which reads as taken, so tagpool_take passes over them.
    p->map_words = ((u32)count + 7) / 8;
    memset(p->map, 0, sizeof(p->map));
    memset(p->map, 1, (size_t)count);
    return 0;
}

void tagpool_cleanup(tagpool *p)
{
    if (!p->stat) return;
    mp_ctr_cleanup_ctrs(&p->stat->returns);
    kfree(p->stat);
    p->stat = nullptr;
}

// The load and the store are separate steps, so two takers must not run at once on one pool. A
// slot returned behind the scan is found by the next call.
int tagpool_take(tagpool *p)
{
    // The lowest free slot of the first word that has one.
    for (u32 slot = 0; slot < 8 * p->map_words; slot++) {
        if (!bmap_load(&p->map[slot])) continue;
        bmap_store(&p->map[slot], 0);
        p->stat->allocs.fetch_add(1, std::memory_order_relaxed);
        return p->base + (int)slot;
    }
    p->stat->alloc_fails.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

int tagpool_put(tagpool *p, int tag)
{
    const int slot = tag - p->base;
    // Also refuses a tag that is already free. With base 100 and 20 tags, 119 is slot 19 and 120
    // is refused.
    if (slot < 0 || slot >= p->count || bmap_load(&p->map[slot])) return -EINVAL;
    bmap_store(&p->map[slot], 1);
    mp_ctr_add(&p->stat->returns, 1);
    return 0;
}

void tagpool_get_stat(tagpool *p, tagpool_stat_snapshot *s)
{
    s->allocs = p->stat->allocs.load(std::memory_order_relaxed);
    s->alloc_fails = p->stat->alloc_fails.load(std::memory_order_relaxed);
    s->returns = mp_ctr_get_val(&p->stat->returns);
    s->bitmap_words = ((u32)p->count + 63) / 64;
    bmap_bytemap2bitmap(s->bitmap, s->bitmap_words, p->map, p->map_words);
    s->base = p->base;
    s->count = p->count;
}

void tagpool_reset_stat(tagpool *p)
{
    p->stat->allocs.store(0, std::memory_order_relaxed);
    p->stat->alloc_fails.store(0, std::memory_order_relaxed);
    mp_ctr_reset_ctrs(&p->stat->returns);
}

} // namespace ncxv2
