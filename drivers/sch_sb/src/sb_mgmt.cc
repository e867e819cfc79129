// A drive's superbuffer pool and the engine's queues: reservation, taking
// and returning superbuffers, the doorbell, the completion ring drained by
// the completion thread, and the scheduler thread.
#include "sb_mgmt.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "fmm_log.h"
#include "sch_ctrs.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "plat/sched.h"
#include "port_card.h"
#include "port_freeze.h"
#include "sch_regs.h"
#include "sch_submit.h"

namespace ncxv3
{

// Set while the drives come up, so that their superbuffers spread over all
// lists; the FTL's start clears it.
int ndm_init_cpu = 1;
// The completion thread's longest idle wait, in ticks.
int comp_thr_to = 50;
// A superbuffer at the card this long (ticks) means the card stopped
// answering.
int sb_card_timeout = 3000;

namespace
{

vmk_TimerCycles yield_cycles()
{
    return vmk_TimerUSToTC(SB_YIELD_US);
}

// Yields when the deadline has passed at `now` and sets the next one.
void yield_at(vmk_TimerCycles now, vmk_TimerCycles *deadline)
{
    if (now >= *deadline) {
        vmk_WorldYield();
        *deadline = vmk_GetTimerCycles() + yield_cycles();
    }
}

// Yields when the deadline has passed and sets the next one.
void maybe_yield(vmk_TimerCycles *deadline)
{
    yield_at(vmk_GetTimerCycles(), deadline);
}

int pick_list(common_sb *sb)
{
    if (READ_ONCE(ndm_init_cpu)) {
        u32 k = READ_ONCE(sb->rr_list);
        WRITE_ONCE(sb->rr_list, k + 1);
        return (int)(k % SB_NUM_LISTS);
    }
    return smp_processor_id() % SB_NUM_LISTS;
}

// The number taken from list k, or -1 when it has none free.
int take_from_list(common_sb *sb, int k)
{
    spin_lock(&sb->list_lock[k]);
    unsigned long w = READ_ONCE(sb->free_map[k]);
    if (!w) {
        spin_unlock(&sb->list_lock[k]);
        return -1;
    }
    int b = (int)__ffs(w);
    WRITE_ONCE(sb->free_map[k], w & ~(1ul << b));
    spin_unlock(&sb->list_lock[k]);
    return k * SB_PER_LIST + b;
}

wait_queue_head_t *class_wait(common_sb *sb, u32 cls)
{
    return cls == SB_CLASS_FTL ? &sb->ftl_wait : &sb->user_wait;
}

atomic_t *class_count(common_sb *sb, u32 cls)
{
    return cls == SB_CLASS_FTL ? &sb->ftl_cnt : &sb->user_cnt;
}

// Sleeps on the class's queue until `count` more fit under its cap; a signal
// does not end the wait. Requests for one superbuffer of the user class wait
// exclusively (a release wakes one of them); others are woken by every
// release, so that a large request never holds a small one back.
void wait_for_room(common_sb *sb, u32 cls, int count)
{
    wait_queue_head_t *wq = class_wait(sb, cls);
    atomic_t *n = class_count(sb, cls);
    auto room = [&] { return atomic_read(n) + count <= SB_CLASS_MAX; };
    if (room()) return;
    PLAT_MIGHT_SLEEP("reserve_early_sb");
    const bool exclusive = cls == SB_CLASS_USER && count == 1;
    if (plat::wait_event_common(wq, room, -1, true, exclusive) == -ERESTARTSYS)
        (void)plat::wait_event_common(wq, room, -1, false);
}

int reserve_ftl(common_sb *sb, int c, int nowait)
{
    for (;;) {
        int nw = atomic_add_return(c, &sb->ftl_cnt);
        if (nw > SB_CLASS_MAX) {
            atomic_sub(c, &sb->ftl_cnt);
            if (nowait) return -1;
            wait_for_room(sb, SB_CLASS_FTL, c);
            continue;
        }
        // Filling the class: back only once a holder has released one.
        if (atomic_read(&sb->ftl_cnt) >= SB_CLASS_MAX) wait_for_room(sb, SB_CLASS_FTL, 1);
        return 0;
    }
}

int reserve_user(common_sb *sb, int c, int nowait)
{
    // The clock is read only for a reservation that may wait: one that
    // finds room at once (nearly every one) reads none.
    vmk_TimerCycles stamp = 0, last_yield = 0;
    if (atomic_read(&sb->user_cnt) > SB_CLASS_MAX) stamp = last_yield = vmk_GetTimerCycles();
    for (;;) {
        if (atomic_add_return(c, &sb->user_cnt) <= SB_CLASS_MAX) break;
        atomic_sub(c, &sb->user_cnt);
        if (nowait) return -1;
        if (!stamp) stamp = last_yield = vmk_GetTimerCycles();
        if (vmk_GetTimerCycles() - last_yield >= yield_cycles()) {
            vmk_WorldYield();
            last_yield = vmk_GetTimerCycles();
        }
        wait_for_room(sb, SB_CLASS_USER, c);
    }
    if (stamp) {
        sb->alloc_wait_cycles += vmk_GetTimerCycles() - stamp;
        sb->alloc_waits++;
    }
    return 0;
}

} // namespace

superbuf *sb_by_num(common_sb *sb, u32 n)
{
    if (n >= SB_NUM_SUPERBUFS || !sb->group_base[n / SB_PER_GROUP]) return nullptr;
    return (superbuf *)((u8 *)sb->group_base[n / SB_PER_GROUP] +
                        (size_t)(n % SB_PER_GROUP) * SBE_SB_BYTES);
}

// ---------------------------------------------------------------- pool

common_sb *init_common_sb(dev_instance *dev)
{
    auto *sb = (common_sb *)kzalloc(sizeof(common_sb), GFP_KERNEL);
    if (!sb) return nullptr;
    dev->sb_pool = sb;
    port_card *card = dev->card;
    sb->card = card;
    sb->rr_list = 0;
    memset(sb->outstanding, 0, sizeof(sb->outstanding));
    init_waitqueue_head(&sb->ftl_wait);
    init_waitqueue_head(&sb->user_wait);
    init_waitqueue_head(&sb->compq_wait);
    init_waitqueue_head(&sb->sch_wait);
    atomic_set(&sb->user_cnt, 0);
    atomic_set(&sb->ftl_cnt, 0);
    atomic_set(&sb->no_sb_count, 0);
    for (int k = 0; k < SB_NUM_LISTS; k++) {
        spin_lock_init(&sb->list_lock[k]);
        sb->free_map[k] = ~0ul;
    }
    init_defq(&sb->defq);
    atomic_set(&sb->nonblock_allocs, 0);
    atomic_set(&sb->pending, 0);
    atomic_set(&sb->errors, 0);

    for (u32 g = 0; g < SB_NUM_GROUPS; g++)
        sb->group_base[g] = pdh_init_superbufs(card, g);
    for (u32 n = 0; n < SB_NUM_SUPERBUFS; n++) {
        superbuf *s = sb_by_num(sb, n);
        if (!s) goto fail;
        s->host.sb_num = n;
        sb_state_set(s, SB_STATE_FREE);
    }
    pdh_write_firmware_control(card, pdh_read_firmware_control(card) & ~0x80u);
    sb->phase = 1;

    sb->respq = (u32 *)pdh_init_pardix_respq(card, 0);
    if (!sb->respq) goto fail;
    sb->respq_head = pdh_read_db_aq_tail(card, 0) % SB_RING_ENTRIES;
    sb->respq_tail = sb->respq_head;

    sb->errq[0] = (eqe *)pdh_init_error_attnq(card, 0);
    if (!sb->errq[0]) goto fail;
    sb->errq_head[0] = pdh_read_eq_tail(card, 0) % SB_ERRQ_ENTRIES;
    // Entries from before are dropped: the drain goes by the valid word,
    // so none may read as valid.
    memset(sb->errq[0], 0, SB_ERRQ_ENTRIES * sizeof(eqe));
    pdh_write_eq_head(card, 0, sb->errq_head[0]);

    if (pardix_err_handling_init()) goto fail;
    pdh_init_respq_base(card);
    pdh_init_errq_base(card);
    return sb;

fail:
    sb->respq = nullptr;
    for (u32 g = 0; g < SB_NUM_GROUPS; g++)
        pdh_deinit_superbufs(card, &sb->group_base[g]);
    dev->sb_pool = nullptr;
    kfree(sb);
    return nullptr;
}

void deinit_common_sb(void *, common_sb *sb)
{
    if (!sb) return;
    port_card *card = sb->card;
    pdh_deinit_error_attnq(card, (void **)&sb->errq[0]);
    sb->errq_head[0] = sb->errq_head[1] = 0;
    pdh_deinit_superbuf_attnq(card, &sb->sb_attnq);
    sb->unused_words[0] = sb->unused_words[1] = 0;
    for (u32 g = 0; g < SB_NUM_GROUPS; g++)
        pdh_deinit_superbufs(card, &sb->group_base[g]);
    kfree(sb);
}

int reserve_early_sb(common_sb *sb, int, int cls, int count, int nowait)
{
    // More than a class holds would wait for good.
    if (count > SB_CLASS_MAX) return -1;
    return cls == SB_CLASS_FTL ? reserve_ftl(sb, count, nowait) : reserve_user(sb, count, nowait);
}

int get_early_sb(common_sb *sb, int, int cls, int count, int nowait, superbuf **result,
                 int full_clear)
{
    FMM_ASSERT(count > 0);
    if (reserve_early_sb(sb, -1, cls, count, nowait)) {
        result[0] = nullptr;
        return -1;
    }
    // The yield's deadline is set at the first wait: a get that finds its
    // superbuffers at once reads no clock for it.
    vmk_TimerCycles deadline = 0;
    for (int i = 0; i < count; i++) {
        int n = take_from_list(sb, pick_list(sb));
        for (u32 probe = 0; n < 0; probe++) {
            n = take_from_list(sb, (int)(probe % SB_NUM_LISTS));
            if (n < 0 && probe >= SB_NUM_LISTS - 1) {
                atomic_inc(&sb->no_sb_count);
                if (!deadline) deadline = vmk_GetTimerCycles() + yield_cycles();
                maybe_yield(&deadline);
                cpu_relax();
            }
        }
        superbuf *s = sb_by_num(sb, (u32)n);
        u32 st = sb_state(s);
        if (st != SB_STATE_FREE) {
            FMM_ALWAYS(nullptr, 0, 'E', "<0>Allocated SBUF %p %d is in invalid state %x \n", s,
                       n % SB_PER_LIST, st);
            FMM_ASSERT(st == SB_STATE_FREE);
        }
        result[i] = s;
    }
    for (int i = 0; i < count; i++) {
        superbuf *s = result[i];
        reserved_sb_init(sb, s, s->host.sb_num, (u32)cls, full_clear);
        sb_state_set(s, SB_STATE_ALLOC);
        s->hdr.sb_class = (u32)cls;
    }
    return 0;
}

superbuf *get_early_sb_nonblock(common_sb *sb, int)
{
    if (atomic_add_return(1, &sb->user_cnt) > SB_CLASS_MAX) {
        atomic_sub(1, &sb->user_cnt);
        return nullptr;
    }
    int n = take_from_list(sb, pick_list(sb));
    for (int k = 0; n < 0 && k < SB_NUM_LISTS; k++)
        n = take_from_list(sb, k);
    if (n < 0) {
        atomic_sub(1, &sb->user_cnt);
        return nullptr;
    }
    atomic_inc(&sb->nonblock_allocs);
    FMM_ASSERT(n < (int)SB_NUM_SUPERBUFS);
    superbuf *s = sb_by_num(sb, (u32)n);
    u32 st = sb_state(s);
    if (st != SB_STATE_FREE)
        FMM_ERR(nullptr, "Allocated SBUF %p %d is in invalid state %x \n", s, n % SB_PER_LIST, st);
    reserved_sb_init(sb, s, (u32)n, SB_CLASS_USER, 1);
    sb_state_set(s, SB_STATE_ALLOC);
    return s;
}

void put_early_sb(common_sb *sb, superbuf *s)
{
    sb_log_stamp(s, true);
    u32 n = s->host.sb_num;
    u32 cls = s->hdr.sb_class;
    FMM_ASSERT(n < SB_NUM_SUPERBUFS);
    sb_state_set(s, SB_STATE_FREE);
    int k = (int)(n / SB_PER_LIST);
    spin_lock(&sb->list_lock[k]);
    WRITE_ONCE(sb->free_map[k], READ_ONCE(sb->free_map[k]) | 1ul << (n % SB_PER_LIST));
    spin_unlock(&sb->list_lock[k]);
    atomic_dec(class_count(sb, cls));
    wake_up(class_wait(sb, cls));
}

namespace
{
// A new use of a scratch area. Most of it is read only up to a count that
// the reset clears (the DMA mappings, the write-back cache's descriptors)
// or per command slot the generators fill (the slots' host addresses):
// those are left as they are, but for the slots the last use filled, so
// that no slot keeps an address of another request. `cnt` is the last
// use's command count of each group.
void scratch_reset(ndm_scratch *sc, const u16 *cnt)
{
    static_assert(offsetof(ndm_scratch, maps) < offsetof(ndm_scratch, slot_addr) &&
                  offsetof(ndm_scratch, slot_hint) < offsetof(ndm_scratch, split_from) &&
                  offsetof(ndm_scratch, split_from) < offsetof(ndm_scratch, wbc_desc) &&
                  offsetof(ndm_scratch, wbc_desc) < offsetof(ndm_scratch, obj));
    char *b = reinterpret_cast<char *>(sc);
    memset(b, 0, offsetof(ndm_scratch, maps));
    for (u32 g = 0; g < SBE_CMD_GROUPS; g++) {
        const u32 first = sbe_group_first[g];
        const u32 n = min_t(u32, cnt[g], min_t(u32, sbe_group_max[g], SBE_CMD_SLOTS - first));
        memset(&sc->slot_addr[first], 0, n * sizeof(sc->slot_addr[0]));
        memset(&sc->slot_hint[first], 0, n * sizeof(sc->slot_hint[0]));
    }
    memset(b + offsetof(ndm_scratch, split_from), 0,
           offsetof(ndm_scratch, wbc_desc) - offsetof(ndm_scratch, split_from));
    memset(b + offsetof(ndm_scratch, obj), 0, sizeof(*sc) - offsetof(ndm_scratch, obj));
}
} // namespace

void reserved_sb_init(common_sb *sb, superbuf *s, u32 n, u32 cls, int full_clear)
{
    FMM_ASSERT(sb_by_num(sb, n) == s);
    vmk_TimerCycles now = vmk_GetTimerCycles();
    u32 state = sb_state(s);
    pdh_sb_host host = s->host;
    u64 gen = s->hdr.generation;
    u8 clean = s->hdr.companion_clean;
    int uses = atomic_read(&s->hdr.use_count);
    u16 cnt[SBE_CMD_GROUPS];
    memcpy(cnt, s->hdr.cmd_cnt, sizeof(cnt));
    if (full_clear)
        memset((void *)s, 0, sizeof(*s));
    else
        memset((void *)&s->hdr, 0, sizeof(s->hdr));
    s->host = host;
    sb_state_set(s, state);
    s->hdr.generation = gen + 1;
    // A companion nobody took since it was zeroed is zero still: its
    // 8 KB clear would store the same bytes.
    if (full_clear && s->host.companion && !clean)
        memset(s->host.companion, 0, PDH_SB_COMPANION_SIZE);
    s->hdr.companion_clean = full_clear && s->host.companion ? 1 : clean;
    // One plain store of the new count: a locked operation would wait for
    // the clears' stores to drain (most of a get's cost).
    __atomic_store_n(&s->hdr.use_count.counter, uses + 1, __ATOMIC_RELAXED);
    INIT_LIST_HEAD(&s->hdr.link);
    ndm_scratch *sc = sb_scratch(s);
    if (sc) {
        scratch_reset(sc, cnt);
        INIT_LIST_HEAD(&sc->obj.du_link);
    }
    s->host.sb_num = n;
    s->hdr.sb_class = cls;
    s->hdr.alloc_ts = now;
    if (sc) sc->obj.sb = s;
}

int get_sb_core(void *, superbuf *s)
{
    FMM_ASSERT(s->host.sb_num < SB_NUM_SUPERBUFS);
    return 0;
}

// ---------------------------------------------------------------- submission

namespace
{
void raise_max(int *m, int v)
{
    int cur = __atomic_load_n(m, __ATOMIC_RELAXED);
    while (v > cur &&
           !__atomic_compare_exchange_n(m, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// What a doorbell carries, for the drive's statistics: its submission
// objects (a DW-write's issued ones, else one) and the DUs they serve, the
// delayed writes among them, and the largest of each so far.
void count_submission(dev_instance *dev, superbuf *s)
{
    ndm_scratch *sc = sb_scratch(s);
    if (!sc) return;
    u32 objs = 1, dus = 0;
    if (s->hdr.sb_type_tag == SB_TYPE_DW_WRITE) {
        u64 seen[NDM_DU_MASK_WORDS] = {};
        const u64 mask = sc->sub.issue_mask;
        objs = (u32)__builtin_popcountll(mask);
        for (u32 j = 0; j < NDM_SB_OBJS; j++)
            if ((mask >> j) & 1) {
                const u32 du = scratch_obj(sc, j)->du;
                seen[du / 64] |= 1ull << (du % 64);
            }
        for (u64 w : seen)
            dus += (u32)__builtin_popcountll(w);
        __atomic_fetch_add(&ndm_total_dw_writes, (u64)objs, __ATOMIC_RELAXED);
    } else {
        for (u64 w : sc->sub.du_mask)
            dus += (u32)__builtin_popcountll(w);
    }
    if (dev->ctrs && dev->ctrs->percpu) {
        mp_ctr_grp_add(dev->ctrs, DS_SBOBJ_SUBMITTED, objs);
        mp_ctr_grp_add(dev->ctrs, DS_DU_SUBMITTED, dus);
    }
    raise_max(&ndm_max_sbobj, (int)objs);
    raise_max(&ndm_max_du, (int)dus);
}
} // namespace

int submit_superbuf(common_sb *sb, superbuf *s, u64 db)
{
    u32 n = s->host.sb_num;
    if (n >= SB_NUM_SUPERBUFS) return -EINVAL;
    u32 st = sb_state(s);
    if ((st & 7) != SB_STATE_ALLOC) {
        FMM_ERR(nullptr, "SUBMIT superbuf %p in invalid state %x \n", s, st);
        FMM_ASSERT((st & 7) == SB_STATE_ALLOC);
    }
    sb_state_or(s, SB_STATE_SUBMITTED);
    smp_mb();
    s->hdr.submit_ts = vmk_GetTimerCycles();
    if (s->hdr.zone) {
        count_submission(s->hdr.zone->dev, s);
        add_sbuf_to_sb_log(s->hdr.zone->dev, s);
    }
    atomic_inc(&sb->pending);
    // The bit last: whoever finds it finds the superbuffer at the card.
    set_bit(n, sb->outstanding);
    if (READ_ONCE(sb->card_gone)) {
        // Nothing reaches a card that is gone: the completion thread
        // fails it.
        wake_up(&sb->compq_wait);
        return 0;
    }
    pdh_write_pard_db(sb->card, n, db | (u64)n << SBE_DB_SB_SHIFT);
    return 0;
}

void sb_intr_handler(void *arg)
{
    auto *dev = (dev_instance *)arg;
    common_sb *sb = dev->sb_pool;
    __atomic_add_fetch(&sb->intr_count, 1, __ATOMIC_RELAXED);
    if (__atomic_load_n(&sb->intr_pending, __ATOMIC_RELAXED) == 1)
        __atomic_add_fetch(&sb->multi_intr, 1, __ATOMIC_RELAXED);
    (void)xchg(&sb->intr_pending, 1u);
    wake_up(&sb->compq_wait);
}

int sb_has_error(u32 ce, int *index)
{
    u32 f = (ce & SBE_CE_ERR_MASK) >> SBE_CE_ERR_SHIFT;
    if (!f) return 0;
    *index = __builtin_ctz(f);
    return 1;
}

// ---------------------------------------------------------------- completion

namespace
{

// The entry at the head once the engine has published it (its tail
// register, read when the entries seen so far are used up) and when it
// carries the current phase.
bool ring_entry(common_sb *sb, u32 *e)
{
    if (sb->respq_head == sb->respq_tail) {
        sb->respq_tail = pdh_read_db_aq_tail(sb->card, 0) % SB_RING_ENTRIES;
        // An unchanged tail is an empty ring, or a full one: only with
        // every superbuffer at the engine can there be 2048 entries.
        if (sb->respq_head == sb->respq_tail &&
            2 * atomic_read(&sb->pending) < (int)SB_RING_ENTRIES)
            return false;
    }
    u32 v = __atomic_load_n(&sb->respq[sb->respq_head], __ATOMIC_ACQUIRE);
    if ((v & SBE_CE_PHASE) != sb->phase) return false;
    *e = v;
    return true;
}

int completion_kind(superbuf *s, bool early)
{
    ndm_scratch *sc = sb_scratch(s);
    u32 tag = s->hdr.sb_type_tag;
    bool needs_early = tag == SB_TYPE_DW_COMMIT || (tag == SB_TYPE_NOEWT && sc && sc->g2_issued);
    if (!needs_early) return early ? SB_COMP_EARLY : SB_COMP_FINAL;
    if (early) {
        if (sc) sc->early_seen = 1;
        return SB_COMP_EARLY;
    }
    return sc && sc->early_seen ? SB_COMP_FINAL : SB_COMP_FINAL_NO_EARLY;
}

void refuse_entry(common_sb *sb, const char *what, u32 a, u32 b)
{
    atomic_inc(&sb->bad_entries);
    FMM_ERR(nullptr, "Drive card entry dropped: %s (0x%x 0x%x)\n", what, a, b);
}

} // namespace

int sb_eqe_target(common_sb *sb, const eqe *e, superbuf **out, u32 *slot)
{
    u32 w7 = e->w[7];
    u32 n = (w7 >> SBE_EQE_SB_SHIFT) & SBE_EQE_SB_MASK;
    u32 g = (w7 >> SBE_EQE_GROUP_SHIFT) & SBE_EQE_GROUP_MASK;
    u32 idx = w7 & SBE_EQE_IDX_MASK;
    superbuf *s = sb_by_num(sb, n);
    if (!s) {
        refuse_entry(sb, "error entry for no superbuffer", w7, e->w[0]);
        return -EINVAL;
    }
    if (s != sb->completing && !(sb_state(s) & SB_STATE_SUBMITTED)) {
        refuse_entry(sb, "error entry for a superbuffer not submitted", w7, e->w[0]);
        return -EINVAL;
    }
    u32 filled = s->hdr.cmd_cnt[g] < sbe_group_max[g] ? s->hdr.cmd_cnt[g] : sbe_group_max[g];
    if (idx >= filled) {
        refuse_entry(sb, "error entry for a command outside its group", w7, e->w[0]);
        return -EINVAL;
    }
    *out = s;
    *slot = sbe_group_first[g] + idx;
    return 0;
}

int sb_drain_pass(dev_instance *dev, common_sb *sb)
{
    vmk_TimerCycles deadline = vmk_GetTimerCycles() + yield_cycles();
    int total = 0;
    u32 entries = 0;
    for (;;) {
        if (READ_ONCE(sb->frozen) || READ_ONCE(sb->card_gone)) break;
        smp_mb();
        u32 e = 0;
        bool fresh = ring_entry(sb, &e);
        smp_mb();
        if (!fresh) {
            // One read of the clock (30 to 80 ns here) serves the mop-up's
            // start queue and the yield.
            const vmk_TimerCycles now = vmk_GetTimerCycles();
            int n = do_mopup_comp_work_at(dev, 1, now);
            yield_at(now, &deadline);
            if (!n) break;
            total += n;
            continue;
        }
        sb->respq_head = (sb->respq_head + 1) % SB_RING_ENTRIES;
        if (sb->respq_head == 0) sb->phase ^= 1;
        pdh_write_db_aq_head(sb->card, 0, sb->respq_head);
        smp_mb();

        u32 n = (e >> SBE_CE_SB_SHIFT) & SBE_CE_SB_MASK;
        superbuf *s = sb_by_num(sb, n);
        if (!s) {
            refuse_entry(sb, "completion for no superbuffer", e, n);
            continue;
        }
        bool early = e & SBE_CE_EARLY;
        e &= ~SBE_CE_EARLY;
        // Nothing of a superbuffer that is not at the engine is read: its
        // holder, if any, owns it.
        u32 st = sb_state(s);
        if (!(st & SB_STATE_SUBMITTED)) {
            if (early) {
                refuse_entry(sb, "early completion for a superbuffer not submitted", e, n);
                continue;
            }
            WRITE_ONCE(sb->frozen, 1u);
            port_freeze(nullptr, &dev->frozen, "Completion of Invalid SBUF %p %d", s, (int)st);
            break;
        }
        int kind = completion_kind(s, early);
        sb_log_stamp(s, false);
        if (kind != SB_COMP_EARLY) {
            // At the card until its final report.
            clear_bit(n, sb->outstanding);
            sb_state_clear(s, SB_STATE_SUBMITTED);
            atomic_dec(&sb->pending);
        }
        FMM_ASSERT(atomic_read(&s->hdr.use_count) != 0);
        smp_mb();
        if (e & SBE_CE_ERR_MASK) {
            atomic_inc(&sb->errors);
            sb_state_or(s, SB_STATE_ERROR);
            sb->completing = s;
            process_pardix_errs(dev, sb, 0);
            sb->completing = nullptr;
            ndm_scratch *sc = sb_scratch(s);
            superbuf *orig = sc ? sc->split_from : nullptr;
            if (s->hdr.sb_type_tag == SB_TYPE_DW_WRITE && orig) {
                sb_state_or(orig, SB_STATE_ERROR);
                u32 lo = (orig->hdr.saved_ce | (e & 0xFFFF) | orig->host.sb_num << 4) & 0xFFFF;
                u32 hi = (orig->hdr.saved_ce | (e & 0xFFFF0000u)) & 0xFFFF0000u;
                orig->hdr.saved_ce = hi | lo;
            } else {
                s->hdr.saved_ce = e;
            }
        }
        ndm_free_sb_resource(dev, s, kind);
        // The deadline is looked at every 8 entries, not after each: a
        // clock read per completion for a yield owed every 150 us.
        if (++entries % 16 == 0) check_for_overloaded_comp(dev);
        if (entries % 8 == 0) maybe_yield(&deadline);
    }
    if (entries) {
        const u32 k = 31 - (u32)__builtin_clz(entries);
        __atomic_fetch_add(&sb->pass_hist[k < SB_PASS_BUCKETS ? k : SB_PASS_BUCKETS - 1], 1,
                           __ATOMIC_RELAXED);
    }
    return total;
}

void sb_forced_bookkeeping(dev_instance *dev, common_sb *sb, int deferred_done)
{
    int f = atomic_read(&sb->forced);
    int handled = atomic_xchg(&sb->forced_handled, 0);
    atomic_sub(f < handled ? f : handled, &sb->forced);
    if (!deferred_done && f) {
        if (++sb->idle_forced > 1999999) {
            atomic_set(&sb->forced, 0);
            sb->idle_forced = 0;
            if (dev->ctrs && dev->ctrs->percpu) mp_ctr_grp_add(dev->ctrs, DS_FORCED_COMP_RESETS, 1);
        }
    }
}

namespace
{
bool any_outstanding(common_sb *sb)
{
    for (unsigned long &w : sb->outstanding)
        if (__atomic_load_n(&w, __ATOMIC_RELAXED)) return true;
    return false;
}

bool compq_has_work(dev_instance *dev, common_sb *sb)
{
    return READ_ONCE(sb->intr_pending) || atomic_read(&sb->forced) || comp_is_work_present(dev) ||
           comp_polled_pending(dev) ||
           (READ_ONCE(sb->card_gone) && (any_outstanding(sb) || sch_mop_up_pending(dev)));
}

// The frozen state of a drive whose card is gone. The completion thread
// that finds it is not parked: it fails what is at the card and what is
// rung later, so that owners hear back and the drive can be stopped.
void card_gone(dev_instance *dev, common_sb *sb, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void card_gone(dev_instance *dev, common_sb *sb, const char *fmt, ...)
{
    if (xchg(&sb->card_gone, 1u)) return;
    char reason[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    WRITE_ONCE(dev->frozen, 1u);
    port_dump_stack(dev->feature);
    FMM_ALWAYS(dev->feature, 3, 'E',
               "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information "
               "using ncx-diags utility. Then, replace this card.%s\n",
               task_pid(current), reason);
}
} // namespace

void sb_watch_card(dev_instance *dev, common_sb *sb)
{
    if (READ_ONCE(sb->card_gone) || atomic_read(&sb->pending) <= 0) return;
    // No engine register of a live card reads all ones.
    if (pdh_read_db_aq_tail(sb->card, 0) == ~0ull) {
        card_gone(dev, sb, "Drive %s does not answer\n", dev->name);
        return;
    }
    const u64 now = vmk_GetTimerCycles();
    const u64 limit = vmk_TimerUSToTC((u64)READ_ONCE(sb_card_timeout) * (1000000 / HZ));
    for (u32 w = 0; w < BITS_TO_LONGS(SB_NUM_SUPERBUFS); w++) {
        unsigned long m = __atomic_load_n(&sb->outstanding[w], __ATOMIC_ACQUIRE);
        while (m) {
            const u32 n = w * BITS_PER_LONG + (u32)__builtin_ctzl(m);
            m &= m - 1;
            superbuf *s = sb_by_num(sb, n);
            if (!s) continue;
            const u64 ts = __atomic_load_n(&s->hdr.submit_ts, __ATOMIC_ACQUIRE);
            // Rung after `now` was read: not late.
            if (ts >= now || now - ts <= limit) continue;
            // The bit may have been read before the superbuffer completed
            // and was taken again (its header cleared, or stamped anew):
            // only a stamp that still stands, on one still at the card,
            // says the card stopped answering.
            smp_mb();
            if (!ts || !test_bit(n, sb->outstanding) || !(sb_state(s) & SB_STATE_SUBMITTED) ||
                __atomic_load_n(&s->hdr.submit_ts, __ATOMIC_RELAXED) != ts)
                continue;
            card_gone(dev, sb, "Drive %s: superbuffer %u unanswered for %d ticks\n", dev->name, n,
                      READ_ONCE(sb_card_timeout));
            return;
        }
    }
}

void sb_drop_card_io(dev_instance *dev, common_sb *sb)
{
    // A completion thread that found the card frozen does nothing more.
    if (!sb->compq_task || READ_ONCE(sb->frozen)) return;
    if (!any_outstanding(sb) && !comp_is_work_present(dev)) return;
    if (any_outstanding(sb))
        card_gone(dev, sb, "Drive %s stopped with superbuffers at its card\n", dev->name);
    wake_up(&sb->compq_wait);
    while ((any_outstanding(sb) || comp_is_work_present(dev)) && !READ_ONCE(sb->frozen))
        msleep(1);
}

int sb_fail_outstanding(dev_instance *dev, common_sb *sb)
{
    int failed = 0;
    for (u32 w = 0; w < BITS_TO_LONGS(SB_NUM_SUPERBUFS); w++) {
        unsigned long m = __atomic_load_n(&sb->outstanding[w], __ATOMIC_ACQUIRE);
        while (m) {
            const u32 n = w * BITS_PER_LONG + (u32)__builtin_ctzl(m);
            m &= m - 1;
            if (!test_and_clear_bit(n, sb->outstanding)) continue;
            superbuf *s = sb_by_num(sb, n);
            if (!s || !(sb_state(s) & SB_STATE_SUBMITTED)) continue;
            const int kind = completion_kind(s, false);
            sb_state_clear(s, SB_STATE_SUBMITTED);
            atomic_dec(&sb->pending);
            sb_state_or(s, SB_STATE_ERROR);
            if (ndm_scratch *sc = sb_scratch(s)) {
                sc->card_lost = 1;
                // A split copy's errors are its original's.
                if (superbuf *orig = sc->split_from) {
                    sb_state_or(orig, SB_STATE_ERROR);
                    if (sb_scratch(orig)) sb_scratch(orig)->card_lost = 1;
                }
            }
            ndm_free_sb_resource(dev, s, kind);
            failed++;
        }
    }
    return failed;
}

int compq_thread(void *arg)
{
    auto *dev = (dev_instance *)arg;
    common_sb *sb = dev->sb_pool;
    __atomic_store_n(&sb->intr_count, 0, __ATOMIC_RELAXED);
    WRITE_ONCE(sb->intr_pending, 0u);
    __atomic_store_n(&sb->multi_intr, 0, __ATOMIC_RELAXED);
    pdh_write_eoi(sb->card);
    vmk_TimerCycles deadline = vmk_GetTimerCycles() + yield_cycles();
    while (!kthread_should_stop()) {
        (void)xchg(&sb->compq_awake, 0u);
        long r = 1;
        if (!compq_has_work(dev, sb)) {
            r = wait_event_interruptible_timeout(sb->compq_wait,
                                                 compq_has_work(dev, sb) || kthread_should_stop(),
                                                 READ_ONCE(comp_thr_to));
            // The yield is owed after continuous work; a wait gave the
            // processor up already.
            deadline = vmk_GetTimerCycles() + yield_cycles();
        }
        (void)xchg(&sb->compq_awake, 1u);
        if (kthread_should_stop()) return 0;
        if (r == 0) atomic_inc(&dev->comp_thr_timeouts);
        if (READ_ONCE(sb->frozen)) {
            // The card cannot be trusted: wait to be stopped.
            (void)wait_event_interruptible(sb->compq_wait, kthread_should_stop());
            continue;
        }
        if (READ_ONCE(sb->card_gone)) {
            // Failing one may issue what waited behind it; what waits for
            // the scheduler thread, parked on the frozen drive, is issued
            // here (a DU marked for it wakes this thread).
            while (sb_fail_outstanding(dev, sb) || sch_do_gone_mop_up(dev))
                maybe_yield(&deadline);
            while (do_mopup_comp_work(dev, 16))
                maybe_yield(&deadline);
            (void)comp_polled_pending(dev);
            // A DU still marked has its group's try-lock held elsewhere
            // for a moment: round again, giving the processor up.
            maybe_yield(&deadline);
            continue;
        }
        int done = sb_drain_pass(dev, sb);
        sb_forced_bookkeeping(dev, sb, done);
        maybe_yield(&deadline);
        if (r == 0 || time_after_eq(jiffies, sb->watched + HZ)) {
            sb->watched = jiffies;
            sb_watch_card(dev, sb);
        }
        if (READ_ONCE(sb->intr_pending)) {
            (void)xchg(&sb->intr_pending, 0u);
            pdh_write_eoi(sb->card);
        } else if (r == 0) {
            // An interrupt that never came leaves the engine's disarmed.
            pdh_write_eoi(sb->card);
        }
    }
    return 0;
}

int sch_thread(void *arg)
{
    auto *dev = (dev_instance *)arg;
    common_sb *sb = dev->sb_pool;
    vmk_TimerCycles deadline = vmk_GetTimerCycles() + yield_cycles();
    for (;;) {
        if (kthread_should_stop()) return 0;
        (void)xchg(&sb->sch_awake, 0u);
        if (!sch_is_work_present(dev) && !is_comp_thread_overloaded(dev)) {
            (void)wait_event_interruptible(sb->sch_wait, sch_is_work_present(dev) ||
                                                             is_comp_thread_overloaded(dev) ||
                                                             kthread_should_stop());
            deadline = vmk_GetTimerCycles() + yield_cycles();
        }
        (void)xchg(&sb->sch_awake, 1u);
        if (kthread_should_stop()) return 0;
        sch_work_fn(dev, 0);
        if (READ_ONCE(dev->frozen)) {
            // Its park ended (the host is stopping): the frozen drive
            // still has nothing for it, and parking again would only log
            // again. What waits is issued by the completion thread.
            (void)wait_event_interruptible(sb->sch_wait, kthread_should_stop());
            continue;
        }
        maybe_yield(&deadline);
    }
}

int start_compq_thread(dev_instance *dev, common_sb *sb)
{
    WRITE_ONCE(sb->compq_awake, 0u);
    task_struct *t = kthread_run(compq_thread, dev, "compq_thread");
    if (IS_ERR_OR_NULL(t)) return -1;
    sb->compq_task = t;
    return 0;
}

int start_sch_thread(dev_instance *dev, common_sb *sb)
{
    WRITE_ONCE(sb->sch_awake, 0u);
    task_struct *t = kthread_run(sch_thread, dev, "sch_thread");
    if (IS_ERR_OR_NULL(t)) return -1;
    sb->sch_task = t;
    return 0;
}

void stop_compq_thread(common_sb *sb)
{
    if (!sb->compq_task) return;
    kthread_stop(sb->compq_task);
    sb->compq_task = nullptr;
}

void stop_sch_thread(common_sb *sb)
{
    if (!sb->sch_task) return;
    kthread_stop(sb->sch_task);
    sb->sch_task = nullptr;
}

int ndm_poll_for_pending_ios(zone_desc *zone)
{
    dev_instance *dev = zone->dev;
    common_sb *sb = dev->sb_pool;
    for (;;) {
        int p = atomic_read(&zone->pending_ios);
        FMM_ASSERT(p >= 0);
        if (!p || READ_ONCE(sb->frozen) || READ_ONCE(sb->card_gone)) break;
        int done = sb_drain_pass(dev, sb);
        sb_forced_bookkeeping(dev, sb, done);
        cpu_relax();
    }
    return 0;
}

} // namespace ncxv3
