// The forward maps: the radix tree (keys, attributes, nodes of the map dump,
// sizing) and the sparse hash map (keys, hit counts, slot reuse, node
// exhaustion, compaction, iteration, sizing), then both under several
// threads. The common module is loaded for its page pool; unloading it at
// the end of each case finds any page a map failed to give back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "common_fixture.h"
#include "ncxv3.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/module.h"
#include "qtree.h"
#include "qtree_sparse.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;

// The page pool and the slabs report what is still out when they go.
struct map_test : ncx_test::common_module {
    // Cases that own a map release it first and then call this, so whatever the common module
    // still finds in its pool or slabs was leaked. The capture has to exist before the module goes
    // down, because the messages it searches are logged during that call.
    void TearDown() override
    {
        // A case that stopped on a failed assertion may have left a fault armed; it must not fire
        // during the teardown.
        plat::fault_clear();
        plat::log_capture cap;
        common_module::TearDown();
        EXPECT_FALSE(cap.contains("Failed to destroy")) << "pages left in the pool";
        EXPECT_FALSE(cap.contains("objects out")) << "nodes left in a slab";
    }
};
} // namespace

// ---- the radix tree
namespace
{
// As the translation context makes it for nLBN blocks.
u32 max_key_for(u32 nlbn)
{
    // Keys 0 to nlbn-1 are data keys and those from nlbn on are map keys. For 1048576 blocks this
    // gives 1048576 + 1023 = 1049599, so 1024 map keys; for 1000 blocks it gives 1000, a single
    // map key. The subtraction is unsigned, so nlbn must be at least 2.
    return nlbn + ((nlbn - 2) >> 10);
}

// The tree belongs to the fixture through q. A case that frees its tree inside a loop sets q back
// to null, so TearDown does not free it a second time.
struct qtree_map : map_test {
    qtree *q = nullptr;

    void make(u32 nlbn, u32 attr_type = QTREE_ATTR_NONE)
    {
        // A fatal assertion in a helper returns from the helper only, so the case that called it
        // still goes on after a failed init.
        ASSERT_EQ(qtree_init(&q, max_key_for(nlbn), 1u << 20, 0, attr_type, nlbn), 0);
    }
    void TearDown() override
    {
        // The tree goes before the module, or its nodes would be counted as pages left in the
        // pool.
        qtree_deinit(q);
        map_test::TearDown();
    }
    // An L1 node has 256 entries and each entry covers 1024 keys, so one L1 node spans 1 << 18
    // keys. Key 1024 is l1[0][1]; key 787199 is l1[3][0].
    qtree_l1_entry &entry(u32 key) { return q->l1[key >> 18][(key >> 10) & 0xFF]; }
    u32 value(u32 key)
    {
        // The preset tells a lookup that wrote nothing from one that answered 0, the value of an
        // unwritten key.
        u32 v = 0xDEAD;
        qtree_lookup_unlocked(q, key, &v, nullptr);
        return v;
    }
};

// Keys 1000 and 1001 share one L1 entry and therefore one lock. Only the check against the maximum
// keeps a call for 1001 from working on the lock this case watches.
TEST_F(qtree_map, TheMaximumKeyIsTheLastOne)
{
    make(1000); // maximum key 1000, in the same L1 entry as 1001
    const u32 max = qtree_map_end(q);
    ASSERT_EQ(max, 1000u);
    ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
    qtree_modify(q, max, 77, 0);
    EXPECT_EQ(value(max), 77u);

    qtree_lock(q, max + 1);
    EXPECT_FALSE(spin_is_locked(&entry(max).lock)) << "a key past the maximum locks nothing";
    // The lock is held for the valid key before the unlock of the key past it, so an unlock that
    // ignored the limit would show as a released lock.
    qtree_lock(q, max);
    qtree_unlock(q, max + 1);
    EXPECT_TRUE(spin_is_locked(&entry(max).lock)) << "nor unlocks anything";
    qtree_unlock(q, max);
    EXPECT_FALSE(spin_is_locked(&entry(max).lock));
}

TEST_F(qtree_map, KeysPastTheMaximumStopTheHost)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    make(1000);
    // With all nodes allocated, a stop can only come from the key or the index, not from a node
    // that is absent.
    ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
    u32 v;
    // EXPECT_DEATH runs its statement in a child process, so the tree here is unchanged after each
    // one. 1001 is the first key past the maximum.
    EXPECT_DEATH(qtree_lookup_unlocked(q, 1001, &v, nullptr), "BUG");
    EXPECT_DEATH(qtree_modify(q, 1001, 1, 0), "BUG");
    EXPECT_DEATH(qtree_get_data_node(q, q->max_l0_nodes, nullptr), "BUG");
    const u8 page[QTREE_NODE_SIZE] = {};
    // Key 1000 lies in node 0, so index (1000 >> 10) + 1 = 1 is the first one refused, although
    // its L1 node has 256 entries.
    EXPECT_DEATH(qtree_add_data_node(q, (1000 >> 10) + 1, page), "BUG");
}

