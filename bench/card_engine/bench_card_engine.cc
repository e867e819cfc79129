// The superbuffer engine alone, on the card's real NAND array (in memory)
// with the card's own geometry: 4 KiB reads (a NAND read of one row on each
// of a DU's 8 columns and its 512-byte data out) from 1-8 submitting
// threads through a minimal host ring driver (MSI, ring drain, head write,
// re-arm). Zero timing: reads per second, process CPU and engine CPU per
// read. Realistic timing: achieved parallelism (die busy time / wall time)
// against the dies in use. MMIO: a register store and load through the
// card from 1 and 8 threads.
//
//   bench_card_engine [zero|timing|mmio]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpu.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/gen3_engine.h"
#include "card/nand_array.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/pci.h"

#include "hwdef/mc_tables.h"

namespace
{
using E = ncxcard::gen3_engine;
constexpr int FAMILY = ncx_hw::MCF_PARDIX_NUMONYX_GW3F2;
constexpr u32 PAGES = 4; // programmed pages per die (the read rows lie in them)

// Only bit 31 and the bits from 16 up are set here, so the low 16 bits stay free for fill() to OR
// in 4 * sub.
u32 read_word()
{
    return 0x80000000u | ncx_hw::mc_build::offset(FAMILY, ncx_hw::MC_PHASE_RT, 2) << 16;
}

using bench_cpu::thread_cpu_ns;

// User plus system time of the whole process, so the submitters, the completer and the engine's
// own threads all count. Use differences only.
double cpu_seconds()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

// One card, its NAND array and engine, with the host side of the ring. The engine is created on
// references to the card and the array, so it is declared after them and destroyed first. The
// vectors are mapped for DMA once in the constructor, and resizing one later would leave its bus
// address pointing at freed memory.
struct bench {
    std::unique_ptr<ncxcard::gen3_card> card;
    std::unique_ptr<ncxcard::nand_array> nand;
    std::unique_ptr<E> engine;
    ncxcard::gen3_engine_layout L;
    u8 *csr = nullptr;
    std::vector<u8> groups, data;
    std::vector<u32> ring, errq;
    dma_addr_t groups_bus = 0, data_bus = 0, ring_bus = 0, errq_bus = 0;
    // Consumer state of the completion ring: the next entry to look at, and the value bit 0 of
    // that entry must have to count as new. While a run is on, only completer() touches them.
    u32 head = 0, phase = 1;
    u32 rows_per_die = 0;

    // completions
    std::mutex irq_mu;
    std::condition_variable irq_cv;
    // Guarded by irq_mu. isr() sets it and completer() clears it.
    bool irq = false;
    std::atomic<bool> draining{false};
    // run() resets completed, but errors keeps adding up over the life of the object.
    std::atomic<u64> completed{0}, errors{0};

    // The superbuffers one submitter may fill now. completer() appends finished ones and the
    // submitter takes the whole list, both under mu.
    struct owner {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<u32> free;
    };
    std::vector<std::unique_ptr<owner>> owners;
    // Maps a superbuffer number to an index in owners. run() writes it before the completer thread
    // starts, so the lookups need no lock.
    std::vector<u32> owner_of;
    u32 dus = 0;

