// The block device's counters and the registers that show them.
#include <cstring>

#include "bd.h"
#include "bd_dw.h"
#include "bd_stats.h"
#include "btu_report.h"
#include "fmm_log.h"
#include "ndm_api.h"
#include "pd_hw_hal.h"
#include "plat/mem.h"
#include "plat/seq_file.h"
#include "proc_reg.h"
#include "scsi_adapter_bd.h"

namespace ncxv3
{

namespace
{
// The counter block and the registers it is published through.
struct bdev_stats_block {
    // Must stay the first member: `dev->stats` points here, and `block_of` casts that pointer back
    // to the whole block.
    bdev_stats s;
    ncxcommon::proc_reg reg_bdev, reg_raw, reg_bb, reg_diag, reg_dw;
    // How many of the registers are up, counted in the order bdev, raw_stats, bb_list, diags.
    // `reg_dw` is not counted, since it comes and goes on its own and is told by its `owner`.
    int regs;
};

// Null while there are no statistics, as the counters sit at offset 0; the callers test for that.
bdev_stats_block *block_of(fmm_bdev *dev)
{
    return reinterpret_cast<bdev_stats_block *>(dev->stats);
}

// Counters a write to "bdev" clears (one bit per index). "NIO allocated"
// and "NIO freed" must balance for the drain: never cleared.
constexpr u8 cleared_idx[] = {0,  6,  7,  8,  10, 11, 12, 13, 14, 16, 21, 22, 23, 38, 39,
                              43, 44, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57};
// The array bound is a `sizeof`, which equals the number of entries only while they are one byte
// wide. Each index must be below 64 to fit the mask; indices 0, 6 and 7 alone would give 0xC1.
constexpr u64 mask_of(const u8 (&idx)[sizeof(cleared_idx)])
{
    u64 m = 0;
    for (u8 i : idx)
        m |= 1ull << i;
    return m;
}
constexpr u64 cleared_mask = mask_of(cleared_idx);

// The signed counter is reinterpreted for `%llu`, so one that had dropped below zero would print
// as a huge number.
unsigned long long val(const atomic64_t &a)
{
    return (unsigned long long)atomic64_read(&a);
}

// Each counter is loaded on its own while I/O goes on, so the lines are no common snapshot: two
// that belong together can differ by requests in progress.
int stats_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(reg->data);
    const bdev_stats &s = *dev->stats;
    seq_printf(m, "Bytes Read                    : %llu\n", val(s.bytes_read));
    seq_printf(m, "Bytes Read RMW                : %llu\n", val(s.bytes_read_rmw));
    seq_printf(m, "Bytes Written                 : %llu\n", val(s.bytes_written));
    seq_printf(m, "Bytes Padded                  : %llu\n", val(s.bytes_padded));
    seq_printf(m, "Read BIOs received            : %llu\n", val(s.reads_received));
    seq_printf(m, "Read BIOs processed           : %llu\n", val(s.reads_processed));
    seq_printf(m, "Read BIOs failed              : %llu\n", val(s.reads_failed));
    seq_printf(m, "RR BIOs received              : %llu\n", val(s.rr_received));
    seq_printf(m, "RR BIOs processed             : %llu\n", val(s.rr_processed));
    seq_printf(m, "RR BIOs failed                : %llu\n", val(s.rr_failed));
    seq_printf(m, "Write BIOs received           : %llu\n", val(s.writes_received));
    seq_printf(m, "Write BIOs processed          : %llu\n", val(s.writes_processed));
    seq_printf(m, "Write BIOs failed             : %llu\n", val(s.writes_failed));
    seq_printf(m, "Num BIO split \t\t     : %llu\n", val(s.splits));
    seq_printf(m, "Write NIOs resubmitted        : %llu\n", val(s.nio_resubmitted));
    seq_printf(m, "NIO allocated                 : %llu\n", val(s.nio_alloc));
    // The command contexts count their releases themselves.
    seq_printf(m, "NIO freed                     : %llu\n",
               (unsigned long long)__atomic_load_n(&dev->cc.nio_freed, __ATOMIC_RELAXED));
    if (dev->raided) {
        seq_printf(m, "Raid bytes recovered          : %llu\n", val(s.raid_recovered));
        seq_printf(m, "Raid bytes in bios recovered  : %llu\n", val(s.raid_bio_recovered));
        // Cast back to signed, unlike its neighbours, so that a negative count shows as such.
        seq_printf(m, "Total raid15 blocks           : %lld\n", (long long)val(s.raid15_blocks));
        seq_printf(m, "DPP bytes recovered          : %llu\n", val(s.dpp_recovered));
        seq_printf(m, "DPP bytes in bios recovered  : %llu\n", val(s.dpp_bio_recovered));
        seq_printf(m, "RBDW errors               : %llu\n", val(s.rbdw_errors));
    }
    seq_printf(m, "Try alloc failed             : %llu\n", val(s.try_alloc_failed));
    seq_printf(m, "Large IO Force commit        : %llu\n", val(s.large_io_fc));
    if (num_hot > 0) seq_printf(m, "Num Hot                      : %d\n", num_hot);
    seq_printf(m, "wthru submit nio free        : %llu\n", val(s.wthru_nio_free));
    seq_printf(m, "dw submit nio free           : %llu\n", val(s.dw_nio_free));
    // The write-through context is not built: its three counters are 0.
    seq_printf(m, "wthructx buf alloc           : %llu\n", 0ull);
    seq_printf(m, "wthructx buf freed           : %llu\n", 0ull);
    seq_printf(m, "wthructx buf wt alloc        : %llu\n", 0ull);
    seq_printf(m, "DRAM reqd                    : %llu\n", 0ull);
    seq_printf(m, "USB BBR blocks               : %llu\n", val(s.usb_bbr_blocks));
    seq_printf(m, "Max IO size                  : %llu\n", (unsigned long long)dev->max_io_size);
    // The mask is printed in both modes; only the word before it depends on the switch.
    seq_printf(m, "Dynamic DMA                  : %s 0x%x\n",
               enable_dynamic_dma ? "dynamic" : "forced", dynamic_dma_mask);
    return 0;
}

// The text written is not looked at: any write clears, and returning `len` reports all of it as
// consumed.
int stats_write(ncxcommon::proc_reg *reg, u64, const char *, int len, u64 *)
{
    stats_clear(static_cast<fmm_bdev *>(reg->data));
    return len;
}

// The read line appears only once a raw read has been counted; the write line is always there.
int raw_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    const bdev_stats &s = *static_cast<fmm_bdev *>(reg->data)->stats;
    if (val(s.raw_reads))
        seq_printf(m, "raw reads (cur, total, iosz)             : %llu %llu %llu\n",
                   val(s.raw_reads_cur), val(s.raw_reads), val(s.raw_read_iosz));
    seq_printf(m, "raw writes in process                     : %llu\n", val(s.raw_writes_cur));
    return 0;
}

