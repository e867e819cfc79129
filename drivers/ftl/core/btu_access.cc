// The facade's accessors: one-line reads of the instance, the geometry of
// sector-granular units, RAID types, pool and DU tests, and the namespace
// forwards.
#include <cstring>

#include "qftl_access.h"

#include "btu_super.h"
#include "fmm_log.h"
#include "btu_usb.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"

namespace ncxv3
{
namespace
{
// Answers questions about an FTL instance for code outside its core. Simple getters read one
// field, the geometry helpers derive unit counts from the instance's sizes, and the namespace and
// marker calls pass straight on to the btu_ functions. Segment facts are found through seg_of,
// with the segment's lock taken where a flag or bad-column record must be read consistently. Two
// paths can turn the instance read-only: an inconsistent bad-column record and a failed
// reverse-map read. Pool tests go through this helper, which reads two 64-bit words per set and
// reports pools from 128 up as not in the set.
bool pool_bit(const ftl_instance *fi, u32 set, u32 pool)
{
    return pool < 128 && ((fi->bmap[set].w[pool / 64] >> (pool % 64)) & 1);
}

// Whole read blocks of sector units, halved when the metadata is mirrored.
u32 usb_round(const ftl_instance *fi, u64 x)
{
    const u32 per_rb = fi->sec_size ? fi->rb_size / fi->sec_size : 0;
    // Masking with the negated count rounds down to a multiple, which works only for a power of
    // two. With read blocks of 4096 and sectors of 512, 61 units become 56, and 28 when mirrored.
    // A sector size of 0 makes the mask 0 and so the result.
    x &= (u64)(-(s64)per_rb);
    return (u32)(x / (fi->raid ? 2 : 1));
}

// Takes count and mask already separated, because the header packs both into one word per erase
// block.
void log_mismatch(ftl_instance *fi, const segment_descriptor *s, u32 eb, u32 count, u32 mask)
{
    FMM_ERR(fi->dbg,
            "Erase: Mismatch between segment header bad col and count: seg %u eb %u bad %u/%x, "
            "type %x era %u seq %u swi %u gen %u pad %x\n",
            s->hdr.seg_no, eb, count, mask, s->hdr.type, s->hdr.erase_count, s->hdr.seq,
            s->hdr.switch_count, s->hdr.generation, s->hdr.pad);
}
} // namespace

// ---- state and features
int qftl_is_ro(ftl_instance *fi) { return (READ_ONCE(fi->state) & FTL_ST_READONLY) != 0; }
// The state word can change while others read it, hence READ_ONCE; the feature flags below are
// read plainly.
int qftl_rebuild_enabled(ftl_instance *fi) { return (READ_ONCE(fi->state) & FTL_ST_REBUILD) != 0; }
int qftl_drolm_quorl_enabled(ftl_instance *fi) { return (fi->feature_flags & FTL_FEAT_QUORL) != 0; }
int qftl_drolm_tazo_enabled(ftl_instance *fi) { return (fi->feature_flags & FTL_FEAT_TAZO) != 0; }
int qftl_drolm_sparse_enabled(ftl_instance *fi)
{
    return (fi->feature_flags & FTL_FEAT_SPARSE) != 0;
}
int qftl_drolm_plenx_enabled(ftl_instance *fi) { return (fi->feature_flags & FTL_FEAT_PLENX) != 0; }
int qftl_eu_caching_enabled(ftl_instance *fi) { return (fi->feature_flags & FTL_FEAT_WLC) != 0; }
// A global switch and not a property of one instance, which is why it takes no argument.
int qftl_data_gc_map_enabled() { return gc_map_enable != 0; }
u32 qftl_btu_can_do_spl_dw_and_sync_wr(ftl_instance *fi) { return fi->cap_sdw; }
u32 qftl_get_seed(ftl_instance *fi) { return fi->seed; }
void qftl_set_fmap_read_state(ftl_instance *fi, u8 state)
{
    WRITE_ONCE(fi->fmap_read_state, state);
}
u32 qftl_get_usb_seq_hit_state(ftl_instance *fi)
{
    return READ_ONCE(fi->usb_seq_hit_state);
}
// A snapshot: the count may have moved on by the time the caller uses it.
u32 qftl_get_dirty_count(ftl_instance *fi)
{
    return READ_ONCE(fi->cache_dirty);
}

// ---- geometry and counts
u32 qftl_get_pools(ftl_instance *fi) { return fi->pool_count; }
u32 qftl_btu_num_bad_pools(ftl_instance *fi) { return fi->bad_pools; }

// Sets the limit to one `n`-th of the pools, rounded down: 48 pools and 5 give 9. An `n` above the
// pool count gives 0, which qftl_btu_dus_busy_for asserts against.
u32 qftl_set_max_wr_pools(ftl_instance *fi, u32 n)
{
    FMM_ASSERT(n);
    fi->max_write_pools = fi->pool_count / n;
    return fi->max_write_pools;
}

// The larger of the erase credits and one per 32 pools, and at least 1: 96 pools with 2 credits
// give 3.
u32 qftl_btu_num_erase_dus(ftl_instance *fi)
{
    const u32 by_pools = max_t(u32, 1, fi->pool_count / 32);
    return max_t(u32, fi->erase_credits, by_pools);
}

// Expects the reserved blocks not to exceed the write block, since the subtraction is unsigned.
u32 qftl_btu_min_fb_per_reg_dpdu(ftl_instance *fi)
{
    return (fi->blks_per_wb - fi->reserved_blks_per_wb) * fi->planes;
}

u32 qftl_btu_diff_wrthr_dw_dp_fbs(ftl_instance *fi)
{
    const u32 hdr = fi->wb_hdr_blks + fi->raid;
    // Reserved blocks beyond the header and the parity share, over all planes: 4 reserved, 1
    // header block, `raid` of 1 and 2 planes give 4. The comparison keeps the unsigned difference
    // from wrapping.
    return fi->reserved_blks_per_wb > hdr ? (fi->reserved_blks_per_wb - hdr) * fi->planes : 0;
}

u64 qftl_btu_ns_get_obj_sz(ftl_instance *fi) { return 1ull << fi->blk_shift; }
// The same 128 is added to the sector size in the two functions below; all three have to change
// together.
u32 qftl_btu_usb_metadata_size(ftl_instance *) { return 128; }

u32 qftl_btu_usbs_per_wb(ftl_instance *fi)
{
    // For example, 65536 bytes less a header of 4096 leave 61440, which hold 96 units of 512 + 128
    // bytes.
    return usb_round(fi, (u64)(fi->wb_size - fi->wb_hdr_size) / (fi->sec_size + 128));
}

// Like qftl_btu_usbs_per_wb, but without the slices set in `slice_mask`. An empty mask gives
// exactly that function's result.
u32 qftl_btu_usbs_per_plane(ftl_instance *fi, u32 slice_mask)
{
    if (!slice_mask) return qftl_btu_usbs_per_wb(fi);
    const s64 e = __builtin_popcount(slice_mask);
    // Taking off the whole header and then whole slices would count the skipped slices' header
    // part twice, so it is added back. With a write block of 65536, a header of 4096, one skipped
    // slice of 8192 and 512 header bytes in it, 53760 bytes remain, or 84 units before rounding.
    // Signed arithmetic lets a mask that skips too much come out negative and yield 0.
    const s64 bytes = (s64)fi->slice_rb_size * fi->wb_hdr_rbs * e + fi->wb_size - fi->wb_hdr_size -
                      e * fi->slice_wb_size;
    return bytes > 0 ? usb_round(fi, (u64)bytes / (fi->sec_size + 128)) : 0;
}

void *qftl_get_raid_stacks(ftl_instance *fi) { return fi->raid_stacks; }

// ---- segments and pools
u32 qftl_btu_pbn_to_pool(ftl_instance *fi, u32 pbn) { return seg_of(fi, pbn)->pool; }
u32 qftl_btu_get_ec(ftl_instance *fi, u32 pbn) { return seg_of(fi, pbn)->hdr.erase_count; }

int qftl_btu_offset_is_usb(ftl_instance *fi, u64 offset)
{
    // The division below turns a byte offset into a block number and needs a non-zero block size.
    FMM_ASSERT(fi->blk_size);
    return (seg_of(fi, (u32)(offset / fi->blk_size))->hdr.type & SEG_TYPE_USB_BIT) != 0;
}

// The sector-granular write path owns the segment while it sets this.
void qftl_btu_set_usb_header(ftl_instance *fi, u32 pbn)
{
    segd_flags_set(seg_of(fi, pbn), SEGD_F_USB_HDR);
}
int qftl_btu_check_for_usb_header(ftl_instance *fi, u32 pbn)
{
    return (segd_flags(seg_of(fi, pbn)) & SEGD_F_USB_HDR) != 0;
}

// Reads the flag under the segment's lock, but the answer is only as fresh as the moment the lock
// is dropped.
int qftl_btu_pbn_needs_rebuild(ftl_instance *fi, u32 pbn)
{
    segment_descriptor *sd = seg_of(fi, pbn);
    spin_lock(&sd->lock);
    const int r = (segd_flags(sd) & SEGD_F_NEEDS_REBUILD) != 0;
    spin_unlock(&sd->lock);
    return r;
}

int qftl_btu_is_pool_meta(ftl_instance *fi, u32 pool)
{
    // A member pool gives -1, not 1, so callers should test for non-zero.
    return pool_bit(fi, PB_META, pool) ? -1 : 0;
}

// Superblock, segment-header and metadata pools always count as in use. The reverse-map and WRWL
// sets count only while the instance has the matching reservation turned on.
int qftl_is_pool_inuse(ftl_instance *fi, u32 pool)
{
    if (pool_bit(fi, PB_SB, pool) || pool_bit(fi, PB_SEGH, pool) || pool_bit(fi, PB_META, pool))
        return 1;
    if (fi->rsv_rmapl0 && pool_bit(fi, PB_RMAPL0, pool)) return 1;
    if (fi->rsv_rmapl1 && pool_bit(fi, PB_RMAPL1, pool)) return 1;
    if (fi->rsv_wrwl) return pool_bit(fi, PB_WRWL, pool) ? 1 : 0;
    return 0;
}

// Tells whether `inuse` units plus a margin of 6 exhaust the pools. With cap_sdw, 48 pools are
// busy from 42 on. Otherwise the sum is scaled to the write-pool limit and rounded down: with a
// limit of 12, 45 in use gives 12 and is not busy, while 46 gives 13 and is. The product is formed
// in 64 bits so that it cannot overflow.
int qftl_btu_dus_busy_for(ftl_instance *fi, u32 inuse)
{
    const u32 mw = fi->max_write_pools;
    FMM_ASSERT(mw && fi->pool_count);
    if (fi->cap_sdw) return inuse + 6 >= fi->pool_count;
    return mw < (u32)(((u64)(inuse + 6) * mw) / fi->pool_count);
}

// ---- computed facts
u64 btu_extract_usb_sector(ftl_instance *fi, u32 high, u32 low)
{
    // Up to version 137 the high word is ignored whatever it holds: high 1 and low 5 read as 5
    // there, and as 0x100000005 from 138 on.
    return btu_super_get_cur_version(fi) > 137 ? ((u64)high << 32) | low : low;
}

// Adds to the mask the slice half a ring away from its lowest set bit. With 4096 and 512 there are
// 8 slices, so 0x02 becomes 0x22, and 0x40 wraps round to 0x44. Only the lowest bit gets a
// partner.
u32 qftl_btu_usb_raid1_slice_mask(u32 a, u32 b, u32 mask)
{
    const u32 n = b ? a / b : 0;
    // Guards both the modulo by zero and __builtin_ctz, which is undefined for 0.
    if (!n || !mask) return mask;
    return mask | 1u << (((u32)__builtin_ctz(mask) + n / 2) % n);
}

// Returns the slices that the write block at this byte offset must leave out, 0 when its erase
// block has no bad column. The record is believed only if its stored count equals the number of
// bits in its mask: 0x05 must come with 2.
u32 qftl_btu_usb_get_skip_slice_mask(ftl_instance *fi, u64 offset)
{
    const u32 pbn = (u32)(offset >> fi->blk_shift);
    const u32 eb = (u8)((pbn / fi->blks_per_eb) % fi->ebs_per_seg);
    segment_descriptor *sd = seg_of(fi, pbn);
    FMM_ASSERT(eb < SEG_MAX_EBS);
    spin_lock(&sd->lock);
    const u32 w = sd->hdr.eb_cols[eb];
    // Released before the check, because the scan below takes each segment's lock in turn, this
    // one's included.
    spin_unlock(&sd->lock);
    const u32 mask = w & SEG_EB_COLS_MASK, count = w >> SEG_EB_COLS_COUNT_SHIFT;
    if (count == (u32)__builtin_popcount(mask))
        return mask ? qftl_btu_usb_raid1_slice_mask(fi->rb_size, fi->sec_size, mask) : 0;

    // The record came from flash or from a fault: bad data, not a reason to
    // stop the host. Report every such record, stop writing, and let this
    // write block take nothing.
    log_mismatch(fi, sd, eb, count, mask);
    for (u32 i = 0; i < fi->total_segs; i++) {
        segment_descriptor *s = &fi->segs[i];
        spin_lock(&s->lock);
        for (u32 e = 0; e < fi->ebs_per_seg && e < SEG_MAX_EBS; e++) {
            const u32 x = s->hdr.eb_cols[e];
            if ((x >> SEG_EB_COLS_COUNT_SHIFT) != (u32)__builtin_popcount(x & SEG_EB_COLS_MASK)) {
                log_mismatch(fi, s, e, x >> SEG_EB_COLS_COUNT_SHIFT, x & SEG_EB_COLS_MASK);
                // One report per segment is enough; the scan goes on with the next one.
                break;
            }
        }
        spin_unlock(&s->lock);
    }
    btu_set_readonly(fi, "inconsistent bad-column record");
    // Marks all slices as skipped, 0xFF for 8 slices. A shift by 32 would be undefined for a
    // 32-bit value, so that case is given directly.
    return fi->slices >= 32 ? ~0u : (1u << fi->slices) - 1;
}

u32 qftl_btu_pbn_rebuild_slice(ftl_instance *fi, u32 pbn)
{
    // The answer depends on the pool alone, so blocks of the same pool share it.
    return btu_rebuild_get_failing_slice(fi, seg_of(fi, pbn)->pool);
}

// Recognises two reserved keys of namespace 0 at the very top of the 64-bit range. For others it
// logs, returns -1 and leaves `type` unwritten.
int qftl_btu_lbn_raid_type(ftl_instance *fi, u32 ns, u64 lbn, u32 *type)
{
    if (ns == 0 && lbn == (u64)-4) {
        *type = 1;
        return 0;
    }
    if (ns == 0 && lbn == (u64)-5) {
        *type = 2;
        return 0;
    }
    FMM_ERR(fi->dbg, "inval lbn for raid type %x:%llx\n", ns, (unsigned long long)lbn);
    return -1;
}

namespace
{
// The last block of a write block that carries data.
u32 last_data_blk(const ftl_instance *fi, u32 pbn)
{
    // Goes to the start of the write block, then to its end and back over the header. With 64
    // blocks per write block and 2 header blocks, block 130 lies in 128 to 191 and the result is
    // 189.
    return pbn - pbn % fi->blks_per_wb + fi->blks_per_wb - fi->wb_hdr_blks - 1;
}
} // namespace

// The write block's last data block says, through the reverse map, which
// special key (and so which parity) the write block carries.
int qftl_btu_wb_raid_type(ftl_instance *fi, u32 pbn, u32 *type)
{
    const u32 first = pbn - pbn % fi->blks_per_wb;
    const u32 last = last_data_blk(fi, pbn);
    u64 lbn = 0;
    u32 ns = 0;
    const int rc = btu_rmap_read(fi, last, 1, &ns, &lbn, nullptr, nullptr);
    // A reverse map that cannot be read turns the instance read-only, whereas a key that names no
    // parity is only logged and returned as an error.
    if (rc) {
        char why[48];
        snprintf(why, sizeof(why), "RMAP read failed with ret = %d", rc);
        btu_set_readonly(fi, why);
        FMM_LOG(fi->dbg, 3, 'E', 0x4, "Error reading reverse map pbn %u ret %d\n", first, rc);
        return rc;
    }
    const int r = qftl_btu_lbn_raid_type(fi, ns, lbn, type);
    if (r) FMM_ERR(fi->dbg, "invalid raid pbn %u ns %u lbn %llu\n", pbn, ns, (unsigned long long)lbn);
    return r;
}

namespace
{
void async_rmap_done(ftl_instance *fi, int status, void *arg)
{
    // Unwraps the caller's request, which was passed as the argument, and forwards the status to
    // the caller's own callback.
    auto *rq = static_cast<rmap_async_req *>(arg);
    rq->done(fi, status, rq->arg);
}
} // namespace

// The caller fills in the block, `done` and `arg`. The block is replaced by the last data block of
// its write block, and namespace, key and attribute are written into the request, so it has to
// stay alive until the callback has run.
int qftl_btu_async_rmap_read(ftl_instance *fi, rmap_async_req *rq)
{
    rq->pbn = last_data_blk(fi, rq->pbn);
    rq->rq = rmap_read_request{async_rmap_done, rq, nullptr, nullptr, nullptr};
    return btu_rmap_read(fi, rq->pbn, 1, &rq->ns, &rq->lbn, &rq->attr, &rq->rq);
}

u32 qftl_usb_metadata_offset(ftl_instance *fi, u32 index)
{
    // The index comes from the caller and is not clamped, so it must be below the table's entry
    // count.
    FMM_ASSERT(fi->usb_meta_offset_table && index < usb_meta_table_entries(fi));
    return fi->usb_meta_offset_table[index];
}

// The bad-block unit's answer comes from its table in NOR: a failure or a
// block it does not hold bad is reported and reads as no bad column.
u16 qftl_get_bad_metaslice_mask(ftl_instance *fi, u32 pbn)
{
    // The query is made for the start of the erase block: with 512 blocks in each, block 1000 asks
    // about erase block 1. The 64-bit cast comes before the multiplication, as the byte offset can
    // exceed 32 bits.
    const u64 off = (u64)(pbn / fi->blks_per_eb) * fi->eb_size;
    u8 cols = 0;
    const int rc = fi->flash->is_bad(fi->flash->ctx, off, &cols);
    if (rc <= 0) {
        FMM_ERR(fi->dbg, "Failure in getting bad meta slice for offset %llu, len %llu rc %d.\n",
                (unsigned long long)off, (unsigned long long)fi->eb_size, rc);
        return 0;
    }
    return cols;
}

// An erase block without a layout (a bad-column record that does not add
// up, or too many bad columns) is never written: none of its blocks holds
// data.
u32 qftl_get_unusable_fb_in_wb(ftl_instance *fi, u32 pbn)
{
    wbl_eb_view v;
    wb_layout_object *l = wbl_object_get(fi, pbn, 1, &v);
    if (!l) return fi->blks_per_wb;
    // With 64 blocks per write block and a layout that holds data in 60, 4 are unusable. The
    // comparison avoids an unsigned wrap.
    return fi->blks_per_wb > l->data_blks_per_wb ? fi->blks_per_wb - l->data_blks_per_wb : 0;
}

// Records are little-endian on flash and in memory.
void usb_meta_byteorder(void *, int, u32 len) { FMM_ASSERT(len >= 64); }
void usb_qcmeta_byteorder(void *, int, u32 len) { FMM_ASSERT(len >= 64); }

// ---- namespace forwards
int qftl_btu_ns_quorl_enabled(ftl_instance *fi, u32 ns) { return btu_ns_quorl_enabled(fi, ns); }
// Holes are skipped exactly for the namespaces that answer yes to the quorl test above.
int qftl_drolm_skip_holes(ftl_instance *fi, u32 ns) { return btu_ns_quorl_enabled(fi, ns); }
// Reads the same attribute, selected by 1, that qftl_btu_ns_check_dirty_capacity compares with its
// limit.
u32 qftl_btu_ns_get_dirty_count(ftl_instance *fi, u32 ns) { return btu_ns_attr_fb_get(fi, ns, 1); }
u32 qftl_btu_ns_get_valid_fb_count(ftl_instance *fi, u32 ns)
{
    return btu_ns_valid_fb_count(fi, ns);
}
u32 qftl_btu_ns_get_kr_num(ftl_instance *fi, u32 ns) { return btu_ns_get_kr_num(fi, ns); }
u64 qftl_btu_ns_get_size(ftl_instance *fi, u32 ns) { return btu_ns_get_size(fi, ns); }
u64 qftl_btu_ns_get_dirty_capacity(ftl_instance *fi, u32 ns)
{
    return btu_ns_get_dirty_capacity(fi, ns);
}
u64 qftl_btu_ns_get_total_capacity(ftl_instance *fi, u32 ns)
{
    return btu_ns_get_total_capacity(fi, ns);
}
int qftl_btu_ns_delete(ftl_instance *fi, u32 ns, int now) { return btu_ns_delete(fi, ns, now); }
int qftl_btu_ns_drop(ftl_instance *fi, u32 ns, ftlkr *ranges_out)
{
    return btu_ns_drop(fi, ns, ranges_out);
}
int qftl_btu_ns_setup(ftl_instance *fi, const ns_setup_params *p, int create)
{
    return btu_ns_setup(fi, p, create);
}
int qftl_btu_ns_modify(ftl_instance *fi, const ns_setup_params *p) { return btu_ns_modify(fi, p); }
int qftl_btu_ns_finalize_namespaces(ftl_instance *fi) { return btu_ns_finalize_namespaces(fi); }
int qftl_btu_ns_is_dirty_cache(ftl_instance *fi, u32 ns) { return btu_ns_is_dirty_cache(fi, ns); }
void qftl_btu_ns_def_attr(ftl_instance *fi, u32 ns, u32 dirty_attr, u32 clean_attr)
{
    btu_ns_def_attr(fi, ns, dirty_attr, clean_attr);
}
void qftl_btu_ns_sdl(ftl_instance *fi, u32 ns, int on) { btu_ns_sdl(fi, ns, on); }
void qftl_btu_ns_owner_tazo(ftl_instance *fi, u32 ns) { btu_ns_owner_tazo(fi, ns); }
void qftl_btu_ns_owner_plenx(ftl_instance *fi, u32 ns) { btu_ns_owner_plenx(fi, ns); }
void qftl_btu_ns_owner_quorl(ftl_instance *fi, u32 ns) { btu_ns_owner_quorl(fi, ns); }
int qftl_btu_ns_register_qns_delete_callback(qns_delete_cb cb)
{
    return btu_ns_register_qns_delete_callback(cb);
}
void qftl_btu_ns_unregister_qns_delete_callback() { btu_ns_unregister_qns_delete_callback(); }

// ---- HA-marker forwards
int qftl_btu_get_marker_size(ftl_instance *fi, u32 *size)
{
    return btu_get_marker_size(fi, size);
}
int qftl_btu_get_init_marker(ftl_instance *fi, void *marker)
{
    return btu_get_init_marker(fi, marker);
}
int qftl_btu_get_base_marker(ftl_instance *fi, void *marker)
{
    return btu_get_base_marker(fi, marker);
}
int qftl_btu_normalize_user_data_marker(ftl_instance *fi, void *marker, u32 pbn)
{
    return btu_normalize_user_data_marker(fi, marker, pbn);
}
int qftl_btu_finalize_marker(ftl_instance *fi, void *marker)
{
    return btu_finalize_marker(fi, marker);
}
int qftl_btu_get_lbn_count_between_markers(ftl_instance *fi, u32 ns, const void *from,
                                           const void *to, u64 *count, int *complete)
{
    return btu_get_lbn_count_between_markers(fi, ns, from, to, count, complete);
}
int qftl_btu_get_lbns_between_markers(ftl_instance *fi, u32 ns, void *from, const void *to,
                                      u64 *lbns, u32 capacity, s64 *count, int stop)
{
    return btu_get_lbns_between_markers(fi, ns, from, to, lbns, capacity, count, stop);
}

// Tells whether the namespace's dirty blocks fit into `size` bytes, rounded up to whole blocks:
// 10000 bytes with 4096-byte blocks allow 3. A size of 0 fits only when nothing is dirty.
int qftl_btu_ns_check_dirty_capacity(ftl_instance *fi, u32 ns, u64 size)
{
    FMM_ASSERT(fi->blk_size);
    const u64 blocks = (size + fi->blk_size - 1) / fi->blk_size;
    return btu_ns_attr_fb_get(fi, ns, 1) <= blocks;
}

// Reads the key from the first 8 bytes of `rec`. A namespace without a key-range handle or a null
// record gives -EINVAL.
int qftl_btu_key_range_put(ftl_instance *fi, u32 ns, void *rec, u32 flags)
{
    void *kr = btu_get_kr_handle_from_nsid(fi, ns);
    if (!kr || !rec) return -EINVAL;
    u64 key; // the record need not be aligned
    memcpy(&key, rec, sizeof(key));
    return key_range_put(kr, &key, flags);
}

int qftl_btu_key_range_get(ftl_instance *fi, u32 ns, void *rec, u32 flags)
{
    void *kr = btu_get_kr_handle_from_nsid(fi, ns);
    if (!kr || !rec) return -EINVAL;
    kr_get_result r{};
    const int rc = key_range_get(kr, &r, flags);
    // Copied only on success, so a failed call leaves the caller's record as it was. The buffer
    // must hold a whole kr_get_result, not just the 8 bytes that the put side reads.
    if (!rc) memcpy(rec, &r, sizeof(r));
    return rc;
}

} // namespace ncxv3
