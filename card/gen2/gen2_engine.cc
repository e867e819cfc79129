// The second-generation card's operation engine: decoding of the entries,
// their execution on the NAND array and the SRAM, the request groups and
// their responses, the alternates and the hold-up (card/README.md).
#include "card/gen2_engine.h"

#include <algorithm>
#include <cstring>

#include "card/gen2.h"
#include "gen2_engine_state.h"
#include "hwdef/card_info.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/gen2/queues.h"
#include "hwdef/mc_tables.h"
#include "plat/clock.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;
using namespace ncx_hw;

const char *gen2_kind_name(gen2_kind k)
{
    static const char *const names[] = {"refused",   "be_read",   "scan",     "fe_read",
                                        "dma_write", "dw_start",  "dw_commit", "be_write",
                                        "erase",     "alt_set"};
    return names[(unsigned)k];
}

namespace
{
// CRC-16 of a sector moved to the host (reflected 0xA001, from 0xFFFF),
// a byte at a time through its table.
struct crc16_table {
    u16 t[256];
    constexpr crc16_table() : t()
    {
        for (unsigned i = 0; i < 256; i++) {
            u16 c = (u16)i;
            for (int k = 0; k < 8; k++)
                c = (u16)((c >> 1) ^ ((c & 1) ? 0xA001 : 0));
            t[i] = c;
        }
    }
};
constexpr crc16_table crc16_tab;
u16 crc16_sector(const u8 *p, size_t len)
{
    u16 c = 0xFFFF;
    while (len--)
        c = (u16)((c >> 8) ^ crc16_tab.t[(c ^ *p++) & 0xFF]);
    return c;
}

gen2_op refuse(gen2_op op, const char *why)
{
    op.kind = gen2_kind::refused;
    op.why = why;
    return op;
}

// The instruction among `want` whose offset the command word carries.
int instr_of(const gen2_decode_ctx &c, u32 lo, std::initializer_list<unsigned> want)
{
    if (!is_cmd_word(c.slot_low, lo)) return -1;
    u32 f = cmd_field(c.slot_low, lo);
    for (unsigned k : want)
        if (c.instr_off[k] != 0xFFFFFFFFu && cmd_field_of(c.slot_low, c.instr_off[k]) == f)
            return (int)k;
    return -1;
}

// The NAND address of word 1: the subchannel bits must name the column's.
bool nand_addr(const gen2_decode_ctx &c, u64 w1, gen2_op &op)
{
    u32 a = w1_addr(c.slot_low, w1);
    unsigned s = c.addr_bits - 2;
    if (!((u32)(w1 >> 32) & CMD_BIT) || (a >> s) != op.sub) return false;
    op.row = a & ((1u << s) - 1);
    op.sram_off = w1_sram_page(c.slot_low, w1) * SRAM_PAGE_BYTES;
    return true;
}

void host_xfer(const gen2_decode_ctx &c, u64 w0, u64 w1, gen2_op &op, bool dma)
{
    if (c.slot_low) {
        op.sram_off = (u32)((w0 >> W0_SRAM_SHIFT) & W0_SRAM_LOW) * 4;
        op.ch = (unsigned)(w0 >> W0_XCH_LOW_SHIFT) & 3;
    } else {
        op.sram_off = (u32)((w0 >> W0_SRAM_SHIFT) & W0_SRAM_OLD) * 4;
        op.ch = (unsigned)(w0 >> W0_XCH_OLD_SHIFT) & 3;
    }
    op.host = w1 & W1_HOST;
    op.len = (u32)(w1 >> W1_LEN_SHIFT) * W1_LEN_UNIT;
    op.final = !dma || (w0 & W0_XFER);
}
} // namespace

