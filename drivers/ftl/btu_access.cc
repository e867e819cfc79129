// Filled in by its module (being written).
#include "qftl_btu.h"
