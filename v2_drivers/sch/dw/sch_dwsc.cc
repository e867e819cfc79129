// DW-Start and DW-Commit: their columns and counts at submission, and their
// controller entries, built under the queue block's issue lock and handed
// to the port in one call.
#include <cerrno>

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "sch_dw.h"
#include "sch_ndw.h"
#include "sch_ops.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{

// Two bits a column: the old pair is cleared before the new one goes in, so a column can be set
// again. Type 3 for column 2 sets 0x30, type 1 sets 0x10.
void set_pt(msc_req *r, u32 c, u32 pt)
{
    r->plane_type = (u16)((r->plane_type & ~(3u << (2 * c))) | (pt << (2 * c)));
}

// The columns and plane types of a DW-Start or DW-Commit request.
void prep_cols(msc_req *r, bool commit, dw_env &e)
{
    const bool dp = dw_dp(r);
    r->plane_type = 0;
    if (r->rqf & IOU_F_ONESCH) {
        // The row offset picks the column. With a 64 KiB read block over 4 columns each is 16 KiB,
        // so offset 40000 falls in column 2. The guard on ncols avoids a division by zero.
        const u32 col_size = (u32)(e.z->read_block_size / (e.ncols ? e.ncols : 1));
        const u32 c = (r->phys_loc.rboff >> dw_log2(col_size)) % ZN_MAX_COLS;
        r->num_cols = 1;
        r->cols[0] = (u8)c;
        // A lone column is typed 3 only for a two-plane commit; a two-plane start stays 1 here,
        // unlike in wr_prep_all_cols.
        set_pt(r, c, commit && dp ? 3 : 1);
        return;
    }
    wr_prep_all_cols(r, e);
}

} // namespace

void wr_prep_all_cols(msc_req *r, const dw_env &e)
{
    const bool dp = dw_dp(r);
    r->plane_type = 0;
    r->num_cols = (u8)e.ncols;
    for (u32 c = 0; c < e.ncols; c++)
        r->cols[c] = (u8)c;
    // Without the skip flag, or without an iounit to hold the masks, no column can be skipped.
    if (!(r->rqf & IOU_F_SKIP_SLICE) || !r->iou) {
        for (u32 c = 0; c < e.ncols; c++)
            set_pt(r, c, dp ? 3 : 1);
        return;
    }
    // Two mask bits a column, one a slice. A single-plane request writes no
    // second plane: the zone's default plane-1 mask skips every column, so
    // a column is first-plane only (1) or, skipped on plane 0 too, not
    // written at all; never two planes.
    const u32 mask0 = r->iou->iou_skip_slice_mask[0];
    // For 4 columns the single-plane default is 0xff, both bits of every column, so s1 below is
    // true throughout.
    const u32 mask1 = dp ? r->iou->iou_skip_slice_mask[1] : (1u << (2 * e.ncols)) - 1;
    for (u32 c = 0; c < e.ncols; c++) {
        const u32 m = (1u << (c << 1)) | (1u << ((c << 1) + 1));
        // A plane counts as skipped only when both of the column's bits are set. Column 1 has m =
        // 0xc: a mask of 0x4 still writes it, 0xc skips it.
        const bool s0 = mask0 && (mask0 & m) == m, s1 = mask1 && (mask1 & m) == m;
        if (s0 && s1) {
            // Flag 3 takes the column out of wr_issue_count and of both issue loops. Its error
            // bytes are cleared here because no entry will be sent for it.
            r->ign_flag[c] = 3;
            r->col_err[c].st0 = r->col_err[c].st1 = 0;
            set_pt(r, c, 0);
        } else {
            // Skipping plane 0 leaves type 2, skipping plane 1 leaves type 1, and skipping neither
            // gives 3.
            set_pt(r, c, s0 ? 2 : s1 ? 1 : 3);
        }
    }
}

u32 wr_zone_mtags(const dw_env &e, u32 opm)
{
    // The budget table is read for zones 0 to 7. A missing or zero budget becomes 1, because the
    // issuers read mtags[num_mtags - 1] and need at least one tag.
    const u32 zi = e.m->rec.zone;
    const u32 n = e.s->budget && zi < 8 ? e.s->budget->zone[zi].op[opm] : 0;
    return n ? n : 1;
}

