// What the scheduler statistics registers show. Labels are formatted into
// a buffer of their column's width and cut there; the values are a
// snapshot of the scheduler's state, read without its locks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plat/seq_file.h"
#include "ndm_mgmt_v2.h"
#include "sch_stats.h"

namespace ncxv2
{

using ncxcommon::proc_reg;

namespace
{

// The label cut to the buffer's size less one.
__attribute__((format(printf, 3, 4))) const char *cut(char *buf, size_t n, const char *fmt, ...)
{
    // The result is `buf` itself, so a call can stand as an argument of seq_printf. Two calls in
    // one seq_printf would need two buffers, since the second would overwrite the first.
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    return buf;
}

// The cast is unchecked and holds for registers whose data points at an sch_stats block.
// mtags_show finds a different descriptor in the same field and so casts for itself.
sch_stats *blk_of(proc_reg *r)
{
    return (sch_stats *)r->data;
}

// A counter without slots reads as 0 and is not handed to mp_ctr_get_val, so a report keeps its
// full set of lines even where the counters were not set up.
unsigned long long val(const mp_ctr *c)
{
    return c->slots ? (unsigned long long)mp_ctr_get_val(c) : 0ull;
}
// The same guard for a counter group, keyed on its percpu storage. The index `i` is not checked
// here, so a caller must pass a slot that the group has.
unsigned long long gval(const mp_ctr_grp *g, int i)
{
    return g->percpu ? (unsigned long long)mp_ctr_grp_get_val(g, i) : 0ull;
}

// Class numbers kept in scheduler state come through here, and one out of range takes the UNKNOWN
// name instead of indexing past the table. Loops bounded by SCH_OP_CLASSES index the table
// directly.
const char *class_name(u32 k)
{
    return msc_req_stats_opstr[k < MSC_REQ_STATS_COUNT ? k : MSC_REQ_STATS_UNKNOWN];
}

// Null stands both for an index past the zone table and for an empty slot in it, so callers need
// one test for the two cases.
sch_zone_st *zone_of(sch_stats_dev *d, u32 z)
{
    return z < d->nzones ? d->zones[z] : nullptr;
}
// Labels carry the zone's own number, which may differ from its index in the table. A zone in slot
// 2 with number 5 is labelled z05; if slot 2 is empty, the index is used and the label says z02.
u32 zone_number(sch_stats_dev *d, u32 z)
{
    sch_zone_st *zs = zone_of(d, z);
    return zs ? zs->number : z;
}
// The count is limited to SCH_ST_MAX_COLS because callers index fixed per-column arrays with it.
// An unknown zone gives 0 columns, so the column loops print nothing for such a DU.
u32 du_cols(sch_stats_dev *d, const sch_mdb *du)
{
    sch_zone_st *zs = zone_of(d, du->zone);
    if (!zs) return 0;
    return zs->cols < SCH_ST_MAX_COLS ? zs->cols : SCH_ST_MAX_COLS;
}

// The per-MSCB registers pass their record number `*iter` straight in. Null covers both a number
// past the end and an unused slot, and the caller then returns 0 without printing a record.
sch_mscb *mscb_at(sch_stats_dev *d, u64 i)
{
    return i < d->nmscbs ? d->mscbs[i] : nullptr;
}
// Lines that belong to a whole sch_mscb are labelled with its first DU. Without one the label
// falls back to 0, which looks the same as a real DU 0.
u32 first_du(const sch_mscb *m)
{
    return m->ndus && m->dus[0] ? m->dus[0]->du : 0;
}
// This bounds the walk over the fixed `dus` array. Entries below the bound can still be null, so
// each loop over them tests the pointer as well.
u32 ndus(const sch_mscb *m)
{
    return m->ndus < SCH_ST_DUS_PER_MSCB ? m->ndus : SCH_ST_DUS_PER_MSCB;
}

// "submitted/completed" and the difference when they differ.
void pair(seq_file *m, u64 a, u64 b)
{
    // The subtraction is unsigned: 10 and 7 give DIFF=3, while 7 and 10 wrap round to 2^64 - 3.
    // Since nothing is locked, a difference can simply be work that was still under way when the
    // counters were read.
    seq_printf(m, "%016llu/%016llu ", (unsigned long long)a, (unsigned long long)b);
    if (a != b) seq_printf(m, "(ATTN)(DIFF=%016llu)", (unsigned long long)(a - b));
}

void bitmap_words(seq_file *m, const u64 *w, u32 n)
{
    for (u32 i = 0; i < n; i++)
        seq_printf(m, "0x%016llx ", (unsigned long long)w[i]);
}

} // namespace

// The iterator is ignored and one call prints the whole report, unlike the registers below that
// show one object for each value of `*iter`.
int sch_stats_show(seq_file *m, proc_reg *r, u64 *)
{
    sch_stats *st = blk_of(r);
    sch_stats_dev *d = st->dev;
    // One byte less than the column plus the terminator: a label keeps at most 38 characters, so
    // in a 39-wide column at least one blank stays before the colon.
    char b[39];
    // The limit keeps `c` inside `ctrl_ctrs` should the device report more controllers than the
    // statistics block has rows for.
    const u32 ctrlrs = d->nctrlrs < SCH_ST_MAX_CTRLRS ? d->nctrlrs : SCH_ST_MAX_CTRLRS;
    for (u32 c = 0; c < ctrlrs; c++) {
        for (u32 k = 0; k < SCH_OP_CLASSES; k++)
            seq_printf(m, "%-39s : %llu\n",
                       cut(b, sizeof(b), "ctrlr%d %s bytes done", (int)c, msc_req_stats_opstr[k]),
                       val(&st->ctrl_ctrs[c][k]));
        // The failure count sits in the same row as the controller's per-class byte counters, at
        // its own slot SCH_CTRL_FAILED_HIPRIO, so that slot must not fall among the class indexes.
        seq_printf(m, "%-39s : %llu\n",
                   cut(b, sizeof(b), "ctrlr%d FAILED_HIGH_PRIORITY_REQ", (int)c),
                   val(&st->ctrl_ctrs[c][SCH_CTRL_FAILED_HIPRIO]));
    }
    // When the device points at live event bytes, these take precedence over the copies in `d`.
    // The byte positions are fixed by the calls below: 0 for RDQ, 1 for ERQ, 2 for WRQ and 3 for
    // force issue.
    const u8 *ev = d->live_events;
    auto event = [&](int i, s32 v) { return ev ? (int)READ_ONCE(ev[i]) : (int)READ_ONCE(v); };
    seq_printf(m, "%-39s : %d\n", "RDQEvent Bit", event(0, d->rdq_event));
    seq_printf(m, "%-39s : %d\n", "ERQEvent Bit", event(1, d->erq_event));
    seq_printf(m, "%-39s : %d\n", "WRQEvent Bit", event(2, d->wrq_event));
    seq_printf(m, "%-39s : %d\n", "Force Issue Event Bit", event(3, d->force_issue_event));
    // Same choice as for the event bits: the live flag if there is a pointer to it, otherwise the
    // device structure's own field.
    seq_printf(m, "%-39s : %d\n", "Force Issue Pending Flag",
               d->live_force_issue_pending ? (int)READ_ONCE(*d->live_force_issue_pending)
                                           : (int)READ_ONCE(d->force_issue_pending));
    seq_printf(m, "%-39s : ", "Per Node submitters in flight");
    // A single count is printed, from the live atomic counter when there is one. The blank after
    // it is part of the output format.
    seq_printf(m, "%d ",
               d->live_submitters ? (int)d->live_submitters->load()
                                  : (int)READ_ONCE(d->submitters_in_flight));
    seq_printf(m, "\n");
    // Bit 0 alone decides: a mode of 3 shows as enabled, a mode of 2 as disabled.
    seq_printf(m, "%-39s : %s\n", "Direct DMA", (d->dma_mode & 1) ? "enabled" : "disabled");
    seq_printf(m, "%-39s : %llu\n", cut(b, sizeof(b), "Direct DMA Calib ts(for %d iters)", 100),
               (unsigned long long)d->dma_calib_ts);
    seq_printf(m, "%-39s : %ld\n", "DMA Map fails", (long)READ_ONCE(st->dma_map_fails));
    seq_printf(m, "%-39s : %ld\n", "DMA Map align fails", (long)READ_ONCE(st->dma_map_align_fails));
    seq_printf(m, "%-39s : %llu/%llu\n", "Polling Stats(rq/polled)",
               gval(&st->dev_ctrs, SCH_DEV_CTR_POLL_RQ), gval(&st->dev_ctrs, SCH_DEV_CTR_POLLED));
    seq_printf(m, "%-39s : %llu\n", "SCH Thread Yields after rdq drain",
               (unsigned long long)READ_ONCE(st->sch_rdq_drain_yields));
    seq_printf(m, "%-39s : %llu\n", "RDQ MSC Req yields in drain",
               gval(&st->dev_ctrs, SCH_DEV_CTR_RDQ_YIELDS));
    return 0;
}

// Each call prints the tag pools of one sch_mscb, chosen by `*iter`. The heading goes out on
// record 0 before the lookup, so it appears even when slot 0 is empty.
int tpool_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    if (*iter == 0)
        seq_printf(m, "<tpool name>             <ctrlr><st><stm><nm> <allocs>   <frees> "
                      "<allocfails>  <n_allocs>   <n_frees>  <n_allocfails>  <free_bitmap>\n");
    sch_mscb *s = mscb_at(d, *iter);
    if (!s) return 0;
    // Prints one line for one pool. A null pool is skipped, so the callers below can pass each
    // pointer without testing it.
    auto line = [&](tagpool *p, const char *name) {
        if (!p) return;
        // All columns come from this one snapshot, so the counts, the bitmap and the (ATTN) test
        // below agree with each other in what they print.
        tagpool_stat_snapshot t;
        tagpool_get_stat(p, &t);
        char b[16];
        cut(b, sizeof(b), "z%02ddu%02d_%s", (int)zone_number(d, s->zone), (int)first_du(s), name);
        // The second column is the first tag shifted up by `mtag_shift`, the third the same tag
        // unshifted. With a base of 0x12 and a shift of 4 they read 120 and 012.
        seq_printf(m, "%-15s %5x %03x %03x %02d %16llu %16llu %16llu ", b, s->ctrlr,
                   (unsigned)t.base << d->mtag_shift, (unsigned)t.base, (int)t.count,
                   (unsigned long long)t.allocs, (unsigned long long)t.returns,
                   (unsigned long long)t.alloc_fails);
        bitmap_words(m, t.bitmap, t.bitmap_words);
        // Unequal counts mean that tags were out of the pool when the snapshot was taken, which
        // also happens while requests are in flight.
        if (t.allocs != t.returns) seq_printf(m, "(ATTN)");
        seq_printf(m, "\n");
    };
    line(s->rd, "rd");
    line(s->urd, "urd");
    line(s->er, "er");
    line(s->fewr, "fewr");
    // Each DU has its own be_wr pool, but `line` builds the label from the first DU of the
    // sch_mscb. Several be_wr lines therefore carry the same name and follow the order of `dus`;
    // their tag bases are what differs.
    for (u32 j = 0; j < ndus(s); j++)
        if (s->dus[j]) line(s->dus[j]->be_wr, "be_wr");
    // The sub-block pool is shown if a write group is found and says that it has one; the pool
    // pointer by itself does not decide it.
    sch_wrgrp *g = get_wrgp_from_mscb_st(s);
    if (g && g->has_sub_blk_pool) line(s->sub_blk_be_wr, "sub_blk_be_wr");
    line(s->dwst, "dwst");
    return 0;
}

