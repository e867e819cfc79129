// The scheduler's small calls for the FTL: bad blocks and erase counts of a
// zone range, the hardware status of a DU, the zone's geometry record, the
// EU-context buffers, timers, notifications, throttling credits and the
// entries that do nothing in this generation.
#include <cstring>

#include "b2mu.h"
#include "ferand_status.h"
#include "fmm_log.h"
#include "ndm_api.h"
#include "pd_hw_hal.h"
#include "pemu.h"
#include "plat/dma.h"
#include "sch_comp.h"
#include "sch_decode.h"
#include "sch_diags_sdf.h"
#include "sch_zone.h"
#include "tsr_timer.h"

namespace ncxv3
{

namespace
{

// A range the bad-block calls can walk: erase-block aligned, not empty and
// inside the zone (a DU beyond the zone has no columns to ask about).
bool bb_range_ok(const zone_desc *zone, u64 offset, u64 len)
{
    const u64 eb = zone->du_eb;
    // The zero test comes first because the two remainders divide by eb.
    if (!eb || !len || offset % eb || len % eb) return false;
    const u64 end = (u64)zone->num_dus * zone->du_bytes;
    // Compares with the room left instead of adding offset and len, which could wrap for a huge
    // len. offset < end keeps the subtraction from going below zero.
    return offset < end && len <= end - offset;
}

} // namespace

// The DU's base row counts as the card addresses it: within the card's
// row-address width. A base row beyond it (a DU that fills a whole
// subchannel has one from DU 1 on) would number blocks past the
// subchannel's, which the bad-block table refuses and the counters would
// take for another subchannel's.
u32 ndm_du_block(const zone_desc *zone, u32 du, u64 du_rel)
{
    const u32 base = zone->rd_per_eb ? zone->scbs[du].du_off / zone->rd_per_eb : 0;
    // With a base row of 512, 256 rows per erase block and du_rel three erase blocks into the DU,
    // the block is 2 + 3 = 5.
    return base + (u32)(du_rel / zone->du_eb);
}

// Asks the bad-block table about every column of each erase block in the range: 1 when at least
// one is bad, 0 when none is, -EINVAL for a bad argument. The result is gathered over the whole
// range, so it tells which columns are affected but not at which offset.
int ndm_block_is_bad(zone_desc *zone, u64 offset, u64 len, bb_check_result *res)
{
    if (!zone || !res || !bb_range_ok(zone, offset, len)) return -EINVAL;
    *res = {};
    b2mu *u = zone->dev->b2mu;
    for (u64 off = offset; off < offset + len; off += zone->du_eb) {
        // An offset selects a DU first and an erase block within it second, so a range may run
        // across several DUs.
        const u32 du = (u32)(off / zone->du_bytes);
        const u32 block = ndm_du_block(zone, du, off % zone->du_bytes);
        for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++) {
            const col_desc &cd = zone->scbs[du].cols[c];
            u8 type = BT_GOOD;
            if (!b2mu_isbad(u, cd.slice, cd.channel, cd.subchannel, block, 0, &type)) continue;
            // One bit per slice, taken modulo 16 to fit the 16-bit mask: slice 3 sets 0x8.
            res->bad_slices |= (u16)(1u << (cd.slice & 15));
            res->bad_columns |= (u16)(1u << c);
            // When a column has several bad blocks in the range, the type of the last one stays.
            res->bb_type[c] = type;
        }
    }
    return res->bad_columns ? 1 : 0;
}

// Marks the erase blocks of the range bad in the columns that col_mask selects. With `check` set,
// each block must first pass b2mu_mark_tobe_bad, which is also the one place where `reason` goes.
// Once the arguments are accepted the return is 0, so a block that was refused shows in the log
// and not in the result.
int ndm_block_mark_bad_common(zone_desc *zone, u64 offset, u64 len, u32 col_mask, int check,
                              int reason)
{
    if (!zone || !bb_range_ok(zone, offset, len)) {
        printk("invalid args, len %lu off %llu\n", (unsigned long)len, (unsigned long long)offset);
        return -EINVAL;
    }
    b2mu *u = zone->dev->b2mu;
    for (u64 off = offset; off < offset + len; off += zone->du_eb) {
        const u32 du = (u32)(off / zone->du_bytes);
        const u32 block = ndm_du_block(zone, du, off % zone->du_bytes);
        for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++) {
            if (!(col_mask & (1u << c))) continue;
            const col_desc &cd = zone->scbs[du].cols[c];
            // Blocks already bad are passed over, so repeating a call over the same range does not
            // mark them twice.
            if (b2mu_isbad(u, cd.slice, cd.channel, cd.subchannel, block, 0, nullptr)) continue;
            if (check) {
                int rc =
                    b2mu_mark_tobe_bad(u, cd.slice, cd.channel, cd.subchannel, block, reason, 0);
                if (rc) {
                    printk("off %llu (%u/%u/%u/%u) mark-tobe-bad failed, err %d\n",
                           (unsigned long long)off, cd.slice, cd.channel, cd.subchannel, block, rc);
                    // A refusal leaves this column's block unmarked, and the walk goes on with the
                    // next column.
                    continue;
                }
            }
            b2mu_mark_bad(u, cd.slice, cd.channel, cd.subchannel, block, 0);
        }
    }
    return 0;
}

