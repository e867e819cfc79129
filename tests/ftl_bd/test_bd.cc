// The block devices: the block layer the driver supplies itself, the request
// entry on a device built by hand, and the devices the stack makes for the
// zones of a model card.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bd.h"
#include "bd_mgmt.h"
#include "bd_mgmt_ioctl.h"
#include "bd_standin.h"
#include "btu_segh.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "common_fixture.h"
#include "ncxv3.h"
#include "plat/chrdev.h"
#include "plat/log.h"
#include "plat/mem.h"
#include "plat/reboot.h"
#include "qftl_btu.h"
#include "sch_init.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;
using namespace ncx_test;

// ---- block layer

TEST(BdBlk, MaxSectors)
{
    struct {
        u32 sectors, max, hw;
    } cases[] = {{104, 104, 104}, {4, 8, 8}, {2048, 1024, 2048}, {1023, 1023, 1023}};
    for (const auto &c : cases) {
        request_queue q{};
        blk_queue_max_sectors(&q, c.sectors);
        EXPECT_EQ(q.max_sectors, c.max) << c.sectors;
        EXPECT_EQ(q.max_hw_sectors, c.hw) << c.sectors;
    }
}

TEST(BdBlk, SasAddress)
{
    // NAA 5, the company, the serial's number after its letters, the low bits.
    const u64 a = ncx_sas_address("NCX00123", 0x001);
    EXPECT_EQ(a >> 60, 5u);
    EXPECT_EQ((a >> 12) & 0xFFFFFF, 123u);
    EXPECT_EQ(a & 0xFFF, 1u);
    EXPECT_EQ((ncx_sas_address("16777217", 12) >> 12) & 0xFFFFFF, 1u); // low 24 bits
    // At most 16 letters are skipped.
    EXPECT_EQ((ncx_sas_address("ABCDEFGHIJKLMNOPQ5", 0) >> 12) & 0xFFFFFF, 0u);
}

class BdMajors : public ::testing::Test
{
  protected:
    void SetUp() override { ncxlnx_blk_init(); }
    void TearDown() override
    {
        for (int m = 1; m < BLK_MAJORS; m++)
            if (blockDevices[m]) {
                EXPECT_EQ(unregister_blkdev(m, "t"), 0);
            }
    }
    fmm_bdev owner{};
};

TEST_F(BdMajors, FreeMajorsFromTheTop)
{
    EXPECT_EQ(ncxlnx_register_blkdev(0, "t", &owner), 254);
    EXPECT_EQ(ncxlnx_register_blkdev(0, "t", &owner), 253);
    EXPECT_EQ(ncxlnx_register_blkdev(0, "t", &owner), 252);
    EXPECT_EQ(ncxlnx_register_blkdev(253, "t", &owner), -EBUSY);
    EXPECT_EQ(ncxlnx_register_blkdev(255, "t", &owner), -EINVAL);
    EXPECT_EQ(ncxlnx_register_blkdev(0, "t", nullptr), -EINVAL);
    EXPECT_EQ(unregister_blkdev(100, "t"), -ENODEV);
}

TEST_F(BdMajors, DisksBecomeTargets)
{
    const int major = ncxlnx_register_blkdev(0, "t", &owner);
    ASSERT_GT(major, 0);
    block_major_record *rec = blockDevices[major];
    gendisk a{}, b{}, c{};
    a.major = b.major = c.major = major;
    a.first_minor = 32, a.minors = 16;
    add_disk(&a);
    ASSERT_TRUE(rec->slots[2].present);
    EXPECT_EQ(rec->slots[2].target_id, 2u);
    EXPECT_EQ(rec->slots[2].sas_address & 0xFFF, 12u);
    EXPECT_EQ(rec->target_count, 3u);
    // Another minor count does not fit the major.
    b.first_minor = 0, b.minors = 8;
    add_disk(&b);
    EXPECT_FALSE(rec->slots[0].present);
    // Nor does a slot that is taken.
    c.first_minor = 32, c.minors = 16;
    add_disk(&c);
    EXPECT_EQ(rec->slots[2].disk, &a);
    // The adapter is not registered: the slot is simply freed.
    EXPECT_EQ(esx_del_gendisk(&a), 0);
    EXPECT_FALSE(rec->slots[2].present);
    EXPECT_EQ(esx_del_gendisk(&a), -EBADF);
    a.minors = 0;
    EXPECT_EQ(esx_del_gendisk(&a), -EINVAL);
}

