// The second generation's completion side on its card model: a read
// issued on a brought-up drive (requests and tags made here as the read
// issue makes them) ends through the response ring, the interrupt, the
// completion thread, a completion queue and the read's completion; and,
// in polled mode with no thread, the ring visits, acknowledgements,
// re-arms, power alerts and the completion queues driven directly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "card/gen2.h"
#include "card/nand_array.h"
#include "enor.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "op_queue.h"
#include "plat/module.h"
#include "port_regs.h"
#include "port_services.h"
#include "sch_cq.h"
#include "sch_rq.h"
#include "sch_dev.h"
#include "sch_ops.h"
#include "test_support.h"
#include "v2_sched_card.h"

using namespace ncxv2;
namespace hw = ncx_hw::gw2;

namespace
{

u16 crc16(const u8 *p, size_t n)
{
    u16 c = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (u16)((c >> 1) ^ 0xA001) : (u16)(c >> 1);
    }
    return c;
}

std::atomic<int> end_calls;
std::atomic<s32> end_err;
void count_end(nio *, s32 err)
{
    end_err = err;
    end_calls++;
}

class v2_cq : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ncx_test::load_v2_port_stack(&v2_));
        sema_init(&port_callback_mutex, 1);
        sema_init(&callback_mutex, 1);
        sch_module_init();
        ndm_tunables_reset();
        sch_tunables_reset();
        end_calls = 0;
        end_err = 0;
        std::string why;
        ncxcard::gen2_config cfg;
        cfg.device = 0x40;
        model_ = ncxcard::gen2_card::create(cfg, &why);
        ASSERT_TRUE(model_) << why;
        ASSERT_EQ(model_->attach(), 0);
        plat::module_scope scope(v2_);
        ASSERT_EQ(ncxcommon::gw_register_cb(0x40, &ncx_test::v2_card_ops, nullptr), 0);
        pc_ = find_gateway_by_id(0);
        ASSERT_NE(pc_, nullptr);
    }
    void TearDown() override
    {
        for (nio *n : early_)
            ndm_put_early_io(n);
        {
            plat::module_scope scope(v2_);
            ndm_shutdown(0);
            EXPECT_EQ(ncxcommon::gw_unregister_cb(0x40, nullptr), 0);
        }
        ndm_tunables_reset();
        sch_tunables_reset();
        port_release_cards();
        enor_module_global_cleanup();
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        model_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    // The drive up, polled (no threads, nothing read unless asked) or not.
    void bring_up(bool polled)
    {
        sch_in_uefi_mode = polled ? 1 : 0;
        plat::module_scope scope(v2_);
        ASSERT_EQ(ndm_init_lock(0, pc_, &init_cb_data), 0);
        dev_ = initialised_dev_instances[0];
        ASSERT_NE(dev_, nullptr);
        s_ = &dev_->state;
        zd_ = dev_->zone_table[0];
        ctl_ = s_->card->ctl[0].handle;
        ASSERT_NE(ctl_, nullptr);
        ASSERT_TRUE(s_->cq.ready);
    }

    // The ring back in step with the card: nothing left, both pointers at
    // the card's insertion offset (the shut-down waits for that).
    void resync_ring()
    {
        memset(ctl_->resp_q, 0, 65536);
        const u64 ins = fc_reg_read(ctl_, CR_RESPONSEQUEUEINSERTIONPTR);
        set_rem((u16)ins);
        fc_reg_write(ctl_, CR_RESPONSEQUEUEREMOVALPOINTER, ins);
    }
    // The port's interrupt entry reads the removal offset.
    void set_rem(u16 v) { std::atomic_ref<u16>(ctl_->resp_q_rem).store(v); }
    void put(u32 off, u16 w) { ((u16 *)((u8 *)ctl_->resp_q + (off & 0xFFFF)))[0] = w; }
    u16 get(u32 off) { return ((u16 *)((u8 *)ctl_->resp_q + (off & 0xFFFF)))[0]; }

    // An early read nio of one iounit over `descs` and its one request,
    // with an mtag of the first queue block's read pool bound to it as the
    // read issue binds one (owner, expected response).
    struct read_io {
        nio *io;
        zio *z;
        msc_req *rq;
        u16 mtag;
        u32 ctrl;
        mtag_record *t;
    };
    read_io make_read(const std::vector<iodesc> &descs, u32 len)
    {
        read_io r{};
        early_iorp rp{NIO_OP_READ, 1, (s32)descs.size(), 0, 0};
        EXPECT_EQ(ndm_get_early_io(zd_, &rp, &r.io), 0);
        if (!r.io) return r;
        early_.push_back(r.io);
        r.z = nio_to_zio(r.io);
        r.io->op = NIO_OP_READ;
        r.io->cnt = 1;
        r.io->end_io = count_end;
        for (size_t i = 0; i < descs.size(); i++)
            r.io->iodesc[i] = descs[i];
        iounit *iou = &r.io->iou[0];
        iou->iod = r.io->iodesc;
        iou->len = len;
        iou->iou_chksum = IOU_CHKSUM_INIT;
        r.z->comp_q = 3;
        r.z->reqs_submitted = 1;
        r.z->reqs_completed = 0;
        r.z->last_part = 1;
        r.z->in_use = 1;
        r.z->stage_state = 0;
        r.z->result = 0;
        sch_mscb_state *m = &s_->mscbs[0];
        msc_req *rq = zio_req(r.z, 0);
        rq->op = MSC_REQ_OP_READ;
        rq->zone = zd_;
        rq->zio = r.z;
        rq->iou = iou;
        rq->mscb = &m->rec;
        rq->mdb = &m->dus[0]->rec;
        rq->length = len;
        rq->num_cols = 1;
        rq->rd_retry_count = 0xFF;
        rq->sif = MSC_REQ_SI_FLAG_DATA_ATTR;
        const int tag = tagpool_take(&m->rd.pool);
        EXPECT_GE(tag, 0);
        r.mtag = (u16)tag;
        mtags_.push_back(std::make_unique<u16>(r.mtag));
        rq->mtags = mtags_.back().get();
        rq->num_mtags = 1;
        const dbuf_buf &b = m->rd.bufs[r.mtag - m->rd.pool.base];
        rq->dma_map = {(u64)(uintptr_t)b.host, (u64)b.dma, 0, 0, 0};
        rq->data_map = &rq->dma_map;
        r.ctrl = m->rec.ctrlr;
        r.t = &s_->mtags[r.ctrl][r.mtag];
        r.t->owner_req = rq;
        r.t->stats.ctr0_exp++;
        r.rq = rq;
        return r;
    }

    void mscb0_skip_lanes(u32 lanes) { zd_->z.mscb[0].missing_lmask = lanes; }
    // The first column of the first queue block's first DU.
    const dumap_col &col0() const { return zd_->map->du[s_->mscbs[0].dus[0]->rec.du].col[0]; }
    // Row 0 of that column's two slices written with two patterns: the
    // first 1024 bytes a read of it gives (16 bytes a slice in turn).
    std::vector<u8> program_row0()
    {
        const dumap_col &col = col0();
        const u32 ctrl = s_->mscbs[0].rec.ctrlr, ms = col.msl_in_ctl, ch = col.channel,
                  sub = col.subchannel;
        ncxcard::nand_array *nand = model_->nand();
        const u32 pb = nand->geometry().page_bytes();
        std::vector<u8> pa(pb), pbuf(pb);
        for (u32 i = 0; i < pb; i++) {
            pa[i] = (u8)(i * 7 + 3);
            pbuf[i] = (u8)(i * 11 + 5);
        }
        const u32 da = model_->die_of(ctrl, hw::metaslice_a(true, ms), ch, sub);
        const u32 db = model_->die_of(ctrl, hw::metaslice_b(true, ms), ch, sub);
        nand->program(da, 0, 1, 0, pa, 0);
        nand->program(db, 0, 1, 0, pbuf, 0);
        std::vector<u8> want(1024);
        for (u32 i = 0; i < 1024; i++)
            want[i] = (i / 16) % 2 ? pbuf[(i / 32) * 16 + i % 16] : pa[(i / 32) * 16 + i % 16];
        return want;
    }
    // A read nio as the FTL builds one: an early nio over `descs` for
    // `len` bytes at zone offset `off`.
    nio *ftl_read(u64 off, u32 len, const std::vector<iodesc> &descs, u32 nflags)
    {
        early_iorp rp{NIO_OP_READ, 1, (s32)descs.size(), 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_, &rp, &io), 0);
        if (!io) return nullptr;
        early_.push_back(io);
        io->op = NIO_OP_READ;
        io->cnt = 1;
        io->flags = nflags;
        io->end_io = count_end;
        for (size_t i = 0; i < descs.size(); i++)
            io->iodesc[i] = descs[i];
        io->iou[0].iod = io->iodesc;
        io->iou[0].offset = off;
        io->iou[0].len = len;
        return io;
    }
    // Committed entries of the operation queue of controller `k`.
    u64 committed(u32 k) const
    {
        port_controller *c = s_->card->ctl[k].handle;
        spin_lock(&c->opq->lock);
        const u64 p = c->opq->committed_pos;
        spin_unlock(&c->opq->lock);
        return p;
    }

    ncx_test::virtual_clock clock_;
    plat_module *v2_ = nullptr;
    std::unique_ptr<ncxcard::gen2_card> model_;
    port_card *pc_ = nullptr;
    dev_instance *dev_ = nullptr;
    sch_dev_state *s_ = nullptr;
    zone_desc *zd_ = nullptr;
    port_controller *ctl_ = nullptr;
    std::vector<nio *> early_;
    std::vector<std::unique_ptr<u16>> mtags_;
};

