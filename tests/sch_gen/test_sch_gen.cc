// The command generators and one round trip through the nio.

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "b2mu.h"
#include "gen_fixture.h"
#include "nio.h"
#include "sch_alt.h"
#include "test_support.h"

// The generators' commands field by field: NAND reads and data-outs, tags,
// the chain member that takes a read, DW targets and commit programs, DW
// writes and their submission objects, erases, the nio builders' passes,
// the skip-bad-block mask and the internal errors of callers' requests.
namespace ncx_test
{
namespace
{

using gen_cmds = gen_base<sch_api_shared>;

// Restores a drive field a case changes.
struct keep_u32 {
    u32 *p, v;
    explicit keep_u32(u32 *q) : p(q), v(*q) {}
    ~keep_u32() { *p = v; }
};

TEST_F(gen_cmds, page_read_commands_carry_what_the_card_decodes)
{
    keep_u32 credit(&dev_->rd_credit);
    dev_->rd_credit = 0x5A;
    const u32 du = zone_->num_dus > 1 ? 1 : 0, rps = zone_->rps;
    const u64 o = off(du, 2, 3, 3 * rps);
    flash_addr fa;
    ndm_decompose(zone_, o, &fa);
    EXPECT_EQ(fa.du, (s32)du);
    EXPECT_EQ(fa.eb, 2);
    EXPECT_EQ(fa.wb, 3);
    EXPECT_EQ(fa.unit, 3);
    EXPECT_EQ(fa.byte, 0);
    EXPECT_EQ(fa.row, (s32)((2 * zone_->du_eb + 3 * zone_->du_wr_page) / zone_->du_rd_page));
    EXPECT_EQ(fa.wb_start, off(du, 2, 3));

    superbuf *sb = chain(NDM_REQ_READ, 2 * rps);
    u8 host[1024];
    const u64 bus = 0x100000;
    ASSERT_EQ(ndm_gen_cmd_read(zone_, host, bus, sb, o, 0, 2 * rps, GEN_F_PAIR_COLS, 1, 0), 0);
    ndm_scratch *sc = sb_scratch(sb);
    EXPECT_EQ(sb->hdr.sb_type_tag, SB_TYPE_READ);
    ASSERT_EQ(sb->hdr.cmd_cnt[1], 4);
    EXPECT_EQ(sc->next_slot, 36u);
    EXPECT_EQ(sc->sub.rd_flags, NDM_RD_CTRL);
    EXPECT_EQ(sc->sub.du_mask[0], 1ull << du);
    EXPECT_EQ(sc->sub.du_cols[du].cols, 0x18u);
    EXPECT_EQ(sc->sub.xfer_len, 2 * rps);
    const scb_state *s = &zone_->scbs[du];
    const u32 w = row_bits();
    for (u32 i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const u32 c = 3 + i;
        const col_desc &cd = s->cols[c];
        const sb_cmd &rd = cg1(sb, 2 * i), &out = cg1(sb, 2 * i + 1);
        EXPECT_EQ(op_of(rd), 0x8400u);
        EXPECT_EQ(rd.q1 & 0xFF, 0x08u);
        EXPECT_EQ(credit_of(rd), 0x5Au);
        EXPECT_EQ(pos_of(rd), cd.pos);
        EXPECT_EQ((rd.q1 >> 24) & 0x3FF, cd.channel == 0 ? 0u : (u64)cd.channel << 7);
        EXPECT_EQ((u32)rd.q2, s->rd_sram_sectors[c] | op_word(2));
        // The DU's base row counts in: the row word is the whole sum with
        // the subchannel ORed in at the row width.
        EXPECT_EQ((u32)(rd.q2 >> 32) & 0x7FFFFFFF,
                  (s->du_off + (u32)fa.row) | cd.subchannel << (w - 2));
        EXPECT_TRUE(rd.q2 >> 63);
        EXPECT_EQ(op_of(out), 0x3400u);
        EXPECT_EQ(len_of(out), rps);
        EXPECT_EQ(pos_of(out), cd.pos);
        EXPECT_EQ(word_of(out), s->rd_sram_words[c]);
        EXPECT_EQ((out.q1 >> 39) & 3, cd.channel);
        EXPECT_TRUE((out.q1 >> 41) & 1);
        EXPECT_EQ(out.q2, bus + i * rps);
        EXPECT_EQ(sc->slot_addr[33 + 2 * i], (u64)(host + i * rps));
    }
}

// A read that ends inside a page moves only its own bytes: its buffer may
// be the caller's and no larger than the read.
TEST_F(gen_cmds, short_read_moves_only_its_bytes)
{
    const u32 rps = zone_->rps;
    const struct {
        u32 len;
        u32 last; // bytes of the last data-out
    } cases[] = {{rps / 2, rps / 2}, {rps + 64, 64}, {2 * rps, rps}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.len);
        superbuf *sb = chain(NDM_REQ_READ, 2 * rps);
        ASSERT_EQ(ndm_gen_cmd_read(zone_, nullptr, 0x100000, sb, off(0, 1, 1), 0, k.len, 0, 0, 0), 0);
        const u32 n = sb->hdr.cmd_cnt[1];
        ASSERT_EQ(n, (k.len + rps - 1) / rps * 2);
        for (u32 i = 1; i + 2 < n; i += 2)
            EXPECT_EQ(len_of(cg1(sb, i)), rps);
        EXPECT_EQ(len_of(cg1(sb, n - 1)), k.last);
    }
}

// What the read flags change in the commands of three pages.
TEST_F(gen_cmds, read_flags_shape_the_commands)
{
    const struct {
        const char *what;
        u32 flags;
        int tagged, cont;
        std::vector<u32> ops; // per page
        u32 byte0;
    } cases[] = {
        {"plain", 0, 1, 0, {0x8400, 0x3400}, 0x08},
        {"continuation", 0, 0, 1, {0x8400, 0x3400}, 0x88},
        {"reads only", GEN_F_NO_DATA_OUT, 1, 0, {0x8400}, 0x08},
        {"tagged", GEN_F_TAGGED, 1, 0, {0xB400, 0x8400, 0x3428}, 0x08},
        {"tag flag, no tags asked", GEN_F_TAGGED, 0, 0, {0x8400, 0x3428}, 0x08},
    };
    const u32 rps = zone_->rps;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_X3, 3 * rps);
        ASSERT_EQ(ndm_gen_cmd_read(zone_, nullptr, 0x2000, sb, off(0, 1, 1), 0x11223344, 3 * rps,
                                   k.flags, k.tagged, k.cont),
                  0);
        ASSERT_EQ(sb->hdr.cmd_cnt[1], 3 * k.ops.size());
        u32 tag = 0x11223344;
        for (u32 p = 0; p < 3; p++)
            for (u32 j = 0; j < k.ops.size(); j++) {
                const sb_cmd &c = cg1(sb, p * (u32)k.ops.size() + j);
                EXPECT_EQ(op_of(c), k.ops[j]) << p << "/" << j;
                if (op_of(c) == 0x8400) {
                    EXPECT_EQ(c.q1 & 0xFF, k.byte0);
                }
                if (op_of(c) == 0xB400) {
                    EXPECT_EQ(c.q2, (u64)__builtin_bswap32(tag++) << 32);
                    EXPECT_EQ(sb_scratch(sb)->slot_addr[32 + p * k.ops.size() + j],
                              0xDEADBEEFDEADBEEFull);
                }
            }
        give_back(sb);
    }
}

