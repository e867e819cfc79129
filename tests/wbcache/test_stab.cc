// Stabilisation and fix-up on a drive brought up on the model card: the
// dummy writes go through the generators, submission and the card.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "card/gen3.h"
#include "card/host.h"
#include "ndm_api.h"
#include "nio.h"
#include "nio_unit.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "sch_alt.h"
#include "sch_decode.h"
#include "sch_submit.h"
#include "wbc_fixture.h"

namespace ncx_test
{
namespace
{

class stab : public sch_api_shared
{
  protected:
    void SetUp() override
    {
        sch_api_shared::SetUp();
        du_ = &zone_->scbs[0];
        port_card *card = dev_->card;
        for (u32 t = 0; t < NDM_WL_CTX_TYPES; t++) {
            wl_[t].len = zone_->du_wr_page;
            void *h = pdh_alloc_dma_mem(card, zone_->du_wr_page);
            ASSERT_NE(h, nullptr);
            memset(h, 0xA5, zone_->du_wr_page);
            wl_[t].host = (u64)h;
            ASSERT_EQ(pdh_get_dma_addr(card, h, zone_->du_wr_page, 1, &wl_[t].bus), 0);
        }
        zone_->wl_ctx_types = wl_;
        zone_->num_wl_ctx_types = NDM_WL_CTX_TYPES;
        ASSERT_EQ(ndm_alloc_wl_ctx(zone_), 0);
    }
    void TearDown() override
    {
        for (wl_ctx_type &w : wl_) {
            pdh_put_dma_addr(dev_->card, w.bus, zone_->du_wr_page, 1);
            pdh_free_dma_mem(dev_->card, reinterpret_cast<void *>(w.host));
        }
        zone_->wl_ctx_types = nullptr;
        zone_->num_wl_ctx_types = 0;
    }

    u64 nand_reads()
    {
        auto *c = static_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        return c->nand()->counters().reads;
    }
    u32 read_status(u32 eb, u32 wb)
    {
        u32 worst = 0;
        u16 mask = 0;
        int erased = 0;
        EXPECT_EQ(submit_wl_dummy_read(zone_, 0, (u64)eb * zone_->du_eb + (u64)wb * zone_->du_wr_page,
                                       &worst, &mask, &erased),
                  0);
        return worst;
    }

    // One typed non-EWT write of a whole write block of DU 0.
    int write_typed(u32 eb, u32 wb, u8 fill, u8 type = 0xB0, u32 du = 0)
    {
        const u64 d = zone_->du_wr_page - (u64)zone_->ecc_enable * zone_->du_rd_page;
        std::vector<u8> data(d, fill);
        nio *io = unit_nio(zone_, NIO_NOEWT_WRITE,
                           (u64)du * zone_->du_bytes + (u64)eb * zone_->du_eb +
                               (u64)wb * zone_->du_wr_page,
                           d, data.data());
        if (!io) return -ENOMEM;
        io->euc_type = type;
        int rc = ndm_submit_io(io, nullptr);
        if (!rc && io->worst_status) rc = -EIO;
        ndm_put_io(io);
        return rc;
    }
    // The start (unit flag 0x8) or commit (0x20) of a delayed write at a
    // write block of a DU; `nio_flags` 0x100000 puts it in the zone's
    // metadata block of the write SRAM.
    int dw_start(u32 eb, u32 wb, u8 type, u32 du = 0, u32 unit_flags = 0x8, u32 nio_flags = 0)
    {
        nio *io = unit_nio(zone_, NIO_DW,
                           (u64)du * zone_->du_bytes + (u64)eb * zone_->du_eb +
                               (u64)wb * zone_->du_wr_page,
                           0);
        if (!io) return -ENOMEM;
        io->iounits[0].flags = unit_flags;
        io->flags |= nio_flags;
        io->euc_type = type;
        int rc = ndm_submit_io(io, nullptr);
        if (!rc && io->worst_status) rc = -EIO;
        ndm_put_io(io);
        return rc;
    }

