// The segment-header area: two halves after the superblock region, records
// appended to the active one in write-block units, a full rewrite into the
// other half when it fills (the old half then erased behind the writes), a
// scan at start-up that picks the newest complete half, and the end marker
// of an orderly stop. Every flash access goes through `fi->flash`.
#include "btu_segh.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btu_fseg.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/clock.h"
#include "plat/seq_file.h"

namespace ncxv3
{

// Callers hand over segment descriptors; btu_seg_write queues their numbers and copies the records
// out at the flush, so changes made before it travel along. The flush passes through staging to
// write_segh_unit, which opens each erase block with a header. When no block is left, switch_copy
// rewrites all records into the other half, and bg_erase_step clears the old one between later
// units. At start-up bs_flash_read fills fi->segs from one half. The area's bounds must be set
// before the shared state is built; in it wsem serialises writers, qlock guards the queue and the
// erase completion speaks through atomic fields.
int init_drive = 1;

// The answer can change during start-up: bs_read_segh_wb clears the unclean bit when it meets a
// current end marker, and bs_flash_read asks again after its first pass for that reason. With
// init_drive at 2 the instance starts read-only and skips the rewrite, so no filler may be written
// either.
bool btu_wl_fixup_wanted(const ftl_instance *fi)
{
    return (btu_state(fi) & FTL_ST_UNCLEAN) && (fi->feature_flags & FTL_FEAT_WLC) &&
           init_drive != 2;
}

namespace
{
// UNUSABLE is set on both halves together when a bound is missing. ERASE_PENDING lasts from the
// moment an erase is planned until its last block is done. FULL_ERASED comes from the synchronous
// erase alone; the background erase ends with READY.
constexpr u32 HALF_UNUSABLE = 0x1, HALF_READY = 0x2, HALF_ERASE_PENDING = 0x4,
              HALF_FULL_ERASED = 0x8;
// All ones, so that the increment in write_ebh wraps to 0 for the first block of a half. In the
// scan the same value marks a slot for which no header was found.
constexpr u32 IDX_NONE = ~0u;
constexpr u32 QUEUE_UNITS = 64;

// Both bounds are write-block numbers and the end is inclusive: it names the half's last write
// block. Loops over a half therefore compare with <=.
struct segh_half {
    u64 start_wb, end_wb;
    u32 flags; // HALF_*; the erase completion changes it
};

// Lives in fi->mod from setup_state to release_state. Once writers run, the write offset, the
// erase-block header, staging and the bad lists are changed under wsem, and the queue under qlock.
struct segh_state {
    u32 ebs_per_half;
    // The queue holds segment numbers. A segment is in it at most once, because SEGD_F_HDR_QUEUED
    // stays set on its descriptor until the flush has copied the record.
    u32 qcount, qroom;
    u32 *queue;
    u8 *staging; // QUEUE_UNITS units of copy_size
    u8 *hdrbuf;  // one unit: the erase-block header being written
    // Byte offset of the next write block. A multiple of the erase-block size means that an
    // erase-block header is due there before any records.
    u64 woff;
    u32 active;
    // Erase blocks that gave an error, by half, kept until the half is left. They cannot be
    // retired earlier because they may still hold live records.
    u64 *bad[2];
    u32 nbad[2], bad_room;
    erase_block_header ebh;
    // Highest erase-block header sequence used so far, across both halves. The scan restores it
    // from flash, so a header written later outranks every one the scan accepted.
    u64 ebh_seq;
    // Columns left out of writes to the current erase block. write_ebh sets it afresh for each
    // block, and handle_werr may add one failed column.
    u16 cur_mask;
    segh_half half[2];
    // background erase; the completion touches only these and half flags
    u32 erase_pending, countdown;
    // erase_pos is the next block to consider and erase_off the one last submitted. The completion
    // compares the first with the end of the half; a failed erase is retired by the second.
    u64 erase_pos, erase_off;
    // erase_idle is 0 while an erase runs. It is the completion's last store, so whoever sees 1
    // also sees the flags stored before it.
    u32 erase_half, erase_idle;
    u32 erase_failed; // erase_off failed: to be marked bad by a writer

