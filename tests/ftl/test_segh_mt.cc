// The segment-header area written from several threads at once, with the
// register read alongside: every record changed reaches the flash.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
TEST(segh_mt, WritersOnManyThreadsLoseNoRecord)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("seghmt", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
    segh_geometry(f, &io, 64, 2);
    fl.eb_size = f.eb_size;
    ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
    ASSERT_EQ(btu_seg_prepare(&f), 0);
    ASSERT_EQ(btu_seg_init(&f), 0);

    const int n = stress(60);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(4096);
        while (!stop.load()) {
            seq_file m;
            plat_seq_init(&m, buf.data(), buf.size());
            btu_segh_stats_show(&m, &f);
        }
    });
    std::vector<std::thread> writers;
    for (u32 t = 0; t < 3; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < n; i++) {
                segment_descriptor *d = &f.segs[40 + t * 8 + i % 8];
                spin_lock(&d->lock);
                d->hdr.type = i % 2 ? SEG_TYPE_FREE : SEG_TYPE_DIRTY;
                spin_unlock(&d->lock);
                // Half of them queued only, a few switching the area.
                const u32 flags = i % 2 ? 2 : i % 13 == 0 ? 4 : 1;
                EXPECT_EQ(btu_seg_write(&f, d, flags), 0);
            }
        });
    for (auto &w : writers)
        w.join();
    stop = true;
    reader.join();

    ASSERT_EQ(btu_seg_write(&f, &f.segs[0], 1), 0); // what is still queued
    std::vector<segment_header_record> before(f.total_segs);
    for (u32 s = 0; s < f.total_segs; s++)
        before[s] = f.segs[s].hdr;
    btu_seg_deinit(&f, 1);
    ASSERT_EQ(btu_seg_init(&f), 0);
    for (u32 s = 0; s < f.total_segs; s++) {
        EXPECT_EQ(f.segs[s].hdr.type, before[s].type) << s;
        EXPECT_EQ(f.segs[s].hdr.seq, before[s].seq) << s;
    }
    btu_seg_deinit(&f, 0);
    ncxcommon::fmmdebug_unregister(f.dbg);
}

} // namespace
} // namespace ncx_test
