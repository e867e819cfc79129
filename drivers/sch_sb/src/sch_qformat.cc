// The card's format record as the scheduler writes it: the port layer owns
// the record and its NOR copy; the scheduler owns its part behind the port
// header (dev->qformat): the zone descriptor, the FTL's meta area with the
// CRC that covers it, and the software data fields.
#include <cstring>

#include "fmm_debug.h"
#include "ndm_dev.h"
#include "port_services.h"
#include "sch_diags.h"
#include "sch_qformat.h"
#include "sch_services.h"
#include "tsr_crc32.h"

namespace ncxv3
{

namespace
{
bool meta_range_ok(const zone_desc *zone, int offset, int length)
{
    // Compared apart: their sum may overflow an int.
    return zone && zone->dev && zone->dev->qformat && offset >= 0 && length >= 0 &&
           offset <= QF_META_LEN && length <= QF_META_LEN - offset &&
           zone->dev->qformat_len >= QF_CRC_OFF + 4;
}
} // namespace

int ndm_persist_qformat(dev_instance *dev)
{
    int rc = tsr_nand_flash_format(dev->persist_card);
    if (rc) printk("Error writing meta area to NOR\n");
    return rc;
}

int ndm_qformat_read_meta_area(zone_desc *zone, void *buf, int offset, int length)
{
    if (!meta_range_ok(zone, offset, length)) {
        printk("Error in reading meta area\n");
        return -EINVAL;
    }
    memcpy(buf, zone->dev->qformat + QF_META_OFF + offset, (size_t)length);
    return 0;
}

int ndm_qformat_write_meta_area(zone_desc *zone, const void *buf, int offset, int length)
{
    if (!meta_range_ok(zone, offset, length)) {
        printk("Error write meta area\n");
        return -EINVAL;
    }
    u8 *q = zone->dev->qformat;
    memcpy(q + QF_META_OFF + offset, buf, (size_t)length);
    u32 crc = tsr_crc32_le(0, q + QF_ZONE_COUNT_OFF, QF_CRC_OFF - QF_ZONE_COUNT_OFF);
    memcpy(q + QF_CRC_OFF, &crc, sizeof(crc));
    return ndm_persist_qformat(zone->dev);
}

int ndm_read_meta_area(zone_desc *zone, void *buf, int offset, int length)
{
    if (!zone || !zone->dev) return -EINVAL;
    down(&zone->dev->drive_sem);
    int rc = ndm_qformat_read_meta_area(zone, buf, offset, length);
    up(&zone->dev->drive_sem);
    return rc;
}

int ndm_write_meta_area(zone_desc *zone, const void *buf, int offset, int length)
{
    if (!zone || !zone->dev) return -EINVAL;
    down(&zone->dev->drive_sem);
    int rc = ndm_qformat_write_meta_area(zone, buf, offset, length);
    up(&zone->dev->drive_sem);
    return rc;
}

void ndm_get_diags_info(dev_instance *dev, diags_cfg_info *info)
{
    *info = {};
    u8 *q = dev->qformat;
    const u16 one = 1;
    if (q && dev->qformat_len >= QF_CRC_OFF) memcpy(q + QF_ZONE_COUNT_OFF, &one, sizeof(one));
    info->count = 1;
    zone_desc *z = dev->zones[0];
    if (!z) return;
    const u16 cols = z->stripe_cols;
    const u32 mask = z->slice_mask;
    if (q && dev->qformat_len >= QF_CRC_OFF) {
        memcpy(q + QF_ZONE0_OFF, &cols, sizeof(cols));
        memcpy(q + QF_ZONE0_OFF + 8, &mask, sizeof(mask));
    }
    diags_zone_cfg &e = info->entry[0];
    e.start = mask ? (u64)__builtin_ctz(mask) * dev->slice_bytes : 0;
    e.size = (u64)__builtin_popcount(mask) * dev->slice_bytes;
    e.slice_mask = mask;
    e.interleave = cols;
}

int xor_buf_init(void)
{
    return 0;
}

} // namespace ncxv3
