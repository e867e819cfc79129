/*
 * Keeps a drive's bad-block table, four bits per erase block, in NOR and in two memory maps.
 * b2mu_mark_tobe_bad notes a reason in tobe_map, and b2mu_mark_bad later commits it to bad_map and
 * to NOR; a NOR update that fails stays pending for the timer and for shut-down. Each commit also
 * feeds per-plane counts, which decide whether a whole subchannel is marked, and the timer asks
 * the recover callback to deal with marked ones. map_lock guards the maps and plane counts for
 * short accesses, while mark_sem is held across a whole commit or flush, NOR access included.
 */
#include "b2mu.h"

#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace NCX_NS
{
using ncxcommon::proc_reg;

namespace
{

// Length of the filler that b2mu_alloc_maps puts between the two maps.
constexpr u32 guard_len = 128;
constexpr u8 guard_byte = 0xA5;
constexpr u32 nor_part_bb = ENOR_PART_BB;

// Each row holds a code, a limit in per cent of one plane's blocks in a subchannel, and the text
// for the log. A limit has to be exceeded, not just reached, and a negative code ends the walk.
constexpr bb_threshold thresh_table[] = {
    {BT_OTHER, 10, "other"},           {BT_WRITE_ERR, 50, "write-error"},
    {BT_ERASE_ERR, 50, "erase-error"}, {BT_UE, 20, "ue-limit"},
    {BT_CE_LIMIT, 100, "ce-limit"},    {BT_FACTORY, 100, "factory"},
    {BT_TEST, 0, "test-limit"},        {-1, 0, "system-error-bt-table"},
};

// Limits for all codes together. The first two rows are picked by plane number, so their order
// matters; their code 0 only appears in the log line.
constexpr bb_threshold thresh_global[] = {
    {0, 50, "total-limit-plane0"},
    {0, 50, "total-limit-plane1"},
    {-1, 0, "system-error-global-table"},
};

// The static code a threshold entry also counts, or -1.
int static_twin(int code)
{
    // Runtime and static marks of the same kind share one limit, so handle_subchannel_changed adds
    // the twin's count to the row's own.
    switch (code) {
    case BT_WRITE_ERR:
        return BT_STATIC_WE;
    case BT_ERASE_ERR:
        return BT_STATIC_EE;
    case BT_UE:
        return BT_STATIC_UE;
    case BT_CE_LIMIT:
        return BT_STATIC_CE;
    default:
        return -1;
    }
}

// Relaxed order is enough for plain counters: no other data is published through them.
template <typename T> void add(T &v, T n)
{
    __atomic_fetch_add(&v, n, __ATOMIC_RELAXED);
}
template <typename T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// Only clears bits, as NOR does.
void and_entry(u8 *map, u32 i, u8 code)
{
    // keep has ones over the neighbour's half, so only entry i changes. For i = 3 and code 6 the
    // mask is 0x6F, and byte 1 goes from 0xFF to 0x6F. An entry that already held 5 would become
    // 4, so callers storing a new code check for a good entry first.
    u8 keep = (u8) ~(0xF << (4 * (i % 2)));
    map[i / 2] &= (u8)(keep | (code & 0xF) << (4 * (i % 2)));
}
// Replaces the entry outright and can turn cleared bits back on, which is fine for a map in memory
// but not for NOR contents.
void set_entry(u8 *map, u32 i, u8 code)
{
    u8 sh = (u8)(4 * (i % 2));
    map[i / 2] = (u8)((map[i / 2] & ~(0xF << sh)) | (code & 0xF) << sh);
}

// Numbers the subchannels slice by slice. With 8 channels of 4 subchannels, slice 1, channel 2,
// subchannel 3 is (8 + 2) * 4 + 3 = 43; b2mu_timer_handler divides its way back.
u32 sch_bit(const b2mu *u, u32 slice, u32 ch, u32 sch)
{
    return (slice * u->p.ch_per_slice + ch) * u->p.sch_per_ch + sch;
}

// Returns whether the bit was set before. Of several callers racing for one bit, exactly one gets
// false.
bool test_and_set_bit64(u32 bit, u64 *map)
{
    u64 m = 1ull << (bit % 64);
    return __atomic_fetch_or(&map[bit / 64], m, __ATOMIC_ACQ_REL) & m;
}
bool test_bit64(u32 bit, const u64 *map)
{
    return __atomic_load_n(&map[bit / 64], __ATOMIC_ACQUIRE) >> (bit % 64) & 1;
}

// For callers that need only the result, not where the update went or which step failed.
int nor_update_entry(b2mu *u, u32 i, u8 code)
{
    bool read_failed;
    u64 off;
    return b2mu_nor_update_entry(u, i, code, &read_failed, &off);
}

// Retries the NOR updates that failed; mark_sem held.
void flush_pending(b2mu *u)
{
    // Saves the walk over the bitmap in the usual case that nothing is pending.
    if (!ld(u->nor_pending_count)) return;
    u32 words = (u->capacity + 63) / 64;
    for (u32 w = 0; w < words; w++) {
        // Works on a copy of the word, so bits can be cleared in the original during the loop.
        // Each round takes the lowest set bit: 0b1010 yields 1, then 3.
        u64 bits = u->nor_pending[w];
        while (bits) {
            u32 b = (u32)__builtin_ctzll(bits);
            bits &= bits - 1;
            u32 i = w * 64 + b;
            // The lock covers only the lookup, because the NOR update below may allocate memory
            // with GFP_KERNEL and sleep.
            spin_lock(&u->map_lock);
            u8 code = b2mu_get_entry(u->bad_map, i);
            spin_unlock(&u->map_lock);
            // A failure leaves the bit set for the next pass. Repeating an update does no harm,
            // since the code is ANDed into what NOR holds.
            if (nor_update_entry(u, i, code)) continue;
            u->nor_pending[w] &= ~(1ull << b);
            __atomic_fetch_sub(&u->nor_pending_count, 1u, __ATOMIC_RELAXED);
        }
    }
}

void dump_header(seq_file *m)
{
    seq_printf(m, "%-8s %-2s %-2s %-2s %-2s %-5s\n", "pbn", "re", "sl", "ch", "sc", "eb");
}

// One "dump" line for entry i, when it is not good.
void dump_entry(seq_file *m, b2mu *u, u32 i)
{
    // The code is copied out so that the lock is not held while printing.
    spin_lock(&u->map_lock);
    u8 code = b2mu_get_entry(u->bad_map, i);
    spin_unlock(&u->map_lock);
    if (code == BT_GOOD) return;
    u32 ch, sch, eb;
    b2mu_decompose(u, i, &ch, &sch, &eb);
    seq_printf(m, "%08llu %02x %02u %02u %02u %05u\n", (unsigned long long)i, code,
               i / u->p.eps, ch, sch, eb);
}

// The k-th present slice: slice masks need not start at slice 0 nor be
// contiguous. B2MU_MAX_SLICES when the mask has fewer.
u32 nth_slice(const b2mu *u, u32 k)
{
    // Each step drops the lowest set bit. With mask 0x16, slices 1, 2 and 4, k = 0 gives 1 and k =
    // 2 gives 4.
    for (u64 m = u->p.slice_mask; m; m &= m - 1) {
        u32 s = (u32)__builtin_ctzll(m);
        if (s >= B2MU_MAX_SLICES) break;
        if (!k--) return s;
    }
    return B2MU_MAX_SLICES;
}

// ---- registers

int info_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *u = (b2mu *)reg->data;
    // Two entries share a byte, hence the division. This counts the present slices only, while the
    // next line's capacity has room for every slice number.
    seq_printf(m, "Length of persisted BB Information = %ld\n",
               (long)((u64)u->present_slices * u->p.eps / 2));
    seq_printf(m, "Number of NAND EBs = %d\n", (int)u->capacity);
    *iter = REG_ITER_END;
    return 0;
}

int stats_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *u = (b2mu *)reg->data;
    seq_printf(m, "Slice\tGood\tBad\tGBB\tWE\tEE\tCE\tUE\tOther\tTest\tStatic (fa, we, ee, ce, ue, "
                  "po)\n");
    int bb_total = 0, gbb_total = 0;
    for (u32 k = 0; k < u->present_slices; k++) {
        u32 s = nth_slice(u, k);
        if (s >= B2MU_MAX_SLICES) break;
        u32 n[B2MU_NCODES] = {};
        // Held for one slice at a time: each row is consistent in itself, and marks can get in
        // between rows.
        spin_lock(&u->map_lock);
        for (u32 i = s * u->p.eps; i < (s + 1) * u->p.eps; i++)
            n[b2mu_get_entry(u->bad_map, i)]++;
        spin_unlock(&u->map_lock);
        int gbb = (int)(n[0] + n[3] + n[6] + n[8] + n[9] + n[10] + n[12]);
        int bad = gbb + (int)(n[5] + n[1] + n[2] + n[11] + n[13] + n[8]);
        bb_total += bad;
        gbb_total += gbb;
        b2mu_show_slice(m, s, n, bad, gbb, "      ");
    }
    const b2mu_stats &st = u->stats;
    b2mu_show_counters(m, bb_total, gbb_total, &st, false);
    seq_printf(m, "NOR_write errors = %lu\n", (unsigned long)ld(st.nor_write_err));
    seq_printf(m, "NOR_write pending = %lu\n", (unsigned long)ld(u->nor_pending_count));
    *iter = REG_ITER_END;
    return 0;
}

