// The drive's diagnostics statistics: the per-DU operation statistics
// collated per slice position and flash DB, with the bad-block,
// program/erase and device-monitor figures and the device counters.
#include <cstring>

#include "fmm_log.h"
#include "ncx_power_on.h"
#include "ndm_mgmt_v2.h"
#include "plat/clock.h"
#include "port_services.h"

namespace ncxv2
{

// Turns the raw per-column counters kept while operations are issued into the figures the
// management request and the registers show. diags_module_init fills the index map first, because
// collate_du uses it to sort each statistics index into reads, writes or erases, with -1 leaving
// an index out. diags_dev_init then attaches the per-DU arrays to the drive. diags_get_stats sums
// the DUs into a scratch area shared across calls, adds a second area to it, and lays the record
// out together with block, wear, throttle and zone data. ndm_get_hw_status stands apart: it reads
// and clears the hardware counters of one DU.
s32 diags_stats_index_map[DIAGS_STATS_IDX];

// Has to run before any collation. Class 0 is a real class (reads), so a map still zero-filled
// would count every index as a read; hence -1 goes in everywhere before the collated indexes are
// set.
void diags_module_init(void)
{
    for (s32 &c : diags_stats_index_map)
        c = -1;
    diags_stats_index_map[0] = 0;    // Read
    for (u32 x : {3u, 4u, 12u, 13u}) // DW-Commit, Non-DW-WR and their double-plane forms
        diags_stats_index_map[x] = 1;
    diags_stats_index_map[5] = 2; // Erase
}

// Takes the DU count from dev->state.ndus, which must be final by now: ndus is the bound that
// counting and collation check DU numbers against. The state is attached to the drive last, so a
// failed allocation leaves dev->diags untouched and returns -ENOMEM.
int diags_dev_init(dev_instance *dev)
{
    diags_dev_state *s = (diags_dev_state *)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) return -ENOMEM;
    s->ndus = dev->state.ndus;
    // At least one element is requested, so a drive with no DUs still gets a real array and is not
    // mistaken for a failed allocation.
    s->du = (diags_du_stats *)kcalloc(s->ndus ? s->ndus : 1, sizeof(diags_du_stats), GFP_KERNEL);
    if (!s->du) {
        kfree(s);
        return -ENOMEM;
    }
    dev->diags = s;
    return 0;
}

// Can be called again, since the pointer is cleared. Counting threads use dev->diags without a
// lock, so they have to be stopped before this runs.
void diags_dev_cleanup(dev_instance *dev)
{
    if (!dev->diags) return;
    kfree(dev->diags->du);
    kfree(dev->diags);
    dev->diags = nullptr;
}

