// Management nodes: a table of character devices, one per node that a
// registrant describes, with generic read, write, seek and request
// operations that call the registrant back; and the NOR simulator, the one
// registrant, which gives every NOR partition of every card a node.
#pragma once

#include "fmm_debug.h"
#include "nn_ioctl.h"
#include "plat/chrdev.h"
#include "plat/kernel.h"

namespace NCX_NS
{

#define NN_MAX_MINORS 362
#define NN_MINORS_PER_GW 15
#define NN_MAX_GATEWAYS 24
#define NN_CHUNK 131072u // type-0 transfers move in chunks of this size

#define NN_STATE_UNREGISTERED 1
#define NN_STATE_REGISTERED 2
#define NN_STATE_CLOSING 3

struct mgmt_node;
typedef int (*nn_rw_fn)(mgmt_node *node, u64 off, u64 len, u64 *done, void *buf);
typedef int (*nn_ioctl_fn)(mgmt_node *node, unsigned int cmd, unsigned long arg);

struct mgmt_node {
    u32 type; // 0: 128 KiB chunks; 1: chunks of the write block size
    u32 gateway;
    u32 partition;
    u32 reserved;
    u32 read_block_size;
    u32 write_block_size;
    u32 double_write; // type 1: writes move two write blocks at a time
    u32 erase_block_size;
    u32 info;
    u64 size;
    nn_rw_fn read;
    nn_rw_fn write;
    nn_ioctl_fn ioctl; // may be null
    void *priv;
    plat_module *owner;
    char name[NN_NAME_LEN];
};

struct nn_live;

struct nn_slot {
    u32 free;
    u32 minor;
    u32 users;
    u32 state;
    semaphore sem; // serialises the node's requests
    mgmt_node node;
    u32 major;
    nn_live *live; // what the node's open files hold; null while none is open
};

int nn_register(const mgmt_node *node, int *minor);
int nn_unregister(int minor);
// nn_unregister with nn_minors_mutex held by the caller.
int __nn_unregister(int minor);
// Unregisters a node even while files hold it open (the registrant is going
// away): calls under way finish first, later calls on those files answer
// -ENODEV. -EINVAL, -ENOENT, or -EBUSY for references taken with nn_get.
int nn_revoke(int minor);
int nn_cleanup(u32 gateway);
int nn_get(int minor);
int nn_put(int minor);
int nn_init_module(void);
void nn_exit_module(void);
extern int ncxmgmt_serialize_ioctl;

// The NOR simulator. `ro` is the module parameter: while set, partitions 2,
// 3, 4, 7 and 10 are read-only through their nodes.
extern int ro;
#define QSIM_NOR_MAX_ENTRIES 360
#define QSIM_NOR_PARTMASK 0x59cu
#define QSIM_NOR_ROPARTMASK 0x49cu

int qsim_nor_init(void);
void qsim_nor_exit(void);
int qsim_nor_init_one(u32 dev, u32 part, void *data);
int qsim_nor_cleanup(u32 dev, u32 part, void *data);

} // namespace NCX_NS
