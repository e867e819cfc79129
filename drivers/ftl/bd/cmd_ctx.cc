// Command contexts over the scheduler's superbuffers (cmd_ctx.h).
#include "cmd_ctx.h"

#include <cstring>

#include "bd_read.h"
#include "blk_status.h"
#include "fmm_log.h"
#include "ioctx.h"
#include "plat/bus_model.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "plat/sched.h"
#include "port_card.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_gen.h"
#include "sch_services.h"
#include "wb_layout.h"

namespace ncxv3
{

// Switches on the simulated power cut in cmd_ctx_get_realign, which needs both bits of 0x9. As a
// global it starts at 0, so no cut happens until something sets it.
int power_down_sim;

namespace
{
constexpr u8 EUC_RAW = 176;
constexpr u8 EUC_USB = 177;
constexpr u8 EUC_USB_GC = 178;
constexpr u32 SB_CMD_LIMIT = 383; // a superbuffer holds 384 commands
constexpr u32 RAW_CTXS = 16;
// A wait that outlasts this many yields logs a line and then goes on waiting; it is a reporting
// interval, not a timeout.
constexpr u64 RAW_YIELDS_WARN = 1ull << 30;

// The acquire half of the pair with st(): a thread that sees a flag set through st() also sees
// what was written before it, such as the result stored ahead of done.
template <class T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <class T> void st(T &v, T x)
{
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}

// The block device's instance takes precedence. Contexts without a device fall back to the
// instance stored in the context itself, so one of the two must be set before a path that uses the
// result.
ftl_instance *ctx_fi(const cmd_ctx *cc)
{
    return cc->io.bdev ? cc->io.bdev->fi : cc->fi;
}
ncxcommon::debugctrl *ctx_dbg(const cmd_ctx *cc)
{
    return cc->io.bdev ? cc->io.bdev->dbg : nullptr;
}

// Clears the fixed fields and the I/O-private record's head (a user-class
// superbuffer keeps its last owner's bytes); the tracker's room is the
// user's.
void clear_fixed(cmd_ctx *cc, zone_desc *zone)
{
    // The length is the offset of io plus the offset of tracker inside it, so clearing stops
    // exactly where the tracker begins. The wait queue lies in the cleared range, so its
    // initialisation has to follow.
    memset(cc, 0, offsetof(cmd_ctx, io) + offsetof(cmd_ctx_io_priv, tracker));
    init_waitqueue_head(&cc->wq);
    cc->zone = zone;
}

// Asserts the superbuffer and its companion before the context is used. The places that call
// cmd_ctx_of directly do so after a successful allocation, which has already passed this check.
cmd_ctx *ctx_checked(superbuf *sb)
{
    FMM_ASSERT(sb && sb->host.companion);
    return cmd_ctx_of(sb);
}

// The request's worst status as an errno: what the generic completion
// hands the callbacks.
int sb_status(superbuf *sb, u32 nerrs)
{
    if (!nerrs) return 0;
    u32 worst = 0;
    for (u32 i = 0; i < nerrs; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, status = 0, mask = 0;
        if (ndm_get_einfo(sb->hdr.zone, sb, i, &off, &sch, &planes, &status, &mask)) continue;
        if (status > worst) worst = status;
    }
    return worst ? ndm_blk_to_sio_status(worst) : -EIO;
}

// The OR of the column masks of every error the scheduler reports.
u32 error_mask(superbuf *sb)
{
    u32 mask = 0;
    const u32 n = ndm_get_num_errors(sb);
    for (u32 i = 0; i < n; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, status = 0, m = 0;
        if (!ndm_get_einfo(sb->hdr.zone, sb, i, &off, &sch, &planes, &status, &m)) mask |= m;
    }
    return mask;
}

// The raw operations' contexts: the device recorded, the context type set.
int raw_ctx(cmd_ctx_dev *bdev, u32 tag, int type, cmd_ctx_cb_fn early, superbuf **out)
{
    const int rc = alloc_cmd_ctx(bdev->zone, tag, out);
    if (rc) return rc;
    cmd_ctx_init(*out, type, 0, nullptr, early);
    cmd_ctx *cc = cmd_ctx_of(*out);
    cc->io.bdev = bdev;
    cc->fi = bdev->fi;
    ndm_set_sb_euctx_type(bdev->zone, *out, EUC_RAW);
    return 0;
}

// Yields until the count is 0; no context may go back while the card
// still works on it.
void wait_outstanding(const s32 *count, const char *what, const void *a, const void *b)
{
    u64 yields = 0;
    while (ld(*count)) {
        yield();
        if (++yields % RAW_YIELDS_WARN == 0) {
            if (b)
                FMM_ERR(nullptr, "waiting for read sbuf %p %p rd_comp %d\n", a, b, ld(*count));
            else
                FMM_ERR(nullptr, "%s %d\n", what, ld(*count));
            if (b) msleep(50);
        }
    }
}

// Rounds down to the start of the write buffer and works for sizes that are not powers of two.
// With a du_wr_page of 32768, offset 70000 gives 70000 - 4464 = 65536.
u64 wb_start(const zone_desc *zone, u64 off)
{
    return off - off % zone->du_wr_page;
}
// The data bytes of one write buffer: ecc_enable acts as a factor, taking that many read pages
// off. For example, 32768 - 1 * 8192 leaves 24576, and 0 leaves the whole 32768.
u32 wb_data_bytes(const zone_desc *zone)
{
    return zone->du_wr_page - zone->ecc_enable * zone->du_rd_page;
}
} // namespace

// ---- allocation and release

int alloc_cmd_ctx(zone_desc *zone, u32 tag, superbuf **out)
{
    const int rc = ndm_get_sb(zone, NDM_REQ_OTHER, 0, 0, nullptr, out, tag);
    if (rc) return rc;
    clear_fixed(ctx_checked(*out), zone);
    inc_cmd_ctx_count(zone);
    return 0;
}

// The class selects the scheduler's request flags and is also passed on as the tag. An unknown
// class trips the assertion. Only CMD_CTX_RD_DMA attaches a buffer from the zone's DMA pool.
int alloc_cmd_ctx_tracker(zone_desc *zone, superbuf **out, u32 len, int raid, u32 cls)
{
    u32 flags = 0;
    switch (cls) {
    case CMD_CTX_RD:
    case CMD_CTX_RD_DMA:
        flags = 0x144000;
        break;
    case CMD_CTX_WR:
    case CMD_CTX_WR2:
        flags = 0x124000;
        break;
    case CMD_CTX_RD_CHAIN:
        flags = 0x44000;
        break;
    case CMD_CTX_WR_CHAIN:
        flags = 0x24000;
        break;
    default:
        FMM_ASSERT(!"command context class");
    }
    if (raid) flags |= NDM_REQ_X4;
    const int rc = ndm_get_sb(zone, flags, len, 0, nullptr, out, cls);
    if (rc) return rc;
    cmd_ctx *cc = ctx_checked(*out);
    clear_fixed(cc, zone);
    cc->tracker = 1;
    if (cls == CMD_CTX_RD_DMA) {
        dma_pool_obj *o = ncx_dma_pool_get_obj(sch_get_dma_pool_handle(zone));
        // A null pool object trips the assertion instead of returning an error, so callers get no
        // chance to try again.
        FMM_ASSERT(o);
        cc->dma_obj = o;
        cc->dma_buf = o->addr;
        cc->dma_addr = o->dma_addr;
        // put_cmd_ctx returns the pool object only for this type. A later cmd_ctx_init on this
        // context must therefore pass CMD_CTX_T_WRITE again, or the object would not go back to
        // the pool.
        cc->type = CMD_CTX_T_WRITE;
    }
    inc_cmd_ctx_count(zone);
    return 0;
}

// Asks the scheduler for the superbuffer count of a read chain and of a write chain of this
// length, then allocates the larger kind. Counts of 3 and 2 pick the read chain; a tie picks the
// write chain.
int alloc_cmd_ctx_gc(zone_desc *zone, superbuf **out, u32 len, int raid)
{
    const u32 extra = raid ? NDM_REQ_X4 : 0;
    const int rd = ndm_get_num_sb(zone, 0x44000 | extra, len, 0);
    const int wr = ndm_get_num_sb(zone, 0x24000 | extra, len, 0);
    const bool read_chain = rd > wr;
    const int rc = ndm_get_sb(zone, (read_chain ? 0x44000 : 0x24000) | extra, len, 0, nullptr, out,
                              read_chain ? CMD_CTX_RD_CHAIN : CMD_CTX_WR_CHAIN);
    if (rc) return rc;
    cmd_ctx *cc = ctx_checked(*out);
    // Only the zone and the wait queue are set here. Unlike the other allocators, this one does
    // not run clear_fixed, so type and callbacks have to come from cmd_ctx_init.
    cc->zone = zone;
    init_waitqueue_head(&cc->wq);
    inc_cmd_ctx_count(zone);
    return 0;
}

// Undoes any of the three allocators. Nothing may still be in flight on the superbuffer, and
// neither it nor its context may be touched afterwards. The second argument is ignored.
void put_cmd_ctx(superbuf *sb, int)
{
    cmd_ctx *cc = ctx_checked(sb);
    // A context whose zone was not set falls back to the one in the superbuffer's header.
    zone_desc *zone = cc->zone ? cc->zone : sb->hdr.zone;
    if (cc->type == CMD_CTX_T_WRITE && cc->dma_obj) {
        ncx_dma_pool_put_obj(sch_get_dma_pool_handle(zone), cc->dma_obj);
        cc->dma_obj = nullptr;
        cc->dma_buf = nullptr;
    }
    // The count goes down while the superbuffer is still owned; after ndm_put_sb another thread
    // may already have taken it.
    dec_cmd_ctx_count(sb);
    ndm_put_sb(zone, sb);
}

// Resets a superbuffer for reuse without releasing it, so the context count stays as it is. Zone
// and wait queue are set after ndm_sb_init so that they hold whatever it does to the context.
void cmd_ctx_clear(zone_desc *zone, superbuf *sb, int arg)
{
    ndm_sb_init(zone, sb, arg);
    cmd_ctx *cc = ctx_checked(sb);
    init_waitqueue_head(&cc->wq);
    cc->zone = zone;
}

// Leaving both callbacks null makes cmd_ctx_submit synchronous. Zone, device, instance, private
// value and reference count are not touched, so what the allocator set survives.
void cmd_ctx_init(superbuf *sb, int type, int cmd_flags, cmd_ctx_cb_fn final_cb,
                  cmd_ctx_cb_fn early_cb)
{
    cmd_ctx *cc = ctx_checked(sb);
    cc->type = type;
    cc->cmd_flags = cmd_flags;
    cc->final_cb = final_cb;
    cc->early_cb = early_cb;
    free_prev_cell(cc, sb);
    // free_prev_cell forgets only the write buffer and the cell; the column and slot have to be
    // reset separately.
    cc->prev_col = cc->prev_slot = 0;
    init_waitqueue_head(&cc->wq);
}

int init_cmd_ctx(cmd_ctx_dev *bdev)
{
    bdev->max_io = CMD_CTX_MAX_IO;
    return 0;
}

// ---- accessors

void *to_io_priv(superbuf *sb)
{
    return &ctx_checked(sb)->io;
}
// The same pointer as to_io_priv, so writes through one are seen through the other.
void *to_priv(superbuf *sb)
{
    return to_io_priv(sb);
}
void cmd_ctx_set_user_bytes(superbuf *sb, int bytes)
{
    ctx_checked(sb)->user_bytes = bytes;
}
// The raw operations keep the address of their in-flight counter here, and raw_rd_done casts it
// back. A context using that callback must not have this value changed while the card works on it.
void cmd_ctx_set_priv(superbuf *sb, u64 v)
{
    ctx_checked(sb)->priv = v;
}
// A plain increment, not an atomic one, so callers must not run it on the same context at the same
// time.
void cmd_ctx_inc_priv(superbuf *sb)
{
    ctx_checked(sb)->priv++;
}
u64 cmd_ctx_get_priv(superbuf *sb)
{
    return ctx_checked(sb)->priv;
}
// Stores the pointer, not a copy: the run must stay valid until the last cmd_ctx_gen_write_gc call
// that reads it.
void cmd_ctx_set_dma_desc(superbuf *sb, cmd_ctx_run *run)
{
    ctx_checked(sb)->dma_desc = run;
}

// A null return means no cell is remembered. Column and slot may then still hold old values, so
// callers have to test the pointer before using them.
const u32 *get_prev_cell(cmd_ctx *cc, superbuf *, u32 *col, u32 *slot, u32 *wb)
{
    *col = cc->prev_col;
    *slot = cc->prev_slot;
    *wb = cc->prev_wb;
    return cc->prev_cell;
}
// Remembers the position and the cell's address for get_prev_cell. The cell is not copied, so its
// memory must outlive the use.
void put_prev_cell(cmd_ctx *cc, superbuf *, u32 col, u32 slot, u32 wb, const u32 *cell)
{
    cc->prev_col = col;
    cc->prev_slot = slot;
    cc->prev_wb = wb;
    cc->prev_cell = cell;
}
// Frees no memory: it only drops the reference to the cell, whose storage belongs to whoever
// passed it in.
void free_prev_cell(cmd_ctx *cc, superbuf *)
{
    cc->prev_wb = 0;
    cc->prev_cell = nullptr;
}

u32 cmd_ctx_has_errors(superbuf *sb)
{
    return ndm_get_num_errors(sb);
}

void cmd_ctx_dump(const char *msg, superbuf *sb)
{
    FMM_ERR(ctx_dbg(ctx_checked(sb)), "%s\n", msg);
    ndm_dump_sb(sb);
}

// ---- submission and completion

void cmd_ctx_trim_chain(superbuf *sb)
{
    cmd_ctx *cc = ctx_checked(sb);
    ndm_scratch *hs = sb_scratch(sb);
    while (hs->chain_len > 1) {
        superbuf *m = hs->chain[hs->chain_len - 1];
        const u16 *n = m->hdr.cmd_cnt;
        if (n[0] || n[1] || n[2] || n[3]) break;
        hs->chain[--hs->chain_len] = nullptr;
        // The detached member becomes a chain of one, headed by itself, before it is released, so
        // it no longer refers to the chain it came from.
        sb_scratch(m)->chain_len = 1;
        sb_scratch(m)->chain_head = m;
        ndm_put_sb(cc->zone ? cc->zone : sb->hdr.zone, m);
    }
}

// Without callbacks it waits and returns the request's own errno; with one it returns 0 once the
// request is accepted, and the outcome arrives through the callback. As a synchronous error can
// mean a refused submission or a failed request, submitted tells them apart: it is 1 only if the
// scheduler took the superbuffer.
int cmd_ctx_submit(superbuf *sb, int io_flag, int wake, int *submitted)
{
    cmd_ctx *cc = ctx_checked(sb);
    if (submitted) *submitted = 0;
    ndm_scratch *hs = sb_scratch(sb);
    hs->comp_fn = ftl_generic_cb;
    hs->comp_data = cc;
    u32 flags = (io_flag && cc->type == CMD_CTX_T_WRITE) ? NDM_SUBMIT_CHAIN : 0;
    if (wake) flags |= NDM_SUBMIT_POLLED;
    const bool sync = !cc->final_cb && !cc->early_cb;
    if (sync) {
        // All three are set before ndm_submit_sb, because the completion can run before that call
        // returns. Set afterwards, they could overwrite its done flag and leave this thread
        // waiting for good.
        st(cc->done, 0);
        st(cc->sync, 1);
        st(cc->waiters, 1);
    } else {
        st(cc->sync, 0);
    }
    if (cc->type == CMD_CTX_T_WRITE) cc->io.submit_cycles = get_cycles();
    const int rc = ndm_submit_sb(sb, cc->zone, flags);
    if (rc) return rc;
    if (submitted) *submitted = 1;
    // From here on an asynchronous context belongs to its callbacks and may already have been
    // released, so it is not read again.
    if (!sync) return 0;
    if (!ld(cc->done)) (void)wait_event_interruptible(cc->wq, ld(cc->done) != 0);
    // A signal ends the sleep, not the request: the completion still owns
    // the superbuffer until it lets go of it.
    while (ld(cc->waiters))
        yield();
    return ld(cc->result);
}

// Runs for each superbuffer sent through cmd_ctx_submit. A synchronous request gets its result
// stored and its sleeper woken; the others get their callbacks, early first and then final.
void ftl_generic_cb(superbuf *sb, void *, int nerrs)
{
    cmd_ctx *cc = ctx_checked(sb);
    const int status = sb_status(sb, (u32)nerrs);
    if (ld(cc->sync)) {
        // The result goes in before done, so a waiter that sees done set also sees the result.
        st(cc->result, status);
        st(cc->done, 1);
        wake_up(&cc->wq);
        // A full barrier: the submitter may release the superbuffer at once.
        __atomic_fetch_sub(&cc->waiters, 1, __ATOMIC_SEQ_CST);
        return;
    }
    // Kept for asynchronous requests too: do_dw_write and cmd_ctx_rd_wb read it once their
    // in-flight count reaches 0.
    cc->result = status;
    // Both read first: an early callback may wake a waiter that puts the
    // context back (and takes it again) before it returns.
    const cmd_ctx_cb_fn early = cc->early_cb, fin = cc->final_cb;
    if (early) early(sb, status);
    // The final callback still receives the superbuffer, so an early callback that lets the
    // context go must be used with a null final one, as the raw operations do.
    if (fin) fin(sb, status);
}

// The thread that takes the count to 0 releases the context. A caller must count its reference as
// gone and not touch the superbuffer afterwards, since another holder may release it at any time.
void cmd_ctx_put_ref(superbuf *sb)
{
    cmd_ctx *cc = ctx_checked(sb);
    if (__atomic_sub_fetch(&cc->refs, 1, __ATOMIC_ACQ_REL)) return;
    // Read before put_cmd_ctx, because the context may belong to someone else once it is back; the
    // device outlives it and can still be counted on.
    cmd_ctx_dev *bdev = cc->io.bdev;
    put_cmd_ctx(sb, 0);
    if (bdev) __atomic_fetch_add(&bdev->nio_freed, 1, __ATOMIC_RELAXED);
}

// Decides what happens to a finished read. Without errors, or for an FTL-internal read, it returns
// 0 and queues nothing; the error count in nerrs tells the two apart. Otherwise it queues either a
// retry or a resubmission. retry is written only when a retry is chosen, so the caller has to
// clear it first.
int cmd_ctx_get_read_status(superbuf *sb, int status, u32 *nerrs, int *retry)
{
    cmd_ctx *cc = ctx_checked(sb);
    const u32 n = ndm_get_num_errors(sb);
    *nerrs = n;
    if (!n || (cc->io.bio_flags & CMD_CTX_BIO_FTL_INTERNAL)) return 0;
    ftl_instance *fi = ctx_fi(cc);
    zone_desc *zone = cc->zone;
    // One reference for this triage, one for the resubmission it queues.
    st(cc->refs, 2);
    if (ld(cc->read_retry)) {
        *retry = 1;
        const cmd_ctx_split &s = cc->io.split;
        // The block device's read-retry callback reissues the request from
        // these: device, namespace, the tracker's object and type, the
        // sectors, start time and attribute.
        const bd_io_rec *r = bd_io_of(sb);
        // Only the low 12 bits of the status travel with the work item, so a status of -5 arrives
        // as 0xFFB. The log line below prints the full value.
        const int rc = qftl_add_badblock_work_read_retry(
            fi, (u16)(status & 0xFFF), 1, (u64)(uintptr_t)r->owner, r->nsid,
            (u64)(uintptr_t)r->io.obj, r->io.type, s.first_sector, s.count, r->start_us, r->attr);
        FMM_LOG(ctx_dbg(cc), 6, 'I', 2,
                "RBDW ERROR: Read retry request is submitted to bbh: status %d, kstart=%llu "
                "kcount=%d)\n",
                status, (unsigned long long)s.first_sector, (int)s.count);
        return rc;
    }
    // The errors are walked before the resubmission is queued: reading an
    // error entry marks it, and the handler's thread reads the same entries.
    for (u32 i = 0; i < n; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, st_i = 0, mask = 0;
        if (ndm_get_einfo(zone, sb, i, &off, &sch, &planes, &st_i, &mask)) continue;
        qftl_btu_update_err_stats(fi, st_i, 0);
        // Turns the byte offset into a block number. With a blk_shift of 21, an error at 5 MiB
        // lies in block 2.
        const u32 pbn = (u32)(off >> fi->blk_shift);
        qftl_notify_bad_blocks(fi, pbn);
        (void)qftl_add_badblock_work_relocate(fi, pbn, 0, st_i & 0xFFF, 0);
    }
    const int rc = qftl_add_badblock_work_read_resubmit(fi, sb, 0, 0, 0, 1);
    if (rc) {
        FMM_ERR(ctx_dbg(cc), "Raid resubmission failed ret %d\n", rc);
        // Nothing was queued (a read-only instance, a full ring): the
        // caller ends the request and gives the context back, or the read
        // would wait for a repair that never comes.
        st(cc->refs, 0);
        return rc;
    }
    // Drops the triage's reference. If the handler has already finished, this is the last one and
    // the context goes back here, so after a queued resubmission the caller must leave the
    // superbuffer alone.
    cmd_ctx_put_ref(sb);
    return 0;
}

// Runs the repair of a read that cmd_ctx_get_read_status queued, and stores its return value as
// the context's result.
int resubmit_read_nio(superbuf *sb, void *)
{
    cmd_ctx *cc = ctx_checked(sb);
    ftl_instance *fi = ctx_fi(cc);
    const int rc = qftl_fixup_err_sb(fi, sb);
    // A context the read path built carries its request: the references
    // go back and the request ends here.
    if (cc->final_cb == read_done) read_nio_resubmitted(sb, rc);
    // The credit goes back before the reference is dropped, and the drop comes last because it may
    // release the context. The instance and rc are held in locals for that reason.
    qftl_put_badblock_credit(fi);
    cc->result = rc;
    cmd_ctx_put_ref(sb);
    return rc;
}

// A resubmission the handler will never run (the device went first): the
// request ends with -EIO and the context goes back as a repair would.
int end_read_nio(superbuf *sb)
{
    cmd_ctx *cc = ctx_checked(sb);
    ftl_instance *fi = ctx_fi(cc);
    // The same closing steps as in resubmit_read_nio, with -EIO in place of a repair's outcome.
    // The credit has to go back here too, or the instance would lose one for each abandoned item.
    if (cc->final_cb == read_done) read_nio_resubmitted(sb, -EIO);
    qftl_put_badblock_credit(fi);
    cc->result = -EIO;
    cmd_ctx_put_ref(sb);
    return -EIO;
}

// Copies what a realign needs out of the superbuffer, so the context can be released before
// cmd_ctx_queue_realign runs. Only the first error entry is examined, and there must be at least
// one. Any status other than an EWT write failure returns 0 with the record zeroed, which the
// queueing step treats as nothing to do.
int cmd_ctx_get_realign(cmd_ctx_dev *bdev, superbuf *sb, cmd_ctx_realign *out)
{
    cmd_ctx *cc = ctx_checked(sb);
    *out = {};
    FMM_ASSERT(ndm_get_num_errors(sb) != 0);
    u64 off = 0;
    u32 sch = 0, planes = 0, status = 0, blk_s = 0;
    (void)ndm_get_einfo(bdev->zone, sb, 0, &off, &sch, &planes, &status, &blk_s);
    FMM_ERR(bdev->dbg, "%s: DW commit err %d loff %llu sch %u planemask %x blk_s %u %x\n",
            "cmd_ctx_add_blocks_for_realign", (int)status, (unsigned long long)off, sch, planes,
            status, blk_s);
    if (status != BLK_EWT_WRITE_FAIL) return 0;
    // Both bits must be set: 0xB passes, 0x8 alone does not.
    if ((power_down_sim & 0x9) == 0x9) {
        FMM_ERR(bdev->dbg,
                "Simulating the power-down on EWT write failure fail_type = 0x%x, err_status = "
                "%u\n",
                (u32)power_down_sim, status);
        // The card loses its power; the host goes on and sees it gone.
        dev_instance *dev = bdev->zone->dev;
        if (dev && dev->card && dev->card->pdev) plat::pci_power_cut(dev->card->pdev);
        return -EIO;
    }
    // Taken from the start of the write buffer, not the failing offset, so a failure anywhere in
    // one write buffer names the same block.
    out->pbn = (u32)(wb_start(bdev->zone, off) >> bdev->fi->blk_shift);
    out->planes = planes;
    out->status = status;
    out->type = (u32)cc->type;
    return 0;
}

// Packs a 12-bit status per plane into one word, plane 0 in the low half and plane 1 in the high
// half. Status 0xA gives 0x000A000A for planes 3 and 0x000A0000 for planes 2. A record without
// planes queues nothing and returns 0.
int cmd_ctx_queue_realign(cmd_ctx_dev *bdev, const cmd_ctx_realign *rl)
{
    if (!rl->planes) return 0;
    const u32 v0 = (rl->planes & 1) ? (rl->status & 0xFFF) : 0;
    const u32 v1 = (rl->planes & 2) ? (rl->status & 0xFFF) : 0;
    // The item carries the device, which outlives the handler's work.
    return qftl_add_badblock_work_realign(bdev->fi, bdev, rl->pbn, rl->planes, v0 | v1 << 16,
                                          rl->type, 0);
}

int cmd_ctx_add_blocks_for_realign(cmd_ctx_dev *bdev, superbuf *sb)
{
    cmd_ctx_realign rl;
    // A simulated power cut comes back as -EIO and skips the queueing.
    if (int rc = cmd_ctx_get_realign(bdev, sb, &rl)) return rc;
    return cmd_ctx_queue_realign(bdev, &rl);
}

int bdev_add_blocks_for_realign(cmd_ctx_dev *bdev, superbuf *sb)
{
    return cmd_ctx_add_blocks_for_realign(bdev, sb);
}

// Lowers the submitter's in-flight count. The status can be ignored because ftl_generic_cb has
// already stored it in the context. The decrement must stay the last step: at 0 the submitter goes
// on and releases the contexts, and the counter on its stack disappears.
void raw_rd_done(superbuf *sb, int)
{
    auto *count = reinterpret_cast<s32 *>(ctx_checked(sb)->priv);
    __atomic_fetch_sub(count, 1, __ATOMIC_ACQ_REL);
}
void raw_dw_early_done(superbuf *sb, int status)
{
    raw_rd_done(sb, status);
}

// ---- generators

namespace
{
u32 plane_flag(int planes)
{
    return planes >= 2 ? GEN_F_TWO_PLANE : 0;
}
// The second value counts only when two planes are in use, so a leftover in vals[1] does not
// affect a single-plane command. A null array means no values.
bool any_plane_value(int planes, const u16 *vals)
{
    if (!vals) return false;
    return vals[0] || (planes >= 2 && vals[1]);
}
} // namespace

// Only builds the start command; the caller submits it. A nonzero value for a plane in use adds
// GEN_F_SKIP_MASKS, and just the low byte of ctx_type reaches the superbuffer.
int cmd_ctx_gen_open(superbuf *sb, u64 off, int, int planes, const u16 *vals, int ctx_type)
{
    cmd_ctx *cc = ctx_checked(sb);
    ndm_set_sb_euctx_type(cc->zone, sb, (u8)(ctx_type & 0xFF));
    const u32 flags = plane_flag(planes) | (any_plane_value(planes, vals) ? GEN_F_SKIP_MASKS : 0);
    return ndm_gen_cmd_dwstart(cc->zone, sb, off, vals, flags);
}

int cmd_ctx_gen_commit(superbuf *sb, u64 off, int, int planes, const u16 *vals, int ctx_type)
{
    cmd_ctx *cc = ctx_checked(sb);
    ndm_set_sb_euctx_type(cc->zone, sb, (u8)(ctx_type & 0xFF));
    const u32 flags =
        0x80 | plane_flag(planes) | (any_plane_value(planes, vals) ? GEN_F_SKIP_MASKS : 0);
    return ndm_gen_cmd_dwcommit(cc->zone, sb, off, vals, flags);
}

void cmd_ctx_gen_read_gc(ftl_instance *fi, superbuf *sb, u32 *counter, u32 pbn, u64 first_index,
                         u64 dma, u64 data)
{
    wbl_pbn_gen_read_gc(fi, sb, counter, pbn, first_index, dma, data);
}

// Writes data that already sits in the context's DMA buffer, so the context needs that buffer and
// a run set through cmd_ctx_set_dma_desc. The run maps zone offsets to buffer positions: with
// first 0x10000 and buf_off 0x2000, offset 0x11000 is found at 0x3000, for the bus and the host
// address alike.
int cmd_ctx_gen_write_gc(ftl_instance *fi, superbuf *sb, u32 pbn, u64 first_index,
                         wbl_eb_view *view, u64 off, int planes)
{
    cmd_ctx *cc = ctx_checked(sb);
    const cmd_ctx_run *run = cc->dma_desc;
    // The lower bound is tested first, because the unsigned subtraction would wrap for an offset
    // below the run's start.
    FMM_ASSERT(run && off >= run->first && off - run->first < run->len);
    const u64 at = run->buf_off + (off - run->first);
    return wbl_pbn_gen_write_gc(fi, sb, pbn, first_index, view, cc->dma_addr + at,
                                reinterpret_cast<u64>(static_cast<u8 *>(cc->dma_buf) + at),
                                plane_flag(planes));
}

void cmd_ctx_gen_write_wb_gc(ftl_instance *fi, superbuf *sb, u32 pbn, int planes)
{
    wbl_wb_gen_write_gc(fi, sb, pbn, planes, plane_flag(planes));
}

// The caller supplies the bus address here, so nothing is mapped, unlike in cmd_ctx_gen_read_usb.
int cmd_ctx_gen_read_usb_gc(superbuf *sb, zone_desc *zone, u64 off, u64 b, u32 len, int, u64 bus,
                            void *buf)
{
    ndm_set_sb_euctx_type(zone, sb, EUC_USB_GC);
    return ndm_gen_cmd_read_pbn2(zone, sb, off, len, b, buf, bus, GEN_F_TAGGED);
}

// Writes one metadata record to two places, or four with a mirror. len2 is twice the record's
// length. The record is copied into the DMA buffer, so the caller's copy may go away as soon as
// this returns.
int cmd_ctx_gen_usb_meta(superbuf *sb, u64 off, u64 mirror_off, u32 len2, const void *rec,
                         int mirror, int planes, u32 failed_cols)
{
    cmd_ctx *cc = ctx_checked(sb);
    zone_desc *zone = cc->zone;
    FMM_ASSERT(cc->dma_buf && len2 / 2 <= CMD_CTX_META_REC);
    // Each call takes a fresh slot and none is reused while the context lives, since the card may
    // still have to read the earlier ones.
    const u32 slot = (u32)cc->meta_records++;
    FMM_ASSERT((u64)(slot + 1) * CMD_CTX_META_REC <= sch_get_dma_pool_handle(zone)->obj_size);
    u8 *host = static_cast<u8 *>(cc->dma_buf) + (u64)slot * CMD_CTX_META_REC;
    const u64 bus = cc->dma_addr + (u64)slot * CMD_CTX_META_REC;
    memcpy(host, rec, len2 / 2);
    // Keeps the 1 KiB base and halves the offset inside it. Offset 0x1480 becomes 0x1400 + 0x40 =
    // 0x1440, and its second copy goes 512 bytes on, to 0x1640. As the halved part stays below
    // 512, the two copies never share a half.
    auto loc = [](u64 o) { return (o & ~0x3FFull) + (o & 0x3FF) / 2; };
    const u64 cand[4] = {loc(off), loc(off) + 512, loc(mirror_off), loc(mirror_off) + 512};
    ndm_usb_dwwrite_req req{};
    for (u32 i = 0; i < (mirror ? 4u : 2u); i++) {
        // The column within the read page. With a du_rd_page of 8192 and an rps of 1024, offset
        // 0x1640 falls in column 5. Copies in a column marked as failed are left out and the rest
        // move up in the request. The column must stay below 32, the width of the mask.
        const u32 col = (u32)((cand[i] % zone->du_rd_page) / zone->rps);
        if (failed_cols && (failed_cols >> col & 1)) continue;
        req.zone_off[req.copies] = cand[i];
        req.bus[req.copies] = bus;
        req.copies++;
    }
    req.host = reinterpret_cast<u64>(host);
    // The record alone: the copies of neighbouring slots lie 64 bytes apart.
    req.len = len2 / 2;
    req.flags = GEN_F_GROUP2 | 0x20 | plane_flag(planes);
    return ndm_gen_cmd_usb_dwwrite(zone, sb, &req);
}

// Writes one hardware sector of the device, in as many commands as the request has memory pieces.
// With a hw_sector_size of 4096 there are 8 sectors to place; pieces of 3 and 5 give commands of
// 1536 and 2560 bytes, all with the same tag. After an error the superbuffer may hold part of the
// sector and should not be submitted.
int cmd_ctx_gen_usb_dw(superbuf *sb, ioctx *io, u64 off, u64 mirror_off, int mirror, int planes,
                       const void *, u32, u64 value)
{
    cmd_ctx *cc = ctx_checked(sb);
    zone_desc *zone = cc->zone;
    FMM_ASSERT(cc->fi && cc->io.bdev);
    u32 left = cc->io.bdev->hw_sector_size / 512;
    ndm_set_sb_euctx_type(zone, sb, EUC_USB);
    const u32 flags = 0x4080 | plane_flag(planes);
    while (left) {
        void *d = nullptr;
        u32 n = 0;
        (void)ioctx_get_current_data(io, left, &d, nullptr, &n);
        // A request shorter than its sector count is the caller's error.
        if (!d || !n) return -EINVAL;
        const u64 bus = ndm_get_wr_dma_addr(zone, sb, d, (u32)(off % cc->fi->wb_size), n * 512);
        if (!bus) return -ENOMEM;
        ndm_usb_dwwrite_req req{};
        req.zone_off[0] = off;
        req.bus[0] = bus;
        req.copies = 1;
        // The mirror copy reads from the same mapped buffer, so the data is mapped once however
        // many copies are written.
        if (mirror) {
            req.zone_off[1] = mirror_off;
            req.bus[1] = bus;
            req.copies = 2;
        }
        req.host = reinterpret_cast<u64>(d);
        req.len = n * 512;
        req.tag = value;
        req.flags = flags;
        if (int rc = ndm_gen_cmd_usb_dwwrite(zone, sb, &req)) return rc;
        off += (u64)n * 512;
        mirror_off += (u64)n * 512;
        left -= n;
    }
    return 0;
}

int cmd_ctx_gen_read(superbuf *sb, ioctx *io, u32 pbn, u32 next, u32 skip, u32 units, u32, u32, u32,
                     u64 first_sector)
{
    cmd_ctx *cc = ctx_checked(sb);
    return wbl_pbn_gen_data_cmd_read(cc, pbn, next, io, sb, skip, units, first_sector);
}

// The read counterpart of cmd_ctx_gen_usb_dw: one command per memory piece, with value passed
// unchanged to each. The sector count must not be 0, and a device, if recorded, must have a stripe
// ratio of 1.
int cmd_ctx_gen_read_usb(superbuf *sb, ioctx *io, u64 off, u32 sectors, u64 value)
{
    cmd_ctx *cc = ctx_checked(sb);
    FMM_ASSERT(sectors != 0);
    zone_desc *zone = cc->zone;
    while (sectors) {
        void *d = nullptr;
        u32 n = 0;
        (void)ioctx_get_current_data(io, sectors, &d, nullptr, &n);
        if (!d || !n) return -EINVAL;
        // A buffer the card cannot reach (an initiator's, off the DMA
        // alignment) fails the request, as the write path does.
        const u64 bus = ndm_get_rd_dma_addr(zone, sb, d, n * 512);
        if (!bus) return -ENOMEM;
        ndm_set_sb_euctx_type(zone, sb, EUC_USB);
        FMM_ASSERT(!cc->io.bdev || cc->io.bdev->stripe_ratio == 1);
        if (int rc = ndm_gen_cmd_read_pbn2(zone, sb, off, n * 512, value, d, bus, 0x4080))
            return rc;
        off += (u64)n * 512;
        sectors -= n;
    }
    return 0;
}

int cmd_ctx_gen_dw(superbuf *sb, wbl_eb_view *view, u32 pbn, ioctx *io, int planes, u64 first_index)
{
    return wbl_pbn_gen_dw_cmd(ctx_checked(sb), view, io, sb, pbn, plane_flag(planes), first_index);
}

// ---- raw write-buffer operations

int cmd_ctx_erase_eb(cmd_ctx_dev *bdev, int, u64 off, int)
{
    superbuf *sb = nullptr;
    int rc = raw_ctx(bdev, CMD_CTX_TAG_ERASE, CMD_CTX_T_ERASE, nullptr, &sb);
    if (rc) return rc;
    rc = ndm_gen_cmd_for_erase(bdev->zone, sb, off, 0);
    if (!rc) rc = cmd_ctx_submit(sb, 0, 0, nullptr);
    const u32 mask = error_mask(sb);
    if (mask) {
        FMM_ERR(bdev->dbg, "error at off %llu mask %x\n", (unsigned long long)off, mask);
        rc = -EIO;
    }
    put_cmd_ctx(sb, 0);
    return rc;
}

// With flags set, do_dw_write does the work. Without them a full write buffer is written: off is
// rounded down to its start and len is not used, so data must hold wb_data_bytes(zone) bytes
// whatever length was passed.
int cmd_ctx_wr_wb(cmd_ctx_dev *bdev, u32 len, u64 off, const void *data, u32 flags)
{
    if (flags) return do_dw_write(bdev, len, off, data, flags);
    zone_desc *zone = bdev->zone;
    const u32 l = wb_data_bytes(zone);
    superbuf *sb = nullptr;
    int rc = alloc_cmd_ctx_tracker(zone, &sb, l, 0, CMD_CTX_RD_CHAIN);
    if (rc) return rc;
    cmd_ctx_init(sb, CMD_CTX_T_RAW_WRITE, 0, nullptr, nullptr);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->io.bdev = bdev;
    cc->fi = bdev->fi;
    ndm_set_sb_euctx_type(zone, sb, EUC_RAW);
    void *host = const_cast<void *>(data);
    const u64 bus = ndm_get_wr_dma_addr(zone, sb, host, 0, l);
    rc = bus ? 0 : -ENOMEM;
    const u64 at = wb_start(zone, off);
    // One command per 4 KiB, the last one shorter if the size is no multiple of it: 24576 bytes
    // make six. The first error ends the loop.
    for (u32 o = 0; !rc && o < l; o += 4096)
        rc = ndm_gen_cmd_noewt_write(zone, static_cast<u8 *>(host) + o, bus + o, sb, at + o,
                                     min_t(u32, 4096, l - o), nullptr, GEN_F_TAGGED);
    if (!rc) {
        // Closes the sequence at the offset of the last piece, at + 20480 for 24576 bytes.
        ndm_gen_noewt_be(zone, sb, at + l - min_t(u32, 4096, l), nullptr, GEN_F_TAGGED);
        rc = cmd_ctx_submit(sb, 0, 0, nullptr);
    }
    const u32 n = ndm_get_num_errors(sb);
    // The count is checked on its own, since the mask stays 0 when no entry can be read.
    if (n) rc = -EIO;
    const u32 mask = error_mask(sb);
    if (mask) {
        cmd_ctx_dump(" ncx_debug write", sb);
        FMM_ERR(bdev->dbg, "error at off %llu mask %x\n", (unsigned long long)off, mask);
    }
    put_cmd_ctx(sb, 0);
    return rc;
}

// Writes in three phases: a start that is waited for, data in parallel batches, then a commit. Bit
// 0x1 of flags selects two planes, 0x8 sector-by-sector writes and 0x10 tagged ones; any bit in
// the top byte adds GEN_F_SKIP_MASKS. The first error of the start or data phase stops further
// data and is returned after the commit.
int do_dw_write(cmd_ctx_dev *bdev, u32 len, u64 off, const void *data, u32 flags)
{
    zone_desc *zone = bdev->zone;
    const bool dbl = flags & 0x1;
    // The second plane lies one erase block further on, so the first must be an even one. With a
    // du_eb of 4 MiB, offset 8 MiB is accepted and 4 MiB is refused.
    if (dbl && (off / zone->du_eb) % 2) {
        FMM_ERR(bdev->dbg, "invalid off set for double plane %llx\n", (unsigned long long)off);
        return -EINVAL;
    }
    const bool per_sector = flags & 0x8;
    // Everything given is written, or nothing: a plane takes one write
    // buffer's data, a sector-by-sector write whole sectors.
    const u32 per_plane = wb_data_bytes(zone);
    if (!len || len > per_plane * (dbl ? 2u : 1u) || (per_sector && len % 512)) return -EINVAL;
    const u32 wflags = (flags & 0x10) ? GEN_F_TAGGED : 0;
    const u32 hi = (flags & 0xFF000000u) ? GEN_F_SKIP_MASKS : 0;
    const u16 vals[2] = {0, 0};

    superbuf *sb = nullptr;
    int rc = raw_ctx(bdev, CMD_CTX_TAG_DW_OPEN, CMD_CTX_T_WRITE, nullptr, &sb);
    if (rc) {
        FMM_ERR(bdev->dbg, "unable to allocate dw open sbuf ret %d \n", rc);
        return rc;
    }
    rc = ndm_gen_cmd_dwstart(zone, sb, off, vals, (dbl ? GEN_F_TWO_PLANE : 0) | wflags | hi);
    int started = 0;
    if (!rc) rc = cmd_ctx_submit(sb, 0, 0, &started);
    put_cmd_ctx(sb, 0);
    if (rc) {
        FMM_ERR(bdev->dbg, "failed to submit open for dw ret %d\n", rc);
        if (!started) return rc;
    }

    // Batches of at most 16 superbuffers in flight, each a chunk of at most
    // 64 KiB (or the sectors its commands hold); the second plane's part
    // follows an erase block further on.
    s32 outstanding = 0;
    // Once the start reached the card its columns hold their write SRAM
    // until a commit: a start or a write that failed is committed all the
    // same, and its error returned.
    int failed = rc;
    const u8 *src = static_cast<const u8 *>(data);
    u32 done = 0;
    while (done < len && !failed) {
        superbuf *batch[RAW_CTXS] = {};
        u32 used = 0;
        while (used < RAW_CTXS && done < len) {
            // Position inside the current plane. With 24576 bytes per plane, done at 28672 gives
            // 4096, and the chunk goes to off + du_eb + 4096.
            const u32 plane_off = done < per_plane ? done : done - per_plane;
            const u32 plane_end = done < per_plane ? per_plane : 2 * per_plane;
            // Sector by sector: one tagged program per sector, as many as a
            // superbuffer's commands hold.
            const u32 most = per_sector ? (SB_CMD_LIMIT / (wflags ? 4 : 3) + 1) * 512 : 64 * 1024;
            // Cut at the end of the plane as well, so one superbuffer never writes to both planes.
            const u32 chunk = min_t(u32, min_t(u32, most, len - done), plane_end - done);
            const u64 at = off + (done < per_plane ? 0 : zone->du_eb) + plane_off;
            superbuf *w = nullptr;
            rc = raw_ctx(bdev, CMD_CTX_TAG_DW_WRITE, CMD_CTX_T_WRITE, raw_dw_early_done, &w);
            if (rc) {
                FMM_ERR(bdev->dbg, "unable to allocate dw write sbuf ret %d \n", rc);
                failed = rc;
                break;
            }
            // Entered into the batch before anything else can fail, so the release loop below also
            // returns a context that was never submitted.
            batch[used++] = w;
            cmd_ctx_set_priv(w, reinterpret_cast<u64>(&outstanding));
            void *host = const_cast<u8 *>(src + done);
            const u64 bus = ndm_get_wr_dma_addr(zone, w, host, 0, chunk);
            rc = bus ? 0 : -ENOMEM;
            if (!rc && per_sector) {
                // Each sector carries its own number as its metadata.
                for (u32 k = 0; k < chunk && !rc; k += 512) {
                    ndm_pbn_req req{};
                    req.count = 1;
                    req.total_len = 512;
                    req.flags = wflags;
                    ndm_pbn_piece &pc = req.piece[0];
                    pc.zone_off = at + k;
                    pc.tag = (at + k) / 512;
                    pc.bus = bus + k;
                    pc.host = reinterpret_cast<u64>(static_cast<u8 *>(host) + k);
                    pc.len = 512;
                    pc.tagged = 1;
                    pc.close = 1;
                    rc = ndm_gen_cmd_dwwrite_pbn(zone, w, &req);
                }
            } else {
                if (!rc) rc = ndm_gen_cmd_dwwrite(zone, host, bus, w, at, at / 512, chunk, wflags, 1);
                if (!rc) rc = ndm_gen_cmd_dwwrite(zone, host, bus, w, at, 0, chunk, wflags, 1);
            }
            if (!rc) {
                // Counted before submission, because the completion may run before cmd_ctx_submit
                // returns. A refused submission gets no completion, so its count is taken back
                // here.
                __atomic_fetch_add(&outstanding, 1, __ATOMIC_ACQ_REL);
                rc = cmd_ctx_submit(w, 1, 0, nullptr);
                if (rc) __atomic_fetch_sub(&outstanding, 1, __ATOMIC_ACQ_REL);
            }
            if (rc) {
                failed = rc;
                break;
            }
            done += chunk;
        }
        // Reached after an error too: the superbuffers already sent must finish before any of the
        // batch is released.
        wait_outstanding(&outstanding, "io stuck in HW", nullptr, nullptr);
        for (u32 i = 0; i < used; i++) {
            cmd_ctx *cc = cmd_ctx_of(batch[i]);
            // Keeps the first error in submission order; later ones do not replace it.
            if (!failed && cc->result) failed = cc->result;
            put_cmd_ctx(batch[i], 0);
        }
    }
    rc = raw_ctx(bdev, CMD_CTX_TAG_DW_COMMIT, CMD_CTX_T_WRITE, nullptr, &sb);
    if (rc) {
        FMM_ERR(bdev->dbg, "unable to allocate commit sbuf ret %d \n", rc);
        return rc;
    }
    rc = ndm_gen_cmd_dwcommit(zone, sb, off, vals, (dbl ? GEN_F_TWO_PLANE : 0) | hi);
    if (!rc) rc = cmd_ctx_submit(sb, 0, 0, nullptr);
    put_cmd_ctx(sb, 0);
    return failed ? failed : rc;
}

// Reads the sectors of one write buffer that lie between off and off + len and pass the mask. Each
// lands at its own index in buf and the skipped ones leave gaps, so buf must cover the whole write
// buffer. With flag 0x1, 8 metadata bytes per sector follow the data: 48 sectors need 24576 + 384
// bytes.
int cmd_ctx_rd_wb(cmd_ctx_dev *bdev, u32 len, u64 off, void *buf, u32 flags, u32 *err_mask)
{
    zone_desc *zone = bdev->zone;
    const u64 start = wb_start(zone, off);
    const u32 sectors = wb_data_bytes(zone) / 512;
    const bool meta = flags & 0x1;
    const u32 rflags = (flags & 0x2) ? GEN_F_TAGGED : 0;
    // The top byte of flags picks sectors within each group of eight, and 0 there means all.
    // 0x0F000000 reads the first four of each group.
    const u32 mask = (flags >> 24) ? (flags >> 24) : 0xFF;
    u8 *mbuf = nullptr;
    if (meta) {
        mbuf = static_cast<u8 *>(kzalloc((size_t)sectors * CMD_CTX_META_REC, GFP_KERNEL));
        if (!mbuf) return -ENOMEM;
    }
    const u64 t0 = get_cycles();
    s32 outstanding = 0;
    superbuf *ctx[RAW_CTXS] = {};
    u32 nctx = 0, cmds = 0;
    u64 bus = 0, mbus = 0;
    int rc = 0;
    // Sends the current superbuffer and resets the command count, which makes the next selected
    // sector allocate a new context. The in-flight count rises first, because the completion may
    // come before the submission returns.
    auto submit_cur = [&] {
        __atomic_fetch_add(&outstanding, 1, __ATOMIC_ACQ_REL);
        const int s = cmd_ctx_submit(ctx[nctx - 1], 0, 0, nullptr);
        if (s) __atomic_fetch_sub(&outstanding, 1, __ATOMIC_ACQ_REL);
        cmds = 0;
        return s;
    };
    for (u32 i = 0; i < sectors && !rc; i++) {
        const u64 at = start + 512ull * i;
        if (at < off || at >= off + len || !(mask >> (i % 8) & 1)) continue;
        if (!cmds) {
            // All contexts are in use. What was already sent is still waited for and released
            // below.
            if (nctx == RAW_CTXS) {
                rc = -E2BIG;
                break;
            }
            rc = raw_ctx(bdev, CMD_CTX_TAG_RAW_RD, 0, raw_rd_done, &ctx[nctx]);
            if (rc) break;
            cmd_ctx_set_priv(ctx[nctx], reinterpret_cast<u64>(&outstanding));
            // The first context maps both buffers in full, and the later ones use addresses inside
            // those mappings.
            if (!nctx) {
                bus = ndm_get_rd_dma_addr(zone, ctx[0], buf, sectors * 512);
                if (meta)
                    mbus = ndm_get_rd_dma_addr(zone, ctx[0], mbuf, sectors * CMD_CTX_META_REC);
                if (!bus || (meta && !mbus)) rc = -ENOMEM;
            }
            // Counted even when the mapping failed, so the context is released at the end.
            nctx++;
            if (rc) break;
        }
        superbuf *sb = ctx[nctx - 1];
        rc = ndm_gen_cmd_read_pbn2(zone, sb, at, 512, 0, static_cast<u8 *>(buf) + 512ull * i,
                                   bus + 512ull * i, rflags);
        cmds += 3;
        if (!rc && meta) {
            rc = ndm_gen_cmd_read_ftl_mdata(zone, mbuf + (u64)CMD_CTX_META_REC * i,
                                            mbus + (u64)CMD_CTX_META_REC * i, sb, at, rflags);
            cmds += 2;
        }
        __atomic_fetch_add(&bdev->raw_rd_cur, 512, __ATOMIC_RELAXED);
        __atomic_fetch_add(&bdev->raw_rd_total, 512, __ATOMIC_RELAXED);
        // At 3 commands per sector, a read without metadata is sent after 128 sectors, when the
        // count reaches 384.
        if (!rc && cmds > SB_CMD_LIMIT) rc = submit_cur();
    }
    // Sends the last, partly filled superbuffer. After an error it is not sent, only released.
    if (!rc && cmds) rc = submit_cur();
    // Must come before the results are read and the contexts and the metadata buffer released,
    // since the card may still be writing to memory.
    wait_outstanding(&outstanding, nullptr, ctx[0], ctx[nctx ? nctx - 1 : 0]);
    __atomic_fetch_add(&bdev->raw_rd_cycles, get_cycles() - t0, __ATOMIC_RELAXED);
    __atomic_fetch_add(&bdev->raw_rd_calls, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&bdev->raw_rd_iosz, (s64)len, __ATOMIC_RELAXED);
    u32 m = 0;
    int first = 0;
    // The contexts go back last-first: the first holds the mappings.
    for (u32 k = nctx; k-- > 0;) {
        m |= error_mask(ctx[k]);
        // As the loop runs backwards, the last assignment comes from the lowest index, so the
        // earliest failing context decides the error.
        if (cmd_ctx_of(ctx[k])->result) first = cmd_ctx_of(ctx[k])->result;
    }
    if (err_mask) *err_mask = m;
    // Copies the first 8 bytes of each record. Sectors that were not read give zeros, because the
    // buffer came from kzalloc.
    if (meta && !rc)
        for (u32 i = 0; i < sectors; i++)
            memcpy(static_cast<u8 *>(buf) + 512ull * sectors + 8ull * i,
                   mbuf + (u64)CMD_CTX_META_REC * i, 8);
    for (u32 k = nctx; k-- > 0;)
        put_cmd_ctx(ctx[k], 0);
    kfree(mbuf);
    // Setup and submission errors come first, then a completion's error, and last a column mask
    // that no result reflected.
    if (rc) return rc;
    if (first) return first;
    return m ? -EIO : 0;
}

// ---- hooks

void cmd_ctx_update_raid55(superbuf *) {}
void cmd_ctx_gen_dpp(superbuf *) {}
void cmd_ctx_gen_raid15(superbuf *) {}
void cmd_ctx_gen_usb_raid(superbuf *) {}
void cmd_ctx_tag_io_dpp(superbuf *) {}
void cmd_ctx_set_io_flags(superbuf *, u32) {}
void bdev_send_bios_for_resubmission_and_free_nio(superbuf *) {}
int cmd_ctx_need_partial_submit_for_poll_rq(superbuf *)
{
    return 0;
}
int bdev_check_for_resubmission(superbuf *)
{
    return 0;
}

// Updates the error statistics only, without changing a pool. Each error counts once per column
// involved.
void bdev_mark_pools_blocked_and_update_stats(superbuf *sb)
{
    cmd_ctx *cc = ctx_checked(sb);
    ftl_instance *fi = ctx_fi(cc);
    const u32 n = ndm_get_num_errors(sb);
    for (u32 i = 0; i < n; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, status = 0, cols = 0;
        if (ndm_get_einfo(cc->zone, sb, i, &off, &sch, &planes, &status, &cols)) continue;
        // Clears the lowest set bit on each turn, so columns 0b1011 give three updates and an
        // empty mask gives none.
        for (u32 c = cols; c; c &= c - 1)
            qftl_btu_update_err_stats(fi, status, 0);
    }
}

} // namespace ncxv3
