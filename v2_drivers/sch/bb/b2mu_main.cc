/*
 * Answers and records which erase blocks of a card are bad, for callers that address flash by
 * slice, channel and subchannel. Bring-up loads the NOR table, settles its layout version, copies
 * it into the to-be map, counts the entries and only then starts the timer. A block turns bad in
 * two steps: b2mu_mark_tobe_bad notes a code in tobe_map, and b2mu_mark_bad later moves it into
 * bad_map and NOR. map_lock keeps bad_map and the plane counters in step, while mark_sem is held
 * across whole marks and the downgrade, so NOR never changes layout in the middle of a mark.
 */
#include "b2mu_v2.h"

#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace ncxv2
{
using ncxcommon::proc_reg;

namespace
{

// Message categories and numbers of the manager's lines.
#define B2MU_LOG(ctrl, sev, letter, cat, num, fmt, ...)                                            \
    FMM_LOG_NUM(ctrl, sev, letter, cat, num, fmt, ##__VA_ARGS__)

void count(u64 &v)
{
    // Relaxed order is enough: the counters are statistics, so no increment may be lost but no
    // other data is ordered by them.
    __atomic_fetch_add(&v, (u64)1, __ATOMIC_RELAXED);
}

// Codes that are bad but were there from the start (not grown).
constexpr bool is_static(u32 code)
{
    // BT_GOOD is in the list although it is not a bad code: grown_of walks all codes and would
    // otherwise count good entries as grown.
    return code == BT_STATIC_WE || code == BT_STATIC_EE || code == BT_FACTORY ||
           code == BT_STATIC_CE || code == BT_STATIC_UE || code == BT_GOOD;
}

const char *serial_of(const b2mu_state *st)
{
    // Falls back to an empty string because the result goes straight into %s of the log lines.
    return st->desc.card ? st->desc.card->serial : "";
}

// The entry of a position, logged when the address lies beyond the table.
bool locate(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, bb_phys_addr addr, u32 shift,
            u32 *i)
{
    // The index in *i is usable only after a true return; callers must skip the position
    // otherwise.
    if (b2mu_entry_index(&st->core, slice, channel, subchannel, addr.blkb, shift, i)) return true;
    FMM_ERR(st->core.dbg,
            "Drive '%s': bad-block entry beyond the table (du=%u blkb=%u sl=%u ch=%u sch=%u)\n",
            st->desc.drive_name, addr.du, addr.blkb, slice, channel, subchannel);
    return false;
}

// The counts of one subchannel summed over both planes.
void sch_counts(const b2mu *u, u32 sl, u32 ch, u32 sch, u32 n[B2MU_NCODES])
{
    // Adds to n without clearing it, so that slice_counts can sum many subchannels into one array;
    // the caller zeroes it first.
    for (u32 pl = 0; pl < 2; pl++)
        for (u32 c = 0; c < B2MU_NCODES; c++)
            n[c] += u->plane_ctr[sl][ch][sch][pl][c];
}

// Per-slice code counts of the persisted table.
void slice_counts(b2mu *u, u32 sl, u32 n[B2MU_NCODES])
{
    memset(n, 0, sizeof(u32) * B2MU_NCODES);
    // b2mu_mark_bad raises one counter and lowers the BT_GOOD one under this lock. Without it a
    // sum could catch the move half done and be one entry off.
    spin_lock(&u->map_lock);
    for (u32 ch = 0; ch < B2MU_MAX_CHANNELS; ch++)
        for (u32 sch = 0; sch < B2MU_MAX_SUBCHANNELS; sch++)
            sch_counts(u, sl, ch, sch, n);
    spin_unlock(&u->map_lock);
}

u32 bad_of(const u32 n[B2MU_NCODES])
{
    // Relies on BT_GOOD being the highest code: everything below it is bad, factory and poison
    // entries included.
    u32 b = 0;
    for (u32 c = 0; c < BT_GOOD; c++)
        b += n[c];
    return b;
}
u32 grown_of(const u32 n[B2MU_NCODES])
{
    // The part of bad_of that appeared in use. With 3 entries of BT_FACTORY and 2 of BT_UE, bad_of
    // gives 5 and this gives 2.
    u32 g = 0;
    for (u32 c = 0; c < B2MU_NCODES; c++)
        if (!is_static(c)) g += n[c];
    return g;
}

int rhook_b2mu_stats(seq_file *m, proc_reg *reg, u64 *iter)
{
    // The cast holds because b2mu_init stores the whole state, not just the unit, as this entry's
    // data.
    auto *st = (b2mu_state *)reg->data;
    b2mu *u = &st->core;
    seq_printf(m, "Slice\tGood\tBad\tGBB\tWE\tEE\tCE\tUE\tOther\tTest\tStatic "
                  "(fa,we,ee,ce,ue,po)\n");
    int bb = 0, gbb = 0;
    for (u32 sl = 0; sl < B2MU_MAX_SLICES; sl++) {
        if (!(st->desc.slice_mask >> sl & 1)) continue;
        u32 n[B2MU_NCODES];
        // Each slice is summed under its own hold of map_lock, so a row is consistent in itself
        // while the totals may span a mark made between two rows.
        slice_counts(u, sl, n);
        bb += (int)bad_of(n);
        gbb += (int)grown_of(n);
        b2mu_show_slice(m, sl, n, (int)bad_of(n), (int)grown_of(n), "");
    }
    b2mu_show_counters(m, bb, gbb, &u->stats, true);
    seq_printf(m, "Bad subchannels =");
    // Subchannels are numbered flat, ks to a slice, and split again by division. With 4 channels
    // of 2 subchannels ks is 8, and b = 13 gives slice 1, remainder 5, hence channel 2, subchannel
    // 1.
    const u32 ks = st->desc.channels_per_slice * st->desc.subchannels_per_channel;
    for (u32 b = 0; b < B2MU_MAX_SLICES * ks; b++)
        if (b2mu_subchannel_marked(u, b / ks, (b % ks) / st->desc.subchannels_per_channel,
                                   b % st->desc.subchannels_per_channel))
            seq_printf(m, " [%d %d %d]", (int)(b / ks),
                       (int)((b % ks) / st->desc.subchannels_per_channel),
                       (int)(b % st->desc.subchannels_per_channel));
    seq_printf(m, "\n");
    seq_printf(m, "CB ENODEV Errors = %i\n",
               __atomic_load_n(&u->stats.cb_enodev, __ATOMIC_RELAXED));
    seq_printf(m, "CB ENOENT Errors = %i\n",
               __atomic_load_n(&u->stats.cb_enoent, __ATOMIC_RELAXED));
    seq_printf(m, "CB EBUSY Errors  = %i\n", __atomic_load_n(&u->stats.cb_ebusy, __ATOMIC_RELAXED));
    *iter = REG_ITER_END;
    return 0;
}

int rhook_b2mu_bb_info(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *st = (b2mu_state *)reg->data;
    seq_printf(m, "Number of DBs = %d\n", (int)st->desc.num_dbs);
    // An entry takes four bits, so the table's length in bytes is half its number of entries.
    seq_printf(m, "Length of persisted BB Information = %ld\n", (long)(st->core.capacity / 2));
    seq_printf(m, "Number of NAND EBs = %u\n", st->core.capacity);
    *iter = REG_ITER_END;
    return 0;
}

// Counts every entry of all 16 slices; false when a poison entry was found
// (each one logged).
bool count_entries(b2mu_state *st)
{
    b2mu *u = &st->core;
    bool poison = false;
    for (u32 i = 0; i < u->capacity; i++) {
        // Entries of a slice lie together, eps of them, so the quotient is the slice;
        // b2mu_decompose yields the rest of the position.
        const u32 sl = i / u->p.eps;
        u32 ch, sch, eb;
        b2mu_decompose(u, i, &ch, &sch, &eb);
        const u8 code = b2mu_get_entry(u->bad_map, i);
        // The plane is the parity of the erase block. b2mu_mark_bad picks the plane in the same
        // way, so it later moves the very counters filled here.
        u->plane_ctr[sl][ch][sch][eb % 2][code]++;
        if (code != BT_POISON) continue;
        // The walk goes on after a poison entry, so that one bring-up attempt logs all of them and
        // the counts are complete.
        poison = true;
        B2MU_LOG(u->dbg, 3, 'E', 0x04, 27,
                 "Error: Bad block scan encountered BT_POISON. sl=%u, ch=%u, sch=%u, eb=%u, "
                 "drive '%s'.\n",
                 sl, ch, sch, eb, st->desc.drive_name);
    }
    return !poison;
}

// The NOR write of one persisted entry; a failure is logged and returned.
int b2mu_write_bb_info(b2mu_state *st, u32 i, u8 code)
{
    bool read_failed;
    u64 off;
    // read_failed and off matter only when rc is nonzero; they tell a failed read of the old
    // contents from a failed write.
    int rc = b2mu_nor_update_entry(&st->core, i, code, &read_failed, &off);
    if (rc && read_failed)
        B2MU_LOG(st->core.dbg, 3, 'E', 0x01, 9,
                 "Bad block info write failed due to failure of read on device %d offset %lld. "
                 "Error: %d.\n",
                 (int)st->desc.drive_id, (long long)off, rc);
    else if (rc)
        B2MU_LOG(st->core.dbg, 3, 'E', 0x02, 10,
                 "Bad block info write failed on device %d at offset %lld. Error: %d.\n",
                 (int)st->desc.drive_id, (long long)off, rc);
    return rc;
}

// Records the layout version in field B2MU_VER and persists the record.
int record_version(qformat_dev *dev, b2mu_state *st, bool converted)
{
    // Writes whatever st->desc.version holds, so a caller that changed the layout must set the new
    // version first. `converted` only decides whether success is logged.
    const int rc = write_layout_version(dev, B2MU_VER_SDF_ID, st->desc.version);
    if (rc)
        B2MU_LOG(dev->dbg, 6, 'I', 0x04, 33,
                 "B2MU: add_modify_sdf failed in setting b2mu version. \n");
    else if (converted)
        B2MU_LOG(dev->dbg, 3, 'I', 0x04, 30,
                 "SN %s: INFO. B2MU migration completed successfully(detail: %s).\n", serial_of(st),
                 st->desc.drive_name);
    return rc;
}

// Re-lays a copy of the persisted table into layout `to` and rewrites NOR
// with it. The tables in memory keep the order the running driver indexes
// by; the caller re-reads NOR where it wants the new order.
int relayout_nor(b2mu_state *st, u32 to)
{
    b2mu *u = &st->core;
    B2MU_LOG(st->desc.dev ? st->desc.dev->dbg : nullptr, 3, 'I', 0x04, 29,
             "SN %s: INFO. Starting B2MU migration from v%d to v%d(detail: %s).\n", serial_of(st),
             (int)st->desc.version, (int)to, st->desc.drive_name);
    // Allocated before the spinlock is taken, because a GFP_KERNEL allocation may sleep.
    u8 *image = (u8 *)kmalloc(u->map_len, GFP_KERNEL);
    int rc = -ENOMEM;
    if (image) {
        spin_lock(&u->map_lock);
        // The exchange works in place, so it gets a copy; done on bad_map itself it would move
        // entries away from where running lookups index them.
        memcpy(image, u->bad_map, u->map_len);
        spin_unlock(&u->map_lock);
        // The exchange is its own inverse, so one call serves both directions and `to` appears
        // only in the log. The chunk size is in bytes, two entries to each: an epc of 8192 gives
        // chunks of 4096 bytes, and the 64 chunks then need a map of at least 262144 bytes, or the
        // call returns -EINVAL.
        rc = migrate_b2mu_pemu_stats_v0v1(u->nor, &u->nor_params, image, u->map_len,
                                          (u64)u->p.epc / 2);
        kfree(image);
    }
    if (rc)
        B2MU_LOG(st->desc.dev ? st->desc.dev->dbg : nullptr, 3, 'E', 0x04, 31,
                 "SN %s: CRITICAL. B2MU migration failed(detail: %s, %d).\n", serial_of(st),
                 st->desc.drive_name, rc);
    return rc;
}

void release(b2mu_state *st)
{
    // Also undoes a half-finished b2mu_init: the state starts zeroed, so a timer or debug handle
    // not yet made is null and skipped. The timer goes first because it works on this unit, and
    // b2mu_free comes last because the steps before it still read u.
    b2mu *u = &st->core;
    if (u->timer) ncxcommon::fmm_timer_unregister(u->timer);
    u->timer = nullptr;
    b2mu_remove_regs(u);
    if (u->dbg) ncxcommon::fmmdebug_unregister(u->dbg);
    u->dbg = nullptr;
    b2mu_free(u);
}

} // namespace

void b2mu_module_init(void) {}

int check_and_migrate_b2mu(qformat_dev *dev, b2mu_state *st)
{
    const layout_verdict v = read_layout_version(dev, B2MU_VER_SDF_ID);
    const u32 target = v.target;
    // Refused before NOR or the maps are touched, since the table could not be indexed correctly.
    if (v.mismatch) {
        B2MU_LOG(dev->dbg, 3, 'E', 0x04, 28,
                 "SN %s: INFO. B2MU Version not compatible (Expected %u, Got %u).\n",
                 serial_of(st), target, (unsigned)v.stored);
        return -EINVAL;
    }
    // Holds the stored layout until the conversion is through; relayout_nor logs it as the version
    // it starts from.
    st->desc.version = v.version;
    const bool convert = v.convert;
    if (convert) {
        int rc = relayout_nor(st, target);
        if (rc) return rc;
        // The running tables follow NOR.
        rc = enor_read(st->core.nor, st->core.bad_map, 0, st->core.map_len);
        if (rc) return rc;
        // Moves on only once NOR and bad_map both hold the target layout.
        st->desc.version = target;
    }
    // Comes last and is not reached when the conversion or the re-read fails, so a new version is
    // not recorded for a table that did not get there.
    return record_version(dev, st, convert);
}

int downgrade_b2mu_v1_v0(b2mu_state *st)
{
    qformat_dev *dev = st->desc.dev;
    // Only layout 1 can be taken back. A second downgrade stops here, which matters because
    // exchanging the chunks again would restore layout 1.
    if (st->desc.version != 1) {
        B2MU_LOG(dev ? dev->dbg : nullptr, 3, 'E', 0x04, 32,
                 "SN %s: CRITICAL. B2MU Downgrade failed - Version mismatch (Expected %u, Got "
                 "%u).\n",
                 serial_of(st), 1u, st->desc.version);
        return -EINVAL;
    }
    b2mu *u = &st->core;
    // No mark reaches NOR while it changes layout; the marks after it go
    // where layout 0 keeps them, while the maps keep their order.
    down(&u->mark_sem);
    int rc = relayout_nor(st, 0);
    // Must be set before the semaphore is released, or the next mark would be written at its
    // layout 1 place in a layout 0 table. After a failure it stays as it was.
    if (!rc) u->nor_xchg_run = u->p.epc;
    up(&u->mark_sem);
    if (rc) return rc;
    st->desc.version = 0;
    return record_version(dev, st, true);
}

int b2mu_init(b2mu_desc *desc, b2mu_state **out)
{
    *out = nullptr;
    // Both are needed later: the recovery callback is handed to the unit, and the format record
    // keeps the layout version.
    if (!desc->recover || !desc->dev) return -EINVAL;
    if (!b2mu_geometry_ok(desc->eb_per_subchannel, desc->subchannels_per_channel,
                          desc->channels_per_slice)) {
        FMM_ERR(nullptr, "Bad block management unit: unsupported geometry %u/%u/%u\n",
                desc->channels_per_slice, desc->subchannels_per_channel, desc->eb_per_subchannel);
        return -EINVAL;
    }
    // Zeroed memory is required: release tests handles for null, and the plane counters and
    // statistics count up from zero.
    auto *st = (b2mu_state *)kzalloc(sizeof(b2mu_state), GFP_KERNEL);
    if (!st) {
        B2MU_LOG(nullptr, 3, 'E', 0x04, 2, "Not able to allocate memory (%llu bytes).\n",
                 (unsigned long long)sizeof(b2mu_state));
        return -ENOMEM;
    }
    b2mu *u = &st->core;
    int rc = b2mu_open(u, desc->drive_id);
    if (rc) {
        release(st);
        return rc;
    }
    st->desc = *desc;
    // The name is printed with %s throughout, so it is terminated even if the caller filled all
    // nine bytes.
    st->desc.drive_name[sizeof(st->desc.drive_name) - 1] = '\0';
    b2mu_init_params p{};
    p.epsc = desc->eb_per_subchannel;
    p.sch_per_ch = desc->subchannels_per_channel;
    p.ch_per_slice = desc->channels_per_slice;
    p.slice_mask = desc->slice_mask & 0xFFFF;
    p.drive_id = desc->drive_id;
    memcpy(p.drive_name, st->desc.drive_name, sizeof(p.drive_name));
    p.cb_arg = desc->cb_data;
    p.recover = desc->recover;
    b2mu_set_geometry(u, &p);
    u->nor_unit = u->nor_params.write_unit ? (u32)u->nor_params.write_unit : 2;
    u->nor_program = enor_write;

    rc = b2mu_register_feature(u, desc->card ? desc->card->oem.vendor : "");
    if (!rc) {
        rc = b2mu_alloc_maps(u);
        if (rc == -ENOMEM)
            B2MU_LOG(u->dbg, 3, 'E', 0x04, 3,
                     "Not able to allocate memory for slice_bitmap pointer of %llu bytes\n",
                     (unsigned long long)(2ull * u->map_len + 128));
    }
    // Shared by a failed feature registration and a failed map allocation; only running out of
    // memory has its own message above.
    if (rc) {
        release(st);
        return rc;
    }
    const u64 len = u->map_len;

    rc = enor_read(u->nor, u->bad_map, 0, len);
    // Runs while bad_map holds the raw NOR image and before tobe_map is filled, so a conversion
    // only has to refresh one map.
    if (!rc) rc = check_and_migrate_b2mu(desc->dev, st);
    if (rc) {
        B2MU_LOG(u->dbg, 3, 'E', 0x04, 4, "Populating bad block bitmap failed with error %d\n", rc);
        release(st);
        return rc;
    }
    // Blocks already bad start out as to-be bad with the same code, so marking one again is
    // compared with its persisted code.
    memcpy(u->tobe_map, u->bad_map, len);

    rc = b2mu_add_reg(u, "stats", 1, rhook_b2mu_stats);
    if (rc) {
        B2MU_LOG(u->dbg, 3, 'E', 0x04, 7,
                 "Bad block management unit could not create proc entry. Error: %d.\n", rc);
        release(st);
        return rc;
    }
    // The entry just added is the last one. Its data is replaced by the state because the hook
    // also reads the descriptor.
    u->regs[u->nregs - 1].data = st;

    // The counters must be complete before the subchannels are evaluated below.
    const bool clean = count_entries(st);
    for (u32 sl = 0; sl < B2MU_MAX_SLICES; sl++) {
        if (!(desc->slice_mask >> sl & 1)) continue;
        for (u32 ch = 0; ch < p.ch_per_slice; ch++)
            for (u32 sch = 0; sch < p.sch_per_ch; sch++)
                handle_subchannel_changed(u, sl, ch, sch, -1);
    }
    // A single poison entry fails bring-up, even in a slice that is not present, because
    // count_entries walks the whole table.
    if (!clean) {
        release(st);
        return -EINVAL;
    }

    rc = b2mu_add_reg(u, "dump", (int)u->capacity, b2mu_bb_dump);
    if (!rc) {
        rc = b2mu_add_reg(u, "info", 1, rhook_b2mu_bb_info);
        if (!rc) u->regs[u->nregs - 1].data = st;
    }
    if (rc) {
        B2MU_LOG(u->dbg, 3, 'E', 0x04, 7,
                 "Bad block management unit could not create proc entry. Error: %d.\n", rc);
        release(st);
        return rc;
    }
    // Started last, when maps, counts and proc entries are all in place.
    rc = b2mu_start_timer(u);
    if (rc) {
        release(st);
        return rc;
    }
    // The caller's descriptor learns the layout version, and *out is set, only when everything
    // succeeded.
    desc->version = st->desc.version;
    *out = st;
    return 0;
}

void b2mu_shutdown(b2mu_state *st)
{
    if (st) release(st);
}

bool b2mu_isbad(b2mu_state *st, const bb_column_list *cols, bb_phys_addr addr, u16 *bad_slices,
                u16 *bad_cols, u8 *reasons, u32 shift)
{
    b2mu *u = &st->core;
    *bad_slices = 0;
    *bad_cols = 0;
    count(u->stats.isbad_req);
    // The masks and local arrays have room for B2MU_MAX_COLUMNS columns; further ones are ignored.
    const int n = cols->count < B2MU_MAX_COLUMNS ? cols->count : B2MU_MAX_COLUMNS;
    u32 idx[B2MU_MAX_COLUMNS];
    bool inside[B2MU_MAX_COLUMNS] = {};
    // Indices are worked out before the lock is taken, so that the log message of locate is not
    // printed with the spinlock held.
    for (int j = 0; j < n; j++) {
        const bb_column &c = cols->col[j];
        // The bound comes first because shifting a 64-bit mask by 64 or more is undefined. A
        // column whose slice is not in the mask stays outside and is reported as good.
        if (c.slice < 64 && (cols->slice_mask >> c.slice & 1))
            inside[j] = locate(st, c.slice, c.channel, c.subchannel, addr, shift, &idx[j]);
    }
    // One hold for all columns, so that the answer does not mix states from before and after a
    // mark.
    spin_lock(&u->map_lock);
    for (int j = 0; j < n; j++) {
        const bb_column &c = cols->col[j];
        u8 code = BT_GOOD;
        if (inside[j])
            code = b2mu_get_entry(u->bad_map, idx[j]);
        else if (c.slice < 64 && (cols->slice_mask >> c.slice & 1))
            code = BT_POISON; // beyond the table: never trusted with data
        // A bad column 5 on slice 3 sets 0x0008 in *bad_slices and 0x0020 in *bad_cols. The & 15
        // keeps the shift within the 16-bit mask.
        if (code != BT_GOOD) {
            *bad_slices |= (u16)(1u << (c.slice & 15));
            *bad_cols |= (u16)(1u << j);
        }
        if (reasons) reasons[j] = code;
    }
    spin_unlock(&u->map_lock);
    return *bad_slices != 0;
}

bool b2mu_isbad_in_slice(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, bb_phys_addr addr,
                         u32 shift, u8 *reason)
{
    u32 i;
    // Starts as poison, so a position beyond the table is answered as bad.
    u8 code = BT_POISON;
    if (locate(st, slice, channel, subchannel, addr, shift, &i)) {
        spin_lock(&st->core.map_lock);
        code = b2mu_get_entry(st->core.bad_map, i);
        spin_unlock(&st->core.map_lock);
    }
    if (reason) *reason = code;
    return code != BT_GOOD;
}

bool b2mu_is_tobe_bad_unlocked(b2mu_state *st, u32 slice, u32 channel, u32 subchannel,
                               bb_phys_addr addr, u32 shift)
{
    u32 i;
    // A position beyond the table is answered false and without a log line, the opposite of
    // b2mu_isbad_in_slice. map_lock is not taken here, so the answer may be stale unless the
    // caller keeps marks out.
    if (!b2mu_entry_index(&st->core, slice, channel, subchannel, addr.blkb, shift, &i))
        return false;
    return b2mu_get_entry(st->core.tobe_map, i) != BT_GOOD;
}

int b2mu_mark_tobe_bad(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, bb_phys_addr addr,
                       int reason, u32 shift)
{
    // Checked while still signed, since the cast to u8 below would turn -1 into 255. Refusing
    // BT_GOOD means a to-be mark cannot be cleared through this call.
    if (reason < 0 || reason >= BT_GOOD) return -EINVAL;
    u32 i;
    if (!locate(st, slice, channel, subchannel, addr, shift, &i)) return -EINVAL;
    const u8 old = b2mu_tobe_update(&st->core, i, (u8)reason);
    b2mu_stats &s = st->core.stats;
    // Sorts the request by the code that was there before: BT_UE after BT_CE_LIMIT counts as an
    // upgrade, the reverse order as an error. The return value is 0 in all these cases.
    if (old == BT_GOOD)
        count(s.tobe_req);
    else if (old == reason)
        count(s.tobe_repeat);
    else if ((old == BT_CE_LIMIT && reason == BT_UE) ||
             (old == BT_STATIC_CE && reason == BT_STATIC_UE))
        count(s.tobe_upgrade);
    else
        count(s.tobe_err);
    return 0;
}

int b2mu_mark_bad(b2mu_state *st, const bb_column_list *cols, bb_phys_addr addr, u32 shift,
                  u32 mask)
{
    b2mu *u = &st->core;
    // Held until all columns are done, NOR writes included. Taking it may sleep, so this must not
    // be called from atomic context; a signal ends the wait with nothing marked.
    if (down_interruptible(&u->mark_sem)) {
        B2MU_LOG(u->dbg, 3, 'E', 0x04, 13,
                 "Mark Bad request failed on du=%d blkb=%d due to a signal.\n", (int)addr.du,
                 (int)addr.blkb);
        return -EINTR;
    }
    bool handled = false;
    const int n = cols->count < B2MU_MAX_COLUMNS ? cols->count : B2MU_MAX_COLUMNS;
    for (int j = 0; j < n; j++) {
        // Columns are chosen by `mask` alone; the list's slice_mask plays no part here.
        if (!(mask >> j & 1)) continue;
        const bb_column &c = cols->col[j];
        u32 i;
        if (!locate(st, c.slice, c.channel, c.subchannel, addr, shift, &i)) continue;
        const u32 plane = (addr.blkb >> shift) & 1;
        // Even entries use the low half of a byte, odd ones the high half. Entry 5 lies in byte 2
        // with sh = 4, so writing code 3 over 0xF2 gives 0x32 and leaves entry 4 alone.
        const u32 sh = 4 * (i % 2);
        spin_lock(&u->map_lock);
        const u8 t = b2mu_get_entry(u->tobe_map, i);
        const u8 p = b2mu_get_entry(u->bad_map, i);
        // Only a good entry takes a new code; one that is already bad keeps its first persisted
        // code.
        const bool fresh = t != BT_GOOD && p == BT_GOOD;
        if (fresh) {
            u->bad_map[i / 2] = (u8)((u->bad_map[i / 2] & ~(0xF << sh)) | t << sh);
            // The two counters change under the same lock as the entry, so good and bad still add
            // up to the number of entries.
            u32(&ctr)[B2MU_NCODES] = u->plane_ctr[c.slice][c.channel][c.subchannel][plane];
            ctr[t]++;
            ctr[BT_GOOD]--;
        }
        spin_unlock(&u->map_lock);
        // Without a to-be mark there is no code to persist, and the column does not count as
        // handled.
        if (t == BT_GOOD) {
            count(u->stats.mark_skipped);
            continue;
        }
        handled = true;
        if (fresh) {
            // Done after map_lock is dropped, as flash access is too slow for a spinlock, but
            // still under mark_sem. Readers therefore see the block as bad before NOR does.
            b2mu_write_bb_info(st, i, t);
            count(u->stats.mark_done);
            // Follows the map and counter update, so that the subchannel is judged with this entry
            // included.
            handle_subchannel_changed(u, c.slice, c.channel, c.subchannel, t);
        } else if (p == t) {
            // Already persisted: the same code is a repeat, a different one is counted as an error
            // and changes nothing.
            count(u->stats.mark_repeat);
        } else {
            count(u->stats.mark_err);
        }
    }
    up(&u->mark_sem);
    // One column with a to-be code is enough for success, even if it was only a repeat.
    if (handled) return 0;
    B2MU_LOG(u->dbg, 3, 'E', 0x08, 14, "Mark Bad request failed on du=%d blkb=%d.\n", (int)addr.du,
             (int)addr.blkb);
    return -EINVAL;
}

u32 b2mu_is_schan_bad(b2mu_state *st, u32 slice, u32 channel, u32 subchannel)
{
    // A position outside the geometry is answered 0, as not marked, and never reaches the lookup.
    if (slice >= B2MU_MAX_SLICES || channel >= st->core.p.ch_per_slice ||
        subchannel >= st->core.p.sch_per_ch)
        return 0;
    return b2mu_subchannel_marked(&st->core, slice, channel, subchannel) ? ~0u : 0;
}

void b2mu_rollup_by_slice(b2mu_state *st, u32 *bad, u32 *grown, u32 *good)
{
    // All 16 elements are cleared first, so absent slices read 0 in each array the caller passed.
    for (u32 *a : {bad, grown, good})
        if (a) memset(a, 0, sizeof(u32) * B2MU_MAX_SLICES);
    for (u32 sl = 0; sl < B2MU_MAX_SLICES; sl++) {
        if (!(st->desc.slice_mask >> sl & 1)) continue;
        u32 n[B2MU_NCODES];
        // The figures of one slice come from a single snapshot and agree with each other;
        // different slices may be from different moments.
        slice_counts(&st->core, sl, n);
        if (bad) bad[sl] = bad_of(n);
        if (grown) grown[sl] = grown_of(n);
        if (good) good[sl] = n[BT_GOOD];
    }
}

void handle_subchannel_changed(b2mu_state *st, u32 slice, u32 channel, u32 subchannel, int code)
{
    // Passing the unit selects the shared overload; passing st would make this function call
    // itself.
    handle_subchannel_changed(&st->core, slice, channel, subchannel, code);
}

} // namespace ncxv2
