// The management nodes and the NOR simulator, alone and in the driver's stacks.

#include <atomic>
#include <thread>
#include <vector>

#include "common_fixture.h"
#include "nn.h"
#include "plat/chrdev.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/panic.h"
#include "qsim_fixture.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "ncxv3.h"
#include "plat/proc.h"

// The link sends the simulator's (and these tests') registrations here. While
// probing, a write just past the end of each new node shows whether the node
// refuses changes already: -ENOSYS when it does, the NOR layer's range
// refusal when the write got that far (so nothing is written either way).
namespace
{
extern std::atomic<bool> probe_registrations;
extern std::vector<std::pair<u32, int>> probed;
} // namespace
#define NN_REGISTER "_ZN5ncxv311nn_registerEPKNS_9mgmt_nodeEPi"
int real_nn_register(const ncxv3::mgmt_node *node, int *minor) __asm__("__real_" NN_REGISTER);
int probing_nn_register(const ncxv3::mgmt_node *node, int *minor) __asm__("__wrap_" NN_REGISTER);

int probing_nn_register(const ncxv3::mgmt_node *node, int *minor)
{
    int rc = real_nn_register(node, minor);
    if (rc || !probe_registrations || !node->write) return rc;
    auto *n = const_cast<ncxv3::mgmt_node *>(node);
    std::vector<u8> buf(n->write_block_size ? n->write_block_size : 1);
    u64 done = 0;
    probed.emplace_back(n->partition, n->write(n, n->size, buf.size(), &done, buf.data()));
    return rc;
}

// The management node framework with nodes of its own: registration rules,
// the listing, and how reads and writes move through the bounce chunks.
namespace
{
using namespace ncxv3;

// What the fake node's callbacks saw, and what its read answers.
struct fake_state {
    std::vector<u64> lengths;
    std::vector<u64> offsets;
    int first_result = 0; // the first read call's result
    int calls = 0;
};
fake_state fake;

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
        plat::chrdev_close_all();
        for (int m : minors_)
            EXPECT_EQ(nn_unregister(m), 0) << m;
        nn_exit_module();
        common_module::TearDown();
    }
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
    EXPECT_EQ(add(make_node(5, "n-a"), 0), 76);
    EXPECT_EQ(add(make_node(5, "n-b")), 77); // the first free minor of the block
    EXPECT_EQ(add(make_node(5, "n-a")), -EEXIST);
    EXPECT_EQ(add(make_node(5, "n-a"), 3), -EEXIST);
    EXPECT_EQ(add(make_node(6, "n-a")), 91); // other gateway, other block
    EXPECT_EQ(add(make_node(5, "n-c"), 1), -EBUSY);
    EXPECT_EQ(add(make_node(5, "n-c"), 15), -EINVAL);
    EXPECT_EQ(add(make_node(5, "n-c"), -2), -EINVAL);
    EXPECT_EQ(add(make_node(24, "n-c")), -EINVAL);
    EXPECT_EQ(add(make_node(23, "n-c"), 14), 360);
    for (int i = 2; i < 15; i++)
        EXPECT_EQ(add(make_node(5, ("fill" + std::to_string(i)).c_str())), 75 + 1 + i);
    EXPECT_EQ(add(make_node(5, "n-d")), -ENOENT);

    EXPECT_EQ(nn_unregister(362), -EINVAL);
    EXPECT_EQ(nn_unregister(-1), -EINVAL);
    EXPECT_EQ(nn_unregister(0), -ENOENT);
    EXPECT_EQ(nn_get(1), -ENOENT);
    EXPECT_EQ(nn_get(76), 0);
    EXPECT_EQ(nn_unregister(76), -EBUSY);
    EXPECT_EQ(nn_put(76), 0);
    ASSERT_EQ(nn_cleanup(23), 0);
    EXPECT_EQ(nn_get(360), -ENOLINK);
}

TEST_F(nodes, ListingRegister)
{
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
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
              "GWID  MINOR  NAME\n   0      4  ncxmgmta-bb\n  12    189  ncxmgmtm-diags\n");
}

