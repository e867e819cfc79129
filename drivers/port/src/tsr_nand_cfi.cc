/*
 * Identifies the NAND chips behind each channel, subchannel and slice, and narrows the caller's
 * slice masks to those that answer as expected. Both kinds of read go through one small transfer,
 * which leaves the words of all slices interleaved in a buffer. Identification bytes are compared
 * with the card's table row and decoded into a geometry record; the record of the first position
 * becomes the master that later positions are compared with. Die ids are stored per slice in the
 * controller's data and checked against their own complement. The masks are only ever narrowed
 * with AND, so callers must fill them in beforehand.
 */
#include "tsr_nand_cfi.h"

#include <cstring>

#include "fmm_log.h"
#include "port_periph.h"
#include "osprin_regs.h"
#include "microcode.h"
#include "port_init.h"
#include "port_qformat.h"

namespace NCX_NS
{

namespace
{
// Identification bytes of slice `s` out of a buffer that holds word w of
// slice s at w x slices + s.
void slice_id_bytes(const u32 *buf, u32 slices, int s, u8 *out12)
{
    for (u32 w = 0; w < CFI_WORDS; w++) {
        // With 12 slices, word 2 of slice 3 is buf[27]. The lowest byte of a word comes out first:
        // 0x44332211 yields 11, 22, 33, 44.
        u32 v = buf[w * slices + (u32)s];
        for (int b = 0; b < 4; b++)
            out12[w * 4 + b] = (u8)(v >> (8 * b));
    }
}

// Slice indexes of the transfers and their buffers: the card's slices.
u32 ctl_slices(port_controller *ctl)
{
    u32 n = card_regs(ctl->card)->slices;
    // The transfer's per-position arrays have 16 entries, so a larger count would index past them.
    return n > 16 ? 16 : n;
}
// The small transfer shared by the identification and die-id reads: clears
// `words` transfer-buffer words, runs logical instruction `instr` on the
// subchannel of the mask, polls its status and reads the words back: word i
// of position s lands at word i x slices + s of `out`. The identification
// works on meta-slice ports (mask and positions are ports, slice a of each
// answers); with `by_slice` the mask and the positions are the controller's
// slices, both halves of every port are read and the status is each
// slice's own. The second generation's calls take slice masks themselves
// and its result words sit in the windows of gw2_result_addr.
void nand_id_transfer(port_controller *ctl, int channel, int subchannel, u8 *out, u32 words,
                      u64 mask, int instr, subchan_status *st, bool by_slice)
{
    const u32 slices = ctl_slices(ctl);
    const bool gw2 = port_gw2(ctl->card);
    // From here on the hardware calls take `ports`, while `mask` keeps the caller's meaning for
    // the per-slice status below.
    const u64 ports = by_slice && !gw2 ? port_mask_of(ctl, mask) : mask;
    auto result_addr = [&](u32 i) {
        return gw2 ? gw2_result_addr(ctl->card, (u32)channel, i, mask) : cfi_buf_addr(channel, i);
    };
    static const u32 zero[16] = {};
    // Clearing first keeps words left by an earlier transfer from being taken for this one's
    // answer.
    for (u32 i = 0; i < words; i++)
        direct_write_all(ctl, result_addr(i), ports, zero);

    u32 subch[16];
    for (u32 &v : subch)
        v = (u32)subchannel;
    const u64 low[16] = {};
    u64 rows[16] = {};
    // The old status has to go before the instruction is issued, or the poll further down could
    // accept the result of the previous one. Control and descriptor are then written for the same
    // ports and rows.
    reset_subchan_status(ctl, (u32)subchannel, (u32)channel, ports);
    get_channel_lba_values(ctl, (u32)channel, subch, low, rows);

    const u8 data[16 * 8] = {};
    write_dma_control(ctl, (u32)channel, ports, (u8)imem_get_instr_offset(ctl, instr), 0, 0xFFFFF,
                      rows, data);
    write_dma_descriptor(ctl, data, (u32)channel, ports, rows);
    check_subchan_status2(ctl, (u32)subchannel, (u32)channel, st, ports, 50, 1000);
    if (by_slice && !gw2) {
        // The poll above saw slice a of each port; every slice answers for
        // itself in its half of the status word.
        u32 v[PORT_MAX_SLICES] = {};
        direct_read_slices(ctl, osp_status_addr((u32)subchannel, (u32)channel), ports, v);
        u64 ok = 0, err = 0;
        for (u32 s = 0; s < PORT_MAX_SLICES; s++) {
            if (!((mask >> s) & 1)) continue;
            // The top four bits decide: 8 is success, another non-zero value is an error and zero
            // means no answer yet. With mask 0x7, slice 0 at 8, slice 1 at 2 and slice 2 at 0, the
            // results are success 0x1, error 0x2 and no_answer 0x4.
            if (v[s] >> 28 == 8)
                ok |= 1ull << s;
            else if (v[s] >> 28)
                err |= 1ull << s;
        }
        st->success = (u16)ok;
        st->error = (u16)err;
        st->no_answer = (u16)(mask & ~(ok | err));
    }

    for (u32 i = 0; i < words; i++) {
        u32 v[16] = {};
        if (by_slice)
            direct_read_slices(ctl, result_addr(i), ports, v);
        else
            direct_read_all(ctl, result_addr(i), ports, v);
        // `out` must hold words x slices x 4 bytes, whatever the mask. With 12 slices, word 1 of
        // slice 2 starts at byte 4 x (12 + 2) = 56.
        for (u32 s = 0; s < slices; s++)
            memcpy(out + 4 * ((size_t)i * slices + s), &v[s], 4);
    }
}
} // namespace

// Returns 0 even if slices failed or stayed silent; that is only logged. Callers have to judge
// each slice by the identification bytes in `buf`, as tsr_nand_cfi_process_data does.
int tsr_nand_cfi_read(port_controller *ctl, int channel, int subchannel, u32 *buf, u64 slice_mask)
{
    subchan_status st;
    // The second generation's newer gateway answers 3 words, the older 2.
    u32 words = CFI_WORDS;
    if (port_gw2(ctl->card)) words = port_gw2_newer(ctl->card) ? 3 : 2;
    nand_id_transfer(ctl, channel, subchannel, (u8 *)buf, words, slice_mask, MC_INSTR_IDENTIFY, &st,
                     false);
    if (slice_mask & ~(u64)st.success)
        FMM_INFO(ctl->dbg,
                 "cfi rd : %p, chan %u, schan %u, succ 0x%08x, err 0x%08x, unk 0x%08x, base "
                 "0x%08llx\n",
                 (void *)ctl, channel, subchannel, st.success, st.error, st.no_answer,
                 (unsigned long long)(uintptr_t)ctl->regs);
    return 0;
}

// `len` counts bytes for all copies together and should be a multiple of four, since the division
// drops a remainder. The outcome per slice is in `status`, not in the return value.
int tsr_nand_dieid_read(port_controller *ctl, int channel, int subchannel, u8 *buf, u32 len,
                        u64 slice_mask, subchan_status *status)
{
    nand_id_transfer(ctl, channel, subchannel, buf, len / 4, slice_mask, MC_INSTR_DIEID, status,
                     true);
    return 0;
}

// With `every_second` set, bytes A1 A1 B2 B2 become A1 B2; otherwise the first five bytes are
// taken as they are. `dst` must have room for CFI_RAW_LEN bytes, and those not filled are zero.
void copy_mapdata_to_cfi(const u8 *src, u8 *dst, int every_second)
{
    memset(dst, 0, CFI_RAW_LEN);
    if (every_second) {
        for (int k = 0; k < CFI_ID_BYTES; k++)
            dst[k] = src[2 * k];
    } else {
        memcpy(dst, src, 5);
    }
}

// Unpacks bit fields, most of them exponents. For id[2] = 0x94: 1 chip, cell type 4, 2 program
// pages, no interleave, cache program on. For id[3] = 0xA6 with page_size_base 1024 and eb_exp 16:
// pages of 1024 << 2 = 4096 and erase blocks of 2^18 bytes. For id[4] = 0x64 with plane_size_exp
// 23: 2 planes of 2^29.
void cfi_decode(const card_info_entry *row, const u8 *id, nand_cfi *cfi)
{
    memset(cfi, 0, sizeof(*cfi));
    cfi->maker = id[0];
    cfi->device = id[1];
    cfi->chip_num = (u8)(1u << (id[2] & 3));
    cfi->cell_type = (u8)(1u << (((id[2] >> 2) & 3) + 1));
    cfi->pgm_pages = (u8)(1u << ((id[2] >> 4) & 3));
    cfi->interleave = (id[2] >> 6) & 1;
    cfi->cache_pgm = id[2] >> 7;
    cfi->red_size = (id[3] & 0x04) ? 16 : 8;
    cfi->chip_org = (id[3] & 0x40) ? 16 : 8;
    cfi->serial = (id[3] >> 3) & 1;
    cfi->plane_num = (u8)(1u << ((id[4] >> 2) & 3));
    cfi->plane_size = 1ull << (((id[4] >> 4) & 7) + row->plane_size_exp);
    cfi->eb_size = (u32)(1ull << (((id[3] >> 4) & 3) + row->eb_exp));
    cfi->wb_size = (u16)(row->page_size_base << (id[3] & 3));
}

// Compares field by field, so padding plays no part; a field added to nand_cfi counts only once it
// is listed here too.
bool cfi_equal(const nand_cfi *a, const nand_cfi *b)
{
    return a->maker == b->maker && a->device == b->device && a->chip_num == b->chip_num &&
           a->cell_type == b->cell_type && a->pgm_pages == b->pgm_pages &&
           a->interleave == b->interleave && a->cache_pgm == b->cache_pgm &&
           a->red_size == b->red_size && a->chip_org == b->chip_org && a->serial == b->serial &&
           a->plane_num == b->plane_num && a->plane_size == b->plane_size &&
           a->eb_size == b->eb_size && a->wb_size == b->wb_size;
}

// The first slice in the mask whose maker and device codes equal the row's becomes the reference,
// and only its bytes are decoded. If there is none, *match_mask and *cfi are zero, `raw` is
// untouched and the return value is still 0.
int tsr_nand_cfi_process_data(const card_info_entry *row, const u32 *buf, nand_cfi *cfi,
                              u64 slice_mask, u64 *match_mask, u8 *raw, int channel, int subchannel,
                              port_controller *ctl)
{
    const u32 slices = ctl_slices(ctl);
    u8 bytes[CFI_WORDS * 4];
    u8 ref[CFI_RAW_LEN];
    int ref_slice = -1;

    *match_mask = 0;
    memset(cfi, 0, sizeof(*cfi));
    for (u32 s = 0; s < slices; s++) {
        if (!(slice_mask & (1ull << s))) continue;
        slice_id_bytes(buf, slices, (int)s, bytes);
        copy_mapdata_to_cfi(bytes, ref, 1);
        if (ref[0] == row->maker_code && ref[1] == row->device_code) {
            ref_slice = (int)s;
            break;
        }
    }
    if (ref_slice < 0) return 0;

    memcpy(raw, ref, CFI_RAW_LEN);
    cfi_decode(row, ref, cfi);
    if (!ref[0] || !ref[1]) return 0;

    // Starts again at slice 0 so that slices passed over before the reference are reported as
    // well. An all-zero maker and device pair is left out of the match without a message. With
    // mask 0x7 and slice 0 silent, the match is 0x6.
    for (u32 s = 0; s < slices; s++) {
        if (!(slice_mask & (1ull << s))) continue;
        u8 id[CFI_RAW_LEN];
        slice_id_bytes(buf, slices, (int)s, bytes);
        copy_mapdata_to_cfi(bytes, id, 1);
        if (id[0] == ref[0] && id[1] == ref[1]) {
            *match_mask |= 1ull << s;
        } else if (id[0] || id[1]) {
            FMM_ERR(ctl->dbg,
                    "CFI maker code mismatch at slice %d channel %d subch %d. Found %d, %d, "
                    "expected %d, %d\n",
                    (int)s, channel, subchannel, id[0], id[1], ref[0], ref[1]);
        }
    }
    return 0;
}

void cfi_print(ncxcommon::debugctrl *dbg, const nand_cfi *cfi, int channel, int subchannel,
               const char *prefix)
{
    FMM_ERR(dbg, "%sCFI (channel = %d, subchannel = %d)\n", prefix, channel, subchannel);
    FMM_ERR(dbg,
            "    cfi.maker        0x%02x\n    cfi.device       0x%02x\n    cfi.chip num     "
            "0x%02x\n    cfi.cell type    0x%02x\n    cfi.pgm pages    0x%02x\n    cfi.interleave "
            "  0x%02x\n    cfi.cache pgm    0x%02x\n    cfi.red size     0x%02x\n    cfi.chip org "
            "    0x%02x\n    cfi.serial       0x%02x\n    cfi.plane num    0x%02x\n    cfi.plane "
            "size   0x%016llx\n    cfi.eb size      0x%08x\n    cfi.wb size      0x%08x\n",
            cfi->maker, cfi->device, cfi->chip_num, cfi->cell_type, cfi->pgm_pages, cfi->interleave,
            cfi->cache_pgm, cfi->red_size, cfi->chip_org, cfi->serial, cfi->plane_num,
            (unsigned long long)cfi->plane_size, cfi->eb_size, cfi->wb_size);
}

// Entries of `masks` are ordered by channel, then subchannel: with 2 subchannels, channel 3,
// subchannel 1 is entry 7. Running out of memory is reported before any mask changes; a chip
// mismatch does not make the call fail.
int cfi_read_all_chans_subchans(port_controller *ctl, nand_cfi *master, u64 slice_mask, u64 *mask,
                                int channels, int subchannels, u32 *masks)
{
    port_ctl_periph *cp = ctl_periph(ctl);
    u32 *buf = (u32 *)tsr_kzalloc_aligned(CFI_BUF_SIZE, GFP_KERNEL);
    if (!buf) {
        FMM_ERR(ctl->dbg, "CFI flash read failed. rc=%d\n", -ENOMEM);
        return -ENOMEM;
    }

    bool master_shown = false;
    for (int ch = 0; ch < channels; ch++) {
        for (int sub = 0; sub < subchannels; sub++) {
            const int idx = ch * subchannels + sub;
            nand_cfi cfi;
            u64 match = 0;
            u8 raw[CFI_RAW_LEN];

            int rc = tsr_nand_cfi_read(ctl, ch, sub, buf, slice_mask);
            if (rc) {
                masks[idx] = 0;
                FMM_ERR(ctl->dbg, "CFI read for channel %d, subchannel %d failed. rc=%d\n", ch, sub,
                        rc);
                continue;
            }
            memset(raw, 0, sizeof(raw));
            tsr_nand_cfi_process_data(ctl_regs(ctl)->row, buf, &cfi, slice_mask, &match, raw, ch,
                                      sub, ctl);

            bool differs = match != slice_mask;
            if (differs)
                FMM_INFO(ctl->dbg,
                         "CFI slicemask of 0x%llx for channel %d subch %d differs from "
                         "master-slicemask of 0x%llx\n",
                         (unsigned long long)match, ch, sub, (unsigned long long)slice_mask);
            if (idx == 0) {
                *master = cfi;
                // The undecoded bytes of the first position are kept in the controller's data
                // alongside the decoded master.
                memcpy(cp->master_cfi, raw, CFI_RAW_LEN);
            } else if (!cfi_equal(&cfi, master)) {
                FMM_ERR(ctl->dbg,
                        "CFI for channel %d, subchannel %d does not match the master CFI\n", ch,
                        sub);
                if (!master_shown) {
                    cfi_print(ctl->dbg, master, 0, 0, "Master ");
                    master_shown = true;
                }
                cfi_print(ctl->dbg, &cfi, ch, sub, "");
                differs = true;
            }
            // With slice_mask 0xFFF and match 0xFFB, slice 2 is removed both from the common mask
            // and from this position's own entry.
            if (differs) {
                *mask &= match;
                masks[idx] &= (u32)match;
            }
        }
    }
    tsr_kfree_aligned(buf);
    return 0;
}

// Returns 0 if each byte of the first half is the inverse of its partner in the second, otherwise
// 1. With a length of 32, byte 0 = 0x5A needs byte 16 = 0xA5. It reads the stored entry, so the
// caller must copy the bytes there first; `copy` serves only the messages.
int dieid_check_dieid_and_complement_one(port_controller *ctl, int slice, int channel,
                                         int subchannel, int copy)
{
    port_ctl_periph *cp = ctl_periph(ctl);
    u32 len = ctl_regs(ctl)->row->dieid_len;
    if (len < 2) return 0;
    if (len > DIEID_MAX_LEN) len = DIEID_MAX_LEN;

    const u8 *e = cp->dieid[0] + dieid_entry_index(slice, channel, subchannel) * DIEID_ENTRY_SIZE;
    const u32 half = len / 2;
    u32 i = 0;
    while (i < half && (u8)(e[i] ^ e[half + i]) == 0xFF)
        i++;
    if (i == half) return 0;

    char text[DIEID_MAX_LEN * 3 + 1];
    int n = 0;
    for (u32 k = 0; k < len; k++)
        n += snprintf(text + n, sizeof(text) - n, "%02x ", e[k]);
    FMM_INFO(ctl->dbg,
             "DIEID copy %d for drive '%s' slice %d channel %2d subchannel %2d  has a differing "
             "complement\n",
             copy, ctl->card->name, slice, channel, subchannel);
    FMM_INFO(ctl->dbg, "dieid-compl bytes %s for copy %d\n", text, copy);
    return 1;
}

// One transfer fetches all copies of a position's die ids. Each slice then tries them in order and
// keeps the first one that passes the complement check.
int dieid_read_all_chans_subchans(port_controller *ctl, u64 slice_mask, int channels,
                                  int subchannels, s32 *masks)
{
    port_ctl_periph *cp = ctl_periph(ctl);
    const u32 slices = ctl_slices(ctl);
    const u32 copies = ctl_regs(ctl)->row->dieid_copies;
    u32 len = ctl_regs(ctl)->row->dieid_len;
    // This capped length sets the transfer size, the stride between copies and the bytes stored,
    // so the three must change together.
    if (len > DIEID_MAX_LEN) len = DIEID_MAX_LEN;

    u8 *buf = (u8 *)tsr_kzalloc_aligned((size_t)copies * DIEID_COPY_BUF, GFP_KERNEL);
    if (!buf) return -ENOMEM;

    for (int ch = 0; ch < channels; ch++) {
        for (int sub = 0; sub < subchannels; sub++) {
            const int idx = ch * subchannels + sub;
            subchan_status st;
            tsr_nand_dieid_read(ctl, ch, sub, buf, copies * len, slice_mask, &st);
            FMM_INFO(ctl->dbg,
                     "dieid rd : %p, chan %u, schan %u, succ 0x%08x, err 0x%08x, unk 0x%08x, "
                     "base 0x%08llx\n",
                     (void *)ctl, ch, sub, st.success, st.error, st.no_answer,
                     (unsigned long long)(uintptr_t)ctl->regs);

            u64 succ = st.success;
            // Under this capability bit one success also counts for the next two slices: 0x9
            // becomes 0x9 | 0x12 | 0x24 = 0x3F.
            if (card_regs(ctl->card)->capability_mask & (1u << 9))
                succ |= (succ << 1) | (succ << 2);
            masks[idx] &= (s32)succ;

            for (u32 s = 0; s < slices; s++) {
                if (!(slice_mask & (1ull << s))) continue;
                u8 *e = cp->dieid[0] + dieid_entry_index((int)s, ch, sub) * DIEID_ENTRY_SIZE;
                bool passed = false;
                for (u32 c = 0; c < copies && !passed; c++) {
                    for (u32 w = 0; w * 4 < len; w++) {
                        // Follows the interleaved layout of the transfer. With 12 slices and
                        // length 32, copy 1, word 2, slice 3 is at 384 + 96 + 12 = 492.
                        size_t off = (size_t)slices * len * c + (size_t)slices * 4 * w + 4 * s;
                        memcpy(e + 4 * w, buf + off, len - 4 * w < 4 ? len - 4 * w : 4);
                    }
                    passed = !dieid_check_dieid_and_complement_one(ctl, (int)s, ch, sub, (int)c);
                }
                // The entry still holds the last copy tried, so this cleared bit is what marks its
                // bytes as not verified.
                if (!passed) masks[idx] &= ~(s32)(1u << s);
            }
        }
    }
    tsr_kfree_aligned(buf);
    return 0;
}

} // namespace NCX_NS
