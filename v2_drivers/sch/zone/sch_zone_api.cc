// The zone information calls of the FTL and the device monitor.
#include <cstring>

#include "b2mu_v2.h"
#include "fmm_log.h"
#include "pemu_v2.h"
#include "sch_helper.h"
#include "plat/dma.h"
#include "sch_zone.h"
#include "tsr_malloc.h"

namespace ncxv2
{

namespace
{
// Copies bytes rather than storing through a cast pointer, so the offset needs no alignment. The
// type given by the caller sets how many bytes are written.
template <typename T> void put(ndm_zone_params *p, u32 off, T v)
{
    memcpy(p->raw + off, &v, sizeof(v));
}
} // namespace

// Lists the lanes of a device unit, two per column, so column p half h lands at index 2 * p + h.
// Callers use that index as the bit number in their lane masks, so the order must stay fixed.
void du_lanes(const sch_zone *z, u32 du, bb_column_list *l)
{
    memset(l, 0, sizeof(*l));
    const dumap_du *d = &z->map->du[du];
    for (s32 p = 0; p < z->mbi; p++)
        for (u32 h = 0; h < 2; h++) {
            bb_column &c = l->col[l->count++];
            c.slice = z->card->db_slices[d->col[p].msl][h];
            c.channel = d->col[p].channel;
            c.subchannel = d->col[p].subchannel;
            if (c.slice < 64) l->slice_mask |= 1ull << c.slice;
        }
}

// Fills a record with fixed byte offsets: a header, 10-byte entries for the device units from
// offset 128, and a last field at 2688, which is 128 + 10 * 256.
int ndm_get_zone_params(sch_zone *z, ndm_zone_params *p)
{
    if (!z || !p) return -EINVAL;
    // Cleared first: the FTL hands the record to user space, and the bytes
    // this call does not write would carry whatever the caller's memory held.
    memset(p, 0, sizeof(*p));
    const zone_card *c = z->card;
    put<u64>(p, 0, (u64)(uintptr_t)z);
    // At most 10 bytes are copied, ending at offset 17. Bytes 18 and 19 stay zero from the memset,
    // so even a name that fills the field is terminated.
    strncpy((char *)p->raw + 8, z->name, 10);
    put<u32>(p, 20, c->drive);
    put<u32>(p, 24, z->slot);
    put<u64>(p, 32, z->cap_mask);
    put<u64>(p, 48, z->size);
    put<u64>(p, 56, z->erase_block_size);
    put<u64>(p, 64, z->write_block_size);
    put<u64>(p, 72, z->read_block_size);
    put<u64>(p, 80, (u64)z->mbi);
    put<u64>(p, 88, c->pe_cycles);
    put<u32>(p, 96, c->variant);
    put<u32>(p, 100, (u32)z->ndus);
    put<u64>(p, 104, z->rps);
    put<u32>(p, 112, (u32)z->data_sectors);
    put<u64>(p, 120, (u64)(uintptr_t)z->dfc_fn);
    // Units past ZN_PARAMS_DUS get no entry, although the count stored at offset 100 still
    // includes them.
    for (s32 du = 0; du < z->ndus && du < ZN_PARAMS_DUS; du++) {
        ndm_zone_du_entry e{};
        bb_column_list l;
        du_lanes(z, (u32)du, &l);
        for (s32 k = 0; k < l.count && k < 8; k++)
            if (l.col[k].slice < 64 && (c->reconstruct_mask & (1ull << l.col[k].slice)))
                e.reconstruct |= (u16)(1u << k);
        const zone_mscb_state *ms = &z->mscb[z->du_mscb[du]];
        if (ms->missing_lmask) {
            e.flags |= 1;
            // Assigned before the bad-lane loop, which only adds bits, so the entry ends up with
            // the union of both sources.
            e.missing = (u16)ms->missing_lmask;
        }
        if (z->b2mu)
            for (s32 k = 0; k < l.count; k++)
                if (b2mu_is_schan_bad(z->b2mu, l.col[k].slice, l.col[k].channel,
                                      l.col[k].subchannel)) {
                    e.flags |= 1;
                    e.missing |= (u16)(1u << k);
                }
        e.wrg = (u16)z->map->du[du].wrgrp;
        const u32 off = 128 + 10 * (u32)du;
        put<u16>(p, off, e.flags);
        put<u16>(p, off + 2, e.wrg);
        put<u16>(p, off + 4, e.reconstruct);
        put<u16>(p, off + 6, e.missing);
        // Without this capability bit the last two bytes of the entry stay zero, the same as for a
        // unit whose controller is not 0.
        if (z->cap_mask & 0x100) put<u16>(p, off + 8, ms->ctl == 0 ? 1 : 0);
    }
    put<u64>(p, 2688, (u64)(uintptr_t)c->ident);
    return 0;
}

// Translates the offset to a physical block and asks pemu for the count over all lanes of that
// unit. A failed translation returns -EINVAL whatever rc was; rc itself appears only in the log.
int ndm_get_ec_count(sch_zone *z, u64 offset)
{
    ndm_pbn pbn;
    int rc = lbn2pbn(z, offset, &pbn);
    if (rc) {
        FMM_LOG(z->dbg, 3, 'E', 0x10, "lbn2pbn failed on zone: %s offset: %lld rc: %d.", z->name,
                (long long)offset, rc);
        return -EINVAL;
    }
    if (!z->pemu) return -EINVAL;
    bb_column_list l;
    du_lanes(z, pbn.du, &l);
    return (int)pemu_get_pe_count(z->pemu, &l, {pbn.du, pbn.RBN}, z->eb_rps_shift);
}

int ndm_set_zone_capability_mask(sch_zone *z, u32 mask)
{
    // The relaxed store keeps the value whole for atomic readers but orders no other memory around
    // it.
    __atomic_store_n(&z->user_cap_mask, mask, __ATOMIC_RELAXED);
    return 0;
}

// Together the two tests accept every fourth page from 6 to 510: 6, 10, 14 and so on. Page 2 fits
// the second pattern but falls below its lower bound.
int ndm_is_eu_page(sch_zone *, u32 page)
{
    return (page >= 6 && page <= 510 && page % 8 == 6) ||
           (page >= 10 && page <= 510 && page % 8 == 2);
}

// There is a single slot per zone, so a second registration replaces the first.
void ndm_register_poll_completion_callback(sch_zone *z, zone_poll_fn fn, void *arg)
{
    z->poll_fn = fn;
    z->poll_arg = arg;
}

void ndm_unregister_poll_completion_callback(sch_zone *z)
{
    z->poll_fn = nullptr;
    z->poll_arg = nullptr;
}

void ndm_rate_limit_set_perf_threshold(zone_power *dev, u32 percent)
{
    // Widened: a large budget times the percentage would wrap in 32 bits.
    const u32 cur = (u32)((u64)percent * dev->power_budget / 100);
    __atomic_store_n(&dev->power_budget_cur, cur, __ATOMIC_RELAXED);
    // The limiter keeps its own copy of the limit, so both must be updated together; a device
    // without a limiter only gets the stored budget.
    if (dev->rl) dev->rl->limit.store(cur, std::memory_order_release);
}

// Tries an allocation of the exact size first and pays for padding only if its DMA address misses
// the larger of the two alignments. Each failure path leaves d->host null, which makes a later
// free do nothing.
int ndm_alloc_pci_map(sch_zone *z, pci_dev *pdev, u64 size, pci_map_desc *d)
{
    const u32 a = z->card->rd_align > z->card->wr_align ? z->card->rd_align : z->card->wr_align;
    d->size = size;
    d->slack = 0;
    d->offset = 0;
    d->host = ncxcommon::tsr_alloc_vmkp(size);
    if (!d->host) return -ENOMEM;
    d->dma = pci_map_single(pdev, d->host, size, PCI_DMA_BIDIRECTIONAL);
    if (pci_dma_mapping_error(pdev, d->dma)) {
        ncxcommon::tsr_free_vmkp(d->host, size);
        d->host = nullptr;
        return -ENOMEM;
    }
    // An alignment of zero accepts any address and also keeps the modulo from dividing by zero.
    if (!a || ((u32)d->dma % a) == 0) return 0;
    pci_unmap_single(pdev, d->dma, size, PCI_DMA_BIDIRECTIONAL);
    ncxcommon::tsr_free_vmkp(d->host, size);
    d->slack = a;
    u8 *raw = (u8 *)ncxcommon::tsr_alloc_vmkp(size + a);
    if (!raw) {
        d->host = nullptr;
        d->slack = 0;
        return -ENOMEM;
    }
    const dma_addr_t dma = pci_map_single(pdev, raw, size + a, PCI_DMA_BIDIRECTIONAL);
    if (pci_dma_mapping_error(pdev, dma)) {
        ncxcommon::tsr_free_vmkp(raw, size + a);
        d->host = nullptr;
        d->slack = 0;
        return -ENOMEM;
    }
    // Distance to the next aligned DMA address; the outer modulo turns a full a into 0. With a
    // 4096 and a remainder of 512 it is 3584. Host and DMA addresses move by the same amount, so
    // they still name the same byte.
    d->offset = (u32)((a - (dma % a)) % a);
    d->host = raw + d->offset;
    d->dma = dma + d->offset;
    return 0;
}

// Subtracts the offset and adds the slack to recover the address and length that were first
// mapped, so size must be the one given at allocation. Clearing host makes a second call return at
// once.
void ndm_free_pci_unmap(sch_zone *, pci_dev *pdev, u64 size, pci_map_desc *d)
{
    if (!d->host) return;
    pci_unmap_single(pdev, d->dma - d->offset, size + d->slack, PCI_DMA_BIDIRECTIONAL);
    ncxcommon::tsr_free_vmkp((u8 *)d->host - d->offset, size + d->slack);
    d->host = nullptr;
}

} // namespace ncxv2
