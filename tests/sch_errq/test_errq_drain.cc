// Draining the error queue: block statuses, statistics, last errors, the
// operator's report line and what is stored in the failing superbuffer.
#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "card/gen3_assembly.h"
#include "card/host.h"
#include "errq_fixture.h"
#include "port_card.h"
#include "test_support.h"
#include "plat/log.h"

namespace ncx_test
{
namespace
{

// Calls get_block_status directly, so nothing goes through the queue. One superbuffer is retagged
// row by row, because the same card status means different things by superbuffer type:
// SBE_ST_TIMEOUT gives BLK_STATUS_UE on a read but BLK_BB on an erase.
TEST_F(errq_test, block_status_by_level_and_type)
{
    // At level 5 bit 29 of word 1 wins over bit 24: both set give BLK_IO, bit 24 alone gives
    // BLK_ERASEDB, and neither gives BLK_STATUS_UE.
    struct row {
        u32 tag, level, w1, w5, want;
    } rows[] = {
        {SB_TYPE_READ, 0, 0, 1u << 31, BLK_DIF_CRC_ERR},
        {SB_TYPE_READ, 2, 0, 1u << 30, BLK_DIF_APPTAG_ERR},
        {SB_TYPE_READ, 2, 0, 1u << 29, BLK_DIF_REFTAG_ERR},
        {SB_TYPE_READ, 2, 0, 0, BLK_STATUS_UE},
        {SB_TYPE_READ, 5, 1u << 29 | 1u << 24, 0, BLK_IO},
        {SB_TYPE_READ, 5, 1u << 24, 0, BLK_ERASEDB},
        {SB_TYPE_READ, 5, 0, 0, BLK_STATUS_UE},
        {SB_TYPE_READ, 3, SBE_ST_CORRECTED, 0, BLK_CE},
        {SB_TYPE_READ, 3, SBE_ST_UNCORRECTABLE, 0, BLK_STATUS_UE},
        {SB_TYPE_READ, 3, SBE_ST_ERASED, 0, BLK_ERASEDB},
        {SB_TYPE_READ, 3, SBE_ST_TIMEOUT, 0, BLK_STATUS_UE},
        {SB_TYPE_ERASE, 3, SBE_ST_TIMEOUT, 0, BLK_BB},
        {SB_TYPE_ERASE, 3, SBE_ST_OP_FAILED | 1u << 16, 0, BLK_BB},
        {SB_TYPE_DW_COMMIT, 3, SBE_ST_OP_FAILED | 1u << 16, 0, BLK_EWT_WRITE_FAIL},
        {SB_TYPE_NOEWT, 3, SBE_ST_UNCORRECTABLE, 0, BLK_STATUS_UE},
        {SB_TYPE_DMA, 3, SBE_ST_UNCORRECTABLE, 0, BLK_UNEXPECTED},
    };
    for (const row &r : rows) {
        sb_->hdr.sb_type_tag = r.tag;
        eqe e = entry(r.level, r.w1, r.w5, 0);
        u32 pm = 0;
        EXPECT_EQ(get_block_status(sb_, r.level, &e, &pm), r.want)
            << std::hex << r.tag << " level " << r.level << " w1 " << r.w1 << " w5 " << r.w5;
    }
}

TEST_F(errq_test, plane_mask_follows_the_commands_on_the_column)
{
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    // Queue entries carry the column's absolute position, while col_cmds is indexed by the column
    // number this lookup returns.
    ASSERT_EQ(get_du_col_info_from_abs_sch(dev_, col_->pos, &z, &du, &col, 1, 0), 1);
    ndm_scratch *sc = sb_scratch(sb_);
    {
        // One command, the card says plane 2 failed: logged, taken as plane 1.
        sc->obj.col_cmds[col] = 1;
        plat::log_capture cap;
        // Word 1 carries the failed planes from bit 16 up, so 2u << 16 names plane mask 2. With a
        // single command on the column the result must still be 1.
        eqe e = entry(3, SBE_ST_OP_FAILED | 2u << 16, 0, 0);
        u32 pm = 0;
        get_block_status(sb_, 3, &e, &pm);
        EXPECT_EQ(pm, 1u);
        EXPECT_EQ(cap.count("plane_mask 2"), 2u); // the feature line and the console line
    }
    {
        // Two commands on the column and a time-out that names no plane: both are blamed, so the
        // mask is 3.
        sc->obj.col_cmds[col] = 2;
        eqe e = entry(3, SBE_ST_TIMEOUT, 0, 0);
        u32 pm = 0;
        get_block_status(sb_, 3, &e, &pm);
        EXPECT_EQ(pm, 3u);
    }
    {
        // A read's busy time-out with no plane named counts as plane 1.
        sc->obj.col_cmds[col] = 0;
        eqe e = entry(3, SBE_ST_TIMEOUT, 0, 0);
        u32 pm = 0;
        get_block_status(sb_, 3, &e, &pm);
        EXPECT_EQ(pm, 1u);
    }
}

TEST_F(errq_test, uncorrectable_read_is_counted_reported_remembered_and_stored)
{
    // Group 1 starts at slot 32, so the transfer sits in slot 32 and the data-out in slot 33. The
    // entry's index 0 therefore points at the transfer, whose offset and row the last error and
    // the report must show.
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x3400, 0);
    // The drive is shared by the suite, so an earlier case may have counted here already; only the
    // difference is checked.
    const u64 ue_before = counter(SCHAN_BCH_UE);
    plat::log_capture cap;
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 0)});
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(sb_err_list(sb_)[0].w[1], SBE_ST_UNCORRECTABLE);
    EXPECT_EQ(counter(SCHAN_BCH_UE), ue_before + 1);
    const ndm_last_err &le = dev_->last_err[col_->pos & 0x7F];
    EXPECT_EQ(le.valid, 1u);
    EXPECT_EQ(le.zone_off, off_of(32));
    EXPECT_EQ(le.flash_block, row_);
    // The trailing space ends the number, so that superbuffer 1 is not matched by a line about
    // superbuffer 12.
    const std::string want = "Drive '" + std::string(dev_->name) +
                             "' SB blk_status=STATUS_UE (10) sb_no=" +
                             std::to_string(sb_->host.sb_num) + " ";
    ASSERT_EQ(cap.count(want), 1u);
    EXPECT_EQ(cap.count("offset=" + std::to_string(off_of(32)) +
                        " flash_blk=" + std::to_string(row_) + " "),
              1u);
    EXPECT_EQ(cap.count("err_lvl=0x3 hw_status=0x40000000"), 1u);
}

