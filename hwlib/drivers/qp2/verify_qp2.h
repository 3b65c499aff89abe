// QP2 oscilloscope twin: rates are 100 MHz divided by an integer; trigger time-outs are
// counted in samples.
#pragma once

#include <cstdint>

#include "drivers/qp2/family_qp2.h"
#include "hardware/hardware_verify.h"

namespace Morvak::QP2 {

class HardwareOscilloscopeVerifyQP2 : public AbstractHardwareOscilloscopeVerifyFX2 {
public:
    explicit HardwareOscilloscopeVerifyQP2(const OscilloscopeCapabilities* capabilities)
        : AbstractHardwareOscilloscopeVerifyFX2(capabilities, OSCILLOSCOPE_KIND_QP2)
    {
    }
    uint32_t version() const override { return 7; }
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
};

} // namespace Morvak::QP2
