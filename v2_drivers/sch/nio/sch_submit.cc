// The FTL's submission of a nio: the descriptor and iounit checks against
// the zone's submission table, the split into requests, the hand-over to
// the core, the synchronous wait, and list submission.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "port_freeze.h"
#include "sch_ops.h"
#include "sch_dev.h"
#include "wlc_api.h"

namespace ncxv2
{

using ncxcommon::scnprintf;

// A null zone is allowed and logs without a debug context.
#define SLOG(zd, fmt, ...) FMM_LOG((zd) ? zd_dbg(zd) : nullptr, 3, 'E', 0x08, fmt, ##__VA_ARGS__)

// Fills the table that the checks and the split read, so it must run before the first submission
// and after the zone's block sizes are set. An mbi of zero gives a per-column size of 0 instead of
// a division by zero.
void submit_init(zone_desc *zd)
{
    sch_zone *z = zd_zone(zd);
    const submit_geom g = {z->read_block_size, z->write_block_size, z->data_write_block_size,
                           z->mbi > 0 ? z->data_write_block_size / (u64)z->mbi : 0,
                           z->erase_block_size};
    submit_fill_op_table(zd_io(zd)->submit_table, g);
}

void ndm_dump_nio(const char *tag, nio *io)
{
    printk("%s: iot %p flags 0x%x cnt %d op %d iou %p iodesc %p need_estatus_scan=%d euc %d\n", tag,
           (void *)io, io->flags, io->cnt, (int)io->op, (void *)io->iou, (void *)io->iodesc,
           (int)(io->estatus & NIO_ESTATUS_NEED_SCAN), io->euc);
    zio *z = nio_to_zio(io);
    // The dump also runs for a nio whose count was refused, so cnt is cut to what the zio holds
    // before the iounits are read.
    const s32 n = io->cnt < z->max_iounits ? io->cnt : z->max_iounits;
    for (s32 i = 0; io->iou && i < n; i++) {
        const iounit *u = &io->iou[i];
        const bool dpl = u->flags & IOU_F_DOUBLE_PLANE;
        char line[320];
        int k = scnprintf(line, sizeof(line), " iou[%lld] offset 0x%llx len 0x%llx flags 0x%x",
                          (long long)i, (unsigned long long)u->offset, (unsigned long long)u->len,
                          u->flags);
        if (u->flags & IOU_F_SKIP_SLICE) {
            k += scnprintf(line + k, sizeof(line) - k, " skip0: 0x%x", u->iou_skip_slice_mask[0]);
            if (dpl)
                k += scnprintf(line + k, sizeof(line) - k, " skip1: 0x%x",
                               u->iou_skip_slice_mask[1]);
        }
        // The status is printed as its low four bits, the next three, and the rest: 0x35 shows as
        // (0x5,3,0).
        k += scnprintf(line + k, sizeof(line) - k, " p0_status=(0x%x,%d,%d) p0_det_status=0x%llx",
                       u->p0_status & 0xF, (u->p0_status >> 4) & 7, u->p0_status >> 7,
                       (unsigned long long)u->p0_det_status);
        if (dpl)
            k += scnprintf(line + k, sizeof(line) - k,
                           "p1_status=(0x%x,%d,%d) p1_det_status=0x%llx\n", u->p1_status & 0xF,
                           (u->p1_status >> 4) & 7, u->p1_status >> 7,
                           (unsigned long long)u->p1_det_status);
        printk("%s\n", line);
        // Iodescs are shown for operations that move data; a DW iounit counts as one when it has
        // the write stage.
        const bool data = io->op == NIO_OP_READ || io->op == NIO_OP_WRITE ||
                          io->op == NIO_OP_SUB_BI_READ ||
                          (io->op == NIO_OP_DW && (u->flags & IOU_F_DW_WRITE));
        if (!data || !io->iodesc) continue;
        // Only iodescs of the nio's own array are shown.
        u64 covered = 0;
        // The walk ends when the iounit's length is covered, at the edge of the array, or after
        // showing an iodesc of length zero.
        for (const iodesc *d = u->iod;
             covered < u->len && d >= io->iodesc && d < io->iodesc + z->max_iodescs; d++) {
            printk("    iod[%lld] ptr %p addr %p len 0x%llx\n", (long long)(d - io->iodesc),
                   (const void *)d, (void *)d->addr, (unsigned long long)d->len);
            if (!d->len) break;
            covered += d->len;
        }
    }
}

namespace
{

// While this is on, the checks are stricter: lengths must be aligned, and the skip mask of plane 0
// is verified. It is read anew at each check, so a change can take effect in the middle of a
// submission.
bool esr_on(zone_desc *zd)
{
    return __atomic_load_n(&zd_zone(zd)->esr_on, __ATOMIC_RELAXED);
}

bool two_plane(zone_desc *zd)
{
    return zd_zone(zd)->cap_mask & 0x20;
}

u32 slices_per_du(zone_desc *zd)
{
    return 2u * (u32)zd_zone(zd)->mbi;
}

// Slices are skipped in pairs: every odd bit equals the bit below it.
bool mask_even(u8 m)
{
    // For 0x0C both sides give 0x04, so it passes. For 0x06 the left side gives 0x01 and the right
    // 0x04, so it is refused, because its two bits belong to different pairs.
    return ((m >> 1) & 0x55) == (m & 0x55);
}

bool mask_ok(zone_desc *zd, u8 m)
{
    // A mask must skip something but not everything: with an mbi of 4 there are 8 slices, so 0x3F
    // passes and 0xFF does not.
    return m && mask_even(m) && (u32)__builtin_popcount(m) < slices_per_du(zd);
}

// A DW iounit needs one request per stage bit, so start, write and commit together count 3 and a
// lone write counts 1. A dependent is counted like any other iounit, which reserves the slot its
// partner request takes at the end of the range.
s32 expected_reqs(const nio *io, int start, int count)
{
    if (io->op != NIO_OP_DW) return count;
    s32 n = 0;
    for (int i = start; i < start + count; i++)
        n += __builtin_popcount(io->iou[i].flags & IOU_F_DW_STAGES);
    return n;
}

// The number of stack traces tells the two callers apart in the log: one for an iounit, two for a
// dependent.
void validation_dump(nio *io, zone_desc *zd, int traces)
{
    ndm_dump_nio("IOUNIT_VALIDATION_FAIL", io);
    for (int i = 0; i < traces; i++)
        port_dump_stack(zd_dbg(zd));
}

// The plane of an offset: the lowest bit of its erase block number.
int plane_check(zone_desc *zd, const iounit *u)
{
    // With erase blocks of 4M, offset 8M is block 2 and passes, while offset 12M is block 3 and is
    // refused.
    if ((u->offset / zd_zone(zd)->erase_block_size) & 1) {
        port_dump_stack(zd_dbg(zd));
        SLOG(zd, "IOUnit offset %llu is not in the first plane.\n", (unsigned long long)u->offset);
        return -EINVAL;
    }
    return 0;
}

// The length, alignment and size checks shared by an iounit and its
// dependent.
int basic_checks(zone_desc *zd, nio *io, const iounit *u, const submit_op_row &row, int traces)
{
    // A zero length must be refused first: the ECC check for reads takes offset + len - 1 as the
    // last byte.
    if (!u->len) {
        SLOG(zd, "The size of IOUnit specified as %lld is invalid.\n", (long long)u->len);
        validation_dump(io, zd, traces);
        return -EINVAL;
    }
    if (u->offset % row.off_align) {
        SLOG(zd, "The IOUnit offset is not aligned. Offset: %lld Alignment Boundary: %lld.\n",
             (long long)u->offset, (long long)row.off_align);
        return -EINVAL;
    }
    // Unlike the offset, the length has to be aligned just while esr_on is set.
    if (esr_on(zd) && u->len % row.len_align) {
        SLOG(zd, "The IOUnit length is not aligned. Length: %lld Alignment Boundary: %lld.\n",
             (long long)u->len, (long long)row.len_align);
        return -EINVAL;
    }
    // A double-plane iounit spans two blocks and may be twice as long.
    const u64 max = row.max_iou_len * ((u->flags & IOU_F_DOUBLE_PLANE) ? 2 : 1);
    if (u->len > max) {
        SLOG(zd, "IOUnit is greater than block size(iou_len=%lld blk_size=%lld).\n",
             (long long)u->len, (long long)row.max_iou_len);
        return -EINVAL;
    }
    return 0;
}

int write_len_check(zone_desc *zd, nio *io, const iounit *u)
{
    if (!(u->flags & IOU_F_SKIP_SLICE)) return 0;
    // The mask is validated first because the expected length is worked out from its bits.
    if (int rc = validate_iounit_skip_slice_mask(zd, u)) return rc;
    sch_zone *z = zd_zone(zd);
    const bool dpl = u->flags & IOU_F_DOUBLE_PLANE;
    const u64 data = z->data_write_block_size * (dpl ? 2 : 1);
    u32 skipped = (u32)__builtin_popcount(u->iou_skip_slice_mask[0]);
    if (dpl) skipped += (u32)__builtin_popcount(u->iou_skip_slice_mask[1]);
    // With a 64K data block and an mbi of 4 a slice is 8K. Mask 0x03 skips two, so a single-plane
    // write must be 48K long; a double-plane write with masks 0x03 and 0x00 must be 112K.
    const u64 want = data - (u64)skipped * (z->data_write_block_size / slices_per_du(zd));
    if (u->len != want) {
        SLOG(zd,
             "Invalid combination of IOU len and skip slice mask (opcode=%d, iou_len=%lld, "
             "is_double_plane=%d, iou_skip_slice_mask[plane0]=0x%x "
             "iou_skip_slice_mask[plane1]=0x%x).\n",
             (int)io->op, (long long)u->len, dpl ? 1 : 0, u->iou_skip_slice_mask[0],
             u->iou_skip_slice_mask[1]);
        return -EINVAL;
    }
    return 0;
}

int dw_checks(zone_desc *zd, nio *io, const iounit *u)
{
    if ((u->flags & IOU_F_ONESCH) && (u->flags & IOU_F_SKIP_SLICE)) {
        SLOG(zd, "IOUnit skip slice flag specified with onesch flag which is invalid.\n");
        return -EINVAL;
    }
    // The mask and plane checks belong to start and commit; an iounit with the write stage alone
    // passes over them.
    if (u->flags & (IOU_F_DW_START | IOU_F_DW_COMMIT)) {
        if (u->flags & IOU_F_SKIP_SLICE)
            if (int rc = validate_iounit_skip_slice_mask(zd, u)) return rc;
        if (u->flags & IOU_F_DOUBLE_PLANE)
            if (int rc = plane_check(zd, u)) return rc;
    }
    // Under USB aggregation an iounit has to be a write stage and nothing else, since a start or
    // commit would need a chain of requests.
    if ((io->flags & NIO_F_USB_IOUS) && (u->flags & IOU_F_DW_STAGES) != IOU_F_DW_WRITE) {
        SLOG(zd,
             "IO submission failed due to unsupported dw ops with usb aggregation. "
             "io-flags=0x%x, iounit-flags=0x%x.\n",
             io->flags, u->flags);
        return -EINVAL;
    }
    return 0;
}

int iounit_checks(zone_desc *zd, nio *io, const iounit *u, const submit_op_row &row)
{
    if (int rc = basic_checks(zd, io, u, row, 1)) return rc;
    const bool dpl = u->flags & IOU_F_DOUBLE_PLANE;
    // DW and plain writes are exempt from this capability test. For double plane they are held to
    // the first-plane rule in their own checks instead, DW when it has a start or commit.
    if (dpl && !two_plane(zd) && io->op != NIO_OP_DW && io->op != NIO_OP_WRITE) {
        SLOG(zd,
             "IOUnit flags has double plane flag set, but zone %s has no double plane support.\n",
             zd_zone(zd)->name);
        return -EINVAL;
    }
    switch (io->op) {
    case NIO_OP_READ: {
        const u64 wb = zd_zone(zd)->write_block_size;
        // The position of the last byte inside its write block must fall in the data part. With
        // 72K blocks holding 64K of data, a read at 60K of length 4K ends at 64K - 1 and passes;
        // one of length 8K ends at 68K - 1 and is refused.
        if ((u->offset + u->len - 1) % wb >= zd_zone(zd)->data_write_block_size) {
            SLOG(zd, "IOunit with offset %lld, length %lld is on ECC area.\n", (long long)u->offset,
                 (long long)u->len);
            return -EINVAL;
        }
        return 0;
    }
    case NIO_OP_DW:
        return dw_checks(zd, io, u);
    case NIO_OP_WRITE:
        if (dpl)
            if (int rc = plane_check(zd, u)) return rc;
        return write_len_check(zd, io, u);
    default:
        return 0;
    }
}

int dependent_checks(zone_desc *zd, nio *io, const iounit *u, const iounit *dep,
                     const submit_op_row &row)
{
    // The first failing check sets rc and the later ones are skipped, so a single exit below can
    // log that it was the dependent that failed.
    int rc = basic_checks(zd, io, dep, row, 2);
    if (!rc && (dep->flags & IOU_F_ONESCH) && (dep->flags & IOU_F_SKIP_SLICE)) {
        SLOG(zd, "IOUnit skip slice flag specified with onesch flag which is invalid.\n");
        rc = -EINVAL;
    }
    // A dependent with start or commit is refused further down in any case; these checks decide
    // which message is logged first.
    if (!rc && (dep->flags & (IOU_F_DW_START | IOU_F_DW_COMMIT))) {
        if (dep->flags & IOU_F_SKIP_SLICE) rc = validate_iounit_skip_slice_mask(zd, dep);
        if (!rc) rc = plane_check(zd, dep);
    }
    if (rc) {
        SLOG(zd, "Dependent Iounit is invalid.\n");
        return rc;
    }
    // The one accepted form is a pure write with ONESCH whose PCI_MAPPED flag equals the leader's.
    // A pure write that misses either condition falls through to the last message.
    if ((dep->flags & IOU_F_DW_STAGES) == IOU_F_DW_WRITE) {
        if ((dep->flags & IOU_F_ONESCH) &&
            (dep->flags & IOU_F_PCI_MAPPED) == (u->flags & IOU_F_PCI_MAPPED))
            return 0;
    } else if (io->flags & NIO_F_USB_IOUS) {
        SLOG(zd,
             "IO submission failed due to unsupported dw ops with usb aggregation. "
             "io-flags=0x%x, iounit-flags=0x%x.\n",
             io->flags, dep->flags);
        SLOG(zd, "Dependent Iounit is invalid.\n");
        return -EINVAL;
    }
    SLOG(zd, "Invalid dependent iounit(op=%d iou_flags=0x%x dep_iou_flags=0x%x io_flags=0x%x).\n",
         (int)io->op, u->flags, dep->flags, io->flags);
    return -EINVAL;
}

// Clears what an earlier use of the iounit left behind. It runs after the checks have passed and
// before the iounit is turned into requests, so a refused iounit keeps its old status for the
// dump.
void reset_status(iounit *u)
{
    u->p0_status = u->p1_status = 0;
    u->p0_det_status = u->p1_det_status = 0;
    u->iou_chksum = IOU_CHKSUM_INIT;
}

// Checks and splits the range; `pairs` 0 on the aggregated path.
int split_range(zone_desc *zd, zio *z, int start, int count, int pairs, split_ctx *c)
{
    nio *io = &z->io;
    *c = {};
    // The context was just zeroed, so a second split of the same range starts over and fills the
    // same slots again. expected must be set before any setup_fn runs, because the partner slots
    // are counted back from it.
    c->expected = expected_reqs(io, start, count);
    // The counts come with the iounits, which may come from user space:
    // more requests than the zio holds is refused before any is placed.
    if (z->msc_used + c->expected > z->max_msc_reqs) {
        num_msc_reqs_overflow(z, z->msc_used + c->expected);
        return -EINVAL;
    }
    const submit_op_row &row = zd_io(zd)->submit_table[io->op];
    for (int i = start; i < start + count;) {
        iounit *u = &io->iou[i];
        // An error in the middle leaves earlier slots filled, but nothing has been handed over
        // yet, so the caller can drop the whole range.
        if (int rc = iounit_checks(zd, io, u, row)) return rc;
        // With pairs at 0 the IOU_F_DEP flag is ignored, and leader and dependent each get an
        // in-order request of their own.
        if (!pairs || !(u->flags & IOU_F_DEP)) {
            reset_status(u);
            if (int rc = row.setup_fn(zd, z, u, 0, (int)row.walk_iodescs, c)) return rc;
            i++;
            continue;
        }
        // The leader of a pair must be a write stage with ONESCH and no other stage, the one form
        // for which setup_msc_req_dw places a partner.
        if (io->op != NIO_OP_DW ||
            (u->flags & (IOU_F_DW_STAGES | IOU_F_ONESCH)) != (IOU_F_ONESCH | IOU_F_DW_WRITE)) {
            SLOG(zd, "Invalid iounit with dependency(op=%d iou_flags=0x%x io_flags=0x%x).\n",
                 (int)io->op, u->flags, io->flags);
            return -EINVAL;
        }
        // The dependent must lie in the range and among the nio's iounits.
        if (i + 1 >= start + count) {
            SLOG(zd, "Dependent Iounit is invalid.\n");
            return -EINVAL;
        }
        if (int rc = dependent_checks(zd, io, u, u + 1, row)) return rc;
        reset_status(u);
        reset_status(u + 1);
        if (int rc = row.setup_fn(zd, z, u, 1, (int)row.walk_iodescs, c)) return rc;
        // The leader's setup has already placed the dependent, so both iounits are done.
        i += 2;
    }
    return 0;
}

void count_dev(zone_desc *zd, int idx, u64 n)
{
    nio_zone *nz = zd_io(zd);
    // Counting is skipped quietly when the zone has no counters or there is nothing to add.
    if (nz->ctrs && nz->ctrs->percpu && n) mp_ctr_grp_add(nz->ctrs, idx, n);
}

bool polled(zone_desc *zd)
{
    return zd_dev(zd) && zd_dev(zd)->polled;
}

} // namespace

// In double plane one of the two masks may be zero, but not both. Masks 0x03 and 0x00 pass, as do
// 0x00 and 0x03, while 0x00 and 0x00 are refused.
int validate_iounit_skip_slice_mask(zone_desc *zd, const iounit *u)
{
    const u8 m0 = u->iou_skip_slice_mask[0], m1 = u->iou_skip_slice_mask[1];
    const char *odd =
        "IOUnit skip slice mask is not even(iou_skip_slice_mask=0x%x) for plane %d.\n";
    // This branch takes single plane, and double plane with a non-zero mask for plane 0. What
    // remains below is double plane with nothing skipped in plane 0, where plane 1 must carry a
    // valid mask.
    if (!(u->flags & IOU_F_DOUBLE_PLANE) || m0) {
        // The mask of plane 0 is tested while esr_on is set; that of plane 1 is tested regardless.
        if (esr_on(zd) && !mask_ok(zd, m0)) {
            SLOG(zd, odd, m0, 0);
            return -EINVAL;
        }
        if ((u->flags & IOU_F_DOUBLE_PLANE) && m1 && !mask_ok(zd, m1)) {
            SLOG(zd, odd, m1, 1);
            return -EINVAL;
        }
        return 0;
    }
    if (!m1) {
        SLOG(zd, "IOUnit skip slice masks of boththe planes are zero which is invalid. \n");
        return -EINVAL;
    }
    if (!mask_ok(zd, m1)) {
        SLOG(zd, odd, m1, 1);
        return -EINVAL;
    }
    return 0;
}

// Submits one range of a nio. The first range checks the descriptor and claims the zio, each
// accepted range is split and handed to the core, and the last one may wait for the end. in_use
// and msc_used carry over between calls as plain fields, so the ranges of one nio must be
// submitted one after another. Returns 0 once an asynchronous range is accepted, the I/O's own
// result if it waited, or a negative errno.
int ndm_submit_partial_io(nio *io, int no_comp_work, int start, int count, u8 is_first, u8 is_last)
{
    if (!io) {
        FMM_LOG(nullptr, 3, 'E', 0x08, "IO submission failed due to invalid IO structure.\n");
        return -EINVAL;
    }
    zio *z = nio_to_zio(io);
    zone_desc *zd = z->zone;
    if (is_first) {
        // The opcode later indexes the submission table, so it has to be bounded before anything
        // looks up a row.
        if (io->op > NIO_OP_ALT_SCAN) {
            SLOG(zd, "IO submission failed due to invalid opcode %d.\n", (int)io->op);
            return -EINVAL;
        }
        if (io->cnt < 1) {
            SLOG(zd, "IO submission failed due to invalid count %d.\n", io->cnt);
            ndm_dump_nio("INVAL-CNT", io);
            port_dump_stack(zd_dbg(zd));
            return -EINVAL;
        }
        if ((io->flags & NIO_F_PCI_SCATTERED) && io->op != NIO_OP_WRITE) {
            SLOG(zd,
                 "IO submission failed due to invalid pci scattered flag. io-flags 0x%x, "
                 "opcode=%d.\n",
                 io->flags, (int)io->op);
            return -EINVAL;
        }
        if ((io->flags & NIO_F_PCI_SCATTERED) && (io->flags & NIO_F_USE_IOU_DMA_BUF)) {
            FMM_LOG(zd_dbg(zd), 3, 'E', 0x10,
                    "IO submission failed due to invalid combination of pci scattered flag and "
                    "use iounit dma buffer flag. io-flags 0x%x, opcode=%d.\n",
                    io->flags, (int)io->op);
            return -EINVAL;
        }
        if ((io->flags & NIO_F_USB_IOUS) && io->op != NIO_OP_DW) {
            SLOG(zd,
                 "IO submission failed due to invalid usb ious flag (io-flags=0x%x) for  "
                 "opcode=%d.\n",
                 io->flags, (int)io->op);
            return -EINVAL;
        }
        io->estatus = 0;
        // Request slots are numbered from 0 again; each range but the last moves this forward by
        // what it placed.
        z->msc_used = 0;
    }
    // A range outside the nio's iounits is refused before anything is
    // claimed: the checks would read past them. A count above what the zio
    // holds is left to the stop below.
    if (start < 0 || count < 1 || (io->cnt <= z->max_iounits && count > io->cnt - start)) {
        SLOG(zd, "IO submission failed due to invalid count %d.\n", count);
        return -EINVAL;
    }
    bool waits = false;
    // A last range without a callback makes the call synchronous. The default callback is put in
    // its place, and the wait at the end watches for end_io to become null again.
    if (is_last && !io->end_io) {
        io->end_io = default_end_io;
        waits = true;
    }
    nio_zone *nz = zd_io(zd);
    const bool early = !z->pool;
    if (is_first) {
        if (z->in_use) {
            SLOG(zd,
                 "IO structure reused.  IO structure address: 0x%p opcode: %d flags: %d IOPool: "
                 "0x%p is_first_submit: %d is_last_submit: %d.\n",
                 (void *)io, (int)io->op, (int)io->flags, (void *)z->pool, is_first, is_last);
            // Submitting a nio that is still in use freezes the zone instead of just failing the
            // call.
            sch_freeze_zone(zd_frozen(zd), "ZIO already in use");
            return -EINVAL;
        }
        z->in_use = 1;
        z->result = 0;
        if (io->flags & NIO_F_COUNT_BYTES) {
            // Bytes are counted for reads, DW and plain writes; the other operations give -1 and
            // are left out.
            const int idx = io->op == NIO_OP_READ    ? SCH_DS_RD_BYTES
                            : io->op == NIO_OP_DW    ? SCH_DS_DW_BYTES
                            : io->op == NIO_OP_WRITE ? SCH_DS_WR_BYTES
                                                     : -1;
            if (idx >= 0) count_dev(zd, idx, io->total_len);
        }
    } else if (!z->in_use) {
        // A later range needs a zio that the first range claimed; without one the zone is frozen.
        sch_freeze_zone(zd_frozen(zd), "invalid last partial io");
        return -EINVAL;
    }
    bool counted = false;
    // Undoes what this call has done so far. counted is captured by reference, so the counters are
    // taken back just when they had been raised by the time of the failure.
    auto fail = [&](int rc, s32 taken) {
        if (counted) {
            // Adding the largest u64 wraps around, which lowers the counter by one.
            count_dev(zd, SCH_DS_IO_SUBMIT, (u64)-1);
            if (early) nz->early_submitted.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (taken > 0) {
            // The requests taken by this call start at msc_used, so this must run before msc_used
            // moves on.
            ndm_mempool_multi_free(z->pool->req_pool, taken,
                                   reinterpret_cast<void **>(z->req_ptrs + z->msc_used));
            z->msc_held -= taken;
        }
        if (waits) io->end_io = nullptr;
        z->in_use = 0;
        return rc;
    };
    if ((io->op == NIO_OP_READ || io->op == NIO_OP_SUB_BI_READ) &&
        (io->flags & (NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY))) {
        // More iounits than the zio holds is the stop below; the fix-up
        // would read past them.
        const int rc = io->cnt <= z->max_iounits ? ndm_eu_fixup_nio(zd, io) : 0;
        // A fix-up that fails, or that was all the caller asked for, ends here: the zio is
        // released and nothing reaches the device.
        if (rc || (io->flags & NIO_F_EU_FIXUP_ONLY)) {
            if (waits) io->end_io = nullptr;
            z->in_use = 0;
            return rc;
        }
    }
    s32 taken = 0;
    if (z->req_ptrs && z->pool) {
        // This must be the same number split_range reserves slots for. A DW range without any
        // stage bit needs 0 requests and is refused here.
        const s32 need = expected_reqs(io, start, count);
        if (need < 1 || z->msc_used + need > z->max_msc_reqs) {
            SLOG(zd,
                 "MSC request structures Allocation failed.Requested: %d Obtained: %d In-use: %d.",
                 need, z->max_msc_reqs, z->msc_used);
            if (waits) io->end_io = nullptr;
            // A later range that fails here keeps the claim, because earlier ranges of the nio are
            // already with the core.
            z->in_use = is_first ? 0 : z->in_use;
            return -EINVAL;
        }
        int rc = ndm_mempool_multi_alloc(z->pool->req_pool, need, 0,
                                         reinterpret_cast<void **>(z->req_ptrs + z->msc_used));
        if (rc) {
            SLOG(zd,
                 "MSC request structures Allocation failed.Requested: %d Obtained: %d In-use: %d.",
                 need, rc, z->msc_used);
            if (waits) io->end_io = nullptr;
            z->in_use = is_first ? 0 : z->in_use;
            return rc;
        }
        z->msc_held += need;
        // Remembered so that fail can return exactly these requests to the pool.
        taken = need;
    }
    // The requests have been taken by now, so this stop has to leave through fail to give them
    // back.
    if (io->cnt > z->max_iounits) {
        msleep(3000);
        port_dump_stack(zd_dbg(zd));
        sch_freeze_zone(zd_frozen(zd),
                        "io->cnt used is more than what was allocated in ZIO. \t\t\tallocated %d, "
                        "used %d, early_io %d, op %d, pool %s",
                        z->max_iounits, io->cnt, early ? 1 : 0, (int)io->op,
                        z->pool ? z->pool->name : "early-io");
        return fail(-EINVAL, taken);
    }
    // NIO_F_PCI_SCATTERED: the premapped range would be synchronised for the
    // device here; the platform's mappings are coherent, so there is
    // nothing to do.
    if (is_first) {
        // Both counts go up before the hand-over, because the I/O may end before the core's submit
        // call returns.
        count_dev(zd, SCH_DS_IO_SUBMIT, 1);
        if (early) nz->early_submitted.fetch_add(1, std::memory_order_acq_rel);
        counted = true;
    }
    // Helping with completions is left to the last range, and the caller can turn it off.
    const int help = is_last && !no_comp_work;
    split_ctx c{};
    bool handed = false;
    if (is_first && can_aggr_usbs(z, is_first)) {
        // A failed split is not reported here: the range is split again below with pairs allowed,
        // and that result counts.
        if (!split_range(zd, z, start, count, 0, &c)) {
            sch_aggr_submit_zio(z, z->msc_used, c.count, c.early, is_first, is_last, help,
                                &c.aggr_done);
            // The core may decline to aggregate. handed then stays false and the same slots are
            // refilled for a normal submission. When it accepts, the whole range counts as one
            // request, whatever c.count says.
            if (c.aggr_done) {
                count_dev(zd, SCH_DS_MSC_SUBMIT, 1);
                count_dev(zd, SCH_DS_EMSC_SUBMIT, 1);
                handed = true;
            }
        }
    }
    if (!handed) {
        if (int rc = split_range(zd, z, start, count, 1, &c)) return fail(rc, taken);
        if (z->msc_used + c.count + c.partners > z->max_msc_reqs) {
            num_msc_reqs_overflow(z, z->msc_used + c.count + c.partners);
            return fail(-EINVAL, taken);
        }
        if (io->flags & NIO_F_FORCE_WAKE) {
            // The completion thread is told to expect the early requests if there are any,
            // otherwise all in-order ones: 2 early out of 6 gives 2, and none out of 6 gives 6.
            const s32 n = c.early ? c.early : c.count;
            // The expected number must be in place before the hand-over, as completions can arrive
            // during it. The wake-ups come after it and are skipped in polled mode.
            sch_setup_force_wake_comp_thread(zd, n);
            sch_submit_zio(z, z->msc_used, c.count, c.early, is_first, is_last, help);
            if (n && !polled(zd) && is_last) sch_force_wake_comp_thread(zd);
            count_dev(zd, SCH_DS_MSC_SUBMIT, (u64)c.count);
            count_dev(zd, SCH_DS_EMSC_SUBMIT, (u64)c.early);
            if (n && !polled(zd)) sch_force_wake_comp_thread(zd);
        } else {
            sch_submit_zio(z, z->msc_used, c.count, c.early, is_first, is_last, help);
            count_dev(zd, SCH_DS_MSC_SUBMIT, (u64)c.count);
            count_dev(zd, SCH_DS_EMSC_SUBMIT, (u64)c.early);
        }
    }
    // After the last range is handed over an asynchronous I/O may already have ended, so msc_used
    // is moved on just while more ranges are to come.
    if (!is_last) z->msc_used += c.count + c.partners;
    if (!waits) return 0;
    // In polled mode this thread drives the completions itself; otherwise it sleeps until the end
    // has set end_io to null.
    if (polled(zd)) {
        uefi_poll_for_pending_ios(zd);
    } else {
        PLAT_MIGHT_SLEEP("ndm_submit_partial_io");
        plat::wait_event_common(
            &z->waitq, [io] { return !__atomic_load_n(&io->end_io, __ATOMIC_SEQ_CST); }, -1, false);
    }
    // The end may still be waking this thread: the nio is the caller's
    // again only once it has done.
    while (__atomic_load_n(&z->sync_wake, __ATOMIC_ACQUIRE))
        cpu_relax();
    return z->result;
}

int ndm_submit_io(nio *io, int no_comp_work)
{
    // The null nio is passed on so that it is logged and refused in one place; reading io->cnt
    // here would crash first.
    if (!io) return ndm_submit_partial_io(io, no_comp_work, 0, 0, 1, 1);
    return ndm_submit_partial_io(io, no_comp_work, 0, io->cnt, 1, 1);
}

// The end callback of a list's I/Os. caller_ctx holds the address of the submitter's list, which
// is searched for the item that owns this nio; an I/O that is not in the list trips the assertion.
void def_list_end_io(nio *io, s32 err)
{
    zio *z = nio_to_zio(io);
    auto *l = reinterpret_cast<ndm_io_list *>(io->caller_ctx);
    ndm_io_list_item *it = nullptr;
    for (int i = 0; l && i < l->n && !it; i++)
        if (l->items[i].io == io) it = &l->items[i];
    FMM_ASSERT(it);
    // As for a synchronous end: the list's submitter may return as soon as
    // it sees the end, so it waits for this mark to drop.
    __atomic_store_n(&z->sync_wake, 1u, __ATOMIC_SEQ_CST);
    // The result must be stored before end_io is cleared: a null end_io is what lets the submitter
    // go on and read it.
    __atomic_store_n(&it->result, err, __ATOMIC_SEQ_CST);
    __atomic_store_n(&io->end_io, (nio_end_io_fn) nullptr, __ATOMIC_SEQ_CST);
    wake_up(&z->waitq);
    // Once this mark drops the submitter may return and reuse the nio, so nothing may touch the
    // zio after it.
    __atomic_store_n(&z->sync_wake, 0u, __ATOMIC_RELEASE);
}

// Submits n nios, waits until all of them have ended, and returns the first error in list order.
// The callers' own callbacks are set aside and put back but not run by this function.
int ndm_submit_io_list(ndm_io_list_item *items, int n)
{
    if (n <= 0 || !items || !items[0].io || !nio_to_zio(items[0].io)->zone) return -EINVAL;
    ndm_io_list list = {items, n};
    for (int i = 0; i < n; i++) {
        ndm_io_list_item *it = &items[i];
        it->saved_end_io = it->io->end_io;
        it->saved_caller_ctx = it->io->caller_ctx;
        // With a callback set, ndm_submit_io returns without waiting, so the I/Os of the list can
        // run side by side.
        it->io->end_io = def_list_end_io;
        it->io->caller_ctx = reinterpret_cast<u64>(&list);
        // The I/O may end (and record its errno) before the submission
        // returns: only a refused submission writes the item's result.
        it->result = 0;
        const int rc = ndm_submit_io(it->io, it->no_comp_work);
        // A refused nio will get no end callback. Clearing end_io by hand makes the wait below
        // pass at once for it, and the loop goes on with the remaining items.
        if (rc) {
            it->io->end_io = nullptr;
            __atomic_store_n(&it->result, rc, __ATOMIC_SEQ_CST);
        }
    }
    // One poll, on the zone of the first item, serves the whole list.
    uefi_poll_for_pending_ios(nio_to_zio(items[0].io)->zone);
    // Outside polled mode the poll does not wait: the list and its items
    // live on this stack, so every accepted I/O must have ended first.
    for (int i = 0; i < n; i++) {
        nio *io = items[i].io;
        zio *z = nio_to_zio(io);
        PLAT_MIGHT_SLEEP("ndm_submit_io_list");
        plat::wait_event_common(
            &z->waitq, [io] { return !__atomic_load_n(&io->end_io, __ATOMIC_SEQ_CST); }, -1, false);
        while (__atomic_load_n(&z->sync_wake, __ATOMIC_ACQUIRE))
            cpu_relax();
    }
    int first = 0;
    for (int i = 0; i < n; i++) {
        ndm_io_list_item *it = &items[i];
        // The callers' values go back after all I/Os have ended: until then the end callback needs
        // the list address in caller_ctx, and the wait needs end_io as its marker.
        it->io->end_io = it->saved_end_io;
        it->io->caller_ctx = it->saved_caller_ctx;
        const int r = __atomic_load_n(&it->result, __ATOMIC_ACQUIRE);
        // Results of 0, -5 and -22 return -5, whichever of the I/Os ended first; the others remain
        // readable in their items.
        if (!first && r) first = r;
    }
    return first;
}

} // namespace ncxv2
