/*
 * Turns the scheduler's column lists into erase-block indices of the shared count manager, and
 * adds retired-block tallies, wear and life per board, and the handling of the store's layout
 * version. pemu_init checks the geometry and starts the core, which is given check_store as a
 * callback to settle the layout of the store image before the counts load from it. Erases are then
 * counted in the core, while the smallest count and most retired tallies live in pemu_state. Those
 * tallies only grow between resets, and pemu_get_stats combines them with the core's board totals.
 * A downgrade changes NOR and the image together under persist_sem.
 */
#include "pemu_v2.h"

#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{


const char *serial_of(const pemu_state *st)
{
    // The card is optional, so log messages show an empty serial without one.
    return st->desc.card ? st->desc.card->serial : "";
}

ncxcommon::debugctrl *dev_dbg(const pemu_state *st)
{
    return st->desc.dev ? st->desc.dev->dbg : nullptr;
}

// The erase block of one column, or false (logged) for a position outside
// the card: a block beyond its subchannel is not folded into the next one.
bool locate(pemu_state *st, const bb_column &c, bb_phys_addr addr, u32 shift, u64 *idx)
{
    const pemu_desc &d = st->desc;
    // A shift of 32 or more is undefined for a 32-bit value; the all-ones block number chosen
    // instead fails the range test below. With 4096 blocks per slice, channel shift 10 and
    // subchannel shift 8, slice 1, channel 2, subchannel 3, block 5 is 4096 + 2048 + 768 + 5 =
    // 6917.
    const u64 b = shift < 32 ? (u64)(addr.blkb >> shift) : ~0ull;
    *idx = (u64)c.slice * d.eb_per_slice + ((u64)c.channel << d.channel_shift) +
           ((u64)c.subchannel << d.subchannel_shift) + b;
    // Each part is tested by itself, since an index within the card can still come from a bad
    // position: with 256 blocks per subchannel, block 256 of subchannel 0 would land on block 0 of
    // subchannel 1. The same bounds keep the sch_retired indices in range.
    if (c.slice < B2MU_MAX_SLICES && c.channel < st->channels && c.subchannel < st->subchannels &&
        b < st->ebs_per_subchannel && *idx < d.num_ebs)
        return true;
    FMM_LOG_NUM(st->core->dbg, 3, 'E', 0x02, 6,
                "Got a pe count update request on an invalid peb %llu\n", (unsigned long long)*idx);
    return false;
}

// A null list or a negative count gives 0, so the callers' loops do nothing; a count above
// B2MU_MAX_COLUMNS is cut to it.
int columns(const bb_column_list *cols)
{
    if (!cols || cols->count < 0) return 0;
    return cols->count < B2MU_MAX_COLUMNS ? cols->count : B2MU_MAX_COLUMNS;
}

u32 count_of(const pemu_state *st, u64 idx)
{
    // Relaxed order is enough for reading one counter; it gives no ordering against the other
    // tallies.
    return __atomic_load_n(&st->core->counts[idx], __ATOMIC_RELAXED);
}

// Records the store's layout version in field PEMU_VER.
int record_version(qformat_dev *dev, pemu_state *st, bool converted)
{
    // The value written is `desc.version`, so callers must set it to the new layout first.
    const int rc = write_layout_version(dev, PEMU_VER_SDF_ID, st->desc.version);
    if (rc)
        FMM_LOG_NUM(dev->dbg, 6, 'I', 0x04, 22,
                    "PEMU: add_modify_sdf failed in setting pemu version.\n");
    else if (converted)
        FMM_LOG_NUM(dev->dbg, 3, 'I', 0x04, 19,
                    "SN %s: INFO. PEMU migration completed successfully(detail: %s).\n",
                    serial_of(st), st->desc.drive_name);
    return rc;
}

// Values of one channel of one slice: the run the layouts exchange.
u32 channel_run(const pemu_state *st)
{
    // For example, 8192 segments and 4 channels give runs of 128 values. Fewer segments than
    // channels give 0, which relayout_nor refuses.
    return st->core->segments / (16 * st->channels);
}

// Re-lays `image` (the store in NOR order) into the other layout and
// rewrites the partition with it.
int relayout_nor(pemu_state *st, u16 *image, u32 to)
{
    // `to` only appears in the log: the same exchange serves both directions. Lengths are passed
    // in bytes, two per u16 value, so a run of 128 values is 256 bytes.
    pemu *m = st->core;
    FMM_LOG_NUM(dev_dbg(st), 3, 'I', 0x04, 18,
                "SN %s: INFO. Starting PEMU migration from v%d to v%d(detail: %s).\n",
                serial_of(st), (int)st->desc.version, (int)to, st->desc.drive_name);
    // The exchange is defined over four channels of 16 slices.
    int rc = st->channels == 4 && channel_run(st)
                 ? migrate_b2mu_pemu_stats_v0v1(m->nor, &m->nor_params, (u8 *)image,
                                                2ull * m->segments, 2ull * channel_run(st))
                 : -EINVAL;
    if (rc)
        FMM_LOG_NUM(dev_dbg(st), 3, 'E', 0x04, 20,
                    "SN %s: CRITICAL. PEMU migration failed(detail: %s, %d).\n", serial_of(st),
                    st->desc.drive_name, rc);
    return rc;
}

