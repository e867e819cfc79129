// Controller hardware layer: the host memory that the controller reaches by
// DMA, the registers that point it there, and the DMA buffer pool.
#include <cstring>

#include "plat/dma.h"
#include "plat/io.h"
#include "plat/page_pool.h"
#include "plat/pci.h"

#include "fmm_log.h"
#include "hwdef/sb_engine.h"
#include "ncx_dma_calib.h"
#include "pd_hw_hal.h"
#include "port_freeze.h"
#include "port_card.h"
#include "tsr_malloc.h"

namespace ncxv3
{
using namespace ncx_hw;

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

// Bytes of one pool buffer. With the two counts below it sizes the blocks, both when they are
// mapped and again when they are released, so none of the three may change while a card holds its
// pool.
u32 mem_pool_sz = 131072;
// Buffers per card: 96 in blocks of 32 take up pool blocks 0 to 2, so PDH_POOL_BLOCKS has to be at
// least 3 for these values.
u32 no_of_mem_pool = 96;
u32 no_of_mem_pool_per_block = 32;

// Non-zero lets the first card's start measure the mapping cost and overwrite dynamic_dma_mask;
// zero keeps the low two bits of the mask as set.
int enable_dynamic_dma = 1;
int dynamic_dma_mask = 3;
DEFINE_SEMAPHORE(pdh_dynamic_dma_mutex);
// Set once the mask is settled, under the semaphore above; cards started later keep the first
// card's result.
int pdh_dynamic_dma_configured;

namespace
{
// BAR 0 offsets.
constexpr u64 REG_FIRMWARE_CONTROL = SBE_REG_FW_CONTROL;
// This register and its two neighbours are 32 bits wide and 4 bytes apart, so they are read with
// readl; a 64-bit access would take in the next one.
constexpr u64 REG_NVME_CONFIG = 0x4;
constexpr u64 REG_NVME_ADMIN_ATTR = 0x8;
constexpr u64 REG_NVME_STATUS_ERR = 0xC;
constexpr u64 REG_ECPU_DMA_HOST = 0x10;
constexpr u64 REG_ECPU_DMA_ECPU = 0x18;
constexpr u64 REG_ECPU_DMA_CTRL = 0x20;
constexpr u64 REG_NVME_ARB = 0x30;
constexpr u64 REG_NVME_INTR_COALESCING = 0x38;
constexpr u64 REG_EOI = SBE_REG_EOI;
constexpr u64 REG_NVME_SQH_CQT = 0x50;
constexpr u64 REG_RESPQ_BASE = SBE_REG_RING_BASE;
constexpr u64 REG_ERRQ_BASE = SBE_REG_ERRQ_BASE;
constexpr u64 REG_AQ_HEAD = 0x300;
constexpr u64 REG_AQ_TAIL = 0x308;
constexpr u64 REG_DB_AQ_HEAD = SBE_REG_RING_HEAD;
constexpr u64 REG_DB_AQ_TAIL = SBE_REG_RING_TAIL;
constexpr u64 REG_EQ_HEAD = SBE_REG_ERRQ_HEAD;
constexpr u64 REG_EQ_TAIL = SBE_REG_ERRQ_TAIL;
constexpr u64 QUEUE_STRIDE = SBE_QUEUE_STRIDE;
constexpr u64 REG_RDCMD_TEMPLATES = 0x400;
constexpr u64 REG_SRAM_PCIE_TEMPLATE = 0x410;
constexpr u64 REG_WRCMD_TEMPLATES = 0x500;
constexpr u64 REG_CREATE_NS = 0x600;
constexpr u64 REG_SB_GROUP_BASE = SBE_REG_GROUP_BASE;
constexpr u64 REG_CNTREG = 0x40008;
// The upper four bytes of the 64-bit register at REG_CNTREG, so a 64-bit write there replaces this
// half too.
constexpr u64 REG_CNTREG_B = 0x4000C;
constexpr u64 CNTREG_STRIDE = 16;
constexpr u64 REG_NVME_DB = 0x50000;
constexpr u64 REG_PARD_DB = SBE_REG_DOORBELL;
constexpr u64 REG_GEN_SQ_BASE = 0x60000;
constexpr u64 REG_GEN_SQ_HEAD = 0x60008;
// The same offset as REG_GEN_SQ_HEAD: the admin names address queue 0 of the general queue
// registers.
constexpr u64 REG_ADMIN_SQ_HEAD = 0x60008;
constexpr u64 REG_ADMIN_SQ_TAIL = 0x60010;
constexpr u64 REG_GEN_SQ_ATTR = 0x60018;
constexpr u64 REG_GEN_CQ_BASE = 0x60020;
constexpr u64 REG_ADMIN_CQ_HEAD = 0x60028;
constexpr u64 REG_ADMIN_CQ_TAIL = 0x60030;
constexpr u64 REG_GEN_CQ_ATTR = 0x60038;
constexpr u64 REG_POWER_CREDIT = SBE_REG_POWER_CREDIT;
constexpr u64 REG_ECPU_INTR_ENABLE = 0x1010100;
constexpr u64 REG_CC_STATUS = 0x1040040;

// Direction bit of the control register. The low bits carry the length in 4-byte words; the
// largest, 65536 / 4 = 16384, is bit 14 and stays clear of it.
constexpr u64 ECPU_DMA_TO_HOST = 1ull << 17;
constexpr u64 ECPU_DMA_ERR_A = 1ull << 29;
constexpr u64 ECPU_DMA_ERR_B = 1ull << 30;
constexpr u64 ECPU_DMA_DONE = 1ull << 31;
// Equal to 1 << 16, the largest chunk that ecpu_dma issues.
constexpr u32 ECPU_DMA_MAX = 65536;

// One 16-byte command template in the registers: write_templates puts the opcode in the top 16
// bits of the first word and clears the second.
struct cmd_template {
    u64 reg;
    u16 opcode; // bytes 6 and 7 of the first word
};
constexpr cmd_template wr_templates[] = {
    {0x500, 0x2000}, {0x510, 0x0073}, {0x520, 0x7000}, {0x530, 0x0E00}, {0x540, 0x7200},
};
constexpr cmd_template rd_templates[] = {
    {0x400, 0x8400},
    {0x410, 0x3400},
    {0x420, 0x8D00},
    {0x430, 0x6000},
};
// The tables spell their offsets out while copy_template reads through the named constants, so the
// two must agree.
static_assert(REG_WRCMD_TEMPLATES == 0x500 && REG_RDCMD_TEMPLATES == 0x400);

volatile void __iomem *reg(port_card *card, u64 off)
{
    return card->csr + off;
}

device *dma_dev(port_card *card)
{
    return card->pdev ? &card->pdev->dev : nullptr;
}

u64 pool_block_bytes()
{
    // The cast comes first so that the product is formed in 64 bits: 32 x 131072 is 4 MiB. The
    // callers narrow it to u32 for mapping, so a block has to stay below 4 GiB.
    return (u64)no_of_mem_pool_per_block * mem_pool_sz;
}

size_t bitmap_words()
{
    // Rounded up to whole words: 96 buffers need two 64-bit words.
    return BITS_TO_LONGS(no_of_mem_pool);
}

// Allocates `size` bytes of page pool mapped both ways with a bus address
// that is a multiple of `align`. On an unaligned first mapping the area is
// allocated again `align` bytes larger and both addresses skip the pad.
int map_aligned(port_card *card, u32 size, u32 align, void **host, u64 *bus, pdh_align_rec *rec)
{
    // The rounding below works with masks, which is right only for a power of two.
    FMM_ASSERT(align && !(align & (align - 1)));
    *rec = {0, 0};
    *host = nullptr;
    *bus = 0;
    void *p = tsr_alloc_vmkp(size);
    if (!p) return -ENOMEM;
    dma_addr_t b = dma_map_single(dma_dev(card), p, size, DMA_BIDIRECTIONAL);
    if (dma_mapping_error(dma_dev(card), b)) {
        tsr_free_vmkp(p, size);
        return -ENOMEM;
    }
    if (b % align) {
        // The first area is given back before the larger one is requested, so the two are not held
        // together.
        dma_unmap_single(dma_dev(card), b, size, DMA_BIDIRECTIONAL);
        tsr_free_vmkp(p, size);
        // The pad is less than `align`, so `align` extra bytes always leave room for `size` bytes
        // after it.
        u64 whole = (u64)size + align;
        p = tsr_alloc_vmkp(whole);
        if (!p) return -ENOMEM;
        b = dma_map_single(dma_dev(card), p, whole, DMA_BIDIRECTIONAL);
        if (dma_mapping_error(dma_dev(card), b)) {
            tsr_free_vmkp(p, whole);
            return -ENOMEM;
        }
        // With align 0x1000, a bus address of 0x12345200 gives a pad of 0xE00. The pad may also be
        // 0; the alignment is recorded all the same, because the area is still `align` bytes
        // larger.
        u32 pad = (u32)(((b + align - 1) & ~(u64)(align - 1)) - b);
        *rec = {align, pad};
        p = (u8 *)p + pad;
        b += pad;
    }
    *host = p;
    *bus = b;
    return 0;
}

// Undoes map_aligned. The record gives back the original start and length: {0, 0} stands for an
// area used as first mapped, any other for one with `align` more bytes and a skipped pad.
void unmap_aligned(port_card *card, u32 size, void *host, u64 bus, pdh_align_rec rec)
{
    u64 whole = (u64)size + rec.alignment;
    dma_unmap_single(dma_dev(card), bus - rec.pad, whole, DMA_BIDIRECTIONAL);
    tsr_free_vmkp((u8 *)host - rec.pad, whole);
}

// Releases an area of the layer and clears its fields.
void release_area(port_card *card, u32 size, void **host, u64 *bus, pdh_align_rec *rec)
{
    // A null host address marks an area that was not mapped or is already released, which lets
    // pdh_hal_deinit run after a partial start and run twice.
    if (!*host) return;
    unmap_aligned(card, size, *host, *bus, *rec);
    *host = nullptr;
    *bus = 0;
    *rec = {0, 0};
}

void pool_lock(pdh_hal *h)
{
    spin_lock(&h->pool_lock);
    // The owner fields are written only with the lock held, so they describe the current holder.
    h->pool_lock_cpu = smp_processor_id();
    h->pool_lock_caller = __builtin_return_address(0);
}

void pool_unlock(pdh_hal *h)
{
    // Cleared before the unlock; afterwards the next holder may already be writing its own values.
    h->pool_lock_cpu = -1;
    h->pool_lock_caller = nullptr;
    spin_unlock(&h->pool_lock);
}

// A set bit is a free buffer. Also sets up the pool lock, so the pool cannot be used before this
// has run.
void pool_bitmap_init(pdh_hal *h)
{
    size_t words = bitmap_words();
    for (size_t i = 0; i < words; i++)
        h->pool_bitmap[i] = ~0ul;
    // Keeps bits past the last buffer clear: 96 % 64 = 32 leaves the low 32 bits of the second
    // word. A remainder of 0 is skipped because the mask would then be 0 and empty a full word.
    if (no_of_mem_pool % BITS_PER_LONG)
        h->pool_bitmap[words - 1] = (1ul << (no_of_mem_pool % BITS_PER_LONG)) - 1;
    spin_lock_init(&h->pool_lock);
    h->pool_lock_cpu = -1;
    h->pool_lock_caller = nullptr;
}

// The pool block that holds `addr` and the buffer's index in it; false when
// none does.
bool pool_find(const pdh_hal *h, const void *addr, int *block, u64 *index)
{
    for (int i = 0; i < PDH_POOL_BLOCKS; i++) {
        const u8 *start = (const u8 *)h->pool_blocks[i];
        if (!start) continue;
        const u8 *a = (const u8 *)addr;
        // The order test comes first so that the unsigned difference cannot wrap. An address
        // inside a buffer finds that buffer: offset 300000 gives index 300000 / 131072 = 2.
        if (a >= start && (u64)(a - start) < pool_block_bytes()) {
            *block = i;
            *index = (u64)(a - start) / mem_pool_sz;
            return true;
        }
    }
    return false;
}

// Settles dynamic_dma_mask once for all cards. The semaphore makes the test and the setting one
// step, so cards starting together measure only once.
void dynamic_dma_decide(port_card *card)
{
    down(&pdh_dynamic_dma_mutex);
    if (!pdh_dynamic_dma_configured) {
        if (enable_dynamic_dma)
            dynamic_dma_mask = is_dma_better_than_memcpy(card) ? 0 : 3;
        else
            dynamic_dma_mask &= 3;
        pdh_dynamic_dma_configured = 1;
    }
    up(&pdh_dynamic_dma_mutex);
}

// A copy that never finishes means a dead or wedged card: freeze like every
// other inconsistent hardware state, so an unload can still end the thread.
void ecpu_dma_freeze(port_card *card)
{
    port_freeze_card(card, "Drive %s, ECPU DMA did not complete in %d ticks", card->name,
                     PDH_ECPU_DMA_TIMEOUT);
}

// Copies in power-of-two chunks, largest first: 5000 bytes go as 4096, 512, 256, 128 and 8.
// Returns 0, 1 for a bad length, 2, 4 or 6 for the error bits, or -ETIMEDOUT. One copy at a time
// per card: the address and control registers are shared and no lock is taken here.
int ecpu_dma(port_card *card, u64 host, u64 ecpu, u32 len, bool to_host)
{
    if (len < 1 || len > ECPU_DMA_MAX) return 1;
    // The smallest chunk is 4 bytes, so a length must be a multiple of 4 to be copied whole.
    for (int bit = 16; bit >= 2; bit--) {
        u32 chunk = 1u << bit;
        if (!(len & chunk)) continue;
        // Both addresses have to be in place before the control write, which starts the copy.
        writeq(ecpu, reg(card, REG_ECPU_DMA_ECPU));
        writeq(host, reg(card, REG_ECPU_DMA_HOST));
        // The bound runs from before the start, so a clock that moves while
        // the copy is being started cannot stretch it.
        unsigned long deadline = jiffies + PDH_ECPU_DMA_TIMEOUT;
        // The length goes in as 4-byte words: a 4096-byte chunk is written as 1024.
        writeq((chunk / 4) | (to_host ? ECPU_DMA_TO_HOST : 0), reg(card, REG_ECPU_DMA_CTRL));
        u64 st;
        while (!((st = readq(reg(card, REG_ECPU_DMA_CTRL))) & ECPU_DMA_DONE)) {
            if (time_after(jiffies, deadline)) {
                ecpu_dma_freeze(card);
                return -ETIMEDOUT;
            }
            cpu_relax();
        }
        // Read from the same status word that showed the chunk done. An error ends the copy here,
        // with the earlier chunks already moved.
        if (st & ECPU_DMA_ERR_A) return (st & ECPU_DMA_ERR_B) ? 6 : 4;
        if (st & ECPU_DMA_ERR_B) return 2;
        host += chunk;
        ecpu += chunk;
    }
    return 0;
}

void write_templates(port_card *card, const cmd_template *t, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // Opcode 0x0073, for example, becomes 0x0073000000000000.
        writeq((u64)t[i].opcode << 48, reg(card, t[i].reg));
        writeq(0, reg(card, t[i].reg + 8));
    }
}

void copy_template(port_card *card, u64 off, void *buf16)
{
    // Reads the registers back, so the result is a template only after write_templates has filled
    // them. `buf16` needs room for 16 bytes.
    u64 w[2] = {readq(reg(card, off)), readq(reg(card, off + 8))};
    memcpy(buf16, w, sizeof(w));
}
} // namespace