gen2_op gen2_decode(const gen2_decode_ctx &c, u64 w0, u64 w1)
{
    gen2_op op;
    op.tag = (u32)(w0 & W0_TAG);
    op.count = (unsigned)((w0 & W0_COUNT) >> W0_COUNT_SHIFT);
    op.prev = (u32)((w0 & W0_PREV) >> W0_PREV_SHIFT);
    op.mark = w0 & W0_MARK;
    op.dep1 = w0 & W0_DEP1;
    op.dep2 = w0 & W0_DEP2;
    op.skip0 = w0 & W0_SLOT0_OFF;
    op.skip1 = w0 & W0_SLOT1_OFF;
    op.target = (unsigned)((w0 & W0_TARGET) >> W0_TARGET_SHIFT);
    op.ch = (unsigned)(w0 >> W0_CH_SHIFT) & 3;
    op.sub = (unsigned)(w0 >> W0_SUBCH_SHIFT) & 3;
    if (op.skip0 && op.skip1) return refuse(op, "both slices left out");
    u64 fmt = w0 & W0_XFMT_MASK;
    bool be = w0 & W0_BE, b55 = w0 & W0_B55, xfer = w0 & W0_XFER, b52 = w0 & W0_ESR;
    u32 lo = (u32)w1;

    if (w0 & W0_DMAWR) {
        // The older gateway's calibration and zeroing writes name their SRAM
        // from 0x30000 (both format bits), the scheduler's from 0x10000.
        const bool old_ok = fmt == W0_XFMT_OLD_DMA || fmt == W0_XFMT_OLD_FE;
        if (be || b55 || !(c.slot_low ? fmt == W0_XFMT_LOW : old_ok))
            return refuse(op, "DMA write of another format");
        op.kind = gen2_kind::dma_write;
        host_xfer(c, w0, w1, op, true);
        if (!op.len) return refuse(op, "transfer of no bytes");
        return op;
    }
    if (xfer && !be && !b55 && !b52 && !(w0 & (W0_NAND | W0_COMMIT))) {
        // Host transfers out of the SRAM; the older gateway's Alt-Scan
        // transfer names its SRAM page and channel elsewhere.
        if (!c.slot_low && fmt == W0_XFMT_OLD_DMA) {
            op.kind = gen2_kind::fe_read;
            op.sram_off = (u32)((w0 >> 35) & 0x1F) * SRAM_PAGE_BYTES;
            op.ch = (unsigned)(w0 >> 40) & 3;
            op.host = w1 & W1_HOST;
            op.len = (u32)(w1 >> W1_LEN_SHIFT) * W1_LEN_UNIT;
            op.final = true;
        } else if (fmt == (c.slot_low ? W0_XFMT_LOW : W0_XFMT_OLD_FE)) {
            op.kind = gen2_kind::fe_read;
            host_xfer(c, w0, w1, op, false);
        } else {
            return refuse(op, "transfer of another format");
        }
        if (!op.len) return refuse(op, "transfer of no bytes");
        return op;
    }
    if (!b55) return refuse(op, "no entry of this card");
    if (be && !xfer && !b52 && (w0 & W0_NAND) && !(w0 & W0_COMMIT)) {
        int k = instr_of(c, lo, {INSTR_READ, INSTR_SCAN});
        if (k < 0) return refuse(op, "read word names no read or scan instruction");
        op.kind = k == INSTR_SCAN ? gen2_kind::scan : gen2_kind::be_read;
        if (!nand_addr(c, w1, op)) return refuse(op, "read address off its column");
        return op;
    }
    if (!xfer) return refuse(op, "no entry of this card");
    if (!be && b52 && (w0 & W0_COMMIT) && (w0 & W0_ALT_SET) && !(w0 & W0_NAND)) {
        op.kind = gen2_kind::alt_set;
        op.second_alt = w0 & W0_ALT_SECOND;
        unsigned s = c.addr_bits - 2;
        if ((w1 >> 32) || ((lo & 0x7FFFFFFF) >> s) != op.sub)
            return refuse(op, "alternate off its column");
        op.row = lo & ((1u << s) - 1);
        return op;
    }
    if (!be && b52 && (w0 & W0_NAND) && !(w0 & W0_COMMIT)) {
        int k = c.slot_low ? instr_of(c, lo, {INSTR_PROG_1P, INSTR_PROG_2P})
                           : instr_of(c, lo, {INSTR_DW_EWT, INSTR_NOEWT});
        if (k < 0 || !(lo & W1_DW_OPEN)) return refuse(op, "DW-Start names no program");
        op.kind = gen2_kind::dw_start;
        op.two_plane = k == INSTR_PROG_2P;
        op.ewt = c.slot_low ? (lo & W1_EWT) != 0 : k == INSTR_DW_EWT;
        if (!nand_addr(c, w1, op)) return refuse(op, "DW-Start address off its column");
        return op;
    }
    if (be && (w0 & W0_COMMIT) && !(w0 & W0_NAND)) {
        if (w1) return refuse(op, "commit with a word 1");
        op.kind = gen2_kind::dw_commit;
        op.esr = b52;
        return op;
    }
    if (be && (w0 & W0_NAND) && !(w0 & W0_COMMIT)) {
        int k = c.slot_low ? instr_of(c, lo, {INSTR_ERASE, INSTR_PROG_1P, INSTR_PROG_2P})
                           : instr_of(c, lo, {INSTR_ERASE, INSTR_NOEWT});
        if (k < 0 || (lo & W1_DW_OPEN && c.slot_low))
            return refuse(op, "write names no erase or program");
        op.kind = k == INSTR_ERASE ? gen2_kind::erase : gen2_kind::be_write;
        op.two_plane = k == INSTR_PROG_2P;
        op.esr = b52;
        if (!nand_addr(c, w1, op)) return refuse(op, "address off its column");
        if (op.kind == gen2_kind::erase) op.sram_off = 0;
        return op;
    }
    return refuse(op, "no entry of this card");
}

// ---------------------------------------------------------------------------
// The engine's state: open delayed writes and alternates per column, the
// decoding of each (controller, metaslice, channel), the groups waiting for
// their entries.

void gen2_card::engine_reset()
{
    std::lock_guard<std::mutex> g(eng_->mu);
    for (auto &c : eng_->c) {
        c.dw.fill({});
        c.alt.fill({});
        for (auto &d : c.dc)
            d.gen = ~0ull;
        c.open.clear();
        c.orphans.clear();
        c.wow_waiting.clear();
        c.wow_taken.clear();
    }
}

