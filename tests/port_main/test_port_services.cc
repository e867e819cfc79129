// The port services on card objects described by hand: NAND parameters,
// die ids, the error-queue decoder, block numbers by vote, read page size
// checks, cycle conversion, and the interrupt entry.
#include <vector>

#include "port_main_fixture.h"

namespace
{
using namespace ncx_test;

// The tunables are globals that outlive a test, so whatever a test here sets must be put back
// before the next one reads its parameters.
class port_services : public common_module
{
  protected:
    void TearDown() override
    {
        dp_mask = ~0ull;
        sram_per_ch = 0;
        sliceid_change_mask = 0;
        enable_wow = 1;
        common_module::TearDown();
    }
};

TEST_F(port_services, TwoControllersAppendTheirSlicesInOrder)
{
    auto card = described_card(0, 2, 0x01000000);
    card->controllers[1].cfi_masks[0] = 0x3E; // slice 0 of controller 1 missed on (0, 0)
    card->controllers[1].watermark_slice_mask = 0x3C;
    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);

    EXPECT_EQ(p.controllers, 2u);
    EXPECT_EQ(p.meta_slices, 6u);
    // The pairs are numbered across the card, not per controller: m = 3 is the first pair of
    // controller 1 and must name slices 6 and 7.
    for (u32 m = 0; m < 6; m++) {
        EXPECT_EQ(p.ms_pairs[m].slice_a, 2 * m) << m;
        EXPECT_EQ(p.ms_pairs[m].slice_b, 2 * m + 1) << m;
    }
    EXPECT_EQ(p.ctl[0].ctl, &card->controllers[0]);
    EXPECT_EQ(p.ctl[1].ctl, &card->controllers[1]);
    EXPECT_EQ(p.ctl[1].slice_mask, 0x3Full);
    // Controller 1 follows the six slices and three meta slices of controller 0, so its card-wide
    // masks are its own masks shifted by 6 and by 3.
    EXPECT_EQ(p.ctl[1].card_slice_mask, 0x3Full << 6);
    EXPECT_EQ(p.ctl[1].card_meta_slice_mask, 0x7ull << 3);
    EXPECT_EQ(p.ctl[1].working_meta_slices, 3u);
    EXPECT_EQ(p.ctl[1].sector_size, 512u);
    // The low six bits belong to controller 0 and the next six to controller 1. 0x3F | 0x3E << 6
    // is 0xFBF, with bit 6 clear for the slice that was missed.
    EXPECT_EQ(p.cfi_slice_masks[0], 0x3Fu | 0x3Eu << 6);
    EXPECT_EQ(p.cfi_slice_masks[4 * 3 + 3], 0xFFFu);
    EXPECT_EQ(p.wm_slice_mask, 0x3Full | 0x3Cull << 6);

    // Controller 1 holds card slices 6 to 11, so 7 is inside it, 5 is the last of controller 0 and
    // 12 is the first number past both.
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 7), 1);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 5), 0);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 12), -ENOENT);
    // Zeroed parameters hold no controllers, so even slice 0 must be reported as not found.
    nand_params none{};
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&none, 0), -ENOENT);

    const card_info_entry *row = row_of(0x01000000);
    EXPECT_EQ(p.flags, NAND_F_DIEID_CHECK | NAND_F_DATA_PROTECT | NAND_F_CURRENT);
    EXPECT_EQ(p.write_mode, (u32)NAND_WRITE_MODE_NORMAL);
    EXPECT_EQ(p.capacity, card->capacity);
    EXPECT_EQ(p.slice_mask, 0xFFFull);
    EXPECT_EQ(p.eb_per_subchannel, (u32)(row->die_size / (4u << 20)));
    EXPECT_EQ(p.sram_sectors_per_channel, 180u);
    EXPECT_EQ(p.family_sectors, 48u);
    EXPECT_EQ(p.param_code, row->param_code);
    EXPECT_EQ(p.param_a, row->param_a);
    EXPECT_EQ(p.param_c, row->param_c);
    EXPECT_EQ(p.dma_width, 40u);
    EXPECT_EQ(p.pcie_pkt_size, 128u);
    EXPECT_STREQ(p.serial, "SER0");
    EXPECT_EQ(tsr_nand_is_v2(&p), 1);
}

