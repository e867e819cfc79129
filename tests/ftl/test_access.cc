// The facade's accessors on a hand-built instance: the computed ones case
// by case, the bad-column record read from flash that does not add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "mem_flash.h"
#include "plat/log.h"
#include "qftl_access.h"
#include "rmap_bare.h"
#include "tsr_crc32.h"

namespace ncx_test
{
namespace
{

TEST(ftl_access, sector_units_per_write_block)
{
    // Expected counts follow (wb - hdr) / (sec + 128), cut to whole read blocks. The first row is
    // 61440 / 640 = 96, already a multiple of the 8 sectors in a read block; RAID 1 halves it to
    // 48.
    const struct {
        u32 wb, hdr, sec, rb, raid, slices, want;
    } cases[] = {
        {65536, 4096, 512, 4096, 0, 8, 96},
        {65536, 4096, 512, 4096, 1, 8, 48},
        // 61440 / 1152 = 53, cut to whole read blocks of 4 sectors.
        {65536, 4096, 1024, 4096, 0, 8, 52},
        // A read block of 3 sectors is no power of two: the cut keeps
        // what -3 has in common with x (x = 96 = 0b1100000, -3 = ...11101).
        {65536, 4096, 512, 1536, 0, 8, 96 & (u32)-3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        // A new instance for each row, so that geometry overwritten by one case does not leak into
        // the next.
        hand_instance h;
        ftl_instance &f = *h.fi;
        f.wb_size = c.wb;
        f.wb_hdr_size = c.hdr;
        f.sec_size = c.sec;
        f.rb_size = c.rb;
        f.raid = c.raid;
        EXPECT_EQ(qftl_btu_usbs_per_wb(&f), c.want);
        // With an empty skip mask the per-plane count has to agree with the per-write-block one.
        EXPECT_EQ(qftl_btu_usbs_per_plane(&f, 0), c.want);
    }
}

TEST(ftl_access, sector_units_with_skipped_slices)
{
    hand_instance h; // 8 slices of 8192, read block 4096, header 8192
    ftl_instance &f = *h.fi;
    // These two give 512 * 2 = 1024 header bytes in a slice. A skipped slice is subtracted at its
    // full 8192 bytes, but its header part already went with the 8192-byte header, so the sums
    // below add 1024 back for each skipped slice. For eight slices that is 8192 + 65536 - 8192 -
    // 65536 = 0.
    f.slice_rb_size = 512;
    f.wb_hdr_rbs = 2;
    const struct {
        u32 mask, raid, want;
    } cases[] = {
        // (1024 + 65536 - 8192 - 8192) / 640 = 78, to whole read blocks: 72
        {0x01, 0, 72},
        {0x80, 1, 36},
        // (2048 + 65536 - 8192 - 16384) / 640 = 67: 64
        {0x11, 0, 64},
        // every slice skipped: nothing left
        {0xFF, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        f.raid = c.raid;
        EXPECT_EQ(qftl_btu_usbs_per_plane(&f, c.mask), c.want);
    }
}

TEST(ftl_access, mirror_slice_of_the_lowest)
{
    // The slice count is a / b, and the mirror lies half of it further on, wrapped: for 0x04 of 8
    // slices, slice 2 pairs with 6, which gives 0x44. The given mask is kept and only the lowest
    // slice's mirror is added, so 0x60 gains slice 1 but not slice 2, the mirror of its slice 6.
    // An empty mask stays empty.
    const struct {
        u32 a, b, mask, want;
    } cases[] = {
        {4096, 512, 0x04, 0x44},
        {4096, 512, 0x60, 0x62}, // lowest 5, mirror (5 + 4) % 8 = 1
        {4096, 512, 0x80, 0x88},
        {2048, 512, 0x01, 0x05}, // four slices
        {4096, 512, 0x00, 0x00},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qftl_btu_usb_raid1_slice_mask(c.a, c.b, c.mask), c.want) << std::hex << c.mask;
}

TEST(ftl_access, skip_mask_of_a_write_block)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    const u32 seg = 2, eb = 1;
    // Block 2 * 128 + 64 + 3 = 323. The extra 3 puts it inside the erase block, whose one record
    // must answer for each of its blocks.
    const u32 pbn = seg * f.blks_per_seg + eb * f.blks_per_eb + 3;
    const u64 off = (u64)pbn << f.blk_shift;
    // A record holds the count of bad columns in its top hex digit and their mask in the low byte.
    // 0x2012 is two columns, 1 and 4; the answer adds slice 5, the mirror of the lowest, which
    // makes 0x32.
    const struct {
        u16 word;
        u32 want;
    } cases[] = {{0x0000, 0}, {0x1004, 0x44}, {0x2012, 0x32}};
    for (const auto &c : cases) {
        h.segs[seg].hdr.eb_cols[eb] = c.word;
        EXPECT_EQ(qftl_btu_usb_get_skip_slice_mask(&f, off), c.want) << std::hex << c.word;
    }
    EXPECT_FALSE(btu_is_readonly(&f));
}

// A count that disagrees with its mask came from flash: it is reported with
// every other such record, the instance stops writing and the write block
// takes nothing; the host goes on.
TEST(ftl_access, skip_mask_of_a_record_that_does_not_add_up)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    h.segs[3].hdr.eb_cols[0] = 0x1003; // elsewhere, also wrong
    h.segs[1].hdr.eb_cols[1] = 0x2004;
    plat::log_capture log;
    // The query names block 128 + 64 = 192, in segment 1, erase block 1. Segment 3's record must
    // be reported as well, although nothing asked for it.
    const u64 off = (u64)(1 * f.blks_per_seg + f.blks_per_eb) << f.blk_shift;
    // 0xFF skips all eight slices, the mask for which the per-plane count above comes to zero.
    EXPECT_EQ(qftl_btu_usb_get_skip_slice_mask(&f, off), 0xFFu);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_EQ(log.count("Mismatch between segment header bad col and count"), 3u);
    EXPECT_TRUE(log.contains("seg 1 eb 1 bad 2/4"));
    EXPECT_TRUE(log.contains("seg 3 eb 0 bad 1/3"));
}

TEST(ftl_access, raid_type_of_special_keys)
{
    hand_instance h;
    // The same key -5 is accepted in namespace 0 and refused in namespace 1: the special keys
    // count only together with namespace 0.
    const struct {
        u32 ns;
        u64 key;
        int rc;
        u32 type;
    } cases[] = {
        {0, (u64)-4, 0, 1}, {0, (u64)-5, 0, 2}, {1, (u64)-5, -1, 9},
        {0, 5, -1, 9},      {0, (u64)-6, -1, 9},
    };
    for (const auto &c : cases) {
        // 9 is not among the types expected of an accepted key, so finding it afterwards shows
        // that a refused key leaves the output untouched.
        u32 t = 9;
        EXPECT_EQ(qftl_btu_lbn_raid_type(h.fi.get(), c.ns, c.key, &t), c.rc)
            << c.ns << " " << c.key;
        EXPECT_EQ(t, c.type);
    }
}

// The write block's last data block names the key; a key of no parity is
// -1 and a failed reverse-map read stops the instance writing.
TEST(ftl_access, raid_type_of_a_write_block)
{
    page_pool pool;
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    spin_lock_init(&fi->state_lock);
    ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
    // Declared after the instance, so its destructor, which frees the tree through `fi`, runs
    // while the instance still exists.
    rmap_bare rm(fi);
    ASSERT_EQ(rm.rc, 0);
    // Blocks 48 to 63 form the write block, and its data is taken to end at 63 because this case
    // sets no wb_hdr_blks. The asynchronous case below sets 2 and expects the entry two blocks
    // earlier.
    const u32 wb = 3 * fi->blks_per_wb, last = wb + fi->blks_per_wb - 1;
    ASSERT_EQ(rm.add(last, (u64)-5, 0, 0), 0);
    u32 t = 9;
    // Asked with the second block of the write block, yet answered from the last one, where the
    // only entry was added.
    EXPECT_EQ(qftl_btu_wb_raid_type(fi, wb + 1, &t), 0);
    EXPECT_EQ(t, 2u);
    // Puts the ordinary key 77 on the same block. The -1 that follows is an answer, not a failure,
    // so the instance must stay writable; the -EINVAL further down is a failed read and must stop
    // the writing.
    ASSERT_EQ(btu_rmap_add(fi, last, 0, 77, 0, 0, 0), 0);
    EXPECT_EQ(qftl_btu_wb_raid_type(fi, wb, &t), -1);
    EXPECT_FALSE(btu_is_readonly(fi));
    plat::log_capture log;
    // 4 * 128 = 512, the first block number beyond the device.
    const u32 past = fi->total_segs * fi->blks_per_seg;
    EXPECT_EQ(qftl_btu_wb_raid_type(fi, past, &t), -EINVAL);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_TRUE(log.contains("RMAP read failed with ret = -22"));
    btu_trans_deinit(fi);
}

// The block device's asynchronous read: the record names the write block's
// last data block when its callback runs; a read the reverse map refuses
// runs no callback.
TEST(ftl_access, async_reverse_map_read_of_a_write_block)
{
    page_pool pool;
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    spin_lock_init(&fi->state_lock);
    // Entries with namespaces and attributes.
    fi->feature_flags |= FTL_FEAT_SPARSE | FTL_FEAT_DATTR1;
    ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
    rmap_bare rm(fi);
    ASSERT_EQ(rm.rc, 0);
    fi->wb_hdr_blks = 2;
    const u32 wb = 3 * fi->blks_per_wb, last = wb + fi->blks_per_wb - 3;
    ASSERT_EQ(rm.add(last, 4321, 2, 1), 0);
    struct seen {
        // Status starts at 1, so the 0 checked later can only have been stored by the callback.
        int calls = 0, status = 1;
        void *arg = nullptr;
        u32 pbn = 0;
        u64 lbn = 0;
    } got;
    rmap_async_req rq{};
    rq.done = [](ftl_instance *, int status, void *arg) {
        auto *g = static_cast<seen *>(arg);
        g->calls++;
        g->status = status;
        g->arg = arg;
    };
    rq.arg = &got;
    rq.pbn = wb + 4;
    // The entry is in the tree's cache, so the callback has already run when the call returns, and
    // the checks need no wait. The request is both input and output: its pbn goes in as any block
    // of the write block and comes back as the last data block.
    EXPECT_EQ(qftl_btu_async_rmap_read(fi, &rq), 0);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(rq.pbn, last);
    EXPECT_EQ(rq.lbn, 4321u);
    EXPECT_EQ(rq.ns, 2u);
    EXPECT_EQ(rq.attr, 1u);
    // The first read rewrote rq.pbn, so it is set again. The call count staying at 1 shows that a
    // refused request is reported by the return value alone; a caller waiting for its callback
    // would wait forever.
    rq.pbn = fi->total_segs * fi->blks_per_seg; // past the device
    EXPECT_EQ(qftl_btu_async_rmap_read(fi, &rq), -EINVAL);
    EXPECT_EQ(got.calls, 1);
    btu_trans_deinit(fi);
}

TEST(ftl_access, words_kept_for_the_block_device)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    h.segs[2].pool = 7;
    const u32 pbn = 2 * f.blks_per_seg + 1;
    // The failing slice is kept by pool, and block 257 reaches it through segment 2's pool, 7. It
    // is ignored until the state has FTL_ST_REBUILD; 255 stands for no slice, both without a
    // rebuild and as a stored value.
    f.failing_slice[7] = 3;
    EXPECT_EQ(qftl_btu_pbn_rebuild_slice(&f, pbn), 255u) << "no rebuild set up";
    f.state = FTL_ST_REBUILD;
    EXPECT_EQ(qftl_btu_pbn_rebuild_slice(&f, pbn), 3u);
    f.failing_slice[7] = 255;
    EXPECT_EQ(qftl_btu_pbn_rebuild_slice(&f, pbn), 255u);
    EXPECT_EQ(qftl_get_usb_seq_hit_state(&f), 0u);
    f.usb_seq_hit_state = 1;
    EXPECT_EQ(qftl_get_usb_seq_hit_state(&f), 1u);
    f.cache_dirty = 42;
    EXPECT_EQ(qftl_get_dirty_count(&f), 42u);
}

// An instance of 4 pools has 108-byte markers: the initial one is all zero
// under its seed, size and CRC; the walks between markers check them and
// are refused (not built).
TEST(ftl_access, ha_marker_forwards)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    f.pool_count = 4;
    f.seed = 0xABCD;
    u32 size = 0;
    ASSERT_EQ(qftl_btu_get_marker_size(&f, &size), 0);
    ASSERT_EQ(size, 108u);
    // Filled with 0xEE so that the zeros checked below must have been written by the call.
    std::vector<u8> m(size, 0xEE);
    ASSERT_EQ(qftl_btu_get_init_marker(&f, m.data()), 0);
    u32 w[3];
    memcpy(w, m.data(), sizeof(w));
    EXPECT_EQ(w[1], 0xABCDu);
    EXPECT_EQ(w[2], 108u);
    // The marker begins with three words: CRC, seed and size. The CRC starts from the seed and
    // covers everything after its own word, so the seed and size are under it too.
    EXPECT_EQ(w[0], tsr_crc32_le(0xABCD, m.data() + 4, size - 4));
    EXPECT_TRUE(std::all_of(m.begin() + 12, m.end(), [](u8 b) { return b == 0; }));
    m[20] = 5; // a sequence number changes: finalising seals it again
    ASSERT_EQ(qftl_btu_finalize_marker(&f, m.data()), 0);
    memcpy(w, m.data(), sizeof(w));
    EXPECT_EQ(w[0], tsr_crc32_le(0xABCD, m.data() + 4, size - 4));
    u64 count = 9, lbns[4];
    s64 listed = 9;
    int complete = 9;
    // After these two calls the marker has to be finalised again before a walk will accept it.
    EXPECT_EQ(qftl_btu_get_base_marker(&f, m.data()), 0);
    EXPECT_EQ(qftl_btu_normalize_user_data_marker(&f, m.data(), 7), 0);
    EXPECT_EQ(qftl_btu_get_lbn_count_between_markers(&f, 0, m.data(), m.data(), &count, &complete),
              -EINVAL)
        << "not finalised";
    // Both refusals return -EINVAL, so the code alone does not tell an unsealed marker from
    // missing scratch buffers. Sealing it here is what takes the next two calls past the marker
    // check.
    ASSERT_EQ(qftl_btu_finalize_marker(&f, m.data()), 0);
    // Sound markers reach the walks, which a hand-built instance gives no
    // scratch buffers for.
    EXPECT_EQ(qftl_btu_get_lbn_count_between_markers(&f, 0, m.data(), m.data(), &count, &complete),
              -EINVAL);
    EXPECT_EQ(qftl_btu_get_lbns_between_markers(&f, 0, m.data(), m.data(), lbns, 4, &listed, 0),
              -EINVAL);
}

