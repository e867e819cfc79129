// The namespace table: creation, set-up and its checks, drop, deletion and
// the delete scan, the rebuild of the counts at bring-up, ids beyond the
// table.
#include "ns_fixture.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "qftl_access.h"
#include "qftl_facade.h"

namespace ncx_test
{
namespace
{

using ns_table = ns_hand;

// Entry 0 covers the device; only the sparse map is walked for its counts.
TEST_F(ns_table, creation_by_map_mode)
{
    const struct {
        bool sparse;
        u32 max, flags;
        s32 counted;
    } cases[] = {{false, 1, 0x09, 0}, {true, 1024, 0x05, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sparse);
        make(c.sparse, false);
        map(0, 1, 2);
        map(0, 2, 0);
        ASSERT_EQ(btu_ns_init(fi), 0);
        namespace_table *t = btu_ns_table(fi);
        EXPECT_EQ(t->max_namespaces, c.max);
        EXPECT_EQ(ent(0).flags, c.flags);
        EXPECT_EQ(ent(0).size, (1ull << 63) >> 12);
        EXPECT_EQ(ent(0).total_capacity, fi->lsize >> 12);
        EXPECT_EQ(ent(0).valid_count, c.counted);
        EXPECT_EQ(ent(0).attr_count[2], c.counted / 2);
        btu_ns_deinit(fi);
        btu_trans_deinit(fi);
        EXPECT_EQ(btu_ns_table(fi), nullptr);
    }
}

// A namespace's pending-update bitmap is made at its set-up, not by the
// update that first sets one of its keys under the ring and block locks: a
// page pool that fails by then costs that update nothing.
TEST_F(ns_table, setup_makes_the_pending_update_bitmap)
{
    make();
    ASSERT_EQ(setup(3, {}), 0);
    plat::fault_arm("mempool_alloc", -1);
    plat::fault_arm("kmalloc", -1);
    btu_trans_lock_lbn(fi, 3, 40);
    btu_trans_bitmap_set_lbn(fi, 3, 40);
    btu_trans_unlock_lbn(fi, 3, 40);
    plat::fault_clear();
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 3, 40), -1);
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 3, 41), 0) << "only the key set is pending";
}

TEST_F(ns_table, setup_checks_its_ranges)
{
    make();
    const struct {
        const char *what;
        u32 mode;
        std::vector<ftlkr> ranges;
        int rc;
    } cases[] = {
        {"one range", 0, {{0, 9, 0, nullptr}}, 0},
        {"last below first", 1, {{9, 5, 0, nullptr}}, -EINVAL},
        {"touching", 1, {{0, 9, 0, nullptr}, {9, 19, 0, nullptr}}, -EINVAL},
        {"descending", 1, {{10, 19, 0, nullptr}, {0, 9, 0, nullptr}}, -EINVAL},
        {"unequal, array", 0, {{0, 9, 0, nullptr}, {10, 29, 0, nullptr}}, -EINVAL},
        {"unequal, tree", 1, {{0, 9, 0, nullptr}, {10, 29, 0, nullptr}}, 0},
        {"equal, array", 0, {{0, 9, 0, nullptr}, {10, 19, 0, nullptr}}, 0},
        {"array slot beyond the count", 0, {{0, 9, 0, nullptr}, {30, 39, 0, nullptr}}, -EINVAL},
    };
    u32 ns = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat::log_capture log;
        EXPECT_EQ(setup(ns, c.ranges, c.mode), c.rc);
        EXPECT_EQ(is_ns_valid(fi, ns) != 0, c.rc == 0);
        if (c.rc) {
            EXPECT_EQ(ent(ns).kr_count, 0u) << "nothing half-built";
            EXPECT_EQ(ent(ns).key_ranges, nullptr);
        } else {
            EXPECT_EQ(ent(ns).kr_count, c.ranges.size());
            EXPECT_EQ(ent(ns).kr_size, c.mode ? ~0ull : c.ranges[0].last - c.ranges[0].first + 1);
        }
        ns++;
    }
    EXPECT_EQ(setup(1024, {}), -EINVAL);
}

