// Marks the functions and data that ncxcommon exports to the drivers. The
// module is compiled with hidden visibility; only what carries this mark and
// is listed in drivers/ncxcommon/exports.map is visible outside it.
#pragma once

#define NCXCOMMON_API __attribute__((visibility("default")))
