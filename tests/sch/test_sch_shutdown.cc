// The scheduler on model cards: shut-down, the format record, the diagnostics fields and management module 1.

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>

#include "api_fixture.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "port_card.h"
#include "sch_fixture.h"
#include "sch_services.h"
#include "card/gen3.h"
#include "card/nor_flash.h"
#include "enor.h"
#include "sch_diags.h"
#include "sch_qformat.h"
#include "tsr_crc32.h"
#include "sch_diags_sdf.h"
#include "plat/cred.h"
#include "plat/uaccess.h"
#include "sch_mgmt.h"
#include "wbcache.h"
#include "sch_decode.h"

// A drive's shut-down on model cards: the FTL's refusals keep the drive up
// and listed, a drive that is not up shuts down as a no-op, and the unload
// takes every drive down on threads of its own, inline when none starts.
namespace
{
using namespace ncx_test;

// The bring-up's fixture under a suite of its own: one CTest test each.
using sch_shutdown = sch_stack;

// One drive for the suite, for cases that write the FTL's meta area, the
// fields and the monitor's settings but keep the drive up: each sets what it
// reads back, none needs them as a fresh card has them (that case and those
// that take the drive down are sch_shutdown's). What a case changes that
// another could see (the feature's gate, a failing NOR) is put back.
class sch_record : public sch_api_shared
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(512); }
    void SetUp() override
    {
        sch_api_shared::SetUp();
        if (HasFatalFailure()) return;
        severity_ = READ_ONCE(dev_->feature->severity);
    }
    void TearDown() override
    {
        if (severity_ >= 0) WRITE_ONCE(dev_->feature->severity, severity_);
        if (auto *card = static_cast<ncxcard::gen3_card *>(ncxcard::host_card(0)))
            card->nor()->fail_programs(0);
        plat::fault_clear();
    }

    int severity_ = -1; // the gate as the case found it
};

bool logged(const plat::log_capture &cap, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(sch_shutdown, shutdown_refusals_keep_the_drive_then_it_goes)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    // Nothing up on drive 5, and no drive 24.
    EXPECT_EQ(ndm_shutdown(5), 0);
    EXPECT_EQ(ndm_shutdown_lock(24), -EINVAL);

    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    dev_instance *dev = initialised_dev_instances[0];
    port_card *card = dev->card;

    test_ftl::busy = -EBUSY;
    EXPECT_EQ(ndm_shutdown_lock(0), -EBUSY);
    EXPECT_EQ(initialised_dev_instances[0], dev);
    EXPECT_TRUE(test_ftl::take().empty()); // nobody was asked to clean up
    test_ftl::busy = 0;

    plat::log_capture cap;
    test_ftl::cleanup_rc = -5;
    EXPECT_EQ(ndm_shutdown_lock(0), -5);
    EXPECT_EQ(initialised_dev_instances[0], dev);
    EXPECT_EQ(card->intr_table, &ndm_intr_handler[0]);
    EXPECT_TRUE(logged(cap, "Cleaning up of partition a0 failed with err=-5"));
    test_ftl::cleanup_rc = 0;

    // Asked again, it goes: the card's own table is back.
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_EQ(card->intr_table, &card->default_intr);
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
}

TEST_F(sch_shutdown, shutdown_without_ftl_and_reboot_persists_once)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    EXPECT_EQ(dev->persist_pending, 1u);
    EXPECT_EQ(persist_reboot_notify(&dev->reboot_nb, 0, nullptr), 1);
    EXPECT_EQ(dev->persist_pending, 0u);
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_TRUE(test_ftl::take().empty());
}

// An FTL that registers while a drive shuts down (none was registered when
// it began) is not told of the zone the shut-down is taking apart.
TEST_F(sch_shutdown, registration_during_a_shutdown_does_not_announce_its_zone)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    plat_module *mod = plat::module_find("ncxv3");
    // The shut-down waits at its persistence of the diagnostics fields.
    down(&dev->diags_sem);
    std::atomic<int> rc{1};
    std::thread t([&] {
        plat::module_scope scope(mod);
        rc = ndm_shutdown_lock(0);
    });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&dev->diags_sem.wait); }));
    EXPECT_EQ(test_ftl::register_all(), 0);
    up(&dev->diags_sem);
    join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(test_ftl::take().empty());
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    test_ftl::unregister_all();
}

