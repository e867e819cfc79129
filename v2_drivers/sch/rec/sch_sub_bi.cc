// Sub-block-index reads: after a failed delayed write, a read block is read
// back slot by slot from wherever the alternate-location scan found each
// slot's data (where it was written, or the first or second alternate).
// The pair's first request reads slot 0 into the caller's buffer, the
// second reads slot 1 and patches its 16-byte chunks in; the reassembled
// columns then go to the DU's read-before-DW buffer, so later reads of the
// write block are served from host memory.
#include <cerrno>
#include <cstring>

#include "plat/uaccess.h"

#include "fmm_log.h"
#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "port_card.h"
#include "sch_cq.h"
#include "sch_dw.h"
#include "sch_ops.h"
#include "sch_rec.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{
u32 log2u(u64 v)
{
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

// Which half of the pair has done its share (on the first request).
#define SBI_FIRST_DONE 0x1u   // the first delivered (or failed without issue)
#define SBI_SECOND_WAITS 0x2u // the second completed and waits to patch

u32 col_size_of(const dw_env &e)
{
    return (u32)(e.z->read_block_size / (e.ncols ? e.ncols : 1));
}

// The read SRAM of column c: the bank the toggle names when reads overlap
// front and back end (a front-end use flips it).
u64 rd_sram(sch_du_blk *b, u32 c, bool flip)
{
    if (!b->rd_double) return b->rd_sram[c][0];
    const u64 a = b->rd_sram[c][b->rd_bank[c] & 1];
    if (flip) b->rd_bank[c] ^= 1;
    return a;
}

// A column nothing of this write block was redirected from is not read:
// it carries no status either (the skip rule may have given an unusable
// slot of another block's column UE), or the read of a block whose data
// is whole would fail.
void skip_col(msc_req *r, u32 c)
{
    r->ign_flag[c] = 3;
    r->col_err[c].st0 = r->col_err[c].st1 = 0;
}

u64 slot_bits(u8 ign)
{
    return ign == 1 ? gw2::W0_SLOT0_OFF : ign == 2 ? gw2::W0_SLOT1_OFF : 0;
}

void set_result(msc_req *r, s32 err)
{
    if (err && r->zio && !r->zio->result) r->zio->result = err;
}

// n bytes at offset `off` of the request's data, through its iodescs in
// order; false when they do not hold all of it or a user buffer refuses.
bool read_iodescs(const msc_req *r, u64 off, u8 *dst, u64 n)
{
    const iounit *iou = r->iou;
    if (!iou || !iou->iod) return false;
    const bool user = r->zio && (r->zio->io.flags & NIO_F_USER_BUF);
    const iodesc *end = r->zio && r->zio->io.iodesc && r->zio->max_iodescs > 0
                            ? r->zio->io.iodesc + r->zio->max_iodescs
                            : nullptr;
    u64 pos = 0, left = r->length;
    for (const iodesc *d = iou->iod; n && left && (!end || d < end); d++) {
        const u64 dl = d->len < left ? d->len : left;
        if (off < pos + dl) {
            const u64 in = off - pos, k = dl - in < n ? dl - in : n;
            if (!d->addr) return false;
            const void *src = (const void *)(uintptr_t)(d->addr + in);
            if (user) {
                if (copy_from_user(dst, (const void __user *)src, k)) return false;
            } else {
                memcpy(dst, src, k);
            }
            dst += k;
            off += k;
            n -= k;
        }
        pos += dl;
        left -= dl;
    }
    return n == 0;
}

// The column holds the write block of the read (the next erase block's too
// while its open delayed write has both planes).
bool holds_wb(const dw_env &e, u32 rbn, u32 c)
{
    const u32 wb = rbn & ~((1u << e.zi->wb_shift) - 1);
    const rdbdw_col &rc = e.d->rdb_col[c];
    if (rc.wb == -1) return false;
    if ((u32)rc.wb == wb) return true;
    return ((e.d->rdbdw.plane_type >> (2 * c)) & 3) == 3 &&
           (u32)rc.wb + (1u << e.zi->eb_shift) == wb;
}

// The second request's share: its slot-1 chunks into the first request's
// buffer, then the reassembled columns into the read-before-DW buffer.
void patch_and_hold(msc_req *r)
{
    dw_env e;
    msc_req *a = r->partner;
    if (!a || !a->iou || !dw_env_of(r, &e)) return;
    const u8 *src = r->data_map ? (const u8 *)(uintptr_t)r->data_map->cpu : nullptr;
    if (!src) return;
    const bool user = a->zio && (a->zio->io.flags & NIO_F_USER_BUF);
    const iodesc *end = a->zio && a->zio->io.iodesc && a->zio->max_iodescs > 0
                            ? a->zio->io.iodesc + a->zio->max_iodescs
                            : nullptr;
    u64 pos = 0;
    for (const iodesc *d = a->iou->iod; d && pos < a->length && (!end || d < end); d++) {
        if (d->len % 16) {
            sch_freeze_zone(dw_fz(r), " left_inf_buf not multiple of 16\n");
            return;
        }
        const u64 dl = d->len < a->length - pos ? d->len : a->length - pos;
        // The chunks at 0 mod 32 stay as the slot-0 read delivered them.
        for (u64 o = pos; d->addr && o + 16 <= pos + dl && o + 16 <= r->length; o += 16) {
            if ((o & 31) != 16) continue;
            void *dst = (void *)(uintptr_t)(d->addr + (o - pos));
            if (user) {
                if (copy_to_user((void __user *)dst, src + o, 16)) set_result(a, -EFAULT);
            } else {
                memcpy(dst, src + o, 16);
            }
        }
        pos += dl;
    }
    const u32 rbn = r->phys_loc.RBN, cs = col_size_of(e), cshift = log2u(cs);
    const u64 at = (u64)(rbn & ((1u << e.zi->wb_shift) - 1)) << log2u(e.z->read_block_size);
    u8 *buf = e.d->rdbdw_buf.host;
    for (u32 c = 0; c < e.ncols && c < ZN_MAX_COLS; c++) {
        if (!buf || !holds_wb(e, rbn, c)) continue;
        const u64 to = at + ((u64)c << cshift);
        if (to + cs > e.d->rdbdw_len) continue;
        // A column whose bytes the buffer lacks is not marked held: later
        // reads go to the card instead of to stale bytes.
        if (!read_iodescs(a, (u64)c << cshift, buf + to, cs)) continue;
        unsigned long flags;
        spin_lock_irqsave(&e.d->rdbdw.lock, flags);
        e.d->rdb_col[c].flags = (e.d->rdb_col[c].flags | RDBDW_F_IN_BUF) & ~RDBDW_F_NO_SRAM;
        spin_unlock_irqrestore(&e.d->rdbdw.lock, flags);
    }
}
} // namespace

