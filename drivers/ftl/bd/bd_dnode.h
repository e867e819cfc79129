// The map dump's data nodes: at a device's shut-down the forward map's data
// nodes go as 4096-byte blocks through the device's own request path into
// the map area past the user capacity; at the next bring-up, once the map
// nodes are installed, they come back the same way.
#pragma once

#include "bd.h"
#include "plat/wait.h"

namespace ncxv3
{

#define PG_IO_COUNT 192
#define PG_SEND_WAIT 10000 // ticks a sender waits in all for a free request

struct pg_io;

struct pg_api_ctx {
    void *bufs[PG_IO_COUNT]; // node buffers, page pool
    u32 buf_size;
    u32 nbufs;
    wait_queue_head_t wq; // senders waiting for a request, and the drain
    spinlock_t lock;      // the pool
    s32 free_idx;         // topmost free request; -1 none
    pg_io *pool[PG_IO_COUNT];
    pg_io *all[PG_IO_COUNT];
    u32 io_error;
    u32 commit_error;
    fmm_bdev *dev;
};

int bdev_dump_init(fmm_bdev *dev, u32 size);
void bdev_dump_deinit(fmm_bdev *dev);
int bdev_read_data_nodes(fmm_bdev *dev, int flags);
void bdev_dump_data_nodes(fmm_bdev *dev);
void pg_notify_commit_error(fmm_bdev *dev, int error);
// count node buffers from byte offset `off`: 0, the recorded error, or
// -ETIMEDOUT with no free request for PG_SEND_WAIT ticks.
int l0_node_send_io(fmm_bdev *dev, void *const *bufs, u32 count, u32 node_size, u64 off, int write);
void l0_nodes_io_done(pg_api_ctx *pg);

} // namespace ncxv3
