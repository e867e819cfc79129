// The error queue, the scheduler registers and the error simulator.

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "card/gen3_assembly.h"
#include "card/host.h"
#include "errq_fixture.h"
#include "port_card.h"
#include "reg_show.h"
#include "test_support.h"
#include "plat/log.h"
#include "plat/module.h"
#include "sch_regs.h"
#include "plat/clock.h"
#include "sch_errsim.h"
#include "nio.h"
#include "sch_gen.h"

// Draining the error queue: block statuses, statistics, last errors, the
// operator's report line and what is stored in the failing superbuffer.
namespace ncx_test
{
namespace
{

// Which word decides depends on the level. At levels 0 and 2 the top bits of word 5 pick the DIF
// error, and level 2 with none of them set is an uncorrectable error. At level 5 word 1 decides.
// At level 3 the state in word 1 is read together with the superbuffer's type, so one operation
// failure is a bad block for an erase and a write failure for a commit.
TEST_F(errq_test, block_status_by_level_and_type)
{
    // Row order has no effect, but some rows only make sense in pairs. Level 5 with bits 29 and 24
    // both set gives BLK_IO while bit 24 alone gives BLK_ERASEDB, so bit 29 is the stronger.
    // SBE_ST_TIMEOUT appears under a read and under an erase to show that the type alone turns it
    // from STATUS_UE into BB.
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
        // The tag has to be in the header before the call, since get_block_status takes the type
        // from the superbuffer and not from the entry.
        sb_->hdr.sb_type_tag = r.tag;
        eqe e = entry(r.level, r.w1, r.w5, 0);
        u32 pm = 0;
        EXPECT_EQ(get_block_status(sb_, r.level, &e, &pm), r.want)
            << std::hex << r.tag << " level " << r.level << " w1 " << r.w1 << " w5 " << r.w5;
    }
}

// The plane mask a level 3 entry yields is corrected by the number of commands recorded for the
// column in the scratch's col_cmds. The three blocks set that number to 1, 2 and 0 and leave the
// rest of the superbuffer alone.
TEST_F(errq_test, plane_mask_follows_the_commands_on_the_column)
{
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    // col_cmds is indexed by the column within the DU, while the fixture knows the absolute
    // subchannel, so the position is translated first. A result of 1 means the position was found;
    // without it col would still be 0 and the blocks below could set the wrong counter.
    ASSERT_EQ(get_du_col_info_from_abs_sch(dev_, col_->pos, &z, &du, &col, 1, 0), 1);
    ndm_scratch *sc = sb_scratch(sb_);
    {
        // One command, the card says plane 2 failed: logged, taken as plane 1.
        sc->obj.col_cmds[col] = 1;
        plat::log_capture cap;
        // The planes the card blames start at bit 16 of word 1, so 2u << 16 names the second plane
        // only. With one command on the column that plane cannot have been in use, and the mask
        // comes back as 1 instead of 2.
        eqe e = entry(3, SBE_ST_OP_FAILED | 2u << 16, 0, 0);
        u32 pm = 0;
        get_block_status(sb_, 3, &e, &pm);
        EXPECT_EQ(pm, 1u);
        EXPECT_EQ(cap.count("plane_mask 2"), 2u); // the feature line and the console line
    }
    {
        // Two commands on the column and a time-out that names no plane: both planes are held to
        // have failed, which is mask 1 | 2 = 3.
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

// Follows one uncorrectable read through each place the drain leaves a trace: the superbuffer's
// error list, the subchannel counter, the last error kept by the device and the report line.
TEST_F(errq_test, uncorrectable_read_is_counted_reported_remembered_and_stored)
{
    // Commands put with put_cmd land in group 1, whose first slot is 32. The read is therefore
    // slot 32 and its data-out slot 33, and the entry with index 0 points back at the read.
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x3400, 0);
    // Counters are compared with their value before the drain, so the check holds whatever the
    // bring-up or an earlier step has already counted.
    const u64 ue_before = counter(SCHAN_BCH_UE);
    plat::log_capture cap;
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 0)});
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(sb_err_list(sb_)[0].w[1], SBE_ST_UNCORRECTABLE);
    EXPECT_EQ(counter(SCHAN_BCH_UE), ue_before + 1);
    // The last errors are kept per subchannel, indexed by the low seven bits of the absolute
    // position. A newer error on the same subchannel takes the place of the older one.
    const ndm_last_err &le = dev_->last_err[col_->pos & 0x7F];
    EXPECT_EQ(le.valid, 1u);
    EXPECT_EQ(le.zone_off, off_of(32));
    EXPECT_EQ(le.flash_block, row_);
    // The line is matched in pieces. The first runs from the drive name to the superbuffer number
    // and its trailing blank, which keeps number 1 from matching 12.
    const std::string want = "Drive '" + std::string(dev_->name) +
                             "' SB blk_status=STATUS_UE (10) sb_no=" +
                             std::to_string(sb_->host.sb_num) + " ";
    ASSERT_EQ(cap.count(want), 1u);
    EXPECT_EQ(cap.count("offset=" + std::to_string(off_of(32)) +
                        " flash_blk=" + std::to_string(row_) + " "),
              1u);
    EXPECT_EQ(cap.count("err_lvl=0x3 hw_status=0x40000000"), 1u);
}

// Counting, reporting and storing are separate decisions. Every row is counted under its own kind,
// an erased page is stored without a report line, and a forced error is stored or dropped
// depending on enable_sb_log.
TEST_F(errq_test, what_is_reported_and_stored_by_kind_of_entry)
{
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
        // Emptying the list between rows lets stored() be read as 0 or 1 for the current row
        // alone.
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

// A DIF error is raised on the data-out, which has no flash row of its own, so it has to be traced
// back to the read command before it. Here slots 32 and 33 are reads and 34 is the data-out: the
// entry carries index 2, slot 34, and both the report and the last error name slot 33.
TEST_F(errq_test, dif_error_on_a_data_out_goes_to_the_transfer_before_it)
{
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x8400, row_ + 1);
    put_cmd(2, 0x3400, 0);
    plat::log_capture cap;
    drain({entry(2, 0, 1u << 31, 2)});
    EXPECT_EQ(dev_->last_err[col_->pos & 0x7F].zone_off, off_of(33));
    EXPECT_EQ(cap.count("blk_status=DIF_CRC_ERR (3)"), 1u);
    EXPECT_EQ(cap.count("offset=" + std::to_string(off_of(33)) + " "), 1u);
    // Stored as the card wrote it; a reader is moved back the same way.
    ASSERT_EQ(stored(), 1u);
    u64 off = 0;
    u32 slot = 0, st = 0;
    // Output pointers that are not wanted may be null. The stored entry still carries index 2, so
    // the slot of 33 shows that the parse itself does the step back.
    EXPECT_EQ(sb_eqe_parse(sb_, 0, &off, nullptr, nullptr, nullptr, &st, &slot, nullptr), 0);
    EXPECT_EQ(st, (u32)BLK_DIF_CRC_ERR);
    EXPECT_EQ(slot, 33u);
    EXPECT_EQ(off, off_of(33));
}

// An entry is only usable when its index lies below the number of commands filled in its group.
// One that does not is dropped before storing and reporting, yet it is counted as bad and unknown
// and marks the superbuffer as failed, so the error is not lost on its owner.
TEST_F(errq_test, entry_for_a_command_beyond_its_group_is_refused)
{
    put_cmd(0, 0x8400, row_);
    const int bad = atomic_read(&pool_->bad_entries);
    const u64 unknown = counter(SCHAN_UNKNOWN_ERRS);
    // Cleared first, so that the flag found after the drain can only have been set by the refused
    // entries.
    sb_state_clear(sb_, SB_STATE_ERROR);
    plat::log_capture cap;
    // Index 1 of group 1 (one command filled), and 500 of group 0.
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 1), entry(3, SBE_ST_UNCORRECTABLE, 0, 500, 0)});
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(atomic_read(&pool_->bad_entries), bad + 2);
    EXPECT_EQ(counter(SCHAN_UNKNOWN_ERRS), unknown + 2);
    EXPECT_TRUE(sb_state(sb_) & SB_STATE_ERROR);
    EXPECT_EQ(cap.count("entry dropped"), 2u);
    EXPECT_EQ(cap.count("eqe word 7-8"), 2u);
    EXPECT_EQ(cap.count("SB blk_status="), 0u);
}

