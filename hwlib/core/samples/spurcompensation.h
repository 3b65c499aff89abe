// ADC spur compensation of interleaved sample data, in place.
#pragma once

#include <cstdint>

namespace Morvak {

// Removes the offset of each of `offsetInterleave` phases and equalises the gain of each of
// `gainInterleave` phases to the first phase with signal, keeping the overall mean. Phase p of
// an interleave K holds samples p, p + K, p + 2K, ... Gains are compared by the mean absolute
// value of each phase, so phases with one sample more or less compare fairly.
void adcSpurCompensation(double* data, uint64_t count, uint16_t offsetInterleave, uint16_t gainInterleave);

// Samples in phase p of an interleave of k phases over count samples.
uint64_t spurPhaseCount(uint64_t count, uint64_t k, uint64_t p);

} // namespace Morvak
