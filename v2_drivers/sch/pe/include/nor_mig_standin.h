// What the NOR record migrations use of parts not built yet, as thin
// stand-ins: the diagnostics statistics record of NOR partition 8
// (`nor_stats_record`, the fields the conversions touch). The drive object
// and the reload of the counters from a record (`convert_nor_ndm`) are
// drive/'s (sch_dev.h).
#pragma once

#include "b2mu_v2.h"
#include "pemu_v2.h"
#include "plat/wait.h"
#include "sch_dev.h"
#include "sch_qformat.h"

namespace ncxv2
{

// ---- the statistics record of partition 8 (little-endian)
#define NOR_STATS_LEN 213692
#define NOR_STATS_BLOCKS 16 // boards
#define NOR_STATS_COUNTERS 52
#define NOR_STATS_POSITIONS 32 // slice in board x 16 + channel x 4 + subchannel
#define NOR_STATS_V5_TYPE 5000
#define NOR_STATS_V6_TYPE 6000
#define NOR_STATS_V5_MAGIC 0x763541444153ull
#define NOR_STATS_V6_MAGIC 0x763641444153ull
#define NOR_STATS_ZONE_OFF 213024
#define NOR_STATS_ZONE_LEN 176
// Zones whose three totals fit in the record.
#define NOR_STATS_ZONES ((NOR_STATS_LEN - NOR_STATS_ZONE_OFF - 3 * 8) / NOR_STATS_ZONE_LEN + 1)

struct __attribute__((packed)) nor_stats_record {
    u64 type;
    u64 length;
    u64 version;
    u64 magic;
    // Counter n of position p of block b.
    u64 ctr[NOR_STATS_BLOCKS][NOR_STATS_COUNTERS][NOR_STATS_POSITIONS];
    u8 rest[NOR_STATS_LEN - NOR_STATS_ZONE_OFF]; // zone totals at 176 x zone
};
static_assert(sizeof(nor_stats_record) == NOR_STATS_LEN);
static_assert(offsetof(nor_stats_record, ctr) == 32);
static_assert(offsetof(nor_stats_record, rest) == NOR_STATS_ZONE_OFF);
static_assert(NOR_STATS_ZONES == 4);

// Total t (0-2: of counters 41, 42, 43) of zone z < NOR_STATS_ZONES.
inline u64 *nor_stats_zone_total(nor_stats_record *r, u32 z, u32 t)
{
    return (u64 *)(r->rest + (size_t)NOR_STATS_ZONE_LEN * z + 8 * t);
}

} // namespace ncxv2
