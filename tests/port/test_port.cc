// The controller hardware layer and the operation queue.

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pd_hw_hal.h"
#include "plat/fault.h"
#include "port_fixture.h"
#include "test_support.h"
#include "op_queue.h"

// The controller hardware layer against a model card: its DMA areas, the
// registers that point the controller at them, the buffer pool, mappings,
// the DMA copy engine and the once-per-load DMA decision.
namespace
{
using namespace ncxv3;
using ncxcard::gen3_queues;

// Set-up leaves hal_init to each test through up(), so a test can first misalign mappings, arm
// faults or change the DMA parameters. Those choices must come before up(), because hal_init does
// the allocating, the mapping and the DMA calibration.
class PdHwHal : public ncx_test::port_card_test
{
  protected:
    void SetUp() override
    {
        port_card_test::SetUp();
        // These are globals that outlive a card. With the flag at 0 the first hal_init of each
        // test runs the calibration again, and it may overwrite dynamic_dma_mask.
        pdh_dynamic_dma_configured = 0;
        enable_dynamic_dma = 1;
        dynamic_dma_mask = 3;
    }
    void TearDown() override
    {
        // Runs before the base class releases the card and does its leak checks. Some tests have
        // already called hal_exit themselves, so a second call has to find nothing left to
        // release.
        if (card_) hal_exit(card_.get());
        port_card_test::TearDown();
    }
    // A failed ASSERT here returns from up() only, not from the calling test, which then carries
    // on with a card that is not set up.
    void up() { ASSERT_EQ(hal_init(card_.get()), 0); }
    pdh_hal &hal() { return card_->hal; }
    port_card *pc() { return card_.get(); }
    // Maps a pool-wide buffer number to its address, with 32 buffers to a block. Buffer 40 is
    // block 40 / 32 = 1, buffer 40 % 32 = 8 within it.
    u8 *pool_buf(unsigned b)
    {
        return (u8 *)hal().pool_blocks[b / 32] + (u64)(b % 32) * mem_pool_sz;
    }
};

bool all_zero(const void *p, size_t len)
{
    const u8 *b = (const u8 *)p;
    for (size_t i = 0; i < len; i++)
        if (b[i]) return false;
    return true;
}

TEST_F(PdHwHal, QueuesAndGroupsProgrammedAtTheirBusAddresses)
{
    up();
    // The scheduler's superbuffer set-up, in its order.
    queues_->set_errq_tail(0, 9);
    for (unsigned g = 0; g < PDH_SB_GROUPS; g++) {
        SCOPED_TRACE(g);
        void *group = pdh_init_superbufs(pc(), g);
        ASSERT_EQ(group, hal().sb_groups[g]);
        EXPECT_EQ(queues_->sb_group_base(g), hal().sb_bus[g]);
        EXPECT_EQ(hal().sb_bus[g] % 4096, 0u);
        // The controller finds the driver's records there.
        for (unsigned r = 0; r < PDH_SB_PER_GROUP; r += 5) {
            pdh_sb_host seen;
            ASSERT_EQ(
                queues_->read_sb_group(g, r * PDH_SB_SIZE + PDH_SB_HOST_OFF, &seen, sizeof(seen)),
                0);
            // Record numbers run across groups: record 5 of group 2 carries 2 * PDH_SB_PER_GROUP +
            // 5. Reading it through the model proves that the base register and the driver's
            // pointer name the same memory.
            EXPECT_EQ(seen.sb_num, g * PDH_SB_PER_GROUP + r);
            EXPECT_EQ(seen.companion, pdh_sb_host_of(group, r)->companion);
            EXPECT_NE(seen.err_list, nullptr);
        }
        // Reading the last byte shows that the mapping covers the whole group, not just the
        // records sampled above.
        u8 last;
        EXPECT_EQ(queues_->read_sb_group(g, PDH_SB_GROUP_SIZE - 1, &last, 1), 0);
    }
    EXPECT_EQ(queues_->errq_tail(0), 0u); // cleared by the group set-up
    EXPECT_EQ(queues_->errq_head(0), 0u);

    // The pattern makes the clearing visible. Without it the all-zero check could pass on memory
    // that was zero from the start.
    memset(hal().respq, 0xab, PDH_RESPQ_SIZE);
    u8 *respq = (u8 *)pdh_init_pardix_respq(pc(), 0);
    ASSERT_EQ(respq, hal().respq);
    EXPECT_TRUE(all_zero(respq, PDH_RESPQ_SIZE));
    queues_->set_respq_tail(0, 5);
    EXPECT_EQ(pdh_read_db_aq_tail(pc(), 0), 5u);
    u8 *errq = (u8 *)pdh_init_error_attnq(pc(), 0);
    ASSERT_EQ(errq, hal().errq);
    queues_->set_errq_tail(0, 17);
    // Copying the tail into the head is how the driver reports every entry up to 17 as consumed.
    pdh_write_eq_head(pc(), 0, pdh_read_eq_tail(pc(), 0));
    EXPECT_EQ(queues_->errq_head(0), 17u);
    pdh_init_respq_base(pc());
    pdh_init_errq_base(pc());
    EXPECT_EQ(queues_->respq_base(), hal().respq_bus);
    EXPECT_EQ(queues_->errq_base(), hal().errq_bus);
    EXPECT_EQ(hal().respq_bus % PDH_RESPQ_ALIGN, 0u);
    EXPECT_EQ(hal().errq_bus % PDH_ERRQ_ALIGN, 0u);

    // What the controller writes at the programmed bases lands in the
    // driver's queues, up to their last byte.
    const u32 entry = 0x1235;
    ASSERT_EQ(queues_->write_respq(PDH_RESPQ_SIZE - 4, &entry, 4), 0);
    EXPECT_EQ(memcmp(respq + PDH_RESPQ_SIZE - 4, &entry, 4), 0);
    const u8 eqe[32] = {1, 2, 3};
    ASSERT_EQ(queues_->write_errq(PDH_ERRQ_SIZE - 32, eqe, 32), 0);
    EXPECT_EQ(memcmp(errq + PDH_ERRQ_SIZE - 32, eqe, 32), 0);

    // Only queue 0 exists.
    EXPECT_EQ(pdh_init_pardix_respq(pc(), 1), nullptr);
    EXPECT_EQ(pdh_init_error_attnq(pc(), 1), nullptr);

    // The call clears the pointer it is given. Passing a local copy keeps that effect apart from
    // the hal's own errq field.
    void *slot = errq;
    pdh_deinit_error_attnq(pc(), &slot);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(PdHwHal, RecordsGetTheirHostAreas)
{
    up();
    for (unsigned g = 0; g < PDH_SB_GROUPS; g++) {
        for (unsigned r = 0; r < PDH_SB_PER_GROUP; r++) {
            pdh_sb_host *sb = pdh_sb_host_of(hal().sb_groups[g], r);
            ASSERT_NE(sb->companion, nullptr);
            ASSERT_NE(sb->err_list, nullptr);
            EXPECT_TRUE(all_zero(sb->companion, 4));
            EXPECT_TRUE(all_zero(sb->err_list, 4));
            // Scratch areas are separate from the areas hal_init gives each record: this pointer
            // stays null until pdh_ndm_scratch_init runs.
            EXPECT_EQ(sb->ndm_scratch, nullptr);
        }
    }
    EXPECT_EQ(hal().respq_copy, hal().respq);
}

TEST_F(PdHwHal, MisalignedBusAddressesAreRealigned)
{
    // Has to precede up(), since the offset applies to mappings made after this call.
    plat::dma_set_misalign(512); // every mapping lands 512 bytes off
    up();
    // Superbuffer groups use their own number as index into the alignment records. The queues and
    // pool blocks have named indexes.
    const struct {
        int rec;
        u32 align;
        u64 bus;
    } areas[] = {
        {0, 4096, hal().sb_bus[0]},
        {63, 4096, hal().sb_bus[63]},
        {PDH_ALIGN_ERRQ, PDH_ERRQ_ALIGN, hal().errq_bus},
        {PDH_ALIGN_RESPQ, PDH_RESPQ_ALIGN, hal().respq_bus},
        {PDH_ALIGN_POOL0 + 2, 4096, hal().pool_bus[2]},
    };
    for (const auto &a : areas) {
        SCOPED_TRACE(a.rec);
        const pdh_align_rec &r = hal().align[a.rec];
        EXPECT_EQ(r.alignment, a.align);
        // A pad of zero would mean the area was never shifted. A pad of the full alignment or more
        // would push the end of the area past the size + alignment that was allocated for it.
        EXPECT_GT(r.pad, 0u);
        EXPECT_LT(r.pad, a.align);
        EXPECT_EQ(a.bus % a.align, 0u);
    }
    // An address 512 bytes past a 4096-byte boundary needs 3584 more bytes to reach the next one.
    EXPECT_EQ(hal().align[0].pad, 4096u - 512);
    EXPECT_EQ(pdh_init_superbufs(pc(), 0), hal().sb_groups[0]);
    EXPECT_EQ(queues_->sb_group_base(0), hal().sb_bus[0]);
    pdh_sb_host seen;
    ASSERT_EQ(queues_->read_sb_group(0, 3 * PDH_SB_SIZE + PDH_SB_HOST_OFF, &seen, sizeof(seen)), 0);
    EXPECT_EQ(seen.sb_num, 3u);
    EXPECT_EQ(seen.companion, pdh_sb_host_of(hal().sb_groups[0], 3)->companion);
    u8 last;
    EXPECT_EQ(queues_->read_sb_group(0, PDH_SB_GROUP_SIZE - 1, &last, 1), 0);
    // hal_exit in the fixture releases every area as size + alignment from
    // (address - pad); the fixture checks the DMA layer and the page pool.
}

TEST_F(PdHwHal, CallerMappingsAreAlignedAndReleasedWhole)
{
    up();
    void *host;
    u64 bus;
    // The non-zero start values show that the call writes both fields even when no realignment is
    // needed. The free call below relies on them, so stale values would make it release the wrong
    // range.
    pdh_align_rec rec = {7, 7};
    ASSERT_EQ(pdh_alloc_pci_map(pc(), 8192, 4096, &host, &bus, &rec), 0);
    EXPECT_EQ(rec.alignment, 0u); // page-pool memory maps page-aligned
    EXPECT_EQ(rec.pad, 0u);
    EXPECT_EQ(bus % 4096, 0u);
    pdh_free_pci_map(pc(), 8192, host, bus, rec);

    // Only mappings made from here on are shifted. The areas hal_init mapped earlier keep their
    // addresses and their zero pads.
    plat::dma_set_misalign(512);
    ASSERT_EQ(pdh_alloc_pci_map(pc(), 8192, 4096, &host, &bus, &rec), 0);
    EXPECT_EQ(rec.alignment, 4096u);
    EXPECT_EQ(rec.pad, 4096u - 512);
    EXPECT_EQ(bus % 4096, 0u);
    // The host address moves by the same pad as the bus address, so one record is enough to
    // recover the start of both.
    EXPECT_EQ(((uintptr_t)host - rec.pad) % PAGE_SIZE, 0u);
    // The controller reaches the whole area at the aligned address.
    memset(host, 0x5c, 8192);
    std::vector<u8> back(8192);
    ASSERT_EQ(plat::dma_read(bus, back.data(), back.size()), 0);
    EXPECT_EQ(back[8191], 0x5c);
    // Unmapped and released as size + alignment from (host - pad): the
    // fixture checks that the DMA layer and the page pool saw exact releases.
    pdh_free_pci_map(pc(), 8192, host, bus, rec);
}

TEST_F(PdHwHal, PoolHandsOutTheLowestFreeBufferZeroed)
{
    up();
    std::vector<u8 *> got;
    for (unsigned b = 0; b < no_of_mem_pool; b++) {
        // Sizes alternate between 512 and a full buffer, yet the addresses still advance by one
        // whole buffer: a small request uses up a complete buffer.
        u8 *p = (u8 *)pdh_alloc_dma_mem(pc(), b % 2 ? mem_pool_sz : 512);
        ASSERT_EQ(p, pool_buf(b)) << b;
        // Dirties the full buffer, so that the zero check after reuse below tests the allocator
        // and not fresh memory.
        memset(p, 0xee, mem_pool_sz);
        got.push_back(p);
    }
    // An exhausted pool answers with null at once. It neither waits nor grows.
    EXPECT_EQ(pdh_alloc_dma_mem(pc(), 64), nullptr);

    pdh_free_dma_mem(pc(), got[40]);
    // Freeing null changes nothing: after it, one allocation succeeds and the next finds the pool
    // full again.
    pdh_free_dma_mem(pc(), nullptr);
    u8 *again = (u8 *)pdh_alloc_dma_mem(pc(), mem_pool_sz);
    // Buffer 40 again, written out as block 1, buffer 8. It is the only free one, so it must come
    // back.
    EXPECT_EQ(again, (u8 *)hal().pool_blocks[1] + 8 * (u64)mem_pool_sz);
    EXPECT_TRUE(all_zero(again, mem_pool_sz));
    EXPECT_EQ(pdh_alloc_dma_mem(pc(), 64), nullptr);

    // Freeing by any address inside a buffer returns that buffer.
    pdh_free_dma_mem(pc(), got[95] + 1000);
    // The address is rounded down to its buffer: 1000 bytes into buffer 95 still frees buffer 95,
    // and the next request gets its start.
    EXPECT_EQ(pdh_alloc_dma_mem(pc(), 1), got[95]);
}

TEST_F(PdHwHal, TranslationGivesTheBusAddressTheControllerReads)
{
    up();
    u8 *addr = (u8 *)hal().pool_blocks[2] + 5 * (u64)mem_pool_sz + 100;
    u64 bus = pdh_to_physical(pc(), addr);
    // Translation finds the block that holds the address and carries the offset over to that
    // block's bus address, including the 100 bytes inside the buffer.
    EXPECT_EQ(bus, hal().pool_bus[2] + 5 * (u64)mem_pool_sz + 100);
    memcpy(addr, "pool", 4);
    char seen[4];
    ASSERT_EQ(plat::dma_read(bus, seen, 4), 0);
    EXPECT_EQ(memcmp(seen, "pool", 4), 0);
}

TEST_F(PdHwHal, CallerErrorsFailInternalChecks)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    up();
    static u8 outside[64];
    // EXPECT_DEATH runs its statement in a child process, so the panic ends the child and the pool
    // of this process stays as it was.
    EXPECT_DEATH(pdh_free_dma_mem(pc(), outside), "PANIC: BUG: drivers/port/gen3/pd_hw_hal.cc");
    EXPECT_DEATH(pdh_to_physical(pc(), outside), "PANIC: BUG: drivers/port/gen3/pd_hw_hal.cc");
    // One byte over the buffer size is a caller error and panics, unlike an exhausted pool, which
    // returns null.
    EXPECT_DEATH(pdh_alloc_dma_mem(pc(), mem_pool_sz + 1),
                 "PANIC: BUG: drivers/port/gen3/pd_hw_hal.cc");
}

TEST_F(PdHwHal, CallerBuffersAreMappedAndCounted)
{
    up();
    void *buf = pdh_alloc_dma_mem(pc(), 4096);
    // The counters are global and the calibration in up() has already moved them, so only
    // differences from here mean anything.
    u32 maps = atomic_read(&pdh_pci_maps), unmaps = atomic_read(&pdh_pci_unmaps);
    u64 bus = 0;
    ASSERT_EQ(pdh_get_dma_addr(pc(), buf, 4096, 1, &bus), 0);
    EXPECT_EQ(bus % 128, 0u);
    u8 b;
    EXPECT_EQ(plat::dma_read(bus, &b, 1), 0);
    EXPECT_NE(plat::dma_write(bus, &b, 1), 0); // mapped towards the device only
    // The refused write was intended. Clearing it keeps it out of the DMA layer's state when the
    // fixture does its closing checks.
    plat::dma_errors_clear();
    pdh_put_dma_addr(pc(), bus, 4096, 1);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps + 1);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps + 1);
    // A caller's buffer off the engine's 128-byte boundary is refused and
    // left unmapped, never a host stop.
    EXPECT_EQ(pdh_get_dma_addr(pc(), static_cast<u8 *>(buf) + 64, 512, 1, &bus), -EINVAL);
    // Compares the number of outstanding mappings, not the two counters, because a refusal may
    // either map and then unmap the buffer or never map it.
    EXPECT_EQ(atomic_read(&pdh_pci_maps) - atomic_read(&pdh_pci_unmaps), (int)(maps - unmaps));
    pdh_free_dma_mem(pc(), buf);
}

