// A failing erase block of a zone of the model card at the full FTL: the
// bad-block handler moves the data the host wrote into it to new places,
// retires the block, and the data reads back exact.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "bd_card_fixture.h"
#include "blk_status.h"
#include "btu_aseg.h"
#include "btu_bbh.h"
#include "btu_errstats.h"
#include "btu_fseg.h"
#include "btu_reloc.h"
#include "btu_super.h"
#include "btu_trans.h"
#include "ftl_geo.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "test_support.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

class reloc_card : public bd_card
{
  protected:
    static constexpr u32 N = 48; // blocks written, from LBN 0

    // A zone of 64 erase blocks a subchannel (the spare it fits): a move
    // takes the erase blocks and write blocks of the bigger zone, whose
    // format and bring-up each case would only pay more for.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    reloc_card() { spare_ = 80; }
    void SetUp() override
    {
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        fi_ = bd_->fi;
        data_ = page_aligned((size_t)N * 4096, 0);
        for (u32 i = 0; i < N * 4096; i++)
            data_.get()[i] = (u8)(i * 7 + i / 509 + 3);
        for (u32 i = 0; i < N; i++)
            ASSERT_EQ(io(i, data_.get() + (size_t)i * 4096, true), 0) << i;
        commit();
        eu_cache_was_ = eu_cache;
        WRITE_ONCE(eu_cache, 0); // reads from the flash, not the write-back cache
    }
    void TearDown() override
    {
        WRITE_ONCE(eu_cache, eu_cache_was_);
        if (card_) card_->nand()->clear_faults();
        bd_card::TearDown();
    }

    // A relocation context, and the collector's controller as a pass
    // leaves it: on, with a share for the users priced at half a credit a
    // block moved.
    void *reloc_ctx_with_credits(int rl, u32 credits)
    {
        plat::module_scope s(mod_);
        void *ctx = btu_bbh_reloc_alloc(fi_);
        turn_on_rate_limit(rl);
        rate_limit_set_ratio(rl, calc_add_ratio(2, 1));
        rate_limit_add_credit(rl, credits);
        return ctx;
    }
    void end_reloc(int rl, void *ctx)
    {
        {
            plat::module_scope s(mod_);
            turn_off_rate_limit(rl);
            if (ctx) btu_bbh_reloc_dealloc(fi_, ctx);
        }
        EXPECT_FALSE(btu_is_readonly(fi_));
    }

