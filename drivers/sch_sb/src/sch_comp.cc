// Completion of superbuffers. The completion thread hands every reported
// superbuffer to ndm_free_sb_resource, which gives back what its submission
// took and decides whether the request is complete. Complete requests are
// not called back there (except polled ones): they go on the software
// completion queue chosen at submission, so that the completion thread can
// go back to the ring, and whichever drainer takes the queue's try-lock runs
// the callbacks.
#include "sch_comp.h"

#include <cstring>

#include "fmm_log.h"
#include "sch_ctrs.h"
#include "ndm_api.h"
#include "pemu.h"
#include "sch_decode.h"
#include "sch_submit.h"
#include "wbcache.h"

namespace ncxv3
{

// Nonzero lets sch_dfc_fn run completion callbacks on the submitter's CPU time; zero leaves it
// only its caller count.
int hijack_submitter_for_comp = 1;

namespace
{

u64 load_relaxed(const u64 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Does nothing while the counters are not set up, so completion paths may call it at any stage.
void drive_count(dev_instance *dev, int idx, u64 n = 1)
{
    if (dev && dev->ctrs && dev->ctrs->percpu) mp_ctr_grp_add(dev->ctrs, idx, n);
}

// A superbuffer without a chain head is its own head, which lets single and chained requests share
// the same code.
superbuf *head_of(superbuf *sb)
{
    ndm_scratch *sc = sb_scratch(sb);
    return sc->chain_head ? sc->chain_head : sb;
}

// Returns the value after the addition. Callers rely on that to tell which of several concurrent
// completions was the last.
u32 atomic_add_u32(u32 *p, u32 n)
{
    return __atomic_add_fetch(p, n, __ATOMIC_ACQ_REL);
}

int first_du(const ndm_scratch *sc)
{
    return ndm_sub_first_du(&sc->sub);
}

u32 du_count(const ndm_scratch *sc)
{
    return ndm_sub_du_count(&sc->sub);
}

// The range check also catches a negative DU number before it can index the array.
scb_state *du_state(zone_desc *zone, int du)
{
    FMM_ASSERT(du >= 0 && du < zone->num_dus);
    return &zone->scbs[du];
}

} // namespace

// Maps a superbuffer to its counter index: 0 for reads, 1 to 4 for one-plane writes, 5 for erases,
// and 6 to 9 for the same writes with two planes. Other types give -1, which the counting
// functions ignore.
int sb_stats_type(const superbuf *sb)
{
    const bool two = sb_scratch(const_cast<superbuf *>(sb))->sub.two_plane;
    switch (sb->hdr.sb_type_tag) {
    case SB_TYPE_READ:
        return 0;
    case SB_TYPE_DW_START:
        return two ? 6 : 1;
    case SB_TYPE_DW_WRITE:
        return two ? 7 : 2;
    case SB_TYPE_DW_COMMIT:
        return two ? 8 : 3;
    case SB_TYPE_NOEWT:
        return two ? 9 : 4;
    case SB_TYPE_ERASE:
        return 5;
    default:
        return -1;
    }
}

void count_du_op(zone_desc *zone, u32 du, u32 kind, int type)
{
    if (type < 0 || !zone->du_ctrs || du >= DU_CTR_DUS) return;
    mp_ctr_add(du_ctr(zone->du_ctrs, du, kind, (u32)type), 1);
}

// Counts one operation for each DU in the mask. Bit 3 of word 1, for instance, is DU 67.
void count_du_ops(zone_desc *zone, const ndm_sub *s, u32 kind, int type)
{
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++)
        for (u64 m = s->du_mask[w]; m; m &= m - 1)
            count_du_op(zone, w * 64 + (u32)__builtin_ctzll(m), kind, type);
}

// Controller i keeps the bytes of zone i.
void count_pc_bytes(zone_desc *zone, int type, u64 bytes)
{
    dev_instance *dev = zone->dev;
    // The zone index doubles as the controller index here, so zones beyond the controller count
    // and types without a counter are skipped.
    if (type < 0 || type >= PC_CTRS || !dev->pc_ctrs || zone->zone_index >= dev->params.controllers)
        return;
    mp_ctr_add(&dev->pc_ctrs[zone->zone_index].ctr[type], bytes);
}

namespace
{

void count_done(zone_desc *zone, superbuf *sb, const ndm_sub *s, u64 bytes)
{
    const int type = sb_stats_type(sb);
    count_du_ops(zone, s, DU_CTR_COMPLETED, type);
    count_pc_bytes(zone, type, bytes);
}

// Records the outcome of a start for each of its columns under the write group's lock, so state
// and refused change together for others holding it. The column bits are used up on the way; the
// DU mask stays, because ndm_free_sb_resource still walks it afterwards.
void dw_start_comp_processing(zone_desc *zone, superbuf *sb)
{
    ndm_scratch *sc = sb_scratch(sb);
    const int du = first_du(sc);
    FMM_ASSERT(du >= 0);
    scb_state *scb = du_state(zone, du);
    u64 cols = sc->sub.du_cols[du].cols;
    FMM_ASSERT(cols != 0);
    // Errors are not told apart by column: a single one marks all columns of this start as
    // refused.
    const u8 refused = ndm_get_num_errors(sb) ? 1 : 0;
    spin_lock(&scb->wrgrp->lock);
    while (cols) {
        const u32 c = (u32)__builtin_ctzll(cols);
        cols &= cols - 1;
        sc->sub.du_cols[du].cols &= ~(1ull << c);
        if (c >= NDM_MAX_COLS) continue;
        scb->wr[c].state = 3;
        scb->wr[c].refused = refused;
    }
    spin_unlock(&scb->wrgrp->lock);
    drive_count(zone->dev, DS_BYTES_DW_WRITTEN, sc->sub.xfer_len);
    count_du_op(zone, (u32)du, DU_CTR_COMPLETED, sb_stats_type(sb));
    count_pc_bytes(zone, sb_stats_type(sb), sc->sub.xfer_len);
}

// The owner of a failed commit is called back with the commit's own copy
// still in the cache (its completion copies it from there); released once
// the owner is done, whatever it did.
void dw_commit_kept_done(superbuf *sb, void *data, int nerrs)
{
    // Taken into a local and cleared in the scratch, so the release at the end needs nothing from
    // the superbuffer.
    wbc_kept kept = sb_scratch(sb)->kept;
    sb_scratch(sb)->kept = wbc_kept{};
    // The owner may hand the superbuffer back: nothing of it is read after.
    if (kept.fn) kept.fn(sb, data, nerrs);
    wbcache_release_kept(&kept);
}

// Without errors, or without an owner to call, the cached copy goes through the ordinary eviction
// check. Otherwise the copy is kept and the owner's callback is swapped for dw_commit_kept_done,
// which calls the owner and then releases the copy. This has to happen before the head is queued,
// since run_callback reads comp_fn.
void dw_commit_evict(zone_desc *zone, superbuf *sb)
{
    ndm_scratch *hs = sb_scratch(head_of(sb));
    if (!ndm_get_num_errors(sb) || !hs->comp_fn) {
        wbcache_check_evict(zone, sb);
        return;
    }
    wbc_kept kept{};
    if (!wbcache_check_evict_keep(zone, sb, &kept)) return;
    kept.fn = hs->comp_fn;
    hs->kept = kept;
    hs->comp_fn = dw_commit_kept_done;
}

// Returns whether the request may be complete.
bool dw_commit_comp_processing(zone_desc *zone, superbuf *sb, int phase)
{
    ndm_scratch *sc = sb_scratch(sb);
    const int du = first_du(sc);
    FMM_ASSERT(du >= 0);
    FMM_ASSERT(phase >= SB_COMP_FINAL && phase <= SB_COMP_FINAL_NO_EARLY);
    // The write group state is freed on an early completion, or on a final one that had no early
    // one before it. A plain final skips this, so an early and final pair frees it once. The
    // release store publishes the freed state before the flag.
    if (phase != SB_COMP_FINAL) {
        scb_state *scb = du_state(zone, du);
        wrgrp_state_free(zone, du, sc->sub.du_cols[du].cols);
        __atomic_store_n(&scb->mscb->one, 1u, __ATOMIC_RELEASE);
        if (phase == SB_COMP_EARLY) return false;
    }
    FMM_ASSERT(du_count(sc) == 1);
    dw_commit_evict(zone, sb);
    drive_count(zone->dev, DS_BYTES_DW_WRITTEN, sc->sub.xfer_len);
    update_schannel_stats(sb, zone, SCHAN_STAT_DW_COMMIT);
    count_done(zone, sb, &sc->sub, sc->sub.xfer_len);
    return true;
}

// The request's completeness; *parent_out is whose DUs are released.
bool dw_write_comp_processing(zone_desc *zone, superbuf *sb, superbuf **parent_out)
{
    ndm_scratch *sc = sb_scratch(sb);
    // A split copy carries its own issue mask and columns, while object states and progress are
    // kept in the parent. The sum that decides completeness is in the head of the parent's chain.
    superbuf *parent = sc->split_from ? sc->split_from : sb;
    ndm_scratch *ps = sb_scratch(parent);
    superbuf *head = head_of(parent);
    ndm_scratch *hs = sb_scratch(head);
    u64 issued = sc->sub.issue_mask;
    const u32 nissued = (u32)__builtin_popcountll(issued);
    while (issued) {
        const u32 i = (u32)__builtin_ctzll(issued);
        issued &= issued - 1;
        atomic_add_u32(&ps->sub.objs_done, 1);
        sbobj *po = scratch_obj(ps, i);
        // Each object must go from issued to done exactly once; a second completion of the same
        // object stops here.
        FMM_ASSERT(__atomic_load_n(&po->state, __ATOMIC_ACQUIRE) == SBOBJ_ISSUED);
        __atomic_store_n(&po->state, SBOBJ_DONE, __ATOMIC_RELEASE);
        sbobj *o = scratch_obj(sc, i);
        FMM_ASSERT(o->cols != 0);
        count_du_op(zone, o->du, DU_CTR_COMPLETED, sb_stats_type(parent));
        scb_state *scb = du_state(zone, o->du);
        // Columns come from the superbuffer that completed, not from the parent, so dw_done rises
        // only for columns this doorbell carried.
        while (o->cols) {
            const u32 c = (u32)__builtin_ctzll(o->cols);
            o->cols &= o->cols - 1;
            if (c < NDM_MAX_COLS) atomic_inc(&scb->wr[c].dw_done);
        }
    }
    drive_count(zone->dev, DS_BYTES_DW_WRITTEN, sc->sub.xfer_len);
    count_pc_bytes(zone, sb_stats_type(parent), sc->sub.xfer_len);
    *parent_out = parent;
    // Decided on this completion's own sum: a split copy and its parent can
    // complete at once, and both reading the counters after both adds would
    // end the request twice.
    const u32 done = atomic_add_u32(&hs->sub.dw_completed, nissued);
    // Equal sums mean nothing while more writes may still be queued, hence the last_queued test.
    // With dw_queued 5, a parent completing 3 and a split copy completing 2 obtain, say, 3 and 5,
    // and only the one holding 5 ends the request.
    return __atomic_load_n(&hs->sub.last_queued, __ATOMIC_ACQUIRE) &&
           done == __atomic_load_n(&hs->sub.dw_queued, __ATOMIC_ACQUIRE);
}

// The superbuffer that carried a DW-write doorbell lets go of its parent.
void dw_write_release(zone_desc *zone, superbuf *sb)
{
    // A superbuffer that is no split copy just becomes free for another doorbell. A split copy
    // goes back to the pool and must not be touched after that; the parent's split flag is cleared
    // last, once the copy has been returned.
    ndm_scratch *sc = sb_scratch(sb);
    superbuf *parent = sc->split_from;
    if (!parent) {
        __atomic_store_n(&sc->sub.in_flight, 0u, __ATOMIC_RELEASE);
        return;
    }
    sc->split_from = nullptr;
    put_early_sb(zone->dev->sb_pool, sb);
    __atomic_store_n(&sb_scratch(parent)->sub.split, 0u, __ATOMIC_RELEASE);
}

// The non-EWT front end's write-SRAM blocks: those it chose for the head
// (one, or two with two-plane programs, from the chosen relative block).
void free_du_wr_sram(zone_desc *zone, int du, const ndm_sub *s)
{
    scb_state *scb = du_state(zone, du);
    // Works on a local copy of the column mask, so the head's own mask stays intact for the
    // accounting that follows.
    u64 cols = s->du_cols[du].cols;
    FMM_ASSERT(cols != 0);
    spin_lock(&scb->wrgrp->lock);
    while (cols) {
        const u32 c = (u32)__builtin_ctzll(cols);
        cols &= cols - 1;
        if (c >= NDM_MAX_COLS) continue;
        FMM_ASSERT(s->tgt[c].planes != 0);
        // With rel 6, a two-plane program clears blocks 6 and 7, a one-plane program only 6.
        for (u32 p = 0; p < (s->two_plane ? 2u : 1u); p++)
            set_scb_col_wrsram_state(scb, c, s->rel[c] + p, 0);
    }
    spin_unlock(&scb->wrgrp->lock);
}

// Handles both halves of a non-EWT write. Front-end members only add to the head's finished count;
// once g2_issued is set, a completion belongs to the back end, which frees the write SRAM and
// finally ends the request.
bool non_ewt_write_comp_processing(zone_desc *zone, superbuf *sb, int phase)
{
    superbuf *head = head_of(sb);
    ndm_scratch *hs = sb_scratch(head);
    const int du = first_du(hs);
    FMM_ASSERT(du >= 0);
    if (!hs->g2_issued) {
        // A front-end member: the back end waits for all of them.
        FMM_ASSERT(phase == SB_COMP_FINAL && !sb_scratch(sb)->early_seen);
        atomic_add_u32(&hs->sub.finished, 1);
        return false;
    }
    // As with commits, the SRAM is freed on the early completion or on a final one without it,
    // never on both. The mscb flag is stored after the blocks are free.
    if (phase == SB_COMP_EARLY || phase == SB_COMP_FINAL_NO_EARLY) {
        free_du_wr_sram(zone, du, &hs->sub);
        __atomic_store_n(&du_state(zone, du)->mscb->one, 1u, __ATOMIC_RELEASE);
        FMM_ASSERT(hs->g2_issued);
    }
    // The back end may only complete when each front-end member has been counted, since the SRAM
    // they filled is what it programs from.
    FMM_ASSERT(__atomic_load_n(&hs->sub.finished, __ATOMIC_ACQUIRE) ==
               __atomic_load_n(&hs->sub.issued, __ATOMIC_ACQUIRE));
    if (phase == SB_COMP_EARLY) return false;
    drive_count(zone->dev, DS_BYTES_OTHER_WRITTEN, hs->sub.xfer_len);
    update_schannel_stats(sb, zone, SCHAN_STAT_NOEWT);
    count_done(zone, head, &hs->sub, hs->sub.xfer_len);
    wbcache_check_evict(zone, head);
    return true;
}

// Each erase command counts one erasure under the block numbering of the
// bad-block calls (ndm_du_block), which ndm_get_ec_count asks with. The
// command's row carries the subchannel in its top bits, where a DU's base
// row may reach too, so the DU is found from the superbuffer's DU mask and
// the command's position code, and only the row within the DU is read from
// the command.
void count_erasures(zone_desc *zone, superbuf *sb)
{
    dev_instance *dev = zone->dev;
    if (!dev->pemu || !zone->rd_per_eb || !zone->du_eb) return;
    const ndm_sub &sub = sb_scratch(sb)->sub;
    // Passing all ones through the helper yields the widest row value it can return, used below to
    // keep the subtraction within the row's width.
    const u32 mask = get_flash_block_from_pardix_cmd(0xFFFFFFFFull << 32, dev);
    for (u32 g = 0; g < SBE_CMD_GROUPS; g++) {
        const u32 n = min_t(u32, sb->hdr.cmd_cnt[g], sbe_group_max[g]);
        for (u32 i = 0; i < n; i++) {
            const sb_cmd &cmd = sb->cmds[sbe_group_first[g] + i];
            // Bit 11 of the operation code is ignored, so 0x8400 and 0x8C00 both count as erases;
            // other commands of the superbuffer are passed over.
            if (((u32)(cmd.q1 >> 48) & 0xF7FF) != 0x8400) continue;
            const u32 pos = (u32)((cmd.q1 >> 16) & 0xFF);
            const scb_state *scb = nullptr;
            const col_desc *cd = nullptr;
            // Takes the first DU of the mask that has a column with this position code. A command
            // that matches none is logged and skipped, and the others are still counted.
            for (u32 d = 0; d < zone->num_dus && !cd; d++) {
                if (!(sub.du_mask[d / 64] >> (d % 64) & 1)) continue;
                for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++)
                    if (zone->scbs[d].cols[c].pos == pos) {
                        scb = &zone->scbs[d];
                        cd = &scb->cols[c];
                        break;
                    }
            }
            if (!cd) {
                FMM_ERR(dev->feature, "erase command for position 0x%x outside its DUs\n", pos);
                continue;
            }
            const u32 row = get_flash_block_from_pardix_cmd(cmd.q2, dev);
            const u32 base = get_flash_block_from_pardix_cmd((u64)scb->du_off << 32, dev);
            // Masking makes the difference right when the row has wrapped past its width. With
            // mask 0xFFFF, base 0xFFF0 and row 0x0010 the result is 0x20, so 32 pages into the DU.
            const u64 rel = (u64)((row - base) & mask) * zone->du_rd_page;
            pemu_count_erase(dev->pemu, cd->slice, cd->channel, cd->subchannel,
                             ndm_du_block(zone, scb->du_index, rel), 0);
        }
    }
}

void erase_comp_processing(zone_desc *zone, superbuf *sb)
{
    dev_instance *dev = zone->dev;
    drive_count(dev, DS_BYTES_ERASED, sb_scratch(sb)->sub.xfer_len);
    update_schannel_stats(sb, zone, SCHAN_STAT_ERASE);
    count_done(zone, sb, &sb_scratch(sb)->sub, sb_scratch(sb)->sub.xfer_len);
    count_erasures(zone, sb);
}

// An id out of range gives null, which callers have to handle.
comp_node *comp_node_of(comp_state *cs, u32 id)
{
    return id < cs->num_nodes ? &cs->nodes[id] : nullptr;
}

// Sets or clears the queue's bit in the behind mask. With 10 pushed and 6 drained the backlog of 4
// sets it; at 3 it is cleared. The difference is signed because a drainer may count an entry
// before its pusher does, and a briefly negative backlog must not look huge.
void set_behind(comp_state *cs, u32 node, u32 q, comp_queue *cq)
{
    const u64 bit = 1ull << cs->qbit[node][q];
    const u64 pushed = load_relaxed(&cq->pushed), drained = load_relaxed(&cq->drained);
    if ((s64)(pushed - drained) > 3)
        __atomic_fetch_or(&cs->behind, bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&cs->behind, ~bit, __ATOMIC_RELAXED);
}

// Calls the owner with the number of errors. A head without a callback is dropped silently, and a
// who of -1 means no drainer is credited.
void run_callback(dev_instance *dev, superbuf *head, int who)
{
    ndm_scratch *hs = sb_scratch(head);
    // Every way a read reaches its owner counts it, polled ones included.
    if (head->hdr.sb_type_tag == SB_TYPE_READ) {
        zone_desc *z = head->hdr.zone ? head->hdr.zone : dev->num_zones ? dev->zones[0] : nullptr;
        if (z) read_comp_processing(head, z, nullptr);
    }
    ndm_sb_comp_fn fn = hs->comp_fn;
    if (!fn) return;
    // Read before the call, because the owner may hand the head back and nothing of it may be used
    // afterwards.
    const bool forced = hs->forced;
    common_sb *pool = dev->sb_pool;
    fn(head, hs->comp_data, (int)ndm_get_num_errors(head));
    if (forced) atomic_inc(&pool->forced_handled);
    static const int ctr[] = {DS_COMPQ_DRAIN_BY_COMPQ, DS_COMPQ_DRAIN_BY_SCH,
                              DS_COMPQ_DRAIN_BY_SUBMITTER};
    if (who >= 0 && who <= COMP_BY_DFC) drive_count(dev, ctr[who]);
}

// The head goes on the completion queue its submission chose.
void comp_push(dev_instance *dev, superbuf *head)
{
    comp_state *cs = dev->comp_state;
    ndm_scratch *hs = sb_scratch(head);
    if (!cs || !cs->nodes) {
        // No queues yet (or any more): the owner still hears of it.
        run_callback(dev, head, -1);
        return;
    }
    // An unknown node falls back to node 0 and the queue number is reduced to the node's range, so
    // a stale or odd choice still lands on a real queue.
    u32 node = hs->sub.comp_node;
    comp_node *n = comp_node_of(cs, node);
    if (!n) {
        node = 0;
        n = &cs->nodes[0];
    }
    const u32 q = hs->sub.comp_q % n->nqueues;
    comp_queue *cq = &n->queues[q];
    // Must be set before the append: a drainer finds the head through this field as soon as the
    // link is visible. From the append on, the head may already be completed elsewhere, so only
    // queue fields are used below.
    hs->comp_head = head;
    // mpscq_append clears the link before its exchange (release).
    mpscq_append(&cq->q, &hs->comp_link);
    // Raised after the append, so that a drainer that sees the byte also finds the entry.
    __atomic_store_n(&n->work[q], (u8)1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&cq->pushed, 1, __ATOMIC_RELAXED);
    set_behind(cs, node, q, cq);
}

// One queue lagging is tolerated; two or more bits in the behind mask count as overload.
bool overloaded(const comp_state *cs)
{
    return __builtin_popcountll(__atomic_load_n(&cs->behind, __ATOMIC_RELAXED)) >= 2;
}

} // namespace