TEST_F(PdHwHal, FailedMappingIsAnErrorNotAStop)
{
    up();
    void *buf = pdh_alloc_dma_mem(pc(), 4096);
    u32 maps = atomic_read(&pdh_pci_maps);
    size_t live = plat::dma_live_mappings();
    // Armed without further arguments, the fault hits the next mapping once. That is why the retry
    // below succeeds without clearing it.
    plat::fault_arm("dma_map_single");
    // The value 7 is a marker: a failed call must leave the caller's bus address alone.
    u64 bus = 7;
    EXPECT_EQ(pdh_get_dma_addr(pc(), buf, 4096, 0, &bus), -ENOMEM);
    EXPECT_EQ(bus, 7u);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps);
    EXPECT_EQ(plat::dma_live_mappings(), live);
    // The next mapping works.
    ASSERT_EQ(pdh_get_dma_addr(pc(), buf, 4096, 0, &bus), 0);
    pdh_put_dma_addr(pc(), bus, 4096, 0);
    pdh_free_dma_mem(pc(), buf);
}

TEST_F(PdHwHal, ScratchAreas)
{
    up();
    // A zero size is refused before any record is touched, so the record still has no scratch
    // area.
    EXPECT_EQ(pdh_ndm_scratch_init(pc(), 0), -EINVAL);
    EXPECT_EQ(pdh_sb_host_of(hal().sb_groups[0], 0)->ndm_scratch, nullptr);

    ASSERT_EQ(pdh_ndm_scratch_init(pc(), 40000), 0);
    // Samples groups 0, 21, 42 and 63, and in each the record with index 15.
    for (unsigned g = 0; g < PDH_SB_GROUPS; g += 21) {
        pdh_sb_host *sb = pdh_sb_host_of(hal().sb_groups[g], 15);
        ASSERT_NE(sb->ndm_scratch, nullptr);
        EXPECT_TRUE(all_zero(sb->ndm_scratch, 40000));
    }
    EXPECT_EQ(pdh_ndm_scratch_deinit(pc()), 0);
    EXPECT_EQ(pdh_sb_host_of(hal().sb_groups[63], 15)->ndm_scratch, nullptr);

    // A failure part way releases what was allocated (the fixture checks
    // the page pool at unload).
    plat::fault_arm("mempool_alloc", 1, 500);
    // The first 500 allocations succeed and the next one fails, so there is plenty to unwind.
    // Every record has to be null again afterwards, or it would keep a pointer to released memory.
    EXPECT_EQ(pdh_ndm_scratch_init(pc(), 100), -ENOMEM);
    for (unsigned g = 0; g < PDH_SB_GROUPS; g++)
        for (unsigned r = 0; r < PDH_SB_PER_GROUP; r++)
            ASSERT_EQ(pdh_sb_host_of(hal().sb_groups[g], r)->ndm_scratch, nullptr);
}