    // Two DUs whose columns share the zone's metadata block of the write
    // SRAM (the DUs on one slice and channel); false when there are none.
    bool meta_sharers(u32 *a, u32 *b)
    {
        if (!zone_->has_meta_blk) return false;
        const u32 meta = (u32)zone_->meta_blk;
        for (u32 i = 0; i < zone_->num_dus; i++)
            for (u32 j = i + 1; j < zone_->num_dus; j++)
                if (scb_col_wrsram_entry(&zone_->scbs[i], 0, meta) ==
                    scb_col_wrsram_entry(&zone_->scbs[j], 0, meta)) {
                    *a = i;
                    *b = j;
                    return true;
                }
        return false;
    }

    // An asynchronous one-unit write of `fill` bytes at DU `du`'s erase
    // block `eb` through the metadata block; `meta_done_` is 1 at its end.
    nio *submit_meta_write(u32 du, u32 eb, std::vector<u8> &data, u8 fill)
    {
        const u64 d = zone_->du_wr_page - (u64)zone_->ecc_enable * zone_->du_rd_page;
        data.assign(d, fill);
        nio *io = unit_nio(zone_, NIO_NOEWT_WRITE, (u64)du * zone_->du_bytes + (u64)eb * zone_->du_eb,
                           d, data.data());
        if (!io) return nullptr;
        io->flags |= 0x100000;
        meta_done_ = 0;
        io->callback = [](nio *, int) { meta_done_ = 1; };
        EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
        return io;
    }

