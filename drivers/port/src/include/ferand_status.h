// Subchannel status words of the controller, decoded into back-end status
// codes, with the planes that failed and the alternate location used.
#pragma once

#include "plat/kernel.h"

#include "port_card.h"

namespace NCX_NS
{

// Subchannel status word.
#define SCS_FINAL (1u << 31)
#define SCS_CORRECTED_OR_FAILED (1u << 30)
#define SCS_TIMEOUT (1u << 29)
#define SCS_EXTRA_FAIL (1u << 28)
#define SCS_COLLISION (1u << 27)
#define SCS_ALT_LOC (1u << 26)
#define SCS_ERASED (1u << 24)
#define SCS_SUCCESS (1u << 13)
#define SCS_PLANE_DETAIL 0xF00u
#define SCS_ALT_INDEX(s) (((s) >> 14) & 3)
#define SCS_PLANES(s) (((s) >> 16) & 0x3F)
#define SCS_FAILED_PLANES(s) (((s) >> 16) & 3)

// Back-end status codes.
#define BE_NONE 0
#define BE_TOUT_SRC1 1
#define BE_SUCCESS 2
#define BE_FAILURE 4
#define BE_FINAL_EXTRA 8
#define BE_COLLISION 16
#define BE_CORRECTED 32
#define BE_TOUT_SRC2 128
#define BE_TOUT_FATAL 256
#define BE_TOUT_SRC0 512
#define BE_ERASED 1024
#define BE_ALT1 2048
#define BE_ALT2 4096
#define BE_ALT3 8192
#define BE_PLANE_FAIL 8192
#define BE_ALT_EXTRA 0x8000

#define PLANE_ERR_TIMEOUT 0x20000000ull // kind for update_plane_err_info

extern const u32 tsr_nand_osprin_status_alt_used[4];
extern const u32 tsr_nand_osprin_status_tout_src[4];

// What the slow decoder records per slice position of a meta-slice (part of
// the error-queue decode record of the port services).
struct eq_slice_detail {
    u8 plane_status;
    u8 plane_bits;
};
struct eq_decode_rec {
    eq_slice_detail slice[2];
    u32 op_code[2];
    // The entry's discarded-operation words (where the generation takes a
    // collision's from the entry).
    u32 discarded_op[2];
};

// Slow-path decoder of the error-queue reader; contradictory statuses freeze
// the card (`*frozen` = 1, the thread parks).
u32 intr_resp_parse_subchannel_status_slow(port_controller *ctl, int pos, u32 slice, u32 channel,
                                           u32 subchannel, u32 status, eq_decode_rec *rec,
                                           int *frozen);
// Compact decoder of an error-queue entry (eight u32 words; the status is
// word 1). `planes` may be null when the caller wants no plane bits.
u32 tsr_nand_parse_subchn_status(const u32 *entry, u32 *planes);
u32 update_plane_err_info(u32 status, u8 out[2], u64 kind);
void set_plane_fail_mask(eq_decode_rec *rec, int pos);

} // namespace NCX_NS
