// The metadata log read back at start-up: one write buffer a call, records
// checked by CRC (either copy), sequenced against the markers of the last
// clean shut-down, and handed out in log order as map updates.
#include <cstring>

#include "blk_status.h"
#include "btu_errstats.h"
#include "btu_mtseg.h"
#include "fmm_log.h"
#include "nio.h"
#include "tsr_crc32.h"

namespace ncxv3
{
namespace
{
struct rd_geo {
    u64 W;   // write buffer
    u64 L;   // its usable bytes (less the reserved tail)
    u64 P;   // DU page
    u64 D;   // DUs of a row
    u64 U;   // read unit (a row)
    u64 E;   // erase block
    u64 Z;   // segment
    u32 rus; // read units of a write buffer
    u32 s;   // record size
};

rd_geo geo_of(const ftl_instance *fi, const mtlog_ctx *c)
{
    rd_geo g;
    g.W = fi->wb_size;
    g.L = c->wb_img_len;
    g.P = c->du_page;
    g.U = fi->rb_size;
    g.D = g.P ? g.U / g.P : 0;
    g.E = fi->eb_size;
    g.Z = (u64)fi->wbs_per_seg * fi->wb_size;
    g.rus = c->rus_per_wb;
    g.s = mtlog_rec_size(fi);
    return g;
}

bool dirty_mode(const ftl_instance *fi)
{
    return (READ_ONCE(fi->state) & FTL_ST_UNCLEAN) != 0;
}

bool rebuilding(const ftl_instance *fi)
{
    return (READ_ONCE(fi->state) & FTL_ST_REBUILD) != 0;
}

void to_passive_list(mtlog_ctx *c, mtlog_seg_node *n)
{
    spin_lock(&c->passive_lock);
    list_add_tail(&n->link, &c->passive);
    c->passive_count++;
    if (c->passive_count > c->passive_hwm) c->passive_hwm = c->passive_count;
    spin_unlock(&c->passive_lock);
}

// The log ends where the last clean shut-down said: what follows is not
// read.
void skip_rest(mtlog_ctx *c)
{
    for (;;) {
        spin_lock(&c->spare_lock);
        mtlog_seg_node *n =
            list_empty(&c->spare) ? nullptr : list_first_entry(&c->spare, mtlog_seg_node, link);
        if (n && n->seg)
            list_del_init(&n->link);
        else
            n = nullptr;
        spin_unlock(&c->spare_lock);
        if (!n) return;
        n->pending_bad = 0;
        to_passive_list(c, n);
    }
}

void end_check(ftl_instance *fi, mtlog_ctx *c)
{
    if (c->end_marker == MTLOG_NO_SEQ || c->end_marker == c->last_seq || btu_is_readonly(fi))
        return;
    char why[112];
    snprintf(why, sizeof(why), "metalog sequence %llu is not same as persisted last sequence %llu",
             (unsigned long long)c->last_seq, (unsigned long long)c->end_marker);
    btu_set_readonly(fi, why);
}

// 0 with a current segment, -ENOENT when the log is exhausted, or the
// error of making the finished segment passive.
int next_segment(ftl_instance *fi, mtlog_ctx *c, const rd_geo &g)
{
    u64 prev = MTLOG_NO_SEQ;
    if (c->cur) {
        mtlog_seg_node *n = c->cur;
        if (n->seg && !(n->seg->hdr.type & SEG_TYPE_PASSIVE_BIT))
            if (int rc = mt_mark_passive(fi, n->seg)) return rc;
        if (n->seg) prev = mtlog_seg_seq(n->seg);
        c->cur = nullptr;
        to_passive_list(c, n);
    }
    if (!dirty_mode(fi) && c->last_seq == c->end_marker) skip_rest(c);
    spin_lock(&c->spare_lock);
    mtlog_seg_node *n =
        list_empty(&c->spare) ? nullptr : list_first_entry(&c->spare, mtlog_seg_node, link);
    if (n && n->seg)
        list_del_init(&n->link);
    else
        n = nullptr;
    spin_unlock(&c->spare_lock);
    if (!n) {
        c->mount_scan_state = MTLOG_SCAN_DONE;
        return -ENOENT;
    }
    const u64 seq = mtlog_seg_seq(n->seg);
    if (prev != MTLOG_NO_SEQ && seq != prev + 1) {
        FMM_LOG(c->dbg, 3, 'E', 8,
                "Previous metalog sequence number %llu is not contiguous to current %llu\n",
                (unsigned long long)prev, (unsigned long long)seq);
        FMM_ASSERT(seq == prev + 1);
    }
    FMM_INFO(c->dbg, "mtseg picking seg %u sq %llu csq %llu for scan\n", n->seg->hdr.seg_no,
             (unsigned long long)seq, (unsigned long long)c->last_seq);
    n->selected = 0;
    n->pending_bad = 0;
    n->first_seq = MTLOG_NO_SEQ;
    c->cur = n;
    c->cur_pos = (s64)((u64)fi->wb_size * n->seg->hdr.first_wb);
    c->end_pos = c->cur_pos + (s64)g.Z;
    return 0;
}

void skip_bad_ebs(ftl_instance *fi)
{
    if (!rebuilding(fi)) mt_set_next_good_eb(fi);
}

u64 seg_base(const ftl_instance *fi, const mtlog_ctx *c)
{
    return (u64)fi->wb_size * c->cur->seg->hdr.first_wb;
}

// Columns (DUs) of the read whose status is past a corrected error.
u32 failed_dus(const nio *io, u32 units)
{
    u32 m = 0;
    for (u32 k = 0; k < units; k++)
        for (u32 d = 0; d < 8; d++)
            if (io->iounits[k].col_status[d] > BLK_CE || io->iounits[k].col_status[8 + d] > BLK_CE)
                m |= 1u << d;
    return m;
}

struct wb_read {
    int err;       // of the read
    bool multi_ue; // more than one DU of a unit uncorrectable
};

// Reads the next write buffer of the log into the first image: 0, or
// -ENOENT when the log is exhausted, or an error.
int read_next_wb(ftl_instance *fi, mtlog_ctx *c, const rd_geo &g, wb_read *out)
{
    u8 *buf = c->wb_img[0];
    nio *io = c->rd_nio;
    for (;;) {
        if (!c->cur || c->cur_pos >= c->end_pos) {
            if (int rc = next_segment(fi, c, g)) return rc;
        }
        if ((u64)c->cur_pos % g.E == 0) skip_bad_ebs(fi);
        if (c->cur_pos >= c->end_pos) continue;
        FMM_ASSERT((u64)c->cur_pos % g.W == 0);
        const u64 pos = (u64)c->cur_pos;
        memset(buf, 0, g.L);
        for (u32 k = 0; k < g.rus; k++) {
            io->iodescs[k] = iodesc{reinterpret_cast<u64>(buf + (u64)k * g.U), g.U};
            iounit &u = io->iounits[k];
            u = iounit{};
            u.iodesc = &io->iodescs[k];
            u.offset = pos + (u64)k * g.U;
            u.len = g.U;
        }
        io->cnt = (s32)g.rus;
        const int rc = ndm_submit_io(io, nullptr);
        out->err = rc;
        out->multi_ue = false;
        if (rc && rc != -ENODATA) {
            const u32 bad = failed_dus(io, g.rus);
            // One DU lost: its copies fail their CRC and the partner is read.
            if (bad && !(bad & (bad - 1))) {
                const u32 d = (u32)__builtin_ctz(bad);
                for (u64 row = 0; row * g.U < g.L; row++)
                    if (row * g.U + (d + 1) * g.P <= g.L) memset(buf + row * g.U + d * g.P, 0, g.P);
            }
            const u64 base = seg_base(fi, c);
            for (u32 k = 0; k < g.rus; k++) {
                const iounit &u = io->iounits[k];
                if (ue_is_multi_ue(fi, &u)) out->multi_ue = true;
                bool ue = false;
                for (u32 d = 0; d < 16; d++)
                    ue |= u.col_status[d] == BLK_STATUS_UE;
                if (ue && g.E) c->cur->pending_bad |= 1ull << ((u.offset - base) / g.E);
            }
            btu_scan_nio_and_update_err_stats(fi, io, 0);
        }
        c->cur_pos += (s64)g.W;
        if (rc == -ENODATA) {
            // An erased write buffer: nothing follows it in its erase block.
            c->cur_pos = (s64)(((u64)c->cur_pos + g.E - 1) / g.E * g.E);
            continue;
        }
        return 0;
    }
}

struct walk_state {
    map_update_entry *out;
    u32 cap, n;
    bool bad;       // a bad record met in this write buffer
    bool lost;      // one of them failed both copies
    bool template_; // the rest of the erase block holds no log
};

void emit(ftl_instance *fi, walk_state *w, const map_update_entry *e, u32 n)
{
    const bool attrs = (fi->feature_flags & 0xC0ull) != 0;
    for (u32 i = 0; i < n && w->n < w->cap; i++) {
        map_update_entry &o = w->out[w->n++];
        o.lbn = e[i].lbn;
        o.pbn = e[i].pbn;
        o.ns = e[i].ns;
        if (attrs) o.attr = e[i].attr;
    }
}

// The sequence rules: true to accept the record.
bool accept(ftl_instance *fi, mtlog_ctx *c, u64 q)
{
    const u64 cur = c->last_seq;
    bool ok = false;
    if (c->awaiting_rewrite) {
        // Later records a commit wrote before its neighbour's failure was
        // handled come again in the rewrite, after the awaited one. The
        // rewrite starts at an erase block after the lost write buffer's;
        // with no record accepted before the loss, its first record is the
        // log's first.
        const u64 wb = (u64)c->cur_pos - fi->wb_size;
        const bool next =
            cur == MTLOG_NO_SEQ ? c->cur != c->lost_node || wb >= c->lost_eb_end : q == cur + 1;
        if (next) {
            c->awaiting_rewrite = false;
            FMM_INFO(c->dbg, "metalog rewrite found at seq %llu off %llu\n", (unsigned long long)q,
                     (unsigned long long)wb);
            return true;
        }
        c->skipped++;
        return false;
    }
    if (cur == MTLOG_NO_SEQ) {
        FMM_INFO(c->dbg, "First seq num %llu %llu %llu %llu\n", (unsigned long long)cur,
                 (unsigned long long)c->start_marker, (unsigned long long)c->end_marker,
                 (unsigned long long)q);
        ok = c->start_marker == MTLOG_NO_SEQ || q == c->start_marker;
        if (!ok)
            FMM_INFO(c->dbg, "Bad seq number %llu %llu %llu %llu\n", (unsigned long long)cur,
                     (unsigned long long)c->start_marker, (unsigned long long)c->end_marker,
                     (unsigned long long)q);
    } else if (q == cur + 1) {
        ok = true;
    } else if (q > cur + 1) {
        FMM_LOG(c->dbg, 3, 'E', 8, "Expected mtlog seq %llu + 1 found %llu\n",
                (unsigned long long)cur, (unsigned long long)q);
        if (!btu_is_readonly(fi))
            btu_set_readonly(fi, "Found sequence numbers greater than the next expected");
    }
    if (ok) return true;
    FMM_INFO(c->dbg, "Inval seq num: cur %llu first %llu last %llu scanned %llu\n",
             (unsigned long long)cur, (unsigned long long)c->start_marker,
             (unsigned long long)c->end_marker, (unsigned long long)q);
    c->skipped++;
    return false;
}

bool template_sealed(ftl_instance *fi, const u8 *rec)
{
    u32 crc;
    memcpy(&crc, rec, sizeof(crc));
    return crc == tsr_crc32_le(fi->seed, rec + 4, sizeof(mtlog_template_record) - 4) &&
           is_wl_template_record_mtlog(fi, rec);
}

// Walks the record slots of the write buffer in the first image, copy 0 of
// slot i in an even DU column and copy 1 in the next, column pair by column
// pair, row by row.
void walk_records(ftl_instance *fi, mtlog_ctx *c, const rd_geo &g, walk_state *w)
{
    const u8 *buf = c->wb_img[0];
    const u64 slots = g.L / 2 / g.s;
    const u64 T = g.P * (g.L / g.P - g.D + 1);
    u64 o = 0, b = 0;
    for (u64 i = 0; i < slots; i++) {
        if (o + g.P + g.s > g.L) break;
        const u8 *c0 = buf + o, *c1 = buf + o + g.P;
        map_update_entry e[3];
        u64 q = 0;
        u32 n = 0;
        const bool ok0 = mtlog_record_decode(fi, c0, &q, e, &n) == 0;
        const bool ok = ok0 || mtlog_record_decode(fi, c1, &q, e, &n) == 0;
        // The template is 32 bytes in either record size, so its own CRC is
        // what a 64-byte slot is checked by; one that fails it is a bad
        // record, not the end of the erase block.
        const bool tmpl = ok ? q == MTLOG_NO_SEQ && is_wl_template_record_mtlog(fi, ok0 ? c0 : c1)
                             : template_sealed(fi, c0) || template_sealed(fi, c1);
        if (tmpl) {
            if (dirty_mode(fi) || !w->bad) {
                w->template_ = true;
                return;
            }
        } else if (!ok) {
            w->bad = w->lost = true;
            if (dirty_mode(fi)) return;
        } else if (accept(fi, c, q)) {
            c->last_seq = q;
            // The clean stop's start marker is the oldest segment's first
            // record: without it a log read back and kept would be dropped.
            if (c->cur && c->cur->first_seq == MTLOG_NO_SEQ) c->cur->first_seq = q;
            emit(fi, w, e, n);
        } else {
            w->bad = true;
        }
        o += g.s;
        if (o % g.P == 0) {
            o += (g.D - 1) * g.P;
            if (o >= b + T) {
                b += 2 * g.P;
                o = b;
            }
        }
    }
}
int ue_stop(mtlog_ctx *c, u64 off, int err)
{
    FMM_LOG(c->dbg, 3, 'E', 8, "Encountered multiple UE in dirty mode off %llu (read_err %d)\n",
            (unsigned long long)off, err);
    c->mount_scan_state = MTLOG_SCAN_UE;
    return -EBADMSG;
}
} // namespace

int btu_mtlog_read(ftl_instance *fi, map_update_entry *out, u32 capacity, u32 *count)
{
    mtlog_ctx *c = mtlog_of(fi);
    *count = 0;
    if (c->mount_scan_state == MTLOG_SCAN_EMPTY) {
        c->mount_scan_state = MTLOG_SCAN_DONE;
        return -ENOENT;
    }
    if (capacity < fi->eb_size) return -EINVAL;
    if (c->mount_scan_state == MTLOG_SCAN_DONE) return -ENOENT;
    if (c->mount_scan_state == MTLOG_SCAN_UE) return -EBADMSG;
    const rd_geo g = geo_of(fi, c);
    if (!g.P || !g.D || !g.rus || !c->rd_nio || !c->wb_img[0]) return -EINVAL;
    for (;;) {
        wb_read r{};
        const int rc = read_next_wb(fi, c, g, &r);
        if (rc == -ENOENT) {
            // The lost records were never written again: the log is not
            // whole, and the blocks' older mappings must not be served.
            if (c->awaiting_rewrite) return ue_stop(c, c->lost_wb_end, c->lost_wb_err);
            end_check(fi, c);
            return -ENOENT;
        }
        if (rc) return rc;
        walk_state w{out, capacity / (u32)sizeof(map_update_entry), 0, false, false, false};
        walk_records(fi, c, g, &w);
        // The template record pads an erase block the writer left early;
        // a failed commit's rewrite can follow in the next one.
        if (w.template_) c->cur_pos = (s64)(((u64)c->cur_pos + g.E - 1) / g.E * g.E);
        *count = w.n;
        if (dirty_mode(fi) && r.multi_ue && w.lost) {
            // A failed commit's write buffer: the writer wrote nothing new
            // before its images were rewritten at the next good erase
            // block, so the read goes on while the next record is awaited.
            // With no record accepted yet, a write buffer that ends its
            // erase block leaves the next one's first records unplaced (a
            // later commit's, or the rewrite's).
            const u64 end = (u64)c->cur_pos;
            if (c->last_seq == MTLOG_NO_SEQ && !c->awaiting_rewrite && end % g.E == 0)
                return ue_stop(c, end, r.err);
            if (!c->awaiting_rewrite) {
                c->awaiting_rewrite = true;
                c->lost_wb_end = end;
                c->lost_eb_end = (end - g.W) / g.E * g.E + g.E;
                c->lost_node = c->cur;
                c->lost_wb_err = r.err;
                FMM_INFO(c->dbg,
                         "metalog WB lost in dirty mode off %llu (read_err %d), seq %llu + 1 "
                         "awaited from its rewrite\n",
                         (unsigned long long)c->cur_pos, r.err, (unsigned long long)c->last_seq);
            }
        }
        return 0;
    }
}

} // namespace ncxv3
