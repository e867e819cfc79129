// The issue of reads (sch_rq.h): the prepare function, the two common
// shapes built inline, and the general path that serves columns from NAND,
// from the write SRAM of an open delayed write or from host memory.
#include <cerrno>
#include <cstring>

#include "plat/dma.h"

#include "fmm_log.h"

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "ndm_mgmt_v2.h"
#include "sch_dw.h"
#include "op_queue.h"
#include "port_card.h"
#include "sch_ops.h"
#include "sch_nio.h"
#include "sch_rq.h"
#include "wlc_ctx.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{
// The position of the highest set bit, so 4096 gives 12. Zero is answered separately because
// __builtin_clzll is undefined for it. A size that is not a power of two is rounded down, so
// shifts made from the result suit power-of-two sizes only.
u32 log2u(u64 v)
{
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

// What one read needs of its zone, queue block and DU.
struct rd_ctx {
    sch_dev_state *s;
    sch_mscb_state *m;
    sch_mdb_state *d;
    sch_zone *z;
    sch_zone_info *zi;
    const dumap_du *du;
    port_controller *ctl;
    u32 ncols, col_size, col_shift;
    // A command tag is the mtag shifted left by mtag_shift plus a stag below stags. With 8 stags
    // the shift is 3, and mtag 5 owns the tags 40 to 47.
    u32 mtag_shift, stags;
    bool slot_low;
    u32 P; // the controller's read-command word
};

// Collects what the issue helpers need from the request's links. It returns false, with the
// context only partly filled, when the device, mscb or DU is absent, so the result must be tested
// before c is used.
bool rd_ctx_of(msc_req *r, rd_ctx *c)
{
    c->s = rq_dev(r);
    c->m = rq_mscb(r);
    c->d = rq_mdb(r);
    if (!c->s || !c->m || !c->d) return false;
    c->z = c->s->zones[c->m->rec.zone];
    c->zi = &c->s->zinfo[c->m->rec.zone];
    c->du = &c->z->map->du[c->d->rec.du];
    c->ctl = c->s->card->ctl[c->m->rec.ctrlr].handle;
    c->ncols = (u32)c->z->mbi;
    // The divisor falls back to 1 so that a zone without columns does not cause a division by
    // zero.
    c->col_size = (u32)(c->z->read_block_size / (c->ncols ? c->ncols : 1));
    c->col_shift = log2u(c->col_size);
    c->stags = c->s->card->stags_per_mtag ? c->s->card->stags_per_mtag : 8;
    c->mtag_shift = log2u(c->stags);
    port_card *pc = r->zone->dev ? r->zone->dev->card : nullptr;
    c->slot_low = pc ? pc->regs.current_family != 0 : true;
    c->P = c->ctl ? gw2::cmd_word(c->slot_low, imem_get_instr_offset(c->ctl, gw2::INSTR_READ)) : 0;
    return true;
}

const frozen_zone *fz(const msc_req *r)
{
    return r->zone ? zd_frozen(r->zone) : nullptr;
}

mtag_record *mrec(rd_ctx &c, u16 mtag)
{
    return &c.s->mtags[c.m->rec.ctrlr][mtag];
}

// The last entry is the tag that was taken first, and its record holds the list itself, as
// take_mtags arranges. The statistics and the bounce buffer hang on this tag. The request must
// already have its mtags.
u16 last_mtag(const msc_req *r)
{
    return r->mtags[r->num_mtags - 1];
}

// The dependency bits of the next command on a column.
u64 dep_bits(msc_req *r, sch_mscb_state *m, u32 col, u32 tag)
{
    // The dependency follows from what the previous command on this column left behind: 0 asks for
    // none, 1 and 2 choose the bit to set. Other values freeze the zone, since the order of the
    // column's commands could no longer be told.
    const u8 t = m->dep_type[col];
    if (t > 2) {
        sch_freeze_zone(fz(r), "Invalid dep_type %d\n", (int)t);
        return 0;
    }
    // A command that carries the same tag as the previous one does not wait for itself.
    if (tag == m->last_tag[col] || t == 0) return 0;
    return t == 2 ? gw2::W0_DEP2 : gw2::W0_DEP1;
}

u32 addr_of(rd_ctx &c, u32 col, u32 rb)
{
    // The subchannel occupies the top two bits of the flash address and the read block the rest.
    // With the fallback width of 26, subchannel 1 sets bit 24, so the block number must stay below
    // 1 << 24 to keep clear of it.
    const dumap_col &dc = c.du->col[col];
    const u32 shift =
        c.ctl && c.ctl->ms_lba_bits[dc.msl_in_ctl] ? c.ctl->ms_lba_bits[dc.msl_in_ctl] : 26;
    return ((dc.subchannel & 3) << (shift - 2)) | rb;
}

// The column's read SRAM byte offset: the bank the toggle names when
// reads overlap front and back end (flipped by a front-end use).
u64 rd_sram(rd_ctx &c, u32 col, bool flip)
{
    sch_du_blk *b = &c.d->blk;
    if (!b->rd_double) return b->rd_sram[col][0];
    // The back-end command asks without a flip and the front-end command of the same read asks
    // with one. Both therefore see the same bank, and the next read gets the other. Calling them
    // in the opposite order would pair a transfer with the wrong bank.
    const u64 a = b->rd_sram[col][b->rd_bank[col]];
    if (flip) b->rd_bank[col] ^= 1;
    return a;
}

// The buffer is counted in entries, and an entry is two 64-bit words. n is the next free entry and
// cap the limit, which callers get by dividing the byte length by 16.
struct entry_buf {
    u64 *w;
    u32 n, cap;
};
bool put(entry_buf &e, u64 w0, u64 w1)
{
    if (e.n >= e.cap) return false;
    e.w[2 * e.n] = w0;
    e.w[2 * e.n + 1] = w1;
    e.n++;
    return true;
}

// Adds the command that brings one column from flash into read SRAM. It also records itself as the
// column's latest command, so the next one on that column can depend on it.
void be_entry(rd_ctx &c, msc_req *r, entry_buf &e, u32 col, u32 rb, u8 ign, u64 mark)
{
    const dumap_col &dc = c.du->col[col];
    const u32 tag = ((u32)r->mtags[0] << c.mtag_shift) + col;
    u64 w0 = gw2::be_read_w0(tag, c.m->last_tag[col], dep_bits(r, c.m, col, tag), dc.msl_in_ctl,
                             dc.channel, dc.subchannel) |
             mark;
    // A mask of 1 turns off slot 0 and a mask of 2 slot 1. A column with both planes skipped is
    // left out by the callers and does not come here.
    if (ign == 1) w0 |= gw2::W0_SLOT0_OFF;
    if (ign == 2) w0 |= gw2::W0_SLOT1_OFF;
    const u32 S = zone_sram_page(c.s->card, (u32)rd_sram(c, col, false));
    put(e, w0, gw2::w1_nand(c.slot_low, c.P, addr_of(c, col, rb), S));
    // Updated only after the command word is built, because that word names the column's previous
    // tag.
    c.m->last_tag[col] = tag;
    c.m->dep_type[col] = 1;
    c.m->last_op = r->op;
    // What reaches the flash: the column's read and its share of the block.
    dev_instance *dev = r->zone ? r->zone->dev : nullptr;
    diags_count_col(dev, c.d->rec.global, col, r->op);
    diags_count_zone_bytes(dev, c.z->zone_index, NDM_ZSTAT_FLASH_RD, c.col_size);
}

// The front-end stag of column `col`: base ncols in the first mtag when the
// request has one, else 0 in the last listed one.
u32 fe_tag(rd_ctx &c, msc_req *r, u32 col)
{
    // Back-end tags take the stags from 0 up to the column count in the first mtag. With 4
    // columns, 8 stags and the single mtag 5, column 1 reads under tag 41 and is sent to the host
    // under 40 + 4 + 1 = 45.
    if (r->num_mtags <= 1 && c.ncols < c.stags)
        return ((u32)r->mtags[0] << c.mtag_shift) + c.ncols + col;
    return ((u32)last_mtag(r) << c.mtag_shift) + col;
}

// Adds the command that moves one column from SRAM to host memory. Following be_entry on the same
// column, it picks up that command's tag as its dependency, so the transfer waits for the flash
// read. count is the number of such commands in the request, given on the first one and 0 on the
// rest.
void fe_entry(rd_ctx &c, msc_req *r, entry_buf &e, u32 col, u32 count, u64 sram, u32 len,
              u64 host_off, u8 ign, u64 mark)
{
    const dumap_col &dc = c.du->col[col];
    const u32 tag = fe_tag(c, r, col);
    u64 w0 = gw2::fe_read_w0(c.slot_low, tag, count, c.m->last_tag[col], dep_bits(r, c.m, col, tag),
                             dc.msl_in_ctl, dc.channel, (u32)sram) |
             mark;
    if (ign == 1) w0 |= gw2::W0_SLOT0_OFF;
    if (ign == 2) w0 |= gw2::W0_SLOT1_OFF;
    // The length is stored in units of 64 bytes, so a 4096-byte column gives 64. The host address
    // is the buffer's bus address plus the column's offset, cut to the field's width.
    const u64 w1 =
        ((u64)(len >> 6) << gw2::W1_LEN_SHIFT) | ((r->data_map->bus + host_off) & gw2::W1_HOST);
    put(e, w0, w1);
    c.m->last_tag[col] = tag;
    // Decides which dependency bit the column's next command will carry: the second kind when
    // reads overlap on two SRAM banks, the first kind otherwise.
    c.m->dep_type[col] = c.d->blk.rd_double ? 2 : 1;
    c.m->last_op = 0;
}

void issue_entries(rd_ctx &c, entry_buf &e)
{
    issue_op_to_hw(c.ctl, c.s, e.w, e.n * 16);
}

// ---- tags

tagpool *pool_of(sch_mscb_state *m, u16 t)
{
    // A tag's number alone tells its pool, as each pool owns a contiguous range from base up to,
    // but not including, base + count.
    for (tagpool *p : {&m->rd.pool, &m->usr_rd.pool})
        if (t >= p->base && t < p->base + p->count) return p;
    return nullptr;
}

int take_from(rd_ctx &c, msc_req *r, tagpool *p, u16 *got)
{
    // count is the pool's size, so a request above it could wait forever. That is treated as a
    // broken setup and freezes the zone, unlike a pool that is merely empty at the moment.
    if (p->count < r->num_mtags) {
        sch_freeze_zone(fz(r), "Requested mtags %d are more than available FE write mtags %d\n",
                        (int)r->num_mtags, (int)p->count);
        return -ENOMEM;
    }
    for (u32 i = 0; i < r->num_mtags; i++) {
        const int t = tagpool_take(p);
        if (t < 0 || t == 0xFFFF) {
            // Returns the tags taken so far, so a failed attempt leaves the pool as it was and
            // does not sit on tags other reads could use.
            for (u32 k = 0; k < i; k++)
                tagpool_put(p, got[k]);
            return -ENOMEM;
        }
        got[i] = (u16)t;
    }
    (void)c;
    return 0;
}

// Sends each tag back to the pool its number belongs to, since a read admitted with second may
// hold tags of the usr_rd pool.
void give_back(sch_mscb_state *m, msc_req *r)
{
    for (u32 i = 0; i < r->num_mtags; i++)
        if (tagpool *p = pool_of(m, r->mtags[i])) tagpool_put(p, r->mtags[i]);
}

int take_mtags(rd_ctx &c, msc_req *r, int second)
{
    u16 got[8];
    // Keeps the count between 1 and 8: got has eight places, and last_mtag needs at least one
    // entry.
    if (!r->num_mtags || r->num_mtags > 8) r->num_mtags = r->num_mtags ? 8 : 1;
    int rc = take_from(c, r, &c.m->rd.pool, got);
    // The second pool is tried only if the caller allows it, and then for the full set, so a
    // request does not mix tags of both pools.
    if (rc && second) rc = take_from(c, r, &c.m->usr_rd.pool, got);
    if (rc) return -ENOMEM;
    // The list lives in the first tag's record, which it names last.
    mtag_record *first = mrec(c, got[0]);
    // Tags taken as 4, 7, 9 are listed as 7, 9, 4. With the owning tag at the end, last_mtag leads
    // back to the record that stores the list.
    for (u32 i = 1; i < r->num_mtags; i++)
        first->list[i - 1] = got[i];
    first->list[r->num_mtags - 1] = got[0];
    r->mtags = first->list;
    for (u32 i = 0; i < r->num_mtags; i++) {
        mtag_record *rec = mrec(c, r->mtags[i]);
        rec->owner_req = r;
        rec->err_bitmap = rec->nostat_stag_mask = rec->fep_pend_stag_mask = 0;
    }
    mtag_record *last = mrec(c, last_mtag(r));
    // Each use of a tag raises ctr0_exp here, and its end raises ctr0_got. Unequal counts on a
    // newly taken tag mean its previous use has not ended, so two requests would share it.
    if (last->stats.ctr0_exp != last->stats.ctr0_got) {
        sch_freeze_zone(fz(r),
                        "Double mtag allocation on mtag=0x%x(stats exp=0x%llx Got=0x%llx).\n",
                        (unsigned)last_mtag(r), (unsigned long long)last->stats.ctr0_exp,
                        (unsigned long long)last->stats.ctr0_got);
        return -EINVAL;
    }
    last->stats.ctr0_exp++;
    if (!(r->sif & MSC_REQ_SI_FLAG_DEV_ADDR)) {
        // Through the last mtag's bounce buffer.
        dbuf_tagpool *dp = pool_of(c.m, last_mtag(r)) == &c.m->rd.pool ? &c.m->rd : &c.m->usr_rd;
        // A pool's buffers are numbered like its tags, so the tag's distance from base selects the
        // buffer. The pool must be the one the tag came from.
        const dbuf_buf &b = dp->bufs[last_mtag(r) - dp->pool.base];
        r->dma_map.cpu = (u64)(uintptr_t)b.host;
        r->dma_map.bus = b.dma;
        r->data_map = &r->dma_map;
    }
    return 0;
}

// ---- host-memory columns

u32 rb_in_wb_mask(rd_ctx &c)
{
    return (1u << c.zi->wb_shift) - 1;
}

bool rd_eb_stabilized_past(rd_ctx &c, msc_req *r)
{
    // Applies only when the nio asks for the check. The array holds a write block per erase block,
    // with -1 for no limit. With a value of 12, write block 11 is still read, while 12 and above
    // are reported as erased.
    if (!c.m->stabilized_wb || !r->zio || !(r->zio->io.flags & NIO_F_STAB_CHECK)) return false;
    const u32 eb = r->phys_loc.RBN >> c.zi->eb_shift;
    if (eb >= c.m->wro.num_ebs) return false;
    const s32 st = c.m->stabilized_wb[eb];
    return st != -1 && (s32)get_wb_in_eb(c.zi, r) >= st;
}

// A record served from write SRAM whose DW has closed, its blocks no longer
// held for readers: the next write may take (or has taken) the blocks.
// Under the rdbdw lock.
bool sram_released(const sch_mdb_state *d, u32 col)
{
    const rdbdw_col &rc = d->rdb_col[col];
    // A sub-block-index pair's record: its blocks are the failed DW's.
    if (rc.flags & RDBDW_F_NO_SRAM) return true;
    // An overlap DW's record stands while the DU's own states read idle.
    // Past its commit's early completion the DW's blocks are no longer its.
    if (!(rc.flags & RDBDW_F_SRAM_LEFT) &&
        (__atomic_load_n(&d->blk.dw_state[col], __ATOMIC_ACQUIRE) != MSCB_DW_IDLE ||
         READ_ONCE(d->rec.overlap_dw_active)))
        return false;
    for (u32 b = 0; b < rc.cur_sram_blks; b++) {
        // The slot number wraps at 256: an index of 250 with a base of 10 gives slot 4 for the
        // first block. Slots beyond the table are passed over, and a single held block is enough
        // to call the record still in use.
        const u32 slot = (rc.cur_sram + d->blk.sram_base[col] + b) % 256;
        if (slot >= WR_SRAM_SLOTS || !d->blk.sram_tbl) continue;
        const wr_sram_slot &w =
            d->blk.sram_tbl[wr_sram_index(d->blk.db[col], d->blk.chan[col], slot)];
        if (w.state == WR_SRAM_HELD) return false;
    }
    return true;
}

} // namespace

