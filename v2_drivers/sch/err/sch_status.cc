// The per-slice status analysis: a request's slot statuses become the
// status of each plane of its iounit and the nio's errno; partly erased
// read blocks are told from erased ones; failing blocks are marked to be
// bad; and the errors of a nio may be ignored as a whole.
#include "fmm_log.h"
#include "sch_err.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace
{

// Turns the statuses of a request's slots into one result for its zio. The op-specific handlers
// act on one slot's status, while do_common_dcq_processing folds them into the iounit once per
// request: slot by slot through consolidate_per_slice_status_slow_for_plane when column statuses
// were kept, else straight from plane_status. Statuses are ranked by number, a unit's status is
// only raised, and a zio keeps its first nonzero result. Blocks to be marked bad pass through
// do_b2mu_processing_on_blkb_in_plane.
const frozen_zone *fz(const msc_req *rq)
{
    return rq->zone ? zd_frozen(rq->zone) : nullptr;
}

ncxcommon::debugctrl *rq_dbg(const msc_req *rq)
{
    return rq->zone ? zd_dbg(rq->zone) : nullptr;
}

u64 dev_flags(const msc_req *rq)
{
    return rq->zone && rq->zone->dev ? rq->zone->dev->dev_flags : 0;
}

const sch_zone_info *rq_zinfo(const msc_req *rq)
{
    sch_dev_state *s = rq_dev(rq);
    sch_mscb_state *m = rq_mscb(rq);
    // Zone numbers from 8 up give null, which eb_shift_of turns into a shift of 0 and rdbdw_match
    // into no match.
    return s && m && m->rec.zone < 8 ? &s->zinfo[m->rec.zone] : nullptr;
}

u32 eb_shift_of(const msc_req *rq)
{
    const sch_zone_info *zi = rq_zinfo(rq);
    return zi ? zi->eb_shift : 0;
}

// The column still holds the open delayed write of the request's read
// block (the plane-1 block too when the DW holds both planes).
bool rdbdw_match(const msc_req *rq, u32 col)
{
    sch_mdb_state *d = rq_mdb(rq);
    const sch_zone_info *zi = rq_zinfo(rq);
    if (!d || !zi || col >= ZN_MAX_COLS) return false;
    // wbm clears the low wb_shift bits: with a shift of 3, RBN 21 becomes 16. The column's bit of
    // next_rb_mask is added before the masking, so RBN 23 with the bit set is compared as 24.
    const u32 wbm = ~((1u << zi->wb_shift) - 1);
    const u32 rb = (rq->phys_loc.RBN + ((rq->next_rb_mask >> col) & 1)) & wbm;
    const rdbdw_col &rc = d->rdb_col[col];
    if (rc.wb == (s32)rb) return true;
    // The plane-1 block lies 1 << eb_shift above rc.wb. A wb of -1 has to be excluded first,
    // because as a u32 it would wrap to a small block number, 7 for an eb_shift of 3.
    return ((d->rdbdw.plane_type >> (2 * col)) & 3) == 3 && rc.wb != -1 &&
           (u32)rc.wb + (1u << zi->eb_shift) == rb;
}

// The status of a read served from the user buffer, kept for its slot.
void store_rdbdw_status(msc_req *rq, u32 slice, u8 status, u32 col)
{
    if (!rdbdw_match(rq, col)) return;
    sch_mdb_state *d = rq_mdb(rq);
    const u32 slot = slice == rq_slot_loc(rq, col, 0).slice ? 0 : 1;
    d->rdb_col[col].st[slot] = status;
}

} // namespace

// Slice 64 in the result means that the location is unknown. A caller that shifts by the slice has
// to test for it first, as the bad-block lookup in the consolidation does.
slot_loc rq_slot_loc(const msc_req *rq, u32 col, u32 slot)
{
    sch_dev_state *s = rq_dev(rq);
    sch_mscb_state *m = rq_mscb(rq);
    if (!s || !m || !rq->mdb || col >= ZN_MAX_COLS) return {64, 0, 0};
    const sch_zone *z = s->zones[m->rec.zone];
    if (!z || !z->map || rq->mdb->du >= ZN_MAX_DUS) return {64, 0, 0};
    const dumap_col &dc = z->map->du[rq->mdb->du].col[col];
    return {s->card->db_slices[dc.msl % ZN_MAX_DBS][slot & 1], dc.channel, dc.subchannel};
}

