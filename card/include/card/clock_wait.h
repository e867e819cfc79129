// A card thread's timed block on the platform clock, shared by the card
// models' threads (kernel threads of the platform).
#pragma once

#include <mutex>

#include "plat/kernel.h"

namespace ncxcard
{

// Blocks on `q` until `cond` holds, the thread is asked to stop, or the
// platform clock reaches `deadline_ns` (0: no deadline). A timed block on
// the one clock that a wake-up or a stop ends early.
template <class Cond> inline void wait_until_ns(wait_queue_head_t *q, Cond cond, u64 deadline_ns)
{
    task_struct *me = current;
    plat_wait_node node{me, nullptr, nullptr, false};
    for (;;) {
        u64 seen = plat::task_wake_seq(me);
        plat::wq_link(q, &node);
        if (cond() || kthread_should_stop()) break;
        if (deadline_ns && plat::clock_now_ns() >= deadline_ns) break;
        plat::task_block(seen, deadline_ns, true);
    }
    plat::wq_unlink(q, &node);
}

// A timer thread's wait for its next deadline `next` (0: none): ends there,
// at a stop, or when `earliest()` (read under `mu`; ~0 when nothing waits)
// names a time before it.
template <class Earliest>
inline void wait_next_deadline(wait_queue_head_t *q, std::mutex &mu, Earliest earliest, u64 next)
{
    wait_until_ns(
        q,
        [&] {
            std::lock_guard<std::mutex> g(mu);
            u64 e = earliest();
            return e != ~0ull && (next == 0 || e < next);
        },
        next);
}

} // namespace ncxcard
