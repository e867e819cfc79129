// What user space exchanges with "ncx-fmm": ioctl numbers and records. Plain
// data only, so that user-space tools can include it.
#pragma once

#include <cstddef>

#include "plat/ioctl.h"
#include "plat/types.h"

#define FMM_DEVICE_NAME "ncx-fmm"
#define FMM_IOC_TYPE 'V'

#define FMM_REQ_VERSION 1 // every record's version

// Management request: the module's own request travels at `addr`.
struct fmm_mgmt_req {
    u32 version;
    u32 module; // 0 to 13
    u64 addr;
    u64 len;
};
static_assert(sizeof(fmm_mgmt_req) == 24);

struct fmm_mgmt_req32 {
    u32 version;
    u32 module;
    u32 addr;
    u32 len;
};
static_assert(sizeof(fmm_mgmt_req32) == 16);

// Register request operations.
#define FMM_PROC_DIR 'd'   // list the features
#define FMM_PROC_LIST 'l'  // list a feature's registers (or one of them)
#define FMM_PROC_READ 'r'  // read a register
#define FMM_PROC_WRITE 'w' // write a register

#define FMM_PROC_NAME_LEN 256
#define FMM_PROC_FEATURE_LEN 32
#define FMM_PROC_MAX_BUF 131072u
#define FMM_PROC_ITER_END (~0ull) // the iterator once a read is complete

struct __attribute__((packed)) fmm_proc_req {
    u32 version;
    u64 iterator; // in: item to continue from; out: next item or FMM_PROC_ITER_END
    u32 op;
    char reg_name[FMM_PROC_NAME_LEN];
    char feature[FMM_PROC_FEATURE_LEN];
    u64 buf;
    u64 len; // in: buffer length; out: result length
    u8 blocking;
};
static_assert(sizeof(fmm_proc_req) == 321);
static_assert(offsetof(fmm_proc_req, iterator) == 4 && offsetof(fmm_proc_req, op) == 12 &&
              offsetof(fmm_proc_req, reg_name) == 16 && offsetof(fmm_proc_req, feature) == 272 &&
              offsetof(fmm_proc_req, buf) == 304 && offsetof(fmm_proc_req, len) == 312 &&
              offsetof(fmm_proc_req, blocking) == 320);

struct __attribute__((packed)) fmm_proc_req32 {
    u32 version;
    u64 iterator;
    u32 op;
    char reg_name[FMM_PROC_NAME_LEN];
    char feature[FMM_PROC_FEATURE_LEN];
    u32 buf;
    u32 len;
    u8 blocking;
};
static_assert(sizeof(fmm_proc_req32) == 313);
static_assert(offsetof(fmm_proc_req32, buf) == 304 && offsetof(fmm_proc_req32, len) == 308 &&
              offsetof(fmm_proc_req32, blocking) == 312);

// Asynchronous event. Posting: the payload is read from `addr`. Fetching:
// up to `len` bytes are delivered to `addr` and `len` becomes what was.
struct fmm_event {
    u32 version;
    u32 type;
    u32 subtype;
    u32 reserved;
    u64 len;
    u64 addr;
};
static_assert(sizeof(fmm_event) == 32);

#define FMM_EVENT_MAX_PAYLOAD 4096u // longer posts are refused
#define FMM_EVENT_MAX_QUEUED 1024   // per registered file; events past it are dropped for it

#define FMM_IOC_EVENT_REGISTER _IO(FMM_IOC_TYPE, 0)           // 0x5600
#define FMM_IOC_EVENT_UNREGISTER _IO(FMM_IOC_TYPE, 1)         // 0x5601
#define FMM_IOC_EVENT_PUT _IOW(FMM_IOC_TYPE, 1, fmm_event)    // 0x40205601
#define FMM_IOC_EVENT_GET _IOR(FMM_IOC_TYPE, 0, fmm_event)    // 0x80205600
#define FMM_IOC_MGMT _IOWR(FMM_IOC_TYPE, 0, fmm_mgmt_req)     // 0xC0185600
#define FMM_IOC_PROC _IOWR(FMM_IOC_TYPE, 0, fmm_proc_req)     // 0xC1415600
#define FMM_IOC_MGMT32 _IOWR(FMM_IOC_TYPE, 0, fmm_mgmt_req32) // 0xC0105600
#define FMM_IOC_PROC32 _IOWR(FMM_IOC_TYPE, 0, fmm_proc_req32) // 0xC1395600
static_assert(FMM_IOC_EVENT_PUT == 0x40205601u && FMM_IOC_EVENT_GET == 0x80205600u &&
              FMM_IOC_MGMT == 0xC0185600u && FMM_IOC_PROC == 0xC1415600u &&
              FMM_IOC_MGMT32 == 0xC0105600u && FMM_IOC_PROC32 == 0xC1395600u);
