// The port submodule: callback slots, services and the module on model cards.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "port_main_fixture.h"
#include "card/gen3_i2c.h"
#include "card/gen3_timers.h"
#include "fmm_mgmt.h"
#include "port_mgmt.h"
#include "port_regs.h"
#include "enor.h"
#include "card/nor_flash.h"

// The upper layer's callback slots: registration runs init for every ready
// card of the gateway list, one thread each, and waits for them.
namespace
{
using namespace ncx_test;

// Exercises the port submodule at three depths. The callback tests register init and cleanup
// functions against hand-described cards on the gateway list, the service tests call functions
// that read card state or a ring in plain memory, and the module tests load the driver on model
// cards and change registers behind its back. The callback tests share file-level state with the
// threads running record_init: `hold` keeps them inside, `entered` and `calls` report what
// happened. The fixture resets that state before a test, and `calls` is read without its lock only
// after registration has returned.
struct call {
    u32 drive_id;
    port_card *card;
    void *data;
    bool on_caller; // ran in the registering thread
};

std::mutex calls_lock;
std::vector<call> calls;
std::thread::id caller;
std::atomic<bool> hold{false};
std::atomic<int> entered{0};
std::atomic<bool> card_stopped{false}, saw_stopped{false};
int fail_drive = -1;

// Stands in for the upper layer's init. It reports its arrival, stays inside while `hold` is set,
// then notes whether the card was stopped in the meantime and records the call. It can run in
// several threads at once, so the vector is appended under `calls_lock`.
int record_init(u32 drive_id, port_card *card, void *data)
{
    // Counted before the wait, so that a test can see a thread inside the callback while `hold`
    // still keeps it there.
    entered++;
    while (hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read after the wait. A stop that got in while this callback was held is therefore noticed,
    // which a check on entry would miss.
    if (card_stopped) saw_stopped = true;
    std::lock_guard<std::mutex> g(calls_lock);
    calls.push_back({drive_id, card, data, std::this_thread::get_id() == caller});
    // With `fail_drive` at its reset value of -1 no listed drive matches, so the callback succeeds
    // unless a test names a drive to fail.
    return (int)drive_id == fail_drive ? -EIO : 0;
}

// Differs from record_init by address and leaves no record, so a test can tell which of two
// callbacks the slot holds.
int other_init(u32, port_card *, void *)
{
    return 0;
}

int record_cleanup(u32)
{
    return 0;
}

// Fixture for registration on hand-described cards. It owns the cards, puts them on the global
// gateway list and sets up the semaphores that the registration code takes, since the tests call
// that code directly.
class port_callbacks : public common_module
{
  protected:
    void SetUp() override
    {
        common_module::SetUp();
        // One permit makes each semaphore work as a mutex, and a fresh start keeps a permit count
        // left by an earlier test from reaching this one.
        sema_init(&port_callback_mutex, 1);
        for (semaphore &s : port_config_mutex)
            sema_init(&s, 1);
        calls.clear();
        // The id of the test's own thread, against which record_init sets `on_caller`. A test that
        // registers from a helper thread gets false there even for an inline call.
        caller = std::this_thread::get_id();
        hold = false;
        entered = 0;
        card_stopped = saw_stopped = false;
        fail_drive = -1;
    }

    void TearDown() override
    {
        // The slots are global. A callback left in one would make the next test's first
        // registration fail with -EEXIST.
        tsr_nand_chip_unregister_init_callback();
        tsr_nand_chip_unregister_cleanup_callback();
        // The gateway list holds raw pointers, so the cards must leave it before the fixture's
        // destructor frees them with `cards_`.
        for (auto &c : cards_)
            fc_remove_gateway(c.get());
        common_module::TearDown();
    }

    // Describes a one-controller card and lists it under `id`. `ready` is set before the card goes
    // on the list, and a registration passes over cards that are not ready. The returned pointer
    // stays valid when `cards_` grows, because the vector moves the owning pointers and not the
    // cards.
    port_card *list_card(u32 id, bool ready)
    {
        cards_.push_back(described_card(id, 1, 0x01000000));
        port_card *c = cards_.back().get();
        c->ready = ready;
        EXPECT_EQ(fc_add_gateway(id, c), 0);
        return c;
    }

    std::vector<std::unique_ptr<port_card>> cards_;
};

TEST_F(port_callbacks, SlotsTakeOneCallbackEach)
{
    int data;
    EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, &data), 0);
    // No card is listed in this test, so filling the slot calls nothing.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(tsr_nand_chip_register_init_callback(other_init, nullptr), -EEXIST);
    // The slot is taken at this point, yet the answer is -EINVAL and not -EEXIST: a null callback
    // is refused before the slot is looked at.
    EXPECT_EQ(tsr_nand_chip_register_init_callback(nullptr, nullptr), -EINVAL);
    // The two refused registrations must leave both the first callback and its data pointer in
    // place.
    EXPECT_EQ(sch_callbacks.init_callback, record_init);
    EXPECT_EQ(sch_callbacks.init_callback_data, &data);

    EXPECT_EQ(tsr_nand_chip_register_cleanup_callback(nullptr), -EINVAL);
    EXPECT_EQ(tsr_nand_chip_register_cleanup_callback(record_cleanup), 0);
    // The same function a second time is refused too, so registering is not idempotent and needs
    // an unregister in between.
    EXPECT_EQ(tsr_nand_chip_register_cleanup_callback(record_cleanup), -EEXIST);

    tsr_nand_chip_unregister_init_callback();
    tsr_nand_chip_unregister_cleanup_callback();
    EXPECT_EQ(sch_callbacks.init_callback, nullptr);
    EXPECT_EQ(sch_callbacks.cleanup_callback, nullptr);
    EXPECT_EQ(tsr_nand_chip_register_init_callback(other_init, nullptr), 0);

    // Without memory the registration fails before it looks at the callback.
    tsr_nand_chip_unregister_init_callback();
    plat::fault_arm("kmalloc");
    EXPECT_EQ(tsr_nand_chip_register_init_callback(nullptr, nullptr), -ENOMEM);
}

TEST_F(port_callbacks, ASignalEndsTheWaitForTheMutex)
{
    // Holding the mutex here forces both registrations in the helper thread onto the waiting path.
    down(&port_callback_mutex);
    std::atomic<task_struct *> task{nullptr};
    std::atomic<bool> go{false};
    int init_rc = 0, cleanup_rc = 0;
    std::thread t([&] {
        task = current;
        // The thread publishes its task and then spins, so the signal is already pending when the
        // first registration starts to wait. Without this step the signal could arrive after that
        // call was over.
        while (!go.load())
            std::this_thread::yield();
        init_rc = tsr_nand_chip_register_init_callback(record_init, nullptr);
        cleanup_rc = tsr_nand_chip_register_cleanup_callback(record_cleanup);
    });
    ASSERT_TRUE(eventually([&] { return task.load() != nullptr; }));
    plat::send_signal(task.load());
    go = true;
    t.join();
    up(&port_callback_mutex);
    EXPECT_EQ(init_rc, -EINTR);
    // The second call is interrupted as well: the signal stays pending after the first -EINTR, so
    // one signal ends both waits.
    EXPECT_EQ(cleanup_rc, -EINTR);
    EXPECT_EQ(sch_callbacks.init_callback, nullptr);
    EXPECT_EQ(sch_callbacks.cleanup_callback, nullptr);
}

