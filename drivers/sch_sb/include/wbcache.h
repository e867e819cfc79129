// The write-back cache of unstable write blocks: what the command
// generators, submission and completion call (wbcache.cc), and the
// stabilisation of partly written erase blocks (wbcache_stab.cc).
#pragma once

#include "sch_gen.h"

namespace ncxv3
{

struct nio;
struct wbcache_obj;

// Driver-wide switch: 0 caches, evicts and stabilises nothing.
extern int eu_cache;

// Request flags of stabilisation and fix-up writes.
#define WBC_F_STAB 0x400000u    // a stabilisation write: order check and release go easy
#define WBC_F_LAST 0x800000u    // the erase block's last stabilisation write
#define WBC_F_COUNTED 0x1000000u // counted in the zone's stabilisation writes
#define WBC_F_FIXUP 0x4000000u  // an erase-unit fix-up write
#define WBC_STAB_FLAGS 0x640400u
#define WBC_RD_FLAGS 0x620500u
#define WBC_RD_FLAGS_B6 0x622500u

#define WBC_MAX_WBS 512u
#define WBC_NONE 0xFFFFFFFFu
// The zone's last write block of an erase block (511 on 512-page blocks).
u32 wbc_last_wb(const zone_desc *zone);
int wbc_is_stabilizer(u32 wb);
// The write blocks a stabilizer page makes stable (at most 10); 0 for any
// other write block.
u32 wbc_freeable(const zone_desc *zone, u32 wb, u32 out[10]);
// The write block whose program makes `wb` stable.
u32 wbc_stabilizer_of(const zone_desc *zone, u32 wb);
// The last write block to pad an erase block last written at `last` with,
// WBC_NONE when there is nothing to write.
u32 wbc_stab_end(const zone_desc *zone, s32 last);
// A write's DU, erase block (first plane) and write block; false when the
// superbuffer names none.
bool wbc_write_pos(zone_desc *zone, superbuf *sb, u32 *du, s32 *eb, s32 *wb);

int wbcache_type_cacheable(u8 euc_type);
int wb_is_eul_page(u32 wb);
int __wb_is_eul_page(zone_desc *zone, u8 euc_type, u32 wb, u32 flags);

void wbcache_note_wrdesc(zone_desc *zone, superbuf *sb, sbobj *obj, const flash_addr *fa,
                         u8 euc_type, u64 zone_off, u32 len, u64 host, int first);
// -EIO for a typed write into an erase block whose stabilisation has begun
// (its pages are programmed up to its end): the write fails before anything
// of it is counted; 0 otherwise.
int wbcache_validate_wb_alloc_order(zone_desc *zone, scb_state *du, superbuf *sb,
                                    const flash_addr *fa, u64 cols, int stage);
// 0 when the write's planes each find a free object (or it is not cached),
// -EBUSY while one of its groups has none: the write waits at submission.
int wbcache_setup_room(zone_desc *zone, scb_state *du, superbuf *sb);
void wbcache_setup_cacheable(zone_desc *zone, scb_state *du, superbuf *sb);
int wbcache_cache_data(zone_desc *zone, superbuf *sb, sbobj *obj, int nonewt, void *arg);
void wbcache_check_evict(zone_desc *zone, superbuf *sb);
// The same for a write whose program failed, but the write's own write
// block is not released: its objects are marked kept and recorded in
// `kept`, for the owner to copy what it wrote; true when any was kept.
bool wbcache_check_evict_keep(zone_desc *zone, superbuf *sb, wbc_kept *kept);
// Releases what `kept` holds (anything purged since is left alone).
void wbcache_release_kept(wbc_kept *kept);
// Lookups answer the bytes served from the cache, 0 when the read must go
// to the flash.
u32 wbcache_lookup_copy(zone_desc *zone, scb_state *du, const flash_addr *fa, u64 zone_off, u32 len,
                        void *dst, u8 euc_type, u32 flags);
u32 wbcache_lookup_copy_pbn(zone_desc *zone, scb_state *du, const flash_addr *fa,
                            ndm_pbn_req *req, u8 euc_type);
u32 wbcache_lookup_copy_pbn2(zone_desc *zone, scb_state *du, const flash_addr *fa, u64 zone_off,
                             u32 len, void *dst, u32 flags, u8 euc_type);
void wbcache_eb_wbobjs_purge(zone_desc *zone, scb_state *du, int eb);

// Objects: found by (type, erase block, write block) in the group of the
// erase block's plane; _lock returns it with its spinlock held.
wbcache_obj *wbcache_obj_find(zone_desc *zone, scb_state *du, u8 type, u32 eb, u32 wb);
wbcache_obj *wbcache_obj_find_lock(zone_desc *zone, scb_state *du, u8 type, u32 eb, u32 wb);
void wbcache_obj_reset(wbcache_obj *o, s32 eb, s32 wb, u16 mask);
void wbcache_obj_chk_purge(zone_desc *zone, wbcache_obj *o, u32 eb);
void __wbcache_obj_put(zone_desc *zone, wbcache_obj *o);
int read_verify_stable_wb(scb_state *du, u8 type, u32 eb, u32 wb, int stage);
void wbcache_stats_show(void *unused);

// With the DU: groups and objects (no buffers), then the buffers of the
// cacheable types; the undo frees the buffers and the erase-block table.
void wbcache_groups_init(scb_state *du);
int scb_init_cached_wb_ctx(zone_desc *zone, scb_state *du);
void scb_deinit_cached_wb_ctx(zone_desc *zone, scb_state *du);

// Stabilisation and fix-up.
int wbcache_check_stabilize(zone_desc *zone, scb_state *du, u8 type, u32 eb, u16 mask,
                            int counted);
// 1 when a write was issued, 0 when every column is skipped.
int wbcache_dummy_write_one(zone_desc *zone, scb_state *du, u8 type, u32 eb, u32 wb, u16 mask,
                            int counted, int fixup, int last);
void wbcache_dummy_write_completion(superbuf *sb, void *data, int nerrs);
void ndm_stabilize_wl_ctx(zone_desc *zone);
int do_eu_fixup(nio *io);
int submit_wl_dummy_read(zone_desc *zone, u32 t, u64 zone_off, u32 *worst, u16 *erased_mask,
                         int *erased);
void wbcache_dummy_read_completion(superbuf *sb, void *data, int nerrs);

} // namespace ncxv3
