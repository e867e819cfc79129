// Superbuffers through the doorbell and back through the completion ring:
// the completion kinds, error entries, the ring's wrap and phase, card
// replies the host must not trust, the frozen state, a lost interrupt,
// concurrent submitters and the polling drain.
#include <cstring>
#include <thread>

#include "plat/log.h"
#include "sb_fixture.h"
#include "test_support.h"

namespace sb_test
{
namespace
{
class sb_ring : public sb_pool
{
};

// Either flag makes the engine post an early entry ahead of the final one.
constexpr u64 EARLY_COMMIT = SBE_DB_EARLY_COMMIT;
constexpr u64 EARLY_PROGRAM = SBE_DB_EARLY_PROGRAM;

// A command the engine refuses (an opcode it does not know): one error
// entry at level 5.
constexpr sb_cmd refused_cmd = {0x1000ull << 48, 0};

// Submit rings the doorbell, the engine runs two no-op commands and posts an entry to the ring,
// and the completion thread reads it and calls the owner, which sets done. The checks run as soon
// as done shows, so the pool must have settled the state, the outstanding bit and the pending
// count before it calls the owner.
TEST_F(sb_ring, SuperbufferCompletesThroughTheRing)
{
    start_threads();
    superbuf *s = get();
    owner o;
    fill(s, SB_TYPE_READ, &o, {{0, 0}, {0, 0}});
    ASSERT_EQ(submit(s), 0);
    EXPECT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
    EXPECT_EQ(o.nerrs, 0);
    EXPECT_EQ(sb_state(s), SB_STATE_ALLOC);
    EXPECT_FALSE(test_bit(s->host.sb_num, sb_->outstanding));
    EXPECT_EQ(atomic_read(&sb_->pending), 0);
    EXPECT_EQ(s->hdr.saved_ce, 0u);
    EXPECT_EQ(comp_seen.kinds_of(s->host.sb_num), std::vector<int>{SB_COMP_FINAL});
    EXPECT_EQ(engine_->counters().nops, 2u);
    EXPECT_GE(__atomic_load_n(&sb_->intr_count, __ATOMIC_RELAXED), 1u);
    put_early_sb(sb_, s);
}

TEST_F(sb_ring, DataGoesToTheEngineAndBack)
{
    start_threads();
    plat::module_scope scope(v3_);
    ncx_dma_pool *pool = nullptr;
    ASSERT_EQ(ncx_dma_pool_create(pc_->pdev, 4096, 4096, 2, "t-sch-4K", &pool), 0);
    dma_pool_obj *in = ncx_dma_pool_get_obj(pool), *out = ncx_dma_pool_get_obj(pool);
    for (u32 i = 0; i < 512; i++)
        ((u8 *)in->addr)[i] = (u8)(i * 7 + 3);
    memset(out->addr, 0, 4096);
    // Position code of compact slice 0, channel 1, subchannel 2; 512 bytes
    // at SRAM word 0x40.
    auto xfer = [](u32 opcode, u64 bus) {
        const u32 pos = 0 << 4 | 1 << 2 | 2;
        // The length field holds the byte count less one, 511 for 512 bytes. The position code 0
        // << 4 | 1 << 2 | 2 is 6 and goes in at bit 16, the SRAM word at bit 24 and the opcode at
        // bit 48.
        return sb_cmd{(u64)(512 - 1) | (u64)pos << 16 | (u64)0x40 << 24 | (u64)1 << 39 |
                          1ull << 41 | (u64)opcode << 48,
                      bus};
    };
    superbuf *s = get();
    owner o;
    // Both commands name the same SRAM word, so they must run in order: the first fills the SRAM
    // from in, the second copies it to out.
    fill(s, SB_TYPE_READ, &o, {xfer(0x2000, in->dma_addr), xfer(0x3400, out->dma_addr)});
    ASSERT_EQ(submit(s), 0);
    EXPECT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
    EXPECT_EQ(o.nerrs, 0);
    EXPECT_EQ(memcmp(in->addr, out->addr, 512), 0);
    EXPECT_EQ(engine_->counters().data_out, 1u);
    put_early_sb(sb_, s);
    ncx_dma_pool_put_obj(pool, in);
    ncx_dma_pool_put_obj(pool, out);
    ncx_dma_pool_destroy(pc_->pdev, pool);
}

TEST_F(sb_ring, NandReadsBringDataAndErasedPagesReportErrors)
{
    start_threads();
    plat::module_scope scope(v3_);
    ncxcard::gen3_card &c = *cards_[0];
    const ncxcard::gen3_layout &L = c.layout();
    const ncxcard::nand_geometry &geo = c.nand()->geometry();
    const u32 spp = geo.sectors_per_page;
    const u32 die = L.die(0, 1, 2), pos = 0 << 4 | 1 << 2 | 2;
    std::vector<u8> page(geo.page_bytes());
    // The pattern repeats after 256 bytes, but a sector is 528, so sector 0 starts with byte 1 and
    // sector 1 with 209 (16 * 13 + 1). Reading sector 0 by mistake would therefore fail the
    // compare.
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (u8)(i * 13 + 1);
    ASSERT_EQ(c.nand()->program(die, 0, 1, 1, page, 0).result, ncxcard::nand_result::ok);
    const u32 rd_word = ctl_regs(&pc_->controllers[0])->op_cmd_words[2];
    auto nand_read = [&](u32 row, u32 sector) {
        // The row address goes in the upper half of the word, with the value 2 in its two topmost
        // bits. The lower half joins the read command word taken from the controller's registers
        // with the SRAM sector the data lands in.
        u64 row_word = 1ull << 63 | (u64)(row | 2u << (L.row_width - 2)) << 32;
        return sb_cmd{0x08 | (u64)pos << 16 | 0x8400ull << 48, row_word | rd_word | sector};
    };
    ncx_dma_pool *pool = nullptr;
    ASSERT_EQ(ncx_dma_pool_create(pc_->pdev, 4096, 4096, 1, "t-sch-4K", &pool), 0);
    dma_pool_obj *out = ncx_dma_pool_get_obj(pool);
    // A sector takes 132 words of 4 bytes, 528 in all, so SRAM sector 2 begins at word 264. The
    // 512 bytes sent leave out the last 16 of the sector.
    const sb_cmd data_out = {(u64)(512 - 1) | (u64)pos << 16 | (u64)(2 * 132) << 24 |
                                 (u64)1 << 39 | 1ull << 41 | 0x3400ull << 48,
                             out->dma_addr};
    superbuf *s = get();
    owner o;
    // Page 1, sector 1 into SRAM sector 2 and out; then a page never written.
    fill(s, SB_TYPE_READ, &o,
         {nand_read(1 * spp + 1, 2), data_out, nand_read(3 * spp, 4), nand_read(3 * spp + 1, 4)});
    ASSERT_EQ(submit(s), 0);
    ASSERT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
    EXPECT_EQ(memcmp(out->addr, page.data() + 528, 512), 0);
    ASSERT_EQ(o.nerrs, 2);
    for (u32 i = 0; i < 2; i++) {
        const eqe &e = sb_err_list(s)[i];
        EXPECT_EQ(e.w[0] >> SBE_EQE_POS_SHIFT, pos);
        EXPECT_EQ((e.w[0] >> SBE_EQE_LEVEL_SHIFT) & 7, SBE_EQE_LEVEL_BE);
        EXPECT_EQ(e.w[1], SBE_ST_ERASED);
        // The two reads of page 3 are commands 2 and 3 of the list, behind a good read and the
        // data-out. Both report, so an error on one command does not stop the next.
        EXPECT_EQ(e.w[7] & SBE_EQE_IDX_MASK, 2 + i);
    }
    EXPECT_EQ(engine_->counters().nand_reads, 3u);
    put_early_sb(sb_, s);
    ncx_dma_pool_put_obj(pool, out);
    ncx_dma_pool_destroy(pc_->pdev, pool);
}

TEST_F(sb_ring, CompletionKindsByType)
{
    // Kind 1 is the early completion, 0 the final one, and 2 a final that arrives with no early
    // one before it where the type expects one. A DW commit expects one; a non-EWT superbuffer
    // does so when group 2 was issued. A read without an early flag just gets 0.
    const struct {
        const char *what;
        u32 tag;
        bool g2_issued;
        u64 flags;
        std::vector<int> kinds;
    } cases[] = {
        {"DW commit, early then final", SB_TYPE_DW_COMMIT, false, EARLY_COMMIT, {1, 0}},
        {"DW commit, final without early", SB_TYPE_DW_COMMIT, false, 0, {2}},
        {"non-EWT with group 2, early then final", SB_TYPE_NOEWT, true, EARLY_PROGRAM, {1, 0}},
        {"non-EWT with group 2, no early", SB_TYPE_NOEWT, true, 0, {2}},
        {"non-EWT without group 2", SB_TYPE_NOEWT, false, 0, {0}},
        {"non-EWT without group 2, early", SB_TYPE_NOEWT, false, EARLY_PROGRAM, {1, 0}},
        {"read", SB_TYPE_READ, false, 0, {0}},
        {"erase, early", SB_TYPE_ERASE, false, EARLY_COMMIT, {1, 0}},
    };
    start_threads();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        superbuf *s = get();
        owner o;
        fill(s, c.tag, &o);
        sb_scratch(s)->g2_issued = c.g2_issued;
        ASSERT_EQ(submit(s, c.flags), 0);
        ASSERT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
        EXPECT_EQ(comp_seen.kinds_of(s->host.sb_num), c.kinds);
        EXPECT_EQ(sb_state(s), SB_STATE_ALLOC);
        comp_seen.clear();
        put_early_sb(sb_, s);
    }
    EXPECT_EQ(atomic_read(&sb_->pending), 0);
}

TEST_F(sb_ring, ErrorEntriesReachTheSuperbufferBeforeItsOwner)
{
    start_threads();
    superbuf *s = get();
    owner o;
    fill(s, SB_TYPE_READ, &o, {{0, 0}, {0, 0}, refused_cmd});
    ASSERT_EQ(submit(s, EARLY_COMMIT), 0);
    ASSERT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
    EXPECT_EQ(o.nerrs, 1);
    const eqe &e = sb_err_list(s)[0];
    EXPECT_EQ((e.w[7] >> SBE_EQE_GROUP_SHIFT) & 3, 1u);
    EXPECT_EQ(e.w[7] & SBE_EQE_IDX_MASK, 2u);
    EXPECT_EQ((e.w[7] >> SBE_EQE_SB_SHIFT) & SBE_EQE_SB_MASK, s->host.sb_num);
    EXPECT_EQ(sb_state(s), SB_STATE_ALLOC | SB_STATE_ERROR);
    // The error bit for group 1 sits one above SBE_CE_ERR_SHIFT. As the early bit is clear, the
    // saved word is the final entry's and not the early one's.
    EXPECT_EQ(s->hdr.saved_ce & SBE_CE_ERR_MASK, 1u << (SBE_CE_ERR_SHIFT + 1));
    EXPECT_EQ(s->hdr.saved_ce & SBE_CE_EARLY, 0u);
    EXPECT_EQ(atomic_read(&sb_->errors), 1);
    EXPECT_EQ(atomic_read(&sb_->bad_entries), 0);
    // Consumed in the queue, the host's head written back.
    EXPECT_EQ(cards_[0]->regs().peek(SBE_REG_ERRQ_HEAD, 8), sb_->errq_head[0]);
    put_early_sb(sb_, s);
    {
        superbuf *held = get();
        owner o;
        fill(held, SB_TYPE_READ, &o);
        // Marked as submitted by hand with no doorbell rung, so the engine has nothing of its own
        // to post and the raw entries are the whole reply. The pending count is raised because the
        // final completion lowers it.
        sb_state_or(held, SB_STATE_SUBMITTED);
        atomic_inc(&sb_->pending);
        const u32 n = held->host.sb_num;
        std::vector<std::array<u32, 8>> errors(SB_ERRLIST_ENTRIES + 1, eqe_for(n, 1, 0));
        errors.back()[1] = 0xABCD; // the one too many
        // Bit 25 flags errors in group 1 (24 + 1), which makes the host drain the error queue
        // before it completes the superbuffer. The list takes SB_ERRLIST_ENTRIES and the extra
        // entry is counted and dropped, so the last slot keeps SBE_ST_REFUSED and not 0xABCD.
        engine_->post_raw(errors, n << SBE_CE_SB_SHIFT | 1u << 25);
        ASSERT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
        EXPECT_EQ(o.nerrs, (int)SB_ERRLIST_ENTRIES);
        EXPECT_EQ(atomic_read(&sb_->errlist_overflows), 1);
        EXPECT_EQ(sb_err_list(held)[SB_ERRLIST_ENTRIES - 1].w[1], SBE_ST_REFUSED);
        put_early_sb(sb_, held);
    }
}

// An entry is checked against the superbuffer it names: that one must be submitted, and an error
// entry's command index must be below the count filled in its group. An entry that fails is
// counted in bad_entries and changes no record, and the completion thread goes on.
TEST_F(sb_ring, CardRepliesOutsideThePoolAreDroppedAndCounted)
{
    start_threads();
    // A superbuffer at the engine with one command filled.
    superbuf *held = get();
    owner o;
    fill(held, SB_TYPE_READ, &o);
    sb_state_or(held, SB_STATE_SUBMITTED);
    atomic_inc(&sb_->pending);
    const u32 n = held->host.sb_num;
    superbuf *idle = sb_by_num(sb_, 1000); // free, owned by nobody
    const struct {
        const char *what;
        std::vector<std::array<u32, 8>> errors;
        u32 ring;
    } replies[] = {
        {"error entry for a command beyond the filled group", {eqe_for(n, 1, 1)}, 0},
        {"error entry in a group with no commands", {eqe_for(n, 2, 0)}, 0},
        {"error entry for a superbuffer nobody submitted", {eqe_for(1000, 1, 0)}, 0},
        {"early completion for a superbuffer nobody submitted", {},
         1000u << SBE_CE_SB_SHIFT | SBE_CE_EARLY},
    };
    int dropped = 0;
    for (const auto &r : replies) {
        SCOPED_TRACE(r.what);
        int before = comp_seen.calls;
        // Error entries ride on an early entry of the held superbuffer, which
        // drains nothing; the next flagged entry drains them.
        engine_->post_raw(r.errors, r.ring ? r.ring : n << SBE_CE_SB_SHIFT | SBE_CE_EARLY);
        if (!r.errors.empty()) {
            engine_->post_raw({}, n << SBE_CE_SB_SHIFT | SBE_CE_EARLY | 1u << 25);
            dropped++;
            EXPECT_TRUE(ncx_test::eventually(
                [&] { return atomic_read(&sb_->bad_entries) == dropped; }));
            // The two early entries of the held superbuffer are valid and both reach the
            // completion call, hence two more calls, while the error entry beside them is dropped.
            EXPECT_TRUE(ncx_test::eventually([&] { return comp_seen.calls == before + 2; }));
        } else {
            dropped++;
            EXPECT_TRUE(ncx_test::eventually(
                [&] { return atomic_read(&sb_->bad_entries) == dropped; }));
        }
        EXPECT_EQ(sb_scratch(held)->err_count, 0u);
        EXPECT_EQ(sb_state(idle), SB_STATE_FREE);
        EXPECT_EQ(sb_scratch(idle)->err_count, 0u);
        EXPECT_TRUE(plat::parked_threads().empty());
    }
    EXPECT_TRUE(log_.contains("entry dropped"));
    // The host goes on: the held superbuffer's final entry completes it.
    engine_->post_raw({}, n << SBE_CE_SB_SHIFT);
    EXPECT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
    EXPECT_EQ(o.nerrs, 0);
    // The flagged early entries left the error state set although the error entries themselves
    // were dropped, so the record shows that the card reported errors while its list is empty.
    EXPECT_EQ(sb_state(held), SB_STATE_ALLOC | SB_STATE_ERROR);
    EXPECT_EQ(atomic_read(&sb_->pending), 0);
    put_early_sb(sb_, held);
    {
        superbuf *s = get();
        owner o;
        fill(s, SB_TYPE_READ, &o, {{0, 0}});
        // More group-0 commands rung than the group holds: the engine refuses
        // them with an entry for command 32 of group 0.
        s->hdr.cmd_cnt[0] = 33;
        ASSERT_EQ(submit(s), 0);
        ASSERT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
        EXPECT_EQ(o.nerrs, 0);
        // Four replies were dropped above, so this makes five. The count of 33 would admit index
        // 32, so the check must also hold the index to the group's 32 slots, 0 to 31.
        EXPECT_EQ(atomic_read(&sb_->bad_entries), dropped + 1);
        EXPECT_EQ(sb_state(s) & SB_STATE_ERROR, SB_STATE_ERROR);
        put_early_sb(sb_, s);
    }
}

// An early entry for a superbuffer that was not submitted is dropped, but a final one stops the
// driver: the completion thread parks, the device is marked frozen, the record stays free and no
// owner is called.
TEST_F(sb_ring, FinalCompletionOfASuperbufferNotSubmittedFreezes)
{
    start_threads();
    engine_->post_raw({}, 7u << SBE_CE_SB_SHIFT);
    EXPECT_TRUE(ncx_test::eventually([&] { return parked_with("Completion of Invalid SBUF"); }));
    EXPECT_TRUE(log_.contains("CRITICAL. The card is in frozen state"));
    EXPECT_EQ(dev_->frozen, 1u);
    EXPECT_EQ(sb_state(sb_by_num(sb_, 7)), SB_STATE_FREE);
    EXPECT_EQ(comp_seen.calls, 0);
}

TEST_F(sb_ring, LostInterruptIsCaughtByTheIdleTimeOut)
{
    start_threads();
    u32 t0 = (u32)atomic_read(&dev_->comp_thr_timeouts);
    engine_->lose_interrupts(1);
    superbuf *s = get();
    owner o;
    fill(s, SB_TYPE_READ, &o);
    ASSERT_EQ(submit(s), 0);
    // Virtual time runs to the completion thread's time-out.
    EXPECT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
    EXPECT_EQ(engine_->counters().interrupts_lost, 1u);
    EXPECT_GT((u32)atomic_read(&dev_->comp_thr_timeouts), t0);
    // The idle pass re-armed the interrupt: the next completion raises one.
    u64 irqs = engine_->counters().interrupts;
    owner o2;
    fill(s, SB_TYPE_READ, &o2);
    sb_state_set(s, SB_STATE_ALLOC);
    ASSERT_EQ(submit(s), 0);
    EXPECT_TRUE(ncx_test::eventually([&] { return o2.done == 1; }));
    EXPECT_EQ(engine_->counters().interrupts, irqs + 1);
    put_early_sb(sb_, s);
}

TEST_F(sb_ring, CallersDrainCompletesAndLeavesOldPhaseEntries)
{
    // No threads: this thread is the ring's consumer.
    atomic_set(&zone_->pending_ios, 1);
    superbuf *s = get();
    owner o;
    o.pending = (std::atomic<int> *)&zone_->pending_ios;
    fill(s, SB_TYPE_READ, &o);
    // The poll watches the zone's count, so the superbuffer and its owner are both tied to that
    // zone: the completion lowers pending_ios from 1 to 0 and the poll returns.
    s->hdr.zone = zone_.get();
    ASSERT_EQ(submit(s), 0);
    EXPECT_EQ(ndm_poll_for_pending_ios(zone_.get()), 0);
    EXPECT_EQ(o.done, 1);
    EXPECT_EQ(atomic_read(&zone_->pending_ios), 0);
    put_early_sb(sb_, s);

    // The tail says an entry is there; the memory still holds the previous
    // lap's phase.
    u64 head = sb_->respq_head;
    cards_[0]->regs().poke(SBE_REG_RING_TAIL, (head + 1) % SB_RING_ENTRIES, 8);
    // The phase in the entry, not the tail register, decides whether it is new. An entry from the
    // previous lap has the other phase, so the pass handles nothing and the head stays.
    EXPECT_EQ(sb_drain_pass(dev_.get(), sb_), 0);
    EXPECT_EQ(sb_->respq_head, head);
    EXPECT_EQ(comp_seen.calls, 1);
}

TEST_F(sb_ring, RingWrapsAndInvertsThePhase)
{
    start_threads();
    const u64 head0 = sb_->respq_head;
    // Early and final entries: 2 per superbuffer, 2200 in all.
    const int total = 1100, batch = 400;
    std::atomic<int> done{0};
    std::vector<owner> owners(total);
    // Batches of 400, 400 and 300, each waited for before the next, limit the superbuffers in
    // flight. The owners put the records back themselves, so the loop does no put.
    for (int first = 0; first < total; first += batch) {
        int end = std::min(total, first + batch);
        for (int i = first; i < end; i++) {
            superbuf *s = get();
            ASSERT_NE(s, nullptr);
            owners[i].put_back = true;
            fill(s, SB_TYPE_DW_COMMIT, &owners[i]);
            ASSERT_EQ(submit(s, EARLY_COMMIT), 0);
        }
        ASSERT_TRUE(ncx_test::eventually([&] {
            int d = 0;
            for (int i = first; i < end; i++)
                d += owners[i].done;
            return d == end - first;
        }));
        done += end - first;
    }
    EXPECT_EQ(sb_->respq_head, (head0 + 2 * total) % SB_RING_ENTRIES);
    EXPECT_EQ(sb_->phase, 0u); // wrapped once
    EXPECT_EQ(cards_[0]->regs().peek(SBE_REG_RING_HEAD, 8), sb_->respq_head);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), 0);
    EXPECT_EQ(atomic_read(&sb_->pending), 0);
    for (int i = 0; i < total; i++)
        EXPECT_EQ(owners[i].nerrs, 0);
}

