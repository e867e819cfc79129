// The forward maps as the translation context uses them: a look-up under
// the LBN lock, a rewrite of a mapped block under it, and for the sparse
// map a deletion and an insertion (its slot reuse and compactions), from
// 1 and 8 threads on random keys of a device of 2^N blocks, N = 22 by
// default (16 GiB of 4 KiB blocks). The radix tree maps every block; the
// sparse map holds 3/4 of the device's blocks over four namespaces, as a
// namespaced device fills. Each line: operations per second over all
// threads and process CPU per operation, medians of the runs, then the
// map's memory.
//
//   bench_ftl_map [runs, default 5] [N, 16 to 26] [operations per thread, default 250000]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpu.h"
#include "ncxcommon.h"
#include "plat/module.h"
#include "qtree.h"
#include "qtree_sparse.h"

using namespace ncxv3;

namespace
{
u64 next(u64 &s)
{
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
}

// Runs `op`(thread, seed) on `threads` threads `runs` times; prints the
// median rate and CPU per operation.
void report(const char *name, int runs, int threads, u64 per_thread,
            const std::function<void(int, u64)> &op)
{
    const bench_cpu::run_medians m = bench_cpu::timed_runs(runs, [&](int r) {
        std::vector<std::thread> t;
        for (int i = 0; i < threads; i++)
            t.emplace_back(op, i, 0x9E3779B97F4A7C15ull * (u64)(r * 64 + i + 1));
        for (auto &x : t)
            x.join();
    });
    const double ops = (double)per_thread * threads;
    printf("%-26s %d thr  %12.0f ops/s   cpu/op %7.1f ns\n", name, threads,
           ops / (m.wall_ns / 1e9), m.cpu_ns / ops);
}

int fail(const char *what)
{
    fprintf(stderr, "bench_ftl_map: %s\n", what);
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    if (runs < 1) runs = 1;
    int shift = argc > 2 ? atoi(argv[2]) : 22;
    if (shift < 16 || shift > 26) return fail("N lies from 16 to 26");
    const u64 per_thread = argc > 3 ? strtoull(argv[3], nullptr, 0) : 250000;
    const u32 blocks = 1u << shift;

    std::string why;
    if (plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=d"}, &why))
        return fail(why.c_str());
    printf("device of %u blocks, %llu operations per thread, median of %d runs\n", blocks,
           (unsigned long long)per_thread, runs);

    // ---- the radix tree, every block mapped
    qtree *q = nullptr;
    const u32 nlbn = blocks;
    if (qtree_init(&q, nlbn + ((nlbn - 2) >> 10), blocks - 1, 0, QTREE_ATTR_NONE, nlbn) ||
        qtree_alloc_all_nodes(q))
        return fail("no radix tree");
    for (u32 k = 0; k < nlbn; k++)
        qtree_modify(q, k, k + 1, 0);
    for (int threads : {1, 8}) {
        report("qtree lookup", runs, threads, per_thread, [&](int, u64 s) {
            u32 sum = 0;
            for (u64 i = 0; i < per_thread; i++) {
                const u32 k = (u32)(next(s) % nlbn);
                u32 v;
                qtree_lock(q, k);
                qtree_lookup_unlocked(q, k, &v, nullptr);
                qtree_unlock(q, k);
                sum += v;
            }
            if (!sum) fail("nothing mapped");
        });
        report("qtree update", runs, threads, per_thread, [&](int, u64 s) {
            for (u64 i = 0; i < per_thread; i++) {
                const u32 k = (u32)(next(s) % nlbn);
                u32 v;
                qtree_lock(q, k);
                qtree_lookup_unlocked(q, k, &v, nullptr);
                qtree_modify(q, k, v % (blocks - 1) + 1, 0);
                qtree_unlock(q, k);
            }
        });
    }
    printf("qtree memory %.1f MiB, %.2f bytes per block\n", qtree_mem_usage(q) / 1048576.0,
           (double)qtree_mem_usage(q) / nlbn);
    qtree_deinit(q);

    // ---- the sparse map, 3/4 of the blocks mapped over four namespaces
    qtree_sparse *m = qtree_sparse_init((u64)blocks * 16 - 1, blocks - 1, 0, "ncx_fndbench");
    if (!m) return fail("no sparse map");
    // Namespace n holds LBNs n * 2^40 + i: keys far apart in the LBN space.
    const u32 per_ns = blocks / 4 * 3 / 4;
    auto key = [&](u64 r, u32 *ns, u64 *lbn) {
        *ns = (u32)(r & 3) + 1;
        *lbn = ((u64)*ns << 40) + (r >> 2) % per_ns;
    };
    for (u32 ns = 1; ns <= 4; ns++)
        for (u32 i = 0; i < per_ns; i++)
            if (qtree_sparse_modify(m, ns, ((u64)ns << 40) + i, 1 + (ns - 1) * per_ns + i, 2, 0, 0))
                return fail("the sparse map is full");
    for (int threads : {1, 8}) {
        report("qtree_sparse lookup", runs, threads, per_thread, [&](int, u64 s) {
            u32 sum = 0;
            for (u64 i = 0; i < per_thread; i++) {
                u32 ns, v, cls;
                u64 lbn;
                key(next(s), &ns, &lbn);
                qtree_sparse_lock(m, ns, lbn);
                qtree_sparse_lookup_unlocked(m, ns, lbn, &v, &cls, nullptr, nullptr, 1);
                qtree_sparse_unlock(m, ns, lbn);
                sum += v;
            }
            if (!sum) fail("nothing mapped");
        });
        report("qtree_sparse update", runs, threads, per_thread, [&](int, u64 s) {
            for (u64 i = 0; i < per_thread; i++) {
                u32 ns, v, cls;
                u64 lbn;
                key(next(s), &ns, &lbn);
                qtree_sparse_lock(m, ns, lbn);
                qtree_sparse_lookup_unlocked(m, ns, lbn, &v, &cls, nullptr, nullptr, 0);
                qtree_sparse_modify(m, ns, lbn, v % (blocks - 1) + 1, cls, 0, 1);
                qtree_sparse_unlock(m, ns, lbn);
            }
        });
        // A mapped key goes and comes back (two operations): slots are
        // emptied and taken again, and chains compact.
        report("qtree_sparse delete+insert", runs, threads, per_thread, [&](int, u64 s) {
            for (u64 i = 0; i < per_thread / 2; i++) {
                u32 ns, v, cls;
                u64 lbn;
                key(next(s), &ns, &lbn);
                qtree_sparse_lock(m, ns, lbn);
                qtree_sparse_lookup_unlocked(m, ns, lbn, &v, &cls, nullptr, nullptr, 0);
                qtree_sparse_modify(m, ns, lbn, 0, 0, 0, 0);
                qtree_sparse_unlock(m, ns, lbn);
                qtree_sparse_lock(m, ns, lbn);
                if (v && qtree_sparse_modify(m, ns, lbn, v, cls, 0, 0)) fail("no node");
                qtree_sparse_unlock(m, ns, lbn);
            }
        });
    }
    printf("qtree_sparse memory %.1f MiB, %.2f bytes per mapped block, %u buckets, %d nodes, "
           "%u compactions\n",
           qtree_sparse_mem_usage(m) / 1048576.0,
           (double)qtree_sparse_mem_usage(m) / (4.0 * per_ns), m->nbuckets,
           atomic_read(&m->nodes_in_use), m->compactions);
    qtree_sparse_deinit(m);
    plat::module_remove("ncxcommon");
    return 0;
}