// Works like tpool_show, with one sch_mscb for each record and the heading on record 0, but for
// the DMA write buffer pools. Besides the sch_mscb it needs the zone, which holds the number of
// pools.
int dmawrbufs_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    if (*iter == 0)
        seq_printf(m,
                   "<name>          <nbufs>   <allocs>          <frees>          <fails>         "
                   "<free_bitmap>\n");
    sch_mscb *s = mscb_at(d, *iter);
    sch_zone_st *zs = s ? zone_of(d, s->zone) : nullptr;
    if (!s || !zs || !s->wrbufs) return 0;
    // `wrbufs` is an array indexed by pool, and its length is known from the zone alone, so it
    // must hold at least `nwrbuf_pools` entries.
    for (int p = 0; p < zs->nwrbuf_pools; p++) {
        dma_wrbuf_stat t;
        dma_wrbuf_get_stat(&s->wrbufs[p], &t);
        char b[15];
        // The buffer size ends the label and tells the pools of one sch_mscb apart. The name is
        // cut to 14 characters, so a long size loses its last digits.
        cut(b, sizeof(b), "z%02ddu%02d_%ld", (int)zs->number, (int)first_du(s), (long)t.size);
        seq_printf(m, "%-15s %6d %16llu %16llu %16llu ", b, (int)t.count,
                   (unsigned long long)t.allocs, (unsigned long long)t.returns,
                   (unsigned long long)t.fails);
        bitmap_words(m, t.bitmap, t.bitmap_words);
        if (t.allocs != t.returns) seq_printf(m, "(ATTN)");
        seq_printf(m, "\n");
    }
    return 0;
}

