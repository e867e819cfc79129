// The platform's I/O primitives with 1 and 8 threads: MMIO, DMA map and
// translation, the mutex, wake-ups, kmalloc, MSI, SCSI commands, and a toy
// end-to-end I/O path.
// Each line gives the operations per second over all threads, the wall time
// of one operation in one thread, and the host CPU (every thread of the
// process, card and interrupt threads included) per operation.
//
//   bench_platform [NAME-PREFIX...]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpu.h"
#include "plat/bus_model.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/mem.h"
#include "plat/module.h"
#include "plat/scsi.h"

namespace {
using bench_cpu::now_ns;

std::vector<std::string> filters;
bool wanted(const std::string &name)
{
    if (filters.empty())
        return true;
    for (const auto &f : filters)
        if (name.compare(0, f.size(), f) == 0)
            return true;
    return false;
}

struct figures {
    double ops_per_s;
    double wall_ns; // one operation in one thread
    double cpu_ns;  // host CPU per operation
};

// Runs body(thread, ops) in `threads` threads started together.
figures run(int threads, u64 ops, const std::function<void(int, u64)> &body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> th;
    for (int t = 0; t < threads; t++)
        th.emplace_back([&, t] {
            ready++;
            while (!go.load())
                __builtin_ia32_pause();
            body(t, ops);
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    u64 c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), w0 = now_ns(CLOCK_MONOTONIC);
    go = true;
    for (auto &x : th)
        x.join();
    u64 w1 = now_ns(CLOCK_MONOTONIC), c1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    double total = (double)threads * (double)ops;
    return {total * 1e9 / (double)(w1 - w0), (double)(w1 - w0) * threads / total,
            (double)(c1 - c0) / total};
}

void report(const std::string &name, int threads, const figures &f, const char *note = "")
{
    printf("%-34s threads %d  %12.0f op/s  %9.1f ns/op  %9.1f host-cpu-ns/op  %s\n", name.c_str(),
           threads, f.ops_per_s, f.wall_ns, f.cpu_ns, note);
    fflush(stdout);
}

// A device with one MMIO BAR and MSI.
pci_dev *add_device(plat::pci_device_model *m, u16 id)
{
    plat::pci_device_desc d;
    d.vendor = 0x1f5a;
    d.device = id;
    d.bars[0] = {0x10000, IORESOURCE_MEM, 0};
    pci_dev *dev = plat::pci_add_device(d, m);
    if (!dev) {
        fprintf(stderr, "cannot add a device\n");
        exit(1);
    }
    return dev;
}

// ---------------------------------------------------------------- MMIO
struct reg_model : plat::pci_device_model {
    std::atomic<u64> regs[0x10000 / 8];
    u64 mmio_read(int, u64 off, unsigned) override
    {
        return regs[off / 8].load(std::memory_order_relaxed);
    }
    void mmio_write(int, u64 off, u64 val, unsigned) override
    {
        regs[off / 8].store(val, std::memory_order_relaxed);
    }
};

void bench_mmio()
{
    if (!wanted("mmio"))
        return;
    auto *m = new reg_model;
    pci_dev *dev = add_device(m, 0x70);
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), 0x10000);
    for (int threads : {1, 8}) {
        // Each thread its own register line, as queues have.
        report("mmio_writeq", threads, run(threads, 4000000, [&](int t, u64 n) {
                   for (u64 i = 0; i < n; i++)
                       writeq(i, csr + 64 * t);
               }));
        report("mmio_readl", threads, run(threads, 4000000, [&](int t, u64 n) {
                   u64 s = 0;
                   for (u64 i = 0; i < n; i++)
                       s += readl(csr + 64 * t);
                   asm volatile("" ::"r"(s));
               }));
    }
    iounmap(csr);
    plat::pci_remove_device(dev);
    delete m;
}

