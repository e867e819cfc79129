// The adapter as the storage stack sees it: commands sent through the
// midlayer to a disk kept in memory, answers and sense checked byte for
// byte, and a table of malformed commands; then the adapter attached to the
// zones' block devices of a model card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "scsi_adapter.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
using bytes = std::vector<u8>;
constexpr const char *ADAPTER = "vmhba-ncx";

// The disk: its I/O runs on a thread of its own, as the block device's does.
struct ram_disk {
    ncxv3::scsi_disk d{};
    bytes data;
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    wait_queue_head_t wq;
    task_struct *thread = nullptr;
    int submits = 0;

    static int submit(ncxv3::scsi_disk *d, bool write, u64 lba, u32 count, vmk_SgArray *sg,
                      ncxv3::scsi_io_done_fn done, void *arg)
    {
        auto *r = (ram_disk *)d->priv;
        std::lock_guard<std::mutex> g(r->mu);
        r->submits++;
        r->jobs.push_back([=] {
            u8 *p = &r->data[lba * 512];
            u64 len = u64(count) * 512;
            VMK_ReturnStatus st = write ? vmk_SgCopyFrom(p, sg, len) : vmk_SgCopyTo(sg, p, len);
            done(arg, st == VMK_OK ? 0 : -EIO, u32(len));
        });
        wake_up(&r->wq);
        return 0;
    }
    bool has_job()
    {
        std::lock_guard<std::mutex> g(mu);
        return !jobs.empty();
    }
    static int io_thread(void *p)
    {
        auto *r = (ram_disk *)p;
        while (!kthread_should_stop()) {
            wait_event_interruptible(r->wq, kthread_should_stop() || r->has_job());
            while (r->has_job()) {
                std::function<void()> j;
                {
                    std::lock_guard<std::mutex> g(r->mu);
                    j = std::move(r->jobs.front());
                    r->jobs.pop_front();
                }
                j();
            }
        }
        return 0;
    }
};

const ncxv3::scsi_disk_ops ram_ops = {ram_disk::submit, nullptr};

struct answer {
    int rc;
    VMK_ReturnStatus issue;
    u32 host, device;
    u64 moved, residual;
    bytes data;
    bytes sense; // the first 18 bytes
};

// One CDB through the midlayer to LUN 0 of `adapter`: `out` is the data a
// write sends; a read's buffer starts as 0xEE bytes. The buffer is
// page-aligned, as the stack hands them over.
answer run_cdb(const char *adapter, const bytes &cdb, u32 buf_len, bool is_read, const bytes &out,
               u64 required = 0)
{
    const size_t len = out.empty() ? buf_len : out.size();
    page_buf page = page_aligned(len ? len : 1, 0xEE);
    if (!out.empty()) memcpy(page.get(), out.data(), len);
    std::span<u8> buf(page.get(), len);
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), buf.data(), buf.size(), is_read);
    rq.required_len = required;
    answer a{};
    a.rc = plat::scsi_run(adapter, &rq);
    a.issue = rq.issue_status;
    a.host = rq.host_status;
    a.device = rq.device_status;
    a.moved = rq.bytes_xferred;
    a.residual = rq.residual;
    a.data.assign(buf.begin(), buf.begin() + std::min<u64>(rq.bytes_xferred, buf.size()));
    a.sense.assign(rq.sense, rq.sense + 18);
    return a;
}

struct scsi_adapter : ::testing::Test {
    ram_disk disk;
    std::unique_ptr<ncxv3::scsi_adapter_ctx> ctx = std::make_unique<ncxv3::scsi_adapter_ctx>();
    vmk_ScsiAdapter *ad = nullptr;
    static constexpr u64 CAP = 64;

    void SetUp() override
    {
        plat::scsi_errors_clear();
        disk.data.assign(CAP * 512, 0);
        disk.d = {&ram_ops, &disk,       CAP,       0xD000,           1,
                  1,        "ABC123456", "NCXVEND", "NCX-FLASH-CARD", 0x5AB0000123456004ull};
        init_waitqueue_head(&disk.wq);
        disk.thread = kthread_run(ram_disk::io_thread, &disk, "ram_io");
        vmk_NameFormat(&ctx->name, "%s", ADAPTER);
        ctx->target_count = 1;
        ctx->slots[0] = {1, 0, 266, &disk.d};
        ASSERT_EQ(ncxv3::scsi_adapter_start(ctx.get()), 0);
        ASSERT_EQ(vmk_ScsiAllocateAdapter(&ad), VMK_OK);
        ad->name = ctx->name;
        ad->clientData = ctx.get();
        ad->command = ncxv3::tsr_scsi_command;
        ad->taskMgmt = ncxv3::tsr_scsi_task_mgmt;
        ad->discover = ncxv3::tsr_scsi_discover;
        ad->dumpCommand = ncxv3::tsr_scsi_dump_command;
        ad->queryDeviceQueueDepth = ncxv3::tsr_scsi_get_queue_depth;
        ctx->adapter = ad;
        ad->channels = 1;
        ad->maxLUNs = 1;
        ad->maxCmdLen = 16;
        ad->constraints.sgMaxEntries = 128;
        ASSERT_EQ(vmk_ScsiRegisterAdapter(ad), VMK_OK);
        ASSERT_EQ(vmk_ScsiScanAndClaimPaths(&ad->name, 0, 0, 0), VMK_OK);
    }
    void TearDown() override
    {
        EXPECT_TRUE(vmk_ScsiRemovePath(ad, 0, 0, 0));
        EXPECT_EQ(vmk_ScsiUnregisterAdapter(ad), VMK_OK);
        vmk_ScsiFreeAdapter(ad);
        ncxv3::scsi_adapter_stop(ctx.get());
        kthread_stop(disk.thread);
        EXPECT_TRUE(plat::scsi_errors().empty());
        plat::scsi_errors_clear();
    }
    answer send(const bytes &cdb, u32 buf_len, bool is_read = true, const bytes &out = {},
                u64 required = 0)
    {
        return run_cdb(ADAPTER, cdb, buf_len, is_read, out, required);
    }
};

bytes sense_of(u8 asc, u8 field)
{
    return {0xF0, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, 0, 0, 0xC0, field, 0};
}
const bytes no_sense(18, 0);

bytes rw10(u8 op, u32 lba, u16 n)
{
    return {op, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(n >> 8), u8(n), 0};
}

