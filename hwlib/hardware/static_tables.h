// Shared empty lists, handed out by reference: the frequency list of a clock source or
// output the instrument lacks, and the range list of a coupling (or the amplitude ranges
// of a generator) that is not offered. Constant-initialised, so they outlive every
// instrument, also those destroyed while the library unloads. Family tables live with
// their family in drivers/.
#pragma once

#include <vector>

namespace Morvak {

extern constinit const std::vector<double> EmptyFrequencyList;
extern constinit const std::vector<double> EmptyRangeList;

} // namespace Morvak
