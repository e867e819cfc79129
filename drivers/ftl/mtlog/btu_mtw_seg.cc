// The metadata log on flash: records go twice into a pair of DUs of the
// current write buffer as one delayed write (start, write units, commit) of
// the scheduler; two write-buffer images keep what is not committed yet, so
// a failed commit is rewritten at the next good erase block; segments are
// allocated ahead, switched when full and marked passive.
#include <cstring>

#include "btu_alt.h"
#include "btu_bbh.h"
#include "btu_die.h"
#include "btu_errstats.h"
#include "btu_fseg.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "fmm_log.h"
#include "nio.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "qftl_facade.h"

namespace ncxv3
{
namespace
{
// Unit flags for the three phases of a pair's delayed write. START and COMMIT go through pair_unit
// with a length spanning the whole pair, while WRITE is set on each row piece that
// mt_issue_dw_request builds.
#define MT_DW_START 0x800009u
#define MT_DW_WRITE 0x10u
#define MT_DW_COMMIT 0x21u
#define MT_NIO_TAG 0xB3u

// Geometry in bytes and counts, rebuilt by geo_of on each use. A row of U bytes holds N pages of P
// bytes, so it has N / 2 pairs of 2 * P bytes each. With P 4096 and U 32768, N is 8 and pair 2
// begins 16384 bytes into the row.
struct mt_geo {
    u64 W, U, P, N, K, E, Z;
};

mt_geo geo_of(const ftl_instance *fi, const mtlog_ctx *c)
{
    mt_geo g;
    g.W = fi->wb_size;
    g.P = c->du_page;
    g.U = fi->rb_size;
    // A page size of zero gives N = 0, which avoids the division and makes the loops over N / 2
    // pairs run zero times.
    g.N = g.P ? g.U / g.P : 0;
    g.K = c->rus_per_wb;
    g.E = fi->eb_size;
    g.Z = (u64)fi->wbs_per_seg * fi->wb_size;
    return g;
}

u64 seg_start(const ftl_instance *fi, const segment_descriptor *sd)
{
    return (u64)fi->wb_size * sd->hdr.first_wb;
}

// The acquire load pairs with the release store in st_state: whoever sees a pair leave ISSUED also
// sees what the completion stored before it, such as the cleared dirty bit.
u32 ld_state(const mtlog_dw_pair *p)
{
    return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
}

void st_state(mtlog_dw_pair *p, u32 s)
{
    __atomic_store_n(&p->state, s, __ATOMIC_RELEASE);
}

// Any pointer other than image 0 counts as image 1, null included, so the pair must have been
// given its image before this is asked.
int img_index(const mtlog_ctx *c, const void *img)
{
    return img == c->wb_img[0] ? 0 : 1;
}

// Bit i of wb_dirty[img] means pair i of that image holds data whose commit has not been
// confirmed. rewrite_failed reads these bits to decide whether the older image is still owed to
// flash. They are changed atomically because commit completions clear them while the writer sets
// others.
void set_dirty(mtlog_ctx *c, int img, u32 i)
{
    __atomic_or_fetch(&c->wb_dirty[img], 1u << i, __ATOMIC_SEQ_CST);
}

void clear_dirty(mtlog_ctx *c, int img, u32 i)
{
    __atomic_and_fetch(&c->wb_dirty[img], ~(1u << i), __ATOMIC_SEQ_CST);
}

// One bit per pool in 64-bit words: pool 70 is bit 6 of word 1. Relaxed order is enough for the
// bit itself; a caller that needs order against other data must bring its own lock.
bool pool_bit(const pool_bmap &b, u32 pool)
{
    return (__atomic_load_n(&b.w[pool / 64], __ATOMIC_RELAXED) >> (pool % 64)) & 1;
}

void pool_set(pool_bmap &b, u32 pool, bool on)
{
    if (on)
        __atomic_or_fetch(&b.w[pool / 64], 1ull << (pool % 64), __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&b.w[pool / 64], ~(1ull << (pool % 64)), __ATOMIC_RELAXED);
}

void readonly(ftl_instance *fi, const char *why)
{
    btu_set_readonly(fi, why);
}

// The worse of the first unit's two status bytes, so trouble in either one shows. Zero comes back
// only when both low bytes are zero.
u32 unit_status(const nio *io)
{
    const iounit &u = io->iounits[0];
    const u32 a = u.status[0] & 0xFFu, b = u.status[1] & 0xFFu;
    return a > b ? a : b;
}

// Both kinds of sleeper: the writer waits for its completions on dw_wq,
// and for work on mtw.wq, whose condition may hang on a completion too.
void wake_writer(mtlog_ctx *c)
{
    wake_up(&c->dw_wq);
    wake_up(&c->mtw.wq);
}

// Completion of an asynchronous commit. It settles the pair as FREE or FAILED and wakes the
// sleepers; the rewrite itself is left to the writer, which finds FAILED later in
// mt_issue_dw_request or mt_finish_pairs.
void mt_commit_callback(nio *io, int)
{
    auto *c = reinterpret_cast<mtlog_ctx *>(io->owner0);
    ftl_instance *fi = c->fi;
    const mt_geo g = geo_of(fi, c);
    // The pair index is recovered from the offset alone. With W 131072 and P 4096, offset 147456
    // leaves 16384 within the write buffer, and 16384 / 8192 gives pair 2.
    const u32 i = (u32)(io->iounits[0].offset % g.W / (2 * g.P));
    mtlog_dw_pair *p = &c->dw[i];
    if (ld_state(p) != MTLOG_DW_ISSUED) {
        FMM_ALWAYS(
            c->dbg, 1, 'A',
            "BUG: mt_commit_callback: ISSUED state expected! Offset: %llu, index: %d, state: "
            "%x\n",
            (unsigned long long)c->cur_pos, (int)i, ld_state(p));
        FMM_ASSERT(ld_state(p) == MTLOG_DW_ISSUED);
    }
    if (unit_status(io)) {
        if (c->cur && c->cur->seg) {
            // Number of the erase block within the segment: the pair's start rounded down to E,
            // less the segment start, divided by E. pending_bad has 64 bits, so a higher block
            // number is not recorded.
            const u64 eb = (p->start - p->start % g.E - seg_start(fi, c->cur->seg)) / g.E;
            if (eb < 64) __atomic_or_fetch(&c->cur->pending_bad, 1ull << eb, __ATOMIC_RELAXED);
        }
        __atomic_fetch_add(&c->commit_failures, 1u, __ATOMIC_RELAXED);
        // The dirty bit is left set here, since the image is now the copy the rewrite has to come
        // from.
        st_state(p, MTLOG_DW_FAILED);
    } else {
        // The dirty bit goes before the state: once the writer sees FREE it may reuse the pair and
        // later the image, and it checks that the image is no longer dirty.
        clear_dirty(c, img_index(c, p->image), i);
        st_state(p, MTLOG_DW_FREE);
    }
    wake_writer(c);
}

void mt_dw_write_callback(nio *io, int status)
{
    auto *c = reinterpret_cast<mtlog_ctx *>(io->owner0);
    // The status is stored before the release of dw_busy, so the writer that sees dw_busy at zero
    // with an acquire load reads the status of this write.
    __atomic_store_n(&c->dw_status, (u32)status, __ATOMIC_RELAXED);
    __atomic_store_n(&c->dw_busy, 0u, __ATOMIC_RELEASE);
    wake_writer(c);
}

// A start or commit unit over the whole pair.
void pair_unit(nio *io, u64 off, u64 len, u32 flags)
{
    io->cnt = 1;
    io->iodescs[0] = iodesc{0, len};
    iounit &u = io->iounits[0];
    u = iounit{};
    u.iodesc = &io->iodescs[0];
    u.offset = off;
    u.len = len;
    u.flags = flags;
}

int setup_nio_for_commit(ftl_instance *fi, mtlog_ctx *c, u32 i, bool sync);

// A start the card answered with a failure may have opened some columns of
// the pair there, and the scheduler keeps every column of it, with the
// write SRAM it took (the metadata block that the DUs on the same slice and
// channel share), for the pair's commit. The pair is committed here, its
// result unused: the log leaves the pair, and a commit programs only the
// page the start cleared.
int setup_nio_for_start(ftl_instance *fi, mtlog_ctx *c, u32 i)
{
    const mt_geo g = geo_of(fi, c);
    nio *io = c->dw_nio[i];
    pair_unit(io, c->dw[i].start, g.K * 2 * g.P, MT_DW_START);
    io->callback = nullptr;
    // With no callback set, the return value is taken as the final result of the start.
    const int rc = ndm_submit_io(io, nullptr);
    // A zero unit status: the start was refused before it reached a column.
    if (rc && unit_status(io)) (void)setup_nio_for_commit(fi, c, i, true);
    return rc;
}

// Asynchronous unless `sync`: the callback judges it.
int setup_nio_for_commit(ftl_instance *fi, mtlog_ctx *c, u32 i, bool sync)
{
    const mt_geo g = geo_of(fi, c);
    nio *io = c->dw_nio[i];
    pair_unit(io, c->dw[i].start, g.K * 2 * g.P, MT_DW_COMMIT);
    io->callback = sync ? nullptr : mt_commit_callback;
    // ISSUED must be set before the submit, because the completion can run before ndm_submit_io
    // returns and it asserts this state.
    if (!sync) st_state(&c->dw[i], MTLOG_DW_ISSUED);
    const int rc = ndm_submit_io(io, nullptr);
    // No completion is expected after a refused submit, so the pair goes back to OPEN; left at
    // ISSUED, wait_pair would sleep on it forever.
    if (rc && !sync) st_state(&c->dw[i], MTLOG_DW_OPEN);
    return rc;
}

// A commit that cannot even be submitted turns the device read-only. The pair is left OPEN, and
// mt_finish_pairs turns such a pair into FAILED so that its records are written again.
int submit_commit(ftl_instance *fi, mtlog_ctx *c, u32 i)
{
    const int rc = setup_nio_for_commit(fi, c, i, false);
    if (rc) {
        char why[128];
        snprintf(why, sizeof(why),
                 "Asynchronous delayed-write commit failed in ndm_submit_io() on offset %llu, "
                 "returning %d",
                 (unsigned long long)c->dw[i].start, rc);
        readonly(fi, why);
        FMM_ERR(c->dbg, "mt_dw_commit() async submission failed, ret = %d\n", rc);
    }
    return rc;
}

// Returns on any state but ISSUED, so the caller still has to tell FREE from FAILED.
void wait_pair(mtlog_ctx *c, u32 i)
{
    wait_event(c->dw_wq, ld_state(&c->dw[i]) != MTLOG_DW_ISSUED);
}

// Forgets all pairs and both images' dirty bits. Call it when no commit is in flight and nothing
// in the images is still owed, otherwise records would be dropped without a rewrite.
void reset_pairs(mtlog_ctx *c)
{
    for (u32 i = 0; i < MTLOG_DU_PAIRS; i++) {
        c->dw[i].start = MTLOG_NO_SEQ;
        c->dw[i].image = nullptr;
        st_state(&c->dw[i], MTLOG_DW_FREE);
    }
    c->cur_pair = 0;
    __atomic_store_n(&c->wb_dirty[0], 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&c->wb_dirty[1], 0u, __ATOMIC_SEQ_CST);
    // Opening pair 0 flips wb_cur first, so a value of 1 makes the next write buffer use image 0.
    c->wb_cur = 1;
}

// One plain write of an image's usable area at the write offset.
int rewrite_image(ftl_instance *fi, mtlog_ctx *c, const u8 *img)
{
    nio *io = c->wr_nio;
    io->cnt = 1;
    io->iodescs[0] = iodesc{reinterpret_cast<u64>(img), c->wb_img_len};
    iounit &u = io->iounits[0];
    u = iounit{};
    u.iodesc = &io->iodescs[0];
    u.offset = (u64)c->cur_pos;
    u.len = c->wb_img_len;
    io->callback = nullptr;
    (void)fi;
    return ndm_submit_io(io, nullptr);
}

// The data of the write buffers not committed goes to a good place.
int rewrite_failed(ftl_instance *fi, mtlog_ctx *c)
{
    const mt_geo g = geo_of(fi, c);
    for (;;) {
        mt_set_next_good_eb(fi);
        if (c->cur_pos >= c->end_pos) {
            // The other image is the older one, so when it is dirty its first record is the first
            // that the new segment will hold. The choice is made before the segment switch and
            // used after it.
            const int other = c->wb_cur ^ 1;
            const u8 *first = c->wb_dirty[other] ? c->wb_img[other] : c->wb_img[c->wb_cur];
            const int rc = mt_set_next_wr_seg(fi);
            if (rc) {
                readonly(fi, "metalog : get next segment failed");
                return rc;
            }
            u64 seq = MTLOG_NO_SEQ;
            map_update_entry e[3];
            u32 n = 0;
            // This has to follow mt_set_next_wr_seg, which installs the new node in cur and resets
            // its first_seq. If the record does not decode, first_seq keeps the reset value.
            if (!mtlog_record_decode(fi, first, &seq, e, &n)) c->cur->first_seq = seq;
            // The new segment may begin with a bad block, or may have been handed over with
            // cur_pos at its end to be skipped, so both tests run again.
            continue;
        }
        if ((u64)c->cur_pos % g.E) {
            FMM_ALWAYS(c->dbg, 1, 'A', "mt_rw_offset %llu is not aligned to EB-size %u\n",
                       (unsigned long long)c->cur_pos, (u32)g.E);
            FMM_ASSERT((u64)c->cur_pos % g.E == 0);
        }
        // The older image goes first to keep the records in log order. The current image is
        // written whether or not its dirty bits are set.
        const int other = c->wb_cur ^ 1;
        int imgs[2], n = 0;
        if (c->wb_dirty[other]) imgs[n++] = other;
        imgs[n++] = c->wb_cur;
        int rc = 0, done = 0;
        for (; done < n; done++) {
            rc = rewrite_image(fi, c, c->wb_img[imgs[done]]);
            if (rc) break;
            c->cur_pos += (s64)g.W;
        }
        if (rc) {
            // Both images are written again after a failure, even if the first one succeeded. With
            // E = 4 * W and a start at 8 * W, a failure of the second image at 9 * W marks the
            // block at 8 * W bad and restarts with the older image at 12 * W.
            const u64 eb = (u64)c->cur_pos - (u64)c->cur_pos % g.E;
            const int mrc = qftl_block_mark_bad(fi, eb);
            if (mrc) {
                char why[64];
                snprintf(why, sizeof(why), "Failed to mark a block bad with error %d", mrc);
                readonly(fi, why);
                FMM_ERR(c->dbg, "mark_bad failed on offset %llu which is not expected \n",
                        (unsigned long long)eb);
                return mrc;
            }
            btu_scan_nio_and_update_err_stats(fi, c->wr_nio, 1);
            c->cur_pos = (s64)(eb + g.E);
            continue;
        }
        c->wbs_started += (u64)done;
        // Both images are on flash as plain writes now, so the old pair states and dirty bits no
        // longer describe anything owed. The next batch opens pair 0 at cur_pos, which is a write
        // buffer boundary.
        reset_pairs(c);
        mt_wake_collapse(c);
        FMM_ASSERT(c->last_failed_pool != 0xFFFFFFFFu);
        // When the failed pool got its alternate blocks and the rewrite landed in that same pool,
        // cur_pos is moved to end_pos. The rest of the segment is left unused and the next batch
        // takes a new one.
        if (fi->alt_enabled &&
            !set_pool_alt_loc(fi, c->last_failed_pool, c->worst_status & 0xFFu) && fi->pool_size &&
            (u64)c->cur_pos / fi->pool_size == c->last_failed_pool)
            c->cur_pos = c->end_pos;
        // Cleared last, because the steps above still use it. mt_issue_dw_request asserts this
        // value before it opens a pair.
        c->last_failed_pool = 0xFFFFFFFFu;
        c->worst_status = 0;
        return 0;
    }
}

// Row pieces of `bytes` record bytes from the write offset: fn(zone
// offset, image offset of the first copy, record bytes in the piece).
template <class F> void for_pieces(const mt_geo &g, u64 off, u32 bytes, F fn)
{
    u64 left = bytes;
    while (left) {
        const u64 b = off % g.W, cc = b % (2 * g.P);
        const u64 n = (2 * g.P - cc) < 2 * left ? 2 * g.P - cc : 2 * left;
        // cc counts bytes of both copies already used in this row, so the first copy continues at
        // cc / 2 in its page. At cc 3808 the next record byte lands at 1904 in the first page, and
        // the caller puts the second copy P further on.
        fn(off, (b - cc) + cc / 2, n);
        left -= n / 2;
        off += n;
        // A full row of the pair is left by jumping over the other N - 2 pages to the same pair in
        // the next row. A piece that ends inside a row must be the last one, which the assertion
        // checks.
        if (off % (2 * g.P) == 0)
            off += (g.N - 2) * g.P;
        else
            FMM_ASSERT(!left);
    }
}
} // namespace

// ---- descriptors
int mt_get_nios(mtlog_ctx *c)
{
    ftl_instance *fi = c->fi;
    if (!fi->zone) return 0;
    const u32 pairs = fi->slices / 2;
    iorp rp{};
    rp.op = NIO_NOEWT_WRITE;
    rp.num_iounits = (s32)(fi->slices ? fi->slices : 1);
    rp.num_bufs = rp.num_iounits;
    int rc = ndm_get_early_io(fi->zone, &rp, &c->wr_nio);
    if (rc) return rc;
    c->wr_nio->flags |= 0x100010u;
    c->wr_nio->euc_type = MT_NIO_TAG;
    // The completion callbacks get the log context back from owner0, so it must be set before a
    // request is submitted.
    c->wr_nio->owner0 = reinterpret_cast<u64>(c);
    for (u32 i = 0; i < pairs && !rc; i++) {
        iorp dp{};
        dp.op = NIO_DW;
        // One unit per row of the write buffer: a batch stays within one pair and has at most one
        // piece in each row.
        dp.num_iounits = (s32)(c->rus_per_wb ? c->rus_per_wb : 1);
        dp.num_bufs = dp.num_iounits;
        rc = ndm_get_early_io(fi->zone, &dp, &c->dw_nio[i]);
        if (rc) break;
        // The metadata-block mark (0x100000) puts the pair in the zone's
        // metadata block of the write SRAM: the pair stays open between
        // batches, and the data path's writes into the same DU need the
        // column's own block beside it.
        c->dw_nio[i]->flags |= 0x100210u;
        c->dw_nio[i]->euc_type = MT_NIO_TAG;
        c->dw_nio[i]->owner0 = reinterpret_cast<u64>(c);
        c->dw_nio[i]->owner1 = i;
    }
    if (!rc) {
        iorp rd{};
        rd.op = NIO_READ;
        rd.num_iounits = (s32)(c->rus_per_wb ? c->rus_per_wb : 1);
        rd.num_bufs = rd.num_iounits;
        rc = ndm_get_early_io(fi->zone, &rd, &c->rd_nio);
        if (!rc) {
            c->rd_nio->flags |= 0x10u;
            c->rd_nio->euc_type = MT_NIO_TAG;
            for (s32 k = 0; k < rd.num_iounits; k++)
                c->rd_nio->iounits[k].iodesc = &c->rd_nio->iodescs[k];
        }
    }
    if (rc) mt_put_nios(c);
    return rc;
}

// Works on a partly filled context too, since null entries are skipped, and the pointers are
// nulled at the end so that a second call releases nothing.
void mt_put_nios(mtlog_ctx *c)
{
    for (int i = MTLOG_DU_PAIRS - 1; i >= 0; i--)
        if (c->dw_nio[i]) ndm_put_early_io(c->dw_nio[i]);
    if (c->rd_nio) ndm_put_early_io(c->rd_nio);
    if (c->wr_nio) ndm_put_early_io(c->wr_nio);
    for (auto &n : c->dw_nio)
        n = nullptr;
    c->rd_nio = c->wr_nio = nullptr;
}

// ---- segments
int set_pool_alt_loc(ftl_instance *fi, u32 pool, u32 status)
{
    (void)btu_alt_mark_bad(fi, pool, status);
    const int n = (status & 0xFFu) == BLK_EWT_ALT1_USED ? 1 : 2;
    for (int i = 0; i < n; i++) {
        const int rc = qftl_btu_alloc_alt_wb(fi, pool, i, i == n - 1);
        if (rc) {
            FMM_WARN(fi->dbg, "Allocation of alternate blocks failed for the pool %u with ret %d\n",
                     pool, rc);
            return rc;
        }
    }
    return 0;
}

// Moves cur_pos forward by whole erase blocks to the first usable one. cur_pos must be aligned on
// entry. It may end at end_pos, meaning no good block is left, so callers compare the two
// afterwards.
void mt_set_next_good_eb(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    const mt_geo g = geo_of(fi, c);
    FMM_ASSERT((u64)c->cur_pos % g.E == 0);
    while (c->cur_pos < c->end_pos) {
        bb_check_result r;
        // A block the table cannot answer for is not written either.
        if (ndm_block_is_bad(fi->zone, (u64)c->cur_pos, g.E, &r) == 0) return;
        c->cur_pos += (s64)g.E;
    }
}

// Retires a segment: the type bits change under its lock, the pool loses its META mark, and the
// header is written. A read-only device counts as success, because the change in memory is made
// all the same.
int mt_mark_passive(ftl_instance *fi, segment_descriptor *sd)
{
    mtlog_ctx *c = mtlog_of(fi);
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, (READ_ONCE(sd->hdr.type) & ~SEG_TYPE_ACTIVE) | SEG_TYPE_PASSIVE_BIT);
    spin_unlock(&sd->lock);
    pool_set(fi->bmap[PB_META], sd->pool, false);
    const int rc = btu_seg_write(fi, sd, 2);
    if (rc == 0 || rc == -EROFS) return 0;
    FMM_LOG(c->dbg, 3, 'E', 8, "Seg header write failed while marking segment %u as PASSIVE\n",
            sd->hdr.seg_no);
    return rc;
}

