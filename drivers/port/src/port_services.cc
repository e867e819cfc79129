// The port services: the readers of the NAND parameters record, the card actions the
// scheduler may take, and the decoders of controller error-queue entries
// and miscellaneous interrupts.
#include <cstring>

#include "card_info.h"
#include "ferand_status.h"
#include "fmm_log.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_freeze.h"
#include "port_periph.h"
#include "port_qformat.h"
#include "port_regs.h"
#include "port_services.h"
#include "tsr_i2c.h"
#include "tsr_sensors.h"

namespace NCX_NS
{

// Zero means unset, and tsr_dump_module_params() then leaves it out.
u32 sram_per_ch = 0;
// All ones is the default and is not reported by the parameter dump.
u64 dp_mask = ~0ull;
// Bit n makes tsr_nand_get_id_for_slice() return a made-up id for compact slice n, which imitates
// a changed slice.
u64 sliceid_change_mask = 0;

namespace
{
// The first value of each set is repeated in tsr_nand_get_temperature_threshold() and the 223 in
// tsr_nand_get_low_temperature_threshold(). Change them together.
constexpr tsr_temp_thresholds thresholds_current = {356, 358, 223, 213, 60, 10, 1800};
constexpr tsr_temp_thresholds thresholds_v1 = {358, 363, 223, 213, 60, 10, 1800};

// Error-queue entry.
constexpr u32 eq_entries = 2048;
constexpr u32 eq_entry_size = PORT_ERR_ENTRY;
constexpr u32 eq_valid = 0xFF;
constexpr u32 eq_esr = 1u << 13;
// A status with this top byte counts as success without going through the slow parser.
constexpr u32 eq_fixed_success = 0x80;

constexpr u32 misc_cram = 1u << 0;
constexpr u32 misc_dparity = 1u << 4;
constexpr u32 misc_sparity = 1u << 12;

u32 popcount(u64 v)
{
    return (u32)__builtin_popcountll(v);
}

// Null if the card has no first controller or that controller has no row, so callers must test it.
const card_info_entry *row_of(port_card *card)
{
    port_controller *first = card_first_controller(card);
    return first ? ctl_regs(first)->row : nullptr;
}

} // namespace

// ---- NAND parameters (each generation's own record, read through its
// port_gen accessors)

u64 compact_slice_bits(u64 mask, u64 working)
{
    // Renumbers the bits by rank among the working slices. With working 0b1011, slices 0, 1 and 3
    // become 0, 1 and 2, so a mask of 0b1010 gives 0b110. Mask bits of slices that do not work are
    // dropped.
    u64 out = 0;
    u32 rank = 0;
    for (u32 s = 0; s < 64; s++) {
        if (!((working >> s) & 1)) continue;
        if ((mask >> s) & 1) out |= 1ull << rank;
        rank++;
    }
    return out;
}

u32 compact_slice_number(s32 local, u64 working, u32 base)
{
    if (local < 0 || local >= 64 || !((working >> local) & 1)) return PORT_NO_SLICE;
    // Counts the working slices below this one: slice 3 with working 0b1011 and base 8 gives 8 + 2
    // = 10.
    return base + popcount(working & ((1ull << local) - 1));
}

void card_slices_view(port_card *card, u32 subs, port_card_slices *v)
{
    memset(v, 0, sizeof(*v));
    v->controllers = min_t(u32, card_controller_count(card), PORT_MAX_CONTROLLERS);
    // Running totals of the working slices and meta slices of the controllers before this one.
    // They shift each controller's own numbering into the card's.
    u32 base = 0, metas = 0;
    for (u32 c = 0; c < v->controllers; c++) {
        port_controller *ctl = &card->controllers[c];
        const port_ctl_regs *r = ctl_regs(ctl);
        const u64 working = ctl->working_slice_mask;
        // Controllers outside the card's mask add no subchannel slices, but still get the rest of
        // their view. The source packs `subs` masks per channel and the result always four: with
        // subs 2, channel 1 subchannel 0 is read at index 2 and stored at 4.
        if ((card_controller_mask(card) >> c) & 1)
            for (u32 ch = 0; ch < r->channels_per_slice && ch < PORT_MAX_CHANNELS; ch++)
                for (u32 s = 0; s < subs && s < 4 && ch * subs + s < PORT_CFI_MASKS; s++)
                    v->subchannel_slices[ch * 4 + s] |=
                        (u32)(compact_slice_bits(ctl->cfi_masks[ch * subs + s], working) << base);
        v->watermark_slice_mask |= compact_slice_bits(ctl->watermark_slice_mask, working) << base;

        port_ctl_view *cv = &v->ctl[c];
        cv->ctl = ctl;
        cv->slice_mask = working;
        cv->card_slice_mask = compact_slice_bits(working, working) << base;
        // Meta slices are shifted by the meta total, not by `base`, as they are numbered
        // separately from slices.
        cv->card_meta_mask = r->meta_slice_mask << metas;
        cv->num_metaslices = r->meta_slices;
        cv->meta_count = popcount(r->meta_slice_mask);
        // The second bound keeps the card-wide index inside the array.
        for (u32 m = 0; m < r->meta_slices && metas + m < PORT_MAX_META_SLICES; m++)
            for (int k = 0; k < 2; k++)
                v->metaslice_slices[metas + m][k] =
                    compact_slice_number(r->ms_pairs[m][k], working, base);
        base += popcount(working);
        metas += r->meta_slices;
    }
    // The total may exceed what the array holds, so the reported count is limited to match the
    // loop above.
    v->metaslices = min_t(u32, metas, PORT_MAX_META_SLICES);
}

int card_eb_per_subchannel(port_card *card, u32 *eb)
{
    *eb = (u32)get_eraseblocks_per_subchannel(card_first_controller(card));
    if (*eb) return 0;
    // A count of zero is treated as an error; *eb has been set to zero by then.
    FMM_ERR(card->dbg, "Erase blocks per subchannel reported as %d\n", (int)*eb);
    return -EINVAL;
}

int tsr_nand_is_v2(const nand_params *p)
{
    const u32 code = port_gen.nand_param_code(p);
    return code >= 3 && code <= 5;
}

int tsr_nand_abs_slice_to_controller(const nand_params *p, u32 slice)
{
    // Shifting a 64-bit mask by 64 or more is undefined, so such a slice is refused first.
    if (slice >= 64) return -ENOENT;
    const u32 n = port_gen.nand_controllers(p);
    for (u32 c = 0; c < n && c < PORT_MAX_CONTROLLERS; c++)
        if ((port_gen.nand_card_slice_mask(p, c) >> slice) & 1) return (int)c;
    return -ENOENT;
}

// ---- die ids

// Slices here are the card's compact numbers (its working slices, controller
// 1's after controller 0's): the numbering of the card's die-id tables.
int tsr_nand_get_id_for_slice(port_card *card, u32 slice, u8 buf[32])
{
    const card_info_entry *row = row_of(card);
    // Compact numbers run without gaps, so the number of working slices is the upper bound.
    if (!row || !row->dieid_len || slice >= popcount(card->slice_mask)) return -EINVAL;
    if (slice < 64 && ((sliceid_change_mask >> slice) & 1)) {
        memset(buf, 0, 32);
        // The simulated id is start time plus slice number as text, so it differs from slice to
        // slice.
        snprintf((char *)buf, 32, "%llx", (unsigned long long)(card->start_time + slice));
        FMM_ERR(card->dbg, "Simulating slice ID change on slice %d\n", slice);
        return 0;
    }
    // Each slice has 16 entries, four channels of four subchannels; the copy starts at the slice's
    // first entry.
    memcpy(buf, &card->dieid[0][slice * 16 * DIEID_ENTRY_SIZE], 32);
    return 0;
}

int tsr_nand_cmp_id_for_schan(port_card *card, u32 slice, u32 channel, u32 subchannel, int *same)
{
    const card_info_entry *row = row_of(card);
    if (!row || !row->dieid_len || slice >= popcount(card->slice_mask) || channel > 3 ||
        subchannel > 3)
        return -EINVAL;
    // Slice 2, channel 1, subchannel 3 is entry 2 * 16 + 4 + 3 = 39.
    size_t off = ((size_t)slice * 16 + channel * 4 + subchannel) * DIEID_ENTRY_SIZE;
    // Only the id bytes this card type has are compared, at most one entry.
    size_t len = min_t(size_t, row->dieid_len, DIEID_ENTRY_SIZE);
    *same = !memcmp(&card->dieid[1][off], &card->dieid[0][off], len);
    return 0;
}

// ---- temperature and power

int tsr_nand_get_temperature_thresholds(port_card *card, tsr_temp_thresholds *t)
{
    *t = card_current_family(card) ? thresholds_current : thresholds_v1;
    return 0;
}

int tsr_nand_get_temperature_threshold(port_card *card)
{
    return card_current_family(card) ? 356 : 358;
}

int tsr_nand_get_low_temperature_threshold(void)
{
    return 223;
}

int tsr_nand_get_temperature(port_card *card)
{
    return gw_temperature_read(card);
}

int tsr_nand_get_power(port_card *card)
{
    return gw_read_power_mW(card);
}

int tsr_nand_set_power_limit(port_card *card, u32 limit_mw)
{
    // Without ready sensors nothing is set, and the call still returns 0.
    if (!card_periph(card)->sensors_ready) return 0;
    // The monitor sits behind controller 0, whose set-up made the sensors ready.
    port_controller *ctl = &card->controllers[0];
    // The division rounds down and the result is cut to 16 bits. If the unit were 20 mW, 25000 mW
    // would give 1250, or 0x4E2, sent as 0x04 and 0xE2.
    u32 units = (limit_mw / port_gen.api->power_unit_mw[card_periph(card)->revE ? 1 : 0]) & 0xFFFF;
    const bool v2 = card_periph(card)->capability_level == 2;
    // At capability level 2 polling is off during the write and comes back on whatever the write
    // returns.
    if (v2) disable_i2c_polling(ctl);
    int rc = tsr_i2c_reg_write(ctl, 16, units >> 8, units & 0xFF);
    if (v2) enable_i2c_polling(ctl);
    return rc;
}

namespace
{
// Controller 0's registers, when it has them (it may have failed bring-up).
port_controller *alert_ctl(port_card *card)
{
    port_controller *ctl = &card->controllers[0];
    return ctl_regs(ctl)->chip_regs ? ctl : nullptr;
}
} // namespace

int tsr_nand_enable_power_alert_intr(port_card *card)
{
    // Does nothing if controller 0 has no registers, and returns 0 either way.
    if (port_controller *ctl = alert_ctl(card)) fc_reg_write(ctl, CR_ALERTINTENABLE, 1);
    return 0;
}

void tsr_nand_disable_power_alert_intr(port_card *card)
{
    if (port_controller *ctl = alert_ctl(card)) fc_reg_write(ctl, CR_ALERTINTENABLE, 0);
}

void tsr_nand_clear_alert_status(port_controller *ctl)
{
    fc_reg_write(ctl, CR_ALERTSTATUS, 1);
}

u32 tsr_nand_get_clear_reboot_pwrcycle_state(port_card *card, u32 *reboot, u32 *power_cycle)
{
    *reboot = card->first_load_reboot;
    *power_cycle = card->first_load_power_cycle;
    // The read clears both states, so just the first caller sees them; later calls report zero.
    card->first_load_reboot = 0;
    card->first_load_power_cycle = 0;
    return *power_cycle;
}

// ---- card actions

void tsr_nand_enable_esr(port_controller *ctl, u64 slice_mask)
{
    init_modif_osprin_ctrl(ctl, slice_mask, 8, 1);
}

void tsr_nand_disable_esr(port_controller *ctl, u64 slice_mask)
{
    init_modif_osprin_ctrl(ctl, slice_mask, 8, 0);
}

int tsr_nand_enable_staggering(port_controller *ctl, const stagger_list *list)
{
    // Without auxiliary power the list is ignored and the result is still 0.
    if (ctl_regs(ctl)->aux_power) osprin_enable_staggering(ctl, list);
    return 0;
}

int tsr_nand_enable_image_scrub_intr(port_card *card)
{
    return image_scrub_intr_control(card, 1);
}

int tsr_nand_disable_image_scrub_intr(port_card *card)
{
    return image_scrub_intr_control(card, 0);
}

int tsr_nand_flash_format(port_card *card)
{
    // Sends the record already in memory, such as the defaults format_check() left there for a
    // zero header, without rebuilding it.
    return write_qformat(&card->qf);
}

// ---- controller status

u32 tsr_nand_get_misc_intr_type(port_controller *ctl, u64 *status, int check_alert, int *frozen)
{
    port_card *card = ctl->card;
    // The older gateway's register table has no timers: nothing to report.
    *status = fc_reg(ctl, CR_GWTIMERSTATUS) ? fc_reg_read(ctl, CR_GWTIMERSTATUS) : 0;
    u32 type = *status ? MISC_INTR_TIMER : 0;
    // The registers read below are set up only on current-family controllers, so this return must
    // come first.
    if (!card_current_family(card)) return type;
    if (check_alert && fc_reg_read(ctl, CR_ALERTSTATUS) == 1) type |= MISC_INTR_ALERT;
    u64 misc = fc_reg_read(ctl, CR_MISCINTRSTATUS);
    if (!misc) return type;

    static const struct {
        u32 bit;
        const char *what;
    } errors[] = {{misc_cram, "CRAM"}, {misc_dparity, "DPARITY"}, {misc_sparity, "SPARITY"}};
    bool hw_error = false;
    for (const auto &e : errors) {
        // A CRAM error counts only while enable_cram is set.
        if (!(misc & e.bit) || (e.bit == misc_cram && !enable_cram)) continue;
        FMM_ERR(ctl->dbg,
                "SN %s: CRITICAL. Drive '%s' HW Error(%s): All I/O operations would be stopped "
                "(Power Cycle Needed) (val 0x%llx)\n",
                card->serial, card->name, e.what, (unsigned long long)misc);
        hw_error = true;
    }
    // Other bits in the register do not stop the drive. A hardware error is not added to the
    // returned type either; the caller learns of it through *frozen.
    if (!hw_error) return type;
    store_miscintr_state(ctl, (u32)misc);
    if (frozen) *frozen = 1;
    osprin_freeze(ctl, &ctl_regs(ctl)->frozen, "Drive %s stopped (HW Error : Power Cycle Needed)",
                  card->name);
    return type;
}

s64 tsr_nand_get_orig_pbn_from_copies(port_controller *ctl, u64 address, u32 c0, u32 c1, u32 c2)
{
    int n = compute_lba_bits(address, ctl->die_size) - 2;
    if (n <= 0) return -1;
    // The copies are 32 bits wide, so no more bits can be voted on.
    if (n > 32) n = 32;
    const u64 all = (n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1);
    const u32 copies[3] = {c0, c1, c2};
    u64 result = 0;
    for (int b = 0; b < n; b++) {
        int set = 0;
        for (u32 c : copies)
            set += (c >> b) & 1;
        // Each bit goes with the majority: copies 0b0110, 0b0100 and 0b0111 give 0b0110, so one
        // damaged copy is outvoted.
        if (set > 3 - set) result |= 1ull << b;
    }
    // All ones in the usable width is not returned as an address but as -1, like an unusable
    // width.
    return result == all ? -1 : (s64)result;
}

s64 tsr_nand_get_orig_pbn(port_controller *ctl, u64 address, const pbn_copies *rec)
{
    return tsr_nand_get_orig_pbn_from_copies(ctl, address, rec->copy[0], rec->copy[1],
                                             rec->copy[2]);
}

namespace
{
u32 eq_word(const volatile u32 *e, int i)
{
    // The acquire load keeps later reads of the entry from moving ahead of the validity check on
    // word 7.
    return __atomic_load_n(&e[i], __ATOMIC_ACQUIRE);
}

// Reads the words again from the queue, so it must run before the entry is handed back.
void eq_log(port_controller *ctl, int sev, const volatile u32 *e, u32 off)
{
    FMM_LOG(ctl->dbg, sev, sev <= FMM_SEV_ERR ? 'E' : 'I', 0,
            "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L\n", off, eq_word(e, 7),
            eq_word(e, 6), eq_word(e, 5), eq_word(e, 4), eq_word(e, 3), eq_word(e, 2),
            eq_word(e, 1), eq_word(e, 0));
}

// The level and count of one slice's status word, where the generation
// keeps them: only for the status of a v2 board's read (microcode
// instruction 2 or 19); the level on web boards only, the count of a final
// status without bit 24 only.
void eq_levels(port_controller *ctl, int pos, u32 status, err_queue_info *info)
{
    // -1 means not available and is set first, as several paths return before a real value is
    // known.
    info->status_level[pos] = -1;
    info->status_count[pos] = -1;
    const port_ctl_regs *r = ctl_regs(ctl);
    if (!r->row || !is_v2_dbid(r->row->dbid)) return;
    // The word has four bits for the instruction's microcode offset.
    const u32 instr = (status >> 8) & 0xF;
    // A negative offset never matches. Others are compared by their low four bits, so offset 0x12
    // matches 2 in the status word.
    if ((r->instr_offsets[2] < 0 || instr != ((u32)r->instr_offsets[2] & 0xF)) &&
        (r->instr_offsets[19] < 0 || instr != ((u32)r->instr_offsets[19] & 0xF)))
        return;
    // A low byte of 0x65 holds level 3 in bits 5 to 7 and count 5 in the five bits below.
    if (is_v2web_dbid(r->row->dbid)) info->status_level[pos] = (s32)((status >> 5) & 7);
    if ((status & SCS_FINAL) && !(status & SCS_ERASED))
        info->status_count[pos] = (s32)(status & 0x1F);
}

// One slice of a type 3 entry: status and failure position, or its ESR bit.
void eq_slice(port_controller *ctl, int pos, u32 slice, u32 ch, u32 sub, u32 status, u32 counter,
              err_queue_info *info, eq_decode_rec *rec, int *frozen)
{
    if (port_gen.api->slice_levels) eq_levels(ctl, pos, status, info);
    // Only the ESR bit is recorded for this slice; its status and failure position keep what the
    // caller had there.
    if (status & eq_esr) {
        info->esr |= (u8)(1u << pos);
        return;
    }
    u32 code =
        (status >> 24) == eq_fixed_success
            ? BE_SUCCESS
            : intr_resp_parse_subchannel_status_slow(ctl, pos, slice, ch, sub, status, rec, frozen);
    const u32 top = card_current_family(ctl->card) ? 0x7FFFFFu : 0xFFFFFu;
    // The position is counted down from the top in steps of 8: on the current family a counter of
    // 2 gives 0x7FFFFF - 16 = 0x7FFFEF.
    u64 fail = (u32)(top - 8u * (counter & 0x7FFFFFu));
    if (pos == 0) {
        info->status_a = code;
        info->fail_pos_a = fail;
    } else {
        info->status_b = code;
        info->fail_pos_b = fail;
    }
    if (port_gen.api->slice_levels && (status >> 24) != eq_fixed_success &&
        (status & (SCS_FINAL | SCS_CORRECTED_OR_FAILED)) == (SCS_FINAL | SCS_CORRECTED_OR_FAILED))
        info->slice_detail[pos] = rec->op_code[pos];
}
} // namespace

// Decodes the entry at the cursor, then hands it back and moves on. The -ENOENT, -EINVAL and -EIO
// returns leave the entry and the cursor as they are.
int tsr_nand_err_queue_get_info(port_controller *ctl, err_queue_info *info, int *frozen)
{
    if (!ctl->err_q) return -ENOENT; // a controller without its queue area
    auto *e = (volatile u32 *)((u8 *)ctl->err_q + ctl->err_q_rem);
    const u32 off = ctl->err_q_rem;
    if ((eq_word(e, 7) >> 24) != eq_valid) {
        eq_log(ctl, FMM_SEV_ERR, e, off);
        return -ENOENT;
    }
    // The validity byte is read first: the other words are the controller's
    // once it is set.
    const u32 w0 = eq_word(e, 0);
    if (port_gen.api->slice_levels)
        for (int i = 0; i < 8; i++) {
            const u32 w = eq_word(e, i);
            memcpy(&info->raw[4 * i], &w, 4);
        }
    info->tag = (u16)(w0 & 0xFFF);
    info->esr = 0;
    // Keeps the type bits in place, while `type` below is the same field shifted down: 0x600000 is
    // type 3.
    info->resp_type = w0 & 0xE00000;
    memset(info->detail, 0, sizeof(info->detail));
    const u32 type = (w0 >> 21) & 7;
    switch (type) {
    case 0:
        if (port_gen.api->slice_levels) {
            eq_levels(ctl, 0, eq_word(e, 1), info);
            eq_levels(ctl, 1, eq_word(e, 4), info);
        }
        break;
    case 1:
        info->status_a = 0x8000;
        FMM_ERR(ctl->dbg, "Error entry of response type 1 (tag %u) at offset %u\n", info->tag, off);
        port_dump_stack(ctl->dbg);
        return -EINVAL;
    case 2:
        // Types 2 and 4 are mirror images, the same two codes with the slices swapped. These types
        // need no further words of the entry.
        info->status_a = 0x100;
        info->status_b = 4;
        break;
    case 4:
        info->status_a = 4;
        info->status_b = 0x100;
        break;
    case 6:
        info->status_a = info->status_b = 0x100;
        break;
    case 3: {
        // A first word of 0x36600012 means meta slice 3, channel 1, subchannel 2, type 3 and tag
        // 0x12.
        const u32 meta = (w0 >> 28) & 7;
        const u32 ch = (w0 >> 26) & 3;
        const u32 sub = (w0 >> 24) & 3;
        const port_ctl_regs *r = ctl_regs(ctl);
        eq_decode_rec rec{};
        // Filled in before eq_slice(), which passes the record to the slow parser. Words 1 to 3
        // belong to the first slice and 4 to 6 to the second.
        rec.discarded_op[0] = eq_word(e, 3);
        rec.discarded_op[1] = eq_word(e, 6);
        eq_slice(ctl, 0, (u32)r->ms_pairs[meta][0], ch, sub, eq_word(e, 1), eq_word(e, 2), info,
                 &rec, frozen);
        eq_slice(ctl, 1, (u32)r->ms_pairs[meta][1], ch, sub, eq_word(e, 4), eq_word(e, 5), info,
                 &rec, frozen);
        for (int i = 0; i < 2; i++) {
            info->detail[2 * i] = rec.slice[i].plane_status;
            info->detail[2 * i + 1] = rec.slice[i].plane_bits;
        }
        break;
    }
    default: // 5 and 7 are never written by a sound controller
        if (frozen) *frozen = 1;
        osprin_freeze(ctl, &ctl_regs(ctl)->frozen, "Unknown resp-type %d in error packet",
                      (int)(w0 & 0xE00000));
        return -EIO;
    }
    // Values 1 and 2 mean that just one of the two slices reported ESR; 0 and 3 agree and are not
    // logged.
    if (info->esr == 1 || info->esr == 2) {
        eq_log(ctl, FMM_SEV_INFO, e, off);
        FMM_INFO(ctl->dbg, "Unexpected ESR on one slice of meta-slice(esr_info=0x%x)\n", info->esr);
    }
    // The validity byte is the top byte of word 7.
    __atomic_store_n((volatile u8 *)e + eq_entry_size - 1, (u8)0, __ATOMIC_RELEASE);
    // Moves on only after the entry is released. The cursor is a 16-bit byte offset, so after the
    // last 32-byte entry at 0xFFE0 it returns to 0 by itself.
    ctl->err_q_rem = (u16)(ctl->err_q_rem + eq_entry_size);
    return 0;
}
static_assert(eq_entries * eq_entry_size == 0x10000, "the cursor wraps with its 16 bits");

// ---- read page sizes

int tsr_nand_config_rps(port_controller *ctl, const u32 rps[PORT_MAX_META_SLICES], u64 mask)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    const u32 metas = min_t(u32, r->meta_slices, PORT_MAX_META_SLICES);
    if (!row) return -EINVAL;
    // This pass only checks, so one bad size refuses the request before any page size or register
    // has changed.
    for (u32 m = 0; m < metas; m++) {
        if (!((mask >> m) & 1)) continue;
        if (card_current_family(card) && rps[m] != 512 && rps[m] != 1024) {
            FMM_ERR(card->dbg, "Invalid read page size: %u\n", rps[m]);
            return -EINVAL;
        }
        if (!rps[m] || rps[m] > 0xFFFF) { // no slice can hold it
            FMM_ERR(card->dbg, "Invalid read page size: %u\n", rps[m]);
            return -EINVAL;
        }
    }

