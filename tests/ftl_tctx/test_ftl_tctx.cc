// The translation context on a hand-built instance over the common module's
// page pool: bring-up limits, the pending-update bitmap, block accounting
// against a recount, segment references, map writes and sector-level
// entries, the registers, and look-ups while the sparse map compacts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "btu_gc.h"
#include "btu_report.h"
#include "btu_trans.h"
#include "common_fixture.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "plat/log.h"
#include "plat/seq_file.h"
#include "qtree_sparse.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;
using ncx_test::hand_instance;

struct tctx : ncx_test::common_module {
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    int saved_thrs = num_init_thrs, saved_node = hash_node_size;

    void SetUp() override
    {
        common_module::SetUp();
        spin_lock_init(&fi->state_lock);
        for (auto &s : h.segs) {
            spin_lock_init(&s.lock);
            s.invalid_count = fi->blks_per_seg;
        }
        snprintf(fi->name, sizeof(fi->name), "a0");
    }
    void TearDown() override
    {
        btu_ns_deinit(fi);
        if (fi->mod[FTL_MOD_TRANS]) btu_trans_deinit(fi);
        if (fi->dbg) ncxcommon::fmmdebug_unregister(fi->dbg);
        num_init_thrs = saved_thrs;
        hash_node_size = saved_node;
        common_module::TearDown();
    }
    // nLBN blocks (0 keeps the instance's), map kind by the features.
    void make(u64 features = 0, u64 nlbn = 0)
    {
        fi->feature_flags = features;
        if (nlbn) fi->lsize = nlbn * fi->blk_size;
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
    }
    u64 nlbn() const { return fi->lsize / fi->blk_size; }
    u32 raw(u32 ns, u64 lbn)
    {
        u32 v = 0;
        btu_trans_get_entry(fi, ns, lbn, &v, nullptr, nullptr);
        return v;
    }
    int sector_write(u32 ns, u64 lbn, u8 mount = 0, u32 *seq = nullptr)
    {
        u32 base, s, ec, isnew;
        btu_trans_lock_lbn(fi, ns, lbn);
        const int rc = btu_trans_init_map_sector(fi, ns, lbn, 1, &base, &s, &ec, &isnew, mount);
        btu_trans_unlock_lbn(fi, ns, lbn);
        if (seq) *seq = s;
        return rc;
    }
};

// What the register tree does with a register: each position once, a hook
// may move the position on or end the walk.
std::string read_reg(ncxcommon::proc_reg *r)
{
    std::string out;
    std::vector<char> buf(1 << 16);
    for (u64 it = 0; it < (u64)r->items; it++) {
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        EXPECT_EQ(r->seq_show(&m, r, &it), 0);
        out.append(buf.data(), m.count);
        if (it == REG_ITER_END) break;
    }
    return out;
}
} // namespace

// ---- bring-up
TEST_F(tctx, init_refuses_a_thread_count_out_of_range)
{
    const struct {
        int thrs, rc;
    } cases[] = {{0, -EINVAL}, {9, -EINVAL}, {1, 0}, {8, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thrs);
        num_init_thrs = c.thrs;
        plat::log_capture log;
        EXPECT_EQ(btu_trans_init(fi, nullptr), c.rc);
        EXPECT_EQ(log.contains("Requested number of threads = " + std::to_string(c.thrs)),
                  c.rc != 0);
        EXPECT_EQ(fi->mod[FTL_MOD_TRANS] != nullptr, c.rc == 0);
        if (!c.rc) btu_trans_deinit(fi);
    }
}