// ---------------------------------------------------------------- life cycle

int hal_init(port_card *card)
{
    return pdh_hal_init(card);
}

// Writes 0 where pdh_write_eoi writes 1, then frees the host memory. The registers must still be
// mapped, which is why undo_card calls this before iounmap.
void hal_exit(port_card *card)
{
    writeq(0, reg(card, REG_EOI));
    pdh_hal_deinit(card);
}

// Builds the card's host memory: buffer groups, error queue, response queue, then the pool. The
// hal record must start out zeroed, since the failure path releases whatever pointer it finds set.
int pdh_hal_init(port_card *card)
{
    pdh_hal *h = &card->hal;
    dynamic_dma_decide(card);
    init_waitqueue_head(&h->admin_wait);

    for (int g = 0; g < PDH_SB_GROUPS; g++) {
        void *host;
        u64 bus;
        if (map_aligned(card, PDH_SB_GROUP_SIZE, PDH_AREA_ALIGN, &host, &bus, &h->align[g]))
            goto fail;
        // Pool pages come cleared; writing them would fault in every page.
        if (!plat_mempool_zero_filled) memset(host, 0, PDH_SB_GROUP_SIZE);
        // The group is entered in the record before its buffers are filled in, so that a failure
        // in the loop below lets pdh_hal_deinit find the parts already allocated. Buffers not yet
        // reached hold null pointers from the cleared memory.
        h->sb_bus[g] = bus;
        h->sb_groups[g] = host;
        for (int r = 0; r < PDH_SB_PER_GROUP; r++) {
            pdh_sb_host *sb = pdh_sb_host_of(host, r);
            // Numbers run on across groups: the first buffer of group g follows the last one of
            // group g - 1.
            sb->sb_num = (u32)(g * PDH_SB_PER_GROUP + r);
            sb->companion = tsr_alloc_vmkp(PDH_SB_COMPANION_SIZE);
            sb->err_list = tsr_alloc_vmkp(PDH_SB_ERRLIST_SIZE);
            // Tested after both attempts; the one that succeeded is already stored in the buffer
            // and is freed by the undo.
            if (!sb->companion || !sb->err_list) goto fail;
            memset(sb->companion, 0, 4);
            memset(sb->err_list, 0, 4);
        }
    }
    if (map_aligned(card, PDH_ERRQ_SIZE, PDH_ERRQ_ALIGN, &h->errq, &h->errq_bus,
                    &h->align[PDH_ALIGN_ERRQ]))
        goto fail;
    if (map_aligned(card, PDH_RESPQ_SIZE, PDH_RESPQ_ALIGN, &h->respq, &h->respq_bus,
                    &h->align[PDH_ALIGN_RESPQ]))
        goto fail;
    // A second pointer to the same area, not an allocation of its own; pdh_hal_deinit only clears
    // it.
    h->respq_copy = h->respq;
    for (int i = 0; i < PDH_POOL_BLOCKS; i++)
        if (map_aligned(card, (u32)pool_block_bytes(), PDH_AREA_ALIGN, &h->pool_blocks[i],
                        &h->pool_bus[i], &h->align[PDH_ALIGN_POOL0 + i]))
            goto fail;
    h->pool_bitmap = (unsigned long *)kzalloc(bitmap_words() * sizeof(unsigned long), GFP_KERNEL);
    if (!h->pool_bitmap) goto fail;
    pool_bitmap_init(h);
    return 0;

fail:
    pdh_hal_deinit(card);
    return -ENOMEM;
}

