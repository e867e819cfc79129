// Read-disturb counters. Counts and thresholds are relaxed atomics without
// a lock: a lost increment only makes a count approximate.
#include "btu_rdwl.h"

#include <cstring>

#include "btu_bbh.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "qftl_btu.h"
#include "tsr_malloc.h"

namespace ncxv3
{
int rdwl_disable;

// Both ends of a row are inclusive and neighbouring rows share a boundary, so row order matters.
// In table 1 an erase count of 2000 fits rows 0 and 1 and takes 2560000 from row 0, while 2001
// takes 2048000. The zero rows of the last table never decide anything, because a count of 0
// already matches its first row.
const rdwl_thr_row rdwl_thr_map[RDWL_TABLES][RDWL_ROWS] = {
    {{0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000},
     {0, 2000000, 1280000}},
    {{0, 2000, 2560000},
     {2000, 3000, 2048000},
     {3000, 4000, 1433600},
     {4000, 5000, 768000},
     {5000, 6000, 409600},
     {6000, 7000, 204800},
     {7000, 8000, 102400},
     {8000, 2000000, 51200}},
    {{0, 2500, 1920000},
     {2500, 5000, 1280000},
     {5000, 7500, 512000},
     {7500, 10000, 256000},
     {10000, 12500, 102400},
     {12500, 15000, 51200},
     {15000, 200000, 51200},
     {200000, 4000000, 51200}},
    {{0, 1500, 1536000},
     {1500, 3000, 1536000},
     {3000, 4500, 1024000},
     {4500, 6000, 768000},
     {6000, 7500, 512000},
     {7500, 9000, 51200},
     {0, 0, 0},
     {0, 0, 0}},
};

namespace
{
// 0 when no row holds the count.
u32 lookup(u32 table, u32 ec)
{
    for (const rdwl_thr_row &r : rdwl_thr_map[table])
        if (r.low_ec <= ec && ec <= r.high_ec) return r.thr;
    return 0;
}

u32 ld(const u32 &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
void st(u32 &v, u32 x)
{
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

// The pool of an erase block; a geometry whose erase blocks per pool are
// not a power of two maps its last ones onto the last pool.
u32 pool_of(const rdwl_state *s, u32 eb)
{
    const u32 p = eb >> s->pool_shift;
    return p < s->pools ? p : s->pools - 1;
}

// The iterator value is taken as an erase block index. Index 0 prints the headings first and then
// goes on to its own count; blocks with a zero count print nothing.
int show_rdwl_stats(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *s = static_cast<rdwl_state *>(reg->data);
    const u64 i = *iter;
    if (i == 0) {
        seq_printf(m, "RDWL Threshold Table\n");
        seq_printf(m, "LOW_EC\tHIGH_EC\tRDWL_THR\n");
        for (const rdwl_thr_row &r : rdwl_thr_map[s->table])
            seq_printf(m, "%6u\t%6u\t%6u\n", r.low_ec, r.high_ec, r.thr);
        seq_printf(m, "\nRDWL Unit#\tRDWL Count\n");
    }
    if (i < s->ebs) {
        const u32 c = ld(s->counts[i]);
        if (c) seq_printf(m, "%u\t%u\n", (u32)i, c);
    }
    return 0;
}

int write_rdwl_stats(ncxcommon::proc_reg *, u64, const char *, int len, u64 *)
{
    // Claiming the whole length tells the writer its input was consumed, although nothing is
    // parsed.
    return len;
}

// Also used on a half-built state: the zeroed allocation leaves unset pointers null, and kfree
// accepts null.
void free_state(rdwl_state *s)
{
    if (s->counts) ncxcommon::tsr_free_vmkp(s->counts, s->counts_bytes);
    kfree(s->thr);
    kfree(s);
}
} // namespace

rdwl_state *rdwl_of(ftl_instance *fi)
{
    return static_cast<rdwl_state *>(fi->mod[FTL_MOD_RDWL]);
}

u32 rdwl_table_of(ftl_instance *fi, u32 flash_type)
{
    switch (flash_type) {
    case 1:
    case 3:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 5:
        return 3;
    default:
        // An unknown type is logged and falls back to table 0, so the result is a valid index into
        // rdwl_thr_map.
        FMM_ERR(fi->dbg, "Got bad Flash Type %d", (int)flash_type);
        return 0;
    }
}

int btu_rdwl_init(ftl_instance *fi, ndm_zone_params *)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_RDWL]);
    if (plat::fault_hit("ftl_rdwl")) return -EIO;
    auto *s = static_cast<rdwl_state *>(kzalloc(sizeof(rdwl_state), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->ebs = fi->total_segs * fi->ebs_per_seg;
    s->pools = fi->pool_count ? fi->pool_count : 1;
    s->ebs_per_pool = s->ebs / s->pools;
    // With 1024 erase blocks per pool the shift is 10, and block 2050 lands in pool 2. Zero is
    // kept away from the builtin, whose result is undefined for it.
    s->pool_shift = s->ebs_per_pool ? (u32)__builtin_ctz(s->ebs_per_pool) : 0;
    s->table = rdwl_table_of(fi, fi->flash_type);
    s->counts_bytes = (u64)(s->ebs ? s->ebs : 1) * sizeof(u32);
    s->counts = static_cast<u32 *>(ncxcommon::tsr_alloc_vmkp(s->counts_bytes));
    s->thr = static_cast<u32 *>(kcalloc(s->pools, sizeof(u32), GFP_KERNEL));
    if (!s->counts || !s->thr) {
        free_state(s);
        return -ENOMEM;
    }
    memset(s->counts, 0, s->counts_bytes);
    // No 32-bit count can exceed this value, so reads queue no work for a pool until
    // btu_rdwl_update_thr gives it a real threshold.
    for (u32 p = 0; p < s->pools; p++)
        s->thr[p] = 0xFFFFFFFFu;
    if (fi->dbg) {
        const int rc = ncxcommon::init_reg_single2(0, &s->reg, "rdwl_stats", 0, 0x103, fi->dbg, s);
        if (rc) {
            free_state(s);
            return rc;
        }
        s->reg.items = (int)s->ebs;
        s->reg.seq_show = show_rdwl_stats;
        s->reg.seq_write = write_rdwl_stats;
        s->reg_up = 1;
    }
    // Set last, so a failed init leaves the slot null.
    fi->mod[FTL_MOD_RDWL] = s;
    return 0;
}

void btu_rdwl_deinit(ftl_instance *fi)
{
    rdwl_state *s = rdwl_of(fi);
    FMM_ASSERT(s);
    // The entry lives inside the state and its show function reads the counters, so it has to go
    // before the memory does.
    if (s->reg_up) ncxcommon::cleanup_some_registers2(&s->reg, 1);
    fi->mod[FTL_MOD_RDWL] = nullptr;
    free_state(s);
}

void btu_rdwl_handle_read(ftl_instance *fi, u32 eb, int dbl)
{
    rdwl_state *s = rdwl_of(fi);
    if (!s || eb >= s->ebs) return;
    const u32 n = __atomic_add_fetch(&s->counts[eb], dbl ? 2u : 1u, __ATOMIC_RELAXED);
    // The threshold itself is still allowed: at 51200 a count of 51200 returns here and 51201 asks
    // for relocation.
    if (n <= ld(s->thr[pool_of(s, eb)])) return;
    // Refused (ring full, no handler): the count stays, the next read asks again.
    if (add_wl_work(bbh_of(fi), eb, 1) == 0) st(s->counts[eb], 0);
}

u32 btu_rdwl_get_cnt(ftl_instance *fi, u32 first_eb, u32 count)
{
    rdwl_state *s = rdwl_of(fi);
    u32 max = 0;
    // The range is clipped at the last erase block, and without a state the answer is 0.
    for (u32 i = 0; s && i < count && first_eb + i < s->ebs; i++) {
        const u32 c = ld(s->counts[first_eb + i]);
        if (c > max) max = c;
    }
    return max;
}

void btu_rdwl_set_cnt(ftl_instance *fi, u32 first_eb, u32 count, u32 value)
{
    rdwl_state *s = rdwl_of(fi);
    for (u32 i = 0; s && i < count && first_eb + i < s->ebs; i++)
        st(s->counts[first_eb + i], value);
}

void btu_rdwl_update_thr(ftl_instance *fi, u32 pool, u32 ec)
{
    rdwl_state *s = rdwl_of(fi);
    if (!s || pool >= s->pools) return;
    const u32 t = lookup(s->table, ec);
    // A zero from lookup, such as for erase count 9001 in table 3, keeps the previous threshold.
    // Storing it would make every read of the pool request work.
    if (t) st(s->thr[pool], t);
}

u32 btu_rdwl_get_thr(ftl_instance *fi, ndm_zone_params *, u32 ec)
{
    // Works from the flash type alone, so it needs no state; 0 means that no row covers the erase
    // count.
    return lookup(rdwl_table_of(fi, fi->flash_type), ec);
}

// Gives every erase block of a segment the read count held in that segment's header. With 4 blocks
// per segment, segment 3 sets blocks 12 to 15. It must run after btu_rdwl_init, since setting
// counts without a state does nothing.
void btu_segh_rdwl_update_cnt(ftl_instance *fi)
{
    for (u32 s = 0; fi->segs && s < fi->total_segs; s++)
        btu_rdwl_set_cnt(fi, s * fi->ebs_per_seg, fi->ebs_per_seg, fi->segs[s].hdr.read_count);
}

} // namespace ncxv3
