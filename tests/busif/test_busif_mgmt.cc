// Management module 6 as a tool sends it: a record in user memory.
#include <gmock/gmock.h>

#include <array>
#include <cstring>

#include "busif_fixture.h"

namespace busif_test
{
namespace
{
// Length of the record that the handler accepts: HeaderChecks shows one byte less being refused
// with -EINVAL.
constexpr size_t req_len = 876;

// Holds the record as plain bytes, so that each test states the offsets it relies on. The version
// is at 0 and the operation at 4; what follows depends on the operation.
struct request {
    std::array<u8, req_len> b;
    request(u32 version, u32 op)
    {
        // The filler makes untouched bytes recognisable: a test that later finds 0xee knows that
        // the handler did not write there.
        b.fill(0xee);
        put32(0, version);
        put32(4, op);
    }
    // memcpy allows any alignment. The offset is not checked, so off + 4 must stay within req_len.
    void put32(size_t off, u32 v) { memcpy(&b[off], &v, 4); }
    void put16(size_t off, u16 v) { memcpy(&b[off], &v, 2); }
    u32 get32(size_t off) const
    {
        u32 v;
        memcpy(&v, &b[off], 4);
        return v;
    }
    u16 get16(size_t off) const
    {
        u16 v;
        memcpy(&v, &b[off], 2);
        return v;
    }
    // Copies the terminator too: "b" writes two bytes at 12 and 13, and the empty name writes just
    // the NUL over the filler.
    void name(const char *n) { memcpy(&b[12], n, strlen(n) + 1); }
    int send(size_t len = req_len)
    {
        // Makes the record accessible as user memory for the length of the call. It covers the
        // whole record whatever len says, so a short len tests the length check and not the copy.
        plat::user_buffer ub(b.data(), b.size());
        return busif_mgmt_fn((u64)(uintptr_t)b.data(), len, 0);
    }
};

// Reads the state back from offset 8 whether or not the call succeeded. In the tests below it is
// the state the card had before the operation.
int drive_op(u32 op, const char *name, u32 *state = nullptr)
{
    request r(2, op);
    r.name(name);
    int rc = r.send();
    if (state) *state = r.get32(8);
    return rc;
}
constexpr u32 op_start = 45, op_stop = 50;

// Cards in slots 0 (gen3) and 3 (bare 0x41).
class busif_mgmt : public busif
{
  protected:
    // The cards are added before the load, so they fill slots 0 to 3 on buses 1 to 4. Detaching
    // the middle two leaves a hole, which makes a card's slot differ from its position in the
    // list.
    void SetUp() override
    {
        busif::SetUp();
        add(gen3_card());
        add(bare_card(0x40));
        add(bare_card(0x40));
        add(bare_card(0x41));
        load();
        cards_[1]->detach();
        cards_[2]->detach();
    }
};

TEST_F(busif_mgmt, EnumerationListsTheProbedCardsInSlotOrder)
{
    request r(2, 37);
    ASSERT_EQ(r.send(), 0);
    EXPECT_EQ(r.get32(8), 2u);

    pci_dev *g = cards_[0]->pdev();
    // Records follow the count at offset 8 and take 36 bytes each, so they start at 12, 48 and 84.
    // Indexes into a are relative to the first record.
    const u8 *a = &r.b[12];
    EXPECT_EQ(r.get16(12), 0); // domain
    EXPECT_EQ(a[2], 1);        // bus
    EXPECT_EQ(a[3], 0);        // device
    EXPECT_EQ(a[4], 0);        // function
    EXPECT_EQ(a[5], 0xee);     // not written
    EXPECT_EQ(r.get16(20), NCX_PCI_VENDOR_ID);
    EXPECT_EQ(r.get16(22), NCX_PCI_DEVICE_GEN3);
    EXPECT_EQ(r.get16(24), g->subsystem_vendor);
    EXPECT_EQ(r.get16(26), g->subsystem_device);
    EXPECT_EQ(a[16], 1); // revision
    EXPECT_EQ(a[17], 0xee);
    EXPECT_EQ(a[20], (u8)g->irq);
    EXPECT_EQ(a[21], 8); // link width
    EXPECT_EQ(a[22], 2); // link speed
    // The OR is 0 only if all four bytes are 0, which also shows that the filler was overwritten.
    EXPECT_EQ(a[23] | a[24] | a[25] | a[26], 0);
    EXPECT_EQ(a[27], 0xee);
    EXPECT_EQ(r.get32(12 + 28), 0u);
    EXPECT_EQ(r.get32(12 + 32), 0u);

    const u8 *d = &r.b[48];
    EXPECT_EQ(d[2], 4);
    EXPECT_EQ(r.get16(48 + 10), 0x41);
    EXPECT_EQ(d[21], 0); // no PCI Express capability: nothing to report
    EXPECT_EQ(r.get32(48 + 28), 0u);
    // The slot index is reported, not the position: this second record belongs to slot 3.
    EXPECT_EQ(r.get32(48 + 32), 3u);
    EXPECT_EQ(r.b[84], 0xee); // no third record
}

TEST_F(busif_mgmt, FindByPciAddress)
{
    request r(2, 41);
    // The address is an input here: domain at 8, bus at 10, device at 11, function at 12. Each
    // must be set, or the filler would be looked up. The answer starts at 16 in the layout used by
    // the enumeration.
    r.put16(8, 0);
    r.b[10] = 4; // bus
    r.b[11] = 0;
    r.b[12] = 0;
    ASSERT_EQ(r.send(), 0);
    EXPECT_EQ(r.get16(16 + 10), 0x41);
    EXPECT_EQ(r.get32(16 + 32), 3u);

    request miss(2, 41);
    miss.put16(8, 0);
    // Bus 2 held the card of slot 1, which SetUp detached.
    miss.b[10] = 2;
    miss.b[11] = 0;
    miss.b[12] = 0;
    EXPECT_EQ(miss.send(), -ENODEV);
}

TEST_F(busif_mgmt, StartAndStopADrive)
{
    // Takes slot 1, the first one SetUp freed, and the drive letter is 'a' plus the slot. The
    // registration below then starts this card and drive a.
    cards_.push_back(gen3_card()); // drive b
    ASSERT_EQ(cards_.back()->attach(), 0);
    ASSERT_EQ(reg(NCX_PCI_DEVICE_GEN3), 0);
    u32 state = 0;

    EXPECT_EQ(drive_op(op_start, "b", &state), -EEXIST);
    EXPECT_EQ(drive_op(op_stop, "b", &state), 0);
    // The state from before the stop; slot_state on the next line gives the one after it.
    EXPECT_EQ(state, GW_STATE_PROBED | GW_STATE_STARTED);
    EXPECT_EQ(slot_state(1), (int)GW_STATE_PROBED);
    EXPECT_EQ(td->stops, 1);
    EXPECT_EQ(drive_op(op_stop, "b", &state), 0); // already stopped: nothing to do
    EXPECT_EQ(state, GW_STATE_PROBED);
    EXPECT_EQ(td->stops, 1);

    plat::log_capture cap;
    EXPECT_EQ(drive_op(op_start, "b", &state), 0);
    EXPECT_EQ(state, GW_STATE_PROBED);
    EXPECT_TRUE(cap.contains("Drive 'b' detected successfully."));
    EXPECT_EQ(slot_state(1), (int)(GW_STATE_PROBED | GW_STATE_STARTED));

    // Names and slots that are not a drive.
    EXPECT_EQ(drive_op(op_start, "x"), -ENOENT);
    EXPECT_EQ(drive_op(op_stop, "x"), -ENOENT);
    // With 24 slots the last drive is 'x', which is a valid name for an empty slot. 'y' would be
    // slot 24 and is refused as a name, like upper case and anything but a single letter.
    for (const char *bad : {"y", "ab", "B", "", "a1", "abc"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(drive_op(op_start, bad), -EINVAL);
        EXPECT_EQ(drive_op(op_stop, bad), -EINVAL);
    }

    // The drivers' own failures come back.
    td->start_rc = -EIO;
    td->stop_rc = -EBUSY;
    EXPECT_EQ(drive_op(op_stop, "b"), -EBUSY);
    EXPECT_TRUE(cap.contains("ncxinit ioctl: stop of drive 'b' failed. rc=-16"));
    // The failed stop left the drive started, so it has to be stopped properly before a start can
    // reach start_rc.
    td->stop_rc = 0;
    ASSERT_EQ(drive_op(op_stop, "b"), 0);
    EXPECT_EQ(drive_op(op_start, "b"), -EIO);
    EXPECT_TRUE(cap.contains("ncxinit ioctl: start of drive 'b' failed. rc=-5"));
    EXPECT_EQ(slot_state(1), (int)GW_STATE_PROBED);

    // Without a registration.
    ASSERT_EQ(unreg(NCX_PCI_DEVICE_GEN3), 0);
    EXPECT_EQ(drive_op(op_stop, "a", &state), -EINVAL);
    // Unregistering had already stopped drive a. The state is filled in even though the call
    // fails.
    EXPECT_EQ(state, GW_STATE_PROBED);
    EXPECT_TRUE(
        cap.contains("ncxinit ioctl: could not find callbacks for drive 'a' (PCIe device 0x0050)"));
    EXPECT_EQ(drive_op(op_start, "a"), -ENOENT);
    // Failing calls must also give back their reference on a callback row, so every count is back
    // at 0.
    for (const auto &row : cbtable)
        EXPECT_EQ(atomic_read(&row.refcnt), 0);
}

TEST_F(busif_mgmt, HeaderChecks)
{
    plat::log_capture cap;
    request shortreq(2, 37);
    EXPECT_EQ(shortreq.send(req_len - 1), -EINVAL);
    EXPECT_TRUE(
        cap.contains("Ncxinit ioctl: Invalid buffer length. Required: 876, Allocated: 875"));

    request old(1, 37);
    EXPECT_EQ(old.send(), -EINVAL);
    EXPECT_TRUE(cap.contains("Ncxinit ioctl: Version mismatch. Expected:2, Found:1"));

    // Operation 51 is exempt from the version check and writes the expected version at offset 0,
    // so a caller with the wrong version can learn the right one.
    request version(1, 51);
    EXPECT_EQ(version.send(), 0);
    EXPECT_EQ(version.get32(0), 2u);

    request unknown(2, 99);
    EXPECT_EQ(unknown.send(), -EINVAL);
    EXPECT_TRUE(cap.contains("Ncxinit ioctl: No such ioctl (op 99)"));

    // Memory the caller does not own.
    request r(2, 37);
    // Calls the handler directly because send() would register the buffer. Length and record are
    // valid, so the refusal comes from the memory access.
    EXPECT_EQ(busif_mgmt_fn((u64)(uintptr_t)r.b.data(), req_len, 0), -EFAULT);
}

} // namespace
} // namespace busif_test
