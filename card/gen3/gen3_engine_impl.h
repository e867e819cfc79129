// The engine's inside, shared by its two source files.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "card/clock_wait.h"
#include "card/gen3_engine.h"
#include "plat/bus_model.h"
#include "plat/kernel.h"

namespace ncxcard
{

struct gen3_engine::impl {
    using E = gen3_engine;
    static constexpr u64 FW_CONTROL = E::FW_CONTROL, INTR_REARM = E::INTR_REARM,
                         RING_BASE = E::RING_BASE, ERRQ_BASE = E::ERRQ_BASE,
                         RING_HEAD = E::RING_HEAD, RING_TAIL = E::RING_TAIL,
                         ERRQ_HEAD = E::ERRQ_HEAD, ERRQ_TAIL = E::ERRQ_TAIL,
                         GROUP_BASE = E::GROUP_BASE, DOORBELL = E::DOORBELL,
                         POWER_CREDIT = E::POWER_CREDIT;
    static constexpr u32 SUPERBUFFERS = E::SUPERBUFFERS, SB_BYTES = E::SB_BYTES,
                         RING_ENTRIES = E::RING_ENTRIES, ERRQ_ENTRIES = E::ERRQ_ENTRIES,
                         GROUPS = E::GROUPS;
    static constexpr u32 SECTOR = 528;
    static constexpr u32 SRAM_SECTORS = gen3_sram::bytes / SECTOR; // 180
    static constexpr u32 BLOCK_SECTORS = 30;                       // one write-SRAM block
    static constexpr u32 EARLY_BIT = ncx_hw::SBE_CE_EARLY;
    static constexpr size_t POOL_JOBS = 1100;
    static constexpr u64 DBQ_SIZE = 8192;
    static constexpr size_t BATCH = 16;
    static constexpr u64 BACKLOG = 8;
    static constexpr u32 MAX_THREADS = 16;
    static constexpr u32 CMD_BYTES = 480 * 16; // a superbuffer's commands
    static constexpr u32 AREAS = 128;          // SRAM areas the engine orders
    static constexpr u32 FETCH_AHEAD = 64;     // rows fetched ahead per superbuffer

    enum : u8 { EV_EARLY, EV_FINAL };
    enum {
        ME_OPCODE,
        ME_COUNT,
        ME_SRAM,
        ME_SLICE,
        ME_DMA,
        ME_COMMIT,
        ME_DATAIN,
        ME_INSTR,
        ME_ROW,
        ME_DWSTART,
        ME_FORMAT,
        ME_ALTSET,
        ME_KINDS
    };
    enum {
        C_DROPPED,
        C_SUPERBUFFERS,
        C_EARLY,
        C_HUNG,
        C_READS,
        C_PROGRAMS,
        C_ERASES,
        C_DW_STARTS,
        C_DW_COMMITS,
        C_DATA_IN,
        C_DATA_OUT,
        C_COPIES,
        C_IMMEDIATES,
        C_TAGS,
        C_NOPS,
        C_ALT_SETS,
        C_ALT_USED,
        C_SKIPPED,
        C_ERRORS,
        C_MODEL_ERRORS,
        C_INTERRUPTS,
        C_INTERRUPTS_LOST,
        C_RING_STALLS,
        C_ERRQ_STALLS,
        C_CPU_NS,
        C_WAKEUPS,
        C_PARITY_BAD,
        C_KINDS
    };

