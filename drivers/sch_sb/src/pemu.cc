/*
 * Counts the erasures of each NAND erase block in memory and keeps a coarser copy in NOR, one
 * 16-bit value per segment of blocks. Initialisation reads that copy and gives each block its
 * segment's value; erase commands then raise the counts without a lock and mark the segment as
 * moved. A thread regularly takes the largest count of each marked segment and rewrites the NOR
 * blocks whose values rose far enough. Forced requests go through the same thread, while reboot
 * and shutdown run the pass themselves; persist_sem keeps passes apart.
 */
#include "pemu.h"

#include <cstring>

#include "b2mu.h"
#include "fmm_log.h"
#include "tsr_malloc.h"

namespace NCX_NS
{
using ncxcommon::proc_reg;

const u16 superbuf_cnt_reg_max_cmds[SB_CMD_GROUPS] = {32, 384, 32, 32};
// Running sums of the group sizes above: 0, 32, 32 + 384 = 416, 416 + 32 = 448. A change to one
// table has to be carried into the other.
const u16 superbuf_cmd_group_start[SB_CMD_GROUPS] = {0, 32, 416, 448};

namespace
{
constexpr u32 nor_part_pecounts = ENOR_PART_PECOUNTS;
constexpr u16 op_nand = 0x8400;      // 0x8C00 too: bit 11 is ignored here
constexpr u16 op_nand_mask = 0xF7FF; // a set skip bit (9) makes it no match

// Relaxed, because the counters are raised concurrently without a lock and a reader needs only an
// untorn value, not an order between counters.
template <typename T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

bool pow2(u64 v)
{
    return v && !(v & (v - 1));
}
u32 log2u(u64 v)
{
    // v must not be 0, for which the builtin is undefined; pemu_init checks for powers of two
    // first. 4096 has 51 leading zeros, giving 12.
    return 63 - (u32)__builtin_clzll(v);
}

// The erase-block range of segment i: [*lo, *hi).
void seg_range(const pemu *m, u32 i, u32 *lo, u32 *hi)
{
    // The last segment may be short: with 10 blocks and 4 per segment, segment 2 covers [8, 10).
    u64 per = m->seg_size >> m->log2_eb;
    u64 a = (u64)i * per, b = a + per;
    *lo = (u32)a;
    *hi = (u32)(b < m->num_ebs ? b : m->num_ebs);
}

u16 to_nor(const pemu *m, u32 v)
{
    // Drops the ignored low bits and saturates, so a huge count never wraps to a small one. With 4
    // bits ignored, 100 is stored as 6 and comes back as 96.
    u32 s = v >> m->pec_bits_ignored;
    return s > 0xFFFF ? 0xFFFF : (u16)s;
}

void raise_largest(pemu *m, u32 v)
{
    u32 cur = ld(m->largest);
    // A failed exchange reloads cur, so the loop ends as soon as another thread has stored v or
    // more. The weak form may also fail for no reason, which just repeats the test.
    while (cur < v && !__atomic_compare_exchange_n(&m->largest, &cur, v, true, __ATOMIC_RELAXED,
                                                   __ATOMIC_RELAXED)) {
    }
}

// ---- registers

int pe_counts_show(seq_file *s, proc_reg *reg, u64 *iter)
{
    auto *m = (pemu *)reg->data;
    u64 r = *iter;
    if (r >= m->num_ebs) {
        *iter = REG_ITER_END;
        return 0;
    }
    // One output line per DB. With fewer blocks than DBs the division gives 0, and the fallback
    // puts all blocks on one line and avoids a modulo by zero.
    u64 n = m->num_ebs / m->num_dbs;
    if (!n) n = m->num_ebs;
    if (r % n == 0)
        seq_printf(s, "PE counts of %s%llu = ", m->db_label, (unsigned long long)(r / n));
    seq_printf(s, "%d ", (int)ld(m->counts[r]));
    if (r % n == n - 1) seq_printf(s, "\n");
    return 0;
}

int pe_dump_show(seq_file *s, proc_reg *reg, u64 *iter)
{
    auto *m = (pemu *)reg->data;
    u64 r = *iter;
    if (r >= m->num_ebs) {
        *iter = REG_ITER_END;
        return 0;
    }
    // Each block is written as the four raw bytes of its count in host byte order, so the dump is
    // num_ebs * 4 bytes long.
    u32 v = ld(m->counts[r]);
    u8 b[4];
    memcpy(b, &v, 4);
    for (u8 c : b)
        seq_printf(s, "%c", c);
    return 0;
}

int info_show(seq_file *s, proc_reg *reg, u64 *iter)
{
    auto *m = (pemu *)reg->data;
    seq_printf(s, "Segment Size = %lld\n", (long long)m->seg_size);
    seq_printf(s, "Number of Segments = %d\n", (int)m->segments);
    seq_printf(s, "Number of NAND EBs = %d\n", (int)m->num_ebs);
    seq_printf(s, "Number of NOR EBs = %d\n", (int)m->nor_lebs);
    seq_printf(s, "Number of Segments per NOR EB = %d\n", (int)m->vals_per_leb);
    seq_printf(s, "Number of DBs = %d\n", (int)m->num_dbs);
    seq_printf(s, "Length of persisted PE count Information = %lld\n", (long long)m->segments * 2);
    seq_printf(s, "Length of proc dump PE count Information = %lld\n", (long long)m->num_ebs * 4);
    seq_printf(s, "PEC bits ignored = %d\n", (int)m->pec_bits_ignored);
    seq_printf(s, "BB Counts = ");
    for (u32 k = 0; k < m->num_dbs; k++)
        seq_printf(s, "%lld ", (long long)m->db_retired[k]);
    seq_printf(s, "\n");
    *iter = REG_ITER_END;
    return 0;
}

void remove_regs(pemu *m)
{
    // Works on a partly built set as well, because nregs counts only the registers that were
    // created; the newest goes first.
    while (m->nregs > 0)
        ncxcommon::cleanup_some_registers2(&m->regs[--m->nregs], 1);
}

int add_reg(pemu *m, const char *name, int items, ncxcommon::reg_seq_show_fn show)
{
    // nregs moves on only after success, so a failed entry is neither kept nor removed later.
    proc_reg *r = &m->regs[m->nregs];
    int rc = ncxcommon::init_reg_single2(0, r, name, 0, 0x181, m->dbg, m);
    if (rc) return rc;
    r->seq_show = show;
    r->items = items;
    m->nregs++;
    return 0;
}
} // namespace

// Builds the instance in stages and, on failure, falls through the labels at the end, which undo
// the stages in reverse order. *out stays null until everything has succeeded, so the caller never
// gets a half-built instance.
int pemu_init(const pemu_params *p, pemu **out)
{
    *out = nullptr;
    auto *m = (pemu *)kzalloc(sizeof(pemu), GFP_KERNEL);
    if (!m) {
        FMM_ERR(nullptr, "Not able to allocate %llu bytes for ncx_pe_mgr instance creation.\n",
                (unsigned long long)sizeof(pemu));
        return -ENOMEM;
    }
    int rc;
    char name[32];
    m->drive_id = p->drive_id;
    snprintf(m->drive_name, sizeof(m->drive_name), "%s", p->drive_name);
    snprintf(name, sizeof(name), "pemu%s", m->drive_name);
    rc = ncxcommon::fmmdebug_register_impl(name, PEMU_FEATURE_ID, -1, (int)(3 * p->drive_id),
                                           &m->dbg, FMM_REVISION, p->tag);
    if (rc) {
        FMM_ERR(nullptr, "ncx_pe_mgr failed to initialise message logging. rc=%d\n", rc);
        kfree(m);
        return rc;
    }
    rc = enor_open(p->drive_id, nor_part_pecounts, &m->nor);
    if (!rc) rc = enor_getparams(m->nor, &m->nor_params);
    if (rc) goto out_feature;

    m->rated_pe = p->rated_pe;
    m->num_dbs = p->num_dbs;
    m->eb_size = p->eb_size;
    // The larger of the two sizes. As both must be powers of two, a segment is always a whole
    // number of erase blocks, at least one.
    m->seg_size = p->eb_size > PEMU_MIN_SEG_SIZE ? p->eb_size : PEMU_MIN_SEG_SIZE;
    m->num_ebs = p->num_ebs;
    m->eps = p->eps;
    m->epsc = p->epsc;
    m->epc = p->epsc * p->sch_per_ch;
    m->serial = p->serial;
    m->blk_addr_mask = p->blk_addr_mask ? p->blk_addr_mask : 0x7FFFFFFFu;
    m->db_label = p->db_label ? p->db_label : "Slice";
    spin_lock_init(&m->force_lock);
    init_waitqueue_head(&m->force_wq);
    if (!pow2(m->eb_size) || !pow2(m->seg_size)) {
        FMM_ERR(m->dbg, "Invalid eb size and seg size in ncx_pe_mgr\n");
        rc = -EINVAL;
        goto out_nor;
    }
    // These limits protect later arithmetic: a logical erase block of under 2 bytes would make
    // vals_per_leb 0 and the division by it fail, and num_dbs bounds the walks over the per-DB
    // arrays.
    if (!m->num_ebs || !m->num_dbs || m->num_dbs > PEMU_NUM_DBS || !m->nor_params.leb_size ||
        m->nor_params.leb_size < 2) {
        FMM_ERR(m->dbg, "ncx_pe_mgr: invalid geometry (%u erase blocks, %u DBs)\n", m->num_ebs,
                m->num_dbs);
        rc = -EINVAL;
        goto out_nor;
    }
    m->log2_eb = log2u(m->eb_size);
    m->log2_seg = log2u(m->seg_size);
    // Rounds up: 1001 blocks of 2 MiB in 8 MiB segments give 251 segments, the last holding a
    // single block.
    m->segments = (u32)(((u64)m->num_ebs * m->eb_size + m->seg_size - 1) >> m->log2_seg);
    // A rated count of 65536 or more does not fit the 16-bit stored value. Dropping 4 bits raises
    // the ceiling to 65535 * 16 = 1048560 at a resolution of 16 erasures.
    m->pec_bits_ignored = m->rated_pe >= 65536 ? 4 : 0;
    m->vals_per_leb = (u32)(m->nor_params.leb_size / 2);
    m->nor_lebs = (m->segments + m->vals_per_leb - 1) / m->vals_per_leb;
    // Rounds down; blocks left over after the last full DB are counted singly but belong to no DB
    // total.
    m->ebs_per_db = m->num_ebs / m->num_dbs;
    if ((u64)m->nor_lebs * m->nor_params.leb_size >= m->nor_params.usable) {
        FMM_ERR(m->dbg, "Insufficient EBs for ncx_pe_mgr, required %d, available %d\n",
                (int)m->nor_lebs, (int)(m->nor_params.usable / m->nor_params.leb_size));
        rc = -ENOSPC;
        goto out_nor;
    }

    // One allocation for five arrays: 4 bytes per erase block, and per segment 4 + 4 + 2 + 1 = 11
    // bytes for seg_now, persisted, image and seg_moved.
    m->area_size = (size_t)m->num_ebs * 4 + (size_t)m->segments * 11;
    m->area = (u8 *)ncxcommon::tsr_alloc_vmkp(m->area_size);
    if (!m->area) {
        FMM_ERR(m->dbg,
                "ncx_pe_mgr initialization failed for the memory allocation attempted for : %ld "
                "bytes\n",
                (long)m->area_size);
        rc = -ENOMEM;
        goto out_nor;
    }
    memset(m->area, 0, m->area_size);
    // Laid out from the widest element to the narrowest, which keeps each array aligned without
    // padding.
    m->counts = (u32 *)m->area;
    m->seg_now = m->counts + m->num_ebs;
    m->persisted = m->seg_now + m->segments;
    m->image = (u16 *)(m->persisted + m->segments);
    m->seg_moved = (u8 *)(m->image + m->segments);
    sema_init(&m->persist_sem, 1);

    rc = enor_read(m->nor, m->image, 0, (u64)m->segments * 2);
    if (rc) {
        FMM_ERR(m->dbg, "Reading the persisted pe counts failed. rc=%d\n", rc);
        goto out_area;
    }
    // The caller may judge the raw stored image here, before counts are derived from it and before
    // the thread exists. A non-zero answer abandons the initialisation.
    if (p->check_store) {
        rc = p->check_store(p->check_arg, m);
        if (rc) goto out_area;
    }
    pemu_load_counts(m);

    // Has to precede the thread, which takes this semaphore after its passes.
    sema_init(&m->reg_sem, 1);
    m->thread = kthread_run(pe_counts_thr_fn, m, "pe_counts_thr_fn");
    if (IS_ERR(m->thread)) {
        rc = (int)PTR_ERR(m->thread);
        m->thread = nullptr;
        FMM_ERR(m->dbg, "ncx_pe_mgr thread creation failed. rc=%d\n", rc);
        goto out_area;
    }

    rc = add_reg(m, "pe_counts", (int)m->num_ebs, pe_counts_show);
    if (rc) {
        FMM_ERR(m->dbg, "ncx_pe_mgr could not create proc entry. rc=%d.\n", rc);
        goto out_thread;
    }
    rc = add_reg(m, "info", 1, info_show);
    if (rc) {
        FMM_ERR(m->dbg, "ncx_pe_mgr Info proc entry creation failed. rc=%d\n", rc);
        goto out_regs;
    }
    rc = add_reg(m, "pe_dump", (int)m->num_ebs, pe_dump_show);
    if (rc) {
        FMM_ERR(m->dbg, "ncx_pe_mgr pe_dump proc entry creation failed. rc=%d\n", rc);
        goto out_regs;
    }
    // Registered last, so no failure path has to take the notifier back.
    m->reboot_nb.notifier_call = pemu_notify_reboot;
    rc = register_reboot_notifier(&m->reboot_nb);
    if (rc) {
        FMM_ERR(m->dbg, "PEMU reboot notifier registration failed. rc=%d\n", rc);
        goto out_regs;
    }
    m->reboot_registered = true;
    *out = m;
    return 0;

// The registers go first because their show functions read the counts, and the thread is stopped
// before the area it scans is freed.
out_regs:
    remove_regs(m);
out_thread:
    kthread_stop(m->thread);
out_area:
    ncxcommon::tsr_free_vmkp(m->area, m->area_size);
out_nor:
    enor_close(m->nor);
out_feature:
    ncxcommon::fmmdebug_unregister(m->dbg);
    kfree(m);
    return rc ? rc : -EINVAL;
}

// Sets all in-memory counts from the image. Each block takes its segment's stored value, which was
// the largest of that segment, so most blocks may be overstated but wear is not hidden. seg_now
// and persisted start out equal, so the marks are cleared too.
void pemu_load_counts(pemu *m)
{
    u32 largest = 0;
    for (u32 i = 0; i < m->segments; i++) {
        __atomic_store_n(&m->seg_moved[i], (u8)0, __ATOMIC_RELAXED);
        u32 v = (u32)m->image[i] << m->pec_bits_ignored;
        m->persisted[i] = v;
        m->seg_now[i] = v;
        u32 lo, hi;
        seg_range(m, i, &lo, &hi);
        for (u32 e = lo; e < hi; e++)
            __atomic_store_n(&m->counts[e], v, __ATOMIC_RELAXED);
        if (v > largest) largest = v;
    }
    __atomic_store_n(&m->largest, largest, __ATOMIC_RELAXED);
    for (u32 k = 0; k < PEMU_NUM_DBS; k++)
        __atomic_store_n(&m->db_total[k], (u64)0, __ATOMIC_RELAXED);
    // Summed over whole DBs only, in step with count_one. With fewer blocks than DBs there is
    // nothing to divide by and the totals stay 0.
    if (m->ebs_per_db)
        for (u32 e = 0; e < m->ebs_per_db * m->num_dbs; e++)
            __atomic_fetch_add(&m->db_total[e / m->ebs_per_db], (u64)m->counts[e],
                               __ATOMIC_RELAXED);
}

void pemu_shutdown(pemu *m)
{
    if (!m) return;
    if (m->reboot_registered) unregister_reboot_notifier(&m->reboot_nb);
    // Returns only once the thread function has ended, so the forced pass below picks up what was
    // counted since the thread's last one.
    if (m->thread) kthread_stop(m->thread);
    // With the thread gone nobody clears force_req any more; this flag is what lets a waiting
    // forced request return.
    __atomic_store_n(&m->stopping, 1u, __ATOMIC_RELEASE);
    wake_up_all(&m->force_wq);
    scan_and_persist_ec_counts(m, 1);
    remove_regs(m);
    ncxcommon::tsr_free_vmkp(m->area, m->area_size);
    enor_close(m->nor);
    ncxcommon::fmmdebug_unregister(m->dbg);
    kfree(m);
}

namespace
{
// One erasure of the block at `idx`; -22 (logged) beyond the drive.
int count_one(pemu *m, u64 idx)
{
    if (idx >= m->num_ebs) {
        FMM_ERR(m->dbg, "Got a pe count update request on an invalid peb %llu\n",
                (unsigned long long)idx);
        return -EINVAL;
    }
    u32 v = __atomic_add_fetch(&m->counts[idx], 1u, __ATOMIC_RELAXED);
    // Release: a pass that sees the mark sees the count.
    const u64 per = m->seg_size >> m->log2_eb;
    if (per) __atomic_store_n(&m->seg_moved[idx / per], (u8)1, __ATOMIC_RELEASE);
    raise_largest(m, v);
    if (m->ebs_per_db && idx / m->ebs_per_db < m->num_dbs)
        __atomic_fetch_add(&m->db_total[idx / m->ebs_per_db], (u64)1, __ATOMIC_RELAXED);
    return 0;
}
} // namespace

// Walks the command table of a superbuffer and counts one erasure for each matching command. The
// commands lie in fixed slots, group g starting at superbuf_cmd_group_start[g], and counts tells
// how many slots of each group are filled.
void pemu_update_pe_count_cmds(pemu *m, const u8 *cmds, const u16 counts[SB_CMD_GROUPS],
                               u32 blk_divisor, u32 blk_shift)
{
    if (!blk_divisor) {
        FMM_ERR(m->dbg, "pe count update with block divisor 0\n");
        return;
    }
    for (int g = 0; g < SB_CMD_GROUPS; g++) {
        u32 n = counts[g];
        // Limited to the group's own room; a larger count would run into the next group's
        // commands.
        if (n > superbuf_cnt_reg_max_cmds[g]) {
            FMM_ERR(m->dbg, "pe count update: group %d holds %u commands, room for %u\n", g, n,
                    (unsigned)superbuf_cnt_reg_max_cmds[g]);
            n = superbuf_cnt_reg_max_cmds[g];
        }
        for (u32 c = 0; c < n; c++) {
            const u8 *cmd = cmds + (size_t)(superbuf_cmd_group_start[g] + c) * SB_CMD_SIZE;
            u16 op;
            u64 w1;
            memcpy(&op, cmd + 6, 2);
            memcpy(&w1, cmd + 8, 8);
            if ((op & op_nand_mask) != op_nand) continue;
            // The position byte packs slice, channel and subchannel as 4, 2 and 2 bits: 0x36 is
            // slice 3, channel 1, subchannel 2.
            u8 pos = cmd[2];
            u32 slice = pos >> 4, ch = (pos >> 2) & 3, sch = pos & 3;
            u32 fb = (u32)(w1 >> 32) & m->blk_addr_mask;
            // The address is reduced to a block in two steps: 5120 with divisor 256 gives 20, and
            // a shift of 1 makes it 10. A shift of 32 or more gives block 0.
            u64 blk = blk_shift < 32 ? (u64)(fb / blk_divisor) >> blk_shift : 0;
            // With epsc 1000, epc 4000 and eps 16000, slice 3, channel 1, subchannel 2, block 10
            // is 48000 + 4000 + 2000 + 10 = 54010.
            u64 idx = (u64)slice * m->eps + (u64)ch * m->epc + (u64)sch * m->epsc + blk;
            // An index beyond the drive ends this group only; the next group is still walked.
            if (count_one(m, idx)) break;
        }
    }
}

int pemu_count_erase(pemu *m, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift)
{
    // Shifting a 32-bit value by 32 or more is undefined, so it is refused. Unlike the command
    // walk, this takes a block number and needs no divisor.
    if (shift >= 32) return -EINVAL;
    return count_one(m, (u64)slice * m->eps + (u64)channel * m->epc + (u64)subchannel * m->epsc +
                            (block >> shift));
}

// Returns 0 for a position outside the drive as well, which a caller cannot tell from a block that
// was never erased.
u32 pemu_get_pe_count(pemu *m, u32 slice, u32 channel, u32 subchannel, u32 block, u32 shift)
{
    if (shift >= 32) return 0;
    u64 idx =
        (u64)slice * m->eps + (u64)channel * m->epc + (u64)subchannel * m->epsc + (block >> shift);
    if (idx >= m->num_ebs) return 0;
    return ld(m->counts[idx]);
}

void pemu_get_stats(pemu *m, pemu_stats *out)
{
    memset(out, 0, sizeof(*out));
    for (u32 k = 0; k < PEMU_NUM_DBS; k++)
        out->total += ld(m->db_total[k]);
    out->largest = ld(m->largest);
    for (u32 k = 0; k < m->num_dbs; k++) {
        u64 avg;
        if (m->ebs_per_db) {
            avg = ld(m->db_total[k]) / m->ebs_per_db;
        } else {
            // Without a full DB to average over, the DB is reported as fully worn: the average
            // equals the rating and remaining is 0.
            avg = m->rated_pe;
            FMM_ERR(m->dbg,
                    "Invalid ignore bb count. DB=%d Total ebs in DB=%d, Ignored bad "
                    "blocks=%llu\n",
                    (int)k, (int)m->ebs_per_db, 0ull);
        }
        out->avg[k] = (u32)avg;
        // Hundredths of a percent: rated 3000 with an average of 750 gives 2250 * 10000 / 3000 =
        // 7500, or 75.00%. At or above the rating it is 0, which also avoids dividing by a rating
        // of 0.
        u32 rem = avg < m->rated_pe ? (u32)((m->rated_pe - avg) * 10000 / m->rated_pe) : 0;
        out->remaining[k] = rem;
        // The exchange lets one caller through, so the alert comes once per instance, whichever DB
        // runs low first. It is not reached while the remaining life is above the limit.
        if (rem <= PEMU_LOW_LIFE && !__atomic_exchange_n(&m->low_life_warned, 1u, __ATOMIC_RELAXED))
            FMM_ALERT(m->dbg,
                      "SN %s: WARNING. Low remaining life (%d.%02d%%). Prepare to replace this "
                      "drive soon.\n",
                      m->serial ? m->serial : "", (int)(rem / 100), (int)(rem % 100));
    }
    out->smallest = 0;
}

int pemu_persist_register(pemu *m, pemu_persist_fn cb, void *arg, u32 interval)
{
    // Replaces any earlier registration and restarts its pass count. The interval becomes whole
    // passes, rounded down: if a pass took 60 sleeps, 630 would give a period of 10.
    if (interval < PEMU_MIN_PERSIST_INTERVAL) return -EINVAL;
    down(&m->reg_sem);
    m->cb = cb;
    m->cb_arg = arg;
    m->cb_interval = interval;
    m->cb_period = interval / PEMU_PASS_SLEEPS;
    m->cb_pass = 0;
    up(&m->reg_sem);
    return 0;
}

void pemu_persist_unregister(pemu *m)
{
    // The thread holds reg_sem while it runs the callback, so once this returns the callback is
    // not running and will not be called again. For the same reason the callback must not call it.
    down(&m->reg_sem);
    m->cb = nullptr;
    m->cb_arg = nullptr;
    m->cb_interval = 0;
    m->cb_period = 0;
    up(&m->reg_sem);
}

int pemu_notify_reboot(notifier_block *nb, unsigned long, void *)
{
    pemu *m = container_of(nb, pemu, reboot_nb);
    scan_and_persist_ec_counts(m, 1);
    return NOTIFY_OK;
}

// Works in two steps: refresh seg_now for the marked segments, then rewrite each NOR block in
// which at least one segment rose by the threshold. seg_now, persisted and image are plain fields,
// so they rely on persist_sem.
int scan_and_persist_ec_counts(pemu *m, int force)
{
    down(&m->persist_sem);
    for (u32 i = 0; i < m->segments; i++) {
        // Counts only rise, and each rise marks its segment after it: an
        // unmarked segment's largest is the one taken before. A rise that
        // comes after the mark is taken here marks it again.
        if (!ld(m->seg_moved[i]) || !__atomic_exchange_n(&m->seg_moved[i], (u8)0, __ATOMIC_ACQUIRE))
            continue;
        u32 lo, hi, mx = 0;
        seg_range(m, i, &lo, &hi);
        for (u32 e = lo; e < hi; e++) {
            u32 v = ld(m->counts[e]);
            if (v > mx) mx = v;
        }
        m->seg_now[i] = mx;
    }
    // A forced pass writes any rise when all bits are kept. Otherwise 16 is asked for: with 4 bits
    // ignored a smaller rise may not change the stored value, and in regular passes it spares NOR
    // writes.
    u32 thr = force && !m->pec_bits_ignored ? 1 : 16;
    for (u32 first = 0; first < m->segments; first += m->vals_per_leb) {
        u32 last = first + m->vals_per_leb < m->segments ? first + m->vals_per_leb : m->segments;
        bool moved = false;
        for (u32 j = first; j < last && !moved; j++) {
            u32 k = pemu_nor_source(m, j);
            moved = m->seg_now[k] - m->persisted[k] >= thr;
        }
        if (!moved) continue;
        // The whole NOR block is rebuilt, so smaller rises beside the one that triggered the write
        // are stored too.
        for (u32 j = first; j < last; j++)
            m->image[j] = to_nor(m, m->seg_now[pemu_nor_source(m, j)]);
        int rc = enor_write(m->nor, &m->image[first], 2ull * first, 2ull * (last - first));
        // persisted is still the old value here, so the next pass finds the same difference and
        // tries again. The remaining NOR blocks wait for that pass as well.
        if (rc) {
            up(&m->persist_sem);
            FMM_ERR(m->dbg, "ATTENTION: PE counts persist failed. rc=%d\n", rc);
            return rc;
        }
        for (u32 j = first; j < last; j++) {
            u32 k = pemu_nor_source(m, j);
            // Keeps the full count, not the shortened one: after 100 is stored as 6, the next
            // write is due at 116.
            m->persisted[k] = m->seg_now[k];
        }
    }
    up(&m->persist_sem);
    return 0;
}

u32 pemu_nor_source(const pemu *m, u32 pos)
{
    // Gives the segment whose value is kept at a NOR position. The threshold test, the image and
    // persisted must all use this same mapping, or values would be credited to the wrong segment.
    return nor_xchg_pos(pos, m->nor_xchg_run);
}

int pe_counts_thr_fn(void *data)
{
    auto *m = (pemu *)data;
    for (;;) {
        bool forced = false;
        // A request made while a pass runs is seen before the next sleep: a
        // bare sleep would miss that wake-up and leave its caller waiting.
        for (int i = 0; i < PEMU_PASS_SLEEPS && !kthread_should_stop(); i++) {
            wait_event_interruptible_timeout(
                m->force_wq,
                __atomic_load_n(&m->force_req, __ATOMIC_ACQUIRE) || kthread_should_stop(), HZ);
            forced = __atomic_load_n(&m->force_req, __ATOMIC_ACQUIRE);
            if (forced) break;
        }
        scan_and_persist_ec_counts(m, forced);
        // A stop with a request pending is held off until that request has been served below.
        if (kthread_should_stop() && !forced) return 0;
        down(&m->reg_sem);
        // A forced pass calls the callback regardless of the period and restarts the count. A
        // period of 0 switches the callback off, even for forced passes.
        if (m->cb && m->cb_period && (forced || ++m->cb_pass >= m->cb_period)) {
            m->cb_pass = 0;
            m->cb_calls++;
            if (m->cb(m->cb_arg)) m->cb_failures++;
        }
        up(&m->reg_sem);
        if (forced) {
            // Cleared only after the scan and the callback are done, since this is what the
            // requester waits for.
            __atomic_store_n(&m->force_req, 0u, __ATOMIC_RELEASE);
            wake_up_all(&m->force_wq);
        }
        if (kthread_should_stop()) return 0;
    }
}

// Hands the pass to the thread and waits for it. One request at a time: a second caller gets
// -EBUSY instead of queueing. 0 means that the pass was run; a failed NOR write shows only in the
// log.
int pemu_force_persist_stats_ec(pemu *m)
{
    spin_lock(&m->force_lock);
    if (m->force_busy) {
        spin_unlock(&m->force_lock);
        return -EBUSY;
    }
    if (!m->thread || __atomic_load_n(&m->stopping, __ATOMIC_ACQUIRE)) {
        spin_unlock(&m->force_lock);
        return -ENODEV;
    }
    m->force_busy = true;
    __atomic_store_n(&m->force_req, 1u, __ATOMIC_RELEASE);
    spin_unlock(&m->force_lock);
    wake_up_all(&m->force_wq);
    // A shut-down that stops the thread first must not leave us here.
    wait_event(m->force_wq, !__atomic_load_n(&m->force_req, __ATOMIC_ACQUIRE) ||
                                __atomic_load_n(&m->stopping, __ATOMIC_ACQUIRE));
    // The wait also ends on a shutdown, so the request flag decides whether the pass was really
    // made.
    const bool served = !__atomic_load_n(&m->force_req, __ATOMIC_ACQUIRE);
    spin_lock(&m->force_lock);
    m->force_busy = false;
    spin_unlock(&m->force_lock);
    return served ? 0 : -ENODEV;
}

// Turns a store written with 4 bits ignored into one holding full counts: 6 becomes 96, and 5000
// becomes 65535 because 80000 does not fit. It multiplies whatever is stored, so it must run once
// only per store. Where bits are still ignored it does nothing.
int pemu_conv_and_persist_ec_counts(pemu *m)
{
    if (m->pec_bits_ignored) return 0;
    FMM_LOG_NUM(m->dbg, 3, 'I', 0x04, 14, "PEMU layout conversion started on drive '%s'.\n",
                m->drive_name);
    down(&m->persist_sem);
    int rc = 0;
    for (u32 first = 0; first < m->segments && !rc; first += m->vals_per_leb) {
        u32 last = first + m->vals_per_leb < m->segments ? first + m->vals_per_leb : m->segments;
        for (u32 j = first; j < last; j++) {
            // Saturate: a wrapped value would reload as a young block.
            u32 v = (u32)m->image[j] << 4;
            m->image[j] = v > 0xFFFF ? 0xFFFF : (u16)v;
        }
        rc = enor_write(m->nor, &m->image[first], 2ull * first, 2ull * (last - first));
    }
    // Reloads under persist_sem, so no pass compares old counts with the new image. It overwrites
    // the live counts, so the conversion belongs before erasures are counted.
    if (!rc) pemu_load_counts(m);
    up(&m->persist_sem);
    if (rc) {
        FMM_ERR(m->dbg, "PEMU layout conversion failed on drive '%s'. rc=%d\n", m->drive_name, rc);
        return rc;
    }
    FMM_LOG_NUM(m->dbg, 3, 'I', 0x04, 15, "PEMU layout conversion completed on drive '%s'.\n",
                m->drive_name);
    return 0;
}

} // namespace NCX_NS
