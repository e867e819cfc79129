// The second-generation card's operation engine alone: 4 KiB reads (one
// column: a back-end read of 2 KiB on each of its two slices, then the
// front-end transfer of the column to host memory) committed to the
// operation queue by one host thread, at queue depth 1, 32 and 128 (entries of
// 32 reads behind one insertion-pointer write). Zero timing, the NAND
// array in memory with the card's own geometry, the rows read in pages
// written before. Prints reads per second and process CPU per read (the
// engine's worker does nearly all of it; target 2 us).
//
//   bench_card_gen2 [reads]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "card/gen2.h"
#include "hwdef/card_info.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/gen2/queues.h"
#include "hwdef/mc_tables.h"
#include "ncx_ids.h"
#include "plat/dma.h"
#include "plat/irq.h"
#include "plat/pci.h"

namespace
{
using namespace ncx_hw;
using namespace ncx_hw::gw2;

pci_dev *dev;
irqreturn_t on_msi(int, void *) { return IRQ_HANDLED; }
int probe(pci_dev *d, const pci_device_id *)
{
    if (pci_enable_device(d) || pci_enable_msi(d) || request_irq(d->irq, on_msi, 0, "b2", d))
        return -ENODEV;
    dev = d;
    return 0;
}
void remove(pci_dev *d)
{
    free_irq(d->irq, d);
    pci_disable_msi(d);
    pci_disable_device(d);
}
const pci_device_id ids[] = {
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x40), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {},
};
pci_driver drv = {"bench-gen2", ids, probe, remove};

struct host {
    ncxcard::gen2_card &c;
    u8 *area;
    dma_addr_t bus;
    u64 ins = 0, rem = 0; // operation ring; response removal
    void reg(u64 off, u64 v) { c.mmio_write(0, off, v, 8); }
    void issue(const std::vector<std::array<u64, 2>> &ops)
    {
        for (const auto &o : ops) {
            memcpy(area + ins, o.data(), 16);
            ins = (ins + 16) % RING_BYTES;
        }
        reg(operationqueueinsertionptr, ins);
        c.queues_idle();
        // The host takes what came: zero the tag words, give the room back.
        u64 to = c.mmio_read(0, responsequeueinsertionptr, 8) & 0xFFFF;
        while (rem != to) {
            memset(area + RING_BYTES + rem, 0, 2);
            rem = (rem + 2) % RING_BYTES;
        }
        reg(responsequeueremovalpointer, rem);
    }
};
} // namespace

int main(int argc, char **argv)
{
    long reads = argc > 1 ? atol(argv[1]) : 200000;
    std::string why;
    ncxcard::gen2_config cfg;
    auto card = ncxcard::gen2_card::create(cfg, &why);
    if (!card || pci_register_driver(&drv) || card->attach() || !dev) {
        fprintf(stderr, "card: %s\n", why.c_str());
        return 1;
    }
    ncxcard::gen2_card &c = *card;
    const size_t data_len = 32 * 4096;
    dma_addr_t bus, data_bus;
    u8 *area = (u8 *)dma_alloc_coherent(&dev->dev, 3 * RING_BYTES, &bus, GFP_KERNEL);
    u8 *data = (u8 *)dma_alloc_coherent(&dev->dev, data_len, &data_bus, GFP_KERNEL);
    host h{c, area, bus};
    h.reg(operationqueueptrbase, bus);
    h.reg(responsequeueptrbase, bus + RING_BYTES);
    h.reg(errqueueptrbase, bus + 2 * RING_BYTES);
    // The port's run-time microcode in every metaslice's instruction memory.
    const u8 *img = mc_imem_images[c.card_row().imem_slots[IMEM_SLOT_RT]];
    for (unsigned k = 0; k < c.metaslices(); k++)
        for (unsigned ch = 0; ch < 4; ch++)
            for (unsigned w = 0; w < IMEM_WORDS; w++) {
                u32 v;
                memcpy(&v, img + UCODE_HDR_LEN + 4 * w, 4);
                c.mmio_write(0, slicedirectwrite(k), ((u64)v << 32) | c.imem_addr(ch, w), 8);
            }
    ncxcard::gen2_decode_ctx ctx = c.decode_ctx(0, 0, 0);
    const u32 rb = c.row_bytes(), rpp = c.card_row().page_size / rb;
    const u32 prog = cmd_word(true, ctx.instr_off[INSTR_PROG_1P]),
              rd = cmd_word(true, ctx.instr_off[INSTR_READ]);
    c.set_read_page(2048);
    // One written page per (metaslice, channel) of subchannel 0.
    for (unsigned ms = 0; ms < c.metaslices(); ms++)
        for (unsigned ch = 0; ch < 4; ch++)
            h.issue({{be_write_w0(ms * 4 + ch, 1, 0, 0, false, ms, ch, 0),
                      w1_nand(true, prog, 0, 32)}});
    unsigned cols = c.metaslices() * 4;
    for (unsigned depth : {1u, 32u, 128u}) {
        long done = 0;
        unsigned at = 0;
        u64 cpu0 = c.engine_counters().cpu_ns;
        auto m = bench_cpu::timed_runs(3, [&](int) {
            done = 0;
            while (done < reads) {
                std::vector<std::array<u64, 2>> ops;
                for (unsigned i = 0; i < depth; i++, at++) {
                    unsigned col = at % cols, ms = col / 4, ch = col % 4;
                    u32 tag = (i % 56) << 3, row = (at / cols) % (rpp / 4) * 4;
                    ops.push_back({be_read_w0(tag, 0, 0, ms, ch, 0),
                                   w1_nand(true, rd, row, 0)});
                    ops.push_back({fe_read_w0(true, tag + 1, 1, tag, W0_DEP1, ms, ch, 0),
                                   host_w1(data_bus + 4096 * (i % 32), 4096)});
                }
                h.issue(ops);
                done += depth;
            }
        });
        double eng = (double)(c.engine_counters().cpu_ns - cpu0) / (3.0 * reads);
        printf("gen2 engine, 4 KiB reads at depth %u: %.0f reads/s, process CPU %.2f us, "
               "engine CPU %.2f us per read\n",
               depth, reads / (m.wall_ns / 1e9), m.cpu_ns / reads / 1000.0, eng / 1000.0);
    }
    ncxcard::gen2_engine_counters n = c.engine_counters();
    printf("entries %llu refused %llu error entries %llu\n", (unsigned long long)n.entries,
           (unsigned long long)n.refused, (unsigned long long)n.error_entries);
    dma_free_coherent(&dev->dev, data_len, data, data_bus);
    dma_free_coherent(&dev->dev, 3 * RING_BYTES, area, bus);
    card->detach();
    pci_unregister_driver(&drv);
    return 0;
}
