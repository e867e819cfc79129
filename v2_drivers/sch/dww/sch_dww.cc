// DW-Write: its columns and buffer at submission, its checks against the
// DU's open DW, its front-end write mtags and layout choice at issue, and
// its completion. The packets themselves are sch_dww_pkt.cc's.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "plat/dma.h"
#include "plat/uaccess.h"
#include "sch_dev.h"
#include "sch_dww.h"
#include "sch_nio.h"
#include "sch_ops.h"

namespace ncxv2
{

namespace
{
// What the request's dma_map.pool_tag holds besides a pool buffer (an
// entry pointer): the prepare step's refusals, which the issue acts on.
constexpr u64 DMAWR_TAG_NONE = 0;
// These small values share the field with entry pointers, so pool_entry must be able to tell them
// apart.
constexpr u64 DMAWR_TAG_COPY_FAILED = 1; // the data could not be read
constexpr u64 DMAWR_TAG_BAD_SHAPE = 2;   // more columns than a DU row holds
// pool_entry takes anything above this as a pointer. A new state has to raise it, or the state
// would be dereferenced as a buffer entry.
constexpr u64 DMAWR_TAG_LAST_STATE = 2;

void set_pt(msc_req *r, u32 c, u32 pt)
{
    // Clears the column's two bits before setting them: column 1 with type 3 becomes 0xc.
    r->plane_type = (u16)((r->plane_type & ~(3u << (2 * c))) | (pt << (2 * c)));
}

bool is_usb(const msc_req *r)
{
    return (r->sif & MSC_REQ_SI_FLAG_AGGR) != 0;
}
bool is_paired(const msc_req *r)
{
    // Aggregated requests are excluded, so a partner's data is never appended to theirs.
    return r->iou && (r->iou->flags & IOU_F_DEP) && !is_usb(r) && r->partner;
}
u32 nio_flags(const msc_req *r)
{
    return r->zio ? r->zio->io.flags : 0;
}

u64 wb_len(const dw_env &e, const msc_req *r)
{
    return e.zi->wb_size * (dw_dp(r) ? 2 : 1);
}
// A DW-Write of a whole block: its data fills the block's pages less their
// reserved sectors (all a write carries), or the whole block.
bool whole_block(const dw_env &e, const msc_req *r)
{
    const u64 data = e.z->data_write_block_size * (dw_dp(r) ? 2 : 1);
    // An aggregated request must have the full block length; the shorter data-only length counts
    // only for other requests. A paired one never qualifies, as its partner's data follows its
    // own.
    return !is_paired(r) && (r->length == wb_len(e, r) || (!is_usb(r) && r->length == data));
}

} // namespace

u64 dmawr_full_block_bytes(const dw_env &e, const msc_req *r)
{
    // A DW-Write has to pass the length test, a Non-DW-WR goes straight to the sum, and any other
    // operation gives 0.
    if (r->op == MSC_REQ_OP_DW_WRITE) {
        if (!whole_block(e, r)) return 0;
    } else if (r->op != MSC_REQ_OP_NONEWT_WR) {
        return 0;
    }
    const u32 page = (u32)(e.z->read_block_size / (u64)(e.z->mbi > 0 ? e.z->mbi : 1));
    const u32 H = 1u << e.zi->wb_shift;
    u64 n = 0;
    for (u32 i = 0; i < r->num_cols && i < MSC_REQ_MAX_COLS; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u8 ig = r->ign_flag[c];
        if (ig == 3) continue;
        // A type 3 column sends both planes' rows. With 16 KiB pages, 16 rows and 4 such columns,
        // the sum is 4 * 32 * 16 KiB = 2 MiB. A flag of 1 or 2 halves the column's bytes.
        const u32 rows = dw_col_pt(r, c) == 3 ? 2 * H : H;
        n += (u64)rows * (ig ? page / 2 : page);
    }
    return n;
}

namespace
{

// A whole block whose data is shorter than what the layout sends: staged
// in a buffer that holds the block, the rest zeroes.
bool short_full_block(const dw_env &e, const msc_req *r)
{
    const u64 n = dmawr_full_block_bytes(e, r);
    // Zero means another layout serves the request, which is then not short.
    return n && r->length < n;
}
void zero_tail(const dw_env &e, const msc_req *r, u64 room)
{
    u64 n = dmawr_full_block_bytes(e, r);
    // Never clears past the buffer. For a 2 MiB block with 2080768 bytes of data, the last 16384
    // bytes become zero; without this, bytes of the buffer's earlier use would be sent.
    if (n > room) n = room;
    if (r->data_map && r->data_map->cpu && n > r->length)
        memset((u8 *)(uintptr_t)r->data_map->cpu + r->length, 0, n - r->length);
}

u32 col_page(const dw_env &e)
{
    return (u32)(e.z->read_block_size / (u64)(e.z->mbi > 0 ? e.z->mbi : 1));
}
u32 zone_mtags(const dw_env &e, u32 opm)
{
    const u32 zi = e.m->rec.zone;
    const u32 n = e.s->budget && zi < 8 ? e.s->budget->zone[zi].op[opm] : 0;
    // At least one, since the primary mtag is read at num_mtags - 1.
    return n ? n : 1;
}

// The pool the device addresses of a request's iounit lie in.
const pci_map *dev_pool(const msc_req *r)
{
    const nio *io = r->zio ? &r->zio->io : nullptr;
    if (!io) return nullptr;
    // Reads r->iou without a test, so callers check it first, as map_registered and copy_iou do.
    return (io->flags & NIO_F_USE_IOU_DMA_BUF) ? r->iou->dma_map : io->dma_map;
}

// Device-addressable data described inline: the first iodesc's bus
// address, its CPU address through the pool.
void map_registered(msc_req *r)
{
    r->dma_map = {};
    r->data_map = &r->dma_map;
    if (!r->iou || !r->iou->iod) return;
    const pci_map *p = dev_pool(r);
    r->dma_map.bus = r->iou->iod->addr;
    // The CPU address is looked up for the whole request length, starting at the first descriptor.
    r->dma_map.cpu = ndm_dma_to_cpuaddr(p, r->dma_map.bus, r->length);
    if (p) {
        r->dma_map.head_room = p->slack;
        r->dma_map.head_off = p->offset;
    }
}

dbuf_tagpool *fe_pool(dw_env &e)
{
    // The index in check_fill_mtag_dmawr_buf is relative to this pool's base, so the mtags must
    // come from the same pool.
    return e.g->shared_fewr ? &e.g->fewr : &e.m->fewr_own;
}

// Copies `len` bytes of `r`'s iounit into `dst`.
int copy_iou(const msc_req *r, u8 *dst, u32 len, bool from_user)
{
    const iounit *u = r->iou;
    // A request of no length may lack descriptors; one with data may not.
    if (!u || (!u->iod && len)) return -EFAULT;
    const bool dev = (u->flags & IOU_F_PCI_MAPPED) != 0;
    const pci_map *pool = dev ? dev_pool(r) : nullptr;
    u32 done = 0;
    // Takes each descriptor up to what is still missing: 10000 bytes over descriptors of 4096,
    // 4096 and 8192 copy 4096, 4096 and 1808. The loop has no descriptor count, so the list must
    // cover len.
    for (u32 i = 0; done < len; i++) {
        const iodesc &d = u->iod[i];
        u32 n = len - done;
        if (d.len < n) n = (u32)d.len;
        if (!n) return -EFAULT; // an empty descriptor before the data ends
        u64 src = d.addr;
        // Translated one descriptor at a time, for just the bytes taken from it.
        if (dev && !(src = ndm_dma_to_cpuaddr(pool, d.addr, n))) return -EFAULT;
        if (from_user) {
            if (copy_from_user(dst + done, (const void __user *)(uintptr_t)src, n)) return -EFAULT;
        } else {
            memcpy(dst + done, (const void *)(uintptr_t)src, n);
        }
        done += n;
    }
    return 0;
}

void mark_copy_failed(msc_req *r)
{
    // With data_map null, a later release finds no pool entry to give back. The tag is written
    // last because clearing dma_map wipes it.
    r->data_map = nullptr;
    r->dma_map = {};
    r->dma_map.pool_tag = DMAWR_TAG_COPY_FAILED;
}

dma_wrbuf_entry *pool_entry(const msc_req *r)
{
    // Three cases hold no pool buffer: no data, a map that is not the request's own, and a tag
    // that is one of the small states.
    if (!r->data_map || r->data_map != &r->dma_map || r->dma_map.pool_tag <= DMAWR_TAG_LAST_STATE)
        return nullptr;
    return reinterpret_cast<dma_wrbuf_entry *>(r->dma_map.pool_tag);
}

// The first free buffer of the pool, claimed against other submitters.
dma_wrbuf_entry *claim(dma_wrbuf *p)
{
    for (u32 i = 0; i < p->count; i++) {
        // Set anew in each round, because a failed exchange overwrites it with the value found.
        u8 one = 1;
        // The plain load passes over taken buffers cheaply (1 is free, 0 taken); the exchange
        // below decides which submitter gets a free one.
        if (__atomic_load_n(&p->map[i], __ATOMIC_RELAXED) != 1) continue;
        if (__atomic_compare_exchange_n(&p->map[i], &one, (u8)0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            mp_ctr_add(&p->allocs, 1);
            return &p->bufs[i];
        }
    }
    mp_ctr_add(&p->fails, 1);
    return nullptr;
}

void prep_cols(dw_env &e, msc_req *r)
{
    const u32 cp = col_page(e), k = dw_log2(cp);
    const u32 zcols = e.ncols;
    r->next_rb_mask = 0;
    r->plane_type = 0;
    if (whole_block(e, r)) {
        const bool dp = dw_dp(r);
        // A whole block uses every column from its start, so both first-column offsets are 0 and
        // the last column is a full page.
        r->num_cols = (u8)zcols;
        for (u32 c = 0; c < zcols; c++) {
            r->cols[c] = (u8)c;
            set_pt(r, c, dp ? 3 : 1);
        }
        r->first_col_off = r->first_col_off_scaled = 0;
        r->last_col_len = (u16)cp;
        r->num_mtags = zone_mtags(e, dp ? OPM_DWWR_2W : OPM_DWWR_W);
        return;
    }
    // A zero length counts as one byte, or the last-byte arithmetic below would step back before
    // the start.
    const u32 s = r->phys_loc.rboff, len = r->length ? r->length : 1;
    // First column, and the number touched. With 16 KiB pages, offset 40000 and length 10000: the
    // first is 2, the last byte 49999 lies in 3, so n is 2.
    const u32 i = s >> k, n = ((s + len - 1) >> k) - i + 1;
    if (n > zcols) {
        // Wider than a row of the DU: the column list has no room for it.
        r->num_cols = 0;
        // prep_nolock_for_dwwrite stops on this tag before preparing a buffer, and the issue ends
        // the request as invalid.
        r->dma_map.pool_tag = DMAWR_TAG_BAD_SHAPE;
        return;
    }
    r->num_cols = (u8)n;
    for (u32 j = 0; j < n; j++) {
        // The mask wraps past the last column and needs a power-of-two column count. Starting at 3
        // of 4 columns with n = 2, the second is column 0, and its bit in next_rb_mask says it
        // lies in the next read block.
        const u32 c = (i + j) & (zcols - 1);
        r->cols[j] = (u8)c;
        set_pt(r, c, 1);
        if ((u8)(i + j) >= zcols) r->next_rb_mask |= (u8)(1u << c);
    }
    // For offset 40000 and length 10000 the first column starts at 7232 and the last one holds 848
    // bytes: 9152 + 848 = 10000.
    r->first_col_off = (u16)(s & (cp - 1));
    r->first_col_off_scaled = (u16)(r->first_col_off >> 1);
    // With one column the length is the data itself, since its end offset would also count the
    // bytes before the start.
    r->last_col_len = (u16)(n == 1 ? r->length : ((s + len - 1) & (cp - 1)) + 1);
    r->num_mtags = zone_mtags(e, OPM_DWWR);
}

void count_stat(dw_env &e, bool misaligned)
{
    dev_instance *dv = e.zd ? e.zd->dev : nullptr;
    if (!dv) return;
    __atomic_add_fetch(misaligned ? &dv->stats_blk.dma_map_align_fails
                                  : &dv->stats_blk.dma_map_fails,
                       1ull, __ATOMIC_RELAXED);
}

// The first iodesc mapped for the device over the request's length.
void try_direct_map(dw_env &e, msc_req *r)
{
    // Maps only the first descriptor, so the caller has checked that it covers the request.
    void *cpu = (void *)(uintptr_t)r->iou->iod->addr;
    device *dev = &e.s->pdev->dev;
    const dma_addr_t a = dma_map_single(dev, cpu, r->length, DMA_TO_DEVICE);
    // A failed mapping leaves data_map null and DEV_ADDR clear, so dmawr_prep_buffer goes on to
    // copy into a pool buffer.
    if (dma_mapping_error(dev, a)) {
        count_stat(e, false);
        return;
    }
    const u32 align = e.s->card->wr_align ? e.s->card->wr_align : 1;
    // wr_align must be a power of two for this mask; an unset one becomes 1, which accepts any
    // address. A misaligned mapping is undone before falling back to the copy.
    if (a & (align - 1)) {
        count_stat(e, true);
        dma_unmap_single(dev, a, r->length, DMA_TO_DEVICE);
        return;
    }
    // DEV_ADDR stops try_prepare_dmawr_buf from copying, and MAPPED makes the release unmap the
    // address.
    r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_MAPPED;
    r->dma_map = {(u64)(uintptr_t)cpu, a, 0, 0, DMAWR_TAG_NONE};
    r->data_map = &r->dma_map;
}

void log_invalid_state(const dw_env &e, const msc_req *r, u32 c, u32 st)
{
    FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x04, 0x1ab,
                "DW-Write req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d "
                "rq_flags 0x%08x overlap=%d\n",
                e.z->name, (int)e.d->rec.du, (int)c, (int)st, r->rqf,
                (int)e.d->rec.overlap_dw_active);
}

// The request's column states against the DU's open DW: 0 all open and
// matching, -16 a column's DW-Start still out, 1 the request was ended,
// -5 the card stopped (the request stays at the head of its queue).
int check_cols(dw_env &e, msc_req *r, sch_rq *q)
{
    sch_mdb_state *d = e.d;
    const int cx = d->rec.overlap_dw_active ? DW_CTX_OVERLAP : DW_CTX_NORMAL;
    dw_ctx *info = dw_info_of(d, cx);
    // Remembered rather than returned at once: a later column may still be blocked or on the wrong
    // block, which matters more than waiting.
    bool wait = false;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u32 st = dw_load(dw_state_of(d, cx, c));
        switch (st) {
        case MSCB_DW_BLOCKED:
            dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_DW_BLOCKED, c);
            return 1;
        case MSCB_DW_IDLE:
        case MSCB_DW_COMMIT_ISSUED:
            dw_dump_nio(e, r, "DWWRITE");
            log_invalid_state(e, r, c, st);
            dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, c);
            return 1;
        case MSCB_DW_START_ISSUED:
        case MSCB_DW_OPEN: {
            const int match = dw_blk_match(e, r, info, c);
            // A negative match means a stop, not a mismatch, and must not be read as true.
            if (match < 0) return -EIO;
            const u32 open = (u32)info->col[c].blkb;
            if (st == MSCB_DW_OPEN) {
                // An open column on the wrong block freezes the zone, whereas one whose start is
                // still out ends just this request.
                if (match) continue;
                sch_freeze_zone(dw_fz(r), "active dw block %d", (int)open);
                return -EIO;
            }
            if (match) {
                wait = true;
                continue;
            }
            dw_dump_nio(e, r, "DWWRITE");
            FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x04, 0x1ac,
                        "DW-Write req obtained on invalid block.Zone=%s Logical offset=%llu DU=%d "
                        "DW_state=%d col=%d DW open blk=%d, rq_flags=0x%08x, col_type=%d "
                        "overlap=%d\n",
                        e.z->name, (unsigned long long)(r->iou ? r->iou->offset : 0),
                        (int)d->rec.du, (int)st, (int)c, (int)open, r->rqf,
                        (int)((info->plane_type_colmask >> (2 * c)) & 3),
                        (int)d->rec.overlap_dw_active);
            dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, c);
            return 1;
        }
        default:
            dw_dump_nio(e, r, "DWWRITE");
            log_invalid_state(e, r, c, st);
            sch_freeze_zone(dw_fz(r), "Invalid\tMSCB_DW_STATE %d in dw-write", (int)st);
            return -EIO;
        }
    }
    // Reached when no column ended the request or stopped the card.
    return wait ? -EBUSY : 0;
}

} // namespace