    bench()
    {
        std::string why;
        ncxcard::gen3_config cfg;
        card = ncxcard::gen3_card::create(cfg, &why);
        if (!card) {
            fprintf(stderr, "card: %s\n", why.c_str());
            exit(1);
        }
        // The PCI device used for the BAR and the DMA mappings below comes from the attached card,
        // so this precedes them.
        card->attach();
        csr = (u8 *)ioremap_nocache(pci_resource_start(card->pdev(), 0), cfg.bar0_len);
        // The card's own geometry, in memory.
        const ncxcard::gen3_layout &lay = card->layout();
        nand = ncxcard::nand_array::open(lay.nand, "", nullptr, &why);
        if (!nand) {
            fprintf(stderr, "NAND: %s\n", why.c_str());
            exit(1);
        }
        const ncxcard::nand_geometry &g = nand->geometry();
        L = ncxcard::gen3_engine_layout_for(lay, g, nullptr);
        L.imem_slot = [](u32, u32, u32) { return 4 * FAMILY; };
        // ENGINE_THREADS in the environment overrides the thread count of the layout. Text that is
        // not a number gives 0.
        if (const char *t = getenv("ENGINE_THREADS")) L.threads = (u32)atoi(t);
        engine = E::create(*card, card->regs(), card->sram(), *nand, L, &why);
        if (!engine) {
            fprintf(stderr, "engine: %s\n", why.c_str());
            exit(1);
        }
        rows_per_die = g.blocks * g.pages_per_block * g.sectors_per_page;
        // A DU: two subchannels of the four channels of one slice.
        dus = (u32)L.slices.size() * (L.subchannels / 2);
        std::vector<u8> page(g.page_bytes());
        // Each byte is die + page + index modulo 256, so neighbouring dies and pages differ: byte
        // 5 of page 2 on die 3 is 10. run() picks its rows from these PAGES pages only.
        for (u32 d = 0; d < g.dies; d++)
            for (u32 p = 0; p < PAGES; p++) {
                for (size_t i = 0; i < page.size(); i++)
                    page[i] = (u8)(d + p + i);
                nand->program(d, 0, 1, p, page, 0);
            }
        groups.resize((size_t)E::SUPERBUFFERS * E::SB_BYTES);
        groups_bus = dma_map_single(&card->pdev()->dev, groups.data(), groups.size(), DMA_BIDIRECTIONAL);
        // One 4 KiB slot per superbuffer, so reads in flight never share a destination. fill()
        // derives the slot from the superbuffer number.
        data.resize((size_t)E::SUPERBUFFERS * 4096);
        data_bus = dma_map_single(&card->pdev()->dev, data.data(), data.size(), DMA_BIDIRECTIONAL);
        ring.assign(E::RING_ENTRIES, 0);
        ring_bus = dma_map_single(&card->pdev()->dev, ring.data(), ring.size() * 4, DMA_BIDIRECTIONAL);
        errq.assign(E::ERRQ_ENTRIES * 8, 0);
        errq_bus = dma_map_single(&card->pdev()->dev, errq.data(), errq.size() * 4, DMA_BIDIRECTIONAL);
        owner_of.assign(E::SUPERBUFFERS, 0);
    }

    // Call this before run(). The card gets the addresses of all host memory before the first
    // doorbell, and interrupts are armed last, when the handler is in place.
    void power_on()
    {
        engine->start();
        // One base register covers 16 consecutive superbuffers: register 2 points at superbuffer
        // 32.
        for (u32 g = 0; g < E::SUPERBUFFERS / 16; g++)
            writeq(groups_bus + (u64)g * 16 * E::SB_BYTES, csr + E::GROUP_BASE + 8 * g);
        // Cleared entries have bit 0 at 0, which differs from the starting phase of 1, so
        // completer() stops at the first entry not yet written.
        memset(ring.data(), 0, ring.size() * 4);
        // Consumption starts where the card's tail stands, which need not be 0 in the code here.
        head = (u32)readq(csr + E::RING_TAIL);
        phase = 1;
        writeq(ring_bus, csr + E::RING_BASE);
        writeq(errq_bus, csr + E::ERRQ_BASE);
        pci_enable_msi(card->pdev());
        request_irq(card->pdev()->irq, isr, 0, "bench", this);
        writeq(1, csr + E::INTR_REARM);
    }

    // Needs all runs finished. The handler is removed before MSI is disabled, and the engine stops
    // last.
    void power_off()
    {
        free_irq(card->pdev()->irq, this);
        pci_disable_msi(card->pdev());
        engine->stop();
    }

    static irqreturn_t isr(int, void *arg)
    {
        auto *b = (bench *)arg;
        {
            // Setting the flag under the lock closes the gap between the completer's check of irq
            // and its going to sleep, where a bare notify would be lost.
            std::lock_guard<std::mutex> g(b->irq_mu);
            b->irq = true;
        }
        b->irq_cv.notify_one();
        return IRQ_HANDLED;
    }

