// The FTL's I/O entry of the second-generation scheduler, on the zone and
// scheduler state of the second-generation card model: nio pools and early
// nios, validation with its messages, the split into requests, submission
// into the recording core, synchronous and list submission, polled
// completion through the card's response ring, DPP buffer pools and the
// card timers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plat/dma.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "port_periph.h"
#include "port_regs.h"
#include "sch_ops.h"
#include "tsr_timer.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;

// Fixture for tests that stop at the scheduler's core: the zone comes from v2_sched_zone, but its
// core is core_, which records every submission and completes nothing. An I/O submitted here stays
// open until the test ends it with nio_core_end_zio, so a test decides when an end comes and with
// which errno. A nio must be ended before it is put back or submitted again.
class v2_nio : public ncx_test::v2_sched_zone
{
  protected:
    // A fatal assertion in the base SetUp leaves only that function, so the failure is asked for
    // again here before zd_ is used. The core is installed last because it needs the finished
    // zone.
    void SetUp() override
    {
        ncx_test::v2_sched_zone::SetUp();
        if (HasFatalFailure()) return;
        // The zone registers its own feature; its pools show themselves under it.
        ASSERT_NE(zd_->z.dbg, nullptr);
        nio_core_standin_init(&core_);
        zd_->core = &core_;
    }
    // The pools belong to the zone and have to go while zd_ still exists, hence before the base
    // TearDown. pools_ is set only after a successful ndm_init_io_structures, so a test whose
    // build failed does not clean up what was never made.
    void TearDown() override
    {
        if (pools_) ndm_cleanup_io_structures(zd_.get());
        ncx_test::v2_sched_zone::TearDown();
    }

    // What an FTL asks of the zone.
    io_sizing_params sizing() const
    {
        // A baseline that builds without error; tests that want another shape change single fields
        // of their own copy. The read sizes give classes from 4 KiB to 64 KiB with 4 KiB iounits,
        // and small_objs becomes the object limit of the smallest read class, which the limit test
        // later uses up.
        io_sizing_params p{};
        p.normal_rd_sz = zd_->z.read_block_size;
        p.rd_io_sz = 65536;
        p.rd_iou_sz = 4096;
        p.normal_wr_sz = zd_->z.write_block_size;
        p.wr_io_sz = 2 * zd_->z.write_block_size;
        p.wr_iou_sz = zd_->z.write_block_size;
        p.er_io_sz = zd_->z.erase_block_size;
        p.er_iou_sz = zd_->z.erase_block_size;
        p.dw_io_sz = 16384;
        p.dw_sect_sz = 512;
        p.usb_io_sz = 131072;
        p.dw_iou_sz = zd_->z.data_write_block_size;
        p.iodesc_sz = 4096;
        p.priv_sz = 64;
        p.small_objs = 8;
        return p;
    }
    // ASSERT_EQ leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to keep
    // from running on without pools.
    void make_pools()
    {
        const io_sizing_params p = sizing();
        ASSERT_EQ(ndm_init_io_structures(zd_.get(), &p), 0);
        pools_ = true;
    }
    u64 ctr(int idx) { return mp_ctr_grp_get_val(&ctrs_, idx); }

    // The request's fields are op, iounits, iodescs, private size and stage mask. The op in the
    // request only shapes the allocation, while submission goes by io->op, so that is set here too
    // and a test may still overwrite it. A failed allocation gives null.
    nio *early(u32 op, s32 ious, s32 bufs, u32 stages = 0)
    {
        early_iorp rp = {op, ious, bufs, 0, stages};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (io) io->op = op;
        return io;
    }
    // One iounit with one iodesc over the test's buffer.
    void unit(nio *io, s32 i, u64 off, u64 len, u32 flags, s32 iod = -1)
    {
        // Units must be filled in rising order, because each call sets cnt to i + 1 and the last
        // one decides how many iounits are submitted. All iodescs cover the start of the same
        // buffer, as no data moves here. iod -1 pairs iounit i with iodesc i, and a nio without
        // iodescs keeps its iod untouched.
        iounit &u = io->iou[i];
        u.offset = off;
        u.len = len;
        u.flags = flags;
        if (io->iodesc) {
            const s32 k = iod < 0 ? i : iod;
            u.iod = &io->iodesc[k];
            io->iodesc[k] = {(u64)(uintptr_t)buf_.data(), len};
        }
        io->cnt = i + 1;
    }
    // The errno is stored with 1000 added so that a successful end can be told from no end at all:
    // 0 leaves 1000 in caller_ctx, -5 would leave 995. Setting any end_io also makes a submission
    // return without waiting for the end.
    static void async_end(nio *io, s32 err) { io->caller_ctx = (u64)(s64)err + 1000; }

    nio_core_standin core_;
    std::vector<u8> buf_ = std::vector<u8>(1 << 20);
    bool pools_ = false;
};

// Polled, on the card: the submitter's own poll and the zone's poll read
// the controller's response ring.
class v2_nio_polled : public ncx_test::v2_sched_io
{
  protected:
    // A read of a page the card holds nothing on ends with the card's
    // error; an erase ends well.
    nio *erased_read(u64 off)
    {
        // With end_io cleared the submission is synchronous: ndm_submit_io polls the card itself
        // and returns the I/O's errno, rather than reporting through a completion function. The
        // nio may be null, so callers check it. Every such read uses the same buffer, whose
        // content is never looked at.
        nio *n = make_nio_buf(NIO_OP_READ, off, 4096, buf_.data());
        if (n) n->end_io = nullptr;
        return n;
    }
    nio *erase(u64 off)
    {
        nio *n = make_nio(NIO_OP_ERASE, off, zd_->z.erase_block_size);
        if (n) n->end_io = nullptr;
        return n;
    }

    std::vector<u8> buf_ = std::vector<u8>(65536);
};

// ---- pools

