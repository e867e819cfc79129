// Stand-in of the reverse map's retention relocation the full stage calls;
// see ftl_standin.h. It keeps its callers' contract and counts the calls.

#include "fmm_log.h"
#include "ftl_standin.h"

namespace ncxv3
{

namespace
{
rmap_reloc_standin rmap_reloc;
DEFINE_SPINLOCK(rmap_reloc_lock);
} // namespace


rmap_reloc_standin *rmap_reloc_standin_rec() { return &rmap_reloc; }

namespace
{
void rmap_reloc_note(u32 level, segment_descriptor *sd)
{
    spin_lock(&rmap_reloc_lock);
    rmap_reloc.calls[level]++;
    rmap_reloc.last_seg[level] = sd->hdr.seg_no;
    spin_unlock(&rmap_reloc_lock);
}
} // namespace

void btu_rmap_l0_retention_reloc(ftl_instance *, segment_descriptor *sd) { rmap_reloc_note(0, sd); }
void btu_rmap_l1_retention_reloc(ftl_instance *, segment_descriptor *sd) { rmap_reloc_note(1, sd); }

} // namespace ncxv3