TEST(BdBlk, BdgetGivesOneRecordPerNumber)
{
    ncxlnx_blk_init();
    block_device *a = bdget(5u << 20);
    ASSERT_TRUE(a);
    EXPECT_EQ(bdget(5u << 20), a);
    block_device *b = bdget(5u << 20 | 16);
    EXPECT_NE(a, b);
    bdput(a);
    block_device *a2 = bdget(5u << 20);
    EXPECT_EQ(a2->bd_disk, nullptr);
    bdput(a2);
    bdput(b);
}

// Look-ups walk the list without the semaphore while records come and go:
// a record is freed only once no walker can still be on it (AddressSanitizer
// sees the walker that would read freed memory).
TEST(BdBlk, ThreadedBdputWaitsForWalkers)
{
    ncxlnx_blk_init();
    block_device *keep = bdget(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers;
    for (int t = 0; t < 3; t++)
        walkers.emplace_back([&] {
            while (!stop.load())
                ASSERT_EQ(bdget(1), keep);
        });
    for (int i = 0; i < stress(2000); i++) {
        block_device *x = bdget(100 + (u32)i);
        bdput(x);
    }
    stop = true;
    for (auto &t : walkers)
        t.join();
    bdput(keep);
}

// ---- the format request's parameters

// A mirrored format asks for W / ((R / C) x R) parity read blocks a write
// block (R the read block, C one column's share of it), the count the
// caller gets back; a geometry that gives none is refused with a line that
// names it, and an unmirrored request is left alone.
TEST(BdFormat, MirrorFollowsTheGeometry)
{
    const struct {
        u64 wb, rb, cp;
        u32 raid;
        int rc;
        u32 want;
    } cases[] = {
        {65536, 4096, 512, 1, 0, 2},       // the model card: two in its parity column
        {32768, 4096, 512, 1, 0, 1},       // one
        {65536, 8192, 1024, 7, 0, 1},      // one; any nonzero asks
        {16384, 4096, 512, 1, -EINVAL, 0}, // none
        {65536, 4096, 0, 1, -EINVAL, 0},   // no column size known
        {65536, 4096, 512, 0, 0, 0},       // not asked
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.wb << " " << c.rb << " " << c.cp << " " << c.raid);
        auto dev = std::make_unique<fmm_bdev>();
        snprintf(dev->zp.name, sizeof(dev->zp.name), "a0");
        dev->zp.wb_size = c.wb;
        dev->zp.ps_size = c.rb;
        dev->zp.page_size = c.cp;
        prepare_params p{};
        p.raid = c.raid;
        plat::log_capture log;
        EXPECT_EQ(process_format_params(dev.get(), &p), c.rc);
        if (c.rc) {
            EXPECT_TRUE(log.contains("Bdev: ncxa0 cannot be mirrored: wb_size " +
                                     std::to_string(c.wb) + ", rb_size " + std::to_string(c.rb)));
            continue;
        }
        EXPECT_EQ(p.raid, c.want);
        EXPECT_EQ(p.block_size, 4096u);
    }
}

// ---- request entry on a device built by hand

// What reached each path: the path, the first sector, the sectors and the
// bytes of its first vector's offset into the request's buffer.
struct seen {
    char path;
    u64 sector;
    u32 nsect;
    size_t offset;
};

struct recorder {
    static inline std::vector<seen> log;
    static inline u8 *base;
    static inline int result[3]; // read, usb, dw
    static inline bool hold;
    static inline std::vector<std::pair<fmm_bdev *, ioctx>> held;