// Two cases in which the drained superbuffer's own list stays empty: a split copy hands its error
// to the superbuffer it was split from, and a fix-up read only counts it.
TEST_F(errq_test, split_copy_stores_in_its_original_and_fixup_reads_are_dropped)
{
    superbuf *orig = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &orig, 0), 0);
    sb_->hdr.sb_type_tag = SB_TYPE_DW_WRITE;
    // split_from is the link the drain follows to find the list to store in. The original must
    // stay allocated as long as the link is set.
    sb_scratch(sb_)->split_from = orig;
    put_cmd(0, 0x8400, row_);
    drain({entry(3, SBE_ST_OP_FAILED | 1u << 16, 0, 0)});
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(sb_scratch(orig)->err_count, 1u);
    // The link is cut before the original is given back, and it also has to be gone for the second
    // half: a set link would send that error to the original instead of testing the fix-up flag.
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

// The list is set one short of full and two entries are drained. The first takes the last place,
// so stored() equals SB_ERRLIST_ENTRIES; the second finds no room, is not written, and shows up
// only in the pool's overflow counter and the superbuffer's err_excess.
TEST_F(errq_test, error_list_never_takes_more_than_it_holds)
{
    put_cmd(0, 0x8400, row_);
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

// Shared between the completion thread, which runs the callback, and the test thread, which polls;
// hence the atomics. nerrs starts at -1 so that a callback that never ran differs from one that
// reported no errors.
struct done_rec {
    std::atomic<int> done{0};
    std::atomic<int> nerrs{-1};
};
void on_done(superbuf *, void *data, int nerrs)
{
    // nerrs is written before done goes up. The test waits on done and then reads nerrs, so the
    // other order could let it read the old -1.
    auto *d = static_cast<done_rec *>(data);
    d->nerrs = nerrs;
    d->done++;
}

// The card's entries reach the superbuffer through the completion thread.
TEST_F(errq_drive_test, card_entries_reach_the_owner_through_the_completion_thread)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card);
    ASSERT_NE(engine, nullptr);
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x8400, row_ + 1);
    done_rec d;
    // The callback and its data are in place before the superbuffer is marked as outstanding,
    // because from the moment the completion is posted the other thread may call it.
    sb_scratch(sb_)->comp_fn = on_done;
    sb_scratch(sb_)->comp_data = &d;
    // As the doorbell leaves it: at the engine.
    sb_state_or(sb_, SB_STATE_SUBMITTED);
    // This superbuffer was not submitted, so the bookkeeping of a submission is done by hand: the
    // submitted state, its bit in the outstanding map and the pending count. They belong together,
    // as the completion that follows is handled like that of a real submission.
    set_bit(sb_->host.sb_num, pool_->outstanding);
    atomic_inc(&pool_->pending);
    plat::log_capture cap;
    // post_raw takes plain arrays of eight words, so the entry built by the fixture is copied word
    // for word, with no conversion.
    auto raw = [](const eqe &e) {
        std::array<u32, 8> a;
        memcpy(a.data(), e.w, sizeof(e.w));
        return a;
    };
    // The first argument is what goes in the error queue, the second the completion word: the
    // superbuffer's number with one error bit set beside it. That word leads the completion thread
    // to the superbuffer and tells it there are entries to drain.
    engine->post_raw({raw(entry(3, SBE_ST_CORRECTED, 0, 0)), raw(entry(3, SBE_ST_ERASED, 0, 1))},
                     sb_->host.sb_num << SBE_CE_SB_SHIFT | 1u << (SBE_CE_ERR_SHIFT + 1));
    ASSERT_TRUE(eventually([&] { return d.done == 1; }));
    // Both entries reach the owner, although the erased page, the second one, gives no report
    // line; that is why the count of report lines below is 1 and not 2.
    EXPECT_EQ(d.nerrs, 2);
    EXPECT_TRUE(sb_state(sb_) & SB_STATE_ERROR);
    EXPECT_EQ(cap.count("SB blk_status=CE (1)"), 1u);
    EXPECT_EQ(cap.count("SB blk_status="), 1u);
    // The erased page has index 1, slot 33, and came last, so it has replaced the corrected error
    // of slot 32 as the subchannel's last error.
    EXPECT_EQ(dev_->last_err[col_->pos & 0x7F].zone_off, off_of(33));
}

// A completion whose entries fill the whole queue: the card's tail comes
// round to the host's head, and the host still takes every entry (the card
// waits for room until it does).
TEST_F(errq_drive_test, entries_that_fill_the_queue_are_all_taken)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::gen3_engine *engine = ncxcard::gen3_engine_of(*card);
    ASSERT_NE(engine, nullptr);
    put_cmd(0, 0x8400, row_);
    done_rec d;
    sb_scratch(sb_)->comp_fn = on_done;
    sb_scratch(sb_)->comp_data = &d;
    sb_state_or(sb_, SB_STATE_SUBMITTED);
    set_bit(sb_->host.sb_num, pool_->outstanding);
    atomic_inc(&pool_->pending);
    // Exactly as many entries as the queue has places. With head and tail equal again, a
    // comparison of the two could not tell a full queue from an empty one.
    std::vector<std::array<u32, 8>> errors(SB_ERRQ_ENTRIES);
    for (auto &a : errors) {
        const eqe e = entry(3, SBE_ST_CORRECTED, 0, 0);
        memcpy(a.data(), e.w, sizeof(e.w));
    }
    plat::log_capture cap;
    engine->post_raw(errors, sb_->host.sb_num << SBE_CE_SB_SHIFT | 1u << (SBE_CE_ERR_SHIFT + 1));
    ASSERT_TRUE(eventually([&] { return d.done == 1; }));
    // The owner hears of no more errors than its list can hold, although the host took more
    // entries from the queue than that.
    EXPECT_EQ(d.nerrs, (int)SB_ERRLIST_ENTRIES);
    u32 left = 0;
    // SBE_EQE_VALID is compared as a whole mask, so a place counts as left over only when the full
    // pattern is there. None may remain: a stale valid entry would be taken for a new one when the
    // head comes round again.
    for (u32 i = 0; i < SB_ERRQ_ENTRIES; i++)
        left += (pool_->errq[0][i].w[7] & SBE_EQE_VALID) == SBE_EQE_VALID;
    EXPECT_EQ(left, 0u);
}

} // namespace
} // namespace ncx_test