// Releases whatever pdh_hal_init got done. Scratch areas are not freed here and their pointers
// live in the group memory, so pdh_ndm_scratch_deinit has to run first.
void pdh_hal_deinit(port_card *card)
{
    pdh_hal *h = &card->hal;
    for (int g = 0; g < PDH_SB_GROUPS; g++) {
        if (!h->sb_groups[g]) continue;
        // The companion and error-list pointers are stored inside the group, so they must be freed
        // before the group itself goes.
        for (int r = 0; r < PDH_SB_PER_GROUP; r++) {
            pdh_sb_host *sb = pdh_sb_host_of(h->sb_groups[g], r);
            if (sb->companion) tsr_free_vmkp(sb->companion, PDH_SB_COMPANION_SIZE);
            if (sb->err_list) tsr_free_vmkp(sb->err_list, PDH_SB_ERRLIST_SIZE);
            sb->companion = nullptr;
            sb->err_list = nullptr;
        }
    }
    for (int g = 0; g < PDH_SB_GROUPS; g++)
        release_area(card, PDH_SB_GROUP_SIZE, &h->sb_groups[g], &h->sb_bus[g], &h->align[g]);
    release_area(card, PDH_ERRQ_SIZE, &h->errq, &h->errq_bus, &h->align[PDH_ALIGN_ERRQ]);
    release_area(card, PDH_RESPQ_SIZE, &h->respq, &h->respq_bus, &h->align[PDH_ALIGN_RESPQ]);
    h->respq_copy = nullptr;
    for (int i = 0; i < PDH_POOL_BLOCKS; i++)
        release_area(card, (u32)pool_block_bytes(), &h->pool_blocks[i], &h->pool_bus[i],
                     &h->align[PDH_ALIGN_POOL0 + i]);
    kfree(h->pool_bitmap);
    h->pool_bitmap = nullptr;
}

