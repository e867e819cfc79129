// Named fault points: platform calls that may fail check them, tests arm them.
#pragma once

namespace plat {
// The next `count` checks of `point` fire (-1: every check), after `skip`
// checks that pass.
void fault_arm(const char *point, int count = 1, int skip = 0);
void fault_clear(const char *point = nullptr); // null clears every point
bool fault_hit(const char *point);
} // namespace plat
