// Host-side parity and data-attribute checks; see ftl_parity.h.
#include "ftl_parity.h"

#include <cstring>

#include "fmm_log.h"
#include "plat/fault.h"
#include "plat/kernel.h"

namespace NCX_NS
{

namespace
{
// Computes and checks XOR parity in 16-byte words over rows stored as column-pair regions. The
// generators take a work buffer from the set raid_5_init allocates; the row generator first
// resolves the unit's descriptors into a sector table there, then runs one cursor per pair over
// it. Column rebuild works in place and needs no work buffer. The data-attribute tag must run
// before its check, because the check picks its comparison from the flags the tag leaves in the
// iounit.
typedef long long v128 __attribute__((vector_size(16), may_alias));

inline v128 ld(const u8 *p) { return *reinterpret_cast<const v128 *>(p); }
inline void st(u8 *p, v128 v) { *reinterpret_cast<v128 *>(p) = v; }
inline bool aligned16(const void *p) { return ((uintptr_t)p & 15) == 0; }

// A work buffer held by one caller. The CPU number is only a hint here
// (two threads may share it), so a buffer is taken by its busy word, the
// CPU's own first; the routines never sleep while they hold one.
struct work_hold {
    u32 *busy;
    const u8 **sect; // host address of each sector of the row
    const u8 **cur;  // one cursor per column pair

