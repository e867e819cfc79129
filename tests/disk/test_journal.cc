#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "io_load.h"
#include "journal.h"

namespace
{
using ncxdisk::block_verdict;
using ncxdisk::journal_kind;
using ncxdisk::SECTOR;

struct rec {
    journal_kind kind;
    u64 lba;
    u32 blocks;
    u64 gen;
};

ncxdisk::journal_index index_of(const std::vector<rec> &recs)
{
    ncxdisk::journal_index ix;
    std::vector<ncxdisk::journal_rec> raw;
    char path[] = "/tmp/ncx_journal_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    {
        ncxdisk::journal_writer w;
        EXPECT_EQ(w.open(path), 0);
        for (const rec &r : recs)
            EXPECT_EQ(w.record(r.kind, r.lba, r.blocks, r.gen), 0);
        EXPECT_EQ(w.sync(), 0);
    }
    EXPECT_EQ(ncxdisk::journal_load(path, &ix), 0);
    unlink(path);
    return ix;
}

// What a block reads back as.
enum class holds { zeros, gen, gen_other_lba, torn, garbage };

struct classify_case {
    const char *name;
    std::vector<rec> journal;
    holds what;
    u64 gen; // for gen, gen_other_lba, torn
    block_verdict want;
};

constexpr u64 L = 40;
constexpr auto S = journal_kind::submit;
constexpr auto A = journal_kind::ack;

TEST(journal_classify, table)
{
    const classify_case cases[] = {
        {"acked and read back", {{S, L, 1, 5}, {A, L, 1, 5}}, holds::gen, 5, block_verdict::intact},
        {"acked within a multi-block write",
         {{S, L - 3, 8, 5}, {A, L - 3, 8, 5}},
         holds::gen,
         5,
         block_verdict::intact},
        {"older generation after an ack",
         {{S, L, 1, 5}, {A, L, 1, 5}, {S, L, 1, 9}, {A, L, 1, 9}},
         holds::gen,
         5,
         block_verdict::lost},
        {"unwritten after an ack",
         {{S, L, 1, 5}, {A, L, 1, 5}},
         holds::zeros,
         0,
         block_verdict::lost},
        {"in flight, new landed",
         {{S, L, 1, 5}, {A, L, 1, 5}, {S, L, 1, 9}},
         holds::gen,
         9,
         block_verdict::in_flight_new},
        {"in flight, old kept",
         {{S, L, 1, 5}, {A, L, 1, 5}, {S, L, 1, 9}},
         holds::gen,
         5,
         block_verdict::in_flight_old},
        {"first write in flight, never landed",
         {{S, L, 1, 9}},
         holds::zeros,
         0,
         block_verdict::in_flight_old},
        {"first write in flight, data from before the journal",
         {{S, L, 1, 9}},
         holds::gen,
         3,
         block_verdict::in_flight_old},
        {"in flight at an earlier cut, then overwritten and acked",
         {{S, L, 1, 5}, {S, L, 1, 9}, {A, L, 1, 9}},
         holds::gen,
         5,
         block_verdict::lost},
        {"a generation never sent here",
         {{S, L, 1, 5}, {A, L, 1, 5}},
         holds::gen,
         7,
         block_verdict::corrupt},
        {"another block's data",
         {{S, L, 1, 5}, {A, L, 1, 5}},
         holds::gen_other_lba,
         5,
         block_verdict::corrupt},
        {"torn in flight",
         {{S, L, 1, 5}, {A, L, 1, 5}, {S, L, 1, 9}},
         holds::torn,
         9,
         block_verdict::corrupt},
        {"never stamped", {{S, L, 1, 5}, {A, L, 1, 5}}, holds::garbage, 0, block_verdict::corrupt},
    };
    for (const classify_case &c : cases) {
        SCOPED_TRACE(c.name);
        const ncxdisk::journal_index ix = index_of(c.journal);
        ASSERT_TRUE(ix.lbas.count(L));
        u8 b[SECTOR] = {};
        switch (c.what) {
        case holds::zeros:
            break;
        case holds::gen:
            ncxdisk::stamp_fill(b, L, c.gen);
            break;
        case holds::gen_other_lba:
            ncxdisk::stamp_fill(b, L + 1, c.gen);
            break;
        case holds::torn: {
            // The first half of the new block over the old one.
            u8 old[SECTOR];
            ncxdisk::stamp_fill(old, L, 5);
            ncxdisk::stamp_fill(b, L, c.gen);
            memcpy(b + SECTOR / 2, old + SECTOR / 2, SECTOR / 2);
            break;
        }
        case holds::garbage:
            memset(b, 0x5a, sizeof(b));
            break;
        }
        std::string why;
        EXPECT_EQ(ncxdisk::journal_classify(ix.lbas.at(L), L, b, &why), c.want)
            << ncxdisk::verdict_text(ncxdisk::journal_classify(ix.lbas.at(L), L, b, &why));
        const bool failure = c.want == block_verdict::lost || c.want == block_verdict::corrupt;
        EXPECT_EQ(why.empty(), !failure) << why;
    }
}

