// Asynchronous events: open files of "ncx-fmm" register, every post is
// copied to the queue of each registered file, and a fetch waits for one.
#include <cstring>

#include "fmm_dev.h"
#include "fmm_log.h"

namespace ncxcommon
{

namespace
{
struct ae_event {
    u32 type;
    u32 subtype;
    u64 len;
    void *payload; // null for length 0
    list_head link;
};

struct ae_process;
typedef int (*ae_op)(const fmm_event *ev, const void *payload, ae_process *p);

// One registered open file.
struct ae_process {
    wait_queue_head_t wait; // fetches waiting for an event
    int nevents;
    list_head events;
    semaphore sem; // guards the queue
    int users;     // fetches in progress
    u64 dropped;   // events lost to a full queue, under reg_mutex
    bool dropping; // the last event was lost
    int closing;   // unregistered while fetches were in progress
    // The entry in process_list.
    ae_op op;
    list_head link;
};

LIST_HEAD(process_list);
DEFINE_SEMAPHORE(reg_mutex); // process_list and every file's registration

void free_event(ae_event *e)
{
    kfree(e->payload);
    kfree(e);
}

// Caller holds reg_mutex.
void async_event_unregister_nolock(struct file *f, ae_process *p)
{
    bool listed = false;
    ae_process *q;
    list_for_each_entry(q, &process_list, link)
    {
        if (q == p) listed = true;
    }
    if (!listed) {
        FMM_ERR(nullptr, "async_event : Process is not registered for events\n");
        return;
    }
    down(&p->sem);
    ae_event *e, *tmp;
    list_for_each_entry_safe(e, tmp, &p->events, link)
    {
        list_del(&e->link);
        free_event(e);
    }
    p->nevents = 0;
    up(&p->sem);
    list_del(&p->link);
    kfree(p);
    f->private_data = nullptr;
}

// Queues one event for one registered file; called under reg_mutex, which
// makes it the only one adding to the queue.
int async_event_notify(const fmm_event *ev, const void *payload, ae_process *p)
{
    if (READ_ONCE(p->nevents) >= FMM_EVENT_MAX_QUEUED) {
        // The reader is behind; the other files still get the event.
        p->dropped++;
        if (!p->dropping)
            FMM_ERR(nullptr, "async_event : Event queue full, dropping events for a reader\n");
        p->dropping = true;
        return -EAGAIN;
    }
    if (p->dropping)
        FMM_WARN(nullptr, "async_event : Event queue has room again, %llu events dropped\n",
                 (unsigned long long)p->dropped);
    p->dropping = false;
    auto *e = (ae_event *)kzalloc(sizeof(ae_event), GFP_KERNEL);
    void *copy = ev->len ? kmalloc(ev->len, GFP_KERNEL) : nullptr;
    if (!e || (ev->len && !copy)) {
        FMM_ERR(nullptr, "async_event : Could not allocate the requested memory of %llu bytes\n",
                (unsigned long long)(e ? ev->len : sizeof(ae_event)));
        kfree(copy);
        kfree(e);
        return 0;
    }
    if (ev->len) memcpy(copy, payload, ev->len);
    e->type = ev->type;
    e->subtype = ev->subtype;
    e->len = ev->len;
    e->payload = copy;
    down(&p->sem);
    list_add_tail(&e->link, &p->events);
    WRITE_ONCE(p->nevents, p->nevents + 1);
    up(&p->sem);
    wake_up(&p->wait);
    return 0;
}

// Ends a fetch; the last one frees a closing registration.
void ae_user_put(struct file *f)
{
    down(&reg_mutex);
    auto *p = (ae_process *)f->private_data;
    FMM_ASSERT(p);
    if (--p->users == 0 && p->closing) async_event_unregister_nolock(f, p);
    up(&reg_mutex);
}

void *user_ptr(u64 addr)
{
    return (void *)(uintptr_t)addr;
}
} // namespace

int async_event_register(struct file *f)
{
    auto *p = (ae_process *)kzalloc(sizeof(ae_process), GFP_KERNEL);
    if (!p) {
        FMM_ERR(nullptr, "async_event : Could not allocate the requested memory of %llu bytes\n",
                (unsigned long long)sizeof(ae_process));
        return -ENOMEM;
    }
    init_waitqueue_head(&p->wait);
    INIT_LIST_HEAD(&p->events);
    sema_init(&p->sem, 1);
    p->op = async_event_notify;

    down(&reg_mutex);
    if (f->private_data) {
        up(&reg_mutex);
        kfree(p);
        FMM_ERR(nullptr, "async_event : Process is already registered\n");
        return -EEXIST;
    }
    list_add_tail(&p->link, &process_list);
    f->private_data = p;
    up(&reg_mutex);
    return 0;
}

void async_event_unregister(struct file *f)
{
    down(&reg_mutex);
    auto *p = (ae_process *)f->private_data;
    if (p) {
        if (p->users)
            p->closing = 1;
        else
            async_event_unregister_nolock(f, p);
    }
    up(&reg_mutex);
}

int async_event_put_kernel(const fmm_event *ev, const void *payload)
{
    if (ev->version != FMM_REQ_VERSION) return -EINVAL;
    // A post is a broadcast: a full queue loses this event (and counts it)
    // without failing the post for the poster or the other readers.
    down(&reg_mutex);
    ae_process *p;
    list_for_each_entry(p, &process_list, link)
    {
        (void)p->op(ev, payload, p);
    }
    up(&reg_mutex);
    return 0;
}

int async_event_put_user(u64 addr)
{
    fmm_event ev;
    if (copy_from_user(&ev, user_ptr(addr), sizeof(ev))) {
        FMM_ERR(nullptr, "async_event : Invalid user buffer provided for %s ioctl\n",
                "ASYNC_EVENT_PUT_USER");
        return -EFAULT;
    }
    if (ev.version != FMM_REQ_VERSION) return -EINVAL;
    if (ev.len > FMM_EVENT_MAX_PAYLOAD) return -EINVAL;
    void *payload = nullptr;
    if (ev.len) {
        payload = kmalloc(ev.len, GFP_KERNEL);
        if (!payload) return -ENOMEM;
        if (copy_from_user(payload, user_ptr(ev.addr), ev.len)) {
            kfree(payload);
            FMM_ERR(nullptr, "async_event : Invalid user buffer provided for %s ioctl\n",
                    "ASYNC_EVENT_PUT_USER");
            return -EFAULT;
        }
    }
    int res = async_event_put_kernel(&ev, payload);
    kfree(payload);
    return res;
}

int async_event_get(struct file *f, u64 addr)
{
    fmm_event ev;
    if (copy_from_user(&ev, user_ptr(addr), sizeof(ev))) {
        FMM_ERR(nullptr, "async_event : Invalid user buffer provided for %s ioctl\n",
                "ASYNC_EVENT_GET");
        return -EFAULT;
    }
    if (ev.version != FMM_REQ_VERSION) return -EINVAL;

    down(&reg_mutex);
    auto *p = (ae_process *)f->private_data;
    if (!p || p->closing) {
        up(&reg_mutex);
        FMM_ERR(nullptr, "async_event : Process is not registered for events\n");
        return -ENOENT;
    }
    p->users++;
    up(&reg_mutex);

    // The users count keeps the registration while this sleeps.
    if (wait_event_interruptible(p->wait, READ_ONCE(p->nevents) > 0)) {
        ae_user_put(f);
        return -EINTR;
    }

    int res = 0;
    down(&p->sem);
    if (list_empty(&p->events)) {
        // Another fetch on this file took it.
        up(&p->sem);
        ae_user_put(f);
        return -ENOENT;
    }
    ae_event *e = list_first_entry(&p->events, ae_event, link);
    u64 n = e->len < ev.len ? e->len : ev.len;
    if (n && copy_to_user(user_ptr(ev.addr), e->payload, n)) {
        up(&p->sem);
        FMM_ERR(nullptr, "async_event : Invalid user buffer provided for %s ioctl\n",
                "ASYNC_EVENT_GET");
        ae_user_put(f);
        return -EFAULT;
    }
    ev.version = FMM_REQ_VERSION;
    ev.type = e->type;
    ev.subtype = e->subtype;
    ev.len = n;
    list_del(&e->link);
    WRITE_ONCE(p->nevents, p->nevents - 1);
    up(&p->sem);
    free_event(e);

    if (copy_to_user(user_ptr(addr), &ev, sizeof(ev))) {
        FMM_ERR(nullptr, "async_event : Invalid user buffer provided for %s ioctl\n",
                "ASYNC_EVENT_GET");
        res = -EFAULT;
    }
    ae_user_put(f);
    return res;
}

} // namespace ncxcommon
