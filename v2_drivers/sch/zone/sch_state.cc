// The scheduler state of a card, built over its zones and released in the
// reverse order. Every component records what it made, so that a failure
// anywhere releases exactly what was built.
#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "plat/dma.h"
#include "sch_frozen.h"
#include "sch_ops.h"
#include "sch_state.h"
#include "sch_dev.h"
#include "sch_erase.h"
#include "sch_rq.h"
#include "sch_stats.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{
// Builds and tears down what the scheduler needs for one card: tag pools with mapped buffers,
// request and completion queues, recovery buffers, statistics and worker threads.
// sch_dev_state_init sizes card-wide arrays from the zones' totals, divides the meta tags, then
// descends from write group to MSCB to DU, handing index bases down. The records point at one
// another inside those arrays, so the arrays must stay in place while the state lives. A level
// that fails undoes its own part and returns the error for its caller to undo the rest. The lookup
// functions later find groups and DUs through the same bases.
#define SLOG(s, num, fmt, ...) FMM_LOG_NUM((s)->dbg, 3, 'E', 0x10, num, fmt, ##__VA_ARGS__)

// A nested failure logs one line per level, innermost first: a tag pool that fails inside an MSCB
// gives sequences 10, 9, 8, 3 and 2.
void init_fail(const sch_dev_state *s, int seq, int err)
{
    SLOG(s, 500, "SCH Init fail(init sequence=%d, err=%d).\n", seq, err);
}

} // namespace

// ---- DMA-buffered tag pools

void dbuf_release(pci_dev *pdev, dbuf_buf *b, u32 size, int dir)
{
    // The mapping and the allocation both start `pad` bytes before the addresses kept in the
    // buffer and are `extra` bytes longer than `size`, so both are undone with the original
    // figures. `dir` must be the one used for mapping.
    const int d = dir ? PCI_DMA_TODEVICE : PCI_DMA_FROMDEVICE;
    pci_unmap_single(pdev, b->dma - b->pad, size + b->extra, d);
    ncxcommon::tsr_free_vmkp(b->host - b->pad, size + b->extra);
}

// Gets a mapped buffer whose bus address is a multiple of `align`; 0 means no demand. An
// exact-size buffer is tried first, and a larger one is made only when its bus address is
// misaligned. On failure nothing stays allocated or mapped and `b` is left cleared.
int dbuf_one(pci_dev *pdev, dbuf_buf *b, u32 size, int dir, u32 align)
{
    const int d = dir ? PCI_DMA_TODEVICE : PCI_DMA_FROMDEVICE;
    *b = {};
    u8 *h = (u8 *)ncxcommon::tsr_alloc_vmkp(size);
    if (!h) return -ENOMEM;
    dma_addr_t dma = pci_map_single(pdev, h, size, d);
    if (pci_dma_mapping_error(pdev, dma)) {
        ncxcommon::tsr_free_vmkp(h, size);
        return -ENOMEM;
    }
    if (!align || dma % align == 0) {
        *b = {h, dma, 0, 0};
        return 0;
    }
    pci_unmap_single(pdev, dma, size, d);
    ncxcommon::tsr_free_vmkp(h, size);
    // The extra `align` bytes leave room to move the start forward, as the pad is always smaller
    // than `align`.
    h = (u8 *)ncxcommon::tsr_alloc_vmkp(size + align);
    if (!h) return -ENOMEM;
    dma = pci_map_single(pdev, h, size + align, d);
    if (pci_dma_mapping_error(pdev, dma)) {
        ncxcommon::tsr_free_vmkp(h, size + align);
        return -ENOMEM;
    }
    // With align 0x1000 and dma 0x5200 the pad is 0x1000 - 0x200 = 0xE00, giving 0x6000. The outer
    // remainder turns a full `align` into 0 when this mapping happens to be aligned. The host
    // pointer moves by the same pad, so both addresses name the same byte.
    const u32 pad = (u32)((align - dma % align) % align);
    *b = {h + pad, dma + pad, pad, align};
    return 0;
}

