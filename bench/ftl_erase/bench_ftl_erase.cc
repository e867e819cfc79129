// Wear spread under the erase thread: a hand-built instance of a few pools
// over flash held in memory, erases ended as soon as they are submitted.
// Half the segments hold cold data written once; the rest cycle (taken,
// released, erased). A stand-in relocator moves every cold segment the
// static wear levelling queues into the most worn free segment of its pool
// and releases the cold one, as the relocation would. Prints the erase
// counts' spread per pool against ec_window, the relocations and the time.
//
//   bench_ftl_erase [cycles per hot segment] [ec_window]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "btu_fseg.h"
#include "btu_segh.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "btu_bbh.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "nio.h"
#include "plat/wait.h"

using namespace ncxv3;

namespace
{
constexpr u32 POOLS = 4, PER_POOL = 64;

ncx_test::mem_flash mem;
sb_flash_ops inner, ops;
spinlock_t flash_lock;

template <class F> auto locked(F f)
{
    spin_lock(&flash_lock);
    auto r = f();
    spin_unlock(&flash_lock);
    return r;
}

void make_ops()
{
    inner = mem.ops();
    ops = inner;
    ops.erase_async = nullptr;
    ops.is_bad = [](void *, u64 o, u8 *c) {
        return locked([&] { return inner.is_bad(inner.ctx, o, c); });
    };
    ops.mark_bad = [](void *, u64 o, u8 c, int t) {
        return locked([&] { return inner.mark_bad(inner.ctx, o, c, t); });
    };
    ops.mark_bad_forced = [](void *, u64 o, u8 c) {
        return locked([&] { return inner.mark_bad_forced(inner.ctx, o, c); });
    };
    ops.erase = [](void *, u64 o, u8 *c) {
        return locked([&] { return inner.erase(inner.ctx, o, c); });
    };
    ops.write = [](void *, u64 o, const void *b, u32 u, u32 n, u8 m, u32 opt, u8 *e) {
        return locked([&] { return inner.write(inner.ctx, o, b, u, n, m, opt, e); });
    };
    ops.read = [](void *, u64 o, void *b, u32 u, u32 n, u32 opt, u8 *e) {
        return locked([&] { return inner.read(inner.ctx, o, b, u, n, opt, e); });
    };
}

// The card answers at once: every unit erased.
int end_at_once(nio *io)
{
    io->callback(io, 0);
    return 0;
}

struct fake_nio {
    nio io{};
    iounit units[SEG_MAX_EBS]{};
    void *priv[2]{};
};

int die(const char *what)
{
    fprintf(stderr, "bench_ftl_erase: %s\n", what);
    return 1;
}
// The wear-level work the handler thread ran: its count and the last
// segment's first erase block.
u32 wl_works, wl_last_eb;
int note_wl(ftl_instance *fi, u32 eb, int write_wl)
{
    if (write_wl && eb % fi->ebs_per_seg == 0) {
        __atomic_store_n(&wl_last_eb, eb, __ATOMIC_RELAXED);
        __atomic_fetch_add(&wl_works, 1u, __ATOMIC_RELEASE);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    const u32 cycles = argc > 1 ? (u32)atoi(argv[1]) : 400;
    const u32 window = argc > 2 ? (u32)atoi(argv[2]) : 64;
    ncx_test::page_pool pool; // the bad-block handler's rings
    ncx_test::hand_instance h;
    ftl_instance &f = *h.fi;
    spin_lock_init(&flash_lock);
    make_ops();
    ncxcommon::default_severity = 2;
    snprintf(f.name, sizeof(f.name), "b0");
    if (ncxcommon::fmmdebug_register_impl("erasebench", 1, 2, 0, &f.dbg, FMM_REVISION, "NCX"))
        return die("debug feature");
    ftl_copy_geometry(&f);
    f.copy_size = 1024;
    mem.eb_size = f.eb_size;
    f.total_segs = POOLS * PER_POOL;
    f.seg_size = (u32)(2 * f.eb_size);
    f.device_size = (u64)f.total_segs * f.seg_size;
    f.write_blocks = (u32)(f.device_size / f.wb_size);
    f.pool_count = POOLS;
    f.pool_size = f.device_size / POOLS;
    for (u32 p = 0; p < POOLS; p++)
        f.du[p].wrgrp = (u16)p;
    f.sb_first = 0;
    f.sb_last = 15 * (u64)f.eb_size;
    f.segs = nullptr;
    f.flash = &ops;
    f.ec_window = window;
    f.seq_window = 8192;
    f.bb_limit = f.bb_warning_limit = ~0ull;
    sema_init(&f.force_commit_sem, 1);
    if (btu_seg_init_segh_locations(&f) || btu_seg_prepare(&f) || btu_seg_init(&f))
        return die("segment-header area");
    if (badblock_handler_init_ds(&f)) return die("handler");

    // Pools as the start-up builds them: everything outside the area free.
    std::vector<wl_pool> pools(POOLS);
    std::vector<fake_nio> nios(POOLS);
    std::vector<u32> delayed(16 * POOLS);
    f.wl_pools = pools.data();
    f.delayed_segs = delayed.data();
    for (u32 p = 0; p < POOLS; p++) {
        wl_pool &w = pools[p];
        w.pool_no = p;
        w.first_seg = p * PER_POOL;
        w.last_seg = w.first_seg + PER_POOL - 1;
        spin_lock_init(&w.lock);
        btu_wl_init_tree(&w.free_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&w.free_bad_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&w.used_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&w.dirty_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&w.dirty_bad_tree, get_key_as_erase_cnt);
        nios[p].io.opcode = NIO_ERASE;
        nios[p].io.iounits = nios[p].units;
        nios[p].io.priv = nios[p].priv;
        nios[p].io.callback = seg_erase_callback;
        nios[p].priv[0] = &f;
        w.erase_nio = &nios[p].io;
    }
    u32 usable = 0;
    for (u32 s = 0; s < f.total_segs; s++) {
        segment_descriptor *sd = &f.segs[s];
        if (sd->hdr.type == SEG_TYPE_RESERVED) continue;
        sd->hdr.type = SEG_TYPE_FREE;
        // A card that has seen some use: erase counts spread over a few windows.
        sd->hdr.erase_count = (s * 37) % (4 * window);
        if (sd->hdr.erase_count > pools[sd->pool].max_ec)
            pools[sd->pool].max_ec = sd->hdr.erase_count;
        if (btu_wl_populate_tree(&f, &pools[sd->pool], sd)) return die("trees");
        atomic_inc(&f.free_segs);
        atomic_inc(&pools[sd->pool].total_cnt);
        usable++;
    }
    f.erase_credits = f.erase_credits_max = 1;
    ftl_erase_submit_override = end_at_once;

    // Cold data: half of each pool's segments, written once.
    for (u32 p = 0; p < POOLS; p++) {
        const u32 n = (u32)atomic_read(&pools[p].total_cnt) / 2;
        for (u32 i = 0; i < n; i++)
            if (!btu_get_free_seg(&f, SEG_TYPE_PASSIVE, p, 2, 0)) return die("cold data");
    }
    if (btu_fseg_init_thread(&f)) return die("thread");
    // Wear-level work only counts here; the other actions are the real ones.
    bbh_actions acts = bbh_default_actions;
    acts.wl = note_wl;
    bbh_of(&f)->act = &acts;
    if (badblock_handler_init_thread(&f)) return die("handler thread");

    const u32 hot = usable - usable / 2;
    const u64 rounds = (u64)cycles * hot;
    std::deque<segment_descriptor *> in_use;
    u32 seen = 0, moved = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (u64 r = 0; r < rounds; r++) {
        const u32 p = (u32)(r % POOLS);
        segment_descriptor *sd = nullptr;
        for (int tries = 0; !(sd = btu_get_free_seg(&f, SEG_TYPE_PASSIVE, p, 2, 0)); tries++) {
            if (tries == 300) {
                for (u32 k = 0; k < POOLS; k++)
                    fprintf(stderr, "pool %u free %u used %u dirty %u total %d\n", k,
                            pools[k].free_cnt, pools[k].used_cnt, pools[k].dirty_cnt,
                            atomic_read(&pools[k].total_cnt));
                return die("no free segment");
            }
            (void)wait_event_timeout(f.free_wq, pools[p].free_cnt > 0, 1);
        }
        // Recently written: never a relocation candidate.
        sd->hdr.alloc_seq = ~0u;
        in_use.push_back(sd);
        while (in_use.size() > POOLS * 2) {
            (void)btu_mark_dirty(&f, in_use.front());
            in_use.pop_front();
        }
        // The stand-in relocator: the queued cold segment's data goes into
        // the most worn free segment of its pool.
        const u32 now = __atomic_load_n(&wl_works, __ATOMIC_ACQUIRE);
        if (now != seen) {
            seen = now;
            segment_descriptor *cold =
                &f.segs[__atomic_load_n(&wl_last_eb, __ATOMIC_RELAXED) / f.ebs_per_seg];
            segment_descriptor *to = btu_get_free_seg(&f, SEG_TYPE_PASSIVE, cold->pool, 1, 0);
            if (to && cold->hdr.type == SEG_TYPE_PASSIVE && cold->hdr.alloc_seq != ~0u) {
                (void)btu_mark_dirty(&f, cold);
                moved++;
            } else if (to) {
                in_use.push_back(to);
            }
        }
    }
    for (segment_descriptor *sd : in_use)
        (void)btu_mark_dirty(&f, sd);
    while (atomic_read(&f.dirty_segs) || __atomic_load_n(&f.delayed_len, __ATOMIC_ACQUIRE))
        (void)wait_event_timeout(f.free_wq, !atomic_read(&f.dirty_segs), 1);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    btu_fseg_deinit_thread(&f);
    badblock_handler_deinit_thread(&f);

    printf("pools %u, usable segments %u (half cold), %u cycles per hot segment, ec_window %u\n",
           POOLS, usable, cycles, window);
    printf("erases %u in %.2f s (%.1f us each), relocations %u\n", f.erased, secs,
           f.erased ? secs * 1e6 / f.erased : 0.0, moved);
    printf("pool\tmin_ec\tmax_ec\tspread\tspread/window\thits\tmisses\n");
    for (u32 p = 0; p < POOLS; p++) {
        u32 lo = ~0u, hi = 0;
        for (u32 s = p * PER_POOL; s < (p + 1) * PER_POOL; s++) {
            const segment_descriptor &sd = f.segs[s];
            if (sd.hdr.type == SEG_TYPE_RESERVED || sd.hdr.type == SEG_TYPE_BAD) continue;
            lo = sd.hdr.erase_count < lo ? sd.hdr.erase_count : lo;
            hi = sd.hdr.erase_count > hi ? sd.hdr.erase_count : hi;
        }
        if (lo == ~0u) continue;
        printf("%u\t%u\t%u\t%u\t%.2f\t\t%u\t%u\n", p, lo, hi, hi - lo, (double)(hi - lo) / window,
               pools[p].wl_hits, pools[p].wl_misses);
    }
    ftl_erase_submit_override = nullptr;
    badblock_handler_deinit_ds(&f);
    btu_seg_deinit(&f, 0);
    f.wl_pools = nullptr;
    f.delayed_segs = nullptr;
    ncxcommon::fmmdebug_unregister(f.dbg);
    return 0;
}