    // The 16 commands of a 4 KiB read of DU `du`, row `row` of the die,
    // into sb's buffer.
    void fill(u32 sb, u32 du, u32 row)
    {
        // The commands start 512 bytes into the superbuffer. Each of the 8 columns takes 32 bytes,
        // two commands of 16 bytes, for 256 bytes in all.
        u8 *p = groups.data() + (size_t)sb * E::SB_BYTES + 32 * 16;
        // DUs are spread over the slices first and over subchannel pairs second. With 4 slices, DU
        // 5 is slice 1 with subchannels 2 and 3.
        const u32 slice = du % (u32)L.slices.size(), sub0 = 2 * (du / (u32)L.slices.size());
        // The subchannel number goes into the top two bits of the row address, so row itself must
        // stay below 1 << shift.
        const u32 shift = L.row_bits - 2;
        for (u32 k = 0; k < 8; k++) {
            // Columns 0 to 3 are the four channels on the first subchannel, 4 to 7 the same
            // channels on the second. For slice 1, sub0 2 and k 5 this gives ch 1, sub 3 and pos
            // 16 + 4 + 3 = 23.
            u32 ch = k % 4, sub = sub0 + k / 4, pos = slice << 4 | ch << 2 | sub;
            u64 q[4];
            q[0] = 0x08 | (u64)pos << 16 | 0x8400ull << 48;
            q[1] = 1ull << 63 | (u64)(row | sub << shift) << 32 | read_word() | 4 * sub;
            // The term 4 * sub * 132 is 0, 528, 1056 or 1584 for subchannels 0 to 3, so it stays
            // clear of the channel field at bit 39.
            q[2] = 511 | (u64)pos << 16 | (u64)(4 * sub * 132) << 24 | (u64)ch << 39 | 1ull << 41 |
                   0x3400ull << 48;
            // Column k lands at 512 * k in the superbuffer's slot: superbuffer 2, column 3 goes to
            // byte 8192 + 1536 = 9728.
            q[3] = data_bus + (u64)sb * 4096 + 512 * k;
            memcpy(p + 32 * k, q, 32);
        }
    }

