// A drive's scheduler registers (state and statistics for the operator's
// tools) and the superbuffer log: an optional ring into which every
// submitted superbuffer is copied, listed through "sb_log".
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plat/clock.h"

#include "b2mu.h"
#include "fmm_log.h"
#include "plat/fault.h"
#include "sch_ctrs.h"
#include "ncx_dma_pool.h"
#include "proc_reg.h"
#include "sch_decode.h"
#include "sch_errq.h"
#include "sch_gen.h"
#include "sch_init.h"
#include "ndm_mgmt_frame.h"
#include "sch_regs.h"
#include "wbcache.h"
#include "sch_services.h"
#include "sch_submit.h"
#include "sch_zone.h"
#include "tsr_malloc.h"

namespace ncxv3
{

using ncxcommon::proc_reg;

// Shown by "stats" (do_submit_split and submit_force_split, which a write
// to "dustats" sets, are the submission's).
u64 ndm_total_dw_writes = 0;
int ndm_max_du = 0;
int ndm_max_sbobj = 0;

namespace
{

// The order is shared with the tables below: proc_setup_sb_entries uses a row's position in
// sb_defs as its index here, and proc_setup_proc_entries adds R_INFO to its position in proc_defs.
// A new register needs its entry here and its table row in matching places.
enum reg_idx {
    R_SB_STATUS,
    R_SB_PEND,
    R_SB_LOG,
    R_SB_STATS,
    R_INFO,
    R_STATS,
    R_FORMAT,
    R_DUMAP,
    R_SCH_STATS,
    R_SCH_LAST_ERR,
    R_OSPSTATS,
    R_DUSTATS,
    R_CREDITS,
    R_DU_QUEUE,
    R_COUNT
};

// RW has one bit more than RO, 0x2. In the tables below RW goes with the registers that have a
// write function, and RO with those whose write function is null.
constexpr u64 RO = 0x181, RW = 0x183;

// Register names are cut to the width their column allows.
__attribute__((format(printf, 3, 4))) void cut_name(char *out, size_t n, const char *fmt, ...)
{
    // vsnprintf writes at most n bytes, terminator included, so a long name loses its tail instead
    // of running past the caller's array.
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, n, fmt, ap);
    va_end(ap);
}

// The cast holds because add hands the dev_instance to the registration as the register's data; a
// register set up with other data must not use the show and write functions here.
dev_instance *dev_of(proc_reg *r)
{
    return static_cast<dev_instance *>(r->data);
}
proc_reg *regs_of(dev_instance *dev)
{
    return static_cast<proc_reg *>(dev->regs);
}

// Read afresh on each call, so a changed mode affects the next test of its bits. The slot layout
// does not follow it: that comes from ring_size, fixed when the ring is set up.
u32 sb_log_mode()
{
    return (u32)READ_ONCE(enable_sb_log);
}

// ---- superbuffer registers

int sb_status_show(seq_file *m, proc_reg *r, u64 *iter)
{
    // The iteration number is the superbuffer number. A number with no superbuffer still gets its
    // line, with state 0.
    superbuf *s = sb_by_num(dev_of(r)->sb_pool, (u32)*iter);
    seq_printf(m, "%d 0x%x\n", (int)*iter, s ? sb_state(s) : 0u);
    return 0;
}

int sb_pend_show(seq_file *m, proc_reg *r, u64 *iter)
{
    superbuf *s = sb_by_num(dev_of(r)->sb_pool, (u32)*iter);
    // Superbuffers that are not in the submitted state print nothing, so the listing holds just
    // the pending ones although all numbers are visited.
    if (s && (sb_state(s) & SB_STATE_SUBMITTED)) dump_superbuf_proc(m, s);
    return 0;
}

// Superbuffers of write group w submitted and not yet completed.
long long wrgrp_pending(zone_desc *z, u32 w)
{
    // The result is the sum, over the group's DUs and all operation types, of submitted minus
    // completed. With 10 submitted and 7 completed of one type and 4 of 4 of another, it is 3. The
    // counters are read without a lock here, so the sum is a momentary figure, and it is kept
    // signed.
    if (!z->du_ctrs || !z->wrgrps) return 0;
    long long n = 0;
    const wrgrp_state *g = &z->wrgrps[w];
    for (u32 i = 0; i < g->num_dus && i < NDM_MAX_DUS_PER_WRGRP; i++) {
        if (!g->dus[i]) continue;
        for (u32 t = 0; t < SC_OP_TYPES; t++)
            n += (long long)mp_ctr_get_val(
                     du_ctr(z->du_ctrs, g->dus[i]->du_index, DU_CTR_SUBMITTED, t)) -
                 (long long)mp_ctr_get_val(
                     du_ctr(z->du_ctrs, g->dus[i]->du_index, DU_CTR_COMPLETED, t));
    }
    return n;
}

int sb_stats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    common_sb *p = dev->sb_pool;
    // Both counts are read once, so the total on the first line agrees with the two lines after it
    // even while superbuffers are being allocated.
    const int user = atomic_read(&p->user_cnt), ftl = atomic_read(&p->ftl_cnt);
    seq_printf(m, "sb allocated                    = %d\n", user + ftl);
    seq_printf(m, "sb user req                    = %d\n", user);
    seq_printf(m, "sb FTL req                    = %d\n", ftl);
    seq_printf(m, "no_sb_count                   = %d\n", atomic_read(&p->no_sb_count));
    seq_printf(m, "sb pending                    = %d\n", atomic_read(&p->pending));
    seq_printf(m, "sb errors                     = %d\n", atomic_read(&p->errors));
    seq_printf(m, "  sb alloc wait count         = %lu\n", (unsigned long)p->alloc_waits);
    seq_printf(m, "  sb alloc wait cycles        = %lu\n", (unsigned long)p->alloc_wait_cycles);
    seq_printf(m, "  Multiple intr count         = %llu\n", (unsigned long long)p->multi_intr);
    zone_desc *z = dev->zones[0];
    if (z)
        for (u32 w = 0; w < z->num_wrgrps; w++)
            seq_printf(m, "SBs pending for DU %2d         = %-4d\n", (int)w,
                       (int)wrgrp_pending(z, w));
    *iter = REG_ITER_END;
    return 0;
}