    int io(u64 lbn, u8 *buf, bool write)
    {
        req r;
        r.start(bd_, lbn * 8, 8, buf, write);
        EXPECT_TRUE(eventually([&] { return r.done.load() == 1; }));
        return r.error;
    }
    // Every open write context committed to the flash.
    void commit()
    {
        plat::module_scope s(mod_);
        for (u32 d = 0; d < fi_->pool_count; d++)
            if (fi_->force_commit) (void)fi_->force_commit(fi_->force_commit_arg, d, 3, 1, 0);
    }
    u32 pbn_of(u64 lbn)
    {
        u32 pbn = 0;
        (void)btu_get_map(fi_, 0, lbn, &pbn, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        return pbn;
    }
    // Reads every block back: the first failing result, else 0 with the
    // data compared.
    int read_all()
    {
        page_buf got = page_aligned((size_t)N * 4096, 0xEE);
        for (u32 i = 0; i < N; i++)
            if (int rc = io(i, got.get() + (size_t)i * 4096, false)) return rc;
        for (u32 i = 0; i < N * 4096; i++)
            if (got.get()[i] != data_.get()[i]) {
                ADD_FAILURE() << "byte " << i << " of block " << i / 4096;
                return 1;
            }
        return 0;
    }
    // Whether the bad-block table has the erase block retired.
    bool eb_is_bad(u32 eb)
    {
        const sb_flash_ops *f = fi_->flash;
        u8 cols = 0;
        mutex_lock(&fi_->mark_bad_lock);
        const int bad = f->is_bad(f->ctx, (u64)eb * fi_->eb_size, &cols);
        mutex_unlock(&fi_->mark_bad_lock);
        return bad == 1;
    }
    // Queues the erase block of `pbn` as a read error of `status` and waits
    // until the handler has retired that erase block (the instance's count
    // of bad blocks can rise for another one first).
    void relocate_by_handler(u32 pbn, u32 status)
    {
        const u32 eb = pbn / fi_->blks_per_eb;
        ASSERT_FALSE(eb_is_bad(eb));
        {
            plat::module_scope s(mod_);
            ASSERT_EQ(qftl_add_badblock_work_relocate(fi_, pbn, 0, status, 0), 0);
        }
        ASSERT_TRUE(eventually(
            [&] {
                commit();
                return eb_is_bad(eb);
            },
            20000));
        ASSERT_FALSE(btu_is_readonly(fi_));
    }
    std::vector<u32> in_eb(u32 eb)
    {
        std::vector<u32> r;
        for (u32 i = 0; i < N; i++)
            if (pbn_of(i) / fi_->blks_per_eb == eb) r.push_back(i);
        return r;
    }

    ftl_instance *fi_ = nullptr;
    page_buf data_;
    int eu_cache_was_ = 1;
};

// A corrected or an uncorrectable read moves every block still mapped in
// the erase block and retires it; the data reads back exact from the new
// places, and the relocation is counted under its reason.
TEST_F(reloc_card, failing_erase_block_is_moved_and_retired)
{
    const struct {
        const char *what;
        u32 status;
        u32 ftl_reloc_ctrs::*ctr;
    } cases[] = {
        {"corrected", BLK_CE, &ftl_reloc_ctrs::ce},
        {"uncorrectable", BLK_STATUS_UE, &ftl_reloc_ctrs::ue},
    };
    // The first move opens a GC segment, whose event takes the extra log
    // entry of the move's write: given back as well, the log's credits
    // would pass their maximum once the log is idle.
    plat::log_capture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 pbn = pbn_of(0), eb = pbn / fi_->blks_per_eb;
        const std::vector<u32> moved = in_eb(eb);
        ASSERT_FALSE(moved.empty());
        const u32 before = __atomic_load_n(&(fi_->err.reloc.*c.ctr), __ATOMIC_ACQUIRE);
        relocate_by_handler(pbn, c.status);
        card_->nand()->clear_faults();
        EXPECT_TRUE(in_eb(eb).empty());
        EXPECT_GE(__atomic_load_n(&(fi_->err.reloc.*c.ctr), __ATOMIC_ACQUIRE) - before,
                  (u32)moved.size());
        EXPECT_EQ(read_all(), 0);
    }
    EXPECT_FALSE(log.contains("max_credits"));
}

// A relocation write that never reaches the card (its log reservation, its
// allocation or its submission fails) gives the collector's credits back
// whole; one that does keeps them. The blocks stay where they were and a
// later try moves them.
TEST_F(reloc_card, failed_write_gives_the_collectors_credits_back)
{
    const int rl = (int)__atomic_load_n(&fi_->gc_rl_id, __ATOMIC_RELAXED);
    ASSERT_GT(rl, 0);
    void *ctx = reloc_ctx_with_credits(rl, 1u << 22);
    ASSERT_NE(ctx, nullptr);
    const s64 full = rate_limit_stats(rl, 6);
    const u32 wb_pbn = pbn_of(0) / fi_->blks_per_wb * fi_->blks_per_wb;
    const struct {
        const char *point;
        int want;
    } cases[] = {
        {"ftl_mtlog_credits", -EAGAIN},
        {"ftl_reloc_alloc", -EAGAIN},
        {"ftl_reloc_submit", -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.point);
        const s64 taken = rate_limit_stats(rl, 1);
        plat::fault_arm(c.point);
        {
            plat::module_scope s(mod_);
            EXPECT_EQ(btu_relocate_wb(fi_, ctx, wb_pbn, FTL_RELOC_CE), c.want);
        }
        plat::fault_clear(c.point);
        EXPECT_GT(rate_limit_stats(rl, 1), taken) << "no credit was taken";
        EXPECT_EQ(rate_limit_stats(rl, 6), full);
        EXPECT_EQ(pbn_of(0) / fi_->blks_per_wb * fi_->blks_per_wb, wb_pbn);
    }
    {
        plat::module_scope s(mod_);
        EXPECT_EQ(btu_relocate_wb(fi_, ctx, wb_pbn, FTL_RELOC_CE), 0);
    }
    EXPECT_LT(rate_limit_stats(rl, 6), full) << "a write that went out keeps its credits";
    EXPECT_NE(pbn_of(0) / fi_->blks_per_wb * fi_->blks_per_wb, wb_pbn);
    commit();
    EXPECT_EQ(read_all(), 0);
    end_reloc(rl, ctx);
}

