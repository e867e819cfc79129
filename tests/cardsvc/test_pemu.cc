// The program/erase count manager over the card's NOR partition "pecounts".
#include <atomic>

#include "cardsvc_fixture.h"
#include "plat/fault.h"
#include "plat/reboot.h"
#include "tsr_crc32.h"

// A stand-in for the superbuffer pool's type and its two accessors, found
// by argument-dependent lookup as the pool's own will be.
namespace fake_sb
{
struct superbuf {
    std::vector<u8> cmds = std::vector<u8>(SB_CMD_SLOTS * SB_CMD_SIZE);
    u16 counts[SB_CMD_GROUPS] = {};
};
const u8 *superbuf_cmd_area(const superbuf *sb)
{
    return sb->cmds.data();
}
void superbuf_cmd_counts(const superbuf *sb, u16 out[SB_CMD_GROUPS])
{
    memcpy(out, sb->counts, sizeof(sb->counts));
}
} // namespace fake_sb

namespace cardsvc_test
{
namespace
{

constexpr u16 op_erase = 0x8400;
constexpr u64 pecounts_at = 0x900000, peb_size = 512 << 10, leb_size = peb_size - ENOR_TRAILER_SIZE;

// Appends a command to group g: position (slice, ch, sch), row in word 1.
void add_cmd(fake_sb::superbuf &sb, int g, u32 sl, u32 ch, u32 sch, u32 row, u16 op = op_erase)
{
    u8 *c = &sb.cmds[(superbuf_cmd_group_start[g] + sb.counts[g]++) * SB_CMD_SIZE];
    memset(c, 0, SB_CMD_SIZE);
    c[2] = (u8)(sl << 4 | ch << 2 | sch);
    memcpy(c + 6, &op, 2);
    u64 w1 = 1ull << 63 | (u64)row << 32;
    memcpy(c + 8, &w1, 8);
}

class pemu_test : public cardsvc
{
  protected:
    void TearDown() override
    {
        down();
        cardsvc::TearDown();
    }
    // 4 x 4 subchannels of 64 erase blocks per slice, two slices.
    pemu_params params(u32 rated = 3000, u64 eb = 1 << 20)
    {
        pemu_params p{};
        p.drive_id = drive;
        snprintf(p.drive_name, sizeof(p.drive_name), "a");
        p.eb_size = eb;
        p.num_dbs = 16;
        p.num_ebs = 2048;
        p.rated_pe = rated;
        p.eps = 1024;
        p.epsc = 64;
        p.sch_per_ch = 4;
        p.serial = serial_.c_str();
        p.tag = "NCX";
        return p;
    }
    int up(u32 rated = 3000, u64 eb = 1 << 20)
    {
        pemu_params p = params(rated, eb);
        return pemu_init(&p, &m_);
    }
    void down()
    {
        pemu_shutdown(m_);
        m_ = nullptr;
    }
    // Erases block (slice, ch, sch, eb) n times.
    void erase(u32 sl, u32 ch, u32 sch, u32 eb, u32 n)
    {
        while (n) {
            fake_sb::superbuf sb;
            u32 k = n < 384 ? n : 384;
            for (u32 i = 0; i < k; i++)
                add_cmd(sb, 1, sl, ch, sch, eb);
            pemu_update_pe_count(m_, &sb, 1, 0);
            n -= k;
        }
    }
    u32 count(u32 sl, u32 ch, u32 sch, u32 eb) { return pemu_get_pe_count(m_, sl, ch, sch, eb, 0); }
    // NOR through a partition read costs a whole block: the tests look at
    // the chip itself, where LEB 0 of "pecounts" is now.
    u16 stored(u32 seg)
    {
        s32 peb = m_->nor->map[0].peb;
        EXPECT_GE(peb, 0);
        u16 v = 0;
        nor_->inspect(pecounts_at + (u64)peb * peb_size + 2 * seg, &v, 2);
        return v;
    }
    // The values as LEB 0 in PEB 0, then the card's NOR brought up again.
    void preload(const std::vector<u16> &img)
    {
        std::vector<u8> blk(peb_size, 0xFF);
        memset(blk.data(), 0, leb_size);
        memcpy(blk.data(), img.data(), img.size() * 2);
        enor_trailer t{};
        t.format = ENOR_TRAILER_FORMAT;
        t.data_crc = tsr_crc32_le(0, blk.data(), leb_size);
        t.leb = 0;
        t.sequence = 1;
        t.trailer_crc = tsr_crc32_le(0, &t, 32);
        t.magic = ENOR_TRAILER_MAGIC;
        memcpy(blk.data() + leb_size, &t, sizeof(t));
        ASSERT_TRUE(nor_->load(pecounts_at, blk.data(), blk.size()));
        take_down();
        bring_up();
    }
    u32 nor_writes() { return __atomic_load_n(&m_->nor->stats.write_ops, __ATOMIC_RELAXED); }
    ncxcommon::proc_reg *reg(const char *name)
    {
        for (auto &r : m_->regs)
            if (!strcmp(r.name, name)) return &r;
        return nullptr;
    }

