// Stand-ins of the bad-block handler's actions; see bbh_actions_standin.h.
#include "bbh_actions_standin.h"

#include "fmm_log.h"
#include "qftl_btu.h"
#include "qftl_facade.h"

namespace ncxv3
{
bbh_action_hook_fn bbh_action_hook;

namespace
{
int answer(ftl_instance *fi, int action, u32 where, u32 arg)
{
    return bbh_action_hook ? bbh_action_hook(fi, action, where, arg) : 0;
}
} // namespace

int bbh_handle_we(ftl_instance *fi, u32 pbn, int bad_die)
{
    return answer(fi, BBH_ACT_WE, pbn, (u32)bad_die);
}
int bbh_handle_re(ftl_instance *fi, u32 pbn, int, u32 reason)
{
    return answer(fi, BBH_ACT_RE, pbn, reason);
}
int bbh_handle_wl(ftl_instance *fi, u32 eb, int write_wl)
{
    return answer(fi, BBH_ACT_WL, eb, (u32)write_wl);
}

// Called with the handler's callback semaphore held.
int bbh_handle_read_retry(ftl_instance *fi, bbh_ctx *h, const bbh_pl_read_retry *p)
{
    int r = answer(fi, BBH_ACT_READ_RETRY, 0, 0);
    if (r) return r;
    down(&fi->force_commit_sem);
    if (fi->force_commit) r = fi->force_commit(fi->force_commit_arg, 0, 3);
    up(&fi->force_commit_sem);
    if (r) return r;
    if (h->cb.read_retry) h->cb.read_retry(p->a0, p->a1, p->a2, p->a3, p->a4, p->a5, p->a6, p->a7);
    return 0;
}

// Called with the handler's callback semaphore held.
int bbh_realign(ftl_instance *fi, bbh_ctx *h, u32 value, bbh_pl_realign *p, bool *refs_back)
{
    const int r = answer(fi, BBH_ACT_REALIGN, p->pbn, p->mask);
    if (r) return r;
    if (p->mask) qftl_btu_put_seg_bb_reference(fi, p->pbn, __builtin_popcount(p->mask));
    *refs_back = true;
    if (h->cb.realign) h->cb.realign(p->ctx, p->mask, p->pbn, p->status);
    for (u32 k = 0; k < BBH_MAX_PLANES; k++) {
        if (!(p->mask & (1u << k))) continue;
        const int rc = qftl_add_badblock_work_relocate(fi, p->pbn + k * fi->blks_per_eb, value,
                                                       p->status[k], 0);
        if (rc) return rc;
    }
    return 0;
}

void *btu_bbh_reloc_alloc(ftl_instance *)
{
    return kzalloc(64, GFP_KERNEL);
}
void btu_bbh_reloc_dealloc(ftl_instance *, void *ctx)
{
    kfree(ctx);
}
int btu_recon_init(ftl_instance *)
{
    return 0;
}
void btu_recon_deinit(ftl_instance *) {}

} // namespace ncxv3
