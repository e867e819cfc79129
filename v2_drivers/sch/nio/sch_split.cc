// The split of an iounit into the zio's requests: its DU and position
// (lbn2pbn), one request per operation, the chained stages of a delayed
// write, the two halves of a sub-block-index read, the pair of a dependent
// DW-Write, and the walk of its iodescs.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "port_freeze.h"
#include "sch_dev.h"

namespace ncxv2
{

namespace
{

// A zio without a pool is an early one, so the name printed here agrees with the early_io value of
// 1 in the same messages.
const char *pool_name(const zio *z)
{
    return z->pool ? z->pool->name : "early-io";
}

// The next in-order slot, or the next from the end of the range.
msc_req *slot_in_order(zio *z, split_ctx *c)
{
    // msc_used is the number of slots taken by earlier ranges of the nio. The caller raises count
    // after taking the slot; with msc_used 4 and count 2 this is slot 6, and asking again before
    // the increment gives slot 6 again.
    return zio_req(z, z->msc_used + c->count);
}
msc_req *slot_from_end(zio *z, split_ctx *c)
{
    // Partners fill the range backwards: with msc_used 0 and expected 4, the first partner gets
    // slot 3 and the second slot 2. They stay clear of the in-order slots as long as count plus
    // partners does not exceed expected.
    return zio_req(z, z->msc_used + c->expected - 1 - c->partners);
}

int locate(zone_desc *zd, const iounit *iou, ndm_pbn *pbn)
{
    sch_zone *z = zd_zone(zd);
    int rc = lbn2pbn(z, iou->offset, pbn);
    if (rc)
        FMM_LOG(z->dbg, 3, 'E', 0x08, "lbn2pbn failed on zone: %s offset: %lld rc: %d.\n", z->name,
                (long long)iou->offset, rc);
    return rc;
}

// The fields every request of an iounit gets.
void fill_common(zone_desc *zd, zio *z, iounit *iou, const ndm_pbn &pbn, msc_req *r, u32 op,
                 u32 stats_class, u32 len, u32 rqf)
{
    r->phys_loc = pbn;
    r->zone = zd;
    // The DU that locate found picks the mdb. Without a device state or an mdb for it, both mdb
    // and mscb are left null.
    sch_mdb_state *d = zd_dev(zd) ? get_mdb_from_index(zd_dev(zd), zd_slot(zd), pbn.du) : nullptr;
    r->mdb = d ? &d->rec : nullptr;
    r->mscb = d ? d->rec.mscb : nullptr;
    r->zio = z;
    r->iou = iou;
    // The chain count, partner and link are cleared here, so a caller must set them after this
    // call, not before it.
    r->n_chained = 0;
    r->rqf = rqf;
    r->op = op;
    r->stats_class = stats_class;
    r->length = len;
    r->partner = nullptr;
    r->link = nullptr;
}

bool dp(const iounit *iou)
{
    return iou->flags & IOU_F_DOUBLE_PLANE;
}

} // namespace

int validate_iodescs(zone_desc *zd, zio *z, iounit *iou, split_ctx *c)
{
    // The bounds come from the iounit's own mapping when the nio asks for that, otherwise from the
    // one mapping of the whole nio.
    const pci_map *m = (z->io.flags & NIO_F_USE_IOU_DMA_BUF) ? iou->dma_map : z->io.dma_map;
    const iodesc *d = iou->iod;
    // The iodescs must cover at least the iounit's length; the last may run past it. A length of
    // 8192 over iodescs of 4096 takes two rounds and adds 2 to c->iodescs.
    s32 remaining = (s32)iou->len;
    // The iodescs and their addresses may come from user space: what does
    // not fit is refused, never a reason to stop the card.
    while (remaining > 0) {
        const iodesc *first = z->io.iodesc, *end = first ? first + z->max_iodescs : nullptr;
        // c->iodescs runs on over all iounits of the split, so the limit holds for their sum. With
        // no iodesc array both bounds are null, and a non-null d then fails the end test.
        if (c->iodescs + 1 > z->max_iodescs || !d || d < first || d >= end) {
            printk("num_iodescs used is more than what was allocated in ZIO. allocated %d used %d "
                   "early_io %d op %d, pool %s\n",
                   z->max_iodescs, c->iodescs + 1, z->pool ? 0 : 1, (int)z->io.op, pool_name(z));
            return -EINVAL;
        }
        if (iou->flags & IOU_F_PCI_MAPPED) {
            const u64 ms = m ? m->dma : 0, me = m ? m->dma + m->size : 0;
            const u64 ds = d->addr, de = d->addr + d->len;
            // The end is exclusive, and de < ds catches an address that wraps. For a mapping at
            // 0x1000 of size 0x1000, an iodesc at 0x1800 with length 0x800 passes, and one with
            // length 0x801 is refused.
            if (!m || de < ds || ds < ms || de > me) {
                port_dump_stack(zd_dbg(zd));
                FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                        "Invalid dma_address for pci mapped buffer in iounit.iou-flags 0x%x, "
                        "mapped-pci-start-addr 0x%llx,mapped-pci-end-addr 0x%llx, "
                        "iodesc-buf-addr 0x%llx,iodesc-buf-end-addr 0x%llx\n",
                        iou->flags, (unsigned long long)ms, (unsigned long long)me,
                        (unsigned long long)ds, (unsigned long long)de);
                return -EINVAL;
            }
        }
        c->iodescs++;
        remaining -= (s32)d->len;
        // A zero length would never cover the iounit: the next one is
        // checked in turn.
        d++;
    }
    return 0;
}