    spinlock_t qlock;
    semaphore wsem;
    wait_queue_head_t wq;
    u32 rdwl_track;
    // Pool in which the area ends. Quiescing covers every pool from 0 up to it, because the area
    // follows the superblock region at the front of the device.
    u32 last_pool;
    u32 segs_to_rebuild;
    u32 bad_rsvd_ebs;
    bool registered;
    ncxcommon::proc_reg reg_stats;
    segh_stats st;
};

segh_state *state_of(ftl_instance *fi)
{
    return static_cast<segh_state *>(fi->mod[FTL_MOD_SEG]);
}

u32 bits(u32 v)
{
    return (u32)__builtin_popcount(v);
}
// Counters move under different locks and are read by the register.
void bump(u32 &c, u32 by = 1)
{
    __atomic_fetch_add(&c, by, __ATOMIC_RELAXED);
}
static_assert(sizeof(segh_stats) % sizeof(u32) == 0, "counters only");
// Loads counter by counter, so each value is whole but the set is not one moment: a counter bumped
// during the loop may show while an earlier one does not. The assertion above lets the structure
// be walked as u32 words.
segh_stats snapshot(const segh_stats &a)
{
    segh_stats r;
    const u32 *src = reinterpret_cast<const u32 *>(&a);
    u32 *dst = reinterpret_cast<u32 *>(&r);
    for (size_t i = 0; i < sizeof(r) / sizeof(u32); i++)
        dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    return r;
}
// Pairs with the release store in stv and with flags_set: data stored before the flag is visible
// once the flag has been seen.
u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void stv(u32 *p, u32 v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
// Half flags change in the erase completion too.
void flags_set(u32 *p, u32 set, u32 clear)
{
    // A failed exchange reloads old with the current word, so the loop needs no body. A bit named
    // in both set and clear ends up cleared.
    u32 old = ld(p);
    while (!__atomic_compare_exchange_n(p, &old, (old | set) & ~clear, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
}

// Records are 64 bytes, so a 4096-byte copy holds 64. Zero would make the divisions by this number
// fail, hence the check in setup_state.
u32 records_per_unit(const ftl_instance *fi)
{
    return fi->copy_size / sizeof(segment_header_record);
}

u64 half_start(const ftl_instance *fi, const segh_state *s, u32 h)
{
    return s->half[h].start_wb * fi->wb_size;
}
// Offset where the last write block starts, not the first byte after the half.
u64 half_end(const ftl_instance *fi, const segh_state *s, u32 h)
{
    return s->half[h].end_wb * fi->wb_size;
}
// Counts by address, so unusable blocks inside the range are included. The end is the last write
// block's offset, hence the +1: with 4 MiB blocks, 32 KiB write blocks and four blocks from offset
// 0, the end is 16 MiB - 32 KiB, the quotient is 3 and the result 4. A missing bound gives 0.
u32 ebs_in_range(const ftl_instance *fi, u32 h)
{
    if (fi->segh_start[h] == FTL_SB_NONE || fi->segh_end[h] == FTL_SB_NONE ||
        fi->segh_end[h] < fi->segh_start[h] || !fi->eb_size)
        return 0;
    return (u32)((fi->segh_end[h] - fi->segh_start[h]) / fi->eb_size + 1);
}

// The area's usability test is the superblock's; the column mask of a
// usable block is the union of its pool's and its own.
bool eb_usable(ftl_instance *fi, u64 off, bool mark, u16 *mask)
{
    const sb_flash_ops *io = fi->flash;
    u8 pm = 0;
    if (!btu_super_block_usable(fi, io, off, &pm, mark, "segh")) return false;
    u8 cols = 0;
    // A block that passed the usability test can still be bad in a column, which must then be
    // masked. A good block and a failed query both add no columns.
    if (io->is_bad(io->ctx, off, &cols) <= 0) cols = 0;
    if (mask) *mask = (u16)(pm | cols);
    return true;
}

// The reason goes after the operator's READ-ONLY message, once.
__attribute__((format(printf, 2, 3))) void readonly(ftl_instance *fi, const char *fmt, ...)
{
    // The first reason stands. Later failures usually follow from the first and would hide it.
    if (btu_is_readonly(fi)) return;
    char why[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof(why), fmt, ap);
    va_end(ap);
    btu_set_readonly(fi, why);
}

// The table's refusal comes from the card, not from a broken invariant:
// the instance stops writing instead of the host stopping.
int mark_bad_all(ftl_instance *fi, u64 off)
{
    const int rc = fi->flash->mark_bad(fi->flash->ctx, off, 0xFF, 0);
    if (rc) {
        FMM_ERR(fi->dbg, "Segment header mark bad of offset %llu failed ret %d\n",
                (unsigned long long)off, rc);
        readonly(fi, "Segment header mark bad failed %d", rc);
    }
    return rc;
}

// Each block is listed once, however many errors it gives. Since bad_room is the block count of
// the larger half, the assertion holds as long as eb lies in half h.
void list_bad(ftl_instance *fi, segh_state *s, u32 h, u64 eb, const char *what)
{
    for (u32 i = 0; i < s->nbad[h]; i++)
        if (s->bad[h][i] == eb) return;
    FMM_ASSERT(s->nbad[h] < s->bad_room);
    s->bad[h][s->nbad[h]++] = eb;
    FMM_INFO(fi->dbg, "%s mark bad off %llu blk %u cnt %u total %u\n", what, (unsigned long long)eb,
             h, s->nbad[h], s->bad_room);
}

// ---- state

void release_state(ftl_instance *fi)
{
    // Also serves a half-built state, as freeing null does nothing, and a second call finds no
    // state and returns. It frees the descriptors too, so registers and a running erase must be
    // finished with first.
    segh_state *s = state_of(fi);
    if (!s) return;
    kfree(s->bad[0]);
    kfree(s->bad[1]);
    kfree(s->hdrbuf);
    vfree(s->staging);
    kfree(s->queue);
    vfree(fi->segs);
    fi->segs = nullptr;
    kfree(s);
    fi->mod[FTL_MOD_SEG] = nullptr;
}

int setup_state(ftl_instance *fi)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_SEG]);
    if (!fi->flash || !fi->copy_size || !fi->copy_count || !fi->wb_size || !fi->eb_size ||
        !records_per_unit(fi))
        return -EINVAL;
    auto *s = static_cast<segh_state *>(kzalloc(sizeof(segh_state), GFP_KERNEL));
    if (!s) return -ENOMEM;
    fi->mod[FTL_MOD_SEG] = s;
    // No erase is running yet. Left at 0, this would make the wait in btu_seg_deinit endless.
    s->erase_idle = 1;
    s->countdown = 4;
    sema_init(&s->wsem, 1);
    spin_lock_init(&s->qlock);
    init_waitqueue_head(&s->wq);
    s->last_pool = fi->pool_size && fi->segh_end[1] != FTL_SB_NONE
                       ? (u32)(fi->segh_end[1] / fi->pool_size)
                       : 0;
    s->ebs_per_half = btu_segh_ebs_per_half(fi);
    // One missing bound disables both halves, since a rewrite needs a second half to go to.
    bool none = false;
    for (u32 h = 0; h < 2; h++)
        none |= fi->segh_start[h] == FTL_SB_NONE || fi->segh_end[h] == FTL_SB_NONE;
    for (u32 h = 0; h < 2; h++) {
        if (none) {
            s->half[h].flags = HALF_UNUSABLE;
            s->half[h].start_wb = s->half[h].end_wb = ~0ull;
        } else {
            s->half[h].start_wb = fi->segh_start[h] / fi->wb_size;
            s->half[h].end_wb = fi->segh_end[h] / fi->wb_size;
        }
    }
    // At least one element, so that a null pointer below means a failed allocation and not an
    // empty zone.
    const u32 n = fi->total_segs ? fi->total_segs : 1;
    fi->segs = static_cast<segment_descriptor *>(vzalloc((size_t)n * sizeof(segment_descriptor)));
    s->qroom = QUEUE_UNITS * records_per_unit(fi);
    s->queue = static_cast<u32 *>(kzalloc((size_t)s->qroom * sizeof(u32), GFP_KERNEL));
    s->staging = static_cast<u8 *>(vzalloc((size_t)QUEUE_UNITS * fi->copy_size));
    s->hdrbuf = static_cast<u8 *>(kzalloc(fi->copy_size, GFP_KERNEL));
    const u32 e0 = ebs_in_range(fi, 0), e1 = ebs_in_range(fi, 1);
    FMM_INFO(fi->dbg, "Total eb, b0 %u b1 %u %u\n", e0, e1, e0 > e1 ? e0 : e1);
    // Sized for the larger half, because either list may come to hold every block of its half.
    s->bad_room = e0 > e1 ? e0 : e1;
    const size_t room = (size_t)(s->bad_room ? s->bad_room : 1) * sizeof(u64);
    s->bad[0] = static_cast<u64 *>(kzalloc(room, GFP_KERNEL));
    s->bad[1] = static_cast<u64 *>(kzalloc(room, GFP_KERNEL));
    if (!fi->segs || !s->queue || !s->staging || !s->hdrbuf || !s->bad[0] || !s->bad[1]) {
        release_state(fi);
        return -ENOMEM;
    }
    for (u32 i = 0; i < n; i++)
        spin_lock_init(&fi->segs[i].lock);
    stv(&s->active, 0);
    s->woff = fi->segh_start[0];
    s->ebh.index = IDX_NONE;
    segh_end_marker_init(fi);
    return 0;
}

// ---- writing

// A failed write of a header or header write block: 0 when the block can
// be used on with the failed column masked, -EIO when the writer moved to
// the next erase block.
int handle_werr(ftl_instance *fi, segh_state *s, u8 err_cols)
{
    bump(s->st.write_errs);
    // A masked column was not written: its status says nothing.
    const u32 failed = err_cols & ~s->cur_mask;
    FMM_INFO(fi->dbg, "Write err off %llu mask %x smask %x\n", (unsigned long long)s->woff, failed,
             s->cur_mask);
    // The failing offset may lie anywhere in the block, while the bad-block table and the lists
    // work with the block's start.
    const u64 eb = s->woff - s->woff % fi->eb_size;
    // A failure that names no column gives nothing to mask: the data may be
    // lost, so the write is not counted done.
    if (failed && bits(failed | s->cur_mask) <= 1) {
        // With mask 0 and errors 0x4, failed is 0x4, a single column: it is masked and the write
        // counts as done. If 0x2 then fails in the same block, the union 0x6 has two bits and the
        // block is given up. A repeated 0x4 leaves failed at 0, which also gives the block up.
        s->cur_mask = (u16)(s->cur_mask | failed);
        // Bad for the failed column now, for all of them once the half is
        // left: a block bad for every column is skipped by the scan, and
        // the records already in it would be lost with it.
        const int rc = fi->flash->mark_bad(fi->flash->ctx, eb, (u8)failed, 0);
        if (rc) FMM_INFO(fi->dbg, "segh mark bad off %llu rc %d\n", (unsigned long long)eb, rc);
        list_bad(fi, s, s->active, eb, "Seg write");
        return 0;
    }
    // The new offset is a block start, so write_segh_unit begins the retry with a fresh
    // erase-block header. Records already written to the abandoned block stay there for the scan
    // to find.
    s->woff = eb + fi->eb_size;
    list_bad(fi, s, s->active, eb, "Seg write");
    return -EIO;
}

// These two codes are handled as write errors that a masked column or the next block can get
// round. Any other code goes back to the caller unchanged.
bool lost(int rc)
{
    return rc == -ETIMEDOUT || rc == -EIO;
}

int write_ebh(ftl_instance *fi, segh_state *s)
{
    const sb_flash_ops *io = fi->flash;
    // Raised once per call and not per attempt, so skipped or failed blocks leave no gap in the
    // indices, which bs_ebh_read would refuse. The sequence rises with each attempt: if two blocks
    // carry one index, the later one wins the scan.
    s->ebh.index++;
    s->ebh.signature = EBH_SIGNATURE;
    s->ebh.generation = fi->seed;
    // On success the offset still points at the header and the caller steps past it. Skipping a
    // block adds a whole block, which keeps the offset aligned.
    while (s->woff <= half_end(fi, s, s->active)) {
        u16 mask = 0;
        if (!eb_usable(fi, s->woff, false, &mask)) {
            s->woff += fi->eb_size;
            continue;
        }
        s->cur_mask = mask;
        if (mask) bump(s->st.masked_ebh);
        s->ebh.sequence = ++s->ebh_seq;
        memset(s->hdrbuf, 0, fi->copy_size);
        auto *h = reinterpret_cast<erase_block_header *>(s->hdrbuf);
        // The CRC goes into the copy in hdrbuf, so the header kept in the state stays unsealed and
        // can be changed for the next attempt.
        memcpy(h, &s->ebh, sizeof(*h));
        ebh_seal(h);
        u8 ec = 0;
        int rc = io->write(io->ctx, s->woff, s->hdrbuf, fi->copy_size, fi->copy_count,
                           (u8)s->cur_mask, FTL_IO_SEGH, &ec);
        if (lost(rc)) {
            if (handle_werr(fi, s, ec) == 0) return 0;
            continue;
        }
        return rc;
    }
    // The half is full. btu_seg_write answers this code with a switch to the other half; in the
    // middle of a full rewrite it is a failure.
    return -ENOSPC;
}

// Writes the unit at `buf` at the write offset, an erase-block header first
// where a block begins.
int write_segh_unit(ftl_instance *fi, segh_state *s, const u8 *buf)
{
    const sb_flash_ops *io = fi->flash;
    for (;;) {
        // Running out of space shows up here, at a block boundary. Inside a block that already has
        // its header, the remaining write blocks are still free.
        if (s->woff % fi->eb_size == 0) {
            const int rc = write_ebh(fi, s);
            if (rc) {
                FMM_INFO(fi->dbg, "Write EBH failed at offset %llu with error %d\n",
                         (unsigned long long)s->woff, rc);
                return rc;
            }
            s->woff += fi->wb_size;
        }
        u8 ec = 0;
        const int rc = io->write(io->ctx, s->woff, buf, fi->copy_size, fi->copy_count,
                                 (u8)s->cur_mask, FTL_IO_SEGH, &ec);
        if (lost(rc)) {
            if (handle_werr(fi, s, ec) == 0) break;
            // The block was given up, so the same unit is written again in the next one, behind a
            // new header. buf must stay unchanged until this function returns.
            continue;
        }
        if (rc) return rc;
        break;
    }
    s->woff += fi->wb_size;
    return 0;
}

void pad_unit(ftl_instance *fi, u8 *unit, u32 n)
{
    const u32 rpu = records_per_unit(fi);
    // The scan accepts a copy only if every record slot in it passes its CRC, so empty slots
    // repeat the last record. With 64 slots and n = 3, slots 3 to 63 repeat slot 2. The repeats
    // have the same sequence and bs_add_unit discards them.
    for (u32 i = n; i < rpu && n; i++)
        memcpy(unit + (size_t)i * 64, unit + (size_t)(n - 1) * 64, 64);
    if (rpu * 64 < fi->copy_size) memset(unit + (size_t)rpu * 64, 0, fi->copy_size - rpu * 64);
}

// Every record afresh into the active half, in segment order. Each unit is
// filled once: a write error retries the same unit in the next block, so the
// counts it raises are raised once.
int write_all_segh(ftl_instance *fi, segh_state *s)
{
    flags_set(&s->half[s->active].flags, 0, HALF_READY);
    const u32 rpu = records_per_unit(fi);
    // With 100 segments and 64 records to a unit this writes two units, the second with 36 records
    // and 28 repeats. Only the first unit of staging is used, which btu_seg_write relies on when
    // it switches in mid-flush.
    for (u32 seg = 0; seg < fi->total_segs;) {
        const u32 n = fi->total_segs - seg < rpu ? fi->total_segs - seg : rpu;
        for (u32 i = 0; i < n; i++) {
            segment_descriptor *d = &fi->segs[seg + i];
            auto *slot = reinterpret_cast<segment_header_record *>(s->staging + (size_t)i * 64);
            spin_lock(&d->lock);
            // Raised for every segment in each rewrite, so all records written by one rewrite
            // agree on it. scan_area compares the first record of each half to find the newer one.
            d->hdr.switch_count++;
            // The area's own segments are erased by these rewrites.
            if (d->hdr.type == SEG_TYPE_RESERVED && d->hdr.seq) {
                d->hdr.erase_count++;
                d->hdr.erase_time = btu_fseg_age(fi);
            }
            // Copied under the segment lock so that the record is not caught half changed. The CRC
            // is computed on the copy, outside the lock.
            memcpy(slot, &d->hdr, sizeof(*slot));
            spin_unlock(&d->lock);
            segh_seal(slot);
        }
        pad_unit(fi, s->staging, n);
        if (const int rc = write_segh_unit(fi, s, s->staging)) return rc;
        seg += n;
    }
    return 0;
}

// ---- erasing

int bs_blk_erase(ftl_instance *fi, segh_state *s, u32 h)
{
    segh_half &hf = s->half[h];
    if (ld(&hf.flags) & HALF_UNUSABLE) return -ENOSPC;
    stv(&s->erase_idle, 0);
    flags_set(&hf.flags, HALF_ERASE_PENDING, HALF_FULL_ERASED);
    int rc = 0;
    u32 counted = 0;
    const u64 end = half_end(fi, s, h);
    for (u64 off = half_start(fi, s, h); off <= end; off += fi->eb_size) {
        u16 mask = 0;
        if (!eb_usable(fi, off, true, &mask)) {
            FMM_INFO(fi->dbg, "Offset %llu is bad, ret %d\n", (unsigned long long)off, rc);
            // A skipped block is no failure, so an error left by the block before it is dropped
            // here.
            rc = 0;
            continue;
        }
        u8 failed = 0;
        rc = fi->flash->erase(fi->flash->ctx, off, &failed);
        if (rc) {
            bump(s->st.erase_errs);
            if (mark_bad_all(fi, off)) continue;
            // Still usable with that column masked, until the half is left;
            // a failure that names no column leaves nothing to mask.
            if (!failed || bits((u32)(failed | mask)) > 1) continue;
        }
        counted++;
    }
    // Flags first, idle last, in the same order as the completion, so that a reader who sees idle
    // finds the flags settled.
    flags_set(&hf.flags, HALF_READY | HALF_FULL_ERASED, HALF_ERASE_PENDING);
    stv(&s->erase_idle, 1);
    // One block erased is enough for success, whatever errors the other blocks gave; write_ebh
    // skips those marked bad when it gets there.
    return counted ? 0 : rc;
}

// Runs where nothing may sleep: marking the block bad (the bad-block
// table's NOR) is left to the next writer (settle_failed_erase).
void segh_erase_one_callback(void *arg, int rc)
{
    auto *fi = static_cast<ftl_instance *>(arg);
    segh_state *s = state_of(fi);
    if (rc) {
        bump(s->st.erase_errs);
        stv(&s->erase_failed, 1);
    }
    const u32 h = s->erase_half;
    // One erase is run at a time. While blocks remain, the pending mark lets a later bg_erase_step
    // submit the next one; past the end the half becomes ready.
    if (s->erase_pos <= half_end(fi, s, h))
        stv(&s->erase_pending, 1);
    else
        flags_set(&s->half[h].flags, HALF_READY, HALF_ERASE_PENDING);
    // Last: a switch waiting for the half reads the flags above after it.
    stv(&s->erase_idle, 1);
}

// A writer retires the block whose background erase failed, before the
// next erase is started and before its half is written again.
void settle_failed_erase(ftl_instance *fi, segh_state *s)
{
    // erase_off belongs to the erase in flight until idle is seen. Clearing the mark afterwards
    // makes room for the next failure, and one mark is enough for one erase at a time.
    if (!ld(&s->erase_idle) || !ld(&s->erase_failed)) return;
    (void)mark_bad_all(fi, s->erase_off);
    stv(&s->erase_failed, 0);
}

// Called by the writer after each unit, with wsem held, and starts at most one erase. The old half
// is thus cleared while the new one fills, instead of holding up one write for all its blocks.
void bg_erase_step(ftl_instance *fi, segh_state *s)
{
    settle_failed_erase(fi, s);
    if (!ld(&s->erase_pending) || !ld(&s->erase_idle)) return;
    // Counts down only while an erase is waiting and none is running. The initial 4 lets the
    // fourth such call start the first erase.
    if (--s->countdown) return;
    // With 256 write blocks to an erase block the spacing is 32 units, so about eight old blocks
    // are erased for each new one filled. The minimum of 1 matters, since a count of 0 would wrap
    // at the decrement.
    const u32 every = fi->wbs_per_eb / 8;
    s->countdown = every ? every : 1;
    // Cleared before the submission, because the completion may set it again before the submitting
    // call has returned.
    stv(&s->erase_pending, 0);
    const u32 h = s->erase_half;
    const u64 end = half_end(fi, s, h);
    while (s->erase_pos <= end && !eb_usable(fi, s->erase_pos, true, nullptr))
        s->erase_pos += fi->eb_size;
    // Only unusable blocks were left. The half keeps ERASE_PENDING, so the next switch erases it
    // synchronously before using it.
    if (s->erase_pos > end) return;
    // The completion reads these fields and may run at once, so all of them, idle included, are
    // set before the erase is submitted.
    s->erase_off = s->erase_pos;
    s->erase_pos += fi->eb_size;
    stv(&s->erase_idle, 0);
    const sb_flash_ops *io = fi->flash;
    int rc;
    if (io->erase_async) {
        rc = io->erase_async(io->ctx, s->erase_off, segh_erase_one_callback, fi);
    } else {
        segh_erase_one_callback(fi, io->erase(io->ctx, s->erase_off, nullptr));
        rc = 0;
    }
    // No completion follows a refused submission, so the idle mark is restored here; otherwise
    // btu_seg_deinit would wait for it without end.
    if (rc) {
        stv(&s->erase_idle, 1);
        flags_set(&s->half[h].flags, 0, HALF_ERASE_PENDING);
        readonly(fi, "Segment header other block erase submit failed %d", rc);
    }
}

// Call it once the half's records are complete elsewhere: a block bad for all columns is skipped
// by the scan. Errors need no handling here, as mark_bad_all has already made the instance
// read-only.
void mark_listed_bad(ftl_instance *fi, segh_state *s, u32 h)
{
    for (u32 i = 0; i < s->nbad[h]; i++)
        (void)mark_bad_all(fi, s->bad[h][i]);
    s->nbad[h] = 0;
}

// Runs with wsem held. The old half keeps its blocks until the new one holds every record, so a
// power cut during the rewrite leaves a complete half behind. A failure makes the instance
// read-only.
int switch_copy(ftl_instance *fi, segh_state *s, int erase_now)
{
    if ((ld(&s->half[0].flags) | ld(&s->half[1].flags)) & HALF_UNUSABLE) {
        readonly(fi, "No good segment header copy left");
        return -ENOSPC;
    }
    const u32 o = 1 - s->active;
    int rc = 0;
    settle_failed_erase(fi, s);
    // The new half filled before the background erase of the other was finished. At most one erase
    // is in flight and only a writer starts another, so the wait ends; then the whole half is
    // erased here.
    if (ld(&s->half[o].flags) & HALF_ERASE_PENDING) {
        while (!ld(&s->erase_idle))
            msleep(1);
        settle_failed_erase(fi, s);
        // Cancels the rest of the background erase, which would otherwise go on into the half
        // about to be written.
        stv(&s->erase_pending, 0);
        rc = bs_blk_erase(fi, s, o);
        if (rc) {
            readonly(fi, "Segment header other block erase failed %d", rc);
            return rc;
        }
    }
    bump(s->st.cur_switches);
    // From here the writer works in the other half, beginning with its first block and header
    // index 0.
    stv(&s->active, o);
    s->ebh.index = IDX_NONE;
    s->woff = half_start(fi, s, o);
    rc = write_all_segh(fi, s);
    if (rc) {
        readonly(fi, "Segment header write failed with error %d", rc);
        return rc;
    }
    const u32 old = 1 - o;
    mark_listed_bad(fi, s, old);
    if (!erase_now) {
        // The half and position are stored before erase_pending, whose release store makes them
        // visible to whoever acts on it.
        flags_set(&s->half[old].flags, HALF_ERASE_PENDING, HALF_FULL_ERASED);
        s->erase_half = old;
        s->erase_pos = half_start(fi, s, old);
        stv(&s->erase_pending, 1);
        return 0;
    }
    rc = bs_blk_erase(fi, s, old);
    if (rc) readonly(fi, "Segment header other block erase failed %d", rc);
    return rc;
}

// ---- pool quiesce

// The pools whose write blocks share a write group with the area's pools
// must not get new write blocks while the area is written: commit what
// they have open and keep them in the SEGH set meanwhile.
u32 pool_footprint(const ftl_instance *fi, u32 p, u64 fp[2])
{
    // The group depends on the card: without cap_sdw it is the pools of the same write group, with
    // cap_sdw but not cap10 the pool alone, and with both the pools of the same wow_grp.
    fp[0] = fp[1] = 0;
    u32 n = 0;
    for (u32 q = 0; q < fi->pool_count && q < FTL_MAX_POOLS; q++) {
        bool in;
        if (!fi->cap_sdw)
            in = fi->du[q].wrgrp == fi->du[p].wrgrp;
        else if (!fi->cap10)
            in = q == p;
        else
            in = fi->du[q].wow_grp == fi->du[p].wow_grp;
        if (in) {
            // Two words of 64 bits cover the pools: pool 70 is bit 6 of word 1.
            fp[q / 64] |= 1ull << (q % 64);
            n++;
        }
    }
    return n;
}

bool pool_in(const pool_bmap &b, u32 p)
{
    return (__atomic_load_n(&b.w[p / 64], __ATOMIC_RELAXED) >> (p % 64)) & 1;
}

// The footprints join SEGH and INUSE is read in one section under the
// allocator's lock: a selection either sees the pool held or has already
// marked it in use, and then its writes are committed here.
void quiesce_pools(ftl_instance *fi, segh_state *s, u64 added[2])
{
    added[0] = added[1] = 0;
    for (u32 p = 0; p <= s->last_pool && p < fi->pool_count && p < FTL_MAX_POOLS; p++) {
        u64 fp[2];
        pool_footprint(fi, p, fp);
        // in_use has one place more than this array: slot 0 is the pool itself and slot 1 + i its
        // peer i. Peers are collected before the lock is taken, to keep the locked section short.
        u32 peers[8];
        u32 np = 0;
        bool too_many = false;
        for (u32 q = 0; q < fi->pool_count && q < FTL_MAX_POOLS; q++) {
            if (q == p || fi->du[q].wrgrp != fi->du[p].wrgrp) continue;
            if (np == 8) {
                too_many = true;
                break;
            }
            peers[np++] = q;
        }
        bool in_use[9] = {};
        spin_lock(&fi->aseg_lock);
        // fetch_or returns the earlier word, so added collects the bits that this call turned on.
        // With footprint 0x3 and 0x1 already set, added gains 0x2, and unquiesce_pools leaves the
        // earlier bit alone.
        for (u32 w = 0; w < 2; w++)
            added[w] |=
                fp[w] & ~__atomic_fetch_or(&fi->bmap[PB_SEGH].w[w], fp[w], __ATOMIC_SEQ_CST);
        in_use[0] = pool_in(fi->bmap[PB_INUSE], p);
        for (u32 i = 0; i < np; i++)
            in_use[1 + i] = pool_in(fi->bmap[PB_INUSE], peers[i]);
        spin_unlock(&fi->aseg_lock);
        if (too_many) readonly(fi, "can not handle a work group which serves more than two DUs");
        // Without a commit hook the pools are still held back from new selections, but there is
        // nothing to call for their open write blocks. The hook is tested again under the
        // semaphore below.
        if (!__atomic_load_n(&fi->force_commit, __ATOMIC_ACQUIRE)) continue;
        bool any = false;
        for (u32 i = 0; i <= np; i++)
            any = any || in_use[i];
        if (!any) continue;
        down(&fi->force_commit_sem);
        int rc = 0;
        // The device may have gone meanwhile, and its writes with it.
        if (fi->force_commit) {
            // The pool itself goes first, then its peers that were in use; the first failure ends
            // the commits for this pool.
            if (in_use[0]) rc = fi->force_commit(fi->force_commit_arg, p, 3, 1, 0);
            for (u32 i = 0; i < np && rc == 0; i++)
                if (in_use[1 + i]) rc = fi->force_commit(fi->force_commit_arg, peers[i], 3, 1, 0);
        }
        up(&fi->force_commit_sem);
    }
}

// Takes out only the bits quiesce_pools reported. Pools that were in the SEGH set before the write
// stay in it.
void unquiesce_pools(ftl_instance *fi, const u64 added[2])
{
    spin_lock(&fi->aseg_lock);
    __atomic_and_fetch(&fi->bmap[PB_SEGH].w[0], ~added[0], __ATOMIC_SEQ_CST);
    __atomic_and_fetch(&fi->bmap[PB_SEGH].w[1], ~added[1], __ATOMIC_SEQ_CST);
    spin_unlock(&fi->aseg_lock);
}

// ---- start-up scan

struct scan_ctx {
    // Indexed by the index stored in the header, not by place on flash. After bs_ebh_read the
    // slots from 0 up are therefore in the order the blocks were written, even if bad blocks were
    // skipped.
    erase_block_header *items[2];
    u32 n[2];
    u8 *rbuf; // every copy of one write block
    u8 *unit;
    // A first pass that only looks for an orderly stop's end marker: its
    // reads ask for no word-line fix-up, which writes filler.
    bool probe;
};

bool scan_fixup(const ftl_instance *fi, const scan_ctx &c)
{
    return !c.probe && btu_wl_fixup_wanted(fi);
}

// The header's zero field is reused in memory for the physical erase-block number, which
// bs_ebh_read stores there after the CRC has been checked.
u32 item_eb(const erase_block_header &h)
{
    return h.zero;
}

u32 read_opts(ftl_instance *fi)
{
    u32 o = FTL_IO_SEGH;
    if (btu_super_get_cur_version(fi) > 137) o |= FTL_IO_VERSION;
    return o;
}

// Fills the half's slots from its erase-block headers. 0 means a gapless run from index 0,
// -ENODATA that the half offers nothing to load, and any other error ends the scan. One pass over
// the addresses is enough, since each header says where it belongs.
int bs_ebh_read(ftl_instance *fi, segh_state *s, scan_ctx &c, u32 h)
{
    const sb_flash_ops *io = fi->flash;
    erase_block_header *items = c.items[h];
    const u32 n = c.n[h];
    for (u32 i = 0; i < n; i++) {
        memset(&items[i], 0, sizeof(items[i]));
        items[i].index = IDX_NONE;
    }
    u32 cnt = 0;
    bool any = false;
    const u64 start = fi->segh_start[h];
    for (u32 k = 0; k < n; k++) {
        const u64 off = start + (u64)k * fi->eb_size;
        if (!btu_super_block_readable(fi, io, off)) continue;
        u32 opts = read_opts(fi);
        if (scan_fixup(fi, c)) opts |= FTL_IO_FIXUP;
        u8 ec = 0;
        // A failed read may leave the buffer as the last block had it.
        memset(c.rbuf, 0, (size_t)fi->copy_size * fi->copy_count);
        const int rc = io->read(io->ctx, off, c.rbuf, fi->copy_size, fi->copy_count, opts, &ec);
        // An erased block answers -61 with every column flagged: nothing
        // failed there.
        if (ec && rc != -ENODATA) {
            FMM_INFO(fi->dbg, "ebh rd err off %llu err %x ret %d\n", (unsigned long long)off, ec,
                     rc);
            // Listed even if another copy turns out readable: the block can still be loaded now
            // and is retired after its records have been rewritten.
            list_bad(fi, s, h, off, "Read ebh");
        }
        if (rc == -ENODATA) continue;
        const erase_block_header *hd = nullptr;
        // The first copy with a good signature and CRC stands for the block. If none has one, the
        // block is passed over, and a gap it leaves is caught below.
        for (u32 cp = 0; cp < fi->copy_count; cp++) {
            auto *x =
                reinterpret_cast<const erase_block_header *>(c.rbuf + (size_t)cp * fi->copy_size);
            if (ebh_ok(x)) {
                hd = x;
                break;
            }
            FMM_INFO(fi->dbg, "CRC mismatch off %llu index %u stored %x cal %x\n",
                     (unsigned long long)off, x->index, x->crc, ebh_crc32(x));
        }
        if (!hd) continue;
        // A header from an earlier format of the device has a good CRC too; its generation tells
        // it apart.
        if (hd->generation != fi->seed) {
            FMM_INFO(fi->dbg, "Bad gen %u exp %u off %llu\n", hd->generation, fi->seed,
                     (unsigned long long)off);
            continue;
        }
        // Checked before the index is used to address items. A number this large cannot belong to
        // a half of n blocks.
        if (hd->index >= n) {
            FMM_INFO(fi->dbg, "ebh index missing %d %d %d\n", (int)h, (int)hd->index, (int)n);
            return -EINVAL;
        }
        any = true;
        erase_block_header &it = items[hd->index];
        // Two blocks share an index when a header write failed and was repeated further on. The
        // higher sequence is the later attempt and replaces the other, whichever is met first.
        if (it.index != IDX_NONE && hd->sequence <= it.sequence) continue;
        it = *hd;
        it.zero = (u32)(off / fi->eb_size);
        if (hd->index + 1 > cnt) cnt = hd->index + 1;
        if (hd->sequence > s->ebh_seq) s->ebh_seq = hd->sequence;
        // Flash contents, not an invariant: a stale later block keeps the mark.
        if (scan_fixup(fi, c) && fi->fixup && it.zero >= fi->fixup->segh_eb[h]) {
            fi->fixup->segh_eb[h] = it.zero;
            FMM_INFO(fi->dbg, "EU-Fixup: Found last segh eb %u in block %d at index %u\n", it.zero,
                     (int)h, hd->index);
        }
    }
    if (!any) return -ENODATA;
    // Blocks are erased from the front: a half whose first header is gone
    // is an old half caught mid-erase, not a damaged one.
    if (items[0].index == IDX_NONE) {
        FMM_INFO(fi->dbg, "ebh index missing %d %d %d\n", (int)h, 0, (int)cnt);
        return -ENODATA;
    }
    // Indices 0, 1 and 3 stop at slot 2. The missing block may have held newer records, so the
    // half is refused rather than loaded with older ones.
    for (u32 i = 0; i < cnt; i++)
        if (items[i].index != i) {
            FMM_INFO(fi->dbg, "ebh index missing %d %d %d\n", (int)h, (int)i, (int)cnt);
            return -EINVAL;
        }
    return 0;
}

// An orderly stop writes its marker last, into the half it left active: a
// marker of another format, of the other half or in a block older than the
// half's newest (one an erase skipped) is what an earlier stop left.
bool current_end_marker(const ftl_instance *fi, const scan_ctx &c, u32 h, u32 k,
                        const segment_end_marker *m)
{
    if (m->generation != fi->seed || m->active_half != h) return false;
    // Compares with every block found in this half, because a marker in an older block predates
    // whatever was written to the newer one.
    for (u32 i = 0; i < c.n[h]; i++)
        if (c.items[h][i].index != IDX_NONE && c.items[h][i].sequence > c.items[h][k].sequence)
            return false;
    return true;
}

// Reads one write block and has three outcomes: 0 with the unit in c.unit and *wb moved on,
// -ENODATA with *done 1 when this block has no more records, and -ENODATA with *done 0 at a
// current end marker. Other errors do not occur here: unreadable copies count as the end of the
// block.
int bs_read_segh_wb(ftl_instance *fi, segh_state *s, scan_ctx &c, u32 h, u32 k, u32 *wb, int *done)
{
    const sb_flash_ops *io = fi->flash;
    const u32 ebno = item_eb(c.items[h][k]);
    const u64 eb = (u64)ebno * fi->eb_size;
    const u64 off = eb + (u64)*wb * fi->wb_size;
    u32 opts = read_opts(fi);
    // Fix-up is asked for in the one block bs_ebh_read noted as the half's last, where an
    // interrupted write may have stopped.
    if (scan_fixup(fi, c) && fi->fixup && fi->fixup->segh_eb[h] == ebno) {
        FMM_ASSERT(!fi->fixup->stabilised);
        opts |= FTL_IO_FIXUP;
    }
    u8 ec = 0;
    memset(c.rbuf, 0, (size_t)fi->copy_size * fi->copy_count);
    const int rc = io->read(io->ctx, off, c.rbuf, fi->copy_size, fi->copy_count, opts, &ec);
    if (ec && rc != -ENODATA) list_bad(fi, s, h, eb, "Read segh");
    *done = 1;
    if (rc == -ENODATA) return -ENODATA;
    const u32 rpu = records_per_unit(fi);
    for (u32 cp = 0; cp < fi->copy_count; cp++) {
        const u8 *x = c.rbuf + (size_t)cp * fi->copy_size;
        auto *m = reinterpret_cast<const segment_end_marker *>(x);
        if (sem_ok(m) && !current_end_marker(fi, c, h, k, m)) {
            FMM_INFO(fi->dbg, "stale end marker off %llu gen %u half %u ignored\n",
                     (unsigned long long)off, m->generation, m->active_half);
            continue;
        }
        if (sem_ok(m)) {
            memcpy(c.unit, x, fi->copy_size);
            memcpy(&fi->end_marker, m, sizeof(*m));
            unsigned long fl;
            spin_lock_irqsave(&fi->state_lock, fl);
            // The stop was orderly, so the start is no longer treated as unclean. The other bits
            // of the state word are kept, and the lock keeps this apart from changes made under it
            // elsewhere.
            __atomic_and_fetch(&fi->state, ~FTL_ST_UNCLEAN, __ATOMIC_RELAXED);
            spin_unlock_irqrestore(&fi->state_lock, fl);
            *done = 0;
            return -ENODATA;
        }
        // One bad record rejects the whole copy, and the next mirrored copy is tried. A unit is
        // taken from a single copy, never pieced together from several.
        bool all = true;
        for (u32 r = 0; r < rpu && all; r++)
            all = segh_crc_ok(reinterpret_cast<const segment_header_record *>(x + (size_t)r * 64));
        if (!all) continue;
        memcpy(c.unit, x, fi->copy_size);
        if (is_wl_template_record_segh(fi, reinterpret_cast<const segment_header_record *>(x)))
            return -ENODATA;
        // A unit whose transfer the power cut ended holds the word-line
        // filler behind its first records: that write never completed, so
        // it counts no more than an unwritten one.
        bool torn = false;
        for (u32 r = 1; r < rpu && !torn; r++)
            torn = is_wl_template_record_segh(
                fi, reinterpret_cast<const segment_header_record *>(x + (size_t)r * 64));
        if (torn) {
            FMM_INFO(fi->dbg, "torn segment header unit off %llu copy %u ignored\n",
                     (unsigned long long)off, cp);
            continue;
        }
        (*wb)++;
        return 0;
    }
    // No copy could be used. load_half goes on with the next erase block, which is where the
    // writer continues after giving a block up.
    return -ENODATA;
}

int bs_add_unit(ftl_instance *fi, const u8 *unit)
{
    const u32 rpu = records_per_unit(fi);
    for (u32 r = 0; r < rpu; r++) {
        auto *rec = reinterpret_cast<const segment_header_record *>(unit + (size_t)r * 64);
        if (rec->seg_no >= fi->total_segs) {
            FMM_INFO(fi->dbg, "Segment contain invalid info\n");
            return -EBADMSG;
        }
        if (btu_segh_check_record(fi, rec)) return -EBADMSG;
        segment_descriptor *d = &fi->segs[rec->seg_no];
        // The higher sequence wins, so the order of units does not matter. The second test admits
        // a segment's first record even with sequence 0, since the descriptor still holds the
        // number load_half put there.
        if (rec->seq > d->hdr.seq || d->hdr.seg_no != rec->seg_no) {
            FMM_DEBUG(fi->dbg, "%s: Adding segment %d\n", "bs_add_seg", (int)rec->seg_no);
            d->hdr = *rec;
            // The erase keeps the columns it does not find bad, so words that
            // are not columns would outlive it into the segment's next use.
            if ((d->hdr.type == SEG_TYPE_DIRTY || d->hdr.type == SEG_TYPE_FREE) &&
                !segh_cols_hold(fi, &d->hdr)) {
                FMM_INFO(fi->dbg, "segment %u: words %x %x %x %x are not columns, cleared\n",
                         d->hdr.seg_no, d->hdr.eb_cols[0], d->hdr.eb_cols[1], d->hdr.eb_cols[2],
                         d->hdr.eb_cols[3]);
                memset(d->hdr.eb_cols, 0, sizeof(d->hdr.eb_cols));
            }
        } else {
            FMM_DEBUG(fi->dbg, "%s: Discarding segment %u, old seq %u current %u\n", "bs_add_seg",
                      rec->seg_no, d->hdr.seq, rec->seq);
        }
    }
    return 0;
}

int load_half(ftl_instance *fi, segh_state *s, scan_ctx &c, u32 h)
{
    for (u32 i = 0; i < fi->total_segs; i++) {
        memset(&fi->segs[i].hdr, 0, sizeof(segment_header_record));
        // The value wraps to 4294967286, which bs_add_unit refuses as a record's number. A segment
        // without any record keeps it, and validate finds the gap by it.
        fi->segs[i].hdr.seg_no = (u32)-10;
    }
    for (u32 k = 0; k < c.n[h] && c.items[h][k].index != IDX_NONE; k++) {
        // Write block 0 holds the erase-block header, so records start at 1. bs_read_segh_wb moves
        // the counter on after each good unit.
        u32 wb = 1;
        while (wb < fi->wbs_per_eb) {
            int done = 1;
            const int rc = bs_read_segh_wb(fi, s, c, h, k, &wb, &done);
            if (rc == 0) {
                const int a = bs_add_unit(fi, c.unit);
                if (a) return a;
                continue;
            }
            if (rc == -ENODATA && !done) return 0; // the end marker
            if (rc == -ENODATA) break;
            return rc;
        }
    }
    return 0;
}

// Decides whether the loaded half is complete: every segment needs a record in range and of the
// current generation. The counts by type are for the log, and a type without a counter is reported
// without failing the half.
bool validate(ftl_instance *fi, u32 h, u32 failed)
{
    u32 counts[SEG_TYPE_COUNT] = {};
    static const char *names[] = {"fseg",       "aseg",       "altseg",     "mtsega",     "mtsegp",
                                  "rmapl0aseg", "rmapl0pseg", "rmapl1aseg", "rmapl1pseg", "dseg",
                                  "usbaseg",    "usbpseg",    "pseg",       "bseg",       "rseg"};
    auto count = [&](const char *n) {
        for (u32 i = 0; i < sizeof(names) / sizeof(names[0]); i++)
            if (n && !strcmp(n, names[i])) counts[i]++;
    };
    u32 i = 0;
    for (; i < fi->total_segs; i++) {
        const segment_header_record &r = fi->segs[i].hdr;
        // A segment the half had no record for still has the out-of-range number and stops the
        // loop here. The count i then falls short of total_segs.
        if (r.seg_no >= fi->total_segs || r.first_wb >= fi->write_blocks) break;
        if (r.generation != fi->seed) {
            FMM_INFO(fi->dbg,
                     "Generation # of segment header found to be different. Old %x New %x.\n",
                     r.generation, fi->seed);
            break;
        }
        const char *n = seg_type_counter(r.type);
        if (!n) FMM_INFO(fi->dbg, "Unknown seg no %u type 0x%x\n", r.seg_no, r.type);
        count(n);
    }
    const bool ok = i == fi->total_segs;
    if (!ok) {
        FMM_INFO(fi->dbg, "Incorrect seg values %p\n", (void *)&fi->segs[i]);
        FMM_INFO(fi->dbg, "Segment %d %d invalid\n", (int)i, (int)i);
        failed++;
    }
    FMM_INFO(fi->dbg, "seg scan done active %d %d total seg %d\n", (int)h, (int)failed, (int)i);
    FMM_INFO(fi->dbg, "fseg %u aseg %u altseg %u mtsega %u mtsegp %u\n", counts[0], counts[1],
             counts[2], counts[3], counts[4]);
    FMM_INFO(fi->dbg, "rmapl0aseg %u rmapl0pseg %u rmapl1aseg %u rmapl1pseg %u\n", counts[5],
             counts[6], counts[7], counts[8]);
    FMM_INFO(fi->dbg, "dseg %u usbaseg %u usbpseg %u pseg %u \n", counts[9], counts[10], counts[11],
             counts[12]);
    FMM_INFO(fi->dbg, "bseg %u rseg %u notseg %u\n", counts[13], counts[14], 0u);
    return ok;
}

// Moves the loaded descriptors to the half that was not chosen. The chosen half is retired from
// and erased only after the rewrite is complete, so one whole half exists at each step. Any error
// goes to the caller, which makes the instance read-only.
int rewrite_at_init(ftl_instance *fi, segh_state *s, u32 chosen)
{
    const u32 o = 1 - chosen;
    for (u32 i = 0; i < s->nbad[o]; i++) {
        const int rc = fi->flash->mark_bad(fi->flash->ctx, s->bad[o][i], 0xFF, 0);
        if (rc) {
            FMM_ERR(fi->dbg, "Markbad failed on offset %llu ret %d",
                    (unsigned long long)s->bad[o][i], rc);
            return rc;
        }
    }
    s->nbad[o] = 0;
    int rc = bs_blk_erase(fi, s, o);
    if (rc) return rc;
    stv(&s->active, o);
    s->ebh.index = IDX_NONE;
    s->woff = half_start(fi, s, o);
    if ((rc = write_all_segh(fi, s))) return rc;
    for (u32 i = 0; i < s->nbad[chosen]; i++) {
        rc = fi->flash->mark_bad(fi->flash->ctx, s->bad[chosen][i], 0xFF, 0);
        if (rc) {
            FMM_ERR(fi->dbg, "Markbad failed on offset %llu ret %d",
                    (unsigned long long)s->bad[chosen][i], rc);
            return rc;
        }
    }
    s->nbad[chosen] = 0;
    return bs_blk_erase(fi, s, chosen);
}

// Steps from the erase-block headers to a validated half: the descriptors
// are loaded from the half in *chosen.
int scan_area(ftl_instance *fi, segh_state *s, scan_ctx &c, u32 *chosen)
{
    int has[2] = {};
    u32 failed = 0;
    for (u32 h = 0; h < 2; h++) {
        const int rc = bs_ebh_read(fi, s, c, h);
        // A half without headers is normal after a switch that erased it. Other errors mean
        // damage, and the scan ends rather than fall back on what may be older data.
        if (rc && rc != -ENODATA) return rc;
        has[h] = rc == 0;
    }
    if (!has[0] && !has[1]) {
        FMM_INFO(fi->dbg, "No good blocks!!\n");
        return -EINVAL;
    }
    if (has[0] && has[1]) {
        int r[2], done[2] = {1, 1};
        u32 sc[2] = {};
        for (u32 h = 0; h < 2; h++) {
            u32 wb = 1;
            r[h] = bs_read_segh_wb(fi, s, c, h, 0, &wb, &done[h]);
            if (r[h] && r[h] != -ENODATA) return r[h];
            // With counts 7 and 8 half 1 is chosen; equal counts choose half 0. The first unit
            // suffices, because a rewrite gives every record it writes in one pass the same new
            // count.
            sc[h] = reinterpret_cast<segment_header_record *>(c.unit)->switch_count;
        }
        if (r[0] == 0 && r[1] == 0) {
            FMM_INFO(fi->dbg, "%s: BLOCK0/BLOCK1 contain headers b0gc %d, b1gc %d\n",
                     "bs_flash_read", 0, 0);
            *chosen = sc[1] > sc[0] ? 1 : 0;
        } else if (r[0] == 0 || r[1] == 0) {
            *chosen = r[0] == 0 ? 0 : 1;
        } else {
            // Neither half gives a first record: nothing to load from.
            FMM_INFO(fi->dbg, "Selecting BLOCK %d headers ret0 %d ret1 %d %d %d \n", -1, r[0], r[1],
                     done[0], done[1]);
            return -EIO;
        }
        FMM_INFO(fi->dbg, "Selecting BLOCK %d headers ret0 %d ret1 %d %d %d \n", (int)*chosen, r[0],
                 r[1], done[0], done[1]);
    } else {
        *chosen = has[0] ? 0 : 1;
    }
    if (const int rc = load_half(fi, s, c, *chosen)) return rc;
    // A power cut during a rewrite leaves the newer half with the higher count but without some
    // segments. Validation then fails, and the older half, not yet erased at that point, is loaded
    // instead.
    if (!validate(fi, *chosen, failed)) {
        failed++;
        FMM_INFO(fi->dbg, "%s: Switching BLOCK %d num segs %d\n", "bs_flash_read", (int)*chosen,
                 (int)fi->total_segs);
        *chosen = 1 - *chosen;
        if (!has[*chosen]) {
            // Nothing to load: the descriptors must not stay half-built.
            for (u32 i = 0; i < fi->total_segs; i++)
                fi->segs[i].hdr.seg_no = (u32)-10;
        } else if (const int rc = load_half(fi, s, c, *chosen)) {
            return rc;
        }
        if (!validate(fi, *chosen, failed)) return -EIO;
    }
    return 0;
}

int bs_flash_read(ftl_instance *fi, segh_state *s)
{
    scan_ctx c{};
    int rc = 0;
    for (u32 h = 0; h < 2; h++) {
        // Sized by the address range, bad blocks included, so any index below n has a slot. An
        // empty range still gets one element, to tell it from a failed allocation.
        c.n[h] = ebs_in_range(fi, h);
        c.items[h] = static_cast<erase_block_header *>(
            vzalloc((size_t)(c.n[h] ? c.n[h] : 1) * sizeof(erase_block_header)));
    }
    c.rbuf = static_cast<u8 *>(vzalloc((size_t)fi->copy_size * fi->copy_count));
    c.unit = static_cast<u8 *>(vzalloc(fi->copy_size));
    u32 chosen = 0;
    if (!c.items[0] || !c.items[1] || !c.rbuf || !c.unit) {
        rc = -ENOMEM;
        goto out;
    }
    // After an orderly stop the end marker clears the unclean bit in the
    // first pass and nothing is written; without one the reads are made
    // again, with the word-line fix-up an interrupted stop needs.
    c.probe = btu_wl_fixup_wanted(fi);
    {
        // The second pass is the whole scan: what the first listed bad goes.
        const u32 nbad[2] = {s->nbad[0], s->nbad[1]};
        rc = scan_area(fi, s, c, &chosen);
        // If the fix-up is still wanted after the probe, no current end marker was found. The
        // second pass then loads everything again, and load_half resets the descriptors first.
        if (c.probe && btu_wl_fixup_wanted(fi)) {
            c.probe = false;
            s->nbad[0] = nbad[0], s->nbad[1] = nbad[1];
            rc = scan_area(fi, s, c, &chosen);
        }
    }
    if (rc) goto out;
    {
        const u32 per_pool = fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
        for (u32 i = 0; i < fi->total_segs; i++) {
            segment_descriptor &d = fi->segs[i];
            spin_lock_init(&d.lock);
            atomic_set(&d.read_refs, 0);
            atomic_set(&d.bb_refs, 0);
            d.flags = 0;
            d.pool = per_pool ? i / per_pool : 0;
            // Every block starts as invalid until the mapping is rebuilt. USB segments count in
            // sec_size units: with 4096-byte blocks and 512-byte sectors, each block counts as
            // eight. The product is formed in 64 bits before the division.
            d.invalid_count = (d.hdr.type & SEG_TYPE_USB_BIT) && fi->sec_size
                                  ? (u32)((u64)fi->blks_per_seg * fi->blk_size / fi->sec_size)
                                  : fi->blks_per_seg;
        }
    }
    // In this mode the scan's result is used as it is and nothing is rewritten. In the other
    // branch a failed rewrite does not fail the start: the descriptors are loaded, so the device
    // comes up for reading.
    if (init_drive == 2) {
        if (!btu_is_readonly(fi)) btu_set_readonly(fi, "Segment header DU in degraded mode");
    } else if (rewrite_at_init(fi, s, chosen)) {
        readonly(fi, "Seg write failed at init time");
    }
    rc = 0;
out:
    vfree(c.items[0]);
    vfree(c.items[1]);
    vfree(c.rbuf);
    vfree(c.unit);
    return rc;
}

// ---- bring-up accounting

void count_bad_ebs(ftl_instance *fi, segh_state *s)
{
    const sb_flash_ops *io = fi->flash;
    const u32 per_pool = fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
    for (u32 i = 0; i < fi->total_segs; i++) {
        segment_descriptor &d = fi->segs[i];
        d.pool = per_pool ? d.hdr.seg_no / per_pool : 0;
        // A bad segment counts all its blocks without asking the flash layer about each one.
        if (d.hdr.type == SEG_TYPE_BAD) {
            d.bad_ebs = fi->ebs_per_seg;
            fi->bad_eb_count += fi->ebs_per_seg;
            continue;
        }
        // Changed in memory only; the new type reaches flash with the next write of this segment's
        // record.
        if (d.hdr.type == SEG_TYPE_ZOMBIE) {
            FMM_INFO(fi->dbg, "Zombie seg found: %d\n", (int)i);
            d.hdr.type = SEG_TYPE_DIRTY;
        }
        d.bad_ebs = 0;
        for (u32 e = 0; e < fi->ebs_per_seg; e++) {
            const u64 off = (u64)d.hdr.seg_no * fi->seg_size + (u64)e * fi->eb_size;
            u8 cols = 0;
            const int bad = io->is_bad(io->ctx, off, &cols);
            FMM_ASSERT(bad >= 0);
            if (!bad) continue;
            FMM_ASSERT(cols);
            d.bad_ebs++;
            if (d.hdr.type == SEG_TYPE_RESERVED) s->bad_rsvd_ebs++;
            // One bad column, such as 0x10, can be masked and is counted apart. Two or more, such
            // as 0x11, count as a bad block.
            if (bits(cols) == 1)
                fi->bad_col_eb_count++;
            else
                fi->bad_eb_count++;
        }
    }
    for (u32 i = 0; i < fi->total_segs; i++) {
        segment_descriptor &d = fi->segs[i];
        const u32 t = d.hdr.type;
        if (t != SEG_TYPE_FREE && t != SEG_TYPE_ACTIVE && t != SEG_TYPE_DIRTY &&
            t != SEG_TYPE_PASSIVE && t != SEG_TYPE_BAD)
            continue;
        // The value 255 means that the pool has no failing slice, so its segments need no rebuild.
        // The bound on the pool number comes first because it indexes the array.
        if (!fi->mod[FTL_MOD_REBUILD] || d.pool >= FTL_MAX_POOLS ||
            fi->failing_slice[d.pool] == 255)
            continue;
        spin_lock(&d.lock);
        d.flags |= SEGD_F_NEEDS_REBUILD;
        spin_unlock(&d.lock);
        s->segs_to_rebuild++;
        btu_rebuild_seg_marked(fi);
    }
}

int stats_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    return btu_segh_stats_show(m, static_cast<ftl_instance *>(reg->data));
}

// The flag is set once all registers exist, so a state whose registration did not finish has
// nothing to remove here.
void unregister_all(ftl_instance *fi, segh_state *s)
{
    if (!s->registered) return;
    ncxcommon::cleanup_some_registers2(&s->reg_stats, 1);
    btu_segh_unregister(fi);
    s->registered = false;
}

} // namespace

