// The per-operation builders of a nio pass: the pass's data buffer, the
// generator flags its nio and unit flags give, one generator call per unit
// (or per buffer descriptor), and each unit's last command slot. They fill
// the nio's chain; nio_submit_sb submits it.
#include <cstring>

#include "fmm_log.h"
#include "nio.h"
#include "pd_hw_hal.h"
#include "plat/fault.h"
#include "sch_gen.h"

namespace ncxv3
{

namespace
{

// Bytes of one pass: the write block less the page stripes the data
// leaves out.
s64 pass_bytes(const zone_desc *zone)
{
    // The arithmetic is signed so that stripes adding up to more than the write block give a
    // negative size, which the read and write builders test for, instead of a huge unsigned one.
    return (s64)zone->du_wr_page - (s64)zone->ecc_enable * zone->du_rd_page;
}

// Two addresses of the same memory: the CPU copies through host, the generators also take bus. A
// builder must move both by the same amount, or the commands would point at other data than was
// copied.
struct pass_buf {
    u8 *host;
    u64 bus;
};

// A bounce buffer of at least `len` bytes: the pre-reserved one, or one
// of the controller layer's.
int bounce(nio *io, u64 len, pass_buf *b)
{
    port_card *card = io->zone->dev->card;
    // ndm_get_early_io allocated the pre-reserved buffer with du_wr_page bytes, so a longer
    // request cannot be met from it.
    if (io->bounce_buf && io->prereserved && len > io->zone->du_wr_page) return -EINVAL;
    if (!io->bounce_buf) {
        if (plat::fault_hit("nio_bounce")) return -ENOMEM;
        // The nio owns the buffer from here on. Builders return errors without freeing it, because
        // drop_bounce gives it back when a submission fails or the last pass completes.
        io->bounce_buf = pdh_alloc_dma_mem(card, (size_t)len);
        if (!io->bounce_buf) return -ENOMEM;
    }
    b->host = static_cast<u8 *>(io->bounce_buf);
    b->bus = pdh_to_physical(card, io->bounce_buf);
    return 0;
}

// The buffer of a read or non-EWT pass.
int pass_buffer(nio *io, s64 d, pass_buf *b)
{
    // The first unit of the pass decides the buffer for the whole pass, so caller-DMA units and
    // bounced units must not be mixed within one.
    const iounit *u = &io->iounits[io->gen_pos];
    if (!(u->flags & IOU_F_CALLER_DMA)) return bounce(io, (u64)d, b);
    if (!io->dma_buf) return -EINVAL;
    // A pre-reserved buffer stays with the nio until ndm_put_early_io, even when this pass does
    // not use it.
    if (io->bounce_buf && !io->prereserved) {
        pdh_free_dma_mem(io->zone->dev->card, io->bounce_buf);
        io->bounce_buf = nullptr;
    }
    // Every pass starts again at the beginning of the caller's buffer, so a read that needed a
    // second pass would overwrite the data of the first. io_sz is the sum of all unit lengths, set
    // by ndm_submit_io.
    if (io->opcode == NIO_READ) FMM_ASSERT((s64)io->io_sz <= d);
    b->host = reinterpret_cast<u8 *>(io->dma_buf->host);
    b->bus = io->dma_buf->bus;
    return 0;
}

u32 head_next_slot(nio *io)
{
    return sb_scratch(io->sb)->next_slot;
}

// Descriptor k of a unit, or none past the nio's descriptor array.
iodesc *desc_at(nio *io, iounit *u, u32 k)
{
    if (!u->iodesc) return nullptr;
    iodesc *d = u->iodesc + k;
    // nio_alloc places priv directly behind the descriptor array, so priv serves as the array's
    // end. This does not stop a walk from entering the next unit's descriptors; callers bound it
    // by the unit's length.
    if (d < io->iodescs || (void *)(d + 1) > io->priv) return nullptr;
    return d;
}

// Copies the unit's descriptors into dst, at most `len` bytes.
void gather(nio *io, iounit *u, u8 *dst, u64 len)
{
    u64 done = 0;
    for (u32 k = 0; done < len; k++) {
        iodesc *d = desc_at(io, u, k);
        if (!d || !d->len) break;
        // The last descriptor is cut to what is left: for len 4096 and descriptors of 512 and 4096
        // bytes, 512 and then 3584 bytes are copied.
        const u64 n = min_t(u64, d->len, len - done);
        // A descriptor without a buffer still advances done, so the data after it keeps its place.
        if (d->buf) memcpy(dst + done, reinterpret_cast<const void *>(d->buf), n);
        done += n;
    }
}

u32 dw_common_flags(const nio *io)
{
    u32 f = 0;
    if (io->flags & 0x8000) f |= GEN_F_NO_CACHE;
    if (io->flags & 0x100000) f |= GEN_F_META_BLK;
    return f;
}

// The bounce bytes a delayed write needs: each descriptor's running slot.
u64 dw_buffer_bytes(nio *io, bool whole)
{
    u64 n = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        iounit *u = &io->iounits[i];
        u64 used = 0;
        for (u32 k = 0; used < u->len; k++) {
            iodesc *d = desc_at(io, u, k);
            if (!d || !d->len) break;
            // These sizes must match how the builders advance s: nio_gen_qsim_dw packs whole
            // lengths, while nio_gen_dw rounds down to 128 and adds 128, so 100 bytes take 128 and
            // 4096 take 4224.
            n += whole ? d->len : (d->len & ~127ull) + 128;
            used += d->len;
        }
    }
    return max_t(u64, n, io->io_sz);
}

} // namespace

