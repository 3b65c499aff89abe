// The per-sample loops of a float waveform upload, kept apart so that they are built for speed.
#pragma once

#include <cstdint>

namespace Morvak {

// out[i] = the low 16 bits of the truncation of values[i] x scale + zero (single precision),
// ANDed with mask. False when a sample is NaN (its code is then unspecified).
bool convertToUInt16(const float* values, uint64_t count, float scale, float zero, uint16_t mask,
                     uint16_t* out);
// The largest magnitude of the samples (0 for none) into peak; false, peak untouched, when a
// sample is NaN or infinite. One pass, which judges and scales an upload together.
bool finitePeak(const float* values, uint64_t count, float& peak);

} // namespace Morvak
