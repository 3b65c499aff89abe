// Rounding and small helpers shared by the family twins and, later, by their drivers. The
// saturating conversions to integers are the core's (core/samples/saturate.h); the family rules
// state their own limits on top.
#pragma once

#include "core/samples/saturate.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Morvak::Drivers {

using Morvak::nearest;
using Morvak::nearest32;
using Morvak::nearestClamped;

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