TEST_F(errq_test, what_is_reported_and_stored_by_kind_of_entry)
{
    // Reporting, storing and counting are decided separately. An erased page is stored without a
    // report line, and a forced error with 0x4 in enable_sb_log is neither reported nor stored,
    // yet its counter still goes up by one.
    struct row {
        const char *what;
        u32 level, w1, w5;
        int sb_log;
        u32 kind;
        bool reported, kept;
    } rows[] = {
        {"erased page", 3, SBE_ST_ERASED, 0, 0, SCHAN_FFCHECK, false, true},
        {"corrected", 3, SBE_ST_CORRECTED, 0, 0, SCHAN_BCH_CE, true, true},
        {"busy time-out", 3, SBE_ST_TIMEOUT, 0, 0, SCHAN_BUSY_TIMEOUT, true, true},
        {"forced", 0, 0, 0, 0, SCHAN_FORCED_ERRS, false, true},
        {"forced, not kept", 0, 0, 0, 0x4, SCHAN_FORCED_ERRS, false, false},
    };
    put_cmd(0, 0x8400, row_);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The rows reuse one superbuffer, so its error count goes back to zero for stored() to
        // show this row's entry alone.
        sb_scratch(sb_)->err_count = 0;
        enable_sb_log = r.sb_log;
        const u64 before = counter(r.kind);
        plat::log_capture cap;
        drain({entry(r.level, r.w1, r.w5, 0)});
        EXPECT_EQ(cap.count("SB blk_status="), r.reported ? 1u : 0u);
        EXPECT_EQ(stored(), r.kept ? 1u : 0u);
        EXPECT_EQ(counter(r.kind), before + 1);
    }
}

TEST_F(errq_test, dif_error_on_a_data_out_goes_to_the_transfer_before_it)
{
    // Two transfers before the data-out tell "the one just before it" (slot 33) from "the first on
    // the column" (slot 32).
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x8400, row_ + 1);
    put_cmd(2, 0x3400, 0);
    plat::log_capture cap;
    // Index 2 of group 1 is slot 34, the data-out itself; the error must come out at slot 33.
    drain({entry(2, 0, 1u << 31, 2)});
    EXPECT_EQ(dev_->last_err[col_->pos & 0x7F].zone_off, off_of(33));
    EXPECT_EQ(cap.count("blk_status=DIF_CRC_ERR (3)"), 1u);
    EXPECT_EQ(cap.count("offset=" + std::to_string(off_of(33)) + " "), 1u);
    // Stored as the card wrote it; a reader is moved back the same way.
    ASSERT_EQ(stored(), 1u);
    u64 off = 0;
    u32 slot = 0, st = 0;
    EXPECT_EQ(sb_eqe_parse(sb_, 0, &off, nullptr, nullptr, nullptr, &st, &slot, nullptr), 0);
    EXPECT_EQ(st, (u32)BLK_DIF_CRC_ERR);
    EXPECT_EQ(slot, 33u);
    EXPECT_EQ(off, off_of(33));
}

