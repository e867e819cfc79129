// Reconstruct support: the rebuild of one missing lane of a write page from
// the page's two-level parity, and the end of a zone's pending reconstruct.
#include "sch_dev.h"

#include <cstring>

#include "fmm_log.h"

namespace ncxv2
{

namespace
{
// A 16-byte word of the page.
struct w16 {
    u64 lo, hi;
};

inline w16 *word(u8 *buf, u64 off)
{
    return reinterpret_cast<w16 *>(buf + off);
}
inline void xor_into(w16 *d, const w16 *s)
{
    d->lo ^= s->lo;
    d->hi ^= s->hi;
}

// The start of lane `l` in row `k`.
inline u64 lane_start(u64 rbs, u32 rps, u32 k, u32 l)
{
    return (u64)k * rbs + (u64)(l - l % 2) * rps + 16 * (l % 2);
}
} // namespace

// A plain loop over the same 16-byte words the vector form would use: the
// host gives this code no vector unit of its own to save and restore.
int ndm_do_reconstruct(void *buffer, s32 lane, zone_desc *zone)
{
    const sch_zone *z = &zone->z;
    const read_unit_table *t = &zone->rut;
    u8 *buf = static_cast<u8 *>(buffer);
    const u32 bi = 2 * (u32)z->mbi;
    const u32 rps = z->rps;
    const u64 rbs = z->read_block_size;
    if (lane < 0 || (u32)lane >= bi || !rps) return 0;
    const u32 l = (u32)lane;
    const u32 n = t->n, m = t->m;
    const u32 r = n >= m ? n - m : 0;

    // Parity rows first: a data row below may keep its element in lane l.
    for (u32 j = r; j < n; j++) {
        const u32 cnt = t->count[j - r];
        if (cnt < l) continue; // lane l holds no element here
        for (u32 s = 0; s < 2 * rps; s += 128)
            for (u32 i = 0; i < 4; i++) {
                const u64 at = s + 32 * i;
                w16 acc = {0, 0};
                for (u32 o = 0; o <= cnt; o++)
                    if (o != l) xor_into(&acc, word(buf, lane_start(rbs, rps, j, o) + at));
                *word(buf, lane_start(rbs, rps, j, l) + at) = acc;
            }
    }
    for (u32 k = 0; k < r; k++)
        for (u32 s = 0; s < 2 * rps; s += 128)
            for (u32 i = 0; i < 4; i++) {
                const u64 at = s + 32 * i;
                w16 acc = *word(buf, t->row[k].a + at);
                for (u32 o = 0; o < bi; o++)
                    if (o != l) xor_into(&acc, word(buf, lane_start(rbs, rps, k, o) + at));
                *word(buf, lane_start(rbs, rps, k, l) + at) = acc;
            }
    return 0;
}

int ndm_notify_reconstruct_done(zone_desc *zone)
{
    sch_zone *z = &zone->z;
    dev_instance *dev = zone->dev;
    u32 one = 1;
    if (!__atomic_compare_exchange_n(&z->need_reconstruct, &one, 0, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        FMM_ERR(z->dbg,
                "Reconstruct done notification received on zone %d which does not have pending "
                "reconstruct.\n",
                (int)z->slot);
        return -EINVAL;
    }
    down(&dev->fmt_dev.fmt_sem);
    const u64 mask = __atomic_load_n(&dev->reconstruct_mask, __ATOMIC_SEQ_CST) & z->slice_mask;
    const int rc = ndm_qformat_update_sliceids(&dev->fmt_dev, mask);
    up(&dev->fmt_dev.fmt_sem);
    if (rc) {
        __atomic_store_n(&z->need_reconstruct, 1, __ATOMIC_SEQ_CST);
        return rc;
    }
    for (u64 b = z->slice_mask; b; b &= b - 1)
        __atomic_and_fetch(&dev->reconstruct_mask, ~(b & -b), __ATOMIC_SEQ_CST);
    return 0;
}

} // namespace ncxv2
