// The write-back cache of unstable write blocks. A write block stays open
// to disturbance until the write block completing its word lines has been
// programmed; until then the host keeps a copy, serves reads of it from
// that copy, and drops it when the stabilising write completes. The cache
// also checks that every erase block is written in write-block order, and
// purges an erase block's copies before it is erased.
#include "wbcache.h"

#include <cstring>

#include "fmm_log.h"
#include "sch_ctrs.h"
#include "ndm_api.h"
#include "plat/wait.h"
#include "sb_mgmt.h"
#include "sch_decode.h"
#include "sch_submit.h"
#include "sch_zone.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Nonzero lets writes be copied and reads be served from copies. It may change while writes are in
// flight, so each use here goes through READ_ONCE.
int eu_cache = 1;

namespace
{

// Only prints the place. The FMM_ASSERT after each use is what acts on the broken rule.
#define FREEZ_BUG() printk("<0>[%s:%d]: FREEZ_BUG..\n", __func__, __LINE__)

// The controller's DMA addresses are 128-byte aligned.
#define WBC_BUF_ALIGN 128

// Says how many of a type's two groups are in use: both for 0xB0 to 0xB2, the first alone for 0xB3
// to 0xB6.
u32 euc_planes(u8 type)
{
    FMM_ASSERT(type >= 0xB0 && type <= 0xB6);
    return type <= 0xB2 ? 2u : 1u;
}

bool two_plane_type(u8 type)
{
    return type >= 0xB0 && type <= 0xB2;
}

wbcache_group *group_of(scb_state *du, u8 type, u32 eb)
{
    const u32 planes = euc_planes(type);
    // Two-plane types split their erase blocks into even and odd: type 0xB1 with eb 7 uses
    // wbc[1][1], while type 0xB4 with eb 7 uses wbc[4][0].
    return &du->wbc[type - 0xB0][eb % planes];
}

// Lets the scans look at eb and wb without taking each object's lock. A match is only a hint and
// has to be checked again under that lock.
s32 ld(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
// Pairs with ld. The callers hold the object's lock, so eb, wb and cols change together for
// whoever takes it.
void st(s32 *p, s32 v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

bool is_dual(superbuf *sb)
{
    const ndm_scratch *sc = sb_scratch(sb);
    return sc->sub.two_plane || (sc->flags & GEN_F_TWO_PLANE);
}

void count(zone_desc *zone, int idx, int delta)
{
    dev_instance *dev = zone->dev;
    // A negative delta is sign-extended to 64 bits: -1 becomes all ones, and adding that lowers
    // the sum by one. Without counters the call does nothing.
    if (dev && dev->ctrs && dev->ctrs->percpu) mp_ctr_grp_add(dev->ctrs, idx, (u64)(s64)delta);
}

void count_in_use(zone_desc *zone, int delta)
{
    count(zone, DS_WB_CACHED, delta);
}

// A read the cache served: `n` bytes of it (0: not served).
u32 served(zone_desc *zone, u32 n)
{
    // One read counts once, however many bytes or pieces it had.
    if (n) count(zone, DS_CACHED_WB_READS, 1);
    return n;
}

void dump_chain(superbuf *sb)
{
    ndm_scratch *sc = sb_scratch(sb);
    // Starting from the chain's head prints the whole chain whichever member was passed in.
    superbuf *head = sc->chain_head ? sc->chain_head : sb;
    ndm_scratch *hs = sb_scratch(head);
    const u32 n = hs->chain_len ? hs->chain_len : 1;
    for (u32 m = 0; m < n && m < NDM_CHAIN_MAX; m++) {
        superbuf *s = m ? hs->chain[m] : head;
        if (!s) continue;
        ndm_scratch *ms = sb_scratch(s);
        for (u32 i = 0; i < NDM_SB_OBJS; i++) {
            sbobj *o = scratch_obj(ms, i);
            // Object 0 is printed even when unused, so each member of the chain shows at least one
            // line.
            if (i && !o->wbc_placed && !o->wbc_ndesc) continue;
            printk(" [%s:%d]: ERR: [%d] sb %d/%p sbobj %d type %d scb %d euc_type %x eb %d wb %d "
                   "is_dp %d num_wr_descs %d/%d/%d\n",
                   __func__, __LINE__, (int)m, (int)s->host.sb_num, (void *)s, (int)i,
                   (int)s->hdr.sb_type_tag, (int)o->wbc_du, (unsigned)o->wbc_type, (int)o->wbc_eb,
                   (int)o->wbc_wb, (int)ms->sub.two_plane, (int)o->wbc_desc0, (int)o->wbc_ndesc,
                   (int)ms->wbc_ndesc);
        }
    }
}

void dump_eb_states(scb_state *du, u32 eb)
{
    // The window is cut at both ends of the table: eb 60 prints 10 to 109 and eb 20 prints 0 to
    // 69, if there are that many.
    const u32 first = eb >= 50 ? eb - 50 : 0;
    const u32 end = min_t(u32, eb + 50, du->num_eb_states);
    for (u32 e = first; e < end; e++) {
        const eb_state *s = &du->eb_states[e];
        printk(" [%s:%d]: ERR: scb %d eb %u/%u pln %d: wb %u/%u colmask %x/%x flags %x\n", __func__,
               __LINE__, (int)du->du_index, e, eb, (int)(e & 1), (unsigned)s->last_wb_gen,
               (unsigned)s->last_wb_sub, (unsigned)s->mask[0], (unsigned)s->mask[1],
               (unsigned)s->flags);
    }
}

// The write's DU, erase block and write block: what the generator put in
// the cache's fields, else the first column target it recorded (a commit
// carries only its targets).
} // namespace

// The outputs mean something only when this returns true; on the first path they are filled in
// even for a DU outside the zone.
bool wbc_write_pos(zone_desc *zone, superbuf *sb, u32 *du, s32 *eb, s32 *wb)
{
    ndm_scratch *sc = sb_scratch(sb);
    const sbobj *o = &sc->obj;
    if (o->wbc_placed || o->wbc_ndesc) {
        *du = o->wbc_du;
        *eb = o->wbc_eb;
        *wb = o->wbc_wb;
        return *du < zone->num_dus;
    }
    ndm_sub *s = &sc->sub;
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++) {
        if (!s->du_mask[w]) continue;
        // The lowest set bit picks the DU: bit 3 of word 1 is DU 67.
        const u32 d = w * 64 + (u32)__builtin_ctzll(s->du_mask[w]);
        if (d >= zone->num_dus || d >= NDM_MAX_DUS) return false;
        const u64 cols = s->du_cols[d].cols;
        if (!cols) return false;
        // The lowest column's target stands for the whole write. Its first_plane is taken off the
        // erase block, so eb 13 with first_plane 1 gives 12, the number evict counts its planes up
        // from.
        const ndm_col_target *t = &s->tgt[__builtin_ctzll(cols)];
        *du = d;
        *eb = t->eb - (s32)t->first_plane;
        *wb = t->wb;
        return true;
    }
    return false;
}

namespace
{

// Takes eb_lock itself, which makes it usable as a wait condition but means the caller must not
// hold that lock.
u32 eb_flags(scb_state *du, const eb_state *e)
{
    spin_lock(&du->eb_lock);
    const u32 f = e->flags;
    spin_unlock(&du->eb_lock);
    return f;
}

bool eb_uncached(scb_state *du, u32 eb)
{
    // A block outside the table counts as cached normally, so a missing copy is still reported.
    if (eb >= du->num_eb_states) return false;
    spin_lock(&du->eb_lock);
    const bool u = du->eb_states[eb].uncached != 0;
    spin_unlock(&du->eb_lock);
    return u;
}

void obj_release(zone_desc *zone, wbcache_obj *o)
{
    // The identity is cleared before the free bit is set, because wbcache_setup_cacheable expects
    // a free object to have eb and wb at -1. The caller has already brought ref to 0.
    spin_lock(&o->lock);
    st(&o->eb, -1);
    st(&o->wb, -1);
    o->cols = 0;
    spin_unlock(&o->lock);
    __wbcache_obj_put(zone, o);
}

} // namespace

u32 wbc_last_wb(const zone_desc *zone)
{
    // An erase block of 16 MiB with 32 KiB write pages has 512 write blocks, so the last is 511. A
    // zero page size or a count outside 1 to WBC_MAX_WBS falls back to the largest position.
    const u64 n = zone->du_wr_page ? zone->du_eb / zone->du_wr_page : 0;
    return n >= 1 && n <= WBC_MAX_WBS ? (u32)n - 1 : WBC_MAX_WBS - 1;
}

int wbc_is_stabilizer(u32 wb)
{
    // True for 7, 11, 15 and so on. The lower bound matters, because 3 - 7 wraps in unsigned
    // arithmetic and would still divide by 4.
    return wb >= 7 && (wb - 7) % 4 == 0;
}

// Lists the write blocks whose copies can go once wb is programmed: 7 frees 3 and 2, 11 frees 7,
// 6, 1 and 0, 15 frees 11, 10, 5 and 4. Each position must turn up under exactly one stabiliser,
// since evict drops one reference for each entry. wbc_stabilizer_of is the reverse and has to
// change with it.
u32 wbc_freeable(const zone_desc *zone, u32 wb, u32 out[10])
{
    u32 n = 0;
    if (!wbc_is_stabilizer(wb)) return 0;
    out[n++] = wb - 4;
    out[n++] = wb - 5;
    // For 7 these two would go below zero and wrap.
    if (wb != 7) {
        out[n++] = wb - 10;
        out[n++] = wb - 11;
    }
    // No later stabiliser follows the last write block, so it also frees what is still waiting,
    // itself included. With 511 as the last, the list is 507, 506, 501, 500, 504, 505, 508, 509,
    // 510, 511, which fills all ten places.
    if (wb == wbc_last_wb(zone))
        for (u32 w : {wb - 7, wb - 6, wb - 3, wb - 2, wb - 1, wb})
            out[n++] = w;
    return n;
}

u32 wbc_stabilizer_of(const zone_desc *zone, u32 wb)
{
    // Position 6 gives 4 + 7 = 11 and position 4 gives 4 + 11 = 15, matching wbc_freeable. Near
    // the end of the erase block the last write block takes over.
    const u32 s = (wb & ~3u) + (wb % 4 >= 2 ? 7 : 11);
    return min_t(u32, s, wbc_last_wb(zone));
}

// How far an erase block last written at `last` must be written on so that its pages become
// stable; WBC_NONE when nothing was written or the end is already reached.
u32 wbc_stab_end(const zone_desc *zone, s32 last)
{
    const u32 end = wbc_last_wb(zone);
    if (last < 0 || (u32)last >= end) return WBC_NONE;
    // For 0 to 3 the formula below would give 11; this raises them to 15. From 6 on it applies
    // directly: 8 gives 19, and 505 gives 515, cut to the last write block.
    if (last <= 5) return min_t(u32, 15, end);
    return min_t(u32, ((u32)last & ~3u) + 11, end);
}

int wbcache_type_cacheable(u8 t)
{
    // Only these types get buffers in scb_init_cached_wb_ctx, so adding one here also enlarges
    // that area.
    return t == 0xB0 || t == 0xB1 || t == 0xB2 || t == 0xB4;
}

// The write-block positions whose pages stay unstable until a later
// program.
int wb_is_eul_page(u32 wb)
{
    // True for 0, 4, 8 up to 500 and for 6, 10, 14 up to 506; 2 is left out. The caching path asks
    // __wb_is_eul_page instead, which goes by type.
    return (wb <= 500 && wb % 4 == 0) || (wb >= 6 && wb <= 506 && (wb - 6) % 4 == 0);
}

// Decides by type and not by position: for a cacheable type, each write block of the erase block
// is kept. An untyped write or read gets 0, with a complaint unless wb is 0.
int __wb_is_eul_page(zone_desc *zone, u8 type, u32 wb, u32 flags)
{
    if (!READ_ONCE(eu_cache) || (flags & GEN_F_NO_CACHE)) return 0;
    FMM_ASSERT(wb <= wbc_last_wb(zone));
    if (type >= 0xB0 && type <= 0xB4) return wbcache_type_cacheable(type);
    if (type == 0xB5 || type == 0xB6) return 0;
    if (type) {
        printk(" [%s:%d]: euc_type %x invalid\n", __func__, __LINE__, (unsigned)type);
        FMM_ASSERT(!"euc_type invalid");
    }
    if (wb)
        printk(" [%s:%d]: ERR: wb %d is eul_page but euc_type (%x) invalid ?!\n", __func__,
               __LINE__, (int)wb, (unsigned)type);
    return 0;
}

// ---- objects

wbcache_obj *wbcache_obj_find_lock(zone_desc *, scb_state *du, u8 type, u32 eb, u32 wb)
{
    // On a hit the object's lock is still held at return, and the caller must drop it after
    // copying. That keeps the buffer from being released and reused in the middle of the copy.
    wbcache_group *g = group_of(du, type, eb);
    for (wbcache_obj &o : g->objs) {
        if (ld(&o.eb) != (s32)eb || ld(&o.wb) != (s32)wb) continue;
        spin_lock(&o.lock);
        // The object may have been released or given to another write block between the unlocked
        // look and the lock, so both fields are compared again.
        if (o.eb == (s32)eb && o.wb == (s32)wb) return &o;
        spin_unlock(&o.lock);
    }
    return nullptr;
}

// The result comes back unlocked. It is good as a yes or no; using the object itself needs
// something else that holds it, such as the caller's own write not having completed yet.
wbcache_obj *wbcache_obj_find(zone_desc *zone, scb_state *du, u8 type, u32 eb, u32 wb)
{
    wbcache_obj *o = wbcache_obj_find_lock(zone, du, type, eb, wb);
    if (o) spin_unlock(&o->lock);
    return o;
}

void wbcache_obj_reset(wbcache_obj *o, s32 eb, s32 wb, u16 mask)
{
    spin_lock(&o->lock);
    st(&o->eb, eb);
    st(&o->wb, wb);
    o->cols = mask;
    spin_unlock(&o->lock);
}

void wbcache_obj_chk_purge(zone_desc *zone, wbcache_obj *o, u32 eb)
{
    spin_lock(&o->lock);
    // The purge scan read eb without the lock, so ownership is decided again here.
    const bool mine = o->eb == (s32)eb;
    if (mine) {
        st(&o->eb, -1);
        st(&o->wb, -1);
        o->cols = 0;
        o->kept = 0;
        // The stabiliser that would have dropped this reference no longer matters once the block
        // is erased. __wbcache_obj_put insists on 0, so it is forced.
        atomic_set(&o->ref, 0);
    }
    spin_unlock(&o->lock);
    if (mine) __wbcache_obj_put(zone, o);
}

// Gives the object back to its group. The reference must be 0 and the free bit clear, which also
// catches a second put. Callers drop the object's lock first, so the two locks are not nested.
void __wbcache_obj_put(zone_desc *zone, wbcache_obj *o)
{
    wbcache_group *g = o->grp;
    spin_lock(&g->lock);
    FMM_ASSERT(o->index < NDM_WBC_OBJS);
    FMM_ASSERT(atomic_read(&o->ref) == 0);
    FMM_ASSERT(!(g->free_bmap & (1ull << o->index)));
    g->free_bmap |= 1ull << o->index;
    spin_unlock(&g->lock);
    count_in_use(zone, -1);
}

// ---- set-up with the DU

void wbcache_groups_init(scb_state *du)
{
    spin_lock_init(&du->eb_lock);
    init_waitqueue_head(&du->eb_wait);
    for (u32 t = 0; t < NDM_EUC_TYPES; t++)
        for (u32 p = 0; p < 2; p++) {
            wbcache_group *g = &du->wbc[t][p];
            // One bit per object, set while it is free: 8 objects would give 0xFF. The shift needs
            // NDM_WBC_OBJS to stay below 64.
            g->free_bmap = (1ull << NDM_WBC_OBJS) - 1;
            spin_lock_init(&g->lock);
            g->cur_eb = -1;
            for (u32 i = 0; i < NDM_WBC_OBJS; i++) {
                wbcache_obj *o = &g->objs[i];
                o->index = i;
                o->eb = o->wb = -1;
                spin_lock_init(&o->lock);
                atomic_set(&o->ref, 0);
                o->cols = 0;
                o->kept = 0;
                o->grp = g;
            }
        }
}

// On -ENOMEM the buffers mapped so far stay in place; scb_deinit_cached_wb_ctx copes with a
// half-built set and releases them.
int scb_init_cached_wb_ctx(zone_desc *zone, scb_state *du)
{
    wbcache_groups_init(du);
    // One page-pool area holds all the DU's buffers: its pages are touched
    // only as writes are cached, not all at bring-up.
    u64 nobjs = 0;
    for (u32 t = 0; t < NDM_EUC_TYPES; t++)
        if (wbcache_type_cacheable((u8)(0xB0 + t)))
            nobjs += euc_planes((u8)(0xB0 + t)) * NDM_WBC_OBJS;
    // Rounded up to the next multiple of 128 so that each buffer keeps the alignment of the area's
    // start: a write page of 16400 bytes takes 16512.
    const u64 stride = (zone->du_wr_page + WBC_BUF_ALIGN - 1) & ~(u64)(WBC_BUF_ALIGN - 1);
    // The extra stride is for the pad page. With 8 objects per group, the three two-plane types
    // and type 0xB4 need 7 * 8 = 56 buffers, so 57 strides.
    du->wbc_area_len = (nobjs + 1) * stride;
    du->wbc_area = du->wbc_area_len ? ncxcommon::tsr_alloc_vmkp(du->wbc_area_len) : nullptr;
    u8 *next = (u8 *)du->wbc_area;
    for (u32 t = 0; t < NDM_EUC_TYPES; t++) {
        const u8 type = (u8)(0xB0 + t);
        if (!wbcache_type_cacheable(type)) continue;
        for (u32 p = 0; p < euc_planes(type); p++)
            for (u32 i = 0; i < NDM_WBC_OBJS; i++) {
                wbcache_obj *o = &du->wbc[t][p].objs[i];
                o->buf = next;
                // When the area could not be allocated next stays null, and the first object
                // reports the failure.
                if (next) next += stride;
                if (o->buf) o->bus = ndm_map_dma_addr(zone, nullptr, o->buf, zone->du_wr_page, 1);
                if (!o->buf || !o->bus) {
                    FMM_ERR(zone->dev->feature,
                            "scb_init_cached_wb_ctx : memalloc failed (insufficient memory "
                            "?)<%d/%d/%d/%d>\n",
                            (int)t, (int)p, (int)i, 0);
                    // Clean-up skips objects without a buffer, so it will not unmap an address
                    // that was not obtained.
                    o->buf = nullptr;
                    return -ENOMEM;
                }
            }
    }
    // After the loop next stands at the extra stride. It becomes the zeroed pad page, and wbc_pad
    // is set only once the mapping has succeeded.
    if (next) {
        memset(next, 0, zone->du_wr_page);
        du->wbc_pad_bus = ndm_map_dma_addr(zone, nullptr, next, zone->du_wr_page, 1);
        if (du->wbc_pad_bus) du->wbc_pad = next;
    }
    if (!du->wbc_pad) {
        FMM_ERR(zone->dev->feature, "scb_init_cached_wb_ctx : memalloc failed (insufficient memory "
                                    "?)<pad>\n");
        return -ENOMEM;
    }
    return 0;
}

void scb_deinit_cached_wb_ctx(zone_desc *zone, scb_state *du)
{
    for (u32 t = 0; t < NDM_EUC_TYPES; t++)
        for (u32 p = 0; p < 2; p++) {
            wbcache_group *g = &du->wbc[t][p];
            // With no free bits left, no object can be handed out during the teardown.
            g->free_bmap = 0;
            for (wbcache_obj &o : g->objs) {
                if (!o.buf) continue;
                // Copies still held at this point are only logged and then dropped; nothing is
                // written out.
                if (o.eb != -1 || o.wb != -1 || atomic_read(&o.ref))
                    FMM_LOG(zone->dev ? zone->dev->feature : nullptr, FMM_SEV_INFO, 'I', 0x10,
                            "WRN: purging cached-UNSTABLE page: scb %d euc_type %x plane %d eb "
                            "%u wb %u ref %d\n",
                            (int)du->du_index, (unsigned)(0xB0 + t), (int)p, (unsigned)o.eb,
                            (unsigned)o.wb, (int)atomic_read(&o.ref));
                if (o.bus && zone->dev && zone->dev->card)
                    ndm_unmap_dma_addr(zone, nullptr, o.bus, zone->du_wr_page, 1);
                o.buf = nullptr;
                o.bus = 0;
                o.eb = o.wb = -1;
                o.grp = nullptr;
            }
        }
    if (du->wbc_pad_bus && zone->dev && zone->dev->card)
        ndm_unmap_dma_addr(zone, nullptr, du->wbc_pad_bus, zone->du_wr_page, 1);
    du->wbc_pad = nullptr;
    du->wbc_pad_bus = 0;
    // The buffers and the pad are slices of this one area, so it is freed once, after all of them
    // have been unmapped.
    if (du->wbc_area) ncxcommon::tsr_free_vmkp(du->wbc_area, du->wbc_area_len);
    du->wbc_area = nullptr;
    du->wbc_area_len = 0;
    // The erase block table is released here too. A count of zero makes later range checks against
    // it fail.
    kfree(du->eb_states);
    du->eb_states = nullptr;
    du->num_eb_states = 0;
}

int ndm_alloc_wl_ctx(zone_desc *zone)
{
    FMM_ASSERT(zone->wl_ctx_types && zone->num_wl_ctx_types == NDM_WL_CTX_TYPES);
    for (u32 d = 0; d < zone->num_dus; d++)
        for (u32 t = 0; t < NDM_WL_CTX_TYPES; t++)
            for (u32 p = 0; p < euc_planes((u8)(0xB0 + t)); p++)
                zone->scbs[d].wbc[t][p].wl = &zone->wl_ctx_types[t];
    // The link is by type alone, so the groups of all DUs and both planes of a type share one
    // context.
    return 0;
}

// ---- generation and submission

void wbcache_note_wrdesc(zone_desc *zone, superbuf *sb, sbobj *obj, const flash_addr *fa, u8 type,
                         u64 zone_off, u32 len, u64 host, int first)
{
    // Remembers where one piece of the write's data lies in host memory and in the write page;
    // wbcache_cache_data does the copying later. Writes that are not cached leave no descriptor.
    ndm_scratch *sc = sb_scratch(sb);
    if (!__wb_is_eul_page(zone, type, (u32)fa->wb, sc->flags)) return;
    // An object's first descriptor places it, unless the order check did.
    if (!obj->wbc_ndesc && (first || !obj->wbc_placed)) {
        obj->wbc_eb = fa->eb;
        obj->wbc_wb = fa->wb;
        obj->wbc_type = type;
        obj->wbc_du = (u16)fa->du;
    }
    // Objects share the scratch's descriptor list and each owns the run from wbc_desc0 for
    // wbc_ndesc entries, so one object's pieces have to be noted without another's in between.
    if (!obj->wbc_ndesc) obj->wbc_desc0 = sc->wbc_ndesc;
    // Tells which plane the piece belongs to: with the object placed at eb 12, a piece for 13 gets
    // 1. A single-plane write must stay on its own erase block.
    const s32 inc = is_dual(sb) ? fa->eb - obj->wbc_eb : 0;
    FMM_ASSERT(inc == 0 || inc == 1);
    // With 32768-byte write pages, zone offset 70000 is byte 4464 of its page. A piece may not run
    // past the page's end.
    const u32 off = (u32)(zone_off % zone->du_wr_page);
    FMM_ASSERT((u64)off + len <= zone->du_wr_page);
    FMM_ASSERT((u8)sc->euc_type == type && obj->wbc_type == type);
    FMM_ASSERT(obj->wbc_wb == fa->wb && obj->wbc_eb + inc == fa->eb);
    FMM_ASSERT(obj->wbc_desc0 + obj->wbc_ndesc <= sc->wbc_ndesc);
    FMM_ASSERT(obj->wbc_desc0 + obj->wbc_ndesc < WBC_WR_DESCS);
    FMM_ASSERT(sc->wbc_ndesc < WBC_WR_DESCS);
    sc->wbc_desc[sc->wbc_ndesc++] = {off, len, host, (u8)inc};
    obj->wbc_ndesc++;
}

namespace
{

// A card that stopped answering programs nothing more: what is still sent
// to it only fails, so it is not held back for a copy that would never be
// released.
bool card_gone(const zone_desc *zone)
{
    const dev_instance *dev = zone->dev;
    return dev && dev->sb_pool && READ_ONCE(dev->sb_pool->card_gone);
}

} // namespace

// Called with stage 0 when a write is generated and with stage 1 from wbcache_setup_cacheable.
// Each stage has its own last write block and column mask in eb_state, so the order is checked
// both times. It returns -EIO only for a block being stabilised; a wrong order ends in the assert
// unless the card is gone.
int wbcache_validate_wb_alloc_order(zone_desc *zone, scb_state *du, superbuf *sb,
                                    const flash_addr *fa, u64 cols, int stage)
{
    FMM_ASSERT(stage >= 0 && stage <= 1);
    ndm_scratch *sc = sb_scratch(sb);
    sbobj *obj = &sc->obj;
    // Stage 0 fixes the position once. Stage 1 reads it back from the object, which is why it can
    // pass a null address.
    if (stage == 0 && !obj->wbc_placed) {
        FMM_ASSERT(fa != nullptr);
        obj->wbc_eb = fa->eb;
        obj->wbc_wb = fa->wb;
        obj->wbc_type = (u8)sc->euc_type;
        obj->wbc_du = (u16)du->du_index;
        obj->wbc_placed = 1;
    }
    // An untyped write that no generator placed has nothing to check.
    if (!obj->wbc_placed && !sc->euc_type) return 0;
    FMM_ASSERT(obj->wbc_placed);
    FMM_ASSERT(obj->wbc_du == du->du_index);
    obj->wbc_cols |= (u16)cols;
    FMM_ASSERT(obj->wbc_type == (u8)sc->euc_type);
    const u32 planes = is_dual(sb) ? 2 : 1;
    const u32 eb = (u32)obj->wbc_eb;
    const s32 wb = obj->wbc_wb;
    FMM_ASSERT(obj->wbc_eb >= 0 && eb + planes <= du->num_eb_states);
    FMM_ASSERT(wb >= 0 && (u32)wb <= wbc_last_wb(zone));
    const u8 type = obj->wbc_type;
    const u32 flags = sc->flags;
    const bool stab = flags & WBC_F_STAB;
    const bool fixup = flags & WBC_F_FIXUP;
    // Only an FTL that goes on after failures (its card's, or the host's
    // under the card) writes into an erase block being stabilised: its
    // pages would be programmed again. The write fails, as one the card
    // failed, before anything of it is counted.
    if (!stab && stage == 0 && type >= 0xB0) {
        spin_lock(&du->eb_lock);
        for (u32 p = 0; p < planes; p++) {
            const eb_state *e = &du->eb_states[eb + p];
            // A plane already counted for this write is let through, so further columns of an
            // accepted write are not refused half way.
            if (!e->flags || e->flags == EBS_PURGED || obj->wbc_valid[stage][p]) continue;
            printk(" [%s:%d]: ERR: write refused: scb %d euc_type %x eb %u wb %d last_wb %d "
                   "flags %x: the erase block is being stabilised\n",
                   __func__, __LINE__, (int)du->du_index, (unsigned)type, eb + p, (int)wb,
                   (int)e->last_wb_gen, (unsigned)e->flags);
            spin_unlock(&du->eb_lock);
            dump_eb_states(du, eb + p);
            return -EIO;
        }
        spin_unlock(&du->eb_lock);
    }
    for (u32 p = 0; p < planes; p++) {
        if (obj->wbc_valid[stage][p]) continue;
        // Marks the plane as counted, so later calls for the same write do not look like a
        // repeated write block. Type 0xB3 is left unmarked: its repeats go on to the test below,
        // which accepts the same wb again and adds the columns.
        if (type >= 0xB0 && type != 0xB3) obj->wbc_valid[stage][p] = 1;
        if (p == 1 && (eb & 1)) {
            dump_chain(sb);
            FMM_ASSERT(!"second plane on an odd erase block");
        }
        if (type < 0xB0) continue;
        FMM_ASSERT(type <= 0xB6);
        eb_state *e = &du->eb_states[eb + p];
        spin_lock(&du->eb_lock);
        s32 *last = stage ? &e->last_wb_sub : &e->last_wb_gen;
        // A fix-up write may begin in the middle of an erase block with no recorded history: for
        // wb 40, last is set to 39 and the order test then passes.
        if (fixup && *last == -1) {
            *last = wb - 1;
            e->mask[stage] = 0;
        }
        // The first ordinary write after a purge reopens the block; a stabilising write leaves the
        // mark alone.
        if (!stab && stage == 0 && e->flags == EBS_PURGED) e->flags = 0;
        // After a purge last is -1, so only wb 0 fits; with last at 5 only 6 does.
        if (wb == *last + 1) {
            *last = wb;
            e->mask[stage] = obj->wbc_cols;
        } else if (!(type == 0xB3 && wb == *last)) {
            printk(" [%s:%d]: ERR: OOO out of order write: scb %d euc_type %x col_mask %x stage %d "
                   "eb %u last_wb %u/%u cur_wb %u plane %d flags %x/%x colmask %x/%x sbtype %d\n",
                   __func__, __LINE__, (int)du->du_index, (unsigned)type, (unsigned)obj->wbc_cols,
                   stage, eb + p, (unsigned)e->last_wb_gen, (unsigned)e->last_wb_sub,
                   (unsigned)wb, (int)p, (unsigned)e->flags, (unsigned)flags,
                   (unsigned)e->mask[0], (unsigned)e->mask[1], (int)sb->hdr.sb_type_tag);
            if (card_gone(zone)) {
                spin_unlock(&du->eb_lock);
                continue;
            }
            FREEZ_BUG();
            FMM_ASSERT(!"out of order write");
        } else {
            e->mask[stage] |= obj->wbc_cols;
        }
        // Released before the scan below takes the objects' locks, so neither is held while
        // waiting for the other.
        spin_unlock(&du->eb_lock);

        // No copy of this erase block under another type, none twice.
        for (u32 t = 0; t < NDM_EUC_TYPES; t++)
            for (u32 q = 0; q < 2; q++)
                for (wbcache_obj &o : du->wbc[t][q].objs) {
                    if (ld(&o.eb) != (s32)(eb + p)) continue;
                    spin_lock(&o.lock);
                    const bool held = o.eb == (s32)(eb + p);
                    const s32 owb = o.wb;
                    spin_unlock(&o.lock);
                    if (!held) continue;
                    if (0xB0 + t != type) {
                        printk(" [%s:%d]: ERR: what? scb %d euc_type %x/%x eb %u wb %u\n",
                               __func__, __LINE__, (int)du->du_index, (unsigned)type,
                               (unsigned)(0xB0 + t), eb + p, (unsigned)owb);
                        FREEZ_BUG();
                        FMM_ASSERT(!"erase block cached under two types");
                    }
                    // owb was read under the lock, and a second object with the same position
                    // would leave two copies to serve one read.
                    for (wbcache_obj &o2 : du->wbc[t][q].objs)
                        if (&o2 != &o && ld(&o2.eb) == (s32)(eb + p) && ld(&o2.wb) == owb) {
                            printk(" [%s:%d]: ERR: multiple cwbc? scb %d euc_type %x eb %u wb "
                                   "%u\n",
                                   __func__, __LINE__, (int)du->du_index, (unsigned)type, eb + p,
                                   (unsigned)owb);
                            FREEZ_BUG();
                            FMM_ASSERT(!"write block cached twice");
                        }
                }

        // Stabilising writes do not move the context; counting them would make the padding of an
        // old block look like a new current one.
        if (stage == 0 && !stab && READ_ONCE(eu_cache)) {
            wbcache_group *g = group_of(du, type, eb + p);
            spin_lock(&g->lock);
            const s32 old = g->cur_eb;
            g->cur_eb = (s32)(eb + p);
            spin_unlock(&g->lock);
            // The write context moved on: nothing will complete the old
            // erase block's word lines unless we pad it.
            if (old != -1 && old != (s32)(eb + p)) {
                // If the group stood at erase block 12 and this write goes to 14, block 12 is
                // handed on with the columns recorded at its last generated write block.
                spin_lock(&du->eb_lock);
                const u16 mask = du->eb_states[old].mask[0];
                spin_unlock(&du->eb_lock);
                wbcache_check_stabilize(zone, du, type, (u32)old, mask, 0);
            }
        }
    }
    return 0;
}

// Copies are released only when their stabilizer pages complete, so a write
// context running further ahead of the NAND than its group holds objects
// for must wait: its write stays at the head of its write group (-EBUSY)
// until a completion releases one and issues it. Objects are taken only by
// that group's issuer, so what is found here still holds at the issue.
int wbcache_setup_room(zone_desc *zone, scb_state *du, superbuf *sb)
{
    // Looks for room without taking any, so a refused write can be tried again. Zero also covers
    // writes that need no object.
    ndm_scratch *sc = sb_scratch(sb);
    const sbobj *obj = &sc->obj;
    if (!obj->wbc_placed || obj->wbc_du != du->du_index || card_gone(zone)) return 0;
    const u8 type = obj->wbc_type;
    // What the set-up refuses as a broken write, it refuses itself.
    if (type < 0xB0 || type > 0xB6 || obj->wbc_wb < 0 || (u32)obj->wbc_wb > wbc_last_wb(zone))
        return 0;
    if (!__wb_is_eul_page(zone, type, (u32)obj->wbc_wb, sc->flags)) return 0;
    const u32 planes = is_dual(sb) ? 2 : 1;
    if (planes > euc_planes(type)) return 0;
    // A dual-plane write takes one object from each of its two groups, so both need a free one
    // before it may go.
    for (u32 p = 0; p < planes; p++) {
        wbcache_group *g = group_of(du, type, (u32)obj->wbc_eb + p);
        spin_lock(&g->lock);
        const bool none = !g->free_bmap;
        spin_unlock(&g->lock);
        if (none) return -EBUSY;
    }
    return 0;
}

// Runs the stage 1 order check, then takes one object per plane and gives it the write's position.
// The buffer is filled afterwards by wbcache_cache_data, which finds the object by that position.
void wbcache_setup_cacheable(zone_desc *zone, scb_state *du, superbuf *sb)
{
    (void)wbcache_validate_wb_alloc_order(zone, du, sb, nullptr, 0, 1);
    ndm_scratch *sc = sb_scratch(sb);
    sbobj *obj = &sc->obj;
    if (!obj->wbc_placed) return;
    const u8 type = obj->wbc_type;
    const u32 planes = is_dual(sb) ? 2 : 1;
    // The switch is read per write: an erase block it was off for, part
    // way, holds write blocks without copies that its stabilisers expect.
    if (!READ_ONCE(eu_cache) && wbcache_type_cacheable(type) && !(sc->flags & GEN_F_NO_CACHE) &&
        obj->wbc_du == du->du_index && obj->wbc_eb >= 0 &&
        (u32)obj->wbc_eb + planes <= du->num_eb_states) {
        // The mark stays until the block is purged. It lets wbcache_cache_data and evict accept a
        // missing copy, even after the switch has been turned on again.
        spin_lock(&du->eb_lock);
        for (u32 p = 0; p < planes; p++)
            du->eb_states[(u32)obj->wbc_eb + p].uncached = 1;
        spin_unlock(&du->eb_lock);
    }
    if (!__wb_is_eul_page(zone, type, (u32)obj->wbc_wb, sc->flags)) return;
    FMM_ASSERT(obj->wbc_du == du->du_index && type == (u8)sc->euc_type);
    if (planes == 2 && (obj->wbc_eb & 1)) {
        dump_chain(sb);
        FMM_ASSERT(!"dual-plane write on an odd erase block");
    }
    FMM_ASSERT(planes <= euc_planes(type));
    for (u32 p = 0; p < planes; p++) {
        const u32 eb = (u32)obj->wbc_eb + p;
        const u32 wb = (u32)obj->wbc_wb;
        if (wbcache_obj_find(zone, du, type, eb, wb)) {
            printk(" [%s:%d]: ERR: scb %d euc_type %x eb %d wb %d plane %d/%d sc_flag 0x%x\n",
                   __func__, __LINE__, (int)du->du_index, (unsigned)type, (int)eb, (int)wb, (int)p,
                   (int)planes, (unsigned)sc->flags);
            FREEZ_BUG();
            FMM_ASSERT(!"write block cached already");
        }
        wbcache_group *g = group_of(du, type, eb);
        spin_lock(&g->lock);
        const u64 free = g->free_bmap;
        // Takes the lowest free object: a bitmap of 1100 gives object 2 and leaves 1000.
        const u32 i = free ? (u32)__builtin_ctzll(free) : NDM_WBC_OBJS;
        if (free) g->free_bmap &= ~(1ull << i);
        spin_unlock(&g->lock);
        // The write goes on without a copy, and wbcache_cache_data accepts the missing object for
        // the same reason.
        if (i >= NDM_WBC_OBJS && card_gone(zone)) continue;
        if (i >= NDM_WBC_OBJS) {
            printk(" [%s:%d]: ERR: failed obj_get, scb %d euc_type %x wcg_free_bmap 0x%lx eb %u\n",
                   __func__, __LINE__, (int)du->du_index, (unsigned)type, (unsigned long)free, eb);
            printk(" [%s:%d]: ERR: wbc_desc->euc_type %x eb %d wb %d plane %d/%d scb %d sc_flag "
                   "0x%x\n",
                   __func__, __LINE__, (unsigned)type, (int)eb, (int)wb, (int)p, (int)planes,
                   (int)du->du_index, (unsigned)sc->flags);
            FREEZ_BUG();
            FMM_ASSERT(!"no free cache object");
        }
        wbcache_obj *o = &g->objs[i];
        FMM_ASSERT(o->index == i && ld(&o->eb) == -1 && ld(&o->wb) == -1);
        FMM_ASSERT(atomic_read(&o->ref) == 0);
        // This reference belongs to the copy and is dropped by evict or cleared by a purge. It is
        // taken before wbcache_obj_reset makes the object findable.
        atomic_inc(&o->ref);
        count_in_use(zone, 1);
        wbcache_obj_reset(o, (s32)eb, (s32)wb, (u16)(obj->wbc_cols | o->cols));
    }
}

// Copies the noted pieces into the objects' buffers. It returns 1 when copied and 0 when the write
// goes without copies. With arg it also hands back the buffers' bus addresses and marks the object
// done; without it the copy can be made again.
int wbcache_cache_data(zone_desc *zone, superbuf *sb, sbobj *obj, int nonewt, void *arg)
{
    ndm_scratch *sc = sb_scratch(sb);
    if (!obj->wbc_ndesc) return 0;
    const u8 type = obj->wbc_type;
    if (!__wb_is_eul_page(zone, type, (u32)obj->wbc_wb, sc->flags) || obj->wbc_cached) return 0;
    u64 *out = static_cast<u64 *>(arg);
    // Both entries are cleared so that a plane without data reads as 0.
    if (out) out[0] = out[1] = 0;
    FMM_ASSERT(obj->wbc_desc0 + obj->wbc_ndesc <= WBC_WR_DESCS);
    FMM_ASSERT(obj->wbc_du < zone->num_dus);
    scb_state *du = &zone->scbs[obj->wbc_du];
    const u32 planes = euc_planes(type);
    wbcache_obj *o = nullptr;
    s32 at = -1;
    bool addr = false;
    for (u32 k = obj->wbc_desc0; k < (u32)obj->wbc_desc0 + obj->wbc_ndesc; k++) {
        const wbc_wr_desc *d = &sc->wbc_desc[k];
        FMM_ASSERT(d->host && d->len);
        FMM_ASSERT((u64)d->off + d->len <= zone->du_wr_page);
        FMM_ASSERT(d->pln_inc <= 1);
        const s32 eb = obj->wbc_eb + d->pln_inc;
        // Consecutive pieces usually share a plane, so the lookup is repeated only when the erase
        // block changes.
        if (eb != at) {
            o = wbcache_obj_find(zone, du, type, (u32)eb, (u32)obj->wbc_wb);
            if (!o && (card_gone(zone) || eb_uncached(du, (u32)eb))) return 0;
            if (!o) {
                printk(" [%s:%d]: ERR: failed obj_find: scb %d euc_type %x eb %u/%u pln_inc %d wb "
                       "%u\n",
                       __func__, __LINE__, (int)obj->wbc_du, (unsigned)type, (unsigned)obj->wbc_eb,
                       (unsigned)eb, (int)d->pln_inc, (unsigned)obj->wbc_wb);
                FREEZ_BUG();
                FMM_ASSERT(!"no cache object for the write");
            }
            at = eb;
        }
        if (out) {
            // Indexed by plane: type 0xB0 with eb 13 fills out[1], while a one-plane type fills
            // out[0].
            out[(u32)eb % planes] = o->bus;
            addr = true;
        }
        // Readers copy under the same lock, so they do not see a piece half written.
        spin_lock(&o->lock);
        memcpy(static_cast<u8 *>(o->buf) + d->off, reinterpret_cast<const void *>(d->host), d->len);
        spin_unlock(&o->lock);
    }
    if (!out) return 1;
    obj->wbc_cached = 1;
    if (!addr) {
        printk(" [%s:%d]: <0>euc %x nonewt %d du %d eb %u wb %d num_wr_descs %u wr_desc_start %u "
               "wbcache_dma_addr %p\n",
               __func__, __LINE__, (unsigned)type, nonewt, (int)obj->wbc_du, (unsigned)obj->wbc_eb,
               (int)obj->wbc_wb, (unsigned)obj->wbc_ndesc, (unsigned)obj->wbc_desc0, (void *)out);
        FMM_ASSERT(!"no cache address for the write");
    }
    return 1;
}

// ---- completion

namespace
{

// Run for a completed write. If it sits at a stabiliser position, each write block listed by
// wbc_freeable loses one reference on each plane. The result is true only when a copy was put into
// `kept`.
bool evict(zone_desc *zone, superbuf *sb, wbc_kept *kept)
{
    ndm_scratch *sc = sb_scratch(sb);
    const u32 flags = sc->flags;
    // Not the switch: copies taken while it was on go with their
    // stabiliser even when it is off now, or they would fill the group
    // and hold its next write for good.
    if ((flags & GEN_F_NO_CACHE) && !(flags & WBC_F_STAB)) return false;
    // A write the card never answered stabilised nothing: the copies stay
    // what reads are served from.
    if (sc->card_lost) return false;
    u32 d;
    s32 eb, wb;
    if (!wbc_write_pos(zone, sb, &d, &eb, &wb)) return false;
    FMM_ASSERT(wb >= 0 && (u32)wb <= wbc_last_wb(zone));
    const u8 type = (u8)sc->euc_type;
    if (!type) {
        if (wbc_is_stabilizer((u32)wb))
            printk(" [%s:%d]: ERR: wb %d is eul_stabilizer_page but euc_type (%x) invalid ?!\n",
                   __func__, __LINE__, (int)wb, (unsigned)type);
        return false;
    }
    if (type < 0xB0 || type > 0xB6) {
        printk(" [%s:%d]: ERR: euc_type %x invalid\n", __func__, __LINE__, (unsigned)type);
        FMM_ASSERT(!"euc_type invalid");
    }
    if (!wbcache_type_cacheable(type) || !wbc_is_stabilizer((u32)wb)) return false;
    u32 fw[10];
    const u32 n = wbc_freeable(zone, (u32)wb, fw);
    FMM_ASSERT(d < zone->num_dus);
    const u32 planes = is_dual(sb) ? 2 : 1;
    FMM_ASSERT(planes <= euc_planes(type));
    if (planes == 2 && (eb & 1)) {
        dump_chain(sb);
        FMM_ASSERT(!"dual-plane write on an odd erase block");
    }
    scb_state *du = &zone->scbs[d];
    bool any = false;
    for (u32 p = 0; p < planes; p++)
        for (u32 j = 0; j < n; j++) {
            // A dual-plane write of wb 11 at eb 12 looks for 7, 6, 1 and 0 on both 12 and 13,
            // eight objects in all.
            wbcache_obj *o = wbcache_obj_find(zone, du, type, (u32)eb + p, fw[j]);
            if (!o) {
                // Stabilising writes may cover positions that were not cached, and so may a block
                // written while the switch was off. Elsewhere a missing copy means the bookkeeping
                // is broken.
                if ((flags & WBC_F_STAB) || eb_uncached(du, (u32)eb + p)) continue;
                printk(" [%s:%d]: ERR: failed obj_find: scb %d euc_type %x i %d j %d eb %u wb %u "
                       "num_freeable_wbs %d freeable_wb %u/%u/%u/%u/%u/%u/%u/%u/%u/%u\n",
                       __func__, __LINE__, (int)d, (unsigned)type, (int)p, (int)j,
                       (unsigned)eb + p, fw[j], (int)n, fw[0], fw[1], n > 2 ? fw[2] : 0,
                       n > 3 ? fw[3] : 0, n > 4 ? fw[4] : 0, n > 5 ? fw[5] : 0,
                       n > 6 ? fw[6] : 0, n > 7 ? fw[7] : 0, n > 8 ? fw[8] : 0,
                       n > 9 ? fw[9] : 0);
                FREEZ_BUG();
                FMM_ASSERT(!"no cache object to release");
            }
            if (!atomic_dec_and_test(&o->ref)) continue;
            // The last write block of an erase block stabilises itself: a
            // failed one keeps its copy for the owner's rewrite.
            if (kept && fw[j] == (u32)wb) {
                // The reference is already 0, but the position stays and the free bit stays clear,
                // so reads still find this copy and no other write can take the object.
                spin_lock(&o->lock);
                o->kept = 1;
                spin_unlock(&o->lock);
                kept->zone = zone;
                kept->obj[p] = o;
                kept->eb[p] = eb + (s32)p;
                kept->wb = wb;
                any = true;
                continue;
            }
            obj_release(zone, o);
        }
    return any;
}

} // namespace

void wbcache_check_evict(zone_desc *zone, superbuf *sb)
{
    (void)evict(zone, sb, nullptr);
}

// When this returns true the caller owes a wbcache_release_kept for the same `kept`; only a purge
// of the erase block frees the copy otherwise.
bool wbcache_check_evict_keep(zone_desc *zone, superbuf *sb, wbc_kept *kept)
{
    return evict(zone, sb, kept);
}

void wbcache_release_kept(wbc_kept *kept)
{
    for (u32 p = 0; p < 2; p++) {
        wbcache_obj *o = kept->obj[p];
        if (!o) continue;
        // Cleared first, so a second call with the same `kept` does nothing.
        kept->obj[p] = nullptr;
        spin_lock(&o->lock);
        // A purge may have freed the object in the meantime and a new write may have taken it, so
        // the mark and the position must all still match.
        const bool mine = o->kept && o->eb == kept->eb[p] && o->wb == kept->wb;
        if (mine) {
            o->kept = 0;
            st(&o->eb, -1);
            st(&o->wb, -1);
            o->cols = 0;
        }
        spin_unlock(&o->lock);
        if (mine) __wbcache_obj_put(kept->zone, o);
    }
}

// ---- reads

namespace
{

// The types whose copies a read of `type` may find, in search order.
u32 search_types(u8 type, u8 out[3])
{
    // The two-plane types stand in for one another: a read typed 0xB2 can find a copy written as
    // 0xB0. Other types match only themselves.
    if (two_plane_type(type)) {
        out[0] = 0xB0;
        out[1] = 0xB1;
        out[2] = 0xB2;
        return 3;
    }
    out[0] = type;
    return 1;
}

// An untyped read (the mirrored metadata reads carry no type) is served
// from a copy when the cache holds its write block: the type of that copy,
// with the complaint about the missing type; else 0 and nothing said, as
// the flash holds what was written there.
u8 untyped_type(zone_desc *zone, scb_state *du, const flash_addr *fa, u8 type, u32 flags)
{
    // For wb 0 an untyped read stays untyped, so it is not served from the cache.
    if (type || !READ_ONCE(eu_cache) || (flags & GEN_F_NO_CACHE) || !fa->wb) return type;
    for (u8 t = 0xB0; t <= 0xB4; t++) {
        if (!wbcache_type_cacheable(t) ||
            !wbcache_obj_find(zone, du, t, (u32)fa->eb, (u32)fa->wb))
            continue;
        printk(" [%s:%d]: ERR: wb %d is eul_page but euc_type (%x) invalid ?!\n", __func__,
               __LINE__, (int)fa->wb, (unsigned)type);
        return t;
    }
    return 0;
}

} // namespace

u32 wbcache_lookup_copy(zone_desc *zone, scb_state *du, const flash_addr *fa, u64 zone_off, u32 len,
                        void *dst, u8 type, u32 flags)
{
    // Returns the bytes copied, or 0 when the cache has no copy and the data must come from the
    // flash.
    type = untyped_type(zone, du, fa, type, flags);
    if (!type || !__wb_is_eul_page(zone, type, (u32)fa->wb, flags)) return 0;
    u8 types[3];
    const u32 nt = search_types(type, types);
    u32 done = 0;
    for (u32 i = 0; i < nt; i++) {
        wbcache_obj *o = wbcache_obj_find_lock(zone, du, types[i], (u32)fa->eb, (u32)fa->wb);
        if (!o) continue;
        const u32 off = (u32)(zone_off % zone->du_wr_page);
        FMM_ASSERT((u64)off + len <= zone->du_wr_page);
        memcpy(dst, static_cast<u8 *>(o->buf) + off, len);
        spin_unlock(&o->lock);
        // The search goes on after a hit to prove that no second type holds the same write block.
        FMM_ASSERT(!done);
        done = len;
    }
    return served(zone, done);
}

u32 wbcache_lookup_copy_pbn(zone_desc *zone, scb_state *du, const flash_addr *fa, ndm_pbn_req *req,
                            u8 type)
{
    type = untyped_type(zone, du, fa, type, req->flags);
    if (!type || !__wb_is_eul_page(zone, type, (u32)fa->wb, req->flags)) return 0;
    u8 types[3];
    const u32 nt = search_types(type, types);
    for (u32 i = 0; i < nt; i++) {
        wbcache_obj *o = wbcache_obj_find_lock(zone, du, types[i], (u32)fa->eb, (u32)fa->wb);
        if (!o) continue;
        u32 total = 0;
        // All pieces are copied under one hold of the lock, so they come from the same copy. Each
        // goes to its own host address.
        for (u32 k = 0; k < req->count && k < NDM_PBN_PIECES; k++) {
            const ndm_pbn_piece *pc = &req->piece[k];
            const u32 off = (u32)(pc->zone_off % zone->du_wr_page);
            FMM_ASSERT((u64)off + pc->len <= zone->du_wr_page);
            memcpy(reinterpret_cast<void *>(pc->host), static_cast<u8 *>(o->buf) + off, pc->len);
            total += pc->len;
        }
        spin_unlock(&o->lock);
        return served(zone, total);
    }
    return 0;
}

u32 wbcache_lookup_copy_pbn2(zone_desc *zone, scb_state *du, const flash_addr *fa, u64 zone_off,
                             u32 len, void *dst, u32 flags, u8 type)
{
    type = untyped_type(zone, du, fa, type, flags);
    if (!type || !__wb_is_eul_page(zone, type, (u32)fa->wb, flags)) return 0;
    u8 types[3];
    const u32 nt = search_types(type, types);
    for (u32 i = 0; i < nt; i++) {
        wbcache_obj *o = wbcache_obj_find_lock(zone, du, types[i], (u32)fa->eb, (u32)fa->wb);
        if (!o) continue;
        const u32 n = len / 512;
        for (u32 j = 0; j < n; j++) {
            // Takes 512 bytes from every 4096: a length of 4096 gives 8 chunks, read at offsets 0,
            // 4096 and so on up to 28672 when zone_off starts a 32 KiB page. They are packed
            // together in dst, and a remainder below 512 is not counted.
            const u32 off = (u32)((zone_off + 4096ull * j) % zone->du_wr_page);
            FMM_ASSERT((u64)off + 512 <= zone->du_wr_page);
            memcpy(static_cast<u8 *>(dst) + 512 * j, static_cast<u8 *>(o->buf) + off, 512);
        }
        spin_unlock(&o->lock);
        return served(zone, n * 512);
    }
    return 0;
}

// ---- erase

void wbcache_eb_wbobjs_purge(zone_desc *zone, scb_state *du, int eb)
{
    // Runs before the erase: it waits for stabilising writes already issued, drops the copies and
    // then resets the order state. Resetting first would let new writes in while old copies were
    // still being found.
    FMM_ASSERT(eb >= 0 && (u32)eb < du->num_eb_states);
    eb_state *e = &du->eb_states[eb];
    spin_lock(&du->eb_lock);
    e->flags |= EBS_PURGE_WAIT;
    if ((e->flags & EBS_STAB_ISSUED) && !(e->flags & EBS_STABLE)) {
        // eb_flags takes eb_lock for each test of the condition, so the lock has to be dropped for
        // the wait.
        spin_unlock(&du->eb_lock);
        wait_event_interruptible(du->eb_wait, eb_flags(du, e) & EBS_STABLE);
        spin_lock(&du->eb_lock);
        FMM_ASSERT(e->flags & EBS_STABLE);
    }
    spin_unlock(&du->eb_lock);
    for (u32 t = 0; t < NDM_EUC_TYPES; t++)
        for (u32 p = 0; p < 2; p++) {
            wbcache_group *g = &du->wbc[t][p];
            for (wbcache_obj &o : g->objs)
                if (ld(&o.eb) == eb) wbcache_obj_chk_purge(zone, &o, (u32)eb);
            spin_lock(&g->lock);
            // Otherwise the group's next write would ask for this erased block to be stabilised.
            if (g->cur_eb == eb) g->cur_eb = -1;
            spin_unlock(&g->lock);
        }
    spin_lock(&du->eb_lock);
    // With both at -1 the next write must start at wb 0. Setting the flags to EBS_PURGED also
    // clears the wait and stabilising marks.
    e->last_wb_gen = e->last_wb_sub = -1;
    e->mask[0] = e->mask[1] = 0;
    e->flags = EBS_PURGED;
    e->uncached = 0;
    spin_unlock(&du->eb_lock);
}

// What the order check at generation would refuse, refused before: a
// write the order check stops would stop the host.
int ndm_wb_write_allowed(zone_desc *zone, u64 zone_off, u32 planes, s32 *next)
{
    // `next` receives the one write block the first plane would accept, or -1 when there is none.
    // It is set before the early returns, so a refused address leaves -1.
    if (next) *next = -1;
    if (!zone->du_bytes || !zone->du_eb || !zone->du_wr_page || planes < 1 || planes > 2)
        return -EINVAL;
    flash_addr fa;
    ndm_decompose(zone, zone_off, &fa);
    if (fa.du < 0 || (u32)fa.du >= zone->num_dus || fa.wb < 0 || (u32)fa.wb > wbc_last_wb(zone))
        return -EINVAL;
    scb_state *du = &zone->scbs[fa.du];
    if ((u32)fa.eb + planes > du->num_eb_states || (planes == 2 && (fa.eb & 1))) return -EINVAL;
    int rc = 0;
    spin_lock(&du->eb_lock);
    for (u32 p = 0; p < planes; p++) {
        const eb_state *e = &du->eb_states[fa.eb + p];
        const bool open = e->flags == 0 || e->flags == EBS_PURGED;
        // Generation and submission must agree, or a write is still on its way: 6 and 6 allow 7,
        // while 7 and 6 allow nothing.
        const s32 n = open && e->last_wb_gen == e->last_wb_sub ? e->last_wb_gen + 1 : -1;
        // Both planes have to expect the same write block; a mismatch on either one refuses the
        // write.
        if (n > (s32)wbc_last_wb(zone) || n != fa.wb) rc = -EINVAL;
        if (next && p == 0) *next = n > (s32)wbc_last_wb(zone) ? -1 : n;
    }
    spin_unlock(&du->eb_lock);
    return rc;
}

// Offered to the FTL; nothing calls it.
int read_verify_stable_wb(scb_state *du, u8 type, u32 eb, u32 wb, int stage)
{
    spin_lock(&du->eb_lock);
    const eb_state *e = &du->eb_states[eb];
    const s32 last = stage ? e->last_wb_sub : e->last_wb_gen;
    spin_unlock(&du->eb_lock);
    // Write block 4 is stable once 15 has been reached: last 12 gives 0 and last 15 gives 1. A
    // block with nothing written since its purge also counts as stable.
    if (last == -1 || (u32)last >= wbc_stabilizer_of(du->zone, wb)) return 1;
    FMM_LOG(du->dev ? du->dev->feature : nullptr, FMM_SEV_INFO, 'I', 0x10,
            "Read_verify SCB %p EB %u WB %u last used wb %u EU type %x\n", (void *)du, eb, wb,
            (unsigned)last, (unsigned)type);
    return 0;
}

void wbcache_stats_show(void *) {}

} // namespace ncxv3
