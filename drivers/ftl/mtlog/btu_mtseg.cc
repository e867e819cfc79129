// The metadata log's per-zone state: creation at basic bring-up (the log's
// segments gathered in replay order, the markers, the ring and its credit
// limiter), the threads, the word-line template record, "meta_stats", and
// the tear-down that stores the markers.
#include <cstring>

#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "plat/seq_file.h"
#include "rate_ctl.h"
#include "tsr_crc32.h"

namespace ncxv3
{
// Builds one mtlog_ctx per instance and hangs it on fi->mod[FTL_MOD_MTLOG], where mtlog_of finds
// it for the tear-down. Bring-up runs in dependency order: buffers and spare nodes, markers, the
// segment scan, the ring, then credits sized from that ring; the pointer is stored last, and a
// failed step sends the half-built context through release, the same routine a normal tear-down
// ends in. The all-ones MTLOG_NO_SEQ stands for "no sequence" throughout and, being the largest
// u64, loses in a minimum search. The template functions need only the instance, not the context.
u32 meta_cmpct_tgr = 8;

namespace
{
bool dirty_mode(ftl_instance *fi)
{
    return (READ_ONCE(fi->state) & FTL_ST_UNCLEAN) != 0;
}

// Either one of the two bits in the mask is enough. The answer decides both what a template record
// carries in attr and whether attr is compared when one is recognised.
bool keeps_attrs(const ftl_instance *fi)
{
    return (fi->feature_flags & 0xC0ull) != 0;
}

// Twice the number of blocks in lsize, cut to 32 bits: an lsize of 1 MiB with blk_shift 12 gives
// 256 blocks and key 512. Filling and recognising both call this, so a template matches only while
// lsize and blk_shift are unchanged.
u32 template_key(const ftl_instance *fi)
{
    return (u32)(2 * (fi->lsize >> fi->blk_shift));
}

// Starts the limiter full: it is turned on with a 1:1 ratio, handed n credits and capped at the
// same n. cr->id is written only once an id was obtained, so after a failure credits_off finds the
// zero from kzalloc and does nothing.
int credits_init(mtlog_credits *cr, u32 n)
{
    const int id = init_rate_limit(1);
    if (id < 0) return -ENOMEM;
    cr->id = id;
    cr->max = n;
    turn_on_rate_limit(id);
    rate_limit_set_ratio(id, calc_add_ratio(1, 1));
    rate_limit_add_credit(id, n);
    rate_limit_set_max_credits(id, n);
    return 0;
}

// An id of 0 means no limiter is held. Clearing it after the release makes a second call harmless.
void credits_off(mtlog_credits *cr)
{
    if (!cr->id) return;
    turn_off_rate_limit(cr->id);
    deinit_rate_limit(cr->id);
    cr->id = 0;
}

void thread_block_init(mtlog_thread_block *b, ftl_instance *fi)
{
    INIT_LIST_HEAD(&b->head);
    init_waitqueue_head(&b->wq);
    spin_lock_init(&b->lock);
    b->fi = fi;
}

// Frees the nodes only. The descriptors they point at are elements of fi->segs and belong to the
// instance.
void free_list_nodes(list_head *head, spinlock_t *lock)
{
    spin_lock(lock);
    while (!list_empty(head)) {
        mtlog_seg_node *n = list_first_entry(head, mtlog_seg_node, link);
        list_del(&n->link);
        kfree(n);
    }
    spin_unlock(lock);
}

// The current node is freed by itself, so it must not be linked on any of the three lists at this
// point; otherwise the list walk would touch and free it a second time.
void cleanup_mtlog_lists(mtlog_ctx *c)
{
    kfree(c->cur);
    c->cur = nullptr;
    free_list_nodes(&c->passive, &c->passive_lock);
    free_list_nodes(&c->free, &c->free_lock);
    free_list_nodes(&c->spare, &c->spare_lock);
}

void free_buffers(mtlog_ctx *c)
{
    for (u32 i = 0; i < 2; i++) {
        kfree(c->wb_img[i]);
        c->wb_img[i] = nullptr;
    }
    kfree(c->pair_buf);
    kfree(c->stage);
    c->pair_buf = c->stage = nullptr;
}

// A zero length yields null without an allocation, so null alone does not mean failure;
// alloc_buffers looks at the length as well before it reports -ENOMEM.
void *zalloc_or_none(size_t n)
{
    return n ? kzalloc(n, GFP_KERNEL) : nullptr;
}

// Needs c->rus_per_wb already set, since it scales the stage: with du_page 4096 and 16 per word
// line the stage is 65536 bytes. On -ENOMEM the buffers that did succeed stay in the context for
// release to free.
int alloc_buffers(mtlog_ctx *c, ftl_instance *fi, u32 du_page)
{
    c->wb_img_len = fi->wb_size - fi->reserved_blks_per_wb * fi->blk_size;
    c->stage_len = du_page * c->rus_per_wb;
    for (u32 i = 0; i < 2; i++)
        c->wb_img[i] = static_cast<u8 *>(zalloc_or_none(c->wb_img_len));
    c->stage = static_cast<u8 *>(zalloc_or_none(c->stage_len));
    c->pair_buf = static_cast<u8 *>(zalloc_or_none(2ull * du_page));
    c->stage_start = c->stage_wr = c->stage;
    c->stage_end = c->stage ? c->stage + c->stage_len : nullptr;
    c->stage_first_slot = 0xFFFFFFFFu;
    if ((c->wb_img_len && (!c->wb_img[0] || !c->wb_img[1])) || (c->stage_len && !c->stage) ||
        (du_page && !c->pair_buf))
        return -ENOMEM;
    return 0;
}

// Creates the whole fixed pool of nodes on the spare list. A failure part way empties the list
// again, so the later cleanup in release simply finds nothing there.
int alloc_nodes(mtlog_ctx *c)
{
    for (u32 i = 0; i < MTLOG_SEG_NODES; i++) {
        auto *n = static_cast<mtlog_seg_node *>(kzalloc(sizeof(mtlog_seg_node), GFP_KERNEL));
        if (!n) {
            FMM_ERR(c->dbg, "Failure while allocating metalog list nodes ret %d\n", -ENOMEM);
            free_list_nodes(&c->spare, &c->spare_lock);
            return -ENOMEM;
        }
        n->first_seq = MTLOG_NO_SEQ;
        INIT_LIST_HEAD(&n->link);
        list_add_tail(&n->link, &c->spare);
    }
    return 0;
}

// Zero-based position on the spare list, or null past its end. It takes no lock: its caller runs
// during bring-up, before fi->mod points at the context.
mtlog_seg_node *nth_spare(mtlog_ctx *c, u32 pos)
{
    u32 i = 0;
    mtlog_seg_node *n;
    list_for_each_entry(n, &c->spare, link)
    {
        if (i++ == pos) return n;
    }
    return nullptr;
}

// The log's segments on flash into the spare nodes, in sequence order:
// contiguous, at most one per node.
int gather_segments(mtlog_ctx *c, ftl_instance *fi)
{
    // The first pass counts the log's segments and finds the lowest sequence; the second uses that
    // minimum to place each one. Testing count == 1 lets the first segment set the minimum
    // whatever its value, even all ones.
    u32 count = 0;
    u64 min_seq = MTLOG_NO_SEQ;
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        if (!(sd->hdr.type & 0x8u)) continue;
        count++;
        const u64 seq = mtlog_seg_seq(sd);
        if (count == 1 || seq < min_seq) {
            min_seq = seq;
            FMM_INFO(c->dbg, "Found start metalog segment %u type 0x%x min_seq %llu\n", s,
                     sd->hdr.type, (unsigned long long)seq);
        }
    }
    if (count > MTLOG_SEG_NODES) {
        FMM_ERR(c->dbg, "Metalog segment count(%d) out of range\n", (int)count);
        return -EINVAL;
    }
    // An empty log is a success: seg_seq and last_alloc_seg keep the all-ones values from init,
    // and the spare nodes stay without segments.
    if (!count) {
        c->mount_scan_state = MTLOG_SCAN_EMPTY;
        return 0;
    }
    u64 max_seq = 0;
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        if (!(sd->hdr.type & 0x8u)) continue;
        const u64 seq = mtlog_seg_seq(sd);
        // The distance from the lowest sequence is the node's place, which sorts the segments
        // without moving a node. With sequences 42, 40 and 41 the minimum is 40 and they land on
        // nodes 2, 0 and 1, whatever their order in fi->segs.
        const u32 pos = (u32)(seq - min_seq);
        mtlog_seg_node *n = pos < MTLOG_SEG_NODES ? nth_spare(c, pos) : nullptr;
        // Two segments of one sequence would share a node: one would be
        // lost to the replay.
        if (!n || n->seg) {
            FMM_ERR(c->dbg,
                    "Could not add metalog segment %u into the dirtylist sequence %llu "
                    "min_sequence %llu\n",
                    s, (unsigned long long)seq, (unsigned long long)min_seq);
            return -EINVAL;
        }
        n->seg = sd;
        // Tracks the newest segment. The comparison includes equality so that a log whose only
        // sequence is 0 still records its segment in last_alloc_seg.
        if (seq >= max_seq) {
            max_seq = seq;
            c->last_alloc_seg = s;
        }
        FMM_INFO(c->dbg, "Adding metalog segment %u at cur_seq %llu\n", s, (unsigned long long)seq);
    }
    c->seg_seq = max_seq;
    spin_lock(&c->spare_lock);
    bool first = true;
    u64 last = 0;
    mtlog_seg_node *n;
    int rc = 0;
    // Placement alone lets a gap through as an unfilled node, so the filled nodes are walked again
    // and each must follow its predecessor by one. Given enough nodes, 40, 41 and 43 fill places
    // 0, 1 and 3, and 43 fails here because 42 was due.
    list_for_each_entry(n, &c->spare, link)
    {
        if (!n->seg) continue;
        const u64 seq = mtlog_seg_seq(n->seg);
        if (!first && seq != last + 1) {
            FMM_ERR(c->dbg,
                    "Metalog segment sequence not contiguous, last_sequnce %llu current %llu\n",
                    (unsigned long long)last, (unsigned long long)seq);
            rc = -EINVAL;
            break;
        }
        first = false;
        last = seq;
    }
    spin_unlock(&c->spare_lock);
    return rc;
}