TEST_F(port_callbacks, ReadyCardsRunInThreadsAndFailuresAreLogged)
{
    port_card *a = list_card(0, true);
    port_card *d = list_card(3, true);
    // The card that is not ready. It is on the list but must not appear among the calls, which
    // leaves three calls for four cards.
    list_card(4, false);
    port_card *f = list_card(5, true);
    fail_drive = 3;
    int data;
    plat::log_capture cap;
    int threads_before = plat::kthread_live_count();
    // Registration still returns 0 although drive 3's init fails. A failing card is only logged
    // and does not undo the registration or stop the other cards.
    EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, &data), 0);

    ASSERT_EQ(calls.size(), 3u);
    // The threads finish in any order, so the records are sorted by drive before they are compared
    // with the expected list.
    std::sort(calls.begin(), calls.end(),
              [](const call &x, const call &y) { return x.drive_id < y.drive_id; });
    const port_card *want[] = {a, d, f};
    const u32 ids[] = {0, 3, 5};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(calls[i].drive_id, ids[i]);
        EXPECT_EQ(calls[i].card, want[i]);
        EXPECT_EQ(calls[i].data, &data);
        EXPECT_FALSE(calls[i].on_caller);
    }
    // described_card names a drive 'a' plus its id, so drive 3 is 'd', and -EIO prints as -5.
    EXPECT_TRUE(cap.contains("Initialization of higher layers of ncxport for drive 'd' failed. "
                             "rc=-5"));
    EXPECT_EQ(cap.count("Initialization of higher layers"), 1u);
    // The count is back at its old value as soon as registration returns, so the init threads have
    // ended by then and not merely finished their callbacks.
    EXPECT_EQ(plat::kthread_live_count(), threads_before);
}

TEST_F(port_callbacks, AFailedThreadMakesTheRestInline)
{
    list_card(1, true);
    list_card(2, true);
    list_card(7, true);
    // Drive 1's thread is still created and the failure hits drive 2. Drive 7 then runs inline as
    // well, although the fault was armed with a count: after one failure no further thread is
    // tried.
    plat::fault_arm("kthread_create:init_callback_thread", 1, 1);
    EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, nullptr), 0);

    ASSERT_EQ(calls.size(), 3u);
    // Drive 1 got its thread; 2 and 7 ran in the caller, in that order.
    std::vector<u32> inline_ids;
    for (const call &c : calls)
        if (c.on_caller)
            inline_ids.push_back(c.drive_id);
        else
            EXPECT_EQ(c.drive_id, 1u);
    // Compared without sorting. Inline calls are recorded one after another by a single thread, so
    // this also checks that they follow the order of the list.
    EXPECT_EQ(inline_ids, (std::vector<u32>{2, 7}));
}

TEST_F(port_callbacks, RegistrationWaitsForEveryThread)
{
    // Two cards, so that the wait has to cover more than one thread.
    list_card(0, true);
    list_card(1, true);
    hold = true;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, nullptr), 0);
        returned = true;
    });
    // Both init threads are in the callback, so the registration is
    // waiting for them; a fixed sleep let a slow start take the mutex first
    // and hang the join.
    EXPECT_TRUE(eventually([&] { return entered.load() == 2; }));
    // Both callbacks are held, so a registration that had already returned would not have waited
    // for them.
    EXPECT_FALSE(returned.load());
    // A second registration waits for the first to end.
    const int busy = down_trylock(&port_callback_mutex);
    // down_trylock returns 1 when the semaphore is busy and 0 when it took it. This is an EXPECT
    // because an early exit would leave the helper thread unjoined and the callbacks held.
    EXPECT_EQ(busy, 1);
    // If the trylock did take the mutex, the permit goes back at once, so that a failed check here
    // does not also spoil the one after the join.
    if (busy == 0) up(&port_callback_mutex);
    // Must come before the join: the registration cannot return while its init threads spin on
    // `hold`.
    hold = false;
    t.join();
    EXPECT_EQ(calls.size(), 2u);
    // 0 means the mutex was free and is now held by this test, hence the `up` that follows.
    EXPECT_EQ(down_trylock(&port_callback_mutex), 0);
    up(&port_callback_mutex);
}

// A card finishing its bring-up while an init callback registers is
// announced once: by its bring-up (which calls the registered init under
// the drive's config mutex) or by the registration, never by both.
TEST_F(port_callbacks, ACardCompletingDuringRegistrationIsAnnouncedOnce)
{
    // Listed but not ready, as a card is before its bring-up ends. The helper thread makes it
    // ready while holding drive 2's config mutex.
    port_card *c = list_card(2, false);
    std::atomic<bool> completing{false};
    // The bring-up's last step, as chip_complete_init_lock runs it.
    std::thread bringup([&] {
        down(&port_config_mutex[2]);
        c->ready = 1;
        // Set while the config mutex is held and after `ready`, so the registration below starts
        // exactly in the window where the card looks ready but its bring-up has not finished.
        completing = true;
        // Gives a registration that does not wait for the mutex the time
        // to publish its callback and find the card ready.
        for (int i = 0; i < 50 && !READ_ONCE(sch_callbacks.init_callback); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A registration that waits for the config mutex before it publishes leaves the slot null
        // here, and then announces the card itself. If the slot were already filled, this call
        // would be the announcement and the registration would have to skip the card.
        if (sch_callbacks.init_callback)
            sch_callbacks.init_callback(c->drive_id, c, sch_callbacks.init_callback_data);
        up(&port_config_mutex[2]);
    });
    ASSERT_TRUE(eventually([&] { return completing.load(); }));
    EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, nullptr), 0);
    bringup.join();
    // Two records would mean that both sides announced the card, none that each left it to the
    // other.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].card, c);
}

// The registration's init thread holds the card: a stop of the drive (under
// its config mutex) waits until the upper layer's init is done with it.
TEST_F(port_callbacks, AStopWaitsForTheInitThreadUsingTheCard)
{
    list_card(1, true);
    hold = true;
    std::thread reg([&] {
        EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, nullptr), 0);
    });
    // The stop may start only once the init thread is inside the callback. Otherwise it could take
    // the config mutex first, and the test would show nothing.
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        down(&port_config_mutex[1]);
        card_stopped = true; // the card would be freed from here on
        up(&port_config_mutex[1]);
        stopped = true;
    });
    // Gives the stop thread time to reach the mutex. The flag checked next stays false because the
    // init thread holds drive 1's config mutex for as long as the callback runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    hold = false;
    reg.join();
    stop.join();
    // record_init reads `card_stopped` after `hold` is released, so false here shows that the
    // mutex was kept through the end of the wait and not only at the start of the callback.
    EXPECT_FALSE(saw_stopped.load());
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(port_callbacks, BuildCheck)
{
    EXPECT_NE(tsr_nand_is_build_match(0), 0);
    EXPECT_EQ(tsr_nand_is_build_match(1), 0);
}

} // namespace

