// What the scheduler core calls around issue and completion: the request
// credits that meter NAND operations while the card must draw less power,
// and the ordering, stable-page, copy and status checks.
//
// The records below are the shares of the core's records these functions
// use (the scheduling block's credit groups and write-order table, the DU
// block's column words and word-line cache, the completion state's flags,
// the zone's geometry); the core's records hold them.
#pragma once

#include <atomic>

#include "plat/kernel.h"

#include "fmm_debug.h"
#include "mpscq.h"
#include "sch_frozen.h"
#include "sch_req.h"
#include "sch_support.h"

struct device;

namespace ncxv2
{

#define SCH_COLS MSC_REQ_MAX_COLS

// ---- request credits

#define RL_KINDS NIO_OP_COUNT // kind = the nio_op of the request's I/O
#define RL_UNITS 3
#define RL_MAX_CGS 64 // credit groups per column

// The device's credit tables, built at bring-up.
struct rl_tables {
    u8 units[RL_KINDS];         // units a kind uses, always the lowest ones
    u32 credits[RL_KINDS];      // credits of one column of a request
    u32 cg_threshold[RL_KINDS]; // requests of the kind a group takes
    u32 unit_credits[RL_UNITS];
};

// From the drive's power accounting, indexed by power class (= nio_op,
// classes 0-4): a kind's units are its power level, its credits its power
// cost, its group threshold its per-group cost; a unit's credits are the
// level's power step. Kinds past the classes keep 0 units and credits.
void rl_tables_from_power(rl_tables *t, const u8 *level, const u32 *cost, const u32 *pb_cost,
                          const u32 *step);

struct rl_state;

// The completion state's share: the worker's condition holds while
// drain_needed is set, and while throttling is set but the limit is met.
struct comp_rl {
    std::atomic<u32> drain_needed;
    std::atomic<u32> inst_pwr_throttling;
    gworker *worker;
    rl_state *rl;
};

// The device's credit account.
struct rl_state {
    u32 maximum;
    std::atomic<u32> limit; // maximum x performance ratio / 100
    std::atomic<u32> allocated;
    std::atomic<u32> aggr_free; // freed off the completion thread, not handed back yet
    mpscq waitq;                // parked request queues, oldest first
    comp_rl *comp;
    const rl_tables *tables;
    u32 *frozen; // the device's frozen word
    ncxcommon::debugctrl *dbg;
};

// The scheduling block a released queue belongs to: its pending mark and
// the scheduler thread.
struct sch_wake {
    std::atomic<u32> pending;
    gworker *sched;
    // The scheduler's own marks, when set: the queue's pending byte and the
    // event byte of its kind.
    u8 *pending_byte;
    u8 *event;
};

// A request queue's parking record. `needed` and `requested` belong to the
// completion thread while the queue is parked.
struct msc_req_queue {
    mpscq_node link;
    u32 needed;
    u32 requested;
    std::atomic<u8> parked;
    u8 kind;
    sch_wake *wake;
};

// Credit groups of a scheduling block. Group i of column c is
// groups[c * groups_per_col + i].
struct rl_cg {
    u32 id;
    u32 unit_use[RL_UNITS];
    u32 kind_cnt[RL_KINDS];
};
struct rl_cgs {
    spinlock_t lock;
    rl_cg *groups;
    u32 groups_per_col;
    u32 cur[SCH_COLS];
    u64 free_mask[SCH_COLS]; // bit i: group i has no unit in use
};

// Allocated and aggregate free at 0, the limit at the maximum.
int rl_init(rl_state *rl, u32 maximum, comp_rl *comp, const rl_tables *tables, u32 *frozen,
            ncxcommon::debugctrl *dbg);
void rl_cleanup(rl_state *rl);
// 0 with every group free; -EINVAL for 0 or more than RL_MAX_CGS groups a
// column; -ENOMEM.
int rl_cgs_init(rl_cgs *cgs, u32 groups_per_col);
void rl_cgs_cleanup(rl_cgs *cgs);

static inline int msc_req_has_rl_credits(const msc_req *req)
{
    return (req->sif & MSC_REQ_SI_FLAG_CREDITS) != 0;
}
// Parks `q` on `waitq` for n credits.
void msc_req_queue_block(msc_req_queue *q, mpscq *waitq, u32 n);
// Releases the oldest parked queue (the list must hold one): its need met,
// its scheduling block pending and the scheduler thread woken unless it runs.
void msc_req_queue_unblock(mpscq *waitq);

// 0 with the credits taken and the groups joined; -EAGAIN when short (the
// queue parked for the request's full need unless `nowait`).
int get_rate_limit_credits_for_rq(rl_state *rl, rl_cgs *cgs, msc_req *req, msc_req_queue *q,
                                  int nowait);
// Joins a request whose queue was released with its full need; returns the
// credits sharing makes unnecessary (for aggr_free_credits_and_wakeup_comp).
u32 update_cg_and_get_extra_credits_on_rq(rl_state *rl, rl_cgs *cgs, msc_req *req);
// The power-alert predicates: the completion thread clears a pending alert
// when throttling is not cleared but the limit is met.
static inline int is_rate_limit_under_control(rl_state *rl)
{
    return rl->allocated.load(std::memory_order_acquire) <=
           rl->limit.load(std::memory_order_acquire);
}
// A request ending unissued while it holds the reservation its released
// queue gave it (flag set, no group joined): its full need goes back.
void release_rate_limit_reservation_on_rq(rl_state *rl, msc_req *req);
// mode 1: the completion thread.
void release_rate_limit_credits_on_rq(rl_state *rl, rl_cgs *cgs, msc_req *req, int mode);
int rl_get_credits(rl_state *rl, msc_req_queue *q, u32 n, int nowait);
// The credits taken (wanted, else minimum) or -EAGAIN.
s64 rl_get_credits_nowait(rl_state *rl, u32 wanted, u32 minimum);
// The completion thread's: covers excess over the limit, then parked
// queues, then the account.
void rl_release_credits(rl_state *rl, u32 n);
static inline int is_inst_pwr_throttling_cleared(comp_rl *comp)
{
    return comp->inst_pwr_throttling.load(std::memory_order_acquire) == 0;
}
// Any other thread's way back: the aggregate, then the completion thread.
void aggr_free_credits_and_wakeup_comp(rl_state *rl, u32 n);
void notify_comp_rate_limitq_drain_needed(rl_state *rl);
// In the completion thread.
void process_rate_limit_waitq_drain_needed(comp_rl *comp);

// ---- ordering, stable pages, copies

struct dma_buf_desc;

// The zone's share.
#define SCH_ZONE_F_NO_WR_ORDER 0x8u
#define SCH_BLKB_INVALID 0x7FFFFFFF
struct sch_zone_info {
    u32 wb_shift, eb_shift;
    u64 eb_size, wb_size;
    u32 flags;
    s32 base_blkb[4]; // by plane type
    u32 num_cols;     // BI / 2
    u32 rps;          // read page size
    u32 num_wrgrps;
    u32 wlctx_alloc;
    u32 dw_wbs[2]; // read blocks of a DW's data: single-plane, two-plane
    frozen_zone fz;
    // Gives a cached page's DMA buffer back to the zone's pools.
    void (*free_dma_buffer)(void *arg, dma_buf_desc *buf);
    void *free_arg;
};

// Per column, per erase block: the last write block written (-1 none) and
// the last blocked one.
struct wr_order_tbl {
    s32 *last_wb[SCH_COLS];
    u16 *last_blocked[SCH_COLS];
    u32 num_ebs;
};

#define WLC_CTX_TYPES 8
#define WLC_PAGES WLC_PG_TYPES
struct cached_wb_ctx; // wlc/include/wlc_ctx.h

// The card's write-SRAM block table: a daughter board's channel keeps its
// own SRAM, the read SRAM and six write blocks of one write page each; the
// subchannels of the channel share them.
#define WR_SRAM_SLOTS 6
#define WR_SRAM_CHANS 4
#define WR_SRAM_DBS 8
#define WR_SRAM_ENTRIES (WR_SRAM_DBS * WR_SRAM_CHANS * WR_SRAM_SLOTS)
#define WR_SRAM_IDLE 0u
#define WR_SRAM_BUSY 1u
#define WR_SRAM_HELD 2u // committed; its data stays readable until its readers are done
#define WR_SRAM_NO_DU 0xFFFFFFFFu
#define WR_SRAM_NO_OP 10u
struct wr_sram_slot {
    u32 state;
    u32 du;
    u32 op;   // of its user while busy
    u32 addr; // its byte offset in the write SRAM
    u32 page; // that offset in SRAM pages, as the controller's commands name it
};
static_assert(sizeof(wr_sram_slot) == 20);

inline u32 wr_sram_index(u32 db, u32 ch, u32 slot)
{
    return (db * WR_SRAM_CHANS + ch) * WR_SRAM_SLOTS + slot;
}

// The DU block's share.
struct sch_du_blk {
    u32 du;
    u32 dw_state[SCH_COLS];
    u8 sram_base[SCH_COLS];
    u8 db[SCH_COLS], chan[SCH_COLS]; // where each column lies: daughter board, channel
    u8 sram_slots;                   // write blocks laid out on each (board, channel)
    wr_sram_slot *sram_tbl;          // WR_SRAM_ENTRIES
    u64 rd_sram[SCH_COLS][2];        // read SRAM address, by bank
    u8 rd_bank[SCH_COLS];
    u8 rd_double; // reads alternate between the banks
    // The word-line contexts, one per context type in type order; none
    // until the zone's contexts are allocated.
    cached_wb_ctx *wlc;
    u32 nwlc;
};

// Descriptors of host memory: {host address, DMA address, length}.
struct dma_desc {
    u64 host;
    u64 dma;
    u64 len;
};

// Read-before-DW context.
struct rdbdw_ctx {
    s32 udram_ref;
    wait_queue_head_t wq;
    spinlock_t lock;
    dma_desc *udesc[2]; // the second may be absent
    u16 plane_type;     // two bits a column
    u8 two_plane;
    u8 *recov_buf;
    u64 recov_len;
};

// Prints a nio under `label`: its iounits and the iodescs of data ops.
void dump_nio(const sch_zone_info *z, const char *label, const nio *io);

int validate_update_wr_order_on_col(const sch_zone_info *z, wr_order_tbl *t, const msc_req *req,
                                    s32 blkb, u32 plane_type, u32 col);
void validate_update_wr_order(const sch_zone_info *z, const sch_du_blk *du, wr_order_tbl *t,
                              const msc_req *req);
u32 get_wb_in_eb(const sch_zone_info *z, const msc_req *req);
// Logs the read when its page is not stable yet; the read goes ahead.
void validate_rd_on_stable_page(const sch_zone_info *z, const sch_du_blk *du, const msc_req *req,
                                const wr_order_tbl *t, u32 col);
// The write block that makes write block `wb` stable.
u32 stable_wb_for(u32 wb);
void get_page_type_str(u32 wb, int unused, char *out, size_t out_len);
void reset_wlctx_on_erase(u32 eb, u64 off, sch_du_blk *du, sch_zone_info *z);
void dump_cache_stats(const sch_zone_info *z, const sch_du_blk *du);

void wait_for_zero_user_dram_ref_cnt(rdbdw_ctx *ctx, u64 *waits);
void chk_rel_user_dram_ref_cnt(const sch_zone_info *z, const sch_du_blk *du, rdbdw_ctx *ctx,
                               const msc_req *req);
// 0; on a short user stream the card is stopped and -EIO returned.
int copy_from_user_dma_buf_to_dw_recov_buf(const sch_zone_info *z, const sch_du_blk *du,
                                           rdbdw_ctx *ctx);
void dump_user_dram_dma_desc_in_rdbdw_ctx(const sch_zone_info *z, const sch_du_blk *du,
                                          const rdbdw_ctx *ctx);
// 0 or -ENOMEM. With `sum`, each 512-byte sector's CRC-16 is subtracted
// from *sum and *sum_done set.
int copy_from_dma_desc(void *dst, const dma_desc *descs, int count, u64 off, u64 len, u16 *sum,
                       int *sum_done);
// 1 when 100 DMA map and unmap pairs take at most 50000 cycles, which it
// stores in *cycles (0 when it could not measure).
int is_dma_better_than_memcpy(struct device *dev, u64 *cycles);

int is_wow_combined_status(const u8 *err_rec);
int is_flash_wr_err(u32 status);
u32 get_bb_reason(u32 op, u32 status);
u32 get_skip_missing_schan_status(const msc_req *req);
u32 get_skip_bb_status(const sch_zone_info *z, const msc_req *req);
int is_inval_degraded_mode_op(const msc_req *req);

void set_mscb_dw_state_on_all_cols(sch_du_blk *du, const msc_req *req, u32 state);
// 0, or -EINVAL with nothing written when a slot is not one laid out on
// its column's board and channel.
int set_busy_wr_sram_state_on_all_cols(sch_du_blk *du, const msc_req *req, u32 n);
int set_idle_wr_sram_state_on_all_cols(sch_du_blk *du, const msc_req *req, u32 n, u32 value);
// 0 with *addr set, or -EINVAL for a slot not laid out.
int get_update_sram_for_fe_rd_slow(sch_du_blk *du, const msc_req *req, u64 off, u32 col, u64 *addr);
u32 get_total_wrgrps(const sch_zone_info *zones, u32 nzones);

} // namespace ncxv2