TEST_F(ns_table, setup_of_a_valid_namespace_waits_for_its_drop)
{
    make();
    ASSERT_EQ(setup(3, {{0, 9, 0, nullptr}}), 0);
    EXPECT_EQ(setup(3, {{0, 19, 0, nullptr}}, 0, 0), -EEXIST);
    ftlkr out{};
    EXPECT_EQ(btu_ns_drop(fi, 3, &out), 0);
    EXPECT_EQ(out.last, 9u);
    EXPECT_EQ(btu_ns_drop(fi, 3, nullptr), -EINVAL) << "dropped already";
    EXPECT_EQ(btu_ns_drop(fi, 0, nullptr), -EINVAL);
    map(3, 4, 1);
    EXPECT_EQ(setup(3, {{0, 19, 0, nullptr}}, 0, 0), 0) << "create 0 replaces the ranges";
    EXPECT_EQ(node_at(3, 15)->last, 19u);
    EXPECT_EQ(ent(3).valid_count, 1) << "and keeps the counts";
    ASSERT_EQ(btu_ns_drop(fi, 3, nullptr), 0);
    plat::log_capture log;
    EXPECT_EQ(setup(3, {}, 0, 1), -EINVAL);
    EXPECT_TRUE(log.contains("btu_ns_setup called with create when there are valid objects"));
}

// A namespace dropped with ranges and created again (namespace 0 taken down
// and loaded again): the old set is freed, not left behind (the leak
// checker of the sanitizer build sees it).
TEST_F(ns_table, create_over_a_dropped_namespace_frees_its_old_ranges)
{
    make();
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(setup(3, {{0, 9, 0, nullptr}, {10, 19, 0, nullptr}}), 0);
        ASSERT_EQ(btu_ns_drop(fi, 3, nullptr), 0);
    }
    ASSERT_EQ(setup(3, {{0, 29, 0, nullptr}}), 0);
    EXPECT_EQ(node_at(3, 25)->last, 29u);
    EXPECT_EQ(ent(3).kr_count, 1u);
}

TEST_F(ns_table, owner_and_defaults)
{
    make();
    ASSERT_EQ(setup(2, {}), 0);
    btu_ns_owner_quorl(fi, 2);
    EXPECT_EQ(ent(2).flags, 0x07u);
    EXPECT_EQ(btu_ns_is_dirty_cache(fi, 2), 0);
    btu_ns_def_attr(fi, 2, 1, 3);
    EXPECT_EQ(btu_ns_is_dirty_cache(fi, 2), 1);
    btu_ns_def_attr(fi, 2, 2, 3);
    EXPECT_EQ(btu_ns_is_dirty_cache(fi, 2), 1) << "never cleared";
    btu_ns_owner_quorl(fi, 0);
    EXPECT_EQ(btu_ns_is_dirty_cache(fi, 0), 1) << "namespace 0 whatever dirty_cache holds";
    btu_ns_sdl(fi, 2, 1);
    EXPECT_TRUE(btu_ns_strict_dirty_limit(fi, 2));
    btu_ns_sdl(fi, 2, 2);
    EXPECT_FALSE(btu_ns_strict_dirty_limit(fi, 2));
    btu_ns_owner_plenx(fi, 4);
    btu_ns_owner_tazo(fi, 5);
    EXPECT_EQ(std::make_pair(ent(4).flags, ent(5).flags), std::make_pair(0x88u, 0x48u));
}

