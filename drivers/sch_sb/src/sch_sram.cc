// The SRAM sweep of bring-up: every slice and channel's controller SRAM is
// written with zeros (or read back and checked) by DMA commands, one
// superbuffer per slice and channel.
#include <cstring>

#include "fmm_log.h"

#include "sch_init.h"
#include "sch_services.h"
#include "sch_zone.h"

namespace ncxv3
{

#define SRAM_SWEEP_BYTES 98304u

void ndm_gen_cmd_dma(superbuf *sb, u32 addr_code, u64 dma, void *host, u32 sram_word, u32 len,
                     int to_sram)
{
    const u32 n = sb->cg_count[1];
    if (n >= SB_CG1_MAX || len < 4) return;
    const u64 w0 = (u64)(((len & ~3u) - 1) & 0xFFFF) | (u64)(addr_code & 0xFF) << 16 |
                   (u64)(sram_word & 0x7FFF) << 24 | (u64)((addr_code >> 2) & 3) << 39 |
                   1ull << 41 | (u64)(to_sram ? 0x20 : 0x34) << 56;
    u8 *slot = sb->cmd[SB_CG1_FIRST + n];
    memcpy(slot, &w0, 8);
    memcpy(slot + 8, &dma, 8);
    sb->scratch->cmd_host[SB_CG1_FIRST + n] = (u64)(uintptr_t)host;
    sb->cg_count[1] = (u16)(n + 1);
    __atomic_fetch_or(&sb->scratch->du_bitmap[0], 1ul << 1, __ATOMIC_SEQ_CST);
    sb->sb_type_tag = SB_TYPE_DMA;
}

void sram_clear_cb(superbuf *sb, u32)
{
    WRITE_ONCE(sb->done, 1);
    wake_up(&sb->done_wait);
}

int verify_sram_init(const u8 *buf, u32 len)
{
    for (u32 i = 0; i < len; i++)
        if (buf[i]) {
            printk("SRAM not initialized to zero\n");
            return -EIO;
        }
    return 0;
}

int init_sram(zone_desc *zone, int clear)
{
    dev_instance *dev = zone->dev;
    const nand_params *p = &dev->params;
    superbuf *sb = nullptr;
    int rc = ndm_get_sb(zone, 0, 0, 0, nullptr, &sb, 0);
    if (rc || !sb) return rc ? rc : -ENOMEM;
    ndm_pci_map map{};
    if ((rc = ndm_alloc_pci_map(zone, SRAM_SWEEP_BYTES, &map))) {
        ndm_put_sb(zone, sb);
        return rc;
    }
    // A page-aligned mapping never has these bits.
    if (map.bus & 0x127) {
        FMM_ERR(dev->feature, "SRAM sweep buffer at 0x%llx is not aligned\n",
                (unsigned long long)map.bus);
        rc = -EINVAL;
    }
    const u32 total =
        min_t(u32, p->sram_sector_size * p->sram_sectors_per_channel, SRAM_SWEEP_BYTES);
    const u32 piece = zone->rps;
    const u32 nslices = (u32)__builtin_popcount(zone->slice_mask);
    for (u32 sl = 0; sl < nslices && !rc; sl++)
        for (u32 ch = 0; ch < 4 && !rc; ch++) {
            memset(map.host, clear ? 0 : 0xFF, total);
            ndm_sb_init(zone, sb, 1);
            sb->comp_cb = sram_clear_cb;
            sb->done = 0;
            const u32 code = (ch & 3) << 2 | (sl & 0xF) << 4;
            for (u32 off = 0; off < total; off += piece) {
                const u32 len = min_t(u32, piece, total - off);
                ndm_gen_cmd_dma(sb, code, map.bus + off, (u8 *)map.host + off, off / 4, len, clear);
            }
            if ((rc = ndm_submit_sb(sb, zone, 0))) break;
            wait_event(sb->done_wait, READ_ONCE(sb->done));
            if (!clear) rc = verify_sram_init(static_cast<const u8 *>(map.host), total);
        }
    ndm_put_sb(zone, sb);
    ndm_free_pci_unmap(zone, 0, &map);
    return rc;
}

} // namespace ncxv3