int ndm_block_mark_bad(zone_desc *zone, u64 offset, u64 len, u32 col_mask, int check)
{
    return ndm_block_mark_bad_common(zone, offset, len, col_mask, check, BT_OTHER);
}

int ndm_block_mark_bad_noerr_check(zone_desc *zone, u64 offset, u64 len, u32 col_mask)
{
    // Limits the mask to columns 0 to 15 and passes `check` as 1, so the to-be-bad step runs with
    // BT_TEST as its reason.
    return ndm_block_mark_bad_common(zone, offset, len, col_mask & 0xFFFF, 1, BT_TEST);
}

// The same block numbering as the bad-block calls: the completion of an
// erase counts under it too (sch_comp.cc), so a count lands where it is
// asked for.
u32 ndm_get_ec_count(zone_desc *zone, u64 offset)
{
    // A return of 0 is ambiguous: it stands for a block without counted erasures, but also for a
    // null zone, a drive without a count manager or an offset beyond the zone.
    if (!zone || !zone->dev->pemu || !zone->du_bytes || !zone->du_eb) return 0;
    const u64 du = offset / zone->du_bytes;
    if (du >= zone->num_dus) return 0;
    const u32 block = ndm_du_block(zone, (u32)du, offset % zone->du_bytes);
    u32 top = 0;
    for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++) {
        const col_desc &cd = zone->scbs[du].cols[c];
        // The erase block spans all columns, and the most worn one decides the answer.
        top = max_t(
            u32, top,
            pemu_get_pe_count(zone->dev->pemu, cd.slice, cd.channel, cd.subchannel, block, 0));
    }
    return top;
}

// Fills one entry per reported column of the DU with the last error kept for its subchannel. `out`
// must have room for ncols_rep entries, capped at NDM_MAX_COLS. `kind` is checked for 0 to 2 and
// does not change what is returned.
int ndm_get_hw_status(zone_desc *zone, int kind, u32 du, ndm_hw_status *out)
{
    if (!zone || !out || kind < 0 || kind > 2 || du >= zone->num_dus) return -EINVAL;
    dev_instance *dev = zone->dev;
    for (u32 c = 0; c < zone->ncols_rep && c < NDM_MAX_COLS; c++) {
        const col_desc &cd = zone->scbs[du].cols[c];
        // The index counts 4 subchannels per channel and 4 channels per slice: slice 2, channel 1,
        // subchannel 3 gives 32 + 4 + 3 = 39.
        const u32 abs = cd.slice * 16 + cd.channel * 4 + cd.subchannel;
        ndm_hw_status &e = out[c];
        e.channel = (s32)cd.channel;
        e.subchannel = (s32)cd.subchannel;
        e.slice = (s32)cd.slice;
        if (abs < NDM_LAST_ERR_ENTRIES) {
            const ndm_last_err &last = dev->last_err[abs];
            u32 w[8];
            // The parser gets a local copy of the entry as aligned 32-bit words.
            memcpy(w, last.eqe, sizeof(w));
            e.status = (s32)tsr_nand_parse_subchn_status(w, nullptr);
            e.row = last.flash_block;
            e.zone_off = last.zone_off;
        } else {
            e.status = 0;
            e.row = 0;
            e.zone_off = 0;
        }
        // Set also for a subchannel beyond the error table, whose status, row and offset are then
        // 0.
        e.valid = 1;
    }
    return 0;
}

