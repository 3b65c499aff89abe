// QJ2 generator twin and the frequency routines its driver shares: a 23-bit phase
// accumulator for signal frequencies, a prescaled sample clock for arbitrary data, and
// waveform lengths that are powers of two.
#pragma once

#include <cstdint>

#include "drivers/qj2/family_qj2.h"
#include "hardware/hardware_verify.h"

namespace Morvak::QJ2 {

// The QJ2 generator's frequency register (6 bytes as the driver writes them).
struct FrequencyRecordQJ2 {
    uint16_t low = 0;
    uint8_t high = 0;
    uint8_t clockCode = 0;
    uint16_t divider = 0;
};

// Signal frequency mode: frequency becomes what the phase accumulator produces.
void signalFrequencyQJ2(FrequencyRecordQJ2& record, double& frequency,
                        const GeneratorCapabilities& capabilities);
// Sample frequency mode: frequency becomes the nearest divided sample clock.
void sampleFrequencyQJ2(FrequencyRecordQJ2& record, double& frequency, uint32_t dataLength,
                        const GeneratorCapabilities& capabilities);
// Mode 0: signalFrequencyQJ2, any other mode: sampleFrequencyQJ2.
void frequencyQJ2(FrequencyRecordQJ2& record, double& frequency, int32_t frequencyMode, uint32_t dataLength,
                  const GeneratorCapabilities& capabilities);
// Waveform length of a signal type: a power of two from 2 to 262,144. Throws
// std::runtime_error "Unsupported signal type" for a type the QJ2 does not generate (pulse).
uint32_t dataLengthQJ2(uint32_t signalType, double symmetry, uint32_t length);

class HardwareGeneratorVerifyQJ2 : public AbstractHardwareGeneratorVerifyFX2 {
public:
    explicit HardwareGeneratorVerifyQJ2(const GeneratorCapabilities* capabilities)
        : AbstractHardwareGeneratorVerifyFX2(capabilities, GENERATOR_KIND_QJ2)
    {
    }
    uint32_t version() const override { return 8; }
    double verifyFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t dataLength,
                           double width) const override;
    double verifyOffset(double offset, int32_t type, double amplitude, bool outputInvert) const override;
    uint64_t verifyDataLength(uint64_t length, int32_t type) const override;
};

} // namespace Morvak::QJ2