// The link lies inside the scratch area, and comp_head leads from there back to the superbuffer.
// It is valid only after comp_push has set it.
superbuf *qentry_to_sb(mpscq_node *link)
{
    return container_of(link, ndm_scratch, comp_link)->comp_head;
}

// The steps run in a fixed order: per-type accounting, bad-block processing, return of a split
// copy, another try at the waiting work of the DUs, and only then the owner's callback. The
// callback comes last because the owner may reuse the head. Resources are given back even when the
// request as a whole is not complete yet.
void ndm_free_sb_resource(dev_instance *caller_dev, superbuf *sb, int phase)
{
    ndm_scratch *sc = sb_scratch(sb);
    zone_desc *zone = sb->hdr.zone;
    if (!zone && caller_dev && caller_dev->num_zones) zone = caller_dev->zones[0];
    FMM_ASSERT(sc && zone);
    dev_instance *dev = zone->dev;
    bool complete = true;
    superbuf *parent = sb;
    const u32 tag = sb->hdr.sb_type_tag;

    switch (tag) {
    case SB_TYPE_READ:
        if (sb->hdr.rd_q < NDM_RD_QUEUES) atomic_dec(&zone->rdq[sb->hdr.rd_q].outstanding);
        {
            // Starts as complete; read_comp_processing only ever clears it, when other members of
            // the chain are still out.
            int c = 1;
            read_comp_processing(sb, zone, &c);
            complete = c;
        }
        break;
    case SB_TYPE_DW_START:
        dw_start_comp_processing(zone, sb);
        break;
    case SB_TYPE_DW_COMMIT:
        complete = dw_commit_comp_processing(zone, sb, phase);
        break;
    case SB_TYPE_DW_WRITE:
        complete = dw_write_comp_processing(zone, sb, &parent);
        break;
    case SB_TYPE_ERASE:
        erase_comp_processing(zone, sb);
        break;
    case SB_TYPE_NOEWT:
        complete = non_ewt_write_comp_processing(zone, sb, phase);
        break;
    case SB_TYPE_DMA:
    case SB_TYPE_ALT_SET:
    case SB_TYPE_ALT_SCAN:
        break;
    default:
        printk("sb %p, unknown completion type %d\n", sb, (int)tag);
        FMM_ASSERT(false);
        return;
    }

    // Taken before dw_write_release, after which a split copy can no longer lead to its parent.
    ndm_scratch *ps = sb_scratch(parent);
    superbuf *head = head_of(parent);
    if (!(sc->flags & NDM_GEN_NO_B2MU)) do_b2mu_processing(zone, sb);
    // A split copy goes back only now: the bad-block processing reads it.
    if (tag == SB_TYPE_DW_WRITE) dw_write_release(zone, sb);

    // The parent's mask is used, so a completed split copy also gives the parent's DUs their next
    // chance to submit.
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++) {
        u64 m = ps->sub.du_mask[w];
        while (m) {
            const int du = (int)(w * 64 + __builtin_ctzll(m));
            m &= m - 1;
            ndm_submit_next_trylock(zone, du);
        }
    }
    // These two types set the mscb flag above, so DUs sharing that mscb may be able to go on now.
    if (tag == SB_TYPE_DW_COMMIT || tag == SB_TYPE_NOEWT) ndm_retry_meta_sharers(zone, sb);
    // An early completion never ends a request, whatever the type's own processing decided; a
    // later final one does.
    if (phase == SB_COMP_EARLY) complete = false;
    if (!complete) return;

    ndm_scratch *hs = sb_scratch(head);
    // Without a callback there is nobody to tell, so the head is dumped for diagnosis and not
    // queued.
    if (!hs->comp_fn) {
        printk("superbuf callback is not there %d\n", (int)tag);
        dump_superbuf(head);
        return;
    }
    hs->comp_head = head;
    // A polled request is called back right here instead of going through a queue. polled_done
    // rises after the callback, so comp_polled_pending does not count the request as finished too
    // soon.
    if (hs->sub.submit_flags & NDM_SUBMIT_POLLED) {
        comp_state *cs = dev->comp_state;
        run_callback(dev, head, -1);
        if (cs) atomic_inc(&cs->polled_done);
        return;
    }
    comp_push(dev, head);
}

