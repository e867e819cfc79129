// The start-up scan of sector-granular segments: reads the metadata area
// of every write block of every such segment and enters each sector whose
// record still fits the map into the forward map's sector-level entries.
#include <cstring>

#include "btu_fseg.h"
#include "btu_segh.h"
#include "btu_usb.h"
#include "fmm_log.h"
#include "ndm_api.h"
#include "nio.h"
#include "plat/mem.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"

namespace ncxv3
{
// Divides the pool count to give the segments read per batch: 16 pools and factor 4 read 4 at a
// time. 0, or a factor above the pool count, gives 1.
u32 usb_scan_factor;

namespace
{
constexpr u32 NIO_F_SKIP_BB = 0x2;
constexpr u32 NIO_F_REBUILD = 0x4;
constexpr u32 NIO_F_META = 0x4002; // unpaired columns, bad columns left out
constexpr u32 ERR_KIND_USB_META = 3;

// The worse of a unit's two statuses, which relies on larger codes being the more severe; a
// nonzero result counts as a failure in update_usb_read_failure_stats.
u32 unit_status(const iounit *u)
{
    const u32 a = u->status[0] & IOU_ST_MASK, b = u->status[1] & IOU_ST_MASK;
    return a > b ? a : b;
}

u16 err_cols_of(const ftl_instance *fi, const iounit *u)
{
    u16 m = 0;
    // A column reported as BLK_CE or lower still counts as usable; the mask covers the first 8
    // columns at most.
    for (u32 c = 0; c < fi->slices && c < 8; c++)
        if (u->col_status[c] > BLK_CE) m |= (u16)(1u << c);
    return m;
}

// Unlike usb_meta_table_entries this counts the header and metadata too, because a psec numbers
// every sector of the zone: psec / this is the write block, psec % this the slot.
u32 secs_per_wb(const ftl_instance *fi)
{
    return fi->wb_size / fi->sec_size;
}

segment_descriptor *seg_of_wb(ftl_instance *fi, u64 wb)
{
    const u64 s = wb / fi->wbs_per_seg;
    return s < fi->total_segs ? &fi->segs[s] : nullptr;
}

void seg_flags(segment_descriptor *sd, u32 set, u32 clear)
{
    // The clear follows the set, so a bit passed in both ends up clear; one lock hold keeps other
    // lock users from seeing the halfway state.
    spin_lock(&sd->lock);
    segd_flags_set(sd, set);
    segd_flags_clear(sd, clear);
    spin_unlock(&sd->lock);
}

u32 seg_flag(segment_descriptor *sd, u32 f)
{
    spin_lock(&sd->lock);
    const u32 v = segd_flags(sd) & f;
    spin_unlock(&sd->lock);
    return v;
}

u32 seg_ec(segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    const u32 v = sd->hdr.erase_count;
    spin_unlock(&sd->lock);
    return v;
}

void update_usb_read_failure_stats(ftl_instance *fi, nio *io)
{
    for (s32 i = 0; i < io->cnt; i++)
        if (unit_status(&io->iounits[i]))
            qftl_btu_update_err_stats(fi, unit_status(&io->iounits[i]), ERR_KIND_USB_META);
}

// Units for the metadata area of write block `wb` (zone numbering) into
// the read, from unit `first` on, their data at `buf`.
void queue_meta(ftl_instance *fi, usb_scan_ctx *sc, nio *io, u32 first, u64 wb, u8 *buf,
                bool zero_cmds)
{
    const u32 rows = sc->meta_len / fi->rb_size;
    for (u32 j = 0; j < rows; j++) {
        iounit *u = &io->iounits[first + j];
        // The assignment below wipes the unit, so the descriptor link made in get_read is carried
        // across it.
        iodesc *d = u->iodesc;
        *u = {};
        u->iodesc = d;
        // Dividing this offset by wb_size gives back wb, which do_usb_segment_scan relies on when
        // the read returns.
        u->offset = wb * fi->wb_size + sc->data_len + (u64)j * fi->rb_size;
        u->len = fi->rb_size;
        d->buf = reinterpret_cast<u64>(buf + (size_t)j * fi->rb_size);
        d->len = fi->rb_size;
        if (zero_cmds) u->cmd_end = 0;
    }
}

int submit(ftl_instance *fi, nio *io, u32 cnt)
{
    io->cnt = (s32)cnt;
    io->flags |= NIO_F_META;
    io->euc_type = WLC_TAG(WLC_USB);
    // Reset before each submit, because do_usb_segment_scan takes an unchanged BLK_SUCCESS after
    // an error as nothing having been read.
    io->worst_status = BLK_SUCCESS;
    const int rc = ndm_submit_io(io, nullptr);
    if (rc) update_usb_read_failure_stats(fi, io);
    return rc;
}

void log_read_failed(ftl_instance *fi, u64 c, u64 psec, int rc)
{
    FMM_ERR(fi->dbg,
            "usb_scan: read on the psector:%llu for sequence check against  stored_sector:%llu "
            "failed with %d\n",
            (unsigned long long)c, (unsigned long long)psec, rc);
}

// What one record asks of the map, in either form.
struct usb_rec {
    u32 ns;
    u64 lsec, psec;
    u32 seq, base_pbn, ec;
    u16 tag;
    u32 attr;
};

// The record of the sector the map holds at (lbn, p), read back from its
// write block for a sequence check: 0 with its sequence, or the batch's
// failure.
int current_seq(ftl_instance *fi, usb_scan_ctx *sc, const usb_rec &r, u64 lbn, u32 p, u32 *seq)
{
    u64 c = 0;
    u32 cseq = 0, cls = 0, present = 0;
    btu_trans_read_map_sector(fi, r.ns, lbn, p, &c, &cseq, &cls, &present);
    // c is the physical sector the map holds now. With 1024 sectors per write block, c = 2050
    // means write block 2, slot 2.
    const u64 v = c / secs_per_wb(fi);
    // The check uses its own io and buffer, since the batch's buffer is still being walked by the
    // caller. rec_buf and qc_buf are shared, so callers must hold their record in a copy by now.
    queue_meta(fi, sc, sc->check_io, 0, v, sc->check_buf, false);
    int rc = submit(fi, sc->check_io, sc->meta_len / fi->rb_size);
    // -EIO is let through: some columns may still be good, and the CRC checks below decide. Other
    // errors end the scan.
    if (rc && rc != -EIO) {
        log_read_failed(fi, c, r.psec, rc);
        return rc;
    }
    const iounit *u0 = &sc->check_io->iounits[0];
    const u16 err = err_cols_of(fi, u0);
    const u32 skip = qftl_btu_usb_get_skip_slice_mask(fi, u0->offset);
    const u32 slot = (u32)(c % secs_per_wb(fi));
    if (!(fi->feature_flags & FTL_FEAT_SPARSE)) {
        usb_meta_record cur;
        if (get_good_metabuf(fi, sc, slot, sc->check_buf, (u32)v, err, &cur, skip)) {
            log_read_failed(fi, c, r.psec, -EINVAL);
            return -EINVAL;
        }
        // The record must name the very sector the map points to, or its sequence says nothing
        // about the map's current data.
        const u64 stored = btu_extract_usb_sector(fi, cur.psec_hi, cur.psec_lo);
        if (stored != c) {
            FMM_ERR(fi->dbg,
                    "usb_scan: psector mismatch with currnet updated psector:%llu and stored "
                    "psector:%llu\n",
                    (unsigned long long)c, (unsigned long long)stored);
            log_read_failed(fi, c, r.psec, -EINVAL);
            return -EINVAL;
        }
        *seq = cur.seq;
        return 0;
    }
    // Cache-metadata form: the primary unit of the slot, or its mirror.
    const u32 *tab = fi->usb_meta_offset_table;
    const usb_qcmeta_record *cur = nullptr;
    u8 *a = sc->qc_buf, *b = sc->qc_buf + 64;
    if (slot < sc->n)
        cur = sparse_get_valid_metabuf(fi, (u32)v, sc, sc->check_buf + tab[slot] - sc->data_len, a,
                                       b);
    if (!cur && fi->raid && slot < sc->n)
        cur = sparse_get_valid_metabuf(fi, (u32)v, sc,
                                       sc->check_buf + tab[sc->n + slot] - sc->data_len, a, b);
    if (!cur) {
        FMM_ERR(fi->dbg,
                "Both copies failed in their CRC during sequence check read on current "
                "psector:%llu\n",
                (unsigned long long)c);
        log_read_failed(fi, c, r.psec, -EBADMSG);
        return -EBADMSG;
    }
    if (cur->psec != c) {
        FMM_ERR(fi->dbg,
                "usb_scan: psector mismatch with currnet updated psector:%llu and stored "
                "psector:%llu\n",
                (unsigned long long)c, (unsigned long long)cur->psec);
        log_read_failed(fi, c, r.psec, -EINVAL);
        return -EINVAL;
    }
    *seq = cur->seq;
    return 0;
}

// A record whose base block the map no longer holds, in a segment free by
// a header not rewritten since the cut: an erase at its take would keep the
// count the record names, and the block mapped again would take the stale
// sector back at the next start.
void note_stale_base(ftl_instance *fi, const usb_rec &r)
{
    // With seg_shift 10, pbn 5130 lies in segment 5. A base_pbn of 0 means no base block, and one
    // past the last segment is ignored.
    if (!r.base_pbn || (r.base_pbn >> fi->seg_shift) >= fi->total_segs) return;
    segment_descriptor *sd = &fi->segs[r.base_pbn >> fi->seg_shift];
    spin_lock(&sd->lock);
    if ((segd_flags(sd) & SEGD_F_UNERASED) && sd->hdr.erase_count == r.ec)
        segd_flags_set(sd, SEGD_F_USB_STALE);
    spin_unlock(&sd->lock);
}

// Steps common to both forms once the record is known to belong to write
// block `wb`: 0 (entered or passed over) or the batch's failure.
int accept(ftl_instance *fi, usb_scan_ctx *sc, const usb_rec &r)
{
    const u32 spb = fi->blk_size / fi->sec_size;
    // With 8 sectors per block, lsec 83 is sector 3 of lbn 10.
    const u64 lbn = r.lsec / spb;
    const u32 p = (u32)(r.lsec % spb);
    u32 raw = 0, eseq = 0, refs = 0, cls = 0, tree = 0;
    void *handle = nullptr;
    btu_trans_lock_lbn(fi, r.ns, lbn);
    // The lock covers only the map lookup; it is released before current_seq may start a read.
    const u32 pbn =
        btu_trans_read_map_pbn(fi, r.ns, lbn, &raw, &eseq, &refs, &handle, &cls, &tree, 0, 0);
    btu_trans_unlock_lbn(fi, r.ns, lbn);
    if (pbn != r.base_pbn) {
        note_stale_base(fi, r);
        return 0;
    }
    // No base block but a nonzero erase count contradicts itself, so the record is not just passed
    // over: the scan fails.
    if (!pbn && r.ec) {
        FMM_ERR(fi->dbg, "Unexpected, found valid ec=%d on unexisting basepbn\n", (int)r.ec);
        return -EBADMSG;
    }
    if (pbn) {
        segment_descriptor *sd =
            (pbn >> fi->seg_shift) < fi->total_segs ? &fi->segs[pbn >> fi->seg_shift] : nullptr;
        // A base outside the segment table gets ~r.ec, a value that can never equal r.ec, and so
        // takes the mismatch path.
        const u32 cur = sd ? seg_ec(sd) : ~r.ec;
        if (cur != r.ec) {
            FMM_INFO(fi->dbg, "usb EC mismatch stored %u current %u %u\n", r.ec, cur, pbn);
            fi->usb_scan_stats[USB_SC_EC]++;
            return 0;
        }
    }
    // A sector that no longer comes from the base block already has an entry of its own, so the
    // higher sequence must win whatever order the write blocks are read in. An equal one loses:
    // with r.seq 7 and cseq 7 the map keeps what it has.
    if (eseq && !btu_trans_is_sector_from_orig_pbn(fi, r.ns, lbn, p)) {
        fi->usb_scan_stats[USB_SC_BASE_PBN]++;
        u32 cseq = 0;
        if (int rc = current_seq(fi, sc, r, lbn, p, &cseq)) return rc;
        if (r.seq <= cseq) {
            fi->usb_scan_stats[USB_SC_SEQ]++;
            return 0;
        }
    }
    // Entry, sequence and sector are written under one lock hold, and only after the checks above
    // have passed.
    qftl_lock_lbn(fi, r.ns, lbn);
    u32 base = 0, nseq = 0, ec = 0, fresh = 0;
    const int held = qftl_init_map_sector(fi, r.ns, lbn, r.attr, &base, &nseq, &ec, &fresh, 1);
    if (held <= 0) {
        // The map took no entry: the base block's older sector would be
        // served in its place, so the bring-up must not go on.
        qftl_unlock_lbn(fi, r.ns, lbn);
        FMM_ERR(fi->dbg, "usb scan: no sector entry for lbn %llu psec %llu\n",
                (unsigned long long)lbn, (unsigned long long)r.psec);
        return -ENOSPC;
    }
    // The block's sequence only moves up: with nseq 12, a record with 9 leaves it alone and one
    // with 15 raises it to 15.
    if (r.seq > nseq) qftl_init_map_seq(fi, r.ns, lbn, r.seq);
    qftl_write_map_sector(fi, r.ns, lbn, r.attr, r.tag, r.base_pbn, r.ec, p, r.psec);
    qftl_unlock_lbn(fi, r.ns, lbn);
    fi->usb_scan_stats[USB_SC_VALID]++;
    return 0;
}

int scan_regular(ftl_instance *fi, usb_scan_ctx *sc, const u8 *meta, u64 wb, u16 err, u32 skip)
{
    const u32 c = fi->slice_rb_size;
    for (u32 s = 0; s < sc->n; s++) {
        // Passes over sectors whose own data column is masked out. With 4096-byte slices and
        // sectors and 8 columns, s = 13 starts at 53248, which is column 5 of its row.
        if (skip && (skip >> ((s * fi->sec_size) % (c * fi->slices) / c) & 1)) continue;
        usb_meta_record m;
        // A slot with no usable record is no error; the scan goes on to the next.
        if (get_good_metabuf(fi, sc, s, meta, (u32)wb, err, &m, skip)) continue;
        // Comes before the range check, since a filler's lsec lies past the device end and would
        // be logged as an error. The flag makes do_usb_segment_scan stop queueing this segment's
        // write blocks until it is cleared.
        if (is_wl_template_record_usb(fi, &m)) {
            // The rest of this erase block holds fillers too.
            if (segment_descriptor *sd = seg_of_wb(fi, wb)) seg_flags(sd, SEGD_F_USB_FILLER, 0);
            continue;
        }
        usb_rec r{};
        r.lsec = btu_extract_usb_sector(fi, m.lsec_hi, m.lsec_lo);
        r.psec = btu_extract_usb_sector(fi, m.psec_hi, m.psec_lo);
        r.seq = m.seq;
        r.base_pbn = m.base_pbn;
        r.ec = m.ec;
        r.tag = m.tag;
        r.attr = 1;
        if (r.lsec / (fi->blk_size / fi->sec_size) >= fi->lsize / fi->blk_size) {
            FMM_ERR(fi->dbg,
                    "usb_scan: The lsec %llu (psec %llu sq %u pbn %u ec %u WB stored/read %u/%u "
                    "is beyond the device size\n",
                    (unsigned long long)r.lsec, (unsigned long long)r.psec, r.seq, r.base_pbn, r.ec,
                    0u, (u32)wb);
            continue;
        }
        // The write block computed from psec must be the one just read; with 4096-byte sectors and
        // 4 MiB write blocks, psec 2050 belongs to write block 2. A mismatch is counted and passed
        // over.
        const u64 stored = r.psec * fi->sec_size / fi->wb_size;
        if (stored != wb) {
            FMM_INFO(fi->dbg, "usb WB stored %u read %u lhi %x llo %x phi %x plo %x %u %u %u\n",
                     (u32)stored, (u32)wb, (u32)(r.lsec >> 32), (u32)r.lsec, (u32)(r.psec >> 32),
                     (u32)r.psec, r.base_pbn, r.seq, r.ec);
            fi->usb_scan_stats[USB_SC_WB]++;
            continue;
        }
        if (int rc = accept(fi, sc, r)) return rc;
    }
    return 0;
}

int sparse_scan_metadata_and_add_sector_map(ftl_instance *fi, usb_scan_ctx *sc, u32 t,
                                            const u8 *meta, u64 wb)
{
    u8 *a = sc->qc_buf, *b = sc->qc_buf + 64;
    const usb_qcmeta_record *q = sparse_get_valid_metabuf(fi, (u32)wb, sc, meta + t, a, b);
    if (!q) return 0;
    // Copied out, because the mirror check below and current_seq both reuse a and b.
    usb_qcmeta_record rec;
    memcpy(&rec, q, sizeof(rec));
    const u32 spw = secs_per_wb(fi);
    if (fi->raid && (READ_ONCE(fi->state) & FTL_ST_UNCLEAN)) {
        // A write cut short may have left the primary without its mirror.
        const u32 k = sc->n + (u32)(rec.psec % spw);
        const u32 mt =
            k < usb_meta_table_entries(fi) ? fi->usb_meta_offset_table[k] - sc->data_len : ~0u;
        // The caller steps t through every unit, mirrors included, so this one is the mirror
        // itself; its primary is handled at its own offset.
        if (t == mt) return 0;
        const usb_qcmeta_record *m =
            mt + USB_META_SPACE <= sc->meta_len
                ? sparse_get_valid_metabuf(fi, (u32)wb, sc, meta + mt, a, b)
                : nullptr;
        // Only a mirror that passes its CRC and equals the primary in every byte counts as a
        // complete write; otherwise the record is passed over without an error.
        if (!m || memcmp(m, &rec, sizeof(rec))) {
            FMM_INFO(fi->dbg, "partial USB write, wb %u sec %llu\n", (u32)wb,
                     (unsigned long long)rec.psec);
            return 0;
        }
    }
    // Namespace -1 or past the table can only be bad data here.
    if (rec.ns < 0 || (u32)rec.ns >= btu_ns_max(fi)) return 0;
    usb_rec r{};
    r.ns = (u32)rec.ns;
    r.lsec = rec.lsec;
    r.psec = rec.psec;
    r.seq = rec.seq;
    r.base_pbn = rec.base_pbn;
    r.ec = rec.ec;
    r.tag = rec.tag;
    r.attr = (u32)(fi->feature_flags & FTL_FEAT_QUORL);
    const u64 stored = r.psec * fi->sec_size / fi->wb_size;
    if (stored != wb) {
        FMM_INFO(fi->dbg, "usb WB stored %u read %u lsec %llx psec %llx %u %u %u\n", (u32)stored,
                 (u32)wb, (unsigned long long)r.lsec, (unsigned long long)r.psec, r.base_pbn, r.seq,
                 r.ec);
        fi->usb_scan_stats[USB_SC_WB]++;
        return 0;
    }
    return accept(fi, sc, r);
}

// Whether the metadata of a unit with these bad columns can be trusted:
// on eight columns every pair keeps a column, or (mirrored) every pair
// lost whole has its mirror pair whole.
bool columns_trusted(const ftl_instance *fi, u32 bad)
{
    if (!bad) return true;
    if (fi->slices != 8) return false;
    bool pair_lost = false, mirror_lost = false;
    // Pair k's mirror is two pairs on, matching the half read block shift in
    // setup_meta_lookup_table. bad = 0x03 loses pair 0 only, which passes with raid and fails
    // without; bad = 0x33 loses pairs 0 and 2 and fails in both cases.
    for (u32 k = 0; k < 4; k++) {
        const bool lost = ((bad >> (2 * k)) & 3) == 3;
        const bool mlost = ((bad >> (2 * ((k + 2) % 4))) & 3) == 3;
        pair_lost |= lost;
        mirror_lost |= lost && mlost;
    }
    return !pair_lost || (fi->raid && !mirror_lost);
}

int do_usb_segment_scan(ftl_instance *fi, usb_scan_ctx *sc, u32 nsegs)
{
    const u32 rows = sc->meta_len / fi->rb_size;
    const bool rebuild = READ_ONCE(fi->state) & FTL_ST_REBUILD;
    if (!sc->batch_io) return -ENODEV;
    // Each round reads at most one write block from every segment of the batch in a single submit,
    // so w counts rounds while next_wb holds each segment's own position, which can run ahead when
    // bad erase blocks are skipped.
    for (u32 w = 0; w < fi->wbs_per_seg; w++) {
        u32 queued = 0;
        for (u32 i = 0; i < nsegs; i++) {
            usb_scan_seg &e = sc->segs[i];
            segment_descriptor *sd = e.sd;
            const u32 seg = sd->hdr.seg_no;
            if (w == 0) FMM_INFO(fi->dbg, "scan usbseg %u\n", seg);
            u32 b = e.next_wb;
            if (!rebuild && b < fi->wbs_per_seg && b % fi->wbs_per_eb == 0) {
                // Rows that lost two or more columns hold nothing.
                u32 eb = b / fi->wbs_per_eb;
                // With 4 write blocks per erase block, b = 8 and erase blocks 2 and 3 bad, the
                // loop stops at eb = 4 and b becomes 16. A bad-block check that returns 0 or less
                // also stops it, so that erase block is read.
                for (; eb < fi->ebs_per_seg; eb++) {
                    bb_check_result bb{};
                    const u64 off = (u64)seg * fi->seg_size + (u64)eb * fi->eb_size;
                    if (ndm_block_is_bad(fi->zone, off, fi->eb_size, &bb) <= 0 ||
                        __builtin_popcount(bb.bad_columns) < 2)
                        break;
                }
                b = eb * fi->wbs_per_eb;
                // The filler mark holds for one erase block only, so it is dropped where a new one
                // starts.
                seg_flags(sd, 0, SEGD_F_USB_FILLER);
            }
            if (!seg_flag(sd, SEGD_F_USB_FILLER) && b < fi->wbs_per_seg) {
                const u64 wb = (u64)seg * fi->wbs_per_seg + b;
                queue_meta(fi, sc, sc->batch_io, queued * rows, wb,
                           sc->batch_buf + (size_t)queued * sc->meta_len, e.flag != 0);
                queued++;
            }
            // Advances even when nothing was queued; otherwise a segment marked as filler would
            // never reach the next erase block.
            e.next_wb = b + 1;
        }
        if (!queued) continue;
        const int rc = submit(fi, sc->batch_io, queued * rows);
        if (rc && rc != -ENODATA)
            FMM_INFO(fi->dbg, "usb read err off %llu %d\n",
                     (unsigned long long)sc->batch_io->iounits[0].offset, rc);
        // Nothing was read (no superbuffer, a refused command): the buffers
        // hold no metadata of these write blocks.
        if (rc && sc->batch_io->worst_status == BLK_SUCCESS) return rc;
        for (u32 k = 0; k < queued * rows; k++) {
            const iounit *u = &sc->batch_io->iounits[k];
            const u32 st = unit_status(u);
            if (st == BLK_PART_ERASEDB) {
                fi->usb_scan_stats[USB_SC_PERASED]++;
                continue;
            }
            if (st == BLK_ERASEDB) {
                fi->usb_scan_stats[USB_SC_ERASED]++;
                continue;
            }
            const u32 skip = qftl_btu_usb_get_skip_slice_mask(fi, u->offset);
            u32 erased = 0, last = 0;
            for (u32 c = 0; c < fi->slices && c < 16; c++) {
                // Masked columns count as erased, since their contents are left out. last keeps
                // the status of the last other column, for the log only.
                if (u->col_status[c] == BLK_ERASEDB || (skip >> c & 1))
                    erased++;
                else
                    last = u->col_status[c];
            }
            // One column that differs is tolerated: with 8 columns, 7 erased are enough to pass
            // the unit over.
            if (erased + 1 >= fi->slices) {
                FMM_INFO(fi->dbg,
                         "usb scan: Considering the block at off=%lld as Erased. Number of erased "
                         "columns=%d, ignored error status=%u\n",
                         (long long)u->offset, (int)erased, last);
                fi->usb_scan_stats[USB_SC_ERASED]++;
                continue;
            }
            const u16 err = err_cols_of(fi, u);
            // Fails the whole scan: a record lost here would leave its sector out of the map
            // without notice.
            if (!columns_trusted(fi, err | skip)) {
                FMM_ERR(fi->dbg,
                        "Got a multiple UE/PE at offset %llu, failing load: err_col_mask=0x%x "
                        "skip_col_mask=0x%x\n",
                        (unsigned long long)u->offset, (unsigned)err, skip);
                return -EIO;
            }
            // The first unit of a write block triggers the scan of its whole metadata area; later
            // units only go through the status checks above. With rows = 2, units 0, 2 and 4 start
            // a scan.
            if (k % rows) continue;
            const u8 *meta = sc->batch_buf + (size_t)(k / rows) * sc->meta_len;
            const u64 wb = u->offset / fi->wb_size;
            int r = 0;
            if (!(fi->feature_flags & FTL_FEAT_SPARSE)) {
                r = scan_regular(fi, sc, meta, wb, err, skip);
            } else {
                for (u32 t = 0; !r && t + USB_META_SPACE <= sc->meta_len; t += USB_META_SPACE)
                    r = sparse_scan_metadata_and_add_sector_map(fi, sc, t, meta, wb);
            }
            if (r) {
                FMM_ERR(fi->dbg, "usb buf scan failed off %llu ret %d \n",
                        (unsigned long long)u->offset, r);
                return r;
            }
        }
    }
    return 0;
}

// The cast is unchecked, so reg->data must hold the ftl_instance.
int stats_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    return btu_usb_scan_show(m, static_cast<ftl_instance *>(reg->data), *iter);
}

int get_read(ftl_instance *fi, u32 units, u32 flags, nio **out)
{
    iorp rp{};
    rp.op = NIO_READ;
    rp.num_iounits = (s32)units;
    rp.num_bufs = (s32)units;
    if (int rc = ndm_get_early_io(fi->zone, &rp, out)) return rc;
    nio *io = *out;
    // Ties each unit to its own descriptor; queue_meta fills both and keeps this link.
    for (u32 i = 0; i < units; i++) {
        io->iounits[i] = {};
        io->iounits[i].iodesc = &io->iodescs[i];
    }
    io->flags = flags;
    if (READ_ONCE(fi->state) & FTL_ST_REBUILD) io->flags |= NIO_F_REBUILD;
    if (fi->feature_flags & FTL_FEAT_WLC) io->euc_type = WLC_TAG(WLC_USB);
    return 0;
}

// Works on a half-built context too: the two ios are tested, and kfree accepts null. Clearing the
// struct leaves no stale pointers.
void free_ctx(usb_scan_ctx *sc)
{
    if (sc->batch_io) ndm_put_early_io(sc->batch_io);
    if (sc->check_io) ndm_put_early_io(sc->check_io);
    kfree(sc->batch_buf);
    kfree(sc->check_buf);
    kfree(sc->segs);
    kfree(sc->rec_buf);
    kfree(sc->qc_buf);
    *sc = {};
}

// The next batch: per pool the first sector-granular segment not yet
// claimed, up to the batch size.
u32 next_batch(ftl_instance *fi, usb_scan_ctx *sc)
{
    const u32 per_pool = (u32)(fi->pool_size / fi->seg_size);
    u32 got = 0;
    // Takes at most one segment per pool in a call. With 4 pools and a batch of 2, pool 2 gets a
    // turn only once pool 0 or 1 has run out. A return of 0 means none are left.
    for (u32 p = 0; p < fi->pool_count && got < sc->batch; p++)
        for (u32 s = p * per_pool; s < (p + 1) * per_pool && s < fi->total_segs; s++) {
            segment_descriptor *sd = &fi->segs[s];
            if (!(sd->hdr.type & SEG_TYPE_USB_BIT) || seg_flag(sd, SEGD_F_USB_CLAIMED)) continue;
            // Marking it here keeps the next call from returning it again; the flag is also what
            // btu_usb_init_scan checks for unread segments.
            seg_flags(sd, SEGD_F_USB_CLAIMED, 0);
            FMM_INFO(fi->dbg, "found usbseg %u\n", s);
            sc->segs[got] = {sd, 0, sc->wl_mode};
            got++;
            break;
        }
    return got;
}
} // namespace