// Serves both a failed init and the normal tear-down, so it has to cope with a context built only
// in part. "meta_stats" goes first because its handler reads the ring and the lists freed below;
// kfree of the context has to stay last.
void release(mtlog_ctx *c)
{
    if (c->reg_up) ncxcommon::cleanup_some_registers2(&c->reg_meta_stats, 1);
    c->reg_up = 0;
    credits_off(&c->credits);
    mt_update_map_desc_deinit(c->ring);
    c->ring = nullptr;
    cleanup_mtlog_lists(c);
    free_buffers(c);
    mt_put_nios(c);
    kfree(c);
}

// A type of exactly 8 gives 'A'; bit 8 together with other bits, such as 0x9, gives 'P'. The node
// must have a segment, which the callers check first.
char seg_letter(const mtlog_seg_node *n)
{
    return n->seg->hdr.type == 8u ? 'A' : 'P';
}
} // namespace

mtlog_ctx *mtlog_of(ftl_instance *fi)
{
    return static_cast<mtlog_ctx *>(fi->mod[FTL_MOD_MTLOG]);
}

// The sequence occupies bytes 32 to 39 of the segment header, in host byte order. memcpy avoids
// assuming alignment there. mtlog_set_seg_seq writes the same bytes, so the two offsets must
// change together.
u64 mtlog_seg_seq(const segment_descriptor *sd)
{
    u64 v;
    memcpy(&v, reinterpret_cast<const u8 *>(&sd->hdr) + 32, 8);
    return v;
}