// Gives each buffer of the mapped groups a scratch area, all or none. Needs pdh_hal_init first,
// and a matching deinit before another call, because the stored pointers are overwritten.
int pdh_ndm_scratch_init(port_card *card, size_t size)
{
    pdh_hal *h = &card->hal;
    if (!size) return -EINVAL;
    // Stored before the first allocation because the undo frees with this size.
    h->scratch_size = size;
    for (int g = 0; g < PDH_SB_GROUPS; g++) {
        if (!h->sb_groups[g]) continue;
        for (int r = 0; r < PDH_SB_PER_GROUP; r++) {
            pdh_sb_host *sb = pdh_sb_host_of(h->sb_groups[g], r);
            sb->ndm_scratch = tsr_alloc_vmkp(size);
            if (!sb->ndm_scratch) {
                // Frees the areas obtained so far; buffers not reached still have a null pointer
                // and are passed over.
                pdh_ndm_scratch_deinit(card);
                return -ENOMEM;
            }
            if (!plat_mempool_zero_filled) memset(sb->ndm_scratch, 0, size);
        }
    }
    return 0;
}

int pdh_ndm_scratch_deinit(port_card *card)
{
    pdh_hal *h = &card->hal;
    for (int g = 0; g < PDH_SB_GROUPS; g++) {
        if (!h->sb_groups[g]) continue;
        for (int r = 0; r < PDH_SB_PER_GROUP; r++) {
            pdh_sb_host *sb = pdh_sb_host_of(h->sb_groups[g], r);
            if (sb->ndm_scratch) tsr_free_vmkp(sb->ndm_scratch, h->scratch_size);
            sb->ndm_scratch = nullptr;
        }
    }
    return 0;
}

