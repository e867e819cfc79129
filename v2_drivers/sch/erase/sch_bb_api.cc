// The FTL's bad-block calls: zone offsets become DUs and lanes for the
// card's bad-block manager; the P/E unit is told which lanes of a block
// left service (at marking, and by the two drive-wide scans).
#include <cerrno>

#include "fmm_log.h"
#include "ndm_mgmt_v2.h"
#include "plat/clock.h"
#include "sch_dev.h"
#include "sch_erase.h"
#include "sch_frozen.h"

namespace ncxv2
{

namespace
{
// Translates the FTL's zone offsets to physical blocks and lanes, then queries or marks them
// through the zone's b2mu. One rule runs through the marking and both scans: a single bad column
// leaves service alone, while two or more take the whole block out. Marking compares the state
// before and after to report just the newly lost lanes, and raises bb_changed. The scans walk
// every block through for_each_block, and the minimum erase count scan uses that flag to decide
// whether it may be skipped.
constexpr u32 MIN_EC_INTERVAL_S = 30;
constexpr u8 BB_CODE_SKIP_SCAN = 5; // blocks of this code stay out of the bring-up tally

bb_phys_addr addr_of(const ndm_pbn &p)
{
    return {p.du, p.RBN};
}

// Columns (bit p) with a bad lane among `lanes` (bit 2p, 2p + 1).
u32 bad_columns(u32 lanes, u32 ncols)
{
    u32 c = 0;
    for (u32 p = 0; p < ncols; p++)
        if ((lanes >> (2 * p)) & 3) c |= 1u << p;
    return c;
}

// Widens columns to both of their lanes, so going through bad_columns and back loses detail: lane
// mask 0x4 becomes column mask 0x2, then lane mask 0xC.
u32 lanes_of_columns(u32 cols, u32 ncols)
{
    u32 l = 0;
    for (u32 p = 0; p < ncols; p++)
        if ((cols >> p) & 1) l |= 3u << (2 * p);
    return l;
}

// The lanes of `all` picked by `mask`, with their slices.
bb_column_list pick(const bb_column_list &all, u32 mask)
{
    // The list is packed, so an entry's index in the result is no longer its lane number. Slices
    // from 64 up stay out of the mask, as shifting that far is undefined.
    bb_column_list l = {};
    for (s32 k = 0; k < all.count; k++) {
        if (!((mask >> k) & 1)) continue;
        l.col[l.count++] = all.col[k];
        if (all.col[k].slice < 64) l.slice_mask |= 1ull << all.col[k].slice;
    }
    return l;
}

// The zero test on the block size comes first because it guards both modulo operations. A zero
// length is refused too, so callers always walk at least one block.
bool aligned(sch_zone *z, u64 offset, u64 length, const char *off_msg, const char *len_msg)
{
    const u64 ebs = z->erase_block_size;
    if (!ebs || offset % ebs) {
        FMM_LOG(z->dbg, 3, 'E', 0x10, off_msg, z->name, (long long)offset, (long long)ebs);
        return false;
    }
    if (!length || length % ebs) {
        FMM_LOG(z->dbg, 3, 'E', 0x10, len_msg, z->name, (long long)length, (long long)ebs);
        return false;
    }
    return true;
}

int translate(sch_zone *z, u64 offset, ndm_pbn *pbn)
{
    const int rc = lbn2pbn(z, offset, pbn);
    if (rc)
        FMM_LOG(z->dbg, 3, 'E', 0x10, "lbn2pbn failed on zone: %s offset: %lld rc: %d.", z->name,
                (long long)offset, rc);
    return rc;
}

u64 now_s()
{
    timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec;
}

// Every erase block of every zone of nonzero size, in order: its query
// result and answer, and its block. false stops the scan with -22.
template <typename F> int for_each_block(dev_instance *dev, F &&fn)
{
    for (s32 i = 0; i < dev->zone_count && i < NDM_MAX_ZONES; i++) {
        zone_desc *zd = dev->zone_table[i];
        if (!zd || !zd->z.size || !zd->z.erase_block_size) continue;
        sch_zone *z = &zd->z;
        // A tail shorter than an erase block is left out. `bad` may also be a negative error,
        // which is passed on for the callback to sort out.
        for (u64 off = 0; off + z->erase_block_size <= z->size; off += z->erase_block_size) {
            bb_check_result r;
            const int bad = ndm_block_is_bad(zd, off, z->erase_block_size, &r);
            ndm_pbn pbn;
            const int rc = lbn2pbn(z, off, &pbn);
            if (rc) {
                FMM_LOG(dev->dbg, 3, 'E', 0x10,
                        "Conversion of EB offset %llu to to physical block number failed with "
                        "error: %d.",
                        (unsigned long long)off, rc);
                return -EINVAL;
            }
            bb_column_list all;
            du_lanes(z, pbn.du, &all);
            fn(z, bad, r, pbn, all);
        }
    }
    return 0;
}
} // namespace

// Returns 1 at the first bad block in the range, with `res` describing that block and later ones
// not looked at. It returns 0 when all are good and a negative error otherwise; a misaligned
// request leaves `res` untouched.
int ndm_block_is_bad(zone_desc *zd, u64 offset, u64 length, bb_check_result *res)
{
    sch_zone *z = &zd->z;
    if (!aligned(z, offset, length,
                 "BB check query offset is not aligned. Zone: %s Offset: %lld Alignment "
                 "Boundary: %lld.",
                 "BB check query length is invalid. Zone: %s Length: %lld Alignment Boundary: "
                 "%lld."))
        return -EINVAL;
    *res = {};
    if (!z->b2mu) return -ENODEV;
    for (u64 off = offset; off < offset + length; off += z->erase_block_size) {
        ndm_pbn pbn;
        const int rc = translate(z, off, &pbn);
        if (rc) return rc;
        bb_column_list l;
        du_lanes(z, pbn.du, &l);
        if (b2mu_isbad(z->b2mu, &l, addr_of(pbn), &res->bad_slices, &res->bad_lanes, res->codes,
                       z->eb_rps_shift))
            return 1;
    }
    return 0;
}

int ndm_block_mark_bad(zone_desc *zd, u64 offset, u64 length, u32 lane_mask, int tobe_bad)
{
    return ndm_block_mark_bad_common(zd, offset, length, lane_mask, tobe_bad, 0);
}

int ndm_block_mark_bad_noerr_check(zone_desc *zd, u64 offset, u64 length, u32 lane_mask)
{
    return ndm_block_mark_bad_common(zd, offset, length, (u16)lane_mask, 1, 6);
}

// Marks block by block and stops at the first negative result. Blocks marked before that stay
// marked, so a failed call may have taken effect in part.
int ndm_block_mark_bad_common(zone_desc *zd, u64 offset, u64 length, u32 lane_mask, int tobe_bad,
                              int reason)
{
    sch_zone *z = &zd->z;
    if (!aligned(z, offset, length,
                 "Mark BB requested for unaligned offset. Zone: %s Offset: %lld Alignment "
                 "Boundary: %lld.",
                 "Mark BB requested with invalid length. Zone:%s Length: %lld Alignment Boundary: "
                 "%lld."))
        return -EINVAL;
    int rc = 0;
    for (u64 off = offset; off < offset + length; off += z->erase_block_size) {
        ndm_pbn pbn;
        if ((rc = translate(z, off, &pbn))) return rc;
        rc = ndm_phys_mark_bad(zd->dev, zd, lane_mask, tobe_bad, reason, &pbn);
        if (rc < 0) {
            FMM_LOG(z->dbg, 3, 'E', 0x10,
                    "Mark Bad block request on zone: %s offset: %lld length: %lld failed with "
                    "error %d.",
                    z->name, (long long)offset, (long long)length, rc);
            return rc;
        }
    }
    return rc;
}

// Works on one physical block. With `tobe_bad` each chosen lane is first marked as going bad, and
// a failure there returns before the block itself is marked.
int ndm_phys_mark_bad(dev_instance *dev, zone_desc *zd, u32 lane_mask, int tobe_bad, int reason,
                      const ndm_pbn *pbn)
{
    sch_zone *z = &zd->z;
    if (!z->b2mu) return -ENODEV;
    const u32 shift = z->eb_rps_shift;
    const bb_phys_addr a = addr_of(*pbn);
    bb_column_list all;
    du_lanes(z, pbn->du, &all);
    if (tobe_bad)
        for (s32 k = 0; k < all.count; k++) {
            if (!((lane_mask >> k) & 1)) continue;
            __atomic_add_fetch(&dev->tobe_bad_reqs, 1, __ATOMIC_RELAXED);
            const bb_column &c = all.col[k];
            const int rc =
                b2mu_mark_tobe_bad(z->b2mu, c.slice, c.channel, c.subchannel, a, reason, shift);
            if (rc) {
                __atomic_add_fetch(&dev->tobe_bad_fails, 1, __ATOMIC_RELAXED);
                return rc;
            }
        }
    u16 slices, before, after;
    // The state must be read before marking, as the lanes that leave service follow from the
    // difference between the two queries.
    b2mu_isbad(z->b2mu, &all, a, &slices, &before, nullptr, shift);
    const int rc = b2mu_mark_bad(z->b2mu, &all, a, shift, lane_mask);
    if (rc) return rc;
    // Raised only after the mark is in place. If it came earlier, a scan could clear the flag,
    // still read the old state and miss this block.
    __atomic_store_n(&dev->bb_changed, (u16)1, __ATOMIC_RELEASE);
    b2mu_isbad(z->b2mu, &all, a, &slices, &after, nullptr, shift);
    const u32 ncols = (u32)all.count / 2;
    const u32 B = bad_columns(before, ncols), A = bad_columns(after, ncols);
    u32 left = 0;
    // With more than one bad column before, the block was already out and nothing new is lost. If
    // at most one is bad now, its lanes count only when there was none before. Otherwise the rest
    // of the block goes: with four columns, B = 0b0010 and A = 0b0110, columns 0, 2 and 3 leave,
    // lanes 0xF3.
    if (__builtin_popcount(B) > 1)
        left = 0;
    else if (__builtin_popcount(A) <= 1)
        left = B ? 0 : lanes_of_columns(A, ncols);
    else
        left = lanes_of_columns(~B & ((1u << ncols) - 1), ncols);
    if (left && z->pemu) {
        const bb_column_list l = pick(all, left);
        pemu_update_bb_pe_count(z->pemu, &l, a, shift);
    }
    return 0;
}

// Rebuilds the minimum erase count from the lanes still in service. With no block marked since, a
// scan at second 100 lets a call at 110 return at once, while one at 130 scans again.
int ndm_chk_update_min_erase_count(dev_instance *dev)
{
    const u64 now = now_s();
    if (!__atomic_load_n(&dev->bb_changed, __ATOMIC_ACQUIRE)) {
        const u64 t = dev->min_ec_time;
        // A zero time means that no scan has finished yet, and a time ahead of now means the clock
        // was set back; neither holds off the scan.
        if (t && t < now && now - t < MIN_EC_INTERVAL_S) return 0;
    }
    if (!dev->pemu) return 0;
    // Taken before the scan: a block marked while it runs leaves the flag
    // set for the next call.
    const u16 was = __atomic_exchange_n(&dev->bb_changed, (u16)0, __ATOMIC_ACQ_REL);
    pemu_clear_min_erase_count(dev->pemu);
    const int rc = for_each_block(dev, [&](sch_zone *z, int bad, const bb_check_result &r,
                                           const ndm_pbn &pbn, const bb_column_list &all) {
        const u32 ncols = (u32)all.count / 2;
        u32 lanes = 0;
        // A good block offers all its lanes, and one with a single bad column offers the others.
        // With two or more bad columns, or a failed query, it offers none and is passed over.
        if (bad == 0) {
            lanes = (1u << all.count) - 1;
        } else if (bad > 0) {
            const u32 cols = bad_columns(r.bad_lanes, ncols);
            if (__builtin_popcount(cols) <= 1)
                lanes = lanes_of_columns(~cols & ((1u << ncols) - 1), ncols);
        }
        if (!lanes) return;
        const bb_column_list l = pick(all, lanes);
        pemu_update_min_erase_count(z->pemu, &l, addr_of(pbn), z->eb_rps_shift);
    });
    if (rc) {
        // The flag was cleared before the scan, so a failure puts it back; otherwise the next call
        // could take the unfinished scan for a current one. The time is left alone for the same
        // reason.
        if (was) __atomic_store_n(&dev->bb_changed, was, __ATOMIC_RELEASE);
        return rc;
    }
    dev->min_ec_time = now;
    return 0;
}

// Resets the P/E unit's bad-block counts and reports every bad block afresh, by the same column
// rule as at marking.
int notify_pemu_about_bb(dev_instance *dev)
{
    if (!dev->pemu) return 0;
    pemu_reset_bb_pe_count(dev->pemu);
    return for_each_block(dev, [&](sch_zone *z, int bad, const bb_check_result &r,
                                   const ndm_pbn &pbn, const bb_column_list &all) {
        if (!bad) return;
        // One lane with this code keeps the whole block out, whatever the codes of its other bad
        // lanes.
        for (u32 k = 0; k < 8; k++)
            if (((r.bad_lanes >> k) & 1) && r.codes[k] == BB_CODE_SKIP_SCAN) return;
        const u32 ncols = (u32)all.count / 2;
        const u32 cols = bad_columns(r.bad_lanes, ncols);
        const u32 lanes =
            __builtin_popcount(cols) <= 1 ? lanes_of_columns(cols, ncols) : (1u << all.count) - 1;
        // A failed query leaves the answer zeroed, so it names no column and ends here.
        if (!lanes) return;
        const bb_column_list l = pick(all, lanes);
        pemu_update_bb_pe_count(z->pemu, &l, addr_of(pbn), z->eb_rps_shift);
    });
}

// Counts one read error for the card and for its zone. An invalid kind changes no count, and a
// zone index beyond the statistics slots is counted for the card alone.
void ndm_inc_rd_error_stats(zone_desc *zd, s32 kind)
{
    dev_instance *dev = zd->dev;
    const u32 zi = zd->z.zone_index;
    if (kind != 0 && kind != 1) {
        sch_freeze_zone(zd_frozen(zd), "Got invalid err_type %d in rd error stats update.",
                        (int)kind);
        return;
    }
    // The card's counts are the ones the statistics record restores and
    // the diagnostics show. A zone slot's word 0 counts unrecovered
    // errors, word 1 recovered ones.
    const u32 slot = kind == 0 ? 1 : 0;
    if (dev->diags)
        __atomic_add_fetch(kind == 0 ? &dev->diags->recov_errors : &dev->diags->unrecov_errors, 1,
                           __ATOMIC_RELAXED);
    if (zi < NDM_ZONE_STAT_SLOTS)
        __atomic_add_fetch(&dev->zstats[zi].word[slot], 1, __ATOMIC_RELAXED);
}

} // namespace ncxv2