// ---- entry points

u32 btu_segh_ebs_per_half(const ftl_instance *fi)
{
    if (!fi->eb_size) return 0;
    const u64 usable = (u64)fi->eb_size - (u64)fi->wbs_per_eb * fi->wb_hdr_size;
    // The subtraction is unsigned: headers larger than the block wrap to a value above eb_size,
    // which the second test catches.
    if (!usable || usable > fi->eb_size) return 0;
    // In 64 bits: a large zone's record bytes overflow 32.
    const u64 x = (5ull * fi->wb_size + (u64)fi->copy_count * fi->total_segs * 64) * 16;
    // With 4 MiB blocks, no write-block headers, 32 KiB write blocks, 2 copies and 100000
    // segments, x is 207421440 and h is 50. That gives n = 108 for both halves, rounded up to 112
    // with 16 blocks to a segment, so 56 for each half. Small zones end at the minimum of 32.
    const u64 h = (x + usable) / usable;
    u64 n = 2 * h + 8 < 32 ? 32 : 2 * h + 8;
    const u64 e = fi->ebs_per_seg ? fi->ebs_per_seg : 1;
    n = (n + e - 1) / e * e;
    return (u32)(n / 2);
}

// Places the halves by counting usable blocks from the first one after the superblock region, so
// both get the same number of good blocks though their address ranges may differ. The bounds are
// either all set or all FTL_SB_NONE.
int btu_seg_init_segh_locations(ftl_instance *fi, bool mark)
{
    for (u32 h = 0; h < 2; h++)
        fi->segh_start[h] = fi->segh_end[h] = FTL_SB_NONE;
    if (!fi->flash || !fi->eb_size || !fi->wb_size || fi->sb_last == FTL_SB_NONE) return -ENOSPC;
    const u64 n = 2ull * btu_segh_ebs_per_half(fi);
    const u64 start = fi->sb_last + fi->eb_size;
    if (!n || start >= fi->device_size) return -ENOSPC;
    const u64 seg = fi->seg_size ? fi->seg_size : fi->eb_size;
    u64 found = 0;
    for (u64 off = start; off + fi->eb_size <= fi->device_size; off += fi->eb_size) {
        if (!eb_usable(fi, off, mark, nullptr)) continue;
        found++;
        if (found == 1) fi->segh_start[0] = off;
        if (found == n / 2) fi->segh_end[0] = off + fi->eb_size - fi->wb_size;
        if (found == n / 2 + 1) fi->segh_start[1] = off;
        if (found == n) {
            // Rounded up to the end of the segment, so the area shares no segment with data behind
            // it. With 64 MiB segments and the last block at 200 MiB, the end is 256 MiB less one
            // write block.
            fi->segh_end[1] = (off / seg + 1) * seg - fi->wb_size;
            if (fi->superblock) btu_segh_store_bounds(fi);
            return 0;
        }
    }
    // The device ended before enough usable blocks were found. Bounds already set are withdrawn,
    // as setup_state treats a single missing one as no area at all.
    for (u32 h = 0; h < 2; h++)
        fi->segh_start[h] = fi->segh_end[h] = FTL_SB_NONE;
    return -ENOSPC;
}