    struct eqe {
        u32 w[8];
    };
    struct job {
        u64 doorbell = 0;
        u32 sb = 0;
        u64 done_ns = 0, early_ns = 0;
        bool early = false, hung = false;
        u8 err_groups = 0;
        std::vector<eqe> errors; // grows only on errors
    };
    struct ev {
        job *j;
        u8 kind;
    };
    struct tev {
        u64 t, seq;
        job *j;
        u8 kind;
    };
    static bool tev_later(const tev &a, const tev &b)
    {
        return a.t != b.t ? a.t > b.t : a.seq > b.seq;
    }
    // An open delayed write of a column: its DW start.
    struct dw_state {
        u64 epoch = 0; // open while it equals dw_epoch
        u32 row = 0, sector = 0, planes = 0;
    };
    // The alternate write locations of a column's die, copy 1 and 2: the
    // die row of each, armed while its epoch equals alt_epoch.
    struct alt_state {
        u64 epoch[2] = {0, 0};
        u32 row[2] = {0, 0};
    };
    // A resolved column.
    struct column {
        u32 pos, ctl, local, card_slice, channel, sub;
    };
    // A superbuffer taken in: its commands, the SRAM areas they touch and
    // its turn in each of them.
    struct taken {
        job *j = nullptr;
        bool run = false; // false: refused whole at intake
        u32 cnt[GROUPS] = {};
        u64 areas[2] = {0, 0};
        u32 turn[AREAS];
        s8 slots[2][16][4]; // program slots looked up at intake, before any SRAM lock
        // The rows its reads copy, for the fetch ahead (a hint: the first
        // FETCH_AHEAD reads only).
        u32 nfetch = 0;
        struct {
            u32 die, block, page, offset;
        } fetch[FETCH_AHEAD];
    };
    // One executor's buffers; the page register lasts one superbuffer
    // (which page a die last read, with its outcome).
    struct exec_ctx {
        std::vector<u8> cmdbuf;   // BATCH superbuffers' commands
        const u8 *cmds = nullptr; // those of the superbuffer running
        taken batch[BATCH];
        std::vector<u8> prog;
        bool cached = false;
        u32 c_die = 0, c_block = 0, c_page = 0;
        nand_result c_res = nand_result::ok;
        u64 c_xfer = 0;
        taken *cur = nullptr; // the superbuffer taken in or running
        u64 now = 0;
        // The host mapping the running superbuffer's transfers went through
        // last, held until it has run (its transfers mostly share one buffer).
        plat::dma_window win;
    };
    struct ex_arg {
        impl *p;
        u32 index;
    };

    impl(pci_card &c, regfile &r, gen3_sram &s, nand_array &n, const gen3_engine_layout &l);
    ~impl();
    void install();
    void uninstall();

    // registers
    void rearm_written(u64 v, unsigned sz);
    void ring_base_written(u64 v, unsigned sz);
    void errq_base_written(u64 v, unsigned sz);
    void head_written(u64 off, u64 v, unsigned sz, u32 entries, u32 &last_head, u32 &unconsumed);
    void ring_head_written(u64 v, unsigned sz);
    void errq_head_written(u64 v, unsigned sz);
    void errq_tail_written(u64 v, unsigned sz);
    void doorbell_written(u64 v, unsigned sz);
    void group_base_written(u64 off, u64 v, unsigned sz);

    // life
    void power_on_reset();
    void halt_threads();
    void cut_card();
    u64 hold_up();
    // The SRAM areas this thread holds (an executor inside a superbuffer):
    // a hold-up on that thread must not take them again.
    static thread_local const u64 *held_areas;
    static int executor_fn(void *arg);
    static int timer_fn(void *arg);
    void executor_loop(u32 index);
    void timer_loop();

