// The write-back cache's promise across a power cut of the model card, whose
// MLC pages stay open to disturbance until the page completing their word
// lines is programmed: a cut whose hold-up fails tears the page being
// programmed and those still open. Writes of the FTL's data context (0xB0) go one write block after the
// other through nio; power goes at a chosen program. Until the restart the
// pages the cache still holds read back from the host copies (the card is
// dead); after it, on the same card image, every page the cache had let go
// reads back exactly, and what is lost was still held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "card/host.h"
#include "data_ftl.h"
#include "ndm_api.h"
#include "plat/log.h"
#include "plat/clock.h"
#include "sb_mgmt.h"
#include "sch_errq.h"
#include "sch_init.h"
#include "sch_zone.h"
#include "test_support.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{

constexpr u8 EUC_DATA = 0xB0;
// Real-time bound on a write or read of the model that should finish at
// once; only a fault waits that long.
constexpr int IO_MS = 30000;

std::string list(const std::set<u32> &s)
{
    std::ostringstream o;
    for (u32 w : s)
        o << (o.tellp() ? " " : "") << w;
    return o.str();
}

class power_cut : public ::testing::Test
{
  protected:
    static std::string dir()
    {
        return (std::filesystem::temp_directory_path() /
                ("ncx-powercut-" + std::to_string(getpid())))
            .string();
    }
    static void SetUpTestSuite()
    {
        std::filesystem::remove_all(dir());
        clock_ = std::make_unique<virtual_clock>();
    }
    static void TearDownTestSuite()
    {
        power_off();
        clock_.reset();
        std::filesystem::remove_all(dir());
    }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(power_on()); }
    void TearDown() override
    {
        // A case that failed may leave the card cut: the next one starts
        // on a card that has power again.
        if (drive_ && !drive_->nand->powered()) power_off();
    }

    // A drive on the suite's card image with the padding buffers the FTL
    // would give its write contexts, the cut armed to be noticed, and a
    // card whose hold-up fails to finish a plain program.
    static void power_on()
    {
        if (drive_) return;
        std::string why;
        drive_ = data_drive::up(&why, 0, dir());
        ASSERT_TRUE(drive_) << why;
        drive_->nand->tear_programs_at_cut(true);
        wl_ctx_type *types = nullptr;
        ASSERT_EQ(ndm_alloc_wl_ctx_types(drive_->zone, &types, NDM_WL_CTX_TYPES), 0);
        ASSERT_EQ(ndm_alloc_wl_ctx(drive_->zone), 0);
        cut_ = std::make_shared<std::atomic<int>>(0);
        drive_->nand->on_cut([c = cut_] { c->store(1, std::memory_order_release); });
    }
    static void power_off()
    {
        if (drive_) ndm_free_wl_ctx_types(drive_->zone);
        drive_.reset();
    }
    static bool cut() { return cut_->load(std::memory_order_acquire); }

    static inline std::unique_ptr<virtual_clock> clock_;
    static inline std::unique_ptr<data_drive> drive_;
    static inline std::shared_ptr<std::atomic<int>> cut_;
};

