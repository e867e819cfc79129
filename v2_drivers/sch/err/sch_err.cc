// The controller error queue: an error response's entry is found (entries
// of other tags met on the way wait in their own mtag records), decoded
// into the request's per-column slot statuses with the operation's
// effects, and counted and logged per failing slot. Only the completion
// thread (or the polling caller) reads a controller's queue, which is what
// lets the parked entries live without a lock.
#include "fmm_log.h"
#include "port_services.h"
#include "sch_err.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace
{

u32 mtag_shift(const sch_dev_state *s)
{
    // The fallback of 8 is the one the erase issue uses, so both sides split a tag at the same
    // bit. Counting trailing zeros gives the logarithm only for a power of two: 8 gives 3.
    const u32 n = s->card->stags_per_mtag ? s->card->stags_per_mtag : 8;
    return (u32)__builtin_ctz(n);
}

mtag_record *record_of(sch_dev_state *s, u32 k, u32 tag)
{
    // The tag comes from the card, so controller and mtag are both checked against their bounds
    // before indexing. Callers take null as an unknown tag and freeze the device.
    const u32 mtag = tag >> mtag_shift(s);
    return k < ZN_MAX_CTRLRS && s->mtags[k] && mtag < s->card->ctl[k].mtags ? &s->mtags[k][mtag]
                                                                            : nullptr;
}

ncxcommon::debugctrl *rq_dbg(const msc_req *rq)
{
    return rq->zone ? zd_dbg(rq->zone) : nullptr;
}

const sch_zone_info *rq_zinfo(const msc_req *rq)
{
    sch_dev_state *s = rq_dev(rq);
    sch_mscb_state *m = rq_mscb(rq);
    // Null when the request has no device or queue block, or its zone is out of range;
    // log_slot_error then works with shifts of 0.
    return s && m && m->rec.zone < 8 ? &s->zinfo[m->rec.zone] : nullptr;
}

u32 cls_of(const msc_req *rq)
{
    // The result indexes the statistics tables and the operation names, so an out-of-range class
    // is counted as unknown instead.
    return rq->stats_class < SCH_ERR_CLASSES ? rq->stats_class : MSC_REQ_STATS_UNKNOWN;
}

void log_raw(ncxcommon::debugctrl *dbg, const err_queue_info *e)
{
    // The eight words are printed from the highest to the lowest, so the line reads as one long
    // number.
    FMM_LOG_NUM(dbg, 3, 'E', 0x08, 0x522,
                "ERROR PACKET :H %08x %08x %08x %08x %08x %08x %08x %08x L\n", einfo_raw(e, 7),
                einfo_raw(e, 6), einfo_raw(e, 5), einfo_raw(e, 4), einfo_raw(e, 3), einfo_raw(e, 2),
                einfo_raw(e, 1), einfo_raw(e, 0));
}

bool eu_page(u32 wb)
{
    // True for 6, 14, 22 up to 510 and for 10, 18, 26 up to 506. Page 2 also leaves a remainder of
    // 2 but is kept out by the lower bound.
    return (wb >= 6 && wb <= 510 && wb % 8 == 6) || (wb >= 10 && wb <= 510 && wb % 8 == 2);
}

void raid_hint(const msc_req *rq)
{
    if (rq->zone && (rq->zone->z.user_cap_mask & 1)) return;
    FMM_LOG_NUM(rq_dbg(rq), 3, 'E', 0x08, 0x22D,
                "It is strongly recommended to turn on RAID to protect against flash errors.\n");
}

void count_code(sch_mdb_state *d, u32 base, u32 per, u32 idx, s32 code)
{
    // A negative code means there is nothing to count. The counters form one row of per entries
    // for each slot: with per 16, idx 3 and code 5 go to base + 53.
    if (code < 0 || (u32)code >= per || idx >= SCH_ERR_SLOTS || !d || !d->stats.ctrs) return;
    d->stats.ctrs[base + per * idx + (u32)code]++;
}

// Bit 15 of either slot's error word: the status is a combined commit's.
bool wow_combined(const err_queue_info *e)
{
    return ((einfo_err_word(e, 0) | einfo_err_word(e, 1)) & 0x8000) != 0;
}

void first_error(msc_req *rq)
{
    // Clears the column statuses once per request. The flag keeps the error of a second column
    // from wiping what the first one left, so this has to run before process_einfo writes any
    // status.
    if (rq->sif & MSC_REQ_SI_FLAG_COL_STATUS) return;
    memset(rq->col_err, 0, sizeof(rq->col_err));
    rq->sif |= MSC_REQ_SI_FLAG_COL_STATUS;
}

// A combined commit's status is its partner's too: the commit on the
// sibling DU whose early completion that DU saved. false after a stop.
bool process_wow_partner(sch_dev_state *s, u32 k, const err_queue_info *e, msc_req *rq)
{
    sch_mscb_state *m = rq_mscb(rq);
    // The sibling is the DU with index 1 for a commit on 0, and 0 otherwise. A saved tag of 0xFFFF
    // means that none was saved; as the entry claims a combined commit, that stops the device.
    const u32 other = rq->phys_loc.mdb_idx == 0 ? 1 : 0;
    sch_mdb_state *sib =
        m && other < m->ndus_made && other < ZN_DUS_PER_MSCB ? m->dus[other] : nullptr;
    const u16 saved = sib ? sib->saved_commit_tag : (u16)0xFFFF;
    mtag_record *pt = saved != 0xFFFF ? record_of(s, k, saved) : nullptr;
    if (!pt || !pt->owner_req) {
        sch_freeze_dev(&s->frozen, s->dbg,
                       "Bad saved tag value extracted from combined err resp on DU %d mdb %d\n",
                       sib ? (int)sib->rec.du : -1, (int)other);
        return false;
    }
    const u32 ncols = rq->zone && rq->zone->z.mbi > 0 ? (u32)rq->zone->z.mbi : 1;
    const u32 smask = (1u << mtag_shift(s)) - 1;
    // A copy is changed, since the caller still decodes the entry under its own tag. With 8 stags
    // and 4 columns, a saved tag 0x2A and an entry tag 0x13 give 0x28 + 3 = 0x2B.
    err_queue_info c = *e;
    // The partner's tag of the entry's column.
    c.tag = (u16)((saved & ~smask) + (e->tag & (ncols - 1)));
    first_error(pt->owner_req);
    // The partner is decoded directly and not through process_err_resp, so the response counters
    // and masks of its mtag record stay as they are.
    process_einfo(s, &c, pt->owner_req);
    return true;
}

} // namespace