u64 ndm_dma_to_cpuaddr(const pci_map *m, u64 bus, u64 len)
{
    // The end is tested by subtraction, because bus + len could wrap around. In a mapping of
    // 0x1000 bytes, offset 0xF00 with length 0x200 fails, as 0xF00 exceeds 0x1000 - 0x200. A
    // result of 0 means no CPU address.
    if (!m || !m->host || bus < m->dma || len > m->size || bus - m->dma > m->size - len) return 0;
    return bus - m->dma + (u64)(uintptr_t)m->host;
}

namespace
{
// A request on a registered buffer: its bus address is the iodesc's, the
// CPU address the same place in the buffer's mapping. An iodesc outside the
// mapping gets no CPU address, so nothing is copied for it.
void rd_map_registered(msc_req *r, const nio *io)
{
    const iounit *iou = r->iou;
    const pci_map *m = io && (io->flags & NIO_F_USE_IOU_DMA_BUF) ? iou->dma_map
                       : io                                      ? io->dma_map
                                                                 : nullptr;
    r->dma_map = {};
    // Without an iodesc the map stays cleared, with neither a bus nor a CPU address.
    if (!iou->iod) return;
    r->dma_map.bus = iou->iod->addr;
    r->dma_map.cpu = ndm_dma_to_cpuaddr(m, iou->iod->addr, r->length);
    if (m) {
        r->dma_map.head_room = m->slack;
        r->dma_map.head_off = m->offset;
    }
}
} // namespace