// The write-back cache's pages still held at shut-down are reported through
// the drive's feature: the zones go before the feature does.
TEST_F(sch_shutdown, purged_cached_pages_are_reported_by_the_drive)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    // The report is information: printed through the feature, or without
    // one, so that the line shows which.
    WRITE_ONCE(dev->feature->severity, 7);
    const int severity = ncxcommon::default_severity;
    ncxcommon::default_severity = 7;
    const u64 feature_id = (u64)(dev->feature->id & 0xff);
    wbcache_obj &o = dev->zones[0]->scbs[0].wbc[0][0].objs[0];
    ASSERT_NE(o.buf, nullptr);
    o.eb = 3;
    o.wb = 1;
    plat::log_capture cap;
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
    ncxcommon::default_severity = severity;
    int seen = 0;
    for (const auto &l : cap.lines()) {
        if (l.text.find("purging cached-UNSTABLE page: scb 0 euc_type b0 plane 0 eb 3 wb 1") ==
            std::string::npos)
            continue;
        seen++;
        const size_t at = l.text.find('[');
        ASSERT_NE(at, std::string::npos) << l.text;
        const u64 code = strtoull(l.text.c_str() + at + 1, nullptr, 16);
        EXPECT_EQ((code >> 8) & 0xff, feature_id) << l.text;
    }
    EXPECT_EQ(seen, 1);
}

// A card whose power is gone is removed: its drive's stop does not write
// the card's NOR (diagnostics, P/E counts), whose every operation would
// wait for the card and park the removing thread. The removal ends at once.
TEST_F(sch_shutdown, removing_a_card_without_power_ends_without_writing_it)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    ASSERT_NE(initialised_dev_instances[0], nullptr);
    ncxcard::host_card(0)->power_off();
    plat::log_capture cap;
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(ncxcard::host_remove(0), 0);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done || !plat::parked_threads().empty(); }));
    const auto parked = plat::parked_threads();
    plat::release_parks();
    join_idle(t);
    EXPECT_TRUE(parked.empty()) << parked[0].reason;
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_TRUE(cap.contains("does not answer; its NOR is left as it is"));
}

// Three drives: the second thread cannot start, so the second and third
// drives go down inline; all three are gone when the unload returns.
TEST_F(sch_shutdown, unload_shuts_every_drive_down_in_id_order)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add_card(), i);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    plat::log_capture cap;
    plat::fault_arm("kthread_create:ndm_shutdown_thread", 1, 1);
    ncxv3::ndm_shutdown_all();
    for (int d = 0; d < 3; d++)
        EXPECT_EQ(initialised_dev_instances[d], nullptr) << d;
    auto ev = test_ftl::take();
    std::sort(ev.begin(), ev.end());
    EXPECT_EQ(ev, (std::vector<std::string>{"cleanup 0/0", "cleanup 1/0", "cleanup 2/0"}));
    int fails = 0;
    for (const auto &l : cap.lines())
        fails += l.text.find("Failed creating kthread") != std::string::npos;
    EXPECT_EQ(fails, 1);
    EXPECT_TRUE(logged(cap, "Failed creating kthread 'ncxsch_s_1' (rc=-12)"));
    test_ftl::unregister_all();
}

// ndm_deinit gives the superbuffers' scheduler areas back and sets every DU's
// columns and write-SRAM blocks free, as at bring-up; the drive still shuts
// down after it.
TEST_F(sch_shutdown, deinit_frees_scratch_areas_and_resets_the_columns)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    zone_desc *z = dev->zones[0];
    scb_state *du = &z->scbs[z->num_dus - 1];
    du->wr[0].state = 3;
    du->wr[0].open_wb = 5;
    du->wr[0].first = 0;
    du->wr[NDM_MAX_COLS - 1].commit_pending = 1;
    auto busy_blocks = [](dev_instance *d) {
        u32 n = 0;
        for (u32 i = 0; i < NDM_WR_SRAM_ENTRIES; i++)
            n += d->wr_sram_table[i].state != 0;
        return n;
    };
    for (u32 b = 0; b < z->wr_sram_blocks; b++)
        set_scb_col_wrsram_state(du, 1, b, 1);
    ASSERT_GT(busy_blocks(dev), 0u);
    ASSERT_NE(sb_scratch(sb_by_num(dev->sb_pool, 0)), nullptr);

    ndm_deinit(z);
    EXPECT_EQ(sb_scratch(sb_by_num(dev->sb_pool, 0)), nullptr);
    EXPECT_EQ(sb_scratch(sb_by_num(dev->sb_pool, 1023)), nullptr);
    for (u32 c = 0; c < NDM_MAX_COLS; c++) {
        SCOPED_TRACE(c);
        const col_wr_state &w = du->wr[c];
        const bool used = c < z->stripe_cols;
        EXPECT_EQ(w.first, used ? 0xFF : 0);
        EXPECT_EQ(w.state, used ? 1u : 0u);
        EXPECT_EQ(w.open_wb, used ? -1 : 0);
        EXPECT_EQ(w.commit_pending, 0u);
    }
    EXPECT_EQ(busy_blocks(dev), 0u);
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
}

} // namespace