namespace
{
// The zone and its own DU index of a DU numbered across zones.
zone_desc *zone_of_du(dev_instance *dev, u32 du, u32 *local)
{
    // Subtracts the DU count of each zone passed until the number falls inside one. With zones of
    // 10 and 6 DUs, DU 12 gives zone 1 and local index 2, while DU 16 gives null.
    for (s32 i = 0; i < dev->zone_count; i++) {
        zone_desc *z = dev->zone_table[i];
        if (du < (u32)z->z.ndus) {
            *local = du;
            return z;
        }
        du -= (u32)z->z.ndus;
    }
    return nullptr;
}

u32 log2_of(u64 v)
{
    // Rounds down: 8 and 12 both give 3. Zero is handled apart because __builtin_clzll(0) is
    // undefined.
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

void add32(u8 *rec, u32 off, u32 v)
{
    // Accumulates in place, so the field must have been cleared beforehand; the sum wraps at 32
    // bits.
    ndm_mgmt_wr32(rec, off, ndm_mgmt_rd32(rec, off) + v);
}

u32 slices_per_db(const dev_instance *dev)
{
    // A zero or a value above 16 falls back to 16, so callers can divide by the result and 16 /
    // result is at least 1.
    const u32 s = dev->params.slices_per_db;
    return s && s <= 16 ? s : 16;
}
} // namespace

namespace
{
// Walks the collated statistics indexes of each column of DU `du` (numbered
// across zones) and hands `add` each slice that is not missing: (class, the
// slice, its column, operations, estimated cycles, bytes, the slice's ten
// counters).
template <class F> void collate_du(dev_instance *dev, u32 du, F &&add)
{
    diags_dev_state *ds = dev->diags;
    u32 local = 0;
    // `du` counts across the drive and indexes ds->du, while `local` indexes the zone's own map. A
    // number out of range ends the walk without a call to `add`.
    zone_desc *zd = ds && du < ds->ndus ? zone_of_du(dev, du, &local) : nullptr;
    if (!zd || local >= ZN_MAX_DUS) return;
    const sch_zone *z = &zd->z;
    const u32 cols = z->mbi > 0 && z->mbi <= ZN_MAX_COLS ? (u32)z->mbi : 0;
    // A DU's operation spans two slices a column: the zone's sizes shared
    // out over them.
    const u32 shift = log2_of(2ull * (cols ? cols : 1));
    // Bytes one operation moves on one slice. With 4 columns the shift is log2(8) = 3, so a read
    // block of 32768 bytes counts as 4096 per slice.
    const u64 op_size[DIAGS_CLASSES] = {z->read_block_size >> shift, z->write_block_size >> shift,
                                        z->erase_block_size >> shift};
    for (u32 x = 0; x < DIAGS_STATS_IDX; x++) {
        const s32 cls = diags_stats_index_map[x];
        if (cls < 0) continue;
        for (u32 c = 0; c < cols; c++) {
            const dumap_col &mc = zd->map->du[local].col[c];
            const diags_col_stats &cs = ds->du[du].col[c];
            // Besides skipping columns without a usable metaslice, this keeps channel and
            // subchannel below 4, the dimensions both collation buffers are indexed with.
            if (mc.msl >= PORT_MAX_META_SLICES || mc.channel >= 4 || mc.subchannel >= 4) continue;
            u64 g = cs.issued[x], bytes = op_size[cls];
            if (x >= 10) { // the double-plane indexes move twice as much
                g *= 2;
                bytes *= 2;
            }
            const u64 f = cs.samples[x];
            const u32 sl[2] = {dev->params.metaslice_slices[mc.msl].slice_a,
                               dev->params.metaslice_slices[mc.msl].slice_b};
            for (u32 h = 0; h < 2; h++) {
                // The bound comes first: a slice of 16 or more would index past the collation
                // area.
                if (sl[h] >= 16 || (z->missing_slice_mask >> sl[h] & 1)) continue;
                const u64 *sc = cs.slice_ctr[x][h];
                // Cycles are measured on samples and scaled up to the operations issued: 1000
                // operations, 10 samples and a sampled sum of 500 cycles give 1000 * 500 / 10 =
                // 50000. Multiplying before dividing keeps the precision, and no samples give 0.
                add((u32)cls, sl[h], mc, g, f ? g * sc[0] / f : 0, g * bytes, sc);
            }
        }
    }
}
} // namespace

// Adds to `scratch` without clearing it, so one area can gather many DUs; the caller zeroes it
// before the first one.
void diags_one_du_collate(dev_instance *dev, u32 du, u8 *scratch)
{
    static const u32 kept[6] = {6, 7, 1, 4, 5, 8}; // the sums' slice counters, in their order
    collate_du(dev, du,
               [&](u32 cls, u32 slice, const dumap_col &mc, u64 ops, u64 cycles, u64 bytes,
                   const u64 *sc) {
                   diags_sum *e = diags_entry(scratch, slice, mc.channel, mc.subchannel, cls);
                   e->v[DS_OPS] += ops;
                   e->v[DS_CYCLES] += cycles;
                   e->v[DS_BYTES] += bytes;
                   // Slot DS_C6 + k receives slice counter kept[k]: k = 2 puts counter 1 into
                   // DS_C1. The order of kept[] and of the DS_ enum must change together.
                   for (u32 k = 0; k < 6; k++)
                       e->v[DS_C6 + k] += sc[kept[k]];
               });
}

void diags_one_du_collate_by_die(dev_instance *dev, u32 du, u64 *buf)
{
    collate_du(dev, du,
               [&](u32 cls, u32 slice, const dumap_col &mc, u64 ops, u64 cycles, u64 bytes,
                   const u64 *sc) {
                   if (mc.way >= 4) return; // no room for it
                   // The channel is not part of the index, so columns that differ only in channel
                   // add up in one cell. Slice 1, subchannel 2, way 3, class 1 is cell ((1 * 4 +
                   // 2) * 4 + 3) * 3 + 1 = 82, at value 82 * 16 = 1312. The buffer needs 16 * 4 *
                   // 4 * 3 * 16 = 12288 values.
                   u64 *v = buf + (((slice * 4 + mc.subchannel) * 4 + mc.way) * 3 + cls) *
                                      DIAGS_BY_DIE_VALUES;
                   v[0] += ops;
                   v[1] += cycles;
                   v[2] += bytes;
                   // Starts at 3 because values 0 to 2 hold operations, cycles and bytes; slice
                   // counters 1 and 2 are therefore not shown here.
                   for (u32 k = 3; k < DIAGS_SLICE_CTRS; k++)
                       v[k] += sc[k];
               });
}

u32 diags_get_power_on_mins(dev_instance *dev)
{
    const diags_dev_state *s = dev->diags;
    return s ? ncx::power_on_mins(s->bringup_secs, s->power_on_mins) : 0;
}

// Fills two independent groups: the byte and zone counters if they were made, then the restored
// counts if the diagnostics state exists. A missing group stays zero.
void diags_get_dev_counters(dev_instance *dev, sch_diags *g)
{
    *g = {};
    const diags_dev_state *ds = dev->diags;
    if (dev->dev_ctrs_made) {
        g->user_rd_bytes = mp_ctr_get_val(&dev->dev_ctr[0]);
        g->user_wr_bytes = mp_ctr_get_val(&dev->dev_ctr[1]);
        static_assert(NDM_ZONE_STAT_SLOTS <= QF2_ZONES && NDM_ZONE_STAT_CTRS == 5);
        for (u32 z = 0; z < NDM_ZONE_STAT_SLOTS; z++) {
            const auto &zs = dev->zstats[z];
            g->zone[z].flash_rd = mp_ctr_get_val(&zs.ctr[0]);
            g->zone[z].flash_wr = mp_ctr_get_val(&zs.ctr[1]);
            g->zone[z].flash_er = mp_ctr_get_val(&zs.ctr[2]);
            g->zone[z].user_rd = mp_ctr_get_val(&zs.ctr[3]);
            g->zone[z].user_wr = mp_ctr_get_val(&zs.ctr[4]);
            g->zone[z].unrecov = (s32)__atomic_load_n(&zs.word[0], __ATOMIC_RELAXED);
            g->zone[z].recov = (s32)__atomic_load_n(&zs.word[1], __ATOMIC_RELAXED);
        }
    }
    if (!ds) return;
    const dev_events &ev = dev->events;
    g->power_on_mins = diags_get_power_on_mins(dev);
    g->power_cycles = ds->power_cycles;
    g->reboots = ds->reboots;
    // The restored figure and the events since are kept apart and joined only on reading, as for
    // config_runs and secure_erases below.
    g->temp_shutdowns =
        ds->temp_shutdowns + (u32)__atomic_load_n(&ev.temp_offline, __ATOMIC_RELAXED);
    g->unrecov_errors = (s32)__atomic_load_n(&ds->unrecov_errors, __ATOMIC_RELAXED);
    g->recov_errors = (s32)__atomic_load_n(&ds->recov_errors, __ATOMIC_RELAXED);
    g->config_runs =
        (s32)(ds->config_runs + (u32)__atomic_load_n(&ev.zone_reconfig, __ATOMIC_RELAXED));
    g->secure_erases =
        (s32)(ds->secure_erases + (u32)__atomic_load_n(&ev.zone_secure_erase, __ATOMIC_RELAXED));
    g->temp_throttle_at_init = ds->temp_throttle_at_init;
    g->pwr_throttle_at_init = ds->pwr_throttle_at_init;
}

int diags_get_stats(dev_instance *dev, u8 *rec)
{
    diags_dev_state *ds = dev->diags;
    // Area 0 is rebuilt by each call, so callers must not run at the same time. Area 1 has the
    // same layout and is only read here, its sums being added to the fresh ones.
    u8 *scratch = dev->diags_area[0], *base = dev->diags_area[1];
    memset(scratch, 0, NDM_DIAGS_AREA);
    memset(rec, 0, DIAGS_REC_LEN);
    // Without diagnostics state the caller gets a zeroed record and success.
    if (!ds) return 0;
    for (u32 du = 0; du < ds->ndus; du++)
        diags_one_du_collate(dev, du, scratch);

    const u32 spdb = slices_per_db(dev), ndbs = 16 / spdb;
    // Each DB has 32 entries per class, room for two slices of 16 channel and subchannel
    // positions, which is why k stops at 2.
    for (u32 c = 0; c < DIAGS_CLASSES; c++)
        for (u32 d = 0; d < ndbs; d++)
            for (u32 k = 0; k < spdb && k < 2; k++)
                for (u32 l = 0; l < 4; l++)
                    for (u32 m = 0; m < 4; m++) {
                        const u32 s = d * spdb + k;
                        const diags_sum *a = diags_entry(scratch, s, l, m, c);
                        const diags_sum *b = diags_entry(base, s, l, m, c);
                        // Classes are 16 DBs apart, however many the drive has. Class 1, DB 2, k
                        // 1, channel 3, subchannel 2 is entry (16 + 2) * 32 + 16 + 12 + 2 = 606,
                        // at byte 606 * 64 = 38784.
                        u8 *e = rec + ((c * 16 + d) * 32 + 16 * k + 4 * l + m) * DIAGS_ENTRY_LEN;
                        ndm_mgmt_wr64(e, 0, a->v[DS_OPS] + b->v[DS_OPS]);
                        ndm_mgmt_wr64(e, 8, a->v[DS_CYCLES] + b->v[DS_CYCLES]);
                        ndm_mgmt_wr64(e, 32, a->v[DS_BYTES] + b->v[DS_BYTES]);
                        for (u32 i = 0; i < 6; i++)
                            ndm_mgmt_wr32(e, 40 + 4 * i, (u32)(a->v[DS_C6 + i] + b->v[DS_C6 + i]));
                    }

    // Degraded DUs: their missing positions per DB and their columns.
    bool any_ready = false;
    u64 zones_mask = 0;
    u32 total_dus = 0;
    for (s32 i = 0; i < dev->zone_count; i++) {
        const sch_zone *z = &dev->zone_table[i]->z;
        any_ready |= z->fmt_ok && z->phys_ok;
        zones_mask |= z->slice_mask;
        total_dus += (u32)z->ndus;
        const u32 cols = z->mbi > 0 && z->mbi <= ZN_MAX_COLS ? (u32)z->mbi : 0;
        for (s32 u = 0; u < z->ndus && u < ZN_MAX_DUS; u++) {
            const zone_mscb_state &ms = z->mscb[z->du_mscb[u]];
            const u32 lanes = ms.missing_lmask | ms.user_missing_lmask;
            if (!lanes) continue;
            for (u32 c = 0; c < cols; c++) {
                const u32 n = (u32)u * cols + c;
                if (i < 2 && n < 256) {
                    // Each of the first two zones has a 256-bit map of four words, one for columns
                    // of DUs missing a single position and one for those missing more. In zone 1
                    // with 4 columns, DU 20 column 2 is n = 82: word 4 + 1, bit 18.
                    const u32 off =
                        (__builtin_popcount(lanes) == 1 ? DIAGS_OFF_DEG1 : DIAGS_OFF_DEGN) +
                        8 * (4 * (u32)i + n / 64);
                    ndm_mgmt_wr64(rec, off, ndm_mgmt_rd64(rec, off) | 1ull << (n % 64));
                }
            }
        }
    }
    ndm_mgmt_wr32(rec, DIAGS_OFF_NDUS, total_dus);
    for (u32 d = 0; d < ndbs; d++) {
        // With two slices per DB, DB 3 covers bits 6 and 7 (0xC0). Readiness is taken over the
        // whole drive: one ready zone is enough for each DB that some zone uses.
        const u64 db_mask = ((1ull << spdb) - 1) << (d * spdb);
        ndm_mgmt_wr32(rec, DIAGS_OFF_ACTIVE + 4 * d, any_ready && (zones_mask & db_mask) ? 1 : 0);
    }

    if (dev->b2mu) {
        u32 bad[16], grown[16], good[16];
        b2mu_rollup_by_slice(dev->b2mu, bad, grown, good);
        // Folds slices into their DB: with two per DB, slices 6 and 7 both add to DB 3.
        for (u32 s = 0; s < 16; s++) {
            add32(rec, DIAGS_OFF_BB_BAD + 4 * (s / spdb), bad[s]);
            add32(rec, DIAGS_OFF_BB_GROWN + 4 * (s / spdb), grown[s]);
            add32(rec, DIAGS_OFF_BB_GOOD + 4 * (s / spdb), good[s]);
        }
    }
    ndm_mgmt_wr32(rec, DIAGS_OFF_100, 100);

    // A failure ends the build, leaving the wear figures and the fields filled after them at zero,
    // so the record must not be used then.
    int rc = ndm_chk_update_min_erase_count(dev);
    if (rc) {
        FMM_ERR(dev->dbg, "min_erase_count scan fails(error: %d).\n", rc);
        return rc;
    }
    if (dev->pemu) {
        pemu_stats ps{};
        pemu_get_stats(dev->pemu, &ps);
        ndm_mgmt_wr64(rec, DIAGS_OFF_PE_TOTAL, ps.total);
        ndm_mgmt_wr32(rec, DIAGS_OFF_PE_MAX, ps.largest);
        ndm_mgmt_wr32(rec, DIAGS_OFF_PE_MIN, ps.smallest);
        for (u32 d = 0; d < ndbs; d++) {
            ndm_mgmt_wr32(rec, DIAGS_OFF_PE_AVG + 4 * d, ps.avg[d]);
            ndm_mgmt_wr32(rec, DIAGS_OFF_PE_LIFE + 4 * d, ps.remaining[d]);
        }
    }

    // Device counters.
    sch_diags g{};
    diags_get_dev_counters(dev, &g);
    ndm_mgmt_wr64(rec, DIAGS_OFF_DEV, g.user_rd_bytes);
    ndm_mgmt_wr64(rec, DIAGS_OFF_DEV + 8, g.user_wr_bytes);
    // The order is the record's layout: nine words from DIAGS_OFF_POWER_ON end exactly at
    // DIAGS_OFF_THROTTLE.
    const u32 dev_u32[9] = {g.power_on_mins,    g.power_cycles,        g.reboots,
                            g.temp_shutdowns,   (u32)g.unrecov_errors, (u32)g.recov_errors,
                            (u32)g.config_runs, (u32)g.secure_erases,  ds->reserved_events};
    for (u32 i = 0; i < 9; i++)
        ndm_mgmt_wr32(rec, DIAGS_OFF_POWER_ON + 4 * i, dev_u32[i]);

    u32 mon[6] = {0, 0, 0, 0, 100, 0}; // counts, states, level, threshold
    if (dev->is_v2 && dev->dm) {
        dm_diags dd{};
        device_monitor_get_diags(dev->dm, &dd);
        mon[0] = dd.temp_throttle_count + ds->temp_throttle_at_init;
        mon[1] = dd.pwr_throttle_count + ds->pwr_throttle_at_init;
        // A state above 2 is reported as 0.
        mon[2] = dd.temp_throttle_state <= 2 ? dd.temp_throttle_state : 0;
        mon[3] = dd.pwr_throttle_state <= 2 ? dd.pwr_throttle_state : 0;
        mon[4] = dd.perf_ratio;
        mon[5] = dd.warn_thresh_kelvin;
    } else {
        mon[5] = (u32)tsr_nand_get_temperature_threshold(dev->card);
    }
    for (u32 i = 0; i < 6; i++)
        ndm_mgmt_wr32(rec, DIAGS_OFF_THROTTLE + 4 * i, mon[i]);

    for (u32 z = 0; z < NDM_ZONE_STAT_SLOTS; z++) {
        u8 *e = rec + DIAGS_OFF_ZONES + DIAGS_ZONE_LEN * z;
        const u64 v[5] = {g.zone[z].flash_rd, g.zone[z].flash_wr, g.zone[z].flash_er,
                          g.zone[z].user_rd, g.zone[z].user_wr};
        for (u32 i = 0; i < 5; i++)
            ndm_mgmt_wr64(e, 8 * i, v[i]);
        ndm_mgmt_wr32(e, 40, (u32)g.zone[z].unrecov);
        ndm_mgmt_wr32(e, 44, (u32)g.zone[z].recov);
    }
    for (u32 ch = 0; ch < 4 && ch < PORT_MAX_CHANNELS; ch++)
        for (u32 sc = 0; sc < 4; sc++)
            ndm_mgmt_wr32(rec, DIAGS_OFF_POS_SLICES + 4 * (4 * ch + sc),
                          dev->params.good_subchannel_slices[ch][sc]);

    if (dev->fmt_data_valid) {
        partition_summary sum{};
        ndm_get_diags_info(dev->fmt, &sum);
        // The space up to DIAGS_OFF_POS_SLICES holds 224 / 28 = 8 partition entries, so the count
        // is capped before it is stored and used.
        const u32 n = sum.zones < QF2_ZONES ? (u32)sum.zones : QF2_ZONES;
        ndm_mgmt_wr32(rec, DIAGS_OFF_NPARTS, n);
        for (u32 p = 0; p < n; p++) {
            u8 *e = rec + DIAGS_OFF_PARTS + DIAGS_PART_LEN * p;
            ndm_mgmt_wr64(e, 0, sum.zone[p].start);
            ndm_mgmt_wr64(e, 8, sum.zone[p].size);
            ndm_mgmt_wr64(e, 16, sum.zone[p].slice_mask);
            ndm_mgmt_wr32(e, 24, (u32)sum.zone[p].bi);
        }
    }
    return 0;
}

void diags_add_degraded(dev_instance *dev, u8 *rec)
{
    // Adds to the record, so it has to follow diags_get_stats, which clears it, and run once per
    // record.
    const u32 spdb = slices_per_db(dev);
    for (s32 i = 0; i < dev->zone_count; i++) {
        const zone_desc *zd = dev->zone_table[i];
        const sch_zone *z = &zd->z;
        const u32 cols = z->mbi > 0 && z->mbi <= ZN_MAX_COLS ? (u32)z->mbi : 0;
        for (s32 u = 0; u < z->ndus && u < ZN_MAX_DUS; u++) {
            const zone_mscb_state &ms = z->mscb[z->du_mscb[u]];
            const u32 lanes = ms.missing_lmask | ms.user_missing_lmask;
            for (u32 c = 0; lanes && c < cols; c++) {
                const dumap_col &mc = zd->map->du[u].col[c];
                if (mc.msl >= PORT_MAX_META_SLICES) continue;
                const u32 sl[2] = {dev->params.metaslice_slices[mc.msl].slice_a,
                                   dev->params.metaslice_slices[mc.msl].slice_b};
                // Lane bit 2 * c + h stands for slice h of column c, so the second slice of column
                // 3 is bit 7.
                for (u32 h = 0; h < 2; h++)
                    if ((lanes >> (2 * c + h) & 1) && sl[h] < 16)
                        add32(rec, DIAGS_OFF_DEGRADED + 4 * (sl[h] / spdb), 1);
            }
        }
    }
}

// `du` is the zone's own number and is turned into the drive-wide one by adding the DUs of the
// zones before it. `out` must hold 56 bytes for each column. Reading clears the counters, so a
// second call shows just what was added since the first.
int ndm_get_hw_status(zone_desc *zone, u32 type, u32 du, u8 *out)
{
    static const u32 index_of[3] = {0, 4, 5}; // Read, Non-DW-WR, Erase
    dev_instance *dev = zone ? zone->dev : nullptr;
    if (type > 2 || !dev || !dev->diags || du >= (u32)zone->z.ndus || du >= ZN_MAX_DUS)
        return -EINVAL;
    u32 global = du;
    for (s32 i = 0; i < dev->zone_count && dev->zone_table[i] != zone; i++)
        global += (u32)dev->zone_table[i]->z.ndus;
    if (global >= dev->diags->ndus) return -EINVAL;
    const u32 x = index_of[type];
    const u32 cols = zone->z.mbi > 0 && zone->z.mbi <= ZN_MAX_COLS ? (u32)zone->z.mbi : 0;
    for (u32 c = 0; c < cols; c++) {
        const dumap_col &mc = zone->map->du[du].col[c];
        u64 *hw = dev->diags->du[global].col[c].hw[x];
        u64 v[DIAGS_HW_CTRS];
        // The exchange reads and clears in one step, so a count added at the same moment lands in
        // this reading or the next and is not lost.
        for (u32 k = 0; k < DIAGS_HW_CTRS; k++)
            v[k] = __atomic_exchange_n(&hw[k], 0, __ATOMIC_RELAXED);
        u8 *e = out + 56 * c;
        const bool ms_ok = mc.msl < PORT_MAX_META_SLICES;
        ndm_mgmt_wr32(e, 0, mc.channel);
        ndm_mgmt_wr32(e, 4, mc.subchannel);
        // A column without a valid metaslice shows all ones for both slices; its counters are
        // still reported.
        ndm_mgmt_wr32(e, 8, ms_ok ? dev->params.metaslice_slices[mc.msl].slice_a : ~0u);
        ndm_mgmt_wr32(e, 12, (u32)v[0]);
        ndm_mgmt_wr32(e, 16, ms_ok ? dev->params.metaslice_slices[mc.msl].slice_b : ~0u);
        ndm_mgmt_wr32(e, 20, (u32)v[1]);
        ndm_mgmt_wr64(e, 24, v[2]);
        ndm_mgmt_wr64(e, 32, v[3]);
        ndm_mgmt_wr64(e, 40, v[4]);
        ndm_mgmt_wr32(e, 48, (u32)v[5]);
        ndm_mgmt_wr32(e, 52, (u32)v[6]);
    }
    return 0;
}

} // namespace ncxv2
