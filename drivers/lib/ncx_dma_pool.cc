// DMA object pool: every buffer is allocated from the page pool and mapped
// both ways at creation; a buffer whose bus address misses the alignment is
// allocated again one alignment larger and used from its first aligned byte.
#include "ncx_dma_pool.h"

#include <cstring>

#include "fmm_log.h"
#include "plat/dma.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "tsr_malloc.h"

namespace NCX_NS
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
// Rounds up to whole 64-bit bitmap words: 64 objects take one word, 65 take two.
u32 words_of(u32 count)
{
    return (count + 63) / 64;
}

// Undoes make_obj for one finished object. Mapping and buffer began offset bytes before the
// published addresses and ran over obj_size + slack bytes, so both are stepped back and given
// their full length.
void release_obj(device *d, ncx_dma_pool *p, const dma_pool_obj *o)
{
    size_t whole = (size_t)p->obj_size + o->slack;
    dma_unmap_single(d, o->dma_addr - o->offset, whole, DMA_BIDIRECTIONAL);
    tsr_free_vmkp((u8 *)o->addr - o->offset, whole);
}

// Sets up object i: 0 or -ENOMEM, with nothing of it left on failure.
int make_obj(device *d, u32 size, u32 align, dma_pool_obj *o)
{
    o->slack = 0;
    o->offset = 0;
    void *buf = tsr_alloc_vmkp(size);
    if (!buf) return -ENOMEM;
    dma_addr_t bus = dma_map_single(d, buf, size, DMA_BIDIRECTIONAL);
    if (dma_mapping_error(d, bus)) {
        tsr_free_vmkp(buf, size);
        return -ENOMEM;
    }
    // The low 32 bits are enough to test the alignment, as it is a 32-bit power of two.
    u32 lo = (u32)bus;
    if (((lo + align - 1) & ~(align - 1)) != lo) {
        o->slack = align;
        dma_unmap_single(d, bus, size, DMA_BIDIRECTIONAL);
        tsr_free_vmkp(buf, size);
        size_t whole = (size_t)size + align;
        buf = tsr_alloc_vmkp(whole);
        if (!buf) return -ENOMEM;
        bus = dma_map_single(d, buf, whole, DMA_BIDIRECTIONAL);
        if (dma_mapping_error(d, bus)) {
            tsr_free_vmkp(buf, whole);
            return -ENOMEM;
        }
        // With size 256 and align 4096 the second buffer is 4352 bytes. If it maps at 0x10100, gap
        // is 0x11000 and dist 3840, so the object ends at byte 4096 of the buffer. A gap that
        // wraps to 0 still gives the right dist, because the subtraction wraps too.
        u32 gap = ((u32)bus + align - 1) & ~(align - 1);
        u32 dist = gap - (u32)bus;
        if (dist) {
            buf = (u8 *)buf + dist;
            bus += dist;
            o->offset = dist;
        }
    }
    o->addr = buf;
    o->dma_addr = bus;
    return 0;
}
} // namespace