// A read that does not fit in the member being filled goes to the next.
TEST_F(gen_cmds, read_past_the_member_room_moves_to_the_next_member)
{
    const u32 rps = zone_->rps;
    superbuf *sb = chain(NDM_REQ_READ, 200 * rps);
    ndm_scratch *hs = sb_scratch(sb);
    ASSERT_EQ(hs->chain_len, 2);
    ASSERT_EQ(ndm_gen_cmd_read(zone_, nullptr, 0, sb, off(0, 4), 0, 100 * rps, 0, 0, 0), 0);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], 200);
    EXPECT_EQ(hs->chain_idx, 0);
    ASSERT_EQ(ndm_gen_cmd_read(zone_, nullptr, 0, sb, off(0, 5), 0, 100 * rps, 0, 0, 0), 0);
    EXPECT_EQ(hs->chain_idx, 1);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], 200);
    EXPECT_EQ(hs->chain[1]->hdr.cmd_cnt[1], 200);
    EXPECT_EQ(hs->chain[1]->hdr.sb_type_tag, SB_TYPE_READ);
}

// Sector-granular reads go down one column's rows through the
// subchannel's four read slots; the metadata read takes the spare bytes.
TEST_F(gen_cmds, sector_granular_and_metadata_reads)
{
    const scb_state *s = &zone_->scbs[0];
    const u32 stripe = zone_->du_rd_page, w = row_bits();
    const u64 o = off(0, 7, 1, 2 * zone_->rps); // column 2
    flash_addr fa;
    ndm_decompose(zone_, o, &fa);
    const u32 row = (u32)fa.row, sec = s->rd_sram_sectors[2], base = s->rd_sram_words[2];
    struct cmd {
        u32 op, slot_or_len, row_or_word;
        u8 byte0;
        u64 bus;
    };
    // NAND read: {0x8400, read slot, row, byte 0}; data-out: {op, length,
    // SRAM word, 0, bus}.
    auto check = [&](superbuf *sb, const std::vector<cmd> &want) {
        ASSERT_EQ(sb->hdr.cmd_cnt[1], want.size());
        for (u32 i = 0; i < want.size(); i++) {
            SCOPED_TRACE(i);
            const sb_cmd &c = cg1(sb, i);
            EXPECT_EQ(op_of(c), want[i].op);
            if (want[i].op == 0x8400) {
                EXPECT_EQ((u32)c.q2, (sec + want[i].slot_or_len) | op_word(2));
                EXPECT_EQ(row_of(c, w), want[i].row_or_word);
                EXPECT_EQ(c.q1 & 0xFF, want[i].byte0);
            } else {
                EXPECT_EQ(len_of(c), want[i].slot_or_len);
                EXPECT_EQ(word_of(c), want[i].row_or_word);
                EXPECT_EQ(c.q2, want[i].bus);
            }
        }
    };
    {
        SCOPED_TRACE("four sectors from slot 0: two pairs");
        superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR, 4096);
        ASSERT_EQ(ndm_gen_cmd_read_pbn2(zone_, sb, o, 2048, 0, nullptr, 0x10000, 0), 0);
        check(sb, {{0x8400, 0, row, 0x88}, {0x8400, 1, row + 1, 0x08}, {0x3428, 1024, base, 0, 0x10000},
                   {0x8400, 2, row + 2, 0x88}, {0x8400, 3, row + 3, 0x08},
                   {0x3428, 1024, base + 2 * 132, 0, 0x10400}});
    }
    {
        SCOPED_TRACE("from slot 3: a single sector, then a pair from slot 0");
        superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR, 4096);
        ASSERT_EQ(ndm_gen_cmd_read_pbn2(zone_, sb, o, 1536, 3, nullptr, 0x10000, 0), 0);
        check(sb, {{0x8400, 3, row, 0x88}, {0x3428, 512, base + 3 * 132, 0, 0x10000},
                   {0x8400, 0, row + 1, 0x88}, {0x8400, 1, row + 2, 0x08},
                   {0x3428, 1024, base, 0, 0x10200}});
    }
    {
        SCOPED_TRACE("pieces: a run of two closes, the third stands alone");
        superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR, 4096);
        ndm_pbn_req req{};
        req.count = 3;
        req.total_len = 1536;
        for (u32 i = 0; i < 3; i++)
            req.piece[i] = {o + i * stripe, 0, 0x20000 + 512ull * i, 0, 512, 0, 0, 0, (u8)(i < 2), 0};
        ASSERT_EQ(ndm_gen_cmd_read_pbn(zone_, sb, &req), 0);
        check(sb, {{0x8400, 0, row, 0x88}, {0x8400, 1, row + 1, 0x88}, {0x3400, 1024, base, 0, 0x20000},
                   {0x8400, 2, row + 2, 0x08}, {0x3400, 512, base + 2 * 132, 0, 0x20400}});
    }
    {
        SCOPED_TRACE("metadata: 128 bytes of the spare area");
        superbuf *sb = chain(NDM_REQ_READ, zone_->rps);
        ASSERT_EQ(ndm_gen_cmd_read_ftl_mdata(zone_, nullptr, 0x30000, sb, o, 0), 0);
        check(sb, {{0x8400, 0, row, 0x08}, {0x3400, 128, base + 130, 0, 0x30000}});
        EXPECT_EQ(sb_scratch(sb)->sub.xfer_len, 128u);
    }
}