// ---- the pending-update bitmap
TEST(tctx_bitmap, keys_split_between_the_chunks_at_two_to_the_29)
{
    const struct {
        u64 key;
        u32 chunk;
        u64 bit;
    } cases[] = {{0, 0, 0},
                 {(1ull << 29) - 1, 0, (1ull << 29) - 1},
                 {1ull << 29, 1, 0},
                 {(1ull << 29) + 9, 1, 9}};
    for (const auto &c : cases) {
        u32 chunk = 9;
        u64 bit = 9;
        trans_bitmap_locate(c.key, &chunk, &bit);
        EXPECT_EQ(chunk, c.chunk) << c.key;
        EXPECT_EQ(bit, c.bit) << c.key;
    }
}

// The radix tree's map keys lie past nLBN: they have bits too; a key past
// every bit reads pending and is never written.
TEST_F(tctx, bitmap_covers_every_key_of_the_radix_tree)
{
    make();
    const u64 n = nlbn(), max_key = n + ((n - 2) >> 10);
    for (u64 key : {(u64)0, n - 1, n, max_key}) {
        EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, key), 0) << key;
        btu_trans_bitmap_set_lbn(fi, 0, key);
        EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, key), -1) << key;
        btu_trans_bitmap_unset_lbn(fi, 0, key);
        EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, key), 0) << key;
    }
    const u64 far = max_key + 1;
    btu_trans_bitmap_set_lbn(fi, 0, far);
    btu_trans_bitmap_unset_lbn(fi, 0, far);
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, far), -1);
}

// Clearing one namespace's block leaves another's pending.
TEST_F(tctx, bitmap_keeps_namespaces_apart)
{
    make(FTL_FEAT_SPARSE);
    for (u32 ns : {1u, 2u})
        ASSERT_EQ(btu_trans_bitmap_prepare(fi, ns), 0);
    btu_trans_bitmap_set_lbn(fi, 1, 5);
    btu_trans_bitmap_set_lbn(fi, 2, 5);
    btu_trans_bitmap_unset_lbn(fi, 1, 5);
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 1, 5), 0);
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 2, 5), -1);
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 0, 5), 0);
    EXPECT_EQ(btu_trans_bitmap_is_lbn_set(fi, 3, 5), 0) << "a namespace never set";
}

// ---- block accounting
// Random writes, class changes and unmaps as the map updates and the
// metadata-log writer make them; every counter equals a recount of the map.
// The instance's DRAM usage counts its forward map, whichever kind it has:
// at least a page for every node of the radix tree's nLBN keys.
TEST_F(tctx, the_forward_map_reports_its_memory)
{
    EXPECT_EQ(btu_fmap_mem_usage(fi), 0u) << "no map yet";
    make(0, 1 << 20);
    EXPECT_GE(btu_fmap_mem_usage(fi), (1ull << 20) / 1024 * 4096);
    btu_trans_deinit(fi);
    make(FTL_FEAT_SPARSE, 1 << 20);
    EXPECT_EQ(btu_fmap_mem_usage(fi), qtree_sparse_mem_usage(trans_of(fi)->sparse));
    EXPECT_GT(btu_fmap_mem_usage(fi), 0u);
}