// ---------------------------------------------------------------- DMA
void bench_dma()
{
    if (!wanted("dma"))
        return;
    reg_model m;
    pci_dev *dev = add_device(&m, 0x71);
    // What bring-up leaves behind: a large registered area and many live
    // mappings.
    const size_t big = 64u << 20;
    void *area = malloc(big);
    vmk_MA area_ma = plat::ma_register(area, big);
    const int live = 4000;
    std::vector<void *> bufs(live);
    std::vector<dma_addr_t> maps(live);
    for (int i = 0; i < live; i++) {
        bufs[i] = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
        maps[i] = dma_map_single(&dev->dev, bufs[i], PAGE_SIZE, DMA_BIDIRECTIONAL);
    }
    // Pool blocks, each registered on its own as a page pool's are.
    std::vector<void *> blocks(live);
    std::vector<vmk_MA> block_mas(live);
    for (int i = 0; i < live; i++) {
        blocks[i] = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
        block_mas[i] = plat::ma_register(blocks[i], PAGE_SIZE);
    }
    std::vector<dma_addr_t> pool_maps(live);
    for (int i = 0; i < live; i++)
        pool_maps[i] =
            dma_map_single(&dev->dev, (u8 *)area + 2048 * (size_t)i, 2048, DMA_BIDIRECTIONAL);
    for (int threads : {1, 8}) {
        report("dma_map_translate_unmap_4k", threads, run(threads, 1000000, [&](int, u64 n) {
                   void *buf = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
                   memset(buf, 1, PAGE_SIZE);
                   u64 v = 0;
                   for (u64 i = 0; i < n; i++) {
                       dma_addr_t h = dma_map_single(&dev->dev, buf, PAGE_SIZE, DMA_TO_DEVICE);
                       plat::dma_read(dev, h + 64, &v, sizeof(v));
                       dma_unmap_single(&dev->dev, h, PAGE_SIZE, DMA_TO_DEVICE);
                   }
                   free(buf);
               }),
               "(4000 live mappings, 64 MiB registered)");
        // A delayed write's data as the driver maps it: a registered 4 KiB
        // buffer (the SCSI midlayer's) mapped a sector at a time among
        // thousands of registered pool blocks, the card reading each
        // sector, then the eight unmaps.
        report("dma_map_8_sectors_read_unmap", threads,
               run(threads, 300000,
                   [&](int, u64 n) {
                       void *buf = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
                       memset(buf, 1, PAGE_SIZE);
                       vmk_MA ma = plat::ma_register(buf, PAGE_SIZE);
                       u8 sector[512];
                       for (u64 i = 0; i < n; i++) {
                           dma_addr_t h[8];
                           for (int k = 0; k < 8; k++)
                               h[k] = dma_map_single(&dev->dev, (u8 *)buf + 512 * k, 512,
                                                     DMA_TO_DEVICE);
                           for (int k = 0; k < 8; k++)
                               plat::dma_read(dev, h[k], sector, sizeof(sector));
                           for (int k = 0; k < 8; k++)
                               dma_unmap_single(&dev->dev, h[k], 512, DMA_TO_DEVICE);
                       }
                       plat::ma_unregister(ma);
                       free(buf);
                   }),
               "(one op: 8 sectors of a 4 KiB buffer, 4000 registered pool blocks)");
        // A page-pool block's registration and its drop, the table's edits
        // alone (each waits for the table's readers).
        report("ma_register_unregister_4k", threads, run(threads, 300000, [&](int, u64 n) {
                   void *buf = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
                   for (u64 i = 0; i < n; i++)
                       plat::ma_unregister(plat::ma_register(buf, PAGE_SIZE));
                   free(buf);
               }),
               "(4000 registered pool blocks)");
        // The card's side alone: 64 bytes through a live mapping.
        report("dma_card_read_64b", threads, run(threads, 2000000, [&](int t, u64 n) {
                   u8 b[64];
                   for (u64 i = 0; i < n; i++)
                       plat::dma_read(dev, maps[(t * 131 + i) % live], b, sizeof(b));
               }));
        // Likewise through mappings of pool memory (at their machine
        // addresses), as the drivers' superbuffers and queues are.
        report("dma_card_read_64b_pool", threads,
               run(threads, 2000000,
                   [&](int t, u64 n) {
                       u8 b[64];
                       for (u64 i = 0; i < n; i++)
                           plat::dma_read(dev, pool_maps[(t * 131 + i) % live], b, sizeof(b));
                   }),
               "(4000 live pool mappings)");
    }
    for (int i = 0; i < live; i++) {
        dma_unmap_single(&dev->dev, maps[i], PAGE_SIZE, DMA_BIDIRECTIONAL);
        dma_unmap_single(&dev->dev, pool_maps[i], 2048, DMA_BIDIRECTIONAL);
        free(bufs[i]);
        plat::ma_unregister(block_mas[i]);
        free(blocks[i]);
    }
    plat::ma_unregister(area_ma);
    free(area);
    plat::pci_remove_device(dev);
}