// A chunk that reports a data error still delivers its bytes, and the read
// goes on in chunks of 128 KiB.
TEST_F(nodes, ReadGoesOnPastADataError)
{
    for (int err : {-EBADMSG, -EUCLEAN}) {
        SCOPED_TRACE(err);
        fake = fake_state{};
        fake.first_result = err;
        int m = add(make_node(1, ("r" + std::to_string(-err)).c_str()));
        ASSERT_GT(m, 0);
        int h = plat::chrdev_open(("r" + std::to_string(-err)).c_str(), FMODE_READ);
        ASSERT_GE(h, 0);
        std::vector<u8> buf(400000);
        EXPECT_EQ(plat::chrdev_read(h, buf.data(), buf.size()), 300000);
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
    EXPECT_EQ(fake.lengths, (std::vector<u64>{8192, 8192, 3616}));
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

// The NOR simulator's nodes on a model card: names and minors, read, write
// and seek within the partition, the read-only mask, the requests, and who
// may change a node.
namespace
{
using namespace qsim_test;

std::string info_text()
{
    auto *f = ncxcommon::fmmdebug_name_to_ctrl("ncxmgmt-v3");
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    ncxcommon::proc_reg *info = nullptr;
    list_head *pos;
    down(&f->reg_sem);
    list_for_each(pos, &f->regs)
    {
        auto *r = list_entry(pos, ncxcommon::proc_reg, link);
        if (!strcmp(r->name, "info")) info = r;
    }
    up(&f->reg_sem);
    atomic_dec(&f->refcnt);
    EXPECT_NE(info, nullptr);
    if (!info) return "";
    std::vector<char> buf(16384);
    int n = info->show(info, buf.data(), (int)buf.size());
    return std::string(buf.data(), n > 0 ? (size_t)n : 0);
}

TEST_F(nor_nodes, EveryPartitionHasANodeAtItsMinor)
{
    std::string t = info_text();
    EXPECT_EQ(t.rfind("GWID  MINOR  NAME\n", 0), 0u) << t;
    for (int p : {0, 1, 2, 3, 4, 6, 7, 8, 10, 11}) {
        char line[160];
        snprintf(line, sizeof(line), "\n   0  %5d  %s\n", 1 + p, node_name(p).c_str());
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
        int h = open_node(p, FMODE_READ);
        EXPECT_GE(h, 0) << p;
        plat::chrdev_close(h);
    }
    EXPECT_NE(t.find("\n   0      4  ncxmgmta-bb\n"), std::string::npos);
    EXPECT_EQ(open_node(5, FMODE_READ), -ENODEV); // no partition 5
}

TEST_F(nor_nodes, InfoRecord)
{
    int h = open_node(8, FMODE_READ);
    ASSERT_GE(h, 0);
    std::vector<u8> raw(sizeof(nn_info_record), 0xa5);
    {
        plat::user_buffer ub(raw.data(), raw.size());
        ASSERT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)raw.data()), 0);
    }
    nn_info_record r;
    memcpy(&r, raw.data(), sizeof(r));
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(r.size, diags_size);
    EXPECT_EQ(r.erase_block_size, enor_test::leb);
    EXPECT_EQ(r.write_block_size, 2u);
    EXPECT_EQ(r.read_block_size, 2u);
    for (size_t at : {24u, 28u, 40u}) {
        u32 v;
        memcpy(&v, raw.data() + at, 4);
        EXPECT_EQ(v, 0u) << at;
    }
    EXPECT_EQ(r.gateway, 0u);
    EXPECT_EQ(r.partition, 8u);
    EXPECT_STREQ(r.name, "ncxmgmta-diags");
    EXPECT_EQ(raw[171], 0);
    // Memory the caller did not hand over.
    EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r), -EFAULT);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('N', 9), 0), -ENOTTY);
    EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_RESERVED3, 0), -ENOSYS);
    EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_RESERVED4, 0), -ENOSYS);
}

// A write across chunks reads back; reads and writes stop at the end.
TEST_F(nor_nodes, ReadWriteAndSeekStayWithinThePartition)
{
    int h = open_node(8);
    ASSERT_GE(h, 0);
    std::vector<u8> data(300000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + i / 251);
    ASSERT_EQ(plat::chrdev_llseek(h, 1000, 0), 1000);
    EXPECT_EQ(plat::chrdev_write(h, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 1), (loff_t)(1000 + data.size()));
    std::vector<u8> back(data.size());
    EXPECT_EQ(plat::chrdev_pread(h, back.data(), back.size(), 1000), (ssize_t)back.size());
    EXPECT_EQ(back, data);

    EXPECT_EQ(plat::chrdev_llseek(h, (loff_t)diags_size + 1, 0), -EINVAL);
    EXPECT_EQ(plat::chrdev_llseek(h, -1, 0), -EINVAL);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 3), -EINVAL);
    EXPECT_EQ(plat::chrdev_llseek(h, 1, 2), -EINVAL);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 2), (loff_t)diags_size);
    EXPECT_EQ(plat::chrdev_write(h, data.data(), 2), -ENOSPC);
    EXPECT_EQ(plat::chrdev_read(h, back.data(), 2), 0);
    EXPECT_EQ(plat::chrdev_llseek(h, -100, 2), (loff_t)diags_size - 100);
    EXPECT_EQ(plat::chrdev_read(h, back.data(), 4096), 100);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 1), (loff_t)diags_size);
    // Misaligned for the 2-byte units: the NOR layer is not reached.
    EXPECT_EQ(plat::chrdev_pread(h, back.data(), 2, 1), -EINVAL);
    EXPECT_EQ(plat::chrdev_pwrite(h, back.data(), 3, 0), -EINVAL);
}

