// Names this module registers in the common module's global tables, which
// must differ from the other driver's.
#pragma once

namespace ncxv2
{
// The management nodes' debug feature.
inline constexpr char ncxmgmt_feature_name[] = "ncxmgmt-v2";
} // namespace ncxv2
