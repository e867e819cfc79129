// DMA-write packets: one per piece of a request's data, naming a host bus
// address, a length, a write-SRAM address and a tag from the request's
// mtags; chained per DMA channel across batches under the queue block's
// chain lock, which is held across the hand-over to the port so that the
// card sees the chains in the order they were linked.
#include <cerrno>

#include "hwdef/gen2/ops.h"
#include "sch_dww.h"
#include "sch_ops.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{

// Builds the DMA-write packets for four shapes of request and hands them to the port. Each issuer
// works out the SRAM geometry and block offsets, walks the request's mtags for tags, and collects
// packets in a batch on its own stack. A column's last packet is put off to the end, where it
// carries W0_XFER, and the first of these closing packets also holds their count. Only after
// batch_ok passes is the batch linked to the channel state shared in the sch_mscb_state and
// issued, so a fault found while building sends nothing.
u32 log2u(u64 v)
{
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

// Walks a request's mtags: a packet for column c gets c + offset + base.
struct tag_iter {
    const u16 *list;
    u32 pos, last, spm, step, shift;
    u16 base, off;
    bool over;
};

// Reads list[0] unconditionally, so the request must hold at least one mtag. An mtag is widened to
// its first tag by the shift: mtag 5 with a shift of 3 gives base 40.
tag_iter iter_of(const dw_env &e, const msc_req *r)
{
    tag_iter t{};
    t.list = r->mtags;
    t.last = r->num_mtags ? r->num_mtags - 1 : 0;
    t.spm = e.s->card->stags_per_mtag ? e.s->card->stags_per_mtag : 8;
    t.step = e.ncols;
    t.shift = e.mtag_shift;
    t.base = (u16)(t.list[0] << t.shift);
    return t;
}
void iter_next_row(tag_iter &t)
{
    // The wrap test is for equality, so the column count must divide the tags per mtag. With 8
    // tags and 4 columns, off goes 0, 4, then back to 0 on the next mtag.
    t.off = (u16)(t.off + t.step);
    if (t.off != t.spm) return;
    t.off = 0;
    if (t.pos == t.last) {
        t.over = true; // the layout wants more rows than its mtags hold
        return;
    }
    t.pos++;
    t.base = (u16)(t.list[t.pos] << t.shift);
}
// Leaves `over` as it stands, so an overrun met on the way is still caught by batch_ok. The
// closing packets take the first row of tags in the last mtag, whatever row the walk had reached.
void iter_to_last(tag_iter &t)
{
    t.pos = t.last;
    t.off = 0;
    t.base = (u16)(t.list[t.last] << t.shift);
}
u32 iter_tag(const tag_iter &t, u32 c)
{
    return (c + t.off + t.base) & gw2::TAG_MASK;
}

// The first packet of a batch on each DMA channel and the batch's tags.
struct dmawr_link {
    // Bit ch is set once the batch has a packet on channel ch; the array entries of a channel mean
    // nothing until then.
    u32 mask;
    u32 first[DMAWR_CHANNELS];
    u16 first_tag[DMAWR_CHANNELS], last_tag[DMAWR_CHANNELS];
};

struct batch {
    u64 pk[DMAWR_MAX_PKTS][2];
    u32 n;
    dmawr_link link;
    bool bad;
};

// The mask works as a modulo only while DMAWR_CHANNELS is a power of two.
u32 dma_channel(const dw_env &e, u32 c)
{
    return e.du->col[c % ZN_MAX_COLS].msl_in_ctl & (DMAWR_CHANNELS - 1);
}

// Appends one packet and links it to the batch's previous one on the same channel. With a null `l`
// the packet stays outside the chains. A full array only sets `bad`, so callers need no check per
// packet and batch_ok settles it.
void prep_pkt(const dw_env &e, batch &b, dmawr_link *l, const tag_iter &it, u32 c, u32 sram,
              u64 bus, u32 len, u64 flags)
{
    if (b.n >= DMAWR_MAX_PKTS) {
        b.bad = true;
        return;
    }
    const u32 t = iter_tag(it, c), ch = dma_channel(e, c);
    u32 prev = 0;
    bool dep = false;
    if (l) {
        if (l->mask & (1u << ch)) {
            prev = l->last_tag[ch];
            // Two neighbours on a channel may share a tag, as when the walk already stood on the
            // first row of the last mtag. No dependency is set then, since the packet would be
            // waiting on its own tag.
            dep = prev != t;
        } else {
            l->mask |= 1u << ch;
            // The first packet on a channel keeps prev 0 and no dependency here; its predecessor
            // belongs to an earlier batch and is known only under the chain lock.
            l->first[ch] = b.n;
            l->first_tag[ch] = (u16)t;
        }
        l->last_tag[ch] = (u16)t;
    }
    const dumap_col &dc = e.du->col[c % ZN_MAX_COLS];
    b.pk[b.n][0] =
        gw2::dma_write_w0(e.slot_low, t, 0, prev, dep, false, ch, dc.channel, sram) | flags;
    b.pk[b.n][1] = gw2::host_w1(bus, len);
    b.n++;
}

// The packets built: a fault found while building stops the card here.
bool batch_ok(const dw_env &e, const msc_req *r, const batch &b, const tag_iter &it)
{
    if (!b.bad && !it.over) return true;
    sch_freeze_zone(dw_fz(r), "DMA-write packets of DU %d beyond the request's mtags",
                    (int)e.d->rec.du);
    return false;
}

// Joins each channel's chain in this batch to the tag that ended the previous batch there, then
// records the batch's own last tag for the next one. Channels without a packet keep their state.
void link_and_issue_dmawr_op_to_hw(dw_env &e, batch &b)
{
    sch_mscb_state *m = e.m;
    spin_lock(&m->dmawr_lock);
    for (u32 ch = 0; ch < DMAWR_CHANNELS; ch++) {
        if (!(b.link.mask & (1u << ch))) continue;
        const u16 last = m->dmawr_last_tag[ch];
        u64 &w0 = b.pk[b.link.first[ch]][0];
        // The OR is enough because prep_pkt left the previous-tag field of a channel's first
        // packet at zero.
        w0 |= (u64)(last & gw2::TAG_MASK) << gw2::W0_PREV_SHIFT;
        // Kind 2 means a DMA write came before, and the packet depends on it unless the tags are
        // equal. Kind 0 sets no dependency, and any other value stops the card with nothing
        // issued.
        const u8 kind = m->dmawr_dep[ch];
        if (kind == 2) {
            if (last != b.link.first_tag[ch]) w0 |= gw2::W0_DEP2;
        } else if (kind != 0) {
            spin_unlock(&m->dmawr_lock);
            sch_freeze_dev(&e.s->frozen, e.s->dbg, "Invalid dep_type %d", (int)kind);
            return;
        }
        m->dmawr_last_tag[ch] = b.link.last_tag[ch];
        m->dmawr_dep[ch] = 2;
    }
    // A packet is two 64-bit words, hence 16 bytes each. Releasing the lock before this call would
    // let another batch that links to these tags reach the port first.
    issue_op_to_hw(e.ctl, e.s, b.pk, b.n * 16);
    spin_unlock(&m->dmawr_lock);
}

// Where the request's block of column c starts in the column's write SRAM.
bool blk_off(const dw_env &e, const msc_req *r, u32 c, u32 *off)
{
    const wr_sram_slot *s = dw_sram_slot(e.d, c, r->sram_idx[c % ZN_MAX_COLS]);
    if (!s) {
        sch_freeze_zone(dw_fz(r), "DW-Write on column %d without a write-SRAM block", (int)c);
        return false;
    }
    *off = s->addr;
    return true;
}

struct sram_geo {
    u32 cp, k, half_rows, rows_mask, eb_shift;
};
// cp is the bytes of one column page. Offsets are later formed by shifting with k, which is exact
// only when cp is a power of two.
sram_geo geo_of(const dw_env &e)
{
    sram_geo g;
    g.cp = (u32)(e.z->read_block_size / (u64)(e.z->mbi > 0 ? e.z->mbi : 1));
    g.k = log2u(g.cp);
    g.half_rows = 1u << e.zi->wb_shift;
    g.rows_mask = g.half_rows - 1;
    g.eb_shift = e.zi->eb_shift;
    return g;
}

// The offset of row p in column c's block: a column page split over the
// column's two slices, so half its byte position.
u32 row_off(const dw_env &e, const sram_geo &g, const msc_req *r, u32 c, u32 p)
{
    const dw_ctx *info = dw_info_of(e.d, (r->sif & MSC_REQ_SI_FLAG_OVERLAP_DW) ? 1 : 0);
    const bool two = ((info->plane_type_colmask >> (2 * (c % ZN_MAX_COLS))) & 3) == 3;
    // Only the row within the write block counts, and a column using both planes keeps the second
    // plane in the upper half. With cp 16384, 16 half rows and eb_shift 8, page 259 is row 3,
    // moved to 19, at offset 19 * 8192 = 155648.
    u32 row = p & g.rows_mask;
    if (two && ((p >> g.eb_shift) & 1)) row += g.half_rows;
    return (row << g.k) >> 1;
}

u64 buf_bus(const msc_req *r)
{
    if (r->data_map) return r->data_map->bus;
    // Scattered device addresses: the first names where the data starts.
    return r->iou && r->iou->iod ? r->iou->iod->addr : 0;
}

// The source of a whole block: contiguous, or the iounit's iodescs.
struct src_iter {
    // `used` counts over the whole source, while `in_iod` is the position inside the current
    // iodesc and matters only for scattered data.
    bool scattered;
    u64 base;
    u64 total, used;
    const iodesc *iod;
    u64 in_iod;
};
// Takes the next `len` bytes in order and gives their bus address. A piece must fit in the current
// iodesc as well as in the total, because one packet names a single address and cannot span two
// iodescs.
bool src_take(const msc_req *r, src_iter &s, u32 len, u32 c, bool final, u64 *bus)
{
    const u64 left = s.total - s.used;
    const u64 in = s.scattered ? (s.iod ? s.iod->len - s.in_iod : 0) : left;
    if (left < len || in < len) {
        sch_freeze_zone(dw_fz(r),
                        final ? "%s(): invalid dma address request for %d bytes on col=%d. "
                                "iter:remaining_bytes=%ld, iter:total_remaining_bytes=%d"
                              : "%s():invalid dma address request for %d bytes on col=%d. "
                                "iter:remaining_bytes=%ld, iter:total_remaining_bytes=%d",
                        "issue_full_block_dmawr", (int)len, (int)c, (long)in, (int)left);
        return false;
    }
    if (s.scattered) {
        *bus = s.iod->addr + s.in_iod;
        s.in_iod += len;
        if (s.in_iod == s.iod->len) {
            s.iod++;
            s.in_iod = 0;
        }
    } else {
        *bus = s.base + s.used;
    }
    s.used += len;
    return true;
}

} // namespace