// ---- the superbuffer log

u64 slot_bytes(const sb_log_ring *l)
{
    // The ring has the same size in bytes in both layouts; a ring_size of SB_LOG_COMPACT_SLOTS
    // means slots of bare headers, and any other value means slots of whole superbuffers.
    return l->ring_size == SB_LOG_COMPACT_SLOTS ? SB_HDR_BYTES : SBE_SB_BYTES;
}
// In a full slot the header is a member behind the command area, so its address must be taken
// through the superbuf type. Casting the start of the slot is right for a compact ring alone.
sb_hdr *slot_hdr(sb_log_ring *l, u32 slot)
{
    u8 *p = l->ring + slot * slot_bytes(l);
    return l->ring_size == SB_LOG_COMPACT_SLOTS ? (sb_hdr *)p : &((superbuf *)p)->hdr;
}

bool slot_listable(sb_log_ring *l, sb_hdr *h)
{
    // The ring is zeroed at setup and by sb_log_clear, so a zero alloc_ts marks a slot that holds
    // no record.
    if (!h->alloc_ts) return false;
    // With SB_LOG_FORCE_ERR set, reads and commits are held back until sb_log_stamp has given them
    // a first completion time.
    if ((sb_log_mode() & SB_LOG_FORCE_ERR) &&
        (h->sb_type_tag == SB_TYPE_READ || h->sb_type_tag == SB_TYPE_DW_COMMIT) && !h->comp1_ts)
        return false;
    (void)l;
    return true;
}

// Lists one slot per call, from the oldest record to the newest. The register has ring_size items,
// so a full pass visits each slot once; empty slots print nothing.
int sb_log_show(seq_file *m, proc_reg *r, u64 *iter)
{
    sb_log_ring *l = dev_of(r)->sb_log;
    const u64 logged = (u64)atomic64_read(&l->logged);
    if (!logged) {
        *iter = REG_ITER_END;
        return 0;
    }
    if (*iter == 0) {
        l->invalid = 0;
        // Record n lies in slot n % ring_size, so the slot after the newest record is the oldest.
        // With 8 slots and 10 records logged, the newest is in slot 2 and the listing starts at
        // slot 3, which holds record 3. The start is kept in the log so that records added during
        // the listing do not shift its order.
        l->start = (logged + 1) % l->ring_size;
    }
    const u32 slot = (u32)((l->start + *iter) % l->ring_size);
    sb_hdr *h = slot_hdr(l, slot);
    if (slot_listable(l, h)) {
        // A tag above 1023 marks a slot that an earlier listing has printed; see the 2048 set
        // below.
        if (h->log_tag > 1023) return 0;
        seq_printf(m, "ID %d ", (int)slot);
        superbuf *s;
        if (l->ring_size == SB_LOG_COMPACT_SLOTS) {
            // A compact slot is the header alone: dumped without commands.
            s = l->scratch;
            memset(s, 0, sizeof(*s));
            memcpy(&s->hdr, h, SB_HDR_BYTES);
            // The cleared scratch superbuffer has no number of its own; the tag holds the one that
            // add_sbuf_to_sb_log recorded.
            s->host.sb_num = h->log_tag;
        } else {
            s = (superbuf *)(l->ring + (u64)slot * SBE_SB_BYTES);
        }
        // Emptied first so that a dump that writes nothing does not show the previous slot's text.
        // The last byte is forced to zero after the dump because the buffer is printed as a
        // string.
        l->text[0] = 0;
        dump_sbuf(s, l->text, SB_LOG_TEXT_BYTES, (int)(sb_log_mode() & 6), 0);
        l->text[SB_LOG_TEXT_BYTES - 1] = 0;
        seq_printf(m, "%s\n", l->text);
        // Makes each record print once: the next listing skips it until the slot is reused. Mode
        // bit 0x10 leaves the tag alone, so that records can be listed again.
        if (!(sb_log_mode() & 0x10)) h->log_tag = 2048;
    } else if (l->invalid) {
        seq_printf(m, "ID %d INVALID SB %d %lld\n", (int)slot, (int)h->log_tag,
                   (long long)h->alloc_ts);
    }
    return 0;
}

// Any write clears the log, whatever its text, and the full length is returned as consumed. The
// log is used without a null check because this register is added only after the log has been
// allocated.
int sb_log_clear(proc_reg *r, u64, const char *, int len, u64 *)
{
    dev_instance *dev = dev_of(r);
    sb_log_ring *l = dev->sb_log;
    l->start = 0;
    // Zeroing the slots makes them unlistable, and the zeroed count below makes sb_log_show end on
    // its first call and numbering start again at record 1.
    memset(l->ring, 0, SB_LOG_RING_BYTES);
    l->invalid = 0;
    atomic64_set(&l->logged, 0);
    atomic64_set(&l->cycles, 0);
    if (dev->zones[0]) clear_rd_q(dev->zones[0]);
    return len;
}

// ---- drive registers

