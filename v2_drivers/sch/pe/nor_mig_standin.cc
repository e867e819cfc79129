// Stand-ins for what the NOR record migrations use of the module's drive
// bring-up and the NOR statistics (nor_mig_standin.h); each goes when its
// owner lands.
#include "nor_mig_standin.h"

#include <cstring>

namespace ncxv2
{

// clang-format off
#define SEM1 {{0, 0}, 1, {{0, 0}, nullptr, nullptr}}
// clang-format on
semaphore sch_config_sem[NDM_MAX_DRIVES] = {
    SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1,
    SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1,
};
#undef SEM1
static_assert(sizeof(sch_config_sem) / sizeof(sch_config_sem[0]) == NDM_MAX_DRIVES);

dev_instance *initialised_dev_instances[NDM_MAX_DRIVES];

void convert_nor_ndm(dev_instance *dev, const nor_stats_record *rec, const nor_stats_record *)
{
    if (dev->stats && rec != dev->stats) memcpy(dev->stats, rec, sizeof(*rec));
    dev->ndm_loads++;
}

} // namespace ncxv2
