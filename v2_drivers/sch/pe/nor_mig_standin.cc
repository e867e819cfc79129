// Stand-in for what the NOR record migrations use of the NOR statistics
// (nor_mig_standin.h); it goes when its owner lands.
#include "nor_mig_standin.h"

#include <cstring>

namespace ncxv2
{

void convert_nor_ndm(dev_instance *dev, const nor_stats_record *rec, const nor_stats_record *)
{
    if (dev->stats && rec != dev->stats) memcpy(dev->stats, rec, sizeof(*rec));
    dev->ndm_loads++;
}

} // namespace ncxv2
