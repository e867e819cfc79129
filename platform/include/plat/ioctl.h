// ioctl numbers: direction, argument size, type and number packed into 32
// bits in the layout user-space tools already use.
#pragma once

#ifndef _IOC
// The widths add up to 32 (8 + 8 + 14 + 2), which puts the shifts below at 0, 8, 16 and 30.
#define _IOC_NRBITS 8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 14
#define _IOC_DIRBITS 2

#define _IOC_NRMASK ((1 << _IOC_NRBITS) - 1)
#define _IOC_TYPEMASK ((1 << _IOC_TYPEBITS) - 1)
#define _IOC_SIZEMASK ((1 << _IOC_SIZEBITS) - 1)
#define _IOC_DIRMASK ((1 << _IOC_DIRBITS) - 1)

#define _IOC_NRSHIFT 0
#define _IOC_TYPESHIFT (_IOC_NRSHIFT + _IOC_NRBITS)
#define _IOC_SIZESHIFT (_IOC_TYPESHIFT + _IOC_TYPEBITS)
#define _IOC_DIRSHIFT (_IOC_SIZESHIFT + _IOC_SIZEBITS)

// Unsigned because the direction lands in the top two bits: 2U << 30 is 0x80000000, too large for
// a signed int.
#define _IOC_NONE 0U
#define _IOC_WRITE 1U
#define _IOC_READ 2U

// Fields are not masked, so a size above 16383 would spill into the direction bits. _IOR('k', 5,
// u32) gives 0x80046B05: direction 2, size 4, type 0x6B, number 5.
#define _IOC(dir, type, nr, size)                                                                  \
    (((dir) << _IOC_DIRSHIFT) | ((type) << _IOC_TYPESHIFT) | ((nr) << _IOC_NRSHIFT) |             \
     ((size) << _IOC_SIZESHIFT))

#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, argtype) _IOC(_IOC_READ, (type), (nr), sizeof(argtype))
#define _IOW(type, nr, argtype) _IOC(_IOC_WRITE, (type), (nr), sizeof(argtype))
#define _IOWR(type, nr, argtype) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(argtype))

// Shifting before masking undoes _IOC: for 0x80046B05, _IOC_SIZE yields 4.
#define _IOC_DIR(nr) (((nr) >> _IOC_DIRSHIFT) & _IOC_DIRMASK)
#define _IOC_TYPE(nr) (((nr) >> _IOC_TYPESHIFT) & _IOC_TYPEMASK)
#define _IOC_NR(nr) (((nr) >> _IOC_NRSHIFT) & _IOC_NRMASK)
#define _IOC_SIZE(nr) (((nr) >> _IOC_SIZESHIFT) & _IOC_SIZEMASK)
#endif

// A handler's "not mine": reported to the caller as -ENOTTY.
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif
