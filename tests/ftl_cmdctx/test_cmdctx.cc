// Command contexts on a drive of the model card: allocation classes,
// synchronous and asynchronous submission through the scheduler, read
// triage of NAND faults and the raw write-buffer operations. Every case
// ends with as many contexts and superbuffers out as it began with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bd_read.h"
#include "blk_status.h"
#include "cmd_ctx.h"
#include "drive_suite.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "plat/bus_model.h"
#include "plat/fault.h"
#include "port_card.h"
#include "sch_errq.h"
#include "sch_submit.h"
#include "wb_layout.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;


// Erase blocks of the cases' DU, one each.
constexpr u32 DU = 1;
enum : u32 { EB_ERASE = 1, EB_RAW = 2, EB_TRIAGE = 3, EB_DW = 5, EB_REALIGN = 8 };

class cmd_ctx_card : public drive_suite
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(drive_);
        zone_ = drive_->zone;
        f_ = std::make_unique<data_ftl>(zone_);
        ftl_instance *fi = h_.fi.get();
        fi->zone = zone_;
        // Every zone offset is in the first segment of the hand-built
        // instance: its bad-block work lands somewhere it can count.
        fi->blk_shift = 40;
        sema_init(&fi->force_commit_sem, 1);
        spin_lock_init(&fi->state_lock);
        for (auto &s : h_.segs)
            spin_lock_init(&s.lock);
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        ASSERT_EQ(badblock_handler_init_ds(fi), 0);
        dev_.zone = zone_;
        dev_.fi = fi;
        dev_.hw_sector_size = 512;
        dev_.stripe_ratio = 1;
        ASSERT_EQ(init_cmd_ctx(&dev_), 0);
        base_ = counts();
    }
    void TearDown() override
    {
        drive_->nand->clear_faults();
        const auto now = counts();
        EXPECT_EQ(now.ctxs, base_.ctxs) << "command contexts still out";
        EXPECT_EQ(now.ftl_sbs, base_.ftl_sbs);
        EXPECT_EQ(now.user_sbs, base_.user_sbs);
        EXPECT_EQ(now.dma_free, base_.dma_free);
        badblock_handler_deinit_ds(h_.fi.get());
        btu_trans_deinit(h_.fi.get());
        f_.reset();
    }

    struct pool_counts {
        s32 ctxs;
        int ftl_sbs, user_sbs;
        u32 dma_free;
    };
    pool_counts counts()
    {
        pool_counts c{};
        spin_lock(&zone_->cmd_ctx_lock);
        c.ctxs = zone_->cmd_ctx_count;
        spin_unlock(&zone_->cmd_ctx_lock);
        c.ftl_sbs = atomic_read(&zone_->dev->sb_pool->ftl_cnt);
        c.user_sbs = atomic_read(&zone_->dev->sb_pool->user_cnt);
        ncx_dma_pool *p = zone_->dma_pool;
        spin_lock(&p->lock);
        for (u32 i = 0; i < p->count; i++)
            c.dma_free += (p->bitmap[i / 64] >> (i % 64)) & 1;
        spin_unlock(&p->lock);
        return c;
    }
    u64 wb_at(u32 eb, u32 wb = 0) { return f_->wb_off(DU, eb, wb); }
    void raw_dw_modes_read_back(bool after_raw, u64 seed);
    u32 data_bytes() { return (u32)f_->data(); }
    ncxcard::gen3_engine_counters engine() { return drive_->engine->counters(); }
    // A write buffer erased and written raw with a pattern: the pattern.
    page_buf written(u64 at, u64 seed)
    {
        const u32 n = data_bytes();
        EXPECT_EQ(cmd_ctx_erase_eb(&dev_, 0, at, 0), 0);
        page_buf src = page_aligned(n, 0);
        fill_pattern(src.get(), n, seed);
        EXPECT_EQ(cmd_ctx_wr_wb(&dev_, n, at, src.get(), 0), 0);
        return src;
    }
    // A delayed write whose program fails on the first column, committed
    // through a command context: the context, with the commit's errors.
    superbuf *failed_commit(u64 at)
    {
        EXPECT_EQ(cmd_ctx_erase_eb(&dev_, 0, at, 0), 0);
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::program;
        nf.result = ncxcard::nand_result::program_failed;
        nf.die = die_at(at);
        const int id = drive_->nand->add_fault(nf);
        std::vector<u8> halves(f_->wb() / 2);
        fill_pattern(halves.data(), halves.size(), 21);
        EXPECT_EQ(f_->dw_start(at).rc, 0);
        for (u64 o = 0; o < f_->wb(); o += f_->stripe())
            EXPECT_EQ(f_->dw_write(at + o, halves.data() + o / 2, f_->stripe()).rc, 0);
        superbuf *sb = nullptr;
        EXPECT_EQ(alloc_cmd_ctx(zone_, CMD_CTX_TAG_DW_COMMIT, &sb), 0);
        if (!sb) return nullptr;
        std::atomic<int> done{0};
        cmd_ctx_init(sb, CMD_CTX_T_WRITE, 0, commit_done, nullptr);
        cmd_ctx_set_priv(sb, reinterpret_cast<u64>(&done));
        EXPECT_EQ(cmd_ctx_gen_commit(sb, at, 0, 1, nullptr, 0), 0);
        EXPECT_EQ(cmd_ctx_submit(sb, 0, 0, nullptr), 0);
        EXPECT_TRUE(eventually([&] { return done == 1; }));
        drive_->nand->clear_fault(id);
        return sb;
    }
    static void commit_done(superbuf *sb, int)
    {
        reinterpret_cast<std::atomic<int> *>(cmd_ctx_get_priv(sb))->store(1);
    }
    int die_at(u64 off) { return drive_->die_of(DU, (u32)((off % f_->stripe()) / f_->page())); }

    zone_desc *zone_ = nullptr;
    std::unique_ptr<data_ftl> f_;
    hand_instance h_;
    cmd_ctx_dev dev_{};
    pool_counts base_{};
};

