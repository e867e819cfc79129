// The management node framework with nodes of its own: registration rules,
// the listing, and how reads and writes move through the bounce chunks.
#include <vector>

#include "common_fixture.h"
#include "nn.h"
#include "plat/chrdev.h"

namespace
{
using namespace ncxv3;

// What the fake node's callbacks saw, and what its read answers.
struct fake_state {
    // One entry per callback call, from reads and writes alike, so these show how a transfer was
    // cut into chunks.
    std::vector<u64> lengths;
    std::vector<u64> offsets;
    int first_result = 0; // the first read call's result
    // Counts reads only; fake_write leaves it alone.
    int calls = 0;
};
// Shared by all nodes of a test, as the callbacks keep no state per node; the fixture resets it
// before each test.
fake_state fake;

// Each byte is the low byte of its offset in the node, so data put together from several chunks
// can be checked as one run. The buffer is filled and *done set even when the call returns an
// error.
int fake_read(mgmt_node *, u64 off, u64 len, u64 *done, void *buf)
{
    fake.lengths.push_back(len);
    fake.offsets.push_back(off);
    for (u64 i = 0; i < len; i++)
        ((u8 *)buf)[i] = (u8)(off + i);
    *done = len;
    return fake.calls++ == 0 ? fake.first_result : 0;
}

int fake_write(mgmt_node *, u64 off, u64 len, u64 *done, void *)
{
    fake.lengths.push_back(len);
    fake.offsets.push_back(off);
    *done = len;
    return 0;
}

// The zeroed start leaves every callback but read and write null, which NoRequestCallback relies
// on. The default size is no multiple of 128 KiB, so a full read ends in a short chunk.
mgmt_node make_node(u32 gw, const char *name, u64 size = 300000, u32 type = 0)
{
    mgmt_node n;
    memset(&n, 0, sizeof(n));
    n.type = type;
    n.gateway = gw;
    n.read_block_size = 1;
    n.write_block_size = 4096;
    n.double_write = 1;
    n.size = size;
    n.read = fake_read;
    n.write = fake_write;
    snprintf(n.name, sizeof(n.name), "%s", name);
    return n;
}

class nodes : public ncx_test::common_module
{
  protected:
    void SetUp() override
    {
        common_module::SetUp();
        fake = fake_state{};
        ASSERT_EQ(nn_init_module(), 0);
    }
    void TearDown() override
    {
        // Files are closed first because a node that is held refuses nn_unregister with -EBUSY.
        plat::chrdev_close_all();
        for (int m : minors_)
            EXPECT_EQ(nn_unregister(m), 0) << m;
        nn_exit_module();
        common_module::TearDown();
    }
    // `want` is a place within the gateway's block, or -1 for the first free one. nn_register
    // replaces it with the global minor, which is returned; a failure returns the negative errno
    // and records nothing for TearDown.
    int add(const mgmt_node &n, int want = -1)
    {
        int m = want;
        int rc = nn_register(&n, &m);
        if (!rc) minors_.push_back(m);
        return rc ? rc : m;
    }
    std::vector<int> minors_;
};

TEST_F(nodes, RegistrationRules)
{
    // A gateway has 15 minors and the first block starts at 1, so the minor is 1 + 15 * gateway +
    // place: 1 + 75 + 0 = 76 here, and 1 + 90 = 91 for gateway 6.
    EXPECT_EQ(add(make_node(5, "n-a"), 0), 76);
    EXPECT_EQ(add(make_node(5, "n-b")), 77); // the first free minor of the block
    EXPECT_EQ(add(make_node(5, "n-a")), -EEXIST);
    // Place 3 is free, but the name is already taken on this gateway.
    EXPECT_EQ(add(make_node(5, "n-a"), 3), -EEXIST);
    EXPECT_EQ(add(make_node(6, "n-a")), 91); // other gateway, other block
    EXPECT_EQ(add(make_node(5, "n-c"), 1), -EBUSY);
    EXPECT_EQ(add(make_node(5, "n-c"), 15), -EINVAL);
    // Only -1 asks for any free place; other negative values are refused.
    EXPECT_EQ(add(make_node(5, "n-c"), -2), -EINVAL);
    EXPECT_EQ(add(make_node(24, "n-c")), -EINVAL);
    // The last place of the last gateway: 1 + 345 + 14 = 360.
    EXPECT_EQ(add(make_node(23, "n-c"), 14), 360);
    // Places 0 and 1 are taken, so these thirteen fill the block up to minor 90 and the next
    // request finds no room.
    for (int i = 2; i < 15; i++)
        EXPECT_EQ(add(make_node(5, ("fill" + std::to_string(i)).c_str())), 75 + 1 + i);
    EXPECT_EQ(add(make_node(5, "n-d")), -ENOENT);

    EXPECT_EQ(nn_unregister(362), -EINVAL);
    EXPECT_EQ(nn_unregister(-1), -EINVAL);
    // Minor 0 is in range but lies before the first block, so no node is there.
    EXPECT_EQ(nn_unregister(0), -ENOENT);
    EXPECT_EQ(nn_get(1), -ENOENT);
    EXPECT_EQ(nn_get(76), 0);
    EXPECT_EQ(nn_unregister(76), -EBUSY);
    EXPECT_EQ(nn_put(76), 0);
    // After the cleanup, gateway 23's node takes no new holds but stays registered, and TearDown
    // still unregisters it.
    ASSERT_EQ(nn_cleanup(23), 0);
    EXPECT_EQ(nn_get(360), -ENOLINK);
}

TEST_F(nodes, ListingRegister)
{
    // The higher minor, 1 + 180 + 8 = 189, is registered first, so the listing below shows minor
    // order and not registration order.
    ASSERT_EQ(add(make_node(12, "ncxmgmtm-diags"), 8), 189);
    ASSERT_EQ(add(make_node(0, "ncxmgmta-bb"), 3), 4);
    auto *f = ncxcommon::fmmdebug_name_to_ctrl("ncxmgmt-v3");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, 23);
    EXPECT_EQ(f->severity, 3);
    ncxcommon::proc_reg *info = list_entry(f->regs.next, ncxcommon::proc_reg, link);
    atomic_dec(&f->refcnt);
    ASSERT_STREQ(info->name, "info");
    char buf[512];
    int n = info->show(info, buf, sizeof(buf));
    // A negative result would turn into a huge length for the string, hence the guard.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
              "GWID  MINOR  NAME\n   0      4  ncxmgmta-bb\n  12    189  ncxmgmtm-diags\n");
}