// Completes a head that never went to the controller, with none of the resource release of
// ndm_free_sb_resource. The barrier orders the caller's writes to the head before the push, and
// the completion thread is woken only if it is not awake.
void free_sb_resource_without_submit(zone_desc *zone, superbuf *sb)
{
    dev_instance *dev = zone->dev;
    smp_wmb();
    comp_push(dev, sb);
    common_sb *pool = dev->sb_pool;
    if (pool && !READ_ONCE(pool->compq_awake)) wake_up(&pool->compq_wait);
}

// Has two uses. With complete set, it counts one finished member: of 3 issued, the first two clear
// *complete and the third leaves it as the caller set it. With null, it adds up the byte and DU
// counters of the whole chain, once per request from run_callback.
void read_comp_processing(superbuf *sb, zone_desc *zone, int *complete)
{
    superbuf *head = head_of(sb);
    ndm_scratch *hs = sb_scratch(head);
    if (complete) {
        const u32 done = atomic_add_u32(&hs->sub.finished, 1);
        if (done < __atomic_load_n(&hs->sub.issued, __ATOMIC_ACQUIRE)) *complete = 0;
        return;
    }
    // A chain length of 0 means a single superbuffer, the head itself.
    const u32 n = hs->chain_len ? hs->chain_len : 1;
    for (u32 i = 0; i < n && i < NDM_CHAIN_MAX; i++) {
        superbuf *m = i ? hs->chain[i] : head;
        if (!m) continue;
        ndm_scratch *ms = sb_scratch(m);
        drive_count(zone->dev, DS_BYTES_READ, ms->sub.xfer_len);
        count_du_ops(zone, &ms->sub, DU_CTR_COMPLETED, 0);
        count_pc_bytes(zone, 0, ms->sub.xfer_len);
    }
}

