// The second generation's issue and completion checks: write order, reads
// of unstable pages, the word-line cache on erase, user-DRAM references,
// DW copies, the status maps and the write-SRAM slots.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/panic.h"

#include "fmm_debug.h"
#include "sch_helper.h"
#include "sch_nio.h"
#include "wlc_ctx.h"
#include "sch_ops.h"
#include "test_support.h"

using namespace ncxv2;

namespace
{

// Write blocks as block numbers: 512 to an erase block, 4 erase blocks.
class Helper : public ::testing::Test {
  protected:
    // Fixture state is rebuilt for each test. The logging severity is a global, so its old value
    // is saved here and put back in TearDown; otherwise the change would leak into later tests.
    void SetUp() override
    {
        sev_ = ncxcommon::default_severity;
        ncxcommon::default_severity = 7;
        // With shifts of 0 and 9, an RBN is itself the write block number and its erase block is
        // RBN >> 9. Write block 513, for example, is block 1 of erase block 1.
        z_.wb_shift = 0;
        z_.eb_shift = 9;
        z_.wb_size = 16384;
        z_.eb_size = 512 * z_.wb_size;
        for (s32 &b : z_.base_blkb)
            b = 0;
        z_.num_cols = 2;
        z_.rps = 8;
        // Indexed by the two_plane flag: a single-plane DW spans 2 write blocks and a two-plane
        // one 4. The recovery-copy tests depend on both values.
        z_.dw_wbs[0] = 2;
        z_.dw_wbs[1] = 4;
        // Points the zone's freeze flag at frozen_, so a test sees a stopped card as frozen_ == 1.
        // Nothing clears it between steps; tests that go on after a stop reset it themselves.
        z_.fz = {&frozen_, nullptr, 1, "nxa0"};
        // The order table keeps raw pointers into these vectors. Tests must therefore change them
        // in place, as the std::fill calls do, because growing one could move its storage and
        // leave wo_ dangling.
        for (u32 c = 0; c < SCH_COLS; c++) {
            last_[c].assign(4, -1);
            blocked_[c].assign(4, 0);
            wo_.last_wb[c] = last_[c].data();
            wo_.last_blocked[c] = blocked_[c].data();
        }
        wo_.num_ebs = 4;
        du_.du = 3;
        du_.sram_tbl = sram_;
        du_.sram_slots = WR_SRAM_SLOTS;
        // -1 marks a context or slot that caches nothing. Zero would not do, since write block 0
        // and erase block 0 are real numbers.
        for (cached_wb_ctx &c : wlc_) {
            c.lwb = c.leb = -1;
            for (wlc_entry &e : c.slots)
                e.cached_wb = e.cached_eb = -1;
        }
        du_.wlc = wlc_;
        du_.nwlc = WLC_CTX_TYPES;
        r_.zio = &zio_;
        r_.iou = &iou_;
    }
    // Undoes the process-wide changes a test may have made. WriteOrderSkipsAreStillRecorded ends
    // with sch_wr_order_check at 0, which would switch off the order check for whatever runs next.
    void TearDown() override
    {
        ncxcommon::default_severity = sev_;
        sch_wr_order_check = 1;
        plat::release_parks();
    }
    // A write of `rbn` on column 0 with plane type `pt`.
    void write_at(u32 rbn, u32 pt = 1)
    {
        r_.op = MSC_REQ_OP_DW_COMMIT;
        r_.num_cols = 1;
        r_.cols[0] = 0;
        r_.plane_type = (u16)pt;
        r_.phys_loc.RBN = rbn;
    }