// Tries the pools round robin, starting after the one used last, for ten rounds. It updates
// seg_seq, pool_cursor and last_alloc_seg without a lock of its own; populate_mx, held by
// populate_mtlog_dirty_list, keeps two allocations apart.
segment_descriptor *allocate_metalog_segment(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    const u32 pools = fi->pool_count;
    // Fault point "ftl_mtlog_alloc": no free segment, as when the erase
    // thread is behind.
    if (plat::fault_hit("ftl_mtlog_alloc")) return nullptr;
    for (u32 t = 0; pools && t < 10 * pools; t++) {
        const u32 pool = (c->pool_cursor + 1 + t) % pools;
        if (!(fi->du[pool].flag & 1) || btu_pool_is_segh_area(fi, pool)) continue;
        // The last argument is 1 for the first half of the tries and 0 after that. With 4 pools,
        // tries 0 to 20 pass 1 and tries 21 to 39 pass 0.
        segment_descriptor *sd = btu_get_free_seg(fi, 8, pool, 2, t < 5 * pools + 1 ? 1 : 0);
        if (!sd) continue;
        c->pool_cursor = sd->pool;
        // Advanced only once a segment is in hand, so fruitless tries leave no gap;
        // mt_set_next_wr_seg asserts that sequences follow one another without one.
        c->seg_seq++;
        spin_lock(&sd->lock);
        u8 *h = reinterpret_cast<u8 *>(&sd->hdr);
        // Bytes 32 to 47 of the header are cleared, then the sequence goes to 32 to 39 and the
        // number of the previously allocated segment to 44 to 47. last_alloc_seg is updated after
        // this copy, otherwise the segment would name itself as its predecessor.
        memset(h + 32, 0, 16);
        WRITE_ONCE(sd->hdr.type, 8u);
        memcpy(h + 32, &c->seg_seq, 8);
        memcpy(h + 44, &c->last_alloc_seg, 4);
        spin_unlock(&sd->lock);
        c->last_alloc_seg = sd->hdr.seg_no;
        const int rc = btu_seg_write(fi, sd, 1);
        if (rc) {
            char why[48];
            snprintf(why, sizeof(why), "btu_seg_write failed with error %d", rc);
            readonly(fi, why);
        }
        // The segment is returned even if its header write failed. The device is read-only by
        // then, and that is what stops the writer.
        return sd;
    }
    return nullptr;
}