TEST_F(PdHwHal, FailedSetUpLeavesNothingAndExitReleasesNothingTwice)
{
    pdh_dynamic_dma_configured = 1; // no calibration: the fault counts below are the set-up's
    // The skip count is how many calls pass before the failing one. Each group takes one mapping
    // in order, so a skip of 10 lets groups 0 to 9 map and fails group 10.
    const struct {
        const char *point;
        int skip;
    } rows[] = {
        {"mempool_alloc", 0},   // first group
        {"mempool_alloc", 40},  // a record's host area in group 1
        {"dma_map_single", 10}, // group 10
        {"dma_map_single", 64}, // error queue
        {"dma_map_single", 68}, // one of the pool blocks: 66 to 68 mappings come before them
        {"kmalloc", 0},         // the pool bitmap
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.point) + " after " + std::to_string(r.skip));
        plat::fault_arm(r.point, 1, r.skip);
        EXPECT_EQ(hal_init(pc()), -ENOMEM);
        // Disarmed before the checks and the next row, so a fault that was not used up cannot fire
        // in a later set-up.
        plat::fault_clear();
        for (unsigned g = 0; g < PDH_SB_GROUPS; g++)
            ASSERT_EQ(hal().sb_groups[g], nullptr);
        EXPECT_EQ(hal().errq, nullptr);
        EXPECT_EQ(hal().respq, nullptr);
        EXPECT_EQ(hal().pool_blocks[0], nullptr);
        EXPECT_EQ(hal().pool_blocks[2], nullptr);
        EXPECT_EQ(hal().pool_bitmap, nullptr);
        // Compared with the count the fixture holds as its baseline, so mappings that do not
        // belong to this hal_init are not mistaken for leaks.
        EXPECT_EQ(plat::dma_live_mappings(), live_mappings_);
        // hal_init has already unwound itself. This call, and the one in TearDown, must cope with
        // a hal whose pointers are all null.
        hal_exit(pc());
    }
    // This is the register pdh_write_eoi sets to 1. It has to read 0 after failed set-ups and
    // their exits.
    EXPECT_EQ(reg(0x48), 0u);
}

