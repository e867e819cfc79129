// Filled in by its module (being written).
#include "btu_aseg.h"
