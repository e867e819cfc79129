// The scheduler's small FTL calls on one drive brought up for the suite.
// Cases use blocks of their own (bad-block marks stay for the card's life)
// and put back what else they change.
#include <cstring>

#include "api_fixture.h"
#include "b2mu.h"
#include "ferand_status.h"
#include "hwdef/sb_engine.h"
#include "ndm_api.h"
#include "pemu.h"
#include "plat/dma.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "sch_comp.h"
#include "sdf.h"

namespace ncx_test
{
namespace
{

class svc : public sch_api_shared
{
  protected:
    u64 off(u32 du, u32 eb) const { return (u64)du * zone_->du_bytes + (u64)eb * zone_->du_eb; }
    const col_desc &col(u32 du, u32 c) const { return zone_->scbs[du].cols[c]; }
    u32 block(u32 du, u32 eb) const { return ndm_du_block(zone_, du, (u64)eb * zone_->du_eb); }
    // Gives column c of (du, eb) a committed reason straight in the table.
    void make_bad(u32 du, u32 eb, u32 c, int reason)
    {
        const col_desc &cd = col(du, c);
        ASSERT_EQ(b2mu_mark_tobe_bad(dev_->b2mu, cd.slice, cd.channel, cd.subchannel, block(du, eb),
                                     reason, 0),
                  0);
        ASSERT_EQ(b2mu_mark_bad(dev_->b2mu, cd.slice, cd.channel, cd.subchannel, block(du, eb), 0),
                  0);
    }
    u8 type(u32 du, u32 eb, u32 c)
    {
        const col_desc &cd = col(du, c);
        u8 t = 0xEE;
        b2mu_isbad(dev_->b2mu, cd.slice, cd.channel, cd.subchannel, block(du, eb), 0, &t);
        return t;
    }
};

// The DU's base block counts: a range of two erase blocks of DU 2 whose
// second has only column 3 bad reports that column, its slice and type, and
// the same blocks of DU 0 stay good.
TEST_F(svc, is_bad_reports_the_bad_columns_of_a_range)
{
    make_bad(2, 11, 3, BT_WRITE_ERR);
    bb_check_result r;
    memset(&r, 0xAB, sizeof(r));
    EXPECT_EQ(ndm_block_is_bad(zone_, off(2, 10), 2 * (u64)zone_->du_eb, &r), 1);
    EXPECT_EQ(r.bad_columns, 0x0008);
    EXPECT_EQ(r.bad_slices, 1u << col(2, 3).slice);
    EXPECT_EQ(r.bb_type[3], BT_WRITE_ERR);
    for (u32 c : {0u, 1u, 2u, 4u, 7u})
        EXPECT_EQ(r.bb_type[c], 0) << c;

    memset(&r, 0xAB, sizeof(r));
    EXPECT_EQ(ndm_block_is_bad(zone_, off(2, 10), zone_->du_eb, &r), 0);
    EXPECT_EQ(r.bad_columns, 0);
    EXPECT_EQ(r.bad_slices, 0);
    EXPECT_EQ(ndm_block_is_bad(zone_, off(0, 10), 2 * (u64)zone_->du_eb, &r), 0);
}

// Ranges off the erase-block grid, empty or past the zone are refused by the
// query and the marking alike; the marking says why.
TEST_F(svc, bad_ranges_are_refused)
{
    const u64 eb = zone_->du_eb, end = (u64)zone_->num_dus * zone_->du_bytes;
    struct {
        u64 off, len;
    } cases[] = {{off(1, 3) + 512, eb},
                 {off(1, 3), 0},
                 {off(1, 3), eb + 512},
                 {end, eb},
                 {end - eb, 2 * eb}};
    for (auto c : cases) {
        SCOPED_TRACE(c.off);
        bb_check_result r{};
        EXPECT_EQ(ndm_block_is_bad(zone_, c.off, c.len, &r), -EINVAL);
        plat::log_capture log;
        EXPECT_EQ(ndm_block_mark_bad(zone_, c.off, c.len, 0xFF, 1), -EINVAL);
        char want[80];
        snprintf(want, sizeof(want), "invalid args, len %lu off %llu", (unsigned long)c.len,
                 (unsigned long long)c.off);
        EXPECT_TRUE(log.contains(want));
    }
}

// Marking: with the check, the caller's reason is recorded and committed;
// without it only a reason already recorded (the error queue's) is
// committed; the no-error-check entry records reason 6. Only the columns of
// the mask are touched.
TEST_F(svc, marking_commits_the_reason_of_each_masked_column)
{
    struct {
        u32 eb;
        int entry;   // 0 mark, 1 mark without check, 2 no-error-check
        int pending; // recorded before, -1 none
        u8 want;
    } cases[] = {{20, 0, -1, BT_OTHER},
                 {21, 1, -1, BT_GOOD},
                 {22, 1, BT_CE_LIMIT, BT_CE_LIMIT},
                 {23, 2, -1, BT_TEST}};
    const u32 du = 3, mask = 0x12;
    for (auto c : cases) {
        SCOPED_TRACE(c.eb);
        if (c.pending >= 0)
            for (u32 k = 0; k < zone_->stripe_cols; k++) {
                if (!(mask >> k & 1)) continue;
                ASSERT_EQ(b2mu_mark_tobe_bad(dev_->b2mu, col(du, k).slice, col(du, k).channel,
                                             col(du, k).subchannel, block(du, c.eb), c.pending, 0),
                          0);
            }
        const u64 o = off(du, c.eb);
        int rc = c.entry == 2 ? ndm_block_mark_bad_noerr_check(zone_, o, zone_->du_eb, mask)
                              : ndm_block_mark_bad(zone_, o, zone_->du_eb, mask, c.entry == 0);
        EXPECT_EQ(rc, 0);
        for (u32 k = 0; k < zone_->stripe_cols; k++)
            EXPECT_EQ(type(du, c.eb, k), (mask >> k & 1) ? c.want : BT_GOOD) << k;
    }
}

// A block the table has bad already is left alone: no reason recorded, no
// commit; a refused reason is logged and the marking goes on.
TEST_F(svc, marking_leaves_bad_blocks_alone_and_logs_refused_reasons)
{
    make_bad(4, 30, 0, BT_UE);
    const b2mu_stats before = dev_->b2mu->stats;
    EXPECT_EQ(ndm_block_mark_bad(zone_, off(4, 30), zone_->du_eb, 0x1, 1), 0);
    const b2mu_stats after = dev_->b2mu->stats;
    EXPECT_EQ(after.tobe_req + after.tobe_repeat + after.tobe_err,
              before.tobe_req + before.tobe_repeat + before.tobe_err);
    EXPECT_EQ(after.mark_done + after.mark_repeat + after.mark_err + after.mark_skipped,
              before.mark_done + before.mark_repeat + before.mark_err + before.mark_skipped);
    EXPECT_EQ(type(4, 30, 0), BT_UE);

    plat::log_capture log;
    EXPECT_EQ(ndm_block_mark_bad_common(zone_, off(4, 31), zone_->du_eb, 0x3, 1, BT_STATIC_WE), 0);
    EXPECT_EQ(log.count("mark-tobe-bad failed, err -22"), 2u);
    EXPECT_EQ(type(4, 31, 0), BT_GOOD);
    EXPECT_EQ(type(4, 31, 1), BT_GOOD);
}

// An erase counted by the completion shows in the erase count of the same
// zone offset. DU 4's columns 4-7 sit on subchannel 1, whose bits share the
// command's row word with the DU's base row.
TEST_F(svc, erase_counted_by_the_completion_shows_at_its_offset)
{
    const u32 du = 4, eb = 5;
    const scb_state *scb = &zone_->scbs[du];
    ASSERT_EQ(col(du, 4).subchannel, 1u);
    const u32 w = dev_->card->regs.ctl[0].lba_bits[0][0];
    const u32 before = ndm_get_ec_count(zone_, off(du, eb));
    const u32 next = ndm_get_ec_count(zone_, off(du, eb + 1));
    superbuf *sb = nullptr;
    ASSERT_EQ(ndm_get_sb(zone_, NDM_REQ_OTHER, 0, 0, nullptr, &sb, 0), 0);
    sb->hdr.sb_type_tag = SB_TYPE_ERASE;
    u32 n = 0;
    for (u32 c = 4; c < 8; c++) {
        const u64 row = (u64)scb->du_off + (u64)eb * zone_->rd_per_eb;
        const u64 hi = (row | (u64)col(du, c).subchannel << (w - 2)) & 0x7FFFFFFF;
        sb->cmds[ncxv3::sbe_group_first[1] + n++] = {0x8400ull << 48 | (u64)col(du, c).pos << 16,
                                                     1ull << 63 | hi << 32};
    }
    sb->hdr.cmd_cnt[1] = (u16)n;
    ndm_scratch *sc = sb_scratch(sb);
    sc->sub.du_mask[du / 64] |= 1ull << (du % 64);
    sc->sub.du_cols[du].cols = 0xF0;
    ndm_free_sb_resource(dev_, sb, SB_COMP_FINAL);
    ndm_put_sb(zone_, sb);
    EXPECT_EQ(ndm_get_ec_count(zone_, off(du, eb)), before + 1);
    EXPECT_EQ(ndm_get_ec_count(zone_, off(du, eb + 1)), next);
}

// The status of a DU's subchannels: one entry per reported column from the
// error queue's last entry of its subchannel; every kind gives the same.
TEST_F(svc, hw_status_decodes_each_columns_last_error)
{
    const u32 du = 1, c = 2;
    const col_desc &cd = col(du, c);
    ndm_last_err &last = dev_->last_err[cd.slice * 16 + cd.channel * 4 + cd.subchannel];
    const ndm_last_err saved = last;
    u32 words[8] = {0x00200000, 0x10, 0, 0, 0, 0, 0, 0x80000000};
    memcpy(last.eqe, words, sizeof(words));
    last.flash_block = 0x1234;
    last.zone_off = off(du, 7);
    last.valid = 1;

    ndm_hw_status got[3][NDM_MAX_COLS];
    memset(got, 0x5A, sizeof(got));
    for (int kind = 0; kind < 3; kind++)
        ASSERT_EQ(ndm_get_hw_status(zone_, kind, du, got[kind]), 0) << kind;
    last = saved;
    for (int kind = 1; kind < 3; kind++)
        EXPECT_EQ(memcmp(got[0], got[kind], sizeof(got[0])), 0) << kind;
    const ndm_hw_status &e = got[0][c];
    EXPECT_EQ(e.slice, (s32)cd.slice);
    EXPECT_EQ(e.channel, (s32)cd.channel);
    EXPECT_EQ(e.subchannel, (s32)cd.subchannel);
    EXPECT_EQ(e.status, (s32)tsr_nand_parse_subchn_status(words, nullptr));
    EXPECT_EQ(e.row, 0x1234u);
    EXPECT_EQ(e.zone_off, off(du, 7));
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(e.reserved, 0x5A5A5A5A5A5A5A5Aull);
    for (u32 k = 0; k < zone_->ncols_rep; k++)
        EXPECT_EQ(got[0][k].slice, (s32)col(du, k).slice) << k;

    for (auto bad : {std::pair<int, u32>{3, 0}, {-1, 0}, {0, zone_->num_dus}})
        EXPECT_EQ(ndm_get_hw_status(zone_, bad.first, bad.second, got[0]), -EINVAL);
}

TEST_F(svc, zone_params_describe_the_zone)
{
    EXPECT_EQ(ndm_get_zone_params(nullptr, nullptr), -EINVAL);
    ndm_zone_params p;
    EXPECT_EQ(sp_ndm_get_zone_params(zone_, nullptr), -EINVAL);
    memset(&p, 0x5A, sizeof(p));
    ASSERT_EQ(ndm_get_zone_params(zone_, &p), 0);
    EXPECT_EQ(p.zone, zone_);
    EXPECT_STREQ(p.name, zone_->name);
    EXPECT_EQ(p.dev_id, dev_->drive_id);
    EXPECT_EQ(p.zone_index, zone_->zone_index);
    EXPECT_EQ(p.caps, zone_->caps);
    EXPECT_EQ(p.zone_size, zone_->du_bytes * zone_->num_dus);
    EXPECT_EQ(p.eb_size, zone_->du_eb);
    EXPECT_EQ(p.wb_size, zone_->du_wr_page);
    EXPECT_EQ(p.ps_size, zone_->du_rd_page);
    EXPECT_EQ(p.cols, zone_->ncols_rep);
    EXPECT_EQ(p.pe_endurance, dev_->params.pe_endurance);
    EXPECT_EQ(p.ecc_enable, 2u);
    EXPECT_EQ(p.param_code, dev_->params.param_code);
    EXPECT_EQ(p.num_dus, zone_->num_dus);
    EXPECT_EQ(p.page_size, zone_->rps);
    EXPECT_EQ(p.dfc, &sch_dfc_fn);
    ASSERT_NE(p.gw, nullptr);
    EXPECT_EQ(p.gw->pdev, dev_->card->pdev);
    for (u32 d = 0; d < NDM_ZP_MAX_DUS; d++) {
        SCOPED_TRACE(d);
        const ndm_zone_du &e = p.du[d];
        if (d >= zone_->num_dus) {
            EXPECT_EQ(e.flags | e.one | e.wrgrp | e.mscb, 0);
            continue;
        }
        EXPECT_EQ(e.flags, 1);
        EXPECT_EQ(e.one, 1);
        EXPECT_EQ(e.wrgrp, zone_->scbs[d].wrgrp_index);
        EXPECT_EQ(e.mscb, zone_->scbs[d].mscb->index);
        EXPECT_EQ(e.absent_cols, zone_->scbs[d].absent_cols);
    }
}

// Seven buffers of a write block each; a failure part way frees what was
// taken and leaves the zone without types.
TEST_F(svc, eu_context_buffers_are_all_or_nothing)
{
    wl_ctx_type *t = nullptr;
    EXPECT_EQ(ndm_alloc_wl_ctx_types(zone_, &t, 0), -EINVAL);
    const size_t live = plat::dma_live_mappings();

    plat::fault_arm("dma_alloc_coherent", 1, 3);
    EXPECT_EQ(ndm_alloc_wl_ctx_types(zone_, &t, NDM_WL_CTX_TYPES), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(plat::dma_live_mappings(), live);
    EXPECT_EQ(zone_->wl_ctx_types, nullptr);

    plat::fault_arm("kmalloc");
    EXPECT_EQ(ndm_alloc_wl_ctx_types(zone_, &t, NDM_WL_CTX_TYPES), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(zone_->num_wl_ctx_types, 0u);

    ASSERT_EQ(ndm_alloc_wl_ctx_types(zone_, &t, NDM_WL_CTX_TYPES), 0);
    EXPECT_EQ(zone_->wl_ctx_types, t);
    EXPECT_EQ(zone_->num_wl_ctx_types, (u64)NDM_WL_CTX_TYPES);
    EXPECT_EQ(plat::dma_live_mappings(), live + NDM_WL_CTX_TYPES);
    for (u32 i = 0; i < NDM_WL_CTX_TYPES; i++) {
        EXPECT_EQ(t[i].len, zone_->du_wr_page) << i;
        EXPECT_NE(t[i].host, 0u) << i;
        for (u32 j = 0; j < i; j++)
            EXPECT_NE(t[i].bus, t[j].bus) << i << " " << j;
    }
    ndm_free_wl_ctx_types(zone_);
    EXPECT_EQ(zone_->wl_ctx_types, nullptr);
    EXPECT_EQ(plat::dma_live_mappings(), live);
}

// The card's four timers through the zone.
TEST_F(svc, timers_come_from_the_card)
{
    int t[4];
    for (int &x : t) {
        x = ndm_alloc_timer(zone_);
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 4);
    }
    EXPECT_EQ(ndm_alloc_timer(zone_), -EBUSY);
    ndm_free_timer(zone_, t[2]);
    EXPECT_EQ(ndm_alloc_timer(zone_), t[2]);
    for (int x : t)
        ndm_free_timer(zone_, x);
}

u64 field(dev_instance *dev, int id)
{
    u8 v[SDF_VALUE_SIZE] = {};
    if (read_sdf(&dev->sdf_state, id, v) != 2) return ~0ull;
    u64 x;
    memcpy(&x, v, 8);
    return x;
}

// A reconfiguration persists before it counts, a secure erase after; read
// error kinds 0 and 1 count, others do not.
TEST_F(svc, notifications_count_and_persist)
{
    ASSERT_EQ(ndm_process_persist_request(dev_), 0);
    const u64 cfg = field(dev_, 20), sec = field(dev_, 21);
    const u32 reconfigs = dev_->zone_reconfigs;
    EXPECT_EQ(ndm_notify_zone_reconfig(zone_), 0);
    EXPECT_EQ(dev_->zone_reconfigs, reconfigs + 1);
    EXPECT_EQ(field(dev_, 20), cfg);
    EXPECT_EQ(ndm_notify_zone_reconfig(zone_), 0);
    EXPECT_EQ(field(dev_, 20), cfg + 1);
    EXPECT_EQ(ndm_notify_zone_secure_erase(zone_), 0);
    EXPECT_EQ(field(dev_, 21), sec + 1);

    const u32 rec = dev_->recovered_errs, unrec = dev_->unrecovered_errs;
    for (int kind : {0, 1, 1, 2, -1})
        ndm_inc_rd_error_stats(zone_, kind);
    EXPECT_EQ(dev_->recovered_errs, rec + 1);
    EXPECT_EQ(dev_->unrecovered_errs, unrec + 2);
}

TEST_F(svc, perf_threshold_writes_its_share_of_the_base_credit)
{
    const u32 base = dev_->dpt_credit, cur = dev_->dpt_credit_cur;
    dev_->dpt_credit = 1000;
    for (auto c : {std::pair<u32, u32>{50, 500}, {100, 1000}, {33, 330}, {0, 0}}) {
        ndm_power_credit_set_perf_threshold(dev_, c.first);
        EXPECT_EQ(dev_->dpt_credit_cur, c.second) << c.first;
        EXPECT_EQ(readl(dev_->card->csr + ncxv3::SBE_REG_POWER_CREDIT), c.second) << c.first;
    }
    dev_->dpt_credit = base;
    ndm_power_credit_set_perf_threshold(dev_, 100);
    EXPECT_EQ(dev_->dpt_credit_cur, cur);
}

// Throttling clears the per-operation credits and puts back the configured
// ones, also after they were cleared; other modes change nothing.
TEST_F(svc, op_credits_clear_and_restore)
{
    const u32 rd = dev_->rd_credit, wr = dev_->wr_credit, er = dev_->er_credit;
    ASSERT_NE(rd | wr | er, 0u);
    struct {
        int mode;
        u32 rd, wr, er;
    } steps[] = {{0, 0, 0, 0}, {7, 0, 0, 0}, {1, rd, wr, er}, {-1, rd, wr, er}, {1, rd, wr, er}};
    for (auto s : steps) {
        dpt_op_credit_set_reset(dev_, s.mode);
        EXPECT_EQ(dev_->rd_credit, s.rd) << s.mode;
        EXPECT_EQ(dev_->wr_credit, s.wr) << s.mode;
        EXPECT_EQ(dev_->er_credit, s.er) << s.mode;
    }
}

TEST_F(svc, entries_without_effect_answer_their_constants)
{
    const u32 caps = zone_->caps;
    EXPECT_EQ(ndm_set_zone_capability_mask(zone_, ~0ull), 0);
    EXPECT_EQ(zone_->caps, caps);
    EXPECT_EQ(ndm_init_io_structures(zone_), 0);
    ndm_cleanup_io_structures(zone_);
    ndm_clear_eu_cache_ctx(zone_);
    EXPECT_EQ(ndm_submit_partial_io(zone_, nullptr), 0);
    EXPECT_EQ(ndm_wake_after(zone_, 100), 1);
    ndm_wait_for_wake_after(zone_);
    EXPECT_EQ(ndm_notify_du_bad(zone_, 3), 0);
    EXPECT_EQ(ndm_notify_reconstruct_done(zone_), 0);
}

// write_sys reads any text, long parts too, and keeps nothing.
TEST_F(svc, write_sys_parses_and_keeps_nothing)
{
    const std::string long_name(200, 'n'), long_value(200, '7');
    const std::string texts[] = {"tune : 12", " a:b ",          "no colon",       ":",
                                 "",          long_name + ":1", "x:" + long_value};
    for (const auto &t : texts)
        EXPECT_EQ(write_sys(t.c_str(), (u32)t.size()), 0) << t;
    EXPECT_EQ(write_sys(nullptr, 0), 0);
}

} // namespace
} // namespace ncx_test