// ---- buffers

int fill_dmawr_buf(msc_req *r, dmawr_buf *b)
{
    u8 *dst = (u8 *)(uintptr_t)b->cpu;
    // A buffer without a CPU address cannot be filled.
    if (!dst) return -EFAULT;
    // User memory is reached only through the user copy, the partner's too.
    const bool user = (nio_flags(r) & NIO_F_USER_BUF) != 0;
    if (int rc = copy_iou(r, dst, r->length, user)) return rc;
    // The partner's bytes start right after the request's own, so the buffer must hold both
    // lengths.
    if (is_paired(r))
        if (int rc = copy_iou(r->partner, dst + r->length, r->partner->length, user)) return rc;
    return 0;
}

int try_alloc_and_fill_dmawr_buf(msc_req *r)
{
    sch_mscb_state *m = rq_mscb(r);
    dw_env e;
    // Without an environment the size is 0 and the pool is chosen by the request itself.
    const u64 fb = dw_env_of(r, &e) ? dmawr_full_block_bytes(e, r) : 0;
    // When the block is larger than the data, the pool is picked by block size, so that zero_tail
    // has room to fill up to it.
    dma_wrbuf *p = !m               ? nullptr
                   : fb > r->length ? get_dmawr_pool(m->wrbufs, (int)m->nwrbufs, fb)
                                    : get_dmawr_pool(m->wrbufs, (int)m->nwrbufs, r);
    dma_wrbuf_entry *b = p ? claim(p) : nullptr;
    if (!b) return -ENOMEM;
    // The entry's address goes in the tag, from which pool_entry later finds the buffer to give
    // back.
    r->dma_map = {(u64)(uintptr_t)b->addr, b->dma, b->extra, b->offset, (u64)(uintptr_t)b};
    r->data_map = &r->dma_map;
    // A failed copy still returns 0: -ENOMEM is kept for an empty pool. The buffer goes back at
    // once and the failure stays in the tag.
    if (fill_dmawr_buf(r, r->data_map)) {
        dma_wrbuf_put(p, b);
        mark_copy_failed(r);
        return 0;
    }
    if (fb) zero_tail(e, r, fb);
    return 0;
}

