/*
 * Keeps small typed settings records in the tail of the scheduler part's buffer and prints them
 * through a register named sdf. init_sdf marks out the area and must succeed before a lookup.
 * Records fill it slot by slot from area_start, and the first slot without SDF_MAGIC ends the
 * list. find_sdf walks that list for both read_sdf and add_modify_sdf. Changes stay in the buffer
 * until commit_sdf or commit_sdf_locked calls the persist hook.
 */
#include "sdf.h"

#include <cstring>

#include "fmm_log.h"
#include "tsr_crc32.h"

namespace NCX_NS
{

namespace
{
// Indexed by field id, so the order must match the number inside each string. An entry left out at
// the end is null, and sdf_show then prints the id instead.
constexpr const char *diags_sdf_str[SDF_NAMED_IDS] = {
    "POWER_THROTTLE_LIMIT (0)",
    "POWER_MODE (1)",
    "TEMPERATURE_THROTTLE_LIMIT (2)",
    "TEMPERATURE_WARNING_LIMIT (3)",
    "TEMPERATURE_SHUTDOWN_LIMIT (4)",
    "PEMU_VER (5)",
    "B2MU_VER (6)",
    "DU_WRG_MAP_MAJOR_VERSION_ID (7)",
    "DU_WRG_MAP_MINOR_VERSION_ID (8)",
    "DIAGS_PARTITION_VERSION (9)",
    "CARD_TOTAL_READ_BYTES (10)",
    "CARD_TOTAL_WRITE_BYTES (11)",
    "CARD_USER_READ_BYTES (12)",
    "CARD_USER_WRITE_BYTES (13)",
    "CARD_POWER_ON_MINS (14)",
    "CARD_POWER_CYCLE_COUNT (15)",
    "CARD_REBOOT_COUNT (16)",
    "CARD_NUM_TEMP_SHUTDOWNS (17)",
    "CARD_UNRECOVERABLE_ERRORS (18)",
    "CARD_RECOVERED_ERRORS (19)",
    "CARD_NUM_CONFIGS (20)",
    "CARD_NUM_SECURE_ERASES (21)",
    "CARD_NUM_FW_UPDATES (22)",
    "CARD_NUM_TEMP_THROTTLE (23)",
    "CARD_NUM_PWR_THROTTLE (24)",
};

// Covers the first 16 bytes, so it is computed only after the header fields are set.
u32 hdr_crc(const sdf_record *r)
{
    return tsr_crc32_le(SDF_HDR_CRC_SEED, r, 16);
}
// Covers the first 60 bytes under its own seed and has to be renewed after each change of the
// value.
u32 rec_crc(const sdf_record *r)
{
    return tsr_crc32_le(SDF_REC_CRC_SEED, r, 60);
}
bool hdr_ok(const sdf_record *r)
{
    return r->hdr_crc == hdr_crc(r);
}

// Integers have a fixed size; text is measured up to its terminator or SDF_VALUE_SIZE, whichever
// comes first. An unknown type gives 0, so the copies built on this copy nothing.
size_t typed_len(u8 type, const void *src)
{
    switch (type) {
    case SDF_U8:
        return 1;
    case SDF_U16:
        return 2;
    case SDF_U32:
        return 4;
    case SDF_U64:
        return 8;
    case SDF_STR:
        return strnlen((const char *)src, SDF_VALUE_SIZE);
    default:
        return 0;
    }
}

// The value as the register prints it, after its name or label; text at
// most the 40 bytes of the value, whatever NOR holds. False for a type
// without a value.
bool sdf_value_text(const sdf_record *r, char *out, size_t len)
{
    // One byte longer than a value and zeroed, so text filling the whole value still ends in a
    // zero.
    u8 v[SDF_VALUE_SIZE + 1] = {};
    le_to_cpu_conv_sdf_data(r, v);
    u64 x = 0;
    switch (r->type) {
    case SDF_U8:
    case SDF_U16:
    case SDF_U32:
    case SDF_U64:
        // x starts at zero and only the type's own bytes are filled in: a SDF_U16 stored as 34 12
        // becomes 0x1234 on a little-endian host and prints as 4660.
        memcpy(&x, v, typed_len(r->type, v));
        snprintf(out, len, "%llu", (unsigned long long)x);
        return true;
    case SDF_STR:
        snprintf(out, len, "%s", (const char *)v);
        return true;
    default:
        return false;
    }
}

int sdf_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *s = (sdf_state *)reg->data;
    for (u8 *p = s->area_start; p + SDF_RECORD_SIZE <= s->area_end; p += SDF_RECORD_SIZE) {
        sdf_record r;
        // The magic test, the id and the value text all work from this one copy of the slot.
        memcpy(&r, p, sizeof(r));
        if (r.magic != SDF_MAGIC) break;
        char value[SDF_VALUE_SIZE + 1];
        const bool has_value = sdf_value_text(&r, value, sizeof(value));
        if (s->layout.labelled_show) {
            // Each label goes through a 30-byte buffer first.
            char label[30];
            snprintf(label, sizeof(label), "Field id ");
            seq_printf(m, "%-30s  :%d\n", label, (int)r.id);
            snprintf(label, sizeof(label), "Value of field ");
            if (has_value) seq_printf(m, "%-30s  :%s\n", label, value);
            continue;
        }
        const char *name = sdf_field_name(r.id);
        // Declared outside the branch because name may point into it until the seq_printf below.
        char other[40];
        if (!name) {
            snprintf(other, sizeof(other), "FIELD (%u)", (unsigned)r.id);
            name = other;
        }
        seq_printf(m, "%-40s : %s%s", name, has_value ? value : "", has_value ? "\n" : "");
    }
    *iter = REG_ITER_END;
    return 0;
}
} // namespace