// Fills the caller's record from the zone and its drive. The record holds pointers to the zone and
// to the card's parameters, not copies of them, so it must not be used after they are gone.
int sp_ndm_get_zone_params(zone_desc *zone, ndm_zone_params *p)
{
    if (!zone || !p) return -EINVAL;
    dev_instance *dev = zone->dev;
    *p = {};
    p->zone = zone;
    snprintf(p->name, sizeof(p->name), "%s", zone->name);
    p->dev_id = dev->drive_id;
    p->zone_index = zone->zone_index;
    p->caps = zone->caps;
    p->zone_size = zone->du_bytes * zone->num_dus;
    p->eb_size = zone->du_eb;
    p->wb_size = zone->du_wr_page;
    p->ps_size = zone->du_rd_page;
    p->cols = zone->ncols_rep;
    p->pe_endurance = dev->params.pe_endurance;
    p->ecc_enable = zone->ecc_enable;
    p->param_code = dev->params.param_code;
    p->num_dus = zone->num_dus;
    p->page_size = zone->rps;
    p->dfc = sch_dfc_fn;
    // The record has room for NDM_ZP_MAX_DUS entries. num_dus above still reports the zone's full
    // number, so a reader must apply both limits.
    for (u32 d = 0; d < zone->num_dus && d < NDM_ZP_MAX_DUS; d++) {
        const scb_state *scb = &zone->scbs[d];
        ndm_zone_du &e = p->du[d];
        e.flags = 1;
        e.wrgrp = (u16)scb->wrgrp_index;
        // A DU without an mscb reports index 0, the same as one whose mscb has index 0.
        e.mscb = (u16)(scb->mscb ? scb->mscb->index : 0);
        e.absent_cols |= scb->absent_cols;
        e.one = 1;
    }
    p->gw = dev->card ? dev->card->params : nullptr;
    return 0;
}

int ndm_get_zone_params(zone_desc *zone, ndm_zone_params *p)
{
    return sp_ndm_get_zone_params(zone, p);
}

namespace
{
// Allocation and release of the buffers both take the device from here, as coherent memory must be
// freed against the device it was allocated for.
pci_dev *card_pdev(zone_desc *zone)
{
    return zone->dev->card ? zone->dev->card->pdev : nullptr;
}

void free_types(zone_desc *zone, wl_ctx_type *t, u32 count)
{
    // Frees the first `count` buffers and then the array itself; entries without a host address
    // are skipped.
    for (u32 i = 0; i < count; i++)
        if (t[i].host)
            pci_free_consistent(card_pdev(zone), t[i].len, (void *)(uintptr_t)t[i].host,
                                (dma_addr_t)t[i].bus);
    kfree(t);
}
} // namespace

// Allocates `count` DMA buffers of one write page each and hands them to the zone. The array in
// *out is the one the zone keeps, and ndm_free_wl_ctx_types releases it, so the caller must not
// free it as well.
int ndm_alloc_wl_ctx_types(zone_desc *zone, wl_ctx_type **out, u32 count)
{
    if (!zone || !out || !count) return -EINVAL;
    auto *t = static_cast<wl_ctx_type *>(kzalloc(sizeof(wl_ctx_type) * count, GFP_KERNEL));
    if (!t) {
        zone->wl_ctx_types = nullptr;
        zone->num_wl_ctx_types = 0;
        return -ENOMEM;
    }
    for (u32 i = 0; i < count; i++) {
        t[i].len = zone->du_wr_page;
        dma_addr_t bus = 0;
        void *host = pci_alloc_consistent(card_pdev(zone), t[i].len, &bus);
        if (!host) {
            // Passing i releases just the buffers made so far: a failure at index 3 frees 0 to 2.
            free_types(zone, t, i);
            return -ENOMEM;
        }
        t[i].host = (u64)(uintptr_t)host;
        t[i].bus = bus;
    }
    // The zone sees the array only when every buffer exists, so no half-filled array is published.
    zone->wl_ctx_types = t;
    zone->num_wl_ctx_types = count;
    *out = t;
    return 0;
}

void ndm_free_wl_ctx_types(zone_desc *zone)
{
    if (!zone || !zone->wl_ctx_types) return;
    // The write-back cache may still pad erase blocks for raw writes after
    // the FTL went: it is let go of the buffers first, and the pads that
    // read them finish.
    if (zone->scbs)
        for (u32 d = 0; d < zone->num_dus; d++)
            for (wbcache_group(&gs)[2] : zone->scbs[d].wbc)
                for (wbcache_group &g : gs) {
                    // The group's lock makes the change exclude a holder that is using the
                    // pointer; whoever takes the lock later finds null.
                    spin_lock(&g.lock);
                    g.wl = nullptr;
                    spin_unlock(&g.lock);
                }
    // The pointers are cleared before this wait, so pads that start later find no buffers, and the
    // count covers those that had already begun.
    wait_event(zone->stab_wait, atomic_read(&zone->wl_pad_inflight) == 0);
    // Taking and dropping the lock waits out whoever still holds it after the count reached 0;
    // only then is the memory freed.
    spin_lock(&zone->wl_pad_lock);
    spin_unlock(&zone->wl_pad_lock);
    free_types(zone, zone->wl_ctx_types, (u32)zone->num_wl_ctx_types);
    zone->wl_ctx_types = nullptr;
    zone->num_wl_ctx_types = 0;
}

int ndm_alloc_timer(zone_desc *zone)
{
    return tsr_nand_alloc_timer(zone->dev->card);
}