// Handles one erase block per call, with `*iter` as its index; the function itself changes `*iter`
// only to mark the end. The division drops a partial block at the tail: a zone of 10 units with
// blocks of 4 has indices 0 and 1, and index 2 ends the list.
int bb_list_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(reg->data);
    const u64 n = *iter, e = dev->zp.eb_size;
    // The zero test has to come first, as it guards the division.
    if (!e || n >= dev->zp.zone_size / e) {
        *iter = REG_ITER_END;
        return 0;
    }
    bb_check_result r{};
    const int bad = ndm_block_is_bad(dev->zone, n * e, e, &r);
    // The scheduler's answer about its own zone; a failure is reported, not
    // taken as good.
    if (bad < 0) return bad;
    // Good blocks print nothing, so an empty list means that none was found bad.
    if (bad) seq_printf(m, "%lld 0x%x\n", (long long)n, (unsigned)r.bad_columns);
    return 0;
}

int bdev_diag_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(reg->data);
    seq_printf(m, "Total Bytes Padded = %llu\n", val(dev->stats->bytes_padded));
    // Without an FTL instance the register still answers, with the padding line alone.
    if (dev->fi) qftl_diag_show(dev->fi, m);
    return 0;
}

// Prints one context from a view taken beforehand. An inactive one ends after its state name; an
// active one also lists the runs whose `bbr` value is not zero.
void dw_ctx_line(seq_file *m, const fmm_bdev *dev, const dw_ctx_view &v, bool active)
{
    const u64 dus = dev->zp.num_dus, bs = dev->block_size;
    // Blocks per DU, used to turn the first block number into a DU index. With 4 DUs, 4096-byte
    // blocks and a 64 MiB zone it is 4096, so block 5000 prints as DU 1. Missing geometry gives 0,
    // and the column then prints 0 instead of dividing by it.
    const u64 per_du = dus && bs ? dev->zp.zone_size / (dus * bs) : 0;
    seq_printf(m, "%3d %3d %10d %10d %10d %d %d %d", (int)v.index,
               per_du ? (int)(v.first_pbn / per_du) : 0, (int)v.first_pbn, (int)v.avail,
               (int)v.last_pbn, (int)v.refs, (int)v.inflight, (int)v.submitted);
    // The state is range-checked before it indexes the name table; any other value prints as a
    // question mark.
    const char *name = v.state >= 0 && v.state < 4 ? dw_state_names[v.state] : " ?";
    if (!active) {
        seq_printf(m, "%s\n", name);
        return;
    }
    seq_printf(m, "%s", name);
    for (u32 r = 0; r < v.runs; r++)
        if (v.bbr[r]) seq_printf(m, " BBR [0x%x]", (unsigned)v.bbr[r]);
    seq_printf(m, "\n");
}