    static void take(char path, fmm_bdev *dev, ioctx *io, u64 s, u32 n, int rc)
    {
        log.push_back({path, s, n, (size_t)(io->bio_->bi_io_vec[0].addr - base)});
        if (io->bio_->bi_size != n * 512) ADD_FAILURE() << "size " << io->bio_->bi_size;
        if (hold)
            held.push_back({dev, *io});
        else
            ioctx_end(dev, io, rc);
    }
    static int read(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64 s, u32 n, u64, u32)
    {
        take('r', dev, io, s, n, result[0]);
        return 0;
    }
    static int usb(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64 s, u32 n, u64, u32, int)
    {
        take('u', dev, io, s, n, result[1]);
        return 0;
    }
    static int dw(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64 s, u32 n, u64, u32, int)
    {
        take('d', dev, io, s, n, result[2]);
        return 0;
    }
};

class BdEntry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=d"}, &why), 0) << why;
        saved_ = bd_paths;
        bd_paths = {recorder::read, recorder::usb};
        recorder::log.clear();
        recorder::held.clear();
        recorder::hold = false;
        recorder::result[0] = recorder::result[1] = recorder::result[2] = 0;
        recorder::base = buf_;
        dev_ = static_cast<fmm_bdev *>(kzalloc(sizeof(fmm_bdev), GFP_KERNEL));
        spin_lock_init(&dev_->ref.lock);
        init_waitqueue_head(&dev_->drain_wq);
        init_waitqueue_head(&dev_->split_wq);
        spin_lock_init(&dev_->split_lock);
        ASSERT_EQ(bdev_init_stats(dev_), 0);
        dev_->dw_aggr_write = recorder::dw;
        dev_->state = FMM_BDEV_READY;
        dev_->block_size = 4096;
        dev_->sector_size = 512;
        dev_->usbs_per_wb = 16;
        ASSERT_EQ(bd_split_init(dev_, 64 * 1024), 0);
        q_.queuedata = dev_;
        q_.make_request = fmm_bdev_make_request_wrapper;
    }
    void TearDown() override
    {
        EXPECT_EQ(atomic_read(&dev_->io_count), 0);
        bd_split_deinit(dev_);
        bdev_deinit_stats(dev_);
        kfree(dev_);
        bd_paths = saved_;
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    static int done(bio *b, u32, int error)
    {
        auto *self = static_cast<BdEntry *>(b->bi_private);
        self->ended_++;
        self->error_ = error;
        return 0;
    }

    // A request of n sectors at s over the test's buffer in one vector.
    int submit(u64 s, u32 n, u64 rw = BIO_RW_WRITE, u64 flags = 0)
    {
        ended_ = 0;
        error_ = 1;
        b_ = {};
        vec_ = {buf_, n * 512};
        b_.bi_sector = s;
        b_.bi_rw = rw;
        b_.bi_flags = BIO_UPTODATE | flags;
        b_.bi_size = n * 512;
        b_.bi_vcnt = 1;
        b_.bi_io_vec = b_.bi_cur = &vec_;
        b_.bi_end_io = done;
        b_.bi_private = this;
        q_.make_request(&q_, &b_);
        EXPECT_EQ(ended_, 1);
        return error_;
    }

    fmm_bdev *dev_ = nullptr;
    request_queue q_{};
    bio b_{};
    bio_vec vec_{};
    int ended_ = 0, error_ = 0;
    bd_io_paths saved_{};
    alignas(512) u8 buf_[64 * 1024]{};
};

