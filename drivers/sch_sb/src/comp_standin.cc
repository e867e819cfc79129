// The superbuffer pool's own tests keep a minimal completion
// (sb_comp_standin) that needs no scheduler state.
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

} // namespace ncxv3