    int sev_ = 3;
    u32 frozen_ = 0;
    sch_zone_info z_{};
    // Last write block recorded, by column and then erase block, counted from the start of that
    // erase block; -1 means none yet.
    std::vector<s32> last_[SCH_COLS];
    std::vector<u16> blocked_[SCH_COLS];
    wr_order_tbl wo_{};
    wr_sram_slot sram_[WR_SRAM_ENTRIES]{};
    sch_du_blk du_{};
    cached_wb_ctx wlc_[WLC_CTX_TYPES] = {};
    zio zio_{};
    iounit iou_{};
    msc_req r_{};
};

// A write is in order when it is exactly one past the last recorded block, so the first into an
// empty erase block must be block 0. A rejected write is recorded all the same: {0, 2} returns
// -EINVAL but leaves 2 behind. The table checks the return code of the final write alone, which is
// why {510, 511} expects 0 even though 510 was refused.
TEST_F(Helper, WritesMustFollowEachOtherInTheirEraseBlock)
{
    const struct {
        std::vector<u32> wbs;
        int last_rc;
        s32 recorded;
    } cases[] = {
        {{0, 1, 2}, 0, 2},
        {{1}, -EINVAL, 1},
        {{0, 2}, -EINVAL, 2},
        {{0, 1, 1}, -EINVAL, 1},
        {{510, 511}, 0, 511}, // 510 first is out of order; 511 follows it
        {{512 + 0}, 0, 0},          // erase block 1 starts afresh
    };
    for (const auto &c : cases) {
        // Resetting to -1 makes the cases independent; without it the {1} case would follow the 2
        // left by the first case in the same erase block.
        for (auto &l : last_)
            std::fill(l.begin(), l.end(), -1);
        plat::log_capture log;
        int rc = 0;
        for (u32 wb : c.wbs) {
            write_at(wb);
            rc = validate_update_wr_order_on_col(&z_, &wo_, &r_, (s32)wb, 1, 0);
        }
        EXPECT_EQ(rc, c.last_rc) << c.wbs.back();
        EXPECT_EQ(last_[0][c.wbs.back() >> 9], c.recorded);
    }
    plat::log_capture log;
    for (auto &l : last_)
        std::fill(l.begin(), l.end(), -1);
    // A value that differs from everything else in the message, so the log check proves that the
    // blocked-block table was read. The empty marker -1 is printed unsigned, hence 4294967295 as
    // the last write block.
    blocked_[0][0] = 9;
    write_at(1);
    EXPECT_EQ(validate_update_wr_order_on_col(&z_, &wo_, &r_, 1, 1, 0), -EINVAL);
    EXPECT_TRUE(log.contains("Out of order write received.  DU=0 blkb=1 die=0 wb=1 eb=0 "
                             "wb_in_eb=1 last_wb_in_eb=4294967295 last_blocked_wb_in_eb=9 "
                             "plane_type=1 col=0"));
}

// Block 5 into an empty erase block is out of order, so a result of 0 must come from the exemption
// under test. Recording still has to happen, or the first checked write after an exempt one would
// be compared with a stale block.
TEST_F(Helper, WriteOrderSkipsAreStillRecorded)
{
    enum { STAB, ZONE, SWITCH };
    for (int skip : {STAB, ZONE, SWITCH}) {
        last_[0][0] = -1;
        iou_.flags = skip == STAB ? IOU_F_STAB_WRITE : 0;
        z_.flags = skip == ZONE ? SCH_ZONE_F_NO_WR_ORDER : 0;
        sch_wr_order_check = skip == SWITCH ? 0 : 1;
        write_at(5);
        EXPECT_EQ(validate_update_wr_order_on_col(&z_, &wo_, &r_, 5, 1, 0), 0) << skip;
        EXPECT_EQ(last_[0][0], 5);
    }
}

// Plane type is a bit mask: 3 selects both planes, and one request is then checked against two
// neighbouring erase blocks. Writing block 1 follows the 0 recorded in erase block 0 but not the
// -1 in erase block 1, so one complaint is logged, the card stops, and both erase blocks still
// record 1.
TEST_F(Helper, TwoPlaneColumnChecksBothEraseBlocks)
{
    plat::host_stopping_scope stopping;
    // Plane 0's block is in order, plane 1's (one erase block up) is not.
    last_[0][0] = 0;
    write_at(1, 3);
    plat::log_capture log;
    validate_update_wr_order(&z_, &du_, &wo_, &r_);
    EXPECT_TRUE(log.contains("eb=1 wb_in_eb=1 last_wb_in_eb=4294967295"));
    EXPECT_FALSE(log.contains("eb=0 wb_in_eb=1"));
    EXPECT_TRUE(log.contains("OUT_OF_ORDER_WRITE: iot "));
    EXPECT_TRUE(log.contains("replace this card.validate_update_wr_order(): OUT_OF_ORDER_WRITE"));
    EXPECT_EQ(frozen_, 1u);
    EXPECT_EQ(last_[0][0], 1);
    EXPECT_EQ(last_[0][1], 1);

    // Both in order: nothing.
    frozen_ = 0;
    write_at(2, 3);
    last_[0][1] = 1;
    validate_update_wr_order(&z_, &du_, &wo_, &r_);
    EXPECT_EQ(frozen_, 0u);
    // Plane type 0 checks nothing; an invalid base stops the card.
    write_at(100, 0);
    validate_update_wr_order(&z_, &du_, &wo_, &r_);
    EXPECT_EQ(frozen_, 0u);
    // Entry 2 is the one a plane type 2 write on column 0 looks up. The invalid marker must stop
    // the card instead of being used in address arithmetic.
    z_.base_blkb[2] = SCH_BLKB_INVALID;
    write_at(3, 2);
    plat::log_capture log2;
    validate_update_wr_order(&z_, &du_, &wo_, &r_);
    EXPECT_TRUE(log2.contains(
        "get_blkb_for_col_from_plane_type() : Invalid plane_type 2 off=0x7fffffff"));
    EXPECT_EQ(frozen_, 1u);
}

// The check returns nothing and only logs, so the read is never refused. The cases pin both edges
// of the unstable window: block 0 is flagged while the last written block is 6 to 10, and is clear
// at 5 and again at 11. Near the end of the erase block, 510 is flagged until 511 has been
// written.
TEST_F(Helper, ReadOfAnUnstablePageIsLoggedAndGoesAhead)
{
    const struct {
        u32 wb;
        s32 lwb;
        bool flagged;
    } cases[] = {
        {0, 5, false},   {0, 6, true},    {0, 10, true},   {0, 11, false},
        {1, 10, true},   {2, 6, false},   {3, 9, false},   {4, 14, true},
        {4, 15, false},  {6, 10, true},   {6, 11, false},  {7, 10, true},
        {510, 510, true}, {510, 511, false}, {508, 511, false}, {505, 510, true},
    };
    for (const auto &c : cases) {
        last_[1][0] = c.lwb;
        r_.phys_loc.RBN = c.wb;
        plat::log_capture log;
        validate_rd_on_stable_page(&z_, &du_, &r_, &wo_, 1);
        EXPECT_EQ(log.contains("CRITICAL: Read directed on unstable page."), c.flagged)
            << c.wb << " " << c.lwb;
    }
    EXPECT_EQ(stable_wb_for(510), 511u);
    // Flags that exempt the read.
    last_[1][0] = 6;
    // Block 0 with last written block 6 is a flagged case in the table above, so silence here can
    // only come from the flag set in each pass.
    r_.phys_loc.RBN = 0;
    for (int k = 0; k < 3; k++) {
        zio_.io.flags = k == 0 ? NIO_F_NO_WL_CACHE : k == 1 ? NIO_F_STAB_CHECK : 0;
        iou_.flags = k == 2 ? IOU_F_QUIET : 0;
        plat::log_capture log;
        validate_rd_on_stable_page(&z_, &du_, &r_, &wo_, 1);
        EXPECT_FALSE(log.contains("unstable page")) << k;
    }
}

// Odd numbers all give the same name, while even ones divide into two groups. 518 is expected to
// differ from 6 although both are the seventh block of a 512-block erase block, so the name
// follows the number passed in, not its place in the erase block.
TEST_F(Helper, PageTypes)
{
    const struct {
        u32 wb;
        const char *name;
    } cases[] = {{6, "EU page"},  {14, "EU page"},  {10, "EU page"}, {2, "LE page"},
                 {7, "Odd page"}, {8, "LE page"},   {510, "EU page"}, {511, "Odd page"},
                 {0, "LE page"},  {518, "LE page"}, {514, "LE page"}};
    for (const auto &c : cases) {
        char out[16];
        // Filling the buffer first exposes a missing terminator: the string comparison would run
        // on into the x characters and fail.
        memset(out, 'x', sizeof(out));
        get_page_type_str(c.wb, 0, out, sizeof(out));
        EXPECT_STREQ(out, c.name) << c.wb;
    }
}

// Kept outside the fixture because record_free is a plain function whose arg merely has to be
// recorded. The list outlives a test, so its user clears it first.
std::vector<std::pair<void *, u32>> freed;
void record_free(void *arg, dma_buf_desc *b)
{
    freed.emplace_back(arg, b->pool_id);
}

// Slots are matched by their own cached erase block, not by that of their context. Context 4 is on
// block 6 yet holds a page of block 5 in slot 1: that slot must be emptied, while the context's
// position and its block 6 page stay.
TEST_F(Helper, EraseForgetsTheCachedPagesOfItsBlock)
{
    freed.clear();
    z_.free_dma_buffer = record_free;
    z_.free_arg = this;
    dma_buf_desc bufs[3] = {};
    // Distinct pool ids let the free callback show which buffers were released and in what order.
    bufs[0].pool_id = 3;
    bufs[1].pool_id = 2;
    bufs[2].pool_id = 4;
    wlc_[2].leb = 5;
    wlc_[2].lwb = 7;
    wlc_[4].leb = 6;
    wlc_[4].lwb = 1;
    wlc_[2].slots[0] = {nullptr, &bufs[0], 7, 5, 0, 100};
    // A slot can be marked as cached without owning a buffer. Its marks must be cleared but
    // nothing freed, which is why three emptied slots give just two frees.
    wlc_[2].slots[8] = {nullptr, nullptr, 6, 5, 0, 200};
    wlc_[4].slots[1] = {nullptr, &bufs[1], 9, 5, 0, 300}; // of block 5 in another context
    wlc_[4].slots[2] = {nullptr, &bufs[2], 1, 6, 0, 400};
    plat::log_capture log;
    reset_wlctx_on_erase(5, 0x1000, &du_, &z_);
    // The message carries the old EB and WB, so it has to be logged before the context is set back
    // to -1.
    EXPECT_TRUE(log.contains("Reset WL context on erase(DU=3, ctx_type=2, off=4096, EB=5 WB=7"));
    EXPECT_FALSE(log.contains("ctx_type=4"));
    EXPECT_EQ(wlc_[2].leb, -1);
    EXPECT_EQ(wlc_[2].lwb, -1);
    EXPECT_EQ(wlc_[4].leb, 6);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], std::make_pair((void *)this, 3u));
    EXPECT_EQ(freed[1], std::make_pair((void *)this, 2u));
    for (const wlc_entry *e : {&wlc_[2].slots[0], &wlc_[2].slots[8], &wlc_[4].slots[1]}) {
        EXPECT_EQ(e->cached_dma_desc, nullptr);
        EXPECT_EQ(e->cached_eb, -1);
        EXPECT_EQ(e->cached_wb, -1);
    }
    EXPECT_EQ(wlc_[4].slots[2].cached_dma_desc, &bufs[2]);
}

