// The scheduler's four counter sets over the per-CPU counters: the drive
// statistics group (41 counters), the per-DU submit and complete counters
// of a zone, the subchannel counter records and the per-controller byte
// counters.
#pragma once

#include "mp_ctr.h"

namespace ncxv3
{

struct dev_instance;
struct zone_desc;

// Operation types the sets count by ("Read" ... "Non-DW-WR-DP"; 10 is
// "Unknown", which has no slot).
#define SC_OP_TYPES 10
#define SC_OP_NAMES 11
extern char sc_req_stats_opstr[SC_OP_NAMES][15];
void sc_req_stats_opstr_init(void);

// The drive statistics group (41 counters, shown by the "stats" register).
#define DRIVE_STATS_CTRS 41
enum drive_stat {
    DS_BYTES_READ = 0,
    DS_BYTES_DW_WRITTEN = 1,
    DS_BYTES_OTHER_WRITTEN = 2,
    DS_BYTES_ERASED = 3,
    DS_NIO_ALLOC = 4,
    DS_NIO_FREE = 5,
    DS_NIO_ALLOC_FAIL = 6,
    DS_NIO_SUBMIT = 7,
    DS_NIO_CALLBACK = 8,
    DS_EARLY_NIO_ALLOC = 9,
    DS_EARLY_NIO_FREE = 10,
    DS_EARLY_NIO_ALLOC_FAIL = 11,
    DS_COMPQ_DRAIN_BY_COMPQ = 12,
    DS_COMPQ_DRAIN_BY_SUBMITTER = 13,
    DS_COMPQ_DRAIN_BY_SCH = 14,
    DS_COMPQ_WOKE_SCH = 15,
    DS_SCH_DU_DRAIN = 16,
    DS_SCH_DU_LOCK_MISS = 17,
    DS_SCH_COMP_OVERLOADED = 18,
    DS_SUBMITTER_DU_DRAIN = 19,
    DS_COMP_DU_DRAIN = 20,
    DS_SUBMITTER_DU_LOCK_MISS = 21,
    DS_COMP_DU_LOCK_MISS = 22,
    DS_FORCED_COMP_WAKEUPS = 27,
    DS_FORCED_COMP_RESETS = 28,
    DS_HWQ_BUSY_CYCLES = 29,
    DS_HWQ_BUSY_TIMES = 30,
    DS_HWQ_BUSY_SPLITS = 31,
    DS_HWQ_BUSY_AFTER_LAST_CYCLES = 32,
    DS_HWQ_BUSY_AFTER_LAST_TIMES = 33,
    DS_CACHED_WB_READS = 34,
    DS_WB_CACHED = 35,
    DS_EU_UE = 36,
    DS_EU_CE = 37,
    DS_EU_FIXUP_UE = 38,
    DS_SBOBJ_SUBMITTED = 39,
    DS_DU_SUBMITTED = 40,
};

// Per-DU counters of a zone: DU d, kind k, type t at d x 60 + k x 10 + t.
// Kind 0 counts superbuffers submitted, kind 1 completed.
#define DU_CTR_DUS 192
#define DU_CTR_KINDS 6
#define DU_CTRS (DU_CTR_DUS * DU_CTR_KINDS * SC_OP_TYPES)
#define DU_CTR_SUBMITTED 0
#define DU_CTR_COMPLETED 1
struct du_ctrs {
    mp_ctr ctr[DU_CTRS];
    u64 *slots; // every counter's slots, in one block
};
inline mp_ctr *du_ctr(du_ctrs *d, u32 du, u32 kind, u32 type)
{
    return &d->ctr[du * (DU_CTR_KINDS * SC_OP_TYPES) + kind * SC_OP_TYPES + type];
}
// The zone's block (whole pages) and its counters: 0, or -ENOMEM with
// nothing left allocated.
int init_du_ctrs(zone_desc *z);
void reset_du_ctrs(zone_desc *z);
void reset_one_du_ctr(zone_desc *z, u32 du);
void cleanup_du_ctrs(zone_desc *z);
void cleanup_one_du_ctr(zone_desc *z, u32 du);

// Subchannel counter records: S x 32 per drive, S the slices of its mask.
// Record r: slice ordinal r / 32, channel (r / 8) % 4, subchannel (r / 2) %
// 4, die r % 2; kind k, type t at k x 10 + t.
#define SCHAN_CTR_KINDS 16
#define SCHAN_RECS_PER_SLICE 32
enum schan_ctr_kind {
    SCHAN_REQUESTS = 0,
    SCHAN_BYTES = 2,
    SCHAN_USER_BYTES = 3,
    SCHAN_FORCED_ERRS = 4,
    SCHAN_NORMAL_TIMEOUT = 6,
    SCHAN_BUSY_TIMEOUT = 7,
    SCHAN_BCH_UE = 8,
    SCHAN_BCH_CE = 10,
    SCHAN_FFCHECK = 11,
    SCHAN_SRAM_ECC = 12,
    SCHAN_UNKNOWN_ERRS = 15,
};
struct schan_ctr_rec {
    mp_ctr ctr[SCHAN_CTR_KINDS * SC_OP_TYPES];
    u32 location; // slice ordinal x 16 + channel x 4 + subchannel
    u32 position; // slice ordinal x 64 + channel x 16 + subchannel x 4 + die
};
struct schan_ctrs {
    schan_ctr_rec *recs;
    u64 *slots; // every record's counters' slots, in one block
    u32 count;
};
inline mp_ctr *schan_ctr(schan_ctr_rec *r, u32 kind, u32 type)
{
    return &r->ctr[kind * SC_OP_TYPES + type];
}
// The records of the slices in the drive's slice mask, in dev->schan_ctrs.
int init_subchannel_ctrs(dev_instance *dev);
void reset_subchannel_ctrs(dev_instance *dev);
void reset_one_subchannel_ctr(dev_instance *dev, u32 rec);
void cleanup_subchannel_ctrs(dev_instance *dev);
void cleanup_one_subchannel_ctr(dev_instance *dev, u32 rec);

// Per-controller byte counters, one per operation type, for each of the
// card's controllers (dev->params.controllers): dev->pc_ctrs[i].
#define PC_CTRS SC_OP_TYPES
struct pc_ctrs {
    mp_ctr ctr[PC_CTRS];
};
int init_pc_ctrs(dev_instance *dev);
void reset_one_pc_ctr(dev_instance *dev, u32 controller);
void cleanup_pc_ctrs(dev_instance *dev);

} // namespace ncxv3
