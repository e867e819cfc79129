// The data path's test FTL (data_ftl.h).
#include "data_ftl.h"

#include <cstdlib>
#include <cstring>

#include "card/host.h"
#include "ncxcommon.h"
#include "ncxv3.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/module.h"
#include "plat/panic.h"
#include "plat/wait.h"
#include "sch_errq.h"
#include "sch_init.h"
#include "sch_submit.h"
#include "sch_zone.h"

namespace ncx_test
{

namespace
{
// Unit flags of the delayed-write stages.
constexpr u32 DW_ONE_COL = 0x1, DW_START = 0x8, DW_WRITE = 0x10, DW_COMMIT = 0x20;

struct unit_spec {
    u64 off, len;
    u32 flags;
    int desc; // first descriptor, or -1
    u16 skip[2];
};

// A completion: its waiter frees it once it has seen it done, so the
// wake-up must be over by then (complete() wakes under the lock the
// waiter takes).
void sb_done(superbuf *, void *data, int) { complete(static_cast<completion *>(data)); }
} // namespace

// An xorshift generator steps once per eight bytes and each step is spent low byte first, so byte
// 10 is bits 16 to 23 of the second step. The same seed gives the same bytes, and a shorter fill
// is a prefix of a longer one.
void fill_pattern(u8 *p, u64 n, u64 seed)
{
    // The + 1 lets seed 0 start from 1; a zero state would stay zero through the shifts.
    u64 x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (u64 i = 0; i < n; i++) {
        if (i % 8 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        p[i] = (u8)(x >> (8 * (i % 8)));
    }
}

// Sizes come from the zone once, here. With ecc_enable 1 a pass carries one du_rd_page less than
// the write block; with 0 it fills the block.
data_ftl::data_ftl(zone_desc *zone)
    : zone_(zone), page_(zone->rps), stripe_(zone->du_rd_page), wb_(zone->du_wr_page),
      eb_(zone->du_eb), data_(zone->du_wr_page - (u64)zone->ecc_enable * zone->du_rd_page)
{
    init_waitqueue_head(&queued_wq_);
}

// Queued nios come last and are waited for, because their callbacks use this object's lock and
// wait queue. One that never completes therefore blocks destruction, while a pending nio is given
// back without waiting.
data_ftl::~data_ftl()
{
    drop_last();
    drop_pending();
    (void)wait_queued();
}

void data_ftl::drop_pending()
{
    // A null io means the submission never succeeded, so there is nothing to give back. The
    // completion writes through owner0 into this pending_io, which is why the nio must be finished
    // before the reset.
    if (pending_ && pending_->io) ndm_put_io(pending_->io);
    pending_.reset();
}

namespace
{
void pending_done(nio *io, int result)
{
    // owner0 holds the pending_io and owner1 the data_ftl, both set by run() before it submits.
    auto *p = reinterpret_cast<data_ftl::pending_io *>(io->owner0);
    if (auto *d = reinterpret_cast<data_ftl *>(io->owner1); d && d->done_hook)
        d->done_hook(io, result, d->done_hook_arg);
    p->result = result;
    p->at = jiffies;
    // This store comes last: it pairs with the acquire load in completed(), so whoever sees done
    // also sees result and at.
    __atomic_store_n(&p->done, 1, __ATOMIC_RELEASE);
}

} // namespace

// A queued nio: its drive in owner1.
void data_ftl::queued_done(nio *io, int result)
{
    auto *d = reinterpret_cast<data_ftl *>(io->owner1);
    // The lock covers the hook as well, so a done_hook on a queued nio must not call
    // wait_queued().
    spin_lock(&d->queued_lock_);
    pending_done(io, result);
    wake_up(&d->queued_wq_);
    spin_unlock(&d->queued_lock_);
}

// Waits in submission order, not completion order: results 0, -5, -110 give -5 even if the third
// finished first. An empty queue returns 0.
int data_ftl::wait_queued()
{
    int rc = 0;
    for (auto &p : queued_) {
        wait_event(queued_wq_, p->completed());
        // completed() can turn true while the callback is still in wake_up(). Passing through the
        // lock once waits that callback out before its nio and record go away.
        spin_lock(&queued_lock_);
        spin_unlock(&queued_lock_);
        if (!rc) rc = p->result;
        ndm_put_io(p->io);
    }
    queued_.clear();
    // Write buffers can be freed only now, when no queued nio can still read from them.
    queued_data_.clear();
    return rc;
}

void data_ftl::drop_last()
{
    if (last_) ndm_put_early_io(last_);
    last_ = nullptr;
}

// Builds one nio and ends it in one of three ways: queued, pending or synchronous. Only the
// synchronous way fills worst and units; in the others rc tells just whether the submission was
// accepted.
io_result data_ftl::run(u32 op, std::vector<iounit> units, std::vector<iodesc> descs,
                        u32 nio_flags)
{
    io_result r;
    iorp rp{};
    rp.op = op;
    rp.num_iounits = (s32)units.size();
    rp.num_bufs = (s32)descs.size();
    rp.flags = keep_ ? IORP_PRERESERVE : 0;
    nio *io = nullptr;
    r.rc = no_wait_ ? ndm_get_io(zone_, &rp, &io) : ndm_get_early_io(zone_, &rp, &io);
    if (r.rc) return r;
    for (size_t i = 0; i < descs.size(); i++)
        io->iodescs[i] = descs[i];
    for (size_t i = 0; i < units.size(); i++) {
        iounit u = units[i];
        // The caller's units name their first descriptor by index.
        const intptr_t d = reinterpret_cast<intptr_t>(u.iodesc) - 1;
        // Undoes make_unit()'s shift: a stored 1 becomes the address of iodescs[0], a stored 0
        // becomes null.
        u.iodesc = d >= 0 ? &io->iodescs[d] : nullptr;
        io->iounits[i] = u;
    }
    io->flags |= nio_flags;
    io->euc_type = euc_type_;
    // Tested before no_wait_, so queueing wins when both are on.
    if (queue_) {
        auto p = std::make_unique<pending_io>();
        // Owners and callback must be in place before the submission, since the nio may complete
        // before ndm_submit_io() returns.
        io->owner0 = reinterpret_cast<u64>(p.get());
        io->owner1 = reinterpret_cast<u64>(this);
        io->callback = queued_done;
        p->io = io;
        r.rc = ndm_submit_io(io, nullptr);
        if (r.rc)
            ndm_put_io(io);
        else
            queued_.push_back(std::move(p));
        return r;
    }
    if (no_wait_) {
        // One pending nio is held at a time, so the previous one must have completed before the
        // next no-wait call.
        drop_pending();
        pending_ = std::make_unique<pending_io>();
        io->owner0 = reinterpret_cast<u64>(pending_.get());
        io->owner1 = reinterpret_cast<u64>(this);
        io->callback = pending_done;
        r.rc = ndm_submit_io(io, nullptr);
        if (r.rc) {
            ndm_put_io(io);
            pending_.reset();
        } else {
            // Set only after a successful submission, so drop_pending() cannot give back a nio the
            // failure branch already did. A completion may run before this, with pending()->io
            // still null.
            pending_->io = io;
        }
        return r;
    }
    r.rc = ndm_submit_io(io, nullptr);
    r.worst = io->worst_status;
    // Statuses are copied out even when rc is an error, and before the nio that holds them is
    // given back.
    for (s32 i = 0; i < io->cnt; i++) {
        unit_result u{};
        memcpy(u.status, io->iounits[i].status, sizeof(u.status));
        memcpy(u.col, io->iounits[i].col_status, sizeof(u.col));
        r.units.push_back(u);
    }
    if (keep_) {
        drop_last();
        last_ = io;
    } else {
        ndm_put_early_io(io);
    }
    return r;
}

namespace
{
iounit make_unit(u64 off, u64 len, u32 flags, int desc)
{
    iounit u{};
    u.offset = off;
    u.len = len;
    u.flags = flags;
    // The descriptor index travels in the pointer field plus one, so that -1 (no descriptor)
    // becomes null and index 0 stays distinct from it. run() turns it into a real address.
    u.iodesc = reinterpret_cast<iodesc *>((intptr_t)desc + 1);
    return u;
}
} // namespace

io_result data_ftl::erase(u64 eb_off, u32 nio_flags)
{
    return run(NIO_ERASE, {make_unit(eb_off, eb_, 0, -1)}, {}, nio_flags);
}

// Splits len into units with one descriptor each, the last one short if need be: 10 bytes in units
// of 4 give 4, 4 and 2. unit must not be zero. The descriptors point into src itself, so in the
// no-wait and queued modes src must outlive the nio.
io_result data_ftl::write_noewt(u64 off, const u8 *src, u64 len, u64 unit, u32 nio_flags,
                                const u16 *skip)
{
    std::vector<iounit> units;
    std::vector<iodesc> descs;
    for (u64 o = 0; o < len; o += unit) {
        const u64 n = len - o < unit ? len - o : unit;
        iounit u = make_unit(off + o, n, 0, (int)descs.size());
        // The skip mask goes on the first unit only.
        if (skip && o == 0) {
            u.flags |= IOU_F_SKIP_SLICES;
            u.skip_slice_mask[0] = skip[0];
            u.skip_slice_mask[1] = skip[1];
        }
        units.push_back(u);
        descs.push_back({reinterpret_cast<u64>(src + o), n});
    }
    return run(NIO_NOEWT_WRITE, units, descs, nio_flags);
}

// Start and commit go a column pair at a time (unit flag 0x1: each call
// covers its own column), one unit per pair, each unit the pair's pages so
// that an error entry of either column lands on it.
io_result data_ftl::dw_stage(u64 wb_off, u32 stage)
{
    std::vector<iounit> units;
    // With 8 columns this makes four units, at pages 0, 2, 4 and 6 of the write block.
    for (u32 c = 0; c + 1 < zone_->ncols; c += 2)
        units.push_back(make_unit(wb_off + c * page_, 2 * page_, DW_ONE_COL | stage, -1));
    return run(NIO_DW, units, {}, 0);
}

io_result data_ftl::dw_start(u64 wb_off)
{
    return dw_stage(wb_off, DW_START);
}

io_result data_ftl::dw_commit(u64 wb_off)
{
    return dw_stage(wb_off, DW_COMMIT);
}

io_result data_ftl::dw_write(u64 off, const u8 *halves, u64 len)
{
    // One descriptor per pair of pages: its first page is what both pages
    // of the pair take; the second is never written.
    const u64 pair = 2 * page_;
    std::vector<u8> buf(len);
    std::vector<iodesc> descs;
    // len must be a multiple of two pages, as each turn fills a whole pair. Four pages come out as
    // half 0, filler, half 1, filler.
    for (u64 o = 0; o < len; o += pair) {
        memcpy(&buf[o], halves + o / 2, page_);
        memset(&buf[o + page_], 0xEE, page_);
        descs.push_back({0, pair});
    }
    for (size_t i = 0; i < descs.size(); i++)
        descs[i].buf = reinterpret_cast<u64>(&buf[i * pair]);
    // The one unit spans the whole range and names only the first descriptor; the rest follow it
    // in order. Moving buf afterwards keeps its heap storage, so the descriptor addresses stay
    // valid.
    io_result r = run(NIO_DW, {make_unit(off, len, DW_WRITE, 0)}, descs, 0);
    // A queued write's data stays until it completes.
    if (queue_ && !r.rc) queued_data_.push_back(std::move(buf));
    return r;
}

// Stops at the first error, leaving a started block uncommitted. halves advances at half the
// zone's pace, since each page of it fills two.
io_result data_ftl::dw_block(u64 wb_off, const u8 *halves)
{
    io_result r = dw_start(wb_off);
    if (r.rc) return r;
    for (u64 o = 0; o < wb_; o += stripe_) {
        r = dw_write(wb_off + o, halves + o / 2, stripe_);
        if (r.rc) return r;
    }
    return dw_commit(wb_off);
}

std::vector<u8> data_ftl::dw_image(const u8 *halves) const
{
    std::vector<u8> img(wb_);
    for (u64 o = 0; o < wb_; o += 2 * page_) {
        memcpy(&img[o], halves + o / 2, page_);
        memcpy(&img[o + page_], halves + o / 2, page_);
    }
    return img;
}

// Splits like write_noewt(); out must stay valid until the nio completes when the call does not
// wait.
io_result data_ftl::read(u64 off, u8 *out, u64 len, u64 unit, u32 nio_flags)
{
    std::vector<iounit> units;
    std::vector<iodesc> descs;
    for (u64 o = 0; o < len; o += unit) {
        const u64 n = len - o < unit ? len - o : unit;
        units.push_back(make_unit(off + o, n, 0, (int)descs.size()));
        descs.push_back({reinterpret_cast<u64>(out + o), n});
    }
    return run(NIO_READ, units, descs, nio_flags);
}

io_result data_ftl::read_sectors(u64 off, u8 *out, u32 len)
{
    io_result r;
    superbuf *head = nullptr;
    r.rc = ndm_get_sb(zone_, NDM_REQ_READ | NDM_REQ_SECTOR, 4096, 0, nullptr, &head, 0);
    if (r.rc) return r;
    head->hdr.zone = zone_;
    ndm_set_sb_euctx_type(zone_, head, euc_type_);
    // DMA wants 128-byte alignment: the data lands in a buffer of ours.
    struct freer {
        void operator()(u8 *p) const { free(p); }
    };
    // aligned_alloc() takes a size that is a multiple of the alignment, so len is rounded up: 512
    // gives 4096, 4608 gives 8192.
    std::unique_ptr<u8, freer> buf(static_cast<u8 *>(aligned_alloc(4096, (len + 4095) & ~4095u)));
    const u64 bus = ndm_get_rd_dma_addr(zone_, head, buf.get(), len);
    r.rc = ndm_gen_cmd_read_pbn2(zone_, head, off, len, 0, buf.get(), bus, 0);
    if (!r.rc) {
        auto w = std::make_unique<completion>();
        init_completion(w.get());
        ndm_scratch *hs = sb_scratch(head);
        hs->comp_fn = sb_done;
        hs->comp_data = w.get();
        r.rc = ndm_submit_sb(head, zone_, 0);
        if (!r.rc && no_wait_) {
            // A card that never answers: after a minute of platform time the
            // chain, its waiter and its buffer are left to it.
            if (!wait_for_completion_timeout(w.get(), msecs_to_jiffies(60000))) {
                (void)w.release();
                (void)buf.release();
                r.rc = -ETIMEDOUT;
                return r;
            }
        } else if (!r.rc) {
            wait_for_completion(w.get());
        }
        unit_result u{};
        const u32 n = ndm_get_num_errors(head);
        for (u32 i = 0; i < n; i++) {
            u64 eoff = 0;
            u32 abs = 0, planes = 0, st = 0, extra = 0;
            // An entry that cannot be decoded is passed over and does not count towards the worst
            // status.
            if (ndm_get_einfo(zone_, head, i, &eoff, &abs, &planes, &st, &extra)) continue;
            if (st > r.worst) r.worst = st;
        }
        // The whole read reports as a single unit, with the worst status in plane 0's slot where
        // blk() looks.
        u.status[0] = (u16)r.worst;
        r.units.push_back(u);
        // A generation or submission error keeps precedence over a status from the chain.
        if (!r.rc) r.rc = ndm_blk_to_sio_status(r.worst);
        memcpy(out, buf.get(), len);
    }
    ndm_put_sb(zone_, head);
    return r;
}

// Brings things up in dependency order: common module, card, then ncxv3, which must find the card
// present. Any failure returns null, and the destructor of d takes down what was already up.
std::unique_ptr<data_drive> data_drive::up(std::string *why, u32, const std::string &image_dir)
{
    auto d = std::make_unique<data_drive>();
    if (plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=di"}, why))
        return nullptr;
    ncxcard::gen3_config cfg;
    cfg.image_dir = image_dir;
    auto c = ncxcard::gen3_assemble(cfg, why);
    if (!c) {
        // The destructor of d runs after this as well; its module_find() check then finds nothing
        // to remove.
        plat::module_remove("ncxcommon");
        return nullptr;
    }
    // The raw pointer is taken before the move, after which the host owns the card.
    d->card = c.get();
    if (ncxcard::host_add(std::move(c)) < 0 ||
        plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pms"}, why)) {
        return nullptr; // the destructor undoes what was done
    }
    d->dev = initialised_dev_instances[0];
    if (!d->dev || !d->dev->zones[0]) {
        if (why) *why = "no drive";
        return nullptr;
    }
    d->zone = d->dev->zones[0];
    d->engine = ncxcard::gen3_engine_of(*d->card);
    d->nand = d->card->nand();
    return d;
}

// Takes down in reverse order, and the module_find() checks let it run on a half-finished up().
// host_remove_all() removes every card of the host, so two drives cannot live side by side in one
// process.
data_drive::~data_drive()
{
    plat::release_parks();
    if (plat::module_find("ncxv3")) plat::module_remove("ncxv3");
    ncxcard::host_remove_all();
    if (plat::module_find("ncxcommon")) plat::module_remove("ncxcommon");
    plat::fault_clear();
}

// Translates the column's logical slice to the card's own slice number before asking for the die.
// A slice outside the layout gives -1; du and col are not range-checked.
int data_drive::die_of(u32 du, u32 col) const
{
    const col_desc &cd = zone->scbs[du].cols[col];
    const ncxcard::gen3_engine_layout l =
        ncxcard::gen3_engine_layout_for(card->layout(), nand->geometry(), card->ports());
    if (cd.slice >= l.slices.size()) return -1;
    return (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel, cd.subchannel, 0);
}

} // namespace ncx_test