TEST_F(tctx, accounting_matches_a_recount)
{
    for (u64 features : {(u64)0, (u64)FTL_FEAT_SPARSE}) {
        SCOPED_TRACE(features);
        const bool sparse = features != 0;
        for (auto &s : h.segs)
            s.invalid_count = fi->blks_per_seg, memset(s.cls_blocks, 0, sizeof(s.cls_blocks));
        fi->valid_blocks = 0;
        memset(fi->valid_cls, 0, sizeof(fi->valid_cls));
        make(features);
        ASSERT_EQ(btu_ns_init(fi), 0);
        std::mt19937 rng(7);
        std::vector<u32> free_pbns;
        for (u32 p = fi->blks_per_seg; p < fi->total_segs * fi->blks_per_seg; p++)
            free_pbns.push_back(p);
        std::shuffle(free_pbns.begin(), free_pbns.end(), rng);
        const u32 nss = sparse ? 3 : 1;
        for (int i = 0; i < 3000; i++) {
            const u32 ns = rng() % nss;
            const u64 lbn = rng() % 64;
            const u32 op = rng() % 10;
            btu_trans_lock_lbn(fi, ns, lbn);
            const u32 old = raw(ns, lbn);
            if (op == 0 && old) {
                btu_trans_write_map_pbn(fi, ns, lbn, 0, TRANS_WR_STATS, 0, 0);
            } else if (op == 1 && old && sparse) {
                btu_trans_update_map_attr(fi, ns, lbn, 2, 1 + rng() % 5);
            } else if (!free_pbns.empty()) {
                const u32 p = free_pbns.back();
                free_pbns.pop_back();
                btu_trans_write_map_pbn(fi, ns, lbn, p, TRANS_WR_STATS, sparse ? rng() % 6 : 0, 0);
            }
            btu_trans_unlock_lbn(fi, ns, lbn);
            // The writer releases the old block once the record is written.
            if (raw(ns, lbn) != old) {
                btu_trans_invalidate_entry(fi, old, TRANS_WR_STATS);
                if (old) free_pbns.insert(free_pbns.begin(), old);
            }
        }
        std::vector<u32> mapped(fi->total_segs), cls_seg(fi->total_segs * TRANS_CLASSES);
        std::vector<u64> cls_all(TRANS_CLASSES);
        std::vector<u32> ns_valid(nss);
        u64 valid = 0;
        for (u32 ns = 0; ns < nss; ns++)
            for (u64 lbn = 0; lbn < 64; lbn++) {
                u32 v = 0, cls = 0;
                btu_trans_get_entry(fi, ns, lbn, &v, nullptr, &cls);
                if (!v) continue;
                valid++, ns_valid[ns]++;
                mapped[v >> fi->seg_shift]++;
                if (cls < TRANS_CLASSES)
                    cls_seg[(v >> fi->seg_shift) * TRANS_CLASSES + cls]++, cls_all[cls]++;
            }
        ASSERT_GT(valid, 50u);
        EXPECT_EQ(fi->valid_blocks, valid);
        for (u32 c = 0; c < TRANS_CLASSES; c++)
            EXPECT_EQ(fi->valid_cls[c], cls_all[c]) << "class " << c;
        for (u32 s = 0; s < fi->total_segs; s++) {
            EXPECT_EQ(h.segs[s].invalid_count, fi->blks_per_seg - mapped[s]) << "segment " << s;
            for (u32 c = 0; c < TRANS_CLASSES; c++)
                EXPECT_EQ(h.segs[s].cls_blocks[c], cls_seg[s * TRANS_CLASSES + c])
                    << "segment " << s << " class " << c;
        }
        for (u32 ns = 0; ns < nss; ns++)
            EXPECT_EQ(btu_ns_valid_fb_count(fi, ns), ns_valid[ns]) << "namespace " << ns;
        btu_ns_deinit(fi);
        btu_trans_deinit(fi);
    }
}

// ---- segment references
TEST_F(tctx, a_read_reference_on_a_wholly_invalid_passive_segment_is_refused)
{
    make();
    const struct {
        u32 type, invalid;
        int rc, count;
    } cases[] = {
        {SEG_TYPE_PASSIVE, fi->blks_per_seg, -EAGAIN, 0},
        {SEG_TYPE_PASSIVE, fi->blks_per_seg - 1, 0, 1},
        {SEG_TYPE_ACTIVE, fi->blks_per_seg, 0, 1},
        {SEG_TYPE_USB_PASSIVE, fi->blks_per_seg * 8, -EAGAIN, 0},
        {SEG_TYPE_USB_PASSIVE, fi->blks_per_seg, 0, 1},
    };
    const u32 pbn = 2 * fi->blks_per_seg + 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        h.segs[2].hdr.type = c.type;
        h.segs[2].invalid_count = c.invalid;
        EXPECT_EQ(btu_get_seg_reference(fi, pbn, 1), c.rc);
        EXPECT_EQ(btu_read_seg_reference(fi, pbn), c.count);
        if (c.count) btu_put_seg_reference(fi, pbn, 1);
    }
}