// Answers 1 for failures that are expected or already known: scans, quiet iounits, zones with bit
// 0 of user_cap_mask, missing slots and blocks due to be marked bad. The checks run from the
// cheapest flags to the block lookup. That lookup takes no lock, which is tolerable in
// log_slot_error because the answer there picks only the log level and the RAID hint.
int need_err_log_suppress(msc_req *rq, u32 slice, u32 ch, u32 sch, u32 col, u32 slot)
{
    const u32 nf = rq->zio ? rq->zio->io.flags : 0;
    if ((nf & (NIO_F_SCAN | NIO_F_STAB_CHECK)) || (rq->iou && (rq->iou->flags & IOU_F_QUIET)) ||
        (rq->zone && (rq->zone->z.user_cap_mask & 1)))
        return 1;
    sch_dev_state *s = rq_dev(rq);
    sch_mscb_state *m = rq_mscb(rq);
    if (s && m) {
        const zone_mscb_state &zm = s->zones[m->rec.zone]->mscb[rq_mscb_local(s, m)];
        // One bit per slot, two slots to a column: column 2, slot 1 is bit 5, or 0x20.
        const u32 bit = 1u << ((col << SCH_SLICE_SHIFT) + slot);
        if ((zm.missing_lmask | zm.user_missing_lmask) & bit) return 1;
    }
    b2mu_state *b = rq->zone ? rq->zone->z.b2mu : nullptr;
    const sch_zone_info *zi = rq_zinfo(rq);
    if (!b || !zi || !rq->mdb) return 0;
    return b2mu_is_tobe_bad_unlocked(b, slice, ch, sch, {rq->mdb->du, rq->phys_loc.RBN},
                                     zi->eb_shift)
               ? 1
               : 0;
}

