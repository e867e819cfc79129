// The reverse-map tree over a map-segment layer held in memory: nodes and
// header nodes land in maps, failures are injected per call, and the log of
// records is replayed to see what a restart would find on flash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "btu_trans.h"
#include "btu_vkey.h"
#include "plat/log.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "qtree_flash.h"
#include "test_support.h"
#include "tsr_malloc.h"

namespace
{
using namespace ncxv3;

struct mem_layer;
mem_layer *g_layer;

struct mem_layer {
    qtf_tree *t = nullptr;
    u32 node_size = 0, wu_size = 0;
    u32 next_wu = 0, next_hdr = 0;
    std::map<u32, std::vector<u8>> nodes; // flash node number -> bytes
    std::vector<std::vector<u8>> hdrs;    // header nodes in write order
    std::map<u32, int> valid;             // write unit -> valid count
    std::set<u32> done;                   // nodes whose segment takes no more blocks
    std::set<u32> stale;                  // keys l0_seg_check calls stale
    int fail_write = 0, fail_hdr = 0;     // next calls to fail
    int cache_full = 0, begins = 0, ends = 0;

    static int mseg_read(ftl_instance *, void *buf, u32 nn, u32 crc, u32 first, u32 count,
                         rmap_read_request *rq)
    {
        auto it = g_layer->nodes.find(nn);
        if (it == g_layer->nodes.end()) return -EIO;
        memcpy(buf, it->second.data(), g_layer->node_size);
        const int rc = qtf_check_crc32(g_layer->t, buf, crc, 0, nullptr);
        if (rq) {
            qtf_complete_rmap_read(g_layer->t, first, count, rq->ns, rq->lbn, rq->attr, buf, rc);
            rq->fn(nullptr, rc, rq->arg);
            return 0;
        }
        return rc;
    }
    static int mseg_write(ftl_instance *, void *data, u32 *wu, u32)
    {
        if (g_layer->fail_write > 0) {
            g_layer->fail_write--;
            return -EIO;
        }
        const u32 npw = g_layer->wu_size / g_layer->node_size;
        wu[0] = g_layer->next_wu++;
        for (u32 i = 0; i < npw; i++) {
            const u8 *p = (const u8 *)data + (size_t)i * g_layer->node_size;
            g_layer->nodes[wu[0] * npw + i].assign(p, p + g_layer->node_size);
        }
        return 0;
    }
    static int mseg_write_hdr(ftl_instance *, void *hdr, u32 *hn, u32)
    {
        if (g_layer->fail_hdr > 0) {
            g_layer->fail_hdr--;
            return -EIO;
        }
        *hn = 1000000 + g_layer->next_hdr++;
        const u8 *p = (const u8 *)hdr;
        g_layer->hdrs.emplace_back(p, p + g_layer->t->p.hdr_size);
        return 0;
    }
    static void begin(ftl_instance *) { g_layer->begins++; }
    static void end(ftl_instance *) { g_layer->ends++; }
    static void validate(ftl_instance *, u32 wu) { g_layer->valid[wu]++; }
    static void invalidate(ftl_instance *, u32 wu) { g_layer->valid[wu]--; }
    static int seg_check(ftl_instance *, u32 key, u32, u64, u32, int)
    {
        return g_layer->stale.count(key) ? 1 : 0;
    }
    static void full(ftl_instance *) { g_layer->cache_full++; }
    static int node_done(ftl_instance *, u32 idx) { return g_layer->done.count(idx) ? 1 : 0; }
    static int sgseq(ftl_instance *, u32, u64 *seq)
    {
        *seq = 7;
        return 0;
    }

    // The latest record of every node, in log order, as a restart reads it.
    std::map<u32, u32> replay() const
    {
        std::map<u32, u32> latest;
        for (const auto &h : hdrs) {
            const auto *hn = (const rmap_header_node *)h.data();
            const auto *recs = (const rmap_l1_record *)(h.data() + sizeof(rmap_header_node));
            for (u32 r = 0; r < hn->count; r++)
                latest[recs[r].l0_idx] = recs[r].node_num;
        }
        return latest;
    }
};

struct rmap : testing::Test {
    std::unique_ptr<ftl_instance> fi = std::make_unique<ftl_instance>();
    mem_layer layer;
    qtf_callbacks p{};
    qtf_tree *t = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(ncxcommon::tsr_malloc_setup(), 0);
        snprintf(fi->name, sizeof(fi->name), "a0");
        snprintf(fi->serial, sizeof(fi->serial), "SN0");
        g_layer = &layer;
        // 16 keys a node (64-byte nodes of 4-byte entries), 4 nodes a write
        // unit, 64 nodes in all.
        p.node_size = 64;
        p.wu_size = 256;
        p.hdr_size = 256;
        p.wu_per_aggr = 1;
        p.min_key = 0;
        p.max_key = 64 * 16 - 1;
        p.max_real_key = p.max_key;
        p.max_value = 100000;
        p.flash_node_slots = 4096;
        p.quarter_cache = 4;
        p.reserve = 8;
        p.cache_size = 16;
        p.log_start = p.log_end = ~0ull;
        snprintf(p.rnd_name, sizeof(p.rnd_name), "ncx_rnda0");
        snprintf(p.rnc_name, sizeof(p.rnc_name), "ncx_rnca0");
        snprintf(p.rioctx_name, sizeof(p.rioctx_name), "ncx_rioctxa0");
        p.crc_seed = 0x1234;
        p.fi = fi.get();
        p.mseg_read = mem_layer::mseg_read;
        p.mseg_write = mem_layer::mseg_write;
        p.mseg_write_hdr = mem_layer::mseg_write_hdr;
        p.begin_mseg_write_hdr = mem_layer::begin;
        p.end_mseg_write_hdr = mem_layer::end;
        p.seg_validate = mem_layer::validate;
        p.seg_invalidate = mem_layer::invalidate;
        p.l0_seg_check = mem_layer::seg_check;
        p.l0_seg_cache_full = mem_layer::full;
        p.mseg_node_done = mem_layer::node_done;
        p.get_sgseq_from_ndnum = mem_layer::sgseq;
    }
    void TearDown() override
    {
        qtf_deinit(t);
        ncxcommon::tsr_malloc_teardown();
        g_layer = nullptr;
    }
    void make()
    {
        layer.node_size = p.node_size;
        layer.wu_size = p.wu_size;
        ASSERT_EQ(qtf_init(&t, &p), 0);
        layer.t = t;
    }
    u64 lookup(u32 key, u32 mode = QTF_LOOKUP_CACHE | QTF_LOOKUP_FLASH, u32 *ns_out = nullptr)
    {
        u32 ns = 0;
        u64 lbn = 0;
        EXPECT_EQ(qtf_lookup(t, key, 1, &ns, &lbn, nullptr, mode, nullptr), 0) << key;
        if (ns_out) *ns_out = ns;
        return lbn;
    }
    u16 flags(u32 idx) { return qtf_detail::l1e(t, idx)->flags; }
    bool readonly() const { return fi->state & FTL_ST_READONLY; }
};

