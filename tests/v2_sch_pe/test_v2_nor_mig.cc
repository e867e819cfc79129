// The NOR record migrations on the card model's NOR: the statistics record
// of partition 8 between versions 5 and 6 (the counter exchange, zone
// totals, refusals, a failed write), and management operation 11, which
// takes the bad-block table, the P/E store and the statistics record of a
// channel-remapped card back to the plain layout, stops at the first
// failing step, and leaves the running managers writing where NOR's layout
// keeps each record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "b2mu_v2.h"
#include "enor.h"
#include "nor_mig.h"
#include "plat/log.h"
#include "test_support.h"
#include "v2_pe_fixture.h"

namespace
{
using namespace ncxv2;
using v2pe_test::v2_pe;

// A distinct value for every counter.
u64 pattern(u32 b, u32 n, u32 p, u64 salt)
{
    return salt + (u64)b * 1000000 + (u64)n * 1000 + p + 1;
}
std::unique_ptr<nor_stats_record> record(u32 version, u64 salt)
{
    auto r = std::make_unique<nor_stats_record>();
    memset(r.get(), 0, sizeof(*r));
    r->type = version * 1000;
    r->length = NOR_STATS_LEN;
    r->version = version;
    r->magic = version == 6 ? NOR_STATS_V6_MAGIC : NOR_STATS_V5_MAGIC;
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++)
        for (u32 n = 0; n < NOR_STATS_COUNTERS; n++)
            for (u32 p = 0; p < NOR_STATS_POSITIONS; p++)
                r->ctr[b][n][p] = pattern(b, n, p, salt);
    for (u32 z = 0; z < NOR_STATS_ZONES; z++)
        for (u32 t = 0; t < 3; t++)
            *nor_stats_zone_total(r.get(), z, t) = salt + 10 * z + t;
    return r;
}

// Where a position of a board of one slice takes its moved counters from,
// written out as the exchange reads: (board, position).
std::pair<u32, u32> one_slice_source(u32 i, u32 j)
{
    if (j >= 16) return {i, j};
    const u32 c = j / 4, s = j % 4;
    if (i % 2 == 0 && c == 1) return {i + 1, 0 + s};
    if (i % 2 == 0 && c == 3) return {i + 1, 8 + s};
    if (i % 2 == 1 && c == 0) return {i - 1, 4 + s};
    if (i % 2 == 1 && c == 2) return {i - 1, 12 + s};
    return {i, j};
}

