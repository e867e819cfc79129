// Namespace metadata in namespace 0 and the control object over a
// hand-built sparse instance: the transfers and their checks, loading at
// bring-up and saving on the way down, creation, a loader fed random
// bytes, and the control device.
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/log.h"
#include "qftl_access.h"
#include "qns_fixture.h"
#include "qns_host.h"

namespace ncx_test
{
namespace
{

using qns = qns_hand;

// Never-written metadata: the defaults, nothing loaded, nothing written.
TEST_F(qns, zero_header_gives_defaults)
{
    ASSERT_EQ(add(), 0);
    EXPECT_EQ(dev()->max_namespaces, 1024u);
    EXPECT_EQ(dev()->max_key_ranges, 4194304u);
    EXPECT_EQ(dev()->highest_nsid, 0u);
    EXPECT_TRUE(list_empty(&dev()->namespaces));
    for (const auto &c : img.log)
        EXPECT_EQ(c.op, (u32)NCX_CIO_READ);
    EXPECT_TRUE(img.sectors.empty());
}

// Writes cover whole blocks, reads whole sectors, neither beyond max_io.
TEST_F(qns, transfer_checks)
{
    ASSERT_EQ(add(8192), 0);
    std::vector<u8> buf(20480);
    u8 *at = buf.data() + (4096 - (uintptr_t)buf.data() % 4096) + 1024;
    const struct {
        u64 off;
        u32 len;
        int write, rc;
    } cases[] = {
        {512, 512, 0, 0},         {512, 4096, 1, -EINVAL}, {4096, 512, 1, -EINVAL},
        {4096, 8192, 1, 0},       {0, 12288, 0, -EINVAL},  {100, 512, 0, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        img.log.clear();
        EXPECT_EQ(ns0_do_io(dev(), c.off, c.len, at, nullptr, nullptr, c.write), c.rc);
        EXPECT_EQ(img.log.size(), c.rc ? 0u : 1u);
    }
    // A buffer across pages is described page by page; one off a sector
    // boundary is refused.
    img.log.clear();
    ASSERT_EQ(ftl_ns0_read(dev(), 0, 8192, at, nullptr, nullptr), 0);
    ASSERT_EQ(img.log.size(), 1u);
    EXPECT_EQ(img.log[0].mbs, 3u);
    EXPECT_EQ(ftl_ns0_read(dev(), 0, 512, at + 100, nullptr, nullptr), -EINVAL);
}

// 300 ranges: two blocks of records (256 in the first), one of dirty
// flags; with max_io 4096 the records move in two commands.
TEST_F(qns, key_range_tables_in_blocks)
{
    ASSERT_EQ(add(4096), 0);
    qns_namespace n{};
    n.device = dev();
    n.nsid = 3;
    n.record.kr_count = 300;
    std::vector<ftlkr> r(300), back(300);
    for (u32 i = 0; i < 300; i++)
        r[i] = {i * 10ull, i * 10ull + 9, i % 3 == 0, nullptr};
    img.log.clear();
    ASSERT_EQ(write_kr_to_flash(&n, r.data()), 0);
    ASSERT_EQ(img.log.size(), 2u);
    EXPECT_EQ(img.log[0].off, ns0_area(3) + NS0_KR_OFF);
    EXPECT_EQ(img.log[1].off, ns0_area(3) + NS0_KR_OFF + 4096);
    img.log.clear();
    ASSERT_EQ(write_kr_state_to_flash(&n, r.data()), 0);
    EXPECT_EQ(img.log.size(), 1u);
    ASSERT_EQ(read_kr_from_flash(&n, back.data()), 0);
    ASSERT_EQ(read_kr_state_from_flash(&n, back.data()), 0);
    for (u32 i = 0; i < 300; i++) {
        EXPECT_EQ(back[i].first, r[i].first);
        EXPECT_EQ(back[i].last, r[i].last);
        EXPECT_EQ(back[i].attribute, r[i].attribute);
    }
    // The rest of the last block of records stays zero.
    kr_record tail{1, 1};
    img.get(ns0_area(3) + NS0_KR_OFF + 300 * 16, &tail, sizeof(tail));
    EXPECT_EQ(tail.first + tail.last, 0u);
    // A failing command ends the table with its error.
    img.fail = [](const ns0_image::cmd &c) { return c.op == NCX_CIO_WRITE ? -EIO : 0; };
    EXPECT_EQ(write_kr_to_flash(&n, r.data()), -EIO);
}

// The state byte of namespace 7: the block at 4096 read and written back,
// only byte 6 changed.
TEST_F(qns, single_state_byte)
{
    ASSERT_EQ(add(), 0);
    std::vector<u8> block(4096, 0x5A);
    img.put(4096, block.data(), block.size());
    qns_namespace n{};
    n.device = dev();
    n.nsid = 7;
    n.state = 0x03;
    img.log.clear();
    ASSERT_EQ(write_single_ns_state_to_flash(&n), 0);
    ASSERT_EQ(img.log.size(), 2u);
    EXPECT_EQ(img.log[0].op, (u32)NCX_CIO_READ);
    EXPECT_EQ(img.log[1].off, 4096u);
    EXPECT_EQ(img.log[1].len, 4096u);
    for (u32 i = 0; i < 4096; i++)
        ASSERT_EQ(img.byte(4096 + i), i == 6 ? 0x03 : 0x5A) << i;
}

// Private data: read-modify-write of the pages the bytes touch.
TEST_F(qns, private_data_pages)
{
    ASSERT_EQ(add(), 0);
    qns_namespace n{};
    n.device = dev();
    n.nsid = 2;
    const u8 data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (u32 len : {10u, 6u}) {
        SCOPED_TRACE(len);
        img.log.clear();
        ASSERT_EQ(write_ns_pvt_to_flash(&n, data, 4090, len, nullptr, nullptr), 0);
        ASSERT_EQ(img.log.size(), 2u);
        EXPECT_EQ(img.log[1].off, ns0_area(2) + NS0_PVT_OFF);
        EXPECT_EQ(img.log[1].len, 8192u);
        u8 back[10] = {};
        ASSERT_EQ(read_ns_pvt_from_flash(&n, back, 4090, len, nullptr, nullptr), 0);
        EXPECT_EQ(memcmp(back, data, len), 0);
    }
    EXPECT_EQ(write_ns_pvt_to_flash(&n, data, NS0_PVT_MAX - 4, 10, nullptr, nullptr), -EINVAL);
    // Asynchronous: the caller's callback after the copy.
    struct seen {
        int calls = 0, st = 1;
    } s;
    u8 back[10] = {};
    ASSERT_EQ(read_ns_pvt_from_flash(
                  &n, back, 4090, 10,
                  [](void *a, int st) {
                      auto *x = static_cast<seen *>(a);
                      x->calls++;
                      x->st = st;
                  },
                  &s),
              0);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.st, 0);
    EXPECT_EQ(memcmp(back, data, 10), 0);
}

// Stored namespaces are set up in the FTL with their ranges, owner and
// flags; the open bit is set while they are up and cleared at removal.
TEST_F(qns, load_and_save)
{
    store(1, "alpha", 0x01, QNS_OWNER_TAZO, {{0, 9}, {10, 19}}, 0, {1, 0});
    store(3, "gamma", 0x03, QNS_OWNER_QUORL, {{0, 9}, {100, 199}}, 1, {0, 0});
    store(4, "gone", 0x05, QNS_OWNER_TAZO, {});
    store(5, "noowner", 0x01, QNS_OWNER_NONE, {{0, 9}});
    ASSERT_EQ(add(), 0);
    EXPECT_TRUE(is_ns_valid(fi, 1));
    EXPECT_TRUE(is_ns_valid(fi, 3));
    EXPECT_EQ(ent(1).flags & NS_F_TAZO, NS_F_TAZO);
    EXPECT_EQ(ent(1).flags & NS_F_SDL, NS_F_SDL);
    EXPECT_EQ(ent(3).flags & NS_F_QUORL, NS_F_QUORL);
    // The clean namespace's dirty flags were read; the open one's ranges
    // are all dirty without them.
    EXPECT_EQ(node_at(1, 0)->attribute, 1u);
    EXPECT_EQ(node_at(1, 10)->attribute, 0u);
    EXPECT_EQ(node_at(3, 0)->attribute, 1u);
    EXPECT_EQ(node_at(3, 150)->attribute, 1u);
    // Delete pending or unowned: set up empty and deleted.
    EXPECT_FALSE(is_ns_valid(fi, 4));
    EXPECT_FALSE(is_ns_valid(fi, 5));
    EXPECT_EQ(dev()->ns_count, 2u);
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 0), 0x03);
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 2), 0x03);
    ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 0), 0x01);
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 2), 0x01);
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 3), 0x05);
    EXPECT_FALSE(is_ns_valid(fi, 1));
    // The ranges' dirty flags as the FTL counted them: none mapped.
    u32 w[2] = {9, 9};
    img.get(ns0_area(1) + NS0_KRS_OFF, w, sizeof(w));
    EXPECT_EQ(w[0] + w[1], 0u);
    EXPECT_EQ(qns_remove_one_ns0(bdev), -ENODEV);
}

