/*
 * Keeps tables of microcode images, chooses images from them and loads the gateway registers and
 * the instruction memory. The two init functions fill the global tables and must run before a
 * request can find an image. A gateway request turns a family and revision into a version, and the
 * version into an image in the form load_ucode_from_buf writes to registers. For instruction
 * memory, imem_init gets slot numbers from imem_set_indices, stores the remap image as instruction
 * offsets, then writes and verifies the code words; imem_get_instr_offset later answers from those
 * stored offsets.
 */
#include "microcode.h"

#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "osprin_regs.h"
#include "port_freeze.h"
#include "port_gen.h"
#include "port_regs.h"

namespace NCX_NS
{

gw_ucode_desc gw_ucodes[GW_UCODE_ROWS];
const u8 *imem_ucodes[IMEM_UCODE_SLOTS_GEN2];

int bch_24 = 1;
int enable_randomiser = 0;

#define CAP_ECC32 (1u << 10)

int ncx_gwucode_init()
{
    for (int i = 0; i < GW_UCODE_ROWS; i++)
        gw_ucodes[i] = {mc_gw_images[i].image, mc_gw_images[i].version, mc_gw_images[i].length,
                        mc_gw_images[i].family};
    return 0;
}

int ncxfw_init()
{
    // Stops at the shorter of list and array; ncxfw_request_imem_firmware applies the same two
    // limits to the slot it is given.
    for (size_t i = 0; i < port_gen.imem_images.size() && i < IMEM_UCODE_SLOTS_GEN2; i++)
        imem_ucodes[i] = port_gen.imem_images[i];
    return 0;
}

int ncx_gwucode_request(ucode_image_ref *out, const char *family, u32 rtl_rev)
{
    return gwucode_request_in(port_gen.ucode_ranges, out, family, rtl_rev);
}

// Looks up the version for the revision first, then the image with that family and version. The
// output is written only on success.
int gwucode_request_in(std::span<const gw_ucode_range> ranges, ucode_image_ref *out,
                       const char *family, u32 rtl_rev)
{
    const gw_ucode_range *r = nullptr;
    for (const gw_ucode_range &g : ranges) {
        // Both ends are inclusive and the first match wins, so the order of overlapping ranges
        // matters. With a range of 2 to 5, revision 5 matches and 6 does not.
        if (!strcmp(family, g.family) && rtl_rev >= g.rev_lo && rtl_rev <= g.rev_hi) {
            r = &g;
            break;
        }
    }
    // A range with version 0 gives the same answer as no range at all.
    if (!r || !r->version) return -ENOENT;
    // A null family ends the table early, which also keeps strcmp away from a null pointer.
    for (int i = 0; i < GW_UCODE_ROWS && gw_ucodes[i].family; i++) {
        if (!strcmp(gw_ucodes[i].family, family) && gw_ucodes[i].version == r->version) {
            out->length = gw_ucodes[i].length;
            out->image = gw_ucodes[i].image;
            return 0;
        }
    }
    return -ENOENT;
}

int load_ucode_from_buf(port_controller *ctl, const u8 *image, u64 len)
{
    // The header must be present before the count can be read from it.
    if (len < UCODE_GW_ENTRIES_OFF) return -EINVAL;
    s32 count = mc_count(image);
    // Computed in 64 bits: a huge count must not wrap below the length.
    s64 need = 16 * (s64)count + UCODE_GW_ENTRIES_OFF;
    // A count of 3 needs 48 bytes beyond UCODE_GW_ENTRIES_OFF. A negative count lowers the need
    // and can pass here, so the sign is tested separately below.
    if ((s64)len < need) {
        FMM_ERR(ctl->dbg, "Got %lld bytes of ucode, min expected is %d\n", (long long)len,
                (int)need);
        return -EINVAL;
    }
    if (count <= 0) {
        FMM_ERR(ctl->dbg, "UCODE count is zero\n");
        return -EINVAL;
    }
    port_ctl_regs *r = ctl_regs(ctl);
    memcpy(r->gw_image_name, image + 12, UCODE_NAME_LEN);
    // The name field in the image may fill all its bytes, so the last one is overwritten to end
    // the string.
    r->gw_image_name[UCODE_NAME_LEN - 1] = 0;
    r->gw_image_version = mc_version(image);
    for (s32 k = 0; k < count; k++) {
        // An entry is 16 bytes: the register offset in the first eight, the value in the last
        // eight. Registers are written in image order.
        const u8 *e = image + UCODE_GW_ENTRIES_OFF + 16 * k;
        writeq(mc_le64(e + 8), ctl->regs + mc_le64(e));
    }
    return 0;
}

int ncxfw_request_imem_firmware(ucode_image_ref *out, int slot)
{
    if (slot < 0 || (size_t)slot >= port_gen.imem_images.size() || slot >= IMEM_UCODE_SLOTS_GEN2)
        return -EINVAL;
    // The slot table holds pointers without sizes, so the length is reported as all ones.
    out->length = ~0ull;
    out->image = imem_ucodes[slot];
    return 0;
}

// Needs a non-null card row, which imem_init checks first. The output may already be filled in
// when -EINVAL is returned, so use it only after a zero return.
int imem_set_indices(port_controller *ctl, imem_indices *out, int init_phase)
{
    const card_info_entry *row = ctl_regs(ctl)->row;
    if (port_gw2(ctl->card)) {
        // The row's quadruple of the controller's ECC level.
        const ecc_level_entry *e = ctl_regs(ctl)->ecc_row;
        if (!e || e->level >= ECC_LEVELS) return -EINVAL;
        const s32 *q = row->ecc_slots[e->level];
        *out = {q[IMEM_SLOT_RT], q[IMEM_SLOT_RT_REMAP], q[IMEM_SLOT_INIT], q[IMEM_SLOT_INIT_REMAP]};
        for (int k = 0; k < IMEM_SLOTS; k++)
            if (q[k] < 0) return -EINVAL;
        return 0;
    }
    *out = {row->imem_slots[IMEM_SLOT_RT], row->imem_slots[IMEM_SLOT_RT_REMAP],
            row->imem_slots[IMEM_SLOT_INIT], row->imem_slots[IMEM_SLOT_INIT_REMAP]};
    u32 dbid = row->dbid;
    // Other boards use the row's slots unchanged. From here on, later assignments override earlier
    // ones, so the order of the tests decides the result.
    if (!is_v2_dbid(dbid)) return 0;
    bool web = is_v2web_dbid(dbid);
    if (web && !bch_24) out->rt = 44;
    if (!web && (card_regs(ctl->card)->capability_mask & CAP_ECC32)) {
        if (init_phase) {
            out->init = 62;
            out->init_remap = 63;
        } else {
            out->rt = 60;
            out->rt_remap = 61;
        }
    }
    // With bch_24 at 0 and enable_randomiser at 1, the init phase first picks 30 and 31, then ends
    // with 38 and 39. The randomiser has no effect on the runtime slots.
    if (dbid == 0x01000000 || dbid == 0x02000000) {
        if (init_phase) {
            if (!bch_24) {
                out->init = 30;
                out->init_remap = 31;
            }
            if (enable_randomiser) {
                out->init = 38;
                out->init_remap = 39;
            }
        } else if (!bch_24) {
            out->rt = 28;
            out->rt_remap = 29;
        }
    }
    return 0;
}

// An image slot holds something only once the tables are filled.
static int fetch_imem(int slot, ucode_image_ref *ref)
{
    int rc = ncxfw_request_imem_firmware(ref, slot);
    if (!rc && !ref->image) rc = -ENOENT;
    return rc;
}

// Any phase other than "init" selects the runtime pair. Without a card row the indices stay at -1,
// so the first fetch fails and the load ends with -EINVAL.
int imem_init(port_controller *ctl, const char *phase)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    int init = !strcmp(phase, "init");
    imem_indices idx = {-1, -1, -1, -1};
    const char *part = "unknown";
    if (row) {
        int rc = imem_set_indices(ctl, &idx, init);
        if (rc) {
            FMM_ERR(ctl->dbg, "Could not get imem indices(init_type=%d, rc=%d)\n", init, rc);
            return rc;
        }
        part = row->part_name;
    }
    char name[128];
    ucode_image_ref ref;

