// The scheduler's operation table, status maps, name tables and tunables.
#include "sch_ops.h"

#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "sch_frozen.h"

namespace ncxv2
{

// Holds the tables the scheduler looks up by operation, error bit or block status, together with
// its integer tunables. sch_module_init fills the tables from the constants below and then logs
// the tunables that differ from their defaults. The status lookups read be_status and fe_status,
// which are all zeros until that call, so it has to come first.
op_static_info_t op_static_info[MSC_REQ_OP_COUNT];
u8 be_status[MSC_REQ_OP_COUNT][SCH_BE_BITS];
u8 fe_status[MSC_REQ_OP_COUNT][SCH_FE_BITS];
s32 blk_status_to_zio_status[NDM_BLOCK_STATUS_COUNT];
char msc_req_stats_opstr[MSC_REQ_STATS_COUNT][SCH_NAME_SLOT];
char errstr[NDM_BLOCK_STATUS_COUNT][SCH_NAME_SLOT];
char cache_type_str[9][SCH_NAME_SLOT];
char pg_type_name[9][SCH_PG_NAME_SLOT];

// In report order. enable_wow (S) is the port's register setting of the same
// name (osprin_regs), one variable for both.
#define SCH_TUNABLES(X, S)                                                                         \
    X(enable_esr, 1)                                                                               \
    X(parallel_sp_wr, 1)                                                                           \
    X(dma_mode, 2)                                                                                 \
    X(enable_rate_limit, 1)                                                                        \
    X(enable_noewt_dw, 1)                                                                          \
    X(sim_hw_noewt_dw_err, 0)                                                                      \
    X(init_dmawr_buf, 0)                                                                           \
    X(enable_wr_qos, 1)                                                                            \
    X(enable_rd_qos, 1)                                                                            \
    X(sch_in_uefi_mode, 0)                                                                         \
    S(enable_wow, 1)                                                                               \
    X(sch_wr_order_check, 1)
#define SCH_TUNABLE_DEFINE(name, def) int name = def;
// Expands to nothing, so enable_wow does not get a second definition here. The reset and the
// report still cover it, because they pass the same macro for X and S.
#define SCH_TUNABLE_SKIP(name, def)
SCH_TUNABLES(SCH_TUNABLE_DEFINE, SCH_TUNABLE_SKIP)
#undef SCH_TUNABLE_DEFINE
#undef SCH_TUNABLE_SKIP
int pwr_alert_clear_wait_us = 50000; // not reported

// Puts the tunables back at the defaults in the list. The last one stands outside the list, so its
// 50000 is written out again and must match its definition.
void sch_tunables_reset(void)
{
#define SCH_TUNABLE_RESET(name, def) WRITE_ONCE(name, def);
    SCH_TUNABLES(SCH_TUNABLE_RESET, SCH_TUNABLE_RESET)
#undef SCH_TUNABLE_RESET
    WRITE_ONCE(pwr_alert_clear_wait_us, 50000);
}

namespace
{
const op_static_info_t rd_op_static_info = {prep_nolock_for_rd, do_rd_dcq_processing, 2};
// DW-Start and DW-Commit differ in their prepare function only; both complete through
// do_dwsc_dcq_processing.
const op_static_info_t dw_start_op_static_info = {prep_nolock_for_dwstart,
                                                  do_dwsc_dcq_processing, 1};
const op_static_info_t dw_wr_op_static_info = {prep_nolock_for_dwwrite,
                                               do_dwwrite_dcq_processing, 1};
const op_static_info_t dw_commit_op_static_info = {prep_nolock_for_dwcommit,
                                                   do_dwsc_dcq_processing, 1};
const op_static_info_t nonewt_wr_op_static_info = {prep_nolock_for_nonewt_wr,
                                                   do_nonewt_wr_dcq_processing, 1};
const op_static_info_t er_op_static_info = {prep_nolock_for_er, do_er_dcq_processing, 1};
const op_static_info_t alt_set_op_static_info = {prep_nolock_for_alt_set,
                                                 do_common_dcq_processing, 1};
const op_static_info_t alt_scan_op_static_info = {prep_nolock_for_alt_scan,
                                                  do_alt_scan_dcq_processing, 2};
const op_static_info_t sub_bi_rd_op_static_info = {prep_nolock_for_sub_bi_rd,
                                                   do_sub_bi_rd_dcq_processing, 2};

// Back-end exceptions: (row, bit, status); every other entry is Unexpected.
struct be_exc {
    u8 op, bit, st;
};
// Rows use the same numbering as the first nine names of opstr_init, and statuses that of
// errstr_init. So {3, 11, 10} means that a DW-Commit whose lowest error bit is 11 ends as status
// 10, "Alt1_Used". sch_module_init writes the entries without a range check, so op and bit must
// lie inside be_status.
constexpr be_exc be_exceptions[] = {
    // Reads: Read, Alt-Scan, Sub-Bi-Read.
    {0, 0, 13}, {0, 1, 0}, {0, 2, 6}, {0, 5, 1}, {0, 7, 6}, {0, 10, 3},
    {7, 0, 13}, {7, 1, 0}, {7, 2, 6}, {7, 5, 1}, {7, 7, 6}, {7, 10, 3},
    {8, 0, 13}, {8, 1, 0}, {8, 2, 6}, {8, 5, 1}, {8, 7, 6}, {8, 10, 3},
    // DW-Start, DW-Write.
    {1, 1, 0}, {2, 1, 0},
    // DW-Commit.
    {3, 0, 9}, {3, 1, 0}, {3, 7, 9}, {3, 9, 9}, {3, 11, 10}, {3, 12, 11}, {3, 13, 12}, {3, 14, 0},
    // Non-DW-WR.
    {4, 0, 9}, {4, 1, 0}, {4, 7, 9}, {4, 9, 9}, {4, 14, 9},
    // Erase.
    {5, 0, 9}, {5, 1, 0}, {5, 7, 9}, {5, 9, 9},
    // Alt-Set.
    {6, 0, 13}, {6, 1, 0},
};

// Indexed by block status, in the same order as errstr_init: status 3, "EraseDB", becomes
// -ENODATA. Statuses 1, 10 and 11 have names of their own but still map to 0, so they count as
// success at the zio level.
constexpr s32 zio_status_init[NDM_BLOCK_STATUS_COUNT] = {
    0, 0, 0, -ENODATA, -EBUSY, -EIO, -EIO, -EIO, -EACCES, -ETIMEDOUT, 0, 0, -EIO, -EIO, -EINVAL, -EIO,
};

constexpr const char *opstr_init[MSC_REQ_STATS_COUNT] = {
    "Read",      "DW-Start",    "DW-Write",      "DW-Commit",   "Non-DW-WR",
    "Erase",     "Alt-Set",     "Alt-Scan",      "Sub-Bi-Read", "DW-Recov-Read",
    "DW-Start-DP", "DW-Write-DP", "DW-Commit-DP", "Non-DW-WR-DP", "Unknown",
};
constexpr const char *errstr_init[NDM_BLOCK_STATUS_COUNT] = {
    "Success",    "CE",   "",        "EraseDB",   "Retry",     "Part_EraseDB",
    "UE",         "SRAM-UE", "DW_blocked", "Bad_Block", "Alt1_Used", "Alt2_Used",
    "Alt2_Fail",  "IO",   "Invalid", "Unexpected",
};
// Seven names for the nine rows of cache_type_str. The fill therefore uses this array's own size;
// the destination's would read past the end.
constexpr const char *cache_type_init[] = {"user_data", "usb_data", "gc_ftl", "mtlog",
                                           "rampl0",    "rmapl1",   "segh"};
constexpr const char *pg_type_init[9] = {"EL0", "EL1", "EL2", "OL0", "OL1",
                                         "OL2", "EU0", "EU1", "OU"};

// Copies n names into fixed slots; n must not exceed N. The memset clears the whole table first,
// so rows beyond n are empty, and since strncpy writes at most L - 1 characters, the last byte
// stays zero and ends even a name that had to be cut.
template <size_t N, size_t L>
void fill_names(char (&dst)[N][L], const char *const *src, size_t n)
{
    memset(dst, 0, sizeof(dst));
    for (size_t i = 0; i < n; i++)
        strncpy(dst[i], src[i], L - 1);
}

// Only the lowest set bit decides. With err 0x84, bits 2 and 7 are set and row[2] is returned. A
// set bit at or beyond the row's width gives Unexpected.
u8 lowest_bit_entry(const u8 *row, u32 bits, u32 err)
{
    // Taken out first because __builtin_ctz(0) is undefined. Zero gets entry 0, the same one as
    // when bit 0 is set.
    if (!err) return row[0];
    u32 b = (u32)__builtin_ctz(err);
    return b < bits ? row[b] : (u8)NDM_BLOCK_STATUS_UNEXPECTED;
}
} // namespace

// For a Read (row 0), err 0x82 has bits 1 and 7 set; bit 1 is the lower, so the answer is status 0
// and bit 7 has no say. An operation outside the table gives Unexpected rather than an
// out-of-range read.
u8 sch_be_status(u32 op, u32 err)
{
    if (op >= MSC_REQ_OP_COUNT) return NDM_BLOCK_STATUS_UNEXPECTED;
    return lowest_bit_entry(be_status[op], SCH_BE_BITS, err);
}

u8 sch_fe_status(u32 op, u32 err)
{
    if (op >= MSC_REQ_OP_COUNT) return NDM_BLOCK_STATUS_UNEXPECTED;
    return lowest_bit_entry(fe_status[op], SCH_FE_BITS, err);
}

// endio is signed, so negative values need their own test. z may be null: sch_freeze_zone then
// stops with its own text for an invalid zone.
void sch_check_endio(const frozen_zone *z, s32 endio)
{
    if (endio >= 0 && endio < ENDIO_COUNT) return;
    sch_freeze_zone(z, "Invalid EndIO type %d", endio);
}

void sch_module_init(void)
{
    op_static_info[MSC_REQ_OP_READ] = rd_op_static_info;
    op_static_info[MSC_REQ_OP_SUB_BI_READ] = sub_bi_rd_op_static_info;
    op_static_info[MSC_REQ_OP_DW_START] = dw_start_op_static_info;
    op_static_info[MSC_REQ_OP_DW_WRITE] = dw_wr_op_static_info;
    op_static_info[MSC_REQ_OP_DW_COMMIT] = dw_commit_op_static_info;
    op_static_info[MSC_REQ_OP_NONEWT_WR] = nonewt_wr_op_static_info;
    op_static_info[MSC_REQ_OP_ERASE] = er_op_static_info;
    op_static_info[MSC_REQ_OP_ALT_SCAN] = alt_scan_op_static_info;
    op_static_info[MSC_REQ_OP_ALT_SET] = alt_set_op_static_info;
    // The empty row leaves DW-Recov-Read with null prepare and completion functions, so it must
    // not be dispatched through this table.
    op_static_info[MSC_REQ_OP_DW_RECOV_READ] = {};

    // The entries are single bytes, which is what lets memset store a status in each. Both fills
    // must come before the exceptions, or they would wipe them out.
    memset(fe_status, NDM_BLOCK_STATUS_UNEXPECTED, sizeof(fe_status));
    memset(be_status, NDM_BLOCK_STATUS_UNEXPECTED, sizeof(be_status));
    for (const be_exc &e : be_exceptions)
        be_status[e.op][e.bit] = e.st;
    fe_status[MSC_REQ_OP_READ][2] = NDM_BLOCK_STATUS_SUCCESS;
    fe_status[MSC_REQ_OP_READ][8] = NDM_BLOCK_STATUS_UE;
    fe_status[MSC_REQ_OP_SUB_BI_READ][2] = NDM_BLOCK_STATUS_SUCCESS;
    // The same bit 8 is UE for a plain Read but success for a Sub-Bi-Read.
    fe_status[MSC_REQ_OP_SUB_BI_READ][8] = NDM_BLOCK_STATUS_SUCCESS;

    memcpy(blk_status_to_zio_status, zio_status_init, sizeof(zio_status_init));

    fill_names(msc_req_stats_opstr, opstr_init, MSC_REQ_STATS_COUNT);
    fill_names(cache_type_str, cache_type_init, ARRAY_SIZE(cache_type_init));
    fill_names(pg_type_name, pg_type_init, ARRAY_SIZE(pg_type_init));
    fill_names(errstr, errstr_init, NDM_BLOCK_STATUS_COUNT);

    sch_stats_module_init();

    // Reported in this order when away from the default.
    static const struct {
        const char *name;
        // Points at the live variable, so the report shows what was set before this call and not
        // the initial value.
        const int *var;
        int def;
    } tunables[] = {
#define SCH_TUNABLE_ROW(name, def) {#name, &name, def},
        SCH_TUNABLES(SCH_TUNABLE_ROW, SCH_TUNABLE_ROW)
#undef SCH_TUNABLE_ROW
    };
    for (const auto &t : tunables) {
        // Read once, so the value compared with the default is also the value logged.
        const int v = READ_ONCE(*t.var);
        if (v == t.def) continue;
        // Going through s64 sign-extends the int: a tunable of -1 is logged as 0xffffffffffffffff.
        FMM_LOG_NUM(nullptr, 3, 'I', 0x04, 0x0001, "Module param %s set to 0x%llx\n", t.name,
                    (unsigned long long)(s64)v);
    }
}

} // namespace ncxv2