// Takes entries one at a time and returns how many, at most budget. The try-lock covers only the
// removal, not the callback, so several drainers can run callbacks of one queue at the same time.
int drain_one_compq(dev_instance *dev, comp_node *n, int q, int budget, int who)
{
    comp_queue *cq = &n->queues[q];
    int drained = 0;
    bool more = false;
    while (budget > 0) {
        // In this lock 1 is free and 0 is taken, so exchanging in 0 and getting 0 back means
        // another drainer is at work and this one leaves.
        if (!__atomic_exchange_n(&cq->trylock, 0u, __ATOMIC_ACQUIRE)) break;
        cq->owner = (u32)smp_processor_id();
        cq->caller = __builtin_return_address(0);
        // The byte is cleared before looking at the queue, with a full barrier between. An entry
        // pushed meanwhile sets it again; clearing it after the take could lose that signal.
        __atomic_store_n(&n->work[q], (u8)0, __ATOMIC_RELAXED);
        smp_mb();
        mpscq_node *link = mpscq_take(&cq->q);
        if (!link) {
            // Nothing could be taken, yet a head other than the stub means an append is still
            // under way. The work byte is then raised again after the loop so that a later pass
            // returns for it.
            more = cq->q.head.load(std::memory_order_acquire) != &cq->q.stub;
            cq->owner = COMP_LOCK_FREE_OWNER;
            __atomic_store_n(&cq->trylock, 1u, __ATOMIC_RELEASE);
            break;
        }
        // A plain load and store is enough here, since only the lock holder changes drained.
        __atomic_store_n(&cq->drained, load_relaxed(&cq->drained) + 1, __ATOMIC_RELAXED);
        superbuf *head = qentry_to_sb(link);
        cq->owner = COMP_LOCK_FREE_OWNER;
        __atomic_store_n(&cq->trylock, 1u, __ATOMIC_RELEASE);
        budget--;
        drained++;
        // Signals the remaining entries before the callback, so that another drainer need not wait
        // for it to return.
        if (cq->q.head.load(std::memory_order_acquire) != &cq->q.stub)
            __atomic_store_n(&n->work[q], (u8)1, __ATOMIC_RELEASE);
        run_callback(dev, head, who);
    }
    if (more) __atomic_store_n(&n->work[q], (u8)1, __ATOMIC_RELEASE);
    return drained;
}

