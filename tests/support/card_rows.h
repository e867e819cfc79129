// The card-information row of a DBID, for tests that describe cards by hand.
#pragma once

#include "card_info.h"

namespace ncx_test
{
inline const ncxv3::card_info_entry *row_of(u32 dbid)
{
    for (const ncxv3::card_info_entry &e : ncxv3::cardinfo)
        if (e.dbid == dbid) return &e;
    return nullptr;
}
} // namespace ncx_test