// A failed save of the dirty flags leaves the open bit on flash; a
// namespace that was not loaded keeps its stored byte.
TEST_F(qns, failed_save_keeps_open)
{
    store(1, "alpha", 0x01, QNS_OWNER_TAZO, {{0, 9}});
    store(2, "beta", 0x01, QNS_OWNER_TAZO, {{0, 9}});
    img.fail = [](const ns0_image::cmd &c) {
        return c.op == NCX_CIO_READ && c.off == ns0_area(2) + NS0_REC_OFF ? -EIO : 0;
    };
    plat::log_capture log;
    ASSERT_EQ(add(), 0);
    EXPECT_TRUE(log.contains("read ns info of nsid 2 frm flash failed with -5"));
    EXPECT_FALSE(is_ns_valid(fi, 2));
    img.fail = [](const ns0_image::cmd &c) {
        return c.op == NCX_CIO_WRITE && c.off == ns0_area(1) + NS0_KRS_OFF ? -EIO : 0;
    };
    ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
    EXPECT_TRUE(log.contains("write kr state for nsid 1 to flash failed with -5"));
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 0), 0x03);
    EXPECT_EQ(img.byte(NS0_STATE_OFF + 1), 0x01);
}

// Values from flash are checked before they size or drive anything.
TEST_F(qns, invalid_metadata_is_refused)
{
    const struct {
        const char *what;
        ns0_header h;
        int rc;
    } headers[] = {
        {"too many namespaces", {1025, 0, 0}, -EINVAL},
        {"too many ranges", {0, 4194305, 0}, -EINVAL},
        {"id above the maximum", {8, 0, 9}, -EINVAL},
        {"at the limits", {1024, 4194304, 1024}, 0},
    };
    for (const auto &c : headers) {
        SCOPED_TRACE(c.what);
        img.sectors.clear();
        img.put(0, &c.h, sizeof(c.h));
        plat::log_capture log;
        EXPECT_EQ(add(), c.rc);
        EXPECT_EQ(dev() != nullptr, c.rc == 0);
        if (c.rc) {
            EXPECT_TRUE(log.contains("ns0 header of ncxa invalid"));
        }
        if (dev()) {
            ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
        }
    }
    img.sectors.clear();
    const struct {
        const char *what;
        std::function<void(ns_record &)> spoil;
    } records[] = {
        {"text", [](ns_record &r) { memset(r.name, 'x', sizeof(r.name)); }},
        {"key-range count", [](ns_record &r) { r.kr_count = 9; }},
        {"size", [](ns_record &r) { r.size = 4095; }},
        {"capacity", [](ns_record &r) { r.dirty_capacity = r.total_capacity + 1; }},
        {"owner", [](ns_record &r) { r.owner = 4; }},
        {"attribute", [](ns_record &r) { r.clean_attr = 5; }},
        {"private data length", [](ns_record &r) { r.pvt_len = NS0_PVT_MAX + 1; }},
    };
    const ns0_header h{0, 8, 0};
    for (const auto &c : records) {
        SCOPED_TRACE(c.what);
        img.sectors.clear();
        img.put(0, &h, sizeof(h));
        store(1, "ok", 0x01, QNS_OWNER_TAZO, {{0, 9}});
        ns_record r{};
        img.get(ns0_area(1) + NS0_REC_OFF, &r, sizeof(r));
        c.spoil(r);
        img.put(ns0_area(1) + NS0_REC_OFF, &r, sizeof(r));
        store(2, "fine", 0x01, QNS_OWNER_TAZO, {{0, 9}});
        plat::log_capture log;
        ASSERT_EQ(add(), 0);
        EXPECT_TRUE(log.contains(std::string("ns 1 of ncxa skipped: invalid ") + c.what));
        EXPECT_FALSE(is_ns_valid(fi, 1));
        EXPECT_TRUE(is_ns_valid(fi, 2));
        ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
        EXPECT_EQ(img.byte(NS0_STATE_OFF), 0x01) << "the skipped one keeps its byte";
    }
}