    scb_state *du_ = nullptr;
    wl_ctx_type wl_[NDM_WL_CTX_TYPES] = {};
    static inline std::atomic<int> meta_done_{0};
};

// An erase block left at WB 2: WBs 3 to 15 are written, the copies of 0
// to 2 released, the erase block stable; then a fix-up of the range reads
// only the stabilizer page, and a second one reads nothing.
TEST_F(stab, a_partly_written_erase_block_is_padded_then_fixed_up_by_one_read)
{
    const u32 eb = 40;
    std::vector<std::unique_ptr<sbuf>> sbs;
    std::vector<u8> data(zone_->du_wr_page, 0x3C);
    for (u32 wb = 0; wb <= 2; wb++) {
        sbs.push_back(std::make_unique<sbuf>());
        superbuf *sb = &sbs.back()->sb;
        sb->host.ndm_scratch = &sbs.back()->sc;
        sb_scratch(sb)->euc_type = 0xB0;
        flash_addr fa{};
        fa.eb = (s32)eb;
        fa.wb = (s32)wb;
        wbcache_validate_wb_alloc_order(zone_, du_, sb, &fa, 0xFF, 0);
        wbcache_note_wrdesc(zone_, sb, &sb_scratch(sb)->obj, &fa, 0xB0,
                            (u64)eb * zone_->du_eb + wb * zone_->du_wr_page, zone_->du_wr_page,
                            (u64)data.data(), 1);
        wbcache_setup_cacheable(zone_, du_, sb);
        wbcache_cache_data(zone_, sb, &sb_scratch(sb)->obj, 1, nullptr);
    }
    ASSERT_NE(wbcache_obj_find(zone_, du_, 0xB0, eb, 0), nullptr);

    EXPECT_EQ(wbcache_check_stabilize(zone_, du_, 0xB0, eb, 0, 1), 1);
    wait_event(zone_->stab_wait, atomic_read(&zone_->stab_inflight) == 0);
    for (u32 wb = 0; wb <= 2; wb++)
        EXPECT_EQ(wbcache_obj_find(zone_, du_, 0xB0, eb, wb), nullptr) << wb;
    spin_lock(&du_->eb_lock);
    const u32 flags = du_->eb_states[eb].flags;
    const s32 last = du_->eb_states[eb].last_wb_sub;
    spin_unlock(&du_->eb_lock);
    EXPECT_EQ(flags, EBS_STAB_ISSUED | EBS_STABLE);
    EXPECT_EQ(last, 15);
    EXPECT_EQ(read_status(eb, 3), 0u);
    EXPECT_EQ(read_status(eb, 15), 0u);
    EXPECT_EQ(read_status(eb, 16), (u32)BLK_ERASEDB);
    // Issued once: a second call writes nothing.
    EXPECT_EQ(wbcache_check_stabilize(zone_, du_, 0xB0, eb, 0, 1), 0);

    nio *io = unit_nio(zone_, NIO_ERASE, (u64)eb * zone_->du_eb + 2 * zone_->du_wr_page,
                       zone_->du_wr_page);
    ASSERT_NE(io, nullptr);
    io->flags |= NIO_F_EU_FIXUP_ONLY;
    io->euc_type = 0xB0;
    u64 before = nand_reads();
    EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
    EXPECT_EQ(nand_reads() - before, (u64)zone_->ncols); // WB 15, one page stripe
    EXPECT_EQ(zone_->fixup_wb, 15u);
    EXPECT_EQ(zone_->fixup_eb, eb);
    before = nand_reads();
    EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
    EXPECT_EQ(nand_reads(), before);
    ndm_put_io(io);
}

// The fix-up's markers name the DU: a fix-up that found DU 0's erase block
// complete up to its stabilizer page does not make the same erase block of
// DU 1, written only to WB 2, skip its own: DU 1's erased word lines after
// WB 2 are completed.
TEST_F(stab, fix_up_markers_of_one_du_leave_another_dus_block_alone)
{
    ASSERT_GE(zone_->num_dus, 2);
    const u32 eb = 42;
    const u64 d = zone_->du_wr_page - (u64)zone_->ecc_enable * zone_->du_rd_page;
    std::vector<u8> data(d, 0x71);
    auto run = [&](u32 du, u32 wb, bool fixup) {
        iorp rp{};
        rp.op = fixup ? NIO_ERASE : NIO_NOEWT_WRITE;
        rp.num_iounits = 1;
        rp.num_bufs = 1;
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_io(zone_, &rp, &io), 0);
        if (!io) return -ENOMEM;
        io->iodescs[0] = {(u64)data.data(), d};
        io->iounits[0].offset =
            du * zone_->du_bytes + (u64)eb * zone_->du_eb + wb * zone_->du_wr_page;
        io->iounits[0].len = fixup ? zone_->du_wr_page : d;
        io->iounits[0].iodesc = &io->iodescs[0];
        if (fixup) {
            io->flags |= NIO_F_EU_FIXUP_ONLY;
            io->euc_type = 0xB0;
        }
        const int rc = ndm_submit_io(io, nullptr);
        ndm_put_io(io);
        return rc;
    };
    auto status = [&](u32 du, u32 wb) {
        u32 worst = 0;
        u16 mask = 0;
        int erased = 0;
        EXPECT_EQ(submit_wl_dummy_read(zone_, 0,
                                       du * zone_->du_bytes + (u64)eb * zone_->du_eb +
                                           (u64)wb * zone_->du_wr_page,
                                       &worst, &mask, &erased),
                  0);
        return worst;
    };
    for (u32 wb = 0; wb <= 15; wb++)
        ASSERT_EQ(run(0, wb, false), 0) << wb;
    for (u32 wb = 0; wb <= 2; wb++)
        ASSERT_EQ(run(1, wb, false), 0) << wb;
    ASSERT_EQ(status(1, 3), (u32)BLK_ERASEDB);