int info_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    const nand_params *p = &dev->params;
    u64 size = 0;
    for (int i = 0; i < dev->num_zones; i++)
        if (dev->zones[i]) size += dev->zones[i]->size;
    seq_printf(m, "Device Id = %d\n", (int)dev->drive_id);
    seq_printf(m, "Device Name = %s\n", dev->name);
    seq_printf(m, "Device Size = %llu\n", (unsigned long long)size);
    seq_printf(m, "Device Slicemask = 0x%llx\n", (unsigned long long)dev->slice_mask);
    seq_printf(m, "Device Hardware Capability Mask = 0x%llx\n", (unsigned long long)p->flags);
    seq_printf(m, "EU-caching = %d\n", READ_ONCE(eu_cache));
    seq_printf(m, "Device Format Check Pass = %d\n", (int)dev->format_ok);
    seq_printf(m, "Device Freeze State = %d\n", (int)READ_ONCE(dev->frozen));
    seq_printf(m, "Device Configuration Info Available = %d\n", (int)dev->config_info);
    seq_printf(m, "Device comp_thr_timeouts     = %u\n", (u32)atomic_read(&dev->comp_thr_timeouts));
    seq_printf(m, "Num Zones = %d\n", dev->num_zones);
    // The counts start at zero, so a drive without a b2mu shows 0 for each DB.
    u64 counts[B2MU_MAX_SLICES] = {};
    if (dev->b2mu) b2mu_get_static_bad_block_counts(dev->b2mu, counts);
    const u32 per_db = p->slices_per_db;
    // Sums the slices in groups of slices_per_db: with 4 slices per DB, DB1 covers slices 4 to 7.
    // The test of per_db comes first because the bound divides by it; a value of zero prints no DB
    // lines.
    for (u32 j = 0; per_db && j < B2MU_MAX_SLICES / per_db; j++) {
        u64 sum = 0;
        for (u32 s = j * per_db; s < (j + 1) * per_db && s < B2MU_MAX_SLICES; s++)
            sum += counts[s];
        seq_printf(m, "No of static bad blocks in DB%d = %d\n", (int)j, (int)sum);
    }
    for (int j = 0; j < dev->num_zones; j++) {
        zone_desc *z = dev->zones[j];
        if (!z) continue;
        seq_printf(m, "Zone%d Name = %s\n", j, z->name);
        seq_printf(m, "Zone%d Physical Index = %d\n", j, (int)z->phys_index);
        seq_printf(m, "Zone%d Slicemask = 0x%llx\n", j, (unsigned long long)z->slice_mask);
        seq_printf(m, "Zone%d Format Check Pass = %d\n", j, (int)z->format_ok);
        seq_printf(m, "Zone%d Capability Mask = 0x%llx\n", j, (unsigned long long)z->caps);
        seq_printf(m, "Zone%d physical Config Check Pass = %d\n", j, (int)z->config_ok);
        seq_printf(m, "Zone%d start = %lld\n", j, (long long)z->start);
        seq_printf(m, "Zone%d Size(bytes) = %llu\n", j, (unsigned long long)z->size);
        seq_printf(m, "Zone%d Block Interleave factor = %d\n", j, (int)z->ncols);
        seq_printf(m, "Zone%d BI factor excluding the RAID block = %d\n", j, (int)z->ncols_rep);
        seq_printf(m, "Zone%d BI factor to form the FTL block = %d\n", j, (int)z->stripe_cols);
        seq_printf(m, "Zone%d Read page size = %u\n", j, z->rps);
        seq_printf(m, "Zone%d Number of subchannel bundles = %d\n", j, (int)z->num_dus);
        seq_printf(m, "Zone%d Number of write group = %d\n", j, (int)z->num_wrgrps);
        seq_printf(m, "Zone%d Double plane write status = %d\n", j, (int)z->dual_plane);
        seq_printf(m, "Zone%d Ecc Enable = %d \n", j, (int)z->ecc_enable);
        seq_printf(m, "Zone%d Number of Slices = %llu\n", j,
                   (unsigned long long)__builtin_popcount(z->slice_mask));
        seq_printf(m, "Zone%d Number of channels per slice = %u\n", j, (u32)z->channels);
        seq_printf(m, "Zone%d Number of zone units = %d\n", j, (int)z->num_dus);
        seq_printf(m, "Zone%d Erase Block Size(bytes) = %llu\n", j, (unsigned long long)z->du_eb);
        seq_printf(m, "Zone%d Write Block Size(bytes) = %llu\n", j,
                   (unsigned long long)z->du_wr_page);
        // ecc_enable serves as a multiplier: at 1, one read page is taken off the write page. A 64
        // KiB write page with 4 KiB read pages then leaves 60 KiB for data; at 0 the whole page
        // counts.
        seq_printf(m, "Zone%d Write Block Size for data(bytes) = %llu\n", j,
                   (unsigned long long)(z->du_wr_page - (u64)z->ecc_enable * z->du_rd_page));
        seq_printf(m, "Zone%d Read Block Size(bytes) = %llu\n", j,
                   (unsigned long long)z->du_rd_page);
        seq_printf(m, "Zone%d Subchannel bundle size(bytes) = %llu\n", j,
                   (unsigned long long)z->du_bytes);
    }
    *iter = REG_ITER_END;
    return 0;
}

