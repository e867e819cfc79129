// Stand-ins for what the completion calls in parts that are not there yet:
// the submission's issue of queued work and its write-SRAM release, the
// bad-block processing and the write-back cache. Each definition is weak, so
// the real one replaces it without further change. The superbuffer pool's
// own tests keep a minimal completion (sb_comp_standin) that needs no
// scheduler state.
#include "fmm_log.h"
#include "sch_comp.h"
#include "sch_decode.h"

namespace ncxv3
{

void sb_comp_standin(dev_instance *dev, superbuf *sb, int kind)
{
    if (kind == SB_COMP_EARLY) return;
    ndm_scratch *sc = sb_scratch(sb);
    if (!sc) return;
    superbuf *target = sb;
    if (sb->hdr.sb_type_tag == SB_TYPE_DW_WRITE && sc->split_from) {
        // The copy of a split submission goes back now; its original is
        // the one its owner waits for.
        target = sc->split_from;
        put_early_sb(dev->sb_pool, sb);
        sc = sb_scratch(target);
    }
    bool forced = sc->forced;
    if (sc->comp_fn) sc->comp_fn(target, sc->comp_data, (int)sc->err_count);
    if (forced) atomic_inc(&dev->sb_pool->forced_handled);
}

__attribute__((weak)) int sch_is_work_present(dev_instance *)
{
    return 0;
}

// Of the scheduler thread's work only the completions it takes over from an
// overloaded completion thread.
__attribute__((weak)) void sch_work_fn(dev_instance *dev, int)
{
    if (!dev->sch_state || !dev->comp_state) return;
    const bool asked = __atomic_exchange_n(sch_overload_byte(dev->sch_state), (u8)0,
                                           __ATOMIC_ACQ_REL);
    if (asked || is_comp_thread_overloaded(dev)) do_sch_comp_work(dev, dev->comp_state, 256);
}

__attribute__((weak)) int ndm_submit_next_trylock(zone_desc *, int)
{
    return 0;
}

// The columns' write state back to free, their write-SRAM blocks with it.
__attribute__((weak)) void wrgrp_state_free(zone_desc *zone, int du, u64 columns)
{
    FMM_ASSERT(columns != 0);
    scb_state *scb = &zone->scbs[du];
    spin_lock(&scb->wrgrp->lock);
    for (u32 c = 0; c < NDM_MAX_COLS; c++) {
        if (!(columns & 1ull << c)) continue;
        col_wr_state *w = &scb->wr[c];
        w->state = 1;
        w->open_wb = -1;
        w->commit_pending = 0;
        for (u32 p = 0; p < scb->planes[c]; p++)
            set_scb_col_wrsram_state(scb, c, w->rel_blk + p, 0);
        atomic_set(&w->dw_issued, 0);
        atomic_set(&w->dw_done, 0);
        scb->planes[c] = 0;
    }
    spin_unlock(&scb->wrgrp->lock);
}


__attribute__((weak)) void wbcache_check_evict(zone_desc *, superbuf *) {}

} // namespace ncxv3
