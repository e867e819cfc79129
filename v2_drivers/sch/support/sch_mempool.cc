// The I/O memory pools as this generation makes them: objects 8-byte
// aligned, and more objects coming back than a capped pool handed out
// stops the card, since its accounting can no longer be trusted.
#include "port_freeze.h"
#include "sch_support.h"

namespace ncxv2
{

namespace
{
void mempool_over_free(ndm_mempool *p, int n, int out)
{
    if (n == 1)
        port_freeze(p->feature, p->frozen, " No objs in mempool");
    else
        port_freeze(p->feature, p->frozen, "cannot free %d objs,only %d objs available", n, out);
}
} // namespace

int ndm_mempool_create(ncxcommon::debugctrl *feature, const char *name, u64 obj_size, int min,
                       int cap, ndm_mempool **result, u32 *frozen)
{
    int err = ndm_mempool_create(feature, name, obj_size, 8, min, cap, result, nullptr);
    if (err) return err;
    (*result)->frozen = frozen;
    (*result)->over_free_stops = true;
    ndm_mempool_set_over_free(*result, mempool_over_free);
    return 0;
}

} // namespace ncxv2