// The port services on card objects described by hand: NAND parameters,
// die ids, the error-queue decoder, block numbers by vote, read page size
// checks, cycle conversion, and the interrupt entry.
namespace
{
using namespace ncx_test;

// Fixture for services that need no loaded driver. The tests change module-wide tunables, and
// putting those back in TearDown keeps a failed assertion from carrying a changed value into the
// next test.
class port_services : public common_module
{
  protected:
    void TearDown() override
    {
        dp_mask = ~0ull;
        sram_per_ch = 0;
        sliceid_change_mask = 0;
        enable_wow = 1;
        common_module::TearDown();
    }
};

TEST_F(port_services, TwoControllersAppendTheirSlicesInOrder)
{
    auto card = described_card(0, 2, 0x01000000);
    // 0x3E has bit 0 clear. It lands in the card-wide mask shifted by the 6 slices of controller
    // 0, so card slice 6 is missing there: 0x3F | 0x3E << 6 = 0xFBF.
    card->controllers[1].cfi_masks[0] = 0x3E; // slice 0 of controller 1 missed on (0, 0)
    card->controllers[1].watermark_slice_mask = 0x3C;
    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);

    EXPECT_EQ(p.controllers, 2u);
    EXPECT_EQ(p.meta_slices, 6u);
    for (u32 m = 0; m < 6; m++) {
        // Each controller numbers its pairs from 0. Controller 1's pair 0 is (0, 1) locally and
        // becomes card pair 3 with slices (6, 7), after adding 3 meta slices and 6 slices.
        EXPECT_EQ(p.ms_pairs[m].slice_a, 2 * m) << m;
        EXPECT_EQ(p.ms_pairs[m].slice_b, 2 * m + 1) << m;
    }
    EXPECT_EQ(p.ctl[0].ctl, &card->controllers[0]);
    EXPECT_EQ(p.ctl[1].ctl, &card->controllers[1]);
    EXPECT_EQ(p.ctl[1].slice_mask, 0x3Full);
    EXPECT_EQ(p.ctl[1].card_slice_mask, 0x3Full << 6);
    EXPECT_EQ(p.ctl[1].card_meta_slice_mask, 0x7ull << 3);
    EXPECT_EQ(p.ctl[1].working_meta_slices, 3u);
    EXPECT_EQ(p.ctl[1].sector_size, 512u);
    EXPECT_EQ(p.cfi_slice_masks[0], 0x3Fu | 0x3Eu << 6);
    // Index 15 is the last of the 16 masks. Only mask 0 was changed, so this one still names all
    // 12 slices.
    EXPECT_EQ(p.cfi_slice_masks[4 * 3 + 3], 0xFFFu);
    EXPECT_EQ(p.wm_slice_mask, 0x3Full | 0x3Cull << 6);

    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 7), 1);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 5), 0);
    // Controller 1 covers slices 6 to 11, so 12 is the first number that belongs to no controller.
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 12), -ENOENT);
    nand_params none{};
    // Zeroed parameters list no controllers, so even slice 0 is not found.
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&none, 0), -ENOENT);

    const card_info_entry *row = row_of(0x01000000);
    EXPECT_EQ(p.flags, NAND_F_DIEID_CHECK | NAND_F_DATA_PROTECT | NAND_F_CURRENT);
    EXPECT_EQ(p.write_mode, (u32)NAND_WRITE_MODE_NORMAL);
    EXPECT_EQ(p.capacity, card->capacity);
    EXPECT_EQ(p.slice_mask, 0xFFFull);
    EXPECT_EQ(p.eb_per_subchannel, (u32)(row->die_size / (4u << 20)));
    // The number of sectors without an override, since `sram_per_ch` is 0 here.
    // SramSectorsFollowTheOverride finds the same figure as the upper limit.
    EXPECT_EQ(p.sram_sectors_per_channel, 180u);
    EXPECT_EQ(p.family_sectors, 48u);
    EXPECT_EQ(p.param_code, row->param_code);
    EXPECT_EQ(p.param_a, row->param_a);
    EXPECT_EQ(p.param_c, row->param_c);
    EXPECT_EQ(p.dma_width, 40u);
    EXPECT_EQ(p.pcie_pkt_size, 128u);
    EXPECT_STREQ(p.serial, "SER0");
    EXPECT_EQ(tsr_nand_is_v2(&p), 1);
}

TEST_F(port_services, SlicesAreHandedUpInCompactNumbers)
{
    // Controller 0 lost its slice 1: the scheduler numbers only working
    // slices, so controller 1's start at 5 and nothing names the dead one.
    auto card = described_card(0, 2, 0x01000000);
    // 0x3D leaves slices 0, 2, 3, 4 and 5 working. Their compact numbers are 0 to 4 in that order.
    card->controllers[0].working_slice_mask = 0x3D;
    card->controllers[0].cfi_masks[0] = 0x39;         // slices 0, 3, 4, 5
    card->controllers[0].watermark_slice_mask = 0x3F; // the dead one too
    card->controllers[1].cfi_masks[0] = 0x3E;
    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);

    // Five working slices plus six make 11, numbered without a gap: 0x7FF.
    EXPECT_EQ(p.slice_mask, 0x7FFull);
    EXPECT_EQ(p.ctl[0].slice_mask, 0x3Dull); // the controller's own numbering stays
    EXPECT_EQ(p.ctl[0].card_slice_mask, 0x1Full);
    EXPECT_EQ(p.ctl[1].card_slice_mask, 0x3Full << 5);
    // Physical slices 0, 3, 4 and 5 become compact 0, 2, 3 and 4, which is 0x1D. Controller 1's
    // mask is shifted by 5, the working slices before it, and not by 6.
    EXPECT_EQ(p.cfi_slice_masks[0], 0x1Du | 0x3Eu << 5);
    // The watermark mask named the dead slice too. Its bit is dropped in the conversion, so 0x3F
    // becomes 0x1F.
    EXPECT_EQ(p.wm_slice_mask, 0x1Full | 0x3Full << 5);
    EXPECT_EQ(p.ms_pairs[0].slice_a, 0u);
    // Pair 0 was (0, 1) and has lost its second slice. The pair keeps its place with a marker, so
    // the numbers of the later meta slices do not move.
    EXPECT_EQ(p.ms_pairs[0].slice_b, NAND_NO_SLICE);
    EXPECT_EQ(p.ms_pairs[1].slice_a, 1u);
    EXPECT_EQ(p.ms_pairs[3].slice_a, 5u);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 4), 0);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 5), 1);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 11), -ENOENT);
}