// DW start and commit record the targets submission programs; a column
// skipped on plane 0 starts on plane 1, one erase block further.
TEST_F(gen_cmds, dw_targets_and_commit_programs)
{
    keep_u32 credit(&dev_->wr_credit);
    dev_->wr_credit = 0x33;
    const u32 du = 0, rpe = rows_per_eb();
    const u64 o = off(du, 6, 2);
    flash_addr fa;
    ndm_decompose(zone_, o, &fa);
    const u32 row = zone_->scbs[du].du_off + (u32)fa.row;
    const u16 skip[2] = {0x04, 0};
    superbuf *s = chain(NDM_REQ_OTHER, 0);
    ASSERT_EQ(ndm_gen_cmd_dwstart(zone_, s, o, skip, GEN_F_TWO_PLANE | GEN_F_SKIP_MASKS), 0);
    ndm_scratch *sc = sb_scratch(s);
    EXPECT_EQ(s->hdr.sb_type_tag, SB_TYPE_DW_START);
    EXPECT_EQ(s->hdr.dw_off, o);
    EXPECT_EQ(sc->sub.two_plane, 1);
    EXPECT_EQ(sc->sub.du_cols[du].cols, (1ull << zone_->ncols) - 1);
    EXPECT_EQ(s->hdr.cmd_cnt[0] + s->hdr.cmd_cnt[1], 0);
    const ndm_col_target &t2 = sc->sub.tgt[2], &t0 = sc->sub.tgt[0];
    EXPECT_EQ(t2.first_plane, 1);
    EXPECT_EQ(t2.planes, 1);
    EXPECT_EQ(t2.page_row, row + rpe);
    EXPECT_EQ(t2.eb, 7);
    EXPECT_EQ(t2.wb, 2);
    EXPECT_EQ(t0.first_plane, 0);
    EXPECT_EQ(t0.planes, 2);
    EXPECT_EQ(t0.page_row, row);
    EXPECT_EQ(t0.eb, 6);

    // Skipped on both planes: the column takes no part.
    const u16 both[2] = {0x04, 0x04};
    superbuf *s2 = chain(NDM_REQ_OTHER, 0);
    ASSERT_EQ(ndm_gen_cmd_dwstart(zone_, s2, o, both, GEN_F_TWO_PLANE | GEN_F_SKIP_MASKS), 0);
    EXPECT_EQ(sb_scratch(s2)->sub.du_cols[du].cols, ((1ull << zone_->ncols) - 1) & ~4ull);

    const u32 w = row_bits();
    for (u32 flags : {GEN_F_ONE_UNIT, 0u}) {
        SCOPED_TRACE(flags);
        superbuf *c = chain(NDM_REQ_OTHER, 0);
        ASSERT_EQ(ndm_gen_cmd_dwcommit(zone_, c, o + zone_->rps, nullptr, flags), 0);
        EXPECT_EQ(c->hdr.sb_type_tag, SB_TYPE_DW_COMMIT);
        EXPECT_EQ(c->hdr.cmd_cnt[1], 0);
        ASSERT_EQ(c->hdr.cmd_cnt[0], flags ? 1u : zone_->ncols);
        for (u32 i = 0; i < c->hdr.cmd_cnt[0]; i++) {
            const u32 col = (1 + i) % zone_->ncols;
            const col_desc &cd = zone_->scbs[du].cols[col];
            const sb_cmd &p = c->cmds[i];
            EXPECT_EQ(op_of(p), 0x8400u);
            EXPECT_EQ(p.q1 & 0xFF, 0x04u);
            EXPECT_EQ(credit_of(p), 0x33u);
            EXPECT_EQ(pos_of(p), cd.pos);
            EXPECT_EQ((p.q1 >> 24) & 7, cd.subchannel + 2);
            EXPECT_EQ((p.q1 >> 31) & 3, cd.channel);
            EXPECT_EQ((u32)p.q2, 0u);
            EXPECT_EQ(row_of(p, w), row);
            EXPECT_TRUE(p.q2 >> 63);
            EXPECT_EQ(sb_scratch(c)->sub.tgt[col].eb, 6);
        }
        // The next page's commit (as the DW builder asks for) programs no
        // column twice.
        const u16 n = c->hdr.cmd_cnt[0];
        ASSERT_EQ(ndm_gen_cmd_dwcommit(zone_, c, o + 2 * zone_->rps, nullptr, flags), 0);
        EXPECT_EQ(c->hdr.cmd_cnt[0], flags ? n + 1 : n);
        give_back(c);
    }
}