    pemu *m_ = nullptr;
};

TEST_F(pemu_test, DerivedSizes)
{
    ASSERT_EQ(up(3000, 4 << 20), 0);
    std::string want = "Segment Size = 4194304\nNumber of Segments = 2048\nNumber of NAND EBs = "
                       "2048\nNumber of NOR EBs = 1\nNumber of Segments per NOR EB = 262124\n"
                       "Number of DBs = 16\nLength of persisted PE count Information = 4096\n"
                       "Length of proc dump PE count Information = 8192\nPEC bits ignored = 0\n"
                       "BB Counts = ";
    for (int i = 0; i < 16; i++)
        want += "0 ";
    EXPECT_EQ(show(reg("info")), want + "\n");
    down();
    ASSERT_EQ(up(100000), 0);
    EXPECT_EQ(m_->seg_size, 2u << 20);
    EXPECT_EQ(m_->segments, 1024u);
    EXPECT_EQ(m_->pec_bits_ignored, 4u);
}

// 1 MiB blocks: two per segment, persisted as their maximum. (Both load the
// segment's value: RatedCyclesDropFourBits.)
TEST_F(pemu_test, SegmentsOfTwoBlocks)
{
    ASSERT_EQ(up(), 0);
    erase(0, 0, 0, 10, 5);
    erase(0, 0, 0, 11, 16);
    EXPECT_EQ(count(0, 0, 0, 11), 16u);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(stored(5), 16);
    EXPECT_EQ(stored(6), 0);
    pemu_stats st;
    pemu_get_stats(m_, &st);
    EXPECT_EQ(st.largest, 16u);
    EXPECT_EQ(st.total, 21u);
    EXPECT_EQ(st.avg[0], 0u); // 21 over the 128 blocks of DB 0
}

// Rated 100000: 4 bits dropped. 0x0100 loads as 4096 in both blocks of its
// segment; forced or not, a segment must move by 16.
TEST_F(pemu_test, RatedCyclesDropFourBits)
{
    std::vector<u16> img(1024, 0);
    img[0] = 0x0100;
    img[1] = 0xFFFF;
    preload(img);
    ASSERT_EQ(up(100000), 0);
    EXPECT_EQ(count(0, 0, 0, 0), 4096u);
    EXPECT_EQ(count(0, 0, 0, 1), 4096u);
    EXPECT_EQ(count(0, 0, 0, 2), 0xFFFF0u);
    erase(0, 0, 0, 1, 15);
    u32 w = nor_writes();
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 1), 0);
    EXPECT_EQ(nor_writes(), w);
}

// Values above 16 bits persist as 0xFFFF rather than their low bits.
TEST_F(pemu_test, PersistedValueSaturates)
{
    ASSERT_EQ(up(3000), 0);
    erase(0, 0, 0, 3, 0x10001);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(stored(1), 0xFFFF);
}