class v2_nor_mig : public v2_pe
{
  protected:
    u16 device() const override { return 0x41; }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(v2_pe::SetUp());
        inst_.drive_id = pc_->drive_id;
        snprintf(inst_.drive_name, sizeof(inst_.drive_name), "%s", pc_->name);
        inst_.fmt = &dev_;
        inst_.dbg = pc_->dbg;
        inst_.slices_per_db = np_.slices_per_db;
        mutex_init(&inst_.diags_mutex);
        ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_DIAGS, &diags_), 0);
        ASSERT_EQ(enor_getparams(diags_, &diags_pp_), 0);
    }
    void TearDown() override
    {
        initialised_dev_instances[pc_->drive_id] = nullptr;
        enor_close(diags_);
        b2mu_shutdown(bb_);
        bb_ = nullptr;
        v2_pe::TearDown();
    }

    // The drive's scheduler bring-up as far as the records go: the P/E and
    // bad-block managers check their layouts, the statistics record in
    // memory is version 6 (`stats_`), the device is initialised.
    void bring_up()
    {
        ASSERT_EQ(up(), 0);
        b2mu_desc d{};
        d.drive_id = pc_->drive_id;
        snprintf(d.drive_name, sizeof(d.drive_name), "%s", pc_->name);
        d.slice_mask = np_.working_slice_mask;
        d.eb_per_subchannel = small_e;
        d.subchannels_per_channel = np_.subchannels_per_channel;
        d.channels_per_slice = np_.channels_per_slice;
        d.num_dbs = st_->desc.num_dbs;
        d.card = pc_;
        d.recover = ndm_call_mark_schan_bad_callback;
        d.dev = &dev_;
        ASSERT_EQ(b2mu_init(&d, &bb_), 0);
        if (!stats_) stats_ = record(6, 0);
        inst_.b2mu = bb_;
        inst_.pemu = st_;
        inst_.stats = stats_.get();
        initialised_dev_instances[pc_->drive_id] = &inst_;
    }
    void shut_down()
    {
        initialised_dev_instances[pc_->drive_id] = nullptr;
        b2mu_shutdown(bb_);
        bb_ = nullptr;
        down_pe();
    }

    std::vector<u8> nor_read(u32 part, u64 len)
    {
        enor_handle h;
        EXPECT_EQ(enor_open(pc_->drive_id, part, &h), 0);
        std::vector<u8> v(len);
        EXPECT_EQ(enor_read(h, v.data(), 0, len), 0);
        enor_close(h);
        return v;
    }
    std::unique_ptr<nor_stats_record> nor_stats()
    {
        auto r = std::make_unique<nor_stats_record>();
        EXPECT_EQ(enor_read(diags_, r.get(), 0, sizeof(*r)), 0);
        return r;
    }
    // The bad-block table as NOR holds it, and entry i of it.
    std::vector<u8> nor_bb() { return nor_read(ENOR_PART_BB, bb_->core.map_len); }
    static u8 nibble(const std::vector<u8> &t, u32 i) { return (t[i / 2] >> 4 * (i % 2)) & 0xF; }
    u32 bb_index(u32 sl, u32 ch, u32 sch, u32 eb) const
    {
        return sl * bb_->core.p.eps + ch * bb_->core.p.epc + sch * bb_->core.p.epsc + eb;
    }
    int bb_mark(u32 sl, u32 ch, u32 sch, u32 eb, int code)
    {
        int rc = b2mu_mark_tobe_bad(bb_, sl, ch, sch, {7, eb}, code, 0);
        if (rc) return rc;
        bb_column_list l{};
        l.col[0] = {sl, ch, sch};
        l.slice_mask = 1ull << sl;
        l.count = 1;
        return b2mu_mark_bad(bb_, &l, {7, eb}, 0, 1);
    }
    u8 bb_reason(u32 sl, u32 ch, u32 sch, u32 eb)
    {
        u8 r = 0xEE;
        b2mu_isbad_in_slice(bb_, sl, ch, sch, {7, eb}, 0, &r);
        return r;
    }
    // The board and position of (slice, channel, subchannel) in the
    // statistics record of this card.
    std::pair<u32, u32> stats_pos(u32 l, u32 c, u32 s) const
    {
        const u32 a = inst_.slices_per_db;
        return {l / a, 16 * (l % a) + 4 * c + s};
    }
    // The P/E store position of value k in the other layout.
    u32 other_layout(u32 k) const { return nor_xchg_pos(k, core()->segments / 64); }

    dev_instance inst_{};
    b2mu_state *bb_ = nullptr;
    std::unique_ptr<nor_stats_record> stats_;
    enor_handle diags_ = nullptr;
    enor_part_params diags_pp_{};
};

class v2_nor_mig_plain : public v2_nor_mig
{
  protected:
    u16 device() const override { return 0x40; }
};

// Statistics conversions alone: the device is not brought up.
class v2_nor_stats : public v2_nor_mig
{
};

// ---- the statistics record