namespace
{
// A column's histogram on two lines of `half` buckets each, labelled with
// the buckets they hold.
void hist_lines(seq_file *m, int z, int n, int col, const char *what, const u64 *hist, u32 half,
                int width)
{
    char b[40];
    // Two passes, starting at bucket 0 and at `half`. With `half` = 8 the labels end in [0-7] and
    // [8-15], and `hist` must therefore hold 2 * half values.
    for (u32 first = 0; first < 2 * half; first += half) {
        seq_printf(m, "%-40s : ",
                   cut(b, sizeof(b), "z%02ddu%02dcol%d-%s[%u-%u]", z, n, col, what, first,
                       first + half - 1));
        for (u32 i = first; i < first + half; i++)
            seq_printf(m, "%*llu ", width, (unsigned long long)hist[i]);
        seq_printf(m, "\n");
    }
}

// Prints the whole counter set of one DU: operation classes first, then histograms, named events,
// per-column read-buffer counts and the erase-blocked totals.
void dustats_du(seq_file *m, sch_stats_dev *d, sch_mdb *du)
{
    sch_mdb_stats *h = du->stats;
    // The later sections read `ctrs` directly, so a DU whose counters were not set up is left out
    // altogether and not shown as zeros.
    if (!h || !h->ctrs) return;
    const int z = (int)zone_number(d, du->zone), n = (int)du->du;
    char b[40];
    for (u32 k = 0; k < SCH_OP_CLASSES; k++) {
        du_op_stats *s = mdb_op_set(h, k);
        const char *op = msc_req_stats_opstr[k];
        seq_printf(m, "%-40s : ", cut(b, sizeof(b), "z%02ddu%02d_%s(submit/complete)", z, n, op));
        pair(m, val(&s->submitted), val(&s->completed));
        seq_printf(m, "\n");
        // Status 0 is passed over, and the other statuses get a line when their count is not zero.
        // `errstr` is indexed by the same number, so the table and the counters must keep the same
        // order.
        for (u32 st = 1; st < SCH_STATUS_CTRS; st++) {
            const unsigned long long v = val(&s->status[st]);
            if (v)
                seq_printf(m, "%-40s : %016llu (ATTN)\n",
                           cut(b, sizeof(b), "z%02ddu%02d_%s-%s", z, n, op, errstr[st]), v);
        }
        // The reasons for which an operation was not issued are gathered in a table so that one
        // loop can print those that are not zero. A new reason needs one more entry here.
        const struct {
            const char *what;
            u64 v;
        } skips[] = {{"notissued", s->notissued},
                     {"skip_op", s->skip_op},
                     {"skip_bb", s->skip_bb},
                     {"skip_factory_bb", s->skip_factory_bb},
                     {"skip_degraded", s->skip_degraded}};
        for (const auto &x : skips)
            if (x.v)
                seq_printf(m, "%-40s : %016ld\n",
                           cut(b, sizeof(b), "z%02ddu%02d_%s_%s", z, n, op, x.what), (long)x.v);
    }
    // From here on the plain 64-bit slots of the DU are read by index; the fixed offsets must
    // match the layout that the counting code fills.
    const u64 *c = h->ctrs;
    // Each column owns 16 consecutive slots, shown as two lines of 8. Column 2 starts at
    // MDB_RETRY_HIST + 32.
    for (int col = 0; col < SCH_ST_HIST_COLS; col++)
        hist_lines(m, z, n, col, "read_retries", &c[MDB_RETRY_HIST + 16 * col], 8, 10);
    // Here a column owns 32 slots, shown as two lines of 16, so column 2 starts at MDB_BCH_HIST +
    // 64. The stride has to stay twice the `half` that is passed.
    for (int col = 0; col < SCH_ST_HIST_COLS; col++)
        hist_lines(m, z, n, col, "bch_count", &c[MDB_BCH_HIST + 32 * col], 16, 5);
    if (c[MDB_SKIP_RECON])
        seq_printf(m, "%-40s : %016ld\n",
                   cut(b, sizeof(b), "z%02ddu%02d-skip reconstruct rds", z, n),
                   (long)c[MDB_SKIP_RECON]);
    // Slot numbers and their labels. The numbers index `ctrs` directly and skip 406 and 407, so
    // the position in this table says nothing about the slot.
    static const struct {
        u32 slot;
        const char *what;
    } named[] = {{399, "auto-NonDW"},
                 {400, "overlap-auto-NonDW"},
                 {401, "auto-NonDW-with-ESR"},
                 {402, "noewt-dw"},
                 {403, "noewt-dw-with-ESR"},
                 {404, "noewt-dw-fail"},
                 {405, "hiprio-dwwr"},
                 {408, "DW-Start_wait_for_commit_pend(auto-nonDW)"},
                 {409, "DW-Start_wait_for_commit_pend"},
                 {410, "DW-Start_No_SRAM"},
                 {411, "DW-Write_wait_for_dwst"},
                 {412, "DW-Commit_wait_for_dwwr"},
                 {413, "DW-Commit_wait_for_commit_pend"},
                 {414, "NonEWT-WR_NO_SRAM"},
                 {415, "AltSet-Wait_for_dw_recov"},
                 {MDB_WOW_ISSUED, "WOW-issued"}};
    for (const auto &x : named) {
        // Long names are cut at 39 characters. With two-digit numbers the prefix takes 8, which
        // leaves 31: slot 408 ends in "commit_pend(a" while slot 409 ends in "commit_pend", so the
        // two can still be told apart.
        cut(b, sizeof(b), "z%02ddu%02d-%s", z, n, x.what);
        // Slot 404 counts failures, so it is marked when it is not zero. The other slots are plain
        // event counts and get no mark.
        if (x.slot == 404) {
            seq_printf(m, "%-40s : %016llu", b, (unsigned long long)c[x.slot]);
            if (c[x.slot]) seq_printf(m, " (ATTN)");
            seq_printf(m, "\n");
        } else {
            seq_printf(m, "%-40s : %016llu\n", b, (unsigned long long)c[x.slot]);
        }
    }
    // These counts are kept in a table per column, and the loop runs over the columns that the
    // zone has. The histograms above instead run over the fixed SCH_ST_HIST_COLS.
    for (u32 col = 0; col < du_cols(d, du); col++) {
        const u64 *rb = h->rdbdw[col];
        seq_printf(
            m, "%-40s : ",
            cut(b, sizeof(b), "z%02ddu%02dcol%01d_%s(submit/complete)", z, n, (int)col, "RDBDW-S"));
        // Submitted and done are compared as a pair, so a column with reads still outstanding
        // shows the difference.
        pair(m, rb[RDBDW_SUB], rb[RDBDW_DONE]);
        seq_printf(m, "\n");
        const struct {
            const char *what;
            u32 i;
        } rest[] = {
            {"RDBDW-D", RDBDW_DATA}, {"RDBDW-D-PCI", RDBDW_DATA_PCI}, {"RDBDW-UD", RDBDW_USER}};
        for (const auto &x : rest)
            seq_printf(m, "%-40s : %016llu\n",
                       cut(b, sizeof(b), "z%02ddu%02dcol%01d_%s", z, n, (int)col, x.what),
                       (unsigned long long)rb[x.i]);
    }
    seq_printf(m, "%-40s : %llu\n", cut(b, sizeof(b), "z%02ddu%02d ER blocked due to RD", z, n),
               (unsigned long long)c[MDB_ER_BLOCKED_RD]);
    seq_printf(m, "%-40s : %llu\n", cut(b, sizeof(b), "z%02ddu%02d ER blocked due to WR", z, n),
               (unsigned long long)c[MDB_ER_BLOCKED_WR]);
    seq_printf(m, "%-40s : %llu\n", cut(b, sizeof(b), "z%02ddu%02d Num RD Post Template", z, n),
               (unsigned long long)c[MDB_RD_POST_TEMPLATE]);
}
} // namespace

// One record covers one sch_mscb and prints its DUs one after another. DUs that are missing or
// have no counters add no lines.
int dustats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    sch_mscb *s = mscb_at(d, *iter);
    if (!s) return 0;
    for (u32 j = 0; j < ndus(s); j++)
        if (s->dus[j]) dustats_du(m, d, s->dus[j]);
    return 0;
}

