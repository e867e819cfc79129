// Stand-in of the reverse-map service the metadata-log writer calls, until
// the map segments land: an add or a node deletion is accepted and changes
// nothing.
#include "btu_mtseg.h"

namespace ncxv3
{
int btu_rmap_add(ftl_instance *, u32, u32, u64, u32, u32, u32)
{
    return 0;
}

int btu_rmap_del_node(ftl_instance *, u32)
{
    return 0;
}
} // namespace ncxv3
