// The metadata log's records as the writer builds them on a hand-built
// instance (its batches taken by the tap): the four payload variants, the
// CRC's extent, special keys in 32-bit records, and a failed write.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "btu_mtseg.h"
#include "common_fixture.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mtlog_tap.h"
#include "qftl_facade.h"
#include "test_support.h"
#include "tsr_crc32.h"

namespace ncx_test
{
namespace
{
struct records_test : common_module {
    hand_instance h;
    ftl_instance *fi = h.fi.get();

    void SetUp() override
    {
        common_module::SetUp();
        spin_lock_init(&fi->state_lock);
        for (auto &s : h.segs)
            spin_lock_init(&s.lock);
        fi->lsize = 1ull << 30;
        mtlog_tap_install(true);
    }
    void TearDown() override
    {
        btu_mtlog_deinit_thread(fi);
        if (mtlog_of(fi)) btu_mtlog_deinit_ds(fi, 0);
        mtlog_tap_install(false);
        common_module::TearDown();
    }
    void start(u64 features)
    {
        fi->feature_flags = features;
        ASSERT_EQ(btu_mtlog_init_ds(fi, 512), 0);
    }
    // Queues n updates of namespace `ns`, the last with `done`.
    void queue(u32 n, u32 ns, map_update_done_fn done = nullptr, void *arg = nullptr)
    {
        ASSERT_EQ(btu_mtlog_reserve_entries(fi, n), 0);
        u32 first = 0;
        (void)get_map_buffer(fi, &first, n, nullptr);
        for (u32 i = 0; i < n; i++)
            *get_map_buf_from_index(fi, first + i) = map_update_entry{10 + i, 200 + i, ns, 7, 0};
        get_cb_buf_from_index(fi, first + n - 1)->done = done;
        get_cb_buf_from_index(fi, first + n - 1)->arg = arg;
        put_map_buffer(fi, nullptr);
    }
};

struct upcall {
    std::atomic<int> calls{0}, status{1};
    static void fn(void *arg, int st)
    {
        auto *u = static_cast<upcall *>(arg);
        u->status = st;
        u->calls++;
    }
};

// One batch queued before the writer runs: records of as many entries as
// the variant holds, the last one short, sequenced from 0.
TEST_F(records_test, entries_per_record_follow_the_variant)
{
    const struct {
        u64 features;
        u32 n, size;
        std::vector<u32> counts;
    } cases[] = {
        {0, 5, 32, {2, 2, 1}},
        {FTL_FEAT_DATTR1, 5, 32, {1, 1, 1, 1, 1}},
        {FTL_FEAT_SPARSE, 7, 64, {3, 3, 1}},
        {FTL_FEAT_SPARSE | FTL_FEAT_DATTR2, 7, 64, {2, 2, 2, 1}},
    };
    for (const auto &k : cases) {
        start(k.features);
        upcall u;
        queue(k.n, k.features & FTL_FEAT_SPARSE ? 3 : 0, upcall::fn, &u);
        ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
        ASSERT_TRUE(eventually([&] { return u.calls.load() == 1; }));
        EXPECT_EQ(u.status.load(), 0);
        const auto b = mtlog_tap_batches(fi);
        ASSERT_EQ(b.size(), 1u) << k.features;
        ASSERT_EQ(b[0].size(), k.counts.size() * k.size) << k.features;
        u32 entry = 0;
        for (u32 r = 0; r < k.counts.size(); r++) {
            map_update_entry e[3];
            u64 seq = 0;
            u32 n = 0;
            ASSERT_EQ(mtlog_record_decode(fi, b[0].data() + r * k.size, &seq, e, &n), 0);
            EXPECT_EQ(seq, r);
            EXPECT_EQ(n, k.counts[r]) << k.features << " record " << r;
            for (u32 i = 0; i < n; i++, entry++) {
                EXPECT_EQ(e[i].lbn, 10u + entry);
                EXPECT_EQ(e[i].pbn, 200u + entry);
                EXPECT_EQ(e[i].ns, k.features & FTL_FEAT_SPARSE ? 3u : 0u);
                EXPECT_EQ(e[i].attr, k.features & 0xC0 ? 7u : 0u);
            }
        }
        EXPECT_EQ(mtlog_of(fi)->last_seq, k.counts.size() - 1);
        btu_mtlog_deinit_thread(fi);
        btu_mtlog_deinit_ds(fi, 0);
        mtlog_tap_install(true);
    }
}

// The CRC covers bytes 4 to the end with the instance's seed; a negative
// key is stored as its low 32 bits and read back as the special key.
TEST_F(records_test, crc_extent_and_special_keys)
{
    fi->seed = 0x1234;
    start(0);
    const map_update_entry e[2] = {{SPECIAL_LBN_BARRIER, 0, 0, 0, 0}, {77, 1, 0, 0, 0}};
    u8 rec[32];
    mtlog_record_build(fi, rec, 9, e, 2);
    u32 crc;
    memcpy(&crc, rec, 4);
    EXPECT_EQ(crc, tsr_crc32_le(0x1234, rec + 4, 28));
    u32 key;
    memcpy(&key, rec + 16, 4);
    EXPECT_EQ(key, 0xFFFFFFF9u);
    map_update_entry out[3];
    u64 seq = 0;
    u32 n = 0;
    ASSERT_EQ(mtlog_record_decode(fi, rec, &seq, out, &n), 0);
    EXPECT_EQ(out[0].lbn, SPECIAL_LBN_BARRIER);
    EXPECT_EQ(out[1].lbn, 77u);
    EXPECT_EQ(out[1].pbn, 1u);
    for (u32 b = 4; b < 32; b++) {
        u8 bad[32];
        memcpy(bad, rec, 32);
        bad[b] ^= 0x10;
        EXPECT_EQ(mtlog_record_decode(fi, bad, &seq, out, &n), -EBADMSG) << b;
    }
    fi->seed = 0x1235;
    EXPECT_EQ(mtlog_record_decode(fi, rec, &seq, out, &n), -EBADMSG) << "another seed";
}

// A failed write: the instance turns read-only, the batch's upcalls get the
// error, and what is queued afterwards is handed back with -19 at once.
TEST_F(records_test, a_failed_write_ends_the_log)
{
    start(0);
    mtlog_tap_set_write_status(fi, -EIO);
    ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
    upcall a, b;
    queue(3, 0, upcall::fn, &a);
    ASSERT_TRUE(eventually([&] { return a.calls.load() == 1; }));
    EXPECT_EQ(a.status.load(), -EIO);
    EXPECT_TRUE(btu_is_readonly(fi));
    queue(1, 0, upcall::fn, &b);
    ASSERT_TRUE(eventually([&] { return b.calls.load() == 1; }));
    EXPECT_EQ(b.status.load(), -ENODEV);
    EXPECT_EQ(mtlog_tap_applied(fi).size(), 3u) << "nothing written after the failure";
    btu_mtlog_deinit_thread(fi);
    EXPECT_EQ(mtlog_of(fi)->ring->in_flight, 0u);
    EXPECT_EQ(mtlog_credits_left(mtlog_of(fi)), (s64)mtlog_of(fi)->credits.max);
}

} // namespace
} // namespace ncx_test