// The scheduler's part of the format record on a model card: the FTL's
// meta area lands at record bytes 630 to 757, its CRC at 758 covers the
// part from byte 97, a NOR failure is reported and the buffer keeps the
// bytes; the zone descriptor and the diagnostics' zone figures.
namespace
{
using namespace ncx_test;

TEST_F(sch_record, meta_area_reads_writes_and_persists)
{
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    zone_desc *z = dev->zones[0];
    u8 *rec = dev->persist_card->qf.buf;
    ASSERT_EQ(dev->qformat, rec + 53);

    u8 in[128], out[128];
    for (int i = 0; i < 128; i++)
        in[i] = (u8)(i + 1);
    ASSERT_EQ(ndm_write_meta_area(z, in, 0, 16), 0);
    EXPECT_EQ(memcmp(rec + 630, in, 16), 0);
    memset(out, 0, sizeof(out));
    ASSERT_EQ(ndm_read_meta_area(z, out, 0, 16), 0);
    EXPECT_EQ(memcmp(out, in, 16), 0);
    // The record in NOR has them too.
    std::vector<u8> nor(dev->persist_card->qf.len);
    ASSERT_EQ(enor_read(dev->persist_card->qf.qf_part, nor.data(), 0, (u32)nor.size()), 0);
    EXPECT_EQ(memcmp(nor.data() + 630, in, 16), 0);

    // The last 28 bytes; one more is refused with nothing copied.
    ASSERT_EQ(ndm_write_meta_area(z, in + 50, 100, 28), 0);
    EXPECT_EQ(memcmp(rec + 730, in + 50, 28), 0);
    std::vector<u8> before(rec, rec + 762);
    const struct {
        int off, len;
    } bad[] = {{100, 29}, {-1, 4}, {0, -1}, {128, 1}, {1, INT_MAX}, {INT_MAX, 1}};
    for (const auto &b : bad) {
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(ndm_read_meta_area(z, out, b.off, b.len), -EINVAL) << b.off << "/" << b.len;
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(ndm_write_meta_area(z, in, b.off, b.len), -EINVAL) << b.off << "/" << b.len;
        EXPECT_EQ(std::vector<u8>(rec, rec + 762), before);
    }
    ASSERT_EQ(ndm_read_meta_area(z, out, 100, 28), 0);
    EXPECT_EQ(memcmp(out, in + 50, 28), 0);

    // The CRC covers bytes 44 to 704 of the part, whatever follows it.
    u32 crc;
    memcpy(&crc, rec + 758, 4);
    EXPECT_EQ(crc, tsr_crc32_le(0, rec + 97, 661));

    // A NOR failure: the write's error, the buffer keeps the bytes.
    auto *card = static_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    card->nor()->fail_programs(1000);
    EXPECT_LT(ndm_write_meta_area(z, in + 7, 0, 4), 0);
    EXPECT_EQ(memcmp(rec + 630, in + 7, 4), 0);
    card->nor()->fail_programs(0);

    // The zone descriptor and the zone's diagnostics figures.
    diags_cfg_info info;
    ndm_get_diags_info(dev, &info);
    EXPECT_EQ(info.count, 1u);
    EXPECT_EQ(info.entry[0].start, 0u);
    EXPECT_EQ(info.entry[0].size, 12 * dev->slice_bytes);
    EXPECT_EQ(info.entry[0].slice_mask, 0xFFFu);
    EXPECT_EQ(info.entry[0].interleave, z->stripe_cols);
    u16 count, cols;
    u32 mask;
    memcpy(&count, rec + 97, 2);
    memcpy(&cols, rec + 618, 2);
    memcpy(&mask, rec + 626, 4);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cols, z->stripe_cols);
    EXPECT_EQ(mask, 0xFFFu);
}

} // namespace