// Visits the queues starting after start and ending with it: with 4 queues and start 2 the order
// is 3, 0, 1, 2. Queues whose work byte is clear are skipped without touching their lock.
int do_mopup_comp_work_on_node(dev_instance *dev, comp_node *n, int budget, int who, int start)
{
    const int nq = (int)n->nqueues;
    int total = 0;
    for (int k = 1; k <= nq && budget > 0; k++) {
        const int q = (start + k) % nq;
        if (!__atomic_load_n(&n->work[q], __ATOMIC_ACQUIRE)) continue;
        const int d = drain_one_compq(dev, n, q, budget, who);
        total += d;
        budget -= d;
    }
    return total;
}

int do_mopup_comp_work(dev_instance *dev, int budget)
{
    return do_mopup_comp_work_at(dev, budget, vmk_GetTimerCycles());
}

// Continues at the node after the last one visited, so a small budget does not keep serving the
// same node. Concurrent callers may overwrite each other's mopup_pos, which only affects where the
// next pass begins. The time given picks the first queue within a node.
int do_mopup_comp_work_at(dev_instance *dev, int budget, u64 now)
{
    comp_state *cs = dev->comp_state;
    if (!cs || !cs->nlist) return 0;
    int total = 0;
    // The pollers' drain may run next to the completion thread's.
    u32 pos = __atomic_load_n(&cs->mopup_pos, __ATOMIC_RELAXED) % cs->nlist;
    for (u32 k = 0; k < cs->nlist && budget > total; k++) {
        comp_node *n = comp_node_of(cs, cs->node_ids[pos]);
        if (n)
            total += do_mopup_comp_work_on_node(dev, n, budget - total, COMP_BY_COMPQ,
                                                (int)(now % n->nqueues));
        pos = (pos + 1) % cs->nlist;
    }
    __atomic_store_n(&cs->mopup_pos, pos, __ATOMIC_RELAXED);
    return total;
}