static void populate_locked(ftl_instance *fi, mtlog_ctx *c, u32 count);

void populate_mtlog_dirty_list(ftl_instance *fi, u32 count)
{
    mtlog_ctx *c = mtlog_of(fi);
    // The writer and the collapse thread both refill: one at a time keeps
    // the segments' sequences in free-list order.
    mutex_lock(&c->populate_mx);
    populate_locked(fi, c, count);
    mutex_unlock(&c->populate_mx);
}

// Moves up to count nodes from the spare list to the free list, giving each a segment. The node is
// taken off first and the spinlock dropped, so the lock is not held across the allocation and its
// header write. An empty spare list or a failed allocation ends the refill early.
static void populate_locked(ftl_instance *fi, mtlog_ctx *c, u32 count)
{
    for (u32 k = 0; k < count; k++) {
        spin_lock(&c->spare_lock);
        mtlog_seg_node *n =
            list_empty(&c->spare) ? nullptr : list_first_entry(&c->spare, mtlog_seg_node, link);
        if (n) list_del_init(&n->link);
        spin_unlock(&c->spare_lock);
        if (!n) return;
        FMM_ASSERT(!n->seg);
        // No free segment now: the node waits for the next refill (the
        // retries with sleeps come with the collapse thread).
        segment_descriptor *sd = allocate_metalog_segment(fi);
        if (!sd) {
            __atomic_add_fetch(&c->mtc_free_waits, 1u, __ATOMIC_RELAXED);
            spin_lock(&c->spare_lock);
            list_add_tail(&n->link, &c->spare);
            spin_unlock(&c->spare_lock);
            return;
        }
        n->seg = sd;
        n->first_seq = MTLOG_NO_SEQ;
        spin_lock(&c->free_lock);
        list_add_tail(&n->link, &c->free);
        c->free_count++;
        spin_unlock(&c->free_lock);
    }
}