bytes rw16(u8 op, u64 lba, u32 n)
{
    bytes c(16, 0);
    c[0] = op;
    for (int i = 0; i < 8; i++)
        c[2 + i] = u8(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        c[10 + i] = u8(n >> (24 - 8 * i));
    return c;
}

bytes text(const char *s, size_t width)
{
    bytes b(width, ' ');
    memcpy(b.data(), s, std::min(strlen(s), width));
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(scsi_adapter, AnswersWithoutIoAreExactAndNeverInsideTheCallback)
{
    answer a = send({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(a.issue, VMK_OK);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_OK);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(a.sense, no_sense);

    const bytes standard = cat({{0x00, 0x00, 0x02, 0x00, 0x5C, 0x00, 0x00, 0x73},
                                text("NCXVEND", 8),
                                text("NCX-FLASH-CARD", 16),
                                text("5.1", 4),
                                text("ABC123456-1", 20),
                                bytes(40, 0)});
    a = send({0x12, 0, 0, 0, 96, 0}, 96);
    EXPECT_EQ(a.data, standard);
    EXPECT_EQ(a.residual, 0u);

    bytes name(32, 0);
    memcpy(name.data(), ADAPTER, strlen(ADAPTER));
    struct page {
        u8 code;
        bytes want;
    } pages[] = {
        {0x00, {0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0x83, 0xB0, 0xB1}},
        {0x80, cat({{0x00, 0x80, 0x00, 0x20}, text("ABC123456-1", 32)})},
        {0x83,
         {0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08, 0x5A, 0xB0, 0x00, 0x01, 0x23, 0x45, 0x60,
          0x07}},
        {0xB0,
         cat({{0x00, 0xB0, 0x00, 0x38, 0, 0, 0, 0, 0, 0, 0, 104, 0, 0, 0, 104}, bytes(44, 0)})},
        {0xB1, cat({{0x00, 0xB1, 0x00, 0x3C, 0x00, 0x01}, bytes(58, 0)})},
        {0xC0,
         cat({{0x00, 0xC0, 0x00, 0x30, 0x3F, 0x66, 0x74, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              name})},
    };
    for (const page &p : pages) {
        a = send({0x12, 1, p.code, 0, 255, 0}, 255);
        EXPECT_EQ(a.data, p.want) << std::hex << int(p.code);
        EXPECT_EQ(a.residual, 255 - p.want.size());
        EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    }

    a = send({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(a.data, cat({{0, 0, 0, 0, 0, 0, 0, 63, 0, 0, 2, 0, 0, 3, 0, 8}, bytes(16, 0)}));
    a = send({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(a.data, (bytes{0, 0, 0, 63, 0, 0, 2, 0}));
    a = send({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    EXPECT_EQ(a.data, cat({{0, 0, 0, 8}, bytes(12, 0)}));
    a = send({0x03, 0, 0, 0, 64, 0}, 18);
    EXPECT_EQ(a.data, (bytes{0xF0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(disk.submits, 0);
}

TEST_F(scsi_adapter, AnswersStopAtTheAllocationLengthAndTheBuffer)
{
    answer a = send({0x12, 0, 0, 0, 36, 0}, 96);
    EXPECT_EQ(a.moved, 36u);
    EXPECT_EQ(a.residual, 60u);
    a = send({0x12, 0, 0, 0, 96, 0}, 20);
    EXPECT_EQ(a.moved, 20u);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_OK);
    a = send({0x12, 1, 0x83, 0, 0, 0}, 16);
    EXPECT_EQ(a.moved, 0u);
    a = send({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 16);
    EXPECT_EQ(a.moved, 8u);
    EXPECT_EQ(a.residual, 8u);
    a = send({0x03, 0, 0, 0, 18, 0}, 64);
    EXPECT_EQ(a.moved, 18u);
    EXPECT_EQ(a.residual, 46u);
    // Fewer bytes than the stack requires fail the command.
    a = send({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 32, true, {}, 32);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_ERROR);
}

TEST_F(scsi_adapter, ReadsAndWritesReachTheDiskUpToItsLastBlock)
{
    bytes out(3 * 512);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = u8(i * 13 + 5);
    answer a = send(rw10(0x2A, CAP - 3, 3), 0, false, out);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(a.moved, out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), disk.data.begin() + (CAP - 3) * 512));
    a = send(rw16(0x88, CAP - 3, 3), 3 * 512);
    EXPECT_EQ(a.data, out);
    a = send({0x08, 0, 0, CAP - 2, 2, 0}, 1024);
    EXPECT_EQ(a.data, bytes(out.begin() + 512, out.end()));
    int submits = disk.submits;
    a = send(rw10(0x28, 5, 0), 0);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(a.sense, no_sense);
    EXPECT_EQ(disk.submits, submits);
}

// The opcode says which way the data goes: a READ whose buffer is marked as
// going out never writes the disk, nor a WRITE marked as coming in reads it.
TEST_F(scsi_adapter, AnIoWhoseDirectionDisagreesWithItsOpcodeIsRefused)
{
    const bytes kept(2 * 512, 0x5A);
    ASSERT_EQ(send(rw10(0x2A, 7, 2), 0, false, kept).device, VMK_SCSI_DEVICE_GOOD);
    const int submits = disk.submits;
    const bytes other(2 * 512, 0xC3);
    for (const bytes &cdb : {rw10(0x28, 7, 2), rw16(0x88, 7, 2), bytes{0x08, 0, 0, 7, 2, 0}}) {
        answer a = send(cdb, 0, false, other);
        EXPECT_EQ(a.device, VMK_SCSI_DEVICE_CHECK_CONDITION);
        EXPECT_EQ(a.sense, sense_of(0x24, 0));
    }
    answer a = send(rw10(0x2A, 7, 2), 2 * 512, true);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_CHECK_CONDITION);
    EXPECT_EQ(disk.submits, submits);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), disk.data.begin() + 7 * 512));
}

TEST_F(scsi_adapter, DiscoveryGivesThePathItsLimitsAndTheDumpWritesOneElement)
{
    EXPECT_EQ(plat::scsi_path_xfer_limit(ADAPTER, 0, 0, 0), 53248u);
    EXPECT_EQ(plat::scsi_path_queue_depth(ADAPTER, 0, 0), 266);
    void *dev = nullptr;
    EXPECT_EQ(ncxv3::tsr_scsi_discover(ctx.get(), 3, 0, 0, 0, &dev), SCSI_DISCOVER_BAD_ACTION);

    // Within one page, so that the stack sends it as one element.
    alignas(4096) static u8 page[4096];
    std::span<u8> out(page, 1024);
    std::fill(out.begin(), out.end(), 0x5C);
    plat::scsi_request rq;
    bytes cdb = rw10(0x2A, 10, 2);
    plat::scsi_request_init(&rq, 0, cdb.data(), 10, out.data(), out.size(), false);
    ASSERT_EQ(plat::scsi_run_dump(ADAPTER, &rq), 0);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(rq.bytes_xferred, 1024u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), disk.data.begin() + 10 * 512));
    // Split over two elements, the first cannot hold the range: refused,
    // nothing past it written.
    plat::scsi_request_init(&rq, 0, cdb.data(), 10, out.data(), out.size(), false);
    rq.sg_elem_max = 512;
    disk.data.assign(disk.data.size(), 0);
    int submits = disk.submits;
    ASSERT_EQ(plat::scsi_run_dump(ADAPTER, &rq), 0);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_CHECK_CONDITION);
    EXPECT_EQ(bytes(rq.sense, rq.sense + 18), sense_of(0x24, 0));
    EXPECT_EQ(disk.submits, submits);
    const bytes release = {0x17, 0, 0, 0, 0, 0};
    plat::scsi_request_init(&rq, 0, release.data(), 6, nullptr, 0, false);
    ASSERT_EQ(plat::scsi_run_dump(ADAPTER, &rq), 0);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
}

// The dump path writes whatever it takes: a command other than a WRITE is
// refused before its buffer reaches the disk.
TEST_F(scsi_adapter, DumpPathRefusesAllButWrites)
{
    alignas(4096) static u8 page[4096];
    std::fill(page, page + 1024, 0x5C);
    const struct {
        bytes cdb;
        bool is_read;
    } cases[] = {{rw10(0x28, 10, 2), true}, {rw10(0x28, 10, 2), false},
                 {rw10(0x2F, 10, 2), false}, {rw10(0x2A, 10, 2), true}};
    for (const auto &c : cases) {
        plat::scsi_request rq;
        plat::scsi_request_init(&rq, 0, c.cdb.data(), 10, page, 1024, c.is_read);
        const int submits = disk.submits;
        ASSERT_EQ(plat::scsi_run_dump(ADAPTER, &rq), 0);
        EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_CHECK_CONDITION) << int(c.cdb[0]);
        EXPECT_EQ(bytes(rq.sense, rq.sense + 18), sense_of(0x20, 0));
        EXPECT_EQ(disk.submits, submits);
    }
    EXPECT_EQ(disk.data, bytes(CAP * 512, 0));
}

TEST_F(scsi_adapter, CapacityEdges)
{
    disk.d.capacity = 1ull << 32;
    answer a = send({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(a.data, (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
    disk.d.capacity = 0;
    a = send({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(a.data, (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
    a = send({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(bytes(a.data.begin(), a.data.begin() + 8), bytes(8, 0));
}

// Every malformed or refused command gets its sense, never a crash (the
// table runs under AddressSanitizer too).
struct bad_cdb {
    const char *name;
    bytes cdb;
    u32 buf;
    bytes sense;
};

class scsi_bad : public scsi_adapter, public ::testing::WithParamInterface<bad_cdb>
{
};

TEST_P(scsi_bad, GetsItsSense)
{
    const bad_cdb &c = GetParam();
    int submits = disk.submits;
    answer a = send(c.cdb, c.buf);
    EXPECT_EQ(a.issue, VMK_OK);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_OK);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_CHECK_CONDITION);
    EXPECT_EQ(a.sense, c.sense);
    EXPECT_EQ(a.moved, 0u);
    EXPECT_EQ(disk.submits, submits);
}

INSTANTIATE_TEST_SUITE_P(
    scsi, scsi_bad,
    ::testing::Values(
        bad_cdb{"unknown_opcode", {0xFF, 0, 0, 0, 0, 0}, 0, sense_of(0x20, 0)},
        bad_cdb{"above_report_luns", {0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, sense_of(0x20, 0)},
        bad_cdb{"mode_sense", {0x1A, 0, 0x3F, 0, 255, 0}, 255, sense_of(0x20, 2)},
        bad_cdb{"service_action_other",
                {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                32,
                sense_of(0x20, 0)},
        bad_cdb{"vpd_page_unknown", {0x12, 1, 0x81, 0, 255, 0}, 255, sense_of(0x20, 1)},
        bad_cdb{"read_past_end", rw10(0x28, 63, 2), 1024, sense_of(0x21, 1)},
        bad_cdb{"read_lba_past_end", rw10(0x28, 64, 1), 512, sense_of(0x21, 1)},
        bad_cdb{"read16_wraps", rw16(0x88, ~0ull, 2), 1024, sense_of(0x21, 1)},
        bad_cdb{"read10_short_cdb", {0x28, 0, 0, 0, 0, 1}, 512, sense_of(0x24, 0)},
        bad_cdb{"read_buffer_short", rw10(0x28, 0, 2), 512, sense_of(0x24, 0)},
        bad_cdb{"write_buffer_long", rw10(0x2A, 62, 1), 1024, sense_of(0x24, 0)},
        bad_cdb{"write6_buffer_short", {0x0A, 0, 0, 0, 1, 0}, 0, sense_of(0x24, 0)}),
    [](const ::testing::TestParamInfo<bad_cdb> &i) { return std::string(i.param.name); });

TEST_F(scsi_adapter, AbsentTargetIsNoConnect)
{
    ctx->slots[0].present = 0;
    answer a = send({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_NO_CONNECT);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    ctx->slots[0].present = 1;
    ctx->target_count = 0;
    a = send(rw10(0x28, 0, 1), 512);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_NO_CONNECT);
    EXPECT_EQ(disk.submits, 0);
    ctx->target_count = 1;
}

TEST_F(scsi_adapter, TaskManagementIsAcknowledgedAndAnUnknownTypeFailsQuietly)
{
    for (u32 type = VMK_SCSI_TASKMGMT_ABORT; type <= VMK_SCSI_TASKMGMT_BUS_RESET; type++) {
        vmk_ScsiTaskMgmt tm{type, 0};
        EXPECT_EQ(plat::scsi_task_mgmt(ADAPTER, 0, 0, &tm), VMK_OK);
    }
    plat::log_capture cap;
    vmk_ScsiTaskMgmt tm{5, 0};
    EXPECT_EQ(plat::scsi_task_mgmt(ADAPTER, 0, 0, &tm), 0x0BAD0020);
    EXPECT_TRUE(cap.contains("Command Not Implemented"));
}
} // namespace
} // namespace ncx_test

// ---- the adapter attached to the zones' block devices of a model card

#include "bd.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "common_fixture.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "fmm_mgmt.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "ndm_dev.h"
#include "plat/chrdev.h"
#include "plat/uaccess.h"
#include "port_card.h"
#include "sch_init.h"
#include "sch_zone.h"
#include "bd_dw.h"
#include "bd_usb.h"
#include "qftl_facade.h"
#include "scsi_adapter_bd.h"
#include "io_load.h"
#include "journal.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

// Stands for the read and write paths: the zone's data in memory, each
// request ended on the thread that runs it.
struct ram_paths {
    static inline std::mutex mu;
    static inline std::map<u64, u8> data; // bytes written, by offset
    static void move(ioctx *io, u64 start, bool write)
    {
        bio *b = io->bio_;
        std::lock_guard<std::mutex> g(mu);
        u64 at = start * 512;
        for (u32 i = 0; i < b->bi_vcnt; i++) {
            const bio_vec &v = b->bi_io_vec[i];
            for (u32 k = 0; k < v.len; k++, at++)
                if (write)
                    data[at] = v.addr[k];
                else
                    v.addr[k] = data.count(at) ? data[at] : 0;
        }
    }
    static int read(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64 start, u32, u64, u32)
    {
        move(io, start, false);
        ioctx_end(dev, io, 0);
        return 0;
    }
    static inline std::atomic<bool> lose_writes{false}; // ended good, never stored
    static int write(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64 start, u32, u64, u32, int)
    {
        if (!lose_writes) move(io, start, true);
        ioctx_end(dev, io, 0);
        return 0;
    }
};

// One stack for the suite (a card, its zone formatted and up); each case
// adds the zone's disk as it needs and the path goes at its end.
class zone_scsi : public ::testing::Test
{
  protected:
    static constexpr const char *ADAPTER = "ncxa";
    static void SetUpTestSuite()
    {
        plat::scsi_errors_clear();
        // Two completion worlds, so two hand-off workers the disk's commands
        // are spread over.
        saved_worlds_ = vmk_ScsiGetNumCompObjects();
        plat::scsi_set_completion_worlds(2);
        clock_ = new virtual_clock;
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
        auto c = ncxcard::gen3_assemble(ncxcard::gen3_config{}, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
        eb_per_schan = 512; // a small zone formats in no time
        const int rc = plat::module_insert_builtin(&ncxv3_module_desc, {"mod_list=pmsD"}, &why);
        eb_per_schan = 0;
        ASSERT_EQ(rc, 0) << why;
        dev_ = get_fmm_bdev_obj(0);
        ASSERT_TRUE(dev_);
        rec_ = blockDevices[dev_->blk_major];
        ASSERT_TRUE(rec_);
        // The adapter registered with the zone limited: no path for it.
        registered_without_path_ = atomic64_read(&rec_->reg_state) == 2 &&
                                   !plat::scsi_path_claimed(ADAPTER, 0, 0, 0) &&
                                   !rec_->slots[0].present;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_PREPARE), 0);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        ASSERT_EQ(dev_->state, (u32)FMM_BDEV_READY);
    }
    static void TearDownTestSuite()
    {
        plat::chrdev_close_all();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        // The adapter went with the module.
        EXPECT_TRUE(plat::scsi_paths().empty());
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        EXPECT_EQ(plat::scsi_errors(), std::vector<std::string>{});
        delete clock_;
        clock_ = nullptr;
        plat::scsi_set_completion_worlds(saved_worlds_);
    }
    void SetUp() override
    {
        ASSERT_TRUE(dev_ && rec_ && dev_->state == FMM_BDEV_READY);
        mod_ = plat::module_find("ncxv3");
        ad_ = static_cast<bd_scsi_adapter *>(rec_->adapter);
    }
    void TearDown() override
    {
        bd_paths = saved_paths_;
        ram_paths::lose_writes = false;
        dev_->dw_aggr_write = saved_dw_;
        if (rec_->slots[0].present) {
            plat::module_scope s(mod_);
            EXPECT_EQ(esx_del_gendisk(dev_->disk), 0);
        }
        EXPECT_FALSE(plat::scsi_path_claimed(ADAPTER, 0, 0, 0));
        EXPECT_EQ(rec_->total_depth, 0u);
        // Every command completed once and outside its callback.
        EXPECT_EQ(plat::scsi_errors(), std::vector<std::string>{});
        plat::scsi_errors_clear();
    }
    static int mgmt(u32 op)
    {
        ftl_mgmt_request r{};
        r.version = FTL_MGMT_VERSION;
        strncpy(r.zone, dev_->zp.name, sizeof(r.zone) - 1);
        r.op = op;
        r.prepare.blk_size = 4096;
        r.prepare.sec_size = 512;
        plat::user_buffer ub(&r, sizeof(r));
        fmm_mgmt_req req{FMM_REQ_VERSION, FMM_MGMT_FTL, (u64)(uintptr_t)&r, sizeof(r)};
        return ncxcommon::fmm_process_mgmt_request(&req, 0);
    }
    // Adds the ready zone's disk again, as the management path does after
    // an upgrade: the registered adapter gives it a path.
    void attach()
    {
        plat::module_scope s(mod_);
        add_disk(dev_->disk);
        ASSERT_TRUE(plat::scsi_path_claimed(ADAPTER, 0, 0, 0));
    }
    void use_ram_paths()
    {
        ram_paths::data.clear();
        bd_paths.do_read = ram_paths::read;
        bd_paths.do_usb_write = ram_paths::write;
        dev_->dw_aggr_write = ram_paths::write;
    }
    answer send(const bytes &cdb, u32 buf_len, bool is_read = true, const bytes &out = {})
    {
        return run_cdb(ADAPTER, cdb, buf_len, is_read, out);
    }
    const port_card *card() const { return dev_->zone->dev->card; }

    static inline virtual_clock *clock_;
    static inline u32 saved_worlds_ = 1;
    static inline fmm_bdev *dev_;
    static inline block_major_record *rec_;
    static inline bool registered_without_path_;
    plat_module *mod_ = nullptr;
    bd_scsi_adapter *ad_ = nullptr;
    bd_io_paths saved_paths_ = bd_paths;
    ncxdisk::disk disk_{"a0", ADAPTER, 0};
    dw_aggr_write_fn saved_dw_ = dev_ ? dev_->dw_aggr_write : nullptr;
};

bytes be(u64 v, int n)
{
    bytes b(n);
    for (int i = 0; i < n; i++)
        b[i] = u8(v >> (8 * (n - 1 - i)));
    return b;
}

// A limited zone gets no path at registration; once ready its disk does,
// and every answer through the midlayer is exact.
TEST_F(zone_scsi, ThreadedZoneDiskAnswersThroughTheMidlayer)
{
    EXPECT_TRUE(registered_without_path_);
    attach();
    const u32 depth = 2 + 2 * 128 + num_online_cpus() - 2; // two completion worlds
    EXPECT_EQ(plat::scsi_path_queue_depth(ADAPTER, 0, 0), (int)depth);
    EXPECT_EQ(rec_->total_depth, depth);
    EXPECT_EQ(dev_->handoff.workers, 2);
    const u64 max_io = (u64)dev_->queue->hardsect_size * dev_->queue->max_sectors;
    EXPECT_EQ(plat::scsi_path_xfer_limit(ADAPTER, 0, 0, 0), max_io);

    answer a = send({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(a.issue, VMK_OK);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_OK);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(a.sense, no_sense);

    const std::string serial = std::string(card()->serial) + "-0";
    a = send({0x12, 0, 0, 0, 96, 0}, 96);
    EXPECT_EQ(a.data, cat({{0x00, 0x00, 0x02, 0x00, 0x5C, 0x00, 0x00, 0x73},
                           text(card()->oem.vendor, 8),
                           text(card()->oem.product, 16),
                           text("5.1", 4),
                           text(serial.substr(0, 19).c_str(), 20),
                           bytes(40, 0)}));
    bytes name(32, 0);
    memcpy(name.data(), ADAPTER, strlen(ADAPTER));
    const u64 sas = rec_->slots[0].sas_address;
    EXPECT_EQ(sas & 0xFFF, 4u); // ((0 + 1) mod 4) x 4
    struct page {
        u8 code;
        bytes want;
    } pages[] = {
        {0x00, {0x00, 0x00, 0x00, 0x05, 0x00, 0x80, 0x83, 0xB0, 0xB1}},
        {0x80, cat({{0x00, 0x80, 0x00, 0x20}, text(serial.substr(0, 31).c_str(), 32)})},
        {0x83, cat({{0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08}, be(sas | 3, 8)})},
        {0xB0, cat({{0x00, 0xB0, 0x00, 0x38, 0, 0, 0, 0},
                    be(max_io / 512, 4),
                    be(max_io / 512, 4),
                    bytes(44, 0)})},
        {0xB1, cat({{0x00, 0xB1, 0x00, 0x3C, 0x00, 0x01}, bytes(58, 0)})},
        {0xC0, cat({{0x00, 0xC0, 0x00, 0x30, 0x3F, 0x66, 0x74, 0x77}, bytes(12, 0), name})},
    };
    for (const page &p : pages) {
        a = send({0x12, 1, p.code, 0, 255, 0}, 255);
        EXPECT_EQ(a.data, p.want) << std::hex << int(p.code);
        EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    }
    const u64 cap = dev_->disk->capacity;
    ASSERT_GT(cap, 16u);
    a = send({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(a.data, cat({be(cap - 1, 8), {0, 0, 2, 0, 0, 3, 0, 8}, bytes(16, 0)}));
    a = send({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16);
    EXPECT_EQ(a.data, cat({{0, 0, 0, 8}, bytes(12, 0)}));

    // Data goes where the device's paths send it, through the hand-off.
    use_ram_paths();
    bytes out(8 * 512);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = u8(i * 7 + 3);
    a = send(rw10(0x2A, 8, 8), 0, false, out);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_OK);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(a.moved, out.size());
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(ram_paths::data[8 * 512 + i], out[i]) << i;
    a = send(rw16(0x88, 8, 8), 8 * 512);
    EXPECT_EQ(a.data, out);
    a = send(rw16(0x88, cap - 1, 2), 1024);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_CHECK_CONDITION);
    EXPECT_EQ(a.sense, sense_of(0x21, 1));
    // The dump path writes through the same request function.
    alignas(4096) static u8 page[4096];
    std::fill(page, page + 512, 0xD5);
    plat::scsi_request rq;
    const bytes cdb = rw10(0x2A, cap - 1, 1);
    plat::scsi_request_init(&rq, 0, cdb.data(), 10, page, 512, false);
    ASSERT_EQ(plat::scsi_run_dump(ADAPTER, &rq), 0);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(rq.bytes_xferred, 512u);
    a = send(rw10(0x28, cap - 1, 1), 512);
    EXPECT_EQ(a.data, bytes(512, 0xD5));
    u64 done = 0;
    for (int w = 0; w < dev_->handoff.workers; w++)
        done += dev_->handoff.worker[w].processed.load();
    EXPECT_EQ(done, 4u);
}

// A bio that ends on the submitting thread, inside the command callback
// (here refused at the entry of a stopping device), is completed later,
// never from inside the callback; the stack sees the failure.
TEST_F(zone_scsi, ThreadedInlineEndIsCompletedOutsideTheCallback)
{
    attach();
    dev_->state = FMM_BDEV_STOPPING;
    answer a = send(rw10(0x28, 0, 8), 8 * 512);
    dev_->state = FMM_BDEV_READY;
    EXPECT_EQ(a.issue, VMK_OK);
    EXPECT_EQ(a.host, VMK_SCSI_HOST_TIMEOUT);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(a.moved, 0u);
    EXPECT_EQ(plat::scsi_errors(), std::vector<std::string>{});
}

// A bio ended on another thread while its submitter is still inside the
// command callback completes the command there and then: the submitter
// (here running the request inline) sees the completion before it returns,
// on the ending thread, with no further hand-over.
struct other_thread_end {
    static inline std::atomic<bool> done{false};
    static inline std::atomic<bool> seen_inside{false};
    static inline std::thread::id done_on, ended_on;
    static int read(fmm_bdev *dev, u32, bdev_stats *, ioctx *io, u64 start, u32, u64, u32)
    {
        std::thread t([&] {
            ended_on = std::this_thread::get_id();
            ram_paths::move(io, start, false);
            ioctx_end(dev, io, 0);
        });
        t.join();
        seen_inside = eventually([] { return done.load(); }, 2000);
        return 0;
    }
};

TEST_F(zone_scsi, ThreadedEndOnAnotherThreadCompletesWithinTheCallback)
{
    attach();
    use_ram_paths();
    bd_paths.do_read = other_thread_end::read;
    struct inline_runs {
        int workers = dev_->handoff.workers;
        inline_runs() { dev_->handoff.workers = 0; } // every request inline, on the submitter
        ~inline_runs() { dev_->handoff.workers = workers; }
    } inline_only;
    other_thread_end::done = false;
    alignas(4096) static u8 buf[4096];
    const bytes cdb = rw10(0x28, 0, 8);
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, cdb.data(), 10, buf, sizeof(buf), true);
    rq.done = [](plat::scsi_request *) {
        other_thread_end::done_on = std::this_thread::get_id();
        other_thread_end::done = true;
    };
    ASSERT_EQ(plat::scsi_submit(ADAPTER, &rq), 0);
    ASSERT_TRUE(eventually([] { return other_thread_end::done.load(); }));
    EXPECT_TRUE(other_thread_end::seen_inside.load());
    EXPECT_EQ(other_thread_end::done_on, other_thread_end::ended_on);
    EXPECT_EQ(rq.host_status, VMK_SCSI_HOST_OK);
    EXPECT_EQ(rq.bytes_xferred, sizeof(buf));
}

// The paths the stack keeps busy, and more completion worlds than
// workers: no path, the slot cleared, no depth left behind.
TEST_F(zone_scsi, ThreadedPathsThatCannotBeAdded)
{
    plat::module_scope s(mod_);
    struct {
        int busy;
        bool claimed;
    } cases[] = {{59, true}, {60, false}};
    for (const auto &c : cases) {
        plat::scsi_set_scan_busy(c.busy);
        add_disk(dev_->disk);
        EXPECT_EQ(plat::scsi_path_claimed(ADAPTER, 0, 0, 0), c.claimed) << c.busy;
        EXPECT_EQ(rec_->slots[0].present, c.claimed);
        EXPECT_EQ(dev_->handoff.workers, c.claimed ? 2 : 0);
        if (c.claimed) {
            EXPECT_EQ(esx_del_gendisk(dev_->disk), 0);
        }
        EXPECT_EQ(rec_->total_depth, 0u);
    }
    plat::scsi_set_scan_busy(0);
    rec_->completion_worlds = 9;
    add_disk(dev_->disk);
    EXPECT_FALSE(plat::scsi_path_claimed(ADAPTER, 0, 0, 0));
    EXPECT_FALSE(rec_->slots[0].present);
    EXPECT_EQ(dev_->handoff.workers, 0);
    rec_->completion_worlds = 2;
}

// The ioctl reaches the block device's, a 32-bit caller without a compat
// operation gets -515; the SAS transport names the card.
TEST_F(zone_scsi, ThreadedIoctlAndSasAttributes)
{
    attach();
    s32 err = 0;
    EXPECT_EQ(plat::scsi_ioctl(ADAPTER, 0, 0, 0, 0x1234, 0, 0, &err), VMK_OK);
    EXPECT_EQ(err, -ENOTTY);
    EXPECT_EQ(plat::scsi_ioctl(ADAPTER, 0, 0, 0, 0x1234, 0, 1, &err), VMK_OK);
    EXPECT_EQ(err, -515);
    // The stack reads the numbers themselves: no record, 0x0BAD000F.
    EXPECT_EQ(tsr_scsi_ioctl(nullptr, nullptr, 0, 0x1234, 0, 0, &err), 0x0BAD000F);

    vmk_ScsiAdapter *va = ad_->ctx.adapter;
    ASSERT_EQ(va->transportType, (u32)VMK_STORAGE_ADAPTER_SAS);
    auto *ops = static_cast<vmk_SasTransportOps *>(va->transport);
    EXPECT_EQ(ops->myAddr(va->clientData), rec_->sas_address);
    EXPECT_EQ(rec_->sas_address & 0xFFF, 1u);
    u64 addr = 7;
    EXPECT_EQ(ops->targetAddr(va->clientData, &addr, 0, 0), VMK_OK);
    EXPECT_EQ(addr, rec_->slots[0].sas_address);
    addr = 7;
    EXPECT_EQ(ops->targetAddr(va->clientData, &addr, 0, rec_->target_count), VMK_OK);
    EXPECT_EQ(addr, 7u);
    auto attrs = std::make_unique<vmk_SasAdapterAttrs>();
    EXPECT_EQ(ops->adapterAttrs(va->clientData, attrs.get()), VMK_OK);
    EXPECT_STREQ(attrs->Manufacturer, card()->oem.vendor);
    EXPECT_STREQ(attrs->SerialNumber, card()->serial);
    EXPECT_STREQ(attrs->Model, card()->oem.product);
    EXPECT_STREQ(attrs->DriverName, "ncxdrive");
    EXPECT_STREQ(attrs->HBASymbolicName, "ncx");
    EXPECT_EQ(attrs->NumberOfPorts, 1u);
    vmk_SasPortAttrs port{};
    EXPECT_EQ(ops->portAttrs(va->clientData, 0, &port), VMK_OK);
    EXPECT_EQ(port.PortType, 30u);
    EXPECT_EQ(port.PortState, 2u);
    EXPECT_EQ(port.LocalSASAddress, rec_->slots[0].sas_address);
    EXPECT_EQ(ops->portAttrs(va->clientData, 200, &port), VMK_OK);
    EXPECT_EQ(port.LocalSASAddress, rec_->sas_address);
    use_ram_paths();
    const u64 reads = (u64)atomic64_read(&dev_->stats->reads_received);
    const u64 writes = (u64)atomic64_read(&dev_->stats->writes_received);
    send(rw10(0x28, 0, 8), 8 * 512);
    vmk_SasPortStats st;
    memset(&st, 0xFF, sizeof(st));
    EXPECT_EQ(ops->portStats(va->clientData, &st), VMK_OK);
    EXPECT_EQ(st.counters[0], 0u);
    EXPECT_EQ(st.counters[10], reads + 1);
    EXPECT_EQ(st.counters[13], reads + 1);
    EXPECT_EQ(st.counters[9], writes);
    EXPECT_EQ(st.counters[12], writes);
    EXPECT_EQ(st.counters[7], ~0ull); // left as it was
}
} // namespace
} // namespace ncx_test

// ---- the disk as ncx, the nbdkit plugin and the benchmark reach it

namespace ncx_test
{
namespace
{
using namespace ncxv3;

// Capacity, reads longer than one command through the real read path (a
// formatted zone reads zeros), and the answers an operator is shown.
TEST_F(zone_scsi, ThreadedDiskClientCommandsAndErrors)
{
    attach();
    u64 blocks = 0;
    u32 bs = 0, phys = 0;
    ASSERT_TRUE(ncxdisk::answer_good(ncxdisk::capacity(disk_, &blocks, &bs, &phys)));
    EXPECT_EQ(blocks, dev_->disk->capacity);
    EXPECT_EQ(bs, 512u);
    EXPECT_EQ(phys, 4096u);
    EXPECT_EQ(ncxdisk::max_blocks(disk_), 104u);

    ncxdisk::buffer buf(300 * 512);
    memset(buf.data(), 0xEE, buf.size());
    u64 done = 0;
    ncxdisk::answer a = ncxdisk::transfer(disk_, false, blocks - 300, 300, buf.data(), &done);
    EXPECT_TRUE(ncxdisk::answer_good(a)) << ncxdisk::answer_problem(a);
    EXPECT_EQ(done, 300u);
    EXPECT_TRUE(std::all_of(buf.data(), buf.data() + buf.size(), [](u8 v) { return v == 0; }));

    a = ncxdisk::transfer(disk_, false, blocks - 1, 2, buf.data(), &done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(ncxdisk::answer_problem(a), "CHECK CONDITION, ILLEGAL REQUEST, asc 0x21 ascq 0x00");
    u8 mode_sense[6] = {0x1A, 0, 0x3F, 0, 64, 0};
    a = ncxdisk::run(disk_, mode_sense, 6, buf.data(), 64, true);
    EXPECT_EQ(a.device, VMK_SCSI_DEVICE_CHECK_CONDITION);
    EXPECT_EQ(a.sense[12], 0x20);
    EXPECT_EQ(a.sense[16], 2);

    ncxdisk::disk none;
    ASSERT_TRUE(ncxdisk::disk_parse("a1", &none));
    EXPECT_EQ(none.adapter, "ncxa");
    EXPECT_EQ(none.target, 1u);
    a = ncxdisk::transfer(none, false, 0, 1, buf.data());
    EXPECT_EQ(a.rc, -ENXIO);
    EXPECT_EQ(ncxdisk::answer_problem(a), "no SCSI path (-6)");
    for (const char *bad : {"", "0", "a", "a2", "a01", "A0", "ab"})
        EXPECT_FALSE(ncxdisk::disk_parse(bad, &none)) << bad;
}

// A workload that writes and reads with verify passes on a disk that keeps
// its data; a later read-only run finds a block that carries another LBA,
// a torn one and one never written, each by its LBA; a write the disk
// acknowledged but lost is read back stale.
TEST_F(zone_scsi, ThreadedIoVerifyFindsWrongTornLostAndStaleBlocks)
{
    attach();
    use_ram_paths();
    ncxdisk::io_options o;
    std::string why;
    ASSERT_TRUE(ncxdisk::io_parse(
        {"rw=randrw", "bs=4k", "iodepth=8", "jobs=2", "size=128k", "loops=2", "verify=1"}, &o,
        &why))
        << why;
    ncxdisk::io_report r;
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    EXPECT_EQ(r.errors, 0u) << r.first_error;
    EXPECT_EQ(r.ios(), 2u * 2 * 32);
    EXPECT_EQ(r.verify_failures, 0u) << (r.problems.empty() ? "" : r.problems[0]);

    // A random write run visits every block once a loop, as fio's does:
    // the read-only run after it finds each one stamped on a blank disk.
    use_ram_paths();
    o.rw = ncxdisk::rw_mode::randwrite;
    o.loops = 1;
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    EXPECT_EQ(r.writes, 2u * 32);
    o.rw = ncxdisk::rw_mode::read;
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    EXPECT_EQ(r.verify_failures, 0u) << (r.problems.empty() ? "" : r.problems[0]);

    {
        std::lock_guard<std::mutex> g(ram_paths::mu);
        for (u64 k = 0; k < 512; k++)
            ram_paths::data[10 * 512 + k] = ram_paths::data[11 * 512 + k]; // lba 10 holds 11's
        ram_paths::data[20 * 512 + 100] ^= 1;                              // lba 20 torn
        for (u64 k = 0; k < 512; k++)
            ram_paths::data[30 * 512 + k] = 0; // lba 30 never written
    }
    o.jobs = 1;
    o.iodepth = 1; // the failures in LBA order
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    EXPECT_EQ(r.verify_failures, 3u);
    EXPECT_EQ(r.problems, (std::vector<std::string>{
                              "lba 10: wrong block (it carries lba 11)",
                              "lba 20: torn or corrupt block (checksum)",
                              "lba 30: never written (no stamp)",
                          }));

    // One block, written once, then every write lost.
    ASSERT_TRUE(ncxdisk::io_parse({"rw=write", "size=4k", "verify=1"}, &o, &why));
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    ram_paths::lose_writes = true;
    ASSERT_TRUE(ncxdisk::io_parse({"rw=randrw", "loops=64", "seed=7"}, &o, &why));
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    ASSERT_GT(r.verify_failures, 0u);
    EXPECT_NE(r.problems[0].find("lba 0: stale block (generation "), std::string::npos)
        << r.problems[0];
}

// A run without verify writes blocks that carry no LBA, never a read's
// stamp of another block: a later verify run that reads them finds
// nothing wrong, and one that asks every block for its stamp says which
// were written without.
TEST_F(zone_scsi, IoWithoutVerifyLeavesNoBlockAVerifyRunTakesForAnother)
{
    attach();
    use_ram_paths();
    ncxdisk::io_options o;
    std::string why;
    ncxdisk::io_report r;
    const auto run = [&](std::vector<std::string> args) {
        o = ncxdisk::io_options{};
        ASSERT_TRUE(ncxdisk::io_parse(args, &o, &why)) << why;
        ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
        ASSERT_EQ(r.errors, 0u) << r.first_error;
    };
    run({"rw=write", "bs=4k", "size=64k", "verify=1"}); // every block stamped
    run({"rw=randrw", "bs=4k", "iodepth=4", "size=64k", "loops=4", "seed=3"});
    ASSERT_GT(r.writes, 0u);
    run({"rw=randrw", "bs=4k", "iodepth=4", "size=64k", "loops=2", "verify=1"});
    EXPECT_EQ(r.verify_failures, 0u) << (r.problems.empty() ? "" : r.problems[0]);
    run({"rw=write", "bs=4k", "size=4k"});
    run({"rw=read", "bs=4k", "size=4k", "verify=1"});
    EXPECT_EQ(r.verify_failures, 8u);
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(r.problems[0], "lba 0: written without verify (no stamp)");
}

// Through the zone itself (the card, the completion thread, the metadata
// log), where completions reach a job in runs from the drive's threads:
// every I/O of a run is counted once and every block read carries what was
// written, deep and at depth 1; the last row reads back what the others
// left and must find every block stamped. A zone of its own: the others'
// cases expect blocks never written.
class zone_scsi_io : public zone_scsi
{
};

TEST_F(zone_scsi_io, ThreadedIoThroughTheZoneCountsAndVerifiesEveryIo)
{
    attach();
    struct row {
        std::vector<std::string> opts;
        u64 ios; // jobs x 32 units x loops
    };
    const row rows[] = {
        {{"rw=randwrite", "iodepth=32", "jobs=1", "loops=3"}, 96},
        {{"rw=randrw", "iodepth=16", "jobs=2", "loops=2"}, 128},
        {{"rw=write", "iodepth=1", "jobs=1", "loops=1"}, 32},
        {{"rw=randread", "iodepth=32", "jobs=2", "loops=2"}, 128},
    };
    for (const row &r : rows) {
        std::vector<std::string> words = r.opts;
        words.insert(words.end(), {"bs=4k", "size=128k", "verify=1"});
        SCOPED_TRACE(words[0] + " " + words[1]);
        ncxdisk::io_options o;
        std::string why;
        ASSERT_TRUE(ncxdisk::io_parse(words, &o, &why)) << why;
        ncxdisk::io_report rep;
        ASSERT_EQ(ncxdisk::io_run(disk_, o, &rep), 0);
        EXPECT_EQ(rep.errors, 0u) << rep.first_error;
        EXPECT_EQ(rep.ios(), r.ios);
        EXPECT_EQ(rep.verify_failures, 0u) << (rep.problems.empty() ? "" : rep.problems[0]);
    }
}

// A journalled run records every write twice (sent, acknowledged), so the
// check after it finds every block intact; a block the disk then loses is
// counted lost by its LBA. A journal without verify is refused.
TEST_F(zone_scsi, ThreadedIoJournalRecordsEveryWrite)
{
    attach();
    use_ram_paths();
    char path[] = "/tmp/ncx_io_journal_XXXXXX";
    close(mkstemp(path));
    ncxdisk::io_options o;
    std::string why;
    EXPECT_FALSE(ncxdisk::io_parse({"rw=write", std::string("journal=") + path}, &o, &why));
    ASSERT_TRUE(ncxdisk::io_parse({"rw=randrw", "bs=2k", "iodepth=8", "jobs=2", "size=64k",
                                   "loops=2", "verify=1", std::string("journal=") + path},
                                  &o, &why))
        << why;
    ncxdisk::io_report r;
    ASSERT_EQ(ncxdisk::io_run(disk_, o, &r), 0);
    ASSERT_EQ(r.errors, 0u) << r.first_error;
    ASSERT_GT(r.writes, 0u);
    ncxdisk::journal_index ix;
    ASSERT_EQ(ncxdisk::journal_load(path, &ix), 0);
    EXPECT_EQ(ix.records, 2 * r.writes);
    auto read = [&](u64 lba, u32 n, u8 *buf) {
        return ncxdisk::answer_good(ncxdisk::transfer(disk_, false, lba, n, buf)) ? 0 : -EIO;
    };
    ncxdisk::journal_tally t;
    ncxdisk::journal_check(ix, read, &t);
    EXPECT_EQ(t.blocks, ix.lbas.size());
    EXPECT_EQ(t.of(ncxdisk::block_verdict::intact), t.blocks);

    const u64 gone = ix.lbas.begin()->first;
    {
        std::lock_guard<std::mutex> g(ram_paths::mu);
        for (u64 k = 0; k < 512; k++)
            ram_paths::data[gone * 512 + k] = 0;
    }
    ncxdisk::journal_check(ix, read, &t);
    EXPECT_EQ(t.failures(), 1u);
    ASSERT_EQ(t.problems.size(), 1u);
    EXPECT_EQ(t.problems[0].rfind("lba " + std::to_string(gone) + ": lost", 0), 0u)
        << t.problems[0];
    unlink(path);
}

// Byte ranges as an NBD client asks for them: a piece of a sector keeps
// the rest of it, a range longer than one bounce (8 KiB here) crosses it
// whole, and a range past the end fails at the first block beyond it.
TEST_F(zone_scsi, ThreadedByteRangesKeepTheirNeighbours)
{
    attach();
    use_ram_paths();
    constexpr u64 chunk = 8192;
    std::vector<u8> mirror(32768, 0);
    ncxdisk::buffer bounce;
    u64 at = 0;
    u8 seed = 1;
    struct range {
        u64 off, len;
    } cases[] = {{0, 512}, {100, 50}, {500, 30}, {511, 1}, {1000, 5000}, {4096, 4096}, {7, 20000}};
    for (const range &c : cases) {
        std::vector<u8> data(c.len);
        for (u8 &b : data)
            b = seed = u8(seed * 73 + 41);
        ncxdisk::answer a = ncxdisk::pwrite(disk_, data.data(), c.len, c.off, bounce, &at, chunk);
        ASSERT_TRUE(ncxdisk::answer_good(a)) << c.off << ": " << ncxdisk::answer_problem(a);
        std::copy(data.begin(), data.end(), mirror.begin() + c.off);
        std::vector<u8> back(c.len);
        a = ncxdisk::pread(disk_, back.data(), c.len, c.off, bounce, &at, chunk);
        ASSERT_TRUE(ncxdisk::answer_good(a));
        EXPECT_EQ(back, data) << c.off;
    }
    std::vector<u8> all(mirror.size() - 10);
    ASSERT_TRUE(
        ncxdisk::answer_good(ncxdisk::pread(disk_, all.data(), all.size(), 3, bounce, &at, chunk)));
    EXPECT_TRUE(std::equal(all.begin(), all.end(), mirror.begin() + 3));

    const u64 end = dev_->disk->capacity * 512;
    u8 tail[200] = {};
    ncxdisk::answer a = ncxdisk::pwrite(disk_, tail, sizeof(tail), end - 100, bounce, &at, chunk);
    EXPECT_EQ(a.sense[12], 0x21);
    EXPECT_EQ(at, dev_->disk->capacity);
}

// The options users type, and what is refused before anything is sent.
TEST(io_options, ParsesFioKnobsAndRefusesTheRest)
{
    ncxdisk::io_options o;
    std::string why;
    ASSERT_TRUE(ncxdisk::io_parse({"rw=randwrite", "bs=52k", "iodepth=128", "jobs=8", "size=1g",
                                   "runtime=500ms", "verify=1", "rwmixread=70"},
                                  &o, &why));
    EXPECT_EQ(o.rw, ncxdisk::rw_mode::randwrite);
    EXPECT_EQ(o.bs, 53248u);
    EXPECT_EQ(o.iodepth, 128u);
    EXPECT_EQ(o.jobs, 8u);
    EXPECT_EQ(o.size, 1ull << 30);
    EXPECT_EQ(o.runtime_ns, 500000000ull);
    EXPECT_TRUE(o.verify);
    EXPECT_EQ(o.rwmixread, 70u);
    for (const char *bad : {"rw=trim", "bs=1000", "bs=0", "iodepth=0", "jobs=-1", "size=1t",
                            "runtime=x", "verify=2", "rwmixread=101", "frobnicate", "bs"}) {
        EXPECT_FALSE(ncxdisk::io_parse({bad}, &o, &why)) << bad;
        EXPECT_NE(why.find(bad), std::string::npos);
    }
}

// An aligned WRITE then READ through the midlayer, the hand-off and the
// delayed-write path into the card: the same data comes back, before and
// after the contexts commit.
TEST_F(zone_scsi, ThreadedAlignedWriteReadsBackThroughTheDelayedWritePath)
{
    attach();
    // The stack hands over page-aligned buffers, as DMA wants them.
    alignas(4096) static u8 out[24 * 512], in[24 * 512];
    for (size_t i = 0; i < sizeof(out); i++)
        out[i] = u8(i * 13 + i / 512 + 5);
    auto run = [&](const bytes &cdb, u8 *buf, u32 len, bool is_read) {
        plat::scsi_request rq;
        plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), buf, len, is_read);
        EXPECT_EQ(plat::scsi_run(ADAPTER, &rq), VMK_OK);
        EXPECT_EQ(rq.host_status, VMK_SCSI_HOST_OK);
        EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
        return rq.bytes_xferred;
    };
    EXPECT_EQ(run(rw10(0x2A, 16, 24), out, sizeof(out), false), sizeof(out));
    memset(in, 0xEE, sizeof(in));
    EXPECT_EQ(run(rw16(0x88, 16, 24), in, sizeof(in), true), sizeof(in));
    EXPECT_EQ(memcmp(in, out, sizeof(out)), 0);
    EXPECT_EQ(dw_aggr_force_commit(dev_, 0, 1, 1, 1), 0);
    memset(in, 0xEE, sizeof(in));
    run(rw10(0x28, 16, 24), in, sizeof(in), true);
    EXPECT_EQ(memcmp(in, out, sizeof(out)), 0);
    // The blocks before it read as zeros.
    run(rw10(0x28, 8, 8), in, 8 * 512, true);
    EXPECT_EQ(bytes(in, in + 8 * 512), bytes(8 * 512, 0));
}

// A data buffer that starts inside a page and crosses it reaches the
// adapter cut inside a sector: the command is refused with its sense and
// the host goes on.
TEST_F(zone_scsi, ThreadedBufferCutInsideASectorIsRefused)
{
    attach();
    alignas(4096) static u8 buf[3 * 4096];
    for (bool is_read : {true, false}) {
        const bytes cdb = rw10(is_read ? 0x28 : 0x2A, 0, 8);
        plat::scsi_request rq;
        plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), buf + 100, 8 * 512, is_read);
        EXPECT_EQ(plat::scsi_run(ADAPTER, &rq), VMK_OK);
        EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_CHECK_CONDITION) << is_read;
        EXPECT_EQ(rq.sense[2], 0x05);
        EXPECT_EQ(rq.sense[12], 0x24);
        EXPECT_EQ(rq.bytes_xferred, 0u);
    }
    alignas(4096) static u8 in[8 * 512];
    plat::scsi_request rq;
    const bytes cdb = rw10(0x28, 0, 8);
    plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), in, sizeof(in), true);
    EXPECT_EQ(plat::scsi_run(ADAPTER, &rq), VMK_OK);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
}

// A READ of sector-granular blocks into a buffer off the card's DMA
// alignment (whole-sector elements, each starting inside a sector) fails
// the command; the host goes on and the blocks read back whole.
TEST_F(zone_scsi, ThreadedSectorGranularReadIntoAnUnalignedBufferFails)
{
    attach();
    alignas(4096) static u8 out[5 * 512], in[2 * 4096];
    for (size_t i = 0; i < sizeof(out); i++)
        out[i] = u8(i * 29 + 3);
    auto run = [&](const bytes &cdb, u8 *buf, u32 len, bool is_read, u32 elem_max) {
        plat::scsi_request rq;
        plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), buf, len, is_read);
        rq.sg_elem_max = elem_max;
        EXPECT_EQ(plat::scsi_run(ADAPTER, &rq), VMK_OK);
        return rq;
    };
    plat::scsi_request rq = run(rw10(0x2A, 3, 5), out, sizeof(out), false, 0);
    ASSERT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
    rq = run(rw10(0x28, 0, 8), in + 100, 8 * 512, true, 512);
    EXPECT_FALSE(rq.host_status == VMK_SCSI_HOST_OK && rq.device_status == VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(rq.bytes_xferred, 0u);
    memset(in, 0xEE, sizeof(in));
    rq = run(rw10(0x28, 3, 5), in, 5 * 512, true, 0);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
    EXPECT_EQ(memcmp(in, out, sizeof(out)), 0);
}

// WRITEs of any sector offset and length through the midlayer into the
// card: those not covering whole FTL blocks go sector by sector, a long
// one as head, whole blocks and tail; every sector reads back, before and
// after the open write blocks commit.
TEST_F(zone_scsi, ThreadedUnalignedWritesReadBackThroughTheSectorGranularPath)
{
    attach();
    constexpr u32 span = 96;
    alignas(4096) static u8 out[span * 512], in[span * 512], mirror[span * 512];
    auto run = [&](const bytes &cdb, u8 *buf, u32 len, bool is_read) {
        plat::scsi_request rq;
        plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), buf, len, is_read);
        EXPECT_EQ(plat::scsi_run(ADAPTER, &rq), VMK_OK);
        EXPECT_EQ(rq.host_status, VMK_SCSI_HOST_OK);
        EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD);
    };
    auto check = [&](const char *what) {
        memset(in, 0xEE, sizeof(in));
        run(rw10(0x28, 0, span), in, sizeof(in), true);
        for (u32 s = 0; s < span; s++)
            ASSERT_EQ(memcmp(in + s * 512, mirror + s * 512, 512), 0) << what << " sector " << s;
    };
    // Earlier cases left data here: the span starts from whole blocks.
    for (u32 i = 0; i < sizeof(mirror); i++)
        mirror[i] = u8(i / 512 + i * 7);
    run(rw10(0x2A, 0, span), mirror, sizeof(mirror), false);
    check("whole blocks");
    struct {
        u32 lba, count;
    } cases[] = {{0, 8}, {1, 1}, {7, 1}, {3, 4}, {6, 5}, {13, 30}, {2, 1}, {40, 7}, {47, 2}};
    u8 seed = 3;
    for (auto &c : cases) {
        for (u32 i = 0; i < c.count * 512; i++)
            out[i] = seed = u8(seed * 73 + 41);
        run(rw10(0x2A, c.lba, c.count), out, c.count * 512, false);
        memcpy(mirror + c.lba * 512, out, c.count * 512);
        check("written");
    }
    EXPECT_EQ(usb_force_commit(dev_, 0, 1, 1), 0);
    usb_wait_service_idle(dev_);
    EXPECT_EQ(dw_aggr_force_commit(dev_, 0, 1, 1, 1), 0);
    check("committed");
}

// READs and WRITEs of every length up to twice the path's transfer limit,
// block-aligned and not: within the limit they move their data into the
// card and back; past it they are refused with their sense, nothing moved,
// and the host goes on.
TEST_F(zone_scsi, ThreadedEveryLengthUpToTwiceTheTransferLimit)
{
    attach();
    const u32 limit = dev_->max_io_size / 512;
    ASSERT_EQ(limit, 104u);
    alignas(4096) static u8 out[2 * 104 * 512], in[2 * 104 * 512];
    u8 seed = 11;
    for (u32 lba : {64u, 67u}) {
        for (u32 n = 1; n <= 2 * limit; n++) {
            for (u32 i = 0; i < n * 512; i++)
                out[i] = seed = u8(seed * 73 + 41);
            for (bool is_read : {false, true}) {
                const bytes cdb = n % 2 ? rw10(is_read ? 0x28 : 0x2A, lba, (u16)n)
                                        : rw16(is_read ? 0x88 : 0x8A, lba, n);
                memset(in, 0xEE, n * 512);
                plat::scsi_request rq;
                plat::scsi_request_init(&rq, 0, cdb.data(), cdb.size(), is_read ? in : out,
                                        n * 512, is_read);
                ASSERT_EQ(plat::scsi_run(ADAPTER, &rq), VMK_OK);
                const std::string what = std::string(is_read ? "read " : "write ") +
                                         std::to_string(n) + " at " + std::to_string(lba);
                if (n > limit) {
                    ASSERT_EQ(rq.device_status, VMK_SCSI_DEVICE_CHECK_CONDITION) << what;
                    EXPECT_EQ(rq.sense[2], 0x05) << what;
                    EXPECT_EQ(rq.sense[12], 0x24) << what;
                    EXPECT_EQ(rq.sense[16], n % 2 ? 7 : 10) << what;
                    EXPECT_EQ(rq.bytes_xferred, 0u) << what;
                    continue;
                }
                ASSERT_EQ(rq.host_status, VMK_SCSI_HOST_OK) << what;
                ASSERT_EQ(rq.device_status, VMK_SCSI_DEVICE_GOOD) << what;
                ASSERT_EQ(rq.bytes_xferred, n * 512) << what;
                if (is_read) {
                    ASSERT_EQ(memcmp(in, out, n * 512), 0) << what;
                }
            }
        }
    }
}

// The way down takes the zone's disk from the host: no path answers for
// the limited zone; the way up adds it again into its free slot, without
// the false "occupied" line.
TEST_F(zone_scsi, ThreadedDowngradeRemovesTheDiskAndTheUpgradeAddsItAgain)
{
    attach();
    plat::log_capture log;
    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    EXPECT_FALSE(plat::scsi_path_claimed(ADAPTER, 0, 0, 0));
    EXPECT_FALSE(rec_->slots[0].present);
    EXPECT_EQ(rec_->total_depth, 0u);
    EXPECT_NE(send({0x00, 0, 0, 0, 0, 0}, 0).rc, 0) << "no path to send it down";
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    EXPECT_TRUE(plat::scsi_path_claimed(ADAPTER, 0, 0, 0));
    const answer again = send({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.host, VMK_SCSI_HOST_OK);
    EXPECT_EQ(again.device, VMK_SCSI_DEVICE_GOOD);
    EXPECT_FALSE(log.contains("is occupied"));
}
} // namespace
} // namespace ncx_test
