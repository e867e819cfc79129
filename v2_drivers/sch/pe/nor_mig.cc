/*
 * Converts the diagnostics statistics record between the plain and the channel-exchanged layout,
 * and runs the downgrade of a drive's three NOR records. Both directions share one path: a target
 * record is filled from a separate source, zone totals are added, and the result is written over
 * the whole partition while diags_mutex is held. The directions differ only in the header fields.
 * The drive downgrade holds the drive's configuration semaphore from the instance lookup to the
 * last step, and its statistics step converts a private copy before reloading the counters from
 * it.
 */
#include "nor_mig.h"

#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{

// Where target position `p` of board `b` takes its moved counters from:
// the exchange partner of its (slice, channel). A position that names no
// slice (beyond the board's slices, or past slice 15) takes the same place
// of the source, as positions 16-31 of boards of one slice do.
void exchange_source(u32 a, u32 b, u32 p, u32 *sb, u32 *sp)
{
    *sb = b;
    *sp = p;
    // With a = 2, b = 1 and p = 21 this gives slot 1 and slice 3, then channel 1 and subchannel 1
    // below.
    const u32 slot = p / 16, slice = b * a + slot;
    if (slot >= a || slice >= NOR_STATS_BLOCKS) return;
    const u32 ch = (p % 16) / 4, sch = p % 4;
    // A chunk number is 4 x slice + channel, so slice 3 channel 1 is chunk 13. The partner chunk
    // is split back the same way; the subchannel is not exchanged.
    const u32 to = nor_xchg_chunk(4 * slice + ch), ts = to / 4, tc = to % 4;
    *sb = ts / a;
    *sp = 16 * (ts % a) + 4 * tc + sch;
}

// Adds each zone's three totals (counters 41-43 of the slices of the zone)
// of `s` to those of `t`. Zones whose totals the record cannot hold, and
// slices it has no positions for, are left out.
void add_zone_totals(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s, u32 a)
{
    qformat_dev *fmt = dev->fmt;
    partition_summary sum{};
    // The semaphore covers only the filling of the local summary; the adding below works on that
    // copy.
    down(&fmt->fmt_sem);
    ndm_get_diags_info(fmt, &sum);
    up(&fmt->fmt_sem);
    u64 zones = sum.zones < QF2_ZONES ? sum.zones : QF2_ZONES;
    if (zones > NOR_STATS_ZONES) zones = NOR_STATS_ZONES;
    for (u32 z = 0; z < zones; z++) {
        // `m &= m - 1` drops the lowest set bit, so each pass handles one slice of the zone.
        for (u64 m = sum.zone[z].slice_mask & 0xFFFF; m; m &= m - 1) {
            // With two slices per board, slice 5 is block 2, positions 16-31. With four, slice 2
            // would start at position 32, so it is skipped.
            const u32 l = (u32)__builtin_ctzll(m), b = l / a, base = 16 * (l % a);
            if (base >= NOR_STATS_POSITIONS) continue;
            for (u32 k = 0; k < 3; k++) {
                u64 add = 0;
                for (u32 p = base; p < base + 16; p++)
                    add += s->ctr[b][41 + k][p];
                *nor_stats_zone_total(t, z, k) += add;
            }
        }
    }
}

// The records must differ because the exchange would otherwise read positions it has already
// overwritten. A `len` below the record size would make the padding length wrap, and boards must
// divide the 16 slices evenly.
bool args_ok(const nor_stats_record *t, const nor_stats_record *s, u32 a, u64 len)
{
    return t && s && t != s && len >= sizeof(nor_stats_record) && a && a <= NOR_STATS_BLOCKS &&
           NOR_STATS_BLOCKS % a == 0;
}

int convert_to(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s, enor_handle h,
               u64 len, u32 version)
{
    if (!dev || !args_ok(t, s, dev->slices_per_db, len)) return -EINVAL;
    u8 *buf = (u8 *)ncxcommon::tsr_alloc_vmkp(len);
    if (!buf) return -ENOMEM;
    memset(buf, 0, len);
    mutex_lock(&dev->diags_mutex);
    // The header is set before the conversion, which copies the whole of `t` into the write
    // buffer.
    t->type = version == 6 ? NOR_STATS_V6_TYPE : NOR_STATS_V5_TYPE;
    t->length = NOR_STATS_LEN;
    t->version = version;
    t->magic = version == 6 ? NOR_STATS_V6_MAGIC : NOR_STATS_V5_MAGIC;
    const int rc = convert_diags_for_pin_remap(dev, t, s, dev->slices_per_db, buf, h, len);
    // Whatever NOR now holds, the counters in memory keep the other layout:
    // they must not be persisted over it.
    dev->diags_persist_skip = 1;
    mutex_unlock(&dev->diags_mutex);
    ncxcommon::tsr_free_vmkp(buf, len);
    return rc;
}

} // namespace