void num_msc_reqs_overflow(zio *z, int used)
{
    printk("num_msc_reqs used is more than what was allocated in ZIO. allocated %d used %d "
           "early_io %d op %d, pool %s\n",
           z->max_msc_reqs, used, z->pool ? 0 : 1, (int)z->io.op, pool_name(z));
}

// One iounit becomes one request, with the operation taken from the submission table. A
// double-plane NONEWT write changes the statistics class but keeps its operation.
int setup_msc_req_fn(zone_desc *zd, zio *z, iounit *iou, int, int walk_iodescs, split_ctx *c)
{
    ndm_pbn pbn;
    if (int rc = locate(zd, iou, &pbn)) return rc;
    const submit_op_row &row = zd_io(zd)->submit_table[z->io.op];
    msc_req *r = slot_in_order(z, c);
    u32 cls = row.msc_op;
    if (row.msc_op == MSC_REQ_OP_NONEWT_WR && dp(iou)) cls = MSC_REQ_STATS_NONEWT_WR_DP;
    fill_common(zd, z, iou, pbn, r, row.msc_op, cls, (u32)iou->len, iou->flags & RQF_IOU_MASK);
    c->count++;
    if (walk_iodescs) return validate_iodescs(zd, z, iou, c);
    return 0;
}

// A write without start or commit becomes one early request, plus one for its dependent if paired.
// Any other mix of stages becomes a chain with one request per stage bit.
int setup_msc_req_dw(zone_desc *zd, zio *z, iounit *iou, int paired, int walk_iodescs, split_ctx *c)
{
    sch_zone *zn = zd_zone(zd);
    ndm_pbn pbn;
    if ((iou->flags & IOU_F_DW_STAGES) == IOU_F_DW_WRITE) {
        if (int rc = locate(zd, iou, &pbn)) return rc;
        msc_req *r = slot_in_order(z, c);
        fill_common(zd, z, iou, pbn, r, MSC_REQ_OP_DW_WRITE, MSC_REQ_OP_DW_WRITE, (u32)iou->len,
                    iou->flags & RQF_IOU_MASK);
        c->count++;
        c->early++;
        // This path checks the iodescs whatever walk_iodescs says.
        if (int rc = validate_iodescs(zd, z, iou, c)) return rc;
        if (paired) {
            iounit *dep = iou + 1;
            ndm_pbn dpbn;
            if (int rc = locate(zd, dep, &dpbn)) return rc;
            msc_req *pr = slot_from_end(z, c);
            fill_common(zd, z, dep, dpbn, pr, MSC_REQ_OP_DW_WRITE, MSC_REQ_OP_DW_WRITE,
                        (u32)dep->len, dep->flags & RQF_IOU_MASK);
            // The partner is counted apart from count, because it hangs on the first request and
            // does not follow it in the in-order slots.
            c->partners++;
            if (int rc = validate_iodescs(zd, z, dep, c)) return rc;
            r->partner = pr;
        }
        return 0;
    }
    if (int rc = locate(zd, iou, &pbn)) return rc;
    // With a data_write_block_size of 32768 and an mbi of 4 the unit is 8192, or 16384 for double
    // plane. Start and commit then get 4 * 16384 = 65536 bytes, or 16384 with ONESCH.
    const u64 unit = zn->data_write_block_size / (u64)zn->mbi * (dp(iou) ? 2 : 1);
    const u64 cols = (iou->flags & IOU_F_ONESCH) ? 1 : (u64)zn->mbi;
    // The order of this table is the order of the chain: start, write, commit.
    static const struct {
        u32 bit, op, dp_cls;
    } stages[] = {{IOU_F_DW_START, MSC_REQ_OP_DW_START, MSC_REQ_STATS_DW_START_DP},
                  {IOU_F_DW_WRITE, MSC_REQ_OP_DW_WRITE, MSC_REQ_STATS_DW_WRITE_DP},
                  {IOU_F_DW_COMMIT, MSC_REQ_OP_DW_COMMIT, MSC_REQ_STATS_DW_COMMIT_DP}};
    msc_req *head = nullptr, *prev = nullptr;
    for (const auto &st : stages) {
        if (!(iou->flags & st.bit)) continue;
        msc_req *r = slot_in_order(z, c);
        const u32 len = st.op == MSC_REQ_OP_DW_WRITE ? (u32)iou->len : (u32)(cols * unit);
        fill_common(zd, z, iou, pbn, r, st.op, dp(iou) ? st.dp_cls : st.op, len,
                    iou->flags & RQF_IOU_MASK);
        if (st.op == MSC_REQ_OP_DW_WRITE) c->early++;
        if (!head) {
            head = r;
        } else {
            prev->link = r;
            // The head holds the number of requests behind it: with all three stages it ends at 2,
            // and the links run from start to write to commit.
            head->n_chained++;
        }
        prev = r;
        c->count++;
    }
    // The iodescs describe the data of the write stage, so a start or commit without a write has
    // none to check.
    if (walk_iodescs && (iou->flags & IOU_F_DW_WRITE)) return validate_iodescs(zd, z, iou, c);
    return 0;
}

