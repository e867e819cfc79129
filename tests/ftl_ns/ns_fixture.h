// A hand-built instance with its translation context and namespace table,
// for the namespace and key-range cases.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "btu_ns.h"
#include "btu_trans.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "test_support.h"

namespace ncx_test
{

struct ns_hand : ::testing::Test {
    manual_clock clock;
    common_loaded common;
    hand_instance h;
    ftl_instance *fi = h.fi.get();

    void SetUp() override
    {
        spin_lock_init(&fi->state_lock);
        for (auto &s : h.segs) {
            spin_lock_init(&s.lock);
            s.invalid_count = fi->blks_per_seg;
        }
    }
    void TearDown() override
    {
        btu_ns_unregister_qns_delete_callback();
        btu_ns_deinit(fi);
        if (fi->mod[FTL_MOD_TRANS]) btu_trans_deinit(fi);
    }
    // The map (sparse with `sparse`) and then the table, as the bring-up
    // makes them.
    void make(bool sparse = true, bool table = true)
    {
        fi->feature_flags = sparse ? FTL_FEAT_SPARSE : 0;
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        if (table) {
            ASSERT_EQ(btu_ns_init(fi), 0);
        }
    }
    namespace_entry &ent(u32 ns) { return btu_ns_table(fi)->entries[ns]; }
    // Maps (ns, lbn) to a block of segment 1 with the class, counting.
    void map(u32 ns, u64 lbn, u32 cls, u32 pbn = 0)
    {
        if (!pbn) pbn = (1u << fi->seg_shift) + next_pbn++;
        btu_trans_lock_lbn(fi, ns, lbn);
        btu_trans_write_map_pbn(fi, ns, lbn, pbn, TRANS_WR_STATS, cls, 0);
        btu_trans_unlock_lbn(fi, ns, lbn);
    }
    void unmap(u32 ns, u64 lbn)
    {
        btu_trans_lock_lbn(fi, ns, lbn);
        btu_trans_write_map_pbn(fi, ns, lbn, 0, TRANS_WR_STATS, 0, 0);
        btu_trans_unlock_lbn(fi, ns, lbn);
    }
    u32 cls_of(u32 ns, u64 lbn)
    {
        u32 v = 0, cls = 0;
        btu_trans_get_entry(fi, ns, lbn, &v, nullptr, &cls);
        return cls;
    }
    // Set up `ns` with the ranges (keys in blocks), sizes in blocks.
    int setup(u32 ns, std::vector<ftlkr> ranges, u32 mode = 0, int create = 1, u64 size = 1 << 20,
              u8 all_dirty = 0)
    {
        const ns_setup_params p{all_dirty,
                                (u8)mode,
                                (s32)ns,
                                (u32)ranges.size(),
                                ranges.empty() ? nullptr : ranges.data(),
                                size << 12,
                                size << 12,
                                size << 12};
        return btu_ns_setup(fi, &p, create);
    }
    key_range *set_of(u32 ns)
    {
        return static_cast<key_range *>(btu_get_kr_handle_from_nsid(fi, ns));
    }
    key_range_node *node_at(u32 ns, u64 key)
    {
        void *n = nullptr;
        return key_range_lookup(set_of(ns), key, &n) ? nullptr : static_cast<key_range_node *>(n);
    }
    u32 next_pbn = 0;
};

} // namespace ncx_test
