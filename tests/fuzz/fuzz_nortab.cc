// Tables a drive's start-up reads back from NOR on the model card, fed as
// the bytes of their partitions: the bad-block table (partition "bb", read
// whole by the bad-block unit's creation), the P/E counts ("pecounts", an
// enhanced partition: each PEB ends in a trailer that the partition layer's
// scan maps, then the P/E count manager's creation reads the counts) and
// the port's header of the format record ("qformat", enhanced, through the
// bring-up's check). A damaged table must be refused or read as it stands,
// never followed outside its buffers.
//
// Input: [kind][flags][geometry, 4 bytes][trailer, 40 bytes][table bytes...]
// Kind (mod 3): 0 the bad-block table, 1 the P/E counts, 2 the format
// record. The table bytes go to the partition's offset 0 (past them: the
// erased 0xFF of the bad-block table, the zeros of a LEB). Bad blocks: geometry byte 0 bits 0-1 subchannels - 1, bits
// 2-3 channels - 1, byte 1 erase blocks a subchannel, bytes 2-3 the slice
// mask. P/E counts: erase block 128 KiB << (byte 0 mod 6), bytes 1-2 the
// erase blocks, byte 3 (mod 18) the DBs; flags bit 2 a rated count past
// 16 bits. Format record: byte 0 (mod 3) the device id (0x50, 0x44, 0x31);
// flags bit 2 sets the ignore tunable (the partition then takes no writes,
// so a rewrite fails at once). The enhanced kinds write PEB 0 with the
// trailer as given, flags bit 0 sealing it (format, magic, both CRCs), bit
// 1 the same PEB again in PEB 1 with the next sequence.
//
// Once the layer's scan has mapped the enhanced partitions, the chip reads
// of the three partitions come straight from the model's NOR: a PEB read
// through the NOR registers word by word takes over a second in this
// build. The layer's LEB map and CRC checks and the tables' readers run as
// they stand.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "b2mu.h"
#include "card/gen3.h"
#include "card/gen3_factory.h"
#include "card/gen3_nor.h"
#include "enor.h"
#include "fuzz_host.h"
#include "ndm_dev.h"
#include "pemu.h"
#include "plat/io.h"
#include "plat/seq_file.h"
#include "port_qformat.h"
#include "tsr_crc32.h"

using namespace ncxv3;