sch_err_stats *rq_err_stats(const msc_req *rq)
{
    sch_mdb_state *d = rq_mdb(rq);
    return d ? &d->err_stats : nullptr;
}

// ignore_err_mask has one bit per kind of operation: 1 for reads, 2 for both kinds of write, 4 for
// erases. A mask of 5 thus ignores read and erase errors but not those of writes.
int check_ign_err(zio *z)
{
    if (!z) return 0;
    const nio &io = z->io;
    switch (io.op) {
    case NIO_OP_READ:
        if (!(ignore_err_mask & 1)) return 0;
        // A quiet first iounit keeps the read's errors from being ignored even with the mask bit
        // set; the flags of later iounits are not looked at.
        if (io.iou && io.cnt > 0) return (io.iou[0].flags & IOU_F_QUIET) ? 0 : 1;
        return 1;
    case NIO_OP_DW:
    case NIO_OP_WRITE:
        return (ignore_err_mask & 2) ? 1 : 0;
    case NIO_OP_ERASE:
        return (ignore_err_mask & 4) ? 1 : 0;
    default:
        return 0;
    }
}

// plane_type has two bits per column: 1 for plane 0 alone, 2 for plane 1 alone, 3 for both. In a
// column with one plane, bit 0 of planes stands for that plane; with both, bit 1 stands for plane
// 1. So type 3 with planes 2 gives 0 for plane 0 and the status for plane 1. Without the
// double-plane flag the status comes back for whatever plane is asked.
u8 get_status_in_plane(const msc_req *rq, u32 col, u32 plane, u8 status, u8 planes)
{
    if (!status) return 0;
    if (!(rq->rqf & IOU_F_DOUBLE_PLANE)) return status;
    const u32 c = (rq->plane_type >> (2 * col)) & 3;
    if (plane == 0) return ((c == 1 || c == 3) && (planes & 1)) ? status : 0;
    if ((c == 2 && (planes & 1)) || (c == 3 && (planes & 2))) return status;
    return 0;
}

u8 get_be_status(msc_req *rq, u32 err)
{
    const u8 s = sch_be_status(rq->op, err);
    sch_mdb_state *d = rq->op == MSC_REQ_OP_DW_COMMIT ? rq_mdb(rq) : nullptr;
    if (d && d->dw_noewt[0]) {
        // Without EWT a failed program has no alternate to fall back on:
        // the DU recovers its data as after a used alternate.
        if (s == NDM_BLOCK_STATUS_BAD_BLOCK) return NDM_BLOCK_STATUS_ALT1_USED;
        // An alternate status contradicts a commit that has no alternate, so the device is frozen;
        // the status still goes back unchanged.
        if (s >= NDM_BLOCK_STATUS_ALT1_USED && s <= NDM_BLOCK_STATUS_ALT2_FAIL) {
            FMM_LOG_NUM(rq->zone ? zd_dbg(rq->zone) : nullptr, 3, 'E', 0x02, 0x23A,
                        "Unexpected status %d for noewt DW(hwerr: %d, DU=%d).\n", (int)s, (int)err,
                        (int)d->rec.du);
            if (sch_dev_state *ds = rq_dev(rq))
                sch_freeze_dev(&ds->frozen, ds->dbg, "Invalid error status for noewt dw");
            return s;
        }
        return s;
    }
    // Without device flag 0x1000 the second alternate's failure is reported as its use, and
    // do_op_specific_be_err_processing then marks the first alternate only.
    if (s == NDM_BLOCK_STATUS_ALT2_FAIL && !(dev_flags(rq) & 0x1000))
        return NDM_BLOCK_STATUS_ALT2_USED;
    return s;
}