TEST_F(pemu_test, ForcedAndUnforcedThresholds)
{
    ASSERT_EQ(up(3000), 0);
    erase(1, 2, 3, 4, 1);
    u32 w = nor_writes();
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(nor_writes(), w);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 1), 0);
    EXPECT_EQ(nor_writes(), w + 1);
    u32 seg = (1024 + 2 * 256 + 3 * 64 + 4) / 2;
    EXPECT_EQ(stored(seg), 1);
    // An unforced persist writing at 16: SegmentsOfTwoBlocks.
}

// A command beyond the last block ends its group only; commands that are
// not NAND operations (or skipped) erase nothing.
TEST_F(pemu_test, CommandDecoding)
{
    ASSERT_EQ(up(), 0);
    fake_sb::superbuf sb;
    add_cmd(sb, 0, 0, 1, 2, 3 * 256);
    add_cmd(sb, 0, 2, 0, 0, 0); // slice 2 is beyond the drive
    add_cmd(sb, 0, 0, 1, 2, 4 * 256);
    add_cmd(sb, 1, 1, 3, 3, 63 * 256);
    add_cmd(sb, 1, 1, 3, 3, 62 * 256, 0x8C00);
    add_cmd(sb, 2, 0, 0, 0, 7 * 256, 0x8600); // skip bit
    add_cmd(sb, 2, 0, 0, 0, 8 * 256, 0x2000); // data in
    add_cmd(sb, 3, 0, 0, 1, 64 * 256);        // block 64 of a 64-block subchannel: next one's
    add_cmd(sb, 3, 0, 0, 0, 5 * 256 + 255);
    plat::log_capture log;
    pemu_update_pe_count(m_, &sb, 256, 0);
    EXPECT_EQ(log.count("Got a pe count update request on an invalid peb"), 1u);
    EXPECT_TRUE(log.contains("invalid peb 2048"));
    EXPECT_EQ(count(0, 1, 2, 3), 1u);
    EXPECT_EQ(count(0, 1, 2, 4), 0u);
    EXPECT_EQ(count(1, 3, 3, 63), 1u);
    EXPECT_EQ(count(1, 3, 3, 62), 1u);
    EXPECT_EQ(count(0, 0, 0, 7), 0u);
    EXPECT_EQ(count(0, 0, 0, 8), 0u);
    EXPECT_EQ(count(0, 0, 2, 0), 1u);
    EXPECT_EQ(count(0, 0, 0, 5), 1u);
    // Out of range: zero, not what lies behind the counts (the segments'
    // values once a persist ran).
    erase(0, 0, 0, 0, 3);
    ASSERT_EQ(scan_and_persist_ec_counts(m_, 0), 0);
    EXPECT_EQ(pemu_get_pe_count(m_, 2, 0, 0, 0, 0), 0u);
    EXPECT_EQ(pemu_get_pe_count(m_, 0, 0, 0, 1, 40), 0u);
    // A group count beyond its room is cut to the room.
    fake_sb::superbuf big;
    for (int i = 0; i < 32; i++)
        add_cmd(big, 0, 0, 0, 3, 9 * 256);
    big.counts[0] = 500;
    pemu_update_pe_count(m_, &big, 256, 0);
    EXPECT_EQ(count(0, 0, 3, 9), 32u);
    pemu_stats st;
    pemu_get_stats(m_, &st);
    EXPECT_EQ(st.total, 40u);
    EXPECT_EQ(st.largest, 32u);
}

std::atomic<int> cb_calls{0};
std::atomic<unsigned long> cb_at{0};
int persist_cb(void *arg)
{
    EXPECT_EQ(arg, &cb_calls);
    if (cb_calls.load() == 0) cb_at = jiffies; // seen once cb_calls moves
    cb_calls++;
    return 0;
}

TEST_F(pemu_test, PersistenceCallbackPeriod)
{
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(pemu_persist_register(m_, persist_cb, &cb_calls, 599), -EINVAL);
    cb_calls = 0;
    unsigned long start = jiffies;
    ASSERT_EQ(pemu_persist_register(m_, persist_cb, &cb_calls, 600), 0);
    EXPECT_EQ(m_->cb_period, 30u);
    ASSERT_TRUE(ncx_test::eventually([] { return cb_calls.load() > 0; }));
    unsigned long took = cb_at - start;
    EXPECT_GT(took, 29ul * 20 * HZ);
    EXPECT_LE(took, 31ul * 20 * HZ);
    pemu_persist_unregister(m_);
    EXPECT_EQ(m_->cb, nullptr);
    EXPECT_EQ(m_->cb_period, 0u);
}

