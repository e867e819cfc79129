// Erases: one packet per column of the DU, held back for queued reads and
// outstanding writes while quality of service asks for it; every 2048th
// erase of a queue block is marked for the card's forced entries. The
// completion counts the erase in the P/E unit whatever its status.
#include <cerrno>

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "ndm_mgmt_v2.h"
#include "sch_dev.h"
#include "sch_dw.h"
#include "sch_erase.h"
#include "sch_ops.h"
#include "sch_wlc.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{

// A hold of an erase, in the DU's statistics ("dustats").
void count_hold(sch_mdb_state *d, u32 slot)
{
    // The counters are optional, so a DU without them is passed over. Relaxed order is enough for
    // a plain tally that no other data depends on.
    if (d->stats.ctrs) __atomic_add_fetch(&d->stats.ctrs[slot], 1, __ATOMIC_RELAXED);
}
// Must stay a power of two: prep_and_issue_er finds the marked erase with count & (ER_MARK_EVERY -
// 1), not with a division.
constexpr u32 ER_MARK_EVERY = 2048;
constexpr u32 ER_RD_HOLD_UNITS = 128; // reads let through ahead of a held erase
constexpr u32 ER_WR_HOLD = 8;         // writes let through ahead of a held erase

u32 log2u(u64 v)
{
    // Rounds down, so 8 gives 3 and 9 gives 3 too. Zero is answered apart because __builtin_clzll
    // is undefined for it.
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

const frozen_zone *fz(msc_req *r)
{
    return r->zone ? zd_frozen(r->zone) : nullptr;
}

mtag_record *mrec(sch_dev_state *s, sch_mscb_state *m, u16 mtag)
{
    return &s->mtags[m->rec.ctrlr][mtag];
}

// The list lives in the first tag's record, which it names last (as the
// read issue keeps it: the completion side gives the list back from there).
int take_mtags(sch_dev_state *s, sch_mscb_state *m, msc_req *r)
{
    tagpool *p = &m->er;
    // The count is forced into 1 to 8 because got[] below has eight places; a request for none
    // still takes one tag.
    if (!r->num_mtags || r->num_mtags > 8) r->num_mtags = r->num_mtags ? 8 : 1;
    if (p->count < r->num_mtags) {
        sch_freeze_zone(fz(r), "Requested mtags %d are more than available FE write mtags %d\n",
                        (int)r->num_mtags, (int)p->count);
        return -ENOMEM;
    }
    u16 got[8] = {};
    for (u32 i = 0; i < r->num_mtags; i++) {
        const int t = tagpool_take(p);
        if (t < 0 || t == 0xFFFF) {
            // A failed take hands back what this call already took, so a request that gets -ENOMEM
            // owns no tags and can try again from the start.
            for (u32 k = 0; k < i; k++)
                tagpool_put(p, got[k]);
            return -ENOMEM;
        }
        got[i] = (u16)t;
    }
    mtag_record *first = mrec(s, m, got[0]);
    for (u32 i = 1; i < r->num_mtags; i++)
        first->list[i - 1] = got[i];
    // The list is the taken tags turned by one: 5, 6, 7 is stored as 6, 7, 5 in the record of tag
    // 5. r->mtags[0] is therefore 6, and that record, not the first one taken, carries the
    // response counters. Giving tags back in list order frees tag 5, whose record holds the list,
    // last.
    first->list[r->num_mtags - 1] = got[0];
    r->mtags = first->list;
    for (u32 i = 0; i < r->num_mtags; i++) {
        mtag_record *rec = mrec(s, m, r->mtags[i]);
        // process_err_resp finds the request through owner_req. The masks are cleared so that an
        // entry parked for the tag's former user cannot be taken for this request's.
        rec->owner_req = r;
        rec->err_bitmap = rec->nostat_stag_mask = rec->fep_pend_stag_mask = 0;
    }
    mtag_record *prim = mrec(s, m, r->mtags[0]);
    // Expected and received responses must balance before a tag is used again; a difference means
    // that the former user's response is still due.
    if (prim->stats.ctr0_exp != prim->stats.ctr0_got) {
        sch_freeze_zone(fz(r),
                        "Double mtag allocation on mtag=0x%x(stats exp=0x%llx Got=0x%llx).\n",
                        (unsigned)r->mtags[0], (unsigned long long)prim->stats.ctr0_exp,
                        (unsigned long long)prim->stats.ctr0_got);
        return -EINVAL;
    }
    prim->stats.ctr0_exp++;
    return 0;
}

void give_back(sch_dev_state *s, sch_mscb_state *m, msc_req *r)
{
    // Undoes the increment of take_mtags. Without it the next request to get this primary tag
    // would find the counters unequal and freeze the zone.
    mrec(s, m, r->mtags[0])->stats.ctr0_exp--;
    for (u32 i = 0; i < r->num_mtags; i++)
        tagpool_put(&m->er, r->mtags[i]);
}

u64 dep_bits(msc_req *r, sch_mscb_state *m, u32 col, u32 tag)
{
    const u8 t = m->dep_type[col];
    if (t > 2) {
        sch_freeze_zone(fz(r), "Invalid dep_type %d\n", (int)t);
        return 0;
    }
    // No dependency is set when the column has no earlier operation to wait for, or when its last
    // tag is the very one about to be used.
    if (t == 0 || m->last_tag[col] == tag) return 0;
    return t == 2 ? gw2::W0_DEP2 : gw2::W0_DEP1;
}

// The holds of quality of service: -16 while reads or writes go first.
int held(sch_mscb_state *m, sch_mdb_state *d, sch_zone *z)
{
    // Once er_wait is clear the hold is disarmed, but issue_bytes_mark keeps its value. The test
    // for reads below needs that mark to be ~0, so the same erase is not held for reads a second
    // time.
    if (m->issue_mark_armed) {
        // The read service lets a held erase go once the read queue has
        // drained; the bytes mark alone never comes when the reads stop
        // short of it.
        if (m->er_wait) return -EBUSY;
        m->issue_mark_armed = 0;
    }
    const bool reads = !mpscq_empty(&m->rd_req_q.list) || !mpscq_empty(&m->usr_rd_req_q.list);
    if (reads && enable_rd_qos && m->issue_bytes_mark == ~0ull) {
        m->issue_mark_armed = 1;
        m->er_wait = 1;
        // The mark is 128 write blocks past the bytes issued so far: with blocks of 8192 bytes,
        // reads get another 1048576 bytes before the erase.
        m->issue_bytes_mark = m->issue_bytes + ER_RD_HOLD_UNITS * z->write_block_size;
        m->rec.er_blocked_rd = 1;
        m->rec.er_blocked_due_rd++;
        m->rec.rd_bytes_er_unblock = m->issue_bytes_mark;
        count_hold(d, MDB_ER_BLOCKED_RD);
        return -EBUSY;
    }
    if (m->er_wr_hold) return -EBUSY;
    const u64 sub = d->wr_qos_submitted[0] + d->wr_qos_submitted[1];
    const u64 iss = d->wr_qos_issued[0] + d->wr_qos_issued[1];
    // Unequal sums mean that writes were submitted but not yet issued. With 100 issued the window
    // ends at 108. The window stays set until an erase is issued, so the hold for writes is also
    // taken once per erase.
    if (sub != iss && enable_wr_qos && m->er_wr_window == -1) {
        m->er_wr_hold = 1;
        d->rec.er_blocked_wr = 1;
        m->er_wr_window = (s64)(iss + ER_WR_HOLD);
        d->rec.wr_count_er_unblock = iss + ER_WR_HOLD;
        count_hold(d, MDB_ER_BLOCKED_WR);
        return -EBUSY;
    }
    return 0;
}
} // namespace