// A table of cases on fresh cards, each giving the drive name, protection mask, board and
// capability bits with the flags and write mode they lead to. The two flags common to all rows are
// added in the check.
TEST_F(port_services, FlagsByDriveNameDbidAndCapabilities)
{
    // The drive name selects the bit of `dp_mask`: a is 0, z is 25, aa is 26 and ab is 27. That is
    // why ab is protected by bit 27 and not by bit 26. The name abc would be number 730, past the
    // end of a 64-bit mask, and is governed by bit 63.
    struct row {
        const char *name;
        u64 dp;
        u32 dbid;
        u32 cap;
        u64 want; // besides NAND_F_DIEID_CHECK | NAND_F_CURRENT
        u32 mode;
    } rows[] = {
        {"ab", 1ull << 27, 0x01000000, 0, NAND_F_DATA_PROTECT, 1},
        {"ab", 1ull << 26, 0x01000000, 0, 0, 1},
        {"c", 1ull << 2, 0x01000000, 1u << 8, NAND_F_DATA_PROTECT | NAND_F_CAP8, 1},
        {"abc", 1ull << 63, 0x01000000, 0, NAND_F_DATA_PROTECT, 1},
        // A web board without toggle mode has no data protection; with its
        // capabilities it writes on write.
        {"a", ~0ull, 0x04000000, 0x700, NAND_F_CAP8 | NAND_F_WOW, 2},
        {"a", ~0ull, 0x06000000, 0x700, NAND_F_DATA_PROTECT | NAND_F_CAP8, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.dbid));
        auto card = described_card(0, 1, r.dbid);
        snprintf(card->name, sizeof(card->name), "%s", r.name);
        card->regs.capability_mask = r.cap;
        dp_mask = r.dp;
        nand_params p{};
        ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
        EXPECT_EQ(p.flags, r.want | NAND_F_DIEID_CHECK | NAND_F_CURRENT);
        EXPECT_EQ(p.write_mode, r.mode);
    }
    // The same board and capabilities that gave write on write in the table lose it when the
    // tunable is off.
    enable_wow = 0;
    auto card = described_card(0, 1, 0x04000000);
    card->regs.capability_mask = 0x700;
    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
    EXPECT_FALSE(p.flags & NAND_F_WOW);
}

TEST_F(port_services, RefusedParameters)
{
    nand_params p{};
    // A missing card and a missing result buffer give different errors, -ENODEV and -EINVAL.
    EXPECT_EQ(tsr_nand_get_params(nullptr, &p), -ENODEV);
    auto card = described_card(0, 1, 0x01000000);
    EXPECT_EQ(tsr_nand_get_params(card.get(), nullptr), -EINVAL);

    plat::log_capture cap;
    // With an erase block size of 0 there is no block count to derive from the die size, and the
    // parameters are refused.
    card->controllers[0].eb_size = 0;
    EXPECT_EQ(tsr_nand_get_params(card.get(), &p), -EINVAL);
    EXPECT_TRUE(cap.contains("Erase blocks per subchannel reported as 0"));
    EXPECT_EQ(p.wb_size, card->controllers[0].wb_size); // what was filled stays

    // The erase block size is still 0 and both refusals return -EINVAL, so the log text is what
    // shows that the check for controllers stopped the call this time.
    card->periph.controller_mask = 0;
    EXPECT_EQ(tsr_nand_get_params(card.get(), &p), -EINVAL);
    EXPECT_TRUE(cap.contains("Failed to load SCH because none of the controllers are present"));
}

TEST_F(port_services, SramSectorsFollowTheOverride)
{
    auto card = described_card(0, 1, 0x01000000);
    nand_params p{};
    sram_per_ch = 16; // 16 KB: 31 sectors of 528 bytes
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
    EXPECT_EQ(p.sram_sectors_per_channel, 31u);
    // 1024 KB would hold 1985 sectors of 528 bytes. The result is held at 180, so the override can
    // lower the figure but not raise it above that.
    sram_per_ch = 1024;
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
    EXPECT_EQ(p.sram_sectors_per_channel, 180u);
}

TEST_F(port_services, DieIdsOfASlice)
{
    auto card = described_card(0, 1, 0x01000000);
    for (size_t i = 0; i < sizeof(card->dieid[0]); i++)
        card->dieid[0][i] = card->dieid[1][i] = (u8)(i * 7);
    u8 id[32];
    ASSERT_EQ(tsr_nand_get_id_for_slice(card.get(), 2, id), 0);
    // A slice has 16 ids of 32 bytes, 512 bytes in all, so slice 2 starts at byte 1024 of the
    // table.
    EXPECT_EQ(memcmp(id, &card->dieid[0][2 * 512], 32), 0);

    // Starts at a value that is neither answer, so the check fails if the call returns 0 without
    // writing the result.
    int same = -1;
    ASSERT_EQ(tsr_nand_cmp_id_for_schan(card.get(), 2, 1, 3, &same), 0);
    EXPECT_EQ(same, 1);
    // Flips one bit in the second copy, inside the id of slice 2, channel 1, subchannel 3. The id
    // index is 2 * 16 + 1 * 4 + 3 = 39, and its 32 bytes start at 1248.
    card->dieid[1][(2 * 16 + 1 * 4 + 3) * 32 + 5] ^= 1;
    ASSERT_EQ(tsr_nand_cmp_id_for_schan(card.get(), 2, 1, 3, &same), 0);
    EXPECT_EQ(same, 0);

    sliceid_change_mask = 1ull << 2;
    card->start_time = 0x1000;
    plat::log_capture cap;
    ASSERT_EQ(tsr_nand_get_id_for_slice(card.get(), 2, id), 0);
    // The start time 0x1000 and slice 2 give the text 1002 in place of the stored id.
    EXPECT_STREQ((const char *)id, "1002");
    EXPECT_TRUE(cap.contains("Simulating slice ID change on slice 2"));

    auto bare = described_card(0, 1, 0xF0000000); // parts without die ids
    EXPECT_EQ(tsr_nand_get_id_for_slice(bare.get(), 0, id), -EINVAL);
    EXPECT_EQ(tsr_nand_cmp_id_for_schan(bare.get(), 0, 0, 0, &same), -EINVAL);
}

TEST_F(port_services, BlockNumberByVote)
{
    auto card = described_card(0, 1, 0x01000000);
    port_controller *ctl = &card->controllers[0];
    ctl->die_size = 8; // with address 1: 5 address bits, 3 of block number
    // The vote is taken bit by bit: 101, 101 and 111 give 101, which is 5.
    EXPECT_EQ(tsr_nand_get_orig_pbn_from_copies(ctl, 1, 5, 5, 7), 5);
    EXPECT_EQ(tsr_nand_get_orig_pbn_from_copies(ctl, 1, 7, 7, 0), -1); // erased
    // Only the low 3 bits count. 0xF9 is cut to 1 and agrees with the second copy, which outvotes
    // the 6.
    EXPECT_EQ(tsr_nand_get_orig_pbn_from_copies(ctl, 1, 0xF9, 1, 6), 1);
    pbn_copies rec = {{3, 2, 6}};
    // No two copies agree as a whole, but the vote per bit still has a result: 011, 010 and 110
    // give 010, which is 2.
    EXPECT_EQ(tsr_nand_get_orig_pbn(ctl, 1, &rec), 2);
}