TEST_F(rmap, InvalidParametersAreRefused)
{
    struct row {
        const char *what;
        void (*bend)(qtf_callbacks &);
    } rows[] = {
        {"node above write unit", [](qtf_callbacks &c) { c.node_size = 512; }},
        {"cache not above reserve", [](qtf_callbacks &c) { c.reserve = c.cache_size; }},
        {"quarter not below reserve", [](qtf_callbacks &c) { c.quarter_cache = c.reserve; }},
        {"no first cache name", [](qtf_callbacks &c) { c.rnd_name[0] = 0; }},
        {"no instance", [](qtf_callbacks &c) { c.fi = nullptr; }},
        {"header holds no record", [](qtf_callbacks &c) { c.hdr_size = 32; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qtf_callbacks c = p;
        r.bend(c);
        plat::log_capture cap;
        qtf_tree *x = nullptr;
        EXPECT_EQ(qtf_init(&x, &c), -EINVAL);
        EXPECT_EQ(x, nullptr);
        EXPECT_TRUE(cap.contains("Invalid tree parameters"));
    }
}

TEST_F(rmap, GeometryAndEntryFormats)
{
    EXPECT_EQ(qtf_l0_entry_size(1, 1), 16u);
    EXPECT_EQ(qtf_l0_entry_size(0, 1), 8u);
    EXPECT_EQ(qtf_l0_entry_size(0, 0), 4u);
    make();
    EXPECT_EQ(qtf_entries_per_node(t), 16u);
    EXPECT_EQ(qtf_max_nodes(t), 64u);
    // Special values of 4-byte entries read back sign-extended; the maximum
    // value is a plain block.
    ASSERT_EQ(qtf_modify(t, 3, 0, 0, (u64)QTF_LBN_USB, 0, 0), 0);
    EXPECT_EQ((s64)lookup(3), -3);
    ASSERT_EQ(qtf_modify(t, 4, 0, 0, p.max_value, 0, 0), 0);
    EXPECT_EQ(lookup(4), p.max_value);
    EXPECT_EQ(qtf_modify(t, 4, 0, 0, p.max_value + 1, 0, 0), -EINVAL);
    EXPECT_EQ(qtf_modify(t, 4, 0, 1, (u64)QTF_LBN_USB, 0, 0), -EINVAL); // specials: namespace 0
    EXPECT_EQ(qtf_modify(t, p.max_key + 1, 0, 0, 5, 0, 0), -EINVAL);
    EXPECT_EQ(
        qtf_get_node_info(t, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        -ENOENT); // never written
}

TEST_F(rmap, CrcCheckValidatesEveryEntry)
{
    make();
    std::vector<u8> n(p.node_size);
    auto put = [&](u32 slot, u32 v) { memcpy(n.data() + slot * 4, &v, 4); };
    struct row {
        u32 value;
        int want;
    } rows[] = {{0xFFFFFFFEu, 0},       {0xFFFFFFFDu, 0}, {0xFFFFFFF7u, 0},
                {0xFFFFFFF6u, -EINVAL}, {100000, 0},      {100001, -EINVAL}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        qtf_init_entries(t, n.data(), 16);
        put(5, r.value);
        u32 crc = 0;
        qtf_check_crc32(t, n.data(), 0, 0, &crc);
        EXPECT_EQ(qtf_check_crc32(t, n.data(), crc, 0, nullptr), r.want);
    }
    EXPECT_EQ(qtf_check_crc32(t, n.data(), 1, 0, nullptr), -EIO);
}

TEST_F(rmap, SegmentMarkersAreFlagsAndTheUsbMarkerGivesWay)
{
    make();
    // A GC segment's marker queues its node but stores no entry.
    ASSERT_EQ(qtf_modify(t, 16, 0, 0, (u64)QTF_LBN_GC, 0, 0), 0);
    EXPECT_EQ(qtf_detail::l1e(t, 1)->priv, QTF_PRIV_GC);
    EXPECT_EQ(flags(1) & (QTF_F_QUEUED | QTF_F_DIRTY), QTF_F_QUEUED | QTF_F_DIRTY);
    EXPECT_EQ(qtf_detail::l1e(t, 1)->present, 0u);
    EXPECT_EQ(qtf_get_dataseg_flags(t, 17), 4);
    // A sector-granular segment's marker in slot 0 is emptied by the first
    // block stored in its node: the present count stays where it was.
    ASSERT_EQ(qtf_modify(t, 32, 0, 0, (u64)QTF_LBN_USB, 0, 0), 0);
    EXPECT_EQ(qtf_detail::l1e(t, 2)->present, 1u);
    EXPECT_EQ(qtf_get_dataseg_flags(t, 32), 8);
    ASSERT_EQ(qtf_modify(t, 37, 0, 0, 500, 0, 0), 0);
    EXPECT_EQ(qtf_detail::l1e(t, 2)->present, 1u);
    EXPECT_EQ((s64)lookup(32), QTF_LBN_EMPTY);
    EXPECT_EQ(lookup(37), 500u);
}

TEST_F(rmap, OldKeyIsEmptiedOrContradictionGoesReadOnly)
{
    make();
    ASSERT_EQ(qtf_modify(t, 5, 0, 0, 77, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 40, 5, 0, 77, 0, 0), 0);
    EXPECT_EQ((s64)lookup(5), QTF_LBN_EMPTY);
    EXPECT_EQ(lookup(40), 77u);
    EXPECT_FALSE(readonly());
    // The old key holds another block: an inconsistency, not a host stop.
    ASSERT_EQ(qtf_modify(t, 6, 0, 0, 78, 0, 0), 0);
    plat::log_capture cap;
    EXPECT_EQ(qtf_modify(t, 41, 6, 0, 79, 0, 0), -EINVAL);
    EXPECT_TRUE(cap.contains("invalid rmap lbn old 6 new 41"));
    EXPECT_TRUE(readonly());
    EXPECT_EQ(lookup(6), 78u);
}

TEST_F(rmap, LookupArgumentsAndModes)
{
    make();
    u32 ns[16];
    u64 lbn[16];
    EXPECT_EQ(qtf_lookup(t, 10, 8, ns, lbn, nullptr, QTF_LOOKUP_CACHE, nullptr), -EINVAL);
    EXPECT_EQ(qtf_lookup(t, 0, 17, ns, lbn, nullptr, QTF_LOOKUP_CACHE, nullptr), -EINVAL);
    EXPECT_EQ(qtf_lookup(t, 0, 1, nullptr, lbn, nullptr, QTF_LOOKUP_CACHE, nullptr), -EINVAL);
    EXPECT_EQ(qtf_lookup(t, 0, 1, ns, lbn, nullptr, QTF_LOOKUP_CACHE, nullptr), -ENOENT);
    // A node never written reads empty from flash; asynchronously it is -2.
    EXPECT_EQ((s64)lookup(0, QTF_LOOKUP_FLASH), QTF_LBN_EMPTY);
    rmap_read_request rq{[](ftl_instance *, int, void *) {}, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(qtf_lookup(t, 0, 1, ns, lbn, nullptr, QTF_LOOKUP_ASYNC, &rq), -ENOENT);
    ASSERT_EQ(qtf_modify(t, 2, 0, 0, 9, 0, 0), 0);
    EXPECT_EQ(qtf_lookup(t, 0, 0, ns, lbn, nullptr, QTF_LOOKUP_CACHE, nullptr), 0);
    // Written complete, the node leaves the cache and is read from flash,
    // also asynchronously.
    layer.done.insert(0);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(qtf_lookup(t, 2, 1, ns, lbn, nullptr, QTF_LOOKUP_CACHE, nullptr), -ENOENT);
    EXPECT_EQ(lookup(2), 9u);
    static int async_status;
    async_status = 1;
    rmap_read_request rq2{[](ftl_instance *, int st, void *) { async_status = st; }, nullptr,
                          nullptr, nullptr, nullptr};
    lbn[0] = 0;
    EXPECT_EQ(qtf_lookup(t, 2, 1, ns, lbn, nullptr, QTF_LOOKUP_ASYNC, &rq2), 0);
    EXPECT_EQ(async_status, 0);
    EXPECT_EQ(lbn[0], 9u);
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u);
}

TEST_F(rmap, SyncWritesRecordsAndFreesCompleteNodes)
{
    make();
    for (u32 k = 0; k < 16; k++)
        ASSERT_EQ(qtf_modify(t, k, 0, 0, 100 + k, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 20, 0, 0, 200, 0, 0), 0);
    layer.done.insert(0); // node 1 still takes blocks
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(layer.begins, layer.ends);
    EXPECT_FALSE(qtf_detail::cached(qtf_detail::l1e(t, 0)));
    EXPECT_TRUE(qtf_detail::cached(qtf_detail::l1e(t, 1)));
    EXPECT_EQ(flags(1), QTF_F_QUEUED | QTF_F_DIRTY); // written again at every sync
    u32 crc, nn;
    u64 seq;
    s32 hn;
    u16 ent, fl;
    u32 pv;
    ASSERT_EQ(qtf_get_node_info(t, 0, &crc, &nn, &seq, &hn, &ent, &fl, &pv), 0);
    EXPECT_EQ(seq, 1u);
    u64 start, last;
    qtf_get_seqs(t, &start, &last);
    EXPECT_EQ(last, 2u);
    ASSERT_EQ(qtf_sync(t), 0);
    qtf_get_seqs(t, &start, &last);
    EXPECT_EQ(last, 3u);
    // The node's write unit counts one valid node per live version.
    const u32 wu1 = qtf_detail::l1e(t, 1)->node_num / 4;
    EXPECT_GE(layer.valid[wu1], 1);
    EXPECT_EQ(layer.replay().size(), 2u);
}

TEST_F(rmap, DeletionThenUpdateBeforeSyncWritesBoth)
{
    make();
    ASSERT_EQ(qtf_modify(t, 5, 0, 0, 55, 0, 0), 0);
    layer.done.insert(0);
    ASSERT_EQ(qtf_sync(t), 0);
    layer.done.clear(); // the segment is erased and takes blocks again
    ASSERT_EQ(qtf_del_node(t, 5), 0);
    ASSERT_EQ(qtf_modify(t, 6, 0, 0, 66, 0, 0), 0);
    EXPECT_EQ(flags(0) & QTF_F_DELETE, QTF_F_DELETE);
    ASSERT_EQ(qtf_sync(t), 0);
    // The deletion record, then the new version: what a restart replays.
    const auto &h = layer.hdrs.back();
    const auto *recs = (const rmap_l1_record *)(h.data() + sizeof(rmap_header_node));
    ASSERT_EQ(((const rmap_header_node *)h.data())->count, 2u);
    EXPECT_EQ(recs[0].node_num, QTF_NODE_DROPPED);
    EXPECT_EQ(recs[1].l0_idx, 0u);
    const auto &img = layer.nodes.at(layer.replay().at(0));
    EXPECT_EQ(qtf_detail::get_lbn(t, img.data(), 6), 66u);
    EXPECT_EQ((s64)qtf_detail::get_lbn(t, img.data(), 5), QTF_LBN_EMPTY);
    EXPECT_EQ(flags(0), QTF_F_QUEUED | QTF_F_DIRTY); // still taking blocks
    EXPECT_EQ(lookup(6), 66u);
}

// A segment erased and refilled before a sync whose header write fails: the
// retry writes the deletion record and the refilled node after it.
TEST_F(rmap, AFailedHeaderWriteRetriesTheDeletionAndTheRefilledNode)
{
    make();
    ASSERT_EQ(qtf_modify(t, 5, 0, 0, 55, 0, 0), 0);
    layer.done.insert(0);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(qtf_del_node(t, 5), 0);
    ASSERT_EQ(qtf_modify(t, 6, 0, 0, 66, 0, 0), 0);
    layer.fail_hdr = 1;
    EXPECT_EQ(qtf_sync(t), -EIO);
    ASSERT_EQ(qtf_sync(t), 0);
    const auto latest = layer.replay();
    ASSERT_TRUE(latest.count(0));
    ASSERT_NE(latest.at(0), QTF_NODE_DROPPED) << "the refilled node is on flash";
    const auto &img = layer.nodes.at(latest.at(0));
    EXPECT_EQ(qtf_detail::get_lbn(t, img.data(), 6), 66u);
    EXPECT_EQ((s64)qtf_detail::get_lbn(t, img.data(), 5), QTF_LBN_EMPTY);
}

TEST_F(rmap, FailedWritesLeaveNodesQueuedForTheNextSync)
{
    struct row {
        const char *what;
        int fail_write, fail_hdr;
    } rows[] = {{"node write", 1, 0}, {"header write", 0, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qtf_deinit(t);
        t = nullptr;
        layer = mem_layer{};
        make();
        for (u32 k = 0; k < 16; k++)
            ASSERT_EQ(qtf_modify(t, k, 0, 0, 300 + k, 0, 0), 0);
        ASSERT_EQ(qtf_modify(t, 16 * 9, 0, 0, 1, 0, 0), 0);
        ASSERT_EQ(qtf_sync(t), 0);
        ASSERT_EQ(qtf_del_node(t, 16 * 9), 0);
        layer.done.insert(0);
        layer.fail_write = r.fail_write;
        layer.fail_hdr = r.fail_hdr;
        EXPECT_EQ(qtf_sync(t), -EIO);
        EXPECT_EQ(flags(0) & (QTF_F_QUEUED | QTF_F_DIRTY), QTF_F_QUEUED | QTF_F_DIRTY);
        EXPECT_FALSE(qtf_detail::cached(qtf_detail::l1e(t, 9)));
        ASSERT_EQ(qtf_sync(t), 0);
        const auto latest = layer.replay();
        EXPECT_EQ(latest.at(9), QTF_NODE_DROPPED);
        ASSERT_TRUE(latest.count(0));
        const auto &onflash = layer.nodes.at(latest.at(0));
        u32 v;
        memcpy(&v, onflash.data() + 15 * 4, 4);
        EXPECT_EQ(v, 315u);
    }
}

TEST_F(rmap, NoListElementMeansNoChangeAndNoQueuedFlag)
{
    make();
    plat::fault_arm("slab_alloc", -1);
    EXPECT_EQ(qtf_modify(t, 5, 0, 0, 55, 0, 0), -ENOMEM);
    EXPECT_EQ(qtf_del_node(t, 40), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(flags(0) & QTF_F_QUEUED, 0);
    EXPECT_EQ(flags(2), 0);
    EXPECT_EQ((s64)lookup(5), QTF_LBN_EMPTY);
    // A retry goes through and reaches flash.
    ASSERT_EQ(qtf_modify(t, 5, 0, 0, 55, 0, 0), 0);
    layer.done.insert(0);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(lookup(5), 55u);
}

TEST_F(rmap, InvalidPrivateFlagsGoReadOnly)
{
    make();
    ASSERT_EQ(qtf_modify(t, 16, 0, 0, (u64)QTF_LBN_DATA, 0, 0), 0);
    EXPECT_EQ(qtf_get_dataseg_flags(t, 16), 2);
    qtf_detail::l1e(t, 1)->priv = QTF_PRIV_GC | QTF_PRIV_DATA; // as a bad record would load
    EXPECT_EQ(qtf_get_dataseg_flags(t, 16), -EIO);
    EXPECT_TRUE(readonly());
}

TEST_F(rmap, CacheFullIsAskedOncePerSyncPeriod)
{
    make();
    // The soft limit is cache - reserve = 8 nodes held.
    for (u32 n = 0; n < 8; n++)
        ASSERT_EQ(qtf_modify(t, n * 16, 0, 0, n, 0, 0), 0);
    EXPECT_EQ(layer.cache_full, 0);
    ASSERT_EQ(qtf_modify(t, 8 * 16, 0, 0, 8, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 9 * 16, 0, 0, 9, 0, 0), 0);
    EXPECT_EQ(layer.cache_full, 1);
    EXPECT_EQ(qtf_is_l0_node_pressure(t), 1);
    for (u32 n = 0; n < 10; n++)
        layer.done.insert(n);
    ASSERT_EQ(qtf_sync(t), 0);
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u);
    for (u32 n = 10; n < 20; n++)
        ASSERT_EQ(qtf_modify(t, n * 16, 0, 0, n, 0, 0), 0);
    EXPECT_EQ(layer.cache_full, 2);
}

TEST_F(rmap, AllocationWaitsForAFreeSlot)
{
    make();
    std::vector<void *> held;
    for (u32 i = 0; i < 2 * p.cache_size; i++)
        held.push_back(alloc_l0_node(t, 0));
    std::atomic<void *> got{nullptr};
    std::thread waiter([&] { got = alloc_l0_node(t, 0); });
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return __atomic_load_n(&t->pool_waits, __ATOMIC_RELAXED) == 1; }));
    EXPECT_EQ(got.load(), nullptr);
    qtf_free_l0_node(t, held.back());
    held.pop_back();
    ncx_test::join_idle(waiter);
    ASSERT_NE(got.load(), nullptr);
    held.push_back(got.load());
    for (void *n : held)
        qtf_free_l0_node(t, n);
    EXPECT_EQ(qtf_get_cur_l0_nodes(t), 0u);
}

TEST_F(rmap, StaleCachedEntriesAreDroppedAndIterationListsTheRest)
{
    make();
    ASSERT_EQ(qtf_modify(t, 3, 0, 0, 30, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, 4, 0, 0, 40, 0, 0), 0);
    ASSERT_EQ(qtf_modify(t, p.max_key, 0, 0, 99, 0, 0), 0);
    layer.stale.insert(3);
    qtf_validate_cache(t);
    EXPECT_EQ(qtf_detail::l1e(t, 0)->present, 1u);
    u32 cur = 0, ns, attr;
    u64 lbn;
    std::vector<std::pair<u32, u64>> seen;
    while (qtf_next_cache_val(t, &cur, &ns, &lbn, &attr) == 0)
        seen.emplace_back(cur++, lbn);
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u64>>{{4, 40}, {p.max_key, 99}}));
    EXPECT_EQ(qtf_next_cache_val(t, &cur, &ns, &lbn, &attr), -EINVAL);
}