void prep_nolock_for_sub_bi_rd(msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    if (r->length != e.z->read_block_size) {
        sch_freeze_zone(dw_fz(r), " rb-size %llu, len %d\n",
                        (unsigned long long)e.z->read_block_size, (int)r->length);
        return;
    }
    r->num_cols = (u8)(e.ncols < MSC_REQ_MAX_COLS ? e.ncols : MSC_REQ_MAX_COLS);
    for (u32 c = 0; c < r->num_cols; c++)
        r->cols[c] = (u8)c;
    r->next_rb_mask = 0;
    r->first_col_off = r->first_col_off_scaled = 0;
    r->last_col_len = (u16)col_size_of(e);
    r->num_mtags = e.s->budget->zone[e.m->rec.zone].op[OPM_SUBBI];
    if (!r->num_mtags) r->num_mtags = 1;
    // Always through the bounce buffer of its last mtag.
    r->sif &= ~(MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_MAPPED);
    r->dma_map = {};
    r->data_map = &r->dma_map;
    if (r->rqf & RQF_SUB_BI_FIRST) {
        __atomic_store_n(&r->sbi_pair, 0u, __ATOMIC_RELEASE);
    } else if (r->partner) {
        r->partner->partner = r; // the first finds the second it may owe a patch
    }
}

