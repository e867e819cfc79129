// Module heaps (kmalloc), the machine-address table, page pools and slabs.
#pragma once

#include "plat/sync.h"
#include "plat/types.h"

// Charged to the calling thread's module heap; fail (null) past its limit or
// when fault point "kmalloc" fires.
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *p);
// These may sleep (refused in atomic context).
void *vmalloc(size_t size, const plat_site &site = PLAT_HERE);
void *vzalloc(size_t size, const plat_site &site = PLAT_HERE);
void vfree(const void *p);

// ---- VMkernel status codes. The values the drivers hand the stack, and
// the busy answer they retry on, are the system's: bad parameter 0x0BAD0003,
// busy 0x0BAD0004, not found 0x0BAD000F, no memory 0x0BAD0014, not
// supported 0x0BAD0020. The others only need to differ from them.
typedef int VMK_ReturnStatus;
enum : int {
    VMK_OK = 0,
    VMK_FAILURE = 0x0bad0001,
    VMK_BAD_PARAM = 0x0bad0003,
    VMK_BUSY = 0x0bad0004,
    VMK_EXISTS = 0x0bad0005,
    VMK_TIMEOUT = 0x0bad0006,
    VMK_LIMIT_EXCEEDED = 0x0bad0007,
    VMK_INVALID_ADDRESS = 0x0bad0008,
    VMK_NAME_TOO_LONG = 0x0bad0009,
    VMK_NO_RESOURCES = 0x0bad000a,
    VMK_READ_ONLY = 0x0bad000b,
    VMK_IO_ERROR = 0x0bad000c,
    VMK_NOT_FOUND = 0x0bad000f,
    VMK_NO_MEMORY = 0x0bad0014,
    VMK_NOT_SUPPORTED = 0x0bad0020,
};
const char *vmk_StatusToString(VMK_ReturnStatus status);

// ---- machine memory: every host range the card may reach has a machine
// address. Page pools and DMA mappings register their ranges here.
typedef u64 vmk_MA;
typedef u64 vmk_VA;
typedef u64 vmk_MPN;
#define vmk_MPN2MA(mpn) ((vmk_MA)(mpn) << PAGE_SHIFT)
#define vmk_MA2MPN(ma) ((vmk_MPN)((ma) >> PAGE_SHIFT))
VMK_ReturnStatus vmk_MA2VA(vmk_MA ma, u64 len, vmk_VA *va);
VMK_ReturnStatus vmk_VA2MA(vmk_VA va, u64 len, vmk_MA *ma);
vmk_MA vmk_MachMemMaxAddr();

namespace plat {
// Registers [va, va+len) and returns its machine address, aligned like va
// within a page unless `misalign` asks for an address off by that many bytes;
// 0 (logged) when no free addresses below the windows hold it. A dropped
// range's addresses are given out again, after 256 later drops (earlier
// only when nothing else fits).
vmk_MA ma_register(void *va, size_t len, size_t misalign = 0);
void ma_unregister(vmk_MA ma);
// Host address of [ma, ma+len) when all of it lies in one registered range.
void *ma_to_host(vmk_MA ma, size_t len);
// Machine address of [va, va+len) when all of it lies in one registered range.
bool host_to_ma(const void *va, size_t len, vmk_MA *ma);
// Machine-address windows: a range of addresses of its own for a buffer
// that is registered and dropped again and again (a SCSI command's), found
// by machine address (ma_to_host) but not by host address, opened and
// closed without touching the table above. A window holds one buffer at a
// time; an address of an earlier opening is refused (for 63 reopenings).
constexpr u32 ma_no_window = ~0u;
u32 ma_window_new(); // ma_no_window once all are taken
// The buffer's machine address, or 0 when it is too long for a window.
vmk_MA ma_window_open(u32 w, void *va, size_t len);
void ma_window_close(u32 w);
} // namespace plat

// ---- page pools
typedef struct plat_mempool *vmk_MemPool;
struct vmk_MemPoolProps {
    char name[32];
    u64 reservation_pages;
    u64 limit_pages; // 0: no limit
};
VMK_ReturnStatus vmk_MemPoolCreate(const vmk_MemPoolProps *props, vmk_MemPool *pool);
VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool); // VMK_BUSY while pages are out
// Contiguous pages; fault point "mempool_alloc".
VMK_ReturnStatus vmk_MemPoolAlloc(vmk_MemPool pool, u64 num_pages, vmk_MPN *first);
// Gives back `num_pages` pages starting at `first` (any part of an allocation).
VMK_ReturnStatus vmk_MemPoolFree(vmk_MemPool pool, vmk_MPN first, u64 num_pages);
u64 plat_mempool_pages_in_use(vmk_MemPool pool);

// ---- slabs
typedef struct plat_slab *vmk_SlabID;
typedef VMK_ReturnStatus (*vmk_SlabItemConstructor)(void *item, u32 size, void *arg, int flags);
typedef void (*vmk_SlabItemDestructor)(void *item, u32 size, void *arg);
#define VMK_SLAB_NO_MAX 0xFFFFFFFFu
struct vmk_SlabCreateProps {
    char name[32];
    vmk_MemPool pool;
    u32 obj_size;
    u32 alignment;
    u32 ctrl_offset;
    u32 min_obj;
    u32 max_obj; // VMK_SLAB_NO_MAX: none
    vmk_SlabItemConstructor constructor;
    vmk_SlabItemDestructor destructor;
    void *arg;
};
// Fault point "slab_create".
VMK_ReturnStatus vmk_SlabCreate(const vmk_SlabCreateProps *props, vmk_SlabID *slab);
// Null when max_obj objects are out or fault point "slab_alloc" fires.
void *vmk_SlabAlloc(vmk_SlabID slab);
// Waits up to timeout_ms on the platform clock for an object to come back
// (a sleep: refused in atomic context).
void *vmk_SlabAllocWithTimeout(vmk_SlabID slab, u32 timeout_ms,
                               const plat_site &site = PLAT_HERE);
void vmk_SlabFree(vmk_SlabID slab, void *item);
VMK_ReturnStatus vmk_SlabDestroy(vmk_SlabID slab);
u32 plat_slab_objects_out(vmk_SlabID slab);
