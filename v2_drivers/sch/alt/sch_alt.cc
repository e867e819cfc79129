// Alt-Set: the packets that arm a DU's columns with their alternate write
// locations, and the FTL's API that installs, validates, scans and clears
// them.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "hwdef/gen2/ops.h"
#include "port_card.h"
#include "port_freeze.h"
#include "sch_alt.h"
#include "b2mu_v2.h"
#include "port_services.h"
#include "sch_dw.h"
#include "sch_err.h"
#include "sch_nio.h"
#include "sch_ops.h"
#include "sch_rq.h"
#include "wlc_api.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

// ---- the operation

namespace
{
// Shared preparation for both operations: the column set-up is identical and only the opm handed
// to the tag count differs. If no environment can be built for the request, it returns silently
// and leaves num_mtags as it was.
void prep_alt(msc_req *r, u32 opm)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    wr_prep_all_cols(r, e);
    r->num_mtags = wr_zone_mtags(e, opm);
}
} // namespace

void prep_nolock_for_alt_set(msc_req *r)
{
    prep_alt(r, OPM_ALTSET);
}
// Unlike Alt-Set, this operation returns data, so the request must also say what kind of address
// its iodesc holds. scan_locked passes the buffer's DMA address with IOU_F_PCI_MAPPED, and that
// flag is turned into the request's device-address flag here.
void prep_nolock_for_alt_scan(msc_req *r)
{
    prep_alt(r, OPM_ALTSCAN);
    // The scan buffer is premapped: its iodesc names the bus address.
    if (r->iou && (r->iou->flags & IOU_F_PCI_MAPPED)) r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR;
}

// Builds two 64-bit words for each column that is not fully skipped and issues them as one batch.
// One request arms one location, chosen by its ALT1 or ALT2 flag; if both flags were set, ALT1
// would win. A request with neither freezes the zone and issues nothing.
void issue_alt_set(sch_mscb_state *m, msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    bool second;
    if (r->rqf & IOU_F_ALT1) {
        second = false;
    } else if (r->rqf & IOU_F_ALT2) {
        second = true;
    } else {
        sch_freeze_zone(dw_fz(r), "Invalid MSC_REQ %d in alt-set", (int)r->rqf);
        return;
    }
    // The first packet carries the number of columns in the batch and the others carry 0, so the
    // columns have to be counted before any packet is built. An ign_flag of 3 leaves a column out
    // of both the count and the batch; the two loops must use the same test.
    u32 count = 0;
    for (u32 i = 0; i < r->num_cols; i++)
        if (r->ign_flag[r->cols[i] % ZN_MAX_COLS] != 3) count++;
    // Every column gets its own tag above a common base. With mtags[0] = 5 and a shift of 2 the
    // base is 20, and column 3 uses tag 23.
    const u32 base = (u32)r->mtags[0] << e.mtag_shift;
    u64 w[2 * MSC_REQ_MAX_COLS];
    u32 n = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        if (r->ign_flag[c] == 3) continue;
        const dumap_col &dc = e.du->col[c];
        // A controller that reports no address width for this column falls back to 26 bits. The
        // packet takes the width less 2, so the subchannel number lands in the top two bits:
        // position 24 for the fallback.
        const u32 shift =
            e.ctl && e.ctl->ms_lba_bits[dc.msl_in_ctl] ? e.ctl->ms_lba_bits[dc.msl_in_ctl] : 26;
        const u32 tag = base + c;
        w[2 * n] = gw2::alt_set_w0(tag, n ? 0 : count, m->last_tag[c], second, dc.msl_in_ctl,
                                   dc.channel, dc.subchannel);
        w[2 * n + 1] = gw2::alt_set_w1(r->phys_loc.RBN, dc.subchannel, shift - 2);
        n++;
        if (m->last_tag[c] == tag) {
            m->last_tag[c] = tag;
            m->dep_type[c] = 0;
            m->last_op = r->op;
        }
    }
    // The length is in bytes: two 8-byte words a column, so three armed columns give 48. n counts
    // the packets actually built, not num_cols.
    issue_op_to_hw(e.ctl, e.s, w, n * 16);
}

void sch_update_alt_locations(sch_mscb_state *m, const ndm_pbn *alt1, const ndm_pbn *alt2)
{
    // On a device without a second alternate, validate_alt_locations has set alt2's RBN to all
    // ones, so the record holds -1 for it.
    m->rec.dw_alt_pbn[0] = (s32)alt1->RBN;
    m->rec.dw_alt_pbn[1] = (s32)alt2->RBN;
}

// ---- the API

