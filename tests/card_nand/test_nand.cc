// The NAND array model: contents, refusals, bad blocks, faults, timing,
// power cuts and the image files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "card/file_io.h"
#include "card/nand_array.h"
#include "plat/clock.h"
#include "test_support.h"

namespace
{
using namespace ncxcard;
namespace fs = std::filesystem;
using R = nand_result;

nand_geometry small_geo()
{
    nand_geometry g;
    g.channels = 2;
    g.dies = 4;
    g.planes = 2;
    g.blocks = 16;
    g.pages_per_block = 32;
    g.sectors_per_page = 2;
    return g;
}

std::vector<u8> pattern(const nand_geometry &g, u32 die, u32 block, u32 page, u32 planes = 1,
                        u8 seed = 0)
{
    std::vector<u8> v((size_t)planes * g.page_bytes());
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (u8)(i * 7 + die * 31 + block * 13 + page * 3 + seed + i / g.page_bytes());
    return v;
}

struct temp_dir {
    fs::path path;
    temp_dir()
    {
        char tmpl[] = "/tmp/ncx-nand-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string card() const { return (path / "card0").string(); }
};

// An image's page cache of three pages a die: the behaviours below meet
// pages in memory and pages only in the file alike.
u64 tiny_cache(const nand_geometry &g) { return 3ull * g.dies * g.page_bytes(); }

std::unique_ptr<nand_array> open_or_fail(const nand_geometry &g, const std::string &dir,
                                         std::function<bool(u32, u32)> bad = nullptr)
{
    std::string why;
    auto a = nand_array::open(g, dir, std::move(bad), &why, tiny_cache(g));
    EXPECT_TRUE(a) << why;
    return a;
}

// Every behaviour of the array, in memory and in an image folder.
struct nand : ::testing::TestWithParam<bool> {
    temp_dir tmp;
    nand_geometry g = small_geo();
    std::string dir() const { return GetParam() ? tmp.card() : std::string(); }
    std::unique_ptr<nand_array> a = open_or_fail(g, dir(), [](u32 die, u32 block) {
        return die == 1 && block == 5;
    });

    R prog(u32 die, u32 block, u32 page, u8 seed = 0)
    {
        auto d = pattern(g, die, block, page, 1, seed);
        return a->program(die, block, 1, page, d, 0).result;
    }
    R rd(u32 die, u32 block, u32 page, std::vector<u8> *out = nullptr)
    {
        std::vector<u8> buf(g.page_bytes());
        R r = a->read(die, block, 1, page, buf, 0).result;
        if (out)
            *out = buf;
        return r;
    }
    bool holds(u32 die, u32 block, u32 page, u8 seed = 0)
    {
        std::vector<u8> buf;
        return rd(die, block, page, &buf) == R::ok && buf == pattern(g, die, block, page, 1, seed);
    }
    void reopen()
    {
        a.reset();
        a = open_or_fail(g, dir());
    }
};
INSTANTIATE_TEST_SUITE_P(store, nand, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "file" : "memory"; });

TEST_P(nand, RoundTripWithSpareBytesAndErase)
{
    EXPECT_EQ(a->geometry().page_bytes(), 2u * 528);
    std::vector<u8> buf;
    EXPECT_EQ(rd(0, 3, 4, &buf), R::erased);
    EXPECT_EQ(buf, std::vector<u8>(g.page_bytes(), 0xff));

    ASSERT_EQ(prog(0, 3, 4), R::ok);
    ASSERT_EQ(prog(2, 3, 4, 9), R::ok); // same address, other die
    EXPECT_TRUE(holds(0, 3, 4));        // the last byte of the spare area included
    EXPECT_TRUE(holds(2, 3, 4, 9));
    EXPECT_EQ(rd(0, 3, 5), R::erased);

    nand_done e = a->erase(0, 3, 1, 0);
    EXPECT_EQ(e.result, R::ok);
    EXPECT_EQ(rd(0, 3, 4, &buf), R::erased);
    EXPECT_EQ(buf, std::vector<u8>(g.page_bytes(), 0xff));
    EXPECT_TRUE(holds(2, 3, 4, 9));
    EXPECT_EQ(a->block_info(0, 3).erase_count, 1u);
    ASSERT_EQ(prog(0, 3, 4, 5), R::ok); // erased again: programmable again
    EXPECT_TRUE(holds(0, 3, 4, 5));

    nand_counters c = a->counters();
    EXPECT_EQ(c.programs, 3u);
    EXPECT_EQ(c.erases, 1u);
    EXPECT_EQ(c.bytes_programmed, 3u * g.page_bytes());
    EXPECT_EQ(c.bytes_read, 4u * g.page_bytes()); // erased pages move no data
    EXPECT_EQ(c.model_errors, 0u);

    if (!GetParam())
        return;
    reopen();
    EXPECT_TRUE(holds(0, 3, 4, 5));
    EXPECT_TRUE(holds(2, 3, 4, 9));
    EXPECT_EQ(a->block_info(0, 3).erase_count, 1u);
}

TEST_P(nand, SecondProgramIsRefusedAndKeepsTheFirst)
{
    ASSERT_EQ(prog(0, 2, 0), R::ok);
    EXPECT_EQ(prog(0, 2, 0, 77), R::program_failed);
    EXPECT_TRUE(holds(0, 2, 0));
    EXPECT_EQ(a->counters().model_errors, 1u);
    ASSERT_EQ(a->model_error_log().size(), 1u);
    EXPECT_NE(a->model_error_log()[0].find("block 2 page 0"), std::string::npos);

    // Bad addresses and short buffers are model errors too, and change nothing.
    std::vector<u8> one(g.page_bytes());
    EXPECT_EQ(a->program(0, 2, 2, 1, one, 0).result, R::program_failed); // one page for two planes
    EXPECT_EQ(a->program(0, 3, 2, 1, pattern(g, 0, 3, 1, 2), 0).result, R::program_failed); // odd
    EXPECT_EQ(a->read(4, 0, 1, 0, one, 0).result, R::uncorrectable);
    EXPECT_EQ(a->erase(0, 16, 1, 0).result, R::erase_failed);
    EXPECT_EQ(a->counters().model_errors, 5u);
    EXPECT_EQ(rd(0, 2, 1), R::erased);
}

// The pages of a block go in ascending order (gaps allowed): one below a
// programmed page is refused and stays erased, per plane.
TEST_P(nand, PagesOfABlockAreProgrammedInOrder)
{
    ASSERT_EQ(prog(0, 6, 1), R::ok);
    ASSERT_EQ(prog(0, 6, 5), R::ok);
    EXPECT_EQ(prog(0, 6, 3), R::program_failed);
    EXPECT_EQ(prog(0, 6, 0), R::program_failed);
    EXPECT_EQ(rd(0, 6, 3), R::erased);
    EXPECT_EQ(a->counters().model_errors, 2u);
    EXPECT_NE(a->model_error_log().back().find("out of order"), std::string::npos);
    EXPECT_EQ(prog(0, 6, 31), R::ok);
    // Two planes: block 9 holds page 4 already, block 8 does not.
    ASSERT_EQ(prog(0, 9, 4), R::ok);
    nand_result pp[2];
    EXPECT_EQ(a->program(0, 8, 2, 2, pattern(g, 0, 8, 2, 2), 0, pp).result, R::program_failed);
    EXPECT_EQ(pp[0], R::ok);
    EXPECT_EQ(pp[1], R::program_failed);
    // Erased again, the block starts over.
    EXPECT_EQ(a->erase(0, 6, 1, 0).result, R::ok);
    EXPECT_EQ(prog(0, 6, 0), R::ok);
}

TEST_P(nand, MultiPlaneWorksOnConsecutiveBlocks)
{
    auto two = pattern(g, 1, 2, 6, 2);
    nand_result pp[2];
    EXPECT_EQ(a->program(1, 2, 2, 6, two, 0, pp).result, R::ok);
    EXPECT_EQ(pp[0], R::ok);
    EXPECT_EQ(pp[1], R::ok);
    std::vector<u8> b2(g.page_bytes()), b3(g.page_bytes());
    ASSERT_EQ(a->read(1, 2, 1, 6, b2, 0).result, R::ok);
    ASSERT_EQ(a->read(1, 3, 1, 6, b3, 0).result, R::ok);
    EXPECT_TRUE(std::equal(b2.begin(), b2.end(), two.begin()));
    EXPECT_TRUE(std::equal(b3.begin(), b3.end(), two.begin() + g.page_bytes()));
    EXPECT_EQ(a->counters().programs, 2u); // once per plane

    // One plane bad: the other still works, the operation reports the worse.
    auto pair = pattern(g, 1, 4, 0, 2);
    EXPECT_EQ(a->program(1, 4, 2, 0, pair, 0, pp).result, R::bad_block);
    EXPECT_EQ(pp[0], R::ok);
    EXPECT_EQ(pp[1], R::bad_block); // block 5 of die 1 is factory bad
    std::vector<u8> out(2 * g.page_bytes());
    EXPECT_EQ(a->read(1, 4, 2, 0, out, 0, pp).result, R::bad_block);
    EXPECT_EQ(pp[0], R::ok);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + g.page_bytes(), pair.begin()));
    EXPECT_EQ(a->read(1, 2, 2, 7, out, 0, pp).result, R::erased);
    EXPECT_EQ(a->erase(1, 2, 2, 0, pp).result, R::ok);
    EXPECT_EQ(rd(1, 3, 6), R::erased);
}