TEST(ftl_access, pool_in_use)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    const u32 pool = 70; // in the second word
    // Each row sets the pool's bit in one bitmap only. The RMAPL0, RMAPL1 and WRWL bitmaps count
    // as use only while their own reservation is non-zero, and PB_INUSE by itself does not count,
    // even with all three reserved.
    const struct {
        u32 set;
        u32 rmapl0, rmapl1, wrwl;
        int want;
    } cases[] = {
        {PB_SB, 0, 0, 0, 1},     {PB_SEGH, 0, 0, 0, 1},   {PB_META, 0, 0, 0, 1},
        {PB_RMAPL0, 0, 0, 0, 0}, {PB_RMAPL0, 1, 0, 0, 1}, {PB_RMAPL1, 0, 0, 0, 0},
        {PB_RMAPL1, 0, 1, 0, 1}, {PB_WRWL, 0, 0, 0, 0},   {PB_WRWL, 0, 0, 1, 1},
        {PB_INUSE, 1, 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        memset(f.bmap, 0, sizeof(f.bmap));
        // Pool 70 is bit 6 of word 1. Pool 6, asked about below, is the same bit of word 0, so a
        // look-up that dropped the word index would wrongly find it in use.
        f.bmap[c.set].w[1] = 1ull << (pool - 64);
        f.rsv_rmapl0 = c.rmapl0;
        f.rsv_rmapl1 = c.rmapl1;
        f.rsv_wrwl = c.wrwl;
        EXPECT_EQ(qftl_is_pool_inuse(&f, pool), c.want);
        EXPECT_EQ(qftl_is_pool_inuse(&f, pool - 64), 0);
        // A metadata pool is reported as -1, not 1, so callers have to test for non-zero.
        EXPECT_EQ(qftl_btu_is_pool_meta(&f, pool), c.set == PB_META ? -1 : 0);
    }
}