int ncx_dma_pool_create(pci_dev *dev, u32 obj_size, u32 alignment, u32 count, const char *name,
                        ncx_dma_pool **pool)
{
    // The rounding in make_obj needs a power of two; zero is refused separately because it would
    // pass the mask test.
    if (!dev || !pool || !name || !count || !alignment || (alignment & (alignment - 1)))
        return -EINVAL;
    device *d = &dev->dev;
    auto *p = (ncx_dma_pool *)kzalloc(sizeof(ncx_dma_pool), GFP_KERNEL);
    *pool = p;
    if (!p) return -ENOMEM;
    p->objs = (dma_pool_obj *)kzalloc(sizeof(dma_pool_obj) * count, GFP_KERNEL);
    p->bitmap = (u64 *)kzalloc(sizeof(u64) * words_of(count), GFP_KERNEL);
    // Set before the first object is made, since release_obj needs it if creation fails halfway.
    p->obj_size = obj_size;
    u32 made = 0;
    if (!p->objs || !p->bitmap) goto fail;
    for (; made < count; made++) {
        // The failing object is not counted in made; make_obj has undone it already, so the
        // clean-up releases just the finished ones.
        if (make_obj(d, obj_size, alignment, &p->objs[made])) goto fail;
        p->objs[made].index = made;
    }
    for (u32 w = 0; w < words_of(count); w++)
        p->bitmap[w] = ~0ull;
    // A set bit means free. Bits past the last object must stay clear or ncx_dma_pool_get_obj
    // would hand out objects that do not exist: 70 objects leave 0x3f in the second word.
    if (count % 64) p->bitmap[words_of(count) - 1] = (1ull << (count % 64)) - 1;
    p->count = count;
    strncpy(p->name, name, NCX_DMA_POOL_NAME_LEN - 1);
    p->name[NCX_DMA_POOL_NAME_LEN - 1] = '\0';
    spin_lock_init(&p->lock);
    return 0;

fail:
    for (u32 i = 0; i < made; i++)
        release_obj(d, p, &p->objs[i]);
    kfree(p->bitmap);
    kfree(p->objs);
    kfree(p);
    *pool = nullptr;
    return -ENOMEM;
}

// Hands out the free object with the lowest index, or null when none is left. Finding and clearing
// the bit share one lock hold, so two callers cannot get the same object.
dma_pool_obj *ncx_dma_pool_get_obj(ncx_dma_pool *pool)
{
    FMM_ASSERT(pool);
    spin_lock(&pool->lock);
    u32 words = words_of(pool->count);
    for (u32 w = 0; w < words; w++) {
        u64 v = READ_ONCE(pool->bitmap[w]);
        if (!v) continue;
        // Word 1 with value 0x8 gives bit 3, hence object 67.
        u32 i = w * 64 + (u32)__builtin_ctzll(v);
        clear_bit(i, pool->bitmap);
        spin_unlock(&pool->lock);
        return &pool->objs[i];
    }
    spin_unlock(&pool->lock);
    return nullptr;
}

void ncx_dma_pool_put_obj(ncx_dma_pool *pool, dma_pool_obj *obj)
{
    FMM_ASSERT(pool && obj);
    FMM_ASSERT(obj->index < pool->count);
    spin_lock(&pool->lock);
    // The bit's earlier value shows an object put back twice; the check itself waits until the
    // lock is dropped.
    bool was = test_and_set_bit(obj->index, pool->bitmap);
    spin_unlock(&pool->lock);
    FMM_ASSERT(!was);
}

// Every object must be back by now: the free bits have to add up to count, as an object still in
// use would lose its mapping and memory here.
void ncx_dma_pool_destroy(pci_dev *dev, ncx_dma_pool *pool)
{
    FMM_ASSERT(pool && dev);
    u32 free = 0;
    for (u32 w = 0; w < pool->count / 64; w++)
        free += (u32)__builtin_popcountll(pool->bitmap[w]);
    if (pool->count % 64)
        free += (u32)__builtin_popcountll(pool->bitmap[pool->count / 64] &
                                          ((1ull << (pool->count % 64)) - 1));
    FMM_ASSERT(free == pool->count);
    for (u32 i = pool->count; i-- > 0;)
        release_obj(&dev->dev, pool, &pool->objs[i]);
    kfree(pool->bitmap);
    kfree(pool->objs);
    kfree(pool);
}

void ncx_dma_pool_get_stats(ncx_dma_pool *pool, seq_file *m)
{
    if (!pool || !m) return;
    seq_printf(m, "Pool Name      : %s\n", pool->name);
    seq_printf(m, "   Object Size : %u\n", pool->obj_size);
    seq_printf(m, "   Num Objects : %u\n", pool->count);
    seq_printf(m, "   Bitmap      :");
    for (u32 w = words_of(pool->count); w-- > 0;)
        seq_printf(m, " %lx", (unsigned long)pool->bitmap[w]);
    seq_printf(m, "\n");
}

} // namespace NCX_NS
