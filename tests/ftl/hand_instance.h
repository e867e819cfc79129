// An instance with the default card's geometry (or another slice count,
// RAID level and slice write-buffer size), built by hand for the record,
// layout and parser tests and the fuzzing harnesses: no zone behind it.
// Free of the test framework, so the harnesses take it too.
#pragma once

#include <memory>
#include <vector>

#include "qftl_btu.h"
#include "wb_layout.h"

namespace ncx_test
{
using namespace ncxv3;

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

} // namespace ncx_test
