// The map dump's data nodes through the device's request path (bd_dnode.h).
#include "bd_dnode.h"

#include <cstring>

#include "bd_dw.h"
#include "bd_ftl.h"
#include "btu_dump.h"
#include "btu_full.h"
#include "fmm_log.h"
#include "plat/mem.h"
#include "plat/sched.h"
#include "qftl_access.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Saves the forward map's data nodes past the user capacity and loads them back, one 4096-byte bio
// per node. bdev_dump_init builds a fixed set of buffers and requests that the save and the load
// share through dev->pg. l0_node_send_io pops a request, points it at a node and submits it;
// pg_endio records an error and pushes the request back. Errors arrive asynchronously, so callers
// drain with l0_nodes_io_done before they judge the result or reuse buffers.
struct pg_io {
    bio b;
    bio_vec v;
    pg_api_ctx *owner;
};

namespace
{
#define PG_BIO_FLAGS (BIO_UPTODATE | BIO_FTL_INTERNAL)

int pg_endio(bio *b, u32, int error)
{
    pg_io *io = static_cast<pg_io *>(b->bi_private);
    pg_api_ctx *pg = io->owner;
    // Stored before the request goes back to the pool, so whoever sees the pool full again also
    // sees the error. A later error overwrites an earlier one.
    if (error) WRITE_ONCE(pg->io_error, (u32)error);
    unsigned long f;
    spin_lock_irqsave(&pg->lock, f);
    const s32 i = pg->free_idx + 1;
    WRITE_ONCE(pg->free_idx, i);
    // A full pool or an occupied slot here means a request was completed twice.
    FMM_ASSERT(i < PG_IO_COUNT && !pg->pool[i]);
    pg->pool[i] = io;
    // Woken under the lock: the last return lets the deinit free `pg`, and
    // the deinit takes the lock before it does.
    wake_up(&pg->wq);
    spin_unlock_irqrestore(&pg->lock, f);
    return 0;
}

bool has_error(const pg_api_ctx *pg)
{
    return READ_ONCE(pg->io_error) || READ_ONCE(pg->commit_error);
}

// The negative code is kept as u32 and cast back: -5 is held as 0xFFFFFFFB and returns as -5. A
// request error goes before a commit error.
int pending_error(const pg_api_ctx *pg)
{
    const u32 e = READ_ONCE(pg->io_error);
    return (int)(e ? e : READ_ONCE(pg->commit_error));
}

void clear_errors(pg_api_ctx *pg)
{
    WRITE_ONCE(pg->io_error, 0u);
    WRITE_ONCE(pg->commit_error, 0u);
}

// Pops the topmost free request, or returns null when there is none; the emptied slot is what
// pg_endio's assertion checks on return.
pg_io *take_io(pg_api_ctx *pg)
{
    unsigned long f;
    spin_lock_irqsave(&pg->lock, f);
    pg_io *io = nullptr;
    if (pg->free_idx >= 0) {
        io = pg->pool[pg->free_idx];
        pg->pool[pg->free_idx] = nullptr;
        WRITE_ONCE(pg->free_idx, pg->free_idx - 1);
    }
    spin_unlock_irqrestore(&pg->lock, f);
    return io;
}

// Peeks without the lock, so it is only a hint: another sender may win the request, and take_io
// then returns null.
bool any_free(pg_api_ctx *pg)
{
    return READ_ONCE(pg->free_idx) >= 0;
}

void buf_to_io(void *addr, pg_io *io, u64 off, u32 len, int write)
{
    FMM_ASSERT(len && len % 4096 == 0 && len <= io->owner->buf_size);
    bio *b = &io->b;
    // Wipes what the previous use left in the bio; io->owner lies outside it and survives.
    memset(b, 0, sizeof(*b));
    b->bi_sector = off / 512;
    b->bi_size = len;
    b->bi_flags = PG_BIO_FLAGS;
    b->bi_rw = write ? BIO_RW_WRITE : 0;
    io->v = {static_cast<u8 *>(addr), len};
    b->bi_io_vec = b->bi_cur = &io->v;
    b->bi_vcnt = 1;
    b->bi_end_io = pg_endio;
    b->bi_private = io;
    atomic_set(&b->bi_cnt, 1);
}

void pg_api_deinit(pg_api_ctx *pg)
{
    l0_nodes_io_done(pg);
    pg->free_idx = 0;
    for (pg_io *io : pg->all)
        kfree(io);
    for (u32 i = 0; i < pg->nbufs; i++)
        ncxcommon::tsr_free_vmkp(pg->bufs[i], pg->buf_size);
    kfree(pg);
}

// Every request the device started has completed: 0, or -EIO (logged)
// when the counts differ after the wait, so that no dump is trusted.
int requests_settled(fmm_bdev *dev)
{
    const s64 started = atomic64_read(&dev->stats->nio_alloc);
    const s64 done = (s64)__atomic_load_n(&dev->cc.nio_freed, __ATOMIC_ACQUIRE);
    if (started == done) return 0;
    FMM_ERR(dev->dbg, "paging: requests started %lld completed %lld\n", (long long)started,
            (long long)done);
    return -EIO;
}

// Byte offset of node 0. Saving and loading both add 4096 times the node index, so node 10 lies
// 40960 bytes further on.
u64 map_area(const fmm_bdev *dev)
{
    return dev->user_capacity;
}

int read_data_nodes(fmm_bdev *dev, int)
{
    pg_api_ctx *pg = dev->pg;
    ftl_instance *fi = dev->fi;
    u32 nd = 0, nm = 0;
    qftl_max_nodes(fi, &nd, &nm);
    const u32 first = qftl_map_start(fi);
    FMM_INFO(dev->dbg, "paging: read_data_nodes: start_lbn=%u, end_lbn=%u\n", first,
             nd ? first + nd - 1 : first);
    clear_errors(pg);
    int rc = 0;
    for (u32 k = 0; k < nd && !rc;) {
        // Batches are limited by the buffers: 500 nodes go as 192, 192 and 116.
        const u32 n = nd - k < PG_IO_COUNT ? nd - k : PG_IO_COUNT;
        rc = l0_node_send_io(dev, pg->bufs, n, 4096, map_area(dev) + 4096ull * k, 0);
        // Needed after a failed send too, since requests already submitted still point into
        // pg->bufs.
        l0_nodes_io_done(pg);
        if (!rc) rc = pending_error(pg);
        for (u32 j = 0; !rc && j < n; j++)
            rc = qftl_add_data_node(fi, k + j, pg->bufs[j], 0);
        k += n;
        yield();
    }
    clear_errors(pg);
    wait_for_pending(dev);
    const int settled = requests_settled(dev);
    // The first read error wins over a count mismatch, which requests_settled has logged by then.
    return rc ? rc : settled;
}
} // namespace

