// Retention on the hand-built instance: the age thresholds, the pass that
// moves over-age data with forced victims in the other pools and flags
// over-age metadata for its owners, and the forced sector-granular
// collection at the collector's stop.
#include <gtest/gtest.h>

#include <string>

#include "btu_aseg.h"
#include "btu_die.h"
#include "btu_dump.h"
#include "btu_mtseg.h"
#include "gc_rig.h"
#include "plat/fault.h"
#include "plat/log.h"

namespace ncx_test
{
namespace
{
constexpr u32 DAY = 86400, HOUR = 3600;

std::string joined(const plat::log_capture &log)
{
    std::string all;
    for (const std::string &t : log.texts())
        all += t;
    return all;
}

// The globals a case changes come back as shipped.
struct ret_globals {
    u32 sample = retention_sample_time, age = retention_age;
    ~ret_globals()
    {
        retention_sample_time = sample;
        retention_age = age;
    }
};

TEST(ret_table, thresholds_follow_the_flash_type_and_the_erase_count)
{
    ret_globals keep;
    struct {
        u32 flash, age, sample, ec, want;
    } cases[] = {
        {1, 0, HOUR, 0, 14 * DAY - HOUR},
        {7, 0, HOUR, 1999999, 14 * DAY - HOUR}, // an unknown type: table 0
        {2, 0, HOUR, 2000, 14 * DAY - HOUR},    // a boundary matches the earlier row
        {4, 0, HOUR, 3001, 7 * DAY - HOUR},
        {2, 0, HOUR, 8001, DAY - HOUR},
        {5, 0, HOUR, 3000, 14 * DAY - HOUR},
        {5, 0, HOUR, 3001, 10 * DAY - HOUR},
        {5, 0, HOUR, 9000, DAY - HOUR},
        // Past the last row of worn flash: the last row's age, not none.
        {5, 0, HOUR, 9001, DAY - HOUR},
        {5, 0, HOUR, 60000, DAY - HOUR},
        {1, 100, HOUR, 50, 2 * HOUR - HOUR}, // raised to twice the period
        {5, 10000, HOUR, 9500, 10000 - HOUR},
        {1, 0, 14 * DAY, 0, 0}, // not above the guard: any age is over
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flash " << c.flash << " age " << c.age << " ec " << c.ec);
        auto fi = std::make_unique<ftl_instance>();
        fi->flash_type = c.flash;
        retention_age = c.age;
        retention_sample_time = c.sample;
        EXPECT_EQ(get_age_threshold(&fi->gc, c.ec), 0xFFFFFFFFu) << "no table yet: nothing is old";
        gc_ret_select_table(fi.get());
        EXPECT_EQ(get_age_threshold(&fi->gc, c.ec), c.want);
    }
}

struct ret_rig : gc_rig {
    u32 now() { return btu_fseg_age(fi); }
    // Segment `seg` was erased `secs` ago.
    void aged(u32 seg, u32 secs) { h.segs[seg].hdr.erase_time = now() - secs; }
    void as(u32 seg, u32 type, u32 secs)
    {
        h.segs[seg].hdr.type = type;
        aged(seg, secs);
    }
    // Pool 0's segment 1 and pool 1's segment SPP+1 hold 20 blocks each;
    // every segment young unless a case ages it.
    void fill(u32 flash = 1)
    {
        f.flash_type = flash;
        before_build = [&] {
            passive(1, BPS - 20);
            passive(2, BPS - 20);
            passive(SPP + 1, BPS - 20);
        };
        build();
        // A zone a year old, so segments can have been erased weeks ago.
        f.up_time = f.create_time + 365 * DAY;
        for (u32 s = 0; s < f.total_segs; s++)
            aged(s, 0);
        // Data positions only: the last two blocks of a write block hold
        // no data.
        auto at = [](u32 seg, u32 i) { return seg * BPS + i / 14 * 16 + i % 14; };
        for (u32 i = 0; i < 20; i++) {
            put(at(1, i), 0, 1000 + i);
            put(at(2, i), 0, 1500 + i);
            put(at(SPP + 1, i), 0, 2000 + i);
        }
        flush();
    }
    std::string reg()
    {
        return seq_text([&](seq_file *m) { ftl_retention_info_show(m, fi); });
    }
    bool moved_out(u64 lbn, u32 seg) { return pbn_of(0, lbn) >> f.seg_shift != seg; }
    // The regular controller on at `ratio` with a budget to draw on; its
    // credits.
    s64 budget(s64 ratio)
    {
        turn_on_rate_limit(reg_rl);
        rate_limit_set_ratio(reg_rl, ratio);
        rate_limit_add_credit(reg_rl, 1u << 20);
        return rate_limit_stats(reg_rl, 6);
    }
};

// Over-age data in pool 0 makes pool 1 give its best-scored segment as a
// forced victim; pool 0's young segment stays; every block reads back.
TEST_F(ret_rig, over_age_data_moves_with_a_forced_victim_in_each_other_pool)
{
    fill();
    aged(1, 15 * DAY);
    aged(SPP + 1, DAY);
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    flush();
    for (u32 i = 0; i < 20; i++) {
        EXPECT_TRUE(moved_out(1000 + i, 1)) << i;
        EXPECT_TRUE(moved_out(2000 + i, SPP + 1)) << i;
        EXPECT_FALSE(moved_out(1500 + i, 2)) << "young data stays " << i;
    }
    expect_data(0, 1000, 20);
    expect_data(0, 2000, 20);
    expect_data(0, 1500, 20);
    EXPECT_EQ(f.gc.st.ret_forced, 1u);
    EXPECT_EQ(f.gc.st.rblocks_moved, 40u) << stats();
    EXPECT_EQ(f.gc.st.blocks_moved, 0u) << "retention counts apart from regular GC";
    EXPECT_EQ(f.gc.rst.user, 2u);
    EXPECT_EQ(h.segs[1].invalid_count, BPS);
    EXPECT_EQ(f.gc.st.metalog_credits, 0u);
    EXPECT_EQ(atomic_read(&h.segs[1].read_refs), 0) << "the victims' references are dropped";
    const std::string r = reg();
    EXPECT_NE(r.find("  EC low:0 EC High:2000000 threshold:1209600\n"), std::string::npos) << r;
    EXPECT_NE(r.find("User Data Segments : 2\n"), std::string::npos) << r;
    // A second look finds nothing over age.
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    EXPECT_EQ(f.gc.st.rblocks_moved, 40u);
}

// A pool whose only candidate is wholly valid gives no forced victim: its
// score is nothing to gain.
TEST_F(ret_rig, a_wholly_valid_young_segment_is_no_forced_victim)
{
    fill();
    aged(1, 15 * DAY);
    h.segs[SPP + 1].invalid_count = 0;
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    h.segs[SPP + 1].invalid_count = BPS - 20;
    flush();
    for (u32 i = 0; i < 20; i++) {
        EXPECT_TRUE(moved_out(1000 + i, 1)) << i;
        EXPECT_FALSE(moved_out(2000 + i, SPP + 1)) << i;
    }
    EXPECT_EQ(f.gc.st.ret_forced, 0u);
    EXPECT_EQ(f.gc.st.rblocks_moved, 20u) << stats();
    expect_data(0, 1000, 20);
    expect_data(0, 2000, 20);
}

// The forced victim of a pool whose die failed, with a row still in the
// failed column, goes to the die's relocation: retention moves none of it.
TEST_F(ret_rig, a_forced_victim_in_a_failed_column_goes_to_the_die_relocation)
{
    fill();
    aged(1, 15 * DAY);
    f.wl_pools[1].dead_cols = 0x4;
    __atomic_or_fetch(&f.bmap[PB_MB].w[0], 1ull << 1, __ATOMIC_SEQ_CST);
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    flush();
    for (u32 i = 0; i < 20; i++) {
        EXPECT_TRUE(moved_out(1000 + i, 1)) << i;
        EXPECT_FALSE(moved_out(2000 + i, SPP + 1)) << i;
    }
    expect_data(0, 1000, 20);
    expect_data(0, 2000, 20);
    EXPECT_EQ(f.gc.st.ret_forced, 0u);
    EXPECT_EQ(f.err.bad_du_segs[3], 1u);
    EXPECT_NE(segd_flags(&h.segs[SPP + 1]) & SEGD_F_DIE_RELOC, 0u);
}

// Over-age metadata alone moves no data: each owner's segment is flagged
// once, sector-granular ones ask for their forced collection.
TEST_F(ret_rig, over_age_metadata_is_flagged_for_its_owners_and_moves_no_data)
{
    fill();
    as(3, SEG_TYPE_MTLOG_PASSIVE, 15 * DAY);
    as(4, SEG_TYPE_USB_PASSIVE, 15 * DAY);
    h.segs[4].invalid_count = 0;
    as(SPP + 3, SEG_TYPE_RMAPL0_PASSIVE, 15 * DAY);
    as(SPP + 4, SEG_TYPE_RMAPL1_PASSIVE, 15 * DAY);
    for (u32 pass = 0; pass < 2; pass++) {
        ASSERT_EQ(do_retention_work(&f.gc), 0);
        EXPECT_EQ(f.gc.st.rblocks_moved, 0u);
        EXPECT_EQ(f.gc.st.ret_forced, 0u);
        EXPECT_EQ(f.gc.rst.user, 0u);
        EXPECT_EQ(f.gc.rst.metalog, 1u) << "flagged once";
        EXPECT_EQ(f.gc.rst.usb, 1u) << "flagged once";
        EXPECT_EQ(f.gc.rst.l0, 1u) << "flagged once";
        EXPECT_EQ(f.gc.rst.l1, 1u) << "flagged once";
    }
    EXPECT_NE(segd_flags(&h.segs[3]) & SEGD_F_MTLOG_RETENTION, 0u);
    EXPECT_NE(segd_flags(&h.segs[4]) & SEGD_F_USB_RETENTION, 0u);
    EXPECT_EQ(f.gc.request & (GC_RQ_USB | GC_RQ_FORCED_USB), GC_RQ_USB | GC_RQ_FORCED_USB);
    EXPECT_EQ(victim(2, 0), ~0u);
    EXPECT_EQ(victim(2, 1), ~0u);
    // Types restored for the tear-down's pools.
    for (u32 s : {3u, 4u, SPP + 3, SPP + 4})
        h.segs[s].hdr.type = SEG_TYPE_FREE;
}

// Worn type-5 flash (erase count past the last row) keeps the last row's
// day rather than none: half a day old is young, two days old moves.
TEST_F(ret_rig, worn_flash_keeps_the_last_rows_age)
{
    fill(5);
    h.segs[1].hdr.erase_count = 9500;
    aged(1, DAY / 2);
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    EXPECT_EQ(f.gc.st.rblocks_moved, 0u);
    aged(1, 2 * DAY);
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    flush();
    for (u32 i = 0; i < 20; i++)
        EXPECT_TRUE(moved_out(1000 + i, 1)) << i;
    expect_data(0, 1000, 20);
}

// A retention write that could not be sent (its log reservation failed)
// gives back the share of the users' budget it took, whatever the ratio.
TEST_F(ret_rig, a_write_not_sent_gives_its_credits_back)
{
    fill();
    aged(1, 15 * DAY);
    const s64 full = budget(calc_add_ratio(2, 1));
    plat::fault_arm("ftl_mtlog_credits");
    EXPECT_EQ(do_retention_work(&f.gc), -EAGAIN);
    plat::fault_clear("ftl_mtlog_credits");
    EXPECT_GT(rate_limit_stats(reg_rl, 1), 0) << "no credit was taken";
    EXPECT_EQ(rate_limit_stats(reg_rl, 6), full);
    EXPECT_FALSE(moved_out(1000, 1));
    turn_off_rate_limit(reg_rl);
}

// A retention write whose allocation finds its GC segment deactivated (the
// blocks left in it unreachable) pays for them from the collector's budget,
// over and above what the write takes for itself.
TEST_F(ret_rig, a_deactivated_segment_is_paid_for)
{
    fill();
    aged(1, 15 * DAY);
    budget(calc_add_ratio(1, 1));
    // Each destination is deactivated once written: the next write of the
    // pool finds it so.
    between_read_and_update = [&](u32 slot) {
        const u32 pbn = gc_slot(&f.gc, GC_KIND_RET, slot)->first_pbn;
        seg_set_deactivated(fi, &h.segs[pbn >> f.seg_shift]);
    };
    const u32 before = writes;
    ASSERT_EQ(do_retention_work(&f.gc), 0);
    between_read_and_update = nullptr;
    ASSERT_GE(writes - before, 2u);
    const s64 own = (s64)(writes - before) * f.blks_per_wb * (f.blk_size / f.sec_size);
    EXPECT_GT(rate_limit_stats(reg_rl, 1), own) << "no deactivated segment was paid for";
    turn_off_rate_limit(reg_rl);
    flush();
    expect_data(0, 1000, 20);
}

// Short of free segments the pass waits, and a stop ends the wait at once
// without taking the zone read-only.
TEST_F(ret_rig, a_stop_ends_the_wait_for_free_segments)
{
    fill();
    aged(1, 15 * DAY);
    const int free_segs = atomic_read(&f.free_segs);
    atomic_set(&f.free_segs, 0);
    ASSERT_EQ(btu_gc_init_thread(fi), 0);
    EXPECT_TRUE(eventually([&] {
        task_struct *t = __atomic_load_n(&f.gc.ret_thread, __ATOMIC_ACQUIRE);
        return t && plat::task_sleeping(t);
    }));
    btu_gc_deinit_thread(fi);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(f.gc.st.rblocks_moved, 0u);
    atomic_set(&f.free_segs, free_segs);
}

// ---- the forced sector-granular collection at the stop
struct usb_stop : gc_rig {
    static constexpr u32 USEG = 6;
    static constexpr u64 PSN0 = (u64)USEG * BPS * 8;
    int dump = dump_flags;
    ~usb_stop() override { dump_flags = dump; }
    void SetUp() override
    {
        gc_rig::SetUp();
        before_build = [&] {
            h.segs[USEG].hdr.type = SEG_TYPE_USB_PASSIVE;
            h.segs[USEG].invalid_count = BPS * 8;
            atomic_inc(&f.usb_passive_segs);
        };
    }
    // The GC thread started and, once it waits for work, stopped: a stop
    // before it ran would never call it.
    void start_and_stop()
    {
        ASSERT_EQ(btu_gc_init_thread(fi), 0);
        EXPECT_TRUE(eventually([&] {
            task_struct *t = __atomic_load_n(&f.gc.thread, __ATOMIC_ACQUIRE);
            return t && plat::task_sleeping(t);
        }));
        btu_gc_deinit_thread(fi);
    }
    // LBN `lbn` held sector by sector; `hold` keeps a writer's reference.
    void sector_lbn(u64 lbn, bool hold)
    {
        btu_trans_lock_lbn(fi, 0, lbn);
        u32 b = 0, seq = 0, ec = 0, fresh = 0;
        for (u32 s = 0; s < 8; s++) {
            ASSERT_GT(btu_trans_init_map_sector(fi, 0, lbn, 0, &b, &seq, &ec, &fresh, 0), 0);
            ASSERT_EQ(btu_trans_write_map_sector(fi, 0, lbn, b, 0, 0, ec, s, PSN0 + lbn * 8 + s),
                      0);
        }
        if (hold) {
            ASSERT_GT(btu_trans_init_map_sector(fi, 0, lbn, 0, &b, &seq, &ec, &fresh, 0), 0);
        }
        btu_trans_unlock_lbn(fi, 0, lbn);
    }
};

// Entries a writer holds can never merge: the stop runs ten forced passes,
// then gives up once with its line and no map dump.
TEST_F(usb_stop, a_stop_with_entries_left_gives_up_after_ten_passes)
{
    build();
    sector_lbn(5, true);
    dump_flags = 3;
    plat::log_capture log;
    ASSERT_NO_FATAL_FAILURE(start_and_stop());
    EXPECT_EQ(log.count("GC Force USB GC on rmmode failed usbseg_cnt=1 inuse_l4_count=1"), 1)
        << joined(log);
    EXPECT_EQ(dump_flags, 0);
    EXPECT_EQ(f.gc.st.success, 10u) << stats();
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), 1u);
}

// Entries that merge leave the stop with the map dump on and the segment
// released.
TEST_F(usb_stop, a_stop_merges_what_is_left_and_keeps_the_dump)
{
    build();
    sector_lbn(5, false);
    sector_lbn(6, false);
    dump_flags = 3;
    plat::log_capture log;
    ASSERT_NO_FATAL_FAILURE(start_and_stop());
    flush();
    EXPECT_FALSE(log.contains("GC Force USB GC on rmmode failed")) << joined(log);
    EXPECT_EQ(dump_flags, 3);
    EXPECT_EQ(btu_trans_inuse_l4_count(fi), 0u);
    for (u64 l : {5u, 6u})
        EXPECT_EQ(flash[pbn_of(0, l)], (std::pair<u32, u64>{0, l}));
    EXPECT_EQ(h.segs[USEG].hdr.type, SEG_TYPE_DIRTY);
}

} // namespace
} // namespace ncx_test