// Retires the current segment and installs the next free one, setting cur, cur_pos and end_pos. It
// may sleep until a segment turns up. It returns -EROFS on a read-only device and -ENOSPC when the
// thread is asked to stop while the list is empty.
int mt_set_next_wr_seg(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    const mt_geo g = geo_of(fi, c);
    // Taken before cur is cleared below, for the contiguity check on the new segment.
    const u64 prev = c->cur && c->cur->seg ? mtlog_seg_seq(c->cur->seg) : MTLOG_NO_SEQ;
    while (!btu_is_readonly(fi)) {
        if (c->cur) {
            // A header write that failed is logged; the segment stays the
            // log's and its records are where they were written.
            (void)mt_mark_passive(fi, c->cur->seg);
            spin_lock(&c->passive_lock);
            list_add_tail(&c->cur->link, &c->passive);
            const u32 np = __atomic_add_fetch(&c->passive_count, 1u, __ATOMIC_RELAXED);
            if (np > c->passive_hwm) c->passive_hwm = np;
            spin_unlock(&c->passive_lock);
            // Read by the collapse's checks on other threads.
            WRITE_ONCE(c->cur, nullptr);
        }
        spin_lock(&c->free_lock);
        mtlog_seg_node *n =
            list_empty(&c->free) ? nullptr : list_first_entry(&c->free, mtlog_seg_node, link);
        if (n) {
            list_del_init(&n->link);
            c->free_count--;
            // free_hwm follows the count downwards: it is lowered whenever fewer free segments
            // remain than it records.
            if (c->free_count < c->free_hwm) c->free_hwm = c->free_count;
        }
        spin_unlock(&c->free_lock);
        if (!n) {
            // Until the collapse thread refills the list, the writer takes
            // a segment when it needs one.
            populate_mtlog_dirty_list(fi, 1);
            // Counted even when the refill succeeded, so this is the number of times the writer
            // found the list empty, not the number of sleeps.
            c->mtw_free_waits++;
            mt_wake_collapse(c);
            if (!list_empty(&c->free)) continue;
            if (kthread_should_stop()) return -ENOSPC;
            msleep(1);
            continue;
        }
        FMM_ASSERT(n->seg);
        const u64 seq = mtlog_seg_seq(n->seg);
        if (prev != MTLOG_NO_SEQ && seq != prev + 1) {
            FMM_LOG(c->dbg, 3, 'E', 8,
                    "Previous metalog sequence number %llu is not contiguous to current %llu\n",
                    (unsigned long long)prev, (unsigned long long)seq);
            FMM_ASSERT(seq == prev + 1);
        }
        n->first_seq = MTLOG_NO_SEQ;
        n->pending_bad = 0;
        segment_descriptor *sd = n->seg;
        const u64 start = seg_start(fi, sd);
        // A segment in a pool that failed before, or one marked deactivated, is still installed,
        // but with cur_pos at its end. Callers see it as full and come back for the next one. It
        // passes through the passive list like the others, so the sequence stays contiguous.
        if (pool_bit(c->failed_pools, sd->pool) || (sd->target_flags & SEG_TGT_DEACTIVATED)) {
            c->cur_pos = c->end_pos = (s64)(start + g.Z);
            c->segs_skipped++;
        } else {
            pool_set(fi->bmap[PB_META], sd->pool, true);
            // The card keeps one open delayed write per column: data writes
            // still open on the pool (or its work group) commit before the
            // log opens its own there. The allocator tests META under its
            // lock, so once through it no new data write can claim the pool.
            spin_lock(&fi->aseg_lock);
            spin_unlock(&fi->aseg_lock);
            (void)btu_dg_force_commit(fi, sd->pool, 1);
            c->cur_pos = (s64)start;
            c->end_pos = (s64)(start + g.Z);
        }
        // Published after cur_pos and end_pos are set; other threads read cur as well.
        WRITE_ONCE(c->cur, n);
        spin_lock(&sd->lock);
        __atomic_fetch_or(&sd->hdr.type, (u32)SEG_TYPE_ACTIVE, __ATOMIC_RELAXED);
        sd->hdr.erase_time = btu_fseg_age(fi);
        spin_unlock(&sd->lock);
        __atomic_store_n(&c->qtf_syncs, 0u, __ATOMIC_RELAXED);
        if (!READ_ONCE(c->collapse_in_progress) &&
            READ_ONCE(c->passive_count) >= c->collapse_trigger)
            mt_wake_collapse(c);
        return 0;
    }
    FMM_LOG(c->dbg, 3, 'E', 8, "Failed to get a free Meta Segment\n");
    return -EROFS;
}

