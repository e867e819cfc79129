// The scheduler state of a card: the mtag records of each controller, and
// per zone the write groups, queue blocks and device units with their
// request queues, tag pools (one contiguous mtag range each, as the
// division gives them), DMA buffers and write-buffer pools; the pending
// maps, the completion state and the two threads. The queue-block, DU and
// write-group records the statistics read (sch_core_standin.h) are the
// ones held here.
#pragma once

#include "sch_core_standin.h"
#include "sch_cq_state.h"
#include "sch_err_stats.h"
#include "sch_helper.h"
#include "sch_stats.h"
#include "sch_support.h"
#include "sch_zone.h"

namespace ncxv2
{

#define SCH_COMPQS 16
static_assert(SCH_COMPQS == SCH_ST_COMPQS);

// A tag pool whose every mtag owns a DMA buffer of one size and direction.
struct dbuf_buf {
    u8 *host;
    u64 dma;
    u32 pad;   // alignment padding
    u32 extra; // bytes allocated beyond the size
};
// One buffer of `size` bytes mapped for the card (dir 1 towards it, 0
// from it), its bus address aligned to `align`; 0 or -12 with nothing kept.
int dbuf_one(pci_dev *pdev, dbuf_buf *b, u32 size, int dir, u32 align);
void dbuf_release(pci_dev *pdev, dbuf_buf *b, u32 size, int dir);
struct dbuf_tagpool {
    tagpool pool;
    dbuf_buf *bufs;
    u32 size;
    int dir; // 0 read, 1 write
    int made;
};

// What a request queue of the state is.
struct sch_rq {
    msc_req_queue q;
    mpscq list;
    void *owner;
    int made;
};

// A column of a DU's read-before-DW context: the write block an open
// delayed write holds there and where its data is.
#define RDBDW_F_IN_BUF 0x1u    // in the DU's read-before-DW buffer
#define RDBDW_F_RECOV 0x2u     // a recovery read is pending
#define RDBDW_F_IN_USER 0x4u   // still in the user buffers of the pending write
#define RDBDW_F_SRAM_LEFT 0x8u // its commit let the write-SRAM blocks go: read NAND
#define RDBDW_F_NO_SRAM 0x10u  // no write SRAM holds it (a sub-block-index pair's)
static_assert(WR_SRAM_SLOTS == SCH_ST_MAX_SRAM_BLKS); // dumisc shows each block's readers
struct rdbdw_col {
    s32 wb; // first read block of the write block held, -1 none
    u32 flags;
    // Readers of each of the column's write-SRAM blocks (relative to its
    // first), counted against a DW's first block: one count a block, since a
    // column may have more than two and a reader's end frees only its own.
    u32 sram_ref[WR_SRAM_SLOTS];
    u8 cur_sram, cur_sram_blks; // the held write block's first block, its blocks
    u8 st[2]; // error status recorded for slots 0 and 1
};

// The readers' count of column record `rc`'s block `blk`.
inline u32 &rdbdw_readers(rdbdw_col &rc, u32 blk)
{
    return rc.sram_ref[blk % WR_SRAM_SLOTS];
}

struct sch_mdb_state {
    sch_mdb rec;
    sch_du_blk blk;  // the helpers' share of the DU
    rdbdw_ctx rdbdw; // its lock and wait queue are the DU's
    rdbdw_col rdb_col[ZN_MAX_COLS];
    u32 udram_readers;
    sch_rq wr_req_q; // kind 1, owned by the write group
    dbuf_buf rdbdw_buf;
    u32 rdbdw_len;
    int rdbdw_made;
    dmawr_buf rdbdw_map; // the recovery reads' data map
    msc_req *recov;      // the internal DW-Recov-Read requests
    u32 nrecov;
    u16 recov_pending;
    u8 recov_busy;
    tagpool bewr;
    int bewr_made, stq_made;
    sch_mdb_stats stats;     // its sets lie in the state's operation-set area
    sch_err_stats err_stats; // the error side's (err/)
    // The delayed-write side (dw/), beyond the DW contexts "dumisc" shows
    // (rec.dw_info and rec.overlap_dw_info; the normal context's column
    // states are blk.dw_state, the overlap flag rec.overlap_dw_active and
    // the auto non-DW flag rec.last_auto_nondw_state): per context, normal
    // then overlap, each column's write-SRAM block and the noewt-dw flag;
    // the combined-commit flag; the tag of the last early-completed commit
    // (0xFFFF none); the DU's full-width DW-Start counts.
    u8 dw_sram_idx[2][ZN_MAX_COLS];
    u32 dw_noewt[2];
    u8 dw_wow;
    u16 saved_commit_tag;
    std::atomic<u64> full_dw_submitted;
    u64 full_dw_issued;
    // Erases (erase/): the DW-Commits and Non-DW-WRs submitted and issued
    // that the write hold compares and the bytes erases erase (the holds,
    // and the erases issued per column, are counted in the DU's
    // statistics).
    u64 wr_qos_submitted[2], wr_qos_issued[2];
    u64 er_bytes_issued;
};

struct sch_mscb_state {
    sch_mscb rec;
    mpscq non_rdq;
    int non_rdq_made;
    sch_rq rd_req_q, usr_rd_req_q, er_req_q;
    dbuf_tagpool fewr_own, rd, usr_rd;
    tagpool er, dwc_extra, dwst;
    int er_made, extra_made, dwst_made, stats_made;
    dma_wrbuf *wrbufs;
    u32 nwrbufs, wrbufs_made;
    u8 *rd_rqbuf;
    u32 rd_rqbuf_len;
    u32 last_tag[ZN_MAX_COLS], last_fewr_tag[ZN_MAX_COLS];
    s32 alt_loc[8];
    u8 alt_state[8];
    u32 rd_seq;
    rl_cgs cgs; // v2 controllers: the rate-limit credit groups
    int cgs_made;
    wr_order_tbl wro;   // with sch_wr_order_check
    s32 *stabilized_wb; // per erase block, -1 none
    u32 ndus_made;
    sch_mdb_state *dus[ZN_DUS_PER_MSCB];
    u32 state; // the write side's; 1 while it weighs writes by their load
    // The issue side (rq/): one issuer at a time, how the next command on
    // each column waits for the last, the read paths' sampling counters and
    // the bytes issued since the last erase let through.
    std::atomic<s32> issue_lock; // 1 free
    u8 dep_type[ZN_MAX_COLS];
    u32 last_op;
    u64 rd_path_count[MSC_REQ_OP_COUNT];
    u64 issue_bytes, issue_bytes_mark;
    u8 issue_mark_armed;
    u8 er_wait;                // an erase waits for the reads ahead of it
    sch_wake rd_wake, er_wake; // where a released queue marks itself
    // The erase's write hold (erase/): set while an erase lets the DU's
    // outstanding writes go first, up to the window's issued count (-1
    // none).
    u8 er_wr_hold;
    s64 er_wr_window;
    // The DMA-write chains (dww/): per DMA channel the tag of the last
    // packet handed to the card and its dependency kind (0 until the
    // channel's first linked batch, 2 after), changed under dmawr_lock.
    spinlock_t dmawr_lock;
    u16 dmawr_last_tag[8];
    u8 dmawr_dep[8];
};

struct sch_wrgrp_state {
    sch_wrgrp rec;
    u32 zone, ctl;
    int shared_fewr, has_dwcommit_extra;
    dbuf_tagpool fewr; // the group's shared pool
    u8 *wr_rqbuf;
    u32 wr_rqbuf_len;
    u32 nmscbs, nmscbs_made;
    sch_mscb_state *mscbs[ZN_MSCBS_PER_WRGRP];
    // The write side's queueing (rq/).
    std::atomic<s32> drain_lock; // 1 free
    spinlock_t enq_lock;
    u32 rr_start; // the DU a drain starts with
    sch_wake wr_wake;
    // Double-plane full-width DW-Starts submitted and issued (dw/).
    std::atomic<u64> full_dw_submitted;
    u64 full_dw_issued;
};

struct sch_comp_queue {
    mpscq q;
    spinlock_t lock;
    int made;
};

// What the completion side keeps of one controller.
struct sch_ctl_comp_rec {
    spinlock_t lock;
    u16 c16[8];
    u8 c8[8];
};

// Polled mode: a zone's zios in flight, which the submitting thread
// polls for.
struct sch_polled_zios {
    spinlock_t lock;
    list_head zios;
    u32 active;
};

struct sch_dev_state {
    const zone_card *card;
    pci_dev *pdev;
    ncxcommon::debugctrl *dbg;
    u32 frozen;
    int polled;
    char drive_name[9];
    u32 nzones;
    sch_zone *zones[8];
    sch_zone_info zinfo[8];                 // the helpers' share of each zone
    wr_sram_slot sram_tbl[WR_SRAM_ENTRIES]; // the card's write-SRAM blocks
    sch_polled_zios polled_zios[8];         // set up in polled mode only
    tag_budget *budget;
    mtag_record *mtags[ZN_MAX_CTRLRS];
    // registries by global index
    u32 nmscbs, ndus, nwrgrps;
    sch_mscb_state *mscbs;
    sch_mdb_state *mdbs;
    sch_wrgrp_state *wrgrps;
    u32 nwrgrps_made;
    sch_op_stats_area op_area; // every DU's operation sets, by global index
    u8 *rdq_pending, *erq_pending, *wrq_pending;
    std::atomic<s32> *active_submitters;
    sch_comp_queue compq[SCH_COMPQS];
    u32 compqs_made;
    sch_comp_state cst; // the statistics' view of the completion state
    u64 backlog_mask;   // one bit per completion queue
    sch_ctl_comp_rec ctl_comp[ZN_MAX_CTRLRS];
    gworker sch_thread, comp_thread;
    int sch_thread_made, comp_thread_made;
    u32 copy_mode;
    u32 force_issue_pending;
    // Slices that failed: the planes of requests on them are skipped and
    // count as read (read and written with atomics).
    u64 failed_slice_mask;
    // The scheduler thread's event bytes (rq/sch_rq.h: read, erase, write,
    // force-issue, completion; the last three always 0) and the credit
    // account reads and erases draw on while the card is throttled (none:
    // no credits).
    u8 events[8];
    rl_state *rl;
    sch_cq cq; // the completion side (cq/)
    // Erases (erase/): bytes erased by completed erases, and issued per zone.
    u64 er_bytes_done;
    u64 er_zone_bytes[8];
    // High-priority sub-block DMA writes outstanding per controller and
    // those refused for want of room (dww/).
    std::atomic<s32> dmawr_hipri[ZN_MAX_CTRLRS];
    std::atomic<u64> dmawr_hipri_refused[ZN_MAX_CTRLRS];
};

// Builds the state of a card over its zones (laid out already) into a
// value-initialised record, once. 0, -12
// when memory or mtags are short, or a component's error; nothing is left
// on failure. `polled`: no threads.
int sch_dev_state_init(sch_dev_state *s, const zone_card *c, sch_zone *const *zones, u32 nzones,
                       pci_dev *pdev, const char *drive_name, ncxcommon::debugctrl *dbg,
                       int polled);
void sch_dev_state_cleanup(sch_dev_state *s);

// A zone's write group by id and DU by index; out of range stops the card
// ("invalid wrgid" / "invalid du index") and gives null.
sch_wrgrp_state *get_wrgrp_from_id(sch_dev_state *s, u32 zone, u32 id);
sch_mdb_state *get_mdb_from_index(sch_dev_state *s, u32 zone, u32 du);

// The FTL's readiness bytes for its next write slot on a DU: 0, or -22 for
// a DU outside the zone.
int ndm_get_du_dyn_state(sch_dev_state *s, u32 zone, u32 du, u8 flags[2]);

// One write-SRAM block of the card: idle, no owner, no user, at byte
// offset `off` of its board's channel. 0, or -22 for a block the table
// does not hold.
int dev_init_wr_sram_blk(sch_dev_state *s, u32 db, u32 ch, u32 slot, u32 off);
// Lays out a zone's write SRAM on each channel of each of its boards: its
// slots of one write page each, behind the read SRAM (from 0 on v2
// controllers, whose read SRAM lies behind the write SRAM). Slots beyond
// the table's six are never handed out and stay unmade.
void zone_init_wr_sram_blks(sch_dev_state *s, const sch_zone *z);

// The tags (first mtag << mtag shift) + i of a pool, i < n.
void mscb_init_last_tag(const sch_dev_state *s, u32 n, u32 *tags, const tagpool *pool);

// The write-buffer pools of a queue block: buffer size and count of pool k.
void mscb_wrbuf_pool_shape(const sch_zone *z, u32 k, u64 *size, int *count);

// The erase blocks a column's write-order table covers: those of a
// subchannel.
u32 sch_wr_order_len(const zone_card *c);

} // namespace ncxv2
