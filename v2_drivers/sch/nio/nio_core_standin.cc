// The recording core (nio_core_standin.h).
#include "nio_core_standin.h"

#include "sch_dev.h"

namespace ncxv2
{

namespace
{
void record(zio *z, const nio_core_call &call)
{
    nio_core_standin *c = z->zone->core;
    if (!c) return;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // The log is a ring: ncalls counts every recorded call and its remainder picks the slot, so a
    // full log overwrites its oldest entry.
    c->calls[c->ncalls % NIO_CORE_CALLS] = call;
    c->ncalls++;
    spin_unlock_irqrestore(&c->lock, flags);
}

sch_polled_zios *pending_of(zone_desc *zd)
{
    sch_dev_state *s = zd_dev(zd);
    return s && s->polled && zd_slot(zd) < s->nzones ? &s->polled_zios[zd_slot(zd)] : nullptr;
}

} // namespace

void nio_core_standin_init(nio_core_standin *c)
{
    spin_lock_init(&c->lock);
    c->ncalls = 0;
    c->refuse_aggr = 0;
}

u32 nio_core_standin_ncalls(nio_core_standin *c)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    const u32 n = c->ncalls;
    spin_unlock_irqrestore(&c->lock, flags);
    return n;
}

nio_core_call nio_core_standin_call(nio_core_standin *c, u32 i)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    const u32 kept = c->ncalls < NIO_CORE_CALLS ? c->ncalls : NIO_CORE_CALLS;
    nio_core_call r{};
    // Index 0 is the oldest call still kept. With room for 4 calls and 6 made, kept is 4 and index
    // 0 reads slot (6 - 4 + 0) % 4 = 2. An index past the kept calls gives a zeroed record.
    if (i < kept) r = c->calls[(c->ncalls - kept + i) % NIO_CORE_CALLS];
    spin_unlock_irqrestore(&c->lock, flags);
    return r;
}

bool nio_core_record_submit(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 is_last,
                            int help)
{
    if (!z->zone->core) return false;
    record(z, {z, first, n, early, first_part, is_last, help, 0});
    return true;
}

bool nio_core_record_aggr(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 is_last, int help,
                          u8 *accepted)
{
    nio_core_standin *c = z->zone->core;
    if (!c) return false;
    *accepted = !c->refuse_aggr;
    // A refusal still returns true: the return value says that a recording core is present,
    // *accepted says how it answered, and a refused hand-over leaves no record.
    if (!*accepted) return true;
    record(z, {z, first, n, early, first_part, is_last, help, 1});
    return true;
}

void nio_core_end_zio(zio *z, s32 result)
{
    zone_desc *zd = z->zone;
    nio_zone *nz = zd_io(zd);
    if (sch_polled_zios *p = pending_of(zd)) {
        unsigned long flags;
        spin_lock_irqsave(&p->lock, flags);
        const bool listed = !list_empty(&z->pending_link);
        if (listed) list_del_init(&z->pending_link);
        spin_unlock_irqrestore(&p->lock, flags);
        // The count drops only if this call unlinked the zio, so ending one that was never listed
        // leaves pending alone.
        if (listed) nz->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (nz->ctrs && nz->ctrs->percpu) mp_ctr_grp_add(nz->ctrs, SCH_DS_IO_CALLBACK, 1);
    if (!z->pool) nz->early_completed.fetch_add(1, std::memory_order_acq_rel);
    z->result = result;
    nio *io = &z->io;
    // The callback is read before in_use drops, so whoever sees the nio as free and sets a new
    // end_io cannot change which one runs here.
    nio_end_io_fn fn = __atomic_load_n(&io->end_io, __ATOMIC_ACQUIRE);
    __atomic_store_n(&z->in_use, 0u, __ATOMIC_RELEASE);
    if (fn) fn(io, result);
}

} // namespace ncxv2