namespace
{
u64 dev_flags_of(zone_desc *zd)
{
    // A zone without a device reads as having no capabilities: the second alternate then counts as
    // unused and no iounits are built for either location.
    return zd->dev ? zd->dev->dev_flags : 0;
}

// Goes from the block's DU to its metadata block, and from that record's mscb to the state in the
// device-wide array. It gives null when the device state, the metadata block or the link is
// absent, so callers must check before use.
sch_mscb_state *mscb_of(zone_desc *zd, const ndm_pbn *p)
{
    sch_dev_state *s = zd_dev(zd);
    if (!s || !s->mdbs) return nullptr;
    sch_mdb_state *d = get_mdb_from_index(s, zd->z.zone_index, p->du);
    return d && d->rec.mscb ? &s->mscbs[d->rec.mscb->global] : nullptr;
}

u32 zone_cols(const zone_desc *zd)
{
    // Only 1 to 3 are taken as they stand; 0, negative values and anything larger give 4 columns.
    // That bounds a DU to eight slots, which is what an 8-bit skip mask and the eight alt_state
    // entries can hold.
    return zd->z.mbi > 0 && zd->z.mbi < 4 ? (u32)zd->z.mbi : 4;
}

// Both slots of column c in the mask.
bool col_skipped(u8 mask, u32 c)
{
    return mask && ((mask >> (2 * c)) & 3) == 3;
}

// Equal bits in every column's pair and fewer set bits than the DU has slots.
bool skip_mask_valid(const zone_desc *zd, u8 mask)
{
    // An empty mask means no skipping. With two columns, 0x03 passes because it skips the whole of
    // column 0; 0x01 fails as it splits a pair, 0x30 names a column that does not exist, and 0x0f
    // would leave nothing to operate on.
    if (!mask) return true;
    const u32 cols = zone_cols(zd);
    for (u32 c = 0; c < cols; c++)
        if (((mask >> (2 * c)) & 1) != ((mask >> (2 * c + 1)) & 1)) return false;
    if (mask >> (2 * cols)) return false;
    return (u32)__builtin_popcount(mask) < 2 * cols;
}
} // namespace

// Checks both offsets and converts them to physical blocks. The range and alignment checks cover
// alt2 even on a device that does not use it, so callers must always pass two distinct, aligned
// offsets. The outputs may be relied on only when 0 is returned.
int validate_alt_locations(zone_desc *zd, s64 alt1, s64 alt2, ndm_pbn *pbn1, ndm_pbn *pbn2)
{
    const sch_zone *z = &zd->z;
    // The sign tests come first because the later comparisons and remainders cast to unsigned,
    // where a negative offset would turn into a huge positive one.
    if (alt1 < 0 || alt2 < 0 || alt1 == alt2 || (u64)alt1 >= z->size || (u64)alt2 >= z->size) {
        FMM_ERR(z->dbg,
                "Invalid Alternate locations specified.  Alternate location1: %lld Alternate "
                "location2: %lld.",
                (long long)alt1, (long long)alt2);
        return -EINVAL;
    }
    const u64 wb = z->write_block_size;
    // A write block size of zero is refused here, before it could become a divisor.
    if (!wb || (u64)alt1 % wb || (u64)alt2 % wb) {
        FMM_ERR(z->dbg,
                "One or more alternate locations among alternate location1: %lld and alternate "
                "location2: %lld is not aligned write block size of %ld.",
                (long long)alt1, (long long)alt2, (long)wb);
        return -EINVAL;
    }
    int rc = lbn2pbn(z, (u64)alt1, pbn1);
    if (rc) {
        FMM_ERR(z->dbg,
                "Conversion of Logical Block Number to Physical Block Number for alternate1 "
                "offset %lld failed with error %d.",
                (long long)alt1, rc);
        return rc;
    }
    // Without a second alternate, pbn2 becomes a copy of pbn1 with an RBN of -1, a value that
    // later reaches the queue block's record. The two comparisons below are then skipped, since
    // there is no second block to compare.
    if (!(dev_flags_of(zd) & ALT_DEV_USES_ALT2)) {
        *pbn2 = *pbn1;
        pbn2->RBN = (u32)-1;
        return 0;
    }
    rc = lbn2pbn(z, (u64)alt2, pbn2);
    if (rc) {
        FMM_ERR(z->dbg,
                "Conversion of Logical Block Number to Physical Block Number for alternate2 "
                "offset %lld failed with error %d.",
                (long long)alt2, rc);
        return rc;
    }
    // Both locations are recorded in the single queue block that is looked up from the first one's
    // DU, so a second location in another DU would be attached to the wrong queue block.
    if (pbn1->du != pbn2->du) {
        FMM_ERR(z->dbg,
                "The alternate locations %lld[DU=%d] and %lld[DU=%d] do not belong to the same "
                "Device unit.",
                (long long)alt1, (int)pbn1->du, (long long)alt2, (int)pbn2->du);
        return -EINVAL;
    }
    // Distinct offsets are not enough: two write blocks of the same DU can lie in one physical
    // block, and a failure of that block would then take both alternates with it.
    if (pbn1->RBN == pbn2->RBN) {
        FMM_ERR(z->dbg,
                "The alternate locations %lld[Read Block within Subchannel=%d] and %lld[Read Block "
                "within Subchannel=%d fall in same block.",
                (long long)alt1, (int)pbn1->RBN, (long long)alt2, (int)pbn2->RBN);
        return -EINVAL;
    }
    return 0;
}