gen2_engine_counters gen2_card::engine_counters() const
{
    std::lock_guard<std::mutex> g(eng_->mu);
    gen2_engine_counters n = eng_->ctr;
    n.cpu_ns = eng_cpu_ns_.load(std::memory_order_relaxed);
    return n;
}

unsigned gen2_card::addr_bits() const
{
    const card_info_entry &r = card_row();
    u64 rows = r.die_size / row_bytes();
    return rows ? (unsigned)__builtin_ctzll(rows * 4) : 2;
}

// The IMEM word address of word w on channel ch (newer 0x200000, older
// 0x800000 with the slice mask dropped).
u32 gen2_card::imem_addr(unsigned ch, unsigned w) const
{
    return (newer() ? 0x200000u : 0x800000u) | ((ch << 14) & 0xFFFF) | ((w << 6) & 0x3FC0);
}

// What the instruction memory of the metaslice's first slice holds on the
// channel: the remap table of the built-in program it equals.
gen2_decode_ctx gen2_card::decode_ctx(unsigned ctrl, unsigned ms, unsigned ch)
{
    gen2_decode_ctx ctx;
    ctx.slot_low = newer();
    ctx.addr_bits = addr_bits();
    ctx.instr_off.fill(0xFFFFFFFFu);
    u64 gen = imem_gen_.load(std::memory_order_acquire);
    auto &d = eng_->c[ctrl].dc[gen2_colkey(ms, ch, 0)];
    {
        std::lock_guard<std::mutex> g(eng_->mu);
        if (d.gen == gen) return d.ctx;
    }
    std::array<u32, IMEM_WORDS> words;
    {
        std::lock_guard<std::mutex> g(mu_);
        unsigned a = metaslice_a(newer(), ms);
        for (unsigned w = 0; w < IMEM_WORDS; w++)
            words[w] = slice_read(ctrl, a, imem_addr(ch, w));
    }
    for (unsigned slot = 0; slot + 1 < IMEM_UCODE_SLOTS; slot += 2) {
        const u8 *img = mc_imem_images[slot];
        if (!img || memcmp(img + UCODE_HDR_LEN, words.data(), 4 * IMEM_WORDS) != 0) continue;
        const u8 *map = mc_imem_images[slot + 1];
        s32 n;
        memcpy(&n, map + 8, 4);
        for (s32 i = 0; i < n && i < IMEM_MAX_INSTRUCTIONS; i++) {
            u32 k, off;
            memcpy(&k, map + UCODE_HDR_LEN + 8 * i, 4);
            memcpy(&off, map + UCODE_HDR_LEN + 8 * i + 4, 4);
            if (k < IMEM_MAX_INSTRUCTIONS) ctx.instr_off[k] = off;
        }
        break;
    }
    std::lock_guard<std::mutex> g(eng_->mu);
    d.gen = gen;
    d.ctx = ctx;
    return ctx;
}

u32 gen2_card::die_of(unsigned ctrl, unsigned slice, unsigned ch, unsigned sub) const
{
    unsigned card_slices = cfg_.controllers * present_slices();
    unsigned cs = ctrl * present_slices() + slice;
    return ((sub * card_slices) + cs) * 4 + ch;
}

namespace
{
u32 nand_status(nand_result r, bool write, u32 read_instr)
{
    switch (r) {
    case nand_result::ok:
        return SST_OK;
    case nand_result::corrected:
        return SST_CORRECTED | (read_instr << SST_INSTR_SHIFT) | 8; // 8 bits corrected
    case nand_result::erased:
        return SST_ERASED;
    case nand_result::partly_erased:
    case nand_result::uncorrectable:
        return write ? SST_TIMEOUT : SST_UE;
    case nand_result::timeout:
        return SST_TIMEOUT | ((write ? TOUT_BAD_BLOCK : TOUT_IO) << SST_SRC_SHIFT);
    case nand_result::bad_block:
        return SST_TIMEOUT | ((write ? TOUT_BAD_BLOCK : TOUT_IO) << SST_SRC_SHIFT);
    default: // program or erase failed
        return SST_TIMEOUT | (TOUT_BAD_BLOCK << SST_SRC_SHIFT);
    }
}

// An EWT status of alternate source `src` names the plane whose program
// failed (bits 16-21, one a plane): EWT takes single-plane programs only,
// so always the first.
u32 ewt_status(u32 src)
{
    return SST_EWT | (src << SST_SRC_SHIFT) | (1u << 16);
}

// A failed program's status names its failed planes too (bits 16-21), as
// the host's decode of a write's status reads them; the first when the
// array did not say which.
u32 program_fail_status(nand_result r, const nand_result *per, u32 planes)
{
    u32 bits = 0;
    for (u32 p = 0; p < planes && p < 6; p++)
        if (per[p] != nand_result::ok && per[p] != nand_result::hang) bits |= 1u << (16 + p);
    return nand_status(r, true, 0) | (bits ? bits : 1u << 16);
}
} // namespace