void do_op_specific_fe_err_processing(msc_req *rq, u32 slice, u32, u8 status, u32 col)
{
    switch (rq->op) {
    case MSC_REQ_OP_READ:
        // 0xFF is the mark that do_op_specific_be_err_processing leaves in the retry count. It is
        // turned back to 0 here, and a real count is kept.
        if (rq->rd_retry_count == 0xFF) rq->rd_retry_count = 0;
        break;
    case MSC_REQ_OP_SUB_BI_READ:
        store_rdbdw_status(rq, slice, status, col);
        break;
    default:
        break;
    }
}

void do_op_specific_be_err_processing(msc_req *rq, u32 slice, u32 ch, u32 sch, u8 status, u32 col,
                                      u8 planes)
{
    switch (rq->op) {
    case MSC_REQ_OP_DW_COMMIT: {
        if (status >= NDM_BLOCK_STATUS_ALT1_USED && status <= NDM_BLOCK_STATUS_ALT2_FAIL) {
            // With no failing plane named, get_status_in_plane would give 0 for both planes of a
            // double-plane request and no block would be marked, so the zone is frozen instead.
            if (!planes) {
                sch_freeze_zone(fz(rq), "Plane failure mask 0, blk status is %d\n", (int)status);
                return;
            }
            rq->sif |= MSC_REQ_SI_FLAG_ALT_USED;
        }
        sch_mscb_state *m = rq_mscb(rq);
        if (!m) return;
        const u32 np = (rq->rqf & IOU_F_DOUBLE_PLANE) ? 2 : 1;
        for (u32 p = 0; p < np; p++) {
            const u8 e = get_status_in_plane(rq, col, p, status, planes);
            // The queue block's alternate locations, as Alt-Set installed them.
            ndm_pbn alt1 = rq->phys_loc, alt2 = rq->phys_loc;
            // Plane 1 needs no offset here, as the marking call adds it to the location it is
            // given.
            alt1.RBN = (u32)m->rec.dw_alt_pbn[0];
            alt2.RBN = (u32)m->rec.dw_alt_pbn[1];
            // ALT2_USED marks the first alternate. ALT2_FAIL marks the second under device flag
            // 0x1000 and the first under 0x800, so both flags together mark two blocks and neither
            // marks none.
            if (e == NDM_BLOCK_STATUS_ALT2_USED) {
                do_b2mu_processing_on_blkb_in_plane(rq, p, slice, ch, sch, e, alt1);
            } else if (e == NDM_BLOCK_STATUS_ALT2_FAIL) {
                if (dev_flags(rq) & 0x1000)
                    do_b2mu_processing_on_blkb_in_plane(rq, p, slice, ch, sch, e, alt2);
                if (dev_flags(rq) & 0x800)
                    do_b2mu_processing_on_blkb_in_plane(rq, p, slice, ch, sch, e, alt1);
            }
        }
        break;
    }
    case MSC_REQ_OP_SUB_BI_READ:
        store_rdbdw_status(rq, slice, status, col);
        rq->rd_retry_count = 0xFF;
        break;
    case MSC_REQ_OP_READ:
        rq->rd_retry_count = 0xFF;
        break;
    default:
        break;
    }
}

void do_b2mu_processing_on_blkb_in_plane(msc_req *rq, u32 plane, u32 slice, u32 ch, u32 sch,
                                         u8 status, ndm_pbn loc)
{
    const u32 reason = get_bb_reason(rq->op, status);
    // Reason 15 means that this operation and status call for no marking, so callers need not sort
    // the statuses first.
    if (reason == 15) return;
    const u32 ebs = eb_shift_of(rq);
    // RBN 40 with a shift of 3 becomes 48 for plane 1. loc is a copy, so the caller can use its
    // own again for the other plane.
    if (plane == 1) loc.RBN += 1u << ebs;
    b2mu_state *b = rq->zone ? rq->zone->z.b2mu : nullptr;
    if (!b) return;
    const int rc = b2mu_mark_tobe_bad(b, slice, ch, sch, {loc.du, loc.RBN}, (int)reason, ebs);
    if (rc)
        FMM_LOG_NUM(rq_dbg(rq), 3, 'E', 0x20, 0x92,
                    "Attempt to record bad block information with reason code %d on Slice: %d "
                    "Channel: %d subchannel: %d ReadBlock within subchannel: %d failed with "
                    "error: %d.\n",
                    (int)reason, (int)slice, (int)ch, (int)sch, (int)loc.RBN, rc);
}