// The diagnostics fields on a model card: a fresh card loads zeros, the
// counters are persisted at shut-down and loaded again at the next bring-up
// (the lifetime power-on minutes go on from there), single-field stores
// narrow to their type, and a full store is reported.
namespace
{
using namespace ncx_test;

u32 rec32(const dev_instance *dev, u32 off)
{
    u32 v;
    memcpy(&v, dev->diags_buf + off, 4);
    return v;
}
u64 stored_field(dev_instance *dev, u32 id)
{
    u8 v[SDF_VALUE_SIZE] = {};
    if (read_sdf(&dev->sdf_state, (int)id, v) != 2) return ~0ull;
    u64 x;
    memcpy(&x, v, 8);
    return x;
}

TEST_F(sch_shutdown, diags_fields_survive_a_restart_of_the_drive)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    for (u32 off : {DIAGS_TOTAL_READ_BYTES, DIAGS_USER_WRITE_BYTES, DIAGS_POWER_ON_MINS,
                    DIAGS_NUM_CONFIGS, DIAGS_NUM_PWR_THROTTLE})
        EXPECT_EQ(rec32(dev, off), 0u) << off;
    EXPECT_EQ(stored_field(dev, 14), ~0ull); // nothing persisted yet

    clock_.advance_ms(10 * 60 * 1000);
    ASSERT_EQ(ndm_process_persist_request(dev), 0);
    EXPECT_EQ(stored_field(dev, 9), 1u);
    const u64 mins = stored_field(dev, 14);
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
    EXPECT_EQ(rec32(dev, DIAGS_POWER_ON_MINS), (u32)stored_field(dev, 14));
    std::vector<u8> block(DIAGS_STATS_SIZE);
    ASSERT_EQ(ndm_diags_get_stats(dev, block.data()), 0);
    u32 reported;
    memcpy(&reported, block.data() + DIAGS_POWER_ON_MINS, 4);
    EXPECT_GE(reported, mins);
}

TEST_F(sch_record, single_field_stores_narrow_and_report_a_full_store)
{
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_EQ(ndm_persist_one_diags_sdf(dev, 0x12345, SDF_U16, 30), 0);
    EXPECT_EQ(stored_field(dev, 30), 0x2345u);
    ASSERT_EQ(ndm_persist_one_diags_sdf(dev, 0x1FF, SDF_U8, 31), 0);
    EXPECT_EQ(stored_field(dev, 31), 0xFFu);

    // Fill every free slot; a new field then has none.
    u8 v[SDF_VALUE_SIZE] = {1};
    const int slots = (int)(dev->sdf_state.sched_len / SDF_RECORD_SIZE);
    for (int id = 1000; add_modify_sdf(&dev->sdf_state, id, SDF_U32, v) == 0; id++)
        ASSERT_LT(id, 1000 + slots);
    WRITE_ONCE(dev->feature->severity, 7); // the settings' lines are information
    plat::log_capture cap;
    EXPECT_EQ(set_pwr_sdf(&dev->sdf_state, dev->feature, 40, 20000), -ENOSPC);
    EXPECT_TRUE(cap.contains("DPT: add_modify_sdf failed in setting power parameter."));
    EXPECT_EQ(set_temp_sdf(&dev->sdf_state, dev->feature, 41, 80), -ENOSPC);
    EXPECT_TRUE(cap.contains("DPT: add_modify_sdf failed in setting temp parameter."));
    EXPECT_EQ(ndm_persist_one_diags_sdf(dev, 5, SDF_U64, 42), -ENOSPC);
    EXPECT_TRUE(cap.contains("Diags: add_modify_sdf of sdf_id 42 failed with -28"));
    // An existing field still takes a new value.
    EXPECT_EQ(set_pwr_sdf(&dev->sdf_state, dev->feature, 30, 7), 0);
    // Erased for the shut-down's persistence to find room again.
    ASSERT_EQ(erase_all_sdf(&dev->sdf_state), 0);
}

} // namespace