const char *sdf_field_name(u32 id)
{
    return id < SDF_NAMED_IDS ? diags_sdf_str[id] : nullptr;
}

// Copies only the bytes the record's type calls for, so rec->type must be set first. The rest of
// the stored value is left as it was.
void cpu_to_le_conv_sdf_data(sdf_record *rec, const void *value)
{
    memcpy(rec->value, value, typed_len(rec->type, value));
}

// Writes no terminator and leaves the output beyond the type's length untouched; sdf_value_text
// relies on its zeroed buffer for that.
void le_to_cpu_conv_sdf_data(const sdf_record *rec, void *value)
{
    memcpy(value, rec->value, typed_len(rec->type, rec->value));
}

int init_sdf(sdf_state *s)
{
    // A state without its generation's layout would put the fields over the
    // scheduler part's own data.
    if (!s->layout.min_part_len || s->layout.area_offset >= s->layout.min_part_len) return -EINVAL;
    // With area_offset below min_part_len and sched_len at least min_part_len, the area cannot be
    // empty: offset 1024 in a part of 4096 bytes leaves 3072 for records.
    if (!s->sched_part || s->sched_len < s->layout.min_part_len) return -ENOMEM;
    s->area_start = s->sched_part + s->layout.area_offset;
    s->area_end = s->sched_part + s->sched_len;
    int rc = ncxcommon::init_reg_single2(0, &s->reg, "sdf", 0, 0x181, s->dbg, s);
    if (rc) return rc;
    s->reg.seq_show = sdf_show;
    s->reg.items = 1;
    s->reg_linked = true;
    return 0;
}

void cleanup_sdf(sdf_state *s)
{
    // reg_linked is set only after the register was made, so this can follow a failed init_sdf or
    // be called twice.
    if (s->reg_linked) ncxcommon::cleanup_some_registers2(&s->reg, 1);
    s->reg_linked = false;
}

// Three outcomes: found 1 with the record; found -1 with the first unused slot, which
// add_modify_sdf fills; or null when the area is full. The CRCs are left to the callers.
sdf_record *find_sdf(sdf_state *s, int id, int *found)
{
    *found = -1;
    u8 *p = s->area_start;
    // Only whole slots: a record never reaches past the buffer.
    for (; p + SDF_RECORD_SIZE <= s->area_end; p += SDF_RECORD_SIZE) {
        auto *r = (sdf_record *)p;
        if (r->magic != SDF_MAGIC) break;
        // Ids are compared in 16 bits, as they are stored: 65541 finds field 5.
        if (r->id == (u16)id) {
            *found = 1;
            return r;
        }
    }
    FMM_LOG(s->dbg, 6, 'I', s->layout.lookup_category, "sdf (field id = %d) not found. \n", id);
    return p + SDF_RECORD_SIZE <= s->area_end ? (sdf_record *)p : nullptr;
}