TEST_P(nand, BadBlocksFactoryAndGrown)
{
    EXPECT_TRUE(a->block_info(1, 5).factory_bad);
    EXPECT_FALSE(a->block_info(0, 5).factory_bad);
    EXPECT_EQ(a->erase(1, 5, 1, 0).result, R::bad_block);
    EXPECT_EQ(prog(1, 5, 0), R::bad_block);
    EXPECT_EQ(rd(1, 5, 0), R::bad_block);

    ASSERT_EQ(prog(0, 7, 0), R::ok);
    a->mark_grown_bad(0, 7);
    EXPECT_TRUE(a->block_info(0, 7).grown_bad);
    EXPECT_EQ(rd(0, 7, 0), R::bad_block);
    EXPECT_EQ(a->erase(0, 7, 1, 0).result, R::bad_block);
    nand_counters c = a->counters();
    EXPECT_EQ(c.factory_bad, 3u);
    EXPECT_EQ(c.grown_bad, 2u);
    EXPECT_EQ(c.model_errors, 0u);

    if (!GetParam())
        return;
    // Both marks live in the image, whatever the factory says later.
    a.reset();
    a = open_or_fail(g, dir(), [](u32, u32) { return false; });
    EXPECT_TRUE(a->block_info(1, 5).factory_bad);
    EXPECT_TRUE(a->block_info(0, 7).grown_bad);
    EXPECT_EQ(rd(0, 7, 0), R::bad_block);
}

// A dead die fails everything, bad blocks included, and keeps what it held;
// the other dies work on. The state lives in the image.
TEST_P(nand, DeadDieFailsEveryOperationAndStaysDead)
{
    ASSERT_EQ(prog(1, 2, 0), R::ok);
    ASSERT_EQ(prog(2, 2, 0), R::ok);
    a->set_die_dead(1, true);
    a->set_die_dead(99, true); // out of range: nothing
    EXPECT_TRUE(a->die_dead(1));
    EXPECT_FALSE(a->die_dead(2));
    EXPECT_FALSE(a->die_dead(99));

    std::vector<u8> buf;
    EXPECT_EQ(rd(1, 2, 0, &buf), R::uncorrectable);
    EXPECT_EQ(buf, std::vector<u8>(g.page_bytes(), 0));
    EXPECT_EQ(rd(1, 2, 1), R::uncorrectable); // erased pages too
    EXPECT_EQ(prog(1, 2, 1), R::program_failed);
    nand_result pp[2];
    EXPECT_EQ(a->erase(1, 4, 2, 0, pp).result, R::erase_failed); // block 5 is factory bad
    EXPECT_EQ(pp[0], R::erase_failed);
    EXPECT_EQ(pp[1], R::erase_failed);
    EXPECT_TRUE(holds(2, 2, 0));
    EXPECT_EQ(prog(2, 2, 1), R::ok);
    nand_counters c = a->counters();
    EXPECT_EQ(c.dead_die, 5u);
    EXPECT_EQ(c.factory_bad, 0u);
    EXPECT_EQ(c.model_errors, 0u);
    EXPECT_EQ(a->block_info(1, 4).erase_count, 0u);

    if (GetParam()) {
        reopen();
        EXPECT_TRUE(a->die_dead(1));
        EXPECT_EQ(rd(1, 2, 0), R::uncorrectable);
    }
    a->set_die_dead(1, false);
    EXPECT_TRUE(holds(1, 2, 0));
    EXPECT_EQ(rd(1, 2, 1), R::erased); // the failed program left it as it was
    if (GetParam()) {
        reopen();
        EXPECT_FALSE(a->die_dead(1));
    }
}

// Faults: which of a run of operations each kind and mode hits.
struct fault_case {
    const char *name;
    nand_fault f;
    nand_op op;
    std::vector<u32> blocks; // one operation per entry, page 1 of die 2 (erases: the block)
    std::vector<R> want;
};

nand_fault fault(nand_op op, R r, nand_fault::when m = nand_fault::when::always, u32 nth = 1)
{
    nand_fault f;
    f.op = op, f.result = r, f.mode = m, f.nth = nth;
    return f;
}

nand_fault ranged(nand_fault f, int die, u32 b0, u32 b1, u32 p0 = 0, u32 p1 = ~0u)
{
    f.die = die, f.first_block = b0, f.last_block = b1, f.first_page = p0, f.last_page = p1;
    return f;
}