// Settles where the data goes and which columns are read, before any lock or mtag is taken. The
// target is a registered buffer, a buffer mapped here, or neither; in the last case
// MSC_REQ_SI_FLAG_DEV_ADDR stays clear and take_mtags supplies a bounce buffer.
void prep_nolock_for_rd(msc_req *r)
{
    rd_ctx c;
    if (!rd_ctx_of(r, &c)) return;
    const nio *io = r->zio ? &r->zio->io : nullptr;
    const u32 nf = io ? io->flags : 0;
    iounit *iou = r->iou;
    r->data_map = &r->dma_map;
    r->dma_map = {};
    if (iou && (iou->flags & IOU_F_PCI_MAPPED)) {
        // The descriptor names a bus address of a registered buffer.
        r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR;
        if (nf & NIO_F_PCI_SCATTERED) {
            r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_PCI_SCATTERED;
        } else {
            rd_map_registered(r, io);
            // A dependent pair outside aggregation is mapped together, so the partner has its
            // addresses ready as well.
            if ((iou->flags & IOU_F_DEP) && !(r->sif & MSC_REQ_SI_FLAG_AGGR) && r->partner &&
                r->partner->iou) {
                r->partner->data_map = &r->partner->dma_map;
                rd_map_registered(r->partner, io);
            }
        }
    } else if ((c.s->copy_mode & 1) && !(nf & NIO_F_NO_DIRECT_MAP) && iou && iou->iod &&
               r->length <= iou->iod->len &&
               !((r->op == MSC_REQ_OP_DW_WRITE || r->op == MSC_REQ_OP_NONEWT_WR) &&
                 (iou->flags & IOU_F_DEP) && !(r->sif & MSC_REQ_SI_FLAG_AGGR))) {
        void *cpu = (void *)(uintptr_t)iou->iod->addr;
        const dma_addr_t a = dma_map_single(&c.s->pdev->dev, cpu, r->length, DMA_FROM_DEVICE);
        // A failed mapping is no error for the read: the flags stay clear and the bounce buffer is
        // used. MSC_REQ_SI_FLAG_MAPPED is set only for a mapping made here, which sets it apart
        // from a registered buffer.
        if (!dma_mapping_error(&c.s->pdev->dev, a)) {
            r->dma_map.cpu = (u64)(uintptr_t)cpu;
            r->dma_map.bus = a;
            r->sif |= MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_MAPPED;
        }
    }
    // Columns.
    const u32 off = r->phys_loc.rboff, len = r->length;
    r->next_rb_mask = 0;
    if (len == c.z->read_block_size && off == 0) {
        r->num_cols = (u8)c.ncols;
        for (u32 i = 0; i < c.ncols; i++)
            r->cols[i] = (u8)i;
        r->first_col_off = r->first_col_off_scaled = 0;
        r->last_col_len = (u16)c.col_size;
    } else {
        // Turns the byte range into columns. With 4 columns of 4096 bytes, offset 14336 and length
        // 4096, it runs from column index 3 to 4. That is column 3 of this read block and column 0
        // of the next, which gets its bit in next_rb_mask. The first starts at 2048 and the last
        // holds 2048 bytes.
        const u32 first = off >> c.col_shift, last = (off + (len ? len : 1) - 1) >> c.col_shift;
        r->num_cols =
            (u8)(last - first + 1 > MSC_REQ_MAX_COLS ? MSC_REQ_MAX_COLS : last - first + 1);
        for (u32 k = 0; k < r->num_cols; k++) {
            const u32 i = first + k;
            // Wraps the index into the block with a mask, which works only for a power-of-two
            // column count.
            r->cols[k] = (u8)(i & (c.ncols - 1));
            if (i >= c.ncols) r->next_rb_mask |= (u8)(1u << r->cols[k]);
        }
        r->first_col_off = (u16)(off & (c.col_size - 1));
        // Halved because SRAM offsets count two bytes each: byte 2048 of a column is SRAM offset
        // 1024.
        r->first_col_off_scaled = (u16)(r->first_col_off >> 1);
        // For a single column the length itself is wanted. The masked form yields the end position
        // within the column, which would wrongly include the bytes before the start.
        r->last_col_len = (u16)(r->num_cols == 1 ? len : ((off + len - 1) & (c.col_size - 1)) + 1);
    }
    r->num_mtags = c.s->budget->zone[c.m->rec.zone].op[OPM_READ];
    if (!r->num_mtags) r->num_mtags = 1;
    if (!(c.s->card->flags & 0x40) && (nf & NIO_F_DATA_ATTR)) r->sif |= MSC_REQ_SI_FLAG_DATA_ATTR;
}