// Runs inside the core's pemu_init, before that returns the core to its caller. `st->core` must
// therefore be set here, because the check reaches the image and NOR handle through it.
int check_store(void *arg, pemu *m)
{
    auto *st = (pemu_state *)arg;
    st->core = m;
    return check_and_migrate_pemu(st->desc.dev, st);
}

} // namespace

void pemu_module_init(void) {}

int check_and_migrate_pemu(qformat_dev *dev, pemu_state *st)
{
    const layout_verdict v = read_layout_version(dev, PEMU_VER_SDF_ID);
    const u32 target = v.target;
    // A mismatch ends the check before NOR or the version field is touched.
    if (v.mismatch) {
        FMM_LOG_NUM(dev->dbg, 3, 'E', 0x01, 17,
                    "SN %s: INFO. PEMU Version not compatible (Expected %u, Got %u).\n",
                    serial_of(st), target, (unsigned)v.stored);
        return -EINVAL;
    }
    // The stored version is kept until the conversion succeeds, so the migration messages name the
    // old layout as the starting one.
    st->desc.version = v.version;
    const bool convert = v.convert;
    if (convert) {
        // The image is converted in place: the counts load from it next.
        int rc = relayout_nor(st, st->core->image, target);
        if (rc) return rc;
        st->desc.version = target;
    }
    // The version is written even when nothing was converted; the flag only decides whether
    // completion is logged.
    return record_version(dev, st, convert);
}

// Works on a copy of the image, so a failed rewrite leaves the image, the exchange run and version
// 1 in memory as they were.
int downgrade_pemu_v1_v0(pemu_state *st)
{
    if (st->desc.version != 1) {
        FMM_LOG_NUM(dev_dbg(st), 3, 'E', 0x01, 21,
                    "SN %s: CRITICAL. PEMU Downgrade failed - Version mismatch (Expected %u, Got "
                    "%u).\n",
                    serial_of(st), 1u, st->desc.version);
        return -EINVAL;
    }
    pemu *m = st->core;
    const size_t len = 2ull * m->segments;
    auto *copy = (u16 *)kmalloc(len, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    // Scans stay out while NOR and the image change order together.
    down(&m->persist_sem);
    memcpy(copy, m->image, len);
    int rc = relayout_nor(st, copy, 0);
    if (!rc) {
        memcpy(m->image, copy, len);
        // The counts in memory stay in their order, so from now on persisting has to exchange runs
        // of this length to write NOR in layout 0.
        m->nor_xchg_run = channel_run(st);
    }
    up(&m->persist_sem);
    kfree(copy);
    if (rc) return rc;
    st->desc.version = 0;
    return st->desc.dev ? record_version(st->desc.dev, st, true) : 0;
}

int pemu_init(pemu_desc *desc, pemu_state **out)
{
    *out = nullptr;
    // The layout check started by the core reads the version through this device.
    if (!desc->dev) return -EINVAL;
    // A shift of 32 or more becomes 0, which the geometry test rejects, and the divisions below
    // are guarded against it. Shifts 8 and 10 with 4096 blocks per slice give e = 256, s = 4 and k
    // = 4, and num_ebs must then be 16 x 4096 = 65536.
    const u32 e = desc->subchannel_shift < 32 ? 1u << desc->subchannel_shift : 0;
    const u32 per_ch = desc->channel_shift < 32 ? 1u << desc->channel_shift : 0;
    const u32 s = e ? per_ch / e : 0;
    const u32 k = per_ch ? desc->eb_per_slice / per_ch : 0;
    // The retired counts are kept for at most 4 x 4 subchannels per slice.
    if (!e || !s || s > 4 || !k || k > 4 || desc->num_slices != B2MU_MAX_SLICES ||
        (u64)desc->eb_per_slice * B2MU_MAX_SLICES != desc->num_ebs || !desc->num_dbs ||
        desc->num_dbs > PEMU_NUM_DBS) {
        FMM_ERR(nullptr, "ncx_pe_mgr: unsupported geometry (%u x %u x %u erase blocks, %u DBs)\n",
                k, s, e, desc->num_dbs);
        return -EINVAL;
    }
    // Zeroed memory is the valid starting state: no retired blocks, and no smallest count yet.
    auto *st = (pemu_state *)kzalloc(sizeof(pemu_state), GFP_KERNEL);
    if (!st) {
        FMM_LOG_NUM(nullptr, 3, 'E', 0x04, 1,
                    "Not able to allocate %llu bytes for ncx_pe_mgr instance creation.\n",
                    (unsigned long long)sizeof(pemu_state));
        return -EINVAL;
    }
    st->desc = *desc;
    // Forces a terminator, as the name is later copied whole and printed as a string.
    st->desc.drive_name[sizeof(st->desc.drive_name) - 1] = '\0';
    st->ebs_per_subchannel = e;
    st->subchannels = s;
    st->channels = k;

    pemu_params p{};
    p.drive_id = desc->drive_id;
    memcpy(p.drive_name, st->desc.drive_name, sizeof(p.drive_name));
    p.eb_size = desc->eb_size;
    p.num_dbs = desc->num_dbs;
    p.num_ebs = desc->num_ebs;
    p.rated_pe = desc->rated_pe;
    p.eps = desc->eb_per_slice;
    p.epsc = e;
    p.sch_per_ch = s;
    p.serial = desc->card ? desc->card->serial : "";
    p.tag = desc->card ? desc->card->oem.vendor : "";
    p.db_label = "DB";
    p.check_store = check_store;
    p.check_arg = st;
    pemu *m = nullptr;
    // This is the shared unit's overload, picked by the argument types. It receives the state
    // through `check_arg`, so the state must be filled in before the call.
    int rc = pemu_init(&p, &m);
    if (rc) {
        kfree(st);
        return rc;
    }
    st->core = m;
    // The check set the version in the state's own copy of the descriptor, so it is handed back to
    // the caller here.
    desc->version = st->desc.version;
    *out = st;
    return 0;
}

// Accepts null. The state is freed last because the core is reached through it.
void pemu_shutdown(pemu_state *st)
{
    if (!st) return;
    pemu_shutdown(st->core);
    kfree(st);
}

// Stops at the first column outside the card; the columns before it have already been counted.
void pemu_update_pe_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr, u32 shift)
{
    for (int j = 0; j < columns(cols); j++) {
        u64 idx;
        if (!locate(st, cols->col[j], addr, shift, &idx)) return;
        pemu_count_erase(st->core, 0, 0, 0, (u32)idx, 0);
    }
}