TEST_F(v2_nor_stats, OneSlicePerBoardExchangesAndComesBack)
{
    inst_.slices_per_db = 1;
    auto s = record(5, 0);
    auto t = record(5, 7000000000ull); // what the exchange must leave
    const auto before = record(5, 7000000000ull);
    const u64 len = 2 * diags_pp_.leb_size; // the record and zeros after it
    ASSERT_EQ(convert_norv5_to_norv6(&inst_, t.get(), s.get(), diags_, len), 0);
    EXPECT_EQ(t->type, 6000u);
    EXPECT_EQ(t->length, (u64)NOR_STATS_LEN);
    EXPECT_EQ(t->version, 6u);
    EXPECT_EQ(t->magic, 0x763641444153ull);
    for (u32 i = 0; i < NOR_STATS_BLOCKS; i++)
        for (u32 n = 0; n < NOR_STATS_COUNTERS; n++)
            for (u32 j = 0; j < NOR_STATS_POSITIONS; j++) {
                const auto [si, sj] = one_slice_source(i, j);
                const u64 want =
                    nor_stats_moved_counter(n) ? s->ctr[si][n][sj] : before->ctr[i][n][j];
                ASSERT_EQ(t->ctr[i][n][j], want) << i << " " << n << " " << j;
            }
    EXPECT_EQ(memcmp(t->rest, before->rest, sizeof(t->rest)), 0); // no format: no totals
    EXPECT_EQ(inst_.diags_persist_skip, 1u);
    // NOR holds the record, then zeros to the length.
    const std::vector<u8> nor = nor_read(ENOR_PART_DIAGS, len);
    EXPECT_EQ(memcmp(nor.data(), t.get(), sizeof(*t)), 0);
    EXPECT_EQ(std::vector<u8>(nor.begin() + sizeof(*t), nor.end()),
              std::vector<u8>(nor.size() - sizeof(*t), 0));

    // Back to version 5: the moved counters are the source's again.
    auto back = record(6, 0);
    memcpy(back.get(), t.get(), sizeof(*t));
    ASSERT_EQ(convert_norv6_to_norv5(&inst_, back.get(), t.get(), diags_, sizeof(*t)), 0);
    EXPECT_EQ(back->type, 5000u);
    EXPECT_EQ(back->version, 5u);
    EXPECT_EQ(back->magic, 0x763541444153ull);
    for (u32 i = 0; i < NOR_STATS_BLOCKS; i++)
        for (u32 n = 0; n < NOR_STATS_COUNTERS; n++) {
            if (!nor_stats_moved_counter(n)) continue;
            for (u32 j = 0; j < NOR_STATS_POSITIONS; j++)
                ASSERT_EQ(back->ctr[i][n][j], s->ctr[i][n][j]) << i << " " << n << " " << j;
        }
}

// Boards of two slices: positions 16-31 are the board's second slice, and
// a board past the card's slices takes the source's counters of the same
// place, as positions of no slice do on boards of one.
TEST_F(v2_nor_stats, TwoSlicesPerBoard)
{
    auto s = record(5, 0);
    auto t = record(5, 9000000000ull);
    std::vector<u8> buf(sizeof(*t));
    ASSERT_EQ(
        convert_diags_for_pin_remap(&inst_, t.get(), s.get(), 2, buf.data(), diags_, buf.size()),
        0);
    const u32 n = 0;                                           // a moved counter
    EXPECT_EQ(t->ctr[0][n][4 + 2], s->ctr[0][n][16 + 0 + 2]);  // slice 0 ch 1 <- slice 1 ch 0
    EXPECT_EQ(t->ctr[0][n][16 + 0 + 1], s->ctr[0][n][4 + 1]);  // and back
    EXPECT_EQ(t->ctr[0][n][12 + 3], s->ctr[0][n][16 + 8 + 3]); // slice 0 ch 3 <- slice 1 ch 2
    EXPECT_EQ(t->ctr[3][n][0], s->ctr[3][n][0]);               // slice 6 ch 0 stays
    EXPECT_EQ(t->ctr[3][n][16 + 4], s->ctr[3][n][16 + 4]);     // slice 7 ch 1 stays
    EXPECT_EQ(t->ctr[8][n][4], s->ctr[8][n][4]);               // no slices 16, 17
    EXPECT_EQ(t->ctr[8][7][4], 9000000000ull + 8 * 1000000 + 7 * 1000 + 4 + 1); // not moved
    EXPECT_EQ(memcmp(nor_stats().get(), t.get(), sizeof(*t)), 0);
}

