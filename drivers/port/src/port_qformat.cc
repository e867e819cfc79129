// The port's part of the format record, die-id persistence and the aligned
// heap wrappers (the CRC-32 is compiled once, in ncx_util).
#include <cstring>

#include "fmm_log.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_qformat.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read in place");

namespace NCX_NS
{

// Nonzero lets format_check() replace a rejected record with defaults, but only on the device ids
// that ignore_err_allowed() lists.
int port_ignore_qformat_err = 0;

// ---- format record

#define QF_CAT 4 // message category of this file

namespace
{
qformat_port_hdr read_hdr(const port_qformat *qf)
{
    qformat_port_hdr h;
    memcpy(&h, qf->buf, sizeof(h));
    return h;
}

const char *str_or_empty(const char *s)
{
    return s ? s : "";
}

// Raw console lines, outside the log gate and the rings.
void byte_dump(const char *what, const u8 *p, long len)
{
    // A byte prints as at most five characters ("0xff "), so 64 of them and the terminator fit.
    // The loop stops once fewer than five characters and the terminator would fit.
    char line[5 * 64 + 1];
    int n = 0;
    printk("Byte Dump for %s(len: %ld).\n", what, len);
    for (long i = 0; i < len && n < (int)sizeof(line) - 5; i++)
        n += snprintf(line + n, sizeof(line) - n, "0x%x ", p[i]);
    printk("%s\n", line);
}

bool ignore_err_allowed(u16 device_id)
{
    switch (device_id) {
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x50:
        return true;
    default:
        return false;
    }
}

// Returns null for a version the generation does not list, so callers must test the result before
// using a rule.
const qf_version_rule *rule_of(u16 version)
{
    for (const qf_version_rule &r : port_gen.qformat->versions)
        if (r.version == version) return &r;
    return nullptr;
}

u32 get_u32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// One setting of a header as its version keeps it; `held` for QF_KEEP and
// QF_DEFAULT (the caller's value).
u32 field_of(const u8 *h, qf_field f, u32 held)
{
    switch (f) {
    case QF_BYTE44:
        return h[44];
    case QF_BYTE48:
        return h[48];
    case QF_U32_44:
        return get_u32(h + 44);
    case QF_U32_45:
        // Covers bytes 45 to 48, so the word is unaligned and shares byte 48 with the flag
        // settings.
        return get_u32(h + 45);
    case QF_FLAG0:
        return h[48] & 1;
    case QF_FLAG1:
        return (h[48] >> 1) & 1;
    case QF_KEEP:
    case QF_DEFAULT:
        return held;
    case QF_NONE:
    default:
        return 0;
    }
}

// The flags are ORed into byte 48 and can't clear a bit, so the header must start zeroed: boot 1
// in QF_FLAG0 and DECC 1 in QF_FLAG1 give 3. Settings the version does not store fall to the
// default case and write nothing.
void put_field(u8 *h, qf_field f, u32 v)
{
    switch (f) {
    case QF_BYTE44:
        h[44] = (u8)v;
        break;
    case QF_BYTE48:
        h[48] = (u8)v;
        break;
    case QF_U32_44:
        memcpy(h + 44, &v, sizeof(v));
        break;
    case QF_U32_45:
        memcpy(h + 45, &v, sizeof(v));
        break;
    case QF_FLAG0:
        h[48] = (u8)(h[48] | (v ? 1 : 0));
        break;
    case QF_FLAG1:
        h[48] = (u8)(h[48] | (v ? 2 : 0));
        break;
    default:
        break;
    }
}

// The DECC flag a header without one leaves the card: the device's
// default where the generation keeps it in the record, else the cached one.
int decc_for(port_qformat *qf, qf_field f, u8 *decc)
{
    *decc = qf->decc_flag;
    if (f != QF_DEFAULT || !qf->card) return 0;
    return get_default_decc_flag(qf->card, decc);
}
} // namespace

// Builds the record in a zeroed local header and copies it into qf->buf at the end. It neither
// writes flash, takes qf->lock nor changes the cached settings; those are left to the callers.
void port_inmem_update_vf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag)
{
    const qf_version_rule *w = rule_of(port_gen.qformat->write_version);
    u8 h[QF_PORT_HDR_LEN] = {};
    struct timeval tv;
    do_gettimeofday(&tv);
    const u16 version = port_gen.qformat->write_version;
    const u32 now = (u32)tv.tv_sec;
    memcpy(h + offsetof(qformat_port_hdr, version), &version, sizeof(version));
    memcpy(h + offsetof(qformat_port_hdr, time), &now, sizeof(now));
    // Version and time must already be in place, as this CRC covers the bytes in front of it. The
    // record id stays zero, which format_check() demands.
    const u32 hdr_crc = tsr_crc32_le(QF_HDR_CRC_SEED, h, QF_HDR_CRC_LEN);
    memcpy(h + QF_HDR_CRC_LEN, &hdr_crc, sizeof(hdr_crc));
    if (w) {
        put_field(h, w->rom, rom_revision);
        put_field(h, w->boot, boot_flag);
        put_field(h, w->decc, decc_flag);
    }
    // Computed after put_field() has placed the settings, since format_check() recomputes it over
    // the finished bytes.
    const u32 data_crc = tsr_crc32_le(QF_DATA_CRC_SEED, h + QF_DATA_CRC_OFF, QF_DATA_CRC_LEN);
    memcpy(h + offsetof(qformat_port_hdr, data_crc), &data_crc, sizeof(data_crc));
    memcpy(qf->buf, h, sizeof(h));
}