TEST_F(port_services, SlicesAreHandedUpInCompactNumbers)
{
    // Controller 0 lost its slice 1: the scheduler numbers only working
    // slices, so controller 1's start at 5 and nothing names the dead one.
    auto card = described_card(0, 2, 0x01000000);
    // 0x3D is 111101 in binary, which leaves out slice 1. The survivors 0, 2, 3, 4, 5 become 0, 1,
    // 2, 3, 4.
    card->controllers[0].working_slice_mask = 0x3D;
    card->controllers[0].cfi_masks[0] = 0x39;         // slices 0, 3, 4, 5
    card->controllers[0].watermark_slice_mask = 0x3F; // the dead one too
    card->controllers[1].cfi_masks[0] = 0x3E;
    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);

    EXPECT_EQ(p.slice_mask, 0x7FFull);
    EXPECT_EQ(p.ctl[0].slice_mask, 0x3Dull); // the controller's own numbering stays
    EXPECT_EQ(p.ctl[0].card_slice_mask, 0x1Full);
    EXPECT_EQ(p.ctl[1].card_slice_mask, 0x3Full << 5);
    // Each mask is squeezed the same way as the slice numbers: slices 0, 3, 4, 5 of controller 0
    // become 0, 2, 3, 4, which is 0x1D. Controller 1 keeps its 0x3E, moved up by 5.
    EXPECT_EQ(p.cfi_slice_masks[0], 0x1Du | 0x3Eu << 5);
    // The watermark mask named all six slices of controller 0, but the dead one has no compact
    // number, so its bit disappears and 0x1F remains.
    EXPECT_EQ(p.wm_slice_mask, 0x1Full | 0x3Full << 5);
    EXPECT_EQ(p.ms_pairs[0].slice_a, 0u);
    // A pair keeps its place when one half is dead. Slice 1 was the b half of pair 0, so that side
    // holds the marker while pair 1 goes on with compact slice 1.
    EXPECT_EQ(p.ms_pairs[0].slice_b, NAND_NO_SLICE);
    EXPECT_EQ(p.ms_pairs[1].slice_a, 1u);
    EXPECT_EQ(p.ms_pairs[3].slice_a, 5u);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 4), 0);
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 5), 1);
    // Five and six working slices are numbered 0 to 10, so 11 is already outside, although the
    // card was described with twelve.
    EXPECT_EQ(tsr_nand_abs_slice_to_controller(&p, 11), -ENOENT);
}

TEST_F(port_services, FlagsByDriveNameDbidAndCapabilities)
{
    // The rows fit drive names counted like spreadsheet columns from zero: c is 2, z is 25, aa is
    // 26 and ab is 27, and that number picks the bit of dp_mask. The name abc would be 730, past a
    // 64-bit mask, and its row expects bit 63 to decide.
    struct row {
        const char *name;
        u64 dp;
        u32 dbid;
        // Bit 8 alone gives NAND_F_CAP8. 0x700 sets bits 8 to 10, and the last two rows show that
        // these lead to write on write only on the 0x04000000 board.
        u32 cap;
        u64 want; // besides NAND_F_DIEID_CHECK | NAND_F_CURRENT
        // The mode must agree with the flags: 2 belongs to the row that expects NAND_F_WOW, 1 to
        // the others.
        u32 mode;
    } rows[] = {
        {"ab", 1ull << 27, 0x01000000, 0, NAND_F_DATA_PROTECT, 1},
        {"ab", 1ull << 26, 0x01000000, 0, 0, 1},
        {"c", 1ull << 2, 0x01000000, 1u << 8, NAND_F_DATA_PROTECT | NAND_F_CAP8, 1},
        {"abc", 1ull << 63, 0x01000000, 0, NAND_F_DATA_PROTECT, 1},
        // A web board without toggle mode has no data protection; with its
        // capabilities it writes on write.
        {"a", ~0ull, 0x04000000, 0x700, NAND_F_CAP8 | NAND_F_WOW, 2},
        {"a", ~0ull, 0x06000000, 0x700, NAND_F_DATA_PROTECT | NAND_F_CAP8, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.dbid));
        auto card = described_card(0, 1, r.dbid);
        snprintf(card->name, sizeof(card->name), "%s", r.name);
        card->regs.capability_mask = r.cap;
        dp_mask = r.dp;
        nand_params p{};
        ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
        EXPECT_EQ(p.flags, r.want | NAND_F_DIEID_CHECK | NAND_F_CURRENT);
        EXPECT_EQ(p.write_mode, r.mode);
    }
    // Same board and capabilities as the write-on-write row above, so a missing flag can only come
    // from the tunable.
    enable_wow = 0;
    auto card = described_card(0, 1, 0x04000000);
    card->regs.capability_mask = 0x700;
    nand_params p{};
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
    EXPECT_FALSE(p.flags & NAND_F_WOW);
}

