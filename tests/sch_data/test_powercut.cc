// The write-back cache's promise across a power cut of the model card, whose
// MLC pages stay open to disturbance until the page completing their word
// lines is programmed: a cut tears the page being programmed and those still
// open. Writes of the FTL's data context (0xB0) go one write block after the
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

#include "data_ftl.h"
#include "ndm_api.h"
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
    // would give its write contexts, the cut armed to be noticed.
    static void power_on()
    {
        if (drive_) return;
        std::string why;
        drive_ = data_drive::up(&why, 0, dir());
        ASSERT_TRUE(drive_) << why;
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
        // Waits for the nio left pending (or for the cut, when the card had
        // power before it went) and gives it back when it completed: 1
        // completed, 0 cut first, -1 neither.
        auto settle = [&](bool powered, const io_result &sub) {
            if (sub.rc) return -1;
            if (!eventually([&] { return f.pending()->completed() || (powered && cut()); }, IO_MS))
                return -1;
            if (!f.pending()->completed()) return 0;
            const int rc = f.pending()->result;
            f.drop_pending();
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
        // The cut nio never completes; it goes with the drive.
        f.drop_pending();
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
        EXPECT_TRUE(lost.count(c.cut_wb));
        for (u32 wb : held)
            EXPECT_TRUE(lost.count(wb)) << "write block " << wb << " was held but not torn";
        if (c.cut_wb < last) {
            std::vector<u8> out(len);
            EXPECT_EQ(g.read(g.wb_off(du, eb, c.cut_wb + 1), out.data(), len, g.stripe()).rc,
                      -ENODATA);
        }
        eb += 4;
    }
}

} // namespace
} // namespace ncx_test
