// Stand-ins of the FTL modules that are not here yet; see ftl_standin.h.
// Each keeps its contract as far as the basic bring-up relies on it: a
// state block per module built and freed in pairs, a fault point per
// module, and the geometry the superblock load derives.
#include <cstring>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"

namespace ncxv3
{

ftl_standin_format ftl_standin_fmt;
const u8 ftl_eb_page_info[FTL_PAGE_INFO_ROWS][64] = {};

namespace
{
struct mod_state {
    u32 kind;
    u32 pad[15];
};

int mod_up(ftl_instance *fi, ftl_mod m, const char *point)
{
    FMM_ASSERT(!fi->mod[m]);
    if (plat::fault_hit(point)) return -EIO;
    auto *s = static_cast<mod_state *>(kzalloc(sizeof(mod_state), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->kind = m;
    fi->mod[m] = s;
    return 0;
}

void mod_down(ftl_instance *fi, ftl_mod m)
{
    FMM_ASSERT(fi->mod[m]);
    kfree(fi->mod[m]);
    fi->mod[m] = nullptr;
}

u32 log2u(u64 v) { return v ? (u32)__builtin_ctzll(v) : 0; }
} // namespace

void *raid_5_init()
{
    if (plat::fault_hit("ftl_raid5")) return nullptr;
    return kzalloc(64, GFP_KERNEL);
}

void raid_5_fini(void *stacks) { kfree(stacks); }

int btu_rebuild_needed(ftl_instance *fi, zone_desc *)
{
    int n = 0;
    for (u32 p = 0; p < fi->pool_count; p++)
        n += fi->du[p].recon_cols != 0;
    return n;
}

int btu_rebuild_init(ftl_instance *fi, zone_desc *zone)
{
    int rc = mod_up(fi, FTL_MOD_REBUILD, "ftl_rebuild");
    if (rc) return rc;
    fi->rebuild_multi = 0;
    for (u32 p = 0; p < fi->pool_count; p++) {
        const u32 m = fi->du[p].recon_cols;
        fi->failing_slice[p] = m ? (u8)__builtin_ctz(m) : 255;
        if (__builtin_popcount(m) >= 2) fi->rebuild_multi = 1;
    }
    return btu_rebuild_needed(fi, zone);
}

void btu_rebuild_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_REBUILD); }

// The load of a formatted zone: the format's choices and the geometry the
// superblock derives from them, then the layouts.
int standin_super_init(ftl_instance *fi)
{
    const ftl_standin_format &f = ftl_standin_fmt;
    if (f.verdict) return f.verdict;
    int rc = mod_up(fi, FTL_MOD_SUPER, "ftl_super");
    if (rc) return rc;
    fi->feature_flags = f.feature_flags;
    fi->raid = f.raid;
    fi->seed = f.seed;
    fi->layout_type = f.layout_type;
    fi->blk_size = f.blk_size;
    fi->sec_size = f.sec_size;
    fi->blk_shift = log2u(f.blk_size);
    fi->ebs_per_seg = f.ebs_per_seg;
    fi->seg_size = fi->eb_size * f.ebs_per_seg;
    fi->blks_per_wb = fi->wb_size / f.blk_size;
    fi->wb_hdr_blks = (fi->wb_hdr_size + f.blk_size - 1) / f.blk_size;
    fi->data_blks_per_wb = fi->blks_per_wb - fi->wb_hdr_blks;
    fi->reserved_blks_per_wb = fi->wb_hdr_blks;
    fi->blks_per_eb = fi->eb_size / f.blk_size;
    fi->wbs_per_seg = fi->wbs_per_eb * f.ebs_per_seg;
    fi->blks_per_seg = fi->blks_per_wb * fi->wbs_per_seg;
    fi->seg_shift = log2u(fi->blks_per_seg);
    fi->total_segs = fi->seg_size ? (u32)(fi->device_size / fi->seg_size) : 0;
    fi->logical_segs = fi->total_segs * 3 / 4;
    fi->data_segs = fi->logical_segs;
    fi->lsize = (u64)fi->logical_segs * fi->seg_size;
    fi->app_blk_size = f.blk_size;
    fi->segh_start[0] = fi->sb_last + fi->eb_size;
    fi->segh_end[0] = fi->segh_start[0] + fi->seg_size - fi->wb_size;
    fi->segh_start[1] = fi->segh_end[0] + fi->wb_size;
    fi->segh_end[1] = fi->segh_start[1] + fi->seg_size - fi->wb_size;
    rc = wb_layout_init(fi);
    if (rc) mod_down(fi, FTL_MOD_SUPER);
    return rc;
}

void standin_super_deinit(ftl_instance *fi)
{
    wb_layout_deinit(fi);
    mod_down(fi, FTL_MOD_SUPER);
}

int btu_aseg_init1(ftl_instance *fi) { return mod_up(fi, FTL_MOD_ASEG, "ftl_aseg"); }
void btu_aseg_deinit1(ftl_instance *fi) { mod_down(fi, FTL_MOD_ASEG); }

// The descriptor array of the zone, every segment free, and the registers
// over it; the scan of the area is the segment-header code's.
int standin_seg_init(ftl_instance *fi)
{
    int rc = mod_up(fi, FTL_MOD_SEG, "ftl_seg");
    if (rc) return rc;
    fi->segs = static_cast<segment_descriptor *>(
        kzalloc(sizeof(segment_descriptor) * (fi->total_segs ? fi->total_segs : 1), GFP_KERNEL));
    if (!fi->segs) {
        mod_down(fi, FTL_MOD_SEG);
        return -ENOMEM;
    }
    const u32 per_pool = fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
    for (u32 s = 0; s < fi->total_segs; s++) {
        segment_descriptor &d = fi->segs[s];
        spin_lock_init(&d.lock);
        d.hdr.seg_no = s;
        d.hdr.first_wb = s * fi->wbs_per_seg;
        d.hdr.type = SEG_TYPE_FREE;
        d.hdr.generation = fi->seed;
        d.invalid_count = fi->blks_per_seg;
        d.pool = per_pool ? s / per_pool : 0;
        segh_seal(&d.hdr);
    }
    segh_end_marker_init(fi);
    rc = btu_segh_register(fi);
    if (rc) {
        kfree(fi->segs);
        fi->segs = nullptr;
        mod_down(fi, FTL_MOD_SEG);
    }
    return rc;
}

void standin_seg_deinit(ftl_instance *fi, int)
{
    btu_segh_unregister(fi);
    kfree(fi->segs);
    fi->segs = nullptr;
    mod_down(fi, FTL_MOD_SEG);
}

int btu_alt_seg_init1(ftl_instance *fi) { return mod_up(fi, FTL_MOD_ALT, "ftl_alt"); }
void btu_alt_seg_deinit1(ftl_instance *fi) { mod_down(fi, FTL_MOD_ALT); }
int btu_trans_init(ftl_instance *fi, ndm_zone_params *)
{
    return mod_up(fi, FTL_MOD_TRANS, "ftl_trans");
}
void btu_trans_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_TRANS); }
int btu_rmap_init(ftl_instance *fi) { return mod_up(fi, FTL_MOD_RMAP, "ftl_rmap"); }
void btu_rmap_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_RMAP); }
int btu_mtlog_init_ds(ftl_instance *fi, u32) { return mod_up(fi, FTL_MOD_MTLOG, "ftl_mtlog"); }
void btu_mtlog_deinit_ds(ftl_instance *fi, int) { mod_down(fi, FTL_MOD_MTLOG); }
int btu_ns_init(ftl_instance *fi) { return mod_up(fi, FTL_MOD_NS, "ftl_ns"); }
void btu_ns_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_NS); }
int badblock_handler_init_ds(ftl_instance *fi) { return mod_up(fi, FTL_MOD_BBH, "ftl_bbh"); }
void badblock_handler_deinit_ds(ftl_instance *fi) { mod_down(fi, FTL_MOD_BBH); }
void btu_rdwl_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_RDWL); }
void check_gc_triggers(ftl_instance *) {}
u32 qtf_l0_entry_size(u32 sparse, u32 dattr) { return sparse ? 16 : dattr ? 8 : 4; }

// The owners' fillers: zeros until they land (a zero record is no data).
void wl_ctx_fill_template_usb(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }
void wl_ctx_fill_template_mtlog(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }
void wl_ctx_fill_template_rmap_l0(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }
void wl_ctx_fill_template_rmap_l1(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }

} // namespace ncxv3
