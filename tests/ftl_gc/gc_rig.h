// The hand-built instance the collector's tests share: the free-segment
// pools and the allocator of the segment code, the translation context,
// the metadata log's ring and writer, the reverse-map table of the
// stand-ins. Batches move through a table of the test's own (the flash is a
// map of blocks), so that reads and writes can fail and user writes can
// land between a batch's read and its map update.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btu_aseg.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_ns.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "mtlog_tap.h"
#include "rmap_bare.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
// 16 blocks a write block, 14 of them data; 64 an erase block, 2 erase
// blocks (128 blocks) a segment; 2 pools of 8 segments.
constexpr u32 BPS = 128, POOLS = 2, SPP = 8;

struct gc_rig : ::testing::Test {
    common_loaded common;
    hand_instance h;
    ftl_instance *fi = h.fi.get();
    ftl_instance &f = *fi;
    mem_flash mf;
    sb_flash_ops ops = mf.ops();
    ndm_zone_params zp{};
    int severity = ncxcommon::default_severity;
    int reg_rl = 0, usb_rl = 0;
    bool gc_up = false, writer = false;
    std::function<void()> before_build;

    // The flash: what each block holds (namespace, LBN), and the table's
    // hooks.
    std::map<u32, std::pair<u32, u64>> flash;
    std::function<void(u32 slot)> between_read_and_update;
    int read_status = 0;
    u32 read_types = 0;
    int write_status = 0;
    u32 reads = 0, writes = 0;

    std::vector<std::pair<u64, u32>> sector_reads; // (physical sector, sector)
    static int note_sector(void *arg, u32, u64 psn, u32 sector)
    {
        static_cast<gc_rig *>(arg)->sector_reads.push_back({psn, sector});
        return 0;
    }

    static inline gc_rig *self;
    static int rd(ftl_instance *fi, u32 first, u32 slot, u32 n, u32 kind)
    {
        gc_rig &r = *self;
        r.reads++;
        // Sector-level entries are looked up again, as the command-context
        // read does; the sectors it would read are noted.
        for (u32 i = 0; i < n; i++)
            if (fi->gc.batch.l4_idx[first + i] & 0x80000000u)
                (void)gc_resolve_sector_entry(fi, kind, first + i, note_sector, &r);
        gc_batch_read_done(fi, kind, slot, r.read_status, r.read_types);
        return 0;
    }
    static int wr(ftl_instance *fi, u32 slot, u32 first, u32 kind)
    {
        gc_rig &r = *self;
        r.writes++;
        u32 placed = 0, pbn = 0;
        const int rc = gc_prepare_write(fi, slot, first, kind, &placed, &pbn);
        if (rc) return rc;
        const gc_batch &b = fi->gc.batch;
        if (!r.write_status)
            for (u32 i = 0; i < fi->gc.slot_cap; i++)
                if (b.lbn[first + i] != (u64)-2 && b.dst[first + i] >= pbn &&
                    b.dst[first + i] < pbn + placed)
                    r.flash[b.dst[first + i]] = {b.ns[first + i], b.lbn[first + i]};
        if (r.between_read_and_update) r.between_read_and_update(slot);
        gc_batch_write_done(fi, kind, slot, r.write_status);
        // The log is written before the next selection looks at the counts.
        qftl_btu_mtlog_barrier(fi);
        return 0;
    }
    static constexpr gc_io_ops table{rd, wr};

