// The drive's registers "info", "format", "stats" and "credits" under its
// scheduler feature, and the statistics reset.
#include <climits>
#include <cstring>

#include "fmm_log.h"
#include "ndm_mgmt_v2.h"
#include "plat/clock.h"
#include "plat/seq_file.h"

namespace ncxv2
{

namespace
{
// The data pointer has to be the dev_instance that proc_setup_proc_entries passes at registration;
// the cast does not check it.
dev_instance *dev_of(ncxcommon::proc_reg *r)
{
    return static_cast<dev_instance *>(r->data);
}

// Reads as 0 while the card's counter group has not been made, so the show functions need no check
// of their own.
u64 ctr(const dev_instance *dev, int i)
{
    return dev->card_ctrs_made ? mp_ctr_grp_get_val(dev->card_ctrs, i) : 0;
}

// Uses the same fallback as spdb_of: 0 or more than 16 slices per DB means one DB of 16. The two
// results multiplied never exceed 16, which keeps j * spdb + k inside the 16-entry arrays of
// info_show.
u32 dbs_of(const dev_instance *dev)
{
    const u32 s = dev->params.slices_per_db;
    return s && s <= 16 ? 16 / s : 1;
}
u32 spdb_of(const dev_instance *dev)
{
    const u32 s = dev->params.slices_per_db;
    return s && s <= 16 ? s : 16;
}

// Rounds down, so 5 gives 2. Zero is handled apart because __builtin_clzll is undefined for it.
u64 ilog2(u64 v)
{
    return v ? 63 - (u64)__builtin_clzll(v) : 0;
}

int info_show(seq_file *m, ncxcommon::proc_reg *r, u64 *)
{
    dev_instance *dev = dev_of(r);
    // Either the format side or the scheduler side can freeze the drive, and one of them is enough
    // to report it.
    const bool frozen = READ_ONCE(dev->fmt_dev.frozen) || READ_ONCE(dev->state.frozen);
    // The number printed is the time of the last statistics reset in microseconds, so it changes
    // with each reset. It is 0 without diagnostics.
    seq_printf(m, "NDM Instance uuid = %llu\n",
               (unsigned long long)(dev->diags ? dev->diags->stats_stamp_us : 0));
    seq_printf(m, "Device Id = %d\n", (int)dev->drive_id);
    seq_printf(m, "Device Name = %s\n", dev->drive_name);
    seq_printf(m, "Device Size = %llu\n", (unsigned long long)dev->params.card_size);
    seq_printf(m, "Device Slicemask = 0x%llx\n", (unsigned long long)dev->slice_mask);
    seq_printf(m, "Device Hardware Capability Mask = 0x%llx\n", (unsigned long long)dev->dev_flags);
    seq_printf(m, "Device Format Check Pass = %d\n", (int)dev->fmt_valid);
    seq_printf(m, "Device Freeze State = %d\n", frozen ? 1 : 0);
    seq_printf(m, "Device Configuration Info Available = %d\n", (int)dev->fmt_data_valid);
    seq_printf(m, "Device PE layout conv pending = %d\n", (int)dev->fmt_needs_upgrade);
    seq_printf(m, "Num Zones = %d\n", (int)dev->zone_count);
    // A relaxed load gives a whole value but no ordering against the other fields shown.
    seq_printf(m, "Device Reconstruct Pending Slicemask = 0x%llx\n",
               (unsigned long long)__atomic_load_n(&dev->reconstruct_mask, __ATOMIC_RELAXED));
    // Both arrays stay zero when there is no b2mu, and the lines below then report 0 bad blocks.
    u32 bad[16] = {}, grown[16] = {};
    if (dev->b2mu) b2mu_rollup_by_slice(dev->b2mu, bad, grown, nullptr);
    const u32 spdb = spdb_of(dev);
    for (u32 j = 0; j < dbs_of(dev); j++) {
        u32 n = 0;
        // Grown blocks are part of the total, so the static ones are what is left: 12 bad with 3
        // grown gives 9.
        for (u32 k = 0; k < spdb; k++)
            n += bad[j * spdb + k] - grown[j * spdb + k];
        seq_printf(m, "Num static bad blocks in DB%d = %d\n", (int)j, (int)n);
    }
    for (s32 i = 0; i < dev->zone_count; i++) {
        const sch_zone &z = dev->zone_table[i]->z;
        seq_printf(m, "Zone%d Name = %s\n", i, z.name);
        seq_printf(m, "Zone%d Physical Index = %d\n", i, (int)z.zone_index);
        seq_printf(m, "Zone%d Slicemask = 0x%llx\n", i, (unsigned long long)z.slice_mask);
        seq_printf(m, "Zone%d Missing Slicemask = 0x%llx\n", i,
                   (unsigned long long)z.missing_slice_mask);
        seq_printf(m, "Zone%d Degraded Mode = %d\n", i, (int)z.degraded);
        seq_printf(m, "Zone%d Format Check Pass = %d\n", i, (int)z.fmt_ok);
        seq_printf(m, "Zone%d Capability Mask = 0x%llx\n", i, (unsigned long long)z.cap_mask);
        seq_printf(m, "Zone%d User Capability Mask = 0x%x\n", i, z.user_cap_mask);
        seq_printf(m, "Zone%d physical Config Check Pass = %d\n", i, (int)z.phys_ok);
        seq_printf(m, "Zone%d start = %lld\n", i, (long long)z.start);
        seq_printf(m, "Zone%d Size(bytes) = %llu\n", i, (unsigned long long)z.size);
        seq_printf(m, "Zone%d Meta Block Interleave = %d\n", i, (int)z.mbi);
        seq_printf(m, "Zone%d Number of Slices = %llu\n", i,
                   (unsigned long long)__builtin_popcountll(z.slice_mask));
        seq_printf(m, "Zone%d Constituent DBs = ", i);
        // A DB is listed if at least one of its slices is in the zone. With 4 slices per DB, a
        // mask of 0xf0 lists DB 1 only.
        for (u32 j = 0; j < dbs_of(dev); j++)
            if (z.slice_mask >> (j * spdb) & ((1ull << spdb) - 1)) seq_printf(m, "%d ", (int)j);
        seq_printf(m, "\n");
        seq_printf(m, "Zone%d Number of zone units = %d\n", i, (int)z.ndus);
        seq_printf(m, "Zone%d Erase Block Size(bytes) = %llu\n", i,
                   (unsigned long long)z.erase_block_size);
        seq_printf(m, "Zone%d Write Block Size(bytes) = %llu\n", i,
                   (unsigned long long)z.write_block_size);
        seq_printf(m, "Zone%d Write Block Size for data(bytes) = %llu\n", i,
                   (unsigned long long)z.data_write_block_size);
        seq_printf(m, "Zone%d Read Block Size(bytes) = %llu\n", i,
                   (unsigned long long)z.read_block_size);
        // A bundle is one MSCB's share of the zone.
        const u64 shift = ilog2(z.nmscbs ? z.size / z.nmscbs : 0);
        // The share is rounded down to a power of two before it is turned into GB: 12 GB prints as
        // 8. A share below 1 GB, or a zone without MSCBs, prints 0.
        seq_printf(m, "Zone%d Meta Sub Channel Bundle size = %lld GB\n", i,
                   (long long)((1ull << shift) >> 30));
        seq_printf(m, "Zone%d Need Reconstruct = %d\n", i, (int)z.need_reconstruct);
        seq_printf(m, "Zone%d Degraded DU list(DU(missing_lmask, user_missing_lmask)) = ", i);
        bool any = false;
        // The missing masks are kept per MSCB, so DUs that share an MSCB appear with the same
        // pair. DUs with nothing missing are left out, and "None" is printed if that leaves the
        // list empty.
        for (s32 u = 0; u < z.ndus && u < ZN_MAX_DUS; u++) {
            const zone_mscb_state &ms = z.mscb[z.du_mscb[u]];
            if (!ms.missing_lmask && !ms.user_missing_lmask) continue;
            seq_printf(m, "%03d(0x%x, 0x%x) ", (int)u, ms.missing_lmask, ms.user_missing_lmask);
            any = true;
        }
        seq_printf(m, "%s\n", any ? "" : "None");
    }
    return 0;
}

int ndm_format_show(seq_file *m, ncxcommon::proc_reg *r, u64 *)
{
    seq_printf(m, "%d", (int)dev_of(r)->fmt_valid);
    return 0;
}

// Formats the drive as the written text asks. Returns the full len on success, also when the text
// was cut, so that the writer takes everything as consumed; otherwise the error code.
int ndm_format_write(ncxcommon::proc_reg *r, u64, const char *text, int len, u64 *)
{
    dev_instance *dev = dev_of(r);
    char t[32];
    // One byte is kept for the terminator: of a 40-byte write the first 31 bytes are used.
    int n = len < (int)sizeof(t) - 1 ? len : (int)sizeof(t) - 1;
    memcpy(t, text, (size_t)n);
    // Drops the newline that echo adds, and trailing spaces. Text made only of these reaches
    // flash_format as an empty string.
    while (n > 0 && (t[n - 1] == '\n' || t[n - 1] == ' '))
        n--;
    t[n] = 0;
    // Kept apart from a configure request or shut-down of the drive, which
    // remove this register and wait for its writer: busy rather than wait.
    if (down_trylock(&sch_config_sem[dev->drive_id])) return -EBUSY;
    // The slot is checked again under the semaphore, because the drive may have been taken out
    // before it was acquired. The format then ends with -ENODEV.
    const int rc = initialised_dev_instances[dev->drive_id] == dev ? flash_format(dev, t) : -ENODEV;
    up(&sch_config_sem[dev->drive_id]);
    return rc ? rc : len;
}

int stats_show(seq_file *m, ncxcommon::proc_reg *r, u64 *)
{
    dev_instance *dev = dev_of(r);
    auto c = [&](int i) { return (unsigned long long)ctr(dev, i); };
    // Card counter numbers in the order ndm_show_io_totals takes them. The list skips 1, 3 and 5,
    // so place 3 holds counter 6.
    static const int first_idx[12] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    u64 first[12];
    for (int i = 0; i < 12; i++)
        first[i] = ctr(dev, first_idx[i]);
    ndm_show_io_totals(m, first);
    seq_printf(m, "MSC Req structure Usage State(submitted/completed) = %llu/%llu\n", c(15), c(16));
    seq_printf(m, "Early MSC Req structure Usage State(submitted/completed) = %llu/%llu\n", c(17),
               c(18));
    seq_printf(m, "Mark-forced-bad Stats(Req/Fail) = %llu/%llu\n", c(34), c(35));
    seq_printf(m, "Power alert intrs = %llu\n", c(36));
    seq_printf(m, "Power alerts processed = %llu\n", c(37));
    seq_printf(m, "Power alerts processing time = %llu (usecs)\n", c(38));
    for (s32 i = 0; i < dev->zone_count; i++) {
        zone_desc *zd = dev->zone_table[i];
        const nio_zone &io = zd->io;
        seq_printf(m, "Zone%d Early IO(submitted/completed) = %llu/%llu\n", i,
                   (unsigned long long)io.early_submitted.load(),
                   (unsigned long long)io.early_completed.load());
        seq_printf(m, "Zone%d Early IO wait count = %llu\n", i,
                   (unsigned long long)io.early_waits.load());
        // The scheduler's MDBs are not grouped by zone here, so the whole list is scanned for each
        // zone and only matching records are added. The line printed has no zone number and
        // belongs to the zone whose lines surround it.
        u64 suppressed = 0;
        for (u32 k = 0; k < dev->state.ndus; k++)
            if (dev->state.mdbs[k].rec.zone == (u32)i)
                suppressed += (u64)dev->state.mdbs[k].rec.wow_esr_suppressed;
        seq_printf(m, "Number of suppressed WOW ESR = %llu\n", (unsigned long long)suppressed);
        for (const dppbuf_pool &p : io.dpp) {
            // A pool that was not allocated gets no lines at all, rather than lines of zeros.
            if (!p.allocated) continue;
            seq_printf(m, "Zone%d dppbuf-%s info(dp=%d, waited=%d, num_dbufs=%d)\n", i, p.name,
                       p.dp, p.waited, p.num_dbufs);
            seq_printf(m, "Zone%d dppbuf-%s allocs = %llu\n", i, p.name,
                       (unsigned long long)p.allocs.load());
            seq_printf(m, "Zone%d dppbuf-%s frees = %llu\n", i, p.name,
                       (unsigned long long)p.frees.load());
            seq_printf(m, "Zone%d dppbuf-%s alloc_fail = %llu\n", i, p.name,
                       (unsigned long long)p.alloc_fail.load());
            seq_printf(m, "Zone%d dppbuf-%s waited_alloc = %llu\n", i, p.name,
                       (unsigned long long)p.waited_alloc.load());
        }
    }
    return 0;
}

// The text is ignored: a write with any content resets the counters. Returning len marks it as
// consumed.
int stats_write(ncxcommon::proc_reg *r, u64, const char *, int len, u64 *)
{
    proc_reset_stat_counters(dev_of(r));
    return len;
}

void queue_line(seq_file *m, const char *label, const msc_req_queue &q)
{
    // Queues with nothing parked are left out. The count is loaded again for the line, so it can
    // differ from the one tested here.
    if (!q.parked.load()) return;
    seq_printf(m, "%-40s : %u %u %u\n", label, (u32)q.parked.load(), q.needed, q.requested);
}

// The write queues of an MSCB, one a die: each of its DUs is one way.
void wr_queue_lines(seq_file *m, dev_instance *dev, const sch_mscb_state &ms, u32 zone, u32 idx)
{
    // An MSCB whose zone number is out of range has no descriptor; its queues are still shown,
    // labelled by their place in the MSCB.
    const zone_desc *zd = zone < (u32)dev->zone_count ? dev->zone_table[zone] : nullptr;
    char label[48];
    for (u32 k = 0; k < ms.ndus_made && k < ZN_DUS_PER_MSCB; k++) {
        const sch_mdb_state *d = ms.dus[k];
        if (!d || !d->wr_req_q.made) continue;
        const u32 du = d->rec.du;
        // The die number is the way of the DU's first column in the zone's map. If the DU is
        // outside the zone or the map's limit, k stands in. Zone 1, MSCB 3, die 2 gives the label
        // "z01mscb03die 2-wr_req_q".
        const u32 die =
            zd && du < (u32)zd->z.ndus && du < ZN_MAX_DUS ? zd->map->du[du].col[0].way : k;
        snprintf(label, sizeof(label), "z%02umscb%02udie%2u-wr_req_q", zone, idx, die);
        queue_line(m, label, d->wr_req_q.q);
    }
}

// Shows one MSCB per call, chosen by *iter; proc_setup_proc_entries sets the register's item count
// to the number of MSCBs. The drive-wide credit figures are printed only with item 0, as zeros if
// there is no rl state.
int rl_credits_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    const rl_state *rl = dev->state.rl;
    if (*iter == 0)
        seq_printf(m,
                   "Max credits = %u\ncredits allocated = %u\ncredits limit = %u\nto be freed "
                   "aggr credits = %u\n\n\n",
                   rl ? rl->maximum : 0, rl ? rl->allocated.load() : 0, rl ? rl->limit.load() : 0,
                   rl ? rl->aggr_free.load() : 0);
    // A drive without MSCBs still gets the credit figures above, then stops here before the array
    // is indexed.
    if (*iter >= dev->state.nmscbs) return 0;
    sch_mscb_state &ms = dev->state.mscbs[*iter];
    const u32 zone = ms.rec.zone;
    u32 first = 0; // the zone's first MSCB (MSCBs are numbered in zone order)
    // Each MSCB of another zone moves the start past itself. With zones 0 0 0 1 1 and *iter 4,
    // first ends at 3 and the index within the zone is 1.
    for (u32 k = 0; k < *iter; k++)
        if (dev->state.mscbs[k].rec.zone != zone) first = k + 1;
    const u32 idx = (u32)*iter - first;
    char label[48];
    // Each fmt is used as the snprintf format below and must take exactly two unsigned values, the
    // zone and the index.
    const struct {
        const char *fmt;
        const sch_rq *q;
    } queues[] = {{"z%02umscb%02u-rd_req_q", &ms.rd_req_q},
                  {"z%02umscb%02u-usr_rd_req_q", &ms.usr_rd_req_q}};
    for (const auto &q : queues) {
        if (!q.q->made) continue;
        snprintf(label, sizeof(label), q.fmt, zone, idx);
        queue_line(m, label, q.q->q);
    }
    wr_queue_lines(m, dev, ms, zone, idx);
    if (ms.er_req_q.made) {
        snprintf(label, sizeof(label), "z%02umscb%02u-er_req_q", zone, idx);
        queue_line(m, label, ms.er_req_q.q);
    }
    // Stays 0 for an unknown zone or an interleave that is not positive, and the column loops
    // below then print nothing.
    const u32 cols = zone < (u32)dev->zone_count && dev->zone_table[zone]->z.mbi > 0
                         ? (u32)dev->zone_table[zone]->z.mbi
                         : 0;
    snprintf(label, sizeof(label), "z%02umscb%02u-cur-cg-ids", zone, idx);
    seq_printf(m, "%-40s :", label);
    // Prints a 0 for each column while the groups are not made, so the line keeps its width.
    for (u32 c = 0; c < cols && c < SCH_COLS; c++)
        seq_printf(m, "%04d ", ms.cgs_made ? (int)ms.cgs.cur[c] : 0);
    seq_printf(m, "\n");
    if (!ms.cgs_made) return 0;
    const u32 g = ms.cgs.groups_per_col;
    // The mask of a column whose groups are all free: 4 groups give 0xf. Shifting a 64-bit value
    // by 64 is undefined, so 64 groups and more are handled apart.
    const u64 full = g >= 64 ? ~0ull : (1ull << g) - 1;
    bool any = false;
    for (u32 c = 0; c < cols && c < SCH_COLS; c++)
        if (ms.cgs.free_mask[c] != full) {
            seq_printf(m, "m-%02d: free_cg_bmap %016llx, ", (int)c,
                       (unsigned long long)ms.cgs.free_mask[c]);
            any = true;
        }
    if (any) seq_printf(m, "\n");
    any = false;
    for (u32 c = 0; c < cols && c < SCH_COLS; c++)
        for (u32 k = 0; k < g; k++) {
            // Groups are stored column by column: with 8 groups per column, column 2, group 3 is
            // entry 19.
            const rl_cg &cg = ms.cgs.groups[c * g + k];
            // Writes are the sum of two kinds, NIO_OP_WRITE and NIO_OP_DW.
            const u32 re = cg.kind_cnt[NIO_OP_ERASE], rr = cg.kind_cnt[NIO_OP_READ],
                      rw = cg.kind_cnt[NIO_OP_WRITE] + cg.kind_cnt[NIO_OP_DW];
            const u32 se = cg.unit_use[0], sr = cg.unit_use[1], sw = cg.unit_use[2];
            // Only groups with at least one nonzero count are shown, so an idle MSCB adds no line.
            if (!(re | rr | rw | se | sr | sw)) continue;
            seq_printf(m, "m-%02d: cg-%02d rcnt-e%04d-r%04d-w%04d scnt-e%04d-r%04d-w%04d, ", (int)c,
                       (int)k, (int)re, (int)rr, (int)rw, (int)se, (int)sr, (int)sw);
            any = true;
        }
    if (any) seq_printf(m, "\n");
    return 0;
}

u64 now_us()
{
    timeval tv{};
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
}
} // namespace

