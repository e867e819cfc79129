// The write-back cache: which copies are kept and released, reads served
// from them, the write-block order, purges before an erase, and where
// stabilisation ends.
#include <cstring>
#include <thread>

#include "plat/log.h"
#include "wbc_fixture.h"

namespace ncx_test
{
namespace
{

using wbc = wbc_zone;

std::set<u32> range(u32 a, u32 b)
{
    std::set<u32> s;
    for (u32 w = a; w <= b; w++)
        s.insert(w);
    return s;
}

// Written in order, each completed at once: what stays cached after the
// completion of the given write block.
TEST_F(wbc, stabilizer_pages_release_the_rule_s_write_blocks)
{
    struct {
        u32 wb;
        std::set<u32> held;
    } rows[] = {
        {6, range(0, 6)},
        {7, {0, 1, 4, 5, 6, 7}},               // 2 and 3 go
        {10, {0, 1, 4, 5, 6, 7, 8, 9, 10}},
        {11, {4, 5, 8, 9, 10, 11}},            // 6, 7, 0 and 1 go
        {510, {500, 501, 504, 505, 506, 507, 508, 509, 510}},
        {511, {}},                             // the last page takes the rest
    };
    u32 next = 0;
    for (const auto &r : rows) {
        for (; next <= r.wb; next++)
            wbcache_check_evict(zone_.get(), write(0, next, 0xB0));
        EXPECT_EQ(cached(0, 0xB0), r.held) << "after WB " << r.wb;
    }
}

TEST_F(wbc, reads_are_served_from_the_copy_of_the_type_s_family)
{
    for (u32 wb = 0; wb <= 3; wb++)
        write(0, wb, 0xB1, 0, 0x5A);
    write(3, 0, 0xB4, 0, 0xC3);
    struct {
        u32 eb, wb;
        u8 type;
        u32 served;
        u8 byte;
    } rows[] = {
        {0, 3, 0xB0, 256, 0x5A}, // two-plane types searched together
        {0, 3, 0xB2, 256, 0x5A},
        {0, 3, 0xB4, 0, 0},      // 0xB4 looks only at its own
        {3, 0, 0xB4, 256, 0xC3},
        {3, 0, 0xB0, 0, 0},
        {0, 4, 0xB1, 0, 0},      // never written: the flash answers
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        u8 buf[256] = {};
        flash_addr fa = at(r.eb, r.wb);
        EXPECT_EQ(wbcache_lookup_copy(zone_.get(), du_.get(), &fa, off(r.eb, r.wb) + 512, 256, buf,
                                      r.type, 0),
                  r.served);
        EXPECT_EQ(buf[0], r.byte);
        EXPECT_EQ(buf[255], r.byte);
    }
    u8 buf[256];
    flash_addr fa = at(0, 3);
    EXPECT_EQ(wbcache_lookup_copy(zone_.get(), du_.get(), &fa, off(0, 3), 256, buf, 0xB0,
                                  GEN_F_NO_CACHE),
              0u);
}

// The mirrored metadata reads carry no type: one of a write block the cache
// holds is served from its copy (and said to lack its type); one of a block
// the cache does not hold reads the flash and says nothing.
TEST_F(wbc, untyped_reads_take_a_held_copy_and_are_quiet_otherwise)
{
    write(2, 0, 0xB4, 0, 0x77);
    write(2, 1, 0xB4, 0, 0x78);
    plat::log_capture log;
    struct {
        u32 eb, wb, served;
        u8 byte;
    } rows[] = {{2, 1, 256, 0x78}, {2, 2, 0, 0}, {5, 7, 0, 0}};
    for (const auto &r : rows) {
        u8 buf[256] = {};
        flash_addr fa = at(r.eb, r.wb);
        EXPECT_EQ(wbcache_lookup_copy(zone_.get(), du_.get(), &fa, off(r.eb, r.wb), 256, buf, 0, 0),
                  r.served)
            << r.eb << "/" << r.wb;
        EXPECT_EQ(buf[255], r.byte);
    }
    EXPECT_EQ(log.count("ERR: wb 1 is eul_page but euc_type (0) invalid"), 1u);
    EXPECT_EQ(log.count("is eul_page"), 1u);
}

// Sectors of a sector read come 4096 bytes apart within the write page.
TEST_F(wbc, sector_reads_gather_their_sectors)
{
    superbuf *sb = write(0, 0, 0xB0);
    wbcache_obj *o = wbcache_obj_find(zone_.get(), du_.get(), 0xB0, 0, 0);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(sb, nullptr);
    for (u32 i = 0; i < WB_BYTES; i++)
        static_cast<u8 *>(o->buf)[i] = (u8)(i / 512 * 16 + i % 7);
    u8 out[1024] = {};
    flash_addr fa = at(0, 0);
    // (0 + 4096 j) mod 1024 = 0 for each sector: both come from offset 0.
    EXPECT_EQ(wbcache_lookup_copy_pbn2(zone_.get(), du_.get(), &fa, off(0, 0), 1000, out, 0, 0xB0),
              512u);
    EXPECT_EQ(memcmp(out, o->buf, 512), 0);
    EXPECT_EQ(out[512], 0); // 1000 bytes make one whole sector

    ndm_pbn_req req{};
    u8 a[64], b[32];
    req.count = 2;
    req.piece[0] = {off(0, 0) + 512, 0, 0, (u64)a, 64, 0, 0, 0, 0, 0};
    req.piece[1] = {off(0, 0) + 8, 0, 0, (u64)b, 32, 0, 0, 0, 0, 0};
    EXPECT_EQ(wbcache_lookup_copy_pbn(zone_.get(), du_.get(), &fa, &req, 0xB1), 96u);
    EXPECT_EQ(memcmp(a, static_cast<u8 *>(o->buf) + 512, 64), 0);
    EXPECT_EQ(memcmp(b, static_cast<u8 *>(o->buf) + 8, 32), 0);
}

TEST_F(wbc, uncacheable_writes_keep_no_copy)
{
    struct {
        u8 type;
        u32 flags;
    } rows[] = {{0xB3, 0}, {0xB5, 0}, {0xB6, 0}, {0xB2, GEN_F_NO_CACHE}};
    u32 eb = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        write(eb, 0, r.type, r.flags);
        EXPECT_TRUE(cached(eb, r.type).empty());
        eb++;
    }
    // With the switch off the order is still kept, nothing cached.
    WRITE_ONCE(eu_cache, 0);
    write(5, 0, 0xB1);
    EXPECT_TRUE(cached(5, 0xB1).empty());
    EXPECT_EQ(ebs_[5].last_wb_gen, 0);
    EXPECT_EQ(ebs_[5].last_wb_sub, 0);
}

// The switch turned off and on again part way through an erase block (a
// map write in the background while reads go to the flash): the
// stabilisers release what was cached, also with the switch off, and pass
// over what was not, also when the last page takes the rest; the erase
// ends that leniency.
TEST_F(wbc, a_switch_flipped_inside_an_erase_block_leaves_no_copy_expected)
{
    const u32 last = wbc_last_wb(zone_.get());
    for (u32 wb = 0; wb <= 11; wb++) {
        WRITE_ONCE(eu_cache, wb >= 1 && wb <= 3 ? 0 : 1);
        wbcache_check_evict(zone_.get(), write(2, wb, 0xB4));
    }
    EXPECT_EQ(cached(2, 0xB4), (std::set<u32>{4, 5, 8, 9, 10, 11}));
    WRITE_ONCE(eu_cache, 0);
    write(2, 12, 0xB4);
    WRITE_ONCE(eu_cache, 1);
    for (u32 wb = 13; wb <= last; wb++)
        wbcache_check_evict(zone_.get(), write(2, wb, 0xB4));
    EXPECT_TRUE(cached(2, 0xB4).empty());
    EXPECT_EQ(du_->wbc[4][0].free_bmap, (1ull << NDM_WBC_OBJS) - 1);

    wbcache_eb_wbobjs_purge(zone_.get(), du_.get(), 2);
    EXPECT_EQ(ebs_[2].uncached, 0u);

    // Copies taken with the switch on go with a stabiliser completed with
    // it off: left behind, they would fill the group for good.
    for (u32 wb = 0; wb <= 6; wb++)
        wbcache_check_evict(zone_.get(), write(3, wb, 0xB4));
    WRITE_ONCE(eu_cache, 0);
    wbcache_check_evict(zone_.get(), write(3, 7, 0xB4));
    EXPECT_EQ(cached(3, 0xB4), (std::set<u32>{0, 1, 4, 5, 6}));
}

// A dual-plane write keeps one copy per erase block, each with its own
// plane's data.
TEST_F(wbc, dual_plane_writes_cache_both_erase_blocks)
{
    superbuf *sb = generate(0, 0, 0xB0, 0, true);
    std::vector<u8> d0(WB_BYTES, 0x11), d1(WB_BYTES, 0x22);
    for (u32 p = 0; p < 2; p++) {
        flash_addr fa = at(p, 0);
        wbcache_note_wrdesc(zone_.get(), sb, &sb_scratch(sb)->obj, &fa, 0xB0, off(p, 0), WB_BYTES,
                            (u64)(p ? d1 : d0).data(), p == 0);
    }
    wbcache_setup_cacheable(zone_.get(), du_.get(), sb);
    u64 bus[2] = {};
    EXPECT_EQ(wbcache_cache_data(zone_.get(), sb, &sb_scratch(sb)->obj, 0, bus), 1);
    EXPECT_NE(bus[0], 0u);
    EXPECT_NE(bus[1], 0u);
    // Issued again: nothing copied twice.
    EXPECT_EQ(wbcache_cache_data(zone_.get(), sb, &sb_scratch(sb)->obj, 0, bus), 0);
    for (u32 p = 0; p < 2; p++) {
        u8 b = 0;
        flash_addr fa = at(p, 0);
        EXPECT_EQ(wbcache_lookup_copy(zone_.get(), du_.get(), &fa, off(p, 0), 1, &b, 0xB0, 0), 1u);
        EXPECT_EQ(b, p ? 0x22 : 0x11);
    }
    EXPECT_EQ(ebs_[1].last_wb_sub, 0);
}

// A write placed as its generator would leave it, for the submission's
// checks alone.
superbuf *placed(superbuf *sb, u32 eb, u32 wb)
{
    sbobj *o = &sb_scratch(sb)->obj;
    o->wbc_placed = 1;
    o->wbc_eb = (s32)eb;
    o->wbc_wb = (s32)wb;
    o->wbc_type = (u8)sb_scratch(sb)->euc_type;
    o->wbc_du = 0;
    return sb;
}

// Writes running ahead of their stabilizer pages' completions: once a
// group's objects are all taken, the next cacheable write of that group
// waits at its submission instead of stopping the host, and goes once a
// completion releases copies. Only the full group holds writes back.
TEST_F(wbc, a_write_finding_its_group_full_waits_for_a_release)
{
    std::vector<superbuf *> w;
    for (u32 wb = 0; wb < NDM_WBC_OBJS; wb++)
        w.push_back(write(1, wb, 0xB0)); // erase block 1: the second plane's group
    struct {
        const char *what;
        u8 type;
        u32 flags;
        bool dual;
        u32 eb;
        int rc;
    } rows[] = {
        {"its group full", 0xB0, 0, false, 1, -EBUSY},
        {"its second plane's group full", 0xB0, 0, true, 0, -EBUSY},
        {"the other plane", 0xB0, 0, false, 0, 0},
        {"another type", 0xB1, 0, false, 3, 0},
        {"not cached", 0xB0, GEN_F_NO_CACHE, false, 1, 0},
        {"never cached", 0xB3, 0, false, 1, 0},
    };
    for (const auto &r : rows) {
        superbuf *sb = placed(new_sb(r.type, r.flags, r.dual), r.eb, r.eb == 1 ? 12 : 0);
        EXPECT_EQ(wbcache_setup_room(zone_.get(), du_.get(), sb), r.rc) << r.what;
    }
    // The refusal changed nothing: the next write goes in order once the
    // completion of write block 7 releases 2 and 3.
    EXPECT_EQ(ebs_[1].last_wb_sub, 11);
    wbcache_check_evict(zone_.get(), w[7]);
    superbuf *next = generate(1, 12, 0xB0);
    ASSERT_EQ(wbcache_setup_room(zone_.get(), du_.get(), next), 0);
    data_.emplace_back(WB_BYTES, 0x7E);
    flash_addr fa = at(1, 12);
    wbcache_note_wrdesc(zone_.get(), next, &sb_scratch(next)->obj, &fa, 0xB0, off(1, 12), WB_BYTES,
                        (u64)data_.back().data(), 1);
    wbcache_setup_cacheable(zone_.get(), du_.get(), next);
    wbcache_cache_data(zone_.get(), next, &sb_scratch(next)->obj, 1, nullptr);
    std::set<u32> held = range(0, 12);
    held.erase(2);
    held.erase(3);
    EXPECT_EQ(cached(1, 0xB0), held);
    u8 b = 0;
    EXPECT_EQ(wbcache_lookup_copy(zone_.get(), du_.get(), &fa, off(1, 12), 1, &b, 0xB0, 0), 1u);
    EXPECT_EQ(b, 0x7E);
}

// A card that stopped answering fails whatever is still sent to it: a full
// group does not hold such a write back, and it goes without a copy.
TEST_F(wbc, a_full_group_does_not_hold_writes_to_a_gone_card)
{
    auto pool = std::make_unique<common_sb>();
    dev_->sb_pool = pool.get();
    for (u32 wb = 0; wb < NDM_WBC_OBJS; wb++)
        write(0, wb, 0xB4);
    superbuf *sb = generate(0, 12, 0xB4);
    EXPECT_EQ(wbcache_setup_room(zone_.get(), du_.get(), sb), -EBUSY);
    pool->card_gone = 1;
    EXPECT_EQ(wbcache_setup_room(zone_.get(), du_.get(), sb), 0);
    data_.emplace_back(WB_BYTES, 0x33);
    flash_addr fa = at(0, 12);
    wbcache_note_wrdesc(zone_.get(), sb, &sb_scratch(sb)->obj, &fa, 0xB4, off(0, 12), WB_BYTES,
                        (u64)data_.back().data(), 1);
    wbcache_setup_cacheable(zone_.get(), du_.get(), sb);
    u64 bus[2] = {};
    EXPECT_EQ(wbcache_cache_data(zone_.get(), sb, &sb_scratch(sb)->obj, 0, bus), 0);
    EXPECT_EQ(cached(0, 0xB4), range(0, 11));
    dev_->sb_pool = nullptr;
}

TEST_F(wbc, out_of_order_writes_stop_the_host)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    for (u32 wb = 0; wb <= 3; wb++)
        write(0, wb, 0xB0);
    EXPECT_DEATH(generate(0, 5, 0xB0), "PANIC: BUG: .*wbcache.cc");
    // Submitted out of the generated order.
    superbuf *a = generate(0, 4, 0xB0);
    superbuf *b = generate(0, 5, 0xB0);
    (void)a;
    EXPECT_DEATH(wbcache_setup_cacheable(zone_.get(), du_.get(), b), "PANIC: BUG: .*wbcache.cc");
}