TEST_F(PdHwHal, DynamicDmaDecision)
{
    // The stopped manual clock makes 100 map-unmap pairs free: DMA wins.
    u32 maps = atomic_read(&pdh_pci_maps), unmaps = atomic_read(&pdh_pci_unmaps);
    up();
    // The mask holds the outcome: 0 when DMA wins the calibration, 3 when memcpy does.
    EXPECT_EQ(dynamic_dma_mask, 0);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps + 100);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_unmaps), unmaps + 100);

    // Taken once per load: a second card keeps it.
    hal_exit(pc());
    // Neither outcome of a calibration is 2, so finding 2 after the second up() proves that no
    // calibration ran.
    dynamic_dma_mask = 2;
    up();
    EXPECT_EQ(dynamic_dma_mask, 2);
    hal_exit(pc());

    // A refused calibration mapping counts as memcpy winning.
    pdh_dynamic_dma_configured = 0;
    plat::fault_arm("dma_map_single");
    up();
    EXPECT_EQ(dynamic_dma_mask, 3);
    hal_exit(pc());

    // Switched off: the parameter's two low bits.
    pdh_dynamic_dma_configured = 0;
    enable_dynamic_dma = 0;
    dynamic_dma_mask = 6;
    maps = atomic_read(&pdh_pci_maps);
    up();
    // 6 is binary 110. Keeping the two low bits leaves 10, which is 2, and no mapping is made to
    // arrive at it.
    EXPECT_EQ(dynamic_dma_mask, 2);
    EXPECT_EQ((u32)atomic_read(&pdh_pci_maps), maps);
}

// A length is split into power-of-two pieces, largest first, each one engine transfer. Lengths of
// zero or above 65536 return 1 without starting the engine.
TEST_F(PdHwHal, DmaCopyChunksByPowersOfTwo)
{
    up();
    u8 *buf = (u8 *)pdh_alloc_dma_mem(pc(), mem_pool_sz);
    u64 bus = pdh_to_physical(pc(), buf);
    // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a piece copied to
    // a slightly wrong offset shows up in the comparison.
    for (int i = 0; i < 65536; i++)
        buf[i] = (u8)(i * 7 + 3);

    // last_words is the size of the final transfer in 4-byte words. For length 12 the pieces are 8
    // and 4 bytes, so the last is 1 word; 65536 bytes go as one piece of 16384 words.
    const struct {
        u32 len;
        int rc;
        u64 transfers;
        u64 last_words;
    } rows[] = {
        {0, 1, 0, 0},         {65540, 1, 0, 0}, {12, 0, 2, 1}, // 8 bytes, then 4
        {65536, 0, 1, 16384},                                  // one transfer
        {3, 0, 0, 0},                                          // bits 0 and 1 are not moved
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        // Marker values in the engine's registers. If a row starts no transfer they must still be
        // there, which shows that the registers were not written at all.
        model_->regs().poke(gen3_queues::ECPU_DMA_HOST, 0x1111, 8);
        model_->regs().poke(gen3_queues::ECPU_DMA_CTRL, 0x2222, 8);
        u64 before = queues_->dma_transfers();
        EXPECT_EQ(pdh_dma_host_ecpu(pc(), bus, 0x100, r.len), r.rc);
        EXPECT_EQ(queues_->dma_transfers() - before, r.transfers);
        if (!r.transfers) {
            EXPECT_EQ(reg(gen3_queues::ECPU_DMA_HOST), 0x1111u);
            EXPECT_EQ(reg(gen3_queues::ECPU_DMA_CTRL), 0x2222u);
            continue;
        }
        EXPECT_EQ(reg(gen3_queues::ECPU_DMA_CTRL) & gen3_queues::DMA_WORDS_MASK, r.last_words);
        std::vector<u8> ecpu(r.len);
        // For 12 bytes this also proves that both addresses advance by 8 between the two pieces.
        ASSERT_TRUE(queues_->ecpu_read(0x100, ecpu.data(), r.len));
        EXPECT_EQ(memcmp(ecpu.data(), buf, r.len), 0);
    }

    // And back, to another place.
    memset(buf, 0, 64);
    // The last row that moved data left the full pattern at 0x100. Reading from 0x104 therefore
    // starts at pattern byte 4, and the first byte expected is 4 * 7 + 3 = 31.
    EXPECT_EQ(pdh_dma_ecpu_host(pc(), 0x104, bus, 12), 0);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(buf[i], (u8)((i + 4) * 7 + 3)) << i;
    EXPECT_TRUE(reg(gen3_queues::ECPU_DMA_CTRL) & gen3_queues::DMA_TO_HOST);
    pdh_free_dma_mem(pc(), buf);
}

TEST_F(PdHwHal, DmaCopyReportsEngineErrors)
{
    up();
    u8 *buf = (u8 *)pdh_alloc_dma_mem(pc(), 64);
    u64 bus = pdh_to_physical(pc(), buf);
    const u64 unmapped = 0x10; // no live mapping there
    const u64 beyond = gen3_queues::ECPU_MEM_SIZE;
    // The result tells which side failed: 2 for the host address, 4 for the ECPU address. The last
    // two calls show that 4 does not depend on the direction of the copy.
    EXPECT_EQ(pdh_dma_host_ecpu(pc(), unmapped, 0, 64), 2);
    EXPECT_EQ(pdh_dma_host_ecpu(pc(), bus, beyond, 64), 4);
    EXPECT_EQ(pdh_dma_ecpu_host(pc(), beyond, bus, 64), 4);
    plat::dma_errors_clear();
    pdh_free_dma_mem(pc(), buf);
}