int if_double_plane_validate_alts(zone_desc *zd, s64 loc)
{
    if (!(dev_flags_of(zd) & ALT_DEV_DOUBLE_PLANE)) return 0;
    // The second plane's half of a double-plane write block.
    const u64 half = zd->z.write_block_size / 2;
    // A single-bit test, which relies on the write block size being a power of two. With 32768 the
    // half is 16384: offset 49152 has that bit set and is refused, while 32768 passes.
    if (half && ((u64)loc & half)) {
        FMM_ERR(zd->z.dbg, "IOUnit offset %llu is not in the first plane.",
                (unsigned long long)loc);
        return -EINVAL;
    }
    return 0;
}

// Validates everything before taking the semaphore, then sends one iounit per alternate the device
// uses and records the locations. Once set_sem is held, each way out must release it.
int ndm_set_alternate_write_locations(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask)
{
    if (!zd) return -EINVAL;
    if (!(zd->z.cap_mask & ALT_ZONE_EWT)) {
        FMM_ERR(zd->z.dbg, "Early Write Termination is not supported.");
        return -EOPNOTSUPP;
    }
    ndm_pbn p1{}, p2{};
    int rc = validate_alt_locations(zd, alt1, alt2, &p1, &p2);
    if (rc) return rc;
    if ((rc = if_double_plane_validate_alts(zd, alt1))) return rc;
    if ((rc = if_double_plane_validate_alts(zd, alt2))) return rc;
    if (!skip_mask_valid(zd, skip_mask)) {
        FMM_ERR(zd->z.dbg, "Set-Alt failed due to invalid skip mask 0x%x.", (unsigned)skip_mask);
        return -EINVAL;
    }
    sch_mscb_state *m = mscb_of(zd, &p1);
    if (!m || p1.unit >= ZN_MAX_MSCBS) return -ENODEV;
    semaphore *sem = &zd->z.mscb[p1.unit].set_sem;
    // Does not wait: a second caller for the same queue block gets -EBUSY at once and has to retry
    // by itself.
    if (down_trylock(sem)) {
        FMM_ERR(zd->z.dbg, "Set-Alternate request failed with %d(zone=%s, DU=%d).", -EBUSY,
                zd->z.name, (int)p1.du);
        return -EBUSY;
    }
    const u64 fl = dev_flags_of(zd);
    early_iorp rp = {NIO_OP_ALT_SET, 2, 0, 0, 0};
    nio *io = nullptr;
    rc = ndm_get_early_io(zd, &rp, &io);
    if (rc || !io) {
        up(sem);
        // The allocator may report success and still leave io null; that case becomes -ENOMEM so
        // the caller never sees 0 for a request that was not sent.
        return rc ? rc : -ENOMEM;
    }
    io->op = NIO_OP_ALT_SET;
    io->flags = 0;
    io->end_io = nullptr;
    io->cnt = 0;
    const s64 loc[2] = {alt1, alt2};
    const u32 use[2] = {ALT_DEV_USES_ALT1, ALT_DEV_USES_ALT2};
    const u32 iouf[2] = {IOU_F_ALT1, IOU_F_ALT2};
    // Iounits are packed: an unused alternate takes no entry, so iou[0] may describe the second
    // location. The ALT1 or ALT2 flag, not the index, tells which one an entry arms.
    for (int i = 0; i < 2; i++) {
        if (!(fl & use[i])) continue;
        iounit &u = io->iou[io->cnt++];
        u = iounit{};
        u.offset = (u64)loc[i];
        u.len = (u32)zd->z.write_block_size;
        u.flags = iouf[i];
        if (skip_mask) {
            u.flags |= IOU_F_SKIP_SLICE;
            u.iou_skip_slice_mask[0] = skip_mask;
            u.iou_skip_slice_mask[1] = 0;
        }
    }
    // A device that uses neither alternate has nothing to submit; this counts as success, and the
    // locations are still recorded below.
    rc = io->cnt ? ndm_submit_io(io, 0) : 0;
    ndm_put_early_io(io);
    // Recorded only after the submit succeeded, so a failed attempt leaves the previous locations
    // in the queue block's record. It happens under the semaphore so that two setters cannot mix
    // their pairs.
    if (!rc) sch_update_alt_locations(m, &p1, &p2);
    up(sem);
    return rc;
}

