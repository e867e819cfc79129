// What the NAND targets behind a gen3 card answer to the identification and
// die-id commands, per controller, slice (of the controller), channel and
// subchannel. The answers follow the card-information row of the card's
// daughter-board id (DBID): the row's maker and device codes, and geometry
// bytes that decode to its page, erase-block and die sizes. Die ids are the
// ones the factory recorded in the card's NOR (gen3_factory_die_id).
//
// Identification: 12 bytes, id[k] at bytes 2k and 2k + 1 (k = 0 to 5).
// Die id: the row's copies one after the other, each of the row's die-id
// length: the id in its first half, its bitwise complement in the second.
//
// The DBID and the fault knobs live in the card's image, so they survive a
// restart like the flash itself.
#pragma once

#include <vector>

#include "card/gen3.h"

namespace ncxcard
{

#define GEN3_IDENT_BYTES 12
#define GEN3_DEFAULT_DBID 0x01000000u

// The card's DBID ("dbid" in its image; GEN3_DEFAULT_DBID when unset). A DBID
// without a card-information row answers as the default row (0xFF000000).
// Setting it decodes the card's layout again.
u32 gen3_ident_dbid(gen3_card &card);
void gen3_ident_set_dbid(gen3_card &card, u32 dbid);
// The 6 identification bytes every target of the card reports (before any
// fault knob): the maker and device codes of its row, then bytes that
// decode (gen3_decode_layout) to the row's page, erase-block and die sizes.
void gen3_ident_row_bytes(gen3_card &card, u8 *id);
// Die-id length and copies of the card's row.
u32 gen3_ident_dieid_len(gen3_card &card);
u32 gen3_ident_dieid_copies(gen3_card &card);

// Identification bytes of one target (GEN3_IDENT_BYTES). Positions outside
// the card (controller above 1, slice above 15, channel or subchannel above
// 3) answer zeros.
void gen3_ident_bytes(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                      u8 *out);
// Die-id data of one target: the first `len` bytes of copies x length
// (zeros beyond); returns `len`.
size_t gen3_dieid_bytes(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                        u8 *out, size_t len);
// The target's die id: the first half of every good copy.
std::vector<u8> gen3_dieid(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch,
                           unsigned sub);

// Fault knobs. The target answers `id` (6 bytes; all zero: no answer)
// instead of the row's bytes.
void gen3_ident_set(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                    const u8 *id);
// Flips `bits` in byte `byte` of die-id copy `copy` (0 to 7) of a target.
void gen3_dieid_corrupt(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                        unsigned copy, unsigned byte = 0, u8 bits = 1);
void gen3_ident_clear_faults(gen3_card &card);

class gen3_ports;
// Puts the answers of controller `ctl`'s first `slices` slices into the
// ports' DMA engine: what the identification and die-id instructions leave
// in the transfer buffer. Load again after changing the DBID or a fault.
void gen3_ident_load(gen3_card &card, gen3_ports &ports, unsigned ctl, unsigned slices);

} // namespace ncxcard
