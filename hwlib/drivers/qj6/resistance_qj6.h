// Resistance conversion of the QJ6 family: raw codes to ohms by the calibration kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Morvak::QJ6 {

// The constants of one channel's conversion, taken once per block.
struct OhmConversionQJ6 {
    int kind = 0;     // 1 "EOHM", 2 "EOH2", 3 "EOH3"
    double zero = 0;  // raw zero code
    double volts = 0; // volts per code
    double rTop = 0;  // the resistance range's top, ohms
    std::array<float, 4> p {};
    int parameter = 0;  // index into p of the side resistor (kinds 2 and 3)
    double current = 0; // kind 3: the source current set by start
};

// One code; the result lies in [0, rTop] and is never NaN.
float ohmsQJ6(const OhmConversionQJ6& c, double code);
// count codes to ohms; codes and out must not overlap.
void convertOhmsQJ6(const OhmConversionQJ6& c, const uint16_t* codes, float* out, std::size_t count);
void convertOhmsQJ6(const OhmConversionQJ6& c, const uint8_t* codes, float* out, std::size_t count);

} // namespace Morvak::QJ6