int try_prepare_dmawr_buf(msc_req *r)
{
    if (!(r->sif & MSC_REQ_SI_FLAG_DEV_ADDR)) return try_alloc_and_fill_dmawr_buf(r);
    // Device-addressable data needs no copy; host memory here is coherent,
    // so the device sees it without a synchronisation.
    return 0;
}

void dmawr_prep_buffer(msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e) || !r->iou) return;
    iounit *u = r->iou;
    const u32 nf = nio_flags(r);
    // Data in device memory or mapped in place holds no more than the
    // data: a whole block sent with its reserved sectors is staged.
    const bool staged = short_full_block(e, r);
    // A staged write skips both in-place paths, so DEV_ADDR stays clear and the copy at the end
    // runs.
    if (staged) {
        // copied below, through the pool for device addresses
    } else if (u->flags & IOU_F_PCI_MAPPED) {
        r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR;
        if (nf & NIO_F_PCI_SCATTERED) {
            // Leaves data_map null on purpose; check_fill_mtag_dmawr_buf accepts a scattered
            // request without a buffer.
            r->sif |= MSC_REQ_SI_FLAG_PCI_SCATTERED;
            return;
        }
        map_registered(r);
        if (is_paired(r)) map_registered(r->partner);
    } else if ((e.s->copy_mode & 1) && !(nf & (NIO_F_NO_DIRECT_MAP | NIO_F_USER_BUF)) && u->iod &&
               u->iod->len >= r->length && !is_paired(r)) {
        // A user address is not the kernel's to map: user data is copied.
        try_direct_map(e, r);
    }
    // The result is dropped: with no free pool buffer data_map stays null, and the issue fills the
    // primary mtag's buffer instead.
    try_prepare_dmawr_buf(r);
}

