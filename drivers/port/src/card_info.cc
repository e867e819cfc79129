// Card information lookup and the board-generation predicates.
#include "card_info.h"

#include "port_gen.h"

namespace NCX_NS
{

// Row 0 is the default and is returned only for CARD_INFO_DEFAULT_DBID. The search starts at row
// 1, so an unknown id yields null, not the default; the first duplicate wins.
const card_info_entry *get_card_info_table_entry(u32 dbid, char family)
{
    (void)family;
    const std::span<const card_info_entry> rows = port_gen.cardinfo;
    if (rows.empty()) return nullptr;
    if (dbid == CARD_INFO_DEFAULT_DBID) return &rows[0];
    for (size_t i = 1; i < rows.size(); i++)
        if (rows[i].dbid == dbid) return &rows[i];
    return nullptr;
}

const ecc_level_entry *get_per_ecclvl_cardinfo(u32 level)
{
    return level < ECC_LEVELS ? &ecc_levels[level] : nullptr;
}

int is_v2web_dbid(u32 dbid)
{
    switch (dbid) {
    case 0x04000000:
    case 0x05000000:
    case 0x06000000:
    case 0x07000000:
    case 0x0C000000:
    case 0x10000000:
    case 0x11000000:
        return 1;
    default:
        return 0;
    }
}

// The web ids are a subset: 0x04000000 misses the cases here and is accepted through the default
// branch.
int is_v2_dbid(u32 dbid)
{
    switch (dbid) {
    case 0x01000000:
    case 0x02000000:
    case 0x08000000:
    case 0x09000000:
    case 0x0A000000:
    case 0x0B000000:
        return 1;
    default:
        return is_v2web_dbid(dbid);
    }
}

// These four ids are also web ids, and none of them is a toggle id.
int is_v2web_odp(u32 dbid)
{
    return dbid == 0x04000000 || dbid == 0x0C000000 || dbid == 0x10000000 || dbid == 0x11000000;
}

int is_v2toggle_dbid(u32 dbid)
{
    return dbid == 0x06000000 || dbid == 0x07000000;
}

} // namespace NCX_NS