// The ranges hold 7, 5, 4 and 3 counters, 19 of the 52. Counters 41-43 are also the ones summed
// into the zone totals.
bool nor_stats_moved_counter(u32 n)
{
    return n <= 6 || (n >= 16 && n <= 20) || (n >= 29 && n <= 32) || (n >= 41 && n <= 43);
}

// Takes no lock itself; convert_to calls it with diags_mutex held. The header and the counters
// that do not move reach NOR as the caller left them in `t`, and `t` stays changed even if the
// write fails.
int convert_diags_for_pin_remap(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s,
                                u32 a, u8 *buf, enor_handle h, u64 len)
{
    if (!dev || !buf || !args_ok(t, s, a, len)) return -EINVAL;
    for (u32 b = 0; b < NOR_STATS_BLOCKS; b++) {
        for (u32 p = 0; p < NOR_STATS_POSITIONS; p++) {
            u32 sb, sp;
            exchange_source(a, b, p, &sb, &sp);
            for (u32 n = 0; n < NOR_STATS_COUNTERS; n++)
                if (nor_stats_moved_counter(n)) t->ctr[b][n][p] = s->ctr[sb][n][sp];
        }
    }
    // This has to come before the copy into `buf`, or the added totals would be missing from NOR.
    if (dev->fmt && dev->fmt->format_loaded) add_zone_totals(dev, t, s, a);
    memcpy(buf, t, sizeof(*t));
    memset(buf + sizeof(*t), 0, len - sizeof(*t));
    const int rc = enor_write(h, buf, 0, len);
    if (rc)
        FMM_LOG_NUM(dev->dbg, 3, 'E', 0x08, 445,
                    "Writing stats to enor failed for gwid %d with error %d\n", (int)dev->drive_id,
                    rc);
    return rc;
}

int convert_norv5_to_norv6(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s,
                           enor_handle h, u64 len)
{
    return convert_to(dev, t, s, h, len, 6);
}

int convert_norv6_to_norv5(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s,
                           enor_handle h, u64 len)
{
    return convert_to(dev, t, s, h, len, 5);
}

int downgrade_diags_v6_v5(dev_instance *dev)
{
    if (!dev->stats) return -EINVAL;
    // The target starts as a full copy of the live record, which supplies the counters that do not
    // move and keeps source and target distinct.
    auto *copy = (nor_stats_record *)ncxcommon::tsr_alloc_vmkp(sizeof(nor_stats_record));
    if (!copy) {
        FMM_LOG_NUM(dev->dbg, 3, 'E', 0x10, 2,
                    "Memory Allocation failure during initialization.\n");
        return -ENOMEM;
    }
    enor_handle h = nullptr;
    enor_part_params pp{};
    int rc = enor_open(dev->drive_id, ENOR_PART_DIAGS, &h);
    if (rc) {
        FMM_LOG_NUM(dev->dbg, 3, 'E', 0x08, 443, "Enor open of diags failed for gateway %d\n",
                    (int)dev->drive_id);
        // A null handle makes the common exit below skip the close.
        h = nullptr;
    } else {
        rc = enor_getparams(h, &pp);
        if (rc)
            FMM_LOG_NUM(dev->dbg, 3, 'E', 0x10, 466,
                        "Get Params from enor failed for drive '%s', partition %d with error %d\n",
                        dev->drive_name, ENOR_PART_DIAGS, rc);
    }
    if (!rc) {
        mutex_lock(&dev->diags_mutex);
        memcpy(copy, dev->stats, sizeof(*copy));
        // The mutex is released here because convert_to takes it again.
        mutex_unlock(&dev->diags_mutex);
        rc = convert_norv6_to_norv5(dev, copy, dev->stats, h, pp.usable);
        // The counters are reloaded only after NOR was written, so a failed conversion does not
        // replace them.
        if (!rc) convert_nor_ndm(dev, copy, nullptr);
    }
    if (h) enor_close(h);
    ncxcommon::tsr_free_vmkp(copy, sizeof(nor_stats_record));
    return rc;
}

int downgrade_v6_to_v5(u32 drive, const char *drive_name)
{
    if (drive >= NDM_MAX_DRIVES) return -EINVAL;
    if (down_interruptible(&sch_config_sem[drive])) return -EINTR;
    // The instance is looked up only once the semaphore is held, and is used until it is released.
    dev_instance *dev = initialised_dev_instances[drive];
    int rc;
    if (!dev || !dev->b2mu || !dev->pemu) {
        FMM_LOG_NUM(nullptr, 3, 'E', 0x04, 176,
                    "Drive '%s' is not ready for ncxsch set-configuration.\n",
                    drive_name ? drive_name : "");
        rc = -ENODEV;
    } else {
        // Nothing is rolled back: if the store fails, the bad-block table is already in the plain
        // layout.
        rc = downgrade_b2mu_v1_v0(dev->b2mu);
        if (!rc) rc = downgrade_pemu_v1_v0(dev->pemu);
        if (!rc) rc = downgrade_diags_v6_v5(dev);
    }
    up(&sch_config_sem[drive]);
    return rc;
}

} // namespace ncxv2
