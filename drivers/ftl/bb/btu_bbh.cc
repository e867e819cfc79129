// The bad-block handler: work rings filled from any context, one thread
// per instance serving them in priority order, and the retry policy.
#include "btu_bbh.h"

#include <cstring>

#include "blk_status.h"
#include "btu_errstats.h"
#include "btu_recon.h"
#include "btu_reloc.h"
#include "btu_rdwl.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ndm_api.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "tsr_malloc.h"

namespace ncxv3
{
// Bit 0x10: a data-protection status on a read makes the instance read-only.
int dpp_logs;

namespace
{
// Indexed by ring number, so the order has to follow the BBH_RING_* values. A ring holds one item
// fewer than its slots, because add_work_to_queue keeps one slot empty.
constexpr u32 ring_slots[BBH_RINGS] = {BBH_PRIO_SLOTS, BBH_NORMAL_SLOTS, BBH_WL_SLOTS};
// One register line per slot of the three rings. The sum has to cover the index ranges
// bb_credits_rhook splits it into: wear levelling first, then priority, then normal.
constexpr u32 bb_credits_entries = BBH_WL_SLOTS + BBH_PRIO_SLOTS + BBH_NORMAL_SLOTS;
// How long the thread rests when all it holds is waiting to be tried again.
constexpr unsigned retry_wait_ms = 10;

// Has to name the same erase block as the byte-based division in add_badblock_work_relocate: the
// thread clears with this result the bit that was set with that one.
u32 eb_of_pbn(const ftl_instance *fi, u32 pbn)
{
    return pbn / fi->blks_per_eb;
}

// The first reason stays: once the instance is read-only, later calls return before formatting
// anything. The text is cut at 95 characters. A format with a single number leaves b unused, which
// snprintf allows.
void set_ro(ftl_instance *fi, const char *fmt, int a, int b = 0)
{
    if (btu_is_readonly(fi)) return;
    char why[96];
    snprintf(why, sizeof(why), fmt, a, b);
    btu_set_readonly(fi, why);
}

// The fetch-or returns the old word, so of several callers racing for one erase block exactly one
// sees the bit clear and may queue. Erase block 70, for example, is bit 6 of word 1.
bool test_and_set_eb(bbh_ctx *h, u32 eb)
{
    const u64 bit = 1ull << (eb % 64);
    return __atomic_fetch_or(&h->eb_bitmap[eb / 64], bit, __ATOMIC_ACQ_REL) & bit;
}
void clear_eb(bbh_ctx *h, u32 eb)
{
    __atomic_fetch_and(&h->eb_bitmap[eb / 64], ~(1ull << (eb % 64)), __ATOMIC_ACQ_REL);
}

int prio_ring(int prio)
{
    return prio ? BBH_RING_PRIO : BBH_RING_NORMAL;
}
} // namespace

// Bytes of payload that add_work_to_queue copies for a type, so the caller's buffer must be at
// least this long. A new work type needs a case here, or it falls to 0 and its slot keeps the
// payload of whatever lay there before.
u32 bbh_payload_len(u32 type)
{
    switch (type) {
    case READ_RESUBMIT:
        return 24;
    case WRITE_RESUBMIT:
        return 40;
    case RELOCATE:
    case BAD_DU_RELOCATE:
        return 8; // the producer zeroes the two bytes after the status: no data
    case REALIGN:
        return 24;
    case RDWL:
    case WRWL:
        return 4;
    case READ_RETRY:
        return 64;
    default:
        return 0;
    }
}

// Null until badblock_handler_init_ds has finished and again once teardown starts. The producers
// below test for null and answer -ENODEV.
bbh_ctx *bbh_of(ftl_instance *fi)
{
    return static_cast<bbh_ctx *>(fi->mod[FTL_MOD_BBH]);
}

// A full ring refuses the item, the priority ring included: a burst of
// media errors must not stop the host.
int add_work_to_queue(bbh_ctx *h, int ring, u32 type, u32 value, const void *payload)
{
    FMM_ASSERT(ring >= 0 && ring < BBH_RINGS);
    bbh_work_queue *q = &h->q[ring];
    spin_lock(&q->lock);
    FMM_ASSERT(q->head < q->slots);
    // Checked under the ring's lock, which the block device's going takes
    // after it closed: no resubmission slips in behind its sweep.
    if (type == WRITE_RESUBMIT && !__atomic_load_n(&h->wr_open, __ATOMIC_ACQUIRE)) {
        spin_unlock(&q->lock);
        return -ENODEV;
    }
    // One slot stays free so that head == tail can only mean empty. With 4 slots, tail 0 and head
    // 3, three items are queued and (3 + 1) % 4 == 0 refuses the fourth.
    if ((q->head + 1) % q->slots == q->tail) {
        __atomic_fetch_add(&q->add_fail, 1u, __ATOMIC_RELAXED);
        if (ring == BBH_RING_PRIO) __atomic_fetch_add(&h->prio_refused, 1u, __ATOMIC_RELAXED);
        spin_unlock(&q->lock);
        return -ENOSPC;
    }
    bbh_work_item *it = &q->items[q->head];
    it->type = type;
    it->value = value;
    memcpy(it->payload, payload, bbh_payload_len(type));
    q->head = (q->head + 1) % q->slots;
    // Counted with the ring still locked and ahead of the handler's total below: when the thread
    // sees a nonzero total, some ring already shows an item to pick.
    atomic_inc(&q->pending);
    spin_unlock(&q->lock);
    atomic_inc(&h->pending);
    wake_up(&h->wq);
    return 0;
}

// Queues at most one RELOCATE per erase block; a second gets -EEXIST until the thread has run the
// first. BAD_DU_RELOCATE bypasses that test. The segment reference the thread gives back for the
// item is not taken here, so the caller must already hold it, and keeps it when the call fails.
int add_badblock_work_relocate(bbh_ctx *h, u32 pbn, u32 type, u32 value, u16 status, int prio)
{
    if (!h) return -ENODEV;
    const bool once = type == RELOCATE;
    // Multiplied in 64 bits because the byte offset outgrows 32: block 1048576 at 4096 bytes each
    // is already 2^32.
    const u32 eb = (u32)((u64)pbn * h->fi->blk_size / h->fi->eb_size);
    if (once && test_and_set_eb(h, eb)) return -EEXIST;
    bbh_pl_relocate p{};
    p.pbn = pbn;
    p.status = status;
    const int rc = add_work_to_queue(h, prio_ring(prio), type, value, &p);
    // Nothing will take this item: a later RELOCATE of the block must not
    // be refused as already queued.
    if (rc && once) clear_eb(h, eb);
    return rc;
}

// A null status array queues zero for each plane, and planes beyond BBH_MAX_PLANES are not copied.
// The item stands for one segment reference per bit set in mask, which the caller must hold.
int add_badblock_work_realign(bbh_ctx *h, u64 ctx, u32 pbn, u32 mask, u32 value, const u16 *status,
                              int prio)
{
    if (!h) return -ENODEV;
    bbh_pl_realign p{};
    p.ctx = ctx;
    p.pbn = pbn;
    p.mask = mask;
    const u32 planes = h->fi->planes < BBH_MAX_PLANES ? h->fi->planes : BBH_MAX_PLANES;
    for (u32 i = 0; status && i < planes; i++)
        p.status[i] = status[i];
    return add_work_to_queue(h, prio_ring(prio), REALIGN, value, &p);
}

int add_badblock_work_read_resubmit(bbh_ctx *h, u32 value, u64 v0, u64 v1, int prio, u32 v2)
{
    if (!h) return -ENODEV;
    const bbh_pl_read_resubmit p{v0, v1, v2};
    return add_work_to_queue(h, prio_ring(prio), READ_RESUBMIT, value, &p);
}

int add_badblock_work_write_resubmit(bbh_ctx *h, u32 value, u64 w1, u64 w2, u32 w3, int prio,
                                     u32 w4, u32 w5, u64 w6, u32 w7)
{
    if (!h) return -ENODEV;
    // Filled by position, not by argument order: the three 64-bit values come first and the four
    // 32-bit ones after them, 24 + 16 = 40 bytes, the length bbh_payload_len gives. The callbacks
    // take the values in yet another order, so change all these places together.
    const bbh_pl_write_resubmit p{w1, w2, w6, w3, w5, w7, w4};
    return add_work_to_queue(h, prio_ring(prio), WRITE_RESUBMIT, value, &p);
}

int add_badblock_work_read_retry(bbh_ctx *h, u16 tag, int prio, u64 a0, u32 a1, u64 a2, u32 a3,
                                 u64 a4, u32 a5, u64 a6, u32 a7)
{
    if (!h) return -ENODEV;
    bbh_pl_read_retry p{};
    p.a0 = a0, p.a1 = a1, p.a2 = a2, p.a3 = a3, p.a4 = a4, p.a5 = a5, p.a6 = a6, p.a7 = a7;
    p.tag = tag;
    // The origin is fixed here because dispatch looks at the origin before the type and runs a
    // READ_RETRY only under the read origin.
    return add_work_to_queue(h, prio_ring(prio), READ_RETRY, BBH_ORIGIN_READ, &p);
}

// A kind of 2 queues WRWL, any other value RDWL. For WRWL dispatch works through a whole segment's
// worth of erase blocks counting up from eb, so eb should be the first of its segment.
int add_wl_work(bbh_ctx *h, u32 eb, int kind)
{
    if (!h) return -ENODEV;
    ftl_instance *fi = h->fi;
    const u32 pbn = eb * fi->blks_per_eb;
    // Taken before the item is visible: the thread may finish it and put the reference back before
    // add_work_to_queue has even returned. A refused item gives it back below.
    qftl_btu_get_seg_bb_reference(fi, pbn, 1);
    const bbh_pl_eb p{eb};
    const int rc = add_work_to_queue(h, BBH_RING_WL, kind == 2 ? WRWL : RDWL, BBH_ORIGIN_WL, &p);
    if (rc) qftl_btu_put_seg_bb_reference(fi, pbn, 1);
    return rc;
}

// ---- callbacks and credits
namespace
{
// Runs f with the callback semaphore held. The thread holds the same semaphore around
// resubmissions, realigns and read retries, so a changed registration returns only after a running
// callback has ended. A callback must therefore not register or unregister from inside itself; it
// would wait for its own semaphore.
template <class F> void with_cb(bbh_ctx *h, F f)
{
    FMM_ASSERT(h);
    down(&h->cb_sem);
    f(h->cb);
    up(&h->cb_sem);
}

// Every resubmission of `type` still queued is ended (its slot left as an
// item of no type, which the thread passes over). Under the callback
// semaphore, once no new one can be queued.
void end_resubmits(bbh_ctx *h, u32 type)
{
    // Each pass takes one item out under the ring lock and calls its end callback with the lock
    // released, then searches again from the tail, since the ring may have changed meanwhile.
    // Zeroing the type keeps an item from being found twice.
    for (int n = 0; n < BBH_RINGS; n++) {
        bbh_work_queue *q = &h->q[n];
        for (;;) {
            u8 payload[sizeof(bbh_work_item::payload)];
            bool found = false;
            spin_lock(&q->lock);
            // Goes only from tail to head, wrapping at slots. Slots outside that range were served
            // already but still carry their old type, and must not be ended a second time.
            for (u32 i = q->tail; i != q->head && !found; i = (i + 1) % q->slots) {
                bbh_work_item *it = &q->items[i];
                if (it->type != type) continue;
                memcpy(payload, it->payload, sizeof(payload));
                // Tail and the pending counts stay as they are: the emptied slot is still taken by
                // the thread in its turn, which keeps the counts right.
                it->type = 0;
                found = true;
            }
            spin_unlock(&q->lock);
            if (!found) break;
            // The end callbacks must still be registered when the sweep runs, so a block device
            // that leaves clears its resubmit callbacks first and its end callbacks after that.
            if (type == WRITE_RESUBMIT && h->cb.write_end) {
                bbh_pl_write_resubmit p;
                memcpy(&p, payload, sizeof(p));
                (void)h->cb.write_end(p.w1, p.w4, p.w2, p.w3, p.w5, p.w6, p.w7);
            } else if (type == READ_RESUBMIT && h->cb.read_end) {
                bbh_pl_read_resubmit p;
                memcpy(&p, payload, sizeof(p));
                (void)h->cb.read_end(p.v0, p.v1, p.v2);
            } else {
                FMM_ERR(h->dbg, "BB: a resubmission (type %u) dropped with nobody to end it\n",
                        type);
            }
        }
    }
}

void end_write_resubmits(bbh_ctx *h)
{
    end_resubmits(h, WRITE_RESUBMIT);
}
} // namespace

void badblock_register_resubmit_callback(bbh_ctx *h, bbh_read_resubmit_fn rd,
                                         bbh_write_resubmit_fn wr)
{
    with_cb(h, [&](bbh_callbacks &c) {
        c.read_resubmit = rd, c.write_resubmit = wr;
        // Closed before the sweep below. An adder that got the ring lock earlier has its item
        // found by the sweep; a later one reads 0 under that lock and gets -ENODEV.
        __atomic_store_n(&h->wr_open, wr ? 1u : 0u, __ATOMIC_RELEASE);
        if (!wr) end_write_resubmits(h);
        // Reads have no gate like wr_open, so one may still be queued after this sweep. dispatch
        // then finds no read_resubmit and hands the item to read_end.
        if (!rd) end_resubmits(h, READ_RESUBMIT);
    });
}
void badblock_unregister_resubmit_callback(bbh_ctx *h)
{
    badblock_register_resubmit_callback(h, nullptr, nullptr);
}
void badblock_register_write_end_callback(bbh_ctx *h, bbh_write_resubmit_fn fn)
{
    with_cb(h, [&](bbh_callbacks &c) { c.write_end = fn; });
}
void badblock_register_read_end_callback(bbh_ctx *h, bbh_read_resubmit_fn fn)
{
    with_cb(h, [&](bbh_callbacks &c) { c.read_end = fn; });
}
void badblock_register_realign_callback(bbh_ctx *h, bbh_realign_fn fn)
{
    with_cb(h, [&](bbh_callbacks &c) { c.realign = fn; });
}
void badblock_unregister_realign_callback(bbh_ctx *h)
{
    badblock_register_realign_callback(h, nullptr);
}
void badblock_register_read_retry_callback(bbh_ctx *h, bbh_read_retry_fn fn)
{
    with_cb(h, [&](bbh_callbacks &c) { c.read_retry = fn; });
}
void badblock_unregister_read_retry_callback(bbh_ctx *h)
{
    badblock_register_read_retry_callback(h, nullptr);
}

// Always granted, never counted.
int get_badblock_credit(bbh_ctx *)
{
    return 0;
}
void put_badblock_credit(bbh_ctx *) {}

// Takes in whatever the normal ring holds, realigns and resubmissions too, and leaves out
// relocations queued with priority. A null handler counts as 0.
u32 bbh_get_pending_relocate_count(bbh_ctx *h)
{
    return h ? (u32)atomic_read(&h->q[BBH_RING_NORMAL].pending) : 0;
}

// The thread also rests while the instance is offline, and clearing that state bit does not wake
// it by itself. Whoever brings the instance back calls this so that queued work goes on.
void bbh_wakeup_thread(bbh_ctx *h)
{
    wake_up(&h->wq);
}

// ---- the thread
namespace
{
// The ring must hold an item, which the thread knows from the pending count. The item is copied
// out whole because a producer may reuse the slot as soon as the lock is dropped.
void get_work(bbh_ctx *h, int ring, bbh_work_item *out)
{
    bbh_work_queue *q = &h->q[ring];
    spin_lock(&q->lock);
    FMM_ASSERT(q->head != q->tail);
    *out = q->items[q->tail];
    q->tail = (q->tail + 1) % q->slots;
    atomic_dec(&q->pending);
    spin_unlock(&q->lock);
    atomic_dec(&h->pending);
}

// Only the thread takes items, so what it sees next stays next; a sweep
// may only turn a write resubmission into nothing.
bool resubmit_next(bbh_ctx *h, int ring)
{
    bbh_work_queue *q = &h->q[ring];
    spin_lock(&q->lock);
    // An empty ring reads as type 0, as does an item a sweep has ended; neither needs the callback
    // semaphore.
    const u32 t = q->head != q->tail ? q->items[q->tail].type : 0;
    spin_unlock(&q->lock);
    return t == READ_RESUBMIT || t == WRITE_RESUBMIT;
}

bool is_write_origin(u32 v)
{
    return v == BBH_ORIGIN_HOST_WRITE || v == BBH_ORIGIN_FTL_WRITE;
}

bbh_pl_relocate relocate_of(const bbh_work_item &it)
{
    bbh_pl_relocate p;
    memcpy(&p, it.payload, sizeof(p));
    return p;
}

// Read errors counted for the zone, and the unrecoverable ones.
void read_outcome(ftl_instance *fi, int r)
{
    if (r) __atomic_fetch_add(&fi->err.unrecoverable_rd, 1u, __ATOMIC_RELAXED);
    // Successful reads are reported too, with 0, so the zone sees each outcome and not just the
    // failures.
    if (fi->zone) ndm_inc_rd_error_stats(fi->zone, r ? 1 : 0);
}

// References an item holds until it is finished: the segment and the count.
void item_refs(ftl_instance *fi, const bbh_work_item &it, u32 *pbn, int *n)
{
    *n = 0;
    switch (it.type) {
    case RELOCATE:
    case BAD_DU_RELOCATE:
        *pbn = relocate_of(it).pbn, *n = 1;
        break;
    // One reference per failed plane, all of them on the segment of the first block: a mask of
    // 0b0101 stands for two.
    case REALIGN: {
        bbh_pl_realign p;
        memcpy(&p, it.payload, sizeof(p));
        *pbn = p.pbn, *n = __builtin_popcount(p.mask);
        break;
    }
    case RDWL:
    case WRWL: {
        bbh_pl_eb p;
        memcpy(&p, it.payload, sizeof(p));
        *pbn = p.eb * fi->blks_per_eb, *n = 1;
        break;
    }
    default:
        break;
    }
}

void put_refs(ftl_instance *fi, const bbh_work_item &it)
{
    u32 pbn = 0;
    int n = 0;
    item_refs(fi, it, &pbn, &n);
    if (n) qftl_btu_put_seg_bb_reference(fi, pbn, n);
}

int run_read_item(bbh_ctx *h, const bbh_work_item &it)
{
    ftl_instance *fi = h->fi;
    const bbh_pl_relocate p = relocate_of(it);
    // The low 12 bits select the case; bits above them are ignored. Corrected errors and
    // data-protection errors move the data but keep the block, while the unrecoverable group also
    // has it marked bad.
    const u32 s = p.status & 0xFFF;
    switch (s) {
    case BLK_CE:
        FMM_WARN(fi->dbg, "Ncxdrive: CE seen, block %d. Corrected (non-fatal).\n", (int)p.pbn);
        return h->act->re(fi, p.pbn, 0, FTL_RELOC_CE);
    case BLK_ERASEDB:
    case BLK_PART_ERASEDB:
    case BLK_STATUS_UE:
    case BLK_IO:
        return h->act->re(fi, p.pbn, 1, FTL_RELOC_UE);
    case BLK_DPP:
    case BLK_DIF_CRC_ERR:
    case BLK_DIF_APPTAG_ERR:
    case BLK_DIF_REFTAG_ERR:
        // The relocation below still runs after the instance has turned read-only, as read-origin
        // items are not stopped by that state.
        if (READ_ONCE(dpp_logs) & 0x10) set_ro(fi, "DPP Error Seen", 0);
        return h->act->re(fi, p.pbn, 0, FTL_RELOC_DPP);
    default:
        FMM_ERR(fi->dbg, "BB:unknown read error %d for block %u\n", (int)s, p.pbn);
        set_ro(fi, "ndm returned unknown status : %d block : %d\n", (int)s, (int)p.pbn);
        // Not one of the codes do_work retries, so the item is dropped and its reference given
        // back. do_work's own read-only message has no effect, because the reason set here came
        // first.
        return -EINVAL;
    }
}

// The action of one item; *refs_back once the item holds no references.
// A resubmission comes with the callback semaphore held.
int dispatch(bbh_ctx *h, bbh_work_item &it, bool *refs_back)
{
    ftl_instance *fi = h->fi;
    // Ended when its block device went.
    if (!it.type) return 0;
    const bool ro = btu_is_readonly(fi);
    if (is_write_origin(it.value)) {
        if (it.type == WRITE_RESUBMIT) {
            bbh_pl_write_resubmit p;
            memcpy(&p, it.payload, sizeof(p));
            // Called even when the instance is read-only, so the block device gets its request
            // back. The -EROFS below then only counts a failure; the item carries no references.
            if (h->cb.write_resubmit)
                (void)h->cb.write_resubmit(p.w1, p.w4, p.w2, p.w3, p.w5, p.w6, p.w7);
            return ro ? -EROFS : 0;
        }
        if (ro) return -EROFS;
        switch (it.type) {
        case REALIGN: {
            bbh_pl_realign p;
            memcpy(&p, it.payload, sizeof(p));
            // Taken here because the thread holds the semaphore beforehand only for the two
            // resubmit types. Taking it for those as well would block the thread on itself.
            down(&h->cb_sem);
            const int r = h->act->realign(fi, h, it.value, &p, refs_back);
            up(&h->cb_sem);
            return r;
        }
        case RELOCATE:
        case BAD_DU_RELOCATE: {
            const int r = h->act->we(fi, relocate_of(it).pbn, it.type == BAD_DU_RELOCATE);
            // The reference goes back only on success. After an error the item keeps it, and
            // do_work either passes it on with the re-added item or puts it.
            if (!r) put_refs(fi, it), *refs_back = true;
            return r;
        }
        default:
            // Only this driver's producers queue write-origin work.
            FMM_ERR(fi->dbg, "BB:unknown work type %u origin %u\n", it.type, it.value);
            return -EINVAL;
        }
    }
    if (it.value == BBH_ORIGIN_READ) {
        if (it.type == READ_RESUBMIT) {
            bbh_pl_read_resubmit p;
            memcpy(&p, it.payload, sizeof(p));
            if (h->cb.read_resubmit)
                read_outcome(fi, h->cb.read_resubmit(p.v0, p.v1, p.v2));
            else if (h->cb.read_end)
                (void)h->cb.read_end(p.v0, p.v1, p.v2); // queued as the device went
            return 0;
        }
        // Ends with 0 whatever the callback path returned; the error shows only in the read
        // statistics. It must not be handed to do_work, which would queue the item again as a
        // relocation.
        if (it.type == READ_RETRY) {
            bbh_pl_read_retry p;
            memcpy(&p, it.payload, sizeof(p));
            down(&h->cb_sem);
            read_outcome(fi, h->act->read_retry(fi, h, &p));
            up(&h->cb_sem);
            return 0;
        }
        const int r = run_read_item(h, it);
        if (!r) put_refs(fi, it), *refs_back = true;
        return r;
    }
    // What remains is wear levelling, which stops on a read-only instance, unlike the read errors
    // above.
    if (ro) return -EROFS;
    bbh_pl_eb p;
    memcpy(&p, it.payload, sizeof(p));
    FMM_INFO(fi->dbg, "wear level reloc type %d eb %u rd cnt %u\n", (int)it.type, p.eb,
             btu_rdwl_get_cnt(fi, p.eb, 1));
    int r = 0;
    if (it.type == RDWL) {
        r = h->act->wl(fi, p.eb, 0);
    } else {
        // Write wear levelling moves a whole segment, erase block by erase block, and stops at the
        // first error. The payload is not advanced, so a retried item starts again from p.eb.
        const u32 ebs = fi->seg_size / fi->eb_size;
        for (u32 i = 0; i < ebs && !r; i++)
            r = h->act->wl(fi, p.eb + i, 1);
    }
    if (!r) put_refs(fi, it), *refs_back = true;
    return r;
}

// True when the item went back on its ring for a later pass.
bool do_work(bbh_ctx *h, int ring, bbh_work_item &it, int r, bool refs_back)
{
    ftl_instance *fi = h->fi;
    bbh_work_queue *q = &h->q[ring];
    if (r == 0) {
        __atomic_fetch_add(&q->done, 1u, __ATOMIC_RELAXED);
        return false;
    }
    // These three are taken as passing conditions and the item goes to the tail of its own ring.
    // Any other error ends the item and makes the instance read-only.
    if (r == -EIO || r == -EAGAIN || r == -ETIMEDOUT) {
        const int prio = ring == BBH_RING_PRIO;
        int rc;
        if (it.value == BBH_ORIGIN_WL) {
            rc = add_work_to_queue(h, ring, it.type, it.value, it.payload);
        } else if (it.type == REALIGN) {
            bbh_pl_realign p;
            memcpy(&p, it.payload, sizeof(p));
            rc = add_badblock_work_realign(h, p.ctx, p.pbn, p.mask, it.value, p.status, prio);
        } else {
            // Whatever is neither wear levelling nor a realign is rebuilt as a relocation, so
            // resubmissions and read retries must not reach this point with one of the three retry
            // codes.
            const bbh_pl_relocate p = relocate_of(it);
            rc = add_badblock_work_relocate(h, p.pbn,
                                            it.type == BAD_DU_RELOCATE ? BAD_DU_RELOCATE : RELOCATE,
                                            it.value, p.status, prio);
        }
        __atomic_fetch_add(&q->readd, 1u, __ATOMIC_RELAXED);
        // A re-added item carries its references along. If the ring refuses it, or another
        // producer has queued the same erase block in the meantime, they are given back here,
        // unless the action already did so.
        if (rc && !refs_back) put_refs(fi, it);
        return rc == 0;
    }
    if (!refs_back) put_refs(fi, it);
    __atomic_fetch_add(&q->fail, 1u, __ATOMIC_RELAXED);
    set_ro(fi, "Badblock handler encountered error: %d\n", r);
    return false;
}

// An offline instance counts as idle however much is queued; the items stay in their rings until
// it is back.
bool thread_idle(bbh_ctx *h)
{
    return (READ_ONCE(h->fi->state) & FTL_ST_OFFLINE) || !atomic_read(&h->pending);
}
} // namespace

int badblock_handler_thread_function(void *arg)
{
    auto *h = static_cast<bbh_ctx *>(arg);
    // Compared with the ring's pending count after each put-back. With three blocked items in a
    // ring, the first two go straight on to the next one; the third makes it 3 of 3 and the thread
    // sleeps for up to retry_wait_ms.
    u32 put_back = 0; // items put back in a row, none finished since
    while (!kthread_should_stop()) {
        if (thread_idle(h)) {
            (void)wait_event_interruptible(h->wq, kthread_should_stop() || !thread_idle(h));
            continue;
        }
        int ring = -1;
        // Chosen anew for each item, lowest ring number first, so urgent work waits for at most
        // the item in hand, and wear levelling runs only when the other rings are empty.
        for (int n = 0; n < BBH_RINGS && ring < 0; n++)
            if (atomic_read(&h->q[n].pending)) ring = n;
        if (ring < 0) continue;
        // A resubmission is taken under the semaphore the block device's
        // going takes: it either runs while the device is there or was
        // ended by that going, never left in the thread's hands.
        const bool cb = resubmit_next(h, ring);
        if (cb) down(&h->cb_sem);
        bbh_work_item it;
        get_work(h, ring, &it);
        // Anything queued past this and the item's own re-add is new work.
        const int before = atomic_read(&h->pending);
        bool refs_back = false;
        const int r = dispatch(h, it, &refs_back);
        if (cb) up(&h->cb_sem);
        // Has to come before do_work: its re-add goes through add_badblock_work_relocate, which
        // would answer -EEXIST while the bit is still set. BAD_DU_RELOCATE never set the bit and
        // so must not clear it.
        if (it.type == RELOCATE) clear_eb(h, eb_of_pbn(h->fi, relocate_of(it).pbn));
        if (!do_work(h, ring, it, r, refs_back)) {
            put_back = 0;
            continue;
        }
        // What stops an item (writes still open in the block device, a
        // busy block) is ended by other threads, the card or time: once
        // every item of the ring has been put back since the last one
        // finished, taking them again at once would only spin and, under
        // a virtual clock, hold time still. Sleep a while; new work, or
        // the stop, ends the sleep early.
        if (++put_back < (u32)atomic_read(&h->q[ring].pending)) continue;
        (void)wait_event_interruptible_timeout(
            h->wq, kthread_should_stop() || atomic_read(&h->pending) > before + 1,
            msecs_to_jiffies(retry_wait_ms));
        put_back = 0;
    }
    return 0;
}

// ---- "bb_credits"
namespace
{
// Indexed by work type, not by ring. Index 0 is the empty type, and a new type needs its name at
// its own number.
const char *const ring_names[] = {"",        "READ_RESUBMIT", "WRITE_RESUBMIT", "RELOCATE",
                                  "REALIGN", "RDWL",          "WRWL",           "BAD_DU_RELOCATE"};

// Prints one slot per index, and at index 0 the statistics ahead of it. Index BBH_WL_SLOTS + 3,
// for example, is slot 3 of the priority ring.
int bb_credits_rhook(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *h = static_cast<bbh_ctx *>(reg->data);
    const u64 idx = *iter;
    if (idx == 0) {
        seq_printf(m, "BB Rate Limit STATS:\n");
        rate_limit_show_stats_seq(h->rl_id, m, "BAD");
        for (int n = 0; n < BBH_RINGS; n++) {
            const bbh_work_queue *q = &h->q[n];
            // Locked so that head and tail belong to the same moment; the counters beside them are
            // read without the lock and may be slightly newer.
            spin_lock(&h->q[n].lock);
            const u32 head = q->head, tail = q->tail;
            spin_unlock(&h->q[n].lock);
            seq_printf(m,
                       "WorkQ[%d]: Add Fail:%d Num_Slots:%d Head:%d Tail:%d Reloc:%d Pending:%d "
                       "Readd:%d Fail:%d\n",
                       n, (int)READ_ONCE(q->add_fail), (int)q->slots, (int)head, (int)tail,
                       (int)READ_ONCE(q->done), atomic_read(&q->pending), (int)READ_ONCE(q->readd),
                       (int)READ_ONCE(q->fail));
        }
    }
    int ring;
    u32 slot;
    if (idx < BBH_WL_SLOTS)
        ring = BBH_RING_WL, slot = (u32)idx;
    else if (idx < BBH_WL_SLOTS + BBH_PRIO_SLOTS)
        ring = BBH_RING_PRIO, slot = (u32)(idx - BBH_WL_SLOTS);
    else
        ring = BBH_RING_NORMAL, slot = (u32)(idx - BBH_WL_SLOTS - BBH_PRIO_SLOTS);
    bbh_work_queue *q = &h->q[ring];
    bbh_work_item it;
    spin_lock(&q->lock);
    it = q->items[slot];
    spin_unlock(&q->lock);
    // Skips slots that were never used or were ended by a sweep. get_work leaves the type in
    // place, so items already served are listed too, until their slot is written again.
    if (!it.type) return 0;
    seq_printf(m, "%d\t%u\t%u\t", (int)slot, it.type, it.value);
    u32 w0, w1;
    memcpy(&w0, it.payload, 4);
    memcpy(&w1, it.payload + 4, 4);
    switch (it.type) {
    case READ_RESUBMIT:
    case WRITE_RESUBMIT:
        // The block device's values are host addresses: not shown.
        seq_printf(m, "- %s\n", ring_names[it.type]);
        break;
    case RELOCATE:
    case BAD_DU_RELOCATE:
        seq_printf(m, "%u\t%X %s\n", w0, w1, ring_names[it.type]);
        break;
    case REALIGN: {
        u32 pbn, st;
        memcpy(&pbn, it.payload + 8, 4);
        // Reads two 16-bit plane statuses as one word: on a little-endian machine 5 for plane 0
        // and 7 for plane 1 print as 70005.
        memcpy(&st, it.payload + 16, 4);
        seq_printf(m, "%d\t%X REALIGN\n", (int)pbn, st);
        break;
    }
    case RDWL:
    case WRWL:
        seq_printf(m, "%u %s\n", w0, ring_names[it.type]);
        break;
    default:
        seq_printf(m, "INVALID\n");
        break;
    }
    return 0;
}

// Writes are accepted and ignored; returning the full length tells the writer that everything was
// consumed.
int bb_credits_whook(ncxcommon::proc_reg *, u64, const char *, int len, u64 *)
{
    return len;
}

void free_rings(bbh_ctx *h)
{
    for (int n = 0; n < BBH_RINGS; n++)
        if (h->q[n].items) {
            ncxcommon::tsr_free_vmkp(h->q[n].items, h->q[n].bytes);
            h->q[n].items = nullptr;
        }
}

// An id of 0 means there is no limiter, and it is set back to 0 here so that a second call does
// nothing.
void cleanup_rate_limit(bbh_ctx *h)
{
    if (h->rl_id <= 0) return;
    turn_off_rate_limit(h->rl_id);
    deinit_rate_limit(h->rl_id);
    h->rl_id = 0;
}

// Serves both a failed init and the normal teardown, so each part is released only if it was set
// up, which relies on the context having been zeroed. The register goes first, because its read
// hook walks the rings freed further down.
void free_all(ftl_instance *fi, bbh_ctx *h)
{
    if (h->reg_up) ncxcommon::cleanup_some_registers2(&h->reg_credits, 1);
    if (h->reloc) btu_bbh_reloc_dealloc(fi, h->reloc);
    cleanup_rate_limit(h);
    free_rings(h);
    kfree(h->eb_bitmap);
    kfree(h);
}
} // namespace

// Builds everything but the thread, which badblock_handler_init_thread starts afterwards. Any
// failure goes to one exit that frees what exists so far, and rc has to hold the right error
// before each jump there.
int badblock_handler_init_ds(ftl_instance *fi)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_BBH]);
    if (plat::fault_hit("ftl_bbh")) return -EIO;
    auto *h = static_cast<bbh_ctx *>(kzalloc(sizeof(bbh_ctx), GFP_KERNEL));
    if (!h) return -ENOMEM;
    h->act = &bbh_default_actions;
    h->fi = fi;
    h->dbg = fi->dbg;
    int rc = -ENOMEM;
    for (int n = 0; n < BBH_RINGS; n++) {
        bbh_work_queue *q = &h->q[n];
        q->slots = ring_slots[n];
        q->bytes = (u64)q->slots * sizeof(bbh_work_item);
        q->items = static_cast<bbh_work_item *>(ncxcommon::tsr_alloc_vmkp(q->bytes));
        if (!q->items) goto fail;
        memset(q->items, 0, q->bytes);
        spin_lock_init(&q->lock);
    }
    h->reloc = btu_bbh_reloc_alloc(fi);
    if (!h->reloc) goto fail;
    h->rl_id = init_rate_limit(1);
    if (h->rl_id <= 0) {
        // Turns a negative error into the "no limiter" value that cleanup_rate_limit checks for.
        h->rl_id = 0;
        goto fail;
    }
    turn_on_rate_limit(h->rl_id);
    rate_limit_set_ratio(h->rl_id, calc_add_ratio(1, 1));
    // Keeps the unsigned subtraction below from wrapping. With 8 pools the limiter starts with
    // BBH_PRIO_SLOTS - 9 credits.
    FMM_ASSERT(BBH_PRIO_SLOTS > fi->pool_count + 1);
    rate_limit_add_credit(h->rl_id, BBH_PRIO_SLOTS - fi->pool_count - 1);
    if (fi->dbg) {
        rc = ncxcommon::init_reg_single2(0, &h->reg_credits, "bb_credits", 0, 0x183, fi->dbg, h);
        if (rc) goto fail;
        h->reg_credits.items = (int)bb_credits_entries;
        h->reg_credits.seq_show = bb_credits_rhook;
        h->reg_credits.seq_write = bb_credits_whook;
        h->reg_up = 1;
    }
    // A successful register set-up has left rc at 0, and a failed allocation below would otherwise
    // be returned as success.
    rc = -ENOMEM;
    // The extra word covers the remainder of the division: 100 erase blocks need 100 / 64 + 1 = 2
    // words.
    h->eb_words = fi->total_segs * fi->ebs_per_seg / 64 + 1;
    h->eb_bitmap = static_cast<u64 *>(kcalloc(h->eb_words, sizeof(u64), GFP_KERNEL));
    if (!h->eb_bitmap) goto fail;
    sema_init(&h->cb_sem, 1);
    init_waitqueue_head(&h->wq);
    rc = btu_recon_init(fi);
    if (rc) goto fail;
    // Published last, so bbh_of hands out either null or a finished handler.
    fi->mod[FTL_MOD_BBH] = h;
    return 0;