// An id beyond the table (read from flash, or from a command) changes
// nothing and reads as an absent namespace.
TEST_F(ns_table, ids_beyond_the_table_are_refused)
{
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse);
        make(sparse);
        const u32 id = btu_ns_table(fi)->max_namespaces;
        btu_ns_owner_quorl(fi, id);
        btu_ns_owner_plenx(fi, id);
        btu_ns_owner_tazo(fi, id);
        btu_ns_sdl(fi, id, 1);
        btu_ns_def_attr(fi, id, 1, 1);
        btu_ns_valid_fb_inc(fi, id);
        btu_ns_valid_fb_dec(fi, id);
        btu_ns_attr_fb_inc(fi, id, 1);
        btu_ns_attr_fb_dec(fi, id, 1);
        btu_ns_attr_fb_set(fi, id, 1, 7);
        btu_ns_cap_drop_inc(fi, id);
        EXPECT_EQ(btu_ns_attr_fb_get(fi, id, 1), 0u);
        EXPECT_EQ(btu_ns_valid_fb_count(fi, id), 0u);
        EXPECT_EQ(btu_ns_quorl_enabled(fi, id) | btu_ns_in_delete(fi, id) | is_ns_valid(fi, id) |
                      btu_ns_is_dirty_cache(fi, id),
                  0);
        EXPECT_EQ(btu_get_kr_handle_from_nsid(fi, id), nullptr);
        EXPECT_EQ(btu_ns_get_size(fi, id) | btu_ns_get_total_capacity(fi, id), 0u);
        EXPECT_EQ(btu_ns_delete(fi, id, 1), -EINVAL);
        EXPECT_EQ(btu_ns_drop(fi, id, nullptr), -EINVAL);
        // A mapping of such an id counts nowhere.
        if (sparse) map(id, 1, 1);
        EXPECT_EQ(ent(0).valid_count, 0);
        btu_ns_deinit(fi);
        btu_trans_deinit(fi);
    }
}

struct upcalls {
    static std::vector<u32> seen;
    static void cb(ftl_instance *, u32 nsid) { seen.push_back(nsid); }
};
std::vector<u32> upcalls::seen;

TEST_F(ns_table, delete_of_an_empty_namespace_now_or_at_the_scan)
{
    make();
    upcalls::seen.clear();
    ASSERT_EQ(btu_ns_register_qns_delete_callback(upcalls::cb), 0);
    ASSERT_EQ(setup(5, {{0, 9, 0, nullptr}}), 0);
    ASSERT_EQ(setup(6, {}), 0);
    EXPECT_EQ(btu_ns_delete(fi, 5, 0), -EINVAL) << "still valid";
    EXPECT_EQ(btu_ns_delete(fi, 0, 1), -EINVAL);
    ASSERT_EQ(btu_ns_drop(fi, 5, nullptr), 0);
    ASSERT_EQ(btu_ns_drop(fi, 6, nullptr), 0);
    EXPECT_EQ(btu_ns_delete(fi, 5, 0), 0);
    EXPECT_EQ(ent(5).flags, 0x10u) << "waits for the scan";
    EXPECT_EQ(ent(5).dirty_range_attr, 4u);
    EXPECT_EQ(btu_ns_table(fi)->needs_delete, 1u);
    EXPECT_EQ(btu_ns_delete(fi, 6, 1), 0);
    const namespace_entry zero{};
    EXPECT_EQ(memcmp(&ent(6), &zero, sizeof(zero)), 0) << "gone on return";
    EXPECT_EQ(upcalls::seen, std::vector<u32>{6});
    ASSERT_EQ(setup(7, {}), 0) << "a set-up with create runs the scan";
    EXPECT_EQ(memcmp(&ent(5), &zero, sizeof(zero)), 0);
    EXPECT_EQ(upcalls::seen, (std::vector<u32>{6, 5}));
    EXPECT_EQ(btu_ns_register_qns_delete_callback(upcalls::cb), -EEXIST);
}

// A namespace with mapped blocks: they turn to attribute 4; the unmap of
// the last one (GC's) makes it wait for the scan.
TEST_F(ns_table, delete_with_blocks_marks_them_and_waits_for_the_last)
{
    make();
    ASSERT_EQ(setup(2, {{0, 9, 0, nullptr}, {10, 19, 0, nullptr}}), 0);
    map(2, 3, 1);
    map(2, 12, 2);
    map(1, 3, 1);
    ASSERT_EQ(btu_ns_drop(fi, 2, nullptr), 0);
    EXPECT_EQ(btu_ns_delete(fi, 2, 1), 0);
    EXPECT_EQ(cls_of(2, 3), 4u);
    EXPECT_EQ(cls_of(2, 12), 4u);
    EXPECT_EQ(cls_of(1, 3), 1u) << "another namespace";
    EXPECT_EQ(ent(2).attr_count[4], 2);
    EXPECT_EQ(ent(2).attr_count[1], 0);
    EXPECT_EQ(node_at(2, 3)->stats.attr_count[4], 1) << "the range counts moved too";
    EXPECT_TRUE(btu_ns_in_delete(fi, 2));
    unmap(2, 3);
    EXPECT_EQ(btu_ns_table(fi)->needs_delete, 0u);
    unmap(2, 12);
    EXPECT_EQ(btu_ns_table(fi)->needs_delete, 1u);
    btu_ns_delete_scan(fi);
    EXPECT_EQ(ent(2).flags, 0u);
    EXPECT_EQ(btu_ns_table(fi)->needs_delete, 0u);
}