namespace
{
// "%-50s : " with the DU's prefix and what follows it.
void misc_label(seq_file *m, int z, int n, const char *what)
{
    // Labels keep at most 49 characters in a 50-wide column. `what` brings its own leading blank,
    // because the prefix ends directly after the DU number.
    char b[50];
    seq_printf(m, "%-50s : ", cut(b, sizeof(b), "z%02ddu%02d%s", z, n, what));
}

// `live`: the context's column states as its state machine keeps them,
// read as they are at this moment; without it, the context's own.
void dw_ctx_lines(seq_file *m, int z, int n, const char *name, const dw_ctx *c, u32 cols,
                  const u32 *live)
{
    char b[50];
    seq_printf(
        m, "%-50s : ", cut(b, sizeof(b), "z%02ddu%02d %s(st,wrissue,wrsdone,blkb)", z, n, name));
    for (u32 i = 0; i < cols; i++) {
        // A relaxed load gives each state as one whole value but sets no order between columns, so
        // the states on a line may come from slightly different moments. The other three values
        // come from `c` even when `live` is given.
        const s32 st = live ? (s32)__atomic_load_n(&live[i], __ATOMIC_RELAXED) : c->col[i].state;
        seq_printf(m, "%d,%u,%u,%d ", (int)st, c->col[i].wr_issued, c->col[i].wr_done,
                   (int)c->col[i].blkb);
    }
    seq_printf(m, "\n");
    seq_printf(m, "%-50s : 0x%x\n",
               cut(b, sizeof(b), "z%02ddu%02d %s dw_plane_type colmask", z, n, name),
               c->plane_type_colmask);
}

// Prints one DU's current state, with fields from the DU, its sch_mscb, its write group and the
// device. Where the DU has pointers into the core's live records, these are preferred to the DU's
// own fields.
void dumisc_du(seq_file *m, sch_stats_dev *d, sch_mscb *s, sch_mdb *du)
{
    const int z = (int)zone_number(d, du->zone), n = (int)du->du;
    const u32 cols = du_cols(d, du);
    sch_wrgrp *g = du->wrgrp;
    // Without a write group there are 0 blocks, so `per_blk` never calls its argument. The block
    // callbacks below rely on this when they use `g` without a test.
    const u32 blks = g ? (g->sram_blks_per_col < SCH_ST_MAX_SRAM_BLKS ? g->sram_blks_per_col
                                                                      : SCH_ST_MAX_SRAM_BLKS)
                       : 0;
    sch_zone_st *zs = zone_of(d, du->zone);
    // Per column, the values of its SRAM blocks: commas between, a blank after.
    auto per_blk = [&](auto &&one) {
        // With 2 columns of 3 blocks the output has the form "a,b,c d,e,f ": the comma joins the
        // blocks of a column and the blank closes it.
        for (u32 c = 0; c < cols; c++)
            for (u32 k = 0; k < blks; k++) {
                one(c, k);
                seq_printf(m, k + 1 < blks ? "," : " ");
            }
    };
    // Finds the SRAM block behind a column by way of the zone's DU map, which gives the `msl` and
    // channel. Null comes back if there is no SRAM table or zone, or if an index lies outside the
    // 64 DUs, 16 `msl` values or 4 channels; callers then print a default.
    auto sram = [&](u32 c, u32 k) -> const sch_sram_blk * {
        if (!d->sram || !zs || du->du >= 64) return nullptr;
        const sch_du_col &pc = zs->du_cols[du->du][c];
        if (pc.msl >= 16 || pc.channel >= 4) return nullptr;
        return &d->sram[pc.msl][pc.channel][k];
    };

    misc_label(m, z, n, " WR Group id");
    seq_printf(m, "%d\n", g ? (int)g->id : -1);
    misc_label(m, z, n, " WR Group sibling DUs");
    // The DU itself is left out, so a group of one DU gives an empty line. The loop condition
    // tests `g` first because the group may be null.
    for (u32 i = 0; g && i < g->ndus && i < SCH_ST_DUS_PER_WRGRP; i++)
        if (g->dus[i] && g->dus[i] != du) seq_printf(m, "%d ", (int)g->dus[i]->du);
    seq_printf(m, "\n");
    misc_label(m, z, n, " Read FE BE overlap");
    seq_printf(m, "%d\n", (int)s->rd_fe_be_overlap);
    misc_label(m, z, n, " Next rd SRAM index");
    for (u32 c = 0; c < cols; c++)
        seq_printf(m, "%u ", s->next_rd_sram[c]);
    seq_printf(m, "\n");
    misc_label(m, z, n, " dw_alt_pbn(alt1, alt2)");
    seq_printf(m, "%d, %d\n", (int)s->dw_alt_pbn[0], (int)s->dw_alt_pbn[1]);
    // The normal context has live column states in `dw_state`, which may be null; the overlap
    // context below passes null and shows its stored states.
    dw_ctx_lines(m, z, n, "dw_info", &du->dw_info, cols, du->dw_state);
    misc_label(m, z, n, " overlap_dw_active");
    seq_printf(m, "%d\n", (int)du->overlap_dw_active);
    dw_ctx_lines(m, z, n, "overlap_dw_info", &du->overlap_dw_info, cols, nullptr);
    // Column c's field at `base` of the core's records, `stride` bytes apart.
    const auto &lv = du->live;
    // The stride is in bytes, so the pointer is moved as a byte pointer and then cast back to its
    // own type. With a stride of 64, column 2 is read 128 bytes after the base. The base must not
    // be null, which the callers test.
    auto at = [&](const auto *base, u32 c) {
        return (decltype(base))((const u8 *)base + c * lv.stride);
    };
    misc_label(m, z, n, " rdb_dw_info(blkb, flags)");
    // Each live pointer is tested separately, so one line can combine a live value with a stored
    // one.
    for (u32 c = 0; c < cols; c++)
        seq_printf(m, "%d,0x%x ", lv.blkb ? (int)*at(lv.blkb, c) : (int)du->rdb_blkb[c],
                   lv.flags ? *at(lv.flags, c) : du->rdb_flags[c]);
    seq_printf(m, "\n");
    misc_label(m, z, n, " rdb_dw_user_dram_info(refcnt, is_dp)");
    seq_printf(m, "%d, %d\n", lv.user_ref ? (int)*lv.user_ref : (int)du->rdb_user_refcnt,
               lv.two_plane ? (int)*lv.two_plane : (int)du->rdb_is_dp);
    misc_label(m, z, n, " rdb_dw_info plane_type colmask)");
    seq_printf(m, "0x%x\n", lv.plane_type ? (u32)*lv.plane_type : du->rdb_plane_type_colmask);
    misc_label(m, z, n, " rdb_dw_info SRAM ref cnt");
    // The core counts readers per SRAM block of a column.
    per_blk([&](u32 c, u32 k) {
        // `at` moves to the column's record and `[k]` then picks the block within it. The stored
        // fallback is a plain table indexed by column, then block.
        seq_printf(m, "%u", !lv.sram_ref ? du->rdb_sram_ref[c][k] : at(lv.sram_ref, c)[k]);
    });
    seq_printf(m, "\n");
    misc_label(m, z, n, " Last Auto NonDW state");
    seq_printf(m, "%d\n", (int)du->last_auto_nondw_state);
    misc_label(m, z, n, " WRSRAM State");
    // A block that cannot be found shows state 0, which cannot be told from a real state 0. The
    // owner line below uses -1 for that case.
    per_blk([&](u32 c, u32 k) {
        const sch_sram_blk *e = sram(c, k);
        seq_printf(m, "%d", e ? (int)e->state : 0);
    });
    seq_printf(m, "\n");
    misc_label(m, z, n, " Last WRSRAM User");
    // This table is indexed by block first and column second, the reverse of `rdb_sram_ref`.
    per_blk([&](u32 c, u32 k) { seq_printf(m, "%s", class_name(g->stats.last_sram_user[k][c])); });
    seq_printf(m, "\n");
    misc_label(m, z, n, " Last WRSRAM User DU");
    per_blk([&](u32 c, u32 k) {
        const sch_sram_blk *e = sram(c, k);
        seq_printf(m, "%d", e ? (int)e->owner_du : -1);
    });
    seq_printf(m, "\n");
    misc_label(m, z, n, " Last WR Scan OP");
    seq_printf(m, "%s\n", class_name(du->last_scan_op));
    misc_label(m, z, n, " Last WR Scan OP(WRG)");
    // The group's last operation, as opposed to the DU's own on the line before. Without a group,
    // the UNKNOWN name and a DU of -1 are shown.
    seq_printf(m, "%s\n", class_name(g ? g->stats.last_scan_op : MSC_REQ_STATS_UNKNOWN));
    misc_label(m, z, n, " Last WR Scan OP DU(WRG)");
    seq_printf(m, "%d\n", g ? (int)g->stats.last_scan_du : -1);
    misc_label(m, z, n, " Last WR Issued OP");
    seq_printf(m, "%s\n", class_name(du->last_issue_op));
    misc_label(m, z, n, " Last WR Issued OP(WRG)");
    seq_printf(m, "%s\n", class_name(g ? g->stats.last_issue_op : MSC_REQ_STATS_UNKNOWN));
    misc_label(m, z, n, " Last WR Issued OP DU");
    seq_printf(m, "%d\n", g ? (int)g->stats.last_issue_du : -1);
    misc_label(m, z, n, " WRQ Last Drain Fail Reason");
    seq_printf(m, "%d\n", (int)du->wrq_drain_fail_reason);
    misc_label(m, z, n, " DWST Wait WR Drain ");
    seq_printf(m, "%llu\n", (unsigned long long)du->dwst_wait_wr_drain);
    misc_label(m, z, n, " If WOW Candidate");
    seq_printf(m, "%d\n", (int)du->wow_candidate);
    misc_label(m, z, n, " Was last com ESR");
    seq_printf(m, "%d\n", (int)du->last_esr);
    misc_label(m, z, n, " If WOW candidate ESR suppressed");
    seq_printf(m, "%d\n", (int)du->wow_esr_suppressed);
    misc_label(m, z, n, " RD MopUp bit");
    // The mop-up tables cover the whole device, so they are indexed by the DU's global number and
    // not by its number in the zone. A missing table or a number past the end shows 0.
    seq_printf(m, "%d\n", d->rd_mopup && du->global < d->ndus ? (int)d->rd_mopup[du->global] : 0);
    misc_label(m, z, n, " WR MopUp bit");
    // Same as for reads, but mop-up for writes is kept per write group, so the group's global
    // number is used and checked against `nwrgrps`.
    seq_printf(m, "%d\n",
               d->wr_mopup && g && g->global < d->nwrgrps ? (int)d->wr_mopup[g->global] : 0);
    misc_label(m, z, n, " DW recov mask");
    seq_printf(m, "0x%x\n", lv.recov_mask ? (u32)*lv.recov_mask : du->dw_recov_mask);
    misc_label(m, z, n, " DW recov inprogress");
    seq_printf(m, "%d\n", lv.recov_busy ? (int)*lv.recov_busy : (int)du->dw_recov_inprogress);
    misc_label(m, z, n, " Wait for User DRAM ref");
    seq_printf(m, "%llu\n", (unsigned long long)du->wait_user_dram_ref);
    misc_label(m, z, n, " Erase blocked for rd");
    // The read-side erase counts come from the sch_mscb, so DUs that share one show the same
    // values. The write-side counts further down belong to the DU.
    seq_printf(m, "%u\n", s->er_blocked_rd);
    misc_label(m, z, n, " RD bytes issued");
    seq_printf(m, "%llu\n", (unsigned long long)s->rd_bytes_issued);
    misc_label(m, z, n, " RD bytes issued for ER unblock");
    seq_printf(m, "%llu\n", (unsigned long long)s->rd_bytes_er_unblock);
    misc_label(m, z, n, " ER blocked due to RD");
    seq_printf(m, "%llu\n", (unsigned long long)s->er_blocked_due_rd);
    misc_label(m, z, n, " Pending commit(SP/DP)");
    seq_printf(m, "%d/%d\n", (int)du->pend_commit_sp, (int)du->pend_commit_dp);
    misc_label(m, z, n, " Pending NonEWT(SP/DP)");
    seq_printf(m, "%d/%d\n", (int)du->pend_nonewt_sp, (int)du->pend_nonewt_dp);
    misc_label(m, z, n, " Pending ER cnt");
    seq_printf(m, "%d\n", (int)du->pend_er);
    misc_label(m, z, n, " Erase blocked for WR");
    seq_printf(m, "%d\n", (int)du->er_blocked_wr);
    misc_label(m, z, n, " Erase blocked for stab WR");
    seq_printf(m, "%d\n", (int)du->er_blocked_stab_wr);
    misc_label(m, z, n, " WR count for Erase unblock");
    seq_printf(m, "%llu\n", (unsigned long long)du->wr_count_er_unblock);
    misc_label(m, z, n, " All WR Submit count ");
    seq_printf(m, "%llu\n", (unsigned long long)du->wr_submit);
    misc_label(m, z, n, " All WR Drain count ");
    seq_printf(m, "%llu\n", (unsigned long long)du->wr_drain);
    misc_label(m, z, n, " DP WR Submit count ");
    seq_printf(m, "%llu\n", (unsigned long long)du->dp_wr_submit);
    misc_label(m, z, n, " DP WR Drain count ");
    seq_printf(m, "%llu\n", (unsigned long long)du->dp_wr_drain);
}
} // namespace