// The dump depends on wlctx_alloc, not on what the slots contain: slot 8 of context 1 is filled in
// before either call, but appears only once the flag is set. The dump then prints one line per
// slot, empty ones included.
TEST_F(Helper, CacheDumpOnlyWithContexts)
{
    wlc_[1].slots[8].cached_wb_offset = 77;
    {
        plat::log_capture log;
        dump_cache_stats(&z_, &du_);
        EXPECT_FALSE(log.contains(" ID: "));
    }
    z_.wlctx_alloc = 1;
    plat::log_capture log;
    dump_cache_stats(&z_, &du_);
    EXPECT_EQ(log.count(" ID: "), (size_t)(WLC_CTX_TYPES * WLC_PAGES));
    EXPECT_TRUE(log.contains(" ID: 1 WB -1 EB -1 CWB -1 CEB -1 Off 77 DU 3 OU"));
}

class UserDram : public Helper {
  protected:
    void SetUp() override
    {
        Helper::SetUp();
        init_waitqueue_head(&ctx_.wq);
        spin_lock_init(&ctx_.lock);
    }
    rdbdw_ctx ctx_{};
};

// udram_mask marks a request as holding a reference. With a mask of 0 the count stays at 2; with
// the mark set, one call takes it from 2 to 1.
TEST_F(UserDram, ReleaseDropsOneReferenceOfAMarkedRequest)
{
    ctx_.udram_ref = 2;
    chk_rel_user_dram_ref_cnt(&z_, &du_, &ctx_, &r_);
    EXPECT_EQ(ctx_.udram_ref, 2); // no mark
    r_.udram_mask = 0x2;
    chk_rel_user_dram_ref_cnt(&z_, &du_, &ctx_, &r_);
    EXPECT_EQ(ctx_.udram_ref, 1);
    EXPECT_EQ(frozen_, 0u);
}

