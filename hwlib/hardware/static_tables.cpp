#include "hardware/static_tables.h"

namespace Morvak {

constinit const std::vector<double> EmptyFrequencyList {};
constinit const std::vector<double> EmptyRangeList {};

} // namespace Morvak