void mtlog_set_seg_seq(segment_descriptor *sd, u64 seq)
{
    memcpy(reinterpret_cast<u8 *>(&sd->hdr) + 32, &seq, 8);
}

// Returns 0 with the context published, or a negative errno with nothing left on fi->mod. The
// configuration checks and the fault hook come before the first allocation, so those exits can
// return directly; later ones go through the fail label.
int btu_mtlog_init_ds(ftl_instance *fi, u32 du_page)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_MTLOG]);
    if (fi->eb_size && fi->seg_size / fi->eb_size > MTLOG_MAX_EBS_PER_SEG) {
        FMM_ERR(fi->dbg,
                "Metalog can't operate in a configuration where EB per segment is greater than "
                "%d\n",
                (int)MTLOG_MAX_EBS_PER_SEG);
        return -EINVAL;
    }
    // One delayed-write state per pair of DUs, room for four pairs.
    if (fi->slices / 2 > MTLOG_DU_PAIRS) {
        FMM_ERR(fi->dbg, "Metalog can't operate with %u DUs in a stripe\n", fi->slices);
        return -EINVAL;
    }
    // Fault-injection point: a hit makes bring-up fail with -EIO before the context exists.
    if (plat::fault_hit("ftl_mtlog")) return -EIO;
    auto *c = static_cast<mtlog_ctx *>(kzalloc(sizeof(mtlog_ctx), GFP_KERNEL));
    if (!c) return -ENOMEM;
    init_waitqueue_head(&c->retention_wq);
    INIT_LIST_HEAD(&c->spare);
    INIT_LIST_HEAD(&c->passive);
    INIT_LIST_HEAD(&c->free);
    spin_lock_init(&c->spare_lock);
    spin_lock_init(&c->passive_lock);
    spin_lock_init(&c->free_lock);
    spin_lock_init(&c->upcall_lock);
    c->fi = fi;
    c->dbg = fi->dbg;
    c->last_failed_pool = 0xFFFFFFFFu;
    // No write position yet. The statistics print cur_pos as unsigned, so until it is set it shows
    // as the largest 64-bit number.
    c->cur_pos = c->end_pos = -1;
    c->pairs = fi->slices / 2;
    for (auto &p : c->dw)
        p = mtlog_dw_pair{MTLOG_DW_FREE, MTLOG_NO_SEQ, nullptr};
    c->wb_cur = 1;
    c->wbs_started = MTLOG_NO_SEQ;
    c->copies = meta_copies;
    // The trigger is copied from the global here, so changing meta_cmpct_tgr later affects only
    // contexts created afterwards.
    c->collapse_trigger = meta_cmpct_tgr;
    c->du_page = du_page;
    c->mount_scan_state = MTLOG_SCAN_START;
    c->last_seq = MTLOG_NO_SEQ;
    c->last_alloc_seg = 0xFFFFFFFFu;
    c->seg_seq = MTLOG_NO_SEQ;
    c->clps_prev_total = MTLOG_NO_SEQ;
    mutex_init(&c->populate_mx);
    c->free_hwm = 0xFFFFFFFFu;
    int rc;
    c->wb_img_len = fi->wb_size - fi->reserved_blks_per_wb * fi->blk_size;
    // Must precede alloc_buffers, which sizes the stage from it. An rb_size of zero gives 0
    // instead of a division fault, and the stage is then left unallocated.
    c->rus_per_wb = fi->rb_size ? c->wb_img_len / fi->rb_size : 0;
    // Each step runs only if the one before returned 0, and rc keeps the first error for the fail
    // path.
    if ((rc = mt_get_nios(c)) || (rc = alloc_buffers(c, fi, du_page)) ||
        (rc = alloc_nodes(c)))
        goto fail;
    if (!dirty_mode(fi)) {
        meta_read_end_marker(fi, &c->start_marker, &c->end_marker);
        FMM_INFO(c->dbg, "Reading metalog end markers %llu and %llu\n",
                 (unsigned long long)c->start_marker, (unsigned long long)c->end_marker);
    } else {
        // Remembering that the markers were not read matters at tear-down: without the flag, an
        // unwind that does not persist would write these placeholders over the stored pair.
        c->start_marker = c->end_marker = MTLOG_NO_SEQ;
        c->markers_unread = 1;
        FMM_INFO(c->dbg, "Device in the dirty mode, skipping metalog marker reads\n");
    }
    if ((rc = gather_segments(c, fi))) goto fail;
    if ((rc = mt_update_map_desc_init(c, du_page, 32))) goto fail;
    // Has to follow the ring's creation, because the credit limit is half the ring's slots: 1024
    // slots would give 512 credits.
    if ((rc = credits_init(&c->credits, c->ring->slots / 2))) goto fail;
    thread_block_init(&c->mtw, fi);
    thread_block_init(&c->mtc, fi);
    c->qtf_sync_thr = get_max_qtf_sync(fi);
    if (c->qtf_sync_thr == 1)
        FMM_WARN(c->dbg, "Computed max_qtf_sync threshold set to %u.\n", c->qtf_sync_thr);
    // An instance without a debug feature (built by hand) has no registers.
    if (fi->dbg) {
        rc = ncxcommon::init_reg_single2(0, &c->reg_meta_stats, "meta_stats", 0, 0x101, fi->dbg, c);
        if (rc) goto fail;
        c->reg_up = 1;
    }
    c->reg_meta_stats.seq_show = btu_meta_stats;
    c->reg_meta_stats.data = c;
    // Published only when nothing further can fail, so the fail path has no pointer to take back.
    fi->mod[FTL_MOD_MTLOG] = c;
    return 0;