// DW writes: data-in into the column's write SRAM, one submission object
// per DU.
TEST_F(gen_cmds, dw_write_fills_the_write_sram_through_objects_per_du)
{
    ASSERT_GE(zone_->num_dus, 2);
    const u32 rps = zone_->rps;
    superbuf *sb = chain(NDM_REQ_OTHER, 0);
    u8 host[512];
    const u64 o = off(0, 3, 1, 9 * rps + 64); // unit 9: column 1, stripe 1
    ASSERT_EQ(ndm_gen_cmd_dwwrite(zone_, host, 0x4000, sb, o, 0, 256, 0, 0), 0);
    EXPECT_EQ(sb->hdr.sb_type_tag, SB_TYPE_DW_WRITE);
    ASSERT_EQ(sb->hdr.cmd_cnt[1], 1);
    const scb_state *s = &zone_->scbs[0];
    const col_desc &cd = s->cols[1];
    const u32 e = dev_->wr_sram_table[wr_sram_index(cd.slice, cd.channel, s->wr_sram_blk[1])].off_words;
    const sb_cmd &c = cg1(sb, 0);
    EXPECT_EQ(op_of(c), 0x2000u);
    EXPECT_EQ(len_of(c), 256u);
    EXPECT_EQ(word_of(c), e + 132 + 64 / 4);
    EXPECT_EQ((c.q1 >> 39) & 3, cd.channel);
    EXPECT_EQ(c.q2, 0x4000u);
    EXPECT_EQ(sb_scratch(sb)->slot_addr[32], (u64)host);
    sbobj *o0 = sb_obj(sb, 0);
    EXPECT_EQ(o0->state, SBOBJ_QUEUED);
    EXPECT_EQ(o0->du, 0);
    EXPECT_EQ(o0->cols, 2u);
    EXPECT_EQ(o0->wb[1], 1);
    EXPECT_EQ(o0->r1_first, 32);
    EXPECT_EQ(o0->r1_last, 32);

    // Same DU: same object; another DU opens the next.
    ASSERT_EQ(ndm_gen_cmd_dwwrite(zone_, host, 0x4000, sb, off(0, 3, 1, 2 * rps), 0, rps, 0, 0), 0);
    EXPECT_EQ(o0->r1_last, 33);
    EXPECT_EQ(o0->cols, 6u);
    ASSERT_EQ(ndm_gen_cmd_dwwrite(zone_, host, 0x4000, sb, off(1, 3, 1), 0, rps, 0, 0), 0);
    EXPECT_EQ(sb_scratch(sb)->objs_open, 2);
    sbobj *o1 = sb_obj(sb, 1);
    EXPECT_EQ(o1->du, 1);
    EXPECT_EQ(o1->idx, 1);
    EXPECT_EQ(o1->r1_first, 34);
    EXPECT_EQ(o1->state, SBOBJ_QUEUED);
}