TEST_F(v2_nio, PoolClassesServeBySize)
{
    // The data of a write block: 8 pages of 15 data sectors on this card.
    EXPECT_EQ(zd_->z.data_write_block_size, 8u * 15 * 512);
    ASSERT_NO_FATAL_FAILURE(make_pools());
    nio_zone *io = zd_io(zd_.get());
    // Read classes 4 KiB .. 64 KiB (below twice 64 KiB), write classes up to
    // twice the write buffer, delayed-write classes 4 KiB .. 128 KiB.
    EXPECT_EQ(io->ncls[NIO_OP_READ], 5u);
    // Class k takes I/O up to 4 KiB << k. Five read classes are thus 4, 8, 16, 32 and 64 KiB, and
    // delayed-write class 5 is 4 << 5 = 128 KiB, which is where the number in its name comes from.
    EXPECT_STREQ(io->cls[NIO_OP_READ][0].name, "ncxsch_a0_r4");
    EXPECT_STREQ(io->cls[NIO_OP_DW][5].name, "ncxsch_a0_d128");
    EXPECT_STREQ(io->normal.name, "ncxsch_io_a0_no");
    EXPECT_EQ(io->ncls[NIO_OP_DW], 6u);
    EXPECT_EQ(io->normal.max_io_sz[NIO_OP_ERASE], zd_->z.erase_block_size);
    EXPECT_EQ(io->cls[NIO_OP_READ][0].pool->limit, 8);                // small_objs
    EXPECT_EQ(io->cls[NIO_OP_READ][1].pool->limit, 24 * zd_->z.ndus); // per DU
    // The array is walked in full, so slots without a pool have to be skipped.
    for (const ndm_io_pool &p : io->cls[NIO_OP_DW])
        if (p.pool) {
            EXPECT_LE(p.obj_size, (u64)ZIO_POOLED_MAX) << p.name;
        }

    // The sizes sit on the class borders, because the smallest class that holds the size must
    // serve it: 4096 still fits class 0, 4097 moves to class 1, 65536 is the last read size and
    // 65537 is refused. Erases have no classes and come from the normal pool, whose limit is
    // exactly one erase block.
    struct row {
        u32 op;
        u64 io_sz;
        const ndm_io_pool *want; // null: refused
    } rows[] = {
        {NIO_OP_READ, 4096, &io->cls[0][0]},
        {NIO_OP_READ, 4097, &io->cls[0][1]},
        {NIO_OP_READ, 8192, &io->cls[0][1]},
        {NIO_OP_READ, 65536, &io->cls[0][4]},
        {NIO_OP_READ, 65537, nullptr},
        {NIO_OP_DW, 1, &io->cls[1][0]},
        {NIO_OP_ERASE, zd_->z.erase_block_size, &io->normal},
        {NIO_OP_ERASE, zd_->z.erase_block_size + 1, nullptr},
        {NIO_OP_SUB_BI_READ, 4096, nullptr}, // no limit recorded for it
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.op << " " << r.io_sz);
        plat::log_capture log;
        // The counters run on from row to row, so each row compares with its own snapshot. Every
        // nio of an earlier row has been put back, which makes frees equal to allocs at this
        // point; that is why the free counter can be checked against allocs + 1 below.
        const u64 fails = ctr(SCH_DS_IO_FAIL), allocs = ctr(SCH_DS_IO_ALLOC);
        iorp rp = {r.op, r.io_sz, 1, 1};
        nio *n = nullptr;
        const int rc = ndm_get_io(zd_.get(), &rp, &n, 1);
        if (!r.want) {
            EXPECT_EQ(rc, -EINVAL);
            EXPECT_TRUE(log.contains("There is no pool to match requested object size. Requested "
                                     "object size is: " +
                                     std::to_string(r.io_sz) + "."));
            EXPECT_EQ(ctr(SCH_DS_IO_FAIL), fails); // not counted
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ctr(SCH_DS_IO_ALLOC), allocs + 1);
        zio *z = nio_to_zio(n);
        EXPECT_EQ(z->pool, r.want);
        EXPECT_EQ(z->zone, zd_.get());
        EXPECT_EQ(n->op, (u32)NIO_OP_NONE);
        // The iounits lie inside the pooled object at the layout's offset, so they come and go
        // with the zio and are never freed on their own.
        EXPECT_EQ(n->iou, (iounit *)((char *)z + r.want->layout.iou_off));
        EXPECT_NE(n->iodesc, nullptr);
        EXPECT_EQ(z->max_msc_reqs, r.want->max_msc_reqs);
        ndm_put_io(n);
        EXPECT_EQ(ctr(SCH_DS_IO_FREE), allocs + 1);
    }

    plat::log_capture log;
    iorp rp = {NIO_OP_READ, 4096, 1, 0};
    nio *n = nullptr;
    ASSERT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), 0);
    EXPECT_EQ(n->iodesc, nullptr); // sized without iodescs
    ndm_put_io(n);
    // Asking for two iounits in a 4 KiB read is refused with -EINVAL; the request is not moved up
    // to a larger class that would have room for them.
    rp = {NIO_OP_READ, 4096, 2, 1};
    EXPECT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("Invalid IO alloc req MAX/Req: IOunits (0/2) IOBuffs (1/1).") ||
                log.contains("IOunits (1/2)"));
    rp = {NIO_OP_NONE, 4096, 1, 1};
    EXPECT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("The IO allocation request has invalid optype: 7."));

    // Two of one request in one pool operation; three are refused.
    rp = {NIO_OP_READ, 8192, 1, 2};
    nio *two[3] = {};
    EXPECT_EQ(ndm_get_multiple_io(zd_.get(), &rp, 3, two, 1), -EINVAL);
    ASSERT_EQ(ndm_get_multiple_io(zd_.get(), &rp, 2, two, 1), 0);
    EXPECT_EQ(nio_to_zio(two[0])->pool, nio_to_zio(two[1])->pool);
    // The zios are looked up while the nios are still owned. After the put only the pointer values
    // in the array are compared, and the objects behind them must no longer be touched.
    zio *za = nio_to_zio(two[0]), *zb = nio_to_zio(two[1]);
    ndm_put_multiple_io(2, two);
    EXPECT_EQ((void *)two[0], (void *)za); // the array holds the objects
    EXPECT_EQ((void *)two[1], (void *)zb);

    // At its object limit a no-wait taker fails at once and is counted.
    rp = {NIO_OP_READ, 4096, 1, 1};
    // Eight is the limit of the 4 KiB class, taken from small_objs, so the ninth taker meets an
    // empty pool. Unlike a request with bad sizes, this failure counts in SCH_DS_IO_FAIL.
    std::vector<nio *> held;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), 0);
        held.push_back(n);
    }
    const u64 fails = ctr(SCH_DS_IO_FAIL);
    EXPECT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), -ENOMEM);
    EXPECT_EQ(ctr(SCH_DS_IO_FAIL), fails + 1);
    // A taker that may wait sleeps until a put.
    std::atomic<task_struct *> who{nullptr};
    std::atomic<nio *> got{nullptr};
    // The thread publishes its task first so that the test can see it asleep. Without that, an
    // empty got could simply mean the thread had not run yet. The thread reads rp by reference, so
    // rp must not change until it is joined.
    std::thread t([&] {
        who = current;
        nio *g = nullptr;
        EXPECT_EQ(ndm_get_io(zd_.get(), &rp, &g, 0), 0);
        got = g;
    });
    ASSERT_TRUE(ncx_test::comes_to_wait(who));
    EXPECT_EQ(got.load(), nullptr);
    ndm_put_io(held.back());
    ncx_test::join_idle(t);
    ASSERT_NE(got.load(), nullptr);
    // The object put back went to the sleeping taker, so the last entry is replaced by what that
    // taker received. Otherwise the loop below would put one nio twice or leave one out.
    held.back() = got.load();
    for (nio *h : held)
        ndm_put_io(h);
}

// Large delayed-write classes hold their requests by pointer, from a
// request pool of their own that the submission draws on.
TEST_F(v2_nio, PointerHeldRequestsComeAndGoWithTheSubmission)
{
    io_sizing_params sp = sizing();
    sp.dw_iou_sz = 512; // sector-granular delayed writes: many requests an object
    ASSERT_EQ(ndm_init_io_structures(zd_.get(), &sp), 0);
    pools_ = true;
    nio_zone *io = zd_io(zd_.get());
    const ndm_io_pool *ptr = nullptr;
    for (const ndm_io_pool &p : io->cls[NIO_OP_DW])
        if (p.pool && p.req_by_ptr && !ptr) ptr = &p;
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(std::string(ptr->req_pool_name), std::string(ptr->name) + "_msc");
    // The size asked for is the class's own maximum, which no smaller class can hold, so the nio
    // is certain to come from the pool picked above.
    iorp rp = {NIO_OP_DW, ptr->max_io_sz[NIO_OP_DW], 1, 1};
    nio *n = nullptr;
    ASSERT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), 0);
    zio *z = nio_to_zio(n);
    ASSERT_EQ(z->pool, ptr);
    EXPECT_EQ(z->inline_reqs, nullptr);
    n->op = NIO_OP_DW;
    unit(n, 0, 0, 4096, IOU_F_DW_START | IOU_F_DW_WRITE | IOU_F_DW_COMMIT);
    n->end_io = async_end;
    ASSERT_EQ(ndm_submit_io(n, 1), 0);
    // One iounit with start, write and commit needs three requests. They are drawn from the
    // request pool at submission, not when the nio is taken, and all of them are back once the zio
    // has ended and the nio has been put.
    EXPECT_EQ(z->msc_held, 3);
    EXPECT_EQ(atomic_read(&ptr->req_pool->outstanding), 3);
    nio_core_end_zio(z, 0);
    ndm_put_io(n);
    EXPECT_EQ(atomic_read(&ptr->req_pool->outstanding), 0);
}

TEST_F(v2_nio, PoolSizingErrorsAndFailuresUnwind)
{
    // Each row spoils one fresh copy of the sizing. The third sets rd_io_sz to 0 so that no read
    // class is built; only then does the bad object count reach the delayed-write pools and show
    // their message instead of the read one. The last row has no message and is judged by its
    // errno alone.
    struct row {
        void (*edit)(io_sizing_params *);
        const char *msg;
    } rows[] = {
        {[](io_sizing_params *p) { p->small_objs = 1; },
         "Read IO pool creation failed due to invalid number of objects.  Min: 2 Max: 1 Size: "
         "4096"},
        {[](io_sizing_params *p) { p->priv_sz = 200000; },
         "Read Pool (io-sz: 4096) IO object size calculated as "},
        {[](io_sizing_params *p) {
             p->rd_io_sz = 0;
             p->small_objs = 1;
         },
         "DW IO pool creation failed due to invalid number of objects.  Min: 2 Max: 1 Size: 4096"},
        {[](io_sizing_params *p) { p->iodesc_sz = 0; }, nullptr},
    };
    for (const row &r : rows) {
        io_sizing_params p = sizing();
        r.edit(&p);
        plat::log_capture log;
        EXPECT_EQ(ndm_init_io_structures(zd_.get(), &p), -EINVAL) << (r.msg ? r.msg : "");
        if (r.msg) {
            EXPECT_TRUE(log.contains(r.msg)) << r.msg;
        }
        nio_zone *io = zd_io(zd_.get());
        // The class counts of the three classed operations and the normal pool's flag add up to 0
        // only if nothing is still recorded as built. That is what allows the next row to start a
        // new build on the same zone.
        EXPECT_EQ(io->ncls[0] + io->ncls[1] + io->ncls[2] + (u32)io->normal_made, 0u);
    }
    // Any allocation of the build failing leaves nothing behind.
    const io_sizing_params p = sizing();
    int rc = -1, fails = 0;
    // Each round lets skip allocations pass and fails the next one, so the failure walks through
    // the whole build. Once skip exceeds the number of allocations nothing fails, rc becomes 0 and
    // the loop ends; 2000 merely bounds it. The fault is cleared before the checks, as the last
    // round leaves it armed and unused.
    for (int skip = 0; rc && skip < 2000; skip++) {
        plat::fault_arm("kmalloc", 1, skip);
        rc = ndm_init_io_structures(zd_.get(), &p);
        plat::fault_clear();
        if (rc) {
            fails++;
            EXPECT_EQ(rc, -ENOMEM) << skip;
            nio_zone *io = zd_io(zd_.get());
            EXPECT_EQ(io->ncls[0] + io->ncls[1] + io->ncls[2] + (u32)io->normal_made, 0u);
        }
    }
    ASSERT_EQ(rc, 0);
    // Shows that the fault really hit the build. If no allocation were ever made to fail, the loop
    // would end on its first round and prove nothing.
    EXPECT_GT(fails, 0);
    pools_ = true;
}

