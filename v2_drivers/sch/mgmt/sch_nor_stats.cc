// The NOR statistics record of partition 8: built from the diagnostics
// record and written at its moments, converted from version 4, restored
// into the drive at bring-up; and the small persistence helpers of the
// format requests.
#include <cstring>

#include "enor.h"
#include "fmm_log.h"
#include "ndm_mgmt_v2.h"
#include "plat/clock.h"
#include "port_services.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{
// Wall-clock time in whole seconds; convert_nor_ndm stamps the drive's bring-up with it.
u64 now_secs()
{
    timeval tv{};
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec;
}
// A configured value of 0 or above 16 counts as 16, so the result can be divided by and shifted
// with freely. With 2 the sixteen slices make 8 DBs, with the fallback they make one.
u32 slices_per_db(const dev_instance *dev)
{
    const u32 s = dev->params.slices_per_db;
    return s && s <= 16 ? s : 16;
}

// Rows of each class: {record row, diagnostics entry offset, u32 field}.
struct row_map {
    // off is a byte offset inside one diagnostics entry. A nonzero narrow means four bytes are
    // read there and widened to 64 bits, otherwise eight.
    u32 row, off, narrow;
};
// {2, 40, 1} puts the 32-bit value at offset 40 of an entry into row 2. convert_nor_ndm picks rows
// by literal number when it restores them, so a row moved here must move there too.
const row_map rd_rows[] = {{0, 0, 0}, {2, 40, 1}, {3, 44, 1}, {4, 48, 1}, {5, 52, 1}, {41, 32, 0}};
const row_map wr_rows[] = {{16, 0, 0}, {18, 40, 1}, {19, 44, 1}, {20, 60, 1}, {42, 32, 0}};
const row_map er_rows[] = {{29, 0, 0}, {31, 40, 1}, {32, 44, 1}, {43, 32, 0}};
// Indexed by diagnostics class, in the order convert_nor_ndm uses for its entries: 0 read, 1
// write, 2 erase. n is written by hand and must match the length of its table. cycles_row stands
// apart because its value is scaled, not copied.
const struct {
    const row_map *rows;
    u32 n;
    u32 cycles_row;
} class_rows[DIAGS_CLASSES] = {{rd_rows, 6, 1}, {wr_rows, 5, 17}, {er_rows, 4, 30}};

// Two 64-bit counters and eleven 32-bit words, 16 + 44 = 60 bytes. The assertion pins the two
// throttle counts as the last eight of them, which convert_nor_ndm reads at offsets 52 and 56.
#define DIAGS_DEV_LEN 60 // user bytes .. the throttle counts
static_assert(NOR_DEV_OFF + DIAGS_DEV_LEN == NOR_THROTTLE_OFF + 8);

// Type, version and magic change together, while the length is the same for both versions.
void write_header(nor_stats_record *img, bool v6)
{
    img->type = v6 ? NOR_STATS_V6_TYPE : NOR_STATS_V5_TYPE;
    img->length = NOR_STATS_LEN;
    img->version = v6 ? 6 : 5;
    img->magic = v6 ? NOR_STATS_V6_MAGIC : NOR_STATS_V5_MAGIC;
}
} // namespace