// With 8 sectors a block: what goes where, cut at the block boundaries.
TEST_F(BdEntry, DispatchAndSplit)
{
    struct {
        u64 rw, s;
        u32 n;
        std::vector<seen> want;
        int splits;
    } cases[] = {
        {BIO_RW_WRITE, 3, 1, {{'u', 3, 1, 0}}, 0},
        {BIO_RW_WRITE, 3, 20, {{'u', 3, 5, 0}, {'d', 8, 8, 5 * 512}, {'u', 16, 7, 13 * 512}}, 1},
        {BIO_RW_WRITE, 4, 20, {{'u', 4, 4, 0}, {'d', 8, 16, 4 * 512}}, 1},
        {BIO_RW_WRITE, 3, 8, {{'u', 3, 8, 0}}, 1},
        {BIO_RW_WRITE, 0, 20, {{'d', 0, 16, 0}, {'u', 16, 4, 16 * 512}}, 1},
        {BIO_RW_WRITE, 8, 16, {{'d', 8, 16, 0}}, 0},
        {0, 3, 5, {{'r', 3, 5, 0}}, 0},
    };
    for (const auto &c : cases) {
        recorder::log.clear();
        const long long splits = atomic64_read(&dev_->stats->splits);
        EXPECT_EQ(submit(c.s, c.n, c.rw), 0) << c.s << "+" << c.n;
        ASSERT_EQ(recorder::log.size(), c.want.size()) << c.s << "+" << c.n;
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(recorder::log[i].path, c.want[i].path) << c.s << "+" << c.n << " #" << i;
            EXPECT_EQ(recorder::log[i].sector, c.want[i].sector) << c.s << "+" << c.n;
            EXPECT_EQ(recorder::log[i].nsect, c.want[i].nsect) << c.s << "+" << c.n;
            EXPECT_EQ(recorder::log[i].offset, c.want[i].offset) << c.s << "+" << c.n;
        }
        EXPECT_EQ(atomic64_read(&dev_->stats->splits) - splits, c.splits);
    }
    EXPECT_EQ(dev_->split_free, FMM_SPLIT_SLOTS);
}

// A split ends its request once, with the tail's error before the
// middle's, the middle's before the head's.
TEST_F(BdEntry, SplitErrorPrecedence)
{
    struct {
        int usb, dw, want;
    } cases[] = {{-5, 0, -5}, {0, -28, -28}, {-5, -28, -5}, {0, 0, 0}};
    for (const auto &c : cases) {
        recorder::result[1] = c.usb;
        recorder::result[2] = c.dw;
        EXPECT_EQ(submit(3, 20), c.want);
    }
    // Head and tail both fail: the tail counts.
    recorder::hold = true;
    ended_ = 0;
    b_ = {};
    vec_ = {buf_, 20 * 512};
    b_.bi_sector = 3, b_.bi_rw = BIO_RW_WRITE, b_.bi_size = 20 * 512, b_.bi_vcnt = 1;
    b_.bi_io_vec = b_.bi_cur = &vec_;
    b_.bi_end_io = done, b_.bi_private = this;
    q_.make_request(&q_, &b_);
    ASSERT_EQ(recorder::held.size(), 3u);
    const int errs[3] = {-5, 0, -61};
    for (int k = 0; k < 3; k++)
        ioctx_end(recorder::held[k].first, &recorder::held[k].second, errs[k]);
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(error_, -61);
    EXPECT_FALSE(b_.bi_flags & BIO_UPTODATE);
}

// What the device's state and the request refuse before any path sees it.
TEST_F(BdEntry, Refusals)
{
    auto *fi = static_cast<ftl_instance *>(kzalloc(sizeof(ftl_instance), GFP_KERNEL));
    struct {
        u32 state;
        u64 rw, flags;
        bool ro;
        int want;
        bool reaches;
    } cases[] = {
        {FMM_BDEV_OFFLINE, BIO_RW_WRITE, 0, false, -EIO, false},
        {FMM_BDEV_LIMITED, 0, 0, false, -ENODEV, false},
        {FMM_BDEV_DETACHED, BIO_RW_WRITE, 0, false, -ENODEV, false},
        {FMM_BDEV_LIMITED, BIO_RW_WRITE, BIO_FTL_INTERNAL, false, 0, true},
        {FMM_BDEV_STOPPING, BIO_RW_WRITE, 0, false, -ENODEV, false},
        {FMM_BDEV_STOPPING, BIO_RW_WRITE, BIO_FTL_INTERNAL, false, 0, true},
        {FMM_BDEV_READY, BIO_RW_WRITE | BIO_RW_BARRIER, 0, false, -EOPNOTSUPP, false},
        {FMM_BDEV_READY, BIO_RW_WRITE, 0, true, -EROFS, false},
        {FMM_BDEV_READY, 0, 0, true, 0, true},
    };
    for (const auto &c : cases) {
        plat::log_capture cap;
        dev_->state = c.state;
        fi->state = c.ro ? FTL_ST_READONLY : 0;
        dev_->fi = c.ro ? fi : nullptr;
        recorder::log.clear();
        EXPECT_EQ(submit(0, 8, c.rw, c.flags), c.want) << c.state << " " << c.rw;
        EXPECT_EQ(!recorder::log.empty(), c.reaches) << c.state << " " << c.rw;
        EXPECT_EQ(cap.contains("Received a write I/O request during shutdown"),
                  c.state == FMM_BDEV_STOPPING && !c.flags);
        EXPECT_EQ(atomic_read(&dev_->io_count), 0);
    }
    dev_->fi = nullptr;
    kfree(fi);
    // Nothing to do ends at once.
    dev_->state = FMM_BDEV_READY;
    recorder::log.clear();
    EXPECT_EQ(submit(0, 0), 0);
    EXPECT_TRUE(recorder::log.empty());
}