// A disk in memory the check reads through its reader.
struct fake_disk {
    std::map<u64, std::vector<u8>> blocks;
    std::set<u64> bad; // reads covering these fail
    void put(u64 lba, u64 gen)
    {
        std::vector<u8> &b = blocks[lba];
        b.assign(SECTOR, 0);
        ncxdisk::stamp_fill(b.data(), lba, gen);
    }
    int read(u64 lba, u32 count, u8 *buf) const
    {
        for (u32 i = 0; i < count; i++) {
            if (bad.count(lba + i)) return -EIO;
            auto it = blocks.find(lba + i);
            if (it == blocks.end())
                memset(buf + i * SECTOR, 0, SECTOR);
            else
                memcpy(buf + i * SECTOR, it->second.data(), SECTOR);
        }
        return 0;
    }
};

TEST(journal_check, every_block_read_and_counted)
{
    // 300 blocks acked at generation 2 (more than one read's run), 8 more
    // at 1000 with the first four then rewritten in flight; a far block.
    std::vector<rec> j = {{S, 0, 300, 2},  {A, 0, 300, 2},  {S, 1000, 8, 3}, {A, 1000, 8, 3},
                          {S, 1000, 4, 4}, {S, 5000, 1, 6}, {A, 5000, 1, 6}};
    const ncxdisk::journal_index ix = index_of(j);
    fake_disk d;
    for (u64 l = 0; l < 300; l++)
        d.put(l, 2);
    d.blocks.erase(7); // lost: unwritten
    d.put(8, 1);       // lost: older
    d.put(9, 2);       // another block's data below
    ncxdisk::stamp_fill(d.blocks[9].data(), 10, 2);
    for (u64 l = 1000; l < 1008; l++)
        d.put(l, 3);
    d.put(1000, 4); // the in-flight write landed on one block
    d.bad.insert(5000);
    ncxdisk::journal_tally t;
    ncxdisk::journal_check(
        ix, [&](u64 lba, u32 n, u8 *buf) { return d.read(lba, n, buf); }, &t);
    EXPECT_EQ(t.records, j.size());
    EXPECT_EQ(t.blocks, 309u);
    EXPECT_EQ(t.of(block_verdict::intact), 297u + 4u);
    EXPECT_EQ(t.of(block_verdict::in_flight_new), 1u);
    EXPECT_EQ(t.of(block_verdict::in_flight_old), 3u);
    EXPECT_EQ(t.of(block_verdict::lost), 2u);
    EXPECT_EQ(t.of(block_verdict::corrupt), 1u);
    EXPECT_EQ(t.of(block_verdict::unreadable), 1u);
    EXPECT_EQ(t.failures(), 4u);
    ASSERT_EQ(t.problems.size(), 4u);
    EXPECT_EQ(t.problems[0].rfind("lba 7: lost", 0), 0u) << t.problems[0];
    EXPECT_EQ(t.problems[3].rfind("lba 5000: unreadable", 0), 0u) << t.problems[3];
}

