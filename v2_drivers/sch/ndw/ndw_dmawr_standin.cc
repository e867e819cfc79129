// What a Non-DW-WR needs of the DW-Write's data path until that lands: the
// buffer choice (device-addressable data in place, else the primary
// mtag's buffer at issue; no pool buffers, no direct mapping), its fill,
// and the full-block packets (each DMA channel's chain starts afresh in
// every batch). It goes when the DW-Write data path lands.
#include <cerrno>
#include <cstring>

#include "hwdef/gen2/ops.h"
#include "plat/uaccess.h"
#include "sch_ndw.h"
#include "sch_nio.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{

// Gives each row of packets its tags: one tag a column, moving on by step a row and to the next
// mtag when the current one is used up. With shift 3, 8 stags, step 4 and mtags 5 and 9, column 2
// gets tags 42, 46, then 74. On the last mtag the offset wraps to 0 and its tags are used again.
struct tag_iter {
    const u16 *mtags;
    u32 pos, last, stags, step, shift, off;
    u32 tag(u32 c) const { return ((u32)mtags[pos] << shift) + off + c; }
    void next_row()
    {
        off += step;
        if (off >= stags) {
            off = 0;
            if (pos < last) pos++;
        }
    }
    void to_last()
    {
        // The closing row uses the first tags of the last mtag, wherever the rows before it
        // stopped.
        pos = last;
        off = 0;
    }
};

// What one column carries from row to row: its next SRAM address and, when its last row comes
// before the request's last one, the data address set aside for its closing packet.
struct fb_entry {
    u32 col, pt;
    u64 flags;
    u32 sram;
    u64 kept;
    bool deferred;
};

// The data: one contiguous buffer, or (device addresses) the iodescs.
struct fb_src {
    const iodesc *iod;
    u64 base, used, in_iod, total_left;
    bool take(u32 len, u64 *bus)
    {
        // Tested before the iodesc is read, because iod may already have stepped past the last one
        // when the total is used up. A refusal consumes nothing.
        if (total_left < len) return false;
        if (!iod) {
            *bus = base + used;
        } else {
            // A packet has a single bus address, so a piece may not span two iodescs.
            if (iod->len - in_iod < len) return false;
            *bus = iod->addr + in_iod;
            in_iod += len;
            if (in_iod == iod->len) {
                iod++;
                in_iod = 0;
            }
        }
        used += len;
        total_left -= len;
        return true;
    }
};

} // namespace