// Ring entries written by hand and the completion side's steps called from
// the test thread, on a polled drive: no thread of the drive runs.
class v2_cq_polled : public v2_cq
{
};

// A read on the card: response ring, interrupt, completion thread,
// completion queue, read completion, end_io once.
TEST_F(v2_cq, ReadEndsThroughTheRingAndTheThread)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(false));
    const dumap_col &col = col0();
    const u32 ctrl = s_->mscbs[0].rec.ctrlr, ms = col.msl_in_ctl, ch = col.channel,
              sub = col.subchannel;
    const std::vector<u8> want = program_row0();

    // Descriptors: one without an address (its 512 bytes unwritten), one
    // of 256, one longer than what is left.
    std::vector<u8> b1(256, 0xEE), b2(1024, 0xEE);
    read_io r = make_read(
        {{0, 512}, {(u64)(uintptr_t)b1.data(), 256}, {(u64)(uintptr_t)b2.data(), 1024}}, 1024);
    ASSERT_NE(r.rq, nullptr);
    const u64 early_before = zd_->io.early_completed.load();

    auto ctx = model_->decode_ctx(ctrl, ms, ch);
    const u32 t = (u32)r.mtag << hw::MTAG_SHIFT;
    const u32 a = (sub << (ctx.addr_bits - 2)) | 0;
    const u64 ops[4] = {
        hw::be_read_w0(t, 0, 0, ms, ch, sub),
        hw::w1_nand(true, hw::cmd_word(true, ctx.instr_off[hw::INSTR_READ]), a, 0),
        hw::fe_read_w0(true, t + 1, 1, t, hw::W0_DEP1, ms, ch, 0),
        hw::host_w1(r.rq->dma_map.bus, 1024),
    };
    EXPECT_EQ(tsr_nand_issue_ops(s_->card->ctl[ctrl].handle, ops, sizeof(ops)), 0);
    ASSERT_TRUE(ncx_test::eventually([] { return end_calls.load() == 1; }));
    EXPECT_EQ(end_err.load(), 0);
    EXPECT_EQ(memcmp(b1.data(), want.data() + 512, 256), 0);
    EXPECT_EQ(memcmp(b2.data(), want.data() + 768, 256), 0);
    EXPECT_EQ(b2[256], 0xEE); // exactly the request's bytes
    // The zone hands the FTL its deferred completion.
    EXPECT_EQ(zd_->z.dfc_fn, reinterpret_cast<void *>(&sch_dfc_fn));
    EXPECT_EQ(r.io->iou[0].iou_chksum,
              (u16)(0xFFFF - crc16(want.data(), 512) - crc16(want.data() + 512, 512)));
    EXPECT_EQ(r.t->stats.ctr0_got, 1u);
    EXPECT_EQ(s_->mscbs[0].rd.pool.map[r.mtag - s_->mscbs[0].rd.pool.base], 1u); // the tag back
    // Counted just after the end callback returns, on the completion thread.
    EXPECT_TRUE(
        ncx_test::eventually([&] { return zd_->io.early_completed.load() == early_before + 1; }));
    EXPECT_GE(s_->cst.intr_got, 1u);
    EXPECT_EQ(r.z->in_use, 0u);
    // Nothing more comes for it.
    EXPECT_FALSE(ncx_test::eventually([] { return end_calls.load() > 1; }, 50));
}