TEST_F(qtree_map, AttributesKeepTheirWidth)
{
    struct row {
        u32 type, stored, read;
    } rows[] = {
        {QTREE_ATTR_16, 0x12345, 0x2345},
        {QTREE_ATTR_32, 0x12345, 0x12345},
        {QTREE_ATTR_NONE, 0x12345, 0xA5A5}, // left as the caller preset it
    };
    // The last data key, 786431, is in the third L1 node, while the first map key, 786432, opens
    // the fourth; the keys tested below reach from the first node to the last.
    const u32 nlbn = 3 << 18; // keys across L1 nodes
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        make(nlbn, r.type);
        u32 v = 1, a = 0xA5A5;
        // This lookup must come before the allocation, since it tests the answer for an absent
        // node.
        qtree_lookup_unlocked(q, 5, &v, &a);
        EXPECT_EQ(v, 0u) << "no node yet";
        EXPECT_EQ(a, 0xA5A5u) << "an absent node leaves the attribute alone";
        ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
        for (u32 key : {0u, 5u, nlbn - 1, qtree_map_end(q)}) {
            qtree_modify(q, key, key + 1, r.stored + key);
            qtree_lookup_unlocked(q, key, &v, &a);
            EXPECT_EQ(v, key + 1);
            // The key is added to the stored attribute, so the expected sum is cut to the width as
            // well. In the 16-bit row, key 786431 stores 0x12345 + 0xBFFFF = 0xD2344 and reads
            // back 0x2344.
            EXPECT_EQ(a, r.type == QTREE_ATTR_NONE
                             ? r.read
                             : (r.read + key) & (r.type == QTREE_ATTR_16 ? 0xFFFF : ~0u));
            // Without this reset, the row without attributes could not show that the next lookup
            // leaves the caller's variable alone.
            a = 0xA5A5;
        }
        qtree_lookup_unlocked(q, 6, &v, &a);
        EXPECT_EQ(v, 0u);
        if (r.type != QTREE_ATTR_NONE) {
            EXPECT_EQ(a, 0u) << "neighbours untouched";
        }
        // Each row builds a tree of its own. The free and the null must go together, as make()
        // overwrites q and TearDown frees what it holds.
        qtree_deinit(q);
        q = nullptr;
    }
}