fail:
    release(c);
    return rc ? rc : -EINVAL;
}

// The writer thread must be gone and mtw.task cleared before the call, as the assertion demands.
// With persist set the markers are computed from the log's present state; without it the pair read
// at bring-up is written back unchanged.
void btu_mtlog_deinit_ds(ftl_instance *fi, int persist)
{
    mtlog_ctx *c = mtlog_of(fi);
    FMM_ASSERT(c && !c->mtw.task);
    if (c->reg_up) ncxcommon::cleanup_some_registers2(&c->reg_meta_stats, 1);
    c->reg_up = 0;
    u64 start = c->start_marker, end = c->end_marker;
    if (persist) {
        start = MTLOG_NO_SEQ;
        mtlog_seg_node *n;
        spin_lock(&c->passive_lock);
        list_for_each_entry(n, &c->passive, link)
        {
            FMM_ASSERT(n->seg);
            // The start marker is the lowest first_seq among the passive segments and the current
            // one. With passive nodes at 500 and 900, the current at 1200 and last_seq 1250, the
            // markers become 500 and 1250. A node still at MTLOG_NO_SEQ cannot lower the result.
            if (n->first_seq < start) start = n->first_seq;
        }
        spin_unlock(&c->passive_lock);
        if (c->cur && c->cur->seg && c->cur->first_seq < start) start = c->cur->first_seq;
        end = c->last_seq;
        // With no sequence found in either place the log has nothing to replay, so both markers
        // are stored as MTLOG_NO_SEQ. This also keeps the assertion below true.
        if (start == MTLOG_NO_SEQ) end = MTLOG_NO_SEQ;
        FMM_INFO(c->dbg, "Writing metalog end markers %llu and %llu\n", (unsigned long long)start,
                 (unsigned long long)end);
        FMM_ASSERT(end >= start);
    }
    // Unwound in dirty mode, the markers were never read: the image keeps
    // what it holds rather than taking the all-ones stand-ins.
    if (persist || !c->markers_unread) meta_write_end_marker(fi, start, end);
    fi->mod[FTL_MOD_MTLOG] = nullptr;
    release(c);
}