// Random updates, deletions, lookups and syncs with failures injected,
// against a plain model of what each key holds; after every successful sync
// the records on flash give the model back.
TEST_F(rmap, RandomSequencesAgreeWithAModel)
{
    // Room for every node to be open at once, as the map-segment layer sizes
    // the cache for the segments that take blocks.
    p.cache_size = 128;
    p.reserve = 64;
    p.quarter_cache = 32;
    make();
    std::mt19937 rng(12345);
    std::map<u32, u64> model;
    std::vector<bool> full(64);
    // A node dropped and not written to since still reads its last version
    // from flash until its deletion record is written: nothing looks up an
    // erased segment.
    std::vector<bool> dropping(64);
    const int rounds = 4000 * ncx_test::stress(1);
    for (int i = 0; i < rounds; i++) {
        const u32 node = rng() % 64;
        const u32 op = rng() % 100;
        if (op < 55) {
            if (full[node]) continue; // a full segment takes no more blocks
            const u32 key = node * 16 + rng() % 16;
            const u64 v = rng() % 100000;
            ASSERT_EQ(qtf_modify(t, key, 0, 0, v, 0, 0), 0);
            model[key] = v;
            dropping[node] = false;
        } else if (op < 62) {
            full[node] = true;
            layer.done.insert(node);
        } else if (op < 67) {
            ASSERT_EQ(qtf_del_node(t, node * 16), 0);
            for (u32 k = node * 16; k < node * 16 + 16; k++)
                model.erase(k);
            full[node] = false;
            dropping[node] = true;
            layer.done.erase(node);
        } else if (op < 90) {
            if (dropping[node]) continue;
            const u32 key = node * 16 + rng() % 16;
            const auto it = model.find(key);
            const u64 want = it == model.end() ? (u64)QTF_LBN_EMPTY : it->second;
            ASSERT_EQ(lookup(key), want) << "key " << key << " round " << i;
        } else {
            const u32 f = rng() % 10;
            layer.fail_write = f == 0;
            layer.fail_hdr = f == 1;
            const int rc = qtf_sync(t);
            layer.fail_write = layer.fail_hdr = 0;
            if (rc) continue;
            dropping.assign(64, false);
            const auto latest = layer.replay();
            for (u32 n = 0; n < 64; n++) {
                const auto it = latest.find(n);
                std::vector<u8> img(p.node_size);
                if (it == latest.end() || it->second == QTF_NODE_DROPPED)
                    qtf_init_entries(t, img.data(), 16);
                else
                    img = layer.nodes.at(it->second);
                for (u32 s = 0; s < 16; s++) {
                    const u32 key = n * 16 + s;
                    const auto m = model.find(key);
                    const u64 want = m == model.end() ? (u64)QTF_LBN_EMPTY : m->second;
                    ASSERT_EQ(qtf_detail::get_lbn(t, img.data(), s), want)
                        << "flash, key " << key << " round " << i;
                }
            }
        }
    }
    EXPECT_FALSE(readonly());
}

} // namespace