int bdev_dump_init(fmm_bdev *dev, u32 size)
{
    auto *pg = static_cast<pg_api_ctx *>(kzalloc(sizeof(pg_api_ctx), GFP_KERNEL));
    if (!pg) return -ENOMEM;
    pg->dev = dev;
    // Must be at least 4096, or buf_to_io asserts on the first node.
    pg->buf_size = size;
    init_waitqueue_head(&pg->wq);
    spin_lock_init(&pg->lock);
    pg->free_idx = -1;
    for (u32 i = 0; i < PG_IO_COUNT; i++) {
        pg->bufs[i] = ncxcommon::tsr_alloc_vmkp(size);
        if (!pg->bufs[i]) break;
        FMM_ASSERT(((uintptr_t)pg->bufs[i] & 127) == 0);
        pg->nbufs++;
        auto *io = static_cast<pg_io *>(kzalloc(sizeof(pg_io), GFP_KERNEL));
        if (!io) break;
        io->owner = pg;
        // The pool slot goes null while a request is in flight; `all` keeps the pointer for the
        // final kfree.
        pg->all[i] = pg->pool[i] = io;
        pg->free_idx = (s32)i;
    }
    if (pg->free_idx != PG_IO_COUNT - 1 || pg->nbufs != PG_IO_COUNT) {
        pg_api_deinit(pg);
        return -ENOMEM;
    }
    dev->pg = pg;
    return 0;
}

void bdev_dump_deinit(fmm_bdev *dev)
{
    if (!dev->pg) return;
    pg_api_deinit(dev->pg);
    dev->pg = nullptr;
}

void l0_nodes_io_done(pg_api_ctx *pg)
{
    // Full means free_idx is 191. A request taken but never submitted would keep this waiting
    // forever.
    wait_event(pg->wq, READ_ONCE(pg->free_idx) == PG_IO_COUNT - 1);
    unsigned long f;
    spin_lock_irqsave(&pg->lock, f); // the last return's wake-up is over
    spin_unlock_irqrestore(&pg->lock, f);
}

int l0_node_send_io(fmm_bdev *dev, void *const *bufs, u32 count, u32 node_size, u64 off, int write)
{
    pg_api_ctx *pg = dev->pg;
    FMM_ASSERT(off >= map_area(dev));
    // An error already recorded also gives 0 with nothing sent; both callers look at the error
    // fields after their drain.
    if (!count || has_error(pg)) return 0;
    // One deadline covers the whole call, not each request.
    const unsigned long deadline = jiffies + PG_SEND_WAIT;
    for (u32 k = 0; k < count && !has_error(pg); k++) {
        pg_io *io = nullptr;
        while (!io) {
            // The signed difference stays right when jiffies wraps. Once it is zero or less the
            // wait is skipped, but take_io is still tried before giving up.
            const long left = (long)(deadline - jiffies);
            if (left > 0) (void)wait_event_timeout(pg->wq, any_free(pg) || has_error(pg), left);
            if (has_error(pg)) return pending_error(pg);
            io = take_io(pg);
            if (!io && time_after_eq(jiffies, deadline)) {
                FMM_ERR(dev->dbg, "paging: l0_node_send_io stuck !! io_idx=%d, io_cnt=%d\n",
                        READ_ONCE(pg->free_idx), (int)k);
                return -ETIMEDOUT;
            }
        }
        buf_to_io(bufs[k], io, off + (u64)k * node_size, node_size, write);
        fmm_bdev_make_request(dev->queue, &io->b);
    }
    return 0;
}