// A write without a command context writes nothing: the move fails to be
// tried again, every block still where the map says, and a later try moves
// them all.
TEST_F(reloc_card, a_write_without_a_command_context_moves_nothing)
{
    const int rl = (int)__atomic_load_n(&fi_->gc_rl_id, __ATOMIC_RELAXED);
    void *ctx = reloc_ctx_with_credits(rl, 1u << 22);
    ASSERT_NE(ctx, nullptr);
    const u32 wb_pbn = pbn_of(0) / fi_->blks_per_wb * fi_->blks_per_wb;
    plat::fault_arm("ftl_reloc_ctx");
    {
        plat::module_scope s(mod_);
        EXPECT_EQ(btu_relocate_wb(fi_, ctx, wb_pbn, FTL_RELOC_CE), -EAGAIN);
    }
    plat::fault_clear("ftl_reloc_ctx");
    EXPECT_EQ(pbn_of(0) / fi_->blks_per_wb * fi_->blks_per_wb, wb_pbn);
    {
        plat::module_scope s(mod_);
        EXPECT_EQ(btu_relocate_wb(fi_, ctx, wb_pbn, FTL_RELOC_CE), 0);
    }
    EXPECT_NE(pbn_of(0) / fi_->blks_per_wb * fi_->blks_per_wb, wb_pbn);
    commit();
    EXPECT_EQ(read_all(), 0);
    end_reloc(rl, ctx);
}

// A relocation write whose allocation finds its pool's GC segment
// deactivated (the blocks left in it unreachable) pays for them from the
// collector's budget, over and above the write's own share: whole write
// blocks of credit beyond it. Every active GC segment is deactivated before
// each move of a host write block, so the first move onto a pool that has
// one finds it so.
TEST_F(reloc_card, a_deactivated_segment_is_paid_for)
{
    const int rl = (int)__atomic_load_n(&fi_->gc_rl_id, __ATOMIC_RELAXED);
    ASSERT_GT(rl, 0);
    // Host write blocks enough for a move onto every pool and one more.
    const u32 first = N, more = (fi_->pool_count + 2) * fi_->blks_per_wb;
    page_buf w = page_aligned(4096, 0);
    for (u32 i = first; i < first + more; i++) {
        memset(w.get(), (int)i, 4096);
        ASSERT_EQ(io(i, w.get(), true), 0) << i;
    }
    commit();
    auto gc_target = [&](u32 pbn) {
        segment_descriptor *sd = &fi_->segs[pbn >> fi_->seg_shift];
        spin_lock(&sd->lock);
        const bool gc = sd->target_flags & SEG_TGT_GC;
        spin_unlock(&sd->lock);
        return gc;
    };
    void *ctx = reloc_ctx_with_credits(rl, 1u << 24);
    ASSERT_NE(ctx, nullptr);
    const s64 secs = fi_->blk_size / fi_->sec_size;
    const s64 own = (s64)wbl_placed_per_wb(fi_) * (fi_->planes ? fi_->planes : 1) * secs;
    const s64 wb = (s64)fi_->blks_per_wb * secs;
    s64 paid = 0;
    u32 moves = 0;
    for (u32 lbn = first; lbn < first + more && !paid; lbn++) {
        if (gc_target(pbn_of(lbn))) continue; // moved with an earlier one
        for (u32 i = 0; i < fi_->total_segs; i++)
            if (gc_target(i << fi_->seg_shift)) seg_set_deactivated(fi_, &fi_->segs[i]);
        const u32 wb_pbn = pbn_of(lbn) / fi_->blks_per_wb * fi_->blks_per_wb;
        const s64 before = rate_limit_stats(rl, 1);
        {
            plat::module_scope s(mod_);
            ASSERT_EQ(btu_relocate_wb(fi_, ctx, wb_pbn, FTL_RELOC_CE), 0) << lbn;
        }
        ASSERT_TRUE(gc_target(pbn_of(lbn))) << lbn;
        paid = rate_limit_stats(rl, 1) - before - own;
        ASSERT_GE(paid, 0) << lbn;
        EXPECT_EQ(paid % wb, 0) << lbn;
        moves++;
    }
    EXPECT_GT(paid, 0) << "no deactivated segment was paid for in " << moves << " moves";
    commit();
    EXPECT_EQ(read_all(), 0);
    end_reloc(rl, ctx);
}