int stats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    // Reads one counter of the drive's group by its position, or 0 if the drive has no counters.
    // The positions used below must match those used where the counters are raised; the lines are
    // not printed in index order.
    auto v = [&](int i) {
        return (unsigned long long)(dev->ctrs ? mp_ctr_grp_get_val(dev->ctrs, i) : 0);
    };
    u64 first[12];
    // Counters 0 to 11 are not printed here one by one but handed to ndm_show_io_totals as an
    // array in index order.
    for (int i = 0; i < 12; i++)
        first[i] = v(i);
    ndm_show_io_totals(m, first);
    seq_printf(m, "\n");
    seq_printf(m, "Total times compq thread drained compq               = %llu\n", v(12));
    seq_printf(m, "Total times comp drained DU                          = %llu\n", v(20));
    seq_printf(m, "Total times comp thread did not get lock to drain DU = %llu\n", v(22));
    seq_printf(m, "Total times submitters drained compq                 = %llu\n", v(13));
    seq_printf(m, "Total times submitters drained DU                    = %llu\n", v(19));
    seq_printf(m, "Total times submitters did not get lock to drain DU  = %llu\n", v(21));
    seq_printf(m, "\n");
    seq_printf(m, "Total times force wakeup of comp thread       = %llu\n", v(27));
    seq_printf(m, "Total times force wakeup reset                = %llu\n", v(28));
    seq_printf(m, "Total times compq had woken up sch            = %llu\n", v(15));
    seq_printf(m, "Total times sch drained comp                  = %llu\n", v(14));
    seq_printf(m, "Total times sch thread found compq overloaded = %llu\n", v(18));
    seq_printf(m, "Total times sch drained DU queue             = %llu\n", v(16));
    seq_printf(m, "Total times sch did not get lock to drain DU = %llu\n", v(17));
    seq_printf(m, "Total times sb went to queue due to inhw                     = %llu\n", v(30));
    seq_printf(m, "Total times sb was split to submit due to inhw               = %llu\n", v(31));
    seq_printf(m, "Total cycles sb spent in queue due to inhw                   = %llu\n", v(29));
    seq_printf(m, "Total times sb went to queue due to inhw after last submit   = %llu\n", v(33));
    seq_printf(m, "Total cycles sb spent in queue due to inhw after last submit = %llu\n", v(32));
    seq_printf(m, "Number of cached WB = %llu\n", v(35));
    seq_printf(m, "Number of reads from cached WB = %llu\n", v(34));
    seq_printf(m, "Number of CEs on EU page = %llu\n", v(37));
    seq_printf(m, "Number of UEs on EU page = %llu\n", v(36));
    seq_printf(m, "Number of UEs on EU page during fixup = %llu\n", v(38));
    // This total is global, not taken from the drive's counters, so it is the same whichever
    // drive's register is read.
    seq_printf(m, "Total dw-writes = %llu\n",
               (unsigned long long)__atomic_load_n(&ndm_total_dw_writes, __ATOMIC_RELAXED));
    seq_printf(m, "max du          = %d\n", READ_ONCE(ndm_max_du));
    seq_printf(m, "max sbobj       = %d\n", READ_ONCE(ndm_max_sbobj));
    seq_printf(m, "total sbobj     = %llu\n", v(39));
    seq_printf(m, "total du        = %llu\n", v(40));
    for (int j = 0; j < dev->num_zones; j++)
        if (dev->zones[j] && dev->zones[j]->dma_pool)
            ncx_dma_pool_get_stats(dev->zones[j]->dma_pool, m);
    *iter = REG_ITER_END;
    return 0;
}

int format_show(seq_file *m, proc_reg *r, u64 *iter)
{
    // Printed without a newline, so a reader gets the bare number.
    seq_printf(m, "%d", (int)dev_of(r)->format_ok);
    *iter = REG_ITER_END;
    return 0;
}
int format_write(proc_reg *, u64, const char *, int, u64 *)
{
    return 0;
}

// Prints one line per DU: its write group, then slice, channel, subchannel and position of each of
// its columns. DU 3 of zone 0 is named z00du03.
int dumap_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    for (int i = 0; i < dev->num_zones; i++) {
        zone_desc *z = dev->zones[i];
        if (!z) continue;
        for (u32 d = 0; d < z->num_dus; d++) {
            char name[40];
            snprintf(name, sizeof(name), "z%02ddu%02d(SL-CH-SCH-abs)", i, (int)d);
            seq_printf(m, "%-30s wrgrp-%-2d : ", name, (int)z->scbs[d].wrgrp_index);
            // Bounded by NDM_MAX_COLS as well as the zone's own ncols, so a larger ncols cannot
            // take the index beyond that limit.
            for (u32 c = 0; c < z->ncols && c < NDM_MAX_COLS; c++) {
                const col_desc &cd = z->scbs[d].cols[c];
                seq_printf(m, "%02d-%02d-%02d-%02d ", (int)cd.slice, (int)cd.channel,
                           (int)cd.subchannel, (int)cd.pos);
            }
            seq_printf(m, "\n");
        }
    }
    *iter = REG_ITER_END;
    return 0;
}

int sch_stats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    // The null test stands in the loop condition, so a drive without these counters prints nothing
    // and the register still ends normally.
    for (u32 i = 0; dev->pc_ctrs && i < dev->params.controllers; i++)
        for (u32 t = 0; t < SC_OP_TYPES; t++) {
            char name[39];
            cut_name(name, sizeof(name), "ctrlr%d %s bytes done", (int)i, sc_req_stats_opstr[t]);
            seq_printf(m, "%-39s : %llu\n", name,
                       (unsigned long long)mp_ctr_get_val(&dev->pc_ctrs[i].ctr[t]));
        }
    *iter = REG_ITER_END;
    return 0;
}
// Any write resets the counters of all the drive's controllers; the text is not looked at.
int sch_stats_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    dev_instance *dev = dev_of(r);
    for (u32 i = 0; dev->pc_ctrs && i < dev->params.controllers; i++)
        reset_one_pc_ctr(dev, i);
    return len;
}