// With the format record loaded, each zone's totals gain the source's
// counters 41-43 of its slices; zones past the record's two and slices
// past 15 are left out, and nothing is written beyond the record.
TEST_F(v2_nor_stats, ZoneTotalsOfTheLoadedFormat)
{
    inst_.slices_per_db = 1;
    dev_.format_loaded = 1;
    const u32 masks[] = {0x3, 0x10004, 0x20, 0x8000, 0x1};
    const u16 zones = 5;
    memcpy(dev_.part + QF2_ZONES_OFF, &zones, 2);
    for (u32 z = 0; z < zones; z++)
        memcpy(dev_.part + QF2_ZONE_OFF + QF2_ZONE_LEN * z + 8, &masks[z], 4);
    auto s = record(5, 0);
    auto t = record(5, 0);
    std::vector<u8> buf(sizeof(*t));
    ASSERT_EQ(
        convert_diags_for_pin_remap(&inst_, t.get(), s.get(), 1, buf.data(), diags_, buf.size()),
        0);
    const auto before = record(5, 0);
    for (u32 z = 0; z < NOR_STATS_ZONES; z++)
        for (u32 k = 0; k < 3; k++) {
            u64 want = *nor_stats_zone_total(before.get(), z, k);
            for (u32 l = 0; l < 16; l++)
                if (masks[z] >> l & 1)
                    for (u32 p = 0; p < 16; p++)
                        want += s->ctr[l][41 + k][p];
            EXPECT_EQ(*nor_stats_zone_total(t.get(), z, k), want) << z << " " << k;
        }
    // The drive's own fields follow zone group 1: a third zone's totals
    // would land on its user byte counts.
    EXPECT_EQ(memcmp((u8 *)t.get() + 213376, (u8 *)before.get() + 213376, 60), 0);
    const size_t tail = NOR_STATS_ZONE_OFF + NOR_STATS_ZONES * NOR_STATS_ZONE_LEN - 176 + 24;
    EXPECT_EQ(memcmp((u8 *)t.get() + tail, (u8 *)before.get() + tail, NOR_STATS_LEN - tail), 0);
}

TEST_F(v2_nor_stats, RefusalsTouchNothing)
{
    auto s = record(5, 0);
    auto t = record(5, 1);
    const auto before = record(5, 1);
    const std::vector<u8> nor = nor_read(ENOR_PART_DIAGS, sizeof(*t));
    EXPECT_EQ(convert_norv5_to_norv6(&inst_, t.get(), s.get(), diags_, sizeof(*t) - 1), -EINVAL);
    EXPECT_EQ(convert_norv5_to_norv6(&inst_, t.get(), t.get(), diags_, sizeof(*t)), -EINVAL);
    inst_.slices_per_db = 0;
    EXPECT_EQ(convert_norv5_to_norv6(&inst_, t.get(), s.get(), diags_, sizeof(*t)), -EINVAL);
    std::vector<u8> buf(sizeof(*t));
    EXPECT_EQ(
        convert_diags_for_pin_remap(&inst_, t.get(), s.get(), 3, buf.data(), diags_, buf.size()),
        -EINVAL);
    EXPECT_EQ(memcmp(t.get(), before.get(), sizeof(*t)), 0);
    EXPECT_EQ(inst_.diags_persist_skip, 0u);
    EXPECT_EQ(nor_read(ENOR_PART_DIAGS, sizeof(*t)), nor);
}

// A failed NOR write is logged and returned; the target is converted and
// the persistence stays off all the same.
TEST_F(v2_nor_stats, AFailedWriteIsLoggedAndReturned)
{
    auto s = record(5, 0);
    auto t = record(5, 0);
    enor_ioctl_req off{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, 0};
    ASSERT_EQ(enor_ioctl(diags_, &off), 0);
    plat::log_capture log;
    EXPECT_EQ(convert_norv5_to_norv6(&inst_, t.get(), s.get(), diags_, sizeof(*t)), -EPERM);
    enor_ioctl_req on{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, ENOR_OPT_WRITE_ENABLED};
    ASSERT_EQ(enor_ioctl(diags_, &on), 0);
    EXPECT_TRUE(log.contains("Writing stats to enor failed for gwid " +
                             std::to_string(pc_->drive_id) + " with error -1"));
    EXPECT_EQ(t->version, 6u);
    EXPECT_EQ(inst_.diags_persist_skip, 1u);
}

// ---- management operation 11