// Turns one slot's status into at most one event line, plus the raw packet or the RAID hint where
// the case calls for it. It also keeps the eu_page counters, so leaving out a call changes
// statistics as well as the log.
void log_slot_error(msc_req *rq, u32 slice, u32 ch, u32 sch, u32 status, u32 err, u32 col, u32 slot,
                    const err_queue_info *e)
{
    ncxcommon::debugctrl *dbg = rq_dbg(rq);
    const sch_zone_info *zi = rq_zinfo(rq);
    sch_mdb_state *d = rq_mdb(rq);
    sch_err_stats *es = rq_err_stats(rq);
    const iounit *iou = rq->iou;
    const nio *io = rq->zio ? &rq->zio->io : nullptr;
    const u32 iouf = iou ? iou->flags : 0;
    const u32 wbs = zi ? zi->wb_shift : 0, ebs = zi ? zi->eb_shift : 0;
    const u32 rbn = rq->phys_loc.RBN;
    // Without zone information the page is 0, for which eu_page is false, so the page counters are
    // left alone.
    const u32 wbnc = zi ? get_wb_in_eb(zi, rq) : 0;
    char tc[10], tl[10];
    get_page_type_str(wbnc, 0, tc, sizeof(tc));
    get_page_type_str(rq->wbnl, 0, tl, sizeof(tl));
    // Each slot has its own status word in the raw entry: word 4 for slot 1 and word 1 for slot 0.
    const u32 subch = slot ? einfo_raw(e, 4) : einfo_raw(e, 1);
    const int du = rq->mdb ? (int)rq->mdb->du : (int)rq->phys_loc.du;
    const unsigned long long loff = iou ? iou->offset : 0;
    const int euc = io ? io->euc : -1;
    (void)col;
#define HEAD "op=%d(%s) iof=0x%x iouf=0x%x rqf=0x%x sif=0x%x Sl=%d Ch=%d Sch=%d RBN=%d WBN=%d "
#define HEAD_ARGS                                                                                  \
    (int)rq->op, msc_req_stats_opstr[cls_of(rq)], io ? io->flags : 0u, iouf, rq->rqf, rq->sif,     \
        (int)slice, (int)ch, (int)sch, (int)rbn, (int)(rbn >> wbs)
#define WBN_ARGS (int)wbnc, tc, (int)rq->wbnl, tl
#define TAIL "EBN=%d DU=%d rboff=%d loff=%llu est=0x%x hwst=0x%x subch_status=0x%08x.\n"
#define TAIL_ARGS (int)(rbn >> ebs), du, (int)rq->phys_loc.rboff, loff, 0u, err, subch
#define UE_FMT                                                                                     \
    "Event R2: " HEAD "WBNC=%d WBNC_TYPE=%s WBNL=%d WBNL_TYPE=%s EBN=%d DU=%d rboff=%d "           \
    "loff=%llu est=0x%x hwst=0x%x euc=%d subch_status=0x%08x.\n"
#define UE_ARGS                                                                                    \
    HEAD_ARGS, WBN_ARGS, (int)(rbn >> ebs), du, (int)rq->phys_loc.rboff, loff, 0u, err, euc, subch
    switch (status) {
    case NDM_BLOCK_STATUS_CE:
        if (eu_page(wbnc)) {
            if (es) es->ce_eu_page++;
            if (d) dump_cache_stats(zi, &d->blk);
        }
        FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x212,
                    "Read CE Error: " HEAD "WBNC=%d WBNC_TYPE=%s WBNL=%d WBNL_TYPE=%s EBN=%d "
                    "DU=%d rboff=%d loff: %llu Corrected bch bits=0x%x hwst=0x%x euc=%d "
                    "subch_status=0x%08x.\n",
                    HEAD_ARGS, WBN_ARGS, (int)(rbn >> ebs), du, (int)rq->phys_loc.rboff, loff,
                    e->slice_detail[slot & 1], err, euc, subch);
        break;
    case NDM_BLOCK_STATUS_RETRY:
        FMM_LOG_NUM(dbg, 3, 'E', 0x80, 0x214, "Retry Err: " HEAD TAIL, HEAD_ARGS, TAIL_ARGS);
        break;
    case NDM_BLOCK_STATUS_UE:
        // Counting comes before the quiet check below, so a quiet read that fails on such a page
        // is still counted, in its own counter and without the dump of the cache statistics.
        if (eu_page(wbnc)) {
            if (iouf & IOU_F_QUIET) {
                if (es) es->ue_eu_page_quiet++;
            } else {
                if (es) es->ue_eu_page++;
                if (d) dump_cache_stats(zi, &d->blk);
            }
        }
        if (iouf & IOU_F_QUIET) break;
        // A suppressed error is still logged, but at level 6 with a leading "s" and its own event
        // number, and without the RAID hint.
        if (need_err_log_suppress(rq, slice, ch, sch, col, slot)) {
            FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x22E, "s " UE_FMT, UE_ARGS);
        } else {
            FMM_LOG_NUM(dbg, 3, 'E', 0x80, 0x215, UE_FMT, UE_ARGS);
            raid_hint(rq);
        }
        break;
    case NDM_BLOCK_STATUS_BAD_BLOCK:
        FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x216, "Write/Erase Timeout Error: " HEAD TAIL, HEAD_ARGS,
                    TAIL_ARGS);
        break;
    case NDM_BLOCK_STATUS_ALT1_USED:
        FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x217, "Alt1 Used: " HEAD TAIL, HEAD_ARGS, TAIL_ARGS);
        break;
    case NDM_BLOCK_STATUS_ALT2_USED:
        FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x218, "Alt2 Used: " HEAD TAIL, HEAD_ARGS, TAIL_ARGS);
        break;
    case NDM_BLOCK_STATUS_ALT2_FAIL:
        FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x219, "Alt2 Fail: " HEAD TAIL, HEAD_ARGS, TAIL_ARGS);
        break;
    case NDM_BLOCK_STATUS_IO:
        if (need_err_log_suppress(rq, slice, ch, sch, col, slot)) {
            FMM_LOG_NUM(dbg, 6, 'I', 0x80, 0x22F, "s IO Err: " HEAD TAIL, HEAD_ARGS, TAIL_ARGS);
        } else {
            FMM_LOG_NUM(dbg, 3, 'E', 0x80, 0x21A, "IO Err: " HEAD TAIL, HEAD_ARGS, TAIL_ARGS);
            raid_hint(rq);
        }
        break;
    case NDM_BLOCK_STATUS_UNEXPECTED:
        // The raw packet goes out first because process_einfo freezes the device over this status
        // once both slots are handled.
        log_raw(dbg, e);
        FMM_LOG_NUM(dbg, 3, 'E', 0x80, 0x21B,
                    "Unexpected Err: " HEAD "EBN=%d DU=%d rboff=%d loff=%llu est=0x%x hwst=0x%x.\n",
                    HEAD_ARGS, (int)(rbn >> ebs), du, (int)rq->phys_loc.rboff, loff, 0u, err);
        break;
    default:
        break;
    }
