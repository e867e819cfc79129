// The error simulator: fabricated error entries for chosen NAND commands of
// a completing superbuffer.
#pragma once

#include "fmm_debug.h"
#include "sb_mgmt.h"

namespace ncxv3
{

#define ERRSIM_PARTITIONS 2
#define ERRSIM_CLASSES 8
#define ERRSIM_SLOTS 16
#define ERRSIM_SLOT_BYTES 52
#define ERRSIM_RESULT_OFF 28
#define ERRSIM_RESULT_BYTES 24
#define ERRSIM_NAME_LETTERS 17 // where the drive's letters start in the name record

// Operation classes.
#define ERRSIM_CLASS_READ 0
#define ERRSIM_CLASS_NOEWT 1
#define ERRSIM_CLASS_ERASE 2
#define ERRSIM_CLASS_DW 4

// A simulation as the management request carries it (little-endian).
// Logical: first and last zone offset (u64 each), column mask, period,
// repeat flag, result. Physical: slice, channel and subchannel masks, first
// and last flash block, period, repeat flag, result. Result: read error
// type at 8 (class 0), per-column patterns (two bits a column) at 8 for
// non-EWT writes and 16 for delayed writes.
struct errsim_slot {
    u8 b[ERRSIM_SLOT_BYTES];
};

struct errsim_class {
    errsim_slot lsim[ERRSIM_SLOTS];
    u32 nl;
    errsim_slot psim[ERRSIM_SLOTS];
    u32 np;
    u32 last_time; // seconds of the last simulated error
};

struct errsim_instance {
    char name[20];
    errsim_class cls[ERRSIM_CLASSES];
    u64 col_pattern; // bit 2j for each column j
    ncxcommon::debugctrl *feature;
    u32 *frozen;
    u32 drive;
};

struct errsim_desc {
    const char *name; // the drive's letters from ERRSIM_NAME_LETTERS on
    u32 partition;
    ncxcommon::debugctrl *feature;
    u32 *frozen;
    u32 cols;
};

struct errsim_req {
    u32 op; // 0 add, 1 delete, 2 delete all logical; 3, 4, 5 the same physical
    u32 cls;
    u8 slot[ERRSIM_SLOT_BYTES];
};

// 0, or -EINVAL for a drive beyond the table or a partition above 1.
int ndm_errsim_init(const errsim_desc *d, errsim_instance **out);
void ndm_errsim_cleanup(void *instance);
// 0, -EINVAL or -ENOSPC.
int ndm_errsim_handle_req(errsim_instance *in, const errsim_req *req);
// The simulated block status (entries appended to the superbuffer), or 0.
u32 ndm_errsim_check_and_sim_err(dev_instance *dev, superbuf *sb);
// The column of a subchannel within its data unit, or -1.
int get_col_index_from_dumap(u32 abs_sch, dev_instance *dev);

} // namespace ncxv3
