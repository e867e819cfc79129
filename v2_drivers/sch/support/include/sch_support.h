// The small primitives the scheduler core and its bring-up are built from:
// tag pools, worker threads, queues, per-CPU counters and their groups, the
// DMA write-buffer pools and the I/O memory pools. Nothing here takes a lock
// on a hot path: slots are byte stores, counters are per CPU, the queue is
// one atomic exchange.
#pragma once

#include <atomic>

#include "fmm_debug.h"
#include "mp_ctr.h"
#include "mpscq.h"
#include "ndm_mempool.h"
#include "plat/kernel.h"

struct pci_dev;

namespace ncxv2
{

// ---- byte maps: one byte per slot, 1 = free. Readers want bits. A byte
// is taken by its owner and given back from any CPU with single stores.

static inline u8 bmap_load(const u8 *b)
{
    return std::atomic_ref<const u8>(*b).load(std::memory_order_acquire);
}
static inline void bmap_store(u8 *b, u8 v)
{
    std::atomic_ref<u8>(*b).store(v, std::memory_order_release);
}

// Clears `bitmap_words` words, then sets bit 8i + j for every non-zero
// byte j of word i of the byte map (at most `bytemap_words` words, and no
// bit past the bitmap).
void bmap_bytemap2bitmap(u64 *bitmap, u32 bitmap_words, const u8 *bytemap, u32 bytemap_words);

// ---- tag pools

#define TAGPOOL_MAX_TAGS 56

struct tagpool_stat {
    mp_ctr returns; // per CPU: returns come from any CPU
    std::atomic<u64> allocs; // the owner's, read without a lock
    std::atomic<u64> alloc_fails;
};

struct tagpool {
    u16 base;  // tags are base + slot
    u16 count; // slots, 0 to TAGPOOL_MAX_TAGS
    u32 map_words;
    u8 map[TAGPOOL_MAX_TAGS]; // 1 = free
    tagpool_stat *stat;
};

struct tagpool_stat_snapshot {
    u64 allocs;
    u64 returns;
    u64 alloc_fails;
    u64 bitmap[(TAGPOOL_MAX_TAGS + 63) / 64];
    u32 bitmap_words;
    u16 base;
    u16 count;
};

// 0; -EINVAL above TAGPOOL_MAX_TAGS; -ENOMEM.
int tagpool_init(tagpool *p, u16 base, int count);
void tagpool_cleanup(tagpool *p);
static inline u16 tagpool_get_mtag(const tagpool *p)
{
    return p->base;
}
void tagpool_get_stat(tagpool *p, tagpool_stat_snapshot *s);
void tagpool_reset_stat(tagpool *p);

// The owner's take: the lowest free slot's tag, or -1 when none is free
// (counted as a failure). Returns come from any CPU.
int tagpool_take(tagpool *p);
// -EINVAL for a tag outside the pool or one that is not out (nothing
// changes); else 0.
int tagpool_put(tagpool *p, int tag);

// ---- worker threads

#define GWORKER_NO_TIMEOUT 0x7FFFFFFFFFFFFFFFll
#define GWORKER_NAME_LEN 16

typedef int (*gworker_cond_fn)(void *data);
typedef void (*gworker_work_fn)(void *data, long timeout);
typedef void (*gworker_start_fn)(void *data);

struct gworker {
    task_struct *thread;
    void *data;
    wait_queue_head_t wq;
    std::atomic<u32> running; // 1 while working, 0 while checking or asleep
    gworker_cond_fn cond;
    gworker_work_fn work;
    gworker_start_fn start;
    char name[GWORKER_NAME_LEN];
    ncxcommon::debugctrl *feature;
    long timeout; // ticks, the longest sleep; GWORKER_NO_TIMEOUT for none
};

// 0 with the thread running, or the error (nothing left behind).
int gworker_init(gworker *w, void *data, gworker_cond_fn cond, gworker_work_fn work,
                 gworker_start_fn start, const char *name, ncxcommon::debugctrl *feature,
                 long timeout);
void gworker_cleanup(gworker *w);
// A producer that has set its pending mark: wakes the worker unless it is
// working (it re-checks its condition before it sleeps).
void gworker_kick(gworker *w);

// ---- queues

// The multi-producer queue of a device: cleaning it up with nodes still in
// it means requests were lost, and stops the card.
int mpscq_init(mpscq *q, u32 *frozen, ncxcommon::debugctrl *feature);

struct stq_elem {
    stq_elem *next;
};
// One thread's queue: the owner links the elements.
struct stq {
    stq_elem *first; // null: empty
    stq_elem *last;
};
struct stq_stat {
    u64 zero[4];
};
static inline int stq_init(stq *q)
{
    q->first = q->last = nullptr;
    return 0;
}
// 0 after moving all of `src` into an empty `dst`; else nothing moves and
// the result tells why: 1 `dst` is not empty, 2 `src` is empty, 3 both.
int stq_move(stq *dst, stq *src);
static inline void stq_cleanup(stq *) {}
static inline void stq_get_stat(stq *, stq_stat *s)
{
    *s = {};
}

// ---- DMA write-buffer pools

#define DMA_WRBUF_MAX 256
#define DMA_WRBUF_MIN_SIZE 1024 // pool i holds buffers of 1024 << i bytes

struct dma_wrbuf;
struct dma_wrbuf_entry {
    dma_wrbuf *pool;
    u8 *addr;       // aligned
    dma_addr_t dma; // aligned
    u32 extra;      // bytes allocated for alignment: 0 or the alignment
    u32 offset;     // of the aligned start within the allocation
    u64 user;
    u32 index;
};

struct dma_wrbuf {
    u32 count;
    u64 size;
    pci_dev *pdev;
    dma_wrbuf_entry bufs[DMA_WRBUF_MAX];
    u32 map_words;
    u8 map[DMA_WRBUF_MAX]; // 1 = free
    mp_ctr allocs, returns, fails;
};

struct dma_wrbuf_stat {
    u64 allocs, returns, fails;
    u64 size;
    u32 count;
    u32 bitmap_words;
    u64 bitmap[DMA_WRBUF_MAX / 64];
};

// 0; -EINVAL for a count above DMA_WRBUF_MAX (or below 1, or an alignment
// that is not a power of two); the counter error; -ENOMEM when a buffer
// cannot be had or mapped (nothing left behind).
int dma_wrbuf_init(dma_wrbuf *p, pci_dev *pdev, u64 size, int count, u32 align,
                   ncxcommon::debugctrl *feature);
void dma_wrbuf_cleanup(dma_wrbuf *p);
void dma_wrbuf_get_stat(dma_wrbuf *p, dma_wrbuf_stat *s);
void dma_wrbuf_reset_stat(dma_wrbuf *p);
// The index of the pool whose buffers hold `len` bytes (0 up to 1024), or
// -EINVAL when none of the `npools` does.
int dma_wrbuf_pool_index(u64 len, int npools);
// The pool of a scheduling block's set (`npools` pools one after the other)
// that stages a write of `len` bytes (the request's data, and its partner's
// where it rides in the same buffer), or null when none is large enough.
dma_wrbuf *get_dmawr_pool(dma_wrbuf *pools, int npools, u64 len);
// The pool of a request's write data: its length, with its DW partner's
// when its I/O unit depends on one (flag 0x40) outside an aggregated
// submission.
struct msc_req;
dma_wrbuf *get_dmawr_pool(dma_wrbuf *pools, int npools, const msc_req *req);
// The owner's take and any CPU's return, as on a tag pool.
dma_wrbuf_entry *dma_wrbuf_take(dma_wrbuf *p);
// -EINVAL for an entry not of this pool or not out.
int dma_wrbuf_put(dma_wrbuf *p, dma_wrbuf_entry *e);

// ---- I/O memory pools: the shared pools with this generation's creation
// (alignment 8) and over-free action (the frozen-state stop).
int ndm_mempool_create(ncxcommon::debugctrl *feature, const char *name, u64 obj_size, int min,
                       int cap, ndm_mempool **result, u32 *frozen);

} // namespace ncxv2
