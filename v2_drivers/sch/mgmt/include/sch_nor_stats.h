// The NOR statistics record of partition 8 (`nor_stats_record`, versions 5
// and 6; little-endian, packed): the drive's diagnostics counters kept
// across loads. Version 4 is only read (ndm_mgmt_v2.h).
#pragma once

#include <cstddef>

#include "plat/types.h"

namespace ncxv2
{

#define NOR_STATS_LEN 213692
#define NOR_STATS_BLOCKS 16 // boards (DBs)
#define NOR_STATS_COUNTERS 52
#define NOR_STATS_POSITIONS 32 // slice in board x 16 + channel x 4 + subchannel
#define NOR_STATS_V5_TYPE 5000
#define NOR_STATS_V6_TYPE 6000
#define NOR_STATS_V5_MAGIC 0x763541444153ull
#define NOR_STATS_V6_MAGIC 0x763641444153ull
// Zone groups: zones 0 and 1 only; the drive's fields follow them.
#define NOR_STATS_ZONE_OFF 213024
#define NOR_STATS_ZONE_LEN 176
#define NOR_STATS_ZONES 2
#define NOR_DEV_OFF 213376      // the drive's user bytes .. the throttle-at-init counts
#define NOR_THROTTLE_OFF 213428 // num_temp_throttle_at_init, num_pwr_throttle_at_init
#define NOR_DEV_END 213436      // 256 bytes unused from here

struct __attribute__((packed)) nor_stats_record {
    u64 type;
    u64 length;
    u64 version;
    u64 magic;
    // Row n of position p of DB b.
    u64 ctr[NOR_STATS_BLOCKS][NOR_STATS_COUNTERS][NOR_STATS_POSITIONS];
    u8 rest[NOR_STATS_LEN - NOR_STATS_ZONE_OFF]; // zone groups, then the drive's fields
};
static_assert(sizeof(nor_stats_record) == NOR_STATS_LEN);
static_assert(offsetof(nor_stats_record, ctr) == 32);
static_assert(offsetof(nor_stats_record, ctr[1]) == 32 + 13312);
static_assert(offsetof(nor_stats_record, rest) == NOR_STATS_ZONE_OFF);
static_assert(NOR_STATS_ZONE_OFF + NOR_STATS_ZONES * NOR_STATS_ZONE_LEN == NOR_DEV_OFF);
static_assert(NOR_DEV_END + 256 == NOR_STATS_LEN);

// Total t (0-2: flash read, write, erase bytes; rows 41, 42, 43) of zone
// group z < NOR_STATS_ZONES.
inline u64 *nor_stats_zone_total(nor_stats_record *r, u32 z, u32 t)
{
    return (u64 *)(r->rest + (size_t)NOR_STATS_ZONE_LEN * z + 8 * t);
}

} // namespace ncxv2
