// Namespace-0 transfers and the metadata tables; see qns_flash.h.
#include "qns_flash.h"

#include <cstring>

#include "fmm_log.h"
#include "ioctx.h"
#include "plat/mem.h"
#include "plat/wait.h"
#include "qns.h"

namespace ncxv3
{

// Moves namespace metadata between memory and flash: a header, a state byte per namespace id, and
// per namespace a record, its key ranges with their states, and a private data area. The table
// functions go through with_buffer or move_table, then ftl_ns0_read or ns0_do_io, which builds one
// command, hands it to the ns0_submit pointer and either waits or leaves completion to a callback.
// Sizes come from earlier reads: the header's highest_nsid sizes the state table and a record's
// kr_count sizes both key-range tables, so those are loaded first. Parts that were never written
// read as zeros.
ns0_submit_fn ns0_submit = ncx_cio_submit_io;

namespace
{
// One command with its page list and completion state in a single allocation. Without cb the
// waiting submitter frees it; with cb, ns0_io_callback does.
struct ns0_cmd {
    ncx_cio c;
    ncx_cio_mbuf mb[NS0_MAX_PAGES];
    completion done;
    int status;
    ns0_done_fn cb;
    void *arg;
    int write;
};

// Divides instead of masking, so `to` need not be a power of two, but it must not be zero.
u64 round_up(u64 v, u64 to)
{
    return (v + to - 1) / to * to;
}

// Transfer buffers start on a page: the command's memory buffers then
// hold whole sectors, which is all the I/O layer moves.
void *buf_alloc(u64 bytes)
{
    // The extra page and pointer leave room to align upwards and still keep the raw address just
    // below the result. With raw at 0x1010, the aligned buffer starts at 0x2000 and the raw
    // address sits at 0x1ff8.
    void *raw = vzalloc((size_t)bytes + 4096 + sizeof(void *));
    if (!raw) return nullptr;
    const uintptr_t p = ((uintptr_t)raw + sizeof(void *) + 4095) & ~(uintptr_t)4095;
    reinterpret_cast<void **>(p)[-1] = raw;
    return reinterpret_cast<void *>(p);
}

// Takes only pointers from buf_alloc, since it reads the raw address stored in front of the
// buffer; null is accepted.
void buf_free(void *p)
{
    if (p) vfree(static_cast<void **>(p)[-1]);
}

// One synchronous transfer through a buffer of its own, zero-filled
// first so that a short read or a write's tail holds zeros.
template <class F> int with_buffer(u32 bytes, F f)
{
    void *buf = buf_alloc(bytes);
    if (!buf) return -ENOMEM;
    // The buffer is gone once f returns, so f may only start transfers that it also waits for.
    const int rc = f(buf);
    buf_free(buf);
    return rc;
}

// Moves a table of `count` items of `item` bytes at `base` in commands of
// at most max_io bytes (whole blocks), `fill` / `take` converting the
// items of one command.
template <class Fill, class Take>
int move_table(qns_device *d, u64 base, u32 count, u32 item, int write, Fill fill, Take take)
{
    if (!count) return 0;
    // Items never straddle a block; what is left over at a block's end stays unused.
    const u32 per_blk = d->block_size / item;
    if (!per_blk || d->max_io < d->block_size) return -EINVAL;
    const u64 blocks = ((u64)count + per_blk - 1) / per_blk;
    // With 4096-byte blocks, max_io 8192 and 4-byte items, 3000 items need 3 blocks: one command
    // of 2 blocks with 2048 items, then one of 1 block with 952.
    const u32 chunk_blks = d->max_io / d->block_size;
    const u32 chunk = chunk_blks * d->block_size;
    return with_buffer(chunk, [&](void *buf) {
        u32 at = 0;
        for (u64 b = 0; b < blocks; b += chunk_blks) {
            const u64 nb = blocks - b < chunk_blks ? blocks - b : chunk_blks;
            const u32 len = (u32)(nb * d->block_size);
            const u32 n = (u32)(count - at < nb * per_blk ? count - at : nb * per_blk);
            // The buffer is reused for each command, so it is cleared again: an absent area must
            // read as zeros and not as the previous command's items, and a last write must carry a
            // zero tail.
            memset(buf, 0, chunk);
            int rc;
            if (write) {
                fill(buf, at, n);
                rc = ns0_do_io(d, base + b * d->block_size, len, buf, nullptr, nullptr, 1);
            } else {
                rc = ftl_ns0_read(d, base + b * d->block_size, len, buf, nullptr, nullptr);
                if (!rc) take(buf, at, n);
            }
            // Stops at the first failure; commands already completed are not undone, so a failed
            // write can leave the table partly updated.
            if (rc) return rc;
            at += n;
        }
        return 0;
    });
}

// The context of an asynchronous private-data transfer.
struct pvt_ctx {
    void *dst;
    u32 length;
    void *buf;
    u32 c;
    ns0_done_fn cb;
    void *arg;
};

// Ends an asynchronous private-data transfer: copies out only on success and only for reads, as
// writes pass length 0. The context is freed before the caller's cb runs, hence the local copies.
void qns_pvt_rw_callback(void *p, int status)
{
    auto *x = static_cast<pvt_ctx *>(p);
    if (!status && x->length) memcpy(x->dst, static_cast<u8 *>(x->buf) + x->c, x->length);
    const ns0_done_fn cb = x->cb;
    void *arg = x->arg;
    buf_free(x->buf);
    kfree(x);
    if (cb) cb(arg, status);
}

u64 pvt_base(const qns_namespace *ns)
{
    return ns0_area(ns->nsid) + NS0_PVT_OFF;
}
} // namespace

void ns0_io_callback(void *cmd, int status)
{
    auto *k = static_cast<ns0_cmd *>(cmd);
    if (!k->cb) {
        // The status is stored before complete(), because the waiter may free the command as soon
        // as it wakes.
        k->status = status;
        complete(&k->done);
        return;
    }
    const ns0_done_fn cb = k->cb;
    void *arg = k->arg;
    kfree(k);
    cb(arg, status);
}

// With cb, a return of 0 for a nonzero length means the command was accepted, and buf must stay
// valid until cb runs. Without cb it sleeps and returns the final status. A zero length returns 0
// and never calls cb.
int ns0_do_io(qns_device *d, u64 offset, u32 length, void *buf, ns0_done_fn cb, void *arg,
              int write)
{
    if (length > d->max_io) return -EINVAL;
    // Writes must cover whole blocks, while reads may be as fine as a 512-byte sector.
    const u32 unit = write ? d->block_size : 512;
    if (!unit || offset % unit || length % unit) return -EINVAL;
    // Memory buffers of whole sectors only.
    if ((uintptr_t)buf % 512) return -EINVAL;
    if (!length) return 0;
    auto *k = static_cast<ns0_cmd *>(kzalloc(sizeof(ns0_cmd), GFP_KERNEL));
    if (!k) return -ENOMEM;
    ncx_cio_init(&k->c, 0, write ? NCX_CIO_WRITE : NCX_CIO_READ);
    const u32 sectors = length / 512;
    FMM_ASSERT(sectors <= NCX_CIO_BITS);
    ncx_cio_extent &x = k->c.ext[0];
    x.mem_kind = NCX_CIO_MEM_BUFS;
    x.kstart = offset / 512;
    x.kcount = sectors;
    x.mb = k->mb;
    // One memory buffer per page the data touches.
    uintptr_t p = (uintptr_t)buf;
    // Splits at page borders: 8192 bytes starting 512 into a page become pieces of 3584, 4096 and
    // 512.
    u32 left = length, n = 0;
    while (left) {
        const u32 in_page = (u32)(p & 4095);
        const u32 take = 4096 - in_page < left ? 4096 - in_page : left;
        FMM_ASSERT(n < NS0_MAX_PAGES);
        k->mb[n++] = {(void *)(p - in_page), in_page, take};
        p += take;
        left -= take;
    }
    x.mb_count = n;
    k->c.nr_ext = 1;
    k->c.bmap_len = (u16)sectors;
    // Marks every sector of the extent as wanted, one bit each, 64 to a word.
    for (u32 i = 0; i < sectors; i++)
        k->c.requested[i / 64] |= 1ull << (i % 64);
    k->c.done = ns0_io_callback;
    k->c.done_data = k;
    k->write = write;
    k->cb = cb;
    k->arg = arg;
    if (!cb) init_completion(&k->done);
    const int rc = ns0_submit(d->bdev, &k->c);
    if (rc) {
        // A refused command is freed here, which relies on the submit function not also completing
        // it.
        kfree(k);
        return rc;
    }
    if (cb) return 0;
    wait_for_completion(&k->done);
    const int st = k->status;
    kfree(k);
    return st;
}

int ftl_ns0_read(qns_device *d, u64 offset, u32 length, void *buf, ns0_done_fn cb, void *arg)
{
    const int rc = ns0_do_io(d, offset, length, buf, cb, arg, 0);
    // -ENOENT counts as success and leaves the buffer as it was, so callers pass a zeroed buffer
    // to get zeros for data that does not exist.
    return rc == -ENOENT ? 0 : rc;
}

int read_ns0_from_flash(qns_device *d)
{
    return with_buffer(d->block_size, [&](void *buf) {
        const int rc = ftl_ns0_read(d, 0, d->block_size, buf, nullptr, nullptr);
        if (rc) return rc;
        ns0_header h;
        memcpy(&h, buf, sizeof(h));
        d->max_namespaces = h.max_namespaces;
        d->max_key_ranges = h.max_key_ranges;
        d->highest_nsid = h.highest_nsid;
        return 0;
    });
}

int write_ns0_to_flash(qns_device *d)
{
    return with_buffer(d->block_size, [&](void *buf) {
        const ns0_header h{d->max_namespaces, d->max_key_ranges, d->highest_nsid};
        memcpy(buf, &h, sizeof(h));
        return ns0_do_io(d, 0, d->block_size, buf, nullptr, nullptr, 1);
    });
}

// One byte per id, rounded up to whole blocks: 5000 ids with 4096-byte blocks give 8192. The
// caller's table needs only highest_nsid bytes.
u32 ns_state_table_bytes(const qns_device *d)
{
    return (u32)round_up(d->highest_nsid, d->block_size);
}

int read_ns_state_from_flash(qns_device *d, u8 *table)
{
    const u32 bytes = ns_state_table_bytes(d);
    if (!bytes) return 0;
    return with_buffer(bytes, [&](void *buf) {
        const int rc = ftl_ns0_read(d, NS0_STATE_OFF, bytes, buf, nullptr, nullptr);
        if (!rc) memcpy(table, buf, d->highest_nsid);
        return rc;
    });
}

int write_ns_state_to_flash(qns_device *d, const u8 *table)
{
    const u32 bytes = ns_state_table_bytes(d);
    if (!bytes) return 0;
    return with_buffer(bytes, [&](void *buf) {
        memcpy(buf, table, d->highest_nsid);
        return ns0_do_io(d, NS0_STATE_OFF, bytes, buf, nullptr, nullptr, 1);
    });
}

// Reads the page, changes one byte and writes it back, so that neighbouring ids keep their states.
// No lock is taken here; overlapping updates of ids in one page would lose one of them.
int write_single_ns_state_to_flash(qns_namespace *ns)
{
    qns_device *d = ns->device;
    // Ids start at 1 and the first page is skipped: id 5000 lands in the page at 8192, byte 903.
    const u64 off = 4096ull * ((ns->nsid - 1) / 4096 + 1);
    return with_buffer(4096, [&](void *buf) {
        int rc = ftl_ns0_read(d, off, 4096, buf, nullptr, nullptr);
        if (rc) return rc;
        static_cast<u8 *>(buf)[(ns->nsid - 1) % 4096] = ns->state;
        return ns0_do_io(d, off, 4096, buf, nullptr, nullptr, 1);
    });
}

int read_ns_from_flash(qns_namespace *ns)
{
    qns_device *d = ns->device;
    const u32 bytes = (u32)round_up(sizeof(ns_record), d->block_size);
    return with_buffer(bytes, [&](void *buf) {
        const int rc =
            ftl_ns0_read(d, ns0_area(ns->nsid) + NS0_REC_OFF, bytes, buf, nullptr, nullptr);
        if (!rc) memcpy(&ns->record, buf, sizeof(ns_record));
        return rc;
    });
}

int write_ns_to_flash(qns_namespace *ns)
{
    qns_device *d = ns->device;
    const u32 bytes = (u32)round_up(sizeof(ns_record), d->block_size);
    return with_buffer(bytes, [&](void *buf) {
        memcpy(buf, &ns->record, sizeof(ns_record));
        return ns0_do_io(d, ns0_area(ns->nsid) + NS0_REC_OFF, bytes, buf, nullptr, nullptr, 1);
    });
}

// Fills first and last only; attribute comes from read_kr_state_from_flash. The array must hold
// record.kr_count entries.
int read_kr_from_flash(qns_namespace *ns, ftlkr *ranges)
{
    return move_table(
        ns->device, ns0_area(ns->nsid) + NS0_KR_OFF, ns->record.kr_count, sizeof(kr_record), 0,
        [](void *, u32, u32) {},
        [&](void *buf, u32 at, u32 n) {
            const auto *r = static_cast<const kr_record *>(buf);
            for (u32 i = 0; i < n; i++) {
                ranges[at + i].first = r[i].first;
                ranges[at + i].last = r[i].last;
            }
        });
}

int write_kr_to_flash(qns_namespace *ns, const ftlkr *ranges)
{
    return move_table(
        ns->device, ns0_area(ns->nsid) + NS0_KR_OFF, ns->record.kr_count, sizeof(kr_record), 1,
        [&](void *buf, u32 at, u32 n) {
            auto *r = static_cast<kr_record *>(buf);
            for (u32 i = 0; i < n; i++)
                r[i] = {ranges[at + i].first, ranges[at + i].last};
        },
        [](void *, u32, u32) {});
}

int read_kr_state_from_flash(qns_namespace *ns, ftlkr *ranges)
{
    return move_table(
        ns->device, ns0_area(ns->nsid) + NS0_KRS_OFF, ns->record.kr_count, 4, 0,
        [](void *, u32, u32) {},
        [&](void *buf, u32 at, u32 n) {
            const auto *w = static_cast<const u32 *>(buf);
            // Any nonzero word becomes 1, and the write side stores the same two values.
            for (u32 i = 0; i < n; i++)
                ranges[at + i].attribute = w[i] ? 1 : 0;
        });
}

int write_kr_state_to_flash(qns_namespace *ns, const ftlkr *ranges)
{
    return move_table(
        ns->device, ns0_area(ns->nsid) + NS0_KRS_OFF, ns->record.kr_count, 4, 1,
        [&](void *buf, u32 at, u32 n) {
            auto *w = static_cast<u32 *>(buf);
            for (u32 i = 0; i < n; i++)
                w[i] = ranges[at + i].attribute ? 1 : 0;
        },
        [](void *, u32, u32) {});
}

int read_ns_pvt_from_flash(qns_namespace *ns, void *dst, u32 offset, u32 length, ns0_done_fn cb,
                           void *arg)
{
    if (!length) return 0;
    qns_device *d = ns->device;
    // Widened to 64 bits so that a large offset plus length cannot wrap past the limit.
    if ((u64)offset + length > NS0_PVT_MAX) return -EINVAL;
    // The transfer starts at the page holding the offset: offset 5000 and length 100 read from
    // 4096 on and copy from byte 904 of the buffer.
    const u32 c = offset % 4096;
    const u64 bytes = round_up((u64)length + c, d->block_size);
    if (bytes > d->max_io) return -EINVAL;
    void *buf = buf_alloc(bytes);
    if (!buf) return -ENOMEM;
    const u64 at = pvt_base(ns) + offset - c;
    if (!cb) {
        const int rc = ftl_ns0_read(d, at, (u32)bytes, buf, nullptr, nullptr);
        if (!rc) memcpy(dst, static_cast<u8 *>(buf) + c, length);
        buf_free(buf);
        return rc;
    }
    auto *x = static_cast<pvt_ctx *>(kzalloc(sizeof(pvt_ctx), GFP_KERNEL));
    if (!x) {
        buf_free(buf);
        return -ENOMEM;
    }
    *x = {dst, length, buf, c, cb, arg};
    const int rc = ns0_do_io(d, at, (u32)bytes, buf, qns_pvt_rw_callback, x, 0);
    // The callback will not run for a refused command, so buffer and context are released here and
    // the caller sees only the return code.
    if (rc) {
        buf_free(buf);
        kfree(x);
    }
    return rc;
}

// Rewrites whole pages around the new bytes. src is copied before the write is submitted, so the
// caller may reuse it on return even when cb is given.
int write_ns_pvt_to_flash(qns_namespace *ns, const void *src, u32 offset, u32 length,
                          ns0_done_fn cb, void *arg)
{
    if (!length) return 0;
    qns_device *d = ns->device;
    if ((u64)offset + length > NS0_PVT_MAX) return -EINVAL;
    // Offset 4000 with length 200 touches pages 0 and 1, so 8192 bytes are read, patched from byte
    // 4000 and written back.
    const u64 first = offset / 4096, last = ((u64)offset + length) / 4096;
    const u64 bytes = (last - first + 1) * 4096;
    if (bytes > d->max_io) return -EINVAL;
    void *buf = buf_alloc(bytes);
    if (!buf) return -ENOMEM;
    const u64 at = pvt_base(ns) + first * 4096;
    // This read waits even when cb is given, so the caller must be able to sleep; it keeps the
    // bytes around the new data.
    int rc = ftl_ns0_read(d, at, (u32)bytes, buf, nullptr, nullptr);
    if (rc) {
        buf_free(buf);
        return rc;
    }
    memcpy(static_cast<u8 *>(buf) + offset % 4096, src, length);
    if (!cb) {
        rc = ns0_do_io(d, at, (u32)bytes, buf, nullptr, nullptr, 1);
        buf_free(buf);
        return rc;
    }
    auto *x = static_cast<pvt_ctx *>(kzalloc(sizeof(pvt_ctx), GFP_KERNEL));
    if (!x) {
        buf_free(buf);
        return -ENOMEM;
    }
    *x = {nullptr, 0, buf, 0, cb, arg};
    rc = ns0_do_io(d, at, (u32)bytes, buf, qns_pvt_rw_callback, x, 1);
    if (rc) {
        buf_free(buf);
        kfree(x);
    }
    return rc;
}

} // namespace ncxv3
