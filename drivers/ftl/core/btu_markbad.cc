// Retiring an erase-block row: the card's bad-block table, the instance's
// count of rows lost wholly or by one column, and the spare budget.
#include <cstdio>

#include "btu_fseg.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "qftl_btu.h"

namespace ncxv3
{

namespace
{
// A row's bad-column mask; the table answering "good" names no column.
u32 row_mask(ftl_instance *fi, u64 off)
{
    const sb_flash_ops *io = fi->flash;
    u8 cols = 0;
    const int bad = io->is_bad(io->ctx, off, &cols);
    FMM_ASSERT(bad >= 0);
    FMM_ASSERT(bad || !cols);
    return bad ? cols : 0;
}
} // namespace

u64 ftl_lost_capacity(ftl_instance *fi)
{
    const u64 bpw = fi->blks_per_wb;
    const u64 v = bpw ? (u64)fi->eb_size * (bpw - fi->wb_hdr_blks) / bpw : 0;
    const u64 u = fi->wbl_default ? fi->wbl_default->data_blks_per_wb : 0;
    const u64 u2 = fi->wbl_bbr ? fi->wbl_bbr->data_blks_per_wb : 0;
    const u64 col = u && u2 <= u ? (u - u2) * v / u : 0;
    return (u64)__atomic_load_n(&fi->bad_eb_count, __ATOMIC_RELAXED) * v +
           (u64)__atomic_load_n(&fi->bad_col_eb_count, __ATOMIC_RELAXED) * col;
}

namespace
{
// Marks the row and moves the counts by what this marking changed: 0, or
// the table's error. Two markers of one row must not both see it good
// before and bad after, so the whole step runs under the instance's lock.
int mark_and_count(ftl_instance *fi, u64 off, u32 col_mask, int force)
{
    const sb_flash_ops *io = fi->flash;
    mutex_lock(&fi->mark_bad_lock);
    const int b = __builtin_popcount(row_mask(fi, off));
    const int rc = force ? io->mark_bad_forced(io->ctx, off, (u8)col_mask)
                         : io->mark_bad(io->ctx, off, (u8)col_mask, 0);
    if (rc) {
        mutex_unlock(&fi->mark_bad_lock);
        return rc;
    }
    const int a = __builtin_popcount(row_mask(fi, off));
    if (a == 0)
        FMM_ERR(fi->dbg, "%s():off=%lld, force=%d, num_bad_2=%d, result=%d\n", "ftl_mark_bad",
                (long long)off, force, 0, 0);
    FMM_ASSERT(a >= b);
    if (a != b && b == 0) {
        __atomic_add_fetch(a == 1 ? &fi->bad_col_eb_count : &fi->bad_eb_count, 1u,
                           __ATOMIC_SEQ_CST);
    } else if (a != b && b == 1) {
        __atomic_sub_fetch(&fi->bad_col_eb_count, 1u, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&fi->bad_eb_count, 1u, __ATOMIC_SEQ_CST);
    }
    mutex_unlock(&fi->mark_bad_lock);
    return a == b ? 1 : 0;
}
} // namespace

int ftl_mark_bad(ftl_instance *fi, u64 off, u32 col_mask, int variant)
{
    const int force = variant == FTL_MARK_FORCED;
    const int rc = mark_and_count(fi, off, col_mask, force);
    if (rc == 1) return 0; // nothing changed
    if (rc) {
        if (!btu_is_readonly(fi)) {
            char why[64];
            snprintf(why, sizeof(why), "Failed to mark a block bad with error %d", rc);
            btu_set_readonly(fi, why);
        }
        return rc;
    }

    const u64 lost = ftl_lost_capacity(fi);
    if (lost > fi->bb_limit && !btu_is_readonly(fi)) {
        FMM_ERR(fi->dbg,
                "SN %s: CRITICAL. Low flash reserves. Run ncx-diags and send the diags archive to "
                "technical support. Then, replace this card.\n",
                fi->serial);
        if (!btu_is_readonly(fi)) {
            char why[96];
            snprintf(why, sizeof(why), "Spare reserve exhausted (current:%llu limit:%llu).",
                     (unsigned long long)lost, (unsigned long long)fi->bb_limit);
            btu_set_readonly(fi, why);
        }
    } else if (lost > fi->bb_warning_limit) {
        s64 left = 0, total = 1;
        btu_get_spare_ratio_reserve(fi, &left, &total);
        // Nothing left (or no reserve to speak of) reads as 0 %, not as a
        // huge unsigned figure or a division by zero.
        const u32 p = left > 0 && total > 0 ? (u32)(left * 10000 / total) : 0;
        u32 thr = __atomic_load_n(&fi->low_reserve_warn, __ATOMIC_RELAXED);
        if (p < thr) {
            const u32 lower = thr > 20 ? thr - 20 : 0;
            if (__atomic_compare_exchange_n(&fi->low_reserve_warn, &thr, lower, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
                FMM_EVENT(fi->dbg,
                          "SN %s: WARNING. Low flash reserves (%u.%02u%%). Prepare to replace "
                          "this card soon.\n",
                          fi->serial, p / 100, p % 100);
        }
    }
    return 0;
}

} // namespace ncxv3