TEST_F(PdHwHal, DmaCopyOnAHungEngineFreezesAfterItsBound)
{
    up();
    u8 *buf = (u8 *)pdh_alloc_dma_mem(pc(), 64);
    u64 bus = pdh_to_physical(pc(), buf);
    queues_->set_dma_hang(true);
    // 1000 is not a result the copy gives in these tests, so it means that the call has not
    // returned yet.
    std::atomic<int> rc{1000};
    std::thread t([&] { rc = pdh_dma_host_ecpu(pc(), bus, 0, 64); });

    // The clock may move only after the transfer has started. Otherwise the wait could begin from
    // the later time and the bound checked below would shift.
    ASSERT_TRUE(ncx_test::eventually([&] { return queues_->dma_transfers() == 1; }));
    clock_.advance_ticks(PDH_ECPU_DMA_TIMEOUT);
    // Exactly at the bound the copy must still be waiting. The real sleep gives its thread time to
    // go wrong before that is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(plat::parked_threads().empty());
    EXPECT_EQ(rc, 1000);

    // One tick past the bound ends the wait: the thread logs the failure, freezes the card and
    // parks.
    clock_.advance_ticks(1);
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    EXPECT_TRUE(log_.contains("CRITICAL. The card is in frozen state (detail:"));
    EXPECT_TRUE(log_.contains("Drive a, ECPU DMA did not complete"));
    EXPECT_TRUE(log_.contains("Call Trace: (thread "));
    EXPECT_EQ(pc()->regs.ctl[0].frozen, 1u); // the card's controllers freeze
    EXPECT_EQ(pc()->regs.ctl[1].frozen, 1u);
    // The parked thread stays inside the copy until released, so joining it before this line would
    // never finish. Once released, it returns -ETIMEDOUT.
    plat::release_parks();
    t.join();
    EXPECT_EQ(rc, -ETIMEDOUT);
    pdh_free_dma_mem(pc(), buf);
}

TEST_F(PdHwHal, TemplatesAndRegisters)
{
    up();
    pdh_init_wrcmd_templates(pc());
    pdh_init_rdcmd_templates(pc());
    // Each template takes two 8-byte registers. The opcode sits in the top 16 bits of the first,
    // so 0x8400 reads back as 0x8400000000000000, and the second is zero.
    const struct {
        u64 off;
        u16 op;
    } templates[] = {{0x500, 0x2000}, {0x510, 0x0073}, {0x520, 0x7000},
                     {0x530, 0x0E00}, {0x540, 0x7200}, {0x400, 0x8400},
                     {0x410, 0x3400}, {0x420, 0x8D00}, {0x430, 0x6000}};
    for (const auto &t : templates) {
        // The cast has to come before the shift, because a u16 is promoted to int and shifting
        // that by 48 is undefined.
        EXPECT_EQ(reg(t.off), (u64)t.op << 48) << std::hex << t.off;
        EXPECT_EQ(reg(t.off + 8), 0u);
    }
    u8 cmd[16];
    pdh_cp_slave_wr_template(pc(), cmd);
    // The same opcode as the template at 0x400, laid out in memory: with the low byte first,
    // 0x8400 puts 0x00 in byte 6 and 0x84 in byte 7.
    const u8 slave_wr[16] = {0, 0, 0, 0, 0, 0, 0x00, 0x84};
    EXPECT_EQ(memcmp(cmd, slave_wr, 16), 0);
    pdh_cp_sram_pcie_template(pc(), cmd);
    EXPECT_EQ(cmd[7], 0x34);

    // Writers land at their offsets with their widths.
    const u64 v = 0x1122334455667788ull;
    const struct {
        void (*write)(port_card *, u64);
        u64 off;
        unsigned size;
        u64 expect;
    } writes[] = {
        {[](port_card *c, u64 x) { pdh_write_firmware_control(c, (u32)x); }, 0x0, 8, 0x55667788},
        {[](port_card *c, u64 x) { pdh_write_aq_tail(c, 2, x); }, 0x388, 8, v},
        {[](port_card *c, u64 x) { pdh_write_db_aq_head(c, 1, x); }, 0x360, 8, v},
        {[](port_card *c, u64 x) { pdh_write_eq_tail(c, 1, x); }, 0x378, 8, v},
        {[](port_card *c, u64 x) { pdh_write_cntreg(c, 3, x); }, 0x40038, 8, v},
        {[](port_card *c, u64 x) { pdh_write_cntreg_B(c, 3, (u32)x); }, 0x4003C, 8, 0x55667788},
        {[](port_card *c, u64 x) { pdh_write_pard_db(c, 1023, x); }, 0x51000, 8, v},
        {[](port_card *c, u64 x) { pdh_write_nvme_db(c, 7, (u32)x); }, 0x50000, 8, 0x55667788},
        {[](port_card *c, u64 x) { pdh_write_gen_sq_base(c, 2, x); }, 0x60080, 8, v},
        {[](port_card *c, u64 x) { pdh_write_gen_cq_attr(c, 1, x); }, 0x60078, 8, v},
        {[](port_card *c, u64 x) { pdh_write_admin_cq_tail(c, x); }, 0x60030, 8, v},
        {[](port_card *c, u64 x) { pdh_write_power_credit(c, (u32)x); }, 0x70500, 8, 0x55667788},
        {[](port_card *c, u64) { pdh_write_eoi(c); }, 0x48, 8, 1},
        {[](port_card *c, u64) { pdh_create_ns(c); }, 0x600, 8, 0x90000000},
        {[](port_card *c, u64) { pdh_enable_ecpu_intr(c); }, 0x1010100, 8, 1},
    };
    for (const auto &w : writes) {
        // Clears what an earlier row left, which matters where registers overlap: the write at
        // 0x40038 also fills the four bytes at 0x4003C that the following row checks.
        model_->regs().poke(w.off, 0, 8);
        w.write(pc(), v);
        EXPECT_EQ(reg(w.off, w.size), w.expect) << std::hex << w.off;
    }
    model_->regs().poke(0x1040040, 0xfeed, 4);
    EXPECT_EQ(pdh_read_cc_status(pc()), 0xfeedu);
    model_->regs().poke(0x60010, v, 8);
    EXPECT_EQ(pdh_read_admin_sq_tail(pc()), v);
    // The table above left 1 in register 0x48, so the zero read after this shows that hal_exit
    // itself clears it.
    hal_exit(pc());
    EXPECT_EQ(reg(0x48), 0u);
}

TEST_F(PdHwHal, AdminInterruptWait)
{
    up();
    // The flag is consumed by the wait: it returns with admin_intr back at 0, so one interrupt
    // releases one wait.
    hal().admin_intr = 1;
    pdh_hal_admin_intr_wait(pc()); // already set: returns at once
    EXPECT_EQ(hal().admin_intr, 0u);

    std::atomic<bool> done{false};
    std::thread t([&] {
        pdh_hal_admin_intr_wait(pc());
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done);
    // The flag is set before the wake-up. In the other order the waiter could wake, find the flag
    // still 0 and go back to sleep. The store is atomic because the other thread reads the flag at
    // the same time.
    __atomic_store_n(&hal().admin_intr, 1u, __ATOMIC_SEQ_CST);
    wake_up(&hal().admin_wait);
    t.join();
    EXPECT_EQ(__atomic_load_n(&hal().admin_intr, __ATOMIC_SEQ_CST), 0u);
}

} // namespace