TEST_P(nand, FaultsByKindModeAndRange)
{
    using W = nand_fault::when;
    const fault_case cases[] = {
        {"uncorrectable once", fault(nand_op::read, R::uncorrectable, W::once), nand_op::read,
         {0, 0, 1}, {R::uncorrectable, R::ok, R::ok}},
        {"corrected always", fault(nand_op::read, R::corrected), nand_op::read, {0, 1},
         {R::corrected, R::corrected}},
        {"every 2nd read", fault(nand_op::read, R::uncorrectable, W::every_nth, 2), nand_op::read,
         {0, 0, 0, 0}, {R::ok, R::uncorrectable, R::ok, R::uncorrectable}},
        {"timeout", fault(nand_op::read, R::timeout), nand_op::read, {0}, {R::timeout}},
        {"hang", fault(nand_op::read, R::hang), nand_op::read, {0}, {R::hang}},
        {"block range", ranged(fault(nand_op::read, R::uncorrectable), -1, 1, 2), nand_op::read,
         {0, 1, 2, 3}, {R::ok, R::uncorrectable, R::uncorrectable, R::ok}},
        {"other die", ranged(fault(nand_op::read, R::uncorrectable), 3, 0, ~0u), nand_op::read,
         {0, 1}, {R::ok, R::ok}},
        {"other pages", ranged(fault(nand_op::read, R::uncorrectable), 2, 0, ~0u, 2, 9),
         nand_op::read, {0}, {R::ok}},
        {"program fails every 3rd", fault(nand_op::program, R::program_failed, W::every_nth, 3),
         nand_op::program, {8, 9, 10, 11}, {R::ok, R::ok, R::program_failed, R::ok}},
        {"erase fails once", fault(nand_op::erase, R::erase_failed, W::once), nand_op::erase,
         {8, 8}, {R::erase_failed, R::ok}},
        {"erase ignores pages", ranged(fault(nand_op::erase, R::erase_failed), 2, 9, 9, 5, 5),
         nand_op::erase, {8, 9}, {R::ok, R::erase_failed}},
    };
    for (u32 b = 0; b < 4; b++)
        ASSERT_EQ(prog(2, b, 1), R::ok);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int id = a->add_fault(c.f);
        u64 fired = a->counters().faults_fired;
        u32 hits = 0;
        for (size_t i = 0; i < c.blocks.size(); i++) {
            u32 b = c.blocks[i];
            std::vector<u8> buf(g.page_bytes());
            R r = c.op == nand_op::read      ? a->read(2, b, 1, 1, buf, 0).result
                  : c.op == nand_op::program ? prog(2, b, 1)
                                             : a->erase(2, b, 1, 0).result;
            EXPECT_EQ(r, c.want[i]) << "operation " << i;
            hits += r != R::ok;
            if (c.op == nand_op::read && (r == R::ok || r == R::corrected)) {
                EXPECT_EQ(buf, pattern(g, 2, b, 1)); // corrected data is intact
            }
        }
        EXPECT_EQ(a->counters().faults_fired - fired, hits);
        a->clear_fault(id);
    }
    // What the failures left behind: a failed program holds nothing usable, a
    // failed erase left the block partly erased (the next erase fixed it).
    EXPECT_EQ(rd(2, 10, 1), R::uncorrectable);
    EXPECT_EQ(prog(2, 10, 1), R::program_failed);
    EXPECT_EQ(rd(2, 9, 1), R::partly_erased);
    EXPECT_EQ(rd(2, 8, 1), R::erased);
    EXPECT_TRUE(holds(2, 0, 1)); // read faults changed nothing

    // Latency only: the result stands, the die is busy longer.
    nand_fault slow = fault(nand_op::program, R::ok);
    slow.latency_ns = 5000;
    a->add_fault(slow);
    nand_done d = a->program(2, 12, 1, 0, pattern(g, 2, 12, 0), 100);
    EXPECT_EQ(d.result, R::ok);
    EXPECT_EQ(d.done_ns, 5100u);
    a->clear_faults();
    EXPECT_EQ(a->program(2, 12, 1, 1, pattern(g, 2, 12, 1), 100).done_ns, 5100u); // waits for the die

    // A timed-out or hung program changed nothing: the page is still erased.
    nand_fault late = fault(nand_op::program, R::timeout, nand_fault::when::once);
    late.latency_ns = 300;
    a->add_fault(late);
    d = a->program(2, 13, 1, 0, pattern(g, 2, 13, 0), 6000);
    EXPECT_EQ(d.result, R::timeout);
    EXPECT_EQ(d.done_ns, 6300u);
    a->add_fault(fault(nand_op::program, R::hang, nand_fault::when::once));
    EXPECT_EQ(a->program(2, 13, 1, 0, pattern(g, 2, 13, 0), 7000).done_ns, ~0ull);
    EXPECT_EQ(rd(2, 13, 0), R::erased);
    EXPECT_EQ(prog(2, 13, 0), R::ok);
    EXPECT_EQ(a->program(3, 12, 1, 1, pattern(g, 3, 12, 1), 100).done_ns, 100u);
}

// A fault bound to a phase: operations in range while it is not live pass
// and neither spend a once fault nor count towards an nth.
TEST_P(nand, LiveFaultsMatchOnlyWhileLive)
{
    std::atomic<bool> on{false};
    nand_fault once =
        ranged(fault(nand_op::program, R::program_failed, nand_fault::when::once), 3, 1, 2);
    once.live = [&on] { return on.load(); };
    a->add_fault(once);
    EXPECT_EQ(prog(3, 1, 0), R::ok);
    on = true;
    EXPECT_EQ(prog(3, 3, 0), R::ok); // out of range, live or not
    EXPECT_EQ(prog(3, 1, 1), R::program_failed);
    EXPECT_EQ(prog(3, 2, 0), R::ok); // spent
    nand_fault nth = fault(nand_op::program, R::program_failed, nand_fault::when::every_nth, 2);
    nth.live = once.live;
    const int id = a->add_fault(nth);
    on = false;
    EXPECT_EQ(prog(3, 4, 0), R::ok);
    on = true;
    EXPECT_EQ(prog(3, 4, 1), R::ok);
    EXPECT_EQ(prog(3, 4, 2), R::program_failed);
    a->clear_fault(id);
}

