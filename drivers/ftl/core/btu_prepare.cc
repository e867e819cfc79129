// The format of a zone: a temporary instance filled from the zone and the
// prepare request, the superblock region and its location in the format
// record, the segment-header area, then a fresh superblock and fresh
// headers. The request is checked whole before anything is written.
#include <cstring>

#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "qftl_btu.h"
#include "sch_qformat.h"

namespace ncxv3
{

int gc_map_enable = 1;
int seg_seq_enable = 1;
int format_sparse = 0;
const sb_flash_ops *ftl_flash_override = nullptr;

int ftl_flash_open(ftl_instance *fi)
{
    if (ftl_flash_override) {
        fi->flash = ftl_flash_override;
        fi->flash_priv = nullptr;
        return 0;
    }
    return ftl_flash_attach(fi);
}

void ftl_flash_close(ftl_instance *fi)
{
    if (fi->flash && !fi->flash_priv) {
        fi->flash = nullptr; // a test's table: nothing of ours behind it
        return;
    }
    ftl_flash_detach(fi);
}

namespace
{
bool pow2(u64 v)
{
    return v && !(v & (v - 1));
}

// Largest geometry the on-flash records describe: a segment's erase-block
// words, the pool bitmaps, the column masks.
constexpr u32 max_ebs_per_seg = 8;
constexpr u32 max_pools = 128;
constexpr u32 max_cols = 8;

u32 default_spare_pct(ftl_instance *fi)
{
    switch (fi->flash_type) {
    case 1:
    case 2:
        return 27;
    case 3:
    case 4:
    case 5:
        return 23;
    default:
        FMM_ERR(fi->dbg, "Got bad Flash Type %d\n", (int)fi->flash_type);
        return 27;
    }
}

// The geometry a load of the record would derive, and the reverse-map room.
void derive(ftl_instance *fi)
{
    fi->total_segs = (u32)(fi->device_size / fi->seg_size);
    fi->app_blk_size = fi->blk_size;
    btu_super_derive(fi, nullptr);
    const u32 l0 = qtf_l0_entry_size((u32)(fi->feature_flags & FTL_FEAT_SPARSE),
                                     (u32)(fi->feature_flags & 0xC0));
    fi->rmap_bytes_per_seg = fi->blks_per_seg * l0;
    fi->rmap_usable_bytes_per_seg = fi->rmap_bytes_per_seg - fi->wbs_per_seg * fi->wb_hdr_blks * l0;
}

// Every check of the request and of the geometry it gives: 0 or -EINVAL
// with the reason logged. Nothing has been written when this runs.
int check_request(ftl_instance *fi, const ndm_zone_params *zp, const ftl_prepare_req *req)
{
    const char *why = nullptr;
    const u32 bs = (u32)req->blk_size, ss = (u32)req->sec_size;
    const u64 wb_data = (u64)fi->wb_size - fi->wb_hdr_size - (u64)fi->rb_size * (req->raid ? 1 : 0);
    if (req->raid && !(zp->caps & 0x4)) {
        FMM_ERR(fi->dbg, "Error: Raid specified (%d), but device capabiltiy not present (%llx)\n",
                (int)req->raid, (unsigned long long)(zp->caps & 0x4));
        why = "no RAID capability";
    } else if (req->raid > 1) {
        why = "RAID mode";
    } else if (!pow2(ss) || ss < 512) {
        why = "sector size";
    } else if (!pow2(bs) || bs % ss || (u64)bs > wb_data || (u64)fi->wb_hdr_size >= fi->wb_size ||
               bs != WBL_CELLS_PER_ROW * 512u) {
        // A layout row places one block of 512-byte cells: no other size.
        why = "block size";
    } else if (req->gc_spare_pct > 100) {
        why = "spare percentage";
    } else if (req->reserved > 3) {
        why = "reserved field";
    }
    if (!why) {
        const u32 l0 = qtf_l0_entry_size((u32)(fi->feature_flags & FTL_FEAT_SPARSE),
                                         (u32)(fi->feature_flags & 0xC0));
        u64 n = (u64)bs * (fi->rb_size / l0);
        if (n < 2ull * fi->eb_size) n = 2ull * fi->eb_size;
        n -= n % fi->eb_size;
        if (n / fi->eb_size > max_ebs_per_seg || n > 0xFFFFFFFFull) {
            why = "erase blocks per segment";
        } else {
            fi->seg_size = (u32)n;
            ftl_superblock g{};
            g.seg_size = fi->seg_size;
            g.blk_size = bs;
            g.sec_size = ss;
            if (!btu_super_geometry_ok(fi, &g)) {
                why = "segment geometry";
            } else if (fi->pool_size % fi->seg_size) {
                FMM_ERR(fi->dbg, "Pool size(%llu) is not an integral multiple of segment size(%u)\n",
                        (unsigned long long)fi->pool_size, fi->seg_size);
                why = "pool size";
            } else if (fi->pool_count > max_pools) {
                why = "pool count";
            } else if (fi->slices > max_cols) {
                why = "column count";
            }
        }
    }
    if (!why) {
        fi->blk_size = bs;
        fi->sec_size = ss;
        derive(fi);
        gp_precomputes gp;
        if (qftl_get_gp_precomputes(fi, &gp)) why = "write block geometry";
    }
    if (!why) return 0;
    FMM_ERR(fi->dbg, "FTL prepare: %s\n", why);
    FMM_ERR(fi->dbg, "FTL prepare on device %s failed due to incorrect parameter\n", fi->name);
    return -EINVAL;
}

// The temporary instance of a format, filled and its request checked.
int fill_and_check(ftl_instance *fi, fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                   ndm_zone_params *zp, const ftl_prepare_req *req)
{
    int rc = ftl_fill_from_zone(fi, bdev, dbg, zone, zp);
    if (rc) return rc;
    fi->feature_flags = FTL_FEAT_WLC | (gc_map_enable ? FTL_FEAT_GC_MAP : 0) |
                        (seg_seq_enable ? FTL_FEAT_SEG_SEQ : 0) |
                        (format_sparse ? FTL_FEAT_SPARSE : 0);
    fi->raid = req->raid;
    fi->gc_spare_pct = req->gc_spare_pct ? req->gc_spare_pct : default_spare_pct(fi);
    fi->app_rsrvd = req->app_rsrvd;
    fi->api_mode = req->api_mode;
    return check_request(fi, zp, req);
}
} // namespace

int qftl_btu_prepare_check(fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                           ndm_zone_params *zp, const ftl_prepare_req *req)
{
    if (!req) return -EINVAL;
    auto *fi = static_cast<ftl_instance *>(kzalloc(sizeof(ftl_instance), GFP_KERNEL));
    if (!fi) return -ENOMEM;
    int rc = fill_and_check(fi, bdev, dbg, zone, zp, req);
    // The spare's check needs the region and the area placed: the zone's
    // bad-block answers, read only, while the zone still serves. What the
    // check cannot place the format itself reports.
    if (!rc && !wb_layout_init(fi)) {
        if (!ftl_flash_open(fi)) {
            if (!btu_super_init_sb_locations(fi, fi->flash, 0, fi->device_size - 1) &&
                !btu_seg_init_segh_locations(fi, false))
                rc = btu_super_prepare_check(fi);
            ftl_flash_close(fi);
        }
        wb_layout_deinit(fi);
    }
    kfree(fi);
    return rc;
}

int qftl_btu_prepare(fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                     ndm_zone_params *zp, const ftl_prepare_req *req)
{
    if (!req) return -EINVAL;
    auto *fi = static_cast<ftl_instance *>(kzalloc(sizeof(ftl_instance), GFP_KERNEL));
    if (!fi) return -ENOMEM;
    bool layout = false, flash = false;
    int rc = fill_and_check(fi, bdev, dbg, zone, zp, req);
    if (rc) goto out;

    rc = wb_layout_init(fi);
    if (rc) goto out;
    layout = true;

    // A format discards a pending slice reconstruction.
    rc = btu_rebuild_needed(fi, zone);
    if (rc > 0) rc = ndm_notify_reconstruct_done(zone);
    if (rc) goto out;

    rc = ftl_flash_open(fi);
    if (rc) goto out;
    flash = true;
    rc = btu_super_init_sb_locations(fi, fi->flash, 0, fi->device_size - 1);
    if (rc) {
        FMM_ERR(fi->dbg, "FTL prepare failed on device %s due unavailable META area\n", fi->name);
        goto out;
    }
    {
        const sb_location_record loc{fi->sb_first, fi->sb_last};
        rc = ndm_write_meta_area(zone, &loc, 0, (int)sizeof(loc));
        if (rc) goto out;
    }
    rc = btu_seg_init_segh_locations(fi);
    if (rc) {
        FMM_ERR(fi->dbg, "FTL prepare failed on device %s due unavailable META area\n", fi->name);
        goto out;
    }
    rc = btu_super_prepare(fi);
    if (rc) {
        FMM_ERR(fi->dbg, "FTL failed to write SB META on device %s error %d\n", fi->name, rc);
        goto out;
    }
    rc = btu_seg_prepare(fi);
    if (rc) FMM_ERR(fi->dbg, "FTL failed to write SEG META on device %s error %d\n", fi->name, rc);

out:
    if (layout) wb_layout_deinit(fi);
    if (flash) ftl_flash_close(fi);
    kfree(fi);
    return rc;
}

} // namespace ncxv3