// ---- map writes over sector-level entries
TEST_F(tctx, a_write_without_lookup_leaves_the_sector_entry_alone)
{
    make();
    const u32 base = fi->blks_per_seg + 1;
    for (u32 flags : {TRANS_WR_NO_LOOKUP, 0u}) {
        SCOPED_TRACE(flags);
        btu_trans_lock_lbn(fi, 0, 7);
        btu_trans_write_map_pbn(fi, 0, 7, base, TRANS_WR_NO_LOOKUP, 0, 0);
        btu_trans_unlock_lbn(fi, 0, 7);
        ASSERT_GT(sector_write(0, 7), 0);
        const u32 ref = raw(0, 7);
        ASSERT_TRUE(TRANS_IS_L4_REF(ref));
        l4_entry *e = trans_l4_at(trans_of(fi), TRANS_L4_IDX(ref));
        btu_trans_lock_lbn(fi, 0, 7);
        btu_trans_write_map_pbn(fi, 0, 7, base + 1, flags, 0, 0);
        btu_trans_unlock_lbn(fi, 0, 7);
        EXPECT_EQ(raw(0, 7), base + 1);
        EXPECT_EQ(e->seq, flags == TRANS_WR_NO_LOOKUP ? 1u : 0u) << "detached only after a look-up";
        e->seq = 0, e->refs = 0;
        btu_trans_invalidate_entry(fi, ref, 0);
    }
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), 0u);
}

// ---- the sector-level table
TEST(tctx_l4, entry_size_follows_the_psn_width_and_attributes)
{
    EXPECT_EQ(l4_entry_size(8, 0xFFFFFFFFull, 0), 72u);
    EXPECT_EQ(72ull * L4_ENTRIES, 18874368ull);
    EXPECT_EQ(l4_entry_size(8, 0x100000000ull, 2), 120u);
}

TEST_F(tctx, the_first_entry_taken_is_the_highest)
{
    make();
    ASSERT_EQ(sector_write(0, 3), 1);
    EXPECT_EQ(raw(0, 3), 0x80000000u | 262143u);
    ASSERT_EQ(sector_write(0, 4), 1);
    EXPECT_EQ(raw(0, 4), 0x80000000u | 262142u);
}

// The collector is handed entries only above the stop threshold unless
// forced, and only those no sector write still references.
TEST_F(tctx, the_collector_gets_entries_above_the_stop_threshold_or_when_forced)
{
    make(0, 0x9000);
    for (u64 lbn = 0; lbn < L4_GC_STOP; lbn++)
        ASSERT_EQ(sector_write(0, lbn), 1);
    std::vector<u32> refs(4), nss(4);
    std::vector<u64> lbns(4);
    EXPECT_EQ(btu_trans_get_l4nodes(fi, refs.data(), nss.data(), lbns.data(), 4, 0), -ENOENT);
    // The first two still wait for their sector to be recorded; the next
    // two are handed out.
    for (u64 lbn = 0; lbn < 4; lbn++)
        if (lbn >= 2) btu_trans_map_sector_drop_ref(fi, 0, lbn, 0, 0);
    for (u64 lbn = 4; lbn < L4_GC_STOP; lbn++)
        btu_trans_map_sector_drop_ref(fi, 0, lbn, 0, 0);
    EXPECT_EQ(btu_trans_get_l4nodes(fi, refs.data(), nss.data(), lbns.data(), 2, 1), 2);
    EXPECT_EQ(lbns[0], 2u);
    EXPECT_EQ(lbns[1], 3u);
    EXPECT_EQ(refs[0], raw(0, 2));
    btu_trans_add_back_to_ulist(fi, refs[0]);
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), L4_GC_STOP);
}