// Holds persist_sem from start to end, so two requests cannot rebuild the shared image at once;
// the caller must be able to sleep. Returns 0 when persisting is skipped, so 0 does not prove that
// anything was written.
int ndm_process_persist_request(void *arg)
{
    dev_instance *dev = static_cast<dev_instance *>(arg);
    down(&dev->persist_sem);
    int rc = 0;
    u8 *rec = nullptr;
    // The image is updated in place. Rows and bytes not filled below keep what convert_nor_ndm or
    // an earlier run left in it.
    nor_stats_record *img = dev->stats;
    if (dev->diags_persist_skip) {
        FMM_INFO(dev->dbg, "NDM diags persist skipped\n");
        goto out;
    }
    rec = (u8 *)ncxcommon::tsr_alloc_vmkp(DIAGS_REC_LEN);
    if (!rec) {
        FMM_ERR(dev->dbg, "Memory Allocation failure during initialization.\n");
        rc = -ENOMEM;
        goto out;
    }
    // A failure here leaves both the image and the partition as they were.
    if ((rc = diags_get_stats(dev, rec))) goto out;
    {
        // The inner braces matter: C++ forbids the earlier goto out from jumping over these
        // initialised constants if they stood at function level.
        const u32 clock = dev->params.gw_frequency_mhz;
        // Length of one clock cycle in femtoseconds: 250 MHz gives 4000000, which is 4 ns. The
        // division truncates, and an unknown clock of 0 gives 0, so the time rows become 0.
        const u64 m = clock ? 1000000000ull / clock : 0;
        const u32 ndbs = 16 / slices_per_db(dev);
        for (u32 c = 0; c < DIAGS_CLASSES; c++)
            for (u32 d = 0; d < ndbs; d++)
                for (u32 p = 0; p < NOR_STATS_POSITIONS; p++) {
                    // Entries are ordered by class, then DB, then position. The strides stay 16
                    // and 32 even when fewer DBs are in use: class 1, DB 2, position 5 is entry
                    // (16 + 2) * 32 + 5 = 581.
                    const u8 *e = rec + ((c * 16 + d) * 32 + p) * DIAGS_ENTRY_LEN;
                    for (u32 i = 0; i < class_rows[c].n; i++) {
                        const row_map &r = class_rows[c].rows[i];
                        img->ctr[d][r.row][p] =
                            r.narrow ? ndm_mgmt_rd32(e, r.off) : ndm_mgmt_rd64(e, r.off);
                    }
                    img->ctr[d][class_rows[c].cycles_row][p] = ndm_mgmt_rd64(e, 8) * m;
                }
        for (u32 z = 0; z < NOR_STATS_ZONES; z++)
            memcpy(img->rest + NOR_STATS_ZONE_LEN * z, rec + DIAGS_OFF_ZONES + DIAGS_ZONE_LEN * z,
                   DIAGS_ZONE_LEN);
        // rest starts at NOR_STATS_ZONE_OFF of the record, so that much is taken off a record
        // offset to index it.
        memcpy(img->rest + (NOR_DEV_OFF - NOR_STATS_ZONE_OFF), rec + DIAGS_OFF_DEV, DIAGS_DEV_LEN);
        write_header(img, layout_remapped(dev->card));
    }
    {
        enor_handle h;
        if ((rc = enor_open(dev->drive_id, ENOR_PART_DIAGS, &h))) {
            FMM_ERR(dev->dbg, "Enor open of diags failed for gateway %d\n", (int)dev->drive_id);
            goto out;
        }
        // A failed write still falls through to the close, and its code is what the caller gets.
        if ((rc = enor_write(h, img, 0, sizeof(*img))))
            FMM_ERR(dev->dbg, "Writing stats to enor failed for gwid %d with error %d\n",
                    (int)dev->drive_id, rc);
        enor_close(h);
    }
out:
    if (rec) ncxcommon::tsr_free_vmkp(rec, DIAGS_REC_LEN);
    up(&dev->persist_sem);
    return rc;
}

// The cast needs the notifier block to be the first member of reboot_nb. The pending flag is
// cleared only after a successful persist, so a failed one is tried again at the next
// notification. The result is 1 either way.
int persist_reboot_notify(notifier_block *nb, unsigned long, void *)
{
    dev_instance *dev = reinterpret_cast<decltype(dev_instance::reboot_nb) *>(nb)->dev;
    if (dev->reboot_persist_pending && !ndm_process_persist_request(dev))
        dev->reboot_persist_pending = 0;
    return 1;
}