// A write into an erase block whose stabilisation has begun is one only an
// FTL going on after failures sends: it fails, on a live card as on a gone
// one, and leaves the erase block's state as it was.
TEST_F(wbc, a_write_into_an_erase_block_being_stabilised_fails)
{
    ebs_[1].flags = EBS_STAB_ISSUED;
    int rc = 0;
    generate(1, 0, 0xB1, 0, false, &rc);
    EXPECT_EQ(rc, -EIO);
    EXPECT_EQ(ebs_[1].last_wb_gen, -1);
    EXPECT_EQ(ebs_[1].flags, (u32)EBS_STAB_ISSUED);
}

// What the FTL still had in flight when its card died may land where the
// order check would stop the host; at a gone card it only fails, so the
// check lets it through and leaves the erase block's state as it was.
TEST_F(wbc, order_faults_of_writes_to_a_gone_card_do_not_stop_the_host)
{
    auto pool = std::make_unique<common_sb>();
    dev_->sb_pool = pool.get();
    pool->card_gone = 1;
    for (u32 wb = 0; wb <= 3; wb++)
        write(0, wb, 0xB0);
    generate(0, 5, 0xB0);
    EXPECT_EQ(ebs_[0].last_wb_gen, 3);
    // A meta write block written again after its erase block was padded.
    write(2, 0, 0xB3);
    ebs_[2].last_wb_gen = 15;
    ebs_[2].flags = EBS_STAB_ISSUED | EBS_STABLE;
    generate(2, 0, 0xB3);
    EXPECT_EQ(ebs_[2].last_wb_gen, 15);
    EXPECT_EQ(ebs_[2].flags, EBS_STAB_ISSUED | EBS_STABLE);
    dev_->sb_pool = nullptr;
}

