// DMA write-buffer pools: host buffers mapped towards the card once, at
// bring-up, and reused for every write. The free map is one byte per
// buffer, as a tag pool's.
#include <cstring>

#include "fmm_log.h"
#include "plat/dma.h"
#include "plat/pci.h"
#include "sch_req.h"
#include "sch_support.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{
// Also runs when init_counters fails part way, so it can meet counters whose init was never
// reached.
void free_counters(dma_wrbuf *p)
{
    mp_ctr_cleanup_ctrs(&p->allocs);
    mp_ctr_cleanup_ctrs(&p->returns);
    mp_ctr_cleanup_ctrs(&p->fails);
}

int init_counters(dma_wrbuf *p)
{
    mp_ctr *ctrs[] = {&p->allocs, &p->returns, &p->fails};
    // All three are nulled before the first init, because a failure at any of them hands the whole
    // set to free_counters.
    for (mp_ctr *c : ctrs)
        c->slots = nullptr;
    for (mp_ctr *c : ctrs) {
        int err = mp_ctr_init_ctrs(c);
        if (err) {
            free_counters(p);
            return err;
        }
    }
    return 0;
}

// The entry holds the aligned addresses, so the offset is subtracted to get back the start that
// was allocated and mapped, and the length includes the alignment slack. Nulling addr makes
// dma_wrbuf_cleanup skip the entry.
void release_buffer(dma_wrbuf *p, dma_wrbuf_entry *e)
{
    const size_t len = p->size + e->extra;
    pci_unmap_single(p->pdev, e->dma - e->offset, len, PCI_DMA_TODEVICE);
    ncxcommon::tsr_free_vmkp(e->addr - e->offset, len);
    e->addr = nullptr;
}

// One buffer, mapped; moved up to the alignment when the mapping is not on it.
int make_buffer(dma_wrbuf *p, dma_wrbuf_entry *e, u32 align)
{
    e->extra = 0;
    e->offset = 0;
    e->addr = (u8 *)ncxcommon::tsr_alloc_vmkp(p->size);
    if (!e->addr) return -ENOMEM;
    e->dma = pci_map_single(p->pdev, e->addr, p->size, PCI_DMA_TODEVICE);
    if (pci_dma_mapping_error(p->pdev, e->dma)) {
        ncxcommon::tsr_free_vmkp(e->addr, p->size);
        e->addr = nullptr;
        return -ENOMEM;
    }
    // The device address decides, not the CPU one, so alignment is known only after mapping. A
    // misaligned buffer is given up and a larger one is mapped instead.
    if (!(e->dma & (align - 1))) return 0;
    pci_unmap_single(p->pdev, e->dma, p->size, PCI_DMA_TODEVICE);
    ncxcommon::tsr_free_vmkp(e->addr, p->size);
    const size_t len = p->size + align;
    u8 *raw = (u8 *)ncxcommon::tsr_alloc_vmkp(len);
    if (!raw) {
        e->addr = nullptr;
        return -ENOMEM;
    }
    dma_addr_t dma = pci_map_single(p->pdev, raw, len, PCI_DMA_TODEVICE);
    if (pci_dma_mapping_error(p->pdev, dma)) {
        ncxcommon::tsr_free_vmkp(raw, len);
        e->addr = nullptr;
        return -ENOMEM;
    }
    e->extra = align;
    // With align 512 and a mapping that ends 448 bytes past a boundary, the offset is 64. The
    // outer mask turns 512 into 0 when the new mapping is already aligned. The offset stays below
    // align, so size bytes still fit behind it.
    e->offset = (u32)((align - (dma & (align - 1))) & (align - 1));
    e->addr = raw + e->offset;
    e->dma = dma + e->offset;
    return 0;
}
} // namespace

