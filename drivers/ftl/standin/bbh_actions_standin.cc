// Stand-ins of the relocation; see bbh_actions_standin.h.
#include "bbh_actions_standin.h"

#include "fmm_log.h"
#include "qftl_btu.h"

namespace ncxv3
{
// Answers relocation requests through one replaceable hook without moving data itself; a read-only
// instance is refused with -EROFS before the hook is consulted, so the hook never sees it.
bbh_reloc_hook_fn bbh_reloc_hook;

int btu_relocate_eb_and_scrub(ftl_instance *fi, void *, u32 eb, int reason, int scrub)
{
    if (btu_is_readonly(fi)) return -EROFS;
    return bbh_reloc_hook ? bbh_reloc_hook(fi, eb, reason, scrub, 0) : 0;
}

int btu_relocate_wb(ftl_instance *fi, void *, u32 pbn, int reason)
{
    if (btu_is_readonly(fi)) return -EROFS;
    return bbh_reloc_hook ? bbh_reloc_hook(fi, pbn, reason, 0, 1) : 0;
}


} // namespace ncxv3
