// The module-wide constant tables of the scheduler: what runs for each
// request operation at submission and at completion, the completion classes,
// the maps from controller error bits to block status and from block status
// to errno, the name tables, and the scheduler tunables. Built once by
// sch_module_init before any device exists; read without locks afterwards.
#pragma once

#include "plat/types.h"

#include "blk_status.h"
#include "sch_req.h"

namespace ncxv2
{

struct frozen_zone;

// What a request's completion tells the completion queues about its nio.
enum EndIO : s32 {
    ENDIO_PENDING = 0,    // other requests of the nio are outstanding
    ENDIO_DONE_EARLY = 1, // complete in one step: stage callback, then end
    ENDIO_STAGE1 = 2,     // first of two stages
    ENDIO_STAGE2 = 3,     // second of two stages
    ENDIO_DONE = 4,       // complete, no stage callback
};
#define ENDIO_COUNT 5

// A request of the zio is back: `last` once submission has finished and
// every request is back, else pending.
inline EndIO zio_req_back(zio *z, EndIO last)
{
    if (!z) return ENDIO_PENDING;
    const u16 done = (u16)__atomic_add_fetch(&z->reqs_completed, (u16)1, __ATOMIC_ACQ_REL);
    return __atomic_load_n(&z->last_part, __ATOMIC_ACQUIRE) && done == z->reqs_submitted
               ? last
               : ENDIO_PENDING;
}

typedef void (*sch_prep_fn)(msc_req *rq);
typedef EndIO (*sch_dcq_fn)(msc_req *rq);

struct op_static_info_t {
    sch_prep_fn prep_fn;
    sch_dcq_fn dcq_fn;
    u32 stags_per_col; // controller operations a request uses per column
};

extern op_static_info_t op_static_info[MSC_REQ_OP_COUNT];

#define SCH_BE_BITS 32
#define SCH_FE_BITS 9
extern u8 be_status[MSC_REQ_OP_COUNT][SCH_BE_BITS];
extern u8 fe_status[MSC_REQ_OP_COUNT][SCH_FE_BITS];
extern s32 blk_status_to_zio_status[NDM_BLOCK_STATUS_COUNT];

#define SCH_NAME_SLOT 15
#define SCH_PG_NAME_SLOT 4
extern char msc_req_stats_opstr[MSC_REQ_STATS_COUNT][SCH_NAME_SLOT];
extern char errstr[NDM_BLOCK_STATUS_COUNT][SCH_NAME_SLOT];
extern char cache_type_str[9][SCH_NAME_SLOT];
extern char pg_type_name[9][SCH_PG_NAME_SLOT];

// The block status of a back-end error word of a column or plane: the entry
// of its lowest set bit (entry 0 for a zero word). Unexpected for an
// operation beyond the table.
u8 sch_be_status(u32 op, u32 err);
// The same for a front-end error word; bits above 8 have no entry and are
// Unexpected.
u8 sch_fe_status(u32 op, u32 err);
// The errno a status byte ends a nio with (its low four bits).
inline s32 sch_zio_status(u8 st)
{
    return blk_status_to_zio_status[st & BLK_STATUS_MASK];
}

// A completion class that is none of EndIO stops the card (zone-checked).
void sch_check_endio(const frozen_zone *z, s32 endio);

// Tunables, with their defaults. Only dma_mode is a module parameter.
extern int enable_esr;
extern int parallel_sp_wr;
extern int dma_mode;
extern int enable_rate_limit;
extern int enable_noewt_dw;
extern int sim_hw_noewt_dw_err;
extern int init_dmawr_buf;
extern int enable_wr_qos;
extern int enable_rd_qos;
extern int sch_in_uefi_mode;
extern int enable_wow;
extern int sch_wr_order_check;
extern int pwr_alert_clear_wait_us;
// Every tunable back at its default (tests).
void sch_tunables_reset(void);

void sch_module_init(void);
// The statistics names (stats/).
void sch_stats_module_init(void);

// The operations' prepare and completion functions.
void prep_nolock_for_rd(msc_req *rq);
void prep_nolock_for_dwstart(msc_req *rq);
void prep_nolock_for_dwwrite(msc_req *rq);
void prep_nolock_for_dwcommit(msc_req *rq);
void prep_nolock_for_nonewt_wr(msc_req *rq);
void prep_nolock_for_er(msc_req *rq);
void prep_nolock_for_alt_set(msc_req *rq);
void prep_nolock_for_alt_scan(msc_req *rq);
void prep_nolock_for_sub_bi_rd(msc_req *rq);
EndIO do_rd_dcq_processing(msc_req *rq);
EndIO do_dwsc_dcq_processing(msc_req *rq);
EndIO do_dwwrite_dcq_processing(msc_req *rq);
EndIO do_nonewt_wr_dcq_processing(msc_req *rq);
EndIO do_er_dcq_processing(msc_req *rq);
EndIO do_common_dcq_processing(msc_req *rq);
EndIO do_alt_scan_dcq_processing(msc_req *rq);
EndIO do_sub_bi_rd_dcq_processing(msc_req *rq);

} // namespace ncxv2
