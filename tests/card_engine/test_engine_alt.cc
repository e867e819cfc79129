// Alternate write locations: what the alternate-set command arms per die and
// copy, and where a failing DW commit's data lands.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
using E = ncxcard::gen3_engine;
using nr = ncxcard::nand_result;

constexpr u32 WR_BLK = 24; // write-SRAM block of the DW starts, in sectors
constexpr u32 ROWS_PER_BLOCK = 16; // the fixture's 4 pages of 4 sectors

u32 row_of(u32 block, u32 page)
{
    return block * ROWS_PER_BLOCK + page * 4;
}

class engine_alt : public engine_test
{
  protected:
    // As the scheduler builds it: copy 1 or 2 of column p's alternate.
    cmd alt_set(u32 p, u32 copy, u32 row) const
    {
        const u32 sub = p & 3, ch = (p >> 2) & 3;
        return {0x04 | (u64)p << 16 | (u64)(sub + (copy == 2 ? 4 : 0)) << 24 | 1ull << 29 |
                    (u64)ch << 31 | 0x34ull << 48,
                (u64)(row | sub << (row_bits - 2))};
    }
    // Runs the commands in group 1 of one superbuffer; its error entries.
    std::vector<eqe> run1(const std::vector<cmd> &list)
    {
        fill(sb_ % SB_MAPPED, 1, list);
        std::vector<eqe> errs;
        run(next_sb(), 0, (u32)list.size(), 0, 0, &errs);
        return errs;
    }
    // DW start, data in and commit of one page of pattern(seed) at `row` of
    // column p; the commit's error entries.
    std::vector<eqe> commit_page(u32 p, u32 row, u32 seed)
    {
        fill(sb_ % SB_MAPPED, 0, {dw_start(p, row, WR_BLK, 1)});
        EXPECT_EQ(run(next_sb(), 1, 0) >> 24, 0u);
        auto page = pattern(seed);
        memcpy(data_.data(), page.data(), page.size());
        std::vector<cmd> in;
        for (u32 s = 0; s < 4; s++)
            in.push_back(data_in(p, (WR_BLK + s) * 132, 528, data_bus(528 * s)));
        EXPECT_TRUE(run1(in).empty());
        fill(sb_ % SB_MAPPED, 0, {dw_commit(p, row)});
        std::vector<eqe> errs;
        u32 e = run(next_sb(), 1, 0, 0, 0, &errs);
        EXPECT_EQ(e >> 24, errs.empty() ? 0u : 1u);
        return errs;
    }
    void fail_programs(u32 d, u32 block)
    {
        ncxcard::nand_fault f;
        f.op = ncxcard::nand_op::program;
        f.result = nr::program_failed;
        f.die = (int)d;
        f.first_block = f.last_block = block;
        nand_->add_fault(f);
    }
    static u32 alt_used(u32 k) { return E::ST_ALT_USED | 1u << 16 | k << 14; }

    // Each superbuffer is run once it is filled.
    u32 next_sb() { return sb_++ % SB_MAPPED; }
    u32 sb_ = 0;
};

// Column positions: compact slice 1 and 3, channel 1, subchannel 1 and 3.
constexpr u32 PA = 0x15, PB = 0x37;

TEST_F(engine_alt, FailedCommitLandsOnTheFirstAlternateThatTakesIt)
{
    const u32 orig = 3, alt1 = 5, alt2 = 6; // blocks; pages 1, 0 and 2
    const struct {
        const char *what;
        bool armed;
        std::vector<u32> failing; // blocks whose programs fail
        u32 status;
        int lands; // 0: nowhere, 1 or 2: the alternate holding the page
    } cases[] = {
        {"no alternates", false, {orig}, E::ST_OP_FAILED | 1u << 16, 0},
        {"alternate 1", true, {orig}, alt_used(1), 1},
        {"alternate 2 when 1 fails", true, {orig, alt1}, alt_used(2), 2},
        {"both fail", true, {orig, alt1, alt2}, E::ST_OP_FAILED | 1u << 16, 0},
        {"nothing fails", true, {}, 0, 0},
    };
    u32 k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u32 p = cmds::pos(k + 1, 1, 1), d = die(k + 1, 1, 1);
        k++;
        for (u32 b : c.failing)
            fail_programs(d, b);
        if (c.armed) {
            EXPECT_TRUE(run1({alt_set(p, 1, row_of(alt1, 0)), alt_set(p, 2, row_of(alt2, 2))}).empty());
        }
        auto errs = commit_page(p, row_of(orig, 1), k);
        if (!c.status) {
            EXPECT_TRUE(errs.empty());
        } else {
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0].w[1], c.status);
            EXPECT_EQ(errs[0].w[0], p << 24 | 3u << 21);
            EXPECT_EQ(errs[0].w[7] & 0xFFF, 0u); // the commit, first of group 0
        }
        nand_->clear_faults();
        const auto page = pattern(k);
        EXPECT_EQ(page_data(d, orig, 1) == page, c.failing.empty());
        EXPECT_EQ(page_data(d, alt1, 0) == page, c.lands == 1);
        EXPECT_EQ(page_data(d, alt2, 2) == page, c.lands == 2);
        // A failed alternate holds nothing; an untried one stays erased.
        if (c.lands != 2) {
            EXPECT_EQ(read_page(d, alt2, 2), c.failing.size() == 3 ? nr::uncorrectable : nr::erased);
        }
    }
    EXPECT_EQ(engine_->counters().alt_used, 2u);
}