int sch_last_err_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    u32 base = 0;
    for (int zi = 0; zi < dev->num_zones; zi++) {
        zone_desc *z = dev->zones[zi];
        if (!z) continue;
        const u32 slices = (u32)__builtin_popcount(z->slice_mask);
        for (u32 j = 0; j < slices; j++)
            for (u32 k = 0; k < 4; k++)
                for (u32 l = 0; l < 4; l++) {
                    // Each slice takes 16 entries, 4 channels of 4 subchannels, and each zone
                    // starts where the previous one ended. After a first zone of 2 slices, base is
                    // 32, so slice 1, channel 2, subchannel 3 of the next zone is entry 32 + 16 +
                    // 8 + 3 = 59. The slice printed is the position within the zone, not a bit
                    // number of slice_mask.
                    const u32 p = base + j * 16 + k * 4 + l;
                    if (p >= NDM_LAST_ERR_ENTRIES) continue;
                    const ndm_last_err &e = dev->last_err[p];
                    if (!READ_ONCE(e.valid)) continue;
                    u32 w[8];
                    memcpy(w, e.eqe, sizeof(w));
                    seq_printf(m,
                               "sl%d-ch%d-sch%d 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x "
                               "0x%08x \n",
                               (int)j, (int)k, (int)l, w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                               w[7]);
                }
        base += slices * 16;
    }
    *iter = REG_ITER_END;
    return 0;
}
// Only the valid marks are cleared; the recorded words stay in place, and sch_last_err_show passes
// over them until an entry is marked valid again.
int sch_last_err_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    dev_instance *dev = dev_of(r);
    for (ndm_last_err &e : dev->last_err)
        WRITE_ONCE(e.valid, 0u);
    return len;
}

// Turns a counter record's number into its zone, DU and column by looking up the record's
// position. It fails if there is no table, the number is past its end, or the lookup finds no
// match; callers may use the outputs only when it returns true.
bool rec_col(dev_instance *dev, u32 rec, zone_desc **z, u32 *du, u32 *col, schan_ctr_rec **out)
{
    schan_ctrs *s = dev->schan_ctrs;
    if (!s || rec >= s->count) return false;
    *out = &s->recs[rec];
    return get_du_col_info_from_abs_sch(dev, 0, z, du, col, 0, (*out)->position) == 1;
}

int schannel_stats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    schan_ctr_rec *rec = nullptr;
    // One record is shown per call. A record that maps to no column prints nothing and does not
    // end the listing, so the records after it are still reached.
    if (!rec_col(dev, (u32)*iter, &z, &du, &col, &rec)) return 0;
    const col_desc &cd = z->scbs[du].cols[col];
    seq_printf(m, "(Slice :%d - Channel :%d - Subchannel :%d - Die %d ):\n", (int)cd.slice,
               (int)cd.channel, (int)cd.subchannel, (int)cd.die);
    // Each row pairs a label with its counter kind; the %s takes the operation's name. Showing
    // another counter needs one more row and no change to the loops.
    static const struct {
        const char *fmt;
        u32 kind;
    } lines[] = {{"%s no_of_requests", SCHAN_REQUESTS},
                 {"%s total bytes", SCHAN_BYTES},
                 {"%s total user_bytes", SCHAN_USER_BYTES},
                 {"%s num_normal_timeout", SCHAN_NORMAL_TIMEOUT},
                 {"%s num_busy_timeout", SCHAN_BUSY_TIMEOUT},
                 {"%s num_ffcheck", SCHAN_FFCHECK},
                 {"%s num_sram_ecc", SCHAN_SRAM_ECC},
                 {"%s num_bch_ce", SCHAN_BCH_CE},
                 {"%s num_bch_ue", SCHAN_BCH_UE},
                 {"%s num_unknown_errs", SCHAN_UNKNOWN_ERRS},
                 {"%s num_forced_errs", SCHAN_FORCED_ERRS}};
    for (u32 t = 0; t < SC_OP_TYPES; t++) {
        // Operation types 1 and 3 are left out here, while du_stats_show goes through all types.
        if (t == 1 || t == 3) continue;
        for (const auto &l : lines) {
            char name[40];
            snprintf(name, sizeof(name), l.fmt, sc_req_stats_opstr[t]);
            seq_printf(m, "%-40s : 0x%08llx \n", name,
                       (unsigned long long)mp_ctr_get_val(schan_ctr(rec, l.kind, t)));
        }
    }
    seq_printf(m, "\n");
    return 0;
}
int schannel_stats_write(proc_reg *r, u64, const char *, int len, u64 *)
{
    reset_subchannel_ctrs(dev_of(r));
    return len;
}