    // The only consumer of the ring. It collects finished superbuffers, gives the ring room back
    // to the card, then hands the superbuffers to their submitters.
    void completer()
    {
        while (draining.load()) {
            {
                std::unique_lock<std::mutex> lk(irq_mu);
                // The 2 ms limit makes the loop look at the ring and at draining even when no
                // interrupt comes.
                irq_cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return irq; });
                // Cleared before the ring is read, so an interrupt that arrives during the drain
                // stays recorded and causes another pass.
                irq = false;
            }
            // Sorting by owner first means each owner's lock is taken at most once per pass.
            std::vector<std::vector<u32>> done(owners.size());
            u32 n = 0;
            for (;;) {
                u32 e = __atomic_load_n(&ring[head], __ATOMIC_ACQUIRE);
                // An entry left from the previous lap carries the opposite bit 0. This tells new
                // from old without reading the card's tail register.
                if ((e & 1) != phase) break;
                head = (head + 1) % E::RING_ENTRIES;
                // The expected bit flips at each wrap, so the first lap looks for 1 and the second
                // for 0.
                if (head == 0) phase ^= 1;
                if (e >> 24) errors++;
                // Bits 4 to 13 hold the superbuffer: 0x51 is superbuffer 5 with phase 1. An entry
                // counted as an error still returns its superbuffer, or the submitter would run
                // out of them.
                u32 sb = (e >> 4) & 0x3FF;
                done[owner_of[sb]].push_back(sb);
                n++;
            }
            if (n) {
                writeq(head, csr + E::RING_HEAD);
                completed += n;
                for (size_t o = 0; o < owners.size(); o++) {
                    if (done[o].empty()) continue;
                    {
                        std::lock_guard<std::mutex> g(owners[o]->mu);
                        owners[o]->free.insert(owners[o]->free.end(), done[o].begin(),
                                               done[o].end());
                    }
                    owners[o]->cv.notify_one();
                }
            }
            // Done on every pass, also after a timeout that found nothing, and after the head
            // write so the card knows what was consumed.
            writeq(1, csr + E::INTR_REARM);
        }
    }

    // cpu_us is the CPU of the whole process per read and model_us the engine's own share.
    // parallelism is the average number of dies busy.
    struct result {
        double reads_per_s, cpu_us, model_us, parallelism, per_wake, per_msi;
    };

    // `threads` submitters with `depth` superbuffers each, for `ms`.
    result run(u32 threads, u32 depth, int ms, u32 use_dus)
    {
        owners.clear();
        for (u32 t = 0; t < threads; t++) {
            owners.push_back(std::make_unique<owner>());
            for (u32 k = 0; k < depth; k++) {
                // Each thread gets its own range: at depth 32, thread 2 owns 64 to 95. threads *
                // depth must not exceed E::SUPERBUFFERS, the size of owner_of.
                u32 sb = t * depth + k;
                owner_of[sb] = t;
                owners[t]->free.push_back(sb);
            }
        }
        completed = 0;
        // Set before the thread starts, or completer() could see false and return at once.
        draining = true;
        std::thread comp([&] { completer(); });
        std::atomic<bool> go{true};
        std::atomic<u64> submitted{0};
        // The engine's counters run on from earlier runs, so starting values are kept and
        // subtracted at the end.
        u64 cpu0 = engine->counters().cpu_ns, reads0 = engine->counters().nand_reads;
        u64 wake0 = engine->counters().wakeups, db0 = engine->counters().doorbells;
        u64 msi0 = engine->counters().interrupts;
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        const u32 rows = PAGES * nand->geometry().sectors_per_page;
        std::vector<std::thread> subs;
        for (u32 t = 0; t < threads; t++)
            subs.emplace_back([&, t] {
                std::mt19937 rng(t + 1);
                owner &o = *owners[t];
                std::vector<u32> mine;
                while (go.load()) {
                    {
                        std::unique_lock<std::mutex> lk(o.mu);
                        // Clearing go notifies nobody, so the 5 ms limit is what lets an idle
                        // submitter see it.
                        o.cv.wait_for(lk, std::chrono::milliseconds(5),
                                      [&] { return !o.free.empty() || !go.load(); });
                        // mine is empty here, so the swap takes every free superbuffer and leaves
                        // an empty list. Filling and doorbells then run without the lock.
                        mine.swap(o.free);
                    }
                    for (u32 sb : mine) {
                        fill(sb, rng() % use_dus, rng() % rows);
                        // Must follow fill(), since the engine may fetch the commands once the
                        // doorbell is written. The superbuffer number starts at bit 4, as in the
                        // ring entries.
                        writeq((u64)sb << 4 | 16ull << 40, csr + E::DOORBELL);
                        submitted++;
                    }
                    mine.clear();
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        go = false;
        for (auto &s : subs)
            s.join();
        // The submitters are joined, so submitted is final. Waiting for the reads in flight puts
        // them inside the measured time and leaves no superbuffer in use when the next run
        // rebuilds owners.
        while (completed.load() < submitted.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto t1 = std::chrono::steady_clock::now();
        double c1 = cpu_seconds();
        draining = false;
        irq_cv.notify_one();
        comp.join();
        double secs = std::chrono::duration<double>(t1 - t0).count();
        u64 n = completed.load();
        u64 model = engine->counters().cpu_ns - cpu0;
        u64 reads = engine->counters().nand_reads - reads0;
        ncxcard::nand_timing tm = nand->timing();
        u64 wakes = engine->counters().wakeups - wake0, dbs = engine->counters().doorbells - db0;
        // A NAND read keeps its die busy for the array read plus the transfer of 528 bytes. For
        // example, 100000 reads of 60 us each within one second give a parallelism of 6.
        return {n / secs, (c1 - c0) * 1e6 / n, model / 1e3 / n,
                reads * (double)(tm.read_ns + 528 * tm.transfer_ns_per_kib / 1024) / 1e9 / secs,
                wakes ? (double)dbs / wakes : 0,
                (double)n / std::max<u64>(1, engine->counters().interrupts - msi0)};
    }

    // CPU ns per register access through the card (its BAR, the register
    // file), each thread on a register of its own.
    double mmio(u32 threads, bool store)
    {
        const u64 per = 2000000;
        std::vector<std::thread> ts;
        std::atomic<u64> cpu_ns{0};
        for (u32 t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                // Plain storage of the engine's range: no handler runs.
                u8 *reg = csr + 0x3000 + 64 * t;
                // Thread CPU time taken inside the thread leaves out thread creation and waiting
                // for a processor.
                const u64 c0 = thread_cpu_ns();
                u64 s = 0;
                for (u64 i = 0; i < per; i++) {
                    if (store)
                        writeq(i, reg);
                    else
                        s += readq(reg);
                }
                // Makes the sum count as used, so the optimizer cannot drop the work that feeds
                // it.
                asm volatile("" ::"r"(s));
                cpu_ns += thread_cpu_ns() - c0;
            });
        for (auto &t : ts)
            t.join();
        return (double)cpu_ns.load() / (double)(per * threads);
    }
};
} // namespace

int main(int argc, char **argv)
{
    // Without an argument all three parts run. The MMIO part comes before power_on(), so the
    // engine is not yet started while it measures.
    std::string only = argc > 1 ? argv[1] : "";
    bench b;
    const ncxcard::nand_geometry &g = b.nand->geometry();
    printf("card NAND: %u dies, %u blocks of %u pages of %u bytes (%u sectors), row width %u\n",
           g.dies, g.blocks, g.pages_per_block, g.page_bytes(), g.sectors_per_page, b.L.row_bits);
    if (only.empty() || only == "mmio") {
        printf("MMIO through the card, CPU ns per access, each thread on its own register "
               "(target: 8 threads within 2 x one)\n");
        for (u32 t : {1u, 8u})
            printf("threads %u: store %.1f ns, load %.1f ns\n", t, b.mmio(t, true),
                   b.mmio(t, false));
    }
    b.power_on();
    if (only.empty() || only == "zero") {
        printf("4 KiB reads (8 NAND reads of one row + 8 data outs of 512 bytes), zero timing "
               "(target: engine CPU at most 2 us per read)\n");
        for (u32 t : {1u, 2u, 4u, 8u}) {
            // The median of three runs by engine CPU: the machine is shared.
            std::vector<bench::result> rs;
            for (int k = 0; k < 3; k++)
                rs.push_back(b.run(t, 32, 700, b.dus));
            std::sort(rs.begin(), rs.end(), [](const bench::result &a, const bench::result &c) {
                return a.model_us < c.model_us;
            });
            // The middle of three sorted results is the median by engine CPU. Its other figures
            // come from that same run.
            const bench::result &r = rs[1];
            printf("threads %u depth 32: %.0f reads/s, host CPU %.2f us/read, engine CPU %.2f "
                   "us/read, %.1f doorbells per engine wake-up, %.1f reads per MSI (errors %llu)\n",
                   t, r.reads_per_s, r.cpu_us, r.model_us, r.per_wake, r.per_msi,
                   (unsigned long long)b.errors.load());
        }
    }
    if (only.empty() || only == "timing") {
        ncxcard::nand_timing tm = ncxcard::nand_timing::realistic();
        // The timing stays in force for the array from here on, so the zero-timing part has to
        // come earlier.
        b.nand->set_timing(tm);
        printf("realistic timing (read %.0f us, transfer %.1f us/KiB), 1 submitter\n",
               tm.read_ns / 1e3, tm.transfer_ns_per_kib / 1e3);
        for (u32 dus : {1u, 4u, 12u, b.dus}) {
            // 16 superbuffers per DU, capped at 1000 to stay within the 10-bit number in a ring
            // entry: 12 DUs use 192, and from 63 DUs on the cap applies.
            u32 depth = std::min(1000u, 16 * dus);
            auto r = b.run(1, depth, 1000, dus);
            printf("dies %u (%u DUs), %u in flight: %.0f reads/s, achieved parallelism %.1f of %u "
                   "(host CPU %.2f us/read, engine %.2f us/read)\n",
                   8 * dus, dus, depth, r.reads_per_s, r.parallelism, 8 * dus, r.cpu_us,
                   r.model_us);
        }
    }
    b.power_off();
    return 0;
}