void ndm_free_timer(zone_desc *zone, int index)
{
    tsr_nand_free_timer(zone->dev->card, index);
}

int ndm_notify_zone_reconfig(zone_desc *zone)
{
    dev_instance *dev = zone->dev;
    int rc = ndm_process_persist_request(dev);
    // Counted whether or not the persist request succeeded; the caller gets that request's result.
    __atomic_fetch_add(&dev->zone_reconfigs, 1u, __ATOMIC_RELAXED);
    return rc;
}

int ndm_notify_zone_secure_erase(zone_desc *zone)
{
    dev_instance *dev = zone->dev;
    // The count rises before the persist request, so the request runs with the new value in place.
    // A failure is logged and returned, and the count is not taken back.
    __atomic_fetch_add(&dev->zone_secure_erases, 1u, __ATOMIC_RELAXED);
    int rc = ndm_process_persist_request(dev);
    if (rc)
        FMM_LOG(dev->feature, 3, 'E', 0x10, "Zone secure erase stat update fail(error: %d).\n", rc);
    return rc;
}

void ndm_inc_rd_error_stats(zone_desc *zone, int kind)
{
    dev_instance *dev = zone->dev;
    // Kind 0 counts a recovered read error and kind 1 an unrecovered one; other kinds are ignored.
    if (kind == 0)
        __atomic_fetch_add(&dev->recovered_errs, 1u, __ATOMIC_RELAXED);
    else if (kind == 1)
        __atomic_fetch_add(&dev->unrecovered_errs, 1u, __ATOMIC_RELAXED);
}

void ndm_power_credit_set_perf_threshold(dev_instance *dev, u32 ratio)
{
    // `ratio` is a percentage of the configured credit: 75 of a credit of 200 gives 150.
    // Multiplying before dividing keeps the fraction until the end, and dpt_credit itself stays as
    // it was, so repeated calls do not compound.
    const u32 v = ratio * dev->dpt_credit / 100;
    WRITE_ONCE(dev->dpt_credit_cur, v);
    pdh_write_power_credit(dev->card, v);
}

// Commands read the current credits as they are built; each is one word.
void dpt_op_credit_set_reset(dev_instance *dev, int on)
{
    // 0 turns the three credits off, 1 brings back their configured values, and anything else
    // changes nothing. The stores are separate, so a command built between them can see old and
    // new credits together.
    if (on == 0) {
        WRITE_ONCE(dev->rd_credit, 0u);
        WRITE_ONCE(dev->wr_credit, 0u);
        WRITE_ONCE(dev->er_credit, 0u);
    } else if (on == 1) {
        WRITE_ONCE(dev->rd_credit, dev->rd_credit_cfg);
        WRITE_ONCE(dev->wr_credit, dev->wr_credit_cfg);
        WRITE_ONCE(dev->er_credit, dev->er_credit_cfg);
    }
}

// From here to ndm_notify_reconstruct_done the entries ignore their arguments and change no state;
// those with a result return a constant.
int ndm_set_zone_capability_mask(zone_desc *, u64)
{
    return 0;
}
int ndm_init_io_structures(zone_desc *)
{
    return 0;
}
void ndm_cleanup_io_structures(zone_desc *) {}
void ndm_clear_eu_cache_ctx(zone_desc *) {}
int ndm_submit_partial_io(zone_desc *, void *)
{
    return 0;
}
int ndm_wake_after(zone_desc *, u64)
{
    // Returns 1 where the neighbouring entries return 0. Nothing is armed here, and
    // ndm_wait_for_wake_after accordingly returns at once.
    return 1;
}
void ndm_wait_for_wake_after(zone_desc *) {}
int ndm_notify_du_bad(zone_desc *, u32)
{
    return 0;
}
int ndm_notify_reconstruct_done(zone_desc *)
{
    return 0;
}

// "name: value" with blanks skipped; the parts are read and dropped.
int write_sys(const char *text, u32 len)
{
    // Room for 30 and 10 characters; the zero fill keeps both terminated. "rate : 25" followed by
    // a newline splits into "rate" and "25".
    char name[31] = {}, value[11] = {};
    u32 i = 0, n = 0, v = 0;
    while (i < len && text[i] && text[i] != ':') {
        // Characters beyond the room are dropped but still stepped over, so a long name does not
        // stop the scan short of its colon.
        if (text[i] != ' ' && text[i] != '\t' && n < sizeof(name) - 1) name[n++] = text[i];
        i++;
    }
    if (i < len && text[i] == ':') i++;
    // Stops at len or at a zero byte, whichever comes first, so the text need not be terminated. A
    // further colon counts as part of the value.
    while (i < len && text[i]) {
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && v < sizeof(value) - 1)
            value[v++] = text[i];
        i++;
    }
    return 0;
}

} // namespace ncxv3