// ---- delayed writes
int mt_force_commit_partial_stripes(ftl_instance *fi, u32 index)
{
    mtlog_ctx *c = mtlog_of(fi);
    const mt_geo g = geo_of(fi, c);
    int result = 0;
    for (u32 j = index + 1; j < g.N / 2; j++) {
        mtlog_dw_pair *p = &c->dw[j];
        const u32 s = ld_state(p);
        if (s == MTLOG_DW_ISSUED || s == MTLOG_DW_OPEN) {
            FMM_ALWAYS(c->dbg, 1, 'A',
                       "%s: metastripe index %d was found to be OPEN/UNCOMMITTED. Offset = %llu, "
                       "State = %x\n",
                       fi->name, (int)j, (unsigned long long)p->start, s);
            FMM_ASSERT(false);
        }
        p->start = c->dw[j - 1].start + 2 * g.P;
        p->image = c->dw[index].image;
        int rc = setup_nio_for_start(fi, c, j);
        if (rc) {
            char why[128];
            snprintf(why, sizeof(why),
                     "Delayed-write start failed in ndm_submit_io() on offset %llu, returning %d",
                     (unsigned long long)p->start, rc);
            readonly(fi, why);
            return rc;
        }
        const int img = img_index(c, p->image);
        // Marked dirty before the commit and cleared after success, so that a failure leaves the
        // image owed just as a failed asynchronous commit does.
        set_dirty(c, img, j);
        st_state(p, MTLOG_DW_OPEN);
        rc = setup_nio_for_commit(fi, c, j, true);
        if (rc) {
            const u32 st = unit_status(c->dw_nio[j]);
            if (st >= BLK_EWT_ALT1_USED && st <= BLK_EWT_WRITE_FAIL)
                FMM_LOG(c->dbg, 3, 'E', 8,
                        "ndm_delayed_write_end failed at offset %llu with scb_status 0x%x\n",
                        (unsigned long long)p->start, st);
            st_state(p, MTLOG_DW_FAILED);
            result = rc;
        } else {
            clear_dirty(c, img, j);
            st_state(p, MTLOG_DW_FREE);
        }
    }
    return result;
}