// "dump" over the present slices: record r is entry r mod EPS of the
// (r / EPS)-th present slice.
int dump_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *u = (b2mu *)reg->data;
    u64 r = *iter;
    if (r == 0) dump_header(m);
    // With slices 1 and 2 present and 1000 entries each, record 1500 falls in the second present
    // slice and shows entry 2 * 1000 + 500 = 2500.
    u32 s = r < (u64)reg->items ? nth_slice(u, (u32)(r / u->p.eps)) : B2MU_MAX_SLICES;
    if (s >= B2MU_MAX_SLICES) {
        *iter = REG_ITER_END;
        return 0;
    }
    dump_entry(m, u, s * u->p.eps + (u32)(r % u->p.eps));
    return 0;
}

// The start-up scan of the present slices; false when a poison entry was
// found.
bool scan_table(b2mu *u)
{
    // Runs without locks, because b2mu_init calls it before the registers, the timer or any caller
    // can reach the unit. A poison entry does not stop the scan, so the log names each one.
    bool poison = false;
    for (u32 k = 0; k < u->present_slices; k++) {
        u32 s = nth_slice(u, k);
        if (s >= B2MU_MAX_SLICES) break;
        for (u32 i = s * u->p.eps; i < (s + 1) * u->p.eps; i++) {
            u8 code = b2mu_get_entry(u->bad_map, i);
            if (code == BT_GOOD) continue;
            u->bad_per_slice[s]++;
            u32 ch, sch, eb;
            b2mu_decompose(u, i, &ch, &sch, &eb);
            if (code == BT_FACTORY) u->factory_per_slice[s]++;
            if (code == BT_POISON) {
                poison = true;
                FMM_ERR(u->dbg,
                        "Error: Bad block scan encountered BT_POISON. sl=%u, ch=%u, sch=%u, "
                        "eb=%u, drive '%s'.\n",
                        s, ch, sch, eb, u->p.drive_name);
            }
            // These codes are only reported; they do not make the scan fail.
            if (code == 4 || code == 7 || code == 14)
                FMM_ERR(u->dbg,
                        "Found BT_UNUSED Mark:0x%x sl=%u, ch=%u, sch=%u, eb=%u, drive '%s'.\n",
                        code, s, ch, sch, eb, u->p.drive_name);
        }
    }
    u64 total = 0;
    // Slices that are not present were skipped above and add zero.
    for (u64 c : u->bad_per_slice)
        total += c;
    u->total_bad = total;
    return !poison;
}

} // namespace

