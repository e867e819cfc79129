// The bad-block handler: three work rings per instance, their producers,
// the one thread that serves them, the block device's callback slots and
// the "bb_credits" register.
#pragma once

#include "plat/kernel.h"
#include "plat/wait.h"
#include "proc_reg.h"

namespace ncxv3
{
struct ftl_instance;

enum bbh_work_type : u32 {
    READ_RESUBMIT = 1,
    WRITE_RESUBMIT = 2,
    RELOCATE = 3,
    REALIGN = 4,
    RDWL = 5,
    WRWL = 6,
    BAD_DU_RELOCATE = 7,
    READ_RETRY = 8,
};

// Origins (an item's value).
#define BBH_ORIGIN_READ 0u
#define BBH_ORIGIN_HOST_WRITE 1u
#define BBH_ORIGIN_FTL_WRITE 3u
#define BBH_ORIGIN_WL 0xFFFFFFFFu

#define BBH_RINGS 3
#define BBH_RING_PRIO 0
#define BBH_RING_NORMAL 1
#define BBH_RING_WL 2
#define BBH_PRIO_SLOTS 1024u
#define BBH_NORMAL_SLOTS 131072u
#define BBH_WL_SLOTS 4u
#define BBH_MAX_PLANES 4

// Payloads, by type. Only each type's part is copied into a slot.
struct bbh_pl_read_resubmit {
    u64 v0, v1;
    u32 v2;
};
struct bbh_pl_write_resubmit {
    u64 w1, w2, w6;
    u32 w3, w5, w7, w4;
};
struct bbh_pl_relocate {
    u32 pbn;
    u16 status; // blk_status in the low 12 bits
    u16 unset;  // never written by a producer: not data
};
struct bbh_pl_realign {
    u64 ctx;
    u32 pbn;  // the failed write in plane 0
    u32 mask; // bit p: plane p failed
    u16 status[BBH_MAX_PLANES];
};
struct bbh_pl_eb {
    u32 eb;
};
struct bbh_pl_read_retry {
    u64 a0;
    u32 a1;
    u64 a2;
    u32 a3;
    u64 a4;
    u32 a5;
    u64 a6;
    u32 a7;
    u16 tag;
};
static_assert(sizeof(bbh_pl_read_resubmit) == 24 && sizeof(bbh_pl_write_resubmit) == 40);
static_assert(sizeof(bbh_pl_relocate) == 8 && sizeof(bbh_pl_realign) == 24);
static_assert(sizeof(bbh_pl_read_retry) == 64 && offsetof(bbh_pl_read_retry, tag) == 60);

struct bbh_work_item {
    u32 type;
    u32 value;
    u8 payload[64];
};
static_assert(sizeof(bbh_work_item) == 72 && offsetof(bbh_work_item, payload) == 8);

// Bytes of the payload a type copies (0 for unknown types).
u32 bbh_payload_len(u32 type);

struct bbh_work_queue {
    u64 bytes;
    bbh_work_item *items; // whole pages of the page pool
    spinlock_t lock;
    u32 head, tail, slots;
    u32 add_fail, done, fail, readd;
    atomic_t pending;
};

// The block device's callbacks, called with the values it queued.
typedef int (*bbh_read_resubmit_fn)(u64 v0, u64 v1, u32 v2);
typedef int (*bbh_write_resubmit_fn)(u64 w1, u32 w4, u64 w2, u32 w3, u32 w5, u64 w6, u32 w7);
typedef int (*bbh_realign_fn)(u64 ctx, u32 mask, u32 pbn, u16 *status);
typedef int (*bbh_read_retry_fn)(u64 a0, u32 a1, u64 a2, u32 a3, u64 a4, u32 a5, u64 a6, u32 a7);
struct bbh_callbacks {
    bbh_read_resubmit_fn read_resubmit;
    bbh_write_resubmit_fn write_resubmit;
    bbh_realign_fn realign;
    bbh_read_retry_fn read_retry;
    // Ends a write resubmission that will never run with -EIO.
    bbh_write_resubmit_fn write_end;
    // Ends a read resubmission that will never run with -EIO.
    bbh_read_resubmit_fn read_end;
};

// The actions the thread runs, one per kind of work (`bbh_default_actions`
// unless a test replaces them while no thread runs).
struct bbh_ctx;
struct bbh_actions {
    int (*we)(ftl_instance *fi, u32 pbn, int bad_die);
    int (*re)(ftl_instance *fi, u32 pbn, int mark_bad, u32 reason);
    int (*wl)(ftl_instance *fi, u32 eb, int write_wl);
    // Calls the read-retry callback of `h` when the action goes ahead.
    int (*read_retry)(ftl_instance *fi, bbh_ctx *h, const bbh_pl_read_retry *p);
    // The realign of a REALIGN item, under the callback semaphore; sets
    // *refs_back once it has given the item's references back.
    int (*realign)(ftl_instance *fi, bbh_ctx *h, u32 value, bbh_pl_realign *p, bool *refs_back);
    // The relocations the actions run (the handler's own context).
    int (*reloc_eb)(ftl_instance *fi, void *ctx, u32 eb, int reason, int scrub);
    int (*reloc_wb)(ftl_instance *fi, void *ctx, u32 pbn, int reason);
};
extern const bbh_actions bbh_default_actions;

struct bbh_ctx {
    const bbh_actions *act;
    int rl_id; // the credit controller ("BAD")
    atomic_t pending;
    wait_queue_head_t wq;
    task_struct *thread;
    bbh_work_queue q[BBH_RINGS];
    ncxcommon::debugctrl *dbg;
    ftl_instance *fi;
    ncxcommon::proc_reg reg_credits;
    u8 reg_up;
    semaphore cb_sem;
    bbh_callbacks cb;
    u64 *eb_bitmap;
    u32 eb_words;
    void *reloc; // the handler's relocation context
    // Adds the full priority ring refused.
    u32 prio_refused;
    // Write resubmissions are taken (a block device's callback is there);
    // atomic, read under a ring's lock.
    u32 wr_open;
};

bbh_ctx *bbh_of(ftl_instance *fi);

// Producers: 0 or a negative errno (-19 without a handler or, for a write
// resubmission, without a block device to run it, -28 when the ring is
// full, -17 for an erase block already queued for RELOCATE).
int add_work_to_queue(bbh_ctx *h, int ring, u32 type, u32 value, const void *payload);
int add_badblock_work_relocate(bbh_ctx *h, u32 pbn, u32 type, u32 value, u16 status, int prio);
int add_badblock_work_realign(bbh_ctx *h, u64 ctx, u32 pbn, u32 mask, u32 value, const u16 *status,
                              int prio);
int add_badblock_work_read_resubmit(bbh_ctx *h, u32 value, u64 v0, u64 v1, int prio, u32 v2);
int add_badblock_work_write_resubmit(bbh_ctx *h, u32 value, u64 w1, u64 w2, u32 w3, int prio,
                                     u32 w4, u32 w5, u64 w6, u32 w7);
int add_badblock_work_read_retry(bbh_ctx *h, u16 tag, int prio, u64 a0, u32 a1, u64 a2, u32 a3,
                                 u64 a4, u32 a5, u64 a6, u32 a7);
// Kind 2 queues WRWL, anything else RDWL, on the wear-level ring; takes
// the erase block's segment reference and gives it back on failure.
int add_wl_work(bbh_ctx *h, u32 eb, int kind);

void badblock_register_resubmit_callback(bbh_ctx *h, bbh_read_resubmit_fn rd,
                                         bbh_write_resubmit_fn wr);
// The block device's going: every resubmission still queued is ended
// through its end callback, and later write resubmissions are refused
// (-19); a read resubmission the thread finds with no read callback is
// ended too.
void badblock_unregister_resubmit_callback(bbh_ctx *h);
void badblock_register_write_end_callback(bbh_ctx *h, bbh_write_resubmit_fn fn);
void badblock_register_read_end_callback(bbh_ctx *h, bbh_read_resubmit_fn fn);
void badblock_register_realign_callback(bbh_ctx *h, bbh_realign_fn fn);
void badblock_unregister_realign_callback(bbh_ctx *h);
void badblock_register_read_retry_callback(bbh_ctx *h, bbh_read_retry_fn fn);
void badblock_unregister_read_retry_callback(bbh_ctx *h);

int get_badblock_credit(bbh_ctx *h);
void put_badblock_credit(bbh_ctx *h);
u32 bbh_get_pending_relocate_count(bbh_ctx *h);
void bbh_wakeup_thread(bbh_ctx *h);

int badblock_handler_init_ds(ftl_instance *fi);
void badblock_handler_deinit_ds(ftl_instance *fi);
int badblock_handler_init_thread(ftl_instance *fi);
void badblock_handler_deinit_thread(ftl_instance *fi);
int badblock_handler_thread_function(void *arg);

// ---- the actions the thread runs (bbh_handlers.cc)
int bbh_handle_we(ftl_instance *fi, u32 pbn, int bad_die);
int bbh_handle_re(ftl_instance *fi, u32 pbn, int mark_bad, u32 reason);
int bbh_handle_wl(ftl_instance *fi, u32 eb, int write_wl);
int bbh_handle_read_retry(ftl_instance *fi, bbh_ctx *h, const bbh_pl_read_retry *p);
int bbh_realign(ftl_instance *fi, bbh_ctx *h, u32 value, bbh_pl_realign *p, bool *refs_back);
// Commits the block device's open writes on `die` and on the first 8 other
// dies of its work group (more makes the instance read-only); 0 when none
// was open, else the last callback's result.
int btu_dg_force_commit(ftl_instance *fi, u32 die, u32 f);

// ---- relocation of an erase block or a write block; `ctx` null is the
// handler's own context
int btu_relocate_eb_and_scrub(ftl_instance *fi, void *ctx, u32 eb, int reason, int scrub);
int btu_relocate_wb(ftl_instance *fi, void *ctx, u32 pbn, int reason);

} // namespace ncxv3
