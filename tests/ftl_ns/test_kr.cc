// Key ranges: the dirty-count buckets, the dirty order as blocks are
// counted in and out, get and put of the oldest or dirtiest range.
#include "ns_fixture.h"
#include "qftl_access.h"

namespace ncx_test
{
namespace
{

struct kr : ns_hand {
    void SetUp() override
    {
        ns_hand::SetUp();
        make();
    }
    // `n` blocks of the range holding `key` counted in (n < 0: out) with
    // attribute `a`.
    void count(u32 ns, u64 key, int n, u32 a = 1)
    {
        key_range_node *node = node_at(ns, key);
        ASSERT_NE(node, nullptr);
        for (int i = 0; i < (n < 0 ? -n : n); i++)
            (n < 0 ? key_range_attr_dec : key_range_attr_inc)(fi, ns, node, a);
    }
    int get(u32 ns, u32 flags, kr_get_result *r = nullptr)
    {
        kr_get_result tmp{};
        return key_range_get(set_of(ns), r ? r : &tmp, flags);
    }
    int put(u32 ns, u64 key, u32 flags = 0) { return key_range_put(set_of(ns), &key, flags); }
};

TEST_F(kr, buckets_by_range_size)
{
    const struct {
        u64 kr_size;
        u32 mode;
        u64 width;
        u32 buckets;
        int dirty;
        s32 bucket;
    } cases[] = {
        {10, 0, 1, 10, 10, 9},
        {1024, 0, 32, 32, 33, 1},
        {33, 0, 2, 17, 33, 16},
        {0, 1, 1ull << 59, 32, 40, 0}, // tree mode: all ones
    };
    u32 ns = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kr_size);
        const u64 last = c.mode ? 1ull << 40 : c.kr_size - 1;
        ASSERT_EQ(setup(ns, {{0, last, 0, nullptr}}, c.mode), 0);
        key_range *s = set_of(ns);
        EXPECT_EQ(s->bucket_width, c.width);
        EXPECT_EQ(s->bucket_n, c.buckets);
        count(ns, 0, c.dirty);
        EXPECT_EQ(node_at(ns, 0)->bucket, c.bucket);
        EXPECT_EQ(s->buckets[c.bucket].count, 1);
        ns++;
    }
}

// Width 8: a range moves between buckets as its dirty count crosses 8,
// and leaves both orders at 0.
TEST_F(kr, the_dirty_order_follows_the_count)
{
    ASSERT_EQ(setup(1, {{0, 255, 0, nullptr}, {256, 511, 0, nullptr}}), 0);
    count(1, 256, 5);
    count(1, 0, 8);
    EXPECT_EQ(node_at(1, 0)->bucket, 0);
    kr_get_result r{};
    count(1, 0, 1);
    EXPECT_EQ(node_at(1, 0)->bucket, 1);
    ASSERT_EQ(get(1, KR_SEL_DIRTIEST, &r), 0);
    EXPECT_EQ(std::make_pair(r.first, r.dirty), std::make_pair((u64)0, 9u));
    ASSERT_EQ(put(1, 0), 0);
    count(1, 0, -1);
    EXPECT_EQ(node_at(1, 0)->bucket, 0);
    ASSERT_EQ(get(1, KR_SEL_DIRTIEST, &r), 0);
    EXPECT_EQ(r.first, 256u) << "bucket 0 in the order its ranges entered";
    ASSERT_EQ(put(1, 256), 0);
    count(1, 0, -8);
    EXPECT_EQ(node_at(1, 0)->bucket, -1);
    count(1, 256, -5);
    EXPECT_EQ(get(1, KR_SEL_OLDEST), -ENOENT);
    EXPECT_EQ(get(1, KR_SEL_DIRTIEST), -ENOENT);
    EXPECT_EQ(get(1, 2), -EINVAL);
    count(1, 0, 3, 2);
    EXPECT_EQ(node_at(1, 0)->bucket, -1) << "only attribute 1 is dirty";
}

