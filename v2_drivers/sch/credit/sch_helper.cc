// Checks and helpers around issue and completion: MLC write order, reads of
// pages whose word line is not programmed through, word-line cache on erase,
// user-DRAM references, DW data copies, status maps and column states.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dpp_utils.h"
#include "fmm_log.h"
#include "ncx_dma_calib.h"
#include "pcie_calib.h"
#include "port_freeze.h"
#include "sch_helper.h"
#include "sch_ops.h"
#include "wlc_ctx.h"

namespace ncxv2
{

using ncxcommon::scnprintf;

namespace
{
// Indexed by a page's position in cached_wb_ctx::slots, as dump_cache_stats does, so the order
// here must follow the slot order or the dump labels the wrong page.
const char *const wlc_page_name[WLC_PAGES] = {"EL0", "EL1", "EL2", "OL0", "OL1",
                                              "OL2", "EU0", "EU1", "OU"};

// Column 0 sits in the lowest two bits: map 0x39 gives type 1 for column 0, 2 for column 1 and 3
// for column 2. Sixteen bits cover eight columns.
u32 plane_type_of(u16 map, u32 col)
{
    return (map >> (2 * col)) & 3;
}

// Callers use the result as a modulus, so the zone's erase block must be at least one write block
// long, and the write block size must not be 0.
u32 wbs_per_eb(const sch_zone_info *z)
{
    return (u32)(z->eb_size / z->wb_size);
}

ncxcommon::debugctrl *dbg_of(const sch_zone_info *z)
{
    return z ? z->fz.dbg : nullptr;
}
} // namespace

void dump_nio(const sch_zone_info *z, const char *label, const nio *io)
{
    ncxcommon::debugctrl *d = dbg_of(z);
    FMM_LOG(d, 3, 'E', 0x02,
            "%s: iot %p flags 0x%x cnt %d op %d iou %p iodesc %p need_estatus_scan=%d euc %d\n",
            label, (const void *)io, io->flags, io->cnt, (int)io->op, (void *)io->iou,
            (void *)io->iodesc, (int)(io->estatus & NIO_ESTATUS_NEED_SCAN), io->euc);
    for (s64 i = 0; io->iou && i < io->cnt; i++) {
        const iounit *u = &io->iou[i];
        char line[320];
        int n =
            scnprintf(line, sizeof(line),
                      " iou[%lld] offset 0x%llx len 0x%llx flags 0x%x skip0: 0x%x skip1: "
                      "0x%x p0_status=(0x%x,%d,%d) p0_det_status=0x%llx",
                      (long long)i, (unsigned long long)u->offset, (unsigned long long)u->len,
                      u->flags, u->iou_skip_slice_mask[0], u->iou_skip_slice_mask[1], u->p0_status,
                      u->p0_status & 0xF, u->p0_status >> 7, (unsigned long long)u->p0_det_status);
        // Appends after what is already in the buffer; n counts the characters stored so far,
        // which makes sizeof(line) - n the room left.
        if (u->flags & IOU_F_DOUBLE_PLANE)
            n += scnprintf(line + n, sizeof(line) - n,
                           "p1_status=(0x%x,%d,%d) p1_det_status=0x%llx\n", u->p1_status,
                           u->p1_status & 0xF, u->p1_status >> 7,
                           (unsigned long long)u->p1_det_status);
        FMM_LOG(d, 3, 'E', 0x02, "%s\n", line);
        // A DW counts as a data op only when this iounit carries the write flag, so one nio can
        // have iounits with and without a descriptor list to print.
        const bool data = io->op == NIO_OP_READ || io->op == NIO_OP_WRITE ||
                          io->op == NIO_OP_SUB_BI_READ ||
                          (io->op == NIO_OP_DW && (u->flags & IOU_F_DW_WRITE));
        if (!data || !u->iod) continue;
        u64 covered = 0;
        // The descriptor list carries no count: its end is found by adding lengths until they
        // cover the iounit. A len of 0x3000 held in pieces of 0x1000 and 0x2000 prints two
        // entries.
        for (s64 k = 0; covered < u->len; k++) {
            const iodesc *d2 = &u->iod[k];
            FMM_LOG(d, 3, 'E', 0x02, "    iod[%lld] ptr %p addr %p len 0x%llx\n", (long long)k,
                    (const void *)d2, (void *)(uintptr_t)d2->addr, (unsigned long long)d2->len);
            // A zero-length entry would never advance `covered`, and the walk would run on past
            // the list.
            if (!d2->len) break;
            covered += d2->len;
        }
    }
}

// ---------------------------------------------------------------- write order

int validate_update_wr_order_on_col(const sch_zone_info *z, wr_order_tbl *t, const msc_req *req,
                                    s32 blkb, u32 plane_type, u32 col)
{
    // With wb_shift 3, eb_shift 12 and 512 write blocks per erase block, blkb 4120 gives wb 515,
    // eb 1 and position p 3. The table stores p, not wb.
    const u32 wb = (u32)blkb >> z->wb_shift;
    const u32 eb = (u32)blkb >> z->eb_shift;
    const u32 p = wb % wbs_per_eb(z);
    // A position outside the table cannot be recorded or checked.
    if (col >= SCH_COLS || eb >= t->num_ebs) return -EINVAL;
    s32 *last = &t->last_wb[col][eb];
    // Any of these three turns the check off, but the position is still recorded, so later checked
    // writes are compared with what was really written last.
    const bool skip = (req->iou && (req->iou->flags & IOU_F_STAB_WRITE)) || !sch_wr_order_check ||
                      (z->flags & SCH_ZONE_F_NO_WR_ORDER);
    // The table's -1 accepts only block 0. After block 5 only 6 passes; a repeat of 5 or a restart
    // at 0 fails. The signed 64-bit compare makes -1 + 1 equal 0.
    const bool in_order = (p == 0 && *last == -1) || (s64)p == (s64)*last + 1;
    if (skip || in_order) {
        *last = (s32)p;
        return 0;
    }
    // The failing position is recorded too, after the log has shown the old one. If 8 follows 5 it
    // is reported, but the 9 after it passes, so one gap yields one error.
    FMM_LOG(dbg_of(z), 3, 'E', 0x02,
            "Out of order write received.  DU=%d blkb=%d die=%d wb=%u eb=%u wb_in_eb=%u "
            "last_wb_in_eb=%u last_blocked_wb_in_eb=%u plane_type=%u col=%d\n",
            (int)req->phys_loc.du, blkb, (int)req->phys_loc.unit, wb, eb, p, (u32)*last,
            (u32)t->last_blocked[col][eb], plane_type, (int)col);
    *last = (s32)p;
    return -EINVAL;
}

void validate_update_wr_order(const sch_zone_info *z, const sch_du_blk *du, wr_order_tbl *t,
                              const msc_req *req)
{
    // Failures are collected rather than returned at once, so the remaining columns still get
    // their positions recorded and their own log lines before the device is frozen.
    bool failed = false;
    for (u32 i = 0; i < req->num_cols; i++) {
        const u32 c = req->cols[i];
        const u32 pt = plane_type_of(req->plane_type, c);
        const s32 base = z->base_blkb[pt];
        // A plane type without a base has no block number to compute. The device is frozen at once
        // and the columns after this one stay unrecorded.
        if (base == SCH_BLKB_INVALID) {
            sch_freeze_dev(z->fz.frozen, z->fz.dbg, "%s() : Invalid plane_type %d off=0x%x\n",
                           "get_blkb_for_col_from_plane_type", (int)pt, SCH_BLKB_INVALID);
            return;
        }
        const s32 blkb = base + (s32)req->phys_loc.RBN;
        // Types 1 and 2 touch one erase block per column. Type 0 matches neither branch and
        // records nothing.
        if (pt == 1 || pt == 2) {
            failed |= validate_update_wr_order_on_col(z, t, req, blkb, pt, c) != 0;
        } else if (pt == 3) {
            failed |= validate_update_wr_order_on_col(z, t, req, blkb, pt, c) != 0;
            // With both planes in use the second plane's block is the next erase block, which has
            // its own table entry. The |= always evaluates its right side, so this entry is
            // updated even if the first plane failed.
            failed |=
                validate_update_wr_order_on_col(z, t, req, blkb + (1 << z->eb_shift), pt, c) != 0;
        }
    }
    if (!failed) return;
    dump_cache_stats(z, du);
    // Only the nio dump and the stack trace depend on the request having a zio and not being a
    // STAB one; the freeze below happens either way.
    if (!(req->sif & MSC_REQ_SI_FLAG_STAB) && req->zio) {
        dump_nio(z, "OUT_OF_ORDER_WRITE", &req->zio->io);
        port_dump_stack(dbg_of(z));
    }
    sch_freeze_dev(z->fz.frozen, z->fz.dbg, "%s(): OUT_OF_ORDER_WRITE", "validate_update_wr_order");
}

// ---------------------------------------------------------------- stable pages

u32 get_wb_in_eb(const sch_zone_info *z, const msc_req *req)
{
    return (req->phys_loc.RBN >> z->wb_shift) % wbs_per_eb(z);
}

// Within each group of four write blocks the first two need a later block than the last two: wb 4
// gives 4 + 11 = 15, wb 6 gives 4 + 7 = 11. Near the end the result is capped, so wb 510 gives 511
// and not 515.
u32 stable_wb_for(u32 wb)
{
    const u32 k = (wb % 4) < 2 ? 11 : 7;
    const u32 c = 4 * (wb / 4) + k;
    return c < 511 ? c : 511;
}

void validate_rd_on_stable_page(const sch_zone_info *z, const sch_du_blk *du, const msc_req *req,
                                const wr_order_tbl *t, u32 col)
{
    const u32 wb = get_wb_in_eb(z, req);
    const nio *io = req->zio ? &req->zio->io : nullptr;
    if ((io && (io->flags & NIO_F_NO_WL_CACHE)) || (req->iou && (req->iou->flags & IOU_F_QUIET)))
        return;
    // Blocks 2 and 3 and those past 511 are exempt from the check.
    if (wb == 2 || wb == 3 || wb > 511) return;
    const u32 eb = req->phys_loc.RBN >> z->eb_shift;
    if (col >= SCH_COLS || eb >= t->num_ebs) return;
    const s32 lwb = t->last_wb[col][eb];
    // This also drops -1, the mark of an erase block with nothing written, so the unsigned compare
    // below never sees a negative value.
    if (lwb < 6 || (io && (io->flags & NIO_F_STAB_CHECK))) return;
    const u32 c = stable_wb_for(wb);
    // A read of wb 4 needs block 15: with 14 as the last written block it is logged, with 15 it
    // passes.
    if ((u32)lwb >= c) return;
    dump_cache_stats(z, du);
    FMM_LOG(dbg_of(z), 6, 'I', 0x01,
            "CRITICAL: Read directed on unstable page. ctx=%d, DU=%d, EB=%d, WB=%d, off=%lld, "
            "LWB=%d, col=%d, curingwb=%d\n",
            io ? io->euc : -1, (int)du->du, (int)eb, (int)wb,
            (long long)(req->iou ? req->iou->offset : 0), lwb, (int)col, (int)c);
}

void get_page_type_str(u32 wb, int, char *out, size_t out_len)
{
    const char *s;
    // Together the two tests select every block from 6 to 510 that leaves 2 when divided by 4: 6,
    // 10, 14 and so on. Block 2 is left out and falls through to "LE page".
    if ((wb >= 6 && wb <= 510 && wb % 8 == 6) || (wb >= 10 && wb <= 510 && wb % 8 == 2))
        s = "EU page";
    else if (wb & 1)
        s = "Odd page";
    else
        s = "LE page";
    if (!out || !out_len) return;
    // Ten bytes hold the longest string here with its terminator; a smaller buffer gets a
    // truncated string.
    const size_t n = out_len < 10 ? out_len : 10;
    scnprintf(out, n, "%s", s);
}

// ---------------------------------------------------------------- WL cache

void reset_wlctx_on_erase(u32 eb, u64 off, sch_du_blk *du, sch_zone_info *z)
{
    for (u32 type = 0; du->wlc && type < du->nwlc; type++) {
        cached_wb_ctx *ctx = &du->wlc[type];
        // The context's own erase block and those of its slots are tested separately, because a
        // slot can still hold a page of an erase block the context has moved on from.
        if (ctx->leb == (s32)eb) {
            FMM_LOG(dbg_of(z), 6, 'I', 0x01,
                    "Reset WL context on erase(DU=%d, ctx_type=%d, off=%lld, EB=%u WB=%u\n",
                    (int)du->du, (int)type, (long long)off, eb, (u32)ctx->lwb);
            ctx->lwb = -1;
            ctx->leb = -1;
        }
        for (u32 h = 0; h < WLC_PAGES; h++) {
            wlc_entry &e = ctx->slots[h];
            if (e.cached_eb != (s32)eb) continue;
            // The buffer goes back before the pointer is cleared; once cleared, a second erase of
            // the same block finds no match and cannot return it twice.
            if (e.cached_dma_desc && z->free_dma_buffer)
                z->free_dma_buffer(z->free_arg, e.cached_dma_desc);
            e.cached_dma_desc = nullptr;
            e.cached_wb = -1;
            e.cached_eb = -1;
        }
    }
}

void dump_cache_stats(const sch_zone_info *z, const sch_du_blk *du)
{
    // Rejecting a null zone here is what allows z->fz.dbg to be used directly below.
    if (!z || !z->wlctx_alloc) return;
    for (u32 id = 0; du->wlc && id < du->nwlc; id++) {
        const cached_wb_ctx *ctx = &du->wlc[id];
        for (u32 p = 0; p < WLC_PAGES; p++) {
            const wlc_entry *e = &ctx->slots[p];
            FMM_LOG(z->fz.dbg, 6, 'I', 0x08,
                    " ID: %d WB %d EB %d CWB %d CEB %d Off %llu DU %d %s\n", (int)id, ctx->lwb,
                    ctx->leb, e->cached_wb, e->cached_eb, (unsigned long long)e->cached_wb_offset,
                    (int)du->du, wlc_page_name[p]);
        }
    }
}

// ---------------------------------------------------------------- user DRAM

void wait_for_zero_user_dram_ref_cnt(rdbdw_ctx *ctx, u64 *waits)
{
    // Reads the count under the lock that chk_rel_user_dram_ref_cnt holds while it decrements.
    auto count = [ctx] {
        spin_lock(&ctx->lock);
        const s32 n = ctx->udram_ref;
        spin_unlock(&ctx->lock);
        return n;
    };
    // The count is read again after each wake-up, so a reference taken between the wake-up and
    // this test sends the caller back to sleep.
    while (count()) {
        // Counts rounds of waiting, not calls: a caller that finds the count at 0 adds nothing.
        // The counter may be shared between threads, and relaxed order is enough because nothing
        // is synchronised through it.
        if (waits) std::atomic_ref<u64>(*waits).fetch_add(1, std::memory_order_relaxed);
        wait_event(ctx->wq, count() == 0);
    }
}

void chk_rel_user_dram_ref_cnt(const sch_zone_info *z, const sch_du_blk *du, rdbdw_ctx *ctx,
                               const msc_req *req)
{
    // A request gives back one reference however many bits its mask has; a zero mask leaves the
    // count alone.
    if (!req->udram_mask) return;
    spin_lock(&ctx->lock);
    const s32 n = ctx->udram_ref;
    if (n > 0) {
        ctx->udram_ref = n - 1;
        spin_unlock(&ctx->lock);
        // Woken after the lock is dropped, since the waiter's condition takes the same lock. Each
        // release wakes, not just the last, and the waiter checks for 0 itself.
        wake_up(&ctx->wq);
        return;
    }
    spin_unlock(&ctx->lock);
    // A release with no reference outstanding leaves the count as it is instead of going negative,
    // and stops the zone.
    sch_freeze_zone(z ? &z->fz : nullptr, "RDBDW user DRAM ref cnt invalid(cnt=%d, DU=%d).", (int)n,
                    (int)du->du);
}

void dump_user_dram_dma_desc_in_rdbdw_ctx(const sch_zone_info *z, const sch_du_blk *,
                                          const rdbdw_ctx *ctx)
{
    for (int i = 0; i < 2; i++) {
        const dma_desc *d = ctx->udesc[i];
        if (!d) continue;
        FMM_LOG(dbg_of(z), 3, 'E', 0x01, "User DMA desc %d dma_addr=0x%llx cpu_addr=0x%p len=%ld\n",
                i, (unsigned long long)d->dma, (void *)(uintptr_t)d->host, (long)d->len);
    }
}

// ---------------------------------------------------------------- copies

namespace
{
// The user data of a DW as one stream over (at most) two descriptors.
struct user_stream {
    const rdbdw_ctx *ctx;
    // idx and pos survive between calls, so each take continues where the previous one ended.
    int idx = 0;
    u64 pos = 0;

