// The scheduler's superbuffer pool, ring, DMA object pool and queues.

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sb_fixture.h"
#include "plat/sched.h"
#include "test_support.h"
#include "plat/log.h"
#include "bringup_fixture.h"
#include "ncx_dma_pool.h"
#include "plat/dma.h"
#include "plat/seq_file.h"
#include "plat/mem.h"
#include "sch_ctrs.h"
#include "sb_mgmt.h"

// The scheduler core's completion call, as the tests see it (the link wraps
// it): every kind is recorded, then a minimal completion, which needs no
// scheduler state, completes the superbuffer.
namespace sb_test
{
// Filled by the completion call from whichever thread drains the ring, and read by the tests; mu
// guards the list of kinds.
comp_record comp_seen;

namespace
{
// The owner's callback with the stored error count for final kinds, the
// DW-write copy released, forced completions counted as handled.
void comp_standin(ncxv3::dev_instance *dev, ncxv3::superbuf *sb, int kind)
{
    using namespace ncxv3;
    // An early entry is recorded by the caller but completes nothing: the owner is told at the
    // final one.
    if (kind == SB_COMP_EARLY) return;
    ndm_scratch *sc = sb_scratch(sb);
    if (!sc) return;
    superbuf *target = sb;
    if (sb->hdr.sb_type_tag == SB_TYPE_DW_WRITE && sc->split_from) {
        // The copy of a split submission goes back now; its original is
        // the one its owner waits for.
        target = sc->split_from;
        // Once put back, the copy may be taken for another use, so split_from is read before the
        // put, and the callback and error count then come from the original's scratch.
        put_early_sb(dev->sb_pool, sb);
        sc = sb_scratch(target);
    }
    // Read before the callback, which may put the superbuffer back, after which its scratch may
    // serve another use.
    bool forced = sc->forced;
    if (sc->comp_fn) sc->comp_fn(target, sc->comp_data, (int)sc->err_count);
    if (forced) atomic_inc(&dev->sb_pool->forced_handled);
}
} // namespace
} // namespace sb_test

// The link sends the pool's calls of ncxv3::ndm_free_sb_resource here.
#define FREE_SB_RESOURCE "_ZN5ncxv320ndm_free_sb_resourceEPNS_12dev_instanceEPNS_8superbufEi"
// The linker's wrap option turns references to a symbol into references to the same name with
// __wrap_ in front, so the asm label must carry that prefix and the exact mangled name. A change
// of the function's parameters changes the mangled name, and the string has to follow it.
void completion_seen(ncxv3::dev_instance *dev, ncxv3::superbuf *sb,
                     int kind) __asm__("__wrap_" FREE_SB_RESOURCE);

void completion_seen(ncxv3::dev_instance *dev, ncxv3::superbuf *sb, int kind)
{
    {
        std::lock_guard<std::mutex> g(sb_test::comp_seen.mu);
        sb_test::comp_seen.kinds.push_back({sb->host.sb_num, kind});
    }
    sb_test::comp_seen.calls++;
    sb_test::comp_standin(dev, sb, kind);
}

