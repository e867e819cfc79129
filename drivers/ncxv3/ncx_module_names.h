// Names this module registers in the common module's global tables, which
// must differ between the two drivers: each driver module supplies this
// header under this name.
#pragma once

namespace ncxv3
{
// The management nodes' debug feature.
// The management nodes' source, as their failed checks report it.
inline constexpr char nn_source_path[] = "drivers/qsim/nn";
inline constexpr char ncxmgmt_feature_name[] = "ncxmgmt-v3";
} // namespace ncxv3