// Used by a write to "stats" and once at the end of setup. Only the counts of the dppbuf pools are
// cleared; their dp, waited and num_dbufs stay. No lock is taken, so requests in flight can leave
// allocs and frees apart afterwards. The stamp set last is what "info" shows as the instance uuid.
void proc_reset_stat_counters(dev_instance *dev)
{
    if (dev->card_ctrs_made) mp_ctr_grp_reset_ctrs(dev->card_ctrs, INT_MAX);
    for (s32 i = 0; i < dev->zone_count; i++)
        for (dppbuf_pool &p : dev->zone_table[i]->io.dpp) {
            p.allocs = 0;
            p.frees = 0;
            p.alloc_fail = 0;
            p.waited_alloc = 0;
        }
    if (dev->diags) dev->diags->stats_stamp_us = now_us();
}

// Diagnostics come first and are cleaned up again if a register fails, so an error leaves nothing
// of this function's work behind. proc_made is set only when all registers exist.
int proc_setup_proc_entries(dev_instance *dev)
{
    // The order matters: the item count set after the loop addresses "credits" by its index 3. A
    // null write means the register has no write handler.
    static const struct {
        const char *name;
        u64 flags;
        ncxcommon::reg_seq_show_fn show;
        ncxcommon::reg_seq_write_fn write;
    } regs[NDM_PROC_REGS] = {{"info", 0x181, info_show, nullptr},
                             {"format", 0x183, ndm_format_show, ndm_format_write},
                             {"stats", 0x183, stats_show, stats_write},
                             {"credits", 0x183, rl_credits_show, nullptr}};
    int rc = diags_dev_init(dev);
    if (rc) return rc;
    for (u32 i = 0; i < NDM_PROC_REGS; i++) {
        rc = ncxcommon::init_reg_single2(0, &dev->proc_regs[i], regs[i].name, 0, regs[i].flags,
                                         dev->dbg, dev);
        if (rc) {
            // i is also the number of registers already made: if "stats" fails at 2, "info" and
            // "format" are removed. With i at 0 there is nothing to remove.
            if (i) ncxcommon::cleanup_some_registers2(&dev->proc_regs[0], (int)i);
            diags_dev_cleanup(dev);
            return rc;
        }
        dev->proc_regs[i].items = 1;
        dev->proc_regs[i].seq_show = regs[i].show;
        dev->proc_regs[i].seq_write = regs[i].write;
    }
    // rl_credits_show needs one item per MSCB, so state.nmscbs has to be set before this function
    // runs.
    dev->proc_regs[3].items = (int)dev->state.nmscbs;
    dev->proc_made = 1;
    proc_reset_stat_counters(dev);
    return 0;
}

// Clearing proc_made makes a second call harmless, as is a call after a failed setup. The
// diagnostics set up by diags_dev_init are not released here.
void proc_cleanup_proc_entries(dev_instance *dev)
{
    if (dev->proc_made) ncxcommon::cleanup_some_registers2(&dev->proc_regs[0], NDM_PROC_REGS);
    dev->proc_made = 0;
}

} // namespace ncxv2