TEST_F(v2_nor_stats, TheDowngradeRefusesBeforeAnyStep)
{
    EXPECT_EQ(downgrade_v6_to_v5(24, "y"), -EINVAL);
    {
        plat::log_capture log;
        EXPECT_EQ(downgrade_v6_to_v5(pc_->drive_id, pc_->name), -ENODEV);
        EXPECT_TRUE(log.contains(std::string("Drive '") + pc_->name +
                                 "' is not ready for ncxsch set-configuration."));
    }
    // Another configuration request holds the drive: a signal ends the
    // wait.
    ::down(&sch_config_sem[pc_->drive_id]);
    int rc = 0;
    std::thread th([&] {
        plat::send_signal(current);
        rc = downgrade_v6_to_v5(pc_->drive_id, pc_->name);
        flush_signals(current);
    });
    ncx_test::join_idle(th);
    ::up(&sch_config_sem[pc_->drive_id]);
    EXPECT_EQ(rc, -EINTR);
}

TEST_F(v2_nor_mig_plain, APlainCardRefusesAtTheFirstStepAndKeepsEverything)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    const std::vector<u8> bb = nor_bb(), diags = nor_read(ENOR_PART_DIAGS, NOR_STATS_LEN);
    const std::vector<u16> pe = nor_store();
    plat::log_capture log;
    EXPECT_EQ(downgrade_v6_to_v5(pc_->drive_id, pc_->name), -EINVAL);
    EXPECT_TRUE(log.contains("B2MU Downgrade failed - Version mismatch (Expected 1, Got 0)"));
    EXPECT_FALSE(log.contains("PEMU Downgrade failed"));
    EXPECT_EQ(nor_bb(), bb);
    EXPECT_EQ(nor_store(), pe);
    EXPECT_EQ(nor_read(ENOR_PART_DIAGS, NOR_STATS_LEN), diags);
    EXPECT_EQ(stored_version(B2MU_VER_SDF_ID), 0);
    EXPECT_EQ(stored_version(PEMU_VER_SDF_ID), 0);
    EXPECT_EQ(inst_.diags_persist_skip, 0u);
    EXPECT_EQ(inst_.ndm_loads, 0u);
}

