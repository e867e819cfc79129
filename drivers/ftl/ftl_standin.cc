// Stand-ins of the FTL modules that are not here yet; see ftl_standin.h.
// Each keeps its contract as far as the basic bring-up relies on it: a
// state block per module built and freed in pairs, a fault point per
// module.
#include <cstring>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"

namespace ncxv3
{

// Gives the FTL enough of its modules to be brought up and torn down. Nearly every init and deinit
// goes through one pair of helpers that park a zeroed allocation in the instance's slot for that
// module and later free it. Asserts on the slot enforce strict pairing, so a second init or a
// deinit without an init trips them. The rebuild init also derives each pool's failing slice from
// its mask of columns to reconstruct.
const u8 ftl_eb_page_info[FTL_PAGE_INFO_ROWS][64] = {};

namespace
{
struct mod_state {
    u32 kind;
    u32 pad[15];
};

// Both failures, -EIO from the fault point and -ENOMEM, leave the slot null, so the caller must
// not run the matching deinit after one.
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

// Clearing the slot lets the module be brought up again later.
void mod_down(ftl_instance *fi, ftl_mod m)
{
    FMM_ASSERT(fi->mod[m]);
    kfree(fi->mod[m]);
    fi->mod[m] = nullptr;
}
} // namespace

// Null stands for an injected fault as well as for lack of memory. The caller owns the block and
// returns it through raid_5_fini, which accepts null.
void *raid_5_init()
{
    if (plat::fault_hit("ftl_raid5")) return nullptr;
    return kzalloc(64, GFP_KERNEL);
}

void raid_5_fini(void *stacks) { kfree(stacks); }

// The result is the number of pools with columns to reconstruct, not a plain yes or no.
int btu_rebuild_needed(ftl_instance *fi, zone_desc *)
{
    int n = 0;
    for (u32 p = 0; p < fi->pool_count; p++)
        n += fi->du[p].recon_cols != 0;
    return n;
}

// Negative means failure; zero or more is the count of pools to rebuild. A positive result is
// therefore a success that still needs btu_rebuild_deinit.
int btu_rebuild_init(ftl_instance *fi, zone_desc *zone)
{
    int rc = mod_up(fi, FTL_MOD_REBUILD, "ftl_rebuild");
    if (rc) return rc;
    fi->rebuild_multi = 0;
    for (u32 p = 0; p < fi->pool_count; p++) {
        const u32 m = fi->du[p].recon_cols;
        // A mask of 0x0A gives slice 1, its lowest set bit, and its two bits set rebuild_multi.
        // The zero case is split off because __builtin_ctz is undefined for 0; 255 then means no
        // slice.
        fi->failing_slice[p] = m ? (u8)__builtin_ctz(m) : 255;
        if (__builtin_popcount(m) >= 2) fi->rebuild_multi = 1;
    }
    return btu_rebuild_needed(fi, zone);
}

void btu_rebuild_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_REBUILD); }

int btu_aseg_init1(ftl_instance *fi) { return mod_up(fi, FTL_MOD_ASEG, "ftl_aseg"); }
void btu_aseg_deinit1(ftl_instance *fi) { mod_down(fi, FTL_MOD_ASEG); }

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
// sparse takes precedence: with both arguments set the size is 16, not 8.
u32 qtf_l0_entry_size(u32 sparse, u32 dattr) { return sparse ? 16 : dattr ? 8 : 4; }

// The owners' fillers: zeros until they land (a zero record is no data).
void wl_ctx_fill_template_usb(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }
void wl_ctx_fill_template_mtlog(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }
void wl_ctx_fill_template_rmap_l0(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }
void wl_ctx_fill_template_rmap_l1(ftl_instance *, void *buf, u32 len) { memset(buf, 0, len); }

} // namespace ncxv3