TEST_P(nand, FaultsThatMeanNothingAreRefused)
{
    auto with = [](nand_fault f, auto change) {
        change(f);
        return f;
    };
    const struct {
        const char *name;
        nand_fault f;
        bool taken;
    } cases[] = {
        {"a program failing to erase", fault(nand_op::program, R::erase_failed), false},
        {"an erase failing to program", fault(nand_op::erase, R::program_failed), false},
        {"a program corrected", fault(nand_op::program, R::corrected), false},
        {"a read failing to erase", fault(nand_op::read, R::erase_failed), false},
        {"dead", fault(nand_op::read, R::dead), false},
        {"ok without latency", fault(nand_op::program, R::ok), false},
        {"a die not there", ranged(fault(nand_op::read, R::uncorrectable), 4, 0, ~0u), false},
        {"no blocks", ranged(fault(nand_op::read, R::uncorrectable), -1, 3, 2), false},
        {"no pages", ranged(fault(nand_op::read, R::uncorrectable), -1, 0, ~0u, 5, 4), false},
        {"every 0th", fault(nand_op::read, R::uncorrectable, nand_fault::when::every_nth, 0),
         false},
        {"slow", with(fault(nand_op::program, R::ok), [](nand_fault &f) { f.latency_ns = 1; }),
         true},
        {"a read of an erased page", fault(nand_op::read, R::erased), true},
        {"an erase timing out", fault(nand_op::erase, R::timeout), true},
        {"a program on a bad block", fault(nand_op::program, R::bad_block), true},
        {"the last die", ranged(fault(nand_op::read, R::uncorrectable), 3, 0, ~0u), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int id = a->add_fault(c.f);
        if (c.taken)
            EXPECT_GT(id, 0);
        else
            EXPECT_EQ(id, -EINVAL);
    }
}

// A part of a page costs a whole read (time, faults, count) but moves only
// its bytes; a peek moves bytes without an operation.
TEST_P(nand, PartOfAPageAndPeeks)
{
    nand_timing t;
    t.read_ns = 60;
    a->set_timing(t);
    ASSERT_EQ(prog(0, 2, 3), R::ok);
    ASSERT_EQ(prog(1, 2, 3), R::ok);
    ASSERT_EQ(prog(1, 2, 4), R::ok);
    a->add_fault(ranged(fault(nand_op::read, R::uncorrectable), 1, 2, 2, 4, 4));
    const std::vector<u8> whole = pattern(g, 0, 2, 3);
    const struct {
        const char *what;
        u32 die, page, off, len;
        R want;
        int fill; // -1: the stored bytes
    } cases[] = {
        {"first bytes", 0, 3, 0, 16, R::ok, -1},
        {"a row in the middle", 0, 3, 528, 528, R::ok, -1},
        {"to the last spare byte", 0, 3, 2 * 528 - 7, 7, R::ok, -1},
        {"erased", 0, 4, 528, 528, R::erased, 0xFF},
        {"fault", 1, 4, 0, 528, R::uncorrectable, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const nand_counters c0 = a->counters();
        std::vector<u8> buf(c.len + 2, 0x5A);
        nand_done d = a->read_part(c.die, 2, c.page, c.off, {buf.data() + 1, c.len}, 1000);
        EXPECT_EQ(d.result, c.want);
        EXPECT_GE(d.done_ns, 1060u);
        EXPECT_EQ(a->counters().reads - c0.reads, 1u);
        EXPECT_EQ(buf.front(), 0x5A); // nothing outside the part
        EXPECT_EQ(buf.back(), 0x5A);
        const std::vector<u8> want = c.fill < 0
                                         ? std::vector<u8>(whole.begin() + c.off,
                                                           whole.begin() + c.off + c.len)
                                         : std::vector<u8>(c.len, (u8)c.fill);
        if (c.die == 0) {
            EXPECT_EQ(std::vector<u8>(buf.begin() + 1, buf.end() - 1), want);
        }
        if (c.fill < 0) {
            EXPECT_EQ(a->counters().bytes_read - c0.bytes_read, c.len);
        }

        // The same bytes again from the register: nothing counted, no fault.
        std::vector<u8> again(c.len, 0x5A);
        const u64 faults = a->counters().faults_fired;
        a->peek(c.die, 2, c.page, c.off, again);
        EXPECT_EQ(a->counters().reads - c0.reads, 1u);
        EXPECT_EQ(a->counters().faults_fired, faults);
        if (c.die == 0) {
            EXPECT_EQ(again, want);
        }
    }
    // The page a fault hid is there for a peek; a part past the page is refused.
    std::vector<u8> row(528);
    a->peek(1, 2, 4, 528, row);
    const std::vector<u8> p4 = pattern(g, 1, 2, 4);
    EXPECT_EQ(row, std::vector<u8>(p4.begin() + 528, p4.end()));
    const u64 errs = a->counters().model_errors;
    EXPECT_EQ(a->read_part(0, 2, 3, 2 * 528 - 7, row, 0).result, R::uncorrectable);
    EXPECT_EQ(a->counters().model_errors, errs + 1);
    a->clear_faults();
}

// A fetch ahead is no operation: whatever it is asked (a page never
// programmed, past the page or the array), nothing is counted and every read
// after it finds what it would have found without it.
TEST_P(nand, FetchAheadChangesNothing)
{
    ASSERT_EQ(prog(0, 2, 3), R::ok);
    const struct {
        const char *what;
        u32 die, block, page, off, len;
    } cases[] = {
        {"a programmed row", 0, 2, 3, 528, 528},
        {"a page never programmed", 0, 2, 4, 0, 528},
        {"a block never written", 0, 7, 0, 0, 528},
        {"past the page", 0, 2, 3, 2 * 528 - 7, 4096},
        {"offset past the page", 0, 2, 3, 1u << 20, 528},
        {"no such die", g.dies, 2, 3, 0, 528},
        {"no such block", 0, g.blocks, 0, 0, 528},
        {"no such page", 0, 2, g.pages_per_block, 0, 528},
    };
    const nand_counters c0 = a->counters();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        a->prefetch(c.die, c.block, c.page, c.off, c.len);
    }
    EXPECT_EQ(a->counters().reads, c0.reads);
    EXPECT_EQ(a->counters().model_errors, c0.model_errors);
    EXPECT_TRUE(holds(0, 2, 3));
    // What was fetched ahead and never programmed reads erased, and can
    // still be programmed.
    std::vector<u8> row(528, 0);
    EXPECT_EQ(a->read_part(0, 2, 4, 0, row, 0).result, R::erased);
    EXPECT_EQ(row, std::vector<u8>(528, 0xFF));
    ASSERT_EQ(prog(0, 2, 4), R::ok);
    EXPECT_TRUE(holds(0, 2, 4));
    ASSERT_EQ(prog(0, 7, 0), R::ok);
    EXPECT_TRUE(holds(0, 7, 0));
}

TEST_P(nand, DiesRunInParallelOneDieSerially)
{
    nand_timing t;
    t.read_ns = 60, t.program_ns = 1000, t.erase_ns = 4000, t.transfer_ns_per_kib = 1024;
    a->set_timing(t);
    EXPECT_EQ(a->timing().erase_ns, 4000u);
    EXPECT_EQ(a->program(0, 0, 1, 0, pattern(g, 0, 0, 0), 0).done_ns, 1000u);
    EXPECT_EQ(a->program(1, 0, 1, 0, pattern(g, 1, 0, 0), 0).done_ns, 1000u);
    EXPECT_EQ(a->program(0, 0, 1, 1, pattern(g, 0, 0, 1), 0).done_ns, 2000u); // queued
    std::vector<u8> two(2 * g.page_bytes());
    EXPECT_EQ(a->read(0, 0, 2, 0, two, 500).done_ns, 2060u); // one op for both planes
    EXPECT_EQ(a->erase(1, 2, 2, 5000).done_ns, 9000u);        // idle die: starts when asked
    // Dies 0 and 2 share channel 0; die 1 has channel 1. 1 ns per byte.
    EXPECT_EQ(a->transfer(0, 1000, 0), 1000u);
    EXPECT_EQ(a->transfer(1, 1000, 0), 1000u);
    EXPECT_EQ(a->transfer(2, 1000, 0), 2000u);
    EXPECT_EQ(a->transfer(2, 10, 5000), 5010u);
}

// The host's rule, written as its cache applies it: the copies a completed
// program releases. Pages held while page n is in flight are the unstable ones.
TEST(nand_pairing, UnstablePagesMatchTheCacheReleaseRule)
{
    for (u32 ppb : {512u, 256u, 64u}) {
        std::set<u32> held;
        for (u32 w = 0; w < ppb; w++) {
            std::vector<u32> want(held.begin(), held.end());
            EXPECT_EQ(nand_unstable_pages(w, ppb), want) << "page " << w << " of " << ppb;
            EXPECT_LE(want.size(), 9u);
            held.insert(w);
            if (w >= 7 && (w - 7) % 4 == 0) {
                std::vector<u32> rel{w - 4, w - 5};
                if (w > 7)
                    rel.insert(rel.end(), {w - 10, w - 11});
                if (w == ppb - 1)
                    rel.insert(rel.end(), {w - 7, w - 6, w - 3, w - 2, w - 1, w});
                for (u32 r : rel)
                    held.erase(r);
            }
        }
        EXPECT_TRUE(held.empty()) << ppb;
    }
    EXPECT_EQ(nand_stabilizer_page(2, 512), 7u);
    EXPECT_EQ(nand_stabilizer_page(1, 512), 11u);
    EXPECT_EQ(nand_stabilizer_page(504, 512), 511u);
    EXPECT_EQ(nand_unstable_pages(11, 512), (std::vector<u32>{0, 1, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(nand_names, ResultNamesAreTheEnumerators)
{
    EXPECT_STREQ(nand_result_name(R::partly_erased), "partly_erased");
    EXPECT_STREQ(nand_result_name(R::program_failed), "program_failed");
    EXPECT_STREQ(nand_result_name(R::dead), "dead");
}

// ---------------------------------------------------------------- power cuts

// The program the cut comes with: finished by the hold-up, so the earlier
// pages of its block keep their data; with a failed hold-up, torn with the
// pages it could still disturb.
TEST_P(nand, CutAtTheNthProgramIsFinishedUnlessTheHoldUpFails)
{
    const u32 n = 11;
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "hold-up fails" : "hold-up works");
        a.reset();
        fs::remove_all(tmp.path);
        fs::create_directories(tmp.path);
        a = open_or_fail(g, dir());
        a->tear_programs_at_cut(fails);
        ASSERT_EQ(prog(3, 4, 0), R::ok); // another block of the same die
        int calls = 0;
        a->on_cut([&] { calls++; });
        a->cut_power_at(nand_op::program, n + 1);
        for (u32 p = 0; p < n; p++)
            ASSERT_EQ(prog(3, 6, p), R::ok);
        EXPECT_TRUE(a->powered());
        EXPECT_EQ(prog(3, 6, n), R::dead);
        EXPECT_FALSE(a->powered());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(a->last_cut().torn, fails ? 1u : 0u);
        EXPECT_EQ(prog(0, 0, 0), R::dead);
        EXPECT_EQ(rd(3, 4, 0), R::dead);
        EXPECT_EQ(a->erase(0, 0, 1, 0).result, R::dead);
        a->cut_power_now();
        EXPECT_EQ(calls, 1);

        std::vector<u32> unstable = nand_unstable_pages(n, g.pages_per_block);
        for (int pass = 0; pass < (GetParam() ? 2 : 1); pass++) {
            if (pass)
                reopen();
            else
                a->power_on();
            EXPECT_TRUE(a->powered());
            for (u32 p = 0; p <= n + 1; p++) {
                SCOPED_TRACE(p);
                bool torn = fails && (p == n || std::count(unstable.begin(), unstable.end(), p));
                if (p > n)
                    EXPECT_EQ(rd(3, 6, p), R::erased);
                else if (torn)
                    EXPECT_EQ(rd(3, 6, p), R::uncorrectable);
                else
                    EXPECT_TRUE(holds(3, 6, p));
            }
            EXPECT_TRUE(holds(3, 4, 0));
        }
        EXPECT_EQ(prog(3, 6, n), R::program_failed); // neither torn nor done is erased
    }
}

TEST_P(nand, CutDuringEraseLeavesThePlanesPartlyErased)
{
    ASSERT_EQ(prog(1, 0, 0), R::ok);
    ASSERT_EQ(prog(1, 1, 0), R::ok);
    ASSERT_EQ(prog(1, 2, 0), R::ok);
    a->cut_power_at(nand_op::erase, 1);
    EXPECT_EQ(a->erase(1, 0, 2, 0).result, R::dead);
    if (!GetParam())
        return;
    reopen();
    EXPECT_EQ(rd(1, 0, 0), R::partly_erased);
    EXPECT_EQ(rd(1, 1, 5), R::partly_erased);
    EXPECT_EQ(prog(1, 0, 3), R::program_failed);
    EXPECT_TRUE(holds(1, 2, 0));
    EXPECT_EQ(a->erase(1, 0, 2, 0).result, R::ok);
    EXPECT_EQ(rd(1, 0, 0), R::erased);
    EXPECT_EQ(a->block_info(1, 0).erase_count, 2u);
}

// Programs queued on four dies at once, each die starting a little later
// than the one before; the power goes at an instant of the clock or as a
// chosen program starts. On every die the program under way is finished by
// the hold-up (torn, with the pages it could still disturb, when the hold-up
// fails); those done before it read back; those queued behind it (or never
// asked for) are erased. The image holds the same.
TEST_P(nand, CutFinishesWhatEveryDieIsProgrammingAndUndoesWhatItHadQueued)
{
    ncx_test::manual_clock clk;
    constexpr u32 first = 12, queued = 6, block = 2;
    constexpr u64 prog_ns = 1000, stagger_ns = 300;
    const struct {
        const char *name;
        u64 cut_after_ns;       // cut_power_now this long after the start; 0: armed
        u32 cut_die, cut_index; // armed: the program of this die and queue index
        bool hold_up_fails;
    } cases[] = {
        {"now", 2500, 0, 0, false},
        {"at a program", 0, 2, 3, false},
        {"now, hold-up fails", 2500, 0, 0, true},
        {"at a program, hold-up fails", 0, 2, 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        a.reset();
        fs::remove_all(tmp.path);
        fs::create_directories(tmp.path);
        a = open_or_fail(g, dir());
        a->tear_programs_at_cut(c.hold_up_fails);
        // Pages below `first`, done long ago.
        for (u32 die = 0; die < 4; die++)
            for (u32 p = 0; p < first; p++)
                ASSERT_EQ(prog(die, block, p), R::ok);
        nand_timing t;
        t.program_ns = prog_ns;
        a->set_timing(t);
        const u64 t0 = plat::clock_now_ns();
        auto start = [&](u32 die) { return t0 + die * stagger_ns; };
        u64 at = 0;
        if (c.cut_after_ns) {
            std::vector<std::thread> th;
            for (u32 die = 0; die < 4; die++)
                th.emplace_back([&, die] {
                    for (u32 i = 0; i < queued; i++)
                        a->program(die, block, 1, first + i, pattern(g, die, block, first + i),
                                   start(die));
                });
            for (auto &x : th)
                x.join();
            plat::clock_advance_ns(c.cut_after_ns);
            at = t0 + c.cut_after_ns;
            a->cut_power_now();
        } else {
            // One die after the other per queue index; the cut comes with
            // the program of (cut_die, cut_index), when it starts.
            a->cut_power_at(nand_op::program, (u64)c.cut_index * 4 + c.cut_die + 1);
            at = start(c.cut_die) + c.cut_index * prog_ns;
            for (u32 i = 0; i < queued; i++)
                for (u32 die = 0; die < 4; die++) {
                    R r = a->program(die, block, 1, first + i, pattern(g, die, block, first + i),
                                     start(die))
                              .result;
                    EXPECT_EQ(r, i * 4 + die < c.cut_index * 4 + c.cut_die ? R::ok : R::dead);
                }
        }
        ASSERT_FALSE(a->powered());
        for (int pass = 0; pass < (GetParam() ? 2 : 1); pass++) {
            if (pass)
                reopen();
            else
                a->power_on();
            u32 torn_ops = 0, never = 0;
            for (u32 die = 0; die < 4; die++) {
                SCOPED_TRACE("die " + std::to_string(die));
                // The queue index under way at the cut, if any.
                int flying = -1;
                u32 ran = c.cut_after_ns ? queued : c.cut_index + (die < c.cut_die ? 1 : 0);
                for (u32 i = 0; i < ran; i++) {
                    u64 b = start(die) + i * prog_ns;
                    if (b <= at && at < b + prog_ns) flying = (int)i;
                    never += b > at;
                }
                if (!c.cut_after_ns && die == c.cut_die) flying = (int)c.cut_index, ran++;
                ASSERT_GE(flying, 0); // every die was busy
                torn_ops += c.hold_up_fails;
                const u32 cut_page = first + (u32)flying;
                std::vector<u32> unstable = nand_unstable_pages(cut_page, g.pages_per_block);
                for (u32 p = 0; p < first + queued; p++) {
                    SCOPED_TRACE("page " + std::to_string(p));
                    if (p > cut_page)
                        EXPECT_EQ(rd(die, block, p), R::erased);
                    else if (c.hold_up_fails &&
                             (p == cut_page || std::count(unstable.begin(), unstable.end(), p)))
                        EXPECT_EQ(rd(die, block, p), R::uncorrectable);
                    else
                        EXPECT_TRUE(holds(die, block, p));
                }
            }
            if (!pass) {
                EXPECT_EQ(a->last_cut().torn, torn_ops);
                EXPECT_EQ(a->last_cut().never_started, never);
                EXPECT_EQ(a->last_cut().at.empty(), c.cut_after_ns != 0);
            }
        }
        a->set_timing({});
    }
}

// Erases in a die's queue: one under way is torn (partly erased) while a
// program under way on another die is finished, one not started never
// happens, and a program queued behind it finds the block as it was (in a
// file, the page data it wrote over is put back).
TEST_P(nand, CutUndoesAnEraseNotStartedAndWhatCameAfterIt)
{
    ncx_test::manual_clock clk;
    for (u32 b : {8u, 10u})
        for (u32 p = 0; p < 3; p++)
            ASSERT_EQ(prog(1, b, p, 4), R::ok);
    nand_timing t;
    t.program_ns = 1000, t.erase_ns = 4000;
    a->set_timing(t);
    const u64 now = plat::clock_now_ns();
    // Die 1: program 4/0 [0, 1000), erase 8 [1000, 5000), program 8/0 [5000, 6000).
    EXPECT_EQ(a->program(1, 4, 1, 0, pattern(g, 1, 4, 0), now).done_ns, now + 1000);
    EXPECT_EQ(a->erase(1, 8, 1, now).done_ns, now + 5000);
    EXPECT_EQ(a->program(1, 8, 1, 0, pattern(g, 1, 8, 0, 1, 9), now).done_ns, now + 6000);
    // Die 3: erase 10 [0, 4000), under way at the cut.
    ASSERT_EQ(prog(3, 10, 0), R::ok);
    EXPECT_EQ(a->erase(3, 10, 1, now).done_ns, now + 4000);
    plat::clock_advance_ns(500);
    a->cut_power_now();
    EXPECT_EQ(a->last_cut().torn, 1u);
    EXPECT_EQ(a->last_cut().never_started, 2u);
    for (int pass = 0; pass < (GetParam() ? 2 : 1); pass++) {
        if (pass)
            reopen();
        else
            a->power_on();
        EXPECT_TRUE(holds(1, 4, 0));
        for (u32 p = 0; p < 3; p++)
            EXPECT_TRUE(holds(1, 8, p, 4)) << p;
        EXPECT_EQ(rd(1, 8, 3), R::erased);
        EXPECT_EQ(a->block_info(1, 8).erase_count, 0u);
        EXPECT_EQ(rd(3, 10, 0), R::partly_erased);
        EXPECT_TRUE(holds(1, 10, 0, 4));
    }
    // The erase is whole once done again.
    a->set_timing({});
    EXPECT_EQ(a->erase(3, 10, 1, 0).result, R::ok);
    EXPECT_EQ(rd(3, 10, 0), R::erased);
}

// ---------------------------------------------------------------- image files

// Nothing waits for a close: a process killed right after its operations
// leaves them all in the image.
TEST(nand_image, AKilledProcessLeavesEveryCompletedOperation)
{
    temp_dir tmp;
    nand_geometry g = small_geo();
    open_or_fail(g, tmp.card());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string why;
        auto a = nand_array::open(g, tmp.card(), nullptr, &why);
        if (!a)
            _exit(1);
        for (u32 p = 0; p < 5; p++)
            a->program(1, 2, 1, p, pattern(g, 1, 2, p), 0);
        a->program(1, 4, 1, 0, pattern(g, 1, 4, 0), 0);
        a->erase(1, 4, 1, 0);
        a->mark_grown_bad(3, 3);
        kill(getpid(), SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    auto a = open_or_fail(g, tmp.card());
    std::vector<u8> buf(g.page_bytes());
    for (u32 p = 0; p < 5; p++) {
        EXPECT_EQ(a->read(1, 2, 1, p, buf, 0).result, R::ok);
        EXPECT_EQ(buf, pattern(g, 1, 2, p));
    }
    EXPECT_EQ(a->read(1, 4, 1, 0, buf, 0).result, R::erased);
    EXPECT_EQ(a->block_info(1, 4).erase_count, 1u);
    EXPECT_TRUE(a->block_info(3, 3).grown_bad);
    // A page this process programs is read another way than the earlier
    // process's pages of the same block: both come back exact.
    a->program(1, 2, 1, 5, pattern(g, 1, 2, 5), 0);
    for (u32 p = 0; p < 6; p++) {
        EXPECT_EQ(a->read(1, 2, 1, p, buf, 0).result, R::ok);
        EXPECT_EQ(buf, pattern(g, 1, 2, p)) << p;
    }
}

// Far more pages than the cache holds, written, read in other orders, in
// part, erased and written again, and read by the next process: each read
// gives what was last programmed there.
TEST(nand_image, PagesBeyondTheCacheReadBackExact)
{
    temp_dir tmp;
    nand_geometry g = small_geo();
    const u32 blocks = 6, pages = 20;
    auto a = open_or_fail(g, tmp.card());
    std::vector<u8> buf(g.page_bytes()), part(100);
    auto seed_of = [](u32 b) { return (u8)(b % 2 ? 7 : 0); };
    for (u32 b = 0; b < blocks; b++)
        for (u32 p = 0; p < pages; p++)
            ASSERT_EQ(a->program(2, b, 1, p, pattern(g, 2, b, p, 1, seed_of(b)), 0).result, R::ok);
    auto check = [&](nand_array &x, bool again) {
        for (u32 n = blocks * pages; n-- > 0;) {
            const u32 b = n / pages, p = n % pages;
            const u8 seed = again && b == 0 ? 5 : seed_of(b);
            if (again && b == 0 && p >= 3) {
                EXPECT_EQ(x.read(2, b, 1, p, buf, 0).result, R::erased) << b << "/" << p;
                continue;
            }
            std::vector<u8> want = pattern(g, 2, b, p, 1, seed);
            ASSERT_EQ(x.read(2, b, 1, p, buf, 0).result, R::ok) << b << "/" << p;
            EXPECT_EQ(buf, want) << b << "/" << p;
            ASSERT_EQ(x.read_part(2, b, p, 300, part, 0).result, R::ok);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 300)) << b << "/" << p;
            x.peek(2, b, p, 17, part);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 17)) << b << "/" << p;
        }
    };
    check(*a, false);
    // Block 0 was read last: the erase finds its pages in memory.
    ASSERT_EQ(a->erase(2, 0, 1, 0).result, R::ok);
    for (u32 p = 0; p < 3; p++)
        ASSERT_EQ(a->program(2, 0, 1, p, pattern(g, 2, 0, p, 1, 5), 0).result, R::ok);
    check(*a, true);
    a.reset();
    check(*open_or_fail(g, tmp.card()), true);
}

// The cache is shared by the dies and a page read from the file comes in
// at its second miss: however a page was read before an erase and a new
// program (not at all, once in part, in part twice, whole, by a peek), and
// whether another die's reads pushed it out meanwhile, every read after
// gives the new bytes, and so does the next process.
TEST(nand_image, ReadsAfterAnEraseAndProgramGiveTheNewBytes)
{
    enum class how : u8 { none, part_once, part_twice, whole_twice, peeks };
    const struct {
        const char *what;
        how before;
        bool churn; // another die reads more pages than the cache holds
    } cases[] = {
        {"never read", how::none, false},
        {"read in part once", how::part_once, false},
        {"read in part twice", how::part_twice, false},
        {"read whole twice", how::whole_twice, false},
        {"peeked", how::peeks, false},
        {"read in part once, pushed out", how::part_once, true},
        {"read whole twice, pushed out", how::whole_twice, true},
    };
    const nand_geometry g = small_geo();
    const u32 pb = g.page_bytes();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir tmp;
        std::string why;
        // Room for two pages of all the dies together.
        auto a = nand_array::open(g, tmp.card(), nullptr, &why, 2ull * (pb + 256));
        ASSERT_TRUE(a) << why;
        std::vector<u8> buf(pb), part(300);
        auto reads = [&](how h, u8 seed) {
            const std::vector<u8> want = pattern(g, 1, 3, 2, 1, seed);
            const int n = h == how::none ? 0 : h == how::part_once ? 1 : 2;
            for (int i = 0; i < n; i++) {
                if (h == how::whole_twice) {
                    ASSERT_EQ(a->read(1, 3, 1, 2, buf, 0).result, R::ok);
                    EXPECT_EQ(buf, want);
                } else if (h == how::peeks) {
                    a->peek(1, 3, 2, 500 + i, part);
                    EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 500 + i));
                } else {
                    ASSERT_EQ(a->read_part(1, 3, 2, 100 * i, part, 0).result, R::ok);
                    EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 100 * i));
                }
            }
        };
        // The same block and pages on another die.
        auto churn = [&] {
            for (int round = 0; round < 2; round++)
                for (u32 p = 0; p < 4; p++) {
                    ASSERT_EQ(a->read(2, 3, 1, p, buf, 0).result, R::ok);
                    EXPECT_EQ(buf, pattern(g, 2, 3, p));
                }
        };
        for (u32 p = 0; p < 4; p++)
            ASSERT_EQ(a->program(2, 3, 1, p, pattern(g, 2, 3, p), 0).result, R::ok);
        for (u32 p = 0; p <= 2; p++)
            ASSERT_EQ(a->program(1, 3, 1, p, pattern(g, 1, 3, p), 0).result, R::ok);
        // What the program left in memory is gone after a reopen.
        a.reset();
        a = nand_array::open(g, tmp.card(), nullptr, &why, 2ull * (pb + 256));
        ASSERT_TRUE(a) << why;
        reads(c.before, 0);
        if (c.churn) churn();
        ASSERT_EQ(a->erase(1, 3, 1, 0).result, R::ok);
        EXPECT_EQ(a->read_part(1, 3, 2, 0, part, 0).result, R::erased);
        EXPECT_EQ(part, std::vector<u8>(part.size(), 0xFF));
        for (u32 p = 0; p <= 2; p++)
            ASSERT_EQ(a->program(1, 3, 1, p, pattern(g, 1, 3, p, 1, 9), 0).result, R::ok);
        if (c.churn) churn();
        reads(how::part_twice, 9);
        reads(how::whole_twice, 9);
        reads(how::peeks, 9);
        a.reset();
        a = nand_array::open(g, tmp.card(), nullptr, &why, 2ull * (pb + 256));
        ASSERT_TRUE(a) << why;
        reads(how::part_twice, 9);
        reads(how::whole_twice, 9);
    }
}