// ---- the start-up read: a second tree reads back what the first wrote
namespace
{
struct replayed {
    u32 key, ns;
    u64 lbn;
};
struct reader {
    size_t next = 0;
    std::vector<replayed> got;
    // By logical block: the keys in the order replayed, and who replayed them.
    std::map<u64, std::vector<u32>> keys;
    std::map<u64, std::set<std::thread::id>> threads;
};
reader *g_reader;
std::mutex g_reader_mu; // replay workers call in at once

int read_hdr(ftl_instance *, void *hdr, u32 *hn)
{
    if (g_reader->next >= g_layer->hdrs.size()) return -ENOENT;
    const auto &h = g_layer->hdrs[g_reader->next];
    memcpy(hdr, h.data(), h.size());
    *hn = 1000000 + (u32)g_reader->next++;
    return 0;
}
int replay_entry(ftl_instance *, u32 key, u32 ns, u64 lbn, u32, u32)
{
    std::lock_guard<std::mutex> g(g_reader_mu);
    g_reader->got.push_back({key, ns, lbn});
    g_reader->keys[lbn].push_back(key);
    g_reader->threads[lbn].insert(std::this_thread::get_id());
    return 0;
}

struct rmap_read : rmap {
    reader rd;
    // Keys 0..47 over three nodes and several syncs, some rewritten; the
    // written tree is kept as the reference.
    std::map<u32, u64> written;
    qtf_tree *writer = nullptr;

