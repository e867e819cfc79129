// The erase-unit fix-up of reads after an unclean stop (the write buffers
// from the one read up to its pairing boundary are read, and every slice
// still erased gets dummy data), and the zone's ESR switches around it.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_dev.h"
#include "sch_erase.h"
#include "sch_frozen.h"
#include "wlc_api.h"

namespace ncxv2
{

namespace
{
// Walks a nio in ndm_eu_fixup_nio, takes a window of WBs for each write block it finds and hands
// it to eu_fixup_stabilize_page, which probes with submit_eu_dummy_read and fills with
// submit_eu_dummy_write. The read's per-slice status bytes become the write's skip mask, so slices
// that already hold data are not programmed again. Reads share the zone's one map and writes the
// context's one data buffer, so ndm_alloc_wl_ctx has to have run first. Nothing on that path
// switches ESR: the caller brackets it with ndm_eufixup_start and ndm_eufixup_end, which go by the
// zone's esr_on flag.
u32 esr_flag(zone_desc *zd)
{
    return __atomic_load_n(&zd_zone(zd)->esr_on, __ATOMIC_ACQUIRE);
}

// The zone's slices on controller `ctl` in its own numbering: the card's
// compact numbers of its working slices begin at `base`.
u64 local_slices(u64 zone_mask, const port_controller *ctl, u32 base)
{
    // With working slices 0, 1 and 3 (mask 0b1011), base 0 and zone mask 0b110, compact numbers 1
    // and 2 are slices 1 and 3, so the result is 0b1010. k counts working slices only, which is
    // what keeps the two numberings in step.
    u64 out = 0;
    u32 k = 0;
    for (u32 s = 0; s < 64; s++) {
        if (!((ctl->working_slice_mask >> s) & 1)) continue;
        if (base + k < 64 && ((zone_mask >> (base + k)) & 1)) out |= 1ull << s;
        k++;
    }
    return out;
}

void esr_switch(zone_desc *zd, bool on)
{
    sch_zone *z = zd_zone(zd);
    const zone_card *c = z->card;
    u32 base = 0;
    for (u32 k = 0; c && k < c->nctrlrs; k++) {
        port_controller *ctl = c->ctl[k].handle;
        // A controller without a handle takes up no compact numbers, so base stays where it is for
        // the next one.
        if (!ctl) continue;
        const u64 m = local_slices(z->slice_mask, ctl, base);
        if (on)
            tsr_nand_enable_esr(ctl, m);
        else
            tsr_nand_disable_esr(ctl, m);
        base += (u32)__builtin_popcountll(ctl->working_slice_mask);
    }
    // Stored after the last controller is switched, with release order to match the acquire in
    // esr_flag: whoever reads the new value also sees the switching done.
    __atomic_store_n(&z->esr_on, (u8)(on ? 1 : 0), __ATOMIC_RELEASE);
}

// Each skipped slice together with its pair partner.
u8 widen_to_pairs(u32 lanes)
{
    // Even bits pull in the bit above and odd bits the bit below: 0x04 becomes 0x0C and 0x20
    // becomes 0x30.
    return (u8)((lanes | ((lanes & 0x55) << 1) | ((lanes & 0xAA) >> 1)) & 0xFF);
}

void log_status_bytes(u64 det, u32 out[8])
{
    for (u32 s = 0; s < 8; s++)
        out[s] = (u32)((det >> (8 * s)) & 0xFF);
}

// The context of the nio's type on the DU of `offset`, and that DU.
cached_wb_ctx *ctx_of(zone_desc *zd, const nio *io, u64 offset, sch_mdb_state **du)
{
    // On either early return *du is left untouched, so the caller has to set it to null
    // beforehand.
    ndm_pbn pbn;
    if (io->euc < 0 || lbn2pbn(zd_zone(zd), offset, &pbn)) return nullptr;
    sch_dev_state *s = zd_dev(zd);
    *du = s ? get_mdb_from_index(s, zd_slot(zd), pbn.du) : nullptr;
    return wlc_du_ctx(zd, pbn.du, (u32)io->euc);
}
} // namespace

void do_esr_enable(zone_desc *zd)
{
    esr_switch(zd, true);
}

void do_esr_disable(zone_desc *zd)
{
    esr_switch(zd, false);
}

void ndm_eufixup_start(zone_desc *zd)
{
    // A zone with esr_off set is left alone here and in ndm_eufixup_end, whatever its flag says.
    if (!zd_zone(zd)->esr_off && esr_flag(zd)) do_esr_disable(zd);
}

void ndm_eufixup_end(zone_desc *zd)
{
    // Goes by the flag as it stands now, so a call with ESR already on does nothing.
    if (!zd_zone(zd)->esr_off && !esr_flag(zd)) do_esr_enable(zd);
}

int eu_pg_type(int p)
{
    // Negative input gets the same -1 that wl_pg_index gives a WB without a page type.
    return p < 0 ? -1 : wl_pg_index((u32)p);
}

// Returns non-zero only when no nio could be had. A failed read still returns 0 and reports
// through *status, so callers must check both. `programmed` is only ever added to and `has_erased`
// only ever set, so both must start at zero.
int submit_eu_dummy_read(zone_desc *zd, cached_wb_ctx *, u64 offset, u8 skip_mask, int *status,
                         int wb_num, int euc, u8 *programmed, int *has_erased)
{
    sch_zone *z = zd_zone(zd);
    wlc_zone *w = &zd->wlc;
    early_iorp rp = {NIO_OP_READ, 1, 1, 0, 0};
    nio *io = nullptr;
    int rc = ndm_get_early_io(zd, &rp, &io);
    if (rc) {
        FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                "Failed to get NIO for EU dummy read at offset 0x%llx: errtype %d.\n",
                (unsigned long long)offset, rc);
        return rc;
    }
    io->op = NIO_OP_READ;
    io->cnt = 1;
    io->flags = NIO_F_USE_IOU_DMA_BUF;
    io->end_io = nullptr;
    io->euc = euc;
    iounit *u = &io->iou[0];
    *u = {};
    u->offset = offset;
    u->len = z->read_block_size;
    u->flags = IOU_F_PCI_MAPPED | IOU_F_QUIET;
    if (skip_mask) {
        u->flags |= IOU_F_SKIP_SLICE;
        u->iou_skip_slice_mask[0] = skip_mask;
    }
    // The data lands in the zone's map and is not looked at; only the status bytes matter.
    // ndm_alloc_wl_ctx makes the map at least one read block long, which this length relies on.
    u->dma_map = w->map;
    u->iod = &io->iodesc[0];
    io->iodesc[0] = {w->map ? w->map->dma : 0, z->read_block_size};
    rc = ndm_submit_io(io, 0);
    const int st = u->p0_status & BLK_STATUS_MASK;
    // Fully or partly erased blocks are what the fix-up looks for, so they are not logged as
    // failures.
    if (rc && st != NDM_BLOCK_STATUS_ERASEDB && st != NDM_BLOCK_STATUS_PART_ERASEDB) {
        u32 b[8];
        log_status_bytes(u->p0_det_status, b);
        FMM_LOG(zd_dbg(zd), 6, 'I', 0x08,
                "EU stabilization Read FAILED : Ctx %u, plane %u, page %u, offset 0x%llx, "
                "write-mask 0x%08x, %u %u %u %u %u %u %u %u\n",
                (u32)euc, 0u, (u32)wb_num, (unsigned long long)offset, (u32)skip_mask, b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    if (rc && programmed) {
        // There are two slices per mbi, at most the eight the status word has bytes for. With mbi
        // 2 and slices 1 and 3 erased, programmed becomes 0b0101 and has_erased 1. A slice with
        // any other status counts as programmed and will be masked out of the write.
        for (u32 s = 0; s < 2u * (u32)z->mbi && s < 8; s++) {
            const u32 byte = (u32)((u->p0_det_status >> (8 * s)) & 0xFF);
            if (byte != NDM_BLOCK_STATUS_ERASEDB)
                *programmed = (u8)(*programmed | (1u << s));
            else if (has_erased)
                *has_erased = 1;
        }
    }
    *status = st;
    // The iounit lies inside the nio, so its statuses are taken before the nio goes back.
    ndm_put_early_io(io);
    return 0;
}

int submit_eu_dummy_write(zone_desc *zd, cached_wb_ctx *ctx, u64 offset, u8 skip_mask, int use_mask,
                          int euc, int reserved_nio)
{
    sch_zone *z = zd_zone(zd);
    // The context's own nio spares an allocation. If it is missing, one is fetched and
    // reserved_nio is cleared, so that `done` gives back exactly what was fetched here and never
    // the context's.
    nio *io = reserved_nio ? ctx->nio2 : nullptr;
    if (!io) {
        early_iorp rp = {NIO_OP_WRITE, 1, 1, 0, 0};
        const int rc = ndm_get_early_io(zd, &rp, &io);
        if (rc) {
            FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                    "Failed to get NIO for EU dummy write at offset 0x%llx: errtype %d.\n",
                    (unsigned long long)offset, rc);
            return rc;
        }
        reserved_nio = 0;
    }
    auto done = [&](int rc) {
        if (!reserved_nio) ndm_put_early_io(io);
        return rc;
    };
    io->euc = euc;
    io->op = NIO_OP_WRITE;
    io->cnt = 1;
    io->flags = 0;
    io->end_io = nullptr;
    iounit *u = &io->iou[0];
    *u = {};
    u->offset = offset;
    u->len = z->data_write_block_size;
    u->flags = IOU_F_QUIET;
    u->iod = &io->iodesc[0];
    // The dummy data: the type's template.
    u8 *data = (u8 *)(uintptr_t)ctx->data_buf.cpu;
    if (data && ctx->type && ctx->type->tmpl_buf) {
        // The shorter of the two lengths bounds the copy, so a long template cannot run past the
        // data buffer.
        const u64 n = ctx->type->tmpl_len < (u64)ctx->data_alloc_len ? ctx->type->tmpl_len
                                                                     : (u64)ctx->data_alloc_len;
        memcpy(data, ctx->type->tmpl_buf, n);
    }
    // This is the CPU address, and IOU_F_PCI_MAPPED is not set, unlike in the read, which passes a
    // bus address.
    io->iodesc[0] = {ctx->data_buf.cpu, u->len};
    u8 mask = 0;
    if (use_mask) {
        u->flags |= IOU_F_STAB_WRITE;
        mask = skip_mask;
    } else {
        bb_check_result r{};
        // The mask arithmetic needs an erase block size that is a power of two: with 0x800000,
        // offset 0x1234000 gives block 0x1000000.
        const u64 eb = offset & ~(z->erase_block_size - 1);
        const int bad = ndm_block_is_bad(zd, eb, z->erase_block_size, &r);
        if (bad < 0) {
            FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                    "Failed to get bad col mask for offset 0x%llx, the EB size is 0x%lx.\n",
                    (unsigned long long)offset, (unsigned long)z->erase_block_size);
            return done(bad);
        }
        mask = bad ? widen_to_pairs(r.bad_lanes) : 0;
    }
    if (mask) {
        // Each masked slice takes its share off the length. With 32768 bytes and mbi 2 a slice is
        // 8192, so mask 0x03 leaves 16384, while 0x0F leaves nothing and ends in -EINVAL. The
        // fix-up's own masks always leave a slice, since it writes only where one was found
        // erased.
        const u64 per = z->data_write_block_size / (2u * (u64)(z->mbi > 0 ? z->mbi : 1));
        const u64 cut = (u64)__builtin_popcount(mask) * per;
        if (cut >= u->len) {
            FMM_LOG(zd_dbg(zd), 6, 'I', 0x20,
                    "EU stabilization write: Zero length iounit. Ctx %u, page %u, offest 0x%llx, "
                    "skip slice mask 0x%08x.\n",
                    0u, 0u, (unsigned long long)offset, (u32)mask);
            return done(-EINVAL);
        }
        u->len -= cut;
        io->iodesc[0].len = u->len;
        u->flags |= IOU_F_SKIP_SLICE;
        u->iou_skip_slice_mask[0] = mask;
    }
    const int rc = ndm_submit_io(io, 0);
    if (rc) {
        u32 b[8];
        log_status_bytes(u->p0_det_status, b);
        FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                "EU stabilization write FAILED : Ctx %u, plane %u, page %u, offset 0x%llx, "
                "write-mask 0x%08x, %u %u %u %u %u %u %u %u\n",
                (u32)euc, 0u, 0u, (unsigned long long)offset, (u32)mask, b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7]);
    }
    return done(rc);
}