size_t resident_bytes()
{
    std::ifstream f("/proc/self/statm");
    size_t total = 0, resident = 0;
    f >> total >> resident;
    return resident * (size_t)sysconf(_SC_PAGESIZE);
}

// Written and read again well past the cache, the process holds about the
// cache, not what was written.
TEST(nand_image, MemoryStaysWithinTheCache)
{
    temp_dir tmp;
    nand_geometry g;
    g.channels = 2, g.dies = 8, g.planes = 1, g.blocks = 32, g.pages_per_block = 32;
    g.sectors_per_page = 16;
    const u64 cache = 2ull << 20;
    std::string why;
    auto a = nand_array::open(g, tmp.card(), nullptr, &why, cache);
    ASSERT_TRUE(a) << why;
    std::vector<u8> page(g.page_bytes()), back(g.page_bytes());
    const size_t before = resident_bytes();
    u64 written = 0;
    for (u32 b = 0; b < g.blocks; b++)
        for (u32 p = 0; p < g.pages_per_block; p++)
            for (u32 die = 0; die < g.dies; die++) {
                memset(page.data(), (int)(b * 7 + p + die), page.size());
                ASSERT_EQ(a->program(die, b, 1, p, page, 0).result, R::ok);
                written += page.size();
            }
    for (int round = 0; round < 2; round++)
        for (u32 b = 0; b < g.blocks; b++)
            for (u32 p = 0; p < g.pages_per_block; p++)
                for (u32 die = 0; die < g.dies; die++) {
                    ASSERT_EQ(a->read(die, b, 1, p, back, 0).result, R::ok);
                    ASSERT_EQ(back[g.page_bytes() - 1], (u8)(b * 7 + p + die));
                }
    ASSERT_GT(written, 60ull << 20);
    // Kept pages would be all that was written; the room is the sanitizers'
    // (their shadow and allocator take a third of it under ThreadSanitizer).
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), written / 2);
}

