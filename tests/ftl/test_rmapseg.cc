// The reverse map in map segments on a drive of the model card: entries
// added through the service and synced persist across a clean tear-down
// and bring-up, read back through the L1 log and the node reads, also with
// one copy failing (the model's NAND faults) on a write or a read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btu_fseg.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "btu_trans.h"
#include "btu_wl.h"
#include "card/gen3.h"
#include "card/host.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "tsr_malloc.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

class ftl_rmapseg : public ftl_zone
{
  protected:
    // A zone of 64 erase blocks a subchannel (at a spare its reserves fit
    // in): every case formats and brings it up, and the reverse map's
    // listings walk all its blocks, at an eighth of the default's cost.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }

    void SetUp() override
    {
        // The cases drive the map's sync and GC themselves: the log's
        // collapse thread, which runs both, stays off.
        saved_collapse_ = mtlog_collapse_enable;
        mtlog_collapse_enable = 0;
        ftl_zone::SetUp();
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(format(request(4096, 0, spare_)), 0);
    }
    void TearDown() override
    {
        card_->nand()->clear_faults();
        plat::fault_clear("ftl_rmap_l1_gc");
        ftl_zone::TearDown();
        mtlog_collapse_enable = saved_collapse_;
    }

    // Both stages. The formatted segments are erased by the erase thread:
    // an earlier case's map segments were stabilised at its stop, and only
    // an erase lets the scheduler take writes into them again.
    ftl_instance *up_full() { return full_up(); }
    void down_full(ftl_instance *fi) { full_down(fi); }

    // Both stages up, three data segments' entries added (`want`) and
    // synced.
    ftl_instance *up_synced(std::map<u32, u64> *want)
    {
        ftl_instance *fi = up_full();
        if (!fi) return nullptr;
        *want = fill(fi);
        plat::module_scope s(mod_);
        const int rc = btu_rmap_sync(fi);
        EXPECT_EQ(rc, 0);
        return rc ? nullptr : fi;
    }

    // A stop (clean or dirty) and a start of the first stage.
    ftl_instance *restart(ftl_instance *fi, bool clean = true)
    {
        full_down(fi, clean);
        int err = 1;
        fi = up(&err);
        EXPECT_NE(fi, nullptr) << err;
        return fi;
    }

    // Blocks of three data segments and what they hold (the blocks in a
    // write block's ECC share hold no data).
    std::map<u32, u64> fill(ftl_instance *fi)
    {
        plat::module_scope s(mod_);
        std::map<u32, u64> want;
        const u32 data = fi->blks_per_wb - rmap_of(fi)->g.lost;
        for (u32 seg = 5; seg < 8; seg++)
            for (u32 i = 0; i < 4 * fi->blks_per_wb; i += 3) {
                if (i % fi->blks_per_wb >= data) continue;
                const u32 pbn = seg * fi->blks_per_seg + i;
                want[pbn] = 1000 + pbn;
                EXPECT_EQ(btu_rmap_add(fi, pbn, 0, want[pbn], 0, 1, 0), 0) << pbn;
            }
        return want;
    }

    // The latest record of every node in the L1 log, as a restart finds it.
    std::map<u32, rmap_l1_record> read_log(ftl_instance *fi, u32 *records = nullptr)
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        std::vector<u8> hdr(r->g.H);
        std::map<u32, rmap_l1_record> latest;
        u32 hn = 0;
        int rc;
        while ((rc = l1rec_read_node_log(fi, hdr.data(), &hn)) == 0) {
            const auto *h = reinterpret_cast<const rmap_header_node *>(hdr.data());
            const auto *rec = reinterpret_cast<const rmap_l1_record *>(h + 1);
            if (records) *records += h->count;
            for (u32 i = 0; i < h->count; i++)
                if (!latest.count(rec[i].l0_idx) || latest[rec[i].l0_idx].seq < rec[i].seq)
                    latest[rec[i].l0_idx] = rec[i];
        }
        EXPECT_EQ(rc, -ENOENT);
        return latest;
    }

    // What the nodes named by the log hold, block by block.
    std::map<u32, u64> read_nodes(ftl_instance *fi, const std::map<u32, rmap_l1_record> &log,
                                  int *err)
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        const u32 epn = qtf_entries_per_node(r->tree);
        std::vector<u8> node(r->g.N);
        std::map<u32, u64> got;
        *err = 0;
        for (const auto &[idx, rec] : log) {
            if (rec.node_num == QTF_NODE_DROPPED) continue;
            const int rc = mseg_read(fi, node.data(), rec.node_num, rec.crc, 0, epn, nullptr);
            if (rc) *err = rc;
            for (u32 i = 0; !rc && i < epn; i++)
                if (!qtf_detail::is_empty(r->tree, node.data(), i))
                    got[idx * epn + i] = qtf_detail::get_lbn(r->tree, node.data(), i);
        }
        return got;
    }

    // The nodes the log names hold `want`, every read good.
    void expect_nodes(ftl_instance *fi, const std::map<u32, rmap_l1_record> &log,
                      const std::map<u32, u64> &want)
    {
        int rc = 1;
        EXPECT_EQ(read_nodes(fi, log, &rc), want);
        EXPECT_EQ(rc, 0);
    }

    // A collection of the L1 log, then a stop (clean or dirty) and a start.
    void l1_gc_case(bool clean);

    ncxcard::gen3_card *card_ = nullptr;
    u32 saved_collapse_ = 0;
    u32 spare_ = 80; // the format's spare share
};