TEST(ftl_access, dus_busy)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    // Six pools are added to those in use. Without cap_sdw the sum is scaled by max_wr / pools and
    // must exceed max_wr; with it the sum only has to reach the pool count. The same 26 pools are
    // therefore not busy in the first row and busy in the fourth.
    const struct {
        u32 pools, max_wr, sdw, inuse;
        int want;
    } cases[] = {
        {32, 16, 0, 26, 0}, // (32 * 16) / 32 = 16: not above
        {32, 16, 0, 28, 1}, // 34 * 16 / 32 = 17
        {32, 16, 1, 25, 0},
        {32, 16, 1, 26, 1}, // 26 + 6 reaches the pools
        {8, 8, 0, 3, 1},    // 9 * 8 / 8 = 9
    };
    for (const auto &c : cases) {
        f.pool_count = c.pools;
        f.max_write_pools = c.max_wr;
        f.cap_sdw = c.sdw;
        EXPECT_EQ(qftl_btu_dus_busy_for(&f, c.inuse), c.want) << c.inuse << " " << c.sdw;
    }
}

TEST(ftl_access, counts_from_the_geometry)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    f.pool_count = 100;
    // 100 / 3 is cut to 33, which is both returned and stored.
    EXPECT_EQ(qftl_set_max_wr_pools(&f, 3), 33u);
    EXPECT_EQ(f.max_write_pools, 33u);
    // Non-zero erase credits are the answer themselves. Otherwise it comes from the pool count,
    // and 16 pools still give one.
    const struct {
        u32 pools, credits, want;
    } erase[] = {{100, 0, 3}, {16, 0, 1}, {100, 5, 5}};
    for (const auto &c : erase) {
        f.pool_count = c.pools;
        f.erase_credits = c.credits;
        EXPECT_EQ(qftl_btu_num_erase_dus(&f), c.want);
    }
    // A write block has 16 blocks here. The first row gives (16 - 4) * 2 planes = 24, and a
    // difference of (4 - 2) * 2 = 4. The second gives (16 - 3) * 1 = 13, with a difference of 0
    // under RAID 1 although one block more is reserved than the header takes.
    const struct {
        u32 reserved, hdr, raid, planes, min_fb, diff;
    } blocks[] = {{4, 2, 0, 2, 24, 4}, {3, 2, 1, 1, 13, 0}, {2, 2, 1, 2, 28, 0}};
    for (const auto &c : blocks) {
        f.reserved_blks_per_wb = c.reserved;
        f.wb_hdr_blks = c.hdr;
        f.raid = c.raid;
        f.planes = c.planes;
        EXPECT_EQ(qftl_btu_min_fb_per_reg_dpdu(&f), c.min_fb);
        EXPECT_EQ(qftl_btu_diff_wrthr_dw_dp_fbs(&f), c.diff);
    }
    EXPECT_EQ(qftl_btu_ns_get_obj_sz(&f), 4096u);
}