int prep_and_issue_sub_bi_rd(sch_mscb_state *m, msc_req *r, sch_rq *q, int)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    // Any open delayed write of the DU: its data is not where the scan saw it.
    for (u32 c = 0; c < e.ncols && c < ZN_MAX_COLS; c++) {
        if (dw_load(&e.d->blk.dw_state[c]) != MSCB_DW_BLOCKED) {
            set_status_and_fail_op_noissue(e.s, r, q ? &q->list : nullptr, NDM_BLOCK_STATUS_INVALID,
                                           c);
            return 0;
        }
    }
    if (rd_take_mtags(r, 0)) return -ENOMEM;
    if (q) {
        mpscq_node *n = mpscq_take(&q->list);
        if (!n || container_of(n, msc_req, qnode) != r) {
            sch_freeze_zone(dw_fz(r), "rq != currq");
            return -EINVAL;
        }
    }
    const u32 fl = r->rqf & (RQF_SUB_BI_FIRST | RQF_SUB_BI_SECOND);
    if (fl != RQF_SUB_BI_FIRST && fl != RQF_SUB_BI_SECOND) {
        sch_freeze_zone(dw_fz(r), "Invalid flags 0x%x received in sub-bi-rd.", r->rqf);
        return -EINVAL;
    }
    const u32 sel = fl == RQF_SUB_BI_FIRST ? 0 : 1;
    const u32 rbn = r->phys_loc.RBN, rbw = (1u << e.zi->wb_shift) - 1;
    const s32 base = (s32)(rbn & ~rbw);
    u32 rb_of[ZN_MAX_COLS] = {};
    for (u32 c = 0; c < e.ncols && c < ZN_MAX_COLS; c++) {
        const u32 a = 2 * c, b = a + 1;
        const u8 sa = m->alt_state[a], sb = m->alt_state[b];
        const s32 la = m->alt_loc[a], lb = m->alt_loc[b];
        if ((sa == 0 && sb == 0) || (sa == 3 && sb == 3)) {
            skip_col(r, c);
            continue;
        }
        const bool qa = (sa == 1 || sa == 2) && la != -1 && la == base;
        const bool qb = (sb == 1 || sb == 2) && lb != -1 && lb == base;
        if (qa) {
            if ((sb == 1 || sb == 2) && lb != la) {
                FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x10, 0x233,
                            "Alt-scan resulted in differing orig blks in a column(orig_a=%d, "
                            "orig_b=%d, rq_b=%d, st_a=%d, st_b=%d, du=%d.\n",
                            (int)la, (int)lb, (int)base, (int)sa, (int)sb, (int)e.d->rec.du);
                sch_freeze_zone(dw_fz(r), "Invalid blkb from alt-scan.");
                return 0;
            }
        } else if (!qb) {
            skip_col(r, c);
            continue;
        }
        if (!(rbn & rbw)) {
            // The pair starts the write block: the column's record holds it.
            // No write SRAM does (the failed DW's blocks, which the record
            // still names for its recovery, hold that DW's data): until the
            // pair puts it in the buffer, reads of it go to the card.
            unsigned long flags;
            spin_lock_irqsave(&e.d->rdbdw.lock, flags);
            rdbdw_col &rc = e.d->rdb_col[c];
            if (sel == 0) {
                rc.wb = (s32)rbn;
                rc.flags = RDBDW_F_NO_SRAM;
                e.d->rdbdw.plane_type =
                    (u16)((e.d->rdbdw.plane_type & ~(3u << (2 * c))) | (1u << (2 * c)));
                rc.st[0] = r->col_err[c].st0;
            } else {
                rc.st[1] = r->col_err[c].st1;
            }
            spin_unlock_irqrestore(&e.d->rdbdw.lock, flags);
        }
        const u8 st = sel ? sb : sa;
        s64 rb = -1;
        switch (st) {
        case 0:
            rb = rbn;
            break;
        case 1:
        case 2: {
            const s32 alt = m->rec.dw_alt_pbn[st - 1];
            if (alt != -1) rb = (s64)alt + (rbn - (u32)base);
            break;
        }
        case 3:
            break;
        default:
            FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x10, 0x234,
                        "Inval Alt type %d during sub-bi read(DU=%d).\n", (int)st,
                        (int)e.d->rec.du);
            sch_freeze_zone(dw_fz(r), "Inval-Alt-Type");
            return 0;
        }
        if (rb < 0)
            r->ign_flag[c] |= (u8)(1u << sel);
        else
            rb_of[c] = (u32)rb;
    }
    const u32 P =
        e.ctl ? gw2::cmd_word(e.slot_low, imem_get_instr_offset(e.ctl, gw2::INSTR_READ)) : 0;
    const u32 stags = 1u << e.mtag_shift, cs = col_size_of(e);
    mtag_record *recs = e.s->mtags[m->rec.ctrlr];
    const u16 first = r->mtags[0], last = r->mtags[r->num_mtags - 1];
    u64 w[4 * MSC_REQ_MAX_COLS];
    u32 n = 0;
    for (u32 c = 0; c < e.ncols && c < ZN_MAX_COLS; c++) {
        const u8 ign = r->ign_flag[c];
        if (ign == 3) continue;
        if (e.zi->wlctx_alloc) validate_rd_on_stable_page(e.zi, &e.d->blk, r, &m->wro, c);
        const dumap_col &dc = e.du->col[c];
        const u32 shift =
            e.ctl && e.ctl->ms_lba_bits[dc.msl_in_ctl] ? e.ctl->ms_lba_bits[dc.msl_in_ctl] : 26;
        const u32 A = ((dc.subchannel & 3) << (shift - 2)) | rb_of[c];
        const u32 tag = ((u32)first << e.mtag_shift) + c;
        w[2 * n] = gw2::be_read_w0(tag, m->last_tag[c], rd_dep_bits(r, m, c, tag), dc.msl_in_ctl,
                                   dc.channel, dc.subchannel) |
                   slot_bits(ign);
        w[2 * n + 1] = gw2::w1_nand(e.slot_low, P, A,
                                    zone_sram_page(e.s->card, (u32)rd_sram(&e.d->blk, c, false)));
        n++;
        m->last_tag[c] = tag;
        m->dep_type[c] = 1;
        m->last_op = r->op;
    }
    const u32 nbe = n;
    if (!nbe) {
        // Nothing to read: every column's data is where it was written, or
        // lost.
        recs[last].stats.ctr0_got++;
        r->sif |= MSC_REQ_SI_FLAG_NO_HW;
        move_rq_to_compq(e.s, r);
        return 0;
    }
    for (u32 c = 0, k = 0; c < e.ncols && c < ZN_MAX_COLS; c++) {
        const u8 ign = r->ign_flag[c];
        if (ign == 3) continue;
        const dumap_col &dc = e.du->col[c];
        const u32 tag = r->num_mtags <= 1 && e.ncols < stags
                            ? ((u32)first << e.mtag_shift) + e.ncols + c
                            : ((u32)last << e.mtag_shift) + c;
        w[2 * n] = gw2::fe_read_w0(e.slot_low, tag, k++ ? 0 : nbe, m->last_tag[c],
                                   rd_dep_bits(r, m, c, tag), dc.msl_in_ctl, dc.channel,
                                   (u32)rd_sram(&e.d->blk, c, true)) |
                   slot_bits(ign);
        w[2 * n + 1] = gw2::host_w1(r->data_map->bus + (u64)c * cs, cs);
        n++;
        m->last_tag[c] = tag;
        m->dep_type[c] = e.d->blk.rd_double ? 2 : 1;
        m->last_op = 0;
    }
    issue_op_to_hw(e.ctl, e.s, w, n * 16);
    return 0;
}