    snprintf(name, sizeof(name), "%s-remap-%s.bin", phase, part);
    if (fetch_imem(init ? idx.init_remap : idx.rt_remap, &ref)) {
        FMM_ERR(ctl->dbg, "Failed to load IMEM-REMAP firmware file %s\n", name);
        goto remap_failed;
    }
    // Clears offsets left by the previous phase, so an instruction absent from the new image reads
    // as -1.
    for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++)
        r->instr_offsets[i] = -1;
    for (s32 k = 0; k < mc_count(ref.image); k++) {
        const u8 *e = ref.image + UCODE_HDR_LEN + 8 * k;
        u32 instr = mc_le32(e);
        if (instr >= IMEM_MAX_INSTRUCTIONS) {
            FMM_ERR(ctl->dbg, "Unknown instruction %d present in IMEM-REMAP file %s, line %d\n",
                    (int)instr, name, (int)(k / 2));
            goto remap_failed;
        }
        r->instr_offsets[instr] = (s32)mc_le32(e + 4);
    }

    snprintf(name, sizeof(name), "%s-%s.bin", phase, part);
    if (fetch_imem(init ? idx.init : idx.rt, &ref)) {
        FMM_ERR(ctl->dbg, "Failed to load IMEM firmware file %s\n", name);
        goto imem_failed;
    }
    {
        const u64 mask = osp_working_mask(ctl);
        for (s32 i = 0; i < mc_count(ref.image); i++) {
            u32 word = mc_imem_word(ref.image, i);
            for (u32 j = 0; j < r->channels_per_slice; j++) {
                u32 addr = osp_imem_addr((u32)i, j);
                // The older gateway's instruction memory, with the slice mask.
                if (port_gw2_older(ctl->card))
                    addr = (addr & ~OSP_IMEM_ADDR) | OSP_XFER_ADDR | gw2_mask_bits(ctl->card, mask);
                u32 vals[16];
                directwrite_common(ctl, 0, addr, word, mask);
                // Each word is read back before the next is written. Every slice in the mask must
                // return it; one missing bit stops the load.
                u64 good = verify_got_val(ctl, addr, word, 0, 1, mask, vals);
                if ((good & mask) == mask) continue;
                FMM_ERR(ctl->dbg,
                        "IMEM readback failed. Slices: Expected 0x%llx Returned 0x%llx @ offset %d "
                        "for val 0x%x\n",
                        (unsigned long long)mask, (unsigned long long)good, (int)i, word);
                for (int n = 0; n < 16; n++)
                    if (vals[n] != word)
                        FMM_ERR(ctl->dbg, "Imem failed_data[slice %2d] = 0x%08x\n", n, vals[n]);
                goto imem_failed;
            }
        }
    }
    // Set only after all words verified, so a failed load leaves the earlier version number in
    // place.
    r->imem_version = mc_version(ref.image);
    return 0;

remap_failed:
    FMM_ERR(ctl->dbg, "Failed to load IMEM-INSTR-OFFSET. rc=%d\n", -EINVAL);
    return -EINVAL;
imem_failed:
    FMM_ERR(ctl->dbg, "Failed to load IMEM. rc=%d\n", -EINVAL);
    return -EINVAL;
}

// An instruction with no remap entry returns 0xFFFFFFFF, the same value as a bad index, but only
// the bad index freezes the port.
u32 imem_get_instr_offset(port_controller *ctl, int n)
{
    port_ctl_regs *r = ctl_regs(ctl);
    if (n >= 0 && n < IMEM_MAX_INSTRUCTIONS) return (u32)r->instr_offsets[n];
    // Always printed: the card is gone for this driver.
    port_freeze(ctl->dbg, &r->frozen, "index %d, IMEM_MAX_INSTRUCTIONS %d", n,
                IMEM_MAX_INSTRUCTIONS);
    return ~0u;
}

} // namespace NCX_NS
