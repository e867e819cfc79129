// Software data fields: small typed values kept per card in the format
// record ("qformat"), each a 64-byte record with its own magic and two CRCs,
// in the scheduler's part of the record from a generation's own offset to
// the end of the buffer. Records fill the slots from the start; the first slot without the
// magic ends the list and takes the next new record. Changes live in the
// buffer until commit_sdf writes the record.
//
// The drive's format-record semaphore guards the buffer against the writes
// of the whole record: a writer of fields takes it (sdf_lock) around its
// changes and their commit, so that no half-changed record reaches NOR.
#pragma once

#include "fmm_debug.h"
#include "plat/kernel.h"

namespace NCX_NS
{

#define SDF_MAGIC 0x7896EDCBu
#define SDF_HDR_CRC_SEED 1u
#define SDF_REC_CRC_SEED 2u
#define SDF_RECORD_SIZE 64
#define SDF_VALUE_SIZE 40
#define SDF_NAMED_IDS 25

enum sdf_type : u8 {
    SDF_U8 = 0,
    SDF_U16 = 1,
    SDF_U32 = 2,
    SDF_U64 = 3,
    SDF_STR = 4, // at most 40 characters
};

struct __attribute__((packed)) sdf_record {
    u32 magic; // SDF_MAGIC
    u16 id;
    u8 type;        // sdf_type
    u8 reserved[9]; // never written in place; covered by hdr_crc
    u32 hdr_crc;    // tsr_crc32_le(SDF_HDR_CRC_SEED, bytes 0-15)
    u8 value[SDF_VALUE_SIZE];
    u32 rec_crc; // tsr_crc32_le(SDF_REC_CRC_SEED, bytes 0-59)
};
static_assert(sizeof(sdf_record) == SDF_RECORD_SIZE);
static_assert(offsetof(sdf_record, id) == 4 && offsetof(sdf_record, type) == 6);
static_assert(offsetof(sdf_record, hdr_crc) == 16 && offsetof(sdf_record, value) == 20);
static_assert(offsetof(sdf_record, rec_crc) == 60);

// Where a generation keeps the fields in its scheduler part, the shortest
// scheduler part init_sdf accepts, how its register "sdf" lists a field
// (one line "<name> : <value>", or two labelled lines "Field id " and
// "Value of field "), and the message category of a field not found.
struct sdf_layout {
    u32 area_offset;
    u32 min_part_len;
    bool labelled_show;
    u8 lookup_category;
};
inline constexpr sdf_layout sdf_layout_v3 = {709, 2698, false, 0};    // after the part's CRC at 705
inline constexpr sdf_layout sdf_layout_v2 = {1689, 4658, true, 0x08}; // after its CRC at 1685

// What the drive's scheduler state gives this unit.
struct sdf_state {
    sdf_layout layout;         // the driver's generation
    u8 *sched_part;            // the scheduler part of the card's format record buffer
    u32 sched_len;             // its length: the record length less the port header
    ncxcommon::debugctrl *dbg; // the drive's scheduler feature
    semaphore *fmt_sem;        // the drive's format-record semaphore
    // Write the whole record to NOR as the buffer holds it: through the
    // scheduler (ndm_persist_qformat, which logs a failure) or the port
    // (tsr_nand_flash_format). The fields carry their own CRCs; the part's
    // CRC at 705 is the meta area's. 0 or a negative errno.
    int (*persist)(void *arg);
    int (*flash_format)(void *arg);
    void *arg;

    // Set by init_sdf.
    u8 *area_start;
    u8 *area_end;
    ncxcommon::proc_reg reg; // "sdf"
    bool reg_linked;
};

// 0, -12 when the scheduler part is shorter than the layout's minimum,
// -22 without a layout, or the register's error.
int init_sdf(sdf_state *s);
void cleanup_sdf(sdf_state *s);
// The record with `id` (*found = 1); otherwise *found = -1 and the first
// free slot, or null when no whole slot is left.
sdf_record *find_sdf(sdf_state *s, int id, int *found);
// 2 with the value copied (40 bytes), -1 without a record, -2 when its
// CRCs do not match.
int read_sdf(sdf_state *s, int id, void *value);
// 0, or -28 for a new id without a free slot. Buffer only; the caller
// holds sdf_lock.
int add_modify_sdf(sdf_state *s, int id, int type, const void *value);
// The format-record semaphore, held across changes and their commit.
void sdf_lock(sdf_state *s);
void sdf_unlock(sdf_state *s);
// Writes the record; commit_sdf takes the semaphore, the _locked form runs
// under the caller's.
int commit_sdf(sdf_state *s);
int commit_sdf_locked(sdf_state *s);
// Under the semaphore.
int erase_all_sdf(sdf_state *s);
void cpu_to_le_conv_sdf_data(sdf_record *rec, const void *value);
void le_to_cpu_conv_sdf_data(const sdf_record *rec, void *value);
// A u32 setting of the device monitor as field `id`: the power settings
// (ids 0, 1) and the temperature thresholds (2 to 4). Buffer only, as
// add_modify_sdf; a failure is logged to `feature`.
int set_pwr_sdf(sdf_state *s, ncxcommon::debugctrl *feature, u32 id, u32 value);
int set_temp_sdf(sdf_state *s, ncxcommon::debugctrl *feature, u32 id, u32 value);
// The register's name of a field id.
const char *sdf_field_name(u32 id);

} // namespace NCX_NS