namespace
{

void dbuf_tagpool_cleanup(const sch_dev_state *s, dbuf_tagpool *p)
{
    // `made` is set as the last step of dbuf_tagpool_init, so a pool that was never built, or that
    // rolled itself back, is skipped here.
    if (!p->made) return;
    for (u32 i = 0; i < p->pool.count; i++)
        dbuf_release(s->pdev, &p->bufs[i], p->size, p->dir);
    kfree(p->bufs);
    tagpool_cleanup(&p->pool);
    p->made = 0;
}

// The completion side serves the mtag's issue queues again when it is freed.
void set_opq(sch_dev_state *s, u32 ctl, const tagpool *p, u8 opq)
{
    // Each record keeps a pointer to the pool, so the pool must stay at its address for as long as
    // its mtags are in use. The codes passed as `opq` are 0 for read, 1 for write and 2 for erase
    // pools.
    for (u32 i = 0; i < p->count; i++) {
        mtag_record *m = &s->mtags[ctl][p->base + i];
        m->pool = p;
        m->opq_type = opq;
    }
}

// Builds a pool over the budget range `r` with one mapped buffer per mtag, bufs[i] belonging to
// mtag r.first + i. A `dir` of 1 maps towards the device with the write alignment, 0 from the
// device with the read alignment.
int dbuf_tagpool_init(sch_dev_state *s, u32 ctl, dbuf_tagpool *p, const mtag_range &r, u32 size,
                      int dir, u8 opq)
{
    *p = {};
    int rc = tagpool_init(&p->pool, r.first, r.count);
    if (rc) return rc;
    p->bufs = (dbuf_buf *)kzalloc(sizeof(dbuf_buf) * (r.count ? r.count : 1), GFP_KERNEL);
    if (!p->bufs) {
        tagpool_cleanup(&p->pool);
        return -ENOMEM;
    }
    p->size = size;
    p->dir = dir;
    const u32 align = dir ? s->card->wr_align : s->card->rd_align;
    for (u32 i = 0; i < r.count; i++) {
        rc = dbuf_one(s->pdev, &p->bufs[i], size, dir, align);
        if (rc) {
            // Entry i has already undone itself in dbuf_one, so the rollback starts at i - 1 and
            // runs down to 0.
            while (i--)
                dbuf_release(s->pdev, &p->bufs[i], size, dir);
            kfree(p->bufs);
            tagpool_cleanup(&p->pool);
            return -ENOMEM;
        }
    }
    set_opq(s, ctl, &p->pool, opq);
    p->made = 1;
    return 0;
}

// A pool without DMA buffers. `made` is raised only on success, and the cleanup functions test it
// before they release the pool.
int plain_pool(sch_dev_state *s, u32 ctl, tagpool *p, int *made, const mtag_range &r, u8 opq)
{
    int rc = tagpool_init(p, r.first, r.count);
    if (rc) return rc;
    set_opq(s, ctl, p, opq);
    *made = 1;
    return 0;
}

// The queue is given the address of the card's frozen word, not its value. The kinds match the opq
// codes: 0 read, 1 write, 2 erase. `owner` is the MSCB for read and erase queues and the write
// group for a DU's write queue.
int rq_init(sch_dev_state *s, sch_rq *q, u8 kind, void *owner)
{
    int rc = mpscq_init(&q->list, &s->frozen, s->dbg);
    if (rc) return rc;
    q->q.kind = kind;
    q->owner = owner;
    q->made = 1;
    return 0;
}

void rq_cleanup(sch_rq *q)
{
    if (!q->made) return;
    mpscq_cleanup(&q->list);
    q->made = 0;
}

u64 zone_wrbuf_size(const sch_zone *z)
{
    // A dp card needs room for the write block of both planes, so a 32 KiB write block gives 64
    // KiB.
    return z->write_block_size * (z->card->dp ? 2 : 1);
}

// ---- device units

void mdb_sch_cleanup(sch_dev_state *s, sch_mdb_state *d)
{
    // Also runs on a half-built DU from the failure paths of mdb_sch_init, hence the `made` flags;
    // kfree accepts the null of an array that was not reached. The record's stats pointer is
    // cleared together with the statistics it points to.
    sch_stats_cleanup_mdb_stats(&d->stats);
    d->rec.stats = nullptr;
    if (d->bewr_made) tagpool_cleanup(&d->bewr);
    d->bewr_made = 0;
    if (d->stq_made) {
        stq_cleanup(&d->rec.nondw_holdq);
        stq_cleanup(&d->rec.overlap_nondw_holdq);
    }
    d->stq_made = 0;
    if (d->rdbdw_made) dbuf_release(s->pdev, &d->rdbdw_buf, d->rdbdw_len, 0);
    d->rdbdw_made = 0;
    d->rdbdw.recov_buf = nullptr;
    kfree(d->recov);
    d->recov = nullptr;
    d->nrecov = 0;
    rq_cleanup(&d->wr_req_q);
}

// The helpers' view of a DU: where its columns lie, their first write-SRAM
// slots and read SRAM, nothing cached.
void du_blk_init(sch_dev_state *s, const sch_zone *z, sch_mdb_state *d)
{
    sch_du_blk *b = &d->blk;
    *b = {};
    b->du = d->rec.du;
    const dumap_du *du = &z->map->du[d->rec.du];
    const zone_mscb_state *zm = &z->mscb[z->du_mscb[d->rec.du]];
    // Bounded by both the zone's column count and the size of the view's arrays. The `db` entry
    // takes the metaslice number, and the read SRAM offsets come from the MSCB that owns the DU.
    for (s32 c = 0; c < z->mbi && c < SCH_COLS; c++) {
        b->sram_base[c] = (u8)du->col[c].wr_sram_blk;
        b->db[c] = (u8)du->col[c].msl;
        b->chan[c] = (u8)du->col[c].channel;
        b->rd_sram[c][0] = zm->rd_sram_off[c][0];
        b->rd_sram[c][1] = zm->rd_sram_off[c][1];
    }
    // Clamped to WR_SRAM_SLOTS, the limit that dev_init_wr_sram_blk also enforces on the shared
    // table.
    b->sram_slots = (u8)(z->wr_sram_slots < WR_SRAM_SLOTS ? z->wr_sram_slots : WR_SRAM_SLOTS);
    b->sram_tbl = s->sram_tbl;
    b->rd_double = (u8)zm->rd_sram_overlap;
}

void rdbdw_cols_reset(const sch_zone *z, sch_mdb_state *d)
{
    // Puts -1 in the first member and zero in the others, for the zone's own columns only.
    for (s32 c = 0; c < z->mbi && c < ZN_MAX_COLS; c++)
        d->rdb_col[c] = {-1, 0, {}, 0, 0, {0, 0}};
}

// Sets up one DU: its record and links, write queue, held-data buffer, recovery reads, hold
// queues, back-end write pool and statistics. `du` counts within the zone and `global` across the
// card. After a failure the DU has released its own parts, so the caller must not count it as
// made.
int mdb_sch_init(sch_dev_state *s, sch_mdb_state *d, sch_wrgrp_state *g, sch_mscb_state *m,
                 const mtag_range &bewr, u32 zone, u32 du, u32 global)
{
    const sch_zone *z = s->zones[zone];
    d->rec.du = du;
    d->rec.global = global;
    d->rec.zone = zone;
    d->rec.mscb = &m->rec;
    d->rec.wrgrp = &g->rec;
    d->rec.dw_state = d->blk.dw_state; // what "dumisc" shows of the normal DW context
    // These are addresses inside this DU's state, taken from column 0 with the column stride
    // beside them, so a reader sees current values and can step to the other columns.
    d->rec.live = {&d->rdb_col[0].wb,    &d->rdb_col[0].flags, d->rdb_col[0].sram_ref,
                   sizeof(rdbdw_col),    &d->rdbdw.udram_ref,  &d->rdbdw.two_plane,
                   &d->rdbdw.plane_type, &d->recov_pending,    &d->recov_busy};
    du_blk_init(s, z, d);
    int rc = rq_init(s, &d->wr_req_q, 1, g);
    if (rc) return rc;
    // The data of one write block of every column, of both planes when
    // writes are doubled.
    const u32 planes = s->card->dp ? 2 : 1;
    // For a 32 KiB write block this is 32 KiB, or 64 KiB on a dp card. The buffer is mapped from
    // the device because recovery reads fill it.
    d->rdbdw_len = (u32)z->write_block_size * planes;
    rc = dbuf_one(s->pdev, &d->rdbdw_buf, d->rdbdw_len, 0, s->card->rd_align);
    if (rc) {
        mdb_sch_cleanup(s, d);
        return rc;
    }
    d->rdbdw_made = 1;
    d->rdbdw_map = {};
    d->rdbdw_map.cpu = (u64)(uintptr_t)d->rdbdw_buf.host;
    d->rdbdw_map.bus = d->rdbdw_buf.dma;
    // The pad and the extra length go into the map too, so that it describes the aligned start and
    // the slack around it.
    d->rdbdw_map.head_off = d->rdbdw_buf.pad;
    d->rdbdw_map.head_room = d->rdbdw_buf.extra;
    // One recovery read per read block of the held write block.
    d->nrecov = zone_rbs_per_wb(z) * planes;
    // With four read blocks per write block there are 4 requests, or 8 on a dp card. At least one
    // element is allocated, so that a null result can only mean lack of memory.
    d->recov = (msc_req *)kzalloc(sizeof(msc_req) * (d->nrecov ? d->nrecov : 1), GFP_KERNEL);
    if (!d->recov) {
        mdb_sch_cleanup(s, d);
        return -ENOMEM;
    }
    // These fields stay the same for every recovery read, so they are filled once here. The zone
    // is found with container_of, which requires each sch_zone to be the `z` member of a
    // zone_desc.
    for (u32 i = 0; i < d->nrecov; i++) {
        msc_req *r = &d->recov[i];
        r->op = MSC_REQ_OP_DW_RECOV_READ;
        r->sif = MSC_REQ_SI_FLAG_DEV_ADDR; // internal: reads into the DU's own buffer
        r->length = (u32)z->read_block_size;
        r->data_map = &d->rdbdw_map;
        r->phys_loc.du = du;
        // Bound to their DU for good: they carry no nio.
        r->zone = container_of(s->zones[zone], zone_desc, z);
        r->mscb = &m->rec;
        r->mdb = &d->rec;
        r->num_mtags = 1;
    }
    rdbdw_cols_reset(z, d);
    d->saved_commit_tag = 0xFFFF;
    spin_lock_init(&d->rdbdw.lock);
    init_waitqueue_head(&d->rdbdw.wq);
    d->rdbdw.udram_ref = 0;
    d->rdbdw.udesc[0] = d->rdbdw.udesc[1] = nullptr;
    d->rdbdw.plane_type = 0;
    d->rdbdw.two_plane = 0;
    d->rdbdw.recov_buf = d->rdbdw_buf.host;
    d->rdbdw.recov_len = d->rdbdw_len;
    d->udram_readers = 0;
    d->recov_pending = 0;
    d->recov_busy = 0;
    stq_init(&d->rec.nondw_holdq);
    stq_init(&d->rec.overlap_nondw_holdq);
    d->stq_made = 1;
    // The mtags come from the controller of the write group, because the budget's ranges are
    // numbered per controller.
    rc = plain_pool(s, g->ctl, &d->bewr, &d->bewr_made, bewr, 1);
    if (rc) {
        mdb_sch_cleanup(s, d);
        return rc;
    }
    d->rec.be_wr = &d->bewr;
    // The feature goes in before the statistics are initialised. `global` selects this DU's share
    // of the card-wide operation area, which is sized by the total number of DUs.
    d->stats.feature = s->dbg;
    rc = sch_stats_init_mdb_stats(&d->stats, &s->op_area, global);
    if (rc) {
        mdb_sch_cleanup(s, d);
        return rc;
    }
    d->rec.stats = &d->stats;
    return 0;
}

// ---- queue blocks

void mscb_cleanup_tagpools(sch_dev_state *s, sch_mscb_state *m)
{
    // Plain pools carry a flag beside them, while the buffered pools test their own. fewr_own was
    // never made when the write group shares its front-end pool, so its cleanup does nothing then.
    if (m->dwst_made) tagpool_cleanup(&m->dwst);
    if (m->extra_made) tagpool_cleanup(&m->dwc_extra);
    if (m->er_made) tagpool_cleanup(&m->er);
    m->dwst_made = m->extra_made = m->er_made = 0;
    dbuf_tagpool_cleanup(s, &m->usr_rd);
    dbuf_tagpool_cleanup(s, &m->rd);
    dbuf_tagpool_cleanup(s, &m->fewr_own);
}

void mscb_cleanup_wrbuf_pools(sch_mscb_state *m)
{
    // wrbufs_made counts the pools that were completed, so a failure part way releases just those,
    // last one first.
    for (u32 k = m->wrbufs_made; k-- > 0;)
        dma_wrbuf_cleanup(&m->wrbufs[k]);
    m->wrbufs_made = 0;
    kfree(m->wrbufs);
    m->wrbufs = nullptr;
}

void mscb_cleanup_wr_order(sch_mscb_state *m)
{
    kfree(m->wro.last_wb[0]); // one block holds every column's two arrays
    for (u32 c = 0; c < SCH_COLS; c++) {
        m->wro.last_wb[c] = nullptr;
        m->wro.last_blocked[c] = nullptr;
    }
    m->wro.num_ebs = 0;
    kfree(m->stabilized_wb);
    m->stabilized_wb = nullptr;
}

// Per column the last write block written and the last blocked one of every
// erase block; per erase block where stabilisation closed it.
int mscb_init_wr_order(const sch_dev_state *s, sch_mscb_state *m)
{
    // The arrays are allocated for at least one entry, but the loops run over the real count, so a
    // count of 0 gives arrays that hold nothing.
    const u32 n = sch_wr_order_len(s->card);
    const size_t col = (sizeof(s32) + sizeof(u16)) * (n ? n : 1);
    u8 *blk = (u8 *)kmalloc(col * SCH_COLS, GFP_KERNEL);
    if (!blk) return -ENOMEM;
    for (u32 c = 0; c < SCH_COLS; c++) {
        // The s32 arrays of all columns come first and the u16 arrays after them, which keeps
        // every array aligned for its type. With n = 100, last_wb[1] starts at byte 400 and
        // last_blocked[1] lies 200 bytes after last_blocked[0].
        m->wro.last_wb[c] = (s32 *)(blk + c * sizeof(s32) * (n ? n : 1));
        m->wro.last_blocked[c] =
            (u16 *)(blk + SCH_COLS * sizeof(s32) * (n ? n : 1) + c * sizeof(u16) * (n ? n : 1));
        for (u32 i = 0; i < n; i++) {
            m->wro.last_wb[c][i] = -1;
            m->wro.last_blocked[c][i] = 0;
        }
    }
    m->stabilized_wb = (s32 *)kmalloc(sizeof(s32) * (n ? n : 1), GFP_KERNEL);
    // The first block is not freed here: the caller's failure path ends in mscb_cleanup_wr_order,
    // which releases both.
    if (!m->stabilized_wb) return -ENOMEM;
    for (u32 i = 0; i < n; i++)
        m->stabilized_wb[i] = -1;
    m->wro.num_ebs = n;
    return 0;
}

// Rate-limit credit groups: one a column for every mtag the queue block may
// hold at once.
int mscb_init_cgs(sch_dev_state *s, sch_mscb_state *m, const mscb_budget *b, u32 ndus, int extra)
{
    // With 8 read, 4 user-read and 2 erase mtags, no extra pool, and two DUs of 6 back-end write
    // mtags each, n is 8 + 4 + 2 + 12 = 26. Front-end write mtags are not counted.
    u32 n = (u32)b->rd.count + b->usr_rd.count + b->er.count + (extra ? b->dwc_extra.count : 0);
    for (u32 i = 0; i < ndus; i++)
        n += b->bewr[i].count;
    if (n > RL_MAX_CGS) {
        SLOG(s, 576, "Rate-limit unexpected max_cgs_on_col %d for mscb %d\n", (int)n,
             (int)m->rec.global);
        return -ENOMEM;
    }
    if (rl_cgs_init(&m->cgs, n)) {
        SLOG(s, 575, "Rate-limit credit groups allocation failed on mscb %d\n", (int)m->rec.global);
        return -ENOMEM;
    }
    m->cgs_made = 1;
    return 0;
}

// Releases whatever mscb_sch_init had reached, guided by flags, counts and null pointers, so it
// serves both for a failure and for normal release. Only DUs counted in ndus_made are visited.
void mscb_sch_cleanup(sch_dev_state *s, sch_mscb_state *m)
{
    mscb_cleanup_wr_order(m);
    if (m->cgs_made) rl_cgs_cleanup(&m->cgs);
    m->cgs_made = 0;
    if (m->stats_made) sch_stats_cleanup_mscb_stats(&m->rec);
    m->stats_made = 0;
    kfree(m->rd_rqbuf);
    m->rd_rqbuf = nullptr;
    mscb_cleanup_wrbuf_pools(m);
    mscb_cleanup_tagpools(s, m);
    rq_cleanup(&m->er_req_q);
    rq_cleanup(&m->usr_rd_req_q);
    rq_cleanup(&m->rd_req_q);
    if (m->non_rdq_made) mpscq_cleanup(&m->non_rdq);
    m->non_rdq_made = 0;
    for (u32 i = 0; i < m->ndus_made; i++)
        mdb_sch_cleanup(s, m->dus[i]);
    m->ndus_made = 0;
}

// Builds one queue block and then its DUs. `k` is the MSCB's index within the zone, `global` its
// place on the card and `du_base` the number of DUs in earlier zones. The write group must already
// hold its controller, its sharing flags and, if shared, its front-end pool.
int mscb_sch_init(sch_dev_state *s, sch_zone *z, u32 zi, sch_wrgrp_state *g, sch_mscb_state *m,
                  u32 k, u32 global, u32 du_base)
{
    const zone_budget *zb = &s->budget->zone[zi];
    const mscb_budget *b = &zb->mscb[k];
    const zone_mscb_state *zm = &z->mscb[k];
    m->rec.global = global;
    m->rec.zone = zi;
    m->rec.ctrlr = g->ctl;
    m->rec.ndus = zm->ndus;
    for (int i = 0; i < 8; i++) {
        m->alt_loc[i] = -1;
        m->alt_state[i] = 4;
    }
    // No DW context holds an alternate location yet.
    m->rec.dw_alt_pbn[0] = m->rec.dw_alt_pbn[1] = -1;
    int rc = mpscq_init(&m->non_rdq, &s->frozen, s->dbg);
    if (rc) goto fail;
    m->non_rdq_made = 1;
    // The chain stops at the first queue that fails and leaves its error in rc; the queues before
    // it are found again by their `made` flags.
    if ((rc = rq_init(s, &m->rd_req_q, 0, m)) || (rc = rq_init(s, &m->usr_rd_req_q, 0, m)) ||
        (rc = rq_init(s, &m->er_req_q, 2, m)))
        goto fail;
    {
        // The braces end the scope of these constants before the later jumps to `fail`, since C++
        // rejects a goto that enters a scope past an initialisation.
        const u32 wsize = (u32)zone_wrbuf_size(z);
        const u32 rsize = (u32)z->read_block_size;
        // An MSCB gets its own front-end pool only when the group does not share one, and the
        // extra pool only when the group has it. Write buffers take the doubled size on dp cards,
        // read buffers one read block.
        if ((!g->shared_fewr &&
             (rc = dbuf_tagpool_init(s, g->ctl, &m->fewr_own, b->fewr, wsize, 1, 1))) ||
            (rc = dbuf_tagpool_init(s, g->ctl, &m->rd, b->rd, rsize, 0, 0)) ||
            (rc = dbuf_tagpool_init(s, g->ctl, &m->usr_rd, b->usr_rd, rsize, 0, 0)) ||
            (rc = plain_pool(s, g->ctl, &m->er, &m->er_made, b->er, 2)) ||
            (g->has_dwcommit_extra &&
             (rc = plain_pool(s, g->ctl, &m->dwc_extra, &m->extra_made, b->dwc_extra, 1))) ||
            (rc = plain_pool(s, g->ctl, &m->dwst, &m->dwst_made, b->dwst, 1))) {
            init_fail(s, 10, rc);
            goto fail;
        }
    }
    // From here on users reach the front-end pool through rec.fewr and need not know whether it
    // belongs to the group or to this MSCB.
    m->rec.fewr = g->shared_fewr ? &g->fewr.pool : &m->fewr_own.pool;
    m->rec.rd = &m->rd.pool;
    m->rec.urd = &m->usr_rd.pool;
    m->rec.er = &m->er;
    m->rec.dwst = &m->dwst;
    m->rec.sub_blk_be_wr = m->extra_made ? &m->dwc_extra : nullptr;

    // Write-buffer pools.
    m->nwrbufs = get_num_wrbuf_pools(z);
    m->wrbufs = (dma_wrbuf *)kzalloc(sizeof(dma_wrbuf) * m->nwrbufs, GFP_KERNEL);
    if (!m->wrbufs) {
        SLOG(s, 503, "SCH Init failed due to failure to allocate wrbuf pools.\n");
        rc = -ENOMEM;
        goto fail;
    }
    for (u32 p = 0; p < m->nwrbufs; p++) {
        u64 size;
        int count;
        mscb_wrbuf_pool_shape(z, p, &size, &count);
        rc = dma_wrbuf_init(&m->wrbufs[p], s->pdev, size, count, s->card->wr_align, s->dbg);
        if (rc) {
            init_fail(s, 15, rc);
            goto fail;
        }
        // Counted only after the pool succeeded, as mscb_cleanup_wrbuf_pools releases exactly this
        // many.
        m->wrbufs_made = p + 1;
    }
    m->rec.wrbufs = m->wrbufs;
    {
        // Sized for the largest of four figures: read, the sum of the DUs' back-end writes, erase,
        // and dwst. With counts 8, 6 + 6, 2 and 1 the largest is 12, and 4 stags per mtag then
        // give 4 * 16 * 12 = 768 bytes.
        u32 most = b->rd.count;
        u32 bewr = 0;
        for (u32 i = 0; i < zm->ndus; i++)
            bewr += b->bewr[i].count;
        for (u32 v : {bewr, (u32)b->er.count, (u32)b->dwst.count})
            if (v > most) most = v;
        m->rd_rqbuf_len = s->card->stags_per_mtag * 16 * (most ? most : 1);
        m->rd_rqbuf = (u8 *)kzalloc(m->rd_rqbuf_len, GFP_KERNEL);
        if (!m->rd_rqbuf) {
            SLOG(s, 502, "SCH Init failed due to %s allocation failure.\n", "rd-rqbuf");
            rc = -ENOMEM;
            goto fail;
        }
    }
    rc = sch_stats_init_mscb_stats(&m->rec);
    if (rc) goto fail;
    m->stats_made = 1;
    // Credit groups exist on v2 cards only, and the write-order arrays only when the check is
    // switched on. Cleanup copes with either being absent.
    if (s->card->is_v2 && (rc = mscb_init_cgs(s, m, b, zm->ndus, g->has_dwcommit_extra))) goto fail;
    if (sch_wr_order_check && (rc = mscb_init_wr_order(s, m))) goto fail;
    m->rec.rd_fe_be_overlap = zm->rd_sram_overlap;
    // Needs the read pool built and rec.fewr chosen, so it cannot move above those steps.
    mscb_init_last_tag(s, (u32)z->mbi, m->last_tag, &m->rd.pool);
    mscb_init_last_tag(s, (u32)z->mbi, m->last_fewr_tag, m->rec.fewr);
    for (u32 i = 0; i < zm->ndus; i++) {
        const u32 du = zm->du[i];
        // The budget is indexed by the DU's position in the MSCB, the state array by its card-wide
        // number.
        sch_mdb_state *d = &s->mdbs[du_base + du];
        m->dus[i] = d;
        m->rec.dus[i] = &d->rec;
        rc = mdb_sch_init(s, d, g, m, b->bewr[i], zi, du, du_base + du);
        if (rc) goto fail;
        m->ndus_made = i + 1;
    }
    return 0;
// All failures meet here with rc already set, which is why the allocation branches assign -ENOMEM
// before jumping.
fail:
    init_fail(s, 9, rc);
    mscb_sch_cleanup(s, m);
    return rc;
}

// ---- write groups

void wrgrp_sch_cleanup(sch_dev_state *s, sch_wrgrp_state *g)
{
    // The MSCBs go before the shared front-end pool because their rec.fewr may point into it.
    for (u32 i = 0; i < g->nmscbs_made; i++)
        mscb_sch_cleanup(s, g->mscbs[i]);
    g->nmscbs_made = 0;
    kfree(g->wr_rqbuf);
    g->wr_rqbuf = nullptr;
    dbuf_tagpool_cleanup(s, &g->fewr);
}

// Copies the group's budget figures first, since mscb_sch_init reads them, then makes the shared
// pool and the request buffer, and last the MSCBs. An error from the shared pool returns directly
// because that pool has already undone itself.
int wrgrp_sch_init(sch_dev_state *s, sch_zone *z, u32 zi, u32 gi, sch_wrgrp_state *g, u32 global,
                   u32 mscb_base, u32 du_base)
{
    const dumap_wrgrp *w = &z->map->wrgrp[gi];
    const wrgrp_budget *wb = &s->budget->zone[zi].wrgrp[gi];
    g->rec.id = gi;
    g->rec.global = global;
    g->rec.ndus = w->ndus < SCH_ST_DUS_PER_WRGRP ? w->ndus : SCH_ST_DUS_PER_WRGRP;
    g->zone = zi;
    g->ctl = wb->ctl;
    g->shared_fewr = wb->shared_fewr;
    g->has_dwcommit_extra = wb->has_dwcommit_extra;
    g->rec.has_sub_blk_pool = wb->has_dwcommit_extra;
    g->rec.sram_blks_per_col = z->wr_sram_slots;
    g->nmscbs = w->nmscbs;
    // The DU records are not filled yet. Only their addresses are taken, which are fixed once the
    // card-wide array exists.
    for (u32 i = 0; i < g->rec.ndus; i++)
        g->rec.dus[i] = &s->mdbs[du_base + w->du[i]].rec;
    int rc = 0;
    u32 fe = wb->fewr.count;
    if (g->shared_fewr) {
        rc = dbuf_tagpool_init(s, g->ctl, &g->fewr, wb->fewr, (u32)zone_wrbuf_size(z), 1, 1);
        if (rc) {
            init_fail(s, 6, rc);
            return rc;
        }
    } else {
        // Without a shared pool the request buffer must cover the front-end mtags of all the
        // group's MSCBs together: four MSCBs with 3 each give 12.
        fe = 0;
        for (u32 i = 0; i < w->nmscbs; i++)
            fe += s->budget->zone[zi].mscb[w->mscb[i]].fewr.count;
    }
    g->wr_rqbuf_len = s->card->stags_per_mtag * 16 * (fe ? fe : 1);
    g->wr_rqbuf = (u8 *)kzalloc(g->wr_rqbuf_len, GFP_KERNEL);
    if (!g->wr_rqbuf) {
        SLOG(s, 502, "SCH Init failed due to %s allocation failure.\n", "wr-rqbuf");
        init_fail(s, 7, -ENOMEM);
        wrgrp_sch_cleanup(s, g);
        return -ENOMEM;
    }
    for (u32 i = 0; i < w->nmscbs; i++) {
        // The map numbers MSCBs within the zone, so mscb_base has to be added to reach the
        // card-wide array.
        const u32 k = w->mscb[i];
        g->mscbs[i] = &s->mscbs[mscb_base + k];
        rc = mscb_sch_init(s, z, zi, g, g->mscbs[i], k, mscb_base + k, du_base);
        if (rc) {
            init_fail(s, 8, rc);
            wrgrp_sch_cleanup(s, g);
            return rc;
        }
        g->nmscbs_made = i + 1;
    }
    sch_init_mscb_wrgrp_stats(&g->rec);
    return 0;
}

// ---- completion state and threads (their work: rq/ and cq/)

void comp_state_cleanup(sch_dev_state *s)
{
    // The thread is stopped before the queues are released, because its work runs over them.
    if (s->comp_thread_made) gworker_cleanup(&s->comp_thread);
    s->comp_thread_made = 0;
    for (u32 i = s->compqs_made; i-- > 0;)
        mpscq_cleanup(&s->compq[i].q);
    s->compqs_made = 0;
    mp_ctr_grp_cleanup_ctrs(&s->cst.grp);
    s->cst.nnodes = 0;
}

// Prepares the counters and completion queues before the thread that serves them. A failure after
// the counter group was made goes through comp_state_cleanup, which uses compqs_made to release
// only finished queues.
int comp_state_init(sch_dev_state *s)
{
    int rc = mp_ctr_grp_init_ctrs(&s->cst.grp, SCH_CQ_GRP_CTRS, MP_CTR_GRP_MAX_V2);
    if (rc) {
        init_fail(s, 14, rc);
        return rc;
    }
    sch_stats_reset_cq_global_stats(&s->cst);
    s->cst.nnodes = 1;
    s->backlog_mask = 0;
    for (u32 i = 0; i < SCH_COMPQS; i++) {
        memset(&s->cst.q[i], 0, sizeof(s->cst.q[i]));
        rc = mpscq_init(&s->compq[i].q, &s->frozen, s->dbg);
        if (rc) {
            init_fail(s, 14, rc);
            comp_state_cleanup(s);
            return rc;
        }
        spin_lock_init(&s->compq[i].lock);
        s->compqs_made = i + 1;
    }
    cq_queues_init(s);
    // A polled card gets no completion thread, so comp_thread_made stays 0 and cleanup has nothing
    // to stop.
    if (!s->polled) {
        char name[32];
        snprintf(name, sizeof(name), "%s_comp%s", "ncxsch", s->drive_name);
        // The prefix takes 11 of the 14 characters, so three of the drive name remain: "abcd"
        // gives "ncxsch_compabc".
        name[14] = '\0'; // the 15-byte name of the thread
        rc = gworker_init(&s->comp_thread, s, comp_wait_cond_fn, comp_work_fn, nullptr, name,
                          s->dbg, 5);
        if (rc) {
            init_fail(s, 13, rc);
            comp_state_cleanup(s);
            return rc;
        }
        s->comp_thread_made = 1;
    }
    return 0;
}
} // namespace