// Created namespaces are written (dirty flags, ranges, record, state
// byte, header) and load again after a removal.
TEST_F(qns, create_then_reload)
{
    ASSERT_EQ(add(), 0);
    const kr_record krs[2] = {{0, (1 << 20) - 1}, {1 << 20, (2 << 20) - 1}};
    qns_create_args a{"ncxa", "alpha", 64 << 20, 1 << 29, ~0ull, 7, "made", 2, krs, 0, 9};
    u32 id = 0;
    {
        // Sizes with no whole-block round-up in 64 bits are refused, not
        // wrapped to 0; a total past what is left is named.
        qns_create_args big = a;
        for (u64 qns_create_args::*f : {&qns_create_args::size, &qns_create_args::total_capacity,
                                        &qns_create_args::dirty_capacity}) {
            big = a;
            big.*f = ~0ull - 1;
            EXPECT_EQ(qns_ctrl_create(&big, &id), -EINVAL);
        }
        big = a;
        big.size = ~0ull;
        EXPECT_EQ(qns_ctrl_create(&big, &id), -EINVAL);
        plat::log_capture log;
        big = a;
        big.total_capacity = 1ull << 50;
        EXPECT_EQ(qns_ctrl_create(&big, &id), -ENOSPC);
        EXPECT_TRUE(log.contains("Request for new NS with capacity 1125899906842624 failed. "
                                 "Capacity remaining for use "));
        EXPECT_EQ(dev()->ns_count, 0u);
    }
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(qns_ctrl_create(&a, &id), -EEXIST);
    a.ns_name = "ncxb";
    EXPECT_EQ(qns_ctrl_create(&a, &id), -EINVAL);
    a.ns_name = "beta";
    a.kr_count = 0;
    a.total_capacity = ~0ull;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0) << "all that is left";
    EXPECT_EQ(id, 2u);
    a.ns_name = "gamma";
    a.total_capacity = 1 << 20;
    {
        plat::log_capture log;
        EXPECT_EQ(qns_ctrl_create(&a, &id), -ENOSPC);
        EXPECT_TRUE(log.contains("Request for new NS failed. Zero capacity remaining."));
        EXPECT_FALSE(log.contains("max number of NS created"));
    }
    ASSERT_EQ(qns_save_ns_owner(bdev, 1, QNS_OWNER_TAZO), 0);
    EXPECT_EQ(qns_save_ns_owner(bdev, 1, 0), -EINVAL);
    EXPECT_EQ(qns_save_ns_owner(bdev, 9, 1), -ENODEV);
    ns0_header h{};
    img.get(0, &h, sizeof(h));
    EXPECT_EQ(h.highest_nsid, 2u);
    EXPECT_EQ(img.byte(NS0_STATE_OFF), 0x03);
    ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
    ASSERT_EQ(add(), 0);
    ASSERT_NE(ns(1), nullptr);
    EXPECT_STREQ(ns(1)->record.name, "alpha");
    EXPECT_STREQ(ns(1)->record.text, "made");
    EXPECT_EQ(ns(1)->record.total_capacity, 1ull << 29);
    EXPECT_EQ(ns(1)->record.dirty_capacity, 1ull << 28);
    // Without an owner it is set up empty and deleted at bring-up.
    ASSERT_NE(ns(2), nullptr);
    EXPECT_STREQ(ns(2)->record.name, "beta");
    EXPECT_FALSE(is_ns_valid(fi, 2));
    EXPECT_EQ(dev()->ns_count, 1u);
    EXPECT_EQ(ns(1)->record.ebyte, 9);
    EXPECT_TRUE(is_ns_valid(fi, 1));
    EXPECT_EQ(ent(1).kr_count, 2u);
    EXPECT_EQ(node_at(1, 256)->last, 511u) << "ranges converted to blocks";
    EXPECT_EQ(ent(1).flags & NS_F_TAZO, NS_F_TAZO);
}