// At the sequence limit a sector write still proceeds and asks for a
// forced collection; the start-up scan (mount) asks for nothing.
TEST_F(tctx, a_sector_write_at_the_sequence_limit_asks_for_a_collection)
{
    make();
    ASSERT_EQ(sector_write(0, 9), 1);
    btu_trans_map_sector_drop_ref(fi, 0, 9, 0, 0);
    for (u8 mount : {1, 0}) {
        SCOPED_TRACE(mount);
        btu_init_map_seq(fi, 0, 9, 1u << 30);
        __atomic_store_n(&fi->gc.request, 0u, __ATOMIC_SEQ_CST);
        u32 seq = 0;
        EXPECT_EQ(sector_write(0, 9, mount, &seq), 1);
        EXPECT_EQ(seq, (1u << 30) + 1);
        EXPECT_EQ(fi->usb_seq_hit_state, mount ? 0u : 1u);
        EXPECT_EQ(__atomic_load_n(&fi->gc.request, __ATOMIC_SEQ_CST),
                  mount ? 0u : GC_RQ_USB | GC_RQ_FORCED_USB);
        btu_trans_map_sector_drop_ref(fi, 0, 9, 0, 0);
    }
}

// With every entry in use, a sector write of a new block is refused with
// -11 (after asking for a collection); nothing in use is handed out again.
TEST_F(tctx, a_full_table_refuses_a_new_entry)
{
    make(0, L4_ENTRIES + 16);
    for (u64 lbn = 0; lbn < L4_ENTRIES; lbn++)
        ASSERT_EQ(sector_write(0, lbn), 1) << lbn;
    __atomic_store_n(&fi->gc.request, 0u, __ATOMIC_SEQ_CST);
    u32 seq = 0;
    EXPECT_EQ(sector_write(0, L4_ENTRIES, 0, &seq), -EAGAIN);
    EXPECT_EQ(raw(0, L4_ENTRIES), 0u);
    EXPECT_NE(__atomic_load_n(&fi->gc.request, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), L4_ENTRIES);
    EXPECT_EQ(sector_write(0, 5), 2) << "a block with an entry still takes sector writes";
}

// ---- registers
TEST_F(tctx, registers_show_the_map)
{
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("tctxtest", 1, 3, 0, &fi->dbg, FMM_REVISION, "NCX"),
              0);
    for (u64 features : {(u64)0, (u64)FTL_FEAT_DATTR1}) {
        SCOPED_TRACE(features);
        make(features);
        trans_ctx *t = trans_of(fi);
        const std::string bin = read_reg(&t->reg_map_bin);
        ASSERT_EQ(bin.size(), 64 + (features ? 8 : 4) * nlbn());
        EXPECT_EQ(bin[0], 1);
        EXPECT_EQ(bin[4], 64);
        EXPECT_EQ(bin[8], features ? 1 : 0);
        btu_trans_lock_lbn(fi, 0, 5);
        btu_trans_write_map_pbn(fi, 0, 5, 300, 0, 0, 0x12);
        btu_trans_unlock_lbn(fi, 0, 5);
        btu_trans_bitmap_set_lbn(fi, 0, 5);
        EXPECT_EQ(read_reg(&t->reg_map), features ? "5 300 0x12\n" : "5 300\n");
        EXPECT_EQ(read_reg(&t->reg_bitmap),
                  "collisions in metalog buffer: 0\nmetalog buffer lookup(Hit/Miss): 0 0\n5\n");
        ASSERT_GT(sector_write(0, 5), 0);
        const std::string l4 = read_reg(&t->reg_l4);
        EXPECT_NE(l4.find("TOTAL L4: 262144 INUSE: 1 GC start: 229376 GC stop: 32768"),
                  std::string::npos);
        EXPECT_NE(
            l4.find("  262143\t         0\t         5\t       300\t1\t1\t0\t0 0 0 0 0 0 0 0 "),
            std::string::npos)
            << l4;
        btu_trans_deinit(fi);
    }
}

