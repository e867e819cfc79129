// Credit controllers that pace consumers of a resource (writers) against
// the part of the FTL that frees it (garbage collection, the bad-block
// handler, the metadata log). One table of the driver module, ids 1 to 255;
// credits are 16.16 fixed point.
#pragma once

#include "plat/seq_file.h"
#include "plat/sync.h"
#include "plat/wait.h"

namespace ncxv3
{

#define RATE_CTL_MAX 256
#define RATE_CTL_WAITQS 256

// A consumer waiting for credits: lives on its own stack.
struct rate_waiter {
    rate_waiter *next; // the next (newer) waiter
    s64 owed;          // 16.16; zeroed by whoever completes it
    wait_queue_head_t *wq;
};

struct rate_controller {
    spinlock_t lock;
    int lock_cpu;
    void *lock_caller;
    s32 in_use;
    s32 may_wait;
    rate_waiter *tail; // newest
    rate_waiter *head; // oldest
    wait_queue_head_t producer_wq;
    wait_queue_head_t *waitqs;
    u64 waiter_seq;
    s32 remote;
    s32 enabled;
    s64 ratio;        // 16.16 credits per unit added
    s64 producer_thr; // units, unshifted; 0: no producer coupling
    u64 period;       // turn-offs so far: a take made before one has no credits left to return
};

struct rate_controller_data {
    s64 credits; // 16.16; negative while consumers wait
    s64 max_credits;
    u64 producer_wakes;
    s64 added_units;
    s64 got_units;
    s64 got_count;
    s64 wait_count;
    s64 producer_wait_count;
    s64 cur_waiters;
    s64 waited_credits;
    s64 released_credits;
};

int rate_limit_module_init(void);
void rate_limit_module_exit(void);

// An id (1 to 255), -ENOMEM, or -1 when every id is taken. The controller
// starts off, without ratio, credits, maximum or remote.
int init_rate_limit(int may_wait);
void deinit_rate_limit(int id);
void turn_on_rate_limit(int id);
void turn_off_rate_limit(int id);
s64 calc_add_ratio(s64 a, s64 b);
void rate_limit_set_ratio(int id, s64 ratio);
void rate_limit_set_max_credits(int id, s64 units);
void rate_limit_set_producer_wait(int id, s64 threshold);
void rate_limit_set_remote(int id, int remote);
// 0 when granted (at once, after sleeping, or by a controller that is off),
// -EAGAIN when short and the controller may not wait.
int rate_limit_get_credit(int id, u64 units);
void rate_limit_add_credit(int id, u64 units);
// A take its caller may have to give back whole (its write never went out).
struct rate_credit_held {
    u64 units; // 0: nothing to give back
    u64 period;
};
// rate_limit_get_credit that says what it took: nothing from a controller
// that was off, or turned off before the take was granted.
int rate_limit_take_credit(int id, u64 units, rate_credit_held *held);
// Gives an unused take back as it was taken, not scaled by the ratio (that
// prices what a producer frees), waiters first; nothing once the controller
// has been turned off since. Empties *held.
void rate_limit_return_credit(int id, rate_credit_held *held);
void rate_limit_add_credit_dropped(int id, u64 units);
// A reclaimer's sleep while neither controller needs credits: the ticks
// left, 0 after the full time, 1000 when it did not sleep after all,
// -ERESTARTSYS on a signal; bits 0 and 1 of *flags say which controller is
// at or below its threshold.
long rate_limit_producer_wait(int id, int other, long ignored, u32 *flags);
// 0 added units, 1 got units, 2 got count, 3 wait count, 4 producer-wait
// count, 5 current waiters, 6 credits, 7 ratio; -1 for another kind.
s64 rate_limit_stats(int id, int kind);
void rate_limit_show_stats_seq(int id, seq_file *m, const char *prefix);

} // namespace ncxv3