// Writes a request and its partner, which share one column, as two packets in one batch. Both go
// to the SRAM block looked up through `r`.
void issue_one_col_dm_dmawr(dw_env &e, msc_req *r)
{
    const sram_geo g = geo_of(e);
    msc_req *p = r->partner;
    const u32 c = r->cols[0] % ZN_MAX_COLS;
    u32 blk;
    if (!blk_off(e, r, c, &blk)) return;
    batch b{};
    tag_iter it = iter_of(e, r);
    const u32 s1 =
        blk + ((r->phys_loc.rboff & (g.cp - 1)) >> 1) + row_off(e, g, r, c, r->phys_loc.RBN);
    prep_pkt(e, b, &b.link, it, c, s1, buf_bus(r), r->length, 0);
    // The walk is stepped only to check that the mtags have room for a second row; the tag itself
    // then comes from the last mtag.
    iter_next_row(it);
    iter_to_last(it);
    const u32 s2 =
        blk + ((p->phys_loc.rboff & (g.cp - 1)) >> 1) + row_off(e, g, r, c, p->phys_loc.RBN);
    // With device addresses the partner has its own buffer. Otherwise its data follows straight
    // after the first request's.
    const u64 bus2 = (r->sif & MSC_REQ_SI_FLAG_DEV_ADDR) ? buf_bus(p) : buf_bus(r) + r->length;
    prep_pkt(e, b, &b.link, it, c, s2, bus2, p->length,
             gw2::W0_XFER | (1ull << gw2::W0_COUNT_SHIFT));
    if (batch_ok(e, r, b, it)) link_and_issue_dmawr_op_to_hw(e, b);
}

