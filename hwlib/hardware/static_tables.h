// Shared empty lists, handed out by reference: the frequency list of a clock source or
// output the instrument lacks, and the range list of a coupling (or the amplitude ranges
// of a generator) that is not offered. Constant-initialised, so they outlive every
// instrument, also those destroyed while the library unloads. Family tables live with
// their family in drivers/. Also the one lookup of a value in such a range list.
#pragma once

#include <cstdint>
#include <vector>

namespace Morvak {

extern constinit const std::vector<double> EmptyFrequencyList;
extern constinit const std::vector<double> EmptyRangeList;

// The first index of the ascending range list whose entry is at least value; the last when none
// is (a NaN value too), 0 for an empty list.
uint64_t rangeIndexFor(const std::vector<double>& ranges, double value);

} // namespace Morvak
