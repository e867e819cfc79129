/*
 * Fills a diagnostics block by adding what the running device has counted to the totals in a
 * stored base block. diags_sources_of first gathers the device's pointers and values into a
 * diags_sources, and diags_get_stats then writes each field at its fixed offset. The optional
 * hooks pe_stats and cfg_info are not set by diags_sources_of, which clears the struct, so they
 * have to be filled in after it. A missing base, counter set, hook or device monitor does not fail
 * the call; its part counts as 0 or gets a default.
 */
#include "sch_diags.h"

#include <cstring>
#include "ncx_power_on.h"

namespace ncxv3
{

namespace
{
u32 get32(const u8 *b, u32 off)
{
    // memcpy allows offsets that are not aligned for the type. Without a base block the value is
    // 0, so totals then show the live part alone.
    u32 v = 0;
    if (b) memcpy(&v, b + off, sizeof(v));
    return v;
}
u64 get64(const u8 *b, u32 off)
{
    u64 v = 0;
    if (b) memcpy(&v, b + off, sizeof(v));
    return v;
}
void put32(u8 *b, u32 off, u32 v)
{
    memcpy(b + off, &v, sizeof(v));
}
void put64(u8 *b, u32 off, u64 v)
{
    memcpy(b + off, &v, sizeof(v));
}
u64 grp(const diags_sources *s, int idx)
{
    return s->stats && s->stats->percpu && idx < s->stats->count ? mp_ctr_grp_get_val(s->stats, idx)
                                                                 : 0;
}
} // namespace

void diags_sources_of(const dev_instance *dev, diags_sources *src)
{
    *src = {};
    // The buffer and counter sets are borrowed, not copied, so they must outlive src, whereas the
    // plain numbers below are fixed at this moment.
    src->base = dev->diags_buf;
    src->stats = dev->ctrs;
    src->schan = dev->schan_ctrs;
    src->power_on_base_secs = dev->power_on[0];
    src->carried_mins = (u32)dev->power_on[1];
    src->temp_shutdowns = dev->thermal_shutdowns;
    src->unrecoverable_errors = dev->unrecovered_errs;
    src->recovered_errors = dev->recovered_errs;
    src->configs = dev->zone_reconfigs;
    src->secure_erases = dev->zone_secure_erases;
    src->slices_per_db = dev->params.slices_per_db;
    src->dm = dev->dm;
}

u32 diags_get_power_on_mins(u64 base_secs, u32 carried_mins)
{
    return ncx::power_on_mins(base_secs, carried_mins);
}

int diags_get_stats(const diags_sources *s, u8 *block)
{
    const u8 *base = s->base;
    // block must not be the base buffer itself: the carried totals would be wiped before they are
    // read. Fields skipped further down stay 0 within the cleared range.
    memset(block, 0, DIAGS_ZEROED);
    put64(block, DIAGS_TOTAL_READ_BYTES,
          get64(base, DIAGS_TOTAL_READ_BYTES) + grp(s, DS_BYTES_READ));
    put64(block, DIAGS_TOTAL_WRITE_BYTES,
          get64(base, DIAGS_TOTAL_WRITE_BYTES) + grp(s, DS_BYTES_DW_WRITTEN) +
              grp(s, DS_BYTES_OTHER_WRITTEN));

    // User bytes: every subchannel record, read and written kept apart.
    u64 user_read = 0, user_written = 0;
    if (s->schan)
        for (u32 r = 0; r < s->schan->count; r++) {
            // Only op index 0 feeds the read total and index 2 the written one; bytes counted
            // under other indexes are not included.
            schan_ctr_rec *rec = &s->schan->recs[r];
            user_read += mp_ctr_get_val(schan_ctr(rec, SCHAN_USER_BYTES, 0));
            user_written += mp_ctr_get_val(schan_ctr(rec, SCHAN_USER_BYTES, 2));
        }
    put64(block, DIAGS_USER_READ_BYTES, get64(base, DIAGS_USER_READ_BYTES) + user_read);
    put64(block, DIAGS_USER_WRITE_BYTES, get64(base, DIAGS_USER_WRITE_BYTES) + user_written);

    put32(block, DIAGS_POWER_ON_MINS,
          get32(base, DIAGS_POWER_ON_MINS) +
              diags_get_power_on_mins(s->power_on_base_secs, s->carried_mins));
    // These three have no live part and are carried over unchanged.
    for (u32 off : {DIAGS_POWER_CYCLE_COUNT, DIAGS_REBOOT_COUNT, DIAGS_NUM_FW_UPDATES})
        put32(block, off, get32(base, off));
    const struct {
        u32 off, own;
    } counts[] = {
        {DIAGS_NUM_TEMP_SHUTDOWNS, s->temp_shutdowns},
        {DIAGS_UNRECOVERABLE_ERRORS, s->unrecoverable_errors},
        {DIAGS_RECOVERED_ERRORS, s->recovered_errors},
        {DIAGS_NUM_CONFIGS, s->configs},
        {DIAGS_NUM_SECURE_ERASES, s->secure_erases},
    };
    // A base of 3 and a live count of 2 are reported as 5. The stored base is not updated, so
    // repeated calls do not add the live part twice.
    for (const auto &c : counts)
        put32(block, c.off, get32(base, c.off) + c.own);
    put32(block, DIAGS_CONST_100, 100);

    diags_pe_stats pe{};
    // A nonzero result from the hook means no data, and the whole group of fields is left
    // unwritten.
    if (s->pe_stats && s->pe_stats(s->pe_arg, &pe) == 0) {
        // More slices per db means fewer entries: 2 leave half of DIAGS_DBS. A zero setting gives
        // no entries instead of a division by zero.
        u32 dbs = s->slices_per_db ? DIAGS_DBS / s->slices_per_db : 0;
        if (dbs > DIAGS_DBS) dbs = DIAGS_DBS;
        u64 total = 0;
        for (u32 i = 0; i < dbs; i++) {
            put32(block, DIAGS_AVG_PE + 4 * i, pe.avg_pe[i]);
            put32(block, DIAGS_REMAINING_LIFE + 4 * i, pe.remaining_life[i]);
            total += pe.pe_sum[i];
        }
        put64(block, DIAGS_PE_TOTAL, total);
        put32(block, DIAGS_PE_MAX, pe.max_pe);
        put32(block, DIAGS_PE_STAT, pe.last_word);
    }

    if (s->cfg_info) {
        diags_cfg_info info{};
        s->cfg_info(s->cfg_arg, &info);
        // The block has room for DIAGS_CFG_MAX entries and no more.
        u32 n = info.count < DIAGS_CFG_MAX ? info.count : DIAGS_CFG_MAX;
        // The clamped number is stored, so a reader never looks for more entries than were
        // written.
        put32(block, DIAGS_CFG_COUNT, n);
        for (u32 i = 0; i < n; i++) {
            const diags_zone_cfg &e = info.entry[i];
            // Each entry takes 28 bytes, three 8-byte values and one of 4, so DIAGS_CFG_ENTRY_SIZE
            // must not be smaller or entries would overlap.
            u32 off = DIAGS_CFG_ENTRY + DIAGS_CFG_ENTRY_SIZE * i;
            put64(block, off, e.start);
            put64(block, off + 8, e.size);
            put64(block, off + 16, e.slice_mask);
            put32(block, off + 24, e.interleave);
        }
    }

    dm_diags d{};
    if (s->dm) {
        device_monitor_get_diags(s->dm, &d);
    } else {
        // Without a monitor both throttle states read 2, while the counts in d stay 0 and the
        // totals below equal the base.
        d.temp_throttle_state = d.pwr_throttle_state = 2;
    }
    put32(block, DIAGS_NUM_TEMP_THROTTLE,
          get32(base, DIAGS_NUM_TEMP_THROTTLE) + d.temp_throttle_count);
    put32(block, DIAGS_NUM_PWR_THROTTLE,
          get32(base, DIAGS_NUM_PWR_THROTTLE) + d.pwr_throttle_count);
    // States describe the present only, so unlike the two counts above they take nothing from the
    // base.
    put32(block, DIAGS_TEMP_THROTTLE_STATE, d.temp_throttle_state);
    put32(block, DIAGS_PWR_THROTTLE_STATE, d.pwr_throttle_state);
    if (s->dm) {
        put32(block, DIAGS_PERF_RATIO, d.perf_ratio);
        put32(block, DIAGS_WARN_TEMP, d.warn_thresh_kelvin);
    }
    // The result is 0 even when pe_stats reported a failure, so callers cannot detect that from
    // here.
    return 0;
}

} // namespace ncxv3
