// Repair of failed reads from the redundancy the controller wrote: a write
// buffer's row rebuilt from its other slices and the row's parity, a
// sector-granular sector taken from its second copy.
#pragma once

#include "plat/kernel.h"
#include "plat/wait.h"
#include "sch_services.h"

namespace ncxv3
{
struct ftl_instance;
struct superbuf;

#define RECON_USB_BATCH 8
#define RECON_META_BYTES 4096u
#define RECON_META_REC 128u
#define RECON_EUCTX_WB 176
#define RECON_EUCTX_USB 177

// One per instance (fi->recon). Every reconstruction of the instance runs
// under `lock`: they share the tracker and the buffers, and the handler,
// the rebuild threads and start-up recovery may all reconstruct.
struct recon_saved_wb;
struct recon_ctx {
    ndm_pci_map usb;  // one write buffer: both copies of up to 8 sectors
    ndm_pci_map wb;   // one write buffer: the image btu_read_resubmit rebuilds
    ndm_pci_map meta; // the rows' 128-byte FTL metadata
    superbuf *tracker;
    struct mutex lock;
    // Images of write buffers whose program failed, taken from the
    // write-back cache before it lets them go: their acknowledged data has
    // no other copy until it is written again elsewhere.
    spinlock_t saved_lock;
    recon_saved_wb *saved;
};

int btu_recon_init(ftl_instance *fi);
void btu_recon_deinit(ftl_instance *fi);
// 0, -22 for an implausible failed sector, -5 unrecoverable, -12 without
// the buffers, or a reconstruction's error.
int btu_read_resubmit(ftl_instance *fi, superbuf *sb);
// Reads write buffer `wb`'s data part into `buf` (bus `bus`) and rebuilds
// the one slice that failed: 0 or -5.
int wbl_wb_raid_recon(ftl_instance *fi, u32 wb, void *buf, u64 bus);
// Write buffer `wb` of a sector-granular segment read as it stands (a kept
// image where there is one): nothing is rebuilt, the slices that failed are
// zeroed and named in *err_cols, for the records' other copies to stand in.
// 0, or -5 for an error pinned on no slice or a block without a layout.
int usb_wb_read(ftl_instance *fi, u32 wb, void *buf, u64 bus, u32 *err_cols);
// Keeps the image of write buffer `wb` (its program failed) from the
// write-back cache: reads and relocation take it instead of the flash
// while its erase block holds what it held: 0, -2 when the cache no longer
// holds all of it, -12. Does not sleep (completion context).
int wbl_wb_save_failed(ftl_instance *fi, u32 wb);
// Its blocks are written elsewhere; the image stays for reads already on
// their way to the old place, until its erase block is retired.
void wbl_wb_mark_moved(ftl_instance *fi, u32 wb);
void wbl_wb_drop_saved_eb(ftl_instance *fi, u32 eb);
// `len` bytes at zone offset `off` from a kept image: false when none
// holds them. Does not sleep.
bool wbl_wb_copy_saved(ftl_instance *fi, u64 off, u32 len, void *dst);
// Images whose blocks are not written elsewhere yet.
u32 wbl_wb_saved_count(ftl_instance *fi);
// Both copies of each of `n` (1 to 8) sectors at their first-copy offsets;
// a good one lands in dst[k]: 0 or -5.
int usb_recon(ftl_instance *fi, const u64 *off, u32 n, void *const *dst);
// Zone offset of the second copy of the sector-granular sector at `off`.
u64 usb_second_copy(const ftl_instance *fi, u64 off);

} // namespace ncxv3