// ---- the scan

namespace
{
constexpr u32 scan_col_bytes = 256;
constexpr u32 scan_slot_bytes = 16;
// The read-back's iounits carry this flag as the scan gives them.
constexpr u32 readback_iou_flags = 0x8;
// The erase-unit context of a read-back during the zone's fix-up phase.
constexpr s32 readback_fixup_euc = 7;

port_controller *mscb_ctl(zone_desc *zd, const sch_mscb_state *m)
{
    const zone_card *c = zd->z.card;
    return c && m->rec.ctrlr < ZN_MAX_CTRLRS ? c->ctl[m->rec.ctrlr].handle : nullptr;
}

pci_dev *zone_pdev(zone_desc *zd)
{
    sch_dev_state *s = zd_dev(zd);
    return s ? s->pdev : nullptr;
}

// The card slice of slot s of a DU's column c.
u32 slot_slice(const sch_zone *z, u32 du, u32 c, u32 s)
{
    // Two look-ups: the DU map gives the column's msl, and the card's table turns that and the
    // slot into a slice. The map is dereferenced unchecked; the scan API and
    // sch_process_alt_scan_info both test it beforehand.
    const u32 msl = z->map->du[du].col[c].msl;
    return z->card && msl < ZN_MAX_DBS ? z->card->db_slices[msl][s] : 0;
}

// The fix-up phase: the FTL has switched the zone's ESR off for it.
bool eu_fixup_phase(zone_desc *zd)
{
    // Both flags must be clear. The acquire load pairs the read of esr_on with whoever changes it
    // while I/O is running.
    return !zd->z.esr_off && !__atomic_load_n(&zd->z.esr_on, __ATOMIC_ACQUIRE);
}

// The fix-up programs the dummy data of the read-back's word-line context:
// without that context for the block's DU there is nothing to program, and
// asking for it would fail the read-back and with it the whole scan.
bool fixup_ctx_for(zone_desc *zd, u64 off)
{
    ndm_pbn p{};
    return !lbn2pbn(&zd->z, off, &p) && wlc_du_ctx(zd, p.du, (u32)readback_fixup_euc);
}

const iounit *scan_iou(const nio *scan, u32 alt_flag)
{
    for (s32 i = 0; scan && i < scan->cnt; i++)
        if (scan->iou[i].flags & alt_flag) return &scan->iou[i];
    return nullptr;
}

// Entries without a host address are skipped, and n limits the sweep to buffers already allocated:
// when the second allocation fails, the caller passes 1 and only the first is freed.
void free_scan_bufs(zone_desc *zd, pci_map_desc *b, u32 n, u64 len)
{
    for (u32 i = 0; i < n; i++)
        if (b[i].host) ndm_free_pci_unmap(&zd->z, zone_pdev(zd), len, &b[i]);
}

// The whole write block at `off` read back slot by slot into a scratch
// buffer (the reads' completion rebuilds the DU's read-before-DW buffer).
// Every read block of the block's data: a read block of the reserved
// sectors would have no part of a data-sized buffer.
int read_back(zone_desc *zd, u64 off)
{
    sch_zone *z = &zd->z;
    const u64 rb = z->read_block_size;
    if (!rb) return -EINVAL;
    // Rounds up so that a partial last read block is still read: 60000 data bytes with 16384-byte
    // read blocks give 4 reads, and the buffer is sized to 4 full blocks.
    const u32 n = (u32)((z->data_write_block_size + rb - 1) / rb);
    early_iorp rp = {NIO_OP_SUB_BI_READ, (s32)n, (s32)n, 0, 0};
    nio *io = nullptr;
    int rc = ndm_get_early_io(zd, &rp, &io);
    if (rc || !io) {
        FMM_ERR(z->dbg, " Get early io failed for sub bi read failed for write offset 0x%llx ",
                (unsigned long long)off);
        return rc ? rc : -ENOMEM;
    }
    pci_map_desc buf{};
    if ((rc = ndm_alloc_pci_map(z, zone_pdev(zd), n * rb, &buf))) {
        ndm_put_early_io(io);
        return rc;
    }
    io->op = NIO_OP_SUB_BI_READ;
    io->flags = 0;
    io->early_done = nullptr;
    io->end_io = nullptr;
    io->euc = -1;
    // The flag and the context number are set together or not at all; otherwise euc keeps the -1
    // set above.
    if (eu_fixup_phase(zd) && fixup_ctx_for(zd, off)) {
        io->flags |= NIO_F_EU_FIXUP;
        io->euc = readback_fixup_euc;
    }
    io->cnt = (s32)n;
    // Read i takes its data from off + i * rb and puts it at the same distance into the buffer.
    // The iodesc holds a host address here, without the premapped flag that the scan's iounits
    // carry.
    for (u32 i = 0; i < n; i++) {
        iounit &u = io->iou[i];
        u = iounit{};
        u.offset = off + i * rb;
        u.len = rb;
        u.flags = readback_iou_flags;
        u.iod = &io->iodesc[i];
        io->iodesc[i] = {(u64)(uintptr_t)((u8 *)buf.host + i * rb), rb};
    }
    // No end_io is set and the buffer and nio are released right after, so this depends on the
    // submit returning only when the reads are done.
    rc = ndm_submit_io(io, 0);
    ndm_free_pci_unmap(z, zone_pdev(zd), n * rb, &buf);
    ndm_put_early_io(io);
    return rc;
}

// Marking a block is best effort: a missing b2mu or a refused mark is logged and the scan goes on,
// since its result does not depend on it.
void retire(zone_desc *zd, u32 du, u32 c, u32 s, u32 blkb)
{
    sch_zone *z = &zd->z;
    const dumap_col &dc = z->map->du[du].col[c];
    const u32 slice = slot_slice(z, du, c, s);
    const int reason = 9;
    const int rc = z->b2mu ? b2mu_mark_tobe_bad(z->b2mu, slice, dc.channel, dc.subchannel,
                                                {du, blkb}, reason, z->eb_rps_shift)
                           : -ENODEV;
    if (rc)
        FMM_ERR(z->dbg,
                "Attempt to record bad block information with reason code %d on Slice: %d "
                "Channel: %d subchannel: %d ReadBlock within subchannel: %d failed with error: "
                "%d.",
                reason, (int)slice, (int)dc.channel, (int)dc.subchannel, (int)blkb, rc);
}

// The scan under the queue block's scan semaphore, which the caller gives
// back whatever this returns.
int scan_locked(zone_desc *zd, sch_mscb_state *m, s64 alt1, s64 alt2, u8 skip, const ndm_pbn &p1,
                s64 *origs, u32 *count, u8 *result)
{
    sch_zone *z = &zd->z;
    if (!(z->cap_mask & ALT_ZONE_EWT)) {
        FMM_ERR(z->dbg, "Early Write Termination is not supported.");
        return -EOPNOTSUPP;
    }
    // All eight slots are reset, whatever the column count. sch_get_alt_scan_pbns touches only
    // unscanned slots, so states left from an earlier scan would hide the new data.
    for (u32 i = 0; i < 8; i++) {
        m->alt_loc[i] = -1;
        m->alt_state[i] = ALT_ST_UNSCANNED;
    }
    const u64 fl = dev_flags_of(zd);
    const u32 ncols = zone_cols(zd);
    early_iorp rp = {NIO_OP_ALT_SCAN, 2, 2, 0, 0};
    nio *io = nullptr;
    int rc = ndm_get_early_io(zd, &rp, &io);
    if (rc || !io) {
        FMM_ERR(z->dbg,
                "early-get-io for ALT-SCAN failed. alt1-offset %llu, alt2-offset %llu, err %d.",
                (unsigned long long)alt1, (unsigned long long)alt2, rc);
        return rc ? rc : -ENOMEM;
    }
    const u64 blen = (u64)scan_col_bytes * ncols;
    pci_map_desc buf[2] = {};
    // Both buffers are allocated even if one alternate is in use. They are indexed by alternate
    // while iounits are packed, so with only the second in use, iou[0] points at buf[1].
    for (u32 i = 0; i < 2; i++) {
        if ((rc = ndm_alloc_pci_map(z, zone_pdev(zd), blen, &buf[i]))) {
            free_scan_bufs(zd, buf, i, blen);
            ndm_put_early_io(io);
            return rc;
        }
    }
    io->op = NIO_OP_ALT_SCAN;
    io->flags = 0;
    io->early_done = nullptr;
    io->end_io = nullptr;
    io->cnt = 0;
    const s64 loc[2] = {alt1, alt2};
    const u32 use[2] = {ALT_DEV_USES_ALT1, ALT_DEV_USES_ALT2};
    const u32 iouf[2] = {IOU_F_ALT1 | IOU_F_PCI_MAPPED, IOU_F_ALT2 | IOU_F_PCI_MAPPED};
    for (u32 i = 0; i < 2; i++) {
        if (!(fl & use[i])) continue;
        iounit &u = io->iou[io->cnt];
        iodesc &d = io->iodesc[io->cnt];
        io->cnt++;
        u = iounit{};
        u.offset = (u64)loc[i];
        u.len = z->write_block_size;
        u.flags = iouf[i];
        u.iod = &d;
        d = {buf[i].dma, blen};
        if (skip) {
            u.flags |= IOU_F_SKIP_SLICE;
            u.iou_skip_slice_mask[0] = skip;
            u.iou_skip_slice_mask[1] = 0;
        }
    }
    rc = io->cnt ? ndm_submit_io(io, 0) : 0;
    if (rc && (fl & ALT_DEV_ERASED_OK)) {
        // An alternate nothing was redirected to reads back erased.
        for (u32 i = 2; i-- > 0;) {
            // The premapped flag is stripped from the search because both iounits carry it; left
            // in, the first iounit would match for either alternate.
            const iounit *u = scan_iou(io, iouf[i] & ~IOU_F_PCI_MAPPED);
            const u8 st = u ? (u8)(u->p0_status & BLK_STATUS_MASK) : 0;
            if (st == NDM_BLOCK_STATUS_ERASEDB || st == NDM_BLOCK_STATUS_PART_ERASEDB) rc = 0;
        }
    }
    if (!rc && (fl & (ALT_DEV_USES_ALT1 | ALT_DEV_USES_ALT2)))
        rc = sch_process_alt_scan_info(zd, alt1, alt2, skip, (const u8 *)buf[0].host,
                                       (const u8 *)buf[1].host, io);
    // The buffers and the nio are released only after processing, which reads the column data from
    // the former and the per-slot status from the latter.
    free_scan_bufs(zd, buf, 2, blen);
    ndm_put_early_io(io);
    if (rc) {
        // Reached by a failed submit and by failed processing alike. Errors before the submit,
        // such as a missing buffer, return without freezing the zone.
        sch_freeze_zone(zd_frozen(zd), "Submit scan alt failed for alt1 = 0x%llx, alt2 = 0x%llx",
                        (unsigned long long)alt1, (unsigned long long)alt2);
        return rc;
    }

    u32 found = 0, worst = 0, worst_slot = 0, redirected = 0;
    for (u32 c = 0; c < ncols; c++) {
        const u32 a = c << SCH_SLICE_SHIFT, b = a + 1;
        if (m->alt_loc[a] == -1 && m->alt_loc[b] == -1) continue;
        // An original shares the DU of its alternates, so p1 serves as the template and only the
        // RBN is replaced. Slot a's block is preferred; slot b's is used when a has none.
        ndm_pbn orig = p1;
        orig.RBN = (u32)(m->alt_loc[a] != -1 ? m->alt_loc[a] : m->alt_loc[b]);
        u64 off = 0;
        if ((rc = pbn2lbn(z, &orig, &off))) {
            FMM_ERR(z->dbg,
                    "pbn2lbn failed for while processing alternates.  alt1=%llu, alt2=%llu, "
                    "du_index=%d, blkb=%u, offset=%u",
                    (unsigned long long)alt1, (unsigned long long)alt2, (int)p1.du, orig.RBN,
                    orig.rboff);
            return rc;
        }
        // Columns often name the same original: if all four do, origs gets one entry and the block
        // is read back once, while the slot tally below still covers every column.
        bool known = false;
        for (u32 j = 0; j < found; j++)
            known = known || origs[j] == (s64)off;
        if (!known && found < ALT_SCAN_MAX_ORIGS) {
            origs[found++] = (s64)off;
            // A failure leaves here before *count is written, so the caller sees a count of 0 even
            // though origs may already hold offsets.
            if ((rc = read_back(zd, off))) {
                FMM_ERR(z->dbg,
                        "sub-bi-rd-fail(off=%lld, alt1=%lld, alt2=%lld, col=%d, blkb_a=%d, "
                        "blkb_b=%d, st_a=%d, st_b=%d, err=%d, DU=%d.",
                        (long long)off, (long long)alt1, (long long)alt2, (int)c, m->alt_loc[a],
                        m->alt_loc[b], m->alt_state[a], m->alt_state[b], rc, (int)p1.du);
                return rc;
            }
            FMM_INFO(z->dbg,
                     "Alternate location scan with alt1=%lld, alt2=%lld resulted in original "
                     "location=%lld, DU=%d, col=%d, blkb_a=%d, blkb_b=%d, st_a=%d st_b=%d.",
                     (long long)alt1, (long long)alt2, (long long)off, (int)p1.du, (int)c,
                     m->alt_loc[a], m->alt_loc[b], m->alt_state[a], m->alt_state[b]);
        }
        // The states are ordered by severity, so a plain comparison finds the worst. Being strict,
        // it keeps the first slot at that level. An unusable slot beside a redirected one counts
        // here too.
        for (u32 slot = a; slot <= b; slot++) {
            if (!m->alt_state[slot]) continue;
            redirected++;
            if (m->alt_state[slot] > worst) {
                worst = m->alt_state[slot];
                worst_slot = slot;
            }
        }
    }
    // A separate pass, run once every read-back has succeeded: a scan that fails earlier retires
    // nothing, and its originals can still be read on another attempt.
    if (found) {
        // The blocks whose programs failed: the original, and for data in
        // the second alternate the first alternate too.
        for (u32 c = 0; c < ncols; c++)
            for (u32 s = 0; s < 2; s++) {
                const u32 slot = (c << SCH_SLICE_SHIFT) + s;
                const u32 st = m->alt_state[slot];
                if (st != ALT_ST_ALT1 && st != ALT_ST_ALT2) continue;
                retire(zd, p1.du, c, s, (u32)m->alt_loc[slot]);
                if (st == ALT_ST_ALT2) retire(zd, p1.du, c, s, p1.RBN);
            }
    }
    *count = found;
    // Indexed by the worst slot state. For example, data in the second alternate at slot 5 with
    // two slots redirected gives 11 in the low bits, 0x50 for the slot and 0x80 for the multiple
    // flag: 0xdb.
    static const u8 outcome[] = {0, NDM_BLOCK_STATUS_ALT1_USED, NDM_BLOCK_STATUS_ALT2_USED,
                                 NDM_BLOCK_STATUS_ALT2_FAIL};
    // The table ends at ALT_ST_UNUSABLE, so this catches a slot still marked unscanned, for which
    // no outcome exists.
    if (worst >= sizeof(outcome)) {
        sch_freeze_zone(zd_frozen(zd), "Invalid worst alt used %d(Zone=%s, DU=%d).", (int)worst,
                        z->name, (int)p1.du);
        return -EIO;
    }
    *result = (u8)(outcome[worst] | ((worst_slot & 7) << BLK_STATUS_SLOT_SHIFT) |
                   (redirected > 1 ? BLK_STATUS_MULTI : 0));
    return 0;
}
} // namespace