// The card goes to the plain layout whole, the running managers keep
// writing where NOR's layout keeps each record, and the next bring-up takes
// the re-ordered layout again with everything written in between.
TEST_F(v2_nor_mig, TakesTheCardToThePlainLayoutAndTheNextBringUpBack)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_EQ(bb_->desc.version, 1u);
    ASSERT_EQ(st_->desc.version, 1u);
    ASSERT_EQ(bb_mark(0, 1, 0, 3, BT_WRITE_ERR), 0);
    erase(0, 1, 0, 0, 5);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    const u32 seg = segment_of(0, 1, 0, 0);
    const std::vector<u8> bb1 = nor_bb();
    const std::vector<u16> pe1 = nor_store();
    ASSERT_EQ(nibble(bb1, bb_index(0, 1, 0, 3)), BT_WRITE_ERR);
    ASSERT_EQ(pe1[seg], 5);
    const auto v6 = record(6, 0);

    ASSERT_EQ(downgrade_v6_to_v5(pc_->drive_id, pc_->name), 0);
    EXPECT_EQ(stored_version(B2MU_VER_SDF_ID), 0);
    EXPECT_EQ(stored_version(PEMU_VER_SDF_ID), 0);
    // Each record in layout 0: the exchange partner's place.
    const std::vector<u8> bb0 = nor_bb();
    const u32 run = bb_->core.p.epc;
    for (u32 i = 0; i < bb_->core.capacity; i++)
        ASSERT_EQ(nibble(bb0, nor_xchg_pos(i, run)), nibble(bb1, i)) << i;
    const std::vector<u16> pe0 = nor_store();
    for (u32 k = 0; k < pe0.size(); k++)
        ASSERT_EQ(pe0[other_layout(k)], pe1[k]) << k;
    const auto v5 = nor_stats();
    EXPECT_EQ(v5->version, 5u);
    const auto [b10, p10] = stats_pos(1, 0, 2);
    const auto [b01, p01] = stats_pos(0, 1, 2);
    EXPECT_EQ(v5->ctr[b10][0][p10], v6->ctr[b01][0][p01]); // moved with slice 0's channel 1
    EXPECT_EQ(inst_.diags_persist_skip, 1u);
    EXPECT_EQ(inst_.ndm_loads, 1u);
    EXPECT_EQ(memcmp(inst_.stats, v5.get(), sizeof(*v5)), 0); // counters reloaded from it

    // What the running managers write now lands where layout 0 keeps it;
    // their answers keep the order they index by.
    ASSERT_EQ(bb_mark(0, 1, 0, 5, BT_ERASE_ERR), 0);
    EXPECT_EQ(nibble(nor_bb(), nor_xchg_pos(bb_index(0, 1, 0, 5), run)), BT_ERASE_ERR);
    EXPECT_EQ(nibble(nor_bb(), bb_index(0, 1, 0, 5)), BT_GOOD);
    EXPECT_EQ(bb_reason(0, 1, 0, 5), BT_ERASE_ERR);
    erase(0, 1, 0, 0, 1);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    EXPECT_EQ(nor_store()[other_layout(seg)], 6);

    // The next bring-up migrates both back, with what came in between.
    shut_down();
    card_down();
    ASSERT_NO_FATAL_FAILURE(card_up());
    ASSERT_NO_FATAL_FAILURE(bring_up());
    EXPECT_EQ(stored_version(B2MU_VER_SDF_ID), 1);
    EXPECT_EQ(stored_version(PEMU_VER_SDF_ID), 1);
    std::vector<u8> bb_want = bb1;
    const u32 i5 = bb_index(0, 1, 0, 5);
    bb_want[i5 / 2] =
        (u8)((bb_want[i5 / 2] & ~(0xF << 4 * (i5 % 2))) | BT_ERASE_ERR << 4 * (i5 % 2));
    EXPECT_EQ(nor_bb(), bb_want);
    EXPECT_EQ(bb_reason(0, 1, 0, 3), BT_WRITE_ERR);
    EXPECT_EQ(bb_reason(0, 1, 0, 5), BT_ERASE_ERR);
    std::vector<u16> pe_want = pe1;
    pe_want[seg] = 6;
    EXPECT_EQ(nor_store(), pe_want);
    EXPECT_EQ(count(0, 1, 0, 0), 6u);
    // And the statistics record, converted as the bring-up does, gives the
    // version-6 counters back.
    auto again = nor_stats();
    ASSERT_EQ(convert_norv5_to_norv6(&inst_, again.get(), v5.get(), diags_, sizeof(*again)), 0);
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++)
        for (u32 n = 0; n < NOR_STATS_COUNTERS; n++)
            for (u32 p = 0; p < NOR_STATS_POSITIONS; p++)
                ASSERT_EQ(again->ctr[b][n][p], v6->ctr[b][n][p]) << b << " " << n << " " << p;
}

// A step that fails ends the operation: what came before stays converted,
// what comes after is not touched.
TEST_F(v2_nor_mig, AFailedStepStopsTheRest)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    const std::vector<u16> pe = nor_store();
    const std::vector<u8> diags = nor_read(ENOR_PART_DIAGS, NOR_STATS_LEN);
    enor_ioctl_req off{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, 0};
    ASSERT_EQ(enor_ioctl(core()->nor, &off), 0);
    EXPECT_EQ(downgrade_v6_to_v5(pc_->drive_id, pc_->name), -EPERM);
    enor_ioctl_req on{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, ENOR_OPT_WRITE_ENABLED};
    ASSERT_EQ(enor_ioctl(core()->nor, &on), 0);
    EXPECT_EQ(stored_version(B2MU_VER_SDF_ID), 0);
    EXPECT_EQ(stored_version(PEMU_VER_SDF_ID), 1);
    EXPECT_EQ(st_->desc.version, 1u);
    EXPECT_EQ(nor_store(), pe);
    EXPECT_EQ(nor_read(ENOR_PART_DIAGS, NOR_STATS_LEN), diags);
    EXPECT_EQ(inst_.diags_persist_skip, 0u);
    EXPECT_EQ(inst_.ndm_loads, 0u);
}

} // namespace