int eu_fixup_stabilize_page(zone_desc *zd, nio *io, int iou_idx, int p, int n, u64 wb_off, u64 eb)
{
    if (n < 1) return 0;
    sch_zone *z = zd_zone(zd);
    const u64 wbs = z->write_block_size;
    sch_mdb_state *du = nullptr;
    cached_wb_ctx *ctx = ctx_of(zd, io, wb_off, &du);
    if (!ctx) {
        // Without the context of its type there is no dummy data to write.
        FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                "EU-FIXUP : no word-line context for cid %d at offset %llu.\n", io->euc,
                (unsigned long long)wb_off);
        return -EINVAL;
    }
    const iounit *iu = &io->iou[iou_idx];
    const u8 skip = (iu->flags & IOU_F_SKIP_SLICE) ? iu->iou_skip_slice_mask[0] : 0;
    int status = 0;
    // The last WB of the window is probed first: if it reads without a status, the whole window is
    // taken as written and one read settles it.
    int rc = submit_eu_dummy_read(zd, ctx, wb_off + (u64)(n - 1) * wbs, skip, &status, p + n - 1,
                                  io->euc, nullptr, nullptr);
    if (rc) return rc;
    if (!status) return 0;
    for (int k = 0; k < n; k++) {
        const u64 o = wb_off + (u64)k * wbs;
        const u64 oeb = o / z->erase_block_size;
        const int onum = (int)((o % z->erase_block_size) / wbs);
        // Addresses run on past the end of an erase block, so a window reaching over it would put
        // dummy data into the next one. The card is frozen before that write happens.
        if (oeb != eb) {
            sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                           "CTX %d: EU-Fixup crossing EB boundary, base eb %llu base wp %d cur eb "
                           "%llu wb num %d num_stab_wrs %d\n",
                           io->euc, (unsigned long long)eb, p, (unsigned long long)oeb, onum, n);
            return -EIO;
        }
        u8 prog = 0;
        int erased = 0;
        // The probe told only about the last WB, so each WB is read again for its own mask, in
        // ascending order.
        rc = submit_eu_dummy_read(zd, ctx, o, skip, &status, onum, io->euc, &prog, &erased);
        if (rc) return rc;
        if (!erased) continue;
        // Counted before the write goes out, so a failed write is counted too.
        ctx->eufixup_wrs++;
        if (du) wlc_publish_du(du);
        rc = submit_eu_dummy_write(zd, ctx, o, prog, 1, io->euc, 0);
        FMM_LOG(zd_dbg(zd), 6, 'I', 0x08,
                "EU-FIXUP : cid %u, base-off %llu, base-eb %llu, num-pgs %d, wb-num %u, "
                "base-wb-num %u, base-pg-type %d, offset %llu, wm %08x, rc %d.\n",
                (u32)io->euc, (unsigned long long)wb_off, (unsigned long long)eb, n, (u32)onum,
                (u32)p, eu_pg_type(p), (unsigned long long)o, (u32)prog, rc);
        if (rc) return rc;
    }
    return 0;
}