// Releasing at zero must leave the count at zero, since a negative count would never look finished
// to a waiter testing for zero. The null zone pass still has to log, but it has no path to
// frozen_, so the 1 seen at the end comes from the first pass.
TEST_F(UserDram, ReleaseOfNoReferenceStopsTheCard)
{
    plat::host_stopping_scope stopping;
    r_.udram_mask = 1;
    for (const sch_zone_info *z : {(const sch_zone_info *)&z_, (const sch_zone_info *)nullptr}) {
        plat::log_capture log;
        chk_rel_user_dram_ref_cnt(z, &du_, &ctx_, &r_);
        EXPECT_TRUE(log.contains(z ? "RDBDW user DRAM ref cnt invalid(cnt=0, DU=3). on device 1, "
                                     "Zone nxa0"
                                   : "RDBDW user DRAM ref cnt invalid(cnt=0, DU=3).;Invalid zone "
                                     "desc"));
    }
    EXPECT_EQ(ctx_.udram_ref, 0);
    EXPECT_EQ(frozen_, 1u);
}

TEST_F(UserDram, WaiterSleepsUntilTheLastReferenceGoes)
{
    ctx_.udram_ref = 2;
    r_.udram_mask = 1;
    u64 waits = 0;
    std::atomic<bool> done{false};
    std::thread t([&] {
        wait_for_zero_user_dram_ref_cnt(&ctx_, &waits);
        done = true;
    });
    // The references are dropped only after the waiter has counted a sleep. If they went earlier,
    // the thread could find zero at once and the wakeup would not be tested. The counter is
    // written by the other thread, hence the atomic read.
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return std::atomic_ref<u64>(waits).load() >= 1; })); // asleep
    // Two releases take the count 2, 1, 0. The join below returns only if the last of them wakes
    // the sleeper.
    chk_rel_user_dram_ref_cnt(&z_, &du_, &ctx_, &r_);
    chk_rel_user_dram_ref_cnt(&z_, &du_, &ctx_, &r_);
    t.join();
    EXPECT_TRUE(done.load());
    // Nothing to wait for: no sleep counted.
    waits = 0;
    wait_for_zero_user_dram_ref_cnt(&ctx_, &waits);
    EXPECT_EQ(waits, 0u);
}

// Bytes 0, 1, 2, ... as one stream over two user descriptors.
class DwRecovery : public UserDram {
  protected:
    void SetUp() override
    {
        UserDram::SetUp();
        for (size_t i = 0; i < sizeof(data_); i++)
            data_[i] = (u8)i;
        // The split at byte 40 falls inside the 16-byte unit covering bytes 32 to 47, so copying
        // that unit has to join pieces from both descriptors.
        d0_ = {(u64)(uintptr_t)data_, 0x1000, 40};
        d1_ = {(u64)(uintptr_t)(data_ + 40), 0x2000, 88};
        ctx_.udesc[0] = &d0_;
        ctx_.udesc[1] = &d1_;
        ctx_.recov_buf = recov_;
        ctx_.recov_len = sizeof(recov_);
        // 0xEE marks bytes the copy must not touch.
        memset(recov_, 0xEE, sizeof(recov_));
    }
    u8 data_[128];
    dma_desc d0_{}, d1_{};
    u8 recov_[128];
};