// The superbuffer pool: set-up against the controller, the reservation
// classes, the free lists, re-initialisation and release.
namespace sb_test
{
namespace
{

u64 reg(bringup_test::bringup *, ncxcard::gen3_card &c, u64 off)
{
    return c.regs().peek(off, 8);
}

// Set-up has to leave card and host agreeing on where the superbuffer groups, the completion ring
// and the error queue are: the registers hold bus addresses, while the host works with pointers.
// Group registers are 8 bytes apart, so group 63 is at SBE_REG_GROUP_BASE + 504.
TEST_F(sb_pool, SetUpProgramsTheControllerAndFreesEveryRecord)
{
    for (u32 g : {0u, 17u, 63u}) {
        SCOPED_TRACE(g);
        EXPECT_EQ(reg(this, *cards_[0], SBE_REG_GROUP_BASE + 8 * g), pc_->hal.sb_bus[g]);
        EXPECT_EQ(sb_->group_base[g], pc_->hal.sb_groups[g]);
    }
    EXPECT_EQ(reg(this, *cards_[0], SBE_REG_RING_BASE), pc_->hal.respq_bus);
    EXPECT_EQ(reg(this, *cards_[0], SBE_REG_ERRQ_BASE), pc_->hal.errq_bus);
    EXPECT_EQ(sb_->respq, pc_->hal.respq);
    EXPECT_EQ(sb_->phase, 1u);
    EXPECT_EQ(reg(this, *cards_[0], SBE_REG_FW_CONTROL) & 0x80, 0u);
    for (u32 k = 0; k < SB_NUM_LISTS; k++)
        EXPECT_EQ(sb_->free_map[k], ~0ul);
    for (u32 n : {0u, 15u, 16u, 1023u}) {
        superbuf *s = sb_by_num(sb_, n);
        EXPECT_EQ(s->host.sb_num, n);
        EXPECT_EQ(sb_state(s), SB_STATE_FREE);
        EXPECT_NE(sb_scratch(s), nullptr);
    }
    {
        plat::module_scope scope(v3_);
        pdh_write_firmware_control(pc_, 0x1FF);
        dev_instance other{};
        other.card = pc_;
        common_sb *again = init_common_sb(&other);
        ASSERT_NE(again, nullptr);
        // Only bit 7 goes: 0x1FF & ~0x80 is 0x17F. Writing a fixed value during set-up would lose
        // the other control bits.
        EXPECT_EQ(pdh_read_firmware_control(pc_), 0x17Fu);
        deinit_common_sb(nullptr, again);
    }
    {
        plat::module_scope scope(v3_);
        void *ring = pc_->hal.respq_copy;
        pc_->hal.respq_copy = nullptr; // the port layer has no ring to give
        dev_instance other{};
        other.card = pc_;
        EXPECT_EQ(init_common_sb(&other), nullptr);
        EXPECT_EQ(other.sb_pool, nullptr);
        pc_->hal.respq_copy = ring;
    }
}

// A get marks the record allocated, notes its class, raises the class count and gives it one use;
// the put lowers the count and sets the record's bit in its list's map. List and bit follow from
// the number: 64 is list 1, bit 0, and 128 is list 2, bit 0.
TEST_F(sb_pool, GetTakesAllocatedRecordsAndPutFreesThem)
{
    superbuf *s[3] = {};
    ASSERT_EQ(get_early_sb(sb_, -1, SB_CLASS_FTL, 3, 0, s, 0), 0);
    EXPECT_EQ(atomic_read(&sb_->ftl_cnt), 3);
    for (superbuf *x : s) {
        EXPECT_EQ(sb_state(x), SB_STATE_ALLOC);
        EXPECT_EQ(x->hdr.sb_class, (u32)SB_CLASS_FTL);
        EXPECT_EQ(atomic_read(&x->hdr.use_count), 1);
        EXPECT_EQ(sb_scratch(x)->obj.sb, x);
    }
    // During bring-up the lists are taken in turn.
    EXPECT_EQ(s[0]->host.sb_num, 0u);
    EXPECT_EQ(s[1]->host.sb_num, 64u);
    EXPECT_EQ(s[2]->host.sb_num, 128u);
    for (superbuf *x : s)
        put_early_sb(sb_, x);
    EXPECT_EQ(atomic_read(&sb_->ftl_cnt), 0);
    for (u32 k = 0; k < 3; k++)
        EXPECT_EQ(sb_->free_map[k], ~0ul);
    {
        superbuf *s = sb_by_num(sb_, 70);
        sb_->free_map[1] &= ~(1ul << 6);
        atomic_inc(&sb_->user_cnt);
        s->hdr.sb_class = SB_CLASS_USER;
        sb_state_set(s, SB_STATE_ALLOC);
        put_early_sb(sb_, s);
        EXPECT_EQ(sb_->free_map[1], ~0ul);
        EXPECT_EQ(sb_state(s), SB_STATE_FREE);
        EXPECT_EQ(atomic_read(&sb_->user_cnt), 0);
    }
    {
        ndm_init_cpu = 1;
        sb_->free_map[5] = 0; // every record of list 5 taken
        sb_->free_map[0] = 1ul << 9;
        // The turn stands at list 5, which has nothing free, while list 6 is still full of free
        // records. Getting 9, and not 384 (6 * 64), shows that the fallback starts over from list
        // 0.
        sb_->rr_list = 5;
        superbuf *s = get();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->host.sb_num, 9u);
        sb_->free_map[5] = ~0ul;
        put_early_sb(sb_, s);
        sb_->free_map[0] = ~0ul;
    }
}

// Two rounds on a record that still holds data of its last use: with the flag 0 the commands and
// the companion memory survive, with 1 they are zeroed. The header tag and the scratch error count
// are reset in the first round too, so that reset does not depend on the flag.
TEST_F(sb_pool, ReinitialisationKeepsOrClearsTheRecord)
{
    superbuf *s = get();
    ASSERT_NE(s, nullptr);
    u64 gen = s->hdr.generation;
    s->cmds[5].q1 = 0x1234;
    memset(sb_companion(s), 0xAB, 16);
    s->hdr.sb_type_tag = SB_TYPE_ERASE;
    sb_scratch(s)->err_count = 7;
    reserved_sb_init(sb_, s, s->host.sb_num, SB_CLASS_USER, 0);
    EXPECT_EQ(s->cmds[5].q1, 0x1234u);
    EXPECT_EQ(((u8 *)s->host.companion)[3], 0xAB);
    EXPECT_EQ(s->hdr.sb_type_tag, 0u);
    EXPECT_EQ(s->hdr.generation, gen + 1);
    EXPECT_EQ(sb_scratch(s)->err_count, 0u);
    EXPECT_EQ(sb_state(s), SB_STATE_ALLOC);
    EXPECT_EQ(atomic_read(&s->hdr.use_count), 2);
    reserved_sb_init(sb_, s, s->host.sb_num, SB_CLASS_USER, 1);
    EXPECT_EQ(s->cmds[5].q1, 0u);
    EXPECT_EQ(((u8 *)s->host.companion)[3], 0);
    EXPECT_EQ(s->hdr.generation, gen + 2);
    EXPECT_NE(s->host.err_list, nullptr);
    put_early_sb(sb_, s);
    {
        superbuf *s = get();
        ASSERT_NE(s, nullptr);
        fill(s, SB_TYPE_READ, nullptr);
        // The number is checked before the doorbell and before any state or count changes. Record
        // 1023 exists, so 1024 tests the edge of the range.
        u64 rung = engine_->counters().doorbells;
        s->host.sb_num = 1024;
        EXPECT_EQ(submit(s), -EINVAL);
        s->host.sb_num = 4096;
        EXPECT_EQ(submit(s), -EINVAL);
        EXPECT_EQ(engine_->counters().doorbells, rung);
        EXPECT_EQ(sb_state(s), SB_STATE_ALLOC);
        EXPECT_EQ(atomic_read(&sb_->pending), 0);
        s->host.sb_num = 0;
        put_early_sb(sb_, s);
    }
}

// No-wait gets succeed right up to SB_CLASS_MAX, and the next is refused at once. The blocking get
// in the second thread sleeps instead; the put frees one place, the sleeper takes it, and the
// count is back at the cap.
TEST_F(sb_pool, UserClassFullRefusesNonBlockingAndBlockingGetWaitsForAPut)
{
    std::vector<superbuf *> held;
    for (int i = 0; i < SB_CLASS_MAX; i++) {
        superbuf *s = get_early_sb_nonblock(sb_, -1);
        ASSERT_NE(s, nullptr) << i;
        held.push_back(s);
    }
    EXPECT_EQ(get_early_sb_nonblock(sb_, -1), nullptr);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), SB_CLASS_MAX);
    EXPECT_EQ(atomic_read(&sb_->nonblock_allocs), SB_CLASS_MAX);
    superbuf *none = held[0];
    EXPECT_EQ(get_early_sb(sb_, -1, SB_CLASS_USER, 1, 1, &none, 0), -1);
    EXPECT_EQ(none, nullptr);

    std::atomic<superbuf *> got{nullptr};
    std::thread t([&] {
        plat::module_scope scope(v3_);
        superbuf *s = nullptr;
        EXPECT_EQ(get_early_sb(sb_, -1, SB_CLASS_USER, 1, 0, &s, 0), 0);
        got = s;
    });
    EXPECT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&sb_->user_wait); }));
    EXPECT_EQ(got.load(), nullptr);
    put_early_sb(sb_, held.back());
    held.pop_back();
    ncx_test::join_idle(t);
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), SB_CLASS_MAX);
    EXPECT_EQ(sb_->alloc_waits, 1u); // the blocking get's wait, counted once
    held.push_back(got);
    for (superbuf *s : held)
        put_early_sb(sb_, s);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), 0);
}