    explicit work_hold(raid5_work_bufs *b)
    {
        FMM_ASSERT(b && b->ncpu);
        // The modulo keeps the index inside the set when a CPU number is not below the count of
        // buffers.
        const u32 first = (u32)smp_processor_id() % b->ncpu;
        for (;;) {
            for (u32 i = 0; i < b->ncpu; i++) {
                u8 *w = b->buf[(first + i) % b->ncpu];
                u32 *bw = reinterpret_cast<u32 *>(w);
                // The exchange returns the old word, so nonzero means another caller holds this
                // buffer. Acquire pairs with the destructor's release, so the next holder sees the
                // previous one finished.
                if (__atomic_exchange_n(bw, 1u, __ATOMIC_ACQUIRE)) continue;
                busy = bw;
                // Rounds down and then adds 16, so the base lies past the busy word even when w is
                // already aligned: 0x1000 and 0x1008 both give 0x1010. The extra 16 bytes in
                // RAID_WORK_BUF_BYTES pay for this.
                u8 *base = reinterpret_cast<u8 *>(((uintptr_t)w & ~(uintptr_t)15) + 16);
                sect = reinterpret_cast<const u8 **>(base + RAID_WORK_SAVE_BYTES);
                cur = sect + NCX_RAID_ROW_SECTORS;
                return;
            }
            // With every buffer taken the search starts over until one is released, so a thread
            // must not take a second hold while it keeps one: with a single buffer it would spin
            // forever.
            cpu_relax();
        }
    }
    ~work_hold() { __atomic_store_n(busy, 0u, __ATOMIC_RELEASE); }
    work_hold(const work_hold &) = delete;
    work_hold &operator=(const work_hold &) = delete;
};

u64 row_bytes(const raid_geometry *geo)
{
    FMM_ASSERT(geo);
    const u64 u = geo->unit, m = geo->cols;
    FMM_ASSERT(u && u % 16 == 0 && m >= 2 && m % 2 == 0 && m / 2 <= RAID_MAX_PAIRS);
    const u64 r = u * m;
    // A power of two lets callers mask an offset with r - 1 to get the position in the row; 8
    // columns of 4096 bytes give 32768.
    FMM_ASSERT((r & (r - 1)) == 0);
    return r;
}

// Host address of `len` bytes at DMA address `a` of the unit's mapping.
u8 *dma_to_host(const iou_dma_map *m, u64 a, u64 len)
{
    // The order matters: each comparison ensures that the next subtraction cannot wrap, and the
    // length is tested against what remains after a, not by a sum that could overflow.
    FMM_ASSERT(m && a >= m->dma && a - m->dma <= m->len && len <= m->len - (a - m->dma));
    return reinterpret_cast<u8 *>(m->host + (a - m->dma));
}

// The XOR of both columns' words over every pair, 128 bytes of each pair
// region per step.
inline void xor_pairs(const u8 **cur, u32 pairs, v128 a[4])
{
    a[0] = a[1] = a[2] = a[3] = v128{0, 0};
    for (u32 j = 0; j < pairs; j++) {
        const u8 *p = cur[j];
        a[0] ^= ld(p) ^ ld(p + 16);
        a[1] ^= ld(p + 32) ^ ld(p + 48);
        a[2] ^= ld(p + 64) ^ ld(p + 80);
        a[3] ^= ld(p + 96) ^ ld(p + 112);
        // The cursors move on in the caller's array, so four calls consume exactly one 512-byte
        // sector per pair; after that they must be reloaded, as the next sector may lie elsewhere.
        cur[j] = p + 128;
    }
}

// Bit i of v (0 past its width).
inline u32 bits_at(u32 v, u32 i, u32 width)
{
    // The guard also avoids a shift by 32 or more, which is undefined.
    return i < 32 ? (v >> i) & ((1u << width) - 1) : 0;
}
} // namespace

raid5_work_bufs *raid_5_init()
{
    if (plat::fault_hit("ftl_raid5")) return nullptr;
    auto *b = static_cast<raid5_work_bufs *>(kzalloc(sizeof(raid5_work_bufs), GFP_KERNEL));
    if (!b) return nullptr;
    const int n = num_online_cpus();
    b->ncpu = n < 1 ? 1 : n > NR_CPUS ? NR_CPUS : (u32)n;
    for (u32 i = 0; i < b->ncpu; i++) {
        b->buf[i] = static_cast<u8 *>(kzalloc(RAID_WORK_BUF_BYTES, GFP_KERNEL));
        if (!b->buf[i]) {
            // Works on a half-built set: the structure came zeroed, so slots not yet filled are
            // null and kfree ignores them.
            raid_5_fini(b);
            return nullptr;
        }
    }
    return b;
}

void raid_5_fini(raid5_work_bufs *b)
{
    if (!b) return;
    for (u32 i = 0; i < NR_CPUS; i++)
        kfree(b->buf[i]);
    kfree(b);
}

u32 tag_iounit_for_dpp_verification(iounit *iou, u32 off, int csum_ok, int whole, int mode,
                                    u32 attr)
{
    if (whole) {
        if (csum_ok) {
            iou->flags |= DPP_VERIFY_ATTR;
            return mode == 1 ? attr & 0xFF : attr;
        }
        iou->flags |= DPP_NO_VERIFY;
        return 0;
    }
    iou->flags |= DPP_VERIFY_BITS;
    const u64 s = off / 512, n = iou->len / 512;
    // The attribute holds eight sectors; the last covered one ends at bit 0.
    FMM_ASSERT(s + n <= 8);
    // Sector 0 owns the highest bit, so the shift brings the last covered sector to bit 0. Offset
    // 1024 and length 1024 give s = 2, n = 2, drop = 4: sectors 2 and 3 move from bits 5 and 4 to
    // bits 1 and 0. Bits of earlier sectors may remain above; the check reads only n sectors.
    const u32 drop = (u32)(8 - n - s);
    if (mode == 1) return ((attr >> 8) & 0xFF) >> drop;
    return (attr >> 16) >> (2 * drop);
}

int check_iounit_for_dpp_errors(const iounit *iou, int mode, u32 expected, u32 found)
{
    if (iou->flags & DPP_NO_VERIFY) return 0;
    if (iou->flags & DPP_VERIFY_ATTR)
        return ((expected ^ found) & (mode == 1 ? 0xFFu : 0xFFFFu)) != 0;
    const u64 n = iou->len / 512;
    const u32 width = mode == 1 ? 1 : 2;
    // 0xFF acts as -1 under the mask. In mode 1, two sectors with expected bits 10 give 255 + 1 +
    // 2 = 258, so the low bit of the found value must be 0.
    u64 sum = 0xFF;
    for (u64 i = 0; i < n && i * width < 32; i++)
        sum += bits_at(expected, (u32)(i * width), width) + 1;
    // Sectors past the attribute's width carry 0 and add 1 each.
    if (n * width > 32) sum += n - 32 / width;
    const u32 mask = mode == 1 ? 1 : 3;
    return (((u32)sum ^ found) & mask) != 0;
}

void raid_fixup_column(u32 unit, u8 *data, const u8 *parity, u32 p, u32 k, u32 pairs)
{
    FMM_ASSERT(k < 2 * pairs);
    FMM_ASSERT(p < 2 && unit % 16 == 0 && aligned16(data) && aligned16(parity));
    const u64 region = 2ull * unit;
    // Column k starts in region k / 2, 16 bytes in when odd: with a unit of 4096, k = 3 starts at
    // 8192 + 16. Its old content is never read, only overwritten.
    u8 *dst = data + (k / 2) * region + (k & 1) * 16;
    for (u64 w = 0; w < unit / 16; w++) {
        v128 acc = ld(parity + (2 * w + p) * 16);
        for (u32 c = 0; c < 2 * pairs; c++)
            if (c != k) acc ^= ld(data + (c / 2) * region + 32 * w + (c & 1) * 16);
        st(dst + 32 * w, acc);
    }
}

void raid_bbr_reconstruct(const raid_geometry *geo, iounit *iou, u32 failed_col)
{
    const u64 r = row_bytes(geo), u2 = 2ull * geo->unit, half = geo->cols / 2;
    FMM_ASSERT(iou->iodesc);
    u8 *b = (iou->flags & IOU_F_CALLER_DMA) && iou->dma_map
                ? dma_to_host(iou->dma_map, iou->iodesc[0].buf, r + 2 * u2)
                : reinterpret_cast<u8 *>(iou->iodesc[0].buf);
    const u64 f = failed_col / 2;
    const u64 h = ((r - 1) & iou->offset) / u2;
    // Pair z has no slot in the buffer's count. With 4 pairs, h = 0 and a length of 3 pairs, z is
    // 3; a failure in pair 2 then finds o = 2 and rebuilds column 4 or 5 of the buffer.
    const u64 z = h == 1 ? 0 : iou->len / u2;
    if (f == z) return;
    u32 o = 0;
    for (u64 i = h; i < f && i < half; i++)
        o += i != z;
    raid_fixup_column(geo->unit, b, b + r + u2, (failed_col & 1) ^ 1, 2 * o + (failed_col & 1),
                      (u32)half - 1);
    if (h == f) memcpy(b + r - u2, b + r, u2);
}

void raid_gen_parity_from_iou(const raid_geometry *geo, const iounit *iou, raid5_work_bufs *bufs,
                              u8 *out, int dma, int mode)
{
    FMM_ASSERT(mode == 0 || mode == 1);
    const u64 r = row_bytes(geo);
    const u32 pairs = geo->cols / 2;
    FMM_ASSERT(iou->len == r);
    // Each pair region is whole sectors, and the row fits the sector table.
    FMM_ASSERT((2ull * geo->unit) % 512 == 0 && r / 512 <= NCX_RAID_ROW_SECTORS);
    if (dma) FMM_ASSERT((iou->flags & IOU_F_CALLER_DMA) && iou->dma_map);
    FMM_ASSERT(aligned16(out) && iou->iodesc);

    work_hold wk(bufs);
    const u32 nsect = (u32)(r / 512), per_pair = 2 * geo->unit / 512;
    u32 n = 0;
    // The loop has no descriptor count to stop at: the list must cover the whole row. The nonzero
    // length asserted below guarantees progress.
    for (const iodesc *d = iou->iodesc; n < nsect; d++) {
        FMM_ASSERT(d->len && d->len % 512 == 0);
        // The last descriptor may reach beyond the row; only the part that fills the table is
        // used.
        const u64 take = d->len < (u64)(nsect - n) * 512 ? d->len : (u64)(nsect - n) * 512;
        const u8 *a = dma ? dma_to_host(iou->dma_map, d->buf, take)
                          : reinterpret_cast<const u8 *>(d->buf);
        FMM_ASSERT(aligned16(a));
        for (u64 o = 0; o < take; o += 512)
            wk.sect[n++] = a + o;
    }

    u8 *o = out;
    for (u32 s = 0; s < per_pair; s++) {
        // Lines up the same sector of every pair: with a unit of 4096 and 8 columns, per_pair is
        // 16 and s = 0 reads sectors 0, 16, 32 and 48.
        for (u32 j = 0; j < pairs; j++)
            wk.cur[j] = wk.sect[s + j * per_pair];
        for (u32 chunk = 0; chunk < 4; chunk++, o += 128) {
            v128 a[4];
            xor_pairs(wk.cur, pairs, a);
            for (u32 q = 0; q < 4; q++) {
                st(o + 32 * q, a[q]);
                // In mode 1 the odd column's words of `out` keep whatever they held.
                if (mode == 0) st(o + 32 * q + 16, a[q]);
            }
        }
    }
}

void raid_55_gen_parity_from_iou(const raid_geometry *geo, const iounit *iou,
                                 raid5_work_bufs *bufs, u8 *out, int dma)
{
    raid_gen_parity_from_iou(geo, iou, bufs, out, dma, 1);
}

void raid_15_gen_parity_from_iou(const raid_geometry *geo, const iounit *iou,
                                 raid5_work_bufs *bufs, u8 *out, int dma)
{
    raid_gen_parity_from_iou(geo, iou, bufs, out, dma, 0);
}

void raid_55_gen_parity(const raid55_parity_table *t, raid5_work_bufs *bufs, u8 *buf,
                        int skip_first)
{
    FMM_ASSERT(t && t->cell && aligned16(buf));
    FMM_ASSERT(t->cell_len % 128 == 0 && t->outs <= t->cells);
    FMM_ASSERT(t->stride_shift < 32 && t->group_shift < 8);
    const u32 first_cells = t->cells - t->outs, spacing = (1u << t->group_shift) - 1;
    work_hold wk(bufs);

    // The second stage reads the `first` areas written here, so a caller that skips this stage
    // must already have those results in the buffer.
    if (!skip_first) {
        for (u32 k = 0; k < first_cells; k++) {
            u8 *dst = buf + t->cell[k].first;
            const u8 *src = buf + t->cell[k].second;
            FMM_ASSERT(aligned16(dst) && aligned16(src));
            FMM_ASSERT(t->srcs <= 1 || (((u64)1 << t->stride_shift) & 15) == 0);
            for (u32 x = 0; x < t->cell_len; x += 128) {
                v128 a[4] = {};
                for (u32 s = 0; s < t->srcs; s++) {
                    const u8 *p = src + ((u64)s << t->stride_shift) + x;
                    for (u32 q = 0; q < 4; q++)
                        a[q] ^= ld(p + 32 * q) ^ ld(p + 32 * q + 16);
                }
                for (u32 q = 0; q < 4; q++)
                    st(dst + x + 32 * q, a[q]);
            }
        }
    }

    for (u32 o = 0; o < t->outs; o++) {
        u8 *dst = buf + t->cell[first_cells + o].first;
        FMM_ASSERT(aligned16(dst));
        for (u32 c = 0; c < t->out_srcs; c++) {
            // Output o reads out_srcs cells from o * spacing: a group_shift of 2 gives spacing 3,
            // so output 1 starts at cell 3. The bound is all cells, so a group may include an
            // earlier output, which the ascending order has then already written.
            FMM_ASSERT(c + o * spacing < t->cells && aligned16(buf + t->cell[c + o * spacing].first));
        }
        for (u32 x = 0; x < t->cell_len; x += 128) {
            v128 a[4] = {};
            for (u32 c = 0; c < t->out_srcs; c++) {
                const u8 *p = buf + t->cell[c + o * spacing].first + x;
                for (u32 q = 0; q < 4; q++)
                    a[q] ^= ld(p + 32 * q);
            }
            for (u32 q = 0; q < 4; q++)
                st(dst + x + 32 * q, a[q]);
        }
    }
}

} // namespace NCX_NS
