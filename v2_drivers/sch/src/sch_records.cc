// What the I/O records fix by themselves: an early nio's request count, the
// allocation layout of a pooled zio and a zone's submission table.
#include <cerrno>

#include "sch_ops.h"
#include "sch_req.h"

namespace ncxv2
{

s32 early_iorp_max_reqs(const early_iorp &p)
{
    switch (p.op) {
    case NIO_OP_DW: {
        s32 stages = __builtin_popcount(p.dw_stages & 7u);
        return p.num_iounits * (stages ? stages : 3);
    }
    case NIO_OP_SUB_BI_READ:
        return p.num_iounits * 2;
    default:
        return p.num_iounits;
    }
}

int zio_pooled_layout(s32 max_iounits, s32 max_iodescs, s32 priv_size, size_t req_area,
                      zio_layout *out)
{
    if (max_iounits < 0 || max_iodescs < 0 || priv_size < 0) return -EINVAL;
    zio_layout l;
    l.iou_off = sizeof(zio);
    l.iod_off = l.iou_off + (size_t)max_iounits * sizeof(iounit);
    l.priv_off = l.iod_off + (size_t)max_iodescs * sizeof(iodesc);
    l.req_off = (l.priv_off + (size_t)priv_size + 7) & ~(size_t)7;
    if (req_area > ZIO_POOLED_MAX) return -E2BIG;
    l.total = l.req_off + req_area;
    if (l.total > ZIO_POOLED_MAX) return -E2BIG;
    *out = l;
    return 0;
}

void submit_fill_op_table(submit_op_row rows[NIO_OP_COUNT], const submit_geom &g)
{
    rows[NIO_OP_READ] = {512, 512, g.rb_size, setup_msc_req_fn, 1, MSC_REQ_OP_READ};
    // Each delayed-write stage sets its own operation (msc_op unused); only
    // the DW-Write stage walks its iodescs.
    rows[NIO_OP_DW] = {64, 64, g.wb_data_size, setup_msc_req_dw, 1, 0};
    rows[NIO_OP_WRITE] = {g.wb_size, g.wb_col_size, g.wb_data_size, setup_msc_req_fn, 1,
                          MSC_REQ_OP_NONEWT_WR};
    rows[NIO_OP_SUB_BI_READ] = {g.rb_size, g.rb_size, g.rb_size, setup_msc_req_sub_bi_rd, 1,
                                MSC_REQ_OP_SUB_BI_READ};
    rows[NIO_OP_ERASE] = {g.eb_size, g.eb_size, g.eb_size, setup_msc_req_fn, 0,
                          MSC_REQ_OP_ERASE};
    rows[NIO_OP_ALT_SET] = {g.wb_size, g.wb_size, g.wb_size, setup_msc_req_fn, 0,
                            MSC_REQ_OP_ALT_SET};
    rows[NIO_OP_ALT_SCAN] = {g.wb_size, g.wb_size, g.wb_size, setup_msc_req_fn, 0,
                             MSC_REQ_OP_ALT_SCAN};
}

} // namespace ncxv2