void sch_get_alt_scan_pbns(zone_desc *zd, sch_mscb_state *m, u8 skip_mask, const u8 *buf, u32 state)
{
    port_controller *ctl = mscb_ctl(zd, m);
    const u32 ncols = zone_cols(zd);
    for (u32 c = 0; c < ncols; c++) {
        if (col_skipped(skip_mask, c)) continue;
        for (u32 s = 0; s < 2; s++) {
            const u32 slot = (c << SCH_SLICE_SHIFT) + s;
            // The first buffer to claim a slot wins, which makes the order of calls matter: the
            // second alternate has to be examined before the first. Unusable slots are passed over
            // as well.
            if (m->alt_state[slot] != ALT_ST_UNSCANNED) continue;
            pbn_copies cp;
            // Slot 5 is column 2, second half: its entry starts at 256 * 2 + 16 = 528. Copying it
            // out avoids reading the structure in place from a byte buffer.
            memcpy(&cp, buf + scan_col_bytes * c + scan_slot_bytes * s, sizeof(cp));
            // Without a controller handle, or when no original is found, the result is -1; the
            // slot then stays unscanned for the next buffer or the final clean-up.
            const s64 orig = ctl ? tsr_nand_get_orig_pbn(ctl, zd->z.rps, &cp) : -1;
            m->alt_loc[slot] = (s32)orig;
            if (orig != -1) m->alt_state[slot] = (u8)state;
        }
    }
}