void port_inmem_update_qf(port_qformat *qf, u8 boot_flag, u32 rom_revision)
{
    port_inmem_update_vf(qf, boot_flag, rom_revision, qf->decc_flag);
}

// Writes the buffer as it stands. The lock keeps port_update_vf() from rebuilding it during the
// write.
int write_qformat(port_qformat *qf)
{
    mutex_lock(&qf->lock);
    int rc = enor_write(qf->qf_part, qf->buf, 0, qf->len);
    mutex_unlock(&qf->lock);
    if (rc) FMM_LOG(qf->dbg, 3, 'E', QF_CAT, "Configure: Write failed. rc=%d\n", rc);
    return rc;
}

// Rebuild and write share one hold of the lock, so no other locked writer can send a different
// record in between. After a failed write the buffer still holds the new record.
int port_update_vf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag)
{
    mutex_lock(&qf->lock);
    port_inmem_update_vf(qf, boot_flag, rom_revision, decc_flag);
    int rc = enor_write(qf->qf_part, qf->buf, 0, qf->len);
    mutex_unlock(&qf->lock);
    if (rc) FMM_LOG(qf->dbg, 3, 'E', QF_CAT, "Configure: Write failed. rc=%d\n", rc);
    return rc;
}

int port_update_qf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag)
{
    return port_update_vf(qf, boot_flag, rom_revision, decc_flag);
}

int port_update_boot_flag(port_qformat *qf, u8 flag)
{
    if (flag == qf->boot_flag) return 0;
    int rc = port_update_qf(qf, flag, qf->rom_revision, qf->decc_flag);
    // The cached flag follows only a successful write; otherwise the comparison above would make a
    // retry return 0 without writing.
    if (!rc) qf->boot_flag = flag;
    return rc;
}