// For the FTL class the last place is special: a reservation that brings the count to SB_CLASS_MAX
// returns only after another FTL record is put. A user-class put does not help, because the
// classes have separate counts and wait queues.
TEST_F(sb_pool, FtlReservationReachingTheCapReturnsOnlyAfterAnFtlPut)
{
    std::vector<superbuf *> held(SB_CLASS_MAX - 1);
    ASSERT_EQ(get_early_sb(sb_, -1, SB_CLASS_FTL, SB_CLASS_MAX - 1, 0, held.data(), 0), 0);
    superbuf *user = get(SB_CLASS_USER); // the other class does not count
    ASSERT_NE(user, nullptr);
    std::atomic<superbuf *> got{nullptr};
    std::thread t([&] {
        plat::module_scope scope(v3_);
        superbuf *s = nullptr;
        EXPECT_EQ(get_early_sb(sb_, -1, SB_CLASS_FTL, 1, 0, &s, 0), 0);
        got = s;
    });
    EXPECT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&sb_->ftl_wait); }));
    put_early_sb(sb_, user);
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_TRUE(waitqueue_active(&sb_->ftl_wait));
    put_early_sb(sb_, held.back());
    held.pop_back();
    ncx_test::join_idle(t);
    ASSERT_NE(got.load(), nullptr);
    put_early_sb(sb_, got);
    for (superbuf *s : held)
        put_early_sb(sb_, s);
    EXPECT_EQ(atomic_read(&sb_->ftl_cnt), 0);
    // A no-wait reservation beyond the cap is refused and leaves the count.
    EXPECT_EQ(reserve_early_sb(sb_, -1, SB_CLASS_FTL, SB_CLASS_MAX + 1, 1), -1);
    EXPECT_EQ(atomic_read(&sb_->ftl_cnt), 0);
}

// A request for several superbuffers that do not fit under its class's cap
// sleeps until enough come back (it does not spin), then takes them all.
TEST_F(sb_pool, RequestForSeveralThatDoNotFitSleepsUntilTheyDo)
{
    const struct {
        int cls, held, want;
    } cases[] = {{SB_CLASS_FTL, 500, 20}, {SB_CLASS_USER, SB_CLASS_MAX - 1, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        wait_queue_head_t *wq = c.cls == SB_CLASS_FTL ? &sb_->ftl_wait : &sb_->user_wait;
        atomic_t *count = c.cls == SB_CLASS_FTL ? &sb_->ftl_cnt : &sb_->user_cnt;
        std::vector<superbuf *> held((size_t)c.held);
        ASSERT_EQ(get_early_sb(sb_, -1, c.cls, c.held, 0, held.data(), 0), 0);
        std::vector<superbuf *> got((size_t)c.want);
        // Neither success (0) nor refusal (-1), so a call that has not stored its result would
        // show.
        std::atomic<int> rc{1};
        std::thread t([&] {
            plat::module_scope scope(v3_);
            rc = get_early_sb(sb_, -1, c.cls, c.want, 0, got.data(), 0);
        });
        EXPECT_TRUE(ncx_test::eventually([&] { return waitqueue_active(wq); }));
        // Enough come back (one more than fills the class: an FTL-class
        // reservation that fills it waits for a release); the request
        // takes them and nothing more.
        const int back = c.held + c.want - (SB_CLASS_MAX - 1);
        // For the user case back is (SB_CLASS_MAX - 1) + 2 - (SB_CLASS_MAX - 1) = 2, for the FTL
        // case 521 - SB_CLASS_MAX. Either way held - back + want comes to SB_CLASS_MAX - 1, the
        // count checked after the join.
        for (int i = 0; i < back; i++) {
            put_early_sb(sb_, held.back());
            held.pop_back();
        }
        ncx_test::join_idle(t);
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(atomic_read(count), SB_CLASS_MAX - 1);
        for (superbuf *s : got)
            put_early_sb(sb_, s);
        for (superbuf *s : held)
            put_early_sb(sb_, s);
        EXPECT_EQ(atomic_read(count), 0);
        // More than the class holds never fits: refused, even when it may wait.
        EXPECT_EQ(reserve_early_sb(sb_, -1, c.cls, SB_CLASS_MAX + 1, 0), -1);
        EXPECT_EQ(atomic_read(count), 0);
    }
}

TEST(sb_forced, CompletionBookkeeping)
{
    auto pool = std::make_unique<common_sb>();
    common_sb *sb_ = pool.get();
    auto dev = std::make_unique<dev_instance>();
    mp_ctr_grp ctrs{};
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&ctrs, 41), 0);
    dev->ctrs = &ctrs;
    // In the first case 3 forced less 2 handled leaves 1, and the deferred one keeps the pass from
    // counting as idle. With 1 forced, none handled and none deferred, the idle count goes from 4
    // to 5. The last case reaches 2000000, where waiting ends: forced is set to 0 instead of 2 and
    // the idle count starts again.
    const struct {
        int forced, handled, deferred;
        u32 idle_before;
        int forced_after;
        u32 idle_after;
        u64 resets;
    } cases[] = {
        {3, 2, 1, 0, 1, 0, 0},       {2, 5, 1, 0, 0, 0, 0}, // never below zero
        {1, 0, 0, 4, 1, 5, 0},                              // an idle forced pass
        {0, 0, 0, 4, 0, 4, 0},                              // nothing forced: not idle
        {3, 1, 0, 1999999, 0, 0, 1},                        // too many idle passes: reset
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.forced * 100 + c.handled);
        atomic_set(&sb_->forced, c.forced);
        atomic_set(&sb_->forced_handled, c.handled);
        sb_->idle_forced = c.idle_before;
        // The counter runs on from case to case, so the check below compares the increase.
        const u64 resets = mp_ctr_grp_get_val(&ctrs, DS_FORCED_COMP_RESETS);
        sb_forced_bookkeeping(dev.get(), sb_, c.deferred);
        EXPECT_EQ(atomic_read(&sb_->forced), c.forced_after);
        EXPECT_EQ(atomic_read(&sb_->forced_handled), 0);
        EXPECT_EQ(sb_->idle_forced, c.idle_after);
        // The drive's statistics count the resets.
        EXPECT_EQ(mp_ctr_grp_get_val(&ctrs, DS_FORCED_COMP_RESETS) - resets, c.resets);
    }
    atomic_set(&sb_->forced, 0);
    mp_ctr_grp_cleanup_ctrs(&ctrs);
}