// The delayed-write groups, registered while they exist. A group's lock
// holds its contexts still enough to list them; their moving counts are
// read as they stand.
int bdev_dw_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    // Reads the groups through `dev->dw`, and prints nothing when there are none. The header takes
    // the active-context limit from the first group, which is touched only if a group exists.
    fmm_bdev *dev = static_cast<fmm_bdev *>(reg->data);
    dw_aggr *a = dev->dw;
    if (!a) return 0;
    seq_printf(m, "Num DW CTX GROUP : %u MAX DW CTX : %u  MAX WB CTX : %u\n", a->ngroups,
               (unsigned)DW_CTXS, a->ngroups ? a->grp[0].nactive : 0);
    for (u32 gi = 0; gi < a->ngroups; gi++) {
        dw_ctx_grp *g = &a->grp[gi];
        // Held until the `up` at the end of this pass, so a return added in between would leave
        // the group locked.
        down(&g->lock);
        int nc = 0, cp = 0;
        // Tallied in a pass of its own, because the totals are printed ahead of the contexts.
        // States can still move, so the lines below need not add up to these numbers.
        for (const dw_ctx &c : g->ctx) {
            const s32 st = __atomic_load_n(&c.state, __ATOMIC_RELAXED);
            nc += st == DW_NEEDS_COMMIT;
            cp += st == DW_COMMIT_PENDING;
        }
        // The busy word is inverted to show free contexts as set bits: with only bits 0 and 2
        // busy, the last hex digit is a.
        seq_printf(m, "Locus:%d free_bitmap:%lx free_cnt:%d needs_commit:%d commit_pending: %d\n",
                   (int)g->index, (unsigned long)~__atomic_load_n(&g->busy[0], __ATOMIC_RELAXED),
                   (int)__atomic_load_n(&g->free, __ATOMIC_RELAXED), nc, cp);
        seq_printf(m, "fc wait stats: pbn_submit: %llu commit_submit: %llu\n",
                   (unsigned long long)__atomic_load_n(&g->pbn_submit, __ATOMIC_RELAXED),
                   (unsigned long long)__atomic_load_n(&g->commit_submit, __ATOMIC_RELAXED));
        seq_printf(m, "stated seen Active sp:%lld fp:%lld nc:%lld cp:%lld free:%lld\n",
                   (long long)g->sp, (long long)g->fp, (long long)g->nc, (long long)g->cp,
                   (long long)g->fr);
        seq_printf(m, "Active Contexts ::\n");
        for (u32 k = 0; k < g->nactive; k++) {
            // A slot can be empty, so the pointer is loaded once and tested; the acquire order
            // keeps the reads of the context behind the load of its pointer.
            const dw_ctx *c = __atomic_load_n(&g->active[k], __ATOMIC_ACQUIRE);
            if (c) dw_ctx_line(m, dev, dw_ctx_peek(c), true);
        }
        seq_printf(m, "All Contexts ::\n");
        for (const dw_ctx &c : g->ctx) {
            const dw_ctx_view v = dw_ctx_peek(&c);
            // A context with no block range and nothing available has nothing to show and is left
            // out.
            if (v.first_pbn || v.last_pbn || v.avail) dw_ctx_line(m, dev, v, false);
        }
        up(&g->lock);
    }
    return 0;
}

// Passes `dev` as the register's data, which the show and write functions cast back. The show
// function is set only if the registration succeeded.
int add_reg(fmm_bdev *dev, ncxcommon::proc_reg *reg, const char *name, u64 flags,
            ncxcommon::reg_seq_show_fn show)
{
    const int rc =
        ncxcommon::init_reg_single2(0, reg, name, 0, REG_F_DEFAULT_HOOKS | flags, dev->dbg, dev);
    if (!rc) reg->seq_show = show;
    return rc;
}
} // namespace

// The bound is tested before the shift, which would be undefined from 64 on. Index 6 is in the
// list and gives true, index 5 is not and gives false.
bool bdev_stat_cleared(u32 i)
{
    return i < BDEV_STATS_COUNT && (cleared_mask >> i & 1);
}

