// Worker threads: run a work function whenever a condition holds, or at
// least once per time-out. The running flag lets producers skip the wake-up
// while the worker works: it clears the flag before it re-checks.
#include <cstring>

#include "fmm_log.h"
#include "sch_support.h"

namespace ncxv2
{

namespace
{
int gworker_run_fn(void *arg)
{
    auto *w = (gworker *)arg;
    if (w->start) w->start(w->data);
    for (;;) {
        w->running.exchange(0, std::memory_order_seq_cst);
        long t = w->timeout;
        if (!w->cond(w->data) && !kthread_should_stop())
            t = wait_event_interruptible_timeout(w->wq, w->cond(w->data) || kthread_should_stop(),
                                                 t);
        w->running.store(1, std::memory_order_seq_cst);
        if (kthread_should_stop()) return 0;
        w->work(w->data, t);
    }
}
} // namespace

int gworker_init(gworker *w, void *data, gworker_cond_fn cond, gworker_work_fn work,
                 gworker_start_fn start, const char *name, ncxcommon::debugctrl *feature,
                 long timeout)
{
    w->data = data;
    init_waitqueue_head(&w->wq);
    w->cond = cond;
    w->work = work;
    w->start = start;
    w->running.store(0, std::memory_order_relaxed);
    memset(w->name, 0, sizeof(w->name));
    strncpy(w->name, name ? name : "", GWORKER_NAME_LEN - 1);
    w->feature = feature;
    w->timeout = timeout;
    task_struct *t = kthread_run(gworker_run_fn, w, "%s", w->name);
    if (IS_ERR(t)) {
        w->thread = nullptr;
        return (int)PTR_ERR(t);
    }
    w->thread = t;
    return 0;
}

void gworker_cleanup(gworker *w)
{
    if (!w->thread) return;
    kthread_stop(w->thread);
    w->thread = nullptr;
}

void gworker_kick(gworker *w)
{
    smp_mb();
    if (!w->running.load(std::memory_order_seq_cst)) wake_up(&w->wq);
}

} // namespace ncxv2