// Issues one read, or returns an error and leaves it where it was, so a queued read can be tried
// again later. The order is fixed: whatever can refuse the read comes first, then it is unlinked,
// then each column's source is found and the commands go out.
int prep_and_issue_rd(sch_mscb_state *m, msc_req *r, sch_rq *curq, int second)
{
    rd_ctx c;
    if (!rd_ctx_of(r, &c)) return -EINVAL;
    (void)m;
    const u32 nf = r->zio ? r->zio->io.flags : 0;
    // Once issued or ended unissued the request is its owner's again (the
    // completion thread may end it and the owner free it): its length is
    // taken now for the accounting below.
    const u32 len = r->length;
    u32 extra = 0;
    if (rd_eb_stabilized_past(c, r)) {
        set_status_and_fail_op_noissue(c.s, r, curq ? &curq->list : nullptr,
                                       NDM_BLOCK_STATUS_ERASEDB, 0);
        goto account;
    }
    // A read that already holds its credits got its mtags in an earlier attempt, so neither is
    // taken again.
    if (r->sif & MSC_REQ_SI_FLAG_CREDITS) {
        extra = c.s->rl ? update_cg_and_get_extra_credits_on_rq(c.s->rl, &c.m->cgs, r) : 0;
    } else {
        if (take_mtags(c, r, second)) return -ENOMEM;
        rl_state *rl = c.s->rl;
        if (enable_rate_limit && c.s->card->is_v2 && rl &&
            rl->limit.load(std::memory_order_acquire) < rl->maximum && !(nf & NIO_F_HIPRI) &&
            !(r->sif & MSC_REQ_SI_FLAG_STAB)) {
            msc_req_queue *q = curq == &c.m->usr_rd_req_q ? &c.m->usr_rd_req_q.q : &c.m->rd_req_q.q;
            const int rc = get_rate_limit_credits_for_rq(rl, &c.m->cgs, r, q, curq == nullptr);
            if (rc) {
                // A queued read keeps its mtags while it waits for credits. A direct one hands
                // them back and withdraws the count take_mtags added, because the caller will
                // queue it and a later attempt takes tags afresh.
                if (curq) return rc;
                mrec(c, last_mtag(r))->stats.ctr0_exp--;
                give_back(c.m, r);
                return rc;
            }
        }
    }
    // Only now, with tags and credits in hand, does the read leave its queue. The head must be
    // this very request; another one means that the queue's single-consumer order was broken.
    if (curq) {
        mpscq_node *n = mpscq_take(&curq->list);
        if (!n || container_of(n, msc_req, qnode) != r) {
            sch_freeze_zone(fz(r), "rq != currq");
            return -EINVAL;
        }
    }
    {
        // Read before DW: the column's write block held by an open delayed write.
        r->rdbdw_mask = r->udram_mask = r->rbuf_mask = r->plane1_mask = r->wlc_mask = 0;
        if (r->iou) r->iou->sw_src_cmask = 0;
        const u32 wbm = ~((1u << c.zi->wb_shift) - 1);
        // Compares the start of the read's write block with the block an open delayed write holds
        // for this column, or with the same place one erase block further for its second plane.
        // With eb_shift 10 and a held block of 2048, a read at 3072 matches as plane 1.
        auto match = [&](u32 col, bool *p1) {
            const u32 rb = (r->phys_loc.RBN + ((r->next_rb_mask >> col) & 1)) & wbm;
            const rdbdw_col &rc = c.d->rdb_col[col];
            *p1 = false;
            if (rc.wb == (s32)rb) return true;
            // The plane-1 block: only a DW that holds both planes has one.
            if (((c.d->rdbdw.plane_type >> (2 * col)) & 3) == 3 && rc.wb != -1 &&
                (u32)rc.wb + (1u << c.zi->eb_shift) == rb) {
                *p1 = true;
                return true;
            }
            return false;
        };
        u8 marked = 0;
        for (u32 k = 0; k < r->num_cols; k++) {
            bool p1;
            if (match(r->cols[k], &p1)) marked |= (u8)(1u << r->cols[k]);
        }
        // The first look runs without the lock, so reads with no match do not pay for it. The
        // match is repeated under the lock, since the delayed write may have moved on in between.
        if (marked) {
            unsigned long flags;
            spin_lock_irqsave(&c.d->rdbdw.lock, flags);
            for (u32 k = 0; k < r->num_cols; k++) {
                const u32 col = r->cols[k];
                bool p1;
                if (!(marked & (1u << col)) || !match(col, &p1)) continue;
                rdbdw_col &rc = c.d->rdb_col[col];
                if (!(rc.flags & (RDBDW_F_IN_BUF | RDBDW_F_IN_USER)) && sram_released(c.d, col))
                    continue; // committed and its block free for other writes: on NAND now
                // The source is chosen in the order staging buffer, user memory, write SRAM. Just
                // one of the three masks gets the column's bit, and issue_rd_slow serves the
                // column accordingly.
                if (rc.flags & RDBDW_F_IN_BUF) {
                    r->rbuf_mask |= (u8)(1u << col);
                    c.d->stats.rdbdw[col][RDBDW_DATA]++;
                    if (r->sif & MSC_REQ_SI_FLAG_DEV_ADDR) c.d->stats.rdbdw[col][RDBDW_DATA_PCI]++;
                } else if (rc.flags & RDBDW_F_IN_USER) {
                    r->udram_mask |= (u8)(1u << col);
                    c.d->stats.rdbdw[col][RDBDW_USER]++;
                } else {
                    r->rdbdw_mask |= (u8)(1u << col);
                    r->sram_idx[col] = rc.cur_sram;
                    r->sram_blks[col] = rc.cur_sram_blks;
                    // The reader count keeps the SRAM blocks from being freed under the read.
                    // do_sch_updates_on_comp_for_rd_slow drops it when the read completes.
                    rdbdw_readers(rc, rc.cur_sram)++;
                    c.d->stats.rdbdw[col][RDBDW_SUB]++;
                }
                if (p1) r->plane1_mask |= (u8)(1u << col);
            }
            // One reference covers the whole request, however many columns come from user memory.
            // issue_rd_slow drops it after the copies.
            if (r->udram_mask) c.d->udram_readers++;
            spin_unlock_irqrestore(&c.d->rdbdw.lock, flags);
        }
    }
    {
        // Word-line cache.
        const u32 w = get_wb_in_eb(c.zi, r);
        const int t = wl_pg_index(w);
        // A hit serves the request's columns from the cached word line as a whole, so it is not
        // tried when some column has to come from write SRAM. A negative page index means this
        // write block is not one the cache keeps.
        if (c.zi->wlctx_alloc && !r->rdbdw_mask && !(nf & NIO_F_NO_WL_CACHE) && t >= 0) {
            const s32 eb = (s32)(r->phys_loc.RBN >> c.zi->eb_shift);
            for (u32 x = 0; c.d->blk.wlc && x < c.d->blk.nwlc; x++) {
                wlc_entry &e = c.d->blk.wlc[x].slots[t];
                if (e.cached_dma_desc && e.cached_wb == (s32)w && e.cached_eb == eb) {
                    for (u32 k = 0; k < r->num_cols; k++)
                        r->wlc_mask |= (u8)(1u << r->cols[k]);
                    r->wlc_entry = &e;
                    break;
                }
            }
        }
    }
    if ((nf & NIO_F_DATA_ATTR) && (r->udram_mask | r->rbuf_mask | r->wlc_mask))
        r->sif |= MSC_REQ_SI_FLAG_RECON_OR_CHKSUM;
    if (c.m->wro.num_ebs && c.m->wro.last_wb[r->cols[0] % SCH_COLS]) {
        const u32 eb = r->phys_loc.RBN >> c.zi->eb_shift;
        if (eb < c.m->wro.num_ebs) r->wbnl = (u16)c.m->wro.last_wb[r->cols[0] % SCH_COLS][eb];
    }
    {
        bool ign = false;
        for (u32 k = 0; k < MSC_REQ_MAX_COLS; k++)
            ign |= r->ign_flag[k] != 0;
        const bool whole =
            r->num_cols == c.ncols && r->phys_loc.rboff == 0 && r->length == c.z->read_block_size;
        // The inline path handles just a single column or a full block read from NAND with nothing
        // skipped. Other shapes take the general path, and so does each read that finds the count
        // at a multiple of SCH_RD_SAMPLE. A read sent there for another reason does not raise the
        // count, so the sample falls to the next plain read.
        if (ign || c.m->rd_path_count[r->op] % SCH_RD_SAMPLE == 0 ||
            (r->rdbdw_mask | r->udram_mask | r->rbuf_mask | r->wlc_mask) ||
            (r->num_cols > 1 && !whole)) {
            issue_rd_slow(c.m, r);
        } else {
            c.m->rd_path_count[r->op]++;
            entry_buf e = {(u64 *)c.m->rd_rqbuf, 0, c.m->rd_rqbuf_len / 16};
            if (r->num_cols == 1) {
                const u32 col = r->cols[0];
                be_entry(c, r, e, col, r->phys_loc.RBN + ((r->next_rb_mask >> col) & 1), 0, 0);
                fe_entry(c, r, e, col, 1, rd_sram(c, col, true) + r->first_col_off_scaled,
                         r->last_col_len, 0, 0, 0);
            } else {
                // The flash reads of all columns come before the first transfer, so the columns
                // can load side by side. Only the first transfer names the total, and each column
                // lands in host memory at its number times the column size.
                for (u32 col = 0; col < c.ncols; col++)
                    be_entry(c, r, e, col, r->phys_loc.RBN, 0, 0);
                for (u32 col = 0; col < c.ncols; col++)
                    fe_entry(c, r, e, col, col == 0 ? c.ncols : 0, rd_sram(c, col, true),
                             c.col_size, (u64)c.col_size * col, 0, 0);
            }
            issue_entries(c, e);
            if (c.s->rl) aggr_free_credits_and_wakeup_comp(c.s->rl, extra);
        }
    }
account:
    // Uses the length saved at the start, since the request may already be gone. A read that
    // failed as erased is counted here too.
    c.m->issue_bytes += len;
    c.m->rec.rd_bytes_issued += len;
    // The mark fires once per arming: it is disarmed first, then the read queue is marked for
    // another service.
    if (c.m->issue_mark_armed && c.m->issue_bytes >= c.m->issue_bytes_mark) {
        c.m->issue_mark_armed = 0;
        rq_mark_rdq(c.s, c.m);
    }
    return 0;
}