#undef HEAD
#undef HEAD_ARGS
#undef WBN_ARGS
#undef TAIL
#undef TAIL_ARGS
#undef UE_FMT
#undef UE_ARGS
}

// Saves the slot's latest error word, then counts and logs it if the status is a failure. The save
// comes before the status check, so a slot without error replaces the failure stored there
// earlier.
void record_be_error(msc_req *rq, u32 slice, u32 ch, u32 sch, u32 status, u32 err, u32 col,
                     u32 slot, u32 planes, const err_queue_info *e)
{
    sch_err_stats *es = rq_err_stats(rq);
    // Two slots per column: column 3, slot 1 is index 7. The remainder keeps a larger column
    // inside the table, where column 4 would share the places of column 0.
    const u32 cls = cls_of(rq), idx = ((col << SCH_SLICE_SHIFT) + slot) % SCH_ERR_SLOTS;
    if (es)
        es->be_last[cls][idx] = {err, rq->phys_loc.RBN, rq->phys_loc.rboff, planes,
                                 rq->iou ? rq->iou->offset : 0};
    if (!status) return;
    if (es) {
        const u32 nf = rq->zio ? rq->zio->io.flags : 0;
        int kind = -1;
        // The whole word is compared, not its bits, so a combination such as 0x24 matches no case
        // and is left out of the kinds, though it is still logged.
        switch (err) {
        case 1:
        case 256:
        case 512:
            kind = SCH_BE_KIND_IO;
            break;
        case 4:
            // Quiet is tested before scan, so a read with both flags counts as quiet.
            if ((rq->iou && (rq->iou->flags & IOU_F_QUIET)) || (nf & NIO_F_STAB_CHECK))
                kind = SCH_BE_KIND_UE_QUIET;
            else if (nf & NIO_F_SCAN)
                kind = SCH_BE_KIND_UE_SCAN;
            else
                kind = SCH_BE_KIND_UE;
            break;
        case 8:
            kind = SCH_BE_KIND_8;
            break;
        case 32:
            kind = SCH_BE_KIND_CE;
            break;
        case 128:
            kind = SCH_BE_KIND_80;
            break;
        case 1024:
            kind = SCH_BE_KIND_ERASED;
            break;
        default:
            break;
        }
        if (kind >= 0) es->be_kind[cls][kind]++;
    }
    log_slot_error(rq, slice, ch, sch, status, err, col, slot, e);
}