// plane_type holds two bits per column, so 1 | 2 << 2 gives plane 0 to column 0 and plane 1 to
// column 1. Row i then takes column 0 from write block i and column 1 from write block i + 2: row
// 1 is units 2 and 7, found at recovery offsets 32 and 48.
TEST_F(DwRecovery, CopiesEachColumnsPlaneIntoRowsOfTheRecoveryBuffer)
{
    // Two-plane: 4 write blocks, half 2; column 0 writes plane 0, column 1
    // plane 1. Units of 16 bytes, stream unit k = write block k / 2, column k % 2.
    ctx_.two_plane = 1;
    ctx_.plane_type = 1 | 2 << 2;
    ASSERT_EQ(copy_from_user_dma_buf_to_dw_recov_buf(&z_, &du_, &ctx_), 0);
    const struct {
        u32 at, unit;
    } rows[] = {{0, 0}, {16, 5}, {32, 2}, {48, 7}};
    for (const auto &r : rows)
        EXPECT_EQ(memcmp(recov_ + r.at, data_ + 16 * r.unit, 16), 0) << r.at;
    EXPECT_EQ(recov_[64], 0xEE);

    // Single plane, both planes on column 0, none on column 1: 2 write blocks.
    memset(recov_, 0xEE, sizeof(recov_));
    ctx_.two_plane = 0;
    ctx_.plane_type = 3;
    ASSERT_EQ(copy_from_user_dma_buf_to_dw_recov_buf(&z_, &du_, &ctx_), 0);
    EXPECT_EQ(memcmp(recov_, data_, 16), 0);
    EXPECT_EQ(memcmp(recov_ + 32, data_ + 32, 16), 0);
    // Column 1 has no plane selected, so its half of the row is left as a gap; the second row
    // still starts at 32, not at 16.
    EXPECT_EQ(recov_[16], 0xEE);
}

TEST_F(DwRecovery, ShortStreamStopsTheCard)
{
    plat::host_stopping_scope stopping;
    ctx_.two_plane = 1;
    // Both planes on both columns need all eight 16-byte units, 128 bytes, while the shortened
    // stream holds 40 + 80 = 120.
    ctx_.plane_type = 3 | 3 << 2;
    d1_.len = 80; // 8 bytes short of the last unit
    plat::log_capture log;
    EXPECT_EQ(copy_from_user_dma_buf_to_dw_recov_buf(&z_, &du_, &ctx_), -EIO);
    for (const char *line :
         {"Failed copy from user dram to DW recov buf(DU=3).", "User DMA desc 0 dma_addr=0x1000",
          "User DMA desc 1 dma_addr=0x2000",
          "Copy from user DRAM buf to DWrecov buf fail. on device 1, Zone nxa0"})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(frozen_, 1u);
}

TEST_F(DwRecovery, CopyNeverRunsPastTheRecoveryBuffer)
{
    plat::host_stopping_scope stopping;
    ctx_.two_plane = 1;
    ctx_.plane_type = 3 | 3 << 2;
    ctx_.recov_len = 100; // rows of 32 bytes: the fourth does not fit
    // Byte 100 is the first past the declared length but still inside the array, so an overrun
    // would show up here without corrupting other memory.
    u8 guard = recov_[100];
    EXPECT_EQ(copy_from_user_dma_buf_to_dw_recov_buf(&z_, &du_, &ctx_), -EIO);
    EXPECT_EQ(recov_[100], guard);
    EXPECT_EQ(frozen_, 1u);
}

// CRC-16 bit by bit: reflected 0xA001, start 0xFFFF, no final inversion.
u16 crc16_ref(const u8 *p, size_t n)
{
    u16 crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        // In the reflected form a byte enters at the low end and bits leave to the right, so no
        // shift is needed before the XOR.
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0xA001) : (u16)(crc >> 1);
    }
    return crc;
}

// The three descriptors hold bytes 0 to 99, 100 to 299 and 300 to 599. The cases sit on the
// limits: 600 bytes fit and 601 fail, offset 99 with length 2 crosses a boundary, and a count of 2
// ends the stream at 300. Copying nothing from no descriptors succeeds.
TEST(CopyFromDmaDesc, CoversTheStreamOrFails)
{
    std::vector<u8> src(600);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (u8)(i * 7);
    const dma_desc d[3] = {{(u64)(uintptr_t)src.data(), 0, 100},
                           {(u64)(uintptr_t)(src.data() + 100), 0, 200},
                           {(u64)(uintptr_t)(src.data() + 300), 0, 300}};
    const struct {
        int count;
        u64 off, len;
        int rc;
    } cases[] = {
        {3, 0, 600, 0},        {3, 0, 601, -ENOMEM}, {3, 550, 50, 0}, {3, 550, 51, -ENOMEM},
        {3, 600, 1, -ENOMEM},  {3, 99, 2, 0},        {2, 0, 300, 0},  {2, 0, 301, -ENOMEM},
        {0, 0, 0, 0},          {0, 0, 1, -ENOMEM},
    };
    for (const auto &c : cases) {
        std::vector<u8> dst(700, 0);
        EXPECT_EQ(copy_from_dma_desc(dst.data(), d, c.count, c.off, c.len, nullptr, nullptr), c.rc)
            << c.count << " " << c.off << " " << c.len;
        if (!c.rc) {
            EXPECT_EQ(memcmp(dst.data(), src.data() + c.off, c.len), 0);
        }
    }
    // The lengths add up to 200, enough for the 150 bytes asked, but the second descriptor has no
    // virtual address. The copy must fail once it needs bytes from there.
    dma_desc missing[2] = {d[0], {0, 0, 100}};
    std::vector<u8> dst(200);
    EXPECT_EQ(copy_from_dma_desc(dst.data(), missing, 2, 0, 150, nullptr, nullptr), -ENOMEM);
}