TEST_F(ftl_rmapseg, entries_persist_across_a_clean_restart)
{
    std::map<u32, u64> want;
    ftl_instance *fi = up_synced(&want);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(rmap_of(fi)->l0.count, 1u);
    EXPECT_EQ(rmap_of(fi)->l1.count, 1u);
    fi = restart(fi);
    ASSERT_NE(fi, nullptr);
    {
        // Found again, passive, in order.
        rmap_state *r = rmap_of(fi);
        ASSERT_EQ(r->l0.count, 1u);
        ASSERT_EQ(r->l1.count, 1u);
        const auto *e = list_first_entry(&r->l0.used, map_seg_entry, link);
        EXPECT_EQ(e->sd->hdr.type, SEG_TYPE_RMAPL0_PASSIVE);
        EXPECT_EQ(r->l0.next_seq, 2u);
        EXPECT_EQ(r->hdr_gen, 1u);
    }
    const auto log = read_log(fi);
    EXPECT_EQ(log.size(), 3u);
    expect_nodes(fi, log, want);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// A read failing on one die loses one copy: the other is used, and the
// instance stays writable.
TEST_F(ftl_rmapseg, one_failed_copy_on_read)
{
    std::map<u32, u64> want;
    ftl_instance *fi = up_synced(&want);
    ASSERT_NE(fi, nullptr);
    fi = restart(fi);
    ASSERT_NE(fi, nullptr);
    const auto log = read_log(fi);
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::uncorrectable;
    nf.mode = ncxcard::nand_fault::when::once;
    card_->nand()->add_fault(nf);
    expect_nodes(fi, log, want);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// A map write that fails flags its segment and its erase block and goes
// again into the next segment; what lands there reads back whole.
TEST_F(ftl_rmapseg, failed_write_goes_again_into_a_new_segment)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    const auto want = fill(fi);
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::program;
    nf.result = ncxcard::nand_result::program_failed;
    nf.mode = ncxcard::nand_fault::when::once;
    card_->nand()->add_fault(nf);
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(btu_rmap_sync(fi), 0);
        rmap_state *r = rmap_of(fi);
        EXPECT_GE(r->l0.count, 2u);
        const auto *first = list_first_entry(&r->l0.used, map_seg_entry, link);
        EXPECT_TRUE(segd_flags(first->sd) & SEGD_F_MAP_RELOC);
        EXPECT_EQ(first->pending_bad, 1u);
        EXPECT_EQ(r->l0.gc_pending, 1u);
    }
    fi = restart(fi);
    ASSERT_NE(fi, nullptr);
    expect_nodes(fi, read_log(fi), want);
    down(fi);
}

// Runs outside one segment are refused; a look-up the cache answers
// completes before the call returns.
TEST_F(ftl_rmapseg, reads_of_runs_and_cached_async_reads)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    plat::module_scope s(mod_);
    const u32 bps = fi->blks_per_seg, pbn = 6 * bps - 3;
    ASSERT_EQ(btu_rmap_add(fi, pbn + 1, 0, 4242, 0, 1, 0), 0);
    u32 ns[4];
    u64 lbn[4];
    EXPECT_EQ(btu_rmap_read(fi, pbn, 4, ns, lbn, nullptr, nullptr), -EINVAL);
    struct seen {
        int calls = 0, status = 1;
    } got;
    rmap_read_request rq{};
    rq.fn = [](ftl_instance *, int status, void *arg) {
        auto *g = static_cast<seen *>(arg);
        g->calls++;
        g->status = status;
    };
    rq.arg = &got;
    ASSERT_EQ(btu_rmap_read(fi, pbn, 3, ns, lbn, nullptr, &rq), 0);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(lbn[1], 4242u);
    EXPECT_EQ((s64)lbn[0], QTF_LBN_EMPTY);
    // "rmap" lists the one present entry, "rmap_cache" the same.
    rmap_state *r = rmap_of(fi);
    const std::string line = std::to_string(pbn + 1) + " 4242\n";
    EXPECT_EQ(show(&r->regs[2]), line);
    EXPECT_EQ(show(&r->regs[4]), line);
    down_full(fi);
}

// ---- the L1 log's collection

