// The second-generation card's operation engine: entries decoded by the
// loaded microcode's instruction offsets, run on the NAND array, answered
// with one counted response per request group.
#include <gtest/gtest.h>

#include <vector>

#include "card/gen2_engine.h"
#include "gen2_rings.h"
#include "hwdef/card_info.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/mc_tables.h"

namespace
{
using namespace ncx_hw;
using op2 = std::array<u64, 2>;

// The remap table of a built-in program: instruction offsets.
std::array<u32, 20> offsets_of(int remap_slot)
{
    std::array<u32, 20> off;
    off.fill(0xFFFFFFFFu);
    const u8 *m = mc_imem_images[remap_slot];
    for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++) {
        u32 k, o;
        memcpy(&k, m + UCODE_HDR_LEN + 8 * i, 4);
        memcpy(&o, m + UCODE_HDR_LEN + 8 * i + 4, 4);
        off[k] = o;
    }
    return off;
}

// Entries as the scheduler writes them, word by word, and what the card
// makes of them: newer gateway (program of slot 32, addr_bits 26) and
// older (slot 16, addr_bits 25).
TEST(Gen2Decode, GoldenEntriesOfBothLayouts)
{
    gen2_decode_ctx lo{true, 26, offsets_of(33)}, old{false, 25, offsets_of(17)};
    ASSERT_EQ(lo.instr_off[INSTR_READ], 0x1Cu);
    ASSERT_EQ(old.instr_off[INSTR_READ], 0x1Cu);
    struct row {
        const char *what;
        const gen2_decode_ctx *ctx;
        u64 w0, w1;
        gen2_kind kind;
        u32 tag, row;
        unsigned target, ch, sub, count;
        u32 sram;
    } rows[] = {
        // Back-end read: tag 0x123, last tag 0xAB, kind-1 dependency,
        // target 2, ch 1, subch 3, RB 0x1234, SRAM page 5, P = W(2).
        {"read, slot_low", &lo, 0x27A00080A0AB0123ull, 0x83001234801C0005ull, gen2_kind::be_read,
         0x123, 0x1234, 2, 1, 3, 0, 5 * 512},
        {"read, clear", &old, 0x27A00080A0AB0123ull, 0x8B8012348C0FFFFFull, gen2_kind::be_read,
         0x123, 0x1234, 2, 1, 3, 0, 5 * 512},
        // Erase (0xa0000020000000 | bit 51 | ch code), ch 3 (bits 39-40),
        // subch 1, target 4, three columns; word 1 the erase word W(0).
        {"erase, slot_low", &lo, 0x4DA8018020006018ull, 0x8100010080040000ull, gen2_kind::erase,
         0x18, 0x100, 4, 3, 1, 3, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        gen2_op op = gen2_decode(*r.ctx, r.w0, r.w1);
        EXPECT_EQ(op.kind, r.kind) << (op.why ? op.why : "");
        EXPECT_EQ(op.tag, r.tag);
        EXPECT_EQ(op.row, r.row);
        EXPECT_EQ(op.target, r.target);
        EXPECT_EQ(op.ch, r.ch);
        EXPECT_EQ(op.sub, r.sub);
        EXPECT_EQ(op.count, r.count);
        if (r.kind == gen2_kind::be_read) {
            EXPECT_EQ(op.sram_off, r.sram);
        }
    }
    // The builders give the same words.
    EXPECT_EQ(be_read_w0(0x123, 0xAB, W0_DEP1, 2, 1, 3), rows[0].w0);
    EXPECT_EQ(w1_nand(true, cmd_word(true, 0x1C), (3u << 24) | 0x1234, 5), rows[0].w1);
    EXPECT_EQ(w1_nand(false, cmd_word(false, 0x1C), (3u << 23) | 0x1234, 5), rows[1].w1);
    EXPECT_EQ(erase_w0(0x18, 3, 0, 0, 4, 3, 1), rows[2].w0);
    EXPECT_EQ(erase_w0(0x18, 3, 0, 0, 4, 3, 1) & 0xa8000020000000ull, 0xa8000020000000ull);
    // Alt-Set, ch 3 and subch 2, second alternate: bits 32-41 0b0110100110.
    EXPECT_EQ((alt_set_w0(0, 0, 0, true, 0, 3, 2) >> 32) & 0x3FF, 0x1A6u);
}

// Every entry kind, built as the scheduler builds it, decodes to itself in
// both layouts; the same words with the microcode's other instructions, or
// off their column, are refused.
TEST(Gen2Decode, EveryKindBothLayoutsAndWhatIsRefused)
{
    for (bool low : {true, false}) {
        SCOPED_TRACE(low ? "slot_low" : "clear");
        gen2_decode_ctx c{low, low ? 26u : 25u, offsets_of(low ? 33 : 17)};
        auto W = [&](unsigned k) { return cmd_word(low, c.instr_off[k]); };
        u32 s = c.addr_bits - 2;
        u32 a = (2u << s) | 0x40; // subch 2, row 0x40
        u32 prog = low ? W(INSTR_PROG_1P) : W(INSTR_NOEWT);
        u32 dw = low ? (W(INSTR_PROG_1P) | W1_DW_OPEN | W1_EWT) : (W(INSTR_DW_EWT) | W1_DW_OPEN);
        struct row {
            u64 w0, w1;
            gen2_kind kind;
        } rows[] = {
            {be_read_w0(9, 0, 0, 1, 2, 2), w1_nand(low, W(INSTR_READ), a, 3), gen2_kind::be_read},
            {be_read_w0(9, 0, 0, 1, 2, 2), w1_nand(low, W(INSTR_SCAN), a, 3), gen2_kind::scan},
            {fe_read_w0(low, 10, 2, 9, W0_DEP1, 1, 2, 1536), host_w1(0x1000, 1024),
             gen2_kind::fe_read},
            {alt_scan_xfer_w0(low, 10, 1, 9, 0, 1, 2, 3), ALT_SCAN_XFER_W1 | 0x2000,
             gen2_kind::fe_read},
            {dma_write_w0(low, 11, 1, 3, true, true, 1, 2, 16384), host_w1(0x3000, 8192),
             gen2_kind::dma_write},
            {dw_start_w0(12, 1, 0, 1, 2, 2), w1_nand(low, dw, a, 32), gen2_kind::dw_start},
            {dw_commit_w0(13, 1, 12, 0, false, true, 1, 2, 2), 0, gen2_kind::dw_commit},
            {dw_commit_w0(13, 1, 12, 0, true, false, 1, 2, 2), w1_nand(low, prog, a, 32),
             gen2_kind::be_write},
            {be_write_w0(14, 1, 0, 0, false, 1, 2, 2), w1_nand(low, prog, a, 32),
             gen2_kind::be_write},
            {erase_w0(15, 1, 0, 0, 1, 2, 2), w1_nand(low, W(INSTR_ERASE), a, 0), gen2_kind::erase},
            {alt_set_w0(16, 1, 0, true, 1, 2, 2), alt_set_w1(0x40, 2, s), gen2_kind::alt_set},
            // refused: a read naming the erase, a write naming the read, an
            // address on another subchannel, a word 0 of no kind
            {be_read_w0(9, 0, 0, 1, 2, 2), w1_nand(low, W(INSTR_ERASE), a, 3), gen2_kind::refused},
            {be_write_w0(14, 1, 0, 0, false, 1, 2, 2), w1_nand(low, W(INSTR_READ), a, 32),
             gen2_kind::refused},
            {be_read_w0(9, 0, 0, 1, 2, 1), w1_nand(low, W(INSTR_READ), a, 3), gen2_kind::refused},
            {W0_B55 | W0_XFER | 9, 0, gen2_kind::refused},
        };
        for (const row &r : rows) {
            gen2_op op = gen2_decode(c, r.w0, r.w1);
            EXPECT_EQ(op.kind, r.kind) << gen2_kind_name(r.kind) << ": "
                                       << (op.why ? op.why : "");
            if (op.kind != r.kind || op.kind == gen2_kind::refused) continue;
            EXPECT_EQ(op.ch, 2u);
            if (op.kind == gen2_kind::be_read || op.kind == gen2_kind::dw_start) {
                EXPECT_EQ(op.row, 0x40u);
                EXPECT_EQ(op.sub, 2u);
            }
        }
        EXPECT_EQ(gen2_decode(c, rows[2].w0, rows[2].w1).sram_off, 1536u);
        EXPECT_EQ(gen2_decode(c, rows[3].w0, rows[3].w1).sram_off, 3u * 512);
        EXPECT_EQ(gen2_decode(c, rows[3].w0, rows[3].w1).len, 256u);
        EXPECT_TRUE(gen2_decode(c, rows[5].w0, rows[5].w1).ewt);
        EXPECT_TRUE(gen2_decode(c, rows[10].w0, rows[10].w1).second_alt);
        // Without a loaded program nothing NAND is named.
        gen2_decode_ctx none{low, c.addr_bits, {}};
        none.instr_off.fill(0xFFFFFFFFu);
        EXPECT_EQ(gen2_decode(none, rows[0].w0, rows[0].w1).kind, gen2_kind::refused);
    }
}

// ---------------------------------------------------------------------------
// The engine on a card: the port's microcode loaded through the slices'
// direct writes, the rings of the driver's side.

struct engine : rings {
    gen2_decode_ctx ctx;
    u32 slot_off = 16384; // a write SRAM slot (per slice)

    void boot(u16 device = 0x40)
    {
        start(device);
        const card_info_entry &r = c->card_row();
        const u8 *img = mc_imem_images[r.imem_slots[IMEM_SLOT_RT]];
        for (unsigned k = 0; k < c->metaslices(); k++)
            for (unsigned ch = 0; ch < 4; ch++)
                for (unsigned w = 0; w < IMEM_WORDS; w++) {
                    u32 v;
                    memcpy(&v, img + UCODE_HDR_LEN + 4 * w, 4);
                    wr(*c, slicedirectwrite(k), ((u64)v << 32) | c->imem_addr(ch, w));
                }
        ctx = c->decode_ctx(0, 0, 0);
        ASSERT_NE(ctx.instr_off[INSTR_READ], 0xFFFFFFFFu);
    }
    bool low() const { return c->newer(); }
    u32 W(unsigned k) const { return cmd_word(low(), ctx.instr_off[k]); }
    u32 A(unsigned sub, u32 row) const { return (sub << (ctx.addr_bits - 2)) | row; }
    u32 rpp() const { return c->card_row().page_size / c->row_bytes(); }
    u32 prog() const { return low() ? W(INSTR_PROG_1P) : W(INSTR_NOEWT); }
    u32 dw_word(bool ewt) const
    {
        return low() ? (W(INSTR_PROG_1P) | W1_DW_OPEN | (ewt ? W1_EWT : 0))
                     : (W(ewt ? INSTR_DW_EWT : INSTR_NOEWT) | W1_DW_OPEN);
    }
    // A delayed write of one write page of column (ms, ch, sub) at `row`:
    // DW-Start, two DMA packets (a chain), DW-Commit.
    std::vector<op2> dw_write(u32 mtag, unsigned ms, unsigned ch, unsigned sub, u32 row,
                              u64 host, bool ewt = true)
    {
        u32 page = c->card_row().page_size, t = mtag << 3;
        u32 half = page; // each packet: half the column's 2 x page bytes
        return {
            {dw_start_w0(t, 1, 0, ms, ch, sub), w1_nand(low(), dw_word(ewt), A(sub, row), slot_off / 512)},
            {dma_write_w0(low(), t + 1, 0, 0, false, false, ms, ch, slot_off), host_w1(host, half)},
            {dma_write_w0(low(), t + 2, 1, t + 1, true, true, ms, ch, slot_off + half / 2),
             host_w1(host + half, half)},
            {dw_commit_w0(t + 3, 1, t, 0, false, false, ms, ch, sub), 0},
        };
    }
    // A whole-page read of one column into read page 0, then to the host.
    std::vector<op2> read(u32 mtag, unsigned ms, unsigned ch, unsigned sub, u32 row, u64 host,
                          bool mark = false)
    {
        u32 t = mtag << 3, page = c->card_row().page_size;
        u64 m = mark ? W0_MARK : 0;
        return {{be_read_w0(t, 0, 0, ms, ch, sub) | m, w1_nand(low(), W(INSTR_READ), A(sub, row), 0)},
                {fe_read_w0(low(), t + 1, 1, t, W0_DEP1, ms, ch, 0) | m, host_w1(host, 2 * page)}};
    }
    std::vector<u16> responses()
    {
        std::vector<u16> v;
        for (unsigned i = 0; resp(0, i, 2); i++)
            v.push_back(resp(0, i, 2));
        return v;
    }
    std::array<u32, 8> err_entry(unsigned i)
    {
        std::array<u32, 8> w;
        memcpy(w.data(), ring(0, 2) + i * ERR_ENTRY_BYTES, 32);
        return w;
    }
    unsigned err_entries()
    {
        return (unsigned)(rd(*c, errqueueinsertionptr) / ERR_ENTRY_BYTES);
    }
    void fault(nand_op o, nand_result r, unsigned die)
    {
        nand_fault f;
        f.op = o;
        f.result = r;
        f.die = (int)die;
        ASSERT_GE(c->nand()->add_fault(f), 0);
    }
};

// A delayed write read back, on either gateway.
void write_then_read(engine &t, u16 device)
{
    t.boot(device);
    gen2_card *c = t.c.get();
    u8 *data = t.data;
    auto data_bus = t.data_bus;
    c->set_read_page(c->card_row().page_size);
    u32 page = c->card_row().page_size;
    for (u32 i = 0; i < 2 * page; i++)
        data[i] = (u8)(i * 13 + 1);
    auto ops = t.dw_write(1, 2, 1, 3, 7 * t.rpp(), data_bus);
    auto rd_ops = t.read(2, 2, 1, 3, 7 * t.rpp(), data_bus + 0x8000);
    ops.insert(ops.end(), rd_ops.begin(), rd_ops.end());
    t.issue(0, ops);
    EXPECT_EQ(memcmp(data, data + 0x8000, 2 * page), 0);
    // DW-Start, the DMA group (final packet), the commit's early and
    // counted completions, the read: no other response.
    EXPECT_EQ(t.responses(), (std::vector<u16>{0x4008, 0x400A, 0x200B, 0x400B, 0x4011}));
    EXPECT_EQ(t.err_entries(), 0u);
    // The slices hold the column's 16-byte words in turn.
    u8 b[16];
    c->nand()->peek(c->die_of(0, metaslice_b(c->newer(), 2), 1, 3), 0, 7, 0, b);
    EXPECT_EQ(memcmp(b, data + 16, 16), 0);
    gen2_engine_counters n = c->engine_counters();
    EXPECT_EQ(n.dw_commits, 1u);
    EXPECT_EQ(n.counted, 4u);
    EXPECT_EQ(n.refused, 0u);
}

TEST_F(engine, WriteThenReadBackAndOneCountedResponseEach) { write_then_read(*this, 0x40); }
TEST_F(engine, WriteThenReadBackOnTheOlderGateway) { write_then_read(*this, 0x31); }

TEST_F(engine, GroupsAnswerOnceAcrossBatchesAndRefusedEntriesAreCounted)
{
    boot();
    // Three erases in one group: one counted response.
    std::vector<op2> er;
    for (unsigned sub = 0; sub < 3; sub++)
        er.push_back({erase_w0(0x20 + sub, sub ? 0 : 3, 0, 0, 1, 0, sub),
                      w1_nand(low(), W(INSTR_ERASE), A(sub, 0), 0)});
    // A group split over two doorbells answers when its last entry comes.
    issue(0, {er[0], er[1]});
    EXPECT_TRUE(responses().empty());
    issue(0, {er[2]});
    EXPECT_EQ(responses(), std::vector<u16>{0x4020});
    // An entry the card cannot name is refused, counted, and its group
    // answers with an error, never as done.
    issue(0, {{be_write_w0(0x28, 1, 0, 0, false, 1, 0, 0), w1_nand(low(), W(INSTR_READ), A(0, 0), 32)}});
    EXPECT_EQ(responses().back(), 0xC028);
    EXPECT_EQ(err_entry(0)[0], (u32)(0x28 | ERRQ_CLASS_BE | (1u << 28)));
    EXPECT_EQ(c->engine_counters().refused, 1u);
    EXPECT_EQ(c->engine_counters().erases, 3u);
}

TEST_F(engine, MarkedReadPostsForcedEntriesPerStagThenForcedDone)
{
    boot();
    // Two columns written, then read by one request: two back-end
    // entries, two front-end.
    for (unsigned col = 0; col < 2; col++)
        issue(0, {{be_write_w0(0x10 + col, 1, 0, 0, false, 0, col, 0),
                   w1_nand(low(), prog(), A(0, 0), slot_off / 512)}});
    memset(ring(0, 1), 0, 16);
    wr(*c, responsequeueremovalpointer, 8);
    u32 t = 3 << 3;
    std::vector<op2> ops;
    for (unsigned col = 0; col < 2; col++)
        ops.push_back({be_read_w0(t + col, 0, 0, 0, col, 0) | W0_MARK,
                       w1_nand(low(), W(INSTR_READ), A(0, 0), 0)});
    for (unsigned col = 0; col < 2; col++)
        ops.push_back({fe_read_w0(low(), t + 2 + col, col ? 0 : 2, t + col, W0_DEP1, 0, col, 0) |
                           W0_MARK,
                       host_w1(data_bus + 1024 * col, 1024)});
    nand_fault f;
    f.op = nand_op::read;
    f.result = nand_result::corrected;
    f.die = (int)c->die_of(0, 1, 1, 0);
    ASSERT_GE(c->nand()->add_fault(f), 0);
    issue(0, ops);
    EXPECT_EQ(resp(0, 4, 2), (u16)(RESP_FORCED_DONE | (t + 2)));
    EXPECT_EQ(resp(0, 5, 2), 0);
    ASSERT_EQ(err_entries(), 2u);
    for (unsigned i = 0; i < 2; i++) {
        auto e = err_entry(i);
        EXPECT_EQ(e[0], t + 2 + i); // class 0, the front-end stag
        EXPECT_EQ(e[1] >> 24, 0x80u);
        EXPECT_EQ((e[1] >> 8) & 0xF, ctx.instr_off[INSTR_READ] & 0xF);
        EXPECT_EQ(e[4] & 0x1F, i == 1 ? 8u : 0u); // corrected bits of column 1's second slice
        EXPECT_EQ(e[7] >> 24, 0xFFu);
    }
}

// A marked commit asks for every column's status: a forced entry on its
// tag before the early and the forced completion.
TEST_F(engine, MarkedCommitPostsAForcedEntryPerColumn)
{
    boot();
    auto ops = dw_write(1, 2, 1, 3, 7 * rpp(), data_bus);
    ops.back()[0] |= W0_MARK;
    issue(0, ops);
    EXPECT_EQ(responses(), (std::vector<u16>{0x4008, 0x400A, 0x200B, 0xE00B}));
    ASSERT_EQ(err_entries(), 1u);
    auto e = err_entry(0);
    EXPECT_EQ(e[0], 0xBu); // class 0, the commit's tag
    EXPECT_EQ(e[1] >> 24, 0x80u);
    EXPECT_EQ(e[4] >> 24, 0x80u);
}

// A marked erase: the failed column's error entry with its own error
// response, a forced entry for every other stag, then 0xE000.
TEST_F(engine, MarkedErasePostsForcedEntriesForItsCleanStags)
{
    boot();
    fault(nand_op::erase, nand_result::erase_failed,
          c->die_of(0, metaslice_b(c->newer(), 0), 0, 2));
    std::vector<op2> er;
    for (unsigned sub = 0; sub < 3; sub++)
        er.push_back({erase_w0(0x20 + sub, sub ? 0 : 3, 0, 0, 0, 0, sub) | W0_MARK,
                      w1_nand(low(), W(INSTR_ERASE), A(sub, 0), 0)});
    issue(0, er);
    EXPECT_EQ(responses(),
              (std::vector<u16>{(u16)(RESP_ERR | 0x22), (u16)(RESP_FORCED_DONE | 0x20)}));
    ASSERT_EQ(err_entries(), 3u);
    EXPECT_EQ(err_entry(0)[0] & (TAG_MASK | 0xE00000), 0x22u | ERRQ_CLASS_BE);
    EXPECT_NE(err_entry(0)[4], SST_OK);
    for (unsigned i = 1; i < 3; i++) {
        EXPECT_EQ(err_entry(i)[0], 0x20u + (i - 1)); // class 0
        EXPECT_EQ(err_entry(i)[7] >> 24, 0xFFu);
    }
}

// A NAND outcome reaches the host as the status word the port's parser
// reads, on the request's front-end tag of that column.
TEST_F(engine, NandFaultsBecomeTheStatusesThePortDecodes)
{
    boot();
    struct row {
        nand_op op;
        nand_result r;
        u32 status; // the failing slice's word
    } rows[] = {
        {nand_op::read, nand_result::uncorrectable, SST_UE},
        {nand_op::read, nand_result::timeout, SST_TIMEOUT | (TOUT_IO << SST_SRC_SHIFT)},
        // A program names its failed plane (bit 16: the first).
        {nand_op::program, nand_result::program_failed, SST_TIMEOUT | (1u << 16)},
        {nand_op::erase, nand_result::erase_failed, SST_TIMEOUT},
    };
    u32 mtag = 4;
    for (const row &r : rows) {
        SCOPED_TRACE(nand_result_name(r.r));
        c->nand()->clear_faults();
        fault(r.op, r.r, c->die_of(0, 0, 2, 1)); // the column's first slice
        memset(ring(0, 1), 0, RING_BYTES);
        u64 before = rd(*c, responsequeueinsertionptr) / 2;
        unsigned e0 = err_entries();
        u32 t = mtag++ << 3;
        std::vector<op2> ops;
        if (r.op == nand_op::read)
            ops = read(t >> 3, 0, 2, 1, 0, data_bus);
        else if (r.op == nand_op::erase)
            ops = {{erase_w0(t, 1, 0, 0, 0, 2, 1), w1_nand(low(), W(INSTR_ERASE), A(1, 0), 0)}};
        else
            ops = {{be_write_w0(t, 1, 0, 0, false, 0, 2, 1),
                    w1_nand(low(), prog(), A(1, rpp() * (mtag + 20)), slot_off / 512)}};
        issue(0, ops);
        u32 want_tag = r.op == nand_op::read ? t + 1 : t;
        u16 last = resp(0, (unsigned)before + (r.op == nand_op::program ? 1 : 0), 2);
        EXPECT_EQ(last, (u16)(RESP_ERR_DONE | want_tag));
        ASSERT_EQ(err_entries(), e0 + 1);
        auto e = err_entry(e0);
        EXPECT_EQ(e[0], errq_be_w0(want_tag, 0, 2, 1));
        EXPECT_EQ(e[1], r.status);
        EXPECT_EQ(e[4], r.op == nand_op::read ? SST_ERASED : SST_OK); // never written
        wr(*c, errqueueremovalpointer, rd(*c, errqueueinsertionptr));
    }
    EXPECT_EQ(c->nand()->counters().faults_fired, 4u);
}

// A DW-Commit whose program fails lands on the first armed alternate that
// takes it and says which; Alt-Scan reads there the block it stands for.
// Without an alternate: a program failure, never an EWT status.
TEST_F(engine, FailedCommitLandsOnAnArmedAlternate)
{
    boot();
    c->set_read_page(c->card_row().page_size);
    u32 page = c->card_row().page_size;
    for (u32 i = 0; i < 2 * page; i++)
        data[i] = (u8)(i * 7 + 5);
    u32 s = ctx.addr_bits - 2, orig = 3 * rpp(), alt2 = 40 * rpp();
    unsigned first = 0, second = 1; // the slices of metaslice 0
    // Both alternates set; the original and alternate 1 fail on the first
    // slice.
    issue(0, {{alt_set_w0(0x30, 1, 0, false, 0, 1, 2), alt_set_w1(20 * rpp(), 2, s)}});
    issue(0, {{alt_set_w0(0x38, 1, 0, true, 0, 1, 2), alt_set_w1(alt2, 2, s)}});
    nand_fault f;
    f.op = nand_op::program;
    f.result = nand_result::program_failed;
    f.die = (int)c->die_of(0, first, 1, 2);
    f.first_block = f.last_block = 0;
    f.first_page = orig / rpp();
    f.last_page = 20;
    ASSERT_GE(c->nand()->add_fault(f), 0);
    issue(0, dw_write(8, 0, 1, 2, orig, data_bus));
    std::vector<u16> r = responses();
    ASSERT_EQ(r.size(), 6u); // two Alt-Sets, DW-Start, DMA, early, completion
    EXPECT_EQ(r[4], 0x2043);
    EXPECT_EQ(r[5], 0xC043);
    auto e = err_entry(0);
    // The second alternate took it; the failed plane is the first.
    EXPECT_EQ(e[1], SST_EWT | (2u << SST_SRC_SHIFT) | (1u << 16));
    EXPECT_EQ(e[4], SST_OK);
    EXPECT_EQ(c->engine_counters().alt_used, 1u);
    // The scan of alternate 2 gives the original row three times (the
    // first slice's 16 bytes at 0, the second's at 16).
    u32 t = 9 << 3;
    issue(0, {{be_read_w0(t, 0, 0, 0, 1, 2), w1_nand(low(), W(INSTR_SCAN), A(2, alt2), 2)},
              {alt_scan_xfer_w0(low(), t + 1, 1, t, W0_DEP1, 0, 1, 2), ALT_SCAN_XFER_W1 | (data_bus + 0x9000)}});
    u32 got[3];
    memcpy(got, data + 0x9000, 12);
    EXPECT_EQ(got[0], orig);
    EXPECT_EQ(got[2], orig);
    EXPECT_EQ(data[0x9000 + 16], 0xFF); // the second slice's alternate is erased
    // The data read back from the alternate.
    auto rd_ops = read(10, 0, 1, 2, alt2, data_bus + 0x10000);
    issue(0, rd_ops);
    for (u32 i = 0; i < 2 * page; i += 32)
        ASSERT_EQ(memcmp(data + 0x10000 + i, data + i, 16), 0) << i;
    (void)second;
    // No alternate left for the next failure: a program failure status,
    // its failed plane named.
    wr(*c, errqueueremovalpointer, rd(*c, errqueueinsertionptr));
    unsigned e0 = err_entries();
    issue(0, dw_write(12, 0, 1, 2, orig + rpp(), data_bus));
    ASSERT_EQ(err_entries(), e0 + 1);
    EXPECT_EQ(err_entry(e0)[1], SST_TIMEOUT | (1u << 16));
    // The write SRAM still holds what the failed commit had: a DW recovery
    // read takes it from there.
    issue(0, {{fe_read_w0(low(), 13 << 3, 1, 0, 0, 0, 1, slot_off), host_w1(data_bus + 0x18000, 2 * page)}});
    EXPECT_EQ(memcmp(data + 0x18000, data, 2 * page), 0);
}

// A host transfer with one slice of the column left out keeps the
// column's interleave: the other slice's 16-byte words of the host area
// are not written (a sub-block-index read patches them in later).
TEST_F(engine, TransferWithASliceLeftOutKeepsTheInterleave)
{
    boot();
    const u32 len = 256, ms = 2, ch = 1;
    std::vector<u8> sram[2];
    for (int s = 0; s < 2; s++) {
        sram[s].resize(len);
        for (u32 i = 0; i < len; i++)
            sram[s][i] = (u8)(i * 3 + 1 + 100 * s);
        const unsigned slice = s ? metaslice_b(low(), ms) : metaslice_a(low(), ms);
        ASSERT_TRUE(c->sram_write(0, slice, ch, 0, sram[s].data(), len));
    }
    const struct {
        u64 off;
        int kept; // the slice that moves
    } rows[] = {{W0_SLOT1_OFF, 0}, {W0_SLOT0_OFF, 1}};
    u32 t = 4 << 3;
    for (const auto &r : rows) {
        memset(data, 0xEE, len);
        issue(0, {{fe_read_w0(low(), t, 1, 0, 0, ms, ch, 0) | r.off, host_w1(data_bus, len)}});
        for (u32 i = 0; i < len; i++) {
            const int s = (int)((i >> 4) & 1);
            const u8 want = s == r.kept ? sram[s][(i >> 5) * 16 + (i & 15)] : (u8)0xEE;
            ASSERT_EQ(data[i], want) << "slice kept " << r.kept << " byte " << i;
        }
        t += 8;
    }
    EXPECT_EQ(c->engine_counters().refused, 0u);
}

TEST_F(engine, TwoPlaneWriteProgramsTheBlockPair)
{
    boot();
    u32 ppb = c->nand()->geometry().pages_per_block, page = c->card_row().page_size;
    for (u32 i = 0; i < 4 * page; i++)
        data[i] = (u8)(i * 5 + 2);
    issue(0, {{dma_write_w0(true, 0x60, 1, 0, false, true, 0, 0, 0), host_w1(data_bus, 4 * page)},
              {be_write_w0(0x68, 1, 0, 0, false, 0, 0, 0),
               w1_nand(true, W(INSTR_PROG_2P), A(0, 2 * ppb * rpp()), 0)}});
    EXPECT_EQ(responses(), (std::vector<u16>{0x4060, 0x2068, 0x4068}));
    u8 b[16];
    for (u32 plane = 0; plane < 2; plane++) {
        c->nand()->peek(c->die_of(0, 0, 0, 0), 2 + plane, 0, 0, b);
        EXPECT_EQ(memcmp(b, data + plane * 2 * page, 16), 0) << plane;
    }
    // An odd first block is no two-plane pair: refused with an I/O status.
    issue(0, {{be_write_w0(0x70, 1, 0, 0, false, 0, 0, 0),
               w1_nand(true, W(INSTR_PROG_2P), A(0, 3 * ppb * rpp()), 0)}});
    EXPECT_EQ(responses().back(), 0xC070);
}

// A cut with two delayed writes open and an erase starting: the hold-up
// programs both writes from their SRAM, the erase is torn, and the write
// queued behind it never runs.
TEST_F(engine, PowerCutProgramsOpenWritesTearsTheEraseRunsNothingQueued)
{
    boot();
    u32 page = c->card_row().page_size;
    for (u32 i = 0; i < 2 * page; i++)
        data[i] = (u8)(i * 3 + 9);
    u32 row_a = 5 * rpp(), row_b = 6 * rpp();
    // Open writes on (ms 1, ch 0, sub 0) and (ms 1, ch 3, sub 1), filled.
    auto a = dw_write(1, 1, 0, 0, row_a, data_bus);
    auto b = dw_write(2, 1, 3, 1, row_b, data_bus);
    issue(0, {a[0], a[1], a[2], b[0], b[1], b[2]});
    // An erase to cut at, a block written before so that its tear shows,
    // then a write behind it.
    u32 ppb = c->nand()->geometry().pages_per_block;
    issue(0, {{be_write_w0(0x40, 1, 0, 0, false, 2, 0, 0), w1_nand(low(), prog(), A(0, ppb * rpp()), slot_off / 512)}});
    c->nand()->cut_power_at(nand_op::erase, 1, nand_cut_reach::card);
    memcpy(ring(0, 0) + op_at[0], std::array<u64, 2>{erase_w0(0x48, 1, 0, 0, 2, 0, 0), w1_nand(low(), W(INSTR_ERASE), A(0, ppb * rpp()), 0)}.data(), 16);
    memcpy(ring(0, 0) + op_at[0] + 16, std::array<u64, 2>{be_write_w0(0x50, 1, 0, 0, false, 3, 0, 0), w1_nand(low(), prog(), A(0, 0), slot_off / 512)}.data(), 16);
    wr(*c, operationqueueinsertionptr, op_at[0] + 32);
    ASSERT_TRUE(ncx_test::eventually([&] { return !c->powered(); }));
    EXPECT_EQ(c->engine_counters().held_up, 2u);
    c->power_on();
    nand_array &n = *c->nand();
    u8 got[512];
    std::vector<u8> buf(n.geometry().page_bytes());
    for (auto [ms, ch, sub, row] : {std::array<u32, 4>{1, 0, 0, row_a}, {1, 3, 1, row_b}}) {
        u32 die = c->die_of(0, 2 * ms, ch, sub);
        nand_done d = n.read(die, 0, 1, row / rpp(), buf, plat::clock_now_ns());
        EXPECT_EQ(d.result, nand_result::ok) << row;
        memcpy(got, buf.data(), 16);
        EXPECT_EQ(memcmp(got, data, 16), 0) << row;
    }
    // The erase's block reads partly erased; the write after it is not there.
    nand_done d = n.read(c->die_of(0, 4, 0, 0), 1, 1, 0, buf, plat::clock_now_ns());
    EXPECT_EQ(d.result, nand_result::partly_erased);
    EXPECT_TRUE(n.page_erased(c->die_of(0, 6, 0, 0), 0, 0));
}

// A failed hold-up (a test's fault) tears a plain write under way at the
// cut, and the programmed page before it that it could still disturb; a
// DW-Commit's program is finished all the same.
void cut_with_failed_hold_up(engine &t, bool commit, nand_result want)
{
    t.boot();
    gen2_card &c = *t.c;
    nand_array &n = *c.nand();
    n.tear_programs_at_cut(true);
    // Page 0 of the block written first; the program of page 1 is cut.
    t.issue(0, {{be_write_w0(0x10, 1, 0, 0, false, 0, 0, 0),
                 w1_nand(t.low(), t.prog(), t.A(0, 0), t.slot_off / 512)}});
    n.cut_power_at(nand_op::program, 1, nand_cut_reach::card);
    std::vector<op2> ops = commit ? t.dw_write(3, 0, 0, 0, t.rpp(), t.data_bus)
                                  : std::vector<op2>{{be_write_w0(0x18, 1, 0, 0, false, 0, 0, 0),
                                                      w1_nand(t.low(), t.prog(), t.A(0, t.rpp()),
                                                              t.slot_off / 512)}};
    for (const auto &o : ops) {
        memcpy(t.ring(0, 0) + t.op_at[0], o.data(), 16);
        t.op_at[0] += 16;
    }
    wr(c, operationqueueinsertionptr, t.op_at[0]);
    ASSERT_TRUE(ncx_test::eventually([&] { return !c.powered(); }));
    n.tear_programs_at_cut(false);
    c.power_on();
    std::vector<u8> buf(n.geometry().page_bytes());
    u32 die = c.die_of(0, 0, 0, 0);
    EXPECT_EQ(n.read(die, 0, 1, 0, buf, plat::clock_now_ns()).result, want);
    EXPECT_EQ(n.read(die, 0, 1, 1, buf, plat::clock_now_ns()).result, want);
}

TEST_F(engine, FailedHoldUpTearsAWrite)
{
    cut_with_failed_hold_up(*this, false, nand_result::uncorrectable);
}
TEST_F(engine, FailedHoldUpStillFinishesACommit)
{
    cut_with_failed_hold_up(*this, true, nand_result::ok);
}

TEST_F(engine, PowerAlertAndMiscSourcesPostAMiscResponse)
{
    boot();
    // The host sees a response once the card has moved its insertion
    // pointer past it.
    c->set_power_alert(true);
    ASSERT_TRUE(ncx_test::eventually([&] { return rd(*c, responsequeueinsertionptr) == 2; }));
    EXPECT_EQ(resp(0, 0, 2), RESP_MISC);
    c->set_misc_intr(0x1000); // SRAM parity
    ASSERT_TRUE(ncx_test::eventually([&] { return rd(*c, responsequeueinsertionptr) == 4; }));
    EXPECT_EQ(resp(0, 1, 2), RESP_MISC);
    EXPECT_EQ(rd(*c, MiscIntrStatus), 0x1000u);
}

} // namespace