TEST_F(port_services, SmallQueries)
{
    auto card = described_card(0, 1, 0x01000000);
    port_controller *ctl = &card->controllers[0];
    // At a clock of 125 a cycle takes 8 ns, so 250 cycles take 2000 ns.
    EXPECT_EQ(tsr_nand_conv_ospirn_cycles_to_ns(ctl, 250), 2000u);
    ctl_regs(ctl)->clock = 0;
    // A clock of 0 yields 0 instead of a division by zero.
    EXPECT_EQ(tsr_nand_conv_ospirn_cycles_to_ns(ctl, 250), 0u);

    tsr_temp_thresholds t;
    EXPECT_EQ(tsr_nand_get_temperature_thresholds(card.get(), &t), 0);
    EXPECT_EQ(t.high, 356u);
    EXPECT_EQ(t.critical, 358u);
    EXPECT_EQ(t.period, 1800u);
    EXPECT_EQ(tsr_nand_get_temperature_threshold(card.get()), 356);
    card->regs.current_family = 0;
    // The single threshold is the high value of 356 for the current family and 358 for the other
    // one.
    EXPECT_EQ(tsr_nand_get_temperature_threshold(card.get()), 358);
    EXPECT_EQ(tsr_nand_get_low_temperature_threshold(), 223);

    card->first_load_reboot = 1;
    // `cycle` starts at 9 so that the 0 expected below must have been written by the call.
    u32 reboot = 0, cycle = 9;
    EXPECT_EQ(tsr_nand_get_clear_reboot_pwrcycle_state(card.get(), &reboot, &cycle), 0u);
    EXPECT_EQ(reboot, 1u);
    EXPECT_EQ(cycle, 0u);
    // The first query used up the reboot flag, so the second reads 0. A caller gets the flag once
    // and has to keep it.
    EXPECT_EQ(tsr_nand_get_clear_reboot_pwrcycle_state(card.get(), &reboot, &cycle), 0u);
    EXPECT_EQ(reboot, 0u);

    // Without working sensors the power limit is not written.
    EXPECT_EQ(tsr_nand_set_power_limit(card.get(), 25000), 0);
}

TEST_F(port_services, ReadPageSizesOutsideTheFamilyAreRefusedUntouched)
{
    auto card = described_card(0, 1, 0x01000000);
    port_controller *ctl = &card->controllers[0];
    // Mask 0x3 selects the first two entries. The first is acceptable and the second is not.
    const u32 rps[8] = {512, 2048, 512, 512, 512, 512, 0, 0};
    plat::log_capture cap;
    // No register block: a write would fault, so -EINVAL proves nothing was written.
    EXPECT_EQ(tsr_nand_config_rps(ctl, rps, 0x3), -EINVAL);
    EXPECT_TRUE(cap.contains("Invalid read page size: 2048"));
    // The valid first entry was not stored either, so the selected sizes are checked before any of
    // them is applied.
    EXPECT_EQ(ctl->slice_page_size[0], 0);
}

// ---- the error queue

class error_queue : public common_module
{
  protected:
    void SetUp() override
    {
        common_module::SetUp();
        card_ = described_card(0, 1, 0x01000000);
        ctl_ = &card_->controllers[0];
        // The ring is 0x10000 bytes held as 32-bit words, room for 2048 entries of 32 bytes.
        // `err_q` points straight into this vector, so it must not be resized afterwards.
        ring_.assign(0x10000 / 4, 0);
        ctl_->err_q = ring_.data();
        // The information lines of the decoder go to the ring only.
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("ncxporta0", 0, FMM_SEV_MAX, 0, &ctl_->dbg,
                                                    FMM_REVISION, nullptr),
                  0);
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf(ctl_->dbg, 8192), 0);
    }
    void TearDown() override
    {
        // The buffer goes first, while the debug object that owns it is still registered.
        ncxcommon::fmmdebug_deinit_dbuf(ctl_->dbg);
        EXPECT_EQ(ncxcommon::fmmdebug_unregister(ctl_->dbg), 0);
        common_module::TearDown();
    }

    // Collects the debug ring as text, one record per pass. The iterator is a copy of the index
    // because rd_rbuf changes it, and the end marker stops the loop when there is nothing further
    // to read.
    std::string ring()
    {
        std::string out;
        char buf[4096];
        for (u64 i = 0; i < (u64)ctl_->dbg->dbuf.items; i++) {
            seq_file m;
            plat_seq_init(&m, buf, sizeof(buf));
            u64 it = i;
            ncxcommon::rd_rbuf(&m, &ctl_->dbg->dbuf, &it);
            out.append(buf, m.count);
            if (it == REG_ITER_END) break;
        }
        return out;
    }

    // Offsets are in bytes, as in the removal cursor `err_q_rem`, while the ring is indexed in
    // words.
    u32 *entry(u32 off) { return &ring_[off / 4]; }
    // Writes one 32-byte entry. It is cleared first so that nothing remains of an earlier entry,
    // and the valid byte is or-ed into the top of word 7. 0xFF there marks a complete entry; other
    // values serve to imitate one that is not yet fully written.
    void put(u32 off, std::initializer_list<u32> words, u32 valid = 0xFF)
    {
        u32 *e = entry(off);
        memset(e, 0, 32);
        int i = 0;
        for (u32 w : words)
            e[i++] = w;
        e[7] |= valid << 24;
    }
    // Packs word 0: tag in the low bits, type from bit 21, subchannel from 24, channel from 26 and
    // meta slice from 28. w0(3, 1, 2, 1, 0x123) is 0x19600123. The fields are not masked, so a
    // value too wide for its place spills into the next one.
    static u32 w0(u32 type, u32 meta = 0, u32 ch = 0, u32 sub = 0, u32 tag = 0)
    {
        return type << 21 | meta << 28 | ch << 26 | sub << 24 | tag;
    }

    std::unique_ptr<port_card> card_;
    port_controller *ctl_ = nullptr;
    std::vector<u32> ring_;
};

TEST_F(error_queue, EsrOnOneSliceAndFixedSuccessOnTheOther)
{
    put(0, {w0(3, 1, 2, 1, 0x123), 1u << 13, 0, 0, 0x80000000u, 5});
    plat::log_capture cap;
    err_queue_info info{};
    int frozen = 0;
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
    EXPECT_EQ(info.tag, 0x123);
    // The type is reported in its place within the word and not shifted down: 3 << 21 is 0x600000.
    EXPECT_EQ(info.resp_type, 0x600000u);
    EXPECT_EQ(info.esr, 1);
    EXPECT_EQ(info.status_b, (u32)BE_SUCCESS);
    // Word 5 is 5, and the position counts down from 0x7FFFFF in steps of 8: 8 * 5 = 40.
    EXPECT_EQ(info.fail_pos_b, 0x7FFFFFull - 40);
    EXPECT_EQ(frozen, 0);
    // Taking an entry clears its valid byte, so that it is not taken for a new one when the cursor
    // comes round again.
    EXPECT_EQ(entry(0)[7] >> 24, 0u);
    EXPECT_EQ(ctl_->err_q_rem, 32);
    // Both lines are information: in the ring, not printed.
    std::string r = ring();
    EXPECT_NE(r.find("ERRP : Offset     0 H ff000000"), std::string::npos) << r;
    EXPECT_NE(r.find("Unexpected ESR on one slice of meta-slice(esr_info=0x1)"), std::string::npos);
    EXPECT_FALSE(cap.contains("ERRP"));
    EXPECT_FALSE(cap.contains("Unexpected ESR"));
}

