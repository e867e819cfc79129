// Kernel-style scalar types, errno values and error pointers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u64 dma_addr_t;
typedef u64 phys_addr_t;
typedef unsigned int gfp_t;
typedef long long loff_t_;

// Allocation flags: only "may sleep" (0x10) changes behaviour anywhere.
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x8000u
// Lacks __GFP_WAIT, unlike the three below, so an allocation with it may not sleep.
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

#define MAX_ERRNO 4095
// As unsigned values, -4095 to -1 are the highest 4095, so one compare finds them: -14 is an
// error, 0 (null) is not.
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
// Clears the low 12 bits: 0x12345 & PAGE_MASK is 0x12000.
#define PAGE_MASK (~(PAGE_SIZE - 1))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// Steps back from the member by its offset; ptr must really point at that member, and a null ptr
// is not passed through as null.
#define container_of(ptr, type, member)                                                            \
    ((type *)((char *)(ptr) - offsetof(type, member)))

// Both sides are cast before the compare, so -1 as u32 counts as 4294967295; the chosen argument
// is evaluated twice.
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))
