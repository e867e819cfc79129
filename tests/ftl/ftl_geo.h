// An instance with the default card's geometry, built by hand for the
// record and layout tests (no zone behind it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

struct hand_instance {
    std::unique_ptr<ftl_instance> fi = std::make_unique<ftl_instance>();
    std::vector<segment_descriptor> segs;
    wb_layout_object def{}, bbr{};

    explicit hand_instance(u32 slices = 8, u32 raid = 0, u32 slice_wb = 8192)
    {
        ftl_instance &f = *fi;
        f.slices = slices;
        f.raid = raid;
        f.slice_wb_size = slice_wb;
        f.wb_size = slice_wb * slices;
        f.rb_size = 512 * slices;
        f.wb_hdr_size = 2 * f.rb_size;
        f.blk_size = 4096;
        f.blk_shift = 12;
        f.sec_size = 512;
        f.eb_size = f.wb_size * 4;
        f.ebs_per_seg = 2;
        f.wbs_per_eb = 4;
        f.wbs_per_seg = 8;
        f.blks_per_wb = f.wb_size / f.blk_size;
        f.blks_per_eb = f.eb_size / f.blk_size;
        f.blks_per_seg = f.blks_per_eb * 2;
        f.seg_shift = (u32)__builtin_ctz(f.blks_per_seg);
        f.total_segs = 4;
        f.logical_segs = 3;
        f.lsize = (u64)f.logical_segs * f.blks_per_seg * f.blk_size;
        f.seed = 0x1234;
        segs.resize(f.total_segs);
        for (u32 s = 0; s < f.total_segs; s++) {
            segs[s].hdr.seg_no = s;
            segs[s].hdr.first_wb = s * f.wbs_per_seg;
            segs[s].hdr.type = SEG_TYPE_FREE;
        }
        f.segs = segs.data();
        const u8 dblks = (u8)((f.wb_size - f.wb_hdr_size) / f.blk_size);
        wbl_init_layout(&def, wbl_string_of(wbl_pick(slice_wb, raid, false)), (u8)slices, dblks,
                        (u8)(slice_wb / 512));
        const wbl_string_info &ds = wbl_string_of(wbl_pick(slice_wb, raid, false));
        const wbl_string_info &bs = wbl_string_of(wbl_pick(slice_wb, raid, true));
        wbl_init_layout(&bbr, bs, (u8)slices, wbl_bbr_data_blks(ds, bs, dblks),
                        (u8)(slice_wb / 512));
        f.wbl_default = &def;
        f.wbl_bbr = &bbr;
        f.wbl_slot[0][0] = f.wbl_slot[0][1] = &def;
        f.wbl_slot[1][0] = f.wbl_slot[1][1] = &bbr;
    }
    ~hand_instance() { fi->segs = nullptr; }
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
