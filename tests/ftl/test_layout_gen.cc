// Filled in with its module (being written).
#include <gtest/gtest.h>