TEST_F(port_services, RefusedParameters)
{
    nand_params p{};
    // A missing card and a missing output structure give different codes, -ENODEV and -EINVAL.
    EXPECT_EQ(tsr_nand_get_params(nullptr, &p), -ENODEV);
    auto card = described_card(0, 1, 0x01000000);
    EXPECT_EQ(tsr_nand_get_params(card.get(), nullptr), -EINVAL);

    plat::log_capture cap;
    card->controllers[0].eb_size = 0;
    EXPECT_EQ(tsr_nand_get_params(card.get(), &p), -EINVAL);
    EXPECT_TRUE(cap.contains("Erase blocks per subchannel reported as 0"));
    EXPECT_EQ(p.wb_size, card->controllers[0].wb_size); // what was filled stays

    // eb_size is still 0 and both refusals return -EINVAL, so the message is what shows that the
    // controller check fired.
    card->periph.controller_mask = 0;
    EXPECT_EQ(tsr_nand_get_params(card.get(), &p), -EINVAL);
    EXPECT_TRUE(cap.contains("Failed to load SCH because none of the controllers are present"));
}

TEST_F(port_services, SramSectorsFollowTheOverride)
{
    auto card = described_card(0, 1, 0x01000000);
    nand_params p{};
    sram_per_ch = 16; // 16 KB: 31 sectors of 528 bytes
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
    EXPECT_EQ(p.sram_sectors_per_channel, 31u);
    // 1024 KB would hold 1985 sectors of 528 bytes, yet the result is the same 180 as without an
    // override, so a large value cannot raise the count.
    sram_per_ch = 1024;
    ASSERT_EQ(tsr_nand_get_params(card.get(), &p), 0);
    EXPECT_EQ(p.sram_sectors_per_channel, 180u);
}

TEST_F(port_services, DieIdsOfASlice)
{
    auto card = described_card(0, 1, 0x01000000);
    // Both sets of ids start out equal, so the comparison below reports a match until one of them
    // is changed.
    for (size_t i = 0; i < sizeof(card->dieid[0]); i++)
        card->dieid[0][i] = card->dieid[1][i] = (u8)(i * 7);
    u8 id[32];
    ASSERT_EQ(tsr_nand_get_id_for_slice(card.get(), 2, id), 0);
    // A slice takes 512 bytes, sixteen ids of 32 bytes each, and the first of them in set 0 stands
    // for the whole slice.
    EXPECT_EQ(memcmp(id, &card->dieid[0][2 * 512], 32), 0);

    // Starting at -1 shows that the call really wrote its answer, which is only ever expected to
    // be 0 or 1.
    int same = -1;
    ASSERT_EQ(tsr_nand_cmp_id_for_schan(card.get(), 2, 1, 3, &same), 0);
    EXPECT_EQ(same, 1);
    // The id of slice 2, channel 1, subchannel 3 is number 39, so this flips one bit at byte 39 *
    // 32 + 5 = 1253. A difference is an answer and not an error: the call still returns 0.
    card->dieid[1][(2 * 16 + 1 * 4 + 3) * 32 + 5] ^= 1;
    ASSERT_EQ(tsr_nand_cmp_id_for_schan(card.get(), 2, 1, 3, &same), 0);
    EXPECT_EQ(same, 0);

    // Bit 2 selects slice 2. The id is then replaced by text, here the start time 0x1000 and the
    // slice number 2 read together as hex 1002.
    sliceid_change_mask = 1ull << 2;
    card->start_time = 0x1000;
    plat::log_capture cap;
    ASSERT_EQ(tsr_nand_get_id_for_slice(card.get(), 2, id), 0);
    EXPECT_STREQ((const char *)id, "1002");
    EXPECT_TRUE(cap.contains("Simulating slice ID change on slice 2"));

    auto bare = described_card(0, 1, 0xF0000000); // parts without die ids
    EXPECT_EQ(tsr_nand_get_id_for_slice(bare.get(), 0, id), -EINVAL);
    EXPECT_EQ(tsr_nand_cmp_id_for_schan(bare.get(), 0, 0, 0, &same), -EINVAL);
}