void btu_segh_store_bounds(ftl_instance *fi)
{
    ftl_superblock *sb = fi->superblock;
    sb->segh0_start = fi->segh_start[0];
    sb->segh0_end = fi->segh_end[0];
    sb->segh1_start = fi->segh_start[1];
    sb->segh1_end = fi->segh_end[1];
}

// Lays down the first set of records when a device is formatted. Half 0 receives them and half 1
// stays erased, so the next start finds one half to load. The state is temporary; btu_seg_init
// builds its own.
int btu_seg_prepare(ftl_instance *fi)
{
    int rc = setup_state(fi);
    if (rc) return rc;
    segh_state *s = state_of(fi);
    rc = bs_blk_erase(fi, s, 0);
    if (!rc) rc = bs_blk_erase(fi, s, 1);
    if (!rc) {
        const u64 seg = fi->seg_size ? fi->seg_size : 1;
        // Every segment from 0 to the one the area ends in is reserved. An end of 256 MiB less a
        // write block with 64 MiB segments gives 3, so segments 0 to 3; the rest start as dirty.
        const u32 last_rsvd = fi->segh_end[1] == FTL_SB_NONE ? 0 : (u32)(fi->segh_end[1] / seg);
        const u32 now = btu_fseg_age(fi);
        for (u32 i = 0; i < fi->total_segs; i++) {
            segment_descriptor &d = fi->segs[i];
            segment_header_record &r = d.hdr;
            memset(&r, 0, sizeof(r));
            r.seg_no = i;
            // btu_segh_check_record compares this product with the record at load time, so both
            // must use the same wbs_per_seg.
            r.first_wb = i * fi->wbs_per_seg;
            r.type = i <= last_rsvd ? SEG_TYPE_RESERVED : SEG_TYPE_DIRTY;
            r.seq = 1;
            r.erase_count = ndm_get_ec_count(fi->zone, (u64)i * fi->seg_size);
            r.generation = fi->seed;
            r.erase_time = now;
            d.flags = 0;
            d.invalid_count = fi->blks_per_seg;
        }
        stv(&s->active, 0);
        s->ebh.index = IDX_NONE;
        s->woff = fi->segh_start[0];
        rc = write_all_segh(fi, s);
    }
    release_state(fi);
    return rc;
}