// The operation queue's ring and commit protocol, with the insertion pointer
// register on a model card.
namespace
{
using namespace ncxv3;

// A register value that no commit in the tests comparing against it produces, so reading it back
// means the pointer was never written.
constexpr u64 untouched = 0xbad0;

// Runs the queue on a plain memory ring and a model register. Producers reserve slots, fill them
// and then commit; the commit moves the insertion pointer. Positions count up without wrapping,
// while the register holds a byte offset within the ring, so tests convert between the two.
class OpQueue : public ncx_test::port_card_test
{
  protected:
    void SetUp() override
    {
        port_card_test::SetUp();
        ring_.assign(OPQ_RING_BYTES, 0);
        ctl_ = &card_->controllers[0];
        ctl_->regs = card_->csr;
        ctl_->card = card_.get();
        ctl_->req_q = ring_.data();
        model_->regs().poke(OPQ_INSERTION_PTR_REG, untouched, 8);
    }
    void TearDown() override
    {
        // A queue left by the test is drained first, because opq_cleanup on a queue with a pending
        // record freezes the card and parks the calling thread. Each forced commit moves the
        // pointer once at most, hence the loop.
        if (ctl_ && ctl_->opq) {
            while (force_commit_opq_slots(ctl_->opq) == -EAGAIN)
                ;
            opq_cleanup(ctl_->opq);
        }
        port_card_test::TearDown();
    }
    // Takes a slot number, while opq_init wants a byte offset. The previous queue is not released
    // here, so a caller has to clean it up first.
    op_queue *make(u64 slot)
    {
        ctl_->opq = opq_init(ctl_, slot * OPQ_SLOT_SIZE);
        return ctl_->opq;
    }
    u64 ptr() { return reg(OPQ_INSERTION_PTR_REG); }
    // Accepts a position from any lap: 4096 and 0 name the same slot.
    const nand_op &slot(u64 pos) { return ((const nand_op *)ring_.data())[pos % OPQ_SLOTS]; }

    std::vector<u8> ring_;
    port_controller *ctl_ = nullptr;
};

// Makes an entry that tells who wrote it, in which issue and at which index. The fixed last word
// has no zero byte, so a written entry can be told from a cleared slot.
nand_op stamp(u32 who, u32 seq, u32 i)
{
    nand_op op;
    u32 w[4] = {who, seq, i, 0x0b0e0a0d};
    memcpy(op.bytes, w, sizeof(w));
    return op;
}

bool same(const nand_op &a, const nand_op &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Reserves and fills a run of n stamped entries; returns its first position.
u64 reserve_filled(op_queue *q, u32 who, u32 n)
{
    // Stops short of the commit on purpose: the slots are reserved and written, but the pointer
    // may not pass them until the caller commits the run.
    u64 first = get_opq_slot(q, n);
    std::vector<nand_op> ops;
    for (u32 i = 0; i < n; i++)
        ops.push_back(stamp(who, (u32)first, i));
    fill_opq_slots(q, ops.data(), first, n);
    return first;
}

// The pointer advances over complete groups of 8 slots, or up to the last reserved slot when
// nothing reserved is still uncommitted. Slots are 16 bytes: 8 slots give 0x80, and the wrapping
// row ends at 4090 + 20 - 4096 = 14, which is 0xE0.
TEST_F(OpQueue, PointerMovesOnlyOverWrittenSlots)
{
    const struct {
        const char *what;
        u64 start;
        std::vector<u32> runs;   // reserved in this order
        std::vector<int> order;  // committed in this order
        std::vector<u64> expect; // the register after each commit
    } rows[] = {
        {"first group completed", 3, {5}, {0}, {0x80}},
        {"a hole keeps it back", 0, {3, 5}, {0, 1}, {untouched, 0x80}},
        {"out of order", 0, {3, 5}, {1, 0}, {untouched, 0x80}},
        {"idle queue: every reserved slot", 0, {3}, {0}, {0x30}},
        {"across a group", 0, {10}, {0}, {0xA0}},
        {"whole group, then the rest", 0, {8, 4}, {0, 1}, {0x80, 0xC0}},
        {"wrap", 4090, {20}, {0}, {0xE0}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        model_->regs().poke(OPQ_INSERTION_PTR_REG, untouched, 8);
        op_queue *q = make(r.start);
        ASSERT_NE(q, nullptr);
        std::vector<u64> firsts;
        // All runs are reserved before the first commit. That is what creates the holes: with
        // slots 3 to 7 reserved but not committed, committing 0 to 2 must not move the pointer.
        for (size_t i = 0; i < r.runs.size(); i++)
            firsts.push_back(reserve_filled(q, (u32)i, r.runs[i]));
        EXPECT_EQ(firsts[0], r.start);
        u64 writes = 0;
        for (size_t i = 0; i < r.order.size(); i++) {
            int k = r.order[i];
            EXPECT_EQ(commit_opq_slots(q, firsts[k], r.runs[k], 0), 0);
            EXPECT_EQ(ptr(), r.expect[i]) << "after commit " << i;
            // Counts a register write only where the expected value changes, so a commit that
            // rewrites the same pointer would fail the comparison with insertion_writes.
            writes += r.expect[i] != (i ? r.expect[i - 1] : untouched);
        }
        EXPECT_EQ(q->insertion_writes, writes);
        for (size_t k = 0; k < r.runs.size(); k++)
            for (u32 i = 0; i < r.runs[k]; i++)
                EXPECT_TRUE(same(slot(firsts[k] + i), stamp((u32)k, (u32)firsts[k], i)));
        opq_cleanup(q);
        // Without this, TearDown would use and free the queue a second time.
        ctl_->opq = nullptr;
    }
}

TEST_F(OpQueue, CopyWrapsAtTheEndOfTheRing)
{
    op_queue *q = make(4090);
    u64 first = reserve_filled(q, 7, 20);
    EXPECT_EQ(ctl_->req_q_wrap, 1u);
    EXPECT_TRUE(same(slot(4095), stamp(7, 4090, 5))); // 6 at the end
    EXPECT_TRUE(same(slot(0), stamp(7, 4090, 6)));    // 14 at the start
    EXPECT_TRUE(same(slot(13), stamp(7, 4090, 19)));
    EXPECT_EQ(slot(14).bytes[12], 0);

    // Group 0 lies inside the run: full before any lock is taken.
    spin_lock(&q->lock);
    // The run is counted in its groups even though the lock is busy: positions 4096 to 4103 make
    // group 0 full, while the pointer waits for whoever takes the lock next.
    EXPECT_EQ(commit_opq_slots(q, first, 20, 0), -EAGAIN);
    EXPECT_EQ(q->group_count[0], 8);
    EXPECT_EQ(ptr(), untouched);
    spin_unlock(&q->lock);
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(ptr(), 0xE0u);

    // A copy that ends exactly at the end of the ring also counts.
    opq_cleanup(q);
    q = make(4088);
    reserve_filled(q, 1, 8);
    // The count belongs to the controller and carries on across the new queue. Slots 4088 to 4095
    // just reach the end and raise it to 2; the next run starts at slot 0 and does not.
    EXPECT_EQ(ctl_->req_q_wrap, 2u);
    reserve_filled(q, 1, 8);
    EXPECT_EQ(ctl_->req_q_wrap, 2u);
}

TEST_F(OpQueue, BusyLockLeavesARecordThatIsNotLost)
{
    op_queue *q = make(0);
    u64 a = reserve_filled(q, 1, 3);
    u64 b = reserve_filled(q, 2, 5);
    // A submitter holds the lock while another commits.
    spin_lock(&q->lock);
    // With the lock taken, an ordinary commit stores a record and returns -EAGAIN. The run is not
    // lost and must not be committed again.
    EXPECT_EQ(commit_opq_slots(q, b, 5, 0), -EAGAIN);
    EXPECT_EQ(ptr(), untouched);
    spin_unlock(&q->lock);
    // The holder's own commit applies the record too.
    EXPECT_EQ(commit_opq_slots(q, a, 3, 0), 0);
    EXPECT_EQ(ptr(), 0x80u);
    // Equal indexes mean that no record is waiting.
    EXPECT_EQ(q->rec_consumer, q->rec_producer);

    // Or a forced commit does.
    u64 c = reserve_filled(q, 3, 2);
    spin_lock(&q->lock);
    EXPECT_EQ(commit_opq_slots(q, c, 2, 0), -EAGAIN);
    spin_unlock(&q->lock);
    EXPECT_EQ(ptr(), 0x80u);
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(ptr(), 0xA0u);
    EXPECT_EQ(force_commit_opq_slots(q), 0); // nothing pending: no lock, no write
    EXPECT_EQ(q->insertion_writes, 2u);

    // The no-fail commit waits for the lock instead.
    u64 d = reserve_filled(q, 4, 1);
    spin_lock(&q->lock);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = commit_opq_slots(q, d, 1, 1); });
    // Waits until the thread is seen spinning on the lock, so that the check of rc after it cannot
    // pass merely because the thread has not started.
    EXPECT_TRUE(ncx_test::eventually([] { return plat_spin_waiters() > 0; }));
    EXPECT_EQ(rc, 1);
    spin_unlock(&q->lock);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ptr(), 0xB0u);
}