// ---------------------------------------------------------------- mutex
void bench_mutex()
{
    if (!wanted("mutex"))
        return;
    for (int threads : {1, 8}) {
        static struct mutex pm;
        mutex_init(&pm);
        static std::mutex sm;
        static u64 counter;
        const u64 ops = threads == 1 ? 4000000 : 300000;
        figures p = run(threads, ops, [&](int, u64 n) {
            for (u64 i = 0; i < n; i++) {
                mutex_lock(&pm);
                counter++;
                mutex_unlock(&pm);
            }
        });
        figures s = run(threads, ops, [&](int, u64 n) {
            for (u64 i = 0; i < n; i++) {
                sm.lock();
                counter++;
                sm.unlock();
            }
        });
        char note[64];
        snprintf(note, sizeof(note), "(%.2fx std::mutex)", p.wall_ns / s.wall_ns);
        report("mutex_lock_unlock", threads, p, note);
        report("std_mutex_lock_unlock", threads, s);
    }
}

// ---------------------------------------------------------------- wake-up
// Two kernel threads hand a token back and forth through wait queues
// (wait_event / wake_up), each sleeping until the other wakes it: the cost
// of one crossing between threads, both sides' CPU included. With a gap,
// each side works that long (a busy loop) before it hands the token on, as a
// thread that takes a request, serves it and answers does: the crossing's
// latency and CPU are given with the gap's work taken out.
struct pingpong {
    wait_queue_head_t wq[2];
    std::atomic<u64> turn{0}; // even: thread 0's, odd: thread 1's
    u64 rounds = 0;
    u64 gap_ns = 0;
    bool timed = false; // waits with a time-out (one that never expires)
    std::atomic<int> done{0};
};

int pingpong_fn(int side, pingpong *p)
{
    for (u64 i = 0; i < p->rounds; i++) {
        const u64 mine = 2 * i + (u64)side;
        if (p->timed)
            while (!wait_event_timeout(p->wq[side], p->turn.load() == mine, 60 * HZ)) {
            }
        else
            wait_event(p->wq[side], p->turn.load() == mine);
        if (p->gap_ns) {
            const u64 end = now_ns(CLOCK_MONOTONIC) + p->gap_ns;
            while (now_ns(CLOCK_MONOTONIC) < end)
                __builtin_ia32_pause();
        }
        p->turn.store(mine + 1);
        wake_up(&p->wq[1 - side]);
    }
    p->done++;
    return 0;
}
int pingpong_0(void *a) { return pingpong_fn(0, (pingpong *)a); }
int pingpong_1(void *a) { return pingpong_fn(1, (pingpong *)a); }

void bench_wake()
{
    if (!wanted("wake"))
        return;
    for (u64 gap_ns : {0ull, 2000ull, 20000ull}) {
        pingpong p;
        init_waitqueue_head(&p.wq[0]);
        init_waitqueue_head(&p.wq[1]);
        p.rounds = gap_ns ? 20000 : 100000;
        p.gap_ns = gap_ns;
        u64 c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), w0 = now_ns(CLOCK_MONOTONIC);
        task_struct *a = kthread_run(pingpong_0, &p, "pingpong_0");
        task_struct *b = kthread_run(pingpong_1, &p, "pingpong_1");
        while (p.done.load() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        u64 w1 = now_ns(CLOCK_MONOTONIC), c1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        kthread_stop(a);
        kthread_stop(b);
        const double n = 2.0 * (double)p.rounds;
        const double wall = (double)(w1 - w0) / n - (double)gap_ns;
        const double cpu = (double)(c1 - c0) / n - (double)gap_ns;
        char name[64];
        if (gap_ns)
            snprintf(name, sizeof(name), "wait_event_wake_up_gap_%lluus",
                     (unsigned long long)gap_ns / 1000);
        else
            snprintf(name, sizeof(name), "wait_event_wake_up_crossing");
        report(name, 2, {n * 1e9 / (double)(w1 - w0), wall, cpu});
    }
}