// ---- early nios

TEST_F(v2_nio, EarlyIoShapesAndRefusals)
{
    // reqs is the number of iounits times the requests each can need. For delayed writes that is
    // the number of bits in stages, so three iounits with 0b101 give 6, and a mask of 0 means all
    // three stages, giving 9. A sub-bi read takes two requests an iounit, a plain read one.
    struct row {
        u32 op;
        s32 ious, bufs;
        u32 stages;
        s32 reqs;
    } rows[] = {
        {NIO_OP_DW, 3, 1, 0b101, 6},
        {NIO_OP_DW, 3, 1, 0, 9},
        {NIO_OP_SUB_BI_READ, 2, 2, 0, 4},
        {NIO_OP_READ, 2, 0, 0, 2},
    };
    for (const row &r : rows) {
        nio *n = early(r.op, r.ious, r.bufs, r.stages);
        ASSERT_NE(n, nullptr);
        zio *z = nio_to_zio(n);
        EXPECT_EQ(z->max_msc_reqs, r.reqs);
        EXPECT_EQ(z->msc_held, r.reqs);
        EXPECT_EQ(z->pool, nullptr);
        EXPECT_EQ(n->euc, -1);
        EXPECT_EQ(n->priv, nullptr);
        EXPECT_EQ(n->iodesc == nullptr, r.bufs == 0);
        for (s32 i = 0; i < r.reqs; i++)
            ASSERT_NE(zio_req(z, i), nullptr);
        ndm_put_early_io(n);
    }
    EXPECT_EQ(ctr(SCH_DS_EIO_ALLOC), 4u);
    EXPECT_EQ(ctr(SCH_DS_EIO_FREE), 4u);

    plat::log_capture log;
    // A value that is not null, so that the check after the refusal proves the call itself cleared
    // the caller's pointer.
    nio *n = (nio *)1;
    early_iorp bad = {NIO_OP_NONE, 1, 0, 0, 0};
    EXPECT_EQ(ndm_get_early_io(zd_.get(), &bad, &n), -EINVAL);
    EXPECT_EQ(n, nullptr);
    EXPECT_TRUE(log.contains("The Early-IO allocation request has invalid optype: 7."));
    bad = {NIO_OP_READ, 0, -1, 5, 0};
    EXPECT_EQ(ndm_get_early_io(zd_.get(), &bad, &n), -EINVAL);
    EXPECT_TRUE(log.contains("Invalid Early-IO alloc req. IO units/IO buffers req(0/-1), Private "
                             "buffer size=5."));
    // Bad early requests do count as failures, in contrast to bad requests to the pools, which
    // leave SCH_DS_IO_FAIL as it was.
    EXPECT_EQ(ctr(SCH_DS_EIO_FAIL), 2u);

    // Each piece failing in turn: nothing is left (the sanitizer build
    // sees leaks), the failure is logged and counted.
    early_iorp rp = {NIO_OP_DW, 2, 2, 16, 0};
    int rc = -1;
    // The loop has no upper bound and ends when skip reaches the number of allocations. Two
    // iounits with all three stages need 6 requests, which with the other five pieces makes 11:
    // rounds 0 to 10 fail and round 11 succeeds, leaving a usable nio in n.
    for (int skip = 0; rc; skip++) {
        plat::log_capture l2;
        plat::fault_arm("kmalloc", 1, skip);
        rc = ndm_get_early_io(zd_.get(), &rp, &n);
        plat::fault_clear();
        if (rc) {
            EXPECT_EQ(rc, -ENOMEM);
            EXPECT_TRUE(l2.contains(
                "The Early-IO allocation request failed with memory allocation failure."));
        }
    }
    EXPECT_EQ(ctr(SCH_DS_EIO_FAIL), 2u + 11u); // header, 2 arrays, private, pointers, 6 requests
    EXPECT_NE(n->priv, nullptr);
    ndm_put_early_io(n);
}

TEST_F(v2_nio, ReturningToTheWrongKindOfPoolStops)
{
    ASSERT_NO_FATAL_FAILURE(make_pools());
    iorp rp = {NIO_OP_READ, 4096, 1, 1};
    nio *n = nullptr;
    ASSERT_EQ(ndm_get_io(zd_.get(), &rp, &n, 1), 0);
    plat::log_capture log;
    // The stop has to come before anything is released: the same nio is still whole afterwards and
    // goes back properly through the matching put. The log is read only after parks has seen the
    // call stop.
    EXPECT_TRUE(ncx_test::parks([&] { ndm_put_early_io(n); }));
    EXPECT_TRUE(log.contains(" the IO request freed through ndm_put_early_io() did not come from a "
                             "IO pool on device 0, Zone a0"));
    ndm_put_io(n);
    // An early nio has no pool to go back to: a stop, not a fault.
    n = early(NIO_OP_READ, 1, 1);
    EXPECT_TRUE(ncx_test::parks([&] { ndm_put_io(n); }));
    EXPECT_TRUE(log.contains(" the IO request freed through ndm_put_io() did not come from a IO "
                             "pool on device 0, Zone a0"));
    ndm_put_early_io(n);
}

TEST_F(v2_nio, WaitForEarlyIo)
{
    EXPECT_EQ(ndm_wait_for_early_io(zd_.get()), 0u);
    nio *n = early(NIO_OP_READ, 1, 1);
    unit(n, 0, 0, 4096, 0);
    n->end_io = async_end;
    ASSERT_EQ(ndm_submit_io(n, 1), 0);
    EXPECT_EQ(zd_io(zd_.get())->early_submitted.load(), 1u);
    // The start value is none of the possible answers, since 0 and 1 are both real counts. The
    // test then waits for early_waits to rise, so that the unchanged value shows a waiter that is
    // held and not a thread that has yet to start.
    std::atomic<u64> got{~0ull};
    std::thread t([&] { got = ndm_wait_for_early_io(zd_.get()); });
    EXPECT_TRUE(ncx_test::eventually([&] { return zd_io(zd_.get())->early_waits.load() > 0; }));
    EXPECT_EQ(got.load(), ~0ull);
    nio_core_end_zio(nio_to_zio(n), 0);
    ncx_test::join_idle(t);
    EXPECT_EQ(got.load(), 1u);
    EXPECT_EQ(n->caller_ctx, 1000u);
    ndm_put_early_io(n);

    // More ended than submitted stops the card.
    zd_io(zd_.get())->early_completed = 2;
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { ndm_wait_for_early_io(zd_.get()); }));
    EXPECT_TRUE(log.contains("Number of Early IO called back is higher than Early IO submitted for "
                             "drive 0Early IO submitted = 1, Early IO completed = 2"));
}

// ---- validation

struct vcase {
    const char *what;
    u32 op;
    u32 nflags;
    u64 off, len;
    u32 flags;
    u8 skip0, skip1;
    int esr;
    int no_dp;       // the zone without two-plane support
    const char *msg; // null: accepted
};

