// The second-generation controller's three rings: where the host starts in
// each, and their bus addresses handed to the controller.
#pragma once

#include "port_card.h"

namespace ncxv2
{

// Starts the error, operation and response rings of a controller whose
// queue area is allocated (init_queue_alloc_pool) at the controller's
// insertion offsets. -22 when a ring's insertion and removal pointers
// differ (the controller is not idle), -12 when the operation queue cannot
// be made; 0 otherwise.
int init_queue_config(port_controller *ctl);

} // namespace ncxv2