// Two syncs leave more records in the log than nodes; the collection
// rewrites one record a node into a fresh segment of the next header
// generation, commits it with the end marker and frees the old segments.
// A start after a clean or a dirty stop reads back the new generation only.
void ftl_rmapseg::l1_gc_case(bool clean)
{
    {
        std::map<u32, u64> want;
        ftl_instance *fi = up_synced(&want);
        ASSERT_NE(fi, nullptr);
        u64 start = 0, last = 0;
        {
            plat::module_scope s(mod_);
            rmap_state *r = rmap_of(fi);
            // A second version of the first node, merged with its first.
            const u32 pbn = want.begin()->first;
            ASSERT_EQ(btu_rmap_add(fi, pbn, 0, 77, 0, 1, 0), 0);
            want[pbn] = 77;
            ASSERT_EQ(btu_rmap_sync(fi), 0);
            const u32 gen = r->hdr_gen;
            WRITE_ONCE(r->l1.gc_pending, 1);
            ASSERT_EQ(btu_rmap_gc(fi), 0);
            EXPECT_EQ(r->l1.gc_pending, 0u);
            EXPECT_EQ(r->hdr_gen, gen + 1);
            ASSERT_EQ(r->l1.count, 1u);
            const map_seg_words w = map_seg_words_get(r->l1.active->sd);
            EXPECT_EQ(w.hdr_gen, gen + 1);
            EXPECT_EQ(w.end, 1u);
            qtf_get_seqs(r->tree, &start, &last);
            EXPECT_EQ(last - start + 1, 3u) << "one record a node";
        }
        fi = restart(fi, clean);
        ASSERT_NE(fi, nullptr);
        {
            rmap_state *r = rmap_of(fi);
            EXPECT_EQ(r->l1.count, 1u);
            EXPECT_EQ(r->hdr_gen, 2u);
        }
        u32 records = 0;
        const auto log = read_log(fi, &records);
        EXPECT_EQ(log.size(), 3u);
        EXPECT_EQ(records, 3u);
        for (const auto &[idx, rec] : log)
            EXPECT_GE(rec.seq, start) << idx;
        expect_nodes(fi, log, want);
        EXPECT_FALSE(btu_is_readonly(fi));
        down(fi);
    }
}

TEST_F(ftl_rmapseg, l1_gc_then_a_clean_start)
{
    l1_gc_case(true);
}

TEST_F(ftl_rmapseg, l1_gc_then_a_dirty_start)
{
    l1_gc_case(false);
}

// A cut in the middle of a collection: the new generation's segment holds
// the rewritten records but no end marker. The start keeps the old
// generation, whose segments were never freed, and drops the new one.
TEST_F(ftl_rmapseg, cut_during_l1_gc_keeps_the_old_generation)
{
    std::map<u32, u64> want;
    ftl_instance *fi = up_synced(&want);
    ASSERT_NE(fi, nullptr);
    u32 before = 0;
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        before = r->l1.count;
        // The collection's steps up to its commit.
        r->hdr_gen++;
        ASSERT_EQ(replace_map_seg(fi, &r->l1), 0);
        ASSERT_EQ(qtf_gc_hdr(r->tree), 0);
        ASSERT_EQ(r->l1.count, before + 1);
    }
    fi = restart(fi, false);
    ASSERT_NE(fi, nullptr);
    {
        rmap_state *r = rmap_of(fi);
        EXPECT_EQ(r->hdr_gen, 1u);
        EXPECT_EQ(r->l1.count, before);
    }
    u32 records = 0;
    const auto log = read_log(fi, &records);
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(records, 3u);
    expect_nodes(fi, log, want);
    EXPECT_FALSE(btu_is_readonly(fi));
    // The dropped generation's segments are dirty with bad columns for
    // words again, so the start after this one takes their headers.
    {
        plat::module_scope s(mod_);
        for (u32 n = 0; n < fi->total_segs; n++) {
            if (fi->segs[n].hdr.type == SEG_TYPE_DIRTY) {
                EXPECT_TRUE(segh_cols_hold(fi, &fi->segs[n].hdr)) << n;
            }
        }
    }
    down(fi, 0);
    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(rmap_of(fi)->l1.count, before);
    expect_nodes(fi, read_log(fi), want);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// A dirty or free segment's header that still holds a map segment's words
// where its bad columns go (an earlier start left them so, and the erase
// kept them) is taken with its words cleared, where it used to stop the
// whole zone's start.
TEST_F(ftl_rmapseg, dirty_header_with_map_words_is_taken)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    const u32 types[] = {SEG_TYPE_DIRTY, SEG_TYPE_FREE};
    std::vector<u32> segs;
    {
        plat::module_scope s(mod_);
        for (u32 n = fi->total_segs; n-- > 0 && segs.size() < 2;) {
            segment_descriptor *sd = &fi->segs[n];
            if (READ_ONCE(sd->hdr.type) != SEG_TYPE_FREE) continue;
            map_seg_words w{};
            w.seq = 11;
            w.hdr_gen = 3;
            spin_lock(&sd->lock);
            WRITE_ONCE(sd->hdr.type, types[segs.size()]);
            map_seg_words_set(sd, w);
            spin_unlock(&sd->lock);
            ASSERT_FALSE(segh_cols_hold(fi, &sd->hdr));
            ASSERT_EQ(btu_seg_write(fi, sd, 1), 0);
            segs.push_back(n);
        }
        ASSERT_EQ(segs.size(), 2u);
    }
    fi = restart(fi, false);
    ASSERT_NE(fi, nullptr);
    for (size_t i = 0; i < segs.size(); i++) {
        EXPECT_EQ(fi->segs[segs[i]].hdr.type, types[i]) << segs[i];
        EXPECT_TRUE(segh_cols_hold(fi, &fi->segs[segs[i]].hdr)) << segs[i];
    }
    down(fi);
}

// A collection that fails once its new generation's segment is in use and
// before the end marker commits it takes the zone read-only: a header
// written there later would be lost, since a start drops that generation.
// The start after it keeps the old generation whole.
TEST_F(ftl_rmapseg, l1_gc_failed_before_its_commit)
{
    std::map<u32, u64> want;
    ftl_instance *fi = up_synced(&want);
    ASSERT_NE(fi, nullptr);
    u32 before = 0;
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        before = r->l1.count;
        plat::fault_arm("ftl_rmap_l1_gc");
        WRITE_ONCE(r->l1.gc_pending, 1);
        EXPECT_EQ(btu_rmap_gc(fi), -EIO);
        EXPECT_TRUE(btu_is_readonly(fi));
        // The old segments are in use again, in front of the new one.
        EXPECT_EQ(r->l1.count, before + 1);
    }
    fi = restart(fi, false);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(rmap_of(fi)->hdr_gen, 1u);
    EXPECT_EQ(rmap_of(fi)->l1.count, before);
    expect_nodes(fi, read_log(fi), want);
    down(fi);
}