namespace
{
// A host transfer of L bytes with one slice of the column left out: that
// slice's L / 2 bytes go to its own 16-byte words of the host area (the
// first slice's at 0 mod 32, the second's at 16), where they would go with
// both slices; the other words of the host area are not written. `buf`
// gets the L bytes as moved (zeroes in the words not written), for the
// checksum.
void half_gather(const u8 *sram, int slice, u32 len, u8 *buf)
{
    memset(buf, 0, len);
    for (u32 i = 16u * (u32)slice; i < len; i += 32)
        memcpy(buf + i, sram + (i >> 5) * 16, std::min<u32>(16, len - i));
}
} // namespace

int gen2_card::half_to_host_write(u64 host, int slice, u32 len, const u8 *buf)
{
    for (u32 i = 16u * (u32)slice; i < len; i += 32)
        if (int rc = dma_write(host + i, buf + i, std::min<u32>(16, len - i))) return rc;
    return 0;
}

// Runs one entry; what it did goes to its group (or waits for one).
void gen2_card::engine_entry(unsigned ctrl, u64 w0, u64 w1, u64 now, u16 &batch_sum,
                             bool &nand_in_batch)
{
    gen2_engine_state &E = *eng_;
    unsigned target = (unsigned)((w0 & W0_TARGET) >> W0_TARGET_SHIFT);
    unsigned ch0 = (unsigned)(w0 >> W0_CH_SHIFT) & 3;
    gen2_decode_ctx ctx = decode_ctx(ctrl, target < metaslices() ? target : 0, ch0);
    gen2_op op = gen2_decode(ctx, w0, w1);
    unsigned ms = op.target;
    if (op.kind != gen2_kind::refused && ms >= metaslices()) op = [&] {
        gen2_op r = op;
        r.kind = gen2_kind::refused;
        r.why = "no such metaslice";
        return r;
    }();
    unsigned sl[2] = {metaslice_a(newer(), ms % metaslices()), metaslice_b(newer(), ms % metaslices())};
    bool use[2] = {!op.skip0, !op.skip1};
    if (op.kind != gen2_kind::refused && (sl[0] >= present_slices() || sl[1] >= present_slices())) {
        op.kind = gen2_kind::refused;
        op.why = "no such slice";
    }
    const card_info_entry &r = card_row();
    const u32 rb = row_bytes(), rpp = r.page_size / rb;
    const u32 ppb = (u32)((1ull << r.eb_exp) / r.page_size);
    const u32 rows = (u32)(r.die_size / rb);
    unsigned col = gen2_colkey(ms % 8, op.ch, op.sub);
    u32 status[2] = {SST_OK, SST_OK};
    u32 eclass = ERRQ_CLASS_BE;
    bool failed = false;
    u64 due = now;
    u32 corrected[2] = {0, 0};
    u16 op_crc = 0; // the CRCs of the sectors moved to the host
    u32 read_instr = ctx.instr_off[INSTR_READ] & 0xF;
    // What the card cannot do as asked fails with an I/O status.
    auto cannot = [&](const char *why) {
        op.why = why;
        failed = true;
        status[0] = status[1] = SST_TIMEOUT | (TOUT_IO << SST_SRC_SHIFT);
    };
    auto nand_fail = [&](int s, u32 st) {
        status[s] = st;
        failed = true;
    };
    auto done = [&](const nand_done &d) {
        if (d.result == nand_result::hang) due = ~0ull;
        else if (due != ~0ull) due = std::max(due, d.done_ns);
    };

    {
        std::lock_guard<std::mutex> g(E.mu);
        E.ctr.entries++;
    }
    switch (op.kind) {
    case gen2_kind::refused:
        cannot(op.why);
        {
            std::lock_guard<std::mutex> g(E.mu);
            E.ctr.refused++;
        }
        {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.bad_op++;
        }
        break;
    case gen2_kind::be_read:
    case gen2_kind::scan: {
        nand_in_batch = true;
        u32 len = op.kind == gen2_kind::scan ? 16 : std::min(read_page_, r.page_size);
        if (op.row >= rows || (op.row % rpp) * rb + len > r.page_size ||
            op.sram_off + len > sram_bytes()) {
            cannot("read past its die, page or SRAM");
            break;
        }
        u32 page = op.row / rpp, blk = page / ppb, pg = page % ppb;
        u32 first = (op.row % rpp) * rb / 512, nsec = (len + 511) / 512;
        E.scratch.resize(nsec * 528);
        for (int s = 0; s < 2; s++) {
            if (!use[s]) continue;
            u32 die = die_of(ctrl, sl[s], op.ch, op.sub);
            nand_done d;
            u8 buf[16];
            if (op.kind == gen2_kind::scan) {
                d = nand_->read_part(die, blk, pg, first * 528 + 512, {buf, 16}, now);
            } else {
                d = nand_->read_part(die, blk, pg, first * 528,
                                     {E.scratch.data(), nsec * 528 - 16}, now);
            }
            done(d);
            if (d.result == nand_result::dead) return;
            std::lock_guard<std::mutex> g(mu_);
            std::vector<u8> *a = sram_area(ctrl, sl[s], op.ch);
            if (op.kind == gen2_kind::scan) {
                memcpy(a->data() + op.sram_off, buf, 16);
            } else {
                for (u32 i = 0; i < nsec; i++)
                    memcpy(a->data() + op.sram_off + i * 512, E.scratch.data() + i * 528,
                           std::min<u32>(512, len - i * 512));
            }
            if (d.result == nand_result::corrected) corrected[s] = 8;
            if (d.result != nand_result::ok) nand_fail(s, nand_status(d.result, false, read_instr));
        }
        break;
    }
    case gen2_kind::fe_read:
    case gen2_kind::dma_write: {
        bool to_host = op.kind == gen2_kind::fe_read;
        // A host transfer with a slice left out keeps the column's
        // interleave (half_gather); a DMA write of a half column carries
        // that slice's bytes alone.
        bool half_to_host = to_host && !(use[0] && use[1]);
        u32 per = (use[0] && use[1]) || half_to_host ? op.len / 2 : op.len;
        if (op.sram_off + per > sram_bytes()) {
            op.why = "transfer past the SRAM";
            failed = true;
            eclass = ERRQ_CLASS_FE_BOTH;
            std::lock_guard<std::mutex> g(qmu_);
            qc_.bad_op++;
            break;
        }
        E.scratch.resize(op.len);
        u8 *buf = E.scratch.data();
        int rc = 0;
        if (!to_host) rc = dma_read(op.host, buf, op.len);
        if (half_to_host) {
            const int k = use[0] ? 0 : 1;
            {
                std::lock_guard<std::mutex> g(mu_);
                half_gather(sram_area(ctrl, sl[k], op.ch)->data() + op.sram_off, k, op.len, buf);
            }
            rc = half_to_host_write(op.host, k, op.len, buf);
        } else if (rc == 0) {
            std::lock_guard<std::mutex> g(mu_);
            u8 *p[2] = {sram_area(ctrl, sl[0], op.ch)->data() + op.sram_off,
                        sram_area(ctrl, sl[1], op.ch)->data() + op.sram_off};
            if (use[0] && use[1]) {
                // The column's bytes: 16 of the first slice, 16 of the second.
                for (u32 i = 0; i < op.len; i += 16) {
                    u8 *s = p[(i >> 4) & 1] + (i >> 5) * 16;
                    u32 n = std::min<u32>(16, op.len - i);
                    if (to_host) memcpy(buf + i, s, n);
                    else memcpy(s, buf + i, n);
                }
            } else {
                u8 *s = p[use[0] ? 0 : 1];
                if (to_host) memcpy(buf, s, op.len);
                else memcpy(s, buf, op.len);
            }
        }
        if (rc == 0 && to_host && !half_to_host) rc = dma_write(op.host, buf, op.len);
        if (rc != 0) {
            failed = true;
            eclass = ERRQ_CLASS_FE_BOTH;
            std::lock_guard<std::mutex> g(qmu_);
            qc_.dma_refused++;
        } else if (to_host && sums_) {
            for (u32 s = 0; s < op.len; s += 512)
                op_crc = (u16)(op_crc + crc16_sector(buf + s, std::min<u32>(512, op.len - s)));
            batch_sum = (u16)(batch_sum - op_crc);
        }
        if (nand_->timing().transfer_ns_per_kib && due != ~0ull)
            due = std::max(due, nand_->transfer(die_of(ctrl, sl[0], op.ch, 0), op.len, now));
        break;
    }
    case gen2_kind::dw_start: {
        nand_in_batch = true;
        u32 need = r.page_size * (op.two_plane ? 2 : 1);
        if (op.row >= rows || op.row % rpp || op.sram_off + need > sram_bytes()) {
            cannot("DW-Start off a page or past the SRAM");
            break;
        }
        std::lock_guard<std::mutex> g(E.mu);
        auto &d = E.c[ctrl].dw[col];
        d = {true, op.two_plane, op.ewt, op.row, op.sram_off};
        E.ctr.dw_starts++;
        break;
    }
    case gen2_kind::alt_set: {
        nand_in_batch = true;
        if (op.row >= rows || op.row % rpp) {
            cannot("alternate off a page");
            break;
        }
        std::lock_guard<std::mutex> g(E.mu);
        auto &a = E.c[ctrl].alt[col];
        unsigned i = op.second_alt ? 1 : 0;
        a.armed[i] = true;
        a.row[i] = op.row;
        a.spent[i][0] = a.spent[i][1] = false;
        E.ctr.alt_sets++;
        break;
    }
    case gen2_kind::dw_commit:
    case gen2_kind::be_write: {
        nand_in_batch = true;
        gen2_engine_state::dw_state d;
        if (op.kind == gen2_kind::dw_commit) {
            std::lock_guard<std::mutex> g(E.mu);
            d = E.c[ctrl].dw[col];
        } else {
            d = {true, op.two_plane, false, op.row, op.sram_off};
        }
        u32 planes = d.two_plane ? 2 : 1;
        u32 page = d.row / rpp, blk = page / ppb, pg = page % ppb;
        if (!d.open || d.row >= rows || d.row % rpp || (planes == 2 && blk % 2) ||
            d.sram_off + planes * r.page_size > sram_bytes()) {
            cannot(d.open ? "write off a page or past the SRAM" : "commit without a DW-Start");
            break;
        }
        const u32 pb = nand_->geometry().page_bytes();
        for (int s = 0; s < 2; s++) {
            if (!use[s]) continue;
            u32 die = die_of(ctrl, sl[s], op.ch, op.sub);
            engine_page(ctrl, sl[s], op.ch, d.sram_off, planes, ~0u, E.page);
            nand_result per[2] = {nand_result::ok, nand_result::ok};
            // A commit's program is the one the hold-up energy is kept for:
            // finished at a cut even when the hold-up fails for the rest.
            nand_finish_at_cut(op.kind == gen2_kind::dw_commit);
            nand_done nd = nand_->program(die, blk, planes, pg, {E.page.data(), planes * pb}, now,
                                          {per, planes});
            nand_finish_at_cut(false);
            done(nd);
            if (nd.result == nand_result::dead) return;
            if (nd.result == nand_result::ok || nd.result == nand_result::hang) continue;
            u32 st = program_fail_status(nd.result, per, planes);
            // EWT: the same page at the first armed alternate that takes it;
            // each alternate is spent once tried.
            for (unsigned i = 0; d.ewt && planes == 1 && i < 2; i++) {
                u32 arow;
                {
                    std::lock_guard<std::mutex> g(E.mu);
                    auto &a = E.c[ctrl].alt[col];
                    if (!a.armed[i] || a.spent[i][s]) continue;
                    a.spent[i][s] = true;
                    arow = a.row[i];
                }
                u32 apage = arow / rpp;
                engine_page(ctrl, sl[s], op.ch, d.sram_off, 1, d.row, E.page);
                nand_done ad =
                    nand_->program(die, apage / ppb, 1, apage % ppb, {E.page.data(), pb}, now);
                done(ad);
                if (ad.result == nand_result::ok) {
                    st = ewt_status(i + 1);
                    std::lock_guard<std::mutex> g(E.mu);
                    E.ctr.alt_used++;
                    break;
                }
                if (i == 1) st = ewt_status(3);
            }
            nand_fail(s, st);
        }
        if (op.kind == gen2_kind::dw_commit) {
            std::lock_guard<std::mutex> g(E.mu);
            E.c[ctrl].dw[col].open = false;
            E.ctr.dw_commits++;
        } else {
            std::lock_guard<std::mutex> g(E.mu);
            E.ctr.be_writes++;
        }
        break;
    }
    case gen2_kind::erase: {
        nand_in_batch = true;
        if (op.row >= rows) {
            cannot("erase past its die");
            break;
        }
        u32 blk = op.row / rpp / ppb;
        for (int s = 0; s < 2; s++) {
            if (!use[s]) continue;
            nand_done nd = nand_->erase(die_of(ctrl, sl[s], op.ch, op.sub), blk, 1, now);
            done(nd);
            if (nd.result == nand_result::dead) return;
            if (nd.result != nand_result::ok && nd.result != nand_result::hang)
                nand_fail(s, nand_status(nd.result, true, 0));
        }
        std::lock_guard<std::mutex> g(E.mu);
        E.ctr.erases++;
        break;
    }
    }

    // Its group, or the next one.
    std::lock_guard<std::mutex> g(E.mu);
    switch (op.kind) {
    case gen2_kind::be_read: E.ctr.be_reads++; break;
    case gen2_kind::scan: E.ctr.scans++; break;
    case gen2_kind::fe_read: E.ctr.fe_reads++; break;
    case gen2_kind::dma_write: E.ctr.dma_writes++; break;
    default: break;
    }
    if (failed && op.kind != gen2_kind::refused && eclass == ERRQ_CLASS_BE) E.ctr.nand_errors++;
    gen2_engine_state::err e;
    e.tag = op.tag;
    e.col = col;
    if (eclass == ERRQ_CLASS_BE) {
        e.w[0] = errq_be_w0(op.tag, ms, op.ch, op.sub);
        u32 full = newer() ? ELAPSED_FULL_LOW : ELAPSED_FULL_OLD;
        e.w[1] = status[0];
        e.w[4] = status[1];
        e.w[2] = e.w[5] = full / 8;
    } else {
        e.w[0] = (op.tag & TAG_MASK) | eclass;
    }
    e.w[7] = (u32)ERR_VALID << 24;
    auto &C = E.c[ctrl];
    gen2_engine_state::group *grp = nullptr;
    if (op.count) {
        C.open.emplace_back();
        grp = &C.open.back();
        grp->kind = op.kind;
        grp->tag = op.tag;
        grp->need = op.count;
        grp->mark = op.mark;
        grp->early = op.kind == gen2_kind::dw_commit || op.kind == gen2_kind::be_write;
        grp->due = now;
        // A commit that names a waiting commit without a dependency
        // combines with it.
        if (E.wow && op.kind == gen2_kind::dw_commit && !op.dep1 && !op.dep2)
            for (auto it = C.wow_waiting.begin(); it != C.wow_waiting.end(); ++it)
                if (std::find(it->begin(), it->end(), op.prev) != it->end()) {
                    grp->partner = std::move(*it);
                    C.wow_waiting.erase(it);
                    break;
                }
        for (auto &o : C.orphans) {
            if (o.due == ~0ull || grp->due == ~0ull) grp->due = ~0ull;
            else grp->due = std::max(grp->due, o.due);
            if (o.has_err) grp->errs.push_back(o.e);
            grp->sum = (u16)(grp->sum - o.crc);
            if (o.corrected[0] || o.corrected[1])
                grp->corrected.push_back({o.col, {o.corrected[0], o.corrected[1]}});
        }
        C.orphans.clear();
    } else {
        auto member = [&](const gen2_engine_state::group &x) {
            if (x.have >= x.need) return false;
            // The host counted an entry the card does not know in its group.
            if (x.kind == gen2_kind::refused || op.kind == gen2_kind::refused) return true;
            if (x.kind == gen2_kind::dma_write) return op.kind == gen2_kind::dma_write && op.final;
            if (x.kind == gen2_kind::dw_commit || x.kind == gen2_kind::be_write)
                return op.kind == gen2_kind::dw_commit || op.kind == gen2_kind::be_write;
            return x.kind == op.kind;
        };
        for (auto it = C.open.rbegin(); it != C.open.rend(); ++it)
            if (member(*it)) {
                grp = &*it;
                break;
            }
    }
    if (!grp) {
        gen2_engine_state::orphan o;
        o.col = col;
        o.due = due;
        o.has_err = failed;
        o.e = e;
        o.corrected[0] = corrected[0];
        o.corrected[1] = corrected[1];
        o.crc = op_crc;
        C.orphans.push_back(o);
        return;
    }
    grp->have++;
    grp->sum = (u16)(grp->sum - op_crc);
    grp->members.push_back({op.tag, col});
    if (due == ~0ull || grp->due == ~0ull) grp->due = ~0ull;
    else grp->due = std::max(grp->due, due);
    if (failed) grp->errs.push_back(e);
}

