// QJ2 oscilloscope twin: every rate comes from 50 MHz through a prescaler and a 16-bit
// divider, and the block memory holds 256 Ki samples at 8 bits, half that above.
#pragma once

#include <array>
#include <cstdint>

#include "drivers/qj2/family_qj2.h"
#include "hardware/hardware_verify.h"

namespace Morvak::QJ2 {

// The QJ2 prescaler table, shared with its generator's sample clock.
inline constexpr std::array<uint32_t, 16> QJ2_PRESCALERS {
    1, 2, 4, 5, 10, 20, 40, 80, 160, 640, 2560, 10240, 40960, 163840, 2621440, 41943040};
inline constexpr double QJ2_BASE_CLOCK = 5e7;

// Snaps rate to what the QJ2 produces at the resolution and returns the clock register code
// (0 for the top rate; 2i | 0x20 for prescaler i alone; 2i | 0x40 | divider << 16).
uint32_t snapSampleRateQJ2(double& rate, uint8_t resolution);

class HardwareOscilloscopeVerifyQJ2 : public AbstractHardwareOscilloscopeVerifyFX2 {
public:
    explicit HardwareOscilloscopeVerifyQJ2(const OscilloscopeCapabilities* capabilities)
        : AbstractHardwareOscilloscopeVerifyFX2(capabilities, OSCILLOSCOPE_KIND_QJ2)
    {
    }
    uint32_t version() const override { return 7; }
    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
};

} // namespace Morvak::QJ2
