// Alt-Set: the packets that arm a DU's columns with their alternate write
// locations, and the FTL's API that installs, validates and clears them.
#include <cerrno>

#include "fmm_log.h"
#include "hwdef/gen2/ops.h"
#include "port_card.h"
#include "port_freeze.h"
#include "sch_alt.h"
#include "sch_dw.h"
#include "sch_nio.h"
#include "sch_ops.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

// ---- the operation

namespace
{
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
void prep_nolock_for_alt_scan(msc_req *r)
{
    prep_alt(r, OPM_ALTSCAN);
    // The scan buffer is premapped: its iodesc names the bus address.
    if (r->iou && (r->iou->flags & IOU_F_PCI_MAPPED)) r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR;
}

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
    u32 count = 0;
    for (u32 i = 0; i < r->num_cols; i++)
        if (r->ign_flag[r->cols[i] % ZN_MAX_COLS] != 3) count++;
    const u32 base = (u32)r->mtags[0] << e.mtag_shift;
    u64 w[2 * MSC_REQ_MAX_COLS];
    u32 n = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        if (r->ign_flag[c] == 3) continue;
        const dumap_col &dc = e.du->col[c];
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
    issue_op_to_hw(e.ctl, e.s, w, n * 16);
}

void sch_update_alt_locations(sch_mscb_state *m, const ndm_pbn *alt1, const ndm_pbn *alt2)
{
    m->rec.dw_alt_pbn[0] = (s32)alt1->RBN;
    m->rec.dw_alt_pbn[1] = (s32)alt2->RBN;
}

// ---- the API

namespace
{
u64 dev_flags_of(zone_desc *zd)
{
    return zd->dev ? zd->dev->dev_flags : 0;
}

sch_mscb_state *mscb_of(zone_desc *zd, const ndm_pbn *p)
{
    sch_dev_state *s = zd_dev(zd);
    if (!s || !s->mdbs) return nullptr;
    sch_mdb_state *d = get_mdb_from_index(s, zd->z.zone_index, p->du);
    return d && d->rec.mscb ? &s->mscbs[d->rec.mscb->global] : nullptr;
}

// Equal bits in every column's pair and fewer set bits than the DU has slots.
bool skip_mask_valid(const zone_desc *zd, u8 mask)
{
    if (!mask) return true;
    const u32 cols = zd->z.mbi > 0 && zd->z.mbi < 4 ? (u32)zd->z.mbi : 4;
    for (u32 c = 0; c < cols; c++)
        if (((mask >> (2 * c)) & 1) != ((mask >> (2 * c + 1)) & 1)) return false;
    if (mask >> (2 * cols)) return false;
    return (u32)__builtin_popcount(mask) < 2 * cols;
}
} // namespace

int validate_alt_locations(zone_desc *zd, s64 alt1, s64 alt2, ndm_pbn *pbn1, ndm_pbn *pbn2)
{
    const sch_zone *z = &zd->z;
    if (alt1 < 0 || alt2 < 0 || alt1 == alt2 || (u64)alt1 >= z->size || (u64)alt2 >= z->size) {
        FMM_ERR(z->dbg,
                "Invalid Alternate locations specified.  Alternate location1: %lld Alternate "
                "location2: %lld.",
                (long long)alt1, (long long)alt2);
        return -EINVAL;
    }
    const u64 wb = z->write_block_size;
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
    if (pbn1->du != pbn2->du) {
        FMM_ERR(z->dbg,
                "The alternate locations %lld[DU=%d] and %lld[DU=%d] do not belong to the same "
                "Device unit.",
                (long long)alt1, (int)pbn1->du, (long long)alt2, (int)pbn2->du);
        return -EINVAL;
    }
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
    if (half && ((u64)loc & half)) {
        FMM_ERR(zd->z.dbg, "IOUnit offset %llu is not in the first plane.",
                (unsigned long long)loc);
        return -EINVAL;
    }
    return 0;
}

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
        return rc ? rc : -ENOMEM;
    }
    io->op = NIO_OP_ALT_SET;
    io->flags = 0;
    io->end_io = nullptr;
    io->cnt = 0;
    const s64 loc[2] = {alt1, alt2};
    const u32 use[2] = {ALT_DEV_USES_ALT1, ALT_DEV_USES_ALT2};
    const u32 iouf[2] = {IOU_F_ALT1, IOU_F_ALT2};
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
    rc = io->cnt ? ndm_submit_io(io, 0) : 0;
    ndm_put_early_io(io);
    if (!rc) sch_update_alt_locations(m, &p1, &p2);
    up(sem);
    return rc;
}

int ndm_clear_alternate_write_locations(zone_desc *zd)
{
    if (!zd) return -EINVAL;
    sch_clear_dw_state(zd);
    return 0;
}

} // namespace ncxv2