TEST(sb_error_bits, LowestFlaggedGroup)
{
    // Group flags sit from bit 24 up. 0x0C000031 sets 26 and 27 and the lower wins, giving 2;
    // 0x01000000 is bit 24, group 0. The low bits do not matter, as 0x00000031 reports no error.
    int idx = -1;
    EXPECT_EQ(sb_has_error(0x00000031, &idx), 0);
    EXPECT_EQ(sb_has_error(0x0C000031, &idx), 1);
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(sb_has_error(0x01000000, &idx), 1);
    EXPECT_EQ(idx, 0);
}

} // namespace
} // namespace sb_test

namespace sb_test
{
namespace
{
TEST(sb_params, CompletionTimeOutIsAModuleParameterInTicks)
{
    // The entry is found by name in the module's table. It must point at comp_thr_to itself, or
    // setting the parameter would not reach the driver, and the default named in the text must
    // agree with the variable's value.
    const plat_module_param *found = nullptr;
    for (size_t i = 0; i < ncxv3::ncxv3_module_desc.nparams; i++)
        if (!strcmp(ncxv3::ncxv3_module_desc.params[i].name, "comp_thr_to"))
            found = &ncxv3::ncxv3_module_desc.params[i];
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, PLAT_PARAM_INT);
    EXPECT_EQ(found->addr, (void *)&ncxv3::comp_thr_to);
    EXPECT_NE(std::string(found->desc).find("ticks"), std::string::npos);
    EXPECT_NE(std::string(found->desc).find("default=50"), std::string::npos);
    EXPECT_EQ(ncxv3::comp_thr_to, 50);
}
} // namespace
} // namespace sb_test

// Superbuffers through the doorbell and back through the completion ring:
// the completion kinds, error entries, the ring's wrap and phase, card
// replies the host must not trust, the frozen state, a lost interrupt,
// concurrent submitters and the polling drain.
namespace sb_test
{
namespace
{
class sb_ring : public sb_pool
{
};

// Doorbell flags that ask for an early entry ahead of the final one; without either, the engine
// posts a single entry for the superbuffer.
constexpr u64 EARLY_COMMIT = SBE_DB_EARLY_COMMIT;
constexpr u64 EARLY_PROGRAM = SBE_DB_EARLY_PROGRAM;

// A command the engine refuses (an opcode it does not know): one error
// entry at level 5.
constexpr sb_cmd refused_cmd = {0x1000ull << 48, 0};

// By the time done reads 1 the pool must have finished with the superbuffer: most checks that
// follow do not wait, and an owner is free to put it back in its callback. Outstanding bit,
// pending count and state are therefore settled before the owner is called.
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
    // The completion thread may find the entry before the handler counts
    // the interrupt that announced it.
    EXPECT_TRUE(ncx_test::eventually(
        [&] { return __atomic_load_n(&sb_->intr_count, __ATOMIC_RELAXED) >= 1u; }));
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
        return sb_cmd{(u64)(512 - 1) | (u64)pos << 16 | (u64)0x40 << 24 | (u64)1 << 39 |
                          1ull << 41 | (u64)opcode << 48,
                      bus};
    };
    superbuf *s = get();
    owner o;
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
    // Sectors are 528 bytes here, so sector 1 begins with (528 * 13 + 1) mod 256 = 209 and sector
    // 0 with 1; mixing up the two is noticed.
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (u8)(i * 13 + 1);
    ASSERT_EQ(c.nand()->program(die, 0, 1, 1, page, 0).result, ncxcard::nand_result::ok);
    const u32 rd_word = ctl_regs(&pc_->controllers[0])->op_cmd_words[2];
    auto nand_read = [&](u32 row, u32 sector) {
        // Row and command share one word: bits 32 and up take the row, with 2 in its two highest
        // bits, and the low half takes the controller's read word together with the SRAM sector.
        // Rows count sectors, so page 1, sector 1 is 1 * spp + 1.
        u64 row_word = 1ull << 63 | (u64)(row | 2u << (L.row_width - 2)) << 32;
        return sb_cmd{0x08 | (u64)pos << 16 | 0x8400ull << 48, row_word | rd_word | sector};
    };
    ncx_dma_pool *pool = nullptr;
    ASSERT_EQ(ncx_dma_pool_create(pc_->pdev, 4096, 4096, 1, "t-sch-4K", &pool), 0);
    dma_pool_obj *out = ncx_dma_pool_get_obj(pool);
    const sb_cmd data_out = {(u64)(512 - 1) | (u64)pos << 16 | (u64)(2 * 132) << 24 | (u64)1 << 39 |
                                 1ull << 41 | 0x3400ull << 48,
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
        // Commands 2 and 3 are the reads of the unwritten page. The entries keep the order of the
        // commands, and the first error does not stop the second read.
        EXPECT_EQ(e.w[7] & SBE_EQE_IDX_MASK, 2 + i);
    }
    EXPECT_EQ(engine_->counters().nand_reads, 3u);
    put_early_sb(sb_, s);
    ncx_dma_pool_put_obj(pool, out);
    ncx_dma_pool_destroy(pc_->pdev, pool);
}

