// The division of every controller's meta tags between zones, write
// groups, queue blocks and device units, so that no kind of operation can
// starve another; each pool is one contiguous range, taken in the order the
// pools are built.
#include <cstring>

#include "fmm_log.h"
#include "plat/sync.h"
#include "sch_ops.h"
#include "sch_zone.h"

namespace ncxv2
{

namespace
{
// Rounds the stags needed by all columns up to whole meta tags. The shift replaces a division, so
// spm must be a power of two and shift its base-2 logarithm. With spm 4, 3 columns and 2 stags per
// column, (3 + 6) >> 2 gives 2.
u8 op_m(u32 spm, u32 shift, u32 cols, u32 op)
{
    return (u8)((spm - 1 + cols * op_static_info[op].stags_per_col) >> shift);
}

// Joins the slices of both halves of every db in controller k's mask. Slice numbers of 64 and up
// are skipped, since they have no bit in the result and the shift would be undefined.
u64 ctl_slices(const zone_card *c, u32 k)
{
    u64 s = 0;
    for (u32 d = 0; d < ZN_MAX_DBS; d++)
        if (c->ctl[k].db_mask & (1ull << d))
            for (u32 h = 0; h < 2; h++)
                if (c->db_slices[d][h] < 64) s |= 1ull << c->db_slices[d][h];
    return s;
}

s32 min_s(s32 a, s32 b)
{
    return a < b ? a : b;
}

// Smallest pool sizes, in meta tags, that can still hold the largest request each pool serves.
struct mins {
    s32 usr_rd, rd, er, dwst, bewr, fewr;
};
} // namespace

// The W and 2W entries multiply a cost that is already rounded up, so each of the w parts pays its
// own rounding. spm must not be zero, as __builtin_ctz has no defined result for it.
void zone_op_mtags(const sch_zone *z, u32 spm, u32 w, u8 out[OPM_COUNT])
{
    const u32 shift = (u32)__builtin_ctz(spm);
    const u32 cols = (u32)z->mbi;
    out[OPM_READ] = op_m(spm, shift, cols, MSC_REQ_OP_READ);
    out[OPM_DWST] = op_m(spm, shift, cols, MSC_REQ_OP_DW_START);
    const u8 dwwr = op_m(spm, shift, cols, MSC_REQ_OP_DW_WRITE);
    out[OPM_DWWR_W] = (u8)(dwwr * w);
    out[OPM_DWWR_2W] = (u8)(2 * dwwr * w);
    out[OPM_DWWR] = dwwr;
    out[OPM_DWCOMMIT] = op_m(spm, shift, cols, MSC_REQ_OP_DW_COMMIT);
    const u8 nondw = op_m(spm, shift, cols, MSC_REQ_OP_NONEWT_WR);
    out[OPM_NONDW_W] = (u8)(nondw * w);
    out[OPM_NONDW_2W] = (u8)(2 * nondw * w);
    out[OPM_DWCOMMIT2] = out[OPM_DWCOMMIT];
    out[OPM_ERASE] = op_m(spm, shift, cols, MSC_REQ_OP_ERASE);
    out[OPM_ALTSET] = op_m(spm, shift, cols, MSC_REQ_OP_ALT_SET);
    out[OPM_ALTSCAN] = op_m(spm, shift, cols, MSC_REQ_OP_ALT_SCAN);
    out[OPM_SUBBI] = op_m(spm, shift, cols, MSC_REQ_OP_SUB_BI_READ);
}

// Splits each controller's tags among the zones by slice count, then cuts each zone's share into
// ranges. The result is filled in as the loops go, so after -ENOMEM it may hold a partial budget.
int sch_tag_budget(const zone_card *c, sch_zone *const *zones, u32 nzones, u32 w, tag_budget *out)
{
    memset(out, 0, sizeof(*out));
    if (nzones > 8 || !c->stags_per_mtag || (c->stags_per_mtag & (c->stags_per_mtag - 1)))
        return -EINVAL;
    u32 q[ZN_MAX_CTRLRS], r[ZN_MAX_CTRLRS], zc[ZN_MAX_CTRLRS], kk[ZN_MAX_CTRLRS];
    u64 cs[ZN_MAX_CTRLRS];
    for (u32 k = 0; k < c->nctrlrs; k++) {
        cs[k] = ctl_slices(c, k);
        const u32 s = (u32)hweight64(cs[k]);
        q[k] = s ? c->ctl[k].mtags / s : 0;
        r[k] = s ? c->ctl[k].mtags % s : 0;
        zc[k] = 0;
        kk[k] = 0;
        // Counts the zones that will draw on this controller, using the same slice test as the
        // share loop, so the leftover tags are dealt out to exactly those zones.
        for (u32 i = 0; i < nzones; i++)
            if (zones[i]->slice_mask & cs[k]) zc[k]++;
    }
    const s32 cap_rd = c->is_v2 ? 8 : 6, cap_usr = c->is_v2 ? 16 : 2;
    for (u32 i = 0; i < nzones; i++) {
        const sch_zone *z = zones[i];
        const dumap_zone *m = z->map;
        zone_budget *zb = &out->zone[i];
        zone_op_mtags(z, c->stags_per_mtag, w ? w : zone_rbs_per_wb(z), zb->op);
        const u8 *op = zb->op;
        mins mn;
        mn.usr_rd = op[OPM_READ];
        // One rd range serves several kinds of read, so its minimum is the costliest of them; dwst
        // below is sized the same way for two kinds.
        mn.rd = op[OPM_SUBBI] > op[OPM_READ] ? op[OPM_SUBBI] : op[OPM_READ];
        if (op[OPM_ALTSCAN] > mn.rd) mn.rd = op[OPM_ALTSCAN];
        mn.er = op[OPM_ERASE];
        mn.dwst = op[OPM_DWST] > op[OPM_ALTSET] ? op[OPM_DWST] : op[OPM_ALTSET];
        const s32 dus_per_mscb = (s32)(c->du_ways ? c->du_ways : 1);
        mn.bewr = op[OPM_DWCOMMIT] * dus_per_mscb;
        const u32 f1 = op[OPM_DWWR];
        const u32 fw = c->dp ? op[OPM_DWWR_2W] : op[OPM_DWWR_W];
        const u32 fn = c->dp ? op[OPM_NONDW_2W] : op[OPM_NONDW_W];
        mn.fewr = (s32)(f1 > fw ? (f1 > fn ? f1 : fn) : (fw > fn ? fw : fn));

        for (u32 k = 0; k < c->nctrlrs; k++) {
            const u32 zs = (u32)hweight64(z->slice_mask & cs[k]);
            if (!zs) continue;
            // Leftover tags are spread evenly, and the earliest zones get one more. With 103 tags
            // on 10 slices and two zones of 5 slices, q is 10 and r is 3, so the shares are 50 + 1
            // + 1 = 52 and 50 + 1 = 51. zc[k] cannot be zero here, because this zone was counted
            // in it.
            const s32 share = (s32)(q[k] * zs + r[k] / zc[k] + (kk[k] < r[k] % zc[k] ? 1 : 0));
            kk[k]++;
            s32 n = 0;
            for (u32 b = 0; b < m->nmscbs; b++)
                if (m->mscb[b].ctl == (s32)k) n++;
            if (!n) continue;
            s32 needed = 0, wrgs = 0;
            for (u32 g = 0; g < m->nwrgrps; g++) {
                if (m->wrgrp[g].ctl != (s32)k) continue;
                const s32 kg = (s32)m->wrgrp[g].nmscbs;
                // Groups with their own fewr ranges need the minimum once per mscb, shared ones
                // once per group. The test must match the one in the allocation loop below.
                const bool own = kg > 2 && c->channels == 3;
                needed += own ? kg * mn.fewr : mn.fewr;
                wrgs++;
            }
            needed += (mn.er + mn.usr_rd + mn.dwst + mn.rd + mn.bewr) * n;
            bool short_pool = share < needed;
            const s32 per = share / n;
            for (u32 g = 0; g < m->nwrgrps && !short_pool; g++) {
                const dumap_wrgrp *wg = &m->wrgrp[g];
                if (wg->ctl != (s32)k) continue;
                const s32 kg = (s32)wg->nmscbs;
                if (!kg) continue;
                const bool own = kg > 2 && c->channels == 3;
                // A shared group's fewr minimum is spread over its mscbs, rounded up so that the
                // parts together cover it.
                const s32 f = own ? mn.fewr : (mn.fewr + kg - 1) / kg;
                const s32 rest = per - mn.dwst - mn.er - mn.bewr - f;
                // The user read minimum is held back before rd grows to its cap; usr then grows to
                // its own cap, and fewr takes what remains. With per 40, dwst 2, er 1, bewr 2,
                // fewr 5, usr_rd 1, two sharing mscbs and v2 caps, f is 3, rest 32, rd 8, usr 16
                // and fe 11, pooled to 22.
                const s32 rd = min_s(rest - mn.usr_rd, cap_rd);
                const s32 usr = min_s(rest - rd, cap_usr);
                s32 fe = per - mn.dwst - mn.er - mn.bewr - rd - usr;
                if (!own) fe *= kg;
                s32 extra = 0;
                if (c->is_v2) {
                    // The extra commit tags come out of fewr, once per mscb, and only if fewr
                    // keeps its minimum. A shared pool of 22 with x 2 and two mscbs gives up 4 and
                    // keeps 18.
                    const s32 x = op[OPM_DWCOMMIT] * z->mbi - mn.bewr;
                    const s32 give = own ? x : kg * x;
                    if (x > 0 && fe - give >= mn.fewr) {
                        extra = x;
                        fe -= give;
                    }
                }
                if (fe > 56) fe = 56;
                // A pool below one request's need would never serve it.
                if (rd < mn.rd || usr < mn.usr_rd || fe < mn.fewr) {
                    short_pool = true;
                    break;
                }
                wrgrp_budget *wb = &zb->wrgrp[g];
                wb->shared_fewr = !own;
                wb->has_dwcommit_extra = extra > 0;
                wb->ctl = k;
                u16 *next = &out->next_free[k];
                // Advances the controller's cursor, which carries over from zone to zone, so later
                // ranges start where earlier ones ended.
                auto take = [&](mtag_range *rg, s32 cnt) {
                    rg->first = *next;
                    rg->count = (u16)cnt;
                    *next = (u16)(*next + cnt);
                };
                if (!own) take(&wb->fewr, fe);
                for (u32 j = 0; j < wg->nmscbs; j++) {
                    mscb_budget *mb = &zb->mscb[wg->mscb[j]];
                    if (own) take(&mb->fewr, fe);
                    take(&mb->rd, rd);
                    take(&mb->usr_rd, usr);
                    take(&mb->er, mn.er);
                    if (extra) take(&mb->dwc_extra, extra);
                    take(&mb->dwst, mn.dwst);
                    for (u32 d = 0; d < m->mscb[wg->mscb[j]].ndus && d < ZN_DUS_PER_MSCB; d++)
                        take(&mb->bewr[d], op[OPM_DWCOMMIT]);
                }
            }
            // This can also trip when share covers needed, because per rounds down. A shared fewr
            // minimum of 5 over two mscbs plus 18 for each needs 41, but a share of 41 gives 20
            // apiece, one less than 18 + 3.
            if (short_pool) {
                FMM_LOG_NUM(z->dbg, 3, 'E', 0x10, 504,
                            "SCH Init failed due to insuff meta-tags in controller %d "
                            "(mtags_avail=%d min_needed=%d device_units=%d wrgs=%d "
                            "min_rd_mtags_per_mscb=%d min_usr_rd_mtags_per_mscb=%d "
                            "min_er_mtags_per_mscb=%d min_fewr_mtags_per_wrg=%d "
                            "min_bewr_mtags_per_mscb=%d min_dwst_alt_set_mtags_per_mscb=%d).\n",
                            k, share, needed, n, wrgs, mn.rd, mn.usr_rd, mn.er, mn.fewr, mn.bewr,
                            mn.dwst);
                return -ENOMEM;
            }
        }
    }
    // Shares are computed zone by zone, so a slice that sits in two zones' masks is counted twice;
    // this check rejects a total beyond what the controller has.
    for (u32 k = 0; k < c->nctrlrs; k++)
        if (out->next_free[k] > c->ctl[k].mtags) return -ENOMEM;
    return 0;
}

} // namespace ncxv2