// The crossing again with timed waits (as the drivers' completion thread
// and the card's engine sleep), from 1 and 4 pairs of threads at once: the
// cost of a timed sleep's bookkeeping with the clock, and whether the pairs
// meet there.
void bench_wake_timed()
{
    if (!wanted("wake")) return;
    for (int pairs : {1, 4}) {
        std::vector<pingpong> p(pairs);
        std::vector<task_struct *> t;
        u64 c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), w0 = now_ns(CLOCK_MONOTONIC);
        for (auto &q : p) {
            init_waitqueue_head(&q.wq[0]);
            init_waitqueue_head(&q.wq[1]);
            q.rounds = 50000;
            q.timed = true;
            t.push_back(kthread_run(pingpong_0, &q, "tpingpong_0"));
            t.push_back(kthread_run(pingpong_1, &q, "tpingpong_1"));
        }
        for (auto &q : p)
            while (q.done.load() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        u64 w1 = now_ns(CLOCK_MONOTONIC), c1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        for (task_struct *k : t)
            kthread_stop(k);
        const double n = 2.0 * (double)p[0].rounds * pairs;
        report("wait_event_timeout_crossing", 2 * pairs,
               {n * 1e9 / (double)(w1 - w0), (double)(w1 - w0) / n * pairs, (double)(c1 - c0) / n});
    }
}

// The same crossing through completions (complete / wait_for_completion),
// as a submitter waits for its command: the completer wakes a sleeping
// waiter, which then takes the completion's lock to see it done.
struct completion_pingpong {
    completion c[2];
    u64 rounds = 0;
    std::atomic<int> done{0};
};

int completion_pingpong_fn(int side, completion_pingpong *p)
{
    for (u64 i = 0; i < p->rounds; i++) {
        if (side == 1 || i > 0)
            wait_for_completion(&p->c[side]);
        complete(&p->c[1 - side]);
    }
    p->done++;
    return 0;
}
int completion_pingpong_0(void *a) { return completion_pingpong_fn(0, (completion_pingpong *)a); }
int completion_pingpong_1(void *a) { return completion_pingpong_fn(1, (completion_pingpong *)a); }

void bench_completion()
{
    if (!wanted("wake") && !wanted("completion"))
        return;
    completion_pingpong p;
    init_completion(&p.c[0]);
    init_completion(&p.c[1]);
    p.rounds = 100000;
    u64 c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), w0 = now_ns(CLOCK_MONOTONIC);
    task_struct *a = kthread_run(completion_pingpong_0, &p, "cpingpong_0");
    task_struct *b = kthread_run(completion_pingpong_1, &p, "cpingpong_1");
    while (p.done.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    u64 w1 = now_ns(CLOCK_MONOTONIC), c1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    kthread_stop(a);
    kthread_stop(b);
    const double n = 2.0 * (double)p.rounds;
    report("completion_crossing", 2,
           {n * 1e9 / (double)(w1 - w0), (double)(w1 - w0) / n, (double)(c1 - c0) / n});
}

// ---------------------------------------------------------------- SCSI
// A 4 KiB READ (10) down a path of an adapter that answers at once: each
// submitter completes its own command after the callback returned, as a
// driver's completion would, so the figure is the midlayer's own work
// (lookup, access check, buffer mapping, records, counts) and how it
// scales with submitters, without wake-ups.
thread_local vmk_ScsiCommand *scsi_taken = nullptr;

struct scsi_bench_adapter {
    static VMK_ReturnStatus command(void *, vmk_ScsiCommand *cmd, void *)
    {
        scsi_taken = cmd;
        cmd->status = {VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD};
        cmd->bytesXferred = vmk_SgGetDataLen(cmd->sgArray);
        return VMK_OK;
    }
    static VMK_ReturnStatus discover(void *, u32, int, int, int, void **dev)
    {
        *dev = nullptr;
        return VMK_OK;
    }
};

void scsi_done_noop(plat::scsi_request *) {}