// pread and pwrite hand the position over without llseek's checks.
TEST_F(nor_nodes, PositionsBeyondTheEndAreRefused)
{
    int h = open_node(8);
    ASSERT_GE(h, 0);
    u8 buf[16] = {};
    EXPECT_EQ(plat::chrdev_pread(h, buf, sizeof(buf), (loff_t)diags_size + 2), -EINVAL);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, sizeof(buf), (loff_t)diags_size + 2), -EINVAL);
    EXPECT_EQ(plat::chrdev_pread(h, buf, sizeof(buf), (loff_t)diags_size), 0);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, sizeof(buf), (loff_t)diags_size), -ENOSPC);
}

TEST_F(nor_nodes, EraseChecksItsRange)
{
    int h = open_node(8);
    ASSERT_GE(h, 0);
    const u64 leb = enor_test::leb;
    std::vector<u8> zeros(64, 0);
    struct row {
        s64 off;
        u64 len;
        long rc;
    } rows[] = {
        {-(s64)leb, leb, -EINVAL},
        {(s64)leb, leb, -EINVAL},
        {0, leb / 2, -EINVAL},
        {2, leb, -EINVAL},
    };
    for (const row &r : rows)
        EXPECT_EQ(erase(h, r.off, r.len), r.rc) << r.off << " " << r.len;
    EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_ERASE, 0), -EFAULT);

    // Partition 6 is a plain one: a single erase block of 512 KiB.
    int s = open_node(6);
    ASSERT_GE(s, 0);
    ASSERT_EQ(plat::chrdev_pwrite(s, zeros.data(), zeros.size(), 0), 64);
    EXPECT_EQ(erase(s, 0, 0x80000), 0);
    std::vector<u8> back(64);
    EXPECT_EQ(plat::chrdev_pread(s, back.data(), back.size(), 0), 64);
    EXPECT_EQ(back, std::vector<u8>(64, 0xff));
    // Aligned ranges whose end wraps past zero.
    EXPECT_EQ(erase(s, 0x80000, 0 - (u64)0x80000), -EINVAL);
    EXPECT_EQ(erase(s, (s64)(0 - (u64)0x80000), 0x80000), -EINVAL);
}

// The option word goes to the NOR layer: with bit 0 clear the partition
// refuses writes, with it set they go through again.
TEST_F(nor_nodes, OptionSetsThePartitionsWriteEnable)
{
    int h = open_node(8);
    ASSERT_GE(h, 0);
    u8 buf[2] = {1, 2};
    EXPECT_EQ(option(h, 0), 0);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, 2, 0), -EPERM);
    EXPECT_EQ(option(h, 1), 0);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, 2, 0), 2);
    EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_OPTION, 0), -EFAULT);
}

// With `ro` set, partitions 2, 3, 4, 7 and 10 refuse every change and 8
// takes it.
TEST_F(nor_nodes, ReadOnlyMask)
{
    u8 buf[2] = {0, 0};
    for (int p : {2, 3, 4, 7, 10}) {
        SCOPED_TRACE(p);
        int h = open_node(p);
        ASSERT_GE(h, 0);
        EXPECT_EQ(plat::chrdev_pwrite(h, buf, 2, 0), -ENOSYS);
        EXPECT_EQ(erase(h, 0, 0), -ENOSYS);
        EXPECT_EQ(option(h, 1), -ENOSYS);
        EXPECT_EQ(plat::chrdev_pread(h, buf, 2, 0), 2);
        plat::chrdev_close(h);
    }
    int h = open_node(8);
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, 2, 0), 2);
}

