// The upper layer's callback slots: registration runs init for every ready
// card of the gateway list, one thread each, and waits for them.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "port_main_fixture.h"

namespace
{
using namespace ncx_test;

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

int record_init(u32 drive_id, port_card *card, void *data)
{
    entered++;
    while (hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (card_stopped) saw_stopped = true;
    std::lock_guard<std::mutex> g(calls_lock);
    calls.push_back({drive_id, card, data, std::this_thread::get_id() == caller});
    return (int)drive_id == fail_drive ? -EIO : 0;
}

int other_init(u32, port_card *, void *)
{
    return 0;
}

int record_cleanup(u32)
{
    return 0;
}

class port_callbacks : public common_module
{
  protected:
    void SetUp() override
    {
        common_module::SetUp();
        sema_init(&port_callback_mutex, 1);
        for (semaphore &s : port_config_mutex)
            sema_init(&s, 1);
        calls.clear();
        caller = std::this_thread::get_id();
        hold = false;
        entered = 0;
        card_stopped = saw_stopped = false;
        fail_drive = -1;
    }

    void TearDown() override
    {
        tsr_nand_chip_unregister_init_callback();
        tsr_nand_chip_unregister_cleanup_callback();
        for (auto &c : cards_)
            fc_remove_gateway(c.get());
        common_module::TearDown();
    }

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
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(tsr_nand_chip_register_init_callback(other_init, nullptr), -EEXIST);
    EXPECT_EQ(tsr_nand_chip_register_init_callback(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(sch_callbacks.init_callback, record_init);
    EXPECT_EQ(sch_callbacks.init_callback_data, &data);

    EXPECT_EQ(tsr_nand_chip_register_cleanup_callback(nullptr), -EINVAL);
    EXPECT_EQ(tsr_nand_chip_register_cleanup_callback(record_cleanup), 0);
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
    down(&port_callback_mutex);
    std::atomic<task_struct *> task{nullptr};
    std::atomic<bool> go{false};
    int init_rc = 0, cleanup_rc = 0;
    std::thread t([&] {
        task = current;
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
    EXPECT_EQ(cleanup_rc, -EINTR);
    EXPECT_EQ(sch_callbacks.init_callback, nullptr);
    EXPECT_EQ(sch_callbacks.cleanup_callback, nullptr);
}

TEST_F(port_callbacks, ReadyCardsRunInThreadsAndFailuresAreLogged)
{
    port_card *a = list_card(0, true);
    port_card *d = list_card(3, true);
    list_card(4, false);
    port_card *f = list_card(5, true);
    fail_drive = 3;
    int data;
    plat::log_capture cap;
    int threads_before = plat::kthread_live_count();
    EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, &data), 0);

    ASSERT_EQ(calls.size(), 3u);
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
    EXPECT_TRUE(cap.contains("Initialization of higher layers of ncxport for drive 'd' failed. "
                             "rc=-5"));
    EXPECT_EQ(cap.count("Initialization of higher layers"), 1u);
    EXPECT_EQ(plat::kthread_live_count(), threads_before);
}

TEST_F(port_callbacks, AFailedThreadMakesTheRestInline)
{
    list_card(1, true);
    list_card(2, true);
    list_card(7, true);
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
    EXPECT_EQ(inline_ids, (std::vector<u32>{2, 7}));
}

TEST_F(port_callbacks, RegistrationWaitsForEveryThread)
{
    list_card(0, true);
    list_card(1, true);
    hold = true;
    std::atomic<bool> returned{false};
    std::thread t([&] {
        EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, nullptr), 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // A second registration waits for the first to end.
    EXPECT_EQ(down_trylock(&port_callback_mutex), 1);
    hold = false;
    t.join();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(down_trylock(&port_callback_mutex), 0);
    up(&port_callback_mutex);
}

// A card finishing its bring-up while an init callback registers is
// announced once: by its bring-up (which calls the registered init under
// the drive's config mutex) or by the registration, never by both.
TEST_F(port_callbacks, ACardCompletingDuringRegistrationIsAnnouncedOnce)
{
    port_card *c = list_card(2, false);
    std::atomic<bool> completing{false};
    // The bring-up's last step, as chip_complete_init_lock runs it.
    std::thread bringup([&] {
        down(&port_config_mutex[2]);
        c->ready = 1;
        completing = true;
        // Gives a registration that does not wait for the mutex the time
        // to publish its callback and find the card ready.
        for (int i = 0; i < 50 && !READ_ONCE(sch_callbacks.init_callback); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (sch_callbacks.init_callback)
            sch_callbacks.init_callback(c->drive_id, c, sch_callbacks.init_callback_data);
        up(&port_config_mutex[2]);
    });
    ASSERT_TRUE(eventually([&] { return completing.load(); }));
    EXPECT_EQ(tsr_nand_chip_register_init_callback(record_init, nullptr), 0);
    bringup.join();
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
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        down(&port_config_mutex[1]);
        card_stopped = true; // the card would be freed from here on
        up(&port_config_mutex[1]);
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    hold = false;
    reg.join();
    stop.join();
    EXPECT_FALSE(saw_stopped.load());
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(port_callbacks, BuildCheck)
{
    EXPECT_NE(tsr_nand_is_build_match(0), 0);
    EXPECT_EQ(tsr_nand_is_build_match(1), 0);
}

} // namespace