// Decodes one entry into the status of one column, with the response type choosing the layout. The
// caller must have run first_error on the request, or old statuses could remain in the slots
// skipped here. Entry types that do not fit the request freeze the device, since the queue and the
// issued commands then no longer agree.
void process_einfo(sch_dev_state *s, const err_queue_info *e, msc_req *rq)
{
    const u32 ncols = rq->zone && rq->zone->z.mbi > 0 ? (u32)rq->zone->z.mbi : 1;
    // The mask picks the column only if the number of columns is a power of two: tag 0x2B with 4
    // columns gives 3.
    const u32 col = e->tag & (ncols - 1);
    const u32 cls = e->resp_type;
    ncxcommon::debugctrl *dbg = rq_dbg(rq);
    if (col >= MSC_REQ_MAX_COLS) {
        log_raw(dbg, e);
        sch_freeze_dev(&s->frozen, s->dbg, "Received unknown resp-type field %d in Err queue",
                       (int)cls);
        return;
    }
    col_err &ce = rq->col_err[col];
    sch_mdb_state *d = rq_mdb(rq);
    sch_err_stats *es = rq_err_stats(rq);
    const u32 rc = cls_of(rq);
    switch (cls) {
    case 0x600000: {
        // For other operations the planes are stored as 0, whatever the entry holds in that place.
        const bool with_planes = rq->op == MSC_REQ_OP_DW_COMMIT || rq->op == MSC_REQ_OP_NONEWT_WR ||
                                 rq->op == MSC_REQ_OP_ERASE;
        for (u32 sl = 0; sl < 2; sl++) {
            // Bit 0 stands for slot 0 and bit 1 for slot 1. A slot left out of the command has no
            // result, so its words in the entry are not read.
            if (rq->ign_flag[col] & (1u << sl)) continue;
            const u32 err = einfo_err_word(e, sl);
            const u8 st = get_be_status(rq, err);
            const u8 pl = with_planes ? einfo_planes(e, sl) : 0;
            if (sl) {
                ce.st1 = st;
                ce.planes1 = pl;
            } else {
                ce.st0 = st;
                ce.planes0 = pl;
            }
            const slot_loc l = rq_slot_loc(rq, col, sl);
            const u32 idx = (col << SCH_SLICE_SHIFT) + sl;
            // Each slot has a row of 16 codes in the first table and of 32 in the second;
            // count_code drops a code outside its row.
            count_code(d, MDB_RETRY_HIST, 16, idx, e->status_level[sl]);
            count_code(d, MDB_BCH_HIST, 32, idx, e->status_count[sl]);
            do_op_specific_be_err_processing(rq, l.slice, l.ch, l.sch, st, col, pl);
            // The step before may have stopped the device; the entry is then neither recorded nor
            // logged.
            if (READ_ONCE(s->frozen)) return;
            record_be_error(rq, l.slice, l.ch, l.sch, st, err, col, sl, pl, e);
        }
        // Checked after the loop, so that both slots are recorded and logged before the device
        // stops.
        if (ce.st0 == NDM_BLOCK_STATUS_UNEXPECTED || ce.st1 == NDM_BLOCK_STATUS_UNEXPECTED) {
            log_raw(dbg, e);
            sch_freeze_dev(&s->frozen, s->dbg, "Received NDM_BLOCK_STATUS_UNEXPECTED %d %x",
                           (int)(rq->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT), (unsigned)e->tag);
            return;
        }
        // Marked commands serve as samples. The cycles are summed per slot but the samples counted
        // per column, so a slot's mean is its sum divided by its column's count: 900 cycles over 3
        // samples give 300.
        if ((rq->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT) && es) {
            for (u32 sl = 0; sl < 2; sl++)
                es->sample_cycles[rc][(col << SCH_SLICE_SHIFT) + sl] += einfo_count(e, sl);
            es->samples[rc][col]++;
        }
        break;
    }
    case 0x400000:
    case 0x800000:
    case 0xC00000:
        for (u32 sl = 0; sl < 2; sl++) {
            if (rq->ign_flag[col] & (1u << sl)) continue;
            const u32 err = einfo_err_word(e, sl);
            const u8 st = sch_fe_status(rq->op, err);
            if (sl)
                ce.st1 = st;
            else
                ce.st0 = st;
            const slot_loc l = rq_slot_loc(rq, col, sl);
            do_op_specific_fe_err_processing(rq, l.slice, l.ch, st, col);
            if (es)
                es->fe_last[rc][col] = {err, rq->phys_loc.RBN, rq->phys_loc.rboff, 0,
                                        rq->iou ? rq->iou->offset : 0};
            if (!st) continue;
            if (err == 0x100 && es) es->fe_dma[rc]++;
            log_slot_error(rq, l.slice, l.ch, l.sch, st, err, col, sl, e);
        }
        break;
    case 0:
        // A type 0 entry carries no status to decode. It is expected only for a command that was
        // marked at issue.
        if (rq->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT) break;
        log_raw(dbg, e);
        sch_freeze_dev(&s->frozen, s->dbg,
                       "DMA Forced error packet received and was not expected.  opcode %d, "
                       "si.flags %d\n",
                       (int)rq->op, (int)rq->sif);
        break;
    default:
        log_raw(dbg, e);
        sch_freeze_dev(&s->frozen, s->dbg, "Received unknown resp-type field %d in Err queue",
                       (int)cls);
        break;
    }
}

