// Rounding and small helpers shared by the family twins and, later, by their drivers.
//
// Every conversion to an integer here saturates: NaN gives 0, values beyond the target type
// give its limit. The family rules state their own limits on top; these only make sure that
// no input, however wild, reaches an undefined conversion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Morvak::Drivers {

// Nearest integer, halves away from zero, as a 64-bit or 32-bit integer.
int64_t nearest(double x);
int32_t nearest32(double x);

// nearest(x) limited to [lo, hi], for register values computed from a double.
uint64_t nearestClamped(double x, uint64_t lo, uint64_t hi);

// x rounded to a multiple of 1 / scale (halves away from zero), kept in the double domain so
// that large values need no integer at all.
double roundToStep(double x, double scale);

// min(max(x, lo), hi), with NaN taken as lo.
double clampValue(double x, double lo, double hi);

// Channel set helpers: a missing bit counts as not set.
bool isSet(const std::vector<bool>& channels, std::size_t index);
uint32_t countSet(const std::vector<bool>& channels);

// Little-endian field access of the twins' state blocks (fixed layout, no padding).
void putDouble(std::span<uint8_t> bytes, std::size_t offset, double value);
void putU32(std::span<uint8_t> bytes, std::size_t offset, uint32_t value);
double getDouble(std::span<const uint8_t> bytes, std::size_t offset);
uint32_t getU32(std::span<const uint8_t> bytes, std::size_t offset);

} // namespace Morvak::Drivers

namespace Morvak {

// Sample count of a trigger time-out at a sample rate: nearest(min(4294967295 / rate, timeout)
// x rate), limited to [0, 4294967295]; 0 for a rate or time-out that is not a positive number.
uint32_t timeoutToSamples(double timeout, double rate);

} // namespace Morvak
