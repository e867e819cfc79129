// Stand-in for the scheduler core's side of the completion path until the
// core exists: the completion call hands a superbuffer back to its owner's
// callback, and there is no deferred completion work. Each
// definition is weak, so the core's own replaces it without further change.
#include "sb_mgmt.h"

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

__attribute__((weak)) void ndm_free_sb_resource(dev_instance *dev, superbuf *sb, int kind)
{
    sb_comp_standin(dev, sb, kind);
}

__attribute__((weak)) int do_mopup_comp_work(dev_instance *, int)
{
    return 0;
}

__attribute__((weak)) int comp_is_work_present(dev_instance *)
{
    return 0;
}

__attribute__((weak)) void check_for_overloaded_comp(dev_instance *) {}

__attribute__((weak)) int is_comp_thread_overloaded(dev_instance *)
{
    return 0;
}

} // namespace ncxv3
