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

void ndm_gen_cmd_dma(superbuf *sb, u32 addr_code, u64 dma, void *, u32 sram_word, u32 len,
                     int to_sram)
{
    const u32 n = sb->hdr.cmd_cnt[1];
    if (n >= sbe_group_max[1] || len < 4) return;
    const u64 w0 = (u64)(((len & ~3u) - 1) & 0xFFFF) | (u64)(addr_code & 0xFF) << 16 |
                   (u64)(sram_word & 0x7FFF) << 24 | (u64)((addr_code >> 2) & 3) << 39 |
                   1ull << 41 | (u64)(to_sram ? 0x20 : 0x34) << 56;
    sb_cmd *slot = &sb->cmds[sbe_group_first[1] + n];
    slot->q1 = w0;
    slot->q2 = dma;
    sb->hdr.cmd_cnt[1] = (u16)(n + 1);
    sb->hdr.sb_type_tag = SB_TYPE_DMA;
}

namespace
{
// On the sweeping thread's stack: a completion, so that the callback is
// done with it before the thread goes on.
struct sweep_wait {
    int nerrs;
    completion done;
};
} // namespace

void sram_clear_cb(superbuf *, void *data, int nerrs)
{
    auto *w = static_cast<sweep_wait *>(data);
    w->nerrs = nerrs;
    complete(&w->done);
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
    sweep_wait w{};
    init_completion(&w.done);
    for (u32 sl = 0; sl < nslices && !rc; sl++)
        for (u32 ch = 0; ch < 4 && !rc; ch++) {
            memset(map.host, clear ? 0 : 0xFF, total);
            ndm_sb_init(zone, sb, 1);
            sb_scratch(sb)->comp_fn = sram_clear_cb;
            sb_scratch(sb)->comp_data = &w;
            reinit_completion(&w.done);
            const u32 code = (ch & 3) << 2 | (sl & 0xF) << 4;
            for (u32 off = 0; off < total; off += piece) {
                const u32 len = min_t(u32, piece, total - off);
                ndm_gen_cmd_dma(sb, code, map.bus + off, (u8 *)map.host + off, off / 4, len, clear);
            }
            if ((rc = ndm_submit_sb(sb, zone, 0))) break;
            wait_for_completion(&w.done);
            // The card refused a command of the sweep: its SRAM is not known.
            if (w.nerrs) rc = -EIO;
            if (!clear) rc = verify_sram_init(static_cast<const u8 *>(map.host), total);
        }
    ndm_put_sb(zone, sb);
    ndm_free_pci_unmap(zone, 0, &map);
    return rc;
}

} // namespace ncxv3
