// A second-generation card as it leaves the factory: in "serial_info" the
// serial record (OTP version 5: serial number, assembly data, temperature
// calibration) and, on devices 0x40-0x43, the OEM record (version 2) at
// 0x7000 with the same serial number; the option-ROM signature 0xAA55 at
// the start of "option_rom" (0x40-0x43); the die-id table in "dieid" (512
// bytes a slice, every slice of the card in the driver's order, controller
// 0's first; entry (channel x 4 + subchannel) x 32: the id, then its
// complement). The format record ("qformat") stays erased: the driver
// starts from a blank one.
#pragma once

#include <string>

#include "card/gen2.h"
#include "card/nor_flash.h"

namespace ncxcard
{

struct gen2_factory_info {
    std::string serial; // at most 16 characters; empty: the next of this process
    std::string top_assembly_pn = "NCX-TA-0600-01"; // a part the driver knows
    std::string base_board_pn = "NCX-BB-2-0100";
    std::string daughter_pn = "NCX-DB-2-0100";
    std::string date = "20261201";
    std::string vendor = "NCX";
    std::string product = "NCX Flash Card";
    std::string revision = "2.0";
    std::string marketing_name = "NCX Flash Card 2200";
    // The older gateway's TemperatureRead offset in K; the driver takes
    // values within 30 of zero.
    u16 temp_calib = 2;
    unsigned dieid_len = 32; // bytes of an entry used: id and complement
};

// Byte address in the card's flash of a partition's offset; ~0 when the
// card has no such partition.
u64 gen2_nor_part_addr(bool newer, u8 part, u64 off = 0);

// The die id of one NAND target (dieid_len / 2 bytes).
void gen2_factory_die_id(const std::string &serial, unsigned controller, unsigned slice,
                         unsigned channel, unsigned subchannel, u8 *out, unsigned len);

// Writes the records (raw), the serial record last, so that a format cut
// short is done again. The serial number, empty when the image could not
// keep them.
std::string gen2_factory_format(gen2_card &card, const gen2_factory_info &info = {});

// For a card whose NOR holds no serial record: formats it. Records the
// serial number in the image ("serial"). The serial number, or empty with
// the reason.
std::string gen2_factory_prepare(gen2_card &card, const gen2_factory_info &info = {},
                                 std::string *why = nullptr);

} // namespace ncxcard