// Page data for a program from a slice's write SRAM: 512 bytes a sector,
// the spare of sector 0 carrying `orig` three times on an alternate.
void gen2_card::engine_page(unsigned ctrl, unsigned slice, unsigned ch, u32 sram_off, u32 planes,
                            u32 orig, std::vector<u8> &out)
{
    const nand_geometry &geo = nand_->geometry();
    const u32 pb = geo.page_bytes(), spp = geo.sectors_per_page;
    out.assign(planes * pb, 0);
    std::lock_guard<std::mutex> g(mu_);
    const u8 *src = sram_area(ctrl, slice, ch)->data() + sram_off;
    for (u32 p = 0; p < planes; p++)
        for (u32 s = 0; s < spp; s++)
            memcpy(out.data() + p * pb + s * 528, src + (p * spp + s) * 512, 512);
    if (orig != ~0u)
        for (int i = 0; i < 3; i++)
            memcpy(out.data() + 512 + 4 * i, &orig, 4);
}

// The groups whose entries are all done: their error entries and
// responses, in the order the host must meet them.
void gen2_card::engine_complete(unsigned ctrl, u16 batch_sum, bool transfers_only,
                                std::vector<engine_post> &out)
{
    gen2_engine_state &E = *eng_;
    std::lock_guard<std::mutex> g(E.mu);
    auto &C = E.c[ctrl];
    size_t kept = 0;
    for (size_t gi = 0; gi < C.open.size(); gi++) {
        auto &grp = C.open[gi];
        if (grp.have < grp.need) {
            if (kept != gi) C.open[kept] = std::move(grp);
            kept++;
            continue;
        }
        engine_post p;
        p.due = grp.due;
        u16 sum = transfers_only ? batch_sum : grp.sum;
        // An error found outside the group's own entries (a back-end read
        // behind a front-end transfer) is reported on the group's entry of
        // the same column, so that the host finds its request and column.
        // A marked read, commit, write or erase gets a forced entry for
        // each of its stags without an error entry, then 0xE000.
        const bool sampled = grp.mark && grp.kind == gen2_kind::fe_read;
        const bool forced = sampled || (grp.mark && (grp.kind == gen2_kind::erase ||
                                                     grp.kind == gen2_kind::dw_commit ||
                                                     grp.kind == gen2_kind::be_write));
        std::vector<u32> etags;
        for (auto &e : grp.errs) {
            // A sampled read's corrected bits go in its forced entries.
            auto ce = [](u32 w) { return w == SST_OK || (w & 0xFF000000u) == 0xC0000000u; };
            if (sampled && (e.w[0] & 0xE00000) == ERRQ_CLASS_BE && ce(e.w[1]) && ce(e.w[4]))
                continue;
            u32 tag = grp.tag;
            for (auto &m : grp.members)
                if (m.second == e.col) {
                    tag = m.first;
                    break;
                }
            if (std::find(etags.begin(), etags.end(), tag) != etags.end()) continue;
            e.w[0] = (e.w[0] & ~TAG_MASK) | tag;
            etags.push_back(tag);
            p.errors.push_back({e.w[0], e.w[1], e.w[2], e.w[3], e.w[4], e.w[5], e.w[6], e.w[7]});
        }
        E.ctr.error_entries += p.errors.size();
        size_t n = etags.size();
        for (size_t i = 0; i < n; i++)
            if (i + 1 < n || forced) p.resp.push_back({(u16)(RESP_ERR | etags[i]), sum});
        if (forced) {
            // One forced entry per stag that has no error entry: the
            // corrected bits and the cycles of its column.
            for (auto &m : grp.members) {
                if (std::find(etags.begin(), etags.end(), m.first) != etags.end()) continue;
                u32 full = newer() ? ELAPSED_FULL_LOW : ELAPSED_FULL_OLD;
                u32 instr = 0;
                for (auto &d : C.dc)
                    if (d.gen != ~0ull) {
                        instr = d.ctx.instr_off[INSTR_READ] & 0xF;
                        break;
                    }
                std::array<u32, 8> w{};
                w[0] = m.first | ERRQ_CLASS_FORCED;
                const u32 *ce = grp.corrected_of(m.second);
                w[1] = SST_OK | (instr << SST_INSTR_SHIFT) | (ce ? ce[0] & 0x1F : 0);
                w[4] = SST_OK | (instr << SST_INSTR_SHIFT) | (ce ? ce[1] & 0x1F : 0);
                w[2] = w[5] = full / 8;
                w[7] = (u32)ERR_VALID << 24;
                p.errors.push_back(w);
                E.ctr.forced_entries++;
            }
        }
        if (grp.early) {
            p.resp.push_back({(u16)(RESP_EARLY | grp.tag), sum});
            E.ctr.early++;
        }
        if (forced) p.resp.push_back({(u16)(RESP_FORCED_DONE | grp.tag), sum});
        else if (n) p.resp.push_back({(u16)(RESP_ERR_DONE | etags.back()), sum});
        else p.resp.push_back({(u16)((grp.mark ? RESP_FORCED_DONE : RESP_DONE) | grp.tag), sum});
        if (p.due == ~0ull) {
            E.ctr.hung++;
        } else if (E.wow && grp.kind == gen2_kind::dw_commit) {
            // WOW: the early completion now, the rest after the window, in
            // which a combining commit may take it over.
            E.ctr.counted++;
            engine_post early;
            early.due = p.due;
            early.resp.push_back(p.resp[p.resp.size() - 2]);
            p.resp.erase(p.resp.end() - 2);
            p.due += E.wow_window_ns;
            out.push_back(std::move(early));
            out.push_back(std::move(p));
            std::vector<u32> tags;
            for (auto &m : grp.members)
                tags.push_back(m.first);
            C.wow_waiting.push_back(std::move(tags));
            if (C.wow_waiting.size() > 16) C.wow_waiting.erase(C.wow_waiting.begin());
            if (!grp.partner.empty()) {
                C.wow_taken.push_back(std::move(grp.partner));
                E.wow_combined++;
            }
        } else {
            E.ctr.counted++;
            out.push_back(std::move(p));
        }
    }
    C.open.resize(kept);
}