// With every split slot taken the next unaligned write waits for one; it is
// not refused.
TEST_F(BdEntry, ThreadedSixtyFifthSplitWaits)
{
    recorder::hold = true;
    // The waiter adds to it while this thread ends the parts held first.
    recorder::held.reserve(3 * (FMM_SPLIT_SLOTS + 1));
    std::vector<bio> bios(FMM_SPLIT_SLOTS + 1);
    std::vector<bio_vec> vecs(FMM_SPLIT_SLOTS + 1);
    std::atomic<int> ended{0};
    auto make = [&](int i) {
        vecs[i] = {buf_, 20 * 512};
        bio &b = bios[i];
        b.bi_sector = 3, b.bi_rw = BIO_RW_WRITE, b.bi_size = 20 * 512, b.bi_vcnt = 1;
        b.bi_io_vec = b.bi_cur = &vecs[i];
        b.bi_private = &ended;
        b.bi_end_io = [](bio *x, u32, int) {
            (*static_cast<std::atomic<int> *>(x->bi_private))++;
            return 0;
        };
    };
    for (int i = 0; i < FMM_SPLIT_SLOTS; i++) {
        make(i);
        q_.make_request(&q_, &bios[i]);
    }
    EXPECT_EQ(dev_->split_free, 0);
    const size_t held = recorder::held.size();
    make(FMM_SPLIT_SLOTS);
    std::atomic<bool> back{false};
    std::thread t([&] {
        q_.make_request(&q_, &bios[FMM_SPLIT_SLOTS]);
        back = true;
    });
    EXPECT_FALSE(back.load());
    EXPECT_EQ(recorder::held.size(), held);
    // One split completes: its slot goes to the waiter.
    for (int k = 0; k < 3; k++)
        ioctx_end(recorder::held[k].first, &recorder::held[k].second, 0);
    EXPECT_TRUE(eventually([&] { return back.load(); }));
    join_idle(t);
    EXPECT_EQ(recorder::held.size(), held + 3);
    for (size_t k = 3; k < recorder::held.size(); k++)
        ioctx_end(recorder::held[k].first, &recorder::held[k].second, 0);
    EXPECT_EQ(ended.load(), FMM_SPLIT_SLOTS + 1);
    EXPECT_EQ(dev_->split_free, FMM_SPLIT_SLOTS);
}

// ---- devices of the zones of a model card

class BdStack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
        auto c = ncxcard::gen3_assemble(ncxcard::gen3_config{}, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
    }
    void TearDown() override
    {
        plat::chrdev_close_all();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }
    int load(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"mod_list=pmsD"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        int rc = plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, args, &why);
        EXPECT_EQ(rc, 0) << why;
        return rc;
    }
    static bool has_chrdev(const std::string &name)
    {
        for (const auto &d : plat::chrdev_list())
            if (d.name == name) return true;
        return false;
    }

    virtual_clock clock_;
};

