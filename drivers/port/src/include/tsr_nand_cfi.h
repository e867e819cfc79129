// NAND identification ("CFI": the bytes a NAND returns for its
// identification command) and die ids of every channel and subchannel of a
// controller's slices. Slices that answer differently from the card's
// information row, or whose die-id copies all fail the complement test, are
// dropped from the callers' masks.
#pragma once

#include "plat/kernel.h"

#include "card_info.h"
#include "hwdef/mc_tables.h"
#include "port_card.h"

namespace NCX_NS
{
using namespace ncx_hw;

struct subchan_status;

// The identification and die-id buffers hold word w of slice s at word
// w x (the card's slice count) + s.
#define CFI_WORDS 3      // identification words read per slice
#define CFI_ID_BYTES 6   // id[0..5]: every second byte of the words
#define CFI_BUF_SIZE 192 // CFI_WORDS words of up to 16 slices
#define DIEID_MAX_LEN 32
#define DIEID_COPY_BUF 512 // buffer bytes per die-id copy

// Decoded identification of one channel/subchannel. Always zero-filled
// before it is decoded, so records compare as a whole.
struct nand_cfi {
    u8 maker;
    u8 device;
    u8 chip_num;
    u8 cell_type;
    u8 pgm_pages;
    u8 interleave;
    u8 cache_pgm;
    u8 red_size;
    u8 chip_org;
    u8 serial;
    u8 plane_num;
    u64 plane_size;
    u32 eb_size;
    u16 wb_size;
};

// Transfer-buffer address word of identification / die-id word i.
static inline u32 cfi_buf_addr(int channel, u32 i)
{
    return 0x800000u | (((u32)channel << 21) & 0x600000u) | ((i << 6) & 0x1FFFC0u);
}

int tsr_nand_cfi_read(port_controller *ctl, int channel, int subchannel, u32 *buf, u64 slice_mask);
int tsr_nand_cfi_process_data(const card_info_entry *row, const u32 *buf, nand_cfi *cfi,
                              u64 slice_mask, u64 *match_mask, u8 *raw, int channel, int subchannel,
                              port_controller *ctl);
// With `every_second` set (every card of this driver) takes bytes 0, 2, ...,
// 10 of `src`; otherwise its first 5 bytes. The rest of `dst` is zeroed.
void copy_mapdata_to_cfi(const u8 *src, u8 *dst, int every_second);
void cfi_decode(const card_info_entry *row, const u8 *id, nand_cfi *cfi);
bool cfi_equal(const nand_cfi *a, const nand_cfi *b);
int cfi_read_all_chans_subchans(port_controller *ctl, nand_cfi *master, u64 slice_mask, u64 *mask,
                                int channels, int subchannels, u32 *masks);
void cfi_print(ncxcommon::debugctrl *dbg, const nand_cfi *cfi, int channel, int subchannel,
               const char *prefix);

// Die ids work on the controller's slices (not its meta-slice ports): the
// mask, the buffer positions, the status bits and the table entries are
// local slices, both slices of every meta-slice.
int tsr_nand_dieid_read(port_controller *ctl, int channel, int subchannel, u8 *buf, u32 len,
                        u64 slice_mask, subchan_status *status);
// 0 when die-id table entry passes the complement test, 1 when not.
int dieid_check_dieid_and_complement_one(port_controller *ctl, int slice, int channel,
                                         int subchannel, int copy);
// `masks` are slice masks (one per channel x subchannels + subchannel).
int dieid_read_all_chans_subchans(port_controller *ctl, u64 slice_mask, int channels,
                                  int subchannels, s32 *masks);

// Die-id table entry of (slice, channel, subchannel).
static inline u32 dieid_entry_index(int slice, int channel, int subchannel)
{
    return (u32)(slice * 16 + channel * 4 + subchannel);
}

} // namespace NCX_NS