// The order matters: the scan fills the descriptors, the accounting reads them, and the registers
// appear once both are done. A failure at any step releases the whole state, the descriptors
// included.
int btu_seg_init(ftl_instance *fi)
{
    int rc = setup_state(fi);
    if (rc) return rc;
    segh_state *s = state_of(fi);
    rc = bs_flash_read(fi, s);
    if (rc) {
        FMM_ERR(fi->dbg,
                "FTL partition is corrupt(rc %d). Please run ncx-config on ncx%s to re-configure "
                "the device.\n",
                rc, fi->name);
        release_state(fi);
        return rc;
    }
    count_bad_ebs(fi, s);
    rc = btu_segh_register(fi);
    if (!rc) {
        rc = ncxcommon::init_reg_single2(0, &s->reg_stats, "header_stats", 0, 0x101, fi->dbg, fi);
        // The other registers are already up at this point and point at fi, so they are taken down
        // before the state is released.
        if (rc)
            btu_segh_unregister(fi);
        else
            s->reg_stats.seq_show = stats_seq;
    }
    if (rc) {
        FMM_ERR(fi->dbg, "Failed to create segh proc entry (Error %d)\n", rc);
        release_state(fi);
        return rc;
    }
    s->registered = true;
    return 0;
}

namespace
{
// The clean start after this stop trusts the headers: a free segment not
// erased since the unclean start goes down as dirty.
void keep_unerased(ftl_instance *fi)
{
    for (u32 n = 0; n < fi->total_segs; n++) {
        segment_descriptor *sd = &fi->segs[n];
        spin_lock(&sd->lock);
        if (sd->hdr.type == SEG_TYPE_FREE && (segd_flags(sd) & SEGD_F_UNERASED)) {
            WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_DIRTY);
            segd_flags_clear(sd, SEGD_F_UNERASED);
        }
        spin_unlock(&sd->lock);
    }
}
} // namespace