void pdh_init_wrcmd_templates(port_card *card)
{
    write_templates(card, wr_templates, ARRAY_SIZE(wr_templates));
}

// Has to run before pdh_cp_slave_wr_template and pdh_cp_sram_pcie_template, which read these
// registers back.
void pdh_init_rdcmd_templates(port_card *card)
{
    write_templates(card, rd_templates, ARRAY_SIZE(rd_templates));
}

int is_dma_better_than_memcpy(port_card *card)
{
    const s64 spent = ncx::dma_map_cycles(dma_dev(card), &pdh_pci_maps, &pdh_pci_unmaps);
    // A negative result counts as "not better"; the sign is tested before the cast, which would
    // turn it into a huge number. The limit itself still counts as better.
    return spent >= 0 && (u64)spent <= ncx::DMA_CALIB_MAX_CYCLES ? 1 : 0;
}

// ---------------------------------------------------------------- DMA buffer pool

void *pdh_alloc_dma_mem(port_card *card, size_t size)
{
    pdh_hal *h = &card->hal;
    // Each request takes one whole buffer whatever its size, so nothing larger than a buffer can
    // be served.
    FMM_ASSERT(size <= mem_pool_sz);
    pool_lock(h);
    unsigned long b = find_first_bit(h->pool_bitmap, no_of_mem_pool);
    // The search returns the bit count when no bit is set, which means the pool is empty; the
    // caller gets null and no wait.
    if (b >= no_of_mem_pool) {
        pool_unlock(h);
        return nullptr;
    }
    // The non-atomic bit operation is enough because bitmap changes after set-up are made under
    // the pool lock.
    __clear_bit((long)b, h->pool_bitmap);
    // Bit 40 is block 40 / 32 = 1, buffer 40 % 32 = 8, which starts 8 x 131072 = 1048576 bytes
    // into the block.
    u8 *buf = (u8 *)h->pool_blocks[b / no_of_mem_pool_per_block] +
              (u64)(b % no_of_mem_pool_per_block) * mem_pool_sz;
    memset(buf, 0, mem_pool_sz);
    pool_unlock(h);
    return buf;
}

