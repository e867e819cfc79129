// What the layers above the port see of a card: the readers of the NAND
// parameters record the scheduler sizes itself from, and the small services through which it
// acts on a card (power limit, alert and image-scrub interrupts, ESR,
// format-record persistence) or decodes controller status (error-queue
// entries, miscellaneous interrupts). Also the upper layer's callback slots
// and the interrupt handler table (port_callbacks.cc).
//
// The scheduler reads no port_card or port_controller field itself.
#pragma once

#include "plat/kernel.h"

#include "osprin_regs.h"
#include "port_card.h"
#include "nand_params.h"
#include "port_init.h"

namespace NCX_NS
{

// ---- NAND parameters: each generation's own record (nand_params.h, a
// header of that name on each module's path), read here through the
// module's port_gen accessors.

// The bits of `mask` that are working slices, renumbered by their rank
// among the working slices: the card-wide numbering of the layers above.
u64 compact_slice_bits(u64 mask, u64 working);
// A controller-local slice's card-wide number (`base`: the working slices
// of the controllers before it); PORT_NO_SLICE for a dead slice.
u32 compact_slice_number(s32 local, u64 working, u32 base);
#define PORT_NO_SLICE 0xFFFFFFFFu

// The card's slices as the layers above number them (compact, card-wide),
// for each generation's NAND parameters record (port_ctl_view: port_card.h).
struct port_card_slices {
    u32 controllers; // views filled: the card's controller count
    port_ctl_view ctl[PORT_MAX_CONTROLLERS];
    // [channel x 4 + subchannel]: the slices of the present controllers
    // that answered that subchannel.
    u32 subchannel_slices[PORT_MAX_CHANNELS * 4];
    u64 watermark_slice_mask;
    u32 metaslices; // entries of metaslice_slices filled
    u32 metaslice_slices[PORT_MAX_META_SLICES][2];
};
// `subchannels`: per channel, of the first controller's card information.
void card_slices_view(port_card *card, u32 subchannels, port_card_slices *v);
// The erase blocks of a subchannel of the card's first controller; 0 is
// logged and refused with -EINVAL.
int card_eb_per_subchannel(port_card *card, u32 *eb);

// 1 for parameter codes 3, 4 and 5.
int tsr_nand_is_v2(const nand_params *p);
// The first controller whose card-wide slice mask holds `slice`; -ENOENT
// when none does.
int tsr_nand_abs_slice_to_controller(const nand_params *p, u32 slice);

// ---- die ids

// The slice's identity: the first 32 bytes of its die ids as read from the
// flash. 0, or -EINVAL when the parts carry no die id.
int tsr_nand_get_id_for_slice(port_card *card, u32 slice, u8 buf[32]);
// *same = 1 when the die id of (slice, channel, subchannel) kept in NOR
// equals the one read from the flash. 0 or -EINVAL as above.
int tsr_nand_cmp_id_for_schan(port_card *card, u32 slice, u32 channel, u32 subchannel, int *same);

// ---- temperature and power (Kelvin, mW)

struct tsr_temp_thresholds {
    u32 high;
    u32 critical;
    u32 low;
    u32 critical_low;
    u32 value5;
    u32 value6;
    u32 period;
};
int tsr_nand_get_temperature_thresholds(port_card *card, tsr_temp_thresholds *t);
int tsr_nand_get_temperature_threshold(port_card *card);
int tsr_nand_get_low_temperature_threshold(void);
int tsr_nand_get_temperature(port_card *card);
int tsr_nand_get_power(port_card *card);
// 0 while the sensors are not ready; else the I2C write's result.
int tsr_nand_set_power_limit(port_card *card, u32 limit_mw);
int tsr_nand_enable_power_alert_intr(port_card *card);
void tsr_nand_disable_power_alert_intr(port_card *card);
void tsr_nand_clear_alert_status(port_controller *ctl);
// Hands out and clears the flags of the first load after a reboot and after
// a power cycle; gives the power-cycle flag.
u32 tsr_nand_get_clear_reboot_pwrcycle_state(port_card *card, u32 *reboot, u32 *power_cycle);

// ---- card actions

void tsr_nand_enable_esr(port_controller *ctl, u64 slice_mask);
void tsr_nand_disable_esr(port_controller *ctl, u64 slice_mask);
int tsr_nand_enable_staggering(port_controller *ctl, const stagger_list *list);
int tsr_nand_enable_image_scrub_intr(port_card *card);
int tsr_nand_disable_image_scrub_intr(port_card *card);
// Writes the whole format record, the scheduler's part included.
int tsr_nand_flash_format(port_card *card);

// ---- controller status

// tsr_nand_get_misc_intr_type bits
#define MISC_INTR_TIMER 0x20u
#define MISC_INTR_ALERT 0x40u
// The hardware timers' status goes to *status. A CRAM or parity error
// freezes the card (*frozen = 1, the thread parks).
u32 tsr_nand_get_misc_intr_type(port_controller *ctl, u64 *status, int check_alert, int *frozen);

// A block number kept in three copies, by majority of each bit; -1 when the
// copies hold the erased pattern.
struct pbn_copies {
    u32 copy[3];
};
s64 tsr_nand_get_orig_pbn_from_copies(port_controller *ctl, u64 address, u32 c0, u32 c1, u32 c2);
s64 tsr_nand_get_orig_pbn(port_controller *ctl, u64 address, const pbn_copies *rec);

// Decodes the error-queue entry at the controller's cursor and consumes it:
// 0; -ENOENT when the controller has not written it yet; -EINVAL for an
// entry of response type 1 (left in place). Response types 5 and 7 freeze
// the card (*frozen = 1 when given, the thread parks).
int tsr_nand_err_queue_get_info(port_controller *ctl, err_queue_info *info, int *frozen);

// Read page size per meta slice (the entries of the meta slices in `mask`;
// 512 or 1024 on the current family). 0 or -EINVAL before anything changed.
int tsr_nand_config_rps(port_controller *ctl, const u32 rps[PORT_MAX_META_SLICES], u64 mask);
u64 tsr_nand_conv_ospirn_cycles_to_ns(port_controller *ctl, u32 cycles);

// Logs the debugging overrides below that differ from their defaults.
void tsr_dump_module_params(void);

// Debugging overrides (build-time values).
extern u32 sram_per_ch;         // KB of write SRAM per channel to use; 0: all
extern u64 dp_mask;             // drives with data protection; all by default
extern u64 sliceid_change_mask; // slices whose identity is made to change

// ---- upper-layer callbacks and interrupt handler table

// Serialises the registration of the callbacks; the port submodule's start
// initialises it.
extern semaphore port_callback_mutex;

// Runs `fn` for every ready card (one kernel thread each, waited for) and
// keeps it for the cards that become ready later. 0, -ENOMEM, -EINVAL
// (null), -EINTR, -EEXIST (one is registered).
int tsr_nand_chip_register_init_callback(sch_init_callback_fn fn, void *data);
void tsr_nand_chip_unregister_init_callback(void);
// Called with the drive id before a card stops; a nonzero result keeps the
// card up. 0, -EINVAL, -EINTR, -EEXIST.
int tsr_nand_chip_register_cleanup_callback(sch_cleanup_callback_fn fn);
void tsr_nand_chip_unregister_cleanup_callback(void);

// Installs `table` as the card's interrupt handler table (the caller keeps
// it alive until it is replaced). Returns the table it replaced.
nand_intr_handlers *tsr_nand_register_interrupt_handlers(port_card *card,
                                                         nand_intr_handlers *table);
// Waits until the card's response and error queues are drained, then puts
// the card's default table back and returns the table it replaced. A queue
// that does not drain within PORT_DRAIN_TIMEOUT ticks freezes the card.
// Thread context only.
nand_intr_handlers *tsr_nand_unregister_interrupt_handlers(port_card *card);
#define PORT_DRAIN_TIMEOUT 500

// Nonzero when the caller was built as the port (mismatch flag 0).
int tsr_nand_is_build_match(int mismatch);

} // namespace NCX_NS