// 95.00 % of the rated cycles used: warned once per manager. 32 blocks,
// two per DB.
TEST_F(pemu_test, LowLifeWarning)
{
    pemu_params p = params(3000);
    p.num_ebs = 32;
    ASSERT_EQ(pemu_init(&p, &m_), 0);
    for (u32 eb = 0; eb < 32; eb++)
        erase(0, 0, 0, eb, 2849);
    pemu_stats st;
    {
        plat::log_capture log;
        pemu_get_stats(m_, &st);
        EXPECT_FALSE(log.contains("Low remaining life"));
    }
    EXPECT_EQ(st.avg[0], 2849u);
    EXPECT_EQ(st.remaining[15], 503u);
    EXPECT_EQ(st.total, 2849ull * 32);
    for (u32 eb = 0; eb < 32; eb++)
        erase(0, 0, 0, eb, 1);
    plat::log_capture log;
    pemu_get_stats(m_, &st);
    pemu_get_stats(m_, &st);
    EXPECT_EQ(st.remaining[3], 500u);
    EXPECT_EQ(log.count("SN " + serial_ +
                        ": WARNING. Low remaining life (5.00%). Prepare to replace this drive "
                        "soon."),
              1u);
}

TEST_F(pemu_test, CreationFailures)
{
    pemu *m = (pemu *)1;
    pemu_params p = params();
    p.eb_size = 3 << 20;
    EXPECT_EQ(pemu_init(&p, &m), -EINVAL);
    EXPECT_EQ(m, nullptr);
    p = params();
    p.num_ebs = 8u << 20; // 4 Mi segments: 17 NOR blocks, 14 fit
    plat::log_capture log;
    EXPECT_EQ(pemu_init(&p, &m), -ENOSPC);
    EXPECT_TRUE(log.contains("Insufficient EBs for ncx_pe_mgr, required 17, available 15"));
    p = params();
    p.drive_id = 5;
    EXPECT_EQ(pemu_init(&p, &m), -ENODEV);
    plat::fault_arm("kmalloc");
    EXPECT_EQ(up(), -ENOMEM);
    plat::fault_arm("kthread_create:pe_counts_thr_fn");
    EXPECT_EQ(up(), -ENOMEM);
    EXPECT_EQ(up(), 0);
}

// The reboot notifier persists with force (a new manager starting from it:
// RatedCyclesDropFourBits, the restart test); the registers.
TEST_F(pemu_test, CountsSurviveReboot)
{
    ASSERT_EQ(up(), 0);
    erase(0, 3, 1, 20, 3);
    erase(1, 0, 2, 33, 1);
    EXPECT_GE(plat::simulate_reboot(), 1);
    EXPECT_EQ(stored(10 + 3 * 128 + 32), 3);
    EXPECT_EQ(stored((1024 + 128 + 33) / 2), 1);
    std::string s = show(reg("pe_counts"));
    EXPECT_EQ(s.rfind("PE counts of Slice0 = 0 0 ", 0), 0u) << s.substr(0, 80);
    size_t lines = 0;
    for (size_t at = 0; (at = s.find("PE counts of Slice", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 16u);
    std::string slice9 = "PE counts of Slice9 = ";
    for (int k = 0; k < 128; k++)
        slice9 += k == 33 ? "1 " : "0 ";
    EXPECT_NE(s.find("\n" + slice9 + "\n"), std::string::npos);
    std::string d = show(reg("pe_dump"));
    ASSERT_EQ(d.size(), 2048u * 4);
    u32 i = 3 * 256 + 64 + 20, v;
    memcpy(&v, d.data() + 4 * i, 4);
    EXPECT_EQ(v, 3u);
}

} // namespace
} // namespace cardsvc_test
