// Namespace commands on the namespaces of a sparse-map zone of the model
// card: data written to a namespace made by the control object reads back
// from it, and stays apart from namespace 0.
#include <algorithm>
#include <atomic>
#include <vector>

#include "bd_dw.h"
#include "btu_ha.h"
#include "btu_ns.h"
#include "qns.h"
#include "qtree_sparse.h"
#include "sparse_card_fixture.h"

namespace ncx_test
{
namespace
{

class qns_io : public sparse_card
{
  protected:
    // One namespace command over whole blocks of `buf` (page aligned),
    // waited for; its status.
    int cio(u32 nsid, u32 opcode, u64 offset, u32 len, u8 *buf)
    {
        struct cmd {
            ncx_cio c;
            ncx_cio_mbuf mb[8];
            std::atomic<int> done{0};
            int status = 1;
        } k{}; // zeroed: an extent condition left unset skips the writes
        ncx_cio_init(&k.c, nsid, opcode);
        ncx_cio_extent &x = k.c.ext[0];
        x.mem_kind = NCX_CIO_MEM_BUFS;
        x.kstart = offset / 512;
        x.kcount = len / 512;
        x.mb = k.mb;
        u32 n = 0;
        for (u32 at = 0; at < len; at += 4096)
            k.mb[n++] = {buf + at, 0, std::min<u32>(4096, len - at)};
        x.mb_count = n;
        k.c.nr_ext = 1;
        k.c.bmap_len = (u16)(len / 512);
        for (u32 i = 0; i < len / 512; i++)
            k.c.requested[i / 64] |= 1ull << (i % 64);
        k.c.done = [](void *p, int st) {
            auto *me = static_cast<cmd *>(p);
            me->status = st;
            me->done.store(1);
        };
        k.c.done_data = &k;
        const int rc = ncx_cio_submit_io(bd_, &k.c);
        if (rc) return rc;
        EXPECT_TRUE(eventually([&] { return k.done.load() == 1; }));
        return k.status;
    }
};

// Without key ranges and with two; at the namespace's start, across a
// range's boundary, and at the end of its size or of its last range.
TEST_F(qns_io, a_namespaces_blocks_read_back_and_stay_apart_from_namespace_0)
{
    const kr_record krs[2] = {{0, (1 << 20) - 1}, {1 << 20, (2 << 20) - 1}};
    const struct {
        const char *name;
        u32 kr_count;
        u64 end;
    } spaces[] = {{"plain", 0, 8 << 20}, {"ranged", 2, 2 << 20}};
    const u32 len = 4 * 4096;
    alignas(4096) static u8 in[len], out[len];
    u32 seed = 3;
    for (const auto &sp : spaces) {
        SCOPED_TRACE(sp.name);
        qns_create_args a{name_.c_str(), sp.name, 8 << 20, 16 << 20, 4 << 20, 0, "t",
                          sp.kr_count, krs, 0, 0};
        u32 id = 0;
        ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
        ASSERT_EQ(qns_save_ns_owner(bd_, id, QNS_OWNER_TAZO), 0);
        const u64 offs[] = {0, (1 << 20) - 8192, 1 << 20, sp.end - len};
        for (u64 off : offs) {
            SCOPED_TRACE(off);
            seed++;
            for (u32 i = 0; i < len; i++)
                in[i] = (u8)(i * 7 + seed);
            ASSERT_EQ(cio(id, NCX_CIO_WRITE, off, len, in), 0);
            memset(out, 0xEE, len);
            ASSERT_EQ(cio(id, NCX_CIO_READ, off, len, out), 0);
            EXPECT_EQ(memcmp(in, out, len), 0);
        }
    }
    // Namespace 0 holds none of it.
    memset(out, 0xEE, len);
    ASSERT_EQ(cio(0, NCX_CIO_READ, (u64)1 << 20, len, out), 0);
    EXPECT_NE(memcmp(in, out, len), 0);
}

// A block no key range holds would read refused: its write is refused
// whole, before anything of it is written, and its neighbour inside the
// range is written as ever.
TEST_F(qns_io, a_write_past_every_key_range_is_refused)
{
    const kr_record kr = {0, 128 * 4096 - 1}; // bytes: blocks 0 to 127
    qns_create_args a{name_.c_str(), "short", 8 << 20, 16 << 20, 4 << 20, 0, "t", 1, &kr, 0, 0};
    u32 id = 0;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    ASSERT_EQ(qns_save_ns_owner(bd_, id, QNS_OWNER_TAZO), 0);
    alignas(4096) static u8 in[8192], out[8192];
    memset(in, 0x5A, sizeof(in));
    EXPECT_EQ(cio(id, NCX_CIO_WRITE, 128 * 4096, 4096, in), -EINVAL);
    EXPECT_EQ(cio(id, NCX_CIO_WRITE, 127 * 4096, 8192, in), -EINVAL); // straddles the end
    ASSERT_EQ(cio(id, NCX_CIO_WRITE, 127 * 4096, 4096, in), 0);
    ASSERT_EQ(cio(id, NCX_CIO_READ, 127 * 4096, 4096, out), 0);
    EXPECT_EQ(memcmp(in, out, 4096), 0);
}

// The blocks a namespace wrote between two markers are counted and listed,
// those of another namespace or written before the first marker are not;
// the list advances its marker past what it listed, until nothing is left.
TEST_F(qns_io, writes_between_two_markers_are_counted_and_listed)
{
    qns_create_args a{name_.c_str(), "ha", 8 << 20, 16 << 20, 4 << 20, 0, "t", 0, nullptr, 0, 0};
    u32 id = 0;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    ASSERT_EQ(qns_save_ns_owner(bd_, id, QNS_OWNER_TAZO), 0);
    alignas(4096) static u8 buf[4 * 4096];
    memset(buf, 0x5A, sizeof(buf));
    auto commit = [&] { ASSERT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0); };
    ASSERT_EQ(cio(id, NCX_CIO_WRITE, 0, 4 * 4096, buf), 0); // before the first marker
    commit();
    u32 size = 0;
    ASSERT_EQ(ha_get_marker_size(bd_, &size), 0);
    EXPECT_EQ(size, 12 + 24 * bd_->fi->pool_count);
    std::vector<u8> m1(size), m2(size);
    ASSERT_EQ(ha_get_current_marker(bd_, m1.data()), 0);
    ASSERT_EQ(cio(id, NCX_CIO_WRITE, 10 * 4096, 4 * 4096, buf), 0);
    ASSERT_EQ(cio(id, NCX_CIO_WRITE, 20 * 4096, 2 * 4096, buf), 0);
    ASSERT_EQ(cio(0, NCX_CIO_WRITE, 10 * 4096, 2 * 4096, buf), 0); // another namespace
    commit();
    ASSERT_EQ(ha_get_current_marker(bd_, m2.data()), 0);