void bench_scsi()
{
    if (!wanted("scsi"))
        return;
    vmk_ScsiAdapter *ad = nullptr;
    if (vmk_ScsiAllocateAdapter(&ad) != VMK_OK)
        return;
    vmk_NameFormat(&ad->name, "vmhba-bench");
    ad->command = scsi_bench_adapter::command;
    ad->discover = scsi_bench_adapter::discover;
    ad->channels = 1;
    ad->maxLUNs = 1;
    ad->maxCmdLen = 16;
    if (vmk_ScsiRegisterAdapter(ad) != VMK_OK ||
        vmk_ScsiScanAndClaimPaths(&ad->name, 0, 0, 0) != VMK_OK) {
        fprintf(stderr, "cannot register the SCSI adapter\n");
        exit(1);
    }
    for (int threads : {1, 8}) {
        const u64 ops = threads == 1 ? 300000 : 60000;
        figures f = run(threads, ops, [&](int, u64 n) {
            void *buf = aligned_alloc(4096, 4096);
            const u8 cdb[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
            plat::scsi_request rq;
            for (u64 i = 0; i < n; i++) {
                plat::scsi_request_init(&rq, 0, cdb, sizeof(cdb), buf, 4096, true);
                rq.done = scsi_done_noop;
                scsi_taken = nullptr;
                if (plat::scsi_submit("vmhba-bench", &rq) == 0 && scsi_taken)
                    scsi_taken->done(scsi_taken);
            }
            free(buf);
        });
        report("scsi_submit_complete_4k", threads, f);
    }
    vmk_ScsiRemovePath(ad, 0, 0, 0);
    vmk_ScsiUnregisterAdapter(ad);
    vmk_ScsiFreeAdapter(ad);
}

// ---------------------------------------------------------------- kmalloc
int bench_heap_max = 1 << 30;
plat_module *bench_mod;
const plat_module_param bench_params[] = {
    {"heap_max", PLAT_PARAM_INT, &bench_heap_max, "heap limit", nullptr}};

void bench_kmalloc()
{
    if (!wanted("kmalloc"))
        return;
    static plat_module_desc desc = {};
    desc.name = "bench_heap";
    desc.params = bench_params;
    desc.nparams = 1;
    desc.self = &bench_mod;
    std::string why;
    if (plat::module_insert_builtin(&desc, {}, &why) != 0) {
        fprintf(stderr, "%s\n", why.c_str());
        return;
    }
    for (int threads : {1, 8})
        report("kmalloc_kfree_64b", threads, run(threads, 4000000, [&](int, u64 n) {
                   plat::module_scope scope(bench_mod);
                   for (u64 i = 0; i < n; i++) {
                       void *p = kmalloc(64, GFP_KERNEL);
                       asm volatile("" ::"r"(p));
                       kfree(p);
                   }
               }),
               "(module heap)");
    plat::module_remove("bench_heap", &why);
}

// ---------------------------------------------------------------- MSI
std::atomic<u64> msi_runs{0};
irqreturn_t count_handler(int, void *)
{
    msi_runs.fetch_add(1, std::memory_order_release);
    return IRQ_HANDLED;
}

void bench_msi()
{
    if (!wanted("msi"))
        return;
    reg_model m;
    pci_dev *dev = add_device(&m, 0x72);
    pci_enable_msi(dev);
    request_irq(dev->irq, count_handler, 0, "bench", &m);
    // Raise, then wait for the handler's run: the latency of one interrupt.
    report("msi_raise_to_handler", 1, run(1, 200000, [&](int, u64 n) {
               for (u64 i = 0; i < n; i++) {
                   u64 before = msi_runs.load(std::memory_order_acquire);
                   plat::pci_raise_msi(dev);
                   while (msi_runs.load(std::memory_order_acquire) == before)
                       __builtin_ia32_pause();
               }
           }));
    for (int threads : {1, 8}) {
        u64 r0 = msi_runs.load();
        figures f = run(threads, 1000000, [&](int, u64 n) {
            for (u64 i = 0; i < n; i++)
                plat::pci_raise_msi(dev);
        });
        char note[64];
        snprintf(note, sizeof(note), "(%.4f handler runs per raise)",
                 (double)(msi_runs.load() - r0) / (1000000.0 * threads));
        report("msi_raise_coalesced", threads, f, note);
    }
    free_irq(dev->irq, &m);
    pci_disable_msi(dev);
    plat::pci_remove_device(dev);
}

// ---------------------------------------------------------------- end to end
// A toy card: a doorbell per queue carries the bus address of a 4 KiB
// buffer; card threads read the buffer by DMA, write a completion entry into
// the host's completion ring by DMA, and raise the MSI once per batch. The
// handler reaps the rings and wakes the submitters, once per run each.
constexpr unsigned ring = 256;
constexpr unsigned depth = 64;
constexpr unsigned max_queues = 8;
constexpr size_t io_len = 4096;

struct toy_card : plat::pci_device_model {
    pci_dev *dev = nullptr;
    unsigned ncard = 1;
    struct alignas(64) queue {
        u64 cmds[ring];
        std::atomic<u32> tail{0};
        alignas(64) std::atomic<u32> head{0};
        u64 cq_bus = 0;
        u32 cq_pos = 0;
    } q[max_queues];
    struct alignas(64) engine {
        std::atomic<u32> bell{0};
        std::atomic<bool> sleeping{false};
    } eng[max_queues];
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    u64 mmio_read(int, u64, unsigned) override { return 0; }
    void mmio_write(int, u64 off, u64 val, unsigned) override
    {
        unsigned i = (unsigned)(off / 8) % max_queues;
        queue &qq = q[i];
        u32 t = qq.tail.load(std::memory_order_relaxed);
        qq.cmds[t % ring] = val;
        qq.tail.store(t + 1, std::memory_order_seq_cst);
        engine &e = eng[i % ncard];
        if (e.sleeping.load(std::memory_order_seq_cst) && e.sleeping.exchange(false)) {
            e.bell.fetch_add(1, std::memory_order_seq_cst);
            e.bell.notify_one();
        }
    }
    void bus_detaching(pci_dev *) override
    {
        stop = true;
        for (unsigned c = 0; c < ncard; c++) {
            eng[c].bell.fetch_add(1);
            eng[c].bell.notify_one();
        }
        for (auto &t : threads)
            t.join();
        threads.clear();
    }
    void start(unsigned queues)
    {
        for (unsigned c = 0; c < ncard; c++)
            threads.emplace_back([this, c, queues] { card_thread(c, queues); });
    }
    void card_thread(unsigned c, unsigned queues)
    {
        std::vector<u8> buf(io_len);
        unsigned idle = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            bool did = false;
            for (unsigned i = c; i < queues; i += ncard) {
                queue &qq = q[i];
                u32 h = qq.head.load(std::memory_order_relaxed);
                u32 t = qq.tail.load(std::memory_order_acquire);
                for (; h != t; h++) {
                    plat::dma_read(dev, qq.cmds[h % ring], buf.data(), io_len);
                    u64 seq = ++qq.cq_pos;
                    plat::dma_write(dev, qq.cq_bus + (seq - 1) % ring * 8, &seq, 8);
                    did = true;
                }
                qq.head.store(h, std::memory_order_release);
            }
            if (did) {
                plat::pci_raise_msi(dev);
                idle = 0;
                continue;
            }
            // Poll a little while before sleeping, as the platform's
            // interrupt threads do.
            if (++idle < 2000) {
                __builtin_ia32_pause();
                continue;
            }
            engine &e = eng[c];
            u32 b = e.bell.load(std::memory_order_seq_cst);
            e.sleeping.store(true, std::memory_order_seq_cst);
            bool work = false;
            for (unsigned i = c; i < queues; i += ncard)
                work |= q[i].head.load() != q[i].tail.load(std::memory_order_seq_cst);
            if (!work && !stop.load())
                e.bell.wait(b);
            e.sleeping.store(false, std::memory_order_relaxed);
            idle = 0;
        }
    }
};

