// A zone of one DU with 512 write blocks per erase block, built in test
// memory, so the cache is driven through its hooks as the generators,
// submission and completion drive it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "sb_mgmt.h"
#include "sch_zone.h"
#include "test_support.h"
#include "wbcache.h"

namespace ncx_test
{
using namespace ncxv3;

// A superbuffer with its scratch area, outside any pool.
struct sbuf {
    superbuf sb{};
    ndm_scratch sc{};
};

// Owns everything the cache is given by raw pointer: erase block states, copy buffers, write data
// and superbuffers stay alive until the test object goes. A test that needs a pool hangs its own
// on the device, as none is set here.
class wbc_zone : public ::testing::Test
{
  protected:
    static constexpr u32 WB_BYTES = 1024;
    static constexpr u32 EBS = 16;

    void SetUp() override
    {
        dev_ = std::make_unique<dev_instance>();
        zone_ = std::make_unique<zone_desc>();
        du_ = std::make_unique<scb_state>();
        zone_->dev = dev_.get();
        zone_->num_dus = 1;
        zone_->ncols = 8;
        zone_->rps = 128;
        zone_->du_wr_page = WB_BYTES;
        zone_->du_rd_page = 8 * 128;
        zone_->du_eb = 512ull * WB_BYTES;
        zone_->du_bytes = EBS * zone_->du_eb;
        zone_->scbs = du_.get();
        du_->zone = zone_.get();
        du_->dev = dev_.get();
        // The -1 entries stand for nothing written yet, so the first write block of an erase block
        // has to be 0. The vector must not grow afterwards, since the DU keeps a pointer to its
        // storage.
        ebs_.assign(EBS, eb_state{-1, -1, {0, 0}, 0, 0});
        du_->eb_states = ebs_.data();
        du_->num_eb_states = EBS;
        wbcache_groups_init(du_.get());
        for (u32 t = 0; t < NDM_EUC_TYPES; t++)
            for (u32 p = 0; p < 2; p++)
                for (wbcache_obj &o : du_->wbc[t][p].objs) {
                    // Growing bufs_ moves the inner vectors but not their heap storage, so the
                    // addresses handed to earlier objects stay valid.
                    bufs_.emplace_back(WB_BYTES);
                    o.buf = bufs_.back().data();
                    o.bus = 0x1000;
                }
        WRITE_ONCE(eu_cache, 1);
    }

    // The switch outlives the test object, and some tests leave it off.
    void TearDown() override { WRITE_ONCE(eu_cache, 1); }

    superbuf *new_sb(u8 type, u32 flags, bool dual = false)
    {
        sbs_.push_back(std::make_unique<sbuf>());
        sbuf *s = sbs_.back().get();
        s->sb.host.ndm_scratch = &s->sc;
        s->sc.euc_type = type;
        s->sc.flags = flags | (dual ? GEN_F_TWO_PLANE : 0);
        s->sc.sub.two_plane = dual;
        return &s->sb;
    }

    static flash_addr at(u32 eb, u32 wb)
    {
        flash_addr fa{};
        fa.eb = (s32)eb;
        fa.wb = (s32)wb;
        return fa;
    }
    // Byte offset within the DU: off(1, 2) is 524288 + 2048 = 526336.
    u64 off(u32 eb, u32 wb) const { return (u64)eb * zone_->du_eb + (u64)wb * WB_BYTES; }

    // Generated (stage 0), its data noted, submitted and issued: the copy
    // holds `fill` in its first `len` bytes.
    // `rc`, when given, takes the order check's result.
    superbuf *generate(u32 eb, u32 wb, u8 type, u32 flags = 0, bool dual = false, int *rc = nullptr)
    {
        superbuf *sb = new_sb(type, flags, dual);
        flash_addr fa = at(eb, wb);
        // Only the order check runs here. Its result is dropped unless rc is given, so a test that
        // expects a refusal must pass rc.
        const int r = wbcache_validate_wb_alloc_order(zone_.get(), du_.get(), sb, &fa, 0xFF, 0);
        if (rc) *rc = r;
        return sb;
    }
    superbuf *write(u32 eb, u32 wb, u8 type, u32 flags = 0, u8 fill = 0, bool dual = false)
    {
        superbuf *sb = generate(eb, wb, type, flags, dual);
        // A fill of 0 selects the default, wb + 1 cut to a byte: write block 3 holds 4, and write
        // block 255 wraps to 0.
        data_.emplace_back(WB_BYTES, fill ? fill : (u8)(wb + 1));
        // A dual write notes the same data for eb and eb + 1, so tests that need different data
        // per plane note it themselves.
        for (u32 p = 0; p < (dual ? 2u : 1u); p++) {
            flash_addr fa = at(eb + p, wb);
            wbcache_note_wrdesc(zone_.get(), sb, &sb_scratch(sb)->obj, &fa, type,
                                off(eb + p, wb), WB_BYTES, (u64)data_.back().data(), 1);
        }
        // The notes above must come first: submission and the copying both work from what they
        // left in the scratch area.
        wbcache_setup_cacheable(zone_.get(), du_.get(), sb);
        wbcache_cache_data(zone_.get(), sb, &sb_scratch(sb)->obj, 1, nullptr);
        return sb;
    }

    std::set<u32> cached(u32 eb, u8 type) const
    {
        std::set<u32> s;
        for (u32 wb = 0; wb < 512; wb++)
            if (wbcache_obj_find(zone_.get(), du_.get(), type, eb, wb)) s.insert(wb);
        return s;
    }

    std::unique_ptr<dev_instance> dev_;
    std::unique_ptr<zone_desc> zone_;
    std::unique_ptr<scb_state> du_;
    std::vector<eb_state> ebs_;
    std::vector<std::vector<u8>> bufs_;
    std::vector<std::vector<u8>> data_;
    std::vector<std::unique_ptr<sbuf>> sbs_;
};

} // namespace ncx_test
