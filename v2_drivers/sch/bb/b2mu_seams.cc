// The NOR re-layout the bad-block table and the P/E store share.
#include "b2mu_v2.h"

#include <cstring>

#include "tsr_malloc.h"

namespace ncxv2
{

int migrate_b2mu_pemu_stats_v0v1(enor_handle h, const enor_part_params *pp, u8 *image, u64 len,
                                 u64 q)
{
    const u64 unit = pp->write_unit ? pp->write_unit : 1;
    // Every chunk the exchange touches lies inside the image.
    if (len % unit || !q || q > len / 64) return -EINVAL;
    u8 *tmp = (u8 *)kmalloc(q, GFP_KERNEL);
    if (!tmp) return -ENOMEM;
    for (u32 c = 0; c < 64; c++) {
        const u32 partner = nor_xchg_chunk(c);
        if (partner <= c) continue;
        u8 *a = image + q * c, *b = image + q * partner;
        memcpy(tmp, a, q);
        memcpy(a, b, q);
        memcpy(b, tmp, q);
    }
    int rc = 0;
    if (!(pp->capmask & ENOR_CAP_ENHANCED)) {
        // Programming only clears bits: every block the image covers is
        // erased, not just the first (the chip erases one at a time).
        const u64 leb = pp->leb_size ? pp->leb_size : len;
        for (u64 off = 0; !rc && off < len; off += leb)
            rc = enor_erase(h, off, leb);
    }
    if (!rc) rc = enor_write(h, image, 0, len);
    kfree(tmp);
    return rc;
}

} // namespace ncxv2