// The FTL's read, end to end: the request queues issue it to the port, the
// card runs it and answers on the response ring, the interrupt wakes the
// completion thread, and the completion queue ends the nio once with the
// data in its descriptors and its data attribute.
TEST_F(v2_cq, SubmittedReadEndsOnceWithItsData)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(false));
    // The first read of the op is sampled: the card gives it forced status
    // entries, which the error queue's reader takes.
    ASSERT_EQ(s_->mscbs[0].rd_path_count[MSC_REQ_OP_READ], 0u);
    const std::vector<u8> want = program_row0();
    std::vector<u8> b1(512, 0xEE), b2(512, 0xEE);
    nio *io =
        ftl_read(0, 1024, {{(u64)(uintptr_t)b1.data(), 512}, {(u64)(uintptr_t)b2.data(), 512}},
                 NIO_F_DATA_ATTR);
    ASSERT_NE(io, nullptr);
    const u32 ctrl = s_->mscbs[0].rec.ctrlr;
    const u64 p0 = committed(ctrl);
    ASSERT_EQ(ndm_submit_io(io, 1), 0);
    ASSERT_TRUE(ncx_test::eventually([] { return end_calls.load() == 1; }));
    EXPECT_GT(committed(ctrl), p0); // it went to the controller
    EXPECT_EQ(end_err.load(), 0);
    EXPECT_EQ(memcmp(b1.data(), want.data(), 512), 0);
    EXPECT_EQ(memcmp(b2.data(), want.data() + 512, 512), 0);
    EXPECT_EQ(io->iou[0].iou_chksum,
              (u16)(0xFFFF - crc16(want.data(), 512) - crc16(want.data() + 512, 512)));
    EXPECT_GE(s_->cst.intr_got, 1u);
    EXPECT_EQ(nio_to_zio(io)->in_use, 0u);
    // Its tags are back and nothing more comes for it.
    const tagpool &rd = s_->mscbs[0].rd.pool;
    for (u32 i = 0; i < rd.count; i++)
        EXPECT_EQ(rd.map[i], 1u) << i;
    EXPECT_FALSE(ncx_test::eventually([] { return end_calls.load() > 1; }, 50));
    // Its status entries are taken and acknowledged (the shut-down that
    // follows waits for that).
    EXPECT_EQ(fc_reg_read(ctl_, CR_ERRQUEUEINSERTIONPTR),
              fc_reg_read(ctl_, CR_ERRQUEUEREMOVALPOINTER));
}