TEST_F(sb_ring, CompletionKindsByType)
{
    // Early entries come through as kind 1 and finals as 0. Where the type expects an early one
    // and none came, the single final is reported as 2. For non-EWT superbuffers g2_issued decides
    // this: with no early entry, set gives 2 and clear gives 0.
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

// The error queue has to be drained before the owner is called, or nerrs would read 0. The refused
// command is the third in group 1, so the entry carries group 1, index 2 and the superbuffer's
// number in word 7.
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
        sb_state_or(held, SB_STATE_SUBMITTED);
        atomic_inc(&sb_->pending);
        const u32 n = held->host.sb_num;
        // One entry more than the list can take, the last marked with 0xABCD in word 1. The list
        // must keep the first ones and count the overflow, so its last slot shows SBE_ST_REFUSED.
        std::vector<std::array<u32, 8>> errors(SB_ERRLIST_ENTRIES + 1, eqe_for(n, 1, 0));
        errors.back()[1] = 0xABCD; // the one too many
        // Bit 25 is the error flag of group 1. Without a flag the host would not read the error
        // queue for this completion.
        engine_->post_raw(errors, n << SBE_CE_SB_SHIFT | 1u << 25);
        ASSERT_TRUE(ncx_test::eventually([&] { return o.done == 1; }));
        EXPECT_EQ(o.nerrs, (int)SB_ERRLIST_ENTRIES);
        EXPECT_EQ(atomic_read(&sb_->errlist_overflows), 1);
        EXPECT_EQ(sb_err_list(held)[SB_ERRLIST_ENTRIES - 1].w[1], SBE_ST_REFUSED);
        put_early_sb(sb_, held);
    }
}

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
        {"early completion for a superbuffer nobody submitted",
         {},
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
            EXPECT_TRUE(
                ncx_test::eventually([&] { return atomic_read(&sb_->bad_entries) == dropped; }));
            EXPECT_TRUE(ncx_test::eventually([&] { return comp_seen.calls == before + 2; }));
        } else {
            dropped++;
            EXPECT_TRUE(
                ncx_test::eventually([&] { return atomic_read(&sb_->bad_entries) == dropped; }));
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
        // cmd_cnt says 33, which by itself would allow index 32; the index must also stay below
        // the 32 slots of a group.
        EXPECT_EQ(atomic_read(&sb_->bad_entries), dropped + 1);
        EXPECT_EQ(sb_state(s) & SB_STATE_ERROR, SB_STATE_ERROR);
        put_early_sb(sb_, s);
    }
}

// A final entry ends a superbuffer's use, so one for a record that is free means that host and
// card no longer agree. The driver stops: thread parked, device frozen, record still free and no
// owner called.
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

// The watchdog reads the bitmap, then each superbuffer's stamp: one that
// completed in between and was taken again has its header cleared, which
// is no sign of a card that stopped answering.
TEST_F(sb_ring, WatchdogIgnoresASuperbufferTakenAgainSinceTheBitmapWasRead)
{
    ncx_test::manual_clock clk;
    // The clock is now past the card time-out, so a stamp of 0 looks like a superbuffer left
    // unanswered since time zero. The watchdog must not judge by that age alone.
    clk.advance_ticks((u64)sb_card_timeout + HZ);
    superbuf *s = get(); // a new use: header cleared, stamp 0
    ASSERT_EQ(s->hdr.submit_ts, 0u);
    set_bit(s->host.sb_num, sb_->outstanding); // as the watchdog's earlier read saw it
    atomic_inc(&sb_->pending);
    sb_watch_card(dev_.get(), sb_);
    EXPECT_EQ(READ_ONCE(sb_->card_gone), 0u);
    EXPECT_FALSE(log_.contains("unanswered"));
    // Rung after the watchdog took the time: a stamp later than its "now".
    sb_state_or(s, SB_STATE_SUBMITTED);
    // The stamp is 1000 microseconds ahead of the current time. Taken as an unsigned difference,
    // now minus stamp would wrap to an enormous age and condemn a card that is answering, so a
    // later stamp has to count as recent.
    s->hdr.submit_ts = vmk_GetTimerCycles() + vmk_TimerUSToTC(1000);
    sb_watch_card(dev_.get(), sb_);
    EXPECT_EQ(READ_ONCE(sb_->card_gone), 0u);
    // The marks were set by hand and no completion will come to clear them, so they are undone
    // before the put.
    sb_state_clear(s, SB_STATE_SUBMITTED);
    clear_bit(s->host.sb_num, sb_->outstanding);
    atomic_dec(&sb_->pending);
    put_early_sb(sb_, s);
}