void pg_notify_commit_error(fmm_bdev *dev, int error)
{
    pg_api_ctx *pg = dev->pg;
    if (!pg) return;
    WRITE_ONCE(pg->commit_error, (u32)error);
    // Senders waiting for a free request also test has_error, so they stop at once instead of
    // running to the deadline.
    wake_up(&pg->wq);
}

void bdev_dump_data_nodes(fmm_bdev *dev)
{
    ftl_instance *fi = dev->fi;
    pg_api_ctx *pg = dev->pg;
    if (!pg || !fi) return;
    const u32 state = qftl_get_dump_state(fi);
    FMM_ASSERT(!(state & (DUMP_ST_SAVED | 0x4 | DUMP_ST_SAVING)));
    if (qftl_is_ro(fi) || !(READ_ONCE(dump_flags) & 0x2)) return;
    // A data node holds the values only: a map whose blocks carry data
    // attributes would come back from it with every attribute zero.
    if (dev->dattr_mode) {
        FMM_INFO(dev->dbg, "paging: blocks carry data attributes, no dump\n");
        return;
    }
    // Fails unless every context is DW_FREE, so even an idle active one prevents the dump.
    if (validate_dw_state_for_dump(dev)) {
        FMM_ERR(dev->dbg, "paging: delayed writes still open, no dump\n");
        return;
    }
    qftl_set_dump_state(fi, state | DUMP_ST_SAVING);
    clear_errors(pg);
    u32 nd = 0, nm = 0;
    qftl_max_nodes(fi, &nd, &nm);
    int rc = 0;
    for (u32 i = 0; i < nd && !rc && !has_error(pg); i++) {
        void *node = qftl_get_data_node(fi, i);
        if (!node) {
            rc = -ENOENT;
            break;
        }
        // The bio points at the node itself, not at a copy in pg->bufs, so the node must stay
        // unchanged until the drain below.
        rc = l0_node_send_io(dev, &node, 1, 4096, map_area(dev) + 4096ull * i, 1);
        yield();
    }
    l0_nodes_io_done(pg);
    wait_for_pending(dev);
    if (!rc) rc = READ_ONCE(pg->commit_error) ? (int)pg->commit_error : (int)pg->io_error;
    // From here commit_error can only come from the forced commit below. That call waits for the
    // commits, and dw_commit_done notifies before it counts a commit as done, so a failure is
    // visible when it returns.
    clear_errors(pg);
    (void)dw_aggr_force_commit(dev, 0, 1, 1, 1);
    qftl_set_dump_state(fi, state & ~DUMP_ST_SAVING);
    wait_for_pending(dev);
    if (!rc) rc = requests_settled(dev);
    // SAVED is set only after the writes, the forced commit and the request counts have all come
    // out clean.
    if (!rc && !READ_ONCE(pg->commit_error)) qftl_set_dump_state(fi, state | DUMP_ST_SAVED);
    if (rc || pg->commit_error)
        FMM_ERR(dev->dbg, "paging: data nodes not saved %d %u\n", rc, pg->commit_error);
}

int bdev_read_data_nodes(fmm_bdev *dev, int flags)
{
    ftl_instance *fi = dev->fi;
    qftl_set_fmap_read_state(fi, 0);
    const u32 state = qftl_get_dump_state(fi);
    // An exact match: any further state bit also refuses the read.
    if (state != DUMP_ST_MAP_NODES) {
        FMM_INFO(dev->dbg, "can not read data map %x %x \n", state, (u32)READ_ONCE(dump_flags));
    } else if (READ_ONCE(dump_flags) & 0x1) {
        if (!dev->pg || read_data_nodes(dev, flags) == 0)
            qftl_set_dump_state(fi, dev->pg ? DUMP_ST_MAP_NODES | DUMP_ST_DATA_NODES : state);
    } else {
        FMM_ERR(dev->dbg, "skipping dump read on user request %x %x \n", 1u,
                (u32)READ_ONCE(dump_flags));
    }
    FMM_INFO(dev->dbg, "paging: read data nodes done: rmap_read_l0=%d %x %x\n", 0,
             qftl_get_dump_state(fi), (u32)READ_ONCE(dump_flags));
    // A failed read is not returned; it shows only in the dump state, which then lacks
    // DUMP_ST_DATA_NODES.
    return 0;
}

} // namespace ncxv3