// Oldest: in the order the ranges became dirty; a put keeps the stamp
// with 0x100000, else makes the range the youngest.
TEST_F(kr, oldest_and_the_age_stamp_on_put)
{
    ASSERT_EQ(setup(1, {{0, 9, 0, nullptr}, {10, 19, 0, nullptr}, {20, 29, 0, nullptr}}, 1), 0);
    count(1, 10, 1);
    count(1, 0, 1); // same clock unit: after 10
    clock.advance_ticks(500);
    count(1, 20, 1);
    kr_get_result r{};
    ASSERT_EQ(get(1, KR_SEL_OLDEST, &r), 0);
    EXPECT_EQ(std::make_pair(r.first, r.age), std::make_pair((u64)10, 5u));
    clock.advance_ticks(500);
    ASSERT_EQ(put(1, 10, KR_F_KEEP_AGE), 0);
    ASSERT_EQ(get(1, KR_SEL_OLDEST, &r), 0);
    EXPECT_EQ(std::make_pair(r.first, r.age), std::make_pair((u64)0, 10u))
        << "0 holds the same stamp and was there first";
    ASSERT_EQ(get(1, KR_SEL_OLDEST, &r), 0);
    EXPECT_EQ(std::make_pair(r.first, r.age), std::make_pair((u64)10, 10u)) << "stamp kept";
    ASSERT_EQ(put(1, 10), 0);
    ASSERT_EQ(get(1, KR_SEL_OLDEST, &r), 0);
    EXPECT_EQ(std::make_pair(r.first, r.age), std::make_pair((u64)20, 5u));
    ASSERT_EQ(get(1, KR_SEL_OLDEST, &r), 0);
    EXPECT_EQ(std::make_pair(r.first, r.age), std::make_pair((u64)10, 0u)) << "the youngest";
    count(1, 0, -1); // clean while out
    ASSERT_EQ(put(1, 0), 0);
    EXPECT_EQ(node_at(1, 0)->bucket, -1) << "a clean range stays out";
    EXPECT_EQ(get(1, KR_SEL_OLDEST, &r), -ENOENT);
}

// A held range is not moved by counting; put checks what was taken.
TEST_F(kr, hold_and_put_errors)
{
    ASSERT_EQ(setup(1, {{0, 9, 0, nullptr}, {10, 19, 0, nullptr}}), 0);
    count(1, 0, 2);
    ASSERT_EQ(get(1, KR_SEL_DIRTIEST | KR_F_HOLD), 0);
    count(1, 0, 1);
    EXPECT_EQ(node_at(1, 0)->bucket, -1) << "held: out of the order";
    EXPECT_EQ(put(1, 10), -EINVAL) << "not taken";
    EXPECT_EQ(put(1, 25), -ENOENT) << "in no range";
    EXPECT_EQ(put(1, 5, KR_F_HOLD), 0);
    EXPECT_EQ(node_at(1, 0)->bucket, 2) << "back in with its count (width 1)";
    EXPECT_EQ(node_at(1, 0)->hold_count, 0);
    EXPECT_EQ(put(1, 5), -EINVAL) << "returned already";
    ASSERT_EQ(get(1, KR_SEL_DIRTIEST), 0);
    EXPECT_EQ(put(1, 5, KR_F_HOLD), -EINVAL) << "not held";
    EXPECT_EQ(node_at(1, 0)->ref_count, 1) << "unchanged by the refused put";
}

// Array mode finds a range only through its slot (key / kr_size).
TEST_F(kr, array_lookup_and_collection)
{
    kr_node_stats st[2] = {};
    ASSERT_EQ(setup(1, {{0, 9, 1, nullptr}, {10, 19, 0, nullptr}}), 0);
    for (u64 k = 0; k < 20; k++)
        EXPECT_EQ(node_at(1, k)->first, k < 10 ? 0u : 10u) << k;
    EXPECT_EQ(key_range_lookup(set_of(1), 20, nullptr), -ENOENT);
    count(1, 12, 2);
    count(1, 12, 1, 3);
    ftlkr out[2] = {{0, 0, 9, &st[0]}, {0, 0, 9, &st[1]}};
    ASSERT_EQ(btu_ns_drop(fi, 1, out), 0);
    EXPECT_EQ(std::make_tuple(out[0].first, out[0].last, out[0].attribute),
              std::make_tuple((u64)0, (u64)9, 0u))
        << "its dirty flag is the count's";
    EXPECT_EQ(std::make_tuple(out[1].first, out[1].last, out[1].attribute),
              std::make_tuple((u64)10, (u64)19, 1u));
    EXPECT_EQ(st[1].attr_count[1], 2);
    EXPECT_EQ(st[1].attr_count[3], 1);
    // A modification of the size carries the counts into the new set.
    const ns_setup_params p{0, 0, 1, 2, out, 30 << 12, 1 << 20, 1 << 20};
    ASSERT_EQ(btu_ns_modify(fi, &p), 0);
    EXPECT_EQ(node_at(1, 15)->stats.attr_count[3], 1);
    EXPECT_EQ(node_at(1, 15)->bucket, 1) << "dirty: in the order with its copied count";
    EXPECT_EQ(ent(1).size, 30u);
}

} // namespace
} // namespace ncx_test