// In polled mode the FTL's poll reads the device's response queues until
// its zone has nothing pending; the read ends once, in the poller.
TEST_F(v2_cq, PolledReadEndsInTheFtlsPoll)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    const std::vector<u8> want = program_row0();
    std::vector<u8> b(1024, 0xEE);
    nio *io = ftl_read(0, 1024, {{(u64)(uintptr_t)b.data(), 1024}}, 0);
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(ndm_submit_io(io, 1), 0);
    EXPECT_EQ(ndm_poll_for_pending_ios(zd_), 0);
    EXPECT_EQ(zd_->io.pending.load(), 0);
    EXPECT_EQ(end_calls.load(), 1);
    EXPECT_EQ(end_err.load(), 0);
    EXPECT_EQ(memcmp(b.data(), want.data(), 1024), 0);
    // The sampled read's status entries are taken in the same poll.
    EXPECT_EQ(fc_reg_read(ctl_, CR_ERRQUEUEINSERTIONPTR),
              fc_reg_read(ctl_, CR_ERRQUEUEREMOVALPOINTER));
}

// A read whose every column is skipped never reaches the controller; it
// still ends once, through its completion queue, its buffer untouched.
TEST_F(v2_cq, SkippedReadEndsThroughTheCompletionQueue)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(false));
    mscb0_skip_lanes(0x3); // column 0: both lanes missing
    std::vector<u8> b(512, 0xEE);
    nio *io = ftl_read(0, 512, {{(u64)(uintptr_t)b.data(), 512}}, 0);
    ASSERT_NE(io, nullptr);
    const u32 ctrl = s_->mscbs[0].rec.ctrlr;
    const u64 p0 = committed(ctrl);
    ASSERT_EQ(ndm_submit_io(io, 1), 0);
    ASSERT_TRUE(ncx_test::eventually([] { return end_calls.load() == 1; }));
    EXPECT_EQ(committed(ctrl), p0);
    EXPECT_TRUE(zio_req(nio_to_zio(io), 0)->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE);
    EXPECT_EQ(b, std::vector<u8>(512, 0xEE));
    EXPECT_EQ(nio_to_zio(io)->in_use, 0u);
    EXPECT_FALSE(ncx_test::eventually([] { return end_calls.load() > 1; }, 50));
    mscb0_skip_lanes(0);
}

// A visit ends at a tag word of 0; the removal offset wraps through its
// 16 bits and each wrap is counted; a misc-interrupt entry of kind 0 is
// consumed and acknowledged and nothing else happens.
TEST_F(v2_cq_polled, VisitStopsAtAnEmptySlotAndCountsWraps)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    for (u32 esz : {2u, 4u}) {
        SCOPED_TRACE(esz);
        resync_ring();
        const u8 saved = ctl_regs(ctl_)->resp_entry_size;
        ctl_regs(ctl_)->resp_entry_size = (u8)esz;
        const u32 start = 65536 - esz;
        set_rem((u16)start);
        const u64 wraps = ctl_->resp_wrap, processed = s_->cst.g.intr_processed;
        put(start, hw::RESP_MISC);
        put(0, hw::RESP_MISC);
        put(2 * esz, hw::RESP_MISC); // behind the empty slot at esz
        s_->cst.intr_pending = 1;
        comp_work_fn(s_, 5);
        EXPECT_EQ(ctl_->resp_q_rem, esz);
        EXPECT_EQ(ctl_->resp_wrap, wraps + 1);
        EXPECT_EQ(get(start), 0u);
        EXPECT_EQ(get(0), 0u);
        EXPECT_EQ(get(2 * esz), hw::RESP_MISC);
        EXPECT_EQ(fc_reg_read(ctl_, CR_RESPONSEQUEUEREMOVALPOINTER), esz);
        EXPECT_EQ(s_->cst.intr_pending, 0);
        EXPECT_EQ(s_->cst.g.intr_processed, processed + 1);
        EXPECT_EQ(s_->frozen, 0u);
        ctl_regs(ctl_)->resp_entry_size = saved;
    }
    resync_ring();
}

