// Interrupts: handlers on the line's own thread, in interrupt context.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "fake_device.h"
#include "plat/irq.h"
#include "test_support.h"

namespace {
using ncx_test::eventually;
using ncx_test::fake_desc;
using ncx_test::on_bus;

// Verifies how interrupt lines deliver: on which thread and in what context handlers run, how
// raises merge, how lines are shared, and who waits for a running handler. Most tests register one
// common handler with a probe object as its dev_id. The handler records what it sees under the
// probe's mutex, then stays inside the interrupt while hold is set, which lets a test overlap a
// run with more raises, a free or a synchronize. Clearing hold and notifying lets it return. The
// last part checks which module is current while a callback runs.
struct irq_probe {
    std::atomic<int> runs{0};
    std::atomic<bool> in_irq{false};
    std::atomic<int> seen_irq{-1};
    std::thread::id thread;
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false; // the handler waits while set
    irqreturn_t answer = IRQ_HANDLED;
};

irqreturn_t probe_handler(int irq, void *dev_id)
{
    auto *p = (irq_probe *)dev_id;
    {
        // Everything is recorded under mu, so a test that takes mu after seeing runs change also
        // gets the plain thread field intact.
        std::unique_lock<std::mutex> lk(p->mu);
        p->thread = std::this_thread::get_id();
        p->in_irq = in_interrupt();
        p->seen_irq = irq;
        p->runs++;
        p->cv.notify_all();
        // With hold clear this passes straight through. With hold set, the wait releases mu so the
        // test can clear it, while the run itself stays unfinished.
        p->cv.wait(lk, [&] { return !p->hold; });
    }
    return p->answer;
}

TEST(Irq, MsiRunsTheHandlerInInterruptContextOnItsOwnThread)
{
    on_bus b(fake_desc(0x1f5a, 0x50));
    // Comes before request_irq because enabling MSI settles the number in dev->irq.
    ASSERT_EQ(pci_enable_msi(b.dev), 0);
    irq_probe p;
    ASSERT_EQ(request_irq(b.dev->irq, probe_handler, 0, "t-irq", &p), 0);
    std::thread::id card_thread;
    std::thread card([&] {
        card_thread = std::this_thread::get_id();
        EXPECT_TRUE(plat::pci_raise_msi(b.dev));
    });
    card.join();
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    // The handler keeps mu until its last use of the probe, so once this lock is taken it needs
    // nothing more. That is why free_irq can be called below with mu still held.
    std::lock_guard<std::mutex> g(p.mu);
    EXPECT_TRUE(p.in_irq.load());
    EXPECT_EQ(p.seen_irq.load(), (int)b.dev->irq);
    EXPECT_NE(p.thread, card_thread);
    EXPECT_NE(p.thread, std::this_thread::get_id());
    // The interrupt context belongs to the handler's thread and does not show on the test's own.
    EXPECT_FALSE(in_interrupt());
    free_irq(b.dev->irq, &p);
    EXPECT_FALSE(plat::pci_raise_msi(b.dev)); // nothing to run
    pci_disable_msi(b.dev);
}

TEST(Irq, RaisesDuringARunQueueOneMoreRun)
{
    const unsigned line = 200;
    irq_probe p;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    {
        std::lock_guard<std::mutex> g(p.mu);
        // Set before the raise, so the first run is sure to stay inside the handler.
        p.hold = true;
    }
    ASSERT_TRUE(plat::irq_raise(line));
    {
        std::unique_lock<std::mutex> lk(p.mu);
        ASSERT_TRUE(p.cv.wait_for(lk, std::chrono::seconds(5), [&] { return p.runs == 1; }));
    }
    // The line remembers that it is pending, not how often: these three raises give one more run,
    // so 4 raises end as 2 runs.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(plat::irq_raise(line));
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return plat::irq_get_stats(line).runs == 2; }));
    // The count has already reached 2; the pause gives a wrongly queued third run time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto s = plat::irq_get_stats(line);
    EXPECT_EQ(s.runs, 2u);
    EXPECT_EQ(s.raised, 4u);
    EXPECT_EQ(s.handled, 2u);
    free_irq(line, &p);
}

// Raises from many threads while a run is held coalesce into one more run.
TEST(Irq, ConcurrentRaisesDuringARunMakeOneMoreRun)
{
    const unsigned line = 204;
    irq_probe p;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = true;
    }
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    std::vector<std::thread> raisers;
    for (int t = 0; t < 8; t++)
        raisers.emplace_back([&] {
            // 8 x 1000 raises land during the held run. With the one before and the one after,
            // that makes 8002 raises but only 3 runs.
            for (int i = 0; i < 1000; i++)
                plat::irq_raise(line);
        });
    for (auto &r : raisers)
        r.join();
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return plat::irq_get_stats(line).runs == 2; }));
    // One more raise makes exactly one more run: nothing else was queued.
    ASSERT_TRUE(plat::irq_raise(line));
    // Accepts 3 or more, so a surplus run ends the wait and is then caught by the exact comparison
    // below.
    ASSERT_TRUE(eventually([&] { return plat::irq_get_stats(line).runs >= 3; }));
    // Lets a run still in progress finish before the counts are compared.
    synchronize_irq(line);
    auto s = plat::irq_get_stats(line);
    EXPECT_EQ(s.runs, 3u);
    EXPECT_EQ(s.raised, 8002u);
    EXPECT_EQ(p.runs.load(), 3);
    free_irq(line, &p);
}