TEST_F(engine_alt, AlternatesAreKeptPerDieAndCopyUntilReplacedOrUsed)
{
    const u32 da = die(1, 1, 1), db = die(3, 1, 3);
    EXPECT_TRUE(run1({alt_set(PA, 1, row_of(4, 0)), alt_set(PA, 2, row_of(4, 1)),
                      alt_set(PB, 1, row_of(6, 0)), alt_set(PB, 2, row_of(6, 3))})
                    .empty());
    // A later set replaces copy 1 of column A only.
    EXPECT_TRUE(run1({alt_set(PA, 1, row_of(5, 3))}).empty());
    EXPECT_EQ(engine_->counters().alt_sets, 5u);
    fail_programs(da, 2);
    fail_programs(db, 2);

    auto errs = commit_page(PA, row_of(2, 0), 1);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], alt_used(1));
    EXPECT_EQ(page_data(da, 5, 3), pattern(1));
    EXPECT_FALSE(programmed(da, 4, 0));

    // Column B's alternates are its own.
    errs = commit_page(PB, row_of(2, 0), 2);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], alt_used(1));
    EXPECT_EQ(page_data(db, 6, 0), pattern(2));

    // Alternate 1 of A took a page: the next failure goes to copy 2, then
    // none is left.
    errs = commit_page(PA, row_of(2, 1), 3);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], alt_used(2));
    EXPECT_EQ(page_data(da, 4, 1), pattern(3));
    errs = commit_page(PA, row_of(2, 2), 4);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], E::ST_OP_FAILED | 1u << 16);
    EXPECT_EQ(nand_->counters().model_errors, 0u); // no page programmed twice
}

TEST_F(engine_alt, PowerOnForgetsTheAlternates)
{
    const u32 d = die(1, 1, 1);
    EXPECT_TRUE(run1({alt_set(PA, 1, row_of(4, 0))}).empty());
    engine_->stop();
    ASSERT_EQ(engine_->start(), 0);
    host_init();
    fail_programs(d, 2);
    auto errs = commit_page(PA, row_of(2, 0), 1);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], E::ST_OP_FAILED | 1u << 16);
    EXPECT_FALSE(programmed(d, 4, 0));
}

TEST_F(engine_alt, MalformedAlternateSetsAreRefused)
{
    const cmd good = alt_set(PA, 1, row_of(4, 0));
    const u32 sub_bit = 1u << (row_bits - 2);
    const struct {
        const char *log;
        cmd c;
    } rows[] = {
        {"naming no subchannel or channel", {good.q1 | 0x3FFull << 24, good.q2}},
        {"malformed command", {good.q1 ^ 1ull << 24, good.q2}},             // another subchannel
        {"malformed command", {good.q1 ^ 1ull << 31, good.q2}},             // another channel
        {"malformed command", {good.q1, good.q2 ^ sub_bit}},                // row's subchannel
        {"malformed command", {good.q1, good.q2 | 1ull << 40}},
        {"row beyond the die", {good.q1, good.q2 | 4u << (row_bits - 2)}}, // above the die
        {"row beyond the die", {good.q1, good.q2 | 0x80000000u}},
        {"row beyond the die", {good.q1, good.q2 + 1}},                     // not a page row
        {"slice not on this card", alt_set(cmds::pos(12, 1, 1), 1, row_of(4, 0))},
    };
    for (const auto &r : rows) {
        auto errs = run1({r.c});
        ASSERT_EQ(errs.size(), 1u) << r.log;
        EXPECT_EQ((errs[0].w[0] >> 21) & 7, 5u) << r.log;
        EXPECT_EQ(errs[0].w[1], E::ST_REFUSED) << r.log;
        EXPECT_TRUE(log_.contains(r.log)) << r.log;
    }
    EXPECT_EQ(engine_->counters().alt_sets, 0u);
    // None of them armed anything.
    fail_programs(die(1, 1, 1), 2);
    auto errs = commit_page(PA, row_of(2, 0), 1);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].w[1], E::ST_OP_FAILED | 1u << 16);
}

} // namespace
} // namespace ncx_test