int dumisc_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    sch_mscb *s = mscb_at(d, *iter);
    if (!s) return 0;
    // DUs without a write group are left out here, so dumisc_du gets a group with each DU from
    // this loop.
    for (u32 j = 0; j < ndus(s); j++)
        if (s->dus[j] && s->dus[j]->wrgrp) dumisc_du(m, d, s, s->dus[j]);
    return 0;
}

int duoptimes_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    sch_mscb *s = mscb_at(d, *iter);
    if (!s) return 0;
    char b[40];
    for (u32 j = 0; j < ndus(s); j++) {
        sch_mdb *du = s->dus[j];
        // `times` is reached through the statistics block, so a DU without counters is skipped and
        // the loop goes on to the next one.
        if (!du || !du->stats || !du->stats->ctrs) continue;
        for (u32 k = 0; k < SCH_OP_CLASSES; k++) {
            const du_op_stats *o = mdb_op_set(du->stats, k);
            // One line for each pair of operation class and time sample. `t` indexes both the
            // counter group and `duoptimes_str`, so the two must list the samples in the same
            // order.
            for (u32 t = 0; t < SCH_TIME_SAMPLES; t++)
                seq_printf(m, "%-40s : %llu\n",
                           cut(b, sizeof(b), "z%02ddu%02d_%s_%s", (int)zone_number(d, du->zone),
                               (int)du->du, msc_req_stats_opstr[k], duoptimes_str[t]),
                           gval(&o->times, (int)t));
        }
    }
    return 0;
}

// Prints the physical place of the DUs of all zones in one call and ignores the iterator.
int dumap_show(seq_file *m, proc_reg *r, u64 *)
{
    sch_stats_dev *d = blk_of(r)->dev;
    char b[30];
    for (u32 z = 0; z < d->nzones; z++) {
        sch_zone_st *zs = d->zones[z];
        if (!zs || !zs->ndus) continue;
        const u32 cols = zs->cols < SCH_ST_MAX_COLS ? zs->cols : SCH_ST_MAX_COLS;
        // The limit of 64 guards the zone's DU map, the same bound that dumisc_du applies before
        // it reads that map.
        for (u32 du = 0; du < zs->ndus && du < 64; du++) {
            seq_printf(
                m, "%-30s : ",
                cut(b, sizeof(b), "z%02ddu%02d(DB-SL-MSL-CH-SCH-DIE)", (int)zs->number, (int)du));
            for (u32 c = 0; c < cols; c++) {
                const sch_du_col &pc = zs->du_cols[du][c];
                // One column spans two slices, so it prints two groups that differ in DB and slice
                // and repeat the other four numbers.
                for (u32 half = 0; half < 2; half++) {
                    // A `msl` outside the table shows slice 0 instead of reading past its end. The
                    // board is the slice divided by the slices on a board: slice 9 with 8 per
                    // board is DB 1. If that number is 0, the division is skipped and DB 0 is
                    // shown.
                    const u32 sl = pc.msl < 16 ? d->msl_slices[pc.msl][half] : 0;
                    seq_printf(m, "%02d-%02d-%01d-%01d-%01d-%01d ",
                               d->slices_per_db ? (int)(sl / d->slices_per_db) : 0, (int)sl,
                               (int)pc.msl, (int)pc.channel, (int)pc.subchannel, (int)pc.die);
                }
            }
            seq_printf(m, "\n");
        }
    }
    return 0;
}

