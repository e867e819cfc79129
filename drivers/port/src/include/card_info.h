// The card information lookup and the board-generation predicates over the
// table in hwdef/card_info.h (lookup and predicates in card_info.cc).
#pragma once

#include "hwdef/card_info.h"

namespace NCX_NS
{
using namespace ncx_hw;

// Row 0 of the module's table (port_gen.cardinfo) for the default DBID,
// else the first later row with this DBID, else null. The family letter is
// not compared.
const card_info_entry *get_card_info_table_entry(u32 dbid, char family);
// The ECC row of level 0 to 4, else null.
const ecc_level_entry *get_per_ecclvl_cardinfo(u32 level);

// v2 web boards.
int is_v2web_dbid(u32 dbid);
// v2 boards, web boards included.
int is_v2_dbid(u32 dbid);
// v2 web boards of the ODP kind.
int is_v2web_odp(u32 dbid);
// Toggle-mode parts.
int is_v2toggle_dbid(u32 dbid);

} // namespace NCX_NS