// ---- L0 node relocation

// Two flagged L0 segments: the first keeps two live nodes after the third
// was written again elsewhere, and the GC reads and moves the two and frees
// it; the second, left wholly invalid, is freed without a read. A start reads
// every node back from its new place.
TEST_F(ftl_rmapseg, l0_gc_moves_live_nodes_and_frees_empty_victims_unread)
{
    std::map<u32, u64> want;
    ftl_instance *fi = up_synced(&want);
    ASSERT_NE(fi, nullptr);
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        segment_descriptor *first = r->l0.active->sd;
        ASSERT_EQ(replace_map_seg(fi, &r->l0), 0);
        const u32 pbn = want.rbegin()->first;
        ASSERT_EQ(btu_rmap_add(fi, pbn, 0, 88, 0, 1, 0), 0);
        want[pbn] = 88;
        ASSERT_EQ(btu_rmap_sync(fi), 0);
        segment_descriptor *second = r->l0.active->sd;
        ASSERT_EQ(replace_map_seg(fi, &r->l0), 0);
        ASSERT_EQ(btu_rmap_add(fi, pbn, 0, 89, 0, 1, 0), 0);
        want[pbn] = 89;
        ASSERT_EQ(btu_rmap_sync(fi), 0);
        ASSERT_EQ(r->l0.count, 3u);
        EXPECT_EQ(second->invalid_count, r->g.l0_slots);
        EXPECT_EQ(first->invalid_count, r->g.l0_slots - 2);
        // Below the list's threshold only flagged segments are taken.
        segd_flags_set(first, SEGD_F_MAP_RELOC);
        segd_flags_set(second, SEGD_F_MAP_RELOC);
        const u32 reads = r->tree->reloc_reads, whole = r->l0.wholly_invalid;
        WRITE_ONCE(r->l0.gc_pending, 1);
        plat::log_capture cap;
        const int sev = READ_ONCE(fi->dbg->severity), mask = READ_ONCE(fi->dbg->catmask);
        WRITE_ONCE(fi->dbg->severity, 7); // the victims' information lines
        WRITE_ONCE(fi->dbg->catmask, ~0);
        ASSERT_EQ(btu_rmap_gc(fi), 0);
        WRITE_ONCE(fi->dbg->severity, sev);
        WRITE_ONCE(fi->dbg->catmask, mask);
        // The flagged one with more invalid slots goes first.
        const auto victim = [&](segment_descriptor *sd) {
            const std::string v = "Victim L0 seg " + std::to_string(sd->hdr.seg_no) + " ";
            const auto t = cap.texts();
            return std::find_if(t.begin(), t.end(),
                                [&](const std::string &x) { return x.find(v) != x.npos; }) -
                   t.begin();
        };
        EXPECT_LT(victim(second), victim(first));
        EXPECT_LT(victim(first), (long)cap.texts().size());
        EXPECT_EQ(r->tree->reloc_reads - reads, 2u);
        EXPECT_EQ(r->l0.wholly_invalid - whole, 1u);
        EXPECT_EQ(r->l0.count, 1u);
        EXPECT_EQ(r->l0.gc_pending, 0u);
    }
    fi = restart(fi);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(rmap_of(fi)->l0.count, 1u);
    expect_nodes(fi, read_log(fi), want);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// ---- deletes recorded as virtual keys, packed by the L0 collection

