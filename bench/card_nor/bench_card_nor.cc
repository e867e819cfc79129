// The NOR path of a third-generation card as the chip driver drives it: read,
// buffered program and erase of one 512 KiB erase block, word by word through
// the card's NOR registers (platform MMIO, register model, chip model), and
// the cost of one status-register read alone. Each line gives the median
// over the runs of the wall time and the host CPU of one operation, and the
// CPU per 16-bit word (per register read for the status line).
//
//   bench_card_nor [runs, default 7] [image folder, default: the card in memory]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "card/gen3.h"
#include "card/gen3_nor.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/pci.h"
#include "ynor.h"

using namespace ncxv3;

namespace
{
// Runs `op` `runs` times; prints median wall and CPU per run and CPU per unit.
void report(const char *name, int runs, double units, const std::function<void(int)> &op)
{
    const bench_cpu::run_medians m = bench_cpu::timed_runs(runs, op);
    printf("%-22s wall %10.3f ms   cpu %10.3f ms   cpu/unit %8.1f ns\n", name, m.wall_ns / 1e6,
           m.cpu_ns / 1e6, m.cpu_ns / units);
}
} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    if (runs < 1) runs = 1;
    ncxcard::gen3_config cfg;
    if (argc > 2) cfg.image_dir = argv[2];
    // Sleeps of the erase wait let the clock move instead of waiting.
    plat::clock_set_mode(plat::clock_mode::virtual_time);

    std::string why;
    auto card = ncxcard::gen3_card::create(cfg, &why);
    if (!card) {
        fprintf(stderr, "bench_card_nor: no card: %s\n", why.c_str());
        plat::clock_set_mode(plat::clock_mode::real);
        return 1;
    }
    ncxcard::gen3_nor_attach(*card);
    if (card->attach() != 0) {
        fprintf(stderr, "bench_card_nor: the card does not attach\n");
        return 1;
    }
    pci_dev *pdev = card->pdev();
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
    if (!csr || ynor_init(0, csr, pdev) != 0) {
        fprintf(stderr, "bench_card_nor: NOR bring-up failed\n");
        return 1;
    }
    nor_partition_desc *d = nullptr;
    if (ynor_open(0, 2, &d) != 0) { // "pecounts": 16 blocks of 512 KiB
        fprintf(stderr, "bench_card_nor: no partition\n");
        return 1;
    }
    const u64 blk = d->erase_size, words = blk / 2;
    const int blocks = (int)(d->size / blk);
    std::vector<u8> data(blk), back(blk);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 3);
    int failed = 0;
    auto at = [&](int r) { return (u64)(r % blocks) * blk; };

    printf("NOR block of %llu KiB (%llu words), %d runs, card %s\n",
           (unsigned long long)(blk >> 10), (unsigned long long)words, runs,
           cfg.image_dir.empty() ? "in memory" : cfg.image_dir.c_str());
    const u64 reads = 1 << 16;
    report("status read", runs, (double)reads, [&](int) {
        for (u64 i = 0; i < reads; i++)
            (void)readl(csr + gen3_nor.status_reg);
    });
    report("erase block", runs, (double)words,
           [&](int r) { failed |= v2_fns.erase(d, at(r), blk); });
    report("program block", runs, (double)words,
           [&](int r) { failed |= v2_fns.program(d, data.data(), at(r), blk); });
    report("read block", runs, (double)words, [&](int r) {
        failed |= v2_fns.read(d, back.data(), at(r), blk);
        failed |= memcmp(back.data(), data.data(), blk) != 0;
    });

    ynor_shutdown(0, pdev);
    iounmap(csr);
    card.reset();
    plat::clock_set_mode(plat::clock_mode::real);
    if (failed) {
        fprintf(stderr, "bench_card_nor: an operation failed\n");
        return 1;
    }
    return 0;
}