int check_fill_mtag_dmawr_buf(msc_req *r)
{
    // Prepared data stays as it is, and scattered data needs no buffer.
    if (r->data_map || (r->sif & MSC_REQ_SI_FLAG_PCI_SCATTERED)) return 0;
    dw_env e;
    if (!dw_env_of(r, &e) || !r->num_mtags) return -EINVAL;
    dbuf_tagpool *fp = fe_pool(e);
    // Tag 70 with base 64 is buffer 6. A tag below the base wraps to a large unsigned number,
    // which the count test refuses.
    const u32 i = (u32)(r->mtags[r->num_mtags - 1] - fp->pool.base);
    if (!fp->bufs || i >= fp->pool.count) return -EINVAL;
    const dbuf_buf &b = fp->bufs[i];
    // Tagged as no pool buffer, because this one belongs to the mtag and must not go to a pool at
    // release.
    r->dma_map = {(u64)(uintptr_t)b.host, b.dma, b.extra, b.pad, DMAWR_TAG_NONE};
    r->data_map = &r->dma_map;
    const int rc = fill_dmawr_buf(r, r->data_map);
    if (rc)
        mark_copy_failed(r);
    else
        zero_tail(e, r, fp->size);
    return rc;
}

bool dmawr_copy_failed(const msc_req *r)
{
    // Both tests are needed: the tag field alone may hold something else while data_map is set.
    return !r->data_map && r->dma_map.pool_tag == DMAWR_TAG_COPY_FAILED;
}