void btu_seg_deinit(ftl_instance *fi, int clean)
{
    segh_state *s = state_of(fi);
    if (!s) return;
    down(&s->wsem);
    // A marker is due if the instance was already clean or the caller asks for a clean stop.
    // Without one the next start treats the stop as interrupted.
    const bool marker = !(btu_state(fi) & FTL_ST_UNCLEAN) || clean == 1;
    if (marker) keep_unerased(fi);
    // A last full rewrite, with the old half erased at once, so the marker follows a complete set
    // of records. A read-only instance writes neither, and a failed rewrite gets no marker.
    if (!btu_is_readonly(fi) && switch_copy(fi, s, 1) == 0 && marker) {
        fi->end_marker.signature = SEM_SIGNATURE;
        fi->end_marker.generation = fi->seed;
        // Taken after the switch, which changed the active half. The CRC comes last because it
        // covers this field.
        fi->end_marker.active_half = s->active;
        sem_seal(&fi->end_marker);
        // The marker has a unit of its own with zeros behind it, and the scan looks for it at the
        // start of each copy.
        memset(s->staging, 0, fi->copy_size);
        memcpy(s->staging, &fi->end_marker, sizeof(fi->end_marker));
        const int rc = write_segh_unit(fi, s, s->staging);
        if (rc) FMM_INFO(fi->dbg, "segh end marker write failed %d\n", rc);
    }
    up(&s->wsem);
    // An erase still in flight would complete into freed state.
    while (!ld(&s->erase_idle))
        msleep(1);
    settle_failed_erase(fi, s);
    // The registers read the state through fi, so they go before it is freed.
    unregister_all(fi, s);
    release_state(fi);
}