// Per case erase blocks of its own (a cut leaves torn pages behind), a
// write discipline, the last write block written, the write block being
// programmed when power goes and the column whose program is cut. When the
// cut write block lies beyond the last written, the writer moved on to
// another erase block and the cut falls in the padding of the first.
TEST_F(power_cut, pages_the_cache_let_go_survive_a_cut_and_a_restart)
{
    const struct {
        const char *what;
        bool dw; // delayed writes (else non-EWT)
        u32 written;
        u32 cut_wb;
        u32 col;
    } cases[] = {
        {"in the first word lines", false, 5, 5, 0},
        {"just before a stabilizer page", false, 10, 10, 3},
        {"at a stabilizer page", false, 11, 11, 6},
        {"at the block's last page", false, 255, 255, 7},
        {"delayed writes, after a stabilizer page", true, 12, 12, 5},
        {"in the padding of a block left at write block 4", false, 4, 9, 1},
    };
    u32 eb = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(power_on());
        data_ftl f(drive_->zone);
        f.set_euc_type(EUC_DATA);
        const u32 du = 0, last = wbc_last_wb(f.zone());
        ASSERT_LE(c.cut_wb, last);
        ASSERT_LT(c.col, f.cols());
        scb_state *scb = &f.zone()->scbs[du];
        // The writer's next erase block is on the same plane.
        const u32 next_eb = eb + 2;
        ASSERT_EQ(f.erase(f.wb_off(du, eb, 0)).rc, 0);
        ASSERT_EQ(f.erase(f.wb_off(du, next_eb, 0)).rc, 0);

        // A delayed write fills the whole write block (each column pair
        // holding one page twice), a non-EWT write its data stripes.
        const u64 len = c.dw ? f.wb() : f.data();
        auto source = [&](u32 wb) {
            std::vector<u8> d(c.dw ? f.wb() / 2 : f.data());
            fill_pattern(d.data(), d.size(), 1000 * eb + wb);
            return d;
        };
        auto image = [&](u32 wb) { return c.dw ? f.dw_image(source(wb).data()) : source(wb); };
        // Waits for the nio left pending and gives it back: 1 completed, 0
        // failed with -EIO because power went under it (the drive finds its
        // card gone), -1 anything else. Whether the card had power is taken
        // before the write goes: its program may cut the power first.
        auto settle = [&](bool powered, const io_result &sub) {
            if (sub.rc) return -1;
            if (!eventually([&] { return f.pending()->completed(); }, IO_MS)) return -1;
            const int rc = f.pending()->result;
            f.drop_pending();
            if (powered && cut()) return rc == -EIO ? 0 : -1;
            return rc ? -1 : 1;
        };
        auto write = [&](u32 e, u32 wb) {
            const u64 at = f.wb_off(du, e, wb);
            const std::vector<u8> src = source(wb);
            if (c.dw) {
                // Start and the stripes' writes are acknowledged before
                // anything is programmed; the commit programs.
                if (f.dw_start(at).rc) return -1;
                for (u64 o = 0; o < f.wb(); o += f.stripe())
                    if (f.dw_write(at + o, src.data() + o / 2, f.stripe()).rc) return -1;
            }
            f.no_wait(true);
            // Taken before the write goes: its program may cut the power
            // before the submission returns.
            const bool powered = !cut();
            const int st =
                settle(powered, c.dw ? f.dw_commit(at)
                                     : f.write_noewt(at, src.data(), src.size(), f.stripe()));
            f.no_wait(false);
            return st;
        };

        // Programs count from here: one per column and write block, the
        // padding's included.
        drive_->nand->cut_power_at(ncxcard::nand_op::program, (u64)c.cut_wb * f.cols() + c.col + 1);
        for (u32 wb = 0; wb <= c.written; wb++)
            ASSERT_EQ(write(eb, wb), wb < c.cut_wb ? 1 : 0) << "write block " << wb;
        // Moving on pads the block left behind before this write goes.
        if (c.written < c.cut_wb) {
            ASSERT_EQ(write(next_eb, 0), 0);
        }
        ASSERT_FALSE(drive_->nand->powered());

        // What the cache holds at the cut; the rest it had declared stable.
        const u32 acked = std::min(c.written + 1, c.cut_wb);
        std::set<u32> held, stable;
        for (u32 wb = 0; wb < acked; wb++)
            (wbcache_obj_find(f.zone(), scb, EUC_DATA, eb, wb) ? held : stable).insert(wb);
        const std::string tag = (c.dw ? "dw_" : "noewt_") + std::to_string(c.written) + "_" +
                                std::to_string(c.cut_wb);
        RecordProperty("held_at_cut_" + tag, list(held));

        // (a) Served from the host copies while the card has no power: the
        // acknowledged pages still held, and for delayed writes the block
        // being committed too (its writes were acknowledged).
        std::set<u32> served = held;
        if (c.dw) served.insert(c.cut_wb);
        for (u32 wb : served) {
            SCOPED_TRACE("served write block " + std::to_string(wb));
            std::vector<u8> out(len);
            f.no_wait(true);
            const int st = settle(false, f.read(f.wb_off(du, eb, wb), out.data(), len, f.stripe()));
            ASSERT_EQ(st, 1) << "not served without the card";
            EXPECT_TRUE(out == image(wb));
            // Sector k of a column's run is the zone's byte at k stripes on.
            const u64 col_byte = c.col * f.page();
            u8 sect[2048];
            memset(sect, 0, sizeof(sect));
            const int rc = f.read_sectors(f.wb_off(du, eb, wb) + col_byte, sect, sizeof(sect)).rc;
            f.no_wait(false);
            ASSERT_EQ(rc, 0);
            for (u32 k = 0; k < sizeof(sect) / 512; k++)
                EXPECT_EQ(memcmp(sect + 512 * k, image(wb).data() + col_byte + k * f.stripe(), 512), 0)
                    << "sector " << k;
        }

        // (b) Power back: a new drive on the same image, nothing cached.
        power_off();
        ASSERT_NO_FATAL_FAILURE(power_on());
        data_ftl g(drive_->zone);
        g.set_euc_type(EUC_DATA);
        std::set<u32> lost;
        for (u32 wb = 0; wb <= c.cut_wb; wb++) {
            SCOPED_TRACE("write block " + std::to_string(wb));
            std::vector<u8> out(len);
            const io_result r = g.read(g.wb_off(du, eb, wb), out.data(), len, g.stripe());
            if (r.rc) {
                // Lost pages say so: uncorrectable (torn) or erased.
                EXPECT_TRUE(r.rc == -EIO || r.rc == -ENODATA) << r.rc;
                lost.insert(wb);
            } else if (wb < acked) {
                EXPECT_TRUE(out == image(wb)) << "read back wrong data without an error";
            }
        }
        RecordProperty("lost_after_cut_" + tag, list(lost));
        for (u32 wb : stable)
            EXPECT_FALSE(lost.count(wb)) << "write block " << wb << " was declared stable";
        // The cut tore its own page and every page the cache still held:
        // those reads were served from copies of pages the array had lost.
        // The card's hold-up finishes a delayed-write commit instead, and
        // programs the columns it had not reached: nothing goes.
        if (c.dw) {
            EXPECT_TRUE(lost.empty()) << list(lost);
        } else {
            EXPECT_TRUE(lost.count(c.cut_wb));
            for (u32 wb : held)
                EXPECT_TRUE(lost.count(wb)) << "write block " << wb << " was held but not torn";
        }
        if (c.cut_wb < last) {
            std::vector<u8> out(len);
            EXPECT_EQ(g.read(g.wb_off(du, eb, c.cut_wb + 1), out.data(), len, g.stripe()).rc,
                      -ENODATA);
        }
        eb += 4;
    }
}