void dmawr_release_buffer(msc_req *r)
{
    // Must run before data_map and the tag are cleared below, as the entry is found through them.
    if (dma_wrbuf_entry *b = pool_entry(r)) dma_wrbuf_put(b->pool, b);
    if (r->sif & MSC_REQ_SI_FLAG_MAPPED) {
        sch_dev_state *s = rq_dev(r);
        // Unmaps with the bus address and length given at mapping time, so neither may change in
        // between.
        if (s && s->pdev) dma_unmap_single(&s->pdev->dev, r->dma_map.bus, r->length, DMA_TO_DEVICE);
        r->sif &= ~MSC_REQ_SI_FLAG_MAPPED;
    }
    // A second call then finds no entry and no MAPPED flag, and does nothing.
    r->data_map = nullptr;
    r->dma_map.pool_tag = DMAWR_TAG_NONE;
}

// ---- the operation

void prep_nolock_for_dwwrite(msc_req *r)
{
    dw_env e;
    // Cleared before any return, because the issue reads the tag and would act on a stale one.
    r->data_map = nullptr;
    r->dma_map = {};
    if (!dw_env_of(r, &e)) return;
    prep_cols(e, r);
    if (r->dma_map.pool_tag == DMAWR_TAG_BAD_SHAPE) return;
    dmawr_prep_buffer(r);
}

