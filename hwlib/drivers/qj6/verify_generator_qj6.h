// QJ6 generator twin and the routines its driver shares: amplitudes in steps of the range,
// a sample clock between 120 and 240 MHz divided by an integer, and pulse waveform lengths.
#pragma once

#include <cstdint>

#include "drivers/qj6/family_qj6.h"
#include "hardware/hardware_verify.h"

namespace Morvak::QJ6 {

// The generator's fastest sample clock, the base every lower one divides.
inline constexpr double GENERATOR_CLOCK_MAX_QJ6 = 2.4e8;

// nearest(amplitude x q) / q with q = 1000 / {0.01, 0.1, 1.0}[range]: 10 uV, 100 uV and
// 1 mV steps (a range past the last uses the last).
double roundAmplitudeQJ6(double amplitude, uint64_t rangeIndex);
// The clock (120 to 240 MHz, a 30-bit fraction of 240 MHz) and integer divider that come
// closest to rate; divider 0 with clock 240 MHz when there is none (a rate that is no
// positive number).
double sampleClockQJ6(double rate, uint64_t& divider);
// Waveform length of one pulse period at the frequency and width (1 for a zero frequency
// or width).
uint64_t pulseLengthQJ6(double frequency, double width);

class HardwareGeneratorVerifyQJ6 : public AbstractHardwareGeneratorVerifyFX2 {
public:
    explicit HardwareGeneratorVerifyQJ6(const GeneratorCapabilities* capabilities)
        : AbstractHardwareGeneratorVerifyFX2(capabilities, GENERATOR_KIND_QJ6)
    {
    }
    uint32_t version() const override { return 8; }

    // The frequency the generator produces for the request, rounded to 8 significant digits;
    // dataLength becomes the waveform length used (signal frequency mode). clock and divider
    // receive the clock and divider - 1 (the 32-bit register value, so
    // read it back as unsigned) when given. 0 for another frequency mode, or a
    // frequency or length that leaves no clock.
    double calcFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t& dataLength,
                         double* clock, int32_t* divider) const;

    double verifyEdgeTime(double time, int32_t type, double frequency, double symmetry, double width,
                          double otherEdgeTime) const override;
    double verifyAmplitude(double amplitude, int32_t type, bool autoRanging, uint64_t rangeIndex,
                           double offset, bool outputInvert) const override;
    double verifyFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t dataLength,
                           double width) const override;
    double verifyOffset(double offset, int32_t type, double amplitude, bool outputInvert) const override;
    double verifyWidth(double width, int32_t type, double frequency) const override;
    uint64_t verifyDataLength(uint64_t length, int32_t type) const override;
    uint64_t verifyBurstSegmentCount(uint64_t count, int32_t type, int32_t frequencyMode, double frequency,
                                     uint64_t dataLength) const override;
};

} // namespace Morvak::QJ6