// Takes an error response from its tag to a decoded entry. The record is checked first; then the
// entry is looked for among those already met for this tag, and only after that in the
// controller's queue. Queue reads consume entries, so those of other tags have to be kept for
// their own responses.
void process_err_resp(sch_dev_state *s, port_controller *ctl, u32 k, u32 tag, u32 kind)
{
    const u32 sh = mtag_shift(s), smask = (1u << sh) - 1;
    const u32 mtag = tag >> sh, stag = tag & smask;
    mtag_record *t = record_of(s, k, tag);
    if (!t || !t->owner_req) {
        sch_freeze_dev(&s->frozen, s->dbg,
                       "Err Resp Recieved on ctrlr %d, tag 0x%x, ecode 0x%x when not expected.\n",
                       (int)k, tag, kind);
        return;
    }
    // As many responses as were expected have already come, so this one belongs to no outstanding
    // command.
    if (t->stats.ctr0_got >= t->stats.ctr0_exp) {
        sch_freeze_dev(&s->frozen, s->dbg,
                       "Unexpected %s response on tag=0x%x(mtag=0x%x stag=0x%x)(stats exp=0x%llx "
                       "Got=0x%llx).\n",
                       "ERR", tag, mtag, stag, (unsigned long long)t->stats.ctr0_exp,
                       (unsigned long long)t->stats.ctr0_got);
        return;
    }
    if (stag < SCH_ST_MAX_STAGS) t->stats.err_resp[stag]++;
    msc_req *rq = t->owner_req;
    // Done even if no entry follows, so the request is flagged as having column statuses and they
    // start from zero.
    first_error(rq);
    const u32 bit = 1u << stag;
    // An earlier call already drew this tag's entry from the queue and found no status in it.
    // Looking for it again would run through the queue in vain; the bit is cleared because it
    // stands for one response.
    if (t->nostat_stag_mask & bit) {
        t->nostat_stag_mask &= ~bit;
        return;
    }
    err_queue_info e;
    // Say the queue holds 0x2B before 0x2A and the response for 0x2A comes first: that call parks
    // 0x2B in its record and goes on to 0x2A. The response for 0x2B then ends up here and does not
    // touch the queue.
    if (t->err_bitmap & bit) {
        t->err_bitmap &= ~bit;
        e = t->park[stag];
    } else {
        for (;;) {
            memset(&e, 0, sizeof(e));
            int frozen = 0;
            const int rc = tsr_nand_err_queue_get_info(ctl, &e, &frozen);
            // The loop ends with the right tag or with a stop: any non-zero return, before the
            // entry is found, freezes the device.
            if (rc) {
                sch_freeze_dev(&s->frozen, s->dbg,
                               "ERROR: tsr_nand_err_queue_get_info returned %d, ctrlr %d, tag %d, "
                               "mtag %d, stag %d, opcode %d, err-bitmap 0x%x, "
                               "fep-pending-stag-mask 0x%x, ecode 0x%x\n",
                               rc, (int)k, (int)tag, (int)mtag, (int)stag, (int)rq->op,
                               t->err_bitmap, t->fep_pend_stag_mask, kind);
                return;
            }
            if (e.tag == tag) break;
            // Another tag's entry waits in its own record for its response.
            mtag_record *o = record_of(s, k, e.tag);
            const u32 obit = 1u << (e.tag & smask);
            if (!o) {
                sch_freeze_dev(&s->frozen, s->dbg,
                               "Err Resp Recieved on ctrlr %d, tag 0x%x, ecode 0x%x when not "
                               "expected.\n",
                               (int)k, (unsigned)e.tag, kind);
                return;
            }
            // An entry without status is not copied; the bit alone tells the later response that
            // there is nothing to decode.
            if (einfo_nostat(&e)) {
                o->nostat_stag_mask |= obit;
            } else {
                o->park[e.tag & smask] = e;
                o->err_bitmap |= obit;
            }
        }
        if (einfo_nostat(&e)) return;
    }
    t->fep_pend_stag_mask &= ~bit;
    // The partner is served first. If it cannot be found the device is already frozen, and this
    // request is left undecoded.
    if (enable_wow && rq->op == MSC_REQ_OP_DW_COMMIT && wow_combined(&e) &&
        !process_wow_partner(s, k, &e, rq))
        return;
    process_einfo(s, &e, rq);
}

} // namespace ncxv2