int prep_and_issue_dwwrite(sch_mdb_state *, msc_req *r, sch_rq *q)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    sch_mdb_state *d = e.d;
    if (r->dma_map.pool_tag == DMAWR_TAG_BAD_SHAPE)
        return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, 0);
    const int ck = check_cols(e, r, q);
    // A request that check_cols ended gives 0 here, as it is dealt with; -EBUSY and -EIO go to the
    // caller.
    if (ck) return ck < 0 ? ck : 0;
    // Tags come before the buffer, since a request without one borrows its primary mtag's.
    if (int rc = wrq_take_mtags(e, r, e.m->rec.fewr)) return rc;
    const int cx = d->rec.overlap_dw_active ? DW_CTX_OVERLAP : DW_CTX_NORMAL;
    if (d->rec.last_auto_nondw_state) r->sif |= MSC_REQ_SI_FLAG_AUTO_COMMIT;
    // The completion picks its DW context and hold queue from this flag, not from the DU's state,
    // which may have changed by then.
    if (cx == DW_CTX_OVERLAP) r->sif |= MSC_REQ_SI_FLAG_OVERLAP_DW;
    const bool usb = is_usb(r);
    zio *z = r->zio;
    if (usb && z) {
        // An aggregated request names its columns by nonzero aggr_per_col counts. The write-SRAM
        // index is that of the DU's open DW, where the data must land.
        for (u32 c = 0; c < e.ncols; c++)
            if (z->aggr_per_col[c]) r->sram_idx[c] = d->dw_sram_idx[cx][c];
    } else {
        for (u32 i = 0; i < r->num_cols; i++)
            r->sram_idx[r->cols[i] % ZN_MAX_COLS] = d->dw_sram_idx[cx][r->cols[i] % ZN_MAX_COLS];
    }
    if (!dmawr_copy_failed(r)) check_fill_mtag_dmawr_buf(r);
    if (dmawr_copy_failed(r)) {
        // The data could not be read: the write ends with -EFAULT, nothing
        // reaches the card.
        wrq_give_mtags_back(e, r);
        // Takes off the flags set above, as the write never joined the DW.
        r->sif &= ~(MSC_REQ_SI_FLAG_AUTO_COMMIT | MSC_REQ_SI_FLAG_OVERLAP_DW);
        if (z) {
            s32 zero = 0;
            // Replaces only a zero result, so an error recorded earlier stays.
            __atomic_compare_exchange_n(&z->result, &zero, -EFAULT, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED);
        }
        return dw_end_noissue(e, r, q, 0, 0, 0);
    }
    if (!wrq_pop(e, r, q)) return -EIO;
    dw_ctx *info = dw_info_of(d, cx);
    if (usb && z) {
        // Counted before the packets go out, so that wr_done, raised at completion, does not run
        // ahead of wr_issued.
        for (u32 c = 0; c < e.ncols; c++)
            __atomic_add_fetch(&info->col[c].wr_issued, (u32)z->aggr_per_col[c], __ATOMIC_RELEASE);
    } else {
        for (u32 i = 0; i < r->num_cols; i++)
            __atomic_add_fetch(&info->col[r->cols[i] % ZN_MAX_COLS].wr_issued, 1u,
                               __ATOMIC_RELEASE);
    }
    // The order matters: an aggregated write of full block length passes the whole-block test
    // first and takes that layout, not the aggregated one.
    if (is_paired(r))
        issue_one_col_dm_dmawr(e, r);
    else if (dmawr_full_block_bytes(e, r))
        issue_full_block_dmawr(e, r);
    else if (usb)
        issue_usb_aggr_dmawr(e, r);
    else
        issue_sub_block_dmawr(e, r);
    return 0;
}

