// Semaphores, rw-semaphores, spinlocks and bit operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {
// Exercises the blocking and atomic primitives: semaphores, mutex, reader-writer semaphore,
// spinlock and bit operations. The semaphore tests share one pattern: a second thread blocks in a
// down call, the test polls the wait queue until that thread is on it, then ends the wait by a
// signal, an up or the manual clock. The result starts at 1, which the tests use as "still
// waiting", since the call is expected to give 0 or a negative errno. The mutex and spinlock tests
// run four threads over one plain counter and compare the exact total.
struct sem_case {
    semaphore sem;
    std::atomic<int> result{1};
};

int sem_waiter(void *p)
{
    auto *c = (sem_case *)p;
    c->result = down_interruptible(&c->sem);
    return 0;
}

TEST(Semaphore, SignalEndsInterruptibleDownWithEintr)
{
    ncx_test::manual_clock clk;
    sem_case c;
    sema_init(&c.sem, 0);
    task_struct *t = kthread_run(sem_waiter, &c, "sem_waiter");
    // Without this wait the signal could arrive before the thread sleeps, and the test would not
    // show that a sleeping down is ended.
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&c.sem.wait); }));
    plat::send_signal(t);
    ASSERT_TRUE(ncx_test::eventually([&] { return c.result.load() != 1; }));
    EXPECT_EQ(c.result.load(), -EINTR);
    EXPECT_EQ(c.sem.count, 0); // nothing was taken
    kthread_stop(t);
}

TEST(Semaphore, UpReleasesAWaiter)
{
    sem_case c;
    sema_init(&c.sem, 0);
    task_struct *t = kthread_run(sem_waiter, &c, "sem_waiter");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&c.sem.wait); }));
    up(&c.sem);
    ASSERT_TRUE(ncx_test::eventually([&] { return c.result.load() == 0; }));
    // The single count from up went to the waiter, so nothing is left. down_trylock reports
    // failure as 1, the reverse of the rw-semaphore trylocks below.
    EXPECT_EQ(down_trylock(&c.sem), 1);
    kthread_stop(t);
}

TEST(Semaphore, DownTimeoutUnderManualClock)
{
    ncx_test::manual_clock clk;
    semaphore s;
    sema_init(&s, 0);
    std::atomic<int> r{1};
    std::thread th([&] { r = down_timeout(&s, 50); });
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wait); }));
    // 49 of the 50 ticks must not end the wait. The real 10 ms sleep gives a thread woken too
    // early time to store its result.
    clk.advance_ticks(49);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r.load(), 1);
    clk.advance_ticks(1);
    th.join();
    EXPECT_EQ(r.load(), -ETIME);
}

TEST(Mutex, ExcludesAcrossThreads)
{
    DEFINE_MUTEX(m);
    long counter = 0;
    std::vector<std::thread> ths;
    for (int i = 0; i < 4; i++)
        ths.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                mutex_lock(&m);
                // The counter is a plain long, so only the mutex keeps increments from being lost:
                // 4 x 2000 = 8000.
                counter++;
                mutex_unlock(&m);
            }
        });
    for (auto &t : ths)
        t.join();
    EXPECT_EQ(counter, 8000);
}

TEST(RwSemaphore, ReadersShareWritersExclude)
{
    DECLARE_RWSEM(s);
    down_read(&s);
    EXPECT_EQ(down_read_trylock(&s), 1);
    EXPECT_EQ(down_write_trylock(&s), 0);
    // One release for down_read and one for the trylock; with either missing, the down_write below
    // would block forever.
    up_read(&s);
    up_read(&s);
    down_write(&s);
    EXPECT_EQ(down_read_trylock(&s), 0);
    // The write hold becomes a read hold, so a second reader gets in and a writer does not. The
    // two up_read calls that follow release the downgraded hold and the trylock's.
    downgrade_write(&s);
    EXPECT_EQ(down_read_trylock(&s), 1);
    EXPECT_EQ(down_write_trylock(&s), 0);
    up_read(&s);
    up_read(&s);
    EXPECT_EQ(down_write_trylock(&s), 1);
    up_write(&s);
}

TEST(Spinlock, ZeroFilledIsUnlockedAndCountsStayExact)
{
    spinlock_t l;
    // Zero bytes take the place of an initializer here, so the lock must treat that state as
    // unlocked.
    memset(&l, 0, sizeof(l));
    atomic_t a = ATOMIC_INIT(0);
    long plain = 0;
    std::vector<std::thread> ths;
    for (int i = 0; i < 4; i++)
        ths.emplace_back([&] {
            for (int k = 0; k < 5000; k++) {
                unsigned long flags;
                spin_lock_irqsave(&l, flags);
                plain++;
                spin_unlock_irqrestore(&l, flags);
                atomic_inc(&a);
            }
        });
    for (auto &t : ths)
        t.join();
    EXPECT_EQ(plain, 20000);
    EXPECT_EQ(atomic_read(&a), 20000);
}

TEST(Bitops, FindAndTestAcrossWords)
{
    DECLARE_BITMAP(map, 200) = {};
    EXPECT_EQ(find_first_bit(map, 200), 200u);
    set_bit(3, map);
    set_bit(64, map);
    set_bit(199, map);
    EXPECT_EQ(find_first_bit(map, 200), 3u);
    // The start offset is included in the search: from 4 the next set bit is 64, and starting at
    // 65 skips it and gives 199.
    EXPECT_EQ(find_next_bit(map, 200, 4), 64u);
    EXPECT_EQ(find_next_bit(map, 200, 65), 199u);
    EXPECT_EQ(find_first_zero_bit(map, 200), 0u);
    EXPECT_TRUE(test_and_clear_bit(64, map));
    EXPECT_FALSE(test_bit(64, map));
    EXPECT_FALSE(test_and_set_bit(65, map));
    EXPECT_TRUE(test_bit(65, map));
    unsigned long all[2] = {~0ul, 1ul};
    // The first word is full and bit 0 of the second is bit 64, so the first clear bit is 65.
    EXPECT_EQ(find_first_zero_bit(all, 100), 65u);
}
} // namespace