// Builds the new record in t and writes it through h, which the caller opened and still has to
// close. A len too small for the record, or a failed allocation, returns before t is touched;
// after a failed write t does hold the converted record.
int convert_norv4_to_norv5(dev_instance *dev, nor_stats_record *t, const u8 *v4, enor_handle h,
                           u64 len)
{
    if (len < sizeof(*t)) return -EINVAL;
    // The buffer covers all len bytes, so everything behind the record is written as zeros.
    u8 *buf = (u8 *)ncxcommon::tsr_alloc_vmkp(len);
    if (!buf) return -ENOMEM;
    memset(buf, 0, len);
    memset(t, 0, sizeof(*t));
    write_header(t, false);
    // Version-4 rows in runs: {first v4 row, first v5 row, count}.
    static const u32 runs[4][3] = {{0, 0, 7}, {15, 16, 5}, {28, 29, 4}, {40, 41, 3}};
    // A 32-byte header comes first, then the units, each of NOR_STATS_V4_ROWS rows of 256 bytes,
    // that is 32 counters of 8 bytes.
    auto v4_row = [&](u32 unit, u32 row) {
        return (const u8 *)v4 + 32 + (size_t)unit * NOR_STATS_V4_ROWS * 256 + (size_t)row * 256;
    };
    // The run {15, 16, 5} moves old rows 15 to 19 to new rows 16 to 20. Rows outside the runs stay
    // zero from the memset.
    for (u32 u = 0; u < NOR_STATS_BLOCKS; u++)
        for (const auto &r : runs)
            for (u32 i = 0; i < r[2]; i++)
                memcpy(t->ctr[u][r[1] + i], v4_row(u, r[0] + i), 256);
    // The totals per zone are summed up from the slices of each zone. The slice masks come from
    // the format data, so without it the totals stay zero.
    if (dev->fmt_data_valid) {
        partition_summary sum{};
        ndm_get_diags_info(dev->fmt, &sum);
        const u32 spdb = slices_per_db(dev);
        for (u32 p = 0; p < sum.zones && p < NOR_STATS_ZONES; p++)
            for (u32 s = 0; s < 16; s++) {
                if (!(sum.zone[p].slice_mask >> s & 1)) continue;
                for (u32 k = 0; k < 3; k++) {
                    // With 2 slices per DB, slice 5 is found in unit 2, and its sixteen counters
                    // are the second half of the row, bytes 128 to 255.
                    const u8 *row = v4_row(s / spdb, 40 + k);
                    u64 add = 0;
                    for (u32 q = 0; q < 16; q++)
                        add += ndm_mgmt_rd64(row, 8 * (16 * (s % spdb) + q));
                    *nor_stats_zone_total(t, p, k) += add;
                }
            }
    }
    memcpy(buf, t, sizeof(*t));
    int rc = enor_write(h, buf, 0, len);
    if (rc)
        FMM_ERR(dev->dbg, "Writing stats to enor failed for gwid %d with error %d\n",
                (int)dev->drive_id, rc);
    ncxcommon::tsr_free_vmkp(buf, len);
    return rc;
}

