// The gateway list: every card that finished its bring-up, by drive id, so
// that callbacks and requests arriving with a drive id, a drive name or the
// common module's key find the card. A card stays valid until its shut-down
// has removed it. None of these runs in interrupt context.
#pragma once

#include "plat/types.h"

namespace NCX_NS
{

struct port_card;

#define GW_MAX_DRIVES 24

// Enters the card at `drive_id` (0 to 23): 0, or -22 when the slot is taken.
int fc_add_gateway(u32 drive_id, port_card *card);
// Clears the card's slot when it holds this card.
void fc_remove_gateway(port_card *card);
// The attached card's ready flag; false for an empty slot.
bool fc_gateway_is_ready(u32 drive_id);
port_card *find_gateway_by_priv(void *key);
port_card *find_gateway_by_id(u32 drive_id);
// Exact, case-sensitive match.
port_card *find_gateway_by_name(const char *name);

} // namespace NCX_NS
