// The scheduler statistics' life: the drive's counters and registers, each
// DU's counter array and operation sets, and the resets that writing a
// register asks for.
#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "sch_stats.h"

namespace ncxv2
{

using ncxcommon::proc_reg;

// Creates, resets and frees the scheduler's counters and registers the registers that show them.
// sch_stats_init builds the drive's counters first and then the registers, and undoes both if a
// step fails. The counters of a DU have their own set-up and clean-up, and the write hooks reach
// them through the drive's list of DUs. Each drive register carries its sch_stats block as data,
// from which a hook finds the drive.
char duoptimes_str[SCH_TIME_SAMPLES][SCH_TIME_NAME_LEN];

namespace
{

// Built from 0x180: rows with a write hook add 0x3 and rows with a buffer size add 0x20, so the
// writable buffered kind is 0x180 + 0x20 + 0x3 = 0x1A3.
constexpr u64 F_RW = 0x183, F_RO = 0x180, F_BUF = 0x1A0, F_BUF_RW = 0x1A3;

// One drive register as sch_stats_init sets it up. A size of 0 goes with the flags that lack the
// buffer bit, and a null write hook with those that lack the write bits.
struct reg_row {
    const char *name;
    u64 flags;
    u64 size; // owned buffer
    ncxcommon::reg_seq_show_fn show;
    ncxcommon::reg_seq_write_fn write;
    u8 records; // R_*
};

// Each value indexes the records array in sch_stats_init, so the two must keep the same order.
enum { R_ONE, R_MSCBS, R_DUS, R_SLICES, R_NODES };

// In registration order (the index is sch_reg_idx).
const reg_row rows[SCH_DRIVE_REGS] = {
    {"sch_stats", F_RW, 0, sch_stats_show, sch_stats_write, R_ONE},
    {"tpool", F_RW, 0, tpool_show, tpool_write, R_MSCBS},
    {"dmawrbufs", F_RW, 0, dmawrbufs_show, dmawrbufs_write, R_MSCBS},
    {"dustats", F_RW, 0, dustats_show, dustats_write, R_MSCBS},
    {"dumisc", F_RO, 0, dumisc_show, nullptr, R_MSCBS},
    {"duoptimes", F_RW, 0, duoptimes_show, duoptimes_write, R_MSCBS},
    {"dumap", F_RO, 0, dumap_show, nullptr, R_ONE},
    {"qstats", F_RW, 0, qstats_show, qstats_write, R_MSCBS},
    {"cqstats", F_RW, 0, cqstats_show, cqstats_write, R_NODES},
    {"diags", F_BUF, SCH_DIAGS_BUF, diags_show, nullptr, R_ONE},
    {"ospstats", F_BUF, SCH_OSP_BUF, ospstats_show, nullptr, R_SLICES},
    // Record i shows DU i: one record per DU, so none is left out when a
    // scheduling block has several.
    {"wl_cache", F_BUF_RW, SCH_WL_BUF, wl_cache_show, wl_cache_write, R_DUS},
};

// Tear-down order of the drive registers.
const u8 removal[SCH_DRIVE_REGS] = {SR_OSPSTATS,  SR_DIAGS,     SR_CQSTATS,   SR_QSTATS,
                                    SR_DUMAP,     SR_DUOPTIMES, SR_DUMISC,    SR_DUSTATS,
                                    SR_DMAWRBUFS, SR_TPOOL,     SR_SCH_STATS, SR_WL_CACHE};

// Frees counters 0 to n - 1 of one controller, so a set-up that failed at counter n can pass that
// index directly.
void free_ctrl_ctrs(sch_stats *st, u32 ctrlr, u32 n)
{
    for (u32 i = 0; i < n; i++)
        mp_ctr_cleanup_ctrs(&st->ctrl_ctrs[ctrlr][i]);
}

// Expects controllers 0 to ctrlrs - 1 to be complete. One that is only partly built has to go
// through free_ctrl_ctrs first.
void free_counters(sch_stats *st, u32 ctrlrs)
{
    for (u32 c = 0; c < ctrlrs; c++)
        free_ctrl_ctrs(st, c, SCH_CTRL_CTRS);
    mp_ctr_grp_cleanup_ctrs(&st->dev_ctrs);
}

// Visits every slot, registered or not. sch_stats_init zeroes both arrays before it registers
// anything, so a slot it never reached arrives here as zeros.
void remove_regs(sch_stats *st)
{
    for (u32 c = 0; c < SCH_ST_MAX_CTRLRS; c++)
        ncxcommon::cleanup_some_registers2(&st->mtag_regs[c], 1);
    for (u8 i : removal)
        ncxcommon::cleanup_some_registers2(&st->regs[i], 1);
    memset(st->regs, 0, sizeof(st->regs));
    memset(st->mtag_regs, 0, sizeof(st->mtag_regs));
}

// Covers the byte counts at 0 to 13; the count of failed high-priority requests at index 14 is
// left as it is.
void reset_byte_ctrs(sch_stats *st)
{
    for (u32 c = 0; c < st->dev->nctrlrs; c++)
        for (u32 k = 0; k < SCH_OP_CLASSES; k++)
            mp_ctr_reset_ctrs(&st->ctrl_ctrs[c][k]);
}

// The core adds to these from its threads: single stores, no torn values.
void reset_plain(sch_stats *st)
{
    WRITE_ONCE(st->core_ctr, 0ull);
    WRITE_ONCE(st->sch_rdq_drain_yields, 0ull);
    WRITE_ONCE(st->dma_map_fails, 0ull);
    WRITE_ONCE(st->dma_map_align_fails, 0ull);
}

// Gives the number of records for the registers that show one record per scheduling block. Empty
// zone slots add nothing.
u32 mscb_count(const sch_stats_dev *d)
{
    u32 n = 0;
    for (u32 z = 0; z < d->nzones; z++)
        if (d->zones[z]) n += d->zones[z]->nmscbs;
    return n;
}

// Valid for the drive registers only; the mtags registers carry a sch_mtag_stats_desc as their
// data.
sch_stats *blk_of(proc_reg *r)
{
    return (sch_stats *)r->data;
}

// The sequence number tells which step failed: 18 for the submit, completion and status counters,
// 16 for the timing counters, 17 for the time samples.
void log_mdb_fail(sch_mdb_stats *h, int seq, int err)
{
    FMM_LOG(h->feature, 3, 'E', 0x10, "SCH Init fail(init sequence=%d, err=%d).\n", seq, err);
}

void free_set_counts(du_op_stats *s)
{
    mp_ctr_cleanup_ctrs(&s->submitted);
    mp_ctr_cleanup_ctrs(&s->completed);
    for (mp_ctr &c : s->status)
        mp_ctr_cleanup_ctrs(&c);
}
void free_set_timing(du_op_stats *s)
{
    for (mp_ctr &c : s->timing)
        mp_ctr_cleanup_ctrs(&c);
}

// Every counter of the DU's sets (a counter never made is skipped).
void free_mdb_counters(sch_mdb_stats *h)
{
    for (u32 k = 0; k < SCH_OP_CLASSES; k++)
        free_set_counts(mdb_op_set(h, k));
    for (u32 k = 0; k < SCH_OP_CLASSES; k++)
        free_set_timing(mdb_op_set(h, k));
    for (u32 k = 0; k < SCH_OP_CLASSES; k++)
        mp_ctr_grp_cleanup_ctrs(&mdb_op_set(h, k)->times);
}

// Stops at the first error and frees nothing itself; the caller releases what was made through
// free_mdb_counters.
int init_set_counts(du_op_stats *s)
{
    int rc = mp_ctr_init_ctrs(&s->submitted);
    if (!rc) rc = mp_ctr_init_ctrs(&s->completed);
    for (u32 i = 0; !rc && i < SCH_STATUS_CTRS; i++)
        rc = mp_ctr_init_ctrs(&s->status[i]);
    return rc;
}

} // namespace

void sch_stats_module_init(void)
{
    static const char *const names[SCH_TIME_SAMPLES] = {"prep_nolk",  "req_queue", "prep",
                                                        "fillrqpkt",  "hw",        "resp_process",
                                                        "comp_queue", "dcq_fn",    "time_samples"};
    for (u32 i = 0; i < SCH_TIME_SAMPLES; i++)
        snprintf(duoptimes_str[i], SCH_TIME_NAME_LEN, "%s", names[i]);
}

// st->dev must be set, with its zones, mtag counts and mtag records filled in, because the record
// counts are taken from them here and not updated later in this file.
int sch_stats_init(sch_stats *st, ncxcommon::debugctrl *feature)
{
    sch_stats_dev *d = st->dev;
    // More controllers than the block has room for would go uncounted.
    if (d->nctrlrs > SCH_ST_MAX_CTRLRS) return -EINVAL;
    const u32 ctrlrs = d->nctrlrs;
    st->feature = feature;
    memset(st->regs, 0, sizeof(st->regs));
    memset(st->mtag_regs, 0, sizeof(st->mtag_regs));
    memset(st->ctrl_ctrs, 0, sizeof(st->ctrl_ctrs));
    st->dev_ctrs = {};

    // Made before the other counters, since free_counters, which every later failure path calls,
    // also releases this group.
    int rc = mp_ctr_grp_init_ctrs(&st->dev_ctrs, SCH_DEV_CTRS, MP_CTR_GRP_MAX_V2);
    if (rc) return rc;
    for (u32 c = 0; c < ctrlrs; c++)
        for (u32 i = 0; i < SCH_CTRL_CTRS; i++) {
            rc = mp_ctr_init_ctrs(&st->ctrl_ctrs[c][i]);
            if (!rc) continue;
            // If controller 1 fails at counter 3, this frees its counters 0 to 2, and the next
            // call frees all 15 of controller 0 and the device group.
            free_ctrl_ctrs(st, c, i);
            free_counters(st, c);
            return rc;
        }
    reset_plain(st);
    mp_ctr_grp_reset_ctrs(&st->dev_ctrs, MP_CTR_ALL);
    reset_byte_ctrs(st);

    const u32 mscbs = mscb_count(d);
    for (u32 i = 0; i < SCH_DRIVE_REGS; i++) {
        const reg_row &w = rows[i];
        proc_reg *r = &st->regs[i];
        rc = ncxcommon::init_reg_single2(w.size, r, w.name, 0, w.flags, feature, st);
        if (rc) goto fail;
        // In the order of the R_ values. Without a completion state, cqstats still gets one
        // record.
        const int records[] = {1, (int)mscbs, (int)d->ndus, SCH_ST_SLICES,
                               (int)(d->comp ? d->comp->nnodes : 1)};
        r->items = records[w.records];
        r->seq_show = w.show;
        r->seq_write = w.write;
    }
    for (u32 c = 0; c < ctrlrs; c++) {
        // The register keeps this descriptor as its data, so it lives in st and not on the stack.
        sch_mtag_stats_desc *m = &st->mtag_desc[c];
        m->ctrlr = c;
        m->blk = st;
        m->recs = d->mtag_recs[c];
        m->bytes = (u64)d->mtags[c] * sizeof(mtag_record);
        char name[15];
        snprintf(name, sizeof(name), "mtags%d", (int)c);
        proc_reg *r = &st->mtag_regs[c];
        rc = ncxcommon::init_reg_single2(0, r, name, 0, F_RO, feature, m);
        if (rc) goto fail;
        r->items = (int)d->mtags[c];
        r->seq_show = mtags_show;
        r->seq_write = nullptr;
    }
    return 0;
fail:
    remove_regs(st);
    free_counters(st, ctrlrs);
    return rc;
}

// Reads nctrlrs from the drive again, so the count must be the same as at sch_stats_init;
// otherwise too few or too many counters would be freed.
void sch_stats_cleanup(sch_stats *st)
{
    // Registers go first, so that no show or write hook can be started on counters that are
    // already freed.
    remove_regs(st);
    free_counters(st, st->dev->nctrlrs);
}

int sch_stats_init_mdb_stats(sch_mdb_stats *h, const sch_op_stats_area *area, u32 mdb_index)
{
    // Index 2 uses sets 28 to 41, so the area must hold at least 42.
    if (!area || !area->sets || (u64)(mdb_index + 1) * SCH_OP_CLASSES > area->count) return -EINVAL;
    h->ctrs = (u64 *)kzalloc(MDB_CTRS * sizeof(u64), GFP_KERNEL);
    if (!h->ctrs) return -ENOMEM;
    du_op_stats *sets = &area->sets[(u64)mdb_index * SCH_OP_CLASSES];
    for (u32 k = 0; k < SCH_OP_CLASSES; k++) {
        // Cleared before any counter is made, because a failure frees the counters of all 14 sets,
        // including those not yet reached.
        memset(&sets[k], 0, sizeof(sets[k]));
        // Slots 0 to 13 of the counter array hold the set addresses as integers; mdb_op_set turns
        // them back into pointers.
        h->ctrs[k] = (u64)(uintptr_t)&sets[k];
    }
    int rc = 0;
    for (u32 k = 0; !rc && k < SCH_OP_CLASSES; k++) {
        rc = init_set_counts(&sets[k]);
        if (rc) log_mdb_fail(h, 18, rc);
    }
    // Must follow the loop above, since it resets the counters made there. It touches neither
    // timing nor times, which do not exist yet, and it also writes the starting values of the
    // markers and minimums.
    if (!rc) sch_stats_reset_mdb_stats(h);
    for (u32 k = 0; !rc && k < SCH_OP_CLASSES; k++) {
        for (u32 i = 0; !rc && i < 4; i++)
            rc = mp_ctr_init_ctrs(&sets[k].timing[i]);
        memset(sets[k].timing_rec, 0, sizeof(sets[k].timing_rec));
        if (rc) log_mdb_fail(h, 16, rc);
    }
    for (u32 k = 0; !rc && k < SCH_OP_CLASSES; k++) {
        rc = mp_ctr_grp_init_ctrs(&sets[k].times, SCH_TIME_SAMPLES, MP_CTR_GRP_MAX_V2);
        if (rc) log_mdb_fail(h, 17, rc);
    }
    if (rc) {
        free_mdb_counters(h);
        kfree(h->ctrs);
        h->ctrs = nullptr;
    }
    return rc;
}

void sch_stats_cleanup_mdb_stats(sch_mdb_stats *h)
{
    // A null array means never set up or already cleaned up. Clearing the pointer below makes a
    // second call harmless.
    if (!h->ctrs) return;
    free_mdb_counters(h);
    kfree(h->ctrs);
    h->ctrs = nullptr;
}

// Leaves timing and times alone; a duoptimes write resets times.
void sch_stats_reset_mdb_stats(sch_mdb_stats *h)
{
    if (!h->ctrs) return;
    for (u32 k = 0; k < SCH_OP_CLASSES; k++) {
        du_op_stats *s = mdb_op_set(h, k);
        mp_ctr_reset_ctrs(&s->submitted);
        mp_ctr_reset_ctrs(&s->completed);
        for (mp_ctr &c : s->status)
            mp_ctr_reset_ctrs(&c);
        s->notissued = s->skip_op = s->skip_bb = s->skip_factory_bb = s->skip_degraded = 0;
    }
    // Starts at 14 because the slots below it hold the set pointers; zeroing those would make the
    // next mdb_op_set return null.
    for (u32 i = MDB_RETRY_HIST; i < MDB_CTRS; i++)
        h->ctrs[i] = 0;
    const u32 last_op[2] = {MSC_REQ_STATS_UNKNOWN, MSC_REQ_STATS_UNKNOWN};
    // Two 32-bit markers share one 64-bit slot. They go in after the loop, which has just zeroed
    // it.
    memcpy(&h->ctrs[MDB_LAST_OP], last_op, sizeof(last_op));
    // The largest signed 32-bit value, so that any smaller sample replaces it. Only the first four
    // bytes of each slot are written; the rest stay zero from the loop.
    const u32 min = 2147483647;
    memcpy(&h->ctrs[MDB_MIN_A], &min, sizeof(min));
    memcpy(&h->ctrs[MDB_MIN_B], &min, sizeof(min));
    memset(h->rdbdw, 0, sizeof(h->rdbdw));
}

int sch_stats_init_mscb_stats(sch_mscb *)
{
    return 0;
}
void sch_stats_cleanup_mscb_stats(sch_mscb *) {}

void sch_init_mscb_wrgrp_stats(sch_wrgrp *g)
{
    for (auto &blk : g->stats.last_sram_user)
        for (u32 &c : blk)
            c = MSC_REQ_STATS_UNKNOWN;
    g->stats.last_scan_op = MSC_REQ_STATS_UNKNOWN;
    // -1 stands for no DU yet, since 0 is a valid DU number.
    g->stats.last_scan_du = -1;
    g->stats.last_issue_op = MSC_REQ_STATS_UNKNOWN;
    g->stats.last_issue_du = -1;
}

void sch_stats_mtag_stats_reset(mtag_stats *s)
{
    memset(s, 0, sizeof(*s));
}

void sch_stats_reset_cq_global_stats(sch_comp_state *c)
{
    memset(&c->g, 0, sizeof(c->g));
    c->g.marker = -1;
    // The group is reset only once its per-CPU storage exists.
    if (c->grp.percpu) mp_ctr_grp_reset_ctrs(&c->grp, MP_CTR_ALL);
}

// ---- write hooks: the text is ignored

int sch_stats_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    // Returning len at the end reports the whole text as consumed.
    sch_stats *st = blk_of(r);
    // The scheduler thread's worker keeps no counters to reset.
    reset_plain(st);
    mp_ctr_grp_reset_ctrs(&st->dev_ctrs, MP_CTR_ALL);
    reset_byte_ctrs(st);
    return len;
}