namespace ncx_test
{
namespace
{

// A NAND read that the model card fails comes back as the report line, the
// counters and the last error of its subchannel.
// The drain goes by each entry's valid word, not by the tail register:
// entries in place before the card moved its tail are taken, and the drain
// stops at the first entry not valid.
TEST_F(errq_drive_test, entries_are_taken_by_their_valid_word)
{
    put_cmd(0, 0x8400, row_);
    const u64 h = pool_->errq_head[0];
    // Nothing posted by the card since the set-up: its tail is the head.
    ASSERT_EQ(pdh_read_eq_tail(pool_->card, 0) % SB_ERRQ_ENTRIES, h);
    // Entries are written straight into the queue's memory at the head and the place after it,
    // wrapping at the end, and the card's tail register stays where it was. With the head at the
    // last place the two go to the last and to place 0.
    for (u32 k = 0; k < 2; k++)
        pool_->errq[0][(h + k) % SB_ERRQ_ENTRIES] = entry(3, SBE_ST_CORRECTED, 0, 0);
    // The drain is called here on the test's own thread, without a completion to say whose errors
    // these are, so the pool is told by hand which superbuffer is completing. It is set back to
    // null straight after, since that holds only for the length of the call.
    pool_->completing = sb_;
    process_pardix_errs(dev_, pool_, 0);
    pool_->completing = nullptr;
    EXPECT_EQ(pool_->errq_head[0], (h + 2) % SB_ERRQ_ENTRIES);
    EXPECT_EQ(stored(), 2u);
}

// The whole path with nothing fabricated on the host side: a fault is planted in the model card's
// NAND, a real read is submitted, and the error comes back through the queue and the completion
// thread.
TEST_F(errq_drive_test, read_failed_by_the_card_is_reported_counted_and_stored)
{
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ncxcard::nand_fault f;
    f.op = ncxcard::nand_op::read;
    f.result = ncxcard::nand_result::uncorrectable;
    // The fault fires a single time, so it has to be planted before the submission and with no
    // other read in between to use it up.
    f.mode = ncxcard::nand_fault::when::once;
    ASSERT_GE(card->nand()->add_fault(f), 0);

    // The second command word needs two things the card set-up decided: the controller's word for
    // this operation and the SRAM sector the zone reserved for reads on column 3. Taking both from
    // the live tables keeps the command right if the layout changes.
    const u32 rd_word = ctl_regs(&dev_->card->controllers[0])->op_cmd_words[2];
    const u32 sector = zone_->scbs[0].rd_sram_sectors[3];
    sb_cmd c = nand_cmd(0x8400, col_->pos, row_, col_->subchannel, w_);
    c.q1 |= 0x08;
    c.q2 |= rd_word | sector;
    // The command is written to the first slot of group 1 directly and the group's count set to
    // match. The two must agree, because an entry whose index is not below the count is refused.
    sb_->cmds[sbe_group_first[1]] = c;
    sb_->hdr.cmd_cnt[1] = 1;
    ndm_scratch *sc = sb_scratch(sb_);
    sc->sub.du_mask[0] |= 1; // DU 0, column 3, for the controller
    sc->sub.du_cols[0].cols = 1u << 3;
    sc->sub.rd_flags = NDM_RD_CTRL;
    sc->obj.du = 0;
    done_rec d;
    sb_scratch(sb_)->comp_fn = on_done;
    sb_scratch(sb_)->comp_data = &d;
    const u64 ue = counter(SCHAN_BCH_UE);
    plat::log_capture cap;
    // Unlike the tests that post raw entries, this one goes through ndm_submit_sb, so the
    // submitted state and the pending count are not touched by hand.
    ASSERT_EQ(ndm_submit_sb(sb_, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return d.done == 1; }));
    ASSERT_EQ(d.nerrs, 1);
    EXPECT_EQ(sb_err_list(sb_)[0].w[1], SBE_ST_UNCORRECTABLE);
    EXPECT_EQ(cap.count("SB blk_status=STATUS_UE (10) sb_no=" + std::to_string(sb_->host.sb_num)),
              1u);
    EXPECT_EQ(counter(SCHAN_BCH_UE), ue + 1);
    EXPECT_EQ(dev_->last_err[col_->pos & 0x7F].zone_off, off_of(32));
}

} // namespace
} // namespace ncx_test

// Reading stored error entries back: the parse, the FTL's accessors over a
// chain, and the bad-block reasons handed to the bad-block unit.
namespace ncx_test
{
namespace
{

// Appends an entry as the drain would leave it, but without counting, reporting or looking for
// room. The caller has to keep err_count below SB_ERRLIST_ENTRIES.
void store(superbuf *s, const eqe &e)
{
    ndm_scratch *sc = sb_scratch(s);
    sb_err_list(s)[sc->err_count++] = e;
}

// The I/O completion and the FTL's accessors read one status from an
// entry: by its level, the back-end table only for level 3.
TEST_F(errq_test, completion_and_accessors_read_one_status_by_level)
{
    // Both parsers trace an entry back to its command, so there must be one at index 0 even though
    // the rows differ only in type, level and status words.
    put_cmd(0, 0x8400, row_);
    struct row {
        u32 tag, level, w1, w5, want;
    } rows[] = {
        {SB_TYPE_READ, 0, 0, 1u << 31, BLK_DIF_CRC_ERR},
        {SB_TYPE_READ, 2, 0, 1u << 30, BLK_DIF_APPTAG_ERR},
        {SB_TYPE_READ, 2, 0, 1u << 29, BLK_DIF_REFTAG_ERR},
        {SB_TYPE_READ, 2, 0, 0, BLK_STATUS_UE},
        {SB_TYPE_READ, SBE_EQE_LEVEL_STS, SBE_ST_REFUSED, 0, BLK_IO},
        {SB_TYPE_READ, SBE_EQE_LEVEL_STS, 1u << 24, 0, BLK_ERASEDB},
        {SB_TYPE_ERASE, SBE_EQE_LEVEL_STS, 0, 0, BLK_STATUS_UE},
        {SB_TYPE_READ, SBE_EQE_LEVEL_BE, SBE_ST_CORRECTED, 0, BLK_CE},
        {SB_TYPE_READ, SBE_EQE_LEVEL_BE, SBE_ST_ERASED, 0, BLK_ERASEDB},
        {SB_TYPE_ERASE, SBE_EQE_LEVEL_BE, SBE_ST_OP_FAILED | 1u << 16, 0, BLK_BB},
        {SB_TYPE_DW_COMMIT, SBE_EQE_LEVEL_BE, SBE_ST_OP_FAILED | 2u << 16, 0, BLK_EWT_WRITE_FAIL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.tag << " level " << r.level << " w1 "
                                        << r.w1 << " w5 " << r.w5);
        sb_->hdr.sb_type_tag = r.tag;
        sb_scratch(sb_)->err_count = 0;
        store(sb_, entry(r.level, r.w1, r.w5, 0));
        nio_eqe_info seen{};
        // The same stored entry goes through both parsers, and status, planes and offset are
        // compared. A change to only one of them shows up here as a difference between completion
        // and accessors.
        ASSERT_EQ(nio_eqe_parse(sb_, &sb_err_list(sb_)[0], &seen), 0);
        u64 off = 0;
        u32 pm = 0, st = 0;
        ASSERT_EQ(sb_eqe_parse(sb_, 0, &off, nullptr, nullptr, &pm, &st, nullptr, nullptr), 0);
        EXPECT_EQ(seen.status, r.want) << blk_status_str[seen.status];
        EXPECT_EQ(st, r.want) << blk_status_str[st];
        EXPECT_EQ(seen.planes, pm);
        EXPECT_EQ(seen.level, r.level);
        EXPECT_EQ(seen.zone_off, off);
    }
}

// Four entries are stored: 0 and 1 on the read, 2 on its data-out, and 3 with a subchannel bit
// flipped so that it no longer fits the command. They are then parsed one at a time, and which
// entries came earlier matters for number 2.
TEST_F(errq_test, parse_gives_offset_column_and_refuses_what_does_not_match)
{
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x3400, 0);
    store(sb_, entry(3, SBE_ST_CORRECTED, 0, 0));
    store(sb_, entry(3, SBE_ST_UNCORRECTABLE, 0, 0));
    store(sb_, entry(3, SBE_ST_UNCORRECTABLE, 0, 1)); // on the data-out
    // Bit 24 is the lowest bit of the position held in the top byte of word 0. Flipping it names a
    // neighbouring subchannel while the index still leads to the command of the first one.
    eqe other = entry(3, SBE_ST_CORRECTED, 0, 0);
    other.w[0] ^= 1u << 24; // another subchannel than the command's
    store(sb_, other);