TEST_F(sb_ring, LostInterruptIsCaughtByTheIdleTimeOut)
{
    start_threads();
    u32 t0 = (u32)atomic_read(&dev_->comp_thr_timeouts);
    // The entry reaches the ring but no interrupt announces it, so the completion thread finds it
    // when its wait times out. The time-out count may already be above zero, hence the comparison
    // with t0.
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
    // Nothing is consumed although the tail has moved by one: the entry's phase still differs from
    // sb_->phase. Going by the tail alone would take an entry of the last lap for a new one.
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
                // Owners sit behind pointers because push_back may move the vector's elements
                // while a superbuffer still holds the owner's address.
                mine.push_back(std::make_unique<owner>());
                owner *o = mine.back().get();
                o->put_back = true;
                u32 tag = i % 3 == 0 ? SB_TYPE_DW_COMMIT : SB_TYPE_READ;
                fill(s, tag, o,
                     i % 5 == 0 ? std::vector<sb_cmd>{{0, 0}, refused_cmd}
                                : std::vector<sb_cmd>{{0, 0}});
                ASSERT_EQ(submit(s, tag == SB_TYPE_DW_COMMIT ? EARLY_COMMIT : 0), 0);
            }
            for (auto &o : mine) {
                ASSERT_TRUE(ncx_test::eventually([&] { return o->done == 1; }));
            }
            for (int i = 0; i < each; i++)
                EXPECT_EQ(mine[i]->nerrs, i % 5 == 0 ? 1 : 0);
            // An ASSERT that fails returns from the thread before this, so the total also proves
            // that the threads got to the end.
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

// The DMA object pool on a model card's device.
namespace sb_test
{
namespace
{
using namespace ncxv3;

// Pools are made against a model card's PCI device, so a test can have the card itself read an
// object by its bus address. make and destroy enter the module's scope for the call, and a test
// destroys the pools it makes.
class dma_pool : public bringup_test::bringup
{
  protected:
    void SetUp() override
    {
        bringup::SetUp();
        ASSERT_NE(add_card(), nullptr);
        pdev_ = cards_[0]->pdev();
    }
    void TearDown() override
    {
        // The misalignment is a setting of the platform layer and not of one pool, so it is
        // cleared here, or the next test's mappings would be shifted too.
        plat::dma_set_misalign(0);
        bringup::TearDown();
    }
    ncx_dma_pool *make(u32 count, u32 size = 4096, u32 align = 4096, const char *name = "a-sch-4K")
    {
        plat::module_scope scope(v3_);
        ncx_dma_pool *p = nullptr;
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value; on
        // failure p is returned as the call left it.
        EXPECT_EQ(ncx_dma_pool_create(pdev_, size, align, count, name, &p), 0);
        return p;
    }
    void destroy(ncx_dma_pool *p)
    {
        plat::module_scope scope(v3_);
        ncx_dma_pool_destroy(pdev_, p);
    }
    static std::string stats(ncx_dma_pool *p)
    {
        char buf[1024];
        seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        ncx_dma_pool_get_stats(p, &m);
        return std::string(buf, m.count);
    }
    pci_dev *pdev_ = nullptr;
};

// A set bit is a free object. 600 objects fill nine words (576) and leave 24 bits in the tenth,
// hence 0xffffff. Taking object 0 clears bit 0, so the last word printed ends in e: the words are
// printed from the highest down.
TEST_F(dma_pool, BitmapWordsAndStatistics)
{
    ncx_dma_pool *p = make(600);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bitmap[9], 0xffffffull);
    for (int w = 0; w < 9; w++)
        EXPECT_EQ(p->bitmap[w], ~0ull);
    dma_pool_obj *o = ncx_dma_pool_get_obj(p);
    EXPECT_EQ(o->index, 0u);
    EXPECT_EQ(stats(p), "Pool Name      : a-sch-4K\n"
                        "   Object Size : 4096\n"
                        "   Num Objects : 600\n"
                        "   Bitmap      : ffffff ffffffffffffffff ffffffffffffffff "
                        "ffffffffffffffff ffffffffffffffff ffffffffffffffff ffffffffffffffff "
                        "ffffffffffffffff ffffffffffffffff fffffffffffffffe\n");
    ncx_dma_pool_put_obj(p, o);
    destroy(p);