// With namespaces a delete records a virtual key and drops the block's
// entry from its node. Once the deletions fill a virtual node and open
// another, the collection of the L0 segment packs the full node's entries
// into a new node and drops it; a start finds the deleted blocks in no real
// node and every one of them in a virtual node.
TEST_F(ftl_rmapseg, namespace_deletes_stay_deleted_after_packing_and_a_start)
{
    patch_sb([](ftl_superblock &sb) { sb.feature_flags |= FTL_FEAT_SPARSE; });
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    ASSERT_TRUE(fi->feature_flags & FTL_FEAT_SPARSE);
    auto kept = fill(fi);
    std::multiset<u64> deleted;
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        qtf_tree *t = r->tree;
        ASSERT_NE(t->vbitmap, nullptr);
        ASSERT_EQ(btu_rmap_sync(fi), 0);
        // Half the blocks deleted, then blocks never recorded, until a
        // second virtual node is opened.
        u32 n = 0;
        for (auto it = kept.begin(); it != kept.end(); n++) {
            if (n % 2) {
                ++it;
                continue;
            }
            ASSERT_EQ(btu_virt_rmap_add(fi, it->first, 0, it->second), 0);
            deleted.insert(it->second);
            it = kept.erase(it);
        }
        const u32 cap = qtf_detail::virt_capacity(t);
        for (u32 i = 0; deleted.size() <= cap; i++) {
            ASSERT_EQ(btu_virt_rmap_add(fi, 9 * fi->blks_per_seg + i, 0, 700000 + i), 0);
            deleted.insert(700000 + i);
        }
        ASSERT_EQ(t->vcur, 1);
        ASSERT_EQ(btu_rmap_sync(fi), 0);
        segd_flags_set(r->l0.active->sd, SEGD_F_MAP_RELOC);
        WRITE_ONCE(r->l0.gc_pending, 1);
        ASSERT_EQ(btu_rmap_gc(fi), 0);
        EXPECT_EQ(t->vgc, 1u) << "the full node packed, the current one moved";
        EXPECT_EQ(t->vreclaimed, 1u);
        // "rmap_stats" carries the tree's dump between the two lists' parts.
        const std::string st = show(&r->regs[1]);
        const size_t l0 = st.find("L0 Map Min/Max"),
                     v = st.find("Virt Node GC Cnt/Full Node : 1/1\n"),
                     l1 = st.find("Total L1 map segments");
        EXPECT_LT(l0, v);
        EXPECT_LT(v, l1);
        EXPECT_NE(l1, std::string::npos);
    }
    fi = restart(fi);
    ASSERT_NE(fi, nullptr);
    const auto log = read_log(fi);
    int rc = 1;
    const auto got = read_nodes(fi, log, &rc);
    EXPECT_EQ(rc, 0);
    std::map<u32, u64> real;
    std::multiset<u64> virt;
    const u64 fblocks = rmap_of(fi)->g.fblocks;
    for (const auto &[key, lbn] : got) {
        if (key < fblocks)
            real[key] = lbn;
        else
            virt.insert(lbn);
    }
    EXPECT_EQ(real, kept);
    EXPECT_EQ(virt, deleted);
    const u32 first_virtual = rmap_of(fi)->tree->real_nodes;
    ASSERT_TRUE(log.count(first_virtual));
    EXPECT_EQ(log.at(first_virtual).node_num, QTF_NODE_DROPPED);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// A virtual key is stale once its block is mapped again or its stored map
// sequence is below the oldest L0 segment's ("seq gone bad" unless quiet);
// a real key whose block is unmapped keeps its entry. The replay of a
// virtual key unmaps its block when mapped and counts it.
TEST_F(ftl_rmapseg, virtual_keys_in_the_staleness_check_and_the_replay)
{
    patch_sb([](ftl_superblock &sb) { sb.feature_flags |= FTL_FEAT_SPARSE; });
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        const u32 vkey = (u32)r->g.fblocks + 10, pbn = 5 * fi->blks_per_seg + 1;
        auto map = [&](u64 lbn, u32 to) {
            btu_trans_lock_lbn(fi, 1, lbn);
            EXPECT_EQ(btu_trans_write_map_pbn(fi, 1, lbn, to, 0x40, 0, 0), 0);
            btu_trans_unlock_lbn(fi, 1, lbn);
        };
        map(71, pbn);
        const u32 min = r->l0_min_seq;
        r->l0_min_seq = 5;
        const struct {
            const char *what;
            u32 key;
            u64 lbn;
            u32 w2;
            int quiet;
            int want;
            u64 ovr, seq;
            bool line;
        } rows[] = {
            {"virtual, unmapped, current sequence", vkey, 70, 5, 0, 0, 0, 0, false},
            {"virtual, mapped again", vkey, 71, 5, 0, 1, 1, 0, false},
            {"virtual, sequence gone", vkey, 70, 4, 0, 1, 0, 1, true},
            {"virtual, sequence gone, quiet", vkey, 70, 4, 1, 1, 0, 1, false},
            {"virtual, both", vkey, 71, 4, 1, 1, 1, 1, false},
            {"real, unmapped", pbn + 1, 70, 0, 0, 0, 0, 0, false},
            {"real, the block's own", pbn, 71, 0, 0, 0, 0, 0, false},
        };
        for (const auto &k : rows) {
            const u64 ovr = r->virt_ovr, seq = r->virt_seq;
            plat::log_capture cap;
            EXPECT_EQ(l0_seg_check(fi, k.key, 1, k.lbn, k.w2, k.quiet), k.want) << k.what;
            EXPECT_EQ(r->virt_ovr - ovr, k.ovr) << k.what;
            EXPECT_EQ(r->virt_seq - seq, k.seq) << k.what;
            EXPECT_EQ(cap.contains("seq gone bad in qtf_sync path, min_seq 5, curr_seq 4"), k.line)
                << k.what;
        }
        r->l0_min_seq = min;
        const u64 res = r->deleted_lbn_res;
        EXPECT_EQ(process_lbn(fi, vkey, 1, 71, 5, 0), 0);
        EXPECT_EQ(btu_get_map(fi, 1, 71, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  0u);
        EXPECT_EQ(process_lbn(fi, vkey, 1, 72, 5, 0), 0);
        EXPECT_EQ(r->deleted_lbn_res - res, 1u) << "only the mapped block counts";
    }
    down_full(fi);
}

// ---- retention requests and replacement