void er_state_init(sch_dev_state *s)
{
    for (u32 i = 0; i < s->nmscbs; i++) {
        // These two values mean that no hold has been taken. Left at zero, they would read as
        // holds already used, and held() would let the first erase pass without waiting.
        s->mscbs[i].issue_bytes_mark = ~0ull;
        s->mscbs[i].er_wr_window = -1;
    }
}

void prep_nolock_for_er(msc_req *r)
{
    sch_dev_state *s = rq_dev(r);
    sch_mscb_state *m = rq_mscb(r);
    if (!s || !m || !r->mdb) return;
    const sch_zone *z = s->zones[m->rec.zone];
    // The columns are 0 to n - 1 in order, cut to MSC_REQ_MAX_COLS because cols and ign_flag are
    // indexed by the same k.
    const u32 n = (u32)z->mbi < MSC_REQ_MAX_COLS ? (u32)z->mbi : MSC_REQ_MAX_COLS;
    r->num_cols = (u8)n;
    for (u32 i = 0; i < n; i++)
        r->cols[i] = (u8)i;
    r->num_mtags = s->budget->zone[m->rec.zone].op[OPM_ERASE];
    if (!r->num_mtags || r->num_mtags > 8) r->num_mtags = r->num_mtags ? 8 : 1;
    __atomic_add_fetch(&r->mdb->pend_er, 1, __ATOMIC_ACQ_REL);
}