// Each zone is announced as a limited device with its disk, its block
// major, its management device and its feature; a second announcement
// reuses the device.
TEST_F(BdStack, ZonesBecomeLimitedDevices)
{
    plat::log_capture cap;
    ASSERT_EQ(load(), 0);
    fmm_bdev *dev = get_fmm_bdev_obj(0);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->state, (u32)FMM_BDEV_LIMITED);
    EXPECT_STREQ(dev->disk->disk_name, "ncxa0");
    EXPECT_EQ(dev->disk->capacity, 0u);
    EXPECT_EQ(dev->disk->first_minor, 0);
    ASSERT_GT(dev->blk_major, 0);
    block_major_record *rec = blockDevices[dev->blk_major];
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->owner, dev);
    // The adapter registered once the zones were in; a limited disk gets
    // no path and leaves its slot.
    EXPECT_EQ(atomic64_read(&rec->reg_state), 2);
    EXPECT_FALSE(rec->slots[0].present);
    EXPECT_TRUE(has_chrdev("ncxa0"));
    EXPECT_GT(dev->chr_major, 0);
    EXPECT_TRUE(cap.contains("Drive 'a0' failed to initialize, only limited functionality"));
    EXPECT_TRUE(cap.contains("CRITICAL. Partition ncxa0 is in NOT READY state."));
    EXPECT_TRUE(dev->dbg);
    hd_geometry geo{};
    EXPECT_EQ(fmm_bdev_getgeo(dev->bdev, &geo), -1);
    EXPECT_EQ(check_disk_ready(dev), 1);

    gendisk *disk = dev->disk;
    // An unformatted zone: the upgrade fails and leaves it limited.
    EXPECT_LT(add_one_device(dev->zone, 0, 0, &ftl_gst, 0), 0);
    EXPECT_FALSE(dev->fi);
    EXPECT_EQ(get_fmm_bdev_obj(0), dev);
    EXPECT_EQ(dev->disk, disk);
    EXPECT_EQ(add_one_device(dev->zone, 0, 0, &ftl_gst, 1), -EINVAL);
    EXPECT_EQ(dev->state, (u32)FMM_BDEV_LIMITED);
    init_drive = 0; // no bring-up asked for
    EXPECT_EQ(add_one_device(dev->zone, 0, 0, &ftl_gst, 0), -EINVAL);
    init_drive = 1;
    EXPECT_EQ(dev->state, (u32)FMM_BDEV_LIMITED);
    EXPECT_EQ(get_zone_status(0, 0), 0);
    EXPECT_EQ(get_zone_status(5, 1), 0);
    EXPECT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_FALSE(has_chrdev("ncxa0"));
    EXPECT_EQ(get_fmm_bdev_obj(0), nullptr);
}