namespace
{
void q_line(seq_file *m, int z, int n, const char *name, u64 enq, u64 deq, u64 maxd, bool has_max)
{
    char b[50];
    seq_printf(m, "%-50s : ", cut(b, sizeof(b), "z%02ddu%02d_%s(enq/deq)", z, n, name));
    pair(m, enq, deq);
    // A maximum of zero is left out, so a caller that has none can pass 0.
    if (has_max && maxd) seq_printf(m, "(MAXD=%016llu)", (unsigned long long)maxd);
    seq_printf(m, "\n");
}
void move_line(seq_file *m, int z, int n, const char *name, u64 in, u64 out)
{
    char b[50];
    seq_printf(m, "%-50s : %016llu/%016llu \n",
               cut(b, sizeof(b), "z%02ddu%02d_%s(movein/moveout)", z, n, name),
               (unsigned long long)in, (unsigned long long)out);
}
} // namespace

// One record is one sch_mscb: first the three queues it owns, labelled with its first DU, then for
// each DU the write queue and the two hold queues.
int qstats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    sch_mscb *s = mscb_at(d, *iter);
    if (!s) return 0;
    const int z = (int)zone_number(d, s->zone), n0 = (int)first_du(s);
    const struct {
        const char *name;
        mpscq *q;
    } qs[] = {{"rdq", &s->rdq}, {"nonrd_beq", &s->nonrd_beq}, {"erq", &s->erq}};
    for (const auto &x : qs) {
        mpscq_stat st;
        mpscq_get_stat(x.q, &st);
        q_line(m, z, n0, x.name, st.enq, st.deq, 0, true);
    }
    for (u32 j = 0; j < ndus(s); j++) {
        sch_mdb *du = s->dus[j];
        if (!du) continue;
        const int n = (int)du->du;
        mpscq_stat st;
        mpscq_get_stat(&du->wrq, &st);
        q_line(m, z, n, "wrq", st.enq, st.deq, 0, true);
        // The pointer picks the label, so a queue added to this list also needs a name of its own
        // in the test below.
        for (auto *h : {&du->nondw_holdq, &du->overlap_nondw_holdq}) {
            stq_stat t;
            stq_get_stat(h, &t);
            const char *name = h == &du->nondw_holdq ? "nondw_holdq" : "overlap_nondw_holdq";
            // The four totals are used by position: 0 and 1 as enqueued and dequeued, 2 and 3 as
            // moved in and out.
            q_line(m, z, n, name, t.zero[0], t.zero[1], 0, false);
            move_line(m, z, n, name, t.zero[2], t.zero[3]);
        }
    }
    return 0;
}

// The completion state exists once for the device, so no object is picked by the iterator. Without
// that state the register shows nothing.
int cqstats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    sch_comp_state *c = d->comp;
    // One record shows it all.
    if (*iter != 0 || !c) return 0;
    const u32 ctrlrs = d->nctrlrs < SCH_ST_MAX_CTRLRS ? d->nctrlrs : SCH_ST_MAX_CTRLRS;
    // `L` prints a label and leaves the line open for a value of any format; `U` prints a whole
    // line with an unsigned value. The labels are fixed strings, so they are not cut.
    auto L = [&](const char *l) { seq_printf(m, "%-50s : ", l); };
    auto U = [&](const char *l, u64 v) {
        seq_printf(m, "%-50s : %llu\n", l, (unsigned long long)v);
    };
    L("Comp IntrPending Bit");
    seq_printf(m, "%d\n", (int)c->intr_pending);
    L("Comp Force Wake Pending Cnt");
    seq_printf(m, "%d\n", (int)c->force_wake_pending);
    U("Comp Force Wake ts", c->force_wake_ts);
    L("Comp Node List");
    // At most one node id is shown, whatever `nnodes` says; with no nodes the line stays empty.
    for (u32 i = 0; i < c->nnodes && i < 1; i++)
        seq_printf(m, "%d ", (int)c->node_ids[i]);
    seq_printf(m, "\n");
    U("Comp Next RR node", c->next_rr_node);
    // Twice, as the tools that read it expect; the completion state keeps
    // no second mop-up value.
    U("Comp Next mopup node", c->next_mopup_node);
    U("Comp Next mopup node", c->next_mopup_node);
    L("Comp force issue pending");
    seq_printf(m, "%d\n", (int)c->force_issue_pending);
    L("Comp DCQ pending");
    seq_printf(m, "%d\n", (int)c->dcq_pending);
    L("Comp Timeout Kicks");
    seq_printf(m, "%d\n", (int)c->timeout_kicks);
    U("Rearm 2 Intr cycles", c->rearm_intr_cycles);
    L("Intr Got/Processed");
    seq_printf(m, "%llu/%llu\n", (unsigned long long)c->intr_got,
               (unsigned long long)c->g.intr_processed);
    U("Intr Got while pending", c->g.intr_while_pending);
    U("Intr Counter Inconsistencies", c->g.intr_inconsistencies);
    U("Event pending on timeouts", c->g.event_pending_timeouts);
    U("Force Wake Cleared", c->g.force_wake_cleared);
    U("Force Wake Yields", c->g.force_wake_yields);
    U("Comp Inline DCQ", c->g.inline_dcq);
    U("Comp Threshold reached", c->threshold_reached);
    U("Comp No Pending Responses", c->no_pending_resp);
    U("Comp Thr Stuck ", c->thr_stuck);
    U("Comp Thr Intr Rearm", c->thr_intr_rearm);
    U("Comp Pending Responses", c->pending_resp);
    L("Comp Overloaded compq map");
    seq_printf(m, "0x%llx\n", (unsigned long long)c->overloaded_map);
    L("Comp Old Resp Q Removal Ptr(per ctrlr)");
    // The per-controller arrays are walked up to the limited count, so a larger number from the
    // device does not read past them.
    for (u32 i = 0; i < ctrlrs; i++)
        seq_printf(m, "%llu ", (unsigned long long)c->old_resp_removal[i]);
    seq_printf(m, "\n");
    L("Comp Num Consecutive Kicks");
    seq_printf(m, "%u\n", c->consecutive_kicks);
    L("Rate limit waitq drain needed");
    seq_printf(m, "%u\n", c->rl_drain_needed);
    L("instant power throttle state");
    seq_printf(m, "%u\n", c->inst_pwr_throttle);
    U("Total resp processed with no pending interrupt", c->g.no_intr_resp);
    L("Resp processed pending h/w update(per ctrlr)");
    for (u32 i = 0; i < ctrlrs; i++)
        seq_printf(m, "%llu ", (unsigned long long)c->resp_pend_hw_update[i]);
    seq_printf(m, "\n");
    L("Resp removal ptr h/w update pending(per ctrlr)");
    for (u32 i = 0; i < ctrlrs; i++)
        seq_printf(m, "%u ", c->resp_removal_pend[i]);
    seq_printf(m, "\n");
    L("Err removal ptr h/w update pending(per ctrlr)");
    for (u32 i = 0; i < ctrlrs; i++)
        seq_printf(m, "%u ", c->err_removal_pend[i]);
    seq_printf(m, "\n");
    U("Comp thread Yields after RDQ Drain", c->g.rdq_drain_yields);
    return 0;
}