namespace
{

u32 cmd(const dw_env &e, unsigned k)
{
    return e.ctl ? gw2::cmd_word(e.slot_low, imem_get_instr_offset(e.ctl, k)) : 0;
}

u32 addr_of(const dw_env &e, u32 c, u32 blkb)
{
    const dumap_col &dc = e.du->col[c];
    // The subchannel sits in the top two bits of the block address. With the default of 26 bits,
    // subchannel 1 adds 1 << 24 to blkb.
    const u32 shift =
        e.ctl && e.ctl->ms_lba_bits[dc.msl_in_ctl] ? e.ctl->ms_lba_bits[dc.msl_in_ctl] : 26;
    return ((dc.subchannel & 3) << (shift - 2)) | blkb;
}

u32 sram_page(sch_mdb_state *d, const msc_req *r, u32 c)
{
    const wr_sram_slot *s = dw_sram_slot(d, c, r->sram_idx[c]);
    return s ? s->page : 0;
}

// Word 1 of a column that names the write block: the program command of
// its plane type with the write-SRAM page.
u64 prog_w1(const dw_env &e, u32 pt, u32 a, u32 S, u32 open_bits, bool noewt)
{
    if (pt == 3) return gw2::w1_nand(true, cmd(e, gw2::INSTR_PROG_2P) | open_bits, a, S);
    if (e.slot_low) return gw2::w1_nand(true, cmd(e, gw2::INSTR_PROG_1P) | open_bits, a, S);
    // A caller that passes no open bits gets the NOEWT program too. On this path the instruction
    // carries the EWT choice, so the W1_EWT bit is masked off below.
    const unsigned k = noewt || !open_bits ? gw2::INSTR_NOEWT : gw2::INSTR_DW_EWT;
    return gw2::w1_nand(false, cmd(e, k) | (open_bits & gw2::W1_DW_OPEN), a, S);
}

bool single_half_stop(const dw_env &e, const msc_req *r, u32 c)
{
    // Flags 1 and 2 mean that half of the column is ignored. The device is frozen and the caller
    // returns before handing over any entry; 0 is an ordinary column and 3 was dropped earlier.
    const u8 f = r->ign_flag[c];
    if (f != 1 && f != 2) return false;
    sch_freeze_dev(&e.s->frozen, e.s->dbg,
                   "Ignoring a single column of a meta column in a noewt-dw request. Freezing the "
                   "device %d DU=%d ign_flag=0x%llx col=%d\n",
                   (int)e.s->card->drive, (int)e.d->rec.du,
                   (unsigned long long)((f & 1) ? 0x4000000000000ull : 0x8000000000000000ull),
                   (int)c);
    return true;
}

// A DW without EWT is read back from the user's buffers until its commit
// ends: the nio's descriptor of them, and whether it spans two planes.
void keep_user_buffer(sch_mdb_state *d, const msc_req *r)
{
    // Runs under rdbdw.lock, taken by dw_take_record.
    d->rdbdw.udesc[0] = r->zio ? reinterpret_cast<dma_desc *>(r->zio->io.dma_map) : nullptr;
    d->rdbdw.udesc[1] = nullptr; // the record holds one
    d->rdbdw.two_plane = dw_dp(r) ? 1 : 0;
}

// What an issued commit counts on its DU.
void commit_issued(dw_env &e, bool candidate, bool esr, bool automatic)
{
    sch_mdb_state *d = e.d;
    // An automatic commit is also a candidate, so the second test keeps it out of the plain count.
    if (candidate && !automatic) dw_count(d, MDB_NOEWT_DW);
    if (esr) dw_count(d, automatic ? MDB_AUTO_NONDW_ESR : MDB_NOEWT_DW_ESR);
    if (d->dw_wow) dw_count(d, MDB_WOW_ISSUED);
}

} // namespace

u32 wr_issue_count(const msc_req *r)
{
    // Must skip the same columns as the issue loops do: the first entry tells the controller this
    // count. Four columns with one flagged 3 give 3.
    u32 n = 0;
    for (u32 i = 0; i < r->num_cols; i++)
        if (r->ign_flag[r->cols[i] % ZN_MAX_COLS] != 3) n++;
    return n;
}