TEST(CopyFromDmaDesc, SubtractsEachSectorsCrc16)
{
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_ref(check, sizeof(check)), 0x4B37); // the reference is CRC-16/MODBUS
    std::vector<u8> src(2048);
    // i * 31 alone repeats every 256 bytes, which would make the sectors identical; adding i >> 8
    // makes them differ, so a CRC taken over the wrong sector is noticed.
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (u8)(i * 31 + (i >> 8));
    // Two descriptors of two sectors each.
    const dma_desc d[2] = {{(u64)(uintptr_t)src.data(), 0, 1024},
                           {(u64)(uintptr_t)(src.data() + 1024), 0, 1024}};
    std::vector<u8> dst(2048);
    u16 sum = 0x1234;
    int done = 0;
    // Offset 512 and length 1536 cover sectors 1 to 3, across the descriptor boundary at 1024. The
    // CRC of each 512-byte sector is subtracted from the caller's running sum, wrapping at 16
    // bits.
    ASSERT_EQ(copy_from_dma_desc(dst.data(), d, 2, 512, 1536, &sum, &done), 0);
    u16 want = 0x1234;
    for (int s = 1; s < 4; s++)
        want = (u16)(want - crc16_ref(src.data() + 512 * s, 512));
    EXPECT_EQ(sum, want);
    EXPECT_EQ(done, 1);
    // A failed copy reports no sum.
    sum = 7;
    done = 0;
    // 512 + 1537 is one byte more than the 2048 available. Sum and flag must both keep their old
    // values, so the caller never sees a partly reduced sum.
    EXPECT_EQ(copy_from_dma_desc(dst.data(), d, 2, 512, 1537, &sum, &done), -ENOMEM);
    EXPECT_EQ(sum, 7);
    EXPECT_EQ(done, 0);
}

// With the clock standing still both methods cost 0 cycles, and the tie goes to DMA. A failed
// mapping or a failed allocation gives 0, so the caller falls back to memcpy. Starting cycles at 1
// shows that the function writes it.
TEST(DmaCalibration, FastMappingsWinAndAFailedMappingLoses)
{
    ncx_test::manual_clock clock; // no cycles pass
    u64 cycles = 1;
    EXPECT_EQ(is_dma_better_than_memcpy(nullptr, &cycles), 1);
    EXPECT_EQ(cycles, 0u);
    plat::fault_arm("dma_map_single", 1, 40);
    cycles = 1;
    EXPECT_EQ(is_dma_better_than_memcpy(nullptr, &cycles), 0);
    EXPECT_EQ(cycles, 0u);
    plat::fault_clear();
    plat::fault_arm("kmalloc");
    EXPECT_EQ(is_dma_better_than_memcpy(nullptr, &cycles), 0);
    plat::fault_clear();
}

// 15 is the answer when a status gives no reason for that operation. The operation matters as much
// as the status: 9 is reason 9 for a commit but 15 for a DW start, and 6 is reason 3 for a read
// but 15 for an alternate scan. The write-error test looks at the status alone and accepts 9 to
// 12.
TEST(Statuses, BadBlockReasons)
{
    const u32 R = MSC_REQ_OP_READ, SB = MSC_REQ_OP_SUB_BI_READ, C = MSC_REQ_OP_DW_COMMIT,
              W = MSC_REQ_OP_NONEWT_WR, E = MSC_REQ_OP_ERASE;
    const struct {
        u32 op, status, reason;
    } cases[] = {
        {R, 0, 15},  {E, 0, 15},  {9, 6, 15},  {R, 1, 12},  {SB, 1, 12}, {R, 6, 3},
        {SB, 6, 3},  {R, 5, 0},   {R, 13, 0},  {R, 3, 15},  {R, 7, 15},  {C, 9, 9},
        {C, 12, 9},  {W, 10, 9},  {W, 11, 9},  {C, 8, 15},  {W, 13, 15}, {E, 3, 10},
        {E, 15, 10}, {MSC_REQ_OP_DW_START, 9, 15},          {MSC_REQ_OP_ALT_SCAN, 6, 15},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_bb_reason(c.op, c.status), c.reason) << c.op << " " << c.status;
    for (u32 s = 0; s < 16; s++)
        EXPECT_EQ(is_flash_wr_err(s), s >= 9 && s <= 12) << s;
}