// A chunk that reports a data error still delivers its bytes, and the read
// goes on in chunks of 128 KiB.
TEST_F(nodes, ReadGoesOnPastADataError)
{
    for (int err : {-EBADMSG, -EUCLEAN}) {
        SCOPED_TRACE(err);
        // Restarts the call count too, so the error again hits the first chunk. The earlier node
        // stays registered until TearDown, which is why each round uses its own name.
        fake = fake_state{};
        fake.first_result = err;
        int m = add(make_node(1, ("r" + std::to_string(-err)).c_str()));
        ASSERT_GT(m, 0);
        int h = plat::chrdev_open(("r" + std::to_string(-err)).c_str(), FMODE_READ);
        ASSERT_GE(h, 0);
        std::vector<u8> buf(400000);
        EXPECT_EQ(plat::chrdev_read(h, buf.data(), buf.size()), 300000);
        // The buffer is larger than the node, so the node's size ends the read: 300000 - 2 *
        // 131072 = 37856 for the last chunk.
        EXPECT_EQ(fake.lengths, (std::vector<u64>{131072, 131072, 37856}));
        EXPECT_EQ(fake.offsets, (std::vector<u64>{0, 131072, 262144}));
        bool same = true;
        for (size_t i = 0; i < 300000; i++)
            same = same && buf[i] == (u8)i;
        EXPECT_TRUE(same);
        plat::chrdev_close(h);
    }
}

// Any other error ends the read with it.
TEST_F(nodes, ReadErrorEndsTheRead)
{
    fake.first_result = -EIO;
    ASSERT_GT(add(make_node(1, "rio")), 0);
    int h = plat::chrdev_open("rio", FMODE_READ);
    ASSERT_GE(h, 0);
    std::vector<u8> buf(1000);
    EXPECT_EQ(plat::chrdev_read(h, buf.data(), buf.size()), -EIO);
    // The request fits in one chunk, so a second call would mean a retry after the error.
    EXPECT_EQ(fake.calls, 1);
}

// Type 1 writes move two write blocks at a time with the double flag.
TEST_F(nodes, WriteChunksOfTypeOne)
{
    ASSERT_GT(add(make_node(2, "w1", 20000, 1)), 0);
    int h = plat::chrdev_open("w1", FMODE_READ | FMODE_WRITE);
    ASSERT_GE(h, 0);
    std::vector<u8> buf(30000);
    EXPECT_EQ(plat::chrdev_write(h, buf.data(), buf.size()), 20000);
    // Two blocks of 4096 make 8192, and 20000 - 2 * 8192 leaves 3616, passed on without rounding
    // up to a block.
    EXPECT_EQ(fake.lengths, (std::vector<u64>{8192, 8192, 3616}));
    // The first write left the position at the node's end, where even one byte has no room.
    EXPECT_EQ(plat::chrdev_write(h, buf.data(), 1), -ENOSPC);
}

// A node without a request callback answers -ENOTTY.
TEST_F(nodes, NoRequestCallback)
{
    ASSERT_GT(add(make_node(3, "noioctl")), 0);
    int h = plat::chrdev_open("noioctl", FMODE_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('N', 1), 0), -ENOTTY);
}

} // namespace