int diags_show(seq_file *m, proc_reg *r, u64 *)
{
    sch_stats_dev *d = blk_of(r)->dev;
    // The 16 slices are split evenly over the boards: 8 slices on a board give 2 boards. A size of
    // 0 or above 16 gives 0, which drops the board lines and avoids dividing by zero.
    const u32 boards = d->slices_per_db && d->slices_per_db <= 16 ? 16 / d->slices_per_db : 0;
    // Zeroed first, so without a `pemu` the erase lines are still printed and show 0.
    pemu_stats pe{};
    if (d->pemu) pemu_get_stats(d->pemu, &pe);
    if (boards >= 1) {
        u64 used = 0;
        bool checked = false;
        for (u32 z = 0; z < d->nzones; z++) {
            sch_zone_st *zs = d->zones[z];
            if (!zs) continue;
            // The masks of all zones are joined, whether or not a zone passed its checks. One zone
            // that passed both is enough to set `checked` for the whole device.
            used |= zs->slice_mask;
            if (zs->format_ok && zs->phys_ok) checked = true;
        }
        // With 8 slices on a board the mask is 0xff, and board 1 looks at 0xff00. The 64-bit
        // constant keeps the shift well defined up to the limit of 16.
        const u64 board_mask = (1ull << d->slices_per_db) - 1;
        // The logical and turns the result into 1 or 0: a board is active if a zone uses one of
        // its slices and at least one zone was checked.
        for (u32 b = 0; b < boards; b++)
            seq_printf(
                m, "Active DB%d = %llu\n", (int)b,
                (unsigned long long)(checked && (used & (board_mask << (b * d->slices_per_db)))));
        // Counts start at 0 and stay so without a `b2mu`. The slices of a board are then added up,
        // with a second bound that keeps the index inside the array.
        u32 bad[B2MU_MAX_SLICES] = {};
        if (d->b2mu) b2mu_rollup_by_slice(d->b2mu, bad, nullptr, nullptr);
        for (u32 b = 0; b < boards; b++) {
            u64 sum = 0;
            for (u32 s = b * d->slices_per_db;
                 s < (b + 1) * d->slices_per_db && s < B2MU_MAX_SLICES; s++)
                sum += bad[s];
            seq_printf(m, "Num bad blocks in DB%d = %llu\n", (int)b, (unsigned long long)sum);
        }
    }
    seq_printf(m, "Total erase count = %llu\n", (unsigned long long)pe.total);
    seq_printf(m, "Global max erase count = %u\n", pe.largest);
    for (u32 b = 0; b < boards && b < PEMU_NUM_DBS; b++)
        seq_printf(m, "PE Count avg for DB%d = %u\n", (int)b, pe.avg[b]);
    for (u32 b = 0; b < boards && b < PEMU_NUM_DBS; b++)
        seq_printf(m, "PE life pct for DB%d = %u\n", (int)b, pe.remaining[b]);

    // The register's value holds the address of a work buffer, not a number to show. The assertion
    // makes sure that the summary fits into it.
    auto *sum = (partition_summary *)(uintptr_t)r->value;
    static_assert(sizeof(partition_summary) <= SCH_DIAGS_BUF);
    // The buffer outlives the call, so an unformatted device must clear it; otherwise the
    // partitions of an earlier read could be shown again.
    if (d->formatted && d->fmt)
        ndm_get_diags_info(d->fmt, sum);
    else
        memset(sum, 0, sizeof(*sum));
    // The count comes from the summary and is limited to the size of its zone table. The same
    // limited count bounds the per-zone counters at the end.
    const u64 parts = sum->zones < QF2_ZONES ? sum->zones : QF2_ZONES;
    seq_printf(m, "Number of partitions = %llu\n", (unsigned long long)parts);
    seq_printf(m, "Summary of partitions = ");
    for (u64 i = 0; i < parts; i++)
        seq_printf(m, " %llu %llu %llu %llu", (unsigned long long)sum->zone[i].start,
                   (unsigned long long)sum->zone[i].size,
                   (unsigned long long)sum->zone[i].slice_mask,
                   (unsigned long long)sum->zone[i].bi);
    seq_printf(m, "\n");

    sch_diags g{};
    // Without an owner the zeroed structure is printed as it is, so the set of lines does not
    // depend on the device's state.
    if (d->owner) diags_get_dev_counters(d->owner, &g);
    seq_printf(m, "power_on_mins = %u\n", g.power_on_mins);
    seq_printf(m, "power cycle count = %u\n", g.power_cycles);
    seq_printf(m, "reboot count = %u\n", g.reboots);
    seq_printf(m, "num unrecov errors = %d\n", (int)g.unrecov_errors);
    seq_printf(m, "num recov errors   = %d\n", (int)g.recov_errors);
    seq_printf(m, "num_temperature_shutdowns = %u\n", g.temp_shutdowns);
    seq_printf(m, "num_config_runs = %d\n", (int)g.config_runs);
    seq_printf(m, "num_secure_erases = %d\n", (int)g.secure_erases);
    seq_printf(m, "num_user_rd_bytes = %llu\n", (unsigned long long)g.user_rd_bytes);
    seq_printf(m, "num_user_wr_bytes = %llu\n", (unsigned long long)g.user_wr_bytes);
    seq_printf(m, "num_temp_throttle_at_init = %u\n", g.temp_throttle_at_init);
    seq_printf(m, "num_pwr_throttle_at_init = %u\n", g.pwr_throttle_at_init);
    for (u64 z = 0; z < parts; z++) {
        const auto &e = g.zone[z];
        const int i = (int)z;
        seq_printf(m, "z%d num_user_rd_bytes = %llu\n", i, (unsigned long long)e.user_rd);
        seq_printf(m, "z%d num_user_wr_bytes = %llu\n", i, (unsigned long long)e.user_wr);
        seq_printf(m, "z%d num_flash_rd_bytes = %llu\n", i, (unsigned long long)e.flash_rd);
        seq_printf(m, "z%d num_flash_wr_bytes = %llu\n", i, (unsigned long long)e.flash_wr);
        seq_printf(m, "z%d num_flash_er_bytes = %llu\n", i, (unsigned long long)e.flash_er);
        seq_printf(m, "z%d num_unrecov_errors = %d\n", i, (int)e.unrecov);
        seq_printf(m, "z%d num_recov_errors = %d\n", i, (int)e.recov);
    }
    return 0;
}