namespace
{
// With realistic timing each die works through its operations in turn and
// dies work side by side, across batches too: two reads on one die, then
// (rung as a batch of its own) one on another; the other die's answers
// with the first, the second on the busy die a read time later; the clock,
// not the order rung, decides.
TEST_F(engine, DiesWorkSideBySideOnTheClock)
{
    boot();
    ncx_test::manual_clock clock;
    c->nand()->set_timing(nand_timing::realistic());
    // Rung without waiting for the card: it waits for the clock.
    auto ring_up = [&](const std::vector<op2> &ops) {
        for (const auto &o : ops) {
            memcpy(ring(0, 0) + op_at[0], o.data(), 16);
            op_at[0] += 16;
        }
        wr(*c, operationqueueinsertionptr, op_at[0]);
    };
    for (unsigned ch : {0u, 1u})
        ring_up({{be_write_w0(0x10 + ch, 1, 0, 0, false, 0, ch, 0),
                  w1_nand(low(), prog(), A(0, 0), slot_off / 512)}});
    ASSERT_TRUE(ncx_test::eventually([&] {
        plat::clock_advance_ns(1000000);
        return rd(*c, responsequeueinsertionptr) == 8;
    }));
    memset(ring(0, 1), 0, 16);
    wr(*c, responsequeueremovalpointer, 8);
    auto one = read(4, 0, 0, 0, 0, data_bus), two = read(5, 0, 0, 0, 0, data_bus + 1024),
         other = read(6, 0, 1, 0, 0, data_bus + 2048);
    std::vector<op2> ops = one;
    ops.insert(ops.end(), two.begin(), two.end());
    ring_up(ops);
    // The card takes the next batch while the first waits for the clock.
    ASSERT_TRUE(c->queues_idle());
    ring_up(other);
    ASSERT_TRUE(c->queues_idle());
    ASSERT_TRUE(ncx_test::eventually([&] {
        plat::clock_advance_ns(20000);
        return rd(*c, responsequeueinsertionptr) == 14;
    }));
    EXPECT_EQ(resp(0, 4, 2), 0x4021);
    EXPECT_EQ(resp(0, 5, 2), 0x4031);
    EXPECT_EQ(resp(0, 6, 2), 0x4029);
    c->nand()->set_timing({});
}
} // namespace