    u64 off = 0;
    u32 abs = 0, slice = 0, pm = 0, st = 0, slot = 0, cols = 0;
    EXPECT_EQ(sb_eqe_parse(sb_, 0, &off, &abs, &slice, &pm, &st, &slot, &cols), 0);
    EXPECT_EQ(off, off_of(32));
    EXPECT_EQ(abs, col_->pos);
    // The slice is the position without its low four bits: position 0x23 would lie in slice 2.
    EXPECT_EQ(slice, col_->pos >> 4);
    EXPECT_EQ(st, (u32)BLK_CE);
    EXPECT_EQ(slot, 32u);
    EXPECT_EQ(cols, 1u << 3);
    // entry() sets the valid bits, as the drain test that writes it straight into the queue relies
    // on. Finding them gone shows that the parse writes to the stored entry and is not a pure
    // read.
    EXPECT_EQ(sb_err_list(sb_)[0].w[7] & SBE_EQE_VALID, 0u);

    plat::log_capture cap;
    EXPECT_EQ(sb_eqe_parse(sb_, 3, &off, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -EINVAL);
    // On a mismatch the offset is set to -2, a value a caller can tell from a real position;
    // compare the -EAGAIN case below, where it is left untouched.
    EXPECT_EQ(off, (u64)-2);
    EXPECT_EQ(cap.count("cgrp 1 err_cmd_idx 32/0 cg_cmd_cnt 2"), 1u);

    // The data-out of a read that was uncorrectable: nothing to locate.
    off = 7;
    EXPECT_EQ(sb_eqe_parse(sb_, 2, &off, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -EAGAIN);
    EXPECT_EQ(off, 7u);
    // Past the stored entries.
    EXPECT_EQ(sb_eqe_parse(sb_, 4, &off, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -EINVAL);
}

// Errors are numbered through a chain as if it were one list. The head holds one entry and the
// second superbuffer one, so number 0 is the head's, number 1 is the second's own entry 0, and
// number 2 is out of range.
TEST_F(errq_test, einfo_numbers_errors_across_the_chain)
{
    superbuf *second = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &second, 0), 0);
    second->hdr.zone = zone_;
    second->hdr.sb_type_tag = SB_TYPE_READ;
    ndm_scratch *hs = sb_scratch(sb_);
    hs->chain[1] = second;
    // chain_idx is the index of the last link in use, not a count: with 1, the second superbuffer
    // at chain[1] is included.
    hs->chain_idx = 1;
    put_cmd(0, 0x8400, row_);
    second->cmds[32] = sb_->cmds[32];
    // The second superbuffer gets two reads followed by one data-out, slots 32 to 34, and the
    // error is put on slot 33. The run of two is what makes the address sum further down differ
    // from the plain start of the buffer.
    second->cmds[33] = nand_cmd(0x8400, col_->pos, row_ + 1, col_->subchannel, w_);
    second->cmds[34] = nand_cmd(0x3400, col_->pos, 0, col_->subchannel, w_);
    second->hdr.cmd_cnt[1] = 3;
    store(sb_, entry(3, SBE_ST_CORRECTED, 0, 0));
    store(second, entry(3, SBE_ST_UNCORRECTABLE, 0, 1, 1, second));

    ASSERT_EQ(ndm_get_num_errors(sb_), 2u);
    u64 off = 0;
    u32 abs = 0, pm = 0, st = 0, extra = 0;
    EXPECT_EQ(ndm_get_einfo(zone_, sb_, 1, &off, &abs, &pm, &st, &extra), 0);
    EXPECT_EQ(off, pardix_cmd_to_off(second->cmds, 33, nullptr, zone_));
    EXPECT_EQ(st, (u32)BLK_STATUS_UE);
    EXPECT_EQ(abs, col_->pos);
    EXPECT_EQ(extra, 1u << 3);

    // The failing sector of the read: the data-out after the run, one
    // sector per read command before the failing one.
    second->cmds[34].q1 |= 511;
    second->cmds[34].q2 = 0x100000;
    sb_scratch(second)->slot_addr[34] = 0x7000;
    ndm_failed_addr rec{};
    // Filled with a value of its own, so that the 0 found later shows that the call writes this
    // field too.
    rec.resv2 = 9;
    EXPECT_EQ(ndm_get_failed_off_addr(zone_, sb_, 1, &rec), 0);
    EXPECT_EQ(rec.zone_off, off);
    EXPECT_EQ(rec.sector_size, 512u);
    EXPECT_EQ(rec.bus, 0x100000u + 512);
    EXPECT_EQ(rec.host, 0x7000u + 512);
    EXPECT_EQ(rec.len, 512u);
    EXPECT_EQ(rec.resv2, 0u);
    EXPECT_EQ(ndm_get_einfo(zone_, sb_, 2, &off, &abs, &pm, &st, &extra), -EINVAL);

    // The head is unlinked before the second superbuffer is released, so that no later walk of the
    // chain reaches one that has been given back.
    hs->chain[1] = nullptr;
    hs->chain_idx = 0;
    ndm_put_sb(zone_, second);
}

TEST_F(errq_test, bad_block_reasons_by_type_and_status)
{
    // Rows in one erase block. Together with the rows of a DU it gives the number of blocks that
    // the test may use.
    const u32 rows_per_eb = dev_->params.eb_size / zone_->rps;
    const u32 du_rows = (u32)(zone_->du_bytes / zone_->du_rd_page);
    struct row {
        u32 tag, level, w1;
        int reason; // -1: none given
        int rc;
    } rows[] = {
        {SB_TYPE_READ, 3, SBE_ST_CORRECTED, BT_CE_LIMIT, 0},
        {SB_TYPE_READ, 3, SBE_ST_UNCORRECTABLE, BT_UE, 0},
        {SB_TYPE_READ, 3, SBE_ST_ERASED, -1, 0},
        {SB_TYPE_DW_COMMIT, 3, SBE_ST_OP_FAILED | 1u << 16, BT_WRITE_ERR, 0},
        {SB_TYPE_NOEWT, 3, SBE_ST_OP_FAILED | 1u << 16, BT_WRITE_ERR, 0},
        {SB_TYPE_ERASE, 3, SBE_ST_OP_FAILED | 1u << 16, BT_ERASE_ERR, 0},
        {SB_TYPE_DMA, 3, SBE_ST_UNCORRECTABLE, -1, -EINVAL},
    };
    // Each row of the table marks a block of its own, since a block marked bad by one row would
    // spoil the check of the next. The DU has to be large enough for them and one to spare.
    ASSERT_GE(du_rows, (u32)(ARRAY_SIZE(rows) + 1) * rows_per_eb);
    u32 k = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(k);
        // The block is worked out the same way as the row below: with 256 rows to a block and k =
        // 2, the command is aimed 515 rows past du_off, which falls in the third block from there,
        // so eb is the first block plus 2.
        const u32 eb = zone_->scbs[0].du_off / rows_per_eb + k;
        put_cmd(0, 0x8400, zone_->scbs[0].du_off + k * rows_per_eb + 3);
        sb_->hdr.sb_type_tag = r.tag;
        sb_scratch(sb_)->err_count = 0;
        store(sb_, entry(r.level, r.w1, 0, 0));
        plat::log_capture cap;
        EXPECT_EQ(do_b2mu_processing(zone_, sb_), r.rc);
        EXPECT_EQ(cap.count("encountered unknown error typ"), r.rc ? 1u : 0u);
        // Committing shows the reason that was handed over, if any.
        const int commit =
            b2mu_mark_bad(dev_->b2mu, col_->slice, col_->channel, col_->subchannel, eb, 0);
        u8 why = 0;
        b2mu_isbad(dev_->b2mu, col_->slice, col_->channel, col_->subchannel, eb, 0, &why);
        // A block for which no reason was handed over cannot be committed: the marking fails with
        // -EINVAL and the block still reads as good.
        if (r.reason < 0) {
            EXPECT_EQ(commit, -EINVAL);
            EXPECT_EQ(why, BT_GOOD);
        } else {
            EXPECT_EQ(commit, 0);
            EXPECT_EQ(why, r.reason);
        }
        k++;
    }
    // The type is still SB_TYPE_DMA from the last row, which was refused with an entry in the
    // list. With an empty list the same superbuffer gives 0, as the type only matters once there
    // is an error to judge.
    sb_scratch(sb_)->err_count = 0;
    EXPECT_EQ(do_b2mu_processing(zone_, sb_), 0);
}

} // namespace
} // namespace ncx_test