    void SetUp() override
    {
        self = this;
        // No card: the writer's batches go to the tap.
        mtlog_tap_install(true);
        ncxcommon::default_severity = 3;
        rate_limit_module_init();
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("gctest", 1, 7, 0, &f.dbg, FMM_REVISION, "NCX"),
                  0);
        snprintf(f.name, sizeof(f.name), "g0");
        f.planes = 1;
        f.ebs_per_seg = 2;
        f.wbs_per_seg = f.wbs_per_eb * 2;
        f.blks_per_seg = BPS;
        f.seg_shift = (u32)__builtin_ctz(BPS);
        f.seg_size = f.eb_size * 2;
        f.pool_count = POOLS;
        f.total_segs = POOLS * SPP;
        f.pool_size = (u64)SPP * f.seg_size;
        f.device_size = f.pool_size * POOLS;
        f.write_blocks = (u32)(f.device_size / f.wb_size);
        f.data_blks_per_wb = h.def.data_blks_per_wb;
        f.data_segs = 100; // no GC unless a case asks
        f.logical_segs = f.total_segs;
        f.lsize = (u64)f.logical_segs * BPS * f.blk_size;
        f.sb_first = f.sb_last = FTL_SB_NONE;
        f.flash = &ops;
        h.segs.assign(f.total_segs, segment_descriptor{});
        for (u32 s = 0; s < f.total_segs; s++) {
            h.segs[s].hdr.seg_no = s;
            h.segs[s].hdr.first_wb = s * f.wbs_per_seg;
            h.segs[s].hdr.type = SEG_TYPE_FREE;
            h.segs[s].pool = s / SPP;
            h.segs[s].invalid_count = BPS;
            spin_lock_init(&h.segs[s].lock);
        }
        h.segs[0].hdr.type = SEG_TYPE_RESERVED; // block 0 is no block of data
        f.segs = h.segs.data();
        zp.num_dus = POOLS;
        for (u32 p = 0; p < POOLS; p++) {
            zp.du[p].flags = 1;
            zp.du[p].wrgrp = (u16)p;
            zp.du[p].mscb = (u16)p;
            f.du[p].wrgrp = (u16)p;
            f.du[p].wow_grp = (u16)p;
        }
        spin_lock_init(&f.state_lock);
        sema_init(&f.force_commit_sem, 1);
    }
    // Passive segments (with `valid` blocks each) are set before the pools
    // are built, so that the allocator never hands them out.
    void build()
    {
        if (before_build) before_build();
        ASSERT_EQ(btu_aseg_init1(&f), 0);
        ASSERT_EQ(btu_fseg_init_ds(&f), 0);
        ASSERT_EQ(btu_aseg_init2(&f, &zp), 0);
        ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
        rm = std::make_unique<rmap_bare>(fi);
        ASSERT_EQ(rm->rc, 0);
        ASSERT_EQ(btu_mtlog_init_ds(fi, 512), 0);
        ASSERT_EQ(badblock_handler_init_ds(fi), 0);
        ASSERT_EQ(btu_mtlog_init_thread(fi), 0);
        writer = true;
        ASSERT_EQ(btu_gc_init_ds(fi, &reg_rl, &usb_rl, nullptr), 0);
        gc_up = true;
        f.gc.io = &table;
    }
    std::unique_ptr<rmap_bare> rm; // the reverse map's tree alone
    void TearDown() override
    {
        btu_gc_deinit_thread(fi);
        if (gc_up) btu_gc_deinit_ds(fi);
        if (writer) {
            btu_mtlog_deinit_thread(fi);
            btu_mtlog_deinit_ds(fi, 1);
            badblock_handler_deinit_ds(fi);
            rm.reset();
            btu_trans_deinit(fi);
            btu_aseg_deinit2(&f);
            btu_fseg_deinit_ds(&f);
        }
        ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
        mtlog_tap_install(false);
    }

    void passive(u32 seg, u32 invalid, u32 ec = 0)
    {
        h.segs[seg].hdr.type = SEG_TYPE_PASSIVE;
        h.segs[seg].invalid_count = invalid;
        h.segs[seg].hdr.erase_count = ec;
        atomic_inc(&f.passive_segs);
    }
    // A valid block: mapped, recorded in the reverse map and on "flash".
    void put(u32 pbn, u32 ns, u64 lbn)
    {
        btu_trans_lock_lbn(fi, ns, lbn);
        btu_trans_write_map_pbn(fi, ns, lbn, pbn, 0, 0, 0);
        btu_trans_unlock_lbn(fi, ns, lbn);
        ASSERT_EQ(rm->add(pbn, lbn, ns, 0), 0);
        flash[pbn] = {ns, lbn};
    }
    u32 pbn_of(u32 ns, u64 lbn)
    {
        u32 p = 0;
        (void)qftl_btu_read_map_pbn(fi, ns, lbn, &p, nullptr);
        return p;
    }
    // Every mapped LBN reads back from "flash" as itself.
    void expect_data(u32 ns, u64 first, u64 count)
    {
        for (u64 l = first; l < first + count; l++) {
            const u32 p = pbn_of(ns, l);
            ASSERT_NE(p, 0u) << l;
            ASSERT_EQ(flash[p], (std::pair<u32, u64>{ns, l})) << l;
        }
    }
    std::string stats()
    {
        return seq_text([&](seq_file *m) { ftl_gc_stats_show(m, fi); });
    }
    u32 victim(u32 set, u32 pool)
    {
        segment_descriptor *sd = f.gc.set[set].victim[pool];
        return sd ? sd->hdr.seg_no : ~0u;
    }
    void flush() { qftl_btu_mtlog_barrier(fi); }
};
} // namespace
} // namespace ncx_test