TEST(nand_image, OtherGeometryUseAndSymlinksAreRefused)
{
    temp_dir tmp;
    nand_geometry g = small_geo();
    open_or_fail(g, tmp.card());
    std::string why;
    nand_geometry other = g;
    other.blocks = 32;
    EXPECT_FALSE(nand_array::open(other, tmp.card(), nullptr, &why));
    EXPECT_NE(why.find("geometry"), std::string::npos) << why;
    EXPECT_NE(why.find("32 blocks"), std::string::npos) << why;
    auto first = open_or_fail(g, tmp.card());
    EXPECT_FALSE(nand_array::open(g, tmp.card(), nullptr, &why));
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    // The refusal names the holder, to be traced when it is not this card.
    EXPECT_NE(why.find("held by process " + std::to_string(getpid())), std::string::npos) << why;
    first.reset();

    for (const char *name : {"nand.dat", "nand.blk"}) {
        SCOPED_TRACE(name);
        temp_dir t2;
        open_or_fail(g, t2.card());
        fs::path f = fs::path(t2.card()) / name, moved = t2.path / name;
        fs::rename(f, moved);
        fs::create_symlink(moved, f);
        why.clear();
        EXPECT_FALSE(nand_array::open(g, t2.card(), nullptr, &why));
        EXPECT_FALSE(why.empty());
    }

    // Geometries no card has, in memory or not.
    for (auto bad : {&nand_geometry::dies, &nand_geometry::blocks, &nand_geometry::pages_per_block}) {
        nand_geometry z = g;
        z.*bad = 0;
        EXPECT_FALSE(nand_array::open(z, "", nullptr, &why));
    }
    nand_geometry huge = g;
    huge.sectors_per_page = 2000;
    EXPECT_FALSE(nand_array::open(huge, "", nullptr, &why));
    huge = g;
    huge.dies = huge.blocks = huge.pages_per_block = 1u << 31;
    EXPECT_FALSE(nand_array::open(huge, tmp.card() + "x", nullptr, &why));
    EXPECT_NE(why.find("impossible"), std::string::npos) << why;

    // A creation that ended before anything was recorded is finished.
    temp_dir t4;
    fs::create_directories(t4.card());
    { std::ofstream(fs::path(t4.card()) / "nand.blk"); }
    EXPECT_TRUE(open_or_fail(g, t4.card()));

    // Data without its records is not taken for a new card; a data file
    // that holds nothing is (its records were not in place yet).
    temp_dir t3;
    open_or_fail(g, t3.card())->program(0, 0, 1, 0, pattern(g, 0, 0, 0), 0);
    fs::remove(fs::path(t3.card()) / "nand.blk");
    EXPECT_FALSE(nand_array::open(g, t3.card(), nullptr, &why));
    EXPECT_NE(why.find("nand.dat exists without"), std::string::npos) << why;
    temp_dir t5;
    open_or_fail(g, t5.card());
    fs::remove(fs::path(t5.card()) / "nand.blk");
    EXPECT_TRUE(open_or_fail(g, t5.card()));
}