TEST_F(error_queue, SlowDecoderFillsStatusAndPlanes)
{
    // Slice b of meta slice 2 timed out on source 0 with planes 1 failing.
    put(0, {w0(3, 2), 0x40000000u, 3, 0, 0x20010000u, 0x7FFFFF});
    err_queue_info info{};
    int frozen = 0;
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
    EXPECT_EQ(info.status_a, (u32)BE_FAILURE);
    EXPECT_EQ(info.fail_pos_a, 0x7FFFFFull - 24);
    EXPECT_EQ(info.status_b, (u32)BE_TOUT_SRC0);
    // The subtraction wraps in 32 bits and is then widened without a sign, giving 0xFC800007 and
    // not a 64-bit negative number.
    EXPECT_EQ(info.fail_pos_b, (u64)(u32)(0x7FFFFFu - 8u * 0x7FFFFFu));
    EXPECT_EQ(info.esr, 0);
    EXPECT_EQ(info.detail[2], 1); // slice b: failed planes
    EXPECT_EQ(info.detail[3], 1); // and plane bits
}

TEST_F(error_queue, FixedStatusesByType)
{
    struct row {
        u32 type, a, b;
    } rows[] = {{2, 0x100, 4}, {4, 4, 0x100}, {6, 0x100, 0x100}};
    u32 off = 0;
    for (const row &r : rows) {
        // Each entry goes 32 bytes after the last one, where the cursor stands after the previous
        // call.
        put(off, {w0(r.type)});
        err_queue_info info{};
        int frozen = 0;
        ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0) << r.type;
        EXPECT_EQ(info.status_a, r.a);
        EXPECT_EQ(info.status_b, r.b);
        off += 32;
    }
    EXPECT_EQ(ctl_->err_q_rem, off);
}

TEST_F(error_queue, UnwrittenAndType1EntriesStay)
{
    put(0, {w0(3)}, 0x7F);
    plat::log_capture cap;
    err_queue_info info{};
    int frozen = 0;
    EXPECT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), -ENOENT);
    // An incomplete entry does not move the cursor, so the next call looks at the same place
    // again. That is also why the second entry of this test is put at offset 0.
    EXPECT_EQ(ctl_->err_q_rem, 0);
    EXPECT_TRUE(cap.contains("ERRP : Offset     0 H 7f000000")); // an error: printed

    put(0, {w0(1, 0, 0, 0, 7)});
    EXPECT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), -EINVAL);
    EXPECT_EQ(info.status_a, 0x8000u);
    EXPECT_EQ(ctl_->err_q_rem, 0);
    // Type 1 is refused with -EINVAL but not consumed: the status is filled in, while the valid
    // byte and the cursor stay as they were.
    EXPECT_EQ(entry(0)[7] >> 24, 0xFFu);
}

TEST_F(error_queue, CursorWrapsAtTheEndOfTheRing)
{
    // The last entry of the ring. Adding 32 reaches 0x10000, which has to become 0.
    ctl_->err_q_rem = 0x10000 - 32;
    put(0x10000 - 32, {w0(0)});
    err_queue_info info{};
    int frozen = 0;
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
    EXPECT_EQ(ctl_->err_q_rem, 0);
}

TEST_F(error_queue, UndefinedResponseTypesFreezeTheCard)
{
    for (u32 type : {5u, 7u}) {
        put(0, {w0(type)});
        plat::log_capture cap;
        err_queue_info info{};
        int frozen = 0;
        // The call does not return to its caller but parks the thread, so it is run through
        // `parks`.
        EXPECT_TRUE(parks([&] { tsr_nand_err_queue_get_info(ctl_, &info, &frozen); }));
        // The flag is set before the thread parks. Afterwards it would be too late, as the call
        // does not come back.
        EXPECT_EQ(frozen, 1);
        EXPECT_TRUE(cap.contains("CRITICAL. The card is in frozen state"));
        EXPECT_TRUE(
            cap.contains("Unknown resp-type " + std::to_string(type << 21) + " in error packet"));
        EXPECT_EQ(ctl_->err_q_rem, 0);
    }
}

// ---- the interrupt entry

int handled;
void *handled_with;
void count_handler(void *data)
{
    handled++;
    handled_with = data;
}

TEST_F(port_services, InterruptEntry)
{
    plat::log_capture cap;
    // Without a card the entry reports the interrupt as not handled, 0, where a valid card gives
    // 1.
    EXPECT_EQ(chip_handle_interrupt_pardix20(nullptr, nullptr), 0);
    EXPECT_TRUE(cap.contains("ISR : NULL priv recieved"));

    auto card = described_card(0, 2, 0x01000000);
    card->controllers[0].resp_q_rem = 10;
    card->controllers[1].resp_q_rem = 22;
    handled = 0;
    // Before completion installed a table only the copies move.
    EXPECT_EQ(chip_handle_interrupt_pardix20(card.get(), nullptr), 1);
    EXPECT_EQ(card->controllers[0].resp_q_last, 10);
    EXPECT_EQ(card->controllers[1].resp_q_last, 22);

    // The table carries its own address as data, so the handler can prove which table it was
    // called through. The card keeps the pointer and makes no copy, so a table has to outlive its
    // registration.
    nand_intr_handlers table = {count_handler, &table};
    EXPECT_EQ(tsr_nand_register_interrupt_handlers(card.get(), &table), nullptr);
    EXPECT_EQ(chip_handle_interrupt_pardix20(card.get(), nullptr), 1);
    // One call for the interrupt and not one per controller, although this card has two.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(handled_with, &table);
    // The caller gets the table it replaced, to put it back.
    nand_intr_handlers other = {count_handler, &other};
    EXPECT_EQ(tsr_nand_register_interrupt_handlers(card.get(), &other), &table);
    EXPECT_EQ(tsr_nand_register_interrupt_handlers(card.get(), &table), &other);
}

TEST_F(port_services, TunablesAwayFromTheirDefaultsAreLogged)
{
    plat::log_capture quiet;
    init_dump_module_params();
    tsr_dump_module_params();
    EXPECT_EQ(quiet.count("Module param"), 0u);

    plat::log_capture cap;
    pcie_pkt_size = 256;
    dp_mask = 0xFF;
    init_dump_module_params();
    tsr_dump_module_params();
    // TearDown restores `dp_mask` but not this tunable, so the test puts it back itself.
    pcie_pkt_size = 128;
    // Both dump functions ran and gave two lines together, so neither of the changed tunables is
    // reported twice.
    EXPECT_EQ(cap.count("Module param"), 2u);
    EXPECT_TRUE(cap.contains("Module param pcie_pkt_size set to 0x100"));
    EXPECT_TRUE(cap.contains("Module param dp_mask set to 0xff"));
}

TEST(port_strsep, SplitsAtTheFirstDelimiterCharacter)
{
    // An array and not a pointer to a literal, because splitting writes a terminator over the
    // delimiter.
    char text[] = "a,b;c";
    char *cur = text;
    EXPECT_STREQ(ncxv3::strsep(&cur, ",;"), "a");
    EXPECT_STREQ(cur, "b;c");
    EXPECT_STREQ(ncxv3::strsep(&cur, ",;"), "b;c"); // only ',' counts
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(ncxv3::strsep(&cur, ","), nullptr);
    EXPECT_EQ(ncxv3::strsep(nullptr, ","), nullptr);
}

} // namespace