TEST_F(OpQueue, CommitHandsOnAfterFourPointerMoves)
{
    op_queue *q = make(0);
    std::vector<u64> runs;
    spin_lock(&q->lock);
    // Each of the six commits completes a group but finds the lock held, so six records pile up
    // for the next committer.
    for (int i = 0; i < 6; i++) {
        runs.push_back(reserve_filled(q, i, 8));
        EXPECT_EQ(commit_opq_slots(q, runs.back(), 8, 0), -EAGAIN);
    }
    spin_unlock(&q->lock);
    u64 last = reserve_filled(q, 6, 8);
    // This call could move the pointer over seven groups but stops after four, at 4 * 8 slots * 16
    // bytes = 0x200. Its -EAGAIN means that work remains, so somebody has to commit again.
    EXPECT_EQ(commit_opq_slots(q, last, 8, 0), -EAGAIN);
    EXPECT_EQ(ptr(), 4 * 8 * 16u);
    EXPECT_EQ(q->insertion_writes, 4u);

    // A forced commit moves the pointer once per call.
    int calls = 1;
    // Three groups are left: two calls return -EAGAIN after one move each, and the third finishes
    // and returns 0. Starting at 1 counts that last call.
    while (force_commit_opq_slots(q) == -EAGAIN)
        calls++;
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ptr(), 7 * 8 * 16u);
}

TEST_F(OpQueue, FullRecordRingMakesTheCommitWaitInsteadOfOverwriting)
{
    op_queue *q = make(0);
    spin_lock(&q->lock);
    // One-slot runs fill the record ring exactly, each commit leaving one record behind the held
    // lock.
    for (int i = 0; i < OPQ_RECORDS; i++)
        ASSERT_EQ(commit_opq_slots(q, reserve_filled(q, i, 1), 1, 0), -EAGAIN);
    u64 extra = reserve_filled(q, OPQ_RECORDS, 1);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = commit_opq_slots(q, extra, 1, 0); });
    // Found no room for a record, it waits for the lock rather than return.
    EXPECT_TRUE(ncx_test::eventually([] { return plat_spin_waiters() > 0; }));
    EXPECT_EQ(rc, 1);
    spin_unlock(&q->lock);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ptr(), (OPQ_RECORDS + 1) * 16u);
    EXPECT_EQ(q->rec_consumer, q->rec_producer);
}

TEST_F(OpQueue, CleanUp)
{
    opq_cleanup(nullptr);
    op_queue *q = make(0);
    u64 a = reserve_filled(q, 1, 2);
    spin_lock(&q->lock);
    EXPECT_EQ(commit_opq_slots(q, a, 2, 0), -EAGAIN);
    spin_unlock(&q->lock);

    // A pending record: the card freezes and the queue stays.
    std::thread t([&] { opq_cleanup(q); });
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    EXPECT_TRUE(log_.contains("CRITICAL. The card is in frozen state (detail:"));
    EXPECT_TRUE(log_.contains("Then, replace this card.pending_commitq_not_empty"));
    EXPECT_TRUE(log_.contains("Call Trace: (thread "));
    plat::release_parks();
    t.join();
    // The refused cleanup left the queue usable: the pending record can still be applied, moving
    // the pointer over its two slots to 0x20.
    EXPECT_EQ(force_commit_opq_slots(q), 0);
    EXPECT_EQ(ptr(), 0x20u);
    opq_cleanup(q); // empty now: freed
    ctl_->opq = nullptr;
}