// The drive's scheduler registers and the superbuffer log.
namespace ncx_test
{
namespace
{

// The register table has 14 places, and one without an owner was not set up and is passed over.
// The result is null for an unknown name and also when the device has no table, so callers check
// it before use.
ncxcommon::proc_reg *find_reg(dev_instance *dev, const char *name)
{
    auto *regs = static_cast<ncxcommon::proc_reg *>(dev->regs);
    for (int i = 0; regs && i < 14; i++)
        if (regs[i].owner && !strcmp(regs[i].name, name)) return &regs[i];
    return nullptr;
}

std::string show(ncxcommon::proc_reg *r)
{
    return ncx_test::reg_text(r);
}

// Returns what the register's handler returns, which differs between registers: the length of the
// text for some, 0 for "format".
int write(ncxcommon::proc_reg *r, const char *text)
{
    u64 it = 0;
    return r->seq_write(r, 0, text, (int)strlen(text), &it);
}

// Slot numbers of a listing ("ID n ..." at the start of a line), in order.
std::vector<int> listed(const std::string &text)
{
    std::vector<int> ids;
    // Later hits are found by the newline before them, so an "ID " within a line is not taken for
    // a slot. The step past the newline puts p on the I, and p + 3 is then the first digit: "\nID
    // 5" gives 5.
    for (size_t p = text.find("ID "); p != std::string::npos; p = text.find("\nID ", p + 1)) {
        if (text[p] == '\n') p++;
        ids.push_back(atoi(text.c_str() + p + 3));
    }
    return ids;
}

TEST_F(errq_test, registers_are_those_of_the_drive)
{
    for (const char *n : {"sb_status", "sb_pend", "sb_stats", "info", "stats", "format", "dumap",
                          "sch_stats", "sch_last_err", "ospstats", "dustats", "credits",
                          "du_queue"})
        EXPECT_NE(find_reg(dev_, n), nullptr) << n;
    // The 13 names above leave one of the table's 14 places, that of sb_log. It exists only when
    // the superbuffer log is on, as in sb_log_test, so here the lookup has to fail.
    EXPECT_EQ(find_reg(dev_, "sb_log"), nullptr);
    EXPECT_EQ(find_reg(dev_, "ospstats")->items, (int)dev_->schan_ctrs->count);
    EXPECT_EQ(find_reg(dev_, "sb_status")->items, 1024);
    const std::string st = show(find_reg(dev_, "sb_status"));
    // One line per superbuffer, its number and then its state. The leading newline keeps number 5
    // from matching the end of 15.
    EXPECT_NE(st.find("\n" + std::to_string(sb_->host.sb_num) + " 0x2\n"), std::string::npos);
    EXPECT_EQ(show(find_reg(dev_, "format")), std::to_string(dev_->format_ok));
    // The write is accepted without taking the text: it returns 0 and not the length written.
    EXPECT_EQ(write(find_reg(dev_, "format"), "5"), 0);
    const std::string info = show(find_reg(dev_, "info"));
    EXPECT_NE(info.find("Device Name = " + std::string(dev_->name) + "\n"), std::string::npos);
    EXPECT_NE(info.find("Zone0 Number of subchannel bundles = " + std::to_string(zone_->num_dus)),
              std::string::npos);
}

TEST_F(errq_drive_test, last_error_and_subchannel_counters_show_what_the_queue_brought)
{
    put_cmd(0, 0x8400, row_);
    ncxcommon::proc_reg *le = find_reg(dev_, "sch_last_err");
    ncxcommon::proc_reg *osp = find_reg(dev_, "ospstats");
    // Any text empties this register, "x" here and "1" below, and the return value is the length
    // of the text. It is emptied first because the bring-up may have left errors in it.
    ASSERT_EQ(write(le, "x"), 1);
    EXPECT_EQ(show(le), "");
    drain({entry(3, SBE_ST_UNCORRECTABLE, 0, 0)});
    char want[128];
    snprintf(want, sizeof(want), "sl%u-ch%u-sch%u 0x%08x 0x40000000 ", col_->slice, col_->channel,
             col_->subchannel, col_->pos << 24 | 3u << 21);
    // rfind from position 0 only matches at the very start, which makes it a test of the prefix.
    // The rest of the line is left open.
    EXPECT_EQ(show(le).rfind(want, 0), 0u) << show(le);
    ASSERT_EQ(write(le, "1"), 1);
    EXPECT_EQ(show(le), "");

    // The record of the column's subchannel and die.
    const u32 rec = 2 * (col_->pos & 0x7F) + col_->die;
    // seq_show is called directly with the record number as its position, so the text holds this
    // one record and the header can be checked at its start.
    u64 it = rec;
    std::vector<char> buf(1 << 16);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    ASSERT_EQ(osp->seq_show(&m, osp, &it), 0);
    const std::string text(buf.data(), m.count);
    char head[96];
    snprintf(head, sizeof(head), "(Slice :%u - Channel :%u - Subchannel :%u - Die %u ):\n",
             col_->slice, col_->channel, col_->subchannel, col_->die);
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    char line[96];
    snprintf(line, sizeof(line), "%-40s : 0x%08llx \n",
             (std::string(sc_req_stats_opstr[0]) + " num_bch_ue").c_str(), 1ull);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    ASSERT_EQ(write(osp, "1"), 1);
    EXPECT_EQ(counter(SCHAN_BCH_UE), 0u);
}

// Writing any text resets the DU counters, but only "0", "2" and "3" touch the split switches. "7"
// and "none" come after "0" and expect the switches to stay as that row left them, so the order of
// the rows counts.
TEST_F(errq_test, dustats_write_resets_du_counters_and_sets_the_split_switches)
{
    ncxcommon::proc_reg *r = find_reg(dev_, "dustats");
    struct row {
        const char *text;
        int split, force;
        const char *line;
    } rows[] = {
        {"2", 1, 0, "setting submit split 1 submit force split 0"},
        {"3", 1, 1, "setting submit split 1 submit force split 1"},
        {"0", 0, 0, "setting all split to 0"},
        {"7", 0, 0, nullptr},
        {"none", 0, 0, nullptr},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.text);
        // Gives the counter something to lose on each pass; otherwise only the first write would
        // be shown to reset it.
        mp_ctr_add(du_ctr(zone_->du_ctrs, 1, DU_CTR_SUBMITTED, 0), 3);
        plat::log_capture cap;
        EXPECT_EQ(write(r, w.text), (int)strlen(w.text));
        EXPECT_EQ(mp_ctr_get_val(du_ctr(zone_->du_ctrs, 1, DU_CTR_SUBMITTED, 0)), 0u);
        EXPECT_EQ(do_submit_split, w.split);
        EXPECT_EQ(submit_force_split, w.force);
        EXPECT_EQ(cap.count("setting "), w.line ? 1u : 0u);
        // Rows without a line have a null pointer, which must not reach contains(); the count
        // above has already shown that nothing was printed for them.
        EXPECT_TRUE(!w.line || cap.contains(w.line));
    }
    // The switch is a global that the rows above left at 0, so it is turned on again for whatever
    // runs after this.
    do_submit_split = 1;
    // A column other than 0 prints only its four error lines per type.
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    for (u32 rec = 0; rec < dev_->schan_ctrs->count; rec++) {
        // Records whose position belongs to no column of a DU have nothing to compare and are
        // skipped.
        if (get_du_col_info_from_abs_sch(dev_, 0, &z, &du, &col, 0,
                                         dev_->schan_ctrs->recs[rec].position) != 1)
            continue;
        u64 it = rec;
        std::vector<char> buf(1 << 16);
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        ASSERT_EQ(r->seq_show(&m, r, &it), 0);
        const std::string text(buf.data(), m.count);
        EXPECT_EQ(text.find("(submit/complete)") != std::string::npos, col == 0) << rec;
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        // Column 0 has one more line per operation type, the submit/complete one, which makes 5
        // lines against 4.
        EXPECT_EQ(lines, (col == 0 ? 5u : 4u) * SC_OP_TYPES) << rec;
    }
}

// A drive brought up with the superbuffer log on.
class sb_log_test : public sch_api
{
  protected:
    // Deliberately empty: the log mode is fixed when the module is inserted, so the bring-up waits
    // until the test calls up() with the mode it wants. Before that dev_, zone_ and log_ are not
    // usable.
    void SetUp() override {}
    void up(int mode)
    {
        sch_stack::SetUp();
        ASSERT_EQ(add_card(), 0);
        std::string why;
        ASSERT_EQ(plat::module_insert_builtin(&ncxv3::ncxv3_module_desc,
                                              {"mod_list=pms", "enable_sb_log=" + std::to_string(mode)},
                                              &why),
                  0)
            << why;
        dev_ = initialised_dev_instances[0];
        ASSERT_NE(dev_, nullptr);
        zone_ = dev_->zones[0];
        log_ = find_reg(dev_, "sb_log");
        ASSERT_NE(log_, nullptr);
        // The bring-up's own transfers were logged: start empty.
        ASSERT_NE(show(log_), "");
        // Emptying also sets the place for the next superbuffer back, so the first one logged
        // after up() goes to slot 1. The slot numbers expected in the tests count from there.
        ASSERT_EQ(write(log_, "x"), 1);
    }
    void TearDown() override
    {
        // The superbuffers go back while the zone still exists, before the base class takes the
        // drive down. enable_sb_log is a global and is cleared last, so that the next test's drive
        // comes up without a log.
        for (superbuf *s : taken_) ndm_put_sb(zone_, s);
        sch_api::TearDown();
        enable_sb_log = 0;
    }
    // Takes a superbuffer, puts a copy of it in the log and keeps it until TearDown. As none is
    // released in between, ten calls use ten different superbuffers. Returns null, with a failure
    // recorded, when none is to be had.
    superbuf *log_one(u32 tag = SB_TYPE_ERASE)
    {
        superbuf *s = nullptr;
        EXPECT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &s, 0), 0);
        if (!s) return nullptr;
        taken_.push_back(s);
        s->hdr.zone = zone_;
        s->hdr.sb_type_tag = tag;
        add_sbuf_to_sb_log(dev_, s);
        return s;
    }

    ncxcommon::proc_reg *log_ = nullptr;
    std::vector<superbuf *> taken_;
};