// What a write through each node found at the moment it became open-able:
// a node must be read-only from its registration on.
std::atomic<bool> probe_registrations{false};
std::vector<std::pair<u32, int>> probed; // partition, write result

class nor_nodes_probed : public nor_nodes
{
  protected:
    void SetUp() override
    {
        probed.clear();
        probe_registrations = true;
        nor_nodes::SetUp();
        probe_registrations = false;
    }
};

TEST_F(nor_nodes_probed, ReadOnlyFromTheMomentANodeExists)
{
    ASSERT_FALSE(probed.empty());
    for (const auto &[part, rc] : probed) {
        SCOPED_TRACE(part);
        if ((QSIM_NOR_ROPARTMASK >> part) & 1)
            EXPECT_EQ(rc, -ENOSYS);
        else
            EXPECT_NE(rc, -ENOSYS);
    }
}

class nor_nodes_writable : public nor_nodes
{
  protected:
    nor_nodes_writable() : nor_nodes(0) {}
};

TEST_F(nor_nodes_writable, NothingIsReadOnly)
{
    // Partition 4 (die ids) is a plain partition: a write needs its erase
    // first and then reads back.
    int h = open_node(4);
    ASSERT_GE(h, 0);
    ASSERT_EQ(erase(h, 0, 0x80000), 0);
    u8 buf[4] = {1, 2, 3, 4}, back[4] = {};
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, 4, 0), 4);
    EXPECT_EQ(plat::chrdev_pread(h, back, 4, 0), 4);
    EXPECT_EQ(memcmp(buf, back, 4), 0);
    EXPECT_EQ(option(h, 1), 0);
}

// Reads stay open where the node's mode lets a user in; opening for
// writing, writes, erases and options are the administrator's.
TEST_F(nor_nodes, ChangesNeedTheAdministrator)
{
    int root_h = open_node(8);
    ASSERT_GE(root_h, 0);
    u8 buf[2] = {};
    {
        plat::cred_scope user(plat::user_cred(1000, 1000));
        EXPECT_EQ(open_node(8, FMODE_READ), -EACCES); // the node is root's, 0600
    }
    ASSERT_EQ(plat::chrdev_chmod(node_name(8), 0666), 0);
    plat::cred_scope user(plat::user_cred(1000, 1000));
    EXPECT_EQ(open_node(8), -EPERM);
    int h = open_node(8, FMODE_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat::chrdev_pread(h, buf, 2, 0), 2);
    nn_info_record r;
    {
        plat::user_buffer ub(&r, sizeof(r));
        EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r), 0);
    }
    EXPECT_EQ(erase(h, 0, enor_test::leb), -EPERM);
    EXPECT_EQ(option(h, 0), -EPERM);
    // A file root opened does not lend its rights to another caller.
    EXPECT_EQ(plat::chrdev_pwrite(root_h, buf, 2, 0), -EPERM);
    EXPECT_EQ(erase(root_h, 0, enor_test::leb), -EPERM);
}

// The card's NOR tear-down (the card stops or leaves the bus) takes its
// nodes at once, open or not: later calls on an open file answer -ENODEV
// and never reach the card, and the file still closes.
TEST_F(nor_nodes, TearDownTakesOpenNodesAwayAtOnce)
{
    int h = open_node(8, FMODE_READ);
    ASSERT_GE(h, 0);
    const u64 t0 = jiffies;
    EXPECT_EQ(qsim_nor_cleanup(0, (u32)-1, nullptr), 0);
    EXPECT_LT(jiffies - t0, (u64)HZ);
    u8 buf[2];
    EXPECT_EQ(plat::chrdev_pread(h, buf, 2, 0), -ENODEV);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -ENODEV);
    EXPECT_EQ(open_node(8, FMODE_READ), -ENODEV);
    EXPECT_EQ(open_node(7, FMODE_READ), -ENODEV);
    EXPECT_EQ(plat::chrdev_close(h), 0);
}

// A closing node takes no new opens.
TEST_F(nor_nodes, OpenOfAClosingNodeIsRefused)
{
    ASSERT_EQ(nn_cleanup(0), 0);
    EXPECT_EQ(open_node(8, FMODE_READ), -ENODEV);
}

// An open that cannot get its hold on the node fails and holds nothing.
TEST_F(nor_nodes, OpenWithoutMemoryHoldsNothing)
{
    plat::fault_arm("kmalloc");
    EXPECT_EQ(open_node(8, FMODE_READ), -ENOMEM);
    plat::fault_clear("kmalloc");
    EXPECT_EQ(qsim_nor_cleanup(0, (u32)-1, nullptr), 0);
}

