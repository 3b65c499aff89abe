// Which instruments a host may join, and the frequency choice the cable and wireless
// combinations use for their clocks.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace Morvak {

class AbstractHardwareOscilloscope;

// True for an oscilloscope of the QJ2 or QJ9 family (by run-time type); false for null.
bool isQJ29Combinable(const std::shared_ptr<AbstractHardwareOscilloscope>& hardware);

// True when the hardware's product id is one of the QJ6 and QJ3 families' (22, 24, 25, 31, 32,
// 34, 35, 36, 37, 38); false for null.
bool isQJ63Combinable(const std::shared_ptr<AbstractHardwareOscilloscope>& hardware);

// Index of the entry of an ascending list nearest to f: 0 at or below the first entry, the last
// index at or above the last; an exact midpoint takes the higher entry. An empty list gives 0.
std::size_t nearestFrequencyIndex(const std::vector<double>& frequencies, double f);

} // namespace Morvak
