// The write-back cache until it is built: nothing is cached, every read
// goes to the flash. Weak, so the cache's own definitions replace these.
#include "wbcache.h"

namespace ncxv3
{

__attribute__((weak)) int wbcache_type_cacheable(u8) { return 0; }
// The write-block positions of an erase block whose pages stay unstable
// until a later program.
__attribute__((weak)) int wb_is_eul_page(u32 wb)
{
    return (wb <= 500 && wb % 4 == 0) || (wb >= 6 && wb <= 506 && (wb - 6) % 4 == 0);
}
__attribute__((weak)) int __wb_is_eul_page(zone_desc *, u8, u32, u32) { return 0; }
__attribute__((weak)) void wbcache_note_wrdesc(zone_desc *, superbuf *, sbobj *, const flash_addr *,
                                               u8, u64, u32, u64, int)
{
}
__attribute__((weak)) void wbcache_validate_wb_alloc_order(zone_desc *, scb_state *, superbuf *,
                                                           const flash_addr *, u64, int)
{
}
__attribute__((weak)) void wbcache_setup_cacheable(zone_desc *, scb_state *, superbuf *) {}
__attribute__((weak)) int wbcache_cache_data(zone_desc *, superbuf *, sbobj *, int, void *) { return 0; }
__attribute__((weak)) void wbcache_check_evict(zone_desc *, superbuf *) {}
__attribute__((weak)) u32 wbcache_lookup_copy(zone_desc *, scb_state *, const flash_addr *, u64, u32,
                                              void *, u8, u32)
{
    return 0;
}
__attribute__((weak)) u32 wbcache_lookup_copy_pbn(zone_desc *, scb_state *, const flash_addr *,
                                                  ndm_pbn_req *, u8)
{
    return 0;
}
__attribute__((weak)) u32 wbcache_lookup_copy_pbn2(zone_desc *, scb_state *, const flash_addr *, u64,
                                                   u32, void *, u32, u8)
{
    return 0;
}
__attribute__((weak)) void wbcache_eb_wbobjs_purge(zone_desc *, scb_state *, int) {}

} // namespace ncxv3