// The block device's wrappers: the device held shared for the call, -22
// while it is held exclusive; an attribute out of range refused, not
// taken for a broken caller.
TEST_F(qns, block_device_wrappers)
{
    ASSERT_EQ(add(), 0);
    const kr_record krs[1] = {{0, (1 << 20) - 1}};
    qns_create_args a{"ncxa", "one", 8 << 20, 16 << 20, 4 << 20, 0, "t", 1, krs, 0, 0};
    u32 id = 0;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    bdev->sector_size = 512;
    ncx_qns_info in{};
    ASSERT_EQ(ncx_qns_ns_info(bdev, id, &in), 0);
    EXPECT_EQ(in.sector_size, 512u);
    EXPECT_EQ(in.block_size, 4096u);
    EXPECT_EQ(in.size, 8u << 20);
    EXPECT_EQ(in.dirty_capacity, 4u << 20);
    EXPECT_EQ(in.kr_count, 1u);
    EXPECT_EQ(in.max_io, 53248u);
    EXPECT_EQ(ncx_qns_ns_info(bdev, id + 1, &in), -ENODEV);
    ASSERT_EQ(ncx_qns_save_ns_owner(bdev, id, QNS_OWNER_TAZO), 0);
    EXPECT_EQ(ns(id)->record.owner, (u32)QNS_OWNER_TAZO);
    ASSERT_EQ(ncx_qns_save_ns_lbn_attr(bdev, id, 2, 3), 0);
    EXPECT_EQ(ns(id)->record.dirty_attr, 2u);
    EXPECT_EQ(ns(id)->record.clean_attr, 3u);
    EXPECT_EQ(ncx_qns_save_ns_lbn_attr(bdev, id, 5, 0), -EINVAL);
    EXPECT_EQ(ncx_qns_save_ns_lbn_attr(bdev, id, 0, 0xFFFFFFFF), -EINVAL);
    EXPECT_EQ(ns(id)->record.dirty_attr, 2u) << "nothing changed";
    ASSERT_EQ(try_dev_read_lock(&bdev->ref), 0);
    ASSERT_EQ(try_upgrade_to_dev_write_lock(&bdev->ref), 0);
    EXPECT_EQ(ncx_qns_ns_info(bdev, id, &in), -EINVAL);
    EXPECT_EQ(ncx_qns_save_ns_owner(bdev, id, QNS_OWNER_PLENX), -EINVAL);
    EXPECT_EQ(ncx_register_qns_notify_callback(bdev, 1, nullptr), -EINVAL);
    downgrade_to_dev_read_lock(&bdev->ref);
    dev_read_unlock(&bdev->ref);
    EXPECT_EQ(ns(id)->record.owner, (u32)QNS_OWNER_TAZO);
}