void b2mu_show_slice(seq_file *m, u32 slice, const u32 n[B2MU_NCODES], int bad, int gbb,
                     const char *static_gap)
{
    // The columns have to follow the heading printed by stats_show; the last six are its "fa, we,
    // ee, ce, ue, po" group.
    seq_printf(m, "s%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s%4d%4d%4d%4d%4d%4d\n", (int)slice,
               (int)n[BT_GOOD], bad, gbb, (int)n[BT_WRITE_ERR], (int)n[BT_ERASE_ERR],
               (int)n[BT_CE_LIMIT], (int)n[BT_UE], (int)n[BT_OTHER], (int)n[BT_TEST], static_gap,
               (int)n[BT_FACTORY], (int)n[BT_STATIC_WE], (int)n[BT_STATIC_EE], (int)n[BT_STATIC_CE],
               (int)n[BT_STATIC_UE], (int)n[BT_POISON]);
}

void b2mu_show_counters(seq_file *m, int bb, int gbb, const b2mu_stats *st, bool upgrades)
{
    // The counters are loaded one by one without a lock, so the lines may be slightly out of step
    // with each other while marks are running.
    seq_printf(m, "\n");
    seq_printf(m, "BB_Count = %d\n", bb);
    seq_printf(m, "GBB_Count = %d\n", gbb);
    seq_printf(m, "Is_bad requests = %lu\n", (unsigned long)ld(st->isbad_req));
    seq_printf(m, "Mark_to_bad requests = %lu\n", (unsigned long)ld(st->tobe_req));
    seq_printf(m, "Mark_to_bad repeats = %lu\n", (unsigned long)ld(st->tobe_repeat));
    if (upgrades)
        seq_printf(m, "Mark_to_bad upgrades = %lu\n", (unsigned long)ld(st->tobe_upgrade));
    seq_printf(m, "Mark_to_bad errors = %lu\n", (unsigned long)ld(st->tobe_err));
    seq_printf(m, "Mark_bad skipped = %lu\n", (unsigned long)ld(st->mark_skipped));
    seq_printf(m, "Mark_bad done = %lu\n", (unsigned long)ld(st->mark_done));
    seq_printf(m, "Mark_bad repeats = %lu\n", (unsigned long)ld(st->mark_repeat));
    seq_printf(m, "Mark_bad errors = %lu\n", (unsigned long)ld(st->mark_err));
}