int sch_process_alt_scan_info(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask, const u8 *buf1,
                              const u8 *buf2, const nio *scan)
{
    sch_zone *z = &zd->z;
    const u64 fl = dev_flags_of(zd);
    ndm_pbn p1{}, p2{};
    if (int rc = lbn2pbn(z, (u64)alt1, &p1)) return rc;
    if (fl & ALT_DEV_USES_ALT2)
        if (int rc = lbn2pbn(z, (u64)alt2, &p2)) return rc;
    sch_mscb_state *m = mscb_of(zd, &p1);
    if (!m || !z->map || p1.unit >= ZN_MAX_MSCBS) return -ENODEV;
    const u32 ncols = zone_cols(zd);
    const u32 nslots = ncols << SCH_SLICE_SHIFT;
    const u64 recon = z->card ? z->card->reconstruct_mask : 0;
    const u32 missing = z->mscb[p1.unit].missing_lmask;
    for (u32 c = 0; c < ncols; c++) {
        if (col_skipped(skip_mask, c)) continue;
        for (u32 s = 0; s < 2; s++) {
            const u32 slot = (c << SCH_SLICE_SHIFT) + s;
            const u32 slice = slot_slice(z, p1.du, c, s);
            // The two masks are indexed differently: recon by card slice, missing by slot within
            // the DU. The bound of 64 keeps the shift within recon's width. Marking comes before
            // the buffers are read so that these slots are never looked up.
            if ((slice < 64 && (recon >> slice) & 1) || ((missing >> slot) & 1))
                m->alt_state[slot] = ALT_ST_UNUSABLE;
        }
    }
    if (fl & ALT_DEV_ERASED_OK) {
        // i serves both as the alternate's number and as the state given to its slots, so it must
        // match ALT_ST_ALT1 and ALT_ST_ALT2. Counting down gives the second alternate precedence.
        for (u32 i = (fl & ALT_DEV_USES_ALT2) ? 2 : 1; i >= 1; i--) {
            const iounit *u = scan_iou(scan, i == 2 ? IOU_F_ALT2 : IOU_F_ALT1);
            const u8 *det = u ? (const u8 *)&u->p0_det_status : nullptr;
            for (u32 slot = 0; det && slot < nslots; slot++)
                if (det[slot] == NDM_BLOCK_STATUS_ERASEDB && m->alt_state[slot] != ALT_ST_ALT2 &&
                    m->alt_state[slot] != ALT_ST_UNUSABLE)
                    m->alt_state[slot] = ALT_ST_ORIGINAL;
            sch_get_alt_scan_pbns(zd, m, skip_mask, i == 2 ? buf2 : buf1, i);
            // ORIGINAL is provisional after the first pass: a slot erased in the second alternate
            // may still have data in the first. Going back to unscanned lets the next pass decide;
            // if it is erased there as well, it ends as ORIGINAL.
            if (i == 2)
                for (u32 slot = 0; slot < nslots; slot++)
                    if (m->alt_state[slot] == ALT_ST_ORIGINAL)
                        m->alt_state[slot] = ALT_ST_UNSCANNED;
        }
    } else {
        if (fl & ALT_DEV_USES_ALT2) sch_get_alt_scan_pbns(zd, m, skip_mask, buf2, ALT_ST_ALT2);
        if (fl & ALT_DEV_USES_ALT1) sch_get_alt_scan_pbns(zd, m, skip_mask, buf1, ALT_ST_ALT1);
        // A slot that neither buffer claimed was not redirected, so its data is where it was first
        // written.
        for (u32 slot = 0; slot < nslots; slot++)
            if (m->alt_state[slot] == ALT_ST_UNSCANNED) m->alt_state[slot] = ALT_ST_ORIGINAL;
    }
    // Only locations the device uses are written, and only once the scan data has been processed;
    // an unused entry keeps its earlier value.
    if (fl & ALT_DEV_USES_ALT2) m->rec.dw_alt_pbn[1] = (s32)p2.RBN;
    if (fl & ALT_DEV_USES_ALT1) m->rec.dw_alt_pbn[0] = (s32)p1.RBN;
    return 0;
}