void pdh_free_dma_mem(port_card *card, void *addr)
{
    pdh_hal *h = &card->hal;
    if (!addr) return;
    int block;
    u64 index;
    pool_lock(h);
    if (!pool_find(h, addr, &block, &index)) {
        pool_unlock(h);
        FMM_ERR(card->dbg, "pdh_free_dma_mem : addr not valid %p idx %d\n", addr, PDH_POOL_BLOCKS);
        FMM_ASSERT(0);
    }
    // The reverse of the split in pdh_alloc_dma_mem: block 1, buffer 8 gives bit 1 x 32 + 8 = 40.
    __set_bit((long)(block * no_of_mem_pool_per_block + index), h->pool_bitmap);
    pool_unlock(h);
}

u64 pdh_to_physical(port_card *card, void *addr)
{
    pdh_hal *h = &card->hal;
    int block;
    u64 index;
    // No lock is needed for the lookup: the block addresses stay fixed between pdh_hal_init and
    // pdh_hal_deinit.
    if (!pool_find(h, addr, &block, &index)) {
        FMM_ERR(card->dbg, "addr %llu convert to physical failed, idx %d\n",
                (unsigned long long)(uintptr_t)addr, PDH_POOL_BLOCKS);
        FMM_ASSERT(0);
    }
    // Each block is one mapping, so an offset in host memory is the same offset on the bus, also
    // for an address in the middle of a buffer.
    return (u64)((u8 *)addr - (u8 *)h->pool_blocks[block]) + h->pool_bus[block];
}

// ---------------------------------------------------------------- mappings

int pdh_alloc_pci_map(port_card *card, u32 size, u32 alignment, void **host, u64 *bus,
                      pdh_align_rec *rec)
{
    // The caller must keep the record and hand it back with the same size to pdh_free_pci_map,
    // which works out the real start and length from it.
    return map_aligned(card, size, alignment, host, bus, rec);
}

void pdh_free_pci_map(port_card *card, u32 size, void *host, u64 bus, pdh_align_rec rec)
{
    unmap_aligned(card, size, host, bus, rec);
}