// A retention request flags a map segment of its own kind once and asks
// for its list's collection; the next collection moves the L0 segment's
// nodes and rewrites the L1 log.
TEST_F(ftl_rmapseg, retention_requests_flag_map_segments_for_collection)
{
    std::map<u32, u64> want;
    ftl_instance *fi = up_synced(&want);
    ASSERT_NE(fi, nullptr);
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        segment_descriptor *l0 = r->l0.active->sd, *l1 = r->l1.active->sd;
        ASSERT_EQ(replace_map_seg(fi, &r->l0), 0);
        WRITE_ONCE(r->l0.gc_pending, 0);
        segment_descriptor *data = &fi->segs[5];
        const struct {
            int (*fn)(ftl_instance *, segment_descriptor *);
            segment_descriptor *sd;
            int want;
        } rows[] = {
            {btu_rmap_l0_retention_reloc, l1, 1},   {btu_rmap_l1_retention_reloc, l0, 1},
            {btu_rmap_l0_retention_reloc, data, 1}, {btu_rmap_l0_retention_reloc, l0, 0},
            {btu_rmap_l0_retention_reloc, l0, 1},   {btu_rmap_l1_retention_reloc, l1, 0},
        };
        for (const auto &k : rows)
            EXPECT_EQ(k.fn(fi, k.sd), k.want) << k.sd->hdr.seg_no;
        EXPECT_EQ(r->l0.gc_pending, 1u);
        EXPECT_EQ(r->l1.gc_pending, 1u);
        const u32 l1_ok = r->l1.gc_ok, l0_ok = r->l0.gc_ok;
        ASSERT_EQ(btu_rmap_gc(fi), 0);
        EXPECT_EQ(r->l1.gc_ok - l1_ok, 1u);
        EXPECT_EQ(r->l0.gc_ok - l0_ok, 1u);
        EXPECT_EQ(r->l0.count, 1u);
        EXPECT_EQ(r->l1.count, 1u);
    }
    fi = restart(fi);
    ASSERT_NE(fi, nullptr);
    expect_nodes(fi, read_log(fi), want);
    down(fi);
}

// A new map segment comes from the pools after the list's last one, in
// turn, never from a pool with the META bit or a bad slice; with every pool
// META none is taken ("No free MAP segments available").
TEST_F(ftl_rmapseg, replacement_takes_the_pools_in_turn_and_never_a_meta_pool)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        const u32 P = fi->pool_count;
        ASSERT_GE(P, 4u);
        // The erase thread reads the pool sets meanwhile: a word at a time.
        pool_bmap &meta = fi->bmap[PB_META];
        const pool_bmap saved = {{__atomic_load_n(&meta.w[0], __ATOMIC_RELAXED),
                                  __atomic_load_n(&meta.w[1], __ATOMIC_RELAXED)}};
        auto set_meta = [&](u64 w0, u64 w1) {
            __atomic_store_n(&meta.w[0], w0, __ATOMIC_RELAXED);
            __atomic_store_n(&meta.w[1], w1, __ATOMIC_RELAXED);
        };
        // `dead`: pools with a bad slice (a nonzero bad-slice mask).
        const struct {
            u32 last;
            u64 meta;
            u32 dead;
            u32 want;
        } rows[] = {
            {1, 0, 0, 2},      {1, 1u << 2, 0, 3}, {P - 1, 0, 0, 0},
            {P - 1, 1u, 0, 1}, {0, 0x2, 1u << 2, 3},
        };
        for (const auto &k : rows) {
            SCOPED_TRACE(k.want);
            set_meta((saved.w[0] & ~0xFull) | k.meta, saved.w[1]);
            for (u32 p = 0; p < 4; p++)
                if (k.dead >> p & 1) __atomic_store_n(&fi->wl_pools[p].dead_cols, 1u, __ATOMIC_RELAXED);
            r->l0.last_pool = k.last;
            const int rc = replace_map_seg(fi, &r->l0);
            for (u32 p = 0; p < 4; p++)
                if (k.dead >> p & 1) __atomic_store_n(&fi->wl_pools[p].dead_cols, 0u, __ATOMIC_RELAXED);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(r->l0.active->sd->pool, k.want);
            EXPECT_EQ(r->l0.last_pool, k.want);
        }
        pool_bmap all{};
        for (u32 p = 0; p < P; p++)
            all.w[p / 64] |= 1ull << (p % 64);
        set_meta(saved.w[0] | all.w[0], saved.w[1] | all.w[1]);
        const u32 count = r->l0.count;
        plat::log_capture cap;
        EXPECT_EQ(replace_map_seg(fi, &r->l0), -ENOENT);
        EXPECT_TRUE(cap.contains("No free MAP segments available type 10"));
        EXPECT_EQ(r->l0.count, count);
        set_meta(saved.w[0], saved.w[1]);
        ASSERT_EQ(replace_map_seg(fi, &r->l0), 0);
    }
    down_full(fi);
}

// ---- word-line fillers of the map segments