TEST_F(errq_test, entry_for_a_command_beyond_its_group_is_refused)
{
    // One command makes the group's count 1, so index 0 is the only one an entry may name.
    put_cmd(0, 0x8400, row_);
    const int bad = atomic_read(&pool_->bad_entries);
    const u64 unknown = counter(SCHAN_UNKNOWN_ERRS);
    // Cleared first, so that the error state seen after the drain can only come from the refused
    // entries.
    sb_state_clear(sb_, SB_STATE_ERROR);
    plat::log_capture cap;
    // Index 1 of group 1 (one command filled), and 500 of group 0.
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 1), entry(3, SBE_ST_UNCORRECTABLE, 0, 500, 0)});
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(atomic_read(&pool_->bad_entries), bad + 2);
    // Refused entries count as unknown errors whatever status they carry. They are not stored, but
    // the superbuffer is still marked as failed.
    EXPECT_EQ(counter(SCHAN_UNKNOWN_ERRS), unknown + 2);
    EXPECT_TRUE(sb_state(sb_) & SB_STATE_ERROR);
    EXPECT_EQ(cap.count("entry dropped"), 2u);
    EXPECT_EQ(cap.count("eqe word 7-8"), 2u);
    EXPECT_EQ(cap.count("SB blk_status="), 0u);
}

TEST_F(errq_test, split_copy_stores_in_its_original_and_fixup_reads_are_dropped)
{
    superbuf *orig = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &orig, 0), 0);
    sb_->hdr.sb_type_tag = SB_TYPE_DW_WRITE;
    // With split_from set, the entry names the copy's number but is stored in the original's list,
    // leaving the copy's own count at 0.
    sb_scratch(sb_)->split_from = orig;
    put_cmd(0, 0x8400, row_);
    drain({entry(3, SBE_ST_OP_FAILED | 1u << 16, 0, 0)});
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(sb_scratch(orig)->err_count, 1u);
    // The link is cut before the original goes back to the pool, so the copy does not keep
    // pointing at a superbuffer that may be taken again.
    sb_scratch(sb_)->split_from = nullptr;
    ndm_put_sb(zone_, orig);

    // A read of the start-up fix-up: counted, neither reported nor kept.
    sb_->hdr.sb_type_tag = SB_TYPE_READ;
    sb_scratch(sb_)->flags |= NDM_SCRATCH_EU_FIXUP;
    const u64 ue = counter(SCHAN_BCH_UE);
    plat::log_capture cap;
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 0)});
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(counter(SCHAN_BCH_UE), ue + 1);
    EXPECT_EQ(cap.count("SB blk_status="), 0u);
}