TEST_F(v2_nio, ValidationRefusesWithItsMessages)
{
    // wb is the whole write block and wd only its data part, 61440 bytes on this card. The two are
    // not interchangeable: write offsets are aligned to wb, while write lengths are measured in
    // wd.
    const u64 rb = zd_->z.read_block_size, wb = zd_->z.write_block_size,
              wd = zd_->z.data_write_block_size;
    // col is one subchannel's share of the data part, the length a one-subchannel unit covers.
    const u64 eb = zd_->z.erase_block_size, col = wd / zd_->z.mbi;
    const u32 DP = IOU_F_DOUBLE_PLANE, SK = IOU_F_SKIP_SLICE;
    const u32 ALL = IOU_F_DW_START | IOU_F_DW_WRITE | IOU_F_DW_COMMIT;
    char ecc[160], first_plane[96], no_dp[128], big[128];
    // The read starts 512 bytes before the end of the data part and is 1024 long, so its second
    // half lies beyond wd: 60928 + 1024 = 61952 against 61440.
    snprintf(ecc, sizeof(ecc), "IOunit with offset %llu, length %llu is on ECC area.",
             (unsigned long long)(wd - 512), 1024ull);
    snprintf(first_plane, sizeof(first_plane), "IOUnit offset %llu is not in the first plane.",
             (unsigned long long)eb);
    snprintf(no_dp, sizeof(no_dp),
             "IOUnit flags has double plane flag set, but zone a0 has no double plane support.");
    snprintf(big, sizeof(big), "IOUnit is greater than block size(iou_len=%llu blk_size=%llu).",
             (unsigned long long)(rb + 512), (unsigned long long)rb);
    // The skip rows count in slices of wd / 8 = 7680 bytes, and a length of wd - 2 * 7680 = 46080
    // fits a mask with two bits. Mask 0x3 is therefore accepted. Mask 0x1 is refused as uneven
    // with ESR on; with ESR off that test is left out for plane 0, and the same row fails on its
    // length instead, because one skipped slice does not match. Plane 1 is tested for evenness
    // either way.
    const vcase cases[] = {
        {"len 0", NIO_OP_READ, 0, 0, 0, 0, 0, 0, 0, 0,
         "The size of IOUnit specified as 0 is invalid."},
        {"offset", NIO_OP_READ, 0, 100, 512, 0, 0, 0, 0, 0,
         "The IOUnit offset is not aligned. Offset: 100 Alignment Boundary: 512."},
        {"len align, ESR on", NIO_OP_DW, 0, 0, 100, IOU_F_DW_WRITE, 0, 0, 1, 0,
         "The IOUnit length is not aligned. Length: 100 Alignment Boundary: 64."},
        {"len align, ESR off", NIO_OP_DW, 0, 0, 100, IOU_F_DW_WRITE, 0, 0, 0, 0, nullptr},
        {"too long", NIO_OP_READ, 0, 0, rb + 512, 0, 0, 0, 0, 0, big},
        {"read on ECC", NIO_OP_READ, 0, wd - 512, 1024, 0, 0, 0, 0, 0, ecc},
        {"read DP without 2 planes", NIO_OP_READ, 0, 0, 512, DP, 0, 0, 0, 1, no_dp},
        {"write DP odd EB", NIO_OP_WRITE, 0, eb, 2 * wd, DP, 0, 0, 0, 1, first_plane},
        {"write DP even EB", NIO_OP_WRITE, 0, 2 * eb, 2 * wd, DP, 0, 0, 0, 1, nullptr},
        {"skip odd mask, ESR on", NIO_OP_WRITE, 0, 0, wd - 2 * (wd / 8), SK, 0x1, 0, 1, 0,
         "IOUnit skip slice mask is not even(iou_skip_slice_mask=0x1) for plane 0."},
        {"skip mask all slices", NIO_OP_WRITE, 0, 0, wd, SK, 0xff, 0, 1, 0,
         "IOUnit skip slice mask is not even(iou_skip_slice_mask=0xff) for plane 0."},
        {"skip, ESR off", NIO_OP_WRITE, 0, 0, wd - 2 * (wd / 8), SK, 0x1, 0, 0, 0,
         "Invalid combination of IOU len and skip slice mask (opcode=2, iou_len="},
        {"skip ok", NIO_OP_WRITE, 0, 0, wd - 2 * (wd / 8), SK, 0x3, 0, 1, 0, nullptr},
        {"both masks zero", NIO_OP_WRITE, 0, 0, 2 * wd, SK | DP, 0, 0, 0, 0,
         "IOUnit skip slice masks of boththe planes are zero which is invalid. "},
        {"plane 1 odd, not ESR-gated", NIO_OP_WRITE, 0, 0, 2 * wd, SK | DP, 0, 0x4, 0, 0,
         "IOUnit skip slice mask is not even(iou_skip_slice_mask=0x4) for plane 1."},
        {"onesch with skip", NIO_OP_DW, 0, 0, col, IOU_F_ONESCH | SK | ALL, 3, 0, 0, 0,
         "IOUnit skip slice flag specified with onesch flag which is invalid."},
        {"usb with start", NIO_OP_DW, NIO_F_USB_IOUS, 0, 512, ALL, 0, 0, 0, 0,
         "IO submission failed due to unsupported dw ops with usb aggregation. io-flags=0x800, "
         "iounit-flags=0x38."},
        {"pci scattered read", NIO_OP_READ, NIO_F_PCI_SCATTERED, 0, 512, 0, 0, 0, 0, 0,
         "IO submission failed due to invalid pci scattered flag. io-flags 0x40, opcode=0."},
        {"scattered and iou dma", NIO_OP_WRITE, NIO_F_PCI_SCATTERED | NIO_F_USE_IOU_DMA_BUF, 0, wd,
         0, 0, 0, 0, 0,
         "IO submission failed due to invalid combination of pci scattered flag and use iounit "
         "dma buffer flag. io-flags 0x140, opcode=2."},
        {"usb on read", NIO_OP_READ, NIO_F_USB_IOUS, 0, 512, 0, 0, 0, 0, 0,
         "IO submission failed due to invalid usb ious flag (io-flags=0x800) for  opcode=0."},
        {"write offset", NIO_OP_WRITE, 0, wb / 2, wd, 0, 0, 0, 0, 0,
         "The IOUnit offset is not aligned."},
        {"no op", NIO_OP_NONE, 0, 0, 512, 0, 0, 0, 0, 0,
         "IO submission failed due to invalid opcode 7."},
    };
    // Every row sets both zone switches itself, ESR and the two-plane bit 0x20, so no row depends
    // on the one before it. The saved mask is put back after the loop for the submissions that
    // follow.
    const u64 cap = zd_->z.cap_mask;
    for (const vcase &k : cases) {
        SCOPED_TRACE(k.what);
        zd_->z.esr_on = (u8)k.esr;
        zd_->z.cap_mask = k.no_dp ? cap & ~0x20ull : cap | 0x20;
        // No early nio can be had for NIO_OP_NONE, so that row takes one shaped for a read and
        // gets its invalid op afterwards.
        nio *n = early(k.op == NIO_OP_NONE ? NIO_OP_READ : k.op, 1, 1, 0);
        ASSERT_NE(n, nullptr);
        n->op = k.op;
        n->flags = k.nflags;
        unit(n, 0, k.off, k.len, k.flags);
        n->iou[0].iou_skip_slice_mask[0] = k.skip0;
        n->iou[0].iou_skip_slice_mask[1] = k.skip1;
        n->end_io = async_end;
        plat::log_capture log;
        // Taken before the submission to show that a refused I/O never reaches the core, while an
        // accepted one reaches it exactly once.
        const u32 calls = core_.ncalls;
        const int rc = ndm_submit_io(n, 1);
        if (k.msg) {
            EXPECT_EQ(rc, -EINVAL);
            EXPECT_TRUE(log.contains(k.msg)) << k.msg;
            // A refusal has to give up the claim on the zio. If in_use stayed set, the caller
            // could not correct the nio and submit it again without hitting the reuse stop.
            EXPECT_EQ(nio_to_zio(n)->in_use, 0u);
            EXPECT_EQ(core_.ncalls, calls);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(core_.ncalls, calls + 1);
            nio_core_end_zio(nio_to_zio(n), 0);
        }
        // Both counters must agree after every row, accepted or refused. A refused early I/O that
        // stayed counted as submitted would leave ndm_wait_for_early_io waiting for an end that
        // never comes.
        EXPECT_EQ(zd_io(zd_.get())->early_submitted.load(),
                  zd_io(zd_.get())->early_completed.load());
        ndm_put_early_io(n);
    }
    zd_->z.esr_on = 0;
    zd_->z.cap_mask = cap;

    // A zero length comes with the descriptor dump.
    nio *n = early(NIO_OP_READ, 1, 1);
    unit(n, 0, 0, 0, 0);
    n->end_io = async_end;
    plat::log_capture log;
    EXPECT_EQ(ndm_submit_io(n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("IOUNIT_VALIDATION_FAIL: iot "));
    EXPECT_TRUE(log.contains(" iou[0] offset 0x0 len 0x0 flags 0x0 p0_status=(0x0,0,0) "
                             "p0_det_status=0x0"));
    // The same nio is used again after its refusal. The count is tested even though iounit 0 is
    // still filled in, and it has a dump with a tag of its own.
    n->cnt = 0;
    EXPECT_EQ(ndm_submit_io(n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("IO submission failed due to invalid count 0."));
    EXPECT_TRUE(log.contains("INVAL-CNT: iot "));
    ndm_put_early_io(n);
}

TEST_F(v2_nio, DependentPairRules)
{
    const u32 W = IOU_F_DW_WRITE | IOU_F_ONESCH;
    // Both iounits of a pair must be one-subchannel writes, must agree on being PCI mapped, and
    // the dependent may not commit. The messages print the flags as they are: one-subchannel 0x1,
    // write 0x10, commit 0x20, dependency 0x40 and mapped 0x80, so W with dependency is 0x51 and a
    // mapped W is 0x91.
    struct row {
        const char *what;
        u32 f0, f1;
        u32 nflags;
        const char *msg;
    } rows[] = {
        {"pair", W | IOU_F_DEP, W, 0, nullptr},
        {"first not one-subchannel", IOU_F_DW_WRITE | IOU_F_DEP, W, 0,
         "Invalid iounit with dependency(op=1 iou_flags=0x50 io_flags=0x0)."},
        {"dependent not one-subchannel", W | IOU_F_DEP, IOU_F_DW_WRITE, 0,
         "Invalid dependent iounit(op=1 iou_flags=0x51 dep_iou_flags=0x10 io_flags=0x0)."},
        {"dependent mapped, first not", W | IOU_F_DEP, W | IOU_F_PCI_MAPPED, 0,
         "Invalid dependent iounit(op=1 iou_flags=0x51 dep_iou_flags=0x91 io_flags=0x0)."},
        {"dependent commits", W | IOU_F_DEP, W | IOU_F_DW_COMMIT, 0,
         "Invalid dependent iounit(op=1 iou_flags=0x51 dep_iou_flags=0x31 io_flags=0x0)."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        nio *n = early(NIO_OP_DW, 2, 2, 0);
        unit(n, 0, 0, 4096, r.f0);
        unit(n, 1, 4096, 4096, r.f1);
        n->flags = r.nflags;
        n->end_io = async_end;
        plat::log_capture log;
        const int rc = ndm_submit_io(n, 1);
        if (r.msg) {
            EXPECT_EQ(rc, -EINVAL);
            EXPECT_TRUE(log.contains(r.msg)) << r.msg;
        } else {
            ASSERT_EQ(rc, 0);
            // The dependent's request takes the last slot of the range.
            const nio_core_call c = nio_core_standin_call(&core_, core_.ncalls - 1);
            // The core is handed one request although two iounits were submitted. The dependent's
            // request is not counted; it is reached through partner from the first, so whatever
            // handles the first request must carry the second along.
            EXPECT_EQ(c.n, 1);
            EXPECT_EQ(c.early, 1);
            zio *z = nio_to_zio(n);
            EXPECT_EQ(zio_req(z, 0)->partner, zio_req(z, 1));
            EXPECT_EQ(zio_req(z, 1)->iou, &n->iou[1]);
            EXPECT_EQ(zio_req(z, 1)->stats_class, (u32)MSC_REQ_OP_DW_WRITE);
            nio_core_end_zio(z, 0);
        }
        ndm_put_early_io(n);
    }
    // A dependent with a zero length is invalid as a dependent.
    nio *n = early(NIO_OP_DW, 2, 2, 0);
    unit(n, 0, 0, 4096, W | IOU_F_DEP);
    unit(n, 1, 4096, 0, W);
    n->end_io = async_end;
    plat::log_capture log;
    EXPECT_EQ(ndm_submit_io(n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("The size of IOUnit specified as 0 is invalid."));
    EXPECT_TRUE(log.contains("Dependent Iounit is invalid."));
    ndm_put_early_io(n);
}

TEST_F(v2_nio, ClaimedTwiceOrLaterPartUnclaimedStops)
{
    // The arguments that end ndm_submit_partial_io are first iounit, count, first part and last
    // part. A first part claims the zio and a later part relies on that claim, so the test tries
    // each on the wrong state: a first part on a claimed zio, and a last part on one that has
    // ended.
    nio *n = early(NIO_OP_READ, 2, 2);
    unit(n, 0, 0, 4096, 0);
    unit(n, 1, 8 * zd_->z.read_block_size, 4096, 0);
    n->end_io = async_end;
    ASSERT_EQ(ndm_submit_partial_io(n, 1, 0, 1, 1, 0), 0);
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { ndm_submit_partial_io(n, 1, 0, 1, 1, 1); }));
    EXPECT_TRUE(log.contains("IO structure reused.  IO structure address: 0x"));
    EXPECT_TRUE(log.contains("ZIO already in use on device 0, Zone a0"));
    // The stop above must not have disturbed the running I/O: its true last part is still accepted
    // and completes it.
    ASSERT_EQ(ndm_submit_partial_io(n, 1, 1, 1, 0, 1), 0);
    nio_core_end_zio(nio_to_zio(n), 0);
    EXPECT_TRUE(ncx_test::parks([&] { ndm_submit_partial_io(n, 1, 1, 1, 0, 1); }));
    EXPECT_TRUE(log.contains("invalid last partial io on device 0, Zone a0"));
    // More iounits in use than the zio holds: a stop after three seconds.
    n->cnt = 3;
    EXPECT_TRUE(ncx_test::parks([&] { ndm_submit_io(n, 1); }));
    EXPECT_TRUE(log.contains("io->cnt used is more than what was allocated in ZIO. \t\t\tallocated "
                             "2, used 3, early_io 1, op 0, pool early-io on device 0, Zone a0"));
    // An I/O in several parts counts once as an early submission, and the calls that stopped add
    // nothing.
    EXPECT_EQ(zd_io(zd_.get())->early_submitted.load(), 1u); // the two-part I/O only
    ndm_put_early_io(n);
}

// ---- the split

TEST_F(v2_nio, SplitIntoRequests)
{
    // unit_sp is one subchannel's share of the data part, so mbi * unit_sp is one plane's full
    // data. Start and commit requests carry that length, doubled for two planes, while the write
    // request carries the iounit's own length.
    const u64 wd = zd_->z.data_write_block_size, unit_sp = wd / zd_->z.mbi;
    const u32 ALL = IOU_F_DW_START | IOU_F_DW_WRITE | IOU_F_DW_COMMIT;
    zd_->z.cap_mask |= 0x20;
    struct stage {
        u32 op, cls, len;
    };
    // early is 1 in the rows with a delayed-write stage and 0 in the others. The two-plane classes
    // 10 to 12 appear when all three stages come together; a lone two-plane write keeps class 2,
    // and a two-plane write without DW has class 13.
    struct row {
        const char *what;
        u32 op;
        u64 len;
        u32 flags;
        s32 reqs, early;
        stage st[3];
    } rows[] = {
        {"three stages",
         NIO_OP_DW,
         4096,
         ALL,
         3,
         1,
         {{1, 1, (u32)(zd_->z.mbi * unit_sp)}, {2, 2, 4096}, {3, 3, (u32)(zd_->z.mbi * unit_sp)}}},
        {"three stages, double plane",
         NIO_OP_DW,
         4096,
         ALL | IOU_F_DOUBLE_PLANE,
         3,
         1,
         {{1, 10, (u32)(zd_->z.mbi * 2 * unit_sp)},
          {2, 11, 4096},
          {3, 12, (u32)(zd_->z.mbi * 2 * unit_sp)}}},
        {"one subchannel start",
         NIO_OP_DW,
         4096,
         IOU_F_DW_START | IOU_F_ONESCH,
         1,
         0,
         {{1, 1, (u32)unit_sp}}},
        {"write-only, double plane",
         NIO_OP_DW,
         4096,
         IOU_F_DW_WRITE | IOU_F_DOUBLE_PLANE,
         1,
         1,
         {{2, 2, 4096}}},
        {"sub-bi",
         NIO_OP_SUB_BI_READ,
         zd_->z.read_block_size,
         0,
         2,
         0,
         {{8, 8, (u32)zd_->z.read_block_size}, {8, 8, (u32)zd_->z.read_block_size}}},
        {"non-DW write DP",
         NIO_OP_WRITE,
         2 * wd,
         IOU_F_DOUBLE_PLANE,
         1,
         0,
         {{4, 13, (u32)(2 * wd)}}},
        {"erase",
         NIO_OP_ERASE,
         zd_->z.erase_block_size,
         0,
         1,
         0,
         {{5, 5, (u32)zd_->z.erase_block_size}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        nio *n = early(r.op, 1, 1, 0);
        unit(n, 0, 0, r.len, r.flags);
        n->end_io = async_end;
        // The second argument is 0, yet the call returns at once, because async_end is installed
        // and nothing has to be waited for. The request is still open while the checks read it and
        // is ended at the bottom of the loop.
        ASSERT_EQ(ndm_submit_io(n, 0), 0);
        const nio_core_call c = nio_core_standin_call(&core_, core_.ncalls - 1);
        zio *z = nio_to_zio(n);
        EXPECT_EQ(c.z, z);
        EXPECT_EQ(c.first, 0);
        EXPECT_EQ(c.n, r.reqs);
        EXPECT_EQ(c.early, r.early);
        EXPECT_EQ(c.first_part, 1);
        EXPECT_EQ(c.last_part, 1);
        EXPECT_EQ(c.help, 1);
        for (s32 i = 0; i < r.reqs; i++) {
            const msc_req *q = zio_req(z, i);
            EXPECT_EQ(q->op, r.st[i].op) << i;
            EXPECT_EQ(q->stats_class, r.st[i].cls) << i;
            EXPECT_EQ(q->length, r.st[i].len) << i;
            EXPECT_EQ(q->iou, &n->iou[0]);
            EXPECT_EQ(q->zone, zd_.get());
            EXPECT_EQ(q->phys_loc.du, 0u);
            ASSERT_NE(q->mdb, nullptr);
            EXPECT_EQ(q->mdb, &dev_->state.mdbs[0].rec);
            EXPECT_EQ(q->mscb, dev_->state.mdbs[0].rec.mscb);
        }
        if (r.op == NIO_OP_DW && r.reqs == 3) {
            // Start heads the chain with the two later stages behind it.
            EXPECT_EQ(zio_req(z, 0)->n_chained, 2);
            EXPECT_EQ(zio_req(z, 0)->link, zio_req(z, 1));
            EXPECT_EQ(zio_req(z, 1)->link, zio_req(z, 2));
            EXPECT_EQ(zio_req(z, 2)->link, nullptr);
        }
        if (r.op == NIO_OP_SUB_BI_READ) {
            // Each of the two requests covers the whole read block, so the length does not tell
            // them apart; the flags do, and the second points back at the first through partner.
            EXPECT_EQ(zio_req(z, 0)->rqf, (u32)RQF_SUB_BI_FIRST);
            EXPECT_EQ(zio_req(z, 1)->rqf, (u32)RQF_SUB_BI_SECOND);
            EXPECT_EQ(zio_req(z, 1)->partner, zio_req(z, 0));
        }
        // Statuses reset at submission.
        EXPECT_EQ(n->iou[0].iou_chksum, IOU_CHKSUM_INIT);
        nio_core_end_zio(z, 0);
        ndm_put_early_io(n);
    }
    // The terms follow the table's order and come to 12 requests. The early counter gets 1 from
    // each of the three rows that contain a delayed write, however many stages they have.
    EXPECT_EQ(ctr(SCH_DS_MSC_SUBMIT), 3u + 3 + 1 + 1 + 2 + 1 + 1);
    EXPECT_EQ(ctr(SCH_DS_EMSC_SUBMIT), 3u);

    // An offset beyond the zone: lbn2pbn refuses, and so the submission.
    nio *n = early(NIO_OP_READ, 1, 1);
    // The zone's size is the first offset outside it. It is aligned and the length is valid, so
    // validation lets it through and the address translation is what refuses it.
    unit(n, 0, zd_->z.size, 512, 0);
    n->end_io = async_end;
    plat::log_capture log;
    EXPECT_EQ(ndm_submit_io(n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("lbn2pbn failed on zone: a0 offset: " + std::to_string(zd_->z.size) +
                             " rc: -22."));
    ndm_put_early_io(n);
}

// Iodescs and counts may come from user space: what the zio cannot hold
// or the mapping does not cover is refused, and the card keeps running.
TEST_F(v2_nio, UserReachableOverflowsAreRefused)
{
    // A mapping of one read block, the largest read iounit.
    const u32 rb = (u32)zd_->z.read_block_size;
    pci_map m{};
    m.dma = 0x100000;
    m.size = rb;
    char past[256];
    // The end addresses in the message are start plus length: the mapping ends at 0x100000 + rb,
    // and the iodesc of rb + 1 bytes at 0x100001 + rb, one byte further.
    snprintf(past, sizeof(past),
             "Invalid dma_address for pci mapped buffer in iounit.iou-flags 0x80, "
             "mapped-pci-start-addr 0x100000,mapped-pci-end-addr 0x%llx, iodesc-buf-addr "
             "0x100000,iodesc-buf-end-addr 0x%llx",
             0x100000ull + rb, 0x100001ull + rb);
    // The iounit's length stays valid in every row, so only the iodesc can be at fault. In the
    // last row one iodesc of rb / 2 covers half of the iounit, so a second would be needed, and
    // the nio was allocated with one.
    struct row {
        const char *what;
        u64 addr, len; // of the one iodesc
        u32 iou_len;
        std::string msg;
    } rows[] = {
        {"inside", 0x100000, rb, rb, ""},
        {"one byte past", 0x100000, rb + 1, rb, past},
        {"before", 0xfffff, 16, 16, "iodesc-buf-addr 0xfffff,"},
        {"more iodescs than held", 0x100000, rb / 2, rb,
         "num_iodescs used is more than what was allocated in ZIO. allocated 1 used 2 early_io 1 "
         "op 0, pool early-io"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        nio *n = early(NIO_OP_READ, 1, 1);
        n->dma_map = &m;
        // This must come before the iodesc is set, because unit fills iodesc 0 with the address of
        // the test's buffer, which lies outside the mapping. The row's bus address and length then
        // replace it.
        unit(n, 0, 0, r.iou_len, IOU_F_PCI_MAPPED);
        n->iodesc[0] = {r.addr, r.len};
        n->end_io = async_end;
        plat::log_capture log;
        // The count of frozen cards is compared with its value before, since a refusal here has to
        // be an errno and nothing more. Contrast the iounit count above the allocation, which does
        // stop the card.
        const u32 frozen = dev_->state.frozen;
        const int rc = ndm_submit_io(n, 1);
        EXPECT_EQ(dev_->state.frozen, frozen);
        if (!r.msg.empty()) {
            EXPECT_EQ(rc, -EINVAL);
            EXPECT_TRUE(log.contains(r.msg)) << r.msg;
            EXPECT_FALSE(log.contains("frozen state"));
        } else {
            EXPECT_EQ(rc, 0);
            nio_core_end_zio(nio_to_zio(n), 0);
        }
        ndm_put_early_io(n);
    }
    // An iodesc pointer outside the nio's array.
    nio *n = early(NIO_OP_READ, 1, 1);
    // Address and length are those a valid iodesc would have. It is the place of the descriptor
    // itself, outside the nio's own array, that must get the submission refused.
    iodesc stray = {(u64)(uintptr_t)buf_.data(), 4096};
    unit(n, 0, 0, 4096, 0);
    n->iou[0].iod = &stray;
    n->end_io = async_end;
    EXPECT_EQ(ndm_submit_io(n, 1), -EINVAL);
    ndm_put_early_io(n);
    // More stages than the early nio was sized for.
    n = early(NIO_OP_DW, 1, 1, 0b010);
    unit(n, 0, 0, 4096, IOU_F_DW_START | IOU_F_DW_WRITE | IOU_F_DW_COMMIT);
    n->end_io = async_end;
    plat::log_capture log;
    EXPECT_EQ(ndm_submit_io(n, 1), -EINVAL);
    EXPECT_TRUE(log.contains("num_msc_reqs used is more than what was allocated in ZIO. allocated "
                             "1 used 3 early_io 1 op 1, pool early-io"));
    EXPECT_EQ(nio_to_zio(n)->in_use, 0u);
    ndm_put_early_io(n);
}

TEST_F(v2_nio, AggregatedPathAndItsRefusal)
{
    nio *n = early(NIO_OP_DW, 2, 2, 0b010);
    n->flags = NIO_F_USB_IOUS;
    pci_map m{};
    // The mapping starts at the buffer's own address because unit puts that address into the
    // iodescs, and iounits marked as PCI mapped must lie inside the mapping.
    m.dma = (u64)(uintptr_t)buf_.data();
    m.size = buf_.size();
    n->dma_map = &m;
    unit(n, 0, 0, 512, IOU_F_DW_WRITE | IOU_F_PCI_MAPPED);
    unit(n, 1, 512, 512, IOU_F_DW_WRITE | IOU_F_PCI_MAPPED);
    n->end_io = async_end;
    ASSERT_EQ(ndm_submit_io(n, 1), 0);
    nio_core_call c = nio_core_standin_call(&core_, core_.ncalls - 1);
    EXPECT_EQ(c.aggr, 1);
    EXPECT_EQ(c.n, 2);
    // The two writes count as a single submission when they are aggregated, although the core is
    // told of two requests.
    EXPECT_EQ(ctr(SCH_DS_MSC_SUBMIT), 1u);
    nio_core_end_zio(nio_to_zio(n), 0);
    // A core that declines the aggregate does not fail the I/O. The same nio goes down the
    // ordinary path instead, with aggr 0 and both writes counted as early requests, and the caller
    // sees success.
    core_.refuse_aggr = 1;
    ASSERT_EQ(ndm_submit_io(n, 1), 0);
    c = nio_core_standin_call(&core_, core_.ncalls - 1);
    EXPECT_EQ(c.aggr, 0);
    EXPECT_EQ(c.n, 2);
    EXPECT_EQ(c.early, 2);
    nio_core_end_zio(nio_to_zio(n), 0);
    ndm_put_early_io(n);
}

// ---- synchronous, partial and list submission

TEST_F(v2_nio, SynchronousSubmissionWaitsForTheEnd)
{
    nio *n = early(NIO_OP_READ, 1, 1);
    unit(n, 0, 0, 4096, 0);
    // Starts at 1, which is neither success nor an errno, so an unchanged value shows that the
    // call has not returned.
    std::atomic<int> rc{1};
    std::atomic<task_struct *> who{nullptr};
    std::thread t([&] {
        who = current;
        rc = ndm_submit_io(n, 0);
    });
    ASSERT_TRUE(ncx_test::comes_to_wait(who));
    EXPECT_EQ(rc.load(), 1);
    // While the caller sleeps, the waiting end stands in end_io. It has to be taken out again
    // before the call returns, or the next submission would look asynchronous and not wait.
    EXPECT_EQ(n->end_io, default_end_io);
    nio_core_end_zio(nio_to_zio(n), -EIO);
    ncx_test::join_idle(t);
    EXPECT_EQ(rc.load(), -EIO);
    EXPECT_EQ(n->end_io, nullptr);
    // A failed synchronous submission does not leave the waiting end
    // installed for the next one.
    n->iou[0].len = 0;
    EXPECT_EQ(ndm_submit_io(n, 0), -EINVAL);
    EXPECT_EQ(n->end_io, nullptr);
    ndm_put_early_io(n);
}

TEST_F(v2_nio, PartsFollowEachOther)
{
    nio *n = early(NIO_OP_DW, 3, 3, 0);
    const u32 ALL = IOU_F_DW_START | IOU_F_DW_WRITE | IOU_F_DW_COMMIT;
    // The three parts need 2, 1 and 2 requests: start and write, a write, then write and commit.
    // Each part continues in the slots where the last one stopped, so they begin at 0, 2 and 3,
    // msc_used runs 2 then 3, and the commit lands in slot 4.
    unit(n, 0, 0, 4096, IOU_F_DW_START | IOU_F_DW_WRITE);
    unit(n, 1, 4096, 4096, IOU_F_DW_WRITE);
    unit(n, 2, 8192, 4096, IOU_F_DW_WRITE | IOU_F_DW_COMMIT);
    (void)ALL;
    n->end_io = async_end;
    ASSERT_EQ(ndm_submit_partial_io(n, 0, 0, 1, 1, 0), 0);
    EXPECT_EQ(nio_to_zio(n)->msc_used, 2);
    ASSERT_EQ(ndm_submit_partial_io(n, 0, 1, 1, 0, 0), 0);
    EXPECT_EQ(nio_to_zio(n)->msc_used, 3);
    ASSERT_EQ(ndm_submit_partial_io(n, 0, 2, 1, 0, 1), 0);
    const u32 k = core_.ncalls;
    const nio_core_call a = nio_core_standin_call(&core_, k - 3),
                        b = nio_core_standin_call(&core_, k - 2),
                        c = nio_core_standin_call(&core_, k - 1);
    EXPECT_EQ(a.first, 0);
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(a.help, 0);
    EXPECT_EQ(b.first, 2);
    EXPECT_EQ(b.first_part, 0);
    EXPECT_EQ(c.first, 3);
    EXPECT_EQ(c.n, 2);
    EXPECT_EQ(c.last_part, 1);
    // The core is asked to help only with the last part; on the first, help was 0 although the
    // call's second argument was the same.
    EXPECT_EQ(c.help, 1);
    EXPECT_EQ(zio_req(nio_to_zio(n), 4)->op, (u32)MSC_REQ_OP_DW_COMMIT);
    nio_core_end_zio(nio_to_zio(n), 0);
    // One early submission in all.
    EXPECT_EQ(zd_io(zd_.get())->early_submitted.load(), 1u);
    ndm_put_early_io(n);
}

TEST_F(v2_nio, ListSubmissionOutsidePolledModeWaitsForEveryEnd)
{
    nio *a = early(NIO_OP_READ, 1, 1), *b = early(NIO_OP_READ, 1, 1);
    unit(a, 0, 0, 4096, 0);
    unit(b, 0, 8192, 4096, 0);
    // The list call needs an end of its own on each nio to count them down. caller_ctx 7 and b's
    // end_io are set beforehand to show that what the caller had there is put back afterwards.
    a->caller_ctx = 7;
    b->end_io = async_end;
    ndm_io_list_item items[2] = {{a, nullptr, 0, 1, 0}, {b, nullptr, 0, 1, 0}};
    std::atomic<int> rc{1};
    std::thread t([&] { rc = ndm_submit_io_list(items, 2); });
    ASSERT_TRUE(ncx_test::eventually([&] { return nio_core_standin_ncalls(&core_) == 2; }));
    nio_core_end_zio(nio_to_zio(a), 0);
    // One I/O of two has ended, and the call must still be waiting. Its return value is the error
    // of the one that fails, even though the other ended well.
    EXPECT_EQ(rc.load(), 1);
    nio_core_end_zio(nio_to_zio(b), -EIO);
    ncx_test::join_idle(t);
    EXPECT_EQ(rc.load(), -EIO);
    EXPECT_EQ(items[1].result, -EIO);
    EXPECT_EQ(a->caller_ctx, 7u);
    EXPECT_EQ(b->end_io, async_end);
    EXPECT_EQ(ndm_submit_io_list(items, 0), -EINVAL);
    ndm_put_early_io(a);
    ndm_put_early_io(b);
}

// ---- polled mode

TEST_F(v2_nio_polled, SynchronousAndListSubmissionPoll)
{
    // Static, so that the lambda needs no capture and can be passed as a plain function pointer.
    // It is reset by hand because a static keeps its value if the test runs again in the same
    // process.
    static std::atomic<int> calls;
    calls = 0;
    ndm_register_poll_completion_callback(
        &zd_->z, [](void *) { calls++; }, nullptr);
    // Nothing pending: the callback runs at once.
    EXPECT_EQ(uefi_poll_for_pending_ios(zd_.get()), 0);
    EXPECT_EQ(calls.load(), 1);

    const u64 eb = zd_->z.erase_block_size;
    nio *n = erased_read(0);
    ASSERT_NE(n, nullptr);
    // The read has no completion function, so the submission polls the ring until the read has
    // ended and hands back the card's errno. pending is back at 0 afterwards, and the registered
    // callback has run at least once more.
    EXPECT_EQ(ndm_submit_io(n, 0), -ENODATA);
    EXPECT_EQ(zd_io(zd_.get())->pending.load(), 0);
    EXPECT_GE(calls.load(), 2);

    // The items end while they are submitted: their errnos are kept.
    nio *m = erased_read(8192);
    ASSERT_NE(m, nullptr);
    ndm_io_list_item items[2] = {{n, nullptr, 0, 1, 0}, {m, nullptr, 0, 1, 0}};
    EXPECT_EQ(ndm_submit_io_list(items, 2), -ENODATA);
    EXPECT_EQ(items[0].result, -ENODATA);
    EXPECT_EQ(items[1].result, -ENODATA);
    EXPECT_EQ(n->end_io, nullptr);
    nio *e = erase(eb), *f = erase(2 * eb);
    ASSERT_TRUE(e && f);
    ndm_io_list_item good[2] = {{e, nullptr, 0, 1, 0}, {f, nullptr, 0, 1, 0}};
    EXPECT_EQ(ndm_submit_io_list(good, 2), 0);
    EXPECT_EQ(good[0].result, 0);
    EXPECT_EQ(good[1].result, 0);
    // A refused item gives its error; the others still run.
    good[1].io = m;
    // A zero length is refused in validation, before anything reaches the card. The erase next to
    // it still ends with 0, and pending returning to 0 shows that the refused item leaves no count
    // behind for a later poll to wait on.
    m->iou[0].len = 0;
    EXPECT_EQ(ndm_submit_io_list(good, 2), -EINVAL);
    EXPECT_EQ(good[0].result, 0);
    EXPECT_EQ(zd_io(zd_.get())->pending.load(), 0);
    ndm_unregister_poll_completion_callback(&zd_->z);
}

// The zone's poll and the submitters poll the ring under the drive's poll
// lock: while another holds it, the poller says so and waits its turn.
TEST_F(v2_nio_polled, PollWaitsForTheLock)
{
    static std::atomic<int> calls;
    calls = 0;
    ndm_register_poll_completion_callback(
        &zd_->z, [](void *) { calls++; }, nullptr);
    // A read submitted and seen to its end: the ring is quiet again.
    nio *n = erased_read(0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ndm_submit_io(n, 0), -ENODATA);
    const int before = calls.load();
    plat::log_capture log;
    // The lock is taken before the poller starts and pending is set by hand, because with nothing
    // pending the poller would return without ever trying the lock.
    down(&dev_->poll_lock.sem);
    zd_io(zd_.get())->pending = 1;
    std::thread p([&] { EXPECT_EQ(uefi_poll_for_pending_ios(zd_.get()), 0); });
    // Expected, not asserted: the lock is given back and the poller joined
    // either way.
    EXPECT_TRUE(ncx_test::eventually([&] {
        return log.contains("Completion poll failed to acquire lock retrying pending cnt(1)");
    }));
    EXPECT_EQ(calls.load(), before);
    // Cleared before the lock is released. No real I/O stands behind that count, so a poller that
    // got the lock with pending still at 1 would keep looking for an end that never arrives.
    zd_io(zd_.get())->pending = 0;
    up(&dev_->poll_lock.sem);
    ncx_test::join_idle(p);
    EXPECT_EQ(calls.load(), before + 1);
    // The poller let the lock go.
    EXPECT_EQ(down_trylock(&dev_->poll_lock.sem), 0);
    up(&dev_->poll_lock.sem);
    ndm_unregister_poll_completion_callback(&zd_->z);
}

// ---- DPP buffer pools

TEST_F(v2_nio, DppBufferPools)
{
    // The mappings alive before the first pool are the baseline. Each pool maps its buffers, and
    // the counts taken after the destroys and after the failed build must come back to this
    // number.
    const size_t live = plat::dma_live_mappings();
    zone_desc *zd = zd_.get();
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zd, "gc_buffers", 2, 0, 0, 0), 0);
    dppbuf_pool *p = &zd_io(zd)->dpp[0];
    EXPECT_STREQ(p->name, "gc_buffer"); // nine characters
    EXPECT_EQ(p->buf_size, zd_->z.data_write_block_size);
    EXPECT_EQ(ndm_is_dma_pool_empty(zd, 0), 0);
    dma_buf_desc *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(ndm_get_dma_buffer(zd, &a, 0), 0);
    ASSERT_EQ(ndm_get_dma_buffer(zd, &b, 0), 0);
    EXPECT_EQ(a->index, 0u);
    EXPECT_EQ(a->ref.load(), 1u);
    EXPECT_EQ(ndm_is_dma_pool_empty(zd, 0), 1);
    plat::log_capture log;
    EXPECT_EQ(ndm_get_dma_buffer(zd, &c, 0), -ENOMEM);
    EXPECT_TRUE(log.contains("DMA buffer pool out of memory pool id 0"));
    EXPECT_EQ(p->alloc_fail.load(), 1u);
    // A second reference: back only at the second free; a free of a
    // buffer already back changes nothing.
    a->ref.fetch_add(1);
    ndm_free_dma_buffer(zd, a, 0);
    EXPECT_EQ(ndm_is_dma_pool_empty(zd, 0), 1);
    ndm_free_dma_buffer(zd, a, 0);
    EXPECT_EQ(ndm_is_dma_pool_empty(zd, 0), 0);
    ndm_free_dma_buffer(zd, a, 0);
    // Of the three frees one counts: the first takes the references from 2 to 1, the second to 0
    // and returns the buffer, and the third finds it already back.
    EXPECT_EQ(p->frees.load(), 1u);
    // Destroyed with a buffer held: the card stops.
    EXPECT_TRUE(ncx_test::parks([&] { ndm_free_dppbuf_pool(zd, 0); }));
    EXPECT_TRUE(
        log.contains("All DPP buffers not freed for pool gc_buffer, DPP buf exp=2, avail=1"));
    ndm_free_dma_buffer(zd, b, 0);
    ndm_free_dppbuf_pool(zd, 0);
    EXPECT_EQ(plat::dma_live_mappings(), live);

    // A waiting pool of two-plane buffers: the taker sleeps until a free.
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zd, "dpp", 1, 5, 1, 1), 0);
    p = &zd_io(zd)->dpp[5];
    EXPECT_EQ(p->buf_size, 2 * zd_->z.data_write_block_size);
    ASSERT_EQ(ndm_get_dma_buffer(zd, &a, 5), 0);
    std::atomic<task_struct *> who{nullptr};
    std::atomic<dma_buf_desc *> got{nullptr};
    std::thread t([&] {
        who = current;
        dma_buf_desc *d = nullptr;
        EXPECT_EQ(ndm_get_dma_buffer(zd, &d, 5), 0);
        got = d;
    });
    // The pool holds one buffer and a has it, so the taker can go on only through the free below,
    // and it must then receive that very buffer. The counters tell the cases apart: two
    // allocations, one of which had to wait.
    ASSERT_TRUE(ncx_test::comes_to_wait(who));
    EXPECT_EQ(got.load(), nullptr);
    ndm_free_dma_buffer(zd, a, 5);
    ncx_test::join_idle(t);
    EXPECT_EQ(got.load(), a);
    EXPECT_EQ(p->allocs.load(), 2u);
    EXPECT_EQ(p->waited_alloc.load(), 1u);
    ndm_free_dma_buffer(zd, a, 5);
    ndm_free_dppbuf_pool(zd, 5);

    // Made twice, freed twice, an id beyond 5: stops.
    ASSERT_EQ(ndm_allocate_dppbuf_pool(zd, "x", 1, 1, 0, 0), 0);
    EXPECT_TRUE(ncx_test::parks([&] { ndm_allocate_dppbuf_pool(zd, "x", 1, 1, 0, 0); }));
    EXPECT_TRUE(log.contains("DPP buffer allocation repeated(pool_id=1)"));
    ndm_free_dppbuf_pool(zd, 1);
    EXPECT_TRUE(ncx_test::parks([&] { ndm_free_dppbuf_pool(zd, 1); }));
    EXPECT_TRUE(log.contains("DPP buffer free repeated(pool_id=1)"));
    // The valid ids run from 0 to 5, so 6 is the first one outside.
    EXPECT_TRUE(ncx_test::parks([&] { ndm_get_dma_buffer(zd, &c, 6); }));
    EXPECT_TRUE(log.contains("Invalid DPP buffer pool Id(pool_id=6) on device 0, Zone a0"));

    // A mapping failing part-way leaves nothing mapped.
    plat::fault_arm("dma_map_single", 1, 2);
    EXPECT_EQ(ndm_allocate_dppbuf_pool(zd, "y", 4, 2, 0, 0), -ENOMEM);
    plat::fault_clear();
    EXPECT_TRUE(log.contains("Failed to allocate DPP buffer DMADESC pool for pool id 2"));
    EXPECT_EQ(zd_io(zd)->dpp[2].allocated, 0);
    EXPECT_EQ(plat::dma_live_mappings(), live);
}

// ---- card timers

TEST_F(v2_nio, WakeAfterOnTheCardTimer)
{
    const int t = tsr_nand_alloc_timer(pc_);
    ASSERT_GE(t, 0);
    port_controller *ctl = &pc_->controllers[0];
    gwtimers *g = ctl_periph(ctl)->timers;
    wait_queue_head_t wq, other;
    init_waitqueue_head(&wq);
    init_waitqueue_head(&other);
    ndm_wake_after(zd_.get(), t, 1000, &wq);
    EXPECT_NE(fc_reg_read(ctl, CR_GWTIMERVAL0 + t), 0u);
    // Already running: nothing changes.
    ndm_wake_after(zd_.get(), t, 5000, &other);
    EXPECT_EQ(g->callback_data[t], &wq);
    EXPECT_EQ(g->stats[t].requests, 1u);

    // The sleeper's own condition, as the FTL keeps one: only the timer's
    // wake-up makes it look again.
    std::atomic<bool> expired{false}, woken{false}, waited{false};
    std::atomic<task_struct *> who{nullptr};
    std::thread sleeper([&] {
        who = current;
        wait_event(wq, expired.load());
        woken = true;
    });
    ASSERT_TRUE(ncx_test::comes_to_wait(who));
    // The second thread waits for the timer itself and not on wq, so one expiry has to release two
    // kinds of waiter.
    std::thread waiter([&] {
        EXPECT_EQ(ndm_wait_for_wake_after(zd_.get(), t), 0);
        waited = true;
    });
    EXPECT_FALSE(waited.load());
    // The card's timer expires; the completion side hands its status to
    // the timer responses.
    ASSERT_TRUE(model_->expire_timer(0, (unsigned)t));
    const u64 status = fc_reg_read(ctl, CR_GWTIMERSTATUS);
    EXPECT_EQ(status & (1ull << t), 1ull << t);
    // Must be set before the response is processed. The wake-up makes the sleeper test its
    // condition once more; if that were still false it would go back to sleep, and no further
    // wake-up follows.
    expired = true;
    tsr_timer_process_response(ctl, status & (1ull << t));
    ncx_test::join_idle(sleeper);
    ncx_test::join_idle(waiter);
    EXPECT_TRUE(woken.load());
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(ndm_wait_for_wake_after(zd_.get(), t), 0); // not running: at once
    tsr_nand_free_timer(pc_, t);
}

} // namespace