    void write_log()
    {
        make();
        for (u32 round = 0; round < 3; round++) {
            for (u32 k = round; k < 48; k += 2) {
                const u64 lbn = 100 * round + k;
                ASSERT_EQ(qtf_modify(t, k, 0, 0, lbn, 0, 0), 0);
                written[k] = lbn;
            }
            ASSERT_EQ(qtf_sync(t), 0);
        }
        writer = t;
        t = nullptr;
        layer.valid.clear();
    }
    // A fresh tree over the same layer, with the given log bounds.
    void fresh(u64 start, u64 end)
    {
        g_reader = &rd;
        p.log_start = start;
        p.log_end = end;
        p.l1rec_read_node_log = read_hdr;
        p.process_lbn = replay_entry;
        make();
    }
    void TearDown() override
    {
        qtf_deinit(writer);
        g_reader = nullptr;
        rmap::TearDown();
    }
    u64 records() const
    {
        u64 n = 0;
        for (const auto &h : layer.hdrs)
            n += ((const rmap_header_node *)h.data())->count;
        return n;
    }
};

TEST_F(rmap_read, TheLogAndTheNodesComeBackAsWritten)
{
    write_log();
    fresh(~0ull, ~0ull);
    ASSERT_EQ(qtf_read_log(t, 1), 0);
    std::map<u32, u64> got;
    for (const replayed &r : rd.got) {
        EXPECT_EQ(r.ns, 0u);
        got[r.key] = r.lbn; // nodes replay in log order: the latest wins
    }
    EXPECT_EQ(got, written);
    // The layer's accounting: every live node's write unit and header node.
    std::map<u32, int> want;
    for (u32 idx = 0; idx < 3; idx++) {
        u32 crc = 0, nn = 0, priv = 0;
        u64 seq = 0;
        s32 hn = 0;
        u16 present = 0, fl = 0;
        ASSERT_EQ(qtf_get_node_info(t, idx, &crc, &nn, &seq, &hn, &present, &fl, &priv), 0);
        want[nn / 4]++;
        want[(u32)hn]++;
    }
    EXPECT_EQ(layer.valid, want);
    u64 start = 0, last = 0;
    qtf_get_seqs(t, &start, &last);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(last, records()) << "the next record follows the log";
    // The rebuilt table serves look-ups from flash.
    for (const auto &[k, lbn] : written)
        EXPECT_EQ(lookup(k), lbn) << k;
}

// A header write that fails spends no sequence numbers: the next start
// reads a log without a gap, up to the end the writer reports.
TEST_F(rmap_read, AFailedHeaderWriteLeavesNoGapInTheLog)
{
    make();
    for (u32 round = 0; round < 3; round++) {
        for (u32 k = round; k < 48; k += 2) {
            const u64 lbn = 100 * round + k;
            ASSERT_EQ(qtf_modify(t, k, 0, 0, lbn, 0, 0), 0);
            written[k] = lbn;
        }
        layer.fail_hdr = round == 1;
        ASSERT_EQ(qtf_sync(t), round == 1 ? -EIO : 0);
    }
    ASSERT_EQ(qtf_sync(t), 0);
    u64 start = 0, last = 0;
    qtf_get_seqs(t, &start, &last);
    writer = t;
    t = nullptr;
    layer.valid.clear();
    fresh(~0ull, last);
    ASSERT_EQ(qtf_read_log(t, 1), 0);
    std::map<u32, u64> got;
    for (const replayed &r : rd.got)
        got[r.key] = r.lbn;
    EXPECT_EQ(got, written);
}

TEST_F(rmap_read, BoundsGapsAndShortLogs)
{
    write_log();
    const u64 n = records();
    ASSERT_GE(layer.hdrs.size(), 3u);
    struct row {
        const char *what;
        u64 start, end;
        bool drop_middle; // a header node lost: a gap in the sequence
        int want;
    } rows[] = {
        {"bounds known", 1, n, false, 0},
        {"the log ends short of its end marker", 1, n + 1, false, -EIO},
        {"a gap", ~0ull, ~0ull, true, -EINVAL},
        {"older records before the start are skipped", 2, n, false, 0},
    };
    const auto hdrs = layer.hdrs;
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        layer.hdrs = hdrs;
        if (w.drop_middle) layer.hdrs.erase(layer.hdrs.begin() + 1);
        rd = reader{};
        fresh(w.start, w.end);
        plat::log_capture cap;
        EXPECT_EQ(qtf_read_log(t, 0), w.want);
        u64 start = 0, last = 0;
        qtf_get_seqs(t, &start, &last);
        if (w.want) {
            EXPECT_EQ(start, w.start) << "the bounds are restored";
            EXPECT_EQ(last, w.end);
            EXPECT_TRUE(cap.contains(w.want == -EIO ? "rmap L1 log read failed"
                                                    : "Invalid node (found:range)"));
        } else {
            EXPECT_EQ(start, w.start);
            EXPECT_EQ(last, n);
        }
        EXPECT_TRUE(rd.got.empty()) << "no node read without asking";
        qtf_deinit(t);
        t = nullptr;
    }
}