// ---- a raided zone
// The host blocks after the first N are written one after the other and
// committed: the pools take write blocks in turn, so each erase block gets
// several full ones.
class reloc_raid_card : public reloc_card
{
  protected:
    static constexpr u32 M = 1024; // more blocks, from LBN N

    void SetUp() override
    {
        raid_ = 1;
        reloc_card::SetUp();
        if (HasFatalFailure()) return;
        page_buf w = page_aligned(4096, 0);
        for (u32 i = N; i < N + M; i++) {
            memset(w.get(), (int)i, 4096);
            ASSERT_EQ(io(i, w.get(), true), 0) << i;
        }
        commit();
    }
    // The LBNs in the unit of `unit` blocks that holds the most of them.
    std::vector<u32> fullest(u32 unit)
    {
        std::map<u32, std::vector<u32>> in;
        for (u32 i = 0; i < N + M; i++)
            in[pbn_of(i) / unit].push_back(i);
        std::vector<u32> best;
        for (auto &[u, lbns] : in)
            if (lbns.size() > best.size()) best = lbns;
        return best;
    }
    // Every block reads back what was written to it: ~0, else the first
    // wrong LBN from N on (0 for one before, which read_all names).
    u32 first_wrong()
    {
        if (read_all()) return 0;
        page_buf got = page_aligned(4096, 0);
        for (u32 i = N; i < N + M; i++) {
            if (io(i, got.get(), false)) return i;
            for (u32 b = 0; b < 4096; b++)
                if (got.get()[b] != (u8)i) return i;
        }
        return ~0u;
    }
};

// A raided write block places fewer blocks than its data share. A move of
// an erase block made of several write blocks, or of one write block, takes
// every block still mapped there and fills each write block it writes.
TEST_F(reloc_raid_card, erase_block_of_several_write_blocks_is_moved_whole)
{
    const u32 placed = fi_->wbl_default->data_blks_per_wb;
    ASSERT_LT(placed, fi_->data_blks_per_wb);
    void *ctx = nullptr;
    {
        plat::module_scope s(mod_);
        ctx = btu_bbh_reloc_alloc(fi_);
    }
    ASSERT_NE(ctx, nullptr);
    const struct {
        const char *what;
        u32 unit;     // blocks of the source
        u32 at_least; // live blocks the source holds
    } cases[] = {
        {"write block", fi_->blks_per_wb, placed},
        {"erase block", fi_->blks_per_eb, 3 * placed + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<u32> moved = fullest(c.unit);
        ASSERT_GE(moved.size(), c.at_least);
        const u32 src = pbn_of(moved[0]) / c.unit;
        int rc = 0;
        {
            plat::module_scope s(mod_);
            rc = c.unit == fi_->blks_per_eb
                     ? btu_relocate_eb_and_scrub(fi_, ctx, src, FTL_RELOC_CE, 0)
                     : btu_relocate_wb(fi_, ctx, src * c.unit, FTL_RELOC_CE);
        }
        ASSERT_EQ(rc, 0);
        std::set<u32> wbs;
        for (u32 lbn : moved) {
            EXPECT_NE(pbn_of(lbn) / c.unit, src) << lbn;
            wbs.insert(pbn_of(lbn) / fi_->blks_per_wb);
        }
        EXPECT_EQ(wbs.size(), (moved.size() + placed - 1) / placed) << moved.size() << " blocks";
    }
    {
        plat::module_scope s(mod_);
        btu_bbh_reloc_dealloc(fi_, ctx);
    }
    commit();
    EXPECT_EQ(first_wrong(), ~0u);
    EXPECT_FALSE(btu_is_readonly(fi_));
}

} // namespace
} // namespace ncx_test