// name_fmt has to take one string, the instance name; the result is cut to 20 characters plus the
// terminator. On failure blk->task is left as it was and the errno is returned.
int mt_create_worker_thread(ftl_instance *fi, mtlog_thread_block *blk, int (*fn)(void *),
                            const char *name_fmt)
{
    char name[21];
    snprintf(name, sizeof(name), name_fmt, fi->name);
    task_struct *t = kthread_create(fn, blk, "%s", name);
    if (IS_ERR(t)) {
        FMM_ERR(fi->dbg, "%s creation failed\n", name);
        return (int)PTR_ERR(t);
    }
    // kthread_create leaves the thread stopped, so storing the task before the wake-up means the
    // thread function cannot run with its own block's task still unset.
    blk->task = t;
    wake_up_process(t);
    FMM_INFO(fi->dbg, "Starting thread %s time %llu\n", name, (unsigned long long)get_cycles());
    return 0;
}

// How many 64-byte entries fit in one segment's word lines after the reserved blocks are taken
// off. The division comes before the multiplication, so a remainder is dropped per word line: 1000
// usable bytes and 10 word lines give 15 * 10 = 150.
u32 btu_mtseg_segmaps(ftl_instance *fi)
{
    return (fi->wb_size - fi->reserved_blks_per_wb * fi->blk_size) / 64 * fi->wbs_per_seg;
}