TEST_F(port_services, BlockNumberByVote)
{
    auto card = described_card(0, 1, 0x01000000);
    port_controller *ctl = &card->controllers[0];
    ctl->die_size = 8; // with address 1: 5 address bits, 3 of block number
    // Bits are voted on one by one: 101, 101 and 111 give 101, which is 5.
    EXPECT_EQ(tsr_nand_get_orig_pbn_from_copies(ctl, 1, 5, 5, 7), 5);
    // The vote gives 111, all three block number bits set, which is how an erased page reads, so
    // there is no number to return.
    EXPECT_EQ(tsr_nand_get_orig_pbn_from_copies(ctl, 1, 7, 7, 0), -1); // erased
    // The upper bits of 0xF9 stand in one copy only and cannot win. The low bits 001, 001 and 110
    // give 1.
    EXPECT_EQ(tsr_nand_get_orig_pbn_from_copies(ctl, 1, 0xF9, 1, 6), 1);
    // No two copies agree as whole numbers, yet 011, 010 and 110 still give 010, so the vote must
    // stay bitwise.
    pbn_copies rec = {{3, 2, 6}};
    EXPECT_EQ(tsr_nand_get_orig_pbn(ctl, 1, &rec), 2);
}

TEST_F(port_services, SmallQueries)
{
    auto card = described_card(0, 1, 0x01000000);
    port_controller *ctl = &card->controllers[0];
    // 250 cycles in 2000 ns means 8 ns a cycle at the described clock. With the clock at 0 there
    // is no cycle length, and the answer is 0.
    EXPECT_EQ(tsr_nand_conv_ospirn_cycles_to_ns(ctl, 250), 2000u);
    ctl_regs(ctl)->clock = 0;
    EXPECT_EQ(tsr_nand_conv_ospirn_cycles_to_ns(ctl, 250), 0u);

    tsr_temp_thresholds t;
    EXPECT_EQ(tsr_nand_get_temperature_thresholds(card.get(), &t), 0);
    EXPECT_EQ(t.high, 356u);
    EXPECT_EQ(t.critical, 358u);
    EXPECT_EQ(t.period, 1800u);
    EXPECT_EQ(tsr_nand_get_temperature_threshold(card.get()), 356);
    // The single threshold depends on the family: without one it is 358, the same value as the
    // critical limit above, instead of 356.
    card->regs.current_family = 0;
    EXPECT_EQ(tsr_nand_get_temperature_threshold(card.get()), 358);
    EXPECT_EQ(tsr_nand_get_low_temperature_threshold(), 223);

    card->first_load_reboot = 1;
    u32 reboot = 0, cycle = 9;
    // Reading clears the state: this call reports the reboot and the next one reports 0. cycle
    // starts at 9 to show that it is written even when there is nothing to report.
    EXPECT_EQ(tsr_nand_get_clear_reboot_pwrcycle_state(card.get(), &reboot, &cycle), 0u);
    EXPECT_EQ(reboot, 1u);
    EXPECT_EQ(cycle, 0u);
    EXPECT_EQ(tsr_nand_get_clear_reboot_pwrcycle_state(card.get(), &reboot, &cycle), 0u);
    EXPECT_EQ(reboot, 0u);

    // Without working sensors the power limit is not written.
    EXPECT_EQ(tsr_nand_set_power_limit(card.get(), 25000), 0);
}