TEST_F(qtree_map, AMillionBlocksTakeTheirNodes)
{
    const u32 nlbn = 1048576;
    struct row {
        u32 type;
        u64 chunks;
    } rows[] = {{QTREE_ATTR_NONE, 0}, {QTREE_ATTR_32, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        make(nlbn, r.type);
        // 1049599 >> 18 is 4, hence the five L1 nodes below. The 1048576 data keys fill 1024 nodes
        // and the 1024 map keys fill one more.
        EXPECT_EQ(qtree_map_end(q), 1049599u);
        u32 data = 0, map = 0;
        qtree_max_nodes(q, &data, &map);
        EXPECT_EQ(data, 1024u);
        EXPECT_EQ(map, 1u);
        EXPECT_EQ(atomic_read(&q->l1_count), 5);
        const u64 root = sizeof(qtree) + 5 * sizeof(void *);
        // The part that does not depend on the data nodes: the root with its five L1 pointers,
        // five L1 nodes of 4 KiB, and 64 MiB for each attribute chunk.
        const u64 fixed = root + 5 * 4096ull + (r.chunks << 26);
        EXPECT_EQ(qtree_mem_usage(q), fixed);
        ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
        // Allocation goes by whole L1 nodes: 5 * 256 = 1280 nodes, of which 1025 hold valid keys.
        EXPECT_EQ(atomic_read(&q->l0_count), 1280) << "255 of them past the maximum key";
        EXPECT_EQ(qtree_mem_usage(q), fixed + 1280 * 4096ull);
        qtree_deinit(q);
        q = nullptr;
    }
}

TEST_F(qtree_map, MapKeysStartInsideTheLastDataNode)
{
    for (u32 nlbn : {1048576u, 1000u, 5000u}) {
        SCOPED_TRACE(nlbn);
        make(nlbn);
        // The offset of the first map key in its node: 0 for 1048576 blocks, 1000 for 1000, and
        // 904 for 5000 (5000 - 4 * 1024).
        const u32 align = nlbn & 0x3FF;
        EXPECT_EQ(qtree_get_l2_map_key_start_allign(q), align);
        EXPECT_EQ(qtree_map_start(q), nlbn);
        u32 page[1024];
        for (u32 i = 0; i < 1024; i++)
            page[i] = 0x100 + i;
        ASSERT_EQ(qtree_add_data_node(q, nlbn >> 10, page), 0) << "the shared node is a data node";
        // With 5000 blocks, key 4999 reads 0x100 + 903 from the installed node. With 1048576 the
        // last data key lies in node 1023, which was never installed, so it reads 0.
        EXPECT_EQ(value(nlbn - 1), align ? 0x100 + align - 1 : 0u) << "the last data key";
        EXPECT_EQ(value(nlbn), 0x100 + align) << "the first map key";
        qtree_deinit(q);
        q = nullptr;
    }
}

TEST_F(qtree_map, DumpNodesAreInstalledOverWhatIsThere)
{
    make(1048576);
    u32 page[1024];
    for (u32 i = 0; i < 1024; i++)
        page[i] = 0x5000 + i;
    const u64 before = qtree_mem_usage(q);
    // Map node 0 starts at key 1048576 here because the block count is a multiple of 1024, so
    // page[3] answers for key 1048576 + 3. The tree has no L0 node yet, and the call allocates
    // just this one.
    ASSERT_EQ(qtree_add_map_node(q, 0, page), 0);
    EXPECT_EQ(atomic_read(&q->l0_count), 1);
    EXPECT_EQ(qtree_mem_usage(q), before + 4096);
    EXPECT_EQ(value(1048576 + 3), 0x5003u);
    qtree_l0_node *out = nullptr;
    // EXPECT_EQ takes its arguments by reference and compares them after the call, so the second
    // one is the pointer the call stored in out.
    EXPECT_EQ(qtree_get_map_node(q, 0, &out), out);
    EXPECT_EQ(out->val[1023], 0x5000u + 1023);
    EXPECT_EQ(qtree_get_data_node(q, 0, &out), nullptr) << "not allocated yet";
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
    EXPECT_EQ(value(1048576 + 3), 0x5003u) << "an installed node is kept";
    // Taken after the full allocation: from here on, installing a node must copy into the one that
    // exists, so neither the count nor the memory may move.
    const int nodes = atomic_read(&q->l0_count);
    const u64 mem = qtree_mem_usage(q);
    page[3] = 9;
    ASSERT_EQ(qtree_add_map_node(q, 0, page), 0);
    ASSERT_EQ(qtree_add_data_node(q, 7, page), 0);
    EXPECT_EQ(atomic_read(&q->l0_count), nodes) << "nothing allocated";
    EXPECT_EQ(qtree_mem_usage(q), mem);
    EXPECT_EQ(value(1048576 + 3), 9u);
    EXPECT_EQ(value(7 * 1024 + 3), 9u);
}

// A dump node installed over an allocated one: whether the node held
// anything before or the dump brings anything, the node reads what the dump
// holds, values and attributes alike, and takes later changes.
TEST_F(qtree_map, InstalledNodesReadWhatTheDumpHolds)
{
    // All four combinations of a node written or not and a dump with or without values.
    const struct {
        bool written_before, dump_empty;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.written_before << c.dump_empty);
        make(1048576, QTREE_ATTR_16);
        ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
        // The key is 9 * 1024 + 17 = 9233. The earlier write goes to slot 18, one above it, so
        // that slot 17 can take the later change and slot 18 can show that it was kept.
        const u32 node = 9, key = node * 1024 + 17;
        if (c.written_before) qtree_modify(q, key + 1, 77, 0x55);
        u32 page[1024] = {};
        if (!c.dump_empty)
            for (u32 i = 0; i < 1024; i++)
                page[i] = 0x100 + i;
        ASSERT_EQ(qtree_add_data_node(q, node, page), 0);
        const u32 want = c.dump_empty ? 0 : 0x100 + 18;
        u32 v = 0xDEAD, attr = 0xDEAD;
        qtree_lookup_unlocked(q, key + 1, &v, &attr);
        EXPECT_EQ(v, want);
        // The dump brings values only. An attribute set before the install therefore stays with
        // its key, even where the dump sets the value to 0.
        EXPECT_EQ(attr, c.written_before ? 0x55u : 0u) << "attributes lie apart from the node";
        attr = 0xDEAD;
        qtree_lookup_unlocked(q, key + 2, &v, &attr);
        EXPECT_EQ(v, c.dump_empty ? 0 : 0x100 + 19);
        EXPECT_EQ(attr, 0u) << "a key never given an attribute reads 0";
        const qtree_l0_node *n = qtree_get_data_node(q, node, nullptr);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->val[18], want);
        // Nodes not yet written read as one shared node. If the dump had been copied into that
        // one, node 10 would show 0x105 here.
        EXPECT_EQ(qtree_get_data_node(q, node + 1, nullptr)->val[5], 0u);
        qtree_modify(q, key, 0x4242, 1);
        EXPECT_EQ(value(key), 0x4242u);
        EXPECT_EQ(qtree_get_data_node(q, node, nullptr)->val[17], 0x4242u);
        EXPECT_EQ(value(key + 1), want) << "the rest of the node kept";
        qtree_deinit(q);
        q = nullptr;
    }
}

TEST_F(qtree_map, FailedAllocationsLeaveNothingBehind)
{
    // The node that unwritten nodes read as, 4 L1 nodes, then one attribute
    // chunk.
    const u32 nlbn = 3 << 18;
    // The skip count picks the allocation that fails: 0 the shared node, 2 the second L1 node, 4
    // the fourth, 5 the attribute chunk. Each time init has to return what it had already taken,
    // which the teardown checks.
    for (int skip : {0, 2, 4, 5}) {
        SCOPED_TRACE(skip);
        plat::fault_arm("mempool_alloc", 1, skip);
        EXPECT_EQ(qtree_init(&q, max_key_for(nlbn), 1, 0, QTREE_ATTR_16, nlbn), -ENOMEM);
        plat::fault_clear();
    }
    plat::fault_arm("kmalloc");
    EXPECT_EQ(qtree_init(&q, max_key_for(nlbn), 1, 0, QTREE_ATTR_16, nlbn), -ENOMEM);
    plat::fault_clear();
    // 2^32 attributes of 4 bytes are 16 GiB, while 64 chunks of 64 MiB hold 4 GiB.
    EXPECT_EQ(qtree_init(&q, 0xFFFFFFFFu, 1, 0, QTREE_ATTR_32, 0), -ENOMEM)
        << "more attributes than 64 chunks hold";
    q = nullptr;

    make(nlbn);
    // One allocation serves the 256 nodes under an L1 node. The third one fails, so 2 * 256 = 512
    // nodes exist afterwards and the tree stays usable.
    plat::fault_arm("mempool_alloc", 1, 2);
    EXPECT_EQ(qtree_alloc_all_nodes(q), -ENOMEM);
    EXPECT_EQ(atomic_read(&q->l0_count), 512) << "the nodes of the first two L1 nodes stay";
    EXPECT_EQ(value(2 * 256 * 1024 - 1), 0u);
    plat::fault_clear();
    u8 page[QTREE_NODE_SIZE] = {};
    plat::fault_arm("mempool_alloc");
    // Node 600 belongs to the third L1 node (600 >> 8 is 2), whose nodes were not allocated above,
    // so the install needs memory and fails.
    EXPECT_EQ(qtree_add_data_node(q, 600, page), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(qtree_get_data_node(q, 600, nullptr), nullptr);
}
} // namespace

