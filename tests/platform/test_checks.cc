// What a real kernel would punish: sleeping in atomic context, a lock taken
// in an interrupt handler and with interrupts on, locks taken in both orders.
// Each is reported through the panic hook with text beginning "BUG: ".
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "plat/irq.h"
#include "test_support.h"

namespace {
// EXPECT_DEATH searches the child's stderr for this as a regular expression, so more text may
// follow it.
constexpr const char *sleep_bug = "BUG: sleeping function called from invalid context";

struct sleep_case {
    // Does two jobs: it becomes the test's name suffix, so it must be unique and hold only
    // letters, digits and underscores, and its first letter picks the atomic context.
    const char *name;
    std::function<void()> body;
};

DEFINE_SPINLOCK(atomic_lock);
DEFINE_MUTEX(some_mutex);

class SleepInAtomic : public ::testing::TestWithParam<sleep_case> {};

TEST_P(SleepInAtomic, IsReported)
{
    // The statement runs in a child process, so the lock or the disabled interrupts never reach
    // the parent's later tests.
    EXPECT_DEATH(
        {
            unsigned long flags;
            if (GetParam().name[0] == 'i') {
                // "irqs_off_msleep" comes here, while "msleep" takes the spinlock instead. A new
                // spinlock case must not start with 'i'.
                local_irq_save(flags);
                (void)flags;
            } else {
                spin_lock(&atomic_lock);
            }
            GetParam().body();
        },
        sleep_bug);
}

// Nothing here ups the semaphore or completes the completion, so the report has to come before
// either call settles into a wait.
semaphore zero_sem;
completion never;

INSTANTIATE_TEST_SUITE_P(
    Calls, SleepInAtomic,
    ::testing::Values(
        sleep_case{"msleep", [] { msleep(1); }},
        sleep_case{"down", [] { down(&zero_sem); }},
        sleep_case{"mutex", [] { mutex_lock(&some_mutex); }},
        sleep_case{"kmalloc", [] { kfree(kmalloc(16, GFP_KERNEL)); }},
        sleep_case{"wait_event", [] {
                       DECLARE_WAIT_QUEUE_HEAD(wq);
                       // The condition is already true and no sleep would be needed; the call must
                       // be reported all the same.
                       wait_event(wq, true);
                   }},
        sleep_case{"schedule_timeout", [] { schedule_timeout(1); }},
        sleep_case{"completion", [] { wait_for_completion_timeout(&never, 1); }},
        sleep_case{"might_sleep", [] { might_sleep(); }},
        sleep_case{"irqs_off_msleep", [] { msleep(1); }},
        sleep_case{"irqs_off_down_read", [] {
                       DECLARE_RWSEM(r);
                       down_read(&r);
                   }}),
    [](const ::testing::TestParamInfo<sleep_case> &i) { return std::string(i.param.name); });

TEST(AtomicContext, BusyWaitsAndAtomicAllocationsAreAllowed)
{
    ncx_test::manual_clock clk;
    unsigned long flags;
    spin_lock_irqsave(&atomic_lock, flags);
    // GFP_ATOMIC promises not to sleep, unlike the GFP_KERNEL request in the table above.
    void *p = kmalloc(16, GFP_ATOMIC);
    EXPECT_NE(p, nullptr);
    kfree(p);
    EXPECT_EQ(plat::held_spinlocks(), 1);
    spin_unlock_irqrestore(&atomic_lock, flags);
    EXPECT_EQ(plat::held_spinlocks(), 0);
    might_sleep(); // fine again
    std::thread th([] {
        spin_lock(&atomic_lock);
        udelay(5); // a busy wait: allowed, and waits on the clock
        spin_unlock(&atomic_lock);
    });
    // First wait until the thread holds the lock. Without this step the next wait could find the
    // lock still free and pass before the thread had run.
    ASSERT_TRUE(ncx_test::eventually([&] { return spin_is_locked(&atomic_lock); }));
    // The clock is manual, so the thread's udelay ends only as this call advances time.
    ASSERT_TRUE(ncx_test::advance_until([&] { return !spin_is_locked(&atomic_lock); }, 1, 50));
    th.join();
}

// ---- interrupt handlers
struct irq_case {
    spinlock_t *lock = nullptr;
    bool sleep = false;
    std::atomic<int> runs{0};
};

irqreturn_t handler(int, void *dev)
{
    auto *c = (irq_case *)dev;
    if (c->sleep)
        msleep(1);
    spin_lock(c->lock);
    spin_unlock(c->lock);
    // Counted after the unlock, so a test that sees runs above zero knows the handler has finished
    // with the lock.
    c->runs++;
    return IRQ_HANDLED;
}

void run_handler(irq_case *c, unsigned irq)
{
    // c is handed back to the handler as dev and must be passed to free_irq again. A failed ASSERT
    // returns from this function only; the caller carries on.
    ASSERT_EQ(request_irq(irq, handler, 0, "test", c), 0);
    plat::irq_raise(irq);
    ASSERT_TRUE(ncx_test::eventually([&] { return c->runs.load() > 0; }));
    // Unregistered before returning, because a caller may keep c on its stack.
    free_irq(irq, c);
}

TEST(InterruptDeathTest, SleepInAHandlerIsReported)
{
    EXPECT_DEATH(
        {
            static spinlock_t l;
            static irq_case c;
            c.lock = &l;
            c.sleep = true;
            run_handler(&c, 901);
        },
        sleep_bug);
}

TEST(InterruptDeathTest, LockTakenInAHandlerAndWithInterruptsOnIsReported)
{
    // Neither acquisition blocks: the handler has released the lock before the plain spin_lock
    // runs. The report must come from remembering how the lock was used earlier, not from a real
    // deadlock.
    EXPECT_DEATH(
        {
            static spinlock_t l;
            spin_lock_init(&l);
            static irq_case c;
            c.lock = &l;
            run_handler(&c, 902);
            spin_lock(&l); // interrupts on: the handler could spin on it forever
            spin_unlock(&l);
        },
        "BUG: inconsistent lock state");
}

TEST(Interrupt, LockTakenWithInterruptsOffOutsideTheHandlerIsFine)
{
    static spinlock_t l;
    spin_lock_init(&l);
    irq_case c;
    c.lock = &l;
    run_handler(&c, 903);
    unsigned long flags;
    // Turning interrupts off is what separates this from the case above: the handler cannot
    // interrupt the holder on its own CPU.
    spin_lock_irqsave(&l, flags);
    spin_unlock_irqrestore(&l, flags);
    EXPECT_EQ(c.runs.load(), 1);
}

// ---- lock order
struct order_case {
    const char *name;
    std::function<void(int)> lock; // takes lock 0 or 1 of the case's pair
    std::function<void(int)> unlock;
};

spinlock_t spins[2];
struct mutex mutexes[2];
semaphore sems[2];
rw_semaphore rwsems[2];

// The same two lock fields taken in both orders, by separate call sites.
void a_then_b(const order_case &c)
{
    c.lock(0);
    c.lock(1);
    c.unlock(1);
    c.unlock(0);
}

void b_then_a(const order_case &c)
{
    // Both locks were released by the earlier a_then_b calls on this same thread, so nothing can
    // hang here; the reversed order alone must be reported.
    c.lock(1);
    c.lock(0);
    c.unlock(0);
    c.unlock(1);
}

void init_pairs();

class LockOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(LockOrder, TheSecondOrderIsReported)
{
    const order_case &c = GetParam();
    EXPECT_DEATH(
        {
            init_pairs();
            a_then_b(c);
            a_then_b(c); // the same order again is fine
            b_then_a(c);
        },
        "BUG: lock order inversion");
}

void init_pairs();

TEST(LockOrder, ConsistentOrderAndSignalSemaphoresPass)
{
    init_pairs();
    semaphore signal;
    sema_init(&signal, 2); // a count, not a lock
    // Each round takes signal once and gives it back once, so its count goes 2, 1, 2 and down
    // never blocks.
    for (int round = 0; round < 2; round++) {
        mutex_lock(&mutexes[0]);
        down(&signal);
        spin_lock(&spins[0]);
        spin_lock(&spins[1]);
        spin_unlock(&spins[1]);
        spin_unlock(&spins[0]);
        mutex_unlock(&mutexes[0]);
        // signal is still down from the lines above, so the mutex now comes after it, the reverse
        // of the order just used. Between two locks that would be an inversion.
        mutex_lock(&mutexes[0]);
        up(&signal);
        mutex_unlock(&mutexes[0]);
    }
    down(&signal);
    mutex_lock(&mutexes[0]);
    mutex_unlock(&mutexes[0]);
    up(&signal);
}

void init_pairs()
{
    for (int i = 0; i < 2; i++) {
        // The branches look alike but give each element its own init call. In Linux, every
        // expansion of these init macros makes a separate lock class, and a single shared call
        // would put both elements in one class.
        if (i == 0) {
            spin_lock_init(&spins[i]);
            mutex_init(&mutexes[i]);
            // A count of 1 lets one holder in at a time, so here the semaphore works as a lock,
            // unlike signal above.
            sema_init(&sems[i], 1);
            init_rwsem(&rwsems[i]);
        } else {
            spin_lock_init(&spins[i]);
            mutex_init(&mutexes[i]);
            sema_init(&sems[i], 1);
            init_rwsem(&rwsems[i]);
        }
    }
}

// The rwsem row mixes modes: element 0 is taken for writing and element 1 for reading, and the
// inversion must still be reported.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LockOrder,
    ::testing::Values(
        order_case{"spinlock", [](int i) { spin_lock(&spins[i]); },
                   [](int i) { spin_unlock(&spins[i]); }},
        order_case{"mutex", [](int i) { mutex_lock(&mutexes[i]); },
                   [](int i) { mutex_unlock(&mutexes[i]); }},
        order_case{"semaphore", [](int i) { down(&sems[i]); },
                   [](int i) { up(&sems[i]); }},
        order_case{"rwsem", [](int i) { i ? down_read(&rwsems[i]) : down_write(&rwsems[i]); },
                   [](int i) { i ? up_read(&rwsems[i]) : up_write(&rwsems[i]); }}),
    [](const ::testing::TestParamInfo<order_case> &i) { return std::string(i.param.name); });
} // namespace