struct host_queue {
    u64 *cq = nullptr;
    dma_addr_t cq_bus = 0;
    u64 cq_head = 0; // the handler's
    alignas(64) std::atomic<u64> completed{0};
    std::atomic<bool> waiting{false};
    std::atomic<u64> wake_at{0}; // the count of completions the waiter needs
    wait_queue_head_t wq;
};
host_queue hq[max_queues];
unsigned host_queues;

irqreturn_t toy_handler(int, void *)
{
    for (unsigned i = 0; i < host_queues; i++) {
        host_queue &h = hq[i];
        u64 n = 0;
        while (__atomic_load_n(&h.cq[h.cq_head % ring], __ATOMIC_ACQUIRE) == h.cq_head + 1) {
            h.cq_head++;
            n++;
        }
        if (!n)
            continue;
        h.completed.fetch_add(n, std::memory_order_seq_cst);
        if (h.waiting.load(std::memory_order_seq_cst) &&
            h.completed.load(std::memory_order_relaxed) >= h.wake_at.load() &&
            h.waiting.exchange(false))
            wake_up(&h.wq);
    }
    return IRQ_HANDLED;
}

void bench_e2e()
{
    if (!wanted("e2e"))
        return;
    for (int threads : {1, 8}) {
        auto *card = new toy_card;
        card->ncard = threads == 1 ? 1 : 2;
        pci_dev *dev = add_device(card, 0x73);
        card->dev = dev;
        pci_enable_msi(dev);
        host_queues = threads;
        for (int i = 0; i < threads; i++) {
            host_queue &h = hq[i];
            h.cq = (u64 *)dma_alloc_coherent(&dev->dev, ring * 8, &h.cq_bus, GFP_KERNEL);
            h.cq_head = 0;
            h.completed = 0;
            init_waitqueue_head(&h.wq);
            card->q[i].cq_bus = h.cq_bus;
        }
        request_irq(dev->irq, toy_handler, 0, "toy", card);
        card->start(threads);
        auto *csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), 0x1000);
        const u64 ops = threads == 1 ? 2000000 : 500000;
        figures f = run(threads, ops, [&](int t, u64 n) {
            host_queue &h = hq[t];
            std::vector<void *> bufs(depth);
            std::vector<dma_addr_t> bus(depth);
            for (auto &b : bufs) {
                b = aligned_alloc(PAGE_SIZE, io_len);
                memset(b, t, io_len);
            }
            u64 submitted = 0, reaped = 0;
            while (reaped < n) {
                for (; submitted - reaped < depth && submitted < n; submitted++) {
                    unsigned s = submitted % depth;
                    bus[s] = dma_map_single(&dev->dev, bufs[s], io_len, DMA_TO_DEVICE);
                    writeq(bus[s], csr + 8 * t);
                }
                u64 c = h.completed.load(std::memory_order_acquire);
                if (c == reaped) {
                    // Sleep until half the queue is done: one wake-up for many
                    // completions.
                    u64 want = reaped + std::max<u64>(1, (submitted - reaped) / 2);
                    h.wake_at.store(want, std::memory_order_seq_cst);
                    h.waiting.store(true, std::memory_order_seq_cst);
                    wait_event(h.wq, h.completed.load(std::memory_order_seq_cst) >= want);
                    h.waiting.store(false, std::memory_order_relaxed);
                    c = h.completed.load(std::memory_order_acquire);
                }
                for (; reaped < c; reaped++)
                    dma_unmap_single(&dev->dev, bus[reaped % depth], io_len, DMA_TO_DEVICE);
            }
            for (auto b : bufs)
                free(b);
        });
        char note[96];
        auto st = plat::irq_get_stats(dev->irq);
        snprintf(note, sizeof(note), "(%u card threads, depth %u, %zu bytes; %.1f I/O per interrupt)",
                 card->ncard, depth, io_len, (double)threads * ops / (double)(st.runs ? st.runs : 1));
        report("e2e_map_doorbell_dma_irq_wake", threads, f, note);
        iounmap(csr);
        free_irq(dev->irq, card);
        for (int i = 0; i < threads; i++)
            dma_free_coherent(&dev->dev, ring * 8, hq[i].cq, hq[i].cq_bus);
        pci_disable_msi(dev);
        plat::pci_remove_device(dev); // stops the card threads
        delete card;
    }
}
} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        filters.push_back(argv[i]);
    bench_mmio();
    bench_dma();
    bench_mutex();
    bench_wake();
    bench_wake_timed();
    bench_completion();
    bench_kmalloc();
    bench_msi();
    bench_scsi();
    bench_e2e();
    return 0;
}
