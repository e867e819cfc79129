// The diagnostics fields on a model card: a fresh card loads zeros, the
// counters are persisted at shut-down and loaded again at the next bring-up
// (the lifetime power-on minutes go on from there), single-field stores
// narrow to their type, and a full store is reported.
#include <cstring>

#include "plat/log.h"
#include "port_card.h"
#include "sch_diags.h"
#include "sch_diags_sdf.h"
#include "sch_fixture.h"
#include "sch_services.h"

namespace
{
using namespace ncx_test;

u32 rec32(const dev_instance *dev, u32 off)
{
    u32 v;
    memcpy(&v, dev->diags_buf + off, 4);
    return v;
}
u64 field(dev_instance *dev, u32 id)
{
    u8 v[SDF_VALUE_SIZE] = {};
    if (read_sdf(&dev->sdf_state, (int)id, v) != 2) return ~0ull;
    u64 x;
    memcpy(&x, v, 8);
    return x;
}

TEST_F(sch_stack, diags_fields_survive_a_restart_of_the_drive)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    for (u32 off : {DIAGS_TOTAL_READ_BYTES, DIAGS_USER_WRITE_BYTES, DIAGS_POWER_ON_MINS,
                    DIAGS_NUM_CONFIGS, DIAGS_NUM_PWR_THROTTLE})
        EXPECT_EQ(rec32(dev, off), 0u) << off;
    EXPECT_EQ(field(dev, 14), ~0ull); // nothing persisted yet

    clock_.advance_ms(10 * 60 * 1000);
    ASSERT_EQ(ndm_process_persist_request(dev), 0);
    EXPECT_EQ(field(dev, 9), 1u);
    const u64 mins = field(dev, 14);
    EXPECT_GE(mins, 10u);
    dev->zone_reconfigs = 3;

    // Down (persists again) and up: the base record starts from the fields.
    port_card *card = dev->card;
    ASSERT_EQ(ndm_shutdown_lock(0), 0);
    ASSERT_EQ(ndm_init_lock(0, card, nullptr), 0);
    dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(rec32(dev, DIAGS_NUM_CONFIGS), 3u);
    EXPECT_GE(rec32(dev, DIAGS_POWER_ON_MINS), mins);
    EXPECT_EQ(rec32(dev, DIAGS_POWER_ON_MINS), (u32)field(dev, 14));
    std::vector<u8> block(DIAGS_STATS_SIZE);
    ASSERT_EQ(ndm_diags_get_stats(dev, block.data()), 0);
    u32 reported;
    memcpy(&reported, block.data() + DIAGS_POWER_ON_MINS, 4);
    EXPECT_GE(reported, mins);
}

TEST_F(sch_stack, single_field_stores_narrow_and_report_a_full_store)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_EQ(ndm_persist_one_diags_sdf(dev, 0x12345, SDF_U16, 30), 0);
    EXPECT_EQ(field(dev, 30), 0x2345u);
    ASSERT_EQ(ndm_persist_one_diags_sdf(dev, 0x1FF, SDF_U8, 31), 0);
    EXPECT_EQ(field(dev, 31), 0xFFu);

    // Fill every free slot; a new field then has none.
    u8 v[SDF_VALUE_SIZE] = {1};
    const int slots = (int)(dev->sdf_state.sched_len / SDF_RECORD_SIZE);
    for (int id = 1000; add_modify_sdf(&dev->sdf_state, id, SDF_U32, v) == 0; id++)
        ASSERT_LT(id, 1000 + slots);
    WRITE_ONCE(dev->feature->severity, 7); // the settings' lines are information
    plat::log_capture cap;
    EXPECT_EQ(set_pwr_sdf(dev, 40, 20000), -ENOSPC);
    EXPECT_TRUE(cap.contains("DPT: add_modify_sdf failed in setting power parameter."));
    EXPECT_EQ(set_temp_sdf(dev, 41, 80), -ENOSPC);
    EXPECT_TRUE(cap.contains("DPT: add_modify_sdf failed in setting temp parameter."));
    EXPECT_EQ(ndm_persist_one_diags_sdf(dev, 5, SDF_U64, 42), -ENOSPC);
    EXPECT_TRUE(cap.contains("Diags: add_modify_sdf of sdf_id 42 failed with -28"));
    // An existing field still takes a new value.
    EXPECT_EQ(set_pwr_sdf(dev, 30, 7), 0);
    // Erased for the shut-down's persistence to find room again.
    ASSERT_EQ(erase_all_sdf(&dev->sdf_state), 0);
}

} // namespace