fail:
    free_all(fi, h);
    return rc;
}

// The thread must have been stopped before, since it works on the context freed here. The pointer
// is cleared first so that later lookups get null and not freed memory.
void badblock_handler_deinit_ds(ftl_instance *fi)
{
    bbh_ctx *h = bbh_of(fi);
    FMM_ASSERT(h);
    fi->mod[FTL_MOD_BBH] = nullptr;
    free_all(fi, h);
    btu_recon_deinit(fi);
}

int badblock_handler_init_thread(ftl_instance *fi)
{
    bbh_ctx *h = bbh_of(fi);
    FMM_ASSERT(h && !h->thread);
    if (plat::fault_hit("ftl_bbh_thread")) return -EIO;
    task_struct *t = kthread_run(badblock_handler_thread_function, h, "badblock_handler_thread_function");
    if (IS_ERR(t)) return (int)PTR_ERR(t);
    h->thread = t;
    // Opens the gate again if a write callback is still registered from before: stopping the
    // thread closes it but keeps the callbacks.
    with_cb(h, [&](bbh_callbacks &c) {
        __atomic_store_n(&h->wr_open, c.write_resubmit ? 1u : 0u, __ATOMIC_RELEASE);
    });
    FMM_INFO(fi->dbg, "starting bbh thread %llu\n", (unsigned long long)get_cycles());
    return 0;
}

// Does nothing if no thread was started. Only resubmissions are ended here; relocations, realigns
// and wear levelling stay in their rings with their references.
void badblock_handler_deinit_thread(ftl_instance *fi)
{
    bbh_ctx *h = bbh_of(fi);
    if (!h || !h->thread) return;
    // Waits for the thread function to return, so the item in hand is finished before the sweep
    // below, and no one else takes items from the rings after that.
    kthread_stop(h->thread);
    h->thread = nullptr;
    // Nothing runs what is still queued: its requests end here.
    with_cb(h, [&](bbh_callbacks &) {
        __atomic_store_n(&h->wr_open, 0u, __ATOMIC_RELEASE);
        end_write_resubmits(h);
        end_resubmits(h, READ_RESUBMIT);
    });
}

} // namespace ncxv3