    const u32 ecc = init_compute_ecc_bits(ctl);
    // Bytes to gigabits: a die size of 0x10000000 with one subchannel gives 2.
    const u32 gb = (u32)((row->die_size * 8 * row->subchannels_per_channel) >> 30);
    u32 words[16] = {};
    u64 ms_mask = 0, slice_mask = 0;
    for (u32 m = 0; m < metas; m++) {
        if (!((mask >> m) & 1)) continue;
        for (int k = 0; k < 2; k++) {
            u32 s = (u32)r->ms_pairs[m][k];
            // A negative pair entry becomes a large number in the cast and is skipped here too.
            if (s >= PORT_MAX_SLICES) continue;
            ctl->slice_page_size[s] = (u16)rps[m];
            slice_mask |= 1ull << s;
        }
        // Both slices of a meta slice share the word: the controller takes
        // one per meta slice.
        words[m] = init_compute_flash_config(ctl, row->page_size, gb, row->planes, ecc, rps[m]);
        ms_mask |= 1ull << m;
    }
    direct_write_all(ctl, osp_reg_addr(OSP_REG_FLASH_CONFIG), ms_mask, words);
    fill_eb_config_in_flash_config(ctl);

    const u64 span = ctl->die_size * 4;
    for (u32 s = 0; s < PORT_MAX_SLICES; s++) {
        if (!((slice_mask >> s) & 1)) continue;
        // Divides by the page size rounded down to a power of two: 1024 shifts by 10. The size
        // can't be zero, for which __builtin_clz() is undefined, because the first pass refused
        // it.
        u64 v = span >> (31 - __builtin_clz(ctl->slice_page_size[s]));
        // With a die size of 0x10000000 the span is 0x40000000, and 1024-byte pages give 20 bits.
        // 0xFF marks a span smaller than one page.
        u8 bits = v ? (u8)__builtin_ctzll(v) : 0xFF;
        for (u32 ch = 0; ch < r->channels_per_slice && ch < 16; ch++) {
            // The value is kept in two places, which must stay equal.
            ctl->slice[s].lba_bits[ch] = bits;
            r->lba_bits[s][ch] = bits;
        }
    }
    return 0;
}

u64 tsr_nand_conv_ospirn_cycles_to_ns(port_controller *ctl, u32 cycles)
{
    u32 mhz = ctl_regs(ctl)->clock;
    // 500 cycles at a clock of 250 give 2000 ns. An unknown clock of zero gives 0 instead of a
    // division by zero.
    return mhz ? (u64)cycles * 1000 / mhz : 0;
}

void tsr_dump_module_params(void)
{
    // Only parameters that differ from their defaults are logged, with the generation's own
    // severity letter.
    const char letter = port_gen.api->params_letter;
    if (sram_per_ch)
        FMM_LOG(nullptr, 3, letter, 0, "Module param %s set to 0x%llx\n", "sram_per_ch",
                (unsigned long long)sram_per_ch);
    if (port_gen.api->has_dp_mask && dp_mask != ~0ull)
        FMM_LOG(nullptr, 3, letter, 0, "Module param %s set to 0x%llx\n", "dp_mask",
                (unsigned long long)dp_mask);
    if (sliceid_change_mask)
        FMM_LOG(nullptr, 3, letter, 0, "Module param %s set to 0x%llx\n", "sliceid_change_mask",
                (unsigned long long)sliceid_change_mask);
}

} // namespace NCX_NS
