// The bad-block handler's actions: write and read errors, wear levelling,
// read retry and the realign of a failed multi-plane write. Each first waits
// for the block device to commit its open writes into the segment, then
// moves the valid data away and retires the erase block (or, for wear
// levelling, leaves it to the garbage collector).
#include "btu_aseg.h"
#include "btu_bbh.h"
#include "btu_recon.h"
#include "btu_fseg.h"
#include "fmm_log.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "qftl_facade.h"

namespace ncxv3
{

namespace
{
// The dies a force commit looks at beside the one asked for.
constexpr u32 max_group_peers = 8;

void raise(u32 *ctr)
{
    __atomic_add_fetch(ctr, 1u, __ATOMIC_RELAXED);
}

const bbh_actions *acts(ftl_instance *fi)
{
    return bbh_of(fi)->act;
}

bool die_in_use(ftl_instance *fi, u32 die)
{
    return __atomic_load_n(&fi->bmap[PB_INUSE].w[die / 64], __ATOMIC_SEQ_CST) >> (die % 64) & 1;
}

bool has_open_writes(const segment_descriptor *sd)
{
    return __atomic_load_n(&sd->alloc_refs, __ATOMIC_SEQ_CST) != 0;
}

// Writes into the segment are still open in the block device: ask for them
// to be committed and have the item tried again later.
int open_write_wait(ftl_instance *fi, const segment_descriptor *sd, u32 *retries)
{
    (void)btu_dg_force_commit(fi, sd->pool, 1);
    yield();
    if (retries) raise(retries);
    return -EAGAIN;
}

u32 eb_of(ftl_instance *fi, u32 pbn)
{
    return pbn / fi->blks_per_eb;
}

u64 eb_offset(ftl_instance *fi, u32 eb)
{
    return (u64)eb * fi->eb_size;
}
} // namespace

int btu_dg_force_commit(ftl_instance *fi, u32 die, u32 f)
{
    const u32 dies = fi->pool_count < FTL_MAX_POOLS ? fi->pool_count : FTL_MAX_POOLS;
    u32 peers[max_group_peers], n = 0;
    bool too_many = false;
    for (u32 j = 0; j < dies; j++) {
        if (j == die || fi->du[j].wrgrp != fi->du[die].wrgrp) continue;
        if (n == max_group_peers) {
            too_many = true;
            continue;
        }
        peers[n++] = j;
    }
    if (too_many && !btu_is_readonly(fi))
        btu_set_readonly(fi, "can not handle a work group which serves more than two DUs");
    bool any = die_in_use(fi, die);
    for (u32 i = 0; i < n && !any; i++)
        any = die_in_use(fi, peers[i]);
    if (!any) return 0;
    int r = 0;
    down(&fi->force_commit_sem);
    if (fi->force_commit && die_in_use(fi, die))
        r = fi->force_commit(fi->force_commit_arg, die, 3, f, 0);
    for (u32 i = 0; i < n && !r; i++)
        if (fi->force_commit && die_in_use(fi, peers[i]))
            r = fi->force_commit(fi->force_commit_arg, peers[i], 3, f, 0);
    up(&fi->force_commit_sem);
    return r;
}

int bbh_handle_we(ftl_instance *fi, u32 pbn, int bad_die)
{
    segment_descriptor *sd = seg_of(fi, pbn);
    seg_set_deactivated(fi, sd);
    if (has_open_writes(sd)) return open_write_wait(fi, sd, &fi->err.retry_we);
    const u32 eb = eb_of(fi, pbn);
    int r = acts(fi)->reloc_eb(fi, nullptr, eb, FTL_RELOC_WE, 0);
    if (r) {
        if (r == -EAGAIN) raise(&fi->err.retry_we);
        return r;
    }
    // A die being retired is marked whatever its table says.
    r = ftl_mark_bad(fi, eb_offset(fi, eb), 0xFF, bad_die ? FTL_MARK_FORCED : FTL_MARK_NORMAL);
    if (r) {
        FMM_LOG(fi->dbg, 3, 'E', 4, "Markbad failed at %llu ret %d\n",
                (unsigned long long)eb_offset(fi, eb), r);
        if (r == -EAGAIN) raise(&fi->err.retry_we);
        return r;
    }
    // Retired: nothing reads it any more, and what a failed program kept
    // of it has been written elsewhere.
    wbl_wb_drop_saved_eb(fi, eb);
    return 0;
}

int bbh_handle_re(ftl_instance *fi, u32 pbn, int mark_bad, u32 reason)
{
    segment_descriptor *sd = seg_of(fi, pbn);
    if (sd->hdr.type & SEG_TYPE_ACTIVE) seg_set_deactivated(fi, sd);
    if (has_open_writes(sd)) {
        u32 *ctr = reason == FTL_RELOC_DPP ? &fi->err.retry_dpp
                   : mark_bad              ? &fi->err.retry_ue
                                           : &fi->err.retry_ce;
        return open_write_wait(fi, sd, ctr);
    }
    const u32 eb = eb_of(fi, pbn);
    int r = acts(fi)->reloc_eb(fi, nullptr, eb, (int)reason, reason == FTL_RELOC_CE);
    if (r || !mark_bad) return r;
    r = ftl_mark_bad(fi, eb_offset(fi, eb), 0xFF, FTL_MARK_NORMAL);
    if (r)
        FMM_LOG(fi->dbg, 3, 'E', 4, "UE markbad failed at %llu ret %d\n",
                (unsigned long long)eb_offset(fi, eb), r);
    return r;
}

int bbh_handle_wl(ftl_instance *fi, u32 eb, int write_wl)
{
    segment_descriptor *sd = &fi->segs[eb / fi->ebs_per_seg];
    const u32 type = sd->hdr.type;
    // Only data segments are wear-levelled here.
    if (type != SEG_TYPE_PASSIVE && type != SEG_TYPE_ACTIVE) return 0;
    if (type & SEG_TYPE_ACTIVE) seg_set_deactivated(fi, sd);
    if (has_open_writes(sd)) {
        FMM_LOG(fi->dbg, 6, 'I', 4, "Requesting force commit on du %u for eb %u \n", sd->pool, eb);
        return open_write_wait(fi, sd, nullptr);
    }
    const int reason = write_wl ? FTL_RELOC_WRWL : FTL_RELOC_RDWL;
    if ((fi->feature_flags & FTL_FEAT_SEG_SEQ) || !write_wl)
        return acts(fi)->reloc_eb(fi, nullptr, eb, reason, 0);

    // The write-wear-level dies stay out of ordinary allocation while their
    // open writes are committed and the erase block is moved onto them.
    spin_lock(&fi->aseg_lock);
    __atomic_store_n(&fi->rsv_wrwl, 1u, __ATOMIC_SEQ_CST);
    spin_unlock(&fi->aseg_lock);
    const u32 dies = fi->pool_count < FTL_MAX_POOLS ? fi->pool_count : FTL_MAX_POOLS;
    int r = 0;
    for (u32 u = 0; u < dies; u++) {
        if (!(__atomic_load_n(&fi->bmap[PB_WRWL].w[u / 64], __ATOMIC_SEQ_CST) >> (u % 64) & 1))
            continue;
        r = btu_dg_force_commit(fi, u, 0);
        if (r == -EAGAIN) break;
    }
    if (!r) r = acts(fi)->reloc_eb(fi, nullptr, eb, reason, 0);
    spin_lock(&fi->aseg_lock);
    __atomic_store_n(&fi->rsv_wrwl, 0u, __ATOMIC_SEQ_CST);
    spin_unlock(&fi->aseg_lock);
    return r;
}

// Called with the handler's callback semaphore held; the block device that
// queued the item has registered both callbacks.
int bbh_handle_read_retry(ftl_instance *fi, bbh_ctx *h, const bbh_pl_read_retry *p)
{
    const int r = fi->force_commit ? fi->force_commit(fi->force_commit_arg, 0, 3, 0, 1) : 0;
    if (r) return r;
    if (h->cb.read_retry) h->cb.read_retry(p->a0, p->a1, p->a2, p->a3, p->a4, p->a5, p->a6, p->a7);
    return 0;
}

// Called with the handler's callback semaphore held.
int bbh_realign(ftl_instance *fi, bbh_ctx *h, u32 value, bbh_pl_realign *p, bool *refs_back)
{
    const u32 mask = p->mask & ((1u << BBH_MAX_PLANES) - 1);
    for (u32 k = 0; k < BBH_MAX_PLANES; k++) {
        if (!(mask & (1u << k))) continue;
        const u32 pk = p->pbn + k * fi->blks_per_eb;
        int r = btu_dg_force_commit(fi, seg_of(fi, pk)->pool, 0);
        if (r) return r;
        yield();
        r = acts(fi)->reloc_wb(fi, nullptr, pk, FTL_RELOC_WE2);
        if (r == -EAGAIN) raise(&fi->err.retry_we);
        if (r) return r;
        wbl_wb_mark_moved(fi, pk / fi->blks_per_wb);
    }
    if (p->mask) qftl_btu_put_seg_bb_reference(fi, p->pbn, __builtin_popcount(p->mask));
    *refs_back = true;
    if (h->cb.realign) h->cb.realign(p->ctx, p->mask, p->pbn, p->status);
    for (u32 k = 0; k < BBH_MAX_PLANES; k++) {
        if (!(mask & (1u << k))) continue;
        const int r = qftl_add_badblock_work_relocate(fi, p->pbn + k * fi->blks_per_eb, value,
                                                      p->status[k], 0);
        if (r) return r;
    }
    return 0;
}

const bbh_actions bbh_default_actions = {
    bbh_handle_we,         bbh_handle_re, bbh_handle_wl,
    bbh_handle_read_retry, bbh_realign,   btu_relocate_eb_and_scrub,
    btu_relocate_wb,
};

} // namespace ncxv3
