// Superbuffer dumps.
#include <string>

#include "api_fixture.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "sch_decode.h"

namespace ncx_test
{
namespace
{

// Fills a superbuffer's header and a few command slots by hand, never submits it, and compares the
// dump text for several types and detail levels. Level 0 gives the header line without commands,
// level 1 adds CG0 and CG1, and level 2 also CG2 and CG3, even when empty. The superbuffer's zone
// is taken away for one check and must be back before the return.
TEST_F(sch_api, superbuffer_dump_by_type_and_detail)
{
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    char buf[4096];
    // Timer cycles in a microsecond; the stamps are multiples of it, so the dump shows whole
    // microseconds.
    const u64 us = vmk_TimerCyclesPerSecond() / 1000000;
    ASSERT_GT(us, 0u);
    auto stamps = [&] {
        sb_hdr *h = &sb->hdr;
        h->alloc_ts = 1000 * us;
        h->gen1_ts = 1010 * us;
        h->gen2_ts = 1030 * us;
        h->submit_ts = 1060 * us;
        h->comp1_ts = 1100 * us;
        h->comp2_ts = 1150 * us;
        h->release_ts = 1210 * us;
    };
    const sb_cmd cmd{0x3ull << 60 | 0x7F, 0x1000};
    // Slots 0, 32 and 416 are the first of CG0, CG1 and CG2.
    sb->cmds[0] = cmd;
    sb->cmds[32] = cmd;
    sb->cmds[416] = cmd;
    sb->hdr.cmd_cnt[0] = 1;
    sb->hdr.cmd_cnt[1] = 1;
    sb->hdr.cmd_cnt[2] = 1;
    sb->hdr.sb_type_tag = SB_TYPE_ERASE;
    stamps();

    std::string d1(buf, dump_sbuf(sb, buf, sizeof(buf), 1, 400));
    const std::string head = "SB " + std::to_string(sb->host.sb_num) + " ";
    EXPECT_EQ(d1.rfind(head, 0), 0u) << d1;
    // Allocation counts from the base of 400, so 1000 - 400 = 600, followed by the steps between
    // stamps. An erase shows 0 for the second completion and takes the release from the first:
    // 1210 - 1100 = 110.
    EXPECT_NE(d1.find(" : ERASE : 600 10 20 30 40 0 110\n"), std::string::npos) << d1;
    EXPECT_NE(d1.find("SB CG0 Cmd cnt = 1\n0 Q1 0x300000000000007f"), std::string::npos) << d1;
    // CG1's first command is numbered after CG0's count.
    EXPECT_NE(d1.find("SB CG1 Cmd cnt = 1\n1 Q1 0x300000000000007f"), std::string::npos) << d1;
    EXPECT_EQ(d1.find("CG2"), std::string::npos);
    EXPECT_EQ(d1.find("COMPLETED"), std::string::npos);

    sb->hdr.done_cmds = 2;
    std::string d2(buf, dump_sbuf(sb, buf, sizeof(buf), 2, 0));
    EXPECT_NE(d2.find("SB COMPLETED CMDS: 2\n"), std::string::npos) << d2;
    EXPECT_NE(d2.find("SB CG2 Cmd cnt = 1\n255 Q1 "), std::string::npos) << d2;
    EXPECT_NE(d2.find("SB CG3 Cmd cnt = 0\n"), std::string::npos) << d2;
    std::string d0(buf, dump_sbuf(sb, buf, sizeof(buf), 0, 0));
    EXPECT_EQ(d0.find("Q1"), std::string::npos) << d0;

    sb->hdr.sb_type_tag = SB_TYPE_DW_COMMIT;
    // 512 bytes into DU 3, which the dump derives by dividing by du_bytes.
    sb->hdr.dw_off = 3 * zone_->du_bytes + 512;
    std::string dc(buf, dump_sbuf(sb, buf, sizeof(buf), 0, 0));
    EXPECT_NE(
        dc.find(" : DW_COMMIT " + std::to_string(sb->hdr.dw_off) + " 3 : 1000 10 20 30 40 50 60\n"),
        std::string::npos)
        << dc;
    sb->hdr.sb_type_tag = 0x1234;
    std::string du(buf, dump_sbuf(sb, buf, sizeof(buf), 0, 0));
    EXPECT_NE(du.find(" : UNKNOWN 4660 : "), std::string::npos) << du;

    // Cut at the size, terminated.
    const int cut = dump_sbuf(sb, buf, 16, 2, 0);
    EXPECT_EQ(cut, 15);
    EXPECT_EQ(strlen(buf), 15u);

    {
        plat::log_capture cap;
        dump_superbuf(sb);
        EXPECT_TRUE(cap.contains("SB CG1 Cmd cnt = 1"));
    }
    sb->hdr.zone = nullptr;
    EXPECT_EQ(dump_sbuf(sb, buf, sizeof(buf), 2, 0), 0);
    sb->hdr.zone = zone_;
    ndm_put_sb(zone_, sb);
}

} // namespace
} // namespace ncx_test