// A log whose sequence runs up to the top of its range reads back whole,
// inline and by workers (the read-ahead window once wrapped and the read
// spun for ever).
TEST_F(rmap_read, ALogEndingAtTheTopSequenceReadsBack)
{
    write_log();
    const u64 n = records();
    for (auto &h : layer.hdrs) {
        const auto *hn = (const rmap_header_node *)h.data();
        auto *recs = (rmap_l1_record *)(h.data() + sizeof(rmap_header_node));
        for (u32 r = 0; r < hn->count; r++)
            recs[r].seq = ~0ull - n + recs[r].seq;
    }
    const int saved = num_init_thrs;
    for (int workers : {1, 8}) {
        SCOPED_TRACE(workers);
        num_init_thrs = workers;
        rd = reader{};
        layer.valid.clear();
        fresh(~0ull, ~0ull);
        EXPECT_EQ(qtf_read_log(t, 1), 0);
        std::map<u32, u64> got;
        for (const replayed &r : rd.got)
            got[r.key] = r.lbn;
        EXPECT_EQ(got, written);
        qtf_deinit(t);
        t = nullptr;
    }
    num_init_thrs = saved;
}

// Blocks spread over the whole range, rewritten across syncs, replayed by
// one, two and eight workers: each block's versions come in log order from
// one thread, as the inline replay gives them.
TEST_F(rmap_read, WorkersReplayTheirRangesInLogOrder)
{
    make();
    for (u32 round = 0; round < 4; round++) {
        for (u32 k = 0; k < 48; k++) {
            if ((k + round) % 3 == 0) continue;
            const u64 lbn = (u64)((k * 7 + round * 5) % 48) * 2083;
            ASSERT_EQ(qtf_modify(t, k, 0, 0, lbn, 0, 0), 0);
        }
        ASSERT_EQ(qtf_sync(t), 0);
    }
    writer = t;
    t = nullptr;
    const int saved = num_init_thrs;
    std::map<u64, std::vector<u32>> inline_keys;
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        num_init_thrs = workers;
        rd = reader{};
        layer.valid.clear();
        fresh(~0ull, ~0ull);
        EXPECT_EQ(qtf_read_log(t, 1), 0);
        for (const auto &[lbn, who] : rd.threads)
            EXPECT_EQ(who.size(), 1u) << "block " << lbn;
        if (workers == 1)
            inline_keys = rd.keys;
        else
            EXPECT_EQ(rd.keys, inline_keys);
        qtf_deinit(t);
        t = nullptr;
    }
    num_init_thrs = saved;
    std::set<u64> ranges; // the blocks fall in all eight workers' ranges
    for (const auto &kv : inline_keys)
        ranges.insert(kv.first / ((p.max_value + 1ull) / 8));
    EXPECT_EQ(ranges.size(), 8u);
}

// A layer whose node reads end later, on a thread of their own and out of
// order, as the card's do: what it counts is how many reads each pool had
// in flight at once.
struct async_layer {
    static constexpr u32 POOLS = 4;
    struct read {
        void *buf;
        u32 nn, crc;
        rmap_read_request *rq;
    };
    std::mutex mu;
    std::vector<read> q;
    u32 inflight[POOLS] = {}, most[POOLS] = {};
    u32 most_total = 0;
    std::atomic<bool> stop{false};
    task_struct *task = nullptr;

    static async_layer *g;
    static u64 pool_bytes;
    static u32 pool_of(u32 nn)
    {
        return std::min<u32>((u32)((u64)nn * g_layer->node_size / pool_bytes), POOLS - 1);
    }
    static int mseg_read(ftl_instance *fi, void *buf, u32 nn, u32 crc, u32 first, u32 count,
                         rmap_read_request *rq)
    {
        if (!rq) return mem_layer::mseg_read(fi, buf, nn, crc, first, count, rq);
        std::lock_guard<std::mutex> l(g->mu);
        g->q.push_back({buf, nn, crc, rq});
        const u32 p = pool_of(nn);
        g->most[p] = std::max(g->most[p], ++g->inflight[p]);
        g->most_total = std::max(g->most_total, (u32)g->q.size());
        return 0;
    }
    // Lets the reads gather until the reader fires no more, then ends the
    // newest first.
    static int complete_fn(void *)
    {
        size_t seen = 0;
        while (!g->stop.load()) {
            read r{};
            {
                std::lock_guard<std::mutex> l(g->mu);
                if (g->q.empty() || g->q.size() != seen) {
                    seen = g->q.size();
                } else {
                    r = g->q.back();
                    g->q.pop_back();
                    g->inflight[pool_of(r.nn)]--;
                    seen = g->q.size();
                }
            }
            if (!r.rq) {
                usleep(200);
                continue;
            }
            memcpy(r.buf, g_layer->nodes.at(r.nn).data(), g_layer->node_size);
            r.rq->fn(nullptr, qtf_check_crc32(g_layer->t, r.buf, r.crc, 0, nullptr), r.rq->arg);
        }
        return 0;
    }
};
async_layer *async_layer::g;
u64 async_layer::pool_bytes;

// Nodes spread over four pools are read at most two a pool at once, and
// the replay, fed out of order, still gives every block its versions in
// log order from one worker.
TEST_F(rmap_read, AtMostTwoReadsInFlightAPool)
{
    const u32 cache = p.cache_size;
    p.cache_size = 80; // the writer holds every node
    make();
    for (u32 k = 0; k <= p.max_key; k++) {
        ASSERT_EQ(qtf_modify(t, k, 0, 0, (u64)(k * 37 % 1024) * 97, 0, 0), 0);
    }
    ASSERT_EQ(qtf_sync(t), 0);
    writer = t;
    t = nullptr;
    p.cache_size = cache;
    // The pools split the flash the latest nodes lie on.
    u32 last_nn = 0;
    for (const auto &[idx, nn] : layer.replay())
        last_nn = std::max(last_nn, nn);
    const int saved = num_init_thrs;
    p.pools = async_layer::POOLS;
    p.pool_bytes = async_layer::pool_bytes = (u64)(last_nn / async_layer::POOLS + 1) * p.node_size;
    p.read_ctxs = 16;
    p.mseg_read = async_layer::mseg_read;
    std::map<u64, std::vector<u32>> inline_keys;
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        async_layer a;
        async_layer::g = &a;
        a.task = kthread_run(async_layer::complete_fn, nullptr, "rmap_reads");
        ASSERT_FALSE(IS_ERR(a.task));
        num_init_thrs = workers;
        rd = reader{};
        layer.valid.clear();
        fresh(~0ull, ~0ull);
        EXPECT_EQ(qtf_read_log(t, 1), 0);
        a.stop = true;
        kthread_stop(a.task);
        EXPECT_TRUE(a.q.empty());
        if (workers == 1) {
            inline_keys = rd.keys;
        } else {
            // Sequential mode (one worker) fires regardless of pools.
            for (u32 p2 = 0; p2 < async_layer::POOLS; p2++) {
                EXPECT_GT(a.most[p2], 0u) << "pool " << p2;
                EXPECT_LE(a.most[p2], 2u) << "pool " << p2;
            }
            EXPECT_EQ(rd.keys, inline_keys);
        }
        EXPECT_LE(a.most_total, 2 * async_layer::POOLS);
        EXPECT_GT(a.most_total, 1u) << "the reads overlapped";
        qtf_deinit(t);
        t = nullptr;
    }
    num_init_thrs = saved;
}