    u64 before = nand_reads();
    EXPECT_EQ(run(0, 2, true), 0);
    EXPECT_EQ(nand_reads() - before, (u64)zone_->ncols); // DU 0's WB 15 only
    before = nand_reads();
    EXPECT_EQ(run(1, 2, true), 0);
    EXPECT_GT(nand_reads(), before);
    for (u32 wb = 3; wb <= 14; wb++)
        EXPECT_EQ(status(1, wb), 0u) << wb;
}

// The fix-up's read whose buffer the platform cannot map fails the fix-up
// with the error; nothing is left taken.
TEST_F(stab, fix_up_read_without_a_mapping_fails_the_fix_up)
{
    nio *io = unit_nio(zone_, NIO_ERASE, 44ull * zone_->du_eb, zone_->du_wr_page);
    ASSERT_NE(io, nullptr);
    io->flags |= NIO_F_EU_FIXUP_ONLY;
    io->euc_type = 0xB0;
    const int sbs = atomic_read(&dev_->sb_pool->ftl_cnt) + atomic_read(&dev_->sb_pool->user_cnt);
    plat::fault_arm("dma_map_single");
    EXPECT_EQ(ndm_submit_io(io, nullptr), -ENOMEM);
    plat::fault_clear("dma_map_single");
    EXPECT_EQ(atomic_read(&dev_->sb_pool->ftl_cnt) + atomic_read(&dev_->sb_pool->user_cnt), sbs);
    ndm_put_io(io);
}

// Typed non-EWT writes through nio, the generators and submission: each
// write block is order-checked at generation and at submission, its copy
// kept until the padding writes make the erase block stable.
TEST_F(stab, typed_non_ewt_writes_through_nio_are_cached_until_stable)
{
    const u32 eb = 41;
    for (u32 wb = 0; wb <= 2; wb++) {
        EXPECT_EQ(write_typed(eb, wb, 0x5A), 0) << wb;
        EXPECT_NE(wbcache_obj_find(zone_, du_, 0xB0, eb, wb), nullptr) << wb;
    }
    EXPECT_EQ(wbcache_check_stabilize(zone_, du_, 0xB0, eb, 0, 1), 1);
    wait_event(zone_->stab_wait, atomic_read(&zone_->stab_inflight) == 0);
    for (u32 wb = 0; wb <= 2; wb++)
        EXPECT_EQ(wbcache_obj_find(zone_, du_, 0xB0, eb, wb), nullptr) << wb;
}

// An erase block padded to its end is written again only by an FTL that
// goes on after failures (the metadata log after its card's programs, or
// the host's disk under the card, failed): the write fails as a failed
// program would, nothing reaches the flash, and the host runs on.
TEST_F(stab, a_write_into_a_padded_erase_block_fails_and_stops_nothing)
{
    const u32 eb = 50;
    for (u32 wb = 0; wb <= 2; wb++)
        ASSERT_EQ(write_typed(eb, wb, 0x5A, 0xB0), 0) << wb;
    EXPECT_EQ(wbcache_check_stabilize(zone_, du_, 0xB0, eb, 0, 1), 1);
    wait_event(zone_->stab_wait, atomic_read(&zone_->stab_inflight) == 0);
    const eb_state before = du_->eb_states[eb];
    ASSERT_NE(before.flags, 0u);
    auto *c = static_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    const u64 programs = c->nand()->counters().programs;
    struct {
        u32 wb;
        bool dw;
    } const cases[] = {{0, false}, {0, true}, {3, false}, {(u32)before.last_wb_gen, true}};
    for (const auto &k : cases) {
        const int rc = k.dw ? dw_start(eb, k.wb, 0xB0) : write_typed(eb, k.wb, 0x11, 0xB0);
        EXPECT_EQ(rc, -EIO) << k.wb << " " << k.dw;
    }
    EXPECT_EQ(c->nand()->counters().programs, programs);
    EXPECT_EQ(du_->eb_states[eb].last_wb_gen, before.last_wb_gen);
    EXPECT_EQ(du_->eb_states[eb].flags, before.flags);
    EXPECT_EQ(read_status(eb, 0), (u32)BLK_SUCCESS);
    // An erase block still open takes its writes.
    EXPECT_EQ(write_typed(eb + 2, 0, 0x22, 0xB0), 0);
}

// Raw writes after the FTL freed its padding buffers: the erase block they
// leave is padded from the cache's own page (not the freed buffers, which
// ASan watches) and still becomes stable.
TEST_F(stab, padding_after_the_padding_buffers_are_freed_uses_the_caches_own_page)
{
    zone_->wl_ctx_types = nullptr;
    zone_->num_wl_ctx_types = 0;
    wl_ctx_type *types = nullptr;
    ASSERT_EQ(ndm_alloc_wl_ctx_types(zone_, &types, NDM_WL_CTX_TYPES), 0);
    ASSERT_EQ(ndm_alloc_wl_ctx(zone_), 0);
    ndm_free_wl_ctx_types(zone_);
    EXPECT_EQ(zone_->wl_ctx_types, nullptr);

    const u32 eb = 45;
    for (u32 wb = 0; wb <= 2; wb++)
        ASSERT_EQ(write_typed(eb, wb, 0x6B), 0) << wb;
    EXPECT_EQ(wbcache_check_stabilize(zone_, du_, 0xB0, eb, 0, 1), 1);
    wait_event(zone_->stab_wait, atomic_read(&zone_->stab_inflight) == 0);
    for (u32 wb = 0; wb <= 2; wb++)
        EXPECT_EQ(wbcache_obj_find(zone_, du_, 0xB0, eb, wb), nullptr) << wb;
    spin_lock(&du_->eb_lock);
    const u32 flags = du_->eb_states[eb].flags;
    spin_unlock(&du_->eb_lock);
    EXPECT_TRUE(flags & EBS_STABLE);
    EXPECT_EQ(read_status(eb, 3), 0u);
    EXPECT_EQ(read_status(eb, 15), 0u);
}

// Both copies of an alternate set reach the controller: the second's
// commands follow the first's and are counted.
TEST_F(stab, alternate_set_commands_of_both_copies_follow_each_other)
{
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, zone_->du_wr_page, 0, nullptr, &sb, 0), 0);
    const u64 alt = 3 * zone_->du_eb;
    ASSERT_EQ(ndm_gen_cmd_for_alt_set(zone_, sb, alt, 1), 0);
    ASSERT_EQ(ndm_gen_cmd_for_alt_set(zone_, sb, alt + zone_->du_wr_page, 2), 0);
    const u32 n = zone_->ncols;
    EXPECT_EQ(sb->hdr.sb_type_tag, SB_TYPE_ALT_SET);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], 2 * n);
    EXPECT_EQ(sb_scratch(sb)->next_slot, sbe_group_first[1] + 2 * n);
    for (u32 k = 0; k < 2 * n; k++) {
        const col_desc &cd = du_->cols[k % n];
        const u64 q1 = sb->cmds[sbe_group_first[1] + k].q1;
        SCOPED_TRACE(k);
        EXPECT_EQ(q1 & 0xFF, 0x04u);
        EXPECT_EQ(q1 >> 16 & 0xFF, cd.pos & 0xFF);
        EXPECT_EQ(q1 >> 24 & 7, cd.subchannel + (k < n ? 0 : 4));
        EXPECT_EQ(q1 >> 29 & 1, 1u);
        EXPECT_EQ(q1 >> 48 & 0xFF, 0x34u);
        EXPECT_EQ(q1 >> 56, 0u);
    }
    ndm_put_sb(zone_, sb);
}