// ---- the host loses power with the card

// A child process (a death test: the binary runs again up to the statement)
// brings a drive up on a card image, gives its NAND realistic timing and
// writes one write block after the other through the write-back cache. The
// power goes at the program of a column in the middle of a write block,
// while the programs of the columns before it run on their dies, and the
// card's hold-up fails to finish them; the host's handler ends the child
// there. The parent starts the stack again on the
// same image: the write blocks stable before the cut read back; the one
// being written and those the cache still held went with the host; nothing
// after it was written.
TEST(host_power_loss, the_next_start_finds_what_a_powered_off_card_holds)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    // The parent's folder, handed to the child through the environment.
    const char *env = getenv("NCX_TEST_HOST_CUT_IMAGE");
    const std::string dir =
        env ? env
            : (std::filesystem::temp_directory_path() / ("ncx-hostcut-" + std::to_string(getpid())))
                  .string();
    if (!env) {
        std::filesystem::remove_all(dir);
        setenv("NCX_TEST_HOST_CUT_IMAGE", dir.c_str(), 1);
    }
    constexpr u32 du = 0, eb = 1, cut_wb = 13, cut_col = 5;
    auto source = [](const data_ftl &f, u32 wb) {
        std::vector<u8> d(f.data());
        fill_pattern(d.data(), d.size(), 1000 * eb + wb);
        return d;
    };
    auto workload = [&] {
        ncxcard::host_set_power_loss([](const std::string &where) {
            fprintf(stderr, "power lost: %s\n", where.c_str());
            _exit(3);
        });
        virtual_clock clk;
        std::string why;
        auto drive = data_drive::up(&why, 0, dir);
        wl_ctx_type *types = nullptr;
        if (!drive || ndm_alloc_wl_ctx_types(drive->zone, &types, NDM_WL_CTX_TYPES) ||
            ndm_alloc_wl_ctx(drive->zone))
            _exit(1);
        data_ftl f(drive->zone);
        f.set_euc_type(EUC_DATA);
        if (f.erase(f.wb_off(du, eb, 0)).rc) _exit(1);
        drive->nand->set_timing(ncxcard::nand_timing::realistic());
        drive->nand->tear_programs_at_cut(true);
        drive->nand->cut_power_at(ncxcard::nand_op::program, (u64)cut_wb * f.cols() + cut_col + 1);
        for (u32 wb = 0; wb <= cut_wb; wb++) {
            const std::vector<u8> src = source(f, wb);
            if (f.write_noewt(f.wb_off(du, eb, wb), src.data(), src.size(), f.stripe()).rc)
                _exit(1);
        }
        _exit(0);
    };
    EXPECT_EXIT(workload(), ::testing::ExitedWithCode(3),
                "power lost: card 0 \\(image [^)]*\\) at the program of die [0-9]+ block [0-9]+ "
                "page 13: ([2-9]|[1-9][0-9]+) operations torn");
    unsetenv("NCX_TEST_HOST_CUT_IMAGE");

    virtual_clock clk;
    std::string why;
    auto drive = data_drive::up(&why, 0, dir);
    ASSERT_TRUE(drive) << why;
    data_ftl g(drive->zone);
    g.set_euc_type(EUC_DATA);
    const u32 ppb = drive->nand->geometry().pages_per_block;
    for (u32 wb = 0; wb <= cut_wb + 1; wb++) {
        SCOPED_TRACE("write block " + std::to_string(wb));
        std::vector<u8> out(g.data());
        const int rc = g.read(g.wb_off(du, eb, wb), out.data(), out.size(), g.stripe()).rc;
        if (wb < cut_wb && ncxcard::nand_stabilizer_page(wb, ppb) < cut_wb) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(out == source(g, wb));
        } else if (wb <= cut_wb) {
            EXPECT_TRUE(rc == -EIO || rc == -ENODATA) << rc;
        } else {
            EXPECT_EQ(rc, -ENODATA);
        }
    }
    drive.reset();
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace ncx_test