// Maps a caller's buffer for one direction. `*bus` is written only on success; release with
// pdh_put_dma_addr, using the same length and direction.
int pdh_get_dma_addr(port_card *card, void *host, u32 len, int to_device, u64 *bus)
{
    dma_addr_t b =
        dma_map_single(dma_dev(card), host, len, to_device ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    if (dma_mapping_error(dma_dev(card), b)) {
        FMM_ERR(card->dbg, "DMA mapping of %u bytes at %p failed\n", len, host);
        return -ENOMEM;
    }
    atomic_inc(&pdh_pci_maps);
    // The engine moves data from 128-byte boundaries; a caller's buffer
    // that starts elsewhere is refused, not moved from the wrong place.
    if (b & 0x7f) {
        FMM_ERR(card->dbg, "DMA buffer %p is not 128-byte aligned\n", host);
        // This mapping was already counted, so it goes back through the counting release and the
        // two counters stay balanced. A bus address of 0x1040 ends here, 0x1080 does not.
        pdh_put_dma_addr(card, b, len, to_device);
        return -EINVAL;
    }
    *bus = b;
    return 0;
}

void pdh_put_dma_addr(port_card *card, u64 bus, u32 len, int to_device)
{
    dma_unmap_single(dma_dev(card), bus, len, to_device ? DMA_TO_DEVICE : DMA_FROM_DEVICE);
    atomic_inc(&pdh_pci_unmaps);
}

// ---------------------------------------------------------------- queue set-up

void *pdh_init_superbufs(port_card *card, unsigned n)
{
    FMM_ASSERT(n < PDH_SB_GROUPS);
    // Resets the error queue pointers of queue 0 on each call, whichever group is being set up.
    writeq(0, reg(card, REG_EQ_HEAD));
    writeq(0, reg(card, REG_EQ_TAIL));
    // map_aligned already returned a multiple of PDH_AREA_ALIGN, so the rounding leaves the
    // address as it is.
    u64 bus = (card->hal.sb_bus[n] + PDH_AREA_ALIGN - 1) & ~(u64)(PDH_AREA_ALIGN - 1);
    writeq(bus, reg(card, REG_SB_GROUP_BASE + 8 * (u64)n));
    return card->hal.sb_groups[n];
}

void *pdh_init_pardix_respq(port_card *card, unsigned q)
{
    // Only queue 0 exists, and only after pdh_hal_init; otherwise the caller gets null. The memory
    // stays owned by the hal record.
    if (q != 0 || !card->hal.respq_copy) return nullptr;
    memset(card->hal.respq_copy, 0, PDH_RESPQ_SIZE);
    return card->hal.respq_copy;
}

void *pdh_init_error_attnq(port_card *card, unsigned q)
{
    return q == 0 ? card->hal.errq : nullptr;
}

void pdh_init_respq_base(port_card *card)
{
    u64 bus = (card->hal.respq_bus + PDH_RESPQ_ALIGN - 1) & ~(u64)(PDH_RESPQ_ALIGN - 1);
    writeq(bus, reg(card, REG_RESPQ_BASE));
}

void pdh_init_errq_base(port_card *card)
{
    u64 bus = (card->hal.errq_bus + PDH_ERRQ_ALIGN - 1) & ~(u64)(PDH_ERRQ_ALIGN - 1);
    writeq(bus, reg(card, REG_ERRQ_BASE));
}

// This and the next two only drop the caller's pointer; the memory behind it is released by
// pdh_hal_deinit.
void pdh_deinit_superbufs(port_card *, void **slot)
{
    *slot = nullptr;
}
void pdh_deinit_error_attnq(port_card *, void **slot)
{
    *slot = nullptr;
}
void pdh_deinit_superbuf_attnq(port_card *, void **slot)
{
    *slot = nullptr;
}

// ---------------------------------------------------------------- controller DMA copy

int pdh_dma_host_ecpu(port_card *card, u64 host, u64 ecpu, u32 len)
{
    return ecpu_dma(card, host, ecpu, len, false);
}

int pdh_dma_ecpu_host(port_card *card, u64 ecpu, u64 host, u32 len)
{
    // ecpu_dma takes the host address first in both directions, so the two addresses change places
    // here.
    return ecpu_dma(card, host, ecpu, len, true);
}

void pdh_cp_slave_wr_template(port_card *card, void *buf16)
{
    // Despite the name, this reads the first of the read command templates, at 0x400.
    copy_template(card, REG_RDCMD_TEMPLATES, buf16);
}

void pdh_cp_sram_pcie_template(port_card *card, void *buf16)
{
    copy_template(card, REG_SRAM_PCIE_TEMPLATE, buf16);
}

// Takes a pending admin interrupt without sleeping, otherwise waits for one. Several interrupts
// before the call count as one. A signal also ends the wait and its result is dropped, so a return
// does not prove that an interrupt came.
void pdh_hal_admin_intr_wait(port_card *card)
{
    pdh_hal *h = &card->hal;
    if (!xchg(&h->admin_intr, 0u))
        (void)wait_event_interruptible(h->admin_wait, READ_ONCE(h->admin_intr) != 0);
    WRITE_ONCE(h->admin_intr, 0u);
}

// ---------------------------------------------------------------- register accessors

u32 pdh_read_firmware_control(port_card *card)
{
    return readl(reg(card, REG_FIRMWARE_CONTROL));
}
void pdh_write_firmware_control(port_card *card, u32 val)
{
    writel(val, reg(card, REG_FIRMWARE_CONTROL));
}
u32 pdh_read_nvme_config(port_card *card)
{
    return readl(reg(card, REG_NVME_CONFIG));
}
u32 pdh_read_nvme_admin_attr(port_card *card)
{
    return readl(reg(card, REG_NVME_ADMIN_ATTR));
}
u32 pdh_read_nvme_status_err(port_card *card)
{
    return readl(reg(card, REG_NVME_STATUS_ERR));
}
void pdh_write_nvme_status_err(port_card *card, u32 val)
{
    writel(val, reg(card, REG_NVME_STATUS_ERR));
}
u32 pdh_read_nvme_arb(port_card *card)
{
    return readl(reg(card, REG_NVME_ARB));
}
void pdh_write_nvme_arb(port_card *card, u32 val)
{
    writel(val, reg(card, REG_NVME_ARB));
}
u32 pdh_read_nvme_intr_coalescing(port_card *card)
{
    return readl(reg(card, REG_NVME_INTR_COALESCING));
}
void pdh_write_nvme_intr_coalescing(port_card *card, u32 val)
{
    writel(val, reg(card, REG_NVME_INTR_COALESCING));
}
void pdh_write_eoi(port_card *card)
{
    writeq(1, reg(card, REG_EOI));
}
u32 pdh_read_nvme_sqh_cqt(port_card *card)
{
    return readl(reg(card, REG_NVME_SQH_CQT));
}

// In the indexed accessors `n` selects a queue by QUEUE_STRIDE and is not checked, so the caller
// must keep it within the queues of the card.
u64 pdh_read_aq_head(port_card *card, unsigned n)
{
    return readq(reg(card, REG_AQ_HEAD + QUEUE_STRIDE * n));
}
void pdh_write_aq_head(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_AQ_HEAD + QUEUE_STRIDE * n));
}
u64 pdh_read_aq_tail(port_card *card, unsigned n)
{
    return readq(reg(card, REG_AQ_TAIL + QUEUE_STRIDE * n));
}
void pdh_write_aq_tail(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_AQ_TAIL + QUEUE_STRIDE * n));
}
u64 pdh_read_db_aq_head(port_card *card, unsigned n)
{
    return readq(reg(card, REG_DB_AQ_HEAD + QUEUE_STRIDE * n));
}
void pdh_write_db_aq_head(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_DB_AQ_HEAD + QUEUE_STRIDE * n));
}
u64 pdh_read_db_aq_tail(port_card *card, unsigned n)
{
    return readq(reg(card, REG_DB_AQ_TAIL + QUEUE_STRIDE * n));
}
u64 pdh_read_eq_head(port_card *card, unsigned n)
{
    return readq(reg(card, REG_EQ_HEAD + QUEUE_STRIDE * n));
}
void pdh_write_eq_head(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_EQ_HEAD + QUEUE_STRIDE * n));
}
u64 pdh_read_eq_tail(port_card *card, unsigned n)
{
    return readq(reg(card, REG_EQ_TAIL + QUEUE_STRIDE * n));
}
void pdh_write_eq_tail(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_EQ_TAIL + QUEUE_STRIDE * n));
}
void pdh_create_ns(port_card *card)
{
    writel(0x90000000u, reg(card, REG_CREATE_NS));
}