// A zone's stop whose padding waits for a write-SRAM block that a delayed
// write left open holds (here the metadata block, which DUs on the same
// slice and channel share) says so after a minute, naming the waiting DU
// and the holder, and goes on once the holder commits.
TEST_F(stab, a_stop_whose_padding_waits_for_an_open_delayed_write_names_it)
{
    u32 a = 0, b = 0;
    if (!meta_sharers(&a, &b)) GTEST_SKIP() << "no metadata block shared";
    const u32 meta = (u32)zone_->meta_blk;
    const u32 ebs = (u32)(zone_->du_bytes / zone_->du_eb);
    const u32 eb_a = ebs - 3, eb_b = ebs - 2;
    // B's metadata erase block left after its first write block; A's
    // untyped delayed write open in the shared block (nothing pads it).
    ASSERT_EQ(write_typed(eb_b, 0, 0x5A, 0xB3, b), 0);
    ASSERT_EQ(dw_start(eb_a, 0, 0, a, 0x8, 0x100000), 0);

    plat::log_capture cap;
    std::thread t([&] { ndm_stabilize_wl_ctx(zone_); });
    const std::string waiter = "DU " + std::to_string(b) + ": ";
    const std::string holder = "metadata write-SRAM block " + std::to_string(meta) +
                               " in use, held by DU " + std::to_string(a);
    const bool said = advance_until(
        [&] {
            for (const std::string &l : cap.texts())
                if (l.find(waiter) != std::string::npos && l.find(holder) != std::string::npos)
                    return true;
            return false;
        },
        10 * HZ, 20);
    EXPECT_GT(atomic_read(&zone_->stab_inflight), 0);
    EXPECT_TRUE(said);
    EXPECT_TRUE(cap.contains("padding writes of its stop not done after 60 s"));
    // The holder commits: the padding goes and the stop ends.
    EXPECT_EQ(dw_start(eb_a, 0, 0, a, 0x20, 0x100000), 0);
    join_idle(t);
    EXPECT_EQ(atomic_read(&zone_->stab_inflight), 0);
    scb_state *du_b = &zone_->scbs[b];
    spin_lock(&du_b->eb_lock);
    const u32 flags = du_b->eb_states[eb_b].flags;
    spin_unlock(&du_b->eb_lock);
    EXPECT_TRUE(flags & EBS_STABLE);
}