// Reads at depth must say what reads one block at a time say: the same
// tally and the same problem lines in LBA order, whichever thread read
// which run, and a run with an unreadable block in it keeps its good ones.
TEST(journal_check, parallel_reads_same_as_one_at_a_time)
{
    const std::pair<u64, u32> extents[] = {{0, 700}, {800, 5}, {1000, 1300}, {4000, 1}, {4100, 64}};
    std::vector<rec> j;
    for (auto [l, n] : extents) {
        j.push_back({S, l, n, 2});
        j.push_back({A, l, n, 2});
    }
    j.push_back({S, 1000, 40, 3}); // in flight at the cut
    const ncxdisk::journal_index ix = index_of(j);
    fake_disk d;
    for (auto [l, n] : extents)
        for (u64 x = l; x < l + n; x++)
            d.put(x, 2);
    for (u64 x = 1000; x < 1040; x += 2)
        d.put(x, 3); // half of the in-flight write landed
    for (u64 x = 3; x < 4200; x += 61) {
        if (x % 2)
            d.put(x, 1); // lost: an older generation
        else
            d.blocks.erase(x); // lost: unwritten
    }
    for (u64 x = 17; x < 4200; x += 53) {
        d.put(x, 7); // corrupt: never sent here
        if (x % 2 == 0) ncxdisk::stamp_fill(d.blocks[x].data(), x + 1, 2); // another block's
    }
    for (u64 x = 29; x < 4200; x += 71)
        d.bad.insert(x);
    const auto check = [&](ncxdisk::check_options o) {
        ncxdisk::journal_tally t;
        ncxdisk::journal_check(
            ix, [&](u64 lba, u32 n, u8 *buf) { return d.read(lba, n, buf); }, &t, o);
        return t;
    };
    const ncxdisk::journal_tally one = check({1, 1});
    EXPECT_EQ(one.blocks, ix.lbas.size());
    for (block_verdict v : {block_verdict::lost, block_verdict::corrupt, block_verdict::unreadable})
        EXPECT_GT(one.of(v), 8u) << ncxdisk::verdict_text(v); // more than the lines shown
    EXPECT_GT(one.of(block_verdict::in_flight_new), 0u);
    EXPECT_GT(one.of(block_verdict::in_flight_old), 0u);
    ASSERT_EQ(one.problems.size(), 3u * 8u);
    u64 last = 0;
    for (const std::string &p : one.problems) {
        const u64 lba = std::stoull(p.substr(4));
        EXPECT_GT(lba, last) << p;
        last = lba;
    }
    const ncxdisk::check_options depths[] = {{1, 128}, {3, 1}, {8, 3}, ncxdisk::CHECK_PARALLEL};
    for (const ncxdisk::check_options &o : depths) {
        SCOPED_TRACE(std::to_string(o.in_flight) + " in flight, runs of " +
                     std::to_string(o.run_blocks));
        const ncxdisk::journal_tally t = check(o);
        EXPECT_EQ(t.records, one.records);
        EXPECT_EQ(t.blocks, one.blocks);
        for (int v = 0; v < 6; v++)
            EXPECT_EQ(t.count[v], one.count[v]) << ncxdisk::verdict_text((block_verdict)v);
        EXPECT_EQ(t.problems, one.problems);
    }
}

// A cut while a record is written leaves part of it at the end: the load
// drops it, the next run's writer starts past it, and a damaged record
// anywhere else is refused.
// A block with writes in flight at a cut may read either value at the
// first check after it, but must keep that one: none of them can land
// later. The check records what it read; a block that then reverts or
// moves on to another of those writes is lost or corrupt, not in flight.
TEST(journal_check, blocks_in_flight_settle_at_their_first_check)
{
    char path[] = "/tmp/ncx_journal_XXXXXX";
    close(mkstemp(path));
    {
        ncxdisk::journal_writer w;
        ASSERT_EQ(w.open(path), 0);
        // 0-3 acked at 2, then 4 and 5 sent; 10 never written before 6.
        for (const rec &r : std::vector<rec>{{S, 0, 4, 2}, {A, 0, 4, 2}, {S, 0, 4, 4},
                                             {S, 0, 4, 5}, {S, 10, 1, 6}})
            ASSERT_EQ(w.record(r.kind, r.lba, r.blocks, r.gen), 0);
    }
    auto check = [&](const fake_disk &d) {
        ncxdisk::journal_index ix;
        EXPECT_EQ(ncxdisk::journal_load(path, &ix), 0);
        ncxdisk::journal_tally t;
        ncxdisk::journal_check(
            ix, [&](u64 lba, u32 n, u8 *buf) { return d.read(lba, n, buf); }, &t);
        EXPECT_EQ(ncxdisk::journal_settle(path, t), 0);
        return t;
    };
    fake_disk first;
    first.put(0, 2); // the old data
    first.put(1, 4);
    first.put(2, 5);
    first.put(3, 5);
    // 10: nothing written
    const ncxdisk::journal_tally t1 = check(first);
    EXPECT_EQ(t1.failures(), 0u);
    EXPECT_EQ(t1.of(block_verdict::in_flight_old) + t1.of(block_verdict::in_flight_new), 5u);

    fake_disk later = first;
    later.put(0, 4); // moved on to a write in flight
    later.put(1, 2); // back to the old data
    later.put(2, 4); // back to an earlier write in flight
    later.put(10, 6);
    const ncxdisk::journal_tally t2 = check(later);
    EXPECT_EQ(t2.of(block_verdict::intact), 1u); // 3 kept what it read
    EXPECT_EQ(t2.of(block_verdict::lost), 2u);   // 1 and 2 went back
    EXPECT_EQ(t2.of(block_verdict::corrupt), 2u); // 0 and 10 changed to a write that cannot land
    EXPECT_EQ(t2.of(block_verdict::in_flight_old) + t2.of(block_verdict::in_flight_new), 0u);
    unlink(path);
}

