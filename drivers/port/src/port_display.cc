// Card and controller text views, and the SRAM zeroing.
#include "port_display.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "hwdef/legacy_queue.h"
#include "op_queue.h"
#include "pcie_calib.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_periph.h"
#include "port_regs.h"
#include "record_text.h"
#include "tsr_otp.h"
#include "tsr_sensors.h"
#include "tsr_timer.h"

namespace NCX_NS
{
using namespace ncx_hw;
namespace
{
// This value and the interleave below are printed as fixed numbers by display_geometry_info;
// nothing here computes with them, so changing one alters the text and no behaviour.
constexpr u32 meta_slice_multiple = 2;
constexpr u32 meta_slice_interleave = 16;
// Die ids are printed for four subchannels per channel whatever the row's subchannels_per_channel
// says, because the loop in display_dieid_info uses this constant.
constexpr u32 dieid_subchannels = 4;
// Largest piece of SRAM that one entry of sram_init clears per slice. It is tied to sram_map_len:
// eight metaslices, two slices each, at 4096 bytes give 8 * 2 * 4096 = 65536 bytes.
constexpr u32 sram_chunk = 4096;
// The 65536 bytes of payload plus 64 spare, which let sram_init round the bus address up to a
// 64-byte boundary and still stay inside the mapping.
constexpr u32 sram_map_len = 65600;

// "        <label, padded>= <value>": the value column of every view.
void line(seq_file *m, const char *label, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The label goes out first, padded to 34 columns, then the value through the caller's own format.
// No newline is added, so each fmt has to end with one; the date lines of the boards use two to
// leave a blank line. The format attribute on the declaration lets the compiler check the
// arguments, which is why 64-bit values are cast to match %llu exactly.
void line(seq_file *m, const char *label, const char *fmt, ...)
{
    seq_printf(m, "        %-34s= ", label);
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf(m, fmt, ap);
    va_end(ap);
}

// The label is padded here because the printing helper takes it as finished text. It gets 33
// columns, one fewer than in line().
void temperature(seq_file *m, const char *label, int kelvin)
{
    char padded[64];
    snprintf(padded, sizeof(padded), "        %-33s", label);
    gw_seq_printf_temperature(m, padded, kelvin);
}

// "<prefix> <what> = %d.%03d <unit>": thousandths.
void milli(seq_file *m, const char *prefix, const char *what, char unit, int v)
{
    // The remainder has the sign of v in C++, so abs() keeps a second minus sign out of the
    // fraction: 12345 prints as 12.345 and -1234 as -1.234. The %03d keeps leading zeros, so 12005
    // prints as 12.005.
    seq_printf(m, "%s %s = %d.%03d %c\n", prefix, what, v / 1000, abs(v % 1000), unit);
}

u32 bits(u64 v)
{
    return (u32)__builtin_popcountll(v);
}

bool ctl_up(port_card *card, u32 c)
{
    // Both bounds are tested before the shift and before a caller indexes card->controllers with
    // c, so the order of the conditions matters. The mask test then drops a controller that is
    // counted but not present in the mask.
    return c < card_controller_count(card) && c < PORT_MAX_CONTROLLERS &&
           (card_controller_mask(card) & (1u << c));
}

u64 cycles_ns(u64 cycles)
{
    // The time is converted to whole microseconds first, so the nanoseconds shown are multiples of
    // 1000 and carry no finer detail.
    return vmk_TimerTCToUS(cycles) * 1000;
}

// The layout of the record depends on its version: 1 uses the v1 fields, 2 to 4 share v2, and 5
// and 6 share v5. With another version, just the heading and the version number are printed.
void manufacturer_info(seq_file *m, port_card *card)
{
    const otp_record &r = card->otp;
    seq_puts(m, "Manufacturer Info:\n");
    seq_printf(m, "        Version                           = %hd\n", (short)r.version);
    switch (r.version) {
    case 1:
        // The week is in the high byte and the year in the low byte, so 0x0C0A prints as 12:10.
        line(m, "Date (Week:Year)", "%d:%d\n", (r.v1.mfg_date >> 8) & 0xFF, r.v1.mfg_date & 0xFF);
        line(m, "Serial Number", "%s\n", field_text(r.v1.serial_number).s);
        line(m, "Manufacturer Id", "%hu\n", r.v1.mfg_id);
        line(m, "Part Number", "%s\n", field_text(r.v1.part_number).s);
        line(m, "Lot", "%hu\n", r.v1.lot);
        line(m, "Copyright", "%s\n", field_text(r.v1.text).s);
        break;
    case 2:
    case 3:
    case 4:
        // Version 4 packs a calendar date into the same field: year offset in bits 0 to 3, month
        // in bits 4 to 7, day from bit 8. For example 0x1753 gives OTP_V4_YEAR_BASE + 3, month 05,
        // day 23. Versions 2 and 3 keep week and year in the two bytes.
        if (r.version == 4)
            seq_printf(m, "        Date (YYYY-MM-DD)                 = %4d-%02d-%02d\n",
                       (r.v2.mfg_date & 0xF) + OTP_V4_YEAR_BASE, (r.v2.mfg_date >> 4) & 0xF,
                       (r.v2.mfg_date >> 8) & 0xFF);
        else
            line(m, "Date (Week:Year)", "%d:%d\n", r.v2.mfg_date >> 8, r.v2.mfg_date & 0xFF);
        line(m, "Serial Number", "%s\n", field_text(r.v2.serial_number).s);
        line(m, "Manufacturer Id", "%s\n", field_text(r.v2.mfg_id).s);
        line(m, "Board Type", "%s\n", field_text(r.v2.board_type).s);
        line(m, "Copyright", "%s\n", field_text(r.v2.text).s);
        break;
    case 6:
        // A version 6 record is printed with the version 5 layout, but only if this generation's
        // view settings allow it; otherwise nothing follows the version line.
        if (!port_gen.views.otp_v6_shown) break;
        [[fallthrough]];
    case 5: {
        struct {
            const char *name;
            // References to arrays keep the array length in the type, so field_text receives the
            // whole fixed-size field and not a bare pointer that has lost its size.
            const char (&pn)[17];
            const char (&serial)[17];
            const char (&date)[9];
        } boards[] = {
            {"Top Assembly", r.v5.ta_part_number, r.v5.ta_serial, r.v5.ta_date},
            {"Base Board", r.v5.bb_part_number, r.v5.bb_serial, r.v5.bb_date},
            {"Daughter Board", r.v5.db_part_number, r.v5.db_serial, r.v5.db_date},
        };
        // The daughter board is last in the table so that it can be cut off by the count: it is
        // listed when the card has two controllers, and otherwise the loop stops after the base
        // board.
        u32 shown = card_controller_count(card) == 2 ? 3 : 2;
        for (u32 i = 0; i < shown; i++) {
            char label[40];
            // The same buffer is reused for the three labels of a board. That works because line()
            // has finished with the label when it returns.
            snprintf(label, sizeof(label), "%s Part Number", boards[i].name);
            line(m, label, "%s\n", field_text(boards[i].pn).s);
            snprintf(label, sizeof(label), "%s Serial Number", boards[i].name);
            line(m, label, "%s\n", field_text(boards[i].serial).s);
            snprintf(label, sizeof(label), "%s Date", boards[i].name);
            line(m, label, "%s\n\n", field_text(boards[i].date).s);
        }
        line(m, "Copyright", "%s\n", field_text(r.v5.text).s);
        break;
    }
    default:
        break;
    }
}

// Unlike the fields of the manufacturer record, these strings go straight to %s without
// field_text, so whoever fills card->oem must leave them null-terminated.
void oem_info_view(seq_file *m, port_card *card)
{
    const oem_info &o = card->oem;
    seq_puts(m, "OEM Info:\n");
    line(m, "Version", "%d\n", o.version);
    line(m, "Serial Number", "%s\n", o.serial);
    line(m, "Vendor Id", "%s\n", o.vendor);
    line(m, "Product Id", "%s\n", o.product);
    line(m, "Product Rev", "%s\n", o.revision);
    line(m, "Vendor Spec", "%s\n", o.vendor_specific);
    line(m, "Copyright", "%s\n", o.text);
    line(m, "Marketing Name", "%s\n", o.marketing_name);
    if (port_gen.views.oem_oui24_shown) line(m, "OUI24", "%x\n", o.oui24);
    seq_printf(m, "        CRC                               = %x\n", o.crc);
}

// The queues as the driver and the controller see them.
void hw_state(seq_file *m, port_controller *ctl)
{
    // The values have different integer types, and %llu in a variadic call needs exactly unsigned
    // long long.
    auto ull = [](u64 v) { return (unsigned long long)v; };
    seq_puts(m, "HW state:\n");
    line(m, "Req Queue Insertion Reg", "%llu\n",
         ull(fc_reg_read(ctl, CR_OPERATIONQUEUEINSERTIONPTR)));
    line(m, "Req Queue Removal Reg", "%llu\n",
         ull(fc_reg_read(ctl, CR_OPERATIONQUEUEREMOVALPOINTER)));
    // The software counters come from the operation queue, which may not exist; each line then
    // shows 0 so that the view keeps its shape. No lock is taken here, and every value is read
    // separately, so on a busy controller the lines can belong to slightly different moments.
    const op_queue *q = ctl->opq;
    line(m, "Req Queue SW Tail", "%llu\n", ull(q ? READ_ONCE(q->reserve_pos) : 0));
    line(m, "Req Queue HW Tail", "%llu\n", ull(q ? READ_ONCE(q->committed_pos) : 0));
    // The group position is read once and kept, so that the group number printed and the slot
    // count looked up below refer to the same group. It is a running number, hence the modulo when
    // it indexes the ring of OPQ_GROUPS counts.
    u64 group = q ? READ_ONCE(q->group_pos) : 0;
    line(m, "Req Queue Current SG", "%llu\n", ull(group));
    line(m, "Cur SG filled slots", "%u\n",
         q ? (u32)READ_ONCE(q->group_count[group % OPQ_GROUPS]) : 0);
    line(m, "Pending Commitq Head", "%llu\n", ull(q ? READ_ONCE(q->rec_consumer) : 0));
    line(m, "Pending Commitq Tail", "%llu\n", ull(q ? READ_ONCE(q->rec_producer) : 0));
    line(m, "Resp Queue Removal Offset", "%u\n", (u32)READ_ONCE(ctl->resp_q_rem));
    line(m, "Resp Queue Insertion Reg", "%llu\n",
         ull(fc_reg_read(ctl, CR_RESPONSEQUEUEINSERTIONPTR)));
    line(m, "Resp Queue Removal Reg", "%llu\n",
         ull(fc_reg_read(ctl, CR_RESPONSEQUEUEREMOVALPOINTER)));
    line(m, "Last Intr Resp Q Removal Offset", "%u\n", (u32)READ_ONCE(ctl->resp_q_last));
    line(m, "Req Queue Loop Around", "%llu\n",
         ull(__atomic_load_n(&ctl->req_q_wrap, __ATOMIC_RELAXED)));
    line(m, "Req Queue Commits", "%llu\n", 0ull); // nothing counts them
    line(m, "Err Queue Removal Offset", "%u\n", (u32)READ_ONCE(ctl->err_q_rem));
    line(m, "Err Queue Insertion Reg", "%llu\n", ull(fc_reg_read(ctl, CR_ERRQUEUEINSERTIONPTR)));
    line(m, "Err Queue Removal Reg", "%llu\n", ull(fc_reg_read(ctl, CR_ERRQUEUEREMOVALPOINTER)));
    line(m, "Process Intr Status Reg", "0x%llx\n",
         ull(fc_reg_read(ctl, CR_QUEUEPROCESSINTRSTATUS)));
    line(m, "Intr Pending Reg", "0x%llx\n", ull(fc_reg_read(ctl, CR_GATEWAYDIAGREAD)));
    line(m, "Schan Failures Seen", "%u\n", (u32)ctl->mixed_cfi);
    line(m, "Freeze", "%u\n", READ_ONCE(ctl_regs(ctl)->frozen));
}

void timer_state(seq_file *m, port_controller *ctl)
{
    gwtimers *t = ctl_periph(ctl)->timers;
    // The timers pointer can be null or hold an error code, and neither may be dereferenced. In
    // both cases the bitmaps and all GW_TIMERS rows are still printed, filled with zeros.
    bool ok = t && !IS_ERR(t);
    seq_puts(m, "Timer state:\n");
    seq_printf(m, "        Allocated bitmap                  = 0x%lx \n",
               ok ? READ_ONCE(t->allocated) : 0ul);
    seq_printf(m, "        Active bitmap                     = 0x%lx \n",
               ok ? READ_ONCE(t->running) : 0ul);
    for (int i = 0; i < GW_TIMERS; i++)
        seq_printf(m, "        Timer%d(rqs,resp,lastval)          = %llu,%llu,0x%llx \n", i,
                   ok ? (unsigned long long)READ_ONCE(t->stats[i].requests) : 0ull,
                   ok ? (unsigned long long)READ_ONCE(t->stats[i].responses) : 0ull,
                   ok ? (unsigned long long)READ_ONCE(t->stats[i].last_value) : 0ull);
}
} // namespace

// Looks up the endurance figure for the "PE" line. Generations without ECC levels have one figure
// per card row; the others have one per level, picked by the level of the ECC row in use. The
// result is 0 while no card row is known, or when the ECC row is missing or its level lies outside
// the table.
u32 shown_endurance(port_controller *ctl)
{
    port_ctl_regs *cr = ctl_regs(ctl);
    const card_info_entry *row = cr->row;
    if (!row) return 0;
    if (!port_gen.views.by_ecc_level) return row->pe_endurance;
    const ecc_level_entry *e = cr->ecc_row;
    return e && e->level < ECC_LEVELS ? row->endurance[e->level] : 0;
}

// Serves both the card view and the per-controller view. With card_level set, the temperature is
// read for the card and the board, CPLD and image lines are added for the current family; without
// it, the temperature is the controller's own.
void display_hw_info(seq_file *m, port_controller *ctl, int card_level)
{
    port_card *card = ctl->card;
    port_ctl_regs *cr = ctl_regs(ctl);
    seq_puts(m, "HW info:\n");
    char label[64];
    snprintf(label, sizeof(label), "%s Controller RTL rev", port_gen.views.hw_name);
    // The precision in %-34.34s cuts a long label as well as padding a short one, so a long
    // hw_name cannot push the value column to the right.
    seq_printf(m, "        %-34.34s= %u\n", label, cr->fpga_version);
    snprintf(label, sizeof(label), "%s Controller ucode rev", port_gen.views.hw_name);
    seq_printf(m, "        %-34.34s= %d\n", label, (int)cr->imem_version);
    snprintf(label, sizeof(label), "%s Controller frequency", port_gen.views.hw_name);
    seq_printf(m, "        %-34.34s= %d MHz\n", label, (int)cr->clock);
    seq_printf(m, "        Module Controller RTL rev         = %x\n", ctl->mc_rev);
    seq_printf(m, "        Module Controller ucode rev       = %u\n", cr->gw_image_version);
    temperature(m, "Card Temperature",
                card_level ? gw_temperature_read(card) : fc_temperature_read(ctl));
    seq_puts(m, "        CPU Frequency                     = Unavailable\n");
    if (card_level && card_current_family(card)) {
        seq_printf(m, "        Board Id                          = 0x%x (0x%016llx)\n",
                   card->board_rev, (unsigned long long)card->board_id);
        seq_printf(m, "        CPLD Version                      = 0x%x\n", card->cpld_version);
        seq_printf(m, "        Secondary Image Use               = 0x%d\n", card->secondary_image);
    }
    // The link line belongs to the view of controller 1 alone. The status word holds the speed in
    // bits 0 to 3 and the width in bits 4 to 9, so 0x82 prints as Gen 2 x8.
    if (!card_level && ctl->index == 1)
        seq_printf(m, "        PCI Link Info                     = Gen %d x%d\n",
                   ctl->link_status & 0xF, (ctl->link_status >> 4) & 0x3F);
}

void display_rps(seq_file *m, port_controller *ctl)
{
    // One number is printed for every slice position, with 0 for a slice that is not working, so
    // the position in the list still tells the slice. There is no newline, which lets the card
    // view append the lists of several controllers; the caller ends the line.
    for (u32 s = 0; s < ctl_regs(ctl)->slices && s < PORT_MAX_SLICES; s++)
        seq_printf(m, "%hu ",
                   (ctl->working_slice_mask >> s) & 1 ? ctl->slice_page_size[s] : (u16)0);
}

// The card row may still be missing, for example when the geometry step stopped early, so each
// value taken from it falls back to 0 or an empty text. With card_level set, the masks and the
// capacity come from the card; otherwise they are those of this controller.
void display_geometry_info(seq_file *m, port_controller *ctl, int card_level)
{
    port_card *card = ctl->card;
    port_ctl_regs *cr = ctl_regs(ctl);
    const card_info_entry *row = cr->row;
    const u8 *cfi = ctl_periph(ctl)->master_cfi;
    u32 subch = row ? row->subchannels_per_channel : 0;

    seq_puts(m, "Geometry:\n");
    seq_printf(m, "        Flash Type                        = %s\n", row ? row->part_name : "");
    seq_printf(m, "        Flash DBID                        = 0x%08x\n", ctl->dbid);
    seq_printf(m, "        Master CFI                        = %02X-%02X-%02X-%02X-%02X\n", cfi[0],
               cfi[1], cfi[2], cfi[3], cfi[4]);
    if (card_level)
        seq_printf(m, "        Number of Controllers             = %d\n",
                   card_controller_count(card));
    else
        seq_printf(m, "        DPP Enabled                       = %d\n",
                   port_gen.views.dpp_shown ? (int)ctl->resp_cksum : 0);
    seq_printf(m, "        Number of erase-blocks/subchannel = %lld\n",
               (long long)get_eraseblocks_per_subchannel(ctl));
    seq_printf(m, "        Number of subchannels/channel     = %d\n", (int)subch);
    seq_printf(m, "        Number of channels/slice          = %d\n", cr->channels_per_slice);

    u64 slices = card_level ? card->slice_mask : ctl->working_slice_mask;
    u64 metas = card_level ? card->meta_slice_mask : cr->meta_slice_mask;
    // The number of working slices is the number of set bits in the mask shown on the next line,
    // so 0x00FF gives 8.
    seq_printf(m, "        Total working slices              = %lu\n", (unsigned long)bits(slices));
    seq_printf(m, "        Working slice mask                = 0x%04llX\n",
               (unsigned long long)slices);
    seq_printf(m, "        Working meta mask                 = 0x%02llX\n",
               (unsigned long long)metas);
    if (card_level)
        seq_printf(m, "        Watermark slice mask              = 0x%04llX\n",
                   (unsigned long long)ctl->watermark_slice_mask);

    seq_printf(m, "        Write Page Size                   = %hu\n", ctl->wb_size);
    seq_puts(m, "        Read Page Size for slice          = ");
    if (!card_level) {
        display_rps(m, ctl);
    } else {
        // The per-slice lists of the controllers follow each other on one line, in controller
        // order, and controllers that are not up are left out.
        for (u32 c = 0; c < PORT_MAX_CONTROLLERS; c++)
            if (ctl_up(card, c)) display_rps(m, &card->controllers[c]);
    }

    seq_puts(m, "\n");
    seq_printf(m, "        Meta Slice Multiple               = %u\n", meta_slice_multiple);
    seq_printf(m, "        Meta Slice Interleave             = %u\n", meta_slice_interleave);
    seq_printf(m, "        Physical Erase Block Size         = %u\n", ctl->eb_size);
    // Widening subch first makes the whole product 64-bit, as a slice easily exceeds 4 GB in
    // bytes. With 4 subchannels, 2 channels and a die of 2^33 bytes the result is 2^36 >> 30 = 64.
    seq_printf(m, "        Slice Size                        = %llu GB\n",
               (unsigned long long)(((u64)subch * cr->channels_per_slice * ctl->die_size) >> 30));
    seq_printf(m, "        Total Device Size                 = %llu GB\n",
               (unsigned long long)((card_level ? card->capacity : ctl->capacity) >> 30));
    seq_printf(m, "        bch threshold                     = %d\n",
               row ? (int)init_get_bch_threshold(ctl) : 0);
    seq_printf(m, "        Die Id Length                     = %u \n", row ? row->dieid_len : 0);
    if (port_gen.views.by_ecc_level) {
        const ecc_level_entry *e = cr->ecc_row;
        seq_printf(m, "        ECC level                         = %s \n",
                   e && e->level < ECC_LEVELS ? e->name : "unknown");
    }
    if (!card_current_family(card)) {
        // The number of daughter boards is derived from the working slices: 16 slices at 8 per
        // board give 2. The zero test protects the division when the row is missing or gives no
        // slices per board.
        u32 spdb = row ? row->slices_per_db : 0;
        seq_printf(m, "        Num slices/DB                     = %u\n", spdb);
        seq_printf(m, "        Num DBs                           = %u\n",
                   spdb ? bits(ctl->working_slice_mask) / spdb : 0);
        seq_printf(m, "        Decker Type                       = %u\n",
                   row ? row->decker_type : 0);
    }
    if (card_level) {
        seq_printf(m, "        Capability Mask                   = 0x%08x\n",
                   card_regs(card)->capability_mask);
        seq_printf(m, "        Boot Flag                         = %u\n", card_boot_flag(card));
        seq_printf(m, "        ROM SVN ver                       = %u\n", card->rom_revision);
        seq_printf(m, "        DECC Flag                         = %u\n", card_decc_flag(card));
    }
}

void print_driver_data(seq_file *m, port_controller *ctl)
{
    display_hw_info(m, ctl, 0);
    display_geometry_info(m, ctl, 0);
    seq_puts(m, "Calibration Info:\n");
    seq_printf(m, "        BAR0 Calibration (16K reads)      = %llu ns, %llu cpu cycles\n",
               (unsigned long long)cycles_ns(ctl->reg_read_cycles),
               (unsigned long long)ctl->reg_read_cycles);
    seq_printf(m, "        BAR0 Calibration (16K writes)     = %llu ns, %llu cpu cycles\n",
               (unsigned long long)cycles_ns(ctl->reg_write_cycles),
               (unsigned long long)ctl->reg_write_cycles);
    // The size in the label follows from the meta-slices in use, at 8K for each: four of them give
    // "32K".
    int kb = (int)bits(ctl_regs(ctl)->meta_slice_mask) * 8;
    pcie_calib_cycles pc = pcie_calib_result(ctl);
    seq_printf(m, "        PCIe Calibration (%dK reads)      = %llu ns, %llu cpu cycles\n", kb,
               (unsigned long long)cycles_ns(pc.read_cycles), (unsigned long long)pc.read_cycles);
    seq_printf(m, "        PCIe Calibration (%dK writes)     = %llu ns, %llu cpu cycles\n", kb,
               (unsigned long long)cycles_ns(pc.write_cycles), (unsigned long long)pc.write_cycles);
    if (port_gen.views.hw_state_shown) hw_state(m, ctl);
    timer_state(m, ctl);
}

void print_gw_data(seq_file *m, port_card *card)
{
    // Without a controller in the mask there is nothing to ask for hardware and geometry data, so
    // those two sections are skipped, while the PCI, BAR, manufacturer and OEM parts, which need
    // just the card, still appear.
    port_controller *ctl = card_controller_mask(card) ? card_first_controller(card) : nullptr;
    if (ctl) display_hw_info(m, ctl, 1);
    struct pci_dev *pdev = card->pdev;
    if (pdev)
        seq_printf(m, "        PCI                               = %04x:%02x:%02x.%x\n",
                   pci_domain_nr(pdev->bus), pdev->bus->number, PCI_SLOT(pdev->devfn),
                   PCI_FUNC(pdev->devfn));
    seq_printf(
        m, "        BAR0                              = phys 0x%llx virt 0x%llx (size %lld MB)\n",
        (unsigned long long)card->gw.bar0_start, (unsigned long long)(uintptr_t)card->csr,
        (long long)(card->gw.bar0_len >> 20));
    if (!card_current_family(card))
        seq_printf(m, "        BAR1                              = phys 0x%llx (size %lld KB)\n",
                   (unsigned long long)card->gw.bar2_start, (long long)(card->gw.bar2_len >> 10));
    seq_printf(m, "        Module load time(uuid)            = %llu\n",
               (unsigned long long)card->start_time);
    if (ctl) display_geometry_info(m, ctl, 1);
    manufacturer_info(m, card);
    oem_info_view(m, card);
}

void print_sl2ms_data(seq_file *m, port_card *card)
{
    // The card-wide mask is walked over two controllers' worth of meta-slices, and ms_map must
    // therefore have an entry for each. The constant is 64-bit because the mask is.
    for (u32 ms = 0; ms < 2 * PORT_MAX_META_SLICES; ms++)
        if (card->meta_slice_mask & (1ull << ms))
            seq_printf(m, "   Meta Slice %u Slice_a %2u slice_b %2u\n", ms, card->ms_map[ms][0],
                       card->ms_map[ms][1]);
}

// Prints one board and returns 0. An index outside the existing boards prints nothing and returns
// the number of boards, which the caller takes as the sign to stop. With two boards, db 0 and 1
// print and db 2 returns 2.
int display_dieid_info(int db, seq_file *m, port_controller *ctl, port_card *card)
{
    const card_info_entry *row = ctl ? ctl_regs(ctl)->row : nullptr;
    u32 spdb = row ? row->slices_per_db : 0;
    int boards = spdb ? (int)(card_slices(card) / spdb) : 0;
    // This test also guards the pointers below: a null ctl or row makes boards 0, so execution
    // does not get past here with either of them null.
    if (db < 0 || db >= boards) return boards;
    // Ids are printed in groups of 8 bytes, and the length is capped at the entry size so that one
    // id does not run into the next. A length that is not a multiple of 8 loses its last bytes: 20
    // gives two groups.
    u32 groups = (row->dieid_len < DIEID_ENTRY_SIZE ? row->dieid_len : DIEID_ENTRY_SIZE) / 8;
    seq_printf(m, "Dieids of DB%d = ", db);
    for (u32 i = 0; i < spdb; i++) {
        u32 slice = (u32)db * spdb + i;
        for (u32 ch = 0; ch < ctl_regs(ctl)->channels_per_slice && ch < PORT_MAX_CHANNELS; ch++) {
            for (u32 sub = 0; sub < dieid_subchannels; sub++) {
                // The ids lie in one flat area, 512 bytes per slice and 128 per channel. Slice 5,
                // channel 2 starts at 5 * 512 + 2 * 128 = 2816, and the subchannel then steps by
                // DIEID_ENTRY_SIZE.
                const u8 *id = card->dieid[0] + slice * 512 + ch * 128 + sub * DIEID_ENTRY_SIZE;
                for (u32 g = 0; g < groups; g++) {
                    // The bytes are joined with the first one highest, so the hexadecimal text
                    // shows them in the order in which they are stored.
                    u64 v = 0;
                    for (u32 b = 0; b < 8; b++)
                        v = v << 8 | id[8 * g + b];
                    seq_printf(m, "%016llx", (unsigned long long)v);
                }
                seq_puts(m, "   ");
            }
        }
    }
    seq_puts(m, "\n");
    return 0;
}

// An iterator callback in which *pos is the board number. Position 0 prints the card-wide readings
// and then board 0, and later positions print one board each. Past the last board, the nonzero
// count from display_dieid_info sets *pos to REG_ITER_END and is returned.
int diags_dynamic_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *pos)
{
    auto *card = (port_card *)reg->data;
    port_controller *ctl = card_controller_mask(card) ? card_first_controller(card) : nullptr;
    if (*pos == 0) {
        port_card_periph *p = card_periph(card);
        gw_seq_printf_temperature(m, "Temperature of card", gw_temperature_read(card));
        if (card_current_family(card)) {
            const char *v = port_gen.views.sensor_prefix;
            char label[64];
            // The helper captures the one label buffer by reference and rewrites it on each call,
            // so the text is valid until the next reading is printed.
            auto temp = [&](const char *what, int kelvin) {
                snprintf(label, sizeof(label), "%s %s", v, what);
                gw_seq_printf_temperature(m, label, kelvin);
            };
            temp("Fpga Temperature of base card",
                 fc_fpgatemperature_read_v2(&card->controllers[0]));
            temp("Pcb Temperature of base card", fc_pcbtemperature_read_v2(&card->controllers[0]));
            // Controller 1 has sensors of its own on the daughter card, so its readings are taken
            // only when the card has two controllers.
            if (card_controller_count(card) == 2) {
                temp("Fpga Temperature of daughter card",
                     fc_fpgatemperature_read_v2(&card->controllers[1]));
                temp("Pcb Temperature of daughter card",
                     fc_pcbtemperature_read_v2(&card->controllers[1]));
            }
            seq_printf(m, "%s Temperature readings = %u\n", v, READ_ONCE(p->temp_reads));
            if (port_gen.views.by_ecc_level)
                seq_printf(m, "%s Temperature readings failed = %u\n", v,
                           READ_ONCE(p->temp_read_errors));
            seq_printf(m, "%s Temperature DO flag set = %u\n", v, READ_ONCE(p->temp_status0));
            seq_printf(m, "%s Temperature PVLD flag set = %u\n", v, READ_ONCE(p->temp_status1));
            seq_printf(m, "%s Temperature out of range = %u\n", v, READ_ONCE(p->temp_range));
            seq_printf(m, "%s Temperature median failures = %u\n", v, READ_ONCE(p->temp_failed));
            if (port_gen.views.by_ecc_level)
                seq_printf(m, "%s Temperature Last Raw Reading = %u %u %u %u %u\n", v,
                           READ_ONCE(p->temp_raw[0]), READ_ONCE(p->temp_raw[1]),
                           READ_ONCE(p->temp_raw[2]), READ_ONCE(p->temp_raw[3]),
                           READ_ONCE(p->temp_raw[4]));
            milli(m, v, "Bus voltage of card", 'V', gw_read_voltage_mV(card));
            milli(m, v, "Power of card", 'W', gw_read_power_mW(card));
            milli(m, v, "Current of card", 'A', gw_read_current_mA(card));
        }
        // Nothing in this driver takes temperature interrupts.
        seq_printf(m, "Temperature interrupts = %d\n", 0);
        seq_printf(m, "Temperature interrupt Status = %d\n", 0);
        const card_info_entry *row = ctl ? ctl_regs(ctl)->row : nullptr;
        seq_printf(m, "PE = %u \n", ctl ? shown_endurance(ctl) : 0);
        if (!port_gen.views.by_ecc_level)
            seq_printf(m, "RD Disturb = %u \n", row ? row->read_disturb : 0);
    }
    int boards = display_dieid_info((int)*pos, m, ctl, card);
    if (boards) *pos = REG_ITER_END;
    return boards;
}

// Zeroes the write SRAM by sending zero-filled host memory to it with queue entries, channel by
// channel and in chunks of at most 4096 bytes. Each chunk is one run covering all metaslices in
// use. The first failure ends both loops and is returned after the session and the buffers have
// been released.
int sram_init(port_controller *ctl)
{
    // Eight entries match the eight places in metas below, as each metaslice gets one entry per
    // run.
    size_t ops_len = 8 * LQ_ENTRY_SIZE;
    auto *ops = (nand_op *)kzalloc(ops_len, GFP_KERNEL);
    if (!ops) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", ops_len,
                "sram-init Request Queue Buffer");
        return -ENOMEM;
    }
    // Must not be smaller than sram_map_len, since that many bytes are mapped from the start of
    // the buffer. The part beyond 65536 is at least 64 bytes and grows with pcie_pkt_size.
    u32 buf_len = 65536 + (pcie_pkt_size > 64 ? pcie_pkt_size : 64);
    u8 *buf = (u8 *)tsr_kzalloc_aligned(buf_len, GFP_KERNEL);
    if (!buf) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", (size_t)buf_len,
                "sram-init DRAM Buffer");
        kfree(ops);
        return -ENOMEM;
    }
    lq_session s;
    // Both buffers are allocated before the session starts, so running out of memory never has to
    // undo a session. When lq_begin itself fails, the buffers are freed and lq_end is not called.
    int rc = lq_begin(ctl, &s);
    if (rc) {
        tsr_kfree_aligned(buf);
        kfree(ops);
        return rc;
    }

    u32 metas[8];
    const u32 n = lq_metaslices(ctl, metas);
    const u32 group = port_gen.sram_zero_group;
    u32 size = sram_size(ctl);
    for (u32 ch = 0; n && ch < ctl_regs(ctl)->channels_per_slice && !rc; ch++) {
        for (u32 off = 0; off < size && !rc; off += sram_chunk) {
            // The last chunk may be shorter: an SRAM of 10000 bytes is cleared in pieces of 4096,
            // 4096 and 1808.
            u32 len = size - off < sram_chunk ? size - off : sram_chunk;
            u64 bus = lq_map(ctl, buf, sram_map_len, 1);
            if (bus == DMA_MAPPING_ERROR) {
                FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", (size_t)sram_map_len,
                        "DRAM BUS Buffer in zero-out-sram");
                // The break leaves only the loop over offsets; the loop over channels stops
                // because its condition tests rc.
                rc = -ENOMEM;
                break;
            }
            // Rounds up to the next multiple of 64: 0x1010 becomes 0x1040. At most 63 bytes are
            // lost, which the 64 spare bytes in sram_map_len cover.
            u64 first = (bus + 63) & ~63ull;
            // One entry per metaslice, each from its own part of the zeroed
            // buffer (room for both slices).
            for (u32 i = 0; i < n; i++) {
                sram_xfer x = {};
                x.metaslice = metas[i];
                x.to_sram = true;
                x.channel = ch;
                x.offset = off;
                x.len = len;
                // Each entry gets 2 * len bytes. With len 4096, entry 7 starts at 57344 and ends
                // at 65536, which is the last byte the mapping has room for after rounding.
                x.bus = first + 2ull * len * i;
                lq_group_tag(i, n, group, &x);
                lq_sram_entry(ctl, &ops[i], x);
            }
            lq_phase ph = {};
            ph.fail_text = "SRAM Write Failed";
            ph.silence_text = "did not get a response in zero-out-sram";
            ph.no_intr_text = "did not get an interrupt in zero-out-sram";
            ph.group = group;
            rc = lq_run(ctl, ops, n, &ph);
            // The mapping is released on success and on failure alike, before the result is
            // judged, so leaving the loops here cannot leak one.
            lq_unmap(ctl, bus, sram_map_len, 1);
            // SRAM left unzeroed is a failure, not a success.
            if (!rc && ph.failed) rc = -EINVAL;
        }
    }
    // The session ends before its memory goes: the entries and the data buffer have to outlive all
    // use of them by the queue.
    lq_end(&s);
    tsr_kfree_aligned(buf);
    kfree(ops);
    return rc;
}

} // namespace NCX_NS