// Returns the highest count among the columns, or 0 if none is valid. Unlike locate, it passes
// over a bad column without logging and goes on with the next.
u32 pemu_get_pe_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr, u32 shift)
{
    u32 best = 0;
    const pemu_desc &d = st->desc;
    const u64 b = shift < 32 ? (u64)(addr.blkb >> shift) : ~0ull;
    for (int j = 0; j < columns(cols); j++) {
        const bb_column &c = cols->col[j];
        if (c.channel >= st->channels || c.subchannel >= st->subchannels ||
            b >= st->ebs_per_subchannel)
            continue;
        const u64 idx = (u64)c.slice * d.eb_per_slice + ((u64)c.channel << d.channel_shift) +
                        ((u64)c.subchannel << d.subchannel_shift) + b;
        // This bound also catches a slice above 15, because num_ebs is exactly 16 slices of
        // blocks.
        if (idx < d.num_ebs && count_of(st, idx) > best) best = count_of(st, idx);
    }
    return best;
}

void pemu_clear_min_erase_count(pemu_state *st)
{
    // Starts a new search for the minimum; pemu_update_min_erase_count then lowers it block by
    // block.
    st->smallest = 0;
}

void pemu_update_min_erase_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr,
                                 u32 shift)
{
    for (int j = 0; j < columns(cols); j++) {
        u64 idx;
        if (!locate(st, cols->col[j], addr, shift, &idx)) return;
        const u32 v = count_of(st, idx);
        // 0 stands for no minimum yet, so the next count is taken whatever its size.
        if (!st->smallest || v < st->smallest) st->smallest = v;
    }
}

// Needed before the retired blocks are counted afresh: pemu_update_bb_pe_count only adds, so a
// second pass without the reset would count each block twice. The values are cleared one by one,
// not as a single step.
void pemu_reset_bb_pe_count(pemu_state *st)
{
    pemu *m = st->core;
    for (auto &sl : st->sch_retired)
        for (auto &ch : sl)
            for (u32 &v : ch)
                __atomic_store_n(&v, 0u, __ATOMIC_RELAXED);
    for (u32 d = 0; d < PEMU_NUM_DBS; d++) {
        __atomic_store_n(&m->db_retired[d], (u64)0, __ATOMIC_RELAXED);
        __atomic_store_n(&st->db_light[d], (u64)0, __ATOMIC_RELAXED);
        __atomic_store_n(&st->db_retired_sum[d], (u64)0, __ATOMIC_RELAXED);
    }
}