// A card that stops answering while the host runs: it loses power alone,
// leaves the bus after that, or an operation at it never ends. What is at
// the card and what is asked of it later fails with -EIO within a bounded
// time, the drive is frozen, and it stops; reads the write-back cache can
// serve need no card.
namespace ncx_test
{
namespace
{

class dead_card : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clock_ = std::make_unique<virtual_clock>();
        std::string why;
        drive_ = data_drive::up(&why);
        ASSERT_TRUE(drive_) << why;
        f_ = std::make_unique<data_ftl>(drive_->zone);
    }
    void TearDown() override
    {
        f_.reset();
        drive_.reset();
        clock_.reset();
        WRITE_ONCE(sb_card_timeout, saved_timeout_);
    }
    // Virtual time runs while the test waits, the longer the busier the
    // machine: a case about another way of losing the card keeps the
    // drive's bound on an unanswered superbuffer out of its way.
    static constexpr int no_timeout = 1 << 30;
    void no_card_timeout() { WRITE_ONCE(sb_card_timeout, no_timeout); }

    // A block of DU `du` written, and a read of its first stripe left at
    // the card, which never finishes it.
    void read_left_at_the_card(u32 du, u64 at)
    {
        data_ftl &f = *f_;
        ASSERT_EQ(f.erase(at).rc, 0);
        std::vector<u8> data(f.data());
        fill_pattern(data.data(), data.size(), 77);
        ASSERT_EQ(f.write_noewt(at, data.data(), data.size(), f.stripe()).rc, 0);
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::read;
        nf.result = ncxcard::nand_result::hang;
        nf.die = drive_->die_of(du, 0);
        ASSERT_GE(nf.die, 0);
        drive_->nand->add_fault(nf);
        f.no_wait(true);
        out_.assign(f.stripe(), 0);
        read_at_ = jiffies;
        ASSERT_EQ(f.read(at, out_.data(), f.stripe(), f.stripe()).rc, 0);
        f.no_wait(false);
        ASSERT_TRUE(eventually([&] { return drive_->engine->counters().hung > 0; }));
        // With the bound in force, virtual time may reach it as soon as the
        // hang is seen: that case checks the failure's time instead.
        if (READ_ONCE(sb_card_timeout) == no_timeout) {
            EXPECT_FALSE(f.pending()->completed());
        }
    }
    // The read left at the card ended with -EIO; the drive is frozen.
    void left_read_failed()
    {
        ASSERT_TRUE(eventually([&] { return f_->pending()->completed(); }));
        EXPECT_EQ(f_->pending()->result, -EIO);
        failed_at_ = f_->pending()->at;
        f_->drop_pending();
        EXPECT_EQ(drive_->dev->frozen, 1u);
        EXPECT_TRUE(log_.contains("CRITICAL. The card is in frozen state"));
    }

    std::unique_ptr<virtual_clock> clock_;
    std::unique_ptr<data_drive> drive_;
    std::unique_ptr<data_ftl> f_;
    std::vector<u8> out_;
    u64 read_at_ = 0;   // jiffies when the read went to the card
    u64 failed_at_ = 0; // and when it failed
    const int saved_timeout_ = READ_ONCE(sb_card_timeout);
    plat::log_capture log_;
};

