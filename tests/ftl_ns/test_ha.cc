// HA markers on a hand-built instance: size, finalisation and its check,
// the base marker without active segments, normalisation by a block, and
// the scratch buffers with a taker waiting for one, and the device's
// registration with the high-availability layer.
#include <atomic>
#include <thread>

#include "btu_ha.h"
#include "ns_fixture.h"
#include "plat/log.h"
#include "plat/sched.h"
#include "tsr_crc32.h"

namespace ncx_test
{
namespace
{

using ha = ns_hand;

TEST_F(ha, marker_record)
{
    fi->pool_count = 4;
    u32 size = 0;
    ASSERT_EQ(btu_get_marker_size(fi, &size), 0);
    EXPECT_EQ(size, 108u);
    std::vector<u8> m(size, 0xEE);
    ASSERT_EQ(btu_get_init_marker(fi, m.data()), 0);
    EXPECT_TRUE(btu_marker_valid(fi, m.data()));
    // A changed seed is refused even under a CRC made with it.
    std::vector<u8> other = m;
    const u32 seed = fi->seed + 1;
    memcpy(other.data() + 4, &seed, 4);
    const u32 crc = tsr_crc32_le(seed, other.data() + 4, size - 4);
    memcpy(other.data(), &crc, 4);
    EXPECT_FALSE(btu_marker_valid(fi, other.data()));
    // A changed byte, a changed size.
    other = m;
    other[50] ^= 1;
    EXPECT_FALSE(btu_marker_valid(fi, other.data()));
    fi->pool_count = 3;
    EXPECT_FALSE(btu_marker_valid(fi, m.data()));
    fi->pool_count = 4;
    u64 count = 0;
    int complete = 0;
    EXPECT_EQ(btu_get_lbn_count_between_markers(fi, 1, other.data(), m.data(), &count, &complete),
              -EINVAL);
}

// The high-availability layer gets a device only when it is ready and its
// FTL runs the feature; then with its value, name and marker operations.
TEST_F(ha, register_device)
{
    fi->pool_count = 4;
    fmm_bdev dev{};
    strcpy(dev.zp.name, "a0");
    dev.fi = fi;
    const u64 base = fi->feature_flags & ~FTL_FEAT_TAZO;
    const struct {
        const char *what;
        u32 state;
        u64 flags;
        bool has_fi;
        int rc;
    } cases[] = {
        {"ready, HA", FMM_BDEV_READY, base | FTL_FEAT_TAZO, true, 0},
        {"ready, no HA", FMM_BDEV_READY, base, true, -EINVAL},
        {"limited", FMM_BDEV_LIMITED, base | FTL_FEAT_TAZO, true, -EINVAL},
        {"no FTL", FMM_BDEV_READY, base | FTL_FEAT_TAZO, false, -EINVAL},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        dev.state = k.state;
        fi->feature_flags = k.flags;
        dev.fi = k.has_fi ? fi : nullptr;
        tazo_dev td;
        memset(&td, 0xEE, sizeof(td));
        plat::log_capture log;
        EXPECT_EQ(tazo_register_device(&dev, 77, &td), k.rc);
        EXPECT_EQ(log.contains("The device it not configured to do HA, please do a prepare"),
                  k.rc != 0);
        if (k.rc) continue;
        EXPECT_EQ(td.value, 77u);
        EXPECT_EQ(td.dev, &dev);
        EXPECT_STREQ(td.name, "a0");
        u32 size = 0;
        ASSERT_EQ(td.ops.get_marker_size(&dev, &size), 0);
        EXPECT_EQ(size, 108u);
        std::vector<u8> m(size);
        ASSERT_EQ(td.ops.get_init_marker(&dev, m.data()), 0);
        EXPECT_TRUE(btu_marker_valid(fi, m.data()));
        // Gone limited since: no instance to size a marker by.
        dev.fi = nullptr;
        EXPECT_EQ(td.ops.get_init_marker(&dev, m.data()), -EINVAL);
        dev.fi = fi;
        tazo_unregister_device(&td);
    }
    fi->feature_flags = base;
}

// Without active segments every entry is (0, 0); a block of an older
// segment, or earlier in the same one, pulls the pool's data entry back.
TEST_F(ha, base_and_normalise)
{
    fi->pool_count = 2;
    std::vector<u8> mk(12 + 24 * 2, 0xEE);
    ASSERT_EQ(btu_get_base_marker(fi, mk.data()), 0);
    for (size_t i = 12; i < mk.size(); i++)
        EXPECT_EQ(mk[i], 0) << i;
    auto entry = [&](u32 pool, u32 t) {
        ha_marker_entry e;
        memcpy(&e, mk.data() + 12 + 24 * pool + 8 * t, sizeof(e));
        return std::make_pair((u32)e.seq, (u32)e.locus);
    };
    auto set = [&](u32 pool, u32 seq, u32 locus) {
        const ha_marker_entry e{seq, locus};
        memcpy(mk.data() + 12 + 24 * pool, &e, sizeof(e));
    };
    h.segs[2].pool = 1;
    h.segs[2].hdr.alloc_seq = 7;
    const u32 first = h.segs[2].hdr.first_wb * fi->blks_per_wb;
    const struct {
        u32 seq, locus;
        std::pair<u32, u32> want;
    } cases[] = {
        {9, 0, {7, 5}}, {7, 8, {7, 5}}, {7, 3, {7, 3}}, {6, 50, {6, 50}},
    };
    for (const auto &c : cases) {
        set(1, c.seq, c.locus);
        ASSERT_EQ(btu_normalize_user_data_marker(fi, mk.data(), first + 5), 0);
        EXPECT_EQ(entry(1, 0), c.want) << c.seq << ":" << c.locus;
        EXPECT_EQ(entry(0, 0), std::make_pair(0u, 0u));
    }
}

// Eight buffers, taken oldest first; a ninth taker waits until one is
// given back.
TEST_F(ha, scratch_buffers)
{
    ASSERT_EQ(btu_ha_init(fi), 0);
    std::vector<ha_buf *> taken;
    for (int i = 0; i < HA_BUFS; i++) {
        taken.push_back(btu_alloc_ha_buf(fi));
        ASSERT_NE(taken.back(), nullptr);
        taken.back()->lbn[fi->blks_per_seg - 1] = 1; // room for a segment
    }
    std::atomic<task_struct *> task{nullptr};
    std::atomic<ha_buf *> got{nullptr};
    std::thread t([&] {
        task = current;
        got = btu_alloc_ha_buf(fi);
    });
    ASSERT_TRUE(comes_to_wait(task));
    EXPECT_EQ(got.load(), nullptr);
    btu_deallocate_ha_buf(fi, taken[3]);
    join_idle(t);
    EXPECT_EQ(got.load(), taken[3]);
    taken[3] = got.load();
    for (ha_buf *b : taken)
        btu_deallocate_ha_buf(fi, b);
    EXPECT_EQ(btu_ha_deinit(fi), HA_BUFS);
    EXPECT_EQ(btu_ha_deinit(fi), 0);
}

} // namespace
} // namespace ncx_test