    // execution (gen3_engine_exec.cc)
    void intake(exec_ctx &x, u32 k);
    void execute(exec_ctx &x, u32 k);
    void wait_turn(u32 area, u32 turn);
    void run_command(exec_ctx &x, job *j, u32 g, u32 i);
    bool resolve(u32 pos, column &c) const;
    int instr_of(exec_ctx &x, const column &c, u32 word);
    void nand_op(exec_ctx &x, job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c);
    void note_fetch(taken &t, const column &c, u64 q2);
    void dw_start(exec_ctx &x, job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c);
    void clear_parity(const column &c, u32 sector, u32 planes, bool always);
    void alt_set(job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c);
    void read_row(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 rid, u32 sector);
    void program(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 rid, u32 sector,
                 u32 planes, alt_state *alt = nullptr);
    bool land_on_alternate(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 planes,
                           u32 failed, u64 start_ns, alt_state &alt);
    void erase(exec_ctx &x, job *j, u32 g, u32 i, const column &c, u32 die, u32 rid);
    void host_transfer(exec_ctx &x, job *j, u32 g, u32 i, u64 q1, u64 q2, const column &c,
                       bool to_host);
    void nand_result_error(job *j, u32 g, u32 i, u32 pos, nand_result r, u32 planes, bool read);
    void refuse(job *j, u32 g, u32 i, u32 pos, int kind);
    void add_error(job *j, u32 g, u32 i, u32 pos, u32 level, u32 status);
    u32 flat_column(const column &c, u32 die) const
    {
        return ((c.card_slice * L.channels + c.channel) * L.subchannels + c.sub) * L.dies + die;
    }

    // CPU of the engine's threads: slot MAX_THREADS is the timer's
    void cpu_begin(u32 slot);
    void cpu_end(u32 slot);
    u64 cpu_ns() const;

    // reports
    // Reports at or before `past` (a time the clock has shown) are due
    // without reading it again.
    void schedule(job *j, std::vector<ev> &due, u64 past = 0);
    bool arm(job *j, u64 t, u8 kind, std::vector<ev> &due, u64 past = 0);
    void deliver(std::vector<ev> &list);
    void post_batch(const std::vector<ev> &list);
    static u32 ring_phase_entry(u32 sb);
    bool post_ring(std::unique_lock<std::mutex> &lk, u32 entry); // ring_mu held
    bool post_errq(std::unique_lock<std::mutex> &lk, const eqe &q);
    void publish_tails(); // ring_mu held
    void wait_room(std::unique_lock<std::mutex> &lk, const std::function<bool()> &room);
    void stall_notify(std::unique_lock<std::mutex> &lk);
    void signal();
    void send_msi();

    void get_jobs(taken *t, u32 n);
    void put_job(job *j);
    int dma(bool to_host, u64 bus, void *buf, size_t len);
    int dma_store_release(u64 bus, u32 v);
    void model_error_log(int kind);
    // Executors count into their own array and add it up once per batch,
    // so that they do not share a cache line per command.
    static thread_local u64 *local_ctr;
    void count(int k, u64 n = 1)
    {
        if (local_ctr)
            local_ctr[k] += n;
        else
            ctr[k].fetch_add(n, std::memory_order_relaxed);
    }
    void flush_counts(u64 *local)
    {
        for (int k = 0; k < C_KINDS; k++)
            if (local[k]) {
                ctr[k].fetch_add(local[k], std::memory_order_relaxed);
                local[k] = 0;
            }
    }

    pci_card &card;
    regfile &regs;
    gen3_sram &sram;
    nand_array &nand;
    const gen3_engine_layout L;
    u32 spp = 0, page_bytes = 0, rows_per_block = 0, rows_per_die = 0, row_shift = 0;
    s8 decode[68][256]; // instruction-memory slot -> offset -> logical instruction

    std::atomic<bool> running{false}, cut{false}, stopping{false};
    std::atomic<u64> ctr[C_KINDS] = {};
    std::atomic<u32> logged{0};
    std::atomic<u32> lose_msis{0};      // test knob
    std::atomic<bool> db_hooked{false}; // test knob: after_db is set
    std::mutex hook_mu;
    std::function<void(u64)> after_db;
    struct cpu_slot {
        bool live = false;
        clockid_t id{};
        u64 base = 0;
    };
    mutable std::mutex cpu_mu;
    cpu_slot cpu_slots[MAX_THREADS + 1];
    std::mutex life_mu;
    std::vector<task_struct *> threads;
    ex_arg ex_args[MAX_THREADS] = {};

    std::atomic<u64> group_base[SUPERBUFFERS / 16] = {};

