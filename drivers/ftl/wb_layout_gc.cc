// Filled in by its module (being written).
#include "wb_layout.h"