TEST_F(OpQueue, IssueFunctions)
{
    const nand_op ops[3] = {stamp(1, 0, 0), stamp(1, 0, 1), stamp(1, 0, 2)};
    // Without a queue, issuing is an error, but forcing reports success since nothing can be
    // pending.
    EXPECT_EQ(tsr_nand_issue_ops(ctl_, ops, sizeof(ops)), -ENODEV); // no queue
    EXPECT_EQ(tsr_nand_force_issue_ops(ctl_), 0);

    op_queue *q = make(0x10);
    // The length is in bytes. The queue starts at slot 16, so two entries end at slot 18, or
    // 0x120.
    EXPECT_EQ(tsr_nand_issue_ops(ctl_, ops, 2 * OPQ_SLOT_SIZE), 0);
    EXPECT_EQ(ptr(), 0x120u);
    spin_lock(&q->lock);
    // -EAGAIN here means the three entries are already in the ring and recorded. The forced issue
    // brings the pointer to slot 21, or 0x150, so issuing them again would duplicate them.
    EXPECT_EQ(tsr_nand_issue_ops(ctl_, ops, sizeof(ops)), -EAGAIN);
    spin_unlock(&q->lock);
    EXPECT_EQ(tsr_nand_force_issue_ops(ctl_), 0);
    EXPECT_EQ(ptr(), 0x150u);
    EXPECT_EQ(tsr_nand_nofail_issue_ops(ctl_, ops, sizeof(ops)), 0);
    EXPECT_EQ(ptr(), 0x180u);
    EXPECT_TRUE(same(slot(0x15), ops[0]));
}

// Producers on every thread with mixed ordinary and no-fail commits, many
// times around the ring. The model plays the controller: at every pointer
// write it takes the entries the pointer passed, which must all be written,
// each thread's in the order it issued them, and clears their slots.
// Producers keep within one ring of the controller, as submitters must, and
// force pending commits while they wait for room.
TEST_F(OpQueue, ConcurrentProducers)
{
    constexpr u64 start = 3000;
    constexpr u32 threads = 4, issues = 1500, max_run = 9;
    struct progress {
        u32 issue = 0, next = 0;
    };
    std::mutex mu;
    // Indexed by the thread number in the stamp, which starts at 1. A cleared slot reads as thread
    // 0 and is thereby caught as unwritten. The mutex guards this and the fault list.
    std::vector<progress> taken(threads + 1);
    std::vector<std::string> faults;
    std::atomic<u64> removed{start}; // absolute slot the controller took up to
    // Each thread writes only its own row, and sets a length before issuing that run, so the
    // handler knows where the run ends.
    std::vector<u32> run_len(size_t(threads + 1) * issues);

    model_->regs().on(OPQ_INSERTION_PTR_REG, 8, nullptr, [&](u64 off, u64 val, unsigned size) {
        model_->regs().poke(off, val, size);
        std::lock_guard<std::mutex> g(mu);
        u64 pos = removed.load(std::memory_order_relaxed);
        // Turns the ring offset back into a distance. From position 4090 to register slot 14 it is
        // (14 + 4096 - 4090) % 4096 = 20. A move of a whole ring would look like 0, which the
        // producers' limit rules out.
        u64 delta = (val / OPQ_SLOT_SIZE + OPQ_SLOTS - pos % OPQ_SLOTS) % OPQ_SLOTS;
        if (!delta) faults.push_back("pointer written without moving");
        for (u64 p = pos; p < pos + delta && faults.size() < 10; p++) {
            nand_op &op = ((nand_op *)ring_.data())[p % OPQ_SLOTS];
            u32 w[4];
            memcpy(w, op.bytes, 16);
            // Also the bounds check for taken and run_len below, which are indexed with values
            // read from the ring.
            if (w[3] != 0x0b0e0a0d || w[0] < 1 || w[0] > threads || w[1] >= issues) {
                faults.push_back("pointer passed an unwritten slot " + std::to_string(p));
                continue;
            }
            progress &t = taken[w[0]];
            if (w[1] != t.issue || w[2] != t.next)
                faults.push_back("out of order at slot " + std::to_string(p));
            // Continues from what was actually found, so one misplaced entry is not reported again
            // for each one after it.
            t.issue = w[1];
            t.next = w[2] + 1;
            if (t.next == run_len[w[0] * issues + w[1]]) {
                t.issue++;
                t.next = 0;
            }
            // Without clearing, an entry from the previous lap could pass for a freshly written
            // one.
            memset(&op, 0, sizeof(op));
        }
        // The release pairs with the producers' acquire load: one that sees the new position also
        // sees the slots cleared, so its fresh entries cannot be wiped afterwards.
        removed.store(pos + delta, std::memory_order_release);
    });
    op_queue *q = make(start);

    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (u32 w = 1; w <= threads; w++) {
        ts.emplace_back([&, w] {
            // Seeded with the thread number, so each thread's run lengths, 3 to 9 slots, are the
            // same every time; only the interleaving varies.
            std::mt19937 rng(w);
            while (!go)
                ;
            for (u32 i = 0; i < issues; i++) {
                u32 n = 3 + rng() % (max_run - 2);
                run_len[w * issues + i] = n;
                // Checking and reserving are separate steps, so other threads may reserve in
                // between. The margin of 4 * 9 = 36 slots covers one full run from each thread and
                // keeps the total within one ring.
                while (__atomic_load_n(&q->reserve_pos, __ATOMIC_ACQUIRE) + n + threads * max_run >
                       removed.load(std::memory_order_acquire) + OPQ_SLOTS) {
                    // Records left by -EAGAIN may be all that holds the pointer back. If every
                    // producer only waited here, nobody would apply them and the test would hang.
                    tsr_nand_force_issue_ops(ctl_);
                    std::this_thread::yield();
                }
                std::vector<nand_op> ops;
                for (u32 k = 0; k < n; k++)
                    ops.push_back(stamp(w, i, k));
                if (i % 5 == 4) {
                    EXPECT_EQ(tsr_nand_nofail_issue_ops(ctl_, ops.data(), n * OPQ_SLOT_SIZE), 0);
                } else {
                    int rc = tsr_nand_issue_ops(ctl_, ops.data(), n * OPQ_SLOT_SIZE);
                    EXPECT_TRUE(rc == 0 || rc == -EAGAIN) << rc;
                }
            }
        });
    }
    go = true;
    for (auto &t : ts)
        t.join();
    int forced = 0;
    // The last commits may have left records behind, so the queue is drained before the totals are
    // compared. The limit turns an endless -EAGAIN into a failure.
    while (tsr_nand_force_issue_ops(ctl_) == -EAGAIN)
        ASSERT_LT(++forced, 100000);

    u64 end = q->reserve_pos;
    EXPECT_EQ(q->committed_pos, end);
    EXPECT_EQ(removed.load(), end);
    EXPECT_EQ(ptr(), (end * OPQ_SLOT_SIZE) % OPQ_RING_BYTES);
    // The start position lies in the first lap, so the number of wraps is simply the final
    // position divided by the ring size.
    EXPECT_EQ(ctl_->req_q_wrap, end / OPQ_SLOTS);
    EXPECT_GT(ctl_->req_q_wrap, 5u);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(faults, std::vector<std::string>{});
    for (u32 w = 1; w <= threads; w++)
        EXPECT_EQ(taken[w].issue, issues) << "thread " << w;
    // The handler refers to locals of this test, so it has to go before they do; TearDown still
    // works on the queue afterwards.
    model_->regs().on(OPQ_INSERTION_PTR_REG, 8, nullptr, nullptr);
}

} // namespace
