// The read's completion function: the data from the request's DMA target
// into the caller's buffers, the data attribute when asked, the tags back,
// a read that met a front-end error run again while runs remain, the
// statuses folded into the iounit and the nio, and the nio's EndIO class.
#include <cstring>

#include "pcie_calib.h"
#include "plat/uaccess.h"
#include "sch_cq.h"
#include "sch_rq.h"

namespace ncxv2
{

// The request's bytes into its iounit's descriptors in order, each taking
// at most its length; a descriptor without an address takes its share
// unwritten. -EFAULT when a user buffer refused the copy.
int rd_comp_deliver(msc_req *rq, const u8 *src, u64 len)
{
    iounit *iou = rq->iou;
    zio *z = rq->zio;
    if (!iou || !iou->iod || !src) return 0;
    const bool user = z && (z->io.flags & NIO_F_USER_BUF);
    const iodesc *d = iou->iod;
    const s32 max = z ? z->max_iodescs : 0;
    const iodesc *end = z && z->io.iodesc && max > 0 ? z->io.iodesc + max : nullptr;
    int rc = 0;
    while (len && (!end || d < end)) {
        const u64 n = d->len < len ? d->len : len;
        if (d->addr && n) {
            if (user) {
                if (copy_to_user((void __user *)(uintptr_t)d->addr, src, n)) rc = -EFAULT;
            } else {
                memcpy((void *)(uintptr_t)d->addr, src, n);
            }
        }
        src += n;
        len -= n;
        d++;
    }
    return rc;
}

void rd_comp_give_back_tags(sch_dev_state *s, msc_req *rq)
{
    if (!rq->num_mtags || !rq->mtags || !rq->mscb) return;
    const u32 k = rq->mscb->ctrlr;
    const u16 last = rq->mtags[rq->num_mtags - 1];
    if (k >= CQ_MAX_CTRLRS || !s->mtags[k] || last >= s->card->ctl[k].mtags) return;
    auto *pool = const_cast<tagpool *>(s->mtags[k][last].pool);
    if (!pool) return;
    for (u32 i = 0; i < rq->num_mtags; i++)
        tagpool_put(pool, rq->mtags[i]);
}

namespace
{

void set_result(zio *z, s32 err)
{
    if (err && !z->result) z->result = err;
}

// The request's statuses into its iounit and nio, once.
void fold_status(msc_req *rq)
{
    if (rq->sif & MSC_REQ_SI_FLAG_COMP_DONE) return;
    rq->sif |= MSC_REQ_SI_FLAG_COMP_DONE;
    const u32 planes = (rq->rqf & IOU_F_DOUBLE_PLANE) ? 2 : 1;
    if (rq->sif & MSC_REQ_SI_FLAG_COL_STATUS) {
        for (u32 p = 0; p < planes; p++)
            consolidate_per_slice_status_slow_for_plane(rq, p);
        return;
    }
    iounit *iou = rq->iou;
    zio *z = rq->zio;
    if (!iou || !z) return;
    u8 *unit[2] = {&iou->p0_status, &iou->p1_status};
    bool any = false;
    for (u32 p = 0; p < planes && p < 2 && p < rq->num_plane_status; p++) {
        const u8 st = rq->plane_status[p];
        if (!st) continue;
        any = true;
        if ((st & BLK_STATUS_MASK) > (*unit[p] & BLK_STATUS_MASK)) {
            *unit[p] = st;
            z->io.estatus |= NIO_ESTATUS_NEED_SCAN;
        }
        set_result(z, sch_zio_status(*unit[p]));
    }
    if (!any)
        for (u32 p = 0; p < planes && p < 2; p++)
            set_result(z, sch_zio_status(*unit[p]));
}

} // namespace

EndIO rd_comp_finish(msc_req *rq)
{
    fold_status(rq);
    return zio_req_back(rq->zio, ENDIO_DONE);
}

EndIO do_rd_dcq_processing(msc_req *rq)
{
    zone_desc *zd = rq->zone;
    sch_dev_state *s = zd ? zd_dev(zd) : nullptr;
    zio *z = rq->zio;
    bool reissue = false;
    if (!(rq->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE)) {
        reissue = (rq->sif & MSC_REQ_SI_FLAG_COL_STATUS) && rq->rd_retry_count <= 2;
        if (!reissue) {
            // The platform's DMA is coherent: nothing to synchronise.
            const dmawr_buf *m = rq->data_map ? rq->data_map : &rq->dma_map;
            const u8 *data = (const u8 *)(uintptr_t)m->cpu;
            if (!(rq->sif & MSC_REQ_SI_FLAG_DEV_ADDR)) {
                if (rd_comp_deliver(rq, data, rq->length) && z) set_result(z, -EFAULT);
            }
            if ((rq->sif & MSC_REQ_SI_FLAG_DATA_ATTR) && rq->iou && data) {
                u16 acc = IOU_CHKSUM_INIT;
                calculate_checksum(data, rq->length, &acc);
                rq->iou->iou_chksum = acc;
            }
            if ((rq->sif & MSC_REQ_SI_FLAG_MAPPED) && s && s->pdev)
                dma_unmap_single(&s->pdev->dev, (dma_addr_t)m->bus, rq->length, DMA_FROM_DEVICE);
        }
        if (s) rd_comp_give_back_tags(s, rq);
    }
    if (reissue) {
        rq->rd_retry_count++;
        rq->sif &= ~(MSC_REQ_SI_FLAG_COL_STATUS | MSC_REQ_SI_FLAG_CREDITS);
        if (s) sch_rd_reissue(s, rq);
        return ENDIO_PENDING;
    }
    if (s) sch_comp_issue_mscb(s, rq);
    return rd_comp_finish(rq);
}

} // namespace ncxv2