TEST(nand_image, FullSizeCardIsSparse)
{
    temp_dir tmp;
    nand_geometry g;
    g.channels = 16, g.dies = 48, g.planes = 2, g.blocks = 4096, g.pages_per_block = 256;
    g.sectors_per_page = 32;
    std::vector<u8> page = pattern(g, 47, 4095, 255);
    {
        auto a = open_or_fail(g, tmp.card(), [](u32, u32 b) { return b == 17; });
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->block_info(30, 17).factory_bad);
        ASSERT_EQ(a->program(47, 4095, 1, 255, page, 0).result, R::ok);
    }
    auto a = open_or_fail(g, tmp.card());
    ASSERT_TRUE(a);
    std::vector<u8> buf(g.page_bytes());
    EXPECT_EQ(a->read(47, 4095, 1, 255, buf, 0).result, R::ok);
    EXPECT_EQ(buf, page);
    EXPECT_EQ(a->read(0, 0, 1, 0, buf, 0).result, R::erased);
    // The data file takes room only for what was written; the block records
    // have theirs reserved (a few bytes per block).
    struct stat dat, blk;
    ASSERT_EQ(stat((fs::path(tmp.card()) / "nand.dat").c_str(), &dat), 0);
    ASSERT_EQ(stat((fs::path(tmp.card()) / "nand.blk").c_str(), &blk), 0);
    EXPECT_GE((u64)dat.st_size, 48ull * 4096 * 256 * g.page_bytes()); // about 790 GiB
    EXPECT_LT((u64)dat.st_blocks * 512, 1ull << 20);
    EXPECT_LT((u64)blk.st_size, 48ull * 4096 * 128);
}