namespace
{
[[noreturn]] void fail(const char *what) { fuzz_host::fail("fuzz_nortab", what); }

constexpr u32 drive = 0;
// NOR ranges of the third generation's partitions.
constexpr u64 bb_at = 0x300000, pe_at = 0x900000, qf_at = 0;
constexpr u64 peb_size = 512 << 10, leb_size = peb_size - ENOR_TRAILER_SIZE;

std::unique_ptr<ncxcard::gen3_card> card;
ncxcard::nor_flash *nor;
u8 __iomem *csr;
bool nor_up;
std::string serial;
std::vector<u8> qf_buf, peb;

nor_chip_fns direct;

void nor_bring_up()
{
    ncxv3::enor_module_global_init();
    nor_up = enor_init(drive, csr, card->pdev()) == 0;
    for (u32 part : {ENOR_PART_BB, ENOR_PART_PECOUNTS, ENOR_PART_QFORMAT}) {
        enor_handle h = nullptr;
        if (!nor_up || enor_open(drive, part, &h)) continue;
        direct = *h->chip_fns;
        direct.read = [](nor_partition_desc *d, void *buf, u64 off, u64 len) {
            nor->inspect(d->offset + off, buf, len);
            return 0;
        };
        h->chip_fns = &direct;
        enor_close(h);
    }
}

void nor_take_down()
{
    if (nor_up && enor_cleanup(drive, card->pdev())) fail("NOR layer not taken down");
    nor_up = false;
    ncxv3::enor_module_global_cleanup();
}

// Every item of a register, as a read through the tree gives them.
void show(ncxcommon::proc_reg *regs, int n)
{
    static std::vector<char> buf(1 << 20);
    for (int k = 0; k < n; k++) {
        ncxcommon::proc_reg *r = &regs[k];
        seq_file m;
        plat_seq_init(&m, buf.data(), buf.size());
        for (u64 it = 0; it < (u64)(r->items > 0 ? r->items : 1); it++) {
            if (r->seq_show(&m, r, &it)) break;
            if (it == REG_ITER_END) break;
        }
    }
}

void bad_blocks(const u8 *g, const u8 *tab, size_t n)
{
    b2mu_init_params p{};
    p.sch_per_ch = 1 + (g[0] & 3);
    p.ch_per_slice = 1 + ((g[0] >> 2) & 3);
    p.epsc = g[1];
    p.slice_mask = g[2] | (u32)g[3] << 8;
    p.tag = "NCX";
    p.drive_id = drive;
    snprintf(p.drive_name, sizeof(p.drive_name), "a");
    const u64 eps = (u64)p.epsc * p.sch_per_ch * p.ch_per_slice;
    const u64 len = (16 * eps + 1) / 2 + 1;
    if (n > len) n = len;
    if (n && !nor->load(bb_at, tab, n)) fail("NOR load");
    b2mu *u = nullptr;
    const int rc = b2mu_init(&p, &u);
    // What the creation scans: the slices the mask names.
    u64 bad = 0;
    bool poison = false;
    for (u32 sl = 0; sl < 16; sl++) {
        if (!(p.slice_mask >> sl & 1)) continue;
        for (u64 i = sl * eps; i < (sl + 1) * eps; i++) {
            const u8 c = i / 2 < n ? (tab[i / 2] >> (4 * (i % 2))) & 0xF : BT_GOOD;
            bad += c != BT_GOOD;
            poison |= c == BT_POISON;
        }
    }
    if (rc == 0) {
        if (poison) fail("a table with a poison entry taken");
        if (u->total_bad != bad) fail("bad blocks miscounted");
        show(u->regs, u->nregs);
        b2mu_shutdown(u);
    } else if (eps && rc != -EINVAL) {
        fail("a table refused with another error than -22");
    } else if (rc == -EINVAL && eps && !poison) {
        fail("a table without a poison entry refused");
    }
    if (n && !nor->erase_raw(bb_at, n)) fail("NOR erase");
}

// PEB 0 (and with flags bit 1 PEB 1) of an enhanced partition at `at`:
// `tab` at offset 0, the trailer `tr`; the NOR layer brought up again to
// scan it. True when PEB 0's trailer maps LEB 0 (its data then reads, or
// fails its CRC).
bool enhanced_pebs(u64 at, u8 flags, const u8 *tr, const u8 *tab, size_t n)
{
    if (n > leb_size) n = leb_size;
    // Past the input the LEB holds zeros, as the layer's first write of it.
    memset(peb.data(), 0, leb_size);
    memcpy(peb.data(), tab, n);
    enor_trailer t;
    memcpy(&t, tr, sizeof(t));
    if (flags & 1) {
        t.format = ENOR_TRAILER_FORMAT;
        t.magic = ENOR_TRAILER_MAGIC;
        memset(t.zero, 0, sizeof(t.zero));
        t.data_crc = tsr_crc32_le(0, peb.data(), leb_size);
        t.trailer_crc = tsr_crc32_le(0, &t, offsetof(enor_trailer, trailer_crc));
    }
    const bool maps = t.magic == ENOR_TRAILER_MAGIC && t.format == ENOR_TRAILER_FORMAT &&
                      t.trailer_crc == tsr_crc32_le(0, &t, offsetof(enor_trailer, trailer_crc)) &&
                      t.leb == 0;
    memcpy(peb.data() + leb_size, &t, sizeof(t));
    nor_take_down();
    if (!nor->load(at, peb.data(), peb_size)) fail("NOR load");
    if (flags & 2) {
        t.sequence++;
        if (flags & 1) t.trailer_crc = tsr_crc32_le(0, &t, offsetof(enor_trailer, trailer_crc));
        memcpy(peb.data() + leb_size, &t, sizeof(t));
        if (!nor->load(at + peb_size, peb.data(), peb_size)) fail("NOR load");
    }
    nor_bring_up();
    return maps;
}

void enhanced_erase(u64 at)
{
    nor_take_down();
    if (!nor->erase_raw(at, 2 * peb_size)) fail("NOR erase");
    nor_bring_up();
    if (!nor_up) fail("NOR layer not up on erased tables");
}

void pe_counts(const u8 *g, u8 flags, const u8 *tr, const u8 *tab, size_t n)
{
    const bool mapped = enhanced_pebs(pe_at, flags, tr, tab, n);
    if (nor_up) {
        pemu_params p{};
        p.drive_id = drive;
        snprintf(p.drive_name, sizeof(p.drive_name), "a");
        p.eb_size = 128ull << 10 << (g[0] % 6);
        p.num_ebs = g[1] | (u32)g[2] << 8;
        p.num_dbs = g[3] % 18;
        p.rated_pe = flags & 4 ? 70000 : 3000;
        p.eps = 1024;
        p.epsc = 64;
        p.sch_per_ch = 4;
        p.serial = serial.c_str();
        p.tag = "NCX";
        pemu *m = nullptr;
        if (pemu_init(&p, &m) == 0) {
            // Each erase block counts what its segment's entry holds (LEB 0
            // only: the partition's other LEBs were never written).
            for (u32 e = 0; e < m->num_ebs; e++) {
                const u64 seg = ((u64)e * m->eb_size) >> m->log2_seg;
                u32 v = 0;
                if (mapped && 2 * seg + 1 < leb_size) v = peb[2 * seg] | (u32)peb[2 * seg + 1] << 8;
                if (m->counts[e] != v << m->pec_bits_ignored) fail("a P/E count not as stored");
            }
            show(m->regs, m->nregs);
            pemu_shutdown(m);
        }
    }
    enhanced_erase(pe_at);
}

void format_record(const u8 *g, u8 flags, const u8 *tr, const u8 *tab, size_t n)
{
    const bool mapped = enhanced_pebs(qf_at, flags, tr, tab, n);
    if (nor_up) {
        port_qformat qf{};
        if (enor_open(drive, QF_PART_QFORMAT, &qf.qf_part)) fail("no format partition");
        enor_part_params pp;
        if (enor_getparams(qf.qf_part, &pp)) fail("no partition parameters");
        qf.len = (u32)pp.usable;
        qf_buf.assign(qf.len, 0);
        qf.buf = qf_buf.data();
        qf.serial = serial.c_str();
        qf.name = "a";
        static const u16 ids[] = {0x50, 0x44, 0x31};
        qf.device_id = ids[g[0] % 3];
        qf.current_family = 1;
        port_ignore_qformat_err = flags & 4 ? 1 : 0;
        if (flags & 4) {
            enor_ioctl_req req{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, 0};
            if (enor_ioctl(qf.qf_part, &req)) fail("partition options");
        }
        const int rc = format_check(&qf, drive);
        port_ignore_qformat_err = 0;
        u8 h[QF_PORT_HDR_LEN] = {};
        if (mapped) memcpy(h, peb.data(), sizeof(h));
        static const u8 zero[QF_PORT_HDR_LEN] = {};
        if (!rc && memcmp(h, zero, sizeof(h))) {
            // A header taken: version 1, or version 2 with both CRCs.
            qformat_port_hdr q;
            memcpy(&q, h, sizeof(q));
            if (q.record_id != 0 || (q.version != 1 && q.version != 2))
                fail("a format record of another id or version taken");
            if (q.version == 2 && (q.hdr_crc != tsr_crc32_le(0, h, QF_HDR_CRC_LEN) ||
                                   q.data_crc != tsr_crc32_le(0, h + QF_DATA_CRC_OFF,
                                                              QF_DATA_CRC_LEN)))
                fail("a format record with a bad CRC taken");
            if (q.version == 2 && (qf.boot_flag != q.boot_flag || qf.rom_revision != q.rom_revision))
                fail("the format record's settings not as stored");
        }
        enor_close(qf.qf_part);
    }
    enhanced_erase(qf_at);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_host::common_up("fuzz_nortab");
    std::string why;
    ncxcard::gen3_config cfg;
    card = ncxcard::gen3_card::create(cfg, &why);
    if (!card) fail(why.c_str());
    serial = ncxcard::gen3_factory_prepare(*card);
    nor = ncxcard::gen3_nor(*card);
    if (!nor || card->attach()) fail("card");
    // The units lay their tables out by geometries of their own: from an
    // erased bad-block table, not the factory's.
    if (!nor->erase_raw(bb_at, 0x600000)) fail("NOR erase");
    pci_dev *pdev = card->pdev();
    csr = (u8 *)ioremap_nocache(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
    if (!csr) fail("BAR 0");
    peb.assign(peb_size, 0);
    nor_bring_up();
    if (!nor_up) fail("NOR layer");
    atexit([] {
        nor_take_down();
        iounmap(csr);
        card.reset();
        fuzz_host::common_down("fuzz_nortab");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t head = 2 + 4 + ENOR_TRAILER_SIZE;
    if (size < head) return 0;
    const u8 kind = data[0] % 3, flags = data[1];
    const u8 *g = data + 2, *tr = data + 6, *tab = data + head;
    const size_t n = size - head;
    if (kind == 0)
        bad_blocks(g, tab, n);
    else if (kind == 1)
        pe_counts(g, flags, tr, tab, n);
    else
        format_record(g, flags, tr, tab, n);
    return 0;
}