// Reads the record and ends in one of three ways: a zero header gets defaults, a valid record
// loads the cached settings, and a rejected one is an error or, if allowed, is reset.
int format_check(port_qformat *qf, int drive_id)
{
    if (!qf) {
        FMM_ERR(nullptr, "Internal Error: No such device %d\n", drive_id);
        return -ENODEV;
    }
    int rc = enor_read(qf->qf_part, qf->buf, 0, qf->len);
    if (rc) return rc;
    const char *sn = str_or_empty(qf->serial), *name = str_or_empty(qf->name);
    const qf_version_rule *w = rule_of(port_gen.qformat->write_version);
    static const u8 zero[QF_PORT_HDR_LEN] = {};
    if (!memcmp(qf->buf, zero, sizeof(zero))) {
        // A generation that keeps the DECC flag in the record starts from
        // the device's default.
        u8 decc;
        // A version that stores the flag needs a real starting value, so the device default is
        // fetched; otherwise, or without a write rule, the cached flag is kept.
        const bool stored = w && w->decc != QF_KEEP && w->decc != QF_DEFAULT;
        rc = decc_for(qf, stored ? QF_DEFAULT : QF_KEEP, &decc);
        if (rc) return rc;
        FMM_LOG(qf->dbg, 6, 'I', QF_CAT, "SN %s: INFO. Drive '%s' Zero qformat buffer\n", sn, name);
        qf->boot_flag = 0;
        qf->rom_revision = 0;
        qf->decc_flag = decc;
        // Only the buffer is filled here; flash keeps its zeros until write_qformat() or
        // port_update_vf() runs.
        port_inmem_update_vf(qf, 0, 0, decc);
        return 0;
    }
    qformat_port_hdr h = read_hdr(qf);
    const qf_version_rule *rule = rule_of(h.version);
    u32 computed = 0;
    if (h.record_id == 0) {
        if (h.version == 0) {
            FMM_LOG(qf->dbg, 3, 'E', QF_CAT,
                    "SN %s: CRITICAL. Drive '%s' Invalid qformat version %d\n", sn, name,
                    h.version);
            // Version 0 in a header that is not all zero is refused at once, and
            // port_ignore_qformat_err does not apply.
            return -EINVAL;
        }
        // A version whose rule has no CRCs is accepted unchecked. An unknown version stays invalid
        // even if its header CRC matches.
        bool valid = rule && !rule->crcs;
        if (!valid) {
            computed = tsr_crc32_le(QF_HDR_CRC_SEED, qf->buf, QF_HDR_CRC_LEN);
            if (computed == h.hdr_crc && rule) {
                computed =
                    tsr_crc32_le(QF_DATA_CRC_SEED, qf->buf + QF_DATA_CRC_OFF, QF_DATA_CRC_LEN);
                valid = computed == h.data_crc;
            }
        }
        if (valid) {
            u8 decc;
            // Fetched before the cached settings are assigned, so a failure leaves them all as
            // they were.
            rc = decc_for(qf, rule->decc, &decc);
            if (rc) return rc;
            qf->boot_flag = (u8)field_of(qf->buf, rule->boot, 0);
            qf->rom_revision = field_of(qf->buf, rule->rom, 0);
            qf->decc_flag = (u8)field_of(qf->buf, rule->decc, decc);
            return 0;
        }
    }
    // A rejected record.
    byte_dump("PORT QFORMAT-HDR", qf->buf, QF_DATA_CRC_OFF);
    byte_dump("PORT QFORMAT-DATA", qf->buf + QF_DATA_CRC_OFF, QF_PORT_HDR_LEN - QF_DATA_CRC_OFF);
    FMM_LOG(qf->dbg, 3, 'E', QF_CAT,
            "SN %s: CRITICAL. Drive '%s' Invalid qformat record id %d, CRC 0x%x, version %d, data "
            "CRC 0x%x\n",
            sn, name, h.record_id, h.hdr_crc, h.version, computed);
    if (!port_ignore_qformat_err || !ignore_err_allowed(qf->device_id)) return -EINVAL;
    FMM_LOG(qf->dbg, 3, 'I', QF_CAT,
            "SN %s: INFO. Drive '%s' Ignoring qformat error, and resetting it to default\n", sn,
            name);
    qf->boot_flag = 0;
    qf->rom_revision = 0;
    // Unlike the zero-header case, this writes the default record to flash, keeps the cached DECC
    // flag and returns the write's result.
    return port_update_qf(qf, 0, 0, qf->decc_flag);
}

int erase_write_dieid(port_qformat *qf)
{
    // The current family erases a fixed length; other cards erase in proportion to their slice
    // count.
    u64 erase_len = qf->current_family ? port_gen.qformat->dieid_erase_len
                                       : (u64)qf->slices * QF_DIEID_BYTES_PER_SLICE;
    // Never read beyond the table, whatever the erase covered.
    u64 write_len = min_t(u64, erase_len, QF_DIEID_TABLE_LEN);
    int rc = enor_erase(qf->dieid_part, 0, erase_len);
    // A failed erase ends the call before the table is written.
    if (rc) {
        FMM_LOG(qf->dbg, 3, 'E', QF_CAT, "Configure: DIEID partition erase failed. rc=%d\n", rc);
        return rc;
    }
    rc = enor_write(qf->dieid_part, qf->dieid_table, 0, write_len);
    if (rc) {
        FMM_LOG(qf->dbg, 3, 'E', QF_CAT, "Configure: DIEID partition write failed. rc=%d\n", rc);
        return rc;
    }
    return 0;
}

// ---- heap wrappers

void *tsr_kmalloc_aligned(size_t size, gfp_t flags)
{
    return kmalloc(size, flags);
}

void *tsr_kzalloc_aligned(size_t size, gfp_t flags)
{
    // The alignment is whatever kmalloc() gives; nothing is added to it.
    void *p = kmalloc(size, flags);
    if (p) memset(p, 0, size);
    return p;
}

void tsr_kfree_aligned(void *p)
{
    kfree(p);
}

} // namespace NCX_NS