// ---- the word-line template record
void mtlog_template_record_fill(ftl_instance *fi, mtlog_template_record *r)
{
    memset(r, 0, sizeof(*r));
    r->count = 1;
    r->seq = MTLOG_NO_SEQ;
    r->key = template_key(fi);
    r->pbn = 0xFFFFFFFFu;
    r->attr = keeps_attrs(fi) ? MTLOG_TEMPLATE_ATTR : 0;
    // Computed last, over everything after the record's first four bytes and seeded per instance.
    // The memset above also clears any padding, so equal fields give an equal checksum.
    r->crc = tsr_crc32_le(fi->seed, reinterpret_cast<const u8 *>(r) + 4, sizeof(*r) - 4);
}

// Fills one column, rb_size divided by the DU pairs, with copies of the record, then repeats that
// column over the buffer. With 4 slices, rb_size 16384 and len 32768 the column is 8192 bytes and
// is copied three times. Bytes the copies do not reach stay zero.
void wl_ctx_fill_template_mtlog(ftl_instance *fi, void *buf, u32 len)
{
    u8 *p = static_cast<u8 *>(buf);
    memset(p, 0, len);
    mtlog_template_record r;
    mtlog_template_record_fill(fi, &r);
    // Fewer than two slices still count as one pair, which keeps the division below from dividing
    // by zero.
    const u32 pairs = fi->slices / 2 ? fi->slices / 2 : 1;
    const u32 c = fi->rb_size / pairs;
    FMM_ASSERT(c && c % sizeof(r) == 0 && fi->rb_size && len % fi->rb_size == 0);
    for (u32 o = 0; o < c; o += sizeof(r))
        memcpy(p + o, &r, sizeof(r));
    for (u32 o = c; o + c <= len; o += c)
        memcpy(p + o, p, c);
}

// Returns 1 when the fields match what mtlog_template_record_fill would write for this instance.
// The record is copied out first, so rec need not be aligned. Only a match adds to the WLC_MTLOG
// read counter.
int is_wl_template_record_mtlog(ftl_instance *fi, const void *rec)
{
    mtlog_template_record r;
    memcpy(&r, rec, sizeof(r));
    if (r.count != 1 || r.seq != MTLOG_NO_SEQ || r.key != template_key(fi) ||
        r.pbn != 0xFFFFFFFFu || (keeps_attrs(fi) && r.attr != MTLOG_TEMPLATE_ATTR))
        return 0;
    __atomic_fetch_add(&fi->wlc_records_read[WLC_MTLOG], 1u, __ATOMIC_RELAXED);
    return 1;
}