int tpool_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    sch_stats_dev *d = blk_of(r)->dev;
    for (u32 i = 0; i < d->nmscbs; i++) {
        sch_mscb *m = d->mscbs[i];
        if (!m) continue;
        // "urd" keeps its counts.
        for (tagpool *p : {m->rd, m->er, m->fewr})
            if (p) tagpool_reset_stat(p);
        for (u32 j = 0; j < m->ndus; j++)
            if (m->dus[j] && m->dus[j]->be_wr) tagpool_reset_stat(m->dus[j]->be_wr);
        sch_wrgrp *g = get_wrgp_from_mscb_st(m);
        // This pool counts only when the write group says it has one; the group is taken from the
        // block's first DU and is null for a block without DUs.
        if (g && g->has_sub_blk_pool && m->sub_blk_be_wr) tagpool_reset_stat(m->sub_blk_be_wr);
        if (m->dwst) tagpool_reset_stat(m->dwst);
    }
    return len;
}

int dmawrbufs_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    sch_stats_dev *d = blk_of(r)->dev;
    for (u32 i = 0; i < d->nmscbs; i++) {
        sch_mscb *m = d->mscbs[i];
        // The number of pools is kept in the zone, so the zone index and its entry have to be
        // valid before the loop below can use them.
        if (!m || !m->wrbufs || m->zone >= d->nzones || !d->zones[m->zone]) continue;
        for (int p = 0; p < d->zones[m->zone]->nwrbuf_pools; p++)
            dma_wrbuf_reset_stat(&m->wrbufs[p]);
    }
    return len;
}