    // 128 is a multiple of 64, so there is no partly used last word. A mask made from 128 % 64 = 0
    // bits would leave word 1 with nothing free.
    p = make(128);
    EXPECT_EQ(p->bitmap[0], ~0ull);
    EXPECT_EQ(p->bitmap[1], ~0ull);
    destroy(p);
    ncx_dma_pool_get_stats(nullptr, nullptr); // nothing to print
}

// The lowest free index is handed out, not the one freed first: with 4 and then 0 put back, the
// next get returns 0.
TEST_F(dma_pool, LowestIndexFirstAndExhaustion)
{
    ncx_dma_pool *p = make(5);
    dma_pool_obj *o[5];
    for (u32 i = 0; i < 5; i++) {
        o[i] = ncx_dma_pool_get_obj(p);
        ASSERT_NE(o[i], nullptr);
        EXPECT_EQ(o[i]->index, i);
        EXPECT_EQ(o[i]->dma_addr % 4096, 0u);
    }
    EXPECT_EQ(ncx_dma_pool_get_obj(p), nullptr);
    ncx_dma_pool_put_obj(p, o[2]);
    EXPECT_EQ(ncx_dma_pool_get_obj(p), o[2]);
    ncx_dma_pool_put_obj(p, o[4]);
    ncx_dma_pool_put_obj(p, o[0]);
    EXPECT_EQ(ncx_dma_pool_get_obj(p), o[0]);
    // Object 4 went back earlier and was not taken again; putting it twice would abort.
    for (u32 i : {0u, 1u, 2u, 3u})
        ncx_dma_pool_put_obj(p, o[i]);
    destroy(p);
}

TEST_F(dma_pool, LongNameIsCut)
{
    ncx_dma_pool *p = make(1, 4096, 4096, "a-very-long-zone-name-sch-4K");
    // The kept name is 15 characters and a terminator; the rest is dropped without an error.
    EXPECT_STREQ(p->name, "a-very-long-zon");
    EXPECT_NE(stats(p).find("Pool Name      : a-very-long-zon\n"), std::string::npos);
    destroy(p);
}

TEST_F(dma_pool, AlignmentByReallocation)
{
    ncx_dma_pool *p = make(2);
    EXPECT_EQ(p->objs[0].slack, 0u);
    EXPECT_EQ(p->objs[0].offset, 0u);
    destroy(p);

    // Mappings now start 512 bytes past a 4096 boundary. The objects are made with 4096 bytes of
    // slack and moved up by 4096 - 512 = 3584, which brings them to the next boundary.
    plat::dma_set_misalign(512);
    p = make(2);
    for (u32 i = 0; i < 2; i++) {
        const dma_pool_obj &o = p->objs[i];
        EXPECT_EQ(o.slack, 4096u);
        EXPECT_EQ(o.offset, 4096u - 512);
        EXPECT_EQ(o.dma_addr % 4096, 0u);
    }
    // The card reaches the object at its aligned bus address.
    memset(p->objs[1].addr, 0x5A, 4096);
    u8 seen[8] = {};
    // Reads the last 8 bytes of the object, 4088 to 4095, to show that the host and bus addresses
    // were moved by the same amount and that the mapping reaches to the end.
    EXPECT_EQ(cards_[0]->dma_read(p->objs[1].dma_addr + 4088, seen, 8), 0);
    EXPECT_EQ(seen[7], 0x5A);
    destroy(p);
}

// Bad arguments are refused before the result is written, so p keeps its old value: null device,
// null name, no objects, an alignment of 3000 that is not a power of two, and no place for the
// result. Running out of memory part way sets it to null instead.
TEST_F(dma_pool, BadArgumentsAndExhaustedMemory)
{
    plat::module_scope scope(v3_);
    ncx_dma_pool *p = (ncx_dma_pool *)this; // must stay unwritten on -22
    EXPECT_EQ(ncx_dma_pool_create(nullptr, 4096, 4096, 1, "x", &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 1, nullptr, &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 0, "x", &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 3000, 1, "x", &p), -EINVAL);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 1, "x", nullptr), -EINVAL);
    EXPECT_EQ(p, (ncx_dma_pool *)this);
    // The third mapping fails: what was made is released.
    plat::fault_arm("dma_map_single", 1, 2);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 8, "x", &p), -ENOMEM);
    EXPECT_EQ(p, nullptr);
    // Misaligned: the second object's larger mapping fails.
    plat::dma_set_misalign(512);
    // Three mappings succeed and the fourth fails: object 0 takes two, the first try and the
    // larger one, then object 1's first try passes and its larger one does not.
    plat::fault_arm("dma_map_single", 1, 3);
    EXPECT_EQ(ncx_dma_pool_create(pdev_, 4096, 4096, 4, "x", &p), -ENOMEM);
    EXPECT_EQ(p, nullptr);
    plat::fault_clear();
}

// EXPECT_DEATH runs its statement in a child process, so the pool here is not changed by the
// aborts and can go on to the next case. The matched text is the source name in the abort message.
TEST_F(dma_pool, MisuseIsCaught)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    ncx_dma_pool *p = make(3);
    dma_pool_obj *o = ncx_dma_pool_get_obj(p);
    EXPECT_DEATH(ncx_dma_pool_destroy(pdev_, p), "ncx_dma_pool.cc");
    ncx_dma_pool_put_obj(p, o);
    EXPECT_DEATH(ncx_dma_pool_put_obj(p, o), "ncx_dma_pool.cc");
    dma_pool_obj foreign = *o;
    // Indexes run from 0 to 2 in a pool of three, so 3 is the first outside it.
    foreign.index = 3;
    EXPECT_DEATH(ncx_dma_pool_put_obj(p, &foreign), "ncx_dma_pool.cc");
    destroy(p);
}

} // namespace
} // namespace sb_test