bool b2mu_entry_index(const b2mu *u, u32 slice, u32 ch, u32 sch, u32 block, u32 shift, u32 *idx)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++.
    if (shift >= 32) return false;
    // shift turns the caller's block number into an erase block. With epsc 1024, epc 4096 and eps
    // 32768, slice 1, channel 2, subchannel 3, block 20 and shift 1 give 32768 + 8192 + 3072 + 10
    // = 44042.
    u32 eb = block >> shift;
    if (slice >= B2MU_MAX_SLICES || ch >= u->p.ch_per_slice || sch >= u->p.sch_per_ch ||
        eb >= u->p.epsc)
        return false;
    *idx = slice * u->p.eps + ch * u->p.epc + sch * u->p.epsc + eb;
    // The index is written before this last test, so it means something only when the result is
    // true.
    return *idx < u->capacity;
}

void b2mu_decompose(const b2mu *u, u32 i, u32 *ch, u32 *sch, u32 *eb)
{
    // Undoes b2mu_entry_index except for the slice, which is i / eps. Entry 44042 of that example
    // leaves 11274, which splits into channel 2, subchannel 3 and block 10.
    u32 r = i % u->p.eps;
    *ch = r / u->p.epc;
    *sch = (r % u->p.epc) / u->p.epsc;
    *eb = (r % u->p.epc) % u->p.epsc;
}

// Returns the entry as it was, from which the caller tells a new mark from a repeat. The first
// reason wins, except that a correctable-limit code may be raised to its uncorrectable
// counterpart. That raise needs set_entry, as and_entry can only clear bits.
u8 b2mu_tobe_update(b2mu *u, u32 i, u8 code)
{
    spin_lock(&u->map_lock);
    u8 old = b2mu_get_entry(u->tobe_map, i);
    if (old == BT_GOOD)
        and_entry(u->tobe_map, i, code);
    else if ((old == BT_CE_LIMIT && code == BT_UE) || (old == BT_STATIC_CE && code == BT_STATIC_UE))
        set_entry(u->tobe_map, i, code);
    spin_unlock(&u->map_lock);
    return old;
}