// The two lookups treat unsuitable operations differently: the missing-scan one returns 0 or
// another status, while the bad-block one stops the card. Operation 4 shows both, with 9 from the
// first and a stop from the second.
TEST(Statuses, SkipStatusesByOperation)
{
    const struct {
        u32 op, missing, bb; // bb 99: the card stops
    } cases[] = {{0, 6, 6}, {1, 0, 99}, {2, 0, 99}, {3, 0, 99}, {4, 9, 99},
                 {5, 0, 0}, {6, 0, 99}, {7, 0, 6},  {8, 6, 6},  {9, 0, 99}};
    plat::host_stopping_scope stopping;
    u32 frozen = 0;
    sch_zone_info z{};
    z.fz = {&frozen, nullptr, 2, "nxc0"};
    for (const auto &c : cases) {
        msc_req r{};
        r.op = c.op;
        EXPECT_EQ(get_skip_missing_schan_status(&r), c.missing) << c.op;
        plat::log_capture log;
        frozen = 0;
        const u32 st = get_skip_bb_status(&z, &r);
        if (c.bb != 99) {
            EXPECT_EQ(st, c.bb) << c.op;
            EXPECT_EQ(frozen, 0u);
            continue;
        }
        EXPECT_EQ(frozen, 1u) << c.op;
        EXPECT_TRUE(log.contains("SKIP_BB status requested for invalid opcode " +
                                 std::to_string(c.op) + "\n on device 2, Zone nxc0"));
    }
    // These tests have no fixture, so the release that Helper::TearDown performs has to be done
    // here.
    plat::release_parks();
}

TEST(Statuses, DegradedWritesAndWowStatus)
{
    const struct {
        u32 op;
        u8 state0, state1;
        int inval;
    } cases[] = {{MSC_REQ_OP_DW_COMMIT, 0, 3, 0}, {MSC_REQ_OP_DW_COMMIT, 0, 1, 1},
                 {MSC_REQ_OP_NONEWT_WR, 2, 0, 1}, {MSC_REQ_OP_DW_START, 3, 3, 0},
                 {MSC_REQ_OP_READ, 1, 2, 0},      {MSC_REQ_OP_ERASE, 1, 1, 0},
                 {MSC_REQ_OP_ALT_SET, 2, 2, 0},   {MSC_REQ_OP_ALT_SCAN, 1, 1, 0},
                 {MSC_REQ_OP_SUB_BI_READ, 2, 2, 0}};
    // States are looked up by column number, not by position in cols. The request uses columns 1
    // and 3, and the 1 placed in entry 0 would make allowed writes fail if positions were used. In
    // these cases commits and NONEWT writes are refused when a column is in state 1 or 2, while
    // state 3 is accepted.
    for (const auto &c : cases) {
        msc_req r{};
        r.op = c.op;
        r.num_cols = 2;
        r.cols[0] = 1;
        r.cols[1] = 3;
        r.ign_flag[1] = c.state0;
        r.ign_flag[3] = c.state1;
        r.ign_flag[0] = 1; // not one of its columns
        EXPECT_EQ(is_inval_degraded_mode_op(&r), c.inval) << c.op;
    }
    const struct {
        u64 word;
        int wow;
    } words[] = {{0, 0}, {1ull << 15, 1}, {1ull << 47, 1}, {~((1ull << 15) | (1ull << 47)), 0}};
    for (const auto &w : words) {
        u8 rec[32] = {};
        // The status word lies at byte 24 of the record. Bits 15 and 47 are the same bit of its
        // two 32-bit halves, and either one is enough; the last case sets all the others to show
        // that they are ignored.
        memcpy(rec + 24, &w.word, 8);
        EXPECT_EQ(is_wow_combined_status(rec), w.wow);
    }
}