void consolidate_per_slice_status_slow_for_plane(msc_req *rq, u32 p)
{
    if (p > 1) return;
    iounit *iou = rq->iou;
    zio *z = rq->zio;
    const u32 nflags = z ? z->io.flags : 0;
    const u8 pst = p < rq->num_plane_status ? rq->plane_status[p] : 0;
    // The request's own plane status is the starting point. A slot must be strictly worse to
    // replace it, so among equals the first slot found is the one reported.
    u32 worst = pst & BLK_STATUS_MASK;
    u32 worst_slot = (pst & BLK_STATUS_SLOT_MASK) >> BLK_STATUS_SLOT_SHIFT;
    u32 E = 0, I = 0, Z = 0, U = 0, A = 0, er_mask = 0, issued_mask = 0;
    bool both_ue = false;
    for (u32 k = 0; k < rq->num_cols && k < MSC_REQ_MAX_COLS; k++) {
        const u32 c = rq->cols[k];
        if (c >= MSC_REQ_MAX_COLS) continue;
        const col_err &ce = rq->col_err[c];
        const u8 st[2] = {get_status_in_plane(rq, c, p, ce.st0, ce.planes0),
                          get_status_in_plane(rq, c, p, ce.st1, ce.planes1)};
        if (iou) {
            u8 *det = (u8 *)(p ? &iou->p1_det_status : &iou->p0_det_status);
            det[(k << SCH_SLICE_SHIFT)] = st[0];
            det[(k << SCH_SLICE_SHIFT) + 1] = st[1];
        }
        for (u32 s = 0; s < 2; s++) {
            const u32 bit = 1u << ((c << SCH_SLICE_SHIFT) + s);
            if (st[s] > worst) {
                worst = st[s];
                worst_slot = (c << SCH_SLICE_SHIFT) + s;
            }
            if (st[s] == NDM_BLOCK_STATUS_ERASEDB) {
                E++;
                er_mask |= bit;
                const slot_loc l = rq_slot_loc(rq, c, s);
                if (need_err_log_suppress(rq, l.slice, l.ch, l.sch, c, s)) Z++;
            }
            if (!(rq->ign_flag[c] & (1u << s))) {
                I++;
                issued_mask |= bit;
            }
            if (st[s] == NDM_BLOCK_STATUS_UE) U++;
            if (st[s] > NDM_BLOCK_STATUS_ERASEDB) A++;
        }
        if (st[0] == NDM_BLOCK_STATUS_UE && st[1] == NDM_BLOCK_STATUS_UE) both_ue = true;
    }
    bool multi = false;
    // Some but not all of the issued slots are erased and nothing ranks as high as PART_ERASEDB: 3
    // erased of 8 issued, the rest without a status, make the plane partly erased. quiet only
    // lowers the level of the log entry; the status changes either way.
    if (E && E != I && worst < NDM_BLOCK_STATUS_PART_ERASEDB) {
        bool quiet = Z >= E || (nflags & NIO_F_NO_PARTIAL_ERASE);
        if (!quiet && rq->zone && rq->zone->z.b2mu && rq->mdb) {
            // The block already known bad on one of the zone's slices.
            sch_dev_state *s = rq_dev(rq);
            bb_column_list cols{};
            for (u32 k = 0; k < rq->num_cols && k < MSC_REQ_MAX_COLS; k++)
                for (u32 sl = 0; sl < 2 && cols.count < B2MU_MAX_COLUMNS; sl++) {
                    const slot_loc l = rq_slot_loc(rq, rq->cols[k], sl);
                    // An unknown location must be dropped before the shift below, which is defined
                    // only up to 63.
                    if (l.slice >= 64) continue;
                    cols.col[cols.count++] = {l.slice, l.ch, l.sch};
                    cols.slice_mask |= 1ull << l.slice;
                }
            u16 bad_slices = 0, bad_cols = 0;
            quiet = s && b2mu_isbad(rq->zone->z.b2mu, &cols, {rq->mdb->du, rq->phys_loc.RBN},
                                    &bad_slices, &bad_cols, nullptr, eb_shift_of(rq));
        }
        const sch_zone_info *zi = rq_zinfo(rq);
        const u32 wbs = zi ? zi->wb_shift : 0;
        const u32 rbn = rq->phys_loc.RBN;
        const u64 recon = rq->zone && rq->zone->dev ? rq->zone->dev->reconstruct_mask : 0;
        const u32 cls =
            rq->stats_class < MSC_REQ_STATS_COUNT ? rq->stats_class : MSC_REQ_STATS_UNKNOWN;
#define PE_FMT                                                                                     \
    "Partial Erased Block Error: Op=%d(%s) iof=0x%x iouf=0x%x rqf=0x%x sif=0x%x RBN=%d WBN=%d "    \
    "EBN=%d DU=%d rboff=%d loff=%llu reconst_mask=0x%llx issued_mask=0x%x er_mask=0x%x "           \
    "euc=%d.\n"
#define PE_ARGS                                                                                    \
    (int)rq->op, msc_req_stats_opstr[cls], nflags, iou ? iou->flags : 0u, rq->rqf, rq->sif,        \
        (int)rbn, (int)(rbn >> wbs), (int)(rbn >> eb_shift_of(rq)), (int)rq->phys_loc.du,          \
        (int)rq->phys_loc.rboff, (unsigned long long)(iou ? iou->offset : 0),                      \
        (unsigned long long)recon, issued_mask, er_mask, z ? z->io.euc : -1
        if (!quiet)
            FMM_LOG_NUM(rq_dbg(rq), 3, 'E', 0x80, 0x230, PE_FMT, PE_ARGS);
        else
            FMM_LOG_NUM(rq_dbg(rq), 6, 'I', 0x80, 0x231, "s " PE_FMT, PE_ARGS);
#undef PE_FMT
#undef PE_ARGS
        worst = NDM_BLOCK_STATUS_PART_ERASEDB;
        multi = E > 1;
    }
    const bool all_erased = E == I && I > 0;
    bool no_mark = false;
    // In a scan whose issued slots are all erased or UE, the larger group decides: 3 UE and 5
    // erased count as erased and mark nothing, while 4 and 4 count as UE. This replaces a partly
    // erased status set above. A column with both slots UE rules the vote out.
    if (rq->op == MSC_REQ_OP_READ && (nflags & NIO_F_SCAN) && !both_ue &&
        !(rq->sif & MSC_REQ_SI_FLAG_BB_SKIP) && U > 0 && E > 0 && E + U == I) {
        if (U < E) {
            worst = NDM_BLOCK_STATUS_ERASEDB;
            no_mark = true;
        } else {
            worst = NDM_BLOCK_STATUS_UE;
        }
    }
    // This overrides even a higher status brought in by plane_status.
    if (all_erased) worst = NDM_BLOCK_STATUS_ERASEDB;
    if (!no_mark && !(iou && (iou->flags & IOU_F_QUIET))) {
        // The slots need a second pass, since whether an erased one is a fault is known only after
        // the whole plane has been judged.
        for (u32 k = 0; k < rq->num_cols && k < MSC_REQ_MAX_COLS; k++) {
            const u32 c = rq->cols[k];
            if (c >= MSC_REQ_MAX_COLS) continue;
            const col_err &ce = rq->col_err[c];
            const u8 st[2] = {get_status_in_plane(rq, c, p, ce.st0, ce.planes0),
                              get_status_in_plane(rq, c, p, ce.st1, ce.planes1)};
            for (u32 s = 0; s < 2; s++) {
                if (rq->col_ignore[c] & (1u << s)) continue;
                u8 v = st[s];
                // A clean erased slot is no fault; one of a partly erased
                // block is.
                if (v == NDM_BLOCK_STATUS_ERASEDB && worst == NDM_BLOCK_STATUS_PART_ERASEDB &&
                    !all_erased && !(nflags & NIO_F_NO_PARTIAL_ERASE))
                    v = NDM_BLOCK_STATUS_PART_ERASEDB;
                if (!v) continue;
                const slot_loc l = rq_slot_loc(rq, c, s);
                do_b2mu_processing_on_blkb_in_plane(rq, p, l.slice, l.ch, l.sch, v, rq->phys_loc);
            }
        }
    }
    if (iou) {
        u8 *unit = p ? &iou->p1_status : &iou->p0_status;
        // The byte packs the status, three bits of slot number and the multi flag, and an equal
        // status leaves the earlier slot in place. The flag tells of two or more slots worse than
        // erased, of several erased slots in a partly erased plane, or of a flag already in
        // plane_status.
        if ((*unit & BLK_STATUS_MASK) < worst) {
            const bool many = multi || A > 1 || (pst & BLK_STATUS_MULTI);
            *unit = (u8)(worst | ((worst_slot & 7) << BLK_STATUS_SLOT_SHIFT) |
                         (many ? BLK_STATUS_MULTI : 0));
            if (z) z->io.estatus |= NIO_ESTATUS_NEED_SCAN;
        }
        if (z && !z->result) z->result = sch_zio_status(*unit);
    }
    sch_mdb_state *d = rq_mdb(rq);
    // Each plane is counted, a good one as status 0. The range tests keep class and status inside
    // the counter arrays.
    if (d && d->stats.ctrs && rq->stats_class < SCH_OP_CLASSES && worst < SCH_STATUS_CTRS)
        mp_ctr_add(&mdb_op_set(&d->stats, rq->stats_class)->status[worst], 1);
}