namespace
{
struct slow_state {
    entry_buf e;
    // Runs through the host buffer from column to column, counting copied, transferred and skipped
    // columns alike.
    u64 host_off;
    u32 n_fe;
    bool first_fe;
    u64 mark;
    u32 issued; // stags issued
};

// A column that host memory cannot deliver stops the card: the read would
// end without its data. A read with no CPU address (an iodesc outside its
// registered buffer, which the submission refuses) gets here too.
void copy_failed(rd_ctx &c, msc_req *r, u64 o, u32 len, u32 col)
{
    FMM_LOG_NUM(c.z->dbg, 3, 'E', 0x01, 0x237,
                "Failed copy from user dram(off_in_user_dram: %d, len: %d, col=%d, DU=%d).\n",
                (int)o, (int)len, (int)col, (int)c.d->rec.du);
    dump_user_dram_dma_desc_in_rdbdw_ctx(c.zi, &c.d->blk, &c.d->rdbdw);
    sch_freeze_zone(fz(r), "Copy from user DRAM buf fail");
}

void fe_one_col(rd_ctx &c, msc_req *r, slow_state &st, u32 col, u32 len, u32 off, u32 soff)
{
    // Delivers one column from wherever its data lies: copied at once from host memory, or through
    // a transfer command from SRAM. Columns with both planes skipped deliver nothing but keep
    // their room in the host buffer.
    const u32 rb = r->phys_loc.RBN + ((r->next_rb_mask >> col) & 1);
    const u32 rbw = rb & rb_in_wb_mask(c);
    u8 *dst = (u8 *)(uintptr_t)r->data_map->cpu + st.host_off;
    const u32 bit = 1u << col;
    if (r->rbuf_mask & bit) {
        u32 i = rbw;
        // The staging buffer stores the second plane's read blocks after the first's. With a
        // wb_shift of 3, block 2 of the second plane is found at index 2 + 8 = 10.
        if (r->plane1_mask & bit) i += 1u << c.zi->wb_shift; // the second plane's half
        const rdbdw_col &rc = c.d->rdb_col[col];
        if (rc.st[0]) {
            r->ign_flag[col] = 1;
            r->col_err[col].st0 = rc.st[0];
        }
        if (rc.st[1]) {
            r->ign_flag[col] = 2;
            r->col_err[col].st1 = rc.st[1];
        }
        const u64 o = ((u64)i << log2u(c.z->read_block_size)) + off + ((u64)col << c.col_shift);
        const dma_desc bd = {(u64)(uintptr_t)c.d->rdbdw_buf.host, c.d->rdbdw_buf.dma,
                             c.d->rdbdw_len};
        u16 sum = r->iou ? r->iou->iou_chksum : 0;
        int sum_done = 0;
        if (!r->data_map->cpu ||
            copy_from_dma_desc(dst, &bd, 1, o, len, r->iou ? &sum : nullptr, &sum_done)) {
            copy_failed(c, r, o, len, col);
            return;
        }
        // The checksum is stored only when the copy really computed one. sw_src_cmask then tells
        // which columns were summed by software.
        if (sum_done && r->iou) {
            r->iou->iou_chksum = sum;
            r->iou->sw_src_cmask |= (u8)bit;
        }
    } else if (r->wlc_mask & bit || r->udram_mask & bit) {
        const u64 o = off + ((u64)col << c.col_shift) + ((u64)rbw << log2u(c.z->read_block_size));
        u16 sum = r->iou ? r->iou->iou_chksum : 0;
        int sum_done = 0;
        int rc;
        if (!r->data_map->cpu) {
            // Gives the missing target address the same failure as a failed copy, so both end in
            // copy_failed.
            rc = -ENOMEM; // nowhere to copy to
        } else if (r->wlc_mask & bit) {
            const int t = wl_pg_index(get_wb_in_eb(c.zi, r));
            const dma_buf_desc *cp = r->wlc_entry ? r->wlc_entry->cached_dma_desc : nullptr;
            if (t < 0 || !cp) {
                sch_freeze_zone(fz(r), "Bad desc to read from cached wb WB %d type %d \n",
                                (int)get_wb_in_eb(c.zi, r), t);
                return;
            }
            const dma_desc d = {(u64)(uintptr_t)cp->map.host, cp->map.dma, cp->map.size};
            rc = copy_from_dma_desc(dst, &d, 1, o, len, r->iou ? &sum : nullptr, &sum_done);
        } else {
            u64 oo = o;
            // The lowest bit of the erase block number tells the plane, and in a two-plane write
            // the second plane's data starts one write block further on.
            if (c.d->rdbdw.two_plane && ((rb >> c.zi->eb_shift) & 1))
                oo += c.z->write_block_size; // the plane offset of the user buffers
            const int cnt = c.d->rdbdw.udesc[1] ? 2 : 1;
            dma_desc ds[2] = {};
            for (int k = 0; k < cnt; k++)
                if (c.d->rdbdw.udesc[k]) ds[k] = *c.d->rdbdw.udesc[k];
            rc = copy_from_dma_desc(dst, ds, cnt, oo, len, r->iou ? &sum : nullptr, &sum_done);
        }
        if (rc) {
            copy_failed(c, r, o, len, col);
            return;
        }
        if (sum_done && r->iou) {
            r->iou->iou_chksum = sum;
            r->iou->sw_src_cmask |= (u8)bit;
        }
    } else if ((r->ign_flag[col] & 3) != 3) {
        const u8 ign = r->ign_flag[col] & 3;
        u64 sram = 0;
        if (r->rdbdw_mask & bit) {
            // The position is the read block within the write block, moved up by a full write
            // block for plane 1. It is then scaled to bytes and halved for SRAM units: position 10
            // with 4096-byte columns gives 40960 / 2 = 20480.
            u32 pos = rbw;
            if (r->plane1_mask & bit) pos += 1u << c.zi->wb_shift;
            get_update_sram_for_fe_rd_slow(&c.d->blk, r, ((u64)pos << c.col_shift) >> 1, col,
                                           &sram);
        } else {
            sram = rd_sram(c, col, true);
        }
        // Only the first transfer carries the number of transfers, which issue_rd_slow worked out
        // beforehand. It must equal the commands really added.
        fe_entry(c, r, st.e, col, st.first_fe ? st.n_fe : 0, sram + soff, len, st.host_off, ign,
                 st.mark);
        st.first_fe = false;
        st.issued |= 1u << (fe_tag(c, r, col) & (c.stags - 1));
    }
    // Advanced for each column, also one that was skipped or copied, so the following columns
    // still land at their proper place.
    st.host_off += len;
}
} // namespace