// The simulator's stop takes the nodes away under open files: every later
// call on such a file answers -ENODEV, its close still works, and a new
// start gives new nodes that the old file does not reach.
TEST_F(nor_nodes, StopLeavesOpenFilesWithAGoneNode)
{
    int h = open_node(8);
    ASSERT_GE(h, 0);
    u8 buf[4] = {};
    ASSERT_EQ(plat::chrdev_read(h, buf, 2), 2);
    qsim_nor_exit();
    started_ = false;
    nn_info_record r;
    plat::user_buffer ub(&r, sizeof(r));
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_pread(h, buf, 2, 0), -ENODEV);
    EXPECT_EQ(plat::chrdev_write(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -ENODEV);
    EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r), -ENODEV);
    EXPECT_EQ(erase(h, 0, enor_test::leb), -ENODEV);
    EXPECT_EQ(open_node(8), -ENODEV);

    ASSERT_EQ(qsim_nor_init(), 0);
    started_ = true;
    int fresh = open_node(8);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(plat::chrdev_read(fresh, buf, 2), 2);
    // The gone file no longer counts: the card's tear-down waits on the
    // fresh one alone.
    EXPECT_EQ(plat::chrdev_close(fresh), 0);
    EXPECT_EQ(qsim_nor_cleanup(0, (u32)-1, nullptr), 0);
}

// A stop while a file is being read lets the read under way finish on the
// node; reads after it find the node gone.
TEST_F(nor_nodes, StopWaitsForTheCallUnderWay)
{
    int h = open_node(8, FMODE_READ);
    ASSERT_GE(h, 0);
    std::atomic<int> reads{0};
    std::atomic<bool> bad{false};
    std::thread reader([&] {
        for (;;) {
            u8 buf[2];
            ssize_t n = plat::chrdev_pread(h, buf, 2, 0);
            if (n == -ENODEV) return;
            if (n != 2) bad = true;
            reads++;
        }
    });
    EXPECT_TRUE(ncx_test::eventually([&] { return reads.load() > 0; }));
    qsim_nor_exit();
    started_ = false;
    ncx_test::join_idle(reader);
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(plat::chrdev_close(h), 0);
}

// A failed start leaves nothing behind: the next one works.
TEST(qsim_nor_start, RefusedRegistrationUndoesTheStart)
{
    ncx_test::virtual_clock clock;
    std::string why;
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}, &why), 0) << why;
    enor_module_global_init();
    auto other = [](u32, u32, void *) { return 0; };
    ASSERT_EQ(enor_register_cb(other, nullptr, nullptr), 0);
    EXPECT_EQ(qsim_nor_init(), -EEXIST);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("ncxmgmt-v3"), nullptr);
    ASSERT_EQ(enor_unregister_cb(other, nullptr), 0);
    EXPECT_EQ(qsim_nor_init(), 0);
    qsim_nor_exit();
    EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
}

} // namespace

// Submodule `m` in the driver's stacks: its nodes come with the cards' NOR
// and go with the stack; the `ro` parameter reaches them.
namespace
{
using namespace qsim_test;

bool has_chrdev(const std::string &name)
{
    for (const auto &d : plat::chrdev_list())
        if (d.name == name) return true;
    return false;
}

size_t node_count()
{
    size_t n = 0;
    for (const auto &d : plat::chrdev_list())
        n += d.name.rfind("ncxmgmt", 0) == 0;
    return n;
}

class stacks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
    }
    void TearDown() override
    {
        plat::chrdev_close_all();
        plat::release_parks();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        EXPECT_EQ(node_count(), 0u);
    }
    // A card with only its NOR behind the registers, for the NOR-only stack.
    void add_nor_card()
    {
        std::string why;
        auto c = ncxcard::gen3_card::create({}, &why);
        ASSERT_TRUE(c) << why;
        ncxcard::gen3_nor_attach(*c);
        ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
    }
    void add_full_card()
    {
        std::string why;
        auto c = ncxcard::gen3_assemble({}, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
    }
    static int insmod(const std::vector<std::string> &args)
    {
        std::string why;
        int rc = plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, args, &why);
        EXPECT_EQ(rc, 0) << why;
        return rc;
    }

    ncx_test::virtual_clock clock_;
};