// Visits the same records as "ospstats" but labels them by zone, DU and column. Each call covers
// one column.
int du_stats_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    zone_desc *z = nullptr;
    u32 du = 0, col = 0;
    schan_ctr_rec *rec = nullptr;
    if (!rec_col(dev, (u32)*iter, &z, &du, &col, &rec)) return 0;
    static const struct {
        const char *what;
        u32 kind;
    } lines[] = {{"num_normal_timeout", SCHAN_NORMAL_TIMEOUT},
                 {"num_busy_timeout", SCHAN_BUSY_TIMEOUT},
                 {"num_ffcheck", SCHAN_FFCHECK},
                 {"num_sram_ecc", SCHAN_SRAM_ECC}};
    for (u32 t = 0; t < SC_OP_TYPES; t++) {
        char name[45];
        // Submitted and completed counts belong to the whole DU, while a DU has a record for each
        // column. Printing them with column 0 alone keeps them from being repeated.
        if (col == 0 && z->du_ctrs) {
            cut_name(name, sizeof(name), "Z%02ddu%02d_%s(submit/complete)", (int)z->zone_index,
                     (int)du, sc_req_stats_opstr[t]);
            const u64 sub = mp_ctr_get_val(du_ctr(z->du_ctrs, du, DU_CTR_SUBMITTED, t));
            const u64 done = mp_ctr_get_val(du_ctr(z->du_ctrs, du, DU_CTR_COMPLETED, t));
            seq_printf(m, "%-45s : 0x%08llx /0x%08llx ", name, (unsigned long long)sub,
                       (unsigned long long)done);
            // Equal counts just end the line; otherwise the difference is flagged. With 0x10
            // submitted and 0xe completed the line ends in DIFF=0x00000002, which may simply be
            // work still in flight.
            if (sub == done)
                seq_printf(m, "\n");
            else
                seq_printf(m, "(ATTN)(DIFF=0x%08llx)\n", (unsigned long long)(sub - done));
        }
        for (const auto &l : lines) {
            cut_name(name, sizeof(name), "Z%02ddu%02dcol%02d_%s %s", (int)z->zone_index, (int)du,
                     (int)col, sc_req_stats_opstr[t], l.what);
            seq_printf(m, "%-45s : 0x%08llx \n", name,
                       (unsigned long long)mp_ctr_get_val(schan_ctr(rec, l.kind, t)));
        }
    }
    return 0;
}
// Every write resets the DU counters first, whatever the text says; a number in the text may then
// also change how submissions are split.
int du_stats_write(proc_reg *r, u64, const char *text, int len, u64 *)
{
    dev_instance *dev = dev_of(r);
    for (int i = 0; i < dev->num_zones; i++)
        if (dev->zones[i] && dev->zones[i]->du_ctrs) reset_du_ctrs(dev->zones[i]);
    int v = 0;
    // %i takes decimal, hexadecimal and octal, so 3 and 0x3 mean the same. Text that is not a
    // number has done its work with the reset above.
    if (sscanf(text, "%i", &v) != 1) return len;
    // 2 turns splitting on without forcing it, 3 turns on both, and 0 turns both off. Any other
    // number, such as 1, resets the counters and leaves the split settings as they are.
    if (v == 2 || v == 3) {
        WRITE_ONCE(do_submit_split, 1);
        WRITE_ONCE(submit_force_split, v - 2);
        printk("setting submit split %d submit force split %d\n", 1, v - 2);
    } else if (v == 0) {
        WRITE_ONCE(do_submit_split, 0);
        WRITE_ONCE(submit_force_split, 0);
        printk("setting all split to 0\n");
    }
    return len;
}

int dpt_credit_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    seq_printf(m, "\n Erase credit = %d", (int)READ_ONCE(dev->er_credit));
    seq_printf(m, "\n Read credit = %d", (int)READ_ONCE(dev->rd_credit));
    seq_printf(m, "\n Write credit = %d", (int)READ_ONCE(dev->wr_credit));
    seq_printf(m, "\n Max credits = %d", (int)dev->dpt_credit);
    seq_printf(m, "\n Credits allocated = %d\n", (int)dev->dpt_credit_cur);
    *iter = REG_ITER_END;
    return 0;
}

int duq_show(seq_file *m, proc_reg *r, u64 *iter)
{
    dev_instance *dev = dev_of(r);
    sch_state *s = dev->sch_state;
    // The scheduler's state is printed once, ahead of the queues: each later iteration goes
    // straight to the queue dump.
    if (*iter == 0 && s) {
        // Two event fields share this word: bits 32 to 39 for the DU event and bits 40 to 47 for
        // the DCQ event. A value of 0x0000020100000000 prints 1 and 2. It is loaded once so that
        // both come from the same moment.
        const u64 work = __atomic_load_n(&s->work, __ATOMIC_RELAXED);
        seq_printf(m, "SCH_EVENTMAP_PROCESS_DU_EVENT : %d \n", (int)((work >> 32) & 0xFF));
        seq_printf(m, "SCH_EVENTMAP_PROCESS_DCQ_EVENT : %d \n", (int)((work >> 40) & 0xFF));
        seq_printf(m, "DU BMAP : ");
        for (u32 d = 0; d < NDM_MAX_DUS; d++)
            if (__atomic_load_n(&s->du_pending[d], __ATOMIC_RELAXED)) seq_printf(m, " %d ", (int)d);
        seq_printf(m, "\n");
    }
    if (dev->zones[0]) dump_rd_q(dev->zones[0], m, (int)*iter);
    return 0;
}

// One row describes one register. An items value of 0 stands for a count known only at setup: the
// ring's slots for "sb_log", the number of counter records for "ospstats" and "dustats".
struct reg_def {
    const char *name;
    u64 flags;
    ncxcommon::reg_seq_show_fn show;
    ncxcommon::reg_seq_write_fn write;
    int items;
};

const reg_def sb_defs[] = {
    {"sb_status", RO, sb_status_show, nullptr, SB_NUM_SUPERBUFS},
    {"sb_pend", RO, sb_pend_show, nullptr, SB_NUM_SUPERBUFS},
    {"sb_log", RW, sb_log_show, sb_log_clear, 0},
    {"sb_stats", RO, sb_stats_show, nullptr, 1},
};
// Row i becomes register R_INFO + i: "credits" is row 8, and 4 + 8 = 12 is R_CREDITS. A row moved
// without its enum entry would also put the item counts set at setup on the wrong registers.
const reg_def proc_defs[] = {
    {"info", RO, info_show, nullptr, 1},
    {"stats", RO, stats_show, nullptr, 1},
    {"format", RW, format_show, format_write, 1},
    {"dumap", RO, dumap_show, nullptr, 1},
    {"sch_stats", RW, sch_stats_show, sch_stats_write, 1},
    {"sch_last_err", RW, sch_last_err_show, sch_last_err_write, 1},
    {"ospstats", RW, schannel_stats_show, schannel_stats_write, 0},
    {"dustats", RW, du_stats_show, du_stats_write, 0},
    {"credits", RO, dpt_credit_show, nullptr, 1},
    {"du_queue", RO, duq_show, nullptr, NDM_MAX_DUS},
};

