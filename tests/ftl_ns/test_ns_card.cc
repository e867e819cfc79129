// Namespaces of a sparse-map zone of the model card: set up, written
// through the facade and the metadata log, counted, listed and deleted,
// with counters that match a recount of the map.
#include <map>

#include "btu_fseg.h"
#include "btu_trans.h"
#include "ftl_standin.h"
#include "qtree_sparse.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{

struct recount {
    std::map<u32, std::array<s32, NS_ATTRS + 1>> ns; // [5] is the valid count
    std::map<u64, std::array<s32, NS_ATTRS>> range;  // by first key, namespace 1
};

class ns_card : public ftl_zone
{
  protected:
    // A drive cut to 64 erase blocks per subchannel, formatted with a large
    // spare so that the reserves fit: the sparse map, made at bring-up for
    // every block of the zone, stays small.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    int saved_node_size = hash_node_size;

    void SetUp() override
    {
        // Fewer, larger nodes of the sparse map: the room for every block
        // of the zone made in far fewer allocations.
        hash_node_size = 65536;
        ftl_zone::SetUp();
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
        patch_sb([](ftl_superblock &sb) { sb.feature_flags |= FTL_FEAT_SPARSE; });
    }

    void TearDown() override
    {
        hash_node_size = saved_node_size;
        ftl_zone::TearDown();
    }


    struct item {
        u32 ns;
        u64 lbn;
        u32 pbn, cls;
    };
    struct src {
        std::vector<item> items;
        size_t at = 0;
        static int next(void *ctx, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *, int *valid)
        {
            auto *s = static_cast<src *>(ctx);
            if (s->at == s->items.size()) return 1;
            const item &i = s->items[s->at++];
            *ns = i.ns, *lbn = i.lbn, *pbn = i.pbn, *cls = i.cls, *valid = 1;
            return 0;
        }
    };
    void write(ftl_instance *fi, std::vector<item> items)
    {
        plat::module_scope sc(mod_);
        src s{std::move(items)};
        ASSERT_EQ(qftl_btu_update_map_iter(fi, src::next, &s, nullptr, nullptr, (u32)s.items.size(),
                                           nullptr, 0, 0, 0),
                  0);
        qftl_btu_mtlog_barrier(fi);
    }

    // What the map holds, counted by namespace, attribute and range.
    recount count_map(ftl_instance *fi)
    {
        recount r;
        qtree_sparse_cursor c{};
        u32 ns = 0, pbn = 0, cls = 0;
        u64 lbn = 0;
        void *set = btu_get_kr_handle_from_nsid(fi, 1);
        while (btu_trans_lbn_get_next(fi, &c, &ns, &lbn, &pbn, &cls) == 0) {
            auto &n = r.ns[ns];
            n[NS_ATTRS]++;
            if (cls < NS_ATTRS) n[cls]++;
            void *node = nullptr;
            if (ns == 1 && set && !key_range_lookup(set, lbn, &node))
                r.range[static_cast<key_range_node *>(node)->first][cls]++;
        }
        return r;
    }
    void expect_counters_match(ftl_instance *fi)
    {
        const recount r = count_map(fi);
        for (u32 ns : {0u, 1u, 2u}) {
            const auto it = r.ns.find(ns);
            const std::array<s32, NS_ATTRS + 1> want =
                it == r.ns.end() ? std::array<s32, NS_ATTRS + 1>{} : it->second;
            EXPECT_EQ(btu_ns_valid_fb_count(fi, ns), (u32)want[NS_ATTRS]) << "namespace " << ns;
            for (u32 a = 0; a < NS_ATTRS; a++)
                EXPECT_EQ(btu_ns_attr_fb_get(fi, ns, a), (u32)want[a])
                    << "namespace " << ns << " attribute " << a;
        }
        for (const auto &[first, want] : r.range) {
            void *node = nullptr;
            ASSERT_EQ(key_range_lookup(btu_get_kr_handle_from_nsid(fi, 1), first, &node), 0);
            for (u32 a = 1; a < NS_ATTRS; a++)
                EXPECT_EQ(static_cast<key_range_node *>(node)->stats.attr_count[a], want[a])
                    << "range " << first << " attribute " << a;
        }
    }
};