// Clears counter by counter without stopping I/O, so requests ending meanwhile may be counted in
// some counters and wiped from others. The freed count that `stats_show` prints lives in `dev->cc`
// and is not touched.
void stats_clear(fmm_bdev *dev)
{
    for (u32 i = 0; i < BDEV_STATS_COUNT; i++)
        if (bdev_stat_cleared(i)) atomic64_set(bdev_stat(dev->stats, i), 0);
}

// Returns 0 with the counters ready, or an error with nothing left registered or allocated.
// "dw_info" is not made here but by `bdev_init_dw_info`.
int bdev_init_stats(fmm_bdev *dev)
{
    auto *b = static_cast<bdev_stats_block *>(kzalloc(sizeof(bdev_stats_block), GFP_KERNEL));
    if (!b) return -ENOMEM;
    // Set before any register is added, since the show functions reach the counters through it.
    dev->stats = &b->s;
    static_assert(offsetof(bdev_stats_block, s) == 0);
    // A device made by hand has no feature: the counters only.
    if (!dev->dbg) return 0;
    int rc = add_reg(dev, &b->reg_bdev, "bdev", REG_F_WRITABLE, stats_show);
    if (!rc) {
        b->reg_bdev.seq_write = stats_write;
        // Raised only after a registration succeeded, so the clean-up knows where to stop: if
        // "raw_stats" fails, `regs` is 1 and only "bdev" is taken down.
        b->regs = 1;
        rc = add_reg(dev, &b->reg_raw, "raw_stats", 0, raw_show);
    }
    if (!rc) {
        b->regs = 2;
        rc = add_reg(dev, &b->reg_bb, "bb_list", 0, bb_list_show);
    }
    if (!rc) {
        // The same quotient at which `bb_list_show` ends its walk, with 0 for a zone without an
        // erase block size.
        b->reg_bb.items = dev->zp.eb_size ? (int)(dev->zp.zone_size / dev->zp.eb_size) : 0;
        b->regs = 3;
        // Shown whatever the FTL's state: its lines only while it is up.
        rc = bdev_init_diag(dev, dev->dbg, &b->reg_diag);
    }
    if (!rc) {
        b->regs = 4;
        return 0;
    }
    bdev_deinit_stats(dev);
    return rc;
}

// Takes the registers down in reverse order and frees the block last, because the registers are
// stored inside it and their functions read the counters. It copes with a partly finished
// initialisation, and a second call finds null and returns.
void bdev_deinit_stats(fmm_bdev *dev)
{
    bdev_stats_block *b = block_of(dev);
    if (!b) return;
    bdev_deinit_dw_info(dev);
    if (b->regs >= 4) bdev_deinit_diag(&b->reg_diag);
    if (b->regs >= 3) ncxcommon::cleanup_some_registers2(&b->reg_bb, 1);
    if (b->regs >= 2) ncxcommon::cleanup_some_registers2(&b->reg_raw, 1);
    if (b->regs >= 1) ncxcommon::cleanup_some_registers2(&b->reg_bdev, 1);
    kfree(b);
    dev->stats = nullptr;
}

// The feature and the register come from the caller, so this does not depend on the statistics
// block for its registration.
int bdev_init_diag(fmm_bdev *dev, ncxcommon::debugctrl *feature, ncxcommon::proc_reg *reg)
{
    const int rc =
        ncxcommon::init_reg_single2(0, reg, "diags", 0, REG_F_DEFAULT_HOOKS, feature, dev);
    if (!rc) reg->seq_show = bdev_diag_show;
    return rc;
}

// The `owner` test lets this be called for a zeroed register that was never added.
void bdev_deinit_diag(ncxcommon::proc_reg *reg)
{
    if (reg->owner) ncxcommon::cleanup_some_registers2(reg, 1);
}

// Having no statistics or no feature to register under is not an error: the device then simply has
// no "dw_info".
int bdev_init_dw_info(fmm_bdev *dev)
{
    bdev_stats_block *b = block_of(dev);
    if (!b || !dev->dbg) return 0;
    return add_reg(dev, &b->reg_dw, "dw_info", 0, bdev_dw_info_show);
}

// Also called by `bdev_deinit_stats`, so it must accept a register that was never added; it has to
// run while the block still exists.
void bdev_deinit_dw_info(fmm_bdev *dev)
{
    bdev_stats_block *b = block_of(dev);
    if (b && b->reg_dw.owner) ncxcommon::cleanup_some_registers2(&b->reg_dw, 1);
}

} // namespace ncxv3