// Brings all pairs to rest and rewrites the images if a commit failed. With sw set, it also closes
// the rest of the write buffer and moves the log to the next segment. Afterwards cur_pos and
// cur_pair may have changed, so callers must start over from them.
int mt_commit_pending_and_handle_failure(ftl_instance *fi, int sw)
{
    mtlog_ctx *c = mtlog_of(fi);
    const mt_geo g = geo_of(fi, c);
    const u32 pairs = (u32)(g.N / 2);
    // The current pair is the one that can still be open, since mt_issue_dw_request commits a pair
    // before it moves to the next.
    if (ld_state(&c->dw[c->cur_pair]) == MTLOG_DW_OPEN)
        if (int rc = submit_commit(fi, c, c->cur_pair)) return rc;
    for (u32 i = 0; i < pairs; i++)
        wait_pair(c, i);
    // A null image means the pair has not been opened since the last reset, so there is no write
    // buffer to close.
    if (sw && c->dw[c->cur_pair].image) {
        FMM_ASSERT(c->dw[c->cur_pair].start != MTLOG_NO_SEQ);
        (void)mt_force_commit_partial_stripes(fi, c->cur_pair);
    }
    bool failed = false;
    u32 worst = 0;
    for (u32 i = 0; i < pairs; i++) {
        const u32 s = ld_state(&c->dw[i]);
        FMM_ASSERT(s != MTLOG_DW_ISSUED && s != MTLOG_DW_OPEN);
        if (s != MTLOG_DW_FAILED) continue;
        failed = true;
        const u32 st = unit_status(c->dw_nio[i]);
        FMM_LOG(c->dbg, 4, 'W', 8,
                "DW Commit failure on the offset %llu pool %u seg %d status 0x%x\n",
                (unsigned long long)c->dw[i].start, c->cur && c->cur->seg ? c->cur->seg->pool : 0,
                c->cur && c->cur->seg ? (int)c->cur->seg->hdr.seg_no : -1, st);
        btu_update_err_stats(fi, st, 1);
        // A numerically larger status ranks as worse; rewrite_failed later passes it on to choose
        // the number of alternates.
        if (st > worst) worst = st;
    }
    if (!failed) {
        if (!sw) return 0;
        c->cur_pos = c->end_pos;
        reset_pairs(c);
        const int rc = mt_set_next_wr_seg(fi);
        if (rc) readonly(fi, "metalog : get next segment failed");
        return rc;
    }
    const u64 at =
        c->dw[c->cur_pair].start != MTLOG_NO_SEQ ? c->dw[c->cur_pair].start : (u64)c->cur_pos;
    // The rewrite starts at the erase block after the failing one: with E 4 MB and a pair at 9 MB,
    // at - at % E is 8 MB and the rewrite begins at 12 MB. When switching, the rest of the segment
    // is given up instead.
    c->cur_pos = sw ? c->end_pos : (s64)(at - at % g.E + g.E);
    if (c->last_failed_pool != 0xFFFFFFFFu) {
        FMM_ALWAYS(c->dbg, 1, 'A', "last_failed_pool (%d) != -1\n", (int)c->last_failed_pool);
        FMM_ASSERT(c->last_failed_pool == 0xFFFFFFFFu);
    }
    c->last_failed_pool = c->cur && c->cur->seg ? c->cur->seg->pool : 0;
    c->worst_status = worst;
    c->last_failed_status = (u16)(worst & 0xFFFu);
    // Remembered beyond this rewrite: mt_set_next_wr_seg skips later segments that lie in a pool
    // with this bit set.
    pool_set(c->failed_pools, c->last_failed_pool, true);
    return rewrite_failed(fi, c);
}