int btu_usb_scan_show(seq_file *m, ftl_instance *fi, u64 row)
{
    const u32 *st = fi->usb_scan_stats;
    // Row 0 prints the counters and then goes on to print table row 0 as well.
    if (row == 0) {
        seq_printf(m, "Num segments scanned\t: %u\n", st[USB_SC_SEGS]);
        seq_printf(m, "Num valid sectors\t: %u\n", st[USB_SC_VALID]);
        seq_printf(m, "Num crc failed\t\t: %u\n", st[USB_SC_CRC]);
        seq_printf(m, "Num base pbn failed\t: %u\n", st[USB_SC_BASE_PBN]);
        seq_printf(m, "Num ec check failed\t: %u\n", st[USB_SC_EC]);
        seq_printf(m, "Num seq check failed\t: %u\n", st[USB_SC_SEQ]);
        seq_printf(m, "Num wb check failed\t: %u\n", st[USB_SC_WB]);
        seq_printf(m, "Num wb skipped erased\t: %u\n", st[USB_SC_ERASED]);
        seq_printf(m, "Num wb skipped perased\t: %u\n", st[USB_SC_PERASED]);
        seq_printf(m, "         sectors per WB : %u\n", fi->usb_n);
        seq_printf(m, "          num meta rows : %u\n", fi->usb_meta_len / fi->rb_size);
        seq_printf(m, "start meta offset in wb : %u\n", fi->usb_data_len);
    }
    const u32 *tab = fi->usb_meta_offset_table;
    // No table, or a row past the sector count, prints nothing more and still returns 0.
    if (!tab || row >= fi->usb_n) return 0;
    const u32 i = (u32)row;
    seq_printf(m, "%u %u %u\n", i, tab[i], fi->raid ? tab[fi->usb_n + i] : 0u);
    return 0;
}

