// The special floating-point values the tests hand to the library as hostile input.
#pragma once

#include <limits>

namespace testvalues {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

} // namespace testvalues