TEST(Irq, SharedLinesCallEveryHandler)
{
    const unsigned line = 201;
    irq_probe a, b, c;
    // One handler declines and the other accepts, yet both must be called.
    a.answer = IRQ_NONE;
    ASSERT_EQ(request_irq(line, probe_handler, IRQF_SHARED, "a", &a), 0);
    ASSERT_EQ(request_irq(line, probe_handler, IRQF_SHARED, "b", &b), 0);
    // A shared line refuses a request without IRQF_SHARED, and c must stay at 0 runs.
    EXPECT_EQ(request_irq(line, probe_handler, 0, "c", &c), -EBUSY);
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return a.runs == 1 && b.runs == 1; }));
    EXPECT_EQ(c.runs, 0);
    // The dev_id picks which handler leaves a shared line, so b stays registered and runs again.
    free_irq(line, &a);
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return b.runs == 2; }));
    EXPECT_EQ(a.runs, 1);
    free_irq(line, &b);

    ASSERT_EQ(request_irq(line, probe_handler, 0, "c", &c), 0); // exclusive now
    // The rule holds the other way round too: a shared request cannot join a line held
    // exclusively.
    EXPECT_EQ(request_irq(line, probe_handler, IRQF_SHARED, "a", &a), -EBUSY);
    free_irq(line, &c);
}

TEST(Irq, FreeWaitsForARunningHandler)
{
    const unsigned line = 202;
    irq_probe p;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = true;
    }
    plat::irq_raise(line);
    {
        std::unique_lock<std::mutex> lk(p.mu);
        ASSERT_TRUE(p.cv.wait_for(lk, std::chrono::seconds(5), [&] { return p.runs == 1; }));
    }
    std::atomic<bool> freed{false};
    std::thread t([&] {
        // The probe lives on the test's stack. Because free_irq returns only after the handler is
        // done, an owner may destroy its data afterwards.
        free_irq(line, &p);
        freed = true;
    });
    // Gives free_irq a real chance to return too early before the flag is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(freed.load());
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    t.join();
    EXPECT_TRUE(freed.load());
    EXPECT_FALSE(plat::irq_raise(line));
}

TEST(Irq, Refusals)
{
    ncx_test::manual_clock clk;
    irq_probe p;
    // The request below is valid in itself, so its -EBUSY comes from the armed fault. The two
    // after it fail on their arguments.
    plat::fault_arm("request_irq");
    EXPECT_EQ(request_irq(203, probe_handler, 0, "t", &p), -EBUSY);
    EXPECT_EQ(request_irq(203, nullptr, 0, "t", &p), -EINVAL);
    // Handlers on a shared line are told apart by dev_id, so a null one could not be freed on its
    // own.
    EXPECT_EQ(request_irq(203, probe_handler, IRQF_SHARED, "t", nullptr), -EINVAL);
    EXPECT_FALSE(plat::irq_raise(203));
}

} // namespace

namespace {
// Callbacks run for the module that registered them, whoever triggers them.
std::atomic<plat_module *> probe_mod{nullptr}, irq_mod{nullptr};
int ctx_probe(pci_dev *, const pci_device_id *)
{
    probe_mod = plat::current_module();
    return 0;
}
irqreturn_t ctx_isr(int, void *)
{
    irq_mod = plat::current_module();
    return IRQ_HANDLED;
}
const pci_device_id ctx_ids[] = {{PCI_DEVICE(0x1f5a, 0x77)}, {}};
pci_driver ctx_driver = {"t-ctx", ctx_ids, ctx_probe, nullptr};

TEST(ModuleContext, CallbacksRunForTheRegisteringModule)
{
    static char storage; // stands for a loaded module; never dereferenced here
    auto *mod = reinterpret_cast<plat_module *>(&storage);
    {
        // The scope ends before the device appears or the line is raised, so the module seen in
        // the callbacks can only have been kept from registration.
        plat::module_scope scope(mod);
        ASSERT_EQ(pci_register_driver(&ctx_driver), 0);
        ASSERT_EQ(request_irq(205, ctx_isr, 0, "t-ctx", &storage), 0);
    }
    ASSERT_EQ(plat::current_module(), nullptr);
    {
        on_bus b(fake_desc(0x1f5a, 0x77));
        EXPECT_EQ(probe_mod.load(), mod);
        // The probe ran during the add, and its module must not stay current afterwards.
        EXPECT_EQ(plat::current_module(), nullptr);
    }
    ASSERT_TRUE(plat::irq_raise(205));
    ASSERT_TRUE(eventually([] { return irq_mod.load() != nullptr; }));
    EXPECT_EQ(irq_mod.load(), mod);
    free_irq(205, &storage);
    pci_unregister_driver(&ctx_driver);
}
} // namespace

namespace {
TEST(Irq, SynchronizeWaitsForTheRunningHandler)
{
    const unsigned line = 203;
    irq_probe p;
    // No lock is needed yet, since the handler cannot see the probe until request_irq.
    p.hold = true;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    std::atomic<bool> synced{false};
    std::thread waiter([&] {
        synchronize_irq(line);
        synced = true;
    });
    // Time for a synchronize_irq that does not wait to return and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(synced.load());
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    waiter.join();
    EXPECT_TRUE(synced.load());
    synchronize_irq(line); // nothing running: at once
    free_irq(line, &p);
}
} // namespace