// ---- the sparse hash map
namespace
{
struct sparse_map : map_test {
    qtree_sparse *m = nullptr;
    // Both are global parameters that some cases change before make(). They are saved when the
    // fixture is built, before the case runs, and TearDown puts them back for the next one.
    int saved_size = hash_node_size, saved_per_bucket = nodes_per_bucket;

    // A map for a device of `blocks` blocks; 100 blocks give one bucket.
    void make(u32 blocks)
    {
        m = qtree_sparse_init((u64)blocks * 4 - 1, blocks - 1, 0, "ncx_fndt");
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        // The map is freed while the parameters still have the case's values; the restore follows,
        // then the leak check.
        qtree_sparse_deinit(m);
        hash_node_size = saved_size;
        nodes_per_bucket = saved_per_bucket;
        map_test::TearDown();
    }
    // The outputs left null are not asked for. A nonzero bump makes the lookup count as a hit.
    u32 value(u32 ns, u64 lbn, u32 *cls = nullptr, u32 *attr = nullptr, u32 *hit = nullptr,
              int bump = 0)
    {
        u32 v = 0xDEAD;
        qtree_sparse_lookup_unlocked(m, ns, lbn, &v, cls, attr, hit, bump);
        return v;
    }
    int put(u32 ns, u64 lbn, u32 v, u32 cls = 0, u32 attr = 0, u32 hit = 0)
    {
        // Value 0 deletes the key, so cases that mean to store something use values from 1 up.
        return qtree_sparse_modify(m, ns, lbn, v, cls, attr, hit);
    }
    struct key_val {
        u32 ns;
        u64 lbn;
        u32 value;
        bool operator==(const key_val &o) const
        {
            return ns == o.ns && lbn == o.lbn && value == o.value;
        }
    };
    // The map in iteration order, from a zeroed cursor to the first nonzero result. The walk also
    // matters for its end: a cursor that stands in a bucket holds back that bucket's compaction,
    // and one that has run out does not.
    std::vector<key_val> all()
    {
        std::vector<key_val> out;
        qtree_sparse_cursor c{};
        key_val k;
        u32 cls;
        while (qtree_sparse_get_next(m, &c, &k.ns, &k.lbn, &k.value, &cls, nullptr, nullptr) == 0)
            out.push_back(k);
        return out;
    }
};

TEST_F(sparse_map, SizingFollowsTheDeviceBlocks)
{
    // The expected figures follow from a 16-byte node header and 20-byte slots: 512 bytes give 24
    // slots, 36 give one, 35 none. Nodes are (blocks - 1) / slots, buckets are nodes / per_bucket
    // but at least 1, and the capacity is their sum. For 100 blocks: 99 / 24 = 4 nodes, 1 bucket,
    // capacity 5.
    struct row {
        u32 blocks, node_size, per_bucket;
        int result;
        qtree_sparse_geometry g;
    } rows[] = {
        {1u << 25, 512, 4, 0, {24, 1398101, 349525, 1747626}},
        {1u << 25, 36, 4, 0, {1, 33554431, 8388607, 41943038}},
        {100, 512, 4, 0, {24, 4, 1, 5}},
        {10, 512, 4, 0, {24, 0, 1, 1}}, // smaller than one node still has a bucket
        {1u << 25, 35, 4, -EINVAL, {}}, // no slot in a node
        {1u << 25, 512, 0, -EINVAL, {}},
        {1u << 25, 65537, 4, -EINVAL, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.blocks << " " << r.node_size << " " << r.per_bucket);
        qtree_sparse_geometry g{};
        ASSERT_EQ(qtree_sparse_size(r.blocks - 1, 0, r.node_size, r.per_bucket, &g), r.result);
        if (r.result) continue;
        EXPECT_EQ(std::tie(g.entries_per_node, g.nodes, g.nbuckets, g.node_capacity),
                  std::tie(r.g.entries_per_node, r.g.nodes, r.g.nbuckets, r.g.node_capacity));
    }
}

TEST_F(sparse_map, MemoryIsRootBucketsAndNodes)
{
    hash_node_size = 116; // 5 slots a node
    nodes_per_bucket = 2;
    make(1000); // 199 nodes, 99 buckets
    ASSERT_EQ(m->entries_per_node, 5u);
    ASSERT_EQ(m->nbuckets, 99u);
    EXPECT_EQ(m->node_capacity, 298u);
    const u64 empty = sizeof(qtree_sparse) + 99 * sizeof(qtree_sparse_bucket);
    EXPECT_EQ(qtree_sparse_mem_usage(m), empty);
    // Lbns 99 apart in one namespace fall into the same one of the 99 buckets. Seven keys at 5
    // slots a node need two nodes.
    for (u64 i = 0; i < 7; i++) // one bucket, two nodes
        ASSERT_EQ(put(0, i * 99, 1 + (u32)i), 0);
    EXPECT_EQ(atomic_read(&m->nodes_in_use), 2);
    EXPECT_EQ(qtree_sparse_mem_usage(m), empty + 2 * 116);
    // Deleting frees slots, not nodes; a node goes back only when the chain is compacted. An empty
    // bucket may therefore keep one.
    for (u64 i = 0; i < 7; i++)
        ASSERT_EQ(put(0, i * 99, 0), 0);
    EXPECT_EQ(atomic_read(&m->nodes_in_use), 1) << "one node of free slots stays";
    EXPECT_EQ(qtree_sparse_mem_usage(m), empty + 116);

    qtree_sparse_deinit(m);
    m = nullptr;
    for (int bad : {35, -1, 0}) {
        hash_node_size = bad;
        EXPECT_EQ(qtree_sparse_init(999, 999, 0, "ncx_fndt"), nullptr) << bad;
    }
    hash_node_size = 512;
    // The failures come at two different steps of the init, and each has to undo what was done
    // before it.
    plat::fault_arm("slab_create");
    EXPECT_EQ(qtree_sparse_init(999, 999, 0, "ncx_fndt"), nullptr);
    plat::fault_arm("mempool_alloc");
    EXPECT_EQ(qtree_sparse_init(999, 999, 0, "ncx_fndt"), nullptr);
}

TEST_F(sparse_map, TheParametersAreTheModules)
{
    std::string why;
    ASSERT_EQ(plat::module_insert_builtin(&ncxv3_module_desc,
                                          {"mod_list=", "hash_node_size=56", "nodes_per_bucket=1"},
                                          &why),
              0)
        << why;
    // 56 bytes hold two slots, so 99 / 2 = 49 nodes, and with one node per bucket 49 buckets. The
    // map is freed before the module is removed, and the removal puts the defaults back.
    make(100);
    EXPECT_EQ(m->entries_per_node, 2u);
    EXPECT_EQ(m->nbuckets, 49u);
    qtree_sparse_deinit(m);
    m = nullptr;
    EXPECT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(hash_node_size, 512);
    EXPECT_EQ(nodes_per_bucket, 4);
}

TEST_F(sparse_map, EveryPartOfTheKeyCounts)
{
    make(100); // one bucket: every key meets every other
    // The keys differ in just one part where possible: the same namespace and low word with other
    // high words, the same lbn in another namespace, and the ends of both ranges, 0xFFFE and all
    // ones.
    const std::vector<key_val> keys = {
        {5, (1ull << 32) + 7, 1}, {5, (1ull << 33) + 7, 2}, {6, 7, 3}, {5, 7, 4}, {0, 0, 5},
        {0xFFFE, ~0ull, 6},       {0, 1ull << 32, 7},
    };
    for (const key_val &k : keys)
        ASSERT_EQ(put(k.ns, k.lbn, k.value, 2, 0x100 + k.value), 0);
    for (const key_val &k : keys) {
        u32 cls = 9, attr = 0, hit = 9;
        EXPECT_EQ(value(k.ns, k.lbn, &cls, &attr, &hit), k.value);
        EXPECT_EQ(cls, 2u);
        EXPECT_EQ(attr, 0x100 + k.value);
        EXPECT_EQ(hit, 0u);
    }
    // The presets are values no key here has. For an absent key the class is set to 0, while the
    // other two must come back as they were.
    u32 cls = 9, attr = 0xAA, hit = 0xBB;
    EXPECT_EQ(value(5, (1ull << 34) + 7, &cls, &attr, &hit), 0u);
    EXPECT_EQ(std::tie(cls, attr, hit), std::make_tuple(0u, 0xAAu, 0xBBu))
        << "an absent key leaves the data attribute and hit count alone";
    std::vector<key_val> got = all();
    EXPECT_EQ(got, keys) << "one bucket, one node: slot order";
}

TEST_F(sparse_map, HitCounts)
{
    make(1000);
    u32 hit = 0;
    ASSERT_EQ(put(1, 10, 100, 2, 0, 7), 0);
    value(1, 10, nullptr, nullptr, &hit);
    EXPECT_EQ(hit, 7u) << "a new key takes the hit argument";
    ASSERT_EQ(put(1, 10, 100, 1, 0, 50), 0);
    value(1, 10, nullptr, nullptr, &hit);
    EXPECT_EQ(hit, 7u) << "the same value keeps its hit count";
    ASSERT_EQ(put(1, 10, 101, 1, 0, 50), 0);
    value(1, 10, nullptr, nullptr, &hit);
    EXPECT_EQ(hit, 0u) << "class 1 with another value resets it";
    // 0x1FE is cut to 0xFE, one below the limit, so the first counted lookup reaches 255 and the
    // second shows that it does not wrap to 0. The count returned includes the lookup's own hit.
    ASSERT_EQ(put(1, 10, 102, 3, 0, 0x1FE), 0);
    value(1, 10, nullptr, nullptr, &hit);
    EXPECT_EQ(hit, 0xFEu) << "another class takes the argument's low byte";
    value(1, 10, nullptr, nullptr, &hit, 1);
    EXPECT_EQ(hit, 0xFFu);
    value(1, 10, nullptr, nullptr, &hit, 1);
    EXPECT_EQ(hit, 0xFFu) << "a hit count stops at 255";
}

TEST_F(sparse_map, AnEmptiedSlotMatchesNoKey)
{
    make(100);                        // one bucket
    const u64 hi = 0;                 // an emptied slot of namespace 0 would have this high word
    // The order of the two puts matters: the slot emptied later lies before the live one, so a
    // search that matched empty slots would stop at it first.
    ASSERT_EQ(put(0, hi | 5, 11), 0); // slot 0
    ASSERT_EQ(put(0, hi, 12), 0);     // slot 1: low word 0, same high word
    ASSERT_EQ(put(0, hi | 5, 0), 0);
    EXPECT_EQ(value(0, hi), 12u) << "the emptied slot does not answer for it";
    // A write that took the emptied slot for its key would leave 12 in slot 1 and add a second
    // entry, which the list below would show.
    ASSERT_EQ(put(0, hi, 13), 0);
    EXPECT_EQ(all(), (std::vector<key_val>{{0, hi, 13}})) << "the write changed its own slot";

    ASSERT_EQ(put(0, hi, 0), 0);
    EXPECT_EQ(value(0, hi), 0u);
    ASSERT_EQ(put(7, 8, 14), 0);
    ASSERT_EQ(put(7, 9, 15), 0);
    EXPECT_EQ(atomic_read(&m->nodes_in_use), 1) << "the emptied slots were taken again";
    EXPECT_EQ(value(0, hi), 0u);
    EXPECT_EQ(all(), (std::vector<key_val>{{7, 8, 14}, {7, 9, 15}}));
}

TEST_F(sparse_map, ANewKeyWithoutANodeIsRefused)
{
    make(100);
    // 24 keys fill the one node of the bucket, so the next new key needs another node.
    for (u32 i = 0; i < 24; i++)
        ASSERT_EQ(put(1, i, 100 + i), 0);
    const u64 mem = qtree_sparse_mem_usage(m);
    plat::fault_arm("slab_alloc", -1);
    EXPECT_EQ(put(1, 24, 124), -ENOMEM);
    EXPECT_EQ(put(1, 3, 99), 0) << "a key already there needs no node";
    plat::fault_clear();
    EXPECT_EQ(value(1, 24), 0u);
    EXPECT_EQ(all().size(), 24u);
    EXPECT_EQ(qtree_sparse_mem_usage(m), mem);
    EXPECT_EQ(put(1, 24, 124), 0);
    EXPECT_EQ(value(1, 24), 124u);
}

TEST_F(sparse_map, CompactionKeepsEveryLiveKeyInOrder)
{
    make(100);
    for (u32 i = 0; i < 96; i++) // four nodes, the newest first
        ASSERT_EQ(put(2, i, 1000 + i), 0);
    // The order is recorded before any deletion; the compacted chain has to match it with the
    // deleted keys taken out.
    std::vector<key_val> order = all();
    ASSERT_EQ(order.size(), 96u);
    // No node can be had while it compacts: it must not need one.
    plat::fault_arm("slab_alloc", -1);
    std::vector<key_val> live;
    // 32 multiples of 3 and 10 other lbns above 80 go, which leaves 54 of 96. They need three
    // nodes of 24 slots, so one of the four must be given back along the way.
    for (const key_val &k : order) {
        if (k.lbn % 3 == 0 || k.lbn > 80)
            ASSERT_EQ(put(k.ns, k.lbn, 0), 0);
        else
            live.push_back(k);
    }
    EXPECT_GE(m->compactions, 1u);
    EXPECT_EQ(all(), live) << "the live keys, in their order";
    for (const key_val &k : live)
        EXPECT_EQ(value(k.ns, k.lbn), k.value);
    // 54 live keys: no more than a node's worth of free slots is left.
    EXPECT_EQ(atomic_read(&m->nodes_in_use), 3);
    EXPECT_EQ(qtree_sparse_mem_usage(m),
              sizeof(qtree_sparse) + sizeof(qtree_sparse_bucket) + 3 * 512ull);
}

TEST_F(sparse_map, AnIterationOutlivesACompactionOfItsBucket)
{
    make(100);
    for (u32 i = 0; i < 96; i++)
        ASSERT_EQ(put(3, i, 1000 + i), 0);
    for (int reset : {0, 1}) {
        SCOPED_TRACE(reset);
        // Taken anew each round, because keys put back after a round may land in other slots than
        // before.
        const std::vector<key_val> order = all();
        ASSERT_EQ(order.size(), 96u);
        qtree_sparse_cursor c{};
        std::vector<key_val> got;
        key_val k;
        u32 cls;
        for (int i = 0; i < 40; i++) { // into the second node
            ASSERT_EQ(qtree_sparse_get_next(m, &c, &k.ns, &k.lbn, &k.value, &cls, nullptr, nullptr),
                      0);
            got.push_back(k);
        }
        // Delete the keys around the cursor, the one it stands on too:
        // enough free slots to compact the chain.
        const u32 compactions = m->compactions;
        const int nodes = atomic_read(&m->nodes_in_use);
        std::set<u64> gone;
        // The step is 1 up to index 41 and 2 from there: 12 keys from 30 to 41 and 14 from 43 to
        // 69, 26 in all. That is more than a node's 24 slots, and the 70 left fit in three nodes.
        // The cursor stands on index 39, which is among them.
        for (size_t i = 30; i < 70; i += 1 + (i > 40))
            gone.insert(order[i].lbn);
        for (u64 lbn : gone)
            ASSERT_EQ(put(3, lbn, 0), 0);
        EXPECT_EQ(m->compactions, compactions) << "not while the iteration stands there";
        EXPECT_EQ(atomic_read(&m->nodes_in_use), nodes);
        if (reset) {
            // A caller that stops a walk early has to reset its cursor. That takes it off the
            // bucket and lets the postponed compaction run.
            qtree_sparse_cursor_reset(m, &c);
            EXPECT_EQ(c.standing, 0u);
        } else {
            while (qtree_sparse_get_next(m, &c, &k.ns, &k.lbn, &k.value, &cls, nullptr, nullptr) ==
                   0)
                got.push_back(k);
            // The first 40 were met before the deletions and count even if they are gone now; of
            // the rest, only the survivors may appear.
            std::vector<key_val> want(order.begin(), order.begin() + 40);
            for (size_t i = 40; i < order.size(); i++)
                if (!gone.count(order[i].lbn)) want.push_back(order[i]);
            EXPECT_EQ(got, want) << "every key the deletions left, once, in order";
        }
        EXPECT_EQ(m->compactions, compactions + 1) << "once the iteration left";
        EXPECT_LT(atomic_read(&m->nodes_in_use), nodes);
        std::vector<key_val> left;
        for (const key_val &o : order)
            if (!gone.count(o.lbn)) left.push_back(o);
        EXPECT_EQ(all(), left);
        for (u64 lbn : gone) // back for the next round
            ASSERT_EQ(put(3, lbn, 1000 + (u32)lbn), 0);
    }
    qtree_sparse_cursor c{};
    qtree_sparse_deinit(m);
    m = nullptr;
    make(1000);
    u32 ns, v, cls;
    u64 lbn;
    EXPECT_EQ(qtree_sparse_get_next(m, &c, &ns, &lbn, &v, &cls, nullptr, nullptr), -ENODATA)
        << "an empty map";
}

TEST_F(sparse_map, IterationVisitsEveryBucket)
{
    make(20000); // 208 buckets
    std::map<std::pair<u32, u64>, std::tuple<u32, u32, u32, u32>> want;
    for (u32 i = 0; i < 3000; i++) {
        const u32 ns = i % 5;
        // The low word alone keeps the lbns distinct, as 2999 * 7919 stays far below 2^32; the
        // high word varies on top of it, so both halves must come back right.
        const u64 lbn = (u64)i * 7919 + ((u64)(i % 3) << 32);
        const u32 cls = i % 4, attr = i * 3, hit = i % 200;
        ASSERT_EQ(put(ns, lbn, 1 + i, cls, attr, hit), 0);
        // A key of class 1 starts with hit count 0 whatever the argument says. The other classes
        // keep it, and 199, the largest used, fits in the byte.
        want[{ns, lbn}] = {1 + i, cls, attr, cls == 1 ? 0 : hit};
    }
    std::map<std::pair<u32, u64>, std::tuple<u32, u32, u32, u32>> got;
    qtree_sparse_cursor c{};
    u32 ns, v, cls, attr, hit;
    u64 lbn;
    while (qtree_sparse_get_next(m, &c, &ns, &lbn, &v, &cls, &attr, &hit) == 0)
        EXPECT_TRUE(
            got.emplace(std::make_pair(ns, lbn), std::make_tuple(v, cls, attr, hit)).second);
    EXPECT_EQ(got, want);
    // A cursor that has reached the end stays there; another call gives the same answer and does
    // not start over.
    EXPECT_EQ(qtree_sparse_get_next(m, &c, &ns, &lbn, &v, &cls, &attr, &hit), -ENODATA);
}

TEST_F(sparse_map, NamespacesAboveTheLastStopTheHost)
{
    EXPECT_EQ(qtree_sparse_ns_check(0xFFFE), 0);
    EXPECT_EQ(qtree_sparse_ns_check(0xFFFF), -EINVAL);
    EXPECT_EQ(qtree_sparse_ns_check(0x10000), -EINVAL);
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    make(100);
    u32 v;
    EXPECT_DEATH(qtree_sparse_lookup_unlocked(m, 0xFFFF, 1, &v, nullptr, nullptr, nullptr, 0),
                 "BUG");
    EXPECT_DEATH(put(0x10000, 1, 1), "BUG");
}
} // namespace