int nio_gen_read(nio *io)
{
    zone_desc *zone = io->zone;
    const s64 d = pass_bytes(zone);
    if (d <= 0) return 0;
    pass_buf b;
    if (int rc = pass_buffer(io, d, &b)) return rc;
    u32 flags = (io->flags & 0x4000) ? 0 : GEN_F_PAIR_COLS;
    if (io->flags & 0x2) flags |= GEN_F_SKIP_BB;
    if (io->flags & 0x8000) flags |= GEN_F_NO_CACHE;
    if (io->flags & 0x200000) flags |= GEN_F_NO_DATA_OUT;
    s64 remaining = d;
    const s32 first = io->gen_pos;
    while (io->gen_pos < io->cnt) {
        iounit *u = &io->iounits[io->gen_pos];
        // The pass buffer holds d bytes: a unit that does not fit waits
        // for the next pass, one that never fits is refused.
        if ((s64)u->len > remaining) {
            // Without this refusal the pass would hold no unit and gen_pos would never move. With
            // d 61440 and two units of 32768, the first leaves 28672, so the second waits and
            // nio_complete_io starts a pass for it.
            if (io->gen_pos == first) return -EINVAL;
            break;
        }
        if (int rc = ndm_gen_cmd_read(zone, b.host, b.bus, io->sb, u->offset, 0, (u32)u->len, flags,
                                      1, 0))
            return rc;
        io->gen_pos++;
        u->cmd_end = head_next_slot(io);
        // Units are packed without gaps, in order, because copy_read_data walks the buffer from
        // its start in that same order.
        if (b.host) b.host += u->len;
        b.bus += u->len;
        remaining -= (s64)u->len;
        if (remaining == 0) break;
    }
    return 0;
}