// A host disk that takes no more data fails the program as a failing die
// would: the page then reads as a failed program's (never as erased or as
// older data), and the array works on once there is room again.
TEST(nand_image, AWriteTheHostDiskRefusesFailsOnlyThatProgram)
{
    struct no_room {
        explicit no_room(int e) { image_write_error() = e; }
        ~no_room() { image_write_error() = 0; }
    };
    for (int err : {ENOSPC, EIO, EFBIG}) {
        SCOPED_TRACE(err);
        temp_dir tmp;
        nand_geometry g = small_geo();
        auto a = open_or_fail(g, tmp.card());
        ASSERT_EQ(a->program(1, 3, 1, 0, pattern(g, 1, 3, 0), 0).result, R::ok);
        {
            no_room full(err);
            EXPECT_EQ(a->program(1, 3, 1, 1, pattern(g, 1, 3, 1), 0).result, R::program_failed);
            EXPECT_EQ(a->program(1, 6, 2, 0, pattern(g, 1, 6, 0, 2), 0).result, R::program_failed);
        }
        ASSERT_EQ(a->program(1, 3, 1, 2, pattern(g, 1, 3, 2), 0).result, R::ok);
        std::vector<u8> buf(g.page_bytes());
        for (int pass = 0; pass < 2; pass++) {
            for (u32 p : {0u, 2u}) {
                ASSERT_EQ(a->read(1, 3, 1, p, buf, 0).result, R::ok) << pass << "/" << p;
                EXPECT_EQ(buf, pattern(g, 1, 3, p)) << pass << "/" << p;
            }
            EXPECT_EQ(a->read(1, 3, 1, 1, buf, 0).result, R::uncorrectable) << pass;
            for (u32 b : {6u, 7u})
                EXPECT_EQ(a->read(1, b, 1, 0, buf, 0).result, R::uncorrectable) << pass << "/" << b;
            a.reset();
            a = open_or_fail(g, tmp.card());
        }
    }
}

// Erased blocks give their disk room back in batches and at close; a block
// programmed again in between keeps its new data through both.
TEST(nand_image, ErasedRoomIsGivenBackAndReprogrammedDataKept)
{
    temp_dir tmp;
    nand_geometry g;
    g.channels = 1, g.dies = 1, g.planes = 1, g.blocks = 120, g.pages_per_block = 4;
    g.sectors_per_page = 8;
    const u32 used = 100;
    auto again = [](u32 b) { return b % 3 == 0; };
    auto dat_bytes = [&] {
        struct stat st;
        EXPECT_EQ(stat((fs::path(tmp.card()) / "nand.dat").c_str(), &st), 0);
        return (u64)st.st_blocks * 512;
    };
    std::vector<u8> buf(g.page_bytes());
    u64 full = 0;
    {
        auto a = open_or_fail(g, tmp.card());
        for (u32 b = 0; b < used; b++)
            for (u32 p = 0; p < g.pages_per_block; p++)
                ASSERT_EQ(a->program(0, b, 1, p, pattern(g, 0, b, p), 0).result, R::ok);
        full = dat_bytes();
        for (u32 b = 0; b < used; b++) {
            ASSERT_EQ(a->erase(0, b, 1, 0).result, R::ok);
            if (b == 10) {
                ASSERT_EQ(a->erase(0, b, 1, 0).result, R::ok);
            }
            if (again(b)) {
                ASSERT_EQ(a->program(0, b, 1, 0, pattern(g, 0, b, 0, 1, 9), 0).result, R::ok);
            }
        }
        // Most of the room is back before the close.
        EXPECT_LT(dat_bytes(), full / 2);
        for (u32 b = 0; b < used; b += 7) {
            EXPECT_EQ(a->read(0, b, 1, 0, buf, 0).result, again(b) ? R::ok : R::erased) << b;
            if (again(b)) {
                EXPECT_EQ(buf, pattern(g, 0, b, 0, 1, 9)) << b;
            }
        }
    }
    // What is left is about the pages programmed again: one in 12.
    EXPECT_LT(dat_bytes(), full / 4);
    auto a = open_or_fail(g, tmp.card());
    for (u32 b = 0; b < g.blocks; b++)
        for (u32 p = 0; p < 2; p++) {
            bool data = again(b) && b < used && p == 0;
            ASSERT_EQ(a->read(0, b, 1, p, buf, 0).result, data ? R::ok : R::erased) << b;
            if (data) {
                ASSERT_EQ(buf, pattern(g, 0, b, 0, 1, 9)) << b;
            }
        }
    EXPECT_EQ(a->block_info(0, 10).erase_count, 2u);
}

TEST(nand_threads, ManyThreadsOnSharedDies)
{
    nand_geometry g = small_geo();
    for (bool file : {false, true}) {
        temp_dir tmp;
        auto a = open_or_fail(g, file ? tmp.card() : "");
        std::atomic<int> bad{0};
        std::vector<std::thread> th;
        // Two threads per die, each on its own blocks.
        for (u32 t = 0; t < 8; t++)
            th.emplace_back([&, t] {
                u32 die = t % g.dies, b0 = t / g.dies * 8;
                std::vector<u8> buf(g.page_bytes());
                for (u32 b = b0; b < b0 + 8; b++) {
                    a->erase(die, b, 1, 0);
                    for (u32 p = 0; p < g.pages_per_block; p++)
                        bad += a->program(die, b, 1, p, pattern(g, die, b, p), 0).result != R::ok;
                    for (u32 p = 0; p < g.pages_per_block; p++)
                        bad += a->read(die, b, 1, p, buf, 0).result != R::ok ||
                               buf != pattern(g, die, b, p);
                }
            });
        for (auto &x : th)
            x.join();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(a->counters().programs, 8u * 8 * g.pages_per_block);
    }
}

// A cut from one thread while others work: every operation either completed
// before the cut or reports dead, and of those only the program the cut came
// with (finished by the hold-up) reads back.
TEST(nand_threads, CutWhileOthersWork)
{
    nand_geometry g = small_geo();
    temp_dir tmp;
    auto a = open_or_fail(g, tmp.card());
    std::atomic<int> cuts{0};
    a->on_cut([&] { cuts++; });
    a->cut_power_at(nand_op::program, 100);
    std::vector<std::vector<R>> got(4);
    std::vector<std::thread> th;
    for (u32 die = 0; die < 4; die++)
        th.emplace_back([&, die] {
            for (u32 p = 0; p < g.pages_per_block; p++)
                got[die].push_back(a->program(die, 0, 1, p, pattern(g, die, 0, p), 0).result);
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(cuts, 1);
    a.reset();
    a = open_or_fail(g, tmp.card());
    u32 finished = 0;
    for (u32 die = 0; die < 4; die++) {
        auto first_dead = std::find(got[die].begin(), got[die].end(), R::dead);
        EXPECT_TRUE(std::all_of(first_dead, got[die].end(), [](R r) { return r == R::dead; }));
        u32 live = (u32)(first_dead - got[die].begin());
        std::vector<u8> buf(g.page_bytes());
        for (u32 p = live; p < g.pages_per_block; p++)
            if (a->read(die, 0, 1, p, buf, 0).result == R::ok) {
                EXPECT_EQ(p, live) << die;
                EXPECT_EQ(buf, pattern(g, die, 0, p)) << die;
                finished++;
            }
    }
    EXPECT_EQ(finished, 1u);
}

} // namespace