TEST_F(rmap_read, AnEmptyLogStartsTheSequenceAtOne)
{
    fresh(~0ull, ~0ull);
    ASSERT_EQ(qtf_read_log(t, 1), 0);
    u64 start = 0, last = 0;
    qtf_get_seqs(t, &start, &last);
    EXPECT_EQ(last, 0u);
    EXPECT_TRUE(rd.got.empty());
    EXPECT_TRUE(layer.valid.empty());
}
// ---- virtual keys: deletions recorded above the real keys

// A sparse tree of 16-byte entries: 64 a node, 8 real nodes and `virt`
// virtual ones.
struct rmap_virt : rmap {
    void make_virt(u32 virt, bool lost)
    {
        p.node_size = 1024;
        p.wu_size = 4096;
        p.extended = 1;
        p.max_real_key = 8 * 64 - 1;
        p.max_key = (8 + virt) * 64 - 1;
        p.lost_slot = lost;
        p.slots_per_group = 16;
        p.lost_per_group = 2;
        make();
    }
    // The key the last deletion took.
    u32 last_key() const { return (t->vpos - 1) + t->epn * (t->real_nodes + (u32)t->vcur); }
    u32 w2_of(u32 key)
    {
        const u8 *n = qtf_detail::node_ptr(qtf_detail::l1e(t, key / t->epn));
        return n ? qtf_detail::get_w2(t, n, key % t->epn) : ~0u;
    }
};

// With 16 slots a group and 2 lost, a node takes positions 0-13, 16-29,
// 32-45 and 48-61, and the 57th deletion opens the next node; each entry
// holds the block and, in word 2, the key that held it (no attributes
// kept), and the old key's entry is emptied.
TEST_F(rmap_virt, LostSlotsAreSkippedAndTheFiftySeventhOpensANewNode)
{
    make_virt(4, true);
    std::vector<u32> pos;
    for (u32 i = 0; i < 57; i++) {
        const u32 prev = 100 + i, lbn = 5000 + i;
        ASSERT_EQ(qtf_modify(t, prev, 0, 2, lbn, 0, 0), 0);
        ASSERT_EQ(qtf_add_virt_key(t, prev, 2, lbn), 0) << i;
        const u32 key = last_key();
        ASSERT_GT(key, p.max_real_key);
        EXPECT_EQ(lookup(key), lbn) << i;
        EXPECT_NE(lookup(prev), lbn) << i;
        EXPECT_EQ(w2_of(key), prev) << i;
        pos.push_back(key % 64 + 64 * (key / 64 - 8));
    }
    std::vector<u32> want;
    for (u32 g = 0; g < 4; g++)
        for (u32 k = 0; k < 14; k++)
            want.push_back(g * 16 + k);
    want.push_back(64); // position 0 of the second virtual node
    EXPECT_EQ(pos, want);
    EXPECT_EQ(t->vfree, 2u);
    EXPECT_FALSE(readonly());
}

// The range rule: a real key and a block up to the maximum, or a special
// block of namespace 0 from any key; nothing else, and nothing on a tree
// without virtual nodes.
TEST_F(rmap_virt, OnlyRealKeysAndValidBlocksAreRecorded)
{
    make_virt(2, false);
    struct {
        const char *what;
        u32 prev, ns;
        u64 lbn;
        int rc;
    } rows[] = {
        {"real key", 7, 1, 9, 0},
        {"maximum block", 8, 1, 100000, 0},
        {"block past the maximum", 9, 1, 100001, -EINVAL},
        {"virtual key", 8 * 64, 1, 9, -EINVAL},
        {"special of namespace 0", 8 * 64 + 5, 0, (u64)-9, 0},
        {"special of namespace 1", 10, 1, (u64)-9, -EINVAL},
        {"below the specials", 11, 0, (u64)-10, -EINVAL},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qtf_add_virt_key(t, r.prev, r.ns, r.lbn), r.rc) << r.what;
    qtf_deinit(t);
    t = nullptr;
    p.extended = 0;
    p.node_size = 64;
    make();
    EXPECT_EQ(qtf_add_virt_key(t, 7, 0, 9), -EINVAL) << "no virtual nodes";
}

// No free virtual node is back-pressure: the deletion fails with -ENOSPC
// and the tree goes on; a node whose bit says free but that has a version
// on flash (a start that read no nodes leaves its bit) is passed over.
TEST_F(rmap_virt, FullOrStaleNodesAreNeverTaken)
{
    make_virt(3, false);
    qtf_detail::l1e(t, 8)->node_num = 77; // a version on flash
    for (u32 i = 0; i < 2 * 64; i++) {
        ASSERT_EQ(qtf_add_virt_key(t, i, 1, i), 0) << i;
        EXPECT_NE(last_key() / 64, 8u) << i;
    }
    EXPECT_EQ(t->vfree, 0u);
    plat::log_capture cap;
    EXPECT_EQ(qtf_add_virt_key(t, 200, 1, 200), -ENOSPC);
    EXPECT_TRUE(cap.contains("no free virtual node"));
    EXPECT_FALSE(readonly());
    EXPECT_EQ(qtf_modify(t, 200, 0, 1, 201, 0, 0), 0) << "the tree goes on";
}

// Urgency from the share of virtual nodes taken, in whole percent.
TEST_F(rmap_virt, CollectionUrgencyFollowsTheShareTaken)
{
    make_virt(100, false);
    struct {
        u32 free;
        int want;
    } rows[] = {{100, 0}, {51, 0}, {50, 13}, {21, 13}, {20, 17}, {0, 17}};
    for (const auto &r : rows) {
        t->vfree = r.free;
        EXPECT_EQ(qtf_check_virt_key_gc_thres(t), r.want) << r.free;
    }
    t->vfree = 100;
}

// ---- compaction of virtual nodes by a relocation