TEST_F(sb_ring, ConcurrentSubmitters)
{
    start_threads();
    ndm_init_cpu = 0;
    const int threads = 4, each = ncx_test::stress(150);
    std::atomic<int> completed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            plat::module_scope scope(v3_);
            std::vector<std::unique_ptr<owner>> mine;
            for (int i = 0; i < each; i++) {
                superbuf *s = nullptr;
                int cls = (i + t) % 2;
                ASSERT_EQ(get_early_sb(sb_, -1, cls, 1, 0, &s, 0), 0);
                // Owners are allocated one by one because the vector moves its elements when it
                // grows, while the superbuffer keeps the address it was given.
                mine.push_back(std::make_unique<owner>());
                owner *o = mine.back().get();
                o->put_back = true;
                u32 tag = i % 3 == 0 ? SB_TYPE_DW_COMMIT : SB_TYPE_READ;
                fill(s, tag, o, i % 5 == 0 ? std::vector<sb_cmd>{{0, 0}, refused_cmd}
                                           : std::vector<sb_cmd>{{0, 0}});
                ASSERT_EQ(submit(s, tag == SB_TYPE_DW_COMMIT ? EARLY_COMMIT : 0), 0);
            }
            for (auto &o : mine) {
                ASSERT_TRUE(ncx_test::eventually([&] { return o->done == 1; }));
            }
            for (int i = 0; i < each; i++)
                EXPECT_EQ(mine[i]->nerrs, i % 5 == 0 ? 1 : 0);
            // Reached only if no ASSERT returned early from this thread, so the total checked
            // later also shows that the threads ran to the end.
            completed += each;
        });
    }
    for (auto &t : ts)
        ncx_test::join_idle(t);
    EXPECT_EQ(completed, threads * each);
    EXPECT_EQ(atomic_read(&sb_->pending), 0);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), 0);
    EXPECT_EQ(atomic_read(&sb_->ftl_cnt), 0);
    EXPECT_EQ(atomic_read(&sb_->bad_entries), 0);
    for (u32 k = 0; k < SB_NUM_LISTS; k++)
        EXPECT_EQ(sb_->free_map[k], ~0ul);
    for (u32 w = 0; w < SB_NUM_SUPERBUFS / 64; w++)
        EXPECT_EQ(sb_->outstanding[w], 0ul);
    // Kinds: one early and one final for each DW commit, finals otherwise.
    std::lock_guard<std::mutex> g(comp_seen.mu);
    int early = 0, finals = 0;
    // Kinds other than early count as final. With each at 150, a third of the superbuffers are DW
    // commits, 50 per thread, which gives 200 early and 600 final.
    for (auto &k : comp_seen.kinds)
        (k.second == SB_COMP_EARLY ? early : finals)++;
    EXPECT_EQ(finals, threads * each);
    int commits = 0;
    for (int i = 0; i < each; i++)
        commits += i % 3 == 0;
    EXPECT_EQ(early, threads * commits);
}

} // namespace
} // namespace sb_test
