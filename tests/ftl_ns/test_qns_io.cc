// Namespace commands on the namespaces of a sparse-map zone of the model
// card: data written to a namespace made by the control object reads back
// from it, and stays apart from namespace 0.
#include <atomic>
#include <vector>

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

} // namespace
} // namespace ncx_test