// With no interrupt pending a controller gives up at most 256 entries
// without acknowledging them and writes no register; the next interrupt's
// run takes the rest and writes the removal pointer.
TEST_F(v2_cq_polled, AtMost256UnacknowledgedWhileNoInterrupt)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    resync_ring();
    const u32 esz = ctl_regs(ctl_)->resp_entry_size == 4 ? 4 : 2;
    const u32 base = ctl_->resp_q_rem;
    const u64 reg = fc_reg_read(ctl_, CR_RESPONSEQUEUEREMOVALPOINTER);
    for (u32 i = 0; i < 300; i++)
        put(base + i * esz, hw::RESP_MISC);
    s_->cst.intr_pending = 0;
    comp_work_fn(s_, 5);
    EXPECT_EQ(ctl_->resp_q_rem, (u16)(base + 256 * esz));
    EXPECT_EQ(fc_reg_read(ctl_, CR_RESPONSEQUEUEREMOVALPOINTER), reg);
    EXPECT_EQ(s_->cst.resp_pend_hw_update[0], 256u);
    EXPECT_EQ(s_->cst.resp_removal_pend[0], 1u);
    EXPECT_EQ(s_->cst.g.no_intr_resp, 256u);
    s_->cst.intr_pending = 1;
    comp_work_fn(s_, 5);
    EXPECT_EQ(ctl_->resp_q_rem, (u16)(base + 300 * esz));
    EXPECT_EQ(fc_reg_read(ctl_, CR_RESPONSEQUEUEREMOVALPOINTER), (u64)(u16)(base + 300 * esz));
    EXPECT_EQ(s_->cst.resp_pend_hw_update[0], 0u);
    EXPECT_EQ(s_->cst.resp_removal_pend[0], 0u);
    resync_ring();
}

// Two time-outs that see entries outstanding, no interrupt and no progress
// give one re-arm; a third before the next interrupt only counts; the
// interrupt's run ends the re-arm.
TEST_F(v2_cq_polled, TwoSilentTimeoutsGiveOneRearm)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    resync_ring();
    const u64 ins = fc_reg_read(ctl_, CR_RESPONSEQUEUEINSERTIONPTR);
    // The card holds entries the host has not taken.
    fc_reg_write(ctl_, CR_RESPONSEQUEUEINSERTIONPTR, (u16)(ins + 8));
    sch_comp_state &c = s_->cst;
    // The drive's informational lines printed, to count them.
    s_->dbg->severity = 7;
    s_->dbg->catmask = 0xff;
    plat::log_capture log;
    comp_work_fn(s_, 0);
    EXPECT_EQ(c.thr_stuck, 1u); // the snapshot
    EXPECT_EQ(c.thr_intr_rearm, 0u);
    comp_work_fn(s_, 0);
    EXPECT_EQ(c.thr_intr_rearm, 1u);
    EXPECT_EQ(c.timeout_kicks, 1);
    EXPECT_NE(s_->cq.rearm_time, 0u);
    comp_work_fn(s_, 0);
    EXPECT_EQ(c.thr_intr_rearm, 1u);
    EXPECT_EQ(c.threshold_reached, 1u);
    EXPECT_EQ(log.count("Rearm info for drive 'a' controller 0."), 1u);
    EXPECT_EQ(log.count("Rearming the interrupt for drive 'a'."), 1u);
    // The interrupt: its latency taken, the next run clears the re-arm.
    comp_intr_handler(dev_);
    EXPECT_EQ(s_->cq.rearm_time, 0u);
    c.intr_pending = 1;
    comp_work_fn(s_, 5);
    EXPECT_EQ(s_->cq.rearm_state, 0);
    EXPECT_EQ(c.old_resp_removal[0], ~0ull);
    fc_reg_write(ctl_, CR_RESPONSEQUEUEINSERTIONPTR, ins);
    resync_ring();
    // Nothing outstanding: an empty time-out.
    const u64 empty = c.no_pending_resp;
    comp_work_fn(s_, 0);
    EXPECT_EQ(c.no_pending_resp, empty + 1);
}