    // Moves `len` bytes on, copying them to `dst` unless it is null; false
    // when the stream ends first.
    bool take(u8 *dst, u64 len)
    {
        while (len) {
            if (idx >= 2 || !ctx->udesc[idx]) return false;
            const dma_desc *d = ctx->udesc[idx];
            // Also steps over a descriptor of length 0.
            if (pos >= d->len) {
                idx++;
                pos = 0;
                continue;
            }
            // A piece may straddle the two descriptors: with 4096 bytes left in the first, a take
            // of 8192 copies 4096 from each.
            const u64 n = d->len - pos < len ? d->len - pos : len;
            if (dst) {
                memcpy(dst, (const u8 *)(uintptr_t)d->host + pos, n);
                dst += n;
            }
            pos += n;
            len -= n;
        }
        return true;
    }
};
} // namespace

int copy_from_user_dma_buf_to_dw_recov_buf(const sch_zone_info *z, const sch_du_blk *du,
                                           rdbdw_ctx *ctx)
{
    const u32 n = z->dw_wbs[ctx->two_plane ? 1 : 0];
    // For a single-plane DW half equals n, so a type 1 column copies every write block and a type
    // 2 column none.
    const u32 half = ctx->two_plane ? n / 2 : n;
    const u64 unit = 2ull * z->rps;
    const u64 row = (u64)z->num_cols * unit;
    user_stream s{ctx};
    u32 copied[SCH_COLS] = {};
    // copied[] has SCH_COLS entries, so a zone with more columns fails before the loop starts.
    bool ok = z->num_cols <= SCH_COLS;
    for (u32 w = 0; ok && w < n; w++) {
        for (u32 j = 0; ok && j < z->num_cols; j++) {
            const u32 t = plane_type_of(ctx->plane_type, j);
            // In a two-plane DW the stream holds the first plane's write blocks, then the
            // second's. Type 1 keeps the first half, type 2 the second, type 3 both.
            const bool copy = t == 3 || (t == 1 && w < half) || (t == 2 && w >= half);
            u8 *dst = nullptr;
            if (copy) {
                // The row is the column's own count of copied blocks, not w, so a type 2 column
                // starts at row 0 too. With 4 columns and an rps of 4096, unit is 8192 and row
                // 32768; the third block copied for column 1 lands at 2 * 32768 + 8192 = 73728.
                const u64 at = copied[j] * row + j * unit;
                // The copy never runs past the recovery buffer.
                if (!ctx->recov_buf || at + unit > ctx->recov_len) {
                    ok = false;
                    break;
                }
                dst = ctx->recov_buf + at;
                copied[j]++;
            }
            // Runs for skipped pieces as well, with a null dst: the stream must move past them or
            // every later column would receive the wrong data.
            ok = s.take(dst, unit);
        }
    }
    if (ok) return 0;
    // Reached for a short stream, a recovery buffer that is absent or too small, and too many
    // columns alike; the descriptor dump helps tell them apart.
    FMM_LOG(dbg_of(z), 3, 'E', 0x01, "Failed copy from user dram to DW recov buf(DU=%d).\n",
            (int)du->du);
    dump_user_dram_dma_desc_in_rdbdw_ctx(z, du, ctx);
    sch_freeze_zone(&z->fz, "Copy from user DRAM buf to DWrecov buf fail.");
    return -EIO;
}

int copy_from_dma_desc(void *dst, const dma_desc *descs, int count, u64 off, u64 len, u16 *sum,
                       int *sum_done)
{
    FMM_ASSERT(!(sum_done && *sum_done));
    // An empty copy succeeds without touching *sum or *sum_done.
    if (!len) return 0;
    if (count < 1 || !descs) return -ENOMEM;
    // A function-local static is initialised exactly once, even when several threads arrive
    // together, so the setup call runs before the first checksum and not again.
    static const bool tables_ready = (dpp_utils_init(), true);
    (void)tables_ready;
    // Summed in a local and written back only on success, so a failed copy leaves the caller's
    // *sum unchanged.
    u16 acc = sum ? *sum : 0;
    u8 *out = (u8 *)dst;
    int i = 0;
    // The descriptor holding the offset.
    while (i < count && off >= descs[i].len) {
        off -= descs[i].len;
        i++;
    }
    while (len) {
        // Bytes copied before the list ran out stay in dst, so after an error its contents are
        // partial.
        if (i >= count || !descs[i].host) return -ENOMEM;
        const u64 n = descs[i].len - off < len ? descs[i].len - off : len;
        const u8 *src = (const u8 *)(uintptr_t)descs[i].host + off;
        memcpy(out, src, n);
        if (sum) calculate_checksum(src, (u32)n, &acc);
        out += n;
        len -= n;
        // Only the first descriptor is entered part way; the rest are read from their start.
        off = 0;
        i++;
    }
    if (sum) {
        *sum = acc;
        if (sum_done) *sum_done = 1;
    }
    return 0;
}

int is_dma_better_than_memcpy(struct device *dev, u64 *cycles)
{
    const s64 spent = ncx::dma_map_cycles(dev, nullptr, nullptr);
    if (cycles) *cycles = spent < 0 ? 0 : (u64)spent;
    // A failed measurement is negative and yields 0, the same answer as a mapping that is too
    // slow.
    return spent >= 0 && (u64)spent <= ncx::DMA_CALIB_MAX_CYCLES ? 1 : 0;
}

// ---------------------------------------------------------------- statuses

int is_wow_combined_status(const u8 *err_rec)
{
    // Reads bytes 24 to 31, so the record must have at least 32. memcpy is used because the byte
    // pointer need not be aligned for a u64. The mask tests the same bit, 15, in each 32-bit half.
    u64 w;
    memcpy(&w, err_rec + 24, sizeof(w));
    return (w & ((1ull << 15) | (1ull << 47))) != 0;
}

int is_flash_wr_err(u32 status)
{
    // Relies on the status values between these two being contiguous: a new value placed in that
    // range counts as a write error.
    return status >= NDM_BLOCK_STATUS_BAD_BLOCK && status <= NDM_BLOCK_STATUS_ALT2_FAIL;
}

u32 get_bb_reason(u32 op, u32 status)
{
    // 15 is the answer whenever no reason applies; the cases below fall back to it as well.
    if (status == NDM_BLOCK_STATUS_SUCCESS || op > MSC_REQ_OP_SUB_BI_READ) return 15;
    switch (op) {
    case MSC_REQ_OP_READ:
    case MSC_REQ_OP_SUB_BI_READ:
        switch (status) {
        case NDM_BLOCK_STATUS_CE:
            return 12;
        case NDM_BLOCK_STATUS_UE:
            return 3;
        case NDM_BLOCK_STATUS_PART_ERASEDB:
        case NDM_BLOCK_STATUS_IO:
            return 0;
        default:
            return 15;
        }
    case MSC_REQ_OP_DW_COMMIT:
    case MSC_REQ_OP_NONEWT_WR:
        return is_flash_wr_err(status) ? 9 : 15;
    case MSC_REQ_OP_ERASE:
        // Success was already turned away above, so any failing erase status ends here.
        return 10;
    default:
        return 15;
    }
}

u32 get_skip_missing_schan_status(const msc_req *req)
{
    // The position in the table is the opcode number, so renumbering the opcodes means reordering
    // the entries.
    static const u8 by_op[MSC_REQ_OP_SUB_BI_READ + 1] = {6, 0, 0, 0, 9, 0, 0, 0, 6};
    return req->op <= MSC_REQ_OP_SUB_BI_READ ? by_op[req->op] : 0;
}

u32 get_skip_bb_status(const sch_zone_info *z, const msc_req *req)
{
    switch (req->op) {
    case MSC_REQ_OP_READ:
    case MSC_REQ_OP_ALT_SCAN:
    case MSC_REQ_OP_SUB_BI_READ:
        return NDM_BLOCK_STATUS_UE;
    case MSC_REQ_OP_ERASE:
        return NDM_BLOCK_STATUS_SUCCESS;
    default:
        // The zone is frozen, yet the caller still gets a definite status to carry on with.
        sch_freeze_zone(z ? &z->fz : nullptr, "SKIP_BB status requested for invalid opcode %d\n",
                        (int)req->op);
        return NDM_BLOCK_STATUS_UNEXPECTED;
    }
}

int is_inval_degraded_mode_op(const msc_req *req)
{
    switch (req->op) {
    case MSC_REQ_OP_READ:
    case MSC_REQ_OP_ERASE:
    case MSC_REQ_OP_ALT_SET:
    case MSC_REQ_OP_ALT_SCAN:
    case MSC_REQ_OP_SUB_BI_READ:
        return 0;
    default:
        break;
    }
    // The remaining ops pass only if each of their columns has flag 0 or 3; one column with
    // another value makes the whole request invalid. A request without columns passes.
    for (u32 i = 0; i < req->num_cols; i++) {
        const u8 st = req->ign_flag[req->cols[i] % SCH_COLS];
        if (st != 0 && st != 3) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- column states

void set_mscb_dw_state_on_all_cols(sch_du_blk *du, const msc_req *req, u32 state)
{
    // The release store makes writes done before it visible to a thread that reads the new state
    // with acquire order.
    for (u32 i = 0; i < req->num_cols; i++)
        __atomic_store_n(&du->dw_state[req->cols[i] % SCH_COLS], state, __ATOMIC_RELEASE);
}

namespace
{
// Entry of slot (start + j + base) mod 256 of column c, or -1 when that
// slot was not laid out on the column's board and channel.
int sram_entry(const sch_du_blk *du, const msc_req *req, u32 c, u32 j)
{
    // The sum wraps like an 8-bit index: sram_idx 250, j 1 and base 7 give 258, which is slot 2.
    const u32 s = (req->sram_idx[c] + j + du->sram_base[c]) % 256;
    // Checks the laid-out count as well as the table's dimensions, so the index below stays inside
    // WR_SRAM_ENTRIES.
    if (s >= du->sram_slots || s >= WR_SRAM_SLOTS || du->db[c] >= WR_SRAM_DBS ||
        du->chan[c] >= WR_SRAM_CHANS)
        return -1;
    // Board 1, channel 2, slot 3 gives (1 * 4 + 2) * 6 + 3 = 39.
    return (int)wr_sram_index(du->db[c], du->chan[c], s);
}

// Every slot checked before any is written.
template <typename F> int for_each_slot(sch_du_blk *du, const msc_req *req, u32 n, F f)
{
    for (int pass = 0; pass < 2; pass++)
        for (u32 i = 0; i < req->num_cols; i++) {
            const u32 c = req->cols[i] % SCH_COLS;
            for (u32 j = 0; j < n; j++) {
                const int e = sram_entry(du, req, c, j);
                if (e < 0) return -EINVAL;
                // Columns on the same board and channel can resolve to the same entry, so f may
                // run on it more than once and must give the same result each time.
                if (pass) f(&du->sram_tbl[e]);
            }
        }
    return 0;
}
} // namespace

int set_busy_wr_sram_state_on_all_cols(sch_du_blk *du, const msc_req *req, u32 n)
{
    return for_each_slot(du, req, n, [du, req](wr_sram_slot *s) {
        s->state = WR_SRAM_BUSY;
        s->du = du->du;
        s->op = req->op;
    });
}

int set_idle_wr_sram_state_on_all_cols(sch_du_blk *du, const msc_req *req, u32 n, u32 value)
{
    // Only the state changes; du and op keep the values of the last user. Passing WR_SRAM_HELD
    // marks the slots as still being read instead of idle.
    return for_each_slot(du, req, n, [value](wr_sram_slot *s) { s->state = value; });
}

int get_update_sram_for_fe_rd_slow(sch_du_blk *du, const msc_req *req, u64 off, u32 col, u64 *addr)
{
    const u32 c = col % SCH_COLS;
    // A column in this mask is served from the request's first write SRAM slot; the read banks are
    // not touched.
    if (req->rdbdw_mask & (1u << c)) {
        const int e = sram_entry(du, req, c, 0);
        if (e < 0) return -EINVAL;
        *addr = du->sram_tbl[e].addr + off;
        return 0;
    }
    if (!du->rd_double) {
        *addr = du->rd_sram[c][0] + off;
        return 0;
    }
    *addr = du->rd_sram[c][du->rd_bank[c]] + off;
    // Flipped after use, so successive reads of a column go to bank 0, 1, 0 and so on. Each call
    // therefore uses up a turn: calling twice for one read gives two different addresses.
    du->rd_bank[c] ^= 1;
    return 0;
}

u32 get_total_wrgrps(const sch_zone_info *zones, u32 nzones)
{
    u32 n = 0;
    for (u32 i = 0; i < nzones; i++)
        n += zones[i].num_wrgrps;
    return n;
}

} // namespace ncxv2