// Sends a block row by row, and within a row column by column, which is also the order in which
// the source is consumed. The loop stops one row short so that each column's last piece goes out
// in the closing pass.
void issue_full_block_dmawr(dw_env &e, msc_req *r)
{
    const sram_geo g = geo_of(e);
    struct entry {
        u32 col;
        u64 flags;
        u32 pt;
        u32 sram;
        bool deferred;
        u64 kept_bus;
    } ent[MSC_REQ_MAX_COLS];
    u32 ne = 0;
    for (u32 i = 0; i < r->num_cols && i < MSC_REQ_MAX_COLS; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u8 ig = r->ign_flag[c];
        // Both bits set means that the column takes no data at all. A single bit turns one slot
        // off, and the column then takes half a page per row.
        if (ig == 3) continue;
        entry &x = ent[ne];
        x.col = c;
        x.flags = (ig & 1) ? gw2::W0_SLOT0_OFF : (ig & 2) ? gw2::W0_SLOT1_OFF : 0;
        x.pt = dw_col_pt(r, c);
        if (!blk_off(e, r, c, &x.sram)) return;
        x.deferred = false;
        x.kept_bus = 0;
        ne++;
    }
    src_iter src{};
    src.scattered = (r->zio && (r->zio->io.flags & NIO_F_PCI_SCATTERED));
    src.base = buf_bus(r);
    // Staged data fills the block, its reserved part zeroes; data in
    // place holds the iounit, and falls short only if mis-submitted.
    src.total = !(r->sif & MSC_REQ_SI_FLAG_DEV_ADDR) ? dmawr_full_block_bytes(e, r)
                : r->iou                             ? r->iou->len
                                                     : r->length;
    src.iod = r->iou ? r->iou->iod : nullptr;
    // In a dual-plane write, rows below H belong to plane type 1 and rows from H to type 2, while
    // other nonzero types take both. With H = 4, type 1 sends rows 0 to 3 and type 2 rows 4 to 7.
    const u32 H = g.half_rows, R = dw_dp(r) ? 2 * H : H;
    batch b{};
    tag_iter it = iter_of(e, r);
    for (u32 row = 0; row + 1 < R; row++) {
        for (u32 j = 0; j < ne; j++) {
            entry &x = ent[j];
            if (x.pt == 1 && row >= H) continue;
            if (x.pt == 2 && row < H) continue;
            if (x.pt == 0) {
                sch_freeze_zone(dw_fz(r), "Function %s(%d) Unexpected state %d for plane_type.",
                                "issue_full_block_dmawr", __LINE__, 0);
                return;
            }
            const u32 len = x.flags ? g.cp / 2 : g.cp;
            u64 bus;
            if (!src_take(r, src, len, x.col, false, &bus)) return;
            // This is a type 1 column's last piece, reached halfway through a dual-plane write.
            // Its address is taken now to keep the source in step, but its packet waits for the
            // closing pass.
            if (x.pt == 1 && row == H - 1) {
                x.deferred = true;
                x.kept_bus = bus;
                continue;
            }
            prep_pkt(e, b, &b.link, it, x.col, x.sram, bus, len, x.flags);
            // The SRAM offset moves by half a page per row even for a half-length packet, matching
            // the split over two slices in row_off.
            x.sram += g.cp >> 1;
        }
        iter_next_row(it);
    }
    iter_to_last(it);
    for (u32 j = 0; j < ne; j++) {
        entry &x = ent[j];
        const u32 len = x.flags ? g.cp / 2 : g.cp;
        u64 bus = x.kept_bus;
        // A deferred column already holds its address; taking again would consume data that
        // belongs to the columns after it.
        if (!x.deferred && !src_take(r, src, len, x.col, true, &bus)) return;
        const u64 f = x.flags | gw2::W0_XFER | (j ? 0 : (u64)ne << gw2::W0_COUNT_SHIFT);
        prep_pkt(e, b, &b.link, it, x.col, x.sram, bus, len, f);
    }
    if (batch_ok(e, r, b, it)) link_and_issue_dmawr_op_to_hw(e, b);
}