// Drains only the queues that were behind when the mask was read, in bit order, until the budget
// is used up.
int do_sch_comp_work(dev_instance *dev, comp_state *c, int budget)
{
    const u64 snap = __atomic_load_n(&c->behind, __ATOMIC_RELAXED);
    int total = 0;
    for (u64 m = snap; m && budget > total;) {
        const u32 bit = (u32)__builtin_ctzll(m);
        m &= m - 1;
        comp_node *n = comp_node_of(c, c->qmap[bit].node);
        if (n) total += drain_one_compq(dev, n, c->qmap[bit].queue, budget - total, COMP_BY_SCH);
    }
    // Draining does not clear behind bits, and pushes update only their own queue's bit. This pass
    // therefore rechecks each queue of the snapshot, including those the budget did not reach, and
    // clears the bits of those with 3 or fewer left.
    for (u64 m = snap; m;) {
        const u32 bit = (u32)__builtin_ctzll(m);
        m &= m - 1;
        comp_node *n = comp_node_of(c, c->qmap[bit].node);
        if (!n) continue;
        comp_queue *cq = &n->queues[c->qmap[bit].queue];
        if ((s64)(load_relaxed(&cq->pushed) - load_relaxed(&cq->drained)) <= 3)
            __atomic_fetch_and(&c->behind, ~(1ull << bit), __ATOMIC_RELAXED);
    }
    return total;
}

