// The nio: allocation (with optional pre-reservation of a chain and a
// bounce buffer), submission a pass at a time, and the completion that
// turns the controller's error entries into unit statuses and one result.
#include "nio.h"

#include <cstring>

#include "fmm_log.h"
#include "sch_ctrs.h"
#include "tsr_malloc.h"
#include "ferand_status.h"
#include "plat/sched.h"
#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_gen.h"
#include "sch_zone.h"
#include "wbcache.h"

namespace ncxv3
{

const char *const blk_status_str[BLK_STATUS_CODES] = {
    "SUCCESS (0)",        "CE (1)",           "DPP (2)",          "DIF_CRC_ERR (3)",
    "DIF_APPTAG_ERR (4)", "DIF_REFTAG_ERR (5)", "SUB_BI_RD_INVALID (6)", "ERASEDB (7)",
    "RETRY (8)",          "PART_ERASEDB (9)", "STATUS_UE (10)",   "EWT_BLOCKED (11)",
    "BB (12)",            "EWT_ALT1_USED (13)", "EWT_ALT2_USED (14)", "EWT_WRITE_FAIL (15)",
    "IO (16)",            "INVALID (17)",     "UNEXPECTED (18)",
};

int blk_status_to_sio_status[BLK_STATUS_CODES];
u32 be_status_to_blk_status[BE_STATUS_TYPES][BE_STATUS_BITS];

void init_blk_to_sio_statuses(void)
{
    static const int table[BLK_STATUS_CODES] = {0,   0,   0,   0,    0,   0,   -EINVAL,
                                                -ENODATA, -EBUSY, -EIO, -EIO, -EACCES, -ETIMEDOUT,
                                                0,   0,   -EIO, -EIO, -EINVAL, -EIO};
    // Every drive's bring-up calls this, and drives come up in parallel:
    // the shared table is filled once.
    static const bool filled = [] {
        memcpy(blk_status_to_sio_status, table, sizeof(table));
        return true;
    }();
    (void)filled;
}

namespace
{
void fill_be_to_blk_statuses()
{
    for (auto &row : be_status_to_blk_status)
        for (u32 &e : row)
            e = BLK_UNEXPECTED;
    struct entry {
        u32 type, bit, status;
    };
    static const entry set[] = {
        {0, 0x1, BLK_IO},          {0, 0x2, BLK_SUCCESS},      {0, 0x4, BLK_STATUS_UE},
        {0, 0x20, BLK_CE},         {0, 0x80, BLK_STATUS_UE},   {0, 0x400, BLK_ERASEDB},
        {1, 0x2, BLK_SUCCESS},     {2, 0x1, BLK_BB},           {2, 0x2, BLK_SUCCESS},
        {2, 0x80, BLK_BB},         {2, 0x200, BLK_EWT_WRITE_FAIL}, {2, 0x800, BLK_EWT_ALT1_USED},
        {2, 0x1000, BLK_EWT_ALT2_USED}, {2, 0x2000, BLK_EWT_WRITE_FAIL}, {3, 0x2, BLK_SUCCESS},
        {4, 0x1, BLK_BB},          {4, 0x2, BLK_SUCCESS},      {4, 0x80, BLK_BB},
        {4, 0x200, BLK_BB},        {5, 0x1, BLK_BB},           {5, 0x2, BLK_SUCCESS},
        {5, 0x4, BLK_STATUS_UE},   {5, 0x80, BLK_BB},          {5, 0x200, BLK_BB},
        {7, 0x1, BLK_IO},          {7, 0x2, BLK_SUCCESS},
    };
    for (const entry &e : set)
        be_status_to_blk_status[e.type][__builtin_ctz(e.bit)] = e.status;
}
} // namespace

void init_be_to_blk_statuses(void)
{
    // Filled once, as the table above: drives come up in parallel.
    static const bool filled = [] {
        fill_be_to_blk_statuses();
        return true;
    }();
    (void)filled;
}

u32 ndm_be_to_blk_status(superbuf *sb, u32 be_status, u32 *out)
{
    const u32 tag = sb->hdr.sb_type_tag;
    if (tag < SB_TYPE_READ || tag > SB_TYPE_ALT_SCAN) {
        // The error queue asks this of what the card reported: a status
        // for a superbuffer without NAND commands is the card's fault,
        // not a reason to stop the host.
        FMM_ERR(nullptr, "sb_type_idx\n");
        if (out) *out = BLK_UNEXPECTED;
        return BLK_UNEXPECTED;
    }
    const u32 col = be_status ? (u32)__builtin_ctz(be_status) : 0;
    const u32 st = be_status_to_blk_status[tag - SB_TYPE_READ][col];
    if (out) *out = st;
    return st;
}

int ndm_blk_to_sio_status(u32 status)
{
    return status < BLK_STATUS_CODES ? blk_status_to_sio_status[status] : -EIO;
}

namespace
{

void nio_count(zone_desc *zone, int idx)
{
    dev_instance *dev = zone->dev;
    if (dev->ctrs && dev->ctrs->percpu) mp_ctr_grp_add(dev->ctrs, idx, 1);
}

u32 req_flags_of(u32 op)
{
    switch (op) {
    case NIO_READ:
        return NDM_REQ_READ;
    case NIO_NOEWT_WRITE:
        return NDM_REQ_WRITE;
    default:
        return NDM_REQ_OTHER;
    }
}

u32 data_wb_bytes(const zone_desc *zone)
{
    return (u32)(zone->du_wr_page - (u64)zone->ecc_enable * zone->du_rd_page);
}

int take_chain(nio *io, superbuf **out)
{
    zone_desc *zone = io->zone;
    return ndm_get_sb(zone, req_flags_of(io->opcode), data_wb_bytes(zone), 0, nullptr, out, 0);
}

int nio_alloc(zone_desc *zone, iorp *rp, nio **out, int fail_ctr)
{
    if (rp->op > NIO_OP_MAX) {
        FMM_ERR(zone->dev->feature, "Invalid opcode (%d)\n", (int)rp->op);
        FMM_ERR(zone->dev->feature, "Invalid nio request\n");
        return -EINVAL;
    }
    rp->sector_size = 512;
    if (rp->num_iounits <= 0 || rp->num_bufs < 0 || rp->priv_sz < 0) {
        FMM_ERR(zone->dev->feature, "Invalid parameters \n");
        FMM_ERR(zone->dev->feature, "Invalid nio request\n");
        return -EINVAL;
    }
    const size_t len = sizeof(nio) + (size_t)rp->num_iounits * sizeof(iounit) +
                       (size_t)rp->num_bufs * sizeof(iodesc) + (size_t)rp->priv_sz;
    void *mem = ncxcommon::tsr_alloc_vmkp(len);
    if (!mem) {
        FMM_ERR(zone->dev->feature, "Failed to allocate NIO\n");
        *out = nullptr;
        nio_count(zone, fail_ctr);
        return -ENOMEM;
    }
    memset(mem, 0, len);
    nio *io = static_cast<nio *>(mem);
    io->alloc_len = (s32)len;
    io->cnt = rp->num_iounits;
    io->io_sz = rp->io_sz;
    io->iounits = reinterpret_cast<iounit *>(io + 1);
    io->iodescs = reinterpret_cast<iodesc *>(io->iounits + rp->num_iounits);
    io->priv = io->iodescs + rp->num_bufs;
    io->opcode = rp->op;
    io->sector_size = 512;
    io->sb_pool = zone->dev->sb_pool;
    io->zone = zone;
    init_waitqueue_head(&io->waitq);
    *out = io;
    return 0;
}

void nio_free(nio *io)
{
    ncxcommon::tsr_free_vmkp(io, (size_t)io->alloc_len);
}

void point_head_at(nio *io)
{
    superbuf *head = io->sb;
    head->hdr.zone = io->zone;
    ndm_scratch *hs = sb_scratch(head);
    hs->nio = io;
    hs->comp_fn = nio_complete_io;
    hs->comp_data = io;
}

bool is_sync(const nio *io)
{
    return !io->write_done && !io->callback;
}

// Reads land in the bounce buffer; the pass's units get their share.
void copy_read_data(nio *io)
{
    if (io->opcode != NIO_READ || io->iounits[0].flags & IOU_F_CALLER_DMA) return;
    u64 pos = 0;
    for (s32 i = io->pass_start; i < io->gen_pos; i++) {
        iounit *u = &io->iounits[i];
        u64 left = u->len;
        for (iodesc *d = u->iodesc; d && left; d++) {
            if (!io->bounce_buf || !d->buf) {
                printk("null address in sio off %d %llu %p %p %u \n", (int)i,
                       (unsigned long long)u->offset, (void *)d->buf, io->bounce_buf,
                       (unsigned)d->len);
                break;
            }
            const u64 n = min_t(u64, d->len, left);
            memcpy(reinterpret_cast<void *>(d->buf), static_cast<u8 *>(io->bounce_buf) + pos, n);
            pos += n;
            left -= n;
        }
    }
}

void raise_unit_status(nio *io, iounit *u, u32 plane, u32 status, u32 level, int col)
{
    u16 &w = u->status[plane];
    const u32 old = w & IOU_ST_MASK;
    const u32 now = old > status ? old : status;
    w = (u16)(now | (level & 7) << IOU_ST_LEVEL_SHIFT | (old ? IOU_ST_REPEAT : 0));
    // A column keeps its own worst status: another column's failure must
    // not make an erased or good column look failed.
    if (col >= 0 && col < 8) {
        u8 &c = u->col_status[8 * plane + col];
        if (c < status) c = (u8)status;
    }
    if (io->worst_status < now) io->worst_status = now;
}

// Applies the entries of every chain member; false when one could not be
// read (the rest of the chain's entries are then left alone).
bool apply_error_entries(nio *io, superbuf *head, u32 *total, nio_eqe_info *last, bool *lost)
{
    ndm_scratch *hs = sb_scratch(head);
    const u32 n = hs->chain_len ? hs->chain_len : 1;
    for (u32 m = 0; m < n && m < NDM_CHAIN_MAX; m++) {
        superbuf *sb = m ? hs->chain[m] : head;
        if (!sb) continue;
        ndm_scratch *sc = sb_scratch(sb);
        const u32 stored = min_t(u32, sc->err_count, SB_ERRLIST_ENTRIES);
        for (u32 k = 0; k < stored; k++) {
            nio_eqe_info info;
            if (nio_eqe_parse(sb, &sb_err_list(sb)[k], &info)) {
                printk("error parsing the error entry \n");
                return false;
            }
            FMM_ASSERT(info.planes != 0);
            (*total)++;
            *last = info;
            for (s32 i = 0; i < io->cnt; i++) {
                iounit *u = &io->iounits[i];
                if (info.zone_off &&
                    (info.zone_off < u->offset || info.zone_off >= u->offset + u->len))
                    continue;
                const int col = info.zone_off ? (int)((info.zone_off % io->zone->du_rd_page) /
                                                      max_t(u32, io->zone->rps, 1))
                                              : -1;
                for (u32 p = 0; p < 2; p++)
                    if (info.planes & 1u << p)
                        raise_unit_status(io, u, p, info.status, info.level, col);
            }
        }
        // Entries the list had no room for: what they said is lost, so
        // the request must not read as clean.
        if (sc->err_excess) {
            (*total) += sc->err_excess;
            for (s32 i = 0; i < io->cnt; i++)
                raise_unit_status(io, &io->iounits[i], 0, BLK_UNEXPECTED, 0, -1);
            sc->err_excess = 0;
        }
        // The card stopped answering: the pass failed whole.
        if (sc->card_lost) {
            (*total)++;
            for (s32 i = io->pass_start; i < io->cnt; i++)
                raise_unit_status(io, &io->iounits[i], 0, BLK_IO, 0, -1);
            *lost = true;
        }
        sc->err_count = 0;
    }
    return true;
}

// A unit is partly erased when some, not all, of the columns it covers read
// erased; columns a skipping read left out are not among them.
void check_erased(nio *io, superbuf *head)
{
    zone_desc *zone = io->zone;
    const u32 ncols = min_t(u32, zone->ncols, 8);
    const u32 req_flags = sb_scratch(head)->flags;
    for (s32 i = 0; i < io->cnt; i++) {
        iounit *u = &io->iounits[i];
        if ((u->status[0] & IOU_ST_MASK) != BLK_ERASEDB) continue;
        u32 erased = 0;
        for (u32 c = 0; c < ncols; c++)
            if (u->col_status[c] == BLK_ERASEDB) erased |= 1u << c;
        u32 covered = nio_unit_cols(zone, u);
        if (req_flags & GEN_F_SKIP_BB) {
            flash_addr fa;
            ndm_decompose(zone, u->offset, &fa);
            covered &= ~get_skip_bb_mask(zone, &fa, req_flags);
        }
        if (erased && __builtin_popcount(erased) != __builtin_popcount(covered)) {
            u->status[0] = (u16)((u->status[0] & ~IOU_ST_MASK) | BLK_PART_ERASEDB);
            io->worst_status = BLK_PART_ERASEDB;
        }
    }
}

// A bounce buffer of the nio's own goes back to the pool.
void drop_bounce(nio *io)
{
    if (io->bounce_buf && !io->prereserved) {
        pdh_free_dma_mem(io->zone->dev->card, io->bounce_buf);
        io->bounce_buf = nullptr;
    }
}

// The generators build one write block per unit, reads on whole column
// pages: a unit that starts inside a page or runs past its write block
// (or the zone) is refused before anything is taken or generated.
int check_units(const nio *io)
{
    if (io->opcode != NIO_READ && io->opcode != NIO_NOEWT_WRITE) return 0;
    const zone_desc *zone = io->zone;
    const u64 wb = zone->du_wr_page, end = (u64)zone->num_dus * zone->du_bytes;
    for (s32 i = 0; i < io->cnt; i++) {
        const iounit *u = &io->iounits[i];
        if (!u->len || u->offset >= end || u->len > end - u->offset || u->offset % wb + u->len > wb)
            return -EINVAL;
        if (io->opcode == NIO_READ && u->offset % zone->rps) return -EINVAL;
    }
    return 0;
}

// Units a pass could not be built for end with the error's status.
void fail_units(nio *io, s32 from, int err)
{
    const u32 st = err == -EINVAL ? BLK_INVALID : BLK_UNEXPECTED;
    for (s32 i = from; i < io->cnt; i++)
        raise_unit_status(io, &io->iounits[i], 0, st, 0, -1);
}

} // namespace

u32 nio_unit_cols(const zone_desc *zone, const iounit *u)
{
    const u64 page = zone->rps ? zone->rps : 1;
    const u64 stripe = zone->du_rd_page ? zone->du_rd_page : page;
    u32 cols = 0;
    for (u64 s = 0; s < u->len / page; s++) {
        const u64 c = (u->offset % stripe + s * page) / page;
        if (c < 32) cols |= 1u << c;
    }
    return cols;
}

int nio_eqe_parse(superbuf *sb, const eqe *e, nio_eqe_info *out)
{
    zone_desc *zone = sb->hdr.zone;
    if (!zone || !eqe_in_group(e)) return -EINVAL;
    const u32 slot = eqe_slot(e);
    // The status as every other reader of a stored entry sees it: by its
    // level (data-path protection, flags, back end), not all as back end.
    u32 planes = 1;
    out->abs_schan = eqe_pos(e);
    out->level = eqe_level(e);
    out->status = get_block_status(sb, out->level, e, &planes);
    out->planes = (planes & 3) ? (planes & 3) : 1;
    u32 colbit = 0;
    out->zone_off = pardix_cmd_to_off(sb->cmds, slot, &colbit, zone);
    return 0;
}

int ndm_get_early_io(zone_desc *zone, iorp *rp, nio **out)
{
    int rc = nio_alloc(zone, rp, out, DS_EARLY_NIO_ALLOC_FAIL);
    if (rc) return rc;
    nio *io = *out;
    if (rp->flags & IORP_PRERESERVE) {
        superbuf *head = nullptr;
        if (take_chain(io, &head)) {
            rp->flags &= ~IORP_PRERESERVE;
            io->flags &= ~NIO_F_PRERESERVED;
            FMM_ERR(zone->dev->feature, "%s : Failed to Pre allocate SB for NIO\n",
                    "ndm_get_early_io");
        } else {
            io->flags |= NIO_F_PRERESERVED;
            io->bounce_buf = pdh_alloc_dma_mem(zone->dev->card, zone->du_wr_page);
            if (!io->bounce_buf) {
                ndm_put_sb(zone, head);
                nio_free(io);
                *out = nullptr;
                return -ENOMEM;
            }
            io->sb = head;
            io->prereserved = 1;
            sb_state_or(head, SB_STATE_NIO);
        }
    }
    nio_count(zone, DS_EARLY_NIO_ALLOC);
    return 0;
}

int ndm_get_io(zone_desc *zone, iorp *rp, nio **out)
{
    int rc = nio_alloc(zone, rp, out, DS_NIO_ALLOC_FAIL);
    if (!rc) nio_count(zone, DS_NIO_ALLOC);
    return rc;
}

void ndm_put_early_io(nio *io)
{
    zone_desc *zone = io->zone;
    if (io->prereserved) {
        sb_state_clear(io->sb, SB_STATE_NIO);
        ndm_put_sb(zone, io->sb);
        if (io->bounce_buf) pdh_free_dma_mem(zone->dev->card, io->bounce_buf);
        io->sb = nullptr;
        io->bounce_buf = nullptr;
        io->prereserved = 0;
    }
    nio_count(zone, DS_EARLY_NIO_FREE);
    nio_free(io);
}

void ndm_put_io(nio *io)
{
    nio_count(io->zone, DS_NIO_FREE);
    nio_free(io);
}

void ndm_wait_for_early_io(zone_desc *) {}

int ndm_is_blkstatus_scan_needed(nio *io)
{
    return io->worst_status != BLK_SUCCESS;
}

int nio_submit_sb(nio *io)
{
    superbuf *head = io->sb;
    ndm_set_sb_euctx_type(io->zone, head, io->euc_type);
    nio_gen_fn gen = nio_gen_cmd[io->opcode];
    if (!gen) return -ENOSYS;
    if (int rc = gen(io)) return rc;
    nio_count(io->zone, DS_NIO_SUBMIT);
    u32 flags = 0;
    if (io->opcode == NIO_DW) flags |= NDM_SUBMIT_CHAIN;
    if (io->flags & NIO_F_WAKE_COMP) flags |= NDM_SUBMIT_POLLED;
    return ndm_submit_sb(head, io->zone, flags);
}

int ndm_submit_io(nio *io, void *)
{
    FMM_ASSERT(io && !io->busy);
    if (io->cnt <= 0 || io->opcode > NIO_OP_MAX) return -EINVAL;
    zone_desc *zone = io->zone;
    if (!(io->flags & NIO_F_EU_FIXUP_ONLY))
        if (int rc = check_units(io)) return rc;
    if (io->flags & (NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY)) {
        // Before any chain is taken, so that a fix-up alone leaves none
        // behind; a fix-up that failed is not followed by the write.
        const int rc = do_eu_fixup(io);
        if (rc || (io->flags & NIO_F_EU_FIXUP_ONLY)) return rc;
    }
    if (io->sb) {
        ndm_sb_init(zone, io->sb, 0);
    } else {
        superbuf *head = nullptr;
        if (take_chain(io, &head)) {
            FMM_ERR(zone->dev->feature, "%s : Failed to allocate SB for NIO\n", "ndm_submit_io");
            return -ENOMEM;
        }
        sb_state_or(head, SB_STATE_NIO);
        io->sb = head;
    }
    point_head_at(io);
    const bool sync = is_sync(io);
    io->done = 0;
    io->worst_status = BLK_SUCCESS;
    u64 total = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        io->iounits[i].status[0] = io->iounits[i].status[1] = 0;
        total += io->iounits[i].len;
    }
    io->io_sz = total;
    io->pass_start = io->gen_pos = 0;
    __atomic_store_n(&io->busy, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&io->completing, 1, __ATOMIC_RELEASE);
    if (int rc = nio_submit_sb(io)) {
        printk("FAILED to submit nio, sb %p ret %d\n", io->sb, rc);
        // Nothing reached the engine: the nio can be submitted again.
        __atomic_store_n(&io->busy, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&io->completing, 0, __ATOMIC_RELEASE);
        drop_bounce(io);
        if (!io->prereserved) {
            sb_state_clear(io->sb, SB_STATE_NIO);
            ndm_put_sb(zone, io->sb);
            io->sb = nullptr;
        }
        return rc;
    }
    if (!sync) return 0;
    if (!__atomic_load_n(&io->done, __ATOMIC_ACQUIRE)) {
        if (wait_event_interruptible(io->waitq, __atomic_load_n(&io->done, __ATOMIC_ACQUIRE)))
            wait_event(io->waitq, __atomic_load_n(&io->done, __ATOMIC_ACQUIRE));
    }
    while (__atomic_load_n(&io->completing, __ATOMIC_ACQUIRE))
        cond_resched();
    FMM_ASSERT(!__atomic_load_n(&io->busy, __ATOMIC_ACQUIRE));
    return ndm_blk_to_sio_status(io->worst_status);
}