int btu_usb_init_scan(ftl_instance *fi)
{
    usb_scan_ctx sc{};
    sc.batch = usb_scan_factor ? fi->pool_count / usb_scan_factor : 1;
    if (!sc.batch) sc.batch = 1;
    const u32 entries = usb_meta_table_entries(fi);
    fi->usb_meta_offset_table = static_cast<u32 *>(kcalloc(entries, sizeof(u32), GFP_KERNEL));
    if (!fi->usb_meta_offset_table) return -ENOMEM;
    // Has to run before the buffer allocations below, which are sized from the meta_len it
    // computes.
    setup_meta_lookup_table(fi, &sc);
    const u32 rows = sc.meta_len / fi->rb_size;
    int rc = -ENOMEM;
    sc.batch_buf = static_cast<u8 *>(kmalloc((size_t)sc.batch * sc.meta_len, GFP_KERNEL));
    sc.check_buf = static_cast<u8 *>(kmalloc(sc.meta_len, GFP_KERNEL));
    sc.segs = static_cast<usb_scan_seg *>(kcalloc(sc.batch, sizeof(usb_scan_seg), GFP_KERNEL));
    sc.rec_buf = static_cast<u8 *>(kmalloc(4 * sizeof(usb_meta_record), GFP_KERNEL));
    sc.qc_buf = static_cast<u8 *>(kmalloc(2 * sizeof(usb_qcmeta_record), GFP_KERNEL));
    bool reg = false;
    if (!sc.batch_buf || !sc.check_buf || !sc.segs || !sc.rec_buf || !sc.qc_buf) goto out;
    // An instance without a zone (built by hand) has nothing to read: it
    // can only come up without sector-granular segments.
    rc = 0;
    if (fi->zone) {
        rc = get_read(fi, fi->pool_count * rows * fi->slices, 0x10 | NIO_F_SKIP_BB | 0x8,
                      &sc.batch_io);
        if (!rc) rc = get_read(fi, rows * fi->slices, 0x10, &sc.check_io);
    }
    if (rc) goto out;
    rc = ncxcommon::init_reg_single2(0, &fi->reg_usb_scan_stats, "usb_scan_stats", 0, 0x101,
                                     fi->dbg, fi);
    if (rc) goto out;
    // Remembered so that the exit path undoes the registration only if it took place.
    reg = true;
    fi->reg_usb_scan_stats.seq_show = stats_seq;
    fi->reg_usb_scan_stats.items = (int)sc.n;
    FMM_INFO(fi->dbg, "usb scan: scanning max segment %u scan factor %d \n", sc.batch,
             (int)usb_scan_factor);

    sc.wl_mode = btu_wl_fixup_wanted(fi);
    if (sc.batch_io) {
        if (sc.wl_mode)
            sc.batch_io->flags |= NIO_F_EU_FIXUP;
        else
            sc.batch_io->flags &= ~NIO_F_EU_FIXUP;
    }
    for (;;) {
        const u32 got = next_batch(fi, &sc);
        if (!got) break;
        fi->usb_scan_stats[USB_SC_SEGS] += got;
        rc = do_usb_segment_scan(fi, &sc, got);
        if (rc) break;
    }
    // A segment outside every pool's range was never read: its sectors
    // would be missing from the map.
    for (u32 s = 0; !rc && s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        if ((sd->hdr.type & SEG_TYPE_USB_BIT) && !seg_flag(sd, SEGD_F_USB_CLAIMED)) {
            FMM_ERR(fi->dbg, "usb scan: segment %u was not scanned\n", s);
            rc = -EIO;
        }
    }
    FMM_INFO(fi->dbg, "usb scan done ret %d\n", rc);
    // The scan marks are cleared only after success; SEGD_F_USB_STALE is left as it is.
    if (!rc)
        for (u32 s = 0; s < fi->total_segs; s++) {
            segment_descriptor *sd = &fi->segs[s];
            if (sd->hdr.type & SEG_TYPE_USB_BIT)
                seg_flags(sd, 0, SEGD_F_USB_CLAIMED | SEGD_F_USB_FILLER);
        }
out:
    // On failure the table and registration are undone, and the null pointer makes a later
    // btu_usb_deinit_scan do nothing. On success both stay, and only the context is freed.
    if (rc) {
        if (reg) ncxcommon::cleanup_some_registers2(&fi->reg_usb_scan_stats, 1);
        kfree(fi->usb_meta_offset_table);
        fi->usb_meta_offset_table = nullptr;
    }
    free_ctx(&sc);
    return rc;
}

void btu_usb_deinit_scan(ftl_instance *fi)
{
    // The table pointer doubles as the sign that the scan succeeded, so a repeated call does
    // nothing.
    if (!fi->usb_meta_offset_table) return;
    // Unregistered first, because btu_usb_scan_show reads the table that is freed next.
    ncxcommon::cleanup_some_registers2(&fi->reg_usb_scan_stats, 1);
    kfree(fi->usb_meta_offset_table);
    fi->usb_meta_offset_table = nullptr;
}

} // namespace ncxv3