void issue_rd_slow(sch_mscb_state *, msc_req *r)
{
    rd_ctx c;
    if (!rd_ctx_of(r, &c)) return;
    u8 skip = 0;
    for (u32 k = 0; k < r->num_cols; k++)
        if ((r->ign_flag[r->cols[k]] & 3) == 3) skip |= (u8)(1u << r->cols[k]);
    bool any_ign = false;
    for (u32 k = 0; k < MSC_REQ_MAX_COLS; k++)
        any_ign |= r->ign_flag[k] != 0;
    // The two masks answer different questions. mem holds columns that need no transfer command,
    // nonand those that need no flash read. Write SRAM is only in the second: with 4 columns, one
    // in the staging buffer and one in write SRAM, there are 3 transfers and 2 flash reads.
    const u8 mem = r->rbuf_mask | r->udram_mask | r->wlc_mask | skip;
    const u8 nonand = r->rbuf_mask | r->rdbdw_mask | r->udram_mask | r->wlc_mask;
    u32 in_mem = 0;
    for (u32 k = 0; k < r->num_cols; k++)
        if (mem & (1u << r->cols[k])) in_mem++;
    slow_state st = {
        {(u64 *)c.m->rd_rqbuf, 0, c.m->rd_rqbuf_len / 16}, 0, r->num_cols - in_mem, true, 0, 0};
    // Only a plain read can be the sample. It carries the mark in its commands, and the count
    // moves on for plain reads alone.
    if (!(nonand | skip) && !any_ign) {
        if (c.m->rd_path_count[r->op] % SCH_RD_SAMPLE == 0) {
            r->sif |= MSC_REQ_SI_FLAG_FORCED_ERR_PKT;
            st.mark = gw2::W0_MARK;
        }
        c.m->rd_path_count[r->op]++;
    }
    // Flash reads go first for the whole request; the transfers below then find each column's
    // flash tag as their dependency.
    for (u32 k = 0; k < r->num_cols; k++) {
        const u32 col = r->cols[k];
        if ((nonand | skip) & (1u << col)) continue;
        be_entry(c, r, st.e, col, r->phys_loc.RBN + ((r->next_rb_mask >> col) & 1),
                 r->ign_flag[col] & 3, st.mark);
    }
    for (u32 k = 0; k < r->num_cols; k++) {
        const u32 col = r->cols[k];
        u32 len, off, soff;
        // Only the first and last columns can be partial. An offset of 2048 into a 4096-byte
        // column leaves 2048 bytes for the first, the middle ones are full, and the last has the
        // length worked out in prep_nolock_for_rd.
        if (r->num_cols == 1) {
            len = r->last_col_len;
            off = r->first_col_off;
            soff = r->first_col_off_scaled;
        } else if (k == 0) {
            len = c.col_size - r->first_col_off;
            off = r->first_col_off;
            soff = r->first_col_off_scaled;
        } else {
            len = k + 1 == r->num_cols ? r->last_col_len : c.col_size;
            off = soff = 0;
        }
        fe_one_col(c, r, st, col, len, off, soff);
        // A failed copy freezes the card, and then nothing built so far may be issued.
        if (READ_ONCE(c.s->frozen)) return;
    }
    // The copies are finished, so the hold on the user's memory can end here without waiting for a
    // completion.
    if (r->udram_mask) chk_rel_user_dram_ref_cnt(c.zi, &c.d->blk, &c.d->rdbdw, r);
    if (r->udram_mask) {
        unsigned long flags;
        spin_lock_irqsave(&c.d->rdbdw.lock, flags);
        if (c.d->udram_readers) c.d->udram_readers--;
        spin_unlock_irqrestore(&c.d->rdbdw.lock, flags);
    }
    // With no command for the controller there will be no completion from it, so the tag's count
    // is balanced and the credits are released here. After the move to the completion queue the
    // request belongs to others and must not be touched.
    if (!st.n_fe) {
        mrec(c, last_mtag(r))->stats.ctr0_got++;
        if (c.s->rl) release_rate_limit_credits_on_rq(c.s->rl, &c.m->cgs, r, 0);
        r->sif |= MSC_REQ_SI_FLAG_NO_HW;
        move_rq_to_compq(c.s, r);
        return;
    }
    // Notes the stags of the sampled read's transfers in the record of the last mtag, before the
    // commands are handed over, so a fast completion finds them.
    if (r->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT)
        mrec(c, last_mtag(r))->fep_pend_stag_mask = st.issued;
    issue_entries(c, st.e);
}