// Closes the log's delayed writes at the end of the run: open pairs are committed, all commits
// awaited, the last write buffer completed, and whatever failed is written elsewhere. A rewrite
// error takes precedence over an earlier submit error in the result.
int mt_finish_pairs(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (!fi->zone) return 0;
    const mt_geo g = geo_of(fi, c);
    const u32 pairs = (u32)(g.N / 2);
    int err = 0;
    u32 unsent = 0;
    for (u32 i = 0; i < pairs; i++)
        if (ld_state(&c->dw[i]) == MTLOG_DW_OPEN)
            if (int rc = submit_commit(fi, c, i)) {
                // Its records are owed all the same: written again below.
                err = rc;
                // These pairs never had a commit sent, so the status in their request says nothing
                // about one. The bit keeps the next loop from judging them by it and clearing
                // their dirty bits.
                unsent |= 1u << i;
                st_state(&c->dw[i], MTLOG_DW_FAILED);
            }
    for (u32 i = 0; i < pairs; i++) {
        wait_pair(c, i);
        const u32 s = ld_state(&c->dw[i]);
        if (s == MTLOG_DW_FREE || s == MTLOG_DW_OPEN || (unsent >> i & 1)) continue;
        const u32 st = unit_status(c->dw_nio[i]);
        // A pair found FAILED stays so here if its status lies between these two codes; with
        // another status it is treated as written and its dirty bit is cleared.
        if (st >= BLK_EWT_ALT1_USED && st <= BLK_EWT_WRITE_FAIL) {
            FMM_LOG(c->dbg, 3, 'E', 8,
                    "ndm_delayed_write_end failed at offset %llu with scb_status 0x%x\n",
                    (unsigned long long)c->dw[i].start, st);
            st_state(&c->dw[i], MTLOG_DW_FAILED);
        } else {
            clear_dirty(c, img_index(c, c->dw[i].image), i);
            st_state(&c->dw[i], MTLOG_DW_FREE);
        }
    }
    // Pair 0 has an image if a write buffer was opened since the last reset. After a submit error
    // the device is read-only, so no further starts are tried.
    if (c->dw[0].image && !err) err = mt_force_commit_partial_stripes(fi, c->cur_pair);
    // A failed commit's records were acknowledged: they are written again
    // elsewhere, as during the run, before the log closes; a rewrite that
    // found no place during the run is tried once more.
    int rc = 0;
    // Still set means an earlier rewrite returned an error with its images unwritten.
    // mt_commit_pending_and_handle_failure asserts that it is unset, so the rewrite is called
    // directly here.
    if (c->last_failed_pool != 0xFFFFFFFFu)
        rc = rewrite_failed(fi, c);
    else
        for (u32 i = 0; i < pairs; i++)
            if (ld_state(&c->dw[i]) == MTLOG_DW_FAILED) {
                // One call covers all failed pairs, because it collects them and rewrites whole
                // images.
                rc = mt_commit_pending_and_handle_failure(fi, 0);
                break;
            }
    return rc ? rc : err;
}