TEST_F(errq_test, error_list_never_takes_more_than_it_holds)
{
    put_cmd(0, 0x8400, row_);
    // Starts one short of full instead of draining a whole list: the first entry takes the last
    // place, and the second finds none and raises both the pool's overflow count and this
    // superbuffer's err_excess by one.
    sb_scratch(sb_)->err_count = SB_ERRLIST_ENTRIES - 1;
    const int over = atomic_read(&pool_->errlist_overflows);
    drain({entry(5, 1u << 24, 0, 0), entry(5, 1u << 24, 0, 0)});
    EXPECT_EQ(stored(), SB_ERRLIST_ENTRIES);
    EXPECT_EQ(atomic_read(&pool_->errlist_overflows), over + 1);
    // The request learns that one entry went unheard.
    EXPECT_EQ(sb_scratch(sb_)->err_excess, 1u);
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// Written by the completion callback and polled by the test, hence the atomics.
struct done_rec {
    std::atomic<int> done{0};
    std::atomic<int> nerrs{-1};
};
// Does not give the superbuffer back: the cases still read its state and error list afterwards,
// and the fixture's TearDown returns it.
void on_done(superbuf *, void *data, int nerrs)
{
    auto *d = static_cast<done_rec *>(data);
    // Stored before done is raised, so a test that sees done == 1 reads the final error count.
    d->nerrs = nerrs;
    d->done++;
}

// The card's entries reach the superbuffer through the completion thread.
TEST_F(errq_test, card_entries_reach_the_owner_through_the_completion_thread)
{
    // The cast yields null for any other kind of card, which the assertion turns into a clean
    // failure.
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card);
    ASSERT_NE(engine, nullptr);
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x8400, row_ + 1);
    done_rec d;
    sb_scratch(sb_)->comp_fn = on_done;
    sb_scratch(sb_)->comp_data = &d;
    // As the doorbell leaves it: at the engine.
    sb_state_or(sb_, SB_STATE_SUBMITTED);
    // The case never calls ndm_submit_sb, so it sets the outstanding bit and the pending count by
    // hand.
    set_bit(sb_->host.sb_num, pool_->outstanding);
    atomic_inc(&pool_->pending);
    plat::log_capture cap;
    auto raw = [](const eqe &e) {
        std::array<u32, 8> a;
        memcpy(a.data(), e.w, sizeof(e.w));
        return a;
    };
    // The second argument is the completion word: it names the superbuffer by number and carries
    // an error bit. The callback is already in place, since the completion may run at once.
    engine->post_raw({raw(entry(3, SBE_ST_CORRECTED, 0, 0)), raw(entry(3, SBE_ST_ERASED, 0, 1))},
                     sb_->host.sb_num << SBE_CE_SB_SHIFT | 1u << (SBE_CE_ERR_SHIFT + 1));
    ASSERT_TRUE(eventually([&] { return d.done == 1; }));
    // Both entries reach the owner, though only the corrected one earns a report line.
    EXPECT_EQ(d.nerrs, 2);
    EXPECT_TRUE(sb_state(sb_) & SB_STATE_ERROR);
    EXPECT_EQ(cap.count("SB blk_status=CE (1)"), 1u);
    EXPECT_EQ(cap.count("SB blk_status="), 1u);
    // Slot 33 belongs to the second entry: an erased page updates the last error even though it is
    // not reported.
    EXPECT_EQ(dev_->last_err[col_->pos & 0x7F].zone_off, off_of(33));
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// A NAND read that the model card fails comes back as the report line, the
// counters and the last error of its subchannel.
TEST_F(errq_test, read_failed_by_the_card_is_reported_counted_and_stored)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = ncxcard::nand_result::uncorrectable;
    // Fires a single time, so the suite's shared card does not fail the reads of later cases.
    f.mode = ncxcard::nand_fault::when::once;
    ASSERT_GE(card->nand()->add_fault(f), 0);

    const u32 rd_word = ctl_regs(&dev_->card->controllers[0])->op_cmd_words[2];
    const u32 sector = zone_->scbs[0].rd_sram_sectors[3];
    // Built here and not with put_cmd, because the card really executes this command and it needs
    // the controller's read word and the column's buffer sector as well.
    sb_cmd c = nand_cmd(0x8400, col_->pos, row_, col_->subchannel, w_);
    c.q1 |= 0x08;
    c.q2 |= rd_word | sector;
    sb_->cmds[sbe_group_first[1]] = c;
    sb_->hdr.cmd_cnt[1] = 1;
    ndm_scratch *sc = sb_scratch(sb_);
    // The masks must name the column the command addresses: col_ is column 3 of DU 0, hence bit 0
    // here and 1u << 3 below.
    sc->sub.du_mask[0] |= 1; // DU 0, column 3, for the controller
    sc->sub.du_cols[0].cols = 1u << 3;
    sc->sub.rd_flags = NDM_RD_CTRL;
    sc->obj.du = 0;
    done_rec d;
    // Set before the submission, as the completion thread may call back before ndm_submit_sb
    // returns.
    sb_scratch(sb_)->comp_fn = on_done;
    sb_scratch(sb_)->comp_data = &d;
    const u64 ue = counter(SCHAN_BCH_UE);
    plat::log_capture cap;
    ASSERT_EQ(ndm_submit_sb(sb_, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return d.done == 1; }));
    ASSERT_EQ(d.nerrs, 1);
    EXPECT_EQ(sb_err_list(sb_)[0].w[1], SBE_ST_UNCORRECTABLE);
    EXPECT_EQ(cap.count("SB blk_status=STATUS_UE (10) sb_no=" + std::to_string(sb_->host.sb_num)),
              1u);
    EXPECT_EQ(counter(SCHAN_BCH_UE), ue + 1);
    // The failed read was the group's first command, slot 32.
    EXPECT_EQ(dev_->last_err[col_->pos & 0x7F].zone_off, off_of(32));
}

} // namespace
} // namespace ncx_test