// The hold-up: every delayed write still open is programmed from its SRAM
// where its commit would have put it, unless that page is programmed
// already (its commit was under way). Returns when the last one ends.
u64 gen2_card::engine_hold_up()
{
    gen2_engine_state &E = *eng_;
    std::vector<std::pair<std::pair<unsigned, unsigned>, gen2_engine_state::dw_state>> open;
    {
        std::lock_guard<std::mutex> g(E.mu);
        for (unsigned c = 0; c < cfg_.controllers; c++)
            for (unsigned k = 0; k < GEN2_COLS; k++)
                if (E.c[c].dw[k].open) {
                    open.push_back({{c, k}, E.c[c].dw[k]});
                    E.c[c].dw[k].open = false;
                }
    }
    const card_info_entry &r = card_row();
    const u32 rpp = r.page_size / row_bytes(), ppb = (u32)((1ull << r.eb_exp) / r.page_size);
    const u32 pb = nand_->geometry().page_bytes();
    u64 end = plat::clock_now_ns();
    std::vector<u8> buf;
    for (auto &[where, d] : open) {
        unsigned ctrl = where.first, ms = where.second / 16, ch = (where.second / 4) % 4,
                 sub = where.second % 4;
        if (ms >= metaslices()) continue;
        u32 planes = d.two_plane ? 2 : 1, page = d.row / rpp;
        for (unsigned s : {metaslice_a(newer(), ms), metaslice_b(newer(), ms)}) {
            if (s >= present_slices()) continue;
            u32 die = die_of(ctrl, s, ch, sub);
            if (!nand_->page_erased(die, page / ppb, page % ppb)) continue;
            engine_page(ctrl, s, ch, d.sram_off, planes, ~0u, buf);
            nand_done nd = nand_->program(die, page / ppb, planes, page % ppb,
                                          {buf.data(), planes * pb}, end);
            if (nd.done_ns != ~0ull) end = std::max(end, nd.done_ns);
        }
        std::lock_guard<std::mutex> g(E.mu);
        E.ctr.held_up++;
    }
    return end;
}

} // namespace ncxcard