u64 sync_wr_w1(const dw_env &e, const msc_req *r, u32 c, u32 pt, u32 blkb)
{
    // Zero open bits: the program is sent without opening a DW.
    return prog_w1(e, pt, addr_of(e, c, blkb), sram_page(e.d, r, c), 0, true);
}

void prep_nolock_for_dwstart(msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    prep_cols(r, false, e);
    // A start over all columns counts as full. Two-plane and single-plane starts go to different
    // counters, atomically because no scheduler lock is held here.
    if (r->num_cols == e.ncols) {
        if (dw_dp(r))
            e.g->full_dw_submitted.fetch_add(1, std::memory_order_acq_rel);
        else
            e.d->full_dw_submitted.fetch_add(1, std::memory_order_acq_rel);
    }
    r->num_mtags = wr_zone_mtags(e, OPM_DWST);
}

void prep_nolock_for_dwcommit(msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    prep_cols(r, true, e);
    __atomic_add_fetch(&e.d->wr_qos_submitted[0], 1, __ATOMIC_ACQ_REL);
    // The pending count is kept per plane mode, so whoever takes it down must test dw_dp the same
    // way.
    __atomic_add_fetch(dw_dp(r) ? &e.d->rec.pend_commit_dp : &e.d->rec.pend_commit_sp, 1,
                       __ATOMIC_ACQ_REL);
    r->num_mtags = wr_zone_mtags(e, OPM_DWCOMMIT);
}

bool dw_take_record(const dw_env &e, msc_req *r, s64 *blkb)
{
    sch_mdb_state *d = e.d;
    const int cx = (r->sif & MSC_REQ_SI_FLAG_OVERLAP_DW) ? DW_CTX_OVERLAP : DW_CTX_NORMAL;
    const bool noewt = d->dw_noewt[cx] != 0, dp = dw_dp(r);
    // All columns are resolved before the lock is taken: one negative block refuses the start with
    // the record unchanged.
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        blkb[c] = dw_blkb(e, r, dw_col_pt(r, c));
        if (blkb[c] < 0) return false;
    }
    unsigned long flags;
    spin_lock_irqsave(&d->rdbdw.lock, flags);
    // The whole record changes under one hold of the lock, so other holders do not see some
    // columns of the new DW beside some of the old.
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        rdbdw_col &rc = d->rdb_col[c];
        rc.wb = (s32)blkb[c];
        // Assigned, not ORed: flags left by the column's previous DW go away here.
        rc.flags = noewt ? RDBDW_F_IN_USER : 0;
        rc.cur_sram = r->sram_idx[c];
        rc.cur_sram_blks = dp ? 2 : 1;
        d->rdbdw.plane_type =
            (u16)((d->rdbdw.plane_type & ~(3u << (2 * c))) | (dw_col_pt(r, c) << (2 * c)));
    }
    if (noewt) keep_user_buffer(d, r);
    spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    return true;
}

void issue_dwstart(sch_mscb_state *m, msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    sch_mdb_state *d = e.d;
    const int cx = (r->sif & MSC_REQ_SI_FLAG_OVERLAP_DW) ? DW_CTX_OVERLAP : DW_CTX_NORMAL;
    const bool noewt = d->dw_noewt[cx] != 0;
    s64 blkb[ZN_MAX_COLS] = {};
    if (!dw_take_record(e, r, blkb)) return;
    // The last mtag is the primary one, and a column's tag is its number added to the shifted
    // mtag. Mtag 5 with a shift of 3 gives base 40, so column 2 uses tag 42.
    const u32 base = (u32)r->mtags[r->num_mtags - 1] << e.mtag_shift;
    const u32 count = wr_issue_count(r);
    u64 w[2 * MSC_REQ_MAX_COLS];
    u32 n = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        if (r->ign_flag[c] == 3) continue;
        if (single_half_stop(e, r, c)) return;
        const dumap_col &dc = e.du->col[c];
        const u32 tag = base + c;
        // The first entry carries the column count, the others 0. The column's last tag goes in as
        // well.
        w[2 * n] = gw2::dw_start_w0(tag, n ? 0 : count, m->last_tag[c], dc.msl_in_ctl, dc.channel,
                                    dc.subchannel);
        const u32 open = gw2::W1_DW_OPEN | (noewt ? 0 : gw2::W1_EWT);
        w[2 * n + 1] = prog_w1(e, dw_col_pt(r, c), addr_of(e, c, (u32)blkb[c]), sram_page(d, r, c),
                               open, noewt);
        n++;
        // When the column's last tag is this start's own, its dependency type is cleared, and
        // issue_dwcommit then adds no dependency bits for type 0.
        if (m->last_tag[c] == tag) {
            m->dep_type[c] = 0;
            m->last_op = r->op;
        }
    }
    // Two 64-bit words a column, hence 16 bytes each.
    issue_op_to_hw(e.ctl, e.s, w, n * 16);
}