// The MPSC queue and the deferred queues.
namespace sb_test
{
namespace
{
using namespace ncxv3;

// The queue links items through the node inside them. producer and seq let the consumer check the
// order, and because they come first, the node's address is not the item's.
struct item {
    int producer = 0, seq = 0;
    mpscq_node node;
};
// Null has to be passed through, because container_of would subtract the node's offset from it and
// give a pointer that is not null.
item *of(mpscq_node *n)
{
    return n ? container_of(n, item, node) : nullptr;
}

// Items come out in the order of the appends, including one added between takes. Taking the last
// item brings the stub node back as the head, and a node may be appended again as soon as it has
// been taken.
TEST(mpsc_queue, EmptyOneAndOrder)
{
    mpscq q;
    ASSERT_EQ(mpscq_init(&q), 0);
    EXPECT_EQ(mpscq_take(&q), nullptr);
    item a, b, c;
    mpscq_append(&q, &a.node);
    EXPECT_EQ(of(mpscq_take(&q)), &a);
    EXPECT_EQ(q.head.load(), &q.stub); // empty again
    EXPECT_EQ(mpscq_take(&q), nullptr);
    mpscq_append(&q, &a.node);
    mpscq_append(&q, &b.node);
    EXPECT_EQ(of(mpscq_take(&q)), &a);
    mpscq_append(&q, &c.node);
    EXPECT_EQ(of(mpscq_take(&q)), &b);
    EXPECT_EQ(of(mpscq_take(&q)), &c);
    EXPECT_EQ(mpscq_take(&q), nullptr);
    // The starting values are non-zero, so the sum of 0 shows that the call overwrote the three
    // fields.
    mpscq_stat st{1, 2, 3};
    mpscq_get_stat(&q, &st);
    EXPECT_EQ(st.enq + st.deq + st.spins, 0u);
    mpscq_cleanup(&q);
}

// Producers append while the consumer takes; the queue often runs down to
// its last element, so takes race the appends that follow it.
TEST(mpsc_queue, ProducersAgainstTheConsumer)
{
    const int producers = 3, each = ncx_test::stress(20000);
    mpscq q;
    mpscq_init(&q);
    // The queue holds pointers into these arrays, so they are made before the threads start and do
    // not move while these run.
    std::vector<std::unique_ptr<item[]>> items;
    for (int p = 0; p < producers; p++)
        items.emplace_back(new item[each]);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([&, p] {
            for (int i = 0; i < each; i++) {
                items[p][i].producer = p;
                items[p][i].seq = i;
                mpscq_append(&q, &items[p][i].node);
            }
        });
    // Order is checked per producer and not between producers, so each has its own next expected
    // number.
    std::vector<int> next(producers, 0);
    int got = 0;
    while (got < producers * each) {
        item *it = of(mpscq_take(&q));
        // Null may mean just that the producers are behind; the loop ends by the count and not by
        // an empty queue.
        if (!it) continue;
        ASSERT_EQ(it->seq, next[it->producer]) << "producer " << it->producer;
        next[it->producer]++;
        got++;
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(mpscq_take(&q), nullptr);
    EXPECT_EQ(q.head.load(), &q.stub);
}

// Three superbuffers numbered 10, 11 and 12, each with an object pointing back to it: the
// superbuffer queues take the first, the data-unit queues the second. They are members of the
// fixture, and TearDown drops what is still queued before they go.
class deferred_queues : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        q_ = (defq_state *)kzalloc(sizeof(defq_state), GFP_KERNEL);
        init_defq(q_);
        for (u32 i = 0; i < 3; i++) {
            sbs_[i].host.sb_num = 10 + i;
            sbs_[i].hdr.state = SB_STATE_ALLOC;
            objs_[i].sb = &sbs_[i];
        }
    }
    void TearDown() override
    {
        // May come after a test has already called deinit_defq, so a second call has to find
        // nothing to do.
        deinit_defq(q_);
        kfree(q_);
    }
    defq_state *q_ = nullptr;
    superbuf sbs_[3] = {};
    sbobj objs_[3] = {};
};

// Adding 0 and 1 at the end and 2 at the front gives the order 2, 0, 1. The threshold is reached
// with the second entry, and type 7, which has none, stays at 0.
TEST_F(deferred_queues, SuperbufferQueues)
{
    EXPECT_EQ(defq_dequeue(q_, 0, 2), nullptr);
    EXPECT_EQ(is_defq_empty(q_, 0, 2), 1);
    EXPECT_EQ(defqs_empty(q_, 0), 1);
    defq_enqueue_end(q_, &sbs_[0], 0, 2);
    EXPECT_EQ(defq_threshold_hit(q_, 0, 2), 0);
    defq_enqueue_end(q_, &sbs_[1], 0, 2);
    EXPECT_EQ(defq_threshold_hit(q_, 0, 2), 1);
    EXPECT_EQ(defq_threshold_hit(q_, 0, 7), 0);
    defq_enqueue_front(q_, &sbs_[2], 0, 2);
    EXPECT_EQ(atomic64_read(&q_->type_total[0][2]), 3);
    EXPECT_EQ(defq_dequeue(q_, 0, 2), &sbs_[2]);
    EXPECT_EQ(defq_dequeue(q_, 0, 2), &sbs_[0]);
    // defqs_empty looks at the types under index 0 together, so one superbuffer left is enough to
    // make it 0.
    EXPECT_EQ(defqs_empty(q_, 0), 0);
    EXPECT_EQ(defq_dequeue(q_, 0, 2), &sbs_[1]);
    EXPECT_EQ(defqs_empty(q_, 0), 1);
    defq_enqueue_end(q_, &sbs_[0], 0, 1);
    deinit_defq(q_); // drops what is queued
    EXPECT_EQ(is_defq_empty(q_, 0, 1), 1);
    EXPECT_EQ(atomic64_read(&q_->type_total[0][1]), 0);
}

TEST_F(deferred_queues, DataUnitQueuesAndDump)
{
    EXPECT_EQ(is_du_queue_thresh(q_), 0);
    enqueue_du_tail(q_, &objs_[0], 5);
    enqueue_du_tail(q_, &objs_[1], 5);
    enqueue_du_head(q_, &objs_[2], 5);
    EXPECT_EQ(is_du_queue_thresh(q_), 1);
    EXPECT_EQ(is_du_queue_empty(q_, 5), 0);
    EXPECT_EQ(is_du_queue_empty(q_, 6), 1);
    char buf[512];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    // The dump walks from the head and numbers the entries by position, so sbobj 0 is the one put
    // in front, with superbuffer 12.
    dump_duq(q_, 5, &m);
    EXPECT_EQ(std::string(buf, m.count), "du 5 sbobj 0 sb 12 op 2 \n"
                                         "du 5 sbobj 1 sb 10 op 2 \n"
                                         "du 5 sbobj 2 sb 11 op 2 \n");
    EXPECT_EQ(dequeue_du_queue(q_, 5), &objs_[2]);
    EXPECT_EQ(dequeue_du_queue(q_, 5), &objs_[0]);
    EXPECT_EQ(dequeue_du_queue(q_, 5), &objs_[1]);
    EXPECT_EQ(dequeue_du_queue(q_, 5), nullptr);
    // A running total of what was queued: the takes do not lower it, while the threshold check
    // does go back to 0.
    EXPECT_EQ(atomic_read(&q_->du_total[5]), 3);
    EXPECT_EQ(is_du_queue_thresh(q_), 0);
}

} // namespace
} // namespace sb_test