// A registration that fails undoes the ones before it, and the devices of
// the zones announced meanwhile go too.
TEST_F(BdStack, FailedRegistrationUndoesAll)
{
    std::string why;
    ASSERT_EQ(plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pms"}, &why), 0)
        << why;
    auto other = [](u32, u32, s32 *) { return 0; };
    ASSERT_EQ(ndm_register_mark_schan_bad_callback(other), 0);
    plat::log_capture cap;
    {
        plat::module_scope s(plat::module_find("ncxv3"));
        EXPECT_EQ(fmm_module_init(), -EINVAL);
    }
    EXPECT_TRUE(cap.contains("bdev: Init callback registration failed with error -17"));
    EXPECT_TRUE(cap.contains("Drive 'a0' failed to initialize")); // it was announced
    EXPECT_EQ(get_fmm_bdev_obj(0), nullptr);
    EXPECT_FALSE(has_chrdev("ncxa0"));
    ndm_unregister_mark_schan_bad_callback(other);
    // Nothing of it is left registered: the whole submodule loads now.
    {
        plat::module_scope s(plat::module_find("ncxv3"));
        ASSERT_EQ(fmm_module_init(), 0);
        EXPECT_TRUE(get_fmm_bdev_obj(0));
        fmm_module_exit();
    }
}

// Named after a drive letter: each zone takes the first free letter from
// the name's last on, and gives it back when it goes.
TEST_F(BdStack, DriveNameTakesLetters)
{
    std::string why;
    auto c = ncxcard::gen3_assemble(ncxcard::gen3_config{}, &why);
    ASSERT_TRUE(c) << why;
    ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
    ASSERT_EQ(load({"drive_name=hda"}), 0);
    ASSERT_TRUE(get_fmm_bdev_obj(0) && get_fmm_bdev_obj(2));
    std::set<std::string> names = {get_fmm_bdev_obj(0)->disk->disk_name,
                                   get_fmm_bdev_obj(2)->disk->disk_name};
    EXPECT_EQ(names, (std::set<std::string>{"hda", "hdb"}));
    EXPECT_TRUE(has_chrdev("hda") && has_chrdev("hdb"));
    EXPECT_EQ(plat::module_remove("ncxv3"), 0);
    char letter[2] = {};
    ASSERT_EQ(ncxcommon::fmmdebug_get_boot_drive_name("a", letter), 0);
    EXPECT_STREQ(letter, "a");
    ncxcommon::fmmdebug_put_boot_drive_name(letter);
}

// An open management device holds its device: removal is refused and
// changes nothing; a device held exclusive cannot be opened.
TEST_F(BdStack, HeldDeviceIsNotRemoved)
{
    ASSERT_EQ(load(), 0);
    fmm_bdev *dev = get_fmm_bdev_obj(0);
    ASSERT_TRUE(dev);
    const int h = plat::chrdev_open("ncxa0", FMODE_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(remove_one_device(dev->zone, 0, 0), -EBUSY);
    EXPECT_EQ(get_fmm_bdev_obj(0), dev);
    EXPECT_TRUE(has_chrdev("ncxa0"));
    fmm_bdev *got = nullptr;
    EXPECT_EQ(fmm_bdev_get(0, 0, &got), 0);
    EXPECT_EQ(got, dev);
    fmm_bdev_unhold(got);
    EXPECT_EQ(fmm_bdev_get(24, 0, &got), -EINVAL);
    EXPECT_EQ(fmm_bdev_get(3, 1, &got), -ENODEV);
    EXPECT_EQ(plat::chrdev_close(h), 0);

    ASSERT_EQ(take_exclusive(dev), 0);
    EXPECT_EQ(plat::chrdev_open("ncxa0", FMODE_READ), -ENODEV);
    EXPECT_EQ(fmm_bdev_get(0, 0, &got), -EBUSY);
    release_exclusive(dev);

    EXPECT_EQ(remove_one_device(dev->zone, 0, 0), 0);
    EXPECT_EQ(get_fmm_bdev_obj(0), nullptr);
    EXPECT_FALSE(has_chrdev("ncxa0"));
    EXPECT_EQ(remove_one_device(nullptr, 0, 0), -ENODEV);
}

// At reboot a held device is brought to stopping: writes are refused and
// said so; it goes when its last holder does.
TEST_F(BdStack, RebootStopsAHeldDevice)
{
    ASSERT_EQ(load(), 0);
    fmm_bdev *dev = get_fmm_bdev_obj(0);
    ASSERT_TRUE(dev);
    dev->state = FMM_BDEV_READY; // as a full bring-up leaves it
    const int h = plat::chrdev_open("ncxa0", FMODE_READ);
    ASSERT_GE(h, 0);
    plat::simulate_reboot(SYS_RESTART);
    EXPECT_EQ(get_fmm_bdev_obj(0), nullptr);
    EXPECT_EQ(dev->state, (u32)FMM_BDEV_STOPPING);
    EXPECT_EQ(ftl_should_stop(), 1u);

    plat::log_capture cap;
    int error = 1;
    bio b{};
    b.bi_rw = BIO_RW_WRITE;
    b.bi_size = 4096;
    b.bi_private = &error;
    b.bi_end_io = [](bio *x, u32, int e) {
        *static_cast<int *>(x->bi_private) = e;
        return 0;
    };
    dev->queue->make_request(dev->queue, &b);
    EXPECT_EQ(error, -ENODEV);
    EXPECT_TRUE(cap.contains("Received a write I/O request during shutdown"));
    EXPECT_EQ(atomic_read(&dev->io_count), 0);
    // The holder leaves: the device and its management device go.
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_FALSE(has_chrdev("ncxa0"));
}

// A zone's open device file keeps the module in use: a reload of the stack
// is refused and says so, the file goes on serving requests, and once it is
// closed the reload goes through.
TEST_F(BdStack, OpenZoneFileRefusesTheReload)
{
    ASSERT_EQ(load(), 0);
    fmm_bdev *dev = get_fmm_bdev_obj(0);
    ASSERT_TRUE(dev);
    const int h = plat::chrdev_open("ncxa0", FMODE_READ);
    ASSERT_GE(h, 0);
    auto info_state = [&] {
        fmm_bdev_info info{};
        plat::user_buffer ub(&info, sizeof(info));
        long rc = plat::chrdev_ioctl(h, FMM_IOC_INFO, (unsigned long)&info);
        return rc ? rc : (long)info.state;
    };
    // A raw read goes through the zone and the scheduler to the card.
    std::vector<u8> buf(4096);
    auto raw_read = [&] {
        raw_op r{};
        r.op = RAW_OP_READ;
        r.len = (u32)buf.size();
        r.buf = (u64)(uintptr_t)buf.data();
        plat::user_buffer ub(&r, sizeof(r));
        plat::user_buffer ubb(buf.data(), buf.size());
        return plat::chrdev_ioctl(h, FMM_IOC_RAWOP, (unsigned long)&r);
    };
    ASSERT_EQ(info_state(), (long)FMM_BDEV_LIMITED);
    ASSERT_EQ(raw_read(), -ENODATA); // the card's flash is erased
    // The same stack again, and the empty one (a write naming no letter).
    for (const char *stack : {"pmsD\n", "\xc0\n"}) {
        plat::log_capture cap;
        EXPECT_EQ(plat::proc_write("ncxv3", stack), -EBUSY) << stack;
        EXPECT_TRUE(cap.contains("Driver reload refused: a device of submodule ncxdrive is open"));
        EXPECT_EQ(cap.count("unloading submodule"), 0u);
    }
    EXPECT_EQ(get_fmm_bdev_obj(0), dev);
    EXPECT_EQ(info_state(), (long)FMM_BDEV_LIMITED);
    EXPECT_EQ(raw_read(), -ENODATA);
    EXPECT_EQ(plat::module_remove("ncxv3"), -EBUSY);
    EXPECT_EQ(info_state(), (long)FMM_BDEV_LIMITED);

    EXPECT_EQ(plat::chrdev_close(h), 0);
    // Past the check, no new file gets in before the devices go; a reload
    // refused after all lets them in again.
    ASSERT_EQ(fmm_module_quiesce(), 0);
    EXPECT_EQ(plat::chrdev_open("ncxa0", FMODE_READ), -ENODEV);
    fmm_module_resume();
    EXPECT_EQ(plat::proc_write("ncxv3", "pmsD\n"), 5);
    ASSERT_TRUE(get_fmm_bdev_obj(0));
    const int again = plat::chrdev_open("ncxa0", FMODE_READ);
    ASSERT_GE(again, 0);
    EXPECT_EQ(plat::chrdev_close(again), 0);
}

// Unload with a device held: after ten tries the cleanup gives up and says
// so; the device goes when its holder does.
TEST_F(BdStack, UnloadGivesUpOnAHeldDevice)
{
    ASSERT_EQ(load(), 0);
    fmm_bdev *dev = nullptr;
    ASSERT_EQ(fmm_bdev_get(0, 0, &dev), 0);
    plat::log_capture cap;
    EXPECT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_TRUE(cap.contains("Couldn't acquire device a0 exclusive write lock, skipping module "
                             "deinit"));
    EXPECT_TRUE(has_chrdev("ncxa0"));
    fmm_bdev_unhold(dev);
    EXPECT_FALSE(has_chrdev("ncxa0"));
}

} // namespace
