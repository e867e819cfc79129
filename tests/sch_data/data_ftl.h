// A small FTL for the data path: with a drive up on the model card it reads,
// writes and erases zone bytes through `nio` (and sector-granular reads
// through a superbuffer chain, as the FTL's command contexts do) and hands
// back the per-unit statuses. Shared by the end-to-end tests and the
// benchmark; no test framework in here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card/gen3_assembly.h"
#include "nio.h"
#include "sch_gen.h"

namespace ncx_test
{
using namespace ncxv3;

// What one unit of a nio ended with.
struct unit_result {
    u16 status[2];  // per plane: blk_status, level, repeat mark
    u8 col[16];     // per column (plane 0: 0-7)
    u32 blk() const { return status[0] & IOU_ST_MASK; }
};

struct io_result {
    int rc = 0;           // the submission's result (the worst status's code)
    u32 worst = 0;        // worst blk_status
    std::vector<unit_result> units;
};

class data_ftl
{
  public:
    explicit data_ftl(zone_desc *zone);

    zone_desc *zone() const { return zone_; }
    u64 page() const { return page_; }     // bytes per column per row
    u64 stripe() const { return stripe_; } // one page on every column of a DU
    u64 wb() const { return wb_; }         // write block of a DU
    u64 eb() const { return eb_; }         // erase block of a DU
    u64 data() const { return data_; }     // data bytes of one non-EWT pass
    u32 dus() const { return zone_->num_dus; }
    u32 cols() const { return zone_->ncols; }
    u64 du_base(u32 du) const { return (u64)du * zone_->du_bytes; }
    // Zone offset of write block `w` of erase block `e` of DU `du`.
    u64 wb_off(u32 du, u32 e, u32 w) const { return du_base(du) + e * eb_ + w * wb_; }

    // The EU-context type every later nio and sector read carries (0:
    // untyped); a typed
    // write goes through the write-back cache as the FTL's contexts do.
    void set_euc_type(u8 t) { euc_type_ = t; }

    // Whether the drive has a builder for the operation (else -38).
    static bool can(u32 op) { return nio_gen_cmd[op] != nullptr; }

    // One erase-block unit; `nio_flags` 0x2 skips bad columns.
    io_result erase(u64 eb_off, u32 nio_flags = 0);
    // Non-EWT write of `len` bytes (at most one pass: data()) in units of
    // `unit` bytes. `skip` (plane 0, plane 1) with unit flag 0x100 when given.
    io_result write_noewt(u64 off, const u8 *src, u64 len, u64 unit, u32 nio_flags = 0,
                          const u16 *skip = nullptr);
    // Delayed write of a whole write block: start, writes of one stripe per
    // nio, commit. Each pair of pages (two columns) holds one page of
    // `halves` twice: the zone bytes come out as dw_image() says.
    io_result dw_block(u64 wb_off, const u8 *halves);
    io_result dw_start(u64 wb_off);
    io_result dw_write(u64 off, const u8 *halves, u64 len);
    io_result dw_commit(u64 wb_off);
    // What a write block written by dw_block holds.
    std::vector<u8> dw_image(const u8 *halves) const;
    // Page reads in units of `unit` bytes into `out`.
    io_result read(u64 off, u8 *out, u64 len, u64 unit, u32 nio_flags = 0);
    // Sector-granular read of `len` bytes (a multiple of 512) of one column
    // from `off`: the column's consecutive rows, so sector k holds the zone's
    // bytes at off + k x stripe(). Statuses from the chain's error entries.
    io_result read_sectors(u64 off, u8 *out, u32 len);

    // Without waiting: later calls return once their nio is submitted (rc
    // the submission's), for a card that may never answer. pending() is the
    // last such nio: whether it completed, and with what. Sector reads wait
    // a minute of platform time at most (then -ETIMEDOUT).
    struct pending_io {
        int done = 0; // atomic
        int result = 0;
        u64 at = 0; // jiffies at the completion
        nio *io = nullptr;
        bool completed() const { return __atomic_load_n(&done, __ATOMIC_ACQUIRE); }
    };
    void no_wait(bool on) { no_wait_ = on; }
    // Run in the completion of each later no-wait or queued nio, as an owner's
    // callback runs, before pending() shows it done (null: nothing).
    void (*done_hook)(nio *io, int result, void *arg) = nullptr;
    void *done_hook_arg = nullptr;
    const pending_io *pending() const { return pending_.get(); }
    // Gives the pending nio back whether or not it completed (one that may
    // still complete must not be given back while its drive is up).
    void drop_pending();

    // Queued: later calls return once their nio is submitted, and every
    // such nio (with the data it writes) is kept until wait_queued(), so
    // that many writes are in flight at once, as an FTL's contexts keep
    // them. wait_queued() waits for all and gives them back: the first
    // nonzero result, else 0.
    void queue(bool on) { queue_ = on; }
    int wait_queued();

    // The nio of the last synchronous call, kept when asked (pre-reserved,
    // so its chain still holds the commands generated).
    void keep_commands(bool on) { keep_ = on; }
    superbuf *last_chain() const { return last_ ? last_->sb : nullptr; }
    void drop_last();

    ~data_ftl();

  private:
    io_result dw_stage(u64 wb_off, u32 stage);
    io_result run(u32 op, std::vector<iounit> units, std::vector<iodesc> descs, u32 nio_flags);

    zone_desc *zone_;
    u64 page_, stripe_, wb_, eb_, data_;
    bool keep_ = false;
    bool no_wait_ = false;
    u8 euc_type_ = 0;
    std::unique_ptr<pending_io> pending_;
    nio *last_ = nullptr;
    bool queue_ = false;
    // A queued nio's completion marks it done and wakes under this lock,
    // which wait_queued() takes before it gives the nio back.
    spinlock_t queued_lock_ = {0, 0};
    wait_queue_head_t queued_wq_;
    std::vector<std::unique_ptr<pending_io>> queued_;
    static void queued_done(nio *io, int result);
    std::vector<std::vector<u8>> queued_data_;
};

// A drive on a model card in this process, for benchmarks and suites: the
// common module, one card, ncxv3 on stack "pms". With `image_dir` the card
// lives in that folder (created when absent, found again when present), so
// a drive brought up again after this one is gone finds what it wrote.
struct data_drive {
    static std::unique_ptr<data_drive> up(std::string *why, u32 engine_threads = 0,
                                          const std::string &image_dir = {});
    ~data_drive();
    dev_instance *dev = nullptr;
    zone_desc *zone = nullptr;
    ncxcard::gen3_card *card = nullptr;
    ncxcard::gen3_engine *engine = nullptr;
    ncxcard::nand_array *nand = nullptr;
    // The NAND die of a column of a DU (for fault injection).
    int die_of(u32 du, u32 col) const;
};

// Fills `n` bytes with a pattern that differs by `seed` and by position.
void fill_pattern(u8 *p, u64 n, u64 seed);

} // namespace ncx_test