int dma_wrbuf_init(dma_wrbuf *p, pci_dev *pdev, u64 size, int count, u32 align,
                   ncxcommon::debugctrl *feature)
{
    // A pool needs a buffer, and alignment a power of two: anything else
    // would index or round wrongly.
    if (count > DMA_WRBUF_MAX || count < 1 || !align || (align & (align - 1)) || !size) {
        FMM_LOG(feature, 3, 'E', 0x10, "SCH Init fail(inval dmawrbufs=%d, err=%d).\n", count,
                -EINVAL);
        return -EINVAL;
    }
    int err = init_counters(p);
    if (err) {
        FMM_LOG(feature, 3, 'E', 0, "SCH Init fail(init sequence=dmabuf_stat_init, err=%d).\n",
                err);
        return err;
    }
    p->count = (u32)count;
    p->pdev = pdev;
    p->size = size;
    for (int i = 0; i < count; i++) {
        dma_wrbuf_entry *e = &p->bufs[i];
        e->pool = p;
        e->index = (u32)i;
        e->user = 0;
        if (make_buffer(p, e, align)) {
            // make_buffer has already undone its own failed entry, so the unwinding starts at the
            // one before it.
            while (i-- > 0)
                release_buffer(p, &p->bufs[i]);
            free_counters(p);
            return -ENOMEM;
        }
    }
    // Counted in groups of eight map bytes: 10 buffers give 2 words. The bytes past count stay 0,
    // so dma_wrbuf_take, which scans whole words, never hands out a slot without a buffer.
    p->map_words = (p->count + 7) / 8;
    memset(p->map, 0, sizeof(p->map));
    memset(p->map, 1, p->count);
    return 0;
}

// Does not look at the map: buffers still taken are unmapped and freed too, so their transfers
// must have ended before.
void dma_wrbuf_cleanup(dma_wrbuf *p)
{
    for (u32 i = 0; i < p->count; i++)
        if (p->bufs[i].addr) release_buffer(p, &p->bufs[i]);
    free_counters(p);
}

void dma_wrbuf_get_stat(dma_wrbuf *p, dma_wrbuf_stat *s)
{
    s->allocs = mp_ctr_get_val(&p->allocs);
    s->returns = mp_ctr_get_val(&p->returns);
    s->fails = mp_ctr_get_val(&p->fails);
    s->size = p->size;
    s->count = p->count;
    s->bitmap_words = (p->count + 63) / 64;
    bmap_bytemap2bitmap(s->bitmap, s->bitmap_words, p->map, p->map_words);
}

void dma_wrbuf_reset_stat(dma_wrbuf *p)
{
    mp_ctr_reset_ctrs(&p->allocs);
    mp_ctr_reset_ctrs(&p->returns);
    mp_ctr_reset_ctrs(&p->fails);
}

int dma_wrbuf_pool_index(u64 len, int npools)
{
    int i = 0;
    // For 3000 bytes the sizes 1024 and 2048 are passed and 4096 gives index 2. The bound stops i
    // at 53, where the shifted size is 2^63 and still fits in a u64; a longer len then fails the
    // check below.
    while (((u64)DMA_WRBUF_MIN_SIZE << i) < len && i < 63 - 10)
        i++;
    return i < npools && ((u64)DMA_WRBUF_MIN_SIZE << i) >= len ? i : -EINVAL;
}

dma_wrbuf *get_dmawr_pool(dma_wrbuf *pools, int npools, u64 len)
{
    const int i = dma_wrbuf_pool_index(len, npools);
    return i < 0 ? nullptr : &pools[i];
}

dma_wrbuf *get_dmawr_pool(dma_wrbuf *pools, int npools, const msc_req *req)
{
    u64 len = req->length;
    // A DW partner's data is staged with the request's, unless the request
    // is a member of an aggregated submission.
    if (req->iou && (req->iou->flags & IOU_F_DEP) && !(req->sif & MSC_REQ_SI_FLAG_AGGR) &&
        req->partner)
        len += req->partner->length;
    return get_dmawr_pool(pools, npools, len);
}

// The load and the store are separate steps, so only one thread at a time may take from a pool;
// two could get the same entry.
dma_wrbuf_entry *dma_wrbuf_take(dma_wrbuf *p)
{
    for (u32 i = 0; i < 8 * p->map_words; i++) {
        if (!bmap_load(&p->map[i])) continue;
        bmap_store(&p->map[i], 0);
        mp_ctr_add(&p->allocs, 1);
        return &p->bufs[i];
    }
    mp_ctr_add(&p->fails, 1);
    return nullptr;
}

int dma_wrbuf_put(dma_wrbuf *p, dma_wrbuf_entry *e)
{
    // The range test comes first, so a foreign pointer is rejected before its fields are read. A
    // map byte that is already 1 means the entry was returned before.
    if (e < p->bufs || e >= p->bufs + p->count || e->pool != p || bmap_load(&p->map[e->index]))
        return -EINVAL;
    // This release store pairs with the acquire load in dma_wrbuf_take: the next taker sees what
    // was written to the buffer before its return.
    bmap_store(&p->map[e->index], 1);
    mp_ctr_add(&p->returns, 1);
    return 0;
}

} // namespace ncxv2