int b2mu_nor_update_entry(b2mu *u, u32 i, u8 code, bool *read_failed, u64 *off)
{
    // NOR is updated in units of this many bytes, each holding twice as many entries. With a unit
    // of 2, position 11 lies in the unit at offset 4 as its entry 3, which is byte 5 of the table.
    const u32 unit = u->nor_unit;
    i = nor_xchg_pos(i, u->nor_xchg_run);
    *off = (u64)unit * (i / (2 * unit));
    *read_failed = true;
    u8 small[64];
    // Small units use the stack. For larger ones a failed allocation returns with read_failed
    // still true, as nothing was read.
    u8 *buf = unit <= sizeof(small) ? small : (u8 *)kmalloc(unit, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int rc = enor_read(u->nor, buf, *off, unit);
    if (!rc) {
        *read_failed = false;
        u32 k = i % (2 * unit);
        // The other entries of the unit are programmed back with the values just read, so they
        // keep their contents.
        and_entry(buf, k, code);
        rc = u->nor_program(u->nor, buf, *off, unit);
        // A positive result of the program call counts as success.
        if (rc > 0) rc = 0;
    }
    if (buf != small) kfree(buf);
    return rc;
}

int b2mu_bb_dump(seq_file *m, proc_reg *reg, u64 *iter)
{
    auto *u = (b2mu *)reg->data;
    u64 r = *iter;
    if (r == 0) dump_header(m);
    // Here the record number is the table index itself, absent slices included, unlike in
    // dump_show. items must therefore not exceed the capacity.
    if (r >= (u64)reg->items) {
        *iter = REG_ITER_END;
        return 0;
    }
    dump_entry(m, u, (u32)r);
    return 0;
}

int b2mu_add_reg(b2mu *u, const char *name, int items, ncxcommon::reg_seq_show_fn show)
{
    // The slot is claimed only once registration has succeeded, so after a failure
    // b2mu_remove_regs takes down just the registers that exist.
    proc_reg *r = &u->regs[u->nregs];
    int rc = ncxcommon::init_reg_single2(0, r, name, 0, 0x181, u->dbg, u);
    if (rc) return rc;
    r->seq_show = show;
    r->items = items;
    u->nregs++;
    return 0;
}

void b2mu_remove_regs(b2mu *u)
{
    while (u->nregs > 0)
        ncxcommon::cleanup_some_registers2(&u->regs[--u->nregs], 1);
}

void b2mu_free(b2mu *u)
{
    // Accepts a half-built unit, which relies on the zeroed allocation in b2mu_init. The timer,
    // the registers and the log feature are not handled here and must be gone already.
    if (u->nor_pending) kfree(u->nor_pending);
    if (u->maps) ncxcommon::tsr_free_vmkp(u->maps, u->maps_size);
    if (u->nor) enor_close(u->nor);
    kfree(u);
}

int b2mu_start_timer(b2mu *u)
{
    ncxcommon::fmm_timer_desc d{};
    d.callback = b2mu_timer_handler;
    d.data = u;
    snprintf(d.name, sizeof(d.name), "bb%s", u->p.drive_name);
    d.period = B2MU_TIMER_PERIOD;
    // The handler may run from now on and uses the unit, so b2mu_init leaves this step to the end.
    u->timer = ncxcommon::fmm_timer_register(&d);
    if (u->timer) return 0;
    FMM_ERR(nullptr, "Could not register timer for BB stats tracker\n");
    return -EINVAL;
}

bool b2mu_geometry_ok(u32 epsc, u32 sch_per_ch, u32 ch_per_slice)
{
    // Subtracting one makes zero wrap to a huge number, so one comparison checks for 1 up to the
    // maximum. The product is taken in 64 bits and limited so that entry counts fit an int and the
    // 32-bit products in b2mu_set_geometry cannot overflow.
    return epsc && ch_per_slice - 1 < B2MU_MAX_CHANNELS && sch_per_ch - 1 < B2MU_MAX_SUBCHANNELS &&
           (u64)epsc * sch_per_ch * ch_per_slice * B2MU_MAX_SLICES <= 0x7fffffffull;
}

int b2mu_open(b2mu *u, u32 drive_id)
{
    int rc = enor_open(drive_id, nor_part_bb, &u->nor);
    if (!rc) rc = enor_getparams(u->nor, &u->nor_params);
    // A handle that was already opened stays in the unit for b2mu_free to close. The locks are not
    // set up yet in that case, but b2mu_free does not use them.
    if (rc) return rc;
    spin_lock_init(&u->map_lock);
    sema_init(&u->mark_sem, 1);
    return 0;
}

void b2mu_set_geometry(b2mu *u, b2mu_init_params *params)
{
    // Needs values that passed b2mu_geometry_ok. The results are also written into the caller's
    // params: 1024 blocks, 4 subchannels and 8 channels give epc 4096 and eps 32768.
    params->epc = params->epsc * params->sch_per_ch;
    params->eps = params->epc * params->ch_per_slice;
    params->eps16 = B2MU_MAX_SLICES * params->eps;
    // Room for every slice a slice mask can name; slices 0-8 keep the
    // offsets of the nine-slice table.
    params->capacity = params->eps16;
    u->p = *params;
    // Forces an end to the name, which is later printed as a string.
    u->p.drive_name[sizeof(u->p.drive_name) - 1] = '\0';
    u->capacity = u->p.capacity;
    u->present_slices = hweight64(u->p.slice_mask);
    if (u->present_slices > B2MU_MAX_SLICES) u->present_slices = B2MU_MAX_SLICES;
}

int b2mu_alloc_maps(b2mu *u)
{
    u64 wu = u->nor_params.write_unit ? u->nor_params.write_unit : 2;
    // Half a byte per entry, rounded up, then rounded up again to whole write units. A capacity of
    // 1001 needs 501 bytes, which become 502 with a write unit of 2.
    u64 len = ((u64)u->capacity + 1) / 2;
    len = (len + wu - 1) / wu * wu;
    if (len > u->nor_params.usable) {
        FMM_ERR(nullptr, "Bad block table needs %llu bytes, partition holds %llu\n",
                (unsigned long long)len, (unsigned long long)u->nor_params.usable);
        return -ENOSPC;
    }
    u->map_len = (u32)len;
    // One allocation holds bad_map, the guard and tobe_map in that order. For a length of 502,
    // tobe_map starts at 630 and the total is 1132. The maps themselves are not cleared here;
    // b2mu_init fills both from NOR.
    u->maps_size = 2 * len + guard_len;
    u->maps = (u8 *)ncxcommon::tsr_alloc_vmkp(u->maps_size);
    if (!u->maps) return -ENOMEM;
    u->bad_map = u->maps;
    memset(u->maps + len, guard_byte, guard_len);
    u->tobe_map = u->maps + len + guard_len;
    return 0;
}

int b2mu_register_feature(b2mu *u, const char *tag)
{
    char name[32];
    // The drive's name is part of the feature name, which keeps the log features of several drives
    // apart.
    snprintf(name, sizeof(name), "b2mu%s", u->p.drive_name);
    int rc = ncxcommon::fmmdebug_register_impl(name, B2MU_FEATURE_ID, -1, (int)(3 * u->p.drive_id),
                                               &u->dbg, FMM_REVISION, tag);
    if (rc)
        FMM_ERR(nullptr,
                "Bad block management unit could not initialize message logging. Error: %d\n", rc);
    return rc;
}

// Builds the unit step by step and undoes the finished steps when one fails; the caller gets a
// unit only on success. A table with a poison entry is refused with -EINVAL.
int b2mu_init(b2mu_init_params *params, b2mu **out)
{
    *out = nullptr;
    auto *u = (b2mu *)kzalloc(sizeof(b2mu), GFP_KERNEL);
    if (!u) {
        FMM_ERR(nullptr, "Not able to allocate memory %ld bytes\n", (long)sizeof(b2mu));
        return -ENOMEM;
    }
    if (!b2mu_geometry_ok(params->epsc, params->sch_per_ch, params->ch_per_slice)) {
        FMM_ERR(nullptr, "Bad block unit: invalid geometry %u/%u/%u\n", params->ch_per_slice,
                params->sch_per_ch, params->epsc);
        // Nothing but the structure exists yet, so a plain kfree is enough.
        kfree(u);
        return -EINVAL;
    }
    int rc = b2mu_open(u, params->drive_id);
    if (rc) {
        b2mu_free(u);
        return rc;
    }
    u->nor_unit = 2;
    u->nor_program = enor_nonbuf_write;
    b2mu_set_geometry(u, params);

    rc = b2mu_alloc_maps(u);
    if (!rc) {
        // One bit per entry, in whole 64-bit words: 65 entries would need two words, 16 bytes.
        u->nor_pending = (u64 *)kzalloc(((u->capacity + 63) / 64) * 8, GFP_KERNEL);
        if (!u->nor_pending) rc = -ENOMEM;
    }
    if (rc == -ENOMEM)
        FMM_ERR(nullptr, "Failed to allocate memory for bb bitmaps: memsize %zu\n", u->maps_size);
    if (rc) {
        b2mu_free(u);
        return rc;
    }

    rc = enor_read(u->nor, u->bad_map, 0, u->map_len);
    if (rc) {
        FMM_ERR(nullptr, "Failed to read bb info from the NOR\n");
        b2mu_free(u);
        return rc;
    }
    // Both maps start out equal, so a block already bad in NOR has a reason in tobe_map too, and
    // marking it again counts as a repeat or a conflict rather than as new.
    memcpy(u->tobe_map, u->bad_map, u->map_len);

    // Has to precede the scan and the registers, since both use the log handle it sets.
    rc = b2mu_register_feature(u, u->p.tag);
    if (rc) {
        b2mu_free(u);
        return rc;
    }

    if (!scan_table(u)) {
        rc = -EINVAL;
        goto out_feature;
    }

    rc = b2mu_add_reg(u, "info", 1, info_show);
    if (!rc) rc = b2mu_add_reg(u, "dump", (int)(u->present_slices * u->p.eps), dump_show);
    if (!rc) rc = b2mu_add_reg(u, "stats", 1, stats_show);
    if (rc) goto out_regs;

    rc = b2mu_start_timer(u);
    if (rc) goto out_regs;
    *out = u;
    return 0;

out_regs:
    // The labels fall through, so a failure enters at the latest step that was done and undoes
    // that one and those before it.
    b2mu_remove_regs(u);
out_feature:
    ncxcommon::fmmdebug_unregister(u->dbg);
    b2mu_free(u);
    return rc;
}

void b2mu_shutdown(b2mu *u)
{
    if (!u) return;
    // Stopped first, so the handler cannot start on a unit that is being taken down.
    if (u->timer) ncxcommon::fmm_timer_unregister(u->timer);
    // Last chance for marks NOR did not take.
    down(&u->mark_sem);
    flush_pending(u);
    // Read while the semaphore is still held, after the flush has lowered the count for each mark
    // that reached NOR.
    u32 left = ld(u->nor_pending_count);
    up(&u->mark_sem);
    if (left)
        FMM_ERR(u->dbg, "Drive '%s': %u bad-block marks could not be written to NOR\n",
                u->p.drive_name, left);
    b2mu_remove_regs(u);
    ncxcommon::fmmdebug_unregister(u->dbg);
    b2mu_free(u);
}

int b2mu_isbad(b2mu *u, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift, u8 *reason)
{
    // Looks at bad_map only: a block noted by b2mu_mark_tobe_bad still reads as good until
    // b2mu_mark_bad commits it.
    add(u->stats.isbad_req, (u64)1);
    u32 i;
    if (!b2mu_entry_index(u, slice, channel, subchannel, block, shift, &i)) {
        FMM_ERR(u->dbg, "Drive '%s': is-bad request beyond the table (%u/%u/%u/%u >> %u)\n",
                u->p.drive_name, slice, channel, subchannel, block, shift);
        // An address outside the table is reported as bad, so that a caller relying on the answer
        // stays away from it.
        if (reason) *reason = BT_POISON;
        return 1;
    }
    spin_lock(&u->map_lock);
    u8 code = b2mu_get_entry(u->bad_map, i);
    spin_unlock(&u->map_lock);
    if (reason) *reason = code;
    return code != BT_GOOD;
}

int b2mu_mark_tobe_bad(b2mu *u, u32 slice, u32 channel, u32 subchannel, u32 block, int reason,
                       u32 shift)
{
    // Accepted codes have an even number of set bits: 6 (0110) passes, 7 (0111) does not. 15 is
    // even as well and needs its own test.
    if (reason < 0 || reason > 15 || reason == 15 || (__builtin_popcount((unsigned)reason) & 1)) {
        printk("Invalid bb reason %d\n", reason);
        return -EINVAL;
    }
    u32 i;
    if (!b2mu_entry_index(u, slice, channel, subchannel, block, shift, &i)) {
        FMM_ERR(u->dbg, "Drive '%s': mark-to-bad beyond the table (%u/%u/%u/%u >> %u)\n",
                u->p.drive_name, slice, channel, subchannel, block, shift);
        return -EINVAL;
    }
    // Once the address and reason are valid the call returns 0, even if the block keeps an earlier
    // reason; the counters show what became of the request.
    u8 old = b2mu_tobe_update(u, i, (u8)reason);
    if (old == BT_GOOD)
        add(u->stats.tobe_req, (u64)1);
    else if (old == reason)
        add(u->stats.tobe_repeat, (u64)1);
    else
        add(u->stats.tobe_err, (u64)1);
    return 0;
}

int b2mu_mark_bad(b2mu *u, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift)
{
    u32 i;
    if (!b2mu_entry_index(u, slice, channel, subchannel, block, shift, &i)) {
        FMM_ERR(u->dbg, "Drive '%s': mark-bad beyond the table (%u/%u/%u/%u >> %u)\n",
                u->p.drive_name, slice, channel, subchannel, block, shift);
        return -EINVAL;
    }
    // The lowest bit of the erase-block number selects the plane: block 21 with shift 1 is erase
    // block 10, in plane 0.
    u32 plane = (block >> shift) & 1;
    // Held to the end, so no other commit can slip in between the check and the update, or between
    // reading a NOR unit and programming it back.
    down(&u->mark_sem);
    spin_lock(&u->map_lock);
    u8 pending = b2mu_get_entry(u->tobe_map, i);
    u8 committed = b2mu_get_entry(u->bad_map, i);
    spin_unlock(&u->map_lock);
    int rc = 0;
    // The reason comes from tobe_map, so a block has to go through b2mu_mark_tobe_bad first.
    if (pending == BT_GOOD) {
        add(u->stats.mark_skipped, (u64)1);
        rc = -EINVAL;
    } else if (committed == BT_GOOD) {
        spin_lock(&u->map_lock);
        // Memory is updated before NOR, so lookups see the block as bad even when the write below
        // fails.
        and_entry(u->bad_map, i, pending);
        u->plane_ctr[slice][channel][subchannel][plane][pending]++;
        spin_unlock(&u->map_lock);
        int nrc = nor_update_entry(u, i, pending);
        if (nrc) {
            // Kept in memory and retried by the timer and at shut-down.
            printk("Failed to write bb info to NOR\n");
            add(u->stats.nor_write_err, (u64)1);
            // Counting a bit only when it was clear keeps nor_pending_count equal to the number of
            // set bits, which flush_pending relies on.
            if (!(u->nor_pending[i / 64] & 1ull << (i % 64))) {
                u->nor_pending[i / 64] |= 1ull << (i % 64);
                add(u->nor_pending_count, 1u);
            }
        }
        // Counted as done even if NOR failed, because the mark is in force in memory; the call
        // returns 0 as well.
        add(u->stats.mark_done, (u64)1);
        add(u->bad_per_slice[slice], (u64)1);
        add(u->total_bad, (u64)1);
        handle_subchannel_changed(u, slice, channel, subchannel, pending);
    } else if (committed == pending) {
        add(u->stats.mark_repeat, (u64)1);
    } else {
        // A committed code is not replaced. This happens when the reason in tobe_map was raised
        // after the commit.
        add(u->stats.mark_err, (u64)1);
    }
    up(&u->mark_sem);
    return rc;
}

void b2mu_get_static_bad_block_counts(b2mu *u, u64 counts[B2MU_MAX_SLICES])
{
    // Set by the start-up scan, and b2mu_mark_bad does not add to them, so a plain read will do.
    for (int s = 0; s < B2MU_MAX_SLICES; s++)
        counts[s] = u->factory_per_slice[s];
}

int b2mu_get_bad_block_counts(b2mu *u, u64 counts[B2MU_MAX_SLICES])
{
    // Each count is loaded atomically because marks may be running. Slices that are not present
    // read as zero.
    for (int s = 0; s < B2MU_MAX_SLICES; s++)
        counts[s] = ld(u->bad_per_slice[s]);
    return B2MU_MAX_SLICES;
}

int b2mu_read_raw(b2mu *u, void *buf)
{
    FMM_ASSERT(buf);
    // Comes straight from NOR, so marks still pending in memory are missing from it. buf must hold
    // map_len bytes.
    int rc = enor_read(u->nor, buf, 0, u->map_len);
    if (rc) FMM_ERR(u->dbg, "Failed to read Static BB info\n");
    return rc;
}

int b2mu_populate(b2mu *u, const void *buf)
{
    FMM_ASSERT(buf);
    // Changes NOR only; the maps and counts in memory stay as they were until b2mu_init reads the
    // table again.
    int rc = enor_write(u->nor, buf, 0, u->map_len);
    if (rc) FMM_ERR(u->dbg, "Failed to write Static BB info\n");
    return rc;
}

void mark_subchannel_bad(b2mu *u, u32 slice, u32 channel, u32 subchannel, const bb_threshold *t)
{
    // Leaves early if the subchannel was marked before, so the message appears once per
    // subchannel.
    if (test_and_set_bit64(sch_bit(u, slice, channel, subchannel), u->bad_sch)) return;
    FMM_ERR(
        u->dbg, "Drive '%s': Marking sl=%d, ch=%d, sch=%d bad (type %d, limit %d%%, reason %s).\n",
        u->p.drive_name, (int)slice, (int)channel, (int)subchannel, t->code, t->limit, t->reason);
}

bool b2mu_subchannel_marked(b2mu *u, u32 slice, u32 channel, u32 subchannel)
{
    return test_bit64(sch_bit(u, slice, channel, subchannel), u->bad_sch);
}

void handle_subchannel_changed(b2mu *u, u32 slice, u32 channel, u32 subchannel, int code)
{
    // Each plane holds half of the subchannel's blocks. The next line avoids a division by zero
    // when epsc is 1.
    u32 half = u->p.epsc / 2;
    if (!half) half = 1;
    u32 sum[2][B2MU_NCODES];
    spin_lock(&u->map_lock);
    // Works on a copy, so the lock is not held during the sums and the log output. scan_table does
    // not add to plane_ctr, so blocks found bad at start-up are not in these numbers.
    memcpy(sum, u->plane_ctr[slice][channel][subchannel], sizeof(sum));
    spin_unlock(&u->map_lock);

    for (const bb_threshold *t = thresh_table; t->code >= 0; t++) {
        // A code of -1 checks every row; otherwise only the row of the code that was just marked.
        if (code != -1 && t->code != code) continue;
        int twin = static_twin(t->code);
        bool over = false;
        for (int pl = 0; pl < 2 && !over; pl++) {
            u64 n = sum[pl][t->code] + (twin >= 0 ? sum[pl][twin] : 0);
            // The division rounds down before the comparison. With 512 blocks per plane and a
            // limit of 50, 261 bad blocks still give 50 and pass, while 262 give 51 and mark the
            // subchannel.
            over = (u64)t->limit < n * 100 / half;
        }
        if (over) {
            mark_subchannel_bad(u, slice, channel, subchannel, t);
            break;
        }
    }
    // Nothing is left to decide once the subchannel is marked, whether by a row above or by an
    // earlier call.
    if (b2mu_subchannel_marked(u, slice, channel, subchannel)) return;
    u64 pct[2];
    for (int pl = 0; pl < 2; pl++) {
        u64 n = 0;
        // Adds up every code except 15, so bad blocks of mixed reasons can trip the total although
        // no single row did.
        for (int c = 0; c < 15; c++)
            n += sum[pl][c];
        pct[pl] = n * 100 / half;
    }
    if ((u64)thresh_global[0].limit < pct[0])
        mark_subchannel_bad(u, slice, channel, subchannel, &thresh_global[0]);
    else if ((u64)thresh_global[1].limit < pct[1])
        mark_subchannel_bad(u, slice, channel, subchannel, &thresh_global[1]);
}

void b2mu_timer_handler(void *data, u32 *period)
{
    auto *u = (b2mu *)data;
    u32 sps = u->p.ch_per_slice * u->p.sch_per_ch;
    // Walks the same numbering as sch_bit, so the loop index serves directly as the bit number.
    for (u32 i = 0; i < B2MU_MAX_SLICES * sps; i++) {
        u32 slice = i / sps;
        if (!(u->p.slice_mask >> slice & 1) || !test_bit64(i, u->bad_sch)) continue;
        u32 ch = (i % sps) / u->p.sch_per_ch;
        u32 sch = (i % sps) % u->p.sch_per_ch;
        // The handler leaves the bit set, so recovery is asked for again in the next period.
        // Without a callback the result counts as success.
        int rc = u->p.recover ? u->p.recover(u->p.cb_arg, (int)slice, (int)ch, (int)sch) : 0;
        // These three results are only counted; other failures go to the log each time.
        if (rc == -ENODEV)
            add(u->stats.cb_enodev, 1);
        else if (rc == -ENOENT)
            add(u->stats.cb_enoent, 1);
        else if (rc == -EBUSY)
            add(u->stats.cb_ebusy, 1);
        else if (rc)
            FMM_ERR(u->dbg,
                    "Drive '%s', sl=%d, ch=%d, sch=%d recovery could not be started. rc=%d\n",
                    u->p.drive_name, (int)slice, (int)ch, (int)sch, rc);
    }
    // A quick look without the semaphore; flush_pending checks again once it is held. Waiting for
    // the semaphore can sleep, so the timer has to call this where sleeping is allowed.
    if (ld(u->nor_pending_count)) {
        down(&u->mark_sem);
        flush_pending(u);
        up(&u->mark_sem);
    }
    *period = B2MU_TIMER_PERIOD;
}

} // namespace NCX_NS