void issue_dwcommit(sch_mscb_state *m, msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    sch_mdb_state *d = e.d;
    const u32 base = (u32)r->mtags[r->num_mtags - 1] << e.mtag_shift;
    // Any nonzero flag counts, a fully skipped column included. Such a commit is not marked, and
    // wr_marked is not even called for it.
    bool any_ign = false;
    for (u32 i = 0; i < r->num_cols; i++)
        if (r->ign_flag[r->cols[i] % ZN_MAX_COLS]) any_ign = true;
    // The first commit of a queue block and every 2048th after it ask the
    // card for its status words.
    const bool marked = !any_ign && wr_marked(m, r, MSC_REQ_OP_DW_COMMIT);
    const bool automatic = r->sif & MSC_REQ_SI_FLAG_AUTO_COMMIT;
    const bool candidate = automatic || d->dw_noewt[DW_CTX_NORMAL];
    // A marked commit does not use ESR, so the two never meet in one entry. The flag stored in sif
    // tells the completion that the early updates need no second run.
    const bool esr = candidate && !marked && dw_esr_usable(e);
    if (esr) r->sif |= MSC_REQ_SI_FLAG_ESR;
    const u32 count = wr_issue_count(r);
    u64 w[2 * MSC_REQ_MAX_COLS];
    u32 n = 0, issued = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        if (r->ign_flag[c] == 3) continue;
        if (single_half_stop(e, r, c)) return;
        const u32 pt = dw_col_pt(r, c);
        const s64 blkb = dw_blkb(e, r, pt);
        if (blkb < 0) return;
        const dumap_col &dc = e.du->col[c];
        const u32 tag = base + c;
        u64 dep = 0;
        if (!d->dw_wow) {
            // Types 0 to 2 are valid, and anything above freezes. A dependency is added only on a
            // tag other than the commit's own: type 2 gives W0_DEP2, type 1 W0_DEP1.
            const u8 t = m->dep_type[c];
            if (t > 2) {
                sch_freeze("Invalid dep_type %d", (int)t);
                return;
            }
            if (t && tag != m->last_tag[c]) dep = t == 2 ? gw2::W0_DEP2 : gw2::W0_DEP1;
        }
        w[2 * n] = gw2::dw_commit_w0(tag, n ? 0 : count, m->last_tag[c], dep, automatic, esr,
                                     dc.msl_in_ctl, dc.channel, dc.subchannel) |
                   (marked ? gw2::W0_MARK : 0);
        // An ordinary commit leaves word 1 zero. An automatic one also programs the block,
        // two-plane when the open DW's column type is 3 and single-plane otherwise.
        u64 w1 = 0;
        if (automatic) {
            const u32 npt = (d->rec.dw_info.plane_type_colmask >> (2 * c)) & 3;
            w1 = sync_wr_w1(e, r, c, npt == 3 ? 3 : 1, (u32)blkb);
        }
        w[2 * n + 1] = w1;
        n++;
        // Set after word 0 was built from the old tag; swapped, the entry would name itself as its
        // predecessor.
        m->last_tag[c] = tag;
        m->dep_type[c] = 1;
        m->last_op = MSC_REQ_OP_DW_COMMIT;
        // Columns 0 and 2 issued give 0x5; skipped columns stay out of the mask.
        issued |= 1u << c;
    }
    wr_program_issue(e, m, r, w, n, issued, marked, true, 0);
    commit_issued(e, candidate, esr, automatic);
}

} // namespace ncxv2
