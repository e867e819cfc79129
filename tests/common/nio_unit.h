// A third-generation nio of one unit over `len` bytes at zone offset
// `off`, with `buf` as its one buffer when given: the plain reads, writes
// and erases the scheduler and FTL tests submit by hand.
#pragma once

#include <gtest/gtest.h>

#include "nio.h"

namespace ncx_test
{

inline ncxv3::nio *unit_nio(ncxv3::zone_desc *zone, u32 op, u64 off, u64 len,
                            const void *buf = nullptr)
{
    ncxv3::iorp rp{};
    rp.op = op;
    rp.num_iounits = 1;
    rp.num_bufs = buf ? 1 : 0;
    ncxv3::nio *io = nullptr;
    EXPECT_EQ(ncxv3::ndm_get_io(zone, &rp, &io), 0);
    if (!io) return nullptr;
    io->iounits[0].offset = off;
    io->iounits[0].len = len;
    if (buf) {
        io->iodescs[0] = ncxv3::iodesc{reinterpret_cast<u64>(buf), len};
        io->iounits[0].iodesc = &io->iodescs[0];
    }
    return io;
}

} // namespace ncx_test
