/*
 * Turns the status words the card reports for a subchannel into BE_ codes, through two parsers
 * that test the status bits in a fixed priority. The slow interrupt parser also fills the decode
 * record and freezes the controller on states it treats as fatal. The entry parser has no
 * controller to freeze: it logs and returns a code for that command. Both share the two code
 * tables, and small helpers store plane details for the callers.
 */
#include "ferand_status.h"

#include "fmm_log.h"
#include "osprin_regs.h"
#include "port_gen.h"
#include "port_regs.h"

namespace NCX_NS
{

// SCS_ALT_INDEX selects the entry in both tables, so their order is part of the status encoding
// and must not change.
const u32 tsr_nand_osprin_status_alt_used[4] = {BE_NONE, BE_ALT1, BE_ALT2, BE_ALT3};
const u32 tsr_nand_osprin_status_tout_src[4] = {BE_TOUT_SRC0, BE_TOUT_SRC1, BE_TOUT_SRC2,
                                                BE_TOUT_FATAL};

// A missing record or a position other than 0 or 1 is ignored, so callers need no check of their
// own.
static void record_planes(eq_decode_rec *rec, int pos, u8 plane_status, u32 status)
{
    if (!rec || pos < 0 || pos > 1) return;
    rec->slice[pos].plane_status = plane_status;
    rec->slice[pos].plane_bits = (u8)SCS_PLANES(status);
}

// Sets the caller's frozen output and freezes the controller for good.
#define FREEZE(ctl, frozen, ...)                                                                   \
    do {                                                                                           \
        if (frozen) *(frozen) = 1;                                                                 \
        osprin_freeze(ctl, nullptr, __VA_ARGS__);                                                  \
    } while (0)

// The caller must clear its frozen flag beforehand, as it is only ever set here. BE_NONE is
// returned both for a quiet status and after most freezes, so the flag tells them apart.
u32 intr_resp_parse_subchannel_status_slow(port_controller *ctl, int pos, u32 slice, u32 channel,
                                           u32 subchannel, u32 status, eq_decode_rec *rec,
                                           int *frozen)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const port_api_generation *api = port_gen.api;
    // Tested first because the same bits mean different codes later: SCS_CORRECTED_OR_FAILED gives
    // BE_CORRECTED with SCS_FINAL set, but BE_FAILURE or BE_ERASED without it.
    if (status & SCS_FINAL) {
        const bool extra = status & SCS_EXTRA_FAIL;
        if (status & (SCS_CORRECTED_OR_FAILED | SCS_ERASED)) {
            const bool failed = status & SCS_CORRECTED_OR_FAILED;
            if (failed && rec && pos >= 0 && pos <= 1)
                rec->op_code[pos] = (api->slice_levels ? status : r->cur_op_reg[pos]) & 0x1F;
            // Unlike the other freezes, this one still returns the decoded result.
            if (extra && api->final_extra_freezes)
                FREEZE(ctl, frozen,
                       "INTR_STATUS_WOW_COMBINED && (INTR_STATUS_FFCHECK || "
                       "INTR_STATUS_ECC_FLASH_ERR\t\t\t\t\t\t\t\tset together x%x",
                       status);
            return failed ? BE_CORRECTED : BE_ERASED;
        }
        return extra ? api->final_extra_code : BE_NONE;
    }
    if (status & SCS_ALT_LOC) {
        u32 idx = SCS_ALT_INDEX(status);
        // Index 0 stands for no alternate used, which contradicts SCS_ALT_LOC and therefore
        // freezes the controller.
        if (idx) {
            record_planes(rec, pos, 3, status);
            u32 code = tsr_nand_osprin_status_alt_used[idx];
            return status & SCS_EXTRA_FAIL ? code | BE_ALT_EXTRA : code;
        }
        FMM_ERR(ctl->dbg,
                "EWT Interrupt with ALT LOC NOT USED. intr_status 0x%x, alt used [22..21] 0x%x\n",
                status, idx);
        FREEZE(ctl, frozen, "Conflicting schannel status %d and alternate used %d", status, idx);
        return BE_NONE;
    }
    if (status & SCS_TIMEOUT) {
        u32 code = tsr_nand_osprin_status_tout_src[SCS_ALT_INDEX(status)];
        if (code == BE_TOUT_FATAL) {
            FREEZE(ctl, frozen, "INTR_STATUS_TIMEOUT received; schannel_status \t\t\t\t\t\t\t0x%x",
                   status);
            return BE_NONE;
        }
        record_planes(rec, pos, (u8)SCS_FAILED_PLANES(status), status);
        return code;
    }
    if (status & SCS_CORRECTED_OR_FAILED) return status & SCS_ERASED ? BE_ERASED : BE_FAILURE;
    if (status & SCS_COLLISION) {
        u32 op = 0;
        // Depending on the generation, the discarded operation comes from the decode record or
        // from a per-slice register; if neither is available it is logged as 0.
        if (api->discarded_op_in_entry) {
            if (rec && pos >= 0 && pos <= 1) op = rec->discarded_op[pos];
        } else if (slice < PORT_MAX_SLICES) {
            op = r->discarded_op_reg[slice];
        }
        u32 width = slice < PORT_MAX_SLICES ? r->lba_bits[slice][channel & 15] : 0;
        // The shift is capped at 31 because shifting a 32-bit value by 32 is undefined. Width 12
        // gives shift 10 and mask 0x3FF, so op 0x08000405 logs operation 2 and LBA 0x5. A width
        // below 2 gives LBA 0.
        u32 shift = width >= 2 ? (width - 2 < 31 ? width - 2 : 31) : 0;
        u32 row = (op & 0x3FFFFFF) & ((1u << shift) - 1);
        FMM_ERR(ctl->dbg,
                "Discarded OP Register for slice %u, channel %u, subch %u is 0x%x(count %u, op "
                "0x%x, LBA 0x%x)\n",
                slice, channel, subchannel, op, api->collision_count, (op >> 26) & 0xF, row);
        FREEZE(ctl, frozen, "INTR_STATUS_COLLISION received; schannel_status \t\t\t\t0x%x", status);
        return BE_NONE;
    }
    return BE_NONE;
}

