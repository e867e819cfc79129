// Fields of the card and controller objects that the NAND identification and
// die ids, the I2C master, the sensors and the hardware timers use, besides
// those of the register parts (port_regs.h: capability mask, current-family
// flag, first controller, slice counts, card-information row, clock, the
// card's pseudo registers with "i2c_sampling_factor").
//
// Until card bring-up moves them into port_card and port_controller, a
// card's set is bound to it by drive id (port_periph_bind) and reached
// through card_periph / ctl_periph, the only places that change when the
// fields move.
#pragma once

#include "plat/kernel.h"

#include "fmm_log.h"
#include "port_card.h"
#include "port_regs.h"

namespace ncxv3
{

struct gwtimers;

#define DIEID_TABLE_SIZE 8192 // 16 slices x 4 channels x 4 subchannels x 32 bytes
#define DIEID_ENTRY_SIZE 32
#define CFI_RAW_LEN 8

struct port_ctl_periph {
    s16 temp_calib;             // Kelvin offset of the on-chip sensor (the card's)
    u8 master_cfi[CFI_RAW_LEN]; // raw identification of channel 0, subchannel 0
    // [0]: die ids read from the flash; [1]: die ids kept in NOR
    u8 dieid[2][DIEID_TABLE_SIZE];
    gwtimers *timers; // result of gwtimers_init
};

struct port_card_periph {
    u8 sensors_ready;    // the I2C sensor path is usable
    u8 capability_level; // 2: the monitor is reached through the indirect interface
    u8 controller_count;
    u32 controller_mask; // bit c: controller c is up
    u32 revE;            // revision-E board
    semaphore i2c_sem;   // serialises the card's I2C transfers
    // temperature sample counters
    u32 temp_reads;
    u32 temp_status0;
    u32 temp_status1;
    u32 temp_range;
    u32 temp_failed;
    port_ctl_periph ctl[PORT_MAX_CONTROLLERS];
};

// Binds (null: unbinds) the field set of the card with this drive id.
void port_periph_bind(u32 drive_id, port_card_periph *p);
port_card_periph *port_periph_of(u32 drive_id);

static inline port_card_periph *card_periph(port_card *card)
{
    return port_periph_of(card->drive_id);
}
static inline port_ctl_periph *ctl_periph(port_controller *ctl)
{
    return &card_periph(ctl->card)->ctl[ctl->index];
}

// A wait meant for thread context warns once per module lifetime when it is
// reached in interrupt context, and is done anyway.
#define PORT_WARN_ONCE_IN_IRQ(ctrl, what)                                                          \
    do {                                                                                           \
        static int port_warned_;                                                                   \
        if (in_interrupt() && !__atomic_exchange_n(&port_warned_, 1, __ATOMIC_RELAXED))            \
            FMM_ERR(ctrl, "WARNING: at %s:%d/%s() (%s)\n", __FILE__, __LINE__, __func__, what);    \
    } while (0)

} // namespace ncxv3