// ---- "meta_stats"
int btu_meta_stats(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    mtlog_ctx *c = static_cast<mtlog_ctx *>(reg->data);
    ftl_instance *fi = c->fi;
    metalog_map_ring *r = c->ring;
    seq_printf(m, "RATE LIMITER STATS :\n");
    if (c->credits.id) rate_limit_show_stats_seq(c->credits.id, m, "MTL");
    seq_printf(m, "METALOG SEGMENT LIST : ");
    u32 npassive = 0, nfree = 0;
    mtlog_seg_node *n;
    // The writer and the collapse move nodes between the lists: both held,
    // a node is seen once, on the list it is on.
    spin_lock(&c->passive_lock);
    // The order is passive_lock, then free_lock. Code that holds both must take them the same way
    // round, or it could deadlock against this handler.
    spin_lock(&c->free_lock);
    list_for_each_entry(n, &c->passive, link)
    {
        npassive++;
        if (n->seg)
            seq_printf(m, "%c [%u] ", seg_letter(n), n->seg->hdr.seg_no);
        else
            seq_printf(m, "[-1 ]");
    }
    seq_printf(m, "\nMETALOG FREE SEGMENT LIST : ");
    list_for_each_entry(n, &c->free, link)
    {
        nfree++;
        if (n->seg)
            seq_printf(m, "%c [%u] ", seg_letter(n), n->seg->hdr.seg_no);
        else
            seq_printf(m, "[-1 ] ");
    }
    spin_unlock(&c->free_lock);
    spin_unlock(&c->passive_lock);
    seq_printf(m, "\n");
    seq_printf(m, "segments total, passive(cur,max), free(cur,max) : %u %u %u %u %u\n",
               npassive + nfree, npassive, c->passive_hwm, nfree, c->free_hwm);
    // One read into a local, so the null test and the segment number printed use the same pointer
    // even if c->cur changes meanwhile.
    const mtlog_seg_node *cur = READ_ONCE(c->cur);
    if (cur && cur->seg)
        seq_printf(m, "                                CURRENT SEGMENT : %u \n",
                   cur->seg->hdr.seg_no);
    else
        seq_printf(m, "                                CURRENT SEGMENT : NONE \n");
    seq_printf(m, "         METALOG sync (max,cur, force_passives) : %u %u %u\n", c->qtf_sync_thr,
               __atomic_load_n(&c->qtf_syncs, __ATOMIC_RELAXED),
               __atomic_load_n(&c->forced_passives, __ATOMIC_RELAXED));
    seq_printf(m, "MTLOG COPIES, COLLAPSE TRIGGER CNT, CUR SEG SEQ : %d %u %llu\n", 2,
               c->collapse_trigger, (unsigned long long)c->seg_seq);
    // Taken as signed because wbs_started begins at all ones, which then prints as -1. The rate is
    // a whole-number quotient, 640 maps over 10 word lines giving 64, and a zero count prints 0
    // instead of dividing.
    const s64 maps = (s64)c->maps_written, wbs = (s64)c->wbs_started;
    seq_printf(m, "     total maps written, total wb written, rate : %lld %lld %lld\n",
               (long long)maps, (long long)wbs, (long long)(wbs ? maps / wbs : 0));
    seq_printf(m, " free seg waits (mtlog thread, collapse thread) : %d %d\n",
               (int)c->mtw_free_waits, (int)__atomic_load_n(&c->mtc_free_waits, __ATOMIC_RELAXED));
    // The ring's indices and counts are copied under its lock so they agree with each other; the
    // printing waits until the lock is dropped.
    spin_lock(&r->lock);
    const u32 front = r->front, rear = r->rear, valid = r->unconsumed;
    const u64 total = r->handed_out;
    spin_unlock(&r->lock);
    seq_printf(m, "               METALOG RINGBUFFER (front, rear) : %u %u\n", front, rear);
    seq_printf(m, "        RINGBUFFER logs (valid, buf MAX, total) : %u %u %llu\n", valid, r->slots,
               (unsigned long long)total);
    seq_printf(m, " metalog thread flag, cb done, cb start, cb off : 0x%x %u %llu %llu\n",
               READ_ONCE(c->mtw.word), __atomic_load_n(&c->awaiting_reap, __ATOMIC_RELAXED),
               (unsigned long long)READ_ONCE(c->reap_idx),
               (unsigned long long)READ_ONCE(c->upcall_idx));
    seq_printf(m, "               Current delayed open offset/flag : ");
    for (u32 i = 0; i < c->pairs && i < MTLOG_DU_PAIRS; i++)
        seq_printf(m, "%llu (0x%x), ", (unsigned long long)c->dw[i].start, c->dw[i].state);
    seq_printf(m, "\n");
    u64 usage = 0;
    // An index outside the pair table yields null, and the offset and usage below then print as 0.
    const mtlog_dw_pair *cp = c->cur_pair < MTLOG_DU_PAIRS ? &c->dw[c->cur_pair] : nullptr;
    const u64 du_row = (u64)fi->slices * c->du_page;
    if (cp && cp->image && du_row && c->du_page && c->pairs)
        usage = ((u64)c->cur_pos - cp->start) / du_row * 2 * c->du_page +
                (u64)c->cur_pair * (c->wb_img_len / c->pairs) +
                (u64)c->cur_pos % (2ull * c->du_page);
    seq_printf(m, "Current delayed write off, col off, block usage : %llu %llu %llu\n",
               (unsigned long long)c->cur_pos, (unsigned long long)(cp ? cp->start : 0),
               (unsigned long long)usage);
    seq_printf(m, "       Last failed pool/status, commit failures : %u / 0x%x %u\n",
               c->last_failed_pool, c->last_failed_status & 0xFFFu, c->commit_failures);
    seq_printf(m, "       map log seq (scan first, scan last, cur) : %llu %llu %llu\n",
               (unsigned long long)c->start_marker, (unsigned long long)c->end_marker,
               (unsigned long long)c->last_seq);
    seq_printf(m, "                 Number of logs skipped in scan : %llu\n",
               (unsigned long long)c->skipped);
    // Read once, so the zero test and the division below use the same value even if a collapse
    // pass finishes in between. The average is rounded down: 7 released over 3 passes prints 2.
    const u64 passes = __atomic_load_n(&c->clps_passes, __ATOMIC_RELAXED);
    seq_printf(m, "metalog rmap (total added, skipped, last synced): %llu %llu %llu\n",
               (unsigned long long)__atomic_load_n(&r->rmap_adds, __ATOMIC_RELAXED),
               (unsigned long long)__atomic_load_n(&r->rmap_empty, __ATOMIC_RELAXED),
               (unsigned long long)__atomic_load_n(&c->clps_last_synced, __ATOMIC_RELAXED));
    seq_printf(m, "                               Avg metaseg sunk : %llu\n\n",
               (unsigned long long)(passes
                                        ? __atomic_load_n(&c->clps_released, __ATOMIC_RELAXED) /
                                              passes
                                        : 0));
    seq_printf(m, "             metalog segments skipped for write : %u\n", c->segs_skipped);
    seq_printf(m, "                    Force wake count            : %d\n",
               __atomic_load_n(&c->force_wake, __ATOMIC_RELAXED));
    seq_printf(m, "                    Force wake ts               : %llu\n",
               (unsigned long long)__atomic_load_n(&c->force_wake_ts, __ATOMIC_RELAXED));
    seq_printf(m, "                    Force wake cleared          : %llu\n",
               (unsigned long long)c->force_wake_expiries);
    seq_printf(m, "                    Force wake yield            : %llu\n",
               (unsigned long long)c->force_wake_yields);
    seq_printf(m, "                    Force wake spin yield       : %llu\n",
               (unsigned long long)c->force_wake_spin_yields);
    return 0;
}

} // namespace ncxv3
