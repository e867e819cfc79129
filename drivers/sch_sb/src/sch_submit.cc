// Superbuffer submission. Every queued superbuffer goes through the queue
// of the write group of its DU; whoever wins the group's try-lock issues the
// queue's head entries in order. An entry that cannot go yet stays at the
// head and blocks the group until the next submission, a completion or the
// scheduler thread retries it. Reads and DMA skip the queues.
#include "sch_submit.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "fmm_log.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/sched.h"
#include "plat/panic.h"
#include "port_card.h"
#include "port_freeze.h"
#include "sch_comp.h"
#include "sch_decode.h"
#include "wbcache.h"
#include "sch_init.h"
#include "sch_services.h"

namespace ncxv3
{

int enable_esr = 1;
int do_submit_split = 1;
int submit_force_split = 0;

namespace
{

template <class T> T ld(const T *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T> void st(T *p, T v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <class T> T inc(T *p, T v = 1)
{
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
template <class T> bool cas(T *p, T old, T nw)
{
    return __atomic_compare_exchange_n(p, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

#define FOR_COLS(c, mask)                                                                          \
    for (u32 c = 0; c < NDM_MAX_COLS; c++)                                                         \
        if (((mask) >> c) & 1)

// The DUs of a submission record's mask below the zone's DU count.
#define FOR_DUS(du, s, zone)                                                                       \
    for (u32 w_ = 0; w_ < 3; w_++)                                                                 \
        for (u64 m_ = (s)->du_mask[w_]; m_; m_ &= m_ - 1)                                          \
            for (u32 du = w_ * 64 + (u32)__builtin_ctzll(m_); du < (u32)(zone)->num_dus; du = ~0u)

int du_first(const ndm_sub *s)
{
    return ndm_sub_first_du(s);
}

int du_count(const ndm_sub *s)
{
    return (int)ndm_sub_du_count(s);
}

bool du_in(const ndm_sub *s, u32 du)
{
    return du < NDM_MAX_DUS && ((s->du_mask[du / 64] >> (du % 64)) & 1);
}

u64 checked_cols(const ndm_sub *s, u32 du)
{
    const u64 cols = s->du_cols[du].cols;
    FMM_ASSERT(cols != 0);
    FMM_ASSERT(!(cols >> NDM_MAX_COLS));
    return cols;
}

// The scratch a submission record belongs to (its generator flags).
const ndm_scratch *scratch_of(const ndm_sub *s)
{
    static_assert(std::is_standard_layout_v<ndm_scratch>);
    return reinterpret_cast<const ndm_scratch *>(reinterpret_cast<const char *>(s) -
                                                 offsetof(ndm_scratch, sub));
}

// The metadata block is one block: a two-plane write takes two of the
// column's own.
bool is_direct(const zone_desc *zone, const ndm_sub *s)
{
    const u32 f = scratch_of(s)->flags;
    return zone->has_meta_blk && (f & NDM_GEN_META) && !(f & NDM_GEN_TWO_PLANE);
}

u8 *pending_byte(sch_state *ss)
{
    return reinterpret_cast<u8 *>(&ss->work) + 4;
}
u8 *overload_byte(sch_state *ss)
{
    return reinterpret_cast<u8 *>(&ss->work) + 5;
}

// ---- queues (peek and take only under the group's try-lock)

void duq_push(wrgrp_state *wg, sbobj *o)
{
    inc(&wg->queued);
    mpscq_append(&wg->q, &o->node);
}

void ndm_duq_dequeue(wrgrp_state *wg, sbobj *o)
{
    inc(&wg->queued, (u32)-1);
    mpscq_node *n = mpscq_take(&wg->q);
    FMM_ASSERT(n == &o->node);
}

bool wg_trylock(wrgrp_state *wg, void *caller)
{
    if (xchg(&wg->sub_busy, 1u) != 0) return false;
    WRITE_ONCE(wg->sub_owner, (u32)smp_processor_id());
    WRITE_ONCE(wg->sub_caller, caller);
    return true;
}

void wg_unlock(wrgrp_state *wg)
{
    WRITE_ONCE(wg->sub_owner, NDM_OWNER_FREE);
    WRITE_ONCE(wg->sub_caller, (void *)nullptr);
    st(&wg->sub_busy, 0u);
}

void set_pending(dev_instance *dev, int du)
{
    sch_state *ss = dev->sch_state;
    if (!ss) return;
    (void)xchg(&ss->du_pending[du], (u8)1);
    (void)xchg(pending_byte(ss), (u8)1);
}

void wake_sch(dev_instance *dev)
{
    common_sb *pool = dev->sb_pool;
    if (!pool) return;
    // The scheduler thread parks on a frozen drive: once the card is gone
    // the completion thread issues what waits for it, and must hear of it
    // now rather than at its next idle time-out.
    if (READ_ONCE(pool->card_gone)) {
        wake_up(&pool->compq_wait);
        return;
    }
    if (pool->sch_task && current == pool->sch_task) return;
    if (!ld(&pool->sch_awake)) wake_up(&pool->sch_wait);
}

// ---- write-SRAM blocks (under the write group's spinlock)

// A block outside the table is never free: nothing can be written through it.
bool blk_free(scb_state *scb, u32 col, u32 rel)
{
    const wr_sram_entry *e = scb_col_wrsram_entry(scb, col, rel);
    return e && __atomic_load_n(&e->state, __ATOMIC_ACQUIRE) == 0;
}

// Chooses blocks for every column of `cols` into s->rel; -EBUSY when one
// has none (nothing is left taken then). The metadata block is claimed here:
// the DUs sharing it on a slice and channel are in other write groups, whose
// locks a check would not exclude. Columns of one DU that meet in one entry
// claim it once.
int choose_blocks(zone_desc *zone, scb_state *scb, ndm_sub *s, u64 cols)
{
    const bool meta = is_direct(zone, s);
    wr_sram_entry *held[NDM_MAX_COLS];
    u32 n = 0;
    FOR_COLS(c, cols)
    {
        if (meta) {
            const u32 rel = (u32)zone->meta_blk;
            wr_sram_entry *e = scb_col_wrsram_entry(scb, c, rel);
            bool mine = false;
            for (u32 i = 0; i < n && !mine; i++)
                mine = held[i] == e;
            if (!mine) {
                if (!claim_scb_col_wrsram(scb, c, rel)) {
                    for (u32 i = 0; i < n; i++)
                        __atomic_store_n(&held[i]->state, 0u, __ATOMIC_RELEASE);
                    return -EBUSY;
                }
                held[n++] = e;
            }
            s->rel[c] = (u8)rel;
        } else if (s->two_plane) {
            if (!blk_free(scb, c, 0) || !blk_free(scb, c, 1)) return -EBUSY;
            s->rel[c] = 0;
        } else {
            u32 r = 0;
            while (r < scb->wrgrp->planes && !blk_free(scb, c, r))
                r++;
            if (r >= scb->wrgrp->planes) return -EBUSY;
            s->rel[c] = (u8)r;
        }
    }
    return 0;
}

// The metadata block is already taken by choose_blocks.
void mark_blocks(zone_desc *zone, scb_state *scb, const ndm_sub *s, u64 cols)
{
    if (is_direct(zone, s)) return;
    FOR_COLS(c, cols)
    {
        set_scb_col_wrsram_state(scb, c, s->rel[c], 1u);
        if (s->two_plane) set_scb_col_wrsram_state(scb, c, s->rel[c] + 1u, 1u);
    }
}

// ---- commands

u32 op_word(dev_instance *dev, u32 planes)
{
    return ctl_regs(&dev->card->controllers[0])->op_cmd_words[planes == 2 ? 7 : 6];
}

u32 row_bits(dev_instance *dev)
{
    return ctl_regs(&dev->card->controllers[0])->lba_bits[0][0];
}

// The program command of a column: DW start (0x8000, the SRAM block
// announced) or a back-end program (0x8400 with the write credit).
sb_cmd prog_cmd(scb_state *scb, u32 c, const ndm_sub *s, bool back_end)
{
    dev_instance *dev = scb->dev;
    const col_desc *cd = &scb->cols[c];
    const ndm_col_target *t = &s->tgt[c];
    u64 w0 = 8 | (u64)(cd->pos & 0xFF) << 16;
    if (cd->channel > 3)
        w0 |= 0x3FFull << 24;
    else
        w0 |= (u64)(cd->channel & 3) << 31;
    if (back_end) w0 |= (u64)(READ_ONCE(dev->wr_credit) & 0xFF) << 8;
    w0 |= (u64)(back_end ? 0x84 : 0x80) << 56;
    u32 lo = get_scb_col_be_wrsram_blk(scb, c, s->rel[c] + (u32)t->first_plane) |
             op_word(dev, t->planes);
    if (!back_end) lo |= 0x40000000u;
    const u32 hi = (cd->subchannel << (row_bits(dev) - 2)) | 0x80000000u | t->page_row;
    return {w0, (u64)hi << 32 | lo};
}

void set_skip(sb_cmd *cmds, u32 first, u32 last, bool on)
{
    for (u32 i = first; i <= last && i < SBE_CMD_SLOTS; i++)
        cmds[i].q1 = on ? cmds[i].q1 | NDM_CMD_SKIP : cmds[i].q1 & ~NDM_CMD_SKIP;
}

void obj_skip(superbuf *carrier, const sbobj *o, bool on)
{
    // A range whose first index is 0 is empty: group 1 starts at slot 32.
    if (o->r1_first) set_skip(carrier->cmds, o->r1_first, o->r1_last, on);
    if (o->r2_first) set_skip(carrier->cmds, o->r2_first, o->r2_last, on);
}

// Adds one write-SRAM block to the address of a command whose column
// writes into relative block 1.
void add_blk(u64 *w, u32 col, const u8 *rel, const u8 *planes)
{
    FMM_ASSERT(col < NDM_MAX_COLS);
    FMM_ASSERT(rel[col] <= 1 && planes[col] != 0);
    if (rel[col] != 1) return;
    const u64 f = ((*w >> 24) + NDM_SRAM_BLK_WORDS) & 0xFFFFFF;
    *w = (*w & ~(0xFFFFFFull << 24)) | f << 24;
}

void adjust_sram_offset(scb_state *scb, sb_cmd *cmds, u32 first, u32 last, const u8 *rel,
                        const u8 *planes)
{
    for (u32 i = first; i <= last && i < SBE_CMD_SLOTS; i++) {
        const u32 op = (u32)(cmds[i].q1 >> 48) & ~0x200u;
        if (op == 0x8000 || op == 0x2000 || op == 0x2028) {
            add_blk(&cmds[i].q1, scb->pos_to_col[(cmds[i].q1 >> 16) & 0xFF], rel, planes);
        } else if (op == 0x7000) {
            add_blk(&cmds[i].q1, scb->pos_to_col[(cmds[i].q1 >> 16) & 0xFF], rel, planes);
            add_blk(&cmds[i].q2, scb->pos_to_col[(cmds[i].q2 >> 16) & 0xFF], rel, planes);
        }
    }
}

u64 db_counts(u32 cg0, u32 cg1, u32 cg2)
{
    return (u64)cg0 << SBE_DB_CG0_SHIFT | (u64)cg1 << SBE_DB_CG1_SHIFT |
           (u64)cg2 << SBE_DB_CG2_SHIFT;
}

void ring(zone_desc *zone, superbuf *sb, u64 db)
{
    int rc = submit_superbuf(zone->dev->sb_pool, sb, db);
    FMM_ASSERT(rc == 0);
}

superbuf *chain_member(superbuf *head, u32 i)
{
    return i ? sb_scratch(head)->chain[i] : head;
}

u32 chain_members(superbuf *head)
{
    const u8 n = sb_scratch(head)->chain_len;
    return n ? n : 1;
}

int invalid_state(scb_state *scb, u32 c, u32 state)
{
    printk("SCB %d, Col %d: Invalid state %d\n", (int)scb->du_index, (int)c, (int)state);
    return -EINVAL;
}

// ---- reads

u32 rdq_of(zone_desc *zone, u32 du)
{
    return zone->scbs[du].mscb->index % NDM_RD_QUEUES;
}

u32 choose_rd_q(zone_desc *zone, const ndm_sub *s)
{
    const int first = du_first(s);
    FMM_ASSERT(first >= 0 && first < zone->num_dus);
    const u32 q1 = rdq_of(zone, (u32)first);
    int more[2] = {-1, -1};
    int found = 0;
    for (u32 d = (u32)first + 1; d < 32 && found < 2; d++)
        if (du_in(s, d) && d < zone->num_dus) more[found++] = (int)d;
    rd_q *qs = zone->rdq;
    if (more[0] < 0 || rdq_of(zone, (u32)more[0]) == q1) {
        inc(&qs[q1].stat_first);
        return q1;
    }
    const u32 cand[3] = {q1, rdq_of(zone, (u32)more[0]),
                         more[1] >= 0 ? rdq_of(zone, (u32)more[1]) : q1};
    u32 best = cand[0];
    for (u32 k = 1; k < 3; k++)
        if (atomic_read(&qs[cand[k]].outstanding) < atomic_read(&qs[best].outstanding))
            best = cand[k];
    inc(&qs[best].stat_balanced);
    return best;
}

int submit_read(zone_desc *zone, sbobj *obj)
{
    superbuf *head = obj->sb;
    ndm_sub *hs = sb_sub(head);
    const u32 n = chain_members(head);
    inc(&hs->issued, n);
    // Members served from memory count as finished before any doorbell:
    // the controller may finish what it was given, and with it the whole
    // request, before the ringer is back. What rings is chosen first, and
    // nothing of the chain is read after the last doorbell.
    superbuf *to_ring[NDM_CHAIN_MAX];
    u32 rings = 0;
    for (u32 i = 0; i < n; i++) {
        superbuf *m = chain_member(head, i);
        ndm_sub *ms = sb_sub(m);
        m->hdr.zone = zone;
        FMM_ASSERT(du_first(ms) >= 0);
        const u16 *cnt = m->hdr.cmd_cnt;
        if (!(ms->rd_flags & NDM_RD_CTRL) || cnt[1] == 0) {
            inc(&hs->finished);
            continue;
        }
        FMM_ASSERT(cnt[0] || cnt[1] || cnt[2] || cnt[3]);
        to_ring[rings++] = m;
    }
    if (!rings) {
        update_schannel_stats(head, zone, 0);
        free_sb_resource_without_submit(zone, head);
        return 0;
    }
    for (u32 r = 0; r < rings; r++) {
        superbuf *m = to_ring[r];
        ndm_sub *ms = sb_sub(m);
        const u16 *cnt = m->hdr.cmd_cnt;
        const bool raw = ms->read_mode == 1;
        FOR_DUS(du, ms, zone)
        {
            if (raw) ms->raw_seen[du] = ms->du_cols[du].raw;
            scb_state *scb = &zone->scbs[du];
            // The column's commit is being rung: the read must follow it.
            FOR_COLS(c, ms->du_cols[du].cols)
            while (ld(&scb->wr[c].commit_pending))
                msleep(1);
        }
        FMM_ASSERT(cnt[1] <= NDM_SB_CMDS);
        const u32 q = choose_rd_q(zone, ms);
        const u64 db = db_counts(0, cnt[1], cnt[2]) | (u64)q << 20;
        ms->rd_db = db;
        m->hdr.rd_q = (u8)q;
        // Counted before the ring, so that the completion never finds the
        // queue's count below what it takes off.
        atomic_inc(&zone->rdq[q].outstanding);
        if (!raw) {
            ring(zone, m, db);
            continue;
        }
        // Once rung, the last member may complete and be reused before the
        // columns are released: what to release is taken first.
        u16 release[NDM_MAX_DUS] = {};
        FOR_DUS(du, ms, zone)
        release[du] = ms->raw_seen[du];
        ring(zone, m, db);
        for (u32 du = 0; du < zone->num_dus; du++) {
            if (!release[du]) continue;
            scb_state *scb = &zone->scbs[du];
            spin_lock(&scb->col_lock);
            FOR_COLS(c, release[du])
            inc(&scb->rd[c].rd_inprog, (u32)-1);
            spin_unlock(&scb->col_lock);
        }
    }
    return 0;
}

// ---- DW start, DW commit

scb_state *get_related_scb_state(scb_state *scb)
{
    mscb_state *ms = scb->mscb;
    if (ms->num_dus == 1) return scb;
    for (u32 i = 0; i < ms->num_dus; i++)
        if (ms->dus[i] && ms->dus[i]->du_index != scb->du_index) return ms->dus[i];
    FMM_ASSERT(!"no other DU in the MSCB");
    return scb;
}

// A column whose DW-start the card refused holds nothing open there: once
// no write or commit of that start is on its way, a new DW-start takes it.
// (Its owner's commit, queued ahead of the new start, would have freed it.)
bool refused_col_idle(scb_state *scb, scb_state *rel_scb, u32 c)
{
    const col_wr_state &w = scb->wr[c];
    return (rel_scb == scb || rel_scb->wr[c].state == COL_FREE) && !ld(&w.commit_pending) &&
           atomic_read(&w.dw_issued) == atomic_read(&w.dw_done) && !ld(&scb->rd[c].rd_inprog);
}

// Under the write group's lock: the refused columns among `cols` let go of
// their write-SRAM blocks and are free again.
void take_refused_cols(scb_state *scb, u64 cols)
{
    FOR_COLS(c, cols)
    {
        col_wr_state &w = scb->wr[c];
        if (w.state != COL_OPEN || !w.refused) continue;
        for (u32 k = 0; k < scb->planes[c]; k++)
            set_scb_col_wrsram_state(scb, c, w.rel_blk + k, 0u);
        scb->planes[c] = 0;
        w.state = COL_FREE;
        w.open_wb = -1;
        w.refused = 0;
        atomic_set(&w.dw_issued, 0);
        atomic_set(&w.dw_done, 0);
    }
}

int submit_dwstart(zone_desc *zone, sbobj *obj)
{
    superbuf *sb = obj->sb;
    ndm_sub *s = sb_sub(sb);
    FMM_ASSERT(du_count(s) == 1);
    const u32 du = (u32)du_first(s);
    scb_state *scb = &zone->scbs[du];
    scb_state *rel_scb = get_related_scb_state(scb);
    const u64 cols = checked_cols(s, du);
    if (wbcache_setup_room(zone, scb, sb)) return -EBUSY;
    wrgrp_state *wg = scb->wrgrp;
    spin_lock(&wg->lock);
    int rc = ld(&scb->mscb->one) ? 0 : -EBUSY;
    FOR_COLS(c, cols)
    {
        if (rc) break;
        const u32 state = scb->wr[c].state;
        if (state == COL_FREE)
            rc = rel_scb->wr[c].state == COL_FREE ? 0 : -EBUSY;
        else if (state == COL_COMMITTING)
            rc = -EBUSY;
        else if (state == COL_OPEN && scb->wr[c].refused)
            rc = refused_col_idle(scb, rel_scb, c) ? 0 : -EBUSY;
        else
            rc = invalid_state(scb, c, state);
    }
    if (!rc) take_refused_cols(scb, cols);
    if (!rc) rc = choose_blocks(zone, scb, s, cols);
    if (rc) {
        spin_unlock(&wg->lock);
        return rc;
    }
    u32 k = sb->hdr.cmd_cnt[0];
    FOR_COLS(c, cols)
    {
        FMM_ASSERT(k < SBE_CMD_SLOTS && k < sbe_group_max[0]);
        sb->cmds[sbe_group_first[0] + k++] = prog_cmd(scb, c, s, false);
        const ndm_col_target *t = &s->tgt[c];
        scb->wr[c].open_wb = t->wb;
        scb->wr[c].open_eb = t->eb;
        scb->wr[c].rel_blk = s->rel[c];
        scb->planes[c] = t->planes;
        scb->wr[c].state = COL_DW_STARTED;
        // Readers look at the open erase block without the group lock.
        WRITE_ONCE(scb->rsub[c].started, 1u);
        WRITE_ONCE(scb->rsub[c].rel, s->rel[c]);
        WRITE_ONCE(scb->rsub[c].planes, t->planes);
        WRITE_ONCE(scb->rsub[c].eb, t->eb - (s32)t->first_plane);
        WRITE_ONCE(scb->rd[c].open_wb, t->wb);
    }
    mark_blocks(zone, scb, s, cols);
    spin_unlock(&wg->lock);
    // Test point "sch_meta_dw_start_refused": the card refuses the last
    // column's start of a metadata-block DW start (a row past every die),
    // as it refuses a start it cannot open.
    if (is_direct(zone, s) && plat::fault_hit("sch_meta_dw_start_refused"))
        sb->cmds[sbe_group_first[0] + k - 1].q2 |= 1ull << 62;
    wbcache_setup_cacheable(zone, scb, sb);
    sb->hdr.cmd_cnt[0] = (u16)k;
    ndm_duq_dequeue(wg, obj);
    ring(zone, sb, db_counts(k, 0, 0));
    return 0;
}

int submit_dwcommit(zone_desc *zone, sbobj *obj)
{
    superbuf *sb = obj->sb;
    ndm_sub *s = sb_sub(sb);
    FMM_ASSERT(du_count(s) == 1);
    const u32 du = (u32)du_first(s);
    scb_state *scb = &zone->scbs[du];
    const u64 cols = checked_cols(s, du);
    wrgrp_state *wg = scb->wrgrp;
    spin_lock(&scb->col_lock);
    spin_lock(&wg->lock);
    int rc = 0;
    FOR_COLS(c, cols)
    {
        if (rc) break;
        FMM_ASSERT(scb->wr[c].open_wb == s->tgt[c].wb);
        FMM_ASSERT(scb->wr[c].open_eb == s->tgt[c].eb);
        const u32 state = scb->wr[c].state;
        if (state == COL_DW_STARTED)
            rc = -EBUSY;
        else if (state == COL_OPEN)
            rc = ld(&scb->rd[c].rd_inprog) ||
                         atomic_read(&scb->wr[c].dw_issued) != atomic_read(&scb->wr[c].dw_done)
                     ? -EBUSY
                     : 0;
        else
            rc = invalid_state(scb, c, state);
    }
    if (!rc && !cas(&scb->mscb->one, 1u, 0u)) rc = -EBUSY;
    if (rc) {
        spin_unlock(&wg->lock);
        spin_unlock(&scb->col_lock);
        return rc;
    }
    FOR_COLS(c, cols)
    {
        scb->wr[c].state = COL_COMMITTING;
        WRITE_ONCE(scb->rsub[c].started, 0u);
        WRITE_ONCE(scb->rsub[c].planes, (u8)0);
        WRITE_ONCE(scb->rd[c].open_wb, -1);
        st(&scb->wr[c].commit_pending, 1u);
    }
    spin_unlock(&wg->lock);
    spin_unlock(&scb->col_lock);
    const u64 db = db_counts(sb->hdr.cmd_cnt[0], 0, 0) | (enable_esr ? SBE_DB_EARLY_COMMIT : 0);
    ndm_duq_dequeue(wg, obj);
    ring(zone, sb, db);
    FOR_COLS(c, cols)
    (void)cas(&scb->wr[c].commit_pending, 1u, 0u);
    return 0;
}

// ---- DW writes

// `with_cols` false leaves the copy's columns empty: the entry is at the
// engine already, and its completion clears them on the source meanwhile.
void copy_obj(sbobj *to, const sbobj *from, superbuf *owner, u32 state, bool with_cols)
{
    to->sb = owner;
    memcpy(to->col_cmds, from->col_cmds, sizeof(to->col_cmds));
    to->du = from->du;
    to->idx = from->idx;
    to->cols = with_cols ? from->cols : 0;
    memcpy(to->wb, from->wb, sizeof(to->wb));
    // A queued entry's blocks are chosen when it is issued, by whichever
    // thread issues it (which then copies them); reading them before would
    // race that choice.
    if (state == SBOBJ_QUEUED) {
        memset(to->rel, 0, sizeof(to->rel));
        memset(to->planes, 0, sizeof(to->planes));
    } else {
        memcpy(to->rel, from->rel, sizeof(to->rel));
        memcpy(to->planes, from->planes, sizeof(to->planes));
    }
    to->r1_first = from->r1_first;
    to->r1_last = from->r1_last;
    to->r2_first = from->r2_first;
    to->r2_last = from->r2_last;
    to->state = state;
}

// The copy that carries a parent's further entries while the parent is
// at the engine.
void make_split_copy(zone_desc *zone, superbuf *p, superbuf *copy)
{
    ndm_scratch *ps = sb_scratch(p), *cs = sb_scratch(copy);
    memcpy(copy->cmds, p->cmds, sizeof(copy->cmds));
    memcpy(copy->hdr.cmd_cnt, p->hdr.cmd_cnt, sizeof(copy->hdr.cmd_cnt));
    const u32 nobj = ld(&ps->sub.objs_queued);
    for (u32 j = 0; j < nobj && j < NDM_SB_OBJS; j++) {
        const u32 state = ld(&sb_obj(p, j)->state);
        copy_obj(sb_obj(copy, j), sb_obj(p, j), copy, state,
                 state != SBOBJ_ISSUED && state != SBOBJ_DONE);
    }
    cs->sub.objs_queued = nobj;
    cs->dma_maps = ps->dma_maps;
    memcpy(cs->maps, ps->maps, sizeof(cs->maps[0]) * min_t(u32, ps->dma_maps, NDM_DMA_MAPS_MAX));
    cs->sub.two_plane = ps->sub.two_plane;
    cs->flags = ps->flags;
    memcpy(cs->sub.du_mask, ps->sub.du_mask, sizeof(cs->sub.du_mask));
    cs->sub.comp_node = ps->sub.comp_node;
    cs->sub.comp_q = ps->sub.comp_q;
    copy->hdr.sb_type_tag = SB_TYPE_DW_WRITE;
    copy->hdr.zone = zone;
    cs->chain_head = copy;
    cs->chain[0] = copy;
    cs->chain_len = 1;
    cs->split_from = p;
}

// Takes P's entries off the head of a queue while they are there.
void take_run(wrgrp_state *wg, superbuf *p, u64 *mask)
{
    while (mpscq_node *n = mpscq_peek(&wg->q)) {
        sbobj *o = qentry_to_sbobj(n);
        if (o->sb != p || ld(&o->state) != SBOBJ_QUEUED) break;
        *mask |= 1ull << o->idx;
        ndm_duq_dequeue(wg, o);
    }
}

// Marks P's entries of `mask` issued, skips the others' commands in the
// carrier and rings it.
void issue_dw(zone_desc *zone, superbuf *p, superbuf *carrier, u64 mask, bool direct)
{
    ndm_sub *ps = sb_sub(p);
    superbuf *head = sb_scratch(p)->chain_head ? sb_scratch(p)->chain_head : p;
    ndm_sub *hs = sb_sub(head);
    FMM_ASSERT(mask != 0);
    const u32 nobj = min_t(u32, ld(&ps->objs_queued), NDM_SB_OBJS);
    u32 cg1 = 0, cg2 = 0;
    for (u32 j = 0; j < nobj; j++) {
        sbobj *o = sb_obj(p, j);
        sbobj *co = sb_obj(carrier, j);
        if (o->r1_first) cg1 += o->r1_last - o->r1_first + 1u;
        if (o->r2_first) cg2 += o->r2_last - o->r2_first + 1u;
        if (!((mask >> j) & 1)) {
            obj_skip(carrier, o, true);
            continue;
        }
        FMM_ASSERT(ld(&o->state) == SBOBJ_QUEUED && o->cols != 0);
        FMM_ASSERT(!(o->cols >> NDM_MAX_COLS));
        scb_state *scb = &zone->scbs[o->du];
        bool rel1 = false;
        spin_lock(&scb->wrgrp->lock);
        FOR_COLS(c, o->cols)
        {
            FMM_ASSERT(scb->wr[c].open_wb == o->wb[c]);
            FMM_ASSERT(scb->wr[c].state == COL_DW_STARTED || scb->wr[c].state == COL_OPEN);
            o->rel[c] = scb->wr[c].rel_blk;
            o->planes[c] = scb->planes[c];
            rel1 |= o->rel[c] == 1;
            atomic_inc(&scb->wr[c].dw_issued);
        }
        spin_unlock(&scb->wrgrp->lock);
        st(&o->state, SBOBJ_ISSUED);
        if (co != o) copy_obj(co, o, carrier, SBOBJ_ISSUED, true);
        const bool as_generated = nobj == 1 && !rel1 && ld(&hs->last_queued);
        if (!as_generated) {
            obj_skip(carrier, o, false);
            if (rel1 && !direct) {
                if (o->r1_first)
                    adjust_sram_offset(scb, carrier->cmds, o->r1_first, o->r1_last, o->rel,
                                       o->planes);
                if (o->r2_first)
                    adjust_sram_offset(scb, carrier->cmds, o->r2_first, o->r2_last, o->rel,
                                       o->planes);
            }
        }
        wbcache_cache_data(zone, p, o, 0, nullptr);
    }
    u64 db = (u64)cg1 << SBE_DB_CG1_SHIFT;
    if (cg2) db |= (u64)cg2 << SBE_DB_CG2_SHIFT;
    sb_scratch(carrier)->sub.issue_mask = mask;
    ring(zone, carrier, db);
}

int submit_dwwrite(zone_desc *zone, sbobj *obj)
{
    superbuf *p = obj->sb;
    ndm_sub *ps = sb_sub(p);
    superbuf *head = sb_scratch(p)->chain_head ? sb_scratch(p)->chain_head : p;
    const bool direct = sb_sub(head)->direct;
    superbuf *carrier = p;
    if (!cas(&ps->in_flight, 0u, 1u)) {
        if (!READ_ONCE(do_submit_split)) return -EBUSY;
        if (!cas(&ps->split, 0u, 1u)) return -EBUSY;
        // From here a failure keeps the split word: P's further entries
        // then wait for P itself.
        if (!READ_ONCE(submit_force_split) && !ld(&sb_sub(head)->last_queued)) return -EBUSY;
        carrier = get_early_sb_nonblock(zone->dev->sb_pool, -1);
        if (!carrier) return -EBUSY;
        make_split_copy(zone, p, carrier);
    }
    u64 mask = 1ull << obj->idx;
    wrgrp_state *taken[NDM_SB_OBJS];
    u32 ntaken = 0;
    if (!direct) {
        const u32 own = zone->scbs[obj->du].wrgrp_index;
        ndm_duq_dequeue(&zone->wrgrps[own], obj);
        u64 held[3] = {};
        const u32 nobj = min_t(u32, ld(&ps->objs_queued), NDM_SB_OBJS);
        // The caller's own group first (its try-lock is the caller's), then
        // the others whose try-lock is free now.
        for (u32 pass = 0; pass < 2; pass++) {
            for (u32 j = 0; j < nobj; j++) {
                sbobj *o = sb_obj(p, j);
                if (j == obj->idx || ld(&o->state) != SBOBJ_QUEUED) continue;
                const u32 g = zone->scbs[o->du].wrgrp_index;
                if ((pass == 0) != (g == own) || ((held[g / 64] >> (g % 64)) & 1)) continue;
                wrgrp_state *wg = &zone->wrgrps[g];
                if (g != own) {
                    if (!wg_trylock(wg, __builtin_return_address(0))) continue;
                    taken[ntaken++] = wg;
                }
                held[g / 64] |= 1ull << (g % 64);
                take_run(wg, p, &mask);
            }
        }
        held[own / 64] |= 1ull << (own % 64);
        for (u32 w = 0; w < 3; w++)
            __atomic_fetch_or(&ps->wrgrps[w], held[w], __ATOMIC_RELAXED);
    }
    issue_dw(zone, p, carrier, mask, direct);
    for (u32 i = 0; i < ntaken; i++)
        wg_unlock(taken[i]);
    return 0;
}

} // namespace

namespace
{

// ---- non-EWT writes

int submit_non_ewt_write_be(zone_desc *zone, sbobj *obj)
{
    superbuf *sb = obj->sb;
    ndm_sub *s = sb_sub(sb);
    if (ld(&s->finished) != ld(&s->issued)) return -EBUSY;
    const u32 du = (u32)du_first(s);
    scb_state *scb = &zone->scbs[du];
    if (!cas(&scb->mscb->one, 1u, 0u)) return -EBUSY;
    FMM_ASSERT(s->be_pending);
    const u64 cols = checked_cols(s, du);
    u32 k = 0;
    FOR_COLS(c, cols)
    sb->cmds[sbe_group_first[2] + k++] = prog_cmd(scb, c, s, true);
    sb->hdr.cmd_cnt[2] = (u16)k;
    sb->hdr.cmd_cnt[1] = 0;
    s->be_pending = 0;
    sb_scratch(sb)->g2_issued = 1;
    ndm_duq_dequeue(scb->wrgrp, obj);
    ring(zone, sb, db_counts(0, 0, k) | (enable_esr ? SBE_DB_EARLY_PROGRAM : 0));
    return 0;
}

// ---- erase, alternate locations, DMA

int submit_other(zone_desc *zone, sbobj *obj)
{
    superbuf *sb = obj->sb;
    ndm_duq_dequeue(zone->scbs[obj->du].wrgrp, obj);
    if (!sb->hdr.cmd_cnt[1]) {
        free_sb_resource_without_submit(zone, sb);
        return 0;
    }
    ring(zone, sb, db_counts(0, sb->hdr.cmd_cnt[1], 0));
    return 0;
}

int submit_sram_clear(zone_desc *zone, sbobj *obj)
{
    superbuf *sb = obj->sb;
    FMM_ASSERT(sb->hdr.cmd_cnt[1] <= NDM_SB_CMDS);
    ring(zone, sb, db_counts(0, sb->hdr.cmd_cnt[1], 0));
    return 0;
}

bool queued_type(u32 tag)
{
    switch (tag) {
    case SB_TYPE_DW_START:
    case SB_TYPE_DW_COMMIT:
    case SB_TYPE_DW_WRITE:
    case SB_TYPE_ERASE:
    case SB_TYPE_NOEWT:
    case SB_TYPE_ALT_SET:
    case SB_TYPE_ALT_SCAN:
        return true;
    default:
        return false;
    }
}

// A card that is gone frees nothing it holds: a non-EWT write that has
// not yet taken its write-SRAM blocks could wait for them for good. It
// fails here, before it holds anything, as if the card had failed it; all
// that come after it fail too, so the erase blocks' write order holds.
bool fail_unissued(zone_desc *zone, sbobj *o)
{
    superbuf *sb = o->sb;
    common_sb *pool = zone->dev->sb_pool;
    if (!pool || !READ_ONCE(pool->card_gone)) return false;
    if (sb->hdr.sb_type_tag != SB_TYPE_NOEWT || sb_sub(sb)->fe_issued) return false;
    ndm_duq_dequeue(zone->scbs[o->du].wrgrp, o);
    sb_state_or(sb, SB_STATE_ERROR);
    sb_scratch(sb)->card_lost = 1;
    free_sb_resource_without_submit(zone, sb);
    return true;
}

// The try-lock loop: the head entries in order until one cannot go.
int issue_loop(zone_desc *zone, wrgrp_state *wg, bool from_sch, bool *retry)
{
    int n = 0;
    *retry = false;
    while (mpscq_node *node = mpscq_peek(&wg->q)) {
        sbobj *o = qentry_to_sbobj(node);
        const bool r = sb_scratch(o->sb)->flags & NDM_GEN_RETRY_SCH;
        zone_desc *z = from_sch ? o->sb->hdr.zone : zone;
        if (fail_unissued(z, o)) {
            n++;
            continue;
        }
        const int rc = ndm_submit(z, o);
        FMM_ASSERT(rc != -EINVAL);
        if (rc) {
            *retry = r;
            break;
        }
        n++;
    }
    return n;
}

int trylock_sch_zone(dev_instance *dev, zone_desc *zone, int du)
{
    wrgrp_state *wg = zone->scbs[du].wrgrp;
    if (!wg_trylock(wg, __builtin_return_address(0))) {
        set_pending(dev, du);
        return 0;
    }
    bool retry;
    const int n = issue_loop(zone, wg, true, &retry);
    wg_unlock(wg);
    if (retry) mark_du_pending(zone, du);
    return n;
}

void submit_dw(superbuf *sb, zone_desc *zone, u32 flags)
{
    ndm_scratch *sc = sb_scratch(sb);
    FMM_ASSERT(!sc->chain_head || sc->chain_head == sb);
    ndm_sub *hs = &sc->sub;
    hs->direct = is_direct(zone, hs);
    const u32 n = chain_members(sb);
    for (u32 i = hs->next_member; i < n; i++) {
        hs->next_member = (u8)i;
        superbuf *m = chain_member(sb, i);
        ndm_sub *ms = sb_sub(m);
        // Every object the member holds goes now (one per DU it writes):
        // one a call would leave the member's later DUs unwritten while its
        // completion still reported success. All are counted before the
        // first is pushed, so an issuer sees the member whole.
        const u32 first = ms->next_obj;
        u32 end = first;
        while (end < NDM_SB_OBJS && ld(&sb_obj(m, end)->state) == SBOBJ_QUEUED) {
            sbobj *o = sb_obj(m, end);
            o->sb = m;
            o->idx = (u8)end;
            FMM_ASSERT(o->du < zone->num_dus);
            end++;
        }
        if (end == first) continue;
        ms->next_obj = (u8)end;
        for (u32 j = first; j < end; j++)
            count_du_op(zone, sb_obj(m, j)->du, DU_CTR_SUBMITTED, sb_stats_type(m));
        m->hdr.zone = zone;
        for (u32 j = first; j < end; j++) {
            inc(&ms->objs_queued);
            inc(&hs->dw_queued);
        }
        if (i == n - 1 && (flags & NDM_SUBMIT_CHAIN)) st(&hs->last_queued, (u8)1);
        // Once the last entry is pushed the chain can complete and its
        // superbuffers go back: nothing of them is read after a push.
        const bool direct = hs->direct;
        for (u32 j = first; j < end; j++) {
            sbobj *o = sb_obj(m, j);
            const u32 du = o->du;
            if (direct) {
                const int rc = ndm_submit(zone, o);
                FMM_ASSERT(rc == 0);
            } else {
                duq_push(zone->scbs[du].wrgrp, o);
            }
            ndm_submit_next_trylock(zone, du);
        }
    }
}

} // namespace

sbobj *sb_obj(superbuf *sb, u32 i)
{
    FMM_ASSERT(i < NDM_SB_OBJS);
    ndm_scratch *sc = sb_scratch(sb);
    return i ? &sc->sub.more[i - 1] : &sc->obj;
}

int submit_non_ewt_write_fe(superbuf *sb, zone_desc *zone)
{
    ndm_sub *s = sb_sub(sb);
    const int d = du_first(s);
    FMM_ASSERT(d >= 0);
    scb_state *scb = &zone->scbs[d];
    const u64 cols = checked_cols(s, (u32)d);
    if (wbcache_setup_room(zone, scb, sb)) return -EBUSY;
    wrgrp_state *wg = scb->wrgrp;
    spin_lock(&wg->lock);
    if (choose_blocks(zone, scb, s, cols)) {
        spin_unlock(&wg->lock);
        return -EBUSY;
    }
    bool moved = false;
    FOR_COLS(c, cols)
    {
        FMM_ASSERT(s->tgt[c].planes != 0);
        moved |= s->rel[c] != 0;
    }
    mark_blocks(zone, scb, s, cols);
    spin_unlock(&wg->lock);
    const u32 n = chain_members(sb);
    if (moved && !is_direct(zone, s)) {
        u8 planes[NDM_MAX_COLS];
        for (u32 c = 0; c < NDM_MAX_COLS; c++)
            planes[c] = s->tgt[c].planes;
        for (u32 i = 0; i < n; i++) {
            superbuf *m = chain_member(sb, i);
            const u32 cnt = m->hdr.cmd_cnt[1];
            FMM_ASSERT(cnt <= NDM_SB_CMDS);
            if (cnt)
                adjust_sram_offset(scb, m->cmds, sbe_group_first[1], sbe_group_first[1] + cnt - 1,
                                   s->rel, planes);
        }
    }
    // The back end programs what the front end brought in.
    s->be_pending = 1;
    s->fe_issued = 1;
    wbcache_setup_cacheable(zone, scb, sb);
    inc(&s->issued, n);
    for (u32 i = 0; i < n; i++) {
        superbuf *m = chain_member(sb, i);
        wbcache_cache_data(zone, m, sb_obj(m, 0), 1, nullptr);
        m->hdr.zone = zone;
        const u16 *cnt = m->hdr.cmd_cnt;
        FMM_ASSERT(cnt[0] || cnt[1] || cnt[2] || cnt[3]);
        ring(zone, m, db_counts(0, cnt[1], 0));
    }
    return 0;
}

int ndm_submit(zone_desc *zone, sbobj *obj)
{
    superbuf *sb = obj->sb;
    switch (sb->hdr.sb_type_tag) {
    case SB_TYPE_READ:
        return submit_read(zone, obj);
    case SB_TYPE_DW_START:
        return submit_dwstart(zone, obj);
    case SB_TYPE_DW_WRITE:
        return submit_dwwrite(zone, obj);
    case SB_TYPE_DW_COMMIT:
        return submit_dwcommit(zone, obj);
    case SB_TYPE_NOEWT:
        if (!sb_sub(sb)->fe_issued) return submit_non_ewt_write_fe(sb, zone);
        return submit_non_ewt_write_be(zone, obj);
    case SB_TYPE_ERASE:
    case SB_TYPE_ALT_SET:
    case SB_TYPE_ALT_SCAN:
        return submit_other(zone, obj);
    case SB_TYPE_DMA:
        return submit_sram_clear(zone, obj);
    default:
        return 0;
    }
}

int ndm_submit_sb(superbuf *sb, zone_desc *zone, u32 flags)
{
    ndm_scratch *sc = sb_scratch(sb);
    ndm_sub *s = &sc->sub;
    dev_instance *dev = zone->dev;
    const u32 tag = sb->hdr.sb_type_tag;
    // An entry of an unknown type would stay at the head of its queue for
    // good: refused before it gets there.
    if (!queued_type(tag) && tag != SB_TYPE_READ && tag != SB_TYPE_DMA) {
        FMM_ERR(dev->feature, "superbuffer %u of unknown type 0x%x not submitted\n",
                sb->host.sb_num, tag);
        return -EINVAL;
    }
    s->submit_flags = flags;
    sb->hdr.zone = zone;
    if (flags & NDM_SUBMIT_POLLED) {
        if (dev->comp_state) atomic_inc(&dev->comp_state->polled);
        if (dev->sb_pool) wake_up(&dev->sb_pool->compq_wait);
    }
    s->comp_node = 0;
    s->comp_q = (u8)((__atomic_fetch_add(&dev->comp_rr, 1u, __ATOMIC_RELAXED)) % COMP_QUEUES);
    sbobj *obj = &sc->obj;
    if (tag != SB_TYPE_DW_WRITE) {
        obj->sb = sb;
        obj->idx = 0;
    }
    // Once rung or queued the superbuffer may complete, and its owner
    // reuse it, before this returns: its DU is read first.
    const int du = obj->du;
    if (tag == SB_TYPE_READ) {
        for (u32 i = 0; i < chain_members(sb); i++)
            count_du_ops(zone, sb_sub(chain_member(sb, i)), DU_CTR_SUBMITTED, 0);
    } else if (tag != SB_TYPE_DW_WRITE) {
        count_du_ops(zone, s, DU_CTR_SUBMITTED, sb_stats_type(sb));
    }
    if (tag == SB_TYPE_READ || tag == SB_TYPE_DMA) {
        FMM_ASSERT(du < zone->num_dus);
        const int rc = ndm_submit(zone, obj);
        FMM_ASSERT(rc == 0);
        ndm_submit_next_trylock(zone, du);
    } else if (tag == SB_TYPE_DW_WRITE) {
        submit_dw(sb, zone, flags);
    } else {
        FMM_ASSERT(du < zone->num_dus);
        duq_push(zone->scbs[du].wrgrp, obj);
        ndm_submit_next_trylock(zone, du);
    }
    return 0;
}

int ndm_submit_next_trylock(zone_desc *zone, int du)
{
    dev_instance *dev = zone->dev;
    wrgrp_state *wg = zone->scbs[du].wrgrp;
    if (!wg_trylock(wg, __builtin_return_address(0))) {
        set_pending(dev, du);
        wake_sch(dev);
        return 0;
    }
    bool retry;
    const int n = issue_loop(zone, wg, false, &retry);
    wg_unlock(wg);
    if (retry) mark_du_pending(zone, du);
    return n;
}

int ndm_submit_next_trylock_sch(dev_instance *dev, int du)
{
    // The pending bytes do not say which zone: every zone with the DU.
    int n = 0;
    for (int z = 0; z < dev->num_zones; z++) {
        zone_desc *zone = dev->zones[z];
        if (zone && zone->scbs && du < zone->num_dus) n += trylock_sch_zone(dev, zone, du);
    }
    return n;
}

void mark_du_pending(zone_desc *zone, int du)
{
    set_pending(zone->dev, du);
    wake_sch(zone->dev);
}

void ndm_retry_meta_sharers(zone_desc *zone, superbuf *sb)
{
    ndm_sub *s = sb_sub(sb);
    if (!is_direct(zone, s)) return;
    const int d = du_first(s);
    if (d < 0 || d >= zone->num_dus) return;
    static_assert(NDM_SRAM_SLICES * NDM_SRAM_CHANNELS <= 64, "one bit per slice and channel");
    auto areas = [zone](const scb_state *scb) {
        u64 m = 0;
        for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLS; c++) {
            const col_desc &cd = scb->cols[c];
            if (cd.slice < NDM_SRAM_SLICES && cd.channel < NDM_SRAM_CHANNELS)
                m |= 1ull << (cd.slice * NDM_SRAM_CHANNELS + cd.channel);
        }
        return m;
    };
    const u64 mine = areas(&zone->scbs[d]);
    for (int o = 0; o < zone->num_dus; o++) {
        scb_state *scb = &zone->scbs[o];
        if (o == d || !ld(&scb->wrgrp->queued) || !(areas(scb) & mine)) continue;
        ndm_submit_next_trylock(zone, o);
    }
}

namespace
{

// Who holds the write-SRAM block `e` (a column's own or a metadata block
// shared with DUs on the same slice and channel): a DU column with a
// delayed write open through it, found by looking at every column.
bool find_open_holder(zone_desc *zone, const wr_sram_entry *e, char *out, size_t size)
{
    for (u32 d = 0; d < zone->num_dus; d++) {
        scb_state *scb = &zone->scbs[d];
        spin_lock(&scb->wrgrp->lock);
        for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLS; c++) {
            const col_wr_state &w = scb->wr[c];
            if (w.state == COL_FREE) continue;
            for (u32 k = 0; k < scb->planes[c]; k++) {
                if (scb_col_wrsram_entry(scb, c, w.rel_blk + k) != e) continue;
                snprintf(out, size,
                         "held by DU %u column %u, its delayed write %s at erase block %d write "
                         "block %d",
                         d, c,
                         w.state == COL_DW_STARTED  ? "starting"
                         : w.state == COL_COMMITTING ? "committing"
                         : w.refused                 ? "open (its start refused)"
                                                     : "open",
                         w.open_eb, w.open_wb);
                spin_unlock(&scb->wrgrp->lock);
                return true;
            }
        }
        spin_unlock(&scb->wrgrp->lock);
    }
    return false;
}

// What keeps a queue head of the non-EWT or DW-start kind from going, read
// with the predicates its issue uses; "" when none holds now.
void head_wait(zone_desc *zone, superbuf *sb, char *out, size_t size)
{
    ndm_sub *s = sb_sub(sb);
    const u32 tag = sb->hdr.sb_type_tag;
    out[0] = 0;
    const int d = du_first(s);
    if (d < 0 || d >= zone->num_dus) return;
    scb_state *scb = &zone->scbs[d];
    if (tag == SB_TYPE_NOEWT && s->fe_issued) {
        const u32 issued = ld(&s->issued), finished = ld(&s->finished);
        if (finished != issued)
            snprintf(out, size, "back end waits for %u of %u front-end members", issued - finished,
                     issued);
        else if (!ld(&scb->mscb->one))
            snprintf(out, size, "back end waits for the MSCB write lock");
        return;
    }
    if (tag != SB_TYPE_NOEWT && tag != SB_TYPE_DW_START) return;
    if (wbcache_setup_room(zone, scb, sb)) {
        snprintf(out, size, "no free write-back cache object in its group");
        return;
    }
    const bool meta = is_direct(zone, s);
    const u64 cols = s->du_cols[d].cols;
    FOR_COLS(c, cols)
    {
        // The first block the choice finds taken, as choose_blocks looks.
        u32 busy = ~0u;
        if (meta) {
            if (!blk_free(scb, c, (u32)zone->meta_blk)) busy = (u32)zone->meta_blk;
        } else if (s->two_plane) {
            if (!blk_free(scb, c, 0))
                busy = 0;
            else if (!blk_free(scb, c, 1))
                busy = 1;
        } else {
            u32 r = 0;
            while (r < scb->wrgrp->planes && !blk_free(scb, c, r))
                r++;
            if (r >= scb->wrgrp->planes) busy = 0;
        }
        if (busy == ~0u) continue;
        const wr_sram_entry *e = scb_col_wrsram_entry(scb, c, busy);
        char who[128];
        if (!e || !find_open_holder(zone, e, who, sizeof(who)))
            snprintf(who, sizeof(who), "no open delayed write holds it");
        snprintf(out, size, "column %u %s write-SRAM block %u in use, %s", c,
                 meta ? "metadata" : "own", busy, who);
        return;
    }
}

const char *tag_name(u32 tag)
{
    switch (tag) {
    case SB_TYPE_NOEWT: return "non-EWT write";
    case SB_TYPE_DW_START: return "DW start";
    case SB_TYPE_DW_WRITE: return "DW write";
    case SB_TYPE_DW_COMMIT: return "DW commit";
    case SB_TYPE_ERASE: return "erase";
    default: return "other";
    }
}

} // namespace

void ndm_report_stalled_queues(zone_desc *zone, const char *who)
{
    for (u32 g = 0; g < zone->num_wrgrps; g++) {
        wrgrp_state *wg = &zone->wrgrps[g];
        if (!ld(&wg->queued)) continue;
        // Read as an issuer reads it: a head that keeps being retried (the
        // scheduler thread's) is the one to read, so its turns are waited out.
        bool locked = false;
        for (int i = 0; i < 1000 && !(locked = wg_trylock(wg, __builtin_return_address(0))); i++)
            yield();
        if (!locked) {
            FMM_ERR(zone->dev->feature, "%s: write group %u: %u queued, being issued\n", who, g,
                    ld(&wg->queued));
            continue;
        }
        if (mpscq_node *n = mpscq_peek(&wg->q)) {
            sbobj *o = qentry_to_sbobj(n);
            superbuf *sb = o->sb;
            char why[320];
            head_wait(zone, sb, why, sizeof(why));
            FMM_ERR(zone->dev->feature,
                    "%s: DU %u: %u queued, the head (%s, flags 0x%x) waits%s%s\n", who,
                    (unsigned)o->du, ld(&wg->queued), tag_name(sb->hdr.sb_type_tag),
                    sb_scratch(sb)->flags, why[0] ? ": " : "", why);
        }
        wg_unlock(wg);
    }
}

int sch_is_work_present(dev_instance *dev)
{
    sch_state *ss = dev->sch_state;
    return ss && ld(&ss->work) != 0;
}

// The pending bytes read eight at a time: a pass over a quiet drive is 24
// loads, not 192. A word is read again after each DU it gives, so a DU
// marked further on in it while that DU is issued is still found now.
typedef u64 __attribute__((may_alias)) pending_word;
static_assert(offsetof(sch_state, du_pending) % sizeof(pending_word) == 0 &&
                  NDM_MAX_DUS % sizeof(pending_word) == 0 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the pending bytes are read as whole words");

int sch_do_wr_mop_up(dev_instance *dev)
{
    sch_state *ss = dev->sch_state;
    const auto *words = reinterpret_cast<const pending_word *>(ss->du_pending);
    int n = 0;
    for (u32 w = 0; w < NDM_MAX_DUS / sizeof(pending_word); w++) {
        // Bytes below `from` were served in this pass.
        for (u32 from = 0; from < sizeof(pending_word);) {
            u64 m = __atomic_load_n(&words[w], __ATOMIC_ACQUIRE) >> (8 * from);
            if (!m) break;
            from += (u32)__builtin_ctzll(m) / 8;
            const u32 du = w * (u32)sizeof(pending_word) + from++;
            (void)xchg(&ss->du_pending[du], (u8)0);
            smp_mb();
            n += ndm_submit_next_trylock_sch(dev, (int)du);
        }
    }
    return n;
}

int sch_mop_up_pending(dev_instance *dev)
{
    sch_state *ss = dev->sch_state;
    return ss && ld(pending_byte(ss)) != 0;
}

int sch_do_gone_mop_up(dev_instance *dev)
{
    sch_state *ss = dev->sch_state;
    if (!ss || !ld(pending_byte(ss))) return 0;
    // Cleared first, as the scheduler thread does: a DU marked after this
    // marks it again.
    (void)xchg(pending_byte(ss), (u8)0);
    smp_mb();
    return sch_do_wr_mop_up(dev);
}

int sch_work_fn(dev_instance *dev, int)
{
    sch_state *ss = dev->sch_state;
    if (!ss) return 0;
    if (READ_ONCE(dev->frozen)) {
        port_dump_stack(dev->feature);
        FMM_ERR(dev->feature,
                "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information "
                "using ncx-diags utility. Then, replace this card.Freezing Scheduler thread for "
                "device %d\n",
                task_pid(current), (int)dev->drive_id);
        // For good: only the drive's stop ends the park.
        plat::park_thread("scheduler thread of a frozen card");
        return 0;
    }
    int total = 0;
    vmk_TimerCycles deadline = vmk_GetTimerCycles() + vmk_TimerUSToTC(SB_YIELD_US);
    for (;;) {
        int n = 0;
        if (ld(pending_byte(ss))) {
            (void)xchg(pending_byte(ss), (u8)0);
            smp_mb();
            n = sch_do_wr_mop_up(dev);
            total += n;
        }
        if (ld(overload_byte(ss))) {
            (void)xchg(overload_byte(ss), (u8)0);
            if (dev->comp_state) do_sch_comp_work(dev, dev->comp_state, 256);
        } else if (is_comp_thread_overloaded(dev) && dev->comp_state) {
            do_sch_comp_work(dev, dev->comp_state, 256);
        }
        if (vmk_GetTimerCycles() >= deadline) {
            vmk_WorldYield();
            deadline = vmk_GetTimerCycles() + vmk_TimerUSToTC(SB_YIELD_US);
        }
        if (!n) break;
    }
    return total;
}

// ---- write-group state

void wrgrp_state_free(zone_desc *zone, int du, u64 columns)
{
    FMM_ASSERT(columns != 0);
    scb_state *scb = &zone->scbs[du];
    spin_lock(&scb->wrgrp->lock);
    FOR_COLS(c, columns)
    {
        scb->wr[c].state = COL_FREE;
        scb->wr[c].open_wb = -1;
        scb->wr[c].refused = 0;
        st(&scb->wr[c].commit_pending, 0u);
        for (u32 k = 0; k < scb->planes[c]; k++)
            set_scb_col_wrsram_state(scb, c, scb->wr[c].rel_blk + k, 0u);
        atomic_set(&scb->wr[c].dw_issued, 0);
        atomic_set(&scb->wr[c].dw_done, 0);
        scb->planes[c] = 0;
    }
    spin_unlock(&scb->wrgrp->lock);
}

wrgrp_block_rec *ndm_wrgrp_state_block(zone_desc *zone, superbuf *sb)
{
    ndm_sub *s = sb_sub(sb);
    const int du = du_first(s);
    FMM_ASSERT(du >= 0 && du < zone->num_dus);
    auto *r = static_cast<wrgrp_block_rec *>(kzalloc(sizeof(wrgrp_block_rec), GFP_ATOMIC));
    if (!r) return nullptr;
    r->du = (u8)du;
    r->cols = s->du_cols[du].cols;
    memset(sb->hdr.cmd_cnt, 0, sizeof(sb->hdr.cmd_cnt));
    sb->hdr.sb_type_tag = 0;
    ndm_scratch *sc = sb_scratch(sb);
    // The superbuffer's own sbobj stays bound to it.
    memset(static_cast<void *>(&sc->sub), 0, sizeof(sc->sub));
    sc->obj.state = 0;
    return r;
}

void ndm_wrgrp_state_unblock(zone_desc *zone, wrgrp_block_rec *r)
{
    if (r->cols) wrgrp_state_free(zone, r->du, r->cols);
    kfree(r);
}

void flush_du_rd_queue(zone_desc *zone, superbuf *sb)
{
    if (sb->hdr.rd_q < NDM_RD_QUEUES) atomic_dec(&zone->rdq[sb->hdr.rd_q].outstanding);
}

void clear_rd_q(zone_desc *zone)
{
    for (rd_q &q : zone->rdq) {
        atomic_set(&q.outstanding, 0);
        q.stat_first = q.stat_balanced = 0;
        q.schan_map[0] = q.schan_map[1] = 0;
    }
}

// ---- the write-back cache's, until it lands

} // namespace ncxv3