// Card 2's partition 0 sits at minor 31; the nodes of all three cards come
// and go with the stack, and an open node keeps the module loaded.
TEST_F(stacks, NorOnlyStackGivesEveryCardItsNodes)
{
    for (int i = 0; i < 3; i++)
        add_nor_card();
    ASSERT_EQ(insmod({"mod_list=Em"}), 0);
    EXPECT_EQ(node_count(), 30u);
    int h = plat::chrdev_open(node_name(0, 'c'), FMODE_READ);
    ASSERT_GE(h, 0);
    nn_info_record r;
    {
        plat::user_buffer ub(&r, sizeof(r));
        ASSERT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r), 0);
    }
    EXPECT_EQ(r.gateway, 2u);
    EXPECT_EQ(r.partition, 0u);
    EXPECT_EQ(plat::module_remove("ncxv3"), -EBUSY);
    plat::chrdev_close(h);
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(node_count(), 0u);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("ncxmgmt-v3"), nullptr);
}

// A stack without `m` takes the nodes away under an open file, which then
// answers -ENODEV; it still keeps the module (its close runs the module's
// code) until it is closed.
TEST_F(stacks, StackWithoutTheNodesLeavesOpenFilesWithNone)
{
    add_full_card();
    ASSERT_EQ(insmod({"mod_list=pm"}), 0);
    int h = plat::chrdev_open(node_name(8), FMODE_READ);
    ASSERT_GE(h, 0);
    u8 buf[2];
    ASSERT_EQ(plat::chrdev_read(h, buf, 2), 2);
    ASSERT_EQ(plat::proc_write("ncxv3", "p\n"), 2);
    EXPECT_EQ(node_count(), 0u);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -ENODEV);
    EXPECT_EQ(plat::module_remove("ncxv3"), -EBUSY);
    ASSERT_EQ(plat::proc_write("ncxv3", "pm\n"), 3);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(plat::module_remove("ncxv3"), 0);
}

// A card removed with a node open: the removal takes the node (it neither
// waits for the file nor is refused), and the file answers -ENODEV: no read
// reaches the card that is gone, so none parks the caller or returns bytes.
TEST_F(stacks, CardRemovedWithANodeOpenLeavesTheFileWithNone)
{
    add_full_card();
    ASSERT_EQ(insmod({"mod_list=pms"}), 0);
    int h = plat::chrdev_open(node_name(8), FMODE_READ);
    ASSERT_GE(h, 0);
    u8 buf[4] = {};
    ASSERT_EQ(plat::chrdev_read(h, buf, 2), 2);
    plat::log_capture log;
    ASSERT_EQ(ncxcard::host_remove(0), 0);
    EXPECT_FALSE(log.contains("keeps its NOR"));
    ASSERT_EQ(node_count(), 0u);
    EXPECT_EQ(plat::chrdev_read(h, buf, 4), -ENODEV);
    EXPECT_EQ(plat::chrdev_pread(h, buf, 4, 0), -ENODEV);
    EXPECT_TRUE(plat::parked_threads().empty());
    EXPECT_EQ(plat::chrdev_close(h), 0);
}

TEST_F(stacks, PortStacksCarryTheNodes)
{
    add_full_card();
    for (const char *list : {"pm", "pms", "pmsD"}) {
        SCOPED_TRACE(list);
        ASSERT_EQ(insmod({std::string("mod_list=") + list}), 0);
        EXPECT_TRUE(has_chrdev("ncxmgmta-qformat"));
        EXPECT_EQ(node_count(), 10u);
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
        EXPECT_EQ(node_count(), 0u);
    }
    ASSERT_EQ(insmod({"mod_list=p"}), 0);
    EXPECT_EQ(node_count(), 0u);
}

// `ro` at load: 1 keeps the format record read-only, 0 lets its option be
// set (and set back).
TEST_F(stacks, ReadOnlyParameter)
{
    add_nor_card();
    for (int ro : {1, 0}) {
        SCOPED_TRACE(ro);
        ASSERT_EQ(insmod({"mod_list=Em", "ro=" + std::to_string(ro)}), 0);
        int h = plat::chrdev_open(node_name(7), FMODE_READ | FMODE_WRITE);
        ASSERT_GE(h, 0);
        u32 v = 1;
        plat::user_buffer ub(&v, sizeof(v));
        EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_OPTION, (unsigned long)&v), ro ? -ENOSYS : 0);
        plat::chrdev_close(h);
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    }
}

} // namespace
