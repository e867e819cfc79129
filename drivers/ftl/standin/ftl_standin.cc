// Stand-ins of the FTL modules that are not here yet; see ftl_standin.h.
#include "ftl_standin.h"

namespace ncxv3
{

int get_segment_special_lbn(ftl_instance *, u32)
{
    return 0;
}

} // namespace ncxv3
