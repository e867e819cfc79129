// The port's part of the format record, die-id persistence and the aligned
// heap wrappers (the CRC-32 is compiled once, in ncx_util).
#include <cstring>

#include "fmm_log.h"
#include "port_qformat.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read in place");

namespace NCX_NS
{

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
} // namespace

void port_inmem_update_qf(port_qformat *qf, u8 boot_flag, u32 rom_revision)
{
    qformat_port_hdr h;
    struct timeval tv;

    memset(&h, 0, sizeof(h));
    do_gettimeofday(&tv);
    h.version = QF_VERSION;
    h.record_id = 0;
    h.time = (u32)tv.tv_sec;
    h.hdr_crc = tsr_crc32_le(QF_HDR_CRC_SEED, &h, QF_HDR_CRC_LEN);
    h.boot_flag = boot_flag;
    h.rom_revision = rom_revision;
    h.data_crc = tsr_crc32_le(QF_DATA_CRC_SEED, (u8 *)&h + QF_DATA_CRC_OFF, QF_DATA_CRC_LEN);
    memcpy(qf->buf, &h, sizeof(h));
}

int write_qformat(port_qformat *qf)
{
    int rc = enor_write(qf->qf_part, qf->buf, 0, qf->len);
    if (rc) FMM_LOG(qf->dbg, 3, 'E', QF_CAT, "Configure: Write failed. rc=%d\n", rc);
    return rc;
}

int port_update_qf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag)
{
    (void)decc_flag;
    port_inmem_update_qf(qf, boot_flag, rom_revision);
    return write_qformat(qf);
}

int port_update_boot_flag(port_qformat *qf, u8 flag)
{
    if (flag == qf->boot_flag) return 0;
    int rc = port_update_qf(qf, flag, qf->rom_revision, qf->decc_flag);
    if (!rc) qf->boot_flag = flag;
    return rc;
}

int format_check(port_qformat *qf, int drive_id)
{
    if (!qf) {
        FMM_ERR(nullptr, "Internal Error: No such device %d\n", drive_id);
        return -ENODEV;
    }
    int rc = enor_read(qf->qf_part, qf->buf, 0, qf->len);
    if (rc) return rc;

    const char *sn = str_or_empty(qf->serial), *name = str_or_empty(qf->name);
    static const u8 zero[QF_PORT_HDR_LEN] = {};
    if (!memcmp(qf->buf, zero, sizeof(zero))) {
        FMM_LOG(qf->dbg, 6, 'I', QF_CAT, "SN %s: INFO. Drive '%s' Zero qformat buffer\n", sn, name);
        qf->boot_flag = 0;
        qf->rom_revision = 0;
        port_inmem_update_qf(qf, 0, 0);
        return 0;
    }

    qformat_port_hdr h = read_hdr(qf);
    u32 computed = 0;
    if (h.record_id == 0) {
        if (h.version == 0) {
            FMM_LOG(qf->dbg, 3, 'E', QF_CAT,
                    "SN %s: CRITICAL. Drive '%s' Invalid qformat version %d\n", sn, name,
                    h.version);
            return -EINVAL;
        }
        if (h.version == QF_VERSION_OLD) {
            qf->boot_flag = 0;
            qf->rom_revision = 0;
            return 0;
        }
        computed = tsr_crc32_le(QF_HDR_CRC_SEED, qf->buf, QF_HDR_CRC_LEN);
        if (computed == h.hdr_crc && h.version == QF_VERSION) {
            computed = tsr_crc32_le(QF_DATA_CRC_SEED, qf->buf + QF_DATA_CRC_OFF, QF_DATA_CRC_LEN);
            if (computed == h.data_crc) {
                qf->boot_flag = h.boot_flag;
                qf->rom_revision = h.rom_revision;
                return 0;
            }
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
    return port_update_qf(qf, 0, 0, qf->decc_flag);
}

int erase_write_dieid(port_qformat *qf)
{
    u64 erase_len =
        qf->current_family ? QF_DIEID_ERASE_LEN : (u64)qf->slices * QF_DIEID_BYTES_PER_SLICE;
    // Never read beyond the table, whatever the erase covered.
    u64 write_len = min_t(u64, erase_len, QF_DIEID_TABLE_LEN);

    int rc = enor_erase(qf->dieid_part, 0, erase_len);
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
    void *p = kmalloc(size, flags);
    if (p) memset(p, 0, size);
    return p;
}

void tsr_kfree_aligned(void *p)
{
    kfree(p);
}

} // namespace NCX_NS