// Puts a segment's record on its way to flash. Without the bits in 5 a return of 0 means queued,
// not written; a full queue or either bit flushes everything queued so far, not just this record.
// May sleep, so the caller must hold no spinlock.
int btu_seg_write(ftl_instance *fi, segment_descriptor *sd, u32 flags)
{
    if (btu_is_readonly(fi)) return -EROFS;
    segh_state *s = state_of(fi);
    FMM_ASSERT(s && sd->hdr.seg_no < fi->total_segs);
    FMM_DEBUG(fi->dbg, "Writing seg header type %x no %u sqno %u\n", sd->hdr.type, sd->hdr.seg_no,
              sd->hdr.seq);
    spin_lock(&s->qlock);
    // The lock is dropped for the sleep so that a flushing writer can take it and empty the queue.
    while (s->qcount >= s->qroom) {
        bump(s->st.waits);
        spin_unlock(&s->qlock);
        msleep(1);
        spin_lock(&s->qlock);
    }
    // The flags word is shared with other owners, who hold the segment lock.
    spin_lock(&sd->lock);
    const bool queued = segd_flags(sd) & SEGD_F_HDR_QUEUED;
    // The sequence rises once per trip through the queue. A segment already queued needs no second
    // entry, since the flush copies the record as it is then, with later changes in it.
    if (!queued) {
        sd->hdr.seq++;
        segd_flags_set(sd, SEGD_F_HDR_QUEUED);
    }
    spin_unlock(&sd->lock);
    if (queued)
        bump(s->st.cache_hits);
    else
        s->queue[s->qcount++] = sd->hdr.seg_no;
    bool now;
    // Bits 1 and 4 both ask for a write now; bit 4 also forces a full rewrite into the other half
    // further down.
    if (flags & 5) {
        bump(s->st.immediate);
        now = true;
    } else {
        bump(s->st.queued);
        now = s->qcount >= s->qroom;
    }
    spin_unlock(&s->qlock);
    if (!now) return 0;

    // A semaphore cannot be taken under the spinlock, so qlock is dropped first. Another writer
    // may flush the queue in between; n is then smaller, or 0 with no unit left to write.
    down(&s->wsem);
    spin_lock(&s->qlock);
    const u32 rpu = records_per_unit(fi);
    const u32 n = s->qcount;
    const u32 units = (n + rpu - 1) / rpu;
    for (u32 i = 0; i < n; i++) {
        segment_descriptor *d = &fi->segs[s->queue[i]];
        // With 64 records to a unit, queue entry 70 goes to slot 6 of unit 1.
        auto *slot = reinterpret_cast<segment_header_record *>(
            s->staging + (size_t)(i / rpu) * fi->copy_size + (size_t)(i % rpu) * 64);
        spin_lock(&d->lock);
        memcpy(slot, &d->hdr, sizeof(*slot));
        // Cleared together with the copy under the segment lock: a change made after this point
        // queues the segment again under a higher sequence.
        segd_flags_clear(d, SEGD_F_HDR_QUEUED);
        spin_unlock(&d->lock);
        segh_seal(slot);
    }
    if (units) {
        // For n = 70 and 64 to a unit there are 2 units, the last with 6 records and 58 repeats.
        // With no unit the subtraction would wrap, hence the test around it.
        const u32 in_last = n - (units - 1) * rpu;
        pad_unit(fi, s->staging + (size_t)(units - 1) * fi->copy_size, in_last);
        bump(s->st.paddings, rpu - in_last);
    }
    // The records are now in staging, which wsem protects, so other callers can fill the queue
    // again while these units are written.
    s->qcount = 0;
    spin_unlock(&s->qlock);

    u64 added[2];
    quiesce_pools(fi, s, added);
    int rc = 0;
    for (u32 u = 0; u < units; u++) {
        bump(s->st.wbs_written);
        // Asked for each unit, because a failure in quiescing, a switch or a background erase may
        // have stopped all writing since the last one.
        if (btu_is_readonly(fi)) {
            rc = -EROFS;
            break;
        }
        rc = write_segh_unit(fi, s, s->staging + (size_t)u * fi->copy_size);
        // The rewrite takes every record from the descriptors, those of the unit that found no
        // room included, so that unit is not repeated. It overwrites the first unit of staging,
        // which has had its turn by then. Later units follow in the new half and are at most as
        // new as the records already there.
        if (rc == -ENOSPC || (flags & 4)) rc = switch_copy(fi, s, 0);
        bg_erase_step(fi, s);
        if (rc) break;
    }
    unquiesce_pools(fi, added);
    up(&s->wsem);
    return rc;
}