int eu_fixup_window(int p, int wbs_per_eb)
{
    // Windows end at (p & ~3) + 11: p = 5 gives 11 WBs, 5 to 15. Only p = 3 departs from this,
    // with 10 WBs up to 12.
    int n = (p == 2 || p == 3) ? 10 : 12 - p % 4;
    // The window ends with the erase block, whose last WB is 511 on the
    // largest: a smaller one would have it reach into the next block.
    const int last = (wbs_per_eb > 0 && wbs_per_eb < 512 ? wbs_per_eb : 512) - 1;
    // For p = 508 the 12 WBs would end at 519, so n becomes 4. A p beyond the last WB gives 0 or
    // less, which eu_fixup_stabilize_page takes as nothing to do.
    if (p + n - 1 > last) n = last + 1 - p;
    return n;
}

int ndm_eu_fixup_nio(zone_desc *zd, nio *io)
{
    sch_zone *z = zd_zone(zd);
    const u64 wbs = z->write_block_size, ebs = z->erase_block_size;
    if (!wbs || !ebs || !io->iou) return -EINVAL;
    u64 prev = 0;
    for (int i = 0; i < io->cnt; i++) {
        const u64 w = io->iou[i].offset / wbs * wbs;
        // Only neighbouring iounits of one write block are merged. The test on i is needed because
        // prev starts at 0, which is also a real offset.
        if (i && w == prev) continue;
        prev = w;
        const int p = (int)((w % ebs) / wbs);
        const int n = eu_fixup_window(p, (int)(ebs / wbs));
        if (int rc = eu_fixup_stabilize_page(zd, io, i, p, n, w, w / ebs)) return rc;
    }
    return 0;
}

} // namespace ncxv2
