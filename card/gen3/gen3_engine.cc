#include "card/gen3_engine.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gen3_engine_impl.h"
#include "plat/bus_model.h"
#include "plat/log.h"

// The driver's constant microcode tables: instruction words decode through
// the same remap images the driver loads.
#include "hwdef/mc_tables.h"

namespace ncxcard
{
using E = gen3_engine;
using impl = gen3_engine::impl;

namespace
{
u64 clock_ns(clockid_t id)
{
    timespec ts;
    if (clock_gettime(id, &ts)) return 0;
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

const char *const model_error_text[] = {
    "unknown opcode",
    "command count beyond its group",
    "SRAM range beyond the controller SRAM",
    "slice not on this card",
    "DMA outside a live mapping",
    "DW commit without a DW start on the column",
    "data in beyond the open write's SRAM block",
    "instruction word decodes to no NAND operation",
    "row beyond the die or not aligned to the operation",
    "DW start on a column with an open write",
    "malformed command",
    "alternate-set command naming no subchannel or channel",
};
static_assert(sizeof(model_error_text) / sizeof(model_error_text[0]) == impl::ME_KINDS);
} // namespace

// ---- set-up

std::unique_ptr<gen3_engine> gen3_engine::create(pci_card &card, regfile &regs, gen3_sram &sram,
                                                 nand_array &nand, const gen3_engine_layout &layout,
                                                 std::string *why)
{
    auto fail = [&](const char *m) {
        if (why) *why = m;
        return std::unique_ptr<gen3_engine>();
    };
    const gen3_engine_layout &L = layout;
    const nand_geometry &g = nand.geometry();
    if (L.slices.empty() || L.slices.size() > 16) return fail("1 to 16 compact slices");
    if (L.channels < 1 || L.channels > 4 || L.subchannels < 1 || L.subchannels > 4 || L.dies < 1)
        return fail("channels and subchannels 1 to 4, dies at least 1");
    if (L.card_slices > sram.slices() || L.channels > sram.channels())
        return fail("the SRAM has fewer areas than the layout");
    for (const gen3_engine_slice &s : L.slices)
        if (s.card_slice >= L.card_slices || s.controller > 1)
            return fail("a compact slice outside the card");
    if (g.dies != L.geometry.dies || g.blocks != L.geometry.blocks ||
        g.pages_per_block != L.geometry.pages_per_block ||
        g.sectors_per_page != L.geometry.sectors_per_page || g.planes != L.geometry.planes)
        return fail("the layout's geometry is not the array's");
    if (g.sectors_per_page < 1 || g.sectors_per_page > impl::BLOCK_SECTORS)
        return fail("a page must fit a write-SRAM block (30 sectors)");
    if ((u64)L.card_slices * L.channels * L.subchannels * L.dies > g.dies)
        return fail("the array has fewer dies than the layout addresses");
    if (L.row_bits < 3 || L.row_bits > 31) return fail("row width 3 to 31");
    u64 rows_per_die = (u64)g.blocks * g.pages_per_block * g.sectors_per_page;
    if (rows_per_die == 0 || rows_per_die * L.dies > (1ull << (L.row_bits - 2)))
        return fail("the row width does not cover the dies");
    if (L.threads < 1 || L.threads > 16) return fail("1 to 16 threads");

    std::unique_ptr<gen3_engine> e(new gen3_engine());
    e->p_ = std::make_unique<impl>(card, regs, sram, nand, layout);
    e->p_->keep_open_writes();
    e->p_->install();
    return e;
}

impl::impl(pci_card &c, regfile &r, gen3_sram &s, nand_array &n, const gen3_engine_layout &l)
    : card(c), regs(r), sram(s), nand(n), L(l)
{
    const nand_geometry &g = nand.geometry();
    spp = g.sectors_per_page;
    page_bytes = g.page_bytes();
    rows_per_block = spp * g.pages_per_block;
    rows_per_die = rows_per_block * g.blocks;
    row_shift = L.row_bits - 2;
    dw_mem.resize((size_t)L.card_slices * L.channels * L.subchannels * L.dies);
    dw = dw_mem.data();
    alts.resize(dw_mem.size());
    for (auto &t : decode)
        memset(t, -1, sizeof(t));
    for (int s = 0; s < IMEM_UCODE_SLOTS; s++) {
        if (ncx_hw::mc_slot_is_remap(s) || s + 1 >= IMEM_UCODE_SLOTS) continue;
        const u8 *remap = ncx_hw::mc_imem_images[s + 1];
        for (s32 k = 0; k < ncx_hw::mc_count(remap); k++) {
            const u8 *e = remap + UCODE_HDR_LEN + 8 * k;
            u32 off = ncx_hw::mc_le32(e + 4), instr = ncx_hw::mc_le32(e);
            if (off < 256 && instr < 128) decode[s][off] = (s8)instr;
        }
    }
    for (size_t i = 0; i < POOL_JOBS; i++) {
        all_jobs.push_back(std::make_unique<job>());
        free_jobs.push_back(all_jobs.back().get());
    }
    dbq.resize(DBQ_SIZE);
    init_waitqueue_head(&tm_wq);
    init_waitqueue_head(&space_wq);
    init_waitqueue_head(&turn_wq);
    for (auto &w : ex_wq)
        init_waitqueue_head(&w);
}

impl::~impl() = default;

void impl::install()
{
    regs.on(INTR_REARM, 8, nullptr, [this](u64, u64 v, unsigned sz) { rearm_written(v, sz); });
    regs.on(RING_BASE, 8, nullptr, [this](u64, u64 v, unsigned sz) { ring_base_written(v, sz); });
    regs.on(ERRQ_BASE, 8, nullptr, [this](u64, u64 v, unsigned sz) { errq_base_written(v, sz); });
    regs.on(RING_HEAD, 8, nullptr, [this](u64, u64 v, unsigned sz) { ring_head_written(v, sz); });
    regs.on(ERRQ_HEAD, 8, nullptr, [this](u64, u64 v, unsigned sz) { errq_head_written(v, sz); });
    regs.on(ERRQ_TAIL, 8, nullptr, [this](u64, u64 v, unsigned sz) { errq_tail_written(v, sz); });
    regs.on(
        DOORBELL, 8,
        [this](u64, unsigned) { return last_doorbell.load(std::memory_order_relaxed); },
        [this](u64, u64 v, unsigned sz) { doorbell_written(v, sz); });
    regs.on(GROUP_BASE, 8ull * (SUPERBUFFERS / 16), nullptr,
            [this](u64 off, u64 v, unsigned sz) { group_base_written(off, v, sz); });
}

void impl::group_base_written(u64 off, u64 v, unsigned sz)
{
    regs.poke(off, v, sz);
    u64 g = (off - GROUP_BASE) / 8;
    if ((off - GROUP_BASE) % 8 == 0 && sz == 8)
        group_base[g].store(v, std::memory_order_relaxed);
    else
        group_base[g].store(regs.peek(GROUP_BASE + 8 * g, 8), std::memory_order_relaxed);
}

void impl::uninstall()
{
    for (u64 off : {INTR_REARM, RING_BASE, ERRQ_BASE, RING_HEAD, ERRQ_HEAD, ERRQ_TAIL, DOORBELL})
        regs.on(off, 8, nullptr, nullptr);
    regs.on(GROUP_BASE, 8ull * (SUPERBUFFERS / 16), nullptr, nullptr);
}

gen3_engine::~gen3_engine()
{
    if (!p_) return;
    stop();
    p_->uninstall();
}

bool gen3_engine::running() const
{
    return p_->running.load();
}
bool gen3_engine::cut() const
{
    return p_->cut.load();
}

void gen3_engine::lose_interrupts(u32 n)
{
    p_->lose_msis.store(n);
}

void gen3_engine::after_doorbell(std::function<void(u64)> fn)
{
    std::lock_guard<std::mutex> g(p_->hook_mu);
    p_->db_hooked.store(fn != nullptr);
    p_->after_db = std::move(fn);
}

void gen3_engine::post_raw(const std::vector<std::array<u32, 8>> &errors, u32 ring_entry)
{
    impl *p = p_.get();
    bool ok = true;
    {
        std::unique_lock<std::mutex> lk(p->ring_mu);
        for (const auto &w : errors) {
            impl::eqe q;
            memcpy(q.w, w.data(), sizeof(q.w));
            if (!(ok = p->post_errq(lk, q))) break;
        }
        if (ok) ok = p->post_ring(lk, ring_entry & ~1u);
        p->publish_tails();
    }
    if (ok) p->signal();
}

gen3_engine_counters gen3_engine::counters() const
{
    gen3_engine_counters c;
    auto v = [&](int k) { return p_->ctr[k].load(std::memory_order_relaxed); };
    c.doorbells = p_->rung.load(std::memory_order_relaxed);
    c.doorbells_dropped = v(impl::C_DROPPED);
    c.superbuffers = v(impl::C_SUPERBUFFERS);
    c.early_reports = v(impl::C_EARLY);
    c.hung = v(impl::C_HUNG);
    c.nand_reads = v(impl::C_READS);
    c.programs = v(impl::C_PROGRAMS);
    c.erases = v(impl::C_ERASES);
    c.dw_starts = v(impl::C_DW_STARTS);
    c.dw_commits = v(impl::C_DW_COMMITS);
    c.data_in = v(impl::C_DATA_IN);
    c.data_out = v(impl::C_DATA_OUT);
    c.sram_copies = v(impl::C_COPIES);
    c.immediates = v(impl::C_IMMEDIATES);
    c.tags = v(impl::C_TAGS);
    c.nops = v(impl::C_NOPS);
    c.alt_sets = v(impl::C_ALT_SETS);
    c.alt_used = v(impl::C_ALT_USED);
    c.skipped = v(impl::C_SKIPPED);
    c.errors_posted = v(impl::C_ERRORS);
    c.model_errors = v(impl::C_MODEL_ERRORS);
    c.interrupts = v(impl::C_INTERRUPTS);
    c.interrupts_lost = v(impl::C_INTERRUPTS_LOST);
    c.ring_stalls = v(impl::C_RING_STALLS);
    c.errq_stalls = v(impl::C_ERRQ_STALLS);
    c.cpu_ns = p_->cpu_ns();
    c.wakeups = v(impl::C_WAKEUPS);
    c.parity_bad = v(impl::C_PARITY_BAD);
    return c;
}

// ---- life cycle

int gen3_engine::start()
{
    impl &p = *p_;
    std::lock_guard<std::mutex> life(p.life_mu);
    if (p.running.load()) return -EBUSY;
    p.power_on_reset();
    p.stopping.store(false);
    p.running.store(true);
    for (u32 i = 0; i < p.L.threads; i++) {
        p.ex_args[i] = {&p, i};
        task_struct *t = kthread_run(impl::executor_fn, &p.ex_args[i], "ncx_sbx%u", i);
        if (IS_ERR(t)) {
            p.halt_threads();
            p.running.store(false);
            return (int)(long)t;
        }
        p.threads.push_back(t);
    }
    task_struct *t = kthread_run(impl::timer_fn, &p, "ncx_sbt");
    if (IS_ERR(t)) {
        p.halt_threads();
        p.running.store(false);
        return (int)(long)t;
    }
    p.threads.push_back(t);
    return 0;
}

void gen3_engine::stop()
{
    impl &p = *p_;
    std::lock_guard<std::mutex> life(p.life_mu);
    if (!p.running.load()) return;
    p.halt_threads();
    p.running.store(false);
}

void gen3_engine::cut_now()
{
    p_->cut_card();
}

u64 gen3_engine::hold_up()
{
    return p_->hold_up();
}

void gen3_engine::power_off(bool cut)
{
    if (cut) p_->cut_card();
    stop();
    // An orderly power-off forgets the open writes, as the power-on would:
    // only a cut's (or a kill's) are the hold-up's to finish.
    if (!cut) p_->dw_epoch().fetch_add(1);
}

size_t gen3_engine::kept_bytes(const gen3_engine_layout &l)
{
    return sizeof(impl::kept_head) +
           sizeof(impl::dw_state) * l.card_slices * l.channels * l.subchannels * l.dies;
}

// The open writes go into the SRAM's kept state. Those a killed process
// left there are programmed first, from the SRAM as it stood, as the hold-up
// would have done at a cut.
void impl::keep_open_writes()
{
    std::span<u8> st = sram.kept_state();
    const size_t n = dw_mem.size();
    if (st.size() < sizeof(kept_head) + n * sizeof(dw_state)) return;
    kept_head *h = reinterpret_cast<kept_head *>(st.data());
    dw_state *t = reinterpret_cast<dw_state *>(st.data() + sizeof(kept_head));
    const bool ours = h->magic == KEPT_MAGIC && h->entries == n && h->page_bytes == page_bytes &&
                      h->spp == spp;
    dw = t;
    dw_epoch_p = &h->epoch;
    u32 done = 0;
    if (ours) {
        done = finish_kept(h);
    } else {
        h->magic = 0;
        for (size_t i = 0; i < n; i++)
            t[i] = {};
        h->entries = (u32)n;
        h->page_bytes = page_bytes;
        h->spp = spp;
        h->epoch.store(1);
        h->magic = KEPT_MAGIC;
    }
    h->epoch.fetch_add(1);
    if (done)
        printk(KERN_NOTICE "gen3 engine: %u pages of open writes programmed from the SRAM kept "
                           "when the card last stopped without its power-off\n",
               done);
}

u32 impl::finish_kept(kept_head *h)
{
    const u64 epoch = h->epoch.load();
    const u32 ppb = rows_per_block / spp;
    std::vector<u8> buf(page_bytes);
    u32 done = 0;
    for (u32 a = 0; a < L.card_slices * L.channels; a++) {
        const u32 slice = a / L.channels, ch = a % L.channels;
        const u8 *area = sram.at(slice, ch).data();
        for (u32 sub = 0; sub < L.subchannels; sub++)
            for (u32 d = 0; d < L.dies; d++) {
                dw_state &w = dw[((a * L.subchannels) + sub) * L.dies + d];
                if (!epoch || w.epoch != epoch) continue;
                // The file is the image's: only what a DW start can open.
                const u32 rid = w.row % rows_per_die;
                const u32 die = L.die_index(slice, ch, sub, d), block = rid / rows_per_block;
                if (w.row / rows_per_die != d || rid % spp || (w.planes != 1 && w.planes != 2) ||
                    w.sector + (w.planes - 1) * BLOCK_SECTORS + spp > SRAM_SECTORS ||
                    (w.planes == 2 && block % 2)) {
                    w.epoch = 0;
                    continue;
                }
                // A plane whose program landed before the kill keeps it.
                for (u32 p = 0; p < w.planes; p++) {
                    if (!nand.page_erased(die, block + p, (rid / spp) % ppb)) continue;
                    memcpy(buf.data(), area + (size_t)(w.sector + p * BLOCK_SECTORS) * SECTOR,
                           page_bytes);
                    const u64 xfer = nand.transfer(die, page_bytes, plat::clock_now_ns());
                    nand.program(die, block + p, 1, (rid / spp) % ppb, buf, xfer);
                    count(C_PROGRAMS);
                    done++;
                }
                // Closed once programmed, as a commit is: a kill during this
                // finishing leaves the write to the next power-on.
                w.epoch = 0;
            }
    }
    return done;
}

void impl::cut_card()
{
    {
        std::lock_guard<std::mutex> g(ring_mu);
        cut.store(true);
    }
    wake_up(&space_wq);
}

void impl::halt_threads()
{
    stopping.store(true);
    wake_up(&space_wq);
    for (task_struct *t : threads)
        kthread_stop(t);
    threads.clear();
    // What was not posted goes with the power.
    std::lock_guard<std::mutex> g1(db_mu);
    db_head = db_tail = 0;
    idle_mask = busy = 0;
    std::lock_guard<std::mutex> g2(tm_mu);
    // A job waits for one report at a time: its final is armed only once
    // its early one is posted.
    for (const tev &e : heap)
        put_job(e.j);
    heap.clear();
    std::lock_guard<std::mutex> g3(post_mu);
    for (const ev &e : ready)
        put_job(e.j);
    ready.clear();
    posting = false;
}

void impl::power_on_reset()
{
    for (u64 off : {FW_CONTROL, INTR_REARM, RING_BASE, ERRQ_BASE, DOORBELL, POWER_CREDIT})
        regs.poke(off, 0, 8);
    // Its own queue registers only: 0x300 is the controller's frequency.
    for (u64 off = RING_HEAD; off <= ERRQ_TAIL; off += 8)
        regs.poke(off, 0, 8);
    for (u32 g = 0; g < SUPERBUFFERS / 16; g++) {
        regs.poke(GROUP_BASE + 8 * g, 0, 8);
        group_base[g].store(0);
    }
    last_doorbell.store(0);
    // No executor runs: every turn handed out was passed on.
    for (u32 a = 0; a < AREAS; a++) {
        area_next[a] = 0;
        area_turn[a].store(0);
    }
    std::lock_guard<std::mutex> g(ring_mu);
    ring_base = errq_base = 0;
    ring_tail = ring_unconsumed = ring_last_head = 0;
    ring_phase = 1;
    errq_tail = errq_unconsumed = errq_last_head = 0;
    armed = missed = false;
    dw_epoch().fetch_add(1);
    alt_epoch.fetch_add(1);
    // The SRAM is cleared with the power: no fold is pending.
    for (par_shadow &sh : shadows) {
        sh.live = false;
        sh.cells.clear();
    }
    std::fill(folded.begin(), folded.end(), 0);
    cut.store(false);
}

// ---- registers

void impl::rearm_written(u64 v, unsigned sz)
{
    regs.poke(INTR_REARM, v, sz);
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(ring_mu);
        if (v != 1) {
            armed = false;
        } else if (missed && !cut.load() && (ring_unconsumed || errq_unconsumed)) {
            // Entries came while it was off and wait still: tell the host
            // at once.
            missed = false;
            raise = true;
        } else {
            // What came while it was off the host has taken in the same
            // pass: an interrupt now would only wake it for nothing.
            missed = false;
            armed = true;
        }
    }
    if (raise) send_msi();
}

void impl::ring_base_written(u64 v, unsigned sz)
{
    regs.poke(RING_BASE, v, sz);
    std::lock_guard<std::mutex> g(ring_mu);
    ring_base = v;
    ring_phase = 1;
    ring_unconsumed = 0;
    ring_last_head = ring_tail;
    dw_epoch().fetch_add(1);
}

void impl::errq_base_written(u64 v, unsigned sz)
{
    regs.poke(ERRQ_BASE, v, sz);
    std::lock_guard<std::mutex> g(ring_mu);
    errq_base = v;
    errq_unconsumed = 0;
    errq_last_head = errq_tail;
}

// Entries the host consumed with this head: an unchanged head on a full
// queue means all of them.
static u32 consumed(u32 head, u32 &last_head, u32 unconsumed, u32 size)
{
    u32 d = (head + size - last_head) % size;
    if (d == 0 && unconsumed == size) d = size;
    last_head = head;
    return std::min(d, unconsumed);
}

// The host took entries: the card may post again into the room it made.
void impl::head_written(u64 off, u64 v, unsigned sz, u32 entries, u32 &last_head, u32 &unconsumed)
{
    regs.poke(off, v, sz);
    bool w;
    {
        std::lock_guard<std::mutex> g(ring_mu);
        unconsumed -= consumed((u32)(v % entries), last_head, unconsumed, entries);
        w = space_waiting;
        space_waiting = false;
    }
    if (w) wake_up(&space_wq);
}

void impl::ring_head_written(u64 v, unsigned sz)
{
    head_written(RING_HEAD, v, sz, RING_ENTRIES, ring_last_head, ring_unconsumed);
}

void impl::errq_head_written(u64 v, unsigned sz)
{
    head_written(ERRQ_HEAD, v, sz, ERRQ_ENTRIES, errq_last_head, errq_unconsumed);
}

void impl::errq_tail_written(u64 v, unsigned sz)
{
    regs.poke(ERRQ_TAIL, v, sz);
    std::lock_guard<std::mutex> g(ring_mu);
    errq_tail = (u32)(v % ERRQ_ENTRIES);
    errq_unconsumed = (errq_tail + ERRQ_ENTRIES - errq_last_head) % ERRQ_ENTRIES;
}

void impl::doorbell_written(u64 v, unsigned sz)
{
    (void)sz;
    last_doorbell.store(v, std::memory_order_relaxed);
    if (!running.load() || cut.load() || stopping.load()) {
        count(C_DROPPED);
        return;
    }
    int wake = -1;
    {
        std::lock_guard<std::mutex> g(db_mu);
        if (db_tail - db_head >= DBQ_SIZE) {
            count(C_DROPPED);
            return;
        }
        dbq[db_tail++ % DBQ_SIZE] = v;
        rung.store(rung.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // One executor takes the doorbells; a backlog wakes more.
        if (idle_mask && (busy == 0 || db_tail - db_head >= BACKLOG)) {
            wake = __builtin_ctz(idle_mask);
            idle_mask &= ~(1u << wake);
        }
    }
    if (wake >= 0) wake_up(&ex_wq[wake]);
    if (db_hooked.load(std::memory_order_relaxed)) {
        std::function<void(u64)> fn;
        {
            std::lock_guard<std::mutex> g(hook_mu);
            fn = after_db;
        }
        if (fn) fn(v);
    }
}

// ---- threads

int impl::executor_fn(void *arg)
{
    auto *a = (ex_arg *)arg;
    a->p->executor_loop(a->index);
    return 0;
}

int impl::timer_fn(void *arg)
{
    ((impl *)arg)->timer_loop();
    return 0;
}

thread_local u64 *impl::local_ctr = nullptr;

void impl::executor_loop(u32 index)
{
    u64 mine[C_KINDS] = {};
    exec_ctx x;
    x.cmdbuf.resize((size_t)BATCH * CMD_BYTES);
    x.prog.resize(2 * (size_t)page_bytes);
    std::vector<ev> due;
    due.reserve(2 * BATCH);
    cpu_begin(index);
    {
        std::lock_guard<std::mutex> g(db_mu);
        busy++;
    }
    while (!kthread_should_stop()) {
        u64 batch[BATCH];
        u32 n = 0;
        local_ctr = mine;
        {
            std::lock_guard<std::mutex> in(in_mu);
            {
                std::lock_guard<std::mutex> g(db_mu);
                while (n < BATCH && db_head != db_tail && !cut.load())
                    batch[n++] = dbq[db_head++ % DBQ_SIZE];
                if (n == 0) {
                    busy--;
                    idle_mask |= 1u << index;
                }
            }
            get_jobs(x.batch, n);
            for (u32 k = 0; k < n; k++) {
                x.batch[k].j->doorbell = batch[k];
                intake(x, k);
            }
        }
        if (n == 0) {
            local_ctr = nullptr;
            wait_until_ns(
                &ex_wq[index],
                [&] {
                    std::lock_guard<std::mutex> g(db_mu);
                    return !(idle_mask & (1u << index));
                },
                0);
            std::lock_guard<std::mutex> g(db_mu);
            idle_mask &= ~(1u << index);
            busy++;
            count(C_WAKEUPS);
            continue;
        }
        for (u32 k = 0; k < n; k++) {
            execute(x, k);
            // With zero timing its reports are due at the time it ran: no
            // second read of the clock.
            schedule(x.batch[k].j, due, x.now);
        }
        local_ctr = nullptr;
        flush_counts(mine);
        if (!due.empty()) {
            deliver(due);
            due.clear();
        }
    }
    {
        std::lock_guard<std::mutex> g(db_mu);
        busy--;
    }
    cpu_end(index);
}

// A report now (into `due`) or when the timer says; true if the timer
// thread must wake for it.
bool impl::arm(job *j, u64 t, u8 kind, std::vector<ev> &due, u64 past)
{
    if (t <= past || t <= plat::clock_now_ns()) {
        due.push_back({j, kind});
        return false;
    }
    std::lock_guard<std::mutex> g(tm_mu);
    heap.push_back({t, tm_seq++, j, kind});
    std::push_heap(heap.begin(), heap.end(), tev_later);
    return tm_target == 0 || t < tm_target;
}

// A job's early report, or its final one. The final of a job with an early
// report is armed only once the early one is posted: a late early report
// would otherwise reach the host after the final, when the superbuffer may
// already carry other work.
void impl::schedule(job *j, std::vector<ev> &due, u64 past)
{
    if (j->hung || cut.load()) {
        if (j->hung) count(C_HUNG);
        put_job(j);
        return;
    }
    if (arm(j, j->early ? j->early_ns : j->done_ns, j->early ? EV_EARLY : EV_FINAL, due, past))
        wake_up(&tm_wq);
}

void impl::timer_loop()
{
    std::vector<ev> due;
    cpu_begin(MAX_THREADS);
    while (!kthread_should_stop()) {
        u64 next = 0;
        {
            std::lock_guard<std::mutex> g(tm_mu);
            u64 now = plat::clock_now_ns();
            while (!heap.empty() && heap.front().t <= now) {
                std::pop_heap(heap.begin(), heap.end(), tev_later);
                due.push_back({heap.back().j, heap.back().kind});
                heap.pop_back();
            }
            next = heap.empty() ? 0 : heap.front().t;
            tm_target = due.empty() ? next : 1;
        }
        if (!due.empty()) {
            deliver(due);
            due.clear();
            continue;
        }
        wait_next_deadline(
            &tm_wq, tm_mu, [&] { return heap.empty() ? ~0ull : heap.front().t; }, next);
        count(C_WAKEUPS);
    }
    cpu_end(MAX_THREADS);
}

// Each thread's CPU clock is read when the counters are, not at every
// wake-up: a thread's clock is a system call here, dearer than the
// wake-up's own work.
void impl::cpu_begin(u32 slot)
{
    std::lock_guard<std::mutex> g(cpu_mu);
    cpu_slot &c = cpu_slots[slot];
    c.live = pthread_getcpuclockid(pthread_self(), &c.id) == 0;
    c.base = c.live ? clock_ns(c.id) : 0;
}

void impl::cpu_end(u32 slot)
{
    std::lock_guard<std::mutex> g(cpu_mu);
    cpu_slot &c = cpu_slots[slot];
    if (!c.live) return;
    ctr[C_CPU_NS].fetch_add(clock_ns(c.id) - c.base, std::memory_order_relaxed);
    c.live = false;
}

// A thread ends its count under cpu_mu, so a live slot's clock is its own.
u64 impl::cpu_ns() const
{
    std::lock_guard<std::mutex> g(cpu_mu);
    u64 n = ctr[C_CPU_NS].load(std::memory_order_relaxed);
    for (const cpu_slot &c : cpu_slots)
        if (c.live) n += clock_ns(c.id) - c.base;
    return n;
}

// One poster at a time; the others leave their reports to it.
void impl::deliver(std::vector<ev> &list)
{
    std::unique_lock<std::mutex> lk(post_mu);
    ready.insert(ready.end(), list.begin(), list.end());
    if (posting) return;
    posting = true;
    std::vector<ev> &mine = post_work;
    while (!ready.empty()) {
        mine.swap(ready);
        lk.unlock();
        post_batch(mine);
        mine.clear();
        lk.lock();
    }
    posting = false;
}

// The jobs go back to the pool together, after the batch.
void impl::post_batch(const std::vector<ev> &list)
{
    bool any = false, raise = false;
    std::vector<job *> finals;
    {
        std::unique_lock<std::mutex> lk(ring_mu);
        for (const ev &e : list) {
            job *j = e.j;
            bool ok = true;
            if (e.kind == EV_EARLY) {
                ok = post_ring(lk, ring_phase_entry(j->sb) | EARLY_BIT);
                if (ok) count(C_EARLY);
                finals.push_back(j);
            } else {
                for (const eqe &q : j->errors)
                    if (!(ok = post_errq(lk, q))) break;
                u32 flags = 0;
                for (u32 g = 0; g < GROUPS; g++)
                    if (j->err_groups & (1u << g)) flags |= 1u << (ncx_hw::SBE_CE_ERR_SHIFT + g);
                if (ok) ok = post_ring(lk, ring_phase_entry(j->sb) | flags);
                if (ok) count(C_SUPERBUFFERS);
            }
            any |= ok;
            // The host's head writes take this lock too: none waits for
            // more than one report.
            lk.unlock();
            lk.lock();
        }
        publish_tails();
        if (any && !cut.load()) {
            if (armed) {
                armed = false;
                raise = true;
            } else {
                missed = true;
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(pool_mu);
        for (const ev &e : list)
            if (e.kind == EV_FINAL) free_jobs.push_back(e.j);
    }
    if (!finals.empty()) {
        std::vector<ev> now;
        bool wake = false;
        for (job *j : finals) {
            if (cut.load())
                put_job(j);
            else
                wake |= arm(j, std::max(j->done_ns, j->early_ns), EV_FINAL, now);
        }
        if (!now.empty()) {
            // The poster that called us takes these before it stops.
            std::lock_guard<std::mutex> g(post_mu);
            ready.insert(ready.end(), now.begin(), now.end());
        }
        if (wake) wake_up(&tm_wq);
    }
    if (raise) send_msi();
}

// The phase is filled in by post_ring.
u32 impl::ring_phase_entry(u32 sb)
{
    return (sb & ncx_hw::SBE_CE_SB_MASK) << ncx_hw::SBE_CE_SB_SHIFT;
}

// Until `room` holds (read under ring_mu) or the card stops; `lk` is held on
// entry and on return. Either queue's head write ends the wait it flags, so
// every look that finds no room flags it again: a head write of the other
// queue (the host taking completions while this waits for error room) must
// not leave this poster asleep past the room it needs.
void impl::wait_room(std::unique_lock<std::mutex> &lk, const std::function<bool()> &room)
{
    while (!room() && !stopping.load() && !cut.load()) {
        space_waiting = true;
        stall_notify(lk);
        wait_until_ns(
            &space_wq,
            [&] {
                std::lock_guard<std::mutex> g(ring_mu);
                if (room() || stopping.load() || cut.load()) return true;
                space_waiting = true;
                return false;
            },
            0);
        lk.lock();
    }
}

bool impl::post_ring(std::unique_lock<std::mutex> &lk, u32 entry)
{
    if (ring_unconsumed >= RING_ENTRIES) {
        count(C_RING_STALLS);
        wait_room(lk, [&] { return ring_unconsumed < RING_ENTRIES; });
    }
    if (stopping.load() || cut.load()) return false;
    entry |= ring_phase;
    if (dma(true, ring_base + 4ull * ring_tail, &entry, 4)) model_error_log(ME_DMA);
    ring_tail = (ring_tail + 1) % RING_ENTRIES;
    if (ring_tail == 0) ring_phase ^= 1;
    ring_unconsumed++;
    tails_dirty = true;
    return true;
}

bool impl::post_errq(std::unique_lock<std::mutex> &lk, const eqe &q)
{
    if (errq_unconsumed >= ERRQ_ENTRIES) {
        count(C_ERRQ_STALLS);
        wait_room(lk, [&] { return errq_unconsumed < ERRQ_ENTRIES; });
    }
    if (stopping.load() || cut.load()) return false;
    // The host drains by the valid word: it lands last, after the rest.
    const u64 at = errq_base + 32ull * errq_tail;
    if (dma(true, at, (void *)q.w, sizeof(q.w) - sizeof(q.w[7])) ||
        dma_store_release(at + sizeof(q.w) - sizeof(q.w[7]), q.w[7]))
        model_error_log(ME_DMA);
    errq_tail = (errq_tail + 1) % ERRQ_ENTRIES;
    errq_unconsumed++;
    tails_dirty = true;
    count(C_ERRORS);
    return true;
}

// A batch stalled for room: what it posted so far is published and the host
// told, or it would wait for the batch's end, and the room it needs comes
// only from taking those entries. Returns with `lk` released.
void impl::stall_notify(std::unique_lock<std::mutex> &lk)
{
    publish_tails();
    bool raise = false;
    if (!cut.load()) {
        if (armed) {
            armed = false;
            raise = true;
        } else {
            missed = true;
        }
    }
    lk.unlock();
    if (raise) send_msi();
}

// The tail registers, once per batch: the host reads them after the
// entries are in place.
void impl::publish_tails()
{
    if (!tails_dirty) return;
    tails_dirty = false;
    regs.poke(ERRQ_TAIL, errq_tail, 8); // error entries before the completions
    regs.poke(RING_TAIL, ring_tail, 8);
}

void impl::signal()
{
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(ring_mu);
        if (cut.load()) return;
        if (armed) {
            armed = false;
            raise = true;
        } else {
            missed = true;
        }
    }
    if (raise) send_msi();
}

void impl::send_msi()
{
    u32 lose = lose_msis.load();
    while (lose && !lose_msis.compare_exchange_weak(lose, lose - 1)) {
    }
    if (lose) {
        count(C_INTERRUPTS_LOST);
        return;
    }
    count(C_INTERRUPTS);
    card.raise_msi();
}

// ---- jobs

// A batch's jobs under one hold of the pool's lock.
void impl::get_jobs(taken *t, u32 n)
{
    std::lock_guard<std::mutex> g(pool_mu);
    for (u32 k = 0; k < n; k++) {
        if (free_jobs.empty()) {
            all_jobs.push_back(std::make_unique<job>());
            free_jobs.push_back(all_jobs.back().get());
        }
        job *j = free_jobs.back();
        free_jobs.pop_back();
        j->errors.clear();
        j->err_groups = 0;
        j->hung = false;
        j->early = false;
        t[k].j = j;
    }
}

void impl::put_job(job *j)
{
    std::lock_guard<std::mutex> g(pool_mu);
    free_jobs.push_back(j);
}

// Every access to host memory goes through here: the card's own device, so
// only mappings made for it, and nothing once the card has no power.
int impl::dma(bool to_host, u64 bus, void *buf, size_t len)
{
    return to_host ? card.dma_write(bus, buf, len) : card.dma_read(bus, buf, len);
}

// One aligned word to host memory as a release store: a host that reads it
// with acquire sees everything the card wrote before it.
int impl::dma_store_release(u64 bus, u32 v)
{
    plat::dma_window w;
    int r = card.dma_hold(bus, sizeof(v), true, &w);
    if (r) return r;
    __atomic_store_n(reinterpret_cast<u32 *>(w.host + (bus - w.bus)), v, __ATOMIC_RELEASE);
    plat::dma_release(&w);
    return 0;
}

void impl::model_error_log(int kind)
{
    count(C_MODEL_ERRORS);
    u32 bit = 1u << kind;
    if (!(logged.fetch_or(bit) & bit))
        printk(KERN_ERR "gen3 engine: refused: %s\n", model_error_text[kind]);
}

} // namespace ncxcard