    u64 n = 0;
    int whole = 0;
    ASSERT_EQ(ha_get_lbn_count_between_markers(bd_, id, m1.data(), m2.data(), &n, &whole), 0);
    EXPECT_EQ(n, 6u);
    ASSERT_EQ(ha_get_lbn_count_between_markers(bd_, id, m1.data(), nullptr, &n, &whole), 0);
    EXPECT_EQ(n, 6u) << "without an end marker: all written since";

    std::vector<u8> from = m1;
    std::vector<u64> got;
    std::vector<u64> l(256);
    s64 c = 0;
    int rounds = 0, r;
    while ((r = ha_get_lbns_between_markers(bd_, id, from.data(), m2.data(), l.data(), 256, &c,
                                            0)) > 0 &&
           ++rounds < 32)
        for (u64 v : l)
            if (v != (u64)-2) got.push_back(v);
    ASSERT_EQ(r, 0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<u64>{10, 11, 12, 13, 20, 21}));
    ASSERT_EQ(ha_get_lbn_count_between_markers(bd_, id, from.data(), m2.data(), &n, &whole), 0);
    EXPECT_EQ(n, 0u) << "the advanced marker is past them";

    // A marker of another seed is refused, its CRC made good or not.
    std::vector<u8> bad = m1;
    bad[4] ^= 1;
    EXPECT_EQ(ha_get_lbn_count_between_markers(bd_, id, bad.data(), m2.data(), &n, &whole),
              -EINVAL);
    EXPECT_EQ(ha_get_lbns_between_markers(bd_, id, bad.data(), nullptr, l.data(), 256, &c, 0),
              -EINVAL);
}

} // namespace
} // namespace ncx_test
