/*
 * Defines the shared empty lists and a linear range lookup: 3.0 in the list 1, 2, 5 gives index 2.
 */
#include "hardware/static_tables.h"

namespace Morvak {

constinit const std::vector<double> EmptyFrequencyList {};
constinit const std::vector<double> EmptyRangeList {};

uint64_t rangeIndexFor(const std::vector<double>& ranges, double value)
{
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i] >= value)
            return i;
    return ranges.empty() ? 0 : ranges.size() - 1;
}

} // namespace Morvak