struct rmap_compact : rmap_virt {
    // `n` deletions, of blocks 5000 on, held by keys 0 on.
    void remove(u32 n)
    {
        for (u32 i = 0; i < n; i++)
            ASSERT_EQ(qtf_add_virt_key(t, i, 1, 5000 + i), 0) << i;
    }
    u32 vkey(u32 vnode, u32 k) const
    {
        return (t->real_nodes + vnode) * t->epn + qtf_detail::virt_position(t, k);
    }
    // The deleted blocks the latest version of every virtual node on
    // "flash" holds, by node, and the nodes whose latest record drops them.
    std::map<u32, std::vector<u64>> on_flash(std::set<u32> *dropped = nullptr) const
    {
        std::map<u32, std::vector<u64>> got;
        for (const auto &[idx, nn] : layer.replay()) {
            if (idx < t->real_nodes) continue;
            if (nn == QTF_NODE_DROPPED) {
                if (dropped) dropped->insert(idx - t->real_nodes);
                continue;
            }
            const u8 *n = layer.nodes.at(nn).data();
            for (u32 i = 0; i < t->epn; i++) {
                if (qtf_detail::is_empty(t, n, i)) continue;
                if (t->p.lost_slot) {
                    EXPECT_LT(i % 16, 14u) << "a lost slot holds an entry";
                }
                got[idx - t->real_nodes].push_back(qtf_detail::get_lbn(t, n, i));
            }
        }
        return got;
    }
    static std::multiset<u64> all(const std::map<u32, std::vector<u64>> &m)
    {
        std::multiset<u64> s;
        for (const auto &[v, l] : m)
            s.insert(l.begin(), l.end());
        return s;
    }
};

// Two complete virtual nodes, 20 entries of the first gone stale, and the
// current deletion node: the relocation packs the 92 still needed into one
// full and one partial node (lost slots skipped), gives the two sources
// deletion records after them and frees them; the current node moves as it
// is. The dump shows the counts.
TEST_F(rmap_compact, NeededEntriesArePackedAndTheSourcesDropped)
{
    make_virt(6, true);
    remove(2 * 56 + 10);
    ASSERT_EQ(qtf_sync(t), 0);
    std::multiset<u64> want;
    for (u32 i = 20; i < 2 * 56 + 10; i++)
        want.insert(5000 + i);
    for (u32 k = 0; k < 20; k++)
        layer.stale.insert(vkey(0, k));
    const size_t hdrs = layer.hdrs.size();
    ASSERT_EQ(qtf_relocate_wnode_range(t, 0, layer.next_wu, 1), 0);
    std::set<u32> dropped;
    const auto got = on_flash(&dropped);
    EXPECT_EQ(all(got), want);
    EXPECT_EQ(dropped, (std::set<u32>{0, 1}));
    ASSERT_EQ(got.size(), 3u);
    std::vector<size_t> sizes;
    for (const auto &[v, l] : got)
        sizes.push_back(l.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 56, 36})) << "current, then the packed ones";
    // The deletion records follow the packed nodes' records.
    ASSERT_GT(layer.hdrs.size(), hdrs);
    const auto &last = layer.hdrs.back();
    const auto *h = (const rmap_header_node *)last.data();
    const auto *recs = (const rmap_l1_record *)(last.data() + sizeof(rmap_header_node));
    ASSERT_GE(h->count, 2u);
    EXPECT_EQ(recs[h->count - 1].node_num, QTF_NODE_DROPPED);
    EXPECT_EQ(h->kind, (u32)QTF_KIND_RELOC);
    EXPECT_EQ(t->vfree, 3u) << "3 taken by deletions, 2 by packing, 2 freed";
    EXPECT_EQ(t->vgc, 2u);
    EXPECT_EQ(t->vfull, 1u);
    EXPECT_EQ(t->vreclaimed, 2u);
    char text[4096];
    const int n = qtf_dump(t, text, sizeof(text));
    EXPECT_EQ((size_t)n, strlen(text));
    const std::string d(text);
    for (const char *line :
         {"         Total virtual L0 nodes : 6 \n", "          Virtual L0 free count : 3 \n",
          "     Virt Node GC Cnt/Full Node : 2/1\n", "    Virt Node Inval/Reclaim Cnt : 2/2\n",
          "              Entries Per L0/L1 : 64 1024\n"})
        EXPECT_NE(d.find(line), std::string::npos) << line;
    EXPECT_EQ(qtf_dump(t, text, 12), 11);
    EXPECT_EQ(strlen(text), 11u);
    // Relocated again, the packed nodes move into two others.
    ASSERT_EQ(qtf_relocate_wnode_range(t, 0, layer.next_wu, 1), 0);
    EXPECT_EQ(all(on_flash()), want);
    EXPECT_EQ(t->vgc, 4u);
    EXPECT_EQ(t->vfree, 3u);
}

// A packed node's failed write ends the relocation: the sources keep their
// versions and every entry, the nodes taken for packing are free again, and
// the next relocation does the work.
TEST_F(rmap_compact, AFailedWriteKeepsTheSources)
{
    make_virt(6, true);
    remove(2 * 56);
    ASSERT_EQ(qtf_sync(t), 0);
    remove(1); // a new current node, so both full ones are packed
    ASSERT_EQ(qtf_sync(t), 0);
    const auto before = layer.replay();
    const auto entries = all(on_flash());
    ASSERT_EQ(entries.size(), 2u * 56 + 1);
    const u32 free_before = t->vfree;
    layer.fail_write = 1;
    EXPECT_EQ(qtf_relocate_wnode_range(t, 0, layer.next_wu, 1), -EIO);
    EXPECT_EQ(layer.replay(), before);
    EXPECT_EQ(t->vfree, free_before);
    for (u32 v = 0; v < t->vcount; v++)
        EXPECT_EQ(flags(t->real_nodes + v) & (QTF_F_RELOC_DROPPED | QTF_F_RELOC_NEW), 0) << v;
    ASSERT_EQ(qtf_relocate_wnode_range(t, 0, layer.next_wu, 1), 0);
    std::set<u32> dropped;
    EXPECT_EQ(all(on_flash(&dropped)), entries);
    EXPECT_EQ(dropped.size(), 2u);
    EXPECT_EQ(t->vfree, free_before);
}

// With no free virtual node a node moves as it is: nothing is lost and
// nothing dropped.
TEST_F(rmap_compact, WithoutAFreeNodeANodeMovesAsItIs)
{
    make_virt(2, false);
    remove(2 * 64);
    ASSERT_EQ(qtf_sync(t), 0);
    ASSERT_EQ(t->vfree, 0u);
    const auto entries = all(on_flash());
    const auto before = layer.replay();
    ASSERT_EQ(qtf_relocate_wnode_range(t, 0, layer.next_wu, 1), 0);
    std::set<u32> dropped;
    EXPECT_EQ(all(on_flash(&dropped)), entries);
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(t->vgc, 0u);
    for (const auto &[idx, nn] : layer.replay()) {
        if (idx < t->real_nodes) continue;
        EXPECT_NE(nn, before.at(idx)) << idx << " moved";
    }
}
} // namespace