namespace
{
u32 log2_of(u64 v)
{
    // Rounds down for a value that is not a power of two. Zero is answered separately because
    // __builtin_clzll is undefined for it.
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

// The helpers' view of a zone. Block numbers count read blocks; a second
// plane's block lies one erase block above the first's.
void zone_info_init(sch_dev_state *s, u32 i)
{
    const sch_zone *z = s->zones[i];
    sch_zone_info *zi = &s->zinfo[i];
    *zi = {};
    // Shifts are relative to the read block. With 8 KiB read blocks (13), 32 KiB write blocks (15)
    // and 4 MiB erase blocks (22), wb_shift is 2 and eb_shift is 9, which makes base_blkb[2] 512.
    const u32 rb = log2_of(z->read_block_size);
    zi->wb_shift = log2_of(z->write_block_size) - rb;
    zi->eb_shift = log2_of(z->erase_block_size) - rb;
    zi->eb_size = z->erase_block_size;
    zi->wb_size = z->write_block_size;
    zi->base_blkb[0] = 0;
    zi->base_blkb[1] = 0;
    zi->base_blkb[2] = (s32)(1u << zi->eb_shift);
    zi->base_blkb[3] = 0;
    zi->num_cols = (u32)z->mbi;
    zi->rps = z->rps;
    zi->num_wrgrps = z->nwrgrps;
    // What a DW's user buffers hold: the read blocks of the write block's
    // data, not the reserved sectors' one.
    const u32 w = z->read_block_size ? (u32)(z->data_write_block_size / z->read_block_size) : 0;
    // The second entry covers two planes: with 24 KiB of data per write block and 8 KiB read
    // blocks the entries are 3 and 6.
    zi->dw_wbs[0] = w;
    zi->dw_wbs[1] = 2 * w;
    zi->fz = {&s->frozen, z->dbg, (int)s->card->drive, z->name};
}

// Adds up the write groups (`what` 0) or DUs (otherwise) of the zones before this one. It has to
// match the running bases in sch_dev_state_init: after zones of 16 and 32 DUs, zone 2 starts at
// 48.
u32 zone_base(const sch_dev_state *s, u32 zone, int what)
{
    u32 b = 0;
    for (u32 i = 0; i < zone && i < s->nzones; i++)
        b += what == 0 ? s->zones[i]->nwrgrps : (u32)s->zones[i]->ndus;
    return b;
}

// A bad zone index arrives as a null `z`; the card's own figures then fill the record, but
// sch_freeze_zone is passed a null zone.
void stop(sch_dev_state *s, const sch_zone *z, const char *fn, const char *what, u32 v, u32 n)
{
    frozen_zone fz = {&s->frozen, z ? z->dbg : s->dbg, (int)s->card->drive, z ? z->name : ""};
    sch_freeze_zone(z ? &fz : nullptr, what, fn, v, n);
}
} // namespace

// Turns a zone-relative group number into its card-wide state. A bad zone or id goes through
// stop() and yields null, so callers have to check the result.
sch_wrgrp_state *get_wrgrp_from_id(sch_dev_state *s, u32 zone, u32 id)
{
    const sch_zone *z = zone < s->nzones ? s->zones[zone] : nullptr;
    if (!z || id >= z->nwrgrps) {
        stop(s, z, "get_wrgrp_from_id", "%s(): invalid wrgid %d, num wrgps %d", id,
             z ? z->nwrgrps : 0);
        return nullptr;
    }
    return &s->wrgrps[zone_base(s, zone, 0) + id];
}

// The same lookup for DUs, with zone_base counting DUs instead of groups.
sch_mdb_state *get_mdb_from_index(sch_dev_state *s, u32 zone, u32 du)
{
    const sch_zone *z = zone < s->nzones ? s->zones[zone] : nullptr;
    if (!z || du >= (u32)z->ndus) {
        stop(s, z, "get_mdb_from_index", "%s(): invalid du index %d, zone_units %d", du,
             z ? (u32)z->ndus : 0);
        return nullptr;
    }
    return &s->mdbs[zone_base(s, zone, 1) + du];
}

// Answers from pending counts whether the DU can take more writes: flags[0] follows the single-
// and two-plane counts together, flags[1] mainly the two-plane count. The counters are read one by
// one without a lock, so the answer is a snapshot. On -EINVAL the flags are not written.
int ndm_get_du_dyn_state(sch_dev_state *s, u32 zone, u32 du, u8 flags[2])
{
    const sch_zone *z = zone < s->nzones ? s->zones[zone] : nullptr;
    if (!z || du >= (u32)z->ndus) return -EINVAL;
    const int dev_dp = s->card->dp;
    flags[1] = 1;
    flags[0] = (u8)dev_dp;
    const sch_mdb_state *d = &s->mdbs[zone_base(s, zone, 1) + du];
    const sch_mscb_state *m = &s->mscbs[d->rec.mscb->global];
    // With write QoS off, or the MSCB in another state than 1, no pending count matters and the
    // defaults stand: flags[1] set, flags[0] set on dp cards only.
    if (!enable_wr_qos || READ_ONCE(m->state) != 1) return 0;
    const s32 limit = s->card->is_v2 ? 3 : 1;
    auto a_of = [](const sch_mdb &r) {
        return READ_ONCE(r.pend_commit_sp) + READ_ONCE(r.pend_nonewt_sp);
    };
    auto b_of = [](const sch_mdb &r) {
        return READ_ONCE(r.pend_commit_dp) + READ_ONCE(r.pend_nonewt_dp);
    };
    const s32 a = a_of(d->rec), b = b_of(d->rec);
    // The DU's own load decides first. A pending erase together with any pending write, or a count
    // at the limit, clears both flags. The limit is 3 on v2 cards and 1 on others, where a single
    // pending write is enough.
    if ((READ_ONCE(d->rec.pend_er) && a + b > 0) || a + b >= limit) {
        flags[0] = flags[1] = 0;
        return 0;
    }
    const sch_wrgrp *g = d->rec.wrgrp;
    s32 sa = 0, sb = 0;
    // Then the sums grow over the group's DUs until both flags are clear. On a v2 dp card, DUs
    // with 1 and 2 pending single-plane writes reach 3, which clears flags[0] but keeps flags[1],
    // as the two-plane sum is still 0.
    for (u32 i = 0; i < g->ndus && (flags[0] || flags[1]); i++) {
        const sch_mdb &o = *g->dus[i];
        const s32 oa = a_of(o), ob = b_of(o);
        sa += oa;
        sb += ob;
        if (sa + sb >= limit) {
            flags[0] = 0;
            if (!dev_dp) flags[1] = 0;
        }
        if (sb >= limit) flags[1] = 0;
        // A group member with a pending erase blocks by the kind of write it also has pending:
        // two-plane writes clear both flags, single-plane ones only flags[0] on a dp card.
        if (READ_ONCE(o.pend_er)) {
            if (ob) flags[0] = flags[1] = 0;
            if (oa) {
                flags[0] = 0;
                if (!dev_dp) flags[1] = 0;
            }
        }
    }
    return 0;
}

// Seeds one tag per column from a single mtag: with 4 stags per mtag and mtag 10, columns 0 to 3
// get 40 to 43. The shift is right only when stags_per_mtag is a nonzero power of two.
void mscb_init_last_tag(const sch_dev_state *s, u32 n, u32 *tags, const tagpool *pool)
{
    const u32 shift = (u32)__builtin_ctz(s->card->stags_per_mtag);
    const u32 m = tagpool_get_mtag(pool);
    for (u32 i = 0; i < n; i++)
        tags[i] = (m << shift) + i;
}

// One entry per erase block of a subchannel; this sets the length of the arrays in
// mscb_init_wr_order.
u32 sch_wr_order_len(const zone_card *c)
{
    return c->eb_per_schan;
}

// Pool k holds buffers of 1 KiB << k, enough for two write buffers' worth but at most 256. For a
// 32 KiB write buffer, k = 0 gives 64 and k = 5 gives 2.
void mscb_wrbuf_pool_shape(const sch_zone *z, u32 k, u64 *size, int *count)
{
    const u64 b = zone_wrbuf_size(z);
    const u32 npools = get_num_wrbuf_pools(z);
    *size = 1024ull << k;
    u64 n = 2 * (b / *size);
    if (n > 256) n = 256;
    // With init_dmawr_buf off each pool is cut to 4 buffers. Otherwise the pool of the largest
    // size is raised to at least 32, where the division gives very few.
    if (!init_dmawr_buf) {
        if (n > 4) n = 4;
    } else if (k + 1 == npools && n < 32) {
        n = 32;
    }
    if (n < 1) n = 1;
    *count = (int)n;
}

// The threads stop first because they use everything below. The groups follow while the DU, MSCB
// and mtag arrays and the operation area still exist, and those arrays go last. It is also the
// failure path of sch_dev_state_init, so members not reached yet must still be zero or null.
void sch_dev_state_cleanup(sch_dev_state *s)
{
    if (s->sch_thread_made) gworker_cleanup(&s->sch_thread);
    s->sch_thread_made = 0;
    comp_state_cleanup(s);
    delete s->active_submitters;
    s->active_submitters = nullptr;
    for (u32 i = 0; i < s->nwrgrps_made; i++)
        wrgrp_sch_cleanup(s, &s->wrgrps[i]);
    s->nwrgrps_made = 0;
    kfree(s->rdq_pending);
    kfree(s->erq_pending);
    kfree(s->wrq_pending);
    s->rdq_pending = s->erq_pending = s->wrq_pending = nullptr;
    kfree(s->op_area.sets);
    s->op_area = {};
    delete[] s->mscbs;
    delete[] s->mdbs;
    delete[] s->wrgrps;
    s->mscbs = nullptr;
    s->mdbs = nullptr;
    s->wrgrps = nullptr;
    for (u32 k = 0; k < ZN_MAX_CTRLRS; k++) {
        kfree(s->mtags[k]);
        s->mtags[k] = nullptr;
    }
    delete s->budget;
    s->budget = nullptr;
}

// Marks one slot idle with no DU or operation and stores its place both as a byte offset and as
// the page number used in commands. Indexes outside the table give -EINVAL and write nothing.
int dev_init_wr_sram_blk(sch_dev_state *s, u32 db, u32 ch, u32 slot, u32 off)
{
    if (db >= WR_SRAM_DBS || ch >= WR_SRAM_CHANS || slot >= WR_SRAM_SLOTS) return -EINVAL;
    s->sram_tbl[wr_sram_index(db, ch, slot)] = {WR_SRAM_IDLE, WR_SRAM_NO_DU, WR_SRAM_NO_OP, off,
                                                zone_sram_page(s->card, off)};
    return 0;
}

// Slots are laid out upwards from the end of the read SRAM, one write page apart, at the same
// offset on each channel of the zone's metaslices. With rd_sram 65536 and 32 KiB pages, slot 0 is
// at 65536 and slot 1 at 98304.
void zone_init_wr_sram_blks(sch_dev_state *s, const sch_zone *z)
{
    const zone_card *c = s->card;
    u32 off = z->map->rd_sram;
    for (u32 p = 0; p < z->wr_sram_slots && p < WR_SRAM_SLOTS; p++) {
        for (u32 db = 0; db < WR_SRAM_DBS; db++) {
            if (!(z->db_mask & (1ull << db))) continue;
            for (u32 ch = 0; ch < c->channels; ch++)
                dev_init_wr_sram_blk(s, db, ch, p, off);
        }
        off += c->write_page_size;
    }
}

// `s` must arrive zeroed: the totals are added to, and cleanup trusts its flags and pointers. The
// zones must be laid out already and, like the card, outlive the state, which keeps pointers to
// them.
int sch_dev_state_init(sch_dev_state *s, const zone_card *c, sch_zone *const *zones, u32 nzones,
                       pci_dev *pdev, const char *drive_name, ncxcommon::debugctrl *dbg, int polled)
{
    s->card = c;
    s->pdev = pdev;
    s->dbg = dbg;
    s->polled = polled;
    snprintf(s->drive_name, sizeof(s->drive_name), "%s", drive_name);
    // Rejected before anything is allocated, so this return needs no cleanup.
    if (nzones > 8) return -EINVAL;
    s->nzones = nzones;
    int rc = 0;
    for (u32 k = 0; k < c->nctrlrs; k++) {
        s->mtags[k] = (mtag_record *)kzalloc(sizeof(mtag_record) * c->ctl[k].mtags, GFP_KERNEL);
        if (!s->mtags[k]) {
            init_fail(s, 1, -ENOMEM);
            sch_dev_state_cleanup(s);
            return -ENOMEM;
        }
    }
    s->budget = new (std::nothrow) tag_budget;
    if (!s->budget) {
        sch_dev_state_cleanup(s);
        return -ENOMEM;
    }
    // The totals are needed before any array is allocated, since groups, MSCBs and DUs of all
    // zones share one array each.
    for (u32 i = 0; i < nzones; i++) {
        s->zones[i] = zones[i];
        s->nmscbs += zones[i]->nmscbs;
        s->ndus += (u32)zones[i]->ndus;
        s->nwrgrps += zones[i]->nwrgrps;
    }
    for (u32 i = 0; i < nzones; i++) {
        zone_info_init(s, i);
        zone_init_wr_sram_blks(s, zones[i]);
    }
    // Has to precede the groups, which take their pool ranges from s->budget.
    rc = sch_tag_budget(c, zones, nzones, 0, s->budget);
    if (rc) {
        sch_dev_state_cleanup(s);
        return rc;
    }
    // The trailing parentheses zero the elements, and the cleanup functions depend on that for
    // their `made` flags. The nothrow form returns null, so one test below covers all four
    // allocations.
    s->mscbs = new (std::nothrow) sch_mscb_state[s->nmscbs ? s->nmscbs : 1]();
    s->mdbs = new (std::nothrow) sch_mdb_state[s->ndus ? s->ndus : 1]();
    s->wrgrps = new (std::nothrow) sch_wrgrp_state[s->nwrgrps ? s->nwrgrps : 1]();
    s->op_area.count = s->ndus * SCH_OP_CLASSES;
    s->op_area.sets = (du_op_stats *)kzalloc(
        sizeof(du_op_stats) * (s->op_area.count ? s->op_area.count : 1), GFP_KERNEL);
    if (!s->mscbs || !s->mdbs || !s->wrgrps || !s->op_area.sets) {
        sch_dev_state_cleanup(s);
        return -ENOMEM;
    }
    // Running bases for MSCBs, DUs and groups. If zone 0 has 64 DUs, DU 5 of zone 1 is mdbs[69].
    u32 mb = 0, db = 0, gb = 0;
    for (u32 i = 0; i < nzones; i++) {
        sch_zone *z = zones[i];
        for (u32 g = 0; g < z->nwrgrps; g++) {
            rc = wrgrp_sch_init(s, z, i, g, &s->wrgrps[gb + g], gb + g, mb, db);
            if (rc) {
                init_fail(s, 3, rc);
                init_fail(s, 2, rc);
                sch_dev_state_cleanup(s);
                return rc;
            }
            // Raised only after success, because a group that failed has already released itself.
            s->nwrgrps_made = gb + g + 1;
        }
        if (polled) {
            spin_lock_init(&s->polled_zios[i].lock);
            INIT_LIST_HEAD(&s->polled_zios[i].zios);
            s->polled_zios[i].active = 0;
        }
        mb += z->nmscbs;
        db += (u32)z->ndus;
        gb += z->nwrgrps;
    }
    // One byte per MSCB or group, rounded up to whole 8-byte words: 20 MSCBs give mw = 3 and 24
    // bytes.
    const u32 mw = (s->nmscbs + 7) / 8, gw = (s->nwrgrps + 7) / 8;
    s->rdq_pending = (u8 *)kzalloc(8 * (mw ? mw : 1), GFP_KERNEL);
    s->erq_pending = (u8 *)kzalloc(8 * (mw ? mw : 1), GFP_KERNEL);
    s->wrq_pending = (u8 *)kzalloc(8 * (gw ? gw : 1), GFP_KERNEL);
    s->active_submitters = new (std::nothrow) std::atomic<s32>(0);
    if (!s->rdq_pending || !s->erq_pending || !s->wrq_pending || !s->active_submitters) {
        sch_dev_state_cleanup(s);
        return -ENOMEM;
    }
    for (u32 k = 0; k < ZN_MAX_CTRLRS; k++) {
        spin_lock_init(&s->ctl_comp[k].lock);
        memset(s->ctl_comp[k].c16, 0, sizeof(s->ctl_comp[k].c16));
        memset(s->ctl_comp[k].c8, 0, sizeof(s->ctl_comp[k].c8));
    }
    rc = comp_state_init(s);
    if (rc) {
        init_fail(s, 12, rc);
        sch_dev_state_cleanup(s);
        return rc;
    }
    // The request and erase state is set up before the scheduler thread starts, as that thread may
    // run at once.
    rq_state_init(s);
    er_state_init(s);
    if (!polled) {
        char name[32];
        snprintf(name, sizeof(name), "%s_sch%s", "ncxsch", s->drive_name);
        // Here the prefix takes 10 characters, leaving four of the drive name.
        name[14] = '\0'; // the 15-byte name of the thread
        rc = gworker_init(&s->sch_thread, s, sch_wait_cond_fn, sch_work_fn, nullptr, name, s->dbg,
                          GWORKER_NO_TIMEOUT);
        if (rc) {
            sch_dev_state_cleanup(s);
            return rc;
        }
        s->sch_thread_made = 1;
    }
    s->copy_mode = 0;
    s->frozen = 0;
    s->force_issue_pending = 0;
    u64 cycles = 0;
    // Mode 1 selects copy mode outright; mode 2 selects it only if there is a PCI device and the
    // measurement favours DMA. Any other mode leaves it 0.
    if (dma_mode == 1 || (dma_mode == 2 && pdev && is_dma_better_than_memcpy(&pdev->dev, &cycles)))
        s->copy_mode = 1;
    return 0;
}

} // namespace ncxv2