// One record is one slice. Record 0 fills the buffer for all slices and the later records only
// read it, so a reading has to begin with record 0 to show current numbers.
int ospstats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    u64 *buf = (u64 *)(uintptr_t)r->value;
    const u64 s = *iter;
    if (s >= SCH_ST_SLICES) return 0;
    if (s == 0) {
        // The collation runs over the DUs one by one into the same buffer, so it is cleared once
        // before the loop and not between DUs.
        memset(buf, 0, SCH_OSP_BUF);
        // The buffer holds 16 slices by 4 by 4 by 3 kinds of operation, each with its values of 8
        // bytes. A change in one of these sizes stops the build here, and the index below has to
        // follow it.
        static_assert(SCH_OSP_BUF == 16 * 4 * 4 * 3 * DIAGS_BY_DIE_VALUES * 8);
        for (u32 du = 0; du < d->ndus && d->owner; du++)
            diags_one_du_collate_by_die(d->owner, du, buf);
        seq_printf(m, "Ospirn MHz = %u\n", d->clock_mhz);
    }
    // The slice number is shown as one hex digit, so slice 10 appears as "slicea". The string has
    // 16 digits, which the bound on `s` must not exceed.
    seq_printf(m, "slice%c:\n", "0123456789abcdef"[s]);
    // Each line names an operation kind, 0 for read, 1 for write and 2 for erase, and the position
    // of its value within that kind. The order here is the order of the output.
    static const struct {
        const char *name;
        u32 kind, v;
    } lines[] = {{"num_read_requests", 0, 0},
                 {"read_bytes", 0, 2},
                 {"read_normal_timeout", 0, 6},
                 {"read_busy_timeout", 0, 7},
                 {"num_ues", 0, 8},
                 {"num_ues_on_template_buff", 0, 10},
                 {"num_init_ues", 0, 9},
                 {"num_sram_fe_ues", 0, 14},
                 {"num_ces", 0, 11},
                 {"num_ffcheck", 0, 12},
                 {"read_forced_err_osprin_cycles", 0, 5},
                 {"num_read_forced_err", 0, 4},
                 {"num_write_requests", 1, 0},
                 {"write_bytes", 1, 2},
                 {"write_normal_timeout", 1, 6},
                 {"write_busy_timeout", 1, 7},
                 {"write_forced_err_osprin_cycles", 1, 5},
                 {"num_write_forced_err", 1, 4},
                 {"num_erase_requests", 2, 0},
                 {"erase_bytes", 2, 2},
                 {"erase_normal_timeout", 2, 6},
                 {"erase_busy_timeout", 2, 7},
                 {"erase_forced_err_osprin_cycles", 2, 5},
                 {"erase_num_forced_err", 2, 4}};
    for (const auto &l : lines) {
        seq_printf(m, "%35s : ", l.name);
        // The 16 numbers of a line run over `sch` outside and `die` inside. For slice 1, sch 2,
        // die 3 and write_bytes (kind 1, value 2) the steps are 6, 27, 82 and then 82 * 16 + 2 =
        // 1314.
        for (u32 sch = 0; sch < 4; sch++)
            for (u32 die = 0; die < 4; die++)
                seq_printf(
                    m, " %llu",
                    (unsigned long long)buf[(((s * 4 + sch) * 4 + die) * 3 + l.kind) * 16 + l.v]);
        seq_printf(m, "\n");
    }
    seq_printf(m, "\n");
    return 0;
}

// Here the iterator counts the DUs of the whole device and not the sch_mscbs. A DU whose zone has
// no `wl_cache` prints nothing.
int wl_cache_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sch_stats_dev *d = blk_of(r)->dev;
    sch_mdb *du = *iter < d->ndus ? d->dus[*iter] : nullptr;
    sch_zone_st *zs = du ? zone_of(d, du->zone) : nullptr;
    if (!du || !zs || !zs->wl_cache) return 0;
    const int z = (int)zs->number, n = (int)du->du;
    // The shift is limited to 4, so at most 16 planes are listed; a shift of 1 gives 2.
    const u32 planes = 1u << (d->plane_shift < 4 ? d->plane_shift : 4);
    char b[80];
    for (u32 i = 0; i < SCH_ST_WL_CTX; i++) {
        const wl_cache_ctx &w = du->wl[i];
        const char *name = cache_type_str[i];
        // The label starts with a tab, which counts as one character both in the cut and in the
        // padding to 80.
        auto L = [&](const char *what) {
            seq_printf(m, "%-80s : ", cut(b, sizeof(b), "\tz%02ddu%02d %s%s", z, n, name, what));
        };
        L(" cache id");
        seq_printf(m, "%u\n", w.id);
        L(" cache latest active page scanned");
        seq_printf(m, "%02d\n", (int)w.latest_active_page);
        L(" cache plane type(DP/SP 1/0)");
        seq_printf(m, "%02d\n", (int)w.plane_type);
        L(" cache counter");
        seq_printf(m, "%016llu\n", (unsigned long long)w.counter);
        L(" page tobe cached");
        seq_printf(m, "%02d\n", (int)w.page_tobe_cached);
        L(" Num EB skip stab wrs");
        seq_printf(m, "%016llu\n", (unsigned long long)w.eb_skip_stab_wrs);
        L(" Num eufixup writes");
        seq_printf(m, "%016llu\n", (unsigned long long)w.eufixup_writes);
        for (u32 p = 0; p < planes; p++)
            for (u32 t = 0; t < SCH_ST_PG_TYPES; t++) {
                seq_printf(m, "%-80s : %02d\n",
                           cut(b, sizeof(b), "\tz%02ddu%02d %s plane %d PG %s cached wb num", z, n,
                               name, (int)p, pg_type_name[t]),
                           (int)w.cached_wb[t]);
                seq_printf(m, "%-80s : %02d\n",
                           cut(b, sizeof(b), "\tz%02ddu%02d %s plane %d PG %s cached eb num", z, n,
                               name, (int)p, pg_type_name[t]),
                           (int)w.cached_eb[t]);
            }
        seq_printf(m, "\n");
    }
    return 0;
}

int mtags_show(seq_file *m, proc_reg *r, u64 *iter)
{
    // This register's data is a descriptor of its own, which holds the records, their size in
    // bytes and a pointer back to the statistics block.
    auto *desc = (sch_mtag_stats_desc *)r->data;
    const u64 i = *iter;
    if (i == 0)
        seq_printf(m, " <mtag>       <ctr0_exp>       <ctr0_got>          <fep_pend_stag_mask> "
                      "<err_resp_per_stag>     <forced_err_resp_per_stag>\n");
    // The bound is the number of whole records that fit into `bytes`, so a partial one at the end
    // is not read. The heading has already been printed by then, even for an empty table.
    if (!desc->recs || i >= desc->bytes / sizeof(mtag_record)) return 0;
    const mtag_record &rec = desc->recs[i];
    const mtag_stats &s = rec.stats;
    // The device's count is limited to SCH_ST_MAX_STAGS before it bounds the two per-stag arrays
    // below.
    u32 n = desc->blk->dev->stags_per_mtag;
    if (n > SCH_ST_MAX_STAGS) n = SCH_ST_MAX_STAGS;
    seq_printf(m, "0x%05llx %16llu %16llu ", (unsigned long long)i, (unsigned long long)s.ctr0_exp,
               (unsigned long long)s.ctr0_got);
    // Both texts are eight characters wide, so the columns after them stay aligned whether or not
    // the counters agree.
    seq_printf(m, s.ctr0_exp != s.ctr0_got ? " (ATTN) " : "        ");
    seq_printf(m, " 0x%02x                 ", rec.fep_pend_stag_mask);
    // A colon joins the values and the last one is followed by blanks: three stags with 1, 0 and 2
    // give "1:0:2". With no stags neither list prints anything.
    for (u32 k = 0; k < n; k++)
        seq_printf(m, k + 1 < n ? "%llu:" : "%llu             ", (unsigned long long)s.err_resp[k]);
    for (u32 k = 0; k < n; k++)
        seq_printf(m, k + 1 < n ? "%llu:" : "%llu ", (unsigned long long)s.forced_err_resp[k]);
    seq_printf(m, "\n");
    return 0;
}

} // namespace ncxv2