// With the header's limit reached by a namespace still being deleted, a
// create is refused rather than given an id past the limit (the header
// naming it was refused at the next load, and every namespace with it).
TEST_F(qns, create_never_takes_an_id_past_the_headers_limit)
{
    const ns0_header h{1, 0, 0};
    img.put(0, &h, sizeof(h));
    ASSERT_EQ(add(), 0);
    qns_create_args a{"ncxa", "one", 8 << 20, 16 << 20, 4 << 20, 0, "t", 0, nullptr, 0, 0};
    u32 id = 0;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    ASSERT_EQ(id, 1u);
    ASSERT_EQ(qns_ctrl_delete("ncxa", "one"), 0);
    a.ns_name = "two";
    EXPECT_EQ(qns_ctrl_create(&a, &id), -ENOSPC);
    ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
    EXPECT_EQ(add(), 0) << "what the driver wrote loads again";
}

// Random bytes in every metadata area: the loader refuses or skips what
// it cannot use and never reads or allocates beyond the limits. A fixed
// seed; NCX_QNS_FUZZ_SEED picks another for a longer hunt.
TEST_F(qns, loader_survives_random_metadata)
{
    const char *seed = getenv("NCX_QNS_FUZZ_SEED");
    std::mt19937_64 rng(seed ? strtoull(seed, nullptr, 0) : 68);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        img.sectors.clear();
        auto noise = [&](u64 off, size_t n) {
            std::vector<u8> b(n);
            for (auto &x : b)
                x = (u8)rng();
            img.put(off, b.data(), n);
        };
        // A header that passes now and then, random otherwise.
        ns0_header h{(u32)(rng() % 1100), (u32)(rng() % 64), (u32)(rng() % 8)};
        if (round % 4 == 0) noise(0, 12);
        else img.put(0, &h, sizeof(h));
        noise(NS0_STATE_OFF, 16);
        for (u32 n = 1; n <= 8; n++) {
            noise(ns0_area(n) + NS0_REC_OFF, sizeof(ns_record));
            if (rng() % 2) {
                ns_record r{};
                img.get(ns0_area(n) + NS0_REC_OFF, &r, sizeof(r));
                r.name[rng() % 64] = 0;
                r.text[rng() % 32] = 0;
                r.kr_count = (u32)(rng() % 40);
                r.size = (rng() % 1024) * 4096;
                r.total_capacity = r.size;
                r.dirty_capacity = r.size / 2;
                r.owner = (u32)(rng() % 4);
                r.dirty_attr = (u32)(rng() % 5);
                r.clean_attr = (u32)(rng() % 5);
                r.pvt_len = (u32)(rng() % 4096);
                img.put(ns0_area(n) + NS0_REC_OFF, &r, sizeof(r));
            }
            noise(ns0_area(n) + NS0_KR_OFF, 40 * 16);
            noise(ns0_area(n) + NS0_KRS_OFF, 40 * 4);
        }
        const int rc = add();
        EXPECT_TRUE(rc == 0 || rc == -EINVAL) << rc;
        if (!rc) {
            for (u32 n = 1; n < 1024; n++)
                if (is_ns_valid(fi, n)) {
                    EXPECT_NE(ns(n), nullptr) << n;
                }
            ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
        }
        for (u32 n = 1; n < 1024; n++)
            ASSERT_FALSE(is_ns_valid(fi, n)) << n;
    }
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// The control device over the hand-built instance, as a tool reaches it:
// requests in registered user memory through the platform's open and ioctl.
struct qns_ctrl : qns_hand {
    void SetUp() override
    {
        qns_hand::SetUp();
        ASSERT_EQ(qns_module_init(), 0);
        ASSERT_EQ(add(), 0);
    }
    void TearDown() override
    {
        plat::chrdev_close_all();
        qns_module_exit(); // saves and removes the device
        qns_hand::TearDown();
    }
    template <class T> long req(int h, unsigned cmd, T *r)
    {
        plat::user_buffer ub(r, sizeof(T));
        return plat::chrdev_ioctl(h, cmd, (unsigned long)(uintptr_t)r);
    }
    template <class T> void names(T *r, const char *dev, const char *ns = nullptr)
    {
        memcpy(r->dev_name, dev, strlen(dev));
        if constexpr (requires { r->ns_name; })
            if (ns) memcpy(r->ns_name, ns, strlen(ns));
    }
    int open(fmode_t mode = FMODE_READ | FMODE_WRITE)
    {
        return plat::chrdev_open(QNS_CTRL_NAME, mode);
    }
};