u64 pdh_read_cntreg(port_card *card, unsigned n)
{
    return readq(reg(card, REG_CNTREG + CNTREG_STRIDE * n));
}
void pdh_write_cntreg(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_CNTREG + CNTREG_STRIDE * n));
}
u32 pdh_read_cntreg_B(port_card *card, unsigned n)
{
    return readl(reg(card, REG_CNTREG_B + CNTREG_STRIDE * n));
}
void pdh_write_cntreg_B(port_card *card, unsigned n, u32 val)
{
    writel(val, reg(card, REG_CNTREG_B + CNTREG_STRIDE * n));
}

u32 pdh_read_nvme_db(port_card *card)
{
    return readl(reg(card, REG_NVME_DB));
}
// The queue number is ignored: there is a single doorbell register, so the value alone must say
// what is meant. pdh_write_pard_db works the same way.
void pdh_write_nvme_db(port_card *card, unsigned, u32 val)
{
    writel(val, reg(card, REG_NVME_DB));
}
u64 pdh_read_pard_db(port_card *card)
{
    return readq(reg(card, REG_PARD_DB));
}
void pdh_write_pard_db(port_card *card, unsigned, u64 val)
{
    writeq(val, reg(card, REG_PARD_DB));
}

u64 pdh_read_gen_sq_base(port_card *card, unsigned n)
{
    return readq(reg(card, REG_GEN_SQ_BASE + QUEUE_STRIDE * n));
}
void pdh_write_gen_sq_base(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_GEN_SQ_BASE + QUEUE_STRIDE * n));
}
u64 pdh_read_gen_sq_head(port_card *card, unsigned n)
{
    return readq(reg(card, REG_GEN_SQ_HEAD + QUEUE_STRIDE * n));
}
// Reads the same register as pdh_read_gen_sq_head for queue 0.
u64 pdh_read_admin_sq_head(port_card *card)
{
    return readq(reg(card, REG_ADMIN_SQ_HEAD));
}
void pdh_write_admin_sq_head(port_card *card, u64 val)
{
    writeq(val, reg(card, REG_ADMIN_SQ_HEAD));
}
u64 pdh_read_admin_sq_tail(port_card *card)
{
    return readq(reg(card, REG_ADMIN_SQ_TAIL));
}
u64 pdh_read_gen_sq_attr(port_card *card, unsigned n)
{
    return readq(reg(card, REG_GEN_SQ_ATTR + QUEUE_STRIDE * n));
}
void pdh_write_gen_sq_attr(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_GEN_SQ_ATTR + QUEUE_STRIDE * n));
}
u64 pdh_read_gen_cq_base(port_card *card, unsigned n)
{
    return readq(reg(card, REG_GEN_CQ_BASE + QUEUE_STRIDE * n));
}
void pdh_write_gen_cq_base(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_GEN_CQ_BASE + QUEUE_STRIDE * n));
}
u64 pdh_read_admin_cq_head(port_card *card)
{
    return readq(reg(card, REG_ADMIN_CQ_HEAD));
}
void pdh_write_admin_cq_tail(port_card *card, u64 val)
{
    writeq(val, reg(card, REG_ADMIN_CQ_TAIL));
}
u64 pdh_read_gen_cq_attr(port_card *card, unsigned n)
{
    return readq(reg(card, REG_GEN_CQ_ATTR + QUEUE_STRIDE * n));
}
void pdh_write_gen_cq_attr(port_card *card, unsigned n, u64 val)
{
    writeq(val, reg(card, REG_GEN_CQ_ATTR + QUEUE_STRIDE * n));
}
void pdh_write_power_credit(port_card *card, u32 val)
{
    writel(val, reg(card, REG_POWER_CREDIT));
}
void pdh_enable_ecpu_intr(port_card *card)
{
    writel(1, reg(card, REG_ECPU_INTR_ENABLE));
}
u32 pdh_read_cc_status(port_card *card)
{
    return readl(reg(card, REG_CC_STATUS));
}

// ---------------------------------------------------------------- no effect

void pdh_hal_is_ready(port_card *) {}
void pdh_set_pardix_opq(port_card *) {}
void pdh_set_pardix_compq(port_card *) {}
void pdh_update_rem_ptr(port_card *) {}
void pdh_intr_handler(port_card *) {}
u64 pdh_read_insq_ptr(port_card *)
{
    return 0;
}
u64 pdh_read_rem_ptr(port_card *)
{
    return 0;
}
u64 pdh_read_pard_resp(port_card *)
{
    return 0;
}
// Reports success without setting anything up, as does pdh_init_spl_gcb, so callers that check the
// result carry on.
int pdh_init_ndm_stats(port_card *)
{
    return 0;
}
int pdh_init_spl_gcb(port_card *)
{
    return 0;
}

} // namespace ncxv3
