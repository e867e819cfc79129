// Inside the common module: the character device "ncx-fmm", management
// dispatch and asynchronous events.
#pragma once

#include "plat/chrdev.h"
#include "plat/kernel.h"

#include "fmm_ioctl.h"
#include "fmm_mgmt.h"

namespace ncxcommon
{
// Submodule `d` creates the device after "ctrl" and removes it before.
int fmm_create_mgmt_device(void);
void fmm_cleanup_mgmt_device(void);
// At module load: no management callbacks.
void fmm_mgmt_module_reset(void);

// `req` in kernel memory; its buffer address in user memory.
int fmm_process_mgmt_request(const fmm_mgmt_req *req, int compat);

// Asynchronous events, per open file of "ncx-fmm".
int async_event_register(struct file *f);
void async_event_unregister(struct file *f);
int async_event_put_user(u64 addr);
// `payload` in kernel memory, ev->len bytes. 0; -EINVAL for a version other
// than 1; -EAGAIN when a registered file's queue was full (the others got it).
int async_event_put_kernel(const fmm_event *ev, const void *payload);
int async_event_get(struct file *f, u64 addr);
} // namespace ncxcommon
