// What the error side keeps per DU: the last errors per operation class and
// slot, the error words counted by kind and the sampled reads' measures.
#pragma once

#include "plat/types.h"

namespace ncxv2
{

#define SCH_ERR_CLASSES 15 // MSC_REQ_STATS_COUNT
#define SCH_ERR_SLOTS 8    // (column << slice shift) + slot
#define SCH_ERR_COLS 4

// The kinds a back-end error word is counted by.
enum {
    SCH_BE_KIND_IO = 0,   // 0x1, 0x100, 0x200
    SCH_BE_KIND_UE_QUIET, // 0x4 of an expected read (iounit 0x100000 or nio 0x20000)
    SCH_BE_KIND_UE_SCAN,  // 0x4 of a scan (nio 0x2)
    SCH_BE_KIND_UE,       // 0x4 otherwise
    SCH_BE_KIND_8,        // 0x8
    SCH_BE_KIND_CE,       // 0x20
    SCH_BE_KIND_80,       // 0x80
    SCH_BE_KIND_ERASED,   // 0x400
    SCH_BE_KINDS,
};

struct sch_err_rec {
    u32 err_word;
    u32 rbn, rboff;
    u32 planes;
    u64 loff;
};

struct sch_err_stats {
    sch_err_rec be_last[SCH_ERR_CLASSES][SCH_ERR_SLOTS];
    sch_err_rec fe_last[SCH_ERR_CLASSES][SCH_ERR_COLS];
    u64 be_kind[SCH_ERR_CLASSES][SCH_BE_KINDS];
    u64 fe_dma[SCH_ERR_CLASSES]; // front-end error words of 0x100
    u64 sample_cycles[SCH_ERR_CLASSES][SCH_ERR_SLOTS];
    u64 samples[SCH_ERR_CLASSES][SCH_ERR_COLS];
    u64 ce_eu_page, ue_eu_page, ue_eu_page_quiet;
};

} // namespace ncxv2