// The scheduler pads a map segment with its level's fillers; the start-up
// read knows an L1 filler in any copy of a header node by the sequence
// word of its first record, and nothing else as one.
TEST_F(ftl_rmapseg, fillers_are_known_at_a_slice_step_only)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    const u32 rb = fi->rb_size;
    std::vector<u8> buf(2 * rb);
    const u32 seen = fi->wlc_records_read[WLC_L1];
    wl_ctx_fill_template_rmap_l1(fi, buf.data(), (u32)buf.size());
    for (u32 o = 0; o < rb; o += 32) {
        EXPECT_EQ(is_wl_template_record_rmap_l1(fi, buf.data() + o), 1) << o;
        if (HasFailure()) break;
    }
    EXPECT_GT(fi->wlc_records_read[WLC_L1], seen);
    // A header node written by the tree is none; nor is the marker one
    // word off its place.
    std::vector<u8> other(rb, 0);
    EXPECT_EQ(is_wl_template_record_rmap_l1(fi, other.data()), 0);
    const u64 mark = 0xF000000000000000ull;
    memcpy(other.data() + 8, &mark, sizeof(mark));
    EXPECT_EQ(is_wl_template_record_rmap_l1(fi, other.data()), 0);
    memcpy(other.data() + 16 + rb / fi->slices, &mark, sizeof(mark));
    EXPECT_EQ(is_wl_template_record_rmap_l1(fi, other.data()), 1) << "the next slice's step";
    // The L0 filler: an entry no block can hold (after the attribute word
    // when the zone keeps them).
    wl_ctx_fill_template_rmap_l0(fi, buf.data(), (u32)buf.size());
    const bool attrs = fi->feature_flags & 0xC0ull;
    const u32 step = attrs ? 8 : 4;
    for (u32 o = 0; o < buf.size(); o += step) {
        u32 w[2] = {};
        memcpy(w, buf.data() + o, step);
        ASSERT_EQ(w[attrs ? 1 : 0], 0xFFFFFFFEu) << o;
        if (attrs) {
            ASSERT_EQ(w[0], 0xF0F0F0F0u) << o;
        }
    }
    EXPECT_FALSE(btu_is_readonly(fi));
    down_full(fi);
}

// ---- several nodes to a write unit

// The card's test geometry (4 MB segments): a node is a fraction of a
// write unit, so one unit carries several nodes, each stored compact.
class ftl_rmapseg_small : public ftl_rmapseg
{
  protected:
    static void SetUpTestSuite() { SetUpSmallGeometrySuite(); }
    void SetUp() override
    {
        // The default spare leaves this small zone no room for the
        // modules' reserves.
        spare_ = 70;
        ftl_rmapseg::SetUp();
    }
};

// Three nodes synced together share one unit with room for more, a fourth
// synced later has a unit to itself: each reads back from its own place in
// its unit, before a restart and after it, and the units' unused places,
// empty, leave the zone writable.
TEST_F(ftl_rmapseg_small, nodes_sharing_a_write_unit_read_back)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    auto want = fill(fi);
    {
        plat::module_scope s(mod_);
        rmap_state *r = rmap_of(fi);
        const u32 per_unit = r->g.U / r->g.N;
        ASSERT_GT(per_unit, 3u);
        ASSERT_EQ(btu_rmap_sync(fi), 0);
        std::set<u32> units;
        for (u32 seg = 5; seg < 8; seg++) {
            u32 crc = 0, nn = 0;
            u64 seq = 0;
            s32 hn = 0;
            u16 present = 0, flags = 0;
            u32 priv = 0;
            ASSERT_EQ(qtf_get_node_info(r->tree, seg, &crc, &nn, &seq, &hn, &present, &flags, &priv),
                      0);
            units.insert(nn / per_unit);
        }
        EXPECT_EQ(units.size(), 1u);
        // A later sync of one node reuses the unit buffer.
        const u32 pbn = 8 * fi->blks_per_seg;
        ASSERT_EQ(btu_rmap_add(fi, pbn, 0, 88, 0, 1, 0), 0);
        want[pbn] = 88;
        ASSERT_EQ(btu_rmap_sync(fi), 0);
    }
    int rc = 1;
    EXPECT_EQ(read_nodes(fi, read_log(fi), &rc), want);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(btu_is_readonly(fi));
    down_full(fi);
    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    rc = 1;
    EXPECT_EQ(read_nodes(fi, read_log(fi), &rc), want);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(btu_is_readonly(fi));
    down(fi);
}

// ---- the statistics register read while the map works

// The figures of one list in "rmap_stats".
struct list_figures {
    u32 count = 0, seq = 0, thr = 0, rderr = 0, inval = 0;
    u32 pending = 0, ok = 0, fail = 0, skipped = 0;
    u32 start = 0, cur = 0;
    u32 async = 0, min_seq = 0; // L0 only
};

// Parses the numbers after "<label> : "; false when the label is missing
// or the numbers are not all there.
template <typename... T>
bool figures_at(const std::string &st, const char *label, const char *fmt, T *...out)
{
    const size_t at = st.find(std::string(label) + " : ");
    if (at == std::string::npos) return false;
    const char *p = st.c_str() + at + strlen(label) + 3;
    return sscanf(p, fmt, out...) == (int)sizeof...(T);
}