// The layout addresses the units of one write block: a unit past its end
// would land on the block's first stripe (a read gets other bytes, a write
// overwrites some), and a data-out moves a page from its start. Such
// requests are refused with nothing generated; up to the block's end is
// fine.
TEST_F(gen_cmds, units_past_the_write_block_or_inside_a_page_are_refused)
{
    const u32 rps = zone_->rps, n = zone_->ncols;
    const u64 wb = zone_->du_wr_page;
    const u64 last = off(0, 6, 2, wb - rps), before_last = off(0, 6, 2, wb - 2 * rps);
    const u32 units = (u32)(wb / rps);
    // The columns of the block's last two units, skipped on plane 0.
    const u16 skip[2] = {(u16)(1u << (units - 1) % n | 1u << (units - 2) % n), 0};
    u8 host[1024];
    const struct {
        const char *what;
        u32 req;
        std::function<int(superbuf *)> gen;
        int rc;
    } cases[] = {
        {"read of the last page", NDM_REQ_READ,
         [&](superbuf *sb) {
             return ndm_gen_cmd_read(zone_, host, 0x1000, sb, last, 0, rps, 0, 0, 0);
         },
         0},
        {"read of two pages from the last", NDM_REQ_READ,
         [&](superbuf *sb) {
             return ndm_gen_cmd_read(zone_, host, 0x1000, sb, last, 0, 2 * rps, 0, 0, 0);
         },
         -EINVAL},
        {"read starting inside a page", NDM_REQ_READ,
         [&](superbuf *sb) {
             return ndm_gen_cmd_read(zone_, host, 0x1000, sb, off(0, 6, 2, rps + 256), 0, 256, 0, 0,
                                     0);
         },
         -EINVAL},
        {"read beyond the zone", NDM_REQ_READ,
         [&](superbuf *sb) {
             return ndm_gen_cmd_read(zone_, host, 0x1000, sb, off(zone_->num_dus, 0), 0, rps, 0, 0,
                                     0);
         },
         -EINVAL},
        {"DW write of two pages from the last", NDM_REQ_OTHER,
         [&](superbuf *sb) {
             return ndm_gen_cmd_dwwrite(zone_, host, 0x1000, sb, last, 0, 2 * rps, 0, 0);
         },
         -EINVAL},
        {"non-EWT write of two pages from the last", NDM_REQ_WRITE,
         [&](superbuf *sb) {
             return ndm_gen_cmd_noewt_write(zone_, host, 0x1000, sb, last, 2 * rps, nullptr, 0);
         },
         -EINVAL},
        {"non-EWT write whose columns left in the block are skipped", NDM_REQ_WRITE,
         [&](superbuf *sb) {
             return ndm_gen_cmd_noewt_write(zone_, host, 0x1000, sb, before_last, rps, skip,
                                            GEN_F_SKIP_MASKS);
         },
         -EINVAL},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        superbuf *sb = chain(k.req, 2 * rps);
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(k.gen(sb), k.rc);
        if (k.rc) {
            EXPECT_EQ(sb->hdr.cmd_cnt[1], 0);
            EXPECT_EQ(sb_scratch(sb)->sub.xfer_len, 0u);
        } else {
            EXPECT_NE(sb->hdr.cmd_cnt[1], 0);
        }
        give_back(sb);
    }
}

// An erase nio of four units: four batches of one command per column.
TEST_F(gen_cmds, erase_builder_emits_a_batch_per_unit)
{
    keep_u32 credit(&dev_->er_credit);
    dev_->er_credit = 0x21;
    iorp rp{NIO_ERASE, 0, 4, 0, 16, 0, IORP_PRERESERVE};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
    ASSERT_NE(io->sb, nullptr);
    for (u32 i = 0; i < 4; i++)
        io->iounits[i].offset = off(0, 10 + i);
    ASSERT_EQ(nio_gen_cmd[NIO_ERASE](io), 0);
    EXPECT_EQ(io->gen_pos, 4);
    superbuf *sb = io->sb;
    const u32 n = zone_->ncols;
    EXPECT_EQ(sb->hdr.sb_type_tag, SB_TYPE_ERASE);
    ASSERT_EQ(sb->hdr.cmd_cnt[1], 4 * n);
    const u32 w = row_bits();
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(io->iounits[i].cmd_end, 32 + (i + 1) * n);
        for (u32 c = 0; c < n; c++) {
            const sb_cmd &e = cg1(sb, i * n + c);
            EXPECT_EQ(op_of(e), 0x8400u);
            EXPECT_EQ(e.q1 & 0xFF, 0x08u);
            EXPECT_EQ(credit_of(e), 0x21u);
            EXPECT_EQ(pos_of(e), zone_->scbs[0].cols[c].pos);
            EXPECT_EQ((u32)e.q2, op_word(0));
            EXPECT_EQ(row_of(e, w), (10 + i) * rows_per_eb());
        }
    }
    ndm_put_early_io(io);
}

// A read nio of three units of half a pass: two passes.
TEST_F(gen_cmds, read_builder_fills_a_pass_and_stops)
{
    const u64 d = zone_->du_wr_page - 2ull * zone_->du_rd_page;
    iorp rp{NIO_READ, 0, 3, 0, 0, 0, IORP_PRERESERVE};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
    for (u32 i = 0; i < 3; i++)
        io->iounits[i] = {{}, nullptr, off(0, 20, i), d / 2, 0, 0, {0, 0}, {0, 0}};
    ASSERT_EQ(nio_gen_cmd[NIO_READ](io), 0);
    EXPECT_EQ(io->gen_pos, 2);
    EXPECT_EQ(io->iounits[1].cmd_end, sb_scratch(io->sb)->next_slot);
    EXPECT_EQ(sb_scratch(io->sb)->flags, GEN_F_PAIR_COLS);
    ndm_sb_init(zone_, io->sb, 0);
    io->pass_start = io->gen_pos;
    ASSERT_EQ(nio_gen_cmd[NIO_READ](io), 0);
    EXPECT_EQ(io->gen_pos, 3);
    EXPECT_EQ(io->sb->hdr.cmd_cnt[1], 2 * d / 2 / zone_->rps);
    ndm_put_early_io(io);
}