// An entry is (board * 4 + channel) * 6 + slot, and slot is sram_base plus sram_idx. Board 1,
// channel 2, slot 3 gives 6 * 6 + 3 = 39. The slot sum wraps at 8 bits, so 255 + 1 is slot 0, and
// board 3, channel 0 gives entry 72.
TEST_F(Helper, SramSlotsOfEachColumnsBoardAndChannel)
{
    r_.op = MSC_REQ_OP_DW_WRITE;
    r_.num_cols = 2;
    r_.cols[0] = 0;
    r_.cols[1] = 2;
    du_.db[0] = 1;
    du_.chan[0] = 2;
    du_.db[2] = 3;
    du_.chan[2] = 0;
    du_.sram_base[0] = 1;
    r_.sram_idx[0] = 2; // slots 3, 4 of board 1 channel 2: entries 39, 40
    du_.sram_base[2] = 255;
    r_.sram_idx[2] = 1; // slots 0, 1 of board 3 channel 0: entries 72, 73
    ASSERT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 2), 0);
    for (int e : {39, 40, 72, 73}) {
        EXPECT_EQ(sram_[e].state, WR_SRAM_BUSY) << e;
        EXPECT_EQ(sram_[e].du, 3u);
        EXPECT_EQ(sram_[e].op, (u32)MSC_REQ_OP_DW_WRITE);
    }
    int busy = 0;
    for (const wr_sram_slot &s : sram_)
        busy += s.state == WR_SRAM_BUSY;
    EXPECT_EQ(busy, 4);
    // A count of 1 changes the first slot of each column alone, so entry 39 takes state 5 while
    // its neighbour 40 stays busy.
    ASSERT_EQ(set_idle_wr_sram_state_on_all_cols(&du_, &r_, 1, 5), 0);
    EXPECT_EQ(sram_[39].state, 5u);
    EXPECT_EQ(sram_[40].state, WR_SRAM_BUSY);
    EXPECT_EQ(sram_[72].state, 5u);

    // A slot beyond the channel's six would land in the next channel's:
    // refused, nothing written.
    wr_sram_slot before[WR_SRAM_ENTRIES];
    memcpy(before, sram_, sizeof(sram_));
    r_.sram_idx[0] = 4; // slots 5, 6
    // Slot 5 is valid and slot 6 is not. The whole request has to be refused before anything is
    // written, or slot 5 would be left in a state its caller believes was never set.
    EXPECT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 2), -EINVAL);
    EXPECT_EQ(set_idle_wr_sram_state_on_all_cols(&du_, &r_, 2, 0), -EINVAL);
    EXPECT_EQ(memcmp(before, sram_, sizeof(sram_)), 0);
    u64 addr = 0;
    r_.rdbdw_mask = 1;
    r_.sram_idx[0] = 5; // slot 6
    EXPECT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0, 0, &addr), -EINVAL);

    // The last board's last channel ends the table; a slot the layout did
    // not make on the card (three here) is refused like one past the six.
    r_.num_cols = 1;
    du_.db[0] = WR_SRAM_DBS - 1;
    du_.chan[0] = WR_SRAM_CHANS - 1;
    du_.sram_base[0] = 0;
    r_.sram_idx[0] = WR_SRAM_SLOTS - 1;
    ASSERT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 1), 0);
    EXPECT_EQ(sram_[WR_SRAM_ENTRIES - 1].state, WR_SRAM_BUSY);
    // The board number is range-checked too; one past the last would index beyond the table.
    du_.db[0] = WR_SRAM_DBS;
    EXPECT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 1), -EINVAL);
    du_.db[0] = 0;
    du_.sram_slots = 3;
    // With three slots on the card, slot 2 is the last usable one: a count of 1 fits, while a
    // count of 2 would need slot 3.
    r_.sram_idx[0] = 2;
    EXPECT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 1), 0);
    EXPECT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 2), -EINVAL);
    r_.sram_idx[0] = 3;
    EXPECT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0, 0, &addr), -EINVAL);
}

// The address comes from one of two places. If the column's bit is set in rdbdw_mask, it is the
// address stored in the write-SRAM entry plus the offset: 0x4000 + 0x10. Otherwise it is a
// read-SRAM bank.
TEST_F(Helper, FrontEndReadSramAddress)
{
    du_.db[1] = 0;
    du_.chan[1] = 1;
    du_.sram_base[1] = 2;
    r_.sram_idx[1] = 1; // slot 3: entry 9
    sram_[9].addr = 0x4000;
    du_.rd_sram[0][0] = 0x100;
    du_.rd_sram[0][1] = 0x200;
    r_.rdbdw_mask = 0x2;
    u64 a = 0;
    ASSERT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0x10, 1, &a), 0);
    EXPECT_EQ(a, 0x4010u);
    // The block the open DW holds is busy: its owner's op leaves its address.
    r_.num_cols = 1;
    r_.cols[0] = 1;
    r_.op = MSC_REQ_OP_DW_START;
    // Marking the slot busy rewrites its state, owner and operation, but must keep addr, because
    // reads of the open DW still resolve through it.
    ASSERT_EQ(set_busy_wr_sram_state_on_all_cols(&du_, &r_, 1), 0);
    ASSERT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0x10, 1, &a), 0);
    EXPECT_EQ(a, 0x4010u);
    // Single bank: always bank 0; double: alternates.
    ASSERT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0, 0, &a), 0);
    EXPECT_EQ(a, 0x100u);
    ASSERT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0, 0, &a), 0);
    EXPECT_EQ(a, 0x100u);
    // The single-bank reads above must not have advanced the bank choice, since the first
    // double-bank read is expected to start at bank 0.
    du_.rd_double = 1;
    std::vector<u64> seen;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(get_update_sram_for_fe_rd_slow(&du_, &r_, 0, 0, &a), 0);
        seen.push_back(a);
    }
    EXPECT_EQ(seen, (std::vector<u64>{0x100, 0x200, 0x100}));
}

// State is stored by column number, so columns 0 and 3, which the request does not name, keep 0.
// The group total is a plain sum in which a zone without groups adds nothing: 4 + 0 + 2 = 6.
TEST_F(Helper, ColumnStatesAndWriteGroups)
{
    r_.num_cols = 2;
    r_.cols[0] = 1;
    r_.cols[1] = 2;
    set_mscb_dw_state_on_all_cols(&du_, &r_, 3);
    EXPECT_EQ(du_.dw_state[0], 0u);
    EXPECT_EQ(du_.dw_state[1], 3u);
    EXPECT_EQ(du_.dw_state[2], 3u);
    EXPECT_EQ(du_.dw_state[3], 0u);
    sch_zone_info zones[3] = {};
    zones[0].num_wrgrps = 4;
    zones[2].num_wrgrps = 2;
    EXPECT_EQ(get_total_wrgrps(zones, 3), 6u);
    EXPECT_EQ(get_total_wrgrps(zones, 0), 0u);
}

} // namespace
