// Verdicts over the unit statuses of a completed read: how many columns
// read uncorrectable, and whether single parity can still repair them.
#include "blk_status.h"
#include "btu_errstats.h"
#include "fmm_log.h"
#include "nio.h"
#include "qftl_btu.h"

namespace ncxv3
{

namespace
{
u8 sat_inc(u8 v)
{
    return v == 0xFF ? v : (u8)(v + 1);
}
} // namespace

void ue_get_errors(ftl_instance *fi, const iounit *ius, u32 count, int mode, ue_summary *s,
                   u8 preset)
{
    FMM_ASSERT(mode == 1);
    const bool pre = preset != 0xFF;
    s->ue_count = pre ? 1 : 0;
    s->col_changes = pre ? 1 : 0;
    s->last_col = preset;
    s->erased_count = 0;
    for (u32 i = 0; i < count; i++) {
        const iounit &u = ius[i];
        if (fi->segs && fi->seg_size) {
            const u64 seg = u.offset / fi->seg_size;
            if (seg < fi->total_segs && (fi->segs[seg].hdr.type & SEG_TYPE_USB_BIT)) continue;
        }
        // The high bits of a status word are the scheduler's error level and
        // repeat mark, not a column: the columns are its per-column statuses.
        const u32 st0 = u.status[0] & IOU_ST_MASK, st1 = u.status[1] & IOU_ST_MASK;
        const u32 st = st0 > st1 ? st0 : st1;
        if (st == BLK_ERASEDB) {
            s->erased_count = sat_inc(s->erased_count);
            continue;
        }
        if (st == BLK_SUCCESS || st == BLK_CE) continue;
        u32 cols = 0;
        for (u32 c = 0; c < 8; c++)
            for (u32 p = 0; p < 2; p++) {
                const u8 cs = u.col_status[8 * p + c];
                if (cs > BLK_CE && cs != BLK_ERASEDB) cols |= 1u << c;
            }
        // No column named (a failure of the whole unit): not one slice.
        const u8 col = cols ? (u8)__builtin_ctz(cols) : UE_COL_UNKNOWN;
        s->ue_count = sat_inc(s->ue_count);
        if (col != s->last_col) s->col_changes = sat_inc(s->col_changes);
        if (!cols || (cols & (cols - 1))) s->col_changes = sat_inc(s->col_changes);
        s->last_col = col;
    }
    FMM_ASSERT(s->ue_count ? s->last_col != 0xFF : !s->col_changes && s->last_col == 0xFF);
}

int ue_validate(const ue_summary *s)
{
    if (s->ue_count) return s->col_changes && s->last_col != 0xFF;
    return !s->col_changes && s->last_col == 0xFF;
}

int ue_recoverable(const ue_summary *s)
{
    if (s->col_changes == 1) return 1;
    if (s->col_changes == 0) return 2;
    return 0;
}

int ue_is_multi_ue(ftl_instance *fi, const iounit *iu)
{
    FMM_ASSERT(iu->len <= fi->rb_size);
    int n = 0;
    for (u32 c = 0; c < 8; c++)
        n += iu->col_status[c] == BLK_STATUS_UE;
    return n > 1;
}

u32 default_fetch_rd_data_attr(const u16 *attrs, u32 index)
{
    return attrs[index];
}

} // namespace ncxv3