// Responses the card model cannot send: a second completion for a tag
// whose expected response has come, and a kind of 0x0000 or 0x6000 without
// the misc bit, stop the card.
TEST_F(v2_cq_polled, BadResponsesStopTheCard)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    std::vector<u8> b(1024);
    read_io r = make_read({{(u64)(uintptr_t)b.data(), 1024}}, 1024);
    ASSERT_NE(r.rq, nullptr);
    r.t->stats.ctr0_got = r.t->stats.ctr0_exp; // its response came
    const u16 tag = (u16)((r.mtag << hw::MTAG_SHIFT) | 1);
    for (u16 w : {(u16)(0x4000 | tag), (u16)(0x6000 | tag), (u16)tag}) {
        SCOPED_TRACE(w);
        resync_ring();
        put(ctl_->resp_q_rem, w);
        s_->cst.intr_pending = 1;
        plat::log_capture log;
        EXPECT_TRUE(ncx_test::parks([&] { comp_work_fn(s_, 5); }));
        if ((w & 0xE000) == 0x4000)
            EXPECT_TRUE(log.contains("Unexpected CTR0 response on tag=0x"));
        else
            EXPECT_TRUE(log.contains("recieved on tag 0x"));
        EXPECT_EQ(end_calls.load(), 0);
        s_->frozen = 0;
    }
    // A completion for an mtag never issued has no request to complete.
    r.t->owner_req = nullptr;
    resync_ring();
    put(ctl_->resp_q_rem, (u16)(0x4000 | tag));
    s_->cst.intr_pending = 1;
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { comp_work_fn(s_, 5); }));
    EXPECT_TRUE(log.contains("when not expected"));
    s_->frozen = 0;
    resync_ring();
}

// A forced-error completion with no stag pending goes straight to the
// request's completion, through its completion queue to end_io, and owes
// the error queue's acknowledgement; without the request's marked-packet
// flag it stops the card.
TEST_F(v2_cq_polled, ForcedErrorCompletion)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked);
        std::vector<u8> b(1024);
        read_io r = make_read({{(u64)(uintptr_t)b.data(), 1024}}, 1024);
        ASSERT_NE(r.rq, nullptr);
        if (marked) r.rq->sif |= MSC_REQ_SI_FLAG_FORCED_ERR_PKT;
        r.t->fep_pend_stag_mask = 0;
        resync_ring();
        const u16 err_rem = 0x40;
        ctl_->err_q_rem = err_rem;
        put(ctl_->resp_q_rem, (u16)(hw::RESP_FORCED_DONE | (r.mtag << hw::MTAG_SHIFT) | 1));
        s_->cst.intr_pending = 1;
        const int ends = end_calls.load();
        if (marked) {
            comp_work_fn(s_, 5);
            EXPECT_EQ(end_calls.load(), ends + 1);
            EXPECT_EQ(r.t->stats.ctr0_got, 1u);
            EXPECT_EQ(fc_reg_read(ctl_, CR_ERRQUEUEREMOVALPOINTER), err_rem);
        } else {
            plat::log_capture log;
            EXPECT_TRUE(ncx_test::parks([&] { comp_work_fn(s_, 5); }));
            EXPECT_TRUE(log.contains("w/o MSC_REQ_SI_FLAG_FORCED_ERR_PKT"));
            EXPECT_EQ(end_calls.load(), ends);
            s_->frozen = 0;
        }
        r.t->owner_req = nullptr;
    }
    fc_reg_write(ctl_, CR_ERRQUEUEREMOVALPOINTER, 0);
    ctl_->err_q_rem = 0;
    resync_ring();
}

// A user buffer that refuses the copy fails the nio with -EFAULT; the host
// goes on.
TEST_F(v2_cq_polled, UserBufferCopyFailureFailsTheNio)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    std::vector<u8> b(1024);
    read_io r = make_read({{(u64)(uintptr_t)b.data(), 1024}}, 1024); // not a user buffer
    ASSERT_NE(r.rq, nullptr);
    r.io->flags |= NIO_F_USER_BUF;
    EXPECT_EQ(do_rd_dcq_processing(r.rq), ENDIO_DONE);
    EXPECT_EQ(r.z->result, -EFAULT);
    r.t->owner_req = nullptr;
}