// The port submodule on model cards: start and stop through the common
// module, their failure paths, the upper layer's callbacks on a real card,
// the handler table's removal, and the services that touch registers.
namespace
{
using namespace ncx_test;

// This and mgmt_b are two distinct functions, so that both slots of a management module can be
// filled or probed at the same time.
int mgmt_a(u64, u64, int)
{
    return -ENODEV;
}
int mgmt_b(u64, u64, int)
{
    return -ENODEV;
}

int ops_init(int)
{
    return 0;
}

// Both slots of management module 0 are free.
bool module0_free()
{
    // Probes by taking both slots and then gives back only those it got, so a callback registered
    // by someone else stays in place when the answer is false.
    bool a = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_a) == 0;
    bool b = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_b) == 0;
    if (a) ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_a);
    if (b) ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_b);
    return a && b;
}

// Fixture for the loaded driver. It reaches the model behind a card, so that a test can change a
// register from the device's side without going through the driver.
class port_main : public port_stack
{
  protected:
    ncxcard::gen3_card *model(int i = 0) { return (ncxcard::gen3_card *)ncxcard::host_card(i); }

    // The model's BAR 0 offset of a register of a controller's table.
    u64 reg_off(port_controller *ctl, int pos) { return (u64)(fc_reg(ctl, pos) - ctl->card->csr); }
    void poke(port_controller *ctl, int pos, u64 v)
    {
        model()->regs().poke(reg_off(ctl, pos), v, 8);
    }
};

TEST_F(port_main, BringsTheCardsUpAndDown)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(add_card(), 1);
    plat::log_capture up;
    std::string why;
    ASSERT_EQ(load_port(&why), 0) << why;
    EXPECT_TRUE(up.contains("Drive 'a' detected successfully"));
    EXPECT_TRUE(up.contains("Drive 'b' detected successfully"));
    for (u32 id : {0u, 1u}) {
        port_card *card = find_gateway_by_id(id);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->ready, 1u);
        // With no upper layer registered, interrupts go to the handler inside the card itself.
        EXPECT_EQ(card->intr_table, &card->default_intr);
    }
    // Management module 0 is the port's: one slot is left.
    EXPECT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_a), 0);
    EXPECT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_b), -EEXIST);
    EXPECT_EQ(ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_a), 0);

    plat::log_capture down;
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_TRUE(down.contains("Device ncxa has been shutdown."));
    EXPECT_TRUE(down.contains("Device ncxb has been shutdown."));
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    EXPECT_TRUE(module0_free());
    EXPECT_EQ(down.count("Failed to unregister"), 0u);
}

// "dieid_persist" rewrites the die-id partition for a written number only,
// and says when the rewrite failed.
TEST_F(port_main, DieIdPersistTakesNumbersAndReportsFailures)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    ncxcommon::proc_reg *r = &card_regs(card)->pseudo_regs[PR_GW_DIEID_PERSIST];
    enor_handle dieid = nullptr;
    ASSERT_EQ(enor_open(0, 4, &dieid), 0);
    auto erases = [&] { return dieid->stats.erase_ops; };
    const u32 before = erases();
    for (const char *text : {"-1", "x", ""}) {
        SCOPED_TRACE(text);
        // The text is refused before the partition is touched, which the unchanged erase count
        // below confirms.
        EXPECT_EQ(r->write(r, 0, text, (int)strlen(text)), -EINVAL);
    }
    EXPECT_EQ(erases(), before);
    // The result is the number of bytes taken, 1 here, and a rewrite costs one erase.
    EXPECT_EQ(r->write(r, 1, "1", 1), 1);
    EXPECT_EQ(erases(), before + 1);
    model()->nor()->fail_erases(1);
    EXPECT_LT(r->write(r, 1, "1", 1), 0);
    model()->nor()->clear_faults();
}

TEST_F(port_main, AFailedClaimRegistersNothing)
{
    ASSERT_EQ(add_card(), 0);
    int token;
    const ncxcommon::gw_ops other = {ops_init, ops_init, ops_init, nullptr};
    // Another owner claims the device id first, so the port's own claim is what fails during the
    // load.
    ASSERT_EQ(ncxcommon::gw_register_cb(PORT_DEVICE_ID, &other, &token), 0);
    plat::log_capture cap;
    EXPECT_EQ(load_port(), -EINVAL);
    EXPECT_TRUE(cap.contains("Failed to register callback with bus driver. rc=-22"));
    EXPECT_TRUE(module0_free());
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    // The claim stayed with its owner.
    EXPECT_EQ(ncxcommon::gw_unregister_cb(PORT_DEVICE_ID, &token), 0);
}

TEST_F(port_main, AFailedManagementRegistrationStopsTheCards)
{
    ASSERT_EQ(add_card(), 0);
    // With both slots taken, the port's registration fails only after the bus claim has brought
    // the card up. The log shows the detection followed by the shutdown.
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_a), 0);
    ASSERT_EQ(ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, mgmt_b), 0);
    plat::log_capture cap;
    EXPECT_EQ(load_port(), -EEXIST);
    EXPECT_TRUE(cap.contains("Drive 'a' detected successfully"));
    EXPECT_TRUE(cap.contains("Device ncxa has been shutdown."));
    EXPECT_TRUE(cap.contains("Failed to register callback with bus driver. rc=-17"));
    EXPECT_EQ(find_gateway_by_id(0), nullptr);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_a);
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, mgmt_b);
    // Nothing of the failed load holds the id: a new load claims the card.
    ASSERT_EQ(load_port(), 0);
    EXPECT_NE(find_gateway_by_id(0), nullptr);
}

// Atomic because count_init runs in an init thread. `init_card` can be a plain pointer, as it is
// read only after the registration has waited for that thread.
std::atomic<int> init_calls;
port_card *init_card;
int count_init(u32 id, port_card *card, void *)
{
    init_calls++;
    // Any other drive id stores null, so one comparison with the card checks the id as well.
    init_card = id == 0 ? card : nullptr;
    return 0;
}
int refuse_cleanup(u32)
{
    return -EBUSY;
}

TEST_F(port_main, UpperLayerCallbacksOnARealCard)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    init_calls = 0;
    init_card = nullptr;
    ASSERT_EQ(tsr_nand_chip_register_init_callback(count_init, nullptr), 0);
    EXPECT_EQ(init_calls.load(), 1);
    EXPECT_EQ(init_card, card);

    // A cleanup callback that refuses keeps the card up, and says why.
    ASSERT_EQ(tsr_nand_chip_register_cleanup_callback(refuse_cleanup), 0);
    // The cleanup callback's own error comes back from the shutdown, and the card stays listed and
    // completed.
    EXPECT_EQ(chip_shutdown_lock(0), -EBUSY);
    EXPECT_EQ(find_gateway_by_id(0), card);
    EXPECT_EQ(card->completed, 1);
    // The refusing callback must be gone before TearDown removes the module and shuts the card
    // down.
    tsr_nand_chip_unregister_cleanup_callback();
    tsr_nand_chip_unregister_init_callback();
}

void noop_handler(void *) {}