TEST_F(port_services, ReadPageSizesOutsideTheFamilyAreRefusedUntouched)
{
    auto card = described_card(0, 1, 0x01000000);
    port_controller *ctl = &card->controllers[0];
    const u32 rps[8] = {512, 2048, 512, 512, 512, 512, 0, 0};
    plat::log_capture cap;
    // No register block: a write would fault, so -EINVAL proves nothing was written.
    EXPECT_EQ(tsr_nand_config_rps(ctl, rps, 0x3), -EINVAL);
    EXPECT_TRUE(cap.contains("Invalid read page size: 2048"));
    // Slice 0 asked for a valid 512 and still has no size stored, so all selected sizes must be
    // checked before the first is applied.
    EXPECT_EQ(ctl->slice_page_size[0], 0);
}

// ---- the error queue

class error_queue : public common_module
{
  protected:
    void SetUp() override
    {
        common_module::SetUp();
        card_ = described_card(0, 1, 0x01000000);
        ctl_ = &card_->controllers[0];
        // The ring is 0x10000 bytes held as words, which makes 2048 entries of 32 bytes. The
        // controller keeps a raw pointer into this vector, so it must not be resized afterwards.
        ring_.assign(0x10000 / 4, 0);
        ctl_->err_q = ring_.data();
        // The information lines of the decoder go to the ring only.
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("ncxporta0", 0, FMM_SEV_MAX, 0, &ctl_->dbg,
                                                    FMM_REVISION, nullptr),
                  0);
        // Registration fills in ctl_->dbg, so the buffer can only be set up after it. TearDown
        // goes the other way round and frees the buffer before unregistering.
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf(ctl_->dbg, 8192), 0);
    }
    void TearDown() override
    {
        ncxcommon::fmmdebug_deinit_dbuf(ctl_->dbg);
        EXPECT_EQ(ncxcommon::fmmdebug_unregister(ctl_->dbg), 0);
        common_module::TearDown();
    }

    // Returns the text of the debug ring, one item per pass. A fresh seq_file each time makes
    // m.count the length of that item alone.
    std::string ring()
    {
        std::string out;
        char buf[4096];
        for (u64 i = 0; i < (u64)ctl_->dbg->dbuf.items; i++) {
            seq_file m;
            plat_seq_init(&m, buf, sizeof(buf));
            // rd_rbuf moves the iterator it is given and sets the end mark, so it gets a copy and
            // the loop keeps its own count.
            u64 it = i;
            ncxcommon::rd_rbuf(&m, &ctl_->dbg->dbuf, &it);
            out.append(buf, m.count);
            if (it == REG_ITER_END) break;
        }
        return out;
    }

    u32 *entry(u32 off) { return &ring_[off / 4]; }
    // Writes one entry at a byte offset and zeroes the words not given. The top byte of word 7
    // marks the entry as written; it is or-ed in so that a test may still supply the rest of that
    // word.
    void put(u32 off, std::initializer_list<u32> words, u32 valid = 0xFF)
    {
        u32 *e = entry(off);
        memset(e, 0, 32);
        int i = 0;
        for (u32 w : words)
            e[i++] = w;
        e[7] |= valid << 24;
    }
    // Packs the first word of an entry. Nothing is masked, so type must stay below 8 and ch and
    // sub below 4, or they spill into their neighbours. w0(3, 1, 2, 1, 0x123) gives 0x19600123.
    static u32 w0(u32 type, u32 meta = 0, u32 ch = 0, u32 sub = 0, u32 tag = 0)
    {
        return type << 21 | meta << 28 | ch << 26 | sub << 24 | tag;
    }

    std::unique_ptr<port_card> card_;
    port_controller *ctl_ = nullptr;
    std::vector<u32> ring_;
};