bool parse_stats(const std::string &st, list_figures *l0, list_figures *l1)
{
    u32 k = 0, n = 0, u = 0, recs = 0;
    return figures_at(st, "Total L0 map segments", "%u", &l0->count) &&
           figures_at(st, "L0 Seq no/copies/node size/wnsz", "%u %u %u %u", &l0->seq, &k, &n, &u) &&
           figures_at(st, "L0 GC threshold/rderr/inval", "%u %u %u", &l0->thr, &l0->rderr,
                      &l0->inval) &&
           figures_at(st, "L0 GC [PENDING, SUCCESS, FAIL]", "%u %u %u", &l0->pending, &l0->ok,
                      &l0->fail) &&
           figures_at(st, "L0 async reads", "%u", &l0->async) &&
           figures_at(st, "L0 bad segment skipped", "%u", &l0->skipped) &&
           figures_at(st, "L0 Map Min/Max Sequence Number", "%u/%u", &l0->min_seq, &k) &&
           (st.find("L0 Active seg") == std::string::npos ||
            figures_at(st, "L0 Active seg (start, cur)", "%u %u", &l0->start, &l0->cur)) &&
           figures_at(st, "Total L1 map segments", "%u", &l1->count) &&
           figures_at(st, "L1 Seq no/copies/node size", "%u %u %u", &l1->seq, &k, &u) &&
           figures_at(st, "L1 Entries Per Seg", "%u", &recs) &&
           figures_at(st, "L1 GC threshold/rderr/inval", "%u %u %u", &l1->thr, &l1->rderr,
                      &l1->inval) &&
           figures_at(st, "L1 GC[PENDING,SUCCESS,FAIL]", "%u %u %u", &l1->pending, &l1->ok,
                      &l1->fail) &&
           figures_at(st, "L1 Active seg (start, cur)", "%u %u", &l1->start, &l1->cur) &&
           figures_at(st, "L1 bad segment skipped", "%u", &l1->skipped);
}

// "rmap_stats" read over and over by another thread while nodes are
// rewritten and synced, segments replaced and the map GC collects them:
// every text parses, the counters that only grow never fall, and the rest
// stay within their bounds.
TEST_F(ftl_rmapseg_small, statistics_read_while_the_map_works)
{
    ftl_instance *fi = up_full();
    ASSERT_NE(fi, nullptr);
    rmap_state *r = rmap_of(fi);
    const u32 wbs = fi->total_segs * fi->wbs_per_seg;
    std::atomic<bool> done{false};
    std::atomic<u32> reads{0};
    std::atomic<bool> gone{false};   // the reader stopped
    std::vector<std::string> faults; // the reader's findings
    std::thread reader([&] {
        plat::module_scope s(mod_);
        list_figures was[2];
        while (!done.load(std::memory_order_acquire) && faults.size() < 5) {
            list_figures now[2];
            const std::string st = show(&r->regs[1]);
            if (!parse_stats(st, &now[0], &now[1])) {
                faults.push_back("unparsed:\n" + st);
                continue;
            }
            for (int k = 0; k < 2; k++) {
                const list_figures &a = was[k], &b = now[k];
                const map_seg_list &l = k ? r->l1 : r->l0;
                const std::string lv = k ? "L1 " : "L0 ";
                if (b.seq < a.seq || b.ok < a.ok || b.fail < a.fail || b.inval < a.inval ||
                    b.skipped < a.skipped)
                    faults.push_back(lv + "a counter fell:\n" + st);
                if (b.count > l.nentries || b.pending > 1 || b.rderr || b.thr != l.gc_thr ||
                    b.fail || b.start > wbs || b.cur > wbs)
                    faults.push_back(lv + "out of bounds:\n" + st);
            }
            if (now[0].async > r->ntok_async || now[0].min_seq > now[0].seq)
                faults.push_back("L0 out of bounds:\n" + st);
            was[0] = now[0];
            was[1] = now[1];
            reads.fetch_add(1, std::memory_order_relaxed);
        }
        gone.store(true);
    });
    // Three data segments' nodes rewritten and synced round after round;
    // each round the active L0 segment, and every third the L1 log, is
    // asked to move (as retention asks), and the GC runs while a list asks.
    const u32 l0_ok = r->l0.gc_ok, l1_ok = r->l1.gc_ok;
    // A failed assertion leaves the writing early; the reader is stopped
    // and joined all the same.
    [&] {
        plat::module_scope s(mod_);
        while (reads.load() == 0 && !gone.load())
            std::this_thread::yield();
        const u32 data = fi->blks_per_wb - r->g.lost;
        for (u32 round = 0; round < 12 && !HasFailure(); round++) {
            for (u32 seg = 5; seg < 8; seg++)
                for (u32 i = 0; i < 2 * fi->blks_per_wb; i += 5) {
                    if (i % fi->blks_per_wb >= data) continue;
                    const u32 pbn = seg * fi->blks_per_seg + i;
                    ASSERT_EQ(btu_rmap_add(fi, pbn, 0, 1000 * round + pbn, 0, 1, 0), 0) << pbn;
                }
            ASSERT_EQ(btu_rmap_sync(fi), 0);
            ASSERT_EQ(btu_rmap_l0_retention_reloc(fi, r->l0.active->sd), 0);
            if (round % 3 == 2) {
                ASSERT_EQ(btu_rmap_l1_retention_reloc(fi, r->l1.active->sd), 0);
            }
            while (READ_ONCE(r->l0.gc_pending) || READ_ONCE(r->l1.gc_pending)) {
                const int rc = btu_rmap_gc(fi);
                ASSERT_TRUE(rc == 0 || rc == -EAGAIN) << rc;
                if (rc) {
                    ASSERT_EQ(btu_rmap_sync(fi), 0);
                }
            }
        }
    }();
    done.store(true, std::memory_order_release);
    reader.join();
    for (const std::string &f : faults)
        ADD_FAILURE() << f;
    EXPECT_GT(reads.load(), 1u);
    EXPECT_GT(r->l0.gc_ok, l0_ok) << "the L0 GC ran";
    EXPECT_GT(r->l1.gc_ok, l1_ok) << "the L1 GC ran";
    EXPECT_FALSE(btu_is_readonly(fi));
    down_full(fi);
}

} // namespace
} // namespace ncx_test