namespace
{
// A board that combines commits (WOW): a commit's completion waits for the
// window; a commit that names it without a dependency takes it over, so
// only the combining commit's completion comes (each early completion
// does); with a dependency both come; a failed partner comes on its own
// when its program ended, before the combining commit's.
TEST_F(engine, CombinedCommitTakesOverItsPartnersCompletion)
{
    boot();
    ncx_test::manual_clock clock;
    c->set_wow(true, 100000);
    u32 row_a = 5 * rpp(), row_b = 6 * rpp();
    struct row {
        const char *what;
        u64 dep;
        bool fail;
        std::vector<u16> want; // after the two writes and the window
        u64 combined;
    } rows[] = {
        {"combined", 0, false, {0x4008, 0x400A, 0x200B, 0x4010, 0x4012, 0x2013, 0x4013}, 1},
        {"dependent", W0_DEP1, false,
         {0x4008, 0x400A, 0x200B, 0x4010, 0x4012, 0x2013, 0x400B, 0x4013}, 0},
        {"failed partner", 0, true,
         {0x4008, 0x400A, 0x200B, 0xC00B, 0x4010, 0x4012, 0x2013, 0x4013}, 1},
    };
    u64 combined = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        c->nand()->clear_faults();
        if (r.fail) fault(nand_op::program, nand_result::program_failed, c->die_of(0, 2, 0, 0));
        memset(ring(0, 1), 0, RING_BYTES);
        wr(*c, responsequeueremovalpointer, 0);
        wr(*c, responsequeueinsertionptr, 0);
        issue(0, dw_write(1, 1, 0, 0, row_a, data_bus));
        // The partner's completion waits; its early completion is out.
        EXPECT_EQ(responses(), (std::vector<u16>{0x4008, 0x400A, 0x200B}));
        c->nand()->clear_faults();
        auto b = dw_write(2, 1, 0, 0, row_b, data_bus);
        b.back()[0] = dw_commit_w0(0x13, 1, 0x0B, 0, false, false, 1, 0, 0) | r.dep;
        issue(0, b);
        // The ring is read once the card's insertion pointer says so.
        ASSERT_TRUE(ncx_test::eventually([&] {
            plat::clock_advance_ns(50000);
            return rd(*c, responsequeueinsertionptr) / 2 >= r.want.size();
        }));
        plat::clock_advance_ns(1000000);
        ASSERT_TRUE(c->queues_idle());
        EXPECT_EQ(responses(), r.want);
        combined += r.combined;
        EXPECT_EQ(c->wow_combined(), combined);
        row_a += 2 * rpp();
        row_b += 2 * rpp();
    }
    // Both pages of a combined pair are programmed.
    std::vector<u8> buf(c->nand()->geometry().page_bytes());
    const u32 die = c->die_of(0, 2, 0, 0);
    EXPECT_EQ(c->nand()->read(die, 0, 1, 5, buf, plat::clock_now_ns()).result, nand_result::ok);
    EXPECT_EQ(c->nand()->read(die, 0, 1, 6, buf, plat::clock_now_ns()).result, nand_result::ok);
    c->set_wow(false);
}
} // namespace