// ---- both maps under several threads
namespace
{
u32 value_of(u32 ns, u64 lbn, u32 gen)
{
    // The low bit is forced on, since value 0 would delete the key. Generations that differ only
    // in that bit, such as 2 and 3, therefore give the same value.
    return (u32)((ns * 0x9E3779B1u) ^ (u32)(lbn * 2654435761u) ^ (u32)(lbn >> 32) ^ gen) | 1;
}

struct sparse_map_mt : sparse_map {
};

// Writers insert, rewrite and delete keys of their own namespace in a few
// shared buckets (so compactions are frequent) and check each lookup
// against their own record; an iterating thread walks the map over and over
// and checks that every key it meets carries its own value and that the
// keys nobody deletes are met once a walk.
TEST_F(sparse_map_mt, WritersReadersAndAnIteration)
{
    hash_node_size = 116; // 5 slots, short chains of many nodes
    // The node size has to be set first, as make() sizes the map from it: 199 / 5 = 39 nodes, 39 /
    // 4 = 9 buckets.
    make(200);            // 39 nodes, 9 buckets
    constexpr u32 writers = 4;
    constexpr u32 fixed = 20; // per writer, never deleted
    const int rounds = ncx_test::stress(3000);
    for (u32 w = 0; w < writers; w++)
        for (u32 i = 0; i < fixed; i++)
            ASSERT_EQ(put(w, 1000 + i, value_of(w, 1000 + i, 0)), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> errors{0}, walks{0};
    std::atomic<bool> walking{false};
    auto writer = [&](u32 ns) {
        // No other thread writes this namespace, so the record needs no lock and must agree with
        // the map at each lookup. The buckets, though, are shared with the other writers.
        std::map<u64, u32> mine;
        u32 seed = ns * 7 + 1;
        for (int r = 0; r < rounds; r++) {
            seed = seed * 1103515245u + 12345u;
            // 60 low words with two high words give 120 keys per writer, all outside the fixed
            // 1000 to 1019.
            const u64 lbn = ((u64)(seed >> 8) % 60) | ((u64)(seed & 1) << 32);
            const u32 gen = (seed >> 20) & 0xF;
            // The lock is held from the lookup to the modify, since both calls expect the caller
            // to hold it; the record is private and may be updated after the unlock.
            qtree_sparse_lock(m, ns, lbn);
            u32 v = 0;
            qtree_sparse_lookup_unlocked(m, ns, lbn, &v, nullptr, nullptr, nullptr, 1);
            const auto it = mine.find(lbn);
            if (v != (it == mine.end() ? 0 : it->second)) errors++;
            // Only a key that exists is deleted, in about one round of four; the other rounds
            // insert or rewrite.
            const bool del = it != mine.end() && (seed & 0x30) == 0;
            const u32 nv = del ? 0 : value_of(ns, lbn, gen);
            if (qtree_sparse_modify(m, ns, lbn, nv, 2, 0, 0)) errors++;
            qtree_sparse_unlock(m, ns, lbn);
            if (del)
                mine.erase(lbn);
            else
                mine[lbn] = nv;
        }
    };
    // At least one walk, whenever the thread gets to run.
    auto iterate = [&] {
        walking = true;
        do {
            qtree_sparse_cursor c{};
            u32 ns, v, cls;
            u64 lbn;
            std::map<std::pair<u32, u64>, int> seen;
            while (qtree_sparse_get_next(m, &c, &ns, &lbn, &v, &cls, nullptr, nullptr) == 0) {
                bool own = false;
                // The walker cannot know which generation was written last, so it accepts any of
                // the 16. A value torn or taken from another key would, in general, match none.
                for (u32 g = 0; g < 16 && !own; g++)
                    own = v == value_of(ns, lbn, g);
                if (!own || ns >= writers) errors++;
                seen[{ns, lbn}]++;
            }
            // The fixed keys must be met exactly once even when their bucket changes during the
            // walk. A key missed reads as 0 through operator[] and counts as an error too. Nothing
            // is asked of the others, which come and go.
            for (u32 w = 0; w < writers; w++)
                for (u32 i = 0; i < fixed; i++)
                    if (seen[{w, 1000 + i}] != 1) errors++;
            walks++;
        } while (!stop.load());
    };
    std::vector<std::thread> t;
    std::thread it(iterate);
    // The writers start once it walks, so that they meet it.
    EXPECT_TRUE(ncx_test::eventually([&] { return walking.load(); }));
    for (u32 w = 0; w < writers; w++)
        t.emplace_back(writer, w);
    for (auto &x : t)
        x.join();
    // The walker is told to stop only after the writers are done, so it walks for as long as they
    // write. The counters are read once no thread is left.
    stop = true;
    it.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(m->compactions, 0u);
    EXPECT_EQ(qtree_sparse_mem_usage(m), sizeof(qtree_sparse) + 9 * sizeof(qtree_sparse_bucket) +
                                             116ull * atomic_read(&m->nodes_in_use));
    EXPECT_EQ(atomic_read(&m->nodes_in_use), (int)(m->allocs - m->frees));
}

// Increments under the lock of 1024 keys lose nothing.
TEST_F(qtree_map, TheLockCoversItsKeys)
{
    make(4096);
    ASSERT_EQ(qtree_alloc_all_nodes(q), 0);
    constexpr int threads = 4;
    const int rounds = ncx_test::stress(5000);
    std::vector<std::thread> t;
    for (int n = 0; n < threads; n++)
        t.emplace_back([&, n] {
            for (int r = 0; r < rounds; r++) {
                // Keys 1020 to 1023 are under the first entry's lock and 1024 to 1027 under the
                // second's. The offset n sends the threads to different keys of one entry at the
                // same time.
                const u32 key = 1020 + (u32)((r + n) % 8); // two L1 entries
                qtree_lock(q, key);
                u32 v;
                qtree_lookup_unlocked(q, key, &v, nullptr);
                qtree_modify(q, key, v + 1, 0);
                qtree_unlock(q, key);
            }
        });
    for (auto &x : t)
        x.join();
    // Every key started at 0, so the sum is the number of increments that survived: one lost
    // between a lookup and its modify would leave it short.
    u32 sum = 0;
    for (u32 key = 1020; key < 1028; key++)
        sum += value(key);
    EXPECT_EQ(sum, (u32)(threads * rounds));
}
} // namespace