EndIO do_sub_bi_rd_dcq_processing(msc_req *r)
{
    sch_dev_state *s = r->zone ? zd_dev(r->zone) : nullptr;
    const bool issued = !(r->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE);
    // The platform's DMA is coherent: the bounce buffer needs no sync.
    if (r->rqf & RQF_SUB_BI_SECOND) {
        if (issued) {
            // The patch goes over the first request's delivery, never under
            // it: a second that completes first leaves it (and its bounce
            // buffer) to the first.
            msc_req *a = r->partner;
            const u32 was = a ? __atomic_fetch_or(&a->sbi_pair, SBI_SECOND_WAITS, __ATOMIC_ACQ_REL)
                              : SBI_FIRST_DONE;
            if (was & SBI_FIRST_DONE) {
                patch_and_hold(r);
                if (s) rd_comp_give_back_tags(s, r);
            }
            if (s) sch_comp_issue_mscb(s, r);
        }
        return rd_comp_finish(r);
    }
    if (issued) {
        const u8 *data = r->data_map ? (const u8 *)(uintptr_t)r->data_map->cpu : nullptr;
        if (rd_comp_deliver(r, data, r->length)) set_result(r, -EFAULT);
    }
    const u32 was = __atomic_fetch_or(&r->sbi_pair, SBI_FIRST_DONE, __ATOMIC_ACQ_REL);
    if ((was & SBI_SECOND_WAITS) && r->partner) {
        patch_and_hold(r->partner);
        if (s) rd_comp_give_back_tags(s, r->partner);
    }
    if (issued && s) {
        rd_comp_give_back_tags(s, r);
        sch_comp_issue_mscb(s, r);
    }
    return rd_comp_finish(r);
}

} // namespace ncxv2