// A metadata-block write of one DU waits at its queue's head while another
// DU on the same slice and channel holds the block open; once that one's
// commit gives it back, the waiting write goes (the commit's completion
// retries the DUs sharing the block, not only its own).
TEST_F(stab, a_write_waiting_for_the_shared_metadata_block_goes_when_the_sharer_commits)
{
    u32 a = 0, b = 0;
    if (!meta_sharers(&a, &b)) GTEST_SKIP() << "no metadata block shared";
    const u32 ebs = (u32)(zone_->du_bytes / zone_->du_eb);
    const u32 eb_a = ebs - 5, eb_b = ebs - 4;
    ASSERT_EQ(dw_start(eb_a, 0, 0, a, 0x8, 0x100000), 0);

    std::vector<u8> data;
    nio *io = submit_meta_write(b, eb_b, data, 0x4D);
    ASSERT_NE(io, nullptr);
    std::atomic<int> &done = meta_done_;
    wrgrp_state *wg = zone_->scbs[b].wrgrp;
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&wg->queued, __ATOMIC_ACQUIRE) != 0; }));
    EXPECT_EQ(done.load(), 0);

    EXPECT_EQ(dw_start(eb_a, 0, 0, a, 0x20, 0x100000), 0);
    EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
    // Left waiting, it goes on the next try of its queue.
    if (!done.load()) (void)ndm_submit_next_trylock(zone_, (int)b);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    EXPECT_EQ(io->worst_status, (u32)BLK_SUCCESS);
    ndm_put_io(io);
}

