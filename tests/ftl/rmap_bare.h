// The reverse map of a hand-built instance: its tree alone, without map
// segments, so that entries added through the service stay in the tree's
// cache, where the service's look-ups find them without flash I/O.
#pragma once

#include "btu_mseg.h"
#include "ftl_standin.h"

namespace ncx_test
{
struct rmap_bare {
    ncxv3::ftl_instance *fi;
    int rc;
    explicit rmap_bare(ncxv3::ftl_instance *f) : fi(f)
    {
        using namespace ncxv3;
        if (!fi->map_copies) fi->map_copies = 2;
        if (!fi->seg_size) fi->seg_size = fi->blks_per_seg * fi->blk_size;
        if (!fi->device_size) fi->device_size = (u64)fi->total_segs * fi->seg_size;
        auto *r = static_cast<rmap_state *>(kzalloc(sizeof(rmap_state), GFP_KERNEL));
        fi->mod[FTL_MOD_RMAP] = r;
        rc = r ? mseg_tree_init(fi, r) : -ENOMEM;
    }
    ~rmap_bare()
    {
        using namespace ncxv3;
        auto *r = rmap_of(fi);
        if (r) qtf_deinit(r->tree);
        kfree(r);
        fi->mod[FTL_MOD_RMAP] = nullptr;
    }
    rmap_bare(const rmap_bare &) = delete;
    // Records that `pbn` holds (ns, lbn) with its attribute.
    int add(u32 pbn, u64 lbn, u32 ns, u32 attr) const
    {
        return ncxv3::btu_rmap_add(fi, pbn, ns, lbn, attr, 1, 0);
    }
};
} // namespace ncx_test