int dustats_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    sch_stats_dev *d = blk_of(r)->dev;
    // A DU whose counter array was never made passes this test but returns early from the reset.
    for (u32 i = 0; i < d->ndus; i++)
        if (d->dus[i] && d->dus[i]->stats) sch_stats_reset_mdb_stats(d->dus[i]->stats);
    return len;
}

int duoptimes_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    sch_stats_dev *d = blk_of(r)->dev;
    for (u32 i = 0; i < d->ndus; i++) {
        sch_mdb_stats *h = d->dus[i] ? d->dus[i]->stats : nullptr;
        // Without the counter array there are no set pointers for mdb_op_set to read.
        if (!h || !h->ctrs) continue;
        for (u32 k = 0; k < SCH_OP_CLASSES; k++)
            mp_ctr_grp_reset_ctrs(&mdb_op_set(h, k)->times, MP_CTR_ALL);
    }
    return len;
}

int qstats_write(proc_reg *, u64, const char *, int len, u64 *)
{
    // The queues keep no statistics in this generation.
    return len;
}

int cqstats_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    sch_comp_state *c = blk_of(r)->dev->comp;
    // A drive without a completion state has nothing to reset, and the write still succeeds.
    if (!c) return len;
    sch_stats_reset_cq_global_stats(c);
    for (compq_stats &q : c->q)
        q = {};
    // The completion thread's worker keeps no counters to reset.
    return len;
}

int wl_cache_write(proc_reg *, u64, const char *, int, u64 *)
{
    return 1;
}

} // namespace ncxv2