// The read's completion decides on a reissue: a front-end error (retry
// count 0 to 2) runs again, the fourth run and a back-end error (0xFF)
// deliver with their status. The queue block is busy here, so a read run
// again waits on its read queue.
TEST_F(v2_cq_polled, ReadRunsAtMostFourTimes)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    sch_mscb_state *m = &s_->mscbs[0];
    struct row {
        u8 retry;
        EndIO first; // what the completion returns
        u8 retry_after;
    };
    for (const row &w : {row{0, ENDIO_PENDING, 1}, row{2, ENDIO_PENDING, 3}, row{3, ENDIO_DONE, 3},
                         row{0xFF, ENDIO_DONE, 0xFF}}) {
        SCOPED_TRACE((int)w.retry);
        std::vector<u8> b(1024, 0xEE);
        read_io r = make_read({{(u64)(uintptr_t)b.data(), 1024}}, 1024);
        ASSERT_NE(r.rq, nullptr);
        memset((void *)(uintptr_t)r.rq->dma_map.cpu, 0x5A, 1024);
        r.rq->sif |= MSC_REQ_SI_FLAG_COL_STATUS;
        r.rq->rd_retry_count = w.retry;
        r.rq->num_plane_status = 1;
        r.rq->plane_status[0] = NDM_BLOCK_STATUS_UE;
        r.t->stats.ctr0_got++; // its response came
        const int ends = end_calls.load();
        ASSERT_TRUE(rq_trylock(&m->issue_lock));
        EXPECT_EQ(do_rd_dcq_processing(r.rq), w.first);
        EXPECT_EQ(r.rq->rd_retry_count, w.retry_after);
        // Its tags go back either way.
        EXPECT_EQ(m->rd.pool.map[r.mtag - m->rd.pool.base], 1u);
        if (w.first == ENDIO_DONE) {
            EXPECT_EQ(b[0], 0x5A); // delivered
            EXPECT_EQ(r.z->result, sch_zio_status(NDM_BLOCK_STATUS_UE));
            EXPECT_TRUE(mpscq_empty(&m->rd_req_q.list));
        } else {
            EXPECT_EQ(b[0], 0xEE);
            EXPECT_EQ(end_calls.load(), ends);
            EXPECT_EQ(mpscq_peek(&m->rd_req_q.list), &r.rq->qnode);
            EXPECT_FALSE(r.rq->sif & (MSC_REQ_SI_FLAG_COL_STATUS | MSC_REQ_SI_FLAG_CREDITS));
            mpscq_take(&m->rd_req_q.list);
        }
        rq_unlock(&m->issue_lock);
        r.t->owner_req = nullptr;
    }
}

// Force-wake completions announced and not seen within 200 us of the
// wake are dropped; the thread then waits for the interrupt again.
TEST_F(v2_cq_polled, ForceWakeWindowExpires)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    ncx_test::manual_clock mc;
    resync_ring();
    sch_setup_force_wake_comp_thread(zd_, 2);
    sch_force_wake_comp_thread(zd_);
    EXPECT_EQ(s_->cst.force_wake_pending, 2);
    EXPECT_TRUE(comp_wait_cond_fn(s_));
    comp_work_fn(s_, 5);
    EXPECT_EQ(s_->cst.force_wake_pending, 2); // within the window
    mc.advance_ms(1);
    comp_work_fn(s_, 5);
    EXPECT_EQ(s_->cst.force_wake_pending, 0);
    EXPECT_EQ(s_->cst.g.force_wake_cleared, 1u);
    EXPECT_FALSE(comp_wait_cond_fn(s_));
}

// ---- completion queues, on a polled drive's queues (no thread drains
// them behind the test's back)

EndIO scripted[4];
std::atomic<int> scripted_i;
EndIO scripted_dcq(msc_req *)
{
    return scripted[scripted_i++ % 4];
}
std::atomic<int> stage_calls;
std::function<void()> during_stage;
void stage_cb(nio *)
{
    stage_calls++;
    if (during_stage) during_stage();
}

class v2_cq_queues : public v2_cq
{
  protected:
    void SetUp() override
    {
        v2_cq::SetUp();
        saved_ = op_static_info[MSC_REQ_OP_ERASE].dcq_fn;
        op_static_info[MSC_REQ_OP_ERASE].dcq_fn = scripted_dcq;
        scripted_i = 0;
        stage_calls = 0;
        during_stage = nullptr;
    }
    void TearDown() override
    {
        op_static_info[MSC_REQ_OP_ERASE].dcq_fn = saved_;
        v2_cq::TearDown();
    }
    // A request of an erase nio whose completion returns what the script
    // says, pushed by the completion thread onto queue q.
    msc_req *push(u32 q, int nreq = 1)
    {
        early_iorp rp{NIO_OP_ERASE, 1, 0, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_, &rp, &io), 0);
        early_.push_back(io);
        io->op = NIO_OP_ERASE;
        io->end_io = count_end;
        io->early_done = stage_cb;
        zio *z = nio_to_zio(io);
        z->comp_q = (u8)q;
        z->in_use = 1;
        z->stage_state = 0;
        msc_req *rq = nullptr;
        for (int i = 0; i < nreq; i++) {
            rq = zio_req(z, 0);
            rq->op = MSC_REQ_OP_ERASE;
            rq->zone = zd_;
            rq->zio = z;
            rq->sif = 0;
            comp_thread_push(s_, rq);
        }
        return rq;
    }
    sch_dcq_fn saved_ = nullptr;
};