TEST_F(sb_log_test, compact_log_has_174_slots)
{
    up(1);
    EXPECT_EQ(log_->items, 174);
    superbuf *s = log_one();
    // The first slot used after emptying is 1, not 0; slot 0 is reached only when the ring comes
    // round.
    EXPECT_EQ(s->hdr.log_slot, 1u);
    EXPECT_EQ(listed(show(log_)), std::vector<int>{1});
}

TEST_F(sb_log_test, full_log_lists_oldest_first_once)
{
    up(3);
    EXPECT_EQ(log_->items, 6);
    EXPECT_EQ(show(log_), "");
    // Ten superbuffers in six slots go to 1, 2, 3, 4, 5, 0, 1, 2, 3, 4. The oldest still there is
    // the fifth, in slot 5, followed by the sixth in slot 0, which gives the order expected below.
    // Listing them uses them up, so a second look is empty.
    for (int i = 0; i < 10; i++) log_one();
    EXPECT_EQ(listed(show(log_)), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(show(log_).size(), 0u);
    EXPECT_EQ(write(log_, "x"), 1);
    EXPECT_EQ(show(log_), "");
    log_one();
    EXPECT_EQ(listed(show(log_)), std::vector<int>{1});
}

TEST_F(sb_log_test, with_bit_0x10_slots_stay_listable)
{
    up(0x12);
    // The same ten superbuffers and six slots as in the test before, but here listing does not use
    // the slots up and both looks agree.
    for (int i = 0; i < 10; i++) log_one();
    EXPECT_EQ(listed(show(log_)), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(listed(show(log_)), (std::vector<int>{5, 0, 1, 2, 3, 4}));
}

// A page read through the drive, waited for: one read superbuffer submitted,
// completed and released.
int read_page(zone_desc *zone, u64 off)
{
    // Static, so that the buffer outlives the call. It has to hold one page of the zone, zone->rps
    // bytes, as that is the length given to the transfer.
    static u8 buf[4096];
    iorp rp{NIO_READ, 0, 1, 1, 0, 0, 0};
    nio *io = nullptr;
    if (ndm_get_io(zone, &rp, &io) || !io) return -ENOMEM;
    io->iounits[0].offset = off;
    io->iounits[0].len = zone->rps;
    io->iodescs[0] = {(u64)buf, zone->rps};
    io->iounits[0].iodesc = &io->iodescs[0];
    // A null second argument makes this the waiting form: the transfer is over when it returns, so
    // the io can be released at once and the log looked at by the caller.
    const int rc = ndm_submit_io(io, nullptr);
    ndm_put_io(io);
    return rc;
}

// The log's copy of a superbuffer gets its completion and release times, so
// with bit 0x4 a read that completed is listed with them.
TEST_F(sb_log_test, completed_reads_are_listed_with_their_times)
{
    up(0x6);
    (void)read_page(zone_, 0); // an erased page reads as such: the read completed
    // The log was emptied in up(), so the read is the first entry and its copy sits in slot 1. In
    // this mode a slot is a full superbuffer long, which is what allows the cast.
    const auto *copy = (const superbuf *)(dev_->sb_log->ring + 1 * SBE_SB_BYTES);
    ASSERT_EQ(copy->hdr.sb_type_tag, SB_TYPE_READ);
    // The copy was made at submission, so these times can only be right if completion and release
    // write to the log's copy as well. They must follow one another; equal values are allowed for
    // a coarse clock.
    EXPECT_GE(copy->hdr.comp1_ts, copy->hdr.submit_ts);
    EXPECT_GE(copy->hdr.release_ts, copy->hdr.comp1_ts);
    const std::string text = show(log_);
    EXPECT_EQ(listed(text), std::vector<int>{1});
    EXPECT_NE(text.find("READ : "), std::string::npos) << text;
}

// Emptying the log empties the zone's read queues too; the DU queue
// register shows each of them.
TEST_F(sb_log_test, emptying_clears_the_read_queues_that_du_queue_shows)
{
    up(1);
    ncxcommon::proc_reg *duq = find_reg(dev_, "du_queue");
    ASSERT_NE(duq, nullptr);
    rd_q &q = zone_->rdq[3];
    // No read is under way: the queue is made to look busy by hand, with three values that are all
    // expected to go back to 0.
    atomic_set(&q.outstanding, 5);
    q.stat_first = 2;
    q.schan_map[0] = 0x10;
    const std::string before = show(duq);
    for (int i = 0; i < NDM_RD_QUEUES; i++)
        EXPECT_NE(before.find("RDQ " + std::to_string(i) + " "), std::string::npos) << i;
    // The listing stops before queue 12, so the register shows no more queues than the zone has.
    EXPECT_EQ(before.find("RDQ 12 "), std::string::npos);
    // Queue number, outstanding reads, then stat_first.
    EXPECT_NE(before.find("RDQ 3 5 2 "), std::string::npos) << before;
    ASSERT_EQ(write(log_, "x"), 1);
    EXPECT_EQ(atomic_read(&q.outstanding), 0);
    EXPECT_EQ(q.stat_first, 0u);
    EXPECT_EQ(q.schan_map[0], 0u);
    EXPECT_NE(show(duq).find("RDQ 3 0 0 "), std::string::npos);
}

// A commit's per-command words, doubled, would run past the last slot of
// the ring: they stop at the end of the copy's command area.
TEST_F(sb_log_test, cleared_command_words_stay_inside_the_slot)
{
    up(0x6);
    // Four entries fill slots 1 to 4, so that the commit lands in slot 5, the last of the six.
    // Only there would running past the slot also run past the ring.
    for (int i = 0; i < 4; i++) log_one();
    superbuf *s = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &s, 0), 0);
    taken_.push_back(s);
    s->hdr.zone = zone_;
    s->hdr.sb_type_tag = SB_TYPE_DW_COMMIT;
    s->hdr.cmd_cnt[0] = 32;
    s->hdr.cmd_cnt[1] = 384;
    // A pattern other than 0, so that a word found cleared in the copy was cleared by the logging
    // and was not simply empty before.
    memset(&s->cmds[sbe_group_first[2]], 0xA5, 64 * sizeof(sb_cmd));
    add_sbuf_to_sb_log(dev_, s);
    ASSERT_EQ(s->hdr.log_slot, 5u);
    const auto *copy = (const superbuf *)(dev_->sb_log->ring + 5 * SBE_SB_BYTES);
    EXPECT_EQ(copy->cmds[sbe_group_first[2]].q1, 0u);
    EXPECT_EQ(copy->cmds[SBE_CMD_SLOTS - 1].q2, 0u);
    // The header of the copy is checked too, to show that the clearing touched only the command
    // words.
    EXPECT_EQ(copy->hdr.log_tag, s->host.sb_num);
    EXPECT_EQ(copy->hdr.sb_type_tag, SB_TYPE_DW_COMMIT);
}

} // namespace
} // namespace ncx_test