void check_for_overloaded_comp(dev_instance *dev)
{
    comp_state *cs = dev->comp_state;
    if (!cs || !dev->sch_state || !overloaded(cs)) return;
    (void)__atomic_exchange_n(sch_overload_byte(dev->sch_state), (u8)1, __ATOMIC_ACQ_REL);
    // The overload byte is set before this test, so a scheduler thread that is woken finds it
    // raised; one already awake needs no wake-up.
    common_sb *pool = dev->sb_pool;
    if (pool && !READ_ONCE(pool->sch_awake)) {
        drive_count(dev, DS_COMPQ_WOKE_SCH);
        wake_up(&pool->sch_wait);
    }
}

// Each positive answer also adds to the overload counter, so calling it is not free of effects.
int is_comp_thread_overloaded(dev_instance *dev)
{
    comp_state *cs = dev->comp_state;
    if (!cs || !overloaded(cs)) return 0;
    drive_count(dev, DS_SCH_COMP_OVERLOADED);
    return 1;
}

int comp_is_work_present(dev_instance *dev)
{
    comp_state *cs = dev->comp_state;
    if (!cs) return 0;
    for (u32 i = 0; i < cs->nlist; i++) {
        comp_node *n = comp_node_of(cs, cs->node_ids[i]);
        if (!n) continue;
        // Reads the work bytes eight at a time, so the array has to be aligned and sized for
        // nwords whole 64-bit words.
        for (u32 w = 0; w < n->nwords; w++) {
            const u64 *word = reinterpret_cast<const u64 *>(n->work) + w;
            if (__atomic_load_n(word, __ATOMIC_ACQUIRE)) return 1;
        }
    }
    return 0;
}

int comp_polled_pending(dev_instance *dev)
{
    comp_state *cs = dev->comp_state;
    if (!cs) return 0;
    // The finished count is swapped to 0 and then subtracted from the outstanding polled requests.
    // One that finishes between the two steps stays in polled_done for the next call.
    if (const int done = atomic_xchg(&cs->polled_done, 0)) atomic_sub(done, &cs->polled);
    return atomic_read(&cs->polled) > 0;
}

// Lets a submitter run completions. The caller count is raised for the whole stay and the same
// pointer is used to lower it, so dfc_callers must not be freed while anyone is inside.
void sch_dfc_fn(zone_desc *zone, int n)
{
    dev_instance *dev = zone->dev;
    comp_state *cs = dev->comp_state;
    u32 *callers = dev->sch_state ? dev->sch_state->dfc_callers : nullptr;
    if (callers) __atomic_add_fetch(callers, 1u, __ATOMIC_ACQ_REL);
    if (hijack_submitter_for_comp && cs && cs->nlist) {
        const u64 t = vmk_GetTimerCycles();
        // Node 0 gets most of the effort, four entries for each unit of n. The other nodes then
        // share a budget of a single entry.
        if (comp_node *n0 = comp_node_of(cs, 0))
            do_mopup_comp_work_on_node(dev, n0, 4 * n, COMP_BY_DFC, (int)(t % n0->nqueues));
        int budget = 1;
        for (u32 i = 0; i < cs->nlist && budget > 0; i++) {
            // The timer value rotates the starting point so that the single entry does not keep
            // coming from the same node; index 0 of the list is passed over.
            const u32 p = (u32)((i + t % cs->nlist) % cs->nlist);
            if (p == 0) continue;
            comp_node *nd = comp_node_of(cs, cs->node_ids[p]);
            if (!nd) continue;
            budget -= do_mopup_comp_work_on_node(dev, nd, budget, COMP_BY_DFC,
                                                 (int)(t % nd->nqueues));
        }
    }
    if (callers) __atomic_sub_fetch(callers, 1u, __ATOMIC_ACQ_REL);
}