void nio_complete_io(superbuf *head, void *, int)
{
    nio *io = static_cast<nio *>(sb_scratch(head)->nio);
    zone_desc *zone = io->zone;
    const bool sync = is_sync(io);
    copy_read_data(io);
    FMM_ASSERT(__atomic_load_n(&io->busy, __ATOMIC_ACQUIRE));
    const u32 ncols = min_t(u32, zone->ncols, 16);
    for (s32 i = 0; i < io->cnt; i++)
        memset(io->iounits[i].col_status, 0, ncols);

    u32 total = 0;
    nio_eqe_info last{};
    bool lost = false;
    const bool parsed = apply_error_entries(io, head, &total, &last, &lost);
    // A next pass keeps the bounce buffer: given back, it might not be
    // there to take again. None follows a pass the card never answered.
    const bool more =
        (io->opcode == NIO_READ || io->opcode == NIO_NOEWT_WRITE) && io->gen_pos < io->cnt && !lost;
    if (!more) drop_bounce(io);
    check_erased(io, head);
    if (total && parsed && io->worst_status == BLK_SUCCESS) {
        ndm_scratch *hs = sb_scratch(head);
        superbuf *lastsb = hs->chain_len > 1 ? hs->chain[hs->chain_len - 1] : head;
        dump_superbuf(lastsb);
        for (s32 i = 0; i < io->cnt; i++)
            printk("invalid error sb %p %d off %llx %lx err %d\n", lastsb, (int)total,
                   (unsigned long long)io->iounits[i].offset,
                   (unsigned long)io->iounits[i].len, (int)io->iounits[i].status[0]);
        printk("last error off %llx abs %u err %d\n", (unsigned long long)last.zone_off,
               last.abs_schan, (int)last.status);
    }

    if (more) {
        ndm_sb_init(zone, head, 0);
        io->pass_start = io->gen_pos;
        point_head_at(io);
        const int rc = nio_submit_sb(io);
        if (!rc) return;
        // Nothing of this pass reached the card: the nio ends here, its
        // units from the pass on with the error.
        printk("FAILED to submit nio, sb %p ret %d\n", head, rc);
        fail_units(io, io->pass_start, rc);
        drop_bounce(io);
        ndm_sb_init(zone, head, 0);
        point_head_at(io);
    }

    __atomic_store_n(&io->busy, 0, __ATOMIC_RELEASE);
    if (!io->prereserved) {
        sb_state_clear(head, SB_STATE_NIO);
        ndm_put_sb(zone, head);
        io->sb = nullptr;
    }
    io->pass_start = io->gen_pos = 0;
    nio_count(zone, DS_NIO_CALLBACK);
    // Read before `done`: an owner that watches it may free the nio.
    nio_write_done_fn wd = io->write_done;
    nio_callback_fn cb = io->callback;
    const int result = ndm_blk_to_sio_status(io->worst_status);
    smp_mb();
    __atomic_store_n(&io->done, 1, __ATOMIC_RELEASE);
    if (sync) {
        wake_up(&io->waitq);
        smp_mb();
        __atomic_sub_fetch(&io->completing, 1, __ATOMIC_ACQ_REL);
        return;
    }
    if (wd) wd(io);
    if (cb) cb(io, result);
}

} // namespace ncxv3