TEST(ftl_access, usb_sector_high_word_from_version_138)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    ftl_superblock sb{};
    f.superblock = &sb;
    sb.version = 137;
    EXPECT_EQ(btu_extract_usb_sector(&f, 5, 7), 7u);
    sb.version = 138;
    EXPECT_EQ(btu_extract_usb_sector(&f, 5, 7), (5ull << 32) | 7);
    // `sb` goes out of scope before `h`, so the pointer is dropped first.
    f.superblock = nullptr;
}

TEST(ftl_access, segment_facts_by_block)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    const u32 pbn = 2 * f.blks_per_seg + 5;
    h.segs[2].pool = 7;
    h.segs[2].hdr.erase_count = 1234;
    h.segs[2].hdr.type = SEG_TYPE_USB_ACTIVE;
    EXPECT_EQ(qftl_btu_pbn_to_pool(&f, pbn), 7u);
    EXPECT_EQ(qftl_btu_get_ec(&f, pbn), 1234u);
    // The 100 extra bytes show that an offset inside a block is rounded down to it. The next check
    // moves one segment back, to segment 1, which is still of the free type.
    EXPECT_EQ(qftl_btu_offset_is_usb(&f, (u64)pbn * f.blk_size + 100), 1);
    EXPECT_EQ(qftl_btu_offset_is_usb(&f, (u64)(pbn - f.blks_per_seg) * f.blk_size), 0);
    EXPECT_EQ(qftl_btu_check_for_usb_header(&f, pbn), 0);
    qftl_btu_set_usb_header(&f, pbn);
    EXPECT_EQ(qftl_btu_check_for_usb_header(&f, pbn), 1);
    // The mark must not show on a block of the next segment.
    EXPECT_EQ(qftl_btu_check_for_usb_header(&f, pbn + f.blks_per_seg), 0);
    EXPECT_EQ(qftl_btu_pbn_needs_rebuild(&f, pbn), 0);
    h.segs[2].flags |= SEGD_F_NEEDS_REBUILD;
    EXPECT_EQ(qftl_btu_pbn_needs_rebuild(&f, pbn), 1);
}