// A run's generations count on from the journal's, not from the clock.
TEST(journal_file, generations_go_on_from_the_journal)
{
    char path[] = "/tmp/ncx_journal_XXXXXX";
    close(mkstemp(path));
    {
        ncxdisk::journal_writer w;
        ASSERT_EQ(w.open(path), 0);
        EXPECT_EQ(w.last_gen(), 0u);
        ASSERT_EQ(w.record(S, 10, 2, 1ull << 60), 0);
        ASSERT_EQ(w.record(A, 10, 2, 1ull << 60), 0);
        ASSERT_EQ(w.record(S, 12, 1, 7), 0);
    }
    ncxdisk::journal_writer w;
    ASSERT_EQ(w.open(path), 0);
    EXPECT_EQ(w.last_gen(), 1ull << 60);
    unlink(path);
}

// A new journal over a disk that earlier runs wrote starts at the clock: a
// count from 1 would put this run's writes below the data they overwrite,
// and a block in flight at a cut that still holds that data would check as
// corrupt. A journal that holds generations goes on from its highest,
// whatever the clock says.
TEST(journal_file, a_run_starts_above_earlier_data_and_goes_on_from_its_journal)
{
    const u64 clock = 1000ull << 40;
    EXPECT_EQ(ncxdisk::first_generation(true, 0, clock), clock);
    EXPECT_EQ(ncxdisk::first_generation(false, 0, clock), clock);
    EXPECT_EQ(ncxdisk::first_generation(true, clock + 5, clock - 9), clock + 5);
    EXPECT_EQ(ncxdisk::first_generation(true, clock - 9, clock), clock - 9);
}

TEST(journal_file, torn_tail_and_damage)
{
    char path[] = "/tmp/ncx_journal_XXXXXX";
    const int fd = mkstemp(path);
    {
        ncxdisk::journal_writer w;
        ASSERT_EQ(w.open(path), 0);
        ASSERT_EQ(w.record(S, 10, 2, 7), 0);
        ASSERT_EQ(w.record(A, 10, 2, 7), 0);
    }
    ASSERT_EQ(pwrite(fd, "\x4e\x58\x43\x4a\x02", 5, 64), 5);
    ncxdisk::journal_index ix;
    ASSERT_EQ(ncxdisk::journal_load(path, &ix), 0);
    EXPECT_EQ(ix.records, 2u);
    EXPECT_EQ(ix.dropped, 1u);
    EXPECT_EQ(ix.lbas.at(11).acked, 7u);
    {
        ncxdisk::journal_writer w;
        ASSERT_EQ(w.open(path), 0);
        ASSERT_EQ(w.record(S, 10, 2, 8), 0);
    }
    ASSERT_EQ(ncxdisk::journal_load(path, &ix), 0);
    EXPECT_EQ(ix.records, 3u);
    EXPECT_EQ(ix.dropped, 0u);
    EXPECT_EQ(ix.lbas.at(10).pending, std::vector<u64>{8});
    // A flipped bit in the first record.
    ASSERT_EQ(pwrite(fd, "\xff", 1, 20), 1);
    EXPECT_EQ(ncxdisk::journal_load(path, &ix), -EINVAL);
    close(fd);
    unlink(path);
}

// Only a regular file that starts as a journal does is read: a device
// that never ends, a FIFO without a writer and a file of something else are
// refused, at once.
TEST(journal_file, not_a_journal)
{
    char dir[] = "/tmp/ncx_journal_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", other = std::string(dir) + "/other";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE *f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::vector<u8> zeros(4096);
    ASSERT_EQ(fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
    fclose(f);
    const struct {
        std::string path;
        int want;
    } cases[] = {{"/dev/zero", -ENOTSUP}, {fifo, -ENOTSUP}, {dir, -ENOTSUP}, {other, -EBADMSG}};
    for (const auto &c : cases) {
        ncxdisk::journal_index ix;
        EXPECT_EQ(ncxdisk::journal_load(c.path, &ix), c.want) << c.path;
    }
    unlink(fifo.c_str());
    unlink(other.c_str());
    rmdir(dir);
}

} // namespace
