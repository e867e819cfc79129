// seq_file output bounds, reboot notifiers, random bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "plat/kernel.h"
#include "plat/random.h"
#include "plat/reboot.h"
#include "plat/seq_file.h"

namespace {

// Covers three small services: bounded text output, the reboot notifier chain and seeded random
// bytes. The output tests fill a fixed buffer and check what is kept once it overflows. The
// notifier callbacks each push their own number into a shared vector, so the tests can compare the
// call order, which they clear before each simulated reboot. The random test reseeds and compares
// whole buffers.
TEST(SeqFile, KeepsWhatFitsAndFlagsTheOverflow)
{
    char buf[17];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    EXPECT_EQ(seq_printf(&m, "%016llx", 0x1fULL), 0); // 16 characters leave room for a NUL
    EXPECT_FALSE(seq_has_overflowed(&m));
    EXPECT_EQ(m.count, 16u);
    EXPECT_EQ(std::string(buf, 16), "000000000000001f");
    EXPECT_EQ(seq_putc(&m, 'x'), -1);
    EXPECT_TRUE(seq_has_overflowed(&m));
    // An overflow is marked by count equal to size, here 17, and not by the 16 characters that
    // were kept.
    EXPECT_EQ(m.count, m.size);
    EXPECT_EQ(seq_puts(&m, ""), -1); // stays overflowed
}

TEST(SeqFile, ItemsUpToTheLastCompleteOne)
{
    char buf[32];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    size_t complete = 0;
    int items = 0;
    for (int i = 0; i < 10; i++) {
        seq_printf(&m, "item %d\n", i);
        if (seq_has_overflowed(&m))
            break;
        // Taken only after the overflow check, so a partly written item is left out: the fifth
        // would need 35 characters and only 31 fit.
        complete = m.count;
        items++;
    }
    EXPECT_EQ(items, 4); // 4 x 7 characters fit in 31
    EXPECT_EQ(std::string(buf, complete), "item 0\nitem 1\nitem 2\nitem 3\n");
}

std::vector<int> order;
int note_a(notifier_block *, unsigned long action, void *)
{
    order.push_back(1);
    return action == SYS_RESTART ? NOTIFY_DONE : NOTIFY_BAD;
}
int note_b(notifier_block *, unsigned long, void *)
{
    order.push_back(2);
    return NOTIFY_OK;
}
int note_stop(notifier_block *, unsigned long, void *)
{
    order.push_back(3);
    // Ends the chain, so notifiers of lower priority are not called.
    return NOTIFY_STOP;
}

TEST(Reboot, NotifiersRunByPriorityUntilStopped)
{
    // The last number is the priority, and higher runs first: b at 10, s at 5, a at 0.
    notifier_block a{note_a, nullptr, 0}, b{note_b, nullptr, 10}, s{note_stop, nullptr, 5};
    ASSERT_EQ(register_reboot_notifier(&a), 0);
    ASSERT_EQ(register_reboot_notifier(&b), 0);
    EXPECT_EQ(register_reboot_notifier(&b), -EEXIST);
    order.clear();
    // The result counts the notifiers called, here b and then a.
    EXPECT_EQ(plat::simulate_reboot(), 2);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));

    ASSERT_EQ(register_reboot_notifier(&s), 0);
    order.clear();
    // b and s run and s stops the chain, so a is skipped and the count is again 2.
    EXPECT_EQ(plat::simulate_reboot(SYS_POWER_OFF), 2);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));

    EXPECT_EQ(unregister_reboot_notifier(&s), 0);
    EXPECT_EQ(unregister_reboot_notifier(&b), 0);
    EXPECT_EQ(unregister_reboot_notifier(&b), -ENOENT);
    order.clear();
    plat::simulate_reboot();
    EXPECT_EQ(order, (std::vector<int>{1}));
    unregister_reboot_notifier(&a);
}

TEST(Random, SeededSequenceRepeatsAndFillsOddLengths)
{
    // 13 is no multiple of 4 or 8, so a generator that works in words must also fill a partial
    // tail.
    u8 a[13], b[13];
    memset(a, 0, sizeof(a));
    memset(b, 0, sizeof(b));
    plat::random_seed(7);
    get_random_bytes(a, sizeof(a));
    plat::random_seed(7);
    get_random_bytes(b, sizeof(b));
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    // Without reseeding the sequence moves on, so the same length now yields different bytes.
    get_random_bytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

} // namespace