TEST_F(v2_cq_queues, DrainBudgetsAndTheLock)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    scripted[0] = scripted[1] = scripted[2] = scripted[3] = ENDIO_DONE;
    push(5);
    EXPECT_EQ(drain_one_compq(s_, 5, 0, 0), 0); // budget 0: untouched
    EXPECT_EQ(*cq_pending_byte(&s_->cq, 5), 1u);
    // Another drainer holds the lock: nothing, the pending byte stays.
    s_->cq.q[5].lock = 0;
    EXPECT_EQ(drain_one_compq(s_, 5, 4, 0), 0);
    EXPECT_EQ(*cq_pending_byte(&s_->cq, 5), 1u);
    EXPECT_EQ(end_calls.load(), 0);
    s_->cq.q[5].lock = 1;
    EXPECT_EQ(drain_one_compq(s_, 5, 4, 0), 1);
    EXPECT_EQ(end_calls.load(), 1);
    // The FTL's deferred completion drains for it in its thread.
    push(9);
    sch_dfc_fn(zd_, 1);
    EXPECT_EQ(end_calls.load(), 2);
    EXPECT_EQ(s_->active_submitters->load(), 0);
    EXPECT_EQ(*cq_pending_byte(&s_->cq, 5), 0u);
    EXPECT_EQ(s_->cq.q[5].lock.load(), 1);
}

// EndIO 2 then 3: the stage callback at 2, end_io at 3; 3 arriving while
// the stage callback runs: end_io after the callback.
TEST_F(v2_cq_queues, TwoStageNios)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    scripted[0] = ENDIO_STAGE1;
    scripted[1] = ENDIO_STAGE2;
    msc_req *rq = push(2);
    EXPECT_EQ(drain_one_compq(s_, 2, 1, 0), 1);
    EXPECT_EQ(stage_calls.load(), 1);
    EXPECT_EQ(end_calls.load(), 0);
    EXPECT_EQ(rq->zio->stage_state, 2u);
    sch_endio_dispatch(rq, ENDIO_STAGE2);
    EXPECT_EQ(end_calls.load(), 1);

    // The second stage reported by another thread during the callback.
    scripted_i = 0;
    msc_req *r2 = push(4);
    int ends_in_cb = -1;
    during_stage = [&] {
        sch_endio_dispatch(r2, ENDIO_STAGE2);
        ends_in_cb = end_calls.load();
    };
    EXPECT_EQ(drain_one_compq(s_, 4, 1, 0), 1);
    EXPECT_EQ(ends_in_cb, 1); // not ended inside the callback
    EXPECT_EQ(end_calls.load(), 2);
}

// More than 3 undrained pushes mark a queue backlogged; the scheduler
// thread's share drains up to its budget over the marked queues and
// clears the marks of queues no longer behind.
TEST_F(v2_cq_queues, BackloggedQueues)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    for (EndIO &e : scripted)
        e = ENDIO_PENDING;
    for (int i = 0; i < 20; i++) {
        push(1);
        push(6);
    }
    EXPECT_EQ(s_->backlog_mask, (1ull << 1) | (1ull << 6));
    EXPECT_EQ(do_sch_comp_work(s_, 32), 32);
    EXPECT_EQ(s_->backlog_mask, 1ull << 6);
    EXPECT_EQ(do_sch_comp_work(s_, 32), 8);
    EXPECT_EQ(s_->backlog_mask, 0u);
    EXPECT_EQ(do_sch_comp_work(s_, 32), 0);
}

// A power alert: 1 when the card reports it, 2 at the first check with the
// credits under their limit, 0 no earlier than 50,000 us after it came;
// nothing moves while the credits are over the limit.
TEST_F(v2_cq, PowerAlertStates)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(true));
    ncx_test::manual_clock mc;
    resync_ring();
    rl_state rl{};
    ASSERT_EQ(rl_init(&rl, 100, &s_->cq.rl, nullptr, &s_->frozen, s_->dbg), 0);
    rl.allocated = 200; // over the limit
    s_->cq.rl.rl = &rl;
    model_->set_power_alert(true);
    ASSERT_TRUE(ncx_test::eventually([&] {
        poll_on_respq(s_, 0);
        return s_->cq.rl.inst_pwr_throttling.load() != 0;
    }));
    EXPECT_EQ(s_->cq.rl.inst_pwr_throttling.load(), 1u);
    mc.advance_ms(60);
    check_and_clear_power_alert(s_);
    EXPECT_EQ(s_->cq.rl.inst_pwr_throttling.load(), 1u); // over the limit
    rl.allocated = 0;
    s_->cq.alert_sec = 0;
    struct timeval tv;
    do_gettimeofday(&tv);
    s_->cq.alert_sec = (u64)tv.tv_sec;
    s_->cq.alert_usec = (u64)tv.tv_usec;
    check_and_clear_power_alert(s_);
    EXPECT_EQ(s_->cq.rl.inst_pwr_throttling.load(), 2u);
    mc.advance_ms(49);
    check_and_clear_power_alert(s_);
    EXPECT_EQ(s_->cq.rl.inst_pwr_throttling.load(), 2u);
    mc.advance_ms(1);
    check_and_clear_power_alert(s_);
    EXPECT_EQ(s_->cq.rl.inst_pwr_throttling.load(), 0u);
    model_->set_power_alert(false);
    s_->cq.rl.rl = nullptr;
    rl_cleanup(&rl);
    resync_ring();
}

} // namespace