void mdb_reset_rdbdw_per_col_ctx(sch_mdb_state *d, int force)
{
    // Forgets the delayed write's hold on each column; -1 is the value the read path takes as no
    // block held. Without force, a remaining reader count freezes the card and stops the reset, as
    // a read would still be using that SRAM.
    for (u32 col = 0; col < ZN_MAX_COLS; col++) {
        rdbdw_col &rc = d->rdb_col[col];
        rc.wb = -1;
        rc.flags = 0;
        for (u32 k = 0; k < WR_SRAM_SLOTS; k++) {
            if (!force && rc.sram_ref[k]) {
                sch_freeze("SRAM ref cnt is %u when expected to be 0(du=%d col=%d sram=%d)",
                           rc.sram_ref[k], (int)d->rec.du, (int)col, (int)k);
                return;
            }
            rc.sram_ref[k] = 0;
        }
        rc.st[0] = rc.st[1] = 0;
    }
}

void do_sch_updates_on_comp_for_rd_slow(msc_req *r)
{
    // Ends the write SRAM use of a completed read: it drops the reader counts taken in
    // prep_and_issue_rd and frees the blocks once the last reader is gone.
    sch_dev_state *s = rq_dev(r);
    sch_mdb_state *d = rq_mdb(r);
    if (!s || !d) return;
    bool freed = false;
    unsigned long flags;
    spin_lock_irqsave(&d->rdbdw.lock, flags);
    for (u32 k = 0; k < r->num_cols; k++) {
        const u32 col = r->cols[k];
        if (!(r->rdbdw_mask & (1u << col))) continue;
        rdbdw_col &rc = d->rdb_col[col];
        u32 &ref = rdbdw_readers(rc, r->sram_idx[col]);
        if (ref) ref--;
        // Other readers still need the blocks, or there are none to free.
        if (ref || !r->sram_blks[col]) continue;
        for (u32 b = 0; b < r->sram_blks[col]; b++) {
            const u32 slot = (r->sram_idx[col] + d->blk.sram_base[col] + b) % 256;
            if (slot >= WR_SRAM_SLOTS) continue;
            wr_sram_slot &w =
                d->blk.sram_tbl[wr_sram_index(d->blk.db[col], d->blk.chan[col], slot)];
            // Only a block held for readers becomes idle here. One in another state is in use by a
            // write and is left alone.
            if (w.state == WR_SRAM_HELD) {
                w.state = WR_SRAM_IDLE;
                freed = true;
            }
        }
    }
    spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    // The group is marked after the lock is released, and only if a block became free, since a
    // queued write may have been waiting for it.
    if (freed && d->rec.wrgrp) rq_mark_wrq(s, container_of(d->rec.wrgrp, sch_wrgrp_state, rec));
}

// For the other read-queue operations: the read path's mtags and the
// dependency bits of a column's next command.
int rd_take_mtags(msc_req *r, int second)
{
    rd_ctx c;
    // Here the caller gets -EINVAL for a request without its records, distinct from the -ENOMEM of
    // an empty pool, which is worth another try.
    if (!rd_ctx_of(r, &c)) return -EINVAL;
    return take_mtags(c, r, second);
}
u64 rd_dep_bits(msc_req *r, sch_mscb_state *m, u32 col, u32 tag)
{
    return dep_bits(r, m, col, tag);
}

} // namespace ncxv2
