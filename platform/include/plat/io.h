// Memory-mapped I/O. A mapping of a BAR is an address range that is never
// touched directly: readb..readq and writeb..writeq on it run the device's
// register handlers synchronously in the calling thread.
#pragma once

#include "plat/types.h"

#define __iomem

// [addr, addr + size) must lie inside one memory BAR of a present device.
// Null (and a log line) otherwise, or when fault point "ioremap" fires.
void __iomem *ioremap_nocache(phys_addr_t addr, unsigned long size);
void __iomem *ioremap(phys_addr_t addr, unsigned long size);
void iounmap(volatile void __iomem *addr);

// An access outside every live mapping is a driver fault: the host panics.
// A device that has left the bus reads all ones and ignores writes.
u8 readb(const volatile void __iomem *addr);
u16 readw(const volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
void writeb(u8 val, volatile void __iomem *addr);
void writew(u16 val, volatile void __iomem *addr);
void writel(u32 val, volatile void __iomem *addr);
void writeq(u64 val, volatile void __iomem *addr);

namespace plat {
size_t mmio_live_mappings();
} // namespace plat