int nio_gen_write(nio *io)
{
    zone_desc *zone = io->zone;
    const s64 d = pass_bytes(zone);
    if (d <= 0) return 0;
    pass_buf b;
    if (int rc = pass_buffer(io, d, &b)) return rc;
    u8 *base = b.host;
    u32 flags = GEN_F_PAIR_COLS | dw_common_flags(io);
    s64 remaining = d;
    iounit *u0 = &io->iounits[io->gen_pos];
    const u16 *skip = nullptr;
    if (u0->flags & IOU_F_SKIP_SLICES) {
        const u32 m = u0->skip_slice_mask[0];
        // Columns are generated in pairs, so a skipped slice takes its partner with it: 0x0004 and
        // 0x0008 both become 0x000C. The widened mask is stored back in the unit, and widening it
        // again changes nothing.
        u0->skip_slice_mask[0] = (u16)(m | (m >> 1 & 0x5555) | (m << 1 & 0xAAAA));
        flags |= GEN_F_SKIP_MASKS;
        // Each skipped slice removes one column's share of the pass: with 61440 bytes, 8 columns
        // and two bits set, 2 * 7680 go and 46080 remain.
        remaining -= (s64)__builtin_popcount(u0->skip_slice_mask[0]) * (remaining / zone->ncols);
        skip = u0->skip_slice_mask;
    }
    s32 last = io->gen_pos;
    while (io->gen_pos < io->cnt && remaining != 0) {
        iounit *u = &io->iounits[io->gen_pos];
        // Unlike a read, a unit that does not fit is not left for the next pass: unit lengths have
        // to fill each pass exactly, except where the units run out.
        FMM_ASSERT((s64)u->len <= remaining);
        if (!(u->flags & IOU_F_CALLER_DMA) && u->len && u->iodesc && base)
            gather(io, u, b.host, u->len);
        if (int rc = ndm_gen_cmd_noewt_write(zone, b.host, b.bus, io->sb, u->offset, (u32)u->len,
                                             skip, flags))
            return rc;
        last = io->gen_pos++;
        remaining -= (s64)u->len;
        u->cmd_end = head_next_slot(io);
        if (remaining == 0) break;
        if (b.host) b.host += u->len;
        b.bus += u->len;
    }
    // Issued once per pass, after the data of all its units, at the last unit's offset and with
    // the first unit's mask.
    ndm_gen_noewt_be(zone, io->sb, io->iounits[last].offset, skip, flags);
    return 0;
}

int nio_gen_dw(nio *io)
{
    zone_desc *zone = io->zone;
    const u32 page = zone->rps;
    iounit *u0 = &io->iounits[0];
    u32 flags = GEN_F_PAIR_COLS | dw_common_flags(io);
    if (u0->flags & 0x1) flags |= GEN_F_ONE_UNIT;
    pass_buf b = {nullptr, 0};
    // Only the first unit is asked whether data will be written. A later unit with 0x10 set relies
    // on the first having it too, or the assertion on b.host below fails.
    if (u0->flags & 0x10)
        if (int rc = bounce(io, dw_buffer_bytes(io, false), &b)) return rc;
    u64 s = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        iounit *u = &io->iounits[i];
        u64 e = u->offset, used = 0;
        // The body runs before the descriptor is checked, so a unit without descriptors still gets
        // its start or commit commands once.
        for (u32 k = 0;; k++) {
            iodesc *dsc = desc_at(io, u, k);
            if (u->flags & 0x8) {
                if (int rc = ndm_gen_cmd_dwstart(zone, io->sb, e, nullptr, flags)) return rc;
                if (int rc = ndm_gen_cmd_dwstart(zone, io->sb, e + page, nullptr, flags)) return rc;
            }
            if (u->flags & 0x20) {
                ndm_gen_cmd_dwcommit(zone, io->sb, e, nullptr, flags);
                ndm_gen_cmd_dwcommit(zone, io->sb, e + page, nullptr, flags);
            }
            if (u->flags & 0x10) {
                FMM_ASSERT(dsc && dsc->buf && dsc->len >= 64 && b.host);
                const u32 half = (u32)(dsc->len / 2);
                // The offset inside a two-page stripe is halved, and the same half-length data is
                // written to both pages. With page 4096, e 20480 and a 4096-byte descriptor, e2 is
                // 16384 + 2048 = 18432, and 2048 bytes go there and to 22528.
                const u64 e2 = e - e % (2ull * page) + (e % (2ull * page)) / 2;
                memcpy(b.host + s, reinterpret_cast<const void *>(dsc->buf), half);
                if (int rc = ndm_gen_cmd_dwwrite(zone, b.host + s, b.bus + s, io->sb, e2, 0, half,
                                                 flags, 1))
                    return rc;
                if (int rc = ndm_gen_cmd_dwwrite(zone, b.host + s, b.bus + s, io->sb, e2 + page, 0,
                                                 half, flags, 1))
                    return rc;
            }
            if (!dsc || !dsc->len) break;
            s += (dsc->len & ~127ull) + 128;
            e += dsc->len;
            used += dsc->len;
            // Stops at the unit's length, since the next descriptor in the array may belong to the
            // following unit.
            if (used >= u->len) break;
        }
        u->cmd_end = head_next_slot(io);
    }
    return 0;
}

int nio_gen_qsim_dw(nio *io)
{
    zone_desc *zone = io->zone;
    pass_buf b = {nullptr, 0};
    if (io->iounits[0].flags & 0x10)
        if (int rc = bounce(io, dw_buffer_bytes(io, true), &b)) return rc;
    u64 s = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        iounit *u = &io->iounits[i];
        u64 e = u->offset, used = 0;
        for (u32 k = 0;; k++) {
            iodesc *dsc = desc_at(io, u, k);
            if (u->flags & 0x8)
                if (int rc = ndm_gen_cmd_dwstart(zone, io->sb, e, nullptr, 0)) return rc;
            if (u->flags & 0x20) ndm_gen_cmd_dwcommit(zone, io->sb, e, nullptr, 0);
            if (u->flags & 0x10) {
                FMM_ASSERT(dsc && dsc->buf && b.host);
                memcpy(b.host + s, reinterpret_cast<const void *>(dsc->buf), dsc->len);
                // Here each descriptor is written once, at its own offset and full length, without
                // the halving and second page of nio_gen_dw.
                if (int rc = ndm_gen_cmd_dwwrite(zone, b.host + s, b.bus + s, io->sb, e, 0,
                                                 (u32)dsc->len, 0, 1))
                    return rc;
            }
            if (!dsc || !dsc->len) break;
            s += dsc->len;
            e += dsc->len;
            used += dsc->len;
            if (used >= u->len) break;
        }
        u->cmd_end = head_next_slot(io);
    }
    io->gen_pos = io->cnt;
    return 0;
}

int nio_gen_erase(nio *io)
{
    u32 flags = 0;
    if (io->flags & 0x2) flags |= GEN_F_SKIP_BB;
    if (io->flags & 0x20) flags |= GEN_F_SKIP_BB5;
    for (s32 i = 0; i < io->cnt; i++) {
        // Only the unit's offset selects what is erased; len is not read, and check_units does not
        // check erase units.
        ndm_gen_cmd_for_erase(io->zone, io->sb, io->iounits[i].offset, flags);
        io->iounits[i].cmd_end = head_next_slot(io);
    }
    io->gen_pos = io->cnt;
    return 0;
}

int nio_gen_set_alt(nio *io)
{
    // The position of a unit gives its alternate number: the first is set as 1, the second as 2,
    // so the caller's order matters.
    FMM_ASSERT(io->cnt == 2);
    for (s32 i = 0; i < 2; i++) {
        const int rc = ndm_gen_cmd_for_alt_set(io->zone, io->sb, io->iounits[i].offset, i + 1);
        io->iounits[i].cmd_end = head_next_slot(io);
        if (rc) return rc;
    }
    return 0;
}

// Indexed by opcode, so the order must follow the NIO_ values. A null entry makes nio_submit_sb
// return -ENOSYS, and opcodes above NIO_OP_MAX are refused before the lookup.
nio_gen_fn nio_gen_cmd[NIO_OP_MAX + 1] = {
    nio_gen_read,  nio_gen_dw,      nio_gen_qsim_dw, nio_gen_write,
    nullptr,       nio_gen_erase,   nio_gen_set_alt, nullptr,
};

} // namespace ncxv3