// A non-EWT pass whose first unit skips one column pair of eight holds
// three quarters of the data; the skipped pair gets no commands.
TEST_F(gen_cmds, non_ewt_builder_leaves_out_the_skipped_pair)
{
    ASSERT_EQ(zone_->ncols, 8);
    const u32 rps = zone_->rps;
    const u64 d = zone_->du_wr_page - 2ull * zone_->du_rd_page;
    const s32 units = (s32)(d / rps);
    iorp rp{NIO_NOEWT_WRITE, 0, units, 0, 0, 0, IORP_PRERESERVE};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_early_io(zone_, &rp, &io), 0);
    for (s32 i = 0; i < units; i++)
        io->iounits[i] = {{}, nullptr, off(0, 21, 0, (u64)i * rps), rps, 0, 0, {0, 0}, {0, 0}};
    io->iounits[0].flags = IOU_F_SKIP_SLICES;
    io->iounits[0].skip_slice_mask[0] = 0x04;
    ASSERT_EQ(nio_gen_cmd[NIO_NOEWT_WRITE](io), 0);
    EXPECT_EQ(io->iounits[0].skip_slice_mask[0], 0x0C);
    EXPECT_EQ((u64)io->gen_pos * rps, d * 3 / 4);
    superbuf *sb = io->sb;
    ndm_scratch *sc = sb_scratch(sb);
    EXPECT_EQ(sb->hdr.sb_type_tag, SB_TYPE_NOEWT);
    EXPECT_EQ(sc->be, 1);
    EXPECT_EQ(sc->flags & GEN_F_SKIP_MASKS, GEN_F_SKIP_MASKS);
    EXPECT_EQ(sc->sub.du_cols[0].cols, 0xF3u);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], io->gen_pos);
    for (u32 i = 0; i < sb->hdr.cmd_cnt[1]; i++) {
        const u32 col = zone_->scbs[0].pos_to_col[pos_of(cg1(sb, i))];
        EXPECT_NE(col, 2u);
        EXPECT_NE(col, 3u);
        EXPECT_EQ(cg1(sb, i).q2, pdh_to_physical(dev_->card, io->bounce_buf) + (u64)i * rps);
    }
    EXPECT_EQ(sc->sub.tgt[0].planes, 1);
    EXPECT_EQ(sc->sub.tgt[2].planes, 0);
    ndm_put_early_io(io);
}

// Bad blocks: a drive of its own, since the marks persist.
// The alternate-scan generator: per column a NAND read with the scan
// instruction at the offset's page row and a 12-byte data-out to its own
// twelve bytes of the buffer.
TEST_F(gen_cmds, alternate_scan_reads_twelve_bytes_per_column)
{
    keep_u32 credit(&dev_->rd_credit);
    dev_->rd_credit = 0x33;
    const u32 du = zone_->num_dus > 1 ? 1 : 0;
    const u64 o = off(du, 4, 2);
    flash_addr fa;
    ndm_decompose(zone_, o, &fa);
    superbuf *sb = chain(NDM_REQ_OTHER, 0);
    u8 host[12 * NDM_MAX_COLS];
    const u64 bus = 0x200000;
    ASSERT_EQ(ndm_gen_cmd_scan_alt(zone_, host, bus, sb, o), 0);
    EXPECT_EQ(sb->hdr.sb_type_tag, SB_TYPE_ALT_SCAN);
    ASSERT_EQ(sb->hdr.cmd_cnt[1], 2 * zone_->ncols);
    ndm_scratch *sc = sb_scratch(sb);
    EXPECT_EQ(sc->sub.du_mask[0], 1ull << du);
    EXPECT_EQ(sc->next_slot, 32u + 2 * zone_->ncols);
    const scb_state *s = &zone_->scbs[du];
    const u32 w = row_bits();
    for (u32 c = 0; c < zone_->ncols; c++) {
        SCOPED_TRACE(c);
        const col_desc &cd = s->cols[c];
        const sb_cmd &rd = cg1(sb, 2 * c), &out = cg1(sb, 2 * c + 1);
        EXPECT_EQ(op_of(rd), 0x8400u);
        EXPECT_EQ(rd.q1 & 0xFF, 0x08u);
        EXPECT_EQ(credit_of(rd), 0x33u);
        EXPECT_EQ(pos_of(rd), cd.pos);
        EXPECT_EQ((u32)rd.q2, s->rd_sram_sectors[c] | op_word(5));
        EXPECT_EQ((u32)(rd.q2 >> 32) & 0x7FFFFFFF,
                  (s->du_off + (u32)fa.row) | cd.subchannel << (w - 2));
        EXPECT_TRUE(rd.q2 >> 63);
        EXPECT_EQ(op_of(out), 0x3400u);
        EXPECT_EQ(out.q1 & 0xFFFF, 0x0Bu);
        EXPECT_EQ(word_of(out), s->rd_sram_words[c]);
        EXPECT_EQ(out.q2, bus + 12 * c);
        EXPECT_EQ(sc->slot_addr[33 + 2 * c], (u64)(host + 12 * c));
    }
}

class gen_bad : public gen_base<sch_api>
{
  protected:
    void mark(u32 du, u32 eb, u32 col, int reason)
    {
        const col_desc &cd = zone_->scbs[du].cols[col];
        const u32 block = eb + zone_->scbs[du].du_off / rows_per_eb();
        ASSERT_EQ(b2mu_mark_tobe_bad(dev_->b2mu, cd.slice, cd.channel, cd.subchannel, block, reason, 0), 0);
        ASSERT_EQ(b2mu_mark_bad(dev_->b2mu, cd.slice, cd.channel, cd.subchannel, block, 0), 0);
    }
};

