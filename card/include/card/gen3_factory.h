// A third-generation card as it leaves the factory: its NOR holds a serial
// record (version 5) with the card's serial number, an OEM record (version
// 2) carrying the same serial number, and the die ids of its NAND. The
// format record ("qformat") stays erased: the driver builds it on first use.
//
// Its factory-bad blocks are recorded in the driver's bad-block table ("bb"
// at 0x300000): a nibble per erase block, 0xF good and 5 factory bad.
//
// NOR addresses (the driver's partition table): "bb" at 0x300000,
// "dieid" at 0x100000, "serial_info" at 0x180000 with the OEM record at
// 0x7F000 in it.
#pragma once

#include <string>

#include "card/gen3.h"
#include "card/nor_flash.h"

namespace ncxcard {

#define GEN3_NOR_BB 0x300000ull
#define GEN3_NOR_BB_LEN 0x600000ull
#define GEN3_NOR_DIEID 0x100000ull
#define GEN3_NOR_SERIAL_INFO 0x180000ull
#define GEN3_NOR_OEM (GEN3_NOR_SERIAL_INFO + 0x7F000ull)
#define GEN3_DIEID_BYTES_PER_SLICE 512 // 4 channels x 4 subchannels x 32 bytes
#define GEN3_CARD_SLICES 12

struct gen3_factory_info {
    std::string serial; // at most 16 characters; empty: the next of this process
    std::string top_assembly_pn = "NCX-TA-1200-01";
    std::string base_board_pn = "NCX-BB-1-0100";
    std::string daughter_pn = "NCX-DB-12-0100";
    std::string date = "20260105"; // at most 8 characters
    std::string vendor = "NCX";
    std::string product = "NCX Flash Card";
    std::string revision = "1.0";
    std::string marketing_name = "NCX Flash Card 1200";
    u16 temp_calib = 0;
    unsigned controllers = 1;
    unsigned slices = GEN3_CARD_SLICES; // of the whole card
    u32 dead_slices = 0;                // card-wide slices that answer nothing
    unsigned dieid_len = 32;            // bytes of a die-id copy (id and complement); 0: none
};

// The serial number the next card formatted in this process gets.
std::string gen3_factory_next_serial();

// Writes the factory records into `nor` (raw, bypassing protection), the
// serial record last; the blocks they live in are erased first. Returns the
// serial number written, empty when the image could not keep the records.
std::string gen3_factory_format(nor_flash &nor, const gen3_factory_info &info);

// The die id (dieid_len / 2 bytes) of one NAND target, as the factory
// recorded it: a function of the serial number and the position.
void gen3_factory_die_id(const std::string &serial, unsigned controller, unsigned slice,
                         unsigned channel, unsigned subchannel, u8 *out, unsigned len);

// Records each factory-bad block of the card's NAND (gen3_factory_bad_block)
// in the bad-block table as code 5, unless its entry already holds a code:
// entry slice x EPS + channel x EPC + subchannel x EPSC + block, slices in
// the driver's compact numbering, EPSC the blocks of a die, EPC and EPS the
// entries of a channel and of a slice (of the three channels the driver
// addresses). Entry i is nibble i % 2 of byte
// i / 2. Done again at every start, so an image made before the factory
// recorded them gains them, as a refreshed card would. False when the
// NOR could not keep them.
bool gen3_factory_record_bad_blocks(nor_flash &nor, const gen3_layout &layout);

// For a new card: attaches its NOR flash and formats it, unless the image
// already names its serial number or holds a serial record. Records the
// serial number in the image description ("serial"), taken from the serial
// record when the NOR has one and the description not (a process that ended
// between the two). Returns the card's serial number (empty with the reason
// in `why` when the records could not be written). The serial record is
// written last, so a format cut short is done again. Records the factory-bad
// blocks at every call (gen3_factory_record_bad_blocks).
std::string gen3_factory_prepare(gen3_card &card, const gen3_factory_info &info = {},
                                 std::string *why = nullptr);

} // namespace ncxcard