// Builds all packets in a local array, row by row over the columns, and holds back each column's
// last row so that these closing packets, flagged W0_XFER, end the batch. The card gets everything
// in one call at the end; a failure before that freezes the zone and returns -EIO with nothing
// sent.
int issue_full_block_dmawr(sch_mscb_state *m, msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    const u32 ncols = e.ncols ? e.ncols : 1;
    const u32 page = (u32)(e.z->read_block_size / ncols); // a column's share of a row
    const u32 H = zone_rbs_per_wb(e.z);
    const u32 R = dw_dp(r) ? 2 * H : H;
    fb_entry ent[MSC_REQ_MAX_COLS];
    u32 ne = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u8 f = r->ign_flag[c];
        if (f == 3) continue;
        const wr_sram_slot *sl = dw_sram_slot(e.d, c, r->sram_idx[c]);
        ent[ne++] = {c,
                     dw_col_pt(r, c),
                     (f & 1)   ? gw2::W0_SLOT0_OFF
                     : (f & 2) ? gw2::W0_SLOT1_OFF
                               : 0,
                     sl ? sl->addr : 0,
                     0,
                     false};
    }
    fb_src src{};
    if (r->sif & MSC_REQ_SI_FLAG_PCI_SCATTERED)
        src.iod = r->iou ? r->iou->iod : nullptr;
    else
        src.base = r->data_map ? r->data_map->bus : 0;
    // The primary mtag's buffer holds the whole block; data in place holds
    // the iounit.
    if (r->sif & MSC_REQ_SI_FLAG_DEV_ADDR) {
        src.total_left = r->iou ? r->iou->len : r->length;
    } else {
        for (u32 k = 0; k < ne; k++) {
            // Only a column of plane type 3 has rows in both halves of a two-plane block. With H
            // of 4 and a page of 4096, it takes 8 rows or 32768 bytes, half that with one slice
            // off.
            const u32 rows = ent[k].pt == 3 ? R : H;
            src.total_left += (u64)rows * (ent[k].flags ? page / 2 : page);
        }
    }
    tag_iter it = {r->mtags,
                   0,
                   r->num_mtags - 1,
                   e.s->card->stags_per_mtag ? e.s->card->stags_per_mtag : 8,
                   ncols,
                   e.mtag_shift,
                   0};
    // Within a batch each DMA channel keeps its order through the previous
    // tag of its packets.
    u32 ch_last[8] = {}, ch_used = 0;
    constexpr u32 MAX_PK = MSC_REQ_MAX_COLS * 64;
    u64 pk[2 * MAX_PK];
    u32 n = 0;
    // A channel's first packet names no predecessor; later ones name the channel's previous tag,
    // with the dependency set only if the tag differs. Two columns on one channel with tags 40 and
    // 41 give 41 waiting on 40.
    auto emit = [&](const fb_entry &x, u32 tag, u64 bus, u32 len, u64 flags, u32 count) {
        const dumap_col &dc = e.du->col[x.col];
        const u32 ch = dc.msl_in_ctl & 7;
        const bool seen = ch_used & (1u << ch);
        const u32 prev = seen ? ch_last[ch] : 0;
        pk[2 * n] = gw2::dma_write_w0(e.slot_low, tag, count, prev, seen && prev != tag,
                                      flags & gw2::W0_XFER, ch, dc.channel, x.sram) |
                    (flags & ~gw2::W0_XFER);
        pk[2 * n + 1] = gw2::host_w1(bus, len);
        n++;
        ch_used |= 1u << ch;
        ch_last[ch] = tag;
    };
    const u32 step = page >> 1; // a column page lies over the column's two slices
    // Stops one row short, as the loop below sends the last row.
    for (u32 row = 0; row + 1 < R; row++) {
        for (u32 k = 0; k < ne; k++) {
            fb_entry &x = ent[k];
            if (x.pt == 0) {
                sch_freeze_zone(dw_fz(r), "Function %s(%d) Unexpected state %d for plane_type.",
                                "issue_full_block_dmawr", (int)x.col, 0);
                return -EIO;
            }
            // Type 1 has data only in the first H rows, type 2 only in the rows from H on.
            if ((x.pt == 1 && row >= H) || (x.pt == 2 && row < H)) continue;
            const u32 len = x.flags ? page / 2 : page;
            u64 bus = 0;
            if (n >= MAX_PK || !src.take(len, &bus)) {
                sch_freeze_zone(dw_fz(r),
                                "%s():invalid dma address request for %d bytes on col=%d. "
                                "iter:remaining_bytes=%ld, iter:total_remaining_bytes=%d",
                                "issue_full_block_dmawr", (int)len, (int)x.col,
                                (long)(src.iod ? src.iod->len - src.in_iod : src.total_left),
                                (int)src.total_left);
                return -EIO;
            }
            // This is a type 1 column's last row in a two-plane block. Its data address is taken
            // now, to keep the source in step for the columns after it, but the packet waits for
            // the closing loop. With H of 4, row 3 is held until row 7 has its turn. The SRAM
            // address is not advanced, so it still fits the held row.
            if (x.pt == 1 && row == H - 1) {
                x.kept = bus;
                x.deferred = true;
                continue;
            }
            emit(x, it.tag(x.col), bus, len, x.flags, 0);
            x.sram += step;
        }
        it.next_row();
    }
    it.to_last();
    for (u32 k = 0; k < ne; k++) {
        fb_entry &x = ent[k];
        const u32 len = x.flags ? page / 2 : page;
        u64 bus = x.kept;
        // A held column already has its address; taking another would use up data that belongs to
        // a later column.
        if (!x.deferred && (n >= MAX_PK || !src.take(len, &bus))) {
            sch_freeze_zone(dw_fz(r),
                            "%s(): invalid dma address request for %d bytes on col=%d. "
                            "iter:remaining_bytes=%ld, iter:total_remaining_bytes=%d",
                            "issue_full_block_dmawr", (int)len, (int)x.col,
                            (long)(src.iod ? src.iod->len - src.in_iod : src.total_left),
                            (int)src.total_left);
            return -EIO;
        }
        // The first closing packet carries the number of closing packets, one for each column in
        // ent, and the others carry 0.
        emit(x, it.tag(x.col), bus, len, x.flags | gw2::W0_XFER, k ? 0 : ne);
    }
    (void)m;
    // A packet is two 64-bit words, hence 16 bytes each.
    issue_op_to_hw(e.ctl, e.s, pk, n * 16);
    return 0;
}

} // namespace ncxv2