// Registers one slot of dev->regs and attaches its callbacks. The array must exist already, so
// ensure_regs comes first. On failure the error is returned with no callbacks set, and the caller
// undoes the registers added before.
int add(dev_instance *dev, u32 idx, const reg_def &d, int items)
{
    proc_reg *r = &regs_of(dev)[idx];
    int rc = ncxcommon::init_reg_single2(0, r, d.name, 0, d.flags, dev->feature, dev);
    if (rc) return rc;
    r->seq_show = d.show;
    r->seq_write = d.write;
    r->items = items;
    return 0;
}

// May be called for a slot that was never registered or is already removed: the owner tells
// whether there is something to unregister. Zeroing the slot clears the owner, which is what
// regs_unused looks at.
void remove(dev_instance *dev, u32 idx)
{
    proc_reg *r = &regs_of(dev)[idx];
    if (r->owner) ncxcommon::cleanup_some_registers2(r, 1);
    memset(r, 0, sizeof(*r));
}

// Checks the superbuffer and the drive registers together, since both sets live in the one array.
bool regs_unused(dev_instance *dev)
{
    for (u32 i = 0; i < R_COUNT; i++)
        if (regs_of(dev)[i].owner) return false;
    return true;
}

// Copes with a log of which only some parts were allocated, as a failed setup leaves it. The ring
// goes back with the same size it was allocated with; the rest came from kzalloc. Clearing
// dev->sb_log makes later submissions and stamps skip the log.
void free_log(dev_instance *dev)
{
    sb_log_ring *l = dev->sb_log;
    if (!l) return;
    if (l->ring) ncxcommon::tsr_free_vmkp(l->ring, SB_LOG_RING_BYTES);
    kfree(l->text);
    kfree(l->scratch);
    kfree(l);
    dev->sb_log = nullptr;
}

// Either setup function may come first: the first to succeed allocates the array and the other
// finds it. It must start zeroed, because a non-null owner means a registered slot. The step name
// lets fault injection fail one setup and not the other.
int ensure_regs(dev_instance *dev, const char *step)
{
    if (plat::fault_hit(step)) return -ENOMEM;
    if (dev->regs) return 0;
    dev->regs = kzalloc(sizeof(proc_reg) * R_COUNT, GFP_KERNEL);
    return dev->regs ? 0 : -ENOMEM;
}
// Called at the end of both cleanups. While the other set still has a register in place, the array
// stays; the cleanup that empties it frees it.
void release_regs(dev_instance *dev)
{
    if (dev->regs && regs_unused(dev)) {
        kfree(dev->regs);
        dev->regs = nullptr;
    }
}

} // namespace

// Mode 0 means no log, 1 a ring of bare headers, and every other value a ring of whole
// superbuffers.
u32 sb_log_slots(int mode)
{
    return mode == 0 ? 0 : mode == 1 ? SB_LOG_COMPACT_SLOTS : SB_LOG_FULL_SLOTS;
}

int proc_setup_sb_entries(dev_instance *dev)
{
    int rc = ensure_regs(dev, "proc_setup_sb_entries");
    if (rc) return rc;
    // Read once so that the choice to make a log and the slot layout rest on the same value. With
    // mode 0 no ring exists, so switching the mode on afterwards logs nothing until the entries
    // are set up again.
    const int mode = READ_ONCE(enable_sb_log);
    for (u32 i = 0; i < ARRAY_SIZE(sb_defs); i++) {
        int items = sb_defs[i].items;
        if (i == R_SB_LOG) {
            if (!mode) continue;
            auto *l = (sb_log_ring *)kzalloc(sizeof(sb_log_ring), GFP_KERNEL);
            if (l) {
                // Attached before its parts are allocated, so that the cleanup on the failure path
                // finds the log and frees whatever parts it got.
                dev->sb_log = l;
                l->ring = (u8 *)ncxcommon::tsr_alloc_vmkp(SB_LOG_RING_BYTES);
                l->text = (char *)kzalloc(SB_LOG_TEXT_BYTES, GFP_KERNEL);
                l->scratch = (superbuf *)kzalloc(sizeof(superbuf), GFP_KERNEL);
            }
            if (!l || !l->ring || !l->text || !l->scratch) {
                rc = -ENOMEM;
                goto fail;
            }
            memset(l->ring, 0, SB_LOG_RING_BYTES);
            l->ring_size = sb_log_slots(mode);
            // One listing step per slot, so the number of items depends on the layout chosen.
            items = (int)l->ring_size;
        }
        if ((rc = add(dev, i, sb_defs[i], items))) goto fail;
    }
    return 0;
fail:
    // Serves a failure at any step: slots not yet registered have no owner and are passed over,
    // and a log never made is skipped.
    proc_cleanup_sb_entries(dev);
    return rc;
}

void proc_cleanup_sb_entries(dev_instance *dev)
{
    if (!dev->regs) return;
    // The register goes before the log is freed, because sb_log_show and sb_log_clear use the log
    // without testing for null.
    remove(dev, R_SB_LOG);
    free_log(dev);
    remove(dev, R_SB_STATUS);
    remove(dev, R_SB_PEND);
    remove(dev, R_SB_STATS);
    release_regs(dev);
}