// Create, list, describe and delete through the device, every field where
// the request's layout puts it; a namespace deleted with nothing mapped
// leaves the list, the header and the device's totals at once.
TEST_F(qns_ctrl, requests_through_the_device)
{
    const int h = open();
    ASSERT_GE(h, 0);
    const qns_host_range krs[2] = {{0, (1 << 20) - 1}, {1 << 20, (2 << 20) - 1}};
    auto c = std::make_unique<qns_ioc_create>();
    names(c.get(), "ncxa", "alpha");
    c->size = 8 << 20;
    c->total_capacity = 16 << 20;
    c->dirty_capacity = ~0ull;
    c->cbyte = 7;
    memcpy(c->text, "made", 4);
    c->kr_count = 2;
    c->kr_addr = (uintptr_t)krs;
    c->kr_mode = 0;
    c->ebyte = 9;
    {
        // The ranges are user memory too: unregistered, nothing is made.
        EXPECT_EQ(req(h, QNS_IOC_CREATE, c.get()), -EFAULT);
        plat::user_buffer ub(krs, sizeof(krs));
        ASSERT_EQ(req(h, QNS_IOC_CREATE, c.get()), 0);
    }
    EXPECT_EQ(ent(1).kr_count, 2u);
    EXPECT_EQ(node_at(1, 256)->last, 511u) << "ranges converted to blocks";

    qns_ioc_list l{};
    names(&l, "ncxa");
    ASSERT_EQ(req(h, QNS_IOC_LIST, &l), 0);
    EXPECT_EQ(l.count, 1u);
    EXPECT_EQ(l.assigned, 16u << 20);
    EXPECT_EQ(l.capacity, 1ull << 30);
    std::vector<qns_ioc_list_entry> e(3);
    l.count = 3;
    l.entries_addr = (uintptr_t)e.data();
    {
        plat::user_buffer ub(e.data(), e.size() * sizeof(e[0]));
        ASSERT_EQ(req(h, QNS_IOC_LIST, &l), 0);
    }
    EXPECT_EQ(l.count, 1u) << "entries written";
    EXPECT_STREQ(e[0].name, "alpha");
    EXPECT_EQ(e[0].nsid, 1u);
    EXPECT_EQ(e[0].size, 8u << 20);
    EXPECT_EQ(e[0].total_capacity, 16u << 20);
    EXPECT_EQ(e[1].nsid, 0u) << "nothing past the namespaces";

    auto d = std::make_unique<qns_ioc_describe>();
    names(d.get(), "ncxa", "alpha");
    ASSERT_EQ(req(h, QNS_IOC_DESCRIBE, d.get()), 0);
    EXPECT_EQ(d->size, 8u << 20);
    EXPECT_EQ(d->total_capacity, 16u << 20);
    EXPECT_EQ(d->dirty_capacity, 8u << 20) << "all ones: half the total";
    EXPECT_EQ(d->cbyte, 7);
    EXPECT_STREQ(d->text, "made");
    EXPECT_EQ(d->nsid, 1u);
    EXPECT_EQ(d->kr_count, 2u);
    EXPECT_EQ(d->instance, (u32)dev()->ns0_id * 1024 + 1);
    EXPECT_EQ(d->ebyte, 9);

    auto x = std::make_unique<qns_ioc_delete>();
    names(x.get(), "ncxa", "alpha");
    ASSERT_EQ(req(h, QNS_IOC_DELETE, x.get()), 0);
    EXPECT_EQ(ns(1), nullptr) << "nothing mapped: gone at once";
    EXPECT_EQ(dev()->highest_nsid, 0u);
    ns0_header hd{};
    img.get(0, &hd, sizeof(hd));
    EXPECT_EQ(hd.highest_nsid, 0u);
    EXPECT_EQ(dev()->total_assigned, 0u);
    l.count = 0;
    ASSERT_EQ(req(h, QNS_IOC_LIST, &l), 0);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(req(h, QNS_IOC_DESCRIBE, d.get()), -ENODEV);
    // The name is free again.
    plat::user_buffer ub(krs, sizeof(krs));
    ASSERT_EQ(req(h, QNS_IOC_CREATE, c.get()), 0);
    ASSERT_NE(ns(1), nullptr);
}