// Blocks of a write block that hold no data: the header's, and all of an
// erase block that is never written.
TEST(ftl_access, unusable_blocks_of_a_write_block)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    const u32 pbn = f.blks_per_seg + 1;
    // hand_instance asks for (65536 - 8192) / 4096 = 14 data blocks in the default layout, so 2 of
    // the 16 are unusable. One bad column selects the `bbr` layout instead; the last two words
    // leave no usable layout, so all 16 count.
    const struct {
        u16 word;
        u32 want;
    } cases[] = {{0x0000, f.blks_per_wb - h.def.data_blks_per_wb},
                 {0x1010, f.blks_per_wb - h.bbr.data_blks_per_wb},
                 {0x2003, f.blks_per_wb},  // two bad columns: no layout
                 {0x2001, f.blks_per_wb}}; // count and mask disagree
    for (const auto &c : cases) {
        h.segs[1].hdr.eb_cols[0] = c.word;
        EXPECT_EQ(qftl_get_unusable_fb_in_wb(&f, pbn), c.want) << std::hex << c.word;
    }
}

TEST(ftl_access, bad_metaslice_mask)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash m;
    sb_flash_ops ops = m.ops();
    f.flash = &ops;
    const u32 pbn = 3 * f.blks_per_eb + 2;
    // The bad-block table is keyed by the erase block's start, while the block asked about lies
    // two blocks further in; the accessor has to round down to find the mask.
    m.bad[3ull * f.eb_size] = 0x24;
    EXPECT_EQ(qftl_get_bad_metaslice_mask(&f, pbn), 0x24);
    plat::log_capture log;
    // Here 0 is also the failure result: a block the table does not list is logged as a failed
    // look-up, and only the log tells the two apart.
    EXPECT_EQ(qftl_get_bad_metaslice_mask(&f, pbn + f.blks_per_eb), 0); // not bad
    EXPECT_TRUE(log.contains("Failure in getting bad meta slice"));
    // `ops` and `m` are destroyed before `h`, so the instance must not keep pointing at them.
    f.flash = nullptr;
}

