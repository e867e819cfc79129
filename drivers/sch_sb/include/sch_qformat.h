// The scheduler's part of the card's format record (offsets from
// dev->qformat, which is 53 bytes into the record; little-endian) and the
// FTL's access to its 128-byte meta area.
#pragma once

#include "ndm_dev.h"

namespace ncxv3
{

#define QF_ZONE_COUNT_OFF 44 // u16, written as 1; the CRC covers from here
#define QF_ZONE0_OFF 565     // u16 columns per stripe, u32 slice mask at +8
#define QF_META_OFF 577
#define QF_META_LEN 128
#define QF_CRC_OFF 705 // u32 tsr_crc32_le(0, bytes 44 to 704)

struct diags_cfg_info;

// Copy `length` bytes at `offset` of the meta area out, or in (a write
// recomputes the CRC and writes the record to NOR: its error is returned
// and the buffer keeps the bytes). -22 when offset + length passes 128 or
// either is negative; nothing is copied then.
int ndm_qformat_read_meta_area(zone_desc *zone, void *buf, int offset, int length);
int ndm_qformat_write_meta_area(zone_desc *zone, const void *buf, int offset, int length);
// The same under the drive's drive_sem: the FTL's entries.
int ndm_read_meta_area(zone_desc *zone, void *buf, int offset, int length);
int ndm_write_meta_area(zone_desc *zone, const void *buf, int offset, int length);
// The zone descriptor into the record (no CRC: it reaches NOR with the next
// write) and the zone's figures for the diagnostics.
void ndm_get_diags_info(dev_instance *dev, diags_cfg_info *info);
int xor_buf_init(void);

} // namespace ncxv3
