// The disk's device node guards every path into it: a command is sent for
// a caller who could open the node for what the command does.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "plat/cred.h"
#include "plat/scsi.h"

namespace
{
constexpr const char *ADAPTER = "vmhba-acc";

// A driver that refuses every command it is given: whether a command
// reached it is all these tests look at.
struct counting_adapter {
    vmk_ScsiAdapter *ad = nullptr;
    int reached = 0, ioctls = 0;

    static VMK_ReturnStatus command(void *cd, vmk_ScsiCommand *, void *)
    {
        static_cast<counting_adapter *>(cd)->reached++;
        return VMK_NOT_SUPPORTED;
    }
    static VMK_ReturnStatus discover(void *, u32, int, int, int, void **dev)
    {
        *dev = nullptr;
        return VMK_OK;
    }
    static VMK_ReturnStatus ioctl(void *cd, void *, u32, u32, vmk_VA, u32, s32 *)
    {
        static_cast<counting_adapter *>(cd)->ioctls++;
        return VMK_OK;
    }
};

class ScsiAccess : public ::testing::Test {
  protected:
    counting_adapter r;
    void SetUp() override
    {
        ASSERT_EQ(vmk_ScsiAllocateAdapter(&r.ad), VMK_OK);
        vmk_NameFormat(&r.ad->name, "%s", ADAPTER);
        r.ad->clientData = &r;
        r.ad->command = counting_adapter::command;
        r.ad->discover = counting_adapter::discover;
        r.ad->ioctl = counting_adapter::ioctl;
        r.ad->channels = 1;
        r.ad->maxLUNs = 1;
        r.ad->maxCmdLen = 16;
        ASSERT_EQ(vmk_ScsiRegisterAdapter(r.ad), VMK_OK);
        ASSERT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 0, 0), VMK_OK);
    }
    void TearDown() override
    {
        plat::set_current_cred(plat::root_cred());
        EXPECT_TRUE(vmk_ScsiRemovePath(r.ad, 0, 0, 0));
        EXPECT_EQ(vmk_ScsiUnregisterAdapter(r.ad), VMK_OK);
        vmk_ScsiFreeAdapter(r.ad);
    }
    // The submit's result; the command reached the driver only when 0. A
    // reader's command takes its data in unless `data_out` says otherwise.
    int send(u8 opcode, bool data_out = false)
    {
        u8 cdb[16] = {opcode};
        u8 buf[512] = {};
        const bool reader = opcode == 0x28 || opcode == 0x88 || opcode == 0x12 ||
                            opcode == 0x9E || opcode == 0x00;
        plat::scsi_request rq;
        plat::scsi_request_init(&rq, 0, cdb, 16, buf, sizeof(buf), reader && !data_out);
        const int before = r.reached;
        const int rc = plat::scsi_run(ADAPTER, &rq);
        EXPECT_EQ(r.reached - before, rc == 0 ? 1 : 0);
        return rc;
    }
};

constexpr u8 READ10 = 0x28, READ16 = 0x88, INQUIRY = 0x12, CAPACITY16 = 0x9E, TUR = 0x00,
             WRITE10 = 0x2A, WRITE16 = 0x8A, FORMAT_UNIT = 0x04, SYNC_CACHE = 0x35, UNMAP = 0x42,
             VENDOR = 0xC5;

TEST_F(ScsiAccess, TheNodeOfADiskIsRootsAndTheDiskGroups)
{
    const u8 all[] = {READ10, READ16, INQUIRY, CAPACITY16, TUR, WRITE10, WRITE16, FORMAT_UNIT,
                      SYNC_CACHE, UNMAP, VENDOR};
    const struct {
        const char *who;
        struct cred c;
        int want;
    } cases[] = {
        {"root", plat::root_cred(), 0},
        {"the disk group", plat::user_cred(1000, plat::SCSI_DISK_GID), 0},
        {"anyone else", plat::user_cred(1000, 1000), -EACCES},
        {"uid 0 without capabilities", plat::user_cred(0, 1000), 0},
    };
    for (const auto &k : cases) {
        plat::cred_scope as(k.c);
        for (u8 op : all)
            EXPECT_EQ(send(op), k.want) << k.who << ", opcode 0x" << std::hex << (int)op;
    }
    plat::cred_scope as(plat::user_cred(1000, 1000));
    s32 err = 0;
    EXPECT_EQ(plat::scsi_ioctl(ADAPTER, 0, 0, O_RDONLY, 1, 0, 0, &err), VMK_FAILURE);
    EXPECT_EQ(err, -EACCES);
    EXPECT_EQ(r.ioctls, 0);
}

// A reader of the node sends what only reads; what writes, formats or
// changes the disk needs write access.
TEST_F(ScsiAccess, AReaderSendsOnlyReadersCommands)
{
    ASSERT_EQ(plat::scsi_path_set_node(ADAPTER, 0, 0, 0, 0, 0, 0644), 0);
    plat::cred_scope as(plat::user_cred(1000, 1000));
    for (u8 op : {READ10, READ16, INQUIRY, CAPACITY16, TUR})
        EXPECT_EQ(send(op), 0) << "opcode 0x" << std::hex << (int)op;
    for (u8 op : {WRITE10, WRITE16, FORMAT_UNIT, SYNC_CACHE, UNMAP, VENDOR})
        EXPECT_EQ(send(op), -EACCES) << "opcode 0x" << std::hex << (int)op;
    // A reader's opcode with data going out to the disk writes as far as
    // the node is concerned.
    for (u8 op : {READ10, READ16, INQUIRY})
        EXPECT_EQ(send(op, true), -EACCES) << "opcode 0x" << std::hex << (int)op;
    s32 err = 0;
    EXPECT_EQ(plat::scsi_ioctl(ADAPTER, 0, 0, O_RDONLY, 1, 0, 0, &err), VMK_OK);
    EXPECT_EQ(plat::scsi_ioctl(ADAPTER, 0, 0, O_RDWR, 1, 0, 0, &err), VMK_FAILURE);
    EXPECT_EQ(err, -EACCES);
    EXPECT_EQ(r.ioctls, 1);
}

} // namespace
