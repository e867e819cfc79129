// A zone's layout: geometry, conversion state, SRAM budget, the DU map,
// write groups, write-SRAM slots and the MSCBs' read SRAM and missing
// lanes.
#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "nand_params.h"
#include "osprin_regs.h"
#include "plat/sync.h"
#include "port_services.h"
#include "sch_frozen.h"
#include "sch_ops.h"
#include "sch_zone.h"
#include "tsr_malloc.h"

namespace ncxv2
{

// When nonzero, it limits the zone to that many erase blocks of each subchannel, counted from
// start_eb. It must be a power of 2, and the window must end within the card's eb_per_schan. Zero
// leaves the whole subchannel in use. zone_layout_init reads it several times, so changing it
// during a set-up would mix two geometries.
s64 eb_per_schan = 0;
s64 start_eb = 0;

namespace
{
// Floor of the base-2 logarithm, used as a shift count: 4096 gives 12. Zero is answered with 0
// because the builtin is undefined for it.
u32 ilog2_u64(u64 v)
{
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}
bool pow2(u64 v)
{
    return v && !(v & (v - 1));
}

#define ZLOG(z, fmt, ...) FMM_LOG((z)->dbg, 3, 'E', 0x10, fmt, ##__VA_ARGS__)

#define ZN_DBUF_SIZE 2097152u
#define ZN_DBUF_LINE 256

// The stop parks the thread; one released at unload gives up the zone.
int zone_stop(const sch_zone *z, const char *reason)
{
    // The drive number falls back to 0 when no card is attached yet, and a zone without a freeze
    // state passes a null pointer. The -EIO result makes the caller unwind once the parked thread
    // is let go.
    frozen_zone fz = {z->frozen, z->dbg, (int)(z->card ? z->card->drive : 0), z->name};
    sch_freeze_zone(z->frozen ? &fz : nullptr, "%s", reason);
    return -EIO;
}
} // namespace

void zone_card_from_params(const nand_params *np, u32 mtags, zone_card *c)
{
    // Fields not assigned below, such as reconstruct_mask, esr_excluded and dbg_name, end up zero.
    // A caller that wants them set has to do it after this call.
    memset(c, 0, sizeof(*c));
    c->flags = np->flags;
    c->write_page_size = np->write_page_size;
    c->erase_block_size = np->erase_block_size;
    c->eb_per_schan = np->eb_per_subchannel;
    c->subchannels = np->subchannels_per_channel;
    c->channels = np->channels_per_slice;
    c->slices_per_db = np->slices_per_db;
    c->slice_size = (u64)np->erase_block_size * np->eb_per_subchannel *
                    np->subchannels_per_channel * np->channels_per_slice;
    c->sram_block_size = np->sram_block_size;
    c->sram_blocks_per_channel = np->sram_blocks_per_channel;
    // Sectors of a write page that hold no user data. An 8192-byte page has 16 sectors, so 15 data
    // sectors leave 1 reserved. The comparison keeps the unsigned subtraction from wrapping when
    // the data fills the page or more.
    const u32 all = np->write_page_size / 512;
    c->reserved_sectors = np->data_sectors_per_page < all ? all - np->data_sectors_per_page : 0;
    c->is_v2 = tsr_nand_is_v2(np);
    c->dp = (np->flags & NAND_F_DATA_PROTECT) != 0;
    c->du_ways = np->wow_mode == NAND_WOW_MODE_WOW ? 2 : 1;
    c->ndbs = 0;
    // ndbs becomes the highest working index plus one, not a count of working boards: a mask of
    // 0b101 gives 3, with index 1 as a hole. The slice pairs are recorded for the holes too.
    for (u32 d = 0; d < ZN_MAX_DBS && d < PORT_MAX_META_SLICES; d++) {
        c->db_slices[d][0] = np->metaslice_slices[d].slice_a;
        c->db_slices[d][1] = np->metaslice_slices[d].slice_b;
        if (np->working_meta_mask & (1ull << d)) c->ndbs = d + 1;
    }
    c->nctrlrs = np->num_controllers > ZN_MAX_CTRLRS ? ZN_MAX_CTRLRS : np->num_controllers;
    for (u32 k = 0; k < c->nctrlrs; k++) {
        c->ctl[k].db_mask = np->ctrl_params[k].card_meta_mask;
        // first_db turns a card-wide board index into one local to the controller: with a mask of
        // 0x38 it is 3, so board 4 is local board 1. An empty mask is handled apart because
        // counting its trailing zeros is undefined.
        c->ctl[k].first_db = c->ctl[k].db_mask ? (u32)__builtin_ctzll(c->ctl[k].db_mask) : 0;
        c->ctl[k].mtags = mtags;
        c->ctl[k].handle = np->ctrl_params[k].ctl;
    }
    for (u32 ch = 0; ch < ZN_MAX_CHANS && ch < PORT_MAX_CHANNELS; ch++)
        for (u32 s = 0; s < 4; s++)
            c->good_slices[ch][s] = np->good_subchannel_slices[ch][s];
    c->stags_per_mtag = 8;
    // An alignment of 0 is taken as 1, which means no constraint.
    c->rd_align = np->dma_read_align ? np->dma_read_align : 1;
    c->wr_align = np->dma_write_align ? np->dma_write_align : 1;
    c->drive = np->drive_id;
    c->pe_cycles = np->pe_endurance;
    c->variant = np->gw_variant_flag;
    c->serial = np->serial_number;
}

// Lists one entry per controller, channel and board, with the board varying fastest, and returns
// the count. A controller with boards 0 to 2 and two channels gives six entries: three for channel
// 0, then three for channel 1. computed_map relies on this order when it skips neighbours, and it
// tracks entries by their position in a 64-bit mask. The caller's array must have room for them
// all.
u32 zone_build_chan_entries(const zone_card *c, dumap_chan *out)
{
    // Only the card's channels: an entry for a channel the card lacks
    // would be taken into an MCB like any other.
    u32 n = 0;
    for (u32 k = 0; k < c->nctrlrs; k++)
        for (u32 ch = 0; ch < c->channels && ch < ZN_MAX_CHANS; ch++)
            for (u32 d = 0; d < ZN_MAX_DBS; d++)
                if (c->ctl[k].db_mask & (1ull << d)) out[n++] = {d, d - c->ctl[k].first_db, ch, k};
    return n;
}

// Even subchannels come first, then the odd ones: 4 gives 0, 2, 1, 3. Consecutive DUs of an MCB
// therefore mostly land on subchannels that are not adjacent. The array needs room for as many
// entries as there are subchannels.
void zone_subch_order(u32 subchannels, u32 *order)
{
    u32 n = 0;
    for (u32 s = 0; s < subchannels; s += 2)
        order[n++] = s;
    for (u32 s = 1; s < subchannels; s += 2)
        order[n++] = s;
}

u32 zone_sram_page(const zone_card *c, u32 off)
{
    return c->sram_block_size ? off / c->sram_block_size : 0;
}

// Read pages of up to 1024 bytes get two buffers per subchannel, larger ones a single buffer: 512
// gives 1024 bytes, 2048 gives 2048. init_one_mscb_state splits the doubled slot, so the two must
// use the same threshold.
u32 get_rd_sram_per_sch(const sch_zone *z)
{
    return z->rps <= 1024 ? 2 * z->rps : z->rps;
}

// One pool for each power of 2 from 1 KiB up to the write block, which counts double under data
// protection. A 64 KiB block gives 7 pools, or 8 when doubled; less than 1 KiB still gives one.
u32 get_num_wrbuf_pools(const sch_zone *z)
{
    u64 b = z->write_block_size * (z->card->dp ? 2 : 1);
    return b < 1024 ? 1 : ilog2_u64(b / 1024) + 1;
}

// ---- block-number conversion

int lbn2pbn_init(const lbn2pbn_params *p, l2p_state **out, ncxcommon::debugctrl *dbg)
{
    *out = nullptr;
    // Both sizes must be powers of 2 since the conversion works with shifts and masks alone. Zero
    // is refused by the same test.
    if (!pow2(p->rb_size)) {
        FMM_LOG(dbg, 3, 'E', 0x10, "read block size of %u is not a power of 2.", p->rb_size);
        return -EINVAL;
    }
    if (!pow2(p->du_size)) {
        FMM_LOG(dbg, 3, 'E', 0x10, "DU size of %llu is not a power of 2.",
                (unsigned long long)p->du_size);
        return -EINVAL;
    }
    auto *s = (l2p_state *)kzalloc(sizeof(l2p_state), GFP_KERNEL);
    if (!s) return -ENOMEM;
    s->du_shift = ilog2_u64(p->du_size);
    s->rb_shift = ilog2_u64(p->rb_size);
    // The mask selects a read block within its DU. With a 1 GiB DU and 16 KiB read blocks the
    // shifts are 30 and 14, so the mask is 0xffff, for 65536 read blocks per DU.
    s->rb_mask = (u32)((1ull << (s->du_shift - s->rb_shift)) - 1);
    s->ndus = p->ndus;
    s->off_mask = p->rb_size - 1;
    s->start = p->start;
    s->dbg = dbg;
    *out = s;
    return 0;
}

// A null state is accepted, as kfree ignores it, so cleanup can run after a failure that came
// before the state was made.
void lbn2pbn_cleanup(l2p_state *s)
{
    kfree(s);
}

// The read block number here is relative to its DU and must lie below the DU's count of read
// blocks, because it is joined to the DU number by OR and a larger value would spill into the DU
// bits.
int zone_pbn2lbn(const l2p_state *s, const zone_pbn *p, u64 *offset)
{
    if (p->du >= s->ndus) return -EINVAL;
    *offset = ((u64)p->du << s->du_shift) | ((u64)p->rb << s->rb_shift);
    return 0;
}

int lbn2pbn(const sch_zone *z, u64 offset, ndm_pbn *pbn)
{
    const l2p_state *s = z->l2p;
    const u64 du = offset >> s->du_shift;
    // This limit also guards the lookups in du_mscb and du_in_mscb below.
    if (du >= s->ndus) return -EINVAL;
    // A second way's DU of an MSCB follows the first's blocks.
    const u32 first = z->du_in_mscb[du] * (s->rb_mask + 1);
    pbn->unit = z->du_mscb[du];
    pbn->mdb_idx = z->du_in_mscb[du];
    pbn->du = (u32)du;
    // With 1 GiB DUs, 16 KiB read blocks, a start of 0 and a DU that is first in its MSCB, offset
    // 0x40004200 is DU 1, read block 1 and byte 0x200 within it. Were that DU second in its MSCB,
    // 65536 would be added to the block.
    pbn->RBN = (u32)(((offset >> s->rb_shift) & s->rb_mask) + s->start + first);
    pbn->rboff = (u32)(offset & s->off_mask);
    return 0;
}

int pbn2lbn(const sch_zone *z, const ndm_pbn *pbn, u64 *offset)
{
    if (pbn->du >= z->l2p->ndus) return -EINVAL;
    const u32 first = z->du_in_mscb[pbn->du] * (z->l2p->rb_mask + 1);
    // A block number below the DU's first belongs to an earlier DU of the same MSCB, and the
    // unsigned subtraction below would wrap.
    if (pbn->RBN < first) return -EINVAL;
    zone_pbn p = {pbn->du, pbn->RBN - first};
    return zone_pbn2lbn(z->l2p, &p, offset);
}

u32 zone_rbs_per_wb(const sch_zone *z)
{
    // Both blocks span the same 2 * mbi slices, so this equals write page size over read page
    // size: 8192 over 512 gives 16. The result is 0 while the geometry is not filled in.
    return z->read_block_size ? (u32)(z->write_block_size / z->read_block_size) : 0;
}

u32 sch_get_user_wrg_idx(const sch_zone *z)
{
    return z->ndus > 0 ? z->map->du[0].wrgrp : 0;
}

// ---- the maps

namespace
{
int static_map(sch_zone *z, const zone_card *c, const mapping_row_map *row, dumap_zone *m)
{
    const u32 zi = z->zone_index;
    const u32 n = row->ndus[zi];
    // The table's counts are checked before anything is written, since they index fixed arrays.
    // The map has to arrive zeroed: the MSCB and write group counters below only count up.
    if (n > ZN_MAX_DUS || row->nwrgrps[zi] > ZN_MAX_WRGRPS) return -EINVAL;
    // The table's DU count replaces the one zone_layout_init worked out from the geometry; the
    // conversion state is cut down to it afterwards if it is larger.
    z->ndus = (s32)n;
    m->ndus = n;
    for (u32 j = 0; j < n; j++) {
        dumap_du *d = &m->du[j];
        // The first column alone decides the DU's controller, and the local board index of the
        // other columns is taken against that same controller, so a table row should not mix
        // controllers. The test against 64 keeps the shift defined.
        const u32 msl0 = row->du[zi][j][0].msl;
        s32 ctl = -1;
        for (u32 k = 0; k < c->nctrlrs; k++)
            if (msl0 < 64 && (c->ctl[k].db_mask & (1ull << msl0))) {
                ctl = (s32)k;
                break;
            }
        if (ctl < 0) {
            ZLOG(z, "Invalid msl %d in static table.", msl0);
            return -EINVAL;
        }
        d->ctl = ctl;
        for (s32 col = 0; col < z->mbi; col++) {
            const static_du_col &s = row->du[zi][j][col];
            d->col[col] = {s.msl,        s.msl - c->ctl[ctl].first_db, s.channel,
                           s.subchannel, row->uses_way ? s.way : 0,    0};
        }
    }
    // MSCBs in DU order: a DU joins the first MSCB holding its first column.
    for (u32 j = 0; j < n; j++) {
        const dumap_col &f = m->du[j].col[0];
        // The way is left out of the comparison, so two DUs on different ways of the same chips
        // share an MSCB. Setting join ends the two outer loops, while the break leaves only the
        // innermost.
        s32 join = -1;
        for (u32 q = 0; q < m->nmscbs && join < 0; q++)
            for (u32 i = 0; i < m->mscb[q].ndus && join < 0; i++)
                for (s32 col = 0; col < z->mbi; col++) {
                    const dumap_col &o = m->du[m->mscb[q].du[i]].col[col];
                    if (o.msl == f.msl && o.channel == f.channel && o.subchannel == f.subchannel) {
                        join = (s32)q;
                        break;
                    }
                }
        // A full MSCB is an error rather than a reason to open another, which would put the same
        // subchannel under two MSCBs.
        if (join >= 0 && m->mscb[join].ndus >= ZN_DUS_PER_MSCB) return -EINVAL;
        if (join < 0) {
            if (m->nmscbs >= ZN_MAX_MSCBS) return -EINVAL;
            join = (s32)m->nmscbs++;
            m->mscb[join].ctl = m->du[j].ctl;
        }
        m->mscb[join].du[m->mscb[join].ndus++] = j;
    }
    for (u32 g = 0; g < row->nwrgrps[zi]; g++) {
        const u32 cnt = row->wrgrp_ndus[zi][g];
        if (cnt > ZN_MSCBS_PER_WRGRP) {
            ZLOG(z, "Static dumap table has invalid number of DUs(wrgnum=%d, cnt=%d, max=%d)", g,
                 cnt, ZN_MSCBS_PER_WRGRP);
            return -EINVAL;
        }
        dumap_wrgrp *w = &m->wrgrp[g];
        for (u32 i = 0; i < cnt; i++) {
            const u32 du = row->wrgrp[zi][g][i];
            if (du >= n) return -EINVAL;
            w->du[w->ndus++] = du;
            m->du[du].wrgrp = g;
        }
        // Each group under the controller of its own first DU.
        w->ctl = cnt ? m->du[w->du[0]].ctl : -1;
    }
    m->nwrgrps = row->nwrgrps[zi];
    return 0;
}

// Builds the map from geometry in two stages: first each MCB collects mbi channels of one
// controller, then the DUs are dealt over MCBs, subchannels and ways. Sizes are checked against
// the tables before the map is written. The map must come in zeroed, with wr_sram_left already
// set.
int computed_map(sch_zone *z, const zone_card *c, const dumap_chan *chans, u32 nchans,
                 dumap_zone *m)
{
    const u32 mbi = (u32)z->mbi;
    // A metachannel is one channel of one board. Six boards with two channels make 12, and an mbi
    // of 4 then gives 3 MCBs; a remainder would leave channels that fill no MCB.
    const u32 mchs = (u32)hweight64(z->db_mask) * c->channels;
    if (mchs % mbi) {
        ZLOG(z, "MCB needs metachannels to be a factor of mbi(%d), but found %d mchs", z->mbi,
             mchs);
        return -EINVAL;
    }
    const u32 nmcbs = mchs / mbi;
    if (!nmcbs || !c->du_ways) return -EINVAL;
    // Subchannels per MCB. With 12 DUs, one way and 3 MCBs this is 4, and each subchannel of an
    // MCB becomes one MSCB.
    const u32 s = (u32)z->ndus / c->du_ways / nmcbs;
    const u32 wp = c->write_page_size * (c->dp ? 2 : 1);
    u32 g = c->du_ways * s;
    // Write groups do not share write SRAM, so the groups of an MCB are limited by the pages that
    // fit. With 4 subchannels, 16 KiB left and 8 KiB pages, g drops from 4 to 2 and each group
    // takes two subchannels.
    if (m->wr_sram_left / wp < g) g = m->wr_sram_left / wp;
    // A write group is a run of subchannels: there are never more runs than
    // subchannels.
    if (g > s) g = s;
    // Zero values must be caught before the division by g below, and the upper limits before the
    // fixed tables are filled.
    if (!s || !g || s > ZN_MAX_SUBCH || nmcbs > ZN_MAX_MCBS || s * nmcbs > ZN_MAX_MSCBS ||
        g * nmcbs > ZN_MAX_WRGRPS || (u32)z->ndus > ZN_MAX_DUS) {
        ZLOG(z, "Zone layout exceeds its tables(dus=%d, mscbs=%u, wrgrps=%u, max=%d)", z->ndus,
             s * nmcbs, g * nmcbs, ZN_MAX_DUS);
        return -EINVAL;
    }
    // The quotient rounds down and the last group takes what is left over. With 4 subchannels and
    // 3 groups, q is 1 and subchannels 0 to 3 go to groups 0, 1, 2 and 2.
    const u32 q = s / g;
    if (q > ZN_MSCBS_PER_WRGRP) {
        ZLOG(z, "Invalid number of mscb in wrgrp(cnt=%d, max=%d)", q, ZN_MSCBS_PER_WRGRP);
        return -EINVAL;
    }
    m->nmcbs = nmcbs;
    m->subch_per_mcb = s;
    m->dus_per_mcb = c->du_ways * s;
    m->nmscbs = s * nmcbs;
    m->wrgrps_per_mcb = g;
    m->nwrgrps = g * nmcbs;
    m->ndus = (u32)z->ndus;

    // MCBs.
    u64 unused = nchans >= 64 ? ~0ull : (1ull << nchans) - 1;
    // The controller tried first moves on by one with each MCB, so two controllers take turns as
    // long as both have channels to give.
    u32 rot = 0;
    for (u32 t = 0; t < nmcbs; t++) {
        dumap_mcb *b = &m->mcb[t];
        if (!unused) return -ENOMEM;
        bool done = false;
        for (u32 ci = 0; ci < c->nctrlrs && !done; ci++) {
            const u32 ctl = (rot + ci) % c->nctrlrs;
            u64 took = 0;
            b->ncols = 0;
            b->db_map = b->slice_mask = 0;
            // The first pass takes at most one channel per board, which spreads the MCB over
            // boards. The second pass admits a board again, and runs only if columns are still
            // open.
            for (int pass = 0; pass < 2 && b->ncols < mbi; pass++) {
                // The first pass may have taken the last free entry without filling the MCB, and
                // the bit scan below is undefined for 0.
                if (!unused) return zone_stop(z, "mch index is 0");
                u64 looked = 0;
                u32 i = (u32)__builtin_ctzll(unused);
                while (b->ncols < mbi) {
                    // Past the end, the scan returns to the lowest entry not yet looked at in this
                    // pass. Each entry is thus examined once, and the pass ends when none is left.
                    if (i >= nchans) {
                        const u64 left = ~looked & (nchans >= 64 ? ~0ull : (1ull << nchans) - 1);
                        if (!left) break;
                        i = (u32)__builtin_ctzll(left);
                    }
                    if (looked & (1ull << i)) {
                        i++;
                        continue;
                    }
                    looked |= 1ull << i;
                    const dumap_chan &e = chans[i];
                    // An entry qualifies if it is free, belongs to the controller being tried and
                    // sits on a board of this zone. An MCB therefore does not span controllers.
                    if ((unused & (1ull << i)) && e.ctl == ctl && (z->db_mask & (1ull << e.db)) &&
                        (pass || !(b->db_map & (1ull << e.db)))) {
                        b->col[b->ncols++] = e;
                        b->db_map |= 1ull << e.db;
                        b->slice_mask |=
                            (1ull << c->db_slices[e.db][0]) | (1ull << c->db_slices[e.db][1]);
                        unused &= ~(1ull << i);
                        took |= 1ull << i;
                        // The next entry is skipped after a hit, leaving it for a later MCB or for
                        // the return scan. With 8 boards on one channel and an mbi of 4, the first
                        // MCB gets entries 0, 2, 4, 6 and the second 1, 3, 5, 7.
                        i += 2;
                    } else {
                        i++;
                    }
                }
            }
            if (b->ncols == mbi) {
                b->ctl = (s32)ctl;
                done = true;
            } else {
                // What a controller could not complete stays for the next.
                unused |= took;
            }
        }
        if (!done) {
            ZLOG(z, "MCB:%d initailization failed.", t);
            return -ENOMEM;
        }
        rot = (rot + 1) % c->nctrlrs;
        for (u32 sc = 0; sc < s; sc++)
            b->wrgrp[sc] = t * g + (sc / q < g ? sc / q : g - 1);
    }

    u32 order[ZN_MAX_SUBCH];
    zone_subch_order(s, order);
    for (u32 k = 0; k < (u32)z->ndus; k++) {
        // The MCB changes with each DU, the subchannel once all MCBs had a turn, and the way after
        // nmscbs DUs. With 2 MCBs of 4 subchannels, DU 5 is MCB 1, subchannel order[2] = 1. With
        // two ways, DU 8 returns to MCB 0, subchannel 0, on way 1.
        const u32 t = k % nmcbs;
        const u32 sc = order[(k / nmcbs) % s];
        const u32 way = k / m->nmscbs;
        dumap_mcb *b = &m->mcb[t];
        dumap_du *d = &m->du[k];
        for (u32 col = 0; col < mbi; col++)
            d->col[col] = {b->col[col].db, b->col[col].db_in_ctl, b->col[col].channel, sc, way, 0};
        d->wrgrp = b->wrgrp[sc];
        d->ctl = -1; // recorded by the static map only
        // MSCBs are numbered by subchannel within their MCB, not by DU. The DUs of different ways
        // on the same subchannel meet here, so an MSCB holds one DU per way.
        dumap_mscb *ms = &m->mscb[t * s + sc];
        ms->ctl = b->ctl;
        if (ms->ndus >= ZN_DUS_PER_MSCB) return -EINVAL;
        ms->du[ms->ndus++] = k;
        dumap_wrgrp *w = &m->wrgrp[d->wrgrp];
        if (w->ndus >= ZN_DUS_PER_WRGRP) return -EINVAL;
        w->du[w->ndus++] = k;
        w->ctl = b->ctl;
    }
    return 0;
}

// Gives each DU column the lowest fitting write SRAM block on its board and channel. Three tables
// share one allocation: used holds blocks of earlier groups, taken those of the current DU, and
// cnt how often the current group uses a block. DUs of one group may share a block, but columns of
// one DU and different groups may not. Errors go through rc so the tables are freed at the single
// exit.
int assign_wr_sram(sch_zone *z, const zone_card *c, dumap_zone *m)
{
    const size_t n = ZN_MAX_DBS * ZN_MAX_CHANS * ZN_SRAM_BLKS;
    u8 *scratch = (u8 *)kzalloc(3 * n, GFP_KERNEL);
    if (!scratch) {
        ZLOG(z, "Memory allocation for %lu bytes failed wrsram init ctx.", (unsigned long)(3 * n));
        return -ENOMEM;
    }
    u8(*used)[ZN_MAX_CHANS][ZN_SRAM_BLKS] = (u8(*)[ZN_MAX_CHANS][ZN_SRAM_BLKS])scratch;
    u8(*taken)[ZN_MAX_CHANS][ZN_SRAM_BLKS] = (u8(*)[ZN_MAX_CHANS][ZN_SRAM_BLKS])(scratch + n);
    u8(*cnt)[ZN_MAX_CHANS][ZN_SRAM_BLKS] = (u8(*)[ZN_MAX_CHANS][ZN_SRAM_BLKS])(scratch + 2 * n);
    // Data protection takes two adjacent blocks per column. All runs then start at an even block,
    // so testing only the first block of a pair is enough.
    const u32 run = c->dp ? 2 : 1;
    int rc = 0;
    for (u32 g = 0; g < m->nwrgrps && !rc; g++) {
        const dumap_wrgrp *w = &m->wrgrp[g];
        // With three channels and more than two DUs in the group, the first pass wants a block the
        // group has not used and the second allows one used once. Take two slots and group 0 of
        // the 18-package map: on board 0, channel 0, DU 0 gets blocks 0 and 1, DU 6 shares 0 and
        // DU 12 shares 1. Without this, DU 12 would also land on block 0.
        const int passes = (c->channels == 3 && w->ndus > 2) ? 2 : 1;
        for (u32 i = 0; i < w->ndus && !rc; i++) {
            dumap_du *d = &m->du[w->du[i]];
            for (s32 col = 0; col < z->mbi && !rc; col++) {
                const u32 msl = d->col[col].msl, ch = d->col[col].channel;
                if (msl >= ZN_MAX_DBS || ch >= ZN_MAX_CHANS) {
                    char why[128];
                    snprintf(why, sizeof(why),
                             "%s(): Invalid SRAM descriptor accessed(msl=%d, ch=%d, sram_blk=%d",
                             "populate_mdb_wr_sram", msl, ch, 0);
                    rc = zone_stop(z, why);
                    break;
                }
                s32 found = -1;
                for (int p = 0; p < passes && found < 0; p++)
                    for (u32 b = 0; b < z->wr_sram_slots; b++) {
                        if (b >= ZN_SRAM_BLKS) break;
                        if (used[msl][ch][b] || taken[msl][ch][b]) continue;
                        if (passes == 2 && cnt[msl][ch][b] > (u8)p) continue;
                        found = (s32)b;
                        break;
                    }
                if (found < 0 || (u32)found + run > z->wr_sram_slots ||
                    (u32)found + run > ZN_SRAM_BLKS) {
                    ZLOG(z, "No free WR Sram blk found.");
                    rc = -EINVAL;
                    break;
                }
                for (u32 r = 0; r < run; r++) {
                    taken[msl][ch][found + r] = 1;
                    cnt[msl][ch][found + r]++;
                }
                d->col[col].wr_sram_blk = (u32)found;
            }
            // Clearing this after each DU is what lets the next DU of the group reuse the same
            // blocks.
            memset(taken, 0, n);
        }
        // Only now do the group's blocks become unavailable to later groups. Marking them earlier
        // would stop the group's own DUs from sharing.
        for (size_t k = 0; k < n; k++)
            if (scratch[2 * n + k]) scratch[k] = 1;
        memset(cnt, 0, n);
    }
    kfree(scratch);
    return rc;
}

void init_one_mscb_state(sch_zone *z, const zone_card *c, const dumap_zone *m, u32 k)
{
    zone_mscb_state *ms = &z->mscb[k];
    const dumap_mscb *src = &m->mscb[k];
    ms->index = k;
    ms->ctl = src->ctl;
    ms->ndus = src->ndus;
    for (u32 i = 0; i < src->ndus; i++) {
        ms->du[i] = src->du[i];
        // These two reverse tables are what lbn2pbn and pbn2lbn look up, so conversions need this
        // step done for all MSCBs first.
        z->du_mscb[src->du[i]] = (u8)k;
        z->du_in_mscb[src->du[i]] = (u8)i;
    }
    ms->missing_lmask = 0;
    ms->user_missing_lmask = 0;
    // The semaphores are set up before the return for an empty MSCB, so they are valid there as
    // well.
    sema_init(&ms->set_sem, 1);
    sema_init(&ms->scan_sem, 1);
    if (!src->ndus) return;
    const dumap_du *d = &m->du[src->du[0]];
    // This works out to one read page in either case, and is the distance between the two buffers
    // of a doubled slot.
    const u32 unit = get_rd_sram_per_sch(z) / (z->rps <= 1024 ? 2 : 1);
    ms->rd_sram_overlap = z->rps <= 1024;
    for (s32 col = 0; col < z->mbi; col++) {
        const dumap_col &cl = d->col[col];
        // A position outside the table counts as having no good slices, so both of its slices are
        // reported missing.
        const u64 good = cl.channel < ZN_MAX_CHANS && cl.subchannel < ZN_MAX_SUBCH
                             ? c->good_slices[cl.channel][cl.subchannel]
                             : 0;
        for (u32 h = 0; h < 2; h++) {
            const u32 slice = c->db_slices[cl.msl][h];
            if (slice < 64 && (good & (1ull << slice))) continue;
            // Each column owns two bits, one per slice of its board: column 1 with its second
            // slice missing sets bit 3.
            ms->missing_lmask |= 1u << (2 * col + h);
            FMM_LOG(z->dbg, 3, 'E', 0x10,
                    "SN %s: CRITICAL. Cannot access some flash chips (detail: addr %d, %d, %d, "
                    "%d). Capture diagnostic information using ncx-diags utility. Then, replace "
                    "this card.",
                    c->serial ? c->serial : "", k, slice, cl.channel, cl.subchannel);
        }
        // One slot per subchannel in a column's read SRAM.
        const u32 off = z->rd_sram_base + cl.subchannel * get_rd_sram_per_sch(z);
        // With 512-byte read pages and a base of 0, subchannel 3 gets offset 3072, and its second
        // buffer follows at 3584.
        ms->rd_sram_off[col][0] = off;
        ms->rd_sram_page[col][0] = zone_sram_page(c, off);
        if (ms->rd_sram_overlap) {
            ms->rd_sram_off[col][1] = off + unit;
            ms->rd_sram_page[col][1] = zone_sram_page(c, off + unit);
        }
    }
}
} // namespace

namespace
{
// Where the read units of a write page beyond its data sectors lie. A read
// page of more than 512 bytes leaves none (the count would go below 0).
int zone_read_units(sch_zone *z, const zone_card *c)
{
    z->ru_n = z->ru_m = 0;
    memset(z->ru_ctr, 0, sizeof(z->ru_ctr));
    const s32 n = (s32)(c->write_page_size >> z->rps_shift) - z->data_sectors;
    if (n <= 0) return 0;
    const u32 bi = 2 * (u32)z->mbi;
    const u32 bi_shift = ilog2_u64(bi);
    const u32 m = ((u32)n + bi - 1) / bi * bi >> bi_shift;
    // Beyond the table or its four slot counters the units have no place.
    if (n > ZN_READ_UNITS || m > ZN_READ_UNIT_SLOTS) {
        ZLOG(z, "Zone layout exceeds its tables(read units=%d, per slot=%u, max=%d)", n, m,
             ZN_READ_UNITS);
        return -EINVAL;
    }
    z->ru_n = (u8)n;
    z->ru_m = (u8)m;
    const u32 rb_shift = ilog2_u64(z->read_block_size);
    // The b values must all be known before the loops below, as a leading unit reads the b of an
    // owner further up the table.
    for (s32 k = 0; k < n; k++)
        z->ru[k].b = (u32)k << rb_shift;
    const u32 r = (u32)n - m;
    for (u32 k = 0; k < r; k++) {
        const u32 p = k / (bi - 1), e = k % (bi - 1);
        z->ru[k].a = ((e / 2) << z->rps_shift) * 2 + z->ru[r + p].b + 16 * (e % 2);
        z->ru_ctr[p]++;
    }
    // With 512-byte read pages, a bi of 4 and n = 2, m is 1 and read blocks are 2048 bytes. Unit 0
    // gets a = 2048 from its owner's b, and unit 1, finding a count of 1, gets 2048 + 16 = 2064.
    for (u32 k = r; k < (u32)n; k++) {
        const u32 cn = z->ru_ctr[k - r];
        z->ru[k].a = ((cn / 2) << z->rps_shift) * 2 + z->ru[k].b + 16 * (cn % 2);
    }
    return 0;
}

// The zone's boards on each controller read pages of the zone's size.
int zone_config_rps(sch_zone *z, const zone_card *c)
{
    for (u32 k = 0; k < c->nctrlrs; k++) {
        if (!c->ctl[k].handle) continue;
        u32 rps[PORT_MAX_META_SLICES] = {};
        u64 mask = 0;
        for (u32 d = 0; d < ZN_MAX_DBS; d++)
            if ((z->db_mask & c->ctl[k].db_mask & (1ull << d)) &&
                d - c->ctl[k].first_db < PORT_MAX_META_SLICES) {
                // The array and mask use the controller's own board numbers: with first_db 3,
                // board 4 fills entry 1. Boards of other zones stay out of the mask, and a
                // controller with none of this zone's boards is not called.
                rps[d - c->ctl[k].first_db] = z->rps;
                mask |= 1ull << (d - c->ctl[k].first_db);
            }
        if (!mask) continue;
        if (tsr_nand_config_rps(c->ctl[k].handle, rps, mask)) {
            ZLOG(z, "Configuration of RPS value %d failed for zone %d.", z->rps, z->zone_index);
            return -EINVAL;
        }
    }
    return 0;
}

void zone_set_staggering(const zone_card *c, const dumap_zone *m)
{
    for (u32 t = 0; t < m->nmcbs; t++) {
        const dumap_mcb *b = &m->mcb[t];
        if (b->ctl < 0 || !c->ctl[b->ctl].handle) continue;
        stagger_list l{};
        for (u32 i = 0; i < b->ncols && i < OSP_STAGGER_MAX; i++)
            l.entry[l.count++] = {b->col[i].db_in_ctl, b->col[i].channel};
        tsr_nand_enable_staggering(c->ctl[b->ctl].handle, &l);
    }
}
} // namespace

namespace
{
int zone_layout_undo(sch_zone *z, int rc)
{
    zone_layout_cleanup(z);
    return rc;
}
} // namespace

// Sets up the zone in a fixed order: geometry, debug object, conversion state, SRAM budget, map,
// then what derives from the map. The zone keeps pointers to c and m, so both must outlive it.
// z->l2p must be null on entry because an early failure already runs the cleanup. A rowmap selects
// the static table; otherwise chans and nchans feed the computed map.
int zone_layout_init(sch_zone *z, const zone_card *c, u32 zone_index, u32 slot,
                     const char *drive_name, const zone_fmt *f, const mapping_row_map *rowmap,
                     const dumap_chan *chans, u32 nchans, dumap_zone *m)
{
    z->card = c;
    z->map = m;
    // The cleanup walks all the counters even if set-up stops before they are initialised, so
    // their pointers must hold a known value from the start.
    for (mp_ctr &r : z->req_ctrs)
        r.slots = nullptr;
    z->zone_index = zone_index;
    z->slot = slot;
    snprintf(z->name, sizeof(z->name), "%s%u", drive_name, zone_index);
    if (!f->slice_mask) {
        ZLOG(z, "Invalid slicemask, zone slicemask=0x%llx, zone bi=%d",
             (unsigned long long)f->slice_mask, f->bi);
        return -EINVAL;
    }
    // The powers of 2 are needed because rps_shift and eb_rps_shift replace divisions, and a read
    // page larger than a write page would leave no whole read page in it.
    if (f->bi < 2 || f->bi / 2 > ZN_MAX_COLS || !pow2(f->rps) || !pow2(c->write_page_size) ||
        !pow2(c->erase_block_size) || f->rps > c->write_page_size) {
        ZLOG(z, "Invalid zone geometry(bi=%d, rps=%u).", f->bi, f->rps);
        return -EINVAL;
    }
    z->rps = f->rps;
    z->rps_shift = ilog2_u64(f->rps);
    // Turns erase blocks into read pages: 4 MiB blocks and 512-byte pages give 22 - 9 = 13, or
    // 8192 pages per block.
    z->eb_rps_shift = ilog2_u64(c->erase_block_size) - z->rps_shift;

    // The zone's own feature and its ring of log lines.
    {
        char fname[32];
        snprintf(fname, sizeof(fname), "%s%s%u", "ncxsch", drive_name, zone_index);
        ncxcommon::debugctrl *own = nullptr;
        int rc = ncxcommon::fmmdebug_register_impl(
            fname, 14, -1, (int)(3 * c->drive + zone_index + 1), &own, FMM_REVISION, c->dbg_name);
        if (rc) {
            ZLOG(z, "Failed to register FMMDBBG object for %s, zone %d, err=%d", fname,
                 zone_index + 1, rc);
            return rc;
        }
        // From here on the zone owns something, so failures must go through zone_layout_undo or
        // the fail label instead of returning directly.
        z->dbg = own;
        rc = ncxcommon::fmmdebug_init_dbuf_with_line_sz(own, (int)ZN_DBUF_SIZE, ZN_DBUF_LINE);
        if (rc) {
            ZLOG(z, "failed while allocating %u bytes for dbuf.", ZN_DBUF_SIZE);
            return zone_layout_undo(z, rc);
        }
    }

    // Fill.
    z->slice_mask = f->slice_mask;
    z->db_mask = 0;
    for (u32 d = 0; d < c->ndbs; d++) {
        const u32 a = c->db_slices[d][0], b = c->db_slices[d][1];
        // A board belongs to the zone only if both of its slices do; a half-covered board adds
        // nothing to db_mask, though its slice still counts in the size below.
        if (a < 64 && b < 64 && (f->slice_mask & (1ull << a)) && (f->slice_mask & (1ull << b)))
            z->db_mask |= 1ull << d;
    }
    const u32 slices = (u32)hweight64(f->slice_mask);
    z->start = (u64)__builtin_ctzll(f->slice_mask) * c->slice_size;
    z->size = (u64)slices * c->slice_size;
    z->missing_slice_mask = f->missing_slices;
    z->cap_mask = 0;
    if (c->flags & 0x4) z->cap_mask |= 1;
    if (c->flags & 0x8) z->cap_mask |= 2;
    if (c->flags & 0x20) z->cap_mask |= parallel_sp_wr ? 0x60 : 0x20;
    if (c->flags & 0x800) z->cap_mask |= 0x800;
    if (c->flags & 0x1000) z->cap_mask |= 0x1000;
    z->user_cap_mask = 0;
    z->data_sectors = (s32)(c->write_page_size / 512) - (s32)c->reserved_sectors;
    z->mbi = (s32)(f->bi / 2);
    z->fmt_ok = f->fmt_ok;
    z->phys_ok = f->phys_ok;
    z->sector_size = 512;
    // One read page from each of the 2 * mbi slices. The product has to be a power of 2 or
    // lbn2pbn_init refuses it, which rules out an mbi of 3.
    z->read_block_size = (u64)z->mbi * 2 * f->rps;
    // With an mbi of 2 and 8192-byte pages a write block is 32768 bytes; at 15 data sectors per
    // page, 30720 of them are data.
    z->write_block_size = (u64)z->mbi * 2 * c->write_page_size;
    // The data of a write block: its pages less their reserved sectors.
    // (The block less the read block times the data sectors would be
    // negative with 1 KiB read pages.)
    z->data_write_block_size = (u64)z->mbi * 2 * 512 * (u64)z->data_sectors;
    z->erase_block_size = (u64)z->mbi * 2 * c->erase_block_size;
    z->eb_shift = ilog2_u64(z->erase_block_size);
    z->degraded = 0;
    // One DU takes one way of one subchannel on mbi metachannels. Six boards, 2 channels, 4
    // subchannels, one way and an mbi of 4 give 12.
    z->ndus =
        (s32)((u32)hweight64(z->db_mask) * c->channels * c->subchannels * c->du_ways / (u32)z->mbi);

    // Needs db_mask and rps from above, as it tells each controller the read page size of this
    // zone's boards.
    int rc = zone_config_rps(z, c);
    if (rc) return zone_layout_undo(z, rc);
    if (eb_per_schan) {
        if (!pow2((u64)eb_per_schan)) {
            ZLOG(z, "eb_per_schan %lld is not a power of 2", (long long)eb_per_schan);
            return zone_layout_undo(z, -EINVAL);
        }
        if (start_eb < 0 || start_eb + eb_per_schan > (s64)c->eb_per_schan) {
            ZLOG(z,
                 "(start_eb %lld + eb_per_schan %lld) exceeds the total eraseblocks in a "
                 "subchannel (%u)",
                 (long long)start_eb, (long long)eb_per_schan, c->eb_per_schan);
            return zone_layout_undo(z, -EINVAL);
        }
        // Scales each slice by the share of erase blocks in use: 1024 of 2048 halves it.
        // Multiplying before dividing avoids losing the fraction.
        z->size = (u64)slices * ((u64)eb_per_schan * c->slice_size / c->eb_per_schan);
    }

    lbn2pbn_params lp;
    lp.ndus = (u32)z->ndus;
    lp.du_size = eb_per_schan
                     ? (u64)c->erase_block_size * 2 * z->mbi * (u64)eb_per_schan
                     : c->slice_size / c->channels / c->subchannels / c->du_ways * 2 * (u64)z->mbi;
    lp.rb_size = (u32)z->read_block_size;
    // In read blocks, not bytes. A read block takes one page from each slice, so an erase block
    // holds as many read blocks as pages: a start_eb of 2 with a shift of 13 gives 16384.
    lp.start = (u64)start_eb << z->eb_rps_shift;
    rc = lbn2pbn_init(&lp, &z->l2p, z->dbg);
    if (rc) {
        ZLOG(z, "Initialization of LBN to PBN conversion state failed for zone %d with error %d.",
             slot, rc);
        return zone_layout_undo(z, rc);
    }

    // SRAM budget.
    memset(m, 0, sizeof(*m));
    u32 rd = get_rd_sram_per_sch(z) * c->subchannels;
    // The read area is rounded up to whole write pages so that the write slots behind it start on
    // a page boundary: 4096 bytes become 8192 with 8 KiB pages.
    if (!c->is_v2) rd = (rd + c->write_page_size - 1) / c->write_page_size * c->write_page_size;
    const u32 avail = c->sram_block_size * c->sram_blocks_per_channel;
    // At least one write page, or two under data protection, must fit beside the read buffers.
    // This also keeps the subtraction for wr_sram_left from wrapping.
    const u32 need = rd + c->write_page_size * (c->dp ? 2 : 1);
    if (avail < need) {
        ZLOG(z, "SCH Init failed due to insufficient SRAM(Bytes needed=%u Bytes avail=%u).", need,
             avail);
        rc = -ENOMEM;
        goto fail;
    }
    m->wr_sram_left = avail - rd;
    m->wr_sram_v2 = c->is_v2 ? m->wr_sram_left : 0;
    m->rd_sram = c->is_v2 ? 0 : rd;
    // v2 controllers keep the write SRAM from 0 and the read SRAM behind it;
    // the others the read SRAM first.
    z->rd_sram_base = m->wr_sram_v2;

    rc = rowmap ? static_map(z, c, rowmap, m) : computed_map(z, c, chans, nchans, m);
    if (rc) goto fail;
    // The conversion never names a DU the map lacks.
    if ((u32)z->ndus < z->l2p->ndus) z->l2p->ndus = (u32)z->ndus;
    for (u32 k = 0; k < m->nmscbs; k++) {
        const dumap_mscb *ms = &m->mscb[k];
        if (!ms->ndus) continue;
        // An MSCB is listed under the write group of its first DU. The check that follows also
        // catches a last group that took leftover subchannels in computed_map.
        dumap_wrgrp *w = &m->wrgrp[m->du[ms->du[0]].wrgrp];
        if (w->nmscbs >= ZN_MSCBS_PER_WRGRP) {
            ZLOG(z, "Invalid number of mscb in wrgrp(cnt=%d, max=%d)", w->nmscbs + 1,
                 ZN_MSCBS_PER_WRGRP);
            rc = -EINVAL;
            goto fail;
        }
        w->mscb[w->nmscbs++] = k;
    }
    z->nmscbs = m->nmscbs;
    z->nwrgrps = m->nwrgrps;
    // Must be set before assign_wr_sram, which takes it as the upper bound of its search.
    z->wr_sram_slots = m->wr_sram_left / c->write_page_size;

    rc = assign_wr_sram(z, c, m);
    if (rc) goto fail;
    z->need_reconstruct = (z->slice_mask & c->reconstruct_mask) != 0;
    for (u32 k = 0; k < m->nmscbs; k++) {
        init_one_mscb_state(z, c, m, k);
        if (z->mscb[k].missing_lmask) z->degraded = 1;
    }

    // Staggering of every MCB's columns (a static map has no MCBs).
    zone_set_staggering(c, m);

    // Capability bits of the map.
    if (c->is_v2) {
        z->cap_mask |= 4;
    } else {
        // The bit is granted when each MCB has exactly as many slices in the zone as boards. A
        // static map has no MCBs, so the loop does not run and the bit is set.
        bool one_per_board = true;
        for (u32 t = 0; t < m->nmcbs; t++)
            if (hweight64(m->mcb[t].slice_mask & z->slice_mask) != hweight64(m->mcb[t].db_map))
                one_per_board = false;
        if (one_per_board) z->cap_mask |= 4;
    }
    if (c->is_v2 && c->nctrlrs == 2) {
        // Counts DUs per controller. The bit needs DUs on the second controller and at least as
        // many on the first: 8 and 8 set it, 6 and 8 or 8 and 0 do not.
        u32 on[2] = {0, 0};
        for (u32 k = 0; k < m->nmscbs; k++)
            if (m->mscb[k].ctl == 0 || m->mscb[k].ctl == 1) on[m->mscb[k].ctl] += m->mscb[k].ndus;
        if (on[1] && on[0] >= on[1]) z->cap_mask |= 0x100;
    }
    rc = zone_read_units(z, c);
    if (rc) goto fail;
    // The drive's zone set-up switches it on (do_esr_enable) when allowed.
    z->esr_off = !enable_esr || (z->slice_mask & c->esr_excluded) || sim_hw_noewt_dw_err;
    for (mp_ctr &r : z->req_ctrs)
        if ((rc = mp_ctr_init_ctrs(&r))) goto fail;
    // Missing chips were already logged one by one; this summary for the zone is held back unless
    // both its format and physical state are good.
    if (z->degraded && z->fmt_ok && z->phys_ok)
        FMM_LOG(z->dbg, 3, 'E', 0x10,
                "SN %s: CRITICAL. Cannot access some flash chips (detail: z%s). Capture "
                "diagnostic information using ncx-diags utility. Then, replace this card.",
                c->serial ? c->serial : "", z->name);
    z->last_state = 0;
    return 0;
fail:
    zone_layout_cleanup(z);
    return rc;
}

// Releases what zone_layout_init acquired, complete or partial. The debug object goes last, and
// callers must log their error beforehand because z->dbg is null afterwards. The card and the map
// are left to their owner.
void zone_layout_cleanup(sch_zone *z)
{
    for (mp_ctr &r : z->req_ctrs)
        mp_ctr_cleanup_ctrs(&r);
    lbn2pbn_cleanup(z->l2p);
    z->l2p = nullptr;
    if (z->dbg) {
        ncxcommon::fmmdebug_deinit_dbuf(z->dbg);
        ncxcommon::fmmdebug_unregister(z->dbg);
        z->dbg = nullptr;
    }
}

// ---- the 18-package map

namespace
{
// The table spreads 6 boards, 3 channels and 4 subchannels, 72 positions in all, over 18 DUs of
// four columns without using one twice. Each DU stays on one channel and three boards, so one
// board serves two of its columns. Even DUs use boards 0 to 2, odd ones 3 to 5. A zone needs an
// mbi of 4 to read all the columns.
mapping_row_map build_18pkg()
{
    static const u8 cols[18][4][3] = {
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 3}}, {{3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {3, 0, 3}},
        {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {0, 1, 3}}, {{3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {3, 1, 3}},
        {{0, 2, 0}, {1, 2, 0}, {2, 2, 0}, {0, 2, 3}}, {{3, 2, 0}, {4, 2, 0}, {5, 2, 0}, {3, 2, 3}},
        {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {1, 0, 3}}, {{3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {4, 0, 3}},
        {{0, 1, 1}, {1, 1, 1}, {1, 1, 3}, {2, 1, 1}}, {{3, 1, 1}, {4, 1, 1}, {4, 1, 3}, {5, 1, 1}},
        {{0, 2, 1}, {1, 2, 1}, {1, 2, 3}, {2, 2, 1}}, {{3, 2, 1}, {4, 2, 1}, {4, 2, 3}, {5, 2, 1}},
        {{0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {2, 0, 3}}, {{3, 0, 2}, {4, 0, 2}, {5, 0, 2}, {5, 0, 3}},
        {{0, 1, 2}, {1, 1, 2}, {2, 1, 2}, {2, 1, 3}}, {{3, 1, 2}, {4, 1, 2}, {5, 1, 2}, {5, 1, 3}},
        {{0, 2, 2}, {1, 2, 2}, {2, 2, 2}, {2, 2, 3}}, {{3, 2, 2}, {4, 2, 2}, {5, 2, 2}, {5, 2, 3}},
    };
    mapping_row_map r{};
    // Only zone 0 is described; the other zones keep a count of 0 from the initialiser.
    r.ndus[0] = 18;
    for (u32 j = 0; j < 18; j++)
        for (u32 k = 0; k < 4; k++)
            r.du[0][j][k] = {cols[j][k][0], cols[j][k][1], cols[j][k][2], 0};
    // DUs six apart share their channel and board triple, so each group covers one channel of
    // three boards: group 0 holds DUs 0, 6 and 12, all on channel 0 of boards 0 to 2.
    for (u32 g = 0; g < 6; g++) {
        r.wrgrp[0][g][0] = g;
        r.wrgrp[0][g][1] = g + 6;
        r.wrgrp[0][g][2] = g + 12;
        r.wrgrp_ndus[0][g] = 3;
    }
    r.nwrgrps[0] = 6;
    return r;
}
} // namespace

const mapping_row_map *static_map_18pkg()
{
    // Built once, on the first call, and kept for the life of the program, so callers may hold the
    // pointer and must not free it.
    static const mapping_row_map row = build_18pkg();
    return &row;
}

} // namespace ncxv2