TEST_F(gen_bad, skip_mask_reads_and_erases_leave_bad_columns_out)
{
    mark(0, 1, 0, 3);
    mark(0, 1, 5, 3);
    mark(0, 2, 5, 5);
    flash_addr fa;
    ndm_decompose(zone_, off(0, 1), &fa);
    EXPECT_EQ(get_skip_bb_mask(zone_, &fa, GEN_F_SKIP_BB | GEN_F_PAIR_COLS), 0x33u);
    EXPECT_EQ(get_skip_bb_mask(zone_, &fa, GEN_F_SKIP_BB), 0x21u);
    EXPECT_EQ(get_skip_bb_mask(zone_, &fa, GEN_F_SKIP_BB5), 0u);
    ndm_decompose(zone_, off(0, 2), &fa);
    EXPECT_EQ(get_skip_bb_mask(zone_, &fa, GEN_F_SKIP_BB5), 0x20u);

    // Columns 4 to 6: 5 is left out, 6's data still lands two pages on.
    const u32 rps = zone_->rps;
    superbuf *sb = chain(NDM_REQ_READ, 3 * rps);
    ASSERT_EQ(ndm_gen_cmd_read(zone_, nullptr, 0x8000, sb, off(0, 1, 0, 4 * rps), 0, 3 * rps,
                               GEN_F_SKIP_BB, 0, 0),
              0);
    ASSERT_EQ(sb->hdr.cmd_cnt[1], 4);
    EXPECT_EQ(pos_of(cg1(sb, 2)), zone_->scbs[0].cols[6].pos);
    EXPECT_EQ(cg1(sb, 3).q2, 0x8000u + 2 * rps);
    EXPECT_EQ(sb_scratch(sb)->sub.du_cols[0].cols, 0x50u);

    superbuf *er = chain(NDM_REQ_OTHER, 0);
    ASSERT_EQ(ndm_gen_cmd_for_erase(zone_, er, off(0, 2), GEN_F_SKIP_BB), 0);
    EXPECT_EQ(er->hdr.cmd_cnt[1], zone_->ncols - 1u);
    for (u32 i = 0; i < er->hdr.cmd_cnt[1]; i++)
        EXPECT_NE(pos_of(cg1(er, i)), zone_->scbs[0].cols[5].pos);
}

// In the shared suite: each dying statement re-runs the binary's bring-up,
// and a suite of its own would add one more.
TEST_F(gen_cmds, callers_requests_beyond_the_rules_are_internal_errors)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    ASSERT_GE(zone_->num_dus, 17);
    superbuf *sb = chain(NDM_REQ_OTHER, 0);
    for (u32 d = 0; d < 16; d++)
        ASSERT_EQ(ndm_gen_cmd_dwwrite(zone_, nullptr, 0, sb, off(d, 1), 0, zone_->rps, 0, 0), 0);
    const u16 cnt = sb->hdr.cmd_cnt[1];
    EXPECT_DEATH(ndm_gen_cmd_dwwrite(zone_, nullptr, 0, sb, off(16, 1), 0, zone_->rps, 0, 0),
                 "PANIC: BUG: .*sch_gen_write.cc");
    EXPECT_EQ(sb->hdr.cmd_cnt[1], cnt);

    superbuf *nw = chain(NDM_REQ_WRITE, 2 * zone_->rps);
    ASSERT_EQ(ndm_gen_cmd_noewt_write(zone_, nullptr, 0, nw, off(0, 1), zone_->rps, nullptr, 0), 0);
    EXPECT_DEATH(ndm_gen_cmd_noewt_write(zone_, nullptr, 0, nw, off(1, 1), zone_->rps, nullptr, 0),
                 "PANIC: BUG: .*sch_gen_write.cc");

    iorp rp{NIO_ALT_SET, 0, 3, 0, 0, 0, 0};
    nio *io = nullptr;
    ASSERT_EQ(ndm_get_io(zone_, &rp, &io), 0);
    EXPECT_DEATH(nio_gen_cmd[NIO_ALT_SET](io), "PANIC: BUG: .*sch_nio_gen.cc");
    io->cnt = 2;
    superbuf *alt = chain(NDM_REQ_OTHER, 0);
    io->sb = alt;
    // Both copies, one command per column each, the second after the first.
    io->iounits[0].offset = off(0, 1);
    io->iounits[1].offset = off(1, 1);
    EXPECT_EQ(nio_gen_cmd[NIO_ALT_SET](io), 0);
    EXPECT_EQ(alt->hdr.cmd_cnt[1], 2 * zone_->ncols);
    EXPECT_EQ(io->iounits[0].cmd_end, 32 + zone_->ncols);
    EXPECT_EQ(io->iounits[1].cmd_end, 32 + 2 * zone_->ncols);
    io->sb = nullptr;
    ndm_put_io(io);
}

} // namespace
} // namespace ncx_test

