// The superbuffer pool: set-up against the controller, the reservation
// classes, the free lists, re-initialisation and release.
#include <cstring>
#include <thread>

#include "plat/sched.h"
#include "sb_fixture.h"
#include "test_support.h"

namespace sb_test
{
namespace
{

u64 reg(bringup_test::bringup *, ncxcard::gen3_card &c, u64 off)
{
    return c.regs().peek(off, 8);
}

// After set-up the card's base registers must hold the bus addresses of the memory that the pool
// reaches through its host pointers; if the two differed, the card would write where the host does
// not look. Group registers are 8 bytes apart, so group 17 is at SBE_REG_GROUP_BASE + 136.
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
        // 0x1FF has bit 7 (0x80) set among others. The expected 0x17F is 0x1FF less 0x80, so
        // set-up must clear that one bit and leave its neighbours as they were.
        pdh_write_firmware_control(pc_, 0x1FF);
        dev_instance other{};
        other.card = pc_;
        common_sb *again = init_common_sb(&other);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(pdh_read_firmware_control(pc_), 0x17Fu);
        deinit_common_sb(nullptr, again);
    }
    {
        plat::module_scope scope(v3_);
        void *ring = pc_->hal.respq_copy;
        pc_->hal.respq_copy = nullptr; // the port layer has no ring to give
        dev_instance other{};
        other.card = pc_;
        // A failed set-up returns null and leaves sb_pool null too, so the device has no pointer
        // to a half-made pool. EXPECT carries on after a failure; an ASSERT would return here and
        // leave respq_copy null for the fixture's pool.
        EXPECT_EQ(init_common_sb(&other), nullptr);
        EXPECT_EQ(other.sb_pool, nullptr);
        pc_->hal.respq_copy = ring;
    }
}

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
    // A record's number is 64 times its list plus its bit in that list's map word, so three turns
    // at bit 0 give 0, 64 and 128.
    EXPECT_EQ(s[1]->host.sb_num, 64u);
    EXPECT_EQ(s[2]->host.sb_num, 128u);
    for (superbuf *x : s)
        put_early_sb(sb_, x);
    EXPECT_EQ(atomic_read(&sb_->ftl_cnt), 0);
    for (u32 k = 0; k < 3; k++)
        EXPECT_EQ(sb_->free_map[k], ~0ul);
    {
        superbuf *s = sb_by_num(sb_, 70);
        // Record 70 is list 1, bit 6 (1 * 64 + 6). The test takes it by hand, so it must make the
        // changes a get would: map bit cleared, class counted, class and state set. The put then
        // finds a consistent record to undo.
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
        // The search starts at list 5, which has nothing free. Record 9 is list 0, bit 9, so the
        // search falls back to list 0 and does not step on to list 6, whose first free record
        // would be 384.
        sb_->rr_list = 5;
        superbuf *s = get();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->host.sb_num, 9u);
        sb_->free_map[5] = ~0ul;
        put_early_sb(sb_, s);
        sb_->free_map[0] = ~0ul;
    }
}

// The last argument of reserved_sb_init chooses what happens to the contents: 0 keeps the commands
// and the companion bytes, 1 clears them. In both cases the generation goes up by one.
TEST_F(sb_pool, ReinitialisationKeepsOrClearsTheRecord)
{
    superbuf *s = get();
    ASSERT_NE(s, nullptr);
    u64 gen = s->hdr.generation;
    s->cmds[5].q1 = 0x1234;
    memset(s->host.companion, 0xAB, 16);
    s->hdr.sb_type_tag = SB_TYPE_ERASE;
    sb_scratch(s)->err_count = 7;
    reserved_sb_init(sb_, s, s->host.sb_num, SB_CLASS_USER, 0);
    EXPECT_EQ(s->cmds[5].q1, 0x1234u);
    EXPECT_EQ(((u8 *)s->host.companion)[3], 0xAB);
    EXPECT_EQ(s->hdr.sb_type_tag, 0u);
    EXPECT_EQ(s->hdr.generation, gen + 1);
    EXPECT_EQ(sb_scratch(s)->err_count, 0u);
    EXPECT_EQ(sb_state(s), SB_STATE_ALLOC);
    // A get leaves the count at 1, and re-initialisation adds to it instead of setting it.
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
        // A number past the pool's end must be refused before anything changes: no doorbell, no
        // pending count, state still allocated. 1023 is a valid number, so 1024 tests the edge.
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
    // Preset to a real record, so that the null check below shows that the refused call wrote to
    // the array.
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
    // The put must come after the other thread has gone to sleep, otherwise its get could find
    // room at once and the wait would go untested.
    EXPECT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&sb_->user_wait); }));
    EXPECT_EQ(got.load(), nullptr);
    put_early_sb(sb_, held.back());
    held.pop_back();
    ncx_test::join_idle(t);
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), SB_CLASS_MAX);
    held.push_back(got);
    for (superbuf *s : held)
        put_early_sb(sb_, s);
    EXPECT_EQ(atomic_read(&sb_->user_cnt), 0);
}

TEST_F(sb_pool, FtlReservationReachingTheCapReturnsOnlyAfterAnFtlPut)
{
    // One below the cap. An FTL reservation that brings the count to exactly SB_CLASS_MAX waits
    // for an FTL release, whereas the user class can be filled to the cap without waiting.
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

TEST(sb_forced, CompletionBookkeeping)
{
    auto pool = std::make_unique<common_sb>();
    common_sb *sb_ = pool.get();
    // Handled completions are taken off the forced count: 3 - 2 leaves 1, and 2 - 5 is held at 0.
    // With something forced and nothing deferred a pass counts as idle, so 4 becomes 5. At 1999999
    // + 1 the waiting ends: forced goes to 0 instead of 3 - 1 = 2, the idle count restarts and one
    // reset is recorded.
    const struct {
        int forced, handled, deferred;
        u32 idle_before;
        int forced_after;
        u32 idle_after;
        u64 resets;
    } cases[] = {
        {3, 2, 1, 0, 1, 0, 0},
        {2, 5, 1, 0, 0, 0, 0},        // never below zero
        {1, 0, 0, 4, 1, 5, 0},        // an idle forced pass
        {0, 0, 0, 4, 0, 4, 0},        // nothing forced: not idle
        {3, 1, 0, 1999999, 0, 0, 1}, // too many idle passes: reset
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.forced * 100 + c.handled);
        atomic_set(&sb_->forced, c.forced);
        atomic_set(&sb_->forced_handled, c.handled);
        sb_->idle_forced = c.idle_before;
        sb_->force_wakeup_resets = 0;
        sb_forced_bookkeeping(sb_, c.deferred);
        EXPECT_EQ(atomic_read(&sb_->forced), c.forced_after);
        EXPECT_EQ(atomic_read(&sb_->forced_handled), 0);
        EXPECT_EQ(sb_->idle_forced, c.idle_after);
        EXPECT_EQ(sb_->force_wakeup_resets, c.resets);
    }
    atomic_set(&sb_->forced, 0);
}

TEST(sb_error_bits, LowestFlaggedGroup)
{
    // Error flags start at bit 24, one per group. 0x0C000031 has bits 26 and 27 set, so the lowest
    // group is 26 - 24 = 2; the low bits 0x31 are no error flags.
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
