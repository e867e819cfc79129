// The scheduler calls the FTL's bring-up makes that the scheduler does not
// define yet: the zone's geometry record, the EU-context type buffers and
// the capability mask. Weak, so the scheduler's own definitions replace
// these as they land.
#include <cstring>

#include "ndm_api.h"

namespace ncxv3
{

// Supplies weak fallbacks that let bring-up describe a zone and get its context buffers. The
// parameter query flattens the zone and its device into one record. The allocator builds an array
// of page-sized buffers that the zone owns, and the matching free takes it down again; the
// remaining calls just report success.
__attribute__((weak)) int sp_ndm_get_zone_params(zone_desc *z, ndm_zone_params *p)
{
    if (!z || !p) return -EINVAL;
    // Cleared first, so DU entries past num_dus read as zero.
    memset(p, 0, sizeof(*p));
    p->zone = z;
    memcpy(p->name, z->name, sizeof(z->name));
    p->dev_id = z->dev ? z->dev->drive_id : 0;
    p->zone_index = z->zone_index;
    p->caps = z->caps;
    // The cast comes before the multiplication, so the product is formed in 64 bits and large
    // zones do not wrap.
    p->zone_size = (u64)z->du_bytes * z->num_dus;
    p->eb_size = z->du_eb;
    p->wb_size = z->du_wr_page;
    p->ps_size = z->du_rd_page;
    p->cols = z->ncols_rep;
    p->ecc_enable = z->ecc_enable;
    p->param_code = z->dev ? z->dev->params.param_code : 0;
    p->pe_endurance = z->dev ? z->dev->params.pe_endurance : 0;
    p->num_dus = z->num_dus;
    p->page_size = z->rps;
    // The record holds at most NDM_ZP_MAX_DUS entries; num_dus itself is reported unclamped.
    for (u32 d = 0; d < z->num_dus && d < NDM_ZP_MAX_DUS; d++) {
        p->du[d].flags = 1;
        p->du[d].one = 1;
    }
    return 0;
}

__attribute__((weak)) int ndm_get_zone_params(zone_desc *z, ndm_zone_params *p)
{
    return sp_ndm_get_zone_params(z, p);
}

// On success the zone owns the array and out is only a second pointer to it, to be released
// through ndm_free_wl_ctx_types. On failure out is left unwritten.
__attribute__((weak)) int ndm_alloc_wl_ctx_types(zone_desc *z, wl_ctx_type **out, u32 count)
{
    if (!count) return -EINVAL;
    auto *t = static_cast<wl_ctx_type *>(kzalloc(sizeof(wl_ctx_type) * count, GFP_KERNEL));
    if (!t) {
        z->wl_ctx_types = nullptr;
        return -ENOMEM;
    }
    for (u32 i = 0; i < count; i++) {
        t[i].len = z->du_wr_page;
        void *b = kzalloc(t[i].len, GFP_KERNEL);
        if (!b) {
            // Only the buffers before index i exist. If the fourth allocation fails, i is 3 and
            // entries 0 to 2 are freed before the array.
            for (u32 j = 0; j < i; j++)
                kfree(reinterpret_cast<void *>(t[j].host));
            kfree(t);
            return -ENOMEM;
        }
        t[i].host = reinterpret_cast<u64>(b);
    }
    z->wl_ctx_types = t;
    z->num_wl_ctx_types = count;
    *out = t;
    return 0;
}

__attribute__((weak)) void ndm_free_wl_ctx_types(zone_desc *z)
{
    // The pointer test keeps the loop from running when there is no array. Together with the
    // resets below it makes a repeated call harmless.
    for (u64 i = 0; z->wl_ctx_types && i < z->num_wl_ctx_types; i++)
        kfree(reinterpret_cast<void *>(z->wl_ctx_types[i].host));
    kfree(z->wl_ctx_types);
    z->wl_ctx_types = nullptr;
    z->num_wl_ctx_types = 0;
}

__attribute__((weak)) int ndm_alloc_wl_ctx(zone_desc *) { return 0; }
__attribute__((weak)) int ndm_set_zone_capability_mask(zone_desc *, u64) { return 0; }

} // namespace ncxv3