// The error simulator: set-up, its management operations, and the entries
// it fabricates for a completing superbuffer.
namespace ncx_test
{
namespace
{

// Slots are plain bytes, so values are copied in at their offset in the host's byte order and need
// no alignment.
void put32(u8 *b, u32 off, u32 v)
{
    memcpy(b + off, &v, 4);
}
void put64(u8 *b, u32 off, u64 v)
{
    memcpy(b + off, &v, 8);
}

// The simulator fires by wall-clock seconds, so the tests that choose a period read the same
// clock.
u32 now_s()
{
    timeval tv;
    do_gettimeofday(&tv);
    return (u32)tv.tv_sec;
}

// A drive with an error simulator attached to its zone. Slots are built as raw bytes by lslot and
// pslot and handed over with req, after which ndm_errsim_check_and_sim_err puts a made-up entry in
// the superbuffer's list if one of them fires.
class errsim_test : public errq_test
{
  protected:
    void SetUp() override
    {
        errq_test::SetUp();
        // A fatal failure in the base class only ends its own SetUp. Without this return the lines
        // below would use a device and a zone that may not be there.
        if (HasFatalFailure()) return;
        char rec[32] = ".................a";
        errsim_desc d{rec, 0, dev_->feature, &dev_->frozen, zone_->ncols};
        ASSERT_EQ(ndm_errsim_init(&d, &in_), 0);
        zone_->errsim = in_;
        // A clock at 0 is a multiple of every period.
        if (now_s() == 0) clock_->advance_ms(1500);
    }
    void TearDown() override
    {
        // Detached before the base class takes the drive down, so that nothing completing during
        // the teardown meets a simulated error.
        zone_->errsim = nullptr;
        errq_test::TearDown();
    }
    // The operations as the tests use them: 0, 1 and 2 add, delete and clear logical slots, 3, 4
    // and 5 do the same for physical ones. Adding and deleting go by the slot's bytes; clearing
    // needs only the class.
    int req(u32 op, u32 cls, const u8 *slot)
    {
        errsim_req r{op, cls, {}};
        memcpy(r.slot, slot, ERRSIM_SLOT_BYTES);
        return ndm_errsim_handle_req(in_, &r);
    }
    // A logical slot over the whole zone for column `col_`.
    void lslot(u8 *b, u32 per, u32 rd_type = 0) const
    {
        memset(b, 0, ERRSIM_SLOT_BYTES);
        put64(b, 0, 0);
        put64(b, 8, ~0ull);
        // Column 3 is the one the fixture's commands are on; a mask without this bit would not
        // fire for them.
        put32(b, 16, 1u << 3);
        put32(b, 20, per);
        put32(b, 24, 1);
        put32(b, ERRSIM_RESULT_OFF + 8, rd_type);
    }
    void pslot(u8 *b, u32 per) const
    {
        memset(b, 0, ERRSIM_SLOT_BYTES);
        // Slice, channel and subchannel are given as bit masks, each with the single bit of the
        // fixture's column, so commands elsewhere do not match.
        put32(b, 0, 1u << col_->slice);
        put32(b, 4, 1u << col_->channel);
        put32(b, 8, 1u << col_->subchannel);
        put32(b, 12, 0);
        put32(b, 16, ~0u);
        put32(b, 20, per);
        put32(b, 24, 1);
    }

    errsim_instance *in_ = nullptr;
};

TEST_F(errsim_test, set_up_refuses_drives_beyond_the_table_and_bad_partitions)
{
    // The letter gives the drive number, a = 0 up to x = 23. One past it, a capital or more than
    // one letter is refused, and so is a partition above 1. The accepted rows also show that null
    // feature and frozen pointers do not stop the set-up.
    struct row {
        const char *letters;
        u32 partition;
        int rc;
        u32 drive;
    } rows[] = {{"a", 1, 0, 0}, {"x", 0, 0, 23}, {"y", 0, -EINVAL, 0}, {"ab", 0, -EINVAL, 0},
                {"A", 0, -EINVAL, 0}, {"abc", 0, -EINVAL, 0}, {"b", 2, -EINVAL, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.letters);
        char rec[40] = "................."; // 17 characters before the letters
        strcat(rec, r.letters);
        errsim_desc d{rec, r.partition, nullptr, nullptr, 4};
        errsim_instance *out = nullptr;
        EXPECT_EQ(ndm_errsim_init(&d, &out), r.rc);
        if (!r.rc) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->drive, r.drive);
            EXPECT_EQ(std::string(out->name), r.letters + std::to_string(r.partition));
            // Two bits per column with the lower one set: four columns give 01 01 01 01, which is
            // 0x55.
            EXPECT_EQ(out->col_pattern, 0x55ull);
        }
    }
}

