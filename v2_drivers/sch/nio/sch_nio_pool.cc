// A zone's pools of ready-made nios (one allocation each, sized by class),
// its early nios (built piece by piece from the module heap) and the wait
// for a zone's early I/Os.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "sch_support.h"
#include "sch_dev.h"

namespace ncxv2
{

using ncxcommon::scnprintf;

#define PLOG(zd, fmt, ...) FMM_LOG(zd_dbg(zd), 3, 'E', 0x08, fmt, ##__VA_ARGS__)

namespace
{

// The class numbers are the operation numbers, which lets pick_pool index cls, ncls and cls_base
// directly with a request's op.
enum { CLS_RD = NIO_OP_READ, CLS_DW = NIO_OP_DW, CLS_WR = NIO_OP_WRITE };

// Objects per DU of each class size; -1 takes the FTL's `small_objs`.
struct sizing_row {
    u64 size;
    s32 per_du;
};
// Sizes must start at the operation's cls_base and double from row to row, because pick_pool works
// out the class index from the size with shifts and never searches these tables.
const sizing_row rd_io_sizing[] = {{4096, -1},  {8192, 24}, {16384, 20},
                                   {32768, 16}, {65536, 8}, {131072, 2}};
const sizing_row wr_io_sizing[] = {{8192, 24}, {16384, 20}, {32768, 16}, {65536, 8}, {131072, 2}};

// These must equal the first size each builder uses; a different base would shift every index
// pick_pool computes.
const u64 cls_base[3] = {4096, 4096, 8192}; // class 0 of read, delayed write, write

u64 div_up(u64 a, u64 b)
{
    // Rounds up, so 5000 over 4096 gives 2. A zero divisor is the caller's to rule out.
    return (a + b - 1) / b;
}

void count(zone_desc *zd, int idx, u64 n = 1)
{
    nio_zone *io = zd_io(zd);
    if (io->ctrs && io->ctrs->percpu) mp_ctr_grp_add(io->ctrs, idx, n);
}

u32 *dev_frozen(zone_desc *zd)
{
    return zd_frozen(zd)->frozen;
}

struct cls_msgs {
    const char *inval, *size, *fail;
};
const cls_msgs rd_msgs = {
    "Read IO pool creation failed due to invalid number of objects.  Min: %d Max: %d Size: %llu\n",
    "Read Pool (io-sz: %llu) IO object size calculated as %lld is unsupported.\n",
    "Read IO pool creation failed with err: %d min_objs requested: %d max_objs requested: %d "
    "io-sz: %llu.\n"};
const cls_msgs wr_msgs = {
    "Write IO pool creation failed due to invalid number of objects.  Min: %d Max: %d Size: "
    "%llu\n",
    "Write Pool (io-sz: %llu) IO object size calculated as %lld is unsupported.\n",
    "Write IO pool creation failed with err: %d min_objs requested: %d max_objs requested: %d "
    "io-sz: %llu.\n"};
const cls_msgs dw_msgs = {
    "DW IO pool creation failed due to invalid number of objects.  Min: %d Max: %d Size: %llu\n",
    "DW Pool (io-sz: %llu) IO object size calculated as %lld is unsupported.\n",
    "DW IO pool creation failed with err: %d min_objs requested: %d max_objs requested: %d "
    "io-sz: %llu.\n"};

// Lays a pool record out and creates its object pool (and, for requests
// held by pointer, its request pool). `s` is the class size (0 for the
// normal pool, whose messages differ).
int make_pool(zone_desc *zd, ndm_io_pool *p, const io_sizing_params *sp, s32 limit, u64 s,
              const cls_msgs *m)
{
    // A limit under two objects could not hold the minimum that the pool is created with; no limit
    // is let through as its own value.
    if (limit != NDM_MP_NO_LIMIT && limit < NIO_POOL_MIN_OBJS) {
        if (m)
            PLOG(zd, m->inval, NIO_POOL_MIN_OBJS, limit, (unsigned long long)s);
        else
            PLOG(zd,
                 "Normal sized IO pool creation failed due to invalid number of objects.  Min: %d "
                 "Max: %d\n",
                 NIO_POOL_MIN_OBJS, limit);
        return -EINVAL;
    }
    p->req_size = sizeof(msc_req);
    const u64 inline_bytes = (u64)p->max_msc_reqs * p->req_size;
    // Requests live inside the object up to 64 KiB in total; above that the object holds only
    // pointers to them. If a request took 512 bytes, 128 of them would make exactly 65536 and stay
    // inside, while 129 would go to the request pool.
    if (!p->req_by_ptr) p->req_by_ptr = inline_bytes > NIO_INLINE_REQS_MAX;
    const u64 req_area = p->req_by_ptr ? (u64)p->max_msc_reqs * sizeof(msc_req *) : inline_bytes;
    zio_layout l{};
    // Both sizes are compared as 64-bit values first, since priv_sz is narrowed to 32 bits for the
    // layout call and a huge value could otherwise come out small.
    int rc = sp->priv_sz > ZIO_POOLED_MAX || req_area > ZIO_POOLED_MAX
                 ? -E2BIG
                 : zio_pooled_layout(p->max_iounits, p->max_iodescs, (s32)sp->priv_sz,
                                     (size_t)req_area, &l);
    if (rc) {
        // The message shows the size that was too big, added up without the layout's alignment;
        // any other layout error shows -1. The caller gets -EINVAL in both cases.
        const long long size =
            rc == -E2BIG
                ? (long long)(sizeof(zio) + req_area + (u64)p->max_iounits * sizeof(iounit) +
                              (u64)p->max_iodescs * sizeof(iodesc) + sp->priv_sz)
                : -1;
        if (m)
            PLOG(zd, m->size, (unsigned long long)s, size);
        else
            PLOG(zd, "Normal IO object size calculated as %lld is unsupported.\n", size);
        return -EINVAL;
    }
    p->layout = l;
    p->obj_size = l.total;
    rc = ndm_mempool_create(zd_dbg(zd), p->name, p->obj_size, NIO_POOL_MIN_OBJS, limit, &p->pool,
                            dev_frozen(zd));
    if (rc) {
        if (m)
            PLOG(zd, m->fail, rc, NIO_POOL_MIN_OBJS, limit, (unsigned long long)s);
        else
            PLOG(zd,
                 "Normal sized IO pool creation failed with err: %d min_objs requested: %d "
                 "max_objs requested: %d.\n",
                 rc, NIO_POOL_MIN_OBJS, limit);
        p->pool = nullptr;
        return rc;
    }
    if (p->req_by_ptr) {
        // The name buffer is four characters longer than the pool's own, so a full 19-character
        // name still has room for "_msc" and the terminator.
        scnprintf(p->req_pool_name, sizeof(p->req_pool_name), "%s_msc", p->name);
        // The request pool grows with the nio pool: a limit of 40 nios with 32 requests each
        // allows 1280 requests. The minimum of 2 * max_msc_reqs matches the two nios the object
        // pool keeps.
        const s32 rmax = limit == NDM_MP_NO_LIMIT ? NDM_MP_NO_LIMIT : p->max_msc_reqs * limit;
        rc = ndm_mempool_create(zd_dbg(zd), p->req_pool_name, sizeof(msc_req), 2 * p->max_msc_reqs,
                                rmax, &p->req_pool, dev_frozen(zd));
        if (rc) {
            // A failure here undoes the object pool at once, because the callers do not count a
            // failed class and so would not destroy it later.
            ndm_mempool_destroy(p->pool);
            p->pool = nullptr;
            p->req_pool = nullptr;
            return rc;
        }
    }
    return 0;
}

// Works on a pool with one, both or neither part made, and clears the pointers so that a second
// call does nothing.
void destroy_pool(ndm_io_pool *p)
{
    if (p->req_pool) ndm_mempool_destroy(p->req_pool);
    if (p->pool) ndm_mempool_destroy(p->pool);
    p->req_pool = p->pool = nullptr;
}

void name_class(zone_desc *zd, ndm_io_pool *p, char letter, u64 s)
{
    // Cut to 19 characters.
    char buf[64];
    // A read class of 65536 bytes in a zone named z0 becomes ncxsch_z0_r64. With a long zone name
    // the cut can drop the size, so names of different classes may come out the same.
    snprintf(buf, sizeof(buf), "%s_%s_%c%llu", "ncxsch", zd_zone(zd)->name, letter,
             (unsigned long long)(s / 1024));
    scnprintf(p->name, sizeof(p->name), "%s", buf);
}

void destroy_classes(nio_zone *io, int cls)
{
    // Only the classes counted in ncls are destroyed, last one first; setting the count to zero
    // then makes a repeated call harmless and stops pick_pool from choosing a destroyed pool.
    for (u32 i = io->ncls[cls]; i-- > 0;)
        destroy_pool(&io->cls[cls][i]);
    io->ncls[cls] = 0;
}

int build_rw_classes(zone_desc *zd, const io_sizing_params *sp, int cls)
{
    nio_zone *io = zd_io(zd);
    const bool rd = cls == CLS_RD;
    const sizing_row *rows = rd ? rd_io_sizing : wr_io_sizing;
    const u32 nrows = rd ? 6 : 5;
    const u64 io_sz = rd ? sp->rd_io_sz : sp->wr_io_sz;
    const u64 iou_sz = rd ? sp->rd_iou_sz : sp->wr_iou_sz;
    const s32 ndus = zd_zone(zd)->ndus;
    // Going on while the size is below twice io_sz makes the last class the first one that holds
    // io_sz, as far as the table reaches. For 40000 the bound is 80000, so 65536 is still made and
    // 131072 is not.
    for (u32 r = 0; r < nrows && rows[r].size < 2 * io_sz; r++) {
        const u64 s = rows[r].size;
        ndm_io_pool *p = &io->cls[cls][io->ncls[cls]];
        *p = {};
        name_class(zd, p, rd ? 'r' : 'w', s);
        p->max_io_sz[cls] = s;
        p->max_iounits = (s32)(s / iou_sz);
        p->max_iodescs = (s32)(s / sp->iodesc_sz);
        p->max_msc_reqs = p->max_iounits;
        // A fixed row scales with the zone: 8 per DU with 4 DUs allows 32 objects. The -1 row
        // takes small_objs as it is, which may mean no limit.
        const s32 limit = rows[r].per_du < 0 ? sp->small_objs : rows[r].per_du * ndus;
        if (int rc = make_pool(zd, p, sp, limit, s, rd ? &rd_msgs : &wr_msgs)) return rc;
        // The class is counted only once its pools exist, so after an error destroy_classes sees
        // finished classes only.
        io->ncls[cls]++;
    }
    return 0;
}

int build_dw_classes(zone_desc *zd, const io_sizing_params *sp)
{
    nio_zone *io = zd_io(zd);
    sch_zone *z = zd_zone(zd);
    const u64 h = sp->dw_io_sz > sp->usb_io_sz ? sp->dw_io_sz : sp->usb_io_sz;
    const u64 col_wb = z->data_write_block_size / (u64)z->mbi;
    const u64 wb_data = z->data_write_block_size * ((z->cap_mask & 0x20) ? 2 : 1);
    // The sizes double from 4096 until one holds the larger of the two I/O sizes, or until seven
    // classes are made, the last then being 262144 bytes.
    for (u64 s = 4096; s < 2 * h && io->ncls[CLS_DW] < NIO_MAX_DW_CLASSES; s *= 2) {
        ndm_io_pool *p = &io->cls[CLS_DW][io->ncls[CLS_DW]];
        *p = {};
        name_class(zd, p, 'd', s);
        p->max_io_sz[CLS_DW] = s;
        if (s <= sp->dw_io_sz) {
            // Up to dw_io_sz the class must hold the worse of two splits: twice the size in
            // sectors, or the size in iounits. With s 16384, sectors of 4096 and iounits of 8192
            // these are 8 and 2, so 8 is used. Larger classes count iounits alone.
            const u64 a = div_up(2 * s, sp->dw_sect_sz), b = div_up(s, sp->dw_iou_sz);
            p->max_iounits = (s32)(a > b ? a : b);
            p->max_iodescs = (s32)div_up(2 * s, sp->iodesc_sz);
        } else {
            p->max_iounits = (s32)div_up(s, sp->dw_iou_sz);
            p->max_iodescs = (s32)div_up(s, sp->iodesc_sz);
        }
        // On top of one request per iounit there is room for two more for each started col_wb
        // bytes of the class size.
        p->max_msc_reqs = p->max_iounits + 2 * (s32)div_up(s, col_wb);
        s32 limit = sp->small_objs;
        if (s > 16384) {
            // Classes above 16384 get enough objects to cover two wb_data, but at least two, and
            // that number doubled per DU. With wb_data 131072, size 32768 gives k = 8 and 16
            // objects per DU; size 262144 gives k = 1, raised to 2, so 4 per DU.
            const u64 k = div_up(2 * wb_data, s);
            limit = 2 * (s32)(k > 2 ? k : 2) * z->ndus;
        }
        if (int rc = make_pool(zd, p, sp, limit, s, &dw_msgs)) return rc;
        io->ncls[CLS_DW]++;
    }
    return 0;
}

int build_normal(zone_desc *zd, const io_sizing_params *sp)
{
    nio_zone *io = zd_io(zd);
    sch_zone *z = zd_zone(zd);
    ndm_io_pool *p = &io->normal;
    *p = {};
    char buf[64];
    snprintf(buf, sizeof(buf), "%s_io_%s_%s", "ncxsch", z->name, "no");
    scnprintf(p->name, sizeof(p->name), "%s", buf);
    const u64 iou[3] = {sp->normal_wr_sz / sp->wr_iou_sz, sp->normal_rd_sz / sp->rd_iou_sz,
                        sp->er_io_sz / sp->er_iou_sz};
    const u64 reqs[3] = {sp->normal_wr_sz / z->write_block_size,
                         sp->normal_rd_sz / z->read_block_size, sp->er_io_sz / z->erase_block_size};
    u64 mi = 0, mr = 0;
    // The two maxima are taken separately and may come from different operations, so that one
    // object shape fits each of the three.
    for (int i = 0; i < 3; i++) {
        if (iou[i] > mi) mi = iou[i];
        if (reqs[i] > mr) mr = reqs[i];
    }
    p->max_iounits = (s32)mi;
    p->max_iodescs =
        (s32)((sp->normal_wr_sz > sp->normal_rd_sz ? sp->normal_wr_sz : sp->normal_rd_sz) /
              sp->iodesc_sz);
    p->max_msc_reqs = (s32)mr;
    // Only these three operations get a size limit here; reads, delayed writes and writes are
    // served by their classes and never reach this pool in pick_pool.
    p->max_io_sz[NIO_OP_ERASE] = sp->er_io_sz;
    p->max_io_sz[NIO_OP_ALT_SET] = sp->normal_wr_sz;
    p->max_io_sz[NIO_OP_ALT_SCAN] = sp->normal_wr_sz;
    if (int rc = make_pool(zd, p, sp, 24 * z->ndus, 0, nullptr)) return rc;
    io->normal_made = 1;
    return 0;
}

// Sizes that would divide by zero or make counts beyond an int.
bool sizing_ok(const zone_desc *zd, const io_sizing_params *sp)
{
    const sch_zone *z = &zd->z;
    if (!sp->rd_iou_sz || !sp->wr_iou_sz || !sp->er_iou_sz || !sp->dw_sect_sz || !sp->dw_iou_sz ||
        !sp->iodesc_sz)
        return false;
    if (!z->mbi || !z->data_write_block_size || !z->write_block_size || !z->read_block_size ||
        !z->erase_block_size || z->ndus < 1)
        return false;
    // With sizes below 2^40, the doubled bounds in the class loops cannot wrap around in 64 bits.
    const u64 big = 1ull << 40;
    return sp->normal_rd_sz < big && sp->normal_wr_sz < big && sp->er_io_sz < big &&
           sp->rd_io_sz < big && sp->wr_io_sz < big && sp->dw_io_sz < big && sp->usb_io_sz < big;
}

// Everything a fresh or returned object needs before the caller fills it.
void init_zio(zone_desc *zd, zio *z, ndm_io_pool *p, s32 num_bufs)
{
    // A pooled nio is one block: the zio comes first and its arrays lie at the offsets in the
    // pool's layout. Each allocation sets the fields again because a returned object still carries
    // its last user's values. The contents of the iounit, iodesc and private areas are not cleared
    // here.
    char *base = reinterpret_cast<char *>(z);
    z->zone = zd;
    z->pool = p;
    z->io.op = NIO_OP_NONE;
    z->io.caller_ctx = 0;
    z->io.flags = 0;
    z->io.cnt = 0;
    z->io.end_io = nullptr;
    z->io.estatus = 0;
    z->result = 0;
    z->in_use = 0;
    z->msc_held = 0;
    z->msc_used = 0;
    z->sync_wake = 0;
    z->io.iou = reinterpret_cast<iounit *>(base + p->layout.iou_off);
    z->io.iodesc = num_bufs < 1 ? nullptr : reinterpret_cast<iodesc *>(base + p->layout.iod_off);
    z->io.priv = base + p->layout.priv_off;
    // Exactly one of inline_reqs and req_ptrs is set. put_held_reqs relies on this: a null
    // req_ptrs means that there is nothing to give back to a request pool.
    if (p->req_by_ptr) {
        z->inline_reqs = nullptr;
        z->inline_req_size = 0;
        z->req_ptrs = reinterpret_cast<msc_req **>(base + p->layout.req_off);
    } else {
        z->inline_reqs = reinterpret_cast<msc_req *>(base + p->layout.req_off);
        z->inline_req_size = p->req_size;
        z->req_ptrs = nullptr;
    }
    init_waitqueue_head(&z->waitq);
    INIT_LIST_HEAD(&z->pending_link);
    // The limits are those of the pool, not the possibly smaller numbers in the request.
    z->max_iounits = p->max_iounits;
    z->max_iodescs = p->max_iodescs;
    z->max_msc_reqs = p->max_msc_reqs;
}

// The pool that serves a request, or -22 with its message.
int pick_pool(zone_desc *zd, const iorp *rp, ndm_io_pool **out)
{
    nio_zone *io = zd_io(zd);
    if (rp->op > NIO_OP_ALT_SCAN) {
        PLOG(zd, "The IO allocation request has invalid optype: %d.\n", (int)rp->op);
        return -EINVAL;
    }
    ndm_io_pool *p = nullptr;
    if (rp->op <= NIO_OP_WRITE) {
        const u64 b = cls_base[rp->op];
        u32 k = 0;
        // Rounds the size up to a power of two and counts the doublings from the base. A read of
        // 20000 bytes needs 15 bits, 15 - 12 gives class 3, which is 32768; exactly 8192 gives 13
        // - 12 = 1. Sizes up to the base, zero included, stay in class 0.
        if (rp->io_sz > b) k = (u32)(64 - __builtin_clzll(rp->io_sz - 1)) - (u32)__builtin_ctzll(b);
        if (k < io->ncls[rp->op]) p = &io->cls[rp->op][k];
    } else if (io->normal_made && rp->io_sz <= io->normal.max_io_sz[rp->op]) {
        p = &io->normal;
    }
    if (!p) {
        PLOG(zd,
             "There is no pool to match requested object size. Requested object size is: %lld.\n",
             (long long)rp->io_sz);
        return -EINVAL;
    }
    // The size alone does not settle it: a small transfer cut into many pieces can need more
    // iounits or iodescs than its class has. Such a request is refused, and no larger class is
    // tried.
    if (p->max_iounits < rp->num_iounits || p->max_iodescs < rp->num_bufs) {
        PLOG(zd, "Invalid IO alloc req MAX/Req: IOunits (%d/%d) IOBuffs (%d/%d).\n", p->max_iounits,
             rp->num_iounits, p->max_iodescs, rp->num_bufs);
        return -EINVAL;
    }
    *out = p;
    return 0;
}

void put_held_reqs(zio *z)
{
    if (z->req_ptrs && z->msc_held > 0 && z->pool && z->pool->req_pool) {
        // Each part's requests follow the earlier parts' from slot 0.
        ndm_mempool_multi_free(z->pool->req_pool, z->msc_held,
                               reinterpret_cast<void **>(z->req_ptrs));
    }
    // Clearing the count keeps a second call from returning the same requests twice.
    z->msc_held = 0;
}

} // namespace

int ndm_init_io_structures(zone_desc *zd, const io_sizing_params *sp)
{
    nio_zone *io = zd_io(zd);
    if (!sizing_ok(zd, sp)) return -EINVAL;
    // The counts start at zero before anything is built, so the error path below destroys only
    // what this call made. The normal pool comes last and make_pool cleans up after itself, so
    // that path need not touch it.
    io->ncls[0] = io->ncls[1] = io->ncls[2] = 0;
    io->normal_made = 0;
    int rc = build_rw_classes(zd, sp, CLS_RD);
    if (!rc) rc = build_rw_classes(zd, sp, CLS_WR);
    if (!rc) rc = build_dw_classes(zd, sp);
    if (!rc) rc = build_normal(zd, sp);
    if (rc) {
        destroy_classes(io, CLS_DW);
        destroy_classes(io, CLS_WR);
        destroy_classes(io, CLS_RD);
    }
    return rc;
}

void ndm_cleanup_io_structures(zone_desc *zd)
{
    nio_zone *io = zd_io(zd);
    // The flag and the class counts are reset along the way, so cleaning up twice, or after a
    // failed init, finds nothing left to destroy.
    if (io->normal_made) destroy_pool(&io->normal);
    io->normal_made = 0;
    destroy_classes(io, CLS_DW);
    destroy_classes(io, CLS_WR);
    destroy_classes(io, CLS_RD);
}

int ndm_get_io(zone_desc *zd, const iorp *rp, nio **out, int nowait)
{
    ndm_io_pool *p;
    if (int rc = pick_pool(zd, rp, &p)) return rc;
    zio *z = static_cast<zio *>(ndm_mempool_alloc(p->pool, nowait ? NDM_MP_NOWAIT : 0));
    // On failure *out is left as it was, unlike in ndm_get_early_io, which clears it first.
    if (!z) {
        count(zd, SCH_DS_IO_FAIL);
        return -ENOMEM;
    }
    init_zio(zd, z, p, rp->num_bufs);
    count(zd, SCH_DS_IO_ALLOC);
    *out = &z->io;
    return 0;
}

int ndm_get_multiple_io(zone_desc *zd, const iorp *rp, int n, nio **out, int nowait)
{
    // The limit of two is the size of objs below; raising one needs the other raised too.
    if (n < 1 || n > 2) return -EINVAL;
    ndm_io_pool *p;
    if (int rc = pick_pool(zd, rp, &p)) return rc;
    void *objs[2];
    // Any error counts as no object handed out, so nothing is returned to the pool here, and the
    // failure is counted once for the whole call.
    if (ndm_mempool_multi_alloc(p->pool, n, nowait ? NDM_MP_NOWAIT : 0, objs)) {
        count(zd, SCH_DS_IO_FAIL);
        return -ENOMEM;
    }
    for (int i = 0; i < n; i++) {
        zio *z = static_cast<zio *>(objs[i]);
        init_zio(zd, z, p, rp->num_bufs);
        out[i] = &z->io;
    }
    count(zd, SCH_DS_IO_ALLOC, (u64)n);
    return 0;
}

void ndm_put_io(nio *io)
{
    zio *z = nio_to_zio(io);
    if (!z->pool) {
        // An early nio has no pool to go back to.
        sch_freeze_zone(zd_frozen(z->zone),
                        " the IO request freed through ndm_put_io() did not come from a IO pool");
        return;
    }
    put_held_reqs(z);
    // The zone is read before the free, because the zio belongs to the pool afterwards and another
    // caller may already be filling it.
    zone_desc *zd = z->zone;
    ndm_mempool_free(z->pool->pool, z);
    count(zd, SCH_DS_IO_FREE);
}

void ndm_put_multiple_io(int n, nio **ios)
{
    if (n < 1) return;
    zio *first = nio_to_zio(ios[0]);
    if (!first->pool) {
        sch_freeze_zone(zd_frozen(first->zone),
                        " the IO request freed through ndm_put_io() did not come from a IO pool");
        return;
    }
    zone_desc *zd = first->zone;
    // The zone and pool of the first nio are used for all of them, and only the first is checked,
    // so the caller must pass nios taken from one and the same pool.
    ndm_io_pool *p = first->pool;
    for (int i = 0; i < n; i++) {
        zio *z = nio_to_zio(ios[i]);
        put_held_reqs(z);
        // The caller's array is rewritten in place to hold the zio addresses that the pool
        // expects, so its entries must not be used as nios after this call.
        ios[i] = reinterpret_cast<nio *>(z);
    }
    ndm_mempool_multi_free(p->pool, n, reinterpret_cast<void **>(ios));
    count(zd, SCH_DS_IO_FREE, (u64)n);
}

namespace
{
// Also takes apart a half-built nio: the zio is zeroed when allocated, so members not reached yet
// are null, which kfree ignores. The zio goes last since it holds the other pointers.
void free_early(zio *z, s32 reqs)
{
    if (z->req_ptrs) {
        for (s32 i = reqs; i-- > 0;)
            kfree(z->req_ptrs[i]);
        kfree(z->req_ptrs);
    }
    kfree(z->io.priv);
    kfree(z->io.iodesc);
    kfree(z->io.iou);
    kfree(z);
}
} // namespace

int ndm_get_early_io(zone_desc *zd, const early_iorp *rp, nio **out)
{
    *out = nullptr;
    if (rp->op > NIO_OP_ALT_SCAN) {
        PLOG(zd, "The Early-IO allocation request has invalid optype: %d.\n", (int)rp->op);
        count(zd, SCH_DS_EIO_FAIL);
        return -EINVAL;
    }
    if (rp->num_iounits < 1 || rp->num_bufs < 0 || rp->priv_size < 0) {
        PLOG(zd,
             "Invalid Early-IO alloc req. IO units/IO buffers req(%d/%d), Private buffer "
             "size=%d.\n",
             rp->num_iounits, rp->num_bufs, rp->priv_size);
        count(zd, SCH_DS_EIO_FAIL);
        return -EINVAL;
    }
    // Counts whose arrays would pass what one allocation can be.
    const s64 reqs = (s64)early_iorp_max_reqs(*rp);
    zio *z = static_cast<zio *>(kzalloc(sizeof(zio), GFP_KERNEL));
    s32 made = 0;
    bool ok = z && reqs <= 0x7fffffff;
    if (ok)
        ok = (z->io.iou = static_cast<iounit *>(
                  kzalloc((size_t)rp->num_iounits * sizeof(iounit), GFP_KERNEL)));
    if (ok && rp->num_bufs > 0)
        ok = (z->io.iodesc = static_cast<iodesc *>(
                  kzalloc((size_t)rp->num_bufs * sizeof(iodesc), GFP_KERNEL)));
    if (ok && rp->priv_size > 0) ok = (z->io.priv = kzalloc((size_t)rp->priv_size, GFP_KERNEL));
    if (ok)
        ok = (z->req_ptrs =
                  static_cast<msc_req **>(kzalloc((size_t)reqs * sizeof(msc_req *), GFP_KERNEL)));
    // A failed allocation still moves made on by one. If slot 3 fails, made ends at 4 and
    // free_early starts with the null in slot 3, then frees 2, 1 and 0.
    for (; ok && made < reqs; made++)
        ok = (z->req_ptrs[made] = static_cast<msc_req *>(kzalloc(sizeof(msc_req), GFP_KERNEL)));
    if (!ok) {
        if (z) free_early(z, made);
        PLOG(zd, "The Early-IO allocation request failed with memory allocation failure.\n");
        count(zd, SCH_DS_EIO_FAIL);
        return -ENOMEM;
    }
    z->zone = zd;
    // The null pool is what marks a nio as early: ndm_put_io refuses it, ndm_put_early_io requires
    // it, and nio_core_end_zio counts its completion for ndm_wait_for_early_io.
    z->pool = nullptr;
    z->io.op = NIO_OP_NONE;
    z->io.euc = -1;
    init_waitqueue_head(&z->waitq);
    INIT_LIST_HEAD(&z->pending_link);
    // All requests are held from the start, so ndm_put_early_io can pass msc_held to free_early as
    // the number to free.
    z->msc_held = z->max_msc_reqs = (s32)reqs;
    z->max_iounits = rp->num_iounits;
    z->max_iodescs = rp->num_bufs;
    count(zd, SCH_DS_EIO_ALLOC);
    *out = &z->io;
    return 0;
}

void ndm_put_early_io(nio *io)
{
    zio *z = nio_to_zio(io);
    zone_desc *zd = z->zone;
    if (z->pool) {
        sch_freeze_zone(zd_frozen(zd), " the IO request freed through ndm_put_early_io() did not "
                                       "come from a IO pool");
        return;
    }
    count(zd, SCH_DS_EIO_FREE);
    free_early(z, z->msc_held);
}

// Polls the two counters once a millisecond until they are equal and returns the completed total.
// It sleeps, so it must not be called in atomic context, and there is no time limit. Early I/Os
// submitted after it returns are not covered.
u64 ndm_wait_for_early_io(zone_desc *zd)
{
    nio_zone *io = zd_io(zd);
    for (;;) {
        const u64 sub = io->early_submitted.load(std::memory_order_acquire);
        const u64 done = io->early_completed.load(std::memory_order_acquire);
        if (sub == done) return done;
        // More completions than submissions can never even out by waiting, so the device is frozen
        // and the loop left.
        if (done > sub) {
            sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                           "Number of Early IO called back is higher than Early IO submitted for "
                           "drive %dEarly IO submitted = %llu, Early IO completed = %llu\n",
                           zd_frozen(zd)->dev, (unsigned long long)sub, (unsigned long long)done);
            return done;
        }
        msleep(1);
        io->early_waits.fetch_add(1, std::memory_order_relaxed);
    }
}

// Serves submitters that sleep on waitq until end_io turns null. The error argument is not used,
// because nio_core_end_zio stores the result in the zio before it calls this.
void default_end_io(nio *io, s32)
{
    zio *z = nio_to_zio(io);
    // The submitter may return (and free the nio) as soon as it sees the
    // end; it waits for this mark to drop before it does.
    __atomic_store_n(&z->sync_wake, 1u, __ATOMIC_SEQ_CST);
    // The mark has to be up before this store: a submitter that sees the null end_io then also
    // sees sync_wake set and stays until the wake-up is done with the queue.
    __atomic_store_n(&io->end_io, (nio_end_io_fn) nullptr, __ATOMIC_SEQ_CST);
    wake_up(&z->waitq);
    // This must be the last access to the zio, since the submitter may free it as soon as the mark
    // is down.
    __atomic_store_n(&z->sync_wake, 0u, __ATOMIC_RELEASE);
}

} // namespace ncxv2