// Refusals: unknown device or namespace, reserved names, bad memory,
// numbers the device does not know; names without their NUL stay inside
// their fields.
TEST_F(qns_ctrl, refusals)
{
    const int h = open();
    ASSERT_GE(h, 0);
    auto c = std::make_unique<qns_ioc_create>();
    c->size = 4096;
    c->total_capacity = c->dirty_capacity = ~0ull;
    auto d = std::make_unique<qns_ioc_describe>();
    auto x = std::make_unique<qns_ioc_delete>();
    struct {
        const char *what, *dev, *ns;
        long create, describe, del;
    } cases[] = {
        {"no such device", "ncxb", "one", -ENODEV, -ENODEV, -ENODEV},
        {"reserved name", "ncxa", "ncxone", -EINVAL, -ENODEV, -ENODEV},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        memset(c->dev_name, 0, sizeof(c->dev_name) + sizeof(c->ns_name));
        names(c.get(), k.dev, k.ns);
        names(d.get(), k.dev, k.ns);
        names(x.get(), k.dev, k.ns);
        EXPECT_EQ(req(h, QNS_IOC_CREATE, c.get()), k.create);
        EXPECT_EQ(req(h, QNS_IOC_DESCRIBE, d.get()), k.describe);
        EXPECT_EQ(req(h, QNS_IOC_DELETE, x.get()), k.del);
    }
    memset(c->dev_name, 'x', sizeof(c->dev_name));
    memset(c->ns_name, 'y', sizeof(c->ns_name));
    EXPECT_EQ(req(h, QNS_IOC_CREATE, c.get()), -ENODEV) << "a device name of 255 bytes";
    memset(c->dev_name, 0, sizeof(c->dev_name));
    names(c.get(), "ncxa");
    c->total_capacity = c->dirty_capacity = 8192; // room for a second one
    ASSERT_EQ(req(h, QNS_IOC_CREATE, c.get()), 0) << "a namespace name of 4096 bytes";
    EXPECT_EQ(strnlen(ns(1)->record.name, 4096), 4095u) << "the record keeps its NUL";
    EXPECT_EQ(req(h, QNS_IOC_CREATE, c.get()), -EEXIST) << "the same long name again";
    EXPECT_EQ(plat::chrdev_ioctl(h, QNS_IOC_LIST, 16), -EFAULT);
    EXPECT_EQ(plat::chrdev_ioctl(h, 0xA6A6, 0), -EINVAL);
}

// Modify gives a namespace a new size and capacities: its key ranges keep
// their counts, its owner stays, it stays set up (with the size unchanged
// it was left dropped, and the way down could not save it), and the next
// bring-up loads what was written.
TEST_F(qns_ctrl, modify_keeps_the_ranges_counts)
{
    const int h = open();
    ASSERT_GE(h, 0);
    const qns_host_range krs[2] = {{0, (1 << 20) - 1}, {1 << 20, (2 << 20) - 1}};
    auto c = std::make_unique<qns_ioc_create>();
    names(c.get(), "ncxa", "alpha");
    c->size = 8 << 20;
    c->total_capacity = 16 << 20;
    c->dirty_capacity = 4 << 20;
    c->kr_count = 2;
    c->kr_addr = (uintptr_t)krs;
    {
        plat::user_buffer ub(krs, sizeof(krs));
        ASSERT_EQ(req(h, QNS_IOC_CREATE, c.get()), 0);
    }
    ASSERT_EQ(qns_save_ns_owner(bdev, 1, QNS_OWNER_TAZO), 0);
    map(1, 3, 1);
    map(1, 300, 1);
    map(1, 301, 2);
    map(1, 1000, 1); // in no range, below 4 MiB

    auto m = std::make_unique<qns_ioc_create>();
    names(m.get(), "ncxa", "alpha");
    struct {
        const char *what, *ns;
        u64 size, total, dirty;
        long rc;
        u64 want_total, want_dirty;
    } cases[] = {
        {"the same size, new capacities", "alpha", 8 << 20, 12 << 20, 2 << 20, 0, 12 << 20,
         2 << 20},
        {"larger, the rest and half", "alpha", 16 << 20, ~0ull, ~0ull, 0, 1ull << 30, 1ull << 29},
        {"smaller, the total below it", "alpha", 4 << 20, 2 << 20, 1 << 20, 0, 2 << 20, 1 << 20},
        {"more than the device has", "alpha", 4 << 20, (1ull << 30) + 4096, 4096, -EINVAL, 0, 0},
        {"dirty above the total", "alpha", 4 << 20, 8192, 12288, -EINVAL, 0, 0},
        {"dirty below its dirty blocks", "alpha", 4 << 20, 8 << 20, 4096, -EINVAL, 0, 0},
        {"no such namespace", "beta", 4 << 20, 8 << 20, 8192, -ENODEV, 0, 0},
    };
    u64 total = 16 << 20, dirty = 4 << 20, size = 8 << 20;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        memset(m->ns_name, 0, sizeof(m->ns_name));
        names(m.get(), "ncxa", k.ns);
        m->size = k.size;
        m->total_capacity = k.total;
        m->dirty_capacity = k.dirty;
        ASSERT_EQ(req(h, QNS_IOC_MODIFY, m.get()), k.rc);
        if (!k.rc) {
            size = k.size;
            total = k.want_total;
            dirty = k.want_dirty;
        }
        ASSERT_TRUE(is_ns_valid(fi, 1));
        EXPECT_EQ(ent(1).size, size >> 12);
        EXPECT_EQ(ent(1).total_capacity, total >> 12);
        EXPECT_EQ(ent(1).dirty_capacity, dirty >> 12);
        EXPECT_EQ(ent(1).flags, NS_F_VALID | NS_F_TAZO | NS_F_OWNED | NS_F_SDL) << "owner kept";
        EXPECT_EQ(ent(1).kr_count, 2u);
        EXPECT_EQ(node_at(1, 3)->stats.attr_count[1], 1);
        EXPECT_EQ(node_at(1, 300)->stats.attr_count[1], 1);
        EXPECT_EQ(node_at(1, 300)->stats.attr_count[2], 1);
        EXPECT_EQ(dev()->total_assigned, total);
        EXPECT_EQ(dev()->dirty_assigned, dirty);
        EXPECT_EQ(ns(1)->record.size, size);
        EXPECT_EQ(ns(1)->record.flags & 0x01, total < size ? 1 : 0);
    }
    EXPECT_EQ(cls_of(1, 1000), 1u);
    EXPECT_EQ(btu_ns_valid_fb_count(fi, 1), 4u);

    plat::chrdev_close_all();
    ASSERT_EQ(qns_remove_one_ns0(bdev), 0);
    ASSERT_EQ(add(), 0);
    ASSERT_NE(ns(1), nullptr);
    EXPECT_EQ(ns(1)->record.size, 4u << 20);
    EXPECT_EQ(ns(1)->record.total_capacity, 2u << 20);
    EXPECT_EQ(ns(1)->record.flags & 0x01, 1);
    EXPECT_EQ(ent(1).size, 1024u);
    EXPECT_EQ(ent(1).kr_count, 2u);
}

