// The scheduler's part of the format record: built at format, checked at
// bring-up, its zone entries turned into slice masks, the FTL's meta areas,
// and its persistence through the port.
#include "sch_qformat.h"

#include <cstring>

#include "fmm_log.h"
#include "port_freeze.h"
#include "port_services.h"
#include "sch_frozen.h"
#include "tsr_crc32.h"

namespace ncxv2
{

namespace
{
// Builds, checks and stores the record in one buffer, dev->part, which lies inside the port's
// record buffer; an edit lasts only once ndm_persist_qformat has had the port flash it. Header and
// data carry a CRC each, to be renewed after a change and before persisting. qformat_dev_attach
// has to come first. validate_get_dev_format judges the record as a whole, and
// validate_get_zone_format finds one zone's layout, depending on dev->format_valid. The layout
// version functions work on the software data fields instead.
u8 *at(qformat_dev *dev, u32 off)
{
    return dev->part + off;
}
// Read through memcpy because the offsets are not aligned: the data CRC sits at 1685 and the first
// zone's rps at 569.
u32 get32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
u16 get16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
void put32(u8 *p, u32 v)
{
    memcpy(p, &v, sizeof(v));
}
void put16(u8 *p, u16 v)
{
    memcpy(p, &v, sizeof(v));
}

// Stops just short of the CRC's own field at 40, so storing the result does not change it.
u32 hdr_crc(qformat_dev *dev)
{
    return tsr_crc32_le(QF2_HDR_CRC_SEED, dev->part, QF2_HDR_CRC_OFF);
}
// Covers 1641 bytes, from 44 up to the CRC's own field at 1685. The software data fields from 1689
// on lie outside, so changing them needs no new data CRC.
u32 data_crc(qformat_dev *dev)
{
    return tsr_crc32_le(QF2_DATA_CRC_SEED, at(dev, QF2_ZONES_OFF),
                        QF2_DATA_CRC_OFF - QF2_ZONES_OFF);
}
void update_data_crc(qformat_dev *dev)
{
    put32(at(dev, QF2_DATA_CRC_OFF), data_crc(dev));
}

qf2_zone_entry zone_entry(qformat_dev *dev, u32 pzone)
{
    qf2_zone_entry e;
    memcpy(&e, at(dev, QF2_ZONE_OFF + QF2_ZONE_LEN * pzone), sizeof(e));
    return e;
}

// Raw console lines: every byte as "0x%x ", then a line feed.
void byte_dump(const char *what, const u8 *p, long len)
{
    printk("Byte Dump for %s(len: %ld).\n", what, len);
    // A byte takes at most five characters, as in 0xff and its space, and the text ends in a zero:
    // three bytes need 16.
    const size_t cap = (size_t)len * 5 + 1;
    char *text = (char *)kmalloc(cap, GFP_KERNEL);
    if (!text) return;
    size_t n = 0;
    for (long i = 0; i < len; i++)
        n += (size_t)snprintf(text + n, cap - n, "0x%x ", p[i]);
    printk("%s\n", text);
    kfree(text);
}

// Offset 100 allows up to 28 bytes, and an empty range at offset 128 still passes.
bool meta_range_ok(int offset, int length)
{
    // Compared apart: their sum may overflow an int.
    return offset >= 0 && length >= 0 && offset <= (int)QF2_META_LEN &&
           length <= (int)QF2_META_LEN - offset;
}

// Needs a pzone below 8, which both callers check first. Area 1 starts at 661 + 128 = 789.
u8 *meta_area(qformat_zone *zone)
{
    return at(zone->dev, QF2_META_OFF + QF2_META_LEN * zone->pzone);
}

// A zone's entry from its descriptor; only zones the record has room for.
int write_zone_entry(qformat_dev *dev, qformat_zone *zone)
{
    if (zone->pzone >= QF2_ZONES) return -EINVAL;
    // A zone marked as recorded is skipped, so a changed descriptor reaches the record only while
    // format_recorded is clear.
    if (zone->format_recorded) return 0;
    u8 *e = at(dev, QF2_ZONE_OFF + QF2_ZONE_LEN * zone->pzone);
    // A bi_half of 24 is stored as 48. The two bytes behind it keep what they held, and the data
    // CRC is left to the caller.
    put16(e + offsetof(qf2_zone_entry, bi), (u16)(2 * zone->bi_half));
    put32(e + offsetof(qf2_zone_entry, rps), zone->rps);
    put32(e + offsetof(qf2_zone_entry, slice_mask), (u32)zone->slice_mask);
    return 0;
}

char drive_letter(const qformat_dev *dev)
{
    return (char)('a' + dev->drive);
}

// arg is the device that qformat_init_sdf puts into dev->sdf, and the cast holds for that type
// only; the same goes for flash_format_cb.
int persist_cb(void *arg)
{
    return ndm_persist_qformat(static_cast<qformat_dev *>(arg));
}
int flash_format_cb(void *arg)
{
    return tsr_nand_flash_format(static_cast<qformat_dev *>(arg)->card);
}
} // namespace

void qformat_dev_attach(qformat_dev *dev, port_card *card)
{
    dev->card = card;
    // The device only borrows the card's buffer, so the card must outlive it. A buffer that ends
    // within the port's header gives a part_len of 0 rather than a wrapped one.
    dev->part = card->qf.buf + QF_PORT_HDR_LEN;
    dev->part_len = card->qf.len > QF_PORT_HDR_LEN ? card->qf.len - QF_PORT_HDR_LEN : 0;
    dev->serial = card->serial;
    dev->name = card->name;
    sema_init(&dev->fmt_sem, 1);
}

void ndm_update_dev_qformat_hdr(qformat_dev *dev)
{
    struct timeval tv;
    do_gettimeofday(&tv);
    put16(at(dev, QF2_ID_OFF), (u16)QF2_ID);
    put16(at(dev, QF2_VERSION_OFF), (u16)QF2_VERSION);
    put32(at(dev, QF2_TIME_OFF), (u32)tv.tv_sec);
    const u8 fixed[3] = {0, 1, 1};
    memcpy(at(dev, 8), fixed, sizeof(fixed));
    memset(at(dev, 11), 0xFF, QF2_HDR_CRC_OFF - 11);
    // Has to come last, as it covers the time, the fixed bytes at 8 to 10 and the 0xFF filling of
    // 11 to 39.
    put32(at(dev, QF2_HDR_CRC_OFF), hdr_crc(dev));
}

int ndm_make_dev_qformat(qformat_dev *dev)
{
    // A record in use keeps its header, zone count and BI; only zone entries not yet recorded and
    // the data CRC are renewed.
    if (!dev->format_valid) {
        ndm_update_dev_qformat_hdr(dev);
        put16(at(dev, QF2_ZONES_OFF), (u16)dev->zone_count);
        put16(at(dev, QF2_BI_OFF), (u16)(2 * dev->def_bi_half));
        snprintf((char *)at(dev, QF2_TEXT_OFF), 5, "10");
    }
    int rc = 0;
    for (u32 i = 0; i < dev->zone_count && i < QF2_ZONES && !rc; i++)
        if (dev->zones[i]) rc = write_zone_entry(dev, dev->zones[i]);
    // Runs after a failed entry too, so the CRC fits the entries written before it.
    update_data_crc(dev);
    return rc;
}

// pos counts in dev->zones, while the entry written is chosen by that zone's pzone, so the two may
// differ. Only the entry changes: ndm_make_dev_qformat renews the data CRC, and nothing is
// persisted here.
int ndm_make_zone_qformat(qformat_dev *dev, int pos)
{
    if (pos < 0 || (u32)pos >= dev->zone_count || (u32)pos >= QF2_ZONES || !dev->zones[pos])
        return -EINVAL;
    return write_zone_entry(dev, dev->zones[pos]);
}

int ndm_persist_qformat(qformat_dev *dev)
{
    int rc = tsr_nand_flash_format(dev->card);
    if (rc) FMM_ERR(dev->dbg, "Persisting of software configuration failed with error: %d.\n", rc);
    return rc;
}

int ndm_qformat_read_meta_area(qformat_zone *zone, void *buf, int offset, int length)
{
    if (!meta_range_ok(offset, length) || zone->pzone >= QF2_ZONES) {
        FMM_ERR(zone->dev->dbg,
                "Read MetaArea failed with invalid parameters.  Offset=%d Length=%d Valid "
                "Range(%d-%d).\n",
                offset, length, 0, (int)QF2_META_LEN);
        return -EINVAL;
    }
    memcpy(buf, meta_area(zone) + offset, (size_t)length);
    return 0;
}

int ndm_qformat_write_meta_area(qformat_zone *zone, const void *buf, int offset, int length)
{
    if (!meta_range_ok(offset, length) || zone->pzone >= QF2_ZONES) {
        FMM_ERR(zone->dev->dbg,
                "Write MetaArea failed with invalid parameters.  Offset=%d Length=%d Valid "
                "Range(%d-%d).\n",
                offset, length, 0, (int)QF2_META_LEN);
        return -EINVAL;
    }
    // The area lies in the data CRC's range, so copy, CRC and persisting must keep this order. If
    // persisting fails, the new bytes stay in the buffer and the caller gets the error.
    memcpy(meta_area(zone) + offset, buf, (size_t)length);
    update_data_crc(zone->dev);
    return ndm_persist_qformat(zone->dev);
}

int ndm_read_meta_area(qformat_zone *zone, void *buf, int offset, int length)
{
    // The semaphore has a count of 1, so a caller that already holds it would wait for itself here
    // and must use ndm_qformat_read_meta_area. The write below follows the same rule.
    down(&zone->dev->fmt_sem);
    int rc = ndm_qformat_read_meta_area(zone, buf, offset, length);
    up(&zone->dev->fmt_sem);
    return rc;
}

int ndm_write_meta_area(qformat_zone *zone, const void *buf, int offset, int length)
{
    down(&zone->dev->fmt_sem);
    int rc = ndm_qformat_write_meta_area(zone, buf, offset, length);
    up(&zone->dev->fmt_sem);
    return rc;
}

int ndm_qformat_update_sliceids(qformat_dev *dev, u64 slices)
{
    if (!(dev->np.flags & QF2_NP_SLICE_IDS)) return 0;
    // Clearing the lowest set bit each time visits just the slices asked for: 0b1010 gives 1 and
    // 3.
    for (u64 m = slices; m; m &= m - 1) {
        const u32 s = (u32)__builtin_ctzll(m);
        int rc = tsr_nand_get_id_for_slice(dev->card, s,
                                           at(dev, QF2_SLICE_ID_OFF + QF2_SLICE_ID_LEN * s));
        if (rc) return rc;
    }
    update_data_crc(dev);
    return ndm_persist_qformat(dev);
}

// What a mismatch means depends on the controller. Where tsr_nand_is_v2 holds, mismatches are
// counted silently and the check fails only if all subchannels examined on one controller differ;
// elsewhere a single one is enough. Without the identity flag the zone passes unexamined.
void ndm_validate_zone_phys_config(qformat_zone *zone, int *valid)
{
    *valid = 1;
    qformat_dev *dev = zone->dev;
    const qformat_nand_params *np = &dev->np;
    if (!(np->flags & QF2_NP_DIEID_CHECK)) return;
    const bool v = tsr_nand_is_v2(np);
    u32 examined[QF2_MAX_CONTROLLERS] = {}, mismatched[QF2_MAX_CONTROLLERS] = {};
    const u32 per_slice = np->chans_per_slice * np->subchans_per_chan;
    // Slices that are not present are neither examined nor counted as mismatches.
    for (u64 m = zone->slice_mask & dev->present_slices; m; m &= m - 1) {
        const u32 s = (u32)__builtin_ctzll(m);
        const int k = tsr_nand_abs_slice_to_controller(np, s);
        if (k < 0 || k >= (int)QF2_MAX_CONTROLLERS) {
            sch_freeze_dev(&dev->frozen, dev->dbg,
                           "Got a bad controller of %d for absolute slice %d, drive %d\n", k,
                           (int)s, (int)dev->drive);
            *valid = 0;
            return;
        }
        u32 slice_mismatched = 0;
        for (u32 c = 0; c < np->chans_per_slice; c++) {
            for (u32 u = 0; u < np->subchans_per_chan; u++) {
                examined[k]++;
                int same = 1;
                if (tsr_nand_cmp_id_for_schan(dev->card, s, c, u, &same)) {
                    FMM_ERR(dev->dbg, "WARNING: at %s:%d/%s() (%s)\n",
                            "v2_drivers/sch/src/sch_qformat", 526, "ndm_validate_zone_phys_config",
                            "inside vmklinux");
                    port_dump_stack(dev->dbg);
                    // A comparison that itself fails counts as a match, so it does not make the
                    // zone invalid.
                    same = 1;
                }
                if (same) continue;
                if (!v) {
                    FMM_ERR(dev->dbg,
                            "Flash ID mismatch for slice: %d channel: %d subchannel: %d.\n", (int)s,
                            (int)c, (int)u);
                    *valid = 0;
                    slice_mismatched++;
                }
                mismatched[k]++;
            }
        }
        // per_slice is tested because 0 mismatches of 0 would otherwise count as a changed slice.
        // With 8 slices per module, slice 19 lies in module 2.
        if (!v && per_slice && slice_mismatched == per_slice)
            FMM_ERR(dev->dbg,
                    "Slice %d in Flash Module %d has changed. Please contact Support for next "
                    "steps\n",
                    (int)s, np->slices_per_fm ? (int)(s / np->slices_per_fm) : 0);
    }
    for (u32 k = 0; v && k < np->controllers && k < QF2_MAX_CONTROLLERS; k++) {
        // A controller without any slice of the zone has 0 of 0 and must not fail. With 16
        // examined, 15 mismatches pass and 16 do not.
        if (examined[k] && examined[k] == mismatched[k]) {
            FMM_ERR(dev->dbg, "Flash ID mismatch for controller number %d.\n", (int)k);
            *valid = 0;
        }
    }
    if (!*valid)
        FMM_ERR(dev->dbg, "Physical configuration check failed on partition %s.\n", zone->name);
}

// Allocates slices by whole meta-channels of two. It returns 0 for an odd count, too few free
// meta-channels, no controller, or a visited controller with too little free; the free masks are
// then unchanged.
u64 ndm_gen_default_slicemask(qformat_dev *dev, u32 pzone, u32 slices)
{
    const qformat_nand_params *np = &dev->np;
    const u32 ctls = np->controllers < QF2_MAX_CONTROLLERS ? np->controllers : QF2_MAX_CONTROLLERS;
    const u32 want = slices / 2; // meta-channels
    if ((slices & 1) || (u32)__builtin_popcountll(dev->free_mc) < want || !ctls) return 0;
    u64 gathered = 0;
    // Spreads the zones: with two controllers, zone 0 starts at controller 0 and zone 1 at
    // controller 1. The next controller is added only while too few meta-channels are gathered.
    u32 k = pzone % ctls;
    for (u32 visited = 0;;) {
        if ((u32)__builtin_popcountll(dev->ctl_free_mc[k]) * np->chans_per_slice <
            dev->def_bi_half) {
            FMM_ERR(dev->dbg,
                    "Not enough meta-channels in a controller %d atleast for one mcb in zone "
                    "%d.\n",
                    (int)k, (int)pzone);
            return 0;
        }
        gathered |= dev->ctl_free_mc[k];
        if ((u32)__builtin_popcountll(gathered) >= want || ++visited == ctls) break;
        k = (k + 1) % ctls;
    }
    u64 mask = 0, taken = 0;
    // Goes from the lowest bit up, two slices a step: gathered 0b1101 and 4 slices take
    // meta-channels 0 and 2.
    for (u32 n = 0; n < slices && gathered; n += 2, gathered &= gathered - 1) {
        const u32 mc = (u32)__builtin_ctzll(gathered);
        taken |= 1ull << mc;
        mask |= 1ull << (np->mc_slices[mc][0] & 63) | 1ull << (np->mc_slices[mc][1] & 63);
    }
    // What was taken leaves both kinds of free mask, so a repeated call, even for the same zone,
    // gets other slices.
    dev->free_mc &= ~taken;
    for (u64 &f : dev->ctl_free_mc)
        f &= dev->free_mc;
    return mask;
}

int validate_get_dev_format(qformat_dev *dev, dev_format_request *req, int *format_valid,
                            int *format_loaded, int *old_version)
{
    // Noted before the default is filled in. A request for 0 zones accepts whatever count is
    // stored, while an explicit 1 against a stored 2 makes the format invalid.
    const bool zones_given = req->zones != 0;
    if (!req->zones) req->zones = 1;
    if (!req->bi) {
        req->bi = 8; // 4096 bytes in the port's 512-byte units
        req->rps = 512;
    }
    // All present slices count as changed until their identities are found equal, so a record that
    // fails a check below reports every one of them.
    req->changed_slices = dev->present_slices;
    *format_loaded = 0;
    *old_version = 0;
    *format_valid = 1;

    // A bad record is not a failure of the call: it returns 0 with format_valid cleared. The
    // header CRC comes first because the ID and version of a damaged header tell nothing.
    if (get32(at(dev, QF2_HDR_CRC_OFF)) != hdr_crc(dev)) {
        FMM_ERR(dev->dbg, " %s Software configuration Header CRC check failed.\n", "ncxsch");
        byte_dump("QFORMAT-HDR", dev->part, QF2_ZONES_OFF);
        *format_valid = 0;
        return 0;
    }
    const u16 id = get16(at(dev, QF2_ID_OFF));
    if (id != QF2_ID) {
        FMM_ERR(dev->dbg,
                "Configuration check failed.  Magic ID mismatch -- expected %d, found %d.",
                (int)QF2_ID, (int)id);
        *format_valid = 0;
        return 0;
    }
    const u16 version = get16(at(dev, QF2_VERSION_OFF));
    if (version != QF2_VERSION) {
        // Version 8 is flagged as old and version 10 is not, but neither is used.
        if (version < QF2_VERSION) *old_version = 1;
        FMM_ERR(
            dev->dbg,
            "Configuration check failed. Version mismatch -- expected %d, found %d.  Please run "
            "ncx-config on ncx%c to re-configure the device.\n",
            (int)QF2_VERSION, (int)version, drive_letter(dev));
        *format_valid = 0;
        return 0;
    }
    if (get32(at(dev, QF2_DATA_CRC_OFF)) != data_crc(dev)) {
        FMM_ERR(dev->dbg, "Software configuration data CRC check failed.\n");
        byte_dump("QFORMAT-DATA", at(dev, QF2_ZONES_OFF), QF2_SDF_OFF - QF2_ZONES_OFF);
        *format_valid = 0;
        return 0;
    }

    *format_loaded = 1;
    if (dev->np.flags & QF2_NP_SLICE_IDS) {
        for (u32 s = 0; s < QF2_SLICE_IDS; s++) {
            if (!(req->changed_slices >> s & 1)) continue;
            u8 now[QF2_SLICE_ID_LEN];
            int rc = tsr_nand_get_id_for_slice(dev->card, s, now);
            if (rc) return rc;
            if (!memcmp(now, at(dev, QF2_SLICE_ID_OFF + QF2_SLICE_ID_LEN * s), sizeof(now)))
                __atomic_and_fetch(&req->changed_slices, ~(1ull << s), __ATOMIC_RELAXED);
        }
    } else {
        req->changed_slices = 0;
    }

    // Placed after the identity comparison, so format_loaded and changed_slices are filled in even
    // when the stored configuration is ignored.
    if (req->init_config) {
        FMM_EVENT(dev->dbg, "WARNING: The stored software configuration information is ignored in "
                            "accordance with 'init_config' option.\n");
        *format_valid = 0;
        return 0;
    }
    const u16 stored_zones = get16(at(dev, QF2_ZONES_OFF));
    if (zones_given && req->zones != stored_zones) {
        FMM_INFO(dev->dbg,
                 "Software Configuration Check failed.  Number of Zones mismatch -- expected %d, "
                 "found %d\n",
                 (int)req->zones, (int)stored_zones);
        *format_valid = 0;
    } else {
        req->zones = stored_zones;
    }
    // BI is taken from the record even after a zone count mismatch; rps is not read from it here.
    req->bi = get16(at(dev, QF2_BI_OFF));
    return 0;
}

// Without a valid format, the request's entry or the device defaults apply and slices are
// allocated. With one, a request still wins: differences from the stored entry are only logged,
// and new slices are allocated. Only a stored entry taken over as it stands sets zone_valid.
// Allocation uses up free meta-channels, so calling twice is not neutral.
int validate_get_zone_format(qformat_dev *dev, u32 pzone, zone_format_info *info, int *zone_valid,
                             const zone_config *config)
{
    *zone_valid = 0;
    info->missing_slices = 0;
    if (pzone >= QF2_ZONES) return -EINVAL;
    // Entry z of a configure request only where the request has one.
    const zone_config_entry *want =
        config && config->entries && pzone < config->count ? &config->entries[pzone] : nullptr;
    if (!dev->format_valid) {
        info->bi = want ? want->bi : 2 * dev->def_bi_half;
        info->rps = want ? want->rps : dev->def_rps;
        info->slice_mask =
            ndm_gen_default_slicemask(dev, pzone, want ? want->slices : dev->def_slices);
        if (!info->slice_mask) {
            FMM_ERR(dev->dbg, "Zero slices in the params, for zone %d.\n", (int)pzone);
            return -ENOMEM;
        }
        return 0;
    }
    const qf2_zone_entry e = zone_entry(dev, pzone);
    if (want) {
        if (e.bi != want->bi)
            FMM_INFO(dev->dbg,
                     "Stored value of BI %d and the ncxparm value of BI %d does not match for "
                     "pzone_id %d.\n",
                     (int)e.bi, (int)want->bi, (int)pzone);
        if (e.rps != want->rps)
            FMM_INFO(dev->dbg, "# stored rps %d does not match rps of %d for pzone_id %d.\n",
                     (int)e.rps, (int)want->rps, (int)pzone);
        if ((u32)__builtin_popcount(e.slice_mask) != want->slices)
            FMM_ERR(dev->dbg,
                    "# of bits in stored slicemask 0x%04llx does not match num_slices of %d for "
                    "pzone_id %d.\n",
                    (unsigned long long)e.slice_mask, (int)want->slices, (int)pzone);
        info->bi = want->bi;
        info->rps = want->rps;
        info->slice_mask = ndm_gen_default_slicemask(dev, pzone, want->slices);
        if (!info->slice_mask) {
            FMM_ERR(dev->dbg, "Could not allocate %d slices for zone %d.\n", (int)want->slices,
                    (int)pzone);
            return -ENOMEM;
        }
        return 0;
    }
    const u64 stored = e.slice_mask;
    // Missing slices are reported without failing the call: 0xFF stored with 0xF7 present gives
    // 0x08 missing, and slice_mask keeps all eight.
    if (stored & ~dev->present_slices) {
        info->missing_slices = stored & ~dev->present_slices;
        FMM_ERR(dev->dbg,
                "SN %s: CRITICAL. Missing flash slices (detail: %s%d 0x%llx/0x%llx). Capture "
                "diagnostic information using ncx-diags utility. Then, replace this card.\n",
                dev->serial, dev->name, (int)pzone, (unsigned long long)stored,
                (unsigned long long)dev->present_slices);
    }
    info->slice_mask = stored;
    info->bi = e.bi;
    info->rps = e.rps;
    *zone_valid = 1;
    return 0;
}

void ndm_get_diags_info(qformat_dev *dev, partition_summary *sum)
{
    *sum = {};
    u32 zones = get16(at(dev, QF2_ZONES_OFF));
    // The count passed the CRC but may name more zones than the record has.
    if (zones > QF2_ZONES) zones = QF2_ZONES;
    sum->zones = zones;
    for (u32 i = 0; i < zones; i++) {
        const qf2_zone_entry e = zone_entry(dev, i);
        partition_summary_entry &p = sum->zone[i];
        p.slice_mask = (u64)(s64)(s32)e.slice_mask;
        p.bi = e.bi;
        // Mask 0x0C gives a start and a size of two slice sizes each. The start follows the lowest
        // slice and the size their number, so a gap between slices shows only in slice_mask.
        const s64 lowest = e.slice_mask ? __builtin_ctz(e.slice_mask) : -1;
        p.start = (u64)(lowest * (s64)dev->slice_size);
        p.size = (u64)__builtin_popcount(e.slice_mask) * dev->slice_size;
    }
}

// dev->sdf keeps pointers to the device, its semaphore and the buffer. qformat_dev_attach must
// therefore have run, and the device must stay at its address afterwards.
int qformat_init_sdf(qformat_dev *dev)
{
    // Persisted by this scheduler, or whole through the port.
    dev->sdf = {.layout = sdf_layout_v2,
                .sched_part = dev->part,
                .sched_len = dev->part_len,
                .dbg = dev->dbg,
                .fmt_sem = &dev->fmt_sem,
                .persist = persist_cb,
                .flash_format = flash_format_cb,
                .arg = dev};
    return init_sdf(&dev->sdf);
}

bool layout_remapped(const port_card *card)
{
    return card && (card->device_id == 0x41 || card->device_id == 0x43);
}

layout_verdict read_layout_version(qformat_dev *dev, u32 sdf_id)
{
    layout_verdict v{};
    v.target = layout_remapped(dev->card) ? 1 : 0;
    u8 value[SDF_VALUE_SIZE] = {};
    const int found = read_sdf(&dev->sdf, sdf_id, value);
    memcpy(&v.stored, value, sizeof(v.stored));
    // With -1 the tables are taken to be in the card's own layout already, so nothing is converted
    // or refused.
    if (found == -1) {
        v.version = v.target;
    } else if (found == 2 && v.stored != 0) {
        // A stored 1 fits device 0x41 but is a mismatch on a card whose target is 0; a stored 2 is
        // a mismatch on both.
        v.mismatch = v.stored != v.target;
        v.version = 1;
    } else {
        // Value 0, or a field failing its CRC (no conversion then).
        v.version = 0;
        v.convert = found == 2 && v.target == 1;
    }
    return v;
}

int write_layout_version(qformat_dev *dev, u32 sdf_id, u32 version)
{
    u8 value[SDF_VALUE_SIZE] = {};
    const u16 v = (u16)version;
    memcpy(value, &v, sizeof(v));
    // One lock spans the change and the commit, so no other holder of it can come between them,
    // and the commit is the variant for a lock already held. A failed change skips the commit but
    // still unlocks.
    sdf_lock(&dev->sdf);
    int rc = add_modify_sdf(&dev->sdf, sdf_id, SDF_U16, value);
    if (!rc) rc = commit_sdf_locked(&dev->sdf);
    sdf_unlock(&dev->sdf);
    return rc;
}

} // namespace ncxv2