// Refreshes the persist image at each call, but loads the live counters only at the first one. The
// guard keeps memcpy from copying a buffer onto itself, which is undefined.
void convert_nor_ndm(dev_instance *dev, const nor_stats_record *rec, const new_cfg *reconfig)
{
    if (dev->stats && rec != dev->stats) memcpy(dev->stats, rec, sizeof(*rec));
    // Once a load: the counters already hold what a later record (the
    // downgrade's) would add again, and its positions are in another order.
    diags_dev_state *ds = dev->diags;
    if (dev->ndm_loads++ || !ds) return;
    u8 *base = dev->diags_area[1];
    memset(base, 0, NDM_DIAGS_AREA);
    const u32 spdb = slices_per_db(dev);
    for (u32 d = 0; d < 16 / spdb; d++)
        for (u32 k = 0; k < spdb && k < 2; k++)
            for (u32 l = 0; l < 4; l++)
                for (u32 m = 0; m < 4; m++) {
                    // The inverse of how a row is laid out: 16 positions a slice, so a row of 32
                    // has room for two slices, hence k < 2. With 2 slices per DB, d 3, k 1, l 2
                    // and m 1 mean slice 7, position 25.
                    const u32 s = d * spdb + k, p = 16 * k + 4 * l + m;
                    auto row = [&](u32 r) { return rec->ctr[d][r][p]; };
                    diags_sum *r = diags_entry(base, s, l, m, 0);
                    r->v[DS_OPS] = row(0);
                    r->v[DS_BYTES] = row(41);
                    r->v[DS_C6] = row(2);
                    r->v[DS_C7] = row(3);
                    r->v[DS_C1] = row(4);
                    r->v[DS_C4] = row(5);
                    diags_sum *w = diags_entry(base, s, l, m, 1);
                    w->v[DS_OPS] = row(16);
                    w->v[DS_BYTES] = row(42);
                    w->v[DS_C7] = row(19);
                    diags_sum *e = diags_entry(base, s, l, m, 2);
                    e->v[DS_OPS] = row(29);
                    e->v[DS_BYTES] = row(43);
                    e->v[DS_C7] = row(32);
                }
    const u8 *dv = rec->rest + (NOR_DEV_OFF - NOR_STATS_ZONE_OFF);
    if (dev->dev_ctrs_made) {
        mp_ctr_add(&dev->dev_ctr[0], ndm_mgmt_rd64(dv, 0));
        mp_ctr_add(&dev->dev_ctr[1], ndm_mgmt_rd64(dv, 8));
    }
    ds->power_on_mins = ndm_mgmt_rd32(dv, 16);
    ds->bringup_secs = now_secs();
    // Both stay 0 without a card, and the saved counts are then taken over unchanged. Otherwise a
    // saved 7 with 1 reported becomes 8.
    u32 reboot = 0, power_cycle = 0;
    if (dev->card) tsr_nand_get_clear_reboot_pwrcycle_state(dev->card, &reboot, &power_cycle);
    ds->power_cycles = ndm_mgmt_rd32(dv, 20) + power_cycle;
    ds->reboots = ndm_mgmt_rd32(dv, 24) + reboot;
    ds->temp_shutdowns = ndm_mgmt_rd32(dv, 28);
    ds->unrecov_errors = ndm_mgmt_rd32(dv, 32);
    ds->recov_errors = ndm_mgmt_rd32(dv, 36);
    ds->config_runs = ndm_mgmt_rd32(dv, 40);
    ds->secure_erases = ndm_mgmt_rd32(dv, 44);
    ds->reserved_events = ndm_mgmt_rd32(dv, 48);
    ds->temp_throttle_at_init = ndm_mgmt_rd32(dv, 52);
    ds->pwr_throttle_at_init = ndm_mgmt_rd32(dv, 56);
    // With a reconfig the counters per zone are left alone; the device-wide values above are
    // restored by then.
    if (reconfig || !dev->dev_ctrs_made) return;
    for (u32 z = 0; z < NDM_ZONE_STAT_SLOTS; z++) {
        // A zone slot holds 64-bit counters from offset 0 and two 32-bit words at 40 and 44.
        const u8 *g = rec->rest + NOR_STATS_ZONE_LEN * z;
        for (u32 i = 0; i < NDM_ZONE_STAT_CTRS; i++)
            mp_ctr_add(&dev->zstats[z].ctr[i], ndm_mgmt_rd64(g, 8 * i));
        dev->zstats[z].word[0] = ndm_mgmt_rd32(g, 40);
        dev->zstats[z].word[1] = ndm_mgmt_rd32(g, 44);
    }
}

// Does nothing and returns 0 for a drive without a mapping. Both versions are set and committed
// under one hold of the lock; if setting the major version fails, no commit is made. A failed
// commit is logged with the minor version's message.
int persist_dev_du_wrg_sdf_info(dev_instance *dev)
{
    const mapping_row *t = dev->mapping;
    if (!t) return 0;
    const char *sn = dev->params.serial_number ? dev->params.serial_number : "";
    sdf_state *s = &dev->fmt->sdf;
    // The static tables carry a major version only.
    const u64 major = t->mapping_id, minor = 0;
    sdf_lock(s);
    int rc = add_modify_sdf(s, 7, 3, &major);
    if (rc) {
        FMM_ERR(dev->dbg,
                "SN %s: INFO. Drive '%s' static table major version %d failed to "
                "persist.\n",
                sn, dev->drive_name, (int)major);
    } else if ((rc = add_modify_sdf(s, 8, 3, &minor)) || (rc = commit_sdf_locked(s))) {
        FMM_ERR(dev->dbg,
                "SN %s: INFO. Drive '%s' static table minor version %d failed to "
                "persist.\n",
                sn, dev->drive_name, (int)minor);
    }
    sdf_unlock(s);
    return rc;
}

// The order counts: the header is refreshed before the format is built from it, and only a format
// that was built is persisted. fmt_sem covers all three steps.
int update_dev_qformat(dev_instance *dev)
{
    down(&dev->fmt_dev.fmt_sem);
    ndm_update_dev_qformat_hdr(&dev->fmt_dev);
    int rc = ndm_make_dev_qformat(&dev->fmt_dev);
    if (!rc) rc = ndm_persist_qformat(&dev->fmt_dev);
    up(&dev->fmt_dev.fmt_sem);
    return rc;
}

} // namespace ncxv2