TEST_F(errsim_test, management_operations_and_their_refusals)
{
    u8 s[ERRSIM_SLOT_BYTES];
    {
        plat::log_capture cap;
        lslot(s, 1, 8);
        EXPECT_EQ(req(0, 0, s), -EINVAL);
        EXPECT_TRUE(cap.contains("Invalid read err simulation type 8(valid values 0-7)."));
        // Type 5 is refused too, although it lies inside the range that the message for type 8
        // gives.
        lslot(s, 1, 5);
        EXPECT_EQ(req(0, 0, s), -EINVAL);
        // Class 0 takes logical slots only; adding a physical one fails.
        EXPECT_EQ(req(3, 0, s), -EINVAL);
    }
    lslot(s, 1);
    // 256 is the bit of a ninth column. A zone mask has room for eight, as the 255 put in for a
    // mask of 0 below shows.
    put32(s, 16, 256);
    EXPECT_EQ(req(0, 1, s), -EINVAL);
    EXPECT_EQ(req(0, 8, s), -EINVAL);
    EXPECT_EQ(req(6, 1, s), -EINVAL);
    // A column mask of 0 is every column.
    put32(s, 16, 0);
    EXPECT_EQ(req(0, 1, s), 0);
    u32 cols = 0;
    memcpy(&cols, in_->cls[1].lsim[0].b + 16, 4);
    EXPECT_EQ(cols, 255u);
    // Slot 0 is already taken by the add above, so the loop starts at 1. Each slot gets a
    // different start, which later tells them apart when one is moved.
    for (u32 i = 1; i < ERRSIM_SLOTS; i++) {
        put64(s, 0, i);
        ASSERT_EQ(req(0, 1, s), 0);
    }
    {
        plat::log_capture cap;
        put64(s, 0, 99);
        EXPECT_EQ(req(0, 1, s), -ENOSPC);
        EXPECT_TRUE(cap.contains("add_lsim request failed on 1 due to insufficient slots."));
    }
    // Deleting: only an equal slot; the last one moves into its place.
    EXPECT_EQ(req(1, 1, s), -EINVAL);
    put64(s, 0, 3);
    // The comparison is with the slot as stored. It was added with mask 0 but kept as 255, so 255
    // has to be given to delete it.
    put32(s, 16, 255);
    EXPECT_EQ(req(1, 1, s), 0);
    EXPECT_EQ(in_->cls[1].nl, 15u);
    u64 first = 0;
    memcpy(&first, in_->cls[1].lsim[3].b, 8);
    // The last slot, with start 15, has filled the gap at index 3. The order of the slots
    // therefore does not survive a deletion.
    EXPECT_EQ(first, 15u);

    pslot(s, 1);
    {
        plat::log_capture cap;
        EXPECT_EQ(req(3, 4, s), 0);
        EXPECT_TRUE(cap.contains("adding perrsim 1 for slice "));
    }
    EXPECT_EQ(req(3, 5, s), 0);
    EXPECT_EQ(req(3, 7, s), 0);
    EXPECT_EQ(req(4, 4, s), 0);
    EXPECT_EQ(req(4, 4, s), -EINVAL);
    // Added again after the deletion, so that clearing class 4 has something to remove there.
    EXPECT_EQ(req(3, 4, s), 0);
    // Clearing the delayed-write class clears classes 5 and 6 too, not 7.
    EXPECT_EQ(req(5, 4, s), 0);
    EXPECT_EQ(in_->cls[4].np, 0u);
    EXPECT_EQ(in_->cls[5].np, 0u);
    EXPECT_EQ(in_->cls[7].np, 1u);
    EXPECT_EQ(req(2, 1, s), 0);
    EXPECT_EQ(in_->cls[1].nl, 0u);
}

// Each read error type gives an entry that reads back as its status.
TEST_F(errsim_test, simulated_reads_read_back_as_their_status)
{
    // The simulator makes entries for commands that are in the superbuffer, so the read in slot 32
    // is what the logical slot matches and what the parsed offset must lead back to.
    put_cmd(0, 0x8400, row_);
    const struct {
        u32 type, status;
    } rows[] = {{0, BLK_STATUS_UE}, {1, BLK_CE},  {3, BLK_ERASEDB},
                {4, BLK_IO},        {6, BLK_DIF_REFTAG_ERR}, {7, BLK_DIF_CRC_ERR}};
    u8 s[ERRSIM_SLOT_BYTES];
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        sb_scratch(sb_)->err_count = 0;
        // With a period of 1 each second is a multiple, so the slot fires on the first check.
        lslot(s, 1, r.type);
        ASSERT_EQ(req(0, 0, s), 0);
        EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), r.status);
        ASSERT_EQ(stored(), 1u);
        u64 off = 0;
        // 99 is no expected status; finding it later would mean that the parse had not written
        // one.
        u32 st = 99, slot = 0;
        EXPECT_EQ(sb_eqe_parse(sb_, 0, &off, nullptr, nullptr, nullptr, &st, &slot, nullptr), 0);
        EXPECT_EQ(st, r.status);
        EXPECT_EQ(slot, 32u);
        EXPECT_EQ(off, off_of(32));
        // Cleared so that the next row's type is the only slot in the class.
        ASSERT_EQ(req(2, 0, s), 0);
    }
}

TEST_F(errsim_test, physical_slot_fires_for_nand_commands_on_a_period_multiple)
{
    sb_->hdr.sb_type_tag = SB_TYPE_ERASE;
    put_cmd(0, 0x8C00, row_);
    u8 s[ERRSIM_SLOT_BYTES];
    pslot(s, 1);
    ASSERT_EQ(req(3, ERRSIM_CLASS_ERASE, s), 0);
    // The slot matches the column and the period is 1, but the only command is a 0x8C00, which
    // does not count, so nothing fires.
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), 0u);
    EXPECT_EQ(stored(), 0u);

    put_cmd(1, 0x8400, row_ + 1);
    // A period the clock is far from a multiple of.
    ASSERT_EQ(req(5, ERRSIM_CLASS_ERASE, s), 0);
    // A period greater than the current time leaves the time itself as remainder: at second 10 the
    // period is 27 and 10 % 27 = 10. As SetUp made sure the clock is not at 0, this cannot be a
    // multiple.
    pslot(s, 2 * now_s() + 7);
    ASSERT_EQ(req(3, ERRSIM_CLASS_ERASE, s), 0);
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), 0u);
    ASSERT_EQ(req(5, ERRSIM_CLASS_ERASE, s), 0);

    pslot(s, 1);
    ASSERT_EQ(req(3, ERRSIM_CLASS_ERASE, s), 0);
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), (u32)BLK_BB);
    ASSERT_EQ(stored(), 1u);
    const eqe &e = sb_err_list(sb_)[0];
    // The low bits hold index 1, that of the 0x8400 command; the 0x8C00 at index 0 was passed
    // over. The superbuffer's number sits from bit 12 up.
    EXPECT_EQ(e.w[7], SBE_EQE_VALID | 1u << 22 | sb_->host.sb_num << 12 | 1u);
    EXPECT_EQ(e.w[0], col_->pos << 24 | 3u << 21);
    // Through the bad-block hand-off as an erase failure.
    EXPECT_EQ(do_b2mu_processing(zone_, sb_), 0);
}

// The second plane's bit needs the commit to program two planes, as its
// generator says in the superbuffer.
TEST_F(errsim_test, delayed_write_entries_carry_the_column_pattern)
{
    u8 s[ERRSIM_SLOT_BYTES];
    lslot(s, 1);
    // Column 3: both bits.
    put64(s, ERRSIM_RESULT_OFF + 16, 3ull << 6);
    ASSERT_EQ(req(0, ERRSIM_CLASS_DW, s), 0);
    const u16 skip[2] = {0, 0};
    // The slot asks for both planes in both passes, so the difference in the entry comes from the
    // generator's flag alone.
    for (const u32 flags : {GEN_F_TWO_PLANE, 0u}) {
        SCOPED_TRACE(flags);
        // Both passes use the same superbuffer, so it is set up afresh each time; the check for a
        // single stored error relies on the list starting empty. The zone is filled in again
        // before the commands are generated.
        ndm_sb_init(zone_, sb_, 1);
        sb_->hdr.zone = zone_;
        ASSERT_EQ(ndm_gen_cmd_dwcommit(zone_, sb_, 0, skip, flags), 0);
        ASSERT_EQ(sb_->hdr.sb_type_tag, SB_TYPE_DW_COMMIT);
        EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), (u32)BLK_EWT_WRITE_FAIL);
        ASSERT_EQ(stored(), 1u);
        // Bits 16 and 17 are the two planes. The first is set in both passes, the second only when
        // the commit was generated with GEN_F_TWO_PLANE.
        EXPECT_EQ(sb_err_list(sb_)[0].w[1],
                  1u << 29 | 1u << 16 | (flags == GEN_F_TWO_PLANE ? 1u << 17 : 0u));
    }
}

} // namespace
} // namespace ncx_test
