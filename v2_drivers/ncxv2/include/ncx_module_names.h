// Names this module registers in the common module's global tables, which
// must differ from the other driver's.
#pragma once

namespace ncxv2
{
// The management nodes' debug feature.
// The management nodes' source, as their failed checks report it.
inline constexpr char nn_source_path[] = "v2_drivers/qsim/nn";
inline constexpr char ncxmgmt_feature_name[] = "ncxmgmt-v2";
} // namespace ncxv2
