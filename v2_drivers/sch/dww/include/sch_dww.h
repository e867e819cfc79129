// The DW-Write data path: a write's data staged in a DMA write buffer (or
// left where the device can read it), then moved into the controller's
// write SRAM by 16-byte DMA-write packets, chained per DMA channel. The
// buffer strategy and the whole-block layout serve the writes without DW
// too: include this header for them.
#pragma once

#include "sch_dw.h"

namespace ncxv2
{

#define DMAWR_CHANNELS 8
#define DMAWR_HIPRI_MAX 14 // high-priority sub-block writes outstanding per controller
// The packets of one request at most: a two-plane whole block sends a
// packet a column for each of its rows (64 on the cards made so far).
#define DMAWR_MAX_PKTS 128

// ---- buffers (prepared at submission, no scheduler lock)

// The buffer strategy of a write request: device-addressable data (iounit
// flag 0x80) described inline, or the first iodesc mapped directly when
// the device copies by DMA, else a pool buffer filled now (or, none free,
// the primary mtag's buffer at issue).
void dmawr_prep_buffer(msc_req *r);
// The request's data (and a paired partner's behind it) copied into `b`.
// 0, or -EFAULT when a source cannot be read (a user copy failed, a device
// address outside its pool): the buffer then holds nothing usable.
int fill_dmawr_buf(msc_req *r, dmawr_buf *b);
// A request without buffer takes its primary mtag's and fills it: 0 or
// the fill's error.
int check_fill_mtag_dmawr_buf(msc_req *r);
// 0, or -12 when the request's pool has no free buffer.
int try_alloc_and_fill_dmawr_buf(msc_req *r);
int try_prepare_dmawr_buf(msc_req *r);
// The buffer given back at completion: a pool buffer to its pool, a direct
// mapping unmapped. Once a request.
void dmawr_release_buffer(msc_req *r);
// The prepare step could not read the request's data (user copy, address
// translation): the issue ends it without reaching the card.
bool dmawr_copy_failed(const msc_req *r);

// ---- packets (the issuer of the DU's write queue)

// The bytes the whole-block layout sends for `r`: every row of each column
// it writes (half a page a row for a column skipping a slice), the pages'
// reserved sectors included; 0 when another layout serves it. A Non-DW-WR
// always takes it; a DW-Write when its data fills the block's data.
u64 dmawr_full_block_bytes(const dw_env &e, const msc_req *r);

// The four layouts; each builds the request's packets and hands them to the
// port.
void issue_one_col_dm_dmawr(dw_env &e, msc_req *r);
void issue_full_block_dmawr(dw_env &e, msc_req *r);
void issue_usb_aggr_dmawr(dw_env &e, msc_req *r);
void issue_sub_block_dmawr(dw_env &e, msc_req *r);

// ---- completion (completion thread)

// The response handling's update of a finished DW-Write: the
// high-priority count given back, an auto non-DW write held for its
// commit, the columns' completed DW-Write counts.
void do_sch_updates_on_comp_for_dwwrite(msc_req *r);

} // namespace ncxv2