// Sends the sub-requests gathered in one zio, one per column and pass. With counts of 3 and 1,
// passes 0 and 1 send column 0's first two; column 1's only one and column 0's third are kept,
// then closed with a count of 2.
void issue_usb_aggr_dmawr(dw_env &e, msc_req *r)
{
    const sram_geo g = geo_of(e);
    zio *z = r->zio;
    if (!z) return;
    u32 M = 0;
    for (u32 c = 0; c < e.ncols; c++)
        if (z->aggr_per_col[c] > M) M = z->aggr_per_col[c];
    if (M > ZIO_AGGR_SLOTS) M = ZIO_AGGR_SLOTS;
    // Each column's last sub-request, sent in column order at the end.
    struct kept {
        bool has;
        u32 sram, len;
        u64 bus;
    } k[ZIO_AGGR_COLS] = {};
    u32 nk = 0;
    batch b{};
    tag_iter it = iter_of(e, r);
    for (u32 pass = 0; pass < M; pass++) {
        for (u32 c = 0; c < e.ncols; c++) {
            if (z->aggr_per_col[c] <= pass) continue;
            msc_req *s = zio_req(z, z->aggr_idx[pass][c]);
            u32 blk;
            if (!blk_off(e, r, c, &blk)) return;
            const u32 sram = blk + s->first_col_off_scaled + row_off(e, g, r, c, s->phys_loc.RBN);
            if (pass + 1 == z->aggr_per_col[c]) {
                k[c % ZIO_AGGR_COLS] = {true, sram, s->length, buf_bus(s)};
                nk++;
                continue;
            }
            prep_pkt(e, b, &b.link, it, c, sram, buf_bus(s), s->length, 0);
        }
        // No step follows the last pass, since it could run past the last mtag and be taken for an
        // overrun.
        if (pass + 1 < M) iter_next_row(it);
    }
    iter_to_last(it);
    for (u32 c = 0, j = 0; c < ZIO_AGGR_COLS; c++) {
        if (!k[c].has) continue;
        prep_pkt(e, b, &b.link, it, c, k[c].sram, k[c].bus, k[c].len,
                 gw2::W0_XFER | (j++ ? 0 : (u64)nk << gw2::W0_COUNT_SHIFT));
    }
    if (batch_ok(e, r, b, it)) link_and_issue_dmawr_op_to_hw(e, b);
}