// Adds requests and bytes to the record of each command's subchannel and die. Does nothing when
// the records do not exist.
void update_schannel_stats(superbuf *sb, zone_desc *zone, int kind)
{
    dev_instance *dev = zone->dev;
    schan_ctrs *sc_ctrs = dev->schan_ctrs;
    if (!sc_ctrs || !sc_ctrs->recs) return;
    ndm_scratch *sc = sb_scratch(sb);
    const u32 tag = sb->hdr.sb_type_tag;
    u32 b1 = 0, b2 = 0;
    for (u32 g = 0; g < SBE_CMD_GROUPS; g++) {
        const u32 n = min_t(u32, sb->hdr.cmd_cnt[g], sbe_group_max[g]);
        for (u32 i = 0; i < n; i++) {
            const sb_cmd *cmd = &sb->cmds[sbe_group_first[g] + i];
            const u32 op = (u32)(cmd->q1 >> 48);
            if (tag == SB_TYPE_READ && sc->sub.read_mode && (op & 0x3400)) {
                b2 = 512;
            } else if (op == 0x8400) {
                if (tag == SB_TYPE_READ) {
                    b1 = 528;
                    b2 = 512;
                } else if (tag == SB_TYPE_ERASE || tag == SB_TYPE_DW_COMMIT) {
                    // The transfer is divided evenly among the group's commands: 65536 bytes over
                    // 4 commands give 16384 each. n cannot be 0 inside this loop.
                    b1 = b2 = sc->sub.xfer_len / n;
                } else if (tag == SB_TYPE_NOEWT) {
                    b1 = sc->sub.xfer_len / n;
                }
            }
            const u32 pos = (u32)((cmd->q1 >> 16) & 0xFF);
            u32 du = 0, col = 0;
            // A nonzero result means that no DU and column match the command, which is then left
            // out of the statistics.
            if (get_du_col_from_flash_params(zone, pos, get_flash_block_from_pardix_cmd(cmd->q2, dev),
                                             &du, &col))
                continue;
            // The whole position code: slices 8-15 have records of their own.
            const u32 slot = pos * 2 + zone->scbs[du].cols[col].die;
            // Two records per position code, one for each die: position 9 with die 1 is slot 19.
            // Slots beyond the allocated records are skipped.
            if (slot >= sc_ctrs->count) continue;
            schan_ctr_rec *r = &sc_ctrs->recs[slot];
            // The second byte count is kept only for superbuffers flagged for it; the first and
            // the request count are always added.
            if (sc->flags & NDM_GEN_SECOND_BYTES) mp_ctr_add(schan_ctr(r, SCHAN_USER_BYTES, kind), b2);
            mp_ctr_add(schan_ctr(r, SCHAN_BYTES, kind), b1);
            mp_ctr_add(schan_ctr(r, SCHAN_REQUESTS, kind), 1);
        }
    }
}

// ---- scheduler thread state

int sch_state_init(sch_state *s, dev_instance *dev)
{
    s->work = 0;
    memset(s->du_pending, 0, sizeof(s->du_pending));
    s->dev = dev;
    if (dev->num_zones && dev->zones[0]) {
        zone_desc *zone = dev->zones[0];
        // Only the first zone's read queues are set up, each empty, unowned and with no
        // subchannels until the DUs are walked below.
        for (rd_q &q : zone->rdq) {
            INIT_LIST_HEAD(&q.list);
            q.lock = 1;
            q.owner = COMP_LOCK_FREE_OWNER;
            q.caller = nullptr;
            q.schan_map[0] = q.schan_map[1] = 0;
        }
        // A read queue serves the subchannels of the DUs of its MSCB.
        for (u32 d = 0; d < zone->num_dus && zone->scbs; d++) {
            const scb_state *scb = &zone->scbs[d];
            if (!scb->mscb || scb->mscb->index >= NDM_RD_QUEUES) continue;
            rd_q &q = zone->rdq[scb->mscb->index];
            for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++) {
                // Seven bits of the position code select a bit in the two-word map: 70 goes to
                // word 1, bit 6.
                const u32 p = scb->cols[c].pos & 0x7F;
                q.schan_map[p / 64] |= 1ull << (p % 64);
            }
        }
    }
    // The only step that can fail. The counter is a separate allocation that sch_state_cleanup
    // frees.
    s->dfc_callers = static_cast<u32 *>(kzalloc(sizeof(u32), GFP_KERNEL));
    return s->dfc_callers ? 0 : -ENOMEM;
}

// Frees only the caller counter, not the state itself. Clearing the pointer makes a second call
// harmless and lets later sch_dfc_fn calls skip the counting.
void sch_state_cleanup(dev_instance *dev)
{
    if (!dev->sch_state) return;
    kfree(dev->sch_state->dfc_callers);
    dev->sch_state->dfc_callers = nullptr;
}

} // namespace ncxv3