// A sparse view shown again at the same position (a read whose buffer
// was full) shows the same entry, not the next.
TEST_F(tctx, a_sparse_view_shows_a_position_again_unchanged)
{
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("tctxtest", 1, 3, 0, &fi->dbg, FMM_REVISION, "NCX"),
              0);
    make(FTL_FEAT_SPARSE);
    for (u64 lbn = 1; lbn <= 3; lbn++) {
        btu_trans_lock_lbn(fi, 1, lbn);
        btu_trans_write_map_pbn(fi, 1, lbn, 200 + (u32)lbn, 0, 2, 0);
        btu_trans_unlock_lbn(fi, 1, lbn);
    }
    ncxcommon::proc_reg *r = &trans_of(fi)->reg_map;
    std::vector<char> buf(256);
    std::vector<std::string> shown;
    for (u64 pos : {0, 1, 1, 2, 0, 3}) {
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        u64 it = pos;
        EXPECT_EQ(r->seq_show(&m, r, &it), 0);
        shown.emplace_back(buf.data(), m.count);
        EXPECT_EQ(it, pos == 3 ? REG_ITER_END : pos);
    }
    EXPECT_EQ(shown[1], shown[2]);
    EXPECT_EQ(shown[0], shown[4]);
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_NE(shown[1], shown[3]);
    EXPECT_EQ(shown[5], "");
    EXPECT_NE(shown[3].find("attr 2 hit"), std::string::npos) << shown[3];
}

// ---- look-ups while the sparse map compacts
// One block stays mapped in a bucket whose other keys come and go, so its
// chain compacts again and again; a look-up made without the block's lock
// always finds it.
TEST_F(tctx, sparse_look_ups_during_compactions)
{
    hash_node_size = 116; // 5 slots a node: short nodes, frequent compactions
    make(FTL_FEAT_SPARSE);
    qtree_sparse *m = trans_of(fi)->sparse;
    const u32 nb = m->nbuckets, keep = 200;
    const u64 kept_lbn = 1;
    btu_trans_lock_lbn(fi, 1, kept_lbn);
    btu_trans_write_map_pbn(fi, 1, kept_lbn, keep, 0, 2, 0);
    btu_trans_unlock_lbn(fi, 1, kept_lbn);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load())
            if (btu_trans_read_map_pbn(fi, 1, kept_lbn, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, 0, 0) != keep)
                wrong++;
    });
    const int rounds = ncx_test::stress(3000);
    for (int r = 0; r < rounds; r++)
        for (int pass = 0; pass < 2; pass++)
            for (u64 j = 1; j <= 12; j++) {
                const u64 lbn = 1 ^ (j * nb); // the kept block's bucket
                btu_trans_lock_lbn(fi, 1, lbn);
                btu_trans_write_map_pbn(fi, 1, lbn, pass ? 0 : 300 + (u32)j, 0, 2, 0);
                btu_trans_unlock_lbn(fi, 1, lbn);
            }
    stop = true;
    reader.join();
    EXPECT_GT(m->compactions, 0u);
    EXPECT_EQ(wrong.load(), 0);
}

// A namespace id the sparse map cannot hold, from outside, is refused.
TEST_F(tctx, a_namespace_id_past_the_sparse_map_is_refused)
{
    make(FTL_FEAT_SPARSE);
    btu_trans_lock_lbn(fi, 0x10000, 1);
    EXPECT_EQ(btu_trans_write_map_pbn(fi, 0x10000, 1, 5, 0, 1, 0), -EINVAL);
    btu_trans_unlock_lbn(fi, 0x10000, 1);
    EXPECT_EQ(btu_trans_read_map_pbn(fi, 0x10000, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, 0),
              0u);
    EXPECT_EQ(btu_trans_invalidate_lbn(fi, 0x10000, 1, 5, 0), 0);
}