// ---- completion

void do_sch_updates_on_comp_for_dwwrite(msc_req *r)
{
    sch_dev_state *s = rq_dev(r);
    sch_mscb_state *m = rq_mscb(r);
    sch_mdb_state *d = rq_mdb(r);
    if (!s || !m || !d) return;
    // The count is kept per controller, and the flag makes sure that only a request which holds a
    // share gives one back.
    if (r->sif & MSC_REQ_SI_FLAG_HIPRI_SUB)
        s->dmawr_hipri[m->rec.ctrlr % ZN_MAX_CTRLRS].fetch_sub(1, std::memory_order_acq_rel);
    const bool ov = (r->sif & MSC_REQ_SI_FLAG_OVERLAP_DW) != 0;
    if (r->sif & MSC_REQ_SI_FLAG_AUTO_COMMIT) {
        // Held until the commit completes. For the normal queue,
        // do_sch_updates_on_comp_for_dwcommit empties it and gives each request the commit's plane
        // statuses.
        dw_hold(ov ? &d->rec.overlap_nondw_holdq : &d->rec.nondw_holdq, r);
    }
    dw_ctx *info = dw_info_of(d, ov ? DW_CTX_OVERLAP : DW_CTX_NORMAL);
    zio *z = r->zio;
    if (is_usb(r) && z) {
        const u32 n = r->mdb && r->zone ? (u32)zd_zone(r->zone)->mbi : 0;
        // Mirrors the wr_issued count at issue, column by column, bounded by the size of the
        // aggr_per_col array.
        for (u32 c = 0; c < n && c < ZIO_AGGR_COLS; c++)
            __atomic_add_fetch(&info->col[c].wr_done, (u32)z->aggr_per_col[c], __ATOMIC_RELEASE);
    } else {
        for (u32 i = 0; i < r->num_cols; i++)
            __atomic_add_fetch(&info->col[r->cols[i] % ZN_MAX_COLS].wr_done, 1u, __ATOMIC_RELEASE);
    }
}