TEST_F(cmd_ctx_card, classes_take_their_superbuffers_and_give_them_back)
{
    const struct {
        u32 cls;
        bool dma;
    } cases[] = {{CMD_CTX_RD, false},  {CMD_CTX_RD_DMA, true},    {CMD_CTX_WR, false},
                 {CMD_CTX_WR2, false}, {CMD_CTX_RD_CHAIN, false}, {CMD_CTX_WR_CHAIN, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        superbuf *sb = nullptr;
        ASSERT_EQ(alloc_cmd_ctx_tracker(zone_, &sb, 8192, 0, c.cls), 0);
        cmd_ctx *cc = cmd_ctx_of(sb);
        EXPECT_EQ(cc->tracker, 1);
        EXPECT_EQ(cc->zone, zone_);
        EXPECT_EQ(sb_state(sb) & 0xFFFF00u, c.cls) << "the class is the owner tag";
        EXPECT_EQ(cc->dma_buf != nullptr, c.dma);
        EXPECT_EQ(cc->type, c.dma ? CMD_CTX_T_WRITE : 0);
        EXPECT_EQ(counts().ctxs, base_.ctxs + 1);
        EXPECT_EQ(counts().dma_free, base_.dma_free - (c.dma ? 1 : 0));
        put_cmd_ctx(sb, 0);
        EXPECT_EQ(counts().dma_free, base_.dma_free);
    }
    // The GC's chain: the write chain unless the read chain needs more
    // superbuffers (RAID sizing of a long request).
    const u32 one = zone_->rps, many = 100 * zone_->rps;
    EXPECT_GT(ndm_get_num_sb(zone_, 0x44800, many, 0), ndm_get_num_sb(zone_, 0x24800, many, 0));
    const struct {
        u32 len;
        int raid;
        u32 tag;
    } gc[] = {{one, 0, CMD_CTX_WR_CHAIN}, {many, 1, CMD_CTX_RD_CHAIN}};
    for (const auto &g : gc) {
        superbuf *sb = nullptr;
        ASSERT_EQ(alloc_cmd_ctx_gc(zone_, &sb, g.len, g.raid), 0);
        EXPECT_EQ(sb_state(sb) & 0xFFFF00u, g.tag);
        put_cmd_ctx(sb, 0);
    }
    EXPECT_EQ(init_cmd_ctx(&dev_), 0);
    EXPECT_EQ(dev_.max_io, 0xD000u);
}

// A synchronous erase waits for the card; a failed erase gives -EIO.
TEST_F(cmd_ctx_card, raw_erase_waits_for_the_card_and_reports_a_failed_column)
{
    const u64 at = wb_at(EB_ERASE);
    const u64 erases = engine().erases;
    EXPECT_EQ(cmd_ctx_erase_eb(&dev_, 0, at, 0), 0);
    EXPECT_GT(engine().erases, erases);

    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::erase;
    nf.result = ncxcard::nand_result::erase_failed;
    nf.die = die_at(at);
    drive_->nand->add_fault(nf);
    EXPECT_EQ(cmd_ctx_erase_eb(&dev_, 0, at, 0), -EIO);
}

// A write buffer written raw reads back whole, or only the sectors the
// mask names.
TEST_F(cmd_ctx_card, raw_write_buffer_reads_back_by_sector_mask)
{
    const u64 at = wb_at(EB_RAW);
    const u32 n = data_bytes();
    const page_buf src = written(at, 7);
    ASSERT_FALSE(HasFailure());

    page_buf out = page_aligned(n, 0xEE);
    u32 mask = ~0u;
    ASSERT_EQ(cmd_ctx_rd_wb(&dev_, n, at, out.get(), 0, &mask), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(memcmp(out.get(), src.get(), n), 0);
    EXPECT_EQ(dev_.raw_rd_total, (s64)n);

    // Mask 0x01 over the second 8 KiB: the first sector of each 4 KiB.
    out = page_aligned(n, 0xEE);
    ASSERT_EQ(cmd_ctx_rd_wb(&dev_, 8192, at + 8192, out.get(), 0x01u << 24, &mask), 0);
    for (u32 s = 0; s < n / 512; s++) {
        const bool read = s >= 16 && s < 32 && s % 8 == 0;
        const u8 *got = out.get() + 512 * s;
        if (read)
            EXPECT_EQ(memcmp(got, src.get() + 512 * s, 512), 0) << "sector " << s;
        else
            EXPECT_EQ(got[0], 0xEE) << "sector " << s;
    }
}

// What the read path's completion does with a context: triage, and the
// release when the triage keeps no reference.
struct read_owner {
    std::atomic<int> done{0};
    int status = 0, rc = -99, retry = 0;
    u32 nerrs = 0;
};
void read_done(superbuf *sb, int status)
{
    auto *o = reinterpret_cast<read_owner *>(cmd_ctx_get_priv(sb));
    o->status = status;
    const bool internal = cmd_ctx_of(sb)->io.bio_flags & CMD_CTX_BIO_FTL_INTERNAL;
    o->rc = cmd_ctx_get_read_status(sb, status, &o->nerrs, &o->retry);
    if (!o->nerrs || internal) put_cmd_ctx(sb, 0);
    // A recovery the handler refused leaves the context to the owner, which
    // ends its request (else the request waits for a repair never queued).
    else if (o->rc) bd_put_io(sb, nullptr);
    o->done = 1;
}

// A read of a page the NAND cannot return goes to the bad-block handler for
// RAID recovery and relocation; whichever of the triage and the recovery
// finishes last releases the context, once. An FTL-internal read is left
// to its issuer.
// Items of a type on the bad-block handler's rings (no thread takes them).
u32 queued(ftl_instance *fi, u32 type)
{
    u32 n = 0;
    for (const bbh_work_queue &q : bbh_of(fi)->q)
        for (u32 i = 0; i < q.head; i++)
            n += q.items[i].type == type;
    return n;
}

TEST_F(cmd_ctx_card, read_errors_are_triaged_and_the_context_released_once)
{
    const u64 at = wb_at(EB_TRIAGE);
    const page_buf src = written(at, 9);
    ASSERT_FALSE(HasFailure());

    ftl_instance *fi = h_.fi.get();
    // Recovery goes on the priority ring, relocation on the normal one.
    bbh_work_queue &prio = bbh_of(fi)->q[BBH_RING_PRIO];
    bbh_work_queue &ring = bbh_of(fi)->q[BBH_RING_NORMAL];
    const struct {
        const char *what;
        bool fault;
        bool internal;
        int handler_rc; // what the bad-block handler answers (-ENOSPC: ring full)
        u32 resubmits;  // queued recoveries
    } cases[] = {
        {"clean read", false, false, 0, 0},
        {"uncorrectable, recovered", true, false, 0, 1},
        {"uncorrectable, handler refuses", true, false, -ENOSPC, 0},
        {"uncorrectable, FTL-internal", true, true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int id = -1;
        if (c.fault) {
            ncxcard::nand_fault nf;
            nf.op = ncxcard::nand_op::read;
            nf.result = ncxcard::nand_result::uncorrectable;
            nf.die = die_at(at);
            id = drive_->nand->add_fault(nf);
        }
        const u32 resubmitted = queued(fi, READ_RESUBMIT);
        const u32 relocs = queued(fi, RELOCATE);
        const s64 freed = dev_.nio_freed;
        const u32 tail = ring.tail, prio_tail = prio.tail, prio_head = prio.head;
        if (c.handler_rc) {
            ring.tail = (ring.head + 1) % ring.slots;
            prio.tail = (prio.head + 1) % prio.slots;
        }

        read_owner o;
        superbuf *sb = nullptr;
        ASSERT_EQ(alloc_cmd_ctx_tracker(zone_, &sb, 512, 0, CMD_CTX_RD), 0);
        cmd_ctx_init(sb, 0, 0x400, read_done, nullptr);
        cmd_ctx_set_priv(sb, reinterpret_cast<u64>(&o));
        cmd_ctx_of(sb)->io.bdev = &dev_;
        cmd_ctx_of(sb)->io.bio_flags = c.internal ? CMD_CTX_BIO_FTL_INTERNAL : 0;
        page_buf out = page_aligned(512, 0);
        const u64 bus = ndm_get_rd_dma_addr(zone_, sb, out.get(), 512);
        ASSERT_NE(bus, 0u);
        ASSERT_EQ(ndm_gen_cmd_read_pbn2(zone_, sb, at, 512, 0, out.get(), bus, 0), 0);
        int submitted = 0;
        ASSERT_EQ(cmd_ctx_submit(sb, 0, 0, &submitted), 0);
        EXPECT_EQ(submitted, 1);
        ASSERT_TRUE(eventually([&] { return o.done == 1; }));
        if (id >= 0) drive_->nand->clear_fault(id);
        ring.tail = tail;
        prio.tail = prio_tail;

        EXPECT_EQ(o.nerrs > 0, c.fault);
        EXPECT_EQ(o.status, c.fault ? -EIO : 0);
        EXPECT_EQ(o.rc, c.fault && !c.internal ? c.handler_rc : 0);
        EXPECT_EQ(queued(fi, READ_RESUBMIT) - resubmitted, c.resubmits);
        const bool triaged = c.fault && !c.internal;
        EXPECT_EQ(queued(fi, RELOCATE) - relocs, triaged && !c.handler_rc ? 1u : 0u);
        if (c.resubmits) {
            EXPECT_EQ(prio.head, prio_head + 1);
            EXPECT_EQ(prio.items[prio_head].type, (u32)READ_RESUBMIT);
        }
        if (triaged && !c.handler_rc) {
            // The NAND status travels as the status, the origin is a read's.
            const bbh_work_item &it = ring.items[ring.head - 1];
            ASSERT_EQ(it.type, (u32)RELOCATE);
            EXPECT_EQ(it.value, 0u);
            bbh_pl_relocate pl;
            memcpy(&pl, it.payload, sizeof(pl));
            EXPECT_NE(pl.status & 0xFFF, 0);
        }
        if (!c.fault) {
            EXPECT_EQ(memcmp(out.get(), src.get(), 512), 0);
        }
        if (c.resubmits) {
            EXPECT_EQ(counts().ctxs, base_.ctxs + 1) << "the recovery holds it";
            // The hand-built instance has no segment at the failed offset:
            // the repair refuses it, and the request ends with that.
            EXPECT_EQ(resubmit_read_nio(sb, nullptr), -EINVAL);
        }
        EXPECT_EQ(counts().ctxs, base_.ctxs);
        EXPECT_EQ(dev_.nio_freed - freed, triaged ? 1 : 0);
    }
}

// A raw delayed write refuses what it cannot write whole before it touches
// the card, and otherwise writes everything it is given.
TEST_F(cmd_ctx_card, raw_delayed_write_writes_all_or_refuses)
{
    const u32 n = data_bytes();
    page_buf src = page_aligned(2 * n, 0);
    fill_pattern(src.get(), 2 * n, 11);
    // An erase block whose index in the zone is odd.
    u32 odd = EB_DW;
    while ((wb_at(odd) / zone_->du_eb) % 2 == 0)
        odd++;
    const u64 doorbells = engine().doorbells;
    const struct {
        const char *what;
        u64 at;
        u32 len, flags;
    } refused[] = {
        {"double plane at an odd erase block", wb_at(odd), n, 0x1},
        {"more than a write buffer", wb_at(EB_DW), n + 512, 0},
        {"more than two for double plane", wb_at(odd - 1), 2 * n + 512, 0x1},
        {"nothing", wb_at(EB_DW), 0, 0},
        {"part of a sector, sector by sector", wb_at(EB_DW), 700, 0x8},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(do_dw_write(&dev_, r.len, r.at, src.get(), r.flags), -EINVAL);
    }
    EXPECT_EQ(engine().doorbells, doorbells) << "the card was touched";
}

// Raw delayed writes in chunks and sector by sector (tagged or not) read
// back exact and every context goes back. `after_raw` first writes a write
// buffer raw on the same DU (it reads back too) and adds the two-plane
// mode.
void cmd_ctx_card::raw_dw_modes_read_back(bool after_raw, u64 seed)
{
    cmd_ctx_dev *dev = &dev_;
    zone_desc *zone = zone_;
    const u32 n = data_bytes();
    u32 even = EB_DW;
    while ((wb_at(even) / zone->du_eb) % 2)
        even++;
    const struct {
        const char *what;
        u32 flags;
        bool two;
    } modes[] = {
        {"chunks", 0x0, false},
        {"per sector", 0x8, false},
        {"per sector, tagged", 0x18, false},
        {"two planes", 0x1, true},
    };
    for (const auto &m : modes) {
        if (m.two && !after_raw) continue;
        SCOPED_TRACE(m.what);
        page_buf raw;
        if (after_raw) raw = written(wb_at(EB_RAW), seed++);
        const u64 at = wb_at(even);
        const u32 len = m.two ? 2 * n : n;
        ASSERT_EQ(cmd_ctx_erase_eb(dev, 0, at, 0), 0);
        if (m.two) {
            ASSERT_EQ(cmd_ctx_erase_eb(dev, 0, at + zone->du_eb, 0), 0);
        }
        page_buf src = page_aligned(len, 0);
        fill_pattern(src.get(), len, seed++);
        ASSERT_EQ(do_dw_write(dev, len, at, src.get(), m.flags), 0);
        const struct {
            u64 at;
            const u8 *want;
        } back[] = {{wb_at(EB_RAW), after_raw ? raw.get() : nullptr},
                    {at, src.get()},
                    {at + zone->du_eb, m.two ? src.get() + n : nullptr}};
        for (const auto &b : back) {
            if (!b.want) continue;
            page_buf out = page_aligned(n, 0xEE);
            u32 mask = ~0u;
            ASSERT_EQ(cmd_ctx_rd_wb(dev, n, b.at, out.get(), 0, &mask), 0);
            EXPECT_EQ(mask, 0u);
            EXPECT_EQ(memcmp(out.get(), b.want, n), 0) << b.at;
        }
        wait_event(zone->stab_wait, atomic_read(&zone->stab_inflight) == 0);
        EXPECT_EQ(counts().ctxs, base_.ctxs);
    }
}

// A raw delayed write whose write fails once its start reached the card
// (here the write's DMA mapping) is committed all the same: the error is
// returned, and neither the card nor the scheduler keeps the columns open
// (with their write SRAM, which every later write of the DU needs).
TEST_F(cmd_ctx_card, raw_delayed_write_failing_after_its_start_leaves_nothing_open)
{
    const u32 n = data_bytes();
    const u64 at = wb_at(EB_DW + 2);
    ASSERT_EQ(cmd_ctx_erase_eb(&dev_, 0, at, 0), 0);
    page_buf src = page_aligned(n, 0);
    fill_pattern(src.get(), n, 70);
    const u64 open = engine().dw_starts - engine().dw_commits;
    plat::fault_arm("dma_map_single");
    EXPECT_EQ(do_dw_write(&dev_, n, at, src.get(), 0), -ENOMEM);
    plat::fault_clear("dma_map_single");
    EXPECT_EQ(engine().dw_starts - engine().dw_commits, open) << "a write the card keeps open";
    u64 held = 0;
    for (u32 c = 0; c < zone_->ncols; c++)
        if (zone_->scbs[DU].wr[c].state != COL_FREE) held |= 1ull << c;
    EXPECT_EQ(held, 0u) << "columns the scheduler keeps open";
    // Let go, so that the drive's stop does not wait for them.
    if (held) wrgrp_state_free(zone_, (int)DU, held);
}

// With the write-back cache off (the case below has it on).
TEST_F(cmd_ctx_card, raw_delayed_write_reads_back_in_every_mode)
{
    const int cached = READ_ONCE(eu_cache);
    WRITE_ONCE(eu_cache, 0);
    raw_dw_modes_read_back(false, 40);
    WRITE_ONCE(eu_cache, cached);
}

// With the write-back cache on, after a raw write of a write buffer on the
// same DU: the cache pads the erase blocks they leave behind.
TEST_F(cmd_ctx_card, raw_delayed_writes_after_a_raw_write_buffer_write_with_the_cache_on)
{
    ASSERT_EQ(READ_ONCE(eu_cache), 1);
    raw_dw_modes_read_back(true, 50);
}

// The GC's program takes its data from the DMA descriptor's run, at the
// offset's place in the context's buffer; an offset outside the run is an
// internal error.
TEST_F(cmd_ctx_card, gc_program_takes_its_data_from_the_descriptor_run)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    superbuf *sb = nullptr;
    ASSERT_EQ(alloc_cmd_ctx_tracker(zone_, &sb, 4096, 0, CMD_CTX_RD_DMA), 0);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cmd_ctx_run run{1u << 20, 512, 2048};
    cmd_ctx_set_dma_desc(sb, &run);
    wbl_eb_view view{0, &h_.def};
    ASSERT_EQ(cmd_ctx_gen_write_gc(h_.fi.get(), sb, 0, 0, &view, run.first + 1024, 1), 0);
    const u64 want = reinterpret_cast<u64>(static_cast<u8 *>(cc->dma_buf) + 512 + 1024);
    const ndm_scratch *sc = sb_scratch(sb);
    bool found = false;
    for (u32 i = 0; i < SBE_CMD_SLOTS; i++)
        found |= sc->slot_addr[i] == want;
    EXPECT_TRUE(found) << "no command carries the run's place";
    EXPECT_DEATH(cmd_ctx_gen_write_gc(h_.fi.get(), sb, 0, 0, &view, run.first + 2048, 1), "BUG");
    EXPECT_DEATH(cmd_ctx_gen_write_gc(h_.fi.get(), sb, 0, 0, &view, run.first - 512, 1), "BUG");
    put_cmd_ctx(sb, 0);
}

// A delayed-write commit that failed its program asks the bad-block handler
// to realign the write buffer; another failure asks nothing.
TEST_F(cmd_ctx_card, failed_commit_is_realigned)
{
    const u64 at = wb_at(EB_REALIGN);
    superbuf *sb = failed_commit(at);
    ASSERT_NE(sb, nullptr);
    u64 off = 0;
    u32 sch = 0, planes = 0, status = 0, cols = 0;
    ASSERT_GT(cmd_ctx_has_errors(sb), 0u);
    ASSERT_EQ(ndm_get_einfo(zone_, sb, 0, &off, &sch, &planes, &status, &cols), 0);
    EXPECT_EQ(status, (u32)BLK_EWT_WRITE_FAIL);
    ftl_instance *fi = h_.fi.get();
    const u32 before = queued(fi, REALIGN);
    EXPECT_EQ(cmd_ctx_add_blocks_for_realign(&dev_, sb), 0);
    EXPECT_EQ(queued(fi, REALIGN), before + 1);
    const bbh_work_queue &q = bbh_of(fi)->q[BBH_RING_NORMAL];
    bbh_pl_realign p;
    memcpy(&p, q.items[q.head - 1].payload, sizeof(p));
    EXPECT_EQ(p.mask, planes);
    put_cmd_ctx(sb, 0);
}

// A read the scheduler marked for retry goes to the bad-block handler as a
// retry carrying what the block device's retry callback reissues the read
// from; the context stays with the two holders of its references.
TEST_F(cmd_ctx_card, read_marked_for_retry_is_handed_over_for_a_retry)
{
    const u64 at = wb_at(EB_TRIAGE);
    ASSERT_EQ(cmd_ctx_erase_eb(&dev_, 0, at, 0), 0);
    ftl_instance *fi = h_.fi.get();
    const u32 retries = queued(fi, READ_RETRY), resubmits = queued(fi, READ_RESUBMIT);
    superbuf *sb = nullptr;
    ASSERT_EQ(alloc_cmd_ctx_tracker(zone_, &sb, 512, 0, CMD_CTX_RD), 0);
    cmd_ctx_init(sb, 0, 0x400, nullptr, nullptr);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->io.bdev = &dev_;
    cc->read_retry = 1;
    cc->io.split = {0x1234, 9, 0, 0};
    bd_io_rec *r = bd_io_of(sb);
    r->owner = reinterpret_cast<fmm_bdev *>(0xB0);
    r->nsid = 3;
    r->io.obj = reinterpret_cast<void *>(0x0B1);
    r->io.type = 7;
    r->start_us = 555;
    r->attr = 6;
    // An erased page reads with an error: the synchronous read's result.
    page_buf out = page_aligned(512, 0);
    const u64 bus = ndm_get_rd_dma_addr(zone_, sb, out.get(), 512);
    ASSERT_EQ(ndm_gen_cmd_read_pbn2(zone_, sb, at, 512, 0, out.get(), bus, 0), 0);
    const int status = cmd_ctx_submit(sb, 0, 0, nullptr);
    EXPECT_EQ(status, -ENODATA);
    u32 n = 0;
    int retry = 0;
    EXPECT_EQ(cmd_ctx_get_read_status(sb, status, &n, &retry), 0);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(retry, 1);
    EXPECT_EQ(queued(fi, READ_RETRY), retries + 1);
    EXPECT_EQ(queued(fi, READ_RESUBMIT), resubmits);
    const bbh_work_queue &q = bbh_of(fi)->q[BBH_RING_PRIO];
    bbh_pl_read_retry p;
    memcpy(&p, q.items[q.head - 1].payload, sizeof(p));
    EXPECT_EQ(p.a0, 0xB0u);
    EXPECT_EQ(p.a1, 3u);
    EXPECT_EQ(p.a2, 0xB1u);
    EXPECT_EQ(p.a3, 7u);
    EXPECT_EQ(p.a4, 0x1234u);
    EXPECT_EQ(p.a5, 9u);
    EXPECT_EQ(p.a6, 555u);
    EXPECT_EQ(p.a7, 6u);
    EXPECT_EQ(p.tag, (u16)((u32)status & 0xFFF));
    cmd_ctx_put_ref(sb);
    EXPECT_EQ(counts().ctxs, base_.ctxs + 1);
    cmd_ctx_put_ref(sb);
}

// The power-down simulation cuts the card's power at a failed commit; the
// host goes on (its own suite: the drive is lost with it).
class cmd_ctx_power : public cmd_ctx_card
{
  protected:
    void TearDown() override
    {
        power_down_sim = 0;
        cmd_ctx_card::TearDown();
    }
};

TEST_F(cmd_ctx_power, power_down_simulation_cuts_the_card_not_the_host)
{
    const u64 at = wb_at(EB_REALIGN);
    superbuf *sb = failed_commit(at);
    ASSERT_NE(sb, nullptr);
    ftl_instance *fi = h_.fi.get();
    const u32 before = queued(fi, REALIGN);
    power_down_sim = 0x1;
    EXPECT_EQ(cmd_ctx_add_blocks_for_realign(&dev_, sb), 0) << "bit 3 missing: realigned";
    EXPECT_FALSE(plat::pci_power_lost(zone_->dev->card->pdev));
    power_down_sim = 0x9;
    EXPECT_EQ(cmd_ctx_add_blocks_for_realign(&dev_, sb), -EIO);
    EXPECT_TRUE(plat::pci_power_lost(zone_->dev->card->pdev));
    EXPECT_EQ(queued(fi, REALIGN), before + 1);
    put_cmd_ctx(sb, 0);
}

} // namespace
} // namespace ncx_test