TEST_F(port_main, RemovingTheHandlerTableWaitsForTheQueues)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    nand_intr_handlers table = {noop_handler, nullptr};
    tsr_nand_register_interrupt_handlers(card, &table);
    EXPECT_EQ(card->intr_table, &table);

    // Responses the host has not taken yet, then errors.
    poke(ctl, CR_RESPONSEQUEUEINSERTIONPTR, 0x40);
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0);
    poke(ctl, CR_ERRQUEUEINSERTIONPTR, 0x20);
    poke(ctl, CR_ERRQUEUEREMOVALPOINTER, 0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        tsr_nand_unregister_interrupt_handlers(card);
        done = true;
    });
    // Real time passes here while the manual clock stands still, so the drain bound cannot run out
    // during the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0x40);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    // The table stays in place while either queue has entries, so the upper layer can still handle
    // what is outstanding.
    EXPECT_EQ(card->intr_table, &table);
    poke(ctl, CR_ERRQUEUEREMOVALPOINTER, 0x20);
    t.join();
    EXPECT_EQ(card->intr_table, &card->default_intr);
}

TEST_F(port_main, QueuesThatNeverDrainFreezeTheCard)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    nand_intr_handlers table = {noop_handler, nullptr};
    tsr_nand_register_interrupt_handlers(card, &table);
    poke(ctl, CR_RESPONSEQUEUEINSERTIONPTR, 0x40);
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0);

    plat::log_capture cap;
    // The park is detected by comparing with this count, so threads that were parked earlier do
    // not matter.
    size_t before = plat::parked_threads().size();
    std::thread t([&] { tsr_nand_unregister_interrupt_handlers(card); });
    // Not before the bound.
    clock_.advance_ticks(PORT_DRAIN_TIMEOUT - 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plat::parked_threads().size(), before);
    EXPECT_TRUE(advance_until([&] { return plat::parked_threads().size() > before; }, 10, 100));
    EXPECT_TRUE(cap.contains("CRITICAL. The card is in frozen state"));
    EXPECT_TRUE(cap.contains("queues did not drain"));
    // Lets the frozen thread go on. Without it the join would not return.
    plat::release_parks();
    t.join();
    // Whatever the card does now, the upper layer's handler is out.
    EXPECT_EQ(card->intr_table, &card->default_intr);
    // Levels the pointers, so that the module's removal in TearDown finds the queue drained.
    poke(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0x40);
}

TEST_F(port_main, MiscellaneousInterrupts)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];
    poke(ctl, CR_ALERTSTATUS, 0);
    poke(ctl, CR_MISCINTRSTATUS, 0);
    // Starts at 1 so that the 0 expected after the call shows the function wrote it.
    u64 status = 1;
    int frozen = 0;
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 1, &frozen), 0u);
    EXPECT_EQ(status, 0u);

    // Timer 2 expires while the power alert is up.
    ncxcard::gen3_timers *timers = ncxcard::gen3_timers_of(*model());
    ASSERT_NE(timers, nullptr);
    fc_reg_write(ctl, CR_GWTIMERVAL0 + 2, 1000);
    ASSERT_TRUE(timers->expire(0, 2));
    poke(ctl, CR_ALERTSTATUS, 1);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 1, &frozen),
              MISC_INTR_TIMER | MISC_INTR_ALERT);
    // One bit per timer: timer 2 gives 1 << 2.
    EXPECT_EQ(status, 0x4u);
    // The third argument decides whether the alert is reported; with 0 it is left out although it
    // is still up. The timer shows again, so asking does not clear it.
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen), MISC_INTR_TIMER);
    tsr_nand_clear_alert_status(ctl);

    // A CRAM error counts only while the image scrub is on.
    enable_cram = 0;
    poke(ctl, CR_MISCINTRSTATUS, 0x1);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen), MISC_INTR_TIMER);
    EXPECT_EQ(frozen, 0);
    // The tunable is global, and no TearDown of this fixture restores it.
    enable_cram = 1;

    poke(ctl, CR_MISCINTRSTATUS, 0x10);
    plat::log_capture cap;
    EXPECT_TRUE(parks([&] { tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen); }));
    EXPECT_EQ(frozen, 1);
    EXPECT_TRUE(cap.contains("HW Error(DPARITY): All I/O operations would be stopped (Power Cycle "
                             "Needed) (val 0x10)"));
    EXPECT_TRUE(cap.contains("Drive a stopped (HW Error : Power Cycle Needed)"));
    // The opening bracket keeps the count to the error line itself, as the line about the stopped
    // drive has a colon in that place.
    EXPECT_EQ(cap.count("HW Error("), 1u);
    poke(ctl, CR_MISCINTRSTATUS, 0);
}

TEST_F(port_main, ServicesOnTheCardsRegisters)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load_port(), 0);
    port_card *card = find_gateway_by_id(0);
    ASSERT_NE(card, nullptr);
    port_controller *ctl = &card->controllers[0];

    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card, &p), 0);
    EXPECT_EQ(p.capacity, card->capacity);
    EXPECT_NE(p.eb_per_subchannel, 0u);
    // The pointer leads into the card's own buffer, 53 bytes in, so nothing is copied and it is
    // valid only as long as that buffer. The length is shorter by the same 53.
    EXPECT_EQ(p.qformat, card->qf.buf + 53);
    EXPECT_EQ(p.qformat_len + 53, card->qf.len);

    tsr_nand_enable_power_alert_intr(card);
    EXPECT_EQ(model()->regs().peek(reg_off(ctl, CR_ALERTINTENABLE), 8), 1u);
    tsr_nand_disable_power_alert_intr(card);
    EXPECT_EQ(model()->regs().peek(reg_off(ctl, CR_ALERTINTENABLE), 8), 0u);

    // The monitor takes the limit in units of 3 mW, its polling paused meanwhile.
    ncxcard::gen3_monitor *mon = ncxcard::gen3_i2c(*model());
    ASSERT_NE(mon, nullptr);
    // Without ready sensors the call returns 0 and writes nothing, as SmallQueries shows, so the
    // checks below depend on this.
    ASSERT_TRUE(card->periph.sensors_ready);
    EXPECT_EQ(tsr_nand_set_power_limit(card, 30000), 0);
    ASSERT_FALSE(mon->writes().empty());
    // The value is in the low half: 30000 / 3 = 10000.
    EXPECT_EQ(mon->writes().back(), (16u << 16) | 10000u);
    EXPECT_TRUE(mon->polling());

    // Read page size 1024 on meta slice 0: both its slices get it and the
    // row-address width that goes with it.
    const u32 rps[8] = {1024, 512, 512, 512, 512, 512, 512, 512};
    ASSERT_EQ(tsr_nand_config_rps(ctl, rps, 0x1), 0);
    s32 a = ctl_regs(ctl)->ms_pairs[0][0], b = ctl_regs(ctl)->ms_pairs[0][1];
    EXPECT_EQ(ctl->slice_page_size[a], 1024);
    EXPECT_EQ(ctl->slice_page_size[b], 1024);
    // The width counts the 1024-byte pages in four times the die size: its power of two less 10. A
    // die size of 2^33 would give 35 - 10 = 25. Counting trailing zeros gives the logarithm only
    // for a power of two.
    u8 want = (u8)(__builtin_ctzll(ctl->die_size * 4) - 10);
    EXPECT_EQ(tsr_nand_get_lba_bits(ctl, b, 0), want);
    // The query above asked for slice b, this reads the stored field of slice a, so the two checks
    // together cover both slices of the pair.
    EXPECT_EQ(ctl->slice[a].lba_bits[0], want);
}

} // namespace