TEST_F(error_queue, EsrOnOneSliceAndFixedSuccessOnTheOther)
{
    put(0, {w0(3, 1, 2, 1, 0x123), 1u << 13, 0, 0, 0x80000000u, 5});
    plat::log_capture cap;
    err_queue_info info{};
    int frozen = 0;
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
    EXPECT_EQ(info.tag, 0x123);
    // The type is reported in place, not shifted down: 3 << 21 is 0x600000.
    EXPECT_EQ(info.resp_type, 0x600000u);
    EXPECT_EQ(info.esr, 1);
    EXPECT_EQ(info.status_b, (u32)BE_SUCCESS);
    // Word 5 counts in steps of eight back from 0x7FFFFF, so 5 gives a distance of 40.
    EXPECT_EQ(info.fail_pos_b, 0x7FFFFFull - 40);
    EXPECT_EQ(frozen, 0);
    // Consuming an entry clears its mark, so the slot reads as unwritten when the cursor comes
    // round again.
    EXPECT_EQ(entry(0)[7] >> 24, 0u);
    EXPECT_EQ(ctl_->err_q_rem, 32);
    // Both lines are information: in the ring, not printed.
    std::string r = ring();
    EXPECT_NE(r.find("ERRP : Offset     0 H ff000000"), std::string::npos) << r;
    EXPECT_NE(r.find("Unexpected ESR on one slice of meta-slice(esr_info=0x1)"), std::string::npos);
    EXPECT_FALSE(cap.contains("ERRP"));
    EXPECT_FALSE(cap.contains("Unexpected ESR"));
}

TEST_F(error_queue, SlowDecoderFillsStatusAndPlanes)
{
    // Slice b of meta slice 2 timed out on source 0 with planes 1 failing.
    put(0, {w0(3, 2), 0x40000000u, 3, 0, 0x20010000u, 0x7FFFFF});
    err_queue_info info{};
    int frozen = 0;
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
    EXPECT_EQ(info.status_a, (u32)BE_FAILURE);
    EXPECT_EQ(info.fail_pos_a, 0x7FFFFFull - 24);
    EXPECT_EQ(info.status_b, (u32)BE_TOUT_SRC0);
    // This count is large enough to go below zero. The subtraction wraps in 32 bits to 0xFC800007
    // and is then widened without a sign, so the upper half of the position stays 0.
    EXPECT_EQ(info.fail_pos_b, (u64)(u32)(0x7FFFFFu - 8u * 0x7FFFFFu));
    EXPECT_EQ(info.esr, 0);
    EXPECT_EQ(info.detail[2], 1); // slice b: failed planes
    EXPECT_EQ(info.detail[3], 1); // and plane bits
}

TEST_F(error_queue, FixedStatusesByType)
{
    struct row {
        u32 type, a, b;
    } rows[] = {{2, 0x100, 4}, {4, 4, 0x100}, {6, 0x100, 0x100}};
    // One queue serves all rows, so each entry has to be placed where the previous call left the
    // cursor: 0, 32, 64, and 96 at the end.
    u32 off = 0;
    for (const row &r : rows) {
        put(off, {w0(r.type)});
        err_queue_info info{};
        int frozen = 0;
        ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0) << r.type;
        EXPECT_EQ(info.status_a, r.a);
        EXPECT_EQ(info.status_b, r.b);
        off += 32;
    }
    EXPECT_EQ(ctl_->err_q_rem, off);
}

TEST_F(error_queue, UnwrittenAndType1EntriesStay)
{
    // 0x7F lacks the top bit of the mark, so a partly set mark must count as not written.
    put(0, {w0(3)}, 0x7F);
    plat::log_capture cap;
    err_queue_info info{};
    int frozen = 0;
    EXPECT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), -ENOENT);
    EXPECT_EQ(ctl_->err_q_rem, 0);
    EXPECT_TRUE(cap.contains("ERRP : Offset     0 H 7f000000")); // an error: printed

    // The cursor did not move, so the new entry goes into the same slot. Type 1 fills in the
    // status before it is refused, and the entry keeps its mark and its place.
    put(0, {w0(1, 0, 0, 0, 7)});
    EXPECT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), -EINVAL);
    EXPECT_EQ(info.status_a, 0x8000u);
    EXPECT_EQ(ctl_->err_q_rem, 0);
    EXPECT_EQ(entry(0)[7] >> 24, 0xFFu);
}

