// The write-back cache of unstable write blocks: what the command
// generators, submission and completion call. Until the cache is built
// these are weak stand-ins that cache nothing (wbcache_standin.cc).
#pragma once

#include "sch_gen.h"

namespace ncxv3
{

int wbcache_type_cacheable(u8 euc_type);
int wb_is_eul_page(u32 wb);
int __wb_is_eul_page(zone_desc *zone, u8 euc_type, u32 wb, u32 flags);

void wbcache_note_wrdesc(zone_desc *zone, superbuf *sb, sbobj *obj, const flash_addr *fa,
                         u8 euc_type, u64 zone_off, u32 len, u64 host, int first);
void wbcache_validate_wb_alloc_order(zone_desc *zone, scb_state *du, superbuf *sb,
                                     const flash_addr *fa, u64 cols, int stage);
void wbcache_setup_cacheable(zone_desc *zone, scb_state *du, superbuf *sb);
int wbcache_cache_data(zone_desc *zone, superbuf *sb, sbobj *obj, int nonewt, void *arg);
void wbcache_check_evict(zone_desc *zone, superbuf *sb);
// Lookups answer the bytes served from the cache, 0 when the read must go
// to the flash.
u32 wbcache_lookup_copy(zone_desc *zone, scb_state *du, const flash_addr *fa, u64 zone_off, u32 len,
                        void *dst, u8 euc_type, u32 flags);
u32 wbcache_lookup_copy_pbn(zone_desc *zone, scb_state *du, const flash_addr *fa,
                            ndm_pbn_req *req, u8 euc_type);
u32 wbcache_lookup_copy_pbn2(zone_desc *zone, scb_state *du, const flash_addr *fa, u64 zone_off,
                             u32 len, void *dst, u32 flags, u8 euc_type);
void wbcache_eb_wbobjs_purge(zone_desc *zone, scb_state *du, int eb);

} // namespace ncxv3
