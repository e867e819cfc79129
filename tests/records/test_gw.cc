// The gateway list.
#include <gtest/gtest.h>

#include <memory>

#include "gw.h"
#include "plat/log.h"
#include "port_card.h"

using namespace ncxv3;

namespace
{
// Cards attached for one test and removed after it.
class gw_list : public ::testing::Test
{
  protected:
    // Builds a card but does not add it to the list; the test does that itself. The key is just a
    // number cast to a pointer, there to be looked up by value. The returned pointer stays good as
    // cards_ grows, because the vector holds unique_ptrs and not the cards.
    port_card *card(u32 id, const char *name, uintptr_t key)
    {
        cards_.push_back(std::make_unique<port_card>());
        port_card *c = cards_.back().get();
        c->drive_id = id;
        snprintf(c->name, sizeof(c->name), "%s", name);
        c->key = (void *)key;
        return c;
    }

    void TearDown() override
    {
        // Removes a card only if its slot holds that very card. A refused duplicate of id 0 finds
        // the other card there and is skipped.
        for (auto &c : cards_)
            if (find_gateway_by_id(c->drive_id) == c.get()) fc_remove_gateway(c.get());
        // The list outlives the fixture, so a slot left filled would reach into the next test.
        for (u32 id = 0; id < GW_MAX_DRIVES; id++)
            EXPECT_EQ(find_gateway_by_id(id), nullptr) << id;
    }

    std::vector<std::unique_ptr<port_card>> cards_;
};
} // namespace

TEST_F(gw_list, AddAndFind)
{
    // Ids 0, 2 and 23 leave gaps between the cards. The keys are 100 plus the id, so 101 belongs
    // to the empty slot 1.
    port_card *a = card(0, "a", 100), *c = card(2, "c", 102), *x = card(23, "x", 123);
    EXPECT_EQ(fc_add_gateway(0, a), 0);
    EXPECT_EQ(fc_add_gateway(2, c), 0);
    EXPECT_EQ(fc_add_gateway(23, x), 0);

    EXPECT_EQ(find_gateway_by_id(2), c);
    EXPECT_EQ(find_gateway_by_id(1), nullptr);
    EXPECT_EQ(find_gateway_by_priv((void *)123), x);
    EXPECT_EQ(find_gateway_by_priv((void *)101), nullptr);
    EXPECT_EQ(find_gateway_by_name("a"), a);
    // Names must match exactly: neither another case nor a trailing space is accepted.
    EXPECT_EQ(find_gateway_by_name("A"), nullptr);
    EXPECT_EQ(find_gateway_by_name("x "), nullptr);

    EXPECT_FALSE(fc_gateway_is_ready(0));
    a->ready = 1;
    EXPECT_TRUE(fc_gateway_is_ready(0));
    EXPECT_FALSE(fc_gateway_is_ready(1));

    fc_remove_gateway(c);
    EXPECT_EQ(find_gateway_by_name("c"), nullptr);
    EXPECT_EQ(find_gateway_by_id(0), a);
}

TEST_F(gw_list, OccupiedSlotAndStrangers)
{
    port_card *a = card(0, "a", 1), *dup = card(0, "a2", 2);
    ASSERT_EQ(fc_add_gateway(0, a), 0);
    plat::log_capture log;
    EXPECT_EQ(fc_add_gateway(0, dup), -EINVAL);
    EXPECT_TRUE(log.contains("Drive 'a2' is already attached"));
    EXPECT_EQ(find_gateway_by_id(0), a);

    // A card that is not in its slot, or whose id lies outside the list.
    fc_remove_gateway(dup);
    EXPECT_TRUE(log.contains("Cannot attach the drive 'a2'"));
    EXPECT_EQ(find_gateway_by_id(0), a);
    port_card *far = card(24, "y", 3);
    fc_remove_gateway(far);
    // One line comes from removing dup and one from removing far. The refused add logs a different
    // text and does not count here.
    EXPECT_EQ(log.count("Cannot attach the drive"), 2u);
    EXPECT_EQ(find_gateway_by_priv((void *)1), a);
}
