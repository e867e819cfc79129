// Names this module registers in the common module's global tables, which
// must differ between the two drivers: each driver module supplies this
// header under this name.
#pragma once

namespace ncxv3
{
// The management nodes' debug feature.
inline constexpr char ncxmgmt_feature_name[] = "ncxmgmt-v3";
} // namespace ncxv3