// Management module 1 on a model card, as the common module hands requests
// over: intake checks, configuration and diagnostics, the power and
// temperature settings with their rules, the administrator's operations,
// erasing the fields and reconfiguration.
namespace
{
using namespace ncx_test;

struct req {
    std::unique_ptr<ndm_mgmt_request> r{new ndm_mgmt_request{}};
    req(u32 op, const char *drive = "a", u32 version = NDM_MGMT_VERSION)
    {
        r->version = version;
        snprintf(r->drive, sizeof(r->drive), "%s", drive);
        r->op = op;
    }
    req &w(u32 off, u32 v)
    {
        memcpy(r->payload + off, &v, 4);
        return *this;
    }
    u32 at(u32 off) const
    {
        u32 v;
        memcpy(&v, r->payload + off, 4);
        return v;
    }
    int run(u64 len = NDM_MGMT_REQ_LEN)
    {
        plat::user_buffer ub(r.get(), sizeof(*r));
        return ndm_mgmt_fn((u64)(uintptr_t)r.get(), len, 0);
    }
};

int power(u32 mode, u32 limit)
{
    return req(NDM_MGMT_OP_SET_PWR).w(0, mode).w(4, limit).run();
}
int temp(u32 sd, u32 wn, u32 th)
{
    return req(NDM_MGMT_OP_SET_TEMP).w(0, sd).w(4, wn).w(8, th).run();
}
const u32 NG = NDM_NOT_GIVEN_PWR;

TEST_F(sch_record, module_one_requests)
{
    dev_instance *dev = initialised_dev_instances[0];

    // Intake.
    {
        plat::log_capture cap;
        EXPECT_EQ(req(NDM_MGMT_OP_GET_CONFIG).run(NDM_MGMT_REQ_LEN - 1), -EINVAL);
        EXPECT_TRUE(cap.contains("Length mismatch in ncxsch configuration, expected: 99417, "
                                 "found: 99416."));
    }
    req v(NDM_MGMT_OP_VERSION, "zz", 1);
    EXPECT_EQ(v.run(), 0);
    EXPECT_EQ(v.r->version, 0x78u);
    const struct {
        const char *drive;
        u32 op, version;
        int rc;
    } intake[] = {
        {"y", 2, 0x78, -EINVAL}, {"ab", 2, 0x78, -EINVAL}, {"A", 2, 0x78, -EINVAL},
        {"b", 2, 0x78, -ENODEV}, {"a", 2, 0x77, -EINVAL},  {"a", 12, 0x78, -EINVAL},
        {"a", 1, 0x78, -EINVAL}, {"a", 4, 0x78, -EINVAL},  {"a", 11, 0x78, -EINVAL},
    };
    for (const auto &c : intake)
        EXPECT_EQ(req(c.op, c.drive, c.version).run(), c.rc) << c.drive << " op " << c.op;

    // Configuration and diagnostics.
    req cfg(NDM_MGMT_OP_GET_CONFIG);
    ASSERT_EQ(cfg.run(), 0);
    EXPECT_EQ(cfg.at(0), 1u);
    EXPECT_EQ(cfg.at(4), dev->zones[0]->ncols);
    EXPECT_EQ(cfg.at(8), 12u);
    EXPECT_EQ(cfg.at(12), dev->zones[0]->rps);
    req diag(NDM_MGMT_OP_GET_DIAG);
    ASSERT_EQ(diag.run(), 0);
    EXPECT_EQ(diag.at(DIAGS_CONST_100), 100u);
    EXPECT_EQ(diag.at(DIAGS_CFG_COUNT), 1u);
    EXPECT_EQ(diag.at(98304), dev->params.wb_size);
    EXPECT_EQ(diag.at(98304 + 4), dev->params.eb_size);

    // Power: Turbo takes no limit; mode 1 needs one.
    EXPECT_EQ(power(0, NG), 0);
    {
        plat::log_capture cap;
        EXPECT_EQ(power(NG, 20000), -EINVAL);
        EXPECT_TRUE(cap.contains("cannot set Power limit as device is in Turbo mode"));
    }
    const struct {
        u32 m, l;
    } bad_power[] = {{NG, NG}, {2, NG}, {0, 20000}, {1, 11999}, {1, 26001}, {1, NG}};
    for (const auto &b : bad_power)
        EXPECT_EQ(power(b.m, b.l), -EINVAL) << b.m << "/" << b.l;
    EXPECT_EQ(power(1, 20000), 0);
    EXPECT_EQ(power(NG, 21000), 0);
    req gp(NDM_MGMT_OP_GET_PWR);
    ASSERT_EQ(gp.run(), 0);
    EXPECT_EQ(gp.at(0), 1u);
    EXPECT_EQ(gp.at(4), 21000u);

    // Temperatures: throttle <= warning < shutdown, all in 70 to 85.
    EXPECT_EQ(temp(85, 80, 80), 0);
    EXPECT_EQ(temp(85, 80, 81), -EINVAL);
    EXPECT_EQ(temp(85, 85, 70), -EINVAL);
    EXPECT_EQ(temp(86, 80, 75), -EINVAL);
    EXPECT_EQ(temp(~0u, ~0u, ~0u), -EINVAL);
    req gt(NDM_MGMT_OP_GET_TEMP);
    ASSERT_EQ(gt.run(), 0);
    EXPECT_EQ(gt.at(0), 85u);
    EXPECT_EQ(gt.at(4), 80u);
    EXPECT_EQ(gt.at(8), 80u);
    // A monitor that refuses: its answer, and nothing reaches the fields.
    u8 before[SDF_VALUE_SIZE], after[SDF_VALUE_SIZE];
    ASSERT_EQ(read_sdf(&dev->sdf_state, 2, before), 2);
    plat::fault_arm("dm_change_settings");
    EXPECT_EQ(temp(~0u, ~0u, 75), -EINVAL);
    ASSERT_EQ(read_sdf(&dev->sdf_state, 2, after), 2);
    EXPECT_EQ(memcmp(before, after, 4), 0);

    // Changes are the administrator's; reading is anyone's.
    {
        plat::cred_scope user(plat::user_cred(1000, 1000));
        EXPECT_EQ(power(1, 20000), -EPERM);
        EXPECT_EQ(temp(85, 80, 75), -EPERM);
        EXPECT_EQ(req(NDM_MGMT_OP_ERASE_SDF).run(), -EPERM);
        EXPECT_EQ(req(NDM_MGMT_OP_SET_CONFIG).w(0, 1).w(12, 512).run(), -EPERM);
        EXPECT_EQ(req(NDM_MGMT_OP_GET_PWR).run(), 0);
    }

    // Erasing the fields.
    EXPECT_EQ(req(NDM_MGMT_OP_ERASE_SDF).run(), 0);
    EXPECT_EQ(read_sdf(&dev->sdf_state, 2, after), -1);
}

// Every writer of the software data fields changes them and writes the
// format record under the drive's one format-record lock: while another
// writer of the record holds it, none of them has touched the fields yet.
TEST_F(sch_record, field_writers_change_nothing_while_the_record_is_being_written)
{
    dev_instance *dev = initialised_dev_instances[0];
    plat_module *mod = plat::module_find("ncxv3");
    const struct {
        const char *what;
        std::function<int()> run;
        u32 id;
    } writers[] = {
        {"power request", [] { return power(1, 20000); }, 0},
        {"temperature request", [] { return temp(84, 81, 77); }, 2},
        {"diagnostics", [dev] { return ndm_process_persist_request(dev); }, 14},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.what);
        const sdf_state *st = &dev->sdf_state;
        const std::vector<u8> before(st->area_start, st->area_end);
        down(&dev->drive_sem); // as a write of the FTL's meta area holds it
        std::atomic<int> rc{1};
        std::thread t([&] {
            plat::module_scope scope(mod);
            rc = w.run();
        });
        EXPECT_TRUE(eventually([&] { return waitqueue_active(&dev->drive_sem.wait); }));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), st->area_start));
        up(&dev->drive_sem);
        join_idle(t);
        EXPECT_EQ(rc.load(), 0);
        EXPECT_NE(stored_field(dev, w.id), ~0ull);
    }
}