int prep_and_issue_er(sch_mscb_state *m, msc_req *r, sch_rq *curq)
{
    sch_dev_state *s = rq_dev(r);
    sch_mdb_state *d = rq_mdb(r);
    if (!s || !m || !d) return -EINVAL;
    sch_zone *z = s->zones[m->rec.zone];
    sch_zone_info *zi = &s->zinfo[m->rec.zone];
    port_controller *ctl = s->card->ctl[m->rec.ctrlr].handle;
    // all_skipped starts false for a request without columns; otherwise the loop would leave it
    // true with nothing checked.
    bool any_ign = false, all_skipped = r->num_cols > 0;
    for (u32 k = 0; k < r->num_cols; k++) {
        any_ign |= r->ign_flag[k] != 0;
        all_skipped &= r->ign_flag[k] == 3;
    }
    if (any_ign && all_skipped) {
        fail_op_noissue(s, r, curq ? &curq->list : nullptr);
        return 0;
    }
    u32 extra = 0;
    // A request with this flag has passed the holds and taken its tags on an earlier call, so
    // neither is repeated here.
    if (r->sif & MSC_REQ_SI_FLAG_CREDITS) {
        extra = s->rl ? update_cg_and_get_extra_credits_on_rq(s->rl, &m->cgs, r) : 0;
    } else {
        int rc = held(m, d, z);
        if (rc) return rc;
        if ((rc = take_mtags(s, m, r))) return rc == -EINVAL ? rc : -ENOMEM;
        rl_state *rl = s->rl;
        const u32 nf = r->zio ? r->zio->io.flags : 0;
        if (enable_rate_limit && s->card->is_v2 && rl &&
            rl->limit.load(std::memory_order_acquire) < rl->maximum && !(nf & NIO_F_HIPRI) &&
            !(r->sif & MSC_REQ_SI_FLAG_STAB)) {
            rc = get_rate_limit_credits_for_rq(rl, &m->cgs, r, &m->er_req_q.q, curq == nullptr);
            if (rc) {
                // A queued request keeps its tags when credits are short, because its next pass
                // with MSC_REQ_SI_FLAG_CREDITS skips take_mtags. One without a queue returns them
                // at once.
                if (!curq) give_back(s, m, r);
                return rc;
            }
        }
    }
    // Reset only when the erase is past every hold. The early returns above leave the values
    // alone, so a held erase keeps its progress, and the next erase can be held afresh.
    m->issue_bytes_mark = ~0ull;
    m->er_wr_window = -1;
    m->er_wait = 0;
    // What "dumisc" shows of the holds.
    m->rec.er_blocked_rd = 0;
    d->rec.er_blocked_wr = 0;
    if (curq) {
        // The request leaves the queue only now, since each earlier -EBUSY or -ENOMEM must find it
        // still at the head. The node taken has to be r itself.
        mpscq_node *n = mpscq_take(&curq->list);
        if (!n || container_of(n, msc_req, qnode) != r) {
            sch_freeze_zone(fz(r), "rq != currq");
            return -EINVAL;
        }
    }
    const u32 stags = s->card->stags_per_mtag ? s->card->stags_per_mtag : 8;
    // The low bits of a tag are left for the column: with 8 stags, mtag 5 gives base 40, and
    // column 2 gets tag 42. The completion gets mtag and column back from the same split.
    const u32 tag_base = (u32)r->mtags[0] << log2u(stags);
    u32 count = 0;
    for (u32 k = 0; k < r->num_cols; k++)
        count += r->ign_flag[k] != 3;
    u64 mark = 0;
    // An erase with any slot left out is neither marked nor counted. Among the full ones, counts
    // 0, 2048, 4096 and so on are marked, and the flag in sif tells process_einfo to accept the
    // forced entry.
    if (!any_ign) {
        if ((m->rd_path_count[MSC_REQ_OP_ERASE] & (ER_MARK_EVERY - 1)) == 0) {
            r->sif |= MSC_REQ_SI_FLAG_FORCED_ERR_PKT;
            mark = gw2::W0_MARK;
        }
        m->rd_path_count[MSC_REQ_OP_ERASE]++;
    }
    const u32 eb = r->phys_loc.RBN >> zi->eb_shift;
    {
        // The stabilization looks at the contexts under the same lock.
        unsigned long flags;
        // What is remembered of the erase block is dropped before the command is issued further
        // down, and in one locked step, so the stabilization cannot see the contexts reset while
        // stabilized_wb still names the old state.
        spin_lock_irqsave(&d->rdbdw.lock, flags);
        if (zi->wlctx_alloc) {
            reset_wlctx_on_erase(eb, r->iou ? r->iou->offset : 0, &d->blk, zi);
            wlc_publish_du(d);
        }
        if (m->stabilized_wb && eb < m->wro.num_ebs)
            __atomic_store_n(&m->stabilized_wb[eb], -1, __ATOMIC_RELEASE);
        spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    }
    dev_instance *dev = r->zone ? r->zone->dev : nullptr;
    port_card *pc = dev ? dev->card : nullptr;
    const bool slot_low = pc ? pc->regs.current_family != 0 : true;
    const u32 W = ctl ? gw2::cmd_word(slot_low, imem_get_instr_offset(ctl, gw2::INSTR_ERASE)) : 0;
    const dumap_du *du = &z->map->du[d->rec.du];
    const u64 col_bytes = z->erase_block_size / (z->mbi > 0 ? (u64)z->mbi : 1);
    u64 *w = (u64 *)m->rd_rqbuf;
    // A packet is two 64-bit words, 16 bytes, so a buffer of 128 bytes holds 8 packets.
    const u32 cap = m->rd_rqbuf_len / 16;
    u32 n = 0, issued = 0;
    for (u32 k = 0; k < r->num_cols && n < cap; k++) {
        const u8 ign = r->ign_flag[k];
        if (ign == 3) continue;
        const u32 col = r->cols[k];
        const dumap_col &dc = du->col[col];
        const u32 tag = tag_base + col;
        // The first packet alone carries the number of packets; the others carry 0. last_tag and
        // dep_type must be read here, before the lines below overwrite them with this erase.
        u64 w0 = gw2::erase_w0(tag, n == 0 ? count : 0, m->last_tag[col], dep_bits(r, m, col, tag),
                               dc.msl_in_ctl, dc.channel, dc.subchannel) |
                 mark;
        // A value of 3 was skipped above, so at most one of the two slots is switched off here.
        if (ign & 1) w0 |= gw2::W0_SLOT0_OFF;
        if (ign == 2) w0 |= gw2::W0_SLOT1_OFF;
        const u32 shift =
            ctl && ctl->ms_lba_bits[dc.msl_in_ctl] ? ctl->ms_lba_bits[dc.msl_in_ctl] : 26;
        // The subchannel takes the top two of the shift bits, above the block number: with shift
        // 26, subchannel 3 and RBN 0x100 give 0x3000100.
        const u32 A = ((dc.subchannel & 3) << (shift - 2)) | r->phys_loc.RBN;
        w[2 * n] = w0;
        w[2 * n + 1] = gw2::w1_nand(slot_low, W, A, 0);
        n++;
        m->last_tag[col] = tag;
        m->dep_type[col] = 1;
        m->last_op = MSC_REQ_OP_ERASE;
        issued |= 1u << col;
        diags_count_col(dev, d->rec.global, col, MSC_REQ_OP_ERASE);
        __atomic_add_fetch(&d->er_bytes_issued, col_bytes, __ATOMIC_RELAXED);
        if (col < SCH_COLS && m->wro.last_wb[col] && eb < m->wro.num_ebs)
            m->wro.last_wb[col][eb] = -1;
    }
    __atomic_add_fetch(&s->er_zone_bytes[m->rec.zone & 7], col_bytes * n, __ATOMIC_RELAXED);
    diags_count_zone_bytes(dev, z->zone_index, NDM_ZSTAT_FLASH_ER, col_bytes * n);
    // Set before the packets go out, so that the completion finds it. The tag base has its low
    // bits clear, which makes a column's bit the same as its stag's bit, the one process_err_resp
    // clears.
    if (mark) mrec(s, m, r->mtags[0])->fep_pend_stag_mask = issued;
    issue_op_to_hw(ctl, s, w, n * 16);
    if (s->rl) aggr_free_credits_and_wakeup_comp(s->rl, extra);
    return 0;
}

EndIO do_er_dcq_processing(msc_req *r)
{
    sch_dev_state *s = rq_dev(r);
    sch_mscb_state *m = rq_mscb(r);
    sch_mdb_state *d = rq_mdb(r);
    if (s && m && d) {
        sch_zone *z = s->zones[m->rec.zone];
        if (z->pemu) {
            // The lanes are asked of the DU; neither ign_flag nor the column statuses are looked
            // at here.
            bb_column_list l;
            du_lanes(z, d->rec.du, &l);
            pemu_update_pe_count(z->pemu, &l, {d->rec.du, r->phys_loc.RBN}, z->eb_rps_shift);
        }
    }
    consolidate_wr_status(r);
    const EndIO e = zio_req_back(r->zio, ENDIO_DONE);
    if (s) __atomic_add_fetch(&s->er_bytes_done, (u64)r->length, __ATOMIC_RELAXED);
    return e;
}

} // namespace ncxv2
