// Updates of an enhanced partition cut short by a power failure.
#include <atomic>
#include <thread>
#include <vector>

#include "enor_fixture.h"

namespace
{
using namespace enor_test;

// A power cut in the middle of an update: the card stops answering, the
// writer freezes; after the power comes back the old copy is current.
TEST_F(enor_card, UpdateTornByAPowerCutLeavesTheOldCopy)
{
    put_copy(*nor_, diags_at, 0, {0, 2, 0x70});
    ASSERT_EQ(bring_up(), 0);
    enor_handle dg = open(8);
    nor_->tear_program(500, 3, diags_at + peb, diags_at + 2 * peb);
    std::atomic<int> rc{1};
    std::thread t([&] {
        std::vector<u8> rec(leb, 1); // whole: nothing to read back first
        rc = enor_write(dg, rec.data(), 0, rec.size());
    });
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    plat::release_parks();
    t.join();
    EXPECT_NE(rc.load(), 0);
    bring_down();

    nor_->power_cycle();
    ASSERT_EQ(bring_up(), 0);
    dg = open(8);
    EXPECT_EQ(dg->map[0].peb, 0);
    EXPECT_EQ(dg->spare[1], 1u);
    EXPECT_EQ(read(dg, 0, 4), std::vector<u8>(4, 0x70));
}

} // namespace