TEST_F(sch_shutdown, module_one_reconfiguration)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    auto config = [](u32 zones, u32 slices, u32 rps) {
        return req(NDM_MGMT_OP_SET_CONFIG).w(0, zones).w(8, slices).w(12, rps).run();
    };
    {
        plat::log_capture cap;
        EXPECT_EQ(config(1, 3, 512), -EINVAL);
        EXPECT_TRUE(cap.contains("Number of slices(3) in zone 0 is not a multiple of 2"));
    }
    EXPECT_EQ(config(2, 0, 512), -EINVAL);
    EXPECT_EQ(config(1, 0, 500), -EINVAL);
    EXPECT_EQ(config(1, 18, 512), -EINVAL);

    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    dev_instance *dev = initialised_dev_instances[0];
    test_ftl::busy = -EBUSY;
    {
        plat::log_capture cap;
        EXPECT_EQ(config(1, 0, 512), -EBUSY);
        EXPECT_TRUE(cap.contains("CRITICAL. Couldn't stop device ncxa. Device is busy."));
    }
    EXPECT_EQ(initialised_dev_instances[0], dev);
    test_ftl::busy = 0;

    // Down and up again: the FTL lets go of the zone and is told of it anew.
    EXPECT_EQ(config(1, 0, 512), 0);
    EXPECT_NE(initialised_dev_instances[0], nullptr);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"cleanup 0/0", "zone 0/0", "comp 0"}));
    test_ftl::unregister_all();
}

} // namespace