TEST_F(ns_card, namespaces_are_written_counted_and_deleted)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    ASSERT_TRUE(fi->feature_flags & FTL_FEAT_SPARSE);
    namespace_table *t = btu_ns_table(fi);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->max_namespaces, 1024u);
    // Blocks of a free data segment the writes are taken to have allocated.
    const u32 data = hold_free_segment(fi);
    ASSERT_LT(data, fi->total_segs);
    const u32 base = data << fi->seg_shift;
    const u64 bs = fi->blk_size;
    {
        plat::module_scope sc(mod_);
        ftlkr r[2] = {{0, 63, 0, nullptr}, {64, 127, 1, nullptr}};
        const ns_setup_params one{0, 0, 1, 2, r, 128 * bs, 100 * bs, 2048 * bs};
        const ns_setup_params two{0, 0, 2, 0, nullptr, 64 * bs, 64 * bs, 0};
        ASSERT_EQ(qftl_btu_ns_setup(fi, &one, 1), 0);
        ASSERT_EQ(qftl_btu_ns_setup(fi, &two, 1), 0);
        qftl_btu_ns_owner_quorl(fi, 1);
        qftl_btu_ns_def_attr(fi, 1, 1, 3);
    }
    std::vector<item> w;
    u32 p = base;
    for (u64 l = 0; l < 10; l++)
        w.push_back({1, l, p++, 1});
    for (u64 l = 70; l < 75; l++)
        w.push_back({1, l, p++, 2});
    for (u64 l = 0; l < 4; l++)
        w.push_back({2, l, p++, 0});
    w.push_back({0, 9, p++, 0});
    write(fi, w);
    // Overwrites and class changes move the counters.
    write(fi, {{1, 3, p++, 3}, {1, 71, p++, 1}, {2, 1, p++, 0}});
    EXPECT_EQ(btu_ns_valid_fb_count(fi, 1), 15u);
    EXPECT_EQ(qftl_btu_ns_get_dirty_count(fi, 1), 10u);
    expect_counters_match(fi);
    {
        plat::module_scope sc(mod_);
        kr_get_result g{};
        ASSERT_EQ(qftl_btu_key_range_get(fi, 1, &g, KR_SEL_DIRTIEST), 0);
        EXPECT_EQ(std::make_pair(g.first, g.dirty), std::make_pair((u64)0, 9u));
        ASSERT_EQ(qftl_btu_key_range_put(fi, 1, &g, 0), 0);
    }
    // The listing: one line per namespace that exists.
    const std::string info = show(&t->reg);
    EXPECT_NE(info.find("max namespaces 1024 needs delete 0\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\n1\t0x00000007\t0\t2KiB\t100\t15\t10\t4\t1\t0\t2\t64\t128\t0\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\n2\t0x00000001\t0\t0\t64\t4\t"), std::string::npos) << info;
    EXPECT_EQ(info.find("\n3\t"), std::string::npos) << info;

    // Deletion: the blocks turn to attribute 4, go (as GC would take
    // them), and the next set-up's scan removes the entry.
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(qftl_btu_ns_drop(fi, 2, nullptr), 0);
        ASSERT_EQ(qftl_btu_ns_delete(fi, 2, 0), 0);
        EXPECT_EQ(btu_ns_attr_fb_get(fi, 2, 4), 4u);
        expect_counters_match(fi);
        for (u64 l = 0; l < 4; l++)
            ASSERT_EQ(qftl_btu_delete_map(fi, 2, l, 1, 7), 0);
        EXPECT_EQ(t->needs_delete, 1u);
        const ns_setup_params three{0, 0, 3, 0, nullptr, 64 * bs, 64 * bs, 0};
        ASSERT_EQ(qftl_btu_ns_setup(fi, &three, 1), 0);
    }
    EXPECT_EQ(t->entries[2].flags, 0u);
    expect_counters_match(fi);
    full_down(fi);
}

} // namespace
} // namespace ncx_test