// Sends one packet per column, each a closing one with a tag from the last mtag. High-priority
// requests may bypass the channel chains, up to a limit per controller.
void issue_sub_block_dmawr(dw_env &e, msc_req *r)
{
    const sram_geo g = geo_of(e);
    tag_iter it = iter_of(e, r);
    iter_to_last(it);
    bool hipri = false;
    if (r->zio && (r->zio->io.flags & NIO_F_HIPRI)) {
        const u32 k = e.m->rec.ctrlr % ZN_MAX_CTRLRS;
        // Counting first and undoing on refusal keeps concurrent callers from all passing a
        // separate check. The flag set on success marks the request as holding one of the counts.
        if (e.s->dmawr_hipri[k].fetch_add(1, std::memory_order_acq_rel) + 1 > DMAWR_HIPRI_MAX) {
            e.s->dmawr_hipri[k].fetch_sub(1, std::memory_order_acq_rel);
            e.s->dmawr_hipri_refused[k].fetch_add(1, std::memory_order_relaxed);
        } else {
            r->sif |= MSC_REQ_SI_FLAG_HIPRI_SUB;
            hipri = true;
        }
    }
    batch b{};
    dmawr_link *l = hipri ? nullptr : &b.link;
    const u64 bus = buf_bus(r);
    u32 placed = 0;
    const u32 n = r->num_cols;
    for (u32 j = 0; j < n; j++) {
        const u32 c = r->cols[j] % ZN_MAX_COLS;
        u32 blk;
        if (!blk_off(e, r, c, &blk)) return;
        u32 sram = blk + row_off(e, g, r, c, r->phys_loc.RBN);
        // For a column in this mask the data lies one row further on, which is half a page in
        // SRAM.
        if ((r->next_rb_mask >> c) & 1) sram += g.cp >> 1;
        u32 len;
        u64 f = gw2::W0_XFER;
        if (j == 0) {
            // Pages of 16384, a first offset of 4096, three columns and a last length of 8192 give
            // lengths 12288, 16384 and 8192, at bus offsets 0, 12288 and 28672.
            len = n == 1 ? r->length : g.cp - r->first_col_off;
            f |= (u64)n << gw2::W0_COUNT_SHIFT;
            sram += r->first_col_off_scaled;
        } else {
            len = j + 1 == n ? r->last_col_len : g.cp;
        }
        prep_pkt(e, b, l, it, c, sram, bus + placed, len, f);
        placed += len;
    }
    if (!batch_ok(e, r, b, it)) return;
    // Packets built without links neither read nor change the chain state, so this path needs no
    // chain lock.
    if (hipri)
        issue_op_to_hw(e.ctl, e.s, b.pk, b.n * 16);
    else
        link_and_issue_dmawr_op_to_hw(e, b);
}

} // namespace ncxv2