// The rebuild counts every mapping into its namespace and range, then
// gives each block its namespace's attribute for its range's state.
TEST_F(ns_table, finalize_counts_and_restores_attributes)
{
    make(true, false);
    // What the map holds at bring-up, before the table exists.
    map(1, 1, 2);  // dirty range
    map(1, 2, 1);  // dirty range
    map(1, 12, 1); // clean range
    map(1, 25, 1); // in no range
    map(3, 7, 1);  // no key ranges
    map(0, 4, 2);
    map(2000, 1, 1); // an id beyond the table
    ASSERT_EQ(btu_ns_init(fi), 0);
    ASSERT_EQ(setup(1, {{0, 9, 1, nullptr}, {10, 19, 0, nullptr}}), 0);
    ASSERT_EQ(setup(3, {}), 0);
    btu_ns_def_attr(fi, 1, 1, 3);
    btu_ns_def_attr(fi, 3, 1, 2);
    plat::log_capture log;
    EXPECT_EQ(btu_ns_finalize_namespaces(fi), 0);
    EXPECT_TRUE(log.contains("key-range-lookup-failed with -2; looking for lbn 25"));
    EXPECT_EQ(std::make_tuple(cls_of(1, 1), cls_of(1, 2), cls_of(1, 12), cls_of(1, 25)),
              std::make_tuple(1u, 1u, 3u, 1u));
    EXPECT_EQ(cls_of(3, 7), 2u);
    EXPECT_EQ(cls_of(0, 4), 2u) << "namespace 0 is skipped";
    // The counts match a recount of the map.
    const s32 want1[NS_ATTRS] = {0, 3, 0, 1, 0};
    for (u32 a = 0; a < NS_ATTRS; a++)
        EXPECT_EQ(ent(1).attr_count[a], want1[a]) << a;
    EXPECT_EQ(ent(1).valid_count, 4);
    EXPECT_EQ(ent(3).valid_count, 1);
    EXPECT_EQ(ent(3).attr_count[2], 1);
    EXPECT_EQ(ent(0).valid_count, 1);
    EXPECT_EQ(node_at(1, 0)->stats.attr_count[1], 2);
    EXPECT_EQ(node_at(1, 0)->stats.attr_count[2], 0);
    EXPECT_EQ(node_at(1, 10)->stats.attr_count[3], 1);
    EXPECT_EQ(node_at(1, 10)->stats.attr_count[1], 0);
}

// A counter that turns negative makes the instance read-only once.
TEST_F(ns_table, a_negative_range_counter_makes_the_instance_read_only)
{
    make();
    snprintf(fi->serial, sizeof(fi->serial), "SN1");
    snprintf(fi->name, sizeof(fi->name), "a0");
    ASSERT_EQ(setup(1, {{0, 9, 0, nullptr}}), 0);
    plat::log_capture log;
    key_range_attr_dec(fi, 1, node_at(1, 2), 2);
    EXPECT_TRUE(log.contains("SN SN1: CRITICAL. Partition ncxa0 is in READ-ONLY state."));
    EXPECT_TRUE(
        log.contains("Attribute Counter has become negative. (attr 2, nsid 1, keyrange 0-9)"));
    EXPECT_EQ(node_at(1, 2)->stats.attr_count[2], -1) << "kept";
    EXPECT_TRUE(btu_is_readonly(fi));
    plat::log_capture again;
    key_range_attr_dec(fi, 1, node_at(1, 2), 2);
    EXPECT_FALSE(again.contains("Attribute Counter"));
    EXPECT_EQ(qftl_btu_update_map_iter(fi, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0),
              -EROFS)
        << "writes";
}

} // namespace
} // namespace ncx_test