TEST_F(dead_card, power_lost_alone_fails_what_is_at_it_and_what_follows)
{
    data_ftl &f = *f_;
    const u32 du = 1;
    const u64 at = f.wb_off(du, 3, 0);
    no_card_timeout();
    ASSERT_NO_FATAL_FAILURE(read_left_at_the_card(du, at));
    drive_->nand->cut_power_now();
    ASSERT_NO_FATAL_FAILURE(left_read_failed());
    EXPECT_TRUE(log_.contains("does not answer"));

    // Asked later, through nio and through a chain of its own.
    std::vector<u8> out(f.stripe());
    EXPECT_EQ(f.read(at, out.data(), f.stripe(), f.stripe()).rc, -EIO);
    EXPECT_EQ(f.erase(f.wb_off(du, 4, 0)).rc, -EIO);
    std::vector<u8> data(f.data(), 0x5C);
    EXPECT_EQ(f.write_noewt(f.wb_off(du, 4, 0), data.data(), data.size(), f.stripe()).rc, -EIO);
    u8 sect[1024];
    EXPECT_EQ(f.read_sectors(at, sect, sizeof(sect)).rc, -EIO);
    EXPECT_EQ(atomic_read(&drive_->dev->sb_pool->pending), 0);

    // The drive stops and the module goes.
    f_.reset();
    drive_.reset();
}

// The module unloaded while a superbuffer is still at the card (its read
// never ends): the drive's stop fails it and calls its owner back before
// the drive's threads go, so the owner can give its chain back.
struct chain_owner {
    zone_desc *zone = nullptr;
    std::atomic<int> done{0};
    int nerrs = -1;
    u32 status = 0;
};
void chain_done(superbuf *sb, void *data, int nerrs)
{
    auto *o = static_cast<chain_owner *>(data);
    o->nerrs = nerrs;
    u64 off = 0;
    u32 abs = 0, planes = 0, extra = 0;
    if (nerrs > 0)
        ndm_get_einfo(o->zone, sb, (u32)nerrs - 1, &off, &abs, &planes, &o->status, &extra);
    ndm_put_sb(o->zone, sb);
    o->done.store(1, std::memory_order_release);
}

TEST_F(dead_card, drive_stopped_with_a_superbuffer_at_its_card_fails_it_first)
{
    data_ftl &f = *f_;
    zone_desc *zone = f.zone();
    const u32 du = 2;
    const u64 at = f.wb_off(du, 3, 0);
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::hang;
    nf.die = drive_->die_of(du, 0);
    drive_->nand->add_fault(nf);
    no_card_timeout();
    alignas(4096) static u8 buf[4096];
    chain_owner o;
    o.zone = zone;
    superbuf *head = nullptr;
    ASSERT_EQ(ndm_get_sb(zone, NDM_REQ_READ, (u32)f.stripe(), 0, nullptr, &head, 0), 0);
    const u64 bus = ndm_get_rd_dma_addr(zone, head, buf, (u32)f.page());
    ASSERT_NE(bus, 0u);
    ASSERT_EQ(ndm_gen_cmd_read(zone, buf, bus, head, at, 0, (u32)f.page(), 0, 0, 0), 0);
    sb_scratch(head)->comp_fn = chain_done;
    sb_scratch(head)->comp_data = &o;
    ASSERT_EQ(ndm_submit_sb(head, zone, 0), 0);
    ASSERT_TRUE(eventually([&] { return drive_->engine->counters().hung > 0; }));
    EXPECT_EQ(o.done.load(), 0);

    f_.reset();
    drive_.reset();
    EXPECT_EQ(o.done.load(), 1);
    EXPECT_EQ(o.nerrs, 1);
    EXPECT_EQ(o.status, (u32)BLK_IO);
    EXPECT_TRUE(log_.contains("stopped with superbuffers at its card"));
}

// An operation that never ends on a card that still has power: once a
// superbuffer has been at the card for sb_card_timeout, the card counts as
// gone (virtual time runs to it).
TEST_F(dead_card, operation_that_never_ends_freezes_the_drive_after_the_bound)
{
    data_ftl &f = *f_;
    const u32 du = 3;
    const u64 at = f.wb_off(du, 3, 0);
    ASSERT_NO_FATAL_FAILURE(read_left_at_the_card(du, at));
    ASSERT_NO_FATAL_FAILURE(left_read_failed());
    // The completion thread looks once a second.
    EXPECT_GE(failed_at_ - read_at_, (u64)sb_card_timeout);
    EXPECT_LE(failed_at_ - read_at_, (u64)sb_card_timeout + 2 * HZ);
    EXPECT_TRUE(log_.contains("unanswered"));
    std::vector<u8> out(f.stripe());
    EXPECT_EQ(f.read(f.wb_off(du + 1, 3, 0), out.data(), f.stripe(), f.stripe()).rc, -EIO);
}

} // namespace
} // namespace ncx_test