int setup_msc_req_sub_bi_rd(zone_desc *zd, zio *z, iounit *iou, int, int walk_iodescs, split_ctx *c)
{
    ndm_pbn pbn;
    if (int rc = locate(zd, iou, &pbn)) return rc;
    msc_req *a = slot_in_order(z, c);
    fill_common(zd, z, iou, pbn, a, MSC_REQ_OP_SUB_BI_READ, MSC_REQ_OP_SUB_BI_READ, (u32)iou->len,
                iou->flags | RQF_SUB_BI_FIRST);
    c->count++;
    // This gives the next slot because count was raised in between. Both halves carry the full
    // iounit length and differ in their FIRST and SECOND flags; the second points back to the
    // first.
    msc_req *b = slot_in_order(z, c);
    fill_common(zd, z, iou, pbn, b, MSC_REQ_OP_SUB_BI_READ, MSC_REQ_OP_SUB_BI_READ, (u32)iou->len,
                iou->flags | RQF_SUB_BI_SECOND);
    b->partner = a;
    c->count++;
    if (walk_iodescs) return validate_iodescs(zd, z, iou, c);
    return 0;
}

// The first iounit's PCI flag alone decides here for the whole range.
int can_aggr_usbs(zio *z, int is_first)
{
    const u32 f = z->io.flags;
    return (f & NIO_F_USB_IOUS) && !(f & NIO_F_FORCE_WAKE) && is_first && z->io.iou &&
           (z->io.iou[0].flags & IOU_F_PCI_MAPPED);
}

void ndm_get_offset_info(zone_desc *zd, u64 off, s32 du, u32 db[2], u32 slice[2], u32 *unit,
                         u32 *ch, u32 *subch)
{
    sch_zone *z = zd_zone(zd);
    const u64 colb = 2ull * z->rps;
    // On these returns the outputs are left untouched, so the caller must have set them
    // beforehand.
    if (!colb || du < 0 || du >= z->ndus || !z->map || !z->card) return;
    // With an rps of 64K a column is 128K, and an mbi of 4 makes a stripe of 512K. Offset 700K
    // lies 188K into its stripe, which is column 1.
    const u32 col = (u32)((off % ((u64)z->mbi * colb)) / colb);
    if (col >= ZN_MAX_COLS) return;
    const dumap_col &dc = z->map->du[du].col[col];
    *unit = dc.msl;
    *ch = dc.channel;
    *subch = dc.subchannel;
    // Zero slices per db is taken as 2, which also keeps the division below from dividing by zero.
    // Slices 4 and 5 then both give db 2.
    const u32 per_db = z->card->slices_per_db ? z->card->slices_per_db : 2;
    for (int k = 0; k < 2; k++) {
        slice[k] = dc.msl < ZN_MAX_DBS ? z->card->db_slices[dc.msl][k] : 0;
        db[k] = slice[k] / per_db;
    }
}

} // namespace ncxv2