// Returns 2 on success, -1 for a missing field and -2 when either CRC fails. The buffer must hold
// SDF_VALUE_SIZE bytes whatever the type.
int read_sdf(sdf_state *s, int id, void *value)
{
    int found;
    sdf_record *r = find_sdf(s, id, &found);
    if (!r || found != 1) return -1;
    if (!hdr_ok(r) || r->rec_crc != rec_crc(r)) {
        FMM_INFO(s->dbg, "sdf (field id = %d) header CRC mismatch. \n", id);
        return -2;
    }
    le_to_cpu_conv_sdf_data(r, value);
    memcpy(value, r->value, SDF_VALUE_SIZE);
    return 2;
}

// Value must point to SDF_VALUE_SIZE readable bytes. The type is used only when a record is
// written whole; an intact record keeps the type it has.
int add_modify_sdf(sdf_state *s, int id, int type, const void *value)
{
    int found;
    sdf_record *r = find_sdf(s, id, &found);
    if (!r) return -ENOSPC;
    bool damaged = found == 1 && !hdr_ok(r);
    if (found != 1 || damaged) {
        // A new record, or one whose header no longer checks: written whole.
        r->magic = SDF_MAGIC;
        r->id = (u16)id;
        r->type = (u8)type;
        // A slot wiped by erase_all_sdf already holds 0xFF here. This comes before hdr_crc is
        // taken.
        if (damaged) memset(r->reserved, 0xFF, sizeof(r->reserved));
        r->hdr_crc = hdr_crc(r);
        memset(r->value, 0, SDF_VALUE_SIZE);
        cpu_to_le_conv_sdf_data(r, value);
        memcpy(r->value, value, SDF_VALUE_SIZE);
        r->rec_crc = rec_crc(r);
        if (damaged)
            FMM_INFO(s->dbg, "sdf (field id = %u) was rewritten. \n", (unsigned)id);
        else
            FMM_INFO(s->dbg, "sdf (field is = %u) is added. \n", (unsigned)id);
        return 0;
    }
    cpu_to_le_conv_sdf_data(r, value);
    memcpy(r->value, value, SDF_VALUE_SIZE);
    // Only the value changed, so the header CRC still holds and the record CRC alone is renewed.
    r->rec_crc = rec_crc(r);
    FMM_INFO(s->dbg, "sdf (field id = %u) was modified. \n", (unsigned)id);
    return 0;
}

void sdf_lock(sdf_state *s)
{
    // The semaphore is optional; without one, locking does nothing.
    if (s->fmt_sem) down(s->fmt_sem);
}

void sdf_unlock(sdf_state *s)
{
    if (s->fmt_sem) up(s->fmt_sem);
}

// For a caller that already holds sdf_lock; commit_sdf would try to take it again. A missing
// persist hook counts as a failure.
int commit_sdf_locked(sdf_state *s)
{
    int rc = s->persist ? s->persist(s->arg) : -EINVAL;
    if (rc) FMM_INFO(s->dbg, "Persisting DPT sdf to NOR failed. \n");
    return rc;
}

int commit_sdf(sdf_state *s)
{
    sdf_lock(s);
    int rc = commit_sdf_locked(s);
    sdf_unlock(s);
    return rc;
}

namespace
{
int set_setting_sdf(sdf_state *s, ncxcommon::debugctrl *feature, u32 id, u32 value,
                    const char *what)
{
    u8 v[SDF_VALUE_SIZE] = {}; // the store reads a whole value
    // The value takes the first four bytes and the rest stay zero: 75 is stored as 4B 00 00 00 on
    // a little-endian host.
    memcpy(v, &value, sizeof(value));
    int rc = add_modify_sdf(s, (int)id, SDF_U32, v);
    if (rc)
        FMM_LOG(feature, 6, 'I', 0x8, "DPT: add_modify_sdf failed in setting %s parameter. \n",
                what);
    return rc;
}
} // namespace

int set_pwr_sdf(sdf_state *s, ncxcommon::debugctrl *feature, u32 id, u32 value)
{
    return set_setting_sdf(s, feature, id, value, "power");
}

int set_temp_sdf(sdf_state *s, ncxcommon::debugctrl *feature, u32 id, u32 value)
{
    return set_setting_sdf(s, feature, id, value, "temp");
}

int erase_all_sdf(sdf_state *s)
{
    // The record goes to NOR whole: keep out a concurrent writer of it.
    sdf_lock(s);
    // Slots of 0xFF carry no magic, so the next find_sdf stops at the first one.
    memset(s->area_start, 0xFF, (size_t)(s->area_end - s->area_start));
    int rc = s->flash_format ? s->flash_format(s->arg) : -EINVAL;
    sdf_unlock(s);
    return rc;
}

} // namespace NCX_NS
