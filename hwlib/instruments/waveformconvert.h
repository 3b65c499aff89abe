// The per-sample loops of a float waveform upload, kept apart so that they are built for speed.
#pragma once

#include <cstdint>

namespace Morvak {

// out[i] = the low 16 bits of the truncation of values[i] x scale + zero (single precision),
// ANDed with mask. False when a sample is NaN (its code is then unspecified).
bool convertToUInt16(const float* values, uint64_t count, float scale, float zero, uint16_t mask,
                     uint16_t* out);
// True when no sample is NaN or infinite.
bool allFinite(const float* values, uint64_t count);

} // namespace Morvak
