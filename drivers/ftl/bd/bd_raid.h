// The write state a raided device keeps beside its delayed-write groups:
// two command contexts, two staging buffers and the stack of blocks a
// parity pass walks, made at the attach and released at the detach.
#pragma once

#include "plat/wait.h"
#include "sch_services.h"

namespace ncxv3
{

struct fmm_bdev;
struct superbuf;

#define RAID_CC_TAG_A 0x80000u
#define RAID_CC_TAG_B 0x100000u
#define RAID_ATTR_BYTES_A 792u
#define RAID_ATTR_BYTES_B 512u

struct raid_stack {
    wait_queue_head_t wq;
    u64 *ent;
    u32 nent;
};

struct raid_state {
    superbuf *cc[2];
    void *buf[2];
    size_t buf_bytes[2];
    raid_stack stack;
    void *attr[2];     // data-attribute mode only
    void *ftl_stacks; // the FTL's own, kept for the parity pass
};

// 0, or -ENOMEM with nothing left taken.
int raid_init_state(fmm_bdev *dev);
// Releases what `raid_init_state` took; the device must be raided.
void raid_free_state(fmm_bdev *dev, raid_state *st);

} // namespace ncxv3