// The metadata block is shared by DUs of other write groups, whose submits
// hold other locks: its claim is one step, so of two claims on its entry
// only the first holds it, and the block is free again once released.
TEST_F(stab, only_one_of_two_dus_sharing_the_metadata_block_can_claim_it)
{
    u32 a = 0, b = 0;
    if (!meta_sharers(&a, &b)) GTEST_SKIP() << "no metadata block shared";
    scb_state *da = &zone_->scbs[a], *db = &zone_->scbs[b];
    EXPECT_NE(da->wrgrp, db->wrgrp);
    const u32 meta = (u32)zone_->meta_blk;
    ASSERT_TRUE(claim_scb_col_wrsram(da, 0, meta));
    EXPECT_FALSE(claim_scb_col_wrsram(db, 0, meta));
    EXPECT_FALSE(claim_scb_col_wrsram(da, 0, meta));
    set_scb_col_wrsram_state(da, 0, meta, 0);
    EXPECT_TRUE(claim_scb_col_wrsram(db, 0, meta));
    set_scb_col_wrsram_state(db, 0, meta, 0);
}

// Claims of the two sharers let go together: each time exactly one holds it.
TEST_F(stab, two_sharers_claiming_the_metadata_block_at_once_never_both_hold_it)
{
    u32 a = 0, b = 0;
    if (!meta_sharers(&a, &b)) GTEST_SKIP() << "no metadata block shared";
    const u32 meta = (u32)zone_->meta_blk, rounds = 2000;
    scb_state *du[2] = {&zone_->scbs[a], &zone_->scbs[b]};
    std::atomic<u32> go{0}, arrived{0}, claimed{0}, wins{0};
    auto claimer = [&](int k) {
        for (u32 r = 1; r <= rounds; r++) {
            arrived.fetch_add(1);
            while (go.load() != r) {
            }
            if (claim_scb_col_wrsram(du[k], 0, meta)) wins.fetch_add(1);
            claimed.fetch_add(1);
        }
    };
    std::thread t0(claimer, 0), t1(claimer, 1);
    u32 bad = 0;
    for (u32 r = 1; r <= rounds; r++) {
        while (arrived.load() != 2 * r) {
        }
        go.store(r);
        while (claimed.load() != 2 * r) {
        }
        bad += wins.exchange(0) != 1;
        set_scb_col_wrsram_state(du[0], 0, meta, 0);
    }
    t0.join();
    t1.join();
    EXPECT_EQ(bad, 0u);
}

// A metadata-block write whose last column finds the block taken gives
// back the blocks its other columns had claimed, waits, and goes once the
// block is free.
TEST_F(stab, a_metadata_write_refused_on_one_column_leaves_no_block_taken)
{
    if (!zone_->has_meta_blk || zone_->ncols < 2) GTEST_SKIP() << "no metadata block";
    const u32 meta = (u32)zone_->meta_blk, du = 1, last = zone_->ncols - 1u;
    scb_state *scb = &zone_->scbs[du];
    auto state = [&](u32 c) {
        return __atomic_load_n(&scb_col_wrsram_entry(scb, c, meta)->state, __ATOMIC_ACQUIRE);
    };
    set_scb_col_wrsram_state(scb, last, meta, 1);

    std::vector<u8> data;
    nio *io = submit_meta_write(du, 3, data, 0x3C);
    ASSERT_NE(io, nullptr);
    std::atomic<int> &done = meta_done_;
    wrgrp_state *wg = scb->wrgrp;
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&wg->queued, __ATOMIC_ACQUIRE) != 0; }));
    EXPECT_EQ(done.load(), 0);
    for (u32 c = 0; c < last; c++)
        if (scb_col_wrsram_entry(scb, c, meta) != scb_col_wrsram_entry(scb, last, meta)) {
            EXPECT_EQ(state(c), 0u) << c;
        }

    set_scb_col_wrsram_state(scb, last, meta, 0);
    (void)ndm_submit_next_trylock(zone_, (int)du);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    EXPECT_EQ(io->worst_status, (u32)BLK_SUCCESS);
    for (u32 c = 0; c <= last; c++)
        EXPECT_EQ(state(c), 0u) << c;
    ndm_put_io(io);
}

} // namespace
} // namespace ncx_test