// Only the administrator, as caller and as the file's opener, creates or
// deletes; anyone the node lets in may list and describe.
TEST_F(qns_ctrl, changes_take_the_administrator)
{
    auto c = std::make_unique<qns_ioc_create>();
    names(c.get(), "ncxa", "one");
    c->size = 4096;
    c->total_capacity = c->dirty_capacity = ~0ull;
    auto d = std::make_unique<qns_ioc_describe>();
    names(d.get(), "ncxa", "one");
    auto x = std::make_unique<qns_ioc_delete>();
    names(x.get(), "ncxa", "one");
    const cred user = plat::user_cred(1000, 1000);
    {
        plat::cred_scope as(user);
        EXPECT_EQ(open(), -EACCES) << "the node is root's alone";
    }
    ASSERT_EQ(plat::chrdev_chmod(QNS_CTRL_NAME, 0666), 0);
    struct {
        const char *what;
        bool user_opens, user_asks;
    } cases[] = {
        {"root's file, a user asks", false, true},
        {"a user's file, root asks", true, false},
        {"a user's file and a user", true, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        int h;
        {
            std::optional<plat::cred_scope> as;
            if (k.user_opens) as.emplace(user);
            h = open();
        }
        ASSERT_GE(h, 0);
        std::optional<plat::cred_scope> as;
        if (k.user_asks) as.emplace(user);
        EXPECT_EQ(req(h, QNS_IOC_CREATE, c.get()), -EPERM);
        EXPECT_EQ(req(h, QNS_IOC_MODIFY, c.get()), -EPERM);
        EXPECT_EQ(req(h, QNS_IOC_DESCRIBE, d.get()), -ENODEV) << "nothing made";
        as.reset();
        plat::chrdev_close(h);
    }
    const int root = open();
    ASSERT_EQ(req(root, QNS_IOC_CREATE, c.get()), 0);
    const int h = [&] {
        plat::cred_scope as(user);
        return open(FMODE_READ);
    }();
    {
        plat::cred_scope as(user);
        EXPECT_EQ(req(h, QNS_IOC_DESCRIBE, d.get()), 0);
        EXPECT_EQ(d->nsid, 1u);
        EXPECT_EQ(req(h, QNS_IOC_DELETE, x.get()), -EPERM);
    }
    EXPECT_NE(ns(1), nullptr);
    EXPECT_EQ(req(root, QNS_IOC_DELETE, x.get()), 0);
}

} // namespace
} // namespace ncx_test