// Segment 0 serves as the trigger; bit 4 makes the flush rewrite all records into the other half.
int btu_segh_refresh(ftl_instance *fi)
{
    return btu_seg_write(fi, &fi->segs[0], 4);
}

// Returns 1 for a pool that shares a write group with any pool from 0 to the one the area ends in,
// even if the pool itself lies behind the area. Without bounds or outside the table the answer is
// 0.
int btu_pool_is_segh_area(ftl_instance *fi, u32 pool)
{
    if (!fi->pool_size || fi->segh_end[1] == FTL_SB_NONE || pool >= fi->pool_count ||
        pool >= FTL_MAX_POOLS)
        return 0;
    const u64 last = fi->segh_end[1] / fi->pool_size;
    for (u32 p = 0; p <= last && p < fi->pool_count && p < FTL_MAX_POOLS; p++)
        if (fi->du[p].wrgrp == fi->du[pool].wrgrp) return 1;
    return 0;
}

// Points into the live state: the counters keep moving, and the pointer is valid until the state
// is released.
const segh_stats *btu_segh_stats(ftl_instance *fi)
{
    segh_state *s = state_of(fi);
    return s ? &s->st : nullptr;
}

u32 btu_segh_half_flags(ftl_instance *fi, u32 h)
{
    segh_state *s = state_of(fi);
    return s && h < 2 ? ld(&s->half[h].flags) : 0;
}

u32 btu_segh_active_half(ftl_instance *fi)
{
    segh_state *s = state_of(fi);
    return s ? s->active : 0;
}

u64 btu_segh_write_offset(ftl_instance *fi)
{
    segh_state *s = state_of(fi);
    return s ? s->woff : 0;
}

u32 btu_segh_bad_listed(ftl_instance *fi, u32 h)
{
    segh_state *s = state_of(fi);
    return s && h < 2 ? s->nbad[h] : 0;
}

int btu_segh_stats_show(seq_file *m, ftl_instance *fi)
{
    segh_state *s = state_of(fi);
    if (!s) return 0;
    using ull = unsigned long long;
    seq_printf(m, "        SB offset (start, end)  : ");
    seq_printf(m, "[0x%08llx 0x%08llx] ", (ull)fi->sb_first, (ull)fi->sb_last);
    seq_printf(m, "\n");
    seq_printf(m, "    BLOCK0 offsets (start, end) : ");
    seq_printf(m, "[0x%08llx 0x%08llx] ", (ull)fi->segh_start[0], (ull)fi->segh_end[0]);
    seq_printf(m, "\n");
    seq_printf(m, "    BLOCK1 offsets (start, end) : ");
    seq_printf(m, "[0x%08llx 0x%08llx] ", (ull)fi->segh_start[1], (ull)fi->segh_end[1]);
    seq_printf(m, "\n");
    seq_printf(m, "                   BLOCK0 flags : ");
    seq_printf(m, "[0x%04x] ", ld(&s->half[0].flags));
    seq_printf(m, "\n");
    seq_printf(m, "                   BLOCK1 flags : ");
    seq_printf(m, "[0x%04x] ", ld(&s->half[1].flags));
    seq_printf(m, "\n");
    u32 switches = 0, generation = 0;
    if (fi->segs && fi->total_segs) {
        // Segment 0 stands for all, since each rewrite raises every segment's count. This total is
        // kept on flash across starts, while cur_switches begins at zero with each one.
        spin_lock(&fi->segs[0].lock);
        switches = fi->segs[0].hdr.switch_count;
        generation = fi->segs[0].hdr.generation;
        spin_unlock(&fi->segs[0].lock);
    }
    const segh_stats st = snapshot(s->st);
    seq_printf(m,
               "                   active block : %u \n                  total headers : %u \n "
               "   headers written (syn, asyn) : %u %u \n                header paddings : %u \n "
               "     current Switch Copy count : %u\n        total Switch copy count : %u\n  "
               "Segment header blocks written : %u\n          Minimum EBs per Block : %u\n      "
               "        Generation number : %u\n          Total cache hit count : %u\n          "
               "     Total wait count : %u\n        Delayed EC syncs: im/ex : %u/%u\n         "
               "Delayed EC segs: im/ex : %u/%u\n    Delayed EC segs total/bogus : %u/%u\n",
               ld(&s->active), fi->total_segs, st.immediate, st.queued, st.paddings,
               st.cur_switches, switches, st.wbs_written, s->ebs_per_half, generation,
               st.cache_hits, st.waits, ld(&fi->erase_hdr_stats[0]), ld(&fi->erase_hdr_stats[1]),
               ld(&fi->erase_hdr_stats[2]), ld(&fi->erase_hdr_stats[3]),
               ld(&fi->erase_hdr_stats[4]), ld(&fi->erase_hdr_stats[5]));
    const ftl_super_state *sbs = btu_super_state(fi);
    seq_printf(m, "          BBR writes (sb, segh) : %u %u\n", sbs ? sbs->stats.masked_copies : 0u,
               st.masked_ebh);
    return 0;
}

} // namespace ncxv3
