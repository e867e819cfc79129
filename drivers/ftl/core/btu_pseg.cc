// Passive segments: the types a segment takes when writing into it stops,
// and the two counts of them the GC trigger weighs.
#include "btu_fseg.h"
#include "fmm_log.h"
#include "qftl_btu.h"

namespace ncxv3
{

namespace
{
constexpr u32 TYPE_IGNORED = 0x20000000u; // not part of the active-data test
constexpr u32 TGT_BOTH = SEG_TGT_DATA | SEG_TGT_GC;

bool is_active_data(u32 type) { return (type & ~TYPE_IGNORED) == SEG_TYPE_ACTIVE; }
} // namespace

int btu_pseg_init(ftl_instance *fi)
{
    atomic_set(&fi->passive_segs, 0);
    atomic_set(&fi->usb_passive_segs, 0);
    for (u32 i = 0; fi->segs && i < fi->total_segs; i++) {
        segment_descriptor *sd = &fi->segs[i];
        spin_lock(&sd->lock);
        const u32 type = sd->hdr.type;
        spin_unlock(&sd->lock);
        if (type == SEG_TYPE_PASSIVE)
            atomic_inc(&fi->passive_segs);
        else if (type == SEG_TYPE_USB_PASSIVE)
            atomic_inc(&fi->usb_passive_segs);
    }
    return 0;
}

void btu_pseg_deinit(ftl_instance *) {}

void __btu_set_passive_flag_unlocked(segment_descriptor *sd, u32 type)
{
    // A data segment that was a write target keeps that role in the GC
    // data map; every other bit of the word goes.
    if (qftl_data_gc_map_enabled() && is_active_data(sd->hdr.type)) {
        const u32 tf = sd->target_flags;
        FMM_ASSERT((tf & TGT_BOTH) != TGT_BOTH);
        WRITE_ONCE(sd->hdr.type, type);
        sd->target_flags = tf & SEG_TGT_DATA ? SEG_TGT_DATA : tf & SEG_TGT_GC ? SEG_TGT_GC : 0;
        return;
    }
    // A read's look-up tests the type without the lock.
    WRITE_ONCE(sd->hdr.type, type);
    sd->target_flags = 0;
}

void btu_set_passive(ftl_instance *fi, segment_descriptor *sd)
{
    atomic_inc(&fi->passive_segs);
    spin_lock(&sd->lock);
    __btu_set_passive_flag_unlocked(sd, SEG_TYPE_PASSIVE);
    spin_unlock(&sd->lock);
}

void btu_set_usb_passive(ftl_instance *fi, segment_descriptor *sd)
{
    atomic_inc(&fi->usb_passive_segs);
    spin_lock(&sd->lock);
    __btu_set_passive_flag_unlocked(sd, SEG_TYPE_USB_PASSIVE);
    spin_unlock(&sd->lock);
}

void btu_clear_active_set_passive(ftl_instance *fi, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    const u32 type = sd->hdr.type;
    FMM_ASSERT(type & SEG_TYPE_ACTIVE);
    if (is_active_data(type))
        atomic_inc(&fi->passive_segs);
    else if (type & SEG_TYPE_USB_BIT)
        atomic_inc(&fi->usb_passive_segs);
    __btu_set_passive_flag_unlocked(sd, (type & ~(SEG_TYPE_PASSIVE_BIT | SEG_TYPE_ACTIVE)) |
                                            SEG_TYPE_PASSIVE_BIT);
    spin_unlock(&sd->lock);
}

} // namespace ncxv3
