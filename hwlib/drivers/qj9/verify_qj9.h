// QJ9 oscilloscope twin: rates are 100 MHz divided by an even count (and by a further
// power of two at 14 and 16 bits); trigger time-outs are counted in samples.
#pragma once

#include <cstdint>

#include "drivers/qj9/family_qj9.h"
#include "hardware/hardware_verify.h"

namespace Morvak::QJ9 {

// Snaps rate to 1e8 / (b x d) with an even divider d in [2, 2^32] and returns d - 1 (the
// divider register). b is 1 up to 12 bits, 16 at 14 bits and 256 at 16 bits.
uint32_t snapSampleRateQJ9(double& rate, uint8_t resolution);

class HardwareOscilloscopeVerifyQJ9 : public AbstractHardwareOscilloscopeVerifyFX2 {
public:
    explicit HardwareOscilloscopeVerifyQJ9(const OscilloscopeCapabilities* capabilities)
        : AbstractHardwareOscilloscopeVerifyFX2(capabilities, OSCILLOSCOPE_KIND_QJ9)
    {
    }
    uint32_t version() const override { return 7; }
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
};

} // namespace Morvak::QJ9