EndIO do_common_dcq_processing(msc_req *rq)
{
    zio *z = rq->zio;
    if (rq->sif & MSC_REQ_SI_FLAG_COMP_DONE) return ENDIO_PENDING; // counted already
    // Set before the statuses are folded in, so that a second call neither counts the request
    // again nor hands its zio back twice.
    rq->sif |= MSC_REQ_SI_FLAG_COMP_DONE;
    {
        const u32 planes = (rq->rqf & IOU_F_DOUBLE_PLANE) ? 2 : 1;
        iounit *iou = rq->iou;
        if (rq->sif & MSC_REQ_SI_FLAG_COL_STATUS) {
            for (u32 p = 0; p < planes; p++)
                consolidate_per_slice_status_slow_for_plane(rq, p);
        } else if (iou && z) {
            u8 *unit[2] = {&iou->p0_status, &iou->p1_status};
            bool any = false;
            for (u32 p = 0; p < planes && p < rq->num_plane_status; p++) {
                const u8 st = rq->plane_status[p];
                if (!st) continue;
                any = true;
                // plane_status is already packed, so the whole byte is copied. Only the status
                // bits are compared, as a higher slot number must not win over a worse status.
                if ((st & BLK_STATUS_MASK) > (*unit[p] & BLK_STATUS_MASK)) {
                    *unit[p] = st;
                    z->io.estatus |= NIO_ESTATUS_NEED_SCAN;
                }
                if (!z->result) z->result = sch_zio_status(*unit[p]);
            }
            // When no plane brought a status, the result still follows what the iounit holds, so
            // an error stored there earlier reaches the zio.
            for (u32 p = 0; !any && p < planes; p++)
                if (!z->result) z->result = sch_zio_status(*unit[p]);
        }
    }
    return zio_req_back(z, ENDIO_DONE);
}

} // namespace ncxv2
