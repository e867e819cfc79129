// An instance with the default card's geometry, built by hand for the
// record and layout tests (no zone behind it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hand_instance.h"
#include "ncxcommon.h"
#include "plat/module.h"
#include "qftl_btu.h"
#include "tsr_malloc.h"

namespace ncx_test
{
using namespace ncxv3;

// The common module's page pool, for a translation context on a hand-built
// instance (no module loaded).
struct page_pool {
    page_pool() { ncxcommon::tsr_malloc_setup(); }
    ~page_pool() { ncxcommon::tsr_malloc_teardown(); }
    page_pool(const page_pool &) = delete;
};


// What a show function prints into a sequence file of `cap` bytes.
template <class F> std::string seq_text(F &&show, size_t cap = 16384)
{
    std::string out(cap, '\0');
    seq_file m;
    plat_seq_init(&m, out.data(), out.size());
    show(&m);
    out.resize(m.count);
    return out;
}

// A hand-built instance laid out for a segment-header area over flash held
// in memory (`io`): the default card's geometry, `segs` segments of two
// erase blocks in `pools` pools, the superblock region in the first 16
// erase blocks, header units of 1024 bytes; the area builds the segments.
inline void segh_geometry(ftl_instance &f, const sb_flash_ops *io, u32 segs, u32 pools)
{
    ftl_copy_geometry(&f);
    f.copy_size = 1024;
    f.total_segs = segs;
    f.seg_size = (u32)(2 * f.eb_size);
    f.device_size = (u64)segs * f.seg_size;
    f.write_blocks = (u32)(f.device_size / f.wb_size);
    f.pool_count = pools;
    f.pool_size = f.device_size / pools;
    f.sb_first = 0;
    f.sb_last = 15 * (u64)f.eb_size;
    f.segs = nullptr;
    f.flash = io;
    sema_init(&f.force_commit_sem, 1);
}

// The common module loaded for a scope: its page pool holds the metadata
// log's ring.
struct common_loaded {
    common_loaded()
    {
        std::string why;
        EXPECT_EQ(plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=d"},
                                              &why),
                  0)
            << why;
    }
    ~common_loaded() { EXPECT_EQ(plat::module_remove("ncxcommon"), 0); }
    common_loaded(const common_loaded &) = delete;
};

} // namespace ncx_test
