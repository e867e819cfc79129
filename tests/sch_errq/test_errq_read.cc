// Reading stored error entries back: the parse, the FTL's accessors over a
// chain, and the bad-block reasons handed to the bad-block unit.
#include <string>

#include "errq_fixture.h"
#include "plat/log.h"

namespace ncx_test
{
namespace
{

// Appends an entry straight to the superbuffer's error list and counts it in the scratch, so a
// test can set up stored errors without going through the queue. The position in the list is the
// index that sb_eqe_parse takes.
void store(superbuf *s, const eqe &e)
{
    ndm_scratch *sc = sb_scratch(s);
    sb_err_list(s)[sc->err_count++] = e;
}

// Stores four entries, indices 0 to 3, against one read and its data-out, then parses them out of
// order so that each outcome is seen alone: located, refused, and nothing to locate.
TEST_F(errq_test, parse_gives_offset_column_and_refuses_what_does_not_match)
{
    put_cmd(0, 0x8400, row_);
    put_cmd(1, 0x3400, 0);
    store(sb_, entry(3, SBE_ST_CORRECTED, 0, 0));
    store(sb_, entry(3, SBE_ST_UNCORRECTABLE, 0, 0));
    store(sb_, entry(3, SBE_ST_UNCORRECTABLE, 0, 1)); // on the data-out
    eqe other = entry(3, SBE_ST_CORRECTED, 0, 0);
    // Bit 24 is the lowest bit of the position in word 0, so flipping it names the neighbouring
    // position while the command stays on col_->pos.
    other.w[0] ^= 1u << 24; // another subchannel than the command's
    store(sb_, other);

    u64 off = 0;
    u32 abs = 0, slice = 0, pm = 0, st = 0, slot = 0, cols = 0;
    // The entry names command 0 of group 1. That group starts at slot 32, so the slot comes back
    // as 32 and the offset is that of the command there.
    EXPECT_EQ(sb_eqe_parse(sb_, 0, &off, &abs, &slice, &pm, &st, &slot, &cols), 0);
    EXPECT_EQ(off, off_of(32));
    EXPECT_EQ(abs, col_->pos);
    EXPECT_EQ(slice, col_->pos >> 4);
    EXPECT_EQ(st, (u32)BLK_CE);
    EXPECT_EQ(slot, 32u);
    EXPECT_EQ(cols, 1u << 3);
    EXPECT_EQ(sb_err_list(sb_)[0].w[7] & SBE_EQE_VALID, 0u);

    plat::log_capture cap;
    // Output pointers the caller does not need may be null.
    EXPECT_EQ(sb_eqe_parse(sb_, 3, &off, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              -EINVAL);
    // A mismatch overwrites the offset with -2, whereas the -EAGAIN case below must leave the
    // caller's value alone. That is why 7 is put there first.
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

// Builds a chain of two superbuffers with one stored error each. Error 0 is then the entry on sb_
// and error 1 the first entry on second, although its index in its own list is 0.
TEST_F(errq_test, einfo_numbers_errors_across_the_chain)
{
    superbuf *second = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &second, 0), 0);
    second->hdr.zone = zone_;
    second->hdr.sb_type_tag = SB_TYPE_READ;
    ndm_scratch *hs = sb_scratch(sb_);
    hs->chain[1] = second;
    hs->chain_idx = 1;
    put_cmd(0, 0x8400, row_);
    second->cmds[32] = sb_->cmds[32];
    second->cmds[33] = nand_cmd(0x8400, col_->pos, row_ + 1, col_->subchannel, w_);
    second->cmds[34] = nand_cmd(0x3400, col_->pos, 0, col_->subchannel, w_);
    // Group 1 starts at slot 32, so a count of 3 covers slots 32 to 34: two reads and their
    // data-out.
    second->hdr.cmd_cnt[1] = 3;
    store(sb_, entry(3, SBE_ST_CORRECTED, 0, 0));
    store(second, entry(3, SBE_ST_UNCORRECTABLE, 0, 1, 1, second));

    ASSERT_EQ(ndm_get_num_errors(sb_), 2u);
    u64 off = 0;
    u32 abs = 0, pm = 0, st = 0, extra = 0;
    EXPECT_EQ(ndm_get_einfo(zone_, sb_, 1, &off, &abs, &pm, &st, &extra), 0);
    // The entry names command 1 of its group, which is slot 33, so the offset must come from
    // second's commands and not from those of the chain's head.
    EXPECT_EQ(off, pardix_cmd_to_off(second->cmds, 33, nullptr, zone_));
    EXPECT_EQ(st, (u32)BLK_STATUS_UE);
    EXPECT_EQ(abs, col_->pos);
    EXPECT_EQ(extra, 1u << 3);

    // The failing sector of the read: the data-out after the run, one
    // sector per read command before the failing one.
    second->cmds[34].q1 |= 511;
    // The failing read in slot 33 has one read before it, in slot 32, so both addresses move on by
    // one 512-byte sector: bus 0x100000 to 0x100200, host 0x7000 to 0x7200.
    second->cmds[34].q2 = 0x100000;
    sb_scratch(second)->slot_addr[34] = 0x7000;
    ndm_failed_addr rec{};
    // Starts non-zero so that the 0 expected below proves the call wrote the field.
    rec.resv2 = 9;
    EXPECT_EQ(ndm_get_failed_off_addr(zone_, sb_, 1, &rec), 0);
    EXPECT_EQ(rec.zone_off, off);
    EXPECT_EQ(rec.sector_size, 512u);
    EXPECT_EQ(rec.bus, 0x100000u + 512);
    EXPECT_EQ(rec.host, 0x7000u + 512);
    EXPECT_EQ(rec.len, 512u);
    EXPECT_EQ(rec.resv2, 0u);
    EXPECT_EQ(ndm_get_einfo(zone_, sb_, 2, &off, &abs, &pm, &st, &extra), -EINVAL);

    // Unlink second before it is given back, or the head would still point to a superbuffer it no
    // longer holds.
    hs->chain[1] = nullptr;
    hs->chain_idx = 0;
    ndm_put_sb(zone_, second);
}

// Runs one entry per row through do_b2mu_processing, then commits the block to learn which reason
// was handed over. Each row has an erase block of its own, because a commit leaves its mark on the
// block.
TEST_F(errq_test, bad_block_reasons_by_type_and_status)
{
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
    // Seven rows take seven consecutive erase blocks, and the check asks for room for eight.
    ASSERT_GE(du_rows, (u32)(ARRAY_SIZE(rows) + 1) * rows_per_eb);
    u32 k = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(k);
        // du_off counts rows, so dividing by the rows per erase block gives the block number. The
        // command below lies 3 rows further into the same block.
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
        // With no reason handed over, the commit itself is refused and the block still reads as
        // good.
        if (r.reason < 0) {
            EXPECT_EQ(commit, -EINVAL);
            EXPECT_EQ(why, BT_GOOD);
        } else {
            EXPECT_EQ(commit, 0);
            EXPECT_EQ(why, r.reason);
        }
        k++;
    }
    // The type is still SB_TYPE_DMA, which was refused in the last row. With no entries stored
    // there is nothing to refuse, and the result is 0.
    sb_scratch(sb_)->err_count = 0;
    EXPECT_EQ(do_b2mu_processing(zone_, sb_), 0);
}

} // namespace
} // namespace ncx_test