// A status the card should never report is an error of that command, not a
// reason to stop the host.
u32 tsr_nand_parse_subchn_status(const u32 *entry, u32 *planes)
{
    u32 s = entry[1];
    // SCS_FINAL alone is a success only if bits 25 to 30 are all clear.
    if ((s & SCS_SUCCESS) || ((s & SCS_FINAL) && !(s & 0x7E000000))) return BE_SUCCESS;
    if (s & SCS_FINAL) {
        if (s & SCS_CORRECTED_OR_FAILED) return BE_CORRECTED;
        FMM_ERR(nullptr, "sb %d, eqe subchn state success but invalid 0x%x\n",
                (int)((entry[7] >> 12) & 0x3FF), s);
        return BE_FAILURE;
    }
    if (s & SCS_ALT_LOC) return tsr_nand_osprin_status_alt_used[SCS_ALT_INDEX(s)];
    if (s & SCS_TIMEOUT) {
        u32 code = tsr_nand_osprin_status_tout_src[SCS_ALT_INDEX(s)];
        if (code == BE_TOUT_FATAL) {
            FMM_ERR(nullptr, "sb %d, eqe subchn fatal timeout 0x%x\n",
                    (int)((entry[7] >> 12) & 0x3FF), s);
            return code;
        }
        // The output is written only on some paths, so the caller must preset it.
        if ((s & SCS_PLANE_DETAIL) && planes) *planes = SCS_FAILED_PLANES(s);
        return code;
    }
    if (s & SCS_CORRECTED_OR_FAILED) return s & SCS_ERASED ? BE_ERASED : BE_FAILURE;
    if (s & SCS_COLLISION) return BE_COLLISION;
    if (SCS_FAILED_PLANES(s)) {
        if (planes)
            *planes = SCS_FAILED_PLANES(s);
        else
            FMM_ERR(nullptr, "sb %d, failed planes 0x%x not asked for\n",
                    (int)((entry[7] >> 12) & 0x3FF), SCS_FAILED_PLANES(s));
        return BE_PLANE_FAIL;
    }
    // An unrecognised status counts as a failure here, whereas the slow parser returns BE_NONE.
    return BE_FAILURE;
}

u32 update_plane_err_info(u32 status, u8 out[2], u64 kind)
{
    out[1] = (u8)SCS_PLANES(status);
    // The first byte changes only for a timeout; otherwise the caller's value remains.
    if (kind == PLANE_ERR_TIMEOUT) out[0] = (u8)SCS_FAILED_PLANES(status);
    return SCS_PLANES(status);
}

// Marks all eight plane bits as failed, with the same plane status 3 that the alternate-location
// path records.
void set_plane_fail_mask(eq_decode_rec *rec, int pos)
{
    if (pos < 0 || pos > 1) return;
    rec->slice[pos].plane_status = 3;
    rec->slice[pos].plane_bits = 0xFF;
}

} // namespace NCX_NS