TEST(ftl_access, namespace_requests)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    f.feature_flags |= FTL_FEAT_SPARSE;
    ASSERT_EQ(btu_ns_init(&f), 0);
    btu_ns_attr_fb_set(&f, 2, 1, 3);
    // three dirty 4096-byte blocks against the capacity given in bytes
    EXPECT_EQ(qftl_btu_ns_check_dirty_capacity(&f, 2, 3 * 4096), 1);
    // A result of 1 means that the dirty blocks fit. The capacity is rounded up to whole blocks:
    // 8193 bytes count as three and hold the three dirty ones, while 8192 bytes are two and do
    // not.
    EXPECT_EQ(qftl_btu_ns_check_dirty_capacity(&f, 2, 2 * 4096 + 1), 1);
    EXPECT_EQ(qftl_btu_ns_check_dirty_capacity(&f, 2, 2 * 4096), 0);
    EXPECT_EQ(qftl_btu_ns_get_dirty_count(&f, 2), 3u);
    u8 rec[1 + sizeof(kr_get_result)] = {};
    EXPECT_EQ(qftl_btu_key_range_get(&f, 2, rec, 0), -EINVAL) << "no key ranges";
    EXPECT_EQ(qftl_btu_key_range_put(&f, 2, rec, 0), -EINVAL);
    // One key range, 0 to 99, matching the 100 * 4096 bytes given below; key 5 falls inside it.
    ftlkr r{0, 99, 0, nullptr};
    const ns_setup_params p{0, 0, 2, 1, &r, 100 * 4096, 100 * 4096, 10 * 4096};
    ASSERT_EQ(qftl_btu_ns_setup(&f, &p, 1), 0);
    void *node = nullptr;
    ASSERT_EQ(key_range_lookup(btu_get_kr_handle_from_nsid(&f, 2), 5, &node), 0);
    key_range_attr_inc(&f, 2, node, 1);
    // The command's record need not be aligned.
    EXPECT_EQ(qftl_btu_key_range_get(&f, 2, rec + 1, KR_SEL_DIRTIEST), 0);
    kr_get_result got;
    // Copied out instead of read through a cast pointer, since rec + 1 need not meet the
    // structure's alignment.
    memcpy(&got, rec + 1, sizeof(got));
    EXPECT_EQ(got.last, 99u);
    EXPECT_EQ(got.dirty, 1u);
    EXPECT_EQ(qftl_btu_key_range_put(&f, 2, rec + 1, 0), 0);
    btu_ns_deinit(&f);
    auto cb = [](ftl_instance *, u32) {};
    EXPECT_EQ(qftl_btu_ns_register_qns_delete_callback(cb), 0);
    // There is room for one callback, and even the same one is refused until it is unregistered.
    // Registration names no instance, so a callback left behind would outlive this case and make a
    // later registration fail.
    EXPECT_EQ(qftl_btu_ns_register_qns_delete_callback(cb), -EEXIST);
    qftl_btu_ns_unregister_qns_delete_callback();
    EXPECT_EQ(qftl_btu_ns_register_qns_delete_callback(cb), 0);
    qftl_btu_ns_unregister_qns_delete_callback();
}

} // namespace
} // namespace ncx_test