EndIO do_dwwrite_dcq_processing(msc_req *r)
{
    // Comes before the zio test, so a request without a zio gives its buffer back too.
    dmawr_release_buffer(r);
    zio *z = r->zio;
    if (!z) return ENDIO_PENDING;
    const u16 done = (u16)__atomic_add_fetch(&z->reqs_completed, (u16)1, __ATOMIC_ACQ_REL);
    // Folds the request's statuses into its iounit, which the clean test below reads.
    consolidate_wr_status(r);
    const iounit *u = r->iou;
    // Plane 1 counts only for a two-plane request; a request without an iounit is not clean.
    bool clean =
        u && !(u->p0_status & BLK_STATUS_MASK) && !(dw_dp(r) && (u->p1_status & BLK_STATUS_MASK));
    u16 cl = z->clean_completions;
    if (clean) cl = (u16)__atomic_add_fetch(&z->clean_completions, (u16)1, __ATOMIC_ACQ_REL);
    // Until the last part is flagged, the totals are not compared and the zio stays pending.
    if (!__atomic_load_n(&z->last_part, __ATOMIC_ACQUIRE)) return ENDIO_PENDING;
    // With 4 submitted and 3 expected, a third clean completion gives ENDIO_STAGE1 and a clean
    // fourth ENDIO_STAGE2. With 4 expected, the clean fourth gives ENDIO_DONE_EARLY.
    if (done == z->reqs_submitted)
        return cl == z->first_stage_expected ? ENDIO_DONE_EARLY : ENDIO_STAGE2;
    return cl == z->first_stage_expected ? ENDIO_STAGE1 : ENDIO_PENDING;
}

} // namespace ncxv2