    // Intake: doorbells are taken, and their SRAM areas' turns handed out,
    // in doorbell order, so that executors running side by side keep the
    // order of the superbuffers on every area (and so on every die).
    std::mutex in_mu;
    u32 area_next[AREAS] = {}; // under in_mu
    std::atomic<u32> area_turn[AREAS] = {};
    std::atomic<u32> turn_waiters{0};
    wait_queue_head_t turn_wq;

    // doorbells: what a ringing thread touches kept together, its count
    // beside the lock rather than among the executors' counters
    std::mutex db_mu;
    std::atomic<u64> last_doorbell{0};
    std::atomic<u64> rung{0}; // changed under db_mu
    std::vector<u64> dbq;
    u64 db_head = 0, db_tail = 0;
    u32 idle_mask = 0, busy = 0;
    wait_queue_head_t ex_wq[MAX_THREADS];

    // jobs
    std::mutex pool_mu;
    std::vector<std::unique_ptr<job>> all_jobs;
    std::vector<job *> free_jobs;

    // timer
    std::mutex tm_mu;
    std::vector<tev> heap;
    u64 tm_seq = 0, tm_target = 0;
    wait_queue_head_t tm_wq;

    // posting
    std::mutex post_mu;
    std::vector<ev> ready, post_work; // post_work: the poster's
    bool posting = false;

    // the host's queues
    std::mutex ring_mu;
    u64 ring_base = 0, errq_base = 0;
    u32 ring_tail = 0, ring_phase = 1, ring_unconsumed = 0, ring_last_head = 0;
    u32 errq_tail = 0, errq_unconsumed = 0, errq_last_head = 0;
    bool armed = false, missed = false, space_waiting = false, tails_dirty = false;
    wait_queue_head_t space_wq;

    // open writes by column and die, guarded by the column's SRAM lock
    // SRAM sectors an XOR went into since their block was last programmed
    // or started, a bit each by area (under the area's SRAM lock).
    static constexpr u32 FOLD_WORDS = (SRAM_SECTORS + 63) / 64;
    std::vector<u64> folded = std::vector<u64>(AREAS * FOLD_WORDS, 0);
    // What the XOR engine's cells of a block must hold when it is
    // programmed: the same folds from zero, kept apart (same lock).
    struct par_shadow {
        bool live = false;
        std::vector<u8> want;                   // the block's bytes, once used
        std::vector<std::pair<u32, u32>> cells; // offset in the block, length
    };
    std::vector<par_shadow> shadows =
        std::vector<par_shadow>(AREAS * (SRAM_SECTORS / BLOCK_SECTORS + 1));
    std::atomic<u32> parity_logged{0};
    void shadow_fold(u32 area, u64 dst, const u8 *from, u64 len);
    void shadow_check(const column &c, u32 block, bool dropped);
    // In the SRAM's kept state when the card has an image, so that a killed
    // process leaves what the hold-up needs (kept_head, then the table).
    struct kept_head {
        u32 magic, entries, page_bytes, spp;
        std::atomic<u64> epoch;
    };
    static constexpr u32 KEPT_MAGIC = 0x4B445733; // "3WDK"
    std::vector<dw_state> dw_mem;
    dw_state *dw = nullptr;
    std::atomic<u64> dw_epoch_mem{1};
    std::atomic<u64> *dw_epoch_p = &dw_epoch_mem;
    std::atomic<u64> &dw_epoch() { return *dw_epoch_p; }
    // The commit this thread is programming: its write is still open (a
    // kill before the program lands leaves it to the next power-on), but a
    // hold-up on this thread must not program it twice.
    static thread_local const dw_state *committing;
    void keep_open_writes();
    u32 finish_kept(kept_head *h);
    // alternate write locations by column and die, under the same lock;
    // only a power-on forgets them
    std::vector<alt_state> alts;
    std::atomic<u64> alt_epoch{1};
};

} // namespace ncxcard