int proc_setup_proc_entries(dev_instance *dev)
{
    int rc = ensure_regs(dev, "proc_setup_proc_entries");
    if (rc) return rc;
    // Taken once, here: counter records must exist before this call, or "ospstats" and "dustats"
    // are registered with no items. rec_col checks the number against the current count again on
    // each read.
    const int recs = dev->schan_ctrs ? (int)dev->schan_ctrs->count : 0;
    for (u32 i = 0; i < ARRAY_SIZE(proc_defs); i++) {
        const reg_def &d = proc_defs[i];
        const u32 idx = R_INFO + i;
        rc = add(dev, idx, d, idx == R_OSPSTATS || idx == R_DUSTATS ? recs : d.items);
        if (rc) {
            // Removes the registers added so far; the one that failed and those after it have no
            // owner.
            proc_cleanup_proc_entries(dev);
            return rc;
        }
    }
    return 0;
}

void proc_cleanup_proc_entries(dev_instance *dev)
{
    if (!dev->regs) return;
    for (u32 idx = R_INFO; idx <= R_DU_QUEUE; idx++)
        remove(dev, idx);
    release_regs(dev);
}

// Adds a completion or release time to the logged copy of a superbuffer. It depends on
// add_sbuf_to_sb_log having left the slot number and submit time in the superbuffer's own header;
// one with no submit time is skipped.
void sb_log_stamp(superbuf *sb, bool release)
{
    if (!READ_ONCE(enable_sb_log) || !sb->hdr.zone || !sb->hdr.submit_ts) return;
    sb_log_ring *l = sb->hdr.zone->dev->sb_log;
    if (!l) return;
    sb_hdr *h = slot_hdr(l, sb->hdr.log_slot % l->ring_size);
    // The slot went to a later superbuffer: its times are not this one's.
    if (__atomic_load_n(&h->submit_ts, __ATOMIC_RELAXED) != sb->hdr.submit_ts) return;
    // A release has its own field. The first completion fills comp1_ts and a second goes to
    // comp2_ts; a further one would overwrite comp2_ts, since only comp1_ts is tested.
    u64 *t = release                                           ? &h->release_ts
             : __atomic_load_n(&h->comp1_ts, __ATOMIC_RELAXED) ? &h->comp2_ts
                                                               : &h->comp1_ts;
    __atomic_store_n(t, get_cycles(), __ATOMIC_RELAXED);
}

void add_sbuf_to_sb_log(dev_instance *dev, superbuf *sb)
{
    const int mode = READ_ONCE(enable_sb_log);
    sb_log_ring *l = dev->sb_log;
    if (!mode || !l) return;
    const u64 t0 = get_cycles();
    // The atomic increment gives each submitter its own record number, and so its own slot,
    // without a lock. Counting starts at 1: with 8 slots the first record goes to slot 1, the
    // eighth to slot 0, and the ninth replaces the first.
    const u64 n = (u64)atomic64_add_return(1, &l->logged);
    const u32 slot = (u32)(n % l->ring_size);
    // Stored before the copy is made, so both headers carry it; sb_log_stamp uses it to find the
    // slot again.
    sb->hdr.log_slot = slot;
    sb_hdr *copy;
    if (l->ring_size == SB_LOG_COMPACT_SLOTS) {
        copy = (sb_hdr *)(l->ring + slot * SB_HDR_BYTES);
        memcpy(copy, &sb->hdr, SB_HDR_BYTES);
    } else {
        auto *full = (superbuf *)(l->ring + (u64)slot * SBE_SB_BYTES);
        memcpy(full, sb, SBE_SB_BYTES);
        full->host.sb_num = sb->host.sb_num;
        copy = &full->hdr;
        if (mode & SB_LOG_FORCE_ERR) {
            // Only the logged copy's words are cleared, not the superbuffer being submitted.
            // Counts of 200 and 100 give 300 words, cut to 256, for anything but a commit; a
            // commit with 100 and 60 gives 160, doubled to 320, subject to the room left below.
            u32 words = (u32)sb->hdr.cmd_cnt[0] + sb->hdr.cmd_cnt[1];
            if (sb->hdr.sb_type_tag == SB_TYPE_DW_COMMIT)
                words *= 2;
            else if (words > 256)
                words = 256;
            // The words start at the third group's first command; a
            // commit's doubled count would run past the command area into
            // the header (and past the slot): they stop at its end.
            u8 *first = (u8 *)&full->cmds[sbe_group_first[2]];
            const u32 room = (u32)(((u8 *)&full->cmds[SBE_CMD_SLOTS] - first) / sizeof(u32));
            if (words > room) words = room;
            memset(first, 0, (size_t)words * sizeof(u32));
        }
    }
    // Written after the header was copied, so the tag is this superbuffer's number whatever its
    // own header held, and the slot can be listed again after an earlier listing marked it.
    copy->log_tag = sb->host.sb_num;
    const u64 t1 = get_cycles();
    ndm_scratch *sc = sb_scratch(sb);
    if (sc) copy->cmd_bitmap |= sc->cmd_bitmap;
    const u64 t2 = get_cycles();
    // Both headers must get the same value, since sb_log_stamp compares them to tell whether the
    // slot still belongs to this superbuffer. Two separate clock reads would make it drop the
    // completion times.
    sb->hdr.submit_ts = t2;
    copy->submit_ts = t2;
    copy->log_thread = (u32)task_pid(current);
    // Adds up the cost of logging from taking the slot to the end of the copy; merging the command
    // bitmap and stamping the times are not counted.
    atomic64_add((s64)(t1 - t0), &l->cycles);
}

} // namespace ncxv3