TEST_F(error_queue, CursorWrapsAtTheEndOfTheRing)
{
    // The last entry starts at 65504. Adding 32 reaches the ring size, and the cursor must return
    // to 0 rather than point past the end.
    ctl_->err_q_rem = 0x10000 - 32;
    put(0x10000 - 32, {w0(0)});
    err_queue_info info{};
    int frozen = 0;
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
    EXPECT_EQ(ctl_->err_q_rem, 0);
}

TEST_F(error_queue, UndefinedResponseTypesFreezeTheCard)
{
    for (u32 type : {5u, 7u}) {
        put(0, {w0(type)});
        plat::log_capture cap;
        err_queue_info info{};
        int frozen = 0;
        // The call is expected to stop inside and not return, so there is no result to check;
        // frozen has to be set before that point.
        EXPECT_TRUE(parks([&] { tsr_nand_err_queue_get_info(ctl_, &info, &frozen); }));
        EXPECT_EQ(frozen, 1);
        EXPECT_TRUE(cap.contains("CRITICAL. The card is in frozen state"));
        // The message prints the type in place and in decimal: 10485760 for type 5 and 14680064
        // for type 7.
        EXPECT_TRUE(
            cap.contains("Unknown resp-type " + std::to_string(type << 21) + " in error packet"));
        EXPECT_EQ(ctl_->err_q_rem, 0);
    }
}

// ---- the interrupt entry

int handled;
void *handled_with;
void count_handler(void *data)
{
    handled++;
    handled_with = data;
}

TEST_F(port_services, InterruptEntry)
{
    plat::log_capture cap;
    // Without a card the interrupt is not claimed: 0 here, 1 in the calls below.
    EXPECT_EQ(chip_handle_interrupt_pardix20(nullptr, nullptr), 0);
    EXPECT_TRUE(cap.contains("ISR : NULL priv recieved"));

    auto card = described_card(0, 2, 0x01000000);
    card->controllers[0].resp_q_rem = 10;
    card->controllers[1].resp_q_rem = 22;
    handled = 0;
    // Before completion installed a table only the copies move.
    EXPECT_EQ(chip_handle_interrupt_pardix20(card.get(), nullptr), 1);
    EXPECT_EQ(card->controllers[0].resp_q_last, 10);
    EXPECT_EQ(card->controllers[1].resp_q_last, 22);

    // The table passes its own address as data, so the handler's argument can be recognised
    // exactly.
    nand_intr_handlers table = {count_handler, &table};
    tsr_nand_register_interrupt_handlers(card.get(), &table);
    EXPECT_EQ(chip_handle_interrupt_pardix20(card.get(), nullptr), 1);
    // One interrupt calls the handler once for the card, not once for each of its two controllers.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(handled_with, &table);
}

TEST_F(port_services, TunablesAwayFromTheirDefaultsAreLogged)
{
    plat::log_capture quiet;
    init_dump_module_params();
    tsr_dump_module_params();
    EXPECT_EQ(quiet.count("Module param"), 0u);

    plat::log_capture cap;
    pcie_pkt_size = 256;
    dp_mask = 0xFF;
    init_dump_module_params();
    tsr_dump_module_params();
    // TearDown does not restore this tunable, so it is put back here, before any check can fail.
    pcie_pkt_size = 128;
    EXPECT_EQ(cap.count("Module param"), 2u);
    EXPECT_TRUE(cap.contains("Module param pcie_pkt_size set to 0x100"));
    EXPECT_TRUE(cap.contains("Module param dp_mask set to 0xff"));
}

// Unlike the C library's strsep, which splits at any character of the set, this one looks only at
// the first. The text must be writable because the delimiter is overwritten to end the token.
TEST(port_strsep, SplitsAtTheFirstDelimiterCharacter)
{
    char text[] = "a,b;c";
    char *cur = text;
    EXPECT_STREQ(ncxv3::strsep(&cur, ",;"), "a");
    EXPECT_STREQ(cur, "b;c");
    EXPECT_STREQ(ncxv3::strsep(&cur, ",;"), "b;c"); // only ',' counts
    // The last token leaves the cursor null, and a null cursor then ends the loop of a caller by
    // returning null again.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(ncxv3::strsep(&cur, ","), nullptr);
    EXPECT_EQ(ncxv3::strsep(nullptr, ","), nullptr);
}

} // namespace