// One round trip through the nio on the model card: an erased block reads
// as erased, a non-EWT write and a DW start / write / commit read back the
// same bytes page by page (the DW write's also before its commit, out of
// the write SRAM), and a sector-granular read of the column's rows finds
// them too; the card refuses none of the commands.
namespace ncx_test
{
namespace
{

struct nio_done {
    std::atomic<int> calls{0};
    std::atomic<int> result{1};
};
void on_nio(nio *io, int result)
{
    auto *d = static_cast<nio_done *>(io->priv);
    d->result = result;
    d->calls++;
}

struct sb_done {
    std::atomic<int> calls{0};
    std::atomic<int> nerrs{-1};
};
void on_sb(superbuf *, void *data, int nerrs)
{
    auto *d = static_cast<sb_done *>(data);
    d->nerrs = nerrs;
    d->calls++;
}

class gen_nio : public gen_base<sch_api_shared>
{
  protected:
    void TearDown() override
    {
        for (nio *io : nios_)
            ndm_put_io(io);
        nios_.clear();
        gen_base<sch_api_shared>::TearDown();
    }
    // One unit at `o` of `len` bytes; with `data`, one descriptor over it.
    nio *make(u32 op, u64 o, u64 len, u8 *data, u32 unit_flags = 0)
    {
        iorp rp{op, 0, 1, data ? 1 : 0, sizeof(nio_done), 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_io(zone_, &rp, &io), 0);
        if (!io) return nullptr;
        nios_.push_back(io);
        new (io->priv) nio_done;
        io->callback = on_nio;
        iounit *u = &io->iounits[0];
        u->offset = o;
        u->len = len;
        u->flags = unit_flags;
        if (data) {
            io->iodescs[0] = {(u64)data, len};
            u->iodesc = &io->iodescs[0];
        }
        return io;
    }
    int run(nio *io)
    {
        EXPECT_EQ(ndm_submit_io(io, nullptr), 0);
        EXPECT_TRUE(eventually([&] { return static_cast<nio_done *>(io->priv)->calls == 1; }));
        return static_cast<nio_done *>(io->priv)->result;
    }
    static void fill(std::vector<u8> &v, u32 seed)
    {
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (u8)(i * 131 + seed + i / 512);
    }

    std::vector<nio *> nios_;
};

TEST_F(gen_nio, data_written_reads_back_and_erased_blocks_read_erased)
{
    ncxcard::gen3_engine *eng = engine();
    ASSERT_NE(eng, nullptr);
    const u64 model_errors = eng->counters().model_errors;
    const u32 rps = zone_->rps, eb = 30;
    const u64 d = zone_->du_wr_page - 2ull * zone_->du_rd_page;

    for (u32 b : {eb, eb + 1})
        ASSERT_EQ(run(make(NIO_ERASE, off(0, b), zone_->du_eb, nullptr)), 0) << b;
    std::vector<u8> got(d);
    nio *er = make(NIO_READ, off(0, eb), 8 * rps, got.data());
    EXPECT_EQ(run(er), -ENODATA);
    EXPECT_EQ(er->iounits[0].status[0] & IOU_ST_MASK, (u16)BLK_ERASEDB);

    // Non-EWT: a pass of data, page-granular read back.
    std::vector<u8> data(d);
    fill(data, 7);
    ASSERT_EQ(run(make(NIO_NOEWT_WRITE, off(0, eb), d, data.data())), 0);
    ASSERT_EQ(run(make(NIO_READ, off(0, eb), d, got.data())), 0);
    EXPECT_EQ(memcmp(got.data(), data.data(), d), 0);

    // Sector-granular: four rows down column 2.
    superbuf *sb = chain(NDM_REQ_READ | NDM_REQ_SECTOR, 4096);
    alignas(4096) static u8 sec[2048];
    memset(sec, 0, sizeof(sec));
    const u64 bus = ndm_get_rd_dma_addr(zone_, sb, sec, sizeof(sec));
    ASSERT_NE(bus, 0u);
    ASSERT_EQ(ndm_gen_cmd_read_pbn2(zone_, sb, off(0, eb, 0, 2 * rps), sizeof(sec), 0, sec, bus, 0), 0);
    EXPECT_EQ(sb->hdr.cmd_cnt[1], 6); // four reads, two pair transfers
    sb_done sd;
    sb_scratch(sb)->comp_fn = on_sb;
    sb_scratch(sb)->comp_data = &sd;
    ASSERT_EQ(ndm_submit_sb(sb, zone_, 0), 0);
    ASSERT_TRUE(eventually([&] { return sd.calls == 1; }));
    EXPECT_EQ(sd.nerrs, 0);
    for (u32 k = 0; k < 4; k++)
        EXPECT_EQ(memcmp(sec + k * 512, data.data() + 2 * rps + k * zone_->du_rd_page, 512), 0) << k;

    // DW: start, write (each 512 bytes kept on a column pair), commit.
    std::vector<u8> dw(1024);
    fill(dw, 99);
    const u64 o = off(0, eb + 1);
    ASSERT_EQ(run(make(NIO_DW, o, 0, nullptr, 0x8)), 0);
    ASSERT_EQ(run(make(NIO_DW, o, dw.size(), dw.data(), 0x10)), 0);
    // Not committed yet: the pages come out of the write SRAM, not the flash.
    std::vector<u8> early(2 * rps);
    const u64 nand_reads = eng->counters().nand_reads;
    ASSERT_EQ(run(make(NIO_READ, o, early.size(), early.data())), 0);
    EXPECT_EQ(eng->counters().nand_reads, nand_reads);
    EXPECT_EQ(memcmp(early.data(), dw.data(), rps), 0);
    EXPECT_EQ(memcmp(early.data() + rps, dw.data(), rps), 0);
    EXPECT_EQ(zone_->scbs[0].rd[0].rd_inprog, 0u); // the commit may go
    ASSERT_EQ(run(make(NIO_DW, o, 0, nullptr, 0x20)), 0);
    std::vector<u8> back(2 * rps);
    ASSERT_EQ(run(make(NIO_READ, o, back.size(), back.data())), 0);
    EXPECT_EQ(memcmp(back.data(), dw.data(), rps), 0);
    EXPECT_EQ(memcmp(back.data() + rps, dw.data(), rps), 0);

    EXPECT_EQ(eng->counters().model_errors, model_errors);
}

} // namespace
} // namespace ncx_test