int ndm_scan_alternate_write_locations(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask,
                                       s64 origs[ALT_SCAN_MAX_ORIGS], u32 *count, u8 *result)
{
    if (!zd || !origs || !count || !result) return -EINVAL;
    // The outputs are set before the first check that depends on the zone, so apart from a null
    // argument a failed call leaves defined values behind.
    for (u32 i = 0; i < ALT_SCAN_MAX_ORIGS; i++)
        origs[i] = -1;
    *count = 0;
    *result = 0;
    ndm_pbn p1{}, p2{};
    int rc = validate_alt_locations(zd, alt1, alt2, &p1, &p2);
    if (rc) return rc;
    if (!skip_mask_valid(zd, skip_mask)) {
        FMM_ERR(zd->z.dbg,
                "Scan-Alternate request failed with %d because of invalid skip_mask 0x%x.", -EINVAL,
                (unsigned)skip_mask);
        return -EINVAL;
    }
    sch_mscb_state *m = mscb_of(zd, &p1);
    // The map is checked here because the slice look-up and the retiring step index it without a
    // test of their own.
    if (!m || p1.unit >= ZN_MAX_MSCBS || !zd->z.map) return -ENODEV;
    semaphore *sem = &zd->z.mscb[p1.unit].scan_sem;
    if (down_trylock(sem)) {
        FMM_ERR(zd->z.dbg, "Scan-Alternate request failed with %d(zone=%s, DU=%d).", -EBUSY,
                zd->z.name, (int)p1.du);
        return -EBUSY;
    }
    rc = scan_locked(zd, m, alt1, alt2, skip_mask, p1, origs, count, result);
    up(sem);
    return rc;
}

// Takes no location because the clearing works on the zone as a whole; apart from a null zone it
// reports success.
int ndm_clear_alternate_write_locations(zone_desc *zd)
{
    if (!zd) return -EINVAL;
    sch_clear_dw_state(zd);
    return 0;
}

} // namespace ncxv2