void pemu_update_bb_pe_count(pemu_state *st, const bb_column_list *cols, bb_phys_addr addr,
                             u32 shift)
{
    pemu *m = st->core;
    for (int j = 0; j < columns(cols); j++) {
        const bb_column &c = cols->col[j];
        u64 idx;
        if (!locate(st, c, addr, shift, &idx)) return;
        const u32 d = (u32)(idx / m->ebs_per_db);
        if (d >= PEMU_NUM_DBS) continue;
        // `n` includes this block, so the first 100 retired blocks of a subchannel are light and
        // later ones heavy: 103 give 100 light and 3 heavy. Blocks already counted as light are
        // not moved over.
        const u32 n = __atomic_add_fetch(&st->sch_retired[c.slice][c.channel][c.subchannel], 1u,
                                         __ATOMIC_RELAXED);
        __atomic_fetch_add(n > PEMU_HEAVY_RETIRED ? &m->db_retired[d] : &st->db_light[d], (u64)1,
                           __ATOMIC_RELAXED);
        // The counts of light and heavy blocks alike go into the sum, which pemu_get_stats takes
        // off the board's total.
        __atomic_fetch_add(&st->db_retired_sum[d], (u64)count_of(st, idx), __ATOMIC_RELAXED);
    }
}

void pemu_get_stats(pemu_state *st, pemu_stats *out)
{
    pemu *m = st->core;
    out->total = 0;
    for (u32 d = 0; d < PEMU_NUM_DBS; d++)
        out->total += __atomic_load_n(&m->db_total[d], __ATOMIC_RELAXED);
    out->largest = __atomic_load_n(&m->largest, __ATOMIC_RELAXED);
    out->smallest = st->smallest;
    const u64 a = m->ebs_per_db, r = m->rated_pe;
    for (u32 d = 0; d < m->num_dbs; d++) {
        const u64 light = __atomic_load_n(&st->db_light[d], __ATOMIC_RELAXED);
        // Without this test the divisor below would be zero or wrap around. The board is reported
        // as worn to its rated count.
        if (a <= light) {
            out->avg[d] = (u32)r;
            FMM_LOG_NUM(m->dbg, 3, 'E', 0x04, 16,
                        "Invalid ignore bb count. DB=%d Total ebs in DB=%d, Ignored bad "
                        "blocks=%llu\n",
                        (int)d, (int)a, (unsigned long long)light);
            continue;
        }
        const u64 total = __atomic_load_n(&m->db_total[d], __ATOMIC_RELAXED);
        const u64 sum = __atomic_load_n(&st->db_retired_sum[d], __ATOMIC_RELAXED);
        const u64 heavy = __atomic_load_n(&m->db_retired[d], __ATOMIC_RELAXED);
        // A retired block's count can exceed what the board has summed
        // (counts reload as segment maxima): never below zero.
        const u64 live = total > sum ? total - sum : 0;
        // Light blocks leave the divisor, while heavy ones stay in it and count as fully worn.
        // With a = 1000, light = 100, heavy = 10, r = 3000, total = 2000000 and sum = 230000, this
        // is (1770000 + 30000) / 900 = 2000.
        const u64 avg = (live + r * heavy) / (a - light);
        out->avg[d] = (u32)avg;
        // Life is in hundredths of a percent: an average of 2000 against a rating of 3000 gives
        // 3333, or 33.33%. A zero rating, or an average at or above it, gives 0.
        const u32 life = r && avg < r ? (u32)((r - avg) * 10000 / r) : 0;
        out->remaining[d] = life;
        // The flag belongs to the core, not to a board, so the first board at the limit silences
        // the warning for the others and for later calls.
        if (life <= PEMU_LOW_LIFE && !m->low_life_warned) {
            m->low_life_warned = 1;
            FMM_LOG_NUM(m->dbg, 1, 'A', 0x02, 101,
                        "SN %s: WARNING. Low remaining life (%d.%02d%%). Prepare to replace this "
                        "drive soon.\n",
                        serial_of(st), (int)(life / 100), (int)(life % 100));
        }
    }
}

int pemu_force_persist_stats_ec(pemu_state *st)
{
    // The argument type selects the shared unit's overload, so this does not call itself.
    return pemu_force_persist_stats_ec(st->core);
}

int pemu_conv_and_persist_ec_counts(pemu_state *st)
{
    return pemu_conv_and_persist_ec_counts(st->core);
}

} // namespace ncxv2
