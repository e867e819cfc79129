// Alt-Scan: the read-queue operation that reads back, per column, what the
// controller left in the two alternate locations (the original block of a
// redirected commit), 256 bytes a column into the scan buffer.
#include <cerrno>

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "port_card.h"
#include "port_freeze.h"
#include "sch_alt.h"
#include "sch_cq.h"
#include "sch_dw.h"
#include "sch_ops.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{
// The column's read SRAM page: the bank the toggle names when reads
// overlap front and back end.
u32 scan_page(const dw_env &e, u32 c)
{
    const sch_du_blk *b = &e.d->blk;
    const u64 off = b->rd_double ? b->rd_sram[c][b->rd_bank[c] & 1] : b->rd_sram[c][0];
    return zone_sram_page(e.s->card, (u32)off);
}

u64 plane_bits(u8 ign)
{
    return ign == 1 ? gw2::W0_SLOT0_OFF : ign == 2 ? gw2::W0_SLOT1_OFF : 0;
}
} // namespace

int prep_and_issue_alt_scan(sch_mscb_state *m, msc_req *r, sch_rq *q, int second)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    // Only a DU whose columns all wait for their alternates is scanned.
    for (u32 c = 0; c < e.ncols; c++) {
        if (dw_load(&e.d->blk.dw_state[c]) != MSCB_DW_BLOCKED) {
            set_status_and_fail_op_noissue(e.s, r, q ? &q->list : nullptr, NDM_BLOCK_STATUS_INVALID,
                                           c);
            return 0;
        }
    }
    if (rd_take_mtags(r, second)) return -ENOMEM;
    if (q) {
        mpscq_node *n = mpscq_take(&q->list);
        if (!n || container_of(n, msc_req, qnode) != r) {
            sch_freeze_zone(dw_fz(r), "rq != currq");
            return -EINVAL;
        }
    }
    const u32 scan_cmd =
        e.ctl ? gw2::cmd_word(e.slot_low, imem_get_instr_offset(e.ctl, gw2::INSTR_SCAN)) : 0;
    const u32 first = (u32)r->mtags[0] << e.mtag_shift;
    const u32 last = (u32)r->mtags[r->num_mtags - 1] << e.mtag_shift;
    const u64 buf = r->iou && r->iou->iod ? r->iou->iod->addr : 0;
    u64 w[4 * MSC_REQ_MAX_COLS];
    u32 n = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u8 ign = r->ign_flag[c];
        if (ign == 3) continue;
        const dumap_col &dc = e.du->col[c];
        const u32 shift =
            e.ctl && e.ctl->ms_lba_bits[dc.msl_in_ctl] ? e.ctl->ms_lba_bits[dc.msl_in_ctl] : 26;
        const u32 A = ((dc.subchannel & 3) << (shift - 2)) | r->phys_loc.RBN;
        const u32 tag = first + c;
        w[2 * n] = gw2::be_read_w0(tag, m->last_tag[c], rd_dep_bits(r, m, c, tag), dc.msl_in_ctl,
                                   dc.channel, dc.subchannel) |
                   plane_bits(ign);
        w[2 * n + 1] = gw2::w1_nand(e.slot_low, scan_cmd, A, scan_page(e, c));
        n++;
        m->last_tag[c] = tag;
        m->dep_type[c] = 1;
        m->last_op = r->op;
    }
    const u32 nfirst = n;
    for (u32 i = 0, k = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u8 ign = r->ign_flag[c];
        if (ign == 3) continue;
        const dumap_col &dc = e.du->col[c];
        const u32 tag = last + c + (r->num_mtags == 1 ? e.ncols : 0);
        w[2 * n] = gw2::alt_scan_xfer_w0(e.slot_low, tag, k ? 0 : nfirst, m->last_tag[c],
                                         rd_dep_bits(r, m, c, tag), dc.msl_in_ctl, dc.channel,
                                         scan_page(e, c)) |
                   plane_bits(ign);
        w[2 * n + 1] = (buf + 256ull * i) | gw2::ALT_SCAN_XFER_W1;
        n++;
        k++;
        m->last_tag[c] = tag;
        m->dep_type[c] = e.d->blk.rd_double ? 2 : 1;
        m->last_op = MSC_REQ_OP_ALT_SCAN;
        if (e.d->blk.rd_double) e.d->blk.rd_bank[c] ^= 1;
    }
    issue_op_to_hw(e.ctl, e.s, w, n * 16);
    return 0;
}

// The scan buffer is a premapped coherent one: nothing to sync before the
// common status fold.
EndIO do_alt_scan_dcq_processing(msc_req *rq)
{
    return do_common_dcq_processing(rq);
}

} // namespace ncxv2