// Writes one batch of records into the current pair and applies it once the write has completed.
// The loop settles one obstacle per pass (no segment, full segment, failed pair, failed start) and
// then tests again, because each remedy can move cur_pos, cur_pair or cur.
int mt_issue_dw_request(ftl_instance *fi, const u8 *recs, u32 bytes, u32 first_slot)
{
    mtlog_ctx *c = mtlog_of(fi);
    const mt_geo g = geo_of(fi, c);
    // A batch must fit in one empty pair, where half the space is the second copy: with K 4 and P
    // 4096 that is at most 16384 record bytes.
    FMM_ASSERT(first_slot != 0xFFFFFFFFu && bytes && bytes <= g.K * g.P);
    if (btu_is_readonly(fi)) return -EROFS;
    int rc = 0;
    bool next_seg = !c->cur;
    for (;;) {
        if (next_seg) {
            rc = mt_set_next_wr_seg(fi);
            if (rc) return rc;
            next_seg = false;
        }
        u32 i = c->cur_pair;
        mtlog_dw_pair *p = &c->dw[i];
        if (ld_state(p) == MTLOG_DW_OPEN) {
            const u64 off = (u64)c->cur_pos;
            // r is the number of rows left in the pair, the current one included. With K 4, P
            // 4096, U 32768, start 0 and offset 36576, r is 3 and the space is 2 * 8192 + 4384 =
            // 20768 bytes, enough for 10384 record bytes. A pair filled to its end gives r = 0.
            const s64 r = (s64)g.K - (s64)((off - p->start) / g.U);
            const bool fits =
                r > 0 && 2ull * bytes <= (u64)(r - 1) * 2 * g.P + (2 * g.P - off % (2 * g.P));
            if (!fits) {
                if ((rc = submit_commit(fi, c, i))) break;
                if (i == g.N / 2 - 1) {
                    // After the last pair the log goes to the next write buffer: with W 131072, a
                    // start at 155648 rounds down to 131072 and continues at 262144. Otherwise it
                    // moves to the next pair in the first row of the same write buffer.
                    c->cur_pos = (s64)(p->start - p->start % g.W + g.W);
                    c->cur_pair = 0;
                } else {
                    c->cur_pos = (s64)(p->start + 2 * g.P);
                    c->cur_pair = i + 1;
                }
                i = c->cur_pair;
                p = &c->dw[i];
            }
        }
        if ((u64)c->cur_pos % g.E == 0 && ld_state(p) != MTLOG_DW_OPEN) {
            if (i != 0) {
                FMM_ALWAYS(c->dbg, 1, 'A',
                           "BUG: current index %d is not zero when mt_rw_offset=%llu is EB "
                           "aligned\n",
                           (int)i, (unsigned long long)c->cur_pos);
                FMM_ASSERT(i == 0);
            }
            mt_set_next_good_eb(fi);
        }
        if (c->cur_pos >= c->end_pos) {
            // The pairs are settled while cur still names this segment, because the commit
            // callback and the failure handling take the erase block and the pool from it.
            if ((rc = mt_commit_pending_and_handle_failure(fi, 0))) break;
            c->cur_pos = c->end_pos;
            next_seg = true;
            continue;
        }
        // Pair i may still be committing for the previous write buffer. Its request and state are
        // reused, so the new start has to wait.
        if (ld_state(p) == MTLOG_DW_ISSUED) wait_pair(c, i);
        if (ld_state(p) == MTLOG_DW_FAILED) {
            if ((rc = mt_commit_pending_and_handle_failure(fi, 0))) break;
            // The rewrite has moved cur_pos and reset the pairs, so i and p are out of date and
            // the pass starts again.
            continue;
        }
        if (ld_state(p) == MTLOG_DW_FREE) {
            const u64 wb = (u64)c->cur_pos - (u64)c->cur_pos % g.W;
            if ((u64)c->cur_pos != wb + 2 * g.P * i) {
                FMM_ALWAYS(c->dbg, 1, 'A',
                           "BUG: dw_offset %llu is not at expected position: WB start: %llu, "
                           "index = %d\n",
                           (unsigned long long)c->cur_pos, (unsigned long long)wb, (int)i);
                FMM_ASSERT(false);
            }
            FMM_ASSERT(c->last_failed_pool == 0xFFFFFFFFu);
            if (i == 0) {
                // The two images alternate. By now each pair of the previous write buffer has been
                // opened, and each opening waited for that pair's older commit, so the image taken
                // here should hold nothing uncommitted.
                c->wb_cur ^= 1;
                if (c->wb_dirty[c->wb_cur]) {
                    FMM_ALWAYS(c->dbg, 1, 'A', "BUG: DRAM WB %d shouldn't be dirty (%llu)\n",
                               (int)c->wb_cur, (unsigned long long)c->wb_dirty[c->wb_cur]);
                    FMM_ASSERT(false);
                }
                // Parts of the write buffer that no record reaches, such as row tails left by a
                // batch that did not fit, stay zero in the image and in a rewrite.
                memset(c->wb_img[c->wb_cur], 0, c->wb_img_len);
                c->wbs_started++;
            }
            p->start = (u64)c->cur_pos;
            p->image = c->wb_img[c->wb_cur];
            set_dirty(c, (int)c->wb_cur, i);
            st_state(p, MTLOG_DW_OPEN);
            if (setup_nio_for_start(fi, c, i)) {
                // No records of this batch are in the image yet, so nothing is owed for this pair.
                // The other pairs are settled first, then cur_pos at end_pos and pair 0 lead the
                // next pass to a new segment.
                clear_dirty(c, (int)c->wb_cur, i);
                st_state(p, MTLOG_DW_FREE);
                if ((rc = mt_commit_pending_and_handle_failure(fi, 0))) break;
                c->cur_pair = 0;
                c->cur_pos = c->end_pos;
                continue;
            }
        }
        // Copy twice into the image and build one unit per row piece.
        u8 *img = static_cast<u8 *>(p->image);
        nio *io = c->dw_nio[i];
        s32 units = 0;
        u32 done = 0;
        // Each piece stores its record bytes twice, P apart, while the unit's length n counts both
        // copies. The position ends where the next batch continues: 6000 bytes from offset 0 with
        // P 4096 and N 8 leave cur_pos at 32768 + 3808 = 36576.
        for_pieces(g, (u64)c->cur_pos, bytes, [&](u64 off, u64 at, u64 n) {
            memcpy(img + at, recs + done, n / 2);
            memcpy(img + at + g.P, recs + done, n / 2);
            FMM_ASSERT((u64)units < g.K);
            io->iodescs[units] = iodesc{reinterpret_cast<u64>(img + at), n};
            iounit &u = io->iounits[units];
            u = iounit{};
            u.iodesc = &io->iodescs[units];
            u.offset = off;
            u.len = n;
            u.flags = MT_DW_WRITE;
            units++;
            done += (u32)(n / 2);
            c->cur_pos = (s64)(off + n);
            // The same jump as in for_pieces, so a batch ending exactly at a row's end leaves
            // cur_pos in the pair's next row rather than in the neighbouring pair.
            if (c->cur_pos % (s64)(2 * g.P) == 0) c->cur_pos += (s64)((g.N - 2) * g.P);
        });
        io->cnt = units;
        io->callback = mt_dw_write_callback;
        // Raised before the submit; if it were set afterwards, a completion that ran early would
        // be overwritten and the wait below would never end.
        __atomic_store_n(&c->dw_busy, 1u, __ATOMIC_RELEASE);
        rc = ndm_submit_io(io, nullptr);
        if (!rc) {
            // Every durable upcall, two at a time, while the write is on its
            // way: the writes of a round then end together, one wake-up of
            // their submitter instead of one per pair or per write that
            // happens to run a few.
            btu_do_all_upcalls(fi);
            wait_event(c->dw_wq, !__atomic_load_n(&c->dw_busy, __ATOMIC_ACQUIRE));
            rc = (int)__atomic_load_n(&c->dw_status, __ATOMIC_RELAXED);
        } else {
            __atomic_store_n(&c->dw_busy, 0u, __ATOMIC_RELEASE);
        }
        c->dw_writes += (u64)units;
        if (rc) {
            char why[96];
            snprintf(why, sizeof(why), "dw_Write failed with error %d open_offset=%llu  flag=%u",
                     rc, (unsigned long long)p->start, ld_state(p));
            // A failed write is not retried: the device goes read-only and the batch is returned
            // as an error without being applied.
            readonly(fi, why);
            FMM_LOG(c->dbg, 3, 'E', 8,
                    "ndm_delayed_write failed with %d for eb_offset %llu len %u\n", rc,
                    (unsigned long long)c->cur_pos, bytes);
        }
        break;
    }
    // -ENOSPC comes from a segment switch cut short because the thread is stopping, so it is not
    // logged as a write failure.
    if (rc && rc != -ENOSPC)
        FMM_LOG(c->dbg, 3, 'E', 8, "mtlog_write failed seg %u ret %d)\n",
                c->cur && c->cur->seg ? c->cur->seg->hdr.seg_no : 0u, rc);
    if (rc) return rc;
    // Applied only after the write completed without error. Its commit is still to come; until
    // then the image is the copy a rewrite would use.
    mt_apply_batch(fi, recs, bytes, first_slot);
    for (u32 i = 0; i < g.N / 2; i++)
        if (ld_state(&c->dw[i]) == MTLOG_DW_FAILED) {
            // Commits that failed meanwhile are dealt with now rather than at the next batch. A
            // failing rewrite does not change the result, since this batch has already been
            // applied, and the staging positions return to the start only if the rewrite
            // succeeded.
            if (!mt_commit_pending_and_handle_failure(fi, 0))
                c->stage_start = c->stage_wr = c->stage;
            break;
        }
    return 0;
}

} // namespace ncxv3
