// The program/erase count manager on a second-generation card model, as the
// scheduler brings it up: the fixture its tests and the NOR record
// migrations' tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "enor.h"
#include "nand_params.h"
#include "pemu_v2.h"
#include "sch_qformat.h"
#include "v2_sched_card.h"

namespace v2pe_test
{
using namespace ncxv2;

inline u32 log2u(u64 v)
{
    return 63 - (u32)__builtin_clzll(v);
}

class v2_pe : public ncx_test::v2_sched_card
{
  protected:
    void TearDown() override
    {
        pemu_shutdown(st_);
        st_ = nullptr;
        v2_sched_card::TearDown();
    }

    // The card as the scheduler describes it: `e` erase blocks per
    // subchannel (0: the card's), erase blocks of `eb` bytes (0: the
    // card's); `rated` 0 keeps the card's.
    pemu_desc desc(u32 rated, u32 e, u64 eb)
    {
        pemu_desc d{};
        if (!e) e = np_.eb_per_subchannel;
        const u32 s = np_.subchannels_per_channel;
        d.drive_id = pc_->drive_id;
        snprintf(d.drive_name, sizeof(d.drive_name), "%s", pc_->name);
        d.eb_size = eb ? eb : np_.erase_block_size;
        d.num_slices = 16;
        d.num_dbs = np_.slices_per_db ? 16 / np_.slices_per_db : 0;
        d.eb_per_slice = e * s * np_.channels_per_slice;
        d.num_ebs = 16 * d.eb_per_slice;
        d.rated_pe = rated ? rated : (u32)np_.pe_endurance;
        d.subchannel_shift = log2u(e);
        d.channel_shift = log2u((u64)e * s);
        d.card = pc_;
        d.dev = &dev_;
        return d;
    }
    static constexpr u32 small_e = 256;
    int up(u32 rated = 3000, u32 e = small_e, u64 eb = 0)
    {
        rated_ = rated;
        e_ = e;
        eb_ = eb;
        pemu_desc d = desc(rated, e, eb);
        return pemu_init(&d, &st_);
    }
    void down_pe()
    {
        pemu_shutdown(st_);
        st_ = nullptr;
    }
    // A power cycle of the card: the manager comes up again as it was.
    void restart()
    {
        down_pe();
        card_down();
        ASSERT_NO_FATAL_FAILURE(card_up());
        ASSERT_EQ(up(rated_, e_, eb_), 0);
    }
    // The number of values of the store of `d`.
    static u32 segments_of(const pemu_desc &d)
    {
        const u64 seg = d.eb_size > (2u << 20) ? d.eb_size : (2u << 20);
        return (u32)(((u64)d.num_ebs * d.eb_size + seg - 1) / seg);
    }

    pemu *core() const { return st_->core; }
    static bb_column_list cols(std::initializer_list<bb_column> c)
    {
        bb_column_list l{};
        for (const bb_column &x : c) {
            l.col[l.count++] = x;
            l.slice_mask |= 1ull << (x.slice & 63);
        }
        return l;
    }
    void erase(u32 sl, u32 ch, u32 sch, u32 eb, u32 n)
    {
        bb_column_list l = cols({{sl, ch, sch}});
        for (u32 i = 0; i < n; i++)
            pemu_update_pe_count(st_, &l, {0, eb}, 0);
    }
    u32 count(u32 sl, u32 ch, u32 sch, u32 eb)
    {
        bb_column_list l = cols({{sl, ch, sch}});
        return pemu_get_pe_count(st_, &l, {0, eb}, 0);
    }
    u32 segment_of(u32 sl, u32 ch, u32 sch, u32 eb) const
    {
        const u64 idx = (u64)sl * st_->desc.eb_per_slice + ((u64)ch << st_->desc.channel_shift) +
                        ((u64)sch << st_->desc.subchannel_shift) + eb;
        return (u32)(idx * st_->desc.eb_size / core()->seg_size);
    }
    // The store as NOR holds it.
    std::vector<u16> nor_store()
    {
        enor_handle h;
        EXPECT_EQ(enor_open(pc_->drive_id, ENOR_PART_PECOUNTS, &h), 0);
        std::vector<u16> v(core()->segments);
        EXPECT_EQ(enor_read(h, v.data(), 0, 2ull * v.size()), 0);
        enor_close(h);
        return v;
    }
    // Writes `v` into the store from value `first` on.
    void put_store(const std::vector<u16> &v, u32 first = 0)
    {
        enor_handle h;
        ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_PECOUNTS, &h), 0);
        ASSERT_EQ(enor_write(h, v.data(), 2ull * first, 2ull * v.size()), 0);
        enor_close(h);
    }
    // A layout-version field as stored: -1 missing, else its value.
    int stored_version(u32 id = PEMU_VER_SDF_ID) { return layout_field(id); }
    void put_version(u16 v) { put_layout_field(PEMU_VER_SDF_ID, v); }

    pemu_state *st_ = nullptr;
    u32 rated_ = 3000, e_ = small_e;
    u64 eb_ = 0;
};

} // namespace v2pe_test
