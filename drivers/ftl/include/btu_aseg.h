// Active segments and write-block allocation: per pool three open segments
// (DATA, GC, USB) that hand out flash blocks an erase-block row at a time,
// the pool selection in front of them, the caller's set of uncommitted
// pools, the WRWL relocation segment and the sector-granular allocation
// record.
#pragma once

#include "btu_fseg.h"
#include "qftl_btu.h"
#include "plat/list.h"

namespace ncxv3
{
struct ftl_instance;

enum { ASEG_SLOT_DATA = 0, ASEG_SLOT_GC = 1, ASEG_SLOT_USB = 2, ASEG_SLOTS = 3 };
enum { ALLOC_T0 = 0, ALLOC_HOST = 1, ALLOC_GC = 2, ALLOC_WRWL = 3 };
// Result flags of an allocation.
#define ALLOC_F_ALL_PLANES 0x1u
#define ALLOC_F_SINGLE_PLANE 0x2u
#define ALLOC_F_PARTIAL_P0 0x4u
#define ALLOC_F_PARTIAL_P1 0x8u
#define ALLOC_F_PARTIAL_BOTH 0x10u

// Owned by the writer; zeroed before its first allocation.
struct alloc_pool_set {
    pool_bmap pools;
    u16 cursor;
};

struct active_segment_slot {
    segment_descriptor *seg;
    u32 blks_left;
    u32 row_blks_left;
    struct {
        u32 eb_blks_left;
        u32 plane_blks_left;
        u32 cursor;
    } plane[2];
    u32 cur_plane;
    u64 bad_planes;
    u64 partial_planes;
    u32 blks_allocated;
    u64 selected;
    u64 reused;
    u32 last_count;
    u32 last_flags;
};

// The allocator's state (slots, LRU list, peer bitmaps, counters, WRWL
// segment), built by btu_aseg_init2 and hung off fi->aseg.
struct aseg_state;

struct usb_alloc_record {
    spinlock_t lock;
    u32 seq;
    u32 end_pbn;
};

// init1 sets up the lock (basic bring-up); init2 the slots, the LRU list,
// the peer sets and the registers "active" and "psel_stats" (full bring-up,
// after the free and dirty pools): 0, -EINVAL for more pools than the
// sets hold, -ENOMEM or the register's error.
int btu_aseg_init1(ftl_instance *fi);
void btu_aseg_deinit1(ftl_instance *fi);
int btu_aseg_init2(ftl_instance *fi, ndm_zone_params *zp);
void btu_aseg_deinit2(ftl_instance *fi);
int btu_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps, int slot,
                     int alloc_type, int mode, int *forced_commit, u32 *result_flags,
                     int *skipped, int *target_count, int caller_class);
int btu_try_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps, int slot,
                         int alloc_type, int mode, int *forced_commit, int *skipped,
                         int *target_count, int caller_class);
void btu_put_blocks(ftl_instance *fi, int count, u32 pbn);
// Called (when set) by btu_alloc_blocks once pool p's slot is prepared and
// before its blocks are handed out (the pool's slot mutex held): lets a test
// act in that window.
extern void (*aseg_prepared_hook)(ftl_instance *fi, u32 pool);
void btu_notify_bad_blocks(ftl_instance *fi, u32 pbn);
void seg_set_deactivated(ftl_instance *fi, segment_descriptor *sd);
int seg_check_deactivated(ftl_instance *fi, segment_descriptor *sd);
void btu_set_seg_data_target(ftl_instance *fi, segment_descriptor *sd);
void btu_set_seg_gc_target(ftl_instance *fi, segment_descriptor *sd);
int btu_get_gc_credits_for_deactivated_seg(ftl_instance *fi, int count);
void pool_deactivate_and_mark_passive(ftl_instance *fi, int pool);
u32 btu_set_usb_alloc_data(ftl_instance *fi, u32 pbn);
u32 btu_get_usb_alloc_data(ftl_instance *fi, u32 pool, u32 *seq, u32 *offset);
// 3 x pools: the segments the slots may hold.
u32 btu_active_reserved_sz(const ftl_instance *fi);
// The registers' rows (row i: pool i, row 0 with the header).
int btu_aseg_active_show(seq_file *m, ftl_instance *fi, u64 row);
// The sequence number and the offset of the next write (blocks per segment
// once the write position left it) of a pool's active segment of a slot
// kind: 1, or 0 when the pool has none.
int btu_aseg_slot_position(ftl_instance *fi, u32 pool, int slot, u32 *seq, u32 *locus);
int btu_aseg_psel_show(seq_file *m, ftl_instance *fi, u64 row);

// ---- pool selection
int grab_empty_slot_orig(ftl_instance *fi, const pool_bmap *skip, int slot, int alloc_type,
                         int use_blocked, int *forced_commit, int *single_plane,
                         pool_bmap *excl);
void btu_commit_alloc(ftl_instance *fi, alloc_pool_set *aps);
u32 btu_num_du_inuse(ftl_instance *fi);
u32 qftl_btu_num_du_inuse(ftl_instance *fi);
// The pools sharing a write group with `pool` (empty before init2).
pool_bmap btu_aseg_wg_peers(ftl_instance *fi, u32 pool);

} // namespace ncxv3