TEST_F(wbc, a_write_after_the_erase_starts_again_at_wb_0)
{
    for (u32 wb = 0; wb <= 2; wb++)
        write(4, wb, 0xB4);
    EXPECT_EQ(cached(4, 0xB4), range(0, 2));
    wbcache_eb_wbobjs_purge(zone_.get(), du_.get(), 4);
    EXPECT_TRUE(cached(4, 0xB4).empty());
    EXPECT_EQ(ebs_[4].flags, EBS_PURGED);
    EXPECT_EQ(ebs_[4].last_wb_gen, -1);
    EXPECT_EQ(du_->wbc[4][0].free_bmap, (1ull << NDM_WBC_OBJS) - 1);
    write(4, 0, 0xB4);
    EXPECT_EQ(ebs_[4].flags, 0u);
    EXPECT_EQ(cached(4, 0xB4), std::set<u32>{0});
}

// An erase waits for the stabilisation writes of its erase block.
TEST_F(wbc, purge_waits_for_the_erase_block_to_become_stable)
{
    write(6, 0, 0xB1);
    spin_lock(&du_->eb_lock);
    ebs_[6].flags |= EBS_STAB_ISSUED;
    spin_unlock(&du_->eb_lock);
    std::atomic<bool> done{false};
    std::thread eraser([&] {
        wbcache_eb_wbobjs_purge(zone_.get(), du_.get(), 6);
        done = true;
    });
    // The purge announces itself before it sleeps.
    for (;;) {
        spin_lock(&du_->eb_lock);
        const bool waiting = ebs_[6].flags & EBS_PURGE_WAIT;
        spin_unlock(&du_->eb_lock);
        if (waiting) break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(cached(6, 0xB1), std::set<u32>{0});
    // What the last stabilisation write's completion does.
    spin_lock(&du_->eb_lock);
    ebs_[6].flags |= EBS_STABLE;
    spin_unlock(&du_->eb_lock);
    wake_up(&du_->eb_wait);
    eraser.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(cached(6, 0xB1).empty());
    EXPECT_EQ(ebs_[6].flags, EBS_PURGED);
}

TEST_F(wbc, stabilisation_pads_up_to_the_last_write_block_s_stabilizer)
{
    struct {
        s32 last;
        u32 end;
    } rows[] = {{-1, WBC_NONE}, {0, 15}, {2, 15}, {5, 15}, {6, 15}, {8, 19},
                {503, 511},      {507, 511}, {510, 511}, {511, WBC_NONE}};
    for (const auto &r : rows)
        EXPECT_EQ(wbc_stab_end(zone_.get(), r.last), r.end) << r.last;
    // The model's 256-page blocks end at 255.
    zone_->du_eb = 256ull * WB_BYTES;
    EXPECT_EQ(wbc_stab_end(zone_.get(), 250), 255u);
    EXPECT_EQ(wbc_stab_end(zone_.get(), 255), WBC_NONE);
}

// The last padding write of an erase block with every column skipped
// cannot carry the stable mark: the erase block is declared stable at once
// and a waiting purge is let go.
TEST_F(wbc, a_last_padding_write_with_nothing_to_write_marks_the_erase_block_stable)
{
    ebs_[2].flags = EBS_STAB_ISSUED | EBS_PURGE_WAIT;
    EXPECT_EQ(wbcache_dummy_write_one(zone_.get(), du_.get(), 0xB0, 2, 15, 0xFF, 1, 0, 1), 0);
    EXPECT_EQ(ebs_[2].flags, EBS_STAB_ISSUED | EBS_PURGE_WAIT | EBS_STABLE);
    EXPECT_EQ(atomic_read(&zone_->stab_inflight), 0);
    // Not the last: nothing written, nothing declared.
    ebs_[3].flags = EBS_STAB_ISSUED;
    EXPECT_EQ(wbcache_dummy_write_one(zone_.get(), du_.get(), 0xB0, 3, 14, 0xFF, 1, 0, 0), 0);
    EXPECT_EQ(ebs_[3].flags, EBS_STAB_ISSUED);
}

TEST_F(wbc, eul_pages_and_cacheable_types)
{
    for (u32 wb : {0u, 4u, 6u, 10u, 500u, 506u})
        EXPECT_EQ(wb_is_eul_page(wb), 1) << wb;
    for (u32 wb : {1u, 2u, 3u, 5u, 7u, 504u, 510u, 511u})
        EXPECT_EQ(wb_is_eul_page(wb), 0) << wb;
    const u8 yes[] = {0xB0, 0xB1, 0xB2, 0xB4};
    const u8 no[] = {0, 0xB3, 0xB5, 0xB6, 0xB7};
    for (u8 t : yes)
        EXPECT_EQ(wbcache_type_cacheable(t), 1);
    for (u8 t : no)
        EXPECT_EQ(wbcache_type_cacheable(t), 0);
}

} // namespace
} // namespace ncx_test
